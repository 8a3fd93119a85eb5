#include "engine/files/dbf_dbffile.h"
#include "platform/rtl/rtl_dateutils.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

namespace {

using namespace dbf;
using namespace db;

std::vector<uint8_t> Record(TDbfFile& t) {
    std::vector<uint8_t> r(static_cast<size_t>(t.RecordSize()));
    t.BlankRecord(r.data());
    return r;
}

void SetText(TDbfFile& t, int field, const std::string& text, std::vector<uint8_t>& rec) {
    t.WriteField(field, ftString, text.c_str(), rec.data());
}

std::string Text(const TDbfFile& t, int field, const std::vector<uint8_t>& rec) {
    std::vector<char> buf(static_cast<size_t>(t.FieldDefs.Items(field).Size()) + 1);
    if (!t.ReadFieldByIndex(field, ftString, rec.data(), buf.data())) return "<null>";
    return buf.data();
}

// A dBase IV table: NAME C 10, QTY N 5.
std::string MakeTable(const kt::TempDir& dir, const std::string& name = "t.dbf") {
    std::string path = dir.File(name);
    kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"QTY", 'N', 5}})->CloseTable();
    return path;
}

// ------------------------------------------------------------------ blank records

TEST(BlankRecord, TemplateBytesByType) {
    struct Case {
        const char* Name;
        TTableFormat Format;
        std::vector<kt::FieldSpec> Fields;
        std::vector<uint8_t> Expected;
    } cases[] = {
        {"CharAndInteger",
         tfDBase7,
         {{"C", 'C', 5}, {"I", 'I', 4}},
         {' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 0}},
        {"SevenBinaries",
         tfDBase7,
         {{"A", '+', 4}, {"T", '@', 8}, {"O", 'O', 8}, {"D", 'D', 8}},
         {' ', 0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,  0,
          0,   0, 0, 0, 0, 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"TextForms",
         tfDBase4,
         {{"N", 'N', 3}, {"L", 'L', 1}, {"M", 'M', 10}},
         std::vector<uint8_t>(15, ' ')},
        {"FoxProBinaries",
         tfFoxPro,
         {{"Y", 'Y', 8}, {"M", 'M', 4}, {"B", 'B', 8}, {"T", 'T', 8}, {"F", '0', 1}},
         [] {
             std::vector<uint8_t> v(30, 0);
             v[0] = ' ';
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        auto t = kt::CreateTable(dir.File("t.dbf"), c.Format, c.Fields);
        ASSERT_EQ(t->RecordSize(), static_cast<int>(c.Expected.size()));
        std::vector<uint8_t> rec(c.Expected.size(), '#');
        t->BlankRecord(rec.data());
        EXPECT_EQ(kt::Hex(rec), kt::Hex(c.Expected));
        // Every field of a blank record reads as having no value, but the
        // FoxPro binaries that always have one.
        for (int i = 0; c.Format != tfFoxPro && i < t->FieldDefs.Count(); ++i) {
            EXPECT_FALSE(t->ReadField(t->FieldDefs.Items(i), t->FieldDefs.Items(i).FieldType(),
                                      rec.data(), nullptr))
                << t->FieldDefs.Items(i).FieldName;
        }
    }
}

// ------------------------------------------------------------------ append

TEST(AppendRecord, FirstRecordOfAnEmptyTable) {
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
        kt::TempDir dir;
        std::string path = MakeTable(dir);
        auto t = kt::OpenTable(path, mode);
        std::vector<uint8_t> rec = Record(*t);
        SetText(*t, 0, "first", rec);
        EXPECT_EQ(t->AppendRecord(rec.data()), 1);
        EXPECT_EQ(rtl::GetLE32(t->Header() + 4), 1u);
        EXPECT_EQ(t->RecordCount(), 1);
        t->CloseTable();
        std::vector<uint8_t> b = kt::ReadFile(path);
        const size_t header = 32 + 2 * 32 + 1;
        ASSERT_EQ(b.size(), header + rec.size() + 1) << "mode " << int(mode);
        EXPECT_EQ(rtl::GetLE32(&b[4]), 1u);
        EXPECT_EQ(b[14], 0) << "no change in flight";
        // The record took the end marker's place; the marker follows it.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + header, b.end() - 1), rec);
        EXPECT_EQ(b.back(), 0x1A);
    }
}

TEST(AppendRecord, RecordsReadBackAfterReopening) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    {
        auto t = kt::OpenTable(path, faExclusiveOpen);
        for (int i = 1; i <= 30; ++i) {
            std::vector<uint8_t> rec = Record(*t);
            SetText(*t, 0, "row" + std::to_string(i), rec);
            int16_t q = static_cast<int16_t>(i * 3);
            t->WriteField(1, ftSmallint, &q, rec.data());
            ASSERT_EQ(t->AppendRecord(rec.data()), i);
        }
    }
    auto t = kt::OpenTable(path, faReadOnly);
    ASSERT_EQ(t->RecordCount(), 30);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (int i = 1; i <= 30; ++i) {
        ASSERT_TRUE(t->ReadRecord(i, rec.data()));
        EXPECT_EQ(Text(*t, 0, rec), "row" + std::to_string(i));
        int16_t q = 0;
        EXPECT_TRUE(t->ReadFieldByIndex(1, ftSmallint, rec.data(), &q));
        EXPECT_EQ(q, i * 3);
    }
    EXPECT_FALSE(t->ReadRecord(31, rec.data()));
    EXPECT_FALSE(t->ReadRecord(0, rec.data()));
}

TEST(AppendRecord, SkipsANumberAnotherAppenderHolds) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto a = kt::OpenTable(path, faSharedOpen);
    auto b = kt::OpenTable(path, faSharedOpen);
    ASSERT_TRUE(b->AcquirePageLock(1, false)); // b is appending record 1
    std::vector<uint8_t> rec = Record(*a);
    SetText(*a, 0, "from a", rec);
    EXPECT_EQ(a->AppendRecord(rec.data()), 2);
    std::vector<uint8_t> back(rec.size());
    ASSERT_TRUE(b->ReadRecord(2, back.data()));
    EXPECT_EQ(back, rec);
    b->ReleasePageLock(1);
    // Record 2 is not locked any longer.
    EXPECT_TRUE(b->AcquirePageLock(2, false));
}

TEST(AppendRecord, SharedAppendsAreSeenByTheOtherObject) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto a = kt::OpenTable(path, faSharedOpen);
    auto b = kt::OpenTable(path, faSharedOpen);
    for (int i = 0; i < 6; ++i) {
        TDbfFile& t = i % 2 ? *b : *a;
        std::vector<uint8_t> rec = Record(t);
        SetText(t, 0, "r" + std::to_string(i), rec);
        EXPECT_EQ(t.AppendRecord(rec.data()), i + 1);
    }
    EXPECT_EQ(a->RecordCount(), 6);
    a->LoadHeader();
    EXPECT_EQ(rtl::GetLE32(a->Header() + 4), 6u);
    std::vector<uint8_t> rec(static_cast<size_t>(a->RecordSize()));
    ASSERT_TRUE(a->ReadRecord(6, rec.data()));
    EXPECT_EQ(Text(*a, 0, rec), "r5");
}

// Several processes append to one table at the same time: each append takes
// exactly one record number and raises the count by exactly one.
TEST(AppendRecord, ConcurrentProcessesLoseNothing) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    const int processes = 8, each = 200;
    ASSERT_TRUE(kt::RunChildren(processes, [&](int p) {
        auto t = kt::OpenTable(path, faSharedOpen);
        for (int i = 0; i < each; ++i) {
            std::vector<uint8_t> rec = Record(*t);
            SetText(*t, 0, "p" + std::to_string(p) + "-" + std::to_string(i), rec);
            int16_t q = static_cast<int16_t>(i);
            t->WriteField(1, ftSmallint, &q, rec.data());
            t->AppendRecord(rec.data());
        }
        t->CloseTable();
    }));
    auto t = kt::OpenTable(path, faReadOnly);
    EXPECT_EQ(rtl::GetLE32(t->Header() + 4), uint32_t(processes * each));
    ASSERT_EQ(t->RecordCount(), processes * each);
    std::set<std::string> seen;
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (int n = 1; n <= t->RecordCount(); ++n) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        EXPECT_EQ(rec[0], ' ') << "record " << n;
        std::string name = Text(*t, 0, rec);
        int16_t q = -1;
        EXPECT_TRUE(t->ReadFieldByIndex(1, ftSmallint, rec.data(), &q));
        EXPECT_EQ(name.substr(name.find('-') + 1), std::to_string(q)) << "record " << n;
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    }
    EXPECT_EQ(seen.size(), size_t(processes * each));
}

