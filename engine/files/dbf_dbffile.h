// TDbfFile: a dBase-family table file (.dbf) — header, field descriptors and
// fixed-length records — with its memo file and index files, the value codec
// and the record operations. See dbf_dbffile.cpp for the byte layout.
//
// Contract: one object per thread. Record buffers are RecordSize() bytes and
// are owned by the caller. The memo file and the index files are owned by the
// table file and live until CloseTable (the production index) or destruction.
#pragma once

#include "engine/files/dbf_common.h"
#include "engine/files/dbf_fields.h"
#include "engine/files/dbf_pgfile.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dbf {

class TMemoFile;
class TAttachedIndex;
class TIndexProvider;
struct TTagKeyForms;
class TFieldValue;

// Options of an index definition.
enum TIndexOption : uint8_t {
    ixPrimary = 1,
    ixUnique = 2,
    ixDescending = 4,
    ixCaseInsensitive = 8,
    ixExpression = 16,
    ixNonMaintained = 32,
};
using TIndexOptions = uint8_t;

// Asked when the header names a production index that does not exist; the
// handler may set deleteLink to false to refuse the open.
using TDbfIndexMissingEvent = std::function<void(bool& deleteLink)>;
// Passed on to the index files: a locale problem in an index (see the index engine).
using TDbfLocaleErrorEvent = std::function<void(int& error, int& action)>;

// Where the code page of a table's text came from.
enum TCodePageSource : uint8_t {
    csLanguageDriver, // the header's language driver id or name
    csRequested,      // TDbfOpenOptions::RequestedCodePage, set by the caller
    csCpgFile,        // a ".cpg" file beside a table that declares none
    csDefault,        // the ANSI code page: the table declares none
};

// What an open reads besides the file itself. Set before OpenTable (and
// BuildTable, which reads RequestedCodePage); the index files attached later
// take OnLocaleError, and the value codec reads DateTimeHandling throughout.
struct TDbfOpenOptions {
    // The code page of the table's text whatever the file declares (0: the
    // declared one, else that of a .cpg file beside the table, else the ANSI
    // code page).
    int32_t RequestedCodePage = 0;
    TDateTimeHandling DateTimeHandling = dtBDETimeStamp;
    TDbfLocaleErrorEvent OnLocaleError;
    TDbfIndexMissingEvent OnIndexMissing;
    // Memory modes: the stream the memo file lives in (not owned), so that a
    // memory table's memo values outlast the table file object. None: the
    // memo file keeps its own memory.
    rtl::TStream* MemoStream = nullptr;
    // Set by a caller that repairs (RepairTable): index trees that cannot be
    // read open empty instead of failing the open.
    bool OpenForRepair = false;
    // Read-only opens that check the files: a production index out of step
    // with the records is attached all the same (a plain read leaves it
    // aside and reads in physical order).
    bool KeepTroubledIndex = false;
};

class TDbfFile : public TPagedFile {
  public:
    // `indexes`: the layer that makes this table's index files and judges key
    // expressions (engine/index: IndexLayer()); not owned, outlives the
    // object. Given by every opener, so that none forgets it; null: the table
    // works without indexes, a production index it declares fails the open,
    // and every attach is refused.
    explicit TDbfFile(TIndexProvider* indexes);
    ~TDbfFile() override;
    TIndexProvider* IndexLayer() const { return IndexLayerV; }

    // ---- open, create, close
    void OpenTable();
    // Takes `options` (SetOpenOptions) and opens.
    void OpenTable(const TDbfOpenOptions& options) {
        SetOpenOptions(options);
        OpenTable();
    }
    void CloseTable();
    // Writes header and descriptors of a new table (after OpenTable in a create mode).
    void BuildTable(const TDbfFieldDefs& defs, int32_t memoBlockSize);
    void StoreHeader() override;
    void ReadFieldDescriptors();
    bool HasBlobField() const;
    std::string MemoExtension() const;
    uint8_t HeaderLanguageId() const;
    std::string LanguageName() const;
    const TDbfFieldDef* FindFieldDef(const std::string& name) const;
    TAttachedIndex* IndexFileByName(const std::string& name);
    void AssignUseFloatFields(bool v) { FieldDefsV.UseFloatFields = v; }
    void AssignRecordSize(int32_t size) override;
    void BeginExclusive() override;
    void FinishExclusive() override;
    void FlushAll() override;

