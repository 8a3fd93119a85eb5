/*
 * Checks the language driver table and the lookups built on it: id to code page and locale, code
 * page and locale to id or driver name, and a name back to an id or a code page. Further tests
 * cover text conversion between code pages, the defaults derived from the machine's locale, and
 * the text of .cpg files. Most lookups run as parameterized suites, with one row per case. The
 * defaults live in one shared object, so tests that replace the locale facts rebuild it
 * afterwards, then restore the facts and rebuild again.
 */
#include "engine/files/dbf_lang.h"

#include "platform/nls/nls.h"
#include "platform/rtl/rtl_sysutils.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using dbf::LanguageDriverName;
using dbf::LanguageIdFor;
using dbf::LanguageIdFromName;

TEST(DbfLangTable, EntriesAndGroups) {
    EXPECT_EQ(dbf::CodePageOfLanguageId(0x00), 0);
    EXPECT_EQ(dbf::LocaleOfLanguageId(0x00), 0u);
    EXPECT_EQ(dbf::CodePageOfLanguageId(0x0E), 850);
    EXPECT_EQ(dbf::LocaleOfLanguageId(0x0E), 0x040Cu);
    EXPECT_EQ(dbf::CodePageOfLanguageId(0x7A), 936);
    // The table hands out the locale with its bits above the low 16 intact; it is LanguageIdFor
    // that drops them before matching.
    EXPECT_EQ(dbf::LocaleOfLanguageId(0x7A), 0x21004u);
    EXPECT_EQ(dbf::CodePageOfLanguageId(0x8E), 868);
    EXPECT_EQ(dbf::CodePageOfLanguageId(0x30), 0); // not listed
    EXPECT_STREQ(dbf::LanguageEntry(0x12).NamePart, "IT1");
    EXPECT_STREQ(dbf::LanguageEntry(0x61).NamePart, "DE");

    // Id 0 belongs to neither family, so a false answer from one of these functions does not imply
    // a true one from the other.
    EXPECT_FALSE(dbf::IsDBaseLanguageId(0x00));
    EXPECT_FALSE(dbf::IsFoxProLanguageId(0x00));
    EXPECT_TRUE(dbf::IsFoxProLanguageId(0x04));
    EXPECT_TRUE(dbf::IsDBaseLanguageId(0x05));
    EXPECT_TRUE(dbf::IsDBaseLanguageId(0x5D));
    EXPECT_TRUE(dbf::IsFoxProLanguageId(0x5E));
    EXPECT_TRUE(dbf::IsFoxProLanguageId(0xFF));
}

struct IdForCase {
    int CodePage;
    uint32_t Locale;
    // A preference between the two families, not a filter: 437 with 0x0409 gives 0x1B when false
    // and 0x01 when true, but an entry of the other family is still taken when it is the better
    // match.
    bool Fox;
    uint8_t Expected;
};

class DbfLangIdFor : public ::testing::TestWithParam<IdForCase> {};

TEST_P(DbfLangIdFor, Chooses) {
    const IdForCase& c = GetParam();
    // The casts make a mismatch print as numbers, since a uint8_t would be streamed as a
    // character. The code page goes out before std::hex so that it stays decimal in the message.
    EXPECT_EQ(int(LanguageIdFor(c.CodePage, c.Locale, c.Fox)), int(c.Expected))
        << c.CodePage << " " << std::hex << c.Locale << " fox " << c.Fox;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbfLangIdFor,
    ::testing::Values(
        // No entry has 1252 with French: any code page; 0x0D and 0x0E match, the last wins.
        IdForCase{1252, 0x040C, false, 0x0E},
        // Only a FoxPro entry has 1252 with German: it wins even with dBase preferred.
        IdForCase{1252, 0x0407, false, 0x61}, IdForCase{437, 0x0409, false, 0x1B},
        IdForCase{437, 0x0409, true, 0x01}, IdForCase{1252, 0x0809, false, 0x58},
        IdForCase{1252, 0x0809, true, 0x03}, IdForCase{866, 0x0419, false, 0x26},
        IdForCase{866, 0x0419, true, 0x65}, IdForCase{1251, 0x0419, false, 0xC9},
        IdForCase{850, 0x040C, false, 0x0E},
        // Sort-order bits above the low 16 are dropped.
        IdForCase{850, 0x1040C, false, 0x0E}, IdForCase{932, 0x0411, false, 0x56},
        IdForCase{932, 0x0411, true, 0x7B}, IdForCase{1252, 0x0000, false, 0x57},
        // Afrikaans: no entry with any code page.
        IdForCase{1252, 0x0436, false, 0x00}),
    [](const auto& i) {
        // googletest needs a distinct name for each case, and some differ only in the preference,
        // such as 437 with 0x0409, so all three values go into the name.
        return kt::ParamName({"cp" + std::to_string(i.param.CodePage), kt::HexName(i.param.Locale),
                              i.param.Fox ? "fox" : "dbase"});
    });

