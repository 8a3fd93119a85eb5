// The table object's records beside the cursor: one record by number or
// bookmark, the walk of every record, appends in one go, the change stamp.
// Each read is held against the general path (the cursor moved there and the
// field objects read), and none may move the cursor or fire a dataset event.
#include "engine/table/dbf.h"

#include "engine/files/dbf_str.h"
#include "platform/dataset/db_consts.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/fault_disk.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace dbf;
using namespace db;

// NAME C 10, QTY N 6.2, DAY D, OK L: record 2 blank, record 3 deleted.
std::string MakeTable(const kt::TempDir& dir) {
    std::string path = dir.File("t.dbf");
    auto t = kt::CreateTable(
        path, tfDBase4, {{"NAME", 'C', 10}, {"QTY", 'N', 6, 2}, {"DAY", 'D', 8}, {"OK", 'L', 1}});
    struct Row {
        const char* Name;
        const char* Qty;
        const char* Day;
        const char* Ok;
        bool Deleted;
    } rows[] = {{"ALPHA", "12.5", "2026-01-02", "T", false},
                {"", "", "", "", false},
                {"GAMMA", "-3.25", "1999-12-31", "F", true},
                {"DELTA", "7", "2000-02-29", "T", false}};
    // One flag byte and the field widths 10 + 6 + 8 + 1 give 26 bytes a record. The one buffer
    // serves every row, so BlankRecord has to run first in each round, or a row would keep what
    // the row before it left there.
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (const Row& r : rows) {
        t->BlankRecord(rec.data());
        const char* texts[] = {r.Name, r.Qty, r.Day, r.Ok};
        // The order of the texts is the order of the field list given to CreateTable; the index i
        // is the only link between the two, so a field added there needs its place here too.
        for (int i = 0; i < 4; ++i)
            SetFieldText(*t, i, texts[i], kUtf8CodePage, rec.data());
        // Byte 0 of a record is its deletion flag. It is set after BlankRecord, which prepares the
        // whole buffer, and before the append, so GAMMA goes in already deleted and still takes
        // number 3.
        if (r.Deleted) rec[0] = '*';
        t->AppendRecord(rec.data());
    }
    t->CloseTable();
    return path;
}

// The value a field object shows, held against the typed value.
void ExpectSame(const TField& f, const TFieldValue& v, const std::string& where) {
    SCOPED_TRACE(where + " field " + f.FieldName);
    // A mismatch here leaves only this helper, so values are never compared when one side is null;
    // the caller goes on with its next field.
    ASSERT_EQ(f.IsNull(), v.IsNull());
    if (v.IsNull()) return;
    switch (v.Kind()) {
    case fvText:
        EXPECT_EQ(f.AsString(), v.TextBytes());
        break;
    case fvDecimal:
        // Compared as doubles with a tolerance of a few units in the last place, since the field
        // object shows a float while the typed value holds a decimal.
        EXPECT_DOUBLE_EQ(f.AsFloat(), v.ToDouble());
        break;
    case fvDate:
        EXPECT_EQ(f.AsDateTime(), v.FloatValue());
        break;
    case fvBoolean:
        EXPECT_EQ(f.AsBoolean(), v.BooleanValue());
        break;
    default:
        // A kind without a case fails the test instead of passing unchecked, so a table with
        // another field type needs its own comparison above.
        ADD_FAILURE() << "unexpected kind " << int(v.Kind());
    }
}

// What the dataset lets others see of its position: any move or event shows.
struct Watch {
    // Both handlers add to this one counter, so a single cursor move may count more than once.
    // Tests compare it with zero or with an earlier reading, not with a number of moves.
    int Events = 0;
    explicit Watch(TDbfTable& t) {
        t.AfterScroll = [this](TDataSet&) { ++Events; };
        t.BeforeScroll = [this](TDataSet&) { ++Events; };
    }
};

