// Streams: the single door through which the engine reads and writes bytes.
//
// TStream keeps a current position like the platform's streams, and adds
// positional transfers (ReadAt/WriteAt) that file streams implement with one
// pread/pwrite each, so that a page transfer costs exactly one system call.
//
// Byte-range locks and share modes belong to the stream too: a memory stream
// never conflicts with anyone, a file stream uses Linux open-file-description
// locks (F_OFD_SETLK), which conflict between two opens of one file even inside
// one process, as two table objects of one program must.
//
// Share-mode emulation: every file stream opened with write access holds a read
// lock on one reserved byte (kShareByte, far above any 32-bit offset); a stream
// opened deny-write holds a write lock on it instead. So a deny-write open
// fails while anybody else writes, and nobody can open for writing while a
// deny-write open is held. Read-only opens take no share lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtl {

class TStream {
  public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Sequential transfers at Position(); they return the bytes moved (0 on failure).
    virtual int64_t Read(void* buffer, int64_t count);
    virtual int64_t Write(const void* buffer, int64_t count);
    // Positional transfers; they leave Position() just after the bytes moved.
    virtual int64_t ReadAt(void* buffer, int64_t count, int64_t offset) = 0;
    virtual int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) = 0;

    int64_t Position() const { return PositionV; }
    void Seek(int64_t position) { PositionV = position < 0 ? 0 : position; }

    virtual int64_t Size() = 0;
    // Truncates or extends (with zero bytes); false when the system refused.
    virtual bool SetSize(int64_t size) = 0;

    // Exclusive lock of [offset, offset + length) taken as unsigned 32-bit
    // values. Returns true when obtained; `violation` tells a conflict with
    // another holder apart from any other failure.
    virtual bool LockRange(uint32_t offset, uint32_t length, bool& violation);
    virtual bool UnlockRange(uint32_t offset, uint32_t length);
    // The system's error number of the last lock request that failed for
    // another reason than a conflict (ENOLCK, a share without locking...).
    int LockErrno() const { return LockErrnoV; }
    // The system's error number of the last write, length change,
    // reservation, flush or sync of this stream that failed (0 while none
    // did), so that the owner can say why ("No space left on device").
    virtual int WriteErrno() const { return WriteErrnoV; }

    // Hands buffered writes to the system; false when some of them failed
    // since the last Flush (the failure is reported once, then forgotten).
    virtual bool Flush() { return true; }
    // Flush, then make every byte written so far durable: after a power cut
    // the file holds it (fdatasync for files). False when the system could not.
    virtual bool Sync() { return Flush(); }
    // Makes every byte written so far outlive this process (a kill, a crash
    // of the program): in the system's hands, or in a write log that the
    // next opener replays. False when some of them could not be.
    virtual bool HandOver() { return Flush(); }
    // Makes sure the bytes up to `end` can be written later (disk space, file
    // size limit) without changing the length; false when they cannot.
    virtual bool Reserve(int64_t end) {
        (void)end;
        return true;
    }
    // A claim held by every open that may leave pages of the file's
    // companions unsynced (see TDbfFile's durable changes): a read lock on
    // one reserved byte (kClaimByte), which the system drops with the open,
    // however its process ends. HoldClaim(true) takes it, (false) lets it
    // go; false when the system refused. OthersClaim: 1 when another open
    // holds the claim, 0 when none does, -1 when the system cannot tell.
    // Streams that no other process can open have no one to tell.
    virtual bool HoldClaim(bool on) {
        (void)on;
        return true;
    }
    virtual int OthersClaim() { return 0; }

  protected:
    int64_t PositionV = 0;
    int LockErrnoV = 0;
    int WriteErrnoV = 0;
};

// A growable byte buffer. The engine's memory modes and the tests use it.
class TMemoryStream : public TStream {
  public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> bytes) : Data(std::move(bytes)) {}

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    int64_t Size() override { return static_cast<int64_t>(Data.size()); }
    bool SetSize(int64_t size) override;

    const std::vector<uint8_t>& Bytes() const { return Data; }
    std::vector<uint8_t>& Bytes() { return Data; }

  private:
    std::vector<uint8_t> Data;
};

enum class TFileAccess { Read, ReadWrite };
enum class TFileShare { DenyNone, DenyWrite };

