#include "platform/rtl/rtl_classes.h"

#include "platform/rtl/rtl_endian.h"
#include "platform/rtl/rtl_sysutils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rtl {

int64_t TStream::Read(void* buffer, int64_t count) {
    return ReadAt(buffer, count, PositionV);
}

int64_t TStream::Write(const void* buffer, int64_t count) {
    return WriteAt(buffer, count, PositionV);
}

// Default for streams that have no locks to take: success without a violation, so callers need no
// special case.
bool TStream::LockRange(uint32_t, uint32_t, bool& violation) {
    violation = false;
    return true;
}

bool TStream::UnlockRange(uint32_t, uint32_t) {
    return true;
}

// ---------------------------------------------------------------- memory

int64_t TMemoryStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
    int64_t size = Size();
    if (count <= 0 || offset < 0 || offset >= size) {
        PositionV = offset < 0 ? 0 : offset;
        return 0;
    }
    int64_t n = std::min(count, size - offset);
    std::memcpy(buffer, Data.data() + offset, static_cast<size_t>(n));
    PositionV = offset + n;
    return n;
}

int64_t TMemoryStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    if (count <= 0 || offset < 0) return 0;
    int64_t end = offset + count;
    if (end > Size()) Data.resize(static_cast<size_t>(end));
    std::memcpy(Data.data() + offset, buffer, static_cast<size_t>(count));
    PositionV = end;
    return count;
}

bool TMemoryStream::SetSize(int64_t size) {
    if (size < 0) return false;
    Data.resize(static_cast<size_t>(size));
    if (PositionV > size) PositionV = size;
    return true;
}

// ---------------------------------------------------------------- file

namespace {

// Sets or clears a byte-range lock without waiting. Open-file-description locks belong to the
// opened file, not to the process, so two streams on one file conflict even within a process, and
// closing one does not release the other's locks. The kernel demands l_pid 0 for them.
bool SetOfdLock(int fd, short type, int64_t start, int64_t len, int& err) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    fl.l_pid = 0;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        err = errno;
        return false;
    }
}

} // namespace

TFileStream::TFileStream(const std::string& path, TFileAccess access, TFileShare share, bool create)
    : PathV(path) {
    int flags = (access == TFileAccess::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    Fd = ::open(path.c_str(), flags, 0666);
    Writable = access == TFileAccess::ReadWrite;
    if (Fd < 0) throw EFOpenError(path, std::strerror(errno));
    int err = 0;
    bool ok = true;
    if (share == TFileShare::DenyWrite)
        ok = SetOfdLock(Fd, F_WRLCK, kShareByte, 1, err);
    else if (access == TFileAccess::ReadWrite)
        ok = SetOfdLock(Fd, F_RDLCK, kShareByte, 1, err);
    if (!ok) {
        ::close(Fd);
        Fd = -1;
        throw EFOpenError(path, "The file is in use by another process",
                          "Le fichier est utilisé par un autre processus");
    }
}

TFileStream::~TFileStream() {
    if (Fd < 0) return;
    // Blocks reserved past the end and never written stay allocated to the
    // file otherwise (a 66-byte table would keep a megabyte): a truncation
    // to its own length gives them back.
    if (ReservedEnd > 0) {
        struct stat st {};
        if (::fstat(Fd, &st) == 0 && ReservedEnd > st.st_size) {
            while (::ftruncate(Fd, st.st_size) != 0 && errno == EINTR) {
            }
        }
    }
    ::close(Fd);
}

int64_t TFileStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pread(Fd, p + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    PositionV = offset + done;
    return done;
}

int64_t TFileStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pwrite(Fd, p + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            WriteErrnoV = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    PositionV = offset + done;
    return done;
}

int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(Fd, &st) != 0) return 0;
    return st.st_size;
}

bool TFileStream::SetSize(int64_t size) {
    for (;;) {
        if (::ftruncate(Fd, size) == 0) return true;
        if (errno != EINTR) {
            WriteErrnoV = errno;
            return false;
        }
    }
}

