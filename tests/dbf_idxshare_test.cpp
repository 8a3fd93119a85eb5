// Several processes sharing one table with a production index of two tags.
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxcur.h"
#include "engine/index/dbf_idxfile.h"
#include "tests/support/fault_disk.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace dbf;
using namespace db;

namespace {

std::string MakeIndexedTable(const kt::TempDir& dir) {
    std::string path = dir.File("shared.dbf");
    auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 12}, {"QTY", 'N', 6}});
    t->CloseTable();
    auto u = kt::OpenTable(path, faExclusiveOpen);
    u->AttachIndex("NAME", "NAME", 0, true);
    u->AttachIndex("QTY", "QTY", 0, true);
    u->CloseTable();
    return path;
}

void Append(TDbfFile& t, const std::string& name, int qty) {
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    t.BlankRecord(rec.data());
    t.WriteField(0, ftString, name.c_str(), rec.data());
    int32_t q = qty;
    t.WriteField(1, ftInteger, &q, rec.data());
    t.AppendRecord(rec.data());
}

std::vector<int32_t> Walk(TIndexFile& f, const std::string& tag) {
    f.SelectTagByName(tag);
    TIndexCursor c(&f);
    std::vector<int32_t> out;
    c.First();
    while (c.Next())
        out.push_back(c.GetPhysicalRecNo());
    return out;
}

} // namespace

TEST(SharedIndex, ConcurrentAppendsKeepEveryTagWhole) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    const int processes = 4, each = 120;
    ASSERT_TRUE(kt::RunChildren(processes, [&](int p) {
        auto t = kt::OpenTable(path, faSharedOpen);
        for (int i = 0; i < each; ++i)
            Append(*t, "p" + std::to_string(p) + "-" + std::to_string(1000 + i),
                   (i * 7919 + p) % 997);
        t->CloseTable();
    }));
    auto t = kt::OpenTable(path, faReadOnly);
    ASSERT_EQ(t->RecordCount(), processes * each);
    ASSERT_NE(t->ProductionIndex(), nullptr);
    TIndexFile& f = *AsIndexFile(t->ProductionIndex());
    for (const char* tag : {"NAME", "QTY"}) {
        f.SelectTagByName(tag);
        EXPECT_EQ(f.VerifyConsistency(), std::vector<std::string>{}) << tag;
        std::vector<int32_t> order = Walk(f, tag);
        std::set<int32_t> seen(order.begin(), order.end());
        EXPECT_EQ(order.size(), size_t(processes * each)) << tag;
        EXPECT_EQ(seen.size(), size_t(processes * each)) << tag;
        if (!seen.empty()) {
            EXPECT_EQ(*seen.begin(), 1);
            EXPECT_EQ(*seen.rbegin(), processes * each);
        }
    }
    // Key order of the character tag is the order of the names.
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    std::string last;
    char name[16];
    for (int32_t n : Walk(f, "NAME")) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        t->ReadFieldByIndex(0, ftString, rec.data(), name);
        EXPECT_LE(last, std::string(name));
        last = name;
    }
}

// A walk in key order follows entries another process inserts while it runs.
// A tag dropped from a table opened shared: the table is held alone for the
// change only, and other openers are let in again as soon as it is done
// (and when it fails too: no such tag).
TEST(SharedIndex, DroppingATagGivesTheTableBackShared) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    auto t = kt::OpenTable(path, faSharedOpen);
    t->DropTag("QTY");
    EXPECT_EQ(t->GetMode(), faSharedOpen);
    EXPECT_EQ(t->ProductionIndex()->TagNames(), std::vector<std::string>{"NAME"});
    EXPECT_NO_THROW(kt::OpenTable(path, faSharedOpen)->CloseTable());
    EXPECT_THROW(t->DropTag("QTY"), EDbfError);
    EXPECT_NO_THROW(kt::OpenTable(path, faSharedOpen)->CloseTable());
    Append(*t, "after", 1); // still kept current, shared
    t->CloseTable();
    auto u = kt::OpenTable(path, faReadOnly);
    EXPECT_EQ(Walk(*AsIndexFile(u->ProductionIndex()), "NAME"), std::vector<int32_t>{1});
}

// A tag whose removal does not reach the file: DropTag raises (not a later
// flush or close), held alone or shared.
TEST(SharedIndex, DroppingATagThatCannotBeWrittenRaises) {
    for (TPagedFileAccess mode : {faExclusiveOpen, faSharedOpen}) {
        SCOPED_TRACE(int(mode));
        kt::TempDir dir;
        std::string path = MakeIndexedTable(dir);
        kt::TFaultDisk disk; // sees the streams opened while it lives
        auto t = kt::OpenTable(path, mode);
        disk.FailOnward = true;
        disk.Arm(kt::fkWrite, 1);
        try {
            t->DropTag("QTY");
            ADD_FAILURE() << "dropped";
        } catch (const EDbfWriteError& e) {
            EXPECT_EQ(e.SystemError(), ENOSPC);
        }
        EXPECT_GE(disk.Failures(), 1);
        disk.Reset();
        EXPECT_NO_THROW(t->CloseTable());
        auto u = kt::OpenTable(path, faReadOnly);
        ASSERT_NE(u->ProductionIndex(), nullptr);
        EXPECT_EQ(u->ProductionIndex()->VerifyConsistency(), std::vector<std::string>{});
    }
}

