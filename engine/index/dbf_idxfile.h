// TIndexFile: the B-tree index files of a table — MDX multiple-index files
// (up to 47 tags, dBase IV and dBase VII tag layouts) and NDX single-key
// files — with their pages, key encodings, search, navigation, key ranges,
// key maintenance and a read-only consistency check. The byte layouts are
// described at the top of dbf_idxfile.cpp (file, tags), dbf_idxpage.cpp
// (pages, keys), dbf_idxnav.cpp (positions, ranges, the loop guard of walks),
// dbf_idxmaint.cpp (maintenance) and dbf_idxbulk.cpp (tags filled at once).
//
// Use by a table file:
//   open     TIndexFile f(table); AssignFileName, SetMode, SetAutoCreate,
//            CodePage, OnLocaleError; OpenIndex(). ForceClose set: do not use
//            the file (locale problem). A create mode makes an empty file.
//   tags     AddTag(expression, name, options) (table exclusive), DeleteTag,
//            TagNames, IndexOfTag, SelectTag / SelectTagByName, DescribeTag.
//   fill     SelectTagByName + ResetTag + SetUpdateSelectedOnly(true), or
//            SelectTag(-1) + InitializeFile(); then BulkInsertRecordKeys over
//            all records (or InsertRecordKeys per record).
//   records  append: InsertWouldViolate, RaiseKeyViolation, InsertRecordKeys;
//            edit: UpdateWouldViolate (every file first), UpdateRecordKeys;
//            delete: RemoveDeletedRecordKeys then UpdateRecordKeys;
//            undo: DeleteRecordKeys. HasWriteError after each; in shared
//            modes a failed write raises EDbfWriteError from InsertRecordKeys
//            and UpdateRecordKeys with the file as before the call
//            (DeleteRecordKeys reports it through HasWriteError).
//   walk     MoveFirst/MoveNext, MoveLast/MovePrior, CurrentRecNo,
//            PositionOnRecord, Get/SetSequentialNo, EstimatedCount,
//            SeekKey, SetKeyRange/CancelKeyRange (keys of KeyLength bytes).
//   check    VerifyConsistency: one line per fault, reads only.
//   end      FlushAll, CloseIndex (the destructor closes too).
//
// Contract:
// - One object is used by one thread. Every search, navigation and
//   maintenance operation works on the selected tag (SelectTag); record key
//   maintenance may visit every tag and restores the selection.
// - The object reads keys through one TIndexKeyParser per tag, made by its
//   TIndexTableLink (the table it indexes). The link outlives the index file.
// - Damaged files raise EDbfError (STRING_INVALID_INDEX_FILE) when the damage
//   is met; nothing is read or written outside a buffer, and no walk loops:
//   a run of steps in one direction (MoveNext/MovePrior, StepForward/StepBack
//   with nothing moving the position in between) that passes more entries
//   than the file could hold raises the damage error, and in shared modes,
//   where every step re-finds its entry by key, a step that goes back in key
//   order raises it at once.
// - In shared modes every page and tag header is re-read before use and
//   written when its last lock goes; a record's key changes hold one byte
//   lock from the first read to the last write. In exclusive and memory
//   modes pages are cached and written back by FlushAll/CloseIndex, giving
//   the same bytes.
#pragma once

#include "engine/expr/dbf_prsdef.h"
#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_common.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_pgfile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dbf {

class TIndexFile;
class TKeyCollator;

// ---------------------------------------------------------------- key seam

// The value of a key expression over one record.
struct TKeyValue {
    const uint8_t* Data = nullptr; // valid until the next evaluation
    int32_t Length = 0;            // bytes that belong to the value (strings: without the zero)
    bool Blank = false;            // a date value that comes from a blank date field
};

// The key expression of one tag: prepared once, evaluated per record.
class TIndexKeyParser {
  public:
    virtual ~TIndexKeyParser() = default;
    // Raises EDbfError (unknown field, unusable type, result over 100
    // characters) or the parser's own exception for a malformed text.
    virtual void PrepareExpression(const std::string& text) = 0;
    virtual std::string ExpressionText() const = 0;
    virtual TValueKind ValueType() const = 0;
    virtual int32_t ValueLength() const = 0;
    virtual TKeyValue EvaluateRecord(const uint8_t* record) = 0;
    // The physical number of the record the next EvaluateRecord is given (0:
    // not known), for expressions that use it (RECNO()).
    virtual void SetRecordNumber(int32_t) {}
    // Whether every record gives a key of ValueLength bytes; a text that
    // varies (TRIM(NAME)) is padded with blanks to the tag's key length.
    virtual bool HasFixedLength() const { return true; }
};

// What an index file needs of the table it indexes.
class TIndexTableLink {
  public:
    virtual ~TIndexTableLink() = default;
    virtual std::unique_ptr<TIndexKeyParser> CreateKeyParser() = 0;
    virtual TTableFormat TableFormat() const = 0;
    // Language driver id of the table (dBase VII: the id of its driver name).
    virtual uint8_t TableLanguageId() const = 0;
    // Raises EDbfError "Exclusive access is required..." when the table is shared.
    virtual void RequireExclusive() const = 0;
    virtual TPagedFileAccess ExclusiveReturn() const { return faNone; }
    virtual int32_t RecordCount() = 0;
    // Record n (1-based) or nullptr when the table does not hold it. The
    // buffer belongs to the link and stays valid until the next call.
    virtual const uint8_t* ReadRecord(int32_t n) = 0;
    // Record n into `out`, leaving the buffer of ReadRecord as it is (keys
    // are built from it meanwhile); false when the link cannot, or the
    // table does not hold the record.
    virtual bool CopyRecord(int32_t, std::vector<uint8_t>&) { return false; }
};

