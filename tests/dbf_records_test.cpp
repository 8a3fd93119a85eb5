#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_memo.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_dateutils.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/fault_disk.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <stdexcept>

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
    std::vector<char> buf(static_cast<size_t>(t.FieldDefs().Items(field).Size()) + 1);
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
        for (int i = 0; c.Format != tfFoxPro && i < t->FieldDefs().Count(); ++i) {
            EXPECT_FALSE(t->ReadField(t->FieldDefs().Items(i), t->FieldDefs().Items(i).FieldType(),
                                      rec.data(), nullptr))
                << t->FieldDefs().Items(i).FieldName;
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

// Appenders, editors and processes that only open and close the table, all
// at once: the header count that other programs read (bytes 4..7) is never
// ahead of the records in the file while they run, and equals them after.
TEST(SharedHeaderCount, ExactAfterConcurrentAppendsEditsAndOpens) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    const int appenders = 6, each = 150, others = 3;
    const int total = appenders * each;
    ASSERT_TRUE(kt::RunChildren(appenders + others + 1, [&](int p) {
        if (p < appenders) {
            // A fresh open every 25 appends: an open stores the header too.
            for (int i = 0; i < each; i += 25) {
                auto t = kt::OpenTable(path, faSharedOpen);
                for (int k = i; k < i + 25; ++k) {
                    std::vector<uint8_t> rec = Record(*t);
                    SetText(*t, 0, "p" + std::to_string(p) + "-" + std::to_string(k), rec);
                    t->AppendRecord(rec.data());
                }
                t->CloseTable();
            }
        } else if (p < appenders + others) {
            // Edits and plain opens, each in an object of its own.
            for (int i = 0; i < 60; ++i) {
                auto t = kt::OpenTable(path, faSharedOpen);
                int32_t n = t->RecordCount();
                if (n > 0 && i % 2 == 0) {
                    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
                    try {
                        t->LockForEdit(1 + i % n, rec.data());
                        int16_t q = static_cast<int16_t>(i);
                        t->WriteField(1, ftSmallint, &q, rec.data());
                        t->SaveEdited(1 + i % n, rec.data());
                    } catch (const EDbfError&) {
                        // Held by another editor: fine.
                    }
                }
                t->CloseTable();
            }
        } else {
            // A reader polling the raw bytes: the count never claims a
            // record the file does not hold whole.
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) throw std::runtime_error("cannot open");
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                uint8_t h[12];
                if (::pread(fd, h, 12, 0) != 12) throw std::runtime_error("short header");
                uint32_t count = rtl::GetLE32(h + 4);
                struct stat st {};
                ::fstat(fd, &st);
                int64_t whole = (st.st_size - rtl::GetLE16(h + 8)) / rtl::GetLE16(h + 10);
                if (count > whole)
                    throw std::runtime_error("count " + std::to_string(count) + " over " +
                                             std::to_string(whole) + " records");
                if (count == uint32_t(total) || std::chrono::steady_clock::now() > until) break;
            }
            ::close(fd);
        }
    }));
    std::vector<uint8_t> bytes = kt::ReadFile(path);
    EXPECT_EQ(kt::WholeRecords(bytes), total);
    EXPECT_EQ(kt::HeaderRecordCount(bytes), uint32_t(total));
    EXPECT_EQ(bytes[TDbfFile::kInFlightByte], 0);
    int64_t other = kt::DbfreadRecordCount(path);
    if (other >= 0) {
        EXPECT_EQ(other, total);
    }
    int64_t dumped = kt::DbfDumpLiveCount(path);
    if (dumped >= 0) {
        EXPECT_EQ(dumped, total);
    }
}

