// The table object's order and searches: index order keeping the current
// record, key ranges (empty ones too), Locate through an index and by a scan
// with the partial-key and case options, Lookup leaving the position alone,
// the filter expression and OnFilterRecord during navigation, searches by the
// filter, and the master link.
#include "engine/index/dbf_idxfile.h"
#include "engine/table/dbf.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using namespace dbf;
using namespace db;

// Qty is an int here but is stored as a 16-bit value in a four-character numeric field, so a new
// row must keep both its name and its city within ten characters and its quantity within four,
// sign included.
struct Person {
    const char* Name;
    const char* City;
    int Qty;
};

// Physical order differs from every key order on purpose.
const Person kPeople[] = {
    {"Morel", "Lyon", 30},  {"Abel", "Paris", 10},    {"Dupont", "Lyon", 20},
    {"Martin", "Nice", 40}, {"Bernard", "Paris", 50},
};

// Builds the file through the low-level table rather than TDbfTable, so it comes without any index
// and the rows keep the order of kPeople. The returned path is what the tests then open, and the
// directory object must outlive its use.
std::string MakePeople(const kt::TempDir& dir, const std::string& file = "people.dbf") {
    std::string path = dir.File(file);
    auto t =
        kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"CITY", 'C', 10}, {"QTY", 'N', 4}});
    // One buffer serves all the rows. BlankRecord resets it before each row, so a short name such
    // as "Abel" cannot keep the tail of the longer one written before it.
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    for (const Person& p : kPeople) {
        t->BlankRecord(rec.data());
        // WriteField takes the value by address together with its type, and ftSmallint goes with a
        // 16-bit integer, so the int is copied into an int16_t first.
        int16_t q = static_cast<int16_t>(p.Qty);
        t->WriteField(0, ftString, p.Name, rec.data());
        t->WriteField(1, ftString, p.City, rec.data());
        t->WriteField(2, ftSmallint, &q, rec.data());
        t->AppendRecord(rec.data());
    }
    // Closed before the path is handed back, because OpenPeople then asks for the same file
    // exclusively.
    t->CloseTable();
    return path;
}

// Tags NAME, CITY and QTY of the production index, made at the first open.
void DefineIndexes(TDbfTable& t) {
    // Call this before Open, which is what turns the definitions into tags. Each tag takes its
    // field's own name, so the same string serves as SetIndexName argument and as key field.
    for (const char* f : {"NAME", "CITY", "QTY"}) {
        TDbfIndexDef& d = t.IndexDefs().Add();
        d.SetIndexFile(f);
        d.SetSortField(f);
    }
}

// The name, the exclusive mode and the index definitions are all set before Open. Tests that want
// an index name, a filter or a master link to be picked up by Open set them on the table before
// calling this.
void OpenPeople(TDbfTable& t, const std::string& path, bool withIndexes = true) {
    t.SetTableName(path);
    t.SetExclusive(true);
    if (withIndexes) DefineIndexes(t);
    t.Open();
}

// Character fields are ten wide on disk, yet the tests compare with bare literals such as "Abel",
// so they rely on AsString returning the value without its trailing blanks.
std::string Name(TDbfTable& t) {
    return t.FieldByName("NAME").AsString();
}

// Collects the names in the order in use, and only of records the filter, key range or master link
// lets through. It moves the cursor and leaves the table at Eof, or at Bof when walking backward,
// so a test that needs a current record must position it again afterwards.
std::vector<std::string> Walk(TDbfTable& t, bool forward = true) {
    std::vector<std::string> out;
    if (forward)
        for (t.First(); !t.Eof(); t.Next())
            out.push_back(Name(t));
    else
        for (t.Last(); !t.Bof(); t.Prior())
            out.push_back(Name(t));
    return out;
}

using Names = std::vector<std::string>;

// Scans from First in the order in use, so a record hidden by a filter or range cannot be reached.
// FAIL only leaves this helper: the calling test is marked as failed but carries on from the end
// of the table.
void MoveTo(TDbfTable& t, const std::string& name) {
    for (t.First(); !t.Eof(); t.Next())
        if (Name(t) == name) return;
    FAIL() << name << " not in the table";
}

// Gives the exception's text, or an empty string when nothing was thrown, so comparing with "" is
// how a test asks whether the call was refused. Exceptions not derived from std::exception pass
// through.
std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ------------------------------------------------------------------ index order

TEST(DbfOrder, IndexNameOrdersAndKeepsTheCurrentRecord) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    EXPECT_EQ(Walk(t), (Names{"Morel", "Abel", "Dupont", "Martin", "Bernard"}));

    // Martin is chosen because its neighbours differ: the next record is Bernard physically but
    // Morel by name, so the Next below shows that the cursor really moved into the index.
    MoveTo(t, "Martin");
    t.SetIndexName("NAME");
    EXPECT_EQ(t.IndexName(), "NAME");
    EXPECT_EQ(Name(t), "Martin");
    t.Next();
    EXPECT_EQ(Name(t), "Morel");
    EXPECT_EQ(Walk(t), (Names{"Abel", "Bernard", "Dupont", "Martin", "Morel"}));
    EXPECT_EQ(Walk(t, false), (Names{"Morel", "Martin", "Dupont", "Bernard", "Abel"}));

    MoveTo(t, "Dupont");
    // The field name is matched without regard to case, and both properties then report the tag in
    // upper case. Choosing by field names thus ends in the same state as choosing the tag by its
    // name.
    t.SetIndexFieldNames("qty");
    EXPECT_EQ(t.IndexName(), "QTY");
    EXPECT_EQ(t.IndexFieldNames(), "QTY");
    EXPECT_EQ(Name(t), "Dupont");
    // By quantity, Dupont (20) follows Abel (10), while by name it would follow Bernard. Abel also
    // precedes Dupont physically, so it is the full walk below that tells those two orders apart.
    t.Prior();
    EXPECT_EQ(Name(t), "Abel");
    EXPECT_EQ(Walk(t), (Names{"Abel", "Dupont", "Morel", "Martin", "Bernard"}));

    // Back to physical order, still on the same record.
    MoveTo(t, "Martin");
    t.SetIndexName("");
    EXPECT_EQ(Name(t), "Martin");
    t.Next();
    EXPECT_EQ(Name(t), "Bernard");
}

TEST(DbfOrder, UnknownIndexFallsBackToPhysicalOrder) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    // One name has the form of a tag and the other that of a separate index file. Each pass first
    // selects NAME again, so the fallback has a working order to replace and a current record to
    // keep.
    for (std::string bad : {"NOPE", "nope.ndx"}) {
        t.SetIndexName("NAME");
        MoveTo(t, "Dupont");
        t.SetIndexName(bad);
        EXPECT_EQ(t.IndexName(), "") << bad;
        EXPECT_EQ(t.CurrentIndex(), nullptr) << bad;
        EXPECT_EQ(Name(t), "Dupont") << bad;
        EXPECT_EQ(Walk(t), (Names{"Morel", "Abel", "Dupont", "Martin", "Bernard"})) << bad;
    }
    // No tag is keyed on this combination, so no order is chosen and no exception is raised.
    t.SetIndexFieldNames("CITY+NAME");
    EXPECT_EQ(t.IndexName(), "");
}

