/*
 * Exercises TPagedFile against real files and in-memory streams: page locks, open modes, exclusive
 * phases, page arithmetic, header storage and remembered write failures. The disk tests start from
 * a 64-byte file made anew by the fixture, and mostly open it through OpenPaged. File name, mode
 * and auto-create are set before Open, while the header and record sizes that turn page numbers
 * into byte offsets are assigned once the file is open. Lock results are checked from outside with
 * ForeignOpen, which asks the kernel and not the object under test, and file contents are read
 * back by path.
 */
#include "engine/files/dbf_pgfile.h"
#include "engine/files/dbf_str.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace dbf;

// Another open file description of the same file, as another process would
// have: it asks the kernel directly whether a byte range is free.
class ForeignOpen {
  public:
    // A failed open leaves Fd negative and throws nothing, so a test that relies on Free returning
    // false should check Valid first.
    explicit ForeignOpen(const std::string& path) : Fd(::open(path.c_str(), O_RDWR)) {}
    ~ForeignOpen() {
        if (Fd >= 0) ::close(Fd);
    }
    // True when a write lock on the range can be taken (it is released again).
    bool Free(uint32_t offset, uint32_t length = 1) {
        // The empty braces matter: open file description locks require l_pid to be zero, otherwise
        // fcntl rejects the call and each range would look taken.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = offset;
        fl.l_len = length;
        // F_OFD_SETLK does not wait, and its locks belong to the open file description. Ordinary
        // F_SETLK locks belong to the process, so a probe made with them here would never conflict
        // with locks held by the same test program. Any error, a bad descriptor included, also
        // comes out as false.
        if (::fcntl(Fd, F_OFD_SETLK, &fl) != 0) return false;
        // Dropping the probe's own lock at once keeps it from blocking a later AcquirePageLock on
        // the same range.
        fl.l_type = F_UNLCK;
        ::fcntl(Fd, F_OFD_SETLK, &fl);
        return true;
    }
    bool Valid() const { return Fd >= 0; }

  private:
    int Fd;
};

// The caller owns the returned object, and destroying it gives up the file, which lets a loop open
// the same path again in a conflicting mode. If Open throws, the exception passes through and the
// half-prepared object is freed.
std::unique_ptr<TPagedFile> OpenPaged(const std::string& path, TPagedFileAccess mode,
                                      bool autoCreate = false) {
    auto f = std::make_unique<TPagedFile>();
    f->AssignFileName(path);
    f->SetMode(mode);
    f->SetAutoCreate(autoCreate);
    f->Open();
    return f;
}

class PagedFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("p.dat");
        // Several tests count on this size, for example to show that a refused open did not
        // truncate the file or to work out a record count.
        kt::WriteFile(path, std::vector<uint8_t>(64, 'x'));
    }
    kt::TempDir dir;
    std::string path;
};

TEST_F(PagedFile, TableLocksUseVirtualOffsetsBelowTheTopOfTheRange) {
    // Each page locks a single byte counted downwards, 0xEFFFFFFE minus the page number, so page 1
    // gives 0xEFFFFFFD. Different pages therefore never share a lock byte, whatever the record
    // size.
    EXPECT_EQ(TPagedFile::VirtualLockOffset(0), 0xEFFFFFFEu);
    EXPECT_EQ(TPagedFile::VirtualLockOffset(1), 0xEFFFFFFDu);
    EXPECT_EQ(TPagedFile::VirtualLockOffset(1000), 0xEFFFFFFEu - 1000);
    auto f = OpenPaged(path, faSharedOpen);
    f->AssignHeaderSize(32);
    f->AssignRecordSize(8);
    ForeignOpen other(path);
    // Without this check a failed open would make Free return false and let the "is locked"
    // expectations pass for the wrong reason.
    ASSERT_TRUE(other.Valid());
    ASSERT_TRUE(f->AcquirePageLock(0, false));
    EXPECT_FALSE(other.Free(0xEFFFFFFEu));
    EXPECT_TRUE(other.Free(0xEFFFFFFDu));
    ASSERT_TRUE(f->AcquirePageLock(1, false));
    EXPECT_FALSE(other.Free(0xEFFFFFFDu));
    // The record bytes themselves stay free: a lock never blocks plain reads.
    EXPECT_TRUE(other.Free(32, 16));
    // Locks are released page by page: letting go of page 0 must leave the neighbouring byte of
    // page 1 locked.
    f->ReleasePageLock(0);
    EXPECT_TRUE(other.Free(0xEFFFFFFEu));
    EXPECT_FALSE(other.Free(0xEFFFFFFDu));
    f->ReleasePageLock(1);
    EXPECT_TRUE(other.Free(0xEFFFFFFDu));
}

