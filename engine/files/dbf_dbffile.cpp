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
//   28     1    non-zero: a production .mdx of the same base name exists
//   29     1    language driver id (0 for dBase III)
//   32     32   dBase VII: language driver name, zero padded
// Field descriptors follow, 32 bytes each (48 for dBase VII), then 0x0D.
//   32-byte descriptor: 0 name (11, zero padded), 11 type letter, 12 FoxPro
//   record offset (4), 16 size, 17 decimals (C fields: high byte of the size),
//   18 FoxPro flags (0x02 nullable).
//   48-byte descriptor: 0 name (32), 32 type, 33 size, 34 decimals,
//   42 next auto-increment value (4).
// FoxPro headers count 263 more bytes after the terminator; dBase VII may keep
// a field property block there (required flags, minimum, maximum, default).
// Records follow: byte 0 is ' ' (live) or '*' (deleted), fields in descriptor
// order from offset 1. One end-of-file byte 0x1A follows the last record; the
// record count derived from the file length ignores it.
//
// Invariants kept on open: every field lies inside the record and every
// descriptor inside the header, so the codec never reads outside a buffer.
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#define KARDILOG_HAVE_MEMO 1
#define KARDILOG_HAVE_INDEX 1
#if KARDILOG_HAVE_MEMO
#include "engine/files/dbf_memo.h"
#else
namespace dbf {
class TMemoFile {
public:
    virtual ~TMemoFile() = default;
};
} // namespace dbf
#endif

#if KARDILOG_HAVE_INDEX
#include "engine/index/dbf_idxfile.h"
#else
namespace dbf {
class TIndexFile {
public:
    virtual ~TIndexFile() = default;
};
} // namespace dbf
#endif

