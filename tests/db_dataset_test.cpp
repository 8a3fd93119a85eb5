// The dataset framework: the buffer ring as a data link sees it, the
// notifications of data sources and links, the order of the before/after
// events, the error events and the filter hook. The concrete dataset is a
// memory table of ten records N = 1..10.
#include "platform/dataset/db_dataset.h"

#include "engine/files/dbf_str.h"
#include "engine/table/dbf.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace db;

// Drives a table of ten rows through moves, edits, posts and closes, and compares what observers
// recorded with literal lists. Notifications run from the table to a TDataSource and on to the
// links attached to it, while the dataset's own events call lambdas that append to a log. The
// recorded lines depend on the current record and state, so the steps inside a test build on one
// another and can't be reordered freely. Where a test uses links, the table is declared before the
// source and the link, so C++ destroys it after them.
struct Ten {
    dbf::TDbfTable T;
    Ten() {
        T.SetStorage(dbf::stoMemory);
        T.FieldDefs().Add("N", ftInteger);
        T.Open();
        // Append and Post leave the cursor on the row just added, so after the loop it stands on
        // 10; the closing First() puts it back on 1, the position the tests count from.
        for (int i = 1; i <= 10; ++i) {
            T.Append();
            T.FieldByName("N").SetAsInteger(i);
            T.Post();
        }
        T.First();
    }
    int N() { return T.FieldByName("N").AsInteger(); }
};

// A link that records what it is told and reads the rows of its window.
class TRecordingLink : public TDataLink {
  public:
    std::vector<std::string> Log;
    // Field reads follow the link's active record: moving it from 0 to RecordCount() - 1 makes the
    // same field "N" yield the row at each place of the window.
    std::vector<int> Rows() {
        std::vector<int> out;
        int keep = ActiveRecord();
        for (int i = 0; i < RecordCount(); ++i) {
            SetActiveRecord(i);
            out.push_back(DataSet()->FieldByName("N").AsInteger());
        }
        // Without this, the dataset's field would go on reading the last row of the window, and a
        // later ten.N() would report that row instead of the current record.
        SetActiveRecord(keep);
        return out;
    }

  protected:
    void ActiveChanged() override { Log.push_back(Active() ? "active" : "inactive"); }
    void DataSetChanged() override { Log.push_back("changed"); }
    void DataSetScrolled(int32_t d) override { Log.push_back("scrolled " + std::to_string(d)); }
    void EditingChanged() override { Log.push_back(Editing() ? "editing" : "not editing"); }
    // A null field means the record as a whole changed and is logged as "-"; otherwise the log
    // names the field.
    void RecordChanged(TField* f) override { Log.push_back("record " + (f ? f->FieldName : "-")); }
    void UpdateData() override { Log.push_back("update"); }
};

