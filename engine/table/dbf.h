// TDbfTable: the record-oriented table object over one dBase table file, a
// concrete dataset of the framework in platform/dataset. It opens, creates
// and closes tables on disk or in a memory stream, describes their fields,
// attaches their index definitions, fills the framework's record buffers
// through a cursor, and edits records through the table file's record
// operations (locks, index maintenance and header count are the table file's).
//
// Record buffer layout (what AllocRecordBuffer hands the framework):
//
//   OFFSET        SIZE            MEANING
//   0             4               BookmarkData: physical record number, -1 after a failed fetch
//   4             1               BookmarkFlag (db::TBookmarkFlag)
//   5             4               SequentialRecNo: the cursor's position number (RecNo)
//   9             RecordSize      record data, as in the file: deletion flag, then the fields
//   9+RecordSize  CalcFieldsSize  per calculated field: presence byte (0 = empty), then its value
//
// The bookmark is the 4-byte physical record number: stable across appends
// by anyone, and the same number other programs use.
//
// Field values cross GetFieldData/SetFieldData in the table file's codec
// forms (db_fields.h lists them). Memo values go through TDbfBlobStream: the
// stream of a field lives in the table's slot for it until the table closes;
// a value written during an edit is read back unchanged until post or cancel.
#pragma once

#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_values.h"
#include "platform/dataset/db_dataset.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dbf {

class TVirtualCursor;
class TDbfTable;
class TIndexFile;
class TDbfParser;
class TDbfMasterLink;

// ---- index definitions
class TDbfIndexDef {
  public:
    TDbfIndexDef() = default;
    // Both setters store the text trimmed and upper-cased by the locale rules.
    const std::string& IndexFile() const { return IndexFileV; }
    void SetIndexFile(const std::string& value);
    // The text as given, trimmed but in its own case: a separate index file
    // is looked for under this name first, then in the other case (file
    // systems here tell byname.ndx and BYNAME.NDX apart).
    const std::string& GivenIndexFile() const { return GivenIndexFileV; }
    const std::string& SortField() const { return SortFieldV; }
    void SetSortField(const std::string& value);
    TIndexOptions Options = 0;
    // Made from a tag of the production index at open; removed again at close.
    bool AutoAdded = false;
    void Assign(const TDbfIndexDef& source); // not AutoAdded

  private:
    std::string IndexFileV;
    std::string GivenIndexFileV;
    std::string SortFieldV;
};

class TDbfIndexDefs {
  public:
    explicit TDbfIndexDefs(TDbfTable* owner = nullptr) : Owner(owner) {}
    TDbfIndexDefs(const TDbfIndexDefs&) = delete;
    TDbfIndexDefs& operator=(const TDbfIndexDefs&) = delete;

    TDbfIndexDef& Add();
    int Count() const { return static_cast<int>(List.size()); }
    TDbfIndexDef& Items(int i) { return *List.at(static_cast<size_t>(i)); }
    const TDbfIndexDef& Items(int i) const { return *List.at(static_cast<size_t>(i)); }
    void Delete(int i);
    void Clear() { List.clear(); }
    // Exact comparison of the stored (upper-case) text.
    TDbfIndexDef* FindByIndexFile(const std::string& name);
    // The text trimmed and upper-cased; none for an empty text.
    TDbfIndexDef* FindBySortField(const std::string& expression);
    TDbfTable* Owner;

  private:
    std::vector<std::unique_ptr<TDbfIndexDef>> List;
};

// ---- memo streams
class TDbfBlobStream : public rtl::TMemoryStream {
  public:
    explicit TDbfBlobStream(db::TField& field) : BlobField(&field) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    bool SetSize(int64_t size) override;

    db::TField* BlobField;
    uint8_t StreamMode = 0; // 0 read, 1 write, 2 read-write
    bool Dirty = false;
    int32_t MemoBlock = 0; // 0 none, -1 after a reset (forces the next read)
    int32_t ReadSize = 0;
    int32_t RefCount = 1;      // the table's slot counts as one
    bool WriteAllowed = false; // the mode of the last request allows writing
};

