// TDataSet, TDataSource and TDataLink: the record-oriented dataset framework.
//
// A dataset walks records one at a time and keeps a small ring of record
// buffers: the active record's buffer and, for views that show several rows
// (a grid), the rows around it. A concrete dataset (the table component)
// supplies the record buffers and the record-level operations through the
// protected virtual operations below; the framework does the rest: the state
// machine (inactive, browse, edit, insert and the temporary states), the
// buffer ring, field objects and calculated fields, the before/after events,
// and the notifications to data sources and their data links.
//
// The ring: Buffers[0 .. BufferCount] are allocated at open; the first
// RecordCountV of them hold consecutive records in dataset order, ActiveRecordV
// is the current one, and Buffers[RecordCountV] is the scratch buffer a fetch
// goes into. CurrentRecordV is the buffer the concrete dataset's cursor stands
// on (-1: unknown); the framework moves the cursor back to a buffer's record
// (InternalSetToRecord, InternalFirst/InternalLast by the buffer's flag)
// before fetching next to or before it.
//
// Failures raise rtl::EDatabaseError with the framework's French texts
// (db_consts.h), prefixed with "Name: " when the dataset has a name.
#pragma once

#include "platform/dataset/db_consts.h"
#include "platform/dataset/db_fields.h"
#include "platform/dataset/db_variant.h"
#include "platform/rtl/rtl_sysutils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace db {

using rtl::EDatabaseError;

enum TDataSetState : uint8_t {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};

enum TDataEvent : uint8_t {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TResyncModeItem : uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = uint8_t;
enum TDataAction : uint8_t { daFail, daAbort, daRetry };
enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>; // empty: no bookmark

class TDataSet;
class TDataSource;
class TDataLink;

// Raised by Abort (and by a handler answering daAbort): a silent end of the
// operation that callers and the program's error display ignore.
class EAbort : public rtl::Exception {
  public:
    EAbort() : rtl::Exception("Opération abandonnée") {}
};
[[noreturn]] void Abort();
// Raises EDatabaseError with `message`, prefixed "Name: " when the component has a name.
[[noreturn]] void DatabaseError(const std::string& message, const TDataSet* component = nullptr);

using TDataSetNotifyEvent = std::function<void(TDataSet& dataSet)>;
using TDataSetErrorEvent =
    std::function<void(TDataSet& dataSet, const EDatabaseError& error, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet& dataSet, bool& accept)>;

class TDataSet {
  public:
    TDataSet();
    virtual ~TDataSet();
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;

    std::string Name; // component name, prefixes the error messages

    // ---- opening
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool Active() const { return StateV != dsInactive && StateV != dsOpening; }
    void SetActive(bool value);
    TDataSetState State() const { return StateV; }

    // ---- navigation
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    int32_t MoveBy(int32_t distance);
    bool Eof() const { return EofV; }
    bool Bof() const { return BofV; }
    bool IsEmpty() const;
    int32_t RecNo() { return GetRecNo(); }
    void SetRecNoValue(int32_t value) { SetRecNo(value); }
    int32_t RecordCount() { return GetRecordCount(); }
    void Refresh();
    void Resync(TResyncMode mode);
    void CheckBrowseMode();
    void CheckActive() const;
    void CheckInactive() const;
    void UpdateCursorPos();
    void CursorPosChanged() { CurrentRecordV = -1; }

    // ---- bookmarks
    TBookmark GetBookmark();
    void GotoBookmark(const TBookmark& bookmark);
    virtual bool BookmarkValid(const TBookmark& bookmark);
    virtual int32_t CompareBookmarks(const TBookmark& b1, const TBookmark& b2);
    bool BookmarkAvailable() const;
    int32_t BookmarkSize() const { return BookmarkSizeV; }

    // ---- editing
    void Insert();
    void Append();
    void Edit();
    void Post();
    void Cancel();
    void Delete();
    void UpdateRecord();
    bool Modified() const { return ModifiedV; }
    bool CanModify() { return GetCanModify(); }

