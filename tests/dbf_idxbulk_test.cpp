// Filling empty tags at once: the same entries, in the same order, as
// inserting the records one by one, in sound trees within the page limits.
#include "dbf_idx_fixture.h"

#include <algorithm>
#include <functional>

namespace idxtest {
namespace {

// Names that collate differently from their bytes: case, accents, blanks.
const char* const kNames[] = {"name0001", "Name0001", "zoe",  "Zo\xEB", "\xC9mile", "emile",
                              "a b",      "ab",       "AB",   "Ab",     "10",       "9",
                              "",         "name0002", "z-10", "z10",    "\xE6on",   "aeon",
                              "aa",       "ab0",      "ch",   "cz",     "hz",       "ci"};

// Names of blanks, digits and small letters only, which a collation that
// orders them as their characters lets the sort take by their bytes.
const char* const kPlainNames[] = {"name0001", "a b", "ab",  "10",    "9",    "",
                                   "name0002", "z10", "aa",  "ab0",   "ch",   "cz",
                                   "hz",       "ci",  "zoe", "emile", "aeon", "z 1"};

// Records with repeated keys of every kind; every seventh is marked deleted.
std::vector<uint8_t> Row(const TFakeTable& t, int i, int count, bool plain = false) {
    const int spread = std::max(count / 3, 1);
    std::string name = plain ? kPlainNames[size_t(i) % (sizeof kPlainNames / sizeof *kPlainNames)]
                             : kNames[size_t(i) % (sizeof kNames / sizeof *kNames)];
    if (i % 4 == 0) name += std::to_string(i % spread);
    std::vector<uint8_t> r = t.Make(name, (i * 7919) % spread - spread / 2);
    if (i % 7 == 3) r[0] = '*';
    return r;
}

struct TagCase {
    const char* Name;
    const char* File;
    const char* Expression;
    TIndexOptions Options;
    uint8_t LanguageId; // 0: byte order
    bool PlainNames = false;
};

const TagCase kTagCases[] = {
    {"bytes", "b.mdx", "NAME", 0, 0},
    {"bytes, descending, unique", "bd.mdx", "NAME", ixDescending | ixUnique, 0},
    {"collation", "c.mdx", "NAME", 0, 0x03},
    {"collation, unique", "cu.mdx", "NAME", ixUnique, 0x03},
    {"collation, descending", "cd.mdx", "NAME", ixDescending, 0x03},
    {"collation, primary", "cp.mdx", "CODE", ixPrimary, 0x03},
    // Contractions: "aa" in Danish, "ch" in Czech.
    {"danish collation", "da.mdx", "NAME", 0, 0x08},
    {"czech collation, unique", "cz.mdx", "NAME", ixUnique, 0x1F},
    {"integers", "i.mdx", "NUM", 0, 0},
    {"integers, descending", "id.mdx", "NUM", ixDescending, 0},
    {"large integers, unique", "l.mdx", "BIG", ixUnique, 0},
    {"fractions", "f.mdx", "VAL", 0, 0},
    {"dates", "d.mdx", "DAY", 0, 0},
    {"ndx bytes", "b.ndx", "NAME", 0, 0},
    {"ndx numbers, descending", "n.ndx", "VAL", ixDescending, 0},
    {"ndx numbers, unique", "u.ndx", "NUM", ixUnique, 0},
    {"collation, plain names", "cpl.mdx", "NAME", 0, 0x03, true},
    {"collation, plain names, descending, unique", "cpd.mdx", "NAME", ixDescending | ixUnique, 0x03,
     true},
    {"danish collation, plain names", "dapl.mdx", "NAME", 0, 0x08, true},
};

struct TFilled {
    TFilled(const TagCase& c, TPagedFileAccess mode = faExclusiveCreate)
        : Env(c.File), Plain(c.PlainNames) {
        Env.Table.LanguageId = c.LanguageId;
        Env.CodePage = 1252;
        Env.Open(mode);
        Env.File->AddTag(c.Expression, "T", c.Options, true);
    }
    void Rows(int count) {
        for (int i = 0; i < count; ++i)
            Env.Table.Rows.push_back(Row(Env.Table, i, count, Plain));
    }
    void OneByOne() {
        for (int32_t n = 1; n <= Env.Table.RecordCount(); ++n)
            Env.File->InsertRecordKeys(n, Env.Table.ReadRecord(n));
    }
    void AtOnce() {
        Env.File->BulkInsertRecordKeys(Env.Table.RecordCount(),
                                       [&](int32_t n) { return Env.Table.ReadRecord(n); });
    }
    TIndexEnv Env;
    bool Plain;
};

// A primary tag refuses what a unique one keeps: its records get keys of
// their own unless the case is about a duplicate.
void MakePrimaryKeysUnique(TFakeTable& t) {
    // 37 and 9000 have no common factor, so the codes stay distinct for up to 9000 rows, all of
    // four digits: row 0 gets 1000, row 1 gets 1037, and row 244 wraps round to 1028.
    for (size_t i = 0; i < t.Rows.size(); ++i)
        TFakeTable::SetText(t.Rows[i], 40, 4, std::to_string(1000 + (i * 37) % 9000));
}

TEST(IndexBulkFill, SameEntriesAsOneByOne) {
    for (const TagCase& c : kTagCases) {
        // Around one full page (63 entries of 16 bytes; NDX 31 or 25), two
        // levels, and enough keys to be sorted by their bytes' digits.
        for (int count : {0, 1, 25, 32, 63, 64, 700, 2500}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(count) + " records");
            TFilled slow(c), fast(c);
            slow.Rows(count);
            fast.Rows(count);
            if (c.Options & ixPrimary) {
                MakePrimaryKeysUnique(slow.Env.Table);
                MakePrimaryKeysUnique(fast.Env.Table);
            }
            slow.OneByOne();
            fast.AtOnce();
            const std::vector<int32_t> order = Walk(*slow.Env.File);
            EXPECT_EQ(Walk(*fast.Env.File), order);
            EXPECT_EQ(WalkBack(*fast.Env.File), WalkBack(*slow.Env.File));
            EXPECT_EQ(Faults(*fast.Env.File), "");
            // Written out whole, and no bigger than the one-by-one file.
            fast.Env.Reopen();
            fast.Env.File->SelectTag(0);
            slow.Env.Reopen();
            slow.Env.File->SelectTag(0);
            EXPECT_EQ(Walk(*fast.Env.File), order);
            EXPECT_EQ(Faults(*fast.Env.File), "");
            EXPECT_LE(ReadBytes(fast.Env.Path).size(), ReadBytes(slow.Env.Path).size());
            if (count < 700) continue;
            // Full pages split as any others when records follow.
            TDriver a = slow.Env.Driver(), b = fast.Env.Driver();
            for (int i = 0; i < 150; ++i) {
                std::vector<uint8_t> r = Row(slow.Env.Table, i * 13 + 5, 150);
                if (c.Options & ixPrimary) TFakeTable::SetText(r, 40, 4, "x" + std::to_string(i));
                a.Append(r);
                b.Append(r);
            }
            EXPECT_EQ(Walk(*fast.Env.File), Walk(*slow.Env.File));
            EXPECT_EQ(Faults(*fast.Env.File), "");
        }
    }
}

TEST(IndexBulkFill, DeepTree) {
    // Over 63 x 63 entries: leaves, two inner levels.
    for (const TagCase& c : {kTagCases[2], kTagCases[8]}) {
        SCOPED_TRACE(c.Name);
        TFilled slow(c), fast(c);
        slow.Rows(5000);
        fast.Rows(5000);
        slow.OneByOne();
        fast.AtOnce();
        EXPECT_EQ(Walk(*fast.Env.File), Walk(*slow.Env.File));
        EXPECT_EQ(Faults(*fast.Env.File), "");
        int levels = 0;
        // Goes down from the root by the child links and counts one page per level.
        for (TIndexPage* p = fast.Env.File->SelectedRoot(); p; p = p->ChildPage.get())
            ++levels;
        EXPECT_EQ(levels, 3);
        // Nearly full pages: 5000 entries in 80 leaves and 3 inner pages.
        fast.Env.File->FlushAll();
        // 5000 / 63 rounds up to 80 leaves, 80 / 63 to 2 pages above them, and 1 root joins those:
        // 83 pages of 1024 bytes after 3072 bytes of headers, 88064 in all.
        EXPECT_EQ(ReadBytes(fast.Env.Path).size(), size_t(2048 + 1024 + 1024 * (80 + 2 + 1)));
    }
}

// Enough keys for the sort to take two bytes at a time: the order is the
// keys' own, equal keys in record order (a unique tag keeps the first),
// ascending and descending.
TEST(IndexBulkFill, ManyKeysInTheirOrder) {
    struct Case {
        const TagCase& Tag;
        bool Numbers;
    };
    const int count = 70000;
    for (const Case& c :
         {Case{kTagCases[8], true}, Case{kTagCases[9], true}, Case{kTagCases[16], false},
          Case{kTagCases[17], false}, Case{kTagCases[13], false}}) {
        SCOPED_TRACE(c.Tag.Name);
        TFilled f(c.Tag);
        TFakeTable& t = f.Env.Table;
        for (int i = 0; i < count; ++i) {
            // Numbers over several digits of every byte, repeated; names of
            // eight digits after a plain prefix.
            const int v = int((int64_t(i) * 7919) % 40000) - 20000;
            char name[16];
            std::snprintf(name, sizeof name, "%s%08d", i % 3 ? "name" : "na",
                          int((int64_t(i) * 104729) % 50000));
            t.Rows.push_back(t.Make(name, c.Numbers ? v * 37 : 0));
        }
        f.AtOnce();
        std::vector<int32_t> expected(static_cast<size_t>(count));
        for (int32_t n = 1; n <= count; ++n)
            expected[size_t(n - 1)] = n;
        const bool descending = (c.Tag.Options & ixDescending) != 0;
        std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
            const uint8_t* ra = t.ReadRecord(a);
            const uint8_t* rb = t.ReadRecord(b);
            int cmp;
            if (c.Numbers) {
                const int32_t va = int32_t(rtl::GetLE32(ra + 11)),
                              vb = int32_t(rtl::GetLE32(rb + 11));
                cmp = va < vb ? -1 : (va > vb ? 1 : 0);
            } else {
                cmp = std::memcmp(ra + 1, rb + 1, 10);
            }
            return descending ? cmp > 0 : cmp < 0;
        });
        if (c.Tag.Options & ixUnique) // the first record of each key
            expected.erase(std::unique(expected.begin(), expected.end(),
                                       [&](int32_t a, int32_t b) {
                                           return std::memcmp(t.ReadRecord(a) + 1,
                                                              t.ReadRecord(b) + 1, 10) == 0;
                                       }),
                           expected.end());
        EXPECT_EQ(Walk(*f.Env.File), expected);
    }
}