// ---- records read and appended beside the cursor
// One record as the table file holds it, read without moving the cursor:
// no dataset event, no calculated field, no filter. A view lives as long as
// the call that gave it (the walk's callback, or until the next
// ReadRecordAt of the same table and at most until it closes).
class TRecordView {
  public:
    int32_t RecNo() const { return RecNoV; }
    bool Deleted() const { return Bytes[0] == '*'; }
    // The deletion flag is neither ' ' nor '*': the slot was never written
    // whole (a power cut). The cursor reads such a slot as a live record.
    bool Damaged() const { return Bytes[0] != ' ' && Bytes[0] != '*'; }
    // Field `index` (0-based, in the table's field order: FieldIndex) in the
    // typed codec's kind (dbf_values.h); fvNull when blank. EDbfError
    // (InvalidValue) for an index the table has no field at.
    TFieldValue Value(int index) const;

  private:
    friend class TDbfTable;
    const TDbfFile* File = nullptr;
    const uint8_t* Bytes = nullptr;
    int32_t RecNoV = 0;
};

// A new record being filled for TDbfTable::AppendRecords: blank at first.
class TRecordWriter {
  public:
    // Stores `value` exactly into field `index`, or raises EDbfError naming
    // the field and the value, the record left as it was (WriteValue). A
    // memo field takes the number of a block already in the memo file
    // (fvBlock) or null: no memo text is written from here.
    void Set(int index, const TFieldValue& value);

  private:
    friend class TDbfTable;
    const TDbfFile* File = nullptr;
    uint8_t* Bytes = nullptr;
};

// ---- the table object
enum TDbfOpenMode : uint8_t { omNormal, omAutoCreate, omTemporary };
enum TDbfStorage : uint8_t { stoMemory, stoFile };
enum TDbfLanguageAction : uint8_t { laNoTranslation, laUseOem, laUseAnsi, laUseDefault };

using TBeforeAutoCreateEvent = std::function<void(TDbfTable& dbf, bool& doCreate)>;
using TLanguageWarningEvent = std::function<void(TDbfTable& dbf, TDbfLanguageAction& action)>;
using TTranslateEvent =
    std::function<int32_t(TDbfTable& dbf, const char* src, char* dest, bool toOem)>;
using TDbfNotifyEvent = std::function<void(TDbfTable& dbf)>;
using TConvertFieldEvent =
    std::function<void(TDbfTable& dbf, db::TField& dstField, db::TField& srcField)>;

class TDbfTable : public db::TDataSet {
  public:
    TDbfTable();
    ~TDbfTable() override;

    // ---- published properties
    TDateTimeHandling DateTimeHandling() const { return DateTimeHandlingV; }
    void SetDateTimeHandling(TDateTimeHandling v) { DateTimeHandlingV = v; }
    bool Exclusive() const { return ExclusiveV; }
    void SetExclusive(bool v);
    const std::string& FilePath() const { return FilePathV; }
    void SetFilePath(const std::string& v);
    const std::string& FilePathFull() const { return FilePathFullV; }
    void SetFilePathFull(const std::string& v) { SetFilePath(v); }
    TDbfIndexDefs& IndexDefs() { return IndexDefsV; }
    TDbfIndexDefs& Indexes() { return IndexDefsV; }
    const std::string& IndexName() const { return IndexNameV; }
    // Chooses the order of the records: the index or tag of that name, or
    // physical order when the name is empty or names no index (the name then
    // reads back empty; no error). Open: the current record stays current
    // when the new order holds it. Closed: takes effect at open.
    void SetIndexName(const std::string& v);
    // The key expression of the definition of IndexName, or empty.
    std::string IndexFieldNames();
    // IndexName := the definition whose key expression is `v`, or empty.
    void SetIndexFieldNames(const std::string& v);
    TDbfOpenMode OpenMode() const { return OpenModeV; }
    void SetOpenMode(TDbfOpenMode v) { OpenModeV = v; }
    bool ReadOnly() const { return ReadOnlyV; }
    void SetReadOnly(bool v);
    bool ShowDeleted() const { return ShowDeletedV; }
    void SetShowDeleted(bool v);
    TDbfStorage Storage() const { return StorageV; }
    void SetStorage(TDbfStorage v);
    bool StoreDefs = false;
    const std::string& TableName() const { return TableNameV; }
    void SetTableName(const std::string& v);
    int32_t TableLevel() const { return TableLevelV; }
    void SetTableLevel(int32_t v);
    bool UseFloatFields() const { return UseFloatFieldsV; }
    void SetUseFloatFields(bool v) { UseFloatFieldsV = v; }
    std::string Version() const;
    // Whether each committed change is forced to stable storage before the
    // call returns (handed to the table file at open).
    bool Durable() const { return DurableV; }
    void SetDurable(bool v);

