/*
 * Runs the dbftool command line program on tables in temporary directories and checks its exit
 * codes, its two output streams and the bytes it leaves on disk. A table comes from the create
 * command, from the engine's TDbfFile, from raw bytes or from a fixture copy; import, index or set
 * then change it, and dump, info and check show the result. Where structure matters, JsonParser
 * and ParseCsv turn the output into values first. dbf_dump and Python's dbfread serve as second
 * readers of the same files. Table objects are closed or destroyed before the tool opens the file
 * they wrote. Tests share no tables, so their order does not matter.
 */
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_memo.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

using namespace dbf;
using namespace db;

// ------------------------------------------------------------------ small readers

// One parsed JSON value; enough to check dbftool's output structurally.
struct Json {
    // K tells which of the other members holds the value: Num, Str, Items or Members. Null is the
    // starting kind, which is why the parser has nothing to store for a null literal.
    enum Kind { Null, Bool, Number, String, Array, Object } K = Null;
    double Num = 0;
    std::string Str;
    std::vector<Json> Items;
    // A vector of pairs keeps the members in the order of the text and does not merge repeated
    // names; for a repeated name Get finds the first.
    std::vector<std::pair<std::string, Json>> Members;
    // The pointer leads into Members, so it lives only as long as this value. A name that is not
    // there gives nullptr, and several tests dereference the result directly: a renamed key in the
    // tool's JSON shows up there as a crash, not as a failed expectation.
    const Json* Get(const std::string& key) const {
        for (auto& [k, v] : Members)
            if (k == key) return &v;
        return nullptr;
    }
};

// Recursive descent over one text: At is the read position shared by the methods, and each method
// leaves it just behind what it accepted. A false result means the text is malformed, and position
// and output are then of no further use, so a parser serves for one Parse call.
class JsonParser {
  public:
    explicit JsonParser(const std::string& text) : Text(text) {}
    // Succeeds only when a single value fills the text: after it nothing but white space may
    // follow, so stray messages printed behind the JSON make the test fail.
    bool Parse(Json& out) {
        if (!Value(out)) return false;
        Space();
        return At == Text.size();
    }

  private:
    void Space() {
        while (At < Text.size() && std::strchr(" \t\r\n", Text[At]))
            ++At;
    }
    // Moves on only when the whole word matches, so callers can try one word after another from
    // the same place. When less text is left than the word is long, compare reports a difference
    // and does not read past the end.
    bool Literal(const char* word) {
        size_t n = std::strlen(word);
        if (Text.compare(At, n, word) != 0) return false;
        At += n;
        return true;
    }
    // Expects At on the opening quote and leaves it behind the closing one. Text that ends before
    // the closing quote is an error.
    bool StringBody(std::string& out) {
        if (At >= Text.size() || Text[At] != '"') return false;
        for (++At; At < Text.size(); ++At) {
            char c = Text[At];
            if (c == '"') {
                ++At;
                return true;
            }
            // JSON allows control characters in strings only as escapes, so a raw line break or
            // tab in the tool's output is refused here.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (++At >= Text.size()) return false;
                char e = Text[At];
                if (e == 'u') {
                    // At stands on the u, so the four digits are At + 1 to At + 4 and the last of
                    // them must still lie inside the text. They are checked one by one because
                    // stoi would accept shorter or signed numbers.
                    if (At + 4 >= Text.size()) return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(Text[At + k]))) return false;
                    out += static_cast<char>(std::stoi(Text.substr(At + 1, 4), nullptr, 16));
                    // Stops on the last digit, not behind it: the loop's own ++At makes the final
                    // step, as it does for the one-letter escapes.
                    At += 4;
                } else if (std::strchr("\"\\/bfnrt", e)) {
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    return false;
                }
                continue;
            }
            out += c;
        }
        return false;
    }
    // Picks the form by the first character after white space and calls itself for members and
    // items. The target must be a fresh Json, because items are appended to it and a null leaves
    // its kind as it was.
    bool Value(Json& v) {
        Space();
        if (At >= Text.size()) return false;
        char c = Text[At];
        if (c == '{') {
            v.K = Json::Object;
            ++At;
            Space();
            // An empty object is settled before the loop, since the loop demands a key first. The
            // comma expression steps over the brace and then returns true.
            if (At < Text.size() && Text[At] == '}') return ++At, true;
            // One round per member. After a comma the loop needs another key, so {"a":1,} fails:
            // StringBody meets the closing brace where a quote must stand.
            for (;;) {
                Space();
                std::string key;
                if (!StringBody(key)) return false;
                Space();
                if (At >= Text.size() || Text[At++] != ':') return false;
                Json m;
                if (!Value(m)) return false;
                v.Members.emplace_back(key, std::move(m));
                Space();
                if (At < Text.size() && Text[At] == ',') {
                    ++At;
                    continue;
                }
                // Behind a member there may be a comma, handled above, or the closing brace;
                // anything else, the end of the text included, makes the object malformed.
                return At < Text.size() && Text[At++] == '}';
            }
        }
        if (c == '[') {
            v.K = Json::Array;
            ++At;
            Space();
            if (At < Text.size() && Text[At] == ']') return ++At, true;
            // The same scheme as for objects. [1,] is refused because the closing bracket starts
            // no value: no branch takes it, and the number branch finds no digits.
            for (;;) {
                Json m;
                if (!Value(m)) return false;
                v.Items.push_back(std::move(m));
                Space();
                if (At < Text.size() && Text[At] == ',') {
                    ++At;
                    continue;
                }
                return At < Text.size() && Text[At++] == ']';
            }
        }
        if (c == '"') {
            v.K = Json::String;
            return StringBody(v.Str);
        }
        // Only the kind is recorded. Which of the two words it was is not kept, so a test can
        // check that a member is a Bool but not its value.
        if (Literal("true") || Literal("false")) {
            v.K = Json::Bool;
            return true;
        }
        if (Literal("null")) return true;
        size_t start = At;
        if (Text[At] == '-') ++At;
        // Collects any run of characters that can occur in a number and leaves the reading to
        // stod. It is looser than the JSON grammar, which is enough for output the tool formats
        // itself.
        while (At < Text.size() && (std::isdigit(static_cast<unsigned char>(Text[At])) ||
                                    std::strchr(".eE+-", Text[At])))
            ++At;
        if (At == start) return false;
        v.K = Json::Number;
        v.Num = std::stod(Text.substr(start, At - start));
        return true;
    }
    // A reference, not a copy: the text must outlive the parser. Info meets this by parsing r.Out
    // while r is still in scope.
    const std::string& Text;
    size_t At = 0;
};

// RFC 4180 records.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    // Goes through the text one character at a time with a single state, inside or outside quotes.
    // Inside, commas and line breaks are data; outside, they end a field or a record. The header
    // line comes back as an ordinary first row.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cur;
    // any is true once the current record has begun. It decides at the end whether a last record
    // without a line break is still to be stored, so that "a,b\n" gives one row and not a second,
    // empty one.
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Two quotes inside a quoted value stand for one, so the next character is looked at
            // before a quote is taken as the end. In "say ""hi""" the first two pairs each add a
            // quote, and the single one left closes the value.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                cur += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                cur += c;
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(cur);
            cur.clear();
            any = true;
        } else if (c == '\n') {
            // The last field of a record has no comma behind it, so the line break stores it. An
            // empty line therefore gives a row with one empty field, not a row without fields.
            row.push_back(cur);
            rows.push_back(row);
            row.clear();
            cur.clear();
            any = false;
        } else {
            // A carriage return outside quotes lands here and stays in the value, because only \n
            // ends a record. A dump written with CRLF line ends would thus be noticed.
            cur += c;
            any = true;
        }
    }
    if (any) {
        row.push_back(cur);
        rows.push_back(row);
    }
    return rows;
}

// Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so fit only void
// functions. After a failure the test goes on with whatever was parsed, at worst a Null value in
// which Get finds nothing.
Json Info(const std::string& path) {
    kt::ToolResult r = kt::RunTool({"info", path, "--json"});
    Json j;
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(JsonParser(r.Out).Parse(j)) << r.Out;
    return j;
}

// ------------------------------------------------------------------ exit codes and usage