struct NameCase {
    int CodePage;
    uint32_t Locale;
    bool Fox;
    const char* Expected;
};

class DbfLangDriverName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DbfLangDriverName, Builds) {
    const NameCase& c = GetParam();
    EXPECT_EQ(LanguageDriverName(c.CodePage, c.Locale, c.Fox), c.Expected);
}

// In these names code page 1252 is spelled WIN and others by number. The dBase forms put the code
// page before the language letters, the FoxPro forms after them. Where no id is found the name is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbfLangDriverName,
    ::testing::Values(
        NameCase{437, 0x0409, false, "DB437US0"}, NameCase{1252, 0x0809, false, "DBWINWE0"},
        NameCase{1251, 0x0419, false, "DB1251RU0"}, NameCase{850, 0x040C, false, "DB850FR0"},
        // The fallback id is 0x0E, so the name is that of code page 850.
        NameCase{1252, 0x040C, false, "DB850FR0"}, NameCase{868, 0x0402, false, "BGDB868"},
        NameCase{1252, 0x0407, true, "FOXDEWIN"}, NameCase{850, 0x0414, true, "FOXNO850"},
        NameCase{1252, 0x0436, false, ""}, NameCase{1234, 0x0436, true, ""}),
    [](const auto& i) {
        return kt::ParamName({"cp" + std::to_string(i.param.CodePage), kt::HexName(i.param.Locale),
                              i.param.Fox ? "fox" : "dbase"});
    });

struct FromNameCase {
    // A std::string rather than a char pointer, because one case carries zero bytes that a pointer
    // would cut off.
    std::string Name;
    uint8_t Expected;
};

class DbfLangIdFromName : public ::testing::TestWithParam<FromNameCase> {};

TEST_P(DbfLangIdFromName, Finds) {
    const FromNameCase& c = GetParam();
    EXPECT_EQ(int(LanguageIdFromName(c.Name)), int(c.Expected)) << c.Name;
}

// An unknown but well-formed name gives 0: DB999XX0 has a numeric code page without an entry,
// DBWINZZ0 a known code page with unknown letters. Text that is not a number where the code page
// belongs raises instead, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbfLangIdFromName,
    ::testing::Values(FromNameCase{"DBWINUS0", 0x57}, FromNameCase{"DB437US0", 0x1B},
                      FromNameCase{"DBWINWE0", 0x58}, FromNameCase{"DB850FR0", 0x0E},
                      FromNameCase{"DB866RU0", 0x26}, FromNameCase{"DB1251RU0", 0xC9},
                      FromNameCase{"DB10007RU0", 0x96}, FromNameCase{"DBHEBREW", 0x7D},
                      FromNameCase{"BGDB868", 0x8E}, FromNameCase{"FOXDEWIN", 0x61},
                      FromNameCase{"FOXNO850", 0x60},
                      // As stored: padded with zero bytes.
                      FromNameCase{std::string("DBWINUS0\0\0\0", 11), 0x57},
                      FromNameCase{"DB999XX0", 0x00}, FromNameCase{"DBWINZZ0", 0x00}),
    [](const auto& i) {
        // The padded DBWINUS0 loses its zeros through c_str() and then reads like the first case,
        // so the index is what keeps the two names apart.
        return kt::ParamName({i.param.Name.c_str(), std::to_string(i.index)});
    });

