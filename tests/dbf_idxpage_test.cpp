// Index pages and search: key encodings, comparison orders, searches.
#include "dbf_idx_fixture.h"

#include "engine/index/dbf_idxcoll.h"
#include "platform/nls/nls.h"
#include "support/test_support.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace idxtest {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> out(12, 0);
    size_t i = 0;
    for (int v : b)
        out[i++] = static_cast<uint8_t>(v);
    return out;
}

std::vector<uint8_t> EncodeInt(TIndexFile& f, int64_t v, TValueKind kind) {
    uint8_t raw[8];
    if (kind == vkInteger)
        rtl::PutLE32(raw, static_cast<uint32_t>(int32_t(v)));
    else
        rtl::PutLE64(raw, static_cast<uint64_t>(v));
    const uint8_t* k = f.EncodeNumericKey(raw, kind);
    return std::vector<uint8_t>(k, k + 12);
}

std::vector<uint8_t> EncodeFloat(TIndexFile& f, double v) {
    uint8_t raw[8];
    rtl::PutLEDouble(raw, v);
    const uint8_t* k = f.EncodeNumericKey(raw, vkFloat);
    return std::vector<uint8_t>(k, k + 12);
}

class IndexKeys : public ::testing::Test {
  protected:
    IndexKeys() { Env.File->AddTag("VAL", "V", 0); }
    TIndexEnv Env;
};

TEST_F(IndexKeys, BcdEncoding) {
    struct Case {
        double Value;
        std::vector<uint8_t> Key;
    };
    const Case floats[] = {
        {0, Bytes({0x34, 0x01})},
        {5, Bytes({0x35, 0x05, 0x50})},
        {100, Bytes({0x37, 0x0D, 0x10})},
        {1E2, Bytes({0x37, 0x0D, 0x10})},
        {123, Bytes({0x37, 0x0D, 0x12, 0x30})},
        {-5, Bytes({0x35, 0x85, 0x50})},
        {0.5, Bytes({0x34, 0x05, 0x50})},
        {1.5, Bytes({0x35, 0x09, 0x15})},
        {-0.0, Bytes({0x34, 0x01})},
        // Below 0.1 byte 1 also counts the zeros between the point and the
        // first significant digit.
        {0.05, Bytes({0x33, 0x09, 0x50})},
        {-0.01, Bytes({0x33, 0x89, 0x10})},
        {0.00125, Bytes({0x32, 0x15, 0x12, 0x50})},
        {0.1, Bytes({0x34, 0x05, 0x10})},
        // Byte 1 counts digits up to the units place (as dBase files hold them).
        {1.00, Bytes({0x35, 0x05, 0x10})},
        {1000000.00, Bytes({0x3B, 0x1D, 0x10})},
        {-700.00, Bytes({0x37, 0x8D, 0x70})},
        {-702.00, Bytes({0x37, 0x8D, 0x70, 0x20})},
        {1E30, Bytes({0x53, 0x7D, 0x10})},
        // 15 significant digits are kept.
        {123456789012345678.0, Bytes({0x46, 0x49, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x60})},
    };
    for (const Case& c : floats)
        EXPECT_EQ(EncodeFloat(*Env.File, c.Value), c.Key) << c.Value;

    struct IntCase {
        int64_t Value;
        TValueKind Kind;
        std::vector<uint8_t> Key;
    };
    const IntCase ints[] = {
        {0, vkInteger, Bytes({0x34, 0x01})},
        {5, vkInteger, Bytes({0x35, 0x05, 0x50})},
        {100, vkInteger, Bytes({0x37, 0x0D, 0x10})},
        {-123, vkInteger, Bytes({0x37, 0x8D, 0x12, 0x30})},
        {2147483647, vkInteger, Bytes({0x3E, 0x29, 0x21, 0x47, 0x48, 0x36, 0x47})},
        // More than 16 digits: the last ones go to bytes 10 and 11.
        {1234567890123456789LL, vkLargeInt,
         Bytes({0x47, 0x4D, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90})},
        {INT64_MIN, vkLargeInt,
         Bytes({0x47, 0xCD, 0x92, 0x23, 0x37, 0x20, 0x36, 0x85, 0x47, 0x75, 0x80, 0x80})},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(EncodeInt(*Env.File, c.Value, c.Kind), c.Key) << c.Value;
}

TEST_F(IndexKeys, BcdOrder) {
    const double ordered[] = {-1E30, -100, -5, -4.5, -0.5, -0.05, 0,   0.05, 0.5,
                              1,     1.5,  5,  9.99, 10,   100,   123, 1E15, 1E30};
    const size_t n = std::size(ordered);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            std::vector<uint8_t> a = EncodeFloat(*Env.File, ordered[i]);
            std::vector<uint8_t> b = EncodeFloat(*Env.File, ordered[j]);
            int expected = i < j ? -1 : (i > j ? 1 : 0);
            int r = Env.File->CompareKeys(a.data(), b.data());
            EXPECT_EQ((r > 0) - (r < 0), expected) << ordered[i] << " vs " << ordered[j];
        }
    }
    // Integers and floats of equal value are equal keys.
    EXPECT_EQ(Env.File->CompareKeys(EncodeInt(*Env.File, 100, vkInteger).data(),
                                    EncodeFloat(*Env.File, 1E2).data()),
              0);
    // Keys stored with the digit count this engine used to write in byte 1
    // (8 x pairs + 1) compare as the keys written now: only the sign counts.
    struct Stored {
        std::vector<uint8_t> Old;
        double Value;
        int Expected;
    };
    const Stored stored[] = {
        {Bytes({0x35, 0x09, 0x10}), 1.0, 0},     {Bytes({0x3B, 0x09, 0x10}), 1000000.0, 0},
        {Bytes({0x37, 0x89, 0x70}), -700.0, 0},  {Bytes({0x37, 0x89, 0x70}), -702.0, 1},
        {Bytes({0x37, 0x89, 0x70}), -699.0, -1},
    };
    for (const Stored& c : stored) {
        const int r = Env.File->CompareKeys(c.Old.data(), EncodeFloat(*Env.File, c.Value).data());
        EXPECT_EQ((r > 0) - (r < 0), c.Expected) << c.Value;
    }
    // Digits after the sixteenth do not take part.
    EXPECT_EQ(Env.File->CompareKeys(EncodeInt(*Env.File, 12345678901234567LL, vkLargeInt).data(),
                                    EncodeInt(*Env.File, 12345678901234568LL, vkLargeInt).data()),
              0);
}

