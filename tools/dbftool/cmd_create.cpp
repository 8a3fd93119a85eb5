// dbftool create FILE --level 3|4|7|25 FIELD...   FIELD = NAME:TYPE[:SIZE[:DECIMALS]]
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_lang.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_classes.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/table_io.h"

#include <algorithm>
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

// The name a new companion file gets: the case of the table's extension when
// that is upper case (XOUR.DBF, XOUR.DBT), lower case otherwise, as the engine
// names the memo files and production indexes it creates.
std::string NewCompanion(const std::string& path, const std::string& ext) {
    std::string tableExt = rtl::ExtractFileExt(path);
    bool upper =
        std::any_of(tableExt.begin(), tableExt.end(),
                    [](char c) { return c >= 'A' && c <= 'Z'; }) &&
        std::none_of(tableExt.begin(), tableExt.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    std::string e = ext;
    if (upper)
        for (char& c : e)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return rtl::ChangeFileExt(path, e);
}

// A language driver given as a number (decimal or 0x hexadecimal) or by its
// name ("DBWINUS0", "DB437US0"); only ids the driver table lists.
uint8_t ParseLanguage(const std::string& text) {
    auto bad = [&]() {
        return UsageError("unknown language driver '" + text +
                          "' (a driver id such as 87 or 0x57, or a name such as DBWINUS0)");
    };
    int id = -1;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() <= 3) {
        id = std::stoi(text);
    } else if (text.size() > 2 && text.size() <= 4 && (text[0] == '0') &&
               (text[1] == 'x' || text[1] == 'X') &&
               text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
        id = std::stoi(text.substr(2), nullptr, 16);
    } else {
        std::string name;
        for (char c : text)
            name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        try {
            id = LanguageIdFromName(name);
        } catch (const std::exception&) {
            throw bad();
        }
    }
    if (id <= 0 || id > 255 || CodePageOfLanguageId(static_cast<uint8_t>(id)) == 0) throw bad();
    return static_cast<uint8_t>(id);
}