TEST(DbfLangIdFromNameTest, CodePageTextNotANumber) {
    struct Bad {
        const char* Name;
        const char* Message;
    };
    // The message quotes the piece taken as the code page: DBXYZUS0 without its first two and last
    // three characters leaves XYZ, and FOXDEABC without its first five leaves ABC. A partly
    // numeric piece such as 4X7 is refused whole.
    for (const Bad& b : {Bad{"DBXYZUS0", "'XYZ' is not a valid integer value"},
                         Bad{"DB", "'' is not a valid integer value"},
                         Bad{"FOXDEABC", "'ABC' is not a valid integer value"},
                         Bad{"DB4X7US0", "'4X7' is not a valid integer value"}}) {
        try {
            LanguageIdFromName(b.Name);
            ADD_FAILURE() << b.Name << " was accepted";
        } catch (const rtl::EConvertError& e) {
            EXPECT_STREQ(e.what(), b.Message) << b.Name;
        }
    }
}

// Every name the engine writes into a dBase VII header must read back as the
// id and the code page it was written for.
TEST(DbfLangNamesTest, DriverNamesReadBack) {
    int names = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int id = 1; id < 256; ++id) {
        const int cp = dbf::CodePageOfLanguageId(uint8_t(id));
        const uint32_t locale = dbf::LocaleOfLanguageId(uint8_t(id));
        if (cp == 0) continue;
        const std::string name = LanguageDriverName(cp, locale, false);
        // The name is checked against this id, not the loop's, because several ids can serve one
        // code page and locale: for 437 with 0x0409 the dBase preference yields 0x1B, although
        // 0x01 exists too.
        const uint8_t chosen = LanguageIdFor(cp, locale, false);
        if (chosen == 0) {
            // 0x7A's locale 0x21004 reduces to 0x1004, which no entry has.
            EXPECT_EQ(name, "") << std::hex << id;
            continue;
        }
        EXPECT_EQ(int(LanguageIdFromName(name)), int(chosen)) << name;
        EXPECT_EQ(dbf::CodePageFromLanguageName(name), dbf::CodePageOfLanguageId(chosen)) << name;
        ++names;
    }
    // Guards against a loop that skipped every id and so checked nothing.
    EXPECT_GT(names, 0);
}

// Unlike LanguageIdFromName, this lookup answers 0 for an unreadable code page: DBXYZUS0 gives 0
// here but raises EConvertError there.
struct CodePageNameCase {
    std::string Name;
    int Expected;
};

class DbfLangCodePageFromName : public ::testing::TestWithParam<CodePageNameCase> {};

TEST_P(DbfLangCodePageFromName, Reads) {
    const CodePageNameCase& c = GetParam();
    EXPECT_EQ(dbf::CodePageFromLanguageName(c.Name), c.Expected) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbfLangCodePageFromName,
    ::testing::Values(CodePageNameCase{"DBWINUS0", 1252}, CodePageNameCase{"DBHEBREW", 1255},
                      CodePageNameCase{"DB437US0", 437}, CodePageNameCase{"DB1251RU0", 1251},
                      CodePageNameCase{"DB10029CZ0", 10029}, CodePageNameCase{"FOXDEWIN", 1252},
                      CodePageNameCase{"FOXNO850", 850}, CodePageNameCase{"FOXNOXYZ", 0},
                      CodePageNameCase{"BGDB868", 868}, CodePageNameCase{"DBXYZUS0", 0},
                      CodePageNameCase{"", 0}, CodePageNameCase{"ABCDEFGH", 0},
                      CodePageNameCase{std::string("DB437US0\0junk", 13), 437}),
    [](const auto& i) {
        return kt::ParamName({i.param.Name.c_str(), std::to_string(i.index)});
    });