TEST(DbfOrder, IndexNameSetWhileClosedTakesEffectAtOpenAndEditsKeepTheOrder) {
    kt::TempDir dir;
    std::string path = MakePeople(dir);
    TDbfTable t;
    // The name is given before the tag even exists: OpenPeople defines the tags and Open makes
    // them, and only then can it be resolved. In the walk, Morel comes before Dupont under the
    // shared key Lyon, which follows their record numbers 1 and 3.
    t.SetIndexName("CITY");
    OpenPeople(t, path);
    EXPECT_EQ(Walk(t), (Names{"Morel", "Dupont", "Martin", "Abel", "Bernard"}));
    // A changed key moves the record in the order; the new record takes its place.
    MoveTo(t, "Abel");
    t.Edit();
    // Arles sorts before Lyon, so Abel goes from fourth place to first while it stays the current
    // record.
    t.FieldByName("CITY").SetAsString("Arles");
    t.Post();
    EXPECT_EQ(Name(t), "Abel");
    t.Append();
    t.FieldByName("NAME").SetAsString("Zola");
    // Metz falls between Lyon and Nice. Zola is physically the last record but must come fourth in
    // the walk, after Dupont and before Martin.
    t.FieldByName("CITY").SetAsString("Metz");
    t.Post();
    EXPECT_EQ(Name(t), "Zola");
    EXPECT_EQ(Walk(t), (Names{"Abel", "Morel", "Dupont", "Zola", "Martin", "Bernard"}));
    // Deleted records leave the order too.
    MoveTo(t, "Dupont");
    t.Delete();
    EXPECT_EQ(Walk(t), (Names{"Abel", "Morel", "Zola", "Martin", "Bernard"}));
}

TEST(DbfOrder, SharedIndexOrderSeesAnotherObjectsAppends) {
    kt::TempDir dir;
    std::string path = MakePeople(dir);
    TDbfTable reader, writer;
    reader.SetTableName(path);
    DefineIndexes(reader);
    reader.SetIndexName("NAME");
    // The reader opens first so that the tags exist by the time the writer opens the file. The
    // writer defines no index itself, yet its append has to reach the NAME tag for the checks
    // below to hold.
    reader.Open(); // shared
    writer.SetTableName(path);
    writer.Open();
    MoveTo(reader, "Dupont");
    writer.Append();
    writer.FieldByName("NAME").SetAsString("Carnot");
    writer.FieldByName("CITY").SetAsString("Metz");
    writer.Post();
    // Refresh must keep Dupont current although a key has been added just before it. Carnot sorts
    // between Bernard and Dupont, so Prior then lands on the new record.
    reader.Refresh();
    EXPECT_EQ(Name(reader), "Dupont");
    reader.Prior();
    EXPECT_EQ(Name(reader), "Carnot");
    EXPECT_EQ(Walk(reader), (Names{"Abel", "Bernard", "Carnot", "Dupont", "Martin", "Morel"}));
    EXPECT_TRUE(reader.Locate("NAME", TVariant("Carnot"), 0));
    EXPECT_EQ(reader.FieldByName("CITY").AsString(), "Metz");
}

