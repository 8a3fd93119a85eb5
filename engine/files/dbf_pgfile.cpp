// Paged file: a header area followed by fixed-size pages.
//
// Numbering. With HeaderRelative (table files), page n >= 1 starts at
//     HeaderOffset + HeaderSize + (n - 1) * PageSize
// and page 0 stands for the header (used only as the header's lock identity).
// Without it (memo and index files, which keep their own header in the first
// page), page n starts at n * PageSize.
//
// Page count. RecordCount is (KnownSize - HeaderOffset - HeaderSize) div
// PageSize (or KnownSize div PageSize), never below 0: a trailing partial page,
// such as the one-byte end marker of a table, is not counted. In shared modes
// the file length is polled before every count so appends of other processes
// are seen.
//
// Locks. In shared modes pages are locked for writing:
//   table files (VirtualLocking)  one byte at 0xEFFFFFFE - n (mod 2^32): the
//                                 header is 0xEFFFFFFE, record 1 0xEFFFFFFD...
//                                 far beyond any data, so reads never block;
//   memo and index files          RecordSize bytes at the page's own offset.
// Other programs sharing the files use the same offsets, so they must not move.
//
// Access modes:
//   mode               backing  access/share           creates  shared
//   faMemoryCreate     memory   -                      yes      no
//   faMemoryOpen       memory   - (caller's stream)    no       no
//   faExclusiveCreate  file     read-write/deny write  yes      no
//   faExclusiveOpen    file     read-write/deny write  no       no
//   faSharedCreate     file     read-write/deny none   yes      yes
//   faSharedOpen       file     read-write/deny none   no       yes
//   faReadOnly         file     read/deny none         no       yes
#include "engine/files/dbf_pgfile.h"

#include "engine/files/dbf_str.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace dbf {

TPagedFile::TPagedFile() = default;

TPagedFile::~TPagedFile() {
    try {
        TPagedFile::Close();
    } catch (...) {
        // A destructor must not throw; a failed final header write is already
        // recorded in WriteError and the file stays as it was.
    }
}

void TPagedFile::AssignHeaderOffset(int32_t offset) {
    if (offset == HeaderOffsetV) return;
    SaveHeader();
    HeaderOffsetV = offset;
}

void TPagedFile::AssignRecordSize(int32_t size) {
    if (size == RecordSizeV) return;
    RecordSizeV = size;
    PageSizeV = size;
    CountStale = true;
    PagesPerRecordV = PageSizeV == 0 ? 0 : RecordSizeV / PageSizeV;
}

void TPagedFile::AssignHeaderSize(int32_t size) {
    if (size == HeaderSizeV) return;
    SaveHeader();
    HeaderSizeV = size < 0 ? 0 : size;
    HeaderBuf.assign(static_cast<size_t>(HeaderSizeV), 0);
    CountStale = true;
    LoadHeader();
}

void TPagedFile::AssignHeaderRelative(bool relative) {
    if (relative == HeaderRelativeV) return;
    HeaderRelativeV = relative;
    CountStale = true;
}

void TPagedFile::AssignPageSize(int32_t size) {
    if (size == PageSizeV) return;
    PageSizeV = size;
    CountStale = true;
    PagesPerRecordV = PageSizeV == 0 ? 0 : RecordSizeV / PageSizeV;
}

namespace {
std::atomic<int32_t> gDefaultLockTimeoutMs{5000};
}

void TPagedFile::SetDefaultLockTimeout(int32_t ms) {
    gDefaultLockTimeoutMs = ms < 0 ? 0 : ms;
}

int32_t TPagedFile::DefaultLockTimeout() {
    return gDefaultLockTimeoutMs;
}

int32_t TPagedFile::LockTimeout() const {
    return LockTimeoutMs < 0 ? gDefaultLockTimeoutMs.load() : LockTimeoutMs;
}

bool TPagedFile::LockRange(uint32_t offset, uint32_t length, bool wait) {
    if (!StreamRef) return false;
    // A wait is bounded: a holder that never lets go (a hung program, a
    // window left open on a record) must not freeze the waiter for ever.
    const int32_t steps = wait ? LockTimeout() / 10 : 0;
    for (int32_t i = 0;; ++i) {
        bool violation = false;
        if (StreamRef->LockRange(offset, length, violation)) return true;
        if (!violation)
            throw EDbfError(
                rtl::Format(STRING_LOCK_FAILED, FileNameV, std::strerror(StreamRef->LockErrno())),
                TDbfErrorCode::LockFailed, StreamRef->LockErrno());
        if (i >= steps) return false;
        rtl::SleepMs(10);
    }
}

