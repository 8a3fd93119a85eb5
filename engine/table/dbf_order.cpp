// TDbfTable: the order of the records (an index tag or physical order), key
// ranges, searches by key values (Locate, Lookup, FindKey), the filter
// expression, searches by the filter (FindFirst … FindLast) and the master
// link that makes a detail table follow its master.
//
// Nothing here is stored on disk: the order is a cursor over the table file
// (TDbfCursor) or over one tag of an attached index file (TIndexCursor), and
// a key range is the pair of keys the index file keeps for its selected tag.
// Keys handed to an index file are always made by VariantToKey, which
// converts a value exactly as the tag converts the keys it stores (the code
// page it collates in, blank padding, the BCD or double form of numbers, the
// day-number scale of dates), so that a seek, a range and a walk agree.
//
// Invariants:
//  - CurrentIndexV is the index file the cursor walks, or none in physical
//    order; it is one of the table file's attached index files and lives
//    while the table file is open.
//  - A search that fails leaves the cursor where it stood (same position
//    number and, in index order, same record), so the framework's idea of
//    the current record stays true.
#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_common.h"
#include "engine/files/dbf_dbfcursor.h"
#include "engine/index/dbf_idxcur.h"
#include "engine/index/dbf_idxfile.h"
#include "engine/table/dbf.h"
#include "platform/nls/nls.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace dbf {

using namespace db;

namespace {

std::string TrimUpper(const std::string& value) {
    return nls::Upper(nls::GetACP(), rtl::Trim(value));
}

// A key buffer large enough for any tag's key and the 12-byte numeric form.
using TKeyBuffer = std::array<uint8_t, TIndexFile::kMaxKeyLength + 16>;

// A search value of the index layer from a framework value: texts stay
// texts, numbers and dates become day numbers or plain numbers. A text sought
// in a character tag is put into the table's code page first, as the text of
// the records its keys were built from; the caller's text is in the system's
// code page, as every string field gives it.
TSearchValue ToSearchValue(TDbfTable& table, const TIndexFile& index, const TVariant& v) {
    switch (v.VarType()) {
    case varString:
        return index.KeyType() == 'C' ? table.TranslateText(v.AsString(), true) : v.AsString();
    case varNull:
        return std::string();
    default:
        return v.AsFloat();
    }
}

bool IsTextField(const TField& f) {
    TFieldType t = f.DataType();
    return t == ftString || t == ftFixedChar || t == ftMemo;
}

// Where the cursor stands, to be put back after a search that fails.
struct TCursorMark {
    int32_t Sequential = 0;
    int32_t Physical = 0;
};

TCursorMark MarkCursor(TVirtualCursor& c) {
    return {c.GetSequentialRecNo(), c.GetPhysicalRecNo()};
}

void RestoreCursor(TVirtualCursor& c, const TCursorMark& m, bool indexed) {
    c.SetSequentialRecNo(m.Sequential);
    if (indexed && m.Physical > 0 && c.GetPhysicalRecNo() != m.Physical)
        c.SetPhysicalRecNo(m.Physical);
}

} // namespace

// ---------------------------------------------------------------- order

void TDbfTable::ChooseOrder() {
    std::string name = IndexFileName(std::string(rtl::Trim(IndexNameV)));
    TIndexFile* index = name.empty() ? nullptr : AsIndexFile(DbfFileV->IndexFileByName(name));
    const bool hadCursor = CursorV != nullptr;
    int32_t recNo = 1;
    if (hadCursor) {
        UpdateCursorPos();
        recNo = CursorV->GetPhysicalRecNo();
    }
    CursorV.reset();
    CurrentIndexV = index;
    if (index) {
        index->SelectTagByName(std::filesystem::path(name).has_extension() ? std::string() : name);
        CursorV = std::make_unique<TIndexCursor>(index);
        ApplyMasterRange(false);
    } else {
        // A name that names no index: physical order, and the name reads
        // back empty so that the caller can tell.
        CursorV = std::make_unique<TDbfCursor>(DbfFileV.get());
        IndexNameV.clear();
    }
    if (hadCursor && recNo > 0) CursorV->SetPhysicalRecNo(recNo);
    if (State() == dsBrowse) Resync(0);
}

std::string TDbfTable::IndexFieldNames() {
    TDbfIndexDef* d = IndexDefsV.FindByIndexFile(TrimUpper(IndexNameV));
    return d ? d->SortField() : std::string();
}

