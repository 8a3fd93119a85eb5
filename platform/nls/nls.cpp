// National-language services over ICU.
//
// Code pages. Each Windows code page number maps to the ICU converter whose
// table is the Windows one. ICU's IBM tables for the DOS code pages (and the
// ibm-943 table behind 932) permute three control bytes (0x1A, 0x1C, 0x7F)
// the way IBM PC data streams do; Windows keeps 0x00..0x7F as ASCII, and 0x1A
// matters here as the end-of-file marker of table files, so ASCII is forced
// back to identity:
//   - single-byte code pages are turned into a 256-entry decode table and a
//     sorted encode table once, ASCII identity imposed; ICU is not used
//     afterwards for them, so their conversions need no lock;
//   - multi-byte code pages keep their ICU converter (under a mutex, since a
//     converter has state) and the permutation is undone around each call.
// Code pages 620 (Mazovia), 867 and 895 (Kamenicky variants) and 868
// (Bulgarian MIK) have no converter: ICU's tables under the IBM numbers 867,
// 868 and 895 are other character sets (Hebrew, Urdu, Japanese 7-bit), so
// they count as not installed, as on Windows.
//
// Characters with no equivalent in the target code page become '?'; bytes
// that the source code page does not define decode to U+FFFD.
//
// Locale facts. The process locale name (LC_ALL, else LC_COLLATE, else LANG)
// gives a Windows locale id through ICU, and the language table below gives
// the Windows ANSI and OEM code pages of that locale.
//
// Every cache is filled once per key under a mutex and never emptied, so a
// pointer it hands out stays valid for the life of the process.
#include "platform/nls/nls.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nls {
namespace {

// ---------------------------------------------------------------------------
// Code pages

struct CodePageName {
    int CodePage;
    const char* IcuName;
};

// The code pages Windows installs that ICU can represent faithfully.
constexpr CodePageName kCodePageNames[] = {
    {437, "ibm-437"},
    {720, "ibm-720"},
    {737, "ibm-737"},
    {775, "ibm-775"},
    {850, "ibm-850"},
    {852, "ibm-852"},
    {855, "ibm-855"},
    {857, "ibm-857"},
    {858, "ibm-858"},
    {860, "ibm-860"},
    {861, "ibm-861"},
    {862, "ibm-862"},
    {863, "ibm-863"},
    {864, "ibm-864"},
    {865, "ibm-865"},
    {866, "ibm-866"},
    {869, "ibm-869"},
    {874, "windows-874"},
    {932, "windows-932"},
    {936, "windows-936"},
    {949, "windows-949"},
    {950, "windows-950"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {10000, "macintosh"},
    {10006, "x-mac-greek"},
    {10007, "x-mac-cyrillic"},
    {10029, "x-mac-centraleurroman"},
    {10081, "x-mac-turkish"},
    {20127, "US-ASCII"},
    {20866, "koi8-r"},
    {21866, "koi8-u"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {65001, "UTF-8"},
};

// Marks a byte without a mapping in the Decode tables. It lies above U+10FFFF, so it cannot be
// mistaken for a decoded character. It stays internal: Decode turns it into kReplacement before
// text leaves the table.
constexpr char32_t kUndefined = 0xFFFFFFFF;
constexpr char16_t kReplacement = 0xFFFD;

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Everything needed to convert one code page. SingleByte tells which half is filled: the two
// tables, or the converter with its flags. LoadCodePage fills the object before Page hands it out,
// and after that just the converter's internal state changes, which is why Lock is needed for
// Converter but not for the tables.
struct CodePageData {
    int CodePage = 0;
    bool SingleByte = false;
    // Some byte decodes to a combining mark: decoded text is composed (NFC).
    bool Combining = false;

    // Single-byte code pages.
    std::array<char32_t, 256> Decode{};
    // Holds at most one entry per character. EncodeChar searches it by bisection, so an entry
    // added out of order would make lookups miss.
    std::vector<std::pair<char32_t, uint8_t>> Encode; // sorted by character

    // Multi-byte code pages.
    std::mutex Lock;
    ConverterPtr Converter;
    // Set when the ICU table permutes the three control bytes. Decode then repairs its output and
    // Encode prepares its input.
    bool IbmControls = false;
    // Bytes that start a two-byte character, copied into the case tables so that case mapping can
    // step over whole characters. All false when ICU cannot report them for this converter.
    std::array<bool, 256> LeadBytes{};

    // Pairs compare by character first and byte second, so searching for (c, 0) lands on the entry
    // of c whatever its byte is. An empty result means the code page lacks the character, and the
    // callers choose the substitute.
    std::optional<uint8_t> EncodeChar(char32_t c) const {
        auto it = std::lower_bound(Encode.begin(), Encode.end(), std::make_pair(c, uint8_t(0)));
        if (it != Encode.end() && it->first == c) return it->second;
        return std::nullopt;
    }
};

const char* IcuNameOf(int codePage) {
    for (const auto& n : kCodePageNames)
        if (n.CodePage == codePage) return n.IcuName;
    return nullptr;
}

// One byte through an ICU converter that stops on anything undefined.
char32_t IcuDecodeByte(UConverter* conv, uint8_t byte) {
    UErrorCode err = U_ZERO_ERROR;
    // Clears what an earlier byte may have left in the converter, so that the result depends on
    // this byte alone.
    ucnv_resetToUnicode(conv);
    const char src = static_cast<char>(byte);
    UChar out[4];
    const int32_t n = ucnv_toUChars(conv, out, 4, &src, 1, &err);
    if (U_FAILURE(err) || n <= 0) return kUndefined;
    UChar32 c;
    int32_t i = 0;
    U16_NEXT(out, i, n, c);
    // A byte that yields more than one character does not fit a table with one character per byte,
    // so it counts as undefined.
    if (i != n) return kUndefined;
    return static_cast<char32_t>(c);
}

// Reverse of IcuDecodeByte for building the encode table. It returns a byte just when the
// character turns into exactly one. Values that are no Unicode code point make U16_APPEND report
// an error and give no result.
std::optional<uint8_t> IcuEncodeChar(UConverter* conv, char32_t c) {
    UChar in[2];
    int32_t len = 0;
    UBool error = false;
    U16_APPEND(in, len, 2, static_cast<UChar32>(c), error);
    if (error) return std::nullopt;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_resetFromUnicode(conv);
    char out[8];
    const int32_t n = ucnv_fromUChars(conv, out, sizeof out, in, len, &err);
    if (U_FAILURE(err) || n != 1) return std::nullopt;
    return static_cast<uint8_t>(out[0]);
}

// Returns nullptr when the code page is not in kCodePageNames or ICU cannot open or set up its
// converter. For a single-byte page the converter serves to fill the tables and is closed on
// return; for a multi-byte page it moves into the result.
std::unique_ptr<CodePageData> LoadCodePage(int codePage) {
    const char* name = IcuNameOf(codePage);
    if (!name) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name, &err));
    if (U_FAILURE(err) || !conv) return nullptr;

    auto data = std::make_unique<CodePageData>();
    data->CodePage = codePage;
    data->SingleByte = ucnv_getMaxCharSize(conv.get()) == 1;

    if (data->SingleByte) {
        err = U_ZERO_ERROR;
        // With the default callbacks ICU would replace undefined bytes and characters by a
        // substitute and report success, and the substitutes would enter the tables as real
        // mappings. The stop callbacks turn these cases into errors, which the two helpers report
        // as "no mapping".
        ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
        ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                              &err);
        if (U_FAILURE(err)) return nullptr;
        for (int b = 0; b < 256; ++b)
            data->Decode[b] = b < 0x80 ? char32_t(b) : IcuDecodeByte(conv.get(), uint8_t(b));
        for (int b = 0; b < 256; ++b) {
            const char32_t c = data->Decode[b];
            if (c == kUndefined) continue;
            // A nonzero combining class means a mark that attaches to the letter before it, such
            // as the tone marks of windows-1258. One such byte is enough to send conversions from
            // this page through Compose.
            if (u_getCombiningClass(static_cast<UChar32>(c)) != 0) data->Combining = true;
            if (b < 0x80) {
                data->Encode.emplace_back(c, uint8_t(b));
                continue;
            }
            if (c < 0x80) continue; // ASCII characters belong to the ASCII bytes
            // Only mappings that go both ways: the byte ICU encodes the
            // character to must decode to the same character.
            const auto e = IcuEncodeChar(conv.get(), c);
            if (e && *e == b) data->Encode.emplace_back(c, uint8_t(b));
        }
        // EncodeChar needs this order. Because equal characters are ordered by byte, the erase
        // below would keep the lowest byte if a character came up twice.
        std::sort(data->Encode.begin(), data->Encode.end());
        data->Encode.erase(
            std::unique(data->Encode.begin(), data->Encode.end(),
                        [](const auto& x, const auto& y) { return x.first == y.first; }),
            data->Encode.end());
        return data;
    }