// A tag built at open in shared mode is kept current afterwards like one
// that was there: the index file leaves the build's exclusive phase exactly
// as if just opened shared, re-reading what other objects write, and the
// next opener finds no mark of an interrupted change that would make it
// rebuild the index under the first one's feet.
TEST(DbfOrder, TagBuiltAtSharedOpenKeepsEveryAppendsKey) {
    enum TBefore { bfNothing, bfFileWithoutTag, bfTagPresent };
    struct Case {
        const char* Label;
        const char* Index; // the definition's IndexFile and the IndexName
        TBefore Before;
    } cases[] = {
        {"no production index", "NAME", bfNothing},
        {"production index without the tag", "NAME", bfFileWithoutTag},
        {"tag present before", "NAME", bfTagPresent},
        {"no index file of its own", "NAME.NDX", bfNothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        kt::TempDir dir;
        std::string path = MakePeople(dir);
        auto define = [&](TDbfTable& t, const char* index, const char* key) {
            t.SetTableName(path);
            TDbfIndexDef& d = t.IndexDefs().Add();
            d.SetIndexFile(index);
            d.SetSortField(key);
        };
        if (c.Before != bfNothing) {
            TDbfTable made;
            made.SetExclusive(true);
            if (c.Before == bfTagPresent)
                define(made, "NAME", "NAME");
            else
                define(made, "CITY", "CITY");
            made.Open();
            made.Close();
        }
        auto append = [](TDbfTable& t, const char* name) {
            t.Append();
            t.FieldByName("NAME").SetAsString(name);
            t.Post();
        };
        {
            TDbfTable first, second;
            for (TDbfTable* t : {&first, &second}) {
                define(*t, c.Index, "NAME");
                t->SetIndexName(c.Index);
                t->Open(); // shared
            }
            append(second, "Durand");
            EXPECT_EQ(Walk(first),
                      (Names{"Abel", "Bernard", "Dupont", "Durand", "Martin", "Morel"}));
            append(first, "Cyr");
            append(second, "Adam");
            const Names all{"Abel",   "Adam",   "Bernard", "Cyr",
                            "Dupont", "Durand", "Martin",  "Morel"};
            EXPECT_EQ(Walk(first), all);
            EXPECT_EQ(Walk(second), all);
        }
        // What any other reader finds in the files.
        std::vector<uint8_t> bytes = kt::ReadFile(path);
        EXPECT_EQ(kt::HeaderRecordCount(bytes), 8u);
        EXPECT_EQ(bytes[14], 0) << "mark of an interrupted change";
        EXPECT_EQ(kt::DbfreadRecordCount(path), 8);
        const bool ndx = std::string(c.Index).find('.') != std::string::npos;
        const std::string ndxPath = dir.File(c.Index);
        auto t = kt::OpenTable(path, faReadOnly);
        if (ndx) t->AttachIndex(ndxPath, "", 0, false);
        TIndexFile* idx = AsIndexFile(ndx ? t->IndexFileByName(ndxPath) : t->ProductionIndex());
        ASSERT_NE(idx, nullptr);
        EXPECT_EQ(idx->VerifyConsistency(), std::vector<std::string>{});
        idx->SelectTagByName("NAME");
        std::vector<int32_t> order;
        idx->MoveFirst();
        while (idx->MoveNext())
            order.push_back(idx->CurrentRecNo());
        EXPECT_EQ(order, (std::vector<int32_t>{2, 8, 5, 7, 3, 6, 4, 1}));
        t.reset();
        std::vector<std::string> args{"check", path};
        if (ndx) args.insert(args.end(), {"--ndx", ndxPath});
        kt::ToolResult check = kt::RunTool(args);
        EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    }
}

// An index file of its own is found under the name its definition gives,
// then in the other case, and that file is kept current: no second file
// is built beside it under the upper-cased name the definition stores.
TEST(DbfOrder, IndexFileFoundInEitherCaseAndKeptCurrent) {
    struct Case {
        const char* Existing; // the NDX file before the open, or null
        const char* Given;    // the definition's IndexFile as assigned
        const char* Used;     // the one NDX file afterwards
    } cases[] = {
        {"byname.ndx", "byname.ndx", "byname.ndx"}, {"BYNAME.NDX", "byname.ndx", "BYNAME.NDX"},
        {"byname.ndx", "BYNAME.NDX", "byname.ndx"}, {"byname.ndx", "ByName.ndx", "byname.ndx"},
        {nullptr, "byname.ndx", "byname.ndx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Existing ? c.Existing : "none") + " given " + c.Given);
        kt::TempDir dir;
        std::string path = MakePeople(dir);
        if (c.Existing) {
            auto f = kt::OpenTable(path, faExclusiveOpen);
            f->AttachIndex(dir.File(c.Existing), "NAME", 0, true);
        }
        {
            TDbfTable t;
            t.SetTableName(path);
            TDbfIndexDef& d = t.IndexDefs().Add();
            d.SetIndexFile(c.Given);
            d.SetSortField("NAME");
            EXPECT_EQ(d.IndexFile(), "BYNAME.NDX");
            t.SetIndexName(c.Given);
            t.Open(); // shared
            ASSERT_NE(t.CurrentIndex(), nullptr);
            t.Append();
            t.FieldByName("NAME").SetAsString("Adam");
            t.Post();
            EXPECT_EQ(Walk(t), (Names{"Abel", "Adam", "Bernard", "Dupont", "Martin", "Morel"}));
        }
        std::vector<std::string> ndx;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            if (e.path().extension() == ".ndx" || e.path().extension() == ".NDX")
                ndx.push_back(e.path().filename().string());
        EXPECT_EQ(ndx, std::vector<std::string>{c.Used});

        const std::string used = dir.File(c.Used);
        auto f = kt::OpenTable(path, faReadOnly);
        f->AttachIndex(used, "", 0, false);
        TIndexFile& idx = *AsIndexFile(f->IndexFileByName(used));
        EXPECT_EQ(idx.VerifyConsistency(), std::vector<std::string>{});
        std::vector<int32_t> order;
        idx.MoveFirst();
        while (idx.MoveNext())
            order.push_back(idx.CurrentRecNo());
        EXPECT_EQ(order, (std::vector<int32_t>{2, 6, 5, 3, 4, 1}));
        f.reset();
        kt::ToolResult check = kt::RunTool({"check", path, "--ndx", used});
        EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    }
}

// ------------------------------------------------------------------ key ranges

TEST(DbfOrder, KeyRanges) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    // Physical order has no ranges: nothing happens.
    t.SetRange(TVariant("A"), TVariant("B"));
    EXPECT_EQ(Walk(t).size(), 5u);

    struct Case {
        const char* Index;
        TVariant Low, High;
        Names Expect;
    } cases[] = {
        {"NAME", TVariant("Bernard"), TVariant("Martin"), {"Bernard", "Dupont", "Martin"}},
        // Keys are blank-padded: "M" is below every name starting with M.
        {"NAME", TVariant("B"), TVariant("M"), {"Bernard", "Dupont"}},
        {"NAME", TVariant("Zed"), TVariant("Zz"), {}},
        {"NAME", TVariant("Martin"), TVariant("Bernard"), {}},
        {"QTY", TVariant(20), TVariant(40), {"Dupont", "Morel", "Martin"}},
        {"QTY", TVariant(30), TVariant(30), {"Morel"}},
        {"QTY", TVariant(31), TVariant(39), {}},
        {"QTY", TVariant(-5), TVariant(5), {}},
        {"QTY", TVariant(50), TVariant(1000), {"Bernard"}},
    };
    for (const Case& c : cases) {
        // The index is selected before the range is set, because the limits are compared with the
        // keys of the order in use.
        t.SetIndexName(c.Index);
        t.SetRange(c.Low, c.High);
        std::string label =
            std::string(c.Index) + " " + c.Low.AsString() + ".." + c.High.AsString();
        EXPECT_EQ(Walk(t), c.Expect) << label;
        // Walking backward tests the upper limit on its own, since Last has to land on the highest
        // key within it. For "B".."M" by name that gives Dupont, then Bernard.
        Names backward(c.Expect.rbegin(), c.Expect.rend());
        EXPECT_EQ(Walk(t, false), backward) << label;
        EXPECT_EQ(t.IsEmpty(), c.Expect.empty()) << label;
        if (c.Expect.empty()) {
            // With no record in the range, both end flags must be set at once. Otherwise one of
            // the two loops in Walk would run on a table with nothing to show.
            EXPECT_TRUE(t.Eof() && t.Bof()) << label;
        }
        // Lifts the range before the next case, and the count of five shows that no limit stays
        // behind.
        t.CancelKeyRange();
        EXPECT_EQ(Walk(t).size(), 5u) << label;
    }
}

// A range belongs to the tag it was set on: another tag of the same index
// file walks in full, in shared mode as in exclusive mode, and the range's
// own tag keeps it (through appends made meanwhile) until it is cancelled.
TEST(DbfOrder, KeyRangeStaysWithItsTag) {
    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        kt::TempDir dir;
        TDbfTable t;
        t.SetTableName(MakePeople(dir));
        t.SetExclusive(exclusive);
        DefineIndexes(t);
        t.Open();
        t.SetIndexName("NAME");
        t.SetRange(TVariant("C"), TVariant("F"));
        EXPECT_EQ(Walk(t), (Names{"Dupont"}));

        t.SetIndexName("CITY");
        EXPECT_EQ(Walk(t), (Names{"Morel", "Dupont", "Martin", "Abel", "Bernard"}));
        EXPECT_EQ(Walk(t, false), (Names{"Bernard", "Abel", "Martin", "Dupont", "Morel"}));
        EXPECT_TRUE(t.Locate("CITY", TVariant("Nice"), 0));
        EXPECT_EQ(Name(t), "Martin");
        t.Append();
        t.FieldByName("NAME").SetAsString("Colin");
        t.FieldByName("CITY").SetAsString("Metz");
        t.Post();
        EXPECT_EQ(Walk(t), (Names{"Morel", "Dupont", "Colin", "Martin", "Abel", "Bernard"}));

        t.SetIndexName("NAME");
        EXPECT_EQ(Walk(t), (Names{"Colin", "Dupont"}));
        t.CancelKeyRange();
        EXPECT_EQ(Walk(t), (Names{"Abel", "Bernard", "Colin", "Dupont", "Martin", "Morel"}));
        t.SetIndexName("CITY");
        EXPECT_EQ(Walk(t).size(), 6u);
    }
}

