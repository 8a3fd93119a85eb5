// TDbfTable: opening, creating and closing tables, record buffers and fetch,
// editing through the table file's record operations, memo streams, and the
// index definitions. The record-buffer layout is described in dbf.h.
#include "engine/table/dbf.h"
#include "engine/index/dbf_idxprovider.h"

#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_dbfcursor.h"
#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace dbf {

using namespace db;

namespace {

// A dataset over one DBF table, held in a disk file or in streams. Opening attaches a table file
// object, takes the field and index definitions from it, settles text translation and sets up a
// cursor; GetRecord then moves that cursor and fills record buffers, passing over rows that are
// deleted or filtered out. Field edits change a record buffer, and InternalPost hands the buffer
// to the table file after storing changed memos. The cursor, the number of the record being edited
// and the memo streams are shared by these steps and dropped by InternalClose.
constexpr int32_t kHeaderSize = 9; // BookmarkData, BookmarkFlag, SequentialRecNo
// InternalGotoBookmark takes this largest 32-bit value as the last record and 0 as the first, so
// neither can serve as the bookmark of an ordinary record.
constexpr int32_t kLastBookmark = 2147483647;

// Copies the bytes instead of casting the pointer, because the sequential number sits at offset 5
// of a record buffer and is not aligned for a direct 4-byte load.
int32_t GetInt32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void PutInt32(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, 4);
}

// Letters are folded by the ANSI code page of the system, not by that of the table.
std::string TrimUpper(const std::string& value) {
    std::string_view t = rtl::Trim(value);
    return nls::Upper(nls::GetACP(), t);
}

bool HasSeparator(const std::string& s) {
    return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

std::string WithSeparator(const std::string& s) {
    // An empty path stays empty, so a file name added to it remains relative instead of landing in
    // the root folder.
    if (s.empty() || HasSeparator(s)) return s;
    // A stored Windows form keeps its own separator.
    if (s.find('\\') != std::string::npos && s.find('/') == std::string::npos) return s + '\\';
    // A path holding both kinds of separator also ends up here: "C:\a/b" becomes "C:\a/b/", while
    // "C:\a" has already been given its backslash.
    return s + '/';
}

// A value in its codec form (see db_fields.h) as the engine's typed value,
// so that the table file stores it exactly or refuses it (a number too wide
// for its field, a text longer than it) instead of writing something else.
TFieldValue ToFieldValue(TFieldType type, const void* buffer) {
    // A null buffer is how a caller clears a field.
    if (!buffer) return TFieldValue::Null();
    // The argument only selects the type: get(int16_t{}) copies two bytes and get(double{}) eight,
    // so the buffer must hold at least the size belonging to the field type.
    auto get = [buffer](auto v) {
        std::memcpy(&v, buffer, sizeof v);
        return v;
    };
    switch (type) {
    case ftString:
    case ftFixedChar:
        return TFieldValue::Text(std::string(static_cast<const char*>(buffer)));
    case ftSmallint:
        return TFieldValue::Integer(get(int16_t{}));
    case ftWord:
        return TFieldValue::Integer(get(uint16_t{}));
    case ftBoolean:
        return TFieldValue::Boolean(get(int16_t{}) != 0);
    case ftInteger:
    case ftAutoInc:
        return TFieldValue::Integer(get(int32_t{}));
    case ftLargeint:
        return TFieldValue::Integer(get(int64_t{}));
    case ftFloat:
    case ftCurrency:
        return TFieldValue::Float(get(double{}));
    case ftBCD:
        return TFieldValue::Currency(get(int64_t{}));
    case ftDate:
        return TFieldValue::Date(get(double{}));
    case ftDateTime:
    case ftTime:
        return TFieldValue::DateTime(get(double{}));
    default:
        return TFieldValue::Null();
    }
}

// Hands the durability choice to a table file that offers the setting (the
// engine's syncing of every change); with a table file that has none the
// choice is kept and takes effect once it does.
template <class File> void ApplyDurable(File& file, bool on) {
    // Decided at compile time. Because File is a template parameter, the call is dropped unchecked
    // for a class that has no SetDurable.
    if constexpr (requires { file.SetDurable(on); }) file.SetDurable(on);
}

// Must name the same types as the switch in ToFieldValue. A type listed here but not there would
// be turned into a null, and SetFieldData would store that in place of the value.
bool HasTypedValue(TFieldType type) {
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftSmallint:
    case ftWord:
    case ftBoolean:
    case ftInteger:
    case ftAutoInc:
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftDateTime:
    case ftTime:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------- index definitions

void TDbfIndexDef::SetIndexFile(const std::string& value) {
    // Two spellings are kept: the upper-case one for comparing names, and the one given for
    // finding the file where the file system tells cases apart.
    IndexFileV = TrimUpper(value);
    GivenIndexFileV = std::string(rtl::Trim(value));
}

void TDbfIndexDef::SetSortField(const std::string& value) {
    SortFieldV = TrimUpper(value);
}

// AutoAdded is not copied, so the target keeps its own flag, which decides whether InternalClose
// removes it.
void TDbfIndexDef::Assign(const TDbfIndexDef& source) {
    IndexFileV = source.IndexFileV;
    GivenIndexFileV = source.GivenIndexFileV;
    SortFieldV = source.SortFieldV;
    Options = source.Options;
}

// Each definition has its own heap object, so the returned reference survives later additions and
// ends only when that definition is deleted.
TDbfIndexDef& TDbfIndexDefs::Add() {
    List.push_back(std::make_unique<TDbfIndexDef>());
    return *List.back();
}

void TDbfIndexDefs::Delete(int i) {
    List.erase(List.begin() + i);
}

// Compares exactly and, unlike FindBySortField, does not trim or fold the name passed in.
// SetIndexFile stores upper case, so the caller must pass that form.
TDbfIndexDef* TDbfIndexDefs::FindByIndexFile(const std::string& name) {
    for (auto& d : List)
        if (d->IndexFile() == name) return d.get();
    return nullptr;
}

TDbfIndexDef* TDbfIndexDefs::FindBySortField(const std::string& expression) {
    std::string want = TrimUpper(expression);
    // A blank expression finds nothing; otherwise it would match the first definition that has no
    // sort field.
    if (want.empty()) return nullptr;
    for (auto& d : List)
        if (TrimUpper(d->SortField()) == want) return d.get();
    return nullptr;
}

// ---------------------------------------------------------------- blob streams
//
// A stream opened for reading refuses writes; its contents stay in memory
// until the table stores them at post.

int64_t TDbfBlobStream::Read(void* buffer, int64_t count) {
    return TMemoryStream::Read(buffer, count);
}
int64_t TDbfBlobStream::Write(const void* buffer, int64_t count) {
    // A refusal shows only as zero bytes written, not as an exception, so callers have to look at
    // the count.
    if (!WriteAllowed) return 0;
    return TMemoryStream::Write(buffer, count);
}
int64_t TDbfBlobStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
    return TMemoryStream::ReadAt(buffer, count, offset);
}
int64_t TDbfBlobStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    if (!WriteAllowed) return 0;
    return TMemoryStream::WriteAt(buffer, count, offset);
}
bool TDbfBlobStream::SetSize(int64_t size) {
    if (!WriteAllowed) return false;
    return TMemoryStream::SetSize(size);
}

