// Packing a table: the bytes of the new table and memo file, every index
// rebuilt (checked by the engine and by an independent reader), and the old
// files untouched by any failure.
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

using namespace dbf;
namespace fs = std::filesystem;

using kt::Lines;

std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& e : fs::directory_iterator(folder))
        out[e.path().filename().string()] = kt::ReadFile(e.path().string());
    return out;
}

void Tool(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = kt::RunTool(args, input);
    ASSERT_EQ(r.ExitCode, 0) << ::testing::PrintToString(args) << r.Err;
}

struct PackCase {
    const char* level;
    const char* memoExt;
    bool tags; // FoxPro tables take NDX files only
};

class Pack : public ::testing::TestWithParam<PackCase> {
  protected:
    // Ten records with memos (some empty, one over several blocks), records
    // 2, 5, 6 and 10 deleted; tags on the name and on a computed key, and an
    // NDX file on the number.
    void SetUp() override {
        const PackCase& c = GetParam();
        path = dir.File("p.dbf");
        memo = dir.File(std::string("p") + c.memoExt);
        ndx = dir.File("n.ndx");
        Tool({"create", path, "--level", c.level, "NAME:C:8", "N:N:4", "NOTE:M"});
        std::string csv = "NAME,N,NOTE\n";
        for (int i = 1; i <= 10; ++i) {
            std::string note = i % 3 == 0 ? "" : "note " + std::to_string(i);
            if (i == 7) note = std::string(1500, 'x');
            csv += "r" + std::to_string(i) + "," + std::to_string(100 - i) + "," + note + "\n";
        }
        Tool({"import", path, "-"}, csv);
        if (c.tags) {
            Tool({"index", path, "--tag", "NAME", "--expr", "NAME"});
            Tool({"index", path, "--tag", "KEY", "--expr", "STR(N, 4) + NAME", "--descending"});
        }
        Tool({"index", path, "--ndx", ndx, "--expr", "N", "--unique"});
        Tool({"delete", path, "2", "5", "6", "10", "--ndx", ndx});
    }
    kt::TempDir dir;
    std::string path, memo, ndx;
};

TEST_P(Pack, KeepsTheLiveRecordsTheirMemosAndEveryIndex) {
    const PackCase& c = GetParam();
    const auto before = kt::ReadFile(path);
    const size_t memoBefore = kt::ReadFile(memo).size();
    TPackResult r = PackTable(&IndexLayer(), path, {ndx});
    EXPECT_EQ(r.Kept, 6);
    EXPECT_EQ(r.Removed, 4);

    // The header as it was but for the count; the live records in order.
    auto bytes = kt::ReadFile(path);
    const size_t header = rtl::GetLE16(bytes.data() + 8), size = rtl::GetLE16(bytes.data() + 10);
    EXPECT_EQ(rtl::GetLE32(bytes.data() + 4), 6u);
    ASSERT_EQ(bytes.size(), header + 6 * size + 1);
    EXPECT_EQ(bytes.back(), 0x1A);
    EXPECT_TRUE(std::equal(bytes.begin() + 12, bytes.begin() + 28, before.begin() + 12));
    EXPECT_TRUE(std::equal(bytes.begin() + 29, bytes.begin() + long(header), before.begin() + 29));
    EXPECT_EQ(bytes[28], c.tags ? 1 : 0);

    auto dump = kt::RunTool({"dump", path});
    ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
    EXPECT_EQ(Lines(dump.Out), (std::vector<std::string>{
                                   "NAME,N,NOTE", "r1,99,note 1", "r3,97,", "r4,96,note 4",
                                   "r7,93," + std::string(1500, 'x'), "r8,92,note 8", "r9,91,"}));

    // The memo file holds the four values left and nothing else: its next free
    // block is its length.
    auto m = kt::ReadFile(memo);
    EXPECT_LT(m.size(), memoBefore);
    const bool fox = std::string(c.memoExt) == ".fpt";
    const uint32_t next = fox ? rtl::GetBE32(m.data()) : rtl::GetLE32(m.data());
    const uint32_t block = fox ? rtl::GetBE16(m.data() + 6)
                               : (std::string(c.level) == "3" ? 512 : rtl::GetLE16(m.data() + 20));
    EXPECT_EQ(size_t(next) * block, m.size());

    auto check = kt::RunTool({"check", path, "--ndx", ndx});
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    EXPECT_EQ(Lines(kt::RunTool({"dump", path, "--ndx", ndx}).Out).size(), 7u);
    if (c.tags) {
        auto tags = Lines(kt::RunTool({"tags", path}).Out);
        ASSERT_EQ(tags.size(), 2u);
        EXPECT_NE(tags[1].find("descending"), std::string::npos) << tags[1];
        auto order = kt::RunTool({"dump", path, "--order", "KEY"});
        EXPECT_EQ(Lines(order.Out)[1], "r1,99,note 1") << order.Out;
    }
    // What other programs see: the NDX keys point at the new record numbers;
    // the memos are read back (dBase IV memo lengths count their 8-byte lead,
    // which this reader reads as text: it ends in the block's blanks).
    auto keys = kt::RunProgram("/usr/bin/index_dump", {ndx, ""});
    ASSERT_EQ(keys.ExitCode, 0) << keys.Err;
    EXPECT_EQ(Lines(keys.Out),
              (std::vector<std::string>{"91 6", "92 5", "93 4", "96 3", "97 2", "99 1"}));
    if (std::string(c.level) != "7") {
        auto other =
            kt::RunProgram("/usr/bin/python3", {"-c",
                                                "import dbfread,sys\n"
                                                "for r in dbfread.DBF(sys.argv[1]): "
                                                "print(r['NAME'], len((r['NOTE'] or '').rstrip()))",
                                                path});
        ASSERT_EQ(other.ExitCode, 0) << other.Err;
        EXPECT_EQ(Lines(other.Out),
                  (std::vector<std::string>{"r1 6", "r3 0", "r4 6", "r7 1500", "r8 6", "r9 0"}));
    }
    // Only the table's files (its code page file among them) are left in the folder.
    EXPECT_EQ(Snapshot(dir.Path()).size(), c.tags ? 5u : 4u);
}

