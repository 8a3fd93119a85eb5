// Filling whole tags at once.
//
// A tag filled record by record grows by splits and ends with pages about
// half full. An empty tag filled from all records at once gets its keys
// sorted and its tree written leaves first, left to right, then each inner
// level over the one below, up to the root, in pages of the usual layout
// (dbf_idxpage.cpp):
//   leaf    n entries (record, key), n <= maximum entries; the pointer bytes
//           of the slot after the last entry stay zero (the page is written
//           from zeros), as the MDX inner/leaf test needs
//   inner   n keys over n + 1 children, n + 1 <= maximum entries; the key of
//           entry i, the pointer-only entry n included, is the last key
//           under child i
// Each level spreads its entries evenly over as few pages as can hold them,
// so every page but a lone root is at least half full. The root takes the
// page of the empty root the reset tag has; the other pages come from
// AllocatePage as they are written (leaves first), so the file grows as it
// does record by record, only by fewer pages.
//
// The entries are those record-by-record insertion makes: ordered by the
// tag's comparator (descending tags reversed), equal keys in record order; a
// unique tag keeps the first record of a key; a primary tag leaves deleted
// records out and refuses a second record with a key, naming the first, at
// the same record (the lowest such record over all tags being filled) as
// insertion would. Sorting compares byte strings that order as the
// comparator does (character keys by the collator's sort keys, numbers by
// an order-preserving form of their bytes); the result is checked against
// the comparator itself, which sorts again should they ever disagree.
#include "engine/index/dbf_idxfile.h"

#include "engine/index/dbf_idxcoll.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace dbf {

