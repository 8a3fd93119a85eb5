// Locale comparison of character keys: see dbf_idxcoll.h.
#include "engine/index/dbf_idxcoll.h"

#include "engine/files/dbf_lang.h"
#include "platform/nls/nls.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/uniset.h>
#include <unicode/uset.h>
#include <unicode/usetiter.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbf {

namespace {

bool MultiByte(int cp) {
    return cp == 932 || cp == 936 || cp == 949 || cp == 950 || cp == 1361;
}

// The UTF-16 unit of every byte of a single-byte code page; false when a byte
// does not give exactly one unit.
bool BuildDecode(int codePage, std::array<char16_t, 256>& table) {
    table[0] = 0;
    for (int b = 1; b < 256; ++b) {
        const std::string utf8 = nls::ToUtf8(codePage, std::string(1, static_cast<char>(b)));
        UChar out[4];
        int32_t n = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8(out, 4, &n, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
        if (U_FAILURE(err) || n != 1) return false;
        table[size_t(b)] = static_cast<char16_t>(out[0]);
    }
    return true;
}

constexpr char16_t kPlainCharacters[] = u" 0123456789abcdefghijklmnopqrstuvwxyz";

bool PlainUnit(char16_t u) {
    return u == u' ' || (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z');
}

// The parts of a sort key: primary, secondary, tertiary weights.
struct TSortKeyParts {
    std::vector<uint8_t> Level[3];
};

bool SplitSortKey(const uint8_t* key, int32_t n, TSortKeyParts& parts) {
    int level = 0;
    for (int32_t i = 0; i < n && key[i] != 0; ++i) {
        if (key[i] == 1) {
            if (++level > 2) return false;
            continue;
        }
        parts.Level[level].push_back(key[i]);
    }
    return level == 2;
}

} // namespace

namespace {

bool PlainString(const icu::UnicodeString& s) {
    for (int32_t k = 0; k < s.length(); ++k)
        if (!PlainUnit(s.charAt(k))) return false;
    return true;
}

// Whether a set of collation elements holds a plain character or a string
// of plain characters only (others, such as "n" + U+0303, never occur in
// plain text).
bool TouchesPlain(const icu::UnicodeSet& set) {
    icu::UnicodeSetIterator it(set);
    while (it.next()) {
        if (it.isString() ? PlainString(it.getString())
                          : it.getCodepoint() < 0x80 && PlainUnit(char16_t(it.getCodepoint())))
            return true;
    }
    return false;
}

// Whether the root collation has a contraction made of plain characters
// only (it has none; asked once per process, it takes some milliseconds).
bool RootHasPlainContraction() {
    static const bool has = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCollator* root = ucol_open("", &err);
        if (U_FAILURE(err) || !root) {
            if (root) ucol_close(root);
            return true;
        }
        USet* contractions = uset_openEmpty();
        USet* expansions = uset_openEmpty();
        ucol_getContractionsAndExpansions(root, contractions, expansions, true, &err);
        bool found = U_FAILURE(err);
        icu::UnicodeSetIterator it(*icu::UnicodeSet::fromUSet(contractions));
        while (!found && it.next())
            found = it.isString() && PlainString(it.getString());
        uset_close(contractions);
        uset_close(expansions);
        ucol_close(root);
        return found;
    }();
    return has;
}

} // namespace

// Plain texts compare as their characters when the collator gives each plain
// character exactly one primary weight of its own, in code point order, none
// a prefix of another, the same secondary and tertiary weights to all, and
// knows no contraction made of plain characters only. Two plain texts then
// differ first in their primary weights, at their first differing character
// (or the shorter one, a start of the other, sorts first), so the collator's
// answer is the characters' answer. Every condition is checked on the
// collator: the root collation has no plain contraction, and a locale that
// tailors a plain character (contractions such as "aa", letters moved) or
// changes the rules (shifted blanks, numeric order, a case level) leaves
// plain keys to the collator.
bool TKeyCollator::CheckPlainOrder() {
    UErrorCode err = U_ZERO_ERROR;
    if (ucol_getAttribute(Collator, UCOL_ALTERNATE_HANDLING, &err) != UCOL_NON_IGNORABLE ||
        ucol_getAttribute(Collator, UCOL_NUMERIC_COLLATION, &err) != UCOL_OFF ||
        ucol_getAttribute(Collator, UCOL_CASE_LEVEL, &err) != UCOL_OFF || U_FAILURE(err))
        return false;
    if (RootHasPlainContraction()) return false;
    USet* tailored = ucol_getTailoredSet(Collator, &err);
    const bool touched =
        U_FAILURE(err) || !tailored || TouchesPlain(*icu::UnicodeSet::fromUSet(tailored));
    if (tailored) uset_close(tailored);
    if (touched) return false;
    std::vector<uint8_t> previous;
    TSortKeyParts first;
    for (size_t c = 0; kPlainCharacters[c] != 0; ++c) {
        const UChar ch = kPlainCharacters[c];
        uint8_t key[64];
        const int32_t n = ucol_getSortKey(Collator, &ch, 1, key, sizeof key);
        TSortKeyParts parts;
        if (n <= 0 || n > int32_t(sizeof key) || !SplitSortKey(key, n, parts) ||
            parts.Level[0].empty())
            return false;
        if (c == 0) {
            first = parts;
        } else if (parts.Level[1] != first.Level[1] || parts.Level[2] != first.Level[2]) {
            return false;
        }
        // Increasing, and prefix-free: each differs from the one before
        // within the shorter of the two.
        const std::vector<uint8_t>& p = parts.Level[0];
        if (c > 0) {
            const size_t common = std::min(previous.size(), p.size());
            if (std::memcmp(previous.data(), p.data(), common) >= 0) return false;
        }
        previous = p;
    }
    return true;
}

// What CheckPlainOrder finds depends only on the collator of the locale, the
// same for the whole life of the process, and costs far more than the rest of
// making a collator (every tailored character and plain character asked for
// its sort key): it is found once per locale.
bool TKeyCollator::PlainOrderOf(const std::string& locale, TKeyCollator& c) {
    static std::mutex lock;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> guard(lock);
    auto found = known.find(locale);
    if (found == known.end()) found = known.emplace(locale, c.CheckPlainOrder()).first;
    return found->second;
}

std::unique_ptr<TKeyCollator> TKeyCollator::Make(uint32_t lcid, int entryCodePage,
                                                 int searchCodePage) {
    if (MultiByte(entryCodePage) || MultiByte(searchCodePage)) return nullptr;
    std::unique_ptr<TKeyCollator> c(new TKeyCollator());
    if (!BuildDecode(searchCodePage, c->SearchDecode)) return nullptr;
    // Stored keys reach the collation's code page as TranslateKeyText takes them.
    c->EntryDecode[0] = 0;
    for (int b = 1; b < 256; ++b) {
        char src = static_cast<char>(b), dst = src;
        if (entryCodePage != 0 && entryCodePage != searchCodePage)
            TranslateCodePage(entryCodePage, searchCodePage, &src, 1, &dst);
        c->EntryDecode[size_t(b)] = c->SearchDecode[static_cast<uint8_t>(dst)];
    }
    char name[ULOC_FULLNAME_CAPACITY];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = uloc_getLocaleForLCID(lcid, name, sizeof name, &err);
    std::string locale;
    if (U_SUCCESS(err) && n > 0 && n < static_cast<int32_t>(sizeof name))
        locale.assign(name, size_t(n));
    if (locale == "root") locale.clear();
    err = U_ZERO_ERROR;
    c->Collator = ucol_open(locale.c_str(), &err);
    if (U_FAILURE(err) || !c->Collator) {
        if (c->Collator) ucol_close(c->Collator);
        err = U_ZERO_ERROR;
        c->Collator = ucol_open("", &err);
        if (U_FAILURE(err)) {
            if (c->Collator) ucol_close(c->Collator);
            c->Collator = nullptr;
            return nullptr;
        }
    }
    ucol_setStrength(c->Collator, UCOL_TERTIARY);
    c->PlainOrder = PlainOrderOf(locale, *c);
    if (c->PlainOrder) {
        for (int b = 1; b < 256; ++b) {
            c->PlainEntryByte[size_t(b)] =
                PlainUnit(c->EntryDecode[size_t(b)]) && c->EntryDecode[size_t(b)] == b;
            c->PlainSearchByte[size_t(b)] =
                PlainUnit(c->SearchDecode[size_t(b)]) && c->SearchDecode[size_t(b)] == b;
            c->PlainEntryUnit[size_t(b)] = PlainUnit(c->EntryDecode[size_t(b)]);
        }
        // Plain bytes are plain characters of their own value, and no other
        // byte is one, in both code pages: plain keys are told by their bytes.
        c->PlainAscii = true;
        for (int b = 1; b < 256; ++b) {
            const bool own = b < 0x80 && PlainUnit(char16_t(b));
            c->PlainAscii = c->PlainAscii && c->PlainEntryByte[size_t(b)] == own &&
                            c->PlainSearchByte[size_t(b)] == own;
        }
    }
    return c;
}

TKeyCollator::~TKeyCollator() {
    if (Collator) ucol_close(Collator);
}

namespace {

constexpr uint64_t kHigh = 0x8080808080808080ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;

// High bit of each byte of w (bytes below 0x80) that is c or more (c <= 0x80).
constexpr uint64_t AtLeast(uint64_t w, uint8_t c) {
    return ((w | kHigh) - 0x0101010101010101ull * c) & kHigh;
}

#if defined(__SSE2__)
// Bit i: byte i of the 16 at p is a plain character; `zero`: is zero.
uint32_t PlainBytes16(const uint8_t* p, uint32_t& zero) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes from 0x80 are negative, below every bound.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x2F)),
                                        _mm_cmpgt_epi8(_mm_set1_epi8(0x3A), x));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x60)),
                                        _mm_cmpgt_epi8(_mm_set1_epi8(0x7B), x));
    const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x20));
    zero = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
    return uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(digit, lower), blank)));
}
#endif

