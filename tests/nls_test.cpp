/*
 * Checks code page conversion, case mapping, collation and locale lookup in nls against fixed
 * expected bytes and numbers. Most checks are table driven: a row struct feeds a parameterized
 * suite whose one test body runs for each row, and the row also supplies the test's name. Plain
 * tests cover what does not fit a row, such as length limits, in-place work and long texts. Text
 * is spelled as byte escapes, so expected values do not depend on the encoding of the source. The
 * locale facts are shared by the whole process, and the one test that overrides them also resets
 * them.
 */
#include "platform/nls/nls.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Spells bytes as two hex digits and a space each, so "\xE9t" becomes "E9 74 ". A failed
// comparison then prints readable bytes instead of text in a code page the terminal may not show.
std::string Hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Reading each char as unsigned keeps the index in range: a signed 0xE9 is negative, and its
    // shifted value would index before the start of digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// One conversion row. Name becomes part of the test name, so it must be unique in the suite and
// hold only letters, digits and underscores. Input and Expected are built from literals, so a zero
// byte in a literal would end the text there.
struct ConversionCase {
    const char* Name;
    int From;
    int To;
    std::string Input;
    std::string Expected;
};

// The fixture holds no state; it only ties the suite name to its row type. The same goes for the
// other parameterized fixtures below.
class NlsConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(NlsConversion, ConvertsLikeWindows) {
    const ConversionCase& c = GetParam();
    EXPECT_EQ(Hex(nls::ConvertCodePage(c.From, c.To, c.Input)), Hex(c.Expected));
}

