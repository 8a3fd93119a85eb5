// Typed field values: exact decimals, the typed codec (bytes written, values
// refused), and the text forms with code-page checks.
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxprovider.h"

#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace dbf;
using namespace db;

// ---- TDecimal ---------------------------------------------------------------------------

struct ParseCase {
    const char* Text;
    const char* Canonical; // nullptr: refused
};

// The canonical form drops a leading plus, leading zeros, the exponent and the minus of a zero,
// but keeps the written zeros at the end of a fraction: "-0.00" gives "0.00" and "1.5E-2" gives
// "0.015". Blanks around the number are refused here, so padding is not something Parse strips for
// its caller.
TEST(Decimal, ParsesExactlyOrRefuses) {
    const ParseCase cases[] = {
        {"12345678901234567890", "12345678901234567890"},
        {"99999999999999999999", "99999999999999999999"},
        {"123456789012345.1234", "123456789012345.1234"},
        {"-0.50", "-0.50"},
        {"+.5", "0.5"},
        {"007", "7"},
        {"-0", "0"},
        {"-0.00", "0.00"},
        {"1.", "1"},
        {"1e3", "1000"},
        {"1.5E-2", "0.015"},
        {"-12.5e+1", "-125"},
        {"", nullptr},
        {".", nullptr},
        {"-", nullptr},
        {"1e", nullptr},
        {"1e5000", nullptr},
        {"--1", nullptr},
        {"1,5", nullptr},
        {" 1", nullptr},
        {"1 ", nullptr},
        {"inf", nullptr},
        {"nan", nullptr},
        {"0x10", nullptr},
    };
    for (const auto& c : cases) {
        TDecimal d;
        bool ok = TDecimal::Parse(c.Text, d);
        EXPECT_EQ(ok, c.Canonical != nullptr) << c.Text;
        // Both conditions are needed: when Parse accepts a text that should be refused, Canonical
        // is nullptr and must not be compared as a string.
        if (ok && c.Canonical) {
            EXPECT_EQ(d.Text(), c.Canonical) << c.Text;
        }
    }
}

// A half moves away from zero on both sides, so 1.25 becomes 1.3 and -1.25 becomes -1.3. A carry
// may add a digit (9.95 to 10.0), a result of zero loses its sign (-0.04 to 0.0), and rounding to
// more decimals than are present pads with zeros (1.2 to 1.200).
TEST(Decimal, RoundsHalfAwayFromZero) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.25", "1.3"},  {"-1.25", "-1.3"}, {"1.24", "1.2"},    {"9.95", "10.0"},
        {"-0.04", "0.0"}, {"1.2", "1.200"},  {"99.96", "100.0"}, {"0.05", "0.1"},
    };
    // Runs parallel to cases by position: entry i is the number of decimals for pair i. A pair
    // added above needs an entry here too, or the loop reads past the end of this array.
    const int decimals[] = {1, 1, 1, 1, 1, 3, 1, 1};
    int i = 0;
    for (auto [in, out] : cases) {
        TDecimal d;
        // The fatal form matters because i advances only in the line below; going on after a
        // failed parse would round a value that was never set.
        ASSERT_TRUE(TDecimal::Parse(in, d)) << in;
        EXPECT_EQ(d.RoundedTo(decimals[i++]).Text(), out) << in;
    }
}