// A file opened with POSIX calls. The constructor raises EFOpenError when the
// file cannot be opened or the share mode conflicts with another open.
class TFileStream : public TStream {
  public:
    TFileStream(const std::string& path, TFileAccess access, TFileShare share, bool create);
    ~TFileStream() override;

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    int64_t Size() override;
    bool SetSize(int64_t size) override;
    bool LockRange(uint32_t offset, uint32_t length, bool& violation) override;
    bool UnlockRange(uint32_t offset, uint32_t length) override;
    bool Reserve(int64_t end) override;
    bool Sync() override;
    bool HoldClaim(bool on) override;
    int OthersClaim() override;

    int Handle() const { return Fd; }
    const std::string& Path() const { return PathV; }

    static constexpr int64_t kShareByte = int64_t(1) << 62;
    static constexpr int64_t kClaimByte = kShareByte + 1;

  private:
    int Fd = -1;
    bool Writable = false;
    // End of the blocks Reserve preallocated beyond the length; what the file
    // did not grow into is given back when it is closed.
    int64_t ReservedEnd = 0;
    std::string PathV;
};

// A stream over another one, for files no other process can change (opened
// deny-write): reads are served from a read-ahead window and contiguous writes
// are gathered into one run before they reach the file. When the owner asks
// (CacheRandomReads), reads that jump about are served from whole blocks of
// the file kept in memory, up to a limit, instead of one transfer each. What this process
// reads back is what it wrote while every write reached the file; the file
// holds every byte once Flush() returned true or the stream was destroyed.
// A gathered run that fails when it reaches the file makes the stream failed:
// the next Flush()/Sync() reports it (once), every WriteAt until then returns
// 0, and the read window is dropped so that reads show the file, never bytes
// that did not get there.
// A log of writes kept in a file mapped into memory: bytes copied into the
// mapping are the system's page cache at once, so they outlive the process
// without a system call per write. TBufferedStream logs there the writes it
// gathers, and starts the log over whenever the gathered run reached the
// file; the next opener of the file replays what a dead writer left.
//   OFFSET SIZE MEANING (little-endian)
//   0      8    "KDWLOG01"
//   8      8    generation, raised at every start-over
//   16     8    committed length of the entries that follow the header
//   64     ...  entries: offset in the target file (8), length (4), FNV-1a
//               checksum of generation, offset, length and bytes (4), the
//               bytes, padded to a multiple of 8
// An entry counts once the committed length covers it (it is stored after
// the entry); replay stops at the first entry whose checksum is wrong.
// The log's blocks are reserved for real (posix_fallocate) before they are
// mapped: a copy into a sparse mapping on a full file system would kill the
// process (SIGBUS). It starts small and grows, as far as `capacity`, with
// the work; where the space cannot be had, the owner writes to the file
// without logging.
class TWriteLog {
  public:
    // Null when the log cannot be made (a read-only folder, no space, no mapping).
    static std::unique_ptr<TWriteLog> Create(const std::string& path, size_t capacity);
    ~TWriteLog();
    TWriteLog(const TWriteLog&) = delete;
    TWriteLog& operator=(const TWriteLog&) = delete;

    // False when the entry does not fit (the log cannot grow as far): the
    // owner writes its run and resets.
    bool Append(int64_t offset, const void* bytes, int64_t count);
    void Reset();

    static std::string PathFor(const std::string& file) { return file + ".wlog"; }
    // Applies the committed entries of the log of `file` to `target`, then
    // removes the log. Returns the writes applied (0 without a log); -1 when
    // the log could not be read or a write or the sync failed, and the log
    // stays; `reason` (when given) then receives the system's error number.
    static int64_t Replay(const std::string& file, TStream& target, int* reason = nullptr);

  private:
    TWriteLog() = default;
    // Reserves and maps at least `need` bytes; false when it cannot.
    bool Grow(size_t need);
    int Fd = -1;
    uint8_t* Map = nullptr;
    size_t Capacity = 0; // reserved and mapped
    size_t Limit = 0;    // the most it may grow to
    uint64_t Generation = 0;
    uint64_t End = 0;
    std::string PathV;
};

class TBufferedStream : public TStream {
  public:
    explicit TBufferedStream(std::unique_ptr<TStream> inner, size_t window = 256 * 1024);
    ~TBufferedStream() override;

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    int64_t Size() override;
    bool SetSize(int64_t size) override;
    bool LockRange(uint32_t offset, uint32_t length, bool& violation) override;
    bool UnlockRange(uint32_t offset, uint32_t length) override;
    bool Flush() override;
    bool Sync() override;
    bool HandOver() override;
    bool Reserve(int64_t end) override { return InnerV->Reserve(end); }
    // Every failure of this stream is one of the file's underneath.
    int WriteErrno() const override { return InnerV->WriteErrno(); }
    bool HoldClaim(bool on) override { return InnerV->HoldClaim(on); }
    int OthersClaim() override { return InnerV->OthersClaim(); }
    // Gathered writes are logged in a write log at `path` from now on, so a
    // change handed over needs no system call. False when it cannot be made.
    bool UseWriteLog(const std::string& path);

