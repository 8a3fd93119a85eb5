// The dataset state machine, the record-buffer ring and the notifications.
#include "platform/dataset/db_dataset.h"

#include <algorithm>
#include <cstring>

namespace db {

// CheckOperation calls this when an error handler picks daAbort, so whoever called Edit, Post or
// Delete gets EAbort in place of the database error.
void Abort() {
    throw EAbort();
}

// Does not return: functions such as Locate and Lookup end with this call and have no return
// statement of their own.
void DatabaseError(const std::string& message, const TDataSet* component) {
    if (component && !component->Name.empty())
        throw EDatabaseError(component->Name + ": " + message);
    throw EDatabaseError(message);
}

// ---------------------------------------------------------------- life

TDataSet::TDataSet() = default;

// The loop runs over a copy because SetDataSet(nullptr) calls RemoveDataSource, which erases the
// entry from DataSources.
TDataSet::~TDataSet() {
    // A concrete dataset closes itself in its own destructor (its InternalClose
    // is gone by now); here only the links to the data sources are cut.
    for (TDataSource* s : std::vector<TDataSource*>(DataSources))
        s->SetDataSet(nullptr);
}

void TDataSet::CheckActive() const {
    if (!Active()) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
    if (Active()) DatabaseError(SDataSetOpen, this);
}

// Each real change of state clears ModifiedV before the sources are told. Setting the state it
// already has does nothing and sends no event.
void TDataSet::SetState(TDataSetState value) {
    if (StateV == value) return;
    StateV = value;
    ModifiedV = false;
    DataEvent(deUpdateState);
}

// Switches the state without an event and without touching ModifiedV, so controls do not notice.
// The caller must hand the returned value to RestoreState on every way out, including exceptions.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
    TDataSetState old = StateV;
    StateV = value;
    return old;
}

void TDataSet::RestoreState(TDataSetState value) {
    StateV = value;
}

// ---------------------------------------------------------------- open and close

void TDataSet::SetActive(bool value) {
    if (Active() == value) return;
    if (value) {
        Fire(BeforeOpen);
        // While the state is dsOpening, UpdateBufferCount returns at once and the data sources
        // report themselves as inactive, so nothing reads a half-built ring.
        StateV = dsOpening;
        try {
            OpenCursor();
        } catch (...) {
            // CloseCursor cleans up whatever OpenCursor managed to do. An error from the cleanup
            // is swallowed so that the caller sees the one that made the open fail.
            StateV = dsInactive;
            try {
                CloseCursor();
            } catch (...) {
            }
            throw;
        }
        StateV = dsInactive;
        // The state change tells the data sources; each reports its first
        // data change from it (TDataSource::UpdateState).
        SetState(dsBrowse);
        Fire(AfterOpen);
        if (!IsEmpty()) DoAfterScroll();
    } else {
        Fire(BeforeClose);
        // InternalCancel is called directly, so closing drops a pending edit without BeforeCancel,
        // AfterCancel or a resync.
        if (StateV == dsEdit || StateV == dsInsert) InternalCancel();
        // The links must hear of the closing before CloseCursor frees the buffers they show.
        SetState(dsInactive);
        CloseCursor();
        Fire(AfterClose);
    }
}

void TDataSet::OpenCursor() {
    // Remembers whether fields were declared before the open. BindFields later lets default fields
    // take the size from their definition but raises an error for declared ones.
    DefaultFieldsV = FieldsV.empty();
    InternalOpen();
    if (!IsCursorOpen()) return; // the concrete dataset gave up silently
    AllocateBuffers();
    ClearBuffers();
    GetNextRecords();
    // Set after the fetch, because ActivateBuffers clears both flags when the first row arrives.
    // With no rows, both end up true.
    BofV = true;
    EofV = RecordCountV == 0;
}

void TDataSet::CloseCursor() {
    FreeBuffers();
    // Also reached after a failed open: fields may exist although the cursor never opened, and
    // InternalClose has to run for them too.
    if (IsCursorOpen() || !FieldsV.empty()) InternalClose();
    RecordCountV = 0;
    ActiveRecordV = 0;
    CurrentRecordV = -1;
    BofV = EofV = true;
}

// The ring is as large as the greediest link asks, at least 1, plus one spare buffer for the next
// read. Links wanting 1 and 10 rows give BufferCountV 10 and 11 buffers. The spare is the one at
// index RecordCountV.
void TDataSet::AllocateBuffers() {
    FreeBuffers();
    int32_t want = 1;
    for (TDataSource* s : DataSources)
        for (TDataLink* l : s->DataLinks)
            want = std::max(want, l->BufferCount());
    BufferCountV = want;
    Buffers.assign(static_cast<size_t>(want) + 1, nullptr);
    for (auto& b : Buffers)
        b = AllocRecordBuffer();
}

void TDataSet::FreeBuffers() {
    for (auto& b : Buffers)
        if (b) FreeRecordBuffer(b);
    Buffers.clear();
    BufferCountV = 0;
}

// Called when a link or source comes, goes or changes its row count. A closed or opening dataset
// can skip it, since AllocateBuffers counts again on open.
void TDataSet::UpdateBufferCount() {
    if (!Active() || StateV == dsOpening) return;
    int32_t want = 1;
    for (TDataSource* s : DataSources)
        for (TDataLink* l : s->DataLinks)
            want = std::max(want, l->BufferCount());
    if (want == BufferCountV) return;
    SetBufferCount(want);
}