// Runs the call and gives back the message of the database error it raised, or an empty string
// when it raised none. Other exceptions pass through and fail the test. Only an EDbfError fills in
// the code, so callers preset it to a value they do not expect.
std::string ErrorOf(const std::function<void()>& fn, TDbfErrorCode* code = nullptr) {
    try {
        fn();
    } catch (const EDbfError& e) {
        if (code) *code = e.Code();
        return e.what();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "";
}

// A bookmark is the four bytes of the physical record number in the machine's own order: on a
// little-endian machine, record 5 gives 05 00 00 00. This lets tests make bookmarks for records
// that do not exist.
TBookmark BookmarkOf(int32_t n) {
    TBookmark b(4);
    std::memcpy(b.data(), &n, 4);
    return b;
}

// ------------------------------------------------------------------ reading

TEST(DbfTableDirect, ReadsGiveWhatTheCursorShowsAndLeaveItAlone) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir);
    TDbfTable t;
    t.SetTableName(path);
    t.SetShowDeleted(true); // the cursor reaches the deleted record too
    t.Open();
    Watch watch(t);
    for (t.First(); !t.Eof(); t.Next()) {
        const int32_t n = t.PhysicalRecNo();
        const TBookmark mark = t.GetBookmark();
        // Read from elsewhere: the cursor is on n, the other records are read.
        for (int32_t other = 1; other <= 4; ++other)
            t.RecordValues(other);
        const std::vector<TFieldValue> byNumber = t.RecordValues(n);
        const std::vector<TFieldValue> byBookmark = t.RecordValues(mark);
        // An assertion rather than an expectation, because the loop below indexes the four values.
        ASSERT_EQ(byNumber.size(), 4u);
        EXPECT_EQ(byNumber, byBookmark);
        // The field objects are read after the direct reads of all four records, so a read that
        // had disturbed the cursor's buffer would show up here as another record's values.
        for (int i = 0; i < 4; ++i)
            ExpectSame(t.Fields(i), byNumber[static_cast<size_t>(i)],
                       "record " + std::to_string(n));
        EXPECT_EQ(t.ReadRecordAt(n).Deleted(), n == 3);
        EXPECT_EQ(t.PhysicalRecNo(), n);
    }
    // Record 1 was given 12.5 and QTY keeps two decimals, so the expected value is parsed from
    // 12.50.
    EXPECT_EQ(t.RecordValues(1)[1], TFieldValue::Decimal([] {
                  TDecimal d;
                  TDecimal::Parse("12.50", d);
                  return d;
              }()));
    // An edit in progress keeps its buffer and its state.
    t.First();
    t.Edit();
    t.FieldByName("NAME").SetAsString("CHANGED");
    // Taken after First, Edit and the assignment, so whatever events those fired are left out and
    // only the two reads below can change the count.
    const int before = watch.Events;
    EXPECT_EQ(t.RecordValues(1)[0].TextBytes(), "ALPHA"); // the file's, not the edit's
    EXPECT_EQ(t.RecordValues(4)[0].TextBytes(), "DELTA");
    EXPECT_EQ(t.State(), dsEdit);
    EXPECT_EQ(t.FieldByName("NAME").AsString(), "CHANGED");
    EXPECT_EQ(watch.Events, before);
    t.Cancel();
}