TEST(DbftoolUsage, ExitCodesAndMessages) {
    // The cases fix the meaning of the exit codes: 2 for a command line that makes no sense, 1 for
    // a sound command that could not be carried out, 0 for success.
    kt::TempDir dir;
    std::string bad = dir.File("bad.dbf");
    kt::WriteFile(bad, std::vector<uint8_t>(64, 0));
    std::string good = kt::CopyFixture(dir, "TEST.DBF");
    struct Case {
        std::vector<std::string> Args;
        int Exit;
        std::string ErrContains;
    } cases[] = {
        {{}, 2, "usage: dbftool COMMAND"},
        {{"nosuch"}, 2, "unknown command 'nosuch'"},
        {{"info"}, 2, "one table file expected"},
        {{"info", good, "--bogus"}, 2, "unknown option --bogus"},
        {{"dump", good, "extra.dbf"}, 2, "usage: dbftool dump"},
        {{"create", dir.File("n.dbf"), "--level", "5", "A:C"}, 2, "--level must be 3, 4, 7 or 25"},
        {{"create", dir.File("n.dbf"), "A"}, 2, "bad field 'A'"},
        {{"create", dir.File("n.dbf"), "A:Q"}, 2, "unknown field type 'Q'"},
        {{"create", dir.File("n.dbf"), "A:C:x"}, 2, "bad size 'x'"},
        {{"info", bad}, 1, "Invalid DBF file."},
        {{"dump", dir.File("missing.dbf")},
         1,
         "Open: file not found: \"" + dir.File("missing.dbf") + "\"."},
        {{"create", good, "A:C"}, 1, "exists already"},
        {{"info", good}, 0, ""},
        {{"--help"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (auto& a : c.Args)
            line += a + " ";
        SCOPED_TRACE(line);
        kt::ToolResult r = kt::RunTool(c.Args);
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
        // The message has to contain the expected text, not equal it, so usage lines printed
        // around it do no harm. An empty expectation is found in any text, which is why successful
        // cases get the stricter test below.
        EXPECT_NE(r.Err.find(c.ErrContains), std::string::npos) << r.Err;
        if (c.Exit == 0) {
            EXPECT_EQ(r.Err, "");
        }
    }
    // Several refused create cases above name this file; none of them may have left it behind.
    EXPECT_FALSE(kt::Exists(dir.File("n.dbf")));
    EXPECT_EQ(kt::ReadFile(good), kt::ReadFile(kt::FixturePath("TEST.DBF"))); // not replaced
}

// The command list is taken from the help text itself, so a command added there is tested for its
// own help without a change here.
TEST(DbftoolUsage, EveryCommandDescribesItself) {
    kt::ToolResult overview = kt::RunTool({"--help"});
    ASSERT_EQ(overview.ExitCode, 0);
    std::istringstream lines(overview.Out);
    std::string line;
    std::vector<std::string> commands;
    while (std::getline(lines, line))
        if (line.rfind("  dbftool ", 0) == 0) {
            // The prefix "  dbftool " is 10 characters long, so the command name starts at
            // position 10 and runs to the next space, or to the end of the line when there is
            // none.
            std::string rest = line.substr(10);
            commands.push_back(rest.substr(0, rest.find(' ')));
        }
    // Guards the parsing above: if the layout of the help changed and no command were recognised,
    // the loop that follows would pass without testing anything.
    for (const char* needed : {"info", "dump", "create"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), needed), commands.end()) << needed;
    for (const std::string& c : commands) {
        kt::ToolResult r = kt::RunTool({c, "--help"});
        EXPECT_EQ(r.ExitCode, 0) << c;
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without searching the rest of the text.
        EXPECT_EQ(r.Out.rfind("usage: dbftool " + c, 0), 0u) << r.Out;
        EXPECT_EQ(r.Err, "");
    }
}

// ------------------------------------------------------------------ create and info

TEST(DbftoolCreate, EachLevelWithDefaultSizes) {
    // The sizes are what the tool chooses when a field is given by type alone: 30 for C, 10 for N.
    // Only amount, and ratio at level 3, state a size. The memo column is the one whose width
    // depends on the format: 10 bytes at the dBase levels, 4 at level 25.
    struct Case {
        const char* Level;
        const char* Format;
        int Version;
        std::vector<std::pair<std::string, int>> Sizes; // type letter and size, in field order
    } cases[] = {
        // dBase III has no F: the same width as N there.
        {"3",
         "dBase III",
         0x83,
         {{"C", 30}, {"N", 10}, {"N", 18}, {"N", 18}, {"D", 8}, {"L", 1}, {"M", 10}}},
        {"4",
         "dBase IV",
         0x8B,
         {{"C", 30}, {"N", 10}, {"N", 18}, {"F", 18}, {"D", 8}, {"L", 1}, {"M", 10}}},
        {"7",
         "dBase VII",
         0x8C,
         {{"C", 30}, {"N", 10}, {"N", 18}, {"F", 18}, {"D", 8}, {"L", 1}, {"M", 10}}},
        {"25",
         "FoxPro",
         0x30,
         {{"C", 30}, {"N", 10}, {"N", 18}, {"F", 18}, {"D", 8}, {"L", 1}, {"M", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Level);
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        const char* ratio = std::string(c.Level) == "3" ? "ratio:N:18:8" : "ratio:F";
        // The names are given in small letters on purpose; the check on the first field below
        // expects the stored name in capitals.
        kt::ToolResult r = kt::RunTool({"create", path, "--level", c.Level, "name:C", "qty:N",
                                        "amount:N:18:2", ratio, "day:D", "ok:L", "note:M"});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        Json j = Info(path);
        ASSERT_EQ(j.K, Json::Object);
        EXPECT_EQ(j.Get("format")->Str, c.Format);
        EXPECT_EQ(j.Get("level")->Num, std::stoi(c.Level));
        EXPECT_EQ(j.Get("version")->Num, c.Version);
        EXPECT_EQ(j.Get("records")->Num, 0);
        const Json* fields = j.Get("fields");
        ASSERT_TRUE(fields && fields->K == Json::Array);
        ASSERT_EQ(fields->Items.size(), c.Sizes.size());
        // Byte 0 of a record is the deletion mark, so the first field starts at 1. At level 4 the
        // offsets run 1, 31, 41, 59, 77, 85, 86, and after the loop offset is 96, which must be
        // the record size.
        double offset = 1;
        for (size_t i = 0; i < c.Sizes.size(); ++i) {
            const Json& f = fields->Items[i];
            EXPECT_EQ(f.Get("type")->Str, c.Sizes[i].first) << i;
            EXPECT_EQ(f.Get("size")->Num, c.Sizes[i].second) << i;
            EXPECT_EQ(f.Get("offset")->Num, offset);
            offset += f.Get("size")->Num;
        }
        EXPECT_EQ(fields->Items[0].Get("name")->Str, "NAME");
        EXPECT_EQ(fields->Items[2].Get("decimals")->Num, 2);
        EXPECT_EQ(fields->Items[3].Get("decimals")->Num, 8);
        EXPECT_EQ(j.Get("record_size")->Num, offset);
        // The memo field makes create write a companion file at once, while the table is still
        // empty: .fpt for FoxPro, .dbt for the dBase levels.
        EXPECT_TRUE(kt::Exists(
            dir.File(std::string("t.") + (std::string(c.Level) == "25" ? "fpt" : "dbt"))));
    }
}

// What the level cannot hold is refused as a usage error, and no file is made;
// nothing is silently clamped, cut or merged.
TEST(DbftoolCreate, RefusesWhatTheLevelCannotHold) {
    // Args follow "create PATH" unchanged. The cases come in pairs around a limit where there is
    // one: N:20 passes and N:21 fails; a numeric field of size 5 takes 3 decimals, two fewer than
    // its size, and 20 takes 18. Names that differ only behind the tenth character clash at level
    // 4 but not at level 7.
    struct Case {
        std::vector<std::string> Args;
        std::string Refusal; // empty: created
    } cases[] = {
        {{"--level", "3", "A:I"}, "field 'A:I': level 3 tables have no type I (types: C N D L M)"},
        {{"--level", "3", "A:F"}, "field 'A:F': level 3 tables have no type F (types: C N D L M)"},
        {{"--level", "3", "A:Y"}, "field 'A:Y': level 3 tables have no type Y (types: C N D L M)"},
        {{"--level", "4", "A:T"},
         "field 'A:T': level 4 tables have no type T (types: C N F D L M B G)"},
        {{"--level", "7", "A:T"},
         "field 'A:T': level 7 tables have no type T (types: C N F D L M B G I + O @)"},
        {{"--level", "25", "A:O"},
         "field 'A:O': level 25 tables have no type O (types: C N F D L M B G I + T Y)"},
        {{"--level", "7", "A:I", "B:O", "C:@", "D:+"}, ""},
        {{"--level", "25", "A:T", "B:Y", "C:I", "D:C:300"}, ""},
        {{"--level", "4", "A:C:300"},
         "field 'A:C:300': a field of type C holds 1 to 255 characters, not 300"},
        {{"--level", "4", "A:C:0"},
         "field 'A:C:0': a field of type C holds 1 to 255 characters, not 0"},
        {{"--level", "4", "A:C:255"}, ""},
        {{"--level", "4", "A:N:21"},
         "field 'A:N:21': a field of type N is 1 to 20 characters wide, not 21"},
        {{"--level", "4", "A:N:5:5"},
         "field 'A:N:5:5': a field of type N of size 5 holds at most 3 decimals, not 5"},
        {{"--level", "4", "A:N:5:3", "B:N:20:18"}, ""},
        {{"--level", "4", "A:C:5:2"}, "field 'A:C:5:2': a field of type C has no decimals"},
        {{"--level", "4", "A:D:10"}, "field 'A:D:10': a field of type D is 8 bytes, not 10"},
        {{"--level", "25", "A:Y:8:2"}, "field 'A:Y:8:2': a field of type Y has 4 decimals, not 2"},
        {{"--level", "4", "A:D:8", "B:L:1", "C:M:10"}, ""},
        {{"--level", "4", "NAME:C", "Name:N"}, "fields 'NAME' and 'Name' would both be named NAME"},
        {{"--level", "4", "A:C", "A:N"}, "field name 'A' is given twice"},
        {{"--level", "4", "PRESSURE_MAX:N", "PRESSURE_MIN:N"},
         "fields 'PRESSURE_MAX' and 'PRESSURE_MIN' would both be named PRESSURE_M (names are cut "
         "to 10 characters)"},
        {{"--level", "7", "PRESSURE_MAX:N", "PRESSURE_MIN:N"}, ""},
        // --language: a driver id as a number, or a driver name.
        {{"--language", "87", "A:C"}, ""},
        {{"--language", "0x1b", "A:C"}, ""},
        {{"--language", "dbwinus0", "A:C"}, ""},
        {{"--language", "300", "A:C"},
         "unknown language driver '300' (a driver id such as 87 or 0x57, or a name such as "
         "DBWINUS0)"},
        {{"--language", "DBXX", "A:C"},
         "unknown language driver 'DBXX' (a driver id such as 87 or 0x57, or a name such as "
         "DBWINUS0)"},
        {{"--language", "", "A:C"},
         "unknown language driver '' (a driver id such as 87 or 0x57, or a name such as DBWINUS0)"},
    };
    for (const Case& c : cases) {
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        std::vector<std::string> args = {"create", path};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        // Joins the arguments for the trace, so a failure names the case by its command line; the
        // cases carry no names of their own.
        std::string shown;
        for (auto& w : c.Args)
            shown += w + " ";
        SCOPED_TRACE(shown);
        kt::ToolResult r = kt::RunTool(args);
        // An empty Refusal means the definition is allowed. The exit code alone is checked then,
        // and the file goes away with the case's directory.
        if (c.Refusal.empty()) {
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            continue;
        }
        EXPECT_EQ(r.ExitCode, 2);
        // Only the first line has to match, and it has to match exactly; anything printed after it
        // is left open.
        EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), "dbftool create: " + c.Refusal);
        EXPECT_FALSE(kt::Exists(path));
    }
    // The driver given is the one stored (header byte 29).
    kt::TempDir dir;
    std::string path = dir.File("l.dbf");
    ASSERT_EQ(
        kt::RunTool({"create", path, "--level", "4", "--language", "DB437US0", "A:C"}).ExitCode, 0);
    EXPECT_EQ(kt::ReadFile(path)[29], 0x1B);
}

// The plain create in ExitCodesAndMessages refuses an existing file; here --force replaces one,
// and the field count shows that the new definition took the place of the old one and was not
// added to it.
TEST(DbftoolCreate, ForceReplacesAndAFailedCreateLeavesNothing) {
    kt::TempDir dir;
    std::string path = dir.File("t.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "A:C:5"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"create", path, "--force", "B:C:7", "C:N:3"}).ExitCode, 0);
    Json j = Info(path);
    EXPECT_EQ(j.Get("fields")->Items.size(), 2u);
    EXPECT_EQ(j.Get("fields")->Items[0].Get("name")->Str, "B");
    // A definition too large for the header: refused, and no half-made file stays.
    std::vector<std::string> args = {"create", dir.File("big.dbf"), "--level", "4"};
    // Each field takes a 32-byte descriptor, so 2100 fields need 67200 bytes, more than the 16-bit
    // header length of a DBF file can express. The names F0 to F2099 are all different, so the
    // size is what gets refused, with exit code 1 and not as a usage error.
    for (int i = 0; i < 2100; ++i)
        args.push_back("F" + std::to_string(i) + ":C:1");
    kt::ToolResult r = kt::RunTool(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("Cannot create table"), std::string::npos) << r.Err;
    // The refusal comes from building the table and not from reading the arguments, so it is worth
    // checking that nothing was left on disk.
    EXPECT_FALSE(kt::Exists(dir.File("big.dbf")));
}

// Opening a table for writing may stamp today's date into the header. The test pins the stored
// date and compares the whole file with the fixture afterwards, in the text form and through the
// JSON form.
TEST(DbftoolInfo, ShowsTheFileAsItIs) {
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, "TEST.DBF");
    kt::ToolResult r = kt::RunTool({"info", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // The date of the last update is the file's, not the one an open would stamp.
    EXPECT_NE(r.Out.find("last update: 2024-08-04\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("records: 3\n"), std::string::npos);
    EXPECT_NE(r.Out.find("language driver: 0x1B\n"), std::string::npos);
    EXPECT_NE(r.Out.find("code page: declared 437, used 437 (the table's language driver)\n"),
              std::string::npos);
    EXPECT_EQ(kt::ReadFile(path), kt::ReadFile(kt::FixturePath("TEST.DBF"))); // read only
    Json j = Info(path);
    EXPECT_EQ(j.Get("last_update")->Str, "2024-08-04");
    // 97 is 32 bytes of fixed header, two descriptors of 32 bytes and one end byte. The second
    // field at offset 51 follows the deletion mark and 50 bytes of first field.
    EXPECT_EQ(j.Get("header_size")->Num, 97);
    EXPECT_EQ(j.Get("record_size")->Num, 61);
    EXPECT_EQ(j.Get("fields")->Items[1].Get("offset")->Num, 51);

    // A dBase VII table carries a language driver name besides the number, and its field names may
    // hold spaces, which LENGTH CM checks.
    std::string seven = kt::CopyFixture(dir, "dbase_8c.dbf");
    Json s = Info(seven);
    EXPECT_EQ(s.Get("language_name")->Str, "DB437US0");
    EXPECT_EQ(s.Get("fields")->Items[3].Get("name")->Str, "LENGTH CM");
}

// ------------------------------------------------------------------ dump

// A table written through the engine, with awkward text and a deleted record.
std::string MakeDumpTable(const kt::TempDir& dir, uint8_t languageId = 0x57) {
    // The caller owns the directory and gets the path of a closed table back. Callers rely on the
    // exact rows and their order, above all on the deleted record being the fourth.
    std::string path = dir.File("d.dbf");
    TDbfFieldDefs defs;
    kt::AddFields(defs, {{"NAME", 'C', 20}, {"QTY", 'N', 5}, {"DAY", 'D', 8}, {"OK", 'L', 1}});
    TDbfFile t(&IndexLayer());
    // File name, mode, format and language are set before OpenTable, and the fields come with
    // BuildTable. The record size depends on the fields, so the rows can be prepared only after
    // that.
    t.AssignFileName(path);
    t.SetMode(faExclusiveCreate);
    t.SetTableFormat(tfDBase4);
    t.SetLanguageId(languageId);
    t.OpenTable();
    t.BuildTable(defs, 512);
    // Day counts days from 30 December 1899: 45351 is 2024-02-29 and 36526 is 2000-01-01. A Day of
    // 0 and an Ok of -1 mean that the field is not written and stays blank.
    struct Row {
        const char* Name;
        int Qty;
        double Day;
        int Ok;
        bool Deleted;
    } rows[] = {{"plain", 1, 45351, 1, false},
                {"a,b", -2, 36526, 0, false},
                {"say \"hi\"", 3, 0, -1, false},
                {"gone", 4, 36526, 1, true},
                {"two\r\nlines", 5, 36526, 1, false}};
    for (const Row& r : rows) {
        std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
        // The buffer is blanked before any field is written, so fields left out below read as
        // blank and not as zero bytes.
        t.BlankRecord(rec.data());
        t.WriteField(0, ftString, r.Name, rec.data());
        // WriteField gets the address of the value and a type tag that must fit it: a 16-bit
        // integer for ftSmallint and ftBoolean, a double for ftDate. Hence the copies into int16_t
        // variables.
        int16_t q = static_cast<int16_t>(r.Qty);
        t.WriteField(1, ftSmallint, &q, rec.data());
        if (r.Day != 0) t.WriteField(2, ftDate, &r.Day, rec.data());
        int16_t ok = static_cast<int16_t>(r.Ok);
        if (r.Ok >= 0) t.WriteField(3, ftBoolean, &ok, rec.data());
        // An asterisk in the first byte marks a record as deleted; the record is still appended
        // and keeps its place in the file.
        if (r.Deleted) rec[0] = '*';
        t.AppendRecord(rec.data());
    }
    t.CloseTable();
    return path;
}

TEST(DbftoolDump, CsvQuotingAndDeletedRecords) {
    kt::TempDir dir;
    std::string path = MakeDumpTable(dir);
    kt::ToolResult r = kt::RunTool({"dump", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Four of the five records appear, since a deleted one is left out unless asked for. Values
    // are quoted only where a comma, quote or line break needs it, the CRLF inside a value is
    // kept, and blank fields give nothing between the commas.
    EXPECT_EQ(r.Out, "NAME,QTY,DAY,OK\n"
                     "plain,1,2024-02-29,T\n"
                     "\"a,b\",-2,2000-01-01,F\n"
                     "\"say \"\"hi\"\"\",3,,\n"
                     "\"two\r\nlines\",5,2000-01-01,T\n");
    // With --deleted a first column is added and the deleted record is shown at its place in the
    // file: six rows with the header, "gone" in row 4. Other rows leave the mark empty.
    kt::ToolResult d = kt::RunTool({"dump", path, "--deleted"});
    ASSERT_EQ(d.ExitCode, 0) << d.Err;
    auto rows = ParseCsv(d.Out);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"_deleted", "NAME", "QTY", "DAY", "OK"}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"*", "gone", "4", "2000-01-01", "T"}));
    EXPECT_EQ(rows[5][0], "");
    EXPECT_EQ(rows[5][1], "two\r\nlines");
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].size(), 5u) << i;
}

TEST(DbftoolDump, TextIsConvertedFromTheTableCodePageToUtf8) {
    kt::TempDir dir;
    std::string path = dir.File("c.dbf");
    {
        // Language driver 0x02 is code page 850: 0x82 is é, 0x87 ç, 0x99 Ö.
        TDbfFieldDefs defs;
        // The table object lives only inside this block, so it is destroyed before dump opens the
        // file.
        kt::AddFields(defs, {{"NAME", 'C', 10}});
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faExclusiveCreate);
        t.SetTableFormat(tfDBase4);
        t.SetLanguageId(0x02);
        t.OpenTable();
        t.BuildTable(defs, 512);
        // Makes sure the language id really selected code page 850; otherwise a wrong dump below
        // could not be told from a wrong setup.
        ASSERT_EQ(t.CodePage(), 850);
        std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
        t.BlankRecord(rec.data());
        // These are raw bytes of the code page, not UTF-8. A hex escape runs as far as hex digits
        // follow, and the t and the space end it here, so the value is six characters long and
        // must come out as été çÖ.
        t.WriteField(0, ftString, "\x82t\x82 \x87\x99", rec.data());
        t.AppendRecord(rec.data());
    }
    kt::ToolResult r = kt::RunTool({"dump", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "NAME\nété çÖ\n");
}

// ------------------------------------------------------------------ value texts

struct TextCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits only,
    // as googletest demands.
    const char* Name;
    const char* Level;
    const char* Field; // TYPE[:SIZE[:DECIMALS]]
    // Goes into the CSV line as it stands, without quotes, so a case with a comma, quote or line
    // break would be read as something else.
    std::string Input;
    std::string Dumped; // what dump prints back; empty when the value is refused
    // Decides which branch the test takes. When set, it is the part of the message between the
    // quoted input and the final full stop; the default lets accepted cases leave it out.
    std::string Refusal = {};
};