// ---------------------------------------------------------------- life

TDbfTable::TDbfTable() {
    DbfGlobals();
    // A bookmark is the 4-byte physical record number that starts each record buffer.
    SetBookmarkSize(4);
    MasterLinkV = std::make_unique<TDbfMasterLink>(this);
    // The empty path resolves to the program's own folder, so FilePathFullV is usable before any
    // path is set.
    SetFilePath("");
}

TDbfTable::~TDbfTable() {
    try {
        Close();
        // Leave the master while this object is still whole: the link's
        // last notification must not reach a table half taken apart.
        MasterLinkV->SetDataSource(nullptr);
    } catch (...) {
        // A destructor cannot report; the table file's own close wrote what it could.
    }
}

std::string TDbfTable::Version() const {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", 1, 0);
    return text;
}

// ---------------------------------------------------------------- properties and paths

bool TDbfTable::IsAbsolutePath(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/') return true;
    if (path.size() >= 2) {
        char c = path[0];
        if (path[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return true;
        if (path[0] == '\\' && path[1] == '\\') return true;
    }
    return false;
}

// A relative folder is joined to base, or to the current folder when base is empty. Dots are
// folded as text without looking at the disk: "../data" on "/srv/app/" gives "/srv/data/". An
// empty folder gives base itself.
std::string TDbfTable::CompleteFolder(const std::string& folder, const std::string& base) {
    namespace fs = std::filesystem;
    if (IsAbsolutePath(folder)) return WithSeparator(folder);
    fs::path b = base.empty() ? fs::current_path() : fs::path(base);
    std::string out = (b / folder).lexically_normal().string();
    return WithSeparator(out);
}

std::string TDbfTable::ProgramFolder() {
    char buf[4096];
    // readlink adds no terminator, so one byte is held back for the zero written below. When the
    // link cannot be read, the current folder stands in.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return WithSeparator(std::filesystem::current_path().string());
    buf[n] = 0;
    return WithSeparator(std::filesystem::path(buf).parent_path().string());
}

void TDbfTable::SetFilePath(const std::string& v) {
    CheckInactive();
    FilePathV = WithSeparator(v);
    // A relative path is taken from the program's folder, not the current one, so the result does
    // not depend on where the program was started.
    FilePathFullV = IsAbsolutePath(v) ? FilePathV : CompleteFolder(v, ProgramFolder());
}

void TDbfTable::SetTableName(const std::string& v) {
    std::filesystem::path p(v);
    std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string();
    // A name that carries a folder replaces the file path as well. This comes before the name is
    // stored, so that an open table refuses the change with its old name intact.
    if (!folder.empty()) SetFilePath(folder);
    TableNameV = p.filename().string();
    FieldDefs().Updated = false;
}

void TDbfTable::SetTableLevel(int32_t v) {
    // Both early returns come before CheckInactive: setting the present level again, or one other
    // than 3, 4, 7 or 25, is ignored without an error even on an open table. Opening a table
    // overwrites the level with the file's own.
    if (v == TableLevelV) return;
    if (v != 3 && v != 4 && v != 7 && v != 25) return;
    CheckInactive();
    TableLevelV = v;
}

void TDbfTable::SetExclusive(bool v) {
    CheckInactive();
    ExclusiveV = v;
}

void TDbfTable::SetReadOnly(bool v) {
    CheckInactive();
    ReadOnlyV = v;
}

void TDbfTable::SetStorage(TDbfStorage v) {
    CheckInactive();
    StorageV = v;
}

void TDbfTable::SetUserStream(rtl::TStream* stream) {
    CheckInactive();
    // Memo contents belong to the data stream they were written with, so both go together. The
    // table holds the new stream by plain pointer and does not delete it; the caller must keep it
    // alive while it is in use. With storage other than a file, passing null makes the next open
    // create a new table.
    OwnedUserStream.reset();
    MemoMemory.reset();
    UserStreamV = stream;
}

void TDbfTable::SetDurable(bool v) {
    // Takes effect at the next open: the table file is told when it is made
    // (AttachTableFile).
    CheckInactive();
    DurableV = v;
}

void TDbfTable::SetIndexName(const std::string& v) {
    IndexNameV = v;
    // On an open table the order changes at once; otherwise the name waits for CreateCursor, which
    // runs ChooseOrder during the open.
    if (DbfFileV && CursorV) ChooseOrder();
}

void TDbfTable::SetShowDeleted(bool v) {
    if (v == ShowDeletedV) return;
    ShowDeletedV = v;
    if (CursorV && Active()) Refresh();
}

void TDbfTable::SetFiltered(bool value) {
    // An unchanged value returns early, which avoids a needless refresh of the rows.
    if (value == Filtered()) return;
    TDataSet::SetFiltered(value);
    if (CursorV) Refresh();
}

void TDbfTable::SetFilterText(const std::string& value) {
    if (value == Filter()) return;
    // A text that does not prepare is not stored: the previous one stays,
    // prepared again so that records are still judged by it.
    TScopeGuard previousBack([&] {
        if (FilterParser && !Filter().empty()) PrepareFilter(Filter());
    });
    PrepareFilter(value);
    // From here on the new text is accepted, so the guard must no longer bring back the old
    // filter.
    previousBack.Dismiss();
    TDataSet::SetFilterText(value);
    // While this is false, AcceptRecord leaves the parser alone and only the OnFilterRecord
    // handler judges records.
    FilterReady = FilterParser && !value.empty();
    if (DbfFileV && Filtered()) Refresh();
}

std::string TDbfTable::TableFileName() const {
    return FilePathFullV + TableNameV;
}

// An extension tells an index file from a tag. "BYNAME" has none and is returned as it stands, as
// a tag of the production index; "byname.ndx" is a file and is completed from the table's folder,
// giving for example "/data/byname.ndx".
std::string TDbfTable::IndexFileName(const std::string& name) const {
    std::filesystem::path p(name);
    if (!p.has_extension()) return name;
    std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string();
    return CompleteFolder(folder, FilePathFullV) + p.filename().string();
}

std::string TDbfTable::IndexFileOf(const TDbfIndexDef& d) const {
    // The spelling the caller gave comes first, since the upper-case form may not match the name
    // on disk.
    const std::string& given = d.GivenIndexFile().empty() ? d.IndexFile() : d.GivenIndexFile();
    if (!std::filesystem::path(given).has_extension()) return d.IndexFile();
    const std::string full = IndexFileName(given);
    // With storage other than a file there is no disk name to search for, so the completed name is
    // used unchanged.
    if (StorageV != stoFile || rtl::FileExists(full)) return full;
    const std::string folder = rtl::ExtractFilePath(full);
    const std::string file = rtl::ExtractFileName(full);
    // Only the file name changes case, never the folder, and only the letters A to Z. For
    // "Cust.ndx" the names tried are "CUST.NDX" and then "cust.ndx".
    auto cased = [&](bool upper) {
        std::string s = file;
        for (char& c : s) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return folder + s;
    };
    for (bool upper : {true, false}) {
        std::string other = cased(upper);
        if (other != full && rtl::FileExists(other)) return other;
    }
    // No spelling exists on disk, so an index built now gets the name as the caller wrote it.
    return full;
}

// ---------------------------------------------------------------- open, create, close

void TDbfTable::AttachTableFile(TPagedFileAccess mode) {
    DbfFileV = std::make_unique<TDbfFile>(&IndexLayer());
    if (StorageV == stoFile) {
        DbfFileV->AssignFileName(TableFileName());
    } else {
        // In stream storage only creating and opening differ; read-only, shared and exclusive
        // opening all become faMemoryOpen.
        mode = (mode == faExclusiveCreate || mode == faSharedCreate || mode == faMemoryCreate)
                   ? faMemoryCreate
                   : faMemoryOpen;
        // UserStreamV keeps pointing at the owned stream after the table file is gone, so the open
        // that follows a creation finds the bytes just written.
        if (!UserStreamV) {
            OwnedUserStream = std::make_unique<rtl::TMemoryStream>();
            UserStreamV = OwnedUserStream.get();
        }
        DbfFileV->AttachStream(UserStreamV);
        // The memo stream outlives a close, so that a table opened again from the same stream
        // still finds its memos. Creating a table starts with an empty one.
        if (!MemoMemory || mode == faMemoryCreate)
            MemoMemory = std::make_unique<rtl::TMemoryStream>();
    }
    DbfFileV->SetMode(mode);
    TDbfOpenOptions options;
    if (StorageV != stoFile) options.MemoStream = MemoMemory.get();
    options.RequestedCodePage = RequestedCodePage;
    options.DateTimeHandling = DateTimeHandlingV;
    options.OnLocaleError = OnLocaleError;
    options.OnIndexMissing = OnIndexMissing;
    DbfFileV->SetOpenOptions(options);
    // InternalOpen decides for itself whether to create a table, so the table file must not do so
    // on its own.
    DbfFileV->SetAutoCreate(false);
    DbfFileV->AssignUseFloatFields(UseFloatFieldsV);
    ApplyDurable(*DbfFileV, DurableV);
}

void TDbfTable::InternalOpen() {
    DbfFileV.reset();
    // A disk table is created only when its file is missing and the open mode allows it; a stream
    // table is created when no stream has been set.
    bool create = StorageV == stoFile ? !rtl::FileExists(TableFileName()) &&
                                            (OpenModeV == omAutoCreate || OpenModeV == omTemporary)
                                      : UserStreamV == nullptr;
    if (create) {
        bool doCreate = true;
        if (BeforeAutoCreate) BeforeAutoCreate(*this, doCreate);
        // A handler that refuses the creation ends the open here, before a file is made.
        if (!doCreate) Abort();
        // This builds the table and closes it again; it is then opened below like any existing
        // one, in the mode the properties ask for.
        CreateTableFile();
    }
    TPagedFileAccess mode = ReadOnlyV ? faReadOnly : ExclusiveV ? faExclusiveOpen : faSharedOpen;
    AttachTableFile(mode);
    DbfFileV->OpenTable();
    if (DbfFileV->OpenRefused()) {
        DbfFileV.reset();
        Abort();
    }
    // The file's real format replaces whatever level was set before, so a later creation from this
    // object follows the table last opened.
    switch (DbfFileV->TableFormat()) {
    case tfDBase3:
        TableLevelV = 3;
        break;
    case tfFoxPro:
        TableLevelV = 25;
        break;
    case tfDBase7:
        TableLevelV = 7;
        break;
    default:
        TableLevelV = 4;
        break;
    }
    LanguageIdV = DbfFileV->HeaderLanguageId();

    FieldDefs().Updated = false;
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // One slot per field of the table file, addressed by FieldNo - 1. A stream is made only when
    // CreateBlobStream first needs it.
    BlobStreams.assign(static_cast<size_t>(DbfFileV->FieldDefs().Count()), nullptr);

    DetectTranslationMode();
    // Mode 0 means the table's code page is not one the system can translate. Without a handler,
    // or if it picks no remedy, the table stays open but GetCanModify reports it as not
    // modifiable.
    if (TranslationModeV == 0) {
        TDbfLanguageAction action = laNoTranslation;
        if (OnLanguageWarning) OnLanguageWarning(*this, action);
        switch (action) {
        case laUseOem:
            CodePageV = nls::GetOEMCP();
            TranslationModeV = 2;
            break;
        case laUseAnsi:
            CodePageV = AnsiCodePageV;
            TranslationModeV = 1;
            break;
        case laUseDefault:
            // The default code page goes through the same detection, so the mode can still end up
            // as 0 if that page is not available either.
            DbfFileV->SetCodePage(DbfGlobals().DefaultCodePage);
            DetectTranslationMode();
            break;
        default:
            break;
        }
    }
    // The buffer's size depends on the record size and the calculated fields, so the table must be
    // open and its fields settled first. InternalClose frees it.
    SearchBuffer = AllocRecordBuffer();
    // Every definition is checked before any is attached: a refused one
    // leaves the index files as they were.
    for (int i = 0; i < IndexDefsV.Count(); ++i)
        RefuseUnindexableKey(IndexDefsV.Items(i), false);
    for (int i = 0; i < IndexDefsV.Count(); ++i) {
        const TDbfIndexDef& d = IndexDefsV.Items(i);
        DbfFileV->AttachIndex(IndexFileOf(d), d.SortField(), d.Options, false);
    }
    // A stored filter that names what the table lacks: with filtering off it
    // is dropped and the table opens; with filtering on the open fails with
    // the engine's error naming the field (showing every record would hide
    // nothing the caller asked to hide).
    try {
        PrepareFilter(Filter());
    } catch (const EDbfError&) {
        if (Filtered()) throw;
        FilterParser.reset();
        FilterReady = false;
        TDataSet::SetFilterText("");
    }
    // The count belongs to one opened file; a value left from an earlier table could make
    // GetRecord take missing records for present.
    KnownPresent = 0;
    CreateCursor();
    InternalFirst();
}

// Throws when a definition whose index is about to be built has a key that is neither text nor a
// number. An index that already exists is let through without a look at its key.
void TDbfTable::RefuseUnindexableKey(const TDbfIndexDef& d, bool create) const {
    if (d.IndexFile().empty() || d.SortField().empty()) return; // opens or builds nothing
    const std::string name = IndexFileOf(d);
    bool builds = create;
    if (!builds) {
        // At open a tag is built where it is missing: an index file of its
        // own that does not exist, or a tag the production index lacks.
        if (!rtl::ExtractFileExt(name).empty())
            builds = !rtl::FileExists(name);
        else
            builds =
                !DbfFileV->ProductionIndex() || DbfFileV->ProductionIndex()->IndexOfTag(name) < 0;
    }
    if (!builds) return;
    // The index files themselves can key dates (installation tools build the
    // measurement table's DATE tag through them); a table object builds text
    // and number keys only.
    TDbfParser parser(DbfFileV.get());
    parser.PrepareExpression(detail::UpperName(d.SortField()));
    const TValueKind kind = parser.ValueType();
    if (kind != vkString && kind != vkInteger && kind != vkLargeInt && kind != vkFloat)
        throw EDbfError(STRING_INVALID_INDEX_TYPE, TDbfErrorCode::InvalidDefinition);
}

void TDbfTable::CreateCursor() {
    // The old cursor goes before ChooseOrder picks the order for the new one.
    CursorV.reset();
    ChooseOrder();
}

// Compares the table's code page with the system's. Mode 1 is the ANSI page and needs no
// translation, 2 is the OEM page, 3 another installed page, and 0 none of these. ANSI is tested
// first, so where ANSI and OEM are the same page the result is 1. With ANSI 1252 and OEM 437, a
// table in 437 gives 2.
void TDbfTable::DetectTranslationMode() {
    CodePageV = DbfFileV->CodePage();
    AnsiCodePageV = nls::GetACP();
    if (CodePageV == AnsiCodePageV)
        TranslationModeV = 1;
    else if (CodePageV == nls::GetOEMCP())
        TranslationModeV = 2;
    else if (DbfGlobals().CodePageInstalled(CodePageV))
        TranslationModeV = 3;
    else
        TranslationModeV = 0;
}

void TDbfTable::InternalInitFieldDefs() {
    std::unique_ptr<TDbfFile> temporary;
    TDbfFile* file = DbfFileV.get();
    // On a closed table the definitions are read through a temporary read-only table file. It is
    // moved out of DbfFileV before it is opened, so the dataset does not look open, not even when
    // OpenTable throws.
    if (!file) {
        AttachTableFile(faReadOnly);
        temporary = std::move(DbfFileV);
        file = temporary.get();
        file->OpenTable();
        // Not silently left with the definitions of another table.
        if (file->OpenRefused())
            throw EDbfError(rtl::Format(STRING_TABLE_UNUSABLE, file->FileName()),
                            TDbfErrorCode::Unsupported);
    }
    // Cleared only once a usable table is at hand, so a failed open leaves the earlier definitions
    // in place.
    FieldDefs().Clear();
    for (int i = 0; i < file->FieldDefs().Count(); ++i) {
        const TDbfFieldDef& fd = file->FieldDefs().Items(i);
        std::string name = fd.FieldName;
        // Field names must be unique in the dataset. Three fields called NAME become NAME, NAME2
        // and NAME3, and RenameField gives the table file the same names so that both sides agree.
        for (int k = 2; FieldDefs().IndexOf(name) >= 0; ++k)
            name = fd.FieldName + std::to_string(k);
        file->RenameField(i, name);
        TFieldType t = fd.FieldType();
        // For the other types the size passed is 0, as their width in the file is not part of the
        // dataset's definition.
        bool sized = t == ftString || t == ftBCD || t == ftBytes || t == ftFixedChar;
        TFieldDef& d = FieldDefs().Add(name, t, sized ? fd.Size() : 0, false);
        if (t == ftFloat) d.Precision = fd.Precision();
        // The lock and null-flag fields are the engine's own bookkeeping, so they are hidden from
        // users but keep their place in the field numbering.
        if (&fd == file->LockFieldDef() || &fd == file->NullFlagsDef())
            d.Attributes |= faHiddenCol;
        else if (t == ftAutoInc)
            d.Attributes |= faReadonly;
    }
    FieldDefs().Updated = true;
    for (auto& [name, index] : file->IndexNames()) {
        // Only tags of the production index are added, and only where no definition has that name
        // yet, so the caller's own definitions win.
        if (index != file->ProductionIndex() || IndexDefsV.FindByIndexFile(name)) continue;
        std::string expression;
        TIndexOptions options = 0;
        if (!index->DescribeTag(name, expression, options)) continue;
        TDbfIndexDef& d = IndexDefsV.Add();
        d.SetIndexFile(name);
        d.SetSortField(expression);
        d.Options = options;
        // Marks the definition as taken from the table, which lets InternalClose remove it again
        // without touching those the caller made.
        d.AutoAdded = true;
    }
}

void TDbfTable::CreateTableFile() {
    CreateTableFileFrom(nullptr);
}

// Builds the table and its indexes and leaves the table closed. With null defs the fields come
// from the dataset's definitions or, when there are none, from its field objects. A level other
// than 3, 7 or 25 gives the dBASE 4 format.
void TDbfTable::CreateTableFileFrom(const TDbfFieldDefs* defs) {
    CheckInactive();
    TTableFormat format = TableLevelV == 3    ? tfDBase3
                          : TableLevelV == 7  ? tfDBase7
                          : TableLevelV == 25 ? tfFoxPro
                                              : tfDBase4;
    std::unique_ptr<TDbfFieldDefs> built;
    // A table not made whole leaves no file behind.
    TScopeGuard removeFile([&] {
        // The table file object goes first, so that the file is closed before it is deleted.
        DbfFileV.reset();
        if (StorageV == stoFile && !TableNameV.empty()) rtl::DeleteFile(TableFileName());
    });
    if (!defs) {
        built = std::make_unique<TDbfFieldDefs>();
        built->TableFormat = format;
        built->UseFloatFields = UseFloatFieldsV;
        if (FieldDefs().Count() == 0) InitFieldDefsFromFields();
        for (int i = 0; i < FieldDefs().Count(); ++i) {
            const TFieldDef& d = FieldDefs().Items(i);
            TDbfFieldDef& fd = built->AddFieldDef();
            fd.FieldName = d.Name;
            fd.SetFieldType(d.DataType);
            // A size of 0 means none was given: the size and precision that go with the field type
            // then stay as they are.
            if (d.Size > 0) {
                fd.SetSize(d.Size);
                fd.SetPrecision(d.Precision);
            }
            fd.Required = d.Required;
        }
        defs = built.get();
    }
    AttachTableFile(faExclusiveCreate);
    DbfFileV->SetTableFormat(format);
    DbfFileV->SetLanguageId(LanguageIdV);
    DbfFileV->OpenTable();
    DbfFileV->BuildTable(*defs, 512);
    // Runs after BuildTable because the parser looks the key's fields up in the new table. All
    // keys are checked before the first index is made.
    for (int i = 0; i < IndexDefsV.Count(); ++i)
        RefuseUnindexableKey(IndexDefsV.Items(i), true);
    for (int i = 0; i < IndexDefsV.Count(); ++i) {
        const TDbfIndexDef& d = IndexDefsV.Items(i);
        DbfFileV->AttachIndex(IndexFileOf(d), d.SortField(), d.Options, true);
    }
    DbfFileV.reset();
    removeFile.Dismiss();
}

void TDbfTable::InternalClose() {
    // Runs backwards because Delete moves the later definitions down. Tags taken from this table
    // are removed, so that the next table opened through this object does not inherit them.
    for (int i = IndexDefsV.Count() - 1; i >= 0; --i) {
        const TDbfIndexDef& d = IndexDefsV.Items(i);
        if (d.AutoAdded && !std::filesystem::path(d.IndexFile()).has_extension())
            IndexDefsV.Delete(i);
    }
    BlobStreams.clear();
    if (SearchBuffer) FreeRecordBuffer(SearchBuffer);
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    // The cursor, the current index and the filter parser all work on the table file, so they are
    // let go before it is destroyed at the end.
    CursorV.reset();
    CurrentIndexV = nullptr;
    FilterParser.reset();
    FilterReady = false;
    EditingRecNoV = -1;
    DbfFileV.reset();
}

bool TDbfTable::GetCanModify() {
    // A closed table is judged by the read-only setting alone. An open one also needs a known
    // translation, since text could not be turned back into the table's code page otherwise.
    return !ReadOnlyV && (!DbfFileV || TranslationModeV != 0);
}

// ---------------------------------------------------------------- translation

int32_t TDbfTable::Translate(const char* src, char* dest, bool toOem) {
    // Returns the length of the translated text, or 0 when either pointer is null. The caller must
    // provide a dest large enough, as its size is not passed along.
    if (!src || !dest) return 0;
    if (OnTranslate) {
        int32_t r = OnTranslate(*this, src, dest, toOem);
        // A handler may return -1 instead of a length; its output is then measured up to the
        // terminating zero.
        return r == -1 ? static_cast<int32_t>(std::strlen(dest)) : r;
    }
    // AnsiCodePageV is still 0 before the first open, so the system's page is asked for directly.
    int ansi = AnsiCodePageV ? AnsiCodePageV : nls::GetACP();
    if (TranslationModeV == 1 || !DbfFileV) return TranslateCodePage(ansi, ansi, src, -1, dest);
    return toOem ? TranslateCodePage(ansi, CodePageV, src, -1, dest)
                 : TranslateCodePage(CodePageV, ansi, src, -1, dest);
}

bool TDbfTable::TranslatesText() const {
    if (OnTranslate) return true;
    // Mode 0 counts as no translation: with no usable code page the text passes through unchanged.
    return DbfFileV && TranslationModeV != 1 && TranslationModeV != 0 && CodePageV != AnsiCodePageV;
}

std::string TDbfTable::TranslateText(std::string text, bool toOem) {
    if (OnTranslate) {
        // The handler is not told a size, so it gets room for four bytes per input byte and a
        // terminator: 3 characters give 13 bytes. Its output must stay within that.
        std::string dest(text.size() * 4 + 1, '\0');
        int32_t n = Translate(text.c_str(), dest.data(), toOem);
        dest.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return dest;
    }
    if (!TranslatesText()) return text;
    // Plain ASCII reads the same in every code page a table can declare.
    bool ascii = true;
    {
        // Eight bytes at a time are merged into one word, and any byte of 128 or more leaves its
        // top bit set there. The last few bytes are merged into the lowest byte, which the mask
        // covers too. For "caf" followed by byte E9, the E9 sets bit 80 and the text goes on to
        // translation.
        const char* p = text.data();
        size_t n = text.size(), i = 0;
        uint64_t high = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            high |= w;
        }
        for (; i < n; ++i)
            high |= static_cast<unsigned char>(p[i]);
        ascii = (high & 0x8080808080808080ull) == 0;
    }
    if (ascii) return text;
    return toOem ? TranslateCodePage(AnsiCodePageV, CodePageV, text)
                 : TranslateCodePage(CodePageV, AnsiCodePageV, text);
}

// ---------------------------------------------------------------- record buffers

TRecordBuffer TDbfTable::AllocRecordBuffer() {
    // The header comes first, then the record, then the calculated fields: a record of 100 bytes
    // with 20 bytes of calculated fields takes 129.
    size_t size = kHeaderSize + static_cast<size_t>(DbfFileV ? DbfFileV->RecordSize() : 0) +
                  static_cast<size_t>(CalcFieldsSize());
    // The empty parentheses zero the memory, so calculated fields start out null: their leading
    // flag byte is 0.
    auto* b = new uint8_t[size]();
    return b;
}

void TDbfTable::FreeRecordBuffer(TRecordBuffer& buffer) {
    delete[] buffer;
    // The caller's pointer is cleared too, so the SearchBuffer test in InternalClose does not free
    // the same memory twice.
    buffer = nullptr;
}

void TDbfTable::GetBookmarkData(TRecordBuffer buffer, void* data) {
    std::memcpy(data, buffer, 4);
}

void TDbfTable::SetBookmarkData(TRecordBuffer buffer, const void* data) {
    std::memcpy(buffer, data, 4);
}

TBookmarkFlag TDbfTable::GetBookmarkFlag(TRecordBuffer buffer) {
    return static_cast<TBookmarkFlag>(buffer[4]);
}

void TDbfTable::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
    buffer[4] = flag;
}

