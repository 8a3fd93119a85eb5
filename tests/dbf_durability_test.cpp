// Write failures, the durable property and power cuts, seen through a disk
// that fails and loses power on demand (tests/support/fault_disk.h).
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_memo.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/fault_disk.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace dbf;
using namespace db;

// The logbook's shape: DATE D, PAS N 3, NOTE C 20, with a production index
// holding the DATE tag and a character tag.
// With `memo`, a memo field M follows: changes then write a memo value too.
std::string MakeLogbook(const kt::TempDir& dir, int records, bool memo = false) {
    std::string path = dir.File("log.dbf");
    std::vector<kt::FieldSpec> fields = {{"DATE", 'D', 8}, {"PAS", 'N', 3}, {"NOTE", 'C', 20}};
    if (memo) fields.push_back({"M", 'M', 10});
    auto t = kt::CreateTable(path, tfDBase4, fields, faExclusiveCreate);
    t->AttachIndex("DATE", "DATE", 0, true);
    t->AttachIndex("NOTE", "NOTE", 0, true);
    std::vector<uint8_t> r(static_cast<size_t>(t->RecordSize()));
    for (int i = 1; i <= records; ++i) {
        t->BlankRecord(r.data());
        std::string text = "row " + std::to_string(i);
        t->WriteField(0, ftString, "20260101", r.data());
        t->WriteField(1, ftString, std::to_string(100 + i).c_str(), r.data());
        t->WriteField(2, ftString, text.c_str(), r.data());
        t->AppendRecord(r.data());
    }
    t->CloseTable();
    return path;
}

struct TFiles {
    std::vector<uint8_t> Table, Index;
};
TFiles Snapshot(const std::string& path) {
    return {kt::ReadFile(path), kt::ReadFile(rtl::ChangeFileExt(path, ".mdx"))};
}

// Where two file images first differ ("" when they are equal), for messages
// that point at the byte instead of printing whole files.
std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    if (i == got.size() && i == want.size()) return "";
    auto at = [](const std::vector<uint8_t>& v, size_t i) {
        return i < v.size() ? kt::Hex(v.data() + i, std::min<size_t>(8, v.size() - i)) : "end";
    };
    return "size " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) +
           "), first difference at " + std::to_string(i) + ": " + at(got, i) + " (want " +
           at(want, i) + ")";
}

uint32_t HeaderCount(const std::vector<uint8_t>& table) {
    return table.size() >= 8 ? rtl::GetLE32(table.data() + 4) : 0;
}

// Whole records the file holds after its header.
int64_t RecordsInFile(const std::vector<uint8_t>& table) {
    if (table.size() < 12) return 0;
    int64_t header = rtl::GetLE16(table.data() + 8), size = rtl::GetLE16(table.data() + 10);
    int64_t body = int64_t(table.size()) - header;
    return body <= 0 || size <= 0 ? 0 : body / size;
}

// Records of a table image, without the header.
std::vector<std::string> RecordsOf(const std::vector<uint8_t>& table) {
    std::vector<std::string> out;
    if (table.size() < 12) return out;
    size_t header = rtl::GetLE16(table.data() + 8), size = rtl::GetLE16(table.data() + 10);
    for (size_t at = header; size > 0 && at + size <= table.size(); at += size)
        out.emplace_back(table.begin() + long(at), table.begin() + long(at + size));
    return out;
}

std::vector<std::string> Faults(const std::string& path) {
    auto t = kt::OpenTable(path, faReadOnly);
    if (!t->ProductionIndex()) return {"no production index"};
    return t->ProductionIndex()->VerifyConsistency();
}

// One change of a record, as the table component makes it.
enum TChange { chAppend, chEdit, chDelete, chRecall };
const char* ChangeName(TChange c) {
    static const char* names[] = {"append", "edit", "delete", "recall"};
    return names[c];
}

// The memo value a change with this note writes: more than one block.
std::string MemoText(const std::string& note) {
    return note + std::string(600, '#');
}

void WriteNote(TDbfFile& t, const std::string& note, std::vector<uint8_t>& r) {
    t.WriteField(2, ftString, note.c_str(), r.data());
    if (t.FieldDefs().Count() < 4 || note.empty()) return;
    std::string text = MemoText(note);
    std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    int32_t block = t.MemoFile()->WriteMemo(0, 0, value);
    if (t.MemoFile()->HasWriteError()) {
        t.MemoFile()->ClearWriteError();
        throw EDbfWriteError("memo value not written");
    }
    t.WriteField(3, ftInteger, &block, r.data());
}

void Apply(TDbfFile& t, TChange change, int32_t n, const std::string& note) {
    std::vector<uint8_t> r(static_cast<size_t>(t.RecordSize()));
    if (change == chAppend) {
        t.BlankRecord(r.data());
        t.WriteField(0, ftString, "20260315", r.data());
        t.WriteField(1, ftString, "140", r.data());
        WriteNote(t, note, r);
        t.AppendRecord(r.data());
        return;
    }
    t.LockForEdit(n, r.data());
    if (change == chEdit) WriteNote(t, note, r);
    if (change == chDelete) {
        r[0] = '*';
        t.NotifyDeleted(n, r.data());
    }
    if (change == chRecall) r[0] = ' ';
    t.SaveEdited(n, r.data());
}

