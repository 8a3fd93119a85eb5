// Damaged index files: a clear EDbfError when the damage is met, or a line of
// the consistency check; never a crash, a hang or a change to the file.
#include "dbf_idx_fixture.h"

#include <functional>
#include <random>

namespace idxtest {
namespace {

// A tag over NUM with 200 ascending keys: a root over four leaves.
struct Damaged {
    explicit Damaged(const char* name) : Env(name) {
        Env.File->AddTag("NUM", "T", 0);
        TDriver d = Env.Driver();
        for (int i = 0; i < 200; ++i)
            d.Append(Env.Table.Make("", i));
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

    TIndexEnv Env;
    std::vector<uint8_t> Bytes;
    bool Mdx;
    size_t Page, Header, Entry, FirstEntry;
};

// Opens the damaged bytes and runs `use`; returns the error text ("" for none).
std::string Use(Damaged& d, const std::function<void(TIndexFile&)>& use) {
    WriteBytes(d.Env.Path, d.Bytes);
    std::string error;
    try {
        d.Env.Open(faExclusiveOpen);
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

INSTANTIATE_TEST_SUITE_P(Kinds, IndexDamage, ::testing::Values("dmg.mdx", "dmg.ndx"));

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