TEST(DbfTableDirect, WalkVisitsTheRecordsTheCursorVisits) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir);
    // Records past one read block of the walk (64 KB of 31-byte records).
    {
        auto f = kt::OpenTable(path, faExclusiveOpen);
        std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
        for (int i = 0; i < 5000; ++i) {
            f->BlankRecord(rec.data());
            SetFieldText(*f, 0, "N" + std::to_string(i), kUtf8CodePage, rec.data());
            // Multiples of 7 below 5000 are 715 records. With GAMMA that makes 716 deleted ones,
            // so the live walk covers 4288 of the 5004 and the other walk covers them all.
            if (i % 7 == 0) rec[0] = '*';
            f->AppendRecord(rec.data());
        }
        f->CloseTable();
    }
    for (bool withDeleted : {false, true}) {
        SCOPED_TRACE(withDeleted ? "with deleted" : "live only");
        TDbfTable t;
        t.SetTableName(path);
        t.SetShowDeleted(withDeleted);
        t.Open();
        // Each list pairs the record number with the name, so comparing the two lists checks
        // order, skipped records and content at once.
        std::vector<std::pair<int32_t, std::string>> cursor, walk;
        for (t.First(); !t.Eof(); t.Next())
            cursor.emplace_back(t.PhysicalRecNo(), t.FieldByName("NAME").AsString());
        // The cursor loop ended past the last record. Going back to the first gives a known
        // position to check after the walk, and doing it before the Watch exists keeps its events
        // out of the count.
        t.First();
        Watch watch(t);
        t.ForEachRecord(
            [&](const TRecordView& r) {
                EXPECT_FALSE(r.Damaged());
                walk.emplace_back(r.RecNo(), r.Value(0).TextBytes());
            },
            withDeleted);
        EXPECT_EQ(walk, cursor);
        EXPECT_EQ(watch.Events, 0);
        EXPECT_EQ(t.PhysicalRecNo(), cursor.front().first);
        // The physical count includes deleted records, so it is the same in both rounds whatever
        // SetShowDeleted says.
        EXPECT_EQ(t.PhysicalRecordCount(), 5004);
    }
}

// Another table object's append: read without a refresh, walked, and seen
// in the change stamp (bytes 4..7 of the header hold the count).
TEST(DbfTableDirect, AnotherObjectsAppendIsSeenWithoutARefresh) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir);
    TDbfTable a, b;
    a.SetTableName(path);
    b.SetTableName(path);
    a.Open();
    b.Open();
    const TDbfTable::TChangeStamp seen = a.ChangeStamp();
    // Two stamps with no change between them must be equal; otherwise the difference found after
    // the append would prove nothing.
    EXPECT_EQ(a.ChangeStamp(), seen);
    b.Append();
    b.FieldByName("NAME").SetAsString("FROM B");
    b.Post();
    // Nothing is called on a between b's Post and this line, so the count has to come from the
    // file and not from what a knew when it opened.
    EXPECT_EQ(a.PhysicalRecordCount(), 5);
    EXPECT_EQ(a.RecordValues(5)[0].TextBytes(), "FROM B");
    int walked = 0;
    a.ForEachRecord([&](const TRecordView&) { ++walked; });
    EXPECT_EQ(walked, 4); // 5 records, one deleted
    const TDbfTable::TChangeStamp now = a.ChangeStamp();
    EXPECT_NE(now, seen);
    // Header + 3 is byte 4 of the file, so the stamp's copy of the header starts at byte 1, not at
    // byte 0.
    EXPECT_EQ(rtl::GetLE32(now.Header + 3), 5u);
}

TEST(DbfTableDirect, RefusalsNameWhatIsWrong) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir);
    TDbfTable t;
    t.SetTableName(path);
    // Closed: the framework's error, for every call.
    const std::vector<std::function<void()>> calls = {
        [&] { t.ReadRecordAt(1); },
        [&] { t.RecordValues(BookmarkOf(1)); },
        [&] { t.ForEachRecord([](const TRecordView&) {}); },
        [&] { t.FieldIndex("NAME"); },
        [&] { t.PhysicalRecordCount(); },
        [&] { t.ChangeStamp(); },
        [&] { t.AppendRecords([](TRecordWriter&) { return false; }); }};
    // The calls capture t by reference and run before Open; each must report the closed table
    // before it looks at its arguments.
    for (const auto& call : calls)
        EXPECT_EQ(ErrorOf(call), SDataSetClosed);

    t.Open();
    struct Case {
        const char* Name;
        std::function<void()> Call;
        TDbfErrorCode Code;
        const char* Message;
    } cases[] = {
        {"record 0", [&] { t.ReadRecordAt(0); }, TDbfErrorCode::NotFound,
         "Record 0 does not exist: the table holds 4 records."},
        {"record -1", [&] { t.RecordValues(-1); }, TDbfErrorCode::NotFound,
         "Record -1 does not exist: the table holds 4 records."},
        {"one past the last", [&] { t.RecordValues(BookmarkOf(5)); }, TDbfErrorCode::NotFound,
         "Record 5 does not exist: the table holds 4 records."},
        {"a short bookmark", [&] { t.ReadRecordAt(TBookmark(3)); }, TDbfErrorCode::InvalidValue,
         "Invalid bookmark: 3 bytes, a bookmark has 4."},
        {"a field past the last", [&] { t.ReadRecordAt(1).Value(4); }, TDbfErrorCode::InvalidValue,
         "Field index 4 out of range."},
        {"a negative field", [&] { t.ReadRecordAt(1).Value(-1); }, TDbfErrorCode::InvalidValue,
         "Field index -1 out of range."},
    };
    for (const Case& c : cases) {
        // Set afresh for each case, so a code left by the case before cannot make this one pass.
        TDbfErrorCode code = TDbfErrorCode::Other;
        EXPECT_EQ(ErrorOf(c.Call, &code), c.Message) << c.Name;
        EXPECT_EQ(code, c.Code) << c.Name;
    }
    // Names are found whatever their case, and an unknown name gives -1 instead of an error, so
    // callers have to test the result.
    EXPECT_EQ(t.FieldIndex("qty"), 1);
    EXPECT_EQ(t.FieldIndex("NONE"), -1);
}