// ------------------------------------------------------------------ auto-increment

TEST(AutoIncrement, CounterInTheDescriptorIsHandedOutAndRaised) {
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
        kt::RawTable raw;
        raw.Version = 0x04;
        raw.LanguageName = "DBWINUS0";
        raw.Fields = {{"NAME", 'C', 3}, {"ID", '+', 4, 0, 0, 7}};
        kt::TempDir dir;
        std::string path = dir.File("a.dbf");
        kt::WriteFile(path, raw.Bytes());
        auto t = kt::OpenTable(path, mode);
        ASSERT_TRUE(t->HasAutoInc);
        EXPECT_EQ(t->FieldDefs.Items(1).AutoIncValue, 7);
        std::vector<uint8_t> rec = Record(*t);
        EXPECT_EQ(t->AppendRecord(rec.data()), 1);
        EXPECT_EQ(kt::Hex(rec.data() + 4, 4), "80 00 00 07");
        EXPECT_EQ(t->FieldDefs.Items(1).AutoIncValue, 8);
        // The counter of field k lies at 68 + 48 k + 42.
        EXPECT_EQ(rtl::GetLE32(t->Header() + 68 + 48 + 42), 8u);
        rec = Record(*t);
        t->AppendRecord(rec.data());
        EXPECT_EQ(kt::Hex(rec.data() + 4, 4), "80 00 00 08");
        if (mode == faSharedOpen) {
            // Another object takes its value from the file, not from its own copy.
            EXPECT_EQ(rtl::GetLE32(&kt::ReadFile(path)[68 + 48 + 42]), 9u);
            auto other = kt::OpenTable(path, faSharedOpen);
            std::vector<uint8_t> r2 = Record(*other);
            EXPECT_EQ(other->AppendRecord(r2.data()), 3);
            EXPECT_EQ(kt::Hex(r2.data() + 4, 4), "80 00 00 09");
            rec = Record(*t);
            t->AppendRecord(rec.data());
            EXPECT_EQ(kt::Hex(rec.data() + 4, 4), "80 00 00 0A");
        }
        t->CloseTable();
        uint32_t stored = rtl::GetLE32(&kt::ReadFile(path)[68 + 48 + 42]);
        EXPECT_EQ(stored, mode == faSharedOpen ? 11u : 9u);
    }
}