uint16_t TDbfTable::GetRecordSize() {
    return static_cast<uint16_t>(DbfFileV ? DbfFileV->RecordSize() : 0);
}

// While fields are calculated or a filter is judged, the row in question is not the active one.
// GetFieldData goes through here so that filters and handlers read the row being fetched rather
// than the one on display.
TRecordBuffer TDbfTable::CurrentBuffer() const {
    switch (State()) {
    case dsCalcFields:
        return CalcBuffer();
    case dsFilter:
        return FilterBuffer;
    default:
        return ActiveBuffer();
    }
}

int32_t TDbfTable::PhysicalRecNo() {
    TRecordBuffer b = ActiveBuffer();
    // Gives 0 when the active buffer holds no stored record, for example a row still being
    // inserted.
    if (!b || GetBookmarkFlag(b) != bfCurrent) return 0;
    return GetInt32(b);
}

const uint8_t* TDbfTable::CurrentRecordData() const {
    TRecordBuffer b = ActiveBuffer();
    // The number is tested as well as the flag, because GetRecord writes -1 into a buffer it could
    // not fill.
    if (!b || b[4] != bfCurrent || GetInt32(b) <= 0) return nullptr;
    return RecordData(b);
}

// ---------------------------------------------------------------- fetch and navigation

bool TDbfTable::AcceptRecord(TRecordBuffer buffer) {
    bool accept = true;
    if (FilterReady) {
        // RECNO() in a filter: the record the buffer holds.
        FilterParser->RecordNumber = GetBookmarkFlag(buffer) == bfCurrent ? GetInt32(buffer) : 0;
        accept = FilterParser->EvaluateFilter(RecordData(buffer));
    }
    // The handler sees only records the filter text let through, so it can turn more away but
    // cannot bring one back.
    if (accept && OnFilterRecord) OnFilterRecord(*this, accept);
    return accept;
}

