/*
 * Checks the table file layer against exact bytes. Tables are assembled byte by byte, created
 * through the engine or copied from sample files into a temporary directory, then opened, and the
 * header, the field definitions, the decoded values and the file left on disk are compared with
 * what is expected. Many checks are tables of cases run by one test body. The value tests work
 * without a file: they describe the fields only and pass record buffers to the reading and writing
 * methods directly. Before a file is read back the table is usually closed, so that pending writes
 * have reached it.
 */
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxfile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace dbf;
using namespace db;
using kt::RawField;
using kt::RawTable;

// Brings a text to exactly n characters: a shorter one gets blanks on the right, a longer one is
// cut.
std::string Pad(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

// Reads one field as text. The buffer has one byte more than the field for the zero that ends the
// string, and a field without a value comes back as "<null>", so that tests can tell it from an
// empty text.
std::string FieldString(const TDbfFile& t, int index, const uint8_t* record) {
    std::vector<char> buf(static_cast<size_t>(t.FieldDefs().Items(index).Size()) + 1, 'X');
    if (!t.ReadFieldByIndex(index, ftString, record, buf.data())) return "<null>";
    return buf.data();
}

void Today(int& y, int& m, int& d) {
    rtl::LocalDate(y, m, d);
}

// ------------------------------------------------------------------ format detection

struct DetectCase {
    const char* Name;
    uint8_t Version;
    uint8_t Language;
    bool Valid;
    // Compared only when Valid is true; the rows that must be refused hold a filler here.
    TTableFormat Format;
};

// GoogleTest finds this overload by argument lookup and prints the name of a case in its messages
// in place of the raw bytes of the struct.
void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.Name;
}

class TableDetection : public ::testing::TestWithParam<DetectCase> {};

// Builds a table of one record around the version and language bytes of the case. A valid pair
// must open with the expected format and give back the text "hello"; an invalid one must raise the
// general error and leave the file as it was.
TEST_P(TableDetection, VersionAndLanguageByteChooseTheFormat) {
    const DetectCase& c = GetParam();
    RawTable raw;
    raw.Version = c.Version;
    raw.Language = c.Language;
    raw.Fields = {{"NAME", 'C', 5}};
    raw.Records = {" hello"};
    // The FoxPro versions in the list get 263 bytes of extra header space. The low three bits pick
    // out 0x02 and 0xF5 (both 2 or 5), while 0x30 and 0x31 have 0 and 1 there and must be named
    // one by one.
    if ((c.Version & 7) == 2 || (c.Version & 7) == 5 || c.Version == 0x30 || c.Version == 0x31)
        raw.Extra = 263;
    if (raw.Seven()) raw.LanguageName = "DB437US0";
    kt::TempDir dir;
    std::string path = dir.File("t.dbf");
    std::vector<uint8_t> bytes = raw.Bytes();
    kt::WriteFile(path, bytes);
    if (!c.Valid) {
        try {
            kt::OpenTable(path);
            // Reached only if the open did not raise an error. ADD_FAILURE records the failure
            // without leaving the function, so the comparison of the file below still runs.
            ADD_FAILURE() << "opened";
        } catch (const EDbfError& e) {
            EXPECT_STREQ(e.what(), "Invalid DBF file.");
        }
        EXPECT_EQ(kt::ReadFile(path), bytes);
        return;
    }
    auto t = kt::OpenTable(path);
    EXPECT_EQ(t->TableFormat(), c.Format);
    EXPECT_EQ(t->FieldDefs().TableFormat, c.Format);
    EXPECT_FALSE(t->OpenRefused());
    ASSERT_EQ(t->RecordCount(), 1);
    ASSERT_EQ(t->FieldDefs().Count(), 1);
    // RecordSize counts the deletion flag, so the buffer here is six bytes: the flag and the five
    // characters of the field.
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    ASSERT_TRUE(t->ReadRecord(1, rec.data()));
    EXPECT_EQ(FieldString(*t, 0, rec.data()), "hello");
}

// The version bytes 0x03 and 0x8B appear twice, because for them the language byte decides: zero
// gives dBase III, any of the other values used here gives dBase IV. The last argument names each
// test after its case, so the names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Dbf, TableDetection,
    ::testing::Values(DetectCase{"VisualFoxPro30", 0x30, 0, true, tfFoxPro},
                      DetectCase{"VisualFoxPro31", 0x31, 0x03, true, tfFoxPro},
                      DetectCase{"FoxPro02", 0x02, 0, true, tfFoxPro},
                      DetectCase{"FoxProF5", 0xF5, 0, true, tfFoxPro},
                      DetectCase{"Plain03NoLanguage", 0x03, 0, true, tfDBase3},
                      DetectCase{"Plain03WithLanguage", 0x03, 0x57, true, tfDBase4},
                      DetectCase{"Memo8BNoLanguage", 0x8B, 0, true, tfDBase3},
                      DetectCase{"Memo8BWithLanguage", 0x8B, 0x1B, true, tfDBase4},
                      DetectCase{"Memo83", 0x83, 0, true, tfDBase3},
                      DetectCase{"Seven04", 0x04, 0, true, tfDBase7},
                      DetectCase{"Seven8C", 0x8C, 0, true, tfDBase7},
                      DetectCase{"Zero", 0x00, 0, false, tfDBase4},
                      DetectCase{"One", 0x01, 0x57, false, tfDBase4},
                      DetectCase{"Six", 0x06, 0, false, tfDBase4},
                      DetectCase{"Seven07", 0x07, 0, false, tfDBase4}),
    [](const auto& info) { return std::string(info.param.Name); });

// ------------------------------------------------------------------ opening

TEST(TableOpen, RecordCountLargerThanTheFileIsCorrectedAndStored) {
    // Both writing modes must correct the count. The file holds three records of four bytes each
    // while its header claims five, so the number has to come from the length of the file.
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
        RawTable raw;
        raw.Language = 0x57;
        raw.Fields = {{"N", 'N', 3}};
        raw.Records = {"  1", "  2", "  3"};
        // Puts the deletion flag in front of each record; a blank means that the record is not
        // deleted.
        for (auto& r : raw.Records)
            r = " " + r;
        raw.ClaimedCount = 5;
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, raw.Bytes());
        auto t = kt::OpenTable(path, mode);
        EXPECT_EQ(t->RecordCount(), 3);
        // The count is a 32-bit little-endian number at offset 4. It is checked in the header held
        // in memory first and in the file after closing, since either could be right without the
        // other.
        EXPECT_EQ(rtl::GetLE32(t->Header() + 4), 3u);
        t->CloseTable();
        std::vector<uint8_t> after = kt::ReadFile(path);
        EXPECT_EQ(rtl::GetLE32(&after[4]), 3u) << "mode " << int(mode);
        int y, m, d;
        Today(y, m, d);
        EXPECT_EQ(after[1], y - 1900); // opening a dBase table stamps the date
        EXPECT_EQ(after[2], m);
        EXPECT_EQ(after[3], d);
    }
}

TEST(TableOpen, HeaderAndRecordSizeZeroRefuseSilently) {
    // One round has a header size of zero, the other a record size of zero. Neither raises an
    // error: the open returns with OpenRefused set, and the counts and sizes all read as zero, so
    // a caller must look at that flag.
    for (bool headerZero : {true, false}) {
        RawTable raw;
        raw.Fields = {{"N", 'C', 3}};
        raw.Records = {"    "};
        if (headerZero)
            raw.HeaderSize = 0;
        else
            raw.RecordSizeOverride = 0;
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, raw.Bytes());
        auto t = kt::OpenTable(path);
        EXPECT_TRUE(t->OpenRefused());
        EXPECT_EQ(t->RecordCount(), 0);
        EXPECT_EQ(t->HeaderSize(), 0);
        EXPECT_EQ(t->RecordSize(), 0);
    }
}

// The top bit of the version byte, 0x80, says that the table has a memo file. For dBase tables the
// open brings it in line with the fields and stores it: 0x83 without a memo field becomes 0x03,
// and 0x03 with one becomes 0x83.
TEST(TableOpen, MemoBitFollowsTheBlobFields) {
    struct Case {
        uint8_t Version;
        RawField Field;
        uint8_t Expected;
        bool NullMemo;
    } cases[] = {
        {0x83, {"NAME", 'C', 10}, 0x03, false}, // bit set without any blob field: cleared
        {0x03, {"NOTE", 'M', 10}, 0x83, true},  // blob field, .dbt missing: null memo file
        {0x8B, {"NOTE", 'M', 10}, 0x8B, true},
        {0xF5, {"NAME", 'C', 10}, 0xF5, false}, // FoxPro version bytes are left alone
    };
    for (const Case& c : cases) {
        RawTable raw;
        raw.Version = c.Version;
        // Gives the rows 0x83 and 0x8B a language byte and leaves 0x03 and 0xF5 without one.
        raw.Language = (c.Version & 7) == 3 && c.Version != 0x03 ? 0x57 : 0;
        raw.Fields = {c.Field};
        raw.Records = {" " + std::string(10, ' ')};
        if (c.Version == 0xF5) raw.Extra = 263;
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, raw.Bytes());
        auto t = kt::OpenTable(path);
        EXPECT_EQ(t->Header()[0], c.Expected) << std::hex << int(c.Version);
        EXPECT_EQ(kt::ReadFile(path)[0], c.Expected);
        // A memo file object exists exactly when the table has a blob field, even if the file
        // itself is missing.
        EXPECT_EQ(t->MemoFile() != nullptr, t->HasBlobField());
        if (c.NullMemo) {
            EXPECT_NE(dynamic_cast<TNullMemoFile*>(t->MemoFile()), nullptr);
        }
        // Opening a table whose memo file is missing must not create one as a side effect.
        EXPECT_FALSE(kt::Exists(dir.File("t.dbt")));
    }
}

// The header says that there is a production index, but no such file exists. Without a handler, or
// when the handler agrees, the link is removed and byte 28 becomes 0. When the handler declines,
// the table is refused and byte 28 stays 1, so the link is still there for a later open.
TEST(TableOpen, MissingProductionIndexUnlinksOrRefuses) {
    RawTable raw;
    raw.Language = 0x57;
    raw.ProductionFlag = 1;
    raw.Fields = {{"NAME", 'C', 4}};
    raw.Records = {" abcd"};
    struct Case {
        bool Handler, DeleteLink, Refused;
        uint8_t Byte28;
    } cases[] = {{false, true, false, 0}, {true, true, false, 0}, {true, false, true, 1}};
    for (const Case& c : cases) {
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, raw.Bytes());
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faSharedOpen);
        int calls = 0;
        TDbfOpenOptions options;
        if (c.Handler)
            options.OnIndexMissing = [&](bool& deleteLink) {
                ++calls;
                // The handler finds the answer already set to true, so a handler that leaves it
                // alone gets the same result as having none: the link is removed.
                EXPECT_TRUE(deleteLink);
                deleteLink = c.DeleteLink;
            };
        t.OpenTable(options);
        EXPECT_EQ(calls, c.Handler ? 1 : 0);
        EXPECT_EQ(t.OpenRefused(), c.Refused);
        EXPECT_EQ(kt::ReadFile(path)[28], c.Byte28);
    }
}

// A table copied from a system whose file names ignore case keeps its
// companions under upper-case extensions.
TEST(TableOpen, UpperCaseCompanionFilesAreFound) {
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, "TEST.DBF", {"TEST.MDX"});
    auto t = kt::OpenTable(path);
    EXPECT_FALSE(t->OpenRefused());
    EXPECT_EQ(kt::ReadFile(path)[28], 1); // the production index stays linked

    std::string fox = kt::CopyFixture(dir, "afox5.dbf", {"afox5.FPT"});
    auto f = kt::OpenTable(fox);
    // Both checks are needed: a missing memo file also gives an object that is not null, only of
    // the type TNullMemoFile. The second line shows that the upper-case file was really found.
    ASSERT_NE(f->MemoFile(), nullptr);
    EXPECT_EQ(dynamic_cast<TNullMemoFile*>(f->MemoFile()), nullptr);
}

// ------------------------------------------------------------------ creating