    // A code page to use for the table's text instead of the one its header
    // declares (0: the declared one); handed to the table file at open.
    int32_t RequestedCodePage = 0;

    TBeforeAutoCreateEvent BeforeAutoCreate;
    TDbfNotifyEvent OnCompareRecord; // stored, never raised
    TLanguageWarningEvent OnLanguageWarning;
    TDbfLocaleErrorEvent OnLocaleError;
    TDbfIndexMissingEvent OnIndexMissing;
    TConvertFieldEvent OnCopyDateTimeAsString; // stored, never raised
    TTranslateEvent OnTranslate;

    // ---- state
    TDbfFile* DbfFile() const { return DbfFileV.get(); }
    TVirtualCursor* Cursor() const { return CursorV.get(); }
    // 0 no translation possible (changes refused), 1 system ANSI, 2 system OEM,
    // 3 another installed code page.
    uint8_t TranslationMode() const { return TranslationModeV; }
    int32_t EditingRecNo() const { return EditingRecNoV; }
    int32_t PhysicalRecNo(); // of the active buffer, 0 when none
    // The raw record of the active buffer (deletion flag, then the fields as
    // in the file), or none when no record is current. Valid until the next move.
    const uint8_t* CurrentRecordData() const;
    uint8_t LanguageId() const { return LanguageIdV; }
    // The stream of a stoMemory table (owned by the table object once created,
    // or given by the caller and not owned).
    rtl::TStream* UserStream() const { return UserStreamV; }
    void SetUserStream(rtl::TStream* stream); // table closed

    // Full name of the table file (FilePathFull + TableName).
    std::string TableFileName() const;
    // Index file name of a definition: a tag name unchanged, a file name
    // completed against FilePathFull.
    std::string IndexFileName(const std::string& name) const;
    // The index file a definition opens or creates: its tag name, or the
    // file completed against FilePathFull that exists under the name as
    // given, else with its file name in upper or in lower case; a file that
    // exists in none of these is made under the name as given.
    std::string IndexFileOf(const TDbfIndexDef& d) const;

    // ---- index order, ranges and searches by key
    // The index file of the order in use (its tag selected), or none.
    TIndexFile* CurrentIndex() const { return CurrentIndexV; }
    // Restricts the index order to the keys low..high (KeyLength bytes each,
    // as the tag stores them; SetRange converts values, texts from the system
    // code page into the table's). Nothing in physical order. An open table
    // moves to the first record of the range.
    void SetKeyRange(const uint8_t* low, const uint8_t* high);
    void SetRange(const db::TVariant& low, const db::TVariant& high);
    void CancelKeyRange();
    // Moves to the first record of the current index whose key equals
    // `value` (converted as the tag converts its keys); false and the
    // position unchanged when there is none or no index is in use. A text
    // longer than a character key (trailing blanks aside) finds nothing.
    bool FindKey(const db::TVariant& value);
    // The same with a key of the current tag (KeyLength bytes); `nearest`
    // also accepts the first key after it.
    bool SeekKey(const uint8_t* key, bool nearest);

    // ---- master link
    db::TDataSource* MasterSource() const;
    // Raises "Liaisons de données circulaires non autorisées" when `source`
    // leads back to this table.
    void SetMasterSource(db::TDataSource* source);
    const std::string& MasterFields() const;
    // A dBase expression over the master's fields; its value on the master's
    // current record is the key range of this table's current index.
    void SetMasterFields(const std::string& v);
    TDbfMasterLink& MasterLink() { return *MasterLinkV; }
    void MasterChanged();
    void MasterDisabled();
    db::TDataSource* GetDataSource() override { return MasterSource(); }