namespace {

struct TSortItem {
    uint64_t High = 0, Low = 0; // the first 16 bytes of the byte string, big-endian
    uint32_t Index = 0;
};
// The same for strings of at most 8 bytes.
struct TShortItem {
    uint64_t High = 0;
    uint32_t Index = 0;
};
uint64_t LowOf(const TSortItem& it) {
    return it.Low;
}
uint64_t LowOf(const TShortItem&) {
    return 0;
}

uint64_t LoadBigEndian(const uint8_t* p, size_t n) {
    if (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = (v << 8) | (i < n ? p[i] : 0);
    return v;
}

// Byte strings of one sort: fixed length, or zero-terminated (then no byte
// of the string but its end is zero).
class TSortStrings {
  public:
    void Start(size_t count, size_t fixed) {
        Fixed = fixed;
        Bytes.clear();
        Bytes.reserve(count * (fixed ? fixed : 24));
        Offsets.clear();
        if (!fixed) Offsets.reserve(count + 1);
    }
    std::vector<uint8_t>& Open() {
        if (!Fixed) Offsets.push_back(Bytes.size());
        return Bytes;
    }
    const uint8_t* At(uint32_t i) const {
        return Bytes.data() + (Fixed ? size_t(i) * Fixed : Offsets[i]);
    }
    size_t Length(uint32_t i) const {
        if (Fixed) return Fixed;
        const size_t end = size_t(i) + 1 < Offsets.size() ? Offsets[size_t(i) + 1] : Bytes.size();
        return end - Offsets[i];
    }
    size_t Fixed = 0;
    std::vector<uint8_t> Bytes;
    std::vector<size_t> Offsets;
};

// BCD key (dbf_idxpage.cpp) in a form whose byte order is CompareBcd's:
// negative numbers first (exponent and digits inverted), then zero, then
// positive numbers by exponent and digits. Bytes 10 and 11 take no part.
void AppendBcdOrder(const uint8_t* k, std::vector<uint8_t>& out) {
    const bool negative = (k[1] & 0x80) != 0;
    if (!negative && k[0] == 0x34 && k[1] == 0x01) {
        out.push_back(1);
        out.insert(out.end(), 9, 0);
        return;
    }
    const size_t at = out.size();
    out.resize(at + 10);
    uint8_t* p = out.data() + at;
    const uint8_t flip = negative ? 0xFF : 0;
    p[0] = negative ? 0 : 2;
    p[1] = k[0] ^ flip;
    for (int i = 2; i < 10; ++i)
        p[i] = k[i] ^ flip;
}

// Double key in a form whose byte order is CompareDoubles's (a NaN after
// every number, zeros of both signs equal), followed by the key's other
// bytes, which compare as bytes.
void AppendFloatOrder(const uint8_t* k, int32_t keyLength, std::vector<uint8_t>& out) {
    double d = rtl::GetLEDouble(k);
    uint64_t bits;
    if (std::isnan(d)) {
        bits = std::numeric_limits<uint64_t>::max();
    } else {
        if (d == 0) d = 0; // -0 becomes +0
        std::memcpy(&bits, &d, 8);
        bits = (bits >> 63) ? ~bits : (bits | (uint64_t(1) << 63));
        if (bits == std::numeric_limits<uint64_t>::max()) --bits;
    }
    const size_t at = out.size();
    out.resize(at + size_t(std::max(keyLength, 8)));
    uint8_t* p = out.data() + at;
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(bits >> (8 * (7 - i)));
    if (keyLength > 8) std::memcpy(p + 8, k + 8, size_t(keyLength - 8));
}

// Sorts items by (High, Low), descending when asked, equal ones kept in
// their order (that of their index): a least-significant-digit radix sort
// over the bytes that differ between items, one counting pass for all of
// them. False, leaving the items alone, where a comparison sort is as good.
template <class TItem> bool RadixSortItems(std::vector<TItem>& items, bool descending) {
    const size_t n = items.size();
    if (n < 1024) return false;
    uint64_t highDiff = 0, lowDiff = 0;
    const uint64_t high0 = items[0].High, low0 = LowOf(items[0]);
    for (const TItem& it : items) {
        highDiff |= it.High ^ high0;
        lowDiff |= LowOf(it) ^ low0;
    }
    // Digits from the least significant: byte b of Low, then of High. Two
    // neighbouring bytes that both differ make one 16-bit digit when there
    // are items enough to pay for its counts (half the passes).
    struct TDigit {
        bool High;
        int Shift;
        uint32_t Mask;
    };
    std::vector<TDigit> digits;
    const bool wide = n >= (size_t(1) << 16);
    for (int word = 0; word < 2; ++word) {
        const uint64_t diff = word == 0 ? lowDiff : highDiff;
        for (int b = 0; b < 8; ++b) {
            if (((diff >> (8 * b)) & 0xFF) == 0) continue;
            if (wide && b < 7 && ((diff >> (8 * (b + 1))) & 0xFF) != 0) {
                digits.push_back({word == 1, 8 * b, 0xFFFF});
                ++b;
            } else {
                digits.push_back({word == 1, 8 * b, 0xFF});
            }
        }
    }
    if (digits.empty()) return true; // all equal: index order is the order
    std::vector<std::vector<size_t>> counts(digits.size());
    for (size_t d = 0; d < digits.size(); ++d)
        counts[d].assign(size_t(digits[d].Mask) + 1, 0);
    for (const TItem& it : items)
        for (size_t d = 0; d < digits.size(); ++d)
            ++counts[d]
                    [((digits[d].High ? it.High : LowOf(it)) >> digits[d].Shift) & digits[d].Mask];
    std::vector<TItem> other(n);
    TItem* from = items.data();
    TItem* to = other.data();
    std::vector<size_t> at;
    for (size_t d = 0; d < digits.size(); ++d) {
        const uint32_t mask = digits[d].Mask;
        at.assign(size_t(mask) + 1, 0);
        size_t sum = 0;
        for (uint32_t v = 0; v <= mask; ++v) {
            const uint32_t digit = descending ? mask - v : v;
            at[digit] = sum;
            sum += counts[d][digit];
        }
        const bool high = digits[d].High;
        const int shift = digits[d].Shift;
        for (size_t i = 0; i < n; ++i) {
            const TItem& it = from[i];
            to[at[((high ? it.High : LowOf(it)) >> shift) & mask]++] = it;
        }
        std::swap(from, to);
    }
    if (from != items.data()) items.swap(other);
    return true;
}

// Items in the order of their strings (descending when asked), equal ones
// in index order; `rest(a, b)` compares the strings of two items past their
// first 16 bytes, when `restMatters` (strings longer than 16 bytes, or of
// several lengths).
template <class TItem, class TRest>
void SortItems(std::vector<TItem>& items, bool descending, const TRest& rest, bool restMatters) {
    auto less = [&](const TItem& a, const TItem& b) {
        int c;
        if (a.High != b.High)
            c = a.High < b.High ? -1 : 1;
        else if (LowOf(a) != LowOf(b))
            c = LowOf(a) < LowOf(b) ? -1 : 1;
        else
            c = rest(a.Index, b.Index);
        if (c != 0) return descending ? c > 0 : c < 0;
        return a.Index < b.Index;
    };
    if (!RadixSortItems(items, descending)) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    if (!restMatters) return;
    // Items equal in their first 16 bytes stand in index order: the rest of
    // their strings decides among them.
    const size_t n = items.size();
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && items[j].High == items[i].High && LowOf(items[j]) == LowOf(items[i]))
            ++j;
        if (j - i > 1)
            std::sort(items.begin() + std::ptrdiff_t(i), items.begin() + std::ptrdiff_t(j), less);
        i = j;
    }
}

} // namespace