// An append refused by a key check takes no record number, writes nothing,
// and keeps no lock: the next append (of any process) takes the next
// number, and no slot ever reads as a record that nobody wrote.
TEST(AppendRecord, RefusedAppendLeavesNoHoleAndNoLock) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    {
        auto t = kt::OpenTable(path, faExclusiveOpen);
        t->AttachIndex("NAME", "NAME", ixPrimary, true);
        t->CloseTable();
    }
    auto a = kt::OpenTable(path, faSharedOpen);
    auto b = kt::OpenTable(path, faSharedOpen);
    std::vector<uint8_t> rec = Record(*a);
    SetText(*a, 0, "one", rec);
    ASSERT_EQ(a->AppendRecord(rec.data()), 1);
    std::vector<uint8_t> before = kt::ReadFile(path);
    EXPECT_THROW(a->AppendRecord(rec.data()), EDbfError);
    EXPECT_EQ(kt::ReadFile(path), before);
    // Every lock went: another object gets the header and the next records at once.
    ASSERT_TRUE(b->AcquirePageLock(0, false));
    b->ReleasePageLock(0);
    for (int32_t n : {1, 2, 3}) {
        ASSERT_TRUE(b->AcquirePageLock(n, false)) << n;
        b->ReleasePageLock(n);
    }
    SetText(*b, 0, "two", rec);
    EXPECT_EQ(b->AppendRecord(rec.data()), 2);
    SetText(*a, 0, "three", rec);
    EXPECT_EQ(a->AppendRecord(rec.data()), 3);
    std::vector<uint8_t> bytes = kt::ReadFile(path);
    ASSERT_EQ(kt::WholeRecords(bytes), 3);
    EXPECT_EQ(kt::HeaderRecordCount(bytes), 3u);
    const int header = rtl::GetLE16(&bytes[8]), size = rtl::GetLE16(&bytes[10]);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(bytes[size_t(header + n * size)], ' ') << "record " << n + 1;
    a->ProductionIndex()->SelectTagByName("NAME");
    EXPECT_EQ(a->ProductionIndex()->VerifyConsistency(), std::vector<std::string>{});
}

// A primary tag keyed by the record number: every operation keys a record
// under its own number, whatever record the tag worked on before.
TEST(RecordNumberKeys, PrimaryTagOverRecnoTakesEachRecordsOwnNumber) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto t = kt::OpenTable(path, faExclusiveOpen);
    t->AttachIndex("REC", "STR(RECNO(), 5) + LEFT(NAME, 2)", ixPrimary, true);
    std::vector<uint8_t> rec = Record(*t);
    for (const char* name : {"one", "two", "three"}) {
        SetText(*t, 0, name, rec);
        t->AppendRecord(rec.data());
    }
    // Record 1 edited after record 3 was appended, then record 2: under the
    // number of the record worked on before, each new key would be that
    // record's.
    for (auto [n, name] : {std::pair<int32_t, const char*>{1, "thumb"}, {2, "thing"}}) {
        t->LockForEdit(n, rec.data());
        SetText(*t, 0, name, rec);
        EXPECT_NO_THROW(t->SaveEdited(n, rec.data())) << n;
    }
    auto* f = t->ProductionIndex();
    f->SelectTagByName("REC");
    EXPECT_EQ(f->VerifyConsistency(), std::vector<std::string>{});
    t->CloseTable();
}

// A stream whose lock requests fail as on a share without locking.
class TNoLockStream : public rtl::TMemoryStream {
  public:
    bool LockRange(uint32_t, uint32_t, bool& violation) override {
        violation = false;
        LockErrnoV = ENOLCK;
        return false;
    }
};

class TLockProbe : public TPagedFile {
  public:
    void Use(rtl::TStream* s) { StreamRef = s; }
};

// Waiting lock requests end: after the timeout with "Record locked." (and
// nothing written), at once with the system's reason when the system
// refuses locks altogether.
TEST(Locks, WaitsAreBoundedAndOtherFailuresRaised) {
    kt::TempDir dir;
    std::string path = MakeTable(dir);
    auto holder = kt::OpenTable(path, faSharedOpen);
    auto waiter = kt::OpenTable(path, faSharedOpen);
    ASSERT_TRUE(holder->AcquirePageLock(0, false));
    waiter->SetLockTimeout(150);
    std::vector<uint8_t> rec = Record(*waiter);
    SetText(*waiter, 0, "late", rec);
    std::vector<uint8_t> before = kt::ReadFile(path);
    auto start = std::chrono::steady_clock::now();
    try {
        waiter->AppendRecord(rec.data());
        ADD_FAILURE() << "the append did not wait for the header lock";
    } catch (const EDbfError& e) {
        EXPECT_STREQ(e.what(), "Record locked.");
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(kt::ReadFile(path), before);
    holder->ReleasePageLock(0);
    EXPECT_EQ(waiter->AppendRecord(rec.data()), 1);

    // The process-wide default applies to objects that set none.
    const int32_t saved = TPagedFile::DefaultLockTimeout();
    TPagedFile::SetDefaultLockTimeout(50);
    auto other = kt::OpenTable(path, faSharedOpen);
    EXPECT_EQ(other->LockTimeout(), 50);
    TPagedFile::SetDefaultLockTimeout(saved);

    TNoLockStream stream;
    TLockProbe probe;
    probe.AssignFileName("share.dbf");
    probe.Use(&stream);
    for (bool wait : {false, true}) {
        try {
            probe.LockRange(0xEFFFFFFEu, 1, wait);
            ADD_FAILURE() << "no error";
        } catch (const EDbfError& e) {
            EXPECT_NE(std::string(e.what()).find(std::strerror(ENOLCK)), std::string::npos)
                << e.what();
        }
    }
    probe.Use(nullptr);
}

// ------------------------------------------------------------------ crash consistency

// A table with two tags and a memo field, as a logbook keeps it.
std::string MakeIndexedTable(const kt::TempDir& dir) {
    std::string path = dir.File("log.dbf");
    kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 16}, {"QTY", 'N', 7}, {"NOTE", 'M', 10}})
        ->CloseTable();
    auto t = kt::OpenTable(path, faExclusiveOpen);
    t->AttachIndex("NAME", "NAME", 0, true);
    t->AttachIndex("QTY", "QTY", 0, true);
    t->CloseTable();
    return path;
}