// ------------------------------------------------------------------ write failures

// Every change, whichever of its writes fails (one write failing, or the disk
// full from that write on): the change raises EDbfWriteError, the table file
// is byte for byte what it was, and the tags still agree with the records.
TEST(WriteFailure, ChangeRaisesAndLeavesTheFiles) {
    for (bool full : {false, true})
        for (TChange change : {chAppend, chEdit, chDelete, chRecall}) {
            for (int failAt = 1;; ++failAt) {
                SCOPED_TRACE(std::string(ChangeName(change)) +
                             (full ? ", disk full at" : ", failing") + " write " +
                             std::to_string(failAt));
                kt::TempDir dir;
                std::string path = MakeLogbook(dir, 5);
                if (change == chRecall) {
                    auto t = kt::OpenTable(path, faSharedOpen);
                    Apply(*t, chDelete, 3, "");
                    t->CloseTable();
                }
                kt::TFaultDisk disk;
                auto t = kt::OpenTable(path, faSharedOpen);
                TFiles before = Snapshot(path);
                disk.Arm(kt::fkWrite, failAt);
                disk.FullDisk = full;
                disk.ShortWrites = failAt % 2 == 0;
                bool raised = false;
                try {
                    Apply(*t, change, 3, "changed");
                } catch (const EDbfWriteError&) {
                    raised = true;
                }
                bool failed = disk.Failures() > 0;
                EXPECT_EQ(raised, failed);
                disk.Reset();
                if (!raised) {
                    t->CloseTable();
                    break; // the change needs fewer writes: every failure point was tried
                }
                EXPECT_EQ(Difference(kt::ReadFile(path), before.Table), "");
                t.reset();
                EXPECT_EQ(Faults(path), std::vector<std::string>{});
                std::vector<uint8_t> table = kt::ReadFile(path);
                EXPECT_EQ(HeaderCount(table), RecordsInFile(table));
                ASSERT_LT(failAt, 200);
            }
        }
}

// Appends whose keys split a page of a shared index: the first split of a
// tag (its root splits and the tree grows a level) and a later leaf split,
// in an MDX file of two tags and in an NDX file. One write fails (whole, or
// half of it written), whichever write of the append it is, then the disk is
// sound again: the append raises EDbfWriteError, the table and the index are
// byte for byte as before (no half-done split, no page pointing past what got
// there), the tags check clean, and the same append then goes through.
TEST(WriteFailure, FailedWriteDuringASplitLeavesTheIndexAsItWas) {
    struct TCase {
        const char* Name;
        bool Ndx;
        int Split; // 1: the root's split, 2: the next one
    } cases[] = {{"MDX, root split", false, 1},
                 {"MDX, leaf split", false, 2},
                 {"NDX, root split", true, 1},
                 {"NDX, leaf split", true, 2}};
    // Long keys: a few to a page, so that a handful of appends split.
    auto key = [](int i) {
        return "k" + std::to_string(1000 + (i * 37) % 1000) + std::string(50, 'x');
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = dir.File("s.dbf"), ndx = dir.File("s.ndx");
        const std::string index = c.Ndx ? ndx : rtl::ChangeFileExt(path, ".mdx");
        auto open = [&](TPagedFileAccess mode) {
            auto t = kt::OpenTable(path, mode);
            if (c.Ndx) t->AttachIndex(ndx, "", 0, false);
            return t;
        };
        auto append = [&](TDbfFile& t, int i) {
            std::vector<uint8_t> r(static_cast<size_t>(t.RecordSize()));
            t.BlankRecord(r.data());
            t.WriteField(0, ftString, key(i).c_str(), r.data());
            t.WriteField(1, ftString, std::to_string(i).c_str(), r.data());
            t.AppendRecord(r.data());
        };
        {
            auto t =
                kt::CreateTable(path, tfDBase4, {{"K", 'C', 60}, {"N", 'N', 5}}, faExclusiveCreate);
            if (c.Ndx) {
                t->AttachIndex(ndx, "K", 0, true);
            } else {
                t->AttachIndex("K", "K", 0, true);
                t->AttachIndex("N", "N", 0, true);
            }
        }
        // Appended one by one until the index file grows for the c.Split-th time:
        // that append splits. The table is kept as it was just before it.
        int records = 0;
        std::vector<uint8_t> table0, index0;
        for (int grown = 0; grown < c.Split; ++records) {
            table0 = kt::ReadFile(path);
            index0 = kt::ReadFile(index);
            auto t = open(faSharedOpen);
            append(*t, records + 1);
            t.reset();
            if (kt::ReadFile(index).size() > index0.size()) ++grown;
            ASSERT_LT(records, 200);
        }
        --records;
        for (bool half : {false, true})
            for (int failAt = 1;; ++failAt) {
                SCOPED_TRACE(std::string("write ") + std::to_string(failAt) +
                             (half ? " fails half-way" : " fails"));
                kt::WriteFile(path, table0);
                kt::WriteFile(index, index0);
                kt::TFaultDisk disk;
                auto t = open(faSharedOpen);
                const std::vector<uint8_t> table = kt::ReadFile(path), before = kt::ReadFile(index);
                disk.Arm(kt::fkWrite, failAt);
                disk.ShortWrites = half;
                bool raised = false;
                try {
                    append(*t, records + 1);
                } catch (const EDbfWriteError&) {
                    raised = true;
                }
                const bool failed = disk.Failures() > 0;
                disk.Reset();
                ASSERT_EQ(raised, failed);
                if (!raised) break; // every write of the append was tried
                ASSERT_LT(failAt, 100);
                EXPECT_EQ(Difference(kt::ReadFile(path), table), "");
                EXPECT_EQ(Difference(kt::ReadFile(index), before), "");
                // The same append, on the sound disk.
                append(*t, records + 1);
                EXPECT_GT(kt::ReadFile(index).size(), before.size());
                if (c.Ndx) {
                    EXPECT_EQ(AsIndexFile(t->IndexFileByName(ndx))->VerifyConsistency(),
                              std::vector<std::string>{});
                }
                t.reset();
                EXPECT_EQ(HeaderCount(kt::ReadFile(path)), uint32_t(records + 1));
                EXPECT_EQ(kt::DbfreadRecordCount(path), records + 1);
                if (!c.Ndx) {
                    kt::ToolResult check = kt::RunTool({"check", path});
                    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
                }
            }
    }
}