// The link of a table file: keys through the table's expression parser.
std::unique_ptr<TIndexTableLink> MakeTableFileLink(TDbfFile* table);

// ---------------------------------------------------------------- tag views

// A view over one entry of an MDX tag table (dBase IV or dBase VII layout).
class TIndexTag {
  public:
    virtual ~TIndexTag() = default;
    void SetEntry(uint8_t* entry) { Entry = entry; }
    uint8_t* EntryAddress() const { return Entry; }

    int32_t GetHeaderPage() const;
    void SetHeaderPage(int32_t page);
    virtual std::string GetTagName() const = 0;
    virtual void
    SetTagName(const std::string& name) = 0; // stores a..z upper-cased, cut to the field
    virtual uint8_t GetKeyFormat() const = 0;
    virtual void SetKeyFormat(uint8_t v) = 0;
    virtual uint8_t GetReserved(int i) const = 0; // i = 1..4
    virtual void SetReserved(int i, uint8_t v) = 0;
    virtual char GetKeyType() const = 0;
    virtual void SetKeyType(char v) = 0;
    // Bytes of the entry that the layout uses.
    virtual int32_t LayoutSize() const = 0;

  protected:
    uint8_t* Entry = nullptr;
};

class TMdx4Tag : public TIndexTag {
  public:
    std::string GetTagName() const override;
    void SetTagName(const std::string& name) override;
    uint8_t GetKeyFormat() const override { return Entry[15]; }
    void SetKeyFormat(uint8_t v) override { Entry[15] = v; }
    uint8_t GetReserved(int i) const override { return Entry[15 + i]; }
    void SetReserved(int i, uint8_t v) override { Entry[15 + i] = v; }
    char GetKeyType() const override { return static_cast<char>(Entry[20]); }
    void SetKeyType(char v) override { Entry[20] = static_cast<uint8_t>(v); }
    int32_t LayoutSize() const override { return 21; }
};

class TMdx7Tag : public TIndexTag {
  public:
    std::string GetTagName() const override;
    void SetTagName(const std::string& name) override;
    uint8_t GetKeyFormat() const override { return Entry[37]; }
    void SetKeyFormat(uint8_t v) override { Entry[37] = v; }
    uint8_t GetReserved(int i) const override { return Entry[37 + i]; }
    void SetReserved(int i, uint8_t v) override { Entry[37 + i] = v; }
    char GetKeyType() const override { return static_cast<char>(Entry[42]); }
    void SetKeyType(char v) override { Entry[42] = static_cast<uint8_t>(v); }
    int32_t LayoutSize() const override { return 43; }
};

// ---------------------------------------------------------------- pages

// One level of a tag's loaded path: holds one page of that level at a time.
// Entry addresses stay inside the page buffer or point at the file's two
// zero-filled marker entries (before the first / after the last entry).
class TIndexPage {
  public:
    explicit TIndexPage(TIndexFile* file);
    virtual ~TIndexPage();
    TIndexPage(const TIndexPage&) = delete;
    TIndexPage& operator=(const TIndexPage&) = delete;

    // ---- layout (MDX / NDX)
    virtual std::unique_ptr<TIndexPage> NewPage() const = 0; // same kind, same file
    virtual int32_t ChildOf(const uint8_t* entry) const = 0;
    virtual int32_t RecNoOf(const uint8_t* entry) const = 0;
    virtual bool IsInnerPage() const = 0;
    // MDX: the one pointer := child when this level has a child level, else recno.
    virtual void SetPointers(uint8_t* entry, int32_t recNo, int32_t child) = 0;

    uint8_t* EntryAt(int32_t i);
    uint8_t* KeyAt(int32_t i);
    int32_t EntryCount() const;
    void SetEntryCount(int32_t n);
    void IncEntryCount() { SetEntryCount(EntryCount() + 1); }
    int32_t ChildOfCurrent() const { return ChildOf(CurrentEntry); }
    int32_t RecNoOfCurrent() const { return RecNoOf(CurrentEntry); }
    uint8_t* KeyOfCurrent() const;
    void SetCurrentPointers(int32_t recNo, int32_t child) {
        SetPointers(CurrentEntry, recNo, child);
    }
    void SetPointersAt(int32_t i, int32_t recNo, int32_t child) {
        SetPointers(EntryAt(i), recNo, child);
    }

    // ---- state and search
    void ClearPage();
    void LoadPage(int32_t pageNo);
    void SelectEntry(int32_t i);
    void LoadChildOfEntry();
    int FindInPage(int32_t recNoArg);
    void PlaceAmongEqualKeys(int32_t& hi, int beforeHi = 2);
    int32_t CurrentRecNo() const;
    void SetParentPage(TIndexPage* parent);
    void RecomputeWeights();
    void WritePageBack();
    void WriteTreeBack();
    bool BeforeFirst() const;
    bool AfterLast() const;
    // The loaded page is an inner page (and the level below exists).
    bool Inner() const { return InnerLoaded && ChildPage; }
    bool OnEntry() const; // the current entry is a valid entry of the page

