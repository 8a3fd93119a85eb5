// dbftool over tables as other programs write and read them (damaged headers,
// code pages, FoxPro tables, companion file names) and the tool's habits
// (version, lock waits, messages for what is not a table).
#include "engine/files/dbf_dbffile.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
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
        {9, "Invalid DBF file: header size 65345 exceeds the file's 98 bytes."},
        {11, "Invalid DBF file: record size 65291 does not match the fields (11)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset);
        kt::TempDir dir;
        std::string path = dir.File("h.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "A:C:10"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A\nx\ny\nz\n").ExitCode, 0);
        std::vector<uint8_t> bytes = kt::ReadFile(path);
        ASSERT_EQ(bytes.size(), 98u); // 65 header bytes and 3 records of 11
        bytes[static_cast<size_t>(c.Offset)] = 0xFF;
        kt::WriteFile(path, bytes);
        for (std::vector<std::string> args : {std::vector<std::string>{"delete", path, "1"},
                                              {"recall", path, "1"},
                                              {"set", path, "1", "A=q"}}) {
            kt::ToolResult r = kt::RunTool(args);
            EXPECT_EQ(r.ExitCode, 1) << args[0];
            EXPECT_EQ(r.Err, std::string(c.Message) + "\n") << args[0];
            EXPECT_EQ(kt::ReadFile(path), bytes) << args[0];
        }
        kt::ToolResult r = kt::RunTool({"import", path, "-"}, "A\nw\n");
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(kt::ReadFile(path), bytes);
        for (const char* command : {"info", "dump"}) {
            r = kt::RunTool({command, path});
            EXPECT_EQ(r.ExitCode, 0) << command << r.Err;
            EXPECT_EQ(r.Err, "dbftool: warning: " + std::string(c.Message) + "\n") << command;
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

// ------------------------------------------------------------------ companion files

// New memo and index files take the case of the table's extension, so that
// programs on case-sensitive file systems find XOUR.MDX beside XOUR.DBF.
TEST(DbftoolCompanions, NewFilesTakeTheCaseOfTheTableExtension) {
    struct Case {
        const char* Table;
        const char* Level;
        std::vector<std::string> Expected; // every file in the folder afterwards
    } cases[] = {
        {"XOUR.DBF", "4", {"XOUR.DBF", "XOUR.DBT", "XOUR.MDX"}},
        {"x.dbf", "4", {"x.dbf", "x.dbt", "x.mdx"}},
        {"Mixed.Dbf", "4", {"Mixed.Dbf", "Mixed.dbt", "Mixed.mdx"}},
        {"FOX.DBF", "25", {"FOX.DBF", "FOX.FPT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Table);
        kt::TempDir dir;
        std::string path = dir.File(c.Table);
        ASSERT_EQ(kt::RunTool({"create", path, "--level", c.Level, "A:C:10", "M:M"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "A,M\nq,memo text\n").ExitCode, 0);
        if (std::string(c.Level) != "25")
            ASSERT_EQ(kt::RunTool({"index", path, "--tag", "A", "--expr", "A"}).ExitCode, 0);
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
