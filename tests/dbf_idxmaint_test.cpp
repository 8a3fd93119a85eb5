// Index maintenance: insertion, splits, new roots, removal, unique and
// primary tags, key changes.
#include "dbf_idx_fixture.h"

#include <algorithm>
#include <random>
#include <set>

namespace idxtest {
namespace {

std::vector<uint8_t> PageBytes(const std::vector<uint8_t>& file, int32_t block) {
    return std::vector<uint8_t>(file.begin() + block * 512, file.begin() + block * 512 + 1024);
}

TEST(IndexMaintenance, FirstEntryOfAnEmptyTag) {
    TIndexEnv env;
    env.File->AddTag("NUM", "T", 0);
    TDriver d = env.Driver();
    d.Append(env.Table.Make("", 7));
    env.File->FlushAll();
    std::vector<uint8_t> root = PageBytes(ReadBytes(env.Path), 6);
    EXPECT_EQ(rtl::GetLE32(root.data()), 1u);     // one key
    EXPECT_EQ(rtl::GetLE32(root.data() + 8), 1u); // record 1
    EXPECT_EQ(root[12], 0x35);                    // BCD of 7
    EXPECT_EQ(root[14], 0x70);
    EXPECT_EQ(rtl::GetLE32(root.data() + 8 + 16), 0u); // pointer of the slot after it
}

TEST(IndexMaintenance, FirstRootSplit) {
    TIndexEnv env;
    env.File->AddTag("NAME", "T", 0);
    TDriver d = env.Driver();
    for (int i = 0; i < 63; ++i)
        d.Append(env.Table.Make("k" + std::to_string(100 + i), i));
    env.File->FlushAll();
    std::vector<uint8_t> before = ReadBytes(env.Path);
    EXPECT_EQ(before.size(), 4096u);
    EXPECT_EQ(rtl::GetLE32(before.data() + 4 * 512), 6u); // root is the first leaf
    EXPECT_EQ(env.File->EstimatedCount(), 63);
    d.Append(env.Table.Make("k050", 63));
    env.File->FlushAll();
    std::vector<uint8_t> after = ReadBytes(env.Path);
    EXPECT_EQ(after.size(), before.size() + 2048); // a new root and a new leaf
    const int32_t root = static_cast<int32_t>(rtl::GetLE32(after.data() + 4 * 512));
    EXPECT_EQ(root, 8);
    std::vector<uint8_t> r = PageBytes(after, root);
    EXPECT_EQ(rtl::GetLE32(r.data()), 1u); // one key, two children
    EXPECT_EQ(rtl::GetLE32(r.data() + 8), 6u);
    EXPECT_EQ(rtl::GetLE32(r.data() + 8 + 16), 10u);
    // The halves hold 32 and 32 entries (the new key went to the left).
    EXPECT_EQ(rtl::GetLE32(after.data() + 6 * 512), 32u);
    EXPECT_EQ(rtl::GetLE32(after.data() + 10 * 512), 32u);
    // The separator is the last key of the left leaf.
    std::vector<uint8_t> left = PageBytes(after, 6);
    EXPECT_EQ(std::memcmp(r.data() + 12, left.data() + 8 + 31 * 16 + 4, 10), 0);
    EXPECT_EQ(env.File->EstimatedCount(), 63 * 2);
    EXPECT_EQ(Faults(*env.File), "");
}

TEST(IndexMaintenance, AscendingInsertsSplitTheRightmostLeaf) {
    TIndexEnv env;
    env.File->AddTag("NUM", "T", 0);
    TDriver d = env.Driver();
    for (int i = 0; i < 200; ++i)
        d.Append(env.Table.Make("", i));
    env.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    const int32_t root = static_cast<int32_t>(rtl::GetLE32(b.data() + 4 * 512));
    std::vector<uint8_t> r = PageBytes(b, root);
    const int32_t keys = static_cast<int32_t>(rtl::GetLE32(r.data()));
    ASSERT_GE(keys, 2);
    // Every full leaf that split gave its left half 32 entries, the right 31
    // (the new key then joins the right one).
    for (int32_t i = 0; i < keys; ++i) {
        int32_t child = static_cast<int32_t>(rtl::GetLE32(r.data() + 8 + i * 16));
        EXPECT_EQ(rtl::GetLE32(b.data() + child * 512), 32u) << i;
    }
    EXPECT_EQ(Walk(*env.File).size(), 200u);
    EXPECT_EQ(Faults(*env.File), "");
}

TEST(IndexMaintenance, RemovingLeavesKeepsHeight) {
    TIndexEnv env;
    env.File->AddTag("NUM", "T", 0);
    TDriver d = env.Driver();
    for (int i = 0; i < 300; ++i)
        d.Append(env.Table.Make("", i));
    // Empty the second leaf: its parent entry goes.
    env.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    const int32_t root = static_cast<int32_t>(rtl::GetLE32(b.data() + 4 * 512));
    const uint32_t rootKeys = rtl::GetLE32(b.data() + root * 512);
    for (int i = 32; i < 64; ++i)
        d.Delete(i + 1); // normal tag: deleted records keep entries
    EXPECT_EQ(Walk(*env.File).size(), 300u);
    for (int i = 32; i < 64; ++i)
        env.File->DeleteRecordKeys(i + 1, env.Table.Rows[size_t(i)].data());
    env.File->FlushAll();
    b = ReadBytes(env.Path);
    EXPECT_EQ(rtl::GetLE32(b.data() + root * 512), rootKeys - 1);
    EXPECT_EQ(Walk(*env.File).size(), 268u);
    EXPECT_EQ(Faults(*env.File).find("has no entry") != std::string::npos, true);
    // Every key gone: an empty leaf under a single-entry root, same height.
    for (int i = 0; i < 300; ++i)
        env.File->DeleteRecordKeys(i + 1, env.Table.Rows[size_t(i)].data());
    env.File->FlushAll();
    b = ReadBytes(env.Path);
    EXPECT_EQ(rtl::GetLE32(b.data() + 4 * 512), uint32_t(root));
    EXPECT_EQ(rtl::GetLE32(b.data() + root * 512), 0u);
    const int32_t leaf = static_cast<int32_t>(rtl::GetLE32(b.data() + root * 512 + 8));
    EXPECT_EQ(rtl::GetLE32(b.data() + leaf * 512), 0u);
    EXPECT_TRUE(Walk(*env.File).empty());
    EXPECT_EQ(env.File->EstimatedCount(), 63);
    // The tree takes keys again.
    env.File->InsertRecordKeys(5, env.Table.Rows[4].data());
    EXPECT_EQ(Walk(*env.File), std::vector<int32_t>{5});
}

TEST(IndexMaintenance, UniqueAndPrimaryDuplicates) {
    TIndexEnv env;
    env.File->AddTag("CODE", "U", ixUnique);
    env.File->AddTag("NAME", "P", ixPrimary);
    TDriver d = env.Driver();
    d.Append(env.Table.Make("abcd1", 1));
    d.Append(env.Table.Make("abcd2", 2)); // same CODE: not in U
    env.File->SelectTagByName("U");
    EXPECT_EQ(Walk(*env.File), std::vector<int32_t>{1});
    try {
        d.Append(env.Table.Make("abcd2", 3));
        FAIL();
    } catch (const EDbfError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Key violation. (Key already present in file).\r\nIndex: P\r\nRecord=2 "
                  "Key='abcd2'.");
    }
    EXPECT_EQ(env.Table.RecordCount(), 2);
    env.File->SelectTagByName("P");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2}));
    // Removing the keys of a record without an entry in the unique tag
    // leaves that tag alone.
    env.File->DeleteRecordKeys(2, env.Table.Rows[1].data());
    env.File->SelectTagByName("U");
    EXPECT_EQ(Walk(*env.File), std::vector<int32_t>{1});
    env.File->SelectTagByName("P");
    EXPECT_EQ(Walk(*env.File), std::vector<int32_t>{1});
}