    // ---- navigation
    void DescendToLow();
    void DescendToHigh();
    bool StepNextEntry();
    bool StepPriorEntry();
    void SetRangeLowPage(int32_t p);
    void SetRangeHighPage(int32_t p);
    void UpdateRangeIndexes(bool inner);

    // ---- maintenance
    void LockPage();
    void UnlockPage();
    // After a failure inside a locked change: drops the lock without writing.
    void AbandonLock();
    void AllocateNew();
    void MarkModified() { Dirty = true; }
    void InsertEntry(int32_t recNo, const uint8_t* key, int32_t child);
    void StoreEntry(int32_t recNo, const uint8_t* key, int32_t child);
    void RemoveEntry();
    void SplitPage();
    void SplitLocked(); // SplitPage once the page and its parent are locked

    TIndexFile* IndexFile;
    std::unique_ptr<TIndexPage> ChildPage;
    TIndexPage* ParentPage = nullptr;
    std::vector<uint8_t> PageBuffer; // RecordSize bytes plus slack for the slot after a full page
    uint8_t* CurrentEntry = nullptr;
    int32_t EntryIndex = -1;
    int32_t LockCount = 0;
    bool Dirty = false;
    int32_t PageNo = -1;
    int64_t Weight = 1;
    bool InnerLoaded = false;
    int32_t RangeLowMark = 0, RangeLowIndex = 0, RangeLowPage = 0;
    int32_t RangeHighMark = 0, RangeHighIndex = -1, RangeHighPage = 0;

  protected:
    int32_t Depth() const; // levels above this one
};

class TMdxPage : public TIndexPage {
  public:
    using TIndexPage::TIndexPage;
    std::unique_ptr<TIndexPage> NewPage() const override;
    int32_t ChildOf(const uint8_t* entry) const override;
    int32_t RecNoOf(const uint8_t* entry) const override;
    bool IsInnerPage() const override;
    void SetPointers(uint8_t* entry, int32_t recNo, int32_t child) override;
};

class TNdxPage : public TIndexPage {
  public:
    using TIndexPage::TIndexPage;
    std::unique_ptr<TIndexPage> NewPage() const override;
    int32_t ChildOf(const uint8_t* entry) const override;
    int32_t RecNoOf(const uint8_t* entry) const override;
    bool IsInnerPage() const override;
    void SetPointers(uint8_t* entry, int32_t recNo, int32_t child) override;
};

// ---------------------------------------------------------------- index file

enum TIndexVersion : uint8_t { ivNdx = 2, ivMdx4 = 3, ivMdx7 = 6 };

// Locale problems handed to OnLocaleError (0 = none).
enum TLocaleError : int {
    leNone = 0,
    leUnknownLocale = 1,
    leTableIndexMismatch = 2,
    leNotSupported = 3
};
// Solutions: 0 ignore the file, 1 open it without maintaining keys, any other
// value a locale id to collate with.
enum TLocaleSolution : int { lsIgnore = 0, lsNoEdit = 1 };

// An NDX header written by this engine: 0x5800 in bytes 10..11, where
// dBase III reserves bytes 8..11 and other programs keep a key count (a count
// of that size, 0x58000000 keys and more, is beyond any NDX file). Only such
// a header has its flags byte 8 and key type letter 9 read.
inline bool NdxHeaderIsOwn(const uint8_t* header) {
    return header[10] == 0x00 && header[11] == 0x58;
}

class TIndexFile : public TPagedFile, public TAttachedIndex {
  public:
    static constexpr int32_t kMaxTags = 47;
    static constexpr int32_t kMaxKeyLength = 100;
    static constexpr int32_t kBinaryCollation = 2563; // 0x0A03: plain byte order
    static constexpr int32_t kAfterLast = 2147483647;

    // The owner creates the object, sets FileName, Mode, AutoCreate, CodePage
    // and OnLocaleError, then calls OpenIndex.
    explicit TIndexFile(TDbfFile* table);
    explicit TIndexFile(TIndexTableLink* link);
    ~TIndexFile() override;

    // Settings made before OpenIndex (CodePage, OnLocaleError,
    // TolerateTreeDamage) and ForceClose are the attached index's.
    TPagedFile& File() override { return *this; }
    const TPagedFile& File() const override { return *this; }