struct OrderCase {
    const char* File;
    const char* Expression;
    TIndexOptions Options;
    bool DateKey;
    std::vector<std::string> Names; // NAME of each record
    std::vector<int32_t> Numbers;   // NUM of each record
    std::vector<int32_t> Expected;  // walk order
};

class IndexOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(IndexOrder, Walk) {
    const OrderCase& c = GetParam();
    TIndexEnv env(c.File);
    env.File->AddTag(c.Expression, "T", c.Options, c.DateKey);
    TDriver d = env.Driver();
    for (size_t i = 0; i < c.Numbers.size(); ++i)
        d.Append(env.Table.Make(i < c.Names.size() ? c.Names[i] : "", c.Numbers[i]));
    EXPECT_EQ(Walk(*env.File), c.Expected);
    std::vector<int32_t> back = c.Expected;
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(WalkBack(*env.File), back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexOrder,
    ::testing::Values(
        // Binary collation: upper case before lower case, shorter before longer.
        OrderCase{"b.ndx",
                  "NAME",
                  0,
                  false,
                  {"b", "Z", "a", "ab", "A"},
                  {0, 0, 0, 0, 0},
                  {5, 2, 3, 4, 1}},
        OrderCase{"b.mdx",
                  "NAME",
                  ixDescending,
                  false,
                  {"b", "Z", "a", "ab", "A"},
                  {0, 0, 0, 0, 0},
                  {1, 4, 3, 2, 5}},
        // NDX numbers are doubles; MDX numbers BCD.
        OrderCase{"n.ndx", "NUM", 0, false, {}, {10, -3, 0, 7, -20}, {5, 2, 3, 4, 1}},
        OrderCase{"n.mdx", "VAL", 0, false, {}, {10, -3, 0, 7, -20}, {5, 2, 3, 4, 1}},
        OrderCase{"n.mdx", "BIG", ixDescending, false, {}, {10, -3, 0, 7, -20}, {1, 4, 3, 2, 5}},
        // Day numbers compare as doubles, also before 1899.
        OrderCase{"d.mdx", "DAY", 0, true, {}, {45000, -700, 0, 36000, -1}, {2, 5, 3, 4, 1}},
        // Equal keys keep the order of insertion.
        OrderCase{"e.mdx",
                  "CODE",
                  0,
                  false,
                  {"x", "y", "x", "x", "y"},
                  {0, 0, 0, 0, 0},
                  {1, 3, 4, 2, 5}}),
    [](const auto& i) {
        return kt::ParamName({std::to_string(i.index), i.param.File, i.param.Expression});
    });

TEST(IndexCollation, LocaleOrdersLettersCaseInsensitivelyFirst) {
    TIndexEnv env;
    env.Table.LanguageId = 0x1B; // code page 437, locale en-US
    env.CodePage = 437;
    env.Open(faExclusiveCreate);
    env.File->AddTag("NAME", "T", 0);
    EXPECT_EQ(env.File->Collation(), 0x0409);
    TDriver d = env.Driver();
    for (const char* s : {"b", "Z", "a", "B", "A"})
        d.Append(env.Table.Make(s, 0));
    EXPECT_EQ(Walk(*env.File), (std::vector<int32_t>{3, 5, 1, 4, 2}));
    EXPECT_EQ(Faults(*env.File), "");
    // The key form's description names the locale in hexadecimal.
    env.File->SelectTagByName("T");
    EXPECT_EQ(env.File->DescribeKeyForm(), "character keys in the collation of locale 0x0409");
}

// Keys of blanks, digits and small letters skip the collator where it orders
// them as their characters; locales with contractions or moved letters among
// them keep the collator. Either way every answer, and the order of sort
// keys, must be the collator's own.
TEST(IndexCollation, PlainKeysCompareAsTheCollator) {
    struct Case {
        uint32_t Lcid;
        bool Plain; // the shortcut applies
    };
    const Case cases[] = {{0x0409, true},  {0x0809, true},  {0x040C, true},  {0x0407, true},
                          {0x0406, false}, {0x0405, false}, {0x040E, false}, {0x0427, false},
                          {0x040A, false}, {0x0C0A, true}};
    // 0x040A is traditional Spanish (ch, ll). Letters of the contractions and
    // tailorings of the locales above:
    const std::string alphabet = " 019abcdhilsvwyz";
    std::mt19937 rng(4711);
    std::vector<std::string> texts = {"", " ", "a", "aa", "ab", "a ", "ch", "cz", "cs", "dz", "dzs",
                                      "y", "i", "j", "hz", "a0", "0a", "10", "9",
                                      // Shorter than a word, and ending in the second one,
                                      // with one byte that is no plain character.
                                      "aB", "Ab", "ab-", "e\xE9", "abcdefghI", "abcdefghi",
                                      "abcdefgh-", "abcdefg\xE9z"};
    for (int i = 0; i < 300; ++i) {
        std::string t;
        for (size_t n = rng() % 7; n > 0; --n)
            t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    // Longer texts, plain ones padded with blanks as fields are and ones
    // with a capital, an accent or a sign at any place (plain keys are told
    // eight bytes at a time).
    const std::string others = "AZ-\xE9\x7F";
    for (int i = 0; i < 120; ++i) {
        std::string t;
        for (size_t n = 7 + rng() % 32; n > 0; --n)
            t += alphabet[rng() % alphabet.size()];
        if (i % 2 == 0) t[rng() % t.size()] = others[rng() % others.size()];
        if (i % 3 == 0) t += std::string(rng() % 4, ' ');
        texts.push_back(t.substr(0, 40));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Lcid);
        auto collator = TKeyCollator::Make(c.Lcid, 1252, 1252);
        ASSERT_NE(collator, nullptr);
        // 40 bytes, zero-filled after the text, or with bytes that are no
        // plain characters after its zero (which ends it).
        auto key = [](const std::string& t, bool junk = false) {
            std::vector<uint8_t> k(40, 0);
            std::copy(t.begin(), t.end(), k.begin());
            for (size_t i = t.size() + 1; junk && i < k.size(); ++i)
                k[i] = uint8_t(0xC0 + i);
            return k;
        };
        EXPECT_EQ(collator->IsPlain(key("name0001").data(), 40), c.Plain);
        EXPECT_FALSE(collator->IsPlain(key("Name0001").data(), 40));
        for (size_t i = 0; i < texts.size(); ++i) {
            for (size_t j = 0; j < texts.size(); j += 7) {
                const std::string& a = texts[i];
                const std::string& b = texts[(i + j) % texts.size()];
                const int expected = nls::CompareLocale(c.Lcid, 1252, false, a, b);
                const std::vector<uint8_t> ka = key(a), kb = key(b, j % 2 == 1);
                ASSERT_EQ(collator->Compare(ka.data(), kb.data(), 40, false), expected)
                    << "'" << a << "' '" << b << "'";
                ASSERT_EQ(collator->Compare(kb.data(), ka.data(), 40, true), -expected)
                    << "'" << b << "' '" << a << "'";
                ASSERT_EQ(collator->Compare(ka.data(), kb.data(), 21, false),
                          nls::CompareLocale(c.Lcid, 1252, false, a.substr(0, 21), b.substr(0, 21)))
                    << "'" << a << "' '" << b << "', 21 bytes";
                ASSERT_EQ(collator->Compare(ka.data(), kb.data(), 12, false),
                          nls::CompareLocale(c.Lcid, 1252, false, a.substr(0, 12), b.substr(0, 12)))
                    << "'" << a << "' '" << b << "', 12 bytes";
                std::vector<uint8_t> sa, sb;
                collator->AppendSortKey(
                    ka.data(), 40,
                    collator->IsPlain(ka.data(), 40) && collator->IsPlain(kb.data(), 40), sa);
                collator->AppendSortKey(
                    kb.data(), 40,
                    collator->IsPlain(ka.data(), 40) && collator->IsPlain(kb.data(), 40), sb);
                const int bytes =
                    std::lexicographical_compare(sa.begin(), sa.end(), sb.begin(), sb.end())
                        ? -1
                        : (sa == sb ? 0 : 1);
                ASSERT_EQ(bytes, expected) << "sort keys of '" << a << "' '" << b << "'";
            }
        }
    }
}

// Many duplicate keys spread over several leaves: a search for (key, record)
// finds the entry even when the equal keys go on in following leaves.
TEST(IndexSearch, DuplicatesAcrossLeaves) {
    TIndexEnv env;
    env.File->AddTag("CODE", "T", 0);
    TDriver d = env.Driver();
    for (int i = 0; i < 600; ++i)
        d.Append(env.Table.Make(i % 3 == 0 ? "aaaa" : "bbbb", i));
    std::vector<uint8_t> key = KeyOf(*env.File, env.Table.Make("aaaa", 0));
    for (int32_t r : {1, 4, 301, 598}) {
        EXPECT_EQ(env.File->LocateKey(r, key.data()), 0) << r;
        EXPECT_EQ(env.File->CurrentRecNo(), r);
    }
    // A record whose key is different is not found with this key.
    EXPECT_NE(env.File->LocateKey(2, key.data()), 0);
    // Any record: the first entry with the key.
    EXPECT_EQ(env.File->LocateKey(-2, key.data()), 0);
    EXPECT_EQ(env.File->CurrentRecNo(), 1);
    // Smaller than every key: entry 0 of the leftmost leaf, result < 0.
    std::vector<uint8_t> small = KeyOf(*env.File, env.Table.Make("AAAA", 0));
    EXPECT_LT(env.File->LocateKey(-2, small.data()), 0);
    EXPECT_EQ(env.File->CurrentRecNo(), 1);
    // Greater than every key: after the last entry.
    std::vector<uint8_t> big = KeyOf(*env.File, env.Table.Make("zzzz", 0));
    EXPECT_GT(env.File->LocateKey(-2, big.data()), 0);
    EXPECT_EQ(env.File->CurrentRecNo(), -1);
}

TEST(IndexSearch, EmptyTag) {
    for (const char* name : {"e.mdx", "e.ndx"}) {
        TIndexEnv env(name);
        env.File->AddTag("NUM", "T", 0);
        std::vector<uint8_t> key = KeyOf(*env.File, env.Table.Make("", 1));
        EXPECT_GT(env.File->LocateKey(-2, key.data()), 0) << name;
        EXPECT_EQ(env.File->CurrentRecNo(), -1);
        EXPECT_FALSE(env.File->SeekKey(key.data(), 1));
    }
}

TEST(IndexSearch, SeekModes) {
    TIndexEnv env;
    env.File->AddTag("NUM", "T", 0);
    TDriver d = env.Driver();
    for (int v : {10, 20, 20, 30})
        d.Append(env.Table.Make("", v));
    auto key = [&](int v) { return KeyOf(*env.File, env.Table.Make("", v)); };
    struct Case {
        int Key, Mode;
        bool Found;
        int32_t RecNo; // where the tag stands afterwards
    };
    const Case cases[] = {
        {20, 0, true, 2}, {25, 0, false, 1}, {25, 1, true, 4}, {20, 1, true, 2},  {20, 2, true, 4},
        {10, 2, true, 2}, {30, 2, false, 1}, {5, 2, true, 1},  {35, 1, false, 1}, {20, 3, false, 1},
    };
    for (const Case& c : cases) {
        env.File->MoveFirst();
        ASSERT_TRUE(env.File->MoveNext());
        std::vector<uint8_t> k = key(c.Key);
        EXPECT_EQ(env.File->SeekKey(k.data(), c.Mode), c.Found) << c.Key << " mode " << c.Mode;
        // A failed seek leaves the position where it was (record 1).
        EXPECT_EQ(env.File->CurrentRecNo(), c.RecNo) << c.Key << " mode " << c.Mode;
    }
}

TEST(IndexSearch, PositionOnRecord) {
    TIndexEnv env;
    env.File->AddTag("NAME", "T", 0);
    TDriver d = env.Driver();
    for (const char* s : {"m", "c", "x", "c", "a"})
        d.Append(env.Table.Make(s, 0));
    env.File->PositionOnRecord(4);
    EXPECT_EQ(env.File->CurrentRecNo(), 4);
    EXPECT_TRUE(env.File->MoveNext());
    EXPECT_EQ(env.File->CurrentRecNo(), 1);
    env.File->PositionOnRecord(99); // no such record: the position stays
    EXPECT_EQ(env.File->CurrentRecNo(), 1);
}

} // namespace
} // namespace idxtest
