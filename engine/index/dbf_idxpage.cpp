// Index pages, keys and search.
//
// Every tag is a B-tree whose leaves lie at one depth. A leaf holds entries
// (record, key) in ascending comparator order; an inner page with n keys holds
// n + 1 entries: entries 0..n-1 carry a key and a child page, entry n only a
// child (its key bytes mean nothing). The key of inner entry i is the last key
// stored under child i.
//
// MDX page (1024 bytes at block x 512):
//   OFFSET SIZE MEANING
//   0      4    number of keys n
//   4      4    unused (0 in pages made here)
//   8      ...  entries of `entry size` bytes:
//                 0 record number (leaf) or child block (inner), 4 key
// NDX page (512 bytes at page x 512):
//   0      4    number of keys n
//   4      ...  entries: 0 child page (inner) or 0, 4 record number (leaf)
//               or 0, 8 key
//
// Inner or leaf: MDX: inner when n is below the page's maximum and the
// pointer of entry n is not zero (leaves keep the pointer of the slot after
// their last entry at zero). NDX: inner when entry 0 has a child.
//
// Keys:
//   'C'          the text in the table's code page, key length bytes; a
//                shorter text ends at a zero byte and the rest is zero. A
//                date expression under a character tag (other programs'
//                NDX files) keys as its DTOS text, YYYYMMDD, 8 blanks when
//                blank
//   'N','F' MDX  12-byte BCD: byte 0 = decimal exponent E + 0x34 (the value
//                is 0.d1d2... x 10^E), byte 1 = 4 x count + 1, the count
//                being max(digits, E) for E > 0 (the digits up to the last
//                non-zero one or the units place) and digits - E below 0.1
//                (the zeros after the point too), at most 31; bit 0x80 for a
//                negative value; bytes 2..11 the digits, two per byte, high
//                nibble first (zero is 34 01 00...; -0.01 is 33 89 10...).
//                Files written with another count in byte 1 compare the same:
//                only its sign bit takes part.
//   'N','F' NDX  8-byte little-endian double (dates as Julian day numbers,
//                blank dates as in MDX date tags)
//   'D' MDX      8-byte little-endian double: the Julian day number
//                (2000-01-01 is 2451545.0), as dBase writes it. Tags that
//                already hold days counted from 30 December 1899 (below
//                1,500,000; the earlier program's logbooks) keep that scale.
//                A blank date keys as -1E100, below every date; a tag of
//                another program keeps the key its blank records hold (one
//                that is no date, such as 21474835648.0 or 1E100, at either
//                end of the tag). DetectKeyForms and DetectBlankForm read
//                which forms a tag holds; rebuilds keep them.
//
// Equal keys stand in record-number order (FindInPage places an insertion
// by its record number among them).
//   other        the value bytes unchanged
//
// Comparison: character keys byte-wise (collation 2563) or by the locale
// collation of the index; BCD keys by sign, exponent and digits (bytes 0..9);
// doubles numerically (a NaN after every number); a descending tag negates
// every result. No comparison reads past the key length.
#include "engine/index/dbf_idxfile.h"

#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxcoll.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>

