#include "platform/rtl/rtl_classes.h"

#include "platform/rtl/rtl_sysutils.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rtl {

int64_t TStream::Read(void* buffer, int64_t count) { return ReadAt(buffer, count, position_); }

int64_t TStream::Write(const void* buffer, int64_t count) {
    return WriteAt(buffer, count, position_);
}

bool TStream::LockRange(uint32_t, uint32_t, bool& violation) {
    violation = false;
    return true;
}

bool TStream::UnlockRange(uint32_t, uint32_t) { return true; }

// ---------------------------------------------------------------- memory

int64_t TMemoryStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
    int64_t size = Size();
    if (count <= 0 || offset < 0 || offset >= size) {
        position_ = offset < 0 ? 0 : offset;
        return 0;
    }
    int64_t n = std::min(count, size - offset);
    std::memcpy(buffer, data_.data() + offset, static_cast<size_t>(n));
    position_ = offset + n;
    return n;
}

int64_t TMemoryStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    if (count <= 0 || offset < 0) return 0;
    int64_t end = offset + count;
    if (end > Size()) data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + offset, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

bool TMemoryStream::SetSize(int64_t size) {
    if (size < 0) return false;
    data_.resize(static_cast<size_t>(size));
    if (position_ > size) position_ = size;
    return true;
}

// ---------------------------------------------------------------- file

namespace {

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

TFileStream::TFileStream(const std::string& path, TFileAccess access, TFileShare share,
                         bool create)
    : path_(path) {
    int flags = (access == TFileAccess::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0)
        throw EFOpenError(
            Format("Impossible d'ouvrir le fichier \"%s\". %s", path, std::strerror(errno)));
    int err = 0;
    bool ok = true;
    if (share == TFileShare::DenyWrite)
        ok = SetOfdLock(fd_, F_WRLCK, kShareByte, 1, err);
    else if (access == TFileAccess::ReadWrite)
        ok = SetOfdLock(fd_, F_RDLCK, kShareByte, 1, err);
    if (!ok) {
        ::close(fd_);
        fd_ = -1;
        throw EFOpenError(Format("Impossible d'ouvrir le fichier \"%s\". %s", path,
                                 "Le fichier est utilisé par un autre processus"));
    }
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pread(fd_, p + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    position_ = offset + done;
    return done;
}

int64_t TFileStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pwrite(fd_, p + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    position_ = offset + done;
    return done;
}

int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    return st.st_size;
}

bool TFileStream::SetSize(int64_t size) {
    for (;;) {
        if (::ftruncate(fd_, size) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool TFileStream::LockRange(uint32_t offset, uint32_t length, bool& violation) {
    int err = 0;
    violation = false;
    if (SetOfdLock(fd_, F_WRLCK, offset, length, err)) return true;
    violation = (err == EAGAIN || err == EACCES);
    return false;
}

bool TFileStream::UnlockRange(uint32_t offset, uint32_t length) {
    int err = 0;
    return SetOfdLock(fd_, F_UNLCK, offset, length, err);
}

// ---------------------------------------------------------------- paths

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {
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

std::string ExtractFileExt(const std::string& path) { return path.substr(ExtStart(path)); }

std::string ExtractFileName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFilePath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace rtl