    err = U_ZERO_ERROR;
    // Gives multi-byte pages the same '?' for unknown characters that Encode writes itself for
    // single-byte pages, in place of the substitute from ICU's table.
    ucnv_setSubstChars(conv.get(), "?", 1, &err);
    if (U_FAILURE(err)) return nullptr;
    // Tests one of the three permuted bytes to recognise the IBM tables. An unpermuted table
    // decodes 0x1A to itself, the flag stays false and the text is left as ICU gives it.
    data->IbmControls = IcuDecodeByte(conv.get(), 0x1A) == 0x1C;
    UBool starters[256] = {};
    err = U_ZERO_ERROR;
    ucnv_getStarters(conv.get(), starters, &err);
    if (U_SUCCESS(err))
        for (int b = 0; b < 256; ++b)
            data->LeadBytes[b] = starters[b];
    // IcuDecodeByte left the callbacks at their defaults (substitute).
    data->Converter = std::move(conv);
    return data;
}

std::mutex& PagesLock() {
    static std::mutex m;
    return m;
}

// nullptr when the code page cannot be converted.
CodePageData* Page(int codePage) {
    static std::map<int, std::unique_ptr<CodePageData>> pages;
    // The lock is held while a page loads, so two threads asking for the same new code page load
    // it once. LoadCodePage must not call Page, since this mutex is not recursive.
    std::lock_guard<std::mutex> guard(PagesLock());
    auto it = pages.find(codePage);
    // A failed load is stored as a null pointer, so an unusable code page is tried once and
    // answered from the map afterwards.
    if (it == pages.end()) it = pages.emplace(codePage, LoadCodePage(codePage)).first;
    return it->second.get();
}