// A close whose pending bytes cannot be written raises instead of leaving a
// silent, truncated table; so does FlushAll.
TEST(WriteFailure, FlushAndCloseRaise) {
    for (bool viaFlush : {false, true}) {
        SCOPED_TRACE(viaFlush ? "FlushAll" : "CloseTable");
        kt::TempDir dir;
        std::string path = MakeLogbook(dir, 2);
        kt::TFaultDisk disk;
        auto t = kt::OpenTable(path, faExclusiveOpen);
        Apply(*t, chAppend, 0, "pending");
        disk.Arm(kt::fkWrite, 1);
        disk.FailOnward = true;
        if (viaFlush)
            EXPECT_THROW(t->FlushAll(), EDbfWriteError);
        else
            EXPECT_THROW(t->CloseTable(), EDbfWriteError);
        disk.Reset();
        t.reset();
    }
}

TEST(WriteFailure, ReadOnlyOpenStartsClean) {
    kt::TempDir dir;
    std::string path = MakeLogbook(dir, 2);
    auto t = kt::OpenTable(path, faReadOnly);
    EXPECT_FALSE(t->HasWriteError());
    ASSERT_NE(t->ProductionIndex(), nullptr);
    EXPECT_FALSE(t->ProductionIndex()->File().HasWriteError());
    EXPECT_NO_THROW(t->CloseTable());
}

// ------------------------------------------------------------------ durability

// With the property on, every change has synced every file it touched before
// it returns: nothing the change wrote is left unsynced. Off, nothing syncs.
TEST(Durable, EveryChangeSyncsItsFiles) {
    for (bool durable : {false, true}) {
        for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
            for (TChange change : {chAppend, chEdit, chDelete, chRecall}) {
                SCOPED_TRACE(std::string(ChangeName(change)) + (durable ? " durable" : "") +
                             (mode == faSharedOpen ? " shared" : " exclusive"));
                kt::TempDir dir;
                std::string path = MakeLogbook(dir, 3);
                kt::TFaultDisk disk;
                auto t = kt::OpenTable(path, mode);
                t->SetDurable(durable);
                if (change == chRecall) Apply(*t, chDelete, 2, "");
                disk.Reset();
                Apply(*t, change, 2, "synced");
                EXPECT_EQ(disk.Syncs() > 0, durable);
                // A power cut now keeps the change exactly when it was durable.
                std::vector<uint8_t> expected = kt::ReadFile(path);
                disk.CutAtWrite = disk.Writes() + 1;
                t.reset();
                disk.ApplyPowerCut(7);
                if (durable) {
                    std::vector<uint8_t> table = kt::ReadFile(path);
                    EXPECT_EQ(RecordsInFile(table), change == chAppend ? 4 : 3);
                    EXPECT_EQ(HeaderCount(table), RecordsInFile(table));
                    // The record of the change is there as it was written.
                    int64_t header = rtl::GetLE16(table.data() + 8),
                            size = rtl::GetLE16(table.data() + 10);
                    int64_t at = header + (change == chAppend ? 3 : 1) * size;
                    ASSERT_GE(int64_t(expected.size()), at + size);
                    EXPECT_EQ(kt::Hex(table.data() + at, size_t(size)),
                              kt::Hex(expected.data() + at, size_t(size)));
                    // The index pages wait for the end of the session; the
                    // mark on the disk has the next opener rebuild them.
                    EXPECT_EQ(int(table[14]), mode == faSharedOpen ? 2 : 1);
                    kt::OpenTable(path, faSharedOpen)->CloseTable();
                    table = kt::ReadFile(path);
                    EXPECT_EQ(HeaderCount(table), RecordsInFile(table));
                    EXPECT_EQ(int(table[14]), 0);
                    EXPECT_EQ(Faults(path), std::vector<std::string>{});
                }
            }
        }
    }
}