TEST(DbfTableDirect, ASlotNeverWrittenWholeIsRefusedAloneAndWalkedAsTheCursorReadsIt) {
    kt::TempDir dir;
    const std::string path = MakeTable(dir);
    std::vector<uint8_t> bytes = kt::ReadFile(path);
    auto f = kt::OpenTable(path, faReadOnly);
    // The offset of record 2 is the place of its deletion flag. The table is opened only to work
    // it out and closed again before the image is changed on disk.
    const size_t at = static_cast<size_t>(f->PageToOffset(2));
    f->CloseTable();
    bytes[at] = 0; // a power cut left zeros where record 2 starts
    kt::WriteFile(path, bytes);
    TDbfTable t;
    t.SetTableName(path);
    t.SetReadOnly(true); // no repair
    t.Open();
    TDbfErrorCode code = TDbfErrorCode::Other;
    EXPECT_EQ(ErrorOf([&] { t.RecordValues(2); }, &code),
              "Invalid DBF file: record 2 was never written whole (deletion flag 0x00).");
    EXPECT_EQ(code, TDbfErrorCode::Damaged);
    EXPECT_NO_THROW(t.RecordValues(1));
    std::vector<int32_t> damaged;
    // The walk does not stop at the damaged slot or raise for it, as the read by number does. It
    // hands the slot over marked, even though deleted records were not asked for.
    t.ForEachRecord([&](const TRecordView& r) {
        if (r.Damaged()) damaged.push_back(r.RecNo());
    });
    EXPECT_EQ(damaged, std::vector<int32_t>{2});
    t.SetRecNoValue(2); // the cursor shows it as a live record
    EXPECT_EQ(t.PhysicalRecNo(), 2);
    // Neither opening read-only nor any of the reads may have changed the file, so the zero byte
    // must still be there.
    EXPECT_EQ(kt::ReadFile(path), bytes);
}

// ------------------------------------------------------------------ appending

// NAME C 10 with the production index tag NAME; `records` named R1...
std::string MakeIndexedTable(const kt::TempDir& dir, int records) {
    const std::string path = dir.File("i.dbf");
    auto f = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"QTY", 'N', 4}});
    f->CloseTable();
    TDbfTable t;
    t.SetTableName(path);
    // The definition is added before Open, and the records then go in through the table component,
    // so their keys reach the tag. QTY is left blank, which is why InIndexOrder lists these rows
    // as R1/ with nothing after the slash.
    TDbfIndexDef& d = t.IndexDefs().Add();
    d.SetIndexFile("NAME");
    d.SetSortField("NAME");
    t.Open();
    for (int i = 1; i <= records; ++i) {
        t.Append();
        t.FieldByName("NAME").SetAsString("R" + std::to_string(i));
        t.Post();
    }
    return path;
}