// For gmNext and gmPrior it keeps stepping until a row is acceptable, an end is reached or a read
// fails. For gmCurrent it looks once, and an unacceptable row gives grError.
TGetResult TDbfTable::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
    if (!CursorV) return grEOF;
    TGetResult result;
    bool acceptable = false;
    const int32_t size = DbfFileV->RecordSize();
    do {
        result = grOK;
        if (mode == gmNext && !CursorV->Next())
            result = grEOF;
        else if (mode == gmPrior && !CursorV->Prev())
            result = grBOF;
        if (result == grOK) {
            int32_t n = CursorV->GetPhysicalRecNo();
            // Records are never taken away while a table is open (packing
            // needs it alone), so a number once found present stays so, and
            // so does every number up to the count the file gave then.
            bool present = n > 0 && (n <= KnownPresent || DbfFileV->PageExists(n));
            // Saves asking the file about every record. If record 51 is found present and the
            // file's cached count is 200, records up to 200 need no further check.
            if (present && n > KnownPresent)
                KnownPresent = std::max(n, DbfFileV->CachedPresentCount());
            if (!present || DbfFileV->ReadPage(n, RecordData(buffer)) != size) {
                // A record that cannot be read ends the search with an error; it is not skipped
                // like a deleted one.
                result = grError;
            } else {
                // The first byte of a DBF record is its deletion mark, and '*' means deleted.
                acceptable = ShowDeletedV || RecordData(buffer)[0] != '*';
            }
        }
        if (result == grOK && acceptable) {
            // The header is filled before the calculated fields and the filter run, since
            // AcceptRecord takes the record number and the flag from it.
            PutInt32(buffer, CursorV->GetPhysicalRecNo());
            buffer[4] = bfCurrent;
            PutInt32(buffer + 5, CursorV->GetSequentialRecNo());
            GetCalcFields(buffer);
            // Searching judges records even when filtering is switched off, so both cases go
            // through AcceptRecord.
            if (Filtered() || Searching) {
                FilterBuffer = buffer;
                TDataSetState old = SetTempState(dsFilter);
                // Restores the dataset state even when the filter or a handler throws.
                TScopeGuard stateBack([&] { RestoreState(old); });
                acceptable = AcceptRecord(buffer);
            }
        }
        if (mode == gmCurrent && !acceptable) result = grError;
    } while (result == grOK && !acceptable);
    // Marks the buffer as holding no record, so its old number cannot be mistaken for a valid one.
    if (result != grOK) PutInt32(buffer, -1);
    return result;
}

