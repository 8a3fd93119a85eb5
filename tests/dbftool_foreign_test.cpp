// Index files of other programs whose keys are in forms this engine does not
// write itself, built byte by byte here: dbftool walks, seeks, checks and
// changes them, and they stay as the program that wrote them reads them.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

using kt::FirstColumn;
using kt::Lines;

std::vector<uint8_t> Text(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> DoubleBytes(double v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

int Occurrences(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& what) {
    int n = 0;
    for (size_t i = 0; i + what.size() <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], what.data(), what.size()) == 0) ++n;
    return n;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An NDX file as other programs write one: a 512-byte header (root page 1,
// next free page 2, a key count in bytes 8..11 where this engine keeps its
// own marks, key length, entries per page, the type word at 16: 0 character
// keys, 1 numeric; entry size, expression) and one leaf of (child 0,
// record, key) entries in the order given.
std::vector<uint8_t> ForeignNdx(const std::string& expression, bool numeric,
                                const std::vector<std::pair<std::vector<uint8_t>, int>>& entries) {
    const int keyLength = 8, entrySize = 16, perPage = (512 - 4) / entrySize;
    std::vector<uint8_t> b(1024, 0);
    Put32(b, 0, 1);
    Put32(b, 4, 2);
    Put32(b, 8, uint32_t(entries.size() + 1));
    Put16(b, 12, keyLength);
    Put16(b, 14, perPage);
    Put16(b, 16, numeric ? 1 : 0);
    Put16(b, 18, entrySize);
    std::memcpy(&b[24], expression.data(), expression.size());
    Put32(b, 512, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t e = 512 + 4 + i * entrySize;
        Put32(b, e + 4, uint32_t(entries[i].second));
        std::memcpy(&b[e + 8], entries[i].first.data(), size_t(keyLength));
    }
    return b;
}

// Julian day number of a date, as dBase keys dates.
double Julian(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return double(era * 146097 + doe - 719468) + 2440588.0;
}

class ForeignKeys : public ::testing::Test {
  protected:
    void Create(const std::vector<std::string>& args, const std::string& csv) {
        path = dir.File("T.DBF");
        std::vector<std::string> all = {"create", path};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(kt::RunTool(all).ExitCode, 0);
        auto r = kt::RunTool({"import", path, "-"}, csv);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
    }
    // dump in the order of a tag (or of the NDX file `ndx`), first column.
    std::vector<std::string> Order(const std::string& tag, const std::string& ndx = "") {
        auto r = ndx.empty() ? kt::RunTool({"dump", path, "--order", tag})
                             : kt::RunTool({"dump", path, "--ndx", ndx});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        return FirstColumn(r.Out);
    }
    // The production index, named as the engine made it.
    std::string Mdx() {
        for (const char* name : {"T.MDX", "T.mdx"})
            if (kt::Exists(dir.File(name))) return dir.File(name);
        return dir.File("T.MDX");
    }
    // The records of the table file, after its header (opening stamps the date).
    std::vector<uint8_t> Records() {
        std::vector<uint8_t> b = kt::ReadFile(path);
        const size_t header = b[8] | (b[9] << 8);
        return std::vector<uint8_t>(b.begin() + long(header), b.end());
    }
    kt::TempDir dir;
    std::string path;
};

const char* kPeople = "NAME,BORN\n"
                      "ann,2000-01-01\n"
                      "bob,\n"
                      "cid,1999-12-31\n"
                      "dan,2049-12-31\n"
                      "eve,1970-06-15\n";

// Character keys over a date field: the date as YYYYMMDD text, a blank date
// as 8 blanks, in byte order.
TEST_F(ForeignKeys, NdxOfCharacterKeysOverADateFieldIsKept) {
    Create({"--level", "3", "NAME:C:8", "BORN:D"}, kPeople);
    const std::string ndx = dir.File("B.NDX");
    kt::WriteFile(ndx, ForeignNdx("BORN", false,
                                  {{Text("        "), 2},
                                   {Text("19700615"), 5},
                                   {Text("19991231"), 3},
                                   {Text("20000101"), 1},
                                   {Text("20491231"), 4}}));
    EXPECT_EQ(Order("", ndx), (std::vector<std::string>{"bob", "eve", "cid", "ann", "dan"}));
    auto check = kt::RunTool({"check", path, "--ndx", ndx});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_EQ(kt::RunTool({"seek", path, "--ndx", ndx, "19991231"}).Out, "cid,1999-12-31\n");

    // Changes key the new dates as text and take the old keys out.
    struct Change {
        std::string Record, Value, Key, OldKey;
    } changes[] = {
        {"1", "2055-01-01", "20550101", "20000101"},
        {"2", "1950-05-05", "19500505", "        "},
        {"5", "", "        ", "19700615"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.Record + " " + c.Value);
        auto set = kt::RunTool({"set", path, c.Record, "BORN=" + c.Value, "--ndx", ndx});
        ASSERT_EQ(set.ExitCode, 0) << set.Err;
        const std::vector<uint8_t> bytes = kt::ReadFile(ndx);
        EXPECT_EQ(Occurrences(bytes, Text(c.Key)), 1);
        EXPECT_EQ(Occurrences(bytes, Text(c.OldKey)), 0);
        EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
    }
    EXPECT_EQ(kt::RunTool({"seek", path, "--ndx", ndx, "20550101"}).Out, "ann,2055-01-01\n");
    EXPECT_EQ(Order("", ndx), (std::vector<std::string>{"eve", "bob", "cid", "dan", "ann"}));
    ASSERT_EQ(
        kt::RunTool({"import", path, "-", "--ndx", ndx}, "NAME,BORN\nfay,1980-02-29\n").ExitCode,
        0);
    // What the other program reads: text keys in byte order, record numbers.
    auto other = kt::RunProgram("/usr/bin/index_dump", {ndx, ""});
    ASSERT_EQ(other.ExitCode, 0) << other.Err;
    EXPECT_EQ(Lines(other.Out),
              (std::vector<std::string>{"         5", "19500505 2", "19800229 6", "19991231 3",
                                        "20491231 4", "20550101 1"}));
    // Packing builds the file anew with the same keys.
    ASSERT_EQ(kt::RunTool({"pack", path, "--ndx", ndx}).ExitCode, 0);
    EXPECT_EQ(Lines(kt::RunProgram("/usr/bin/index_dump", {ndx, ""}).Out), Lines(other.Out));
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
}

// A record whose key changed behind the index's back has no entry under the
// key the table gives: a change of it is refused, and no file changes.
TEST_F(ForeignKeys, ChangeWhoseOldKeyIsMissingIsRefused) {
    Create({"--level", "3", "NAME:C:8", "BORN:D"}, kPeople);
    const std::string ndx = dir.File("B.NDX");
    ASSERT_EQ(kt::RunTool({"index", path, "--ndx", ndx, "--expr", "NAME"}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "BORN", "--expr", "BORN"}).ExitCode, 0);
    std::vector<uint8_t> table = kt::ReadFile(path);
    const size_t header = table[8] | (table[9] << 8), size = table[10] | (table[11] << 8);
    std::memcpy(&table[header + 2 * size + 1], "cyd     ", 8); // record 3, NAME
    kt::WriteFile(path, table);
    const std::vector<uint8_t> records = Records(), keys = kt::ReadFile(ndx);
    const std::vector<uint8_t> mdx = kt::ReadFile(Mdx());
    auto set = kt::RunTool({"set", path, "3", "NAME=cal", "BORN=2001-01-01", "--ndx", ndx});
    EXPECT_EQ(set.ExitCode, 1);
    EXPECT_NE(set.Err.find("B.NDX has no entry for record 3"), std::string::npos) << set.Err;
    EXPECT_EQ(Records(), records);
    EXPECT_EQ(kt::ReadFile(ndx), keys);
    EXPECT_EQ(kt::ReadFile(Mdx()), mdx);
    // Rebuilt, the file takes the change.
    ASSERT_EQ(kt::RunTool({"reindex", path, "--ndx", ndx}).ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"set", path, "3", "NAME=cal", "--ndx", ndx}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"check", path, "--ndx", ndx}).ExitCode, 0);
}