TEST(IndexMaintenance, NdxViolationNamesTheFile) {
    TIndexEnv env("keys.ndx");
    env.File->AddTag("NUM", "", ixPrimary);
    TDriver d = env.Driver();
    d.Append(env.Table.Make("", 4));
    try {
        d.Append(env.Table.Make("", 4));
        FAIL();
    } catch (const EDbfError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("\r\nIndex: " + env.Path + "\r\nRecord=1 Key='"), std::string::npos) << m;
    }
}

TEST(IndexMaintenance, DeletedRecordsInPrimaryTags) {
    TIndexEnv env;
    env.File->AddTag("NUM", "P", ixPrimary);
    env.File->AddTag("VAL", "N", 0);
    TDriver d = env.Driver();
    std::vector<uint8_t> gone = env.Table.Make("", 1);
    gone[0] = '*';
    d.Append(gone);                  // 1: deleted from the start
    d.Append(env.Table.Make("", 2)); // 2
    d.Append(env.Table.Make("", 3)); // 3
    env.File->SelectTagByName("P");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{2, 3}));
    d.Delete(2);
    EXPECT_EQ(Walk(*env.File), std::vector<int32_t>{3});
    env.File->SelectTagByName("N");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2, 3})); // normal tags keep them
    // The key of a deleted record is free for another record.
    d.Append(env.Table.Make("", 2)); // 4
    env.File->SelectTagByName("P");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{4, 3}));
    // Recalling a record puts it back unless its key is taken meanwhile.
    d.Recall(1);
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 4, 3}));
    EXPECT_THROW(d.Recall(2), EDbfError);
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 4, 3}));
    EXPECT_EQ(Faults(*env.File), "");
}

