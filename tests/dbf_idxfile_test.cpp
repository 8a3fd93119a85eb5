// Index file structure: MDX and NDX headers, tag table, tag headers, tag
// creation and removal, locale problems.
#include "dbf_idx_fixture.h"

#include "platform/rtl/rtl_dateutils.h"
#include "support/test_support.h"

namespace idxtest {
namespace {

// Nothing checks `at` against the vector, so at + 2 must not pass its end. A test that reads fixed
// offsets has to be sure of the file size first.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return rtl::GetLE16(b.data() + at);
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return rtl::GetLE32(b.data() + at);
}

// The size ties in with the header fields: 2048 bytes are 4 blocks of 512, so with no tag yet the
// next free block (byte 32) is 4. FlushAll comes first because the test looks at the file on disk,
// not at the object.
TEST(IndexFileStructure, NewMdxHeader) {
    TIndexEnv env("People.mdx");
    env.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    // An assertion that stops the test, as the fixed offsets below would read past the end of a
    // shorter file.
    ASSERT_EQ(b.size(), 2048u);
    int y, m, d;
    rtl::LocalDate(y, m, d);
    EXPECT_EQ(b[0], 2);
    // The year takes one byte, counted from 1900: 2024 is stored as 124.
    EXPECT_EQ(b[1], y - 1900);
    EXPECT_EQ(b[2], m);
    EXPECT_EQ(b[3], d);
    // The string is built up to the first zero byte, so this also checks that the name is
    // terminated. The name is that of the file, without its extension and with its case kept.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[4])), "People");
    EXPECT_EQ(Le16(b, 20), 2);
    EXPECT_EQ(Le16(b, 22), 1024);
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25], 48);
    // Size of a tag table entry. The table's first entry starts one such size after byte 512,
    // which gives the 544 used in the other tests.
    EXPECT_EQ(b[26], 32);
    EXPECT_EQ(Le16(b, 28), 0);
    EXPECT_EQ(Le32(b, 32), 4u);
    EXPECT_EQ(b[44], y - 1900);
    EXPECT_EQ(b[45], m);
    EXPECT_EQ(b[46], d);
    EXPECT_EQ(b[529], 1);
}

// A first tag takes four blocks after the 2048 header bytes: two for its own header (4 and 5) and
// two for its root page (6 and 7). The file grows to 4096 bytes and the next free block moves from
// 4 to 8.
TEST(IndexFileStructure, FirstTagBlocks) {
    TIndexEnv env;
    env.File->AddTag("name", "names", 0);
    env.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    ASSERT_EQ(b.size(), 4096u);
    EXPECT_EQ(Le32(b, 32), 8u);
    EXPECT_EQ(Le16(b, 28), 1);
    // Tag table entry at 544.
    EXPECT_EQ(Le32(b, 544), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[548])), "NAMES");
    EXPECT_EQ(b[559], 0x10);
    EXPECT_EQ(b[560], 0);
    EXPECT_EQ(b[561], 0);
    EXPECT_EQ(b[562], 0);
    EXPECT_EQ(b[563], 2);
    EXPECT_EQ(b[564], 'C');
    // Tag header at block 4, root at block 6.
    const size_t h = 4 * 512;
    EXPECT_EQ(Le32(b, h + 0), 6u);
    EXPECT_EQ(b[h + 8], 0x10);
    EXPECT_EQ(b[h + 9], 'C');
    // These three fields depend on each other. A 4-byte number and a 10-byte key make 14, rounded
    // up to a multiple of 4 gives 16. A page of 1024 bytes less 8 before the first entry leaves
    // 1016, and 1016 / 16 gives 63 whole entries.
    EXPECT_EQ(Le16(b, h + 12), 10);
    EXPECT_EQ(Le16(b, h + 14), 63);
    EXPECT_EQ(Le16(b, h + 18), 16);
    EXPECT_EQ(Le16(b, h + 20), 2);
    EXPECT_EQ(b[h + 23], 0);
    // The expression keeps the case it was given, while the tag name in the table was turned into
    // capitals.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[h + 24])), "name");
    EXPECT_EQ(b[h + 246], 1);
    EXPECT_EQ(Le32(b, 6 * 512), 0u); // empty root leaf
}