// Opens the table anew, read-only and ordered by the NAME tag, so the list shows what the closed
// files hold. A key missing from the tag would be a row missing here.
std::vector<std::string> InIndexOrder(const std::string& path) {
    TDbfTable t;
    t.SetTableName(path);
    t.SetReadOnly(true);
    t.SetIndexName("NAME");
    t.Open();
    std::vector<std::string> out;
    for (t.First(); !t.Eof(); t.Next())
        out.push_back(t.FieldByName("NAME").AsString() + "/" + t.FieldByName("QTY").AsString());
    return out;
}

// Appends the names given, QTY their position; `failAt` (1-based) throws
// from the callback at that record.
int32_t AppendNames(TDbfTable& t, const std::vector<std::string>& names, size_t failAt = 0,
                    int64_t expected = 0) {
    size_t i = 0;
    const int name = t.FieldIndex("NAME"), qty = t.FieldIndex("QTY");
    return t.AppendRecords(
        [&](TRecordWriter& r) {
            // Returning false ends the append, and this call adds no record.
            if (i == names.size()) return false;
            // The count goes up before the test, so i is 1 at the first record and the default
            // failAt of 0 never matches. With failAt 3, two records have been handed over when the
            // third call throws, before it sets a field.
            if (++i == failAt) throw std::runtime_error("stopped by the caller");
            r.Set(name, TFieldValue::Text(names[i - 1]));
            r.Set(qty, TFieldValue::Integer(static_cast<int64_t>(i)));
            return true;
        },
        expected);
}

struct AppendCase {
    const char* Name;
    bool Exclusive;
    int64_t Expected; // 0: unknown
};

class DbfTableAppend : public ::testing::TestWithParam<AppendCase> {};

// Shared record by record, alone one by one, alone in bulk: the same records
// in the same index order, the tag checked by dbftool and counted by dbfread.
TEST_P(DbfTableAppend, AppendsEveryRecordAndItsKeys) {
    kt::TempDir dir;
    const std::string path = MakeIndexedTable(dir, 3);
    TDbfTable t;
    t.SetTableName(path);
    t.SetExclusive(GetParam().Exclusive);
    t.Open();
    // Starts on R3, the last record, so that a cursor moved to the first record or to an appended
    // one would be noticed.
    t.Last();
    const int32_t at = t.PhysicalRecNo();
    EXPECT_EQ(AppendNames(t, {"B", "A", "R2", "C"}, 0, GetParam().Expected), 4);
    EXPECT_EQ(t.PhysicalRecNo(), at); // the cursor stays
    EXPECT_EQ(t.RecordValues(7)[0].TextBytes(), "C");
    t.Close();
    // A was given second and B first, hence A/2 before B/1. R2 now occurs twice: both keys are
    // kept, with the older record, whose QTY is blank, ahead of the new one.
    EXPECT_EQ(InIndexOrder(path),
              (std::vector<std::string>{"A/2", "B/1", "C/4", "R1/", "R2/", "R2/3", "R3/"}));
    EXPECT_EQ(kt::HeaderRecordCount(kt::ReadFile(path)), 7u);
    EXPECT_EQ(kt::DbfreadRecordCount(path), 7);
    const kt::ToolResult check = kt::RunTool({"check", path});
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    // The import mark is gone.
    const std::vector<uint8_t> bytes = kt::ReadFile(path);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 24),
              std::vector<uint8_t>(8, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, DbfTableAppend,
                         ::testing::Values(AppendCase{"Shared", false, 0},
                                           AppendCase{"AloneOneByOne", true, 0},
                                           AppendCase{"AloneInBulk", true, 4}),
                         [](const ::testing::TestParamInfo<AppendCase>& i) {
                             // GoogleTest builds the test's name from this, so the names in the
                             // table above must be unique and hold only letters, digits and
                             // underscores.
                             return std::string(i.param.Name);
                         });

