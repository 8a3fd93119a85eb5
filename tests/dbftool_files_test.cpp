// dbftool over tables as other programs write and read them (damaged headers,
// code pages, FoxPro tables, companion file names) and the tool's habits
// (version, lock waits, messages for what is not a table).
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_lang.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dbf;

std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// ------------------------------------------------------------------ damaged headers

// The report's command lines: a size byte of a 3-record table overwritten,
// then a write that must not touch the file, and reads that say what is wrong.
TEST(DbftoolDamagedHeader, WritesRefusedReadsWarn) {
    struct Case {
        int Offset; // header byte overwritten with 0xFF
        const char* Message;
    } cases[] = {
        {9, "Invalid DBF file: header size 65345 exceeds the file's %zu bytes."},
        {11, "Invalid DBF file: record size 65291 does not match the fields (11)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset);
        kt::TempDir dir;
        std::string path = dir.File("h.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "A:C:10"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A\nx\ny\nz\n").ExitCode, 0);
        std::vector<uint8_t> bytes = kt::ReadFile(path);
        // 65 header bytes, 3 records of 11 and, as the writer left it, an end marker.
        ASSERT_GE(bytes.size(), 98u);
        ASSERT_LE(bytes.size(), 99u);
        char message[160];
        std::snprintf(message, sizeof message, c.Message, bytes.size());
        bytes[static_cast<size_t>(c.Offset)] = 0xFF;
        kt::WriteFile(path, bytes);
        for (std::vector<std::string> args : {std::vector<std::string>{"delete", path, "1"},
                                              {"recall", path, "1"},
                                              {"set", path, "1", "A=q"}}) {
            kt::ToolResult r = kt::RunTool(args);
            EXPECT_EQ(r.ExitCode, 1) << args[0];
            EXPECT_EQ(r.Err, std::string(message) + "\n") << args[0];
            EXPECT_EQ(kt::ReadFile(path), bytes) << args[0];
        }
        kt::ToolResult r = kt::RunTool({"import", path, "-"}, "A\nw\n");
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(kt::ReadFile(path), bytes);
        for (const char* command : {"info", "dump"}) {
            r = kt::RunTool({command, path});
            EXPECT_EQ(r.ExitCode, 0) << command << r.Err;
            EXPECT_EQ(r.Err, "dbftool: warning: " + std::string(message) + "\n") << command;
        }
        EXPECT_EQ(kt::ReadFile(path), bytes);
    }
}