bool TIndexFile::BulkFillPossible(const std::vector<int32_t>& tags) {
    // Shared files keep the record-by-record way and its locking.
    if (!ModeExclusive() || tags.empty()) return false;
    const int32_t saved = SelectedTagV;
    bool possible = true;
    for (int32_t t : tags) {
        SelectTag(t);
        const TIndexPage* root = SelectedRootV;
        if (SelectedTagV != t || !root || root->ChildPage || root->InnerLoaded ||
            root->PageNo < FirstDataPage() || root->EntryCount() != 0) {
            possible = false;
            break;
        }
    }
    SelectTag(saved);
    return possible;
}

void TIndexFile::SortBulkKeys(std::vector<uint32_t>& order, const std::vector<uint8_t>& keys) {
    const size_t n = order.size();
    const size_t kl = size_t(KeyLen);
    auto key = [&](uint32_t i) { return keys.data() + size_t(i) * kl; };
    enum class TForm { Bytes, Plain, SortKey, Bcd, Float, Comparator } form;
    switch (CompareKind) {
    case TCompareKind::Binary:
    case TCompareKind::Bytes:
        // Keys from BuildKey end in zeros: byte order is the comparator's.
        form = TForm::Bytes;
        break;
    case TCompareKind::Locale:
        PrepareCollation();
        if (!KeyCollator) {
            form = TForm::Comparator;
        } else {
            form = TForm::Plain;
            for (size_t i = 0; i < n && form == TForm::Plain; ++i)
                if (!KeyCollator->IsPlain(key(uint32_t(i)), KeyLen)) form = TForm::SortKey;
            // Plain keys told by their bytes are their own sort strings
            // (zeros after the text, as BuildKey leaves them).
            if (form == TForm::Plain && KeyCollator->PlainBytes()) form = TForm::Bytes;
        }
        break;
    case TCompareKind::Bcd:
        form = TForm::Bcd;
        break;
    case TCompareKind::Float:
        form = TForm::Float;
        break;
    default:
        form = TForm::Comparator;
        break;
    }
    const bool descending = DescendingV;
    auto byComparator = [&] {
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            const int c = CompareKeys(key(a), key(b));
            return c != 0 ? c < 0 : a < b;
        });
    };
    if (form == TForm::Comparator) {
        byComparator();
        return;
    }
    TSortStrings strings;
    const size_t fixed = form == TForm::Bytes   ? kl
                         : form == TForm::Bcd   ? 10
                         : form == TForm::Float ? kl
                                                : 0;
    // Keys compared by their bytes are their own strings.
    const bool direct = form == TForm::Bytes;
    auto at = [&](uint32_t i) { return direct ? key(i) : strings.At(i); };
    auto length = [&](uint32_t i) { return direct ? kl : strings.Length(i); };
    strings.Start(direct ? 0 : n, fixed);
    for (size_t i = 0; i < n && !direct; ++i) {
        std::vector<uint8_t>& out = strings.Open();
        const uint8_t* k = key(uint32_t(i));
        switch (form) {
        case TForm::Plain:
        case TForm::SortKey:
            KeyCollator->AppendSortKey(k, KeyLen, form == TForm::Plain, out);
            break;
        case TForm::Bcd:
            AppendBcdOrder(k, out);
            break;
        default:
            AppendFloatOrder(k, KeyLen, out);
            break;
        }
    }
    // Strings of at most 8 bytes, all of one length, sort by their first
    // word alone: items of two words, and the strings are not needed again.
    if (fixed > 0 && fixed <= 8) {
        std::vector<TShortItem> items(n);
        for (size_t i = 0; i < n; ++i) {
            items[i].High = LoadBigEndian(at(uint32_t(i)), fixed);
            items[i].Index = uint32_t(i);
        }
        std::vector<uint8_t>().swap(strings.Bytes);
        SortItems(
            items, descending, [](uint32_t, uint32_t) { return 0; }, false);
        for (size_t i = 0; i < n; ++i)
            order[i] = items[i].Index;
    } else {
        std::vector<TSortItem> items(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* s = at(uint32_t(i));
            const size_t len = length(uint32_t(i));
            items[i].High = LoadBigEndian(s, len);
            items[i].Low = len > 8 ? LoadBigEndian(s + 8, len - 8) : 0;
            items[i].Index = uint32_t(i);
        }
        // Zero-terminated strings compare rightly as zero-padded ones.
        auto rest = [&](uint32_t a, uint32_t b) {
            const size_t la = length(a), lb = length(b);
            const size_t common = std::min(la, lb);
            if (common <= 16) return la == lb ? 0 : (la < lb ? -1 : 1);
            const int c = std::memcmp(at(a) + 16, at(b) + 16, common - 16);
            if (c != 0) return c;
            return la == lb ? 0 : (la < lb ? -1 : 1);
        };
        SortItems(items, descending, rest, fixed == 0 || fixed > 16);
        for (size_t i = 0; i < n; ++i)
            order[i] = items[i].Index;
    }
    // The collator's own order; and plain keys (every character one of
    // those the locale was found to order as their code units, once per
    // locale) order as their characters, which their strings are.
    if (form == TForm::SortKey || form == TForm::Plain) return;
    // Plain keys of a collation that orders them as their bytes: the same.
    if (CompareKind == TCompareKind::Locale) return;
    // The forms above are this file's own: the comparator has the last word.
    for (size_t i = 1; i < n; ++i) {
        const int c = CompareKeys(key(order[i - 1]), key(order[i]));
        if (c > 0 || (c == 0 && order[i - 1] > order[i])) {
            byComparator();
            return;
        }
    }
}

