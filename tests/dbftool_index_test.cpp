// dbftool's index commands and filters, end to end through the binary.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// First column of every line after the header.
std::vector<std::string> Column(const std::string& csv) {
    std::vector<std::string> out;
    auto lines = Lines(csv);
    for (size_t i = 1; i < lines.size(); ++i)
        out.push_back(lines[i].substr(0, lines[i].find(',')));
    return out;
}

class DbftoolIndex : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("m.dbf");
        ASSERT_EQ(
            kt::RunTool({"create", path, "--level", "4", "NAME:C:10", "QTY:N:5", "DAY:D"}).ExitCode,
            0);
        auto r = kt::RunTool({"import", path, "-"}, "NAME,QTY,DAY\n"
                                                    "pear,30,2024-03-02\n"
                                                    "apple,5,2024-01-15\n"
                                                    "fig,-2,2023-12-31\n"
                                                    "Banana,12,2024-02-29\n"
                                                    "date,30,2024-01-01\n");
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        for (auto& [tag, expr] : std::vector<std::pair<std::string, std::string>>{
                 {"NAME", "NAME"}, {"QTY", "QTY"}, {"DAY", "DAY"}}) {
            auto t = kt::RunTool({"index", path, "--tag", tag, "--expr", expr});
            ASSERT_EQ(t.ExitCode, 0) << t.Err;
        }
    }
    kt::TempDir dir;
    std::string path;
};

TEST_F(DbftoolIndex, TagsListTheProductionIndex) {
    auto r = kt::RunTool({"tags", path});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    auto lines = Lines(r.Out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 4), "NAME");
    EXPECT_NE(lines[1].find(" N  12"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" D   8"), std::string::npos) << lines[2];
}

TEST_F(DbftoolIndex, DumpInKeyOrderWithinBounds) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    } cases[] = {
        // Character keys follow the collation of the table's language: case
        // does not come before the letters.
        {{"--order", "NAME"}, {"apple", "Banana", "date", "fig", "pear"}},
        {{"--order", "QTY"}, {"fig", "apple", "Banana", "pear", "date"}},
        {{"--order", "QTY", "--from", "10"}, {"Banana", "pear", "date"}},
        {{"--order", "QTY", "--to", "5"}, {"fig", "apple"}},
        {{"--order", "QTY", "--from", "6", "--to", "30"}, {"Banana", "pear", "date"}},
        {{"--order", "QTY", "--from", "31"}, {}},
        {{"--order", "QTY", "--from", "20", "--to", "10"}, {}},
        {{"--order", "DAY"}, {"fig", "date", "apple", "Banana", "pear"}},
        {{"--order", "DAY", "--from", "2024-01-02", "--to", "2024-02-29"}, {"apple", "Banana"}},
        {{"--order", "NAME", "--from", "b", "--to", "e"}, {"Banana", "date"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"dump", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = kt::RunTool(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        // The name is the first column; the key order shows in the line order.
        EXPECT_EQ(Column(r.Out), c.names) << ::testing::PrintToString(c.args);
    }
}

TEST_F(DbftoolIndex, SeekFindsExactOrNearest) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string line;
    } cases[] = {
        {{"--order", "QTY", "12"}, 0, "Banana,12,2024-02-29"},
        {{"--order", "QTY", "13"}, 1, ""},
        {{"--order", "QTY", "13", "--nearest"}, 0, "pear,30,2024-03-02"},
        {{"--order", "DAY", "2024-01-01"}, 0, "date,30,2024-01-01"},
        {{"--order", "NAME", "fig"}, 0, "fig,-2,2023-12-31"},
        {{"--order", "QTY", "abc"}, 1, ""},
        {{"--order", "NOPE", "1"}, 1, ""},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"seek", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = kt::RunTool(args);
        EXPECT_EQ(r.ExitCode, c.exit) << ::testing::PrintToString(c.args) << r.Err;
        if (c.exit == 0) EXPECT_EQ(r.Out, c.line + "\n");
    }
    EXPECT_EQ(kt::RunTool({"seek", path, "--order", "QTY", "13"}).Err, "not found\n");
}