// A failure part-way, from the caller, from a value the field cannot hold,
// or from the disk at any write: nothing stays, byte for byte.
TEST(DbfTableAppendFailure, TakesBackEveryRecordAppended) {
    kt::TempDir dir;
    const std::string path = MakeIndexedTable(dir, 3);
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "alone" : "shared");
        TDbfTable t;
        t.SetTableName(path);
        t.SetExclusive(exclusive);
        t.Open();
        // Read after the open, which may itself write to the header, so that the comparison
        // further down sees only what the failed appends left.
        const std::vector<uint8_t> table = kt::ReadFile(path);
        try {
            AppendNames(t, {"A", "B", "C"}, 3, 3);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "stopped by the caller");
        }
        TDbfErrorCode code = TDbfErrorCode::Other;
        EXPECT_EQ(ErrorOf(
                      [&] {
                          // A fits the field and the second name, 15 characters for a width of 10,
                          // does not, so there is already one record to take back when the value
                          // is refused.
                          AppendNames(t, {"A", "TOO LONG A NAME"});
                      },
                      &code),
                  "Field NAME: 'TOO LONG A NAME' is longer than the field.");
        EXPECT_EQ(code, TDbfErrorCode::InvalidValue);
        t.Close();
        EXPECT_EQ(kt::ReadFile(path), table);
        // The tag holds the keys of the records again (its pages may lie otherwise).
        const kt::ToolResult check = kt::RunTool({"check", path});
        EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
        EXPECT_EQ(InIndexOrder(path), (std::vector<std::string>{"R1/", "R2/", "R3/"}));
    }
    const std::vector<uint8_t> table = kt::ReadFile(path);
    // Each round lets the disk fail one write later. The loop has no end condition of its own: it
    // stops at the first round in which the append finishes without meeting the failure.
    for (int at = 1;; ++at) {
        SCOPED_TRACE("disk full at write " + std::to_string(at));
        std::vector<uint8_t> before;
        bool failed = false;
        {
            // Declared before the table so that it outlives it, and kept in this block so that it
            // is gone before the files are compared and restored below.
            kt::TFaultDisk disk;
            TDbfTable t;
            t.SetTableName(path);
            t.SetDurable(true);
            t.Open();
            before = kt::ReadFile(path); // the open stamps the header's date
            disk.FullDisk = true;
            disk.Arm(kt::fkWrite, at);
            std::vector<std::string> many;
            for (int i = 0; i < 20; ++i)
                many.push_back("M" + std::to_string(i));
            try {
                AppendNames(t, many);
            } catch (const EDbfError&) {
                failed = true;
            }
            // An error must be raised exactly when the disk refused a write: a swallowed failure
            // and an error without a cause both fail here.
            EXPECT_EQ(failed, disk.Failures() > 0);
            t.Close();
        }
        if (!failed) break;
        // Stops the loop should the append never get through, instead of letting it run for ever.
        ASSERT_LT(at, 400);
        EXPECT_EQ(kt::ReadFile(path), before);
        EXPECT_EQ(kt::RunTool({"check", path}).ExitCode, 0);
        // Only the table file is put back. The index carries over to the next round, which works
        // because the check above has just found it in agreement with the records.
        kt::WriteFile(path, table);
    }
}

TEST(DbfTableAppendFailure, RefusedWhileEditingAndOnAReadOnlyTable) {
    kt::TempDir dir;
    const std::string path = MakeIndexedTable(dir, 1);
    TDbfTable t;
    t.SetTableName(path);
    t.Open();
    t.Edit();
    TDbfErrorCode code = TDbfErrorCode::Other;
    EXPECT_EQ(ErrorOf([&] { AppendNames(t, {"A"}); }, &code),
              "Cannot append records while a record is edited or inserted.");
    EXPECT_EQ(code, TDbfErrorCode::Usage);
    // The edit is dropped and the table closed first, so that the read-only setting is in force
    // from the next open.
    t.Cancel();
    t.Close();
    t.SetReadOnly(true);
    t.Open();
    EXPECT_EQ(ErrorOf([&] { AppendNames(t, {"A"}); }), SDataSetReadOnly);
    // Neither refused call may leave a record behind, so the count is still that of
    // MakeIndexedTable.
    EXPECT_EQ(t.PhysicalRecordCount(), 1);
}

} // namespace
