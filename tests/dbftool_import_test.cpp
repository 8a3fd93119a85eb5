// dbftool import reads its input twice (checks, then appends) and, alone on
// the table, fills the tags in bulk at the end: the keys two lines share are
// found through a sorted spill file, the faults come in the order of the
// input, and the bulk fill leaves what appends one at a time leave.
#include "engine/files/dbf_dbffile.h"
#include "platform/rtl/rtl_sysutils.h"
#include "tests/support/test_support.h"
#include "tools/dbftool/key_spill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dbftool::KeySpill;

// ------------------------------------------------------------------ the spill

// What a map of the keys seen, line by line, reports first.
std::optional<KeySpill::Repeat>
ReferenceRepeat(const std::vector<std::tuple<uint32_t, std::string, long>>& entries,
                const std::function<int(uint32_t)>& rank) {
    std::vector<std::tuple<uint32_t, std::string, long>> byLine = entries;
    std::stable_sort(byLine.begin(), byLine.end(), [&](const auto& a, const auto& b) {
        return std::get<2>(a) != std::get<2>(b) ? std::get<2>(a) < std::get<2>(b)
                                                : rank(std::get<0>(a)) < rank(std::get<0>(b));
    });
    std::map<std::pair<uint32_t, std::string>, long> seen;
    for (const auto& [space, key, line] : byLine) {
        auto [it, fresh] = seen.emplace(std::make_pair(space, key), line);
        if (!fresh) return KeySpill::Repeat{space, line, it->second};
    }
    return std::nullopt;
}

// Keys of two spaces (of two lengths), some repeated, added as an input's
// lines give them; a small memory limit makes many sorted batches.
TEST(KeySpill, FindsTheRepeatALineByLineCheckMeetsFirst) {
    struct Case {
        const char* Name;
        size_t Limit;
        long Lines;
        long KeyRange; // keys drawn from this many values per space
    } cases[] = {
        {"InMemory", size_t(1) << 20, 2000, 1000000},
        {"ManyBatchesOneRepeat", 512, 5000, 100000000},
        {"ManyBatchesManyRepeats", 700, 5000, 3000},
        {"NoRepeat", 600, 3000, 0},
    };
    auto rank = [](uint32_t space) { return space == 0 ? 1 : 3; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 rng(7);
        KeySpill spill(c.Limit);
        std::vector<std::tuple<uint32_t, std::string, long>> entries;
        for (long line = 2; line < c.Lines + 2; ++line) {
            for (uint32_t space = 0; space < 2; ++space) {
                long v = c.KeyRange ? long(rng() % uint32_t(c.KeyRange)) : line;
                std::string key = std::to_string(v);
                key.resize(space == 0 ? 10 : 3 + 12, space == 0 ? ' ' : '\0');
                spill.Add(space, key, line);
                entries.emplace_back(space, key, line);
            }
        }
        std::optional<KeySpill::Repeat> want = ReferenceRepeat(entries, rank);
        std::optional<KeySpill::Repeat> got = spill.FirstRepeat(rank);
        EXPECT_EQ(spill.SpilledBatches() > 1, c.Limit < 1000);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->Space, want->Space);
        EXPECT_EQ(got->Line, want->Line);
        EXPECT_EQ(got->FirstLine, want->FirstLine);
    }
}

// ------------------------------------------------------------------ the import

// A table with a memo, a primary character tag, a date tag and a numeric
// expression tag, holding `rows` records.
std::string MakeTable(const kt::TempDir& dir, const std::string& name, int rows) {
    std::string path = dir.File(name);
    EXPECT_EQ(
        kt::RunTool({"create", path, "--level", "4", "ID:C:8", "DAY:D", "P:N:4", "M:M"}).ExitCode,
        0);
    EXPECT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID", "--primary"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"index", path, "--tag", "DAY", "--expr", "DAY"}).ExitCode, 0);
    EXPECT_EQ(kt::RunTool({"index", path, "--tag", "PD", "--expr", "STR(P,4)+DTOS(DAY)"}).ExitCode,
              0);
    std::string csv = "ID,DAY,P,M\n";
    for (int i = 0; i < rows; ++i)
        csv += "A" + std::to_string(1000 + i) + ",2001-02-0" + std::to_string(1 + i % 9) + "," +
               std::to_string(i % 5) + ",old " + std::to_string(i) + "\n";
    if (rows > 0) {
        EXPECT_EQ(kt::RunTool({"import", path, "-"}, csv).ExitCode, 0);
    }
    return path;
}