TEST_F(DbftoolIndex, EditsKeepEveryTagCurrent) {
    ASSERT_EQ(kt::RunTool({"set", path, "2", "QTY=100", "NAME=zucchini"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"delete", path, "1"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "NAME,QTY\ncherry,7\n").ExitCode, 0);
    EXPECT_EQ(Column(kt::RunTool({"dump", path, "--order", "QTY"}).Out),
              (std::vector<std::string>{"fig", "cherry", "Banana", "date", "zucchini"}));
    EXPECT_EQ(Column(kt::RunTool({"dump", path, "--order", "NAME"}).Out),
              (std::vector<std::string>{"Banana", "cherry", "date", "fig", "zucchini"}));
    ASSERT_EQ(kt::RunTool({"recall", path, "1"}).ExitCode, 0);
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_EQ(check.Out, "");
    EXPECT_EQ(
        Column(kt::RunTool({"dump", path, "--order", "QTY", "--from", "30", "--to", "30"}).Out),
        (std::vector<std::string>{"pear", "date"}));
}

TEST_F(DbftoolIndex, CheckReportsADamagedTagAndReindexMendsIt) {
    // Change a key field behind the index's back.
    std::vector<uint8_t> bytes = kt::ReadFile(path);
    size_t header = bytes[8] | (bytes[9] << 8), record = bytes[10] | (bytes[11] << 8);
    std::memcpy(&bytes[header + record * 0 + 1], "aaaa      ", 10); // record 1: pear -> aaaa
    kt::WriteFile(path, bytes);
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 1);
    EXPECT_NE(check.Out.find("NAME"), std::string::npos) << check.Out;
    ASSERT_EQ(kt::RunTool({"reindex", path}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    EXPECT_EQ(Column(kt::RunTool({"dump", path, "--order", "NAME"}).Out).front(), "aaaa");
}

TEST_F(DbftoolIndex, NdxFileMadeAndWalked) {
    std::string ndx = dir.File("qty.ndx");
    auto made = kt::RunTool({"index", path, "--ndx", ndx, "--expr", "QTY", "--descending"});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    EXPECT_EQ(Column(kt::RunTool({"dump", path, "--ndx", ndx}).Out),
              (std::vector<std::string>{"pear", "date", "Banana", "apple", "fig"}));
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
}

TEST_F(DbftoolIndex, UsageAndEngineErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{"index", path, "--tag", "X"}, 2},                                    // no --expr
        {{"index", path, "--tag", "X", "--ndx", "x.ndx", "--expr", "QTY"}, 2}, // both
        {{"index", path, "--tag", "X", "--expr", "NOSUCH"}, 1},                // unknown field
        {{"index", path, "--tag", "X", "--expr", "QTY +"}, 1},                 // syntax
        {{"dump", path, "--from", "1"}, 2}, // bound without order
        {{"seek", path, "1"}, 2},           // no order
    };
    for (auto& c : cases) {
        auto r = kt::RunTool(c.args);
        EXPECT_EQ(r.ExitCode, c.exit) << ::testing::PrintToString(c.args) << r.Err;
    }
    // A failed tag creation leaves the tag list as it was.
    EXPECT_EQ(Lines(kt::RunTool({"tags", path}).Out).size(), 3u);
}

TEST_F(DbftoolIndex, FilterSwitches) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    } cases[] = {
        {{"--filter", "QTY > 10"}, {"pear", "Banana", "date"}},
        {{"--filter", "QTY > 10 AND NAME = 'p*'"}, {"pear"}},
        {{"--filter", "NAME = 'b*'"}, {}},
        {{"--filter", "NAME = 'b*'", "--ignore-case"}, {"Banana"}},
        {{"--filter", "NAME = 'pe*'", "--exact"}, {}},
        {{"--filter", "NAME = 'pear'", "--exact"}, {"pear"}},
        {{"--filter", "DAY >= CTOD('01/01/2024')"}, {}}, // unknown function: refused below
    };
    for (size_t i = 0; i + 1 < std::size(cases); ++i) {
        auto& c = cases[i];
        std::vector<std::string> args = {"dump", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = kt::RunTool(args);
        ASSERT_EQ(r.ExitCode, 0) << ::testing::PrintToString(c.args) << r.Err;
        EXPECT_EQ(Column(r.Out), c.names) << ::testing::PrintToString(c.args);
    }
    auto bad = kt::RunTool({"dump", path, "--filter", "DAY >= CTOD('01/01/2024')"});
    EXPECT_EQ(bad.ExitCode, 1);
    EXPECT_FALSE(bad.Err.empty());
    EXPECT_EQ(kt::RunTool({"dump", path, "--filter", "QTY + 1"}).ExitCode, 1); // not a condition
}

} // namespace

namespace {

void Patch(const std::string& path, size_t at, const std::string& bytes) {
    std::vector<uint8_t> b = kt::ReadFile(path);
    std::memcpy(&b[at], bytes.data(), bytes.size());
    kt::WriteFile(path, b);
}

void AppendBytes(const std::string& path, const std::string& bytes) {
    std::vector<uint8_t> b = kt::ReadFile(path);
    b.insert(b.end(), bytes.begin(), bytes.end());
    kt::WriteFile(path, b);
}

} // namespace