// A durable change syncs the table file once, and the memo file before it
// when it wrote a memo value; index pages wait for the end of the session
// (the session's first change paid for the mark that covers them).
TEST(Durable, ChangeSyncsOnlyTheFilesItWrote) {
    enum TEdit { edAppend, edKeyless, edKey, edDelete, edMemoOnly };
    struct TCase {
        const char* Name;
        TEdit Edit;
        bool Memo;
        int64_t Syncs;
    };
    const TCase cases[] = {
        {"append", edAppend, false, 1},                // table
        {"append with memo", edAppend, true, 2},       // memo, table
        {"edit of no key", edKeyless, false, 1},       // table
        {"edit of a key", edKey, false, 1},            // table
        {"deletion", edDelete, false, 1},              // table
        {"edit of a memo value", edMemoOnly, true, 2}, // memo, then table
    };
    for (const TCase& c : cases)
        for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
            SCOPED_TRACE(std::string(c.Name) + (mode == faSharedOpen ? ", shared" : ", exclusive"));
            kt::TempDir dir;
            std::string path = MakeLogbook(dir, 3, c.Memo);
            kt::TFaultDisk disk;
            auto t = kt::OpenTable(path, mode);
            t->SetDurable(true);
            // A first change, so that what opening and the session's first
            // change write once is behind.
            Apply(*t, chEdit, 1, c.Memo ? "warm" : "");
            disk.Reset();
            std::vector<uint8_t> r(static_cast<size_t>(t->RecordSize()));
            if (c.Edit == edAppend) {
                Apply(*t, chAppend, 0, "new");
            } else if (c.Edit == edDelete) {
                Apply(*t, chDelete, 2, "");
            } else {
                t->LockForEdit(2, r.data());
                if (c.Edit == edKeyless) t->WriteField(1, ftString, "155", r.data());
                if (c.Edit == edKey) t->WriteField(2, ftString, "renamed", r.data());
                if (c.Edit == edMemoOnly) {
                    std::string text = MemoText("row 2");
                    int32_t block = t->MemoFile()->WriteMemo(
                        0, 0, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
                    t->WriteField(3, ftInteger, &block, r.data());
                }
                t->SaveEdited(2, r.data());
            }
            EXPECT_EQ(disk.Syncs(), c.Syncs);
        }
}

// Syncs along a durable session: its first change that writes index pages
// makes the mark durable first, every later change syncs the table alone,
// and the close syncs the index files before the mark goes. Once closed,
// nothing is left unsynced: a power cut that loses every unsynced write
// leaves the files as the close did, tags included, mark cleared.
TEST(Durable, SessionSyncsTheIndexOnceAtItsEnd) {
    struct TCase {
        TPagedFileAccess Mode;
        int64_t First, Next, Close;
    } cases[] = {
        {faSharedOpen, 2, 1, 2},    // close: index, then the table without its mark
        {faExclusiveOpen, 2, 1, 2}, // the same
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Mode == faSharedOpen ? "shared" : "exclusive");
        kt::TempDir dir;
        std::string path = MakeLogbook(dir, 3);
        kt::TFaultDisk disk;
        auto t = kt::OpenTable(path, c.Mode);
        t->SetDurable(true);
        disk.Reset();
        Apply(*t, chAppend, 0, "first");
        EXPECT_EQ(disk.Syncs(), c.First);
        for (const char* note : {"second", "third"}) {
            disk.Reset();
            Apply(*t, chAppend, 0, note);
            EXPECT_EQ(disk.Syncs(), c.Next) << note;
        }
        disk.Reset();
        t->CloseTable();
        EXPECT_EQ(disk.Syncs(), c.Close) << "close";
        const std::vector<uint8_t> closed = kt::ReadFile(path);
        disk.LoseEveryUnsyncedWrite = true;
        disk.ApplyPowerCut(1);
        std::vector<uint8_t> table = kt::ReadFile(path);
        EXPECT_EQ(Difference(table, closed), "");
        EXPECT_EQ(HeaderCount(table), 6u);
        EXPECT_EQ(int(table[14]), 0);
        EXPECT_EQ(Faults(path), std::vector<std::string>{});
    }
}