// Inside a key range the records are numbered and counted within it, so
// that "n of m" and a grid's rows are the range's; an empty range holds none.
TEST(DbfOrder, RecNoAndRecordCountWithinARange) {
    struct Case {
        const char* Index;
        TVariant Low, High;
        Names Expect;
    } cases[] = {
        {"NAME", TVariant("B"), TVariant("E"), {"Bernard", "Dupont"}},
        {"NAME", TVariant("Dupont"), TVariant("Morel"), {"Dupont", "Martin", "Morel"}},
        {"NAME", TVariant("A"), TVariant("Z"), {"Abel", "Bernard", "Dupont", "Martin", "Morel"}},
        {"NAME", TVariant("F"), TVariant("C"), {}},
        {"NAME", TVariant("E"), TVariant("L"), {}},
        {"NAME", TVariant("N"), TVariant("Q"), {}},
        {"QTY", TVariant(20), TVariant(40), {"Dupont", "Morel", "Martin"}},
    };
    for (bool exclusive : {true, false}) {
        kt::TempDir dir;
        TDbfTable t;
        t.SetTableName(MakePeople(dir));
        t.SetExclusive(exclusive);
        DefineIndexes(t);
        t.Open();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(exclusive ? "exclusive " : "shared ") + c.Index + " " +
                         c.Low.AsString() + ".." + c.High.AsString());
            t.SetIndexName(c.Index);
            EXPECT_EQ(t.RecordCount(), 5);
            t.SetRange(c.Low, c.High);
            const int n = static_cast<int>(c.Expect.size());
            EXPECT_EQ(t.RecordCount(), n);
            EXPECT_EQ(t.IsEmpty(), n == 0);
            std::vector<int> numbers, backward;
            for (t.First(); !t.Eof(); t.Next())
                numbers.push_back(t.RecNo());
            for (t.Last(); !t.Bof(); t.Prior())
                backward.insert(backward.begin(), t.RecNo());
            std::vector<int> want(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                want[size_t(i)] = i + 1;
            EXPECT_EQ(numbers, want);
            EXPECT_EQ(backward, want);
            if (n >= 2) {
                t.SetRecNoValue(2);
                EXPECT_EQ(Name(t), c.Expect[1]);
                EXPECT_EQ(t.RecNo(), 2);
                t.SetRecNoValue(1);
                EXPECT_EQ(Name(t), c.Expect[0]);
            }
            t.CancelKeyRange();
            EXPECT_EQ(t.RecordCount(), 5);
        }
    }
}

// A range over several leaves of a tag built one key at a time (pages half
// full after their splits): its count is exact, its first record is 1, and
// every position number leads back to its record.
TEST(DbfOrder, RangeOverSeveralLeavesCountsExactly) {
    kt::TempDir dir;
    const std::string path = dir.File("many.dbf");
    {
        auto f = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}});
        f->AttachIndex("NAME", "NAME", 0, true);
        std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
        for (int i = 300; i >= 1; --i) {
            char name[16];
            std::snprintf(name, sizeof name, "N%03d", i);
            f->BlankRecord(rec.data());
            f->WriteField(0, ftString, name, rec.data());
            f->AppendRecord(rec.data());
        }
        f->CloseTable();
    }
    TDbfTable t;
    t.SetTableName(path);
    t.Open();
    t.SetIndexName("NAME");
    t.SetRange(TVariant("N050"), TVariant("N249"));
    EXPECT_EQ(t.RecordCount(), 200);
    t.First();
    EXPECT_EQ(Name(t), "N050");
    EXPECT_EQ(t.RecNo(), 1);
    int walked = 0;
    for (t.First(); !t.Eof(); t.Next()) {
        ++walked;
        if (walked % 37 != 0) continue;
        const std::string here = Name(t);
        const int n = t.RecNo();
        t.First();
        t.SetRecNoValue(n);
        EXPECT_EQ(Name(t), here) << n;
    }
    EXPECT_EQ(walked, 200);
}

// FindKey finds the record whose key is the value: a value longer than the
// key (blanks aside) is no record's key, though its first KeyLength
// characters are; a search that fails leaves the position alone.
TEST(DbfOrder, FindKeyJudgesTheWholeValue) {
    struct Case {
        const char* Index;
        TVariant Value;
        const char* Found; // null: not found
    } cases[] = {
        {"NAME", TVariant("Dupont"), "Dupont"},
        {"NAME", TVariant("Dupont      "), "Dupont"},
        {"NAME", TVariant("Dupont    X"), nullptr},
        {"NAME", TVariant("Dupont-Martin"), nullptr},
        {"NAME", TVariant("Dupon"), nullptr},
        {"QTY", TVariant(30), "Morel"},
        {"QTY", TVariant(31), nullptr},
    };
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Index) + " " + c.Value.AsString());
        t.SetIndexName(c.Index);
        MoveTo(t, "Bernard");
        EXPECT_EQ(t.FindKey(c.Value), c.Found != nullptr);
        EXPECT_EQ(Name(t), c.Found ? c.Found : "Bernard");
    }
}

// ------------------------------------------------------------------ Locate and Lookup

TEST(DbfOrder, LocateIndexedAndSequential) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    // The options are bit flags, so the two can be combined with |, as the "DUP" case does to find
    // Dupont.
    const TLocateOptions none = 0, part = loPartialKey, ci = loCaseInsensitive;
    struct Case {
        const char* Fields;
        TVariant Values;
        TLocateOptions Options;
        const char* Found; // "" when not found
    } cases[] = {
        {"NAME", TVariant("Martin"), none, "Martin"},
        {"name", TVariant("Martin"), none, "Martin"},
        {"NAME", TVariant("Mar"), none, ""},
        {"NAME", TVariant("Mar"), part, "Martin"},
        {"NAME", TVariant("Mo"), part, "Morel"},
        {"NAME", TVariant(""), part, "Abel"},
        // The nearest key after "Mb" is Morel, which does not start with it.
        {"NAME", TVariant("Mb"), part, ""},
        {"NAME", TVariant("Zola"), part, ""},
        {"NAME", TVariant("martin"), none, ""},
        {"NAME", TVariant("martin"), ci, "Martin"},
        {"NAME", TVariant("DUP"), ci | part, "Dupont"},
        {"QTY", TVariant(30), none, "Morel"},
        {"QTY", TVariant(35), none, ""},
        {"QTY", TVariant(3), part, ""},
        {"CITY", TVariant("Paris"), none, "Abel"},
        {"CITY;QTY", VarArrayOf({"Paris", 50}), none, "Bernard"},
        {"CITY;NAME", VarArrayOf({"Lyon", "Du"}), part, "Dupont"},
        // Only the last key field may be partial.
        {"CITY;NAME", VarArrayOf({"Ly", "Dupont"}), part, ""},
        // More values than key fields, or fewer.
        {"QTY", VarArrayOf({30, 40}), none, ""},
        {"CITY;QTY", TVariant("Paris"), none, ""},
        {"CITY;QTY", VarArrayOf({VarArrayOf({"Paris"}), 50}), none, ""},
    };
    // Every case runs under each order, because neither the result nor the record found may depend
    // on the order in use. A new case must therefore have one answer in all of them: Paris gives
    // Abel each time, while Lyon would give Morel physically but Dupont by name.
    for (const char* order : {"", "NAME", "QTY"}) {
        t.SetIndexName(order);
        for (const Case& c : cases) {
            std::string label = std::string(order) + " / " + c.Fields + " = " +
                                (c.Values.IsArray() ? "(array)" : c.Values.AsString());
            // Bernard is the last record both physically and by quantity, so a hit shows that the
            // search starts from the top and not from the current record. It is also where a
            // failed search must leave the table.
            MoveTo(t, "Bernard");
            bool found = t.Locate(c.Fields, c.Values, c.Options);
            EXPECT_EQ(found, *c.Found != 0) << label;
            EXPECT_EQ(Name(t), *c.Found ? c.Found : "Bernard") << label;
        }
    }
    // After a search through another index, the walk goes on in the order in
    // use from the record found; after a failed one, from where it stood.
    t.SetIndexName("CITY");
    // By city the order is Morel, Dupont, Martin, Abel, Bernard. The last Next is the telling one:
    // from Martin only this order leads to Abel, whereas the NAME tag would lead to Morel and the
    // physical order to Bernard.
    ASSERT_TRUE(t.Locate("NAME", TVariant("Dupont"), 0));
    t.Next();
    EXPECT_EQ(Name(t), "Martin");
    EXPECT_FALSE(t.Locate("NAME", TVariant("Nobody"), 0));
    t.Next();
    EXPECT_EQ(Name(t), "Abel");
}