// googletest calls this to show a parameter in its messages; without it a struct is printed as raw
// bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.Name;
}

class DbftoolValueText : public ::testing::TestWithParam<TextCase> {};

// A value given as dump prints it is stored and printed back in its canonical
// form; a value the field cannot hold is refused by name, and nothing is
// appended.
TEST_P(DbftoolValueText, ImportThenDump) {
    // The table has one field named F, and language driver 0x57 is fixed for the cases, so that
    // the accepted and refused characters do not depend on the machine.
    const TextCase& c = GetParam();
    kt::TempDir dir;
    std::string path = dir.File("v.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", c.Level, "--language", "0x57",
                           std::string("F:") + c.Field})
                  .ExitCode,
              0);
    kt::ToolResult r = kt::RunTool({"import", path, "-"}, "F\n" + c.Input + "\n");
    kt::ToolResult d = kt::RunTool({"dump", path});
    ASSERT_EQ(d.ExitCode, 0) << d.Err;
    if (c.Refusal.empty()) {
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, "1\n");
        EXPECT_EQ(d.Out, "F\n" + c.Dumped + "\n");
    } else {
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err, "Line 2: Field F: '" + c.Input + "' " + c.Refusal + ".\n");
        // A refused value leaves no record at all, not even a blank one: the dump is the header
        // alone.
        EXPECT_EQ(d.Out, "F\n");
    }
}