TEST(SharedIndex, WalkSeesEntriesInsertedByAnotherProcess) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    {
        auto t = kt::OpenTable(path, faSharedOpen);
        for (const char* n : {"b", "d", "f"})
            Append(*t, n, 1);
        t->CloseTable();
    }
    auto t = kt::OpenTable(path, faSharedOpen);
    TIndexFile& f = *AsIndexFile(t->ProductionIndex());
    f.SelectTagByName("NAME");
    TIndexCursor c(&f);
    c.First();
    ASSERT_TRUE(c.Next());
    EXPECT_EQ(c.GetPhysicalRecNo(), 1); // "b"

    ASSERT_TRUE(kt::RunChildren(1, [&](int) {
        auto other = kt::OpenTable(path, faSharedOpen);
        Append(*other, "c", 2); // record 4, between b and d
        Append(*other, "z", 2); // record 5, at the end
        other->CloseTable();
    }));

    std::vector<int32_t> rest;
    while (c.Next())
        rest.push_back(c.GetPhysicalRecNo());
    EXPECT_EQ(rest, (std::vector<int32_t>{4, 2, 3, 5}));
}

namespace {

std::string Name(char kind, int a, int b) {
    char s[16];
    std::snprintf(s, sizeof s, "%c%d%04d", kind, a, b);
    return s;
}

struct TExpected {
    std::string Name;
    int Qty;
    bool Deleted;
};

} // namespace

// Four processes share a table whose production index has a character tag
// and a primary numeric tag. Each changes the keys of its own share of the
// first records, deletes some of them and recalls some of those, and appends
// records between its changes, while the others do the same. Afterwards the
// index is sound and each tag holds exactly the records it should: the
// character tag every record, the primary tag every record not deleted.
TEST(SharedIndex, ConcurrentEditsDeletesAndAppends) {
    kt::TempDir dir;
    const std::string path = dir.File("edits.dbf");
    const int processes = 4, initial = 400;
    {
        auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 12}, {"QTY", 'N', 6}});
        t->CloseTable();
        auto u = kt::OpenTable(path, faExclusiveOpen);
        u->AttachIndex("NAME", "NAME", 0, true);
        u->AttachIndex("QTY", "QTY", ixPrimary, true);
        for (int r = 1; r <= initial; ++r)
            Append(*u, Name('i', 0, r), r);
        u->CloseTable();
    }
    // What process p does to its record r (r % processes == p): its k-th
    // record gets a new name and quantity; every third is then deleted, and
    // every second of those recalled.
    auto plan = [&](int r, int k) {
        TExpected e{Name('e', r % processes, r), 500000 + r, false};
        if (k % 3 == 0) e.Deleted = k % 2 != 0;
        return e;
    };
    const bool ok = kt::RunChildren(processes, [&](int p) {
        auto t = kt::OpenTable(path, faSharedOpen);
        std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
        auto change = [&](int32_t n, const std::function<void()>& how) {
            t->LockForEdit(n, rec.data());
            how();
            t->SaveEdited(n, rec.data());
        };
        int k = 0, appended = 0;
        for (int r = 1; r <= initial; ++r) {
            if (r % processes != p) continue;
            const TExpected e = plan(r, k);
            change(r, [&] {
                t->WriteField(0, ftString, e.Name.c_str(), rec.data());
                int32_t q = e.Qty;
                t->WriteField(1, ftInteger, &q, rec.data());
            });
            Append(*t, Name('a', p, appended), 700000 + p * 1000 + appended);
            ++appended;
            if (k % 3 == 0) {
                change(r, [&] {
                    rec[0] = '*';
                    t->NotifyDeleted(r, rec.data());
                });
                if (!e.Deleted) change(r, [&] { rec[0] = ' '; });
            }
            ++k;
        }
        t->CloseTable();
    });
    ASSERT_TRUE(ok);

    auto t = kt::OpenTable(path, faReadOnly);
    const int total = initial + processes * (initial / processes);
    ASSERT_EQ(t->RecordCount(), total);
    ASSERT_NE(t->ProductionIndex(), nullptr);
    TIndexFile& f = *AsIndexFile(t->ProductionIndex());
    // The records as planned: the changed ones exactly, the appended ones
    // each once, wherever their processes' appends fell.
    std::map<int32_t, TExpected> records;
    std::set<std::string> appendedNames;
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    char name[16];
    for (int32_t n = 1; n <= total; ++n) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        t->ReadFieldByIndex(0, ftString, rec.data(), name);
        int32_t qty = 0;
        t->ReadFieldByIndex(1, ftInteger, rec.data(), &qty);
        records[n] = {name, qty, rec[0] == '*'};
        if (n > initial) appendedNames.insert(name);
    }
    int k[processes] = {};
    for (int r = 1; r <= initial; ++r) {
        const TExpected e = plan(r, k[r % processes]++);
        EXPECT_EQ(records[r].Name, e.Name) << r;
        EXPECT_EQ(records[r].Qty, e.Qty) << r;
        EXPECT_EQ(records[r].Deleted, e.Deleted) << r;
    }
    EXPECT_EQ(appendedNames.size(), size_t(total - initial));

    for (const char* tag : {"NAME", "QTY"}) {
        f.SelectTagByName(tag);
        EXPECT_EQ(f.VerifyConsistency(), std::vector<std::string>{}) << tag;
    }
    // NAME: every record once, in the order of the names (plain text, so
    // the collation's order is the bytes').
    std::vector<int32_t> byName = Walk(f, "NAME");
    EXPECT_EQ(std::set<int32_t>(byName.begin(), byName.end()).size(), size_t(total));
    EXPECT_EQ(byName.size(), size_t(total));
    for (size_t i = 1; i < byName.size(); ++i)
        EXPECT_LT(records[byName[i - 1]].Name, records[byName[i]].Name);
    // QTY: the records not deleted, by quantity.
    std::vector<int32_t> byQty = Walk(f, "QTY");
    std::vector<int32_t> live;
    for (auto& [n, e] : records)
        if (!e.Deleted) live.push_back(n);
    std::vector<int32_t> sortedQty = byQty;
    std::sort(sortedQty.begin(), sortedQty.end());
    EXPECT_EQ(sortedQty, live);
    for (size_t i = 1; i < byQty.size(); ++i)
        EXPECT_LT(records[byQty[i - 1]].Qty, records[byQty[i]].Qty);
}