    // ---- value codec
    // Reads the field into `dest` (may be null: only whether it has a value).
    bool ReadField(const TDbfFieldDef& def, TFieldType type, const uint8_t* src, void* dest) const;
    // The decoding ReadField falls back to for the forms its shortcuts do not
    // take: the same answers for every field and type, without the shortcuts
    // (tests hold the two against each other).
    bool ReadFieldGeneral(const TDbfFieldDef& def, TFieldType type, const uint8_t* src,
                          void* dest) const;
    bool ReadFieldByIndex(int index, TFieldType type, const uint8_t* src, void* dest) const;
    // Writes `source` (null = the null form) into the record buffer.
    void WriteField(int index, TFieldType type, const void* source, uint8_t* record) const;
    void MarkNull(uint8_t* record, const TDbfFieldDef& def, bool isNull) const;
    // FoxPro V and Q fields: the bytes of the value the record holds (the
    // field's size for every other field), and the value stored in the
    // field's layout; `bytes` must not be longer than the field.
    int32_t ValueLength(const TDbfFieldDef& def, const uint8_t* record) const;
    void StoreVarLength(const TDbfFieldDef& def, std::string_view bytes, uint8_t* record) const;

    // ---- typed values (dbf_values.h)
    // The field's value in its kind (fvNull when blank or null).
    TFieldValue ReadValue(const TDbfFieldDef& def, const uint8_t* record) const;
    // Stores `value` exactly into field `index` of `record`, or raises
    // EDbfError naming the field and the value and leaves the record as it was.
    void WriteValue(int index, const TFieldValue& value, uint8_t* record) const;

    // ---- record operations
    void PrepareBlankRecord();
    void BlankRecord(uint8_t* buffer);
    void ApplyAutoIncrements(uint8_t* buffer);
    int32_t AppendRecord(uint8_t* buffer);
    // Locks record n for an edit and reads it. A record another holder has
    // locked is waited for up to RecordLockWait(), then "Record locked.".
    void LockForEdit(int32_t n, uint8_t* buffer);
    void SaveEdited(int32_t n, uint8_t* buffer);
    void NotifyDeleted(int32_t n, uint8_t* buffer);
    void StampLockInfo(uint8_t* buffer);
    // Takes back records this object appended (a failed import): their keys
    // leave every tag, each is marked deleted, and those that end the file
    // are cut off with the header count lowered to match. Meant for a write
    // failure, so it goes on past failures of its own and raises
    // EDbfWriteError at the end when some of it could not be written.
    void RemoveAppended(const std::vector<int32_t>& records);
    // Reads record n; false when the file does not hold it whole.
    bool ReadRecord(int32_t n, uint8_t* buffer);

    // ---- appends in bulk (exclusive and memory modes)
    // From BeginBulkAppend on, AppendRecord writes records without asking or
    // changing the index files: the caller has checked every key already.
    // EndBulkAppend then fills every index file from the records, as a
    // rebuild does. A writer that dies in between leaves the in-flight mark
    // (exclusive sessions set it with their first append), so the next opener
    // rebuilds the tags from the records. AbortBulkAppend takes back every
    // record appended since BeginBulkAppend (the file is cut to the count it
    // began at) and fills the tags from what stays; it raises EDbfWriteError
    // when that could not be written, leaving the in-flight mark set.
    void BeginBulkAppend();
    void EndBulkAppend();
    void AbortBulkAppend();
    bool BulkAppending() const { return BulkAppendV; }

