// The table object: paths, open/create/close, fetch and navigation,
// bookmarks, counts, calculated fields, editing with record locks, memo
// streams, write failures, the measurement table and the framework errors.
#include "engine/table/dbf.h"

#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_dateutils.h"
#include "tests/support/fault_disk.h"
#include "tests/support/test_support.h"
#include "tools/kardilog-init/measurement_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

namespace {

using namespace dbf;
using namespace db;

// NAME C 10, QTY N 5 (a small integer presented as float: width 5 > 4).
std::string MakeTable(const kt::TempDir& dir, int records, const std::string& name = "t.dbf") {
    // The returned path is complete, folder included. The raw table object is closed before the
    // return, so a test opens the finished file with its own TDbfTable and shares no handle with
    // this helper.
    std::string path = dir.File(name);
    auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"QTY", 'N', 4}});
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (int i = 1; i <= records; ++i) {
        // One buffer serves all the records, so it is blanked before each is filled; otherwise
        // bytes of the previous record could remain wherever the new values do not reach.
        t->BlankRecord(rec.data());
        std::string n = "R" + std::to_string(i);
        // Name and quantity both come from the record number: record 3 holds "R3" and 30. The
        // navigation tests use this to tell which physical record the cursor stands on.
        int16_t q = static_cast<int16_t>(i * 10);
        t->WriteField(0, ftString, n.c_str(), rec.data());
        t->WriteField(1, ftSmallint, &q, rec.data());
        t->AppendRecord(rec.data());
    }
    t->CloseTable();
    return path;
}

// SetTableName takes the full path apart into folder and file name, as PathRules checks, so the
// folder needs no separate call.
void Bind(TDbfTable& t, const std::string& path) {
    t.SetTableName(path);
}

// Collects the NAME values in the order the table presents them, so the current index and the
// display of deleted records shape the result. The cursor moves: it is left at the end after a
// forward walk and at the beginning after a backward one. The table must be open and have a NAME
// field.
std::vector<std::string> Walk(TDbfTable& t, bool forward = true) {
    std::vector<std::string> out;
    if (forward) {
        for (t.First(); !t.Eof(); t.Next())
            out.push_back(t.FieldByName("NAME").AsString());
    } else {
        for (t.Last(); !t.Bof(); t.Prior())
            out.push_back(t.FieldByName("NAME").AsString());
    }
    return out;
}