// A blank date keyed by another program's value, sorting after every date,
// in an MDX date tag (rewritten from one of ours) and in an NDX file of
// Julian day numbers (built here).
struct BlankCase {
    const char* Name;
    bool Ndx;
};

void PrintTo(const BlankCase& c, std::ostream* os) {
    *os << c.Name;
}

class ForeignBlankKey : public ForeignKeys, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(ForeignBlankKey, IsFoundFromTheStoredKeysAndKeptThroughEveryChange) {
    const double blankKey = 21474835648.0;
    Create({"--level", "4", "--language", "0x57", "NAME:C:8", "BORN:D"},
           std::string(kPeople) + "fay,\n");
    std::string ndx, tag, file; // file: the index file whose bytes are looked at
    std::vector<std::string> extra;
    if (GetParam().Ndx) {
        ndx = file = dir.File("B.NDX");
        extra = {"--ndx", ndx};
        kt::WriteFile(ndx, ForeignNdx("BORN", true,
                                      {{DoubleBytes(Julian(1970, 6, 15)), 5},
                                       {DoubleBytes(Julian(1999, 12, 31)), 3},
                                       {DoubleBytes(Julian(2000, 1, 1)), 1},
                                       {DoubleBytes(Julian(2049, 12, 31)), 4},
                                       {DoubleBytes(blankKey), 2},
                                       {DoubleBytes(blankKey), 6}}));
    } else {
        tag = "BORN";
        ASSERT_EQ(kt::RunTool({"index", path, "--tag", "BORN", "--expr", "BORN"}).ExitCode, 0);
        file = Mdx();
        // The two blank entries go from the front of the leaf to its end,
        // under the other program's key.
        std::vector<uint8_t> bytes = kt::ReadFile(file);
        const std::vector<uint8_t> own = DoubleBytes(-1.0e100);
        size_t leaf = 0;
        for (size_t at = 2048; at + 1024 <= bytes.size() && !leaf; at += 512)
            if (std::memcmp(&bytes[at + 12], own.data(), 8) == 0) leaf = at;
        ASSERT_NE(leaf, 0u);
        ASSERT_EQ(bytes[leaf], 6);
        uint8_t* e = &bytes[leaf + 8];
        std::vector<uint8_t> blanks(e, e + 2 * 12);
        std::memmove(e, e + 2 * 12, 4 * 12);
        std::memcpy(e + 4 * 12, blanks.data(), blanks.size());
        for (int i = 4; i < 6; ++i)
            std::memcpy(e + i * 12 + 4, DoubleBytes(blankKey).data(), 8);
        kt::WriteFile(file, bytes);
    }
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.end(), extra.begin(), extra.end());
        return kt::RunTool(args, input);
    };
    auto check = run({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_EQ(Order(tag, ndx),
              (std::vector<std::string>{"eve", "cid", "ann", "dan", "bob", "fay"}));

    // A blank record given a date leaves its blank entry; a new blank record
    // joins the others at the end, in record order.
    ASSERT_EQ(run({"set", path, "2", "BORN=1950-05-05"}).ExitCode, 0);
    EXPECT_EQ(Occurrences(kt::ReadFile(file), DoubleBytes(blankKey)), 1);
    ASSERT_EQ(run({"import", path, "-"}, "NAME,BORN\ngus,\n").ExitCode, 0);
    ASSERT_EQ(run({"set", path, "3", "BORN="}).ExitCode, 0);
    const std::vector<std::string> order = {"bob", "eve", "ann", "dan", "cid", "fay", "gus"};
    EXPECT_EQ(Order(tag, ndx), order);
    EXPECT_EQ(Occurrences(kt::ReadFile(file), DoubleBytes(blankKey)), 3);
    EXPECT_EQ(Occurrences(kt::ReadFile(file), DoubleBytes(-1.0e100)), 0);
    check = run({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;

    // Rebuilt and packed, the tag keeps the other program's blank key.
    for (const char* command : {"reindex", "pack"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(run({command, path}).ExitCode, 0);
        EXPECT_EQ(Order(tag, ndx), order);
        EXPECT_EQ(Occurrences(kt::ReadFile(file), DoubleBytes(blankKey)), 3);
        EXPECT_EQ(run({"check", path}).ExitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignBlankKey,
                         ::testing::Values(BlankCase{"MdxDateTag", false},
                                           BlankCase{"NdxOfJulianDays", true}),
                         [](const ::testing::TestParamInfo<BlankCase>& i) {
                             return std::string(i.param.Name);
                         });

// A mixed-case tag in byte order under a language driver that collates:
// its root and its first and last leaves order alike both ways (names of
// one capital and small letters), only a middle leaf holds names in
// capitals, which byte order puts before "Maa" and the collation after
// "Max".
TEST_F(ForeignKeys, ByteOrderedTagWhoseSampleDoesNotTellWalksWholeAndSeeksRight) {
    std::vector<std::string> names;
    for (char first = 'A'; first <= 'Z'; ++first)
        for (char last = 'a'; last < 'a' + 24; ++last)
            names.push_back(std::string(1, first) + "a" + last);
    for (const char* capitals : {"MAA", "MAB", "MAC", "MAD", "MAE", "MAF"})
        names.push_back(capitals);
    std::string csv = "CITY\n";
    for (size_t i = 0; i < names.size(); ++i) // not in key order
        csv += names[(i * 11) % names.size()] + "\n";
    Create({"--level", "4", "--language", "0x57", "CITY:C:10"}, csv);
    // The tag made in byte order (no language driver), then the driver set.
    std::vector<uint8_t> table = kt::ReadFile(path);
    table[29] = 0;
    kt::WriteFile(path, table);
    ASSERT_EQ(kt::RunTool({"index", path, "--tag", "CITY", "--expr", "CITY"}).ExitCode, 0);
    table = kt::ReadFile(path);
    table[29] = 0x57;
    kt::WriteFile(path, table);
    const std::string mdx = Mdx();
    std::vector<uint8_t> index = kt::ReadFile(mdx);
    ASSERT_EQ(index[31], 0);
    index[31] = 0x57;
    kt::WriteFile(mdx, index);

    std::vector<std::string> bytesOrder = names;
    std::sort(bytesOrder.begin(), bytesOrder.end());
    auto dump = kt::RunTool({"dump", path, "--order", "CITY"});
    EXPECT_EQ(dump.ExitCode, 0) << dump.Err;
    EXPECT_EQ(FirstColumn(dump.Out), bytesOrder);
    for (const std::string name : {"MAA", "MAF", "Maa", "Lax", "Zax"})
        EXPECT_EQ(kt::RunTool({"seek", path, "--order", "CITY", name}).Out, name + "\n");
    auto check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(check.Out.find("tag CITY: character keys stored in byte order"), std::string::npos)
        << check.Out;
    // New keys go in at their byte-order place.
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "CITY\nMAZ\nMa\n").ExitCode, 0);
    bytesOrder.push_back("MAZ");
    bytesOrder.push_back("Ma");
    std::sort(bytesOrder.begin(), bytesOrder.end());
    EXPECT_EQ(Order("CITY"), bytesOrder);
    EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
}

} // namespace
