// Language drivers: how a table declares the character set of its text.
//
// Tables before dBase VII carry a one-byte language driver id; dBase VII
// tables carry a driver name instead:
//
//   OFFSET  SIZE  MEANING
//   29      1     language driver id (index into the table below); 0 = none,
//                 the text is then in the machine's ANSI code page
//   32      32    dBase VII only: driver name, text padded with zero bytes
//
// A driver name is "DB" + code page + name part ("DB437US0", "DBWINWE0",
// "DB1251RU0"; 1252 is written "WIN"), or one of the historical whole names
// ("DBHEBREW", "BGDB868"). FoxPro-style names are "FOX" + name part + code
// page ("FOXDEWIN").
//
// The table ties every id to a Windows code page, a Windows locale id and a
// name part; ids not listed have all three empty. Ids fall into two groups
// that break ties when several ids fit a code page and locale: FoxPro
// (0x01..0x04, 0x5E..0xFF) and dBase (0x05..0x5D).
//
// Text conversion between two code pages goes through nls (ICU), without the
// 1024-character intermediate limit of the conversions this format grew up
// with: a long memo or field converts whole.
#include "engine/files/dbf_lang.h"

#include "platform/nls/nls.h"
#include "platform/rtl/rtl_sysutils.h"

#include <array>
#include <cstring>
#include <mutex>

namespace dbf {
namespace {

struct LanguageRow {
    uint8_t Id;
    uint16_t CodePage;
    uint32_t Locale;
    const char* NamePart;
};

constexpr LanguageRow kLanguageRows[] = {
    {0x01, 437, 0x0409, "US0"},   {0x02, 850, 0x0809, "UK0"},   {0x03, 1252, 0x0809, "UK0"},
    {0x04, 10000, 0x0809, "UK0"}, {0x08, 865, 0x0406, "DA0"},   {0x09, 437, 0x0413, "NL0"},
    {0x0A, 850, 0x0413, "NL0"},   {0x0B, 437, 0x040B, "FI0"},   {0x0C, 850, 0x040B, "FI0"},
    {0x0D, 437, 0x040C, "FR0"},   {0x0E, 850, 0x040C, "FR0"},   {0x0F, 437, 0x0407, "DE0"},
    {0x10, 850, 0x0407, "DE0"},   {0x11, 437, 0x0410, "IT0"},   {0x12, 850, 0x0410, "IT1"},
    {0x13, 932, 0x0411, "JP0"},   {0x14, 850, 0x040A, "ES0"},   {0x15, 437, 0x041D, "SV0"},
    {0x16, 850, 0x041D, "SV1"},   {0x17, 865, 0x0414, "NO0"},   {0x18, 437, 0x040A, "ES1"},
    {0x19, 437, 0x0809, "UK0"},   {0x1A, 850, 0x0809, "UK0"},   {0x1B, 437, 0x0409, "US0"},
    {0x1C, 863, 0x0C0C, "CF1"},   {0x1D, 850, 0x0C0C, "CF1"},   {0x1F, 852, 0x0405, "CZ0"},
    {0x20, 867, 0x0405, "CZ0"},   {0x22, 852, 0x040E, "HDC"},   {0x23, 852, 0x0415, "PO0"},
    {0x24, 860, 0x0416, "PT0"},   {0x25, 850, 0x0416, "PT0"},   {0x26, 866, 0x0419, "RU0"},
    {0x37, 850, 0x0409, "US0"},   {0x4D, 936, 0x0804, "CN0"},   {0x4E, 949, 0x0412, "KO0"},
    {0x4F, 950, 0x0404, "TW0"},   {0x50, 874, 0x041E, "TH0"},   {0x56, 932, 0x0411, "JP1"},
    {0x57, 1252, 0x0000, "US0"},  {0x58, 1252, 0x0809, "WE0"},  {0x59, 1252, 0x040A, "ES0"},
    {0x5E, 437, 0x0407, "DE"},    {0x5F, 437, 0x0414, "NO"},    {0x60, 850, 0x0414, "NO"},
    {0x61, 1252, 0x0407, "DE"},   {0x62, 1252, 0x0414, "NO"},   {0x64, 852, 0x0405, "CZ0"},
    {0x65, 866, 0x0419, "RU0"},   {0x66, 865, 0x0414, "NO"},    {0x67, 861, 0x040F, "IC0"},
    {0x68, 895, 0x0405, "CZ0"},   {0x69, 620, 0x0415, "PO1"},   {0x6A, 737, 0x0408, "GR0"},
    {0x6B, 857, 0x041F, "TR0"},   {0x78, 950, 0x0C04, "CH0"},   {0x79, 949, 0x0412, "KO0"},
    {0x7A, 936, 0x21004, "CS0"},  {0x7B, 932, 0x0411, "JP0"},   {0x7C, 874, 0x041E, "TH0"},
    {0x7D, 1255, 0x040D, "REW"},  {0x7E, 1256, 0x0401, "AR0"},  {0x85, 862, 0x040D, "REW"},
    {0x86, 437, 0x0408, "GR0"},   {0x87, 852, 0x041B, "SL0"},   {0x88, 857, 0x041F, "TR0"},
    {0x8E, 868, 0x0402, ""},      {0x96, 10007, 0x0419, "RU0"}, {0x97, 10029, 0x0405, "CZ0"},
    {0x98, 10006, 0x0408, "GR0"}, {0x9B, 1250, 0x0405, ""},     {0x9C, 850, 0x0405, ""},
    {0xC8, 1250, 0x0405, "CZ0"},  {0xC9, 1251, 0x0419, "RU0"},  {0xCA, 1254, 0x041F, "TR0"},
    {0xCB, 1253, 0x0408, "GR0"},
};

const std::array<TLanguageEntry, 256>& Table() {
    static const std::array<TLanguageEntry, 256> table = [] {
        std::array<TLanguageEntry, 256> t{};
        for (const auto& row : kLanguageRows) {
            TLanguageEntry& e = t[row.Id];
            e.CodePage = row.CodePage;
            e.Locale = row.Locale;
            std::strncpy(e.NamePart, row.NamePart, sizeof e.NamePart - 1);
        }
        return t;
    }();
    return table;
}

// Keeps the last match of each group and picks one as FindLanguageId says.
class MatchPicker {
  public:
    void Add(uint8_t id) {
        if (IsDBaseLanguageId(id))
            Dbase = id;
        else if (IsFoxProLanguageId(id))
            Fox = id;
    }
    uint8_t Result(bool foxPreferred) const {
        if (Dbase != 0 && (!foxPreferred || Fox == 0)) return Dbase;
        return Fox;
    }

