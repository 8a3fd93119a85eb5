// Table file (.dbf). All integers little-endian unless said otherwise.
//
// Header, 32 bytes (68 for dBase VII):
//   OFFSET SIZE MEANING
//   0      1    version byte: 0x03 / 0x83 dBase III, 0x03 / 0x8B dBase IV,
//               0x04 / 0x8C dBase VII, 0x02 / 0xF5 / 0x30 / 0x31 FoxPro
//               (bit 0x80: a memo file belongs to the table)
//   1      3    date of last update: year - 1900, month, day
//   4      4    number of records (unsigned)
//   8      2    header size: bytes before the first record
//   10     2    record size, deletion flag included
//   14     1    bit 0: a change of several files is in flight; bit 1:
//               durable sessions leave index pages unsynced (see
//               dbf_records.cpp); other programs ignore the byte
//   16     8    while an import is in flight: "KIMP" and the record count it
//               began at (LE32); see dbf_import.cpp
//   28     1    non-zero: a production .mdx of the same base name exists
//   29     1    language driver id (0 for dBase III)
//   32     32   dBase VII: language driver name, zero padded
// Field descriptors follow, 32 bytes each (48 for dBase VII), then 0x0D.
//   32-byte descriptor: 0 name (11, zero padded), 11 type letter, 12 FoxPro
//   record offset (4), 16 size, 17 decimals (C fields: high byte of the size),
//   18 FoxPro flags (0x02 nullable, 0x0C auto-increment), 19 FoxPro next
//   auto-increment value (4), 23 FoxPro auto-increment step.
//   48-byte descriptor: 0 name (32), 32 type, 33 size, 34 decimals,
//   42 next auto-increment value (4).
// FoxPro headers count 263 more bytes after the terminator (the backlink of
// the later FoxPro format, whose layout every FoxPro table this engine creates
// has: version 0x30, 0x31 with an auto-increment field, 4-byte binary memo
// block numbers, byte 28 bit 0x02 when a memo file belongs to the table, and
// auto-increment fields stored as flagged 'I' fields). dBase VII may keep a
// field property block there (required flags, minimum, maximum, default).
// Records follow: byte 0 is ' ' (live) or '*' (deleted), fields in descriptor
// order from offset 1. One end-of-file byte 0x1A follows the last record; the
// record count derived from the file length ignores it.
//
// Invariants kept on open: every field lies inside the record and every
// descriptor inside the header, so the codec never reads outside a buffer.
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
#include <filesystem>
#include <optional>