// The length of a key that is plain ASCII text (blanks, digits 0-9, letters
// a-z) up to its first zero byte or `max` bytes, or -1 when another byte
// comes first. Sixteen bytes at a time where the processor has SSE2, else
// eight: for each byte, whether it is zero and whether it is plain, exactly
// (no carry crosses a byte); the last few bytes one by one.
int32_t PlainAsciiLength(const uint8_t* p, int32_t max) {
    int32_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time; a key of 16 to 32 bytes in two reads, the
    // second one ending with the key (its bytes read twice count once).
    if (max >= 16) {
        for (;; i += 16) {
            const int32_t at = std::min(i, max - 16);
            uint32_t zero;
            const uint32_t plain = PlainBytes16(p + at, zero);
            const uint32_t fresh = ~0u << (i - at); // bytes not asked before
            zero &= fresh & 0xFFFF;
            const uint32_t bad = ~(plain | zero) & fresh & 0xFFFF;
            if (zero != 0) {
                const int first = std::countr_zero(zero);
                if (bad & ((1u << first) - 1)) return -1;
                return at + first;
            }
            if (bad) return -1;
            if (at + 16 >= max) return max;
        }
    }
#endif
    for (; i + 8 <= max; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        const uint64_t low = w & kLow7;
        const uint64_t zero = ~(((low + kLow7) | w) | kLow7);
        const uint64_t seven = ~w & kHigh; // bytes below 0x80
        const uint64_t plain = seven & ((AtLeast(low, 0x20) & ~AtLeast(low, 0x21)) |
                                        (AtLeast(low, 0x30) & ~AtLeast(low, 0x3A)) |
                                        (AtLeast(low, 0x61) & ~AtLeast(low, 0x7B)));
        const uint64_t bad = ~(plain | zero) & kHigh;
        if (zero != 0) {
            const uint64_t before = (zero & (0 - zero)) - 1; // the bytes before the first zero
            if (bad & before) return -1;
            return i + std::countr_zero(zero) / 8;
        }
        if (bad) return -1;
    }
    for (; i < max && p[i] != 0; ++i)
        if (!PlainUnit(p[i])) return -1;
    return i;
}

} // namespace

