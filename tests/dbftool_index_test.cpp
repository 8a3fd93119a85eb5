// dbftool's index commands and filters, end to end through the binary.
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

using kt::FirstColumn;
using kt::Lines;

// Five records, numbered 1 pear, 2 apple, 3 fig, 4 Banana, 5 date, that are in none of the three
// tag orders. QTY 30 occurs twice, in records 1 and 5, so that ties show in the results. The tests
// address records by these numbers, so a new row belongs at the end and changes most expected
// lists.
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
        // The tags are made one by one in this order, and the tag listing is expected to keep it:
        // NAME, QTY, DAY.
        for (auto& [tag, expr] : std::vector<std::pair<std::string, std::string>>{
                 {"NAME", "NAME"}, {"QTY", "QTY"}, {"DAY", "DAY"}}) {
            auto t = kt::RunTool({"index", path, "--tag", tag, "--expr", expr});
            ASSERT_EQ(t.ExitCode, 0) << t.Err;
        }
    }
    // gtest builds a new fixture object for each test, so a test may damage or edit its table
    // without touching the table of the next one.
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
        EXPECT_EQ(FirstColumn(r.Out), c.names) << ::testing::PrintToString(c.args);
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
        if (c.exit == 0) {
            EXPECT_EQ(r.Out, c.line + "\n");
        }
    }
    EXPECT_EQ(kt::RunTool({"seek", path, "--order", "QTY", "13"}).Err, "not found\n");
}

// The tool walks and seeks through the table object, as applications do: a
// filter and a key range apply together, deleted records stay hidden unless
// asked for (seek shows them, marked).
TEST_F(DbftoolIndex, SeekAndOrderedDumpSeeTheTableAsApplicationsDo) {
    ASSERT_EQ(kt::RunTool({"delete", path, "1"}).ExitCode, 0); // pear, QTY 30
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    } cases[] = {
        // Seeks show what the file holds, deleted records marked.
        {{"seek", path, "--order", "QTY", "30"}, {"*"}},
        {{"seek", path, "--order", "NAME", "pear"}, {"*"}},
        {{"seek", path, "--order", "NAME", "q", "--nearest"}, {}},
        {{"seek", path, "--order", "NAME", "f", "--nearest"}, {"fig"}},
        {{"dump", path, "--order", "QTY", "--from", "0", "--to", "30"},
         {"apple", "Banana", "date"}},
        {{"dump", path, "--order", "NAME", "--filter", "QTY > 10"}, {"Banana", "date"}},
        {{"dump", path, "--order", "QTY", "--to", "12", "--filter", "QTY > 0"},
         {"apple", "Banana"}},
        {{"dump", path, "--order", "QTY", "--from", "6", "--filter", "NAME = 'd*'"}, {"date"}},
    };
    for (auto& c : cases) {
        auto r = kt::RunTool(c.args);
        if (c.args[0] == "seek") {
            EXPECT_EQ(r.ExitCode, c.names.empty() ? 1 : 0) << ::testing::PrintToString(c.args);
            std::string first = r.Out.substr(0, r.Out.find(','));
            EXPECT_EQ(first, c.names.empty() ? "" : c.names[0]) << ::testing::PrintToString(c.args);
        } else {
            ASSERT_EQ(r.ExitCode, 0) << ::testing::PrintToString(c.args) << r.Err;
            EXPECT_EQ(FirstColumn(r.Out), c.names) << ::testing::PrintToString(c.args);
        }
    }
    auto all = kt::RunTool({"dump", path, "--order", "QTY", "--deleted", "--from", "30"});
    EXPECT_EQ(Lines(all.Out),
              (std::vector<std::string>{"_deleted,NAME,QTY,DAY", "*,pear,30,2024-03-02",
                                        ",date,30,2024-01-01"}));
}

TEST_F(DbftoolIndex, EditsKeepEveryTagCurrent) {
    ASSERT_EQ(kt::RunTool({"set", path, "2", "QTY=100", "NAME=zucchini"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"delete", path, "1"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "NAME,QTY\ncherry,7\n").ExitCode, 0);
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "QTY"}).Out),
              (std::vector<std::string>{"fig", "cherry", "Banana", "date", "zucchini"}));
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "NAME"}).Out),
              (std::vector<std::string>{"Banana", "cherry", "date", "fig", "zucchini"}));
    ASSERT_EQ(kt::RunTool({"recall", path, "1"}).ExitCode, 0);
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_EQ(check.Out, "m.mdx: note: tag DAY: date keys are Julian day numbers\n");
    EXPECT_EQ(FirstColumn(
                  kt::RunTool({"dump", path, "--order", "QTY", "--from", "30", "--to", "30"}).Out),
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
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "NAME"}).Out).front(), "aaaa");
}

TEST_F(DbftoolIndex, NdxFileMadeAndWalked) {
    std::string ndx = dir.File("qty.ndx");
    auto made = kt::RunTool({"index", path, "--ndx", ndx, "--expr", "QTY", "--descending"});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--ndx", ndx}).Out),
              (std::vector<std::string>{"pear", "date", "Banana", "apple", "fig"}));
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
}

// The exit code tells the two kinds of failure apart. 2 means that the command line itself does
// not fit together, such as a bound without an order; 1 means that the arguments were accepted and
// the work failed, such as an unknown field.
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
        EXPECT_EQ(FirstColumn(r.Out), c.names) << ::testing::PrintToString(c.args);
    }
    auto bad = kt::RunTool({"dump", path, "--filter", "DAY >= CTOD('01/01/2024')"});
    EXPECT_EQ(bad.ExitCode, 1);
    EXPECT_FALSE(bad.Err.empty());
    EXPECT_EQ(kt::RunTool({"dump", path, "--filter", "QTY + 1"}).ExitCode, 1); // not a condition
}

} // namespace

namespace {

// ---------------------------------------------------------------- foreign MDX files
// Tags as other programs write them, made by rewriting the bytes of a tag of
// ours: the keys are found by their values, the leaf entries reordered.

std::vector<uint8_t> DoubleBytes(double v) {
    // The bytes come out in the byte order of the host. They match the keys in the file on a
    // little-endian machine, which is also how the byte constants in the date test are written.
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

// Replaces every occurrence of `from` (8 bytes) in the file by `to`.
int ReplaceKey(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& from,
               const std::vector<uint8_t>& to) {
    // Lengths other than 8 work as well, as the numeric test shows with 4, but from and to must be
    // equally long, or the copy would run over what follows. The count is returned so that callers
    // can insist on exactly 1, which rules out a chance match elsewhere in the file. With from
    // equal to to the function only counts.
    int n = 0;
    for (size_t i = 0; i + from.size() <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], from.data(), from.size()) == 0) {
            std::memcpy(&bytes[i], to.data(), to.size());
            ++n;
        }
    return n;
}

// Example: 1899-12-30 gives era 4, yoe 299, doy 304 and doe 109511; 584388 + 109511 - 719468 +
// 25569 is 0. Earlier dates come out negative, 1850-01-01 as -18260. Adding 2415019 gives the
// Julian scale that the tests use.
double Day(int y, int m, int d) {
    // Days since 1899-12-30 (the civil-from-days inverse of the usual algorithm).
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted by 399 first to round
    // down to the start of their 400 years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // The year is counted from March, with January and February as the last months of the year
    // before. The leap day is then the last day of the year and cannot shift the month starts.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years. Subtracting 719468 makes 1970-01-01 day 0, and
    // adding 25569 moves day 0 back to 1899-12-30.
    return double(era * 146097 + doe - 719468 + 25569);
}