// ------------------------------------------------------------------ edit

TEST(LockForEdit, SecondObjectIsRefusedAtOnce) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto a = kt::OpenTable(path, faSharedOpen);
    auto b = kt::OpenTable(path, faSharedOpen);
    std::vector<uint8_t> rec = Record(*a);
    SetText(*a, 0, "before", rec);
    a->AppendRecord(rec.data());

    std::vector<uint8_t> ra(rec.size()), rb(rec.size());
    a->LockForEdit(1, ra.data());
    EXPECT_EQ(ra, rec);
    EXPECT_EQ(a->OldRecord, rec);
    auto start = std::chrono::steady_clock::now();
    try {
        b->LockForEdit(1, rb.data());
        ADD_FAILURE() << "locked twice";
    } catch (const EDbfError& e) {
        EXPECT_STREQ(e.what(), "Record locked.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    SetText(*a, 0, "after", ra);
    a->SaveEdited(1, ra.data());
    b->LockForEdit(1, rb.data());
    EXPECT_EQ(Text(*b, 0, rb), "after");
    // A cancelled edit just gives the lock back.
    b->ReleasePageLock(1);
    EXPECT_NO_THROW(a->LockForEdit(1, ra.data()));
    a->ReleasePageLock(1);
    EXPECT_THROW(a->LockForEdit(9, ra.data()), EDbfError); // no such record
    EXPECT_NO_THROW(b->LockForEdit(1, rb.data()));
}

TEST(LockForEdit, DeletionKeepsTheRecordWithItsFlag) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto t = kt::OpenTable(path, faSharedOpen);
    for (const char* name : {"one", "two"}) {
        std::vector<uint8_t> rec = Record(*t);
        SetText(*t, 0, name, rec);
        t->AppendRecord(rec.data());
    }
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    t->LockForEdit(1, rec.data());
    rec[0] = '*';
    t->NotifyDeleted(1, rec.data());
    t->SaveEdited(1, rec.data());
    t->CloseTable();
    auto r = kt::OpenTable(path, faReadOnly);
    EXPECT_EQ(r->RecordCount(), 2);
    ASSERT_TRUE(r->ReadRecord(1, rec.data()));
    EXPECT_EQ(rec[0], '*');
    EXPECT_EQ(Text(*r, 0, rec), "one");
}