void TIndexFile::BuildTagTree(const std::vector<uint32_t>& order, const std::vector<uint8_t>& keys,
                              const std::vector<int32_t>& recs) {
    const size_t total = order.size();
    if (total == 0) return; // the reset root stays an empty leaf
    const size_t kl = size_t(KeyLen), es = size_t(EntrySizeV), ov = size_t(EntryOverheadV);
    const size_t first = size_t(PageHeaderSizeV);
    const size_t max = size_t(MaxEntriesV);
    const int32_t rootPage = SelectedRootV->PageNo;
    std::vector<uint8_t> page(static_cast<size_t>(RecordSize()));
    struct TChild {
        int32_t Page;
        const uint8_t* LastKey;
    };
    // One level: `count` items over as few pages as hold `max` each, spread
    // evenly; `fill` writes items [at, at + m) into the zeroed page.
    auto writeLevel = [&](size_t count, const auto& fill, const auto& lastKey) {
        std::vector<TChild> level;
        const size_t pages = (count + max - 1) / max;
        level.reserve(pages);
        size_t at = 0;
        for (size_t p = 0; p < pages; ++p) {
            const size_t m = count / pages + (p < count % pages ? 1 : 0);
            std::fill(page.begin(), page.end(), 0);
            fill(at, m);
            const int32_t no = pages == 1 ? rootPage : AllocatePage();
            WriteIndexPage(no, page.data());
            level.push_back({no, lastKey(at + m - 1)});
            at += m;
        }
        return level;
    };
    std::vector<TChild> level = writeLevel(
        total,
        [&](size_t at, size_t m) {
            rtl::PutLE32(page.data(), static_cast<uint32_t>(m));
            for (size_t i = 0; i < m; ++i) {
                const uint32_t k = order[at + i];
                uint8_t* e = page.data() + first + i * es;
                if (IsMdx()) {
                    rtl::PutLE32(e, static_cast<uint32_t>(recs[k]));
                } else {
                    rtl::PutLE32(e, 0);
                    rtl::PutLE32(e + 4, static_cast<uint32_t>(recs[k]));
                }
                std::memcpy(e + ov, keys.data() + size_t(k) * kl, kl);
            }
        },
        [&](size_t i) { return keys.data() + size_t(order[i]) * kl; });
    while (level.size() > 1) {
        const std::vector<TChild> below = std::move(level);
        level = writeLevel(
            below.size(),
            [&](size_t at, size_t m) {
                rtl::PutLE32(page.data(), static_cast<uint32_t>(m - 1));
                for (size_t i = 0; i < m; ++i) {
                    uint8_t* e = page.data() + first + i * es;
                    rtl::PutLE32(e, static_cast<uint32_t>(below[at + i].Page));
                    if (!IsMdx()) rtl::PutLE32(e + 4, 0);
                    std::memcpy(e + ov, below[at + i].LastKey, kl);
                }
            },
            [&](size_t i) { return below[i].LastKey; });
    }
    // The path is read anew from what was written.
    SelectedRootV->ClearPage();
    SelectedRootV->LoadPage(rootPage);
    SelectedRootV->DescendToLow();
}

