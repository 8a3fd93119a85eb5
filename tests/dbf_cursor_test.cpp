// Cursors: physical order over a table file, key order over an index tag.
#include "engine/files/dbf_dbfcursor.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxcur.h"
#include "engine/index/dbf_idxfile.h"
#include "tests/support/test_support.h"

#include "platform/rtl/rtl_dateutils.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace dbf;
using namespace db;

namespace {

// Builds a dBase IV table of 10-byte records (deletion flag, NAME 5, QTY 4) and gives each name
// the next QTY, so record n holds QTY n. The table is closed after creation and opened again so
// that the requested mode applies. The file lives in dir, which the callers declare before the
// returned table, so the table is destroyed first.
std::unique_ptr<TDbfFile> TableWith(const kt::TempDir& dir, const std::vector<std::string>& names,
                                    TPagedFileAccess mode = faSharedOpen) {
    std::string path = dir.File("c.dbf");
    kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 5}, {"QTY", 'N', 4}})->CloseTable();
    auto t = kt::OpenTable(path, mode);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    int q = 0;
    for (auto& n : names) {
        t->BlankRecord(rec.data());
        t->WriteField(0, ftString, n.c_str(), rec.data());
        int32_t v = ++q;
        t->WriteField(1, ftInteger, &v, rec.data());
        t->AppendRecord(rec.data());
    }
    return t;
}

} // namespace

TEST(PhysicalCursor, EmptyTable) {
    kt::TempDir dir;
    auto t = TableWith(dir, {});
    TDbfCursor c(t.get());
    // A new cursor stands at 0, before the first record. With no records, Next fails and leaves
    // RecNo at count + 1 = 1, while Last goes to 0 instead of count + 1.
    EXPECT_EQ(c.RecNo, 0);
    c.First();
    EXPECT_FALSE(c.Next());
    EXPECT_EQ(c.RecNo, 1);
    c.Last();
    EXPECT_EQ(c.RecNo, 0);
    EXPECT_FALSE(c.Prev());
    EXPECT_EQ(c.GetSequentialRecordCount(), 0);
}

TEST(PhysicalCursor, WalksThreeRecordsBothWays) {
    kt::TempDir dir;
    auto t = TableWith(dir, {"a", "b", "c"});
    TDbfCursor c(t.get());
    c.First();
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(c.Next());
        EXPECT_EQ(c.GetPhysicalRecNo(), n);
    }
    // A failed Next still moves to count + 1 = 4, which is why the Prev after it lands on record
    // 3. SetPhysicalRecNo stands on the record itself, so Next then gives the following one.
    EXPECT_FALSE(c.Next());
    EXPECT_EQ(c.RecNo, 4);
    EXPECT_TRUE(c.Prev());
    EXPECT_EQ(c.RecNo, 3);
    c.SetPhysicalRecNo(2);
    ASSERT_TRUE(c.Next());
    EXPECT_EQ(c.RecNo, 3);
    c.SetPhysicalRecNo(1);
    EXPECT_FALSE(c.Prev());
    EXPECT_EQ(c.RecNo, 0);
    c.Last();
    EXPECT_EQ(c.RecNo, 4);
    ASSERT_TRUE(c.Prev());
    EXPECT_EQ(c.RecNo, 3);
}

TEST(PhysicalCursor, CountsDeletedRecords) {
    kt::TempDir dir;
    auto t = TableWith(dir, {"a", "b", "c", "d", "e"});
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    // Deletion is the '*' in a record's first byte; the record keeps its place. The physical
    // cursor therefore counts and visits all five records, and callers have to look at the flag
    // themselves.
    for (int n : {2, 4}) {
        t->LockForEdit(n, rec.data());
        rec[0] = '*';
        t->NotifyDeleted(n, rec.data());
        t->SaveEdited(n, rec.data());
    }
    TDbfCursor c(t.get());
    EXPECT_EQ(c.GetSequentialRecordCount(), 5);
    int seen = 0;
    c.First();
    while (c.Next())
        ++seen;
    EXPECT_EQ(seen, 5);
}

