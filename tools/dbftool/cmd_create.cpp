// dbftool create FILE --level 3|4|7|25 FIELD...   FIELD = NAME:TYPE[:SIZE[:DECIMALS]]
#include "engine/files/dbf_dbffile.h"
#include "platform/rtl/rtl_classes.h"
#include "tools/dbftool/dbftool.h"

#include <cstdio>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

int ParseCount(const std::string& s, const std::string& what) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("bad " + what + " '" + s + "'");
    return std::stoi(s);
}

// The memo files and the production index of a table that --force replaces:
// left behind, the new table would read the old one's memo blocks and tags.
void RemoveCompanions(const std::string& path) {
    for (const char* ext : {".dbt", ".fpt", ".mdx", ".DBT", ".FPT", ".MDX"}) {
        std::string companion = rtl::ChangeFileExt(path, ext);
        if (companion != path && rtl::FileExists(companion) && !rtl::DeleteFile(companion))
            throw Failure("Cannot remove \"" + companion + "\" of the table replaced.");
    }
}

int Run(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"force"}, {"level", "language"});
    if (a.positional.size() < 2) throw UsageError("a file name and at least one field expected");
    std::string level = a.Value("level", "4");
    if (level != "3" && level != "4" && level != "7" && level != "25")
        throw UsageError("--level must be 3, 4, 7 or 25");
    const std::string& path = a.positional[0];
    if (rtl::FileExists(path) && !a.Has("force"))
        throw Failure("The file \"" + path + "\" exists already (use --force to replace it).");

    TDbfFieldDefs defs;
    defs.TableFormat = TableLevelToFormat(std::stoi(level));
    for (size_t i = 1; i < a.positional.size(); ++i) {
        const std::string& spec = a.positional[i];
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t colon = spec.find(':', start);
            parts.push_back(spec.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (parts.size() < 2 || parts.size() > 4 || parts[0].empty() || parts[1].size() != 1)
            throw UsageError("bad field '" + spec + "' (NAME:TYPE[:SIZE[:DECIMALS]])");
        char letter = parts[1][0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        int size = parts.size() > 2 ? ParseCount(parts[2], "size") : -1;
        int dec = parts.size() > 3 ? ParseCount(parts[3], "decimals") : 0;
        if (size < 0) {
            // Default sizes are those of the framework type the letter stands for.
            switch (letter) {
            case 'C':
                size = 30;
                break;
            case 'N':
                size = dec > 0 ? 18 : 10;
                break;
            case 'F':
                size = 18, dec = parts.size() > 3 ? dec : 8;
                break;
            default:
                size = 0;
                break;
            }
        }
        TDbfFieldDef& d = defs.AddFieldDef(parts[0], letter, size, dec);
        if (d.NativeFieldType() == 0) throw UsageError("unknown field type '" + parts[1] + "'");
    }
    if (a.Has("force")) RemoveCompanions(path);
    TDbfFile t;
    t.AssignFileName(path);
    t.SetMode(faExclusiveCreate);
    t.TableFormat = defs.TableFormat;
    if (a.Has("language"))
        t.LanguageId = static_cast<uint8_t>(std::stoi(a.Value("language"), nullptr, 0));
    const std::string memo = rtl::ChangeFileExt(path, t.MemoExtension());
    const bool memoExisted = rtl::FileExists(memo);
    t.OpenTable();
    try {
        t.BuildTable(defs, 512);
        t.CloseTable();
    } catch (...) {
        t.CloseTable();
        rtl::DeleteFile(path);
        if (!memoExisted) rtl::DeleteFile(memo); // only what this create made
        throw;
    }
    return 0;
}

Registration reg({"create",
                  "dbftool create FILE --level 3|4|7|25 [--language ID] [--force] FIELD...\n"
                  "  FIELD is NAME:TYPE[:SIZE[:DECIMALS]], TYPE a type letter\n"
                  "  (C N F D L M B G I + O @ T Y). Without a size: C 30, N 10 (18 with\n"
                  "  decimals), F 18.8; the other types have fixed sizes. --force replaces\n"
                  "  an existing table with its memo file and production index.",
                  Run});

} // namespace
} // namespace dbftool