void AppendNamed(TDbfFile& t, const std::string& name, int32_t qty) {
    std::vector<uint8_t> rec = Record(t);
    SetText(t, 0, name, rec);
    t.WriteField(1, ftInteger, &qty, rec.data());
    t.AppendRecord(rec.data());
}

std::set<std::string> Names(TDbfFile& t) {
    std::set<std::string> out;
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    for (int32_t n = 1; n <= t.RecordCount(); ++n)
        if (t.ReadRecord(n, rec.data())) out.insert(Text(t, 0, rec));
    return out;
}

std::vector<std::string> TagFaults(TDbfFile& t) {
    if (!t.ProductionIndex()) return {"no production index"};
    return t.ProductionIndex()->VerifyConsistency();
}

// A process that dies without closing (as under kill -9) after creating a
// table and appending to it in exclusive mode: the table is on disk, its
// count never claims a record the file does not hold, every append that
// returned is in the file or in its write log, and the next open for
// writing replays the log, mends the count and rebuilds the tags.
TEST(CrashConsistency, ExclusiveWriterDyingLeavesEveryReturnedAppend) {
    for (int appends : {0, 100}) {
        SCOPED_TRACE(appends);
        kt::TempDir dir;
        std::string path = dir.File("fresh.dbf");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 16}, {"QTY", 'N', 7}});
            if (appends > 0) {
                t->AttachIndex("NAME", "NAME", 0, true);
                for (int i = 0; i < appends; ++i)
                    AppendNamed(*t, "r" + std::to_string(i), i);
            }
            ::_exit(0); // no close, no destructor: what a killed process leaves
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::vector<uint8_t> bytes = kt::ReadFile(path);
        ASSERT_GE(bytes.size(), 32u + 2 * 32 + 1);
        EXPECT_LE(int64_t(kt::HeaderRecordCount(bytes)), kt::WholeRecords(bytes));
        {
            // A reader sees a valid table, without what is still in the log.
            auto r = kt::OpenTable(path, faReadOnly);
            EXPECT_LE(r->RecordCount(), appends);
        }
        EXPECT_TRUE(kt::Exists(path + ".wlog"));
        auto t = kt::OpenTable(path, faExclusiveOpen);
        EXPECT_EQ(t->RecordCount(), appends);
        if (appends > 0) {
            EXPECT_FALSE(t->RepairedAtOpen().empty());
            EXPECT_EQ(TagFaults(*t), std::vector<std::string>{});
            EXPECT_EQ(Names(*t).size(), size_t(appends));
        }
        t->CloseTable();
        EXPECT_FALSE(kt::Exists(path + ".wlog")) << "a closed table keeps no log";
        bytes = kt::ReadFile(path);
        EXPECT_EQ(kt::HeaderRecordCount(bytes), uint32_t(appends));
        EXPECT_EQ(bytes[TDbfFile::kInFlightByte], 0);
        int64_t other = kt::DbfreadRecordCount(path);
        if (other >= 0) {
            EXPECT_EQ(other, appends);
        }
    }
}

