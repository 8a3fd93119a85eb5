// Index files written by other programs (tests/fixtures), real tables and
// key expressions, and files of ours read by an independent reader
// (index_dump of the Debian package libdbd-xbase-perl, when installed).
#include "dbf_idx_fixture.h"

#include "support/test_support.h"

#include <algorithm>
#include <sstream>

namespace idxtest {
namespace {

// Checks index files against two outside references: files built by another program are opened,
// walked and extended, and files built here are dumped by index_dump. A table is opened first,
// because each index file is constructed on it and takes its code page. The expected order comes
// from sorting the records directly, from orders written into the test, or from an earlier walk.
// Rows go through AppendWithKeys, which keeps table and indexes in step, and both are closed
// before the outside reader runs on the files.
std::unique_ptr<TIndexFile> OpenNdx(TDbfFile& table, const std::string& path,
                                    TPagedFileAccess mode = faExclusiveOpen) {
    auto f = std::make_unique<TIndexFile>(&table);
    f->AssignFileName(path);
    f->SetMode(mode);
    f->CodePage = table.CodePage();
    f->OpenIndex();
    return f;
}

std::unique_ptr<TIndexFile> CreateIndex(TDbfFile& table, const std::string& path) {
    return OpenNdx(table, path, faExclusiveCreate);
}

// Appends a record to the table and its keys to the index files, as the
// table's record operations do.
int32_t AppendWithKeys(TDbfFile& table, const std::vector<TIndexFile*>& files,
                       std::vector<uint8_t>& rec) {
    // The whole list is checked before anything is appended, so a violation raised for the second
    // file comes before the table or the first file has gained an entry. The number passed on is
    // the one the new record would get, RecordCount() + 1.
    for (TIndexFile* f : files)
        if (f->InsertWouldViolate(rec.data()))
            f->RaiseKeyViolation(table.RecordCount() + 1, rec.data());
    // The record goes in first because its number is what the index entries point to.
    const int32_t n = table.AppendRecord(rec.data());
    for (TIndexFile* f : files)
        f->InsertRecordKeys(n, rec.data());
    return n;
}

// Record numbers sorted by a per-record key, equal keys by record number.
template <typename Key> std::vector<int32_t> SortedBy(TDbfFile& table, Key key) {
    std::vector<int32_t> order;
    for (int32_t r = 1; r <= table.RecordCount(); ++r)
        order.push_back(r);
    std::vector<uint8_t> buf(static_cast<size_t>(table.RecordSize()));
    // Keys are indexed by record number, which starts at 1, so there is one slot more than there
    // are records and slot 0 stays unused. The element type follows the callable: std::string for
    // character keys, double for numeric ones.
    std::vector<decltype(key(buf.data()))> keys(order.size() + 1);
    for (int32_t r : order) {
        table.ReadRecord(r, buf.data());
        keys[size_t(r)] = key(buf.data());
    }
    // The list starts in ascending record order and the sort is stable, so equal keys stay in
    // record-number order, as the index is expected to hold them.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return keys[size_t(a)] < keys[size_t(b)]; });
    return order;
}

double NumberField(TDbfFile& t, const uint8_t* rec, const char* name) {
    const TDbfFieldDef* def = t.FindFieldDef(name);
    double v = 0;
    t.ReadField(*def, db::ftFloat, rec, &v);
    return v;
}

TEST(IndexInterop, MdxOfAnotherProgram) {
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, "TEST.DBF", {"TEST.MDX"});
    // The index file is opened here, not by the table.
    std::vector<uint8_t> dbf = kt::ReadFile(path);
    // Byte 28 of a dBASE table header flags a production MDX. With it cleared, opening the table
    // does not also open TEST.MDX, which this test opens exclusively itself.
    dbf[28] = 0;
    kt::WriteFile(path, dbf);
    auto table = kt::OpenTable(path, faExclusiveOpen);
    auto file = OpenNdx(*table, dir.File("TEST.MDX"));
    TIndexFile& mdx = *file;
    EXPECT_EQ(mdx.TagNames(), (std::vector<std::string>{"TEST1", "TEST2"}));
    mdx.SelectTagByName("TEST1");
    EXPECT_EQ(mdx.KeyType(), 'C');
    EXPECT_EQ(mdx.KeyLength(), 50);
    EXPECT_EQ(Walk(mdx), (std::vector<int32_t>{3, 1, 2}));
    // The tag is stored as TEST2; the lower-case name checks that the lookup ignores case.
    mdx.SelectTagByName("test2");
    EXPECT_EQ(mdx.KeyType(), 'N');
    EXPECT_EQ(Walk(mdx), (std::vector<int32_t>{1, 3, 2}));
    EXPECT_EQ(Faults(mdx), "");
    // A record appended through the table joins both tags.
    std::vector<uint8_t> rec(static_cast<size_t>(table->RecordSize()));
    table->BlankRecord(rec.data());
    const std::string text = "middle";
    const int32_t num = 12;
    table->WriteField(0, db::ftString, text.c_str(), rec.data());
    table->WriteField(1, db::ftInteger, &num, rec.data());
    EXPECT_EQ(AppendWithKeys(*table, {&mdx}, rec), 4);
    mdx.SelectTagByName("TEST1");
    // In byte order "middle" falls after "0test3" and before "test1", so record 4 comes second. In
    // TEST2 the value 12 likewise falls between records 1 and 3.
    EXPECT_EQ(Walk(mdx), (std::vector<int32_t>{3, 4, 1, 2}));
    mdx.SelectTagByName("TEST2");
    EXPECT_EQ(Walk(mdx), (std::vector<int32_t>{1, 4, 3, 2}));
    EXPECT_EQ(Faults(mdx), "");
    // Closing writes out pages still held in the cache of the exclusive mode and releases the
    // files, so the outside program reads the finished state.
    mdx.CloseIndex();
    table->CloseTable();
    if (kt::Exists("/usr/bin/index_dump")) {
        kt::ToolResult r = kt::RunProgram("/usr/bin/index_dump", {dir.File("TEST.MDX"), "TEST1"});
        EXPECT_EQ(r.ExitCode, 0);
        std::istringstream lines(r.Out);
        std::vector<std::string> first;
        // The key is cut at the first blank, which drops its padding and whatever follows. This
        // works only while the keys themselves contain no blanks; a line without one is kept
        // whole.
        for (std::string l; std::getline(lines, l);)
            first.push_back(l.substr(0, l.find(' ')));
        EXPECT_EQ(first, (std::vector<std::string>{"0test3", "middle", "test1", "test2"}));
    }
}

// Type is both the key type the index must report and the choice of comparison: 'C' sorts by the
// raw field bytes, anything else by the value read as a double. The date index is listed as 'N'
// for that reason.
struct NdxCase {
    const char* Table;
    const char* Index;
    const char* Field;
    char Type;
};

class IndexInteropNdx : public ::testing::TestWithParam<NdxCase> {};

TEST_P(IndexInteropNdx, ReadsAndMaintains) {
    const NdxCase& c = GetParam();
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, c.Table, {c.Index});
    auto table = kt::OpenTable(path, faExclusiveOpen);
    auto ndx = OpenNdx(*table, dir.File(c.Index));
    EXPECT_EQ(ndx->KeyType(), c.Type);
    std::vector<int32_t> expected;
    if (c.Type == 'C') {
        const TDbfFieldDef* def = table->FindFieldDef(c.Field);
        expected = SortedBy(*table, [&](const uint8_t* rec) {
            // The full field width is taken, trailing blanks included. std::string compares chars
            // as unsigned bytes, so bytes above 127 sort after ASCII.
            return std::string(reinterpret_cast<const char*>(rec) + def->RecordOffset,
                               size_t(def->Size()));
        });
    } else {
        expected =
            SortedBy(*table, [&](const uint8_t* rec) { return NumberField(*table, rec, c.Field); });
    }
    EXPECT_EQ(Walk(*ndx), expected);
    EXPECT_EQ(Faults(*ndx), "");
    // New keys go into the tree the other program built.
    TIndexFile& f = *ndx;
    std::vector<uint8_t> rec(static_cast<size_t>(table->RecordSize()));
    for (int i = 0; i < 40; ++i) {
        // Existing records are copied, so the new entries repeat keys already in the tree. The
        // modulus grows with each append: pass 0 reads record 1, and pass 1 reads record 38 if the
        // table then has more than 37 records. The table must not be empty, or the remainder
        // divides by zero.
        table->ReadRecord(1 + (i * 37) % table->RecordCount(), rec.data());
        AppendWithKeys(*table, {&f}, rec);
    }
    EXPECT_EQ(Faults(f), "");
    EXPECT_EQ(Walk(f).size(), size_t(table->RecordCount()));
    f.CloseIndex();
    table->CloseTable();
    if (kt::Exists("/usr/bin/index_dump")) {
        kt::ToolResult r = kt::RunProgram("/usr/bin/index_dump", {"--n", dir.File(c.Index), ""});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        // The expected order was taken before the loop, so the 40 appended records are added to
        // its size. On failure only the last 300 characters of the dump are shown.
        EXPECT_NE(r.Out.find("Total records: " + std::to_string(expected.size() + 40)),
                  std::string::npos)
            << r.Out.substr(r.Out.size() > 300 ? r.Out.size() - 300 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IndexInteropNdx,
                         ::testing::Values(NdxCase{"ndx-char.dbf", "ndx-char.ndx", "V1", 'C'},
                                           NdxCase{"ndx-num.dbf", "ndx-num.ndx", "FIELD1", 'N'},
                                           NdxCase{"ndx-date.dbf", "ndx-date.ndx", "FIELD1", 'N'}),
                         [](const auto& i) { return kt::ParamName({i.param.Index}); });

// Files made here, read by the independent reader.
TEST(IndexInterop, OurFilesReadByIndexDump) {
    if (!kt::Exists("/usr/bin/index_dump")) GTEST_SKIP() << "index_dump is not installed";
    kt::TempDir dir;
    auto table = kt::CreateTable(dir.File("ours.dbf"), tfDBase4,
                                 {{"NAME", 'C', 12}, {"QTY", 'N', 8}, {"WHEN", 'D', 8}});
    auto mdxFile = CreateIndex(*table, dir.File("ours.mdx"));
    mdxFile->AddTag("NAME", "byname", 0);
    mdxFile->AddTag("QTY", "byqty", ixDescending);
    auto ndxFile = CreateIndex(*table, dir.File("ours.ndx"));
    ndxFile->AddTag("QTY", "", 0);
    std::vector<uint8_t> rec(static_cast<size_t>(table->RecordSize()));
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) {
        table->BlankRecord(rec.data());
        // 7919 shares no factor with 1000, so the 500 names are all different: n0, n919, n838 and
        // so on. They have no leading zeros, so their key order differs from their numeric order.
        std::string name = "n" + std::to_string((i * 7919) % 1000);
        // Quantities run from -300 to 476 and do not repeat, since 31 and 777 share no factor and
        // 500 is below 777. Negative keys are thus covered, and no ties can make the order
        // ambiguous.
        int32_t qty = (i * 31) % 777 - 300;
        table->WriteField(0, db::ftString, name.c_str(), rec.data());
        table->WriteField(1, db::ftInteger, &qty, rec.data());
        AppendWithKeys(*table, {mdxFile.get(), ndxFile.get()}, rec);
        names.push_back(name);
    }
    mdxFile->SelectTagByName("BYNAME");
    std::vector<int32_t> mdxOrder = Walk(*mdxFile);
    std::vector<int32_t> ndxOrder = Walk(*ndxFile);
    EXPECT_EQ(Faults(*mdxFile), "");
    EXPECT_EQ(Faults(*ndxFile), "");
    mdxFile->CloseIndex();
    ndxFile->CloseIndex();
    table->CloseTable();

    auto dumpRecords = [](const std::vector<std::string>& args) {
        kt::ToolResult r = kt::RunProgram("/usr/bin/index_dump", args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        std::vector<int32_t> recs;
        std::istringstream lines(r.Out);
        for (std::string l; std::getline(lines, l);) {
            // The record number follows the last blank; searching from the end matters because
            // padded keys contain blanks too. Lines without a blank are skipped.
            size_t sp = l.find_last_of(' ');
            if (sp != std::string::npos) recs.push_back(std::atoi(l.c_str() + sp + 1));
        }
        return recs;
    };
    EXPECT_EQ(dumpRecords({dir.File("ours.mdx"), "BYNAME"}), mdxOrder);
    EXPECT_EQ(dumpRecords({dir.File("ours.ndx"), ""}), ndxOrder);

    // Rebuilt at once from the records: nearly full pages, read the same.
    table = kt::OpenTable(dir.File("ours.dbf"), faExclusiveOpen);
    std::vector<uint8_t> buffer(static_cast<size_t>(table->RecordSize()));
    // Each call overwrites the same buffer, so a returned row is valid only until the next call. A
    // failed read gives a null pointer.
    auto read = [&](int32_t n) -> const uint8_t* {
        return table->ReadRecord(n, buffer.data()) ? buffer.data() : nullptr;
    };
    for (const char* name : {"ours.mdx", "ours.ndx"}) {
        auto f = OpenNdx(*table, dir.File(name));
        // The file is emptied with no single tag selected, and updates are opened to all tags, so
        // one bulk pass refills both MDX tags. The tag definitions survive, as tag 0 can be
        // selected afterwards without another AddTag.
        f->SelectTag(-1);
        f->InitializeFile();
        f->SetUpdateSelectedOnly(false);
        f->BulkInsertRecordKeys(table->RecordCount(), read);
        f->SelectTag(0);
        EXPECT_EQ(Walk(*f), f->IsMdx() ? mdxOrder : ndxOrder) << name;
        EXPECT_EQ(Faults(*f), "") << name;
        f->CloseIndex();
    }
    table->CloseTable();
    EXPECT_EQ(dumpRecords({dir.File("ours.mdx"), "BYNAME"}), mdxOrder);
    EXPECT_EQ(dumpRecords({dir.File("ours.ndx"), ""}), ndxOrder);
}

} // namespace
} // namespace idxtest