    // ---- records beside the cursor (dbf_direct.cpp)
    // For views that show many records without walking the dataset (a grid
    // that paints only its visible rows, a chart of every record) and for
    // imports. Each requires the table open (the framework's closed-dataset
    // error otherwise) and leaves the cursor, the dataset's state and its
    // buffers as they were. Field indexes follow the table's field order.
    // The field's index, -1 when the table has no field of that name.
    int FieldIndex(const std::string& name) const;
    // Records in the file now, deleted ones included (another program's
    // appends counted in the shared modes).
    int32_t PhysicalRecordCount();
    // Record `recNo` (1..PhysicalRecordCount) read from the file now. Raises
    // EDbfError: NotFound for a number outside the file, Damaged for a slot
    // that was never written whole. The view is valid until the next call.
    const TRecordView& ReadRecordAt(int32_t recNo);
    // The same for a bookmark (4 bytes: the record number); InvalidValue
    // for a bookmark of another size.
    const TRecordView& ReadRecordAt(const db::TBookmark& bookmark);
    // Every field's value of record `recNo`, in field order.
    std::vector<TFieldValue> RecordValues(int32_t recNo);
    std::vector<TFieldValue> RecordValues(const db::TBookmark& bookmark);
    // Calls `visit` for every record in physical order, the deleted ones
    // only `withDeleted`, reading the file in blocks of records; the records
    // are those the file held when the walk began. A slot never written
    // whole is visited as the cursor reads it (view.Damaged() tells it).
    // Ignores the filter, the index order and the master link.
    void ForEachRecord(const std::function<void(const TRecordView& record)>& visit,
                       bool withDeleted = false);
    // Appends records at the end of the table in one go: `next` fills each
    // new (blank) record and returns false when there are no more (that
    // record is not appended). Returns how many were appended. The whole run
    // is one import of the table file (ImportRecords): all or nothing against
    // a failure and a kill, one sync at its end for a durable table, and in
    // the shared modes the header lock held throughout, so other writers
    // wait as for one long append. `expected`: how many records are to come,
    // when known; a table held alone whose tags are in this engine's forms
    // then fills its tags in bulk at the end when they are many beside the
    // table. Refused on a table that cannot be changed (the framework's
    // read-only error) and while a record is edited or inserted (EDbfError,
    // Usage). The cursor stays where it was; Refresh shows the new records.
    // `takenBack`, when given, tells after a failure whether its records
    // were taken back (when not, the next opener for writing does it).
    int32_t AppendRecords(const std::function<bool(TRecordWriter& record)>& next,
                          int64_t expected = 0, bool* takenBack = nullptr);
    // What tells that the table changed under this object: the header bytes
    // 1..7 as the file holds them now (date of last update, record count)
    // and the file's modification time. Equal stamps: nothing seen to change.
    struct TChangeStamp {
        uint8_t Header[7] = {};
        int64_t ModifiedNs = -1;
        bool operator==(const TChangeStamp&) const = default;
    };
    TChangeStamp ChangeStamp();

    // ---- check and repair of the files (dbf_check.cpp)
    // Both take the table closed (the framework's open-dataset error
    // otherwise) and leave it closed; they read the table named by FilePath
    // and TableName (or the memory stream) and its production index.
    // What may be wrong with the production index (TDbfFile's words):
    // ipSound, ipMissing, ipDamaged, ipStale, ipUndeclared.
    using TIndexTrouble = TDbfFile::TIndexTrouble;
    using enum TDbfFile::TIndexTrouble;
    // What CheckFiles found: the table file's own findings at a read-only
    // open that keeps a troubled production index attached to look at it.
    struct TFilesCheck {
        // The header gives no record or header size: nothing else is filled.
        bool Refused = false;
        std::vector<std::string> FieldNames; // in the table's field order
        // The count the header claims, and the records the file holds whole.
        uint32_t ClaimedRecords = 0;
        int32_t Records = 0;
        bool CutShort() const { return ClaimedRecords > static_cast<uint32_t>(Records); }
        // What is wrong with the production index, and in the file's words.
        TIndexTrouble IndexTrouble = ipSound;
        std::string IndexNote;
        // The tags of the production index, as it describes them (none when
        // there is no index or it cannot be read).
        struct TTag {
            std::string Name, Expression;
            TIndexOptions Options = 0;
        };
        std::vector<TTag> Tags;
        const TTag* FindTag(const std::string& name) const;
        // What the open read past (TDbfFile::OpenWarnings).
        std::vector<std::string> Warnings;
        // Only when `thorough`, as both read every record: what a repair
        // would mend in the table file itself (RepairTable without applying:
        // a wrong count, a torn record, an unfinished change, a memo value
        // cut short), and each fault of the production index's trees and
        // keys against the records (VerifyConsistency).
        std::vector<std::string> TableFaults;
        std::vector<std::string> IndexFaults;
    };
    // Checks the table and its production index without opening anything
    // for writing; writes nothing. Raises what the open raises for a file
    // that cannot be read at all (missing, not a table).
    TFilesCheck CheckFiles(bool thorough = false);
    // Repairs the table alone: an exclusive open for repair (it mends the
    // header count, rebuilds a production index that is damaged or out of
    // step, and forgets a missing one), the table file's repair (RepairTable: a torn record,
    // an unfinished change, every index file whose tags disagree with the
    // records, all of them when `rebuildAll`), then every definition of
    // IndexDefs whose tag the production index lacks, or keys by another
    // expression, built from the records as it defines it (a date key too:
    // these are the table file's own tags), and an index file of its own
    // attached (made when missing). Returns what the open mended, the
    // repair's lines and each tag built; empty when all was right. EDbfError
    // (ReadOnly) on a ReadOnly table; the open's error when another program
    // has the table open.
    std::vector<std::string> RepairFiles(bool rebuildAll = false);