// Widths count the stored text. In N:6:2, -12.5 becomes -12.50 and just fits, while 1234.5 would
// need the seven characters of 1234.50 and is refused. 9007199254740993 is 2 to the power 53 plus
// 1, the first whole number a double cannot hold, so it shows any detour through one. The currency
// limits are those of a signed 64-bit count of ten-thousandths. Most kinds of field have a case at
// the limit or just past it.
INSTANTIATE_TEST_SUITE_P(
    Dbftool, DbftoolValueText,
    ::testing::Values(
        TextCase{"Text", "4", "C:5", "abc", "abc"},
        TextCase{"TextInCodePage", "4", "C:5", "é€", "é€"},
        TextCase{"TextTooLong", "4", "C:5", "abcdef", "", "is longer than the field"},
        TextCase{"TextNotInCodePage", "4", "C:5", "шар", "",
                 "has characters the table's code page cannot hold"},
        // Numbers are stored digit for digit, never rounded and never through a double.
        TextCase{"NumberMoreDecimalsRefused", "4", "N:6:2", "3.14159", "",
                 "has more decimals than the field holds (2)"},
        TextCase{"NumberTrailingZeros", "4", "N:6:2", "3.1400", "3.14"},
        TextCase{"NumberTwentyDigits", "4", "N:20", "12345678901234567890", "12345678901234567890"},
        TextCase{"NumberTwentyNines", "4", "N:20", "99999999999999999999", "99999999999999999999"},
        TextCase{"NumberAboveDoublePrecision", "4", "N:20", "9007199254740993", "9007199254740993"},
        TextCase{"NumberTwentyWithDecimals", "4", "N:20:4", "123456789012345.1234",
                 "123456789012345.1234"},
        TextCase{"NumberTwentyOneDigits", "4", "N:20", "123456789012345678901", "",
                 "is too wide for the field"},
        TextCase{"NumberCanonical", "4", "N:6:2", "-12.5", "-12.50"},
        TextCase{"NumberExponent", "4", "N:6:2", "1e2", "100.00"},
        TextCase{"NumberTooWide", "4", "N:6:2", "1234.5", "", "is too wide for the field"},
        TextCase{"NumberNotANumber", "4", "N:6:2", "abc", "", "is not a number"},
        TextCase{"WholeNumber", "4", "N:4", "-999", "-999"},
        TextCase{"WholeNumberWithDecimals", "4", "N:4", "1.5", "",
                 "has decimals the field cannot hold"},
        TextCase{"WholeNumberTooWide", "4", "N:4", "10000", "", "is too wide for the field"},
        TextCase{"Date", "4", "D", "2024-02-29", "2024-02-29"},
        TextCase{"DateNotInTheCalendar", "4", "D", "2023-02-29", "",
                 "is not a valid date (YYYY-MM-DD)"},
        TextCase{"DateCompact", "4", "D", "20240229", "", "is not a valid date (YYYY-MM-DD)"},
        TextCase{"LogicalYes", "4", "L", "y", "T"}, TextCase{"LogicalNo", "4", "L", "N", "F"},
        TextCase{"LogicalOther", "4", "L", "x", "",
                 "is not a logical value (T, t, Y or y for true; F, f, N or n for false; empty "
                 "for blank)"},
        TextCase{"Memo", "4", "M", "a memo", "a memo"},
        TextCase{"MemoNotInCodePage", "4", "M", "€ and 日本", "",
                 "has characters the table's code page cannot hold"},
        TextCase{"Integer", "7", "I", "-5", "-5"},
        TextCase{"IntegerTooLarge", "7", "I", "2147483648", "",
                 "is outside the field's range (-2147483647 to 2147483647)"},
        // -2147483648 would be stored as four zero bytes, which read as null.
        TextCase{"IntegerNullEncoding", "7", "I", "-2147483648", "",
                 "is outside the field's range (-2147483647 to 2147483647)"},
        TextCase{"IntegerLowest", "7", "I", "-2147483647", "-2147483647"},
        TextCase{"IntegerWithDecimals", "7", "I", "1.5", "", "has decimals the field cannot hold"},
        TextCase{"Double", "7", "O", "-0.25", "-0.25"},
        TextCase{"Timestamp", "7", "@", "2024-02-29T13:14:15", "2024-02-29T13:14:15"},
        TextCase{"TimestampDateOnly", "7", "@", "2024-02-29", "2024-02-29T00:00:00"},
        TextCase{"TimestampBadTime", "7", "@", "2024-02-29T24:00:00", "",
                 "is not a valid date-time (YYYY-MM-DDTHH:MM:SS)"},
        TextCase{"Currency", "25", "Y", "-0.5", "-0.5000"},
        TextCase{"CurrencyMoreDecimalsRefused", "25", "Y", "12.34567", "",
                 "has more decimals than the field holds (4)"},
        TextCase{"CurrencyExact", "25", "Y", "92233720368547.5807", "92233720368547.5807"},
        TextCase{"CurrencyHighest", "25", "Y", "922337203685477.5807", "922337203685477.5807"},
        TextCase{"CurrencyLowest", "25", "Y", "-922337203685477.5808", "-922337203685477.5808"},
        TextCase{"CurrencyOutOfRange", "25", "Y", "1e20", "",
                 "is outside the range of a currency field (-922337203685477.5808 to "
                 "922337203685477.5807)"},
        TextCase{"CurrencyNotANumber", "25", "Y", "12;5", "", "is not a number"},
        TextCase{"FoxDateTime", "25", "T", "1999-12-31T23:59:59", "1999-12-31T23:59:59"},
        TextCase{"FoxDouble", "25", "B", "2.5", "2.5"},
        TextCase{"FoxInteger", "25", "I", "-7", "-7"},
        TextCase{"FoxMemo", "25", "M", "fox memo", "fox memo"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ------------------------------------------------------------------ blanks of other programs

// Several programs write an empty date as "00000000", and dBase a logical not
// yet set as '?'. Both read as blank: in dump, in field values and in filters,
// the same as the spaces of a blank written here; dbfread agrees.
TEST(DbftoolDump, BlanksAsOtherProgramsWriteThem) {
    // Written as raw bytes because import would refuse or normalise such values. A record is 11
    // characters: the deletion mark, 8 for BORN, 1 for OK and 1 for N. Records 2 and 3 hold the
    // two usual blanks; 4 has month 13 and 5 has letters in the date, which must read as blank
    // too.
    kt::RawTable raw;
    raw.Language = 0x57;
    raw.Fields = {{"BORN", 'D', 8}, {"OK", 'L', 1}, {"N", 'N', 1}};
    raw.Records = {" 20240105T1", " 00000000?2", "          3", " 20241301 4", " 2024ab01F5"};
    kt::TempDir dir;
    std::string path = dir.File("b.dbf");
    kt::WriteFile(path, raw.Bytes());
    kt::ToolResult d = kt::RunTool({"dump", path});
    ASSERT_EQ(d.ExitCode, 0) << d.Err;
    EXPECT_EQ(d.Out, "BORN,OK,N\n2024-01-05,T,1\n,,2\n,,3\n,,4\n,F,5\n");
    // In filters a blank date of either form is what the spaces are.
    struct Filter {
        // N holds the record's number in one digit, so the expected result can be written as the
        // string of digits that pass the filter. A blank logical counts as false, which puts
        // records 2 to 4 beside the real F of record 5.
        const char* Expr;
        const char* Numbers;
    } filters[] = {
        {"DTOS(BORN) < '19000101'", "2345"},
        {"DTOS(BORN) = '20240105'", "1"},
        {"OK", "1"},
        {"NOT OK", "2345"},
    };
    for (const Filter& f : filters) {
        kt::ToolResult m = kt::RunTool({"dump", path, "--filter", f.Expr});
        ASSERT_EQ(m.ExitCode, 0) << m.Err;
        // Collects the N column and passes over the header, whose third cell is the letter N
        // itself.
        std::string numbers;
        for (auto& row : ParseCsv(m.Out))
            if (row.size() == 3 && row[2] != "N") numbers += row[2];
        EXPECT_EQ(numbers, f.Numbers) << f.Expr;
    }
    // A date tag keys every blank form as a blank: none of them is found as
    // 30 December 1899, all sort before the dates, and the tag checks clean.
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "BORN", "--expr", "BORN"}).ExitCode, 0);
    kt::ToolResult o = kt::RunTool({"dump", path, "--order", "BORN"});
    ASSERT_EQ(o.ExitCode, 0) << o.Err;
    std::string order;
    for (auto& row : ParseCsv(o.Out))
        if (row.size() == 3 && row[2] != "N") order += row[2];
    // The four blank dates share a key, so their order among themselves is left open. It is enough
    // that record 1, the only one with a date, is not among the first four and comes last.
    EXPECT_EQ(order.substr(0, 4).find('1'), std::string::npos) << order;
    EXPECT_EQ(order.substr(4), "1");
    // 1899-12-30 is day 0 of the engine's date count, so a blank keyed as the number 0 would be
    // found here. Exit code 1 is the answer that nothing was.
    EXPECT_EQ(kt::RunTool({"seek", path, "--order", "BORN", "1899-12-30"}).ExitCode, 1);
    // A key date is read as every date text is: YYYY-MM-DD in digits only.
    kt::ToolResult lax = kt::RunTool({"seek", path, "--order", "BORN", "2024- 1-05"});
    // The day with a space in place of a zero would be a real date to a lenient reader, and record
    // 1 would be found. The message is checked and not just the code, since a key that is merely
    // missing also ends in 1.
    EXPECT_NE(lax.Err.find("is not a date"), std::string::npos) << lax.ExitCode << lax.Err;
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    // dbfread shows the same blanks (it refuses the two texts that are no
    // date at all, so it reads the table without them).
    if (kt::RunProgram("/usr/bin/python3", {"-c", "import dbfread"}).ExitCode == 0) {
        raw.Records.resize(3);
        std::string other = dir.File("o.dbf");
        kt::WriteFile(other, raw.Bytes());
        kt::ToolResult p = kt::RunProgram(
            "/usr/bin/python3",
            {"-c",
             "import sys, dbfread\nfor r in dbfread.DBF(sys.argv[1]): print(r['BORN'], r['OK'])",
             other});
        ASSERT_EQ(p.ExitCode, 0) << p.Err;
        EXPECT_EQ(p.Out, "2024-01-05 True\nNone None\nNone None\n");
    }
}

