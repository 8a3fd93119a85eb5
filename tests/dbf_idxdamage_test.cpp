// Damaged index files: a clear EDbfError when the damage is met, or a line of
// the consistency check; never a crash, a hang or a change to the file.
#include "dbf_idx_fixture.h"

#include "engine/index/dbf_idxcur.h"
#include "support/test_support.h"

#include <functional>
#include <random>
#include <sstream>

namespace idxtest {
namespace {

// A tag over NUM with 200 ascending keys (or the keys `value` gives): a root
// over a few leaves.
struct Damaged {
    explicit Damaged(const char* name, const std::function<int(int)>& value = nullptr) : Env(name) {
        Env.File->AddTag("NUM", "T", 0);
        TDriver d = Env.Driver();
        for (int i = 0; i < 200; ++i)
            d.Append(Env.Table.Make("", value ? value(i) : i));
        Env.File->CloseIndex();
        Bytes = ReadBytes(Env.Path);
        Mdx = std::string(name).find(".mdx") != std::string::npos;
        Page = Mdx ? 1024 : 512;
        Header = Mdx ? 4 * 512 : 0;
        Entry = Mdx ? 16 : 16;
        FirstEntry = Mdx ? 8 : 4;
    }
    uint32_t Get(size_t at) const { return rtl::GetLE32(Bytes.data() + at); }
    void Put(size_t at, uint32_t v) { rtl::PutLE32(Bytes.data() + at, v); }
    size_t PageAt(uint32_t n) const { return size_t(n) * 512; }
    uint32_t Root() const { return Get(size_t(Header)); }
    // Child page of entry i of an inner page.
    uint32_t Child(uint32_t page, int i) const {
        return Get(PageAt(page) + FirstEntry + size_t(i) * Entry);
    }
    void PutChild(uint32_t page, int i, uint32_t v) {
        Put(PageAt(page) + FirstEntry + size_t(i) * Entry, v);
    }
    size_t EntryAt(uint32_t page, int i) const {
        return PageAt(page) + FirstEntry + size_t(i) * Entry;
    }
    size_t KeyOffset() const { return Mdx ? 4 : 8; }
    size_t KeyLength() const { return Mdx ? 12 : 8; }
    // Entries of a page of this tag (16-byte entries).
    int MaxEntries() const { return Mdx ? 63 : 31; }