// The keys of a bulk append go into the tags at its end: when their pages do
// not all get there, EndBulkAppend fails (not a flush or close after it), and
// the abort that follows takes the records back with their keys.
TEST(BulkAppend, TagsThatCannotBeFilledFailTheEnd) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    {
        kt::TFaultDisk disk; // sees the streams opened while it lives
        auto t = kt::OpenTable(path, faExclusiveOpen);
        AppendNamed(*t, "kept", 1);
        t->BeginBulkAppend();
        for (int i = 0; i < 3000; ++i)
            AppendNamed(*t, "bulk" + std::to_string(i), i);
        t->FlushAll();        // the records in the file; the tags not filled yet
        disk.FullDisk = true; // the tags cannot grow
        disk.FailOnward = true;
        disk.Arm(kt::fkWrite, 1);
        try {
            t->EndBulkAppend();
            ADD_FAILURE() << "the tags were taken for filled";
        } catch (const EDbfWriteError& e) {
            EXPECT_EQ(e.SystemError(), ENOSPC);
        }
        // The tags of the one record left need no new space.
        EXPECT_NO_THROW(t->AbortBulkAppend());
        EXPECT_EQ(t->RecordCount(), 1);
        disk.Arm(kt::fkWrite, 0);
        EXPECT_NO_THROW(t->CloseTable());
    }
    auto u = kt::OpenTable(path, faExclusiveOpen);
    EXPECT_EQ(u->RecordCount(), 1);
    EXPECT_EQ(TagFaults(*u), std::vector<std::string>{});
    EXPECT_EQ(Names(*u), std::set<std::string>{"kept"});
}

// The write log of a writer that died is applied before anything else is
// done with the file. When it cannot be (here the file may not grow as far
// as the logged appends: a file size limit), the open fails, saying why,
// and the log stays, whole: the next opener that can apply it finds every
// append that returned.
TEST(CrashConsistency, AWriteLogThatCannotBeAppliedFailsTheOpenAndStays) {
    kt::TempDir dir;
    std::string path = dir.File("fresh.dbf");
    {
        auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 16}, {"QTY", 'N', 7}});
        t->CloseTable();
    }
    const int64_t before = int64_t(kt::ReadFile(path).size());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto t = kt::OpenTable(path, faExclusiveOpen);
        for (int i = 0; i < 50; ++i)
            AppendNamed(*t, "r" + std::to_string(i), i);
        ::_exit(0); // no close, no destructor: what a killed process leaves
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(kt::Exists(path + ".wlog"));
    const std::vector<uint8_t> log = kt::ReadFile(path + ".wlog");
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = rlim_t(before);
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
        try {
            auto t = kt::OpenTable(path, faExclusiveOpen);
            ::_exit(1); // opened over a log it did not apply
        } catch (const EDbfError& e) {
            const bool said = std::string(e.what()).find("write log") != std::string::npos;
            ::_exit(e.Code() == TDbfErrorCode::WriteFailed && e.SystemError() == EFBIG && said ? 0
                                                                                               : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: another error, 3: not an engine error";
    EXPECT_EQ(kt::ReadFile(path + ".wlog"), log);
    auto t = kt::OpenTable(path, faExclusiveOpen);
    EXPECT_EQ(t->RecordCount(), 50);
    EXPECT_EQ(Names(*t).size(), 50u);
    t->CloseTable();
    EXPECT_FALSE(kt::Exists(path + ".wlog"));
}

// The in-flight mark tells a dead writer from a live one: while a writer
// holds the header lock, an opener leaves the mark (and the tags) alone;
// once no writer holds it, the opener repairs: tags rebuilt from the
// records, a torn last record dropped, the count taken from the file.
TEST(CrashConsistency, MarkWithoutWriterIsRepairedMarkWithWriterIsNot) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    {
        auto t = kt::OpenTable(path, faSharedOpen);
        for (int i = 0; i < 20; ++i)
            AppendNamed(*t, "n" + std::to_string(i), i);
    }
    // A writer that died after writing a record and before its keys: the
    // record is in the file, the mark is set, half of a next record follows.
    std::vector<uint8_t> bytes = kt::ReadFile(path);
    const size_t header = rtl::GetLE16(&bytes[8]), size = rtl::GetLE16(&bytes[10]);
    std::vector<uint8_t> extra(bytes.begin() + header, bytes.begin() + header + size);
    std::memcpy(&extra[1], "ghost           ", 16);
    bytes.resize(header + 20 * size);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    bytes.insert(bytes.end(), extra.begin(), extra.begin() + size / 2);
    bytes[TDbfFile::kInFlightByte] = 1;
    kt::WriteFile(path, bytes);

    {
        // The header lock as a writer in flight holds it.
        rtl::TFileStream s(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyNone, false);
        bool violation = false;
        ASSERT_TRUE(s.LockRange(TPagedFile::VirtualLockOffset(0), 1, violation));
        TPagedFile::SetDefaultLockTimeout(100);
        auto early = kt::OpenTable(path, faSharedOpen);
        TPagedFile::SetDefaultLockTimeout(5000);
        EXPECT_TRUE(early->RepairedAtOpen().empty());
        early->CloseTable();
        EXPECT_EQ(kt::ReadFile(path), bytes) << "an opener changed a file in flight";
    }
    auto t = kt::OpenTable(path, faSharedOpen);
    EXPECT_FALSE(t->RepairedAtOpen().empty());
    EXPECT_EQ(t->RecordCount(), 21);
    EXPECT_EQ(TagFaults(*t), std::vector<std::string>{});
    EXPECT_EQ(Names(*t).count("ghost"), 1u);
    t->CloseTable();
    bytes = kt::ReadFile(path);
    EXPECT_EQ(bytes[TDbfFile::kInFlightByte], 0);
    EXPECT_EQ(kt::HeaderRecordCount(bytes), 21u);
    EXPECT_EQ(bytes.size(), header + 21 * size + 1);
    EXPECT_EQ(bytes.back(), 0x1A);
    // All is right now: a repair changes nothing.
    auto again = kt::OpenTable(path, faExclusiveOpen);
    EXPECT_TRUE(again->RepairedAtOpen().empty());
    EXPECT_EQ(again->RepairTable(), std::vector<std::string>{});
}