// ------------------------------------------------------------------ lost output

// Output that never reached its file is a failure: exit 1 with the system's
// reason, whether the loss shows at the end (a short listing, flushed at exit)
// or in the middle of a long one.
TEST(DbftoolOutput, LostStandardOutputExitsOne) {
    // /dev/full is a Linux device that accepts being opened and then fails writes as a full disk
    // would; systems without it skip the test.
    if (!kt::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    kt::TempDir dir;
    // Two sizes reach the two moments of failure. One record stays in the output buffer until
    // exit, while the 500 long lines make about 20 KB and force writes in the middle of the
    // listing.
    const std::string small = dir.File("s.dbf"), large = dir.File("l.dbf");
    for (const std::string& path : {small, large})
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "NAME:C:40", "N:N:5"}).ExitCode, 0);
    std::string csv = "NAME,N\n";
    for (int i = 0; i < 500; ++i)
        csv += "a name long enough to fill the buffer," + std::to_string(i) + "\n";
    ASSERT_EQ(kt::RunTool({"import", small, "-"}, "NAME,N\nx,1\n").ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", large, "-"}, csv).ExitCode, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"dump", small},
        {"dump", large},
        {"info", small},
        {"info", small, "--json"},
        {"eval", small, "NAME"},
        {"eval", large, "N * 2"},
        {"--help"},
        {"dump", "--help"},
    };
    for (const auto& command : commands) {
        // With sh -c the first argument after the script becomes $0, here the path of the tool.
        // exec puts the tool in the shell's place, so exit code and messages are its own.
        std::string line = "exec \"$0\"";
        // Single quotes keep the shell from expanding the asterisk in N * 2 or splitting the
        // words; a word must therefore not contain a single quote itself.
        for (const std::string& w : command)
            line += " '" + w + "'";
        line += " > /dev/full";
        SCOPED_TRACE(line);
        kt::ToolResult r = kt::RunProgram("/bin/sh", {"-c", line, KARDILOG_DBFTOOL});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err, "dbftool: cannot write to standard output: No space left on device\n");
    }
}

// ------------------------------------------------------------------ CSV as users write it

