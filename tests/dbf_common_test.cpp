#include "engine/files/dbf_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <string>
#include <vector>

namespace {

using namespace dbf;

struct IntCase {
    int64_t Value;
    int Width;
    char Pad;
    const char* Expected;
};

// Numbers too wide for their field keep their low-order digits; the sign takes
// the place of a pad character or, with blank padding, of the leading digit.
TEST(FormatIntFixed, DigitsPaddingAndSign) {
    const IntCase cases[] = {
        {12345, 3, ' ', "345"},
        {-123, 3, ' ', "-23"},
        {-5, 3, ' ', " -5"},
        {120, 3, ' ', "120"},
        {0, 3, ' ', "  0"},
        {7, 1, ' ', "7"},
        {-7, 1, ' ', "-"},
        {-5, 3, '0', "-05"},
        {-123, 3, '0', "123"}, // the digits fill the width: the sign is lost
        {-7, 1, '0', "7"},
        {12, 10, '0', "0000000012"},
        {INT32_MIN, 11, ' ', "-2147483648"},
        {INT32_MIN, 10, ' ', "-147483648"},
        {INT32_MAX, 12, ' ', "  2147483647"},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Value << " width " << c.Width << " pad '" << c.Pad << "'");
        std::string out(static_cast<size_t>(c.Width) + 2, '#');
        FormatIntFixed(static_cast<int32_t>(c.Value), c.Width, c.Pad, out.data() + 1);
        // Exactly `width` bytes are written, nothing around them.
        EXPECT_EQ(out, "#" + std::string(c.Expected) + "#");
    }
    char untouched[2] = {'#', '#'};
    FormatIntFixed(5, 0, ' ', untouched);
    EXPECT_EQ(std::string(untouched, 2), "##");
}

TEST(FormatInt64Fixed, WideValues) {
    const IntCase cases[] = {
        {INT64_MIN, 20, ' ', "-9223372036854775808"},
        {INT64_MAX, 19, ' ', "9223372036854775807"},
        {9876543210123, 4, ' ', "0123"},
        {-9876543210123, 4, ' ', "-123"},
        {-42, 18, ' ', "               -42"},
    };
    for (const IntCase& c : cases) {
        std::string out(static_cast<size_t>(c.Width), '#');
        FormatInt64Fixed(c.Value, c.Width, c.Pad, out.data());
        EXPECT_EQ(out, c.Expected) << c.Value;
    }
}

struct ParseIntCase {
    std::string Text;
    int Length; // -1: the whole text
    int64_t Expected;
};

TEST(ParseIntText, DecimalTextOrFallback) {
    const ParseIntCase cases[] = {
        {"  7", -1, 7},
        {"   ", -1, -99},
        {"", -1, -99},
        {"-12", -1, -12},
        {"+5", -1, 5},
        {"  42  ", -1, 42},
        {"1 2", -1, -99},
        {"12x", -1, -99},
        {"-", -1, -99},
        {"2147483647", -1, 2147483647},
        {"2147483648", -1, -99},
        {"-2147483648", -1, INT32_MIN},
        {"-2147483649", -1, -99},
        {"12345", 2, 12},
        {std::string("12\0 9", 5), -1, 12}, // the text ends at a zero byte
        {"0x10", -1, -99},
    };
    for (const ParseIntCase& c : cases) {
        int len = c.Length < 0 ? static_cast<int>(c.Text.size()) : c.Length;
        EXPECT_EQ(ParseIntText(c.Text.data(), len, -99), c.Expected) << "'" << c.Text << "'";
    }
    EXPECT_EQ(ParseIntText(nullptr, 3, -99), -99);
}

TEST(ParseInt64Text, WideValuesAndZeroFallback) {
    const ParseIntCase cases[] = {
        {"9223372036854775807", -1, INT64_MAX},
        {"-9223372036854775808", -1, INT64_MIN},
        {"9223372036854775808", -1, 0},
        {"  123456789012 ", -1, 123456789012},
        {"abc", -1, 0},
        {"", -1, 0},
    };
    for (const ParseIntCase& c : cases)
        EXPECT_EQ(ParseInt64Text(c.Text.data(), static_cast<int>(c.Text.size())), c.Expected)
            << "'" << c.Text << "'";
}

struct ParseFloatCase {
    std::string Text;
    int Length;
    double Expected;
};

