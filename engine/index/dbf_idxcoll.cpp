// Locale comparison of character keys: see dbf_idxcoll.h.
#include "engine/index/dbf_idxcoll.h"

#include "engine/files/dbf_lang.h"
#include "platform/nls/nls.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <string>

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

} // namespace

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
    return c;
}

TKeyCollator::~TKeyCollator() {
    if (Collator) ucol_close(Collator);
}

int TKeyCollator::Compare(const uint8_t* a, const uint8_t* b, int32_t length,
                          bool searchFirst) const {
    UChar ua[128], ub[128];
    const int32_t max = std::min<int32_t>(length, 128);
    const std::array<char16_t, 256>& da = searchFirst ? SearchDecode : EntryDecode;
    int32_t na = 0, nb = 0;
    while (na < max && a[na] != 0) {
        ua[na] = da[a[na]];
        ++na;
    }
    while (nb < max && b[nb] != 0) {
        ub[nb] = EntryDecode[b[nb]];
        ++nb;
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

} // namespace dbf