    // ---- file structure and tags
    void OpenIndex();
    void CloseIndex();
    bool Opened() const { return OpenedV; }
    void InitializeFile();
    // allowDateKey: a date result makes a 'D' tag of 8-byte day numbers
    // (the application's own date tags) instead of being refused.
    // forms: the key forms the new tag takes (TTagKeyForms), the language
    // driver of a file without tags too.
    void AddTag(const std::string& expression, const std::string& name, TIndexOptions options,
                bool allowDateKey = false, const TTagKeyForms* forms = nullptr);
    TTagKeyForms KeyForms();
    void DeleteTag(const std::string& name);
    void SelectTag(int32_t slot);
    void SelectTagByName(const std::string& name);
    int32_t IndexOfTag(const std::string& name) const;
    int32_t TagCount() const;
    int32_t SelectedTag() const { return SelectedTagV; }
    const std::string& TagName() const { return TagNameV; }
    std::vector<std::string> TagNames() const; // MDX: slot order; NDX: none
    // Expression and options of a tag (ixExpression always set); false when unknown.
    bool DescribeTag(const std::string& name, std::string& expression, TIndexOptions& options);
    std::string KeyExpressionText() const;
    int32_t KeyLength() const { return KeyLen; }
    char KeyType() const { return KeyTypeV; }
    TIndexVersion Version() const { return VersionV; }
    bool IsMdx() const { return VersionV != ivNdx; }
    bool Descending() const { return DescendingV; }
    uint8_t UniqueMode() const { return UniqueModeV; }
    bool IgnoreLocale() const { return ForceClose; }
    bool WritesDisabled() const { return WritesDisabledV; }
    int32_t Collation() const { return CollationV; }
    int32_t CollationCodePage() const { return CollationCodePageV; }
    int32_t AllocatePage();
    // Empties the selected tag. A tag keeps the key forms found in its
    // stored keys (order kind, blank-date key, date scale) through the
    // rebuild, and InitializeFile keeps the language byte of a file with
    // tags, unless SetOwnFormsOnRebuild(true) asked for this engine's own.
    void ResetTag();
    void SetOwnFormsOnRebuild(bool v) { OwnFormsOnRebuild = v; }
    void ResetAllTags();
    void StoreHeader() override;
    void StoreFileHeader();
    // Shared modes: inside a record-level key change every page written is
    // journaled first, and a failed write raises EDbfWriteError at once.
    void WritePage(int32_t n, const void* buffer) override;
    void WriteTagHeader(int32_t slot);
    void FlushAll() override;
    void Close() override;
    void SelectCollation(int32_t locale);
    // Builds what SelectCollation left for the first character comparison.
    void PrepareCollation() {
        if (CollationPending) BuildCollation();
    }
    void BuildCollation();
    void ComputeEntryLayout();
    uint8_t TableLanguageId() const;
    uint8_t* TagEntry(int32_t slot);
    const uint8_t* SelectedHeader() const { return SelectedHeaderV; }

    // ---- keys and search (selected tag)
    // The key of a record: key length bytes in an internal buffer, valid
    // until the next BuildKey. Without a record number the one the
    // maintenance works on (SearchRecNo) is taken.
    const uint8_t* BuildKey(const uint8_t* record, int32_t recNo);
    const uint8_t* BuildKey(const uint8_t* record) {
        return BuildKey(record, SearchRecNo > 0 ? SearchRecNo : 0);
    }
    // Numeric key types: the encoded key (MDX BCD, NDX double) of a value of
    // the given kind; other key types: the value unchanged.
    const uint8_t* EncodeNumericKey(const uint8_t* value, TValueKind kind);
    int CompareKeys(const uint8_t* a, const uint8_t* b);
    int CompareSearchKey(const uint8_t* entryKey);
    void TranslateKeyText(const uint8_t* source, uint8_t* dest);
    void RefreshTagHeader();
    int DescendToKey(bool insert);
    int LocateKey(int32_t recNo, const uint8_t* key);
    // mode 0 exact, 1 nearest (>=), 2 after (>); the position is kept on failure.
    bool SeekKey(const uint8_t* key, int mode);
    int CompareWithCurrent(const uint8_t* key);
    void PositionOnRecord(int32_t recNo);
    int32_t CurrentRecNo() const;
    // The key of the current entry (nullptr before the first / after the last).
    const uint8_t* CurrentKey() const;

    // ---- search keys of the selected tag, converted as its stored keys are
    // Character tags: `text` (the table's code page) cut or padded with
    // blanks to the key length, then put into the code page the tag compares
    // in. Date keys: the day number (days since 30 December 1899) on the
    // tag's scale. `key` receives KeyLength() bytes and a zero.
    void TextSearchKey(std::string_view text, uint8_t* key);
    void DateSearchKey(double day, uint8_t* key);
    // How the selected tag's stored keys were found to be built, for a
    // human reader ("" when there is nothing to say for its key type).
    std::string DescribeKeyForm();
    // Date tags: whether keys are Julian day numbers (false: days since
    // 30 December 1899, as the logbooks of the earlier program store them).
    bool DateKeysJulian();
    // Character tags under a locale collation whose stored keys are in byte
    // order (they are then compared by bytes).
    bool CharKeysInByteOrder();
    // Whether the selected tag's keys are in this engine's own forms (no
    // other scale, order or blank key kept from the stored keys).
    bool KeepsOwnForms();
    // Blank dates key as this value, below every date on either scale.
    static constexpr double kBlankDateKey = -1.0e100;