// The leaf page (single-level tag) whose entry 0 holds `firstKey`: its
// offset, entry size and count.
struct Leaf {
    // 0 means that no leaf was found. It cannot be a real result, because the search starts at
    // offset 2048, so callers assert that At is not 0 before they write through it.
    size_t At = 0;
    int EntrySize = 0, Count = 0;
};
// The search goes by content and not through the tag's header, so firstKey must be the key that
// sorts first at the time of the call. It may be shorter than keyLen and is then compared as a
// prefix. The first page that fits is taken.
Leaf FindLeaf(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& firstKey, int keyLen) {
    Leaf l;
    // An entry is a 4-byte record number and the key, rounded up to a multiple of 4. A date key of
    // 8 gives 15 / 4 * 4 = 12, and a character key of 6 gives 13 / 4 * 4 = 12 with 2 bytes of
    // padding.
    l.EntrySize = (keyLen + 4 + 3) / 4 * 4;
    // Pages are looked for at every multiple of 512 from 2048 on, and the bound keeps a full 1024
    // bytes readable behind each start.
    for (size_t i = 2048; i + 1024 <= bytes.size(); i += 512) {
        // Entry 0 starts 8 bytes into the page and its key follows the 4-byte record number, hence
        // 12.
        if (std::memcmp(&bytes[i + 12], firstKey.data(), firstKey.size()) == 0) {
            l.At = i;
            l.Count = bytes[i] | (bytes[i + 1] << 8);
            return l;
        }
    }
    return l;
}

// Puts the entries of a leaf in the order `less` gives (entry bytes: the
// 4-byte record number, then the key).
void SortLeaf(std::vector<uint8_t>& bytes, const Leaf& l,
              const std::function<bool(const uint8_t*, const uint8_t*)>& less) {
    // All entries are copied out first, because writing them back in a new order would otherwise
    // overwrite entries not yet read. The first 8 bytes of the page, with the count, stay as they
    // are.
    std::vector<std::vector<uint8_t>> entries;
    for (int i = 0; i < l.Count; ++i) {
        const uint8_t* e = &bytes[l.At + 8 + size_t(i * l.EntrySize)];
        entries.emplace_back(e, e + l.EntrySize);
    }
    // Stable, so entries for which less holds in neither direction keep the order they had in the
    // page. The two pointers point at the record number; a comparison by key has to add 4.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return less(a.data(), b.data()); });
    for (int i = 0; i < l.Count; ++i)
        std::memcpy(&bytes[l.At + 8 + size_t(i * l.EntrySize)], entries[size_t(i)].data(),
                    entries[size_t(i)].size());
}

class ForeignIndex : public ::testing::Test {
  protected:
    void Make(const std::string& language, const std::string& fields, const std::string& csv,
              const std::vector<std::pair<std::string, std::string>>& tags) {
        path = dir.File("F.DBF");
        mdx = dir.File("F.mdx");
        std::vector<std::string> args = {"create", path, "--level", "4", "--language", language};
        std::istringstream in(fields);
        for (std::string f; in >> f;)
            args.push_back(f);
        ASSERT_EQ(kt::RunTool(args).ExitCode, 0);
        auto r = kt::RunTool({"import", path, "-"}, csv);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        for (auto& [tag, expr] : tags) {
            auto t = kt::RunTool({"index", path, "--tag", tag, "--expr", expr});
            ASSERT_EQ(t.ExitCode, 0) << t.Err;
        }
        // The companion file as this engine names it (its case is another matter).
        for (const char* name : {"F.mdx", "F.MDX"})
            if (std::FILE* f = std::fopen(dir.File(name).c_str(), "rb")) {
                std::fclose(f);
                mdx = dir.File(name);
            }
    }
    std::vector<std::string> Order(const std::string& tag) {
        auto r = kt::RunTool({"dump", path, "--order", tag});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        return FirstColumn(r.Out);
    }
    kt::TempDir dir;
    std::string path, mdx;
};

// Records 1 to 4. bob has no birth date, and cid has the date that is day 0 on the older scale, so
// the two are easy to confuse when blank dates are keyed as 0. dan has a late date that shows a
// wrong scale at once.
const char* kDates = "NAME,BORN\nann,2000-01-01\nbob,\ncid,1899-12-30\ndan,2049-12-31\n";

TEST_F(ForeignIndex, NewDateTagsHoldJulianDayNumbersAndBlankDatesSortFirst) {
    Make("0x57", "NAME:C:8 BORN:D", kDates, {{"BORN", "BORN"}});
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    // As dBase writes them: 1899-12-30 is 2415019.0, 2049-12-31 2469807.0.
    EXPECT_EQ(ReplaceKey(bytes,
                         std::vector<uint8_t>({0x00, 0x00, 0x00, 0x80, 0xD5, 0x6C, 0x42, 0x41}),
                         std::vector<uint8_t>({0x00, 0x00, 0x00, 0x80, 0xD5, 0x6C, 0x42, 0x41})),
              1);
    EXPECT_EQ(ReplaceKey(bytes,
                         std::vector<uint8_t>({0x00, 0x00, 0x00, 0x80, 0xD7, 0xD7, 0x42, 0x41}),
                         std::vector<uint8_t>({0x00, 0x00, 0x00, 0x80, 0xD7, 0xD7, 0x42, 0x41})),
              1);
    EXPECT_EQ(ReplaceKey(bytes, DoubleBytes(2451545.0), DoubleBytes(2451545.0)), 1);
    EXPECT_EQ(Order("BORN"), (std::vector<std::string>{"bob", "cid", "ann", "dan"}));
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Names; // empty: not found
    } cases[] = {
        {{"seek", path, "--order", "BORN", "1899-12-30"}, {"cid"}},
        {{"seek", path, "--order", "BORN", "2049-12-31"}, {"dan"}},
        {{"seek", path, "--order", "BORN", "1899-12-31"}, {}},
        {{"dump", path, "--order", "BORN", "--from", "1899-12-30", "--to", "1899-12-30"}, {"cid"}},
        {{"dump", path, "--order", "BORN", "--from", "1800-01-01", "--to", "2000-01-01"},
         {"cid", "ann"}},
    };
    for (const Case& c : cases) {
        auto r = kt::RunTool(c.Args);
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        if (c.Names.empty()) {
            EXPECT_EQ(r.ExitCode, 1);
            continue;
        }
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        std::vector<std::string> names =
            c.Args[0] == "seek" ? std::vector<std::string>{r.Out.substr(0, r.Out.find(','))}
                                : FirstColumn(r.Out);
        EXPECT_EQ(names, c.Names);
    }
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(check.Out.find("tag BORN: date keys are Julian day numbers"), std::string::npos);
}

TEST_F(ForeignIndex, DateTagOfTheEarlierProgramKeepsItsScaleUntilOwnFormsAreAsked) {
    Make("0x57", "NAME:C:8 BORN:D", std::string(kDates) + "abe,1850-01-01\n", {{"BORN", "BORN"}});
    // The earlier program's logbooks key dates as days since 1899-12-30.
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    for (double d : {Day(2000, 1, 1), Day(1899, 12, 30), Day(2049, 12, 31), Day(1850, 1, 1)})
        ASSERT_EQ(ReplaceKey(bytes, DoubleBytes(d + 2415019.0), DoubleBytes(d)), 1) << d;
    // Its blank dates key as day 0, the key of 1899-12-30, in that place.
    Leaf l = FindLeaf(bytes, DoubleBytes(-1.0e100), 8);
    ASSERT_NE(l.At, 0u);
    ASSERT_EQ(ReplaceKey(bytes, DoubleBytes(-1.0e100), DoubleBytes(0.0)), 1);
    SortLeaf(bytes, l, [](const uint8_t* a, const uint8_t* b) {
        double x, y;
        std::memcpy(&x, a + 4, 8);
        std::memcpy(&y, b + 4, 8);
        return x != y ? x < y : std::memcmp(a, b, 4) < 0; // then by record (little-endian, small)
    });
    kt::WriteFile(mdx, bytes);
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(check.Out.find("tag BORN: date keys count days from 1899-12-30"), std::string::npos)
        << check.Out;
    EXPECT_EQ(kt::RunTool({"seek", path, "--order", "BORN", "2049-12-31"}).Out.substr(0, 4),
              "dan,");
    // Appended records get keys on the tag's own scale.
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "NAME,BORN\neve,2030-06-15\nfay,\n").ExitCode, 0);
    bytes = kt::ReadFile(mdx);
    const double eve = Day(2030, 6, 15);
    EXPECT_EQ(ReplaceKey(bytes, DoubleBytes(eve), DoubleBytes(eve)), 1);
    EXPECT_EQ(ReplaceKey(bytes, DoubleBytes(eve + 2415019.0), DoubleBytes(eve)), 0);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    EXPECT_EQ(Order("BORN"),
              (std::vector<std::string>{"fay", "abe", "bob", "cid", "ann", "eve", "dan"}));
    // The old blank entry goes when its record changes.
    ASSERT_EQ(kt::RunTool({"set", path, "2", "BORN=2001-01-01"}).ExitCode, 0);
    auto after = kt::RunTool({"check", path});
    EXPECT_EQ(after.ExitCode, 0) << after.Out;
    EXPECT_EQ(Order("BORN"),
              (std::vector<std::string>{"fay", "abe", "cid", "ann", "bob", "eve", "dan"}));
    // A rebuild keeps the scale; reindex --own-forms moves the tag to the
    // dBase scale, saying so.
    ASSERT_EQ(kt::RunTool({"reindex", path}).ExitCode, 0);
    bytes = kt::ReadFile(mdx);
    EXPECT_EQ(ReplaceKey(bytes, DoubleBytes(eve), DoubleBytes(eve)), 1);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    auto own = kt::RunTool({"reindex", path, "--own-forms"});
    ASSERT_EQ(own.ExitCode, 0) << own.Err;
    EXPECT_EQ(own.Out, std::filesystem::path(mdx).filename().string() +
                           ": tag BORN: moved to this engine's key forms (was: date "
                           "keys count days from 1899-12-30)\n");
    bytes = kt::ReadFile(mdx);
    EXPECT_EQ(ReplaceKey(bytes, DoubleBytes(eve + 2415019.0), DoubleBytes(eve + 2415019.0)), 1);
    check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(check.Out.find("Julian"), std::string::npos) << check.Out;
    EXPECT_EQ(Order("BORN"),
              (std::vector<std::string>{"fay", "abe", "cid", "ann", "bob", "eve", "dan"}));
}