  private:
    uint8_t Dbase = 0;
    uint8_t Fox = 0;
};

std::string_view Chars(std::string_view s, size_t first, size_t count) {
    // `first` counts from 1; a range past the end is cut short.
    if (first - 1 >= s.size()) return {};
    return s.substr(first - 1, count);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!IsDigit(c)) return false;
    return true;
}

// The code page digits of a "DB" name: from character 3 on, as many as there
// are, at most 5 (10007). Name parts never begin with a digit, so "DB1251RU0"
// is code page 1251 with name part "RU0".
size_t DigitRun(std::string_view name) {
    size_t n = 0;
    while (n < 5 && 2 + n < name.size() && IsDigit(name[2 + n]))
        ++n;
    return n;
}

// Decimal text as the platform's integer conversion reads it: leading blanks,
// an optional sign, at least one digit, nothing after.
bool ParseInteger(std::string_view text, int& value) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i])) return false;
        v = v * 10 + (text[i] - '0');
        if (v > 0x7FFFFFFF) return false;
    }
    value = static_cast<int>(negative ? -v : v);
    return true;
}

int StrToInt(std::string_view text) {
    int value = 0;
    if (!ParseInteger(text, value))
        throw rtl::EConvertError(rtl::Format("'%s' is not a valid integer value", text));
    return value;
}

// A name as stored: up to its first zero byte.
std::string_view StoredName(std::string_view name) {
    const size_t zero = name.find('\0');
    return zero == std::string_view::npos ? name : name.substr(0, zero);
}

std::string CodePageText(int codePage) {
    return codePage == 1252 ? std::string("WIN") : std::to_string(codePage);
}

std::mutex& GlobalsLock() {
    static std::mutex m;
    return m;
}

std::unique_ptr<TDbfGlobals>& GlobalsSlot() {
    static std::unique_ptr<TDbfGlobals> slot;
    return slot;
}

} // namespace

const TLanguageEntry& LanguageEntry(uint8_t id) {
    return Table()[id];
}

bool IsFoxProLanguageId(uint8_t id) {
    return (id >= 0x01 && id <= 0x04) || id >= 0x5E;
}
bool IsDBaseLanguageId(uint8_t id) {
    return id >= 0x05 && id <= 0x5D;
}