TEST(IndexMaintenance, KeyChanges) {
    TIndexEnv env;
    env.File->AddTag("NUM", "P", ixPrimary);
    env.File->AddTag("NAME", "N", 0);
    TDriver d = env.Driver();
    for (int i = 1; i <= 5; ++i)
        d.Append(env.Table.Make("n" + std::to_string(i), i * 10));
    env.File->FlushAll();
    const std::vector<uint8_t> before = ReadBytes(env.Path);
    // The same keys: nothing is touched.
    d.Edit(3, env.Table.Make("n3", 30));
    env.File->FlushAll();
    EXPECT_EQ(ReadBytes(env.Path), before);
    // A new key moves the entry.
    d.Edit(3, env.Table.Make("a3", 55));
    env.File->SelectTagByName("P");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2, 4, 5, 3}));
    env.File->SelectTagByName("N");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{3, 1, 2, 4, 5}));
    // A key that another record holds in a primary tag: refused before any
    // tag changes.
    env.File->FlushAll();
    const std::vector<uint8_t> held = ReadBytes(env.Path);
    try {
        d.Edit(3, env.Table.Make("z3", 20));
        FAIL();
    } catch (const EDbfError& e) {
        EXPECT_NE(std::string(e.what()).find("Index: P\r\nRecord=2 "), std::string::npos)
            << e.what();
    }
    env.File->FlushAll();
    EXPECT_EQ(ReadBytes(env.Path), held);
    EXPECT_EQ(Faults(*env.File), "");
}

TEST(IndexMaintenance, UpdateSelectedOnly) {
    TIndexEnv env;
    env.File->AddTag("NUM", "A", 0);
    env.File->AddTag("NAME", "B", 0);
    TDriver d = env.Driver();
    d.Append(env.Table.Make("x", 1));
    env.File->SelectTagByName("B");
    env.File->SetUpdateSelectedOnly(true);
    d.Append(env.Table.Make("y", 2));
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2}));
    env.File->SelectTagByName("A");
    EXPECT_EQ(Walk(*env.File), std::vector<int32_t>{1});
    env.File->SetUpdateSelectedOnly(false);
    d.Append(env.Table.Make("z", 3));
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 3}));
    env.File->SelectTagByName("B");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(env.File->SelectedTag(), 1); // the selection is restored after maintenance
}