TEST_F(ForeignIndex, BlankDatesKeyedLastByAnotherProgramReadAsBlank) {
    Make("0x57", "NAME:C:8 BORN:D", kDates, {{"BORN", "BORN"}});
    // Move the blank entry (first) to the end under a large key.
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    // The blank key comes first in a tag of this engine, so it identifies the leaf.
    Leaf l = FindLeaf(bytes, DoubleBytes(-1.0e100), 8);
    ASSERT_NE(l.At, 0u);
    ASSERT_EQ(l.Count, 4);
    uint8_t* e = &bytes[l.At + 8];
    std::vector<uint8_t> blank(e, e + l.EntrySize);
    // Three entries move up by one slot, 36 bytes by 12, so source and target overlap and memmove
    // is needed. The blank entry was saved before, because this overwrites it.
    std::memmove(e, e + l.EntrySize, size_t(3 * l.EntrySize));
    std::memcpy(e + 3 * l.EntrySize, blank.data(), blank.size());
    // Only the key is replaced, at offset 4. The record number before it stays, so the entry still
    // belongs to bob and the leaf reads cid, ann, dan, bob.
    std::memcpy(e + 3 * l.EntrySize + 4, DoubleBytes(1.0e100).data(), 8);
    kt::WriteFile(mdx, bytes);
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(check.Out.find("blank dates sort last"), std::string::npos) << check.Out;
    // eve is record 5 and also blank. She must land behind bob, at the end that this tag uses for
    // blank dates; at the front, the tag would hold blanks at both ends.
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "NAME,BORN\neve,\n").ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    EXPECT_EQ(Order("BORN"), (std::vector<std::string>{"cid", "ann", "dan", "bob", "eve"}));
    // The record of the other program's blank key is found and changed.
    ASSERT_EQ(kt::RunTool({"set", path, "2", "BORN=2001-02-03"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    EXPECT_EQ(Order("BORN"), (std::vector<std::string>{"cid", "ann", "bob", "dan", "eve"}));
}

// Tags over the functions dBase users write: one as another program keys it
// (TRIM, keys padded with blanks to the key length), others made here. Each
// opens, walks in its stored order and stays current through changes.
TEST_F(ForeignIndex, TagsOverTheDbaseFunctionsStayCurrent) {
    Make("0x57", "NAME:C:8 BORN:D QTY:N:5",
         "NAME,BORN,QTY\nCID,2000-01-01,3\nANN,,0\nBOB,1999-05-05,7\n",
         {{"NAMES", "UPPER(NAME)"},
          {"MIXED", "IIF(EMPTY(BORN), 'Z', 'A') + LEFT(NAME, 2) + STR(MOD(QTY, 4), 1)"},
          {"AGED", "DTOS(BORN + 1) + STR(RECNO(), 3)"}});
    // The other program's tag: the same keys (upper-case names, blank-padded)
    // under an expression whose texts vary in length.
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    const std::string from = "UPPER(NAME)";
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    const std::string to("TRIM(NAME)\0", 11);
    std::copy(to.begin(), to.end(), at);
    kt::WriteFile(mdx, bytes);

    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    EXPECT_EQ(Order("NAMES"), (std::vector<std::string>{"ANN", "BOB", "CID"}));
    EXPECT_EQ(Order("MIXED"), (std::vector<std::string>{"BOB", "CID", "ANN"}));
    EXPECT_EQ(Order("AGED"), (std::vector<std::string>{"ANN", "BOB", "CID"}));

    // A change, an append and a deletion keep every tag exact.
    ASSERT_EQ(kt::RunTool({"set", path, "1", "NAME=AL", "BORN="}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "NAME,BORN,QTY\nDAVID,1990-02-02,5\n").ExitCode,
              0);
    ASSERT_EQ(kt::RunTool({"delete", path, "3"}).ExitCode, 0);
    check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    EXPECT_EQ(Order("NAMES"), (std::vector<std::string>{"AL", "ANN", "DAVID"}));
    // Keys ADA1, ZAL3, ZAN0; blank dates give eight blanks, then the number.
    EXPECT_EQ(Order("MIXED"), (std::vector<std::string>{"DAVID", "AL", "ANN"}));
    EXPECT_EQ(Order("AGED"), (std::vector<std::string>{"AL", "ANN", "DAVID"}));
    // The TRIM tag's new keys are blank-padded like the other program's, in
    // the file's bytes and to a seek.
    bytes = kt::ReadFile(mdx);
    const std::string padded = "AL      ", cut("AL\0\0\0\0\0\0", 8);
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), padded.begin(), padded.end()), bytes.end());
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), cut.begin(), cut.end()), bytes.end());
    auto seek = kt::RunTool({"seek", path, "--order", "NAMES", "AL"});
    EXPECT_EQ(seek.ExitCode, 0) << seek.Err;
    EXPECT_EQ(seek.Out.substr(0, 3), "AL,");
    // Record numbers are distinct keys of a primary tag, made and made again
    // (replacing a tag checks the keys first).
    for (int round = 0; round < 2; ++round) {
        auto primary =
            kt::RunTool({"index", path, "--tag", "ONE", "--expr", "STR(RECNO(), 4)", "--primary"});
        EXPECT_EQ(primary.ExitCode, 0) << round << ": " << primary.Err;
    }
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
}