// A shared walk goes on soundly when another process, between two of its
// steps, removes the current entry or splits the current leaf: no damage is
// reported, no record comes twice, key order holds, and (but for the entry
// after a removed one when walking forwards) nothing is missed. The tag is
// filled at once, so its leaves are full and any insertion splits one.
TEST(SharedIndex, WalkGoesOnOverAnotherProcessesChanges) {
    struct Case {
        const char* Name;
        int Direction;
        bool Split;
    };
    const Case cases[] = {{"backward, current entry removed", -1, false},
                          {"backward, current leaf split", -1, true},
                          {"forward, current leaf split", 1, true},
                          {"forward, current entry removed", 1, false}};
    const int records = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = dir.File("walk.dbf");
        {
            auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 12}, {"QTY", 'N', 6}});
            for (int r = 1; r <= records; ++r)
                Append(*t, Name('r', 0, r), 10 * r);
            t->CloseTable();
            auto u = kt::OpenTable(path, faExclusiveOpen);
            u->AttachIndex("QTY", "QTY", ixPrimary, true);
            u->CloseTable();
        }
        auto t = kt::OpenTable(path, faSharedOpen);
        TIndexFile& f = *AsIndexFile(t->ProductionIndex());
        f.SelectTagByName("QTY");
        TIndexCursor cursor(&f);
        auto step = [&] { return c.Direction > 0 ? cursor.Next() : cursor.Prev(); };
        std::vector<int32_t> seen;
        std::string error;
        try {
            c.Direction > 0 ? cursor.First() : cursor.Last();
            // On to the first entry of the third leaf met.
            int leaves = 0;
            int32_t page = -1;
            while (leaves < 3 && step()) {
                seen.push_back(cursor.GetPhysicalRecNo());
                if (f.SelectedLeaf()->PageNo != page) {
                    page = f.SelectedLeaf()->PageNo;
                    ++leaves;
                }
            }
            ASSERT_EQ(leaves, 3);
            const int32_t current = seen.back();
            ASSERT_TRUE(kt::RunChildren(1, [&](int) {
                auto other = kt::OpenTable(path, faSharedOpen);
                if (c.Split) {
                    // Next to the current key, on the side the walk goes to.
                    Append(*other, "x", 10 * current + 5 * c.Direction);
                } else {
                    std::vector<uint8_t> rec(static_cast<size_t>(other->RecordSize()));
                    other->LockForEdit(current, rec.data());
                    rec[0] = '*';
                    other->NotifyDeleted(current, rec.data());
                    other->SaveEdited(current, rec.data());
                }
                other->CloseTable();
            }));
            while (step())
                seen.push_back(cursor.GetPhysicalRecNo());
        } catch (const EDbfError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "");
        std::set<int32_t> distinct(seen.begin(), seen.end());
        EXPECT_EQ(distinct.size(), seen.size()) << "a record came twice";
        std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
        int32_t last = c.Direction > 0 ? -1 : 1 << 30;
        for (int32_t n : seen) {
            ASSERT_TRUE(t->ReadRecord(n, rec.data()));
            int32_t qty = 0;
            t->ReadFieldByIndex(1, ftInteger, rec.data(), &qty);
            EXPECT_GT(qty * c.Direction, last * c.Direction) << "record " << n;
            last = qty;
        }
        const size_t expected = c.Split ? records + 1 : records;
        if (c.Split || c.Direction < 0)
            EXPECT_EQ(seen.size(), expected);
        else
            EXPECT_GE(seen.size(), expected - 1);
    }
}
