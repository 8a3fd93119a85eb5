// Index files: structure, tag table, tag headers, page allocation.
//
// Two kinds share one engine. Integers are little-endian.
//
//                     MDX (multiple index)          NDX (single index)
//   file header       2048 bytes at offset 0        512 bytes at offset 0
//   page (unit read)  1024 bytes                    512 bytes
//   numbering         512-byte blocks; a page       pages; page 0 is the
//                     covers 2 blocks; blocks 0..3  header
//                     are the file header
//   entry overhead    4 (record or child pointer)   8 (child, record)
//   page header       8                             4
//
// MDX file header:
//   OFFSET SIZE MEANING
//   0      1    layout: 3 = dBase VII tag entries, anything else dBase IV
//   1      3    creation date: year - 1900, month, day
//   4      16   file name without directory and extension (15 + zero)
//   20     2    block size in 512-byte units (2)
//   22     2    block size in bytes (1024)
//   24     1    production index flag (1)
//   25     1    tag table slots (48)
//   26     1    tag table entry size (32; 48 for dBase VII entries)
//   28     2    tags in use, 0..47
//   31     1    language driver id of the table
//   32     4    next free block: the file is this many blocks long
//   44     3    last update date: year - 1900, month, day
//   529    1    1 (marker before the first entry)
//   512 + entry size x (i + 1)   tag table entry of tag i
//
// Tag table entry (dBase IV / dBase VII):
//   0      4    block of the tag header page
//   4      11/33 tag name, zero-terminated (10 / 32 characters)
//   15/37  1    key format: 0x10, or 0 for an expression tag
//   16/38  4    reserved: 0, 0, 0, 2
//   20/42  1    key type letter
//
// Tag header (MDX: its own 1024-byte page; NDX: the file header):
//   0      4    root page
//   4      4    NDX: next free page (file length in pages); MDX: a counter
//   8      1    flags: 0x08 descending, 0x10 character, 0x40 unique,
//               0x20 primary (with 0x40)
//   9      1    key type: 'C', 'N', 'F', 'D' (NDX files of other programs
//               leave it 0 and say 1 at offset 16 for numeric keys)
//   12     2    key length (at most 100)
//   14     2    maximum entries in a page
//   16     2    numeric-format word: 1 for 'D' keys and NDX numeric keys
//   18     2    entry size: key length + overhead rounded up to 4
//   23     1    uniqueness byte: 0x21 primary, 1 unique, 0 normal
//   24     220  key expression, zero-terminated
//
// Invariants: a tag header in memory always has a layout that fits its page
// (ClampKeyLength repairs others); pages are only appended, never reused;
// blocks below the header area are never treated as pages.
#include "engine/index/dbf_idxfile.h"

#include "engine/index/dbf_idxcoll.h"

#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <cstring>