// Sessions of several opens share the mark: each durable session holds the
// claim while it may leave index pages unsynced, so an opener finds the mark
// of a live session and leaves it alone (no rebuild, no warning), changes of
// other sessions keep it, the last durable session to close takes it out,
// and the mark of a session that died (its claim gone with its process)
// has the next opener rebuild every index.
TEST(Durable, OpensShareTheMarkOfDurableSessions) {
    kt::TempDir dir;
    std::string path = MakeLogbook(dir, 3);
    auto mark = [&] { return int(kt::ReadFile(path)[14]); };
    auto a = kt::OpenTable(path, faSharedOpen);
    a->SetDurable(true);
    Apply(*a, chAppend, 0, "by a");
    EXPECT_EQ(mark(), 2);
    auto b = kt::OpenTable(path, faSharedOpen);
    EXPECT_EQ(b->RepairedAtOpen(), std::vector<std::string>{});
    {
        auto reader = kt::OpenTable(path, faReadOnly);
        EXPECT_FALSE(reader->IndexesBehind());
        EXPECT_EQ(reader->OpenWarnings(), std::vector<std::string>{});
    }
    // b, not durable: its changes leave the mark as it is.
    Apply(*b, chAppend, 0, "by b");
    Apply(*b, chEdit, 1, "edited by b");
    EXPECT_EQ(mark(), 2);
    EXPECT_EQ(b->RepairTable(), std::vector<std::string>{});
    b->SetDurable(true);
    Apply(*b, chAppend, 0, "by b, durable");
    {
        // A writer that stops half-way through its change (its disk gone
        // after the first write): its in-flight bit joins the live lag, and
        // the next opener rebuilds the tags it may have left half-changed,
        // leaving the lag of the live sessions.
        kt::TFaultDisk disk;
        auto dying = kt::OpenTable(path, faSharedOpen);
        disk.Reset();
        disk.CutAtWrite = 2;
        EXPECT_THROW(Apply(*dying, chAppend, 0, "half-way"), EDbfError);
        EXPECT_EQ(mark(), 3);
        dying.reset();
    }
    {
        auto c = kt::OpenTable(path, faSharedOpen);
        EXPECT_EQ(c->RepairedAtOpen(),
                  (std::vector<std::string>{
                      "a change of several files was interrupted: every index rebuilt",
                      "log.mdx: rebuilt"}));
        EXPECT_EQ(mark(), 2);
    }
    a->CloseTable();
    EXPECT_EQ(mark(), 2) << "b's session still relies on it";
    b->CloseTable();
    EXPECT_EQ(mark(), 0);
    EXPECT_EQ(Faults(path), std::vector<std::string>{});

    // A durable session whose process dies: its mark stays, nobody claims it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto t = kt::OpenTable(path, faSharedOpen);
        t->SetDurable(true);
        Apply(*t, chAppend, 0, "dies");
        ::_exit(0); // no close: what a killed process leaves
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(mark(), 2);
    {
        auto reader = kt::OpenTable(path, faReadOnly);
        EXPECT_TRUE(reader->IndexesBehind());
    }
    auto c = kt::OpenTable(path, faSharedOpen);
    EXPECT_EQ(c->RepairedAtOpen(),
              (std::vector<std::string>{
                  "a durable session ended without syncing its index pages: every index rebuilt",
                  "log.mdx: rebuilt"}));
    EXPECT_EQ(c->RecordCount(), 7);
    c->CloseTable();
    EXPECT_EQ(mark(), 0);
    EXPECT_EQ(Faults(path), std::vector<std::string>{});
}

// A sync that fails is a write failure: the change raises and is undone,
// whichever sync it is (the session's mark, the change's own), in a first
// change of the session and in a later one; the same change then goes
// through on the sound disk.
TEST(Durable, FailedSyncRaises) {
    for (TChange change : {chAppend, chEdit})
        for (bool first : {true, false})
            for (int failAt = 1;; ++failAt) {
                SCOPED_TRACE(std::string(ChangeName(change)) +
                             (first ? ", first change" : ", later change") + ", sync " +
                             std::to_string(failAt) + " fails");
                kt::TempDir dir;
                std::string path = MakeLogbook(dir, 3);
                kt::TFaultDisk disk;
                auto t = kt::OpenTable(path, faSharedOpen);
                t->SetDurable(true);
                if (!first) Apply(*t, chEdit, 3, "warm");
                const std::vector<uint8_t> before = kt::ReadFile(path);
                disk.Arm(kt::fkSync, failAt);
                bool raised = false;
                try {
                    Apply(*t, change, 1, "changed");
                } catch (const EDbfWriteError&) {
                    raised = true;
                }
                const bool failed = disk.Failures() > 0;
                disk.Reset();
                ASSERT_EQ(raised, failed);
                if (!raised) break; // every sync of the change was tried
                ASSERT_LT(failAt, 10);
                std::vector<uint8_t> now = kt::ReadFile(path);
                EXPECT_EQ(RecordsOf(now), RecordsOf(before));
                EXPECT_EQ(HeaderCount(now), 3u);
                Apply(*t, change, 1, "changed");
                t.reset();
                now = kt::ReadFile(path);
                EXPECT_EQ(HeaderCount(now), change == chAppend ? 4u : 3u);
                EXPECT_EQ(HeaderCount(now), RecordsInFile(now));
                EXPECT_EQ(Faults(path), std::vector<std::string>{});
            }
}

// ------------------------------------------------------------------ power cuts

struct TStep {
    TChange Change;
    int32_t Record; // edits, deletions and recalls
    const char* Note;
};

