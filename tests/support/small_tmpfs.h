// A small file system of its own that really fills up, for the tests of what
// happens on a full disk where a file size limit (ulimit -f) does not stand
// in: writes into a file's existing length, memory-mapped files, space that
// other files take.
#pragma once

#include <cstdint>
#include <string>

namespace kt {

class TSmallTmpfs {
  public:
    // Mounts a tmpfs of `bytes` on a fresh folder. Mounted() is false where
    // the system refuses (no privilege to mount): the test then skips.
    explicit TSmallTmpfs(int64_t bytes);
    ~TSmallTmpfs();
    TSmallTmpfs(const TSmallTmpfs&) = delete;
    TSmallTmpfs& operator=(const TSmallTmpfs&) = delete;

    bool Mounted() const { return MountedV; }
    const std::string& Path() const { return PathV; }
    std::string File(const std::string& name) const { return PathV + "/" + name; }
    // Fills the file system with a file of its own until at most `leave`
    // bytes are free; false when that could not be done.
    bool Fill(int64_t leave = 0);
    // Frees what Fill took.
    void Unfill();
    int64_t FreeBytes() const;

  private:
    std::string PathV;
    bool MountedV = false;
};

} // namespace kt