TEST(TableCreate, DBaseFourExampleWithTheDefaultLanguage) {
    // Fixes the code pages and the locale for the life of this object, so that the default
    // language of the new table does not depend on the machine. The table takes 850 and the
    // language byte 0x0E from it.
    kt::ScopedLocaleFacts french(1252, 850, 0x040C);
    kt::TempDir dir;
    std::string path = dir.File("k.dbf");
    auto t =
        kt::CreateTable(path, tfDBase4, {{"date", 'D', 8}, {"heure", 'C', 8}, {"pas", 'N', 3}});
    EXPECT_EQ(t->LanguageId(), 0x0E);
    EXPECT_EQ(t->DeclaredCodePage(), 850);
    EXPECT_EQ(t->CodePage(), 850);
    // The header is 32 bytes, three descriptors of 32 and one terminator, 129 in all. A record is
    // the deletion flag and the widths 8, 8 and 3, that is 20, and the last field starts at 1 + 8
    // + 8 = 17.
    EXPECT_EQ(t->HeaderSize(), 129);
    EXPECT_EQ(t->RecordSize(), 20);
    EXPECT_EQ(t->RecordCount(), 0);
    ASSERT_EQ(t->FieldDefs().Count(), 3);
    EXPECT_EQ(t->FieldDefs().Items(1).FieldName, "HEURE");
    EXPECT_EQ(t->FieldDefs().Items(2).RecordOffset, 17);
    t->CloseTable();

    std::vector<uint8_t> b = kt::ReadFile(path);
    // With no records the file is the 129 bytes of header and the end marker 0x1A checked below.
    ASSERT_EQ(b.size(), 130u);
    int y, m, d;
    Today(y, m, d);
    EXPECT_EQ(b[0], 0x03);
    EXPECT_EQ(b[1], y - 1900);
    EXPECT_EQ(b[2], m);
    EXPECT_EQ(b[3], d);
    EXPECT_EQ(rtl::GetLE32(&b[4]), 0u);
    EXPECT_EQ(rtl::GetLE16(&b[8]), 129);
    EXPECT_EQ(rtl::GetLE16(&b[10]), 20);
    EXPECT_EQ(b[28], 0);
    EXPECT_EQ(b[29], 0x0E);
    // The first descriptor: eleven bytes of name filled up with zeros ("DATE"), the type letter D,
    // four zero bytes, then the width 8 at offset 16 and the decimals at offset 17. The checks
    // below use the same offsets in the descriptors at 64 and 96.
    EXPECT_EQ(kt::Hex(&b[32], 20), "44 41 54 45 00 00 00 00 00 00 00 44 00 00 00 00 08 00 00 00");
    EXPECT_EQ(b[64 + 11], 'C');
    EXPECT_EQ(b[64 + 16], 8);
    EXPECT_EQ(b[96 + 11], 'N');
    EXPECT_EQ(b[96 + 16], 3);
    EXPECT_EQ(b[96 + 17], 0);
    EXPECT_EQ(b[128], 0x0D);
    EXPECT_EQ(b[129], 0x1A);

    auto r = kt::OpenTable(path);
    EXPECT_EQ(r->TableFormat(), tfDBase4);
    EXPECT_EQ(r->LanguageId(), 0x0E);
    EXPECT_EQ(r->CodePage(), 850);
    EXPECT_EQ(r->FieldDefs().Items(0).FieldType(), ftDate);
    // The file stores only the letter N and the width. On reading, three digits without decimals
    // become a small integer.
    EXPECT_EQ(r->FieldDefs().Items(2).FieldType(), ftSmallint);
}

// A table's text must be in the same code page in the session that created
// it and in every later one.
TEST(TableCreate, CodePageIsTheSameAfterReopening) {
    kt::ScopedLocaleFacts french(1252, 850, 0x040C);
    // The four formats record their language in different ways, so the code page is compared
    // across a close and a new open for each of them.
    for (TTableFormat f : {tfDBase3, tfDBase4, tfDBase7, tfFoxPro}) {
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        auto t = kt::CreateTable(path, f, {{"NAME", 'C', 8}});
        int created = t->CodePage();
        t->CloseTable();
        auto r = kt::OpenTable(path);
        EXPECT_EQ(r->CodePage(), created) << "format " << int(f);
    }
}

// In this format the header starts with 68 bytes and each descriptor takes 48, so the second one
// is at 116. The name has 32 bytes, of which the last stays zero, and the type letter follows at
// offset 32 with the width after it.
TEST(TableCreate, DBaseSevenLanguageNameAndLongFieldNames) {
    kt::ScopedLocaleFacts french(1252, 850, 0x040C);
    kt::TempDir dir;
    std::string path = dir.File("s.dbf");
    std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789wxyz";
    auto t = kt::CreateTable(path, tfDBase7, {{name40, 'C', 5}, {"n", 'I', 4}});
    EXPECT_EQ(t->HeaderSize(), 68 + 2 * 48 + 1);
    t->CloseTable();
    std::vector<uint8_t> b = kt::ReadFile(path);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[32]), 8), "DB850FR0");
    // The language name has eight characters and must be followed by a zero byte.
    EXPECT_EQ(b[40], 0);
    EXPECT_EQ(b[68 + 31], 0); // 31 characters at most
    EXPECT_EQ(b[68 + 32], 'C');
    EXPECT_EQ(b[68 + 33], 5);
    EXPECT_EQ(b[116 + 32], 'I');
    auto r = kt::OpenTable(path);
    EXPECT_EQ(r->TableFormat(), tfDBase7);
    EXPECT_EQ(r->LanguageName(), "DB850FR0");
    EXPECT_EQ(r->DeclaredCodePage(), 850);
    EXPECT_EQ(r->LanguageId(), 0x0E);
    EXPECT_EQ(r->FieldDefs().Items(0).FieldName, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    // The lookup ignores case: the name is stored in upper case and is asked for in lower case. It
    // must be the cut name of 31 characters, as that is all the file holds.
    EXPECT_NE(r->FindFieldDef("abcdefghijklmnopqrstuvwxyz01234"), nullptr);
    EXPECT_EQ(r->FieldDefs().Items(1).FieldType(), ftInteger);
}

TEST(TableCreate, NamesAreCutToTenCharactersBeforeSeven) {
    kt::TempDir dir;
    std::string path = dir.File("t.dbf");
    // The table is closed at once, so that the check works on the name read back from the file and
    // not on the one held by the creating object.
    kt::CreateTable(path, tfDBase4, {{"verylongfieldname", 'C', 5}})->CloseTable();
    auto r = kt::OpenTable(path);
    EXPECT_EQ(r->FieldDefs().Items(0).FieldName, "VERYLONGFI");
}

TEST(TableCreate, FoxProWideCharacterField) {
    kt::TempDir dir;
    std::string path = dir.File("f.dbf");
    auto t = kt::CreateTable(path, tfFoxPro, {{"TEXT", 'C', 300}, {"N", 'N', 5}});
    // 32 bytes, two descriptors of 32, the terminator and the 263 extra bytes make 360. The record
    // has 1 + 300 + 5 = 306 bytes.
    EXPECT_EQ(t->HeaderSize(), 32 + 2 * 32 + 1 + 263);
    EXPECT_EQ(t->RecordSize(), 306);
    t->CloseTable();
    std::vector<uint8_t> b = kt::ReadFile(path);
    EXPECT_EQ(b[0], 0x30);
    // A width of 300 does not fit one byte. The low part goes to the width byte and the high part
    // to the byte of the decimals: 1 x 256 + 44. Reading must put them together again and report
    // no decimals, as checked further down.
    EXPECT_EQ(b[32 + 16], 44);
    EXPECT_EQ(b[32 + 17], 1);
    EXPECT_EQ(rtl::GetLE32(&b[32 + 12]), 1u); // FoxPro keeps each field's offset
    EXPECT_EQ(rtl::GetLE32(&b[64 + 12]), 301u);
    EXPECT_EQ(b[96], 0x0D);
    auto r = kt::OpenTable(path);
    EXPECT_EQ(r->FieldDefs().Items(0).Size(), 300);
    EXPECT_EQ(r->FieldDefs().Items(0).Precision(), 0);
    EXPECT_EQ(r->FieldDefs().Items(1).RecordOffset, 301);
}

// Creates a table for each row, closes it and looks at the first byte of the file and at the memo
// file beside it. The table is then opened again, which must give the same format and field count
// and must not change the version byte.
TEST(TableCreate, VersionByteByFormatAndFieldTypes) {
    struct Case {
        const char* Name;
        TTableFormat Format;
        std::vector<kt::FieldSpec> Fields;
        uint8_t Version;
        const char* Memo; // memo file created, or null
    } cases[] = {
        {"dBase III", tfDBase3, {{"A", 'C', 5}}, 0x03, nullptr},
        {"dBase III memo", tfDBase3, {{"A", 'C', 5}, {"M", 'M', 10}}, 0x83, "t.dbt"},
        {"dBase IV memo", tfDBase4, {{"M", 'M', 10}}, 0x8B, "t.dbt"},
        {"dBase VII", tfDBase7, {{"A", 'C', 5}}, 0x04, nullptr},
        {"dBase VII blob", tfDBase7, {{"B", 'B', 10}}, 0x8C, "t.dbt"},
        // Every FoxPro table has the 263-byte backlink, so its version byte
        // is that of the later FoxPro format; an auto-increment field raises it.
        {"FoxPro", tfFoxPro, {{"A", 'C', 5}, {"N", 'N', 5}}, 0x30, nullptr},
        {"FoxPro memo", tfFoxPro, {{"A", 'C', 5}, {"M", 'M', 4}}, 0x30, "t.fpt"},
        {"FoxPro double", tfFoxPro, {{"B", 'B', 8}}, 0x30, nullptr},
        {"FoxPro integer", tfFoxPro, {{"I", 'I', 4}}, 0x30, nullptr},
        {"FoxPro integer memo", tfFoxPro, {{"I", 'I', 4}, {"M", 'M', 4}}, 0x30, "t.fpt"},
        {"FoxPro nullflags memo", tfFoxPro, {{"M", 'M', 4}, {"_NULLFLAGS", '0', 1}}, 0x30, "t.fpt"},
        {"FoxPro order double", tfFoxPro, {{"O", 'O', 8}}, 0x30, nullptr},
        {"FoxPro time", tfFoxPro, {{"T", 'T', 8}}, 0x30, nullptr},
        {"FoxPro currency", tfFoxPro, {{"Y", 'Y', 8}}, 0x30, nullptr},
        {"FoxPro autoinc", tfFoxPro, {{"A", 'C', 2}, {"P", '+', 4}}, 0x31, nullptr},
        {"FoxPro autoinc later", tfFoxPro, {{"Y", 'Y', 8}, {"P", '+', 4}}, 0x31, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        auto t = kt::CreateTable(path, c.Format, c.Fields);
        t->CloseTable();
        EXPECT_EQ(kt::ReadFile(path)[0], c.Version);
        // Both extensions are tested in each row, so a memo file with the wrong extension, or one
        // created without need, fails as well as a missing one.
        for (const char* memo : {"t.dbt", "t.fpt"})
            EXPECT_EQ(kt::Exists(dir.File(memo)), c.Memo && std::strcmp(c.Memo, memo) == 0) << memo;
        auto r = kt::OpenTable(path);
        EXPECT_EQ(r->TableFormat(), c.Format);
        EXPECT_EQ(r->FieldDefs().Count(), static_cast<int>(c.Fields.size()));
        EXPECT_EQ(kt::ReadFile(path)[0], c.Version); // reopening keeps it
    }
}

TEST(TableCreate, DefinitionsTooLargeForTheHeaderAreRefused) {
    // 2100 descriptors of 32 bytes with the 32 bytes before them and the terminator make 67233,
    // more than a 16-bit size can hold.
    std::vector<kt::FieldSpec> many;
    for (int i = 0; i < 2100; ++i)
        many.push_back({"F" + std::to_string(i), 'C', 1});
    // Here the header is small enough, but 300 fields of 250 characters and the deletion flag make
    // a record of 75001 bytes.
    std::vector<kt::FieldSpec> wide;
    for (int i = 0; i < 300; ++i)
        wide.push_back({"W" + std::to_string(i), 'C', 250});
    struct Case {
        const std::vector<kt::FieldSpec>* Fields;
        const char* Message;
    } cases[] = {
        {&many,
         "Cannot create table: a header of 67233 bytes exceeds the format's limit of 65535."},
        {&wide,
         "Cannot create table: a record of 75001 bytes exceeds the format's limit of 65535."}};
    for (const Case& c : cases) {
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        try {
            kt::CreateTable(path, tfDBase4, *c.Fields);
            // Turns a creation that went through into a failure, as no exception would otherwise
            // leave the test green.
            ADD_FAILURE() << "created";
        } catch (const EDbfError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

// ------------------------------------------------------------------ damaged files

struct DamageCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    // The full text of the error, compared as it stands, so a change of wording in the engine must
    // be repeated here.
    std::string Message;
};

// Each case starts from a copy of the same good table and spoils one thing. The names become parts
// of test names, so they must be unique and hold no blanks or punctuation.
std::vector<DamageCase> DamageCases() {
    std::vector<DamageCase> out;
    RawTable good;
    good.Language = 0x57;
    good.Fields = {{"NAME", 'C', 10}, {"N", 'N', 5}};
    good.Records = {" " + Pad("abc", 10) + "   12"};
    std::vector<uint8_t> bytes = good.Bytes();

    // The header of the good table is 32 + 2 x 32 + 1 = 97 bytes. The first cut, at 50, falls into
    // the first descriptor (32 to 63), the second, at 70, into the one after it (64 to 95).
    out.push_back(
        {"TruncatedInTheDescriptors", {bytes.begin(), bytes.begin() + 50}, "Invalid DBF file."});
    out.push_back({"TruncatedAfterTheFirstDescriptor",
                   {bytes.begin(), bytes.begin() + 70},
                   "Invalid DBF file."});
    RawTable t = good;
    // Even the fixed part of the header takes 32 bytes, so a size of 20 leaves no room for a
    // descriptor.
    t.HeaderSize = 20;
    out.push_back({"HeaderSmallerThanItsFixedPart", t.Bytes(),
                   "Invalid DBF file: header size 20 does not fit the field descriptors."});
    t = good;
    // The fields need 1 + 10 + 5 = 16 bytes, twice what the header now states.
    t.RecordSizeOverride = 8;
    out.push_back({"FieldRunsPastTheRecord", t.Bytes(),
                   "Invalid DBF file: record size 8 does not match the fields (16)."});
    t = good;
    t.Fields[1].Type = 'X';
    out.push_back({"UnknownTypeLetter", t.Bytes(), "Invalid DBF file."});
    t = good;
    t.Fields[0].Name = "";
    out.push_back({"EmptyName", t.Bytes(), "Invalid DBF file."});
    t = good;
    // An integer field is stored in four bytes; with a width of two its value would reach into
    // whatever follows.
    t.Fields = {{"I", 'I', 2}};
    t.Records = {"   "};
    out.push_back({"BinaryFieldNarrowerThanItsValue", t.Bytes(), "Invalid DBF file."});
    t = good;
    t.Version = 0x30;
    t.Extra = 263;
    t.Fields.clear();
    // Nine fields that may be null (flag 0x02) need nine bits, but the flags field added after
    // them is one byte wide and has eight.
    for (int i = 0; i < 9; ++i)
        t.Fields.push_back({"F" + std::to_string(i), 'C', 1, 0, 0x02});
    t.Fields.push_back({"_NullFlags", '0', 1, 0, 0x05});
    t.Records = {std::string(11, ' ')};
    out.push_back({"MoreNullableFieldsThanNullBits", t.Bytes(), "Invalid DBF file."});
    t = good;
    t.Version = 0x00;
    out.push_back({"VersionZero", t.Bytes(), "Invalid DBF file."});
    // dBase II: another layout altogether.
    out.push_back({"DBaseTwo", kt::ReadFile(kt::FixturePath("dbase_02.dbf")), "Invalid DBF file."});
    // 4096 descriptors do not fit a 16-bit header size: the stored size wraps.
    t = good;
    // The true header size is 32 + 4096 x 32 + 1 = 131105. Modulo 65536 this leaves 33, a header
    // without any descriptor, so the fields seem to take one byte, the deletion flag, against a
    // record size of 4097.
    t.Fields.clear();
    for (int i = 0; i < 4096; ++i)
        t.Fields.push_back({"F" + std::to_string(i), 'C', 1});
    t.Records = {std::string(4097, ' ')};
    out.push_back({"FourThousandNinetySixDescriptors", t.Bytes(),
                   "Invalid DBF file: record size 4097 does not match the fields (1)."});
    return out;
}

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.Name;
}

class TableDamage : public ::testing::TestWithParam<DamageCase> {};

// Opens each damaged file in three modes, read-only among them, and expects the same message in
// each. The files are built or read before the tests run, so every mode starts from a new copy.
TEST_P(TableDamage, ClearErrorAndTheFileUntouched) {
    const DamageCase& c = GetParam();
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen, faReadOnly}) {
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, c.Bytes);
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(mode);
        try {
            t.OpenTable();
            ADD_FAILURE() << "opened in mode " << int(mode) << " with " << t.FieldDefs().Count()
                          << " fields";
        } catch (const EDbfError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        // A failed open must leave the object inactive, and closing it afterwards must do no harm,
        // neither by an exception nor by writing to the file.
        EXPECT_FALSE(t.Active());
        t.CloseTable();
        EXPECT_EQ(kt::ReadFile(path), c.Bytes) << "mode " << int(mode);
    }
}