int CodePageOfLanguageId(uint8_t id) {
    return Table()[id].CodePage;
}
uint32_t LocaleOfLanguageId(uint8_t id) {
    return Table()[id].Locale;
}

uint8_t FindLanguageId(int codePage, uint32_t locale, bool foxPreferred) {
    MatchPicker picker;
    for (int id = 0; id < 256; ++id) {
        const TLanguageEntry& e = Table()[id];
        if ((codePage == 0 || e.CodePage == codePage) && e.Locale == locale)
            picker.Add(uint8_t(id));
    }
    return picker.Result(foxPreferred);
}

uint8_t FindLanguageId(int codePage, std::string_view namePart, bool foxPreferred) {
    MatchPicker picker;
    for (int id = 0; id < 256; ++id) {
        if (id == kLanguageIdNone || id == kLanguageIdWholeName) continue;
        const TLanguageEntry& e = Table()[id];
        if ((codePage == 0 || e.CodePage == codePage) && namePart == e.NamePart)
            picker.Add(uint8_t(id));
    }
    return picker.Result(foxPreferred);
}

uint8_t LanguageIdFor(int codePage, uint32_t locale, bool foxPreferred) {
    locale &= 0xFFFF;
    uint8_t id = FindLanguageId(codePage, locale, foxPreferred);
    if (id == 0) id = FindLanguageId(0, locale, foxPreferred);
    return id;
}

uint8_t LanguageIdDeclaring(int codePage, uint32_t locale, bool foxGroup) {
    if (codePage <= 0) return 0;
    const uint8_t id = LanguageIdFor(codePage, locale, foxGroup);
    if (id != 0 && Table()[id].CodePage == codePage) return id;
    for (int i = 1; i < 256; ++i) {
        const uint8_t candidate = static_cast<uint8_t>(i);
        if (Table()[candidate].CodePage == codePage &&
            (foxGroup ? IsFoxProLanguageId(candidate) : IsDBaseLanguageId(candidate)))
            return candidate;
    }
    return 0;
}

std::string LanguageDriverName(int codePage, uint32_t locale, bool foxStyle) {
    const uint8_t id = LanguageIdFor(codePage, locale, foxStyle);
    const TLanguageEntry& e = Table()[id];
    if (id == kLanguageIdNone || e.CodePage == 0) return {};
    if (foxStyle) return "FOX" + std::string(e.NamePart) + CodePageText(e.CodePage);
    if (id == kLanguageIdWholeName) return std::string(kWholeLanguageName);
    return "DB" + CodePageText(e.CodePage) + e.NamePart;
}

uint8_t LanguageIdFromName(std::string_view name) {
    name = StoredName(name);
    if (name == kWholeLanguageName) return kLanguageIdWholeName;
    const bool fox = name.substr(0, 3) == "FOX";
    std::string_view cpText, key;
    if (fox) {
        cpText = Chars(name, 6, 3);
        key = Chars(name, 4, 2);
    } else if (name.substr(0, 8) == "DBHEBREW") {
        cpText = "REW";
        key = Chars(name, 6, 3);
    } else if (AllDigits(Chars(name, 3, 3))) {
        const size_t digits = DigitRun(name);
        cpText = Chars(name, 3, digits);
        key = Chars(name, 3 + digits, 3);
    } else {
        cpText = Chars(name, 3, 3);
        key = Chars(name, 6, 3);
    }
    int codePage;
    if (cpText == "WIN")
        codePage = 1252;
    else if (cpText == "REW")
        codePage = 1255;
    else
        codePage = StrToInt(cpText);
    return FindLanguageId(codePage, key, fox);
}

int CodePageFromLanguageName(std::string_view name) {
    name = StoredName(name);
    if (name == kWholeLanguageName) return 868;
    int codePage = 0;
    if (name.substr(0, 2) == "DB") {
        if (Chars(name, 3, 3) == "WIN") return 1252;
        if (Chars(name, 3, 6) == "HEBREW") return 1255;
        if (AllDigits(Chars(name, 3, 3))) {
            ParseInteger(Chars(name, 3, DigitRun(name)), codePage);
            return codePage;
        }
        if (!ParseInteger(Chars(name, 3, 3), codePage)) return 0;
        return codePage;
    }
    if (name.substr(0, 3) == "FOX") {
        if (Chars(name, 6, 3) == "WIN") return 1252;
        if (!ParseInteger(Chars(name, 6, 3), codePage)) return 0;
        return codePage;
    }
    return 0;
}