void TDataSet::SetBufferCount(int32_t value) {
    // Grow or shrink the ring around the active record, then refill it.
    if (value > BufferCountV) {
        for (int32_t i = BufferCountV; i < value; ++i)
            Buffers.push_back(AllocRecordBuffer());
    } else {
        // Keep the active record: move it to the front first when it would be cut.
        if (ActiveRecordV >= value) {
            // Shrinking to 3 with row 7 active moves buffer 7 to the front and keeps only that
            // row; the refill below then reads its neighbours again.
            MoveBuffer(ActiveRecordV, 0);
            ActiveRecordV = 0;
            CurrentRecordV = -1;
            RecordCountV = std::min(RecordCountV, 1);
        }
        RecordCountV = std::min(RecordCountV, value);
        // One buffer more than the new size stays, as the spare.
        while (static_cast<int32_t>(Buffers.size()) > value + 1) {
            TRecordBuffer b = Buffers.back();
            Buffers.pop_back();
            FreeRecordBuffer(b);
        }
    }
    BufferCountV = value;
    // Rows are fetched only in dsBrowse, so a pending edit or insert is not disturbed by cursor
    // moves.
    if (StateV == dsBrowse && RecordCountV > 0) {
        GetNextRecords();
        // Rows read backwards go in at the front and push the active one down, so its index grows
        // by the number fetched.
        ActiveRecordV += GetPriorRecords();
        DataEvent(deDataSetChange);
    }
}

// ---------------------------------------------------------------- the ring

void TDataSet::ClearBuffers() {
    // Only the counters are reset; the buffers stay allocated for reuse. A CurrentRecordV of -1
    // matches no row, so the next SetCurrentRecord really moves the cursor.
    RecordCountV = 0;
    ActiveRecordV = 0;
    CurrentRecordV = -1;
    BofV = EofV = true;
}

// Describes the ring when a single row has just landed in buffer 0, with the cursor standing on
// it.
void TDataSet::ActivateBuffers() {
    RecordCountV = 1;
    ActiveRecordV = 0;
    CurrentRecordV = 0;
    BofV = EofV = false;
}

// Rotates pointers only; no record data is copied. Moving 3 to 0 turns a b c d into d a b c, and
// moving 0 to 3 turns it into b c d a, so the other rows keep their order.
void TDataSet::MoveBuffer(int32_t from, int32_t to) {
    if (from == to) return;
    if (to == from + 1) { // a ring of one row scrolling: the common case
        std::swap(Buffers[static_cast<size_t>(from)], Buffers[static_cast<size_t>(to)]);
        return;
    }
    TRecordBuffer b = Buffers[static_cast<size_t>(from)];
    if (from < to)
        std::move(Buffers.begin() + from + 1, Buffers.begin() + to + 1, Buffers.begin() + from);
    else
        std::move_backward(Buffers.begin() + to, Buffers.begin() + from,
                           Buffers.begin() + from + 1);
    Buffers[static_cast<size_t>(to)] = b;
}

// Puts the underlying cursor on the record of a ring row, or does nothing if it is there already.
// Rows flagged bfBOF or bfEOF have no record to go to, so the cursor goes to that end of the data
// instead.
void TDataSet::SetCurrentRecord(int32_t index) {
    if (CurrentRecordV == index) return;
    TRecordBuffer b = Buffers[static_cast<size_t>(index)];
    switch (GetBookmarkFlag(b)) {
    case bfCurrent:
    case bfInserted:
        InternalSetToRecord(b);
        break;
    case bfBOF:
        InternalFirst();
        break;
    case bfEOF:
        InternalLast();
        break;
    }
    CurrentRecordV = index;
}

bool TDataSet::GetNextRecord() {
    TGetMode mode = gmNext;
    if (RecordCountV > 0) {
        SetCurrentRecord(RecordCountV - 1);
        // When the last row is the one being inserted and its flag is bfCurrent, the record under
        // the cursor belongs below it. It is read with gmCurrent, as gmNext would skip it.
        if (StateV == dsInsert && CurrentRecordV == ActiveRecordV &&
            GetBookmarkFlag(Buffers[static_cast<size_t>(ActiveRecordV)]) == bfCurrent)
            mode = gmCurrent;
    }
    // The read goes into the spare buffer, so a failed one leaves the rows of the ring untouched.
    bool ok = GetRecord(Buffers[static_cast<size_t>(RecordCountV)], mode, true) == grOK;
    if (ok) {
        if (RecordCountV == 0)
            ActivateBuffers();
        else if (RecordCountV < BufferCountV)
            ++RecordCountV;
        else
            MoveBuffer(0, RecordCountV); // the first row leaves the ring
        CurrentRecordV = RecordCountV - 1;
    } else {
        CursorPosChanged();
    }
    return ok;
}

// Reads the record before the first row and puts it at index 0. ActiveRecordV is not adjusted
// here; a caller that wants to stay on the same record must add one for each row fetched.
bool TDataSet::GetPriorRecord() {
    if (RecordCountV > 0) SetCurrentRecord(0);
    bool ok = GetRecord(Buffers[static_cast<size_t>(RecordCountV)], gmPrior, true) == grOK;
    if (ok) {
        if (RecordCountV == 0) {
            ActivateBuffers();
        } else {
            MoveBuffer(RecordCountV, 0); // the last row leaves the ring when it is full
            if (RecordCountV < BufferCountV) ++RecordCountV;
        }
        CurrentRecordV = 0;
    } else {
        CursorPosChanged();
    }
    return ok;
}