TEST(DbfOrder, LocateSkipsDeletedAndFilteredRecordsAndPostsAPendingEdit) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    MoveTo(t, "Martin");
    t.Delete();
    for (const char* order : {"", "NAME"}) {
        t.SetIndexName(order);
        EXPECT_FALSE(t.Locate("NAME", TVariant("Martin"), 0)) << order;
        EXPECT_FALSE(t.Locate("CITY", TVariant("Nice"), 0)) << order;
        // With Martin deleted, the partial key must get as far as Morel, the only name left that
        // starts with M.
        EXPECT_TRUE(t.Locate("NAME", TVariant("M"), loPartialKey)) << order;
        EXPECT_EQ(Name(t), "Morel") << order;
    }
    // Of the remaining records this leaves Morel (30) and Bernard (50). Dupont (20) also lives in
    // Lyon and comes first by name, so finding Morel there shows that Locate passes over the
    // hidden record.
    t.SetFilter("QTY > 25");
    t.SetFilteredValue(true);
    for (const char* order : {"", "NAME"}) {
        t.SetIndexName(order);
        EXPECT_FALSE(t.Locate("NAME", TVariant("Abel"), 0)) << order;
        // The value is compared as a whole: a semicolon separates names in the field list but is
        // plain text in a value.
        EXPECT_FALSE(t.Locate("CITY", TVariant("Lyon;"), 0)) << order;
        EXPECT_TRUE(t.Locate("CITY", TVariant("Lyon"), 0)) << order;
        EXPECT_EQ(Name(t), "Morel") << order;
    }
    // The filter must go first, since Abel's quantity of 10 would keep MoveTo from reaching it.
    t.SetFilteredValue(false);

    // A search posts the edit in progress instead of dropping it.
    MoveTo(t, "Abel");
    t.Edit();
    t.FieldByName("QTY").SetAsInteger(11);
    ASSERT_TRUE(t.Locate("NAME", TVariant("Bernard"), 0));
    EXPECT_EQ(t.State(), dsBrowse);
    // Leaving Abel and coming back makes the 11 come from the stored record and not from the edit
    // buffer.
    ASSERT_TRUE(t.Locate("NAME", TVariant("Abel"), 0));
    EXPECT_EQ(t.FieldByName("QTY").AsInteger(), 11);
}

TEST(DbfOrder, LookupLeavesThePositionAlone) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    int scrolls = 0;
    // Counts the scroll events. Lookup has to read other records without raising any, so that
    // handlers and whatever follows the cursor do not notice it.
    t.AfterScroll = [&](TDataSet&) { ++scrolls; };
    for (const char* order : {"", "NAME", "CITY"}) {
        t.SetIndexName(order);
        MoveTo(t, "Dupont");
        TBookmark here = t.GetBookmark();
        TVariant next;
        // Notes the neighbour before the lookups, then steps back. Comparing it again at the end
        // shows that the place in the order has survived, and not merely the contents of the
        // current record.
        t.Next();
        next = t.FieldByName("NAME").AsVariant();
        t.Prior();
        // Reset here because the positioning above scrolls too; only the lookups that follow
        // should count.
        scrolls = 0;
        // Several result fields give an array in the order listed, here city then quantity. A
        // single field gives the plain value, and both a miss and a null key value give null.
        TVariant r = t.Lookup("NAME", TVariant("Bernard"), "CITY;QTY");
        ASSERT_TRUE(r.IsArray()) << order;
        EXPECT_EQ(r[0].AsString(), "Paris") << order;
        EXPECT_EQ(r[1].AsInteger(), 50) << order;
        EXPECT_EQ(t.Lookup("CITY", TVariant("Nice"), "NAME").AsString(), "Martin") << order;
        EXPECT_TRUE(t.Lookup("NAME", TVariant("Nobody"), "CITY").IsNull()) << order;
        EXPECT_TRUE(t.Lookup("NAME", TVariant(), "CITY").IsNull()) << order;
        EXPECT_EQ(scrolls, 0) << order;
        EXPECT_EQ(Name(t), "Dupont") << order;
        EXPECT_EQ(t.CompareBookmarks(t.GetBookmark(), here), 0) << order;
        t.Next();
        EXPECT_TRUE(t.FieldByName("NAME").AsVariant() == next) << order;
    }
}

