// The table object's check and repair of its closed files: the check tells
// what the table file finds (a missing, damaged or stale production index, a
// table cut short, a tag keyed otherwise) and writes nothing; the repair
// leaves the table and every tag its index definitions name in step with
// the records, and refuses what it may not do with the files as they were.
#include "engine/table/dbf.h"

#include "engine/files/dbf_attached.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace dbf;

// NAME C 10, DAY D: five records, the production index "m.mdx" with the
// tag DAY keyed on `dayKey`.
constexpr size_t kHeader = 32 + 2 * 32 + 1, kRecord = 1 + 10 + 8;

void MakeTable(const std::string& path, const std::string& dayKey = "DAY") {
    auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"DAY", 'D', 8}});
    t->AttachIndex("DAY", dayKey, 0, true);
    const char* rows[][2] = {{"apple", "2024-03-01"},
                             {"pear", "2024-01-15"},
                             {"fig", "2024-02-10"},
                             {"date", "2023-12-25"},
                             {"kiwi", "2024-04-02"}};
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (const auto& r : rows) {
        t->BlankRecord(rec.data());
        SetFieldText(*t, 0, r[0], kUtf8CodePage, rec.data());
        SetFieldText(*t, 1, r[1], kUtf8CodePage, rec.data());
        t->AppendRecord(rec.data());
    }
    t->CloseTable();
}

void Cut(const std::string& file, size_t size) {
    std::vector<uint8_t> b = kt::ReadFile(file);
    b.resize(size);
    kt::WriteFile(file, b);
}

class TableCheck : public ::testing::Test {
  protected:
    void SetUp() override { MakeTable(table); }

    // A table object over m.dbf whose definitions name the DAY tag.
    std::unique_ptr<TDbfTable> Table() {
        auto t = std::make_unique<TDbfTable>();
        t->SetFilePath(dir.Path() + "/");
        t->SetTableName("m.dbf");
        TDbfIndexDef& d = t->IndexDefs().Add();
        d.SetIndexFile("DAY");
        d.SetSortField("DAY");
        return t;
    }

    // The names in DAY order, read through the table object.
    std::vector<std::string> NamesByDay() {
        auto t = Table();
        t->SetReadOnly(true);
        t->SetIndexName("DAY");
        t->Open();
        std::vector<std::string> names;
        for (t->First(); !t->Eof(); t->Next())
            names.push_back(t->FieldByName("NAME").AsString());
        t->Close();
        return names;
    }

    std::vector<uint8_t> Bytes(const std::string& file) {
        return std::filesystem::exists(file) ? kt::ReadFile(file) : std::vector<uint8_t>{};
    }

    kt::TempDir dir;
    const std::string table = dir.File("m.dbf");
    const std::string mdx = dir.File("m.mdx");
};

TEST_F(TableCheck, SoundTableIsFoundSoundAndLeftAsItIs) {
    const auto dbfBefore = Bytes(table), mdxBefore = Bytes(mdx);
    auto t = Table();
    const TDbfTable::TFilesCheck c = t->CheckFiles(true);
    EXPECT_FALSE(c.Refused);
    EXPECT_EQ(c.FieldNames, (std::vector<std::string>{"NAME", "DAY"}));
    EXPECT_EQ(c.ClaimedRecords, 5u);
    EXPECT_EQ(c.Records, 5);
    EXPECT_FALSE(c.CutShort());
    EXPECT_EQ(c.IndexTrouble, TDbfTable::ipSound);
    EXPECT_EQ(c.IndexNote, "");
    ASSERT_NE(c.FindTag("day"), nullptr);
    EXPECT_EQ(c.FindTag("DAY")->Expression, "DAY");
    EXPECT_EQ(c.FindTag("NAME"), nullptr);
    EXPECT_TRUE(c.Warnings.empty());
    EXPECT_TRUE(c.TableFaults.empty());
    EXPECT_TRUE(c.IndexFaults.empty());
    EXPECT_FALSE(t->Active());
    // Nothing to mend: nothing said, nothing written.
    EXPECT_EQ(t->RepairFiles(), std::vector<std::string>{});
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(Bytes(table), dbfBefore);
    EXPECT_EQ(Bytes(mdx), mdxBefore);
}