// A real file: four 254-character fields in records of 1016 bytes.
TEST(DbftoolDamagedHeader, RecordOneShortIsReadWithItsLastFieldCut) {
    kt::RawTable raw;
    raw.Language = 0x57;
    for (const char* n : {"F1", "F2", "F3", "F4"})
        raw.Fields.push_back({n, 'C', 254});
    raw.RecordSizeOverride = 1016;
    raw.Records = {" " + std::string(762, 'a') + std::string(252, 'b') + "c"};
    kt::TempDir dir;
    std::string path = dir.File("w.dbf");
    kt::WriteFile(path, raw.Bytes());
    kt::ToolResult r = kt::RunTool({"dump", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "F1,F2,F3,F4\n" + std::string(254, 'a') + "," + std::string(254, 'a') + "," +
                         std::string(254, 'a') + "," + std::string(252, 'b') + "c\n");
    EXPECT_NE(r.Err.find("dbftool: warning: Invalid DBF file: record size 1016 leaves out the "
                         "deletion flag; field \"F4\" is read as 253 characters"),
              std::string::npos)
        << r.Err;
    r = kt::RunTool({"set", path, "1", "F1=x"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Invalid DBF file: record size 1016 does not match the fields (1017).\n");
    EXPECT_EQ(kt::ReadFile(path), raw.Bytes());
}

// ------------------------------------------------------------------ memo variants

// A dBase IV table of two fields, ID N(3) and NOTE M(10), whose records
// point at the memo blocks given.
kt::RawTable MemoTable(const std::vector<int>& blocks) {
    kt::RawTable raw;
    raw.Version = 0x8B;
    raw.Language = 0x57;
    raw.Fields = {{"ID", 'N', 3}, {"NOTE", 'M', 10}};
    for (size_t i = 0; i < blocks.size(); ++i) {
        char rec[32];
        std::snprintf(rec, sizeof rec, " %3zu%010d", i + 1, blocks[i]);
        raw.Records.push_back(rec);
    }
    return raw;
}

std::vector<uint8_t> Lead(bool fox, uint32_t length) {
    std::vector<uint8_t> l(8, 0);
    if (fox) {
        rtl::PutBE32(l.data(), 1);
        rtl::PutBE32(l.data() + 4, length);
    } else {
        l[0] = l[1] = 0xFF;
        l[2] = 0x08;
        rtl::PutLE32(l.data() + 4, length + 8);
    }
    return l;
}

void PutValue(std::vector<uint8_t>& file, size_t offset, bool fox, uint32_t length,
              const std::string& text) {
    std::vector<uint8_t> v = Lead(fox, length);
    v.insert(v.end(), text.begin(), text.end());
    if (file.size() < offset + v.size()) file.resize(offset + v.size(), 0);
    std::copy(v.begin(), v.end(), file.begin() + static_cast<long>(offset));
}

// Damaged values read what the file really holds, with a warning on
// standard error for each, and the read leaves both files as they were.
TEST(DbftoolMemoVariants, DamagedValuesReadWhatIsThereAndWarn) {
    kt::TempDir dir;
    const std::string path = dir.File("m.dbf");
    const kt::RawTable raw = MemoTable({1, 40, 2});
    // Block 1 claims 0x7FFFFFF0 bytes; zeros pad it, block 2 holds the next value.
    std::vector<uint8_t> memo(1536, 0);
    rtl::PutLE32(memo.data(), 3);
    rtl::PutLE16(memo.data() + 20, 512);
    PutValue(memo, 512, false, 0x7FFFFFF0 - 8, "the text");
    PutValue(memo, 1024, false, 4, "fine");
    memo.resize(1024 + 12);
    kt::WriteFile(path, raw.Bytes());
    kt::WriteFile(dir.File("m.dbt"), memo);
    kt::ToolResult r = kt::RunTool({"dump", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "ID,NOTE\n1,the text\n2,\n3,fine\n");
    const std::string dbt = dir.File("m.dbt");
    EXPECT_EQ(r.Err,
              "dbftool: warning: Memo block 1 of \"" + dbt +
                  "\" claims a value of 2147483624 bytes, more than the file holds: the 8 bytes "
                  "before the end of the file or the next value are read.\n"
                  "dbftool: warning: Memo block 40 of \"" +
                  dbt +
                  "\" lies past the end of the file (1036 bytes): the value reads as empty.\n");
    EXPECT_EQ(kt::ReadFile(path), raw.Bytes());
    EXPECT_EQ(kt::ReadFile(dbt), memo);
}

// A .dbt in the FoxPro layout (block length 64, big-endian at bytes 6-7)
// beside a dBase table: its values are read, and a new one is written in
// that layout, so that they stay readable to the program that wrote them.
TEST(DbftoolMemoVariants, DbtInTheFoxProLayout) {
    kt::TempDir dir;
    const std::string path = dir.File("f.dbf");
    const std::string dbt = dir.File("f.dbt");
    std::vector<uint8_t> memo(512, 0);
    rtl::PutBE32(memo.data(), 12);
    rtl::PutBE16(memo.data() + 6, 64);
    PutValue(memo, 8 * 64, true, 5, "hello");
    const std::string longer(70, 'w');
    PutValue(memo, 10 * 64, true, 70, longer);
    memo.resize(12 * 64, 0);
    kt::WriteFile(path, MemoTable({8, 10}).Bytes());
    kt::WriteFile(dbt, memo);
    const std::string warning = "dbftool: warning: The memo file \"" + dbt +
                                "\" has the FoxPro layout (blocks of 64 bytes): its values are "
                                "read and written in that layout.\n";
    kt::ToolResult r = kt::RunTool({"dump", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "ID,NOTE\n1,hello\n2," + longer + "\n");
    EXPECT_EQ(r.Err, warning);
    EXPECT_EQ(kt::ReadFile(dbt), memo);

    const std::string value(100, 'n');
    r = kt::RunTool({"set", path, "1", "NOTE=" + value});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, warning);
    std::vector<uint8_t> after = kt::ReadFile(dbt);
    ASSERT_EQ(after.size(), 14u * 64);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 12 * 64), [&] {
        std::vector<uint8_t> m = memo;
        rtl::PutBE32(m.data(), 14);
        return m;
    }()) << "only the next free block of the header changes before the new value";
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 12 * 64, after.begin() + 12 * 64 + 8),
              Lead(true, 100));
    r = kt::RunTool({"dump", path});
    EXPECT_EQ(r.Out, "ID,NOTE\n1," + value + "\n2," + longer + "\n");
    // A pack keeps the layout: the memo file it writes is in it too.
    ASSERT_EQ(kt::RunTool({"delete", path, "2"}).ExitCode, 0);
    r = kt::RunTool({"pack", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    after = kt::ReadFile(dbt);
    ASSERT_EQ(after.size(), 10u * 64);
    EXPECT_EQ(rtl::GetBE32(after.data()), 10u);
    EXPECT_EQ(rtl::GetBE16(after.data() + 6), 64);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 8 * 64, after.begin() + 8 * 64 + 8),
              Lead(true, 100));
    r = kt::RunTool({"dump", path});
    EXPECT_EQ(r.Out, "ID,NOTE\n1," + value + "\n");
}

// ------------------------------------------------------------------ code pages