// Searches on a table whose code page is not the system's: the caller's text
// is in the system's code page (1252 here) and the keys are built from the
// records' bytes in the table's (850), so every search path must translate
// the text before it makes a key, or "Émile" (0xC9 in 1252, 0x90 in 850)
// seeks a key no record has.
TEST(DbfOrder, SearchesTranslateTextIntoTheTablesCodePage) {
    kt::ScopedLocaleFacts facts(1252, 850, 0x040C);
    const std::string emile = "\xC9mile", muller = "M\xFCller"; // in 1252
    kt::TempDir dir;
    const std::string path = dir.File("cp850.dbf");
    {
        auto f = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"QTY", 'N', 4}});
        f->Header()[29] = 0x02; // language driver of code page 850
        f->StoreHeader();
        f->CloseTable();
    }
    TDbfTable t;
    t.SetTableName(path);
    t.SetExclusive(true);
    for (const char* f : {"NAME", "QTY"}) {
        TDbfIndexDef& d = t.IndexDefs().Add();
        d.SetIndexFile(f);
        d.SetSortField(f);
    }
    t.Open();
    ASSERT_TRUE(t.TranslatesText());
    const std::pair<std::string, int> rows[] = {
        {"Morel", 1}, {muller, 2}, {"Abel", 3}, {emile, 4}, {"Zola", 5}};
    for (const auto& [name, qty] : rows) {
        t.Append();
        t.FieldByName("NAME").SetAsString(name);
        t.FieldByName("QTY").SetAsInteger(qty);
        t.Post();
    }
    t.Close();
    {
        // The records hold the names in 850: 'É' is 0x90, 'ü' 0x81.
        auto f = kt::OpenTable(path, faReadOnly);
        std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
        ASSERT_TRUE(f->ReadRecord(2, rec.data()));
        EXPECT_EQ(rec[2], 0x81);
        ASSERT_TRUE(f->ReadRecord(4, rec.data()));
        EXPECT_EQ(rec[1], 0x90);
    }
    t.Open();

    for (const std::string& name : {emile, muller}) {
        SCOPED_TRACE(name);
        t.SetIndexName("NAME");
        MoveTo(t, "Zola");
        EXPECT_TRUE(t.FindKey(TVariant(name)));
        EXPECT_EQ(Name(t), name);

        t.SetRange(TVariant(name), TVariant(name));
        EXPECT_EQ(Walk(t), Names{name});
        t.CancelKeyRange();

        // Locate through the order in use, through another index's tag, and
        // by the partial key of the first two characters.
        for (const char* order : {"NAME", "QTY"}) {
            SCOPED_TRACE(order);
            t.SetIndexName(order);
            MoveTo(t, "Zola");
            EXPECT_TRUE(t.Locate("NAME", TVariant(name), 0));
            EXPECT_EQ(Name(t), name);
            MoveTo(t, "Zola");
            EXPECT_TRUE(t.Locate("NAME", TVariant(name.substr(0, 2)), loPartialKey));
            EXPECT_EQ(Name(t), name);
            EXPECT_EQ(t.Lookup("NAME", TVariant(name), "QTY").AsInteger(), name == emile ? 4 : 2);
        }
    }
    // A range across accented bounds holds what lies between them.
    t.SetIndexName("NAME");
    t.SetRange(TVariant(emile), TVariant(muller));
    EXPECT_EQ(Walk(t), (Names{emile, "Morel", muller}));
    t.CancelKeyRange();
    // Numbers are no text: a numeric tag is searched by the number itself.
    t.SetIndexName("QTY");
    EXPECT_TRUE(t.FindKey(TVariant(4)));
    EXPECT_EQ(Name(t), emile);
}

// ------------------------------------------------------------------ filters

// A filter comparing a number field with a constant is judged without the
// expression steps; the table walks it as any other filter: deleted and
// failing records hidden both ways, a blank and a negative value compared as
// the steps compare them, and, shared, records another object appends seen.
TEST(DbfOrder, NumberFilterWalksLikeAnyFilter) {
    kt::TempDir dir;
    const std::string path = dir.File("prices.dbf");
    {
        auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 10}, {"PRICE", 'N', 8, 2}});
        // The price is written straight into the record at this offset, which allows a wholly
        // blank field and fixes the exact text on disk.
        const int at = t->FindFieldDef("PRICE")->RecordOffset;
        const struct {
            const char* name;
            const char* price;
            bool deleted;
        } rows[] = {
            {"Pain", "    1.20", false},   {"Vin", "   12.50", false}, {"Sel", "        ", false},
            {"Remise", "   -3.00", false}, {"Lait", "    0.95", true}, {"Miel", "    9.99", false},
            {"Sucre", "   10.00", false},
        };
        std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
        for (const auto& r : rows) {
            t->BlankRecord(rec.data());
            t->WriteField(0, ftString, r.name, rec.data());
            // Copies exactly the field's width without a terminator, so every price literal in the
            // table above must be eight characters long.
            std::memcpy(rec.data() + at, r.price, 8);
            // The first byte of a dBase record is its deletion mark. Lait costs 0.95 and would
            // pass the filter, so only this mark keeps it out of the walks.
            if (r.deleted) rec[0] = '*';
            t->AppendRecord(rec.data());
        }
        t->CloseTable();
    }
    TDbfTable a, b;
    for (TDbfTable* t : {&a, &b}) {
        t->SetTableName(path);
        t->Open(); // shared
    }
    // The limit is strict: Miel at 9.99 passes and Sucre at 10.00 does not. The blank price of Sel
    // counts as below 10, and Remise passes with its negative value.
    a.SetFilter("PRICE < 10");
    a.SetFilteredValue(true);
    EXPECT_EQ(Walk(a), (Names{"Pain", "Sel", "Remise", "Miel"}));
    EXPECT_EQ(Walk(a, false), (Names{"Miel", "Remise", "Sel", "Pain"}));
    // One appended price lies on each side of the limit: The (4.5) must turn up in the next walk
    // of the other object, without a Refresh, and Cafe (15) must stay hidden.
    for (const auto& [name, price] : {std::pair{"The", 4.5}, std::pair{"Cafe", 15.0}}) {
        b.Append();
        b.FieldByName("NAME").SetAsString(name);
        b.FieldByName("PRICE").SetAsFloat(price);
        b.Post();
    }
    EXPECT_EQ(Walk(a), (Names{"Pain", "Sel", "Remise", "Miel", "The"}));
    // The constant now stands on the left and the limit is included, so Sucre at 10.00 belongs to
    // the result and the blank price does not. The new text takes effect while filtering is on.
    a.SetFilter("10 <= PRICE");
    EXPECT_EQ(Walk(a, false), (Names{"Cafe", "Sucre", "Vin"}));
}

TEST(DbfOrder, FilterHidesRecordsDuringNavigation) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    t.SetFilter("QTY > 20");
    EXPECT_EQ(Walk(t).size(), 5u); // not filtered yet
    t.SetFilteredValue(true);
    EXPECT_EQ(Walk(t), (Names{"Morel", "Martin", "Bernard"}));
    EXPECT_EQ(Walk(t, false), (Names{"Bernard", "Martin", "Morel"}));
    EXPECT_EQ(t.RecordCount(), 5); // the physical count
    t.SetIndexName("NAME");
    EXPECT_EQ(Walk(t), (Names{"Bernard", "Martin", "Morel"}));
    t.SetIndexName("");

    // A record changed so that it fails the filter leaves the view.
    MoveTo(t, "Martin");
    t.Edit();
    // Martin keeps this quantity of 5 for the rest of the test, which is why the later "QTY >= 30"
    // expects only Morel and Bernard.
    t.FieldByName("QTY").SetAsInteger(5);
    t.Post();
    t.Refresh();
    EXPECT_EQ(Walk(t), (Names{"Morel", "Bernard"}));

    // Options are taken when the text is prepared.
    t.SetFilter("CITY = 'paris'");
    EXPECT_EQ(Walk(t), Names{});
    t.FilterOptions = foCaseInsensitive;
    EXPECT_EQ(Walk(t), Names{});
    // Assigning a new text prepares it with the option now set, so 'PARIS' matches the stored
    // "Paris" of Abel and Bernard. The option change alone had left the earlier text
    // case-sensitive.
    t.SetFilter("CITY = 'PARIS'");
    EXPECT_EQ(Walk(t), (Names{"Abel", "Bernard"}));
    // '=' takes a * pattern unless partial compares are off.
    t.FilterOptions = 0;
    t.SetFilter("NAME = 'M*'");
    EXPECT_EQ(Walk(t), (Names{"Morel", "Martin"}));
    t.FilterOptions = foNoPartialCompare;
    // With partial compares off the star is an ordinary character, and no name is literally "Mo*".
    t.SetFilter("NAME = 'Mo*'");
    EXPECT_EQ(Walk(t), Names{});

    // A text that does not parse is refused and the previous one stays in force.
    t.FilterOptions = 0;
    t.SetFilter("QTY >= 30");
    // The refusal comes as an exception out of SetFilter, and the checks after it show that both
    // the text and the filter in effect are still the earlier ones.
    EXPECT_NE(ErrorOf([&] { t.SetFilter("QTY >"); }), "");
    EXPECT_EQ(t.Filter(), "QTY >= 30");
    EXPECT_EQ(Walk(t), (Names{"Morel", "Bernard"}));

    t.SetFilteredValue(false);
    EXPECT_EQ(Walk(t).size(), 5u);
}