bool TFileStream::LockRange(uint32_t offset, uint32_t length, bool& violation) {
    int err = 0;
    violation = false;
    // A write lock needs a descriptor open for writing. A reader's lock is a
    // read lock: it still keeps every writer off the range.
    if (SetOfdLock(Fd, Writable ? F_WRLCK : F_RDLCK, offset, length, err)) return true;
    violation = (err == EAGAIN || err == EACCES);
    if (!violation) LockErrnoV = err;
    return false;
}

bool TFileStream::UnlockRange(uint32_t offset, uint32_t length) {
    int err = 0;
    return SetOfdLock(Fd, F_UNLCK, offset, length, err);
}

bool TFileStream::HoldClaim(bool on) {
    int err = 0;
    return SetOfdLock(Fd, on ? F_RDLCK : F_UNLCK, kClaimByte, 1, err);
}

int TFileStream::OthersClaim() {
    // Asked as a write lock would be: only other opens' read locks conflict
    // (this open's own never do). Asking needs no write access.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kClaimByte;
    fl.l_len = 1;
    while (fcntl(Fd, F_OFD_GETLK, &fl) != 0)
        if (errno != EINTR) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// ---------------------------------------------------------------- buffered

TBufferedStream::TBufferedStream(std::unique_ptr<TStream> inner, size_t window)
    : InnerV(std::move(inner)), WindowSize(window) {
    WriteBytes.reserve(WindowSize);
}

TBufferedStream::~TBufferedStream() {
    FlushWrites();
}

bool TBufferedStream::UseWriteLog(const std::string& path) {
    if (!FlushWrites()) return false;
    Log = TWriteLog::Create(path, 4 * WindowSize + 64);
    return Log != nullptr;
}

bool TBufferedStream::HandOver() {
    // Logged writes are in the system's page cache already.
    if (Log && !Failed) return true;
    return Flush();
}

bool TBufferedStream::FlushWrites() {
    if (WriteBytes.empty()) return !Failed;
    int64_t n = static_cast<int64_t>(WriteBytes.size());
    if (InnerV->WriteAt(WriteBytes.data(), n, WriteStart) != n) {
        // The read window may hold bytes of this run that never got to the
        // file: drop it, so the next read shows what the file holds.
        Failed = true;
        SizeV = -1;
        ReadBytes.clear();
        NextRead = -1;
        DropBlocks();
    }
    // Everything logged is in the file now, or failed and is reported: a
    // replay must not bring back what the owner was told did not get there.
    if (Log) Log->Reset();
    WriteBytes.clear();
    return !Failed;
}

int64_t TBufferedStream::WriteThrough(const uint8_t* src, int64_t count, int64_t offset) {
    int64_t n = InnerV->WriteAt(src, count, offset);
    SizeV = -1;
    if (n != count) {
        // The read window already took these bytes; the file did not.
        ReadBytes.clear();
        NextRead = -1;
        DropBlocks();
    }
    PositionV = offset + std::max<int64_t>(n, 0);
    return n;
}

bool TBufferedStream::Flush() {
    bool ok = FlushWrites();
    Failed = false;
    return ok;
}

bool TBufferedStream::Sync() {
    bool ok = Flush();
    return InnerV->Sync() && ok;
}

int64_t TBufferedStream::Size() {
    if (SizeV < 0) {
        SizeV = InnerV->Size();
        if (!WriteBytes.empty()) SizeV = std::max(SizeV, WriteStart + int64_t(WriteBytes.size()));
    }
    return SizeV;
}

bool TBufferedStream::SetSize(int64_t size) {
    FlushWrites();
    ReadBytes.clear();
    DropBlocks();
    SizeV = -1;
    return InnerV->SetSize(size);
}

bool TBufferedStream::LockRange(uint32_t offset, uint32_t length, bool& violation) {
    bool ok = InnerV->LockRange(offset, length, violation);
    if (!ok && !violation) LockErrnoV = InnerV->LockErrno();
    return ok;
}

bool TBufferedStream::UnlockRange(uint32_t offset, uint32_t length) {
    return InnerV->UnlockRange(offset, length);
}

int64_t TBufferedStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
    if (count <= 0 || offset < 0) {
        PositionV = std::max<int64_t>(offset, 0);
        return 0;
    }
    // Pending writes that overlap the range go to the file first.
    if (!WriteBytes.empty() && offset < WriteStart + int64_t(WriteBytes.size()) &&
        WriteStart < offset + count)
        FlushWrites();
    int64_t readEnd = ReadStart + int64_t(ReadBytes.size());
    if (offset < ReadStart || offset + count > readEnd) {
        // Read ahead only as far as the access pattern earns: a reader that
        // picks up where the last read ended, or runs on past the end of the
        // window (records straddle its edge), doubles its window, up to the
        // full size; a random reader gets small windows, or cached blocks.
        const bool onward = offset == NextRead || (offset >= ReadStart && offset < readEnd);
        ReadAhead = onward ? std::min(ReadAhead * 2, WindowSize) : 4096;
        if (!onward && BlockLimit > 0 && count <= kBlockSize &&
            ReadFromBlocks(buffer, count, offset)) {
            PositionV = offset + count;
            NextRead = offset + count;
            return count;
        }
        size_t want = std::max(ReadAhead, size_t(count));
        if (want > WindowSize) {
            int64_t n = InnerV->ReadAt(buffer, count, offset);
            PositionV = offset + n;
            NextRead = offset + std::max<int64_t>(n, 0);
            return n;
        }
        ReadBytes.resize(want);
        int64_t n = InnerV->ReadAt(ReadBytes.data(), int64_t(want), offset);
        ReadBytes.resize(size_t(std::max<int64_t>(n, 0)));
        OverlayPending(ReadBytes.data(), int64_t(ReadBytes.size()), offset);
        ReadStart = offset;
        readEnd = ReadStart + int64_t(ReadBytes.size());
        NextRead = readEnd;
    }
    int64_t n = std::min(count, readEnd - offset);
    if (n < 0) n = 0;
    std::memcpy(buffer, ReadBytes.data() + (offset - ReadStart), size_t(n));
    PositionV = offset + n;
    return n;
}