int32_t TKeyCollator::PlainLength(const uint8_t* key, int32_t length) {
    return PlainAsciiLength(key, std::min<int32_t>(length, 128));
}

int TKeyCollator::Compare(const uint8_t* a, const uint8_t* b, int32_t length,
                          bool searchFirst) const {
    return Compare(a, PlainAscii ? PlainLength(a, length) : -1, b, length, searchFirst);
}

int TKeyCollator::Compare(const uint8_t* a, int32_t aPlain, const uint8_t* b, int32_t length,
                          bool searchFirst) const {
    const int32_t max = std::min<int32_t>(length, 128);
    if (PlainAscii) {
        // Both code pages give plain ASCII bytes their own characters.
        const int32_t na = aPlain, nb = na < 0 ? -1 : PlainAsciiLength(b, max);
        if (na >= 0 && nb >= 0) {
            const int c = std::memcmp(a, b, size_t(std::min(na, nb)));
            if (c != 0) return c < 0 ? -1 : 1;
            return na < nb ? -1 : (na > nb ? 1 : 0);
        }
    } else if (PlainOrder) {
        // Plain keys whose bytes are their characters compare as bytes.
        const std::array<bool, 256>& pa = searchFirst ? PlainSearchByte : PlainEntryByte;
        int32_t na = 0, nb = 0;
        bool plain = true;
        while (na < max && a[na] != 0)
            plain &= pa[a[na++]];
        while (nb < max && b[nb] != 0)
            plain &= PlainEntryByte[b[nb++]];
        if (plain) {
            const int c = std::memcmp(a, b, size_t(std::min(na, nb)));
            if (c != 0) return c < 0 ? -1 : 1;
            return na < nb ? -1 : (na > nb ? 1 : 0);
        }
    }
    UChar ua[128], ub[128];
    const std::array<char16_t, 256>& da = searchFirst ? SearchDecode : EntryDecode;
    int32_t na = 0, nb = 0;
    bool plain = PlainOrder;
    while (na < max && a[na] != 0) {
        ua[na] = da[a[na]];
        plain = plain && PlainUnit(ua[na]);
        ++na;
    }
    while (nb < max && b[nb] != 0) {
        ub[nb] = EntryDecode[b[nb]];
        plain = plain && PlainUnit(ub[nb]);
        ++nb;
    }
    if (plain) {
        const int32_t n = std::min(na, nb);
        for (int32_t i = 0; i < n; ++i)
            if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
        return na < nb ? -1 : (na > nb ? 1 : 0);
    }
    if (na == nb && std::memcmp(ua, ub, size_t(na) * sizeof(UChar)) == 0) return 0;
    switch (ucol_strcoll(Collator, ua, na, ub, nb)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}

bool TKeyCollator::IsPlain(const uint8_t* key, int32_t length) const {
    if (!PlainOrder) return false;
    // Byte 0 ends the key and is no plain character: the scan stops there.
    const int32_t max = std::min<int32_t>(length, 128);
    if (PlainAscii) return PlainAsciiLength(key, max) >= 0;
    int32_t i = 0;
    while (i < max && PlainEntryUnit[key[i]])
        ++i;
    return i == max || key[i] == 0;
}

void TKeyCollator::AppendSortKey(const uint8_t* key, int32_t length, bool plain,
                                 std::vector<uint8_t>& out) const {
    const int32_t max = std::min<int32_t>(length, 128);
    if (plain) {
        // Plain characters are ASCII: one byte each, in their order.
        int32_t n = 0;
        while (n < max && key[n] != 0)
            ++n;
        const size_t at = out.size();
        out.resize(at + size_t(n) + 1);
        uint8_t* p = out.data() + at;
        for (int32_t i = 0; i < n; ++i)
            p[i] = static_cast<uint8_t>(EntryDecode[key[i]]);
        p[n] = 0;
        return;
    }
    UChar u[128];
    int32_t n = 0;
    while (n < max && key[n] != 0) {
        u[n] = EntryDecode[key[n]];
        ++n;
    }
    const size_t at = out.size();
    out.resize(at + 64);
    int32_t need = ucol_getSortKey(Collator, u, n, out.data() + at, 64);
    if (need > 64) {
        out.resize(at + size_t(need));
        need = ucol_getSortKey(Collator, u, n, out.data() + at, need);
    }
    // The sort key ends with its zero byte.
    out.resize(at + size_t(std::max(need, 1)));
    out.back() = 0;
}

} // namespace dbf