// Runs `fn` and returns the message of the EDatabaseError it raises ("" when none).
std::string ErrorOf(const std::function<void()>& fn) {
    // Only EDatabaseError is turned into text. Another exception type passes through to the test,
    // which is why the tests that expect EAbort use EXPECT_THROW instead.
    try {
        fn();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "";
}

// ------------------------------------------------------------------ paths and properties

TEST(DbfTableObject, DefaultsAndVersion) {
    TDbfTable t;
    EXPECT_EQ(t.DateTimeHandling(), dtBDETimeStamp);
    EXPECT_EQ(t.Storage(), stoFile);
    EXPECT_EQ(t.OpenMode(), omNormal);
    EXPECT_EQ(t.TableLevel(), 4);
    EXPECT_TRUE(t.UseFloatFields());
    EXPECT_FALSE(t.ReadOnly() || t.Exclusive() || t.ShowDeleted());
    // -1 means that no record is being edited; record numbers start at 1. The locking tests rely
    // on the same value after a refused edit.
    EXPECT_EQ(t.EditingRecNo(), -1);
    EXPECT_EQ(t.Version(), "1.00");
    // With no path set, the folder falls back to that of the program, the base against which
    // relative paths are completed too.
    EXPECT_EQ(t.FilePathFull(), TDbfTable::ProgramFolder());
    EXPECT_EQ(t.RecordCount(), 0);
}

TEST(DbfTableObject, PathRules) {
    const std::string program = TDbfTable::ProgramFolder();
    struct Case {
        std::string FilePath, ExpectPath, ExpectFull;
    } cases[] = {
        {"", "", program},
        {"data", "data/", program + "data/"},
        {"data/", "data/", program + "data/"},
        {"../up", "../up/", TDbfTable::CompleteFolder("../up", program)},
        {"/x", "/x/", "/x/"},
        {"C:\\x", "C:\\x\\", "C:\\x\\"},
        {"\\\\server\\share", "\\\\server\\share\\", "\\\\server\\share\\"},
    };
    // FilePath keeps a relative path relative and only adds the missing final separator, while
    // FilePathFull completes it against the program's folder. The separator follows the style of
    // the path: "/x" gets a slash, a drive or a server share gets a backslash, and "data/" gets no
    // second one.
    for (const Case& c : cases) {
        TDbfTable t;
        t.SetFilePath(c.FilePath);
        EXPECT_EQ(t.FilePath(), c.ExpectPath) << c.FilePath;
        EXPECT_EQ(t.FilePathFull(), c.ExpectFull) << c.FilePath;
    }
    // The ".." cancels the "a" before it, so "a/../b" under "/base" becomes "/base/b/", with the
    // separator added after the folders are resolved.
    EXPECT_EQ(TDbfTable::CompleteFolder("a/../b", "/base"), "/base/b/");
    // A letter followed by a colon is enough to count as a drive. A lone letter is a relative
    // name, and a digit before the colon is no drive letter.
    EXPECT_TRUE(TDbfTable::IsAbsolutePath("c:"));
    EXPECT_FALSE(TDbfTable::IsAbsolutePath("c"));
    EXPECT_FALSE(TDbfTable::IsAbsolutePath("1:\\x"));

    TDbfTable t;
    t.SetTableName("/srv/logs/Kardilog.dbf");
    EXPECT_EQ(t.TableName(), "Kardilog.dbf");
    EXPECT_EQ(t.FilePathFull(), "/srv/logs/");
    EXPECT_EQ(t.TableFileName(), "/srv/logs/Kardilog.dbf");
    // A bare name without folder or extension is taken as a tag and comes back unchanged. A
    // relative file name is completed with the table's folder, not the program's, and an absolute
    // one stays as given.
    EXPECT_EQ(t.IndexFileName("DATE"), "DATE");
    EXPECT_EQ(t.IndexFileName("sub/a.ndx"), "/srv/logs/sub/a.ndx");
    EXPECT_EQ(t.IndexFileName("/abs/b.ndx"), "/abs/b.ndx");
}

TEST(DbfTableObject, TableLevelAndClosedOnlyProperties) {
    kt::TempDir dir;
    TDbfTable t;
    // Level 5 is not accepted: the setter leaves the value at 4 without raising an error. Level 7
    // below is accepted.
    t.SetTableLevel(5);
    EXPECT_EQ(t.TableLevel(), 4);
    t.SetTableLevel(7);
    EXPECT_EQ(t.TableLevel(), 7);
    Bind(t, MakeTable(dir, 1));
    t.Open();
    EXPECT_EQ(t.TableLevel(), 4); // from the file
    // The same text is expected from three setters. A property that selects the file or its format
    // may change only while the table is closed.
    const std::string open = SDataSetOpen;
    EXPECT_EQ(ErrorOf([&] { t.SetTableLevel(7); }), open);
    EXPECT_EQ(ErrorOf([&] { t.SetFilePath("/tmp"); }), open);
    EXPECT_EQ(ErrorOf([&] { t.SetTableName("/tmp/x.dbf"); }), open);
    // These two calls run on an open table and still do not raise, whereas 7 did above. An
    // unchanged or unsupported level must therefore be sorted out before the check that the table
    // is closed.
    t.SetTableLevel(4); // the current value: nothing to do
    t.SetTableLevel(6); // ignored
    EXPECT_EQ(t.TableLevel(), 4);
}

// ------------------------------------------------------------------ open, create, close

TEST(DbfTableOpen, MissingFileAndLevelFromFile) {
    kt::TempDir dir;
    TDbfTable t;
    t.SetTableName(dir.File("none.dbf"));
    // The error is caught here as rtl::Exception, not through ErrorOf, which handles
    // EDatabaseError only. The message must name the full path that was looked for.
    try {
        t.Open();
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(std::string(e.what()), rtl::Format(STRING_FILE_NOT_FOUND, dir.File("none.dbf")));
    }
    EXPECT_FALSE(t.Active());

    TDbfTable three;
    three.SetTableName(kt::CopyFixture(dir, "dbase_03.dbf"));
    three.Open();
    EXPECT_EQ(three.TableLevel(), 3);
    EXPECT_GT(three.FieldCount(), 0);
    EXPECT_TRUE(three.DefaultFields());
    three.Close();
    EXPECT_EQ(three.FieldCount(), 0); // default fields go with the close
}

TEST(DbfTableOpen, DuplicateFieldNamesAreNumbered) {
    kt::TempDir dir;
    kt::RawTable raw;
    raw.Fields = {{"NAME", 'C', 3}, {"NAME", 'C', 3}, {"NAME", 'C', 3}};
    // The leading space is the deletion flag of a live record. The nine letters then fall into
    // three columns of three: "abc", "def" and "ghi", which is why NAME2 must read "def".
    raw.Records = {" abcdefghi"};
    kt::WriteFile(dir.File("d.dbf"), raw.Bytes());
    TDbfTable t;
    t.SetTableName(dir.File("d.dbf"));
    t.Open();
    ASSERT_EQ(t.FieldCount(), 3);
    EXPECT_EQ(t.Fields(0).FieldName, "NAME");
    EXPECT_EQ(t.Fields(1).FieldName, "NAME2");
    EXPECT_EQ(t.Fields(2).FieldName, "NAME3");
    EXPECT_EQ(t.FieldByName("NAME2").AsString(), "def");
}

TEST(DbfTableOpen, AutoCreateAsksFirst) {
    for (bool answer : {false, true}) {
        kt::TempDir dir;
        TDbfTable t;
        t.SetTableName(dir.File("new.dbf"));
        t.SetOpenMode(omAutoCreate);
        // The file does not exist and no field definitions are added, so the declared field
        // objects have to supply the structure of the new table, including the size 12 checked
        // after the open.
        t.DeclareField<TStringField>("NOM").SetSize(12);
        t.DeclareField<TSmallintField>("AGE");
        int asked = 0;
        t.BeforeAutoCreate = [&](TDbfTable&, bool& doCreate) {
            ++asked;
            doCreate = answer;
        };
        // A refusal ends the open with EAbort and must leave nothing behind: the table stays
        // inactive and no file appears on disk.
        if (!answer) {
            EXPECT_THROW(t.Open(), EAbort);
            EXPECT_FALSE(t.Active());
            EXPECT_FALSE(kt::Exists(dir.File("new.dbf")));
        } else {
            t.Open();
            EXPECT_TRUE(t.Active());
            EXPECT_EQ(t.FieldByName("NOM").Size(), 12);
            t.Append();
            t.FieldByName("NOM").SetAsString("Martin");
            t.FieldByName("AGE").SetAsInteger(41);
            t.Post();
            t.Close();
            // The file is reopened through the lower layer, without the table object, so the count
            // and the column type come from what was written. The Smallint field has become a
            // numeric 'N' column.
            auto f = kt::OpenTable(dir.File("new.dbf"), faReadOnly);
            EXPECT_EQ(f->RecordCount(), 1);
            EXPECT_EQ(f->FieldDefs().Items(1).NativeFieldType(), 'N');
        }
        EXPECT_EQ(asked, 1);
    }
}

TEST(DbfTableOpen, MemoryTableKeepsItsRecordsAcrossClose) {
    TDbfTable t;
    t.SetStorage(stoMemory);
    t.FieldDefs().Add("CODE", ftString, 6);
    t.FieldDefs().Add("N", ftInteger);
    t.Open(); // no stream yet: created in memory
    for (int i = 0; i < 3; ++i) {
        t.Append();
        t.FieldByName("CODE").SetAsString("C" + std::to_string(i));
        t.FieldByName("N").SetAsInteger(i * 7);
        t.Post();
    }
    t.Close();
    // In memory mode the stream outlives Close. It holds the records, so the second Open finds an
    // existing table and does not create an empty one.
    ASSERT_NE(t.UserStream(), nullptr);
    t.Open();
    EXPECT_EQ(t.RecordCount(), 3);
    std::vector<std::string> codes;
    for (t.First(); !t.Eof(); t.Next())
        codes.push_back(t.FieldByName("CODE").AsString());
    EXPECT_EQ(codes, (std::vector<std::string>{"C0", "C1", "C2"}));
    t.Last();
    EXPECT_EQ(t.FieldByName("N").AsInteger(), 14);
}

TEST(DbfTableOpen, RefusedHeaderAbortsSilently) {
    kt::TempDir dir;
    kt::RawTable raw;
    raw.Fields = {{"A", 'C', 2}};
    // The header now claims records of zero bytes although a column two wide is defined. Such a
    // table cannot be stepped through, so the open must give up with EAbort.
    raw.RecordSizeOverride = 0;
    kt::WriteFile(dir.File("z.dbf"), raw.Bytes());
    TDbfTable t;
    t.SetTableName(dir.File("z.dbf"));
    EXPECT_THROW(t.Open(), EAbort);
    EXPECT_FALSE(t.Active());
}

// ------------------------------------------------------------------ navigation and counts

TEST(DbfTableNavigation, DeletedRecordsSkippedBothWays) {
    kt::TempDir dir;
    TDbfTable t;
    Bind(t, MakeTable(dir, 5));
    t.Open();
    // Deleting only sets a flag and does not renumber, so after record 2 is gone the original
    // fourth record is still reached as number 4.
    for (int n : {2, 4}) {
        t.SetRecNoValue(n);
        t.Delete();
    }
    EXPECT_EQ(Walk(t), (std::vector<std::string>{"R1", "R3", "R5"}));
    EXPECT_EQ(Walk(t, false), (std::vector<std::string>{"R5", "R3", "R1"}));
    EXPECT_EQ(t.RecordCount(), 5); // physical order counts deleted records
    t.SetShowDeleted(true);
    EXPECT_EQ(Walk(t).size(), 5u);
    t.SetShowDeleted(false);
    // Deleting the first and the last: the walk still starts and ends on live records.
    t.First();
    // The cursor was just placed by First, which with deleted records hidden lands on R1; Last
    // below lands on R5. With 2 and 4 already deleted, R3 is the only live record left.
    t.Delete();
    t.Last();
    t.Delete();
    EXPECT_EQ(Walk(t), (std::vector<std::string>{"R3"}));
    EXPECT_EQ(Walk(t, false), (std::vector<std::string>{"R3"}));
    t.First();
    // This removes the last live record. The table then reports itself empty, with Eof and Bof
    // both true, although five records are still counted in the file.
    t.Delete();
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_TRUE(t.Eof() && t.Bof());
    EXPECT_EQ(t.RecordCount(), 5);
    // What other programs see: the flags in the file, the count unchanged.
    t.Close();
    auto f = kt::OpenTable(dir.File("t.dbf"), faReadOnly);
    EXPECT_EQ(f->RecordCount(), 5);
    std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
    for (int n = 1; n <= 5; ++n) {
        f->ReadRecord(n, rec.data());
        // Byte 0 of a record is its deletion flag: '*' for deleted, a space for live. The fields
        // begin at byte 1.
        EXPECT_EQ(rec[0], '*') << n;
    }
}

TEST(DbfTableNavigation, RecNoMoveByAndEdges) {
    kt::TempDir dir;
    TDbfTable t;
    Bind(t, MakeTable(dir, 4));
    t.Open();
    EXPECT_TRUE(t.Bof());
    EXPECT_EQ(t.RecNo(), 1);
    EXPECT_EQ(t.MoveBy(2), 2);
    EXPECT_EQ(t.RecNo(), 3);
    // MoveBy returns the distance really covered. From record 3 of 4 a step of 5 can move only 1;
    // it sets Eof but leaves the cursor on record 4. Going back 10 from there gives -3 and sets
    // Bof.
    EXPECT_EQ(t.MoveBy(5), 1);
    EXPECT_TRUE(t.Eof());
    EXPECT_EQ(t.RecNo(), 4);
    EXPECT_EQ(t.MoveBy(-10), -3);
    EXPECT_TRUE(t.Bof());
    t.SetRecNoValue(3);
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "R3");
    EXPECT_EQ(t.FieldByName("QTY").AsInteger(), 30);
}