// Each damage is found by the check, which changes no byte of either file;
// the repair then leaves a table the check finds sound, its header count
// that of the records, and its DAY tag holding every record in date order.
TEST_F(TableCheck, FindsEachDamageWithoutWritingAndTheRepairMendsIt) {
    struct Case {
        const char* Name;
        std::function<void()> Damage;
        TDbfTable::TIndexTrouble Trouble;
        bool CutShort;
        std::vector<std::string> After; // NAME in DAY order after the repair
    } cases[] = {
        {"index missing",
         [&] { std::filesystem::remove(mdx); },
         TDbfTable::ipMissing,
         false,
         {"date", "pear", "fig", "apple", "kiwi"}},
        {"index emptied",
         [&] { Cut(mdx, 0); },
         TDbfTable::ipDamaged,
         false,
         {"date", "pear", "fig", "apple", "kiwi"}},
        {"index cut inside its header",
         [&] { Cut(mdx, 100); },
         TDbfTable::ipDamaged,
         false,
         {"date", "pear", "fig", "apple", "kiwi"}},
        {"record appended by a program that keeps no index",
         [&] {
             std::vector<uint8_t> b = kt::ReadFile(table);
             b.pop_back(); // the end marker
             const std::string r = " plum      20231101\x1a";
             b.insert(b.end(), r.begin(), r.end());
             b[4] = 6;
             kt::WriteFile(table, b);
         },
         TDbfTable::ipStale,
         false,
         {"plum", "date", "pear", "fig", "apple", "kiwi"}},
        {"rewritten by a program that clears header bytes 28 and 29",
         [&] {
             std::vector<uint8_t> b = kt::ReadFile(table);
             b[28] = 0;
             b[29] = 0;
             kt::WriteFile(table, b);
         },
         TDbfTable::ipUndeclared,
         false,
         {"date", "pear", "fig", "apple", "kiwi"}},
        {"table cut short",
         [&] { Cut(table, kHeader + 2 * kRecord); },
         TDbfTable::ipStale, // its tag keeps the entries of the records lost
         true,
         {"pear", "apple"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(mdx);
        std::filesystem::remove(dir.File("m.mdx.damaged"));
        MakeTable(table);
        c.Damage();
        const auto dbfBefore = Bytes(table), mdxBefore = Bytes(mdx);
        auto t = Table();
        const TDbfTable::TFilesCheck found = t->CheckFiles(true);
        EXPECT_FALSE(found.Refused);
        EXPECT_EQ(found.IndexTrouble, c.Trouble);
        EXPECT_NE(found.IndexNote, "");
        EXPECT_EQ(found.CutShort(), c.CutShort);
        EXPECT_EQ(!found.TableFaults.empty(), c.CutShort);
        EXPECT_FALSE(t->Active());
        EXPECT_EQ(Bytes(table), dbfBefore);
        EXPECT_EQ(Bytes(mdx), mdxBefore);

        EXPECT_FALSE(t->RepairFiles().empty());
        EXPECT_FALSE(t->Active());
        const TDbfTable::TFilesCheck after = t->CheckFiles(true);
        EXPECT_EQ(after.IndexTrouble, TDbfTable::ipSound) << after.IndexNote;
        EXPECT_FALSE(after.CutShort());
        EXPECT_TRUE(after.TableFaults.empty());
        EXPECT_TRUE(after.IndexFaults.empty());
        ASSERT_NE(after.FindTag("DAY"), nullptr);
        EXPECT_EQ(after.FindTag("DAY")->Expression, "DAY");
        const std::vector<uint8_t> header = kt::ReadFile(table);
        EXPECT_EQ(rtl::GetLE32(header.data() + 4), c.After.size());
        EXPECT_EQ(header[28], 1); // the production index declared
        EXPECT_EQ(NamesByDay(), c.After);
    }
}

// A tag the definitions name that the index keys otherwise is told by the
// check and built again by the repair; a definition whose tag is missing
// gets it, the other tags stay.
TEST_F(TableCheck, RepairBuildsTheTagsTheDefinitionsName) {
    std::filesystem::remove(table);
    std::filesystem::remove(mdx);
    MakeTable(table, "NAME");
    auto t = Table();
    TDbfIndexDef& extra = t->IndexDefs().Add();
    extra.SetIndexFile("BYNAME");
    extra.SetSortField("upper(name)");
    const TDbfTable::TFilesCheck before = t->CheckFiles();
    EXPECT_EQ(before.IndexTrouble, TDbfTable::ipSound);
    ASSERT_NE(before.FindTag("DAY"), nullptr);
    EXPECT_EQ(before.FindTag("DAY")->Expression, "NAME");
    EXPECT_EQ(before.FindTag("BYNAME"), nullptr);

    EXPECT_EQ(t->RepairFiles(), (std::vector<std::string>{"tag DAY built on DAY",
                                                          "tag BYNAME built on UPPER(NAME)"}));
    const TDbfTable::TFilesCheck after = t->CheckFiles(true);
    ASSERT_NE(after.FindTag("DAY"), nullptr);
    EXPECT_EQ(after.FindTag("DAY")->Expression, "DAY");
    ASSERT_NE(after.FindTag("BYNAME"), nullptr);
    EXPECT_TRUE(after.IndexFaults.empty());
    EXPECT_EQ(NamesByDay(), (std::vector<std::string>{"date", "pear", "fig", "apple", "kiwi"}));
    // Now all is as defined: a second repair does nothing.
    EXPECT_EQ(t->RepairFiles(), std::vector<std::string>{});
}

TEST_F(TableCheck, RefusalsLeaveTheFilesAsTheyWere) {
    Cut(table, kHeader + 2 * kRecord); // something a repair would mend
    const auto dbfBefore = Bytes(table), mdxBefore = Bytes(mdx);
    auto unchanged = [&] {
        EXPECT_EQ(Bytes(table), dbfBefore);
        EXPECT_EQ(Bytes(mdx), mdxBefore);
    };
    {
        SCOPED_TRACE("open table");
        auto t = Table();
        t->IndexDefs().Clear(); // the stale tag is set aside by a read-only open
        t->SetReadOnly(true);
        t->Open();
        EXPECT_THROW(t->CheckFiles(), rtl::EDatabaseError);
        EXPECT_THROW(t->RepairFiles(), rtl::EDatabaseError);
        EXPECT_TRUE(t->Active());
        t->Close();
        unchanged();
    }
    {
        SCOPED_TRACE("read-only table");
        auto t = Table();
        t->SetReadOnly(true);
        try {
            t->RepairFiles();
            ADD_FAILURE() << "repaired";
        } catch (const EDbfError& e) {
            EXPECT_EQ(e.Code(), TDbfErrorCode::ReadOnly);
        }
        unchanged();
    }
    {
        SCOPED_TRACE("another process has the table open");
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto other = kt::OpenTable(table, faSharedOpen); // mends the count itself
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            ::read(release[0], &c, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        const auto dbfShared = Bytes(table), mdxShared = Bytes(mdx);
        auto t = Table();
        EXPECT_ANY_THROW(t->RepairFiles());
        EXPECT_FALSE(t->Active());
        ::close(release[1]);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(Bytes(table), dbfShared);
        EXPECT_EQ(Bytes(mdx), mdxShared);
    }
    {
        SCOPED_TRACE("no such table");
        auto t = Table();
        t->SetTableName("none.dbf");
        EXPECT_ANY_THROW(t->CheckFiles());
        EXPECT_ANY_THROW(t->RepairFiles());
        EXPECT_FALSE(std::filesystem::exists(dir.File("none.dbf")));
    }
    {
        SCOPED_TRACE("not a table");
        kt::WriteFile(dir.File("text.dbf"), std::vector<uint8_t>(40, 'x'));
        auto t = Table();
        t->SetTableName("text.dbf");
        EXPECT_ANY_THROW(t->CheckFiles());
        EXPECT_EQ(Bytes(dir.File("text.dbf")), std::vector<uint8_t>(40, 'x'));
    }
}

} // namespace