INSTANTIATE_TEST_SUITE_P(Dbf, TableDamage, ::testing::ValuesIn(DamageCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// A header that contradicts its file is never written: a mode that may write
// refuses the table with the damage text and leaves every byte as it was; a
// read-only open reads what can be read and says what is wrong.
struct ContradictionCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    // What a read-only open reports as its warning. The writing modes raise the same text, except
    // for the cases about the deletion flag, where the test below puts in another one.
    std::string Message;
    int32_t ReadOnlyCount;              // records a read-only open sees
    std::vector<std::string> LastField; // the last field of each record, read-only
};

// Four 254-character fields under a record size of 1016 (the deletion flag
// not counted), the records written whole: 1 + 4 x 254 bytes each.
RawTable ShortRecordTable(const std::vector<std::vector<std::string>>& rows) {
    RawTable raw;
    raw.Language = 0x57;
    for (const char* n : {"F1", "F2", "F3", "F4"})
        raw.Fields.push_back({n, 'C', 254});
    // The four fields take 1016 bytes without the deletion flag and 1017 with it, and the header
    // states the smaller number while each record built below has the larger one.
    raw.RecordSizeOverride = 1016;
    for (const auto& row : rows) {
        std::string r = " ";
        // Each value is filled up with blanks to the 254 characters of its field. A longer value
        // would make the count of blanks wrap around, so the rows must stay within that width.
        for (const std::string& v : row)
            r.append(v).append(254 - v.size(), ' ');
        raw.Records.push_back(r);
    }
    return raw;
}

std::vector<ContradictionCase> ContradictionCases() {
    std::vector<ContradictionCase> out;
    RawTable good;
    good.Language = 0x57;
    good.Fields = {{"A", 'C', 10}};
    good.Records = {" " + Pad("x", 10), " " + Pad("y", 10), " " + Pad("z", 10)};
    // The overwritten size bytes of a header: 65 + 0xFF00 and 11 + 0xFF00.
    std::vector<uint8_t> b = good.Bytes();
    // Byte 9 is the high byte of the header size. The file has 65 + 3 x 11 + 1 = 99 bytes, far
    // less than the 65345 the header now claims, so a read-only open finds no records.
    b[9] = 0xFF;
    out.push_back({"HeaderSizeHighByte",
                   b,
                   "Invalid DBF file: header size 65345 exceeds the file's 99 bytes.",
                   0,
                   {}});
    b = good.Bytes();
    // Byte 11 is the high byte of the record size. No record of 65291 bytes fits into the file, so
    // the count is zero here too.
    b[11] = 0xFF;
    out.push_back({"RecordSizeHighByte",
                   b,
                   "Invalid DBF file: record size 65291 does not match the fields (11).",
                   0,
                   {}});
    // A record one byte longer than its fields: read as the header lays it out.
    RawTable padded = good;
    // The extra '#' added to each record lies after the field, and the values read must be free of
    // it. All three records are found because 12 is also the real distance between them.
    padded.RecordSizeOverride = 12;
    for (auto& r : padded.Records)
        r += "#";
    out.push_back({"RecordLongerThanItsFields",
                   padded.Bytes(),
                   "Invalid DBF file: record size 12 does not match the fields (11).",
                   3,
                   {"x", "y", "z"}});
    // Four 254-character fields in records of 1016 bytes: the writer did not
    // count the deletion flag, so the last field is one character short.
    RawTable shortRecord;
    shortRecord.Language = 0x57;
    for (const char* n : {"F1", "F2", "F3", "F4"})
        shortRecord.Fields.push_back({n, 'C', 254});
    shortRecord.RecordSizeOverride = 1016;
    // Each record has 1 + 3 x 254 + 252 + 1 = 1016 bytes. The '!' is the last byte of the record
    // and the 253rd character of F4, so the expected values show that reading stops neither before
    // nor after the end of the record.
    for (char c : {'p', 'q'})
        shortRecord.Records.push_back(" " + std::string(3 * 254, c) + std::string(252, c) + "!");
    out.push_back({"RecordSizeOneShortOfItsFields",
                   shortRecord.Bytes(),
                   "Invalid DBF file: record size 1016 leaves out the deletion flag; field \"F4\" "
                   "is read as 253 characters and the table cannot be written.",
                   2,
                   {std::string(252, 'p') + "!", std::string(252, 'q') + "!"}});
    // The same header over records 1017 bytes apart, as the file's length
    // shows: the writer left the flag out of the size only.
    RawTable fullStride =
        ShortRecordTable({{"Franconia-Springfield", "#0000ff", "rail-metro", "blue"},
                          {"Vienna", "#ff0000", "rail", "orange"}});
    out.push_back({"RecordSizeOneShortFullStride",
                   fullStride.Bytes(),
                   "Invalid DBF file: record size 1016 leaves out the deletion flag; the records "
                   "are read 1017 bytes apart, as the file's length shows, and the table cannot "
                   "be written.",
                   2,
                   {"blue", "orange"}});
    return out;
}

void PrintTo(const ContradictionCase& c, std::ostream* os) {
    *os << c.Name;
}

class HeaderContradiction : public ::testing::TestWithParam<ContradictionCase> {};

// First both writing modes: the open raises an error and the file keeps its bytes. Then a
// read-only open of a new copy: it succeeds with one warning, sees the expected number of records
// and reads the last field of each, the one that a wrong record size would hurt first.
TEST_P(HeaderContradiction, WritingModesRefuseAndReadOnlyWarns) {
    const ContradictionCase& c = GetParam();
    // A failed write attempt (the command of the report) must not reach the file either.
    std::string writeMessage =
        c.Message.find("leaves out") != std::string::npos
            ? "Invalid DBF file: record size 1016 does not match the fields (1017)."
            : c.Message;
    // A mode that may write does not look for a way to read the records, so it reports only that
    // 1016 and 1017 do not match, without saying how the records lie.
    for (TPagedFileAccess mode : {faSharedOpen, faExclusiveOpen}) {
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        kt::WriteFile(path, c.Bytes);
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(mode);
        try {
            t.OpenTable();
            ADD_FAILURE() << "opened in mode " << int(mode);
        } catch (const EDbfError& e) {
            EXPECT_EQ(std::string(e.what()), writeMessage);
        }
        EXPECT_FALSE(t.Active());
        t.CloseTable();
        EXPECT_EQ(kt::ReadFile(path), c.Bytes) << "mode " << int(mode);
    }
    kt::TempDir dir;
    std::string path = dir.File("t.dbf");
    kt::WriteFile(path, c.Bytes);
    {
        // The inner block destroys the table before the file is compared, so anything written
        // while closing would show as well.
        auto t = kt::OpenTable(path, faReadOnly);
        EXPECT_EQ(t->OpenWarnings(), std::vector<std::string>{c.Message});
        ASSERT_EQ(t->RecordCount(), c.ReadOnlyCount);
        std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
        int last = t->FieldDefs().Count() - 1;
        // Records are numbered from 1 and the expected values from 0. Cases without readable
        // records have an empty list and skip the loop.
        for (int32_t n = 1; n <= static_cast<int32_t>(c.LastField.size()); ++n) {
            ASSERT_TRUE(t->ReadRecord(n, rec.data()));
            EXPECT_EQ(FieldString(*t, last, rec.data()), c.LastField[n - 1]) << "record " << n;
        }
    }
    EXPECT_EQ(kt::ReadFile(path), c.Bytes);
}

INSTANTIATE_TEST_SUITE_P(Dbf, HeaderContradiction, ::testing::ValuesIn(ContradictionCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Another library's test table: the deletion flag left out of the record
// size only. Every record, the deleted first one too, reads whole at the
// full stride. (The independent readers either refuse the header or read it
// at 1016 bytes, shifting every record after the first.)
TEST(RecordSizeOneShort, FullStrideReadsEveryRecordWhole) {
    const std::vector<std::vector<std::string>> rows = {
        {"Ashburn", "#00ff00", "rail", "silver"},
        {"Franconia-Springfield", "#0000ff", "rail-metro", "blue"},
        {"Huntington", "#ffff00", "rail-metro", "yellow"},
        {"Greenbelt", "#00ff00", "rail-metro", "green"},
        {"Glenmont", "#ff0000", "rail-metro", "red"},
        {"Largo", "#ff8000", "rail", "orange"}};
    RawTable raw = ShortRecordTable(rows);
    // Marks the first record as deleted. The flag is the byte that the record size leaves out, so
    // a wrong distance would show in the flags of the later records at once.
    raw.Records[0][0] = '*';
    const std::vector<uint8_t> bytes = raw.Bytes();
    // Confirms the layout the test relies on: 32 + 4 x 32 + 1 = 161 bytes of header, six records
    // of 1017 bytes and one end marker.
    ASSERT_EQ(bytes.size(), 161u + 6 * 1017 + 1);
    kt::TempDir dir;
    const std::string path = dir.File("t.dbf");
    kt::WriteFile(path, bytes);
    {
        auto t = kt::OpenTable(path, faReadOnly);
        ASSERT_EQ(t->OpenWarnings().size(), 1u);
        // The table reports the distance it really uses, 1017, and not the 1016 of the header. The
        // record buffer below depends on this.
        EXPECT_EQ(t->RecordSize(), 1017);
        ASSERT_EQ(t->RecordCount(), 6);
        std::vector<uint8_t> rec(1017);
        for (int32_t n = 1; n <= 6; ++n) {
            ASSERT_TRUE(t->ReadRecord(n, rec.data()));
            EXPECT_EQ(rec[0], n == 1 ? '*' : ' ') << "record " << n;
            // With a distance one byte too small, each further record would be read one more byte
            // too early, so all four fields of all six records are compared.
            for (int f = 0; f < 4; ++f)
                EXPECT_EQ(FieldString(*t, f, rec.data()), rows[n - 1][f]) << "record " << n;
        }
    }
    EXPECT_EQ(kt::ReadFile(path), bytes);
}

// When the file's length proves neither stride (the header's count of
// records at 1016 or 1017 bytes, and at most an end marker), which records
// lie where is not known: every mode refuses and the file stays as it was.
TEST(RecordSizeOneShort, LengthProvingNeitherStrideIsRefused) {
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
    };
    std::vector<Case> cases;
    RawTable raw = ShortRecordTable({{"a", "b", "c", "d"}, {"e", "f", "g", "h"}});
    // The file has 161 + 2 x 1017 + 1 = 2196 bytes. Three records would need 3209 bytes at the one
    // distance and 3212 at the other, so neither fits.
    raw.ClaimedCount = 3;
    cases.push_back({"CountOfNeither", raw.Bytes()});
    raw.ClaimedCount = -1;
    std::vector<uint8_t> b = raw.Bytes();
    // One byte more than the two records and their end marker account for.
    b.push_back('x');
    cases.push_back({"BytesAfterTheEndMarker", b});
    raw.EndMarker = false;
    b = raw.Bytes();
    // The length is right for two records of 1017 bytes and a marker, but the last byte is a blank
    // and not 0x1A, so it proves nothing.
    b.push_back(' ');
    cases.push_back({"OtherByteForTheEndMarker", b});
    // Unlike the contradictions above, these files are refused by a read-only open as well, with
    // an error and not a warning.
    for (const Case& c : cases)
        for (TPagedFileAccess mode : {faReadOnly, faSharedOpen}) {
            kt::TempDir dir;
            const std::string path = dir.File("t.dbf");
            kt::WriteFile(path, c.Bytes);
            TDbfFile t(&IndexLayer());
            t.AssignFileName(path);
            t.SetMode(mode);
            try {
                t.OpenTable();
                ADD_FAILURE() << c.Name << " opened in mode " << int(mode);
            } catch (const EDbfError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Invalid DBF file: record size 1016 does not match the fields (1017).")
                    << c.Name;
            }
            EXPECT_FALSE(t.Active());
            EXPECT_EQ(kt::ReadFile(path), c.Bytes) << c.Name;
        }
}

// ------------------------------------------------------------------ FoxPro varchar

// A Visual FoxPro 9 table with a varchar field: its value ends where the
// length byte says, the field's _NullFlags bit telling that it is used.
TEST(FoxProVarchar, RealTableReadsItsValue) {
    kt::TempDir dir;
    const std::string path = kt::CopyFixture(dir, "dbase_32.dbf");
    const std::vector<uint8_t> before = kt::ReadFile(path);
    {
        auto t = kt::OpenTable(path, faReadOnly);
        ASSERT_EQ(t->RecordCount(), 1);
        std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
        ASSERT_TRUE(t->ReadRecord(1, rec.data()));
        EXPECT_EQ(FieldText(*t, t->FieldDefs().Items(0), rec.data(), kUtf8CodePage),
                  "Bad Meets Evil");
        // "Bad Meets Evil" has 14 characters; the length is that of the value and not the width of
        // the field.
        EXPECT_EQ(t->ValueLength(t->FieldDefs().Items(0), rec.data()), 14);
    }
    EXPECT_EQ(kt::ReadFile(path), before);
}

// NAME V(10), BIN Q(4), QTY I(4) that may be null, then the null flags: bit
// 0 is NAME's length bit, bit 1 BIN's, bit 2 QTY's null bit.
kt::RawTable VarcharTable() {
    // Builds a table whose records are 1 + 10 + 4 + 4 + 1 = 20 bytes long. The flag 0x02 on QTY
    // lets it be null, and 0x05 marks the field that holds the bits.
    kt::RawTable raw;
    raw.Version = 0x32;
    raw.Language = 0x03;
    raw.Extra = 263;
    raw.Fields = {{"NAME", 'V', 10},
                  {"BIN", 'Q', 4},
                  {"QTY", 'I', 4, 0, 0x02},
                  {"_NullFlags", '0', 1, 0, 0x05}};
    // Joins the parts without filling them up, so the name must have exactly 10 bytes and the
    // binary value exactly 4, or the fields behind them would shift.
    auto rec = [](std::string name, std::string bin, int32_t qty, uint8_t flags) {
        std::string r = " " + name + bin;
        uint8_t q[4];
        rtl::PutLE32(q, static_cast<uint32_t>(qty));
        r.append(reinterpret_cast<const char*>(q), 4);
        r += static_cast<char>(flags);
        return r;
    };
    // When the length bit is set, the last byte of the field is its length. Record 1 has flags
    // 0x01: NAME ends after 3 characters and BIN uses all four bytes. Record 2 has 0x06: NAME
    // fills its field, BIN is one byte long and QTY is null. Records 3 and 4 have 0x03, with both
    // length bits set.
    raw.Records = {rec("abc      \x03", std::string("\0\x01\x02\x03", 4), 7, 0x01),
                   rec("abcdefghij", std::string("\xFF\0\0\x01", 4), 0, 0x06),
                   rec(std::string("         \0", 10), std::string("\0\0\0\0", 4), 0, 0x03),
                   // A length byte claiming the whole field: the bytes before it.
                   rec("klmnopqrs\x0A", std::string("\0\0\0\0", 4), 0, 0x03)};
    return raw;
}

TEST(FoxProVarchar, ValuesEndAtTheirLengthWhenTheirBitIsSet) {
    kt::TempDir dir;
    const std::string path = dir.File("v.dbf");
    kt::WriteFile(path, VarcharTable().Bytes());
    auto t = kt::OpenTable(path, faReadOnly);
    const TDbfFieldDefs& defs = t->FieldDefs();
    // The bits are handed out in the order of the fields, and a varchar takes a length bit where
    // the integer takes a null bit. An error here would make each value below read with the wrong
    // flag.
    EXPECT_EQ(defs.Items(0).VarLengthPosition, 0);
    EXPECT_EQ(defs.Items(1).VarLengthPosition, 1);
    EXPECT_EQ(defs.Items(2).NullPosition, 2);
    const char* expected[][3] = {
        {"abc", "00010203", "7"}, {"abcdefghij", "ff", ""}, {"", "", "0"}, {"klmnopqrs", "", "0"}};
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (int32_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        // Binary values show as hexadecimal text, two digits for each byte: record 2 gives "ff"
        // because its length byte is 1 and the zeros after it do not belong to the value.
        for (int f = 0; f < 3; ++f)
            EXPECT_EQ(FieldText(*t, defs.Items(f), rec.data(), kUtf8CodePage), expected[n - 1][f])
                << "record " << n << " field " << f;
        // The framework's bytes field gets the value, zeros after it.
        static const std::vector<uint8_t> kBytes[] = {
            {0, 1, 2, 3}, {0xFF, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
        // Filled with 9, so that a byte the read leaves alone differs from the zeros expected
        // after a short value. Only records 1 and 2 have a value here; for the two empty ones the
        // read returns false but still clears the buffer.
        std::vector<uint8_t> bytes(4, 9);
        EXPECT_EQ(t->ReadField(defs.Items(1), ftBytes, rec.data(), bytes.data()), n <= 2);
        EXPECT_EQ(bytes, kBytes[n - 1]) << "record " << n;
    }
}

TEST(FoxProVarchar, WritesKeepTheLayout) {
    kt::TempDir dir;
    const std::string path = dir.File("v.dbf");
    kt::WriteFile(path, VarcharTable().Bytes());
    auto t = kt::OpenTable(path, faSharedOpen);
    const int32_t size = t->RecordSize();
    std::vector<uint8_t> rec(static_cast<size_t>(size));
    // Both helpers look at the record buffer at the time of the call: NAME is in bytes 1 to 10 and
    // BIN in bytes 11 to 14. They return the raw bytes, the length byte among them.
    auto name = [&] { return std::string(rec.begin() + 1, rec.begin() + 11); };
    auto bin = [&] { return std::string(rec.begin() + 11, rec.begin() + 15); };
    // The flags field is one byte wide and comes last in the record.
    const size_t flags = static_cast<size_t>(size - 1);
    struct Case {
        int Field;
        const char* Text;
        std::string Name, Bin;
        // For NAME, "xy" is filled up to nine bytes and followed by the length 2, with bit 0 set.
        // Ten characters use the whole field, so there is no room for a length and bit 0 is
        // cleared. "0a0b" stores two bytes, a zero and the length 2, and sets bit 1 beside the bit
        // 0 that record 1 already has.
        uint8_t Flags; // bits 0 and 1 after the write (bit 2 as it was)
    } cases[] = {
        {0, "xy", std::string("xy       \x02"), std::string("\0\x01\x02\x03", 4), 0x01},
        {0, "0123456789", "0123456789", std::string("\0\x01\x02\x03", 4), 0x00},
        {0, "", std::string("         \0", 10), std::string("\0\x01\x02\x03", 4), 0x01},
        {1, "0a0b", std::string("abc      \x03"), std::string("\x0a\x0b\0\x02", 4), 0x03},
        {1, "", std::string("abc      \x03"), std::string("\0\0\0\0", 4), 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // Reads record 1 again for each case, so that a case starts from the stored bytes and not
        // from what the one before it wrote into the buffer.
        ASSERT_TRUE(t->ReadRecord(1, rec.data()));
        SetFieldText(*t, c.Field, c.Text, kUtf8CodePage, rec.data(), true);
        EXPECT_EQ(name(), c.Name);
        EXPECT_EQ(bin(), c.Bin);
        EXPECT_EQ(rec[flags], c.Flags);
        EXPECT_EQ(FieldText(*t, t->FieldDefs().Items(c.Field), rec.data(), kUtf8CodePage), c.Text);
    }
    // Too long, or bytes not in hexadecimal: refused, the record untouched.
    ASSERT_TRUE(t->ReadRecord(1, rec.data()));
    const std::vector<uint8_t> kept = rec;
    // Eleven characters for a field of ten, five bytes for a field of four, and a digit that is
    // not hexadecimal. The comparison after the loop shows that a refused text changes neither the
    // field nor its bits.
    for (auto [field, text] : {std::pair{0, "0123456789A"}, {1, "0a0b0c0d0e"}, {1, "0g"}})
        EXPECT_THROW(SetFieldText(*t, field, text, kUtf8CodePage, rec.data(), true), EDbfError)
            << text;
    EXPECT_EQ(rec, kept);
    // A new record starts with both values empty, their bits set.
    t->BlankRecord(rec.data());
    EXPECT_EQ(name(), std::string(9, ' ') + std::string(1, '\0'));
    EXPECT_EQ(bin(), std::string(4, '\0'));
    // Both length bits are set while the null bit of QTY stays clear. Without the length bits the
    // blanks and zeros would count as full values.
    EXPECT_EQ(rec[flags], 0x03);
}

// Which of the two bits of a varchar that may be null comes first is not
// settled: such a table is refused, naming the field and its type.
TEST(FoxProVarchar, NullableVarcharIsRefusedByName) {
    for (char type : {'V', 'Q'}) {
        kt::RawTable raw = VarcharTable();
        // Makes NAME or BIN nullable, depending on the type under test. Such a field would need a
        // length bit and a null bit.
        raw.Fields[type == 'V' ? 0 : 1].Flags = 0x02;
        kt::TempDir dir;
        const std::string path = dir.File("v.dbf");
        kt::WriteFile(path, raw.Bytes());
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faReadOnly);
        try {
            t.OpenTable();
            ADD_FAILURE() << type;
        } catch (const EDbfError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot open the table: field \"") +
                          (type == 'V' ? "NAME" : "BIN") + "\" of type " + type +
                          " (FoxPro varchar or varbinary) may be null, which this engine does "
                          "not read.");
        }
        // The raw table still holds what was written, so building its bytes again gives the
        // expected content of the untouched file.
        EXPECT_EQ(kt::ReadFile(path), raw.Bytes());
    }
}

// ------------------------------------------------------------------ dBase VII properties

TEST(TableProperties, RequiredDefaultAndBoundsAreReadAndCut) {
    RawTable raw;
    raw.Version = 0x04;
    raw.LanguageName = "DBWINUS0";
    raw.Fields = {{"NAME", 'C', 4}, {"QTY", 'I', 4}};
    // The stored integer is 1: four bytes with the highest byte first and the top bit inverted.
    raw.Records = {" abcd" + std::string("\x80\0\0\x01", 4)};
    // Block at P (just after the terminator): 16-byte head, 15-byte entries,
    // then the values; offsets are relative to P.
    const int entries = 5;
    // The head and five entries take 16 + 15 x 5 = 91 bytes. The values are kept in a separate
    // string and placed right after the block.
    std::vector<uint8_t> block(16 + 15 * entries, 0);
    rtl::PutLE16(&block[0], entries);
    rtl::PutLE16(&block[2], 16);
    std::string values = std::string("defaultXX") + std::string("\x80\0\0\x0A", 4) + "zz";
    int valueAt = static_cast<int>(block.size());
    // Fills one entry: the field number, counted from 1, the kind of property, and where its value
    // lies and how long it is. As used below, kind 1 is required, 2 the minimum, 3 the maximum and
    // 4 the default.
    auto entry = [&](int i, int field, int kind, int offset, int length) {
        uint8_t* e = &block[static_cast<size_t>(16 + 15 * i)];
        rtl::PutLE16(e + 2, static_cast<uint16_t>(field));
        e[4] = static_cast<uint8_t>(kind);
        rtl::PutLE16(e + 11, static_cast<uint16_t>(offset));
        rtl::PutLE16(e + 13, static_cast<uint16_t>(length));
    };
    entry(0, 1, 1, 0, 0);           // NAME required
    entry(1, 1, 4, valueAt, 9);     // NAME default "defaultXX", longer than the field
    entry(2, 2, 3, valueAt + 9, 4); // QTY maximum 10
    entry(3, 2, 2, 4000, 4);        // a value outside the header: ignored
    entry(4, 7, 1, 0, 0);           // no field 7: ignored
    // The header needs room for the 91 bytes of the block and the 15 bytes of values, 106 in all.
    // The size of the header has to cover them, because a value beyond its end is ignored.
    raw.Extra = static_cast<int>(block.size() + values.size());
    std::vector<uint8_t> bytes = raw.Bytes();
    // The block starts after the 68 bytes of the header, two descriptors of 48 and the terminator,
    // at offset 165. This holds only for a table with two fields.
    size_t p = 68 + 2 * 48 + 1;
    std::memcpy(&bytes[p], block.data(), block.size());
    std::memcpy(&bytes[p + block.size()], values.data(), values.size());
    kt::TempDir dir;
    std::string path = dir.File("p.dbf");
    kt::WriteFile(path, bytes);
    auto t = kt::OpenTable(path);
    const TDbfFieldDef& name = t->FieldDefs().Items(0);
    const TDbfFieldDef& qty = t->FieldDefs().Items(1);
    EXPECT_TRUE(name.Required);
    EXPECT_FALSE(qty.Required);
    ASSERT_TRUE(name.HasDefault);
    // The stored default has nine characters and the field four, so it is cut to the width of the
    // field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.DefaultValue()), 4), "defa");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.MinValue()), 4), std::string(4, '\0'));
    EXPECT_FALSE(name.HasMax);
    ASSERT_TRUE(qty.HasMax);
    EXPECT_FALSE(qty.HasMin);
    int32_t max = 0;
    uint8_t rec[16] = {};
    // The bound is kept in the form in which a record stores it. It is therefore put into an empty
    // record at the place of the field and decoded by ReadField: 80 00 00 0A gives 10.
    std::memcpy(rec + qty.RecordOffset, qty.MaxValue(), 4);
    EXPECT_TRUE(t->ReadField(qty, ftInteger, rec, &max));
    EXPECT_EQ(max, 10);
    // The template of a new record starts from the defaults.
    std::vector<uint8_t> blank(static_cast<size_t>(t->RecordSize()));
    t->BlankRecord(blank.data());
    // The deletion flag, the cut default of NAME, and four zero bytes for QTY, which has no
    // default and so starts as null.
    EXPECT_EQ(kt::Hex(blank), kt::Hex(std::vector<uint8_t>{' ', 'd', 'e', 'f', 'a', 0, 0, 0, 0}));
}

// ------------------------------------------------------------------ value codec

struct Mem {
    // Tells which of the members below holds the value; the others keep their defaults and mean
    // nothing.
    enum Kind { Null, Int, Float, Text } K = Null;
    int64_t I = 0;
    double D = 0;
    std::string S;
};
Mem NullV() {
    return {};
}
Mem IntV(int64_t v) {
    return {Mem::Int, v, 0, {}};
}
Mem FloatV(double v) {
    return {Mem::Float, 0, v, {}};
}
Mem TextV(std::string s) {
    return {Mem::Text, 0, 0, std::move(s)};
}

// Builds binary text from numbers. A plain literal would end at its first zero byte when turned
// into a string, and many of the stored forms contain zeros.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b)
        s += static_cast<char>(v);
    return s;
}
std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    rtl::PutLE32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
std::string LE64(uint64_t v) {
    std::string s(8, '\0');
    rtl::PutLE64(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
std::string BEDouble(double v) {
    std::string s(8, '\0');
    rtl::PutBEDouble(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
std::string LEDouble(double v) {
    std::string s(8, '\0');
    rtl::PutLEDouble(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

// The values are bits, so kBoth is kRead and kWrite together, and a test asks for one of them with
// a bitwise and.
enum Direction { kRead = 1, kWrite = 2, kBoth = 3 };

struct CodecCase {
    const char* Name;
    TTableFormat Format;
    char Letter;
    int Size, Decimals;
    TFieldType Type;
    // The exact bytes of the field, as many as it is wide; the test checks this before it uses
    // them.
    std::string Stored;
    int Dir;
    Mem Value;
    // Decides how a '@' field is understood; rows that leave it out use the milliseconds form.
    TDateTimeHandling Handling = dtBDETimeStamp;
};

// The field under test sits between two 2-character guard fields, so that a
// write reaching outside the field shows.
struct CodecTable {
    // Sets up a table that is never opened: format, options and field definitions are enough for
    // reading and writing record buffers. The format and the options are set before the fields are
    // described, as the meaning of a type letter depends on the format.
    explicit CodecTable(const CodecCase& c) {
        t.SetTableFormat(c.Format);
        TDbfOpenOptions options;
        options.DateTimeHandling = c.Handling;
        t.SetOpenOptions(options);
        TDbfFieldDefs defs;
        defs.TableFormat = c.Format;
        kt::AddFields(defs, {{"A", 'C', 2}, {"F", c.Letter, c.Size, c.Decimals}, {"Z", 'C', 2}});
        t.DescribeFields(defs);
        const TDbfFieldDef& last = t.FieldDefs().Items(2);
        // The end of the last field is the length of the record. For a field of width 3 it is 1 +
        // 2 + 3 + 2 = 8, the deletion flag included.
        size = last.RecordOffset + last.Size();
    }
    TDbfFile t{&IndexLayer()};
    int size = 0;
};

// Takes a value out of the buffer in the form used for each field type: two bytes for small
// integers and logicals, four for integers, eight for large integers and BCD, and a double for the
// rest, dates among them. Copying with memcpy avoids reading the byte buffer through a pointer of
// another type.
Mem Decode(TFieldType type, const uint8_t* buf) {
    switch (type) {
    case ftString:
        return TextV(reinterpret_cast<const char*>(buf));
    case ftSmallint:
    case ftBoolean:
    case ftWord: {
        int16_t v;
        std::memcpy(&v, buf, 2);
        return IntV(v);
    }
    case ftInteger:
    case ftAutoInc: {
        int32_t v;
        std::memcpy(&v, buf, 4);
        return IntV(v);
    }
    case ftLargeint:
    case ftBCD: {
        int64_t v;
        std::memcpy(&v, buf, 8);
        return IntV(v);
    }
    default: {
        double v;
        std::memcpy(&v, buf, 8);
        return FloatV(v);
    }
    }
}

void Encode(TFieldType type, const Mem& m, uint8_t* buf) {
    switch (type) {
    case ftString:
        // The copy includes the zero that ends the text, since no length is passed along with the
        // buffer.
        std::memcpy(buf, m.S.c_str(), m.S.size() + 1);
        break;
    case ftSmallint:
    case ftBoolean:
    case ftWord: {
        int16_t v = static_cast<int16_t>(m.I);
        std::memcpy(buf, &v, 2);
        break;
    }
    case ftInteger:
    case ftAutoInc: {
        int32_t v = static_cast<int32_t>(m.I);
        std::memcpy(buf, &v, 4);
        break;
    }
    case ftLargeint:
    case ftBCD:
        std::memcpy(buf, &m.I, 8);
        break;
    default: {
        // The types handled here are stored as doubles, so an integer given by a case is converted
        // and not copied as it is.
        double v = m.K == Mem::Int ? static_cast<double>(m.I) : m.D;
        std::memcpy(buf, &v, 8);
        break;
    }
    }
}

// Gives a value as text, for the messages and also for comparing whole values: two that differ in
// kind or content give different texts in the cases here, as texts are quoted and null is a word.
std::string Describe(const Mem& m) {
    std::ostringstream s;
    switch (m.K) {
    case Mem::Null:
        return "null";
    case Mem::Int:
        s << m.I;
        break;
    case Mem::Float:
        // Seventeen significant digits are enough to tell any two different doubles apart.
        s.precision(17), s << m.D;
        break;
    case Mem::Text:
        s << "'" << m.S << "'";
        break;
    }
    return s.str();
}

void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.Name;
}

class ValueCodec : public ::testing::TestWithParam<CodecCase> {};

// Runs one row in the directions it names. Reading puts the stored bytes into a record and
// compares the decoded value; writing encodes the value into a record and compares the bytes. In
// both the record is filled with '#' first, so that a byte from outside the field is easy to spot.
TEST_P(ValueCodec, ReadsAndWritesTheFieldBytes) {
    const CodecCase& c = GetParam();
    CodecTable ct(c);
    const TDbfFieldDef& def = ct.t.FieldDefs().Items(1);
    // A row whose bytes do not match the width of its field stops here, before its bytes are
    // copied into the record.
    ASSERT_EQ(static_cast<int>(c.Stored.size()), def.Size()) << "case bytes";
    if (c.Dir & kRead) {
        std::vector<uint8_t> rec(static_cast<size_t>(ct.size), '#');
        std::memcpy(rec.data() + def.RecordOffset, c.Stored.data(), c.Stored.size());
        alignas(8) uint8_t buf[512];
        // The pattern is neither zero nor blank, so a read that reports a value without writing it
        // is noticed.
        std::memset(buf, 0x55, sizeof buf);
        bool has = ct.t.ReadField(def, c.Type, rec.data(), buf);
        EXPECT_EQ(has, c.Value.K != Mem::Null) << "read " << Describe(c.Value);
        // Without a buffer the call only says whether the field has a value, and the answer must
        // be the same as with one.
        EXPECT_EQ(ct.t.ReadField(def, c.Type, rec.data(), nullptr), has);
        if (has) {
            Mem got = Decode(c.Type, buf);
            if (c.Value.K == Mem::Float)
                EXPECT_NEAR(got.D, c.Value.D, 1e-9) << "read";
            else
                EXPECT_EQ(Describe(got), Describe(c.Value)) << "read";
        } else if (c.Type == ftString) {
            EXPECT_EQ(buf[0], 0); // an empty string for a blank text
        }
    }
    if (c.Dir & kWrite) {
        std::vector<uint8_t> rec(static_cast<size_t>(ct.size), '#');
        alignas(8) uint8_t buf[512] = {};
        if (c.Value.K != Mem::Null) Encode(c.Type, c.Value, buf);
        // A null pointer asks for the field to be blanked, which is how rows with a null value
        // test the empty form of each type.
        ct.t.WriteField(1, c.Type, c.Value.K == Mem::Null ? nullptr : buf, rec.data());
        std::string field(reinterpret_cast<char*>(rec.data() + def.RecordOffset), c.Stored.size());
        EXPECT_EQ(kt::Hex(reinterpret_cast<const uint8_t*>(field.data()), field.size()),
                  kt::Hex(reinterpret_cast<const uint8_t*>(c.Stored.data()), c.Stored.size()))
            << "write " << Describe(c.Value) << ": '" << field << "'";
        // Looks at every byte before and after the field, the deletion flag and both guard fields,
        // for a write that went too far.
        for (int i = 0; i < ct.size; ++i) {
            if (i < def.RecordOffset || i >= def.RecordOffset + def.Size()) {
                EXPECT_EQ(rec[static_cast<size_t>(i)], '#') << "byte " << i << " outside the field";
            }
        }
    }
}

// Rows use kBoth when bytes and value determine each other, and a single direction when something
// is lost. 3.14159 is written as "3.14" but reads as 3.14; 1234 in three digits keeps "234". The
// integer -1 is FF FF FF FF, and with the top bit inverted 7F FF FF FF, so that stored bytes sort
// like the numbers. The currency 1.23456 times 10000 is 12345.6 and is cut to 12345.
const CodecCase kCodecCases[] = {
    // Numbers as text.
    {"NSmallSpacesThenDigit", tfDBase4, 'N', 3, 0, ftSmallint, "  7", kBoth, IntV(7)},
    {"NBlank", tfDBase4, 'N', 3, 0, ftSmallint, "   ", kBoth, NullV()},
    {"NFull", tfDBase4, 'N', 3, 0, ftSmallint, "120", kBoth, IntV(120)},
    {"NTooWideKeepsLowDigits", tfDBase4, 'N', 3, 0, ftSmallint, "234", kWrite, IntV(1234)},
    {"NNegative", tfDBase4, 'N', 3, 0, ftSmallint, " -5", kBoth, IntV(-5)},
    {"NNotANumber", tfDBase4, 'N', 5, 0, ftInteger, "  abc", kRead, NullV()},
    {"NInteger", tfDBase4, 'N', 9, 0, ftInteger, "   -12345", kBoth, IntV(-12345)},
    {"NLargeint", tfDBase4, 'N', 20, 0, ftLargeint, "-9223372036854775808", kBoth, IntV(INT64_MIN)},
    {"NFloatRounded", tfDBase4, 'N', 10, 2, ftFloat, "      3.14", kWrite, FloatV(3.14159)},
    {"NFloatRead", tfDBase4, 'N', 10, 2, ftFloat, "      3.14", kRead, FloatV(3.14)},
    {"NFloatNegative", tfDBase4, 'N', 10, 2, ftFloat, "     -2.50", kBoth, FloatV(-2.5)},
    {"NFloatNull", tfDBase4, 'N', 10, 2, ftFloat, "          ", kBoth, NullV()},
    {"FCurrency", tfDBase4, 'F', 8, 2, ftCurrency, "   19.99", kBoth, FloatV(19.99)},
    // Dates as text.
    {"DLeapDay", tfDBase4, 'D', 8, 0, ftDate, "20240229", kBoth, FloatV(45351)},
    // Text that is no valid date is a blank date, as other programs write one
    // and every independent reader shows it.
    {"DNotADate", tfDBase4, 'D', 8, 0, ftDate, "20230229", kRead, NullV()},
    {"DZeros", tfDBase4, 'D', 8, 0, ftDate, "00000000", kRead, NullV()},
    {"DMonth13", tfDBase4, 'D', 8, 0, ftDate, "20241301", kRead, NullV()},
    {"DPartNotANumber", tfDBase4, 'D', 8, 0, ftDate, "2024ab01", kRead, NullV()},
    // The characters next to the digits ('/' before '0', ':' after '9').
    {"DByteBeforeZero", tfDBase4, 'D', 8, 0, ftDate, "2024/101", kRead, NullV()},
    {"DByteAfterNine", tfDBase4, 'D', 8, 0, ftDate, "2024011:", kRead, NullV()},
    {"DFirstDay", tfDBase4, 'D', 8, 0, ftDate, "00010101", kBoth, FloatV(-693593)},
    {"DLastDay", tfDBase4, 'D', 8, 0, ftDate, "99991231", kBoth, FloatV(2958465)},
    {"DDateTimeRequested", tfDBase4, 'D', 8, 0, ftDateTime, "00000000", kRead, NullV()},
    {"DBlank", tfDBase4, 'D', 8, 0, ftDate, "        ", kBoth, NullV()},
    {"DDateTimeKeepsTheDateOnly", tfDBase4, 'D', 8, 0, ftDateTime, "20000101", kWrite,
     FloatV(36526.75)},
    {"DReadAsDateTime", tfDBase4, 'D', 8, 0, ftDateTime, "20000101", kRead, FloatV(36526)},
    // Logicals.
    {"LTrue", tfDBase4, 'L', 1, 0, ftBoolean, "T", kBoth, IntV(1)},
    {"LFalse", tfDBase4, 'L', 1, 0, ftBoolean, "F", kBoth, IntV(0)},
    {"LLowerT", tfDBase4, 'L', 1, 0, ftBoolean, "t", kRead, IntV(1)},
    // Y/N logicals are as common in these files as T/F: Y and y read as true.
    {"LYes", tfDBase4, 'L', 1, 0, ftBoolean, "Y", kRead, IntV(1)},
    {"LLowerYes", tfDBase4, 'L', 1, 0, ftBoolean, "y", kRead, IntV(1)},
    {"LNo", tfDBase4, 'L', 1, 0, ftBoolean, "N", kRead, IntV(0)},
    // '?' is dBase's "not yet set": blank, not false.
    {"LUnknown", tfDBase4, 'L', 1, 0, ftBoolean, "?", kRead, NullV()},
    {"LBlank", tfDBase4, 'L', 1, 0, ftBoolean, " ", kBoth, NullV()},
    // Text.
    {"CTrailingBlanksDropped", tfDBase4, 'C', 5, 0, ftString, "ab   ", kBoth, TextV("ab")},
    {"CLeadingBlanksKept", tfDBase4, 'C', 5, 0, ftString, " ab  ", kBoth, TextV(" ab")},
    {"CTooLongIsCut", tfDBase4, 'C', 5, 0, ftString, "abcde", kWrite, TextV("abcdefg")},
    {"CBlank", tfDBase4, 'C', 5, 0, ftString, "     ", kBoth, NullV()},
    {"CAsInteger", tfDBase4, 'C', 5, 0, ftInteger, "  42 ", kRead, IntV(42)},
    // dBase VII binary integers: big-endian with bit 31 inverted, zero = null.
    {"IFive", tfDBase7, 'I', 4, 0, ftInteger, Bytes({0x80, 0, 0, 5}), kBoth, IntV(5)},
    {"IMinusOne", tfDBase7, 'I', 4, 0, ftInteger, Bytes({0x7F, 0xFF, 0xFF, 0xFF}), kBoth, IntV(-1)},
    {"IMax", tfDBase7, 'I', 4, 0, ftInteger, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), kBoth,
     IntV(INT32_MAX)},
    {"INull", tfDBase7, 'I', 4, 0, ftInteger, Bytes({0, 0, 0, 0}), kBoth, NullV()},
    {"IAsFloat", tfDBase7, 'I', 4, 0, ftFloat, Bytes({0x80, 0, 1, 0}), kBoth, FloatV(256)},
    {"AutoIncSeven", tfDBase7, '+', 4, 0, ftAutoInc, Bytes({0x80, 0, 0, 7}), kBoth, IntV(7)},
    // FoxPro integers: little-endian, always a value.
    {"IFoxPro", tfFoxPro, 'I', 4, 0, ftInteger, LE32(5), kBoth, IntV(5)},
    {"IFoxProZero", tfFoxPro, 'I', 4, 0, ftInteger, LE32(0), kRead, IntV(0)},
    {"IFoxProNegative", tfFoxPro, 'I', 4, 0, ftInteger, LE32(0xFFFFFFFE), kBoth, IntV(-2)},
    // Order-preserving doubles.
    {"OOne", tfDBase7, 'O', 8, 0, ftFloat, Bytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}), kBoth,
     FloatV(1.0)},
    {"OMinusOne", tfDBase7, 'O', 8, 0, ftFloat,
     Bytes({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kBoth, FloatV(-1.0)},
    {"OZero", tfDBase7, 'O', 8, 0, ftFloat, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}), kBoth, FloatV(0.0)},
    {"ONull", tfDBase7, 'O', 8, 0, ftFloat, std::string(8, '\0'), kBoth, NullV()},
    // Timestamps: milliseconds since 0001-01-01 (day 1), or the day number itself.
    {"AtMilliseconds", tfDBase7, '@', 8, 0, ftDateTime, BEDouble(730120.0 * 86400000 + 43200000),
     kBoth, FloatV(36526.5)},
    {"AtDayNumber", tfDBase7, '@', 8, 0, ftDateTime, BEDouble(36526.5), kBoth, FloatV(36526.5),
     dtDateTime},
    {"AtNull", tfDBase7, '@', 8, 0, ftDateTime, std::string(8, '\0'), kBoth, NullV()},
    // FoxPro date-times: Julian day and milliseconds since midnight.
    {"TNoonOfY2K", tfFoxPro, 'T', 8, 0, ftDateTime, LE32(2451545) + LE32(43200000), kBoth,
     FloatV(36526.5)},
    {"TMidnight", tfFoxPro, 'T', 8, 0, ftDateTime, LE32(2451545) + LE32(0), kBoth, FloatV(36526)},
    {"TNull", tfFoxPro, 'T', 8, 0, ftDateTime, std::string(8, '\0'), kBoth, NullV()},
    // Currency: the amount x 10 000 as a 64-bit integer, truncated.
    {"YCurrencyTruncated", tfFoxPro, 'Y', 8, 4, ftCurrency, LE64(12345), kWrite, FloatV(1.23456)},
    {"YCurrencyRead", tfFoxPro, 'Y', 8, 4, ftCurrency, LE64(12345), kRead, FloatV(1.2345)},
    {"YBcd", tfFoxPro, 'Y', 8, 4, ftBCD, LE64(uint64_t(-10002)), kBoth, IntV(-10002)},
    {"YZeroIsAValue", tfFoxPro, 'Y', 8, 4, ftCurrency, LE64(0), kRead, FloatV(0)},
    {"BFoxProDouble", tfFoxPro, 'B', 8, 0, ftFloat, LEDouble(2.5), kBoth, FloatV(2.5)},
    // Memo block numbers.
    {"MTextBlock", tfDBase4, 'M', 10, 0, ftInteger, "0000000012", kBoth, IntV(12)},
    {"MTextNone", tfDBase4, 'M', 10, 0, ftInteger, "          ", kBoth, NullV()},
    {"MTextBlanksBeforeDigits", tfDBase3, 'M', 10, 0, ftInteger, "        12", kRead, IntV(12)},
    {"GTextBlock", tfDBase4, 'G', 10, 0, ftInteger, "0000000003", kBoth, IntV(3)},
    {"MBinaryBlock", tfFoxPro, 'M', 4, 0, ftInteger, LE32(12), kBoth, IntV(12)},
    {"MBinaryNone", tfFoxPro, 'M', 4, 0, ftInteger, LE32(0), kBoth, NullV()},
};

// The text after the test name comes from the first member of each row, so a new row needs a name
// that no other row has.
INSTANTIATE_TEST_SUITE_P(Dbf, ValueCodec, ::testing::ValuesIn(kCodecCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ReadField answers the common forms of C, D, N, F and L fields without the
// general decoding; its answer (the flag and every byte of the value) must be
// the general decoding's for every format, field type and requested type, on
// texts of the common forms, on blanks and zero bytes, and on the forms just
// beside them (a sign alone, a point, 19 digits, a stray byte).
TEST(ValueCodecShortcuts, ReadFieldAnswersAsTheGeneralDecoding) {
    struct Layout {
        TTableFormat Format;
        std::vector<kt::FieldSpec> Fields;
    };
    // The fields that each format gets. The widths sit around the limits of the short way: one
    // character, ordinary numbers, 19 and 20 digits, the widest text, and a date of six characters
    // that cannot hold a full one.
    const std::vector<kt::FieldSpec> common = {
        {"C1", 'C', 1}, {"C20", 'C', 20},   {"C254", 'C', 254}, {"N1", 'N', 1},
        {"N5", 'N', 5}, {"N82", 'N', 8, 2}, {"N19", 'N', 19},   {"N204", 'N', 20, 4},
        {"D", 'D', 8},  {"D6", 'D', 6},     {"L", 'L', 1},      {"M", 'M', 10}};
    // Puts the common fields in front of those that only one format has. The lambda works on its
    // own copy of the list, so the common part is not changed from one layout to the next.
    auto with = [&](std::vector<kt::FieldSpec> more) {
        more.insert(more.begin(), common.begin(), common.end());
        return more;
    };
    const Layout layouts[] = {
        {tfDBase3, common},
        {tfDBase4,
         with({{"F103", 'F', 10, 3}, {"F20", 'F', 20, 0}, {"G", 'G', 10}, {"B", 'B', 10}})},
        {tfDBase7, with({{"I", 'I', 4}, {"A", '+', 4}, {"T", '@', 8}, {"O", 'O', 8}})},
        {tfFoxPro, with({{"F", 'F', 12, 5},
                         {"I", 'I', 4},
                         {"B", 'B', 8, 2},
                         {"Y", 'Y', 8, 4},
                         {"T", 'T', 8},
                         {"G", 'M', 4}})},
    };
    const TFieldType types[] = {ftString, ftSmallint, ftInteger, ftAutoInc, ftLargeint, ftWord,
                                ftFloat,  ftCurrency, ftBCD,     ftDate,    ftDateTime, ftBoolean};
    // Texts right-aligned as numbers are, left-aligned as characters are, or
    // filling the field; the rest of the field blanks or zero bytes.
    const std::vector<std::string> forms = {"",
                                            " ",
                                            "0",
                                            "-0",
                                            "+7",
                                            "-",
                                            "+",
                                            "42",
                                            "-1234",
                                            "12.50",
                                            "-0.01",
                                            ".5",
                                            "5.",
                                            "1.2E3",
                                            "1e",
                                            "12 3",
                                            "***",
                                            "?",
                                            "T",
                                            "f",
                                            "Y",
                                            "n",
                                            "20240229",
                                            "20230229",
                                            "00000000",
                                            "99991231",
                                            "2024ab01",
                                            "20241301",
                                            "1234567890123456789",
                                            "123456789012345678",
                                            "-999999999999999999",
                                            "9999999999999999999",
                                            "-99999999999999999999",
                                            "2147483648",
                                            "-2147483649",
                                            "0000000012",
                                            "32768",
                                            "3.14159265358979",
                                            "0.000000000000001",
                                            "abc\xe9\xff",
                                            "\x01\x02"};
    // A fixed start value gives the same sequence in every run, so a failure can be repeated.
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    // The zero byte is added separately, because a literal would end there. The other characters
    // are those that numbers, dates and logicals are made of, with a few that belong to none of
    // them.
    const std::string alphabet = std::string(" 0123456789-+.eE*?TFYNabc\xe9") + std::string(1, 0);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "format " << int(layout.Format));
        // No file is involved: the format is set, the fields are described, and the records exist
        // only in the buffer below.
        TDbfFile t(&IndexLayer());
        t.SetTableFormat(layout.Format);
        TDbfFieldDefs defs;
        defs.TableFormat = layout.Format;
        kt::AddFields(defs, layout.Fields);
        t.DescribeFields(defs);
        const TDbfFieldDef& last = t.FieldDefs().Items(t.FieldDefs().Count() - 1);
        std::vector<uint8_t> rec(static_cast<size_t>(last.RecordOffset + last.Size()));
        for (int round = 0; round < 400; ++round) {
            // Every fifth record is marked as deleted; the flag must not influence how the fields
            // read.
            rec[0] = round % 5 == 0 ? '*' : ' ';
            for (int f = 0; f < t.FieldDefs().Count(); ++f) {
                const TDbfFieldDef& def = t.FieldDefs().Items(f);
                uint8_t* p = rec.data() + def.RecordOffset;
                const size_t size = static_cast<size_t>(def.Size());
                // One number decides several things: whether the field is filled with zero bytes
                // or blanks, whether random characters are mixed in, which text is used and on
                // which side it stands. Taking different bits or remainders keeps these choices
                // mostly independent.
                const uint64_t pick = next();
                std::memset(p, pick % 7 == 0 ? 0 : ' ', size);
                if (pick % 3 == 0) {
                    // Any bytes of the alphabet: forms no writer meant.
                    for (size_t i = 0; i < size; ++i)
                        if (next() % 2)
                            p[i] = static_cast<uint8_t>(alphabet[next() % alphabet.size()]);
                    // The random bytes stay as they are; the field gets no text from the list.
                    continue;
                }
                const std::string& text = forms[(pick >> 8) % forms.size()];
                // A text longer than the field is cut from its right end, which gives still more
                // unusual forms, such as a long number reduced to a sign.
                const size_t n = std::min(text.size(), size);
                // Either at the right end of the field, as numbers are written, or at its start,
                // as characters are.
                const size_t at = (pick >> 4) % 2 ? size - n : 0;
                std::memcpy(p + at, text.data(), n);
            }
            for (int f = 0; f < t.FieldDefs().Count(); ++f) {
                const TDbfFieldDef& def = t.FieldDefs().Items(f);
                for (TFieldType type : types) {
                    // 300 bytes hold the widest field of 254 characters with its closing zero. The
                    // alignment allows the methods to store an eight-byte number there.
                    alignas(8) uint8_t fast[300], general[300];
                    // Both buffers start with the same pattern, and they are compared over their
                    // whole length. So a difference shows even in bytes that only one of the two
                    // ways writes, or when both report no value.
                    std::memset(fast, 0x55, sizeof fast);
                    std::memset(general, 0x55, sizeof general);
                    const bool a = t.ReadField(def, type, rec.data(), fast);
                    const bool b = t.ReadFieldGeneral(def, type, rec.data(), general);
                    const std::string bytes(reinterpret_cast<const char*>(rec.data()) +
                                                def.RecordOffset,
                                            static_cast<size_t>(def.Size()));
                    // The first mismatch ends the test, and its message shows the field, the type
                    // asked for and the raw bytes, which is enough to repeat the case alone.
                    ASSERT_EQ(a, b)
                        << def.FieldName << " as type " << int(type) << ": '" << bytes << "'";
                    ASSERT_EQ(0, std::memcmp(fast, general, sizeof fast))
                        << def.FieldName << " as type " << int(type) << ": '" << bytes << "'";
                }
            }
        }
    }
}

TEST(ValueCodecText, DateTimeTextOfAWideField) {
    // A framework date-time in a 14-character text form: yyyymmddhhnnss.
    TDbfFile t(&IndexLayer());
    TDbfFieldDefs defs;
    kt::AddFields(defs, {{"S", 'C', 14}});
    t.DescribeFields(defs);
    uint8_t rec[15];
    std::memset(rec, '#', sizeof rec);
    // 36526 is 1 January 2000, and the fraction is 13:14:15 as a share of the 86400 seconds of a
    // day.
    double v = 36526.0 + (13 * 3600 + 14 * 60 + 15) / 86400.0;
    t.WriteField(0, ftDateTime, &v, rec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 1), 14), "20000101131415");
    double date = 0;
    // Reading the same text as a date takes the day and leaves the time out, so the result is a
    // whole number.
    EXPECT_TRUE(t.ReadField(t.FieldDefs().Items(0), ftDate, rec, &date));
    EXPECT_EQ(date, 36526.0);
}

// Only index 0 exists. Reading with an index beyond the end or below zero returns false, and
// writing does nothing: the '#' bytes stay. A null record is treated like a field without a value.
TEST(ValueCodecText, OutOfRangeIndexIsIgnored) {
    TDbfFile t(&IndexLayer());
    TDbfFieldDefs defs;
    kt::AddFields(defs, {{"S", 'C', 2}});
    t.DescribeFields(defs);
    uint8_t rec[3] = {'#', '#', '#'};
    char out[8];
    EXPECT_FALSE(t.ReadFieldByIndex(5, ftString, rec, out));
    EXPECT_FALSE(t.ReadFieldByIndex(-1, ftString, rec, out));
    t.WriteField(3, ftString, "ab", rec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 3), "###");
    EXPECT_FALSE(t.ReadField(t.FieldDefs().Items(0), ftString, nullptr, out));
}