void TDbfTable::SetIndexFieldNames(const std::string& v) {
    TDbfIndexDef* d = IndexDefsV.FindBySortField(v);
    SetIndexName(d ? d->IndexFile() : std::string());
}

// ---------------------------------------------------------------- ranges

void TDbfTable::SetKeyRange(const uint8_t* low, const uint8_t* high) {
    if (!CurrentIndexV) return;
    CurrentIndexV->SetKeyRange(low, high);
    if (Active()) First();
}

void TDbfTable::SetRange(const TVariant& low, const TVariant& high) {
    if (!CurrentIndexV) return;
    TIndexCursor keys(CurrentIndexV);
    TKeyBuffer lowKey{}, highKey{};
    VariantToKey(keys, ToSearchValue(*this, *CurrentIndexV, low), lowKey.data());
    VariantToKey(keys, ToSearchValue(*this, *CurrentIndexV, high), highKey.data());
    SetKeyRange(lowKey.data(), highKey.data());
}

void TDbfTable::CancelKeyRange() {
    if (!CurrentIndexV) return;
    CurrentIndexV->CancelKeyRange();
    if (Active()) Refresh();
}

// ---------------------------------------------------------------- searches by key

bool TDbfTable::MatchesKeys(const std::vector<TField*>& fields, const TVariant& keyValues,
                            TLocateOptions options) {
    const bool ignoreCase = options & loCaseInsensitive;
    const bool partial = options & loPartialKey;
    const size_t n = fields.size();
    auto same = [&](std::string_view a, std::string_view b) {
        if (!ignoreCase) return a == b;
        return nls::CompareLocale(nls::GetUserDefaultLCID(), nls::GetACP(), true, a, b) == 0;
    };
    for (size_t i = 0; i < n; ++i) {
        const TVariant& want = keyValues.IsArray() ? keyValues[static_cast<int>(i)] : keyValues;
        TField& f = *fields[i];
        if (!IsTextField(f)) {
            if (!(f.AsVariant() == want)) return false;
            continue;
        }
        std::string have = f.AsString();
        std::string text = want.AsString();
        if (same(have, text)) continue;
        if (i + 1 == n && partial && have.size() > text.size() &&
            (text.empty() || same(std::string_view(have).substr(0, text.size()), text)))
            continue;
        return false;
    }
    return true;
}

bool TDbfTable::SearchIndexed(TIndexFile& file, const std::string& keyFields,
                              const TVariant& keyValues, TLocateOptions options) {
    std::vector<TField*> fields = GetFieldList(keyFields);
    if (fields.size() != 1) return false;
    const TVariant& value = keyValues.IsArray() ? keyValues[0] : keyValues;
    TIndexCursor keys(&file);
    TKeyBuffer key{};
    VariantToKey(keys, ToSearchValue(*this, file, value), key.data());
    const bool partial = (options & loPartialKey) && IsTextField(*fields[0]);
    if (!file.SeekKey(key.data(), partial ? 1 : 0)) return false;

    // The entry found may be a deleted or filtered-out record: the next
    // acceptable one in key order is the answer when it still matches. The
    // record is judged by the values themselves, so that a key cut to the
    // tag's length or a nearest entry without the prefix is no match.
    TRecordBuffer buffer = TempBuffer();
    TGetResult r = GetRecord(buffer, gmCurrent, false);
    if (r != grOK) r = GetRecord(buffer, gmNext, false);
    if (r != grOK) return false;
    FilterBuffer = buffer;
    TDataSetState old = SetTempState(dsFilter);
    TScopeGuard stateBack([&] { RestoreState(old); });
    return MatchesKeys(fields, keyValues, options);
}

bool TDbfTable::SearchSequential(const std::string& keyFields, const TVariant& keyValues,
                                 TLocateOptions options) {
    std::vector<TField*> fields = GetFieldList(keyFields);
    if (fields.empty()) return false;
    if (keyValues.IsArray()) {
        if (static_cast<size_t>(keyValues.Count()) != fields.size()) return false;
        for (int i = 0; i < keyValues.Count(); ++i)
            if (keyValues[i].IsArray()) return false;
    } else if (fields.size() != 1) {
        return false;
    }
    TRecordBuffer buffer = TempBuffer();
    uint8_t* data = RecordData(buffer);
    const int32_t size = DbfFileV->RecordSize();
    FilterBuffer = buffer;
    TDataSetState old = SetTempState(dsFilter);
    TScopeGuard stateBack([&] { RestoreState(old); });
    bool found = false;
    CursorV->First();
    while (!found && CursorV->Next()) {
        int32_t n = CursorV->GetPhysicalRecNo();
        if (n <= 0 || !DbfFileV->PageExists(n) || DbfFileV->ReadPage(n, data) != size) break;
        std::memcpy(buffer, &n, 4);
        buffer[4] = bfCurrent;
        bool candidate = ShowDeletedV || data[0] != '*';
        // Calculated fields may be key fields or read by the handler.
        if (candidate) GetCalcFields(buffer);
        if (candidate && Filtered()) candidate = AcceptRecord(buffer);
        found = candidate && MatchesKeys(fields, keyValues, options);
    }
    return found;
}