// An importer that dies (as under kill -9) before FinishImport leaves its
// mark; the next opener for writing cuts the table back to the count the
// import began at and rebuilds the tags, keeping every record from before.
// A check without repair only tells. An import that finished leaves no mark
// and nothing is taken back. Shared and exclusive writers alike.
TEST(CrashConsistency, ImporterDyingIsTakenBackWholeByTheNextWriter) {
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
        for (bool finished : {false, true}) {
            SCOPED_TRACE(std::string(mode == faSharedOpen ? "shared" : "exclusive") +
                         (finished ? ", finished" : ", killed"));
            kt::TempDir dir;
            std::string path = MakeIndexedTable(dir);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto t = kt::OpenTable(path, mode);
                for (int i = 0; i < 5; ++i)
                    AppendNamed(*t, "before" + std::to_string(i), i);
                if (mode == faExclusiveOpen) t->FlushAll();
                t->BeginImport();
                for (int i = 0; i < 30; ++i)
                    AppendNamed(*t, "import" + std::to_string(i), 100 + i);
                if (finished) t->FinishImport();
                ::_exit(0); // no close, no destructor: what a killed process leaves
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (mode == faSharedOpen) {
                std::vector<uint8_t> bytes = kt::ReadFile(path);
                EXPECT_EQ(kt::WholeRecords(bytes), 35);
                EXPECT_EQ(std::memcmp(&bytes[TDbfFile::kImportMarkByte], "KIMP", 4) == 0,
                          !finished);
                auto check = kt::OpenTable(path, faReadOnly);
                EXPECT_EQ(check->InterruptedImportStart().has_value(), !finished);
                if (!finished) {
                    EXPECT_EQ(*check->InterruptedImportStart(), 5u);
                }
            }
            auto t = kt::OpenTable(path, mode);
            const std::vector<std::string>& repaired = t->RepairedAtOpen();
            const bool takenBack =
                std::any_of(repaired.begin(), repaired.end(), [](const std::string& l) {
                    return l.find("an import was interrupted") != std::string::npos;
                });
            EXPECT_EQ(takenBack, !finished);
            EXPECT_EQ(t->RecordCount(), finished ? 35 : 5);
            EXPECT_EQ(Names(*t).count("before4"), 1u);
            EXPECT_EQ(Names(*t).count("import0"), finished ? 1u : 0u);
            EXPECT_EQ(TagFaults(*t), std::vector<std::string>{});
            t->CloseTable();
            std::vector<uint8_t> bytes = kt::ReadFile(path);
            EXPECT_EQ(kt::HeaderRecordCount(bytes), finished ? 35u : 5u);
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 24),
                      std::vector<uint8_t>(8, 0));
            int64_t other = kt::DbfreadRecordCount(path);
            if (other >= 0) {
                EXPECT_EQ(other, finished ? 35 : 5);
            }
        }
    }
}