    // ---- navigation and ranges (selected tag)
    void PositionBeforeFirst();
    void PositionAfterLast();
    void MoveFirst();
    void MoveLast();
    bool StepForward();
    bool StepBack();
    bool MoveNext();
    bool MovePrior();
    int32_t GetSequentialNo();
    void SetSequentialNo(int32_t s);
    int32_t EstimatedCount();
    // Under a range (RangeActive): the number GetSequentialNo gives the
    // range's first entry, so that positions counted within the range are
    // GetSequentialNo - RangeStartNo + 1. 1 without a range.
    int32_t RangeStartNo() const;
    // The records of the range, exact: one walk of its entries (in shared
    // modes over the tag as it is in the file now); the position is kept.
    // Without a range, EstimatedCount.
    int32_t RangeCount();
    void SetKeyRange(const uint8_t* low, const uint8_t* high);
    void CancelKeyRange();
    void ApplyKeyRange(bool keepPosition);
    void MarkRangeLow();
    void MarkRangeHigh();
    void ClearRangeMarks();
    void SyncWithFile(bool keepPosition);
    void ResyncPosition();
    // A range belongs to the tag that was selected when it was set: it
    // restricts that tag only, and stays with it while other tags are
    // selected (their walks are whole) until it is cancelled or another
    // range is set. True when a range restricts the selected tag.
    bool RangeActive() const { return RangeActiveV && RangeTagV == SelectedTagV; }
    // After key maintenance: the range's tag, when another one is selected,
    // has its bounds found again in the changed tree.
    void ReapplyKeyRangeOfItsTag();

    // ---- key maintenance
    void SetUpdateSelectedOnly(bool v);
    bool UpdateSelectedOnly() const { return UpdateSelectedOnlyV; }
    void InsertRecordKeys(int32_t recNo, const uint8_t* record);
    void DeleteRecordKeys(int32_t recNo, const uint8_t* record);
    void UpdateRecordKeys(int32_t recNo, const uint8_t* oldRecord, const uint8_t* newRecord);
    void RemoveDeletedRecordKeys(int32_t recNo, const uint8_t* record);
    // Fills the maintained tags from records 1..count as InsertRecordKeys of
    // each record in turn would: `read` hands over record n (nullptr ends the
    // records early; the view must stay valid until the next call). When the
    // file is not shared and every maintained tag is empty (after ResetTag or
    // InitializeFile), the keys are sorted and each tree is built leaves
    // first with nearly full pages; otherwise the records go in one by one.
    // Either way the tags hold the same entries in the same order, and a
    // primary tag raises the same key violation.
    void BulkInsertRecordKeys(int32_t count, const std::function<const uint8_t*(int32_t)>& read);
    bool InsertWouldViolate(const uint8_t* record);
    // Whether changing record recNo from oldRecord to newRecord would give a
    // primary tag a key that another record holds. A table with several index
    // files asks every one before changing any (then RaiseKeyViolation).
    bool UpdateWouldViolate(int32_t recNo, const uint8_t* oldRecord, const uint8_t* newRecord);
    // Raises the key violation found by the last InsertWouldViolate (or, when
    // there was none, by checking `record` again).
    [[noreturn]] void RaiseKeyViolation(int32_t recNo, const uint8_t* record);
    [[noreturn]] void RaiseKeyViolation();

    // ---- consistency check (reads, never writes): one line per fault
    std::vector<std::string> VerifyConsistency();
    std::string FindStaleTag() override;
    bool TakeMissingOldKey() override {
        const bool was = MissingOldKey;
        MissingOldKey = false;
        return was;
    }

    // ---- internals shared by the page objects
    TIndexPage* SelectedRoot() const { return SelectedRootV; }
    TIndexPage* SelectedLeaf() const; // deepest object of the selected path
    int32_t EntryOverhead() const { return EntryOverheadV; }
    int32_t PageHeaderSize() const { return PageHeaderSizeV; }
    int32_t EntrySize() const { return EntrySizeV; }
    int32_t MaxEntries() const { return MaxEntriesV; }
    int32_t FirstDataPage() const { return HeaderSize() / (PageSize() > 0 ? PageSize() : 1); }
    uint8_t* EntryBeforeFirst() { return MarkerBefore.data(); }
    uint8_t* EntryAfterLast() { return MarkerAfter.data(); }
    bool IsMarker(const uint8_t* e) const {
        return e == MarkerBefore.data() || e == MarkerAfter.data();
    }
    int32_t ReadIndexPage(int32_t n, uint8_t* buffer);
    void WriteIndexPage(int32_t n, const uint8_t* buffer);
    // The page bytes as this process sees them now (loaded objects, cache, file).
    bool PeekPage(int32_t n, std::vector<uint8_t>& out);
    // PeekPage with one zero entry of slack after the page, its entry count
    // and whether it is an inner page; false outside the file or with a
    // count beyond the page's maximum.
    bool PeekTreePage(int32_t n, std::vector<uint8_t>& page, int32_t& count, bool& inner);
    // The record number of the last entry under page n, following the last
    // child down to the leaf level (INT32_MIN: none, or a damaged path).
    int32_t LastRecNoUnder(int32_t n);
    // The record whose key is being inserted (FindInPage places it among
    // equal keys by record number).
    int32_t InsertingRecNo() const { return SearchRecNo; }
    [[noreturn]] void RaiseDamage(const std::string& what) const;
    void AddRootLevel();
    void ReleaseTagHeaderLock();
    int32_t LockedHeaderPage = -1;
    // Byte locked (shared modes) while this process changes keys, so that the
    // read-change-write of a key change is whole against other processes.
    static constexpr uint32_t kMaintenanceLockOffset = 0xFFFFFFF0u;