void TDbfTable::InternalFirst() {
    CursorV->First();
}

void TDbfTable::InternalLast() {
    CursorV->Last();
}

void TDbfTable::InternalGotoBookmark(const void* bookmark) {
    int32_t b;
    std::memcpy(&b, bookmark, 4);
    // The framework's First and Last fill the ring and leave the cursor on its
    // last filled buffer; put it back on the record they made current.
    if (b == 0) {
        First();
        UpdateCursorPos();
    } else if (b == kLastBookmark) {
        Last();
        UpdateCursorPos();
    } else if (CursorV->GetPhysicalRecNo() != b) {
        CursorV->SetPhysicalRecNo(b);
    }
}

void TDbfTable::InternalSetToRecord(TRecordBuffer buffer) {
    // A row being inserted has no place in the file yet, so there is nothing to move the cursor
    // to.
    if (GetBookmarkFlag(buffer) == bfInserted) return;
    CursorV->SetSequentialRecNo(GetInt32(buffer + 5));
    // In index order the position number is the path through the tree; a
    // tree changed since the buffer was filled (a split, another program's
    // keys) may lead elsewhere: the record number settles it.
    int32_t n = GetInt32(buffer);
    if (CurrentIndexV && n > 0 && CursorV->GetPhysicalRecNo() != n) CursorV->SetPhysicalRecNo(n);
}