    // ---- durability
    // Off by default. When on, every append, edit, deletion and recall has
    // made its record and memo blocks durable (fdatasync; the folder once
    // after a file was created) before it returns, and raises EDbfWriteError,
    // leaving the files as they were, when it could not. Index pages are
    // written at once but synced only when the session ends (its close, a
    // flush of an exclusive session): the first change of the session that
    // writes index pages first makes a mark in the table header durable
    // (byte 14, see kIndexLagMark), which makes the next opener after a
    // power cut rebuild every index from the durable records. One sync per
    // change of the table alone (two with memo blocks).
    void SetDurable(bool on) { DurableV = on; }
    bool Durable() const { return DurableV; }
    // Writes back and syncs every file of the table now, durable or not;
    // raises EDbfWriteError when one of them could not be.
    void SyncFiles();

    // ---- imports (dbf_import.cpp)
    // An import is all or nothing, against a kill too. BeginImport takes the
    // header lock for the whole import (shared modes: other writers wait for
    // it as for one long append) and records in the header, synced before
    // the first record is appended, that an import began and at which record
    // count (see kImportMarkByte). FinishImport puts those bytes back and lets
    // the lock go. A process that dies in between leaves the mark, and the
    // next opener for writing (or RepairTable) cuts the table back to that
    // count and rebuilds every index: the records of the dead import go, the
    // ones before it stay. A failure part-way that the caller takes back
    // itself (RemoveAppended) still ends with FinishImport. Both raise
    // EDbfWriteError when the mark could not be written (BeginImport: nothing
    // changed) or cleared (FinishImport: the lock goes all the same and the
    // mark stays, so the next opener takes the import back).
    void BeginImport();
    void FinishImport();
    bool Importing() const { return ImportingV; }
    // The appending pass of an import, BeginImport to FinishImport: calls
    // `next(record)` for each new record (it fills the buffer, RecordSize()
    // bytes, blank record included, and returns false when there are no
    // more) and appends it; in bulk when `bulk` (exclusive and memory modes,
    // every key checked by the caller beforehand, see BeginBulkAppend).
    // Durability is held back while appending: a durable table is synced
    // once, after the last record and before the mark goes. Returns the
    // records appended. All or nothing: whatever fails (`next`, an append,
    // the sync, the mark's removal) takes back every record appended and
    // raises the failure as it came. `takenBack`, when given, tells whether
    // that take-back went through; when it did not, the mark stays in the
    // header, so the next opener for writing takes the import back.
    int32_t ImportRecords(const std::function<bool(uint8_t* record)>& next, bool bulk,
                          bool* takenBack = nullptr);

    // ---- index attachment
    // `forms`: a new tag takes these key forms (a rebuilt copy of another
    // tag, packing) instead of this engine's own.
    void AttachIndex(const std::string& name, const std::string& expression, TIndexOptions options,
                     bool create, const TTagKeyForms* forms = nullptr);
    void FillIndex(TAttachedIndex& file, const std::string& tagName);
    // Removes a tag of the production index (inside an exclusive phase; the
    // message of RequireExclusive when another process has the table open).
    void DropTag(const std::string& tagName);
    // EDbfError unless the expression can key a tag: it compiles, gives text
    // a number or a date, and text of one length for every record.
    void CheckKeyExpression(const std::string& expression);
    // The key violation error when two live records give the expression the
    // same value (asked before a primary tag is replaced).
    void RequireDistinctKeys(const std::string& tagName, const std::string& expression);
    // EDbfError when `path` is the table, its memo file or its production
    // index (compared as files, and by name where they do not exist).
    void RequireForeignIndexFile(const std::string& path) const;

