// Small helpers shared by the table file's translation units (open and
// create, value codec, record operations, index attachment). Not part of the
// engine's interface.
#pragma once

#include "engine/files/dbf_common.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_classes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace dbf::detail {

inline constexpr int32_t kJulianDelta = 1721425; // Julian day of 0001-01-01 minus 1

inline std::string UpperName(std::string_view name) {
    return nls::Upper(nls::GetACP(), name);
}

// Bytes a binary field's encoding needs; 0 for text fields.
inline int BinaryWidth(char letter, TTableFormat format) {
    switch (letter) {
    case 'I':
    case '+':
        return 4;
    case 'O':
    case '@':
    case 'T':
    case 'Y':
        return 8;
    case 'B':
        return format == tfFoxPro ? 8 : 0;
    case 'M':
    case 'G':
        return format == tfFoxPro ? 4 : 0;
    default:
        return 0;
    }
}

// A file beside the table with another extension. Tables copied from systems
// whose file names ignore case often come with upper-case extensions (T.DBF
// with T.FPT, T.MDX): an existing companion is found in either case. A new one
// takes the case of the table's extension, since programs on case-sensitive
// file systems look for XOUR.MDX beside XOUR.DBF and for x.mdx beside x.dbf.
inline std::string CompanionFile(const std::string& table, const std::string& ext) {
    std::string lower = rtl::ChangeFileExt(table, ext);
    std::string upperExt = ext;
    for (char& c : upperExt)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string upper = rtl::ChangeFileExt(table, upperExt);
    const std::string tableExt = rtl::ExtractFileExt(table);
    const bool upperTable =
        std::any_of(tableExt.begin(), tableExt.end(),
                    [](char c) { return c >= 'A' && c <= 'Z'; }) &&
        std::none_of(tableExt.begin(), tableExt.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const std::string& preferred = upperTable ? upper : lower;
    const std::string& other = upperTable ? lower : upper;
    if (rtl::FileExists(preferred)) return preferred;
    return rtl::FileExists(other) ? other : preferred;
}

inline bool AllZero(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

} // namespace dbf::detail