TEST(DbftoolImport, CsvAsUsersWriteIt) {
    struct Case {
        const char* Name;
        std::vector<std::string> Fields;
        std::string Csv;
        int Exit;
        std::string Err;      // exit 1: the message
        std::string Dumped{}; // exit 0: what dump prints
    } cases[] = {
        {"ByteOrderMarkSkipped",
         {"NAME:C:5", "N:N:3"},
         "\xEF\xBB\xBFNAME,N\nab,1\n",
         0,
         "",
         "NAME,N\nab,1\n"},
        {"RepeatedColumn",
         {"NAME:C:5", "N:N:3"},
         "NAME,N,name\nab,1,cd\n",
         1,
         "Line 1: the field \"name\" is named twice (\"NAME\").\n"},
        {"TextAfterClosingQuote",
         {"NAME:C:5", "N:N:3"},
         "NAME,N\nok,1\n\"ab\"cd,2\n",
         1,
         "Line 3: text after a closing quote.\n"},
        {"LineNumberAfterAQuotedLineBreak",
         {"NAME:C:5", "N:N:3"},
         "NAME,N\n\"a\nb\",1\n\"x\" ,2\n",
         1,
         "Line 4: text after a closing quote.\n"},
        {"QuoteNeverClosed",
         {"NAME:C:5", "N:N:3"},
         "NAME,N\nab,1\n\"cd,2\n",
         1,
         "Line 3: a quoted value is not closed.\n"},
        {"QuotedValuesAndEmptyLines",
         {"NAME:C:5", "N:N:3"},
         "NAME,N\r\n\"a,\"\"b\",1\r\n\r\n,\"\"\r\n",
         0,
         "",
         "NAME,N\n\"a,\"\"b\",1\n,\n"},
        // In a one-column table "" is a record holding an empty value; only a
        // line with nothing on it is skipped.
        {"EmptyQuotedValueIsARecord",
         {"NAME:C:5"},
         "NAME\n\"\"\nx\n\n\"\"\n",
         0,
         "",
         "NAME\n\nx\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        std::string path = dir.File("c.dbf");
        std::vector<std::string> args = {"create", path, "--level", "4"};
        args.insert(args.end(), c.Fields.begin(), c.Fields.end());
        ASSERT_EQ(kt::RunTool(args).ExitCode, 0);
        // Taken after create and before import, to prove that an import that fails on a late line
        // has not kept the good lines before it.
        const std::vector<uint8_t> before = kt::ReadFile(path);
        kt::ToolResult r = kt::RunTool({"import", path, "-"}, c.Csv);
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
        if (c.Exit != 0) {
            EXPECT_EQ(r.Err, c.Err);
            // Compared as hex text so that a failure shows readable differences.
            EXPECT_EQ(kt::Hex(kt::ReadFile(path)), kt::Hex(before)) << "a refused import wrote";
            continue;
        }
        kt::ToolResult d = kt::RunTool({"dump", path});
        ASSERT_EQ(d.ExitCode, 0) << d.Err;
        EXPECT_EQ(d.Out, c.Dumped);
    }
}

// ------------------------------------------------------------------ an independent reader

constexpr const char* kOtherReader = "/usr/bin/dbf_dump";

// The readers may print one number differently, such as 1.5 and 1.5000, so values are compared and
// not texts. Blank equals only blank, never 0.
bool NumbersEqual(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    char* end = nullptr;
    double x = std::strtod(a.c_str(), &end);
    // A character left over means the text is not a number as a whole; that counts as a
    // difference.
    if (*end) return false;
    double y = std::strtod(b.c_str(), &end);
    if (*end) return false;
    // The tolerance grows with the value but never falls below 1e-9: for 1234.5 it is about
    // 0.0000012.
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
}

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS".
std::string EpochSeconds(const std::string& s) {
    // A blank date-time stays an empty text, which matches only an empty text from the other
    // reader.
    if (s.empty()) return s;
    int y, m, d, hh, nn, ss;
    // All six numbers must be there. The question mark cannot equal a count of seconds, so a
    // malformed text shows up as a difference.
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &m, &d, &hh, &nn, &ss) != 6) return "?";
    double day = 0, epoch = 0;
    rtl::TryEncodeDate(y, m, d, day);
    rtl::TryEncodeDate(1970, 1, 1, epoch);
    // Both dates are day counts, so their difference is the days since 1970. 1999-12-31T23:59:59
    // gives 10956 days, times 86400 plus 86399, which is 946684799. No time zone is applied.
    return std::to_string(static_cast<long long>(day - epoch) * 86400 + hh * 3600 + nn * 60 + ss);
}

// Compares one value of dbftool dump with the other reader's text of it.
bool SameValue(char type, int codePage, const std::string& ours, const std::string& theirs) {
    // Our text is brought to the other reader's form, not the reverse, except for text, where
    // theirs is converted. Whole-number types compare as exact text, unlike the other numeric
    // types.
    switch (type) {
    case 'N':
    case 'F':
    case 'Y':
    case 'O':
    case 'B':
        return NumbersEqual(ours, theirs);
    case 'I':
    case '+':
        return ours == theirs;
    case 'D': {
        std::string compact;
        for (char c : ours)
            if (c != '-') compact += c;
        return compact == theirs;
    }
    case 'L':
        // True and false are 1 and 0 in the other reader's output, and a blank is empty. Any other
        // text from dump is treated as blank.
        return (ours == "T" ? "1" : ours == "F" ? "0" : "") == theirs;
    case 'T':
    case '@':
        return EpochSeconds(ours) == theirs;
    default:
        // The other reader passes on the bytes of the table's code page, while dump has already
        // converted to UTF-8.
        return ours == nls::ToUtf8(codePage, theirs);
    }
}

// The records of a table as both readers see them, compared value by value.
void CompareWithOtherReader(const std::string& path, const std::vector<std::string>& skip = {}) {
    // An entry in skip names one value as "record:FIELD" with records counted from 1, or a whole
    // column as "*:FIELD". The checks are ASSERTs, which leave this function only; the calling
    // test goes on.
    Json info = Info(path);
    const int codePage = static_cast<int>(info.Get("code_page")->Num);
    // Every field, in file order; the other reader also prints the null
    // flags, which dump leaves out.
    std::vector<std::pair<std::string, char>> fields;
    for (const Json& f : info.Get("fields")->Items)
        fields.emplace_back(f.Get("name")->Str, f.Get("type")->Str[0]);
    kt::ToolResult ours = kt::RunTool({"dump", path});
    ASSERT_EQ(ours.ExitCode, 0) << ours.Err;
    auto rows = ParseCsv(ours.Out);
    ASSERT_FALSE(rows.empty());
    // The header row goes, so that rows and records have the same index from here on.
    rows.erase(rows.begin());
    // Control characters serve as separators because commas, quotes and line breaks occur in the
    // data. 0x1f stands between values and 0x1e closes a record.
    kt::ToolResult theirs = kt::RunProgram(kOtherReader, {"--fs", "\x1f", "--rs", "\x1e", path});
    ASSERT_EQ(theirs.ExitCode, 0) << theirs.Err;
    std::vector<std::string> records;
    std::string cur;
    for (char c : theirs.Out) {
        if (c == '\x1e')
            records.push_back(cur), cur.clear();
        else
            cur += c;
    }
    // Must come before the loop, which uses one index for both lists.
    ASSERT_EQ(records.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string> values;
        std::string v;
        for (char c : records[r]) {
            if (c == '\x1f')
                values.push_back(v), v.clear();
            else
                v += c;
        }
        // The last value has no separator behind it, so it is added after the loop.
        values.push_back(v);
        ASSERT_EQ(values.size(), fields.size()) << "record " << r + 1;
        // Counts the columns of dump by itself: f also steps over the null flags, which only the
        // other reader prints, so the two positions drift apart once such a field has been passed.
        size_t ours = 0;
        for (size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].second == '0') continue;
            ASSERT_LT(ours, rows[r].size()) << "record " << r + 1;
            const std::string& mine = rows[r][ours++];
            std::string where = std::to_string(r + 1) + ":" + fields[f].first;
            if (std::find(skip.begin(), skip.end(), where) != skip.end() ||
                std::find(skip.begin(), skip.end(), "*:" + fields[f].first) != skip.end())
                continue;
            EXPECT_TRUE(SameValue(fields[f].second, codePage, mine, values[f]))
                << where << ": ours '" << mine << "', theirs '" << values[f] << "'";
        }
        // Catches columns that dump printed beyond the fields it should have; without this they
        // would go unnoticed.
        EXPECT_EQ(ours, rows[r].size()) << "record " << r + 1;
    }
}

// A skip in SetUp also keeps the test body from running, so the tests built on this class need no
// check of their own.
class OtherReader : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kt::Exists(kOtherReader)) GTEST_SKIP() << kOtherReader << " is not installed";
    }
};

TEST_F(OtherReader, ReadsInteropTablesAsWeDo) {
    // Companions are files copied along with the table, such as the memo file its memo values are
    // read from. Skip lists values where the other reader is known to differ, in the form
    // CompareWithOtherReader takes.
    struct Case {
        const char* Table;
        std::vector<std::string> Companions;
        std::vector<std::string> Skip;
    } cases[] = {
        // The other reader shows the first value of a repeated field name twice.
        {"dbase_03.dbf", {}, {"*:POINT_ID"}},
        {"dbase_83.dbf", {"dbase_83.dbt"}, {}},
        {"dbase_8b.dbf", {"dbase_8b.dbt"}, {}},
        {"test.dbf", {"test.dbt"}, {}},
        // The other reader decodes a negative amount wrongly (as unsigned).
        {"types.dbf", {}, {"4:PAYMENT"}},
        {"dbase_31.dbf", {}, {}},
        {"TEST.DBF", {}, {}},
        {"rooms.dbf", {}, {}},
        {"afox5.dbf", {"afox5.FPT"}, {}},
        {"cp1251.dbf", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Table);
        kt::TempDir dir;
        CompareWithOtherReader(kt::CopyFixture(dir, c.Table, c.Companions), c.Skip);
    }
}