TEST(DbfTableNavigation, BookmarksSurviveAppendsOfAnotherObject) {
    kt::TempDir dir;
    std::string path = MakeTable(dir, 3);
    TDbfTable a, b;
    Bind(a, path);
    Bind(b, path);
    a.Open();
    b.Open();
    a.SetRecNoValue(2);
    // The bookmark is taken before the other object appends. It must still lead to R2 afterwards,
    // as appended records go to the end and do not shift the earlier ones.
    TBookmark mark = a.GetBookmark();
    ASSERT_EQ(mark.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        b.Append();
        b.FieldByName("NAME").SetAsString("B" + std::to_string(i));
        b.Post();
    }
    EXPECT_EQ(b.FieldByName("NAME").AsString(), "B2"); // the cursor stands on the new record
    // Last has to look at the file again: the three records were added through b, and a must now
    // count 3 + 3 = 6 and stand on b's last one.
    a.Last();
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "B2");
    EXPECT_EQ(a.RecordCount(), 6);
    a.GotoBookmark(mark);
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "R2");
    EXPECT_EQ(a.RecNo(), 2);

    TBookmark none;
    TBookmark other = mark;
    // The mark was taken on record 2; with its first byte changed to 5 it compares as later. In
    // the cases below an empty bookmark sorts after a filled one, and two empty ones are equal.
    other[0] = 5;
    struct Case {
        const TBookmark &X, &Y;
        int Expected;
    } cases[] = {{mark, other, -1}, {other, mark, 1}, {mark, mark, 0},
                 {mark, none, -1},  {none, mark, 1},  {none, none, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(a.CompareBookmarks(c.X, c.Y), c.Expected);

    // The first and last bookmarks move to the ends, also with a ring of
    // several buffers (a grid); a deleted record is not found.
    TDataSource source;
    source.SetDataSet(&a);
    TDataLink grid;
    grid.SetBufferCount(4);
    grid.SetDataSource(&source);
    // Four zero bytes and 0x7FFFFFFF, stored low byte first, are not numbers of records in this
    // table. GotoBookmark has to treat them as requests for the two ends, not look them up.
    TBookmark first(4, 0), last = {0xFF, 0xFF, 0xFF, 0x7F};
    a.GotoBookmark(last);
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "B2");
    a.GotoBookmark(first);
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "R1");
    // The deletion goes through b, so a can learn of it only from the file. GotoBookmark then
    // refuses the record because it is hidden, while BookmarkValid asks only whether it exists.
    b.SetRecNoValue(2);
    b.Delete();
    EXPECT_EQ(ErrorOf([&] { a.GotoBookmark(mark); }), SRecordNotFound);
    EXPECT_TRUE(a.BookmarkValid(mark)); // the record is still in the file
}

// ------------------------------------------------------------------ calculated fields

TEST(DbfTableCalcFields, RecomputedOnFetchAndOnFieldChange) {
    kt::TempDir dir;
    std::string path = dir.File("m.dbf");
    // Only PAS and PAD are columns of the file. PAP, PAM and NOTE exist in the table object alone,
    // so their values have to be produced again by the handler.
    auto f = kt::CreateTable(path, tfDBase4, {{"PAS", 'N', 4}, {"PAD", 'N', 4}});
    f->CloseTable();
    TDbfTable t;
    Bind(t, path);
    auto& pas = t.DeclareField<TSmallintField>("PAS");
    auto& pad = t.DeclareField<TSmallintField>("PAD");
    auto& pap = t.DeclareField<TSmallintField>("PAP", fkCalculated);
    auto& pam = t.DeclareField<TSmallintField>("PAM", fkCalculated);
    auto& note = t.DeclareField<TStringField>("NOTE", fkCalculated);
    int runs = 0;
    t.OnCalcFields = [&](TDataSet&) {
        ++runs;
        pap.SetAsInteger(pas.AsInteger() - pad.AsInteger());
        // The mean is handed over as a float and the field rounds it to the nearest integer: (120
        // + 160) / 3 = 93.33 gives 93, and (121 + 160) / 3 = 93.67 gives 94. Cutting off the
        // fraction would fail the second row.
        pam.SetAsFloat((pas.AsInteger() + 2 * pad.AsInteger()) / 3.0);
    };
    t.Open();
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(pap.AsInteger(), 0);
    struct Row {
        int Pas, Pad, Pap, Pam;
    } rows[] = {{120, 80, 40, 93}, {121, 80, 41, 94}, {90, 95, -5, 93}};
    for (const Row& r : rows) {
        t.Append();
        EXPECT_EQ(pap.AsInteger(), 0); // a new record: empty fields count as 0
        int before = runs;
        pas.SetAsInteger(r.Pas);
        EXPECT_GT(runs, before); // every field change recalculates
        pad.SetAsInteger(r.Pad);
        EXPECT_EQ(pap.AsInteger(), r.Pap);
        EXPECT_EQ(pam.AsInteger(), r.Pam);
        t.Post();
    }
    // The counter restarts here so that the check below measures the fetches of the walk and not
    // the calculations made while the rows were entered.
    runs = 0;
    std::vector<int> paps;
    for (t.First(); !t.Eof(); t.Next())
        paps.push_back(pap.AsInteger());
    EXPECT_EQ(paps, (std::vector<int>{40, 41, -5}));
    EXPECT_GE(runs, 3);         // once per fetched record at least
    EXPECT_TRUE(note.IsNull()); // never set: its presence byte is 0
    EXPECT_FALSE(pap.IsNull());
    // A calculated field cannot be written outside the calculation.
    t.Edit();
    EXPECT_EQ(ErrorOf([&] { pap.SetAsInteger(1); }), rtl::Format(SFieldReadOnly, "PAP"));
    t.Cancel();
}

// ------------------------------------------------------------------ editing and locks

TEST(DbfTableEditing, InsertPostsAtTheEndWhereverInserted) {
    kt::TempDir dir;
    TDbfTable t;
    Bind(t, MakeTable(dir, 3));
    t.Open();
    // The insert starts in the middle, on record 2, yet a posted record can only go behind the
    // existing ones. It becomes record 4, and the cursor follows it there.
    t.SetRecNoValue(2);
    t.Insert();
    EXPECT_EQ(t.State(), dsInsert);
    t.FieldByName("NAME").SetAsString("NEW");
    t.Post();
    EXPECT_EQ(t.State(), dsBrowse);
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "NEW");
    EXPECT_EQ(t.RecNo(), 4);
    EXPECT_EQ(Walk(t), (std::vector<std::string>{"R1", "R2", "R3", "NEW"}));
    // Cancel of an insert adds nothing and returns to where it started.
    t.SetRecNoValue(2);
    // The insert begins on R2 and is cancelled, so the table must return to that record, not to
    // the beginning or to the appended one, and the count stays at 4.
    t.Insert();
    t.FieldByName("NAME").SetAsString("NOT");
    t.Cancel();
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "R2");
}

TEST(DbfTableEditing, RecordLockedBetweenTwoObjects) {
    kt::TempDir dir;
    std::string path = MakeTable(dir, 2);
    // The bytes are kept from before either object opens the table, so the comparison at the end
    // covers the opens, the refused edit and delete, and the cancelled edits together.
    const std::vector<uint8_t> before = kt::ReadFile(path);
    TDbfTable a, b;
    Bind(a, path);
    Bind(b, path);
    a.Open();
    b.Open();
    a.Edit();
    EXPECT_EQ(a.EditingRecNo(), 1);
    a.FieldByName("NAME").SetAsString("CHANGED");
    // The lock is taken by Edit, not by Post, so the second object is refused at once. Its failed
    // attempt must leave it browsing with no record marked as edited, or a later Cancel or Post
    // would act on an edit that never began.
    EXPECT_EQ(ErrorOf([&] { b.Edit(); }), STRING_RECORD_LOCKED);
    EXPECT_EQ(b.State(), dsBrowse);
    EXPECT_EQ(b.EditingRecNo(), -1);
    EXPECT_EQ(ErrorOf([&] { b.Delete(); }), STRING_RECORD_LOCKED);
    EXPECT_EQ(b.RecordCount(), 2);
    // Cancel does two things here: it brings back the stored value in a's buffer and gives up the
    // lock, without which the next Edit by b would fail.
    a.Cancel();
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "R1");
    b.Edit(); // released by the cancel
    b.Cancel();
    a.Close();
    b.Close();
    // Opening stamps the header date (bytes 1..3); the rest is as it was.
    std::vector<uint8_t> after = kt::ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4));
}