namespace dbf {

using namespace db;

namespace {

constexpr int32_t kJulianDelta = 1721425; // Julian day of 0001-01-01 minus 1

std::string UpperName(std::string_view name) { return nls::Upper(nls::GetACP(), name); }

// Bytes a binary field's encoding needs; 0 for text fields.
int BinaryWidth(char letter, TTableFormat format) {
    switch (letter) {
    case 'I':
    case '+': return 4;
    case 'O':
    case '@':
    case 'T':
    case 'Y': return 8;
    case 'B': return format == tfFoxPro ? 8 : 0;
    case 'M':
    case 'G': return format == tfFoxPro ? 4 : 0;
    default: return 0;
    }
}

// A file beside the table with another extension. Tables copied from systems
// whose file names ignore case often come with upper-case extensions (T.DBF
// with T.FPT, T.MDX): an existing companion is found in either case; when
// there is none, the lower-case name is the one to create.
std::string CompanionFile(const std::string& table, const std::string& ext) {
    std::string lower = rtl::ChangeFileExt(table, ext);
    if (rtl::FileExists(lower)) return lower;
    std::string upperExt = ext;
    for (char& c : upperExt)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string upper = rtl::ChangeFileExt(table, upperExt);
    return rtl::FileExists(upper) ? upper : lower;
}

bool AllZero(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

} // namespace

TPagedFileAccess IndexOpenMode(TPagedFileAccess m) {
    switch (m) {
    case faMemoryCreate:
    case faMemoryOpen: return faMemoryCreate;
    case faExclusiveCreate:
    case faExclusiveOpen: return faExclusiveOpen;
    case faSharedCreate:
    case faSharedOpen: return faSharedOpen;
    default: return faReadOnly;
    }
}

TPagedFileAccess IndexCreateMode(TPagedFileAccess m) {
    switch (m) {
    case faMemoryCreate:
    case faMemoryOpen: return faMemoryCreate;
    case faExclusiveCreate:
    case faExclusiveOpen: return faExclusiveCreate;
    case faSharedCreate:
    case faSharedOpen: return faSharedCreate;
    default: return faReadOnly;
    }
}

TDbfFile::TDbfFile() = default;

TDbfFile::~TDbfFile() {
    try {
        CloseTable();
    } catch (...) {
    }
    IndexNames.clear();
    IndexFiles.clear();
}

// ------------------------------------------------------------------ header

uint32_t TDbfFile::HeaderRecordCount() const {
    return HeaderSize() >= 8 ? rtl::GetLE32(Header() + 4) : 0;
}

void TDbfFile::SetHeaderRecordCount(uint32_t n) {
    if (HeaderSize() >= 8) rtl::PutLE32(Header() + 4, n);
}

uint8_t TDbfFile::HeaderLanguageId() const { return HeaderSize() > 29 ? Header()[29] : 0; }

std::string TDbfFile::LanguageName() const {
    if (TableFormat != tfDBase7 || HeaderSize() < 64) return {};
    const char* p = reinterpret_cast<const char*>(Header() + 32);
    return std::string(p, strnlen(p, 32));
}

std::string TDbfFile::MemoExtension() const { return TableFormat == tfFoxPro ? ".fpt" : ".dbt"; }

bool TDbfFile::HasBlobField() const {
    for (int i = 0; i < FieldDefs.Count(); ++i)
        if (FieldDefs.Items(i).IsBlob()) return true;
    return false;
}

TDbfFieldDef* TDbfFile::FindFieldDef(const std::string& name) {
    std::string upper = UpperName(name);
    for (int i = 0; i < FieldDefs.Count(); ++i)
        if (FieldDefs.Items(i).FieldName == upper) return &FieldDefs.Items(i);
    return nullptr;
}

TIndexFile* TDbfFile::IndexFileByName(const std::string& name) {
    std::string upper = UpperName(name);
    for (auto& [n, f] : IndexNames)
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

void TDbfFile::StoreHeader() {
    if (HeaderSize() == 0) return;
    int y, m, d;
    rtl::LocalDate(y, m, d);
    uint8_t* h = Header();
    h[1] = static_cast<uint8_t>(std::clamp(y - 1900, 0, 255));
    h[2] = static_cast<uint8_t>(m);
    h[3] = static_cast<uint8_t>(d);
    TPagedFile::StoreHeader();
    // In shared mode the record after the last whole one may be on its way
    // from another process, which holds that record's lock until it is
    // written; the marker is then left out (it is optional to readers) rather
    // than written over the record. Appenders store the header under the
    // header lock, so no record can be started there before this write.
    int32_t next = RecordCount() + 1;
    if (PageLockedByOther(next)) return;
    uint8_t eof = 0x1A;
    WriteAt(&eof, 1, PageToOffset(next));
}

void TDbfFile::DetectFormat() {
    uint8_t b = Header()[0];
    switch (b & 7) {
    case 2:
    case 5: TableFormat = tfFoxPro; return;
    case 3: TableFormat = Header()[29] != 0 ? tfDBase4 : tfDBase3; return;
    case 4: TableFormat = tfDBase7; return;
    default: break;
    }
    if (b == 0x30 || b == 0x31) {
        TableFormat = tfFoxPro;
        return;
    }
    throw EDbfError(STRING_INVALID_DBF_FILE);
}

// ------------------------------------------------------------------ open

void TDbfFile::OpenTable() {
    if (Active()) return;
    OpenRefused = false;
    Open();
    if (!ModeCreates()) {
        try {
            AssignHeaderSize(32);
            DetectFormat();
            FieldDefs.TableFormat = TableFormat;
            int32_t recordSize = rtl::GetLE16(Header() + 10);
            int32_t headerSize = rtl::GetLE16(Header() + 8);
            AssignRecordSize(recordSize);
            AssignHeaderSize(headerSize);
            if (recordSize == 0 || headerSize == 0) {
                AssignHeaderSize(0);
                AssignRecordSize(0);
                OpenRefused = true;
                return;
            }
            if (headerSize < HeaderAreaSize() + 1)
                throw EDbfError(rtl::Format(STRING_INVALID_HEADER_SIZE, headerSize));
            if (static_cast<uint32_t>(RecordCount()) != HeaderRecordCount()) {
                SetHeaderRecordCount(static_cast<uint32_t>(RecordCount()));
                MarkHeaderDirty();
            }
            if (TableFormat != tfDBase7) {
                LanguageId = Header()[29];
                DeclaredCodePage = CodePageOfLanguageId(LanguageId);
            } else {
                std::string name = LanguageName();
                DeclaredCodePage = CodePageFromLanguageName(name);
                LanguageId = LanguageIdFromName(name);
            }
            CodePage = DeclaredCodePage != 0 ? DeclaredCodePage : DbfGlobals().DefaultCodePage;
            ReadFieldDescriptors();
            if (HasBlobField()) {
                OpenMemoFile(false, 0);
                if (TableFormat != tfFoxPro && !(Header()[0] & 0x80)) {
                    Header()[0] |= 0x80;
                    MarkHeaderDirty();
                }
            } else if (TableFormat != tfFoxPro && (Header()[0] & 0x80)) {
                Header()[0] &= 0x7F;
                MarkHeaderDirty();
            }
            // Opening always stores the header of a dBase table (it stamps the
            // date); the bit above is rewritten whether or not it changed.
            if (TableFormat != tfFoxPro) MarkHeaderDirty();
            if (TableFormat != tfFoxPro && Header()[28] != 0) OpenProductionIndex();
            if (HeaderDirty()) {
                // Under the header lock, as every other header store of a
                // shared table (see StoreHeader for the end marker).
                bool locked = LockingOn() && AcquirePageLock(0, true);
                StoreHeader();
                if (locked) ReleasePageLock(0);
            }
        } catch (...) {
            // A damaged file is left exactly as it was: nothing is written back.
            MemoFile.reset();
            HeaderDirtyV = false;
            Close();
            throw;
        }
    }
#if KARDILOG_HAVE_INDEX
    for (auto& f : IndexFiles)
        if (!f->Active()) f->OpenIndex();
#endif
}

void TDbfFile::ReadFieldDescriptors() {
    FieldDefs.Clear();
    LockFieldDef = nullptr;
    NullFlagsDef = nullptr;
    HasAutoInc = false;
    const int area = HeaderAreaSize();
    const int dsize = DescriptorSize();
    const int32_t headerSize = HeaderSize();
    const uint8_t* h = Header();
    int maxCount = headerSize > area ? (headerSize - area) / dsize : 0;
    int32_t offset = 1;
    int nullBit = 0;
    for (int i = 0; i < maxCount; ++i) {
        const uint8_t* d = h + area + i * dsize;
        std::string name;
        char type;
        int32_t size, decimals, autoInc = 0;
        uint8_t flags = 0;
        if (TableFormat == tfDBase7) {
            name.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), 32));
            type = static_cast<char>(d[32]);
            size = d[33];
            decimals = d[34];
            autoInc = static_cast<int32_t>(rtl::GetLE32(d + 42));
        } else {
            name.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), 11));
            type = static_cast<char>(d[11]);
            size = d[16];
            decimals = d[17];
            flags = d[18];
        }
        name = UpperName(name);
        if (type == 'C') {
            size += 256 * decimals;
            decimals = 0;
        }
        if (name.empty()) throw EDbfError(STRING_INVALID_DBF_FILE);
        TDbfFieldDef& def = FieldDefs.AddFieldDef();
        def.FieldName = name;
        def.RecordOffset = offset;
        // Size and decimals first: the framework type of a number depends on them.
        def.SetSize(size);
        def.SetPrecision(decimals);
        def.SetNativeFieldType(type);
        // The stored size is what the record holds, whatever the format's rules say.
        if (def.NativeFieldType() != 0 && def.Size() != size) {
            // A binary value narrower than its encoding cannot be decoded safely.
            if (size < BinaryWidth(def.NativeFieldType(), TableFormat))
                throw EDbfError(STRING_INVALID_DBF_FILE);
            def.ForceSize(size);
        }
        def.AutoIncValue = TableFormat == tfDBase7 ? autoInc : 0;
        if (def.FieldType() == ftUnknown) throw EDbfError(STRING_INVALID_DBF_FILE);
        if (type == '+' && TableFormat == tfDBase7) HasAutoInc = true;
        if (TableFormat == tfFoxPro && (flags & 0x02) && name != "_NULLFLAGS")
            def.NullPosition = nullBit++;
        if (name == "_DBASELOCK") {
            LockFieldDef = &def;
            LockInfoLength = std::max(0, std::min(size - 8, DbfGlobals().ComputerNameLength));
        } else if (name == "_NULLFLAGS") {
            NullFlagsDef = &def;
        }
        offset += size;
        if (offset > RecordSize())
            throw EDbfError(rtl::Format(STRING_INVALID_RECORD_SIZE, RecordSize(), offset));
        int next = area + (i + 1) * dsize;
        if (next >= headerSize || h[next] == 0x0D) break;
    }
    if (FieldDefs.Count() >= 4096)
        throw EDbfError(rtl::Format(STRING_INVALID_FIELD_COUNT, FieldDefs.Count()));
    if (NullFlagsDef && nullBit > NullFlagsDef->Size() * 8) throw EDbfError(STRING_INVALID_DBF_FILE);
    // A record without fields is its deletion flag alone. Anything longer means
    // the header size lost its descriptors (a 16-bit size that wrapped), and
    // the records are not where the header says.
    if (FieldDefs.Count() == 0 && RecordSize() != 1)
        throw EDbfError(rtl::Format(STRING_INVALID_RECORD_SIZE, RecordSize(), 1));
    if (TableFormat == tfDBase7) ReadFieldProperties();
}

