// Imports that are all or nothing, against a kill too.
//
// Header bytes while an import is in flight (see kImportMarkByte):
//   OFFSET SIZE MEANING
//   16     4    "KIMP"
//   20     4    the record count before the import (LE32)
// Invariants: in shared modes the importer holds the header lock from the
// mark's write to its removal, so no other writer appends in between and
// every record after the recorded count is the import's; a mark seen under
// the header lock is therefore one a dead importer left. The mark reaches
// the file (synced) before the first record of the import, and goes only
// after the import's last record and count did.
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"

#include <cstring>
#include <vector>

namespace dbf {

namespace {
constexpr char kImportMark[4] = {'K', 'I', 'M', 'P'};
} // namespace

std::optional<uint32_t> TDbfFile::InterruptedImportStart() const {
    if (!Header() || HeaderSize() < kImportMarkByte + 8) return std::nullopt;
    if (std::memcmp(Header() + kImportMarkByte, kImportMark, 4) != 0) return std::nullopt;
    return rtl::GetLE32(Header() + kImportMarkByte + 4);
}

void TDbfFile::BeginImport() {
    if (ImportingV) return;
    if (GetMode() == faReadOnly) throw EDbfError(STRING_NEED_WRITE_ACCESS, TDbfErrorCode::ReadOnly);
    if (LockingOn()) {
        RequirePageLock(0);
        ImportLockHeld = true;
        LoadHeader();
    }
    ImportingV = true;
    // A memory table dies with its process: it needs no mark.
    if (GetMode() == faMemoryCreate || GetMode() == faMemoryOpen ||
        HeaderSize() < kImportMarkByte + 8)
        return;
    uint8_t* mark = Header() + kImportMarkByte;
    std::memcpy(ImportSavedBytes, mark, 8);
    std::memcpy(mark, kImportMark, 4);
    rtl::PutLE32(mark + 4, HeaderRecordCount());
    WriteAt(mark, 8, HeaderOffset() + kImportMarkByte);
    if (!LockingOn() && Stream() && !Stream()->HandOver()) WriteError = true;
    if (!HasWriteError() && !SyncStream()) WriteError = true;
    if (HasWriteError()) {
        // Not in the file, or not known to be: put back what was there.
        std::memcpy(mark, ImportSavedBytes, 8);
        ClearWriteError();
        WriteAt(mark, 8, HeaderOffset() + kImportMarkByte);
        ClearWriteError();
        EndImportHold();
        throw EDbfWriteError(STRING_WRITE_ERROR);
    }
    ImportMarkWritten = true;
}

void TDbfFile::FinishImport() {
    if (!ImportingV) return;
    if (!ImportMarkWritten) {
        EndImportHold();
        return;
    }
    // The header as the appends left it (their count), the mark taken out.
    if (LockingOn()) LoadHeader();
    WriteAt(ImportSavedBytes, 8, HeaderOffset() + kImportMarkByte);
    if (!LockingOn() && Stream() && !Stream()->HandOver()) WriteError = true;
    if (!HasWriteError() && Durable() && !SyncStream()) WriteError = true;
    const bool failed = HasWriteError();
    ClearWriteError();
    // Failed: the header keeps the mark, in memory too, so that no later
    // store of this header takes it out.
    if (!failed) std::memcpy(Header() + kImportMarkByte, ImportSavedBytes, 8);
    EndImportHold();
    if (failed) throw EDbfWriteError(STRING_WRITE_ERROR);
}

void TDbfFile::EndImportHold() {
    ImportingV = false;
    ImportMarkWritten = false;
    if (ImportLockHeld) {
        ImportLockHeld = false;
        ReleasePageLock(0);
    }
}

int32_t TDbfFile::ImportRecords(const std::function<bool(uint8_t*)>& next, bool bulk,
                                bool* takenBack) {
    if (takenBack) *takenBack = true;
    const bool durable = Durable();
    std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
    // One by one, the numbers taken, for a take-back record by record; in
    // bulk the records are the table's tail and the abort cuts them off.
    std::vector<int32_t> appended;
    int32_t count = 0;
    BeginImport();
    SetDurable(false);
    try {
        if (bulk) BeginBulkAppend();
        while (next(record.data())) {
            // A memo value written while the record was filled.
            if (MemoFileV && MemoFileV->HasWriteError()) {
                MemoFileV->ClearWriteError();
                throw EDbfWriteError(STRING_WRITE_ERROR);
            }
            const int32_t n = AppendRecord(record.data());
            if (!bulk) appended.push_back(n);
            ++count;
        }
        if (bulk) EndBulkAppend();
        SetDurable(durable);
        if (durable) SyncFiles();
        FinishImport();
    } catch (...) {
        SetDurable(durable);
        try {
            if (BulkAppending())
                AbortBulkAppend();
            else
                RemoveAppended(appended);
            if (durable) SyncFiles();
            FinishImport();
        } catch (const std::exception&) {
            if (takenBack) *takenBack = false;
            // The mark stays for the next opener; the header lock goes.
            EndImportHold();
        }
        throw;
    }
    return count;
}

} // namespace dbf