// Fills the ring downwards until it is full or the data ends, and returns how many rows were read.
// ActiveRecordV stays valid when the ring had room, since the new rows go in behind it.
int32_t TDataSet::GetNextRecords() {
    int32_t n = 0;
    while (RecordCountV < BufferCountV && GetNextRecord())
        ++n;
    return n;
}

int32_t TDataSet::GetPriorRecords() {
    int32_t n = 0;
    while (RecordCountV < BufferCountV && GetPriorRecord())
        ++n;
    return n;
}

// Hands out the spare buffer. The next fetch overwrites it, so its contents hold only until then.
TRecordBuffer TDataSet::TempBuffer() const {
    if (Buffers.empty()) return nullptr;
    return Buffers[static_cast<size_t>(RecordCountV)];
}

bool TDataSet::IsEmpty() const {
    return !Active() || RecordCountV == 0;
}

// Scrolling within the ring changes only ActiveRecordV. This brings the cursor to that row before
// an operation works on the record itself.
void TDataSet::UpdateCursorPos() {
    if (RecordCountV > 0) SetCurrentRecord(ActiveRecordV);
}

// Rebuilds the ring around the record under the cursor, so callers must position the cursor first.
void TDataSet::Resync(TResyncMode mode) {
    TRecordBuffer scratch = Buffers[static_cast<size_t>(RecordCountV)];
    // With rmExact a vanished record is an error. Otherwise the nearest one will do: after a
    // delete that is the next record, or the prior one at the end of the data, and if none is left
    // the ring becomes empty.
    if (mode & rmExact) {
        CursorPosChanged();
        if (GetRecord(scratch, gmCurrent, true) != grOK) DatabaseError(SRecordNotFound, this);
    } else if (GetRecord(scratch, gmCurrent, false) != grOK &&
               GetRecord(scratch, gmNext, false) != grOK &&
               GetRecord(scratch, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange);
        return;
    }
    // Number of rows wanted above the record. A ring of 10 with rmCenter gives 4; without it the
    // record keeps its old row.
    int32_t before = (mode & rmCenter) ? (BufferCountV - 1) / 2 : ActiveRecordV;
    MoveBuffer(RecordCountV, 0);
    ActivateBuffers();
    while (before > 0 && GetPriorRecord()) {
        --before;
        ++ActiveRecordV;
    }
    // If too few records follow, the free rows are filled from above. In a ring of 10 with 4 rows
    // above and only 2 records below, 3 more prior rows are fetched and the active index goes from
    // 4 to 7.
    GetNextRecords();
    ActiveRecordV += GetPriorRecords();
    DataEvent(deDataSetChange);
}

// ---------------------------------------------------------------- navigation

void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode);
    switch (StateV) {
    case dsEdit:
    case dsInsert:
        // Controls hand over their pending input first. That can set ModifiedV, which then decides
        // between Post and Cancel; tested earlier, the last input could be lost.
        UpdateRecord();
        if (ModifiedV)
            Post();
        else
            Cancel();
        break;
    case dsSetKey:
        Post();
        break;
    default:
        break;
    }
}

void TDataSet::DoBeforeScroll() {
    Fire(BeforeScroll);
}

void TDataSet::DoAfterScroll() {
    Fire(AfterScroll);
}

void TDataSet::First() {
    CheckBrowseMode();
    DoBeforeScroll();
    // With RecordCountV at 0, GetNextRecord does not reposition the cursor, so it reads from where
    // InternalFirst leaves it.
    ClearBuffers();
    try {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    } catch (...) {
        // Rows read before the error stay in the ring, so the flags and the links are brought up
        // to date before it goes on to the caller.
        BofV = true;
        EofV = RecordCountV == 0;
        DataEvent(deDataSetChange);
        throw;
    }
    BofV = true;
    EofV = RecordCountV == 0;
    DataEvent(deDataSetChange);
    DoAfterScroll();
}

void TDataSet::Last() {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalLast();
        GetPriorRecord();
        // The last record was read into row 0, and each earlier one pushes it down. A ring of 5
        // with enough records ends with the active index at 4.
        ActiveRecordV += GetPriorRecords();
    } catch (...) {
        EofV = true;
        BofV = RecordCountV == 0;
        DataEvent(deDataSetChange);
        throw;
    }
    EofV = true;
    BofV = RecordCountV == 0;
    DataEvent(deDataSetChange);
    DoAfterScroll();
}