// IBM PC control permutation: ICU decodes 0x1A as U+001C, 0x1C as U+007F and
// 0x7F as U+001A.
char16_t UndoIbmDecode(char16_t c) {
    switch (c) {
    case 0x1C:
        return 0x1A;
    case 0x7F:
        return 0x1C;
    case 0x1A:
        return 0x7F;
    default:
        return c;
    }
}
// Exact inverse of UndoIbmDecode, applied before ICU encodes. For the end-of-file marker, U+001A
// becomes U+001C here, and the IBM table encodes that as byte 0x1A. The two switches have to
// change together.
char16_t PrepareIbmEncode(char16_t c) {
    switch (c) {
    case 0x1A:
        return 0x1C;
    case 0x1C:
        return 0x7F;
    case 0x7F:
        return 0x1A;
    default:
        return c;
    }
}

// Characters above U+FFFF need two code units: U+1F600 is appended as D83D DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(static_cast<char16_t>(U16_LEAD(c)));
        out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

// Turns bytes of a code page into UTF-16. Single-byte pages take one table lookup per byte,
// without a lock. Multi-byte pages go through the shared ICU converter, and if that call fails the
// result is an empty string, not an exception.
std::u16string Decode(CodePageData& page, std::string_view bytes) {
    std::u16string out;
    if (page.SingleByte) {
        out.reserve(bytes.size());
        for (unsigned char b : bytes) {
            const char32_t c = page.Decode[b];
            AppendUtf16(out, c == kUndefined ? char32_t(kReplacement) : c);
        }
        return out;
    }
    if (bytes.empty()) return out;
    // Leaves room for two code units per input byte, so that one ICU call is enough. The string is
    // cut to the real length afterwards.
    out.resize(bytes.size() * 2 + 2);
    int32_t n = 0;
    {
        // Reset and conversion have to happen under one lock, because another thread could
        // otherwise change the converter's state between them. The repair of control characters
        // works on a local string and can run after the lock is released.
        std::lock_guard<std::mutex> guard(page.Lock);
        UErrorCode err = U_ZERO_ERROR;
        ucnv_resetToUnicode(page.Converter.get());
        n = ucnv_toUChars(page.Converter.get(), out.data(), static_cast<int32_t>(out.size()),
                          bytes.data(), static_cast<int32_t>(bytes.size()), &err);
        if (U_FAILURE(err)) n = 0;
    }
    out.resize(static_cast<size_t>(std::max(n, 0)));
    if (page.IbmControls)
        for (auto& c : out)
            c = UndoIbmDecode(c);
    return out;
}