TEST(DbfTableEditing, RecordLockedBetweenTwoProcesses) {
    kt::TempDir dir;
    std::string path = MakeTable(dir, 2);
    TDbfTable a;
    Bind(a, path);
    a.Open();
    a.Edit();
    // The child opens the table for itself while the parent still holds its edit of record 1, so
    // the lock has to work between processes. The child returns normally only when the locked
    // record was refused and record 2 could be changed; other outcomes throw.
    ASSERT_TRUE(kt::RunChildren(1, [&](int) {
        TDbfTable b;
        b.SetTableName(path);
        b.Open();
        try {
            b.Edit();
        } catch (const EDbfError& e) {
            if (std::string(e.what()) == STRING_RECORD_LOCKED) {
                b.Next(); // another record is free
                b.Edit();
                b.FieldByName("NAME").SetAsString("CHILD");
                b.Post();
                return;
            }
            throw;
        }
        throw std::runtime_error("the edit of a locked record succeeded");
    }));
    a.FieldByName("QTY").SetAsInteger(99);
    a.Post();
    // The child changed record 2 behind this object's back, and Refresh drops what was read
    // earlier. Both changes must survive, 99 in record 1 and CHILD in record 2, since each post
    // writes its own record.
    a.Refresh();
    EXPECT_EQ(Walk(a), (std::vector<std::string>{"R1", "CHILD"}));
    a.First();
    EXPECT_EQ(a.FieldByName("QTY").AsInteger(), 99);
}

TEST(DbfTableEditing, EditRereadsTheStoredRecord) {
    kt::TempDir dir;
    std::string path = MakeTable(dir, 1);
    TDbfTable a, b;
    Bind(a, path);
    Bind(b, path);
    a.Open();
    b.Open();
    b.Edit();
    b.FieldByName("NAME").SetAsString("BY B");
    b.Post();
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "R1"); // a's buffer is older
    // Edit takes the record from the file again before handing out the buffer. Otherwise a post by
    // a would write its old "R1" back over the name that b had stored.
    a.Edit();
    EXPECT_EQ(a.FieldByName("NAME").AsString(), "BY B");
    a.Cancel();
}

TEST(DbfTableEditing, IndexBuiltDuringAnEditKeepsItsKeys) {
    kt::TempDir dir;
    TDbfTable t;
    Bind(t, MakeTable(dir, 5));
    t.SetExclusive(true);
    t.Open();
    t.SetRecNoValue(2);
    t.Edit(); // the table file remembers record 2 for its key maintenance
    t.DbfFile()->AttachIndex("BYNAME", "NAME", 0, true); // reads every record
    t.FieldByName("NAME").SetAsString("R9");
    // The post must replace the key of record 2, "R2", by "R9". Building the tag has just read all
    // five records, so if that scan had changed the remembered record, the wrong old key would be
    // removed.
    t.Post();
    TIndexFile& idx = *AsIndexFile(t.DbfFile()->ProductionIndex());
    idx.SelectTagByName("BYNAME");
    EXPECT_EQ(idx.VerifyConsistency(), std::vector<std::string>{});
    std::vector<int32_t> order;
    // MoveFirst places the index before its first key, so the loop advances before it reads. The
    // names now sort as R1, R3, R4, R5, R9, which puts record 2 last.
    idx.MoveFirst();
    while (idx.MoveNext())
        order.push_back(idx.CurrentRecNo());
    EXPECT_EQ(order, (std::vector<int32_t>{1, 3, 4, 5, 2}));
}

TEST(DbfTableEditing, FailedPostOnFullDiskLeavesTableAndBuffer) {
    kt::TFailingStream stream;
    TDbfTable t;
    t.SetStorage(stoMemory);
    // The stream belongs to the test and is declared before the table, so it is still there when
    // the table is destroyed.
    t.SetUserStream(&stream);
    t.SetOpenMode(omAutoCreate);
    t.FieldDefs().Add("NAME", ftString, 10);
    // The stream exists, so the open does not create: make the table first.
    t.CreateTable();
    t.Open();
    t.Append();
    t.FieldByName("NAME").SetAsString("KEPT");
    t.Post();
    const std::vector<uint8_t> before = stream.Bytes();
    // The limit is the current length of the table: what is stored can still be reached, but the
    // space a second record needs cannot be written.
    stream.FailFrom = static_cast<int64_t>(before.size());
    t.Append();
    t.FieldByName("NAME").SetAsString("LOST?");
    try {
        t.Post();
        FAIL() << "post succeeded";
    } catch (const EDbfWriteError& e) {
        EXPECT_EQ(std::string(e.what()), STRING_WRITE_ERROR);
    }
    // A failed post does not end the insert. The state and the typed text stay, so the user can
    // free space and post again without entering anything twice, and the stream holds exactly its
    // earlier bytes.
    EXPECT_EQ(t.State(), dsInsert);
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "LOST?");
    EXPECT_EQ(stream.Bytes(), before);
    // Space again: the same buffer posts.
    stream.FailFrom = INT64_MAX;
    // The same pending record is posted again with no new Append. The count of 2 shows that the
    // failed attempt left no half-added record behind.
    t.Post();
    EXPECT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(Walk(t), (std::vector<std::string>{"KEPT", "LOST?"}));
}

// ------------------------------------------------------------------ memo streams

TEST(DbfTableMemo, WrittenValueReadBackBeforePostAndAfterCancel) {
    kt::TempDir dir;
    std::string path = dir.File("memo.dbf");
    kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 8}, {"NOTE", 'M', 10}})->CloseTable();
    TDbfTable t;
    Bind(t, path);
    t.Open();
    auto& note = static_cast<TMemoField&>(t.FieldByName("NOTE"));
    t.Append();
    t.FieldByName("NAME").SetAsString("A");
    note.SetAsString("premier texte");
    EXPECT_EQ(note.AsString(), "premier texte");
    t.Post();
    EXPECT_EQ(note.AsString(), "premier texte");
    t.Edit();
    note.SetAsString(std::string(700, 'x')); // longer than one block
    EXPECT_EQ(note.AsString(), std::string(700, 'x'));
    // The new text could already be read back from the field, but it was not posted. Cancel has to
    // return to the stored memo, so that memo must not have been overwritten during the edit.
    t.Cancel();
    EXPECT_EQ(note.AsString(), "premier texte");
    t.Edit();
    note.SetAsString("second");
    t.Post();
    t.Append();
    t.FieldByName("NAME").SetAsString("B");
    // Record B never receives a memo. The field must read as null here and must not show the text
    // of the record edited before it.
    t.Post();
    EXPECT_TRUE(note.IsNull());
    t.First();
    EXPECT_EQ(note.AsString(), "second");
    EXPECT_EQ(note.DisplayText(), "(MEMO)");
    // A write stream outside editing.
    EXPECT_EQ(ErrorOf([&] { t.CreateBlobStream(note, bmWrite); }), SNotEditing);
    // Reading a memo does not need the editing state; only a write stream does.
    EXPECT_NE(t.CreateBlobStream(note, bmRead), nullptr);
    t.Close();
    // An independent reader finds the posted value.
    auto r =
        kt::RunProgram("/usr/bin/python3", {"-c",
                                            "import dbfread,sys\n"
                                            "for r in dbfread.DBF(sys.argv[1]):\n"
                                            "  print(r['NAME'], r['NOTE'] and r['NOTE'].rstrip())",
                                            path});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "A second\nB None\n");
}