// A table whose MDX says another language driver (byte 31), with a
// character tag in byte order, as that program orders keys.
TEST_F(ForeignIndex, IndexOfAnotherLanguageDriverIsKeptAndByteOrderFollowed) {
    const char* csv = "NAME\nZe\na\nda\nB\nZ\nb\n";
    Make("0x37", "NAME:C:6", csv, {{"NAMED", "NAME"}});
    EXPECT_EQ(Order("NAMED"), (std::vector<std::string>{"a", "b", "B", "da", "Z", "Ze"}));
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    bytes[31] = 0x1B;
    // Sort the leaf entries by their key bytes.
    std::vector<uint8_t> first = {'a', ' ', ' ', ' ', ' ', ' '};
    Leaf l = FindLeaf(bytes, first, 6);
    ASSERT_NE(l.At, 0u);
    ASSERT_EQ(l.Count, 6);
    SortLeaf(bytes, l,
             [](const uint8_t* a, const uint8_t* b) { return std::memcmp(a + 4, b + 4, 6) < 0; });
    kt::WriteFile(mdx, bytes);

    auto tags = kt::RunTool({"tags", path});
    EXPECT_EQ(tags.Out.substr(0, 5), "NAMED") << tags.Out << tags.Err;
    const std::vector<std::string> bytesOrder = {"B", "Z", "Ze", "a", "b", "da"};
    EXPECT_EQ(Order("NAMED"), bytesOrder);
    for (const std::string& name : bytesOrder) {
        auto r = kt::RunTool({"seek", path, "--order", "NAMED", name});
        EXPECT_EQ(r.Out, name + "\n") << r.Err;
    }
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(check.Out.find("tag NAMED: character keys stored in byte order"), std::string::npos)
        << check.Out;
    // The index is maintained: new keys go in at their byte-order place.
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "NAME\nBz\nc\n").ExitCode, 0);
    EXPECT_EQ(Order("NAMED"),
              (std::vector<std::string>{"B", "Bz", "Z", "Ze", "a", "b", "c", "da"}));
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    EXPECT_EQ(kt::ReadFile(mdx)[31], 0x1B);
    // A rebuild keeps the byte order and the file's language driver, as the
    // other program reads them ...
    const std::vector<std::string> kept = {"B", "Bz", "Z", "Ze", "a", "b", "c", "da"};
    ASSERT_EQ(kt::RunTool({"reindex", path}).ExitCode, 0);
    EXPECT_EQ(Order("NAMED"), kept);
    EXPECT_EQ(kt::ReadFile(mdx)[31], 0x1B);
    ASSERT_EQ(kt::RunTool({"pack", path}).ExitCode, 0);
    EXPECT_EQ(Order("NAMED"), kept);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    // ... and reindex --own-forms gives the tag this engine's collation again.
    auto own = kt::RunTool({"reindex", path, "--own-forms"});
    ASSERT_EQ(own.ExitCode, 0) << own.Err;
    EXPECT_NE(own.Out.find("tag NAMED: moved to this engine's key forms (was: character keys "
                           "stored in byte order"),
              std::string::npos)
        << own.Out;
    EXPECT_NE(own.Out.find("language driver 0x1B of the index replaced by the table's 0x37"),
              std::string::npos)
        << own.Out;
    EXPECT_EQ(Order("NAMED"),
              (std::vector<std::string>{"a", "b", "B", "Bz", "c", "da", "Z", "Ze"}));
    EXPECT_EQ(kt::ReadFile(mdx)[31], 0x37);
}

// A tag whose stored order is neither the collation's nor byte order: a
// walk lists every entry or fails with the damage error, never ends early
// with success.
TEST_F(ForeignIndex, WalkOfAMisorderedTagIsWholeOrFails) {
    std::string csv = "NAME\n";
    for (int i = 0; i < 40; ++i)
        csv += std::string(1, char('a' + i % 26)) +
               std::string(1, char(i % 2 ? 'A' + i % 26 : 'a' + (i * 7) % 26)) + "\n";
    Make("0x37", "NAME:C:6", csv, {{"NAMED", "NAME"}});
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    Leaf l = FindLeaf(bytes, {'a'}, 6);
    ASSERT_NE(l.At, 0u);
    // Swap two entries far apart.
    uint8_t* a = &bytes[l.At + 8 + size_t(3 * l.EntrySize)];
    uint8_t* b = &bytes[l.At + 8 + size_t(30 * l.EntrySize)];
    std::vector<uint8_t> tmp(a, a + l.EntrySize);
    std::memcpy(a, b, size_t(l.EntrySize));
    std::memcpy(b, tmp.data(), tmp.size());
    kt::WriteFile(mdx, bytes);
    auto r = kt::RunTool({"dump", path, "--order", "NAMED"});
    if (r.ExitCode == 0)
        EXPECT_EQ(FirstColumn(r.Out).size(), 40u);
    else
        EXPECT_TRUE(r.Err.find("Invalid index file") != std::string::npos ||
                    r.Err.find("The production index \"F.MDX\" is not used") != std::string::npos)
            << r.Err;
}

// Numeric keys carry the digit count of dBase in byte 1; keys a file holds
// in the form this engine wrote before (8 x digit pairs + 1) still compare
// right, so seeks and check work on either.
TEST_F(ForeignIndex, NumericKeysCountDigitsAsDbaseAndOlderFormsStillCompare) {
    // The four values cover both signs, a large number with many trailing zeros, and two negatives
    // that differ in their last digit.
    Make("0x57", "V:N:12:2", "V\n1.00\n1000000.00\n-700.00\n-702.00\n", {{"V", "V"}});
    // The two forms of a key differ in their second byte alone. Four bytes are enough to find each
    // key once in the file, which the loop below asserts.
    struct Form {
        double Value;
        std::vector<uint8_t> Dbase, Older;
    } forms[] = {
        {1.0, {0x35, 0x05, 0x10, 0}, {0x35, 0x09, 0x10, 0}},
        {1000000.0, {0x3B, 0x1D, 0x10, 0}, {0x3B, 0x09, 0x10, 0}},
        {-700.0, {0x37, 0x8D, 0x70, 0}, {0x37, 0x89, 0x70, 0}},
        {-702.0, {0x37, 0x8D, 0x70, 0x20}, {0x37, 0x89, 0x70, 0x20}},
    };
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    for (const Form& f : forms)
        EXPECT_EQ(ReplaceKey(bytes, f.Dbase, f.Older), 1) << f.Value;
    kt::WriteFile(mdx, bytes);
    // The order and the seeks must be the same as with the newer form, although the tool builds
    // its search key in that form and compares it with older ones.
    const std::vector<std::string> order = {"-702.00", "-700.00", "1.00", "1000000.00"};
    EXPECT_EQ(Order("V"), order);
    for (const std::string& v : order)
        EXPECT_EQ(kt::RunTool({"seek", path, "--order", "V", v}).Out, v + "\n");
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    // The new key goes between two stored negatives, so the file now holds both forms next to each
    // other and the comparison has to rank them by value.
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "V\n-701.00\n").ExitCode, 0);
    EXPECT_EQ(Order("V"),
              (std::vector<std::string>{"-702.00", "-701.00", "-700.00", "1.00", "1000000.00"}));
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
}

// Seeks and ranges of accented keys agree with a walk of the tag, in tables
// of several code pages and under two locales.
TEST(SearchKeys, SeeksAndRangesAgreeWithTheWalk) {
    const std::vector<std::string> names = {"é", "e", "Émile", "zoé", "abc", "f", "eé", "Zoe"};
    for (const char* language : {"0x37", "0x02", "0x03", "0x58", "0x01"}) {
        for (const char* locale : {"LC_ALL=C", "LC_ALL=cs_CZ.UTF-8"}) {
            SCOPED_TRACE(std::string(language) + " " + locale);
            const std::vector<std::string> env = {locale};
            kt::TempDir dir;
            std::string path = dir.File("s.dbf");
            ASSERT_EQ(
                kt::RunTool({"create", path, "--level", "4", "--language", language, "NAME:C:8"},
                            "", env)
                    .ExitCode,
                0);
            std::string csv = "NAME\n";
            for (const std::string& n : names)
                csv += n + "\n";
            ASSERT_EQ(kt::RunTool({"import", path, "-"}, csv, env).ExitCode, 0);
            ASSERT_EQ(
                kt::RunTool({"index", path, "--tag", "N", "--expr", "NAME"}, "", env).ExitCode, 0);
            auto walk = FirstColumn(kt::RunTool({"dump", path, "--order", "N"}, "", env).Out);
            ASSERT_EQ(walk.size(), names.size());
            for (const std::string& n : names) {
                auto r = kt::RunTool({"seek", path, "--order", "N", n}, "", env);
                EXPECT_EQ(r.Out, n + "\n") << n << " " << r.Err;
            }
            // Every range between two keys is the stretch of the walk between them.
            for (size_t i = 0; i < walk.size(); ++i)
                for (size_t j = i; j < walk.size(); j += 3) {
                    auto r = kt::RunTool(
                        {"dump", path, "--order", "N", "--from", walk[i], "--to", walk[j]}, "",
                        env);
                    EXPECT_EQ(FirstColumn(r.Out),
                              std::vector<std::string>(walk.begin() + long(i),
                                                       walk.begin() + long(j) + 1))
                        << walk[i] << ".." << walk[j];
                }
        }
    }
}

} // namespace

