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
        : disk_(disk), path_(std::move(path)), inner_(std::move(inner)) {
        disk_.Track(path_);
    }

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        if (disk_.CutHappened() || disk_.Fails(fkRead)) {
            position_ = offset;
            return 0;
        }
        int64_t n = inner_->ReadAt(buffer, count, offset);
        position_ = inner_->Position();
        return n;
    }

    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override {
        if (count <= 0) return 0;
        if (disk_.CutNow()) {
            position_ = offset;
            rtl::NoteWriteErrno(EIO);
            return 0;
        }
        int64_t want = count;
        int64_t size = inner_->Size();
        bool fails = disk_.Fails(fkWrite, offset + count > size);
        if (fails) {
            // A full disk still takes the bytes up to the end of the file.
            want = disk_.FullDisk ? std::max<int64_t>(size - offset, 0) : 0;
            if (disk_.ShortWrites) want = std::max(want, count / 2);
            rtl::NoteWriteErrno(ENOSPC);
            if (want == 0) {
                position_ = offset;
                return 0;
            }
        }
        int64_t n = inner_->WriteAt(buffer, want, offset);
        if (n > 0) {
            const auto* p = static_cast<const uint8_t*>(buffer);
            disk_.Track(path_).Pending.push_back({false, offset, {p, p + n}});
        }
        position_ = inner_->Position();
        return n;
    }

    int64_t Size() override { return inner_->Size(); }

    bool SetSize(int64_t size) override {
        if (disk_.CutNow() || disk_.Fails(fkWrite, size > inner_->Size())) return false;
        if (!inner_->SetSize(size)) return false;
        disk_.Track(path_).Pending.push_back({true, size, {}});
        return true;
    }

    bool Reserve(int64_t end) override {
        if (disk_.CutHappened() || disk_.Fails(fkWrite, end > inner_->Size())) return false;
        return inner_->Reserve(end);
    }

    bool LockRange(uint32_t offset, uint32_t length, bool& violation) override {
        if (disk_.CutHappened() || disk_.Fails(fkLock)) {
            violation = false;
            errno = ENOLCK;
            return false;
        }
        return inner_->LockRange(offset, length, violation);
    }

    bool UnlockRange(uint32_t offset, uint32_t length) override {
        return inner_->UnlockRange(offset, length);
    }

    bool HoldClaim(bool on) override {
        if (on && (disk_.CutHappened() || disk_.Fails(fkLock))) return false;
        return inner_->HoldClaim(on);
    }

    int OthersClaim() override { return inner_->OthersClaim(); }

    bool Flush() override {
        if (disk_.CutHappened() || disk_.Fails(fkFlush)) return false;
        return inner_->Flush();
    }

    bool Sync() override {
        if (disk_.CutSyncNow() || disk_.Fails(fkSync)) return false;
        // The real file is on whatever the test folder lives on; what a power
        // cut keeps is decided by the recorded image, so no real sync is needed.
        disk_.Synced(path_);
        return true;
    }

  private:
    TFaultDisk& disk_;
    std::string path_;
    std::unique_ptr<rtl::TStream> inner_;
};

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
    previous_ = rtl::SetFileOpener([this](const std::string& path, rtl::TFileAccess access,
                                          rtl::TFileShare share, bool create) {
        auto inner = std::make_unique<rtl::TFileStream>(path, access, share, create);
        return std::make_unique<TFaultStream>(*this, path, std::move(inner));
    });
}

TFaultDisk::~TFaultDisk() {
    rtl::SetFileOpener(std::move(previous_));
}

bool TFaultDisk::Fails(TFaultKind kind, bool grows) {
    if (!(FailKinds & kind)) return false;
    ++counted_;
    bool fail = FailAt > 0 && (counted_ == FailAt || (FailOnward && counted_ > FailAt));
    if (kind == fkWrite && FullDisk && counted_ >= FailAt && FailAt > 0) fail = grows;
    if (fail) ++failures_;
    return fail;
}

bool TFaultDisk::CutNow() {
    if (cut_) return true;
    ++writes_;
    if (CutAtWrite > 0 && writes_ >= CutAtWrite) cut_ = true;
    return cut_;
}

bool TFaultDisk::CutSyncNow() {
    if (cut_) return true;
    ++syncsStarted_;
    if (CutAtSync > 0 && syncsStarted_ >= CutAtSync) cut_ = true;
    return cut_;
}

TFaultDisk::TFile& TFaultDisk::Track(const std::string& path) {
    auto it = files_.find(path);
    if (it != files_.end()) return it->second;
    TFile& f = files_[path];
    if (Exists(path)) f.Durable = ReadFile(path);
    return f;
}

void TFaultDisk::Synced(const std::string& path) {
    ++syncs_;
    TFile& f = Track(path);
    for (const TPending& p : f.Pending)
        Apply(f.Durable, p);
    f.Pending.clear();
}

void TFaultDisk::ApplyPowerCut(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& [path, f] : files_) {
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

void TFaultDisk::Reset() {
    for (auto& [path, f] : files_) {
        f.Durable = Exists(path) ? ReadFile(path) : std::vector<uint8_t>();
        f.Pending.clear();
    }
    FailAt = 0;
    FailOnward = false;
    CutAtWrite = CutAtSync = 0;
    LoseEveryUnsyncedWrite = false;
    cut_ = false;
    counted_ = failures_ = writes_ = syncs_ = syncsStarted_ = 0;
}

} // namespace kt