std::string AsciiUpper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The memo files, the production index and the code page file of a table
// that --force replaces: left behind, the new table would read the old one's
// memo blocks and tags, or its text in the old code page.
void RemoveCompanions(const std::string& path) {
    for (const char* ext : {".dbt", ".fpt", ".mdx", ".cpg", ".DBT", ".FPT", ".MDX", ".CPG"}) {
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
    uint8_t language = a.Has("language") ? ParseLanguage(a.Value("language")) : 0;
    // A dBase III header keeps no language byte: a driver given could not be
    // kept, only dropped.
    if (language != 0 && level == "3")
        throw UsageError("a level 3 table keeps no language driver; give --code-page N to name "
                         "its code page in the .cpg file");
    if (language != 0 && RequestedCodePage != 0 &&
        CodePageOfLanguageId(language) != RequestedCodePage)
        throw UsageError("the language driver '" + a.Value("language") + "' declares code page " +
                         std::to_string(CodePageOfLanguageId(language)) + ", not " +
                         std::to_string(RequestedCodePage));
    const std::string& path = a.positional[0];

    TDbfFieldDefs defs;
    defs.TableFormat = TableLevelToFormat(std::stoi(level));
    // Names are stored upper case and cut to the format's length; two fields
    // that would then share a name are refused rather than made ambiguous.
    const size_t nameLength = defs.TableFormat == tfDBase7 ? 31 : 10;
    std::vector<std::pair<std::string, std::string>> names; // stored name, as given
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
        // Descriptors keep names as bytes of no declared code page, and other
        // programs match them as ASCII: a name of other characters would be
        // stored as bytes nobody finds it by again.
        if (parts[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_") != std::string::npos)
            throw UsageError("field name '" + parts[0] +
                             "': only the letters A to Z, digits and _ can be used");
        char letter = parts[1][0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        int size = parts.size() > 2 ? ParseCount(parts[2], "size") : -1;
        int dec = parts.size() > 3 ? ParseCount(parts[3], "decimals") : -1;
        {
            TDbfFieldDefs probe;
            if (probe.AddFieldDef("X", letter, 1, 0).NativeFieldType() == 0)
                throw UsageError("unknown field type '" + parts[1] + "'");
        }
        std::string problem = FieldDeclarationProblem(defs.TableFormat, letter, size, dec);
        if (!problem.empty()) throw UsageError("field '" + spec + "': " + problem);
        std::string stored = AsciiUpper(parts[0].substr(0, nameLength));
        for (auto& [other, given] : names) {
            if (other != stored) continue;
            if (given == parts[0]) throw UsageError("field name '" + given + "' is given twice");
            std::string cut =
                std::max(given.size(), parts[0].size()) > nameLength
                    ? " (names are cut to " + std::to_string(nameLength) + " characters)"
                    : "";
            throw UsageError("fields '" + given + "' and '" + parts[0] + "' would both be named " +
                             stored + cut);
        }
        names.emplace_back(stored, parts[0]);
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
                size = 18, dec = dec >= 0 ? dec : 8;
                break;
            default:
                size = 0;
                break;
            }
        }
        defs.AddFieldDef(parts[0], letter, size, std::max(dec, 0));
    }
    if (rtl::FileExists(path) && !a.Has("force"))
        throw Failure("The file \"" + path + "\" exists already (use --force to replace it).");
    if (a.Has("force")) RemoveCompanions(path);
    TDbfFile t(&IndexLayer());
    t.AssignFileName(path);
    t.SetMode(faExclusiveCreate);
    t.SetTableFormat(defs.TableFormat);
    t.SetLanguageId(language);
    // A code page given without a language driver: a driver that declares
    // it, or, where the header can declare none (dBase III keeps no language
    // byte; no FoxPro driver has UTF-8), none at all (byte 29 = 0).
    TDbfOpenOptions options;
    if (RequestedCodePage != 0 && !a.Has("language")) {
        const bool fox = defs.TableFormat == tfFoxPro;
        const uint8_t id = LanguageIdDeclaring(RequestedCodePage, nls::GetUserDefaultLCID(), fox);
        if (id == 0 && defs.TableFormat != tfDBase3 && !fox)
            throw Failure("No language driver of level " + level + " declares code page " +
                          std::to_string(RequestedCodePage) +
                          "; levels 3 and 25 can name it in a .cpg file.");
        if (defs.TableFormat != tfDBase3) t.SetLanguageId(id);
        options.RequestedCodePage = RequestedCodePage;
    }
    // Every new table has a .cpg file naming its code page, as the programs
    // that ignore the driver byte (or do not know the driver) read it; with
    // the driver byte it always agrees.
    const std::string cpgFile = NewCompanion(path, ".cpg");
    const bool cpgExisted = rtl::FileExists(cpgFile);
    const std::string memo = NewCompanion(path, t.MemoExtension());
    const bool memoExisted = rtl::FileExists(memo);
    t.OpenTable(options);
    try {
        t.BuildTable(defs, 512);
        WriteCodePageFile(path, t.CodePage());
        t.CloseTable();
    } catch (...) {
        t.CloseTable();
        if (!cpgExisted) rtl::DeleteFile(cpgFile);
        rtl::DeleteFile(path);
        if (!memoExisted) rtl::DeleteFile(memo); // only what this create made
        throw;
    }
    return 0;
}

Registration reg({"create",
                  "dbftool create FILE --level 3|4|7|25 [--language ID|NAME] [--force] FIELD...\n"
                  "  FIELD is NAME:TYPE[:SIZE[:DECIMALS]], TYPE a type letter of the level:\n"
                  "    level 3  C N D L M\n"
                  "    level 4  C N F D L M B G\n"
                  "    level 7  C N F D L M B G I + O @\n"
                  "    level 25 C N F D L M B G I + T Y\n"
                  "  C holds 1 to 255 characters (65535 at level 25), N and F are 1 to 20\n"
                  "  wide with at most SIZE-2 decimals; the other types have fixed sizes.\n"
                  "  Without a size: C 30, N 10 (18 with decimals), F 18.8. Names are stored\n"
                  "  upper case, cut to 10 characters (31 at level 7), of the letters A to Z,\n"
                  "  digits and _; two fields that would share a name are refused. --language "
                  "takes a language driver id, a\n"
                  "  number (87 or 0x57), or a driver name (DBWINUS0, DB437US0); without it\n"
                  "  the driver of the user's locale is used. Anything the level cannot hold\n"
                  "  is refused (exit 2), never changed. --force replaces an existing table\n"
                  "  with its memo file, production index and code page file. With\n"
                  "  --code-page N and no --language, a driver declaring N is used; at\n"
                  "  levels 3 and 25 a code page no driver declares (65001 for UTF-8) is\n"
                  "  declared by none (language byte 0). A .cpg file beside the table\n"
                  "  names its code page, as programs that ignore the driver read it.",
                  Run});

} // namespace
} // namespace dbftool