TEST(DbDataLink, WindowFollowsTheActiveRecord) {
    Ten ten;
    TDataSource ds;
    ds.SetDataSet(&ten.T);
    TRecordingLink link;
    link.SetBufferCount(4);
    link.SetDataSource(&ds);
    EXPECT_TRUE(link.Active());
    EXPECT_EQ(ten.T.BufferCount(), 4);
    EXPECT_EQ(link.Rows(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(link.ActiveRecord(), 0);
    // The steps are cumulative. The window stays put while the target lies inside it and otherwise
    // shifts just far enough: from row 4 in {1,2,3,4}, a move of 1 gives {2,3,4,5} with active
    // index 3. A move of 5 from row 9 stops at 10, and -3 then reaches 7 at index 0 without
    // shifting.
    struct Step {
        int Move;
        std::vector<int> Rows;
        int Active;
        int Current;
    } steps[] = {
        {2, {1, 2, 3, 4}, 2, 3},  {1, {1, 2, 3, 4}, 3, 4},   {1, {2, 3, 4, 5}, 3, 5},
        {4, {6, 7, 8, 9}, 3, 9},  {5, {7, 8, 9, 10}, 3, 10}, {-3, {7, 8, 9, 10}, 0, 7},
        {-1, {6, 7, 8, 9}, 0, 6},
    };
    for (const Step& s : steps) {
        ten.T.MoveBy(s.Move);
        EXPECT_EQ(link.Rows(), s.Rows) << s.Move;
        EXPECT_EQ(link.ActiveRecord(), s.Active) << s.Move;
        EXPECT_EQ(ten.N(), s.Current) << s.Move;
    }
    ten.T.Last();
    EXPECT_EQ(link.Rows(), (std::vector<int>{7, 8, 9, 10}));
    EXPECT_EQ(link.ActiveRecord(), 3);
    EXPECT_TRUE(link.Eof());
    ten.T.SetRecNoValue(5); // centred when jumping
    EXPECT_EQ(ten.N(), 5);
    // Checks that the active index points at row 5, without fixing which other rows surround it
    // after the jump.
    EXPECT_EQ(link.Rows()[static_cast<size_t>(link.ActiveRecord())], 5);
    // A window larger than the table shows all of it.
    link.SetBufferCount(20);
    EXPECT_EQ(link.RecordCount(), 10);
    EXPECT_EQ(ten.N(), 5);
    // Shrinking from 20 to 2 must keep the current record inside the smaller window, so row 5
    // stays current.
    link.SetBufferCount(2);
    EXPECT_EQ(ten.N(), 5);
    EXPECT_EQ(link.RecordCount(), 2);
}

TEST(DbDataLink, Notifications) {
    Ten ten;
    TDataSource ds;
    TRecordingLink link;
    // The link is attached before the source has a dataset, so connecting the already open table
    // is what produces the first entry, "active".
    link.SetDataSource(&ds);
    ds.SetDataSet(&ten.T);
    ten.T.Next();
    ten.T.Edit();
    ten.T.FieldByName("N").SetAsInteger(20);
    ten.T.Post();
    ten.T.Close();
    // Next gives "scrolled 1"; Edit gives "editing" and "record -"; the assignment gives "record
    // N"; Post gives the next three and Close the last. "update" precedes "not editing", so a link
    // can hand over its value before it is told that editing has ended.
    EXPECT_EQ(link.Log,
              (std::vector<std::string>{"active", "scrolled 1", "editing", "record -", "record N",
                                        "update", "not editing", "changed", "inactive"}));
}

TEST(DbDataSource, DataChangeStateChangeAndDisabledControls) {
    Ten ten;
    TDataSource ds;
    std::vector<std::string> log;
    ds.OnDataChange = [&](TDataSource&, TField* f) {
        log.push_back(f ? "data " + f->FieldName : "data");
    };
    // The number logged is the source's state: here 0 is inactive, 1 browsing and 2 editing.
    ds.OnStateChange = [&](TDataSource& s) { log.push_back("state " + std::to_string(s.State())); };
    ds.SetDataSet(&ten.T);
    EXPECT_EQ(log, (std::vector<std::string>{"state 1", "data"}));
    log.clear();
    ten.T.Next();
    ten.T.Edit();
    ten.T.FieldByName("N").SetAsInteger(5);
    ten.T.Cancel();
    // Next reports data only. Edit and Cancel each report the state first and then the whole
    // record, with the field's own change in between.
    EXPECT_EQ(log,
              (std::vector<std::string>{"data", "state 2", "data", "data N", "state 1", "data"}));

    log.clear();
    // Disabling is counted: after two calls, the first EnableControls still reports nothing and
    // the second one releases the summary. Five moves and an Edit then collapse into one state
    // change and one data change.
    ten.T.DisableControls();
    ten.T.DisableControls();
    for (int i = 0; i < 5; ++i)
        ten.T.Next();
    ten.T.Edit();
    ten.T.EnableControls();
    EXPECT_TRUE(log.empty());
    ten.T.EnableControls();
    EXPECT_EQ(log, (std::vector<std::string>{"state 2", "data"})); // one change for all of it
    ten.T.Cancel();

    log.clear();
    // A disabled source claims to be inactive although the table stays open, and the Next below
    // leaves no entry in the log.
    ds.SetEnabled(false);
    EXPECT_EQ(ds.State(), dsInactive);
    ten.T.Next();
    EXPECT_EQ(log, (std::vector<std::string>{"state 0"}));
    ds.SetEnabled(true);
    log.clear();
    ten.T.Close();
    EXPECT_EQ(log, (std::vector<std::string>{"state 0"}));
    log.clear();
    ten.T.Open(); // one data change for the first record
    EXPECT_EQ(log, (std::vector<std::string>{"state 1", "data"}));
    ten.T.Close();
    // A data source outliving its dataset is let go by the dataset.
    {
        dbf::TDbfTable shortLived;
        ds.SetDataSet(&shortLived);
    }
    // The inner table is destroyed at the closing brace; if the source kept its pointer, it would
    // refer to a dead object.
    EXPECT_EQ(ds.DataSet(), nullptr);
}

TEST(DbDataSet, EventOrder) {
    Ten ten;
    std::vector<std::string> log;
    // The name is captured by value because the returned handler outlives the call to rec; the log
    // is shared by reference.
    auto rec = [&](const char* name) { return [&log, name](TDataSet&) { log.push_back(name); }; };
    TDataSet& d = ten.T;
    d.BeforeInsert = rec("BeforeInsert");
    d.AfterInsert = rec("AfterInsert");
    // Runs between BeforeInsert and AfterInsert, so the 99 is already in the record when
    // AfterInsert fires.
    d.OnNewRecord = [&](TDataSet& ds) {
        log.push_back("OnNewRecord");
        ds.FieldByName("N").SetAsInteger(99); // defaults of a new record
    };
    d.BeforeEdit = rec("BeforeEdit");
    d.AfterEdit = rec("AfterEdit");
    d.BeforePost = rec("BeforePost");
    d.AfterPost = rec("AfterPost");
    d.BeforeCancel = rec("BeforeCancel");
    d.AfterCancel = rec("AfterCancel");
    d.BeforeDelete = rec("BeforeDelete");
    d.AfterDelete = rec("AfterDelete");
    d.BeforeScroll = rec("BeforeScroll");
    d.AfterScroll = rec("AfterScroll");
    // Each case starts where the previous one ended: 99 is appended, posted, edited, cancelled and
    // deleted, then First goes to row 1, which the last case turns into 7.
    struct Case {
        std::function<void()> Do;
        std::vector<std::string> Expected;
    } cases[] = {
        {[&] { d.Append(); },
         {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
        {[&] { d.Post(); }, {"BeforePost", "AfterPost"}},
        {[&] { d.Edit(); }, {"BeforeEdit", "AfterEdit"}},
        {[&] { d.Cancel(); }, {"BeforeCancel", "AfterCancel"}},
        {[&] { d.Delete(); }, {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
        {[&] { d.First(); }, {"BeforeScroll", "AfterScroll"}},
        // Moving while editing posts first.
        {[&] {
             d.Edit();
             d.FieldByName("N").SetAsInteger(7);
             d.Next();
         },
         {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}},
    };
    for (auto& c : cases) {
        log.clear();
        c.Do();
        EXPECT_EQ(log, c.Expected);
    }
    d.First();
    EXPECT_EQ(ten.N(), 7);
    d.Last();
    EXPECT_EQ(ten.N(), 10); // the appended 99 was deleted
    // Ten rows plus the deleted one: RecordCount still includes it, although Last no longer lands
    // on it.
    EXPECT_EQ(d.RecordCount(), 11);
}

TEST(DbDataSet, ErrorEventsDecide) {
    // A post that fails in the table (a full disk): the handler fails,
    // aborts silently, or fixes the cause and retries.
    kt::TFailingStream stream;
    dbf::TDbfTable t;
    t.SetStorage(dbf::stoMemory);
    t.SetUserStream(&stream);
    t.FieldDefs().Add("N", ftInteger);
    t.CreateTable();
    t.Open();
    // Calls is both the expected number of handler calls and the value stored in N.
    struct Case {
        TDataAction Answer;
        int Calls;
        TDataSetState After;
    } cases[] = {{daFail, 1, dsInsert}, {daAbort, 1, dsInsert}, {daRetry, 2, dsBrowse}};
    for (const Case& c : cases) {
        int calls = 0;
        t.OnPostError = [&](TDataSet&, const EDatabaseError& e, TDataAction& a) {
            ++calls;
            EXPECT_STREQ(e.what(), dbf::STRING_WRITE_ERROR);
            a = c.Answer;
            // The first retry meets a disk that is still full, so the handler is asked a second
            // time; only then is the space restored, and the third attempt succeeds.
            if (c.Answer == daRetry && calls == 2) stream.FailFrom = INT64_MAX; // space again
        };
        // Putting the failure point at the present end of the stream leaves the existing bytes
        // usable but makes writing the appended row fail.
        stream.FailFrom = static_cast<int64_t>(stream.Bytes().size());
        t.Append();
        t.FieldByName("N").SetAsInteger(c.Calls);
        if (c.Answer == daFail)
            EXPECT_THROW(t.Post(), dbf::EDbfWriteError);
        else if (c.Answer == daAbort)
            EXPECT_THROW(t.Post(), EAbort);
        else
            t.Post();
        EXPECT_EQ(calls, c.Calls);
        EXPECT_EQ(t.State(), c.After);
        // After daFail and daAbort the record is still being inserted; cancelling it gives the
        // next case a clean start and leaves only the retried row to count.
        if (t.State() != dsBrowse) t.Cancel();
    }
    stream.FailFrom = INT64_MAX;
    EXPECT_EQ(t.RecordCount(), 1);

    // An edit refused by another holder's lock, retried once it is released.
    kt::TempDir dir;
    {
        dbf::TDbfTable c;
        c.SetTableName(dir.File("e.dbf"));
        c.FieldDefs().Add("N", ftInteger);
        c.CreateTable();
        c.Open();
        c.Append();
        c.FieldByName("N").SetAsInteger(1);
        c.Post();
    }
    dbf::TDbfTable a, b;
    a.SetTableName(dir.File("e.dbf"));
    b.SetTableName(dir.File("e.dbf"));
    a.Open();
    b.Open();
    // Both tables stand on the only record, so this edit holds the lock that b runs into.
    a.Edit();
    int editErrors = 0;
    b.OnEditError = [&](TDataSet&, const EDatabaseError& e, TDataAction& act) {
        ++editErrors;
        EXPECT_STREQ(e.what(), dbf::STRING_RECORD_LOCKED);
        // Cancelling a's edit releases the lock before daRetry repeats b's attempt; a single
        // handler call proves that the second attempt got through.
        a.Cancel();
        act = daRetry;
    };
    b.Edit();
    EXPECT_EQ(editErrors, 1);
    EXPECT_EQ(b.State(), dsEdit);
    b.Cancel();
}

TEST(DbDataSet, FilterRecordHook) {
    Ten ten;
    ten.T.OnFilterRecord = [](TDataSet& ds, bool& accept) {
        accept = ds.FieldByName("N").AsInteger() % 3 == 0;
    };
    ten.T.SetFilteredValue(true);
    std::vector<int> seen;
    for (ten.T.First(); !ten.T.Eof(); ten.T.Next())
        seen.push_back(ten.N());
    EXPECT_EQ(seen, (std::vector<int>{3, 6, 9}));
    seen.clear();
    // The backward walk ends on 3, the first accepted row, which is why N() is still 3 once the
    // filter is switched off.
    for (ten.T.Last(); !ten.T.Bof(); ten.T.Prior())
        seen.push_back(ten.N());
    EXPECT_EQ(seen, (std::vector<int>{9, 6, 3}));
    ten.T.SetFilteredValue(false);
    EXPECT_EQ(ten.N(), 3); // refreshed in place
    int all = 0;
    for (ten.T.First(); !ten.T.Eof(); ten.T.Next())
        ++all;
    EXPECT_EQ(all, 10);
}

TEST(DbDataSet, FieldListsAndValues) {
    dbf::TDbfTable t;
    t.SetStorage(dbf::stoMemory);
    t.FieldDefs().Add("A", ftInteger);
    t.FieldDefs().Add("B", ftString, 4);
    t.Open();
    t.Append();
    t.FieldByName("a").SetAsInteger(3); // names are found in any case
    t.FieldByName("B").SetAsString("xy");
    t.Post();
    EXPECT_EQ(t.GetFieldList("A; B").size(), 2u);
    EXPECT_EQ(t.FieldValues("A;B"), VarArrayOf({3, "xy"}));
    // A single name gives the plain value, not an array of one element.
    EXPECT_EQ(t.FieldValues("B"), TVariant("xy"));
    EXPECT_THROW(t.GetFieldList("A;C"), EDatabaseError);
    // FindField answers an unknown name with null, where GetFieldList raises.
    EXPECT_EQ(t.FindField("C"), nullptr);
    EXPECT_THROW(t.Fields(2), EDatabaseError);
    EXPECT_THROW(t.DeclareField<TIntegerField>("X"), EDatabaseError); // only while closed
}

} // namespace
