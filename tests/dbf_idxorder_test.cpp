// The order kind of a character tag under a collating language driver (its
// keys in the collation's order, or in byte order as another program wrote
// them) when the sample read at open does not tell: it is read from the leaf
// level only once a comparison needs it, and every answer is the one the
// whole leaf level gives.
#include "dbf_idx_fixture.h"
#include "tests/support/fault_disk.h"

#include <algorithm>

namespace idxtest {
namespace {

// Names of one capital and small letters order alike both ways; "MAA".."MAF"
// sort before "Maa" in byte order and after it in the collation. A tree of
// these holds them in a middle leaf, never in the sample (the root's keys and
// the first and last leaves).
std::vector<std::string> Names(bool capitals) {
    std::vector<std::string> names;
    for (char first = 'A'; first <= 'Z'; ++first)
        for (char last = 'a'; last < 'a' + 24; ++last)
            names.push_back(std::string(1, first) + "a" + last);
    if (capitals)
        for (const char* c : {"MAA", "MAB", "MAC", "MAD", "MAE", "MAF"})
            names.push_back(c);
    return names;
}

// The NAME of record n, without its trailing blanks.
std::string NameOf(TFakeTable& t, int32_t n) {
    const char* p = reinterpret_cast<const char*>(t.ReadRecord(n) + 1);
    size_t len = 10;
    while (len > 0 && p[len - 1] == ' ')
        --len;
    return std::string(p, len);
}

struct OrderCase {
    const char* Name;
    bool ByteOrder; // the tag was written in byte order
    bool Capitals;  // false: no key tells the two orders apart
    uint8_t Driver; // collating language driver of the table and the index
    int CodePage;   // of the table (0x03: 1252, the collation's; 0x01: 437)
    bool Shared;    // opened shared: every step finds its entry again by key
};

const OrderCase kCases[] = {
    {"BytesIdentity", true, true, 0x03, 1252, false},
    {"BytesIdentityShared", true, true, 0x03, 1252, true},
    {"BytesTranslated", true, true, 0x01, 437, false},
    {"BytesTranslatedShared", true, true, 0x01, 437, true},
    {"CollatedIdentity", false, true, 0x03, 1252, false},
    {"CollatedTranslatedShared", false, true, 0x01, 437, true},
    {"UndecidedIdentity", false, false, 0x03, 1252, false},
    {"UndecidedTranslatedShared", false, false, 0x01, 437, true},
};

// What is done first after the open, before anything else reads the order.
// InsertAccented: a name whose first byte (0xB0, a shade in code page 437)
// is another byte in the collation's code page. Rebuild: the tag emptied and
// filled again, keeping its order kind.
enum class TFirst {
    Walk,
    WalkBack,
    SeekCapitals,
    SeekPlain,
    InsertCapitals,
    InsertPlain,
    InsertAccented,
    Rebuild,
    Ask
};
const TFirst kFirsts[] = {TFirst::Walk,           TFirst::WalkBack,       TFirst::SeekCapitals,
                          TFirst::SeekPlain,      TFirst::InsertCapitals, TFirst::InsertPlain,
                          TFirst::InsertAccented, TFirst::Rebuild,        TFirst::Ask};
const char* FirstName(TFirst f) {
    switch (f) {
    case TFirst::Walk:
        return "Walk";
    case TFirst::WalkBack:
        return "WalkBack";
    case TFirst::SeekCapitals:
        return "SeekCapitals";
    case TFirst::SeekPlain:
        return "SeekPlain";
    case TFirst::InsertCapitals:
        return "InsertCapitals";
    case TFirst::InsertPlain:
        return "InsertPlain";
    case TFirst::InsertAccented:
        return "InsertAccented";
    case TFirst::Rebuild:
        return "Rebuild";
    default:
        return "Ask";
    }
}

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.Name;
}
void PrintTo(TFirst f, std::ostream* os) {
    *os << FirstName(f);
}

class LazyKeyOrder : public ::testing::TestWithParam<std::tuple<OrderCase, TFirst>> {
  protected:
    // The tag written in the case's order (byte order: with no language
    // driver, which is then set), closed.
    void Build(const OrderCase& c) {
        env.Table.LanguageId = c.ByteOrder ? 0 : c.Driver;
        env.CodePage = c.CodePage;
        env.Open(faExclusiveCreate);
        env.File->AddTag("NAME", "T", 0);
        TDriver d = env.Driver();
        const std::vector<std::string> names = Names(c.Capitals);
        for (size_t i = 0; i < names.size(); ++i) // not in key order
            d.Append(env.Table.Make(names[(i * 11) % names.size()], 0));
        env.File->CloseIndex();
        if (c.ByteOrder) {
            std::vector<uint8_t> bytes = ReadBytes(env.Path);
            bytes[31] = c.Driver;
            WriteBytes(env.Path, bytes);
        }
        env.Table.LanguageId = c.Driver;
    }
    // Record numbers of `names` in the order the tag must hold them.
    std::vector<int32_t> Expected(const OrderCase& c) {
        std::vector<int32_t> recs(size_t(env.Table.RecordCount()));
        for (size_t i = 0; i < recs.size(); ++i)
            recs[i] = int32_t(i + 1);
        auto name = [&](int32_t n) { return NameOf(env.Table, n); };
        if (c.ByteOrder) {
            std::stable_sort(recs.begin(), recs.end(),
                             [&](int32_t a, int32_t b) { return name(a) < name(b); });
            return recs;
        }
        // The collation's order, as a tag made under the driver holds it.
        TIndexEnv ref("ref.mdx");
        ref.Table.LanguageId = c.Driver;
        ref.CodePage = c.CodePage;
        ref.Open(faExclusiveCreate);
        ref.File->AddTag("NAME", "T", 0);
        TDriver d = ref.Driver();
        for (int32_t n = 1; n <= env.Table.RecordCount(); ++n)
            d.Append(std::vector<uint8_t>(env.Table.ReadRecord(n),
                                          env.Table.ReadRecord(n) + env.Table.RecordSize));
        return Walk(*ref.File);
    }
    TIndexEnv env{"t.mdx", faMemoryCreate};
};

TEST_P(LazyKeyOrder, AnswersAreTheWholeLeafLevels) {
    const auto& [c, first] = GetParam();
    Build(c);
    const TPagedFileAccess mode = c.Shared ? faSharedOpen : faExclusiveOpen;
    {
        // The open reads the sample, not the leaf level.
        kt::TFaultDisk disk;
        disk.Arm(kt::fkRead, 0);
        env.Open(mode);
        env.File->SelectTag(0);
        if (c.Shared) {
            EXPECT_LE(disk.Counted(), 12);
        }
        env.File->CloseIndex();
    }
    env.Open(mode);
    env.File->SelectTag(0);
    TIndexFile& f = *env.File;
    TDriver d = env.Driver();
    auto seek = [&](const std::string& text) {
        uint8_t key[128];
        f.TextSearchKey(text, key);
        return f.SeekKey(key, 0) ? f.CurrentRecNo() : -1;
    };
    auto recordOf = [&](const std::string& text) {
        for (int32_t n = 1; n <= env.Table.RecordCount(); ++n)
            if (NameOf(env.Table, n) == text) return n;
        return -1;
    };
    std::vector<int32_t> expected = Expected(c);
    switch (first) {
    case TFirst::Walk:
        EXPECT_EQ(Walk(f), expected);
        break;
    case TFirst::WalkBack: {
        std::vector<int32_t> back = expected;
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(WalkBack(f), back);
        break;
    }
    case TFirst::SeekCapitals:
        EXPECT_EQ(seek("MAC"), recordOf("MAC"));
        break;
    case TFirst::SeekPlain:
        EXPECT_EQ(seek("Lax"), recordOf("Lax"));
        break;
    case TFirst::InsertCapitals:
    case TFirst::InsertPlain:
    case TFirst::InsertAccented:
        d.Append(env.Table.Make(first == TFirst::InsertCapitals ? "MAZ"
                                : first == TFirst::InsertPlain  ? "Ma"
                                                                : "\xB0"
                                                                  "la",
                                0));
        expected = Expected(c);
        break;
    case TFirst::Rebuild:
        f.ResetTag();
        f.SetUpdateSelectedOnly(true);
        f.BulkInsertRecordKeys(env.Table.RecordCount(),
                               [&](int32_t n) { return env.Table.ReadRecord(n); });
        break;
    case TFirst::Ask:
        EXPECT_EQ(f.CharKeysInByteOrder(), c.ByteOrder);
        break;
    }
    // Whatever came first, the tag walks, seeks and checks as its order is.
    EXPECT_EQ(Walk(f), expected);
    EXPECT_EQ(f.CharKeysInByteOrder(), c.ByteOrder);
    for (const std::string name : {"Aaa", "Maa", "Lax", "Zax"})
        EXPECT_EQ(seek(name), recordOf(name)) << name;
    if (c.Capitals) {
        EXPECT_EQ(seek("MAF"), recordOf("MAF"));
    }
    EXPECT_EQ(Faults(f), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LazyKeyOrder,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kFirsts)),
                         [](const ::testing::TestParamInfo<std::tuple<OrderCase, TFirst>>& i) {
                             return std::string(std::get<0>(i.param).Name) + "_" +
                                    FirstName(std::get<1>(i.param));
                         });

} // namespace
} // namespace idxtest