// Tables this tool creates and the engine fills read back the same in the
// other reader.
TEST_F(OtherReader, ReadsTablesWeWrite) {
    struct Case {
        const char* Level;
        std::vector<std::string> Fields;
        std::vector<std::string> Skip;
    } cases[] = {
        {"3", {"NAME:C:12", "QTY:N:5", "PRICE:N:8:2", "DAY:D", "OK:L", "NOTE:M"}, {}},
        {"4", {"NAME:C:12", "QTY:N:5", "PRICE:N:8:2", "DAY:D", "OK:L", "NOTE:M"}, {}},
        // The other reader takes FoxPro integers as unsigned and an empty
        // date-time as day 0 of the Julian calendar.
        {"25", {"NAME:C:12", "QTY:I", "PRICE:Y", "DAY:T", "OK:L", "NOTE:M"}, {"2:QTY", "3:DAY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Level);
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        std::vector<std::string> args = {"create", path, "--level", c.Level};
        args.insert(args.end(), c.Fields.begin(), c.Fields.end());
        ASSERT_EQ(kt::RunTool(args).ExitCode, 0);
        {
            // The table object ends with this block, before the tool and the other reader open the
            // file.
            auto t = kt::OpenTable(path, faSharedOpen);
            ASSERT_NE(t->MemoFile(), nullptr);
            // As in MakeDumpTable, zero, -1 and the empty text leave a field unwritten, so the
            // third record is blank throughout. 45351.5 is noon on 2024-02-29; only level 25 has a
            // date-time field that keeps the half day.
            struct Row {
                const char* Name;
                int Qty;
                double Price, Day;
                int Ok;
                const char* Note;
            } rows[] = {{"alpha", 5, 1.25, 45351.5, 1, "first note"},
                        {"beta", -12, 1234.5, 36525, 0, "second\r\nnote"},
                        {"", 0, 0, 0, -1, ""}};
            for (const Row& r : rows) {
                std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
                t->BlankRecord(rec.data());
                t->WriteField(0, ftString, r.Name, rec.data());
                int32_t q = r.Qty;
                if (r.Qty) t->WriteField(1, ftInteger, &q, rec.data());
                if (r.Price != 0) t->WriteField(2, ftCurrency, &r.Price, rec.data());
                if (r.Day != 0) t->WriteField(3, ftDateTime, &r.Day, rec.data());
                int16_t ok = static_cast<int16_t>(r.Ok);
                if (r.Ok >= 0) t->WriteField(4, ftBoolean, &ok, rec.data());
                if (*r.Note) {
                    std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(r.Note),
                                                   std::strlen(r.Note));
                    // The text goes to the memo file first, because the record stores only the
                    // block number that WriteMemo returns.
                    int32_t block = t->MemoFile()->WriteMemo(0, 0, value);
                    t->WriteField(5, ftInteger, &block, rec.data());
                }
                t->AppendRecord(rec.data());
            }
        }
        kt::ToolResult ours = kt::RunTool({"dump", path});
        ASSERT_EQ(ours.ExitCode, 0) << ours.Err;
        auto rows = ParseCsv(ours.Out);
        ASSERT_EQ(rows.size(), 4u) << ours.Out;
        // These lines compare with the values put in above. The comparison after them shows only
        // that two readers agree, which they could also do on a wrong value.
        EXPECT_EQ(rows[1][0], "alpha");
        EXPECT_EQ(rows[1][5], "first note");
        EXPECT_EQ(rows[2][5], "second\r\nnote");
        EXPECT_EQ(rows[3][0], "");
        EXPECT_EQ(rows[3][5], "");
        CompareWithOtherReader(path, c.Skip);
    }
}

// ------------------------------------------------------------------ import is all or nothing

// A table with a memo field and a primary tag, holding `rows` imported keys.
std::string ImportTable(const kt::TempDir& dir, int rows) {
    // Uses EXPECT because it returns a value. Keys run from K10000 upward, always six characters,
    // and the callers count on that range.
    std::string path = dir.File("f.dbf");
    EXPECT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:C:12", "P:N:3", "M:M"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID", "--primary"}).ExitCode, 0);
    std::string csv = "ID,P,M\n";
    // i % 999 keeps P within the three digits of its field however many rows are asked for.
    for (int i = 0; i < rows; ++i)
        csv += "K" + std::to_string(10000 + i) + "," + std::to_string(i % 999) + ",memo " +
               std::to_string(i) + "\n";
    kt::ToolResult r = kt::RunTool({"import", path, "-"}, csv);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return path;
}

// A snapshot of the three files that make up one table, for comparing before and after. It is
// meant for tables that have both a tag and a memo field.
struct TableFiles {
    std::vector<uint8_t> Dbf, Mdx, Dbt;
};
TableFiles ReadTableFiles(const std::string& path) {
    return {kt::ReadFile(path), kt::ReadFile(rtl::ChangeFileExt(path, ".mdx")),
            kt::ReadFile(rtl::ChangeFileExt(path, ".dbt"))};
}

// The records other programs see: dbf_dump prints one line per record.
size_t OtherReaderCount(const std::string& path) {
    // Counting line breaks works only while no value contains one; the rows of ImportTable do not.
    kt::ToolResult r = kt::RunProgram(kOtherReader, {path});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return size_t(std::count(r.Out.begin(), r.Out.end(), '\n'));
}

// Every check runs before the first append: a bad value, a key the tag holds
// or a key two lines share, even at the very end of a long input, and not
// one byte of the files changes.
TEST(DbftoolImport, ACheckThatFailsAnywhereAppendsNothing) {
    struct Case {
        const char* Name;
        std::string LastLine;
        const char* Message;
    } cases[] = {
        {"BadValue", "K99999,abc,x", "Line 502: "},
        {"KeyInTheTag", "K10003,1,x", "Line 502: Key violation"},
        {"KeyTwiceInTheInput", "K20000,1,x", "Line 502: Key violation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        std::string path = ImportTable(dir, 5);
        TableFiles before = ReadTableFiles(path);
        std::string csv = "ID,P,M\n";
        for (int i = 0; i < 500; ++i)
            csv += "K" + std::to_string(20000 + i) + ",1,new\n";
        csv += c.LastLine + "\n";
        kt::ToolResult r = kt::RunTool({"import", path, "-"}, csv);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err.rfind(c.Message, 0), 0u) << r.Err;
        TableFiles after = ReadTableFiles(path);
        // The memo file is compared too: a memo written ahead of its record would show there even
        // if the table itself were unchanged.
        EXPECT_TRUE(after.Dbf == before.Dbf && after.Mdx == before.Mdx && after.Dbt == before.Dbt);
    }
}

// A disk that fills up during the appends: the import takes back what it
// appended, says why the write failed, and leaves the tag exact; a second
// import on the still-full disk fails the same way. The file size limit of
// the process (ulimit -f) stands in for the full disk: the kernel refuses the
// growing writes exactly as a full file system does, with its own reason.
TEST(DbftoolImport, AFullDiskTakesBackTheAppends) {
    kt::TempDir dir;
    std::string path = ImportTable(dir, 300);
    // The listing before the failure is the measure for the listing after each round.
    kt::ToolResult dumped = kt::RunTool({"dump", path});
    std::string csv = "ID,P,M\n";
    // The new keys start with N and cannot clash with the K keys, so the rows pass the checks made
    // before the first append and the failure comes while writing. A short memo takes a 512-byte
    // block; 3000 of them far exceed the limit of 700 units, which is 358400 bytes.
    for (int i = 0; i < 3000; ++i)
        csv += "N" + std::to_string(10000 + i) + ",7,a memo of a few words " + std::to_string(i) +
               "\n";
    kt::WriteText(dir.File("big.csv"), csv);
    // 512-byte units: room for what the files hold and a few hundred records more.
    std::string command = "ulimit -f 700; exec " + std::string(KARDILOG_DBFTOOL) + " import " +
                          path + " " + dir.File("big.csv");
    // The second round starts from the files the first one left, so it also shows that the
    // take-back left them fit for use.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        kt::ToolResult r = kt::RunProgram("/bin/sh", {"-c", command});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find("Nothing was imported."), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(std::string(": ") + std::strerror(EFBIG)), std::string::npos) << r.Err;
        std::vector<uint8_t> table = kt::ReadFile(path);
        // Bytes 4 to 7 of the header hold the record count, low byte first. Another program trusts
        // this number, which is why the other reader's count is checked as well.
        EXPECT_EQ(rtl::GetLE32(table.data() + 4), 300u);
        EXPECT_EQ(OtherReaderCount(path), 300u);
        kt::ToolResult check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out;
        EXPECT_EQ(kt::RunTool({"dump", path}).Out, dumped.Out);
    }
}