namespace {

// A table of one field with repeated keys, for the NDX cases.
class DbftoolNdx : public ::testing::Test {
  protected:
    // Row i holds k followed by i % 7, and i % 5: record 1 is k1,1, record 3 is k3,3 and record 7
    // is k0,2. With 120 rows there are 7 different texts and 5 different numbers, each many times
    // over. Level 3 tables start without a production index here, so the NDX files stand alone.
    void SetUp() override {
        path = dir.File("r.dbf");
        ndx = dir.File("k.ndx");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "3", "K:C:6", "N:N:4"}).ExitCode, 0);
        std::string csv = "K,N\n";
        for (int i = 1; i <= 120; ++i)
            csv += "k" + std::to_string(i % 7) + "," + std::to_string(i % 5) + "\n";
        auto r = kt::RunTool({"import", path, "-"}, csv);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
    }
    kt::TempDir dir;
    std::string path, ndx;
};

TEST_F(DbftoolNdx, ACountInTheReservedBytesChangesNothing) {
    // Other programs keep the key count plus one in bytes 8..11 of an NDX
    // header: 2001 reads as flags 0xD1 (unique, character), 0x4E41 puts an
    // 'N' where this engine keeps its key type letter.
    struct Case {
        const char* expr;
        uint32_t count;
    } cases[] = {{"K", 2001}, {"K", 0x4E41}, {"N", 2001}, {"N", 0x4344}};
    // Each round makes the file anew under the same name, so the bytes patched in one round do not
    // reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " " + std::to_string(c.count));
        ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", c.expr}).ExitCode, 0);
        auto bytes = kt::ReadFile(ndx);
        // Writes the count low byte first into bytes 8 to 11. 2001 is 0x7D1 and becomes D1 07 00
        // 00; 0x4E41 becomes 41 4E 00 00.
        for (int i = 0; i < 4; ++i)
            bytes[size_t(8 + i)] = uint8_t(c.count >> (8 * i));
        kt::WriteFile(ndx, bytes);

        auto dump = kt::RunTool({"dump", path, "--ndx", ndx});
        ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
        auto lines = Lines(dump.Out);
        // The header line and 120 records. If the patched bytes were taken for a unique flag,
        // repeated keys could be dropped and the number would be smaller.
        EXPECT_EQ(lines.size(), 121u);
        auto check = kt::RunTool({"check", path, "--ndx", ndx});
        EXPECT_EQ(check.ExitCode, 0) << check.Out;
        auto tags = kt::RunTool({"tags", path, "--ndx", ndx});
        EXPECT_EQ(tags.Out.find("unique"), std::string::npos) << tags.Out;
        // The type letter must follow the expression, C for K and N for N, even when the count
        // happens to place another letter in those bytes.
        EXPECT_NE(tags.Out.find(std::string(" ") + (c.expr[0] == 'K' ? 'C' : 'N') + " "),
                  std::string::npos)
            << tags.Out;
        // Keys are kept in order and repeated keys all stay: appending one
        // more record with a key already present.
        ASSERT_EQ(kt::RunTool({"import", path, "-", "--ndx", ndx}, "K,N\nk3,3\n").ExitCode, 0);
        EXPECT_EQ(Lines(kt::RunTool({"dump", path, "--ndx", ndx}).Out).size(), 122u);
        EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
        // Record 121 is the one just appended. Deleting and packing brings the table back to 120
        // records, on which the counts of the next round depend. The NDX file is not named here
        // and needs no care, since the next round replaces it.
        ASSERT_EQ(kt::RunTool({"delete", path, "121"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"pack", path}).ExitCode, 0);
    }
}

TEST_F(DbftoolNdx, WritingCommandsKeepTheNamedFilesCurrent) {
    std::string unique = dir.File("u.ndx");
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "N"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", unique, "--expr", "K", "--unique"}).ExitCode, 0);
    // args is taken by value, so the two --ndx options are added to a copy and the case lists
    // below stay unchanged. Every command run through it keeps both files open.
    auto both = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.end(), {"--ndx", ndx, "--ndx", unique});
        return kt::RunTool(args, input);
    };
    ASSERT_EQ(both({"import", path, "-"}, "K,N\nnew,9\n").ExitCode, 0);
    ASSERT_EQ(both({"set", path, "1", "N=8"}).ExitCode, 0);
    ASSERT_EQ(both({"delete", path, "2"}).ExitCode, 0);
    ASSERT_EQ(both({"recall", path, "2"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx, "--ndx", unique}).ExitCode, 0);
    // Record 121 with 9 and record 1, changed to 8, now have the two highest numbers, since the
    // fixture fills N with 0 to 4. Both must stand at the end of the walk.
    auto last = Lines(kt::RunTool({"dump", path, "--ndx", ndx}).Out);
    EXPECT_EQ(last.back(), "new,9");
    EXPECT_EQ(last[last.size() - 2], "k1,8");
    // Another program's view of the file: the new record and the changed key.
    auto other = kt::RunProgram("/usr/bin/index_dump", {ndx, ""});
    ASSERT_EQ(other.ExitCode, 0) << other.Err;
    auto seen = Lines(other.Out);
    // One line for each key, the key and then the record number, without a header: 121 lines where
    // the dump has 122.
    EXPECT_EQ(seen.size(), 121u);
    EXPECT_EQ(seen.back(), "9 121");
    EXPECT_EQ(seen[seen.size() - 2], "8 1");

    // A key the unique file holds is refused, and nothing changes.
    const auto table = kt::ReadFile(path), keys = kt::ReadFile(unique);
    // In the first two inputs a good row comes before the one that clashes, so the unchanged table
    // shows that an import is refused as a whole and does not keep the rows before the clash. The
    // key new in the last case belongs to record 121, added above.
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } refused[] = {
        {{"import", path, "-"}, "K,N\nfresh,1\nk3,1\n"},  // held by record 3
        {{"import", path, "-"}, "K,N\ntwin,1\ntwin,2\n"}, // twice in the input
        {{"set", path, "1", "K=new"}, ""},
    };
    for (const Case& c : refused) {
        auto r = both(c.args, c.input);
        EXPECT_EQ(r.ExitCode, 1) << ::testing::PrintToString(c.args);
        EXPECT_FALSE(r.Err.empty());
        EXPECT_EQ(kt::ReadFile(path), table);
        EXPECT_EQ(kt::ReadFile(unique), keys);
    }
    // Record 1 already holds k1, so the clash is with itself and must not count as a violation.
    EXPECT_EQ(both({"set", path, "1", "K=k1"}).ExitCode, 0); // its own key

    // Without --ndx the file falls behind; reindex --ndx brings it back.
    ASSERT_EQ(kt::RunTool({"set", path, "5", "N=3"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 1);
    ASSERT_EQ(kt::RunTool({"reindex", path, "--ndx", ndx}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
    // No tag was made for this table, so a reindex without a named file has no work and reports
    // that as a failure.
    EXPECT_EQ(kt::RunTool({"reindex", path}).ExitCode, 1); // nothing to rebuild
}

TEST_F(DbftoolNdx, TheTablesOwnFilesAreNeverTakenAsAnIndex) {
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "--force", "K:C:6", "M:M"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "K,M\na,one\nb,two\n").ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "K", "--expr", "K"}).ExitCode, 0);
    ASSERT_EQ(::link(path.c_str(), dir.File("alias.ndx").c_str()), 0);
    const auto before = kt::ReadFile(path), memo = kt::ReadFile(dir.File("r.dbt")),
               mdx = kt::ReadFile(dir.File("r.mdx")), cpg = kt::ReadFile(dir.File("r.cpg"));
    // The code page file and the memo file of the other memo layout are the
    // table's too (an index written there would change how its text reads).
    for (const char* name :
         {"r.dbf", "r.dbt", "r.mdx", "R.MDX", "./r.dbf", "alias.ndx", "r.cpg", "r.fpt"}) {
        for (bool create : {true, false}) {
            std::vector<std::string> args =
                create ? std::vector<std::string>{"index",        path,     "--ndx",
                                                  dir.File(name), "--expr", "K"}
                       : std::vector<std::string>{"set", path, "1", "K=z", "--ndx", dir.File(name)};
            auto r = kt::RunTool(args);
            EXPECT_EQ(r.ExitCode, 1) << name;
            // else: not found, as any missing file
            if (create || (std::string(name) != "R.MDX" && std::string(name) != "r.fpt")) {
                EXPECT_NE(r.Err.find("one of the table's own files"), std::string::npos) << r.Err;
            }
        }
    }
    EXPECT_EQ(kt::ReadFile(path), before);
    EXPECT_EQ(kt::ReadFile(dir.File("r.dbt")), memo);
    EXPECT_EQ(kt::ReadFile(dir.File("r.cpg")), cpg);
    EXPECT_FALSE(kt::Exists(dir.File("r.fpt")));
    EXPECT_EQ(kt::ReadFile(dir.File("r.mdx")), mdx);

    // A refused expression leaves an existing NDX file where it was.
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "K"}).ExitCode, 0);
    const auto keys = kt::ReadFile(ndx);
    EXPECT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "NOSUCH"}).ExitCode, 1);
    EXPECT_EQ(kt::ReadFile(ndx), keys);
}