bool TPagedFile::UnlockRange(uint32_t offset, uint32_t length) {
    return StreamRef && StreamRef->UnlockRange(offset, length);
}

bool TPagedFile::ModeCreates() const {
    return Mode == faMemoryCreate || Mode == faExclusiveCreate || Mode == faSharedCreate;
}

bool TPagedFile::ModeExclusive() const {
    return !ModeShared() && Mode != faNone;
}

void TPagedFile::RequireExclusive() const {
    if (ModeShared()) throw EDbfError(STRING_NEED_EXCLUSIVE_ACCESS, TDbfErrorCode::InUse);
}

void TPagedFile::AssignFileName(const std::string& name) {
    if (!ActiveV) FileNameV = name;
}

void TPagedFile::AttachStream(rtl::TStream* stream) {
    if (!ActiveV) StreamRef = stream;
}

void TPagedFile::RemoveFile() {
    if (!ActiveV && !FileNameV.empty()) rtl::DeleteFile(FileNameV);
}

void TPagedFile::Open() {
    if (ActiveV) return;
    ModeAtOpen = Mode;
    Buffered = nullptr;
    if (Mode == faMemoryCreate || Mode == faMemoryOpen) {
        if (!StreamRef) {
            Mode = faMemoryCreate;
            OwnedMemory = std::make_unique<rtl::TMemoryStream>();
            StreamRef = OwnedMemory.get();
        }
    } else {
        bool exists = rtl::FileExists(FileNameV);
        if (!exists) rtl::RequireRegularIfExists(FileNameV);
        if (!exists && AutoCreate) {
            if (Mode == faExclusiveOpen)
                Mode = faExclusiveCreate;
            else if (Mode == faSharedOpen || Mode == faReadOnly)
                Mode = faSharedCreate;
        }
        bool creates = ModeCreates();
        if (!exists && !creates)
            throw rtl::Exception(rtl::Format(STRING_FILE_NOT_FOUND, FileNameV));
        rtl::TFileAccess access = Mode == faReadOnly || Mode == faNone
                                      ? rtl::TFileAccess::Read
                                      : rtl::TFileAccess::ReadWrite;
        rtl::TFileShare share = (Mode == faExclusiveCreate || Mode == faExclusiveOpen)
                                    ? rtl::TFileShare::DenyWrite
                                    : rtl::TFileShare::DenyNone;
        try {
            OwnedStream = rtl::OpenFileStream(FileNameV, access, share, creates);
        } catch (...) {
            Mode = ModeAtOpen;
            throw;
        }
        // A writer held deny-write that died leaves its write log: the first
        // writer after it (nobody writes while a deny-write open lives)
        // replays it before anything is read. Only the system's own files
        // keep logs (not the streams tests put in between).
        const bool logged = access == rtl::TFileAccess::ReadWrite &&
                            dynamic_cast<rtl::TFileStream*>(OwnedStream.get()) != nullptr;
        ReplayedWritesV = 0;
        if (logged && creates)
            rtl::DeleteFile(rtl::TWriteLog::PathFor(FileNameV));
        else if (logged)
            ReplayedWritesV = rtl::TWriteLog::Replay(FileNameV, *OwnedStream);
        // What earlier sessions wrote (or the replay did) may not be durable
        // yet: the first sync of this one syncs the file, whichever change
        // asks for it.
        UnsyncedV = true;
        // Nobody else can change a file held deny-write: reads may run ahead
        // and writes be gathered (see TBufferedStream for the guarantees);
        // the gathered writes are logged, so a change is handed over to the
        // system without a write of its own.
        if (share == rtl::TFileShare::DenyWrite) {
            auto buffered = std::make_unique<rtl::TBufferedStream>(std::move(OwnedStream));
            if (logged) buffered->UseWriteLog(rtl::TWriteLog::PathFor(FileNameV));
            buffered->CacheRandomReads(RandomReadCacheBytes);
            Buffered = buffered.get();
            OwnedStream = std::move(buffered);
        }
        StreamRef = OwnedStream.get();
        // The length is cut only once the share lock is held, so that a create
        // refused by another opener's deny-write leaves its file untouched.
        if (creates) {
            SetFileSize(0);
            CreatedFileV = !exists || CreatedFileV;
        }
    }
    KnownSizeV = StreamRef->Size();
    CountStale = true;
    LockingOnV = ModeShared();
    ActiveV = true;
}