// Follows the null bits through writes. Ten fields may be null, so the bits need two bytes: field
// 9 has bit 9, which is bit 1 of the second byte and shows as 0x02, and field 0 shows as 0x01 in
// the first byte.
TEST(NullFlags, BitsOfTheNullFlagsField) {
    RawTable raw;
    raw.Version = 0x30;
    raw.Extra = 263;
    for (int i = 0; i < 10; ++i)
        raw.Fields.push_back({"F" + std::to_string(i), 'C', 1, 0, 0x02});
    raw.Fields.push_back({"PLAIN", 'C', 1});
    raw.Fields.push_back({"_NullFlags", '0', 2, 0, 0x05});
    // The deletion flag, ten characters for the nullable fields, one for PLAIN and two zero bytes
    // of flags, so no field is null at the start.
    raw.Records = {" abcdefghij" + std::string("k") + std::string(2, '\0')};
    kt::TempDir dir;
    std::string path = dir.File("n.dbf");
    kt::WriteFile(path, raw.Bytes());
    auto t = kt::OpenTable(path);
    ASSERT_NE(t->NullFlagsDef(), nullptr);
    EXPECT_EQ(t->NullFlagsDef()->FieldName, "_NULLFLAGS");
    // A position of -1 means that the field has no bit. This holds for the flags field itself and
    // for PLAIN.
    EXPECT_EQ(t->NullFlagsDef()->NullPosition, -1);
    EXPECT_EQ(t->FieldDefs().Items(9).NullPosition, 9);
    EXPECT_EQ(t->FieldDefs().Items(10).NullPosition, -1);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    ASSERT_TRUE(t->ReadRecord(1, rec.data()));
    const size_t flags = static_cast<size_t>(t->NullFlagsDef()->RecordOffset);
    const TDbfFieldDef& f9 = t->FieldDefs().Items(9);
    EXPECT_TRUE(t->ReadField(f9, ftString, rec.data(), nullptr));

    // Writing null sets the bit of the field, and only that one: the first byte of the flags must
    // stay 0.
    t->WriteField(9, ftString, nullptr, rec.data());
    EXPECT_EQ(rec[flags], 0);
    EXPECT_EQ(rec[flags + 1], 0x02);
    EXPECT_FALSE(t->ReadField(f9, ftString, rec.data(), nullptr));
    t->WriteField(0, ftString, nullptr, rec.data());
    EXPECT_EQ(rec[flags], 0x01);
    // Writing a value clears the bit again. Field 0 was set to null in between and must still be
    // null afterwards, which shows that the bits do not disturb each other.
    t->WriteField(9, ftString, "z", rec.data());
    EXPECT_EQ(rec[flags + 1], 0);
    EXPECT_TRUE(t->ReadField(f9, ftString, rec.data(), nullptr));
    EXPECT_FALSE(t->ReadField(t->FieldDefs().Items(0), ftString, rec.data(), nullptr));
    // A field without a null bit only has the text rule.
    t->WriteField(10, ftString, nullptr, rec.data());
    EXPECT_EQ(rec[flags], 0x01);
    EXPECT_EQ(rec[flags + 1], 0);
    // Sets the bit directly, without going through a write of the field.
    t->MarkNull(rec.data(), f9, true);
    EXPECT_EQ(rec[flags + 1], 0x02);
}