    // ---- fields
    TFieldDefs& FieldDefs() { return FieldDefsV; }
    int FieldCount() const { return static_cast<int>(FieldsV.size()); }
    TField& Fields(int i) const;
    TField* FindField(std::string_view name) const;
    TField& FieldByName(std::string_view name) const;
    // Declares a persistent field object (before open); the dataset owns it.
    template <class F> F& DeclareField(const std::string& name, TFieldKind kind = fkData) {
        auto f = std::make_unique<F>();
        F& ref = *f;
        ref.FieldName = name;
        ref.FieldKind = kind;
        AddField(std::move(f));
        return ref;
    }
    TField& AddField(std::unique_ptr<TField> field);
    void RemoveField(TField& field);
    // True while the field objects were made from the definitions at open.
    bool DefaultFields() const { return DefaultFieldsV; }
    // The fields named by a ';'-separated list; SFieldNotFound for a missing name.
    std::vector<TField*> GetFieldList(std::string_view names) const;
    TVariant FieldValues(std::string_view names) const;
    int32_t CalcFieldsSize() const { return CalcFieldsSizeV; }
    bool AutoCalcFields = true;

    // ---- data-aware notifications
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return DisableCount > 0; }
    // Inline for the scroll of every record: with nothing listening and no
    // event held back, only a field change has work of its own.
    void DataEvent(TDataEvent event, TField* field = nullptr, int32_t info = 0) {
        if (event != deFieldChange && DisableCount == 0 && DataSources.empty()) return;
        DispatchDataEvent(event, field, info);
    }

    // ---- filtering (the concrete dataset applies it)
    std::string Filter() const { return FilterText; }
    void SetFilter(const std::string& text) { SetFilterText(text); }
    bool Filtered() const { return FilteredV; }
    void SetFilteredValue(bool value) { SetFiltered(value); }
    TFilterOptions FilterOptions = 0;