TEST(PhysicalCursor, FollowsAppendsOfAnotherProcess) {
    kt::TempDir dir;
    auto t = TableWith(dir, {"a", "b"});
    TDbfCursor c(t.get());
    c.First();
    ASSERT_TRUE(c.Next());
    ASSERT_TRUE(c.Next());
    EXPECT_FALSE(c.Next()); // past record 2
    // The failed Next left the cursor at 3. Once the child has appended, a Next from there would
    // look for record 4, so the cursor goes back to 2 first.
    c.SetPhysicalRecNo(2);
    ASSERT_TRUE(kt::RunChildren(1, [&](int) {
        auto other = kt::OpenTable(dir.File("c.dbf"), faSharedOpen);
        std::vector<uint8_t> rec(static_cast<size_t>(other->RecordSize()));
        other->BlankRecord(rec.data());
        other->AppendRecord(rec.data());
        other->CloseTable();
    }));
    ASSERT_TRUE(c.Next());
    EXPECT_EQ(c.RecNo, 3);
    EXPECT_EQ(c.GetSequentialRecordCount(), 3);
}

TEST(IndexCursor, WalksKeyOrderAndReportsPositions) {
    kt::TempDir dir;
    auto t = TableWith(dir, {"d", "b", "e", "a", "c"});
    t->AttachIndex("NAME", "NAME", 0, true);
    TIndexFile& f = *AsIndexFile(t->ProductionIndex());
    f.SelectTagByName("NAME");
    TIndexCursor c(&f);
    c.First();
    EXPECT_EQ(c.GetSequentialRecNo(), 0);
    EXPECT_EQ(c.GetPhysicalRecNo(), -1);
    std::vector<int32_t> order;
    while (c.Next())
        order.push_back(c.GetPhysicalRecNo());
    // The names a to e were stored as records 4, 2, 5, 1 and 3. Both ends of the walk report
    // physical record -1; the sequential number tells them apart, 0 before the first key and
    // 2147483647 after the last.
    EXPECT_EQ(order, (std::vector<int32_t>{4, 2, 5, 1, 3}));
    EXPECT_EQ(c.GetSequentialRecNo(), 2147483647);
    EXPECT_EQ(c.GetPhysicalRecNo(), -1);
    EXPECT_EQ(c.GetSequentialRecordCount(), 5);

    c.SetPhysicalRecNo(2); // "b"
    ASSERT_TRUE(c.Next());
    EXPECT_EQ(c.GetPhysicalRecNo(), 5); // "c" follows "b"
    c.SetPhysicalRecNo(99);             // no such record: the position stays
    EXPECT_EQ(c.GetPhysicalRecNo(), 5);
    c.Last();
    ASSERT_TRUE(c.Prev());
    EXPECT_EQ(c.GetPhysicalRecNo(), 3);
}

TEST(IndexCursor, VariantToKeyForEachKeyType) {
    kt::TempDir dir;
    std::string path = dir.File("v.dbf");
    kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 5}, {"QTY", 'N', 4}, {"DAY", 'D', 8}})
        ->CloseTable();
    auto t = kt::OpenTable(path, faExclusiveOpen);
    t->AttachIndex("NAME", "NAME", 0, true);
    t->AttachIndex("QTY", "QTY", 0, true);
    t->AttachIndex("DAY", "DAY", 0, true);
    TIndexFile& f = *AsIndexFile(t->ProductionIndex());
    // One cursor serves three tags: it follows whichever tag is selected in f, so SelectTagByName
    // has to come before each VariantToKey.
    TIndexCursor c(&f);
    uint8_t key[128];

    f.SelectTagByName("NAME");
    VariantToKey(c, std::string("AB"), key);
    // A text key is as wide as the field and filled with blanks, so exactly five bytes are
    // compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 5), "AB   ");
    VariantToKey(c, std::string("ABCDEFG"), key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 5), "ABCDE");

    f.SelectTagByName("QTY");
    VariantToKey(c, 5.0, key);
    EXPECT_EQ(kt::Hex(key, 4), "35 05 50 00");

    f.SelectTagByName("DAY");
    VariantToKey(c, std::string("2024-02-29"), key);
    // The key is a byte buffer, so the double is copied out. The date 2024-02-29 is day 45351, and
    // 45351 + 2415019 = 2460370.
    double day;
    std::memcpy(&day, key, 8);
    double expected;
    ASSERT_TRUE(rtl::TryEncodeDate(2024, 2, 29, expected));
    EXPECT_EQ(day, expected + 2415019.0); // new date tags hold Julian day numbers
}