    // ---- creating
    void CreateTable() { CreateTableFile(); }
    void CreateTableFile();
    void CreateTableFileFrom(const TDbfFieldDefs* defs);

    // ---- dataset operations
    int32_t Translate(const char* src, char* dest, bool toOem) override;
    std::string TranslateText(std::string text, bool toOem) override;
    bool TranslatesText() const override;
    bool GetFieldData(db::TField& field, void* buffer) override;
    void SetFieldData(db::TField& field, const void* buffer) override;
    std::shared_ptr<rtl::TStream> CreateBlobStream(db::TField& field,
                                                   db::TBlobStreamMode mode) override;
    bool BookmarkValid(const db::TBookmark& bookmark) override;
    int32_t CompareBookmarks(const db::TBookmark& b1, const db::TBookmark& b2) override;
    bool Locate(const std::string& keyFields, const db::TVariant& keyValues,
                db::TLocateOptions options) override;
    db::TVariant Lookup(const std::string& keyFields, const db::TVariant& keyValues,
                        const std::string& resultFields) override;
    bool FindRecord(bool restart, bool goForward) override;

    // Path rules, exposed for their own tests.
    static bool IsAbsolutePath(const std::string& path);
    static std::string CompleteFolder(const std::string& folder, const std::string& base);
    static std::string ProgramFolder();

  protected:
    db::TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(db::TRecordBuffer& buffer) override;
    void GetBookmarkData(db::TRecordBuffer buffer, void* data) override;
    void SetBookmarkData(db::TRecordBuffer buffer, const void* data) override;
    db::TBookmarkFlag GetBookmarkFlag(db::TRecordBuffer buffer) override;
    void SetBookmarkFlag(db::TRecordBuffer buffer, db::TBookmarkFlag flag) override;
    db::TGetResult GetRecord(db::TRecordBuffer buffer, db::TGetMode mode, bool doCheck) override;
    uint16_t GetRecordSize() override;
    void InternalAddRecord(db::TRecordBuffer buffer, bool append) override;
    void InternalClose() override;
    void InternalDelete() override;
    void InternalFirst() override;
    void InternalGotoBookmark(const void* bookmark) override;
    void InternalInitFieldDefs() override;
    void InternalInitRecord(db::TRecordBuffer buffer) override;
    void InternalLast() override;
    void InternalOpen() override;
    void InternalPost() override;
    void InternalSetToRecord(db::TRecordBuffer buffer) override;
    bool IsCursorOpen() override { return CursorV != nullptr; }
    void InternalEdit() override;
    void InternalCancel() override;
    void ClearCalcFields(db::TRecordBuffer buffer) override;
    bool GetCanModify() override;
    int32_t GetRecordCount() override;
    int32_t GetRecNo() override;
    void SetRecNo(int32_t value) override;
    void SetFiltered(bool value) override;
    void SetFilterText(const std::string& value) override;

    // The judgement of a fetched record beyond its deletion flag: the filter
    // expression, then OnFilterRecord.
    virtual bool AcceptRecord(db::TRecordBuffer buffer);
    // Makes the cursor for the current IndexName (ChooseOrder).
    virtual void CreateCursor();