int32_t TDbfTable::GetRecordCount() {
    return CursorV ? CursorV->GetSequentialRecordCount() : 0;
}

int32_t TDbfTable::GetRecNo() {
    TRecordBuffer b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (!b) return 0;
    // Read from the buffer rather than the cursor, which may stand on another row after filling
    // several buffers.
    return GetInt32(b + 5);
}

void TDbfTable::SetRecNo(int32_t value) {
    CheckBrowseMode();
    if (value == RecNo()) return;
    DoBeforeScroll();
    // The cursor is moved first; Resync then fetches the rows again from that position.
    CursorV->SetSequentialRecNo(value);
    CursorPosChanged();
    Resync(0);
    DoAfterScroll();
}

bool TDbfTable::BookmarkValid(const TBookmark& bookmark) {
    if (!DbfFileV || bookmark.size() != 4) return false;
    int32_t n = GetInt32(bookmark.data());
    // Only the record's presence in the file is tested, so a bookmark on a deleted or filtered-out
    // record still counts as valid.
    return n > 0 && DbfFileV->PageExists(n);
}

// Orders bookmarks by physical record number, not by the current index. One that is not 4 bytes
// long comes after one that is, and two such bookmarks compare as equal.
int32_t TDbfTable::CompareBookmarks(const TBookmark& b1, const TBookmark& b2) {
    bool p1 = b1.size() == 4, p2 = b2.size() == 4;
    if (p1 && p2) {
        int32_t a = GetInt32(b1.data()), b = GetInt32(b2.data());
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (p1) return -1;
    if (p2) return 1;
    return 0;
}

// ---------------------------------------------------------------- field values

bool TDbfTable::GetFieldData(TField& field, void* buffer) {
    TRecordBuffer src = CurrentBuffer();
    if (!src || !DbfFileV) return false;
    // Fields stored in the table are numbered from 1. The others live behind the record as one
    // flag byte, 0 for null, followed by the value.
    if (field.FieldNo() > 0)
        return DbfFileV->ReadFieldByIndex(field.FieldNo() - 1, field.DataType(), RecordData(src),
                                          buffer);
    const uint8_t* p = RecordData(src) + DbfFileV->RecordSize() + field.Offset();
    if (p[0] == 0) return false;
    // The buffer may be null when the caller only wants to know whether the field has a value.
    if (buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field.DataSize()));
    return true;
}