void TDbfFile::ReadFieldProperties() {
    // Property block just after the terminator:
    //   block header (16 bytes): 0 entry count (2), 2 offset of the first entry from P (2)
    //   entry (15 bytes): 2 field number, 1-based (2); 4 kind: 1 required,
    //   2 minimum, 3 maximum, 4 default; 11 value offset from P (2); 13 value length (2)
    const int32_t headerSize = HeaderSize();
    const uint8_t* h = Header();
    int32_t p = HeaderAreaSize() + FieldDefs.Count() * DescriptorSize() + 1;
    if (p + 16 >= headerSize) return;
    int count = rtl::GetLE16(h + p);
    int32_t entry = p + rtl::GetLE16(h + p + 2);
    for (int i = 0; i < count; ++i, entry += 15) {
        if (entry < p || entry + 15 > headerSize) break;
        int field = rtl::GetLE16(h + entry + 2);
        if (field == 0 || field > FieldDefs.Count()) continue;
        TDbfFieldDef& def = FieldDefs.Items(field - 1);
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
        uint8_t* dest = kind == 2 ? def.MinValue() : kind == 3 ? def.MaxValue() : def.DefaultValue();
        if (!dest) continue;
        // Values longer than the field are cut to it: the buffers hold exactly the field.
        std::memcpy(dest, h + at, static_cast<size_t>(std::min(len, def.Size())));
        (kind == 2 ? def.HasMin : kind == 3 ? def.HasMax : def.HasDefault) = true;
    }
}

void TDbfFile::OpenMemoFile(bool create, int32_t blockSize) {
    std::string name = CompanionFile(FileName(), MemoExtension());
    bool memory = GetMode() == faMemoryCreate || GetMode() == faMemoryOpen;
    std::unique_ptr<TMemoFile> memo;
    if (!create && !memory && !rtl::FileExists(name))
        memo = std::make_unique<TNullMemoFile>(this);
    else if (TableFormat == tfFoxPro)
        memo = std::make_unique<TFoxProMemoFile>(this);
    else
        memo = std::make_unique<TDbaseMemoFile>(this);
    memo->AssignFileName(name);
    memo->SetMode(GetMode());
    memo->SetAutoCreate(create ? GetAutoCreate() : false);
    memo->SetMemoBlockSize(blockSize);
    memo->SetTableFormat(TableFormat);
    memo->OpenMemo();
    MemoFile = std::move(memo);
}

void TDbfFile::OpenProductionIndex() {
    std::string mdx = CompanionFile(FileName(), ".mdx");
    if (rtl::FileExists(mdx)) {
#if KARDILOG_HAVE_INDEX
        auto file = std::make_unique<TIndexFile>(this);
        file->AssignFileName(mdx);
        file->SetMode(IndexOpenMode(GetMode()));
        file->SetAutoCreate(false);
        file->CodePage = CodePage;
        file->OnLocaleError = OnLocaleError;
        file->OpenIndex();
        if (file->ForceClose) return;
        ProductionIndex = file.get();
        for (const std::string& tag : file->TagNames()) IndexNames.emplace_back(tag, file.get());
        IndexFiles.push_back(std::move(file));
#endif
        return;
    }
    bool deleteLink = true;
    if (OnIndexMissing) OnIndexMissing(deleteLink);
    if (deleteLink) {
        Header()[28] = 0;
        MarkHeaderDirty();
    } else {
        OpenRefused = true;
    }
}

