// A disk that fails on demand and loses power on demand, for the tests of
// write failures and crash safety.
//
// While a TFaultDisk lives, every file stream the engine opens goes through
// it (rtl::SetFileOpener): the real file is still opened, locked and written,
// but each operation is counted first, so a test can make the Nth operation
// of the kinds it chooses fail (a full disk, a failing flush or sync, a lock
// the system refuses), from then on or once.
//
// It also keeps, per file, what a power cut would leave: the bytes as they
// were at the last sync (the durable image) and every write and length change
// since, in order. A cut at the Nth write stops the machine there: that write
// and every later operation of any stream fails. ApplyPowerCut then rewrites
// each file as the disk would hold it after the power came back: the durable
// image, and of every later write each 512-byte sector kept or lost at random
// (disks reorder and tear unsynced writes at sector granularity), each length
// change kept or lost.
#pragma once

#include "platform/rtl/rtl_classes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kt {

enum TFaultKind : unsigned {
    fkRead = 1,
    fkWrite = 2, // writes, length changes and space reservations
    fkFlush = 4,
    fkSync = 8,
    fkLock = 16,
    fkAll = 31,
};

class TFaultDisk {
  public:
    TFaultDisk();
    ~TFaultDisk();
    TFaultDisk(const TFaultDisk&) = delete;
    TFaultDisk& operator=(const TFaultDisk&) = delete;

    // ---- failures: the FailAt-th operation (1-based) of the FailKinds fails;
    // with FailOnward every later one of those kinds fails too. 0: none.
    unsigned FailKinds = fkAll;
    int64_t FailAt = 0;
    bool FailOnward = false;
    // A failing write first moves the first half of its bytes (as a write
    // that ran out of space part-way does).
    bool ShortWrites = false;
    // A full disk rather than a failing one: from FailAt on, only the writes
    // that would grow a file fail (space for bytes already there stays).
    bool FullDisk = false;
    // Sets FailKinds and FailAt and starts counting from here.
    void Arm(unsigned kinds, int64_t at) {
        FailKinds = kinds;
        FailAt = at;
        CountedV = FailuresV = 0;
    }
    // Operations of the FailKinds counted so far, and how many failed.
    int64_t Counted() const { return CountedV; }
    int64_t Failures() const { return FailuresV; }

    // ---- power cut: the CutAtWrite-th write (1-based) never reaches the
    // disk and every later operation fails. 0: no cut.
    int64_t CutAtWrite = 0;
    // The same at the CutAtSync-th sync (1-based): the power goes while the
    // disk makes that file durable, so the sync never returns and what it was
    // to make durable is kept or lost as every unsynced write is. 0: none.
    int64_t CutAtSync = 0;
    bool CutHappened() const { return Cut; }
    int64_t Writes() const { return WritesV; }
    int64_t Syncs() const { return SyncsV; }

    // Rewrites every file this disk saw as it would read after the power came
    // back. Call once every stream is closed. Afterwards the files count as
    // synced and counting starts again.
    void ApplyPowerCut(uint32_t seed);
    // The worst such disk: every write since the last sync of its file is
    // lost, none kept or torn.
    bool LoseEveryUnsyncedWrite = false;
    // Forgets what was recorded and counted: the files as they are now count
    // as synced; failures and the cut are disarmed.
    void Reset();

    // Used by the streams.
    struct TPending {
        bool Truncate = false;
        int64_t Offset = 0; // write offset, or the new length
        std::vector<uint8_t> Bytes;
    };
    struct TFile {
        std::vector<uint8_t> Durable;
        std::vector<TPending> Pending;
    };
    bool Fails(TFaultKind kind, bool grows = true);
    bool CutNow();     // a write is starting: true when it is the cut one (or later)
    bool CutSyncNow(); // a sync is starting: the same for syncs
    TFile& Track(const std::string& path);
    void Synced(const std::string& path);

  private:
    rtl::TFileOpener Previous;
    std::map<std::string, TFile> Files;
    int64_t CountedV = 0;
    int64_t FailuresV = 0;
    int64_t WritesV = 0;
    int64_t SyncsV = 0;
    int64_t SyncsStarted = 0;
    bool Cut = false;
};

} // namespace kt