// A table that declares no code page (language byte 0) holding "café" in code
// page 850, as LibreOffice saves one: read in the ANSI code page unless a .cpg
// file beside it or --code-page says otherwise.
TEST(DbftoolCodePage, CpgFileAndOptionForATableThatDeclaresNone) {
    struct Case {
        const char* Name;
        uint8_t Language;
        const char* Cpg; // null: no .cpg file
        std::vector<std::string> Option;
        const char* Value;   // NAME as dump prints it
        const char* Source;  // what info says
        const char* Warning; // on standard error
    } cases[] = {
        {"NothingSaid",
         0,
         nullptr,
         {},
         "caf\xe2\x80\x9a",
         "the ANSI code page: the table declares none",
         ""},
        {"CpgFile", 0, "850\r\n", {}, "caf\xc3\xa9", "named by the .cpg file beside the table", ""},
        {"CpgFileByName",
         0,
         "OEM 850",
         {},
         "caf\xc3\xa9",
         "named by the .cpg file beside the table",
         ""},
        {"Option", 0, nullptr, {"--code-page", "850"}, "caf\xc3\xa9", "given by --code-page", ""},
        {"OptionOverCpg",
         0,
         "1252",
         {"--code-page=850"},
         "caf\xc3\xa9",
         "given by --code-page",
         ""},
        {"OptionOverLanguage",
         0x57,
         nullptr,
         {"--code-page", "850"},
         "caf\xc3\xa9",
         "given by --code-page",
         ""},
        // A declared code page wins over a .cpg file.
        {"LanguageOverCpg", 0x57, "850", {}, "caf\xe2\x80\x9a", "the table's language driver", ""},
        {"UnknownCpg",
         0,
         "bogus",
         {},
         "caf\xe2\x80\x9a",
         "the ANSI code page: the table declares none",
         "dbftool: warning: The code page file \"DIR/t.cpg\" names no code page this system "
         "converts (\"bogus\"); code page 1252 is used.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        kt::RawTable raw;
        raw.Language = c.Language;
        raw.Fields = {{"NAME", 'C', 6}};
        raw.Records = {" caf\x82  "};
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, raw.Bytes());
        if (c.Cpg) kt::WriteText(dir.File("t.cpg"), c.Cpg);
        std::vector<std::string> args = {"dump", path};
        args.insert(args.end(), c.Option.begin(), c.Option.end());
        kt::ToolResult r = kt::RunTool(args, "", {"LC_ALL=C"});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, std::string("NAME\n") + c.Value + "\n");
        std::string warning = c.Warning;
        if (size_t at = warning.find("DIR"); at != std::string::npos)
            warning.replace(at, 3, dir.Path());
        EXPECT_EQ(r.Err, warning);
        args[0] = "info";
        r = kt::RunTool(args, "", {"LC_ALL=C"});
        EXPECT_NE(r.Out.find(std::string("(") + c.Source + ")\n"), std::string::npos) << r.Out;
        // Writing uses the same code page: "é" goes back as byte 0x82 in 850.
        if (std::string(c.Value) == "caf\xc3\xa9") {
            args = {"set", path, "1", "NAME=\xc3\xa9t\xc3\xa9"};
            args.insert(args.end(), c.Option.begin(), c.Option.end());
            r = kt::RunTool(args, "", {"LC_ALL=C"});
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            std::vector<uint8_t> b = kt::ReadFile(path);
            EXPECT_EQ(Text({b.begin() + raw.ComputedHeaderSize() + 1,
                            b.begin() + raw.ComputedHeaderSize() + 7}),
                      "\x82t\x82   ");
        }
    }
    kt::ToolResult r = kt::RunTool({"dump", "--code-page", "9999", "x.dbf"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find("code page 9999 cannot be converted on this system"), std::string::npos);
}