void TDbfFile::RemoveIndexFile(TIndexFile* file) {
    IndexNames.erase(std::remove_if(IndexNames.begin(), IndexNames.end(),
                                    [&](auto& e) { return e.second == file; }),
                     IndexNames.end());
    if (ProductionIndex == file) ProductionIndex = nullptr;
    IndexFiles.erase(std::remove_if(IndexFiles.begin(), IndexFiles.end(),
                                    [&](auto& f) { return f.get() == file; }),
                     IndexFiles.end());
}

void TDbfFile::CloseTable() {
    if (!Active()) return;
#if KARDILOG_HAVE_INDEX
    for (auto& f : IndexFiles) f->CloseIndex();
#endif
    MemoFile.reset();
    Close();
    if (ProductionIndex) RemoveIndexFile(ProductionIndex);
    OldRecord.clear();
    BlankBuffer.clear();
    LanguageId = 0;
}

void TDbfFile::FlushAll() {
#if KARDILOG_HAVE_INDEX
    for (auto& f : IndexFiles) f->FlushAll();
#endif
#if KARDILOG_HAVE_MEMO
    if (MemoFile) MemoFile->FlushAll();
#endif
    SaveHeader();
    TPagedFile::FlushAll();
}

void TDbfFile::BeginExclusive() {
    TPagedFile::BeginExclusive();
    if (ModeExclusive()) {
#if KARDILOG_HAVE_INDEX
        for (auto& f : IndexFiles) f->BeginExclusive();
#endif
#if KARDILOG_HAVE_MEMO
        if (MemoFile) MemoFile->BeginExclusive();
#endif
    }
}

void TDbfFile::FinishExclusive() {
#if KARDILOG_HAVE_INDEX
    for (auto& f : IndexFiles) f->FinishExclusive();
#endif
#if KARDILOG_HAVE_MEMO
    if (MemoFile) MemoFile->FinishExclusive();
#endif
    TPagedFile::FinishExclusive();
}

// ------------------------------------------------------------------ create

void TDbfFile::BuildTable(const TDbfFieldDefs& defs, int32_t memoBlockSize) {
    FieldDefs.TableFormat = TableFormat;
    const int area = HeaderAreaSize();
    const int dsize = DescriptorSize();
    const int n = defs.Count();
    std::vector<uint8_t> header;
    try {
        if (LanguageId == 0) LanguageId = DbfGlobals().DefaultLanguageId;
        DeclaredCodePage = CodePageOfLanguageId(LanguageId);
        CodePage = DeclaredCodePage != 0 ? DeclaredCodePage : DbfGlobals().DefaultCodePage;
        uint32_t locale = LocaleOfLanguageId(LanguageId);
        // A dBase III header keeps no language id, so every later open reads the
        // table's text in the default code page: this session must as well.
        if (TableFormat == tfDBase3) {
            LanguageId = 0;
            DeclaredCodePage = 0;
            CodePage = DbfGlobals().DefaultCodePage;
        }

        int64_t headerSize = int64_t(n) * dsize + area + 1 + (TableFormat == tfFoxPro ? 263 : 0);
        if (headerSize > 65535)
            throw EDbfError(rtl::Format(STRING_DEFINITION_TOO_LARGE, "a header", headerSize));
        header.assign(static_cast<size_t>(headerSize), 0);
        if (TableFormat == tfDBase7) {
            header[0] = 0x04;
            std::string lname = LanguageDriverName(CodePage, locale, false);
            std::memcpy(&header[32], lname.data(), std::min<size_t>(lname.size(), 31));
        } else {
            header[0] = TableFormat == tfFoxPro ? 0x02 : 0x03;
            header[29] = TableFormat == tfDBase3 ? 0 : LanguageId;
        }
        FieldDefs.Clear();
        int64_t offset = 1;
        bool blob = false;
        for (int i = 0; i < n; ++i) {
            const TDbfFieldDef& src = defs.Items(i);
            TDbfFieldDef& def = FieldDefs.AddFieldDef();
            def.Assign(src);
            if (DateTimeAsText && src.FieldType() == ftDateTime) {
                def.SetFieldType(ftString);
                def.SetSize(22);
            }
            // Re-derive the letter for this table's format when it came from a
            // framework type only.
            if (def.NativeFieldType() == 0) def.SetFieldType(def.FieldType());
            // The name as the descriptor keeps it: upper case, 10 characters
            // (31 for dBase VII), so lookups agree before and after a reopen.
            def.FieldName = UpperName(def.FieldName).substr(0, TableFormat == tfDBase7 ? 31 : 10);
            def.RecordOffset = static_cast<int32_t>(offset);
            def.AutoIncValue = 0;
            char t = def.NativeFieldType();
            uint8_t* d = &header[static_cast<size_t>(area + i * dsize)];
            if (TableFormat == tfDBase7) {
                std::memcpy(d, def.FieldName.data(), std::min<size_t>(def.FieldName.size(), 31));
                d[32] = static_cast<uint8_t>(t);
                d[33] = static_cast<uint8_t>(def.Size());
                d[34] = static_cast<uint8_t>(def.Precision());
            } else {
                std::memcpy(d, def.FieldName.data(), std::min<size_t>(def.FieldName.size(), 10));
                d[11] = static_cast<uint8_t>(t);
                if (TableFormat == tfFoxPro) rtl::PutLE32(d + 12, static_cast<uint32_t>(offset));
                if (TableFormat == tfFoxPro && t == 'C') {
                    d[16] = static_cast<uint8_t>(def.Size() & 0xFF);
                    d[17] = static_cast<uint8_t>(def.Size() >> 8);
                } else {
                    d[16] = static_cast<uint8_t>(def.Size());
                    d[17] = static_cast<uint8_t>(def.Precision());
                }
                if (TableFormat == tfFoxPro) {
                    if (header[0] == 0x02 && std::strchr("+0OTY", t)) header[0] = 0x30;
                    if (header[0] == 0x30 && t == '+') header[0] = 0x31;
                }
            }
            if (def.IsBlob()) blob = true;
            offset += def.Size();
        }
        if (offset > 65535)
            throw EDbfError(rtl::Format(STRING_DEFINITION_TOO_LARGE, "a record", offset));
        header[static_cast<size_t>(area + n * dsize)] = 0x0D;
        if (blob) {
            switch (TableFormat) {
            case tfDBase3: header[0] |= 0x80; break;
            case tfFoxPro:
                if (header[0] == 0x02) header[0] = 0xF5;
                break;
            default: header[0] |= 0x88; break;
            }
        }
        rtl::PutLE16(&header[10], static_cast<uint16_t>(offset));
        rtl::PutLE16(&header[8], static_cast<uint16_t>(headerSize));
    } catch (...) {
        FieldDefs.Clear();
        throw;
    }
    // The header is laid out whole, then stored once with its sizes.
    AssignHeaderSize(0);
    AssignRecordSize(rtl::GetLE16(&header[10]));
    AssignHeaderSize(static_cast<int32_t>(header.size()));
    std::memcpy(Header(), header.data(), header.size());
    TPagedFile::StoreHeader();
    StoreHeader();
    if (HasBlobField() && !MemoFile) OpenMemoFile(true, memoBlockSize);
}

