/*
 * Puts files opened through the rtl file opener behind a simulated disk that can refuse chosen
 * calls or lose power at a chosen write or sync. Each stream asks the shared TFaultDisk before
 * passing a call to the real file, and records the bytes that got there as pending. A successful
 * sync folds the pending changes of that path into its durable image. After a cut, ApplyPowerCut
 * builds what survived from both and writes it over the real file. The streams hold a reference to
 * the disk, so it must outlive them.
 */
#include "tests/support/fault_disk.h"

#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <random>

namespace kt {

namespace {

constexpr int64_t kSector = 512;

// A file stream seen through the disk: counts, fails, records.
class TFaultStream : public rtl::TStream {
  public:
    TFaultStream(TFaultDisk& disk, std::string path, std::unique_ptr<rtl::TStream> inner)
        : Disk(disk), PathV(std::move(path)), InnerV(std::move(inner)) {
        Disk.Track(PathV);
    }

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        if (Disk.CutHappened() || Disk.Fails(fkRead)) {
            PositionV = offset;
            return 0;
        }
        int64_t n = InnerV->ReadAt(buffer, count, offset);
        PositionV = InnerV->Position();
        return n;
    }

    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override {
        if (count <= 0) return 0;
        // The write that triggers the cut is itself refused, so nothing of it reaches the file or
        // the pending list.
        if (Disk.CutNow()) {
            PositionV = offset;
            WriteErrnoV = EIO;
            return 0;
        }
        int64_t want = count;
        int64_t size = InnerV->Size();
        bool fails = Disk.Fails(fkWrite, offset + count > size);
        if (fails) {
            // A full disk still takes the bytes up to the end of the file.
            want = Disk.FullDisk ? std::max<int64_t>(size - offset, 0) : 0;
            // With 100 bytes in the file, 40 bytes at offset 90 fit only 10 on a full disk; a
            // short write raises that to 20.
            if (Disk.ShortWrites) want = std::max(want, count / 2);
            WriteErrnoV = ENOSPC;
            if (want == 0) {
                PositionV = offset;
                return 0;
            }
        }
        int64_t n = InnerV->WriteAt(buffer, want, offset);
        if (n > 0) {
            const auto* p = static_cast<const uint8_t*>(buffer);
            // Only the n bytes the inner stream took are recorded, since a power cut can lose no
            // more than that.
            Disk.Track(PathV).Pending.push_back({false, offset, {p, p + n}});
        }
        PositionV = InnerV->Position();
        return n;
    }

    int64_t Size() override { return InnerV->Size(); }

    bool SetSize(int64_t size) override {
        if (Disk.CutNow()) return Failed(EIO);
        if (Disk.Fails(fkWrite, size > InnerV->Size())) return Failed(ENOSPC);
        if (!InnerV->SetSize(size)) return Failed(InnerV->WriteErrno());
        Disk.Track(PathV).Pending.push_back({true, size, {}});
        return true;
    }

    bool Reserve(int64_t end) override {
        // Reserving does not advance the write count that triggers a cut, and leaves nothing
        // pending, but it does count as a write for Fails.
        if (Disk.CutHappened()) return Failed(EIO);
        if (Disk.Fails(fkWrite, end > InnerV->Size())) return Failed(ENOSPC);
        return InnerV->Reserve(end) || Failed(InnerV->WriteErrno());
    }

    bool LockRange(uint32_t offset, uint32_t length, bool& violation) override {
        if (Disk.CutHappened() || Disk.Fails(fkLock)) {
            // Clearing violation lets the caller tell a failing lock call from a range held by
            // someone else.
            violation = false;
            errno = ENOLCK;
            return false;
        }
        return InnerV->LockRange(offset, length, violation);
    }

    bool UnlockRange(uint32_t offset, uint32_t length) override {
        return InnerV->UnlockRange(offset, length);
    }

    bool HoldClaim(bool on) override {
        // Only taking a claim can fail; releasing one still reaches the inner stream after a cut.
        if (on && (Disk.CutHappened() || Disk.Fails(fkLock))) return false;
        return InnerV->HoldClaim(on);
    }

    int OthersClaim() override { return InnerV->OthersClaim(); }

    bool Flush() override {
        // A flush leaves the pending list alone, so flushed bytes can still be lost until a sync.
        if (Disk.CutHappened() || Disk.Fails(fkFlush)) return Failed(EIO);
        return InnerV->Flush() || Failed(InnerV->WriteErrno());
    }

    bool Sync() override {
        // A cut here comes before Synced, so the writes this sync was meant to secure stay
        // pending.
        if (Disk.CutSyncNow() || Disk.Fails(fkSync)) return Failed(EIO);
        // The real file is on whatever the test folder lives on; what a power
        // cut keeps is decided by the recorded image, so no real sync is needed.
        Disk.Synced(PathV);
        return true;
    }

  private:
    bool Failed(int err) {
        WriteErrnoV = err;
        return false;
    }