void TBufferedStream::OverlayPending(uint8_t* dest, int64_t count, int64_t offset) const {
    const int64_t from = std::max(offset, WriteStart);
    const int64_t to = std::min(offset + count, WriteStart + int64_t(WriteBytes.size()));
    if (WriteBytes.empty() || from >= to) return;
    std::memcpy(dest + (from - offset), WriteBytes.data() + (from - WriteStart), size_t(to - from));
}

void TBufferedStream::CacheRandomReads(size_t limit) {
    // A read spans at most two blocks; a smaller limit could keep neither.
    BlockLimit = limit >= size_t(2 * kBlockSize) ? limit : 0;
    if (BlockBytes > BlockLimit) DropBlocks();
}

void TBufferedStream::DropBlocks() {
    Blocks.clear();
    BlockBytes = 0;
}

bool TBufferedStream::ReadFromBlocks(void* buffer, int64_t count, int64_t offset) {
    const int64_t first = offset / kBlockSize, last = (offset + count - 1) / kBlockSize;
    auto cached = [&](int64_t b) { return size_t(b) < Blocks.size() && Blocks[size_t(b)]; };
    size_t missing = 0;
    for (int64_t b = first; b <= last; ++b)
        missing += cached(b) ? 0 : 1;
    if (BlockBytes + missing * size_t(kBlockSize) > BlockLimit) DropBlocks();
    for (int64_t b = first; b <= last; ++b) {
        if (cached(b)) continue;
        // A block is kept only whole: the tail of the file is read as before.
        auto block = std::make_unique<uint8_t[]>(size_t(kBlockSize));
        if (InnerV->ReadAt(block.get(), kBlockSize, b * kBlockSize) != kBlockSize) return false;
        OverlayPending(block.get(), kBlockSize, b * kBlockSize);
        if (Blocks.size() <= size_t(b)) Blocks.resize(size_t(b) + 1);
        Blocks[size_t(b)] = std::move(block);
        BlockBytes += size_t(kBlockSize);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t at = offset; at < offset + count;) {
        const int64_t b = at / kBlockSize, within = at - b * kBlockSize;
        const int64_t n = std::min(kBlockSize - within, offset + count - at);
        std::memcpy(out + (at - offset), Blocks[size_t(b)].get() + within, size_t(n));
        at += n;
    }
    return true;
}