namespace dbf {

namespace {

constexpr const char* kModule = "dbf_idxfile";
constexpr size_t kPageSlack = 128;
constexpr int32_t kMaxDepth = 32;
constexpr int64_t kMaxWeight = int64_t(1) << 50;
constexpr double kJulianOfDayZero = 2415019.0; // Julian day number of 30 December 1899

size_t KeyTextLength(const uint8_t* p, int32_t max) {
    size_t n = 0;
    while (n < static_cast<size_t>(max) && p[n] != 0)
        ++n;
    return n;
}

int CompareDoubles(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareBcd(const uint8_t* p, const uint8_t* q) {
    const bool pn = p[1] & 0x80, qn = q[1] & 0x80;
    if (pn != qn) return pn ? -1 : 1;
    int r = 0;
    if (p[0] == q[0]) {
        for (int i = 2; i < 10 && r == 0; ++i)
            r = int(p[i]) - int(q[i]);
    } else if (p[0] == 0x34 && p[1] == 0x01) {
        r = -1;
    } else if (q[0] == 0x34 && q[1] == 0x01) {
        r = 1;
    } else {
        r = int(p[0]) - int(q[0]);
    }
    if (pn) r = -r;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------- page object

TIndexPage::TIndexPage(TIndexFile* file) : IndexFile(file) {
    PageBuffer.assign(static_cast<size_t>(file->RecordSize()) + kPageSlack, 0);
    ClearPage();
}

TIndexPage::~TIndexPage() {
    ChildPage.reset();
    try {
        WritePageBack();
    } catch (const EDbfWriteError&) {
        // A change whose write failed is taken back by its scope.
    }
}

uint8_t* TIndexPage::EntryAt(int32_t i) {
    rtl::Assert(i >= 0 && i <= IndexFile->MaxEntries(), kModule, "entry index within the page");
    return PageBuffer.data() + IndexFile->PageHeaderSize() +
           size_t(i) * size_t(IndexFile->EntrySize());
}

uint8_t* TIndexPage::KeyAt(int32_t i) {
    return EntryAt(i) + IndexFile->EntryOverhead();
}

uint8_t* TIndexPage::KeyOfCurrent() const {
    return CurrentEntry + IndexFile->EntryOverhead();
}

int32_t TIndexPage::EntryCount() const {
    return static_cast<int32_t>(rtl::GetLE32(PageBuffer.data()));
}

void TIndexPage::SetEntryCount(int32_t n) {
    rtl::PutLE32(PageBuffer.data(), static_cast<uint32_t>(n));
}

bool TIndexPage::BeforeFirst() const {
    return CurrentEntry == IndexFile->EntryBeforeFirst();
}
bool TIndexPage::AfterLast() const {
    return CurrentEntry == IndexFile->EntryAfterLast();
}

int32_t TIndexPage::Depth() const {
    int32_t d = 0;
    for (const TIndexPage* p = ParentPage; p; p = p->ParentPage)
        ++d;
    return d;
}

void TIndexPage::ClearPage() {
    std::fill(PageBuffer.begin(), PageBuffer.end(), 0);
    ChildPage.reset();
    ParentPage = nullptr;
    PageNo = -1;
    EntryIndex = -1;
    Weight = 1;
    Dirty = false;
    InnerLoaded = false;
    CurrentEntry = IndexFile->EntryBeforeFirst();
    RangeLowPage = 0;
    RangeHighPage = 0;
    RangeLowIndex = 0;
    RangeHighIndex = -1;
    LockCount = 0;
}

void TIndexPage::LoadPage(int32_t p) {
    if (p == PageNo && !IndexFile->LockingOn()) return;
    WritePageBack();
    rtl::Assert(LockCount == 0, kModule, "no lock held on a page being reloaded");
    PageNo = p;
    EntryIndex = -1;
    CurrentEntry = IndexFile->EntryBeforeFirst();
    auto fail = [&](const std::string& what) {
        std::fill(PageBuffer.begin(), PageBuffer.end(), 0);
        PageNo = 0;
        InnerLoaded = false;
        RangeLowIndex = 0;
        RangeHighIndex = -1;
        IndexFile->RaiseDamage(what);
    };
    if (p == 0) {
        // The pointer-only entry of an emptied inner page: an empty page
        // stands here until the level above drops it.
        std::fill(PageBuffer.begin(), PageBuffer.end(), 0);
        InnerLoaded = false;
        UpdateRangeIndexes(false);
        SelectEntry(RangeLowIndex);
        return;
    }
    if (p < IndexFile->FirstDataPage() || p >= IndexFile->RecordCount())
        fail(rtl::Format("page %d outside the file", p));
    for (const TIndexPage* a = ParentPage; a; a = a->ParentPage)
        if (a->PageNo == p) fail(rtl::Format("loop in the page links at page %d", p));
    IndexFile->ReadIndexPage(p, PageBuffer.data());
    const int32_t n = EntryCount();
    const int32_t max = IndexFile->MaxEntries();
    if (n < 0 || n > max) fail(rtl::Format("page %d holds %d entries (at most %d)", p, n, max));
    const bool inner = IsInnerPage();
    if (inner && n >= max)
        fail(rtl::Format("inner page %d holds %d keys (at most %d)", p, n, max - 1));
    if (!inner && ChildPage) fail(rtl::Format("leaf page %d above the leaf level", p));
    if (inner && !ChildPage && Depth() + 1 >= kMaxDepth)
        fail(rtl::Format("page %d lies deeper than %d levels", p, kMaxDepth));
    InnerLoaded = inner;
    UpdateRangeIndexes(inner);
    if (inner) {
        if (!ChildPage) {
            ChildPage = NewPage();
            ChildPage->SetParentPage(this);
        }
    } else {
        SelectEntry(RangeLowIndex);
    }
}

void TIndexPage::SelectEntry(int32_t i) {
    if (i == EntryIndex) return;
    if (i < RangeLowIndex) {
        CurrentEntry = IndexFile->EntryBeforeFirst();
        if (!Inner()) EntryIndex = RangeLowIndex - 1;
        return;
    }
    if (i > RangeHighIndex) {
        EntryIndex = RangeHighIndex + 1;
        CurrentEntry = IndexFile->EntryAfterLast();
        return;
    }
    EntryIndex = i;
    CurrentEntry = EntryAt(i);
    if (Inner()) LoadChildOfEntry();
}

void TIndexPage::LoadChildOfEntry() {
    if (ChildPage) ChildPage->LoadPage(ChildOfCurrent());
}

int TIndexPage::FindInPage(int32_t a) {
    int32_t lo = RangeLowIndex;
    int32_t hi = std::min(EntryCount(), IndexFile->MaxEntries());
    if (hi < lo) hi = lo;
    int r = 0;
    // The answers for entry hi and entry lo - 1 once the search has asked
    // about them (2: not asked), so that they are not asked again below.
    int atHi = 2, belowLo = 2;
    while (hi > lo) {
        const int32_t mid = lo + (hi - lo) / 2;
        r = IndexFile->CompareSearchKey(KeyAt(mid));
        if (r < 0 || (r == 0 && a != -3)) {
            hi = mid;
            atHi = r;
        } else {
            lo = mid + 1;
            belowLo = r;
        }
    }
    if (a == -3 && hi > RangeLowIndex) {
        const int32_t found = hi;
        PlaceAmongEqualKeys(hi, belowLo);
        if (hi != found) atHi = 2;
    }
    EntryIndex = -1;
    SelectEntry(hi);
    if (Inner()) return 0;
    if (hi > RangeHighIndex) return 1;
    r = atHi != 2 ? atHi : IndexFile->CompareSearchKey(KeyOfCurrent());
    if (a <= 0) return r;
    for (;;) {
        if (r != 0 || RecNoOfCurrent() == a) return r;
        ++EntryIndex;
        if (EntryIndex > RangeHighIndex) {
            CurrentEntry = IndexFile->EntryAfterLast();
            return 1;
        }
        CurrentEntry = EntryAt(EntryIndex);
        r = IndexFile->CompareSearchKey(KeyOfCurrent());
    }
}

// Equal keys stand in record-number order, as dBase keeps them (its own
// check counts another order as damage): an insertion goes before the first
// equal key of a higher record. `hi` stands after the last equal key of the
// page. In a leaf the equal run is searched by record number; in an inner
// page each entry of the run leads to a subtree whose last entry tells its
// highest record (the entry before `hi` first: appends go last).
// `beforeHi`: the comparison of the search key with the entry before `hi`
// when the caller has it, 2 when not.
void TIndexPage::PlaceAmongEqualKeys(int32_t& hi, int beforeHi) {
    if (beforeHi == 2) beforeHi = IndexFile->CompareSearchKey(KeyAt(hi - 1));
    if (beforeHi != 0) return;
    const int32_t recNo = IndexFile->InsertingRecNo();
    int32_t lo = RangeLowIndex, top = hi - 1;
    while (top > lo) { // first equal key
        const int32_t mid = lo + (top - lo) / 2;
        if (IndexFile->CompareSearchKey(KeyAt(mid)) <= 0)
            top = mid;
        else
            lo = mid + 1;
    }
    const bool inner = Inner();
    auto highest = [&](int32_t i) {
        return inner ? IndexFile->LastRecNoUnder(ChildOf(EntryAt(i))) : RecNoOf(EntryAt(i));
    };
    if (highest(hi - 1) < recNo) return;
    int32_t end = hi - 1;
    while (end > lo) {
        const int32_t mid = lo + (end - lo) / 2;
        if (highest(mid) > recNo)
            end = mid;
        else
            lo = mid + 1;
    }
    hi = end;
}

bool TIndexPage::OnEntry() const {
    return EntryIndex >= RangeLowIndex && EntryIndex <= RangeHighIndex &&
           !IndexFile->IsMarker(CurrentEntry);
}

int32_t TIndexPage::CurrentRecNo() const {
    return OnEntry() ? RecNoOfCurrent() : -1;
}

void TIndexPage::SetParentPage(TIndexPage* parent) {
    if (parent == ParentPage) return;
    ParentPage = parent;
    TIndexPage* bottom = this;
    while (bottom->ChildPage)
        bottom = bottom->ChildPage.get();
    bottom->RecomputeWeights();
}

void TIndexPage::RecomputeWeights() {
    for (TIndexPage* p = this; p; p = p->ParentPage) {
        p->Weight =
            p->ChildPage ? std::min(p->ChildPage->Weight * IndexFile->MaxEntries(), kMaxWeight) : 1;
    }
}

void TIndexPage::WritePageBack() {
    if (Dirty && PageNo > 0) {
        IndexFile->WriteIndexPage(PageNo, PageBuffer.data());
        Dirty = false;
    }
}

void TIndexPage::WriteTreeBack() {
    for (TIndexPage* p = this; p; p = p->ChildPage.get())
        p->WritePageBack();
}

// ---------------------------------------------------------------- layouts

std::unique_ptr<TIndexPage> TMdxPage::NewPage() const {
    return std::make_unique<TMdxPage>(IndexFile);
}

int32_t TMdxPage::ChildOf(const uint8_t* e) const {
    return static_cast<int32_t>(rtl::GetLE32(e));
}
int32_t TMdxPage::RecNoOf(const uint8_t* e) const {
    return static_cast<int32_t>(rtl::GetLE32(e));
}

bool TMdxPage::IsInnerPage() const {
    const int32_t n = EntryCount();
    const int32_t max = IndexFile->MaxEntries();
    if (n < 0 || n >= max) return false;
    const uint8_t* e = PageBuffer.data() + IndexFile->PageHeaderSize() +
                       size_t(n) * size_t(IndexFile->EntrySize());
    return rtl::GetLE32(e) != 0;
}

void TMdxPage::SetPointers(uint8_t* e, int32_t recNo, int32_t child) {
    rtl::Assert(!IndexFile->IsMarker(e), kModule, "pointers stored into a page entry");
    rtl::PutLE32(e, static_cast<uint32_t>(ChildPage ? child : recNo));
}

std::unique_ptr<TIndexPage> TNdxPage::NewPage() const {
    return std::make_unique<TNdxPage>(IndexFile);
}

int32_t TNdxPage::ChildOf(const uint8_t* e) const {
    return static_cast<int32_t>(rtl::GetLE32(e));
}
int32_t TNdxPage::RecNoOf(const uint8_t* e) const {
    return static_cast<int32_t>(rtl::GetLE32(e + 4));
}

bool TNdxPage::IsInnerPage() const {
    return rtl::GetLE32(PageBuffer.data() + IndexFile->PageHeaderSize()) != 0;
}

void TNdxPage::SetPointers(uint8_t* e, int32_t recNo, int32_t child) {
    rtl::Assert(!IndexFile->IsMarker(e), kModule, "pointers stored into a page entry");
    rtl::PutLE32(e, static_cast<uint32_t>(child));
    rtl::PutLE32(e + 4, static_cast<uint32_t>(recNo));
}

// ---------------------------------------------------------------- keys

void TIndexFile::ConfigureComparison() {
    LoadLayout();
    const uint8_t* h = SelectedHeaderV;
    // Bytes 8..11 of an NDX header are reserved in dBase III, and other
    // programs keep a count there (2001 for 2000 keys reads as 0xD1); only a
    // header this engine wrote has its flags byte there.
    DescendingV = (IsMdx() || NdxHeaderIsOwn(h)) && (h[8] & 0x08) != 0;
    UniqueModeV = UniqueModeOf(h);
    if (KeyTypeV == 'C') {
        CompareKind = CollationV == kBinaryCollation ? TCompareKind::Binary : TCompareKind::Locale;
    } else if (IsMdx() && (KeyTypeV == 'N' || KeyTypeV == 'F')) {
        CompareKind = KeyLen >= 10 ? TCompareKind::Bcd : TCompareKind::Bytes;
    } else {
        CompareKind = KeyLen >= 8 ? TCompareKind::Float : TCompareKind::Bytes;
    }
    TTagSlot* slot = SelectedSlot();
    if (!slot) return;
    if (!slot->FormsKnown) DetectKeyForms(*slot);
    if (CompareKind == TCompareKind::Locale && slot->ByteOrder) CompareKind = TCompareKind::Binary;
}

uint8_t TIndexFile::UniqueModeOf(const uint8_t* h) const {
    if (IsMdx()) return (h[8] & 0x20) ? 2 : ((h[8] & 0x40) ? 1 : 0);
    // Uniqueness is byte 23 in every NDX file.
    return h[23] == 0x21 ? 2 : (h[23] != 0 ? 1 : 0);
}

namespace {

constexpr double kBlankFormLimit = 1.0e99;  // keys this large (or NaN) are blank dates
constexpr double kJulianScaleLimit = 1.5e6; // Julian day numbers of real dates lie above
// Day numbers of 0001-01-01 and 9999-12-31 (days since 30 December 1899):
// keys outside, on either scale, are no dates.
constexpr double kFirstDay = -693593.0, kLastDay = 2958465.0;

bool BlankDateForm(double v) {
    return std::isnan(v) || std::fabs(v) >= kBlankFormLimit;
}

bool DateOnEitherScale(double v) {
    return v >= kFirstDay - 1 && v <= kLastDay + kJulianOfDayZero + 1;
}

int CompareBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

} // namespace

// Tags written by other programs (or by the earlier program of this system)
// may build their keys in another form than this engine would: date keys
// counting days from 30 December 1899 instead of Julian day numbers, blank
// dates under a key of their own, character keys in byte order under a
// language driver whose collation is a locale's. The forms are read from
// the stored keys once per opening -- the root page and the first and last
// leaves, and for the order of character keys the whole leaf level when
// that sample orders alike both ways -- and only read.
//
// The whole leaf level is read only when its answer is needed: while the
// stored keys seen order alike both ways, every comparison that gives the
// same answer both ways is answered without it (the tag's order is then
// consistent with either, and stays so: a key placed by such comparisons
// stands where both orders put it). The first comparison whose two answers
// differ, or a caller that asks for the order kind itself, reads the leaf
// level then (SettleKeyOrder). The order kind also decides whether search
// keys are put into the collation's code page: while it waits, a search key
// is translated only when each of its bytes stands for itself in both code
// pages (so that it is right either way), and any other settles it first.
// A tag whose code pages differ and have no byte map is settled at once.
void TIndexFile::DetectKeyForms(TTagSlot& slot) {
    slot.FreshForms();
    slot.BlankKnown = false;
    const bool dates = CompareKind == TCompareKind::Float && (KeyTypeV == 'D' || !IsMdx());
    const bool chars = CompareKind == TCompareKind::Locale;
    if (!dates && !chars) return;
    const int32_t root = static_cast<int32_t>(rtl::GetLE32(SelectedHeaderV));
    using TRun = std::vector<std::vector<uint8_t>>;
    std::vector<TRun> runs; // each in stored order: root keys, first leaf, last leaf
    auto keysOf = [&](const std::vector<uint8_t>& page, int32_t n) {
        TRun run;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t* k = page.data() + PageHeaderSizeV + size_t(i) * size_t(EntrySizeV) +
                               size_t(EntryOverheadV);
            run.emplace_back(k, k + KeyLen);
            run.back().resize(kKeyArea, 0);
        }
        return run;
    };
    std::vector<uint8_t> page;
    int32_t n = 0;
    bool inner = false;
    if (!PeekTreePage(root, page, n, inner)) return;
    runs.push_back(keysOf(page, n));
    if (inner) {
        for (int side = 0; side < 2; ++side) {
            std::vector<uint8_t> p = page;
            int32_t pn = n;
            bool pi = inner;
            for (int depth = 0; pi && depth < 32; ++depth) {
                const int32_t at = side == 0 ? 0 : pn;
                const int32_t child = static_cast<int32_t>(
                    rtl::GetLE32(p.data() + PageHeaderSizeV + size_t(at) * size_t(EntrySizeV)));
                std::vector<uint8_t> next;
                if (!PeekTreePage(child, next, pn, pi)) {
                    pi = true;
                    break;
                }
                p.swap(next);
            }
            if (!pi) runs.push_back(keysOf(p, pn));
        }
    }
    if (dates) {
        for (const TRun& run : runs)
            for (const auto& k : run) {
                const double v = rtl::GetLEDouble(k.data());
                if (BlankDateForm(v) || !DateOnEitherScale(v)) continue;
                slot.DaysSince1899 = IsMdx() && v < kJulianScaleLimit;
                return;
            }
        return;
    }
    const int evidence = SampleOrderEvidence(runs);
    PrepareCollation(); // the byte map that search keys may wait with
    if (evidence != 0)
        slot.ByteOrder = evidence > 0;
    else if (TranslateIdentity || !TranslateMap.empty())
        slot.OrderPending = true; // the collation until a comparison tells otherwise
    else
        slot.ByteOrder = LeafLevelInByteOrder();
}

int TIndexFile::JudgeNeighbours(const uint8_t* a, const uint8_t* b, int32_t& aPlain,
                                int32_t& bPlain) {
    int byBytes = CompareBytes(a, b, KeyLen);
    if (DescendingV) byBytes = -byBytes;
    if (byBytes > 0) return -1;
    if (byBytes == 0) return 0;
    // Plain keys told by their bytes order alike both ways.
    PrepareCollation();
    if (KeyCollator && KeyCollator->PlainBytes()) {
        if (aPlain == kPlainUnknown) aPlain = TKeyCollator::PlainLength(a, KeyLen);
        if (aPlain >= 0 && bPlain == kPlainUnknown) bPlain = TKeyCollator::PlainLength(b, KeyLen);
        if (aPlain >= 0 && bPlain >= 0) return 0;
    }
    return CompareKeys(a, b) > 0 ? 1 : 0;
}

int TIndexFile::SampleOrderEvidence(const std::vector<std::vector<std::vector<uint8_t>>>& runs) {
    // A pair of neighbours that only byte order puts in this order, or only
    // the collation: evidence for one of the two; the collation wins a tie.
    bool byteEvidence = false;
    for (const auto& run : runs)
        for (size_t i = 1; i < run.size(); ++i) {
            int32_t aPlain = kPlainUnknown, bPlain = kPlainUnknown;
            const int e = JudgeNeighbours(run[i - 1].data(), run[i].data(), aPlain, bPlain);
            if (e < 0) return -1;
            byteEvidence = byteEvidence || e > 0;
        }
    return byteEvidence ? 1 : 0;
}

bool TIndexFile::LeafLevelInByteOrder() {
    // Every pair of neighbours of the leaf level is asked, in stored order,
    // until one tells. Keys are judged where they lie in the page (a page
    // read with PeekTreePage has an entry of zeros after its last); the last
    // key of a leaf is carried over to the next one.
    std::array<uint8_t, kKeyArea> previous{};
    bool havePrevious = false;
    int32_t previousPlain = kPlainUnknown; // the plain length of the key before, once known
    std::unordered_set<int32_t> visited;
    struct TLevel {
        std::vector<uint8_t> Page;
        int32_t Count = 0, Next = 0;
    };
    std::vector<TLevel> path;
    auto enter = [&](int32_t p) {
        if (path.size() >= 32 || !visited.insert(p).second) return 0;
        TLevel level;
        bool inner = false;
        if (!PeekTreePage(p, level.Page, level.Count, inner)) return 0;
        const uint8_t* first = level.Page.data() + PageHeaderSizeV;
        if (inner) {
            path.push_back(std::move(level));
            return 0;
        }
        for (int32_t i = 0; i < level.Count; ++i) {
            const uint8_t* k = first + size_t(i) * size_t(EntrySizeV) + size_t(EntryOverheadV);
            int32_t plain = kPlainUnknown;
            if (havePrevious) {
                const int e = JudgeNeighbours(i == 0 ? previous.data() : k - EntrySizeV, k,
                                              previousPlain, plain);
                if (e != 0) return e;
            }
            havePrevious = true;
            previousPlain = plain;
        }
        if (level.Count > 0)
            std::memcpy(previous.data(),
                        first + size_t(level.Count - 1) * size_t(EntrySizeV) +
                            size_t(EntryOverheadV),
                        size_t(KeyLen));
        return 0;
    };
    int evidence = enter(static_cast<int32_t>(rtl::GetLE32(SelectedHeaderV)));
    while (evidence == 0 && !path.empty()) {
        TLevel& top = path.back();
        if (top.Next > top.Count) {
            path.pop_back();
            continue;
        }
        const uint8_t* e =
            top.Page.data() + PageHeaderSizeV + size_t(top.Next) * size_t(EntrySizeV);
        ++top.Next;
        evidence = enter(static_cast<int32_t>(rtl::GetLE32(e)));
    }
    return evidence > 0;
}

void TIndexFile::SettleKeyOrder() {
    TTagSlot* slot = SelectedSlot();
    if (!slot || !slot->OrderPending) return;
    slot->OrderPending = false; // the leaf level is judged by the collation alone
    slot->ByteOrder = LeafLevelInByteOrder();
    if (CompareKind == TCompareKind::Locale && slot->ByteOrder) CompareKind = TCompareKind::Binary;
}

void TIndexFile::DetectBlankForm(TTagSlot& slot) {
    slot.BlankKnown = true;
    slot.KeepsBlank = false;
    if (CompareKind != TCompareKind::Float || (KeyTypeV != 'D' && IsMdx()) || KeyLen < 8) return;
    if (!SelectedParser || SelectedParser->ValueType() != vkDateTime) return;
    // The entries at both ends of the tag: a blank key of another program
    // sorts before or after every date. Its record says whether it is one.
    std::vector<uint8_t> record;
    auto endEntry = [&](bool last) {
        int32_t p = static_cast<int32_t>(rtl::GetLE32(SelectedHeaderV));
        std::vector<uint8_t> page;
        for (int depth = 0; depth < 32; ++depth) {
            int32_t count = 0;
            bool inner = false;
            if (!PeekTreePage(p, page, count, inner)) return;
            const uint8_t* first = page.data() + PageHeaderSizeV;
            if (inner) {
                p = static_cast<int32_t>(
                    rtl::GetLE32(first + size_t(last ? count : 0) * size_t(EntrySizeV)));
                continue;
            }
            if (count == 0) return;
            const uint8_t* e = first + size_t(last ? count - 1 : 0) * size_t(EntrySizeV);
            const int32_t recNo = static_cast<int32_t>(rtl::GetLE32(IsMdx() ? e : e + 4));
            const uint8_t* key = e + EntryOverheadV;
            const double v = rtl::GetLEDouble(key);
            if (v == kBlankDateKey || (DateOnEitherScale(v) && !std::isnan(v))) return;
            bool blank;
            if (Link && Link->CopyRecord(recNo, record))
                blank = SelectedParser->EvaluateRecord(record.data()).Blank;
            else
                blank = BlankDateForm(v); // no record to ask: a key no date has
            if (!blank) return;
            slot.KeepsBlank = true;
            std::memcpy(slot.BlankKey.data(), key, 8);
            return;
        }
    };
    endEntry(!DescendingV);
    if (!slot.KeepsBlank) endEntry(DescendingV);
}

void TIndexFile::EnsureKeyForms() {
    TTagSlot* slot = SelectedSlot();
    if (!slot) return;
    if (!slot->FormsKnown) ConfigureComparison();
    SettleKeyOrder();
    if (!slot->BlankKnown) DetectBlankForm(*slot);
}

bool TIndexFile::DateKeysJulian() {
    TTagSlot* slot = SelectedSlot();
    if (slot && !slot->FormsKnown) ConfigureComparison();
    return !(IsMdx() && slot && slot->DaysSince1899);
}

bool TIndexFile::CharKeysInByteOrder() {
    TTagSlot* slot = SelectedSlot();
    if (slot && !slot->FormsKnown) ConfigureComparison();
    SettleKeyOrder();
    return KeyTypeV == 'C' && slot && slot->ByteOrder;
}

void TIndexFile::DateKey(double day, bool blank, uint8_t* key) {
    TTagSlot* slot = SelectedSlot();
    if (blank && slot && !slot->BlankKnown) DetectBlankForm(*slot);
    uint8_t bytes[8];
    if (blank && slot && slot->KeepsBlank) {
        std::memcpy(bytes, slot->BlankKey.data(), 8);
    } else {
        rtl::PutLEDouble(bytes,
                         blank ? kBlankDateKey : day + (DateKeysJulian() ? kJulianOfDayZero : 0.0));
    }
    std::memset(key, 0, static_cast<size_t>(KeyLen) + 1);
    std::memcpy(key, bytes, static_cast<size_t>(std::min<int32_t>(KeyLen, 8)));
}

bool TIndexFile::OlderBlankDateKey(const uint8_t* key, uint8_t* older, bool forRemoval) {
    if (CompareKind != TCompareKind::Float || (KeyTypeV != 'D' && IsMdx())) return false;
    TTagSlot* slot = SelectedSlot();
    if (forRemoval && slot && slot->KeepsBlank && std::memcmp(key, slot->BlankKey.data(), 8) == 0) {
        std::memset(older, 0, static_cast<size_t>(KeyLen) + 1);
        uint8_t bytes[8];
        rtl::PutLEDouble(bytes, kBlankDateKey);
        std::memcpy(older, bytes, static_cast<size_t>(std::min<int32_t>(KeyLen, 8)));
        return true;
    }
    // Only this engine's low blank key replaced day 0; Julian MDX tags are
    // this engine's own newer ones or keep another program's blank key.
    if (rtl::GetLEDouble(key) != kBlankDateKey) return false;
    if (IsMdx() && DateKeysJulian()) return false;
    std::memset(older, 0, static_cast<size_t>(KeyLen) + 1);
    uint8_t bytes[8];
    rtl::PutLEDouble(bytes, IsMdx() ? 0.0 : kJulianOfDayZero);
    std::memcpy(older, bytes, static_cast<size_t>(std::min<int32_t>(KeyLen, 8)));
    return true;
}

void TIndexFile::DateSearchKey(double day, uint8_t* key) {
    DateKey(day, false, key);
}

void TIndexFile::TextSearchKey(std::string_view text, uint8_t* key) {
    const size_t len = static_cast<size_t>(std::max<int32_t>(KeyLen, 0));
    const size_t n = std::min(text.size(), len);
    std::memcpy(key, text.data(), n);
    std::memset(key + n, ' ', len - n);
    key[len] = 0;
    if (KeyTypeV == 'C') TranslateKeyText(key, key);
}

std::string TIndexFile::DescribeKeyForm() {
    TTagSlot* slot = SelectedSlot();
    if (!slot) return {};
    EnsureKeyForms();
    if (KeyTypeV == 'C') {
        if (CollationV == kBinaryCollation) return "character keys in byte order";
        if (slot->ByteOrder)
            return "character keys stored in byte order, not in the collation of the language "
                   "driver: compared by bytes";
        char text[64];
        std::snprintf(text, sizeof text, "character keys in the collation of locale 0x%04X",
                      unsigned(CollationV));
        return text;
    }
    if (CompareKind == TCompareKind::Float && (KeyTypeV == 'D' || !IsMdx())) {
        std::string s = DateKeysJulian() ? "date keys are Julian day numbers"
                                         : "date keys count days from 1899-12-30";
        if (slot->KeepsBlank) {
            const double v = rtl::GetLEDouble(slot->BlankKey.data());
            const bool last = (std::isnan(v) || v > 0) != DescendingV;
            char number[32];
            std::snprintf(number, sizeof number, "%.17g", v);
            s += rtl::Format("; blank dates sort %s (key %s)", last ? "last" : "first", number);
        }
        return s;
    }
    return {};
}

bool TIndexFile::KeepsOwnForms() {
    TTagSlot* slot = SelectedSlot();
    if (!slot) return true;
    EnsureKeyForms();
    return !slot->DaysSince1899 && !slot->ByteOrder && !slot->KeepsBlank;
}

void TIndexFile::TranslateKeyText(const uint8_t* source, uint8_t* dest) {
    const size_t n = static_cast<size_t>(KeyLen);
    if (n == 0) return;
    // Keys compared by bytes are compared as stored, in the table's code page.
    if (TranslateIdentity || CompareKind == TCompareKind::Binary) {
        if (source != dest) std::memmove(dest, source, n);
        return;
    }
    PrepareCollation();
    if (!TranslateMap.empty()) {
        const TTagSlot* slot = SelectedSlot();
        if (slot && slot->OrderPending && !KeepsBytes(source)) {
            SettleKeyOrder();
            if (CompareKind == TCompareKind::Binary) {
                if (source != dest) std::memmove(dest, source, n);
                return;
            }
        }
        for (size_t i = 0; i < n; ++i)
            dest[i] = TranslateMap[source[i]];
    } else {
        TranslateCodePage(CodePage, CollationCodePageV, reinterpret_cast<const char*>(source),
                          static_cast<int>(n), reinterpret_cast<char*>(dest));
    }
}

int TIndexFile::CompareChar(const uint8_t* a, const uint8_t* b, bool translateBoth) {
    if (CompareKind == TCompareKind::Binary) {
        for (int32_t i = 0; i < KeyLen; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
            if (a[i] == 0) return 0;
        }
        return 0;
    }
    const TTagSlot* slot = SelectedSlot();
    if (slot && slot->OrderPending) {
        // Whether the tag is in byte order is not known yet: an answer that
        // both orders give stands; the first that differs settles it.
        if (TranslateIdentity || (!TranslateMap.empty() && (translateBoth || KeepsBytes(a)))) {
            const int byCollation = CompareCollated(a, b, translateBoth);
            if (CompareBytes(a, b, KeyLen) == byCollation) return byCollation;
        }
        SettleKeyOrder();
        return CompareChar(a, b, translateBoth);
    }
    return CompareCollated(a, b, translateBoth);
}

bool TIndexFile::KeepsBytes(const uint8_t* key) const {
    for (int32_t i = 0; i < KeyLen && key[i] != 0; ++i)
        if (TranslateMap[key[i]] != key[i]) return false;
    return true;
}

int32_t TIndexFile::SearchPlainLength(const uint8_t* key) {
    const size_t n = static_cast<size_t>(KeyLen);
    if (PlainSearchKeyLength != KeyLen || std::memcmp(key, PlainSearchKey.data(), n) != 0) {
        std::memcpy(PlainSearchKey.data(), key, n);
        PlainSearchKeyLength = KeyLen;
        PlainSearchLength = TKeyCollator::PlainLength(key, KeyLen);
    }
    return PlainSearchLength;
}

int TIndexFile::CompareCollated(const uint8_t* a, const uint8_t* b, bool translateBoth) {
    PrepareCollation();
    if (KeyCollator) {
        // A search key meets many stored keys in a row: it is told once.
        if (!translateBoth && KeyCollator->PlainBytes())
            return KeyCollator->Compare(a, SearchPlainLength(a), b, KeyLen, true);
        return KeyCollator->Compare(a, b, KeyLen, !translateBoth);
    }
    if (translateBoth) {
        TranslateKeyText(a, CompareA.data());
        a = CompareA.data();
    }
    TranslateKeyText(b, CompareB.data());
    b = CompareB.data();
    std::string_view sa(reinterpret_cast<const char*>(a), KeyTextLength(a, KeyLen));
    std::string_view sb(reinterpret_cast<const char*>(b), KeyTextLength(b, KeyLen));
    int r =
        nls::CompareLocale(static_cast<uint32_t>(CollationV), CollationCodePageV, false, sa, sb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

int CompareRest(const uint8_t* a, const uint8_t* b, int32_t from, int32_t to) {
    if (to <= from) return 0;
    int r = std::memcmp(a + from, b + from, static_cast<size_t>(to - from));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

} // namespace

int TIndexFile::CompareKeys(const uint8_t* a, const uint8_t* b) {
    int r;
    switch (CompareKind) {
    case TCompareKind::Binary:
    case TCompareKind::Locale:
        r = CompareChar(a, b, true);
        break;
    case TCompareKind::Bcd:
        r = CompareBcd(a, b);
        break;
    case TCompareKind::Float:
        r = CompareDoubles(rtl::GetLEDouble(a), rtl::GetLEDouble(b));
        if (r == 0) r = CompareRest(a, b, 8, KeyLen);
        break;
    default:
        r = CompareRest(a, b, 0, KeyLen);
        break;
    }
    return DescendingV ? -r : r;
}

int TIndexFile::CompareSearchKey(const uint8_t* entryKey) {
    const uint8_t* s = SearchKey ? SearchKey : MarkerBefore.data();
    int r;
    switch (CompareKind) {
    case TCompareKind::Binary:
    case TCompareKind::Locale:
        r = CompareChar(s, entryKey, false);
        break;
    case TCompareKind::Bcd:
        r = CompareBcd(s, entryKey);
        break;
    case TCompareKind::Float:
        r = CompareDoubles(rtl::GetLEDouble(s), rtl::GetLEDouble(entryKey));
        if (r == 0) r = CompareRest(s, entryKey, 8, KeyLen);
        break;
    default:
        r = CompareRest(s, entryKey, 0, KeyLen);
        break;
    }
    return DescendingV ? -r : r;
}

const uint8_t* TIndexFile::EncodeNumericKey(const uint8_t* value, TValueKind kind) {
    if (KeyTypeV != 'N' && KeyTypeV != 'F') return value;
    if (!IsMdx()) {
        if (kind == vkInteger) {
            rtl::PutLEDouble(FloatKeyBuffer.data(),
                             double(static_cast<int32_t>(rtl::GetLE32(value))));
            return FloatKeyBuffer.data();
        }
        if (kind == vkLargeInt) {
            rtl::PutLEDouble(FloatKeyBuffer.data(),
                             double(static_cast<int64_t>(rtl::GetLE64(value))));
            return FloatKeyBuffer.data();
        }
        return value;
    }
    char digits[24];
    int n = 0;
    int e = 0;
    bool negative = false;
    if (kind == vkInteger || kind == vkLargeInt) {
        int64_t v = kind == vkInteger ? int64_t(static_cast<int32_t>(rtl::GetLE32(value)))
                                      : static_cast<int64_t>(rtl::GetLE64(value));
        negative = v < 0;
        uint64_t u = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        char rev[24];
        int k = 0;
        while (u != 0) {
            rev[k++] = char('0' + u % 10);
            u /= 10;
        }
        for (int i = 0; i < k; ++i)
            digits[i] = rev[k - 1 - i];
        n = k;
        e = k;
    } else {
        double d = rtl::GetLEDouble(value);
        if (std::isnan(d)) d = 0;
        negative = d < 0;
        if (std::isinf(d)) {
            std::memset(digits, '9', 15);
            n = 15;
            e = 203;
        } else if (d != 0) {
            char text[40];
            std::snprintf(text, sizeof text, "%.14e", std::fabs(d));
            // d.dddddddddddddde[+-]xx
            digits[n++] = text[0];
            for (const char* p = text + 2; *p >= '0' && *p <= '9'; ++p)
                digits[n++] = *p;
            const char* ex = std::strchr(text, 'e');
            e = (ex ? std::atoi(ex + 1) : 0) + 1;
        }
    }
    while (n > 0 && digits[n - 1] == '0')
        --n;
    e = std::clamp(e, -52, 203);
    uint8_t* b = BcdKeyBuffer.data();
    std::memset(b, 0, 12);
    b[0] = static_cast<uint8_t>(e + 52);
    // Byte 1 as dBase writes it: bit 0 set, bits 2..6 the count of digits
    // from the first significant one to the last non-zero one or to the
    // units place, whichever is further (1 -> 1, 1.5 -> 2, 1000000 -> 7);
    // below 0.1 the zeros between the point and the first significant digit
    // count too (0.5 -> 1, 0.05 -> 2, -0.001 -> 3); bit 7 the sign.
    // Comparisons read only the sign from it.
    const int counted = std::clamp(e > 0 ? std::max(n, e) : n - e, 0, 31);
    b[1] = static_cast<uint8_t>((counted << 2) | 1 | (negative ? 0x80 : 0));
    for (int i = 0; i < n && i < 20; ++i) {
        const uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
        b[2 + i / 2] |= (i % 2 == 0) ? uint8_t(digit << 4) : digit;
    }
    return b;
}

const uint8_t* TIndexFile::BuildKey(const uint8_t* record, int32_t recNo) {
    std::fill(KeyBuffer.begin(), KeyBuffer.end(), 0);
    if (!SelectedParser) return KeyBuffer.data();
    SelectedParser->SetRecordNumber(recNo);
    const TKeyValue v = SelectedParser->EvaluateRecord(record);
    const TValueKind kind = SelectedParser->ValueType();
    const int32_t length = v.Data ? std::max<int32_t>(v.Length, 0) : 0;
    if (KeyTypeV == 'C' && kind == vkDateTime) {
        // A character tag over a date (other programs' NDX files): the key is
        // the date as DTOS gives it, YYYYMMDD, a blank date 8 blanks.
        char text[9] = "        ";
        double day = 0;
        if (v.Data && length >= 8) day = rtl::GetLEDouble(v.Data);
        int y = 0, m = 0, d = 0;
        if (!v.Blank) rtl::DecodeDate(day, y, m, d);
        if (!v.Blank && y > 0) {
            FormatIntFixed(y, 4, '0', text);
            FormatIntFixed(m, 2, '0', text + 4);
            FormatIntFixed(d, 2, '0', text + 6);
        }
        std::memcpy(KeyBuffer.data(), text, static_cast<size_t>(std::min(KeyLen, 8)));
        return KeyBuffer.data();
    }
    if (KeyTypeV == 'C') {
        const int32_t n = std::min(KeyLen, length);
        // The text up to its first zero (the rest of the key stays zero).
        if (n > 0) {
            const void* end = std::memchr(v.Data, 0, size_t(n));
            const size_t m = end ? size_t(static_cast<const uint8_t*>(end) - v.Data) : size_t(n);
            std::memcpy(KeyBuffer.data(), v.Data, m);
        }
        // A text shorter than the key (TRIM(NAME)) is padded with blanks, as
        // dBase pads it.
        if (!SelectedParser->HasFixedLength())
            std::fill(KeyBuffer.begin() + n, KeyBuffer.begin() + std::max(n, KeyLen), ' ');
        return KeyBuffer.data();
    }
    uint8_t raw[8] = {};
    std::memcpy(raw, v.Data ? v.Data : raw, static_cast<size_t>(std::min<int32_t>(length, 8)));
    if (kind == vkDateTime && (KeyTypeV == 'D' || !IsMdx())) {
        DateKey(rtl::GetLEDouble(raw), v.Blank, KeyBuffer.data());
        return KeyBuffer.data();
    }
    const uint8_t* key = EncodeNumericKey(raw, kind);
    int32_t produced;
    if (key == BcdKeyBuffer.data())
        produced = 12;
    else if (key == FloatKeyBuffer.data())
        produced = 8;
    else
        produced = std::min<int32_t>(length, 8);
    std::memcpy(KeyBuffer.data(), key, static_cast<size_t>(std::min(produced, KeyLen)));
    return KeyBuffer.data();
}

const uint8_t* TIndexFile::SearchCopy(const uint8_t* key) {
    if (KeyTypeV == 'C') {
        TranslateKeyText(key, SearchBuffer.data());
    } else if (key != SearchBuffer.data()) {
        std::memmove(SearchBuffer.data(), key, static_cast<size_t>(KeyLen));
    }
    SearchBuffer[size_t(KeyLen)] = 0;
    return SearchBuffer.data();
}

// ---------------------------------------------------------------- search

TIndexPage* TIndexFile::SelectedLeaf() const {
    TIndexPage* p = SelectedRootV;
    while (p && p->ChildPage)
        p = p->ChildPage.get();
    return p;
}

void TIndexFile::RefreshTagHeader() {
    if (!SelectedRootV) return;
    if (IsMdx()) {
        if (TagHeaderPage < FirstDataPage() || TagHeaderPage >= RecordCount())
            RaiseDamage(rtl::Format("tag %s header at block %d", TagNameV, TagHeaderPage));
        ReadIndexPage(TagHeaderPage, SelectedHeaderV);
    } else {
        LoadHeader();
    }
    ClampKeyLength(SelectedHeaderV);
    ConfigureComparison();
    const int32_t root = static_cast<int32_t>(rtl::GetLE32(SelectedHeaderV));
    if (root < FirstDataPage()) RaiseDamage(rtl::Format("root page %d", root));
    SelectedRootV->LoadPage(root);
}

int TIndexFile::DescendToKey(bool insert) {
    if (!SelectedRootV) return 1;
    if (LockingOn()) RefreshTagHeader();
    const int32_t a = UniqueModeV != 0 ? -2 : (insert ? -3 : SearchRecNo);
    TIndexPage* page = SelectedRootV;
    int r = 1;
    // Equal keys may go on over many leaves, but a sound tree has no more
    // leaves than the file has pages.
    int32_t continuedLeaves = 0;
    while (page) {
        r = page->FindInPage(a);
        TIndexPage* next = nullptr;
        bool continued = false;
        if (page->Inner()) {
            next = page->ChildPage.get();
        } else if (r > 0 && a > 0) {
            // Equal keys go on in the next leaf: search on from the nearest
            // ancestor that has a following entry.
            TIndexPage* anc = page->ParentPage;
            while (anc && anc->EntryIndex >= anc->RangeHighIndex)
                anc = anc->ParentPage;
            if (anc) {
                if (++continuedLeaves > RecordCount())
                    RaiseDamage(rtl::Format("a search of tag %s passes more leaves than the file "
                                            "holds (pages shared or in a circle)",
                                            TagNameV));
                anc->SelectEntry(anc->EntryIndex + 1);
                anc->ChildPage->DescendToLow();
                next = anc->ChildPage.get();
                continued = true;
            }
        }
        if (insert && !continued) {
            const int32_t n = page->EntryCount();
            const bool full = page->Inner() ? n >= MaxEntriesV - 1 : n >= MaxEntriesV;
            if (full) page->SplitPage();
        }
        // A leaf above the level of the other leaves: the tree is damaged.
        if (!next && page->ChildPage)
            RaiseDamage(rtl::Format("page %d ends a path above the leaf level", page->PageNo));
        page = next;
    }
    return r;
}

int TIndexFile::LocateKey(int32_t recNo, const uint8_t* key) {
    SearchRecNo = recNo;
    SearchKey = key;
    return DescendToKey(false);
}

bool TIndexFile::SeekKey(const uint8_t* key, int mode) {
    if (!SelectedRootV) return false;
    TWalkScope walk(*this);
    // The key may live in a buffer that searching reuses.
    std::array<uint8_t, kKeyArea> copy{};
    std::memcpy(copy.data(), key, static_cast<size_t>(KeyLen));
    const int32_t saved = GetSequentialNo();
    const int r = LocateKey(-2, copy.data());
    bool ok = false;
    switch (mode) {
    case 0:
        ok = r == 0;
        break;
    case 1:
        ok = r <= 0;
        break;
    case 2:
        if (r != 0) {
            ok = r < 0;
        } else {
            for (;;) {
                if (!StepForward()) break;
                if (CompareWithCurrent(copy.data()) != 0) {
                    ok = true;
                    break;
                }
            }
        }
        break;
    default:
        break;
    }
    if (!ok) SetSequentialNo(saved);
    return ok;
}

int TIndexFile::CompareWithCurrent(const uint8_t* key) {
    TIndexPage* leaf = SelectedLeaf();
    if (!leaf || leaf->BeforeFirst()) return 1;
    if (leaf->AfterLast()) return -1;
    SearchKey = key;
    return CompareSearchKey(leaf->KeyOfCurrent());
}

void TIndexFile::PositionOnRecord(int32_t recNo) {
    if (!SelectedRootV || !Link) return;
    if (CurrentRecNo() == recNo) return;
    const uint8_t* record = Link->ReadRecord(recNo);
    if (!record) return;
    SearchKey = SearchCopy(BuildKey(record, recNo));
    SearchRecNo = recNo;
    DescendToKey(false);
}

int32_t TIndexFile::CurrentRecNo() const {
    TIndexPage* leaf = SelectedLeaf();
    return leaf ? leaf->CurrentRecNo() : -1;
}

const uint8_t* TIndexFile::CurrentKey() const {
    TIndexPage* leaf = SelectedLeaf();
    if (!leaf || !leaf->OnEntry()) return nullptr;
    return leaf->KeyOfCurrent();
}

} // namespace dbf