TEST(IndexBulkFill, EveryTagOfTheFile) {
    // The way a whole file is rebuilt: no tag selected, every tag maintained.
    auto fill = [](bool atOnce) {
        auto f = std::make_unique<TFilled>(kTagCases[2]);
        TIndexFile& file = *f->Env.File;
        file.AddTag("NUM", "N", ixDescending);
        file.AddTag("CODE", "P", ixPrimary);
        f->Rows(900);
        MakePrimaryKeysUnique(f->Env.Table);
        file.SelectTag(-1);
        file.InitializeFile();
        file.SetUpdateSelectedOnly(false);
        atOnce ? f->AtOnce() : f->OneByOne();
        // Filling goes through all tags but must leave the selection as it found it.
        EXPECT_EQ(file.SelectedTag(), -1);
        return f;
    };
    auto slow = fill(false), fast = fill(true);
    for (const char* tag : {"T", "N", "P"}) {
        SCOPED_TRACE(tag);
        slow->Env.File->SelectTagByName(tag);
        fast->Env.File->SelectTagByName(tag);
        EXPECT_EQ(Walk(*fast->Env.File), Walk(*slow->Env.File));
    }
    EXPECT_EQ(Faults(*fast->Env.File), "");
}

TEST(IndexBulkFill, RebuildsAFilledNdxFile) {
    // As a table rebuilds an index file: no tag selected, InitializeFile.
    TFilled f(kTagCases[15]);
    f.Rows(500);
    f.OneByOne();
    const std::vector<int32_t> order = Walk(*f.Env.File);
    // Round 0 fills at once over a file filled one by one; round 1 goes the other way, over the
    // result of round 0.
    for (int round = 0; round < 2; ++round) {
        f.Env.File->SelectTag(-1);
        f.Env.File->InitializeFile();
        round == 0 ? f.AtOnce() : f.OneByOne();
        f.Env.File->SelectTag(0);
        EXPECT_EQ(Walk(*f.Env.File), order) << round;
        EXPECT_EQ(Faults(*f.Env.File), "") << round;
    }
}