// One tag to create and the layout expected of it. Flags is byte 8 of the tag header and Unique
// byte 23; the sizes are what the engine works out from the key type and the file kind.
struct LayoutCase {
    const char* File;
    const char* Expression;
    TIndexOptions Options;
    int KeyLength, EntrySize, MaxEntries;
    uint8_t Flags, Unique;
    char Type;
};

class IndexTagLayout : public ::testing::TestWithParam<LayoutCase> {};

// No tag is selected here: the first tag added to a fresh file is already the selected one, so the
// getters and SelectedHeader speak of it.
TEST_P(IndexTagLayout, HeaderFields) {
    const LayoutCase& c = GetParam();
    TIndexEnv env(c.File);
    env.File->AddTag(c.Expression, "T", c.Options);
    EXPECT_EQ(env.File->KeyLength(), c.KeyLength);
    EXPECT_EQ(env.File->EntrySize(), c.EntrySize);
    EXPECT_EQ(env.File->MaxEntries(), c.MaxEntries);
    EXPECT_EQ(env.File->KeyType(), c.Type);
    const uint8_t* h = env.File->SelectedHeader();
    EXPECT_EQ(h[8], c.Flags);
    EXPECT_EQ(h[23], c.Unique);
}

// MDX entries put 4 bytes before the key and NDX entries 8, both rounded up to a multiple of 4.
// For NAME in an NDX that is 10 + 8 = 18, so 20, and (512 - 4) / 20 gives 25 entries. Flags add
// up: character keys give 0x10, descending 0x08, unique 0x40, primary 0x60, so the last row has
// 0x10 + 0x08 + 0x60 = 0x78.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexTagLayout,
    ::testing::Values(LayoutCase{"a.mdx", "NAME", 0, 10, 16, 63, 0x10, 0, 'C'},
                      LayoutCase{"a.mdx", "NUM", 0, 12, 16, 63, 0x00, 0, 'N'},
                      LayoutCase{"a.mdx", "VAL", ixDescending, 12, 16, 63, 0x08, 0, 'N'},
                      LayoutCase{"a.mdx", "CODE", ixUnique, 4, 8, 127, 0x50, 1, 'C'},
                      LayoutCase{"a.mdx", "BIG", ixPrimary, 12, 16, 63, 0x60, 0x21, 'N'},
                      LayoutCase{"a.ndx", "NUM", 0, 8, 16, 31, 0x00, 0, 'N'},
                      LayoutCase{"a.ndx", "NAME", ixPrimary | ixDescending, 10, 20, 25, 0x78, 0x21,
                                 'C'}),
    [](const auto& i) {
        // NUM and NAME occur for both file kinds, so the expression alone would give duplicate
        // test names, which GoogleTest refuses.
        return kt::ParamName({i.param.File, i.param.Expression});
    });

// Names are cut to 10 characters in the older layout and to 32 in the dBASE 7 one. The lookup in
// lower case shows that IndexOfTag ignores case.
TEST(IndexFileStructure, TagNamesAreCutAndUpperCased) {
    TIndexEnv env;
    env.File->AddTag("NAME", "verylongtagname", 0);
    EXPECT_EQ(env.File->TagNames(), std::vector<std::string>{"VERYLONGTA"});
    EXPECT_EQ(env.File->IndexOfTag("verylongta"), 0);

    TIndexEnv seven;
    seven.Table.Format = tfDBase7;
    // The environment has already created a file in the default format, so it must be created anew
    // once the table's format has changed.
    seven.Open(faExclusiveCreate);
    seven.File->AddTag("NAME", "a_rather_long_tag_name_for_dbase7_layout", 0);
    seven.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(seven.Path);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[26], 48);
    EXPECT_EQ(seven.File->TagNames(), std::vector<std::string>{"A_RATHER_LONG_TAG_NAME_FOR_DBASE"});
    // Entries are 48 bytes here, so the first starts at 512 + 48. The key type sits at offset 42
    // instead of 20 because the name field before it is 22 characters longer.
    EXPECT_EQ(b[512 + 48 + 42], 'C');
    seven.Reopen();
    EXPECT_EQ(seven.File->Version(), ivMdx7);
    EXPECT_EQ(seven.File->TagNames(), std::vector<std::string>{"A_RATHER_LONG_TAG_NAME_FOR_DBASE"});
}