// ------------------------------------------------------------------ tables written by other
// programs

struct SummaryField {
    std::string Name;
    char Type;
    int Length, Decimals;
};

// The field table of a *_summary.txt file, and its record count.
std::vector<SummaryField> ReadSummary(const std::string& name, int& records) {
    std::ifstream in(kt::FixturePath(name));
    std::string line;
    std::vector<SummaryField> out;
    bool fields = false;
    // Stays -1 if the file has no such line, which then fails the comparison with the count of the
    // table.
    records = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Records: ", 0) == 0) records = std::stoi(line.substr(9));
        // The line of dashes ends the heading; the lines of fields come after it.
        if (line.rfind("-----", 0) == 0) {
            fields = true;
            continue;
        }
        if (!fields) continue;
        std::istringstream s(line);
        SummaryField f;
        std::string type;
        // A line counts as a field only if all four parts can be read, so blank lines and remarks
        // are passed over.
        if (s >> f.Name >> type >> f.Length >> f.Decimals) {
            f.Type = type[0];
            out.push_back(f);
        }
    }
    return out;
}

// Changes only the letters a to z and does not depend on the locale. It brings the names of the
// summary into the form in which the table gives them.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

struct InteropCase {
    const char* Table;
    // Files to copy along with the table, such as its memo file.
    std::vector<std::string> Companions;
    const char* Summary;
    TTableFormat Format;
};