// A live import is not taken back: an opener for writing while the
// importer holds the header lock leaves its mark and its records alone.
TEST(CrashConsistency, ImportInFlightIsLeftToItsImporter) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    auto importer = kt::OpenTable(path, faSharedOpen);
    AppendNamed(*importer, "before", 1);
    importer->BeginImport();
    for (int i = 0; i < 10; ++i)
        AppendNamed(*importer, "import" + std::to_string(i), 100 + i);
    TPagedFile::SetDefaultLockTimeout(50);
    auto other = kt::OpenTable(path, faSharedOpen);
    TPagedFile::SetDefaultLockTimeout(5000);
    EXPECT_TRUE(other->RepairedAtOpen().empty());
    EXPECT_EQ(other->RecordCount(), 11);
    // A repair asked for meanwhile waits for the lock and gives up.
    TPagedFile::SetDefaultLockTimeout(50);
    EXPECT_THROW(other->RepairTable(), EDbfError);
    TPagedFile::SetDefaultLockTimeout(5000);
    importer->FinishImport();
    importer->CloseTable();
    EXPECT_EQ(other->RecordCount(), 11);
    other->CloseTable();
    auto t = kt::OpenTable(path, faSharedOpen);
    EXPECT_TRUE(t->RepairedAtOpen().empty());
    EXPECT_EQ(t->RecordCount(), 11);
}