// The page cache of the exclusive modes writes the same bytes as the
// uncached shared mode, by FlushAll and by close.
// Equal keys stand in record-number order whatever order the changes come
// in: dBase keeps them so, and other programs' checks count another order as
// damage. Runs of equal keys over many leaves make the insertion choose
// among inner entries of one key.
struct EqualKeysCase {
    const char* Name;
    const char* File;
    TIndexOptions Options;
    int Records;
};

void PrintTo(const EqualKeysCase& c, std::ostream* os) {
    *os << c.Name;
}

class IndexEqualKeys : public ::testing::TestWithParam<EqualKeysCase> {};

TEST_P(IndexEqualKeys, StayInRecordNumberOrderThroughChanges) {
    const EqualKeysCase& c = GetParam();
    TIndexEnv env(c.File);
    env.File->AddTag("NAME", "T", c.Options);
    TDriver d = env.Driver();
    auto key = [](int r) { return r % 4 == 0 ? "C" : "A"; };
    for (int r = 1; r <= c.Records; ++r)
        d.Append(env.Table.Make(key(r), r));
    // The odd records leave their key, the last one first, and come back in
    // a shuffled order.
    std::vector<int32_t> odd;
    for (int r = c.Records % 2 ? c.Records : c.Records - 1; r >= 1; r -= 2)
        odd.push_back(r);
    for (int32_t r : odd)
        d.Edit(r, env.Table.Make("B", r));
    std::mt19937 rng(7);
    std::shuffle(odd.begin(), odd.end(), rng);
    for (int32_t r : odd)
        d.Edit(r, env.Table.Make(key(r), r));
    std::vector<int32_t> as, cs;
    for (int r = 1; r <= c.Records; ++r)
        (key(r)[0] == 'A' ? as : cs).push_back(r);
    std::vector<int32_t> expected = (c.Options & ixDescending) ? cs : as;
    for (int32_t r : (c.Options & ixDescending) ? as : cs)
        expected.push_back(r);
    EXPECT_EQ(Walk(*env.File), expected);
    EXPECT_EQ(Faults(*env.File), "");
    // As written: the file read again walks the same.
    env.Reopen();
    env.File->SelectTag(0);
    EXPECT_EQ(Walk(*env.File), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, IndexEqualKeys,
    ::testing::Values(EqualKeysCase{"ThreeEqualKeys", "t.mdx", 0, 3},
                      EqualKeysCase{"MdxOverManyLeaves", "t.mdx", 0, 900},
                      EqualKeysCase{"MdxDescending", "t.mdx", ixDescending, 900},
                      EqualKeysCase{"NdxOverManyLeaves", "t.ndx", 0, 700}),
    [](const ::testing::TestParamInfo<EqualKeysCase>& i) { return std::string(i.param.Name); });

TEST(IndexMaintenance, ExclusiveAndSharedWriteTheSameBytes) {
    auto run = [](TPagedFileAccess create) {
        TIndexEnv env("same.mdx", create);
        env.File->AddTag("NAME", "A", 0);
        env.File->AddTag("NUM", "B", ixDescending);
        TDriver d = env.Driver();
        uint32_t x = 12345;
        std::set<int32_t> keysGone; // records whose keys were taken out (not edited again)
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            d.Append(env.Table.Make("k" + std::to_string(x % 997), int32_t(x % 5000)));
            if (i % 7 == 3 && !keysGone.count(i / 2 + 1))
                d.Edit(i / 2 + 1, env.Table.Make("e" + std::to_string(i), i));
            if (i % 11 == 5) {
                env.File->DeleteRecordKeys(i, env.Table.Rows[size_t(i - 1)].data());
                keysGone.insert(i);
            }
        }
        env.File->FlushAll();
        std::vector<uint8_t> flushed = ReadBytes(env.Path);
        env.File->CloseIndex();
        EXPECT_EQ(ReadBytes(env.Path), flushed);
        return flushed;
    };
    const std::vector<uint8_t> exclusive = run(faExclusiveCreate);
    const std::vector<uint8_t> shared = run(faSharedCreate);
    ASSERT_EQ(exclusive.size(), shared.size());
    // The header dates are the same day; everything else byte for byte.
    EXPECT_TRUE(exclusive == shared);
}

} // namespace
} // namespace idxtest