TEST(IndexBulkFill, PrimaryKeyViolationAsOneByOne) {
    struct Case {
        const char* Name;
        // The position in the list sets the record number, starting at 1.
        std::vector<std::pair<std::string, bool>> Codes; // CODE, deleted
    };
    // In the second case k9 repeats at record 3 and k5 at record 4. One by one, record 3 fails
    // first, so a fill that works in key order must not report k5 instead.
    const Case cases[] = {
        {"second record of a key", {{"k1", false}, {"k2", false}, {"k3", false}, {"k2", false}}},
        {"the lowest second record over all keys",
         {{"k5", false}, {"k9", false}, {"k9", false}, {"k5", false}}},
        {"a collation-equal key is not a violation", {{"abc", false}, {"ABC", false}}},
        {"deleted records hold no key", {{"k1", true}, {"k1", false}, {"k1", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string errors[2];
        std::vector<int32_t> orders[2];
        for (int way = 0; way < 2; ++way) {
            TFilled f(kTagCases[5]);
            for (auto& [code, deleted] : c.Codes) {
                std::vector<uint8_t> r = f.Env.Table.Make("x", 1);
                TFakeTable::SetText(r, 40, 4, code);
                if (deleted) r[0] = '*';
                f.Env.Table.Rows.push_back(r);
            }
            try {
                way == 0 ? f.OneByOne() : f.AtOnce();
                // Not reached when the fill throws, so the order stays empty and the error text is
                // what gets compared.
                orders[way] = Walk(*f.Env.File);
            } catch (const EDbfError& e) {
                errors[way] = e.what();
            }
        }
        EXPECT_EQ(errors[1], errors[0]);
        EXPECT_EQ(orders[1], orders[0]);
    }
}

TEST(IndexBulkFill, RecordByRecordWhereTreesExist) {
    // A shared file, and a tag that is not empty, take the one-by-one way.
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "not empty");
        TFilled slow(kTagCases[2], shared ? faSharedCreate : faExclusiveCreate),
            fast(kTagCases[2], shared ? faSharedCreate : faExclusiveCreate);
        slow.Rows(300);
        fast.Rows(300);
        if (!shared) {
            // These five make the trees non-empty. Both ways then offer all 300 records, so the
            // five come a second time on either side.
            for (int32_t n = 1; n <= 5; ++n) {
                slow.Env.File->InsertRecordKeys(n, slow.Env.Table.ReadRecord(n));
                fast.Env.File->InsertRecordKeys(n, fast.Env.Table.ReadRecord(n));
            }
        }
        slow.OneByOne();
        fast.AtOnce();
        EXPECT_EQ(Walk(*fast.Env.File), Walk(*slow.Env.File));
        // Equal bytes, not just equal order: page splits and block numbers have to match too.
        EXPECT_EQ(ReadBytes(fast.Env.Path), ReadBytes(slow.Env.Path));
    }
}

} // namespace
} // namespace idxtest