// Both objects live in one process, yet they compete as two processes would because each has its
// own open file description. Only the same page conflicts: page 4 can be had while page 3 is held,
// and page 3 as soon as its holder releases it.
TEST_F(PagedFile, SecondObjectCannotTakeAHeldPageLock) {
    auto a = OpenPaged(path, faSharedOpen);
    auto b = OpenPaged(path, faSharedOpen);
    ASSERT_TRUE(a->AcquirePageLock(3, false));
    EXPECT_FALSE(b->AcquirePageLock(3, false));
    EXPECT_TRUE(b->AcquirePageLock(4, false));
    a->ReleasePageLock(3);
    EXPECT_TRUE(b->AcquirePageLock(3, false));
}

TEST_F(PagedFile, IndexAndMemoFilesLockTheRealBytesOfThePage) {
    auto f = OpenPaged(path, faSharedOpen);
    // With virtual locking and header-relative numbering both off, page 2 of 512 bytes covers 2 *
    // 512 = 1024 up to 1535. The probes at 1023 and 1536 catch a range that is one byte too wide.
    // The file has just 64 bytes, but the kernel lets a lock lie beyond the end.
    f->SetVirtualLocking(false);
    f->AssignHeaderRelative(false);
    f->AssignRecordSize(512);
    ForeignOpen other(path);
    ASSERT_TRUE(f->AcquirePageLock(2, false));
    EXPECT_FALSE(other.Free(1024));
    EXPECT_FALSE(other.Free(1535));
    EXPECT_TRUE(other.Free(1023));
    EXPECT_TRUE(other.Free(1536));
    // This is where page 2 would be locked under virtual locking, 0xEFFFFFFE - 2, so it shows that
    // the lock was not placed there as well.
    EXPECT_TRUE(other.Free(0xEFFFFFFCu));
    f->ReleasePageLock(2);
    EXPECT_TRUE(other.Free(1024, 512));
}

// In an exclusive mode AcquirePageLock reports success without asking the kernel, so callers need
// no separate path for unshared files. The probe on page 0's virtual byte shows that nothing was
// locked.
TEST_F(PagedFile, WithoutSharingEveryLockSucceedsAndNoneIsTaken) {
    auto f = OpenPaged(path, faExclusiveOpen);
    EXPECT_FALSE(f->LockingOn());
    ForeignOpen other(path); // a reader's description may still lock
    EXPECT_TRUE(f->AcquirePageLock(0, false));
    EXPECT_TRUE(other.Free(0xEFFFFFFEu));
    EXPECT_TRUE(f->AcquirePageLock(0, false));
}

TEST_F(PagedFile, DenyWriteOpenIsRefusedWhileAnotherWrites) {
    auto writer = OpenPaged(path, faSharedOpen);
    TPagedFile f;
    f.AssignFileName(path);
    f.SetMode(faExclusiveOpen);
    EXPECT_THROW(f.Open(), rtl::EFOpenError);
    // A refused open leaves the object inactive but keeps the requested mode, so Open can be tried
    // again without setting it up anew.
    EXPECT_FALSE(f.Active());
    EXPECT_EQ(f.GetMode(), faExclusiveOpen);
    // A creating open refused that way leaves the file as it was.
    writer->Close();
    auto holder = OpenPaged(path, faExclusiveOpen);
    TPagedFile g;
    g.AssignFileName(path);
    g.SetMode(faSharedCreate);
    EXPECT_THROW(g.Open(), rtl::EFOpenError);
    // Still 64 bytes, so truncation has to come after the sharing check. Emptying the file as part
    // of the open call would destroy the holder's data before the refusal.
    EXPECT_EQ(kt::ReadFile(path).size(), 64u);
    // Readers are not refused by a deny-write holder.
    EXPECT_NO_THROW(OpenPaged(path, faReadOnly));
}