// Turns UTF-16 into bytes of a code page, the counterpart of Decode, with the same split between
// tables and converter. An ICU failure here also gives an empty string.
std::string Encode(CodePageData& page, std::u16string_view text) {
    std::string out;
    if (page.SingleByte) {
        out.reserve(text.size());
        const int32_t len = static_cast<int32_t>(text.size());
        for (int32_t i = 0; i < len;) {
            UChar32 c;
            // Joins a surrogate pair into one character, so a character above U+FFFF that the page
            // lacks becomes one '?' and not two. An unpaired surrogate comes through as itself and
            // is looked up like any other character.
            U16_NEXT(text.data(), i, len, c);
            const auto b = page.EncodeChar(static_cast<char32_t>(c));
            out.push_back(b ? static_cast<char>(*b) : '?');
        }
        return out;
    }
    if (text.empty()) return out;
    std::u16string prepared;
    if (page.IbmControls) {
        // The caller's text is read-only, so the permutation is done on a copy. The copy is
        // declared outside this block because the view points into it until the conversion is
        // done.
        prepared.assign(text);
        for (auto& c : prepared)
            c = PrepareIbmEncode(c);
        text = prepared;
    }
    const int32_t len = static_cast<int32_t>(text.size());
    // The ICU macro gives an upper bound for the encoded size, so no second pass with a larger
    // buffer is needed.
    out.resize(static_cast<size_t>(
        UCNV_GET_MAX_BYTES_FOR_STRING(len, ucnv_getMaxCharSize(page.Converter.get()))));
    std::lock_guard<std::mutex> guard(page.Lock);
    UErrorCode err = U_ZERO_ERROR;
    ucnv_resetFromUnicode(page.Converter.get());
    int32_t n = ucnv_fromUChars(page.Converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                text.data(), len, &err);
    if (U_FAILURE(err)) n = 0;
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// Encodes whole characters only, while they fit in `limit` bytes.
std::string EncodeLimited(CodePageData& page, std::u16string_view text, size_t limit) {
    std::string all = Encode(page, text);
    if (all.size() <= limit) return all;
    if (page.SingleByte) {
        // One byte is one character here, so the cut cannot split a character.
        all.resize(limit);
        return all;
    }
    std::string out;
    const int32_t len = static_cast<int32_t>(text.size());
    // Encodes the text again one character at a time to find where it may be cut. With a limit of
    // 3 and two characters of two bytes each, the first fits, the second would make 4, and the
    // result is 2 bytes long.
    for (int32_t i = 0; i < len;) {
        const int32_t start = i;
        UChar32 c;
        U16_NEXT(text.data(), i, len, c);
        const std::string one = Encode(page, text.substr(start, i - start));
        // Stops at the first character that does not fit, so a shorter one further on is not
        // pulled forward and the result stays a prefix of the text.
        if (out.size() + one.size() > limit) break;
        out += one;
    }
    return out;
}

// Joins letters with the combining marks that follow them (NFC). Code pages that store marks as
// separate bytes decode to "e" plus U+0301, which most targets cannot encode; composed to U+00E9
// it has a byte of its own in windows-1252. If ICU fails, the text comes back as it was.
std::u16string Compose(std::u16string text) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
    if (U_FAILURE(err)) return text;
    if (unorm2_isNormalized(nfc, text.data(), static_cast<int32_t>(text.size()), &err) ||
        U_FAILURE(err))
        return text;
    std::u16string out(text.size() + 16, u'\0');
    err = U_ZERO_ERROR;
    int32_t n = unorm2_normalize(nfc, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &err);
    // On overflow ICU still returns the full length it needs, so the second call gets a buffer of
    // exactly that size. The error code has to be cleared first, because ICU functions do nothing
    // when they are entered with a failure set.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n));
        err = U_ZERO_ERROR;
        n = unorm2_normalize(nfc, text.data(), static_cast<int32_t>(text.size()), out.data(),
                             static_cast<int32_t>(out.size()), &err);
    }
    if (U_FAILURE(err)) return text;
    out.resize(static_cast<size_t>(n));
    return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // A UTF-8 sequence has at least as many bytes as its character has UTF-16 units, so this is
    // enough for the whole result.
    out.reserve(utf8.size());
    const int32_t len = static_cast<int32_t>(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // U8_NEXT returns a negative value for an ill-formed sequence and moves past it, so broken
        // input shows up as U+FFFD and the loop still reaches the end.
        AppendUtf16(out, c < 0 ? char32_t(kReplacement) : static_cast<char32_t>(c));
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is the worst case: a unit below U+10000 takes up to three, and a
    // surrogate pair takes four bytes for two units.
    out.reserve(text.size() * 3);
    const int32_t len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U16_NEXT(text.data(), i, len, c);
        // U16_NEXT has already joined valid pairs, so what is left here is an unpaired surrogate,
        // which UTF-8 cannot represent.
        if (U_IS_SURROGATE(c)) c = kReplacement;
        uint8_t buf[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, c); // c is a scalar value: surrogates were replaced
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

// Byte-to-byte table between two single-byte code pages.
using PairTable = std::array<uint8_t, 256>;

// Joins the decode table of one page and the encode table of the other, so that converting a text
// costs one lookup per byte. Byte 0xE9 of windows-1252 is U+00E9, which code page 850 has at 0x82,
// so entry 0xE9 holds 0x82. Undefined bytes and characters the target lacks become '?'. Both pages
// have to be single-byte, and the key is directional: the way back has its own table.
const PairTable& SingleBytePairTable(CodePageData& from, CodePageData& to) {
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::unique_ptr<PairTable>> tables;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = tables[{from.CodePage, to.CodePage}];
    if (!slot) {
        slot = std::make_unique<PairTable>();
        for (int b = 0; b < 256; ++b) {
            const char32_t c = from.Decode[b];
            const auto e = c == kUndefined ? std::nullopt : to.EncodeChar(c);
            (*slot)[b] = e ? *e : uint8_t('?');
        }
    }
    return *slot;
}

// ---------------------------------------------------------------------------
// Locale facts

struct LanguageCodePages {
    const char* Language;
    int Ansi;
    int Oem;
};

// Windows ANSI and OEM code pages by language. English, Chinese and Serbian
// depend on the region or script and are decided in CodePagesOf.
constexpr LanguageCodePages kLanguageCodePages[] = {
    // Western European
    {"fr", 1252, 850},
    {"de", 1252, 850},
    {"es", 1252, 850},
    {"it", 1252, 850},
    {"pt", 1252, 850},
    {"nl", 1252, 850},
    {"da", 1252, 850},
    {"sv", 1252, 850},
    {"fi", 1252, 850},
    {"nb", 1252, 850},
    {"nn", 1252, 850},
    {"no", 1252, 850},
    {"is", 1252, 850},
    {"ca", 1252, 850},
    {"eu", 1252, 850},
    {"gl", 1252, 850},
    {"ga", 1252, 850},
    {"gd", 1252, 850},
    {"cy", 1252, 850},
    {"br", 1252, 850},
    {"co", 1252, 850},
    {"oc", 1252, 850},
    {"fy", 1252, 850},
    {"fo", 1252, 850},
    {"lb", 1252, 850},
    {"rm", 1252, 850},
    {"af", 1252, 850},
    {"id", 1252, 850},
    {"ms", 1252, 850},
    // Central European
    {"cs", 1250, 852},
    {"pl", 1250, 852},
    {"hu", 1250, 852},
    {"sk", 1250, 852},
    {"sl", 1250, 852},
    {"hr", 1250, 852},
    {"bs", 1250, 852},
    {"ro", 1250, 852},
    {"sq", 1250, 852},
    // Cyrillic
    {"ru", 1251, 866},
    {"uk", 1251, 866},
    {"be", 1251, 866},
    {"bg", 1251, 866},
    {"mk", 1251, 866},
    {"kk", 1251, 866},
    {"ky", 1251, 866},
    {"tt", 1251, 866},
    {"mn", 1251, 866},
    // Others
    {"el", 1253, 737},
    {"tr", 1254, 857},
    {"az", 1254, 857},
    {"he", 1255, 862},
    {"iw", 1255, 862},
    {"ar", 1256, 720},
    {"fa", 1256, 720},
    {"ur", 1256, 720},
    {"lt", 1257, 775},
    {"lv", 1257, 775},
    {"et", 1257, 775},
    {"vi", 1258, 1258},
    {"th", 874, 874},
    {"ja", 932, 932},
    {"ko", 949, 949},
};

// Adds the script and region ICU finds most likely, so "en" becomes "en_Latn_US" and "zh_TW"
// becomes "zh_Hant_TW". If ICU fails, the name is returned unchanged.
std::string Maximize(const std::string& name) {
    char buf[ULOC_FULLNAME_CAPACITY];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = uloc_addLikelySubtags(name.c_str(), buf, sizeof buf, &err);
    if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return name;
    return std::string(buf, static_cast<size_t>(n));
}

// Calls one of ICU's getters for a part of a locale name. A part that is absent, too long or fails
// comes back empty, so callers can compare the result directly.
std::string LocalePart(int32_t (*get)(const char*, char*, int32_t, UErrorCode*),
                       const std::string& name) {
    char buf[ULOC_FULLNAME_CAPACITY];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = get(name.c_str(), buf, sizeof buf, &err);
    if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// ANSI and OEM code pages of an ICU locale name; false when the language is
// unknown (no language at all, or the root locale).
bool CodePagesOf(const std::string& localeName, int& ansi, int& oem) {
    // Completing the name first lets the tests below rely on script and region even when the
    // caller gave a bare language: "zh" arrives as simplified Chinese and gets 936.
    const std::string full = Maximize(localeName);
    const std::string language = LocalePart(uloc_getLanguage, full);
    if (language.empty() || language == "root") return false;
    const std::string script = LocalePart(uloc_getScript, full);
    const std::string country = LocalePart(uloc_getCountry, full);
    if (language == "zh") {
        const bool traditional =
            script == "Hant" || country == "TW" || country == "HK" || country == "MO";
        ansi = oem = traditional ? 950 : 936;
        return true;
    }
    if (language == "sr") {
        if (script == "Latn") {
            ansi = 1250;
            oem = 852;
        } else {
            // Serbian that is not marked as Latin is taken as Cyrillic. Its OEM page is 855,
            // unlike the 866 that the table gives for the other Cyrillic languages.
            ansi = 1251;
            oem = 855;
        }
        return true;
    }
    if (language == "en") {
        ansi = 1252;
        const bool western = country == "GB" || country == "CA" || country == "AU" ||
                             country == "NZ" || country == "IE";
        oem = western ? 850 : 437;
        return true;
    }
    for (const auto& e : kLanguageCodePages) {
        if (language == e.Language) {
            ansi = e.Ansi;
            oem = e.Oem;
            return true;
        }
    }
    // A language missing from the table still counts as known and gets the Western pair, so the
    // caller sees true.
    ansi = 1252;
    oem = 437;
    return true;
}

// A locale id that names only a language (sublanguage 0, or 0x1E/0x1F for
// the neutral ids of Chinese, Serbian, Bosnian and Norwegian: 0x7804, 0x7C1A,
// 0x7C14...) is not a user locale.
bool IsSpecificLcid(uint32_t lcid) {
    // The sublanguage sits in bits 10 to 15 of a locale id. 0x0409 gives 1 and is specific; 0x7804
    // gives 0x1E and is refused.
    const uint32_t sub = (lcid >> 10) & 0x3F;
    return lcid != 0 && sub != 0 && sub < 0x1E;
}

// An empty result means that ICU has no locale for the id. The root locale is treated the same
// way, since it names no language, and LocaleSupported relies on this.
std::string LocaleNameOfLcid(uint32_t lcid) {
    char buf[ULOC_FULLNAME_CAPACITY];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = uloc_getLocaleForLCID(lcid, buf, sizeof buf, &err);
    if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
    std::string name(buf, static_cast<size_t>(n));
    if (name == "root") return {};
    return name;
}

LocaleFacts ProcessLocaleFacts() {
    for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(var);
        // A variable that is set but empty is passed over like one that is not set, so the next
        // one in the list decides.
        if (value && *value) return LocaleFactsForName(value);
    }
    return LocaleFactsForName("C");
}

// Override, when present, wins over Process. Process is filled on first need and then kept, so
// later changes to the environment variables have no effect. Both fields are read and written
// under Lock.
struct FactsState {
    std::mutex Lock;
    std::optional<LocaleFacts> Override;
    std::optional<LocaleFacts> Process;
};

FactsState& Facts() {
    static FactsState state;
    return state;
}

// ---------------------------------------------------------------------------
// Case tables

struct CaseTables {
    std::array<uint8_t, 256> Upper{};
    std::array<uint8_t, 256> Lower{};
    bool MultiByte = false;
    std::array<bool, 256> LeadBytes{};
};

// Builds the tables in layers: identity for all bytes, then the ASCII letters, then the upper half
// from Unicode. An unknown code page stops after ASCII, and so does a multi-byte one, where a byte
// above 0x7F need not be a character by itself.
std::unique_ptr<CaseTables> BuildCaseTables(int codePage) {
    auto t = std::make_unique<CaseTables>();
    for (int b = 0; b < 256; ++b) {
        t->Upper[b] = t->Lower[b] = uint8_t(b);
    }
    for (int b = 'a'; b <= 'z'; ++b) {
        t->Upper[b] = uint8_t(b - 'a' + 'A');
        t->Lower[b - 'a' + 'A'] = uint8_t(b);
    }
    CodePageData* page = Page(codePage);
    if (!page) return t;
    if (!page->SingleByte) {
        t->MultiByte = true;
        t->LeadBytes = page->LeadBytes;
        return t;
    }
    for (int b = 0x80; b < 256; ++b) {
        const char32_t c = page->Decode[b];
        if (c == kUndefined) continue;
        // The mapped character has to exist in the same code page, otherwise the byte keeps its
        // value. In windows-1252 0xFF (U+00FF) becomes 0x9F (U+0178), while ISO-8859-1 has no
        // U+0178 and leaves 0xFF alone. The result may also be an ASCII byte, as for the dotless
        // i, whose capital is "I".
        const auto up = page->EncodeChar(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
        if (up) t->Upper[b] = *up;
        const auto low =
            page->EncodeChar(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        if (low) t->Lower[b] = *low;
    }
    return t;
}

const CaseTables& CaseTablesOf(int codePage) {
    static std::mutex lock;
    static std::map<int, std::unique_ptr<CaseTables>> tables;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = tables[codePage];
    // BuildCaseTables calls Page, so the lock for loaded pages is taken while this one is held.
    // Code that runs under the page lock must therefore not call CaseTablesOf, or two threads
    // could block each other.
    if (!slot) slot = BuildCaseTables(codePage);
    return *slot;
}

void MapInPlace(const CaseTables& t, const std::array<uint8_t, 256>& map, char* text,
                size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        // The second byte of a double-byte character can have the value of an ASCII letter, as in
        // code page 932, and mapping it would produce a different character. A lead byte at the
        // very end simply finishes the loop.
        if (t.MultiByte && t.LeadBytes[b]) {
            ++i; // the trail byte belongs to the character
            continue;
        }
        text[i] = static_cast<char>(map[b]);
    }
}

// ---------------------------------------------------------------------------
// Collation

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};

// Returns the cached collator for a locale and case mode. A locale that ICU cannot open gets the
// fallback collator opened below. When that fails too, nullptr is returned and the slot stays
// empty, so the next call tries again.
UCollator* CollatorFor(uint32_t lcid, bool ignoreCase) {
    static std::mutex lock;
    static std::map<std::pair<uint32_t, bool>, std::unique_ptr<UCollator, CollatorCloser>>
        collators;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = collators[{lcid, ignoreCase}];
    if (!slot) {
        const std::string name = LocaleNameOfLcid(lcid);
        UErrorCode err = U_ZERO_ERROR;
        UCollator* c = ucol_open(name.c_str(), &err);
        if (U_FAILURE(err) || !c) {
            if (c) ucol_close(c);
            err = U_ZERO_ERROR;
            c = ucol_open("", &err);
            if (U_FAILURE(err)) {
                if (c) ucol_close(c);
                return nullptr;
            }
        }
        // Secondary strength still tells "a" from "á" but treats "a" and "A" as equal; tertiary
        // adds the case difference. It is set before the collator enters the cache, because
        // callers use it after the lock is released.
        ucol_setStrength(c, ignoreCase ? UCOL_SECONDARY : UCOL_TERTIARY);
        slot.reset(c);
    }
    return slot.get();
}

std::u16string DecodeForCollation(int codePage, std::string_view bytes) {
    if (CodePageData* page = Page(codePage)) return Decode(*page, bytes);
    // No converter: read the bytes as Latin-1 rather than not at all.
    std::u16string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes)
        out.push_back(static_cast<char16_t>(b));
    return out;
}

} // namespace