    TFaultDisk& Disk;
    std::string PathV;
    std::unique_ptr<rtl::TStream> InnerV;
};

// Replays one change on an image; a write or size beyond its end fills the gap with zeros.
void Apply(std::vector<uint8_t>& image, const TFaultDisk::TPending& p) {
    if (p.Truncate) {
        image.resize(static_cast<size_t>(p.Offset), 0);
        return;
    }
    size_t end = static_cast<size_t>(p.Offset) + p.Bytes.size();
    if (image.size() < end) image.resize(end, 0);
    std::copy(p.Bytes.begin(), p.Bytes.end(), image.begin() + p.Offset);
}

} // namespace

TFaultDisk::TFaultDisk() {
    Previous = rtl::SetFileOpener([this](const std::string& path, rtl::TFileAccess access,
                                         rtl::TFileShare share, bool create) {
        auto inner = std::make_unique<rtl::TFileStream>(path, access, share, create);
        return std::make_unique<TFaultStream>(*this, path, std::move(inner));
    });
}

TFaultDisk::~TFaultDisk() {
    rtl::SetFileOpener(std::move(Previous));
}

// Counts only calls of the kinds in FailKinds. With FailAt 3 the third such call fails, and later
// ones too if FailOnward is set. FullDisk replaces that rule for writes: from the third counted
// call on, those that grow the file fail and the others pass.
bool TFaultDisk::Fails(TFaultKind kind, bool grows) {
    if (!(FailKinds & kind)) return false;
    ++CountedV;
    bool fail = FailAt > 0 && (CountedV == FailAt || (FailOnward && CountedV > FailAt));
    if (kind == fkWrite && FullDisk && CountedV >= FailAt && FailAt > 0) fail = grows;
    if (fail) ++FailuresV;
    return fail;
}

// With CutAtWrite 3, two writes or size changes get through; the third and everything after it are
// refused.
bool TFaultDisk::CutNow() {
    if (Cut) return true;
    ++WritesV;
    if (CutAtWrite > 0 && WritesV >= CutAtWrite) Cut = true;
    return Cut;
}

bool TFaultDisk::CutSyncNow() {
    if (Cut) return true;
    ++SyncsStarted;
    if (CutAtSync > 0 && SyncsStarted >= CutAtSync) Cut = true;
    return Cut;
}

// What the file holds when first seen counts as durable; opening it again keeps the recorded image
// and pending list.
TFaultDisk::TFile& TFaultDisk::Track(const std::string& path) {
    auto it = Files.find(path);
    if (it != Files.end()) return it->second;
    TFile& f = Files[path];
    if (Exists(path)) f.Durable = ReadFile(path);
    return f;
}

void TFaultDisk::Synced(const std::string& path) {
    ++SyncsV;
    TFile& f = Track(path);
    for (const TPending& p : f.Pending)
        Apply(f.Durable, p);
    f.Pending.clear();
}

// Pending changes are taken in order but each meets its own fate, so a later write may survive an
// earlier one. The same seed gives the same outcome for the same recorded changes.
void TFaultDisk::ApplyPowerCut(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& [path, f] : Files) {
        std::vector<uint8_t> image = f.Durable;
        for (const TPending& p : f.Pending) {
            switch (LoseEveryUnsyncedWrite ? 1 : rng() % 3) {
            case 0: // reached the disk whole
                Apply(image, p);
                break;
            case 1: // lost
                break;
            default: // torn: each sector it touches kept or lost on its own
                if (p.Truncate) {
                    if (rng() % 2) Apply(image, p);
                    break;
                }
                for (int64_t at = p.Offset; at < p.Offset + int64_t(p.Bytes.size());) {
                    // Pieces end at sector boundaries: 100 bytes at offset 500 split into 500 to
                    // 512 and 512 to 600.
                    int64_t next = std::min<int64_t>((at / kSector + 1) * kSector,
                                                     p.Offset + int64_t(p.Bytes.size()));
                    if (rng() % 2) {
                        TPending piece{false,
                                       at,
                                       {p.Bytes.begin() + (at - p.Offset),
                                        p.Bytes.begin() + (next - p.Offset)}};
                        Apply(image, piece);
                    }
                    at = next;
                }
            }
        }
        WriteFile(path, image);
        f.Durable = std::move(image);
        f.Pending.clear();
    }
    Reset();
}

// Takes the files as they now stand as durable and clears the failure and cut settings, so a test
// must set its next fault afterwards. FailKinds, FullDisk and ShortWrites keep their values but do
// nothing while FailAt is 0.
void TFaultDisk::Reset() {
    for (auto& [path, f] : Files) {
        f.Durable = Exists(path) ? ReadFile(path) : std::vector<uint8_t>();
        f.Pending.clear();
    }
    FailAt = 0;
    FailOnward = false;
    CutAtWrite = CutAtSync = 0;
    LoseEveryUnsyncedWrite = false;
    Cut = false;
    CountedV = FailuresV = WritesV = SyncsV = SyncsStarted = 0;
}

} // namespace kt