bool TDbfTable::LocateRecord(const std::string& keyFields, const TVariant& keyValues,
                             TLocateOptions options) {
    // An index answers when its key expression is the one field searched,
    // the values are compared with case (a case-insensitive search cannot
    // seek a tag that keeps case) and no key range hides part of the tag.
    const bool indexable = !(options & loCaseInsensitive) && !keyValues.IsNull() &&
                           keyValues.Count() == 1 &&
                           !(CurrentIndexV && CurrentIndexV->RangeActive()) &&
                           keyFields.find(';') == std::string::npos;
    if (indexable) {
        if (CurrentIndexV && TrimUpper(CurrentIndexV->KeyExpressionText()) == TrimUpper(keyFields))
            return SearchIndexed(*CurrentIndexV, keyFields, keyValues, options);
        TDbfIndexDef* d = IndexDefsV.FindBySortField(keyFields);
        TIndexFile* file = d ? AsIndexFile(DbfFileV->IndexFileByName(IndexFileOf(*d))) : nullptr;
        if (file) {
            std::unique_ptr<TVirtualCursor> kept = std::move(CursorV);
            TIndexFile* keptIndex = CurrentIndexV;
            const std::string keptTag = file->TagName();
            TScopeGuard restore([&] {
                CursorV = std::move(kept);
                if (!keptTag.empty()) file->SelectTagByName(keptTag);
                CurrentIndexV = keptIndex;
            });
            CursorV = std::make_unique<TIndexCursor>(file);
            file->SelectTagByName(d->IndexFile());
            CurrentIndexV = file;
            const bool found = SearchIndexed(*file, keyFields, keyValues, options);
            if (found) FoundRecNo = file->CurrentRecNo();
            return found;
        }
    }
    return SearchSequential(keyFields, keyValues, options);
}

bool TDbfTable::Locate(const std::string& keyFields, const TVariant& keyValues,
                       TLocateOptions options) {
    if (!CursorV) return false;
    // A pending edit is posted as any move posts it; a search must not drop it.
    CheckBrowseMode();
    DoBeforeScroll();
    UpdateCursorPos();
    const TCursorMark mark = MarkCursor(*CursorV);
    FoundRecNo = -1;
    // Not found, or failed: the cursor goes back where it was.
    TScopeGuard cursorBack([&] { RestoreCursor(*CursorV, mark, CurrentIndexV != nullptr); });
    const bool found = LocateRecord(keyFields, keyValues, options);
    CursorPosChanged();
    if (found) {
        cursorBack.Dismiss();
        if (FoundRecNo != -1) CursorV->SetPhysicalRecNo(FoundRecNo);
        Resync(0);
        DoAfterScroll();
    }
    return found;
}

TVariant TDbfTable::Lookup(const std::string& keyFields, const TVariant& keyValues,
                           const std::string& resultFields) {
    TVariant result;
    if (!CursorV || keyValues.IsNull()) return result;
    const TCursorMark mark = MarkCursor(*CursorV);
    TScopeGuard cursorBack([&] { RestoreCursor(*CursorV, mark, CurrentIndexV != nullptr); });
    if (LocateRecord(keyFields, keyValues, 0)) {
        TRecordBuffer found = FilterBuffer;
        if (CalcFieldsSize() > 0) CalculateFields(found);
        FilterBuffer = found;
        TDataSetState old = SetTempState(dsFilter);
        TScopeGuard stateBack([&] { RestoreState(old); });
        if (MatchesKeys(GetFieldList(keyFields), keyValues, 0)) result = FieldValues(resultFields);
    }
    return result;
}

