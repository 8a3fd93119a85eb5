// Language drivers and code pages: which character set a table's text is in,
// the conversion of text between code pages, and the process-wide facts about
// the machine (installed code pages, ANSI code page, default language driver,
// computer name).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbf {

// One entry of the 256-entry language driver table.
struct TLanguageEntry {
    uint16_t CodePage = 0; // Windows code page; 0 for an unlisted id
    uint32_t Locale = 0;   // Windows locale id
    char NamePart[4] = {}; // at most 3 characters, zero-terminated
};

// Ids whose name part column holds a marker instead of a name part: no
// driver name can be built for 0x00; 0x8E's whole name is "BGDB868".
constexpr uint8_t kLanguageIdNone = 0x00;
constexpr uint8_t kLanguageIdWholeName = 0x8E;
constexpr std::string_view kWholeLanguageName = "BGDB868";

const TLanguageEntry& LanguageEntry(uint8_t id);
// The two groups that break ties between equal matches; 0x00 is in neither.
bool IsFoxProLanguageId(uint8_t id); // 0x01..0x04, 0x5E..0xFF
bool IsDBaseLanguageId(uint8_t id);  // 0x05..0x5D
// Code page and locale of an id (0 for unlisted ids and for 0x00).
int CodePageOfLanguageId(uint8_t id);
uint32_t LocaleOfLanguageId(uint8_t id);

// Scans ids 0..255; an id matches when its code page equals `codePage` (or
// `codePage` is 0) and its key column equals the key. The last match of each
// group is kept; the dBase one wins unless FoxPro is preferred and a FoxPro
// one exists. 0 when nothing matches. The locale overload compares the whole
// 32-bit locale column; the name part overload never matches a marker entry.
uint8_t FindLanguageId(int codePage, uint32_t locale, bool foxPreferred);
uint8_t FindLanguageId(int codePage, std::string_view namePart, bool foxPreferred);

// The id for a code page and a locale (reduced to its low 16 bits), searched
// with that code page first and with any code page when that finds nothing.
uint8_t LanguageIdFor(int codePage, uint32_t locale, bool foxPreferred);

// A driver that declares `codePage`, for a new table: the id LanguageIdFor
// gives when its code page is that one (whatever its group), else the first
// id of the group asked for (FoxPro or dBase) that has that code page (0x57
// for 1252 in the dBase group, 0x03 in the FoxPro group). 0 when the group
// has none (65001).
uint8_t LanguageIdDeclaring(int codePage, uint32_t locale, bool foxGroup);

// The driver name of the id LanguageIdFor gives: "FOX" + name part + code
// page (FoxPro style), "BGDB868" for its marked entry, else "DB" + code page +
// name part, the code page being that of the id's entry, written "WIN" for
// 1252 and in decimal otherwise. Empty when the id is 0 or unlisted.
std::string LanguageDriverName(int codePage, uint32_t locale, bool foxStyle);

// The id a driver name stands for (0 when none matches). "FOXkkccc": key
// "kk", code page "ccc"; otherwise "DBcccKKK": code page "ccc", key "KKK".
// The code page text is "WIN" (1252), "REW" (1255) or a decimal number; a
// number of four or five digits ("DB1251RU0", "DB10007RU0") moves the key on
// accordingly, "DBHEBREW" is code page 1255 with key "REW", and "BGDB868" is
// 0x8E, so that every name LanguageDriverName builds in dBase style reads
// back as its id.
// Raises rtl::EConvertError when the code page text is not a number.
uint8_t LanguageIdFromName(std::string_view name);

// The code page a dBase VII table declares by its driver name (header bytes
// 32..63, up to the first zero byte): "DBWIN..." 1252, "DBHEBREW" 1255,
// "DBccc..." the number ccc with the digits that follow it (up to five in
// all: 1251, 10007); "FOXkkWIN" 1252, "FOXkkccc" ccc; "BGDB868" 868; anything
// else (or a code page text that is not a number) 0.
int CodePageFromLanguageName(std::string_view name);

// The code page a code page file names (the text of a ".cpg" file beside a
// table, the convention of shapefile tools): "850", "1252", "65001", "88591"
// (ISO 8859-1 in that convention), "CP1252", "ANSI 1252", "OEM 850",
// "WINDOWS-1251", "IBM866", "UTF-8", "UTF8", "ISO-8859-1", "ISO 8859-15",
// "LATIN1", in any case, surrounded by white space or a byte-order mark.
// 0 when the text names none of these.
int CodePageFromCpgText(std::string_view text);
// The text a code page file written for `codePage` holds, as programs that
// read such files expect it: "UTF-8", "88591" (ISO 8859-1, and so on for the
// other parts), otherwise the number ("1252", "850"). Read back by
// CodePageFromCpgText.
std::string CpgTextOf(int codePage);

// Converts `length` bytes of `source` (−1: up to its terminating zero) from
// one code page to another into `dest`, which must hold `length` bytes and
// may be `source` itself. Returns `length`. When the converted text is
// shorter (multi-byte characters became single '?'), the rest of `dest` is
// zero bytes; when it is longer, only the whole characters that fit are
// written. Equal code pages copy; a code page that cannot be converted
// leaves the bytes as they are. 0 when `source` or `dest` is null.
int TranslateCodePage(int fromCodePage, int toCodePage, const char* source, int length, char* dest);
// The whole converted text, of any length.
std::string TranslateCodePage(int fromCodePage, int toCodePage, std::string_view source);

// The process-wide facts the engine needs from the system.
class TDbfGlobals {
  public:
    TDbfGlobals();
    TDbfGlobals(const TDbfGlobals&) = delete;
    TDbfGlobals& operator=(const TDbfGlobals&) = delete;
    TDbfGlobals(TDbfGlobals&&) = default;
    TDbfGlobals& operator=(TDbfGlobals&&) = default;

    // LanguageIdFor(codePage, user default locale, dBase preferred), stored
    // in DefaultLanguageId.
    uint8_t ChooseDefaultLanguage(int codePage);
    bool CodePageInstalled(int codePage) const;
    void ReadComputerName();

    bool CurrencyAsBCD = true;
    int32_t DefaultCodePage = 0; // the ANSI code page
    uint8_t DefaultLanguageId = 0;
    std::string ComputerName; // at most 16 characters
    int32_t ComputerNameLength = 0;
};

// The single instance, created on first use from the locale facts then in
// force (nls::CurrentLocaleFacts).
TDbfGlobals& DbfGlobals();
// Builds the instance again (after nls::SetLocaleFacts in tests), in place:
// references obtained before stay valid and see the new facts. Thread rule:
// call it only while no other thread uses the engine (at start-up, between
// tests); readers of the instance take no lock.
void ResetDbfGlobals();

} // namespace dbf