// Lines with equal dates and numbers (equal keys stand in record order),
// blank dates and values, and memo text.
std::string NewLines(int count) {
    std::string csv = "P,ID,DAY,M\n";
    for (int i = 0; i < count; ++i) {
        std::string day = i % 11 == 0
                              ? ""
                              : "19" + std::to_string(70 + i % 30) + "-0" +
                                    std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
        csv += (i % 13 == 0 ? "" : std::to_string(i % 17)) + ",N" + std::to_string(5000 + i) + "," +
               day + "," + (i % 3 ? "note " + std::to_string(i) : "") + "\n";
    }
    return csv;
}

struct Seen {
    std::vector<uint8_t> Dbf, Dbt;
    std::string ById, ByDay, ByPd, Check;
};

Seen Look(const std::string& path) {
    Seen s{kt::ReadFile(path),
           kt::ReadFile(rtl::ChangeFileExt(path, ".dbt")),
           kt::RunTool({"dump", path, "--order", "ID"}).Out,
           kt::RunTool({"dump", path, "--order", "DAY"}).Out,
           kt::RunTool({"dump", path, "--order", "PD"}).Out,
           ""};
    kt::ToolResult check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    return s;
}

// The same lines imported alone on the table (deny-write, tags filled at the
// end) and while another holder has it open (shared, each record's keys
// inserted as it is appended): the same records, memo blocks and orders.
TEST(DbftoolImport, AloneTheTagsAreFilledAsSharedAppendsFillThem) {
    struct Case {
        const char* Name;
        int Before, Lines;
    } cases[] = {
        {"IntoAnEmptyTable", 0, 700},
        {"IntoATableWithRecords", 40, 700},
        {"AFewLinesIntoALongerTable", 400, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string alone = MakeTable(dir, "alone.dbf", c.Before);
        const std::string shared = MakeTable(dir, "shared.dbf", c.Before);
        const std::string csv = NewLines(c.Lines);
        kt::ToolResult r = kt::RunTool({"import", alone, "-"}, csv);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, std::to_string(c.Lines) + "\n");
        {
            auto holder = kt::OpenTable(shared, dbf::faSharedOpen);
            // Held: a deny-write open is refused, the import shares the table.
            r = kt::RunTool({"import", shared, "-"}, csv);
            ASSERT_EQ(r.ExitCode, 0) << r.Err;
            holder->CloseTable();
        }
        Seen a = Look(alone), s = Look(shared);
        EXPECT_EQ(kt::Hex(a.Dbf), kt::Hex(s.Dbf));
        EXPECT_EQ(kt::Hex(a.Dbt), kt::Hex(s.Dbt));
        EXPECT_EQ(a.ById, s.ById);
        EXPECT_EQ(a.ByDay, s.ByDay);
        EXPECT_EQ(a.ByPd, s.ByPd);
        EXPECT_EQ(kt::HeaderRecordCount(a.Dbf), uint32_t(c.Before + c.Lines));
        int64_t others = kt::DbfDumpLiveCount(alone);
        if (others >= 0) {
            EXPECT_EQ(others, c.Before + c.Lines);
        }
    }
}