// 65001 is UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, NlsConversion,
    ::testing::Values(
        ConversionCase{"OemToAnsiAccents", 850, 1252, "caf\x82 \x81", "caf\xE9 \xFC"},
        ConversionCase{"AnsiToOemAccents", 1252, 850, "caf\xE9 \xFC", "caf\x82 \x81"},
        ConversionCase{"EuroHasNoOemByte", 1252, 850, "\x80", "?"},
        ConversionCase{"EuroIn858", 1252, 858, "\x80", "\xD5"},
        ConversionCase{"BoxDrawingHasNoAnsiByte", 850, 1252, "\xC9\xCD\xBB", "???"},
        ConversionCase{"BoxDrawingToUtf8", 850, 65001, "\xC9\xCD", "\xE2\x95\x94\xE2\x95\x90"},
        ConversionCase{"Utf8ToBoxDrawing", 65001, 437, "\xE2\x95\x94", "\xC9"},
        ConversionCase{"EuroToUtf8", 1252, 65001, "\x80", "\xE2\x82\xAC"},
        ConversionCase{"Utf8ToAnsi", 65001, 1252, "\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},
        // DOS code pages keep the ASCII control bytes (0x1A ends table files).
        ConversionCase{"OemControlBytes", 850, 1252, "\x1A\x1C\x7F", "\x1A\x1C\x7F"},
        ConversionCase{"OemControlBytesToUtf8", 437, 65001, "\x1A\x1C\x7F", "\x1A\x1C\x7F"},
        ConversionCase{"ShiftJisControlBytes", 932, 1252, "\x1A\x1C\x7F", "\x1A\x1C\x7F"},
        ConversionCase{"AnsiControlBytesToShiftJis", 1252, 932, "\x1A\x1C\x7F", "\x1A\x1C\x7F"},
        ConversionCase{"ShiftJisToUtf8", 932, 65001, "\x93\xFA\x96\x7B",
                       "\xE6\x97\xA5\xE6\x9C\xAC"},
        ConversionCase{"ShiftJisToAnsi", 932, 1252,
                       "\x93\xFA\x96\x7B"
                       "A",
                       "??A"},
        ConversionCase{"CyrillicToOem", 1251, 866, "\xC6\xE6", "\x86\xA6"},
        ConversionCase{"CentralEuropeanToOem", 1250, 852, "\xB3\xA3", "\x88\x9D"},
        ConversionCase{"UndefinedByteToUtf8", 1253, 65001, "\xD2", "\xEF\xBF\xBD"},
        ConversionCase{"UndefinedByteToAnsi", 1253, 1252, "\xD2", "?"},
        // Decoded text is precomposed: e + combining grave becomes one character.
        ConversionCase{"CombiningMarksCompose", 1258, 1252, "e\xCC", "\xE8"},
        // Code pages without a converter leave the bytes as they are.
        ConversionCase{"KamenickyNotInstalled", 895, 1252, "\x87\x80", "\x87\x80"},
        ConversionCase{"EqualCodePages", 850, 850, "\x82\xC9", "\x82\xC9"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(NlsConversionTest, Utf8BoundaryFunctions) {
    EXPECT_EQ(nls::ToUtf8(1252, "\xE9t\xE9 \x80"), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
    // The euro sign has no byte in 850, so it becomes a question mark while the accented letters
    // around it still convert.
    EXPECT_EQ(nls::FromUtf8(850, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"), "\x82t\x82 ?");
    // Invalid UTF-8 becomes one substitute, not a crash or a dropped text.
    EXPECT_EQ(nls::FromUtf8(1252, "a\xFF"
                                  "b"),
              "a?b");
    // No converter exists for 895, so the byte comes back unchanged. The result of ToUtf8 is then
    // not valid UTF-8, which callers have to expect for such code pages.
    EXPECT_EQ(nls::ToUtf8(895, "\x87"), "\x87");
}

// Every defined byte of the single-byte code pages survives a trip through
// UTF-8, and ASCII is itself.
TEST(NlsConversionTest, SingleByteCodePagesRoundTrip) {
    for (int cp : {437, 850, 852, 857, 866, 737, 862, 720, 874, 1250, 1251, 1252, 1253, 1254, 1255,
                   1256, 10000}) {
        for (int b = 0; b < 256; ++b) {
            // The count-and-char constructor keeps byte 0 as a one-byte string; building it from a
            // C string would give an empty one.
            const std::string byte(1, static_cast<char>(b));
            const std::string utf8 = nls::ToUtf8(cp, byte);
            // Bytes below 0x80 must equal their own UTF-8 form, control bytes included. The loop
            // then moves on, so the way back is tested for the upper half only.
            if (b < 0x80) {
                EXPECT_EQ(utf8, byte) << cp << " byte " << b;
                continue;
            }
            // These three bytes are U+FFFD, the replacement character. A byte that decodes to it
            // has lost its identity and cannot come back, so it is left out of the round trip.
            if (utf8 == "\xEF\xBF\xBD") continue; // undefined in this code page
            // This also demands that no two defined bytes of a code page decode to the same
            // character, since only one of them could be restored.
            EXPECT_EQ(Hex(nls::FromUtf8(cp, utf8)), Hex(byte)) << cp << " byte " << b;
        }
    }
}

TEST(NlsConversionTest, LongTextsConvertWhole) {
    // Text this long would show a tail lost, or a two-byte character split, where a converter
    // works through a buffer of limited size.
    const std::string oem(5000, '\x82');
    EXPECT_EQ(nls::ConvertCodePage(850, 1252, oem), std::string(5000, '\xE9'));

    std::string sjis;
    for (int i = 0; i < 3000; ++i)
        sjis += "\x93\xFA\x96\x7B";
    const std::string utf8 = nls::ConvertCodePage(932, 65001, sjis);
    // Each round adds two characters, four bytes in Shift-JIS and three bytes per character in
    // UTF-8. So 12000 bytes grow to 18000.
    EXPECT_EQ(utf8.size(), 6u * 3000);
    EXPECT_EQ(nls::ConvertCodePage(65001, 932, utf8), sjis);
}

TEST(NlsConversionTest, ConvertIntoWritesWholeCharactersOnly) {
    char dest[8] = {};
    // Each Cyrillic letter takes two bytes in Shift-JIS: only one fits in 3.
    EXPECT_EQ(nls::ConvertCodePageInto(1251, 932, "\xC6\xC6\xC6", dest, 3), 2u);
    // Only the two bytes reported as written are compared; the third byte of the room offered is
    // not part of the result.
    EXPECT_EQ(Hex(std::string(dest, 2)), Hex("\x84\x47"));
    // In place.
    char text[] = "caf\x82";
    // Source and destination are the same four bytes. The view leaves out the terminating zero,
    // which therefore stays in text[4] and lets the next line read text as a C string.
    EXPECT_EQ(nls::ConvertCodePageInto(850, 1252, std::string_view(text, 4), text, 4), 4u);
    EXPECT_EQ(std::string(text), "caf\xE9");
}

// One lower and upper pair, checked in both directions, so a row fits only where each byte maps
// back to the other. The unsigned fields can index the tables directly.
struct CaseCase {
    int CodePage;
    unsigned char Lower;
    unsigned char Upper;
};

class NlsCaseTables : public ::testing::TestWithParam<CaseCase> {};

TEST_P(NlsCaseTables, MapsBothWays) {
    const CaseCase& c = GetParam();
    EXPECT_EQ(nls::UpperTable(c.CodePage)[c.Lower], c.Upper);
    EXPECT_EQ(nls::LowerTable(c.CodePage)[c.Upper], c.Lower);
}

INSTANTIATE_TEST_SUITE_P(Pairs, NlsCaseTables,
                         ::testing::Values(CaseCase{1252, 'a', 'A'}, CaseCase{1252, 0xE9, 0xC9},
                                           CaseCase{1252, 0xFF, 0x9F}, // ÿ Ÿ
                                           CaseCase{1252, 0x9A, 0x8A}, // š Š
                                           CaseCase{1252, 0x9C, 0x8C}, // œ Œ
                                           CaseCase{850, 0x82, 0x90},  // é É
                                           CaseCase{850, 0x81, 0x9A},  // ü Ü
                                           CaseCase{850, 0x87, 0x80},  // ç Ç
                                           CaseCase{1250, 0xB3, 0xA3}, // ł Ł
                                           CaseCase{1251, 0xFF, 0xDF}, // я Я
                                           CaseCase{866, 0xA0, 0x80},  // а А
                                           CaseCase{1253, 0xE1, 0xC1}, // α Α
                                           CaseCase{932, 'z', 'Z'}),
                         [](const auto& i) {
                             // The code page alone would repeat, as 1252 has five rows, and gtest
                             // rejects duplicate names. Adding both bytes makes each name unique.
                             return kt::ParamName({"cp" + std::to_string(i.param.CodePage),
                                                   kt::HexName(i.param.Lower),
                                                   kt::HexName(i.param.Upper)});
                         });

TEST(NlsCaseTest, CharactersWithoutSingleByteCaseStay) {
    struct Stay {
        int CodePage;
        unsigned char Byte;
    };
    for (const Stay s : {Stay{1252, 0xDF}, // ß has no single upper-case letter
                         Stay{1252, 0xB5}, // µ: its capital is Greek
                         Stay{850, 0x98},  // ÿ: no Ÿ in 850
                         Stay{1252, 0xD7}, // ×
                         Stay{1252, '1'}}) {
        // The cast to int prints the byte as a number in a failure message rather than as a raw
        // character.
        EXPECT_EQ(nls::UpperTable(s.CodePage)[s.Byte], s.Byte) << s.CodePage << " " << int(s.Byte);
    }
    // Multi-byte code pages map ASCII only.
    EXPECT_EQ(nls::UpperTable(932)[0xE9], 0xE9);
    // An unknown code page maps ASCII only.
    EXPECT_EQ(nls::Upper(895, "ab\x87"), "AB\x87");
}

TEST(NlsCaseTest, StringFunctions) {
    EXPECT_EQ(nls::Upper(1252, "\xE9t\xE9 caf\xE9"), "\xC9T\xC9 CAF\xC9");
    EXPECT_EQ(nls::Lower(1252, "\xC9T\xC9"), "\xE9t\xE9");
    std::string s = "\x82t\x82";
    // The length counts bytes, so the third byte keeps its lower-case 0x82.
    nls::UpperInPlace(850, s.data(), 2); // only the first two bytes
    EXPECT_EQ(s, "\x90T\x82");
}

// The trail byte of a Shift-JIS character may be an ASCII letter: katakana
// "a" is 0x83 0x41. Case mapping must not turn it into another character.
TEST(NlsCaseTest, DoubleByteCharactersStayWhole) {
    // The literal is split because B is a hex digit: written together, the escape would run on as
    // \x41B. Byte 0x41 is also ASCII A, so mapping byte by byte would turn it into 0x61, while the
    // real B after the pair must still become b.
    EXPECT_EQ(Hex(nls::Lower(932, "\x83\x41"
                                  "B")),
              Hex("\x83\x41"
                  "b"));
    EXPECT_EQ(Hex(nls::Upper(932, "\x82\x61"
                                  "a")),
              Hex("\x82\x61"
                  "A"));
}

// One comparison row. Expected is the sign of A against B: -1, 0 or 1.
struct CollationCase {
    const char* Name;
    uint32_t Lcid;
    int CodePage;
    bool IgnoreCase;
    std::string A;
    std::string B;
    int Expected;
};

class NlsCollation : public ::testing::TestWithParam<CollationCase> {};

TEST_P(NlsCollation, Compares) {
    const CollationCase& c = GetParam();
    const int r = nls::CompareLocale(c.Lcid, c.CodePage, c.IgnoreCase, c.A, c.B);
    // Only the sign of the result counts: for 5 this gives 1 - 0 = 1, for -5 it gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.Expected);
    // Swapping the arguments must flip the sign, and equal texts must stay at 0; sorting relies on
    // that.
    const int back = nls::CompareLocale(c.Lcid, c.CodePage, c.IgnoreCase, c.B, c.A);
    EXPECT_EQ((back > 0) - (back < 0), -c.Expected);
}

// In the first two rows the words differ at letter 2 (o, ô) and letter 4 (é, e). From the front,
// letter 2 decides and A comes first; from the back, letter 4 decides and A comes last.
INSTANTIATE_TEST_SUITE_P(
    Cases, NlsCollation,
    ::testing::Values(
        // France sorts accents from the front, Canadian French from the back.
        CollationCase{"FrenchAccentsForward", 0x040C, 1252, false, "cot\xE9", "c\xF4te", -1},
        CollationCase{"CanadianAccentsBackward", 0x0C0C, 1252, false, "cot\xE9", "c\xF4te", 1},
        CollationCase{"AccentAfterBase", 0x040C, 1252, false, "cote", "cot\xE9", -1},
        CollationCase{"AccentBeforeNextLetter", 0x040C, 1252, false, "cot\xE9", "cotf", -1},
        CollationCase{"IgnoreCaseEqual", 0x040C, 1252, true, "abc", "ABC", 0},
        CollationCase{"CaseCountsOtherwise", 0x040C, 1252, false, "abc", "ABC", -1},
        CollationCase{"IgnoreCaseKeepsAccents", 0x040C, 1252, true, "abc",
                      "\xE1"
                      "bc",
                      -1},
        CollationCase{"IgnoreCaseAccentedCapitals", 0x040C, 1252, true, "\xE9t\xE9", "\xC9T\xC9",
                      0},
        // Swedish puts ö after z, German among the o.
        CollationCase{"SwedishOAfterZ", 0x041D, 1252, false, "\xF6", "z", 1},
        CollationCase{"GermanOBeforeZ", 0x0407, 1252, false, "\xF6", "z", -1},
        // The bytes are read in the given code page: 0x82 is é in 850.
        CollationCase{"DecodedFromOem", 0x040C, 850, false, "\x82", "f", -1},
        CollationCase{"CyrillicAlphabet", 0x0419, 1251, false, "\xE0", "\xE1", -1},
        CollationCase{"UnknownLocaleUsesRoot", 0x0A03, 1252, false, "a", "b", -1},
        CollationCase{"Equal", 0x0409, 1252, false, "same", "same", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

struct FactsCase {
    const char* Name;
    int Ansi;
    int Oem;
    uint32_t Lcid;
};

class NlsLocaleFacts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(NlsLocaleFacts, FromPosixName) {
    const FactsCase& c = GetParam();
    const nls::LocaleFacts f = nls::LocaleFactsForName(c.Name);
    EXPECT_EQ(f.AnsiCodePage, c.Ansi) << c.Name;
    EXPECT_EQ(f.OemCodePage, c.Oem) << c.Name;
    EXPECT_EQ(f.Lcid, c.Lcid) << c.Name;
}

// The encoding after the dot does not choose the code pages: ru_RU.KOI8-R still gives 1251 and
// 866. A modifier after @ can matter, as sr_RS@latin gives Central European pages. Empty, C, POSIX
// and unknown names share the values of en_US.
INSTANTIATE_TEST_SUITE_P(
    Names, NlsLocaleFacts,
    ::testing::Values(
        FactsCase{"fr_FR.UTF-8", 1252, 850, 0x040C}, FactsCase{"fr", 1252, 850, 0x040C},
        FactsCase{"fr_CA", 1252, 850, 0x0C0C}, FactsCase{"C", 1252, 437, 0x0409},
        FactsCase{"POSIX", 1252, 437, 0x0409}, FactsCase{"C.UTF-8", 1252, 437, 0x0409},
        FactsCase{"", 1252, 437, 0x0409}, FactsCase{"en_US.UTF-8", 1252, 437, 0x0409},
        FactsCase{"en_GB", 1252, 850, 0x0809}, FactsCase{"de_DE@euro", 1252, 850, 0x0407},
        FactsCase{"cs_CZ", 1250, 852, 0x0405}, FactsCase{"pl_PL", 1250, 852, 0x0415},
        FactsCase{"hu_HU", 1250, 852, 0x040E}, FactsCase{"ru_RU.KOI8-R", 1251, 866, 0x0419},
        FactsCase{"el_GR", 1253, 737, 0x0408}, FactsCase{"tr_TR", 1254, 857, 0x041F},
        FactsCase{"he_IL", 1255, 862, 0x040D}, FactsCase{"ar_SA", 1256, 720, 0x0401},
        FactsCase{"ja_JP.eucJP", 932, 932, 0x0411}, FactsCase{"zh_CN", 936, 936, 0x0804},
        FactsCase{"zh", 936, 936, 0x0804}, FactsCase{"zh_TW", 950, 950, 0x0404},
        FactsCase{"ko_KR", 949, 949, 0x0412}, FactsCase{"th_TH", 874, 874, 0x041E},
        FactsCase{"sr_RS@latin", 1250, 852, 0x241A}, FactsCase{"xx_YY", 1252, 437, 0x0409}),
    [](const auto& info) {
        // A gtest parameter name may not be empty, so the row with an empty locale name needs a
        // word of its own.
        std::string n = *info.param.Name ? info.param.Name : "Empty";
        // Dots, dashes and @ are not allowed in test names, so fr_FR.UTF-8 becomes fr_FR_UTF_8.
        // Rows that differ only in such characters would collide.
        std::replace_if(
            n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return n;
    });

// The starting values depend on the environment, so they are saved first and the reset is compared
// with them, not with constants. The checks in between are EXPECT, which carry on after a
// mismatch; an ASSERT could return before the reset and leave the override in place for later
// tests.
TEST(NlsLocaleFactsTest, OverrideAndReset) {
    const nls::LocaleFacts before = nls::CurrentLocaleFacts();
    nls::SetLocaleFacts({1251, 866, 0x0419});
    EXPECT_EQ(nls::GetACP(), 1251);
    EXPECT_EQ(nls::GetOEMCP(), 866);
    EXPECT_EQ(nls::GetUserDefaultLCID(), 0x0419u);
    nls::ResetLocaleFacts();
    EXPECT_EQ(nls::GetACP(), before.AnsiCodePage);
    EXPECT_EQ(nls::GetOEMCP(), before.OemCodePage);
    EXPECT_EQ(nls::GetUserDefaultLCID(), before.Lcid);
}

TEST(NlsLocaleFactsTest, CodePagesOfLocaleIds) {
    EXPECT_EQ(nls::LocaleAnsiCodePage(0x040C), 1252);
    EXPECT_EQ(nls::LocaleOemCodePage(0x040C), 850);
    EXPECT_EQ(nls::LocaleAnsiCodePage(0x0419), 1251);
    EXPECT_EQ(nls::LocaleOemCodePage(0x0419), 866);
    EXPECT_EQ(nls::LocaleAnsiCodePage(0x0411), 932);
    EXPECT_EQ(nls::LocaleAnsiCodePage(0x0404), 950);
    // 0x0A03 is no locale; 0x10000 resolves to the root only.
    EXPECT_EQ(nls::LocaleAnsiCodePage(0x0A03), 0);
    // The answer 0 means no ANSI code page is known for the id, so callers must test for it before
    // converting.
    EXPECT_EQ(nls::LocaleAnsiCodePage(0x10000), 0);
    EXPECT_TRUE(nls::LocaleSupported(0x040C));
    EXPECT_FALSE(nls::LocaleSupported(0x0A03));
}

TEST(NlsInstalledTest, CodePages) {
    const auto& list = nls::InstalledCodePages();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // The list may hold more code pages than these; the test only requires that these are present.
    for (int cp :
         {437, 720, 737, 850,  852,  857,  860,  861,  862,  863,  865,   866,   874,   932,
          936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 10000, 10006, 10007, 10029}) {
        EXPECT_TRUE(nls::CodePageInstalled(cp)) << cp;
    }
    // Mazovia, Kamenicky and Bulgarian MIK have no converter.
    for (int cp : {620, 867, 868, 895, 0, -1, 12345})
        EXPECT_FALSE(nls::CodePageInstalled(cp)) << cp;
    EXPECT_TRUE(nls::IsMultiByteCodePage(932));
    EXPECT_TRUE(nls::IsMultiByteCodePage(950));
    EXPECT_FALSE(nls::IsMultiByteCodePage(1252));
    // A code page without a converter is answered with false, just like a single-byte one, so
    // false does not prove that the code page is installed.
    EXPECT_FALSE(nls::IsMultiByteCodePage(895));
}

TEST(NlsComputerNameTest, HostNameCutTo16) {
    // The buffer is zeroed and its last byte kept from gethostname, which need not terminate a
    // name it cuts. The string built from it therefore always ends inside the buffer.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // A host name shorter than 16 bytes is kept whole, as substr stops at the end of the string.
    const std::string expected = std::string(host).substr(0, 16);
    EXPECT_EQ(nls::ComputerName(), expected);
}

} // namespace