void TPagedFile::Close() {
    if (!ActiveV) return;
    SaveHeader();
    if (StreamRef && !StreamRef->Flush()) WriteError = true;
    if (OwnedStream) {
        Buffered = nullptr;
        OwnedStream.reset();
        StreamRef = nullptr;
    }
    Mode = ModeAtOpen;
    ActiveV = false;
    PresentCount = 0;
    HeaderLockDepth = 0; // the locks went with the descriptor
}

void TPagedFile::BeginExclusive() {
    if (ExclusiveReturn != faNone || !ModeShared()) return;
    ExclusiveReturn = Mode == faSharedCreate ? faSharedOpen : Mode;
    Close();
    Mode = faExclusiveOpen;
    try {
        Open();
    } catch (const rtl::EFOpenError&) {
        // Another process still has the file open for writing: go back to the
        // shared mode; callers see that the mode did not change.
        FinishExclusive();
    }
}

void TPagedFile::FinishExclusive() {
    if (ExclusiveReturn == faNone) return;
    Close();
    Mode = ExclusiveReturn;
    ExclusiveReturn = faNone;
    Open();
}

int64_t TPagedFile::PageToOffset(int32_t n) const {
    if (HeaderRelativeV) {
        if (n == 0) return 0;
        return int64_t(HeaderOffsetV) + HeaderSizeV + (int64_t(n) - 1) * PageSizeV;
    }
    return int64_t(n) * PageSizeV;
}

void TPagedFile::ExtendKnownSize(int64_t offset) {
    if (KnownSizeV < offset) {
        KnownSizeV = offset;
        CountStale = true;
    }
}

void TPagedFile::GrowKnownSize(int64_t position) {
    if (RecordSizeV <= 0) {
        ExtendKnownSize(position);
        return;
    }
    while (KnownSizeV < position) {
        KnownSizeV += RecordSizeV;
        RecordCountV += PagesPerRecordV;
    }
}

int32_t TPagedFile::ReadRetrying(void* buffer, int32_t count, int64_t offset) {
    // Byte-range locks are advisory here and never block a read, so there is
    // no lock violation to wait out; the stream already retries interrupted calls.
    if (!StreamRef || count <= 0 || offset < 0) return 0;
    if (Buffered && Buffered->ReadFromWindow(buffer, count, offset)) return count;
    return static_cast<int32_t>(StreamRef->ReadAt(buffer, count, offset));
}

int32_t TPagedFile::ReadPage(int32_t n, void* buffer) {
    int64_t offset = PageToOffset(n);
    ExtendKnownSize(offset);
    return ReadRetrying(buffer, RecordSizeV, offset);
}

void TPagedFile::WritePage(int32_t n, const void* buffer) {
    WriteAt(buffer, RecordSizeV, PageToOffset(n));
    if (StreamRef) GrowKnownSize(StreamRef->Position());
}

int32_t TPagedFile::ReadAt(void* buffer, int32_t count, int64_t offset) {
    ExtendKnownSize(offset);
    return ReadRetrying(buffer, count, offset);
}

void TPagedFile::WriteAt(const void* buffer, int32_t count, int64_t offset) {
    ExtendKnownSize(offset);
    if (!StreamRef || count <= 0) {
        if (count > 0) WriteError = true;
        return;
    }
    UnsyncedV = true;
    if (StreamRef->WriteAt(buffer, count, offset) != count) WriteError = true;
}

uint8_t TPagedFile::ReadByteHere() {
    uint8_t b = 0;
    if (StreamRef) StreamRef->ReadAt(&b, 1, StreamRef->Position());
    return b;
}

void TPagedFile::WriteByteHere(uint8_t b) {
    UnsyncedV = true;
    if (!StreamRef || StreamRef->WriteAt(&b, 1, StreamRef->Position()) != 1) WriteError = true;
}

void TPagedFile::SaveHeader() {
    if (!HeaderDirtyV) return;
    if (StreamRef && HeaderSizeV > 0) {
        UnsyncedV = true;
        if (StreamRef->WriteAt(HeaderBuf.data(), HeaderSizeV, HeaderOffsetV) != HeaderSizeV)
            WriteError = true;
        if (StreamRef->Position() > KnownSizeV) {
            KnownSizeV = StreamRef->Position();
            CountStale = true;
        }
    } else if (HeaderSizeV > 0) {
        WriteError = true;
    }
    HeaderDirtyV = false;
}