    // ---- what the open found (read only; valid while the table is open)
    // The production index ('.mdx' named by the header), when there is one.
    TAttachedIndex* ProductionIndex() const { return ProductionIndexV; }
    // The memo file, when the table has memo fields (a null memo file stands
    // in when the file is missing).
    TMemoFile* MemoFile() const { return MemoFileV.get(); }
    const TDbfFieldDefs& FieldDefs() const { return FieldDefsV; }
    // Each attached index or tag name, mapped to its index file.
    const std::vector<std::pair<std::string, TAttachedIndex*>>& IndexNames() const {
        return IndexNamesV;
    }
    // Every attached index file, the production index among them.
    const std::vector<std::unique_ptr<TAttachedIndex>>& IndexFiles() const { return IndexFilesV; }
    TTableFormat TableFormat() const { return TableFormatV; }
    // The header's language driver id (dBase VII: derived from its name).
    uint8_t LanguageId() const { return LanguageIdV; }
    // The code page the header declares (0: none), the one the table's text
    // is read and written in, and where the latter came from.
    int32_t DeclaredCodePage() const { return DeclaredCodePageV; }
    int32_t CodePage() const { return CodePageV; }
    TCodePageSource CodePageSource() const { return CodePageSourceV; }
    // The header gives no record or header size: the table cannot be used.
    bool OpenRefused() const { return OpenRefusedV; }
    // What the open found and read past: damage a read-only open tolerates (a
    // header that contradicts its file; any other mode refuses such a table
    // with the same text), a code page file naming no known code page, a
    // .dbt in the FoxPro layout; then what later reads of memo values found
    // and read past (a value longer than the file, a block past its end).
    // Each warning is listed once.
    const std::vector<std::string>& OpenWarnings() const { return OpenWarningsV; }
    // A read-only open found the mark of a change of several files (header
    // byte 14), or of an import, that a writer did not finish: the index
    // files may miss records until a writer opens the table, which repairs
    // them. A walk or a search in index order would then skip records; the
    // physical order holds them all. Also in OpenWarnings.
    bool IndexesBehind() const { return IndexesBehindV; }
    // Called with each warning as it is added to OpenWarnings, from the next
    // one on: set after the open, it hears of what the reads find.
    void SetOnWarning(std::function<void(const std::string&)> handler) {
        OnWarningV = std::move(handler);
    }
    // What an open for writing found and mended after a writer died
    // half-way (empty when nothing was needed); see RepairTable.
    const std::vector<std::string>& RepairedAtOpen() const { return RepairedAtOpenV; }
    // The record count the header claimed when the table was opened (the
    // open reads as many records as the file holds whole).
    uint32_t ClaimedRecordCount() const { return ClaimedRecordCountV; }
    // What the open found wrong with the production index, and in which
    // words (empty with ipSound). A writing open mends each (see
    // RepairedAtOpen); a read-only one leaves the index aside and the table
    // is read in physical order (see OpenWarnings).
    enum TIndexTrouble : uint8_t {
        ipSound,
        ipMissing,    // the header declares it (byte 28), the file is not there
        ipDamaged,    // the file cannot be read (cut short, emptied, overwritten)
        ipStale,      // a tag is out of step with the records, or belongs to another table
        ipUndeclared, // byte 28 cleared, but the table's own index lies beside it
    };
    TIndexTrouble ProductionIndexTrouble() const { return IndexTroubleV; }
    const std::string& ProductionIndexNote() const { return IndexNoteV; }
    // The hidden fields: the lock field ("_DBASELOCK") and FoxPro's null
    // flags ("_NULLFLAGS"); null when the table has none.
    const TDbfFieldDef* LockFieldDef() const { return LockFieldDefV; }
    const TDbfFieldDef* NullFlagsDef() const { return NullFlagsDefV; }
    // How many bytes of the computer name the lock field holds.
    int32_t LockInfoLength() const { return LockInfoLengthV; }
    bool HasAutoInc() const { return HasAutoIncV; }