void TDbfTable::SetFieldData(TField& field, const void* buffer) {
    if (!DbfFileV) return;
    if (field.FieldNo() <= 0) {
        TRecordBuffer dst = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
        if (!dst) return;
        uint8_t* p = RecordData(dst) + DbfFileV->RecordSize() + field.Offset();
        p[0] = buffer ? 1 : 0;
        if (buffer)
            std::memcpy(p + 1, buffer, static_cast<size_t>(field.DataSize()));
        else
            std::memset(p + 1, 0, static_cast<size_t>(field.DataSize()));
    } else {
        TRecordBuffer dst = ActiveBuffer();
        if (!dst) return;
        // Types with a typed form go through WriteValue, which can refuse a value that does not
        // fit; the rest are written in their raw form.
        if (HasTypedValue(field.DataType()))
            DbfFileV->WriteValue(field.FieldNo() - 1, ToFieldValue(field.DataType(), buffer),
                                 RecordData(dst));
        else
            DbfFileV->WriteField(field.FieldNo() - 1, field.DataType(), buffer, RecordData(dst));
    }
    TDataSetState s = State();
    // Values set while calculating or filtering are not user edits, so no change is announced for
    // them.
    if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, &field);
}

void TDbfTable::ClearCalcFields(TRecordBuffer buffer) {
    if (!DbfFileV || CalcFieldsSize() == 0) return;
    // Zeroed flag bytes make every calculated field null until it is worked out for this row.
    std::memset(RecordData(buffer) + DbfFileV->RecordSize(), 0,
                static_cast<size_t>(CalcFieldsSize()));
}

// ---------------------------------------------------------------- editing

void TDbfTable::InternalInitRecord(TRecordBuffer buffer) {
    // A new row starts with record number 0, which CurrentRecordData does not accept as a stored
    // record.
    std::memset(buffer, 0, kHeaderSize);
    DbfFileV->BlankRecord(RecordData(buffer));
}

void TDbfTable::ResetBlobStreams() {
    for (auto& s : BlobStreams)
        if (s) {
            // Drops unposted memo text. Block -1 matches no stored block, so the next
            // CreateBlobStream reads the memo from the file again.
            s->Dirty = false;
            s->MemoBlock = -1;
        }
}

void TDbfTable::InternalEdit() {
    // Remembered for SaveEdited and for InternalCancel, which must address the locked record even
    // if the cursor has moved since.
    EditingRecNoV = CursorV->GetPhysicalRecNo();
    ResetBlobStreams();
    // Refused: the lock is not ours, and a later cancel must not release it.
    TScopeGuard notOurs([&] { EditingRecNoV = -1; });
    DbfFileV->LockForEdit(EditingRecNoV, RecordData(ActiveBuffer()));
    notOurs.Dismiss();
}

void TDbfTable::InternalCancel() {
    ResetBlobStreams();
    // The number is -1 during an insert, so cancelling a new row releases no lock.
    if (EditingRecNoV >= 0 && DbfFileV) {
        DbfFileV->ReleasePageLock(EditingRecNoV);
        EditingRecNoV = -1;
    }
}

void TDbfTable::InternalPost() {
    // Memos are stored first because StoreBlobStream writes their block numbers into the active
    // buffer, which is then saved as the record.
    for (auto& s : BlobStreams)
        if (s && s->Dirty) StoreBlobStream(*s);
    uint8_t* data = RecordData(ActiveBuffer());
    if (State() == dsEdit) {
        DbfFileV->SaveEdited(EditingRecNoV, data);
        // Cleared only after a successful save; if SaveEdited throws, InternalCancel still knows
        // which lock to release.
        EditingRecNoV = -1;
    } else if (State() == dsInsert) {
        int32_t n = DbfFileV->AppendRecord(data);
        // Puts the cursor on the new record, so that the rows fetched next are taken from there.
        if (n > 0) CursorV->SetPhysicalRecNo(n);
    }
}

void TDbfTable::InternalAddRecord(TRecordBuffer buffer, bool) {
    int32_t n = DbfFileV->AppendRecord(RecordData(buffer));
    if (n > 0) CursorV->SetPhysicalRecNo(n);
}

