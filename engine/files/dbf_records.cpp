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
// _DBASELOCK field (at least 8 bytes):
//   0 change counter (2, LE, wrapping)  2 hour  3 minute  4 second
//   5 year - 1900  6 month  7 day  8.. computer name, then spaces
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dbf {

using namespace db;
using namespace detail;

void TDbfFile::PrepareBlankRecord() {
    const int32_t size = RecordSize();
    BlankBuffer.assign(static_cast<size_t>(size) + 1, ' ');
    BlankBuffer[static_cast<size_t>(size)] = 0;
    for (int i = 0; i < FieldDefs.Count(); ++i) {
        TDbfFieldDef& def = FieldDefs.Items(i);
        uint8_t* p = BlankBuffer.data() + def.RecordOffset;
        char t = def.NativeFieldType();
        bool binary = t == '+' || t == '@' || t == 'I' || t == 'O' || t == 'Y' || t == '0' ||
                      (t == 'M' && def.Size() == 4) || (t == 'G' && def.Size() == 4) ||
                      (t == 'B' && TableFormat == tfFoxPro) ||
                      (t == 'T' && TableFormat == tfFoxPro);
        // New records start with no field null: the null flags are zero.
        if (binary) std::memset(p, 0, static_cast<size_t>(def.Size()));
        if (def.HasDefault && def.DefaultValue()) {
            std::memcpy(p, def.DefaultValue(), static_cast<size_t>(def.Size()));
            MarkNull(BlankBuffer.data(), def, false);
        }
    }
}

void TDbfFile::BlankRecord(uint8_t* buffer) {
    if (BlankBuffer.size() != static_cast<size_t>(RecordSize()) + 1) PrepareBlankRecord();
    std::memcpy(buffer, BlankBuffer.data(), static_cast<size_t>(RecordSize()));
}

void TDbfFile::ApplyAutoIncrements(uint8_t* buffer) {
    if (!HasAutoInc) return;
    bool locked = false;
    if (LockingOn()) locked = AcquirePageLock(0, true);
    for (int k = 0; k < FieldDefs.Count(); ++k) {
        TDbfFieldDef& def = FieldDefs.Items(k);
        if (def.NativeFieldType() != '+') continue;
        int64_t at = 68 + 48 * int64_t(k) + 42;
        uint32_t v = static_cast<uint32_t>(def.AutoIncValue);
        if (LockingOn()) {
            uint8_t raw[4] = {0, 0, 0, 0};
            if (ReadAt(raw, 4, at) == 4) v = rtl::GetLE32(raw);
        }
        rtl::PutBE32(buffer + def.RecordOffset, v ^ 0x80000000u);
        def.AutoIncValue = static_cast<int32_t>(v + 1);
        if (at + 4 <= HeaderSize()) rtl::PutLE32(Header() + at, v + 1);
    }
    StoreHeader();
    if (locked) ReleasePageLock(0);
}

bool TDbfFile::ReadRecord(int32_t n, uint8_t* buffer) {
    return n >= 1 && ReadPage(n, buffer) == RecordSize();
}

int32_t TDbfFile::AppendRecord(uint8_t* buffer) {
    // The next free number is the first one whose lock can be had and which
    // the file does not hold as a record yet: another process may have
    // appended record n and released its lock between our count and our
    // lock, and taking n then would write over its record.
    int32_t n = RecordCount() + 1;
    for (;;) {
        if (!AcquirePageLock(n, false)) {
            ++n;
            continue;
        }
        // With the lock held nobody else can be writing record n: it is free
        // unless the file holds it as a written record (a gap left while its
        // owner was still busy, or an end marker, is not one).
        if (RecordCount() < n) break;
        uint8_t flag = 0;
        if (ReadAt(&flag, 1, PageToOffset(n)) == 1 && flag != ' ' && flag != '*') break;
        ReleasePageLock(n);
        ++n;
    }
    AppendingRecNo = n;
    AppendSizeBefore = Stream() ? Stream()->Size() : 0;
    struct Done {
        int32_t& v;
        ~Done() { v = 0; }
    } done{AppendingRecNo};
    try {
        ApplyAutoIncrements(buffer);
    } catch (...) {
        ReleasePageLock(n);
        throw;
    }
    for (auto& f : IndexFiles) {
        if (f->InsertWouldViolate(buffer)) {
            ReleasePageLock(n);
            f->RaiseKeyViolation(n, buffer);
        }
    }
    for (size_t i = 0; i < IndexFiles.size(); ++i) {
        IndexFiles[i]->InsertRecordKeys(n, buffer);
        if (IndexFiles[i]->HasWriteError()) RollBackAppend(n, buffer, i + 1, true);
    }
    AcquirePageLock(0, true);
    if (LockingOn()) LoadHeader();
    const uint32_t raised = HeaderRecordCount() + 1;
    SetHeaderRecordCount(raised);
    StoreHeader();
    if (HasWriteError()) {
        // The header or the end marker did not reach the file. The count goes
        // back in the header copy, and in the file when the raised one got there.
        if (LockingOn()) LoadHeader();
        if (HeaderRecordCount() == raised) {
            SetHeaderRecordCount(raised - 1);
            TPagedFile::StoreHeader();
        }
    }
    ReleasePageLock(0);
    if (HasWriteError()) RollBackAppend(n, buffer, IndexFiles.size(), false);
    if (LockFieldDef) StampLockInfo(buffer);
    WritePage(n, buffer);
    SyncIfDurable();
    ReleasePageLock(n);
    if (HasWriteError()) {
        AcquirePageLock(0, true);
        if (LockingOn()) LoadHeader();
        SetHeaderRecordCount(HeaderRecordCount() - 1);
        TPagedFile::StoreHeader();
        ReleasePageLock(0);
        RollBackAppend(n, buffer, IndexFiles.size(), false);
    }
    return n;
}

void TDbfFile::RollBackAppend(int32_t n, const uint8_t* buffer, size_t upto, bool corrupted) {
    for (size_t i = 0; i < upto && i < IndexFiles.size(); ++i) {
        TIndexFile& f = *IndexFiles[i];
        f.ClearWriteError();
        f.DeleteRecordKeys(n, buffer);
        if (f.HasWriteError()) {
            f.ClearWriteError();
            corrupted = true;
        }
    }
    ClearWriteError();
    // The file goes back to its length before the append when the failed
    // record (or end marker) grew it and nobody appended past record n since
    // (the lock on n is still held, so nobody can be writing n itself).
    if (Stream()) {
        bool locked = AcquirePageLock(0, true);
        int64_t size = Stream()->Size(), at = PageToOffset(n);
        if (size > AppendSizeBefore && size <= at + RecordSize() && AppendSizeBefore >= at) {
            Stream()->SetSize(AppendSizeBefore);
            if (AppendSizeBefore > at) {
                uint8_t eof = 0x1A;
                Stream()->WriteAt(&eof, 1, at);
            }
            KnownSizeV = Stream()->Size();
            CountStale = true;
        }
        if (locked) ReleasePageLock(0);
    }
    ReleasePageLock(n);
    throw EDbfWriteError(corrupted ? STRING_WRITE_INDEX_ERROR : STRING_WRITE_ERROR);
}

void TDbfFile::LockForEdit(int32_t n, uint8_t* buffer) {
    if (!AcquirePageLock(n, false)) throw EDbfError(STRING_RECORD_LOCKED);
    if (ReadPage(n, buffer) != RecordSize()) {
        ReleasePageLock(n);
        throw EDbfError(rtl::Format("Record %d does not exist.", n));
    }
    OldRecord.assign(buffer, buffer + RecordSize());
    if (LockFieldDef) {
        StampLockInfo(buffer);
        WritePage(n, buffer);
        if (HasWriteError()) {
            // The stamp did not get there: put the record back as it was read.
            ClearWriteError();
            WritePage(n, OldRecord.data());
            ClearWriteError();
            ReleasePageLock(n);
            throw EDbfWriteError(STRING_WRITE_ERROR);
        }
    }
}

void TDbfFile::SaveEdited(int32_t n, uint8_t* buffer) {
    // Every file is asked before any changes: a key change refused by one
    // primary tag leaves all tags, and the record, as they were (the record
    // stays locked, so the edit can be mended or cancelled).
    for (auto& f : IndexFiles)
        if (f->UpdateWouldViolate(n, OldRecord.data(), buffer)) f->RaiseKeyViolation(n, nullptr);
    size_t updated = 0;
    bool failed = false;
    while (updated < IndexFiles.size() && !failed) {
        IndexFiles[updated]->UpdateRecordKeys(n, OldRecord.data(), buffer);
        failed = IndexFiles[updated++]->HasWriteError();
    }
    if (!failed) {
        WritePage(n, buffer);
        SyncIfDurable();
        failed = HasWriteError();
    }
    if (failed) {
        // Undo: the keys go back to the old record's, the record to its old
        // bytes (a torn write may have reached part of it). Which page writes
        // of a failed key change got to the file is not known, so the undo
        // does not assume any: both keys go, then the old one is put back.
        // The record stays locked, as after a key violation: the edit can be
        // retried or cancelled.
        bool corrupted = false;
        for (size_t i = 0; i < updated; ++i) {
            TIndexFile& f = *IndexFiles[i];
            f.ClearWriteError();
            f.DeleteRecordKeys(n, buffer);
            f.DeleteRecordKeys(n, OldRecord.data());
            f.InsertRecordKeys(n, OldRecord.data());
            if (f.HasWriteError()) corrupted = true;
            f.ClearWriteError();
        }
        ClearWriteError();
        WritePage(n, OldRecord.data());
        SyncIfDurable();
        ClearWriteError();
        throw EDbfWriteError(corrupted ? STRING_WRITE_INDEX_ERROR : STRING_WRITE_ERROR);
    }
    ReleasePageLock(n);
}

void TDbfFile::NotifyDeleted(int32_t n, uint8_t* buffer) {
    bool failed = false;
    for (auto& f : IndexFiles) {
        f->RemoveDeletedRecordKeys(n, buffer);
        if (f->HasWriteError()) {
            f->ClearWriteError();
            failed = true;
            break;
        }
    }
    // The record itself is not changed yet; a tag that lost part of a change
    // is what the message says, and what check --repair rebuilds.
    if (failed) throw EDbfWriteError(STRING_WRITE_INDEX_ERROR);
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
            for (auto& f : IndexFiles) {
                f->DeleteRecordKeys(n, buffer.data());
                failed = f->HasWriteError() || failed;
                f->ClearWriteError();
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
        int64_t end = PageToOffset(keep + 1);
        if (Stream()->SetSize(end + 1)) {
            uint8_t eof = 0x1A;
            WriteAt(&eof, 1, end);
        } else {
            WriteError = true;
        }
        KnownSizeV = Stream()->Size();
        CountStale = true;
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
    if (!LockFieldDef || LockFieldDef->Size() < 8) return;
    uint8_t* p = buffer + LockFieldDef->RecordOffset;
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
    std::memset(p + 8, ' ', static_cast<size_t>(LockFieldDef->Size() - 8));
    const std::string& name = DbfGlobals().ComputerName;
    std::memcpy(p + 8, name.data(),
                std::min<size_t>(static_cast<size_t>(LockInfoLength), name.size()));
}

} // namespace dbf