    // ---- settings
    // Set before OpenTable (and BuildTable); they hold until changed.
    void SetOpenOptions(const TDbfOpenOptions& options) { OptionsV = options; }
    const TDbfOpenOptions& OpenOptions() const { return OptionsV; }
    // The format and the language driver a new table is built with: set
    // before BuildTable. The format is also that of a table without a file.
    void SetTableFormat(TTableFormat format) {
        TableFormatV = format;
        FieldDefsV.TableFormat = format;
    }
    void SetLanguageId(uint8_t id) { LanguageIdV = id; }
    // Reads and writes the table's text in `codePage` from now on, whatever
    // the header declares (the table object's "use the default" answer to a
    // code page it cannot translate).
    void SetCodePage(int32_t codePage) { CodePageV = codePage; }
    // How long LockForEdit waits for a record locked by another holder, in
    // milliseconds; 0 (the default) fails at once.
    void SetRecordLockWait(int32_t ms) { RecordLockWaitMsV = ms; }
    int32_t RecordLockWait() const { return RecordLockWaitMsV; }
    // The table object's name for field `index` where the file repeats a
    // name (kept in memory only; the descriptor is never rewritten).
    void RenameField(int index, const std::string& name) {
        FieldDefsV.Items(index).FieldName = name;
    }
    // A table without a file (value conversion on its own): takes `defs` as
    // the record's fields, laid out one after another from byte 1, after the
    // deletion flag.
    void DescribeFields(const TDbfFieldDefs& defs);

    // Header byte 14, dBase IV's "incomplete transaction" flag (other
    // programs ignore it), two bits: kInFlightMark while a change that
    // touches more than one file is in flight; kIndexLagMark while durable
    // sessions of shared opens leave index pages unsynced, each holding the
    // stream's claim (TStream::HoldClaim) as long as it may. See
    // dbf_records.cpp for the protocol.
    static constexpr int32_t kInFlightByte = 14;
    static constexpr uint8_t kInFlightMark = 1;
    static constexpr uint8_t kIndexLagMark = 2;
    // Header bytes 16..23, which dBase IV reserves for its multi-user
    // versions and other programs leave alone: while an import is in flight
    // 16..19 hold "KIMP" and 20..23 the record count before it (LE32); the
    // bytes that were there come back when it ends.
    static constexpr int32_t kImportMarkByte = 16;
    // The count an interrupted import began at, when the header holds the mark.
    std::optional<uint32_t> InterruptedImportStart() const;
    // Checks the table against its file and its attached index files (and
    // the extra index files given, attached first), and rebuilds what is
    // wrong: the header count, a torn last record, the in-flight mark,
    // every index file whose tags disagree with the records (all of them
    // when `rebuildAll`). Returns one line per change made; changes nothing
    // when all is right. Needs the table open for writing. With `apply`
    // false it only tells what it would mend in the table file itself (the
    // index files are for VerifyConsistency) and writes nothing.
    std::vector<std::string> RepairTable(bool rebuildAll = false, bool apply = true);

  private:
    // The index layer, or raises EDbfError when this table has none.
    TIndexProvider& Indexes() const;