void PrintTo(const InteropCase& c, std::ostream* os) {
    *os << c.Table;
}

class InteropTables : public ::testing::TestWithParam<InteropCase> {};

// Compares the definitions read from the table with a list in a separate text file, then reads
// every record. The table is opened read-only, so the definitions are checked as they are in the
// copied file.
TEST_P(InteropTables, FieldTableAndRecordCountMatchTheSummary) {
    const InteropCase& c = GetParam();
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, c.Table, c.Companions);
    int records = 0;
    std::vector<SummaryField> expected = ReadSummary(c.Summary, records);
    // Without this check a summary that could not be read would give an empty list, and the loop
    // over it would check nothing.
    ASSERT_FALSE(expected.empty());
    auto t = kt::OpenTable(path, faReadOnly);
    EXPECT_EQ(t->TableFormat(), c.Format);
    EXPECT_EQ(t->RecordCount(), records);
    ASSERT_EQ(t->FieldDefs().Count(), static_cast<int>(expected.size()));
    // Starts after the deletion flag and grows by each width. The fields must follow one another
    // without a gap, and the sum must reach exactly the record size.
    int offset = 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const TDbfFieldDef& d = t->FieldDefs().Items(static_cast<int>(i));
        SCOPED_TRACE(expected[i].Name);
        EXPECT_EQ(d.FieldName, UpperAscii(expected[i].Name));
        // A FoxPro auto-increment field is stored as an 'I' field with flags 0x0C.
        EXPECT_EQ(c.Format == tfFoxPro && d.NativeFieldType() == '+' ? 'I' : d.NativeFieldType(),
                  expected[i].Type);
        EXPECT_EQ(d.Size(), expected[i].Length);
        EXPECT_EQ(d.Precision(), expected[i].Decimals);
        EXPECT_EQ(d.RecordOffset, offset);
        offset += d.Size();
    }
    EXPECT_EQ(offset, t->RecordSize());
    // Every record reads whole and every field decodes without complaint.
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    // Larger than a 16-bit record size allows a field to be, so one buffer serves all tables.
    alignas(8) uint8_t value[70000];
    for (int32_t n = 1; n <= t->RecordCount(); ++n) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        // The results are not looked at; the point is that no field of these files makes the
        // decoding raise an error.
        for (int i = 0; i < t->FieldDefs().Count(); ++i)
            t->ReadField(t->FieldDefs().Items(i), t->FieldDefs().Items(i).FieldType(), rec.data(),
                         value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dbf, InteropTables,
    ::testing::Values(
        InteropCase{"dbase_03.dbf", {}, "dbase_03_summary.txt", tfDBase3},
        InteropCase{"dbase_8b.dbf", {"dbase_8b.dbt"}, "dbase_8b_summary.txt", tfDBase3},
        InteropCase{"dbase_83.dbf", {"dbase_83.dbt"}, "dbase_83_summary.txt", tfDBase3},
        InteropCase{"dbase_31.dbf", {}, "dbase_31_summary.txt", tfFoxPro},
        InteropCase{"dbase_30.dbf", {"dbase_30.fpt"}, "dbase_30_summary.txt", tfFoxPro},
        InteropCase{"cp1251.dbf", {}, "cp1251_summary.txt", tfFoxPro},
        InteropCase{"dbase_32.dbf", {}, "dbase_32_summary.txt", tfFoxPro}),
    [](const auto& info) {
        // Drops the extension, because a test name may not contain a dot.
        std::string n = info.param.Table;
        return n.substr(0, n.find('.'));
    });

