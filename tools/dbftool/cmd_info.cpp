// dbftool info FILE [--json]: what a table's header and descriptors say.
#include "engine/files/dbf_dbffile.h"
#include "platform/nls/nls.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/table_io.h"

#include <cstdio>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

// Prints what a table says about itself, as aligned text or as one JSON object. The version byte
// and the date come from the raw first four bytes, read before the table is opened; the remaining
// values come from the opened table object. Both forms walk the field definitions in order and
// convert field names to UTF-8 from the table's code page, and the JSON form passes its strings
// through an escaping helper.
const char* FormatName(TTableFormat f) {
    switch (f) {
    case tfDBase3:
        return "dBase III";
    case tfDBase4:
        return "dBase IV";
    case tfDBase7:
        return "dBase VII";
    case tfFoxPro:
        return "FoxPro";
    }
    // Reached by a value outside the named formats, so the callers always get a printable string.
    return "?";
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and be taken
    // for control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int Run(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"json"}, {});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    // Opening stamps today's date into the header copy and may adjust the
    // version byte: the first bytes are shown as the file holds them.
    uint8_t h[4] = {0, 0, 0, 0};
    // If the file cannot be opened here the bytes stay zero, and the OpenTable call below deals
    // with the path.
    if (std::FILE* f = std::fopen(a.positional[0].c_str(), "rb")) {
        size_t got = std::fread(h, 1, sizeof h, f);
        (void)got;
        std::fclose(f);
    }
    auto t = OpenTable(a.positional[0], faReadOnly);
    char date[16];
    // The year byte counts from 1900: bytes 124, 3, 9 give 2024-03-09. Even bytes of 255 in month
    // and day need only 13 characters with the terminator, so the buffer holds them.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 1900 + h[1], h[2], h[3]);
    int32_t count = t->RecordCount();
    if (a.Has("json")) {
        std::printf("{\"format\":%s,\"level\":%d,\"version\":%d,\"last_update\":\"%s\","
                    "\"records\":%d,\"header_size\":%d,\"record_size\":%d,"
                    "\"language_id\":%d,\"language_name\":%s,\"declared_code_page\":%d,"
                    "\"code_page\":%d,\"code_page_source\":%s,\"fields\":[",
                    JsonString(FormatName(t->TableFormat())).c_str(),
                    FormatToTableLevel(t->TableFormat()), h[0], date, count, t->HeaderSize(),
                    t->RecordSize(), t->LanguageId(), JsonString(t->LanguageName()).c_str(),
                    t->DeclaredCodePage(), t->CodePage(),
                    JsonString(CodePageSourceText(*t)).c_str());
        for (int i = 0; i < t->FieldDefs().Count(); ++i) {
            const TDbfFieldDef& d = t->FieldDefs().Items(i);
            std::printf("%s{\"name\":%s,\"type\":%s,\"size\":%d,\"decimals\":%d,\"offset\":%d}",
                        i ? "," : "", JsonString(nls::ToUtf8(t->CodePage(), d.FieldName)).c_str(),
                        JsonString(std::string(1, d.NativeFieldType())).c_str(), d.Size(),
                        d.Precision(), d.RecordOffset);
        }
        std::printf("]}\n");
        return 0;
    }
    std::printf("format: %s (level %d)\n", FormatName(t->TableFormat()),
                FormatToTableLevel(t->TableFormat()));
    std::printf("version byte: 0x%02X\n", h[0]);
    std::printf("last update: %s\n", date);
    std::printf("records: %d\n", count);
    std::printf("header size: %d\n", t->HeaderSize());
    std::printf("record size: %d\n", t->RecordSize());
    // The blank is printed only together with a name, so a table without a language name has no
    // trailing space here.
    std::printf("language driver: 0x%02X%s%s\n", t->LanguageId(),
                t->LanguageName().empty() ? "" : " ", t->LanguageName().c_str());
    std::printf("code page: declared %d, used %d (%s)\n", t->DeclaredCodePage(), t->CodePage(),
                CodePageSourceText(*t).c_str());
    std::printf("fields: %d\n", t->FieldDefs().Count());
    std::printf("  %-32s %-4s %5s %3s %6s\n", "name", "type", "size", "dec", "offset");
    for (int i = 0; i < t->FieldDefs().Count(); ++i) {
        const TDbfFieldDef& d = t->FieldDefs().Items(i);
        std::printf("  %-32s %-4c %5d %3d %6d\n", nls::ToUtf8(t->CodePage(), d.FieldName).c_str(),
                    d.NativeFieldType(), d.Size(), d.Precision(), d.RecordOffset);
    }
    return 0;
}

Registration reg({"info",
                  "dbftool info FILE [--json]\n"
                  "  Prints the table's format, version byte, date of last update, record count,\n"
                  "  header and record sizes, language driver, code pages and every field.",
                  Run});

} // namespace
} // namespace dbftool