// A memo change that fails half-way (every write failing from the first,
// each moving half of its bytes): the post raises, and the record still
// holds its old value, read back whole, whether the new value would have
// fitted the old blocks (changed through a read-write stream, which knows
// the old value's size) or not; the table itself is as it was.
TEST(DbfTableMemo, AFailedPostKeepsTheOldValue) {
    const std::string old = std::string(300, 'a') + " premier texte";
    for (bool shorter : {true, false}) {
        SCOPED_TRACE(shorter ? "a shorter value" : "a longer value");
        kt::TempDir dir;
        std::string path = dir.File("memo.dbf");
        kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 8}, {"NOTE", 'M', 10}})->CloseTable();
        // The fault disk is set up before the table is opened, so that the table's files go
        // through it. Being declared first, it is also destroyed after the table.
        kt::TFaultDisk disk;
        TDbfTable t;
        Bind(t, path);
        t.Open();
        auto& note = static_cast<TMemoField&>(t.FieldByName("NOTE"));
        t.Append();
        t.FieldByName("NAME").SetAsString("A");
        note.SetAsString(old);
        t.Post();
        const std::vector<uint8_t> table = kt::ReadFile(path);
        disk.ShortWrites = true;
        disk.FailOnward = true;
        // From here on disk writes fail. Edit and the filling of the memo stream still have to
        // succeed, so both must work in memory and leave the first write to Post.
        disk.Arm(kt::fkWrite, 1);
        t.Edit();
        t.FieldByName("NAME").SetAsString("B");
        {
            // The stream lives in its own block because the field receives the value when the
            // stream is released; Post must find that done.
            auto stream = t.CreateBlobStream(note, bmReadWrite);
            const std::string value = shorter ? "court" : std::string(3000, 'y');
            // The old value has 314 characters and the new one 5 or 3000. Emptying the stream
            // first keeps the tail of the old text from staying behind the short one.
            ASSERT_TRUE(stream->SetSize(0));
            stream->Seek(0);
            ASSERT_EQ(stream->Write(value.data(), int64_t(value.size())), int64_t(value.size()));
        }
        EXPECT_THROW(t.Post(), EDbfWriteError);
        // The post failed, so the edit is still open. Cancel drops the new name and memo while
        // writes are still failing, and only then is the disk put back in order.
        t.Cancel();
        disk.Reset();
        EXPECT_EQ(note.AsString(), old);
        EXPECT_EQ(t.FieldByName("NAME").AsString(), "A");
        t.Close();
        EXPECT_EQ(kt::ReadFile(path), table);
        // Comparing the table file says nothing about the memo file, so the check tool is run over
        // the table as well and has to exit with 0.
        kt::ToolResult check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out;
    }
}

TEST(DbfTableMemo, MemoryTableKeepsItsMemos) {
    TDbfTable t;
    t.SetStorage(stoMemory);
    t.FieldDefs().Add("NOTE", ftMemo);
    t.Open();
    t.Append();
    t.FieldByName("NOTE").SetAsString("en m\xE9moire");
    t.Post();
    // The memo text is stored apart from the record, so both parts have to survive the close in
    // memory for the second Open to find it.
    t.Close();
    t.Open();
    EXPECT_EQ(t.FieldByName("NOTE").AsString(), "en m\xE9moire");
}

TEST(DbfTableMemo, ChangeEventWhenTheWriterLetsGo) {
    kt::TempDir dir;
    std::string path = dir.File("memo.dbf");
    kt::CreateTable(path, tfDBase4, {{"NOTE", 'M', 10}})->CloseTable();
    TDbfTable t;
    Bind(t, path);
    t.Open();
    TDataSource ds;
    ds.SetDataSet(&t);
    std::vector<std::string> changed;
    ds.OnDataChange = [&](TDataSource&, TField* f) {
        // The event also comes with a null field when no single field is concerned, for example as
        // the record changes. Only the named ones are collected, so Append adds nothing to the
        // list.
        if (f) changed.push_back(f->FieldName);
    };
    t.Append();
    {
        auto s = t.CreateBlobStream(t.FieldByName("NOTE"), bmWrite);
        // Writing to the stream does not raise the event yet. It comes once, when the block ends
        // and the stream is destroyed, so a listener sees the complete value and not its parts.
        s->Write("abc", 3);
        EXPECT_TRUE(changed.empty());
    }
    EXPECT_EQ(changed, (std::vector<std::string>{"NOTE"}));
    t.Post();
    EXPECT_EQ(t.FieldByName("NOTE").AsString(), "abc");
}

// ------------------------------------------------------------------ code pages

TEST(DbfTableTranslation, TextCrossesBetweenTableAndSystemCodePages) {
    kt::ScopedLocaleFacts facts(1252, 437, 0x040C);
    kt::TempDir dir;
    std::string path = dir.File("cp.dbf");
    {
        auto f = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}});
        f->Header()[29] = 0x02; // language driver of code page 850
        f->StoreHeader();
        f->CloseTable();
    }
    TDbfTable t;
    Bind(t, path);
    t.Open();
    // The table's code page 850 is neither of the two system pages set above, 1252 and 437. The
    // mode therefore differs from 1 and 2, which the next test gets for the ANSI and OEM answers,
    // and text is converted between two distinct pages.
    EXPECT_EQ(t.TranslationMode(), 3);
    t.Append();
    t.FieldByName("NAME").SetAsString("\xE9t\xE9"); // "été" in 1252
    t.Post();
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "\xE9t\xE9");
    t.Close();
    // The lower layer returns the record as stored, without conversion. Byte 0 is the deletion
    // flag, so the two accented letters of the three-letter name stand at bytes 1 and 3.
    auto f = kt::OpenTable(path, faReadOnly);
    std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
    f->ReadRecord(1, rec.data());
    EXPECT_EQ(rec[1], 0x82); // 'é' in 850
    EXPECT_EQ(rec[3], 0x82);

    // A handler replaces the conversion.
    TDbfTable u;
    Bind(u, path);
    // The handler receives the table's own bytes and must fill dest itself, including the closing
    // zero, hence the size plus one. It turns 0x82 into 'E', so the name reads "EtE"; the built-in
    // conversion would have given the accented letters.
    u.OnTranslate = [](TDbfTable&, const char* src, char* dest, bool) {
        std::string s(src);
        for (char& c : s)
            c = c == '\x82' ? 'E' : c;
        std::memcpy(dest, s.c_str(), s.size() + 1);
        return -1;
    };
    u.Open();
    EXPECT_EQ(u.FieldByName("NAME").AsString(), "EtE");
}

TEST(DbfTableTranslation, UnavailableCodePageAsksAndRefusesChanges) {
    kt::ScopedLocaleFacts facts(1252, 850, 0x040C);
    kt::TempDir dir;
    std::string path = dir.File("cp.dbf");
    {
        // dBase VII names its code page in the header; 59999 exists nowhere.
        auto f = kt::CreateTable(path, tfDBase7, {{"NAME", 'C', 10}});
        std::memcpy(f->Header() + 32, "DB59999\0", 8);
        f->StoreHeader();
        f->CloseTable();
    }
    struct Case {
        TDbfLanguageAction Answer;
        uint8_t Mode;
        bool CanModify;
    } cases[] = {{laNoTranslation, 0, false}, {laUseOem, 2, true}, {laUseAnsi, 1, true}};
    // The table object asks once per open and offers "no translation" as its proposal. Accepting
    // it gives mode 0 and a table that cannot be changed, as text could not be written back in the
    // right page; choosing OEM or ANSI gives mode 2 or 1 and allows changes.
    for (const Case& c : cases) {
        TDbfTable t;
        Bind(t, path);
        int asked = 0;
        t.OnLanguageWarning = [&](TDbfTable&, TDbfLanguageAction& a) {
            EXPECT_EQ(a, laNoTranslation);
            ++asked;
            a = c.Answer;
        };
        t.Open();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(t.TranslationMode(), c.Mode);
        EXPECT_EQ(t.CanModify(), c.CanModify);
        if (!c.CanModify) {
            // The refusal must come before the state changes, so the table is still browsing
            // afterwards and needs no Cancel.
            EXPECT_EQ(ErrorOf([&] { t.Append(); }), SDataSetReadOnly);
            EXPECT_EQ(t.State(), dsBrowse);
        }
    }
}

// A text longer than its field is refused with the framework's conversion
// error naming the field, as a number too wide is: the record keeps what it
// held, in the buffer and in the file.
TEST(DbfTableEditing, TextLongerThanItsFieldIsRefused) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir, 1);
    TDbfTable t;
    Bind(t, path);
    t.Open();
    t.Edit();
    // The first text has 14 characters, the second 11. Cut at ten, the second would end in blanks
    // and look like a plain "Garnier", so a lost "X" would go unnoticed. Both ways of setting text
    // have to refuse it.
    for (const char* text : {"Garnier-Dupont", "Garnier   X"}) {
        EXPECT_EQ(ErrorOf([&] { t.FieldByName("NAME").SetAsString(text); }),
                  rtl::Format(SStringTooLong, text, "NAME", 10));
        EXPECT_EQ(ErrorOf([&] { t.FieldByName("NAME").SetText(text); }),
                  rtl::Format(SStringTooLong, text, "NAME", 10));
    }
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "R1");
    t.FieldByName("NAME").SetAsString("Garnier-Du"); // exactly the field's size
    t.Post();
    t.Close();
    auto f = kt::OpenTable(path, faReadOnly);
    std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
    ASSERT_TRUE(f->ReadRecord(1, rec.data()));
    // The ten bytes after the deletion flag are compared in the file itself, which shows that a
    // text filling the column exactly is stored whole, with no room kept for a terminator.
    EXPECT_EQ(std::string(rec.begin() + 1, rec.begin() + 11), "Garnier-Du");
}