// A UTF-8 table: created at level 3 with its .cpg file, whole characters in
// and out, a text longer than the field refused rather than cut inside a
// character, and read the same by another reader told the file's encoding.
TEST(DbftoolCodePage, UnicodeTableReadsAndWritesWholeCharacters) {
    kt::TempDir dir;
    std::string path = dir.File("u.dbf");
    kt::ToolResult r =
        kt::RunTool({"create", path, "--level", "3", "--code-page", "65001", "A:C:8", "M:M"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Text(kt::ReadFile(dir.File("u.cpg"))), "UTF-8\n");
    r = kt::RunTool({"import", path, "-"},
                    "A,M\n\xe6\x97\xa5\xe6\x9c\xac\xc3\xa9,cr\xc3\xa8me \xe6\x97\xa5\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<uint8_t> before = kt::ReadFile(path);
    // 9 bytes for an 8-byte field: refused whole, never cut inside a character.
    r = kt::RunTool({"set", path, "1", "A=\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(kt::ReadFile(path), before);
    r = kt::RunTool({"dump", path});
    EXPECT_EQ(r.Out, "A,M\n\xe6\x97\xa5\xe6\x9c\xac\xc3\xa9,cr\xc3\xa8me \xe6\x97\xa5\n");
    EXPECT_NE(kt::RunTool({"info", path}).Out.find("used 65001 (named by the .cpg file"),
              std::string::npos);
    // Levels whose header must declare a code page refuse one no driver has.
    r = kt::RunTool({"create", dir.File("v.dbf"), "--level", "4", "--code-page", "65001", "A:C:7"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_FALSE(kt::Exists(dir.File("v.dbf")));
    // Replacing the table removes its code page file with its other companions.
    std::string replaced = dir.File("r.dbf");
    ASSERT_EQ(
        kt::RunTool({"create", replaced, "--level", "3", "--code-page", "65001", "A:C:8"}).ExitCode,
        0);
    ASSERT_EQ(kt::RunTool({"create", replaced, "--force", "--level", "3", "A:C:8"}).ExitCode, 0);
    const std::vector<uint8_t> cpg = kt::ReadFile(dir.File("r.cpg"));
    EXPECT_EQ(std::string(cpg.begin(), cpg.end()), std::to_string(nls::GetACP()) + "\n")
        << "the new table's code page file names the new table's code page";
    if (kt::RunProgram("/usr/bin/python3", {"-c", "import dbfread"}).ExitCode != 0) return;
    r = kt::RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys, dbfread\n"
         "for r in dbfread.DBF(sys.argv[1], encoding='utf-8'): print(r['A'], r['M'])",
         path});
    EXPECT_EQ(r.Out, "\xe6\x97\xa5\xe6\x9c\xac\xc3\xa9 cr\xc3\xa8me \xe6\x97\xa5\n") << r.Err;
}

// ------------------------------------------------------------------ other readers

// Both Python readers print every live record of a table in one canonical
// text, so that their views can be compared with each other and with ours.
const char* kReadersScript = R"(
import datetime, decimal, sys
import dbf, dbfread
def canon(v):
    if v is None or v == b'': return ''
    if isinstance(v, bool): return 'T' if v else 'F'
    if isinstance(v, bytes): return v.hex()
    if isinstance(v, str): return v.rstrip()
    if isinstance(v, datetime.datetime): return v.strftime('%Y-%m-%dT%H:%M:%S')
    if isinstance(v, datetime.date): return v.isoformat()
    if isinstance(v, decimal.Decimal): return str(v.normalize()) if v else '0'
    return repr(v)
path = sys.argv[1]
second = [','.join(canon(v) for v in r.values()) for r in dbfread.DBF(path, char_decode_errors='strict')]
first = second
if sys.argv[2] == 'both':
    t = dbf.Table(path)
    t.open(dbf.READ_ONLY)
    first = [','.join(canon(v) for v in r) for r in t if not dbf.is_deleted(r)]
    t.close()
if first != second:
    print('the readers differ:', first, second)
    sys.exit(3)
print('\n'.join(first))
)";

// Tables created and filled by dbftool at levels 3, 4 and 25 read the same in
// both Python readers, value for value.
// A new table declares its code page twice, consistently: by the language
// driver byte (a driver of the level's group that has it, none where no
// driver has it) and by the .cpg file beside it, which the programs that
// ignore or do not know the driver read. Text is then stored in that code
// page: a euro sign as 0x80 in 1252, as three bytes in UTF-8.
TEST(DbftoolCreate, TheDriverByteAndTheCpgFileAgree) {
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        uint8_t Byte29;
        const char* Cpg;
        std::vector<uint8_t> Euro; // the bytes "€" is stored as
    } cases[] = {
        {"level 4, 1252", {"--level", "4", "--code-page", "1252"}, 0x57, "1252\n", {0x80}},
        {"level 25, 1252", {"--level", "25", "--code-page", "1252"}, 0x03, "1252\n", {0x80}},
        {"level 25, UTF-8",
         {"--level", "25", "--code-page", "65001"},
         0x00,
         "UTF-8\n",
         {0xE2, 0x82, 0xAC}},
        {"level 3, UTF-8",
         {"--level", "3", "--code-page", "65001"},
         0x00,
         "UTF-8\n",
         {0xE2, 0x82, 0xAC}},
        {"level 4, a driver given", {"--level", "4", "--language", "0x57"}, 0x57, "1252\n", {0x80}},
        {"level 4, the locale's driver", {"--level", "4"}, 0x37, "850\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = dir.File("t.dbf");
        std::vector<std::string> args = {"create", path};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        args.push_back("A:C:4");
        kt::ToolResult r = kt::RunTool(args, "", {"LC_ALL=C"});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        std::vector<uint8_t> table = kt::ReadFile(path);
        EXPECT_EQ(table[29], c.Byte29);
        std::vector<uint8_t> cpg = kt::ReadFile(dir.File("t.cpg"));
        EXPECT_EQ(std::string(cpg.begin(), cpg.end()), c.Cpg);
        if (c.Euro.empty()) continue;
        r = kt::RunTool({"import", path, "-"}, "A\n\xE2\x82\xAC\n", {"LC_ALL=C"});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        table = kt::ReadFile(path);
        const size_t at = rtl::GetLE16(table.data() + 8) + 1;
        EXPECT_EQ(std::vector<uint8_t>(table.begin() + long(at),
                                       table.begin() + long(at + c.Euro.size())),
                  c.Euro);
        EXPECT_EQ(kt::RunTool({"dump", path}, "", {"LC_ALL=C"}).Out, "A\n\xE2\x82\xAC\n");
    }
    // Replacing a table makes its code page file anew, naming the new one's.
    kt::TempDir dir;
    const std::string path = dir.File("r.dbf");
    ASSERT_EQ(
        kt::RunTool({"create", path, "--level", "25", "--code-page", "65001", "A:C:4"}).ExitCode,
        0);
    ASSERT_EQ(
        kt::RunTool({"create", path, "--force", "--level", "25", "--code-page", "1252", "A:C:4"})
            .ExitCode,
        0);
    EXPECT_EQ(kt::ReadFile(path)[29], 0x03);
    const std::vector<uint8_t> cpg = kt::ReadFile(dir.File("r.cpg"));
    EXPECT_EQ(std::string(cpg.begin(), cpg.end()), "1252\n");
}

// The logbook's new table says its code page in a .cpg file too, the one its
// driver byte declares; an installation that is in place is left alone.
TEST(KardilogInit, NamesTheTablesCodePageBesideIt) {
    kt::TempDir dir;
    kt::ToolResult r = kt::RunProgram(KARDILOG_INIT, {dir.Path()}, "", {"LC_ALL=C"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::vector<uint8_t> table = kt::ReadFile(dir.File("Kardilog.dbf"));
    const std::vector<uint8_t> cpg = kt::ReadFile(dir.File("Kardilog.cpg"));
    EXPECT_EQ(std::string(cpg.begin(), cpg.end()),
              std::to_string(dbf::CodePageOfLanguageId(table[29])) + "\n");
    kt::WriteText(dir.File("Kardilog.cpg"), "850\n");
    ASSERT_EQ(kt::RunProgram(KARDILOG_INIT, {dir.Path()}).ExitCode, 0);
    EXPECT_EQ(kt::ReadFile(dir.File("Kardilog.cpg")), std::vector<uint8_t>({'8', '5', '0', '\n'}));
}

// What a level cannot keep is refused with exit 2 and creates nothing: a
// driver for a level 3 table (its header has no driver byte), a driver that
// declares another code page than the one asked for, and field names of
// other characters than A to Z, digits and _ (they could never be found
// again by their name).
TEST(DbftoolCreate, RefusesWhatTheTableCannotKeep) {
    struct Case {
        std::vector<std::string> Options;
        const char* Message;
    } cases[] = {
        {{"--level", "3", "--language", "DB437US0", "A:C:4"}, "keeps no language driver"},
        {{"--level", "4", "--language", "0x57", "--code-page", "850", "A:C:4"},
         "declares code page 1252, not 850"},
        {{"--level", "4", "--language", "0x57", "PR\xC3\x89NOM:C:10"},
         "field name 'PR\xC3\x89NOM': only the letters A to Z, digits and _"},
        {{"--level", "4", "FIRST NAME:C:10"}, "field name 'FIRST NAME'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        kt::TempDir dir;
        std::vector<std::string> args = {"create", dir.File("t.dbf")};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        kt::ToolResult r = kt::RunTool(args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }
}

TEST(DbftoolOtherReaders, PythonReadersReadTablesWeCreate) {
    const std::string python = "/usr/bin/python3";
    if (kt::RunProgram(python, {"-c", "import dbf, dbfread"}).ExitCode != 0)
        GTEST_SKIP() << "the Python readers dbf and dbfread are not installed";
    struct Case {
        const char* Level;
        bool Both; // false: only dbfread, the other reader refuses the version byte
        std::vector<std::string> Create; // language and fields
        std::string Csv;
        std::string Expected;
    } cases[] = {
        {"3",
         true,
         {"NAME:C:12", "QTY:N:5", "PRICE:N:8:2", "DAY:D", "OK:L", "NOTE:M"},
         "NAME,QTY,PRICE,DAY,OK,NOTE\nalpha,5,1.25,2024-02-29,T,first note\n"
         "beta,-12,-1234.5,1999-12-31,F,\n,,,,,\n",
         "alpha,5,1.25,2024-02-29,T,first note\nbeta,-12,-1234.5,1999-12-31,F,\n,,,,,\n"},
        {"4",
         true,
         {"--language", "0x57", "NAME:C:12", "QTY:N:5", "PRICE:N:8:2", "DAY:D", "OK:L"},
         "NAME,QTY,PRICE,DAY,OK\ncaf\xc3\xa9,5,1.25,2024-02-29,T\n,,,,\n",
         "caf\xc3\xa9,5,1.25,2024-02-29,T\n,,,,\n"},
        // python3-dbf reads no dBase IV table with a memo file (version 0x8B).
        {"4",
         false,
         {"--language", "0x57", "NAME:C:12", "QTY:N:5", "NOTE:M"},
         "NAME,QTY,NOTE\ncaf\xc3\xa9,5,cr\xc3\xa8me\n,,\n",
         "caf\xc3\xa9,5,cr\xc3\xa8me\n,,\n"},
        {"25",
         true,
         {"--language", "3", "NAME:C:12", "ID:+", "QTY:I", "PRICE:Y", "AT:T", "X:B", "N:N:8:2",
          "DAY:D", "OK:L", "NOTE:M", "PIC:G"},
         "NAME,QTY,PRICE,AT,X,N,DAY,OK,NOTE\n"
         "caf\xc3\xa9,-5,12.3456,2024-05-01T10:20:30,1.5,-3.25,2024-01-02,T,cr\xc3\xa8me\n"
         "beta,7,,,,,,,\n",
         "caf\xc3\xa9,1,-5,12.3456,2024-05-01T10:20:30,1.5,-3.25,2024-01-02,T,cr\xc3\xa8me,\n"
         "beta,2,7,0,,0.0,,,,,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Level);
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        std::vector<std::string> args = {"create", path, "--level", c.Level};
        args.insert(args.end(), c.Create.begin(), c.Create.end());
        kt::ToolResult r = kt::RunTool(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        r = kt::RunTool({"import", path, "-"}, c.Csv);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        r = kt::RunProgram(python, {"-c", kReadersScript, path, c.Both ? "both" : "dbfread"});
        EXPECT_EQ(r.ExitCode, 0) << r.Err << r.Out;
        EXPECT_EQ(r.Out, c.Expected);
    }
}

// Auto-increment fields count from 1 and refuse a given value, at level 7
// (counter in the 48-byte descriptor) and level 25 (a flagged 'I' field).
TEST(DbftoolAutoIncrement, CountsFromOneAndRefusesGivenValues) {
    for (const char* level : {"7", "25"}) {
        SCOPED_TRACE(level);
        kt::TempDir dir;
        std::string path = dir.File("a.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", level, "A:C:3", "ID:+"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A\nx\ny\n").ExitCode, 0);
        std::vector<uint8_t> before = kt::ReadFile(path);
        const std::string refusal =
            "Field \"ID\" is an auto-increment field: the table gives its values.";
        kt::ToolResult r = kt::RunTool({"import", path, "-"}, "A,ID\nz,7\n");
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err, "Line 2: " + refusal + "\n");
        r = kt::RunTool({"set", path, "1", "ID=9"});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err, refusal + "\n");
        EXPECT_EQ(kt::ReadFile(path), before);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A,ID\nz,\n").ExitCode, 0);
        EXPECT_EQ(kt::RunTool({"dump", path}).Out, "A,ID\nx,1\ny,2\nz,3\n");
    }
    // A FoxPro table of another program goes on from the counter it stored (78).
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, "dbase_31.dbf");
    std::vector<uint8_t> b = kt::ReadFile(path);
    ASSERT_EQ(b[32 + 18], 0x0C);
    ASSERT_EQ(rtl::GetLE32(&b[32 + 19]), 78u);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "PRODUCTNAM\nnew\n").ExitCode, 0);
    b = kt::ReadFile(path);
    EXPECT_EQ(rtl::GetLE32(&b[32 + 19]), 79u);
    EXPECT_EQ(rtl::GetLE32(&b[648 + 77 * 95 + 1]), 78u);
}

TEST(DbftoolFoxPro, TagsAreRefusedAndNothingIsWritten) {
    kt::TempDir dir;
    std::string path = dir.File("f.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "25", "A:C:3"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A\nx\n").ExitCode, 0);
    std::vector<uint8_t> before = kt::ReadFile(path);
    kt::ToolResult r = kt::RunTool({"index", path, "--tag", "A", "--expr", "A"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Cannot create a tag for a FoxPro table: its indexes are .cdx files, which "
                     "this engine does not write.\n");
    EXPECT_FALSE(kt::Exists(dir.File("f.mdx")));
    EXPECT_EQ(kt::ReadFile(path), before);
}

// A Visual FoxPro 9 table with a varchar field (version 0x32): dump, eval and
// filters see the value its length byte gives; a change is stored in the same
// layout, which another reader shows byte for byte as the real file's.
TEST(DbftoolFoxPro, VarcharTableReadsAndWritesItsLayout) {
    kt::TempDir dir;
    const std::string path = kt::CopyFixture(dir, "dbase_32.dbf");
    kt::ToolResult r = kt::RunTool({"dump", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "NAME\nBad Meets Evil\n");
    EXPECT_EQ(kt::RunTool({"eval", path, "NAME + \"|\""}).Out, "Bad Meets Evil|\n");
    EXPECT_EQ(kt::RunTool({"dump", path, "--filter", "NAME = \"Bad Meets Evil\"", "--exact"}).Out,
              "NAME\nBad Meets Evil\n");
    // Keys are built from a field's bytes, which here are not its value.
    r = kt::RunTool({"index", path, "--ndx", dir.File("n.ndx"), "--expr", "NAME"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Field \"NAME\" is an invalid field type to base index on.\n");
    EXPECT_FALSE(kt::Exists(dir.File("n.ndx")));
    // The raw field as a reader that knows no varchar shows it: the value,
    // spaces, then the length byte; the null flags 0x01.
    const std::string raw =
        "import sys, dbfread\n"
        "for r in dbfread.DBF(sys.argv[1]): print(repr(r['NAME'].rstrip(' \\x05\\x0e')), "
        "len(r['NAME']), repr(r['NAME'][-1]), r['_NullFlags'].hex())";
    kt::ToolResult before = kt::RunProgram("/usr/bin/python3", {"-c", raw, path});
    ASSERT_EQ(kt::RunTool({"set", path, "1", "NAME=Short"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"dump", path}).Out, "NAME\nShort\n");
    kt::ToolResult after = kt::RunProgram("/usr/bin/python3", {"-c", raw, path});
    if (before.ExitCode == 127 ||
        (before.ExitCode != 0 && before.Err.find("No module") != std::string::npos))
        GTEST_SKIP() << "python3 with dbfread is not installed";
    EXPECT_EQ(before.Out, "'Bad Meets Evil' 250 '\\x0e' 01\n");
    EXPECT_EQ(after.Out, "'Short' 250 '\\x05' 01\n");
}

// ------------------------------------------------------------------ habits

TEST(DbftoolHabits, VersionAndOverview) {
    kt::ToolResult r = kt::RunTool({"--version"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out.rfind("dbftool ", 0), 0u) << r.Out;
    EXPECT_EQ(r.Out.back(), '\n');
    EXPECT_NE(kt::RunTool({"--help"}).Out.find("dbftool --version"), std::string::npos);
}

// What is not a regular file is refused with the system's reason, by reading
// and by writing commands, and nothing is created in its place.
TEST(DbftoolHabits, DirectoryOrDeviceNamedAsATable) {
    kt::TempDir dir;
    struct Case {
        std::string Path;
        const char* Reason;
    } cases[] = {{dir.Path(), "Is a directory"}, {"/dev/null", "Is a character device"}};
    for (const Case& c : cases) {
        for (std::vector<std::string> args :
             {std::vector<std::string>{"dump", c.Path},
              {"info", c.Path},
              {"set", c.Path, "1", "A=x"},
              {"delete", c.Path, "1"},
              {"import", c.Path, "-"},
              {"create", c.Path, "--force", "--level", "4", "A:C:3"}}) {
            kt::ToolResult r = kt::RunTool(args, "A\nx\n");
            EXPECT_EQ(r.ExitCode, 1) << args[0] << " " << c.Path;
            // In English, as everything the tool says.
            EXPECT_EQ(r.Err, "Cannot open \"" + c.Path + "\": " + c.Reason + ".\n") << args[0];
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// Output and files that cannot be written: an import whose standard output
// is full says that the records are in (they are: it is no failed import to
// run again); a new NDX file that the disk cannot take is not left behind,
// empty or half-made.
TEST(DbftoolHabits, WhatCannotBeWrittenIsSaidAndNotLeftBehind) {
    kt::TempDir dir;
    const std::string path = dir.File("t.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:8"}).ExitCode, 0);
    kt::WriteText(dir.File("in.csv"), "ID\n1\n2\n");
    kt::ToolResult r =
        kt::RunProgram("/bin/sh", {"-c", std::string(KARDILOG_DBFTOOL) + " import " + path + " " +
                                             dir.File("in.csv") + " > /dev/full"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "dbftool: the 2 records were imported, but standard output cannot take "
                     "their count: " +
                         std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_EQ(kt::RunTool({"dump", path}).Out, "ID\n1\n2\n");

    r = kt::RunProgram("/bin/sh",
                       {"-c", "ulimit -f 0; exec " + std::string(KARDILOG_DBFTOOL) + " index " +
                                  path + " --ndx " + dir.File("n.ndx") + " --expr ID"});
    EXPECT_EQ(r.ExitCode, 1); // its message cannot reach a file either
    EXPECT_FALSE(kt::Exists(dir.File("n.ndx")));
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
}

// A table with a numeric tag N over 1, 2, 3, record 2 deleted.
std::string MakeTaggedTable(const kt::TempDir& dir) {
    std::string path = dir.File("n.dbf");
    EXPECT_EQ(kt::RunTool({"create", path, "--level", "4", "N:N:5", "A:C:3"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"import", path, "-"}, "N,A\n1,one\n2,two\n3,thr\n").ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"index", path, "--tag", "N", "--expr", "N"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"delete", path, "2"}).ExitCode, 0);
    return path;
}

TEST(DbftoolHabits, SeekMarksADeletedRecordAsDumpDoes) {
    kt::TempDir dir;
    std::string path = MakeTaggedTable(dir);
    EXPECT_EQ(kt::RunTool({"seek", path, "--order", "N", "1"}).Out, "1,one\n");
    EXPECT_EQ(kt::RunTool({"seek", path, "--order", "N", "2"}).Out, "*,2,two\n");
    EXPECT_EQ(kt::RunTool({"dump", path, "--deleted"}).Out,
              "_deleted,N,A\n,1,one\n*,2,two\n,3,thr\n");
}

TEST(DbftoolHabits, DumpChecksBeforeItsHeaderLine) {
    kt::TempDir dir;
    std::string path = MakeTaggedTable(dir);
    struct Case {
        std::vector<std::string> Options;
        const char* Error;
    } cases[] = {
        {{"--order", "X"}, "Index \"X\" does not exist.\n"},
        {{"--order", "N", "--from", "abc"}, "'abc' is not a number.\n"},
        {{"--order", "N", "--from", "1", "--to", "abc"}, "'abc' is not a number.\n"},
        {{"--ndx", dir.File("none.ndx")}, nullptr},
        {{"--filter", "CTOD(A) = CTOD(A)"}, "Unknown function: CTOD\n"},
        {{"--filter", "NOPE = 1"}, "Index based on unknown field \"NOPE\".\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"dump", path};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        kt::ToolResult r = kt::RunTool(args);
        EXPECT_EQ(r.ExitCode, 1) << c.Options[1];
        EXPECT_EQ(r.Out, "") << c.Options[1];
        if (c.Error) {
            EXPECT_EQ(r.Err, c.Error);
        }
    }
}

TEST(DbftoolHabits, UnknownFunctionIsNamedAsOne) {
    kt::TempDir dir;
    std::string path = MakeTaggedTable(dir);
    for (std::vector<std::string> args : {std::vector<std::string>{"eval", path, "PADL(A, 5)"},
                                          {"eval", path, "nvl (A, 'x')"},
                                          {"index", path, "--tag", "T", "--expr", "PADR(A, 5)"}}) {
        kt::ToolResult r = kt::RunTool(args);
        EXPECT_EQ(r.ExitCode, 1) << args[2];
        EXPECT_EQ(r.Err.rfind("Unknown function: ", 0), 0u) << r.Err;
    }
    // A field followed by a bracket is still a field, and the error says what is missing.
    kt::ToolResult r = kt::RunTool({"eval", path, "N (1)"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Missing operator between constant/variable and (\n");
}

// set, delete and recall wait for a record another program holds locked:
// up to --wait seconds, a few seconds by default, then "Record locked.".
TEST(DbftoolHabits, EditsWaitForALockedRecord) {
    kt::TempDir dir;
    std::string path = MakeTaggedTable(dir);
    auto holder = kt::OpenTable(path, faSharedOpen);
    std::vector<uint8_t> rec(static_cast<size_t>(holder->RecordSize()));
    holder->LockForEdit(1, rec.data());
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::vector<std::string> Args;
        double AtLeast, Below; // seconds the refusal took
    } refused[] = {
        {{"set", path, "1", "A=x", "--wait", "0"}, 0, 2}, // not the default 5 s
        {{"set", path, "1", "A=x", "--wait", "0.4"}, 0.4, 3},
        {{"delete", path, "1", "--wait=0.2"}, 0.2, 3},
        {{"recall", path, "1", "--wait", "0.2"}, 0.2, 3},
    };
    const std::vector<uint8_t> before = kt::ReadFile(path);
    for (const Case& c : refused) {
        auto start = Clock::now();
        kt::ToolResult r = kt::RunTool(c.Args);
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(r.ExitCode, 1) << c.Args[0];
        EXPECT_EQ(r.Err, "Record locked.\n");
        EXPECT_GE(took, c.AtLeast) << c.Args[0];
        EXPECT_LT(took, c.Below) << c.Args[0];
    }
    EXPECT_EQ(kt::ReadFile(path), before);
    EXPECT_EQ(kt::RunTool({"set", path, "1", "A=x", "--wait", "soon"}).ExitCode, 2);
    // Released while the command waits (with the default wait): it goes through.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder->ReleasePageLock(1);
    });
    kt::ToolResult r = kt::RunTool({"delete", path, "1"});
    release.join();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(kt::RunTool({"dump", path}).Out, "N,A\n3,thr\n");
}

// A long import shows a progress line when standard error is a terminal,
// and nothing when it is not.
TEST(DbftoolHabits, ProgressLineOnATerminalOnly) {
    kt::TempDir dir;
    std::string path = dir.File("p.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "N:N:6"}).ExitCode, 0);
    std::string csv = "N\n";
    for (int i = 0; i < 6000; ++i)
        csv += std::to_string(i) + "\n";
    kt::WriteText(dir.File("in.csv"), csv);
    kt::ToolResult plain = kt::RunTool({"import", path, dir.File("in.csv")});
    EXPECT_EQ(plain.ExitCode, 0);
    EXPECT_EQ(plain.Err, "");
    if (kt::RunProgram("/usr/bin/python3", {"-c", "import pty"}).ExitCode != 0)
        GTEST_SKIP() << "no Python to give the tool a terminal";
    // Python hands the tool a pseudo-terminal as standard error and prints
    // what appeared on it.
    kt::ToolResult r = kt::RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import os, pty, subprocess, sys\n"
         "master, slave = pty.openpty()\n"
         "p = subprocess.Popen(sys.argv[1:], stderr=slave, stdout=subprocess.DEVNULL)\n"
         "os.close(slave)\n"
         "out = b''\n"
         "while True:\n"
         "    try:\n"
         "        chunk = os.read(master, 4096)\n"
         "    except OSError:\n"
         "        break\n"
         "    if not chunk: break\n"
         "    out += chunk\n"
         "sys.stdout.write(out.decode())\n"
         "sys.exit(p.wait())\n",
         KARDILOG_DBFTOOL, "import", path, dir.File("in.csv")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find("imported 1000 of 6000 records (16%)"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("imported 6000 of 6000 records (100%)"), std::string::npos) << r.Out;
}

// ------------------------------------------------------------------ companion files

// New memo and index files take the case of the table's extension, so that
// programs on case-sensitive file systems find XOUR.MDX beside XOUR.DBF.
TEST(DbftoolCompanions, NewFilesTakeTheCaseOfTheTableExtension) {
    struct Case {
        const char* Table;
        const char* Level;
        std::vector<std::string> Expected; // every file in the folder afterwards
    } cases[] = {
        {"XOUR.DBF", "4", {"XOUR.DBF", "XOUR.DBT", "XOUR.MDX", "XOUR.CPG"}},
        {"x.dbf", "4", {"x.dbf", "x.dbt", "x.mdx", "x.cpg"}},
        {"Mixed.Dbf", "4", {"Mixed.Dbf", "Mixed.dbt", "Mixed.mdx", "Mixed.cpg"}},
        {"FOX.DBF", "25", {"FOX.DBF", "FOX.FPT", "FOX.CPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Table);
        kt::TempDir dir;
        std::string path = dir.File(c.Table);
        ASSERT_EQ(kt::RunTool({"create", path, "--level", c.Level, "A:C:10", "M:M"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A,M\nq,memo text\n").ExitCode, 0);
        if (std::string(c.Level) != "25") {
            ASSERT_EQ(kt::RunTool({"index", path, "--tag", "A", "--expr", "A"}).ExitCode, 0);
        }
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = c.Expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        // And the table finds them again.
        kt::ToolResult r = kt::RunTool({"dump", path});
        EXPECT_EQ(r.Out, "A,M\nq,memo text\n") << r.Err;
    }
    // An existing companion of the other case is still the one used.
    kt::TempDir dir;
    std::string path = dir.File("old.DBF");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "A:C:10", "M:M"}).ExitCode, 0);
    ASSERT_EQ(std::rename(dir.File("old.DBT").c_str(), dir.File("old.dbt").c_str()), 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A,M\nq,kept\n").ExitCode, 0);
    EXPECT_FALSE(kt::Exists(dir.File("old.DBT")));
    EXPECT_EQ(kt::RunTool({"dump", path}).Out, "A,M\nq,kept\n");
}

} // namespace
