// Record operations of the table file: the blank template, appends, edits,
// deletions, auto-increment values and lock information, with every attached
// index file told about each change.
//
//
// Locks (virtual offsets, see dbf_pgfile.cpp): the header lock (page 0) is
// taken, waiting, around every change of the record count and of the
// auto-increment counters; a record lock is taken without waiting, for a new
// record number while appending (the next number is tried when it is held)
// and for an existing record from LockForEdit until SaveEdited or cancel.
//
// Durable changes (SetDurable) sync the table file once. The record, its
// memo blocks (synced before it) and the header count are what a power cut
// must not lose; the index pages can be rebuilt from the records, so they
// are written at once (other processes see them live) and synced only when
// the session ends. What covers them meanwhile is header byte 14:
//   - shared: the kIndexLagMark bit, made durable (the table synced) by the
//     first change of the session that writes index pages, before any of
//     them. Each session that relies on it holds the table stream's claim,
//     a read lock the system drops with its process. An opener under the
//     header lock that finds the bit with nobody holding the claim takes it
//     for a dead session's (a power cut, or a crash): it rebuilds every
//     index. Every change adds the kInFlightMark bit under the header lock
//     and takes it out again, so that one that dies half-way is seen even
//     while the lag is a live session's. The last session to close syncs
//     the index files, then takes the lag bit out.
//   - exclusive: the session's in-flight mark, synced the same way before
//     the first index page; the last flush syncs the index files first.
// What other programs (which ignore byte 14) find after a power cut: the
// table as the last returned change left it, its count agreeing with its
// records, unless the cut came while a change was between its first table
// write and the end of its sync (then the record it was writing may be
// either version, or torn where it crosses a 512-byte sector, and an
// append's count may be one ahead of or behind its record, until an
// opener of ours mends it); index files that may lack the keys of the
// changes of durable sessions that had not ended, or be torn, until an
// opener of ours rebuilds them.
//
// _DBASELOCK field (at least 8 bytes):
//   0 change counter (2, LE, wrapping)  2 hour  3 minute  4 second
//   5 year - 1900  6 month  7 day  8.. computer name, then spaces
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace dbf {

using namespace db;
using namespace detail;

void TDbfFile::PrepareBlankRecord() {
    const int32_t size = RecordSize();
    BlankBuffer.assign(static_cast<size_t>(size) + 1, ' ');
    BlankBuffer[static_cast<size_t>(size)] = 0;
    for (int i = 0; i < FieldDefsV.Count(); ++i) {
        TDbfFieldDef& def = FieldDefsV.Items(i);
        uint8_t* p = BlankBuffer.data() + def.RecordOffset;
        char t = def.NativeFieldType();
        bool binary = t == '+' || t == '@' || t == 'I' || t == 'O' || t == 'Y' || t == '0' ||
                      (t == 'M' && def.Size() == 4) || (t == 'G' && def.Size() == 4) ||
                      (t == 'B' && TableFormatV == tfFoxPro) ||
                      (t == 'T' && TableFormatV == tfFoxPro);
        // New records start with no field null: the null flags are zero.
        if (binary) std::memset(p, 0, static_cast<size_t>(def.Size()));
        if (def.HasDefault && def.DefaultValue()) {
            std::memcpy(p, def.DefaultValue(), static_cast<size_t>(def.Size()));
            MarkNull(BlankBuffer.data(), def, false);
        }
    }
    // FoxPro V and Q fields start empty: length 0 and their bit set, once the
    // null flags above are zero.
    for (int i = 0; i < FieldDefsV.Count(); ++i)
        if (FieldDefsV.Items(i).VarLengthPosition >= 0)
            StoreVarLength(FieldDefsV.Items(i), {}, BlankBuffer.data());
}

void TDbfFile::BlankRecord(uint8_t* buffer) {
    if (BlankBuffer.size() != static_cast<size_t>(RecordSize()) + 1) PrepareBlankRecord();
    std::memcpy(buffer, BlankBuffer.data(), static_cast<size_t>(RecordSize()));
}

int64_t TDbfFile::AutoIncOffset(int k) const {
    // The next value lives in the field's descriptor: dBase VII at 42 of its
    // 48 bytes, FoxPro at 19 of its 32 (with the step at 23).
    return TableFormatV == tfFoxPro ? 32 + 32 * int64_t(k) + 19 : 68 + 48 * int64_t(k) + 42;
}

void TDbfFile::ApplyAutoIncrements(uint8_t* buffer) {
    if (!HasAutoIncV) return;
    std::optional<TPageLock> header;
    if (LockingOn()) header.emplace(*this, 0, true);
    // An exclusive session keeps its header in memory until it flushes, so a
    // counter kept only there would be lost with a killed process while the
    // records it numbered are not (the write log replays them): the next
    // opener would hand their values out again. The file's counter is
    // therefore kept ahead of the values handed out, a block of them at a
    // time, and written before the record that takes the first value of a
    // block; the close stores the exact next value. A kill costs at most the
    // rest of a block, never a value twice.
    const bool reserving = !LockingOn() && GetMode() != faMemoryCreate && GetMode() != faMemoryOpen;
    bool reserved = false;
    for (int k = 0; k < FieldDefsV.Count(); ++k) {
        TDbfFieldDef& def = FieldDefsV.Items(k);
        if (def.NativeFieldType() != '+') continue;
        const bool fox = TableFormatV == tfFoxPro;
        const int64_t at = AutoIncOffset(k);
        const bool inHeader = at + 4 <= HeaderSize();
        uint32_t v = static_cast<uint32_t>(def.AutoIncValue);
        if (LockingOn()) {
            uint8_t raw[4] = {0, 0, 0, 0};
            if (ReadAt(raw, 4, HeaderOffset() + at) == 4) v = rtl::GetLE32(raw);
        }
        // Values count from 1; a counter left at 0 (by earlier writers) gives 1.
        if (v == 0) v = 1;
        uint32_t step = 1;
        if (fox && at + 5 <= HeaderSize() && Header()[at + 4] != 0) step = Header()[at + 4];
        if (fox)
            rtl::PutLE32(buffer + def.RecordOffset, v);
        else
            rtl::PutBE32(buffer + def.RecordOffset, v ^ 0x80000000u);
        const uint32_t next = v + step;
        def.AutoIncValue = static_cast<int32_t>(next);
        if (!inHeader) continue;
        if (!reserving) {
            rtl::PutLE32(Header() + at, next);
            continue;
        }
        // Header() holds what the file holds: the end of the reserved block.
        const uint32_t stored = rtl::GetLE32(Header() + at);
        if (static_cast<int32_t>(stored - next) >= 0) continue;
        const uint32_t room = uint32_t(INT32_MAX) - std::min(next, uint32_t(INT32_MAX));
        const uint32_t block = std::min<uint32_t>(step * (kAutoIncBlock - 1), room);
        rtl::PutLE32(Header() + at, next + block);
        WriteAt(Header() + at, 4, HeaderOffset() + at);
        reserved = CountersReserved = true;
        // Not written: the append fails (AppendRecord sees the error), and
        // the next block is written again.
        if (HasWriteError()) rtl::PutLE32(Header() + at, stored);
    }
    if (!reserving) {
        StoreHeader();
        return;
    }
    MarkHeaderDirty();
    // Durable: the reservation is on the disk before a record that uses it.
    if (reserved && Durable() && !SyncStream()) WriteError = true;
}

void TDbfFile::StoreExactCounters() {
    // Only counters this session reserved ahead are put back: a shared
    // session's header may hold what another process stored since.
    if (!CountersReserved) return;
    CountersReserved = false;
    for (int k = 0; k < FieldDefsV.Count(); ++k) {
        const TDbfFieldDef& def = FieldDefsV.Items(k);
        const int64_t at = AutoIncOffset(k);
        if (def.NativeFieldType() != '+' || at + 4 > HeaderSize()) continue;
        const uint32_t exact = static_cast<uint32_t>(def.AutoIncValue);
        if (exact == 0 || static_cast<int32_t>(rtl::GetLE32(Header() + at) - exact) <= 0) continue;
        rtl::PutLE32(Header() + at, exact);
        MarkHeaderDirty();
    }
}

bool TDbfFile::ReadRecord(int32_t n, uint8_t* buffer) {
    return n >= 1 && ReadPage(n, buffer) == RecordSize();
}

void TDbfFile::BeginChange() {
    if (IndexFilesV.empty() || HeaderSize() <= kInFlightByte) return;
    if (GetMode() == faMemoryCreate || GetMode() == faMemoryOpen) return;
    if (LockingOn()) {
        // Under the header lock, which the caller holds until EndChange,
        // with byte 14 as the file holds it: the in-flight bit is added to
        // a lag mark (a writer that dies half-way is told from a live
        // durable session), which stays.
        Header()[kInFlightByte] |= kInFlightMark;
        if (DurableV && CoverIndexLag()) return;
        WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
        return;
    }
    if (!InFlightMarked) {
        // Exclusive: the mark stays for the session and goes with the last flush.
        Header()[kInFlightByte] = kInFlightMark;
        WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
        if (Stream() && !Stream()->HandOver()) WriteError = true;
        InFlightMarked = true;
        MarkDurable = false;
    }
    // Durable: the mark is on the disk before any index page of the session.
    if (DurableV && !MarkDurable && !HasWriteError()) {
        MarkUnsynced();
        MarkDurable = SyncStream();
    }
}

bool TDbfFile::CoverIndexLag() {
    const bool lagged = (Header()[kInFlightByte] & kIndexLagMark) != 0;
    if (ClaimHeld && MarkDurable && lagged) {
        WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
        return true;
    }
    if (!ClaimHeld) {
        if (!Stream() || !Stream()->HoldClaim(true)) return false;
        ClaimHeld = true;
    }
    Header()[kInFlightByte] |= kIndexLagMark;
    WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
    // Synced even when another session wrote the mark: it may not have
    // lived to sync it. A failure fails the change (the caller sees the
    // write error before it writes anything else).
    MarkUnsynced();
    MarkDurable = !HasWriteError() && SyncStream();
    return true;
}

bool TDbfFile::IndexLagCovered() const {
    if (!DurableV || !MarkDurable || HeaderSize() <= kInFlightByte) return false;
    return LockingOn() ? ClaimHeld && (Header()[kInFlightByte] & kIndexLagMark) : InFlightMarked;
}

bool TDbfFile::LagClaimed() const {
    return ClaimHeld || (Stream() && Stream()->OthersClaim() == 1);
}

bool TDbfFile::LagMarkLive() const {
    return HeaderSize() > kInFlightByte && Header()[kInFlightByte] == kIndexLagMark && LagClaimed();
}

void TDbfFile::EndChange() {
    if (!LockingOn() || HeaderSize() <= kInFlightByte || !(Header()[kInFlightByte] & kInFlightMark))
        return;
    Header()[kInFlightByte] &= uint8_t(~kInFlightMark);
    WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
}

void TDbfFile::HandOver() {
    // Exclusive and memory modes gather writes; a change that returned is
    // handed to the system before it returns, the memo blocks before the
    // record that points to them.
    if (LockingOn() || GetMode() == faMemoryCreate || GetMode() == faMemoryOpen) return;
    if (MemoFileV && MemoFileV->Stream() && !MemoFileV->Stream()->HandOver()) WriteError = true;
    if (Stream() && !Stream()->HandOver()) WriteError = true;
}

int32_t TDbfFile::AppendRecord(uint8_t* buffer) {
    SyncMemoIfDurable();
    // The whole append runs under the header lock, so that appends of several
    // processes follow each other: the number taken is the one after the last
    // whole record, the record reaches the file before the count that claims
    // it, and index keys change under one writer at a time.
    //   1. keys checked (a refused append takes no number and writes nothing)
    //   2. record number locked, the in-flight mark set (with index files)
    //   3. keys inserted, 4. the record and the end marker in one write,
    //   5. the header count raised and the mark cleared in one header write.
    TPageLock header(*this, 0, true);
    if (LockingOn()) LoadHeader();
    ApplyAutoIncrements(buffer);
    int32_t n = RecordCount() + 1;
    // In bulk, the index files are left alone until EndBulkAppend.
    const size_t keyed = BulkAppendV ? 0 : IndexFilesV.size();
    for (size_t i = 0; i < keyed; ++i)
        if (IndexFilesV[i]->InsertWouldViolate(buffer))
            IndexFilesV[i]->RaiseKeyViolation(n, buffer);
    // Another program that follows the record-lock protocol may be writing
    // record n: the next number is tried. Only conflicts make the loop go on
    // (other lock failures raise), and it stops short of the count's limit.
    while (!AcquirePageLock(n, false)) {
        if (n >= INT32_MAX - 1) throw EDbfError(STRING_RECORD_LOCKED, TDbfErrorCode::RecordLocked);
        ++n;
    }
    TPageLock record(*this, n, TPageLock::Adopt);
    AppendingRecNo = n;
    // Shared, the count above has just polled the length, under the header
    // lock that every appender takes: it is the length still.
    AppendSizeBefore = LockingOn() ? KnownSize() : Stream() ? Stream()->Size() : 0;
    struct Done {
        int32_t& v;
        ~Done() { v = 0; }
    } done{AppendingRecNo};

    BeginChange();
    if (HasWriteError()) RollBackAppend(n, buffer, 0, false);
    for (size_t i = 0; i < keyed; ++i) {
        try {
            IndexFilesV[i]->InsertRecordKeys(n, buffer);
        } catch (const EDbfWriteError&) {
            // A tag that could not grow (a full disk) stopped before changing
            // a page; the tags before it in the file take the key back.
            RollBackAppend(n, buffer, i + 1, false);
        }
        if (IndexFilesV[i]->File().HasWriteError()) RollBackAppend(n, buffer, i + 1, true);
    }
    if (LockFieldDefV) StampLockInfo(buffer);
    const size_t size = static_cast<size_t>(RecordSize());
    AppendBuffer.resize(size + 1);
    std::memcpy(AppendBuffer.data(), buffer, size);
    AppendBuffer[size] = 0x1A;
    const int64_t at = PageToOffset(n);
    WriteAt(AppendBuffer.data(), static_cast<int32_t>(size + 1), at);
    if (HasWriteError()) RollBackAppend(n, buffer, keyed, false);
    GrowKnownSize(at + int64_t(size));
    SetHeaderRecordCount(static_cast<uint32_t>(n));
    if (LockingOn()) {
        StampDate();
        Header()[kInFlightByte] &= uint8_t(~kInFlightMark);
        TPagedFile::StoreHeader();
        SyncIfDurable();
        if (HasWriteError()) {
            // The header may not have got there: the count goes back with
            // the record, so that no count claims it without its keys.
            SetHeaderRecordCount(static_cast<uint32_t>(n - 1));
            ClearWriteError();
            TPagedFile::StoreHeader();
            RollBackAppend(n, buffer, keyed, false);
        }
    } else {
        // The count waits for the next flush; with index files the in-flight
        // mark tells a later opener that it may be behind.
        MarkHeaderDirty();
        HandOver();
        SyncIfDurable();
        if (HasWriteError()) {
            SetHeaderRecordCount(static_cast<uint32_t>(n - 1));
            RollBackAppend(n, buffer, keyed, false);
        }
    }
    return n;
}

void TDbfFile::RollBackAppend(int32_t n, const uint8_t* buffer, size_t upto, bool corrupted) {
    bool undone = true;
    for (size_t i = 0; i < upto && i < IndexFilesV.size(); ++i) {
        TAttachedIndex& f = *IndexFilesV[i];
        f.File().ClearWriteError();
        f.DeleteRecordKeys(n, buffer);
        if (f.File().HasWriteError()) {
            f.File().ClearWriteError();
            corrupted = true;
            undone = false;
        }
    }
    ClearWriteError();
    // The file goes back to its length before the append when the failed
    // record (or end marker) grew it: the header lock is held, so nobody
    // appended past record n since.
    if (Stream()) {
        int64_t size = Stream()->Size(), at = PageToOffset(n);
        if (AppendSizeBefore >= at && size <= at + RecordSize() + 1) {
            if (size > AppendSizeBefore) SetFileSize(AppendSizeBefore);
            // The end marker the record began to overwrite goes back.
            if (AppendSizeBefore > at) {
                uint8_t eof = 0x1A;
                UnsyncedV = true;
                Stream()->WriteAt(&eof, 1, at);
            }
            KnownSizeV = Stream()->Size();
            CountStale = true;
        }
    }
    // Keys that could not be taken back keep the mark: the next opener rebuilds.
    if (undone) EndChange();
    // A durable record that is taken back is taken back durably: a power
    // cut must not bring back an append its caller was told failed.
    if (DurableV && LockingOn()) {
        MarkUnsynced();
        SyncStream();
    }
    // Which gathered writes reached the file is not known after a failure:
    // the next append writes its counters' block again.
    StoreExactCounters();
    ClearWriteError();
    ReleasePageLock(n);
    throw EDbfWriteError(corrupted ? STRING_WRITE_INDEX_ERROR : STRING_WRITE_ERROR);
}

void TDbfFile::BeginBulkAppend() {
    RequireExclusive();
    BulkStartCount = RecordCount();
    BulkAppendV = true;
}

void TDbfFile::EndBulkAppend() {
    if (!BulkAppendV) return;
    // Raises on a failure with BulkAppendV still set: AbortBulkAppend follows.
    for (auto& f : IndexFilesV)
        FillIndex(*f, std::string());
    BulkAppendV = false;
}

void TDbfFile::AbortBulkAppend() {
    if (!BulkAppendV) return;
    ClearWriteError();
    bool failed = false;
    // Nobody else appends to a file held deny-write: the records since
    // BeginBulkAppend are the tail. The file is cut to the first of them plus
    // one byte, the end marker in place.
    if (Stream() && RecordCount() > BulkStartCount) CutRecordsAt(PageToOffset(BulkStartCount + 1));
    SetHeaderRecordCount(static_cast<uint32_t>(BulkStartCount));
    MarkHeaderDirty();
    BulkAppendV = false;
    for (auto& f : IndexFilesV) {
        try {
            FillIndex(*f, std::string());
        } catch (const EDbfError&) {
            failed = true;
        }
        failed = f->File().HasWriteError() || failed;
        f->File().ClearWriteError();
    }
    if (failed && HeaderSize() > kInFlightByte) {
        // The tags may hold keys of records that are gone: the mark stays in
        // the file (no flush or close clears it), and the next opener rebuilds.
        InFlightMarked = false;
        Header()[kInFlightByte] = 1;
        WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
    }
    try {
        FlushAll();
    } catch (const EDbfWriteError&) {
        failed = true;
    }
    failed = HasWriteError() || failed;
    ClearWriteError();
    if (failed) throw EDbfWriteError(STRING_WRITE_INDEX_ERROR);
}

void TDbfFile::LockForEdit(int32_t n, uint8_t* buffer) {
    PendingDeleteRecNo = 0;
    // A number past the last record is never locked: an appender may be
    // about to take it, and would skip it.
    if (n < 1 || n > RecordCount())
        throw EDbfError(rtl::Format("Record %d does not exist.", n), TDbfErrorCode::NotFound);
    // Retried every 10 ms, as every waiting lock of the engine, up to the wait.
    for (int32_t waited = 0; !AcquirePageLock(n, false); waited += 10) {
        if (waited >= RecordLockWaitMsV)
            throw EDbfError(STRING_RECORD_LOCKED, TDbfErrorCode::RecordLocked);
        rtl::SleepMs(10);
    }
    if (ReadPage(n, buffer) != RecordSize()) {
        ReleasePageLock(n);
        throw EDbfError(rtl::Format("Record %d does not exist.", n), TDbfErrorCode::NotFound);
    }
    OldRecord.assign(buffer, buffer + RecordSize());
    if (LockFieldDefV) {
        StampLockInfo(buffer);
        WritePage(n, buffer);
        HandOver();
        if (HasWriteError()) {
            // The stamp did not get there: put the record back as it was read.
            ClearWriteError();
            WritePage(n, OldRecord.data());
            HandOver();
            ClearWriteError();
            ReleasePageLock(n);
            throw EDbfWriteError(STRING_WRITE_ERROR);
        }
    }
}

void TDbfFile::SaveEdited(int32_t n, uint8_t* buffer) {
    SyncMemoIfDurable();
    // Key changes run under the header lock, as appends do: every index
    // writer of the table is then alone, from the checks to the last page.
    std::optional<TPageLock> header;
    if (!IndexFilesV.empty()) header.emplace(*this, 0, true);
    // Every file is asked before any changes: a key change refused by one
    // primary tag leaves all tags, and the record, as they were (the record
    // stays locked, so the edit can be mended or cancelled).
    for (auto& f : IndexFilesV)
        if (f->UpdateWouldViolate(n, OldRecord.data(), buffer)) f->RaiseKeyViolation(n, nullptr);
    // The mark as the file holds it now (another session may have set it).
    if (header && LockingOn() && HeaderSize() > kInFlightByte)
        ReadAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
    BeginChange();
    const bool deleting = PendingDeleteRecNo == n && buffer[0] == '*';
    PendingDeleteRecNo = 0;
    size_t updated = 0;
    bool failed = HasWriteError();
    bool rebuildFailed = false; // a rebuilt index is left for the next opener
    while (updated < IndexFilesV.size() && !failed) {
        TAttachedIndex& f = *IndexFilesV[updated++];
        try {
            if (deleting) f.RemoveDeletedRecordKeys(n, buffer);
            f.UpdateRecordKeys(n, OldRecord.data(), buffer);
        } catch (const EDbfWriteError&) {
            failed = true; // a tag that could not grow: undone below
        }
        failed = f.File().HasWriteError() || failed;
    }
    if (!failed) {
        WritePage(n, buffer);
        // A tag that lacked the record's old key was left without its new
        // one: rebuilt from the records, now that the record is written.
        for (auto& f : IndexFilesV)
            if (f->TakeMissingOldKey()) {
                try {
                    FillIndex(*f, std::string());
                } catch (const EDbfError&) {
                    rebuildFailed = true;
                }
                rebuildFailed = f->File().HasWriteError() || rebuildFailed;
                failed = rebuildFailed || failed;
            }
        HandOver();
        SyncIfDurable();
        if (!HasWriteError() && !failed) EndChange();
        failed = HasWriteError();
    }
    if (failed) {
        // Undo: the keys go back to the old record's, the record to its old
        // bytes (a torn write may have reached part of it). Which page writes
        // of a failed key change got to the file is not known, so the undo
        // does not assume any: both keys go, then the old one is put back.
        // The record stays locked, as after a key violation: the edit can be
        // retried or cancelled.
        bool corrupted = rebuildFailed;
        for (size_t i = 0; i < updated; ++i) {
            TAttachedIndex& f = *IndexFilesV[i];
            f.File().ClearWriteError();
            f.DeleteRecordKeys(n, buffer);
            f.DeleteRecordKeys(n, OldRecord.data());
            try {
                f.InsertRecordKeys(n, OldRecord.data());
            } catch (const EDbfWriteError&) {
                corrupted = true;
            }
            if (f.File().HasWriteError()) corrupted = true;
            f.File().ClearWriteError();
        }
        ClearWriteError();
        WritePage(n, OldRecord.data());
        HandOver();
        SyncIfDurable();
        ClearWriteError();
        // Tags that could not be put back keep the mark: the next opener rebuilds.
        if (!corrupted) {
            if (LockingOn() && HeaderSize() > kInFlightByte)
                Header()[kInFlightByte] |= kInFlightMark;
            EndChange();
        }
        ClearWriteError();
        throw EDbfWriteError(corrupted ? STRING_WRITE_INDEX_ERROR : STRING_WRITE_ERROR);
    }
    header.reset();
    ReleasePageLock(n);
}

void TDbfFile::NotifyDeleted(int32_t n, uint8_t*) {
    // The keys a deleted record may not keep go when the record is written
    // (SaveEdited), in the same change: a cancelled deletion keeps them, and
    // a writer that dies in between leaves the tags and the record agreeing.
    PendingDeleteRecNo = n;
}

void TDbfFile::RemoveAppended(const std::vector<int32_t>& records) {
    if (records.empty()) return;
    bool failed = false;
    std::vector<uint8_t> buffer(static_cast<size_t>(RecordSize()));
    std::vector<int32_t> mine(records);
    std::sort(mine.begin(), mine.end());
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
        int32_t n = *it;
        bool locked = AcquirePageLock(n, true);
        if (ReadPage(n, buffer.data()) == RecordSize()) {
            for (auto& f : IndexFilesV) {
                f->DeleteRecordKeys(n, buffer.data());
                failed = f->File().HasWriteError() || failed;
                f->File().ClearWriteError();
            }
            // Whatever happens to the tail below, a record left behind reads
            // as deleted, never as a measurement nobody asked for.
            buffer[0] = '*';
            WritePage(n, buffer.data());
        }
        if (locked) ReleasePageLock(n);
    }
    // The records of ours that end the file go: the file is cut to the first
    // of them plus one byte, which becomes the end marker in place (a full
    // disk has room for a byte it already holds, not for a new one).
    bool locked = AcquirePageLock(0, true);
    if (LockingOn()) LoadHeader();
    int32_t count = RecordCount();
    int32_t keep = count;
    for (auto it = mine.rbegin(); it != mine.rend() && *it == keep; ++it)
        --keep;
    if (keep < count && Stream()) {
        CutRecordsAt(PageToOffset(keep + 1));
        SetHeaderRecordCount(static_cast<uint32_t>(keep));
        TPagedFile::StoreHeader();
        SaveHeader();
    }
    if (locked) ReleasePageLock(0);
    try {
        FlushAll();
    } catch (const EDbfWriteError&) {
        failed = true;
    }
    SyncIfDurable();
    failed = HasWriteError() || failed;
    ClearWriteError();
    if (failed) throw EDbfWriteError(STRING_WRITE_INDEX_ERROR);
}

void TDbfFile::StampLockInfo(uint8_t* buffer) {
    if (!LockFieldDefV || LockFieldDefV->Size() < 8) return;
    uint8_t* p = buffer + LockFieldDefV->RecordOffset;
    rtl::PutLE16(p, static_cast<uint16_t>(rtl::GetLE16(p) + 1));
    int hh, nn, ss, ms, y, m, d;
    rtl::TDateTime now = rtl::Now();
    rtl::DecodeTime(now, hh, nn, ss, ms);
    rtl::DecodeDate(now, y, m, d);
    p[2] = static_cast<uint8_t>(hh);
    p[3] = static_cast<uint8_t>(nn);
    p[4] = static_cast<uint8_t>(ss);
    p[5] = static_cast<uint8_t>(std::clamp(y - 1900, 0, 255));
    p[6] = static_cast<uint8_t>(m);
    p[7] = static_cast<uint8_t>(d);
    std::memset(p + 8, ' ', static_cast<size_t>(LockFieldDefV->Size() - 8));
    const std::string& name = DbfGlobals().ComputerName;
    std::memcpy(p + 8, name.data(),
                std::min<size_t>(static_cast<size_t>(LockInfoLengthV), name.size()));
}

} // namespace dbf