TEST_F(DbftoolNdx, ARebuildThatFailsKeepsTheOldFiles) {
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "K"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "N", "--expr", "N"}).ExitCode, 0);
    const auto before = kt::ReadFile(ndx), mdx = kt::ReadFile(dir.File("r.mdx"));
    {
        // Another user of the table: no exclusive phase, so nothing is rebuilt.
        auto other = kt::OpenTable(path, dbf::faSharedOpen);
        for (auto args : {std::vector<std::string>{"index", path, "--ndx", ndx, "--expr", "N"},
                          std::vector<std::string>{"index", path, "--tag", "N", "--expr", "K"},
                          std::vector<std::string>{"index", path, "--drop", "N"}}) {
            auto r = kt::RunTool(args);
            EXPECT_EQ(r.ExitCode, 1) << ::testing::PrintToString(args);
            EXPECT_NE(r.Err.find("Exclusive access is required"), std::string::npos) << r.Err;
            EXPECT_EQ(kt::ReadFile(ndx), before);
            EXPECT_EQ(kt::ReadFile(dir.File("r.mdx")), mdx);
        }
        other->CloseTable();
    }
    // A primary key over repeated keys fails while the keys go in.
    {
        auto t = kt::OpenTable(path, dbf::faExclusiveOpen);
        EXPECT_THROW(t->AttachIndex(ndx, "K", dbf::ixPrimary, true), dbf::EDbfError);
        t->CloseTable();
    }
    EXPECT_EQ(kt::ReadFile(ndx), before);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 4u); // r.dbf, r.cpg, r.mdx, k.ndx: no half-made file left
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "N"}).ExitCode, 0);
    EXPECT_NE(kt::ReadFile(ndx), before);
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
}

TEST_F(DbftoolIndex, ATagIsReplacedAndDropped) {
    auto r = kt::RunTool({"index", path, "--tag", "NAME", "--expr", "UPPER(NAME)"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    auto tags = Lines(kt::RunTool({"tags", path}).Out);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_NE(tags[2].find("UPPER(NAME)"), std::string::npos) << tags[2];
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "NAME"}).Out),
              (std::vector<std::string>{"apple", "Banana", "date", "fig", "pear"}));
    // A refused replacement keeps the old tag: an expression that cannot key
    // a tag, and a primary key that two records share (pear and date, 30).
    EXPECT_EQ(kt::RunTool({"index", path, "--tag", "NAME", "--expr", "STR(QTY, QTY)"}).ExitCode, 1);
    EXPECT_EQ(Lines(kt::RunTool({"tags", path}).Out), tags);
    auto twice = kt::RunTool({"index", path, "--tag", "QTY", "--expr", "QTY", "--primary"});
    EXPECT_EQ(twice.ExitCode, 1);
    EXPECT_NE(twice.Err.find("Key violation"), std::string::npos) << twice.Err;
    EXPECT_NE(twice.Err.find("Record=1 "), std::string::npos) << twice.Err;
    EXPECT_EQ(Lines(kt::RunTool({"tags", path}).Out), tags);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);

    ASSERT_EQ(kt::RunTool({"index", path, "--drop", "qty"}).ExitCode, 0);
    tags = Lines(kt::RunTool({"tags", path}).Out);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].substr(0, 3), "DAY");
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"dump", path, "--order", "QTY"}).ExitCode, 1);
    EXPECT_EQ(kt::RunTool({"index", path, "--drop", "QTY"}).ExitCode, 1);
    EXPECT_EQ(kt::RunTool({"index", path, "--drop", "DAY", "--expr", "X"}).ExitCode, 2);
}

TEST_F(DbftoolIndex, StrKeysHaveOneLengthAndSortAsNumbers) {
    // STR without a width pads to 10; a number too wide gives asterisks.
    struct Case {
        const char* expr;
        int length;
        std::vector<std::string> order;
        const char* seek; // the key text of QTY 12
    } cases[] = {
        // Text order, as in dBase: a blank sorts before '-', so 5 before -2.
        {"STR(QTY)", 10, {"apple", "fig", "Banana", "pear", "date"}, "        12"},
        {"STR(QTY, 3)", 3, {"apple", "fig", "Banana", "pear", "date"}, " 12"},
        {"STR(QTY, 1)", 1, {}, nullptr},
        {"STR(-QTY, 4) + NAME", 14, {"fig", "apple", "Banana", "date", "pear"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        auto r = kt::RunTool({"index", path, "--tag", "S", "--expr", c.expr});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        auto tags = Lines(kt::RunTool({"tags", path}).Out);
        EXPECT_NE(tags.back().find(" C " + std::string(c.length < 10 ? "  " : " ") +
                                   std::to_string(c.length)),
                  std::string::npos)
            << tags.back();
        auto order = FirstColumn(kt::RunTool({"dump", path, "--order", "S"}).Out);
        if (std::string(c.expr) == "STR(QTY, 1)") {
            // Every key but "5" is "*": those five keep their record order.
            EXPECT_EQ(order, (std::vector<std::string>{"pear", "fig", "Banana", "date", "apple"}));
        } else {
            EXPECT_EQ(order, c.order);
        }
        EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
        if (c.seek) {
            auto found = kt::RunTool({"seek", path, "--order", "S", c.seek});
            ASSERT_EQ(found.ExitCode, 0) << found.Err;
            EXPECT_EQ(found.Out.substr(0, 7), "Banana,");
            EXPECT_EQ(kt::RunTool({"seek", path, "--order", "S", "12"}).ExitCode, 1);
        }
    }
    // A key expression whose texts can differ in length is refused, naming the fix.
    for (const char* expr : {"STR(QTY, QTY)", "SUBSTR(NAME, QTY, 2)", "NAME + STR(1, QTY)",
                             "TRIM(NAME)", "LEFT(NAME, QTY)", "IIF(QTY > 1, 'a', 'bc')"}) {
        auto r = kt::RunTool({"index", path, "--tag", "V", "--expr", expr});
        EXPECT_EQ(r.ExitCode, 1) << expr;
        EXPECT_NE(r.Err.find("keys of different lengths"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("STR its width"), std::string::npos) << r.Err;
    }
    EXPECT_EQ(Lines(kt::RunTool({"tags", path}).Out).size(), 4u);

    // A tag whose keys are shorter than its expression's text (as STR without
    // a width used to make them) is reported; making it again mends it.
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "S", "--expr", "STR(QTY, 3)"}).ExitCode, 0);
    std::string mdx = path.substr(0, path.size() - 4) + ".mdx";
    auto bytes = kt::ReadFile(mdx);
    const std::string from = "STR(QTY, 3)";
    auto at = std::find_end(bytes.begin(), bytes.end(), from.begin(), from.end()); // the live tag
    ASSERT_NE(at, bytes.end());
    std::memcpy(&*at, "STR(QTY)\0\0\0", from.size());
    kt::WriteFile(mdx, bytes);
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 1);
    EXPECT_NE(check.Out.find("gives 10 characters, the keys hold 3"), std::string::npos)
        << check.Out;
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "S", "--expr", "STR(QTY)"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
}

} // namespace