bool TDbfTable::FindKey(const TVariant& value) {
    if (!CursorV || !CurrentIndexV) return false;
    // The found record is judged by the value, as Locate judges it: a key
    // holds its record's whole value, so a text longer than the key (blanks
    // aside, the key's padding) is no record's key, though the seek of its
    // first KeyLength characters would find one.
    const TSearchValue search = ToSearchValue(*this, *CurrentIndexV, value);
    if (CurrentIndexV->KeyType() == 'C' && value.VarType() == varString) {
        const std::string& text = std::get<std::string>(search);
        const size_t last = text.find_last_not_of(' ');
        const size_t length = last == std::string::npos ? 0 : last + 1;
        if (length > static_cast<size_t>(std::max(CurrentIndexV->KeyLength(), 0))) {
            CheckBrowseMode(); // a pending edit is posted as by any search
            return false;
        }
    }
    TIndexCursor keys(CurrentIndexV);
    TKeyBuffer key{};
    VariantToKey(keys, search, key.data());
    return SeekKey(key.data(), false);
}

bool TDbfTable::SeekKey(const uint8_t* key, bool nearest) {
    if (!CursorV || !CurrentIndexV) return false;
    CheckBrowseMode();
    DoBeforeScroll();
    UpdateCursorPos();
    const TCursorMark mark = MarkCursor(*CursorV);
    TKeyBuffer copy{};
    std::memcpy(copy.data(), key, static_cast<size_t>(CurrentIndexV->KeyLength()));
    bool found = false;
    if (CurrentIndexV->SeekKey(copy.data(), nearest ? 1 : 0)) {
        // A deleted or filtered-out entry: the next acceptable record, which
        // for an exact seek must still carry the key.
        TRecordBuffer buffer = TempBuffer();
        found = GetRecord(buffer, gmCurrent, false) == grOK ||
                (GetRecord(buffer, gmNext, false) == grOK &&
                 (nearest || CurrentIndexV->CompareWithCurrent(copy.data()) == 0));
    }
    CursorPosChanged();
    if (found) {
        Resync(0);
        DoAfterScroll();
    } else {
        RestoreCursor(*CursorV, mark, true);
    }
    return found;
}

// ---------------------------------------------------------------- filter

void TDbfTable::PrepareFilter(const std::string& text) {
    if (text.empty()) return;
    if (!FilterParser && DbfFileV) {
        FilterParser = std::make_unique<TDbfParser>(DbfFileV.get());
        FilterParser->SetRawFieldText(false);
    }
    if (!FilterParser) return;
    FilterReady = false;
    FilterParser->PrepareFilter(text, FilterOptions & foCaseInsensitive,
                                FilterOptions & foNoPartialCompare);
    // Records are judged by the first byte of the result: only a condition
    // means anything there (a number or a text would pass or fail by chance).
    if (FilterParser->ValueType() != vkBoolean) {
        FilterParser->ResetExpression();
        throw EDbfError(rtl::Format("The filter \"%s\" is not a condition.", text),
                        TDbfErrorCode::InvalidDefinition);
    }
    FilterReady = true;
}

bool TDbfTable::FindRecord(bool restart, bool goForward) {
    CheckBrowseMode();
    DoBeforeScroll();
    UpdateCursorPos();
    if (!CursorV) return false;
    const TCursorMark mark = MarkCursor(*CursorV);
    // Not found, or failed: the cursor goes back where it was.
    TScopeGuard cursorBack([&] { RestoreCursor(*CursorV, mark, CurrentIndexV != nullptr); });
    bool found;
    {
        Searching = true;
        TScopeGuard searchEnds([&] { Searching = false; });
        if (goForward) {
            if (restart) CursorV->First();
            found = GetRecord(SearchBuffer, gmNext, true) == grOK;
        } else {
            if (restart) CursorV->Last();
            found = GetRecord(SearchBuffer, gmPrior, true) == grOK;
        }
    }
    if (found) {
        cursorBack.Dismiss();
        CursorPosChanged();
        Resync(0);
        DoAfterScroll();
    }
    return found;
}

// ---------------------------------------------------------------- master link

TDataSource* TDbfTable::MasterSource() const {
    return MasterLinkV->DataSource();
}

void TDbfTable::SetMasterSource(TDataSource* source) {
    if (source && IsLinkedTo(source)) DatabaseError(SCircularDataLink, this);
    MasterLinkV->SetDataSource(source);
}

const std::string& TDbfTable::MasterFields() const {
    return MasterLinkV->FieldNames();
}

void TDbfTable::SetMasterFields(const std::string& v) {
    MasterLinkV->SetFieldNames(v);
}