TEST(ParseFloatText, DecimalNotationOnly) {
    const ParseFloatCase cases[] = {
        {"  3.14", -1, 3.14},  {"-0.5", -1, -0.5}, {"+2", -1, 2},    {"1e3", -1, 1000},
        {"1.5E-2", -1, 0.015}, {".5", -1, 0.5},    {"5.", -1, 5},    {"3.14159", 3, 3.1},
        {"      ", -1, 0},     {"abc", -1, 0},     {"1.2.3", -1, 0}, {"1e", -1, 0},
        {"1e+", -1, 0},        {"inf", -1, 0},     {"nan", -1, 0},   {"0x10", -1, 0},
        {"1e999", -1, 0}, // not finite
        {"-", -1, 0},          {"12 34", -1, 0},
    };
    for (const ParseFloatCase& c : cases) {
        int len = c.Length < 0 ? static_cast<int>(c.Text.size()) : c.Length;
        EXPECT_DOUBLE_EQ(ParseFloatText(c.Text.data(), len), c.Expected) << "'" << c.Text << "'";
    }
}

// Plain integers and fixed decimals take a shortcut past the general
// conversion; it must give the very same double, bit for bit, sign of zero
// included, on both sides of the 15-digit limit where the shortcut stops.
TEST(ParseFloatText, ShortTextsGiveTheCorrectlyRoundedDouble) {
    std::vector<std::string> texts = {
        "0",
        "-0",
        "-0.00",
        "0.1",
        "0.3",
        "2.675",
        "99999.99",
        "-1234.5678",
        "0000012.50",
        "123456789012345",
        "1.7976931348623157",
        "9007199254740993",
        "0.000000000000001",
        "123456789.0123456",
        "12345678901234567890123",
        "4503599627370497.5",
        ",5",
        "-,25",
    };
    // Every width and decimal count of an ordinary N field, digits cycling.
    uint64_t seed = 88172645463325252ull;
    for (int width = 1; width <= 18; ++width)
        for (int decimals = 0; decimals < width; ++decimals)
            for (int k = 0; k < 20; ++k) {
                std::string t = (k % 3 == 0) ? "-" : "";
                for (int d = 0; d < width; ++d) {
                    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
                    if (d == width - decimals && decimals > 0) t += '.';
                    t += static_cast<char>('0' + seed % 10);
                }
                texts.push_back(t);
            }
    for (const std::string& t : texts) {
        std::string c = t;
        std::replace(c.begin(), c.end(), ',', '.');
        double expected = std::strtod(c.c_str(), nullptr);
        double got = ParseFloatText(t.data(), static_cast<int>(t.size()));
        uint64_t eb, gb;
        std::memcpy(&eb, &expected, 8);
        std::memcpy(&gb, &got, 8);
        EXPECT_EQ(gb, eb) << "'" << t << "' read as " << got << ", expected " << expected;
    }
}

struct FloatCase {
    int Width, Decimals;
    double Value;
    const char* Expected;
};

TEST(FormatFloatText, FixedPointRoundedAndCut) {
    const FloatCase cases[] = {
        {10, 2, 3.14159, "      3.14"},
        {5, 2, 0.125, " 0.13"}, // half away from zero
        {5, 2, -0.125, "-0.13"},
        {6, 1, 0.25, "   0.3"},
        {8, 3, 1234.5, "1234.500"},
        {4, 0, 0.0, "   0"},
        {4, 1, -0.04, " 0.0"},       // rounds to zero: no sign
        {5, 2, 123.456, "123.4"},    // too wide: cut from the left
        {4, 2, 9.999, "10.0"},       // the carry adds a digit, then the cut
        {3, 0, 999.6, "1E3"},        // the carry makes the integer part too wide
        {10, 2, 1e12, "      1E12"}, // integer part wider than the field: exponent form
        {4, 0, 123456, "1.23"},
        {10, 0, -42, "       -42"},
        {12, 10, 1e-12, "0.0000000000"},
        {20, 4, 123456789012.5, "   123456789012.5000"},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Value << " in " << c.Width << "." << c.Decimals);
        std::string out(static_cast<size_t>(c.Width) + 2, '#');
        FormatFloatText(c.Width, c.Decimals, out.data() + 1, c.Value);
        EXPECT_EQ(out, "#" + std::string(c.Expected) + "#");
    }
}