// ------------------------------------------------------------------ codec
//
// In-memory forms by requested type: ftString a zero-terminated array of at
// least Size + 1 bytes; ftSmallint and ftBoolean int16; ftInteger, ftAutoInc
// int32; ftLargeint int64; ftFloat, ftCurrency double; ftBCD int64 holding the
// amount x 10 000; ftDate, ftDateTime a day number (double).
//
// Binary encodings:
//   I, +   FoxPro: int32 LE. Others: (value xor 0x80000000) big-endian, 0 = null.
//   @      big-endian double: a day number, or milliseconds (dtBDETimeStamp); 0 = null.
//   O      big-endian double with the order-preserving twist: a value >= 0 has
//          its sign bit set, a negative one every bit inverted; 0 = null.
//   T      int32 LE Julian day, int32 LE milliseconds since midnight; 0,0 = null.
//   B      FoxPro: double LE.   Y: int64 LE, amount x 10 000.
//   M, G   size 4: int32 LE block number, 0 = none. Size 10: digits.

bool TDbfFile::ReadFieldByIndex(int index, TFieldType type, const uint8_t* src, void* dest) const {
    if (index < 0 || index >= FieldDefs.Count()) return false;
    return ReadField(FieldDefs.Items(index), type, src, dest);
}

namespace {

void StoreInt(TFieldType type, void* dest, int64_t v) {
    if (!dest) return;
    switch (type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord: *static_cast<int16_t*>(dest) = static_cast<int16_t>(v); break;
    case ftInteger:
    case ftAutoInc: *static_cast<int32_t*>(dest) = static_cast<int32_t>(v); break;
    case ftLargeint:
    case ftBCD: *static_cast<int64_t*>(dest) = v; break;
    case ftFloat:
    case ftCurrency:
    case ftDate:
    case ftDateTime: *static_cast<double*>(dest) = static_cast<double>(v); break;
    default: break;
    }
}

void StoreFloat(TFieldType type, void* dest, double v) {
    if (!dest) return;
    switch (type) {
    case ftFloat:
    case ftCurrency:
    case ftDate:
    case ftDateTime: *static_cast<double*>(dest) = v; break;
    case ftSmallint:
    case ftWord: *static_cast<int16_t*>(dest) = static_cast<int16_t>(std::trunc(v)); break;
    case ftInteger:
    case ftAutoInc:
        *static_cast<int32_t*>(dest) =
            std::isfinite(v) && std::fabs(v) < 2147483648.0 ? static_cast<int32_t>(v) : 0;
        break;
    case ftLargeint:
        *static_cast<int64_t*>(dest) =
            std::isfinite(v) && std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
        break;
    default: break;
    }
}

double LoadFloat(TFieldType type, const void* source) {
    switch (type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord: return *static_cast<const int16_t*>(source);
    case ftInteger:
    case ftAutoInc: return *static_cast<const int32_t*>(source);
    case ftLargeint: return static_cast<double>(*static_cast<const int64_t*>(source));
    case ftBCD: return static_cast<double>(*static_cast<const int64_t*>(source)) / 10000.0;
    default: return *static_cast<const double*>(source);
    }
}

int64_t LoadInt(TFieldType type, const void* source) {
    switch (type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord: return *static_cast<const int16_t*>(source);
    case ftInteger:
    case ftAutoInc: return *static_cast<const int32_t*>(source);
    case ftLargeint:
    case ftBCD: return *static_cast<const int64_t*>(source);
    default: {
        double d = *static_cast<const double*>(source);
        return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    }
}

int TextInt(const char* p, int n) { return ParseIntText(p, n, 1); }

} // namespace

bool TDbfFile::ReadField(const TDbfFieldDef& def, TFieldType type, const uint8_t* src,
                         void* dest) const {
    if (!src) return false;
    if (NullFlagsDef && !dest && def.NullPosition >= 0) {
        int pos = def.NullPosition;
        if (pos / 8 >= NullFlagsDef->Size()) return true;
        uint8_t flags = src[NullFlagsDef->RecordOffset + pos / 8];
        return (flags & (1u << (pos % 8))) == 0;
    }
    const uint8_t* p = src + def.RecordOffset;
    const int size = def.Size();
    const bool fox = TableFormat == tfFoxPro;
    switch (def.NativeFieldType()) {
    case '+':
    case 'I': {
        if (fox) {
            StoreInt(type, dest, static_cast<int32_t>(rtl::GetLE32(p)));
            return true;
        }
        if (AllZero(p, 4)) return false;
        StoreInt(type, dest, static_cast<int32_t>(rtl::GetBE32(p) ^ 0x80000000u));
        return true;
    }
    case '@': {
        if (AllZero(p, 8)) return false;
        double v = rtl::GetBEDouble(p);
        if (DateTimeHandling == dtBDETimeStamp) v = MillisecondsToDateTime(v);
        StoreFloat(type, dest, v);
        return true;
    }
    case 'O': {
        if (AllZero(p, 8)) return false;
        uint64_t bits = rtl::GetBE64(p);
        if (static_cast<int64_t>(bits) > 0) bits = ~bits;
        else bits ^= 0x8000000000000000ull;
        StoreFloat(type, dest, std::bit_cast<double>(bits));
        return true;
    }
    case 'T': {
        if (size < 8) return false;
        int32_t day = static_cast<int32_t>(rtl::GetLE32(p));
        int32_t ms = static_cast<int32_t>(rtl::GetLE32(p + 4));
        if (day == 0 && ms == 0) return false;
        rtl::TTimeStamp ts;
        ts.Date = day - kJulianDelta;
        ts.Time = std::clamp<int32_t>(ms, 0, static_cast<int32_t>(rtl::kMSecsPerDay) - 1);
        StoreFloat(type, dest, rtl::TimeStampToDateTime(ts));
        return true;
    }
    case 'B':
        if (fox) {
            StoreFloat(type, dest, rtl::GetLEDouble(p));
            return true;
        }
        break;
    case 'Y': {
        int64_t v = static_cast<int64_t>(rtl::GetLE64(p));
        if (dest) {
            if (type == ftCurrency || type == ftFloat)
                *static_cast<double*>(dest) = static_cast<double>(v) / 10000.0;
            else if (type == ftBCD || type == ftLargeint)
                *static_cast<int64_t*>(dest) = v;
        }
        return true;
    }
    case 'M':
    case 'G':
        if (size == 4) {
            uint32_t block = rtl::GetLE32(p);
            if (block == 0) return false;
            StoreInt(type, dest, static_cast<int32_t>(block));
            return true;
        }
        break;
    default: break;
    }
    // Text forms.
    const char* t = reinterpret_cast<const char*>(p);
    int end = size;
    while (end > 0 && (t[end - 1] == ' ' || t[end - 1] == 0)) --end;
    int start = 0;
    if (type != ftString)
        while (start < end && t[start] == ' ') ++start;
    if (start >= end) {
        if (type == ftString && dest) *static_cast<char*>(dest) = 0;
        return false;
    }
    const char* s = t + start;
    int n = end - start;
    if (!dest) return true;
    switch (type) {
    case ftString: {
        char* d = static_cast<char*>(dest);
        std::memcpy(d, s, static_cast<size_t>(n));
        d[n] = 0;
        break;
    }
    case ftSmallint: *static_cast<int16_t*>(dest) = static_cast<int16_t>(ParseIntText(s, n, 0)); break;
    case ftInteger:
    case ftAutoInc: *static_cast<int32_t*>(dest) = ParseIntText(s, n, 0); break;
    case ftLargeint: *static_cast<int64_t*>(dest) = ParseInt64Text(s, n); break;
    case ftBoolean:
        // T, t, Y and y are true: Y/N logicals are as common in these files as T/F.
        *static_cast<int16_t*>(dest) = (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y') ? 1 : 0;
        break;
    case ftFloat:
    case ftCurrency: *static_cast<double*>(dest) = ParseFloatText(s, n); break;
    case ftDate:
    case ftDateTime: {
        double value = 0;
        if (n >= 8) {
            int y = TextInt(s, 4), m = TextInt(s + 4, 2), d = TextInt(s + 6, 2);
            if (!rtl::TryEncodeDate(y, m, d, value)) value = 0;
            if (value != 0 && def.FieldType() == ftDateTime && type == ftDateTime) {
                if (n >= 14) {
                    double time;
                    if (rtl::TryEncodeTime(TextInt(s + 8, 2), TextInt(s + 10, 2),
                                           TextInt(s + 12, 2), 0, time))
                        value += time;
                    else
                        value = 0;
                }
            }
        }
        *static_cast<double*>(dest) = value;
        break;
    }
    default: break;
    }
    return true;
}

void TDbfFile::MarkNull(uint8_t* record, const TDbfFieldDef& def, bool isNull) const {
    if (!NullFlagsDef || def.NullPosition < 0) return;
    int pos = def.NullPosition;
    if (pos / 8 >= NullFlagsDef->Size()) return;
    uint8_t& b = record[NullFlagsDef->RecordOffset + pos / 8];
    uint8_t bit = static_cast<uint8_t>(1u << (pos % 8));
    b = isNull ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
}

void TDbfFile::WriteField(int index, TFieldType type, const void* source, uint8_t* record) const {
    if (index < 0 || index >= FieldDefs.Count() || !record) return;
    const TDbfFieldDef& def = FieldDefs.Items(index);
    if (NullFlagsDef && def.NullPosition >= 0) MarkNull(record, def, source == nullptr);
    uint8_t* p = record + def.RecordOffset;
    const int size = def.Size();
    const bool fox = TableFormat == tfFoxPro;
    switch (def.NativeFieldType()) {
    case '+':
    case 'I': {
        if (!source) {
            std::memset(p, 0, 4);
            return;
        }
        int32_t v = static_cast<int32_t>(LoadInt(type, source));
        if (fox) rtl::PutLE32(p, static_cast<uint32_t>(v));
        else rtl::PutBE32(p, static_cast<uint32_t>(v) ^ 0x80000000u);
        return;
    }
    case '@': {
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        double v = LoadFloat(type, source);
        if (DateTimeHandling == dtBDETimeStamp) v = static_cast<double>(DateTimeToMilliseconds(v));
        rtl::PutBEDouble(p, v);
        return;
    }
    case 'O': {
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        double v = LoadFloat(type, source);
        uint64_t bits = std::bit_cast<uint64_t>(v);
        if (v >= 0) bits |= 0x8000000000000000ull;
        else bits = ~bits;
        rtl::PutBE64(p, bits);
        return;
    }
    case 'T': {
        if (size < 8) return;
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(LoadFloat(type, source));
        rtl::PutLE32(p, static_cast<uint32_t>(ts.Date + kJulianDelta));
        rtl::PutLE32(p + 4, static_cast<uint32_t>(ts.Time));
        return;
    }
    case 'B':
        if (fox) {
            if (!source) std::memset(p, 0, 8);
            else rtl::PutLEDouble(p, LoadFloat(type, source));
            return;
        }
        break;
    case 'Y': {
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        int64_t v;
        if (type == ftBCD || type == ftLargeint) v = *static_cast<const int64_t*>(source);
        else {
            double d = LoadFloat(type, source) * 10000.0;
            v = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
        }
        rtl::PutLE64(p, static_cast<uint64_t>(v));
        return;
    }
    case 'M':
    case 'G':
        if (size == 4) {
            uint32_t block = source ? static_cast<uint32_t>(LoadInt(type, source)) : 0;
            rtl::PutLE32(p, block);
            return;
        }
        break;
    default: break;
    }
    // Text forms.
    char* t = reinterpret_cast<char*>(p);
    if (!source) {
        std::memset(t, ' ', static_cast<size_t>(size));
        return;
    }
    switch (type) {
    case ftString: {
        const char* s = static_cast<const char*>(source);
        size_t n = strnlen(s, static_cast<size_t>(size));
        std::memcpy(t, s, n);
        std::memset(t + n, ' ', static_cast<size_t>(size) - n);
        break;
    }
    case ftSmallint:
    case ftWord: FormatIntFixed(static_cast<int32_t>(LoadInt(type, source)), size, ' ', t); break;
    case ftInteger:
    case ftAutoInc:
        FormatIntFixed(*static_cast<const int32_t*>(source), size, def.IsBlob() ? '0' : ' ', t);
        break;
    case ftLargeint: FormatInt64Fixed(*static_cast<const int64_t*>(source), size, ' ', t); break;
    case ftBoolean:
        std::memset(t, ' ', static_cast<size_t>(size));
        if (size > 0) t[0] = *static_cast<const int16_t*>(source) ? 'T' : 'F';
        break;
    case ftFloat:
    case ftCurrency:
        FormatFloatText(size, def.Precision(), t, *static_cast<const double*>(source));
        break;
    case ftDate:
    case ftDateTime: {
        double v = *static_cast<const double*>(source);
        int y, m, d;
        rtl::DecodeDate(v, y, m, d);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
        int len = 8;
        // The time part is kept only where the field has room for it: a date
        // field of 8 characters keeps its date alone.
        if (type == ftDateTime && size >= 14) {
            int hh, nn, ss, ms;
            rtl::DecodeTime(v, hh, nn, ss, ms);
            std::snprintf(buf + 8, sizeof buf - 8, "%02d%02d%02d", hh, nn, ss);
            len = 14;
        }
        std::memset(t, ' ', static_cast<size_t>(size));
        std::memcpy(t, buf, static_cast<size_t>(std::min(len, size)));
        break;
    }
    default: break;
    }
}

// ------------------------------------------------------------------ records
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
                      (t == 'B' && TableFormat == tfFoxPro) || (t == 'T' && TableFormat == tfFoxPro);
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
    int32_t n = RecordCount() + 1;
    while (!AcquirePageLock(n, false)) ++n;
    try {
        ApplyAutoIncrements(buffer);
    } catch (...) {
        ReleasePageLock(n);
        throw;
    }
#if KARDILOG_HAVE_INDEX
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
#endif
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
#if KARDILOG_HAVE_INDEX
    for (size_t i = 0; i < upto && i < IndexFiles.size(); ++i) {
        TIndexFile& f = *IndexFiles[i];
        f.DeleteRecordKeys(n, buffer);
        if (f.HasWriteError()) {
            f.ClearWriteError();
            corrupted = true;
        }
    }
#else
    (void)buffer;
    (void)upto;
#endif
    ClearWriteError();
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
    }
}