// Changes of every kind, on a logbook that starts with three records.
const std::vector<TStep>& Script() {
    static const std::vector<TStep> steps = {
        {chAppend, 0, "first"},  {chEdit, 2, "edited"},  {chAppend, 0, "second"}, {chDelete, 1, ""},
        {chAppend, 0, "third"},  {chRecall, 1, ""},      {chEdit, 4, "again"},    {chDelete, 5, ""},
        {chAppend, 0, "fourth"}, {chAppend, 0, "fifth"}, {chEdit, 8, "last"},     {chDelete, 3, ""},
    };
    return steps;
}

// The deletion flag and NOTE of each record, as dbfread lists them: the
// live records in order, then the deleted ones.
std::vector<std::string> NotesOf(const std::vector<std::string>& records) {
    std::vector<std::string> live, deleted;
    for (const std::string& rec : records) {
        std::string note = rec.substr(12, 20);
        note.erase(note.find_last_not_of(' ') + 1);
        (rec[0] == '*' ? deleted : live).push_back(rec.substr(0, 1) + note);
    }
    live.insert(live.end(), deleted.begin(), deleted.end());
    return live;
}

std::vector<std::string> DbfreadNotes(const std::string& path) {
    kt::ToolResult r =
        kt::RunProgram("/usr/bin/python3",
                       {"-c",
                        "import sys, dbfread\n"
                        "t = dbfread.DBF(sys.argv[1], raw=True, ignore_missing_memofile=True)\n"
                        "for r in t: print(' ' + r['NOTE'].decode('latin-1').rstrip())\n"
                        "for r in t.deleted: print('*' + r['NOTE'].decode('latin-1').rstrip())\n",
                        path});
    std::vector<std::string> lines;
    if (r.ExitCode != 0) return {"dbfread failed: " + r.Err};
    for (size_t at = 0, end; (end = r.Out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.Out.substr(at, end - at));
    return lines;
}

// Runs the script until the disk loses power; returns how many changes
// returned, and leaves in `images` the table file after each of them and in
// `writes` how many writes `disk` had counted when each returned.
size_t RunScript(const std::string& path, TPagedFileAccess mode, bool durable,
                 std::vector<std::vector<uint8_t>>* images, const kt::TFaultDisk* disk = nullptr,
                 std::vector<int64_t>* writes = nullptr) {
    size_t done = 0;
    try {
        auto t = kt::OpenTable(path, mode);
        t->SetDurable(durable);
        for (const TStep& s : Script()) {
            Apply(*t, s.Change, s.Record, s.Note);
            ++done;
            if (images) images->push_back(kt::ReadFile(path));
            if (disk && writes) writes->push_back(disk->Writes());
        }
        t->CloseTable();
    } catch (const EDbfError&) {
        // The power went during a change (or a close): what returned stands.
    }
    return done;
}

// The power goes at every write in turn, and during every sync in turn.
// Durable: each change that returned is there after the power came back, as
// it was written, and the files are consistent once an opener of ours has
// opened them for writing (which mends them by itself); before that, other
// programs read the records of returned changes whole. Not durable: the
// files are consistent after the repair (unsynced changes may be lost).
TEST(PowerCut, EveryReturnedChangeSurvivesWhenDurable) {
    for (bool memo : {false, true})
        for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
            for (bool durable : {true, false}) {
                std::string label = std::string(mode == faSharedOpen ? "shared" : "exclusive") +
                                    (durable ? ", durable" : ", not durable") +
                                    (memo ? ", with memo values" : "");
                kt::TempDir dir;
                std::string path = MakeLogbook(dir, 3, memo);
                std::string mdx = rtl::ChangeFileExt(path, ".mdx");
                std::string dbt = rtl::ChangeFileExt(path, ".dbt");
                const std::vector<uint8_t> table0 = kt::ReadFile(path), index0 = kt::ReadFile(mdx),
                                           memo0 =
                                               memo ? kt::ReadFile(dbt) : std::vector<uint8_t>();
                // The images after each change, and how many writes the whole run makes.
                std::vector<std::vector<uint8_t>> images;
                std::vector<int64_t> writesAfter;
                int64_t writes = 0, syncs = 0;
                {
                    kt::TFaultDisk disk;
                    ASSERT_EQ(RunScript(path, mode, durable, &images, &disk, &writesAfter),
                              Script().size());
                    writes = disk.Writes();
                    syncs = disk.Syncs();
                }
                ASSERT_GT(writes, int64_t(Script().size()));
                ASSERT_EQ(syncs > 0, durable);
                // Cuts 1..writes at a write, then the syncs in turn.
                for (int64_t cut = 1; cut <= writes + syncs; ++cut) {
                    const bool atSync = cut > writes;
                    const int64_t which = atSync ? cut - writes : cut;
                    SCOPED_TRACE(label + ", power cut at " + (atSync ? "sync " : "write ") +
                                 std::to_string(which) + " of " +
                                 std::to_string(atSync ? syncs : writes));
                    kt::WriteFile(path, table0);
                    kt::WriteFile(mdx, index0);
                    if (memo) kt::WriteFile(dbt, memo0);
                    size_t returned = 0;
                    {
                        kt::TFaultDisk disk;
                        (atSync ? disk.CutAtSync : disk.CutAtWrite) = which;
                        returned = RunScript(path, mode, durable, nullptr);
                        ASSERT_TRUE(disk.CutHappened());
                        disk.ApplyPowerCut(uint32_t(cut) * 2654435761u);
                    }
                    // Records as the last returned change left them; the one
                    // the interrupted change was writing may be either version.
                    const std::vector<std::string> want =
                        RecordsOf(returned == 0 ? table0 : images[returned - 1]);
                    const std::vector<std::string> next =
                        returned < images.size() ? RecordsOf(images[returned]) : want;
                    auto eitherVersion = [&](const std::vector<std::string>& got) {
                        std::string fault;
                        for (size_t i = 0; i < got.size() && fault.empty(); ++i)
                            if (!(i < want.size() && got[i] == want[i]) &&
                                !(i < next.size() && got[i] == next[i]))
                                fault = "record " + std::to_string(i + 1) +
                                        " is neither as the last returned change left it nor as "
                                        "the interrupted one wrote it";
                        return fault;
                    };
                    // What other programs read before an opener of ours mends
                    // anything (they ignore byte 14). Durable: every record
                    // is one of its two versions; cut at the first write after
                    // a change returned, the table is that change's, count
                    // included, whole for dbfread, and the mark that has the
                    // next opener rebuild the tags is there.
                    const std::vector<uint8_t> cold = kt::ReadFile(path);
                    const bool between =
                        !atSync && std::find(writesAfter.begin(), writesAfter.end(), cut - 1) !=
                                       writesAfter.end();
                    if (durable) {
                        EXPECT_EQ(eitherVersion(RecordsOf(cold)), "") << "before any repair";
                        EXPECT_LE(HeaderCount(cold), std::max(want.size(), next.size()));
                    }
                    if (durable && between) {
                        EXPECT_EQ(RecordsOf(cold), want);
                        EXPECT_EQ(HeaderCount(cold), want.size());
                        // (An edit's in-flight bit goes after its sync, and may stay.)
                        EXPECT_NE(cold[14] & (mode == faSharedOpen ? 2 : 1), 0);
                        EXPECT_EQ(DbfreadNotes(path), NotesOf(want));
                    }
                    // Durable: the opener mends everything by itself, as the
                    // logbook only opens; otherwise the repair is asked for.
                    auto t = kt::OpenTable(path, faSharedOpen);
                    if (!durable) t->RepairTable();
                    t->CloseTable();
                    std::vector<uint8_t> after = kt::ReadFile(path);
                    EXPECT_EQ(HeaderCount(after), RecordsInFile(after));
                    EXPECT_EQ(after.size() > 14 ? after[14] : 0, 0) << "in-flight mark left";
                    EXPECT_EQ(Faults(path), std::vector<std::string>{});
                    // Every slot the header counts reads as a record, live or deleted.
                    for (const std::string& rec : RecordsOf(after))
                        EXPECT_TRUE(rec[0] == ' ' || rec[0] == '*')
                            << "a slot starting with byte " << int(uint8_t(rec[0]));
                    if (durable) {
                        std::vector<std::string> got = RecordsOf(after);
                        ASSERT_GE(got.size(), want.size());
                        ASSERT_LE(got.size(), std::max(want.size(), next.size()));
                        EXPECT_EQ(eitherVersion(got), "");
                        // Every memo value a record points to reads back whole.
                        if (memo) {
                            auto r = kt::OpenTable(path, faReadOnly);
                            for (size_t i = 0; i < got.size(); ++i) {
                                const auto* rec = reinterpret_cast<const uint8_t*>(got[i].data());
                                int32_t block = 0;
                                if (!r->ReadFieldByIndex(3, ftInteger, rec, &block) || block <= 0)
                                    continue;
                                char note[21] = {};
                                r->ReadFieldByIndex(2, ftString, rec, note);
                                std::vector<uint8_t> value;
                                r->MemoFile()->ReadMemo(block, value);
                                EXPECT_EQ(std::string(value.begin(), value.end()), MemoText(note))
                                    << "memo of record " << i + 1;
                            }
                        }
                    }
                    if (cut % 16 == 1) {
                        // What other programs see agrees with the header (dbfread
                        // lists the deleted records apart).
                        kt::ToolResult r =
                            kt::RunProgram("/usr/bin/python3",
                                           {"-c",
                                            "import sys, dbfread\nt = dbfread.DBF(sys.argv[1])\n"
                                            "print(sum(1 for _ in t) + sum(1 for _ in t.deleted))",
                                            path});
                        EXPECT_EQ(r.Out, std::to_string(HeaderCount(after)) + "\n") << r.Err;
                    }
                }
            }
        }
}