// ToScaledInt64(4, v) gives the value times 10000 and succeeds only when that is a whole number
// within int64. The two ends differ by one in magnitude, which is why both are tried.
TEST(Decimal, ScaledIntegersCoverTheWholeRange) {
    TDecimal d;
    int64_t v = 0;
    ASSERT_TRUE(TDecimal::Parse("922337203685477.5807", d));
    ASSERT_TRUE(d.ToScaledInt64(4, v));
    EXPECT_EQ(v, INT64_MAX);
    ASSERT_TRUE(TDecimal::Parse("-922337203685477.5808", d));
    ASSERT_TRUE(d.ToScaledInt64(4, v));
    EXPECT_EQ(v, INT64_MIN);
    // One ten-thousandth above the maximum: scaled it is 9223372036854775808, one more than
    // INT64_MAX, though the same digits with a minus sign still fit.
    ASSERT_TRUE(TDecimal::Parse("922337203685477.5808", d));
    EXPECT_FALSE(d.ToScaledInt64(4, v));
    // The fifth decimal is a zero, so scaling loses nothing and gives 12345. With 1.23456 the
    // scaled value would be 12345.6, and the conversion fails instead of rounding.
    ASSERT_TRUE(TDecimal::Parse("1.23450", d));
    ASSERT_TRUE(d.ToScaledInt64(4, v));
    EXPECT_EQ(v, 12345);
    ASSERT_TRUE(TDecimal::Parse("1.23456", d));
    EXPECT_FALSE(d.ToScaledInt64(4, v));
    // INT64_MIN has no positive counterpart in int64, so text made by negating the value first
    // would overflow. The -5 below covers the other edge, where zeros have to be filled in after
    // the point.
    EXPECT_EQ(TDecimal::FromScaledInt64(INT64_MIN, 4).Text(), "-922337203685477.5808");
    EXPECT_EQ(TDecimal::FromScaledInt64(-5, 4).Text(), "-0.0005");
    EXPECT_EQ(TDecimal::FromInt64(INT64_MIN).Text(), "-9223372036854775808");
    TDecimal f;
    // The double nearest to 0.1 is not exactly one tenth; the conversion must give the short
    // decimal, not the long binary expansion.
    ASSERT_TRUE(TDecimal::FromDouble(0.1, f));
    EXPECT_EQ(f.Text(), "0.1");
}

// ---- the typed codec --------------------------------------------------------------------