// ---------------------------------------------------------------------------

LocaleFacts LocaleFactsForName(std::string_view posixLocale) {
    // Cuts off the encoding and the modifier: "ru_RU.KOI8-R" becomes "ru_RU". The encoding is
    // ignored on purpose of this function's result: the code pages come from the language alone.
    std::string name(posixLocale.substr(0, posixLocale.find_first_of(".@")));
    if (name.empty() || name == "C" || name == "POSIX") name = "en_US";
    // The POSIX modifier "@latin" (sr_RS@latin) is ICU's script subtag.
    const size_t at = posixLocale.find('@');
    if (at != std::string_view::npos && posixLocale.substr(at + 1) == "latin") {
        const size_t sep = name.find('_');
        name = sep == std::string::npos ? name + "_Latn"
                                        : name.substr(0, sep) + "_Latn" + name.substr(sep);
    }

    LocaleFacts facts;
    uint32_t lcid = uloc_getLCID(name.c_str());
    // Looks for an id that names a region, in up to three tries: the name as given, the completed
    // name, and language plus country without the script. For "de" the last form is "de_DE", which
    // has the id 0x0407.
    if (!IsSpecificLcid(lcid)) {
        const std::string full = Maximize(name);
        lcid = uloc_getLCID(full.c_str());
        if (!IsSpecificLcid(lcid)) {
            const std::string language = LocalePart(uloc_getLanguage, full);
            const std::string country = LocalePart(uloc_getCountry, full);
            if (!language.empty() && !country.empty()) {
                const uint32_t byCountry = uloc_getLCID((language + "_" + country).c_str());
                if (IsSpecificLcid(byCountry)) lcid = byCountry;
            }
        }
    }
    int ansi = 0, oem = 0;
    // On failure nothing has been assigned yet, so the caller gets a complete default set and not
    // a mix of default and found values.
    if (lcid == 0 || !CodePagesOf(name, ansi, oem)) return facts; // en-US
    facts.Lcid = lcid;
    facts.AnsiCodePage = ansi;
    facts.OemCodePage = oem;
    return facts;
}