int64_t TBufferedStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    if (count <= 0 || offset < 0) return 0;
    // Once a gathered run failed, nothing more is accepted until Flush has
    // reported it: a later write must not seem to succeed over a hole.
    if (Failed) return 0;
    const auto* src = static_cast<const uint8_t*>(buffer);
    // Keep the read window and the blocks true to the file as this process sees it.
    int64_t readEnd = ReadStart + int64_t(ReadBytes.size());
    if (offset < readEnd && ReadStart < offset + count) {
        int64_t from = std::max(offset, ReadStart), to = std::min(offset + count, readEnd);
        std::memcpy(ReadBytes.data() + (from - ReadStart), src + (from - offset),
                    size_t(to - from));
    }
    if (BlockBytes > 0) {
        const int64_t end = std::min<int64_t>(offset + count, int64_t(Blocks.size()) * kBlockSize);
        for (int64_t at = offset; at < end;) {
            const int64_t b = at / kBlockSize, within = at - b * kBlockSize;
            const int64_t n = std::min(kBlockSize - within, end - at);
            if (Blocks[size_t(b)])
                std::memcpy(Blocks[size_t(b)].get() + within, src + (at - offset), size_t(n));
            at += n;
        }
    }
    if (offset + count > Reserved) {
        // Reserve ahead in steps, so that a write accepted into the buffer
        // cannot fail later for lack of space; a step grows with the file
        // (a quarter of it, 64 KiB to four windows), so a small file does
        // not hold a megabyte it will never use.
        const int64_t end = offset + count;
        const int64_t ahead = std::clamp<int64_t>(end / 4, 64 * 1024, int64_t(WindowSize) * 4);
        int64_t want = (end + ahead + 4095) / 4096 * 4096;
        if (InnerV->Reserve(want)) {
            Reserved = want;
        } else {
            if (!FlushWrites()) return 0;
            return WriteThrough(src, count, offset);
        }
    }
    int64_t pendEnd = WriteStart + int64_t(WriteBytes.size());
    bool joins = !WriteBytes.empty() && offset >= WriteStart && offset <= pendEnd &&
                 size_t(offset + count - WriteStart) <= WindowSize;
    if (!joins) {
        if (!FlushWrites()) return 0;
        if (size_t(count) >= WindowSize) return WriteThrough(src, count, offset);
        WriteStart = offset;
    }
    size_t at = size_t(offset - WriteStart);
    if (WriteBytes.size() < at + size_t(count)) WriteBytes.resize(at + size_t(count));
    std::memcpy(WriteBytes.data() + at, src, size_t(count));
    if (SizeV >= 0) SizeV = std::max(SizeV, offset + count);
    PositionV = offset + count;
    // A full log: the run (this write included) goes to the file, and the
    // log starts over empty.
    if (Log && !Log->Append(offset, src, count) && !FlushWrites()) return 0;
    return count;
}

// ---------------------------------------------------------------- write log