namespace dbf {

using namespace db;
using namespace detail;

TPagedFileAccess IndexOpenMode(TPagedFileAccess m) {
    switch (m) {
    case faMemoryCreate:
    case faMemoryOpen:
        return faMemoryCreate;
    case faExclusiveCreate:
    case faExclusiveOpen:
        return faExclusiveOpen;
    case faSharedCreate:
    case faSharedOpen:
        return faSharedOpen;
    default:
        return faReadOnly;
    }
}

TPagedFileAccess IndexCreateMode(TPagedFileAccess m) {
    // The create mode of the mode an index is opened in (read-only stays).
    switch (IndexOpenMode(m)) {
    case faExclusiveOpen:
        return faExclusiveCreate;
    case faSharedOpen:
        return faSharedCreate;
    default:
        return IndexOpenMode(m);
    }
}

TDbfFile::TDbfFile(TIndexProvider* indexes) : IndexLayerV(indexes) {
    // Records read in index order jump about the file: a table held
    // deny-write keeps the blocks it read (a million records of 43 bytes
    // take 43 MB), instead of a transfer per record.
    RandomReadCacheBytes = size_t(128) << 20;
}

TDbfFile::~TDbfFile() {
    try {
        CloseTable();
    } catch (...) {
    }
    IndexNamesV.clear();
    IndexFilesV.clear();
}

// ------------------------------------------------------------------ header

uint32_t TDbfFile::HeaderRecordCount() const {
    return HeaderSize() >= 8 ? rtl::GetLE32(Header() + 4) : 0;
}

void TDbfFile::SetHeaderRecordCount(uint32_t n) {
    if (HeaderSize() >= 8) rtl::PutLE32(Header() + 4, n);
}

uint8_t TDbfFile::HeaderLanguageId() const {
    return HeaderSize() > 29 ? Header()[29] : 0;
}

std::string TDbfFile::LanguageName() const {
    if (TableFormatV != tfDBase7 || HeaderSize() < 64) return {};
    const char* p = reinterpret_cast<const char*>(Header() + 32);
    return std::string(p, strnlen(p, 32));
}

std::string TDbfFile::MemoExtension() const {
    return TableFormatV == tfFoxPro ? ".fpt" : ".dbt";
}

bool TDbfFile::HasBlobField() const {
    for (int i = 0; i < FieldDefsV.Count(); ++i)
        if (FieldDefsV.Items(i).IsBlob()) return true;
    return false;
}

const TDbfFieldDef* TDbfFile::FindFieldDef(const std::string& name) const {
    std::string upper = UpperName(name);
    for (int i = 0; i < FieldDefsV.Count(); ++i)
        if (FieldDefsV.Items(i).FieldName == upper) return &FieldDefsV.Items(i);
    return nullptr;
}

void TDbfFile::DescribeFields(const TDbfFieldDefs& defs) {
    FieldDefsV.Clear();
    int32_t offset = 1;
    for (int i = 0; i < defs.Count(); ++i) {
        TDbfFieldDef& d = FieldDefsV.AddFieldDef();
        const int32_t sourceIndex = d.SourceIndex;
        d.Assign(defs.Items(i));
        d.SourceIndex = sourceIndex;
        d.RecordOffset = offset;
        offset += d.Size();
    }
}

TAttachedIndex* TDbfFile::IndexFileByName(const std::string& name) {
    std::string upper = UpperName(name);
    for (auto& [n, f] : IndexNamesV)
        if (UpperName(n) == upper) return f;
    return nullptr;
}

void TDbfFile::AssignRecordSize(int32_t size) {
    if (size != RecordSize()) {
        OldRecord.assign(static_cast<size_t>(std::max(0, size)), 0);
        BlankBuffer.clear();
    }
    TPagedFile::AssignRecordSize(size);
}

void TDbfFile::StampDate() {
    if (HeaderSize() < 4) return;
    int y, m, d;
    rtl::LocalDate(y, m, d);
    uint8_t* h = Header();
    h[1] = static_cast<uint8_t>(std::clamp(y - 1900, 0, 255));
    h[2] = static_cast<uint8_t>(m);
    h[3] = static_cast<uint8_t>(d);
}

void TDbfFile::StoreHeader() {
    if (HeaderSize() == 0) return;
    StampDate();
    TPagedFile::StoreHeader();
    // In shared modes the place after the last whole record may belong to a
    // record another process is about to write, and any check-then-write (or a
    // lock taken just for the marker, which makes appenders skip a number)
    // races with it. The marker is optional to readers, so there it is written
    // only where this object's own append is about to put its record.
    int32_t next = RecordCount() + 1;
    if (LockingOn() && next != AppendingRecNo) return;
    uint8_t eof = 0x1A;
    WriteAt(&eof, 1, PageToOffset(next));
}

void TDbfFile::DetectFormat() {
    uint8_t b = Header()[0];
    switch (b & 7) {
    case 2:
    case 5:
        TableFormatV = tfFoxPro;
        return;
    case 3:
        TableFormatV = Header()[29] != 0 ? tfDBase4 : tfDBase3;
        return;
    case 4:
        TableFormatV = tfDBase7;
        return;
    default:
        break;
    }
    if (b == 0x30 || b == 0x31) {
        TableFormatV = tfFoxPro;
        return;
    }
    throw EDbfError(STRING_INVALID_DBF_FILE, TDbfErrorCode::Damaged);
}

// ------------------------------------------------------------------ open

void TDbfFile::OpenTable() {
    if (Active()) return;
    OpenRefusedV = false;
    OpenWarningsV.clear();
    WarningsGiven.clear();
    RepairedAtOpenV.clear();
    RebuildAttached = false;
    RebuildProduction = false;
    IndexTroubleV = ipSound;
    IndexNoteV.clear();
    ClaimedRecordCountV = 0;
    InFlightMarked = false;
    CountersReserved = false;
    Open();
    if (ReplayedWrites() > 0)
        RepairedAtOpenV.push_back(rtl::Format(
            "%d writes of a session that ended without closing replayed", ReplayedWrites()));
    // A shared writer reads and stores the header under the header lock:
    // appenders raise the count under it only once their record is in the
    // file, so under the lock the file's whole records are the count, and a
    // set in-flight mark can only be one a dead writer left. When the lock
    // cannot be had in time the header is left to the writers that hold it.
    const bool writable = GetMode() != faReadOnly && !ModeCreates();
    std::optional<TPageLock> header;
    bool mayStore = writable;
    if (writable && LockingOn()) {
        if (AcquirePageLock(0, true))
            header.emplace(*this, 0, TPageLock::Adopt);
        else
            mayStore = false;
    }
    if (!ModeCreates()) {
        try {
            AssignHeaderSize(32);
            DetectFormat();
            FieldDefsV.TableFormat = TableFormatV;
            int32_t recordSize = rtl::GetLE16(Header() + 10);
            int32_t headerSize = rtl::GetLE16(Header() + 8);
            AssignRecordSize(recordSize);
            AssignHeaderSize(headerSize);
            if (recordSize == 0 || headerSize == 0) {
                AssignHeaderSize(0);
                AssignRecordSize(0);
                OpenRefusedV = true;
                return;
            }
            if (headerSize < HeaderAreaSize() + 1)
                throw EDbfError(rtl::Format(STRING_INVALID_HEADER_SIZE, headerSize),
                                TDbfErrorCode::Damaged);
            ClaimedRecordCountV = HeaderRecordCount();
            bool cutShort = false;
            if (static_cast<uint32_t>(RecordCount()) != HeaderRecordCount()) {
                if (mayStore)
                    RepairedAtOpenV.push_back(rtl::Format("header record count %d corrected to %d",
                                                          int64_t(HeaderRecordCount()),
                                                          RecordCount()));
                // Records the header claims are missing (the file was cut):
                // a reader must not take the table for a shorter one unawares.
                // (More whole records than claimed is an append of another
                // writer on its way.)
                else if (HeaderRecordCount() > static_cast<uint32_t>(RecordCount()))
                    cutShort = true;
                SetHeaderRecordCount(static_cast<uint32_t>(RecordCount()));
                MarkHeaderDirty();
            }
            if (TableFormatV != tfDBase7) {
                LanguageIdV = Header()[29];
                DeclaredCodePageV = CodePageOfLanguageId(LanguageIdV);
            } else {
                std::string name = LanguageName();
                DeclaredCodePageV = CodePageFromLanguageName(name);
                LanguageIdV = LanguageIdFromName(name);
            }
            ChooseCodePage();
            ReadFieldDescriptors();
            // A header longer than the file is damage (a size byte overwritten),
            // not a table without records: trusting it would reset the count
            // and grow the file to the claimed size at the first store.
            const int64_t fileSize = Stream() ? Stream()->Size() : 0;
            if (headerSize > fileSize)
                Damaged(rtl::Format(STRING_HEADER_PAST_FILE, headerSize, fileSize));
            // (A damaged header explains a count that does not match.)
            if (cutShort && OpenWarningsV.empty())
                Warn(rtl::Format(
                    "header record count %d, the file holds %d records: the table was cut "
                    "short (dbftool check --repair sets the count)",
                    int64_t(ClaimedRecordCountV), RecordCount()));
            const uint8_t versionByte = Header()[0];
            if (HasBlobField()) {
                OpenMemoFile(false, 0);
                if (TableFormatV != tfFoxPro && !(Header()[0] & 0x80)) {
                    Header()[0] |= 0x80;
                    MarkHeaderDirty();
                }
            } else if (TableFormatV != tfFoxPro && (Header()[0] & 0x80)) {
                Header()[0] &= 0x7F;
                MarkHeaderDirty();
            }
            // Opening always stores the header of a dBase table (it stamps the
            // date); the bit above is rewritten whether or not it changed.
            // An open to repair writes only what it mends: a sound table
            // keeps every byte, its date and its file times.
            if (OptionsV.OpenForRepair && Header()[0] != versionByte && mayStore)
                RepairedAtOpenV.push_back(
                    rtl::Format("memo file flag of the version byte %s",
                                std::string_view((Header()[0] & 0x80) ? "set" : "cleared")));
            if (TableFormatV != tfFoxPro && !OptionsV.OpenForRepair) MarkHeaderDirty();
            // A writer that died half-way may have left any tree unreadable:
            // the repair below rebuilds them all, so they open empty.
            // So may an importer that died (its mark, see dbf_import.cpp).
            // A lag mark (durable sessions' index pages, see dbf_records.cpp)
            // is left behind only when no session holds its claim.
            const bool interrupted =
                mayStore &&
                ((HeaderSize() > kInFlightByte && Header()[kInFlightByte] != 0 && !LagMarkLive()) ||
                 InterruptedImportStart());
            RepairPending = OptionsV.OpenForRepair || interrupted;
            if (TableFormatV != tfFoxPro) OpenProductionIndex(Header()[28] != 0, mayStore);
            for (auto& f : IndexFilesV)
                if (!f->File().Active()) f->OpenIndex();
            IndexesBehindV = false;
            if (!mayStore && ((HeaderSize() > kInFlightByte && Header()[kInFlightByte] != 0) ||
                              InterruptedImportStart()))
                IndexesBehindV = InterruptedChangeStays();
            if (RebuildProduction && ProductionIndexV && mayStore) {
                // A change of several files interrupted rebuilds every index below.
                // Shared: under the mark, so that a rebuild cut short is
                // rebuilt by the next opener (an exclusive session's mark
                // would stay until it closes).
                if (!interrupted) {
                    // A primary tag is rebuilt only over distinct keys: the
                    // open fails with the key violation, the files as they were.
                    for (const std::string& tag : ProductionIndexV->TagNames()) {
                        std::string expr;
                        TIndexOptions options = 0;
                        if (ProductionIndexV->DescribeTag(tag, expr, options) &&
                            (options & ixPrimary))
                            RequireDistinctKeys(tag, expr);
                    }
                    if (LockingOn()) BeginChange();
                    FillIndex(*ProductionIndexV, std::string());
                    if (LockingOn()) EndChange();
                }
                std::string line = rtl::ExtractFileName(ProductionIndexV->File().FileName()) +
                                   ": " + IndexNoteV + ": rebuilt";
                const std::vector<std::string>& dropped = ProductionIndexV->DroppedTags;
                if (!dropped.empty()) {
                    line += " without the tags it could not read:";
                    for (const std::string& d : dropped)
                        line += " " + d + ";";
                    line.pop_back();
                }
                RepairedAtOpenV.push_back(std::move(line));
            }
            if (interrupted) {
                // A writer died half-way through a change of several files,
                // or an importer before its end.
                for (std::string& line : RepairTable(true))
                    RepairedAtOpenV.push_back(std::move(line));
                // Index files attached later (NDX files) may be behind too.
                RebuildAttached = true;
            }
            if (!mayStore)
                HeaderDirtyV = false;
            else if (HeaderDirty())
                StoreHeader();
        } catch (...) {
            // A damaged file is left exactly as it was: nothing is written back.
            MemoFileV.reset();
            HeaderDirtyV = false;
            header.reset();
            Close();
            throw;
        }
    }
    header.reset();
    for (auto& f : IndexFilesV)
        if (!f->File().Active()) f->OpenIndex();
}

bool TDbfFile::InterruptedChangeStays() {
    // A shared writer (an importer too) keeps its mark only while it holds
    // the header lock: a lock another process holds now is a live writer's,
    // whose change is under way, and once the lock is had a mark still there
    // is a dead writer's. A file another process holds alone keeps its mark
    // for its session, its writes gathered: as behind as a dead one's.
    if (LockingOn()) {
        if (!AcquirePageLock(0, false)) return false;
        TPageLock lock(*this, 0, TPageLock::Adopt);
        // The marks only, as the file holds them now (the rest of the copy
        // keeps what this open made of it).
        if (HeaderSize() > kInFlightByte)
            ReadAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
        if (HeaderSize() >= kImportMarkByte + 8)
            ReadAt(Header() + kImportMarkByte, 8, HeaderOffset() + kImportMarkByte);
        if ((HeaderSize() <= kInFlightByte || Header()[kInFlightByte] == 0 || LagMarkLive()) &&
            !InterruptedImportStart())
            return false;
    }
    Warn(STRING_INDEXES_BEHIND);
    return true;
}

void TDbfFile::ChooseCodePage() {
    // A table whose header declares no code page (language byte 0; LibreOffice
    // writes 0 for tables it saved in code page 850) may have a ".cpg" file
    // beside it naming one, the convention of shapefile tools.
    CodePageV = DeclaredCodePageV;
    CodePageSourceV = csLanguageDriver;
    if (OptionsV.RequestedCodePage != 0) {
        CodePageV = OptionsV.RequestedCodePage;
        CodePageSourceV = csRequested;
        return;
    }
    if (DeclaredCodePageV != 0) return;
    CodePageV = DbfGlobals().DefaultCodePage;
    CodePageSourceV = csDefault;
    if (GetMode() == faMemoryCreate || GetMode() == faMemoryOpen) return;
    std::string cpg = CompanionFile(FileName(), ".cpg");
    if (!rtl::FileExists(cpg)) return;
    std::string text;
    try {
        rtl::TFileStream f(cpg, rtl::TFileAccess::Read, rtl::TFileShare::DenyNone, false);
        char buf[64];
        int64_t n = f.ReadAt(buf, sizeof buf, 0);
        text.assign(buf, static_cast<size_t>(std::max<int64_t>(0, n)));
    } catch (const rtl::Exception&) {
        return;
    }
    int named = CodePageFromCpgText(text);
    if (named == 0 || !nls::CodePageInstalled(named)) {
        Warn(rtl::Format(STRING_UNKNOWN_CPG, cpg, std::string(rtl::Trim(text)), CodePageV));
        return;
    }
    CodePageV = named;
    CodePageSourceV = csCpgFile;
}

std::vector<std::string> TDbfFile::RepairTable(bool rebuildAll, bool apply) {
    std::vector<std::string> lines;
    if (!Active() || RecordSize() <= 0 || HeaderSize() <= kInFlightByte) return lines;
    if (apply && GetMode() == faReadOnly)
        throw EDbfError(STRING_NEED_WRITE_ACCESS, TDbfErrorCode::ReadOnly);
    std::optional<TPageLock> header;
    if (LockingOn() && apply) {
        header.emplace(*this, 0, true);
        if (!HeaderDirty()) LoadHeader();
    } else if (LockingOn() && !HeaderDirty()) {
        LoadHeader();
    }
    bool changed = false;
    // An import that never ended (its importer died): every record after
    // the count it began at is its own, and goes with it.
    if (const auto start = InterruptedImportStart()) {
        const int64_t keep = HeaderOffset() + HeaderSize() + int64_t(*start) * RecordSize();
        const int64_t now = Stream() ? Stream()->Size() : 0;
        const int64_t records =
            std::max<int64_t>(0, now - HeaderOffset() - HeaderSize()) / RecordSize();
        const int64_t taken = std::max<int64_t>(0, records - int64_t(*start));
        if (!apply) {
            lines.push_back(rtl::Format("an import was interrupted: %d records after record %d",
                                        int32_t(taken), int32_t(*start)));
        } else {
            if (now > keep) CutRecordsAt(keep);
            std::memset(Header() + kImportMarkByte, 0, 8);
            lines.push_back(rtl::Format("an import was interrupted: its %d records taken back",
                                        int32_t(taken)));
            rebuildAll = true;
            changed = true;
        }
    }
    // A torn last record: the file ends inside a record (the one-byte end
    // marker aside). It never returned to its writer, so it goes.
    const int64_t size = Stream() ? Stream()->Size() : 0;
    const int64_t body = std::max<int64_t>(0, size - HeaderOffset() - HeaderSize());
    const int64_t whole = std::min<int64_t>(body / RecordSize(), INT32_MAX - 1);
    const int64_t rest = body - whole * RecordSize();
    const int64_t end = HeaderOffset() + HeaderSize() + whole * RecordSize();
    bool torn = rest > 1;
    if (rest == 1) {
        uint8_t b = 0;
        torn = ReadAt(&b, 1, end) != 1 || b != 0x1A;
    }
    if (torn && !apply) {
        lines.push_back(rtl::Format("record %d is torn", int32_t(whole + 1)));
    } else if (torn) {
        CutRecordsAt(end);
        lines.push_back(rtl::Format("record %d was torn: dropped", int32_t(whole + 1)));
        changed = true;
    }
    // A read-only open reads as many records as the file holds; the count
    // the header claimed is the one to report.
    const uint32_t claimed =
        GetMode() != faReadOnly || HeaderDirty() ? HeaderRecordCount() : ClaimedRecordCountV;
    if (claimed != static_cast<uint32_t>(whole)) {
        lines.push_back(rtl::Format(apply ? "header record count %d corrected to %d"
                                          : "header record count %d, the file holds %d records",
                                    int64_t(claimed), int32_t(whole)));
        SetHeaderRecordCount(static_cast<uint32_t>(whole));
        changed = true;
    }
    // A slot whose deletion flag is neither ' ' nor '*' was never written
    // whole: after a power cut a later record's sectors can reach the disk
    // while an earlier one's are lost, leaving zeros (or an old end marker)
    // where a record should start. Other readers take such a slot for a
    // record, or for the end of the table: it becomes a deleted blank record.
    std::vector<uint8_t> slot(static_cast<size_t>(RecordSize()));
    for (int32_t n = 1; n <= int32_t(whole); ++n) {
        if (ReadAt(slot.data(), 1, PageToOffset(n)) != 1 || slot[0] == ' ' || slot[0] == '*')
            continue;
        if (!apply) {
            lines.push_back(rtl::Format("record %d was never written whole", n));
            continue;
        }
        BlankRecord(slot.data());
        slot[0] = '*';
        WritePage(n, slot.data());
        lines.push_back(rtl::Format("record %d was never written whole: marked deleted", n));
        rebuildAll = true;
        changed = true;
    }
    // The lag mark of a durable session still open is no fault: it stays.
    const bool lagLive = LagMarkLive();
    if (Header()[kInFlightByte] == kIndexLagMark && !lagLive) {
        lines.push_back(apply ? "a durable session ended without syncing its index pages: every "
                                "index rebuilt"
                              : "a durable session ended without syncing its index pages (header "
                                "byte 14)");
        rebuildAll = true;
        changed = true;
    } else if (Header()[kInFlightByte] != 0 && !lagLive) {
        lines.push_back(apply ? "a change of several files was interrupted: every index rebuilt"
                              : "a change of several files was interrupted (header byte 14)");
        rebuildAll = true;
        changed = true;
    }
    if (!apply) {
        // Every memo value a record points to lies whole in the memo file: a
        // value cut short by a full disk, or a pointer into nothing, is found
        // here rather than by the first program that reads it.
        if (MemoFileV && MemoFileV->BlockLength() > 0) {
            std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
            for (int32_t n = 1; n <= int32_t(whole); ++n) {
                if (ReadPage(n, record.data()) != RecordSize()) continue;
                for (int i = 0; i < FieldDefsV.Count(); ++i) {
                    const TDbfFieldDef& def = FieldDefsV.Items(i);
                    int32_t block = 0;
                    if (!def.IsBlob() || !ReadField(def, ftInteger, record.data(), &block) ||
                        block <= 0)
                        continue;
                    std::string fault = MemoFileV->VerifyValue(block);
                    if (!fault.empty())
                        lines.push_back(
                            rtl::Format("record %d, field %s: %s", n, def.FieldName, fault));
                }
            }
        }
        if (changed) LoadHeader();
        return lines;
    }
    bool rebuilt = false;
    for (auto& f : IndexFilesV) {
        const std::string name = rtl::ExtractFileName(f->File().FileName());
        std::vector<std::string> faults;
        if (!rebuildAll) faults = f->VerifyConsistency();
        if (!rebuildAll && faults.empty()) continue;
        FillIndex(*f, std::string());
        if (rebuildAll)
            lines.push_back(name + ": rebuilt");
        else
            lines.push_back(rtl::Format("%s: rebuilt (%d faults)", name, int32_t(faults.size())));
        changed = rebuilt = true;
    }
    if (!changed) return lines;
    // The rebuilt trees are on the disk before the mark that asked for them
    // goes: a power cut now must leave sound tags or the mark.
    if (rebuilt && !SyncIndexFiles()) throw EDbfWriteError(STRING_WRITE_INDEX_ERROR);
    // A live session's lag stays with its bit (a dead writer's change,
    // rebuilt, goes).
    Header()[kInFlightByte] =
        (Header()[kInFlightByte] & kIndexLagMark) && LagClaimed() ? kIndexLagMark : 0;
    if (Header()[kInFlightByte] == 0) InFlightMarked = false;
    StoreHeader();
    FlushAll();
    return lines;
}

void TDbfFile::ReadFieldDescriptors() {
    FieldDefsV.Clear();
    LockFieldDefV = nullptr;
    NullFlagsDefV = nullptr;
    HasAutoIncV = false;
    const int area = HeaderAreaSize();
    const int dsize = DescriptorSize();
    const int32_t headerSize = HeaderSize();
    const uint8_t* h = Header();
    int maxCount = headerSize > area ? (headerSize - area) / dsize : 0;
    int64_t offset = 1;
    int nullBit = 0;
    for (int i = 0; i < maxCount; ++i) {
        const uint8_t* d = h + area + i * dsize;
        std::string name;
        char type;
        int32_t size, decimals, autoInc = 0;
        uint8_t flags = 0;
        if (TableFormatV == tfDBase7) {
            name.assign(reinterpret_cast<const char*>(d),
                        strnlen(reinterpret_cast<const char*>(d), 32));
            type = static_cast<char>(d[32]);
            size = d[33];
            decimals = d[34];
            autoInc = static_cast<int32_t>(rtl::GetLE32(d + 42));
        } else {
            name.assign(reinterpret_cast<const char*>(d),
                        strnlen(reinterpret_cast<const char*>(d), 11));
            type = static_cast<char>(d[11]);
            size = d[16];
            decimals = d[17];
            flags = d[18];
            // An auto-increment field of a FoxPro table is an 'I' field whose
            // flags carry 0x0C, with its next value at 19 and its step at 23.
            if (TableFormatV == tfFoxPro &&
                (type == '+' || (type == 'I' && (flags & 0x0C) == 0x0C))) {
                type = '+';
                autoInc = static_cast<int32_t>(rtl::GetLE32(d + 19));
            }
        }
        name = UpperName(name);
        if (type == 'C') {
            size += 256 * decimals;
            decimals = 0;
        }
        if (name.empty()) throw EDbfError(STRING_INVALID_DBF_FILE, TDbfErrorCode::Damaged);
        TDbfFieldDef& def = FieldDefsV.AddFieldDef();
        def.FieldName = name;
        def.RecordOffset = offset;
        // Size and decimals first: the framework type of a number depends on them.
        def.SetSize(size);
        def.SetPrecision(decimals);
        def.SetNativeFieldType(type);
        // The stored size is what the record holds, whatever the format's rules say.
        if (def.NativeFieldType() != 0 && def.Size() != size) {
            // A binary value narrower than its encoding cannot be decoded safely.
            if (size < BinaryWidth(def.NativeFieldType(), TableFormatV))
                throw EDbfError(STRING_INVALID_DBF_FILE, TDbfErrorCode::Damaged);
            def.ForceSize(size);
        }
        def.AutoIncValue = type == '+' ? autoInc : 0;
        if (def.FieldType() == ftUnknown)
            throw EDbfError(STRING_INVALID_DBF_FILE, TDbfErrorCode::Damaged);
        if (type == '+' && (TableFormatV == tfDBase7 || TableFormatV == tfFoxPro))
            HasAutoIncV = true;
        if (type == 'V' || type == 'Q') {
            // Which of the two bits of a varchar that may be null says what
            // is not settled: such a field is refused rather than misread.
            if (flags & 0x02)
                throw EDbfError(rtl::Format(STRING_VARLENGTH_NULLABLE, name, std::string(1, type)),
                                TDbfErrorCode::Damaged);
            def.VarLengthPosition = nullBit++;
        }
        if (TableFormatV == tfFoxPro && (flags & 0x02) && name != "_NULLFLAGS")
            def.NullPosition = nullBit++;
        if (name == "_DBASELOCK") {
            LockFieldDefV = &def;
            LockInfoLengthV = std::max(0, std::min(size - 8, DbfGlobals().ComputerNameLength));
        } else if (name == "_NULLFLAGS") {
            NullFlagsDefV = &def;
        }
        offset += size;
        int next = area + (i + 1) * dsize;
        if (next >= headerSize || h[next] == 0x0D) break;
    }
    if (FieldDefsV.Count() >= 4096)
        throw EDbfError(rtl::Format(STRING_INVALID_FIELD_COUNT, FieldDefsV.Count()),
                        TDbfErrorCode::Damaged);
    if (NullFlagsDefV && nullBit > NullFlagsDefV->Size() * 8)
        throw EDbfError(STRING_INVALID_DBF_FILE, TDbfErrorCode::Damaged);
    // A record without fields is its deletion flag alone. Anything longer means
    // the header size lost its descriptors (a 16-bit size that wrapped), and
    // the records are not where the header says.
    if (FieldDefsV.Count() == 0 && RecordSize() != 1)
        throw EDbfError(rtl::Format(STRING_INVALID_RECORD_SIZE, RecordSize(), 1),
                        TDbfErrorCode::Damaged);
    if (offset != RecordSize()) CheckRecordSize(offset);
    if (TableFormatV == tfDBase7) ReadFieldProperties();
}

void TDbfFile::CheckRecordSize(int64_t fieldsEnd) {
    // The record size must be the deletion flag plus the fields. Fields that
    // run past the record cannot be read at all, with one exception seen in
    // real files: a record size that forgot the deletion flag. Writers of such
    // files either left the flag out of the size only, their records being
    // 1 + fields apart, or out of the records too, the last field one
    // character short. The file length tells which: the header's count of
    // records at that stride, plus an optional end marker, must be the file.
    // A table read either way is never written. A record larger than its
    // fields is read as the header lays it out, not written.
    const int32_t recordSize = RecordSize();
    const std::string message =
        rtl::Format(STRING_INVALID_RECORD_SIZE, recordSize, static_cast<int32_t>(fieldsEnd));
    if (fieldsEnd < recordSize) return Damaged(message);
    if (fieldsEnd != int64_t(recordSize) + 1 || GetMode() != faReadOnly)
        throw EDbfError(message, TDbfErrorCode::Damaged);
    // The count as the file's header holds it: the open may already have
    // corrected its copy from the length at the header's stride.
    uint8_t stored[4] = {};
    if (ReadAt(stored, 4, HeaderOffset() + 4) != 4)
        throw EDbfError(message, TDbfErrorCode::Damaged);
    const int64_t count = rtl::GetLE32(stored);
    const int64_t size = Stream() ? Stream()->Size() : 0;
    auto fits = [&](int64_t stride) {
        const int64_t end = HeaderOffset() + HeaderSize() + count * stride;
        if (size == end) return true;
        uint8_t b = 0;
        return size == end + 1 && ReadAt(&b, 1, end) == 1 && b == 0x1A;
    };
    TDbfFieldDef& last = FieldDefsV.Items(FieldDefsV.Count() - 1);
    const int32_t cut = last.Size() - 1;
    const bool shortStride = fits(recordSize) && cut >= 1 &&
                             BinaryWidth(last.NativeFieldType(), TableFormatV) == 0 &&
                             !last.IsBlob();
    // One record ending in 0x1A fits both strides: the byte is the end marker.
    if (fits(fieldsEnd) && !(shortStride && count > 0)) {
        AssignRecordSize(static_cast<int32_t>(fieldsEnd));
        SetHeaderRecordCount(static_cast<uint32_t>(RecordCount()));
        Damaged(
            rtl::Format(STRING_RECORD_STRIDE_FULL, recordSize, static_cast<int32_t>(fieldsEnd)));
        return;
    }
    if (!shortStride) throw EDbfError(message, TDbfErrorCode::Damaged);
    last.ForceSize(cut);
    Damaged(rtl::Format(STRING_RECORD_ONE_SHORT, recordSize, last.FieldName, cut));
}

void TDbfFile::Damaged(const std::string& message) {
    if (GetMode() != faReadOnly) throw EDbfError(message, TDbfErrorCode::Damaged);
    Warn(message);
}

void TDbfFile::ReadFieldProperties() {
    // Property block just after the terminator:
    //   block header (16 bytes): 0 entry count (2), 2 offset of the first entry from P (2)
    //   entry (15 bytes): 2 field number, 1-based (2); 4 kind: 1 required,
    //   2 minimum, 3 maximum, 4 default; 11 value offset from P (2); 13 value length (2)
    const int32_t headerSize = HeaderSize();
    const uint8_t* h = Header();
    int32_t p = HeaderAreaSize() + FieldDefsV.Count() * DescriptorSize() + 1;
    if (p + 16 >= headerSize) return;
    int count = rtl::GetLE16(h + p);
    int32_t entry = p + rtl::GetLE16(h + p + 2);
    for (int i = 0; i < count; ++i, entry += 15) {
        if (entry < p || entry + 15 > headerSize) break;
        int field = rtl::GetLE16(h + entry + 2);
        if (field == 0 || field > FieldDefsV.Count()) continue;
        TDbfFieldDef& def = FieldDefsV.Items(field - 1);
        int kind = h[entry + 4];
        if (kind == 1) {
            def.Required = true;
            continue;
        }
        if (kind < 2 || kind > 4) continue;
        int32_t at = p + rtl::GetLE16(h + entry + 11);
        int32_t len = rtl::GetLE16(h + entry + 13);
        if (at < p || len < 0 || at + len > headerSize) continue;
        def.ReserveValueBuffers();
        uint8_t* dest = kind == 2   ? def.MinValue()
                        : kind == 3 ? def.MaxValue()
                                    : def.DefaultValue();
        if (!dest) continue;
        // Values longer than the field are cut to it: the buffers hold exactly the field.
        std::memcpy(dest, h + at, static_cast<size_t>(std::min(len, def.Size())));
        (kind == 2 ? def.HasMin : kind == 3 ? def.HasMax : def.HasDefault) = true;
    }
}

void TDbfFile::OpenMemoFile(bool create, int32_t blockSize) {
    std::string name = CompanionFile(FileName(), MemoExtension());
    bool memory = GetMode() == faMemoryCreate || GetMode() == faMemoryOpen;
    const bool missing = !create && !memory && !rtl::FileExists(name);
    auto open = [&](TTableFormat layout) {
        std::unique_ptr<TMemoFile> memo;
        if (missing)
            memo = std::make_unique<TNullMemoFile>(this);
        else if (layout == tfFoxPro)
            memo = std::make_unique<TFoxProMemoFile>(this);
        else
            memo = std::make_unique<TDbaseMemoFile>(this);
        memo->AssignFileName(name);
        if (memory && OptionsV.MemoStream) memo->AttachStream(OptionsV.MemoStream);
        memo->SetMode(GetMode());
        memo->SetAutoCreate(create ? GetAutoCreate() : false);
        memo->SetMemoBlockSize(blockSize);
        memo->SetTableFormat(layout);
        memo->OnWarning = [this](const std::string& message) { Warn(message); };
        memo->OpenMemo();
        return memo;
    };
    MemoFileV = open(TableFormatV);
    if (!create && !missing && MemoFileV->HasFoxProLayout()) {
        // A .dbt another writer gave the FoxPro layout: read (and written)
        // as such, so that its values and that writer's reads stay right.
        MemoFileV->CloseMemo();
        MemoFileV = open(tfFoxPro);
        Warn(rtl::Format(STRING_MEMO_FOXPRO_LAYOUT, name, MemoFileV->BlockLength()));
    }
}

void TDbfFile::CutRecordsAt(int64_t end) {
    if (!Stream()) return;
    // Cut to one byte past `end`, then that byte overwritten: a full disk has
    // room for a byte the file already holds, not for a new one.
    if (SetFileSize(end + 1)) {
        uint8_t eof = 0x1A;
        WriteAt(&eof, 1, end);
    } else {
        WriteError = true;
    }
    KnownSizeV = Stream()->Size();
    CountStale = true;
}

void TDbfFile::Warn(const std::string& message) {
    if (!WarningsGiven.insert(message).second) return;
    OpenWarningsV.push_back(message);
    if (OnWarningV) OnWarningV(message);
}

namespace {

// Whether the index file at `mdx` is a production index naming `table` as
// its own (header byte 24 set, bytes 4..18 the table's name without its
// extension, compared without regard to case, as programs that ignore case
// may have written either).
bool IndexNamesTable(const std::string& mdx, const std::string& table) {
    uint8_t h[32] = {};
    try {
        rtl::TFileStream f(mdx, rtl::TFileAccess::Read, rtl::TFileShare::DenyNone, false);
        if (f.ReadAt(h, sizeof h, 0) != int64_t(sizeof h)) return false;
    } catch (const rtl::Exception&) {
        return false;
    }
    if (h[24] != 1 || h[31] == 0) return false;
    std::string base = rtl::ExtractFileName(table);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    if (base.size() > 15) base.resize(15);
    const std::string own(reinterpret_cast<const char*>(h + 4),
                          strnlen(reinterpret_cast<const char*>(h + 4), 15));
    return UpperName(own) == UpperName(base);
}

// Keeps a copy of a damaged file beside it before a rebuild replaces what
// could not be read: `path`.damaged (then .damaged-2, ...). Its name.
std::string KeepCopyAside(const std::string& path) {
    std::string target = path + ".damaged";
    for (int i = 2; rtl::FileExists(target); ++i)
        target = path + ".damaged-" + std::to_string(i);
    std::error_code ec;
    std::filesystem::copy_file(path, target, ec);
    if (ec) {
        std::filesystem::remove(target, ec);
        throw EDbfError(rtl::Format("Cannot keep a copy of \"%s\" before rebuilding it: %s", path,
                                    ec.message()),
                        TDbfErrorCode::WriteFailed, ec.value());
    }
    return target;
}

std::string WithoutFinalStop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

void TDbfFile::OpenProductionIndex(bool declared, bool mayStore) {
    std::string mdx = CompanionFile(FileName(), ".mdx");
    const std::string name = rtl::ExtractFileName(mdx);
    const bool memory = GetMode() == faMemoryCreate || GetMode() == faMemoryOpen;
    if (!rtl::FileExists(mdx)) {
        if (!declared) return;
        bool deleteLink = true;
        if (OptionsV.OnIndexMissing) OptionsV.OnIndexMissing(deleteLink);
        if (!deleteLink) {
            OpenRefusedV = true;
            return;
        }
        IndexTroubleV = ipMissing;
        IndexNoteV = "declared by the table's header but missing";
        Header()[28] = 0;
        MarkHeaderDirty();
        if (mayStore)
            RepairedAtOpenV.push_back(name + ": " + IndexNoteV +
                                      ": the header no longer declares it (its tags are lost)");
        return;
    }
    // A header whose byte 28 another program cleared (it rewrote the table
    // and left the index as it was): the index beside it is the table's own
    // when it names the table, and it is out of step with the records.
    if (!declared) {
        // The signature of such a rewrite: the language byte cleared too (29),
        // while the index still holds the driver it was made under (31).
        if (memory || HeaderLanguageId() != 0 || !IndexNamesTable(mdx, FileName())) return;
        IndexTroubleV = ipUndeclared;
        IndexNoteV = "the table's header no longer declared it (byte 28 cleared by a program "
                     "that rewrote the table)";
    }
    auto open = [&](bool salvage) {
        auto file = Indexes().MakeIndexFile(this);
        file->File().AssignFileName(mdx);
        file->File().SetMode(IndexOpenMode(GetMode()));
        file->File().SetAutoCreate(false);
        file->CodePage = CodePageV;
        file->OnLocaleError = OptionsV.OnLocaleError;
        file->TolerateTreeDamage = RepairPending || salvage;
        file->SalvageTags = salvage;
        try {
            file->OpenIndex();
        } catch (const EDbfError&) {
            if (!salvage) throw;
            // Not even a header to take tag definitions from: a new empty
            // index in its place (the damaged one was kept aside).
            file = Indexes().MakeIndexFile(this);
            file->File().AssignFileName(mdx);
            file->File().SetMode(IndexCreateMode(GetMode()));
            file->CodePage = CodePageV;
            file->OnLocaleError = OptionsV.OnLocaleError;
            file->OpenIndex();
            file->DroppedTags.push_back("every tag");
        }
        return file;
    };
    std::unique_ptr<TAttachedIndex> file;
    try {
        file = open(false);
    } catch (const EDbfError& e) {
        IndexTroubleV = ipDamaged;
        IndexNoteV = WithoutFinalStop(e.what());
    }
    // The trees are rebuilt anyway when a writer died half-way. The records
    // and the tags agree only where no writer is half-way through a change:
    // under the header lock (or alone), or, read-only, where no change is
    // marked in flight.
    const bool settled =
        mayStore ||
        (GetMode() == faReadOnly &&
         (HeaderSize() <= kInFlightByte || Header()[kInFlightByte] == 0 || LagMarkLive()) &&
         !InterruptedImportStart());
    if (file && !file->ForceClose && IndexTroubleV == ipSound && !RepairPending && settled &&
        ClaimedRecordCountV > static_cast<uint32_t>(RecordCount())) {
        IndexTroubleV = ipStale;
        IndexNoteV = rtl::Format("out of step with the records (it keeps the entries of the %d "
                                 "records the table lost)",
                                 int64_t(ClaimedRecordCountV) - RecordCount());
    }
    if (file && !file->ForceClose && IndexTroubleV == ipSound && !RepairPending && settled) {
        std::string stale = file->FindStaleTag();
        if (!stale.empty()) {
            IndexTroubleV = ipStale;
            IndexNoteV = "out of step with the records (" + stale + ")";
        }
    }
    if (IndexTroubleV != ipSound) {
        // A check reads a stale index as it is, to tell what is wrong in it.
        const bool keep = file && GetMode() == faReadOnly && OptionsV.KeepTroubledIndex &&
                          IndexTroubleV != ipDamaged;
        if (!mayStore && !keep) {
            if (file) file->CloseIndex();
            const std::string what = rtl::Format(
                "The production index \"%s\" is not used: %s. The table is read in physical "
                "order; an open for writing (or dbftool check --repair) rebuilds it.",
                name, IndexNoteV);
            if (GetMode() != faReadOnly) throw EDbfError(what, TDbfErrorCode::IndexDamaged);
            Warn(what);
            return;
        }
        if (IndexTroubleV == ipDamaged) {
            std::error_code ec;
            if (std::filesystem::file_size(mdx, ec) > 0 || ec) {
                const std::string kept = KeepCopyAside(mdx);
                IndexNoteV += " (the damaged file is kept as " + rtl::ExtractFileName(kept) + ")";
            }
            file = open(true);
        }
        RebuildProduction = true;
        if (!declared) {
            Header()[28] = 1;
            MarkHeaderDirty();
        }
    }
    // The table declares this index (byte 28): writing records while it
    // is set aside or not maintained would leave every tag stale.
    if ((file->ForceClose || file->WritesDisabled()) && GetMode() != faReadOnly) {
        char index[8], table[8];
        std::snprintf(index, sizeof index, "0x%02X", unsigned(file->File().Header()[31]));
        std::snprintf(table, sizeof table, "0x%02X", unsigned(Header()[29]));
        throw EDbfError(rtl::Format("The production index \"%s\" cannot be kept current: its "
                                    "language driver %s is not usable with the table's %s. Open "
                                    "the table read-only, or rebuild the index.",
                                    name, std::string(index), std::string(table)),
                        TDbfErrorCode::Unsupported);
    }
    if (file->ForceClose) return;
    ProductionIndexV = file.get();
    for (const std::string& tag : file->TagNames())
        IndexNamesV.emplace_back(tag, file.get());
    IndexFilesV.push_back(std::move(file));
}

void TDbfFile::RemoveIndexFile(TAttachedIndex* file) {
    IndexNamesV.erase(std::remove_if(IndexNamesV.begin(), IndexNamesV.end(),
                                     [&](auto& e) { return e.second == file; }),
                      IndexNamesV.end());
    if (ProductionIndexV == file) ProductionIndexV = nullptr;
    IndexFilesV.erase(std::remove_if(IndexFilesV.begin(), IndexFilesV.end(),
                                     [&](auto& f) { return f.get() == file; }),
                      IndexFilesV.end());
}

void TDbfFile::CloseTable() {
    if (!Active()) return;
    // An import that did not finish keeps its mark: the next opener takes it back.
    if (ImportingV) EndImportHold();
    // Whatever is still pending is written now; a close whose bytes did not
    // all reach the files raises after everything is closed and released.
    bool failed = HasWriteError();
    // A durable session's index pages reach the disk before its mark goes;
    // an exclusive session's mark goes with a sync of its own, so that a
    // durable table closed leaves nothing for a power cut to take.
    const bool syncMark = DurableV && !LockingOn() && InFlightMarked && MarkDurable;
    if (!RetireIndexLag()) failed = true;
    for (auto& f : IndexFilesV) {
        f->CloseIndex();
        failed = f->File().HasWriteError() || failed;
        f->File().ClearWriteError();
    }
    if (MemoFileV) {
        MemoFileV->CloseMemo();
        failed = MemoFileV->HasWriteError() || failed;
    }
    MemoFileV.reset();
    // The in-flight mark of an exclusive session goes with the last write,
    // once every other file reached the system; a failure keeps it, so the
    // next opener rebuilds.
    if (InFlightMarked && !failed) {
        Header()[kInFlightByte] = 0;
        StampDate();
        MarkHeaderDirty();
        InFlightMarked = false;
    }
    StoreExactCounters();
    if (syncMark && !failed) {
        SaveHeader();
        if (!SyncStream()) failed = true;
    }
    Close();
    failed = HasWriteError() || failed;
    ClearWriteError();
    if (ProductionIndexV) RemoveIndexFile(ProductionIndexV);
    OldRecord.clear();
    BlankBuffer.clear();
    LanguageIdV = 0;
    if (failed) throw EDbfWriteError(STRING_WRITE_ERROR);
}

void TDbfFile::FlushAll() {
    bool failed = HasWriteError();
    for (auto& f : IndexFilesV) {
        f->File().FlushAll();
        failed = f->File().HasWriteError() || failed;
        f->File().ClearWriteError();
    }
    if (MemoFileV) {
        MemoFileV->FlushAll();
        failed = MemoFileV->HasWriteError() || failed;
        MemoFileV->ClearWriteError();
    }
    // A durable session's index pages are synced before the mark goes.
    if (InFlightMarked && !failed && !RetireIndexLag()) failed = true;
    if (InFlightMarked && !failed) {
        // The records are in the file already (every change hands them
        // over); the header with the count and the cleared mark comes last.
        TPagedFile::FlushAll();
        Header()[kInFlightByte] = 0;
        StampDate();
        MarkHeaderDirty();
        InFlightMarked = false;
    }
    SaveHeader();
    TPagedFile::FlushAll();
    if (HasWriteError() || failed) {
        ClearWriteError();
        throw EDbfWriteError(STRING_WRITE_ERROR);
    }
}

bool TDbfFile::SyncIndexFiles() {
    bool ok = true;
    for (auto& f : IndexFilesV)
        if (!f->File().SyncFile()) {
            f->File().ClearWriteError();
            ok = false;
        }
    return ok;
}

bool TDbfFile::SyncAll(bool indexes) {
    // Index and memo files first, the table last: a record the table holds
    // durably never points at keys or memo blocks that are not (index pages
    // left to a later sync are covered by the mark, see dbf_records.cpp).
    bool ok = !indexes || SyncIndexFiles();
    if (MemoFileV && !MemoFileV->SyncFile()) {
        MemoFileV->ClearWriteError();
        ok = false;
    }
    SaveHeader();
    if (!SyncStream()) ok = false;
    return ok && !HasWriteError();
}

void TDbfFile::SyncMemoIfDurable() {
    // A memo value is written by the caller before the change that points to
    // it: durable, its blocks reach the disk before the record does, so a
    // power cut never leaves a record pointing at blocks that are not there.
    if (DurableV && MemoFileV && MemoFileV->Active() && MemoFileV->Unsynced() &&
        !MemoFileV->SyncFile()) {
        MemoFileV->ClearWriteError();
        throw EDbfWriteError(STRING_WRITE_ERROR);
    }
}

void TDbfFile::SyncIfDurable() {
    if (DurableV && Active() && !SyncAll(!IndexLagCovered())) WriteError = true;
}

bool TDbfFile::RetireIndexLag() {
    if (!Active()) return true;
    if (!LockingOn()) {
        // Exclusive: the in-flight mark goes with the last flush, which
        // calls this first; the index pages reach the disk before it goes.
        if (!MarkDurable || !InFlightMarked) return true;
        if (!SyncIndexFiles()) return false;
        MarkDurable = false;
        return true;
    }
    if (!ClaimHeld) return true;
    // Under the header lock, so that no change of another session is
    // half-way through its index pages while the mark goes. When it cannot
    // be had in time, the mark stays as it is (safe: the next opener
    // without a session to claim it rebuilds).
    bool ok = true;
    std::optional<TPageLock> header;
    if (AcquirePageLock(0, true)) header.emplace(*this, 0, TPageLock::Adopt);
    // Every process's pages of these files: fdatasync syncs the file, not
    // the writes of one descriptor.
    for (auto& f : IndexFilesV)
        f->File().MarkUnsynced();
    if (header) ok = SyncIndexFiles();
    if (header && ok && HeaderSize() > kInFlightByte && Stream()->OthersClaim() == 0) {
        uint8_t mark = 0;
        ReadAt(&mark, 1, HeaderOffset() + kInFlightByte);
        if (mark & kIndexLagMark) {
            // The clear needs no sync of its own to be safe (lost, the mark
            // only costs a rebuild); it is synced so that other programs
            // find the table as it is after a close. An in-flight bit left
            // by a writer that died stays for the next opener.
            Header()[kInFlightByte] = mark & uint8_t(~kIndexLagMark);
            WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
            ok = SyncStream();
        }
    }
    Stream()->HoldClaim(false);
    ClaimHeld = false;
    MarkDurable = false;
    return ok;
}

void TDbfFile::SyncFiles() {
    if (!Active()) return;
    if (!SyncAll()) {
        ClearWriteError();
        throw EDbfWriteError(STRING_WRITE_ERROR);
    }
}

void TDbfFile::BeginExclusive() {
    // The claim goes with the descriptor that the change of mode reopens:
    // the session's lag ends first (a durable change after it marks anew).
    if (ClaimHeld && ModeShared() && GetExclusiveReturn() == faNone) RetireIndexLag();
    TPagedFile::BeginExclusive();
    if (ModeExclusive()) {
        for (auto& f : IndexFilesV)
            f->File().BeginExclusive();
        if (MemoFileV) MemoFileV->BeginExclusive();
    }
}

void TDbfFile::FinishExclusive() {
    const bool wasExclusive = GetExclusiveReturn() != faNone;
    if (wasExclusive) StoreExactCounters();
    // The phase ends as an exclusive session ends at its last flush: every
    // index and memo page reaches the system, then the header with the
    // in-flight mark cleared. A mark left behind would tell the next opener
    // that a writer died half-way, and it would rebuild every index under
    // the feet of this process (which goes on with the tag headers it read).
    bool failed = HasWriteError();
    if (wasExclusive && InFlightMarked && !RetireIndexLag()) failed = true;
    for (auto& f : IndexFilesV) {
        if (wasExclusive) f->File().FlushAll();
        f->File().FinishExclusive();
        failed = f->File().HasWriteError() || failed;
    }
    if (MemoFileV) {
        if (wasExclusive) MemoFileV->FlushAll();
        MemoFileV->FinishExclusive();
        failed = MemoFileV->HasWriteError() || failed;
    }
    if (wasExclusive && InFlightMarked && !failed) {
        Header()[kInFlightByte] = 0;
        StampDate();
        MarkHeaderDirty();
        InFlightMarked = false;
    }
    TPagedFile::FinishExclusive();
}

// ------------------------------------------------------------------ create

std::string WriteCodePageFile(const std::string& tablePath, int32_t codePage) {
    const std::string path = CompanionFile(tablePath, ".cpg");
    const std::string text = CpgTextOf(codePage) + "\n";
    bool ok = false;
    try {
        rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyNone, true);
        ok = f.SetSize(0) &&
             f.WriteAt(text.data(), int64_t(text.size()), 0) == int64_t(text.size()) && f.Flush();
    } catch (const rtl::EFOpenError&) {
    }
    if (!ok) throw EDbfWriteError(rtl::Format("Cannot write \"%s\".", path));
    return path;
}

bool SettleCopiedLagMark(const std::string& source, const std::string& copy) {
    uint8_t mark = 0;
    try {
        rtl::TFileStream in(copy, rtl::TFileAccess::Read, rtl::TFileShare::DenyNone, false);
        if (in.ReadAt(&mark, 1, TDbfFile::kInFlightByte) != 1) return false;
        if (mark != TDbfFile::kIndexLagMark) return false;
        rtl::TFileStream src(source, rtl::TFileAccess::Read, rtl::TFileShare::DenyNone, false);
        if (src.OthersClaim() != 1) return false;
    } catch (const rtl::EFOpenError&) {
        return false;
    }
    bool ok = false;
    try {
        rtl::TFileStream out(copy, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyNone, false);
        mark = 0;
        ok = out.WriteAt(&mark, 1, TDbfFile::kInFlightByte) == 1 && out.Sync();
    } catch (const rtl::EFOpenError&) {
    }
    if (!ok) throw EDbfWriteError(rtl::Format("Cannot write \"%s\".", copy));
    return true;
}

void TDbfFile::BuildTable(const TDbfFieldDefs& defs, int32_t memoBlockSize) {
    FieldDefsV.TableFormat = TableFormatV;
    const int area = HeaderAreaSize();
    const int dsize = DescriptorSize();
    const int n = defs.Count();
    std::vector<uint8_t> header;
    try {
        // A code page asked for is declared by a driver of the format's
        // group when one has it; where none does, FoxPro and dBase III
        // tables declare nothing (byte 29 = 0, the code page named by a
        // ".cpg" file beside them) rather than another code page.
        if (LanguageIdV == 0 && OptionsV.RequestedCodePage != 0)
            LanguageIdV = LanguageIdDeclaring(OptionsV.RequestedCodePage, nls::GetUserDefaultLCID(),
                                              TableFormatV == tfFoxPro);
        if (LanguageIdV == 0 && (OptionsV.RequestedCodePage == 0 ||
                                 (TableFormatV != tfFoxPro && TableFormatV != tfDBase3)))
            LanguageIdV = DbfGlobals().DefaultLanguageId;
        DeclaredCodePageV = CodePageOfLanguageId(LanguageIdV);
        CodePageV = DeclaredCodePageV != 0 ? DeclaredCodePageV : DbfGlobals().DefaultCodePage;
        CodePageSourceV = DeclaredCodePageV != 0 ? csLanguageDriver : csDefault;
        uint32_t locale = LocaleOfLanguageId(LanguageIdV);
        // A dBase III header keeps no language id, so every later open reads the
        // table's text in the default code page: this session must as well.
        if (TableFormatV == tfDBase3) {
            LanguageIdV = 0;
            DeclaredCodePageV = 0;
            CodePageV = DbfGlobals().DefaultCodePage;
            CodePageSourceV = csDefault;
        }
        if (OptionsV.RequestedCodePage != 0) {
            CodePageV = OptionsV.RequestedCodePage;
            CodePageSourceV = csRequested;
        }

        int64_t headerSize = int64_t(n) * dsize + area + 1 + (TableFormatV == tfFoxPro ? 263 : 0);
        if (headerSize > 65535)
            throw EDbfError(rtl::Format(STRING_DEFINITION_TOO_LARGE, "a header", headerSize),
                            TDbfErrorCode::InvalidDefinition);
        header.assign(static_cast<size_t>(headerSize), 0);
        if (TableFormatV == tfDBase7) {
            header[0] = 0x04;
            std::string lname = LanguageDriverName(CodePageV, locale, false);
            std::memcpy(&header[32], lname.data(), std::min<size_t>(lname.size(), 31));
        } else {
            // FoxPro tables are written in the later FoxPro layout (see the top
            // of this file): the version byte then agrees with the backlink.
            header[0] = TableFormatV == tfFoxPro ? 0x30 : 0x03;
            header[29] = TableFormatV == tfDBase3 ? 0 : LanguageIdV;
        }
        FieldDefsV.Clear();
        int64_t offset = 1;
        bool blob = false;
        for (int i = 0; i < n; ++i) {
            const TDbfFieldDef& src = defs.Items(i);
            TDbfFieldDef& def = FieldDefsV.AddFieldDef();
            def.Assign(src);
            // Re-derive the letter for this table's format when it came from a
            // framework type only.
            if (def.NativeFieldType() == 0) def.SetFieldType(def.FieldType());
            // The name as the descriptor keeps it: upper case, 10 characters
            // (31 for dBase VII), so lookups agree before and after a reopen.
            def.FieldName = UpperName(def.FieldName).substr(0, TableFormatV == tfDBase7 ? 31 : 10);
            def.RecordOffset = static_cast<int32_t>(offset);
            // Auto-increment values start at 1.
            def.AutoIncValue = def.NativeFieldType() == '+' ? 1 : 0;
            char t = def.NativeFieldType();
            uint8_t* d = &header[static_cast<size_t>(area + i * dsize)];
            if (TableFormatV == tfDBase7) {
                std::memcpy(d, def.FieldName.data(), std::min<size_t>(def.FieldName.size(), 31));
                d[32] = static_cast<uint8_t>(t);
                d[33] = static_cast<uint8_t>(def.Size());
                d[34] = static_cast<uint8_t>(def.Precision());
                if (t == '+') rtl::PutLE32(d + 42, 1);
            } else {
                std::memcpy(d, def.FieldName.data(), std::min<size_t>(def.FieldName.size(), 10));
                d[11] = static_cast<uint8_t>(t);
                if (TableFormatV == tfFoxPro && t == '+') {
                    d[11] = 'I';
                    d[18] = 0x0C;
                    rtl::PutLE32(d + 19, 1);
                    d[23] = 1;
                }
                if (TableFormatV == tfFoxPro) rtl::PutLE32(d + 12, static_cast<uint32_t>(offset));
                if (TableFormatV == tfFoxPro && t == 'C') {
                    d[16] = static_cast<uint8_t>(def.Size() & 0xFF);
                    d[17] = static_cast<uint8_t>(def.Size() >> 8);
                } else {
                    d[16] = static_cast<uint8_t>(def.Size());
                    d[17] = static_cast<uint8_t>(def.Precision());
                }
                if (TableFormatV == tfFoxPro && t == '+') header[0] = 0x31;
            }
            if (def.IsBlob()) blob = true;
            offset += def.Size();
        }
        if (offset > 65535)
            throw EDbfError(rtl::Format(STRING_DEFINITION_TOO_LARGE, "a record", offset),
                            TDbfErrorCode::InvalidDefinition);
        header[static_cast<size_t>(area + n * dsize)] = 0x0D;
        if (blob) {
            switch (TableFormatV) {
            case tfDBase3:
                header[0] |= 0x80;
                break;
            case tfFoxPro:
                header[28] |= 0x02;
                break;
            default:
                header[0] |= 0x88;
                break;
            }
        }
        rtl::PutLE16(&header[10], static_cast<uint16_t>(offset));
        rtl::PutLE16(&header[8], static_cast<uint16_t>(headerSize));
    } catch (...) {
        FieldDefsV.Clear();
        throw;
    }
    // The header is laid out whole, then stored once with its sizes.
    AssignHeaderSize(0);
    AssignRecordSize(rtl::GetLE16(&header[10]));
    AssignHeaderSize(static_cast<int32_t>(header.size()));
    std::memcpy(Header(), header.data(), header.size());
    TPagedFile::StoreHeader();
    StoreHeader();
    if (HasBlobField() && !MemoFileV) OpenMemoFile(true, memoBlockSize);
    // A created table is a valid table on disk when this returns, in every
    // mode: the gathered writes of the exclusive modes go now.
    if (MemoFileV) MemoFileV->FlushAll();
    SaveHeader();
    TPagedFile::FlushAll();
}

} // namespace dbf