// Returns a copy, so the caller's values stay consistent if another thread sets or resets the
// override. ProcessLocaleFacts runs under the lock and must not call back into this function,
// since the mutex is not recursive.
LocaleFacts CurrentLocaleFacts() {
    FactsState& s = Facts();
    std::lock_guard<std::mutex> guard(s.Lock);
    if (s.Override) return *s.Override;
    if (!s.Process) s.Process = ProcessLocaleFacts();
    return *s.Process;
}

void SetLocaleFacts(const LocaleFacts& facts) {
    FactsState& s = Facts();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Override = facts;
}

// Goes back to the facts of the process locale. If they were already determined, the stored values
// are used again and the environment is not read a second time.
void ResetLocaleFacts() {
    FactsState& s = Facts();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Override.reset();
}

int GetACP() {
    return CurrentLocaleFacts().AnsiCodePage;
}
int GetOEMCP() {
    return CurrentLocaleFacts().OemCodePage;
}
uint32_t GetUserDefaultLCID() {
    return CurrentLocaleFacts().Lcid;
}

// Returns 0 for an id that ICU does not know, which callers have to check before using the result
// as a code page.
int LocaleAnsiCodePage(uint32_t lcid) {
    const std::string name = LocaleNameOfLcid(lcid);
    int ansi = 0, oem = 0;
    if (name.empty() || !CodePagesOf(name, ansi, oem)) return 0;
    return ansi;
}

