// TPagedFile: the common base of every file the engine keeps on disk (table,
// memo and index files). A file is an optional header area followed by
// fixed-size pages; see dbf_pgfile.cpp for the numbering and lock layout.
//
// Contract: one object is used by one thread. The header buffer returned by
// Header() stays valid until the header size changes. Writes never raise: a
// transfer that moves nothing sets the sticky WriteError flag, which the owner
// turns into an exception after undoing what it can.
#pragma once

#include "engine/files/dbf_common.h"
#include "platform/rtl/rtl_classes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dbf {

class TPagedFile {
  public:
    TPagedFile();
    virtual ~TPagedFile();
    TPagedFile(const TPagedFile&) = delete;
    TPagedFile& operator=(const TPagedFile&) = delete;

    // --- virtual operations, in their historical slot order
    virtual void AssignHeaderOffset(int32_t offset);
    virtual void AssignRecordSize(int32_t size);
    virtual void AssignHeaderSize(int32_t size);
    virtual void AssignHeaderRelative(bool relative);
    virtual bool LockRange(uint32_t offset, uint32_t length, bool wait);
    virtual bool UnlockRange(uint32_t offset, uint32_t length);
    virtual void Close();
    virtual void Open();
    virtual void BeginExclusive();
    virtual void FinishExclusive();
    // Reads RecordSize bytes of page `n`; returns the bytes read (short at the end).
    virtual int32_t ReadPage(int32_t n, void* buffer);
    virtual void WritePage(int32_t n, const void* buffer);
    virtual void StoreHeader();
    virtual void FlushAll();

    // --- configuration (ignored while active where noted)
    void AssignFileName(const std::string& name); // ignored while active
    void AttachStream(rtl::TStream* stream);      // memory modes; not owned; ignored while active
    void RemoveFile();                            // ignored while active
    // The open file was renamed to `name` (its open description, locks
    // included, is unchanged): only the name kept here follows.
    void FileRenamed(const std::string& name) { FileNameV = name; }
    void SetMode(TPagedFileAccess mode) { Mode = mode; }
    void SetAutoCreate(bool v) { AutoCreate = v; }

    bool ModeCreates() const;
    bool ModeShared() const {
        return Mode == faSharedCreate || Mode == faSharedOpen || Mode == faReadOnly;
    }
    bool ModeExclusive() const; // exclusive or memory: no other process can change the file
    void RequireExclusive() const;

    int64_t PageToOffset(int32_t n) const;
    int32_t ReadAt(void* buffer, int32_t count, int64_t offset);
    void WriteAt(const void* buffer, int32_t count, int64_t offset);
    uint8_t ReadByteHere();
    void WriteByteHere(uint8_t b);
    void SaveHeader();
    void LoadHeader();
    void AssignPageSize(int32_t size);
    // Inline for the fetch path, which asks for every record: only a file
    // others may change (its length polled) or a stale count take the call.
    int32_t RecordCount() {
        if (!CountStale && !(LockingOnV && StreamRef)) return RecordCountV;
        return RefreshRecordCount();
    }
    void AssignRecordCount(int32_t n);
    // In shared modes a page at or below the count last seen is known to be
    // there (pages are never taken away while files are shared) and the
    // length is polled only beyond it; otherwise the count is taken anew.
    bool PageExists(int32_t n) {
        if (!ModeShared() || n > PresentCount) PresentCount = RecordCount();
        return n >= 0 && n <= PresentCount;
    }
    // A waiting request gives up after the lock timeout (false, as for a
    // conflict without waiting). A request the system refuses for another
    // reason than a conflict raises EDbfError with the system's reason.
    // The header lock (page 0) is counted: nested requests of one object
    // hold it until the outermost release.
    bool AcquirePageLock(int32_t n, bool wait);
    void ReleasePageLock(int32_t n);
    // Acquires with waiting; raises "Record locked." when the wait ran out.
    void RequirePageLock(int32_t n);
    bool HoldsHeaderLock() const { return HeaderLockDepth > 0; }
    // Writes that Open replayed from the write log of a writer that died
    // with the file held deny-write (-1: the replay failed).
    int64_t ReplayedWrites() const { return ReplayedWritesV; }
    // How long a waiting lock request waits, in milliseconds (10 ms steps);
    // negative: the process-wide default, which SetDefaultLockTimeout sets
    // (5000 ms unless changed). Thread rule: SetDefaultLockTimeout may be
    // called from any thread; requests that start afterwards wait the new time.
    void SetLockTimeout(int32_t ms) { LockTimeoutMs = ms; }
    int32_t LockTimeout() const;
    static void SetDefaultLockTimeout(int32_t ms);
    static int32_t DefaultLockTimeout();
    void ClearWriteError() { WriteError = false; }
    // Writes back what FlushAll would, then makes the file's bytes durable
    // (and, once, the folder entry of a file this object created). A failure
    // sets WriteError; returns false when WriteError is set afterwards.
    // A file nothing was written to since its last successful sync is not
    // synced again: a durable change syncs only the files it wrote.
    bool SyncFile();
    // The same without the FlushAll: the stream and, once, the folder.
    bool SyncStream();
    // Written (pages, bytes, header, length) since the last successful sync.
    bool Unsynced() const { return UnsyncedV; }
    // The next sync syncs the file even though this object wrote nothing
    // since its last one (another process did).
    void MarkUnsynced() { UnsyncedV = true; }