    TIndexProvider* IndexLayerV = nullptr;
    TAttachedIndex* ProductionIndexV = nullptr;
    std::unique_ptr<TMemoFile> MemoFileV;
    TDbfFieldDefs FieldDefsV;
    std::vector<std::pair<std::string, TAttachedIndex*>> IndexNamesV;
    std::vector<std::unique_ptr<TAttachedIndex>> IndexFilesV;
    TTableFormat TableFormatV = tfDBase4;
    TDbfOpenOptions OptionsV;
    // Scratch of the record operations: the record as it was before an edit
    // (its keys leave the indexes), and a blank record of this table.
    std::vector<uint8_t> OldRecord;
    std::vector<uint8_t> BlankBuffer;
    int32_t LockInfoLengthV = 0;
    int32_t RecordLockWaitMsV = 0;
    // The record number AppendRecord holds locked while it appends; 0 otherwise.
    int32_t AppendingRecNo = 0;
    // The file length when the running append took its record number.
    int64_t AppendSizeBefore = 0;
    int32_t DeclaredCodePageV = 0;
    int32_t CodePageV = 0;
    TCodePageSource CodePageSourceV = csDefault;
    uint8_t LanguageIdV = 0;
    bool OpenRefusedV = false;
    bool IndexesBehindV = false;
    // Read-only open, mark set: true (and a warning) unless it was a live
    // writer's, gone once the header lock is had.
    bool InterruptedChangeStays();
    std::vector<std::string> OpenWarningsV;
    std::unordered_set<std::string> WarningsGiven;
    std::function<void(const std::string&)> OnWarningV;
    std::vector<std::string> RepairedAtOpenV;
    uint32_t ClaimedRecordCountV = 0;
    TIndexTrouble IndexTroubleV = ipSound;
    std::string IndexNoteV;
    bool RebuildProduction = false;
    // Runs `change` (AttachIndex of a tag of the production index); when it
    // fails, the index file is put back as it was before.
    void GuardProductionIndex(const std::function<void()>& change);
    bool GuardingProduction = false;
    // The steps of AttachIndex: the old tag out of the way of its
    // replacement; the index file opened or created (null: dropped, a
    // locale problem or nothing to create; `create` becomes whether it was
    // created); an opened file rebuilt after an interrupted writer; the new
    // tag added, filled and put on disk; a failed attachment taken back.
    struct TAttaching;
    void DropTagToReplace(TAttachedIndex& file, const std::string& name,
                          const std::string& expression, TIndexOptions options);
    TAttachedIndex* OpenIndexFile(const std::string& name, bool ownFile,
                                  const std::string& expression, bool& create, TAttaching& made);
    void RebuildOpenedIndex(TAttachedIndex& file);
    void BuildNewTag(TAttachedIndex* file, const std::string& name, const std::string& expression,
                     TIndexOptions options, const TTagKeyForms* forms, const TAttaching& made);
    void ForgetFailedAttach(TAttachedIndex* file, const std::string& name, const TAttaching& made);
    TDbfFieldDef* LockFieldDefV = nullptr;
    TDbfFieldDef* NullFlagsDefV = nullptr;
    bool HasAutoIncV = false;

