// National-language services: the facts about the user's locale that the
// engine needs (ANSI and OEM code pages, the user's locale id, the computer
// name), code-page conversion, locale collation and ANSI case mapping.
//
// Code pages and locale ids are the Windows numbers (1252, 850, 0x040C, ...),
// because table and index files store them. ICU does the work underneath.
//
// The locale facts come from the process locale (LC_ALL, then LC_COLLATE, then
// LANG; C/POSIX counts as en-US). Tests override them with SetLocaleFacts
// without touching the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nls {

struct LocaleFacts {
    int AnsiCodePage = 1252;
    int OemCodePage = 437;
    uint32_t Lcid = 0x0409;
};

// The facts in force: the override when one is set, else those of the process locale.
// Thread rules: the three calls below are safe from any thread (one lock guards
// the facts), but the engine reads the facts once into its globals
// (dbf::DbfGlobals): an override set while tables are open changes nothing for
// them until dbf::ResetDbfGlobals, whose own rule applies.
LocaleFacts CurrentLocaleFacts();
void SetLocaleFacts(const LocaleFacts& facts);
void ResetLocaleFacts();
// The facts of a POSIX locale name ("fr_FR.UTF-8", "de", "C"), as the process
// locale would give them. Unknown locales count as en-US.
LocaleFacts LocaleFactsForName(std::string_view posixLocale);

int GetACP();
int GetOEMCP();
uint32_t GetUserDefaultLCID();

// Windows ANSI and OEM code pages of a locale id (0 when unknown).
int LocaleAnsiCodePage(uint32_t lcid);
int LocaleOemCodePage(uint32_t lcid);
// Whether collation data exists for the locale id.
bool LocaleSupported(uint32_t lcid);

// Code pages that can be converted, ascending.
const std::vector<int>& InstalledCodePages();
bool CodePageInstalled(int codePage);
// An installed code page whose characters may take more than one byte
// (932, 936, 949, 950, 65001).
bool IsMultiByteCodePage(int codePage);

// Host name, at most 16 characters.
std::string ComputerName();

// Text conversion. Bytes that have no equivalent in the target become '?'.
// A code page that cannot be converted leaves the bytes unchanged.
std::string ToUtf8(int codePage, std::string_view bytes);
std::string FromUtf8(int codePage, std::string_view utf8);
std::string ConvertCodePage(int fromCodePage, int toCodePage, std::string_view bytes);
// ConvertCodePage into `dest`, at most `destSize` bytes of whole characters
// (a character that does not fit is dropped with all that follows). Returns
// the bytes written; `dest` may overlap `bytes`.
size_t ConvertCodePageInto(int fromCodePage, int toCodePage, std::string_view bytes, char* dest,
                           size_t destSize);

// Locale comparison of two byte strings in `codePage` under the collation of
// `lcid`: negative, zero or positive. `ignoreCase` compares at secondary
// strength. An unknown locale uses the root collation.
int CompareLocale(uint32_t lcid, int codePage, bool ignoreCase, std::string_view a,
                  std::string_view b);

// Single-byte case mapping in a code page (bytes of multi-byte code pages
// outside ASCII are left alone). Tables are built once per code page and stay
// valid for the life of the process. A table alone cannot tell the trail byte
// of a double-byte character from an ASCII letter; the *InPlace, Upper and
// Lower functions step over double-byte characters whole.
const uint8_t* UpperTable(int codePage);
const uint8_t* LowerTable(int codePage);
void UpperInPlace(int codePage, char* text, size_t length);
void LowerInPlace(int codePage, char* text, size_t length);
std::string Upper(int codePage, std::string_view text);
std::string Lower(int codePage, std::string_view text);

} // namespace nls