// BeginExclusive does not throw when it cannot get exclusive use: the file stays open and shared,
// with locking on. Callers can tell the outcomes apart by GetExclusiveReturn, which is faNone when
// no exclusive phase began and otherwise the mode that FinishExclusive goes back to.
TEST_F(PagedFile, BeginExclusiveFallsBackWhileAnotherWrites) {
    auto other = OpenPaged(path, faSharedOpen);
    auto f = OpenPaged(path, faSharedOpen);
    f->BeginExclusive();
    EXPECT_TRUE(f->Active());
    EXPECT_EQ(f->GetMode(), faSharedOpen);
    EXPECT_EQ(f->GetExclusiveReturn(), faNone);
    EXPECT_TRUE(f->LockingOn());
    other->Close();
    f->BeginExclusive();
    EXPECT_EQ(f->GetMode(), faExclusiveOpen);
    EXPECT_EQ(f->GetExclusiveReturn(), faSharedOpen);
    EXPECT_FALSE(f->LockingOn());
    EXPECT_THROW(OpenPaged(path, faSharedOpen), rtl::EFOpenError); // now deny-write
    f->FinishExclusive();
    EXPECT_EQ(f->GetMode(), faSharedOpen);
    EXPECT_EQ(f->GetExclusiveReturn(), faNone);
    EXPECT_NO_THROW(OpenPaged(path, faSharedOpen));
}

TEST_F(PagedFile, ExclusivePhaseReturnModes) {
    // A file opened with faSharedCreate must come back as faSharedOpen, because going back through
    // a creating mode would empty it. The other two shared modes return as themselves.
    struct Case {
        TPagedFileAccess Start, Return;
    } cases[] = {
        {faSharedCreate, faSharedOpen}, {faSharedOpen, faSharedOpen}, {faReadOnly, faReadOnly}};
    for (const Case& c : cases) {
        auto f = OpenPaged(path, c.Start);
        f->BeginExclusive();
        EXPECT_EQ(f->GetMode(), faExclusiveOpen) << int(c.Start);
        EXPECT_EQ(f->GetExclusiveReturn(), c.Return);
        f->FinishExclusive();
        EXPECT_EQ(f->GetMode(), c.Return);
    }
    // Not shared: nothing to do.
    auto e = OpenPaged(path, faExclusiveOpen);
    e->BeginExclusive();
    EXPECT_EQ(e->GetExclusiveReturn(), faNone);
}

TEST_F(PagedFile, MissingFileIsAPlainException) {
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen, faReadOnly}) {
        TPagedFile f;
        std::string missing = dir.File("missing.dat");
        f.AssignFileName(missing);
        f.SetMode(mode);
        try {
            f.Open();
            ADD_FAILURE() << "opened a missing file in mode " << int(mode);
        } catch (const rtl::Exception& e) {
            // The handler accepts derived classes too, so these casts are what prove that the
            // error is neither of the two more specific types. Code that catches only those will
            // not see a missing file.
            EXPECT_EQ(dynamic_cast<const EDbfError*>(&e), nullptr);
            EXPECT_EQ(dynamic_cast<const rtl::EFOpenError*>(&e), nullptr);
            EXPECT_EQ(e.Message(), "Open: file not found: \"" + missing + "\".");
        }
        EXPECT_FALSE(f.Active());
        // The failed open must not leave an empty file behind, since auto-create was not
        // requested.
        EXPECT_FALSE(kt::Exists(missing));
    }
}

TEST_F(PagedFile, AutoCreateSwitchesToACreateModeOnlyWhileOpen) {
    // Asking for faReadOnly also ends in a writable shared mode, as a new file has to be filled.
    // An exclusive request stays exclusive and so runs without locking.
    struct Case {
        TPagedFileAccess Asked, WhileOpen;
        bool Locking;
    } cases[] = {{faReadOnly, faSharedCreate, true},
                 {faSharedOpen, faSharedCreate, true},
                 {faExclusiveOpen, faExclusiveCreate, false}};
    for (const Case& c : cases) {
        // The mode number in the name gives each case a file that does not exist yet; a shared
        // name would be found by the second case and opened as asked.
        std::string created = dir.File("new" + std::to_string(int(c.Asked)) + ".dat");
        auto f = OpenPaged(created, c.Asked, true);
        EXPECT_TRUE(kt::Exists(created));
        EXPECT_EQ(f->GetMode(), c.WhileOpen);
        EXPECT_EQ(f->LockingOn(), c.Locking);
        f->AssignRecordSize(4);
        // No header size was assigned, so page 1 starts at offset 0 and the file ends up with
        // exactly 4 bytes.
        f->WritePage(1, "abcd"); // created read-write
        EXPECT_FALSE(f->TakeWriteFailure());
        f->Close();
        // Close puts the requested mode back. If the creating mode stayed in force, the next Open
        // would truncate the file just written.
        EXPECT_EQ(f->GetMode(), c.Asked);
        EXPECT_EQ(kt::ReadFile(created).size(), 4u);
    }
    // An existing file is opened as asked.
    auto f = OpenPaged(path, faReadOnly, true);
    EXPECT_EQ(f->GetMode(), faReadOnly);
}