  private:
    friend class TDbfBlobStream;
    friend class TDbfMasterLink;
    void ChooseOrder();
    void PrepareFilter(const std::string& text);
    void ApplyMasterRange(bool move);
    bool LocateRecord(const std::string& keyFields, const db::TVariant& keyValues,
                      db::TLocateOptions options);
    bool SearchIndexed(TIndexFile& file, const std::string& keyFields,
                       const db::TVariant& keyValues, db::TLocateOptions options);
    bool SearchSequential(const std::string& keyFields, const db::TVariant& keyValues,
                          db::TLocateOptions options);
    bool MatchesKeys(const std::vector<db::TField*>& fields, const db::TVariant& keyValues,
                     db::TLocateOptions options);
    void AttachTableFile(TPagedFileAccess mode);
    // Raises "Invalid index type: can only be string or float." when
    // attaching the definition (at open, or at creation when `create`)
    // would build a tag whose key is neither text nor a number.
    void RefuseUnindexableKey(const TDbfIndexDef& d, bool create) const;
    void DetectTranslationMode();
    db::TRecordBuffer RecordData(db::TRecordBuffer buffer) const { return buffer + 9; }
    db::TRecordBuffer CurrentBuffer() const;
    void ResetBlobStreams();
    void StoreBlobStream(TDbfBlobStream& stream);
    void TranslateStream(TDbfBlobStream& stream, bool toOem);
    void ReleaseBlobReference(TDbfBlobStream* stream);

    // Handed to the blob streams given out, so that a stream released after
    // the table object is gone does not reach back into it.
    std::shared_ptr<int> AliveToken = std::make_shared<int>(0);
    std::unique_ptr<TDbfFile> DbfFileV;
    std::unique_ptr<TVirtualCursor> CursorV;
    TDbfOpenMode OpenModeV = omNormal;
    TDbfStorage StorageV = stoFile;
    std::vector<std::shared_ptr<TDbfBlobStream>> BlobStreams;
    rtl::TStream* UserStreamV = nullptr;
    std::unique_ptr<rtl::TMemoryStream> OwnedUserStream;
    std::unique_ptr<rtl::TMemoryStream> MemoMemory; // the memo file of a stoMemory table
    std::string TableNameV, FilePathV, FilePathFullV, IndexNameV;
    bool ReadOnlyV = false;
    db::TRecordBuffer FilterBuffer = nullptr;
    db::TRecordBuffer SearchBuffer = nullptr;
    int32_t EditingRecNoV = -1;
    int32_t FoundRecNo = -1;
    uint8_t LanguageIdV = 0;
    int32_t TableLevelV = 4;
    bool ExclusiveV = false;
    bool ShowDeletedV = false;
    bool UseFloatFieldsV = true;
    bool DurableV = false;
    bool Searching = false;
    TDateTimeHandling DateTimeHandlingV = dtBDETimeStamp;
    uint8_t TranslationModeV = 0;
    int32_t CodePageV = 0;     // the code page text is translated from/to
    int32_t AnsiCodePageV = 0; // the system ANSI code page, taken at open
    TDbfIndexDefs IndexDefsV{this};
    TIndexFile* CurrentIndexV = nullptr;
    std::unique_ptr<TDbfParser> FilterParser;
    bool FilterReady = false; // FilterParser holds the prepared filter text
    int32_t KnownPresent = 0; // highest record number found present
    std::unique_ptr<TDbfMasterLink> MasterLinkV;
    // The record ReadRecordAt read, and its view.
    std::vector<uint8_t> DirectRecord;
    TRecordView DirectView;
};

// The link of a detail table to its master's data source: on each move or
// change of the master it evaluates FieldNames over the master's current
// record and hands the value to the detail as the key range of its index.
class TDbfMasterLink : public db::TDataLink {
  public:
    explicit TDbfMasterLink(TDbfTable* detail);
    ~TDbfMasterLink() override;

    TDbfTable* DetailTable; // not owned
    std::unique_ptr<TDbfParser> MasterParser;
    const std::string& FieldNames() const { return FieldNamesV; }
    void SetFieldNames(const std::string& v);
    bool ValidExpression = false;
    std::function<void()> OnMasterChange;
    std::function<void()> OnMasterDisable;

    // The master's table file, or none when the master is no open table.
    TDbfFile* MasterFile() const;
    // The record data of the master's current record, or none.
    const uint8_t* MasterRecord() const;

  protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override;
    void RecordChanged(db::TField* field) override;

  private:
    std::string FieldNamesV;
};

} // namespace dbf