    // --- accessors
    uint8_t* Header() { return HeaderBuf.empty() ? nullptr : HeaderBuf.data(); }
    const uint8_t* Header() const { return HeaderBuf.empty() ? nullptr : HeaderBuf.data(); }
    rtl::TStream* Stream() const { return StreamRef; }
    int32_t HeaderOffset() const { return HeaderOffsetV; }
    int32_t HeaderSize() const { return HeaderSizeV; }
    int32_t RecordSize() const { return RecordSizeV; }
    int32_t PageSize() const { return PageSizeV; }
    int32_t PagesPerRecord() const { return PagesPerRecordV; }
    int64_t KnownSize() const { return KnownSizeV; }
    bool Active() const { return ActiveV; }
    bool HeaderRelative() const { return HeaderRelativeV; }
    bool LockingOn() const { return LockingOnV; }
    bool VirtualLocking() const { return VirtualLockingV; }
    void SetVirtualLocking(bool v) { VirtualLockingV = v; }
    bool HasWriteError() const { return WriteError; }
    TPagedFileAccess GetMode() const { return Mode; }
    TPagedFileAccess GetExclusiveReturn() const { return ExclusiveReturn; }
    bool GetAutoCreate() const { return AutoCreate; }
    const std::string& FileName() const { return FileNameV; }
    bool HeaderDirty() const { return HeaderDirtyV; }
    // The page count PageExists last took from RecordCount.
    int32_t CachedPresentCount() const { return PresentCount; }
    void MarkHeaderDirty() { HeaderDirtyV = true; }

    // Virtual lock offset of page n for table files: 0xEFFFFFFE - n modulo 2^32.
    static uint32_t VirtualLockOffset(int32_t n) {
        return static_cast<uint32_t>(0xEFFFFFFEu - static_cast<uint32_t>(n));
    }

  protected:
    // Set before the open: a file held deny-write keeps up to this many bytes
    // of blocks read out of order in memory (rtl::TBufferedStream). 0: none.
    size_t RandomReadCacheBytes = 0;
    // Cuts or extends the file; every change of the length goes through here
    // (or AssignRecordCount), so that the next sync knows it has work.
    bool SetFileSize(int64_t size);
    void ExtendKnownSize(int64_t offset);
    void GrowKnownSize(int64_t position);
    int32_t ReadRetrying(void* buffer, int32_t count, int64_t offset);
    // Moves the cached page count to what the current KnownSize gives.
    void RecomputeCount();
    // RecordCount's slow path: polls the length of a shared file, recounts.
    int32_t RefreshRecordCount();

    rtl::TStream* StreamRef = nullptr;
    // StreamRef when it is the read-ahead stream of a file held deny-write
    // (null otherwise): reads its window holds take no virtual call.
    rtl::TBufferedStream* Buffered = nullptr;
    std::unique_ptr<rtl::TStream> OwnedStream;       // file modes
    std::unique_ptr<rtl::TMemoryStream> OwnedMemory; // memory mode created here
    int32_t HeaderOffsetV = 0;
    int32_t HeaderSizeV = 0;
    int32_t RecordSizeV = 0;
    int32_t PageSizeV = 0;
    int32_t RecordCountV = 0;
    int32_t PagesPerRecordV = 0;
    int64_t KnownSizeV = 0;
    int32_t PresentCount = 0;
    std::vector<uint8_t> HeaderBuf;
    bool ActiveV = false;
    bool CountStale = true;
    bool HeaderDirtyV = false;
    bool HeaderRelativeV = true;
    TPagedFileAccess Mode = faReadOnly;
    TPagedFileAccess ExclusiveReturn = faNone;
    TPagedFileAccess ModeAtOpen = faReadOnly;
    bool AutoCreate = false;
    bool LockingOnV = false;
    bool VirtualLockingV = true;
    std::string FileNameV;
    bool WriteError = false;
    bool CreatedFileV = false; // created by an open of this object, folder not synced yet
    // Written since the last successful sync. Every write of the file's bytes
    // or length sets it (WriteAt, WritePage, SaveHeader, SetFileSize): a sync
    // skipped while it is clear has nothing to make durable.
    bool UnsyncedV = false;
    int64_t ReplayedWritesV = 0; // writes of a dead writer's log replayed by Open
    int32_t LockTimeoutMs = -1;
    int32_t HeaderLockDepth = 0;
};

// One page lock held for a scope: released by the destructor on every path.
class TPageLock {
  public:
    // wait: take it waiting (bounded), raising "Record locked." when the wait
    // ran out; otherwise try once and let Held() tell.
    TPageLock(TPagedFile& file, int32_t n, bool wait) : File(&file), Page(n) {
        if (wait) {
            file.RequirePageLock(n);
            HeldV = true;
        } else {
            HeldV = file.AcquirePageLock(n, false);
        }
    }
    // Takes over a lock the caller has just obtained.
    enum TAdopt { Adopt };
    TPageLock(TPagedFile& file, int32_t n, TAdopt) : File(&file), Page(n), HeldV(true) {}
    ~TPageLock() { Release(); }
    TPageLock(const TPageLock&) = delete;
    TPageLock& operator=(const TPageLock&) = delete;
    bool Held() const { return HeldV; }
    void Release() {
        if (HeldV) File->ReleasePageLock(Page);
        HeldV = false;
    }
    // The lock stays held beyond the scope (its owner releases it later).
    void Keep() { HeldV = false; }

  private:
    TPagedFile* File;
    int32_t Page;
    bool HeldV = false;
};

} // namespace dbf