void TIndexFile::BulkInsertRecordKeys(int32_t count,
                                      const std::function<const uint8_t*(int32_t)>& read) {
    if (!OpenedV) return;
    std::vector<int32_t> tags;
    if (UpdateSelectedOnlyV && SelectedTagV >= 0) {
        tags.push_back(SelectedTagV);
    } else {
        for (int32_t i = 0; i < TagCount(); ++i)
            tags.push_back(i);
    }
    if (!BulkFillPossible(tags)) {
        for (int32_t n = 1; n <= count; ++n) {
            const uint8_t* record = read(n);
            if (!record) break;
            InsertRecordKeys(n, record);
        }
        return;
    }
    struct TRestore {
        TIndexFile& File;
        int32_t Slot;
        ~TRestore() { File.SelectTag(Slot); }
    } restore{*this, SelectedTagV};

    struct TBulkTag {
        int32_t Slot;
        TIndexKeyParser* Parser;
        char KeyType;
        int32_t KeyLength;
        bool Primary;
        std::vector<uint8_t> Keys;
        std::vector<int32_t> Recs;
        std::vector<uint32_t> Order;
        uint32_t Second = std::numeric_limits<uint32_t>::max(), First = 0; // primary violation
    };
    std::vector<TBulkTag> bulk;
    for (int32_t t : tags) {
        SelectTag(t);
        if (!KeysUpdatable || KeyLen == 0 || !SelectedParser) continue; // no entries
        EnsureKeyForms(); // read before the keys are built, tag by tag below
        TBulkTag b{t, SelectedParser, KeyTypeV, KeyLen, UniqueModeV == 2, {}, {}, {}};
        b.Keys.reserve(size_t(std::max(count, 0)) * size_t(KeyLen));
        b.Recs.reserve(size_t(std::max(count, 0)));
        bulk.push_back(std::move(b));
    }
    if (bulk.empty()) return;
    // Keys of every record for every tag: only the key's slot (its forms),
    // parser, type and length are switched per tag (all BuildKey reads).
    for (int32_t n = 1; n <= count; ++n) {
        const uint8_t* record = read(n);
        if (!record) break;
        for (TBulkTag& b : bulk) {
            if (b.Primary && record[0] == '*') continue;
            SelectedTagV = b.Slot;
            SelectedParser = b.Parser;
            KeyTypeV = b.KeyType;
            KeyLen = b.KeyLength;
            const uint8_t* k = BuildKey(record, n);
            b.Keys.insert(b.Keys.end(), k, k + KeyLen);
            b.Recs.push_back(n);
        }
    }
    for (TBulkTag& b : bulk) {
        SelectTag(b.Slot);
        b.Order.resize(b.Recs.size());
        std::iota(b.Order.begin(), b.Order.end(), 0u);
        SortBulkKeys(b.Order, b.Keys);
        if (UniqueModeV == 0) continue;
        // Runs of equal keys keep their first record.
        auto key = [&](uint32_t i) { return b.Keys.data() + size_t(i) * size_t(KeyLen); };
        std::vector<uint32_t> kept;
        kept.reserve(b.Order.size());
        for (size_t i = 0; i < b.Order.size();) {
            size_t j = i + 1;
            while (j < b.Order.size() && CompareKeys(key(b.Order[i]), key(b.Order[j])) == 0)
                ++j;
            kept.push_back(b.Order[i]);
            if (j - i > 1 && b.Order[i + 1] < b.Second) {
                b.Second = b.Order[i + 1];
                b.First = b.Order[i];
            }
            i = j;
        }
        b.Order.swap(kept);
    }
    // The violation record-by-record insertion meets first: the lowest
    // second record, and among tags, the first one.
    const TBulkTag* violation = nullptr;
    for (const TBulkTag& b : bulk)
        if (b.Primary && b.Second != std::numeric_limits<uint32_t>::max() &&
            (!violation || b.Recs[b.Second] < violation->Recs[violation->Second]))
            violation = &b;
    if (violation) {
        SelectTag(violation->Slot);
        RaiseKeyViolationFor(
            violation->Recs[violation->First],
            SearchCopy(violation->Keys.data() + size_t(violation->Second) * size_t(KeyLen)));
    }
    for (TBulkTag& b : bulk) {
        SelectTag(b.Slot);
        ClearRangeMarks();
        BuildTagTree(b.Order, b.Keys, b.Recs);
        std::vector<uint8_t>().swap(b.Keys);
    }
    SelectTag(restore.Slot);
    ApplyKeyRange(true);
    ReapplyKeyRangeOfItsTag();
}

} // namespace dbf