TEST_P(Pack, AFailureHalfwayLeavesEveryFileAsItWas) {
    const auto before = Snapshot(dir.Path());
    try {
        PackTable(&IndexLayer(), path, {ndx}, [](int32_t n, int32_t total) {
            if (n == total / 2) throw EDbfError("injected");
        });
        ADD_FAILURE() << "the pack went through";
    } catch (const EDbfError& e) {
        EXPECT_STREQ(e.what(), "injected");
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

// A live record's memo value cut short by a damaged memo file stops the
// pack before anything is replaced: the old memo file still holds the part
// of the value that is there.
TEST_P(Pack, AMemoValueCutShortStopsItAndLeavesEveryFileAsItWas) {
    std::vector<uint8_t> bytes = kt::ReadFile(memo);
    const std::string x(64, 'x');
    auto at = std::search(bytes.begin(), bytes.end(), x.begin(), x.end());
    ASSERT_NE(at, bytes.end());
    bytes.resize(size_t(at - bytes.begin()) + 700); // record 7's 1500 characters, cut
    kt::WriteFile(memo, bytes);
    const auto before = Snapshot(dir.Path());
    try {
        PackTable(&IndexLayer(), path, {ndx});
        ADD_FAILURE() << "the pack went through";
    } catch (const EDbfError& e) {
        EXPECT_EQ(e.Code(), TDbfErrorCode::Damaged);
        // Record 7's value, or in a level 3 memo (whose values end at a
        // 0x1A byte, not at a length) the next record's block past the end.
        EXPECT_TRUE(std::string(e.what()).find("record 7, field NOTE") != std::string::npos ||
                    std::string(e.what()).find("record 8, field NOTE") != std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("the table is as it was"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST_P(Pack, IsRefusedWhileTheTableIsOpenElsewhere) {
    const auto before = Snapshot(dir.Path());
    {
        auto other = kt::OpenTable(path, faSharedOpen);
        try {
            PackTable(&IndexLayer(), path, {ndx});
            ADD_FAILURE() << "packed an open table";
        } catch (const EDbfError& e) {
            EXPECT_NE(std::string(e.what()).find("open in another process"), std::string::npos)
                << e.what();
        }
        other->CloseTable();
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Levels, Pack,
                         ::testing::Values(PackCase{"3", ".dbt", true}, PackCase{"4", ".dbt", true},
                                           PackCase{"7", ".dbt", true},
                                           PackCase{"25", ".fpt", false}),
                         [](const auto& info) { return std::string("level") + info.param.level; });

TEST(PackTool, ATagThatCannotBeRebuiltLeavesTheTableAsItWas) {
    // Two live records given one primary key behind the index's back: the
    // rebuilt primary tag refuses the second, after every record was copied.
    kt::TempDir dir;
    std::string path = dir.File("k.dbf");
    Tool({"create", path, "--level", "4", "ID:C:4", "NOTE:M"});
    Tool({"import", path, "-"}, "ID,NOTE\naaaa,one\nbbbb,two\ncccc,three\n");
    Tool({"index", path, "--tag", "ID", "--expr", "ID", "--primary"});
    Tool({"delete", path, "1"});
    auto bytes = kt::ReadFile(path);
    const size_t header = rtl::GetLE16(bytes.data() + 8), size = rtl::GetLE16(bytes.data() + 10);
    std::memcpy(&bytes[header + 2 * size + 1], "bbbb", 4); // record 3
    kt::WriteFile(path, bytes);
    const auto before = Snapshot(dir.Path());

    auto r = kt::RunTool({"pack", path});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("Key violation"), std::string::npos) << r.Err;
    EXPECT_EQ(Snapshot(dir.Path()), before);

    auto usage = kt::RunTool({"pack"});
    EXPECT_EQ(usage.ExitCode, 2);
    auto missing = kt::RunTool({"pack", dir.File("none.dbf")});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

} // namespace