void TPagedFile::LoadHeader() {
    SaveHeader();
    if (HeaderSizeV <= 0) return;
    std::fill(HeaderBuf.begin(), HeaderBuf.end(), 0);
    if (!StreamRef) return;
    // A file shorter than its header reads short, the rest staying zero: no
    // length is asked first (a shared append loads the header every time).
    ReadRetrying(HeaderBuf.data(), HeaderSizeV, HeaderOffsetV);
}

void TPagedFile::StoreHeader() {
    HeaderDirtyV = true;
    if (LockingOnV) SaveHeader();
}

void TPagedFile::FlushAll() {
    if (StreamRef && !StreamRef->Flush()) WriteError = true;
}

bool TPagedFile::SyncFile() {
    if (!ActiveV || !StreamRef) return true;
    FlushAll();
    return SyncStream();
}

bool TPagedFile::SetFileSize(int64_t size) {
    if (!StreamRef) return false;
    UnsyncedV = true;
    return StreamRef->SetSize(size);
}

bool TPagedFile::SyncStream() {
    if (!ActiveV || !StreamRef) return true;
    if (!UnsyncedV && !CreatedFileV) return !WriteError;
    bool ok = StreamRef->Sync();
    if (ok) UnsyncedV = false;
    // A file this object created has its folder entry made durable once.
    if (ok && CreatedFileV && !FileNameV.empty() && Mode != faMemoryCreate &&
        Mode != faMemoryOpen) {
        ok = rtl::SyncFolderOf(FileNameV);
        if (ok) CreatedFileV = false;
    }
    if (!ok) WriteError = true;
    return ok && !WriteError;
}

void TPagedFile::RecomputeCount() {
    if (!ActiveV || PageSizeV <= 0) {
        RecordCountV = 0;
    } else {
        int64_t body = HeaderRelativeV ? KnownSizeV - HeaderSizeV - HeaderOffsetV : KnownSizeV;
        int64_t n = body <= 0 ? 0 : body / PageSizeV;
        RecordCountV = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
    }
    CountStale = false;
}

int32_t TPagedFile::RefreshRecordCount() {
    if (LockingOnV && StreamRef) {
        int64_t size = StreamRef->Size();
        if (size != KnownSizeV) {
            KnownSizeV = size;
            CountStale = true;
        }
    }
    if (CountStale) RecomputeCount();
    return RecordCountV;
}

void TPagedFile::AssignRecordCount(int32_t n) {
    if (n == RecordCount()) return;
    if (n < 0) n = 0;
    KnownSizeV = HeaderRelativeV ? int64_t(HeaderOffsetV) + HeaderSizeV + int64_t(n) * PageSizeV
                                 : int64_t(n) * PageSizeV;
    RecordCountV = n;
    CountStale = false;
    if (!SetFileSize(KnownSizeV)) WriteError = true;
}

bool TPagedFile::AcquirePageLock(int32_t n, bool wait) {
    if (!LockingOnV) return true;
    if (n == 0 && HeaderLockDepth > 0) {
        ++HeaderLockDepth;
        return true;
    }
    bool ok = VirtualLockingV ? LockRange(VirtualLockOffset(n), 1, wait)
                              : LockRange(static_cast<uint32_t>(PageToOffset(n)),
                                          static_cast<uint32_t>(RecordSizeV), wait);
    if (ok && n == 0) HeaderLockDepth = 1;
    return ok;
}

void TPagedFile::RequirePageLock(int32_t n) {
    if (!AcquirePageLock(n, true))
        throw EDbfError(STRING_RECORD_LOCKED, TDbfErrorCode::RecordLocked);
}

void TPagedFile::ReleasePageLock(int32_t n) {
    if (!LockingOnV) return;
    if (n == 0 && HeaderLockDepth > 1) {
        --HeaderLockDepth;
        return;
    }
    if (n == 0) HeaderLockDepth = 0;
    if (VirtualLockingV)
        UnlockRange(VirtualLockOffset(n), 1);
    else
        UnlockRange(static_cast<uint32_t>(PageToOffset(n)), static_cast<uint32_t>(RecordSizeV));
}

} // namespace dbf