TEST(LockInfo, StampedIntoTheLockField) {
    kt::TempDir dir;
    std::string path = dir.File("l.dbf");
    kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 4}, {"_DBASELOCK", 'C', 12}})->CloseTable();
    auto t = kt::OpenTable(path, faSharedOpen);
    ASSERT_NE(t->LockFieldDef, nullptr);
    std::vector<uint8_t> rec = Record(*t);
    t->AppendRecord(rec.data());
    const int at = t->LockFieldDef->RecordOffset;
    std::vector<uint8_t> blank = Record(*t);
    const uint16_t counter = rtl::GetLE16(blank.data() + at); // blanks, as a text field
    EXPECT_EQ(rtl::GetLE16(rec.data() + at), counter + 1);
    int y, m, d;
    rtl::LocalDate(y, m, d);
    EXPECT_EQ(rec[at + 5], y - 1900);
    EXPECT_EQ(rec[at + 6], m);
    EXPECT_EQ(rec[at + 7], d);
    EXPECT_LT(rec[at + 2], 24);
    std::vector<uint8_t> edit(rec.size());
    t->LockForEdit(1, edit.data());
    EXPECT_EQ(rtl::GetLE16(edit.data() + at), counter + 2);
    // Stamped into the file at once, so others see who holds the record.
    auto other = kt::OpenTable(path, faSharedOpen);
    std::vector<uint8_t> seen(rec.size());
    ASSERT_TRUE(other->ReadRecord(1, seen.data()));
    EXPECT_EQ(rtl::GetLE16(seen.data() + at), counter + 2);
    // The computer name follows, at most 4 bytes here, then spaces.
    EXPECT_LE(t->LockInfoLength, 4);
    for (int i = at + 8 + t->LockInfoLength; i < at + 12; ++i)
        EXPECT_EQ(edit[i], ' ');
}

// ------------------------------------------------------------------ write failure

class AppendFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        t = kt::CreateTable("", tfDBase4, {{"NAME", 'C', 10}, {"QTY", 'N', 5}}, faMemoryCreate,
                            &stream);
        for (const char* name : {"one", "two"}) {
            std::vector<uint8_t> rec = Record(*t);
            SetText(*t, 0, name, rec);
            saved.push_back(rec);
            ASSERT_EQ(t->AppendRecord(rec.data()), static_cast<int>(saved.size()));
        }
    }

    void ExpectIntactAfterReopen(int records) {
        stream.FailFrom = INT64_MAX;
        t->CloseTable();
        t = kt::OpenTable("", faMemoryOpen, &stream);
        ASSERT_EQ(t->RecordCount(), records);
        EXPECT_EQ(rtl::GetLE32(t->Header() + 4), uint32_t(records));
        std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
        for (size_t i = 0; i < saved.size(); ++i) {
            ASSERT_TRUE(t->ReadRecord(static_cast<int>(i + 1), rec.data()));
            EXPECT_EQ(rec, saved[i]) << "record " << i + 1;
        }
    }

    kt::TFailingStream stream;
    std::unique_ptr<TDbfFile> t;
    std::vector<std::vector<uint8_t>> saved;
};

// The disk fills up at each of the writes an append makes: the record
// itself, or the end marker the header store puts where it goes.
TEST_F(AppendFailure, RaisesRestoresTheCountAndKeepsEarlierRecords) {
    const int64_t end = stream.Size(); // the second record ends the stream
    for (int64_t failFrom : {end + 1, end}) {
        SCOPED_TRACE(failFrom - end);
        stream.FailFrom = failFrom;
        std::vector<uint8_t> rec = Record(*t);
        SetText(*t, 0, "three", rec);
        try {
            t->AppendRecord(rec.data());
            ADD_FAILURE() << "append succeeded";
        } catch (const EDbfWriteError& e) {
            EXPECT_STREQ(e.what(), "Error while writing occurred. (Disk full?)");
        }
        EXPECT_FALSE(t->HasWriteError());
        EXPECT_EQ(rtl::GetLE32(t->Header() + 4), 2u);
        EXPECT_EQ(t->RecordCount(), 2);
        stream.FailFrom = INT64_MAX;
    }
    std::vector<uint8_t> rec = Record(*t);
    SetText(*t, 0, "three", rec);
    saved.push_back(rec);
    EXPECT_EQ(t->AppendRecord(rec.data()), 3);
    ExpectIntactAfterReopen(3);
}

TEST(AppendFailureShared, FailureOnTheHeaderStoreLeavesTheCount) {
    // A shared table stores the header at once; a failing header write must
    // leave the count as it was, too.
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto s = kt::OpenTable(path, faSharedOpen);
    std::vector<uint8_t> rec = Record(*s);
    s->AppendRecord(rec.data());
    auto ro = kt::OpenTable(path, faReadOnly); // every write of this object fails
    std::vector<uint8_t> r2 = Record(*ro);
    EXPECT_THROW(ro->AppendRecord(r2.data()), EDbfWriteError);
    EXPECT_EQ(rtl::GetLE32(ro->Header() + 4), 1u);
    EXPECT_EQ(ro->RecordCount(), 1);
    EXPECT_EQ(rtl::GetLE32(&kt::ReadFile(path)[4]), 1u);
}

} // namespace