    int DescriptorSize() const { return TableFormatV == tfDBase7 ? 48 : 32; }
    int HeaderAreaSize() const { return TableFormatV == tfDBase7 ? 68 : 32; }
    void DetectFormat();
    void ReadFieldProperties();
    void CheckRecordSize(int64_t fieldsEnd);
    void ChooseCodePage();
    // Raises `message`, or records it in OpenWarnings for a read-only open.
    void Damaged(const std::string& message);
    // Adds `message` to OpenWarnings unless it is there already.
    void Warn(const std::string& message);
    // Drops the records from offset `end` (a record boundary) on and puts the
    // end marker at `end`; a failure sets the write error.
    void CutRecordsAt(int64_t end);
    void OpenMemoFile(bool create, int32_t blockSize);
    // `declared`: header byte 28 is set. `mayStore`: this open may write
    // (it rebuilds what is wrong with the index).
    void OpenProductionIndex(bool declared, bool mayStore);
    void RemoveIndexFile(TAttachedIndex* file);
    // The in-flight mark around a change of several files (BeginChange is
    // called under the header lock in shared modes).
    void BeginChange();
    void EndChange();
    // Exclusive modes: hands the gathered writes of a change to the system.
    void HandOver();
    void StampDate();
    // Auto-increment counters: where field k keeps its next value in the
    // header, and the exact next values put back over the blocks an
    // exclusive session reserved (see ApplyAutoIncrements).
    int64_t AutoIncOffset(int k) const;
    void StoreExactCounters();
    static constexpr uint32_t kAutoIncBlock = 16;
    bool CountersReserved = false;
    bool InFlightMarked = false;
    bool BulkAppendV = false;
    int32_t BulkStartCount = 0;
    // The running import: whether its mark is in the header (a memory table
    // has none), whether it holds the header lock, the header bytes it covered.
    bool ImportingV = false;
    bool ImportMarkWritten = false;
    bool ImportLockHeld = false;
    uint8_t ImportSavedBytes[8] = {};
    void EndImportHold();
    bool RebuildAttached = false;
    bool RepairPending = false; // this open rebuilds every index it opens
    int32_t PendingDeleteRecNo = 0;
    std::vector<uint8_t> AppendBuffer;
    // Syncs every file when Durable; a failure sets this file's WriteError.
    void SyncIfDurable();
    // Durable: syncs memo blocks written since the last sync, before a record
    // that points to them is written; raises EDbfWriteError when it could not.
    void SyncMemoIfDurable();
    // Syncs the index files too unless `indexes` is false.
    bool SyncAll(bool indexes = true);
    bool SyncIndexFiles();
    bool DurableV = false;
    // Durable sessions and their index pages (see SetDurable): MarkDurable,
    // the header on the disk holds the mark that covers them (kIndexLagMark
    // in shared modes, with the claim held: ClaimHeld; the exclusive
    // session's in-flight mark otherwise).
    bool MarkDurable = false;
    bool ClaimHeld = false;
    // Durable, shared, under the header lock: the claim taken and the lag
    // mark made durable; false when the claim could not be had (the change
    // then syncs its index files as well).
    bool CoverIndexLag();
    // The index files of this durable session may be synced later.
    bool IndexLagCovered() const;
    // A session of some open (this one included) holds the claim.
    bool LagClaimed() const;
    // Header byte 14 is the lag mark of a durable session still open, and
    // no change is marked in flight.
    bool LagMarkLive() const;
    // The end of a durable session: its index pages synced, then the mark
    // taken out unless another session still holds the claim. False when a
    // sync failed (the mark stays: the next opener rebuilds).
    bool RetireIndexLag();
    [[noreturn]] void RollBackAppend(int32_t n, const uint8_t* buffer, size_t upto, bool corrupted);
    // The header's record count (bytes 4..7).
    uint32_t HeaderRecordCount() const;
    void SetHeaderRecordCount(uint32_t n);
};

struct TPackResult {
    int32_t Kept = 0;
    int32_t Removed = 0;
};

// Rewrites the table at `path` without its deleted records: the memo file
// keeps only the values still referenced, every tag of the production index
// and every NDX file named is rebuilt. The new files are made beside the old
// ones and put in their place only when all of them were written; any
// failure (raised as EDbfError, or by `progress`) leaves every old file as it
// was. Refused while another process has the table open for writing.
// `progress(n, total)` is called after each record is read. `indexes`: the
// index layer that reads and rebuilds the tags (see TDbfFile).
TPackResult PackTable(TIndexProvider* indexes, const std::string& path,
                      const std::vector<std::string>& ndxFiles,
                      const std::function<void(int32_t, int32_t)>& progress = {});

// Writes the code page file beside the table at `tablePath` (the ".cpg" of
// its base name, in the case of its extension), naming `codePage` as
// programs that read such files expect (CpgTextOf); the programs that ignore
// the language driver byte read the table's text by it. Returns its path.
// Raises EDbfWriteError naming the file when it cannot be written whole.
std::string WriteCodePageFile(const std::string& tablePath, int32_t codePage);

// A copy of a table's files taken between two changes while durable sessions
// of the table were open holds their lag mark (header byte 14, see
// TDbfFile::kIndexLagMark) and index files as the system shows them, which
// those sessions' changes left whole: the mark is taken out of the copy
// `copy` of table `source` (the copy synced), when the source's sessions
// still hold their claim. Returns whether it was; raises EDbfWriteError
// when the copy could not be written.
bool SettleCopiedLagMark(const std::string& source, const std::string& copy);

// Index file mode from a table's mode, for opening and for creating.
TPagedFileAccess IndexOpenMode(TPagedFileAccess tableMode);
TPagedFileAccess IndexCreateMode(TPagedFileAccess tableMode);

} // namespace dbf