    // ---- searching (the concrete dataset implements them)
    virtual bool Locate(const std::string& keyFields, const TVariant& keyValues,
                        TLocateOptions options);
    virtual TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                            const std::string& resultFields);

    // Searches by the filter condition: the first, next, prior or last
    // record that the filter (and OnFilterRecord) accepts, without hiding the
    // others; false (and the current record unchanged) when there is none.
    bool FindFirst() { return FindRecord(true, true); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    bool FindLast() { return FindRecord(true, false); }
    virtual bool FindRecord(bool restart, bool goForward);

    // The data source this dataset follows (a master), or none.
    virtual TDataSource* GetDataSource() { return nullptr; }
    // Whether `source` leads back to this dataset through the chain of
    // masters: linking this dataset to it would make a circle.
    bool IsLinkedTo(TDataSource* source);

    // Blob values: a stream over the field's value in the current buffer. The
    // stream stays valid while the caller holds it.
    virtual std::shared_ptr<rtl::TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

    // ---- buffers, for data links and the concrete dataset
    // Null when no record is current.
    TRecordBuffer ActiveBuffer() const {
        return RecordCountV == 0 || Buffers.empty() ? nullptr
                                                    : Buffers[static_cast<size_t>(ActiveRecordV)];
    }
    TRecordBuffer CalcBuffer() const { return CalcBufferV; }
    TRecordBuffer TempBuffer() const;
    int32_t BufferCount() const { return BufferCountV; }
    int32_t BufferedRecords() const { return RecordCountV; }
    int32_t ActiveRecordIndex() const { return ActiveRecordV; }

    // ---- reading and writing field values (in-memory form, see db_fields.h)
    virtual bool GetFieldData(TField& field, void* buffer) = 0;
    virtual void SetFieldData(TField& field, const void* buffer) = 0;
    virtual bool GetFieldData(TField& field, void* buffer, bool nativeFormat) {
        (void)nativeFormat;
        return GetFieldData(field, buffer);
    }
    virtual void SetFieldData(TField& field, const void* buffer, bool nativeFormat) {
        (void)nativeFormat;
        SetFieldData(field, buffer);
    }
    // Code-page translation of string values (the base copies).
    virtual int32_t Translate(const char* src, char* dest, bool toOem);
    // The same for a whole text of any length (field objects use it).
    virtual std::string TranslateText(std::string text, bool toOem) {
        (void)toOem;
        return text;
    }
    // Whether string values need translation at all (false: TranslateText is a copy).
    virtual bool TranslatesText() const { return false; }

    // ---- events
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent OnCalcFields, OnNewRecord;
    TFilterRecordEvent OnFilterRecord;
    TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

  protected:
    // ---- what a concrete dataset supplies
    virtual TRecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
    virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
    virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
    virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
    virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
    virtual uint16_t GetRecordSize() = 0;
    virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
    virtual void InternalClose() = 0;
    virtual void InternalDelete() = 0;
    virtual void InternalFirst() = 0;
    virtual void InternalGotoBookmark(const void* bookmark) = 0;
    virtual void InternalHandleException();
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
    virtual void InternalLast() = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalPost() = 0;
    virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
    virtual bool IsCursorOpen() = 0;
    virtual void InternalEdit() {}
    virtual void InternalCancel() {}
    virtual void InternalInsert() {}
    virtual void InternalRefresh() {}
    virtual void ClearCalcFields(TRecordBuffer buffer) { (void)buffer; }
    virtual bool GetCanModify() { return true; }
    virtual int32_t GetRecordCount() { return -1; }
    virtual int32_t GetRecNo() { return -1; }
    virtual void SetRecNo(int32_t value) { (void)value; }
    virtual void SetFiltered(bool value);
    virtual void SetFilterText(const std::string& value);
    virtual void InitFieldDefs() { InternalInitFieldDefs(); }
    virtual void DoOnNewRecord();

    // ---- framework services for the concrete dataset
    void SetState(TDataSetState value);
    TDataSetState SetTempState(TDataSetState value);
    void RestoreState(TDataSetState value);
    void GetCalcFields(TRecordBuffer buffer);
    void CalculateFields(TRecordBuffer buffer);
    void CreateFields();
    void DestroyFields(); // the default fields only
    void BindFields(bool bind);
    void InitFieldDefsFromFields();
    void DoBeforeScroll();
    void DoAfterScroll();
    void SetBookmarkSize(int32_t size) { BookmarkSizeV = size; }
    void SetModified(bool value) { ModifiedV = value; }
    bool Filtering() const { return FilteredV; }
    void StoreFilter(const std::string& text, bool filtered) {
        FilterText = text;
        FilteredV = filtered;
    }
    // Field definitions are brought up to date on demand.
    friend class TFieldDefs;
    friend class TDataLink;
    friend class TDataSource;

  private:
    void DispatchDataEvent(TDataEvent event, TField* field, int32_t info);
    void OpenCursor();
    void CloseCursor();
    void AllocateBuffers();
    void FreeBuffers();
    void SetBufferCount(int32_t value);
    void UpdateBufferCount();
    void ClearBuffers();
    void ActivateBuffers();
    void MoveBuffer(int32_t from, int32_t to);
    void SetCurrentRecord(int32_t index);
    bool GetNextRecord();
    bool GetPriorRecord();
    int32_t GetNextRecords();
    int32_t GetPriorRecords();
    void InitRecord(TRecordBuffer buffer);
    void BeginInsertAppend();
    void EndInsertAppend();
    void CheckCanModify();
    void CheckOperation(void (TDataSet::*op)(), const TDataSetErrorEvent& onError);
    void Fire(const TDataSetNotifyEvent& e) {
        if (e) e(*this);
    }
    void AddDataSource(TDataSource* source);
    void RemoveDataSource(TDataSource* source);

    TDataSetState StateV = dsInactive;
    TFieldDefs FieldDefsV{this};
    std::vector<std::unique_ptr<TField>> FieldsV;
    bool DefaultFieldsV = false;
    int32_t CalcFieldsSizeV = 0;
    std::vector<TRecordBuffer> Buffers;
    int32_t BufferCountV = 0;
    int32_t RecordCountV = 0;
    int32_t ActiveRecordV = 0;
    int32_t CurrentRecordV = -1;
    TRecordBuffer CalcBufferV = nullptr;
    bool BofV = true;
    bool EofV = true;
    bool ModifiedV = false;
    int32_t BookmarkSizeV = 0;
    int32_t DisableCount = 0;
    TDataSetState DisableState = dsInactive;
    TDataEvent EnableEvent = deDataSetChange;
    std::string FilterText;
    bool FilteredV = false;
    std::vector<TDataSource*> DataSources;
};