void TDbfTable::MasterChanged() {
    CheckBrowseMode();
    ApplyMasterRange(true);
}

void TDbfTable::MasterDisabled() {
    CancelKeyRange();
}

void TDbfTable::ApplyMasterRange(bool move) {
    TDbfMasterLink& link = *MasterLinkV;
    if (!link.Active() || !link.ValidExpression || !CurrentIndexV) return;
    const uint8_t* record = link.MasterRecord();
    std::vector<uint8_t> blank;
    if (!record) {
        // A master without a current record: the key of a blank record,
        // which no detail of a real master record has.
        TDbfFile* masterFile = link.MasterFile();
        if (!masterFile) return;
        blank.resize(static_cast<size_t>(masterFile->RecordSize()));
        masterFile->BlankRecord(blank.data());
        record = blank.data();
    }
    TDbfParser& parser = *link.MasterParser;
    const char* value = parser.EvaluateRecord(record);
    TSearchValue search;
    switch (parser.ValueType()) {
    case vkString: {
        // The expression reads the master's record bytes, in the master's code
        // page, while a character tag's keys are in the detail's: the text is
        // put into the system's code page as the master's string fields give
        // it, then into the detail's as any text sought.
        std::string text(value, strnlen(value, static_cast<size_t>(parser.ValueLength())));
        if (CurrentIndexV->KeyType() == 'C') {
            if (auto* master = dynamic_cast<TDbfTable*>(link.DataSet()))
                text = master->TranslateText(std::move(text), false);
            text = TranslateText(std::move(text), true);
        }
        search = std::move(text);
        break;
    }
    case vkInteger: {
        int32_t v;
        std::memcpy(&v, value, 4);
        search = double(v);
        break;
    }
    case vkLargeInt: {
        int64_t v;
        std::memcpy(&v, value, 8);
        search = double(v);
        break;
    }
    case vkBoolean:
        search = double(value[0] != 0);
        break;
    default: {
        double v;
        std::memcpy(&v, value, 8);
        search = v;
        break;
    }
    }
    TIndexCursor keys(CurrentIndexV);
    TKeyBuffer key{};
    VariantToKey(keys, search, key.data());
    CurrentIndexV->SetKeyRange(key.data(), key.data());
    if (move && Active()) First();
}

TDbfMasterLink::TDbfMasterLink(TDbfTable* detail)
    : DetailTable(detail), MasterParser(std::make_unique<TDbfParser>(nullptr)) {
    OnMasterChange = [detail] { detail->MasterChanged(); };
    OnMasterDisable = [detail] { detail->MasterDisabled(); };
}

TDbfMasterLink::~TDbfMasterLink() = default;

void TDbfMasterLink::SetFieldNames(const std::string& v) {
    if (v == FieldNamesV) return;
    FieldNamesV = v;
    ActiveChanged();
}

TDbfFile* TDbfMasterLink::MasterFile() const {
    auto* master = dynamic_cast<TDbfTable*>(DataSet());
    return master && master->Active() ? master->DbfFile() : nullptr;
}

const uint8_t* TDbfMasterLink::MasterRecord() const {
    auto* master = dynamic_cast<TDbfTable*>(DataSet());
    if (!master || !master->Active() || !master->ActiveBuffer() || master->IsEmpty())
        return nullptr;
    return master->RecordData(master->ActiveBuffer());
}

void TDbfMasterLink::ActiveChanged() {
    TDbfFile* masterFile = MasterFile();
    if (Active() && masterFile && !FieldNamesV.empty()) {
        ValidExpression = false;
        MasterParser->ResetExpression();
        MasterParser->TableFile = masterFile;
        MasterParser->PrepareExpression(FieldNamesV);
        ValidExpression = true;
    } else {
        MasterParser->ResetExpression();
        ValidExpression = false;
    }
    if (DetailTable->Active()) {
        if (Active() && ValidExpression) {
            if (OnMasterChange) OnMasterChange();
        } else if (OnMasterDisable) {
            OnMasterDisable();
        }
    }
}

void TDbfMasterLink::CheckBrowseMode() {
    if (DetailTable->Active()) DetailTable->CheckBrowseMode();
}

void TDbfMasterLink::LayoutChanged() {
    ActiveChanged();
}

void TDbfMasterLink::RecordChanged(TField*) {
    if (DataSource() && DataSource()->State() != dsSetKey && DetailTable->Active() &&
        ValidExpression && OnMasterChange)
        OnMasterChange();
}

} // namespace dbf