// Tags must survive a reopen with their order, options and keys. ixExpression is set in whatever
// DescribeTag returns here, even for tags created without it, so a caller can't compare the
// options with those it passed in.
TEST(IndexFileStructure, TagsReadBack) {
    TIndexEnv env;
    env.File->AddTag("NAME", "byname", ixUnique);
    env.File->AddTag("NUM", "bynum", ixDescending | ixExpression);
    env.File->AddTag("BIG", "bybig", ixPrimary);
    TDriver d = env.Driver();
    d.Append(env.Table.Make("bob", 2));
    d.Append(env.Table.Make("alice", 1));
    env.Reopen();
    EXPECT_EQ(env.File->TagNames(), (std::vector<std::string>{"BYNAME", "BYNUM", "BYBIG"}));
    std::string expr;
    TIndexOptions opt = 0;
    ASSERT_TRUE(env.File->DescribeTag("bynum", expr, opt));
    EXPECT_EQ(expr, "NUM");
    EXPECT_EQ(opt, ixDescending | ixExpression);
    ASSERT_TRUE(env.File->DescribeTag("BYBIG", expr, opt));
    EXPECT_EQ(opt, ixPrimary | ixExpression);
    ASSERT_TRUE(env.File->DescribeTag("BYNAME", expr, opt));
    EXPECT_EQ(opt, ixUnique | ixExpression);
    EXPECT_FALSE(env.File->DescribeTag("nosuch", expr, opt));
    env.File->SelectTagByName("bynum");
    // Record 1 has NUM 2 and record 2 has NUM 1, so the descending tag gives 1 before 2.
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{1, 2}));
    env.File->SelectTagByName("byname");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(Faults(*env.File), "");
}

// Removing a tag closes the gap in the tag table: the entry of C moves from byte 608 to 576 and
// its old slot is zeroed. Its pages stay where they were, so its keys must read as before.
TEST(IndexFileStructure, DeleteMiddleTag) {
    TIndexEnv env;
    env.File->AddTag("NAME", "A", 0);
    env.File->AddTag("NUM", "B", 0);
    env.File->AddTag("VAL", "C", 0);
    TDriver d = env.Driver();
    for (int i = 0; i < 5; ++i)
        d.Append(env.Table.Make("n" + std::to_string(i), 5 - i));
    env.File->FlushAll();
    const size_t before = ReadBytes(env.Path).size();
    env.File->DeleteTag("b");
    env.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    EXPECT_EQ(b.size(), before); // the removed tag's pages stay
    EXPECT_EQ(Le16(b, 28), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[544 + 4])), "A");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[576 + 4])), "C");
    for (size_t i = 608; i < 640; ++i)
        EXPECT_EQ(b[i], 0) << i;
    env.File->SelectTagByName("C");
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{5, 4, 3, 2, 1}));
    // A new tag reuses the freed slot; keys keep flowing into all three.
    env.File->AddTag("BIG", "D", 0);
    EXPECT_EQ(env.File->TagCount(), 3);
    env.File->SelectTagByName("D");
    d.Append(env.Table.Make("x", 9));
    // Only record 6 is found, because AddTag makes an empty tag and does not index the five
    // records already there.
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{6}));
    env.Reopen();
    EXPECT_EQ(env.File->TagNames(), (std::vector<std::string>{"A", "C", "D"}));
    env.File->SelectTagByName("C");
    // Record 6 has the highest value, 9, and so comes last; the tag that moved in the table still
    // takes new keys.
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{5, 4, 3, 2, 1, 6}));
}