TEST_F(PagedFile, CreateModesTruncate) {
    auto f = OpenPaged(path, faSharedCreate);
    EXPECT_EQ(f->KnownSize(), 0);
    f->Close();
    EXPECT_TRUE(kt::ReadFile(path).empty());
}

TEST_F(PagedFile, RecordCountCountsWholePagesAfterTheHeader) {
    // The count is (file size - header) / record size, rounded down and never below zero. With a
    // 32-byte header and 10-byte records, 53 bytes give 21 / 10 = 2, while 10 bytes are less than
    // the header and give 0. Without a header, 35 bytes give 3.
    struct Case {
        size_t FileSize;
        bool HeaderRelative;
        int32_t Expected;
    } cases[] = {
        {0, true, 0},  {32, true, 0}, {33, true, 0},                 // header + end marker
        {41, true, 0}, {42, true, 1}, {53, true, 2},  {10, true, 0}, // shorter than the header
        {0, false, 0}, {9, false, 0}, {10, false, 1}, {35, false, 3},
    };
    for (const Case& c : cases) {
        kt::WriteFile(path, std::vector<uint8_t>(c.FileSize, ' '));
        for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
            auto f = OpenPaged(path, mode);
            f->AssignHeaderRelative(c.HeaderRelative);
            f->AssignHeaderSize(c.HeaderRelative ? 32 : 0);
            f->AssignRecordSize(10);
            EXPECT_EQ(f->RecordCount(), c.Expected) << c.FileSize << " bytes, mode " << int(mode);
        }
    }
    // An object that was never opened answers 0 and does not throw.
    TPagedFile inactive;
    EXPECT_EQ(inactive.RecordCount(), 0);
}