  private:
    struct TTagSlot {
        std::vector<uint8_t> Header; // RecordSize bytes (MDX); NDX uses the file header
        std::unique_ptr<TIndexKeyParser> Parser;
        std::unique_ptr<TIndexPage> Root;
        bool HeaderDirty = false;
        // Key forms read from the stored keys once per opening (a new tag
        // has this engine's own; a rebuilt one keeps those it had).
        bool FormsKnown = false;
        bool DaysSince1899 = false; // 'D' keys count days from 30 December 1899
        bool ByteOrder = false;     // character keys stored in byte order
        // The keys read so far order alike both ways: ByteOrder is false
        // (the collation) until SettleKeyOrder reads the leaf level.
        bool OrderPending = false;
        // The blank-date key, read from the entries of blank records when a
        // blank date is first keyed (another program's, or this engine's own
        // -1E100 when KeepsBlank is false).
        bool BlankKnown = false;
        bool KeepsBlank = false;
        std::array<uint8_t, 8> BlankKey{};
        void FreshForms() {
            FormsKnown = BlankKnown = true;
            DaysSince1899 = KeepsBlank = ByteOrder = OrderPending = false;
        }
        void ForgetForms() { FormsKnown = BlankKnown = OrderPending = false; }
    };
    TTagSlot* SelectedSlot() {
        return SelectedTagV >= 0 && SelectedTagV < kMaxTags ? &Slots[size_t(SelectedTagV)]
                                                            : nullptr;
    }
    void DetectKeyForms(TTagSlot& slot);
    // The selected tag's blank-date key, from its first and last entries
    // when their records hold a blank date.
    void DetectBlankForm(TTagSlot& slot);
    void EnsureKeyForms();
    // Two neighbouring character keys in stored order: -1 when only the
    // collation orders them so, 1 when only byte order does, 0 when both do.
    // aPlain, bPlain: the TKeyCollator::PlainLength of each key once told
    // (kPlainUnknown before), so that a key judged twice is told once.
    int JudgeNeighbours(const uint8_t* a, const uint8_t* b, int32_t& aPlain, int32_t& bPlain);
    static constexpr int32_t kPlainUnknown = -2;
    // What the sample runs (stored order) tell: -1 collation, 1 bytes, 0 nothing.
    int SampleOrderEvidence(const std::vector<std::vector<std::vector<uint8_t>>>& runs);
    // Whether the first pair of neighbours of the leaf level that tells at
    // all tells byte order.
    bool LeafLevelInByteOrder();
    // Reads the leaf level for a selected tag whose order kind is pending.
    void SettleKeyOrder();
    int CompareCollated(const uint8_t* a, const uint8_t* b, bool translateBoth);
    // Whether each byte of a character key (up to its zero) is its own
    // translation into the collation's code page (TranslateMap built).
    bool KeepsBytes(const uint8_t* key) const;
    // TKeyCollator::PlainLength of a search key, kept for the last key asked
    // about (its bytes are compared, not its address: buffers are reused).
    int32_t SearchPlainLength(const uint8_t* key);
    // 2 primary, 1 unique, 0 neither, as the tag header `h` says.
    uint8_t UniqueModeOf(const uint8_t* h) const;
    std::array<uint8_t, 128> PlainSearchKey{};
    int32_t PlainSearchKeyLength = -1, PlainSearchLength = -1;
    // The key of a date for the selected tag (blank: the tag's blank key).
    void DateKey(double day, bool blank, uint8_t* key);
    // When `key` is the selected tag's blank-date key: the key a blank date
    // had in files written before blank dates were told apart (day 0 on the
    // tag's scale) into `older`, and true.
    // forRemoval: also this engine's own blank key in a tag that keeps
    // another program's (entries made before that form was read).
    bool OlderBlankDateKey(const uint8_t* key, uint8_t* older, bool forRemoval = false);
    // Cached page of the exclusive and memory modes.
    struct TCachedPage {
        std::unique_ptr<uint8_t[]> Bytes; // RecordSize bytes; null: not cached
        bool Dirty = false;
    };
    TCachedPage* CachedPage(int32_t n) {
        return n >= 0 && size_t(n) < Cache.size() && Cache[size_t(n)].Bytes ? &Cache[size_t(n)]
                                                                            : nullptr;
    }
    TCachedPage& CacheSlot(int32_t n); // makes room for page n