// Values of records 1 and 10 of dbase_83, as its source publishes them.
TEST(InteropValues, DBaseThreeWithMemo) {
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, "dbase_83.dbf", {"dbase_83.dbt"});
    auto t = kt::OpenTable(path, faReadOnly);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    struct Expect {
        int Record;
        int64_t Id;
        const char* Code;
        const char* Name;
        double Price, Weight;
        bool Taxable, Active;
        const char* MemoStart;
    } rows[] = {{1, 87, "1", "Assorted Petits Fours", 0.0, 5.51, true, true,
                 "Our Original assortment...a little taste of heaven for everyone.  Let us\r\n"},
                {10, 34, "AB01", "Apricot Brandy Fruitcake", 37.95, 0.0, false, true,
                 "Once tasted you will understand why we won The\r\nBoston Herald's"}};
    // Fields are fetched by name in mixed case and by index, and each is read in the type a caller
    // would ask for. Starting values such as -1 differ from the expected results, so a read that
    // leaves them alone is noticed.
    for (const Expect& e : rows) {
        SCOPED_TRACE(e.Record);
        ASSERT_TRUE(t->ReadRecord(e.Record, rec.data()));
        int64_t id = 0;
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("id"), ftLargeint, rec.data(), &id));
        EXPECT_EQ(id, e.Id);
        EXPECT_EQ(FieldString(*t, 5, rec.data()), e.Code);
        EXPECT_EQ(FieldString(*t, 6, rec.data()), e.Name);
        double price = -1, weight = -1;
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("PRICE"), ftFloat, rec.data(), &price));
        EXPECT_DOUBLE_EQ(price, e.Price);
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("WEIGHT"), ftFloat, rec.data(), &weight));
        EXPECT_DOUBLE_EQ(weight, e.Weight);
        int16_t taxable = -1, active = -1;
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("TAXABLE"), ftBoolean, rec.data(), &taxable));
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("ACTIVE"), ftBoolean, rec.data(), &active));
        EXPECT_EQ(taxable != 0, e.Taxable);
        EXPECT_EQ(active != 0, e.Active);
        // Read as an integer, a memo field gives the number of its block, and the memo file turns
        // this number into the text.
        int32_t block = 0;
        ASSERT_TRUE(t->ReadField(*t->FindFieldDef("DESC"), ftInteger, rec.data(), &block));
        ASSERT_NE(t->MemoFile(), nullptr);
        std::vector<uint8_t> memo;
        t->MemoFile()->ReadMemo(block, memo);
        std::string text(memo.begin(), memo.end());
        // A search backwards from position 0 succeeds only if the text begins with the expected
        // words; the rest of the memo is not compared.
        EXPECT_EQ(text.rfind(e.MemoStart, 0), 0u) << text.substr(0, 80);
    }
}