// Returns the signed number of records really moved. Eof and Bof are set only by a step that
// fails: on record 8 of 10, MoveBy(5) returns 2 and sets Eof, while MoveBy(2) stops on record 10
// with Eof still false.
int32_t TDataSet::MoveBy(int32_t distance) {
    CheckBrowseMode();
    int32_t moved = 0;
    DoBeforeScroll();
    if ((distance > 0 && !EofV) || (distance < 0 && !BofV)) {
        BofV = EofV = false;
        // The destructor sends the scroll event when the block is left, also when a fetch throws.
        // It holds a pointer to the count in order to read the final value, and it runs before
        // DoAfterScroll.
        struct Notify {
            TDataSet* ds;
            int32_t* moved;
            ~Notify() { ds->DataEvent(deDataSetScroll, nullptr, *moved); }
        } notify{this, &moved};
        while (distance > 0) {
            if (ActiveRecordV < RecordCountV - 1) {
                ++ActiveRecordV;
            } else if (!GetNextRecord()) {
                EofV = true;
                break;
            }
            --distance;
            ++moved;
        }
        while (distance < 0) {
            if (ActiveRecordV > 0) {
                --ActiveRecordV;
            } else if (!GetPriorRecord()) {
                BofV = true;
                break;
            }
            ++distance;
            --moved;
        }
    }
    DoAfterScroll();
    return moved;
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    Fire(BeforeRefresh);
    // The cursor must stand on the active record before the refresh, so that Resync starts looking
    // from there.
    UpdateCursorPos();
    InternalRefresh();
    Resync(0);
    Fire(AfterRefresh);
}

// ---------------------------------------------------------------- bookmarks

bool TDataSet::BookmarkAvailable() const {
    // Only a row flagged bfCurrent stands for a stored record; a freshly inserted one has no place
    // of its own to return to.
    if (RecordCountV == 0) return false;
    if (StateV != dsBrowse && StateV != dsEdit && StateV != dsInsert && StateV != dsCalcFields &&
        StateV != dsFilter)
        return false;
    return const_cast<TDataSet*>(this)->GetBookmarkFlag(
               Buffers[static_cast<size_t>(ActiveRecordV)]) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
    // An empty bookmark means there is no record to mark. GotoBookmark ignores it, so the pair can
    // be used on an empty dataset without a test.
    if (!BookmarkAvailable()) return {};
    TBookmark b(static_cast<size_t>(BookmarkSizeV));
    GetBookmarkData(Buffers[static_cast<size_t>(ActiveRecordV)], b.data());
    return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
    if (bookmark.empty()) return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(bookmark.data());
    // Raises SRecordNotFound if the marked record cannot be read, rather than settling on a
    // neighbour.
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) {
    return false;
}

int32_t TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) {
    return 0;
}

// ---------------------------------------------------------------- editing

void TDataSet::CheckCanModify() {
    if (!GetCanModify()) DatabaseError(SDataSetReadOnly, this);
}

// Repeats the operation until it succeeds or the handler gives up. Without a handler the action
// stays daFail and the error goes on to the caller; daAbort turns it into EAbort, and other
// actions try again. Only EDatabaseError is caught.
void TDataSet::CheckOperation(void (TDataSet::*op)(), const TDataSetErrorEvent& onError) {
    for (;;) {
        try {
            if (op != &TDataSet::InternalPost)
                UpdateCursorPos(); // edit and delete work on the cursor's record
            (this->*op)();
            return;
        } catch (const EDatabaseError& e) {
            TDataAction action = daFail;
            if (onError) onError(*this, e, action);
            if (action == daFail) throw;
            if (action == daAbort) Abort();
        }
    }
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    // Only a first setting: Insert and Append overwrite the flag or the bookmark afterwards to
    // record where the row was opened.
    SetBookmarkFlag(buffer, bfInserted);
}

// Everything that can refuse the new row runs here, before the ring is touched. An exception from
// BeforeInsert therefore leaves the rows as they were.
void TDataSet::BeginInsertAppend() {
    CheckBrowseMode();
    CheckCanModify();
    Fire(BeforeInsert);
    DoBeforeScroll();
}

void TDataSet::DoOnNewRecord() {
    Fire(OnNewRecord);
}

void TDataSet::EndInsertAppend() {
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        // An error in OnNewRecord undoes the insertion: back to browsing, with the ring read again
        // to drop the new row.
        UpdateCursorPos();
        InternalCancel();
        SetState(dsBrowse);
        Resync(0);
        throw;
    }
    // Default values set by OnNewRecord do not count as changes, so CheckBrowseMode cancels a row
    // that nobody edited instead of posting it.
    ModifiedV = false;
    GetCalcFields(ActiveBuffer());
    DataEvent(deDataSetChange);
    Fire(AfterInsert);
    DoAfterScroll();
}