TEST(DbfLangTranslateTest, InPlaceAndLengths) {
    char text[] = "caf\x82 \x81";
    // Length -1 means the text ends at its zero byte. The result, 6, leaves that byte out, and
    // source and destination may be the same buffer.
    EXPECT_EQ(dbf::TranslateCodePage(850, 1252, text, -1, text), 6);
    EXPECT_STREQ(text, "caf\xE9 \xFC");

    char dest[4] = {'x', 'x', 'x', 'x'};
    // Only the two bytes asked for are converted and no terminator is added, so the last two x
    // stay.
    EXPECT_EQ(dbf::TranslateCodePage(1252, 850, "\xE9\xE9\xE9", 2, dest), 2);
    EXPECT_EQ(std::string(dest, 4), "\x82\x82xx");

    EXPECT_EQ(dbf::TranslateCodePage(1252, 850, nullptr, 3, dest), 0);
    EXPECT_EQ(dbf::TranslateCodePage(1252, 850, "abc", 3, nullptr), 0);
}

TEST(DbfLangTranslateTest, EqualCodePagesCopy) {
    char dest[4] = {};
    EXPECT_EQ(dbf::TranslateCodePage(850, 850, "\x82\xC9\x01", 3, dest), 3);
    EXPECT_EQ(std::string(dest, 3), "\x82\xC9\x01");
}

// Texts longer than 1024 characters convert whole, in both directions.
TEST(DbfLangTranslateTest, NoLengthLimit) {
    std::string text;
    // Alternating bytes make a character lost or doubled at a block boundary shift the rest and
    // show up in the comparison.
    for (int i = 0; i < 3000; ++i)
        text += (i % 2) ? '\x82' : 'a';
    std::string expected = text;
    for (char& c : expected)
        if (c == '\x82') c = '\xE9';
    EXPECT_EQ(dbf::TranslateCodePage(850, 1252, text.data(), int(text.size()), text.data()), 3000);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(dbf::TranslateCodePage(1252, 850, std::string(4000, '\xFC')),
              std::string(4000, '\x81'));
}

TEST(DbfLangTranslateTest, MultiByteTextKeepsItsLength) {
    // Two Shift-JIS characters (4 bytes) become two '?': the rest is zeroed.
    char jp[] = "\x93\xFA\x96\x7B";
    EXPECT_EQ(dbf::TranslateCodePage(932, 1252, jp, 4, jp), 4);
    EXPECT_EQ(std::string(jp, 4), std::string("??\0\0", 4));
    // Three Cyrillic letters need 6 bytes in Shift-JIS; only whole ones fit in 3.
    char ru[] = "\xC6\xC6\xC6";
    // Each letter becomes the two bytes 84 47, so the second would need bytes 3 and 4. It is left
    // out whole, byte 3 is zeroed, and the result is still the full length 3.
    EXPECT_EQ(dbf::TranslateCodePage(1251, 932, ru, 3, ru), 3);
    EXPECT_EQ(std::string(ru, 3), std::string("\x84\x47\0", 3));
}

struct GlobalsCase {
    nls::LocaleFacts Facts;
    uint8_t DefaultLanguageId;
};

class DbfLangGlobals : public ::testing::TestWithParam<GlobalsCase> {
  protected:
    void TearDown() override {
        // The facts go back first, because the rebuild that follows reads them. TearDown also runs
        // when a check in the test has failed.
        nls::ResetLocaleFacts();
        dbf::ResetDbfGlobals();
    }
};

TEST_P(DbfLangGlobals, FollowTheLocale) {
    const GlobalsCase& c = GetParam();
    nls::SetLocaleFacts(c.Facts);
    dbf::ResetDbfGlobals();
    const dbf::TDbfGlobals& g = dbf::DbfGlobals();
    EXPECT_EQ(g.DefaultCodePage, c.Facts.AnsiCodePage);
    EXPECT_EQ(int(g.DefaultLanguageId), int(c.DefaultLanguageId));
    EXPECT_TRUE(g.CurrencyAsBCD);
    EXPECT_EQ(&g, &dbf::DbfGlobals());
}