namespace {

constexpr char kLogMagic[8] = {'K', 'D', 'W', 'L', 'O', 'G', '0', '1'};
// The header holds the magic at 0, the generation at 8 and the committed length at 16; entries
// start at byte 64. Each entry has its file offset (8 bytes), length (4) and checksum (4), then
// the data, padded to a multiple of 8.
constexpr size_t kLogHeader = 64;

// FNV-1a over 64-bit little-endian words (the tail zero-padded), folded to
// 32 bits: a torn or stale entry is told apart at a few cycles per 8 bytes.
uint32_t LogChecksum(uint64_t generation, uint64_t offset, uint32_t length, const uint8_t* bytes) {
    uint64_t h = 14695981039346656037ull;
    auto word = [&](uint64_t w) { h = (h ^ w) * 1099511628211ull; };
    // Offset and length are hashed too, so a damaged entry header is caught like damaged data. The
    // length also separates data that pads to the same word, such as 3 bytes and the same 3
    // followed by a zero.
    word(generation);
    word(offset);
    word(length);
    size_t i = 0;
    for (; i + 8 <= length; i += 8)
        word(GetLE64(bytes + i));
    if (i < length) {
        uint8_t tail[8] = {};
        std::memcpy(tail, bytes + i, length - i);
        word(GetLE64(tail));
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

} // namespace

namespace {

// Reserves the log file's blocks up to `end` for real, so that a copy into
// the mapping can never meet a full file system (which the system reports
// with SIGBUS, killing the process). posix_fallocate extends the length too.
bool ReserveLogBlocks(int fd, size_t from, size_t end) {
    int err;
    do {
        err = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(end - from));
    } while (err == EINTR);
    return err == 0;
}

// A log starts this large and doubles, up to its owner's limit, only when
// the gathered work needs it: a small table changed a little keeps a small log.
constexpr size_t kLogStart = 64 * 1024;

} // namespace

std::unique_ptr<TWriteLog> TWriteLog::Create(const std::string& path, size_t capacity) {
    const size_t start = std::min(capacity, kLogStart);
    if (start < kLogHeader) return nullptr;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    void* map = MAP_FAILED;
    if (ReserveLogBlocks(fd, 0, start))
        map = ::mmap(nullptr, start, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    std::unique_ptr<TWriteLog> log(new TWriteLog());
    log->Fd = fd;
    log->Map = static_cast<uint8_t*>(map);
    log->Capacity = start;
    log->Limit = capacity;
    log->PathV = path;
    std::memcpy(log->Map, kLogMagic, 8);
    PutLE64(log->Map + 8, 0);
    PutLE64(log->Map + 16, 0);
    return log;
}

bool TWriteLog::Grow(size_t need) {
    if (need > Limit) return false;
    size_t next = Capacity;
    while (next < need)
        next = std::min(Limit, next * 2);
    if (!ReserveLogBlocks(Fd, Capacity, next)) return false;
    void* map = ::mremap(Map, Capacity, next, MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return false;
    Map = static_cast<uint8_t*>(map);
    Capacity = next;
    return true;
}

TWriteLog::~TWriteLog() {
    if (Map) ::munmap(Map, Capacity);
    if (Fd >= 0) ::close(Fd);
    // What the log held reached the target file, or was reported as failed
    // and dropped (Reset): nothing is left to replay.
    ::unlink(PathV.c_str());
}

bool TWriteLog::Append(int64_t offset, const void* bytes, int64_t count) {
    if (count <= 0 || offset < 0) return true;
    const uint64_t need = (16 + uint64_t(count) + 7) / 8 * 8;
    if (kLogHeader + End + need > Capacity && !Grow(size_t(kLogHeader + End + need))) return false;
    uint8_t* e = Map + kLogHeader + End;
    const auto* src = static_cast<const uint8_t*>(bytes);
    PutLE64(e, uint64_t(offset));
    PutLE32(e + 8, uint32_t(count));
    PutLE32(e + 12, LogChecksum(Generation, uint64_t(offset), uint32_t(count), src));
    std::memcpy(e + 16, src, size_t(count));
    // The entry is whole before the committed length covers it.
    std::atomic_signal_fence(std::memory_order_release);
    End += need;
    PutLE64(Map + 16, End);
    return true;
}

void TWriteLog::Reset() {
    if (End == 0) return;
    // The committed length goes first: a stale entry of the old generation
    // is never taken for one of the new.
    PutLE64(Map + 16, 0);
    std::atomic_signal_fence(std::memory_order_release);
    ++Generation;
    PutLE64(Map + 8, Generation);
    End = 0;
}

int64_t TWriteLog::Replay(const std::string& file, TStream& target, int* reason) {
    const std::string path = PathFor(file);
    auto failed = [&](int fd, int err) -> int64_t {
        if (reason) *reason = err;
        ::close(fd);
        return -1;
    };
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return 0;
    // A log that is there but cannot be had is not taken for no log: its
    // writes would be lost to the next log made at its place.
    if (fd < 0) {
        if (reason) *reason = errno;
        return -1;
    }
    // One replayer at a time, and only of a log still in place (another
    // opener may have replayed and removed it meanwhile). A second opener
    // waits for the first to finish (a replay is short), so that it never
    // reads a file half replayed.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    struct stat st {};
    int locked;
    while ((locked = ::fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || ::fstat(fd, &st) != 0) return failed(fd, errno);
    if (st.st_nlink == 0) {
        ::close(fd);
        return 0;
    }
    std::vector<uint8_t> log(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
    int64_t got = 0;
    while (got < int64_t(log.size())) {
        ssize_t n = ::pread(fd, log.data() + got, log.size() - size_t(got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(fd, errno);
        if (n == 0) break;
        got += n;
    }
    int64_t applied = 0;
    if (got >= int64_t(kLogHeader) && std::memcmp(log.data(), kLogMagic, 8) == 0) {
        const uint64_t generation = GetLE64(log.data() + 8);
        const uint64_t end =
            std::min<uint64_t>(GetLE64(log.data() + 16), uint64_t(got) - kLogHeader);
        for (uint64_t at = 0; at + 16 <= end;) {
            const uint8_t* e = log.data() + kLogHeader + at;
            const uint64_t offset = GetLE64(e);
            const uint32_t length = GetLE32(e + 8);
            const uint64_t need = (16 + uint64_t(length) + 7) / 8 * 8;
            if (length == 0 || at + need > end || offset > uint64_t(INT64_MAX) - length ||
                GetLE32(e + 12) != LogChecksum(generation, offset, length, e + 16))
                break;
            if (target.WriteAt(e + 16, length, int64_t(offset)) != int64_t(length))
                return failed(fd, target.WriteErrno());
            ++applied;
            at += need;
        }
    }
    // The replayed writes reach the disk before the log goes: a power cut
    // right after the replay must still find them in one or the other.
    if (!target.Sync()) return failed(fd, target.WriteErrno());
    ::unlink(path.c_str());
    ::close(fd);
    return applied;
}

bool TFileStream::Reserve(int64_t end) {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(end) > rl.rlim_cur) {
        // Allowed only as far as the limit; the bytes beyond are refused.
        WriteErrnoV = EFBIG;
        return false;
    }
    int64_t size = Size();
    if (end <= size) return true;
    if (end <= ReservedEnd) return true;
    if (::fallocate(Fd, FALLOC_FL_KEEP_SIZE, size, end - size) == 0) {
        ReservedEnd = end;
        return true;
    }
    // Filesystems without preallocation cannot promise anything: accept.
    if (errno != ENOSPC && errno != EFBIG && errno != EDQUOT) return true;
    WriteErrnoV = errno;
    return false;
}

bool TFileStream::Sync() {
    for (;;) {
        if (::fdatasync(Fd) == 0) return true;
        if (errno != EINTR) {
            WriteErrnoV = errno;
            return false;
        }
    }
}

// ---------------------------------------------------------------- opener

namespace {
// A local static is built on first use, so an opener can be set even during static initialization.
TFileOpener& Opener() {
    static TFileOpener opener;
    return opener;
}
} // namespace

// Returns the previous opener so that the caller can put it back. The swap takes no lock: do it
// while no other thread opens files.
TFileOpener SetFileOpener(TFileOpener opener) {
    TFileOpener old = std::move(Opener());
    Opener() = std::move(opener);
    return old;
}

std::unique_ptr<TStream> OpenFileStream(const std::string& path, TFileAccess access,
                                        TFileShare share, bool create) {
    if (Opener()) return Opener()(path, access, share, create);
    return std::make_unique<TFileStream>(path, access, share, create);
}

bool SyncFolderOf(const std::string& path) {
    std::string folder = ExtractFilePath(path);
    if (folder.empty()) folder.push_back('.');
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0;
}

// ---------------------------------------------------------------- paths

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RequireRegularIfExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    const char* reason = S_ISDIR(st.st_mode)    ? std::strerror(EISDIR)
                         : S_ISCHR(st.st_mode)  ? "Is a character device"
                         : S_ISBLK(st.st_mode)  ? "Is a block device"
                         : S_ISFIFO(st.st_mode) ? "Is a named pipe"
                         : S_ISSOCK(st.st_mode) ? "Is a socket"
                                                : "Is not a regular file";
    throw EFOpenError(path, reason);
}

bool DeleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

namespace {
// A dot before the last slash belongs to a folder. "/a.b/data.db" gives 9, while "/a.b/data" gives
// its full length, so the extension is empty and ChangeFileExt simply appends.
size_t ExtStart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path.size();
    return dot;
}
} // namespace

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    return path.substr(0, ExtStart(path)) + ext;
}

std::string ExtractFileExt(const std::string& path) {
    return path.substr(ExtStart(path));
}

std::string ExtractFileName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing slash, so this and ExtractFileName joined give the original path again.
std::string ExtractFilePath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace rtl