// The opener that finds the mark of a durable session the power cut ended
// rebuilds the tags; the rebuilt tags are on the disk before the mark goes,
// so a second power cut right after leaves either sound tags or the mark.
TEST(PowerCut, OpenersRebuildIsDurableBeforeTheMarkGoes) {
    kt::TempDir dir;
    const std::string path = MakeLogbook(dir, 3);
    const std::string mdx = rtl::ChangeFileExt(path, ".mdx");
    {
        kt::TFaultDisk disk;
        auto t = kt::OpenTable(path, faSharedOpen);
        t->SetDurable(true);
        for (const char* note : {"a", "b", "c", "d"})
            Apply(*t, chAppend, 0, note);
        disk.CutAtSync = disk.Syncs() + 1; // the close syncs the tags first
        t.reset();
        disk.LoseEveryUnsyncedWrite = true;
        disk.ApplyPowerCut(0);
    }
    const std::vector<uint8_t> table0 = kt::ReadFile(path), index0 = kt::ReadFile(mdx);
    ASSERT_EQ(int(table0[14]), 2);
    ASSERT_NE(Faults(path), std::vector<std::string>{}) << "the tags lost the session's keys";
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        kt::WriteFile(path, table0);
        kt::WriteFile(mdx, index0);
        {
            kt::TFaultDisk disk;
            auto t = kt::OpenTable(path, faSharedOpen);
            EXPECT_FALSE(t->RepairedAtOpen().empty());
            t.reset();
            disk.ApplyPowerCut(seed * 2654435761u);
        }
        const std::vector<uint8_t> after = kt::ReadFile(path);
        if (after[14] == 0) {
            EXPECT_EQ(Faults(path), std::vector<std::string>{});
        }
        EXPECT_EQ(RecordsInFile(after), 7);
    }
}