TEST(DbfOrder, OnFilterRecordAloneAndWithTheExpression) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    // The handler is given the table with the record under test readable through its fields. It
    // has a say only once filtering is switched on, and setting accept to false hides the record.
    t.OnFilterRecord = [](TDataSet& d, bool& accept) {
        accept = d.FieldByName("CITY").AsString() != "Lyon";
    };
    t.SetFilteredValue(true);
    EXPECT_EQ(Walk(t), (Names{"Abel", "Martin", "Bernard"}));
    int calls = 0;
    t.OnFilterRecord = [&](TDataSet& d, bool& accept) {
        ++calls;
        accept = d.FieldByName("CITY").AsString() != "Lyon";
    };
    t.SetFilter("QTY > 20");
    // Reset after the filter is assigned, so that only the walk is counted. The expression passes
    // Morel, Martin and Bernard, and the handler then rejects Morel for its city; a count of
    // exactly 3 also means that no record is put to it twice.
    calls = 0;
    EXPECT_EQ(Walk(t), (Names{"Martin", "Bernard"}));
    // The handler only sees what the expression accepted: 3 of 5 records.
    EXPECT_EQ(calls, 3);
}

TEST(DbfOrder, StoredFilterNamingAMissingField) {
    kt::TempDir dir;
    std::string path = MakePeople(dir);
    {
        TDbfTable t;
        // A closed table has no fields to check the text against, so it is stored as it is and the
        // missing field only shows at Open. As filtering is off here, Open succeeds and drops the
        // text.
        t.SetFilter("NOPE > 1");
        OpenPeople(t, path, false);
        EXPECT_TRUE(t.Active());
        EXPECT_EQ(t.Filter(), "");
        EXPECT_EQ(Walk(t).size(), 5u);
    }
    {
        TDbfTable t;
        t.SetFilter("NOPE > 1");
        t.SetFilteredValue(true);
        // With filtering on, dropping the text would show records the caller meant to hide, so
        // Open fails with an error naming the field and the table stays closed.
        std::string error = ErrorOf([&] { OpenPeople(t, path, false); });
        EXPECT_NE(error.find("NOPE"), std::string::npos) << error;
        EXPECT_FALSE(t.Active());
    }
    {
        // Assigned to an open table: refused, the table unchanged.
        TDbfTable t;
        OpenPeople(t, path, false);
        std::string error = ErrorOf([&] { t.SetFilter("NOPE > 1"); });
        EXPECT_NE(error.find("NOPE"), std::string::npos) << error;
        EXPECT_EQ(t.Filter(), "");
    }
}

TEST(DbfOrder, FindFirstNextPriorLast) {
    kt::TempDir dir;
    TDbfTable t;
    OpenPeople(t, MakePeople(dir));
    // Filtering stays off throughout. The Find calls use the expression only to choose where to
    // stop, while First, Next and Prior still visit all the records.
    t.SetFilter("CITY = 'Paris'");
    for (const char* order : {"", "NAME"}) {
        t.SetIndexName(order);
        // Going forward from Martin, the search could not reach Abel in either order, so finding
        // it shows that FindFirst starts from the top.
        MoveTo(t, "Martin");
        ASSERT_TRUE(t.FindFirst()) << order;
        EXPECT_EQ(Name(t), "Abel") << order;
        ASSERT_TRUE(t.FindNext()) << order;
        EXPECT_EQ(Name(t), "Bernard") << order;
        EXPECT_FALSE(t.FindNext()) << order;
        EXPECT_EQ(Name(t), "Bernard") << order;
        // The failed search left the cursor where the table stands.
        t.Prior();
        // The record before Bernard is Martin physically and Abel by name. Prior is right only if
        // the failed FindNext put the cursor back on Bernard.
        EXPECT_EQ(Name(t), *order ? "Abel" : "Martin") << order;
        // By name Bernard is not the last record: the search has to go back over Morel, Martin and
        // Dupont to reach it.
        ASSERT_TRUE(t.FindLast()) << order;
        EXPECT_EQ(Name(t), "Bernard") << order;
        ASSERT_TRUE(t.FindPrior()) << order;
        EXPECT_EQ(Name(t), "Abel") << order;
        EXPECT_FALSE(t.FindPrior()) << order;
        EXPECT_EQ(Name(t), "Abel") << order;
        // Nothing was hidden.
        EXPECT_EQ(Walk(t).size(), 5u) << order;
    }
    t.SetFilter("QTY > 100");
    // No quantity exceeds 100, so both searches run through the whole table and must still return
    // to Dupont.
    MoveTo(t, "Dupont");
    EXPECT_FALSE(t.FindFirst());
    EXPECT_FALSE(t.FindLast());
    EXPECT_EQ(Name(t), "Dupont");
}

// ------------------------------------------------------------------ master link

std::string MakeCities(const kt::TempDir& dir) {
    std::string path = dir.File("cities.dbf");
    auto t = kt::CreateTable(path, tfDBase4, {{"CITY", 'C', 10}, {"LIMIT", 'N', 4}});
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    struct {
        const char* City;
        int16_t Limit;
    } rows[] = {{"Lyon", 20}, {"Paris", 50}, {"Rome", 7}};
    for (auto& r : rows) {
        t->BlankRecord(rec.data());
        t->WriteField(0, ftString, r.City, rec.data());
        t->WriteField(1, ftSmallint, &r.Limit, rec.data());
        t->AppendRecord(rec.data());
    }
    t->CloseTable();
    return path;
}