// A memo change the disk cannot hold: set fails, and the record, its memo,
// its other fields and its keys are as they were, byte for byte; check finds
// nothing wrong and another reader still reads the old value. The memo goes
// to new blocks first, so only the blocks that did not get written are lost.
TEST(DbftoolSet, AMemoTheDiskCannotHoldLeavesTheRecordAsItWas) {
    // Run with and without a tag because a tag adds a file and a key change that has to be undone
    // or not begun.
    for (bool tagged : {false, true}) {
        SCOPED_TRACE(tagged ? "with a tag" : "without a tag");
        kt::TempDir dir;
        const std::string path = dir.File("t.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:8", "NOTE:M"}).ExitCode, 0);
        if (tagged) {
            ASSERT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID"}).ExitCode, 0);
        }
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "ID,NOTE\n1,keep me\n").ExitCode, 0);
        // Reads the files afresh at each call, so the same lambda gives the state before and
        // after. Without a tag there is no .mdx, and an empty list takes its place.
        auto files = [&] {
            return std::vector<std::vector<uint8_t>>{
                kt::ReadFile(path), kt::ReadFile(rtl::ChangeFileExt(path, ".dbt")),
                tagged ? kt::ReadFile(rtl::ChangeFileExt(path, ".mdx")) : std::vector<uint8_t>{}};
        };
        const auto before = files();
        // 512-byte units: room for the files as they are, not for 30 000 bytes more.
        const std::string command = "ulimit -f 16; exec " + std::string(KARDILOG_DBFTOOL) +
                                    " set " + path + " 1 ID=2 NOTE=" + std::string(30000, 'x');
        // 16 units are 8192 bytes, so the 30000-byte memo cannot fit. ID=2 is part of the same
        // command and would fit on its own; the comparison below proves that it was not stored by
        // itself.
        kt::ToolResult r = kt::RunProgram("/bin/sh", {"-c", command});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find("Error while writing occurred"), std::string::npos) << r.Err;
        EXPECT_TRUE(files() == before);
        EXPECT_EQ(kt::RunTool({"dump", path}).Out, "ID,NOTE\n1,keep me\n");
        kt::ToolResult check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out;
        kt::ToolResult other =
            kt::RunProgram("/usr/bin/python3", {"-c",
                                                "import dbfread,sys\n"
                                                "for r in dbfread.DBF(sys.argv[1]): "
                                                "print(r['ID'], r['NOTE'].rstrip())",
                                                path});
        EXPECT_EQ(other.Out, "1 keep me\n") << other.Err;
    }
}

// check reads every memo value a record points to: a value cut short (its
// length word claims more than the memo file holds) and a pointer past the
// end of the memo file are faults, named by record and field.
TEST(DbftoolCheck, FindsMemoValuesTheMemoFileDoesNotHold) {
    struct Case {
        const char* Name;
        // The memo file has 512-byte blocks, and block 0 is its header, so block 2 starts at byte
        // 1024. Cut to 1124, 100 bytes of it remain; 8 are the block's own header, which leaves 92
        // of the value. Cut to 900, the file ends before the block begins.
        size_t MemoLength; // the .dbt is cut to this length
        std::string Fault;
    } cases[] = {
        {"cut inside the value", 1124,
         "t.dbf: record 2, field NOTE: the value at block 2 claims 2000 bytes, the memo file "
         "holds 92 of them\n"},
        {"cut before the value", 900,
         "t.dbf: record 2, field NOTE: block 2 lies past the end of the memo file (900 "
         "bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = dir.File("t.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:8", "NOTE:M"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"},
                              "ID,NOTE\n1,short\n2," + std::string(2000, 'y') + "\n")
                      .ExitCode,
                  0);
        // The table must be found sound first, so that the fault reported later can come only from
        // the cut.
        EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
        std::vector<uint8_t> memo = kt::ReadFile(rtl::ChangeFileExt(path, ".dbt"));
        // Fixes the layout the cut lengths rest on: one header block, one for "short", and four
        // for 2000 bytes plus 8 of block header.
        ASSERT_EQ(memo.size(), 512u * 6);
        memo.resize(c.MemoLength);
        kt::WriteFile(rtl::ChangeFileExt(path, ".dbt"), memo);
        kt::ToolResult check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 1);
        EXPECT_EQ(check.Out, c.Fault);
        // No repair brings the lost bytes back: it says so and changes nothing.
        const std::vector<uint8_t> table = kt::ReadFile(path);
        check = kt::RunTool({"check", path, "--repair"});
        EXPECT_EQ(check.ExitCode, 1);
        // The repair message repeats the fault without the file name, so the leading "t.dbf: " is
        // cut off the expected text.
        EXPECT_EQ(check.Out, "not repaired: " + c.Fault.substr(std::string("t.dbf: ").size()));
        EXPECT_EQ(kt::ReadFile(path), table);
        EXPECT_EQ(kt::ReadFile(rtl::ChangeFileExt(path, ".dbt")), memo);
    }
}

// Numbers and amounts are stored digit for digit: dbfread sees the very values
// imported, as exact integers and decimals (and the raw bytes of a field with
// decimals, which it would turn into a float), and a 20-digit number, which no
// double or 64-bit integer holds, is what the file says.
TEST(OtherReaders, SeeNumbersAndAmountsDigitForDigit) {
    const std::string python = "/usr/bin/python3";
    if (kt::RunProgram(python, {"-c", "import dbfread"}).ExitCode != 0)
        GTEST_SKIP() << "python3-dbfread is not installed";
    kt::TempDir dir;
    // Two tables, because a currency field needs level 25 while the wide numeric fields are tested
    // at level 4.
    const std::string n = dir.File("n.dbf"), y = dir.File("y.dbf");
    ASSERT_EQ(kt::RunTool({"create", n, "--level", "4", "A:N:20", "B:N:20:4"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"create", y, "--level", "25", "P:Y"}).ExitCode, 0);
    kt::ToolResult r = kt::RunTool({"import", n, "-"}, "A,B\n"
                                                       "12345678901234567890,123456789012345.1234\n"
                                                       "99999999999999999999,-0.5\n"
                                                       "9007199254740993,1\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    r = kt::RunTool({"import", y, "-"}, "P\n92233720368547.5807\n-922337203685477.5808\n"
                                        "922337203685477.5807\n0.0001\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Three passes: A as Python integers, B as raw field bytes, P as decimals. Raw mode is what
    // lets the test see the stored digits of B.
    const char* script = "import sys, dbfread\n"
                         "for r in dbfread.DBF(sys.argv[1]): print(r['A'])\n"
                         "for r in dbfread.DBF(sys.argv[1], raw=True): print(r['B'].decode())\n"
                         "for r in dbfread.DBF(sys.argv[2]): print(r['P'])\n";
    kt::ToolResult p = kt::RunProgram(python, {"-c", script, n, y});
    ASSERT_EQ(p.ExitCode, 0) << p.Err;
    // The raw values of B are 20 characters wide and set to the right: -0.5000 has 13 spaces
    // before it and 1.0000 has 14, with the decimals filled up to four.
    EXPECT_EQ(p.Out, "12345678901234567890\n99999999999999999999\n9007199254740993\n"
                     "123456789012345.1234\n             -0.5000\n              1.0000\n"
                     "92233720368547.5807\n-922337203685477.5808\n922337203685477.5807\n"
                     "0.0001\n");
}

TEST(DbftoolCreate, ForceTakesTheOldMemoFileAndIndexAway) {
    // Left behind, the old memo blocks and tags would be read as the new table's.
    kt::TempDir dir;
    std::string path = dir.File("f.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "A:C:4", "M:M"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A,M\nold,old memo text\n").ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "A", "--expr", "A"}).ExitCode, 0);
    // A level 4 table has no .fpt of its own. This one stands for a leftover of a FoxPro table
    // with the same name, which must go as well.
    kt::WriteText(dir.File("f.fpt"), "stale");
    // The cases run in order on the same path. The second replaces the table the first has made,
    // so it also has to remove a memo file that --force created itself, as a table without a memo
    // field must not keep one.
    struct Case {
        std::vector<std::string> fields;
        bool memo;
    } cases[] = {{{"B:C:4", "N:M"}, true}, {{"B:C:4"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"create", path, "--level", "4", "--force"};
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        auto r = kt::RunTool(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_FALSE(kt::Exists(dir.File("f.mdx")));
        EXPECT_FALSE(kt::Exists(dir.File("f.fpt")));
        EXPECT_EQ(kt::Exists(dir.File("f.dbt")), c.memo);
        if (c.memo) {
            // 512 bytes are the header block alone, so none of the old memo text was taken over.
            EXPECT_EQ(kt::ReadFile(dir.File("f.dbt")).size(), 512u);
        } // header only
        EXPECT_EQ(kt::RunTool({"tags", path}).Out, "");
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "B\nnew\n").ExitCode, 0);
        // The import names only column B, so the memo field of the first case stays blank and
        // nothing of the old text shows through.
        EXPECT_EQ(kt::RunTool({"dump", path}).Out, c.memo ? "B,N\nnew,\n" : "B\nnew\n");
    }
}

} // namespace