    TStream& Inner() { return *InnerV; }

    // Reads that do not follow the one before are served from blocks of
    // kBlockSize bytes kept in memory, at most `limit` bytes of them (0: none,
    // the default); once the limit is reached the blocks kept are dropped
    // and the cache fills anew. The blocks are kept true to the file as this
    // process sees it, like the read window.
    void CacheRandomReads(size_t limit);
    static constexpr int64_t kBlockSize = 4096;

    // ReadAt for a range the read window holds and no pending write touches,
    // without the virtual call (the fetch path reads every record so): the
    // bytes are copied and Position() moved as ReadAt would. False, with
    // nothing done, for any other range: ReadAt then does the work.
    bool ReadFromWindow(void* buffer, int64_t count, int64_t offset) {
        if (count <= 0 || offset < ReadStart ||
            offset + count > ReadStart + static_cast<int64_t>(ReadBytes.size()))
            return false;
        if (!WriteBytes.empty() && offset < WriteStart + static_cast<int64_t>(WriteBytes.size()) &&
            WriteStart < offset + count)
            return false;
        std::memcpy(buffer, ReadBytes.data() + (offset - ReadStart), static_cast<size_t>(count));
        PositionV = offset + count;
        return true;
    }

  private:
    bool FlushWrites();
    int64_t WriteThrough(const uint8_t* src, int64_t count, int64_t offset);
    // Copies the gathered bytes that fall in [offset, offset + count) into
    // `dest`, which holds the file's bytes of that range.
    void OverlayPending(uint8_t* dest, int64_t count, int64_t offset) const;
    // Serves a read from cached blocks, reading the missing ones; false,
    // with nothing done, when a block is not whole in the file.
    bool ReadFromBlocks(void* buffer, int64_t count, int64_t offset);
    void DropBlocks();

    std::unique_ptr<TStream> InnerV;
    size_t WindowSize;
    std::vector<uint8_t>
        ReadBytes; // bytes of the file at [ReadStart, ReadStart + ReadBytes.size())
    int64_t ReadStart = 0;
    int64_t NextRead = -1;   // where a sequential reader would read next
    size_t ReadAhead = 4096; // grows while reads follow each other
    std::vector<uint8_t>
        WriteBytes; // pending bytes for [WriteStart, WriteStart + WriteBytes.size())
    int64_t WriteStart = 0;
    int64_t SizeV = -1;   // file length including pending writes; -1 unknown
    int64_t Reserved = 0; // bytes below this offset are known to be writable
    bool Failed = false;
    std::unique_ptr<TWriteLog> Log;
    // Whole blocks of the file by block number (null: not cached).
    std::vector<std::unique_ptr<uint8_t[]>> Blocks;
    size_t BlockLimit = 0, BlockBytes = 0;
};

// Every file stream of the engine is opened through this door, so that tests
// can put a stream of their own (one that fails on demand, or that records
// what reached the disk) between the engine and the file. The default opens
// a TFileStream. SetFileOpener returns the opener it replaces; an empty
// function restores the default.
using TFileOpener = std::function<std::unique_ptr<TStream>(
    const std::string& path, TFileAccess access, TFileShare share, bool create)>;
TFileOpener SetFileOpener(TFileOpener opener);
std::unique_ptr<TStream> OpenFileStream(const std::string& path, TFileAccess access,
                                        TFileShare share, bool create);

// Makes the folder entry of a newly created file durable (fsync of the folder
// holding `path`); false when the system could not.
bool SyncFolderOf(const std::string& path);

bool FileExists(const std::string& path);
bool DeleteFile(const std::string& path);
// Path without its final extension (the part from the last '.' after the last '/').
// Raises EFOpenError with the system's reason when `path` names something
// that exists but is not a regular file (a directory, a device, a pipe), so
// that it is never taken for a missing file, nor opened and written as one.
void RequireRegularIfExists(const std::string& path);
std::string ChangeFileExt(const std::string& path, const std::string& ext);
std::string ExtractFileExt(const std::string& path);
std::string ExtractFileName(const std::string& path);
std::string ExtractFilePath(const std::string& path);

// Milliseconds sleep for lock retries.
void SleepMs(int ms);

} // namespace rtl