void TDataSet::Insert() {
    BeginInsertAppend();
    // The bookmark is copied before the rows shift. The new row carries it so that Cancel can
    // return to the record it was opened on.
    std::vector<uint8_t> current(static_cast<size_t>(BookmarkSizeV));
    bool hadRecord = RecordCountV > 0;
    if (hadRecord) GetBookmarkData(Buffers[static_cast<size_t>(ActiveRecordV)], current.data());
    // The spare buffer becomes the new row and pushes the active one down: with 3 rows and row 1
    // active, a b c s becomes a s b c. In a full ring the last row becomes the spare.
    MoveBuffer(RecordCountV, ActiveRecordV);
    TRecordBuffer b = Buffers[static_cast<size_t>(ActiveRecordV)];
    InitRecord(b);
    if (!hadRecord)
        SetBookmarkFlag(b, bfBOF);
    else
        SetBookmarkData(b, current.data());
    if (RecordCountV < BufferCountV) ++RecordCountV;
    // The rows have new indexes, so the remembered cursor row no longer holds.
    CurrentRecordV = -1;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append() {
    BeginInsertAppend();
    ClearBuffers();
    TRecordBuffer b = Buffers[0];
    InitRecord(b);
    SetBookmarkFlag(b, bfEOF);
    RecordCountV = 1;
    BofV = false;
    // The new row sits in buffer 0 with the flag bfEOF, so SetCurrentRecord goes to the end of the
    // data and the last records are fetched above it. In a ring of 4 with enough records the new
    // row ends at index 3.
    ActiveRecordV += GetPriorRecords();
    // Fetching the rows above moved the cursor back, so it is sent to the end again.
    InternalLast();
    CurrentRecordV =
        ActiveRecordV; // the cursor stands after the last record, where the new one goes
    EndInsertAppend();
}

void TDataSet::Edit() {
    if (StateV == dsEdit || StateV == dsInsert) return;
    // An empty dataset has nothing to edit, so a new row is started instead.
    if (RecordCountV == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    Fire(BeforeEdit);
    // Runs before the state changes: if InternalEdit fails, the dataset is still browsing.
    CheckOperation(&TDataSet::InternalEdit, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange);
    Fire(AfterEdit);
}

void TDataSet::UpdateRecord() {
    if (StateV != dsEdit && StateV != dsInsert && StateV != dsSetKey)
        DatabaseError(SNotEditing, this);
    DataEvent(deUpdateRecord);
}

void TDataSet::Post() {
    // Comes before the state test, so Post raises SNotEditing while browsing. For dsSetKey,
    // handing over the input is all that happens here.
    UpdateRecord();
    if (StateV != dsEdit && StateV != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    Fire(BeforePost);
    // If this fails, the state stays dsEdit or dsInsert and the input can be corrected and posted
    // again.
    CheckOperation(&TDataSet::InternalPost, OnPostError);
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterPost);
}

void TDataSet::Cancel() {
    if (StateV != dsEdit && StateV != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    Fire(BeforeCancel);
    bool inserting = StateV == dsInsert;
    TRecordBuffer b = ActiveBuffer();
    if (inserting && b) {
        // Put the cursor back where the insertion started.
        switch (GetBookmarkFlag(b)) {
        case bfEOF:
            InternalLast();
            break;
        case bfBOF:
            InternalFirst();
            break;
        // The row carries the bookmark saved by Insert, so the cursor returns to the record that
        // was active before.
        default: {
            std::vector<uint8_t> bm(static_cast<size_t>(BookmarkSizeV));
            GetBookmarkData(b, bm.data());
            InternalGotoBookmark(bm.data());
            break;
        }
        }
        CursorPosChanged();
    } else {
        UpdateCursorPos();
    }
    InternalCancel();
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterCancel);
}

void TDataSet::Delete() {
    CheckActive();
    // The row being inserted is not stored yet, so deleting it means cancelling it.
    if (StateV == dsInsert || StateV == dsSetKey) {
        Cancel();
        return;
    }
    // A dataset that refuses changes refuses this one too, before anything
    // is asked of the record (a read-only file would only fail at the write).
    CheckCanModify();
    if (RecordCountV == 0) DatabaseError(SDataSetEmpty, this);
    DataEvent(deCheckBrowseMode);
    Fire(BeforeDelete);
    DoBeforeScroll();
    TDataSetState before = StateV;
    try {
        CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
    } catch (...) {
        // A failed delete that changed the state on its way puts it back, so a pending edit goes
        // on.
        if (StateV != before) SetState(before);
        throw;
    }
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterDelete);
    DoAfterScroll();
}

// ---------------------------------------------------------------- fields

TField& TDataSet::Fields(int i) const {
    if (i < 0 || i >= FieldCount()) DatabaseError(SFieldIndexError, this);
    return *FieldsV[static_cast<size_t>(i)];
}

TField* TDataSet::FindField(std::string_view name) const {
    // Names match without regard to case. The lengths are compared first, so a prefix does not
    // match, and the bounded compare is needed because a string_view may lack a terminating zero.
    for (auto& f : FieldsV)
        if (f->FieldName.size() == name.size() &&
            strncasecmp(f->FieldName.data(), name.data(), name.size()) == 0)
            return f.get();
    return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
    TField* f = FindField(name);
    if (!f) DatabaseError(rtl::Format(SFieldNotFound, name), this);
    return *f;
}

// Takes ownership of the field; the returned reference is good until RemoveField or DestroyFields.
// Names must be unique regardless of case, or FindField would only reach the first.
TField& TDataSet::AddField(std::unique_ptr<TField> field) {
    CheckInactive();
    if (FindField(field->FieldName))
        DatabaseError(rtl::Format(SDuplicateFieldName, field->FieldName), this);
    field->AttachTo(this);
    FieldsV.push_back(std::move(field));
    return *FieldsV.back();
}

// Destroys the field, so references to it are dead afterwards. One that is not in the list changes
// nothing.
void TDataSet::RemoveField(TField& field) {
    CheckInactive();
    FieldsV.erase(
        std::remove_if(FieldsV.begin(), FieldsV.end(),
                       [&](const std::unique_ptr<TField>& f) { return f.get() == &field; }),
        FieldsV.end());
}

std::vector<TField*> TDataSet::GetFieldList(std::string_view names) const {
    std::vector<TField*> out;
    size_t i = 0;
    // Splits at semicolons and skips empty parts: "A; B;;C" gives A, B and C. An unknown name
    // raises an error.
    while (i <= names.size()) {
        size_t j = names.find(';', i);
        if (j == std::string_view::npos) j = names.size();
        std::string_view n = rtl::Trim(names.substr(i, j - i));
        if (!n.empty()) out.push_back(&FieldByName(n));
        i = j + 1;
    }
    return out;
}

TVariant TDataSet::FieldValues(std::string_view names) const {
    auto list = GetFieldList(names);
    // One name gives the plain value; several names, or none, give an array in the order of the
    // names.
    if (list.size() == 1) return list[0]->AsVariant();
    TVariant::Array a;
    for (TField* f : list)
        a.push_back(f->AsVariant());
    return VarArrayOf(std::move(a));
}

void TDataSet::CreateFields() {
    for (int i = 0; i < FieldDefsV.Count(); ++i) {
        const TFieldDef& d = FieldDefsV.Items(i);
        if (d.DataType == ftUnknown) continue;
        auto f = d.CreateField(this);
        FieldsV.push_back(std::move(f));
    }
}

void TDataSet::DestroyFields() {
    FieldsV.clear();
}

void TDataSet::InitFieldDefsFromFields() {
    FieldDefsV.Clear();
    for (auto& f : FieldsV) {
        if (f->FieldKind != fkData) continue;
        TFieldDef& d = FieldDefsV.Add(f->FieldName, f->DataType(),
                                      f->DataType() == ftString || f->DataType() == ftBytes ||
                                              f->DataType() == ftBCD
                                          ? f->Size()
                                          : 0,
                                      f->Required);
        if (f->DataType() == ftFloat) d.Precision = static_cast<TFloatField&>(*f).Precision;
    }
    FieldDefsV.Updated = true;
}

namespace {
// Types a declared field object may bind to besides its own.
bool Compatible(TFieldType field, TFieldType def) {
    // The pairs work one way only: an ftInteger field binds to an ftAutoInc definition, but an
    // ftAutoInc field does not bind to ftInteger.
    if (field == def) return true;
    if (field == ftString && def == ftFixedChar) return true;
    if (field == ftInteger && def == ftAutoInc) return true;
    if (field == ftDateTime && def == ftTimeStamp) return true;
    if (field == ftMemo && def == ftFmtMemo) return true;
    if (field == ftBlob &&
        (def == ftGraphic || def == ftTypedBinary || def == ftDBaseOle || def == ftParadoxOle))
        return true;
    return false;
}
} // namespace

void TDataSet::BindFields(bool bind) {
    CalcFieldsSizeV = 0;
    int32_t calcNo = 0;
    for (auto& f : FieldsV) {
        if (!bind) {
            f->Unbind();
            continue;
        }
        if (f->FieldKind == fkData) {
            TFieldDef* d = FieldDefsV.Find(f->FieldName);
            if (!d) DatabaseError(rtl::Format(SFieldNotFound, f->FieldName), this);
            if (!Compatible(f->DataType(), d->DataType))
                DatabaseError(rtl::Format(SFieldTypeMismatch, f->DisplayName(),
                                          FieldTypeName(f->DataType()), FieldTypeName(d->DataType)),
                              this);
            if ((f->DataType() == ftString || f->DataType() == ftBytes) && f->Size() != d->Size) {
                if (DefaultFieldsV)
                    f->SetSize(d->Size);
                else
                    DatabaseError(
                        rtl::Format(SFieldSizeMismatch, f->DisplayName(), f->Size(), d->Size),
                        this);
            }
            f->Bind(this, d->FieldNo, 0);
        } else {
            // Fields without stored data get the numbers -1, -2 and so on, and consecutive offsets
            // of one byte plus their size. Sizes 4 and 8 give offsets 0 and 5 and a
            // CalcFieldsSizeV of 14.
            f->Bind(this, --calcNo, CalcFieldsSizeV);
            CalcFieldsSizeV += 1 + f->DataSize();
        }
    }
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
    if (CalcFieldsSizeV > 0 && buffer) CalculateFields(buffer);
}

// The old buffer and state are saved and put back even after an exception; otherwise the dataset
// would be stuck in dsCalcFields. The switch sends no event, so controls do not see it.
void TDataSet::CalculateFields(TRecordBuffer buffer) {
    TRecordBuffer saved = CalcBufferV;
    CalcBufferV = buffer;
    TDataSetState old = SetTempState(dsCalcFields);
    try {
        ClearCalcFields(buffer);
        Fire(OnCalcFields);
    } catch (...) {
        RestoreState(old);
        CalcBufferV = saved;
        throw;
    }
    RestoreState(old);
    CalcBufferV = saved;
}

// ---------------------------------------------------------------- notifications

void TDataSet::DisableControls() {
    // Calls nest, and only the outermost one records the state that EnableControls compares with.
    if (DisableCount++ == 0) {
        DisableState = StateV;
        EnableEvent = deDataSetChange;
    }
}

void TDataSet::EnableControls() {
    if (DisableCount == 0) return;
    if (--DisableCount == 0) {
        // Everything held back is reduced to at most two events. The state goes first so that
        // links are active again before they are told to show data.
        if (DisableState != StateV) DataEvent(deUpdateState);
        if (DisableState != dsInactive && StateV != dsInactive) DataEvent(EnableEvent);
    }
}

void TDataSet::DispatchDataEvent(TDataEvent event, TField* field, int32_t info) {
    if (event == deFieldChange && field) {
        // Done before the DisableCount test, so changes made with controls disabled still count as
        // modifications.
        if (field->FieldKind == fkData || field->FieldKind == fkInternalCalc) ModifiedV = true;
        if (StateV != dsSetKey) {
            // Recalculates before OnChange, so the handler sees matching values. Fields filled by
            // OnCalcFields do not start another round, as the state is dsCalcFields then.
            if (CalcFieldsSizeV > 0 && AutoCalcFields && field->FieldKind == fkData &&
                (StateV == dsEdit || StateV == dsInsert))
                CalculateFields(ActiveBuffer());
            if (field->OnChange) field->OnChange(*field);
        }
    }
    if (DisableCount > 0) {
        // A close or a layout change while disabled is remembered, and EnableControls then
        // announces the stronger deLayoutChange instead of a plain data change.
        if ((event == deUpdateState && StateV == dsInactive) || event == deLayoutChange)
            EnableEvent = deLayoutChange;
        return;
    }
    // By index: a handler may attach or detach a data source.
    for (size_t i = 0; i < DataSources.size(); ++i)
        DataSources[i]->DataEvent(event, field, info);
}

void TDataSet::AddDataSource(TDataSource* source) {
    DataSources.push_back(source);
    UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
    DataSources.erase(std::remove(DataSources.begin(), DataSources.end(), source),
                      DataSources.end());
    UpdateBufferCount();
}

// ---------------------------------------------------------------- defaults

void TDataSet::SetFiltered(bool value) {
    FilteredV = value;
}

void TDataSet::SetFilterText(const std::string& value) {
    FilterText = value;
}

// A dataset without searches says so rather than answer "not found".
bool TDataSet::Locate(const std::string&, const TVariant&, TLocateOptions) {
    DatabaseError(SSearchNotSupported, this);
}

TVariant TDataSet::Lookup(const std::string&, const TVariant&, const std::string&) {
    DatabaseError(SSearchNotSupported, this);
}

bool TDataSet::FindRecord(bool, bool) {
    DatabaseError(SSearchNotSupported, this);
}

bool TDataSet::IsLinkedTo(TDataSource* source) {
    // A chain longer than the datasets that exist is a circle already there.
    for (int guard = 0; source && guard < 1 << 16; ++guard) {
        // Follows the chain from source to dataset to that dataset's own source. Arriving at this
        // dataset means that linking to the source would close a circle.
        TDataSet* d = source->DataSet();
        if (!d) return false;
        if (d == this) return true;
        source = d->GetDataSource();
    }
    return source != nullptr;
}

std::shared_ptr<rtl::TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode) {
    DatabaseError(rtl::Format(SNotABlobField, field.DisplayName()), this);
}