TEST_F(PagedFile, SharedCountsFollowAnotherWriter) {
    // 32 header bytes plus one end marker. Page 1 starts at offset 32 and overwrites the marker,
    // page 2 follows at 42, and the file then has 52 bytes: (52 - 32) / 10 = 2 records.
    kt::WriteFile(path, std::vector<uint8_t>(33, ' '));
    auto a = OpenPaged(path, faSharedOpen);
    auto b = OpenPaged(path, faSharedOpen);
    for (auto* f : {a.get(), b.get()}) {
        f->AssignHeaderSize(32);
        f->AssignRecordSize(10);
    }
    EXPECT_EQ(a->RecordCount(), 0);
    EXPECT_TRUE(a->PageExists(0)); // the header page, even in an empty table
    EXPECT_FALSE(a->PageExists(1));
    b->WritePage(1, "0123456789");
    b->WritePage(2, "abcdefghij");
    EXPECT_EQ(b->RecordCount(), 2);
    // The first object has not been reopened or told of the writes, so in shared mode the count
    // has to reflect the file's present length.
    EXPECT_EQ(a->RecordCount(), 2);
    EXPECT_TRUE(a->PageExists(2));
    EXPECT_FALSE(a->PageExists(3));
    EXPECT_FALSE(a->PageExists(-1));
    char buf[10];
    EXPECT_EQ(a->ReadPage(2, buf), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    EXPECT_EQ(a->ReadPage(3, buf), 0); // beyond the end: a short read
}

TEST_F(PagedFile, SizesAndPageNumbering) {
    auto f = OpenPaged(path, faExclusiveOpen);
    // Assigning the record size sets the page size too, so a later AssignPageSize is needed to
    // split a record: 20 / 5 = 4 pages. That call leaves the record size alone.
    f->AssignRecordSize(20);
    EXPECT_EQ(f->PageSize(), 20);
    EXPECT_EQ(f->PagesPerRecord(), 1);
    f->AssignPageSize(5);
    EXPECT_EQ(f->RecordSize(), 20);
    EXPECT_EQ(f->PagesPerRecord(), 4);
    f->AssignHeaderSize(10);
    f->AssignHeaderOffset(2);
    EXPECT_EQ(f->PageToOffset(0), 0);
    // Record pages count from 1 behind the header: offset 2 + header 10 + (page - 1) * 5, which is
    // 12 for page 1 and 22 for page 3. Page 0 yields 0 even with a header offset set.
    EXPECT_EQ(f->PageToOffset(1), 12);
    EXPECT_EQ(f->PageToOffset(3), 22);
    f->AssignHeaderRelative(false);
    EXPECT_EQ(f->PageToOffset(0), 0);
    // Numbering that is not header-relative ignores header and offset: 3 * 5 = 15.
    EXPECT_EQ(f->PageToOffset(3), 15);
}

// Header bytes that the file does not have are zero, not leftovers of memory, whether the file
// ends inside the header (5 of 8 bytes) or before it starts (offset 16).
TEST_F(PagedFile, HeaderBeyondTheFileReadsAsZeros) {
    kt::WriteFile(path, {1, 2, 3, 4, 5});
    auto f = OpenPaged(path, faReadOnly);
    f->AssignHeaderSize(8);
    EXPECT_EQ(kt::Hex(f->Header(), 8), "01 02 03 04 05 00 00 00");
    TPagedFile g;
    g.AssignFileName(path);
    g.SetMode(faReadOnly);
    g.Open();
    g.AssignHeaderOffset(16);
    g.AssignHeaderSize(4);
    EXPECT_EQ(kt::Hex(g.Header(), 4), "00 00 00 00");
}

// Shared modes write the header at once so that others see it; exclusive
// modes keep it until it is saved.
TEST_F(PagedFile, HeaderStoreTiming) {
    auto shared = OpenPaged(path, faSharedOpen);
    shared->AssignHeaderSize(4);
    std::memcpy(shared->Header(), "HDR1", 4);
    shared->StoreHeader();
    EXPECT_EQ(kt::ReadFile(path)[3], '1');
    shared->Close();

    auto excl = OpenPaged(path, faExclusiveOpen);
    excl->AssignHeaderSize(4);
    std::memcpy(excl->Header(), "HDR2", 4);
    excl->StoreHeader();
    // StoreHeader has left the disk untouched here, so the byte written by the shared object still
    // shows; Close brings the new one.
    EXPECT_EQ(kt::ReadFile(path)[3], '1');
    excl->Close();
    EXPECT_EQ(kt::ReadFile(path)[3], '2');
    EXPECT_EQ(kt::ReadFile(path).size(), 64u);
}

TEST_F(PagedFile, RecordCountAssignmentSetsTheLength) {
    auto f = OpenPaged(path, faExclusiveOpen);
    f->AssignHeaderSize(4);
    f->AssignRecordSize(10);
    // (64 - 4) / 10 = 6. Assigning a count can shrink or extend the file, and after 9 records the
    // length is 4 + 9 * 10 = 94.
    EXPECT_EQ(f->RecordCount(), 6);
    f->AssignRecordCount(2);
    EXPECT_EQ(f->RecordCount(), 2);
    f->AssignRecordCount(9);
    EXPECT_EQ(f->RecordCount(), 9);
    f->Close();
    EXPECT_EQ(kt::ReadFile(path).size(), 94u);
}

TEST(PagedFileMemory, StreamSurvivesCloseAndWriteErrorsStick) {
    kt::TFailingStream s;
    TPagedFile f;
    f.AttachStream(&s);
    f.SetMode(faMemoryOpen);
    f.Open();
    EXPECT_EQ(f.GetMode(), faMemoryOpen);
    EXPECT_FALSE(f.LockingOn());
    f.AssignRecordSize(4);
    f.WritePage(1, "abcd");
    f.WritePage(2, "efgh");
    EXPECT_EQ(f.RecordCount(), 2);
    // Page 3 covers bytes 8 to 11, so a limit of 10 makes its write fail; INT64_MAX below lifts
    // the limit again. WritePage itself does not throw, and the error waits until TakeWriteFailure
    // is called.
    s.FailFrom = 10;
    f.WritePage(3, "ijkl");
    s.FailFrom = INT64_MAX;
    f.WritePage(3, "ijkl"); // a later success does not clear the failure
    auto failure = f.TakeWriteFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Code(), TDbfErrorCode::WriteFailed);
    EXPECT_FALSE(f.TakeWriteFailure()); // taken once
    f.Close();
    f.Open();
    // The attached stream kept its 12 bytes and the object its record size of 4 across Close and
    // Open, hence 3 records.
    EXPECT_EQ(f.RecordCount(), 3);
    char buf[4];
    EXPECT_EQ(f.ReadPage(2, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");
}

// The reason travels with the file that failed: a failure of another file
// later (on the same thread) does not change it, nor does a later failure of
// the same file; taking the failure forgets the reason with it.
TEST(PagedFileMemory, EachFileKeepsTheReasonOfItsFirstFailure) {
    kt::TFailingStream sa, sb;
    TPagedFile a, b;
    for (auto [f, s] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
        f->AttachStream(s);
        f->SetMode(faMemoryOpen);
        f->Open();
        f->AssignRecordSize(4);
        s->FailFrom = 0;
    }
    // Three different codes make a mix-up visible: reading the error at the time of the take, or
    // keeping the latest one, would not give ENOSPC for the first file.
    sa.Errno = ENOSPC;
    sb.Errno = EIO;
    a.WritePage(1, "abcd");
    b.WritePage(1, "abcd");
    sa.Errno = EDQUOT;
    a.WritePage(2, "efgh");
    // The argument replaces the default message text, while the system error stored at the failure
    // stays the same.
    auto fa = a.TakeWriteFailure(STRING_WRITE_INDEX_ERROR);
    auto fb = b.TakeWriteFailure();
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(fa->SystemError(), ENOSPC);
    EXPECT_STREQ(fa->what(), STRING_WRITE_INDEX_ERROR);
    EXPECT_EQ(WriteErrorText(*fa), std::string(STRING_WRITE_INDEX_ERROR) + ": " + strerror(ENOSPC));
    EXPECT_EQ(fb->SystemError(), EIO);
    EXPECT_STREQ(fb->what(), STRING_WRITE_ERROR);
    sa.FailFrom = INT64_MAX;
    a.WritePage(1, "abcd");
    EXPECT_FALSE(a.TakeWriteFailure());
    // With the earlier failure taken, a new one must be recorded with its own code, EFBIG, and not
    // be hidden by the old ENOSPC.
    sa.FailFrom = 0;
    sa.Errno = EFBIG;
    a.WritePage(3, "ijkl");
    fa = a.TakeWriteFailure();
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->SystemError(), EFBIG);
}

TEST(PagedFileMemory, MemoryOpenWithoutAStreamCreatesOne) {
    TPagedFile f;
    f.SetMode(faMemoryOpen);
    f.Open();
    // With no stream attached, the open becomes a creating one on a stream the object provides
    // itself. As with auto-create on disk, Close restores the requested mode.
    EXPECT_EQ(f.GetMode(), faMemoryCreate);
    EXPECT_NE(f.Stream(), nullptr);
    f.Close();
    EXPECT_EQ(f.GetMode(), faMemoryOpen);
}

TEST(PagedFileModes, Classification) {
    struct Case {
        TPagedFileAccess Mode;
        bool Creates, Shared;
    } cases[] = {{faMemoryCreate, true, false},    {faMemoryOpen, false, false},
                 {faExclusiveCreate, true, false}, {faExclusiveOpen, false, false},
                 {faSharedCreate, true, true},     {faSharedOpen, false, true},
                 {faReadOnly, false, true}};
    for (const Case& c : cases) {
        TPagedFile f;
        // The file is never opened here: the mode alone decides these answers. faReadOnly counts
        // as shared, since others may be writing, so RequireExclusive throws for it too.
        f.SetMode(c.Mode);
        EXPECT_EQ(f.ModeCreates(), c.Creates) << int(c.Mode);
        EXPECT_EQ(f.ModeShared(), c.Shared) << int(c.Mode);
        if (c.Shared) {
            try {
                f.RequireExclusive();
                ADD_FAILURE() << "no error in mode " << int(c.Mode);
            } catch (const EDbfError& e) {
                EXPECT_STREQ(e.what(), "Exclusive access is required for this operation.");
            }
        } else {
            EXPECT_NO_THROW(f.RequireExclusive());
        }
    }
    TPagedFile f;
    EXPECT_EQ(f.GetMode(), faReadOnly); // the default of a new object
}

} // namespace