namespace {

void Patch(const std::string& path, size_t at, const std::string& bytes) {
    // Overwrites bytes in place, and the file keeps its size. The range from at on must lie within
    // the file, since nothing grows it here.
    std::vector<uint8_t> b = kt::ReadFile(path);
    std::memcpy(&b[at], bytes.data(), bytes.size());
    kt::WriteFile(path, b);
}

void AppendBytes(const std::string& path, const std::string& bytes) {
    std::vector<uint8_t> b = kt::ReadFile(path);
    // The bytes go behind whatever the file ends with; no header field is adjusted, so the record
    // count does not know of them.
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
        if (other >= 0) {
            EXPECT_EQ(other, kt::WholeRecords(table));
        }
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
        // The table open here as well: an import then shares it as the sets
        // do (alone, it would hold it deny-write and the sets would be refused).
        dbf::TDbfFile holder(&dbf::IndexLayer());
        holder.AssignFileName(path);
        holder.SetMode(dbf::faSharedOpen);
        holder.OpenTable();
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
        holder.CloseTable();
        auto check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out;
        auto ordered = kt::RunTool({"dump", path, "--order", "P"});
        EXPECT_EQ(Lines(ordered.Out).size(), 601u); // the header line and 600 rows
        std::vector<uint8_t> table = kt::ReadFile(path);
        EXPECT_EQ(kt::WholeRecords(table), 600);
        EXPECT_EQ(kt::HeaderRecordCount(table), 600u);
        int64_t dumped = kt::DbfDumpLiveCount(path);
        if (dumped >= 0) {
            EXPECT_EQ(dumped, 600);
        }
    }
}

namespace {

// Number text that is no number, as other programs leave it ("ab", the
// all-asterisk null of shapefile writers): dump shows no value, a filter and
// the tag take it as a blank field, check names the record and the field.
TEST_F(DbftoolIndex, NumberTextThatIsNoNumberReadsAsNoValue) {
    const size_t header = 32 + 3 * 32 + 1, record = 1 + 10 + 5 + 8, qty = 1 + 10;
    Patch(path, header + record * 1 + qty, "   ab");
    Patch(path, header + record * 4 + qty, "*****");
    EXPECT_EQ(Lines(kt::RunTool({"dump", path}).Out)[2], "apple,,2024-01-15");
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--filter", "QTY = 0"}).Out),
              (std::vector<std::string>{"apple", "date"}));
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 1);
    // (The tag holds the keys the records had before they were patched.)
    EXPECT_NE(check.Out.find("m.dbf: record 2, field QTY: \"ab\" is not a number\n"
                             "m.dbf: record 5, field QTY: \"*****\" is not a number\n"),
              std::string::npos)
        << check.Out;
    ASSERT_EQ(kt::RunTool({"reindex", path}).ExitCode, 0);
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "QTY"}).Out),
              (std::vector<std::string>{"fig", "apple", "date", "Banana", "pear"}));
}

} // namespace

namespace {

// A production index that is damaged, emptied, out of step with the records
// (another program appended, changed or cut them) or left undeclared beside
// a table another program rewrote never locks the table: a plain read warns
// and reads in physical order, check names the trouble, and the mend (check
// --repair, or any writing command) leaves every tag in step with the
// records, no entry twice.
TEST_F(DbftoolIndex, IndexTroubleNeverLocksTheTableOut) {
    const std::string mdx = dir.File("m.mdx");
    const size_t header = 32 + 3 * 32 + 1, record = 1 + 10 + 5 + 8;
    auto cut = [&](const std::string& file, size_t size) {
        std::vector<uint8_t> b = kt::ReadFile(file);
        b.resize(size);
        kt::WriteFile(file, b);
    };
    struct Case {
        const char* Name;
        std::function<void()> Damage;
        int PlainRows;                 // rows a plain dump shows
        std::string Found;             // what check says
        std::vector<std::string> Mend; // the command that mends
        std::string Mended;            // what it says it did ("" : nothing on stdout asked)
        std::vector<std::string> Order;
        std::vector<std::string> Tags; // first column of tags afterwards
    } cases[] = {
        {"tag header beyond the file",
         [&] { Patch(mdx, 544 + 32, std::string("\x82\x02\x00\x00", 4)); },
         5,
         "m.mdx: Invalid index file \"m.mdx\": tag 1 header at block 642",
         {"check", path, "--repair"},
         "(the damaged file is kept as m.mdx.damaged): rebuilt without the tags it could not "
         "read: QTY",
         {"apple", "Banana", "date", "fig", "pear"},
         {"NAME", "DAY"}},
        {"tag header beyond the file, then a change",
         [&] { Patch(mdx, 544 + 32, std::string("\x82\x02\x00\x00", 4)); },
         5,
         "m.mdx: Invalid index file \"m.mdx\": tag 1 header at block 642",
         {"set", path, "2", "NAME=kiwi"},
         "",
         {"Banana", "date", "fig", "kiwi", "pear"},
         {"NAME", "DAY"}},
        {"index emptied",
         [&] { cut(mdx, 0); },
         5,
         "the file holds 0 bytes, less than its 2048-byte header",
         {"check", path, "--repair"},
         "rebuilt without the tags it could not read: every tag",
         {},
         {}},
        {"record appended by another program",
         [&] {
             std::vector<uint8_t> b = kt::ReadFile(path);
             b.pop_back(); // the end marker
             const std::string r = " kiwi         720240305\x1a";
             b.insert(b.end(), r.begin(), r.end());
             b[4] = 6;
             kt::WriteFile(path, b);
         },
         6,
         "m.mdx: out of step with the records (tag NAME: record 6 has no entry)",
         {"set", path, "1", "QTY=1"},
         "",
         {"apple", "Banana", "date", "fig", "kiwi", "pear"},
         {"NAME", "QTY", "DAY"}},
        {"table cut short",
         [&] { cut(path, header + 2 * record); },
         2,
         "m.dbf: header record count 5, the file holds 2 records",
         {"check", path, "--repair"},
         "repaired: header record count 5 corrected to 2",
         {"apple", "pear"},
         {"NAME", "QTY", "DAY"}},
        {"rewritten by a program that clears bytes 28 and 29",
         [&] {
             // Record 2 (apple) dropped, as such programs drop deleted records.
             std::vector<uint8_t> b = kt::ReadFile(path);
             b.erase(b.begin() + long(header + record), b.begin() + long(header + 2 * record));
             b[4] = 4;
             b[28] = 0;
             b[29] = 0;
             kt::WriteFile(path, b);
         },
         4,
         "",
         {"set", path, "1", "QTY=1"},
         "",
         {"Banana", "date", "fig", "pear"},
         {"NAME", "QTY", "DAY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir fresh;
        for (const char* f : {"m.dbf", "m.mdx"})
            std::filesystem::copy_file(dir.File(f), fresh.File(f));
        c.Damage();
        const auto plain = kt::RunTool({"dump", path});
        EXPECT_EQ(plain.ExitCode, 0) << plain.Err;
        EXPECT_EQ(FirstColumn(plain.Out).size(), size_t(c.PlainRows)) << plain.Out;
        if (!c.Found.empty()) {
            EXPECT_NE(plain.Err.find("warning"), std::string::npos) << plain.Err;
            const auto ordered = kt::RunTool({"dump", path, "--order", "NAME"});
            EXPECT_EQ(ordered.ExitCode, 1);
            EXPECT_NE(ordered.Err.find("check --repair"), std::string::npos) << ordered.Err;
            const auto check = kt::RunTool({"check", path});
            EXPECT_EQ(check.ExitCode, 1);
            EXPECT_NE(check.Out.find(c.Found), std::string::npos) << check.Out;
        }
        const auto mend = kt::RunTool(c.Mend);
        EXPECT_EQ(mend.ExitCode, 0) << mend.Err;
        EXPECT_NE(mend.Out.find(c.Mended), std::string::npos) << mend.Out;
        const auto after = kt::RunTool({"check", path});
        EXPECT_EQ(after.ExitCode, 0) << after.Out << after.Err;
        EXPECT_EQ(after.Err, "");
        EXPECT_EQ(kt::ReadFile(path)[28], 1);
        std::vector<std::string> tags;
        for (const std::string& line : Lines(kt::RunTool({"tags", path}).Out))
            tags.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(tags, c.Tags);
        if (!c.Order.empty()) {
            EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "NAME"}).Out), c.Order);
        }
        // The next case starts from the sound table again.
        for (const char* f : {"m.dbf", "m.mdx"})
            std::filesystem::copy_file(fresh.File(f), dir.File(f),
                                       std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(dir.File("m.mdx.damaged"));
    }
}