// Writers appending (with a memo value each), editing, deleting and
// recalling are killed at random moments: two children sharing the table,
// or one holding it exclusively, durable every other round. After each round: the header count
// never claims a record the file does not hold; the next open for writing replays and repairs; the
// tags agree with the records; every append a child reported done is there with its memo; the
// independent reader counts what we count. A quick run here; `make stress` runs hundreds of rounds
// (KARDILOG_KILL_ROUNDS).
TEST(KillTest, WritersKilledAtRandomMoments) {
    const char* env = std::getenv("KARDILOG_KILL_ROUNDS");
    const int rounds = env ? std::max(2, std::atoi(env)) : 30;
    std::srand(static_cast<unsigned>(::getpid()));
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
        SCOPED_TRACE(mode == faSharedOpen ? "shared" : "exclusive");
        kt::TempDir dir;
        std::string path = MakeIndexedTable(dir);
        const std::string ndx = dir.File("qty.ndx");
        {
            auto t = kt::OpenTable(path, faExclusiveOpen);
            t->AttachIndex(ndx, "QTY", 0, true);
        }
        std::set<std::string> done;
        int repaired = 0;
        const int children = mode == faSharedOpen ? 2 : 1;
        const int modeRounds = mode == faSharedOpen ? rounds - rounds / 3 : rounds / 3;
        for (int round = 0; round < modeRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            int pipes[2][2];
            pid_t pids[2];
            for (int c = 0; c < children; ++c) {
                ASSERT_EQ(::pipe(pipes[c]), 0);
                pids[c] = ::fork();
                ASSERT_GE(pids[c], 0);
                if (pids[c] != 0) {
                    ::close(pipes[c][1]);
                    continue;
                }
                ::close(pipes[c][0]);
                try {
                    auto t = kt::OpenTable(path, mode);
                    t->AttachIndex(ndx, "", 0, false);
                    // Every other round durable: the sessions' lag mark is
                    // left behind by the kill too.
                    t->SetDurable(round % 2 == 1);
                    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
                    for (int i = 0;; ++i) {
                        std::string name = "k" + std::to_string(round) + "-" + std::to_string(c) +
                                           "-" + std::to_string(i);
                        std::vector<uint8_t> r = Record(*t);
                        SetText(*t, 0, name, r);
                        int32_t qty = round * 1000 + i;
                        t->WriteField(1, ftInteger, &qty, r.data());
                        std::string note = "note " + name;
                        int32_t block = t->MemoFile()->WriteMemo(
                            0, 0,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(note.data()),
                                                     note.size()));
                        t->WriteField(2, ftInteger, &block, r.data());
                        t->AppendRecord(r.data());
                        name += '\n';
                        if (::write(pipes[c][1], name.data(), name.size()) < 0) ::_exit(2);
                        int32_t n = 1 + std::rand() % t->RecordCount();
                        try {
                            t->LockForEdit(n, rec.data());
                            if (i % 5 == 4) {
                                rec[0] = rec[0] == '*' ? ' ' : '*';
                                if (rec[0] == '*') t->NotifyDeleted(n, rec.data());
                            } else {
                                int32_t q = std::rand() % 100000;
                                t->WriteField(1, ftInteger, &q, rec.data());
                            }
                            t->SaveEdited(n, rec.data());
                        } catch (const EDbfError&) {
                            // Locked by the other child: fine.
                        }
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "child: %s\n", e.what());
                    ::_exit(1);
                }
            }
            ::usleep(static_cast<useconds_t>(5000 + std::rand() % 60000));
            for (int c = 0; c < children; ++c)
                ::kill(pids[c], SIGKILL);
            for (int c = 0; c < children; ++c) {
                int status = 0;
                ASSERT_EQ(::waitpid(pids[c], &status, 0), pids[c]);
                EXPECT_TRUE(WIFSIGNALED(status)) << "child " << c << " ended by itself";
                std::string got;
                char buf[4096];
                for (ssize_t r; (r = ::read(pipes[c][0], buf, sizeof buf)) > 0;)
                    got.append(buf, static_cast<size_t>(r));
                ::close(pipes[c][0]);
                for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
                    done.insert(got.substr(at, nl - at));
            }
            std::vector<uint8_t> bytes = kt::ReadFile(path);
            ASSERT_LE(int64_t(kt::HeaderRecordCount(bytes)), kt::WholeRecords(bytes));
            {
                auto t = kt::OpenTable(path, faSharedOpen); // replays and repairs what needs it
                t->AttachIndex(ndx, "", 0, false);
                repaired += !t->RepairedAtOpen().empty();
                ASSERT_EQ(TagFaults(*t), std::vector<std::string>{});
                ASSERT_EQ(t->IndexFileByName(ndx)->VerifyConsistency(), std::vector<std::string>{});
                std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
                std::set<std::string> names;
                std::vector<uint8_t> memo;
                for (int32_t n = 1; n <= t->RecordCount(); ++n) {
                    ASSERT_TRUE(t->ReadRecord(n, rec.data()));
                    ASSERT_TRUE(rec[0] == ' ' || rec[0] == '*') << "record " << n;
                    std::string name = Text(*t, 0, rec);
                    if (!done.count(name)) continue;
                    names.insert(name);
                    int32_t block = 0;
                    t->ReadField(t->FieldDefs().Items(2), ftInteger, rec.data(), &block);
                    t->MemoFile()->ReadMemo(block, memo);
                    ASSERT_EQ(std::string(memo.begin(), memo.end()), "note " + name);
                }
                for (const std::string& name : done)
                    ASSERT_EQ(names.count(name), 1u) << name << " reported done, not in the table";
                t->CloseTable();
            }
            bytes = kt::ReadFile(path);
            ASSERT_EQ(int64_t(kt::HeaderRecordCount(bytes)), kt::WholeRecords(bytes));
            ASSERT_EQ(bytes[TDbfFile::kInFlightByte], 0);
            if (round % 3 == 0) {
                int64_t other = kt::DbfreadRecordCount(path);
                if (other >= 0) {
                    ASSERT_EQ(other, kt::WholeRecords(bytes));
                }
            }
        }
        EXPECT_GT(done.size(), 0u);
        // Most kills land inside a change of several files.
        if (modeRounds >= 10) {
            EXPECT_GT(repaired, 0);
        }
    }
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
        ASSERT_TRUE(t->HasAutoInc());
        EXPECT_EQ(t->FieldDefs().Items(1).AutoIncValue, 7);
        std::vector<uint8_t> rec = Record(*t);
        EXPECT_EQ(t->AppendRecord(rec.data()), 1);
        EXPECT_EQ(kt::Hex(rec.data() + 4, 4), "80 00 00 07");
        EXPECT_EQ(t->FieldDefs().Items(1).AutoIncValue, 8);
        // The counter of field k lies at 68 + 48 k + 42. An exclusive
        // session keeps the file's counter a block ahead (see below).
        EXPECT_EQ(rtl::GetLE32(t->Header() + 68 + 48 + 42), mode == faSharedOpen ? 8u : 23u);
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

// The auto-increment values the whole records of a table image hold, in
// record order: field ID after NAME C 8 (offset 9), stored as dBase VII keeps
// a '+' (big-endian, sign bit flipped) or as FoxPro keeps a flagged 'I'.
std::vector<uint32_t> StoredIds(const std::vector<uint8_t>& bytes, bool fox) {
    std::vector<uint32_t> ids;
    const size_t header = rtl::GetLE16(&bytes[8]), size = rtl::GetLE16(&bytes[10]);
    for (size_t at = header; at + size <= bytes.size(); at += size)
        ids.push_back(fox ? rtl::GetLE32(&bytes[at + 9])
                          : rtl::GetBE32(&bytes[at + 9]) ^ 0x80000000u);
    return ids;
}