// check finds what a writer that died, or another program, can leave;
// check --repair mends exactly that, says what it did, and a second repair
// finds nothing and changes no byte.
TEST_F(DbftoolIndex, CheckRepairMendsWhatCheckFinds) {
    std::string ndx = dir.File("qty.ndx");
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "QTY"}).ExitCode, 0);
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::vector<std::string> found, repaired;
    } cases[] = {
        {"count and torn record",
         [&] {
             Patch(path, 4, std::string("\x09\x00\x00\x00", 4));
             AppendBytes(path, "ab\x1a");
         },
         {"header record count 9, the file holds 6 records", "record 7 is torn"},
         {"repaired: header record count 9 corrected to 6",
          "repaired: record 7 was torn: dropped"}},
        {"interrupted change",
         [&] { Patch(path, 14, "\x01"); },
         {"a change of several files was interrupted"},
         {"repaired: m.mdx: rebuilt", "repaired: qty.ndx: rebuilt"}},
        {"stale NDX file", [] {}, {"qty.ndx: "}, {"repaired: qty.ndx: rebuilt ("}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A record the NDX file does not know of (it is not named here).
        auto added = kt::RunTool({"import", path, "-"}, "NAME,QTY\nkiwi,7\n");
        ASSERT_EQ(added.ExitCode, 0) << added.Err;
        c.damage();
        auto check = kt::RunTool({"check", path, "--ndx", ndx});
        EXPECT_EQ(check.ExitCode, 1);
        for (const std::string& s : c.found)
            EXPECT_NE(check.Out.find(s), std::string::npos) << s << " in\n" << check.Out;
        auto repair = kt::RunTool({"check", path, "--ndx", ndx, "--repair"});
        EXPECT_EQ(repair.ExitCode, 0) << repair.Err;
        for (const std::string& s : c.repaired)
            EXPECT_NE(repair.Out.find(s), std::string::npos) << s << " in\n" << repair.Out;
        auto clean = kt::RunTool({"check", path, "--ndx", ndx});
        EXPECT_EQ(clean.ExitCode, 0) << clean.Out;
        std::vector<uint8_t> table = kt::ReadFile(path);
        EXPECT_EQ(kt::HeaderRecordCount(table), uint32_t(kt::WholeRecords(table)));
        int64_t other = kt::DbfreadRecordCount(path);
        if (other >= 0) EXPECT_EQ(other, kt::WholeRecords(table));
        std::vector<std::vector<uint8_t>> before = {table, kt::ReadFile(dir.File("m.mdx")),
                                                    kt::ReadFile(ndx)};
        auto again = kt::RunTool({"check", path, "--ndx", ndx, "--repair"});
        EXPECT_EQ(again.Out, "nothing to repair\n");
        std::vector<std::vector<uint8_t>> after = {
            kt::ReadFile(path), kt::ReadFile(dir.File("m.mdx")), kt::ReadFile(ndx)};
        EXPECT_TRUE(before == after) << "a repair with nothing to do changed the files";
    }
}

// Key changes of several processes and appends of others at once, through
// the tool as users run it: every tag stays exact, the header count is the
// records in the file. Repeated: before the change of the write path, about
// one round in three went wrong.
TEST(DbftoolSharing, ConcurrentSetsAndImportsKeepTheTagExact) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        kt::TempDir dir;
        std::string path = dir.File("c.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:C:12", "P:N:3", "M:M"}).ExitCode,
                  0);
        ASSERT_EQ(kt::RunTool({"index", path, "--tag", "P", "--expr", "STR(P,3)+ID"}).ExitCode, 0);
        auto rows = [](int from, int count) {
            std::string csv = "ID,P,M\n";
            for (int i = from; i < from + count; ++i)
                csv += "K" + std::to_string(i) + "," + std::to_string(i % 7) + ",memo " +
                       std::to_string(i) + "\n";
            return csv;
        };
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, rows(0, 200)).ExitCode, 0);
        ASSERT_TRUE(kt::RunChildren(4, [&](int p) {
            if (p < 2) {
                for (int r = 2 + p; r <= 60; r += 2) {
                    auto s = kt::RunTool({"set", path, std::to_string(r), p ? "P=3" : "P=2"});
                    if (s.ExitCode != 0) throw std::runtime_error(s.Err);
                }
            } else {
                auto s = kt::RunTool({"import", path, "-"}, rows(1000 * p, 200));
                if (s.ExitCode != 0) throw std::runtime_error(s.Err);
            }
        }));
        auto check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out;
        auto ordered = kt::RunTool({"dump", path, "--order", "P"});
        EXPECT_EQ(Lines(ordered.Out).size(), 601u); // the header line and 600 rows
        std::vector<uint8_t> table = kt::ReadFile(path);
        EXPECT_EQ(kt::WholeRecords(table), 600);
        EXPECT_EQ(kt::HeaderRecordCount(table), 600u);
        int64_t dumped = kt::DbfDumpLiveCount(path);
        if (dumped >= 0) EXPECT_EQ(dumped, 600);
    }
}