// The base version converts nothing: it copies the text with its terminator and returns the
// length. The buffers may overlap, and equal pointers only yield the length.
int32_t TDataSet::Translate(const char* src, char* dest, bool) {
    if (!src || !dest) return 0;
    size_t n = std::strlen(src);
    if (src != dest) std::memmove(dest, src, n + 1);
    return static_cast<int32_t>(n);
}

void TDataSet::InternalHandleException() {
    // Rethrows the exception being handled, so this may only be called from within a catch block;
    // elsewhere it ends the program.
    throw;
}

// ---------------------------------------------------------------- TDataSource

TDataSource::~TDataSource() {
    // A copy again, since each link removes itself from DataLinks as it lets go.
    for (TDataLink* l : std::vector<TDataLink*>(DataLinks))
        l->SetDataSource(nullptr);
    SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
    if (DataSetV == dataSet) return;
    if (DataSetV) DataSetV->RemoveDataSource(this);
    DataSetV = dataSet;
    if (DataSetV) DataSetV->AddDataSource(this);
    // Comes last, so the links hear of the new state once the ring has been sized for them.
    UpdateState();
}

void TDataSource::SetEnabled(bool value) {
    EnabledV = value;
    UpdateState();
}

void TDataSource::UpdateState() {
    // To its links, a disabled or unconnected source looks just like a closed dataset.
    TDataSetState s = EnabledV && DataSetV ? DataSetV->State() : dsInactive;
    if (s == dsOpening) s = dsInactive;
    bool changed = s != StateV;
    bool activeChanged = (s == dsInactive) != (StateV == dsInactive);
    StateV = s;
    // Links are asked even when the state is unchanged, as each compares with its own flags. They
    // are up to date before the handlers below run.
    for (TDataLink* l : std::vector<TDataLink*>(DataLinks))
        l->UpdateState();
    if (changed && OnStateChange) OnStateChange(*this);
    if (activeChanged && s != dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::Edit() {
    if (AutoEdit && DataSetV && StateV == dsBrowse) DataSetV->Edit();
}

void TDataSource::DataEvent(TDataEvent event, TField* field, int32_t info) {
    // Handled before the inactive test, because this event is what makes an inactive source active
    // again.
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (StateV == dsInactive) return;
    for (size_t i = 0; i < DataLinks.size(); ++i)
        DataLinks[i]->DataEvent(event, field, info);
    switch (event) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
        // The handler gets a field only for deFieldChange; null means that the whole record or
        // more may have changed.
        if (OnDataChange) OnDataChange(*this, event == deFieldChange ? field : nullptr);
        break;
    case deUpdateRecord:
        if (OnUpdateData) OnUpdateData(*this);
        break;
    default:
        break;
    }
}

void TDataSource::AddDataLink(TDataLink* link) {
    DataLinks.push_back(link);
    if (DataSetV) DataSetV->UpdateBufferCount();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
    DataLinks.erase(std::remove(DataLinks.begin(), DataLinks.end(), link), DataLinks.end());
    if (DataSetV) DataSetV->UpdateBufferCount();
}

// ---------------------------------------------------------------- TDataLink

TDataLink::~TDataLink() {
    SetDataSource(nullptr);
}

void TDataLink::SetDataSource(TDataSource* source) {
    if (DataSourceV == source) return;
    if (DataSourceV) DataSourceV->RemoveDataLink(this);
    DataSourceV = source;
    if (DataSourceV) DataSourceV->AddDataLink(this);
    UpdateState();
}

void TDataLink::SetBufferCount(int32_t value) {
    if (value < 1) value = 1;
    if (value == BufferCountV) return;
    BufferCountV = value;
    if (TDataSet* ds = DataSet()) {
        // The ring must have its new size before the window over it is placed.
        ds->UpdateBufferCount();
        UpdateRange();
    }
}

void TDataLink::UpdateState() {
    bool active = DataSourceV && DataSourceV->State() != dsInactive;
    if (active != ActiveV) {
        ActiveV = active;
        // The window starts at the top and is then moved over the active record, so ActiveChanged
        // already sees the right rows.
        FirstRecord = 0;
        if (active) UpdateRange();
        ActiveChanged();
    }
    bool editing =
        DataSourceV && (DataSourceV->State() == dsEdit || DataSourceV->State() == dsInsert ||
                        DataSourceV->State() == dsSetKey);
    if (editing != EditingV) {
        EditingV = editing;
        EditingChanged();
    }
}

void TDataLink::UpdateRange() {
    TDataSet* ds = DataSet();
    if (!ds || !ActiveV) return;
    int32_t active = ds->ActiveRecordV;
    // FirstRecord is the ring index of the top row shown, and it moves no further than needed.
    // With 5 rows and FirstRecord 0, active row 7 gives 7 - 5 + 1 = 3, showing rows 3 to 7.
    if (active < FirstRecord) FirstRecord = active;
    if (active >= FirstRecord + BufferCountV) FirstRecord = active - BufferCountV + 1;
    // Show as many rows as the ring holds.
    int32_t maxFirst = std::max(0, ds->RecordCountV - BufferCountV);
    // Pulls the window up when it runs past the end: 8 rows in the ring, 5 shown and FirstRecord 4
    // gives 3, so no line stays blank.
    if (FirstRecord > maxFirst) FirstRecord = std::min(maxFirst, active);
    if (FirstRecord < 0) FirstRecord = 0;
}

int32_t TDataLink::RecordCount() const {
    TDataSet* ds = DataSet();
    if (!ds || !ActiveV) return 0;
    // Rows of the ring inside this window: 7 rows, FirstRecord 3 and 5 lines give 4.
    return std::clamp(ds->RecordCountV - FirstRecord, 0, BufferCountV);
}

int32_t TDataLink::ActiveRecord() const {
    TDataSet* ds = DataSet();
    if (!ds || !ActiveV) return 0;
    return ds->ActiveRecordV - FirstRecord;
}

void TDataLink::SetActiveRecord(int32_t value) {
    TDataSet* ds = DataSet();
    if (!ds || !ActiveV) return;
    int32_t i = FirstRecord + value;
    // Changes only the index: no event is sent and the cursor stays where it is. A caller that
    // just wants to read another row must set the old index back. Values outside the ring are
    // ignored.
    if (i >= 0 && i < ds->RecordCountV) ds->ActiveRecordV = i;
}

bool TDataLink::Eof() const {
    TDataSet* ds = DataSet();
    // Without a dataset both ends are reported as reached, so a loop over the rows stops at once.
    return !ds || ds->Eof();
}

bool TDataLink::Bof() const {
    TDataSet* ds = DataSet();
    return !ds || ds->Bof();
}

bool TDataLink::Edit() {
    if (!ReadOnly && DataSourceV) DataSourceV->Edit();
    // A successful edit has already come back through UpdateState and set EditingV, so this tells
    // whether the control may change its contents.
    return EditingV;
}

void TDataLink::UpdateRecord() {
    // While the link writes its data, the field changes it causes come back as events. The flag
    // keeps RecordChanged from overwriting the control in the middle of that, and it must be
    // cleared after an exception too.
    Updating = true;
    try {
        UpdateData();
    } catch (...) {
        Updating = false;
        throw;
    }
    Updating = false;
}

void TDataLink::DataEvent(TDataEvent event, TField* field, int32_t info) {
    switch (event) {
    case deFieldChange:
    case deRecordChange:
        if (!Updating) RecordChanged(field);
        break;
    case deDataSetChange:
        // The window is placed before the notification, so the overriding code can use RecordCount
        // and ActiveRecord right away.
        UpdateRange();
        DataSetChanged();
        break;
    case deLayoutChange:
        UpdateRange();
        LayoutChanged();
        break;
    case deDataSetScroll: {
        // The ring moved under the window when the dataset fetched past its
        // edge; follow the active record.
        UpdateRange();
        DataSetScrolled(info);
        break;
    }
    case deUpdateRecord:
        UpdateRecord();
        break;
    case deCheckBrowseMode:
        CheckBrowseMode();
        break;
    case deFocusControl:
        FocusControl(field);
        break;
    default:
        break;
    }
}

} // namespace db