std::string LE32(uint32_t v) {
    // The string gets its length up front because the encoded bytes may contain zeros, which would
    // end a C string early. The same holds for the two helpers below.
    std::string s(4, '\0');
    rtl::PutLE32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    rtl::PutBE32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
std::string LE64(uint64_t v) {
    std::string s(8, '\0');
    rtl::PutLE64(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
// Used in the initialiser of kWriteCases, so it runs before the tests do. The check is not fatal,
// and a value is returned even when the text does not parse.
TFieldValue Dec(const char* text) {
    TDecimal d;
    EXPECT_TRUE(TDecimal::Parse(text, d)) << text;
    return TFieldValue::Decimal(d);
}

// The field under test sits between two guard fields, so that a write reaching
// outside it, or a refused write that changes anything, shows.
struct OneField {
    OneField(TTableFormat format, char letter, int size, int decimals) {
        t.SetTableFormat(format);
        TDbfFieldDefs defs;
        defs.TableFormat = format;
        kt::AddFields(defs, {{"A", 'C', 2}, {"AMOUNT", letter, size, decimals}, {"Z", 'C', 2}});
        // Describing the fields is enough to get offsets and sizes; no table is opened or created,
        // and the tests work on the rec buffer alone.
        t.DescribeFields(defs);
        const TDbfFieldDef& last = t.FieldDefs().Items(2);
        // The buffer ends exactly where guard field Z ends. Filling it with '#' gives each byte
        // outside AMOUNT a known value that the write test can check afterwards.
        rec.assign(static_cast<size_t>(last.RecordOffset + last.Size()), '#');
    }
    // Index 1 is AMOUNT, between A (0) and Z (2); the tests pass the same index to WriteValue and
    // SetFieldText.
    const TDbfFieldDef& Def() const { return t.FieldDefs().Items(1); }
    std::string Field() const {
        return std::string(reinterpret_cast<const char*>(rec.data()) + Def().RecordOffset,
                           static_cast<size_t>(Def().Size()));
    }
    TDbfFile t{&IndexLayer()};
    std::vector<uint8_t> rec;
};

// One write of a typed value into AMOUNT. Name becomes part of the test's name, so it must be
// unique in the table and made of letters, digits or underscores.
struct WriteCase {
    const char* Name;
    TTableFormat Format;
    char Letter;
    int Size, Decimals;
    TFieldValue Value;
    std::string Stored; // the field's bytes; empty when refused
    // When left empty for a refused case, the test still demands an EDbfError but does not compare
    // its message.
    const char* Refusal = "";
};

// Decimals are refused when they do not fit, while floats are rounded: 3.145 fails in a field of
// two decimals, 3.14159 is stored as 3.14. The float 2.675 lies slightly below its decimal text as
// a double, yet must give 2.68, so rounding works on the decimal form. Currency takes
// ten-thousandths, so -12345 is -1.2345. dBase VII integers are big-endian with the sign bit
// flipped: 12 is 0x8000000C and -2147483647 is 1. A negative dBase VII double has all its bits
// inverted.
const WriteCase kWriteCases[] = {
    // Number text digit for digit, beyond what a double or an int64 holds.
    {"N20Digits", tfDBase4, 'N', 20, 0, Dec("12345678901234567890"), "12345678901234567890"},
    {"N20Nines", tfDBase4, 'N', 20, 0, Dec("99999999999999999999"), "99999999999999999999"},
    {"N20AboveDoublePrecision", tfDBase4, 'N', 20, 0, Dec("9007199254740993"),
     "    9007199254740993"},
    {"N20Dot4", tfDBase4, 'N', 20, 4, Dec("123456789012345.1234"), "123456789012345.1234"},
    {"NFractionPadded", tfDBase4, 'N', 5, 2, Dec("3.1"), " 3.10"},
    {"NTrailingZerosDropped", tfDBase4, 'N', 5, 2, Dec("3.1400"), " 3.14"},
    {"NTooManyDecimals", tfDBase4, 'N', 5, 2, Dec("3.145"), "",
     "Field AMOUNT: '3.145' has more decimals than the field holds (2)."},
    {"NNotWhole", tfDBase4, 'N', 5, 0, Dec("12.5"), "",
     "Field AMOUNT: '12.5' has decimals the field cannot hold."},
    {"NTooWide", tfDBase4, 'N', 3, 0, TFieldValue::Integer(1234), "",
     "Field AMOUNT: '1234' is too wide for the field."},
    {"NNegativeFills", tfDBase4, 'N', 3, 0, TFieldValue::Integer(-12), "-12"},
    {"NNegativeTooWide", tfDBase4, 'N', 3, 0, TFieldValue::Integer(-123), "",
     "Field AMOUNT: '-123' is too wide for the field."},
    {"NLeadingZeroDroppedToFit", tfDBase4, 'N', 3, 1, Dec("-0.5"), "-.5"},
    {"NFloatRoundedToDecimals", tfDBase4, 'N', 10, 2, TFieldValue::Float(3.14159), "      3.14"},
    {"NFloatHalfAwayFromZero", tfDBase4, 'N', 10, 2, TFieldValue::Float(2.675), "      2.68"},
    {"NFloatNotFinite", tfDBase4, 'N', 10, 2, TFieldValue::Float(1.0 / 0.0), "",
     "Field AMOUNT: 'inf' is not a number."},
    {"NCurrencyKeepsItsDecimals", tfDBase4, 'F', 12, 4, TFieldValue::Currency(-12345),
     "     -1.2345"},
    {"NTextRefused", tfDBase4, 'N', 5, 0, TFieldValue::Text("12"), "",
     "Field AMOUNT: '12' is a text value, which the field cannot hold."},
    // Currency: the 64-bit integer of ten-thousandths over its whole range.
    {"YExact", tfFoxPro, 'Y', 8, 4, Dec("92233720368547.5807"), LE64(922337203685475807ull)},
    {"YMaximum", tfFoxPro, 'Y', 8, 4, Dec("922337203685477.5807"), LE64(INT64_MAX)},
    {"YMinimum", tfFoxPro, 'Y', 8, 4, Dec("-922337203685477.5808"),
     LE64(static_cast<uint64_t>(INT64_MIN))},
    {"YAboveMaximum", tfFoxPro, 'Y', 8, 4, Dec("922337203685477.5808"), "",
     "Field AMOUNT: '922337203685477.5808' is outside the range of a currency field "
     "(-922337203685477.5808 to 922337203685477.5807)."},
    {"YFiveDecimals", tfFoxPro, 'Y', 8, 4, Dec("1.23456"), "",
     "Field AMOUNT: '1.23456' has more decimals than the field holds (4)."},
    {"YFloatRounded", tfFoxPro, 'Y', 8, 4, TFieldValue::Float(1.23456), LE64(12346)},
    {"YIntegerTooLarge", tfFoxPro, 'Y', 8, 4, TFieldValue::Integer(922337203685478), ""},
    // Binary floats take the nearest double; a decimal beyond the doubles is refused.
    {"ODecimal", tfDBase7, 'O', 8, 0, Dec("-1"),
     std::string("\x40\x0F\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
    {"ODecimalBeyondDoubles", tfDBase7, 'O', 8, 0, Dec("1e400"), ""},
    // dBase VII integers: -2147483648 would be stored as four zero bytes, the null form.
    {"ISevenMinimumRefused", tfDBase7, 'I', 4, 0, TFieldValue::Integer(INT32_MIN), "",
     "Field AMOUNT: '-2147483648' is outside the field's range (-2147483647 to 2147483647)."},
    {"ISevenLowest", tfDBase7, 'I', 4, 0, TFieldValue::Integer(-2147483647), BE32(1)},
    {"ISevenHighest", tfDBase7, 'I', 4, 0, TFieldValue::Integer(INT32_MAX), BE32(0xFFFFFFFF)},
    {"ISevenWholeDecimal", tfDBase7, 'I', 4, 0, Dec("12.000"), BE32(0x8000000C)},
    {"ISevenFraction", tfDBase7, 'I', 4, 0, Dec("12.5"), "",
     "Field AMOUNT: '12.5' has decimals the field cannot hold."},
    {"IFoxProMinimum", tfFoxPro, 'I', 4, 0, TFieldValue::Integer(INT32_MIN), LE32(0x80000000)},
    {"IFoxProTooLarge", tfFoxPro, 'I', 4, 0, TFieldValue::Integer(2147483648LL), "",
     "Field AMOUNT: '2147483648' is outside the field's range (-2147483648 to 2147483647)."},
    // Text, dates, logicals.
    {"CPadded", tfDBase4, 'C', 5, 0, TFieldValue::Text("ab"), "ab   "},
    {"CTooLong", tfDBase4, 'C', 5, 0, TFieldValue::Text("abcdef"), "",
     "Field AMOUNT: 'abcdef' is longer than the field."},
    {"DDate", tfDBase4, 'D', 8, 0, TFieldValue::Date(45351), "20240229"},
    {"DDateTimeKeepsTheDate", tfDBase4, 'D', 8, 0, TFieldValue::DateTime(45351.75), "20240229"},
    {"DYearTenThousand", tfDBase4, 'D', 8, 0, TFieldValue::Date(2958466), ""},
    {"LTrue", tfDBase4, 'L', 1, 0, TFieldValue::Boolean(true), "T"},
    {"LIntegerRefused", tfDBase4, 'L', 1, 0, TFieldValue::Integer(1), ""},
    {"NullIsBlank", tfDBase4, 'N', 4, 1, TFieldValue::Null(), "    "},
};

class TypedWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TypedWrite, StoresExactlyOrRefusesWithoutTouchingTheRecord) {
    const WriteCase& c = GetParam();
    OneField f(c.Format, c.Letter, c.Size, c.Decimals);
    // A full copy, so that the refused path can compare the guard fields as well as the field
    // itself.
    const std::vector<uint8_t> before = f.rec;
    // An empty Stored selects the refusal path, so successful cases have to list the field's full
    // width, blanks included: a null in a four-byte field is four blanks.
    if (c.Stored.empty()) {
        try {
            f.t.WriteValue(1, c.Value, f.rec.data());
            // Reached only when WriteValue did not throw. The failure is not fatal, so the record
            // is still compared below.
            ADD_FAILURE() << "stored '" << f.Field() << "'";
        } catch (const EDbfError& e) {
            if (*c.Refusal) {
                EXPECT_EQ(std::string(e.what()), c.Refusal);
            }
        }
        EXPECT_EQ(kt::Hex(f.rec), kt::Hex(before)) << "a refused write changed the record";
        return;
    }
    f.t.WriteValue(1, c.Value, f.rec.data());
    // Compared as hex because the currency, integer and double cases hold bytes that do not print,
    // including zeros.
    EXPECT_EQ(kt::Hex(reinterpret_cast<const uint8_t*>(f.Field().data()), f.Field().size()),
              kt::Hex(reinterpret_cast<const uint8_t*>(c.Stored.data()), c.Stored.size()))
        << "'" << f.Field() << "'";
    // Walks the whole record and checks the bytes before and after AMOUNT; those still holding '#'
    // were not written.
    for (size_t i = 0; i < f.rec.size(); ++i)
        if (static_cast<int>(i) < f.Def().RecordOffset ||
            static_cast<int>(i) >= f.Def().RecordOffset + f.Def().Size()) {
            EXPECT_EQ(f.rec[i], '#') << "byte " << i << " outside the field";
        }
    // What was written reads back as the same value (nulls as null).
    if (c.Value.Kind() == fvDecimal && c.Letter == 'N') {
        // Only decimals in N fields are read back here. Both sides are rounded to the field's
        // decimals because padding changes the number of decimals: 3.1 is stored as " 3.10".
        TFieldValue back = f.t.ReadValue(f.Def(), f.rec.data());
        ASSERT_EQ(back.Kind(), fvDecimal);
        EXPECT_EQ(back.DecimalValue().RoundedTo(c.Decimals),
                  c.Value.DecimalValue().RoundedTo(c.Decimals));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, TypedWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The reverse of WriteCase: raw field bytes go in, and the kind and the text of the value come
// out. Stored must fill the field exactly.
struct ReadCase {
    const char* Name;
    TTableFormat Format;
    char Letter;
    int Size, Decimals;
    std::string Stored;
    TFieldValueKind Kind;
    const char* Text; // ValueText of what ReadValue gives
};

// Blank and unreadable contents both give fvNull, whose text is empty. For dBase VII integers four
// zero bytes mean null, while 0x7FFFFFFF with its sign bit flipped is 0xFFFFFFFF, that is -1.
// Character text keeps its leading blanks and loses the trailing ones: " ab " reads as " ab".
const ReadCase kReadCases[] = {
    {"NKeepsItsDigits", tfDBase4, 'N', 20, 0, "12345678901234567890", fvDecimal,
     "12345678901234567890"},
    {"NFraction", tfDBase4, 'N', 7, 2, "  12.50", fvDecimal, "12.50"},
    {"NNotANumberIsNoValue", tfDBase4, 'N', 3, 0, "a1b", fvNull, ""},
    {"NBlank", tfDBase4, 'N', 3, 0, "   ", fvNull, ""},
    {"DZerosAreBlank", tfDBase4, 'D', 8, 0, "00000000", fvNull, ""},
    {"DInvalidIsBlank", tfDBase4, 'D', 8, 0, "20241301", fvNull, ""},
    {"DDate", tfDBase4, 'D', 8, 0, "20240229", fvDate, "2024-02-29"},
    {"LQuestionMarkIsBlank", tfDBase4, 'L', 1, 0, "?", fvNull, ""},
    {"LYes", tfDBase4, 'L', 1, 0, "y", fvBoolean, "T"},
    {"YMinimum", tfFoxPro, 'Y', 8, 4, LE64(static_cast<uint64_t>(INT64_MIN)), fvCurrency,
     "-922337203685477.5808"},
    {"ISevenNull", tfDBase7, 'I', 4, 0, std::string(4, '\0'), fvNull, ""},
    {"ISevenValue", tfDBase7, 'I', 4, 0, BE32(0x7FFFFFFF), fvInteger, "-1"},
    {"MBlock", tfDBase4, 'M', 10, 0, "0000000012", fvBlock, "12"},
    {"CLeadingBlanksKept", tfDBase4, 'C', 4, 0, " ab ", fvText, " ab"},
};

class TypedRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TypedRead, GivesTheFieldsValueInItsKind) {
    const ReadCase& c = GetParam();
    OneField f(c.Format, c.Letter, c.Size, c.Decimals);
    // Fatal, because the copy below takes its length from Stored, and a text of the wrong length
    // would spill into the guard field or leave '#' bytes in AMOUNT.
    ASSERT_EQ(static_cast<int>(c.Stored.size()), f.Def().Size());
    std::memcpy(f.rec.data() + f.Def().RecordOffset, c.Stored.data(), c.Stored.size());
    TFieldValue v = f.t.ReadValue(f.Def(), f.rec.data());
    EXPECT_EQ(v.Kind(), c.Kind);
    EXPECT_EQ(ValueText(f.t, v, f.t.CodePage()), c.Text);
}

INSTANTIATE_TEST_SUITE_P(Values, TypedRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Number text as other programs leave it: every reader of the engine (the
// typed value, the codec with and without a destination, in each requested
// type, and expressions) takes what is no number the field can hold as no
// value, and the rest as its number.
struct NumberTextCase {
    const char* Name;
    int Size, Decimals;
    // Written at the field's full width. The test copies strlen(Stored) bytes without checking
    // them against Size, so a longer text would run past the field.
    const char* Stored;
    const char* Value; // nullptr: no value
};

// Whether a fraction fits depends on its value, not on the digits written: "12.0" is 12 in a field
// without decimals and " 1.50" is 1.5 in a field with one, but " 1.25" would lose a digit and
// counts as no value. The ten-wide cases repeat the narrow ones at a width whose numbers can
// exceed 32 bits.
const NumberTextCase kNumberTextCases[] = {
    {"Digits", 3, 0, "  7", "7"},
    {"Negative", 3, 0, " -5", "-5"},
    {"Letters", 3, 0, "ab ", nullptr},
    {"TwoNumbers", 3, 0, "1 2", nullptr},
    {"FractionInAWholeField", 3, 0, "9.5", nullptr},
    {"Asterisks", 3, 0, "***", nullptr},
    {"SignAlone", 3, 0, "  -", nullptr},
    {"ZeroFractionInAWholeField", 4, 0, "12.0", "12"},
    {"Exponent", 3, 0, "1E2", "100"},
    {"FractionThatFits", 5, 1, "  9.5", "9.5"},
    {"FractionTooLong", 5, 1, " 1.25", nullptr},
    {"TrailingZeroBeyondTheDecimals", 5, 1, " 1.50", "1.5"},
    {"WideAsterisks", 10, 0, "**********", nullptr},
    {"WideFractionInAWholeField", 10, 0, "       9.5", nullptr},
};

class NumberText : public ::testing::TestWithParam<NumberTextCase> {};

TEST_P(NumberText, EveryReaderTakesTheSameValue) {
    const NumberTextCase& c = GetParam();
    nls::SetLocaleFacts({1252, 850, 0x040C});
    ResetDbfGlobals();
    TDbfFile t(nullptr); // a memory table without indexes
    t.SetMode(faMemoryCreate);
    t.SetTableFormat(tfDBase4);
    t.OpenTable();
    TDbfFieldDefs defs;
    defs.TableFormat = tfDBase4;
    defs.UseFloatFields = true;
    kt::AddFields(defs, {{"AMOUNT", 'N', c.Size, c.Decimals}});
    t.BuildTable(defs, 512);
    const TDbfFieldDef& def = t.FieldDefs().Items(0);
    // Starting from blanks leaves the bytes outside AMOUNT blank too, so the record can be
    // appended to the table further down as it is.
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()), ' ');
    std::memcpy(rec.data() + def.RecordOffset, c.Stored, std::strlen(c.Stored));
    const bool has = c.Value != nullptr;
    // Zero stands in for "no value" because the readers with a destination are expected to store 0
    // there when they return false.
    const double expected = has ? std::stod(c.Value) : 0.0;

    TFieldValue v = t.ReadValue(def, rec.data());
    EXPECT_EQ(v.IsNull(), !has);
    if (has) {
        // Compared as numbers, since the text may carry a different count of decimals than the
        // case: "1.50" and "1.5" are the same value.
        EXPECT_EQ(std::stod(ValueText(t, v, t.CodePage())), expected);
    }
    // Without a destination, ReadField only tells whether the field has a value; it must agree
    // with the calls below that also convert it.
    EXPECT_EQ(t.ReadField(def, def.FieldType(), rec.data(), nullptr), has);
    // The destinations start at -1, a result that none of the cases expect, so a reader that
    // returns false without storing 0 is caught.
    double f = -1;
    EXPECT_EQ(t.ReadField(def, ftFloat, rec.data(), &f), has);
    EXPECT_EQ(f, expected);
    int16_t small = -1;
    EXPECT_EQ(t.ReadField(def, ftSmallint, rec.data(), &small), has);
    // The integer types drop the fraction, as the cast does: 9.5 is expected as 9 here and in the
    // ftLargeint read.
    EXPECT_EQ(small, static_cast<int16_t>(expected));
    int64_t large = -1;
    EXPECT_EQ(t.ReadField(def, ftLargeint, rec.data(), &large), has);
    EXPECT_EQ(large, static_cast<int64_t>(expected));
    // Expressions have no null: no value reads as a blank field does, 0.
    TDbfParser p(&t);
    p.PrepareExpression("AMOUNT * 2");
    const char* r = p.EvaluateRecord(rec.data());
    // The evaluator returns a pointer to raw bytes, and ValueType tells how to read them: eight
    // bytes of double for vkFloat, otherwise a 32-bit integer. Reading with the wrong type would
    // give a meaningless number.
    const double twice = p.ValueType() == vkFloat ? *reinterpret_cast<const double*>(r)
                                                  : *reinterpret_cast<const int32_t*>(r);
    EXPECT_EQ(twice, 2 * expected);
    // And the table reports each one that is no value, with its record.
    t.AppendRecord(rec.data());
    std::vector<std::string> found = FindUnreadableNumbers(t, t.CodePage());
    if (has) {
        // found[0] is evaluated only when the check fails, which means that the list has an entry.
        EXPECT_TRUE(found.empty()) << found[0];
    } else {
        // Fatal, because the next line indexes found[0].
        ASSERT_EQ(found.size(), 1u);
        // rfind with position 0 tests for a prefix. It fixes the record number, the field name and
        // the opening quote, and leaves the rest of the message open.
        EXPECT_EQ(found[0].rfind("record 1, field AMOUNT: \"", 0), 0u) << found[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NumberText, ::testing::ValuesIn(kNumberTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- text forms -------------------------------------------------------------------------

struct TextCase {
    char Letter;
    int Size, Decimals;
    const char* Text;
    const char* Stored; // nullptr: refused, with Refusal
    // Left empty, as for the undashed date, the refusal itself is checked but not its wording.
    const char* Refusal = "";
};

// The accepted text is not always the stored form: a date needs its dashes, so "20240229" is
// refused although those are the very bytes that "2024-02-29" stores. Logicals take a single
// letter and are normalised ("n" becomes F), and empty text makes the field blank. A number with
// too many decimals, such as 1.005, is refused instead of rounded.
TEST(FieldText, ParsesWhatUsersWriteAndRefusesTheRest) {
    const TextCase cases[] = {
        {'N', 20, 0, "12345678901234567890", "12345678901234567890"},
        {'N', 8, 2, "+1e2", "  100.00"},
        {'N', 8, 2, "1.005", nullptr,
         "Field AMOUNT: '1.005' has more decimals than the field holds (2)."},
        {'N', 8, 2, "1,5", nullptr, "Field AMOUNT: '1,5' is not a number."},
        {'D', 8, 0, "2024-02-29", "20240229"},
        {'D', 8, 0, "2023-02-29", nullptr,
         "Field AMOUNT: '2023-02-29' is not a valid date (YYYY-MM-DD)."},
        {'D', 8, 0, "20240229", nullptr},
        {'L', 1, 0, "n", "F"},
        {'L', 1, 0, "yes", nullptr,
         "Field AMOUNT: 'yes' is not a logical value (T, t, Y or y for true; F, f, N or n for "
         "false; empty for blank)."},
        {'L', 1, 0, "", " "},
        {'C', 3, 0, "abcd", nullptr, "Field AMOUNT: 'abcd' is longer than the field."},
    };
    for (const auto& c : cases) {
        // A fresh table and record for each case, so that one case's bytes cannot pass for the
        // result of the next.
        OneField f(tfDBase4, c.Letter, c.Size, c.Decimals);
        f.t.SetCodePage(1252);
        try {
            SetFieldText(f.t, 1, c.Text, kUtf8CodePage, f.rec.data());
            // Tests the pointer, not the text: nullptr here means that a value was stored where a
            // refusal was expected.
            EXPECT_TRUE(c.Stored) << c.Text << " stored as '" << f.Field() << "'";
            if (c.Stored) {
                EXPECT_EQ(f.Field(), c.Stored) << c.Text;
            }
        } catch (const EDbfError& e) {
            // The opposite mistake: an exception for a case that lists stored bytes. The message
            // is streamed to show why it was refused.
            EXPECT_FALSE(c.Stored) << c.Text << ": " << e.what();
            if (*c.Refusal) {
                EXPECT_EQ(std::string(e.what()), c.Refusal);
            }
        }
    }
}

TEST(FieldText, CharactersTheCodePageCannotHoldAreRefusedInTextAndMemo) {
    kt::TempDir dir;
    kt::ScopedLocaleFacts facts(1252, 850, 0x040C);
    std::string path = dir.File("s.dbf");
    auto t =
        kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 20}, {"M", 'M', 10}}, faExclusiveCreate);
    ASSERT_EQ(t->CodePage(), 850); // the dBase IV driver of a French locale
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    t->BlankRecord(rec.data());
    const std::vector<uint8_t> before = rec;
    // Taken before the refused writes. A memo's text goes to the memo file and not into the
    // record, so an unchanged record alone would not show that nothing was written.
    const int64_t memoSize = t->MemoFile()->Stream()->Size();
    // Field 0 is the character field and field 1 the memo; both must refuse with the same wording
    // and differ only in the field name.
    for (int field : {0, 1}) {
        try {
            // The euro sign and two Japanese characters, with plain ASCII between them. Code page
            // 850 has none of the three, and one character that cannot be held is enough to refuse
            // the whole text.
            SetFieldText(*t, field, "\xE2\x82\xAC and \xE6\x97\xA5\xE6\x9C\xAC", kUtf8CodePage,
                         rec.data());
            ADD_FAILURE() << "field " << field << " took characters 1252 cannot hold";
        } catch (const EDbfError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Field ") + (field ? "M" : "NAME") +
                          ": '\xE2\x82\xAC and \xE6\x97\xA5\xE6\x9C\xAC' has characters the "
                          "table's code page cannot hold.");
        }
    }
    // Both attempts used the same record, so one comparison after the loop covers the character
    // field and the memo reference.
    EXPECT_EQ(kt::Hex(rec), kt::Hex(before));
    EXPECT_EQ(t->MemoFile()->Stream()->Size(), memoSize) << "a refused memo wrote blocks";
    // What the code page holds is stored in it and reads back the same.
    SetFieldText(*t, 0, "\xC3\xA9t\xC3\xA9", kUtf8CodePage, rec.data());
    SetFieldText(*t, 1, "caf\xC3\xA9 \xC2\xBD", kUtf8CodePage, rec.data());
    // Byte 0 comes before the first field, so NAME starts at 1. The value 0x82 is é in code page
    // 850; in 1252 it would be 0xE9, so this shows which code page the conversion used.
    EXPECT_EQ(rec[1], 0x82);
    EXPECT_EQ(FieldText(*t, t->FieldDefs().Items(0), rec.data(), kUtf8CodePage),
              "\xC3\xA9t\xC3\xA9");
    // The memo's text is found through the reference that SetFieldText left in rec, so this read
    // needs the same record buffer as well as the open memo file.
    EXPECT_EQ(FieldText(*t, t->FieldDefs().Items(1), rec.data(), kUtf8CodePage),
              "caf\xC3\xA9 \xC2\xBD");
    t->CloseTable();
}

} // namespace