// Where the table refuses changes (read-only, or a code page it cannot
// translate), deleting is refused like editing and appending, with the
// framework's read-only text, before anything reaches the file.
TEST(DbfTableEditing, DeleteRefusedWhereTheTableRefusesChanges) {
    kt::ScopedLocaleFacts facts(1252, 850, 0x040C);
    struct Case {
        const char* Label;
        bool ReadOnly;
        bool UnknownCodePage;
    } cases[] = {
        {"read-only", true, false},
        {"code page not available", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        kt::TempDir dir;
        std::string path = dir.File("t.dbf");
        {
            auto f = kt::CreateTable(path, tfDBase7, {{"NAME", 'C', 10}});
            if (c.UnknownCodePage) {
                // dBase VII names its code page in the header; 59999 exists nowhere.
                std::memcpy(f->Header() + 32, "DB59999\0", 8);
                f->StoreHeader();
            }
            std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
            f->BlankRecord(rec.data());
            f->WriteField(0, ftString, "Garnier", rec.data());
            f->AppendRecord(rec.data());
            f->CloseTable();
        }
        const std::vector<uint8_t> before = kt::ReadFile(path);
        {
            TDbfTable t;
            Bind(t, path);
            t.SetReadOnly(c.ReadOnly);
            // The counter proves that the refusal comes before the event: a BeforeDelete handler
            // must not ask the user about, or act on, a delete that cannot take place.
            int deleting = 0;
            t.BeforeDelete = [&](TDataSet&) { ++deleting; };
            t.Open();
            ASSERT_FALSE(t.CanModify());
            const std::string refused = SDataSetReadOnly;
            EXPECT_EQ(ErrorOf([&] { t.Delete(); }), refused);
            EXPECT_EQ(deleting, 0);
            EXPECT_EQ(t.State(), dsBrowse);
            EXPECT_EQ(t.EditingRecNo(), -1);
            EXPECT_EQ(ErrorOf([&] { t.Edit(); }), refused);
            EXPECT_EQ(ErrorOf([&] { t.Append(); }), refused);
            // Refusing changes does not prevent reading, and the record still appears in the walk,
            // so it was not flagged as deleted in memory either.
            EXPECT_EQ(Walk(t), (std::vector<std::string>{"Garnier"}));
        }
        const std::vector<uint8_t> after = kt::ReadFile(path);
        // Two empty files would compare as equal, so the content is required first.
        ASSERT_GT(after.size(), size_t(0));
        // The record's deletion flag, and everything else, as it was (the
        // header date aside: opening for writing stamps it).
        std::vector<uint8_t> a = after, b = before;
        if (a.size() > 4 && b.size() > 4)
            for (int i = 1; i <= 3; ++i)
                a[size_t(i)] = b[size_t(i)];
        EXPECT_EQ(kt::Hex(a), kt::Hex(b));
    }
}

// ------------------------------------------------------------------ the measurement table

// The measurement table as installed: DATE D 8, HEURE C 8, PAS/PAD/POULS N 3,
// with its production index holding the date tag DATE (built through the
// index file, which keys dates). `tag`: the production index's one tag
// (named as its expression); null for a table without a production index.
// With `oneRecord`, a record of 150 mmHg is in the table (not in the tag).
std::string MakeMeasurementTable(const kt::TempDir& dir, const char* tag = "DATE",
                                 bool oneRecord = false) {
    std::string path = dir.File("Kardilog.dbf");
    std::vector<kt::FieldSpec> fields;
    // The columns come from the same list the installation tool uses, so this table follows any
    // change made there.
    for (const kardilog::TMeasurementField& m : kardilog::kMeasurementFields)
        fields.push_back({m.Name, m.Type, m.Size});
    auto f = kt::CreateTable(path, tfDBase4, fields);
    if (tag) {
        TIndexFile mdx(f.get());
        mdx.AssignFileName(rtl::ChangeFileExt(path, ".mdx"));
        // The index file is created new, and its one tag is added before any key. The last step
        // stores the table header, so the table announces an index only once that index has been
        // written and closed.
        mdx.SetMode(faExclusiveCreate);
        mdx.SetAutoCreate(true);
        mdx.OpenIndex();
        mdx.AddTag(tag, tag, 0, true);
        if (oneRecord) { // the tag in step with the record appended below
            std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()), ' ');
            int16_t pas = 150;
            f->WriteField(f->FieldDefs().IndexOf(f->FindFieldDef("PAS")), ftSmallint, &pas,
                          rec.data());
            // The key is entered for record 1 before that record exists. The append below fills a
            // second buffer in the same way, blanks and a PAS of 150, so key and record agree; a
            // change to one buffer has to be made to both.
            mdx.InsertRecordKeys(1, rec.data());
        }
        mdx.FlushAll();
        mdx.CloseIndex();
        // Byte 28 of the header tells a reader that a production index belongs to the table.
        // Changing it in memory is not enough, so StoreHeader writes it out.
        f->Header()[28] = 1;
        f->StoreHeader();
    }
    if (oneRecord) {
        std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()), ' ');
        int16_t pas = 150;
        f->WriteField(f->FieldDefs().IndexOf(f->FindFieldDef("PAS")), ftSmallint, &pas, rec.data());
        f->AppendRecord(rec.data());
    }
    f->CloseTable();
    return path;
}

// A table object together with its declared fields, index definition and calculation, as the tests
// below use it. The pointers refer to field objects declared in Dbf1, and the calculation handler
// keeps the address of this struct, so an instance must stay where it was built and must not be
// copied.
struct Measurement {
    TDbfTable Dbf1;
    TSmallintField *PAS, *PAD, *PAP, *POULS, *PAM;
    TDateField* DATE;
    TStringField* HEURE;

    explicit Measurement(const std::string& path, bool declareIndexes = true) {
        Dbf1.SetTableName(path);
        PAS = &Dbf1.DeclareField<TSmallintField>("PAS");
        PAD = &Dbf1.DeclareField<TSmallintField>("PAD");
        PAP = &Dbf1.DeclareField<TSmallintField>("PAP", fkCalculated);
        // ReadOnly blocks ordinary assignments, not the calculation: the handler below still sets
        // this field, and the tests read 41 from it.
        PAP->ReadOnly = true;
        POULS = &Dbf1.DeclareField<TSmallintField>("POULS");
        DATE = &Dbf1.DeclareField<TDateField>("DATE");
        DATE->EditMask = "!99/99/0000;1;_";
        HEURE = &Dbf1.DeclareField<TStringField>("HEURE");
        HEURE->SetSize(8);
        // In the mask 9 stands for an optional digit, 0 for a required one and "_" for an empty
        // place. A time typed as "_9:05:00" is therefore accepted and stored as "9:05:00".
        HEURE->EditMask = "!90:00:00;1;_";
        PAM = &Dbf1.DeclareField<TSmallintField>("PAM", fkCalculated);
        if (declareIndexes) {
            // A first definition is added and left blank, with the DATE one after it. The open has
            // to cope with the blank entry, and the count of 2 checked later includes it.
            Dbf1.IndexDefs().Add();
            TDbfIndexDef& d = Dbf1.IndexDefs().Add();
            d.SetIndexFile("DATE");
            d.SetSortField("DATE");
        }
        Dbf1.OnCalcFields = [this](TDataSet&) {
            PAP->SetAsInteger(PAS->AsInteger() - PAD->AsInteger());
            PAM->SetAsFloat((PAS->AsInteger() + 2 * PAD->AsInteger()) / 3.0);
        };
    }
};

// The table object's Durable property reaches its table file at open, and
// then a post has synced the files before it returns; off, nothing syncs.
TEST(DbfMeasurementTable, DurablePostSyncsBeforeReturning) {
    for (bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "durable" : "not durable");
        kt::TempDir dir;
        const std::string path = MakeMeasurementTable(dir);
        Measurement m(path);
        m.Dbf1.SetDurable(durable);
        m.Dbf1.Open();
        EXPECT_EQ(m.Dbf1.DbfFile()->Durable(), durable);
        // The disk is put in place after the first open, whose streams it does not see. This is
        // why the table is closed and opened again before anything is counted.
        kt::TFaultDisk disk;
        m.Dbf1.Close();
        m.Dbf1.Open(); // reopened through the counting disk
        // Opening may itself write and sync. The count is cleared so that it holds only what
        // Append, the assignment and Post cause.
        disk.Reset();
        m.Dbf1.Append();
        m.PAS->SetAsInteger(131);
        EXPECT_EQ(disk.Syncs(), 0); // editing the buffer writes nothing
        m.Dbf1.Post();
        EXPECT_EQ(disk.Syncs() > 0, durable);
        m.Dbf1.Close(); // its streams go through the disk
    }
}