TEST(FormatFloatText, NotANumberLeavesBlanks) {
    for (double v : {NAN, INFINITY, -INFINITY}) {
        std::string out(6, '#');
        FormatFloatText(6, 2, out.data(), v);
        EXPECT_EQ(out, "      ");
    }
}

// The text written reads back as the value rounded to the field's decimals.
TEST(FormatFloatText, ReadsBackThroughParseFloatText) {
    for (double v : {0.0, 1.5, -2.25, 1234.5678, 99999.99, -0.001, 31.4159}) {
        char buf[12];
        FormatFloatText(12, 3, buf, v);
        EXPECT_NEAR(ParseFloatText(buf, 12), v, 0.0005) << std::string(buf, 12);
    }
}

// Most values are written from their scaled integer; the bytes must be the
// general conversion's for every width and decimal count of an N field, on
// values that fit, that are cut or go to the exponent form, on exact halves
// and the doubles beside them, and on both sides of the shortcut's bounds.
TEST(FormatFloatText, ShortcutWritesWhatTheGeneralConversionWrites) {
    std::vector<double> values = {0.0,    -0.0,    0.5,    -0.5,   0.125, 2.675,      1.005,
                                  0.0006, 0.006,   0.0096, 99.995, 999.6, -999.4,     1e-12,
                                  8e12,   7.99e12, 8.1e12, 1e15,   -1e20, 123456789.5};
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    for (int k = 0; k < 1000; ++k) {
        // Decimal texts of a few digits (halves among them), then the doubles
        // one step away on either side; and magnitudes spread over 10^-6..10^15.
        const int decimals = static_cast<int>(next() % 7);
        const double scale = std::pow(10.0, decimals);
        const double exact = static_cast<double>(next() % 100000000) / scale;
        const double sign = next() % 4 == 0 ? -1.0 : 1.0;
        values.push_back(sign * exact);
        values.push_back(sign * std::nextafter(exact, 0.0));
        values.push_back(sign * std::nextafter(exact, 1e300));
        values.push_back(sign * std::ldexp(static_cast<double>(next() % (1ull << 52)),
                                           -52 + static_cast<int>(next() % 70) - 20));
    }
    for (double v : values)
        for (int width = 1; width <= 20; ++width)
            for (int decimals = 0; decimals <= std::min(width, 16); ++decimals) {
                char fast[24], general[24];
                std::memset(fast, '#', sizeof fast);
                std::memset(general, '#', sizeof general);
                FormatFloatText(width, decimals, fast + 1, v);
                FormatFloatTextGeneral(width, decimals, general + 1, v);
                ASSERT_EQ(std::string(fast, sizeof fast), std::string(general, sizeof general))
                    << std::setprecision(17) << v << " in " << width << "." << decimals;
            }
}

TEST(Milliseconds, DayNumbersAndBack) {
    // 2000-01-01 12:00 is day 730120 since 0001-01-01 (day 1), plus half a day.
    EXPECT_EQ(DateTimeToMilliseconds(36526.5), 730120LL * 86400000 + 43200000);
    EXPECT_EQ(DateTimeToMilliseconds(0.0), 693594LL * 86400000);
    for (double v : {-1.25, 0.0, 36526.5, 45351.999, 2958465.75}) {
        double back = MillisecondsToDateTime(static_cast<double>(DateTimeToMilliseconds(v)));
        EXPECT_NEAR(back, v, 1e-8) << v;
    }
    // Fractions of a millisecond are rounded.
    EXPECT_DOUBLE_EQ(MillisecondsToDateTime(730120.0 * 86400000 + 43200000.4), 36526.5);
    EXPECT_EQ(MillisecondsToDateTime(NAN), 0.0);
    EXPECT_EQ(MillisecondsToDateTime(1e300), 0.0);
}

TEST(TableLevels, FormatOfEachLevel) {
    struct Case {
        int Level;
        TTableFormat Format;
    } cases[] = {{3, tfDBase3},  {4, tfDBase4}, {7, tfDBase7},
                 {25, tfFoxPro}, {5, tfDBase4}, {0, tfDBase4}};
    for (const Case& c : cases)
        EXPECT_EQ(TableLevelToFormat(c.Level), c.Format) << c.Level;
    for (int level : {3, 4, 7, 25})
        EXPECT_EQ(FormatToTableLevel(TableLevelToFormat(level)), level);
}

} // namespace