int LocaleOemCodePage(uint32_t lcid) {
    const std::string name = LocaleNameOfLcid(lcid);
    int ansi = 0, oem = 0;
    if (name.empty() || !CodePagesOf(name, ansi, oem)) return 0;
    return oem;
}

bool LocaleSupported(uint32_t lcid) {
    return !LocaleNameOfLcid(lcid).empty();
}

// The first call loads every page in the list to see which ones work, so it costs far more than
// later calls, which return the stored list.
const std::vector<int>& InstalledCodePages() {
    static const std::vector<int> installed = [] {
        std::vector<int> list;
        for (const auto& n : kCodePageNames)
            if (Page(n.CodePage)) list.push_back(n.CodePage);
        std::sort(list.begin(), list.end());
        return list;
    }();
    return installed;
}

bool CodePageInstalled(int codePage) {
    // The same answer as a search of InstalledCodePages, without loading
    // every other code page.
    return IcuNameOf(codePage) && Page(codePage);
}

bool IsMultiByteCodePage(int codePage) {
    const CodePageData* page = Page(codePage);
    return page && !page->SingleByte;
}

std::string ComputerName() {
    char buf[256] = {};
    // One byte is kept back because gethostname need not terminate a name that it had to shorten.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    buf[sizeof buf - 1] = '\0';
    std::string name(buf);
    if (name.size() > 16) name.resize(16);
    return name;
}