void TDbfTable::InternalDelete() {
    // Deleting is an edit of the mark byte: the record is locked here, and the edit state makes
    // InternalPost save it instead of appending a copy.
    InternalEdit();
    SetState(dsEdit);
    uint8_t* data = RecordData(ActiveBuffer());
    const uint8_t flag = data[0];
    // If a step fails, the old mark returns to the buffer and the lock is released, so the row
    // still shows as it is stored.
    TScopeGuard undelete([&] {
        data[0] = flag;
        InternalCancel();
    });
    data[0] = '*';
    DbfFileV->NotifyDeleted(EditingRecNoV, data);
    InternalPost();
    undelete.Dismiss();
}

// ---------------------------------------------------------------- memo streams

std::shared_ptr<rtl::TStream> TDbfTable::CreateBlobStream(TField& field, TBlobStreamMode mode) {
    if (mode != bmRead && State() != dsEdit && State() != dsInsert)
        DatabaseError(SNotEditing, this);
    CheckActive();
    int32_t slot = field.FieldNo() - 1;
    if (!field.IsBlob() || slot < 0 || slot >= static_cast<int32_t>(BlobStreams.size()))
        DatabaseError(rtl::Format(SNotABlobField, field.DisplayName()), this);
    auto& s = BlobStreams[static_cast<size_t>(slot)];
    // Each memo field has one stream, shared by all handles to it, so unposted text written
    // through one handle is seen through the others.
    if (!s) s = std::make_shared<TDbfBlobStream>(field);
    TDbfBlobStream& b = *s;
    b.RefCount++;
    // The deleter does not delete the stream but only gives back a reference. The captured pointer
    // keeps the stream alive if the table drops it first, and the expired token stops a late
    // handle from calling into a destroyed table.
    std::shared_ptr<rtl::TStream> handle(
        s.get(), [keep = s, alive = std::weak_ptr<int>(AliveToken), this](rtl::TStream*) {
            if (alive.expired()) return;
            ReleaseBlobReference(keep.get());
        });
    // The record holds only the memo's block number; an empty field or a number of 0 or less means
    // there is no memo.
    int32_t block = 0;
    TRecordBuffer current = CurrentBuffer();
    bool has = current &&
               DbfFileV->ReadFieldByIndex(slot, ftInteger, RecordData(current), &block) &&
               block > 0;
    // Writing is allowed for now, even for a reader, so that the stream can be filled; the real
    // permission is set near the end.
    b.WriteAllowed = true;
    if (has) {
        if (mode == bmWrite) {
            // A write starts from nothing but keeps the block number below, so that
            // StoreBlobStream can hand the old block to WriteMemo.
            b.Bytes().clear();
            b.ReadSize = 0;
        } else if (block != b.MemoBlock) {
            if (!DbfFileV->MemoFile())
                throw EDbfError(
                    rtl::Format(STRING_MEMO_FILE_MISSING,
                                rtl::ChangeFileExt(TableFileName(), DbfFileV->MemoExtension())),
                    TDbfErrorCode::NotFound);
            // Read only when the stream does not already hold this block, so edits not yet posted
            // are not overwritten by the stored text.
            DbfFileV->MemoFile()->ReadMemo(block, b);
            // Taken before translation, because WriteMemo later needs the size as stored in the
            // file and translated text may differ in length.
            b.ReadSize = static_cast<int32_t>(b.Bytes().size());
            TranslateStream(b, false);
        }
        b.MemoBlock = block;
    } else if (!(b.Dirty && mode != bmWrite)) {
        // Reached when nothing is stored and the stream is clean or about to be overwritten.
        // Unposted text of a new memo is kept when it is opened for reading.
        b.Bytes().clear();
        b.ReadSize = 0;
        b.MemoBlock = 0;
    }
    b.StreamMode = static_cast<uint8_t>(mode);
    if (mode != bmRead) b.Dirty = true;
    b.WriteAllowed = mode != bmRead;
    // The position is shared as well: opening a field again rewinds the handles already open on
    // it.
    b.Seek(0);
    return handle;
}

void TDbfTable::ReleaseBlobReference(TDbfBlobStream* stream) {
    // The count still includes the handle being given up, so the change is announced as it falls
    // from 2 to 1, once the writer has finished with the stream.
    if (stream->RefCount == 2 && stream->Dirty && Active()) {
        TDataSetState s = State();
        if (s != dsCalcFields && s != dsFilter && s != dsNewValue)
            DataEvent(deFieldChange, stream->BlobField);
    }
    stream->RefCount--;
}

void TDbfTable::TranslateStream(TDbfBlobStream& stream, bool toOem) {
    // An empty memo, a field not marked for transliteration and a table in the ANSI code page
    // leave the bytes untouched.
    if (stream.Bytes().empty() || !stream.BlobField->Transliterate || !TranslatesText()) return;
    std::vector<uint8_t>& bytes = stream.Bytes();
    std::string out = TranslateText(std::string(bytes.begin(), bytes.end()), toOem);
    bytes.assign(out.begin(), out.end());
}

void TDbfTable::StoreBlobStream(TDbfBlobStream& stream) {
    // The whole contents are stored: a write request starts from an empty
    // stream, so nothing needs cutting at the position (a reader's position
    // must not shorten the value).
    if (!DbfFileV->MemoFile())
        throw EDbfError(rtl::Format(STRING_MEMO_FILE_MISSING,
                                    rtl::ChangeFileExt(TableFileName(), DbfFileV->MemoExtension())),
                        TDbfErrorCode::NotFound);
    // Worked out before the translation replaces the bytes, for use at the end.
    bool translated =
        TranslatesText() && stream.BlobField->Transliterate && !stream.Bytes().empty();
    TranslateStream(stream, true);
    // The markers 0 and -1 both become 0, so WriteMemo is given a block number only when one is
    // known.
    int32_t block = stream.MemoBlock > 0 ? stream.MemoBlock : 0;
    stream.Seek(0);
    DbfFileV->MemoFile()->WriteMemo(block, stream.ReadSize, stream);
    stream.MemoBlock = block;
    int32_t slot = stream.BlobField->FieldNo() - 1;
    // The record gets the memo's block number, or null when there is no block.
    DbfFileV->WriteField(slot, ftInteger, block > 0 ? &block : nullptr, RecordData(ActiveBuffer()));
    stream.Dirty = false;
    // The stream now holds the table's code page; make the next read fetch
    // the stored value again instead of handing those bytes out.
    if (translated) stream.MemoBlock = -1;
}

} // namespace dbf