// The first fault in the order of the input is the one reported, whether it
// is a value, a key the tag holds or a key two lines share (found only when
// the whole input was read), and nothing is appended.
TEST(DbftoolImport, TheFirstFaultOfTheInputIsReported) {
    struct Case {
        const char* Name;
        std::vector<std::string> Lines;
        std::string Err; // its start
    } cases[] = {
        {"RepeatBeforeABadValue",
         {"B1,2001-01-01,1", "B2,2001-01-01,1", "B1,2001-01-01,1", "B3,2001-13-01,1"},
         "Line 4: Key violation. (Key already present in file).\r\nIndex: ID\r\nThe key repeats "
         "line 2."},
        {"BadValueBeforeARepeat",
         {"B1,2001-01-01,1", "B2,2001-01-01,x", "B1,2001-01-01,1"},
         "Line 3: "},
        {"KeyOfTheTagBeforeARepeat",
         {"B1,2001-01-01,1", "A1001,2001-01-01,1", "B1,2001-01-01,1"},
         "Line 3: Key violation"},
        {"RepeatBeforeAKeyOfTheTag",
         {"B1,2001-01-01,1", "B1,2001-01-01,1", "A1001,2001-01-01,1"},
         "Line 3: Key violation. (Key already present in file).\r\nIndex: ID\r\nThe key repeats "
         "line 2."},
        {"RepeatBeforeABrokenQuote",
         {"B1,2001-01-01,1", "B1,2001-01-01,1", "\"B2\"x,2001-01-01,1"},
         "Line 3: Key violation"},
        {"ThreeTimesTheSecondCounts",
         {"B7,2001-01-01,1", "B8,2001-01-01,1", "B8,2001-01-01,1", "B7,2001-01-01,1",
          "B8,2001-01-01,1"},
         "Line 4: Key violation. (Key already present in file).\r\nIndex: ID\r\nThe key repeats "
         "line 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = MakeTable(dir, "t.dbf", 5);
        const std::vector<uint8_t> before = kt::ReadFile(path);
        const std::vector<uint8_t> mdx = kt::ReadFile(rtl::ChangeFileExt(path, ".mdx"));
        std::string csv = "ID,DAY,P\n";
        for (const std::string& l : c.Lines)
            csv += l + "\n";
        kt::ToolResult r = kt::RunTool({"import", path, "-"}, csv);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err.rfind(c.Err, 0), 0u) << r.Err;
        EXPECT_EQ(kt::Hex(kt::ReadFile(path)), kt::Hex(before));
        EXPECT_EQ(kt::ReadFile(rtl::ChangeFileExt(path, ".mdx")) == mdx, true);
    }
}

// An import killed while it appends alone on the table, its tags not filled
// yet: the next opener for writing takes it back whole (the import's mark)
// and rebuilds the tags, which then agree with the records before it.
TEST(DbftoolImport, KilledWhileAloneNothingIsImported) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir, "k.dbf", 3);
    const int lines = 200000;
    std::string csv = "ID,DAY,P\n";
    for (int i = 0; i < lines; ++i)
        csv += "K" + std::to_string(i) + ",2010-0" + std::to_string(1 + i % 9) + "-2" +
               std::to_string(i % 8) + "," + std::to_string(i % 97) + "\n";
    kt::WriteText(dir.File("in.csv"), csv);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const off_t start = st.st_size;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(KARDILOG_DBFTOOL, KARDILOG_DBFTOOL, "import", path.c_str(),
                dir.File("in.csv").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Killed once a few thousand records are in the file (the checking pass
    // comes first; a sanitized build takes seconds over it).
    int status = 0;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        if (::stat(path.c_str(), &st) == 0 && st.st_size > start + 30 * 5000) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_FALSE(ended) << "the import ended before it was killed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The next opener for writing: an import of no lines.
    ASSERT_EQ(kt::RunTool({"import", path, "-"}, "ID\n").ExitCode, 0);
    kt::ToolResult check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    const std::vector<uint8_t> table = kt::ReadFile(path);
    EXPECT_EQ(int64_t(kt::HeaderRecordCount(table)), kt::WholeRecords(table));
    EXPECT_EQ(kt::WholeRecords(table), 3);
    kt::ToolResult dumped = kt::RunTool({"dump", path});
    std::string want = "ID,DAY,P,M\n";
    for (int i = 0; i < 3; ++i)
        want += "A" + std::to_string(1000 + i) + ",2001-02-0" + std::to_string(1 + i) + "," +
                std::to_string(i) + ",old " + std::to_string(i) + "\n";
    EXPECT_EQ(dumped.Out, want);
    for (const char* tag : {"ID", "DAY", "PD"}) {
        kt::ToolResult ordered = kt::RunTool({"dump", path, "--order", tag});
        EXPECT_EQ(std::count(ordered.Out.begin(), ordered.Out.end(), '\n'), 1 + 3) << tag;
    }
    // The import had begun appending when it was killed.
    EXPECT_GT(st.st_size, start);
}

} // namespace