namespace dbf {

namespace {

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string FieldText(const uint8_t* p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

void StoreName(uint8_t* field, size_t width, const std::string& name) {
    std::memset(field, 0, width + 1);
    std::string up = UpperAscii(name);
    std::memcpy(field, up.data(), std::min(up.size(), width));
}

void StoreToday(uint8_t* p) {
    int y, m, d;
    rtl::LocalDate(y, m, d);
    p[0] = static_cast<uint8_t>(y - 1900);
    p[1] = static_cast<uint8_t>(m);
    p[2] = static_cast<uint8_t>(d);
}

} // namespace

// ---------------------------------------------------------------- tag views

int32_t TIndexTag::GetHeaderPage() const {
    return static_cast<int32_t>(rtl::GetLE32(Entry));
}
void TIndexTag::SetHeaderPage(int32_t page) {
    rtl::PutLE32(Entry, static_cast<uint32_t>(page));
}

std::string TMdx4Tag::GetTagName() const {
    return FieldText(Entry + 4, 11);
}
void TMdx4Tag::SetTagName(const std::string& name) {
    StoreName(Entry + 4, 10, name);
}
std::string TMdx7Tag::GetTagName() const {
    return FieldText(Entry + 4, 33);
}
void TMdx7Tag::SetTagName(const std::string& name) {
    StoreName(Entry + 4, 32, name);
}

// ---------------------------------------------------------------- lifecycle

TIndexFile::TIndexFile(TDbfFile* table) : OwnedLink(MakeTableFileLink(table)) {
    Link = OwnedLink.get();
    InitMembers();
}

TIndexFile::TIndexFile(TIndexTableLink* link) : Link(link) {
    InitMembers();
}

void TIndexFile::InitMembers() {
    ExclusiveReturn = Link ? Link->ExclusiveReturn() : faNone;
    SelectTag(-1);
}

TIndexFile::~TIndexFile() {
    try {
        CloseIndex();
    } catch (...) {
        // Closing only writes; failures are already noted on the file.
    }
}

void TIndexFile::RaiseDamage(const std::string& what) const {
    throw EDbfError(rtl::Format(STRING_INVALID_INDEX_FILE, rtl::ExtractFileName(FileName()), what),
                    TDbfErrorCode::IndexDamaged);
}

uint8_t* TIndexFile::HeaderOfSlot(int32_t slot) {
    if (!IsMdx()) return Header();
    return Slots[static_cast<size_t>(slot)].Header.data();
}

std::unique_ptr<TIndexPage> TIndexFile::NewRootPage() {
    if (IsMdx()) return std::make_unique<TMdxPage>(this);
    return std::make_unique<TNdxPage>(this);
}

int32_t TIndexFile::MaxTagsInHeader() const {
    if (TagEntrySize <= 0) return 0;
    return std::min(kMaxTags, (HeaderSize() - 512) / TagEntrySize - 1);
}

int32_t TIndexFile::TagCount() const {
    if (!OpenedV && !Active()) return 0;
    if (!IsMdx()) return 1;
    const uint8_t* h = Header();
    if (!h) return 0;
    return std::clamp<int32_t>(rtl::GetLE16(h + 28), 0, MaxTagsInHeader());
}

uint8_t* TIndexFile::TagEntry(int32_t slot) {
    return Header() + TagTableOffset + slot * TagEntrySize;
}

uint8_t TIndexFile::TableLanguageId() const {
    return Link ? Link->TableLanguageId() : 0;
}

void TIndexFile::OpenIndex() {
    if (OpenedV) return;
    Open();
    // A damaged file stays exactly as it was: nothing is written back.
    TScopeGuard leaveAsItWas([&] {
        DropCache();
        HeaderDirtyV = false;
        for (TTagSlot& s : Slots) {
            if (s.Root) s.Root->ClearPage();
            s.Root.reset();
            s.Parser.reset();
            s.HeaderDirty = false;
        }
        SelectedRootV = nullptr;
        SelectedParser = nullptr;
        SelectedTagV = -1;
        TPagedFile::Close();
    });
    AssignHeaderRelative(false);
    SetVirtualLocking(false);
    KeysUpdatable = false;
    SearchKey = nullptr;
    SearchRecNo = -1;
    LockedHeaderPage = -1;
    TagHeaderPage = 0;
    ForceClose = false;
    WritesDisabledV = false;
    SelectedEntryView.reset();
    WorkEntryView.reset();
    RangeActiveV = false;
    RangeTagV = -1;
    if (UpperAscii(rtl::ExtractFileExt(FileName())) == ".MDX") {
        EntryOverheadV = 4;
        PageHeaderSizeV = 8;
        AssignHeaderSize(2048);
        AssignRecordSize(1024);
        AssignPageSize(512);
        LoadHeader();
        RequireWholeHeader();
        if (ModeCreates()) {
            TTableFormat f = Link ? Link->TableFormat() : tfDBase4;
            VersionV = f == tfDBase7 ? ivMdx7 : ivMdx4;
        } else {
            VersionV = Header()[0] == 3 ? ivMdx7 : ivMdx4;
        }
        if (VersionV == ivMdx7) {
            SelectedEntryView = std::make_unique<TMdx7Tag>();
            WorkEntryView = std::make_unique<TMdx7Tag>();
        } else {
            SelectedEntryView = std::make_unique<TMdx4Tag>();
            WorkEntryView = std::make_unique<TMdx4Tag>();
        }
        for (TTagSlot& s : Slots) {
            s.Header.assign(static_cast<size_t>(RecordSize()), 0);
            s.HeaderDirty = false;
        }
        SelectedHeaderV = Slots[0].Header.data();
    } else {
        VersionV = ivNdx;
        EntryOverheadV = 8;
        PageHeaderSizeV = 4;
        AssignHeaderSize(512);
        AssignRecordSize(512);
        LoadHeader();
        RequireWholeHeader();
        TTagSlot& s = Slots[0];
        s.Parser = Link->CreateKeyParser();
        s.Root = NewRootPage();
        SelectedHeaderV = Header();
        SelectedParser = s.Parser.get();
        SelectedRootV = s.Root.get();
        SelectedTagV = 0;
        SelectCollation(kBinaryCollation);
        if (!ModeCreates()) {
            std::string expr = FieldText(Header() + 24, 220);
            if (!expr.empty()) s.Parser->PrepareExpression(expr);
        }
    }
    if (ModeCreates()) {
        std::memset(Header(), 0, static_cast<size_t>(HeaderSize()));
        InitializeFile();
    } else {
        if (IsMdx()) ResolveCollation();
        if (!ForceClose) ReadTags();
    }
    OpenedV = true;
    if (!IsMdx()) SelectTag(0); // the one key of an NDX file is always selected
    SetUpdateSelectedOnly(false);
    leaveAsItWas.Dismiss();
}

void TIndexFile::RequireWholeHeader() {
    // An index file cut short (emptied by hand, a copy that stopped) holds no
    // tag definitions: it reads as damage, never as an index without tags.
    if (ModeCreates() || !Stream()) return;
    const int64_t size = Stream()->Size();
    if (size < HeaderSize())
        RaiseDamage(rtl::Format("the file holds %d bytes, less than its %d-byte header",
                                int32_t(size), HeaderSize()));
}

void TIndexFile::ResolveCollation() {
    const uint8_t t = TableLanguageId();
    const uint8_t h = Header()[31];
    int problem = leNone;
    if (t == 0) {
        SelectCollation(h == 0 ? kBinaryCollation : static_cast<int32_t>(LocaleOfLanguageId(h)));
    } else if (h != 0 && h != t) {
        // Another program wrote the index under its own language driver: its
        // keys were ordered so, and a table that declares the index must not
        // lose it, so by default it is opened and maintained in that
        // driver's collation (a tag found in byte order is compared so).
        problem = leTableIndexMismatch;
        SelectCollation(static_cast<int32_t>(LocaleOfLanguageId(h)));
    } else {
        SelectCollation(static_cast<int32_t>(LocaleOfLanguageId(t)));
    }
    if (CollationV == 0x10000 && problem == leNone) problem = leUnknownLocale;
    if (problem != leNone && CollationV != kBinaryCollation &&
        !nls::LocaleSupported(static_cast<uint32_t>(CollationV)))
        problem = leNotSupported;
    if (problem == leNone) return;
    int solution = problem == leTableIndexMismatch ? CollationV : lsIgnore;
    if (OnLocaleError) OnLocaleError(problem, solution);
    if (solution == lsIgnore)
        ForceClose = true;
    else if (solution == lsNoEdit)
        WritesDisabledV = true;
    else
        SelectCollation(solution);
}

void TIndexFile::ReadTags() {
    LoadHeader();
    if (!IsMdx()) {
        TIndexPage* root = Slots[0].Root.get();
        root->ClearPage();
        Slots[0].ForgetForms();
        ClampKeyLength(Header());
        ConfigureComparison();
        int32_t rootPage = static_cast<int32_t>(rtl::GetLE32(Header()));
        try {
            if (rootPage < FirstDataPage()) RaiseDamage(rtl::Format("root page %d", rootPage));
            root->LoadPage(rootPage);
            root->DescendToLow();
        } catch (const EDbfError&) {
            if (!TolerateTreeDamage) throw;
            Slots[0].Root = NewRootPage();
            Slots[0].Root->ClearPage();
            SelectedRootV = Slots[0].Root.get();
        }
        return;
    }
    DroppedTags.clear();
    TagEntrySize = Header()[26];
    TagTableOffset = TagEntrySize + 512;
    int32_t count = rtl::GetLE16(Header() + 28);
    if (count > 0) {
        std::string damage;
        if (TagEntrySize < SelectedEntryView->LayoutSize())
            damage = rtl::Format("tag table entries of %d bytes", TagEntrySize);
        else if (count > MaxTagsInHeader())
            damage = rtl::Format("%d tags (at most %d)", count, MaxTagsInHeader());
        if (!damage.empty() && !SalvageTags) RaiseDamage(damage);
        if (!damage.empty()) {
            // Nothing of the tag table can be trusted: the file is rebuilt
            // without tags.
            DroppedTags.push_back("every tag (" + damage + ")");
            TagEntrySize = 32;
            TagTableOffset = 544;
            Header()[26] = 32;
            count = 0;
            rtl::PutLE16(Header() + 28, 0);
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        WorkEntryView->SetEntry(TagEntry(i));
        if (SalvageTags) {
            try {
                ReadTag(i);
            } catch (const EDbfError& e) {
                // Left out: the entries after it move down, in memory only;
                // the rebuild writes the tag table that remains.
                const std::string name = WorkEntryView->GetTagName();
                DroppedTags.push_back((name.empty() ? rtl::Format("tag %d", i) : name) + " (" +
                                      e.what() + ")");
                uint8_t* entry = TagEntry(i);
                std::memmove(entry, entry + TagEntrySize,
                             static_cast<size_t>((count - i - 1) * TagEntrySize));
                std::memset(TagEntry(count - 1), 0, static_cast<size_t>(TagEntrySize));
                --count;
                rtl::PutLE16(Header() + 28, static_cast<uint16_t>(count));
                SelectTag(-1);
                --i;
            }
            continue;
        }
        ReadTag(i);
    }
    SelectTag(-1);
    // The tag table without the tags left out is the file's from now on: in
    // shared modes the header is read again before each allocation of the
    // rebuild that follows.
    if (!DroppedTags.empty() && GetMode() != faReadOnly) {
        MarkHeaderDirty();
        SaveHeader();
    }
}

void TIndexFile::ReadTag(int32_t i) {
    TTagSlot& s = Slots[static_cast<size_t>(i)];
    {
        int32_t block = WorkEntryView->GetHeaderPage();
        if (block < FirstDataPage() || block >= RecordCount())
            RaiseDamage(rtl::Format("tag %d header at block %d", i, block));
        std::fill(s.Header.begin(), s.Header.end(), 0);
        ReadIndexPage(block, s.Header.data());
        s.HeaderDirty = false;
        if (!s.Root) {
            s.Parser = Link->CreateKeyParser();
            s.Root = NewRootPage();
        } else {
            s.Root->ClearPage();
        }
        ClampKeyLength(s.Header.data());
        s.ForgetForms();
        SelectTag(i);
        int32_t rootPage = static_cast<int32_t>(rtl::GetLE32(s.Header.data()));
        try {
            if (rootPage < FirstDataPage())
                RaiseDamage(rtl::Format("root page %d of tag %s", rootPage, TagNameV));
            s.Root->LoadPage(rootPage);
            s.Root->DescendToLow();
        } catch (const EDbfError&) {
            // The owner rebuilds this tree: it opens empty.
            if (!TolerateTreeDamage) throw;
            s.Root = NewRootPage();
            s.Root->ClearPage();
            SelectTag(-1);
            SelectTag(i);
        }
        std::string expr = FieldText(s.Header.data() + 24, 220);
        if (!expr.empty()) s.Parser->PrepareExpression(expr);
    }
}

void TIndexFile::ClampKeyLength(uint8_t* header) {
    int32_t keyLen = rtl::GetLE16(header + 12);
    const int32_t maxEntries = rtl::GetLE16(header + 14);
    const int32_t entrySize = rtl::GetLE16(header + 18);
    // Beyond what the formula allows, the layout must at least fit the page,
    // hold the key and leave room for a split; the key work areas hold 100 bytes.
    const bool fits = int64_t(maxEntries) * entrySize <= RecordSize() - PageHeaderSizeV &&
                      entrySize >= keyLen + EntryOverheadV && maxEntries >= 4 &&
                      keyLen <= kMaxKeyLength;
    if (fits) return;
    if (keyLen > kMaxKeyLength) keyLen = kMaxKeyLength;
    rtl::PutLE16(header + 12, static_cast<uint16_t>(keyLen));
    int32_t size = (keyLen + EntryOverheadV + 3) / 4 * 4;
    rtl::PutLE16(header + 18, static_cast<uint16_t>(size));
    rtl::PutLE16(header + 14, static_cast<uint16_t>((RecordSize() - PageHeaderSizeV) / size));
}

void TIndexFile::ComputeEntryLayout() {
    int32_t keyLen = rtl::GetLE16(SelectedHeaderV + 12);
    int32_t size = (keyLen + EntryOverheadV + 3) / 4 * 4;
    rtl::PutLE16(SelectedHeaderV + 18, static_cast<uint16_t>(size));
    rtl::PutLE16(SelectedHeaderV + 14,
                 static_cast<uint16_t>((RecordSize() - PageHeaderSizeV) / size));
    LoadLayout();
}

void TIndexFile::LoadLayout() {
    const uint8_t* h = SelectedHeaderV;
    KeyLen = std::min<int32_t>(rtl::GetLE16(h + 12), kMaxKeyLength);
    EntrySizeV = rtl::GetLE16(h + 18);
    MaxEntriesV = rtl::GetLE16(h + 14);
    if (EntrySizeV < KeyLen + EntryOverheadV || MaxEntriesV < 1 ||
        int64_t(MaxEntriesV) * EntrySizeV > RecordSize() - PageHeaderSizeV) {
        // Only a header that was never validated gets here (a fresh zero
        // header): give it the layout of its key length.
        EntrySizeV = (KeyLen + EntryOverheadV + 3) / 4 * 4;
        MaxEntriesV = (RecordSize() - PageHeaderSizeV) / EntrySizeV;
    }
    char type = static_cast<char>(h[9]);
    if (!IsMdx() &&
        (!NdxHeaderIsOwn(h) || (type != 'C' && type != 'N' && type != 'F' && type != 'D')))
        type = rtl::GetLE16(h + 16) == 1 ? 'N' : 'C'; // NDX files of other programs
    KeyTypeV = type;
}

void TIndexFile::SelectTag(int32_t slot) {
    if (slot >= 0 && slot < kMaxTags && (OpenedV || Active()) && Slots[size_t(slot)].Root &&
        (!IsMdx() || slot < rtl::GetLE16(Header() + 28))) {
        TTagSlot& s = Slots[static_cast<size_t>(slot)];
        SelectedHeaderV = HeaderOfSlot(slot);
        SelectedParser = s.Parser.get();
        SelectedRootV = s.Root.get();
        if (IsMdx()) {
            SelectedEntryView->SetEntry(TagEntry(slot));
            TagNameV = SelectedEntryView->GetTagName();
            TagHeaderPage = SelectedEntryView->GetHeaderPage();
        }
        SelectedTagV = slot;
        ConfigureComparison();
    } else {
        TagNameV.clear();
        SelectedTagV = -1;
        SelectedParser = nullptr;
        SelectedRootV = nullptr;
    }
    KeysUpdatable = !WritesDisabledV;
}

void TIndexFile::SelectTagByName(const std::string& name) {
    if (!IsMdx()) {
        SelectTag(0);
        return;
    }
    int32_t i = IndexOfTag(name);
    if (i >= 0) SelectTag(i);
}

int32_t TIndexFile::IndexOfTag(const std::string& name) const {
    if (!OpenedV) return -1;
    if (!IsMdx()) return 0;
    const int cp = nls::GetACP();
    const std::string want = nls::Upper(cp, name);
    auto* self = const_cast<TIndexFile*>(this);
    for (int32_t i = 0; i < TagCount(); ++i) {
        self->WorkEntryView->SetEntry(self->TagEntry(i));
        if (nls::Upper(cp, WorkEntryView->GetTagName()) == want) return i;
    }
    return -1;
}

std::vector<std::string> TIndexFile::TagNames() const {
    std::vector<std::string> names;
    if (!OpenedV || !IsMdx()) return names;
    auto* self = const_cast<TIndexFile*>(this);
    for (int32_t i = 0; i < TagCount(); ++i) {
        self->WorkEntryView->SetEntry(self->TagEntry(i));
        names.push_back(WorkEntryView->GetTagName());
    }
    return names;
}

bool TIndexFile::DescribeTag(const std::string& name, std::string& expression,
                             TIndexOptions& options) {
    int32_t slot = IsMdx() ? IndexOfTag(name) : (OpenedV ? 0 : -1);
    if (slot < 0) return false;
    const int32_t saved = SelectedTagV;
    SelectTag(slot);
    expression = FieldText(SelectedHeaderV + 24, 220);
    options = ixExpression;
    if (DescendingV) options |= ixDescending;
    if (UniqueModeV == 1) options |= ixUnique;
    if (UniqueModeV == 2) options |= ixPrimary;
    SelectTag(saved);
    return true;
}

std::string TIndexFile::KeyExpressionText() const {
    return SelectedParser ? SelectedParser->ExpressionText() : std::string();
}

void TIndexFile::SelectCollation(int32_t locale) {
    CollationV = locale;
    if (locale == kBinaryCollation) {
        CollationCodePageV = CodePage;
    } else {
        int cp = nls::LocaleAnsiCodePage(static_cast<uint32_t>(locale));
        CollationCodePageV = cp != 0 ? cp : nls::GetACP();
    }
    TranslateIdentity = CodePage == 0 || CodePage == CollationCodePageV;
    TranslateMap.clear();
    KeyCollator.reset();
    // The byte map and the collator are built on the first comparison of
    // character keys (PrepareCollation): an index of dates and numbers only
    // never needs them, and opening a collator costs milliseconds.
    CollationPending = true;
}

void TIndexFile::BuildCollation() {
    CollationPending = false;
    // A single-byte pair translates through a byte map; others go through
    // the general conversion (or none when both code pages are equal).
    static constexpr int kMultiByte[] = {932, 936, 949, 950, 1361};
    const bool multi =
        std::find(std::begin(kMultiByte), std::end(kMultiByte), CodePage) != std::end(kMultiByte) ||
        std::find(std::begin(kMultiByte), std::end(kMultiByte), CollationCodePageV) !=
            std::end(kMultiByte);
    if (!TranslateIdentity && !multi) {
        TranslateMap.resize(256);
        for (int b = 0; b < 256; ++b) {
            char src = static_cast<char>(b), dst = 0;
            TranslateCodePage(CodePage, CollationCodePageV, &src, 1, &dst);
            TranslateMap[static_cast<size_t>(b)] = static_cast<uint8_t>(dst);
        }
        TranslateMap[0] = 0;
    }
    if (CollationV != kBinaryCollation)
        KeyCollator =
            TKeyCollator::Make(static_cast<uint32_t>(CollationV), CodePage, CollationCodePageV);
}

// ---------------------------------------------------------------- create

void TIndexFile::StoreNameInHeader() {
    std::string name = rtl::ExtractFileName(FileName());
    std::string ext = rtl::ExtractFileExt(name);
    if (!ext.empty()) {
        size_t at = name.find(ext);
        if (at != std::string::npos) name.resize(at);
    }
    if (name.size() > 15) name.resize(15);
    uint8_t* h = Header();
    std::memset(h + 4, 0, 15);
    std::memcpy(h + 4, name.data(), name.size());
}

void TIndexFile::StampUpdateDate() {
    StoreToday(Header() + 44);
}

void TIndexFile::InitializeFile() {
    if (!IsMdx()) {
        // The one tree of the file, also when the owner selected no tag.
        const int32_t saved = SelectedTagV;
        SelectTag(0);
        ResetTag();
        TruncateTo(static_cast<int32_t>(rtl::GetLE32(Header() + 4)));
        SelectTag(saved);
        return;
    }
    FlushAll();
    // The forms of every tag are read from its keys before any page is
    // handed out again (ResetTag keeps them).
    const int32_t before = TagCount();
    if (!OwnFormsOnRebuild) {
        const int32_t selected = SelectedTagV;
        for (int32_t i = 0; i < before; ++i) {
            SelectTag(i);
            if (SelectedTagV == i) EnsureKeyForms();
        }
        SelectTag(selected);
    }
    Rebuilding = true;
    struct TRebuildScope {
        bool& Flag;
        ~TRebuildScope() { Flag = false; }
    } scope{Rebuilding};
    uint8_t* h = Header();
    // A file rebuilt with its tags keeps its language driver (the collation
    // its tags are in) unless this engine's forms are asked for.
    const bool keepLanguage = before > 0 && !OwnFormsOnRebuild;
    const uint8_t oldLanguage = h[31];
    h[0] = VersionV == ivMdx7 ? 3 : 2;
    StoreToday(h + 1);
    StoreNameInHeader();
    rtl::PutLE16(h + 20, 2);
    rtl::PutLE16(h + 22, 1024);
    h[24] = 1;
    h[25] = 48;
    int32_t count = rtl::GetLE16(h + 28);
    const int32_t layout = VersionV == ivMdx7 ? 43 : 21;
    if (count == 0 || TagEntrySize < layout) {
        // dBase VII entries need 43 bytes; 48 keeps them aligned (31 tags fit).
        TagEntrySize = VersionV == ivMdx7 ? 48 : 32;
        if (count > MaxTagsInHeader()) count = 0;
    }
    TagTableOffset = 512 + TagEntrySize;
    count = std::min(count, MaxTagsInHeader());
    rtl::PutLE16(h + 28, static_cast<uint16_t>(count));
    h[26] = static_cast<uint8_t>(TagEntrySize);
    h[30] = 0;
    const uint8_t lang = keepLanguage ? oldLanguage : TableLanguageId();
    h[31] = lang;
    rtl::PutLE32(h + 32, static_cast<uint32_t>(HeaderSize() / PageSize()));
    StampUpdateDate();
    h[529] = 1;
    if (!keepLanguage)
        SelectCollation(lang != 0 ? static_cast<int32_t>(LocaleOfLanguageId(lang))
                                  : kBinaryCollation);
    const int32_t saved = SelectedTagV;
    for (int32_t i = 0; i < count; ++i) {
        if (!Slots[size_t(i)].Root) {
            Slots[size_t(i)].Parser = Link->CreateKeyParser();
            Slots[size_t(i)].Root = NewRootPage();
        }
        SelectTag(i);
        int32_t block = AllocatePage();
        SelectedEntryView->SetHeaderPage(block);
        TagHeaderPage = block;
        WriteIndexPage(block, Slots[size_t(i)].Header.data());
    }
    SelectTag(saved);
    StoreFileHeader();
    ResetAllTags();
    TruncateTo(static_cast<int32_t>(rtl::GetLE32(h + 32)));
}

void TIndexFile::AddTag(const std::string& expression, const std::string& name,
                        TIndexOptions options, bool allowDateKey, const TTagKeyForms* forms) {
    if (Link) Link->RequireExclusive();
    if (!OpenedV)
        throw EDbfError(rtl::Format(STRING_INDEX_NOT_EXIST, name), TDbfErrorCode::NotFound);
    char keyType;
    bool dateText = false;
    {
        std::unique_ptr<TIndexKeyParser> probe = Link->CreateKeyParser();
        probe->PrepareExpression(expression);
        switch (probe->ValueType()) {
        case vkString:
            keyType = 'C';
            break;
        case vkInteger:
        case vkLargeInt:
        case vkFloat:
            keyType = 'N';
            break;
        case vkDateTime:
            if (forms && forms->KeyType == 'C') {
                keyType = 'C'; // the DTOS text, as the copied tag holds it
                break;
            }
            if (allowDateKey) {
                keyType = 'D';
                break;
            }
            [[fallthrough]];
        default:
            throw EDbfError(STRING_INVALID_INDEX_TYPE, TDbfErrorCode::InvalidDefinition);
        }
        dateText = keyType == 'C' && probe->ValueType() == vkDateTime;
    }
    if (IsMdx() && forms && forms->LanguageId != 0 && TagCount() == 0) {
        // The first tag of a copy brings the language driver (the collation)
        // of the file it was copied from.
        Header()[31] = forms->LanguageId;
        SelectCollation(static_cast<int32_t>(LocaleOfLanguageId(forms->LanguageId)));
        StoreFileHeader();
    }
    if (IsMdx()) {
        int32_t count = TagCount();
        if (TagEntrySize < SelectedEntryView->LayoutSize() || count >= MaxTagsInHeader())
            throw EDbfError(STRING_TOO_MANY_INDEXES, TDbfErrorCode::InvalidDefinition);
        TTagSlot& s = Slots[static_cast<size_t>(count)];
        if (s.Root) {
            s.Root->ClearPage();
        } else {
            s.Parser = Link->CreateKeyParser();
            s.Root = NewRootPage();
        }
        std::fill(s.Header.begin(), s.Header.end(), 0);
        s.HeaderDirty = false;
        SelectedHeaderV = s.Header.data();
        SelectedParser = s.Parser.get();
        SelectedRootV = s.Root.get();
        WorkEntryView->SetEntry(TagEntry(count));
        std::memset(TagEntry(count), 0, static_cast<size_t>(TagEntrySize));
        WorkEntryView->SetTagName(name);
        WorkEntryView->SetKeyFormat((options & ixExpression) ? 0 : 0x10);
        WorkEntryView->SetReserved(1, 0);
        WorkEntryView->SetReserved(2, 0);
        WorkEntryView->SetReserved(3, 0);
        WorkEntryView->SetReserved(4, 2);
        WorkEntryView->SetKeyType(keyType);
        StoreFileHeader();
        SelectedTagV = count;
        SelectedEntryView->SetEntry(TagEntry(count));
        TagNameV = name;
        TagHeaderPage = AllocatePage();
        WorkEntryView->SetHeaderPage(TagHeaderPage);
        rtl::PutLE16(Header() + 28, static_cast<uint16_t>(count + 1));
        SetUpdateSelectedOnly(false);
        StoreFileHeader();
    } else {
        std::memset(Header(), 0, static_cast<size_t>(HeaderSize()));
        SelectedTagV = 0;
    }
    // The key length decides the layout that ResetTag's pages are read with.
    uint8_t* h = SelectedHeaderV;
    int32_t keyLen;
    if (keyType == 'C')
        keyLen = 0; // from the parser below
    else if (keyType == 'D')
        keyLen = 8;
    else
        keyLen = IsMdx() ? 12 : 8;
    rtl::PutLE16(h + 12, static_cast<uint16_t>(keyLen));
    NewTagPending = true;
    {
        TScopeGuard pendingEnds([&] { NewTagPending = false; });
        ResetTag();
    }
    SelectedParser->PrepareExpression(expression);
    KeysUpdatable = !WritesDisabledV;
    if (keyType == 'C')
        keyLen =
            dateText ? 8 : std::clamp<int32_t>(SelectedParser->ValueLength(), 0, kMaxKeyLength);
    uint8_t flags = 0;
    if (options & ixDescending) flags |= 0x08;
    if (keyType == 'C') flags |= 0x10;
    h[9] = static_cast<uint8_t>(keyType);
    h[23] = 0;
    if (options & ixPrimary) {
        flags |= 0x60;
        h[23] = 0x21;
    } else if (options & ixUnique) {
        flags |= 0x40;
        h[23] = 1;
    }
    h[8] = flags;
    rtl::PutLE16(h + 10, IsMdx() ? 0 : 0x5800);
    rtl::PutLE16(h + 12, static_cast<uint16_t>(keyLen));
    ComputeEntryLayout();
    const bool numericWord = keyType == 'D' || (!IsMdx() && keyType == 'N');
    rtl::PutLE16(h + 16, numericWord ? 1 : 0);
    rtl::PutLE16(h + 20, 2);
    h[22] = 0;
    std::memset(h + 24, 0, 220);
    std::memcpy(h + 24, expression.data(), std::min<size_t>(expression.size(), 219));
    h[244] = 0;
    h[245] = 0;
    h[246] = 1;
    rtl::PutLE32(h + 248, 0);
    rtl::PutLE32(h + 252, 0);
    StoreHeader();
    ConfigureComparison();
    if (forms) {
        TTagSlot& slot = Slots[size_t(SelectedTagV)];
        slot.DaysSince1899 = forms->DaysSince1899;
        slot.ByteOrder = forms->ByteOrder;
        slot.KeepsBlank = forms->KeepsBlank;
        std::memcpy(slot.BlankKey.data(), forms->BlankKey, 8);
        ConfigureComparison();
    }
}

TTagKeyForms TIndexFile::KeyForms() {
    TTagKeyForms forms;
    TTagSlot* slot = SelectedSlot();
    if (!slot) return forms;
    EnsureKeyForms();
    if (KeyTypeV == 'C' && SelectedParser && SelectedParser->ValueType() == vkDateTime)
        forms.KeyType = 'C';
    forms.DaysSince1899 = slot->DaysSince1899;
    forms.ByteOrder = slot->ByteOrder;
    forms.KeepsBlank = slot->KeepsBlank;
    std::memcpy(forms.BlankKey, slot->BlankKey.data(), 8);
    if (IsMdx() && Header()[31] != TableLanguageId()) forms.LanguageId = Header()[31];
    return forms;
}

void TIndexFile::DeleteTag(const std::string& name) {
    if (Link) Link->RequireExclusive();
    if (!IsMdx()) {
        CloseIndex();
        RemoveFile();
        return;
    }
    const int32_t i = IndexOfTag(name);
    if (i < 0) return;
    const int32_t count = TagCount();
    const int32_t n = count - i - 1;
    if (n > 0) {
        std::memmove(TagEntry(i), TagEntry(i + 1), static_cast<size_t>(n * TagEntrySize));
        std::rotate(Slots.begin() + i, Slots.begin() + i + 1, Slots.begin() + count);
        for (int32_t k = i; k < count - 1; ++k)
            Slots[size_t(k)].HeaderDirty = true;
        Slots[size_t(count - 1)].HeaderDirty = false;
    }
    std::memset(TagEntry(count - 1), 0, static_cast<size_t>(TagEntrySize));
    rtl::PutLE16(Header() + 28, static_cast<uint16_t>(count - 1));
    StoreFileHeader();
    // The range follows its tag too, and goes with it.
    if (RangeTagV == i) {
        RangeActiveV = false;
        RangeTagV = -1;
    } else if (RangeTagV > i) {
        --RangeTagV;
    }
    // The selection follows its tag; a deleted tag is no longer selected.
    if (SelectedTagV == i)
        SelectTag(-1);
    else if (SelectedTagV > i)
        SelectTag(SelectedTagV - 1);
}

void TIndexFile::CloseIndex() {
    if (!OpenedV) return;
    FlushAll();
    SelectedParser = nullptr;
    SelectedRootV = nullptr;
    for (TTagSlot& s : Slots) {
        s.Root.reset();
        s.Parser.reset();
        s.Header.clear();
        s.Header.shrink_to_fit();
        s.HeaderDirty = false;
    }
    SelectedEntryView.reset();
    WorkEntryView.reset();
    SelectedHeaderV = nullptr;
    SelectedTagV = -1;
    TagNameV.clear();
    Close();
    OpenedV = false;
}

// ---------------------------------------------------------------- allocation

int32_t TIndexFile::AllocatePage() {
    // The length before the change is taken before the file grows; the
    // write failures below are handled here and raised at the end.
    JournalBegin();
    struct TDefer {
        bool& Flag;
        bool Saved;
        ~TDefer() { Flag = Saved; }
    } defer{JournalThrowsDeferred, JournalThrowsDeferred};
    JournalThrowsDeferred = true;
    bool locked = false;
    if (LockedHeaderPage != 0) {
        RequirePageLock(0);
        locked = true;
        if (LockingOn()) LoadHeader();
    }
    int32_t result;
    uint8_t* counter = IsMdx() ? Header() + 32 : SelectedHeaderV + 4;
    result = static_cast<int32_t>(rtl::GetLE32(counter));
    // A next-free number inside the file would hand out live pages again.
    result = std::max(result, FirstDataPage());
    if (!Rebuilding) result = std::max(result, RecordCount());
    // Far beyond the end of the file it can only be a damaged header (the
    // blocks up to it would be written as a hole of zeros).
    const int64_t limit = std::min<int64_t>(int64_t(INT32_MAX) / PageSize() - PagesPerRecord(),
                                            int64_t(RecordCount()) + 4096);
    if (result > limit) {
        if (locked) ReleasePageLock(0);
        RaiseDamage(rtl::Format("next free block %d beyond the end of the file (%d blocks)", result,
                                RecordCount()));
    }
    // Shared: the file takes the new block (zeros) and the counters that
    // give it out before its number is handed out. A page is written when
    // its last lock goes, a parent that points to the block possibly before
    // the block itself: on a full disk the parent would get there (the file
    // holds its bytes) and the block not, leaving a tree that points past
    // the end of the file. Refused here, the change stops before any page
    // has changed, and the file is as it was.
    const bool guarded = LockingOn() && !Rebuilding && result >= RecordCount();
    const bool failedBefore = WriteFailed();
    uint8_t* tagCounter = SelectedHeaderV + 4;
    const uint32_t fileCounterBefore = IsMdx() ? rtl::GetLE32(Header() + 32) : 0;
    const uint32_t tagCounterBefore = rtl::GetLE32(tagCounter);
    if (guarded) {
        const std::vector<uint8_t> zeros(static_cast<size_t>(PageSize() * PagesPerRecord()), 0);
        WriteAt(zeros.data(), static_cast<int32_t>(zeros.size()), PageToOffset(result));
    }
    const bool grown = !guarded || failedBefore || !WriteFailed();
    if (grown) {
        if (IsMdx()) {
            rtl::PutLE32(Header() + 32, static_cast<uint32_t>(result + PagesPerRecord()));
            StoreFileHeader();
        }
        rtl::PutLE32(tagCounter, IsMdx() ? tagCounterBefore + uint32_t(PagesPerRecord())
                                         : static_cast<uint32_t>(result + PagesPerRecord()));
        StoreHeader();
    }
    if (guarded && !failedBefore && WriteFailed()) {
        // The counters go back (in the file too when they got there) and
        // the file to its length; the header lock is held, so nobody
        // allocated since.
        const int reason = WriteFailureReason();
        ForgetWriteFailure();
        if (grown) {
            if (IsMdx()) {
                rtl::PutLE32(Header() + 32, fileCounterBefore);
                StoreFileHeader();
            }
            rtl::PutLE32(tagCounter, tagCounterBefore);
            StoreHeader();
        }
        if (Stream() && Stream()->Size() > PageToOffset(result)) SetFileSize(PageToOffset(result));
        KnownSizeV = Stream() ? Stream()->Size() : 0;
        CountStale = true;
        ForgetWriteFailure();
        if (locked) ReleasePageLock(0);
        throw EDbfWriteError(STRING_WRITE_ERROR, reason);
    }
    if (locked) ReleasePageLock(0);
    return result;
}

void TIndexFile::ResetTag() {
    if (!SelectedRootV) return;
    FlushAll();
    // An NDX file holds one tree: a new one starts again at page 1.
    const bool wasRebuilding = Rebuilding;
    if (!IsMdx()) Rebuilding = true;
    struct TRebuildScope {
        bool& Flag;
        bool Saved;
        ~TRebuildScope() { Flag = Saved; }
    } scope{Rebuilding, wasRebuilding};
    const int32_t saved = LockedHeaderPage;
    bool locked = false;
    if (LockedHeaderPage != 0) {
        RequirePageLock(0);
        LockedHeaderPage = 0;
        locked = true;
    }
    // A rebuilt tag keeps the forms its stored keys were found in (another
    // program reads them so: its order, its blank-date key, its date
    // scale); a new tag, or a rebuild asked to, takes this engine's own
    // (Julian dates, the low blank-date key, the collation).
    TTagSlot* slot = SelectedSlot();
    TTagSlot kept;
    const bool keep = slot && !NewTagPending && !OwnFormsOnRebuild;
    if (keep) {
        EnsureKeyForms();
        kept.DaysSince1899 = slot->DaysSince1899;
        kept.ByteOrder = slot->ByteOrder;
        kept.KeepsBlank = slot->KeepsBlank;
        kept.BlankKey = slot->BlankKey;
    }
    rtl::PutLE32(SelectedHeaderV + 4, static_cast<uint32_t>(HeaderSize() / PageSize()));
    LoadLayout();
    SelectedRootV->ClearPage();
    SelectedRootV->AllocateNew();
    if (slot) {
        slot->FreshForms();
        if (keep) {
            slot->DaysSince1899 = kept.DaysSince1899;
            slot->ByteOrder = kept.ByteOrder;
            slot->KeepsBlank = kept.KeepsBlank;
            slot->BlankKey = kept.BlankKey;
        }
    }
    ConfigureComparison();
    rtl::PutLE32(SelectedHeaderV, static_cast<uint32_t>(SelectedRootV->PageNo));
    StoreHeader();
    SelectedRootV->Dirty = true;
    SelectedRootV->WritePageBack();
    if (locked) {
        ReleasePageLock(0);
        LockedHeaderPage = saved;
    }
}

void TIndexFile::ResetAllTags() {
    const int32_t saved = SelectedTagV;
    const int32_t count = IsMdx() ? TagCount() : 1;
    for (int32_t i = 0; i < count; ++i) {
        if (!Slots[size_t(i)].Root) continue;
        SelectTag(i);
        ResetTag();
    }
    SelectTag(saved);
}

// ---------------------------------------------------------------- headers

void TIndexFile::StoreHeader() {
    if (!IsMdx()) {
        StoreFileHeader();
        return;
    }
    if (SelectedTagV < 0) return;
    if (LockingOn())
        WriteTagHeader(SelectedTagV);
    else
        Slots[size_t(SelectedTagV)].HeaderDirty = true;
}

void TIndexFile::StoreFileHeader() {
    if (!Journal.On || !LockingOn()) {
        TPagedFile::StoreHeader();
        return;
    }
    if (Journal.Failed) {
        if (JournalThrowsDeferred) return;
        throw EDbfWriteError(STRING_WRITE_ERROR, WriteFailureReason());
    }
    JournalRange(HeaderOffset(), HeaderSize(), Header());
    TPagedFile::StoreHeader();
    JournalWriteDone();
}

void TIndexFile::WriteTagHeader(int32_t slot) {
    TTagSlot& s = Slots[size_t(slot)];
    s.HeaderDirty = false;
    if (slot >= TagCount()) return;
    WorkEntryView->SetEntry(TagEntry(slot));
    int32_t page = WorkEntryView->GetHeaderPage();
    if (page >= FirstDataPage()) WriteIndexPage(page, s.Header.data());
}

void TIndexFile::FlushAll() {
    if (!Active()) return;
    if (IsMdx()) {
        for (int32_t i = 0; i < kMaxTags; ++i) {
            TTagSlot& s = Slots[size_t(i)];
            if (s.HeaderDirty && WorkEntryView) WriteTagHeader(i);
            if (s.Root) s.Root->WriteTreeBack();
        }
    } else if (Slots[0].Root) {
        Slots[0].Root->WriteTreeBack();
    }
    FlushCache();
    SaveHeader();
    TPagedFile::FlushAll();
}

void TIndexFile::Close() {
    if (!Active()) return;
    FlushCache();
    DropCache();
    TPagedFile::Close();
}

// ---------------------------------------------------------------- page cache

TIndexFile::TCachedPage& TIndexFile::CacheSlot(int32_t n) {
    if (CachedCount * size_t(RecordSize()) >= kCacheLimitBytes) {
        FlushCache();
        DropCache();
    }
    if (size_t(n) >= Cache.size()) Cache.resize(std::max(size_t(n) + 1, Cache.size() * 2));
    TCachedPage& c = Cache[size_t(n)];
    if (!c.Bytes) {
        c.Bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(RecordSize()));
        ++CachedCount;
    }
    return c;
}

int32_t TIndexFile::ReadIndexPage(int32_t n, uint8_t* buffer) {
    const size_t size = static_cast<size_t>(RecordSize());
    if (n >= FirstDataPage() && CacheEnabled()) {
        if (TCachedPage* c = CachedPage(n)) {
            std::memcpy(buffer, c->Bytes.get(), size);
            return RecordSize();
        }
    }
    int32_t got = ReadPage(n, buffer);
    if (got < 0) got = 0;
    if (static_cast<size_t>(got) < size)
        std::memset(buffer + got, 0, size - static_cast<size_t>(got));
    if (n >= FirstDataPage() && CacheEnabled() && got > 0)
        std::memcpy(CacheSlot(n).Bytes.get(), buffer, size);
    return got;
}

void TIndexFile::WriteIndexPage(int32_t n, const uint8_t* buffer) {
    if (n < FirstDataPage() || !CacheEnabled()) {
        WritePage(n, buffer);
        return;
    }
    TCachedPage& c = CacheSlot(n);
    std::memcpy(c.Bytes.get(), buffer, static_cast<size_t>(RecordSize()));
    if (!c.Dirty) {
        c.Dirty = true;
        ++CacheDirtyCount;
    }
    // The file is as long as if the page had been written now.
    const int64_t offset = PageToOffset(n);
    ExtendKnownSize(offset);
    GrowKnownSize(offset + RecordSize());
}

void TIndexFile::FlushCache() {
    if (CacheDirtyCount == 0) return;
    // Runs of adjacent pages go out in one write, in file order, a write
    // for at most about a megabyte of them (a filled tag is one long run).
    const size_t size = static_cast<size_t>(RecordSize());
    const size_t step = static_cast<size_t>(std::max(PagesPerRecord(), 1));
    const size_t most = std::max<size_t>(size, size_t(1) << 20);
    std::vector<uint8_t> run;
    run.reserve(most);
    size_t i = 0;
    while (i < Cache.size()) {
        if (!Cache[i].Bytes || !Cache[i].Dirty) {
            ++i;
            continue;
        }
        const size_t first = i;
        run.clear();
        while (i < Cache.size() && Cache[i].Bytes && Cache[i].Dirty && run.size() < most) {
            run.insert(run.end(), Cache[i].Bytes.get(), Cache[i].Bytes.get() + size);
            Cache[i].Dirty = false;
            i += step;
        }
        WriteAt(run.data(), static_cast<int32_t>(run.size()),
                PageToOffset(static_cast<int32_t>(first)));
    }
    CacheDirtyCount = 0;
}

void TIndexFile::DropCache() {
    Cache.clear();
    CachedCount = 0;
    CacheDirtyCount = 0;
}

void TIndexFile::TruncateTo(int32_t blocks) {
    if (blocks < FirstDataPage()) blocks = FirstDataPage();
    AssignRecordCount(blocks);
    for (size_t n = 0; n < Cache.size(); ++n) {
        TCachedPage& c = Cache[n];
        if (c.Bytes && int64_t(n) + PagesPerRecord() > blocks) {
            if (c.Dirty) --CacheDirtyCount;
            c.Bytes.reset();
            c.Dirty = false;
            --CachedCount;
        }
    }
}

bool TIndexFile::PeekPage(int32_t n, std::vector<uint8_t>& out) {
    const size_t size = static_cast<size_t>(RecordSize());
    out.assign(size, 0);
    if (n < FirstDataPage() || n >= RecordCount()) return false;
    for (TTagSlot& s : Slots) {
        for (TIndexPage* p = s.Root.get(); p; p = p->ChildPage.get()) {
            if (p->PageNo == n && p->Dirty) {
                std::memcpy(out.data(), p->PageBuffer.data(), size);
                return true;
            }
        }
    }
    if (TCachedPage* c = CachedPage(n)) {
        std::memcpy(out.data(), c->Bytes.get(), size);
        return true;
    }
    int32_t got = ReadAt(out.data(), static_cast<int32_t>(size), PageToOffset(n));
    return got > 0;
}

bool TIndexFile::PeekTreePage(int32_t n, std::vector<uint8_t>& page, int32_t& count, bool& inner) {
    if (!PeekPage(n, page)) return false;
    page.resize(page.size() + size_t(EntrySizeV) + size_t(PageHeaderSizeV), 0);
    count = static_cast<int32_t>(rtl::GetLE32(page.data()));
    if (count < 0 || count > MaxEntriesV) return false;
    const uint8_t* first = page.data() + PageHeaderSizeV;
    const uint8_t* after = first + size_t(count) * size_t(EntrySizeV);
    inner = IsMdx() ? (count < MaxEntriesV && rtl::GetLE32(after) != 0) : rtl::GetLE32(first) != 0;
    return true;
}

int32_t TIndexFile::LastRecNoUnder(int32_t n) {
    std::vector<uint8_t> page;
    for (int depth = 0; depth < 32; ++depth) {
        int32_t count = 0;
        bool inner = false;
        if (!PeekTreePage(n, page, count, inner)) break;
        const uint8_t* first = page.data() + PageHeaderSizeV;
        if (inner) {
            n = static_cast<int32_t>(rtl::GetLE32(first + size_t(count) * size_t(EntrySizeV)));
            continue;
        }
        if (count == 0) break;
        const uint8_t* last = first + size_t(count - 1) * size_t(EntrySizeV);
        return static_cast<int32_t>(rtl::GetLE32(IsMdx() ? last : last + 4));
    }
    return INT32_MIN;
}

} // namespace dbf