TEST(InteropValues, MissingMemoFileReadsNoMemo) {
    kt::TempDir dir;
    std::string path = kt::CopyFixture(dir, "dbase_83.dbf");
    auto t = kt::OpenTable(path, faReadOnly);
    ASSERT_NE(t->MemoFile(), nullptr);
    EXPECT_NE(dynamic_cast<TNullMemoFile*>(t->MemoFile()), nullptr);
    EXPECT_EQ(t->RecordCount(), 67);
}

// Integers, currency and a logical from one record of a FoxPro table. The last check shows that a
// field that may be null was given a bit, without fixing which one.
TEST(InteropValues, FoxProBinaryTypesAndNullFlags) {
    kt::TempDir dir;
    auto t = kt::OpenTable(kt::CopyFixture(dir, "dbase_31.dbf"), faReadOnly);
    EXPECT_EQ(t->Header()[0], 0x31);
    ASSERT_NE(t->NullFlagsDef(), nullptr);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    ASSERT_TRUE(t->ReadRecord(1, rec.data()));
    int32_t id = 0, stock = 0;
    EXPECT_TRUE(t->ReadField(*t->FindFieldDef("PRODUCTID"), ftInteger, rec.data(), &id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(FieldString(*t, 1, rec.data()), "Chai");
    double price = 0;
    EXPECT_TRUE(t->ReadField(*t->FindFieldDef("UNITPRICE"), ftCurrency, rec.data(), &price));
    EXPECT_DOUBLE_EQ(price, 18.0);
    EXPECT_TRUE(t->ReadField(*t->FindFieldDef("UNITSINSTO"), ftInteger, rec.data(), &stock));
    EXPECT_EQ(stock, 39);
    int16_t discontinued = -1;
    EXPECT_TRUE(t->ReadField(*t->FindFieldDef("DISCONTINU"), ftBoolean, rec.data(), &discontinued));
    EXPECT_EQ(discontinued, 0);
    EXPECT_GE(t->FindFieldDef("SUPPLIERID")->NullPosition, 0);
}

TEST(InteropValues, CurrencyAndDateTimeInADBaseThreeHeader) {
    kt::TempDir dir;
    auto t = kt::OpenTable(kt::CopyFixture(dir, "types.dbf"), faReadOnly);
    EXPECT_EQ(t->TableFormat(), tfDBase3);
    // The amounts are stored as whole numbers after multiplying by 10000. 858993.4591 becomes
    // 8589934591, one less than 2 to the power of 33, and the last amount is minus that power, so
    // both need more than 32 bits. -1.0002 tests a small negative value.
    const double payments[] = {1.0, 858993.4591, -1.0002, -858993.4592};
    const char* times[] = {"1970-01-01 00:00:00", "2003-04-04 16:13:11", "1970-01-01 00:00:00",
                           "2003-04-04 16:13:39"};
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    ASSERT_EQ(t->RecordCount(), 4);
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        double pay = 0, when = 0;
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("PAYMENT"), ftCurrency, rec.data(), &pay));
        EXPECT_NEAR(pay, payments[n - 1], 1e-9) << n;
        EXPECT_TRUE(t->ReadField(*t->FindFieldDef("T"), ftDateTime, rec.data(), &when));
        int y, m, d, hh, nn, ss, ms;
        // The value is split into its parts and printed again, so that the comparison works on
        // whole seconds and not on the fraction of a day.
        rtl::DecodeDate(when, y, m, d);
        rtl::DecodeTime(when, hh, nn, ss, ms);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, nn, ss);
        EXPECT_EQ(std::string(buf), times[n - 1]);
    }
}

TEST(InteropValues, DeletedRecordsAndYesNoLogicals) {
    kt::TempDir dir;
    auto t = kt::OpenTable(kt::CopyFixture(dir, "test.dbf", {"test.dbt"}), faReadOnly);
    ASSERT_EQ(t->RecordCount(), 3);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    const TDbfFieldDef& boolean = *t->FindFieldDef("BOOLEAN");
    const char flags[] = {' ', '*', ' '};
    const int logical[] = {-1, 1, 0}; // blank, Y, N
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        EXPECT_EQ(rec[0], flags[n - 1]);
        int16_t b = -1;
        bool has = t->ReadField(boolean, ftBoolean, rec.data(), &b);
        // A field without a value is turned into -1 here, since 0 already stands for false.
        EXPECT_EQ(has ? b : -1, logical[n - 1]) << n;
    }
}

TEST(InteropValues, OtherTerminatorsNoEndMarkerAndNoFields) {
    kt::TempDir dir;
    // A header ended by 0x0A instead of 0x0D: the header size bounds the descriptors.
    auto rooms = kt::OpenTable(kt::CopyFixture(dir, "rooms.dbf"), faReadOnly);
    EXPECT_EQ(rooms->FieldDefs().Count(), 2);
    EXPECT_EQ(rooms->RecordCount(), 42);
    std::vector<uint8_t> rec(static_cast<size_t>(rooms->RecordSize()));
    ASSERT_TRUE(rooms->ReadRecord(1, rec.data()));
    // The leading blank belongs to the value; only blanks at the end are dropped.
    EXPECT_EQ(FieldString(*rooms, 0, rec.data()), " None");
    EXPECT_EQ(FieldString(*rooms, 1, rec.data()), "<null>");

    // No end-of-file byte: a shared open leaves it out (another process may
    // be about to write there), an exclusive one writes it after the last record.
    std::string test = kt::CopyFixture(dir, "TEST.DBF");
    {
        auto t = kt::OpenTable(test, faSharedOpen);
        t->CloseTable();
        // The length is the same as before the open, so a shared open that writes nothing else
        // also adds no byte.
        EXPECT_EQ(kt::ReadFile(test).size(), 280u);
    }
    {
        // The records are read while the table is open exclusively, and the block then closes it,
        // so that the added marker can be checked in the file: 281 bytes, the last one 0x1A.
        auto t = kt::OpenTable(test, faExclusiveOpen);
        EXPECT_EQ(t->RecordCount(), 3);
        EXPECT_EQ(t->LanguageId(), 0x1B);
        EXPECT_EQ(t->CodePage(), 437);
        std::vector<uint8_t> r(static_cast<size_t>(t->RecordSize()));
        ASSERT_TRUE(t->ReadRecord(3, r.data()));
        EXPECT_EQ(FieldString(*t, 0, r.data()), "0test3");
        int64_t n = 0;
        EXPECT_TRUE(t->ReadField(t->FieldDefs().Items(1), ftLargeint, r.data(), &n));
        EXPECT_EQ(n, 15);
    }
    std::vector<uint8_t> b = kt::ReadFile(test);
    ASSERT_EQ(b.size(), 281u);
    EXPECT_EQ(b[280], 0x1A);

    // No fields at all.
    auto polygon = kt::OpenTable(kt::CopyFixture(dir, "polygon.dbf"), faReadOnly);
    // A table may have no fields and still count records, each of them only as long as the record
    // size says.
    EXPECT_EQ(polygon->FieldDefs().Count(), 0);
    EXPECT_EQ(polygon->RecordCount(), 1);
}

TEST(InteropValues, DBaseSevenWithAutoIncrement) {
    kt::TempDir dir;
    auto t = kt::OpenTable(kt::CopyFixture(dir, "dbase_8c.dbf"), faReadOnly);
    EXPECT_EQ(t->TableFormat(), tfDBase7);
    EXPECT_EQ(t->LanguageName(), "DB437US0");
    EXPECT_EQ(t->CodePage(), 437);
    EXPECT_TRUE(t->HasAutoInc());
    EXPECT_EQ(t->RecordCount(), 10);
    ASSERT_EQ(t->FieldDefs().Count(), 6);
    // Field names of this format may contain a blank.
    EXPECT_EQ(t->FieldDefs().Items(3).FieldName, "LENGTH CM");
    EXPECT_EQ(t->FieldDefs().Items(0).FieldType(), ftAutoInc);
    // The table holds ten records, and the header keeps the number that the next one will get, 11.
    EXPECT_EQ(t->FieldDefs().Items(0).AutoIncValue, 11);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    ASSERT_TRUE(t->ReadRecord(1, rec.data()));
    int32_t id = 0;
    EXPECT_TRUE(t->ReadField(t->FieldDefs().Items(0), ftInteger, rec.data(), &id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(FieldString(*t, 1, rec.data()), "Clown Triggerfish");
    double length = 0;
    EXPECT_TRUE(t->ReadField(t->FieldDefs().Items(3), ftFloat, rec.data(), &length));
    EXPECT_DOUBLE_EQ(length, 100.0);
}

TEST(InteropValues, CodePageOfTheLanguageDriver) {
    kt::TempDir dir;
    auto t = kt::OpenTable(kt::CopyFixture(dir, "cp1251.dbf"), faReadOnly);
    EXPECT_EQ(t->LanguageId(), 0xC9);
    EXPECT_EQ(t->DeclaredCodePage(), 1251);
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    ASSERT_TRUE(t->ReadRecord(2, rec.data()));
    // FieldString gives the bytes as stored, in code page 1251. Converting them to UTF-8 and
    // comparing with a Cyrillic word shows that the declared code page is the right one for this
    // text.
    EXPECT_EQ(nls::ToUtf8(1251, FieldString(*t, 1, rec.data())), "больничное");
}

} // namespace

namespace {

// A production index the table declares (byte 28) is never set aside while
// the table may be written: the open for writing is refused with a clear
// message and leaves both files as they were; a read-only open goes on.
TEST(TableOpen, DeclaredIndexSetAsideRefusesWriting) {
    kt::TempDir dir;
    const std::string path = dir.File("l.dbf");
    {
        auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 8}});
        // Creates the index file l.mdx and links it in the header of the table; the block then
        // closes both before the bytes are changed.
        t->AttachIndex("NAME", "NAME", 0, true);
        t->CloseTable();
    }
    const std::string mdx = dir.File("l.mdx");
    std::vector<uint8_t> bytes = kt::ReadFile(mdx);
    // Byte 31 is the language driver of the index. It is set to one of two values, whichever it
    // does not have already, so that the index no longer agrees with its table.
    bytes[31] = static_cast<uint8_t>(bytes[31] == 0x1B ? 0x0E : 0x1B);
    kt::WriteFile(mdx, bytes);
    const std::vector<uint8_t> table = kt::ReadFile(path);
    struct Case {
        // -1 stands for no handler at all. In that case the shared open succeeds and the index is
        // used, as the last row shows.
        int Solution; // what the handler answers
        TPagedFileAccess Mode;
        bool Refused;
        bool HasIndex;
    } cases[] = {
        {lsIgnore, faSharedOpen, true, false}, {lsIgnore, faExclusiveOpen, true, false},
        {lsNoEdit, faSharedOpen, true, false}, {lsIgnore, faReadOnly, false, false},
        {lsNoEdit, faReadOnly, false, true},   {-1, faSharedOpen, false, true},
    };
    // Refusal depends on the answer and the mode together. Answering lsIgnore read-only opens the
    // table without its index, and lsNoEdit read-only opens it with the index. With a mode that
    // may write, both answers lead to an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Solution) + " " + std::to_string(int(c.Mode)));
        auto t = std::make_unique<TDbfFile>(&IndexLayer());
        t->AssignFileName(path);
        t->SetMode(c.Mode);
        TDbfOpenOptions options;
        if (c.Solution >= 0) options.OnLocaleError = [&](int&, int& s) { s = c.Solution; };
        t->SetOpenOptions(options);
        if (c.Refused) {
            try {
                t->OpenTable();
                ADD_FAILURE() << "opened";
            } catch (const EDbfError& e) {
                // Two parts of the message are looked for, not the whole text: the reason, and the
                // driver byte as it was changed above.
                EXPECT_NE(std::string(e.what()).find("cannot be kept current"), std::string::npos)
                    << e.what();
                // The index's driver byte, in hexadecimal.
                char driver[32];
                std::snprintf(driver, sizeof driver, "language driver 0x%02X ", bytes[31]);
                EXPECT_NE(std::string(e.what()).find(driver), std::string::npos) << e.what();
            }
            // The refused open must leave the index as well as the table unchanged. This also
            // gives the following cases the same files to start from, as all of them share one
            // directory.
            EXPECT_EQ(kt::ReadFile(mdx), bytes);
            EXPECT_EQ(kt::ReadFile(path), table);
            continue;
        }
        t->OpenTable();
        EXPECT_EQ(t->ProductionIndex() != nullptr, c.HasIndex);
        t->CloseTable();
    }
}

} // namespace