    TIndexEnv Env;
    std::vector<uint8_t> Bytes;
    bool Mdx;
    size_t Page, Header, Entry, FirstEntry;
};

// Opens the damaged bytes and runs `use`; returns the error text ("" for none).
std::string Use(Damaged& d, const std::function<void(TIndexFile&)>& use,
                TPagedFileAccess mode = faExclusiveOpen) {
    WriteBytes(d.Env.Path, d.Bytes);
    std::string error;
    try {
        d.Env.Open(mode);
        d.Env.File->SelectTag(0);
        use(*d.Env.File);
    } catch (const EDbfError& e) {
        error = e.what();
    }
    if (d.Env.File) d.Env.File->CloseIndex();
    EXPECT_EQ(ReadBytes(d.Env.Path), d.Bytes) << "the damaged file changed";
    return error;
}

void WalkAll(TIndexFile& f) {
    Walk(f);
    WalkBack(f);
}

struct DamageCase {
    const char* Name;
    std::function<void(Damaged&)> Damage;
    const char* Error; // part of the error text
};

class IndexDamage : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexDamage, RaisesWhenMet) {
    const DamageCase cases[] = {
        {"root beyond the file", [](Damaged& d) { d.Put(d.Header, 9999); }, "outside the file"},
        {"root in the header blocks", [](Damaged& d) { d.Put(d.Header, d.Mdx ? 2 : 0); },
         "root page"},
        {"child beyond the file", [](Damaged& d) { d.PutChild(d.Root(), 1, 5000); },
         "outside the file"},
        {"count over a page", [](Damaged& d) { d.Put(d.PageAt(d.Child(d.Root(), 2)), 500); },
         "holds 500 entries"},
        {"negative count", [](Damaged& d) { d.Put(d.PageAt(d.Child(d.Root(), 1)), 0xFFFFFFF0u); },
         "entries (at most"},
        {"loop to the root", [](Damaged& d) { d.PutChild(d.Root(), 1, d.Root()); },
         "loop in the page links"},
    };
    for (const DamageCase& c : cases) {
        Damaged d(GetParam());
        c.Damage(d);
        const std::string error = Use(d, [](TIndexFile& f) {
            WalkAll(f);
            for (int v : {-1, 50, 500}) {
                std::vector<uint8_t> k = KeyOf(f, TFakeTable().Make("", v));
                f.SeekKey(k.data(), 1);
            }
        });
        EXPECT_NE(error.find(c.Error), std::string::npos) << c.Name << ": " << error;
        EXPECT_NE(error.find("Invalid index file"), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexDamage, ::testing::Values("dmg.mdx", "dmg.ndx"),
                         [](const auto& i) { return kt::ParamName({i.param}); });

// Damage that sends a walk round in circles unless it is caught. In shared
// modes every step first finds its entry again by key, and a search that the
// damage misleads goes back to entries already passed; pages reached from
// several entries make any walk meet the same entries again and again.

// The last entry of leaf 1 (and the root's key for it) takes a key from the
// middle of leaf 2, as lost updates of a split leave it: a search for the
// first keys of leaf 2 then ends in leaf 1, before them.
void KeyOfNextLeafAtEnd(Damaged& d) {
    const uint32_t root = d.Root(), one = d.Child(root, 1), two = d.Child(root, 2);
    const int n = int(d.Get(d.PageAt(one)));
    const size_t from = d.EntryAt(two, 5) + d.KeyOffset();
    for (size_t to : {d.EntryAt(one, n - 1), d.EntryAt(root, 1)})
        std::copy_n(d.Bytes.begin() + long(from), d.KeyLength(),
                    d.Bytes.begin() + long(to + d.KeyOffset()));
}

void LeafFromTwoEntries(Damaged& d) {
    d.PutChild(d.Root(), 2, d.Child(d.Root(), 1));
}

// Puts `levels` inner pages above the first leaf, every entry of each leading
// to the page below, so that a walk passes that leaf again and again (about
// 62^levels times).
void ChainAbove(Damaged& d, int levels) {
    uint32_t below = d.Child(d.Root(), 0);
    const size_t at = d.EntryAt(below, 0) + d.KeyOffset();
    const std::vector<uint8_t> key(d.Bytes.begin() + long(at),
                                   d.Bytes.begin() + long(at + d.KeyLength()));
    for (int level = 0; level < levels; ++level) {
        const uint32_t page = uint32_t(d.Bytes.size() / 512);
        d.Bytes.resize(d.Bytes.size() + d.Page, 0);
        d.Put(d.PageAt(page), uint32_t(d.MaxEntries() - 1));
        for (int i = 0; i < d.MaxEntries(); ++i) {
            d.Put(d.EntryAt(page, i), below);
            std::copy(key.begin(), key.end(),
                      d.Bytes.begin() + long(d.EntryAt(page, i) + d.KeyOffset()));
        }
        below = page;
    }
    d.Put(d.Header, below);
}

// The root's key for leaf 1 is lowered below the leaf's last entries, so a
// search misses them, and the record of one of them has another key than
// its entry: a shared walk that finds that entry gone goes on from the
// record's key, near the leaf's start, and comes back to the entry.
void StaleEntryMissedBySearches(Damaged& d) {
    const uint32_t leaf = d.Child(d.Root(), 1);
    const int n = int(d.Get(d.PageAt(leaf)));
    const size_t stale = d.EntryAt(leaf, n - 5);
    std::copy_n(d.Bytes.begin() + long(d.EntryAt(leaf, n - 6) + d.KeyOffset()), d.KeyLength(),
                d.Bytes.begin() + long(d.EntryAt(d.Root(), 1) + d.KeyOffset()));
    const int32_t record = int32_t(d.Get(d.Mdx ? stale : stale + 4));
    const int earlier = int(rtl::GetLE32(d.Env.Table.Rows[size_t(record - 1)].data() + 11)) - 20;
    d.Env.Table.Rows[size_t(record - 1)] = d.Env.Table.Make("", earlier);
}

struct LoopCase {
    const char* Name;
    bool EqualKeys;
    std::function<void(Damaged&)> Damage;
    // What a walk meets, by mode and direction: "" when it simply ends.
    const char* ExclusiveForward;
    const char* ExclusiveBack;
    const char* SharedForward;
    const char* SharedBack;
};

const LoopCase kLoopCases[] = {
    // Backwards, a shared walk cannot find its entry again by its key: it
    // fails rather than going on from elsewhere.
    {"a key of the next leaf at the end of a leaf", false, KeyOfNextLeafAtEnd, "", "",
     "keys out of order", "not where its key sorts"},
    // Backwards, a shared walk finds its entry through the first path to it.
    {"a leaf reached from two entries", false, LeafFromTwoEntries, "reached twice", "reached twice",
     "reached twice", ""},
    {"a leaf under a chain of shared pages", true, [](Damaged& d) { ChainAbove(d, 4); },
     "reached twice", "reached twice", "reached twice", ""},
    {"a stale entry that searches miss", false, StaleEntryMissedBySearches, "", "",
     "more than the file can hold", "not where its key sorts"},
};

class IndexDamageLoops : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexDamageLoops, EveryWalkEnds) {
    for (const LoopCase& c : kLoopCases) {
        for (TPagedFileAccess mode : {faExclusiveOpen, faReadOnly}) {
            for (int direction : {1, -1}) {
                const bool shared = mode == faReadOnly;
                SCOPED_TRACE(std::string(c.Name) + (shared ? ", shared" : "") +
                             (direction > 0 ? ", forward" : ", backward"));
                Damaged d(GetParam(),
                          c.EqualKeys ? [](int) { return 7; } : std::function<int(int)>());
                c.Damage(d);
                int returned = 0;
                const std::string error = Use(
                    d,
                    [&](TIndexFile& f) {
                        TIndexCursor cursor(&f);
                        direction > 0 ? cursor.First() : cursor.Last();
                        // A walk that did not end would pass this many.
                        while (returned < 100000 && (direction > 0 ? cursor.Next() : cursor.Prev()))
                            ++returned;
                    },
                    mode);
                // Each entry once, or at most as many as the file could hold.
                EXPECT_LE(returned, int(d.Bytes.size() / d.Entry)) << "the walk repeats itself";
                const std::string expected =
                    shared ? (direction > 0 ? c.SharedForward : c.SharedBack)
                           : (direction > 0 ? c.ExclusiveForward : c.ExclusiveBack);
                if (expected.empty()) {
                    EXPECT_EQ(error, "");
                    EXPECT_LE(returned, 200);
                    if (!shared) {
                        EXPECT_EQ(returned, 200);
                    }
                } else {
                    EXPECT_NE(error.find("Invalid index file \"" +
                                         rtl::ExtractFileName(d.Env.Path) + "\""),
                              std::string::npos)
                        << error;
                    EXPECT_NE(error.find(expected), std::string::npos) << error;
                }
            }
        }
    }
}

TEST_P(IndexDamageLoops, SearchesOverSharedPagesEnd) {
    // A record that has no entry among a long run of equal keys is looked
    // for in every leaf that holds the key.
    Damaged d(GetParam(), [](int) { return 7; });
    ChainAbove(d, 4);
    const std::string error = Use(d, [&](TIndexFile& f) {
        std::vector<uint8_t> record = d.Env.Table.Make("", 7);
        f.PositionOnRecord(1);
        d.Env.Table.Rows.push_back(record);
        f.PositionOnRecord(201);
    });
    EXPECT_NE(error.find("more leaves than the file holds"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexDamageLoops, ::testing::Values("loop.mdx", "loop.ndx"),
                         [](const auto& i) { return kt::ParamName({i.param}); });

// The same damage in the production index of a real table, walked by dbftool.
TEST(IndexDamageLoops, DumpInKeyOrderEnds) {
    struct Case {
        const char* Name;
        bool EqualKeys;
        std::function<void(std::vector<uint8_t>&)> Damage;
    };
    // MDX: tag 0's header block at byte 544, its root at the header's start;
    // entries of 16 bytes from byte 8 of a page, the child pointer first,
    // then the key (10 bytes here).
    auto entry = [](std::vector<uint8_t>& b, uint32_t page, uint32_t i) -> uint8_t* {
        return b.data() + size_t(page) * 512 + 8 + size_t(i) * 16;
    };
    auto count = [](std::vector<uint8_t>& b, uint32_t page) {
        return rtl::GetLE32(b.data() + size_t(page) * 512);
    };
    auto root = [](std::vector<uint8_t>& b) {
        return rtl::GetLE32(b.data() + size_t(rtl::GetLE32(b.data() + 544)) * 512);
    };
    const Case cases[] = {
        {"a key of the next leaf at the end of a leaf", false,
         [&](std::vector<uint8_t>& b) {
             const uint32_t r = root(b), one = rtl::GetLE32(entry(b, r, 1)),
                            two = rtl::GetLE32(entry(b, r, 2));
             std::memcpy(entry(b, one, count(b, one) - 1) + 4, entry(b, two, 5) + 4, 10);
             std::memcpy(entry(b, r, 1) + 4, entry(b, two, 5) + 4, 10);
         }},
        {"every entry of the root leads to its first leaf", true,
         [&](std::vector<uint8_t>& b) {
             const uint32_t r = root(b);
             for (uint32_t i = 1; i <= count(b, r); ++i)
                 rtl::PutLE32(entry(b, r, i), rtl::GetLE32(entry(b, r, 0)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kt::TempDir dir;
        const std::string path = dir.File("loop.dbf");
        ASSERT_EQ(kt::RunTool({"create", path, "--level", "4", "NAME:C:10"}).ExitCode, 0);
        std::string csv = "NAME\n";
        for (int i = 0; i < 200; ++i)
            csv += c.EqualKeys ? std::string("same\n") : "k" + std::to_string(1000 + i) + "\n";
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, csv).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"index", path, "--tag", "NAME", "--expr", "NAME"}).ExitCode, 0);
        const std::string mdx = dir.File("loop.mdx");
        std::vector<uint8_t> bytes = kt::ReadFile(mdx);
        c.Damage(bytes);
        kt::WriteFile(mdx, bytes);
        // Under a time limit, so that a walk that does not end fails the test.
        const kt::ToolResult r = kt::RunProgram(
            "/usr/bin/timeout", {"60", KARDILOG_DBFTOOL, "dump", path, "--order", "NAME"});
        EXPECT_NE(r.ExitCode, 0);
        // Found at the open (a plain read then leaves the index aside) or on the walk.
        EXPECT_TRUE(r.Err.find("Invalid index file \"loop.mdx\"") != std::string::npos ||
                    r.Err.find("The production index \"loop.mdx\" is not used") !=
                        std::string::npos)
            << r.Err;
        EXPECT_LE(std::count(r.Out.begin(), r.Out.end(), '\n'), 401);
        EXPECT_EQ(kt::ReadFile(mdx), bytes);
    }
}

TEST(IndexDamageHeader, TagTable) {
    struct Case {
        const char* Name;
        std::function<void(std::vector<uint8_t>&)> Damage;
        const char* Error;
    };
    const Case cases[] = {
        {"more than 47 tags", [](std::vector<uint8_t>& b) { rtl::PutLE16(b.data() + 28, 60); },
         "60 tags (at most 47)"},
        {"tag header beyond the file",
         [](std::vector<uint8_t>& b) { rtl::PutLE32(b.data() + 544, 777); }, "header at block 777"},
        {"entries too small for the layout", [](std::vector<uint8_t>& b) { b[26] = 8; },
         "entries of 8 bytes"},
    };
    for (const Case& c : cases) {
        Damaged d("hdr.mdx");
        c.Damage(d.Bytes);
        const std::string error = Use(d, [](TIndexFile&) {});
        EXPECT_NE(error.find(c.Error), std::string::npos) << c.Name << ": " << error;
    }
}

TEST(IndexDamageCheck, ReportsWhatSearchesDoNotMeet) {
    struct Case {
        const char* Name;
        std::function<void(Damaged&)> Damage;
        const char* Fault;
    };
    const Case cases[] = {
        {"keys out of order",
         [](Damaged& d) {
             // Swap the first two keys of the second leaf.
             const size_t e = d.PageAt(d.Child(d.Root(), 1)) + 8 + 4;
             for (size_t i = 0; i < 12; ++i)
                 std::swap(d.Bytes[e + i], d.Bytes[e + 16 + i]);
         },
         "out of key order"},
        {"inner key not the last of its child",
         [](Damaged& d) { d.Bytes[d.PageAt(d.Root()) + 8 + 4 + 2] ^= 0x01; },
         "differs from the last key of page"},
        {"entry of a record that does not exist",
         [](Damaged& d) { d.Put(d.PageAt(d.Child(d.Root(), 0)) + 8, 900); },
         "entry for record 900, which does not exist"},
        {"shared page", [](Damaged& d) { d.PutChild(d.Root(), 1, d.Child(d.Root(), 0)); },
         "is reached twice"},
        {"next free block inside the file", [](Damaged& d) { d.Put(32, 6); },
         "next free block 6 inside"},
    };
    for (const Case& c : cases) {
        Damaged d("chk.mdx");
        c.Damage(d);
        std::string faults;
        const std::string error = Use(d, [&](TIndexFile& f) { faults = Faults(f); });
        EXPECT_EQ(error, "") << c.Name;
        EXPECT_NE(faults.find(c.Fault), std::string::npos) << c.Name << ":\n" << faults;
    }
}

// Random bytes over every part of sound files: whatever happens, only the
// engine's errors come out, and every call returns.
TEST(IndexDamageRandom, ArbitraryCorruption) {
    for (const char* name : {"rnd.mdx", "rnd.ndx"}) {
        Damaged sound(name);
        const std::vector<uint8_t> original = sound.Bytes;
        std::mt19937 rng(31337);
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            sound.Bytes = original;
            const int flips = 1 + int(rng() % 12);
            for (int k = 0; k < flips; ++k) {
                // Most damage where it matters: headers and page starts.
                size_t at = rng() % 4 == 0 ? rng() % 64 : rng() % original.size();
                if (rng() % 3 == 0) at = (at / 512) * 512 + rng() % 24;
                sound.Bytes[at % original.size()] = static_cast<uint8_t>(rng());
            }
            WriteBytes(sound.Env.Path, sound.Bytes);
            try {
                sound.Env.Open(faExclusiveOpen);
                sound.Env.File->SelectTag(0);
                TIndexFile& f = *sound.Env.File;
                int steps = 0;
                f.MoveFirst();
                while (steps++ < 2000 && f.MoveNext()) {
                }
                f.VerifyConsistency();
                for (int v : {3, 77, 150, 199, -4})
                    f.InsertRecordKeys(201 + v, sound.Env.Table.Make("", v * 3).data());
                f.VerifyConsistency();
                f.CloseIndex();
            } catch (const EDbfError&) {
            } catch (const rtl::EAssertionFailed& e) {
                ADD_FAILURE() << "assertion instead of a damage error: " << e.what();
            }
        }
    }
}

} // namespace
} // namespace idxtest