// The default id follows the ANSI code page, not the OEM one: for {1252, 437, 0x0409} a lookup by
// 437 would give 0x1B, but 0x37 is expected.
INSTANTIATE_TEST_SUITE_P(
    Locales, DbfLangGlobals,
    ::testing::Values(GlobalsCase{{1252, 850, 0x040C}, 0x0E},
                      GlobalsCase{{1252, 850, 0x0407}, 0x61},
                      // en-US: no 1252 entry; 0x1B and 0x37 have the locale, the last wins.
                      GlobalsCase{{1252, 437, 0x0409}, 0x37},
                      GlobalsCase{{1251, 866, 0x0419}, 0xC9}, GlobalsCase{{932, 932, 0x0411}, 0x56},
                      GlobalsCase{{1252, 850, 0x0436}, 0x00}),
    [](const auto& i) {
        const nls::LocaleFacts& f = i.param.Facts;
        return kt::ParamName({"cp" + std::to_string(f.AnsiCodePage), std::to_string(f.OemCodePage),
                              kt::HexName(f.Lcid)});
    });

TEST(DbfLangGlobalsTest, FrenchMachine) {
    nls::SetLocaleFacts({1252, 850, 0x040C});
    dbf::ResetDbfGlobals();
    dbf::TDbfGlobals& g = dbf::DbfGlobals();
    // A new table there declares code page 850.
    EXPECT_EQ(dbf::CodePageOfLanguageId(g.DefaultLanguageId), 850);
    EXPECT_TRUE(g.CodePageInstalled(850));
    EXPECT_TRUE(g.CodePageInstalled(1252));
    EXPECT_FALSE(g.CodePageInstalled(895));
    // The call both returns the new id and stores it, moving the default from 0x0E to 0x0D, so the
    // code page 850 check has to come before it.
    EXPECT_EQ(g.ChooseDefaultLanguage(437), 0x0D);
    EXPECT_EQ(g.DefaultLanguageId, 0x0D);
    EXPECT_FALSE(g.ComputerName.empty());
    EXPECT_LE(g.ComputerName.size(), 16u);
    EXPECT_EQ(g.ComputerNameLength, int(g.ComputerName.size()));
    // A plain TEST has no TearDown, so it restores the facts itself. The checks above are EXPECTs,
    // which carry on after a failure and let these lines run.
    nls::ResetLocaleFacts();
    dbf::ResetDbfGlobals();
}

// The texts of .cpg files that shapefile tools and users write.
TEST(DbfLangCpgText, NamesTheCodePage) {
    // ISO 8859 part n maps to 28590 + n, so part 15 gives 28605, also when the digits run together
    // as in 885915. Case, surrounding blanks and a UTF-8 byte order mark do not matter. Text that
    // names no code page gives 0, as do a bare prefix and a number with trailing letters.
    struct Case {
        const char* Text;
        int CodePage;
    } cases[] = {
        {"850", 850},
        {"1252\r\n", 1252},
        {"  65001 ", 65001},
        {"CP1252", 1252},
        {"cp 866", 866},
        {"ANSI 1252", 1252},
        {"OEM 850", 850},
        {"Windows-1251", 1251},
        {"IBM437", 437},
        {"UTF-8", 65001},
        {"utf8\n", 65001},
        {"\xEF\xBB\xBFUTF-8", 65001},
        {"ISO-8859-1", 28591},
        {"iso 8859-15", 28605},
        {"ISO8859-2", 28592},
        {"88591", 28591},
        {"885915", 28605},
        {"LATIN1", 28591},
        {"", 0},
        {"bogus", 0},
        {"ISO-8859-12", 0},
        {"CP", 0},
        {"12x", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dbf::CodePageFromCpgText(c.Text), c.CodePage) << '"' << c.Text << '"';
}

} // namespace

// A table object keeps a reference to the globals from its construction; a
// rebuild must neither leave it dangling nor keep the old facts behind it.
TEST(DbfLangGlobalsReset, ReferencesStayValid) {
    // Taken before the facts change, so the checks below show both that the address survives the
    // rebuild and that the old reference sees the new values.
    const dbf::TDbfGlobals& held = dbf::DbfGlobals();
    nls::SetLocaleFacts({1251, 866, 0x0419});
    dbf::ResetDbfGlobals();
    EXPECT_EQ(&held, &dbf::DbfGlobals());
    EXPECT_EQ(held.DefaultCodePage, 1251);
    nls::ResetLocaleFacts();
    dbf::ResetDbfGlobals();
    EXPECT_EQ(held.DefaultCodePage, nls::GetACP());
}