// An exclusive writer killed while appending never makes a value be handed
// out twice: the counter in the file is ahead of every value a record in the
// file (or in its write log) holds, before any reopen, and the next session
// goes on above them. A clean close stores the exact next value.
TEST(AutoIncrement, KilledExclusiveWriterNeverHandsOutAValueTwice) {
    struct Case {
        const char* Name;
        TTableFormat Format;
        size_t CounterAt; // the ID descriptor's next value, field 1
    } cases[] = {
        {"dBase VII +", tfDBase7, 68 + 48 + 42},
        {"FoxPro flagged I", tfFoxPro, 32 + 32 + 19},
    };
    for (const Case& c : cases) {
        // Killed right after these appends returned, and again further on,
        // at whatever point of an append the signal finds it.
        for (int returned : {1, 15, 16, 17, 200}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(returned));
            kt::TempDir dir;
            std::string path = dir.File("k.dbf");
            const bool fox = c.Format == tfFoxPro;
            kt::CreateTable(path, c.Format, {{"NAME", 'C', 8}, {"ID", '+', 4}})->CloseTable();
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(ready[0]);
                auto t = kt::OpenTable(path, faExclusiveOpen);
                for (int i = 0;; ++i) {
                    std::vector<uint8_t> rec = Record(*t);
                    SetText(*t, 0, "r" + std::to_string(i), rec);
                    t->AppendRecord(rec.data());
                    if (i + 1 == returned && ::write(ready[1], "x", 1) != 1) ::_exit(2);
                }
            }
            ::close(ready[1]);
            char x = 0;
            ASSERT_EQ(::read(ready[0], &x, 1), 1);
            ::close(ready[0]);
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status));

            // The file as the killed process left it, log not yet replayed.
            std::vector<uint8_t> bytes = kt::ReadFile(path);
            std::vector<uint32_t> ids = StoredIds(bytes, fox);
            for (size_t i = 0; i < ids.size(); ++i)
                ASSERT_EQ(ids[i], i + 1) << "record " << i + 1;
            EXPECT_GT(rtl::GetLE32(&bytes[c.CounterAt]), ids.size());

            auto t = kt::OpenTable(path, faExclusiveOpen);
            const int32_t kept = t->RecordCount();
            EXPECT_GE(kept, returned);
            std::vector<uint8_t> rec = Record(*t);
            SetText(*t, 0, "after", rec);
            t->AppendRecord(rec.data());
            t->CloseTable();

            bytes = kt::ReadFile(path);
            ids = StoredIds(bytes, fox);
            ASSERT_EQ(ids.size(), size_t(kept) + 1);
            EXPECT_EQ(kt::HeaderRecordCount(bytes), uint32_t(kept) + 1);
            for (int32_t i = 0; i < kept; ++i)
                ASSERT_EQ(ids[size_t(i)], uint32_t(i) + 1);
            const uint32_t fresh = ids.back();
            EXPECT_GT(fresh, uint32_t(kept));
            // At most one reserved block (16 values) is skipped.
            EXPECT_LE(fresh - uint32_t(kept) - 1, 16u);
            EXPECT_EQ(rtl::GetLE32(&bytes[c.CounterAt]), fresh + 1);
            if (fox) {
                // The independent readers see every value once.
                kt::ToolResult r = kt::RunProgram(
                    "/usr/bin/python3",
                    {"-c",
                     "import sys, dbf, dbfread\n"
                     "a = [r['ID'] for r in dbfread.DBF(sys.argv[1])]\n"
                     "t = dbf.Table(sys.argv[1]); t.open(); b = [r.id for r in t]; t.close()\n"
                     "assert a == b, (a, b)\n"
                     "print(len(a), len(set(a)), a[-1])\n",
                     path});
                if (r.ExitCode != 127 && r.Err.find("No module") == std::string::npos) {
                    EXPECT_EQ(r.Out, std::to_string(kept + 1) + " " + std::to_string(kept + 1) +
                                         " " + std::to_string(fresh) + "\n")
                        << r.Err;
                }
            }
        }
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
    ASSERT_NE(t->LockFieldDef(), nullptr);
    std::vector<uint8_t> rec = Record(*t);
    t->AppendRecord(rec.data());
    const int at = t->LockFieldDef()->RecordOffset;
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
    EXPECT_LE(t->LockInfoLength(), 4);
    for (int i = at + 8 + t->LockInfoLength(); i < at + 12; ++i)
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
        EXPECT_FALSE(t->TakeWriteFailure());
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