// ------------------------------------------------------------------ auto-increment

// Exclusive appends to a table with an auto-increment field (NAME C 8, ID),
// record i named "r<i>". Returns how many returned; a write failure or the
// power cut ends the run.
int AppendNumbered(const std::string& path, bool durable, int count) {
    int done = 0;
    try {
        auto t = kt::OpenTable(path, faExclusiveOpen);
        t->SetDurable(durable);
        std::vector<uint8_t> r(static_cast<size_t>(t->RecordSize()));
        for (; done < count; ++done) {
            t->BlankRecord(r.data());
            t->WriteField(0, ftString, ("r" + std::to_string(done)).c_str(), r.data());
            t->AppendRecord(r.data());
        }
        t->CloseTable();
    } catch (const EDbfError&) {
    }
    return done;
}

// The ID of each whole record of the image that holds a name "r<i>" as one of
// the runs wrote it (records lost or torn by a power cut aside).
std::vector<uint32_t> WrittenIds(const std::vector<uint8_t>& table, bool fox) {
    std::vector<uint32_t> ids;
    for (const std::string& rec : RecordsOf(table)) {
        if (rec.size() < 13 || rec[0] != ' ' || rec[1] != 'r') continue;
        const auto* id = reinterpret_cast<const uint8_t*>(rec.data() + 9);
        ids.push_back(fox ? rtl::GetLE32(id) : rtl::GetBE32(id) ^ 0x80000000u);
    }
    return ids;
}

// Durable exclusive appends, the power gone at every write in turn: the
// counter the disk holds is ahead of the value of every record that reached
// the disk, so the next session hands out none of them again.
TEST(PowerCut, AutoIncrementCounterStaysAheadOfTheRecords) {
    for (TTableFormat format : {tfDBase7, tfFoxPro}) {
        const bool fox = format == tfFoxPro;
        const size_t counterAt = fox ? 32 + 32 + 19 : 68 + 48 + 42;
        kt::TempDir dir;
        std::string path = dir.File("n.dbf");
        kt::CreateTable(path, format, {{"NAME", 'C', 8}, {"ID", '+', 4}})->CloseTable();
        const std::vector<uint8_t> table0 = kt::ReadFile(path);
        const int appends = 20;
        int64_t writes = 0;
        {
            kt::TFaultDisk disk;
            ASSERT_EQ(AppendNumbered(path, true, appends), appends);
            writes = disk.Writes();
        }
        for (int64_t cut = 1; cut <= writes; ++cut) {
            SCOPED_TRACE(std::string(fox ? "FoxPro" : "dBase VII") + ", power cut at write " +
                         std::to_string(cut) + " of " + std::to_string(writes));
            kt::WriteFile(path, table0);
            {
                kt::TFaultDisk disk;
                disk.CutAtWrite = cut;
                AppendNumbered(path, true, appends);
                ASSERT_TRUE(disk.CutHappened());
                disk.ApplyPowerCut(uint32_t(cut) * 2654435761u);
            }
            std::vector<uint8_t> after = kt::ReadFile(path);
            std::vector<uint32_t> ids = WrittenIds(after, fox);
            const uint32_t counter = rtl::GetLE32(&after[counterAt]);
            for (uint32_t id : ids)
                ASSERT_LT(id, counter);
            ASSERT_EQ(AppendNumbered(path, false, 1), 1);
            std::vector<uint32_t> now = WrittenIds(kt::ReadFile(path), fox);
            ASSERT_FALSE(now.empty());
            for (size_t i = 0; i + 1 < now.size(); ++i)
                ASSERT_NE(now[i], now.back()) << "value " << now.back() << " handed out twice";
        }
    }
}

} // namespace