std::string ToUtf8(int codePage, std::string_view bytes) {
    CodePageData* page = Page(codePage);
    // Without a converter the bytes are passed through unchanged, so callers cannot tell from the
    // result that no conversion took place. FromUtf8 and ConvertCodePage do the same.
    if (!page) return std::string(bytes);
    if (codePage == 65001) return Utf16ToUtf8(Utf8ToUtf16(bytes)); // cleans invalid sequences
    return Utf16ToUtf8(Decode(*page, bytes));
}

std::string FromUtf8(int codePage, std::string_view utf8) {
    CodePageData* page = Page(codePage);
    if (!page) return std::string(utf8);
    return Encode(*page, Utf8ToUtf16(utf8));
}

// Takes the cheapest route that is correct: a plain copy for equal pages, the byte table for two
// single-byte pages, and UTF-16 for the rest. With equal pages the bytes are not checked, so
// undefined ones survive.
std::string ConvertCodePage(int fromCodePage, int toCodePage, std::string_view bytes) {
    if (fromCodePage == toCodePage) return std::string(bytes);
    CodePageData* from = Page(fromCodePage);
    CodePageData* to = Page(toCodePage);
    if (!from || !to) return std::string(bytes);
    // A page with combining marks cannot use the table, because composing turns two source bytes
    // into one character and the table looks at one byte at a time.
    if (from->SingleByte && to->SingleByte && !from->Combining) {
        const PairTable& table = SingleBytePairTable(*from, *to);
        std::string out(bytes.size(), '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            out[i] = static_cast<char>(table[static_cast<uint8_t>(bytes[i])]);
        return out;
    }
    std::u16string text = Decode(*from, bytes);
    if (from->Combining) text = Compose(std::move(text));
    return Encode(*to, text);
}

// Converts into a buffer of fixed size and returns the number of bytes written, without adding a
// terminator. The result is built in a string of its own first, so dest may overlap the source
// bytes.
size_t ConvertCodePageInto(int fromCodePage, int toCodePage, std::string_view bytes, char* dest,
                           size_t destSize) {
    std::string out;
    CodePageData* from = Page(fromCodePage);
    CodePageData* to = Page(toCodePage);
    if (fromCodePage != toCodePage && from && to && !(from->SingleByte && to->SingleByte)) {
        std::u16string text = Decode(*from, bytes);
        if (from->Combining) text = Compose(std::move(text));
        // A multi-byte target needs the limit during encoding, so that the result ends between two
        // characters.
        out = EncodeLimited(*to, text, destSize);
    } else {
        out = ConvertCodePage(fromCodePage, toCodePage, bytes);
        if (out.size() > destSize) out.resize(destSize);
    }
    if (!out.empty()) std::memmove(dest, out.data(), out.size());
    return out.size();
}

// Returns -1, 0 or 1. Both texts are decoded with the same code page and compared by the rules of
// the locale, so 0 means equal at the chosen strength, not equal bytes. Without a collator the raw
// bytes decide the order.
int CompareLocale(uint32_t lcid, int codePage, bool ignoreCase, std::string_view a,
                  std::string_view b) {
    UCollator* collator = CollatorFor(lcid, ignoreCase);
    if (!collator) return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
    const std::u16string ua = DecodeForCollation(codePage, a);
    const std::u16string ub = DecodeForCollation(codePage, b);
    switch (ucol_strcoll(collator, ua.data(), static_cast<int32_t>(ua.size()), ub.data(),
                         static_cast<int32_t>(ub.size()))) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}

// The 256-entry table belongs to the cache, so the caller must not free it. For a multi-byte page
// it changes ASCII letters alone and knows nothing of lead bytes; code that applies it to such
// text has to skip two-byte characters itself, as UpperInPlace does.
const uint8_t* UpperTable(int codePage) {
    return CaseTablesOf(codePage).Upper.data();
}
const uint8_t* LowerTable(int codePage) {
    return CaseTablesOf(codePage).Lower.data();
}

// Works on exactly length bytes and needs no terminator. The length cannot change, since a byte is
// replaced by one byte or left alone.
void UpperInPlace(int codePage, char* text, size_t length) {
    const CaseTables& t = CaseTablesOf(codePage);
    MapInPlace(t, t.Upper, text, length);
}

void LowerInPlace(int codePage, char* text, size_t length) {
    const CaseTables& t = CaseTablesOf(codePage);
    MapInPlace(t, t.Lower, text, length);
}

std::string Upper(int codePage, std::string_view text) {
    std::string out(text);
    UpperInPlace(codePage, out.data(), out.size());
    return out;
}

std::string Lower(int codePage, std::string_view text) {
    std::string out(text);
    LowerInPlace(codePage, out.data(), out.size());
    return out;
}

} // namespace nls