// A refused tag must leave neither a table entry nor new blocks. DAY is refused only by default;
// DateTagsOnRequest passes a further argument to allow it.
TEST(IndexFileStructure, RefusedTagsChangeNothing) {
    struct Case {
        const char* Expression;
        const char* Message;
    };
    const Case cases[] = {
        {"FLAG", "Invalid index type: can only be string or float."},
        {"DAY", "Invalid index type: can only be string or float."},
        {"NOPE", "Index based on unknown field \"NOPE\"."},
        {"WIDE", "Index result for \"WIDE\" too long, >100 characters (120)."},
    };
    TIndexEnv env;
    env.File->AddTag("NAME", "A", 0);
    env.File->FlushAll();
    const std::vector<uint8_t> before = ReadBytes(env.Path);
    for (const Case& c : cases) {
        try {
            env.File->AddTag(c.Expression, "X", 0);
            ADD_FAILURE() << c.Expression;
        } catch (const EDbfError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        // Flushing first brings out any page that the failed call changed only in memory; without
        // it the comparison could miss such a change.
        env.File->FlushAll();
        EXPECT_EQ(ReadBytes(env.Path), before) << c.Expression;
        EXPECT_EQ(env.File->TagCount(), 1);
    }
}

TEST(IndexFileStructure, DateTagsOnRequest) {
    TIndexEnv env;
    env.File->AddTag("DAY", "DATE", 0, true);
    EXPECT_EQ(env.File->KeyType(), 'D');
    EXPECT_EQ(env.File->KeyLength(), 8);
    EXPECT_EQ(rtl::GetLE16(env.File->SelectedHeader() + 16), 1);
    TDriver d = env.Driver();
    for (int v : {5, -3, 0, 40000, 2})
        d.Append(env.Table.Make("d", v));
    // By value the records run -3, 0, 2, 5, 40000, that is 2, 3, 5, 1, 4: a date key below zero
    // has to sort before zero.
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{2, 3, 5, 1, 4}));
}

// The table is full at 47 tags: from byte 544, 47 entries of 32 bytes end at 2048, where the first
// tag's blocks begin. The 48th must be refused without harm to the others, also after a reopen.
TEST(IndexFileStructure, TooManyTags) {
    TIndexEnv env;
    for (int i = 0; i < 47; ++i)
        env.File->AddTag("NUM", "T" + std::to_string(i), 0);
    try {
        env.File->AddTag("NUM", "T47", 0);
        FAIL();
    } catch (const EDbfError& e) {
        EXPECT_STREQ(e.what(), "Can not create index: too many indexes in file.");
    }
    EXPECT_EQ(env.File->TagCount(), 47);
    env.Reopen();
    EXPECT_EQ(env.File->TagCount(), 47);
    EXPECT_EQ(env.File->TagNames().back(), "T46");
}

// The table's Shared flag is changed while the index stays open, so both calls must look at it
// each time. The final count of 1 covers both refusals: nothing added by the first, nothing
// removed by the second.
TEST(IndexFileStructure, TagsNeedExclusiveTable) {
    TIndexEnv env;
    env.Table.Shared = true;
    EXPECT_THROW(env.File->AddTag("NAME", "A", 0), EDbfError);
    env.Table.Shared = false;
    env.File->AddTag("NAME", "A", 0);
    env.Table.Shared = true;
    EXPECT_THROW(env.File->DeleteTag("A"), EDbfError);
    EXPECT_EQ(env.File->TagCount(), 1);
}