// A program that does not keep the index changed a record's key: a later
// change of that record rebuilds the tag rather than give the record a
// second entry.
TEST_F(DbftoolIndex, AChangeWhoseOldKeyIsMissingRebuildsTheTag) {
    // Record 2 (apple) renamed behind the index's back; the open's probes
    // look at records 1, 3 and 5 and the ends of each tag, not at it.
    Patch(path, 32 + 3 * 32 + 1 + 24 * 1 + 1, "zebra");
    ASSERT_EQ(kt::RunTool({"set", path, "2", "NAME=kiwi"}).ExitCode, 0);
    const auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "NAME"}).Out),
              (std::vector<std::string>{"Banana", "date", "fig", "kiwi", "pear"}));
    EXPECT_EQ(FirstColumn(kt::RunTool({"seek", path, "--order", "NAME", "apple"}).Out).size(), 0u);
}

} // namespace

namespace {

// A tag added or replaced under a file size limit the index cannot grow
// past: the command fails and the index file is byte for byte as it was,
// every tag of it readable (it used to claim a tag whose header was never
// written, and no command could open the table any more).
TEST(DbftoolIndexWrite, ATagThatCannotBeWrittenLeavesTheIndexAsItWas) {
    kt::TempDir dir;
    const std::string path = dir.File("t.dbf"), mdx = dir.File("t.mdx");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:8", "NAME:C:30"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "NAME", "--expr", "NAME"}).ExitCode, 0);
    std::string csv = "ID,NAME\n";
    for (int i = 1; i <= 3000; ++i)
        csv += std::to_string(i) + ",name" + std::to_string(i) + "\n";
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, csv).ExitCode, 0);
    const std::vector<uint8_t> before = kt::ReadFile(mdx);
    // The limit (in KB) lies inside the index file, however densely the
    // import laid out its pages: the file cannot grow.
    ASSERT_GT(before.size(), 100u * 1024);
    const std::string limit = std::to_string(before.size() / 1024);
    for (const char* tag : {"NAME", "UP"}) { // replaced, added
        SCOPED_TRACE(tag);
        const kt::ToolResult r = kt::RunProgram(
            "/bin/sh", {"-c", "ulimit -f " + limit + "; exec " + KARDILOG_DBFTOOL + " index " +
                                  path + " --tag " + tag + " --expr 'UPPER(NAME)'"});
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_TRUE(kt::ReadFile(mdx) == before) << "the index file changed";
        EXPECT_FALSE(kt::Exists(mdx + ".wlog"));
        const auto check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
        EXPECT_EQ(FirstColumn(kt::RunTool({"dump", path, "--order", "NAME"}).Out).size(), 3000u);
    }
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "NAME", "--expr", "UPPER(NAME)"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
}

} // namespace

// A writer killed in the middle of an append (or of an import) leaves its
// record in the table, its key missing from the tag and its mark in the
// header (byte 14, or the import mark at 16..23). A read-only walk or search
// in the tag's order would skip that record and exit 0: it is refused,
// saying why; the physical order still shows every record, with a warning;
// once repaired, the tag walks whole again.
TEST(DbftoolReadOnly, AnInterruptedChangeIsNeverWalkedInIndexOrder) {
    struct Case {
        const char* Name;
        std::function<void(std::vector<uint8_t>&)> Mark;
        const char* Repaired; // dump after the repair
    } cases[] = {
        {"a change of several files", [](std::vector<uint8_t>& t) { t[14] = 1; },
         "ID\n1\n2\n3\n4\n"},
        {"an import",
         [](std::vector<uint8_t>& t) {
             std::memcpy(t.data() + 16, "KIMP", 4);
             rtl::PutLE32(t.data() + 20, 3); // the count before it
         },
         "ID\n1\n2\n3\n"}, // taken back whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = dir.File("t.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:4"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID"}).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, "ID\n1\n2\n3\n").ExitCode, 0);
        // What the dead writer left: record 4 written and counted, no key, the mark.
        std::vector<uint8_t> table = kt::ReadFile(path);
        ASSERT_EQ(table.back(), 0x1A);
        table.pop_back();
        for (char ch : std::string("    4"))
            table.push_back(uint8_t(ch));
        table.push_back(0x1A);
        rtl::PutLE32(table.data() + 4, 4);
        c.Mark(table);
        kt::WriteFile(path, table);

        for (std::vector<std::string> args :
             {std::vector<std::string>{"dump", path, "--order", "ID"},
              {"seek", path, "--order", "ID", "4"},
              {"dump", path, "--order", "ID", "--from", "2"}}) {
            SCOPED_TRACE(args[0] + " " + args.back());
            kt::ToolResult r = kt::RunTool(args);
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_NE(r.Err.find("may miss records: a change was interrupted"), std::string::npos)
                << r.Err;
            EXPECT_EQ(r.Out, "");
        }
        kt::ToolResult physical = kt::RunTool({"dump", path});
        EXPECT_EQ(physical.ExitCode, 0);
        EXPECT_EQ(physical.Out, "ID\n1\n2\n3\n4\n");
        EXPECT_NE(
            physical.Err.find("warning: A change of the table and its indexes was interrupted"),
            std::string::npos)
            << physical.Err;
        EXPECT_EQ(kt::ReadFile(path), table) << "a read-only command wrote";

        ASSERT_EQ(kt::RunTool({"check", path, "--repair"}).ExitCode, 0);
        kt::ToolResult ordered = kt::RunTool({"dump", path, "--order", "ID"});
        EXPECT_EQ(ordered.ExitCode, 0) << ordered.Err;
        EXPECT_EQ(ordered.Out, c.Repaired);
        EXPECT_EQ(ordered.Err, "");
    }
}

// check --repair on a sound table changes nothing: not a byte of any of its
// files (the header date included), not their modification times. A table
// that needs a repair gets it, and then its header is stored as every
// writer stores it (with today's date).
TEST(DbftoolRepair, ASoundTableKeepsEveryByteAndItsTimes) {
    kt::TempDir dir;
    const std::string path = dir.File("t.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:8", "NOTE:M"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "ID,NOTE\n1,a\n2,b\n").ExitCode, 0);
    std::vector<uint8_t> table = kt::ReadFile(path);
    table[1] = 100, table[2] = 1, table[3] = 2; // last changed on 2000-01-02
    kt::WriteFile(path, table);
    const std::vector<std::string> files = {path, dir.File("t.dbt"), dir.File("t.mdx")};
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    std::vector<std::vector<uint8_t>> before;
    for (const std::string& f : files) {
        std::filesystem::last_write_time(f, old);
        before.push_back(kt::ReadFile(f));
    }
    kt::ToolResult r = kt::RunTool({"check", path, "--repair"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "nothing to repair\n");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(kt::ReadFile(files[i]), before[i]);
        EXPECT_TRUE(std::filesystem::last_write_time(files[i]) == old);
    }

    rtl::PutLE32(table.data() + 4, 7); // a header count the file does not hold
    kt::WriteFile(path, table);
    r = kt::RunTool({"check", path, "--repair"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "repaired: header record count 7 corrected to 2\n");
    table = kt::ReadFile(path);
    EXPECT_EQ(rtl::GetLE32(table.data() + 4), 2u);
    EXPECT_NE(table[1], 100) << "a repaired header is stored with today's date";
}

// The mark of a change is a live writer's while that writer holds the header
// lock (its change is under way, its indexes exact at every moment a reader
// can see): the read-only walk goes on. Once no one holds the lock, a mark
// left is a dead writer's.
TEST(DbftoolReadOnly, ALiveWritersMarkDoesNotStopAWalk) {
    kt::TempDir dir;
    const std::string path = dir.File("t.dbf");
    ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "ID:N:4"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "ID\n2\n1\n").ExitCode, 0);
    auto writer = kt::OpenTable(path, dbf::faSharedOpen);
    ASSERT_TRUE(writer->AcquirePageLock(0, false));
    const uint8_t one = 1;
    writer->WriteAt(&one, 1, 14);
    kt::ToolResult r = kt::RunTool({"dump", path, "--order", "ID"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "ID\n1\n2\n");
    writer->ReleasePageLock(0);
    r = kt::RunTool({"dump", path, "--order", "ID"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("may miss records"), std::string::npos) << r.Err;
}
