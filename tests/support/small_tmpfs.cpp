/*
 * Mounts a size-limited tmpfs on a freshly made folder and uses up its space through one hidden
 * file, so that later writes meet a disk that is really full. A refused mount does not throw and
 * leaves an ordinary folder, so Mounted() has to be asked before Fill, which would otherwise write
 * into the file system around it.
 */
#include "tests/support/small_tmpfs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt {

TSmallTmpfs::TSmallTmpfs(int64_t bytes) {
    std::string base = ::testing::TempDir();
    if (base.empty()) base = "/tmp/";
    if (base.back() != '/') base += '/';
    std::string tmpl = base + "kardilog-tmpfs-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    PathV = tmpl;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    MountedV = ::mount("tmpfs", PathV.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TSmallTmpfs::~TSmallTmpfs() {
    // The unmount comes first, since a mount point cannot be removed; MNT_DETACH lets it succeed
    // even while files are open there.
    if (MountedV) ::umount2(PathV.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(PathV, ec);
}

int64_t TSmallTmpfs::FreeBytes() const {
    struct statvfs st {};
    if (::statvfs(PathV.c_str(), &st) != 0) return -1;
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

bool TSmallTmpfs::Fill(int64_t leave) {
    int fd = ::open(File(".fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(4096, 'f');
    while (FreeBytes() > leave) {
        const int64_t room = FreeBytes() - leave;
        const size_t n = size_t(std::min<int64_t>(room, int64_t(chunk.size())));
        if (::write(fd, chunk.data(), n) <= 0) break;
    }
    ::close(fd);
    return FreeBytes() <= leave;
}

void TSmallTmpfs::Unfill() {
    ::unlink(File(".fill").c_str());
}

} // namespace kt