void TDbfFile::SaveEdited(int32_t n, uint8_t* buffer) {
#if KARDILOG_HAVE_INDEX
    for (auto& f : IndexFiles) f->UpdateRecordKeys(n, OldRecord.data(), buffer);
#endif
    WritePage(n, buffer);
    ReleasePageLock(n);
}

void TDbfFile::NotifyDeleted(int32_t n, uint8_t* buffer) {
#if KARDILOG_HAVE_INDEX
    for (auto& f : IndexFiles) f->RemoveDeletedRecordKeys(n, buffer);
#else
    (void)n;
    (void)buffer;
#endif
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

// ------------------------------------------------------------------ index attachment

#if KARDILOG_HAVE_INDEX

void TDbfFile::AttachIndex(const std::string& name, const std::string& expression,
                           TIndexOptions options, bool create) {
    TIndexFile* file = IndexFileByName(name);
    if (file && file == ProductionIndex && create) {
        file->DeleteTag(name);
        IndexNames.erase(std::remove_if(IndexNames.begin(), IndexNames.end(),
                                        [&](auto& e) {
                                            return e.second == file && UpperName(e.first) == UpperName(name);
                                        }),
                         IndexNames.end());
        file = nullptr;
    }
    TIndexFile* madeHere = nullptr;
    bool madeCreated = false;
    bool addedName = false;
    if (!file) {
        if (name.empty()) return;
        bool ownFile = !rtl::ExtractFileExt(name).empty();
        if (!ownFile && ProductionIndex) {
            file = ProductionIndex;
        } else {
            std::string path = ownFile ? name : rtl::ChangeFileExt(FileName(), ".mdx");
            if (ownFile && path[0] != '/') path = rtl::ExtractFilePath(FileName()) + path;
            auto made = std::make_unique<TIndexFile>(this);
            made->AssignFileName(path);
            made->SetMode(create ? IndexCreateMode(GetMode()) : IndexOpenMode(GetMode()));
            made->SetAutoCreate(create || !expression.empty());
            made->CodePage = CodePage;
            made->OnLocaleError = OnLocaleError;
            made->OpenIndex();
            bool creates = made->ModeCreates();
            if (made->ForceClose) return;
            if (creates && expression.empty()) {
                made->CloseIndex();
                made.reset();
                rtl::DeleteFile(path);
                return;
            }
            create = creates;
            file = made.get();
            madeHere = file;
            madeCreated = creates;
            if (!ownFile) ProductionIndex = file;
            IndexFiles.push_back(std::move(made));
        }
        IndexNames.emplace_back(name, file);
        addedName = true;
    }
    if (file == ProductionIndex && !create) create = file->IndexOfTag(name) < 0;
    if (!create) return;
    if (ModeShared()) BeginExclusive();
    try {
        std::string expr = UpperName(expression);
        file->AddTag(expr, name, options, true);
        FillIndex(*file, file->IsMdx() ? name : std::string());
        if (GetMode() == faReadOnly) {
            file->CloseIndex();
            file->SetMode(faReadOnly);
            file->OpenIndex();
        }
        if (HeaderSize() > 28 && file == ProductionIndex) {
            Header()[28] = 1;
            StoreHeader();
        }
    } catch (const EDbfError&) {
        if (addedName)
            IndexNames.erase(std::remove_if(IndexNames.begin(), IndexNames.end(),
                                            [&](auto& e) { return e.second == file && e.first == name; }),
                             IndexNames.end());
        if (madeHere) {
            std::string path = madeHere->FileName();
            madeHere->CloseIndex();
            RemoveIndexFile(madeHere);
            if (madeCreated) rtl::DeleteFile(path);
        }
        FinishExclusive();
        throw;
    }
    FinishExclusive();
}

void TDbfFile::FillIndex(TIndexFile& file, const std::string& tagName) {
    int32_t selected = file.SelectedTag();
    bool selectedOnly = file.UpdateSelectedOnly();
    try {
        if (!tagName.empty()) {
            file.SelectTagByName(tagName);
            file.ResetTag();
            file.SetUpdateSelectedOnly(true);
        } else {
            file.SelectTag(-1);
            file.InitializeFile();
            file.SetUpdateSelectedOnly(false);
        }
        int32_t count = RecordCount();
        OldRecord.resize(static_cast<size_t>(RecordSize()));
        for (int32_t n = 1; n <= count; ++n) {
            if (ReadPage(n, OldRecord.data()) != RecordSize()) break;
            file.InsertRecordKeys(n, OldRecord.data());
        }
    } catch (const EDbfError&) {
        if (!tagName.empty()) file.DeleteTag(tagName);
        file.FlushAll();
        file.SetUpdateSelectedOnly(selectedOnly);
        throw;
    }
    file.FlushAll();
    file.SetUpdateSelectedOnly(selectedOnly);
    if (selected >= 0 && selected < file.TagCount()) file.SelectTag(selected);
}

#else
void TDbfFile::AttachIndex(const std::string&, const std::string&, TIndexOptions, bool) {}
void TDbfFile::FillIndex(TIndexFile&, const std::string&) {}
#endif

} // namespace dbf