TEST(DbfOrder, DetailFollowsTheMaster) {
    kt::TempDir dir;
    TDbfTable master, detail;
    master.SetTableName(MakeCities(dir));
    master.Open();
    TDataSource source;
    source.SetDataSet(&master);
    // The whole link is described while the detail is still closed, and Open puts it into effect.
    // The index matters as much as the fields: the master's value is looked up as a key of the
    // detail's current order.
    detail.SetIndexName("CITY");
    detail.SetMasterSource(&source);
    detail.SetMasterFields("CITY");
    OpenPeople(detail, MakePeople(dir));
    EXPECT_EQ(detail.MasterSource(), &source);

    struct Step {
        std::function<void()> Move;
        Names Expect;
    } steps[] = {
        {[&] { master.First(); }, {"Morel", "Dupont"}},
        {[&] { master.Next(); }, {"Abel", "Bernard"}},
        // A master value no detail key has: no detail record.
        {[&] { master.Next(); }, {}},
        {[&] { master.Prior(); }, {"Abel", "Bernard"}},
        {[&] { master.Last(); }, {}},
        {[&] { master.First(); }, {"Morel", "Dupont"}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].Move();
        // The detail stands on the first of the master's records.
        if (!steps[i].Expect.empty()) {
            // Checked before Walk, whose First would move the cursor and hide a detail left in the
            // wrong place by the master's move.
            EXPECT_EQ(Name(detail), steps[i].Expect[0]) << i;
        }
        EXPECT_EQ(Walk(detail), steps[i].Expect) << i;
    }

    // A numeric expression over the master keys a numeric tag.
    detail.SetIndexName("QTY");
    detail.SetMasterFields("LIMIT");
    master.First();
    EXPECT_EQ(Walk(detail), Names{"Dupont"});
    master.Next();
    EXPECT_EQ(Walk(detail), Names{"Bernard"});
    // Takes effect without the master moving: it still stands on Paris, so 50 - 40 gives 10, which
    // is Abel's quantity.
    detail.SetMasterFields("LIMIT - 40");
    EXPECT_EQ(Walk(detail), Names{"Abel"});

    // A master field that does not exist: the parser's error.
    EXPECT_NE(ErrorOf([&] { detail.SetMasterFields("NOPE"); }).find("NOPE"), std::string::npos);

    // The master closing lifts the restriction.
    detail.SetMasterFields("LIMIT");
    // With the master closed there is no value to restrict by, so the detail shows all five
    // records again although its link properties are still set.
    master.Close();
    EXPECT_EQ(Walk(detail).size(), 5u);
}

TEST(DbfOrder, DetailWithoutIndexIsNotRestricted) {
    kt::TempDir dir;
    TDbfTable master, detail;
    master.SetTableName(MakeCities(dir));
    master.Open();
    TDataSource source;
    source.SetDataSet(&master);
    detail.SetMasterSource(&source);
    detail.SetMasterFields("CITY");
    // The tags are defined but none is selected, so the detail has no key to compare with the
    // master's city and the link has no effect, even after the master moves.
    OpenPeople(detail, MakePeople(dir));
    master.Next();
    EXPECT_EQ(Walk(detail).size(), 5u);
}

// The master's value keys the detail's character tag in the detail's code
// page, whatever the master's: the master gives "Émile" in its own bytes
// (0xC9 in 1252, 0x90 in 850) and the detail's keys are built from its own.
TEST(DbfOrder, MasterLinkAcrossCodePages) {
    kt::ScopedLocaleFacts facts(1252, 850, 0x040C);
    const std::string emile = "\xC9mile", muller = "M\xFCller"; // in 1252
    // A table of the given language driver (0x57: 1252, 0x02: 850) whose rows
    // are written through the table object, in the system's code page.
    auto make = [](const std::string& path, uint8_t driver,
                   const std::vector<kt::FieldSpec>& fields, const std::vector<Names>& rows) {
        {
            auto f = kt::CreateTable(path, tfDBase4, fields);
            f->Header()[29] = driver;
            f->StoreHeader();
            f->CloseTable();
        }
        TDbfTable t;
        t.SetTableName(path);
        t.SetExclusive(true);
        t.Open();
        for (const Names& row : rows) {
            t.Append();
            for (size_t i = 0; i < row.size(); ++i)
                t.FieldByName(fields[i].Name).SetAsString(row[i]);
            t.Post();
        }
        t.Close();
    };
    const struct { uint8_t Master, Detail; } cases[] = {{0x57, 0x02}, {0x02, 0x02}, {0x02, 0x57}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "master driver 0x" << int(c.Master)
                                        << ", detail driver 0x" << int(c.Detail));
        kt::TempDir dir;
        make(dir.File("cities.dbf"), c.Master, {{"CITY", 'C', 10}}, {{emile}, {muller}, {"Zola"}});
        make(dir.File("people.dbf"), c.Detail, {{"NAME", 'C', 10}, {"CITY", 'C', 10}},
             {{"Anna", emile}, {"Bob", muller}, {"Carl", emile}, {"Dora", "Zola"}});
        for (const auto& [file, driver] :
             {std::pair{"cities.dbf", c.Master}, {"people.dbf", c.Detail}}) {
            auto f = kt::OpenTable(dir.File(file), faReadOnly);
            std::vector<uint8_t> rec(static_cast<size_t>(f->RecordSize()));
            ASSERT_TRUE(f->ReadRecord(1, rec.data()));
            // CITY, the last field, ten wide.
            EXPECT_EQ(rec[f->RecordSize() - 10], driver == 0x57 ? 0xC9 : 0x90) << file;
        }
        TDbfTable master, detail;
        master.SetTableName(dir.File("cities.dbf"));
        master.Open();
        TDataSource source;
        source.SetDataSet(&master);
        detail.SetIndexName("CITY");
        detail.SetMasterSource(&source);
        detail.SetMasterFields("CITY");
        detail.SetTableName(dir.File("people.dbf"));
        TDbfIndexDef& tag = detail.IndexDefs().Add();
        tag.SetIndexFile("CITY");
        tag.SetSortField("CITY");
        detail.Open();
        master.First();
        EXPECT_EQ(Walk(detail), (Names{"Anna", "Carl"}));
        master.Next();
        EXPECT_EQ(Walk(detail), Names{"Bob"});
        master.Next();
        EXPECT_EQ(Walk(detail), Names{"Dora"});
    }
}

TEST(DbfOrder, CircularMasterLinkRefused) {
    kt::TempDir dir;
    TDbfTable a, b, c;
    TDataSource sa, sb, sc;
    sa.SetDataSet(&a);
    sb.SetDataSet(&b);
    sc.SetDataSet(&c);
    // Compared byte for byte, accents included, so the encoding of this source must agree with
    // that of the library's message.
    const std::string circular = "Liaisons de données circulaires non autorisées";
    // No table is opened in this test: the check follows the links from source to table to master
    // source, and the shortest loop is a table fed by its own source.
    EXPECT_EQ(ErrorOf([&] { a.SetMasterSource(&sa); }), circular);
    b.SetMasterSource(&sa); // b follows a
    c.SetMasterSource(&sb); // c follows b
    // The loop closes only through two others, since c follows b and b follows a, so the check has
    // to follow the whole chain and not just the direct master. The refused assignment leaves the
    // property null.
    EXPECT_EQ(ErrorOf([&] { a.SetMasterSource(&sc); }), circular);
    EXPECT_EQ(a.MasterSource(), nullptr);
    // Once the table has a name, the same message is prefixed with it.
    a.Name = "Dbf1";
    EXPECT_EQ(ErrorOf([&] { a.SetMasterSource(&sb); }), "Dbf1: " + circular);
    // This replaces c's earlier link to b. Two tables may follow the same master, as b and c now
    // do, because the chain ends at a.
    c.SetMasterSource(&sa); // not circular: a leads nowhere
    EXPECT_EQ(c.MasterSource(), &sa);
}

} // namespace