// A table object builds tags of text and number keys only: a missing date
// tag is refused before any file is touched, while an existing one attaches
// (the test above) and a missing text tag is still built.
TEST(DbfMeasurementTable, RefusesToBuildADateTag) {
    struct Case {
        const char* Name;
        const char* InstalledTag; // null: no production index
        const char* DefinedTag;   // the definition's tag and key expression
        bool Refused;
    } cases[] = {
        {"no production index", nullptr, "DATE", true},
        {"production index without the tag", "HEURE", "DATE", true},
        {"missing text tag", "DATE", "HEURE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        // The table gets one record in each case, so the tag built in the third case has something
        // to index and the PAS value of 150 can be read back after the open.
        const std::string path = MakeMeasurementTable(dir, c.InstalledTag, true);
        const std::string mdx = rtl::ChangeFileExt(path, ".mdx");
        const std::vector<uint8_t> table = kt::ReadFile(path);
        const std::vector<uint8_t> index =
            c.InstalledTag ? kt::ReadFile(mdx) : std::vector<uint8_t>();
        Measurement m(path, false);
        TDbfIndexDef& d = m.Dbf1.IndexDefs().Add();
        d.SetIndexFile(c.DefinedTag);
        d.SetSortField(c.DefinedTag);
        d.Options = ixExpression;
        const std::string error = ErrorOf([&] { m.Dbf1.Open(); });
        if (c.Refused) {
            EXPECT_EQ(error, STRING_INVALID_INDEX_TYPE);
            EXPECT_FALSE(m.Dbf1.Active());
            // The table and index are compared byte for byte with their copies from before the
            // open. Where there was no index file, none may have been started.
            EXPECT_EQ(kt::ReadFile(path), table);
            if (c.InstalledTag)
                EXPECT_EQ(kt::ReadFile(mdx), index);
            else
                EXPECT_FALSE(rtl::FileExists(mdx));
        } else {
            EXPECT_EQ(error, "");
            ASSERT_NE(m.Dbf1.DbfFile()->ProductionIndex(), nullptr);
            EXPECT_GE(m.Dbf1.DbfFile()->ProductionIndex()->IndexOfTag(c.DefinedTag), 0);
            EXPECT_EQ(m.PAS->AsInteger(), 150);
        }
    }
    // Creating a table with a date definition fails and leaves no file.
    kt::TempDir dir;
    TDbfTable t;
    t.SetTableName(dir.File("New.dbf"));
    t.FieldDefs().Add("DAY", ftDate, 0);
    t.FieldDefs().Add("NAME", ftString, 10);
    TDbfIndexDef& d = t.IndexDefs().Add();
    d.SetIndexFile("DAY");
    d.SetSortField("DAY");
    EXPECT_EQ(ErrorOf([&] { t.CreateTable(); }), STRING_INVALID_INDEX_TYPE);
    EXPECT_FALSE(rtl::FileExists(dir.File("New.dbf")));
    EXPECT_FALSE(rtl::FileExists(dir.File("New.mdx")));
    // The same object is used again after its failed creation, with only the index definition
    // changed from the date to the text field. The failure must therefore leave nothing in it that
    // stops a second attempt.
    d.SetIndexFile("NAME");
    d.SetSortField("NAME");
    t.CreateTable();
    EXPECT_TRUE(rtl::FileExists(dir.File("New.mdx")));
}

TEST(DbfMeasurementTable, OpensWithItsDeclaredFieldsAndIndex) {
    // Dates are entered and shown as text below, day first, so the settings of the French locale
    // are put in place before the table is used and reset once the texts have been checked.
    TFormatSettings fr = FormatSettingsForLocale(0x040C);
    SetFormatSettings(fr);
    kt::TempDir dir;
    std::string path = MakeMeasurementTable(dir);
    {
        Measurement m(path);
        m.Dbf1.Open();
        ASSERT_EQ(m.Dbf1.FieldCount(), 7);
        // The fields follow the order of their declaration, not that of the file, where DATE and
        // HEURE come first. PAS is thus field 0 here but column 3 of the file, and the calculated
        // PAP has no column number.
        const char* order[] = {"PAS", "PAD", "PAP", "POULS", "DATE", "HEURE", "PAM"};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(m.Dbf1.Fields(i).FieldName, order[i]);
        EXPECT_FALSE(m.Dbf1.DefaultFields());
        EXPECT_EQ(m.PAP->FieldKind, fkCalculated);
        EXPECT_LE(m.PAP->FieldNo(), 0);
        EXPECT_EQ(m.PAS->FieldNo(), 3);
        ASSERT_EQ(m.Dbf1.IndexDefs().Count(), 2); // no AutoAdded duplicate of DATE
        EXPECT_FALSE(m.Dbf1.IndexDefs().Items(1).AutoAdded);
        ASSERT_NE(m.Dbf1.DbfFile()->ProductionIndex(), nullptr);

        m.Dbf1.Append();
        m.DATE->SetText("21/12/2026");
        m.HEURE->SetText("08:30:00");
        m.PAS->SetText("121");
        m.PAD->SetAsInteger(80);
        m.POULS->SetAsInteger(64);
        EXPECT_EQ(m.PAP->AsInteger(), 41);
        EXPECT_EQ(m.PAM->AsInteger(), 94);
        m.Dbf1.Post();
        m.Dbf1.Append();
        // The second measurement has the earlier date, so record order and date order differ. A
        // tag that merely listed the records as they came would fail the check for 2, 1 at the
        // end.
        m.DATE->SetText("01/02/2025");
        m.HEURE->SetText("_9:05:00"); // the optional first digit left empty
        m.Dbf1.Post();
        EXPECT_EQ(m.DATE->DisplayText(), "01/02/2025");
        EXPECT_EQ(m.HEURE->AsString(), "9:05:00");
        // No pressure was entered for this record. The empty fields count as 0 in the calculation,
        // so the mean shows "0" and not an empty text.
        EXPECT_EQ(m.PAM->DisplayText(), "0");
    }
    {
        // Without declared definitions the production index's tag comes in
        // AutoAdded, and leaves again with the close.
        Measurement m(path, false);
        m.Dbf1.Open();
        ASSERT_EQ(m.Dbf1.IndexDefs().Count(), 1);
        EXPECT_TRUE(m.Dbf1.IndexDefs().Items(0).AutoAdded);
        EXPECT_EQ(m.Dbf1.IndexDefs().Items(0).IndexFile(), "DATE");
        EXPECT_EQ(m.Dbf1.IndexDefs().Items(0).SortField(), "DATE");
        m.Dbf1.Close();
        EXPECT_EQ(m.Dbf1.IndexDefs().Count(), 0);
    }
    ResetFormatSettings();
    // The DATE tag followed the appends: both keys, older date first.
    auto f = kt::OpenTable(path, faReadOnly);
    ASSERT_NE(f->ProductionIndex(), nullptr);
    // The tag is read directly through the index file after the table object is gone, so the order
    // found is the one stored by the two posts.
    TIndexFile& idx = *AsIndexFile(f->ProductionIndex());
    idx.SelectTagByName("DATE");
    std::vector<int32_t> order;
    idx.MoveFirst();
    while (idx.MoveNext())
        order.push_back(idx.CurrentRecNo());
    EXPECT_EQ(order, (std::vector<int32_t>{2, 1}));
    auto r = kt::RunProgram("/usr/bin/python3",
                            {"-c",
                             "import dbfread,sys\n"
                             "for r in dbfread.DBF(sys.argv[1]):\n"
                             "  print(r['DATE'], r['HEURE'], r['PAS'], r['PAD'], r['POULS'])",
                             path});
    EXPECT_EQ(r.Out, "2026-12-21 08:30:00 121 80 64\n2025-02-01 9:05:00 None None None\n") << r.Err;
}

// The logbook's table in the order of its DATE tag, searched by date through
// the tag, and filtered on the systolic pressure.
TEST(DbfMeasurementTable, DateOrderLocateByDateAndHypertensionFilter) {
    kt::TempDir dir;
    std::string path = MakeMeasurementTable(dir);
    Measurement m(path);
    m.Dbf1.Open();
    struct Row {
        int Y, M, D, Pas;
    } rows[] = {{2026, 3, 2, 150}, {2025, 1, 9, 118}, {2026, 1, 5, 142}, {2025, 7, 1, 135}};
    // The dates are entered out of order on purpose. By date the pressures run 118, 135, 142, 150;
    // by record they run 150, 118, 142, 135.
    for (const Row& r : rows) {
        double day = 0;
        rtl::TryEncodeDate(r.Y, r.M, r.D, day);
        m.Dbf1.Append();
        m.DATE->SetAsDateTime(day);
        m.PAS->SetAsInteger(r.Pas);
        m.PAD->SetAsInteger(80);
        m.Dbf1.Post();
    }
    auto pressures = [&] {
        std::vector<int> out;
        for (m.Dbf1.First(); !m.Dbf1.Eof(); m.Dbf1.Next())
            out.push_back(m.PAS->AsInteger());
        return out;
    };
    m.Dbf1.First();
    m.Dbf1.Next(); // the 2025-01-09 measurement
    // Changing the order must keep the current record. The cursor stands on record 2, which is the
    // first one by date, and its pressure of 118 has to be there both before and after.
    m.Dbf1.SetIndexName("DATE");
    EXPECT_EQ(m.PAS->AsInteger(), 118);
    EXPECT_EQ(pressures(), (std::vector<int>{118, 135, 142, 150}));

    double day = 0;
    rtl::TryEncodeDate(2026, 1, 5, day);
    m.Dbf1.SetIndexName("");
    ASSERT_TRUE(m.Dbf1.Locate("DATE", TVariant::FromDate(day), 0));
    EXPECT_EQ(m.PAS->AsInteger(), 142);
    // Lookup returns the values in the order of the field list, so index 1 is PAP, calculated for
    // the record found: 142 - 80 = 62.
    EXPECT_EQ(m.Dbf1.Lookup("DATE", TVariant::FromDate(day), "PAS;PAP")[1].AsInteger(), 62);
    rtl::TryEncodeDate(2026, 1, 6, day);
    // No measurement has this date. A failed search returns false and leaves the cursor where it
    // was, still on 142.
    EXPECT_FALSE(m.Dbf1.Locate("DATE", TVariant::FromDate(day), 0));
    EXPECT_EQ(m.PAS->AsInteger(), 142);
    // PAP is not stored in the file, so the search has to calculate it for the records it tries:
    // 150 - 80 = 70 leads to the first row.
    ASSERT_TRUE(m.Dbf1.Locate("PAP", TVariant(70), 0)); // a calculated field
    EXPECT_EQ(m.PAS->AsInteger(), 150);
    ASSERT_TRUE(m.Dbf1.Locate("PAS", TVariant(135), 0)); // no tag: a scan
    rtl::TryEncodeDate(2025, 7, 1, day);
    EXPECT_EQ(m.DATE->AsDateTime(), day);

    m.Dbf1.SetFilter("PAS > 140");
    // Of the four pressures only 150 and 142 exceed 140. They come in record order first and in
    // date order once the tag is chosen, so filter and index work together, while the file still
    // counts four records.
    m.Dbf1.SetFilteredValue(true);
    EXPECT_EQ(pressures(), (std::vector<int>{150, 142}));
    m.Dbf1.SetIndexName("DATE");
    EXPECT_EQ(pressures(), (std::vector<int>{142, 150}));
    EXPECT_EQ(m.Dbf1.DbfFile()->RecordCount(), 4);
}

// ------------------------------------------------------------------ framework errors

TEST(DbfTableErrors, FrameworkMessagesInFrench) {
    kt::TempDir dir;
    std::string path = MakeTable(dir, 2);
    std::string empty = MakeTable(dir, 0, "empty.dbf");

    TDbfTable t;
    // A table object with a name puts it in front of its messages. The other tests leave the name
    // empty and therefore compare with the bare text.
    t.Name = "Dbf1";
    Bind(t, path);
    EXPECT_EQ(ErrorOf([&] { t.Next(); }), std::string("Dbf1: ") + SDataSetClosed);
    t.Open();
    TField& name = t.FieldByName("NAME");
    TField& qty = t.FieldByName("QTY");
    struct Case {
        const char* What;
        std::function<void()> Do;
        std::string Message;
    } cases[] = {
        {"unknown field", [&] { t.FieldByName("NOPE"); },
         "Dbf1: " + rtl::Format(SFieldNotFound, "NOPE")},
        {"write while browsing", [&] { name.SetAsString("x"); },
         std::string("Dbf1: ") + SNotEditing},
        {"memo stream while browsing", [&] { t.CreateBlobStream(name, bmWrite); },
         std::string("Dbf1: ") + SNotEditing},
        {"level while open", [&] { t.SetTableLevel(3); }, std::string("Dbf1: ") + SDataSetOpen},
        {"range",
         [&] {
             t.Edit();
             qty.SetAsInteger(40000);
         },
         "Dbf1: " + rtl::Format(SFieldRangeError, "40000", "QTY", "-32768", "32767")},
        {"not an integer",
         [&] {
             t.Edit();
             qty.SetAsString("douze");
         },
         "Dbf1: " + rtl::Format(SInvalidIntegerValue, "douze", "QTY")},
        {"rounded out of range",
         [&] {
             t.Edit();
             // The value is rounded before the range check: 32767.5 becomes 32768, one above the
             // largest Smallint. The message still shows the number as it was given.
             qty.SetAsFloat(32767.5);
         },
         "Dbf1: " + rtl::Format(SFieldRangeError, "32767.5", "QTY", "-32768", "32767")},
        {"not a blob", [&] { t.CreateBlobStream(qty, bmRead); },
         "Dbf1: " + rtl::Format(SNotABlobField, "QTY")},
        {"search on a missing field", [&] { t.Locate("NOPE", TVariant("R1"), 0); },
         "Dbf1: " + rtl::Format(SFieldNotFound, "NOPE")},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.Do), c.Message) << c.What;
        // Some cases call Edit and then fail in the assignment, which leaves the table editing.
        // Cancel brings it back, so the next case starts from browsing whatever the one before it
        // did.
        if (t.State() != dsBrowse) t.Cancel();
    }
    // A value the framework accepts but the field cannot hold: the engine
    // refuses it and the buffer keeps what it had.
    t.Edit();
    qty.SetAsInteger(12);
    // 12345 lies within the range of a Smallint, so the field's own check lets it pass, but it has
    // five digits and the column holds four. The error then comes from the engine, as EDbfError,
    // and the 12 set before stays in the buffer.
    EXPECT_THROW(qty.SetAsInteger(12345), EDbfError);
    EXPECT_EQ(qty.AsInteger(), 12);
    t.Cancel();
    t.Close();

    TDbfTable ro;
    Bind(ro, path);
    ro.SetReadOnly(true);
    ro.Open();
    EXPECT_EQ(ErrorOf([&] { ro.Edit(); }), SDataSetReadOnly);
    EXPECT_EQ(ErrorOf([&] { ro.Insert(); }), SDataSetReadOnly);

    TDbfTable e;
    Bind(e, empty);
    e.Open();
    EXPECT_EQ(ErrorOf([&] { e.Delete(); }), SDataSetEmpty);

    // Declared field objects that do not match the file.
    struct Bad {
        std::function<void(TDbfTable&)> Declare;
        std::string Message;
    } bad[] = {
        {[](TDbfTable& x) { x.DeclareField<TStringField>("MISSING"); },
         rtl::Format(SFieldNotFound, "MISSING")},
        {[](TDbfTable& x) { x.DeclareField<TIntegerField>("NAME"); },
         rtl::Format(SFieldTypeMismatch, "NAME", "Integer", "String")},
        {[](TDbfTable& x) { x.DeclareField<TStringField>("NAME").SetSize(4); },
         rtl::Format(SFieldSizeMismatch, "NAME", 4, 10)},
    };
    for (auto& b : bad) {
        // A new object is used for each declaration, so a field that failed to match cannot
        // influence the next case. The three cases are a field absent from the file, one of
        // another type, and a size of 4 against a column of 10.
        TDbfTable x;
        Bind(x, path);
        b.Declare(x);
        EXPECT_EQ(ErrorOf([&] { x.Open(); }), b.Message);
        EXPECT_FALSE(x.Active());
    }
}

} // namespace
