// The table file layer linked alone, without the expression and index layers
// above it: this program links only if engine/files calls nothing of theirs.
// Without the index layer, tables without indexes work as usual, and every
// use of an index file is refused with a clear error that leaves the files as
// they were.
#include "engine/files/dbf_dbffile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace dbf;
using db::ftString;

namespace {

class FilesAlone : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "files-alone-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        Dir = tmpl;
        Path = Dir + "/t.dbf";
        TDbfFieldDefs defs;
        defs.TableFormat = tfDBase4;
        defs.AddFieldDef("NAME", 'C', 10, 0);
        TDbfFile t(nullptr);
        t.AssignFileName(Path);
        t.SetMode(faExclusiveCreate);
        t.SetTableFormat(tfDBase4);
        t.OpenTable();
        t.BuildTable(defs, 512);
        std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
        t.BlankRecord(rec.data());
        t.WriteField(0, ftString, "first", rec.data());
        ASSERT_EQ(t.AppendRecord(rec.data()), 1);
        t.CloseTable();
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    static std::vector<char> Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string Dir, Path;
};

TEST_F(FilesAlone, ATableWithoutIndexesReadsBack) {
    TDbfFile t(nullptr);
    t.AssignFileName(Path);
    t.SetMode(faReadOnly);
    t.OpenTable();
    ASSERT_EQ(t.RecordCount(), 1);
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    ASSERT_TRUE(t.ReadRecord(1, rec.data()));
    char name[11] = {};
    ASSERT_TRUE(t.ReadFieldByIndex(0, ftString, rec.data(), name));
    EXPECT_STREQ(name, "first");
}

TEST_F(FilesAlone, IndexUseIsRefusedAndTheFilesStayAsTheyWere) {
    const std::string mdx = Dir + "/t.mdx";
    {
        // A new tag: refused before any file is touched.
        const std::vector<char> before = Bytes(Path);
        TDbfFile t(nullptr);
        t.AssignFileName(Path);
        t.SetMode(faExclusiveOpen);
        t.OpenTable();
        try {
            t.AttachIndex("NAME", "NAME", 0, true);
            FAIL() << "a tag was made without the index layer";
        } catch (const EDbfError& e) {
            EXPECT_NE(std::string(e.what()).find("index layer is not linked"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(t.ProductionIndex(), nullptr);
        t.CloseTable();
        EXPECT_FALSE(std::filesystem::exists(mdx));
        std::vector<char> after = Bytes(Path);
        ASSERT_EQ(after.size(), before.size());
        after[1] = before[1], after[2] = before[2], after[3] = before[3]; // date of the last open
        EXPECT_EQ(after, before);
    }
    // A table whose header declares a production index that exists: the open
    // is refused and the header keeps its flag (byte 28).
    {
        std::vector<char> b = Bytes(Path);
        b[28] = 1;
        std::ofstream(Path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
        std::ofstream(mdx, std::ios::binary).write("x", 1);
        TDbfFile t(nullptr);
        t.AssignFileName(Path);
        t.SetMode(faExclusiveOpen);
        EXPECT_THROW(t.OpenTable(), EDbfError);
        EXPECT_EQ(Bytes(Path), b);
        EXPECT_EQ(Bytes(mdx), std::vector<char>{'x'});
    }
}

} // namespace
