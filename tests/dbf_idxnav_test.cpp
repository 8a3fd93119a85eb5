// Index navigation: walking in key order, sequential positions, key ranges.
#include "dbf_idx_fixture.h"
#include "support/test_support.h"

#include <algorithm>
#include <numeric>

namespace idxtest {
namespace {

// Checks movement through an index in key order, with each parameterised test run on an MDX and an
// NDX file. Fill makes the key equal to the record number, so a correct walk is simply a run of
// integers and Range supplies the expected list. Positions before the first and after the last
// entry are states of their own: MoveFirst and MoveLast go there, and a step is needed before
// CurrentRecNo names a record. Key turns a number into key bytes for the range tests.
std::vector<int32_t> Range(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

class IndexNavigation : public ::testing::TestWithParam<const char*> {
  protected:
    // NUM = record number: key order is record order.
    void Fill(int n) {
        // Env is built here because the file name, whose extension selects the kind of index,
        // comes from the test parameter. Fill must therefore run before a test touches Env or
        // calls Key.
        Env = std::make_unique<TIndexEnv>(GetParam());
        Env->File->AddTag("NUM", "T", 0);
        TDriver d = Env->Driver();
        for (int i = 1; i <= n; ++i)
            d.Append(Env->Table.Make("", i));
    }
    // The row is only built, not appended, so bounds that no record holds, such as -5 or 1000, can
    // be turned into keys as well.
    std::vector<uint8_t> Key(int v) { return KeyOf(*Env->File, Env->Table.Make("", v)); }
    std::unique_ptr<TIndexEnv> Env;
};

TEST_P(IndexNavigation, EmptyTag) {
    Fill(0);
    TIndexFile& f = *Env->File;
    f.MoveFirst();
    EXPECT_EQ(f.GetSequentialNo(), 0);
    EXPECT_FALSE(f.MoveNext());
    f.MoveLast();
    EXPECT_EQ(f.GetSequentialNo(), TIndexFile::kAfterLast);
    EXPECT_FALSE(f.MovePrior());
    EXPECT_EQ(f.EstimatedCount(), 0);
    EXPECT_EQ(f.CurrentRecNo(), -1);
}

TEST_P(IndexNavigation, WalksAcrossLeavesBothWays) {
    Fill(400); // several leaves under one root
    TIndexFile& f = *Env->File;
    EXPECT_EQ(Walk(f), Range(1, 400));
    std::vector<int32_t> back = Range(1, 400);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(WalkBack(f), back);
    // Off the end, then all the way back; off the start, then forward again.
    f.MoveFirst();
    // The loop ends on the failed step, which leaves the position after the last entry. The first
    // MovePrior then lands on record 400 rather than 399.
    while (f.MoveNext()) {
    }
    EXPECT_EQ(f.GetSequentialNo(), TIndexFile::kAfterLast);
    std::vector<int32_t> seen;
    while (f.MovePrior())
        seen.push_back(f.CurrentRecNo());
    EXPECT_EQ(seen, back);
    EXPECT_EQ(f.GetSequentialNo(), 0);
    seen.clear();
    while (f.MoveNext())
        seen.push_back(f.CurrentRecNo());
    EXPECT_EQ(seen, Range(1, 400));
    // Turning round in the middle, at a leaf boundary.
    f.PositionOnRecord(64);
    ASSERT_TRUE(f.MovePrior());
    EXPECT_EQ(f.CurrentRecNo(), 63);
    ASSERT_TRUE(f.MoveNext());
    EXPECT_EQ(f.CurrentRecNo(), 64);
    ASSERT_TRUE(f.MoveNext());
    EXPECT_EQ(f.CurrentRecNo(), 65);
}

TEST_P(IndexNavigation, SequentialNumbersRoundTrip) {
    Fill(1000);
    TIndexFile& f = *Env->File;
    f.MoveFirst();
    int32_t count = 0, last = 0;
    while (f.MoveNext()) {
        const int32_t rec = f.CurrentRecNo();
        const int32_t s = f.GetSequentialNo();
        // The numbers need only rise; gaps are allowed, because they are not required to equal the
        // entry's exact rank.
        EXPECT_GT(s, last);
        last = s;
        // Moving to 0 first leaves the entry, so the second call has to find it again from the
        // number alone. The outer loop then continues from the restored position, and the final
        // count shows that nothing was skipped or repeated.
        f.SetSequentialNo(0);
        f.SetSequentialNo(s);
        EXPECT_EQ(f.CurrentRecNo(), rec);
        ++count;
    }
    EXPECT_EQ(count, 1000);
    f.SetSequentialNo(1);
    EXPECT_EQ(f.CurrentRecNo(), 1);
    f.SetSequentialNo(TIndexFile::kAfterLast - 1);
    EXPECT_EQ(f.CurrentRecNo(), 1000); // beyond the end: the last entry
    f.SetSequentialNo(0);
    EXPECT_EQ(f.GetSequentialNo(), 0);
    ASSERT_TRUE(f.MoveNext());
    EXPECT_EQ(f.CurrentRecNo(), 1);
    // With more than one leaf the count is an estimate and may be too high: 64 entries in two MDX
    // leaves give 126. Only a single leaf is expected to be exact.
    EXPECT_GE(f.EstimatedCount(), 1000);
}

TEST_P(IndexNavigation, EstimatedCountOfOneLeaf) {
    Fill(7);
    EXPECT_EQ(Env->File->EstimatedCount(), 7);
}

TEST_P(IndexNavigation, Ranges) {
    Fill(300);
    TIndexFile& f = *Env->File;
    struct Case {
        int Low, High;
        std::vector<int32_t> Expected;
    };
    const Case cases[] = {
        {50, 60, Range(50, 60)},
        {0, 1000, Range(1, 300)}, // covers everything
        {60, 50, {}},             // low above high: empty
        {301, 400, {}},           // beyond the keys
        {-5, 0, {}},              // before the keys
        {300, 300, {300}},
        {1, 1, {1}},
        {63, 130, Range(63, 130)}, // across leaf boundaries
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> lo = Key(c.Low), hi = Key(c.High);
        // Both bounds belong to the range. Each call replaces the previous range without a cancel
        // in between.
        f.SetKeyRange(lo.data(), hi.data());
        EXPECT_EQ(Walk(f), c.Expected) << c.Low << ".." << c.High;
        std::vector<int32_t> back = c.Expected;
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(WalkBack(f), back) << c.Low << ".." << c.High;
    }
    // Cancelling keeps the position and opens the whole tag again.
    std::vector<uint8_t> lo = Key(100), hi = Key(120);
    f.SetKeyRange(lo.data(), hi.data());
    f.MoveFirst();
    ASSERT_TRUE(f.MoveNext());
    ASSERT_TRUE(f.MoveNext());
    EXPECT_EQ(f.CurrentRecNo(), 101);
    f.CancelKeyRange();
    EXPECT_EQ(f.CurrentRecNo(), 101);
    ASSERT_TRUE(f.MovePrior());
    EXPECT_EQ(f.CurrentRecNo(), 100);
    ASSERT_TRUE(f.MovePrior());
    // Record 99 lies below the old lower bound of 100, so reaching it proves that the bound is
    // gone.
    EXPECT_EQ(f.CurrentRecNo(), 99);
    EXPECT_EQ(Walk(f), Range(1, 300));
}

TEST_P(IndexNavigation, RangeFollowsMaintenance) {
    Fill(100);
    TIndexFile& f = *Env->File;
    std::vector<uint8_t> lo = Key(10), hi = Key(20);
    f.SetKeyRange(lo.data(), hi.data());
    TDriver d = Env->Driver();
    d.Append(Env->Table.Make("", 15)); // record 101 joins the range
    d.Append(Env->Table.Make("", 50)); // record 102 does not
    d.Edit(12, Env->Table.Make("", 70));
    // Record 101 has key 15 and follows record 15, since equal keys stand in record-number order.
    // Record 12 drops out because its key became 70.
    std::vector<int32_t> expected = {10, 11, 13, 14, 15, 101, 16, 17, 18, 19, 20};
    EXPECT_EQ(Walk(f), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexNavigation, ::testing::Values("nav.mdx", "nav.ndx"),
                         [](const auto& i) { return kt::ParamName({i.param}); });

// The suite has its own name because GoogleTest does not let a plain TEST share one with a fixture
// class.
TEST(IndexNavigationSteps, SameRecordTwiceIsOneStep) {
    TIndexEnv env;
    env.File->AddTag("CODE", "T", 0);
    TDriver d = env.Driver();
    d.Append(env.Table.Make("a", 0));
    d.Append(env.Table.Make("b", 0));
    d.Append(env.Table.Make("c", 0));
    // Calling the file directly bypasses the driver and leaves two adjacent entries for record 2.
    // Walking either way must report it once, while the fault check still counts both.
    env.File->InsertRecordKeys(2, env.Table.Rows[1].data()); // a second entry of record 2
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(WalkBack(*env.File), (std::vector<int32_t>{3, 2, 1}));
    EXPECT_NE(Faults(*env.File).find("record 2 has 2 entries"), std::string::npos);
}

} // namespace
} // namespace idxtest