    void InitMembers();
    void ReadTags();
    void ClampKeyLength(uint8_t* header);
    void ConfigureComparison();
    void LoadLayout();
    void StoreNameInHeader();
    void StampUpdateDate();
    void ResolveCollation();
    std::unique_ptr<TIndexPage> NewRootPage();
    uint8_t* HeaderOfSlot(int32_t slot);
    bool CacheEnabled() const { return ModeExclusive(); }
    void FlushCache();
    void DropCache();
    // AssignRecordCount that also forgets cached pages beyond the new end.
    void TruncateTo(int32_t blocks);
    int32_t MaxTagsInHeader() const;
    bool IsPrimaryRecordDeleted(const uint8_t* record) const;
    void InsertTagKey(const uint8_t* record);
    void DeleteTagKey(const uint8_t* record);
    void UpdateTagKey(const uint8_t* oldRecord, const uint8_t* newRecord);
    void InsertPreparedKey();
    // Removes the selected tag's entry (SearchKey, SearchRecNo); `strict`:
    // an entry that is not there raises EDbfError (but in a unique tag,
    // which drops keys).
    void DeletePreparedKey(bool strict = false);
    // Positions the selected tag on the entry (key, SearchRecNo), an older
    // blank-date key included; whether it is there.
    bool FindRecordEntry(const uint8_t* key);
    [[noreturn]] void RaiseMissingEntry(int32_t recNo);
    // Primary tag: whether `key` (untranslated) is held by a record other than recNo.
    bool PrimaryKeyTaken(const uint8_t* key, int32_t recNo);
    bool CheckPrimaryUpdate(const uint8_t* oldRecord, const uint8_t* newRecord, int32_t recNo);
    const uint8_t* SearchCopy(const uint8_t* key); // translated copy for character tags
    template <typename F> void ForEachMaintainedTag(F&& f);
    friend class TMaintenanceScope;
    void BeginMaintenance();
    void EndMaintenance(bool abandoned);
    // The end of a record-level key change that went through: what is still
    // unwritten is written, a failure raises (the scope then takes it back).
    void FinishMaintenance();

    // Undo journal of one record-level key change in shared modes. Each
    // byte range the change writes has its bytes before the change taken
    // from the file before the first write there (ranges past the file's
    // length then need none: the file is cut back), and the bytes written.
    // A change that fails part-way, or a write that fails, is taken back to
    // the bytes before it, so that the file is as it was and never holds a
    // half-done split or a parent that points to a page not written.
    struct TJournalRange {
        int64_t Offset = 0;
        std::vector<uint8_t> Before; // the bytes before the change (up to the old length)
        std::vector<uint8_t> After;  // the bytes the change wrote last
    };
    struct TJournal {
        bool On = false;        // an outermost change of a shared file is running
        bool Failed = false;    // a write failed: the change is taken back
        bool Unusable = false;  // a range could not be read before its write
        bool SizeKnown = false; // SizeBefore taken (before the first write)
        int64_t SizeBefore = 0, SizeAfter = 0;
        int32_t InsertedRecNo = 0; // the change was InsertRecordKeys of this record
        std::vector<TJournalRange> Ranges;
        void Clear() {
            On = Failed = Unusable = SizeKnown = false;
            SizeBefore = SizeAfter = 0;
            InsertedRecNo = 0;
            Ranges.clear();
        }
    };
    // The running change, and the last insertion that went through: until
    // another change of this object, the delete of that record's keys (the
    // take-back of a failed append) puts the bytes back instead.
    TJournal Journal, LastInsert;
    bool JournalThrowsDeferred = false; // AllocatePage handles its own write failures
    void JournalBegin();
    void JournalRange(int64_t offset, int32_t count, const void* after);
    void JournalWriteDone();
    // Puts `j`'s bytes back and forgets the loaded pages; false when a write
    // failed (WriteError is then set).
    bool RestoreJournal(TJournal& j);
    bool JournalStillHolds(const TJournal& j);
    void ForgetLoadedPages();
    void ReloadTrees();
    int32_t MaintenanceDepth = 0;
    bool MaintenanceLocked = false;
    // The consistency check of the selected tag: its header, the walk of its
    // pages (each returns whether the subtree holds a key, with the last one
    // in `last`), and its entries against the records.
    struct TTagCheck;
    void VerifyTag(std::vector<std::string>& faults);
    bool VerifyTagHeader(TTagCheck& check, int32_t& root);
    bool WalkTagPage(TTagCheck& check, int32_t pageNo, int32_t depth, std::vector<uint8_t>& last);
    bool WalkLeafPage(TTagCheck& check, int32_t pageNo, int32_t depth,
                      const std::vector<uint8_t>& page, int32_t n, std::vector<uint8_t>& last);
    void VerifyTagAgainstRecords(TTagCheck& check);
    void VerifyRecordEntries(TTagCheck& check, int32_t r, const uint8_t* record,
                             const std::vector<size_t>& mine);
    std::string ProbeTag(int32_t records);
    // Reads tag i of an MDX file (its entry in WorkEntryView): header, root, parser.
    void ReadTag(int32_t i);
    void RequireWholeHeader();
    bool BulkFillPossible(const std::vector<int32_t>& tags);
    // The selected tag, empty, from the sorted entries (`order` indexes
    // `keys`, KeyLen bytes each, and `recs`).
    void BuildTagTree(const std::vector<uint32_t>& order, const std::vector<uint8_t>& keys,
                      const std::vector<int32_t>& recs);
    void SortBulkKeys(std::vector<uint32_t>& order, const std::vector<uint8_t>& keys);
    [[noreturn]] void RaiseKeyViolationFor(int32_t holder, const uint8_t* key);

    // Loop guard of walks: the run of steps in one direction since the
    // position last moved by other means.
    struct TWalkRun {
        int Direction = 0; // +1 forward, -1 back, 0 none
        int64_t Visits = 0;
        int64_t VisitLimit = 0; // entries the file could hold, computed when passed
        int32_t Tag = -1;
        const TIndexPage* Leaf = nullptr;
        int32_t PageNo = -1, EntryIndex = -1, RecNo = -1;
        std::unordered_set<int32_t> Leaves; // leaf pages the run has stood on
    };
    // Set by ResyncPosition when the entry had gone and the record's key in
    // the table is another: the walk goes on from there.
    bool ResyncByRecord = false;
    friend class TWalkScope;
    void BeginWalkRun(int direction);
    void EndWalkRun();
    void ForgetLeaves(); // but the one the position stands on
    bool WalkStep(int direction);
    void CountVisit();
    TWalkRun Run;
    int CompareChar(const uint8_t* a, const uint8_t* b, bool translateBoth);