using TDataChangeEvent = std::function<void(TDataSource& sender, TField* field)>;
using TNotifyEvent = std::function<void(TDataSource& sender)>;

class TDataSource {
  public:
    TDataSource() = default;
    ~TDataSource();
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;

    TDataSet* DataSet() const { return DataSetV; }
    void SetDataSet(TDataSet* dataSet);
    bool Enabled() const { return EnabledV; }
    void SetEnabled(bool value);
    bool AutoEdit = true;
    // The dataset's state, dsInactive when disabled or without a dataset.
    TDataSetState State() const { return StateV; }
    void Edit(); // puts the dataset in edit state when AutoEdit and browsing

    // Sender and the changed field (null when more than one field changed).
    TDataChangeEvent OnDataChange;
    TNotifyEvent OnStateChange;
    TNotifyEvent OnUpdateData;

  private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent event, TField* field, int32_t info);
    void UpdateState();
    void AddDataLink(TDataLink* link);
    void RemoveDataLink(TDataLink* link);

    TDataSet* DataSetV = nullptr;
    bool EnabledV = true;
    TDataSetState StateV = dsInactive;
    std::vector<TDataLink*> DataLinks;
};

// The connection of a data-aware view (grid, chart, edit control) to a data
// source. Subclasses override the notifications they need. A link sees a
// window of BufferCount() consecutive records of the dataset's ring; the
// dataset keeps at least that many buffers for it.
class TDataLink {
  public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return DataSourceV; }
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const { return DataSourceV ? DataSourceV->DataSet() : nullptr; }
    bool Active() const { return ActiveV; }
    bool Editing() const { return EditingV; }
    bool ReadOnly = false;

    int32_t BufferCount() const { return BufferCountV; }
    void SetBufferCount(int32_t value);
    // Records in the link's window (0 .. BufferCount), and the index of the
    // current record in it. Setting ActiveRecord points the dataset's
    // active buffer at that row so that field objects read it; restore it
    // afterwards.
    int32_t RecordCount() const;
    int32_t ActiveRecord() const;
    void SetActiveRecord(int32_t value);
    bool Eof() const;
    bool Bof() const;

    bool Edit(); // asks the data source to edit; true when editing
    void UpdateRecord();

  protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int32_t distance) {
        (void)distance;
        DataSetChanged();
    }
    virtual void EditingChanged() {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* field) { (void)field; }
    virtual void UpdateData() {}
    virtual void FocusControl(TField* field) { (void)field; }

  private:
    friend class TDataSource;
    void DataEvent(TDataEvent event, TField* field, int32_t info);
    void UpdateState();
    void UpdateRange();

    TDataSource* DataSourceV = nullptr;
    int32_t BufferCountV = 1;
    int32_t FirstRecord = 0;
    bool ActiveV = false;
    bool EditingV = false;
    bool Updating = false;
};

} // namespace db