int TranslateCodePage(int fromCodePage, int toCodePage, const char* source, int length,
                      char* dest) {
    if (!source || !dest) return 0;
    if (length < 0) length = static_cast<int>(std::strlen(source));
    if (length == 0) return 0;
    const auto size = static_cast<size_t>(length);
    if (fromCodePage == toCodePage) {
        if (source != dest) std::memmove(dest, source, size);
        return length;
    }
    const size_t written = nls::ConvertCodePageInto(fromCodePage, toCodePage,
                                                    std::string_view(source, size), dest, size);
    if (written < size) std::memset(dest + written, 0, size - written);
    return length;
}

std::string TranslateCodePage(int fromCodePage, int toCodePage, std::string_view source) {
    return nls::ConvertCodePage(fromCodePage, toCodePage, source);
}

TDbfGlobals::TDbfGlobals() {
    DefaultCodePage = nls::GetACP();
    ChooseDefaultLanguage(DefaultCodePage);
    CurrencyAsBCD = true;
    ReadComputerName();
}

uint8_t TDbfGlobals::ChooseDefaultLanguage(int codePage) {
    DefaultLanguageId = LanguageIdFor(codePage, nls::GetUserDefaultLCID(), false);
    return DefaultLanguageId;
}

bool TDbfGlobals::CodePageInstalled(int codePage) const {
    // Asked one code page at a time: loading every installed one up front
    // cost each process milliseconds for pages it never uses.
    return nls::CodePageInstalled(codePage);
}

void TDbfGlobals::ReadComputerName() {
    ComputerName = nls::ComputerName();
    ComputerNameLength = static_cast<int32_t>(ComputerName.size());
}

TDbfGlobals& DbfGlobals() {
    std::lock_guard<std::mutex> guard(GlobalsLock());
    auto& slot = GlobalsSlot();
    if (!slot) slot = std::make_unique<TDbfGlobals>();
    return *slot;
}

void ResetDbfGlobals() {
    // Rebuilt in place: table objects and tests hold references to the
    // instance, which must stay valid and see the new facts.
    std::lock_guard<std::mutex> guard(GlobalsLock());
    auto& slot = GlobalsSlot();
    if (!slot) {
        slot = std::make_unique<TDbfGlobals>();
        return;
    }
    *slot = TDbfGlobals();
}

int CodePageFromCpgText(std::string_view text) {
    std::string t;
    for (char c : text)
        t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!t.empty() && space(t.back()))
        t.pop_back();
    size_t start = 0;
    while (start < t.size() && space(t[start]))
        ++start;
    t.erase(0, start);
    auto number = [](std::string_view digits) {
        if (digits.empty() || digits.size() > 6) return 0;
        int v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    // The ISO 8859 parts have Windows numbers 28591..28599, 28603, 28605.
    auto iso = [](int part) {
        return (part >= 1 && part <= 9) || part == 13 || part == 15 ? 28590 + part : 0;
    };
    if (t == "UTF-8" || t == "UTF8") return 65001;
    if (t == "LATIN1" || t == "LATIN-1") return 28591;
    for (std::string_view prefix : {"ISO-8859-", "ISO_8859-", "ISO 8859-", "ISO8859-", "ISO-8859",
                                    "ISO8859", "8859-", "8859"})
        if (t.compare(0, prefix.size(), prefix) == 0) return iso(number(t.substr(prefix.size())));
    std::string_view rest = t;
    for (std::string_view prefix : {"WINDOWS-", "WINDOWS", "ANSI", "OEM", "IBM", "CP", "MS"}) {
        if (rest.substr(0, prefix.size()) == prefix) {
            rest.remove_prefix(prefix.size());
            while (!rest.empty() &&
                   (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_'))
                rest.remove_prefix(1);
            break;
        }
    }
    int n = number(rest);
    // "88591" is ISO 8859-1 in the shapefile convention, "885915" part 15.
    if (n > 88590 && n < 88600) return iso(n - 88590);
    if (n > 885900 && n < 885916) return iso(n - 885900);
    return n;
}

std::string CpgTextOf(int codePage) {
    if (codePage == 65001) return "UTF-8";
    if (codePage > 28590 && codePage < 28606) return "8859" + std::to_string(codePage - 28590);
    return std::to_string(codePage);
}

} // namespace dbf