    std::unique_ptr<TIndexTableLink> OwnedLink;
    TIndexTableLink* Link = nullptr;
    std::array<TTagSlot, kMaxTags> Slots;
    std::unique_ptr<TIndexTag> SelectedEntryView, WorkEntryView;
    std::string TagNameV;
    uint8_t* SelectedHeaderV = nullptr;
    TIndexKeyParser* SelectedParser = nullptr;
    TIndexPage* SelectedRootV = nullptr;
    TIndexVersion VersionV = ivMdx4;
    int32_t EntryOverheadV = 4, PageHeaderSizeV = 8;
    int32_t TagEntrySize = 32, TagTableOffset = 544;
    int32_t TagHeaderPage = 0;
    int32_t SelectedTagV = -1;
    bool DescendingV = false;
    uint8_t UniqueModeV = 0;
    bool DeletedOnly = false;
    bool KeysUpdatable = false;
    bool OpenedV = false;
    bool RangeActiveV = false;
    int32_t RangeTagV = -1; // the slot the range was set on
    void ClearRangeMarksOf(int32_t slot);
    bool UpdateSelectedOnlyV = true;
    bool WritesDisabledV = false;
    bool MissingOldKey = false; // see TakeMissingOldKey
    bool Rebuilding = false;    // pages are handed out again from the start of the file
    bool OwnFormsOnRebuild = false;
    bool NewTagPending = false; // AddTag's reset: the new tag takes this engine's forms
    int32_t CollationV = 0;
    int32_t CollationCodePageV = 0;
    // Layout of the selected tag, from its (validated) header.
    int32_t KeyLen = 0, EntrySizeV = 0, MaxEntriesV = 0;
    char KeyTypeV = 0;
    enum class TCompareKind : uint8_t { Binary, Locale, Bcd, Float, Bytes };
    TCompareKind CompareKind = TCompareKind::Binary;
    // Byte map of a single-byte table-to-collation code page pair (empty: none).
    std::vector<uint8_t> TranslateMap;
    bool TranslateIdentity = true;
    // Locale comparison of single-byte keys without conversions per call
    // (null: multi-byte code pages go through the general conversion).
    std::unique_ptr<TKeyCollator> KeyCollator;
    bool CollationPending = false; // TranslateMap and KeyCollator not built yet

    // Key work areas (each holds a key of at most 100 bytes and a zero).
    static constexpr size_t kKeyArea = 128;
    std::array<uint8_t, kKeyArea> KeyBuffer{}, SearchBuffer{}, WorkKey{}, SavedKey{};
    std::array<uint8_t, kKeyArea> RangeLowKey{}, RangeHighKey{}, CompareA{}, CompareB{};
    std::array<uint8_t, kKeyArea> StepKey{};
    std::array<uint8_t, 12> BcdKeyBuffer{};
    std::array<uint8_t, 8> FloatKeyBuffer{};
    const uint8_t* SearchKey = nullptr;
    int32_t SearchRecNo = -1;
    std::array<uint8_t, kKeyArea> MarkerBefore{}, MarkerAfter{};

    // Last InsertWouldViolate finding.
    int32_t ViolationSlot = -1, ViolationRecNo = 0;
    std::string ViolationKey;

    std::vector<TCachedPage> Cache; // by page (block) number
    size_t CachedCount = 0, CacheDirtyCount = 0;
    static constexpr size_t kCacheLimitBytes = size_t(256) << 20;
};

// Internal: stepping done inside a search or resynchronisation counts apart
// from the caller's walk run, which is restored afterwards.
class TWalkScope {
  public:
    explicit TWalkScope(TIndexFile& f) : File(f), Saved(std::move(f.Run)) { File.Run = {}; }
    ~TWalkScope() { File.Run = std::move(Saved); }
    TWalkScope(const TWalkScope&) = delete;
    TWalkScope& operator=(const TWalkScope&) = delete;

  private:
    TIndexFile& File;
    TIndexFile::TWalkRun Saved;
};

// The index file behind an attached index of a table file (every attached
// index is one of these): for callers that walk, seek or inspect tags.
inline TIndexFile* AsIndexFile(TAttachedIndex* f) {
    return static_cast<TIndexFile*>(f);
}
inline TIndexFile& AsIndexFile(TAttachedIndex& f) {
    return static_cast<TIndexFile&>(f);
}

// Whether every tag of every index file attached to `table` keys its
// records in this engine's own forms (KeepsOwnForms). Only then may the
// tags be filled in bulk from the records (BeginBulkAppend): a fill gives
// the entries one insertion after another gives, while a tag of another
// program may key its old records otherwise than a rebuild would (a blank
// form of its own), so its new keys go in one by one.
bool AllTagsInOwnForms(TDbfFile& table);

} // namespace dbf