// Each case creates an index under one language and opens it with a table of another. Solution is
// the handler's answer: 0 sets the index aside, 1 opens it without maintenance, another value is
// the locale to collate in. Problem is what the handler was told, and stays 0 where none is
// installed.
TEST(IndexFileStructure, LocaleProblems) {
    struct Case {
        uint8_t TableId, IndexId;
        int Solution; // -1: no handler
        bool Ignored, WritesDisabled;
        int Problem;
    };
    const Case cases[] = {
        {0x1B, 0x1B, -1, false, false, 0}, // same language: no problem
        // Differs, no handler: opened and maintained in the index's own
        // collation (0x0E is French), never silently set aside.
        {0x1B, 0x0E, -1, false, false, 0},
        {0x1B, 0x0E, 0, true, false, 2},       // handler: set it aside
        {0x1B, 0x0E, 1, false, true, 2},       // handler: open without maintenance
        {0x1B, 0x0E, 0x040C, false, false, 2}, // handler: collate in French
        {0x00, 0x0E, -1, false, false, 0},     // table without a language takes the index's
    };
    for (const Case& c : cases) {
        TIndexEnv env;
        env.Table.LanguageId = c.IndexId;
        env.Open(faExclusiveCreate);
        env.File->AddTag("NAME", "A", 0);
        env.File->CloseIndex();
        env.Table.LanguageId = c.TableId;
        // A new object is set up by hand instead of through env.Open, because the handler must be
        // in place before OpenIndex runs.
        env.File = std::make_unique<TIndexFile>(&env.Table);
        env.File->AssignFileName(env.Path);
        env.File->SetMode(faExclusiveOpen);
        int seen = 0;
        if (c.Solution >= 0)
            env.File->OnLocaleError = [&](int& problem, int& solution) {
                seen = problem;
                solution = c.Solution;
            };
        env.File->OpenIndex();
        EXPECT_EQ(env.File->ForceClose, c.Ignored) << int(c.TableId) << " " << int(c.IndexId);
        EXPECT_EQ(env.File->WritesDisabled(), c.WritesDisabled);
        EXPECT_EQ(seen, c.Problem);
        // French collation is due both when the handler asks for it and when no handler is there
        // to overrule the index's own language.
        if (c.Solution == 0x040C || (c.Solution < 0 && c.IndexId == 0x0E)) {
            EXPECT_EQ(env.File->Collation(), 0x040C);
        }
        if (c.WritesDisabled) {
            env.File->SelectTag(0);
            TDriver d = env.Driver();
            d.Append(env.Table.Make("a", 1));
            // The record was appended to the table but not to the index, which still has no
            // entries.
            EXPECT_TRUE(Walk(*env.File).empty());
        }
    }
}

// A stored key length of 200 is cut to 100 when the tag is read, and the other sizes follow from
// that, not from the header: 100 + 4 = 104 bytes an entry, and 1016 / 104 gives 9 entries instead
// of the stored 63. The consistency check still reports the stored length.
TEST(IndexFileStructure, OversizedKeyLengthIsClamped) {
    TIndexEnv env;
    env.File->AddTag("NAME", "A", 0);
    env.File->CloseIndex();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    rtl::PutLE16(b.data() + 4 * 512 + 12, 200); // key length
    rtl::PutLE16(b.data() + 4 * 512 + 14, 63);  // maximum entries no longer fit
    WriteBytes(env.Path, b);
    env.Open(faExclusiveOpen);
    env.File->SelectTag(0);
    EXPECT_EQ(env.File->KeyLength(), 100);
    EXPECT_EQ(env.File->EntrySize(), 104);
    EXPECT_EQ(env.File->MaxEntries(), 9);
    std::vector<std::string> faults = env.File->VerifyConsistency();
    // Stops the test here, as faults[0] on an empty vector would be undefined behaviour.
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults[0].find("key length 200 over 100"), std::string::npos) << faults[0];
}

// An NDX has no tag table: the name passed to AddTag is dropped and TagNames stays empty. The file
// is one 512-byte header page and the root leaf as page 1, hence 1024 bytes and next free page 2.
TEST(IndexFileStructure, NdxFileIsOneTag) {
    TIndexEnv env("keys.ndx");
    env.File->AddTag("NUM", "ignored", 0);
    TDriver d = env.Driver();
    for (int v : {3, 1, 2})
        d.Append(env.Table.Make("x", v));
    env.File->FlushAll();
    std::vector<uint8_t> b = ReadBytes(env.Path);
    EXPECT_EQ(b.size(), 1024u);
    EXPECT_EQ(Le32(b, 0), 1u); // root
    EXPECT_EQ(Le32(b, 4), 2u); // next free page
    EXPECT_EQ(b[9], 'N');
    EXPECT_EQ(Le16(b, 10), 0x5800);
    EXPECT_EQ(Le16(b, 16), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[24])), "NUM");
    EXPECT_TRUE(env.File->TagNames().empty());
    env.Reopen();
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{2, 3, 1}));
    // With a single tag to the file, deleting it removes the file itself.
    env.File->DeleteTag("");
    EXPECT_FALSE(rtl::FileExists(env.Path));
}

} // namespace
} // namespace idxtest
