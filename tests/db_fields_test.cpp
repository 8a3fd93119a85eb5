// Field objects: edit masks, text forms by locale, conversions between the
// typed accessors, variants. The dataset under the fields is a memory table.
#include "platform/dataset/db_fields.h"

#include "engine/table/dbf.h"
#include "platform/dataset/db_dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace db;

// Runs the function and hands back the message of the rtl::Exception it raised, so that a test can
// compare the whole text. An empty result means that nothing was raised; exceptions of other
// families pass through and fail the test.
std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const rtl::Exception& e) {
        return e.what();
    }
    return "";
}

// ------------------------------------------------------------------ edit masks

TEST(DbEditMask, AppliesTheMaskSyntax) {
    // Each row gives a mask, the text typed and what Apply must make of them. Stored and Empty
    // count only in rows where Ok is true; the refused rows hold fillers there, because the loop
    // below skips both checks for them.
    struct Case {
        const char* Mask;
        const char* Text;
        bool Ok;
        const char* Stored;
        bool Empty;
    } cases[] = {
        {"!99/99/0000;1;_", "21/12/2026", true, "21/12/2026", false},
        {"!99/99/0000;1;_", "__/__/____", true, "", true},
        {"!99/99/0000;1;_", "", true, "", true},
        {"!99/99/0000;1;_", "_1/02/2025", true, "1/02/2025", false}, // ! drops leading blanks
        {"!99/99/0000;1;_", "21/12/26__", false, "", false},         // required digits missing
        {"!99/99/0000;1;_", "21-12-2026", false, "", false},         // wrong literal
        {"!99/99/0000;1;_", "2a/12/2026", false, "", false},         // not a digit
        {"!99/99/0000;1;_", "21/12/20261", false, "", false},        // too long
        {"!90:00:00;1;_", "08:30:00", true, "08:30:00", false},
        {"!90:00:00;1;_", " 8:30:00", true, "8:30:00", false},
        {"!90:00:00;1;_", "_8:3_:00", false, "", false},
        {"00:00;0;_", "1230", true, "1230", false}, // literals neither typed nor kept
        {"00:00;0;_", "12:30", true, "1230", false},
        {">LL-000;1;_", "ab-123", true, "AB-123", false},
        {"<ll;1;_", "AB", true, "ab", false},
        {"LL;1;_", "a1", false, "", false},
        {"AAaa;1;*", "x9**", true, "x9  ", false},
        {"\\00;1;_", "05", true, "05", false}, // the escaped 0 is a literal
        {"\\00;1;_", "15", false, "", false},
        {"##0;1;_", "-12", true, "-12", false},
        {"CC;1;_", "%%", true, "%%", false},
    };
    for (const Case& c : cases) {
        TEditMask m(c.Mask);
        std::string stored;
        bool empty = false;
        EXPECT_EQ(m.Apply(c.Text, stored, empty), c.Ok) << c.Mask << " / " << c.Text;
        if (c.Ok) {
            EXPECT_EQ(stored, c.Stored) << c.Mask << " / " << c.Text;
            EXPECT_EQ(empty, c.Empty) << c.Mask << " / " << c.Text;
        }
    }
    // The third part of the mask is the character shown for a position not yet filled, and the
    // literals stay in place: with '#' the mask 99:99 gives "##:##".
    EXPECT_EQ(TEditMask("!99/99/0000;1;_").EmptyText(), "__/__/____");
    EXPECT_EQ(TEditMask("99:99;1;#").EmptyText(), "##:##");
}

// ------------------------------------------------------------------ text forms

TEST(DbFormats, DatesAndNumbersByLocale) {
    rtl::TDateTime d = 0;
    ASSERT_TRUE(rtl::TryEncodeDate(2026, 3, 7, d));
    rtl::TDateTime t = 0;
    ASSERT_TRUE(rtl::TryEncodeTime(9, 5, 30, 0, t));
    // One date, 7 March 2026, in four locales: they differ in the order of day and month, in
    // leading zeros, in the date separator and in the decimal separator. The time part has the
    // same form in all four rows.
    struct Case {
        uint32_t Lcid;
        const char* Date;
        const char* DateTime;
        const char* Number;
    } cases[] = {
        {0x040C, "07/03/2026", "07/03/2026 09:05:30", "1234,5"},
        {0x0409, "3/7/2026", "3/7/2026 09:05:30", "1234.5"},
        {0x0809, "07/03/2026", "07/03/2026 09:05:30", "1234.5"},
        {0x0407, "07.03.2026", "07.03.2026 09:05:30", "1234,5"},
    };
    for (const Case& c : cases) {
        TFormatSettings fs = FormatSettingsForLocale(c.Lcid);
        EXPECT_EQ(DateToStr(d, fs), c.Date) << c.Lcid;
        EXPECT_EQ(DateTimeToStr(d + t, fs), c.DateTime) << c.Lcid;
        EXPECT_EQ(DateTimeToStr(d, fs), c.Date) << "midnight shows no time";
        EXPECT_EQ(FloatToStr(1234.5, fs), c.Number);
        // The way back: the text just checked is parsed with the same settings and must give the
        // value it came from.
        rtl::TDateTime back = 0;
        ASSERT_TRUE(TryStrToDate(c.Date, back, fs)) << c.Lcid;
        EXPECT_EQ(back, d);
        ASSERT_TRUE(TryStrToDateTime(c.DateTime, back, fs));
        // A tolerance is needed because the sum of a day number and a fraction of a day is not
        // exact in a double. 1e-8 of a day is a little under one millisecond.
        EXPECT_NEAR(back, d + t, 1e-8);
        double v = 0;
        ASSERT_TRUE(TryStrToFloat(c.Number, v, fs));
        EXPECT_EQ(v, 1234.5);
    }
    TFormatSettings fr = FormatSettingsForLocale(0x040C);
    rtl::TDateTime x = 0;
    // In order: nothing at all, a day that February lacks, a missing year, letters, a fourth part,
    // an empty month, and a thirteenth month, since the French order puts the day first.
    const char* bad[] = {"",         "31/02/2026", "1/1", "aa/bb/cccc", "01/01/2026/1",
                         "01//2026", "1/13/2026"};
    for (const char* b : bad)
        EXPECT_FALSE(TryStrToDate(b, x, fr)) << b;
    ASSERT_TRUE(TryStrToDate("1/2/30", x, fr)); // two-digit years: 00..49 are 2000s
    int y, m, dd;
    rtl::DecodeDate(x, y, m, dd);
    EXPECT_EQ(y, 2030);
    ASSERT_TRUE(TryStrToDate("1/2/75", x, fr));
    rtl::DecodeDate(x, y, m, dd);
    EXPECT_EQ(y, 1975);
    double v = 0;
    // A second decimal separator makes the text invalid as a whole, it is not read up to that
    // point; "nan" is refused although the C library would read it as a number.
    EXPECT_FALSE(TryStrToFloat("1,2,3", v, fr));
    EXPECT_FALSE(TryStrToFloat("nan", v, fr));
}

// ------------------------------------------------------------------ typed fields over a table

class DbFields : public ::testing::Test {
  protected:
    // Sets the French formats before the fields are used, since the tests compare texts such as
    // "2,75" and "Vrai". The final Append leaves the table on a new record, so that each test can
    // set fields at once.
    void SetUp() override {
        SetFormatSettings(FormatSettingsForLocale(0x040C));
        T.SetStorage(dbf::stoMemory);
        T.SetTableLevel(7); // dBase VII: integers, doubles and timestamps in binary
        T.FieldDefs().Add("S", ftString, 6);
        T.FieldDefs().Add("I", ftInteger);
        T.FieldDefs().Add("F", ftFloat);
        T.FieldDefs().Add("B", ftBoolean);
        T.FieldDefs().Add("D", ftDate);
        T.FieldDefs().Add("DT", ftDateTime);
        T.Open();
        T.Append();
    }
    // The format settings are shared beyond this fixture, so they are put back for the tests that
    // run afterwards.
    void TearDown() override { ResetFormatSettings(); }
    TField& F(const char* name) { return T.FieldByName(name); }
    dbf::TDbfTable T;
};

TEST_F(DbFields, SmallIntegersRoundTiesToEven) {
    // A calculated small integer: the float setter rounds, ties to even.
    dbf::TDbfTable t;
    t.SetStorage(dbf::stoMemory);
    t.FieldDefs().Add("X", ftSmallint);
    auto& x = t.DeclareField<TSmallintField>("X");
    auto& c = t.DeclareField<TSmallintField>("C", fkCalculated);
    double input = 0;
    // The handler captures input by reference, so changing the variable is enough to give the next
    // calculation another value.
    t.OnCalcFields = [&](TDataSet&) { c.SetAsFloat(input); };
    t.Open();
    struct Case {
        double In;
        int Out;
    } cases[] = {{2.5, 2},    {3.5, 4},  {-2.5, -2},      {93.33, 93},
                 {93.67, 94}, {-0.4, 0}, {32767.4, 32767}};
    // Each Append calculates C anew from the input, and Cancel drops the record before the next
    // row. The ties show the rule: 2.5 gives 2 and 3.5 gives 4, both the even neighbour, while
    // 93.67 simply goes to the nearest, 94.
    for (const Case& k : cases) {
        input = k.In;
        t.Append();
        EXPECT_EQ(c.AsInteger(), k.Out) << k.In;
        t.Cancel();
    }
    t.Append();
    EXPECT_TRUE(x.IsNull());
    x.SetAsFloat(-7.5);
    EXPECT_EQ(x.AsInteger(), -8);
    // Only the first three characters are compared, which is enough to show that the refused value
    // is named at the start of the message.
    EXPECT_EQ(ErrorOf([&] { x.SetAsFloat(std::nan("")); }).substr(0, 3), "nan");
    EXPECT_EQ(ErrorOf([&] { x.SetAsInteger(-32769); }),
              rtl::Format(SFieldRangeError, "-32769", "X", "-32768", "32767"));
    input = 40000; // recalculated on the next field change
    // The value 1 is valid for X, yet the assignment raises an error about C: setting X runs the
    // calculation, and 40000 is above the limit of 32767.
    EXPECT_EQ(ErrorOf([&] { x.SetAsInteger(1); }),
              rtl::Format(SFieldRangeError, "40000", "C", "-32768", "32767"));
}

TEST_F(DbFields, ConversionsBetweenAccessors) {
    // Text longer than the field is refused, naming the field, and the
    // value stays; blanks past the end are only the padding.
    F("S").SetAsString("abcdef");
    EXPECT_EQ(F("S").AsString(), "abcdef");
    EXPECT_EQ(ErrorOf([&] { F("S").SetAsString("abcdefgh"); }),
              rtl::Format(SStringTooLong, "abcdefgh", "S", 6));
    EXPECT_EQ(ErrorOf([&] { F("S").SetAsString("abcdef   x"); }),
              rtl::Format(SStringTooLong, "abcdef   x", "S", 6));
    EXPECT_EQ(F("S").AsString(), "abcdef");
    F("S").SetAsString("abc      ");
    EXPECT_EQ(F("S").AsString(), "abc");
    EXPECT_EQ(ErrorOf([&] { F("S").SetAsInteger(1234567); }),
              rtl::Format(SStringTooLong, "1234567", "S", 6));
    F("S").SetAsInteger(42);
    EXPECT_EQ(F("S").AsInteger(), 42);
    F("S").SetAsString("x");
    EXPECT_EQ(ErrorOf([&] { F("S").AsInteger(); }), rtl::Format(SInvalidIntegerValue, "x", "S"));

    F("I").SetAsString(" 123 ");
    EXPECT_EQ(F("I").AsInteger(), 123);
    EXPECT_EQ(F("I").AsFloat(), 123.0);
    EXPECT_EQ(F("I").AsString(), "123");
    EXPECT_EQ(F("I").AsVariant(), TVariant(123));
    // An empty text clears a number field to null instead of failing as an invalid integer; as a
    // string the null reads as empty.
    F("I").SetText("");
    EXPECT_TRUE(F("I").IsNull());
    EXPECT_TRUE(F("I").AsVariant().IsNull());
    EXPECT_EQ(F("I").AsString(), "");

    F("F").SetAsString("2,75"); // French decimal separator
    EXPECT_EQ(F("F").AsFloat(), 2.75);
    EXPECT_EQ(F("F").Text(), "2,75");
    EXPECT_EQ(F("F").AsInteger(), 3);
    EXPECT_EQ(ErrorOf([&] { F("F").SetAsString("2.75.1"); }),
              rtl::Format(SInvalidFloatValue, "2.75.1", "F"));

    struct BoolCase {
        const char* Text;
        bool Value;
    } bools[] = {{"Vrai", true}, {"faux", false}, {"T", true},
                 {"n", false},   {"oui", true},   {"0", false}};
    // Each accepted spelling is stored as a plain truth value, so the display text is the locale's
    // "Vrai" or "Faux" whatever was typed.
    for (const BoolCase& b : bools) {
        F("B").SetAsString(b.Text);
        EXPECT_EQ(F("B").AsBoolean(), b.Value) << b.Text;
        EXPECT_EQ(F("B").DisplayText(), b.Value ? "Vrai" : "Faux");
    }
    EXPECT_EQ(ErrorOf([&] { F("B").SetAsString("peut-être"); }),
              rtl::Format(SInvalidBoolValue, "peut-être", "B"));

    F("D").SetText("07/03/2026");
    EXPECT_EQ(F("D").DisplayText(), "07/03/2026");
    rtl::TDateTime d = F("D").AsDateTime();
    // Half a day added to the day number is noon, which the text form shows as 12:00:00.
    F("DT").SetAsDateTime(d + 0.5);
    EXPECT_EQ(F("DT").Text(), "07/03/2026 12:00:00");
    F("D").SetAsDateTime(d + 0.75); // a date keeps its day only
    EXPECT_EQ(F("D").AsDateTime(), d);
    EXPECT_EQ(F("D").AsVariant().VarType(), varDate);
    EXPECT_EQ(ErrorOf([&] { F("D").SetAsString("31/02/2026"); }),
              rtl::Format(SInvalidDateValue, "31/02/2026", "D"));
    EXPECT_EQ(ErrorOf([&] { F("D").AsBoolean(); }), rtl::Format(SFieldAccessError, "D", "Boolean"));

    // Variants set through the field's own setters.
    F("I").SetAsVariant(TVariant(int64_t{77}));
    EXPECT_EQ(F("I").AsInteger(), 77);
    F("F").SetAsVariant(TVariant("1,5"));
    EXPECT_EQ(F("F").AsFloat(), 1.5);
    F("F").SetAsVariant(TVariant());
    EXPECT_TRUE(F("F").IsNull());
    EXPECT_THROW(F("F").SetAsVariant(VarArrayOf({1, 2})), rtl::EConvertError);
}

TEST_F(DbFields, GetAndSetTextHandlers) {
    TField& s = F("S");
    // The handler gets the typed text and stores its own version with SetAsString. The result
    // "<ab>" has four characters and so fits the six of the field.
    s.OnSetText = [](TField& f, const std::string& text) { f.SetAsString("<" + text + ">"); };
    // The flag tells the two readers apart: Text passes false and gets the plain value,
    // DisplayText passes true and gets the brackets.
    s.OnGetText = [](TField&, std::string& text, bool display) {
        if (display) text = "[" + text + "]";
    };
    s.SetText("ab");
    EXPECT_EQ(s.AsString(), "<ab>");
    EXPECT_EQ(s.Text(), "<ab>");
    EXPECT_EQ(s.DisplayText(), "[<ab>]");
    // A mask is checked before the value reaches the field.
    TField& i = F("I");
    // Three required digits: "12" leaves one position open and is refused, "012" is stored as 12,
    // and a text of blanks only sets the field to null.
    i.EditMask = "000;1;_";
    EXPECT_EQ(ErrorOf([&] { i.SetText("12"); }), rtl::Format(SInvalidMaskValue, "12", "I"));
    i.SetText("012");
    EXPECT_EQ(i.AsInteger(), 12);
    i.SetText("___");
    EXPECT_TRUE(i.IsNull());
}

// ------------------------------------------------------------------ variants

TEST(DbVariant, Conversions) {
    struct Case {
        TVariant V;
        std::string Text;
        double Float;
        bool Bool;
    } cases[] = {
        {TVariant(), "", 0, false},
        {TVariant(true), "True", 1, true},
        {TVariant(-5), "-5", -5, true},
        {TVariant(int64_t{1} << 40), "1099511627776", 1099511627776.0, true},
        {TVariant(0.25), "0.25", 0.25, true},
        {TVariant("12.5"), "12.5", 12.5, true},
        {TVariant("false"), "false", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.V.AsString(), c.Text);
        // The text "false" has a truth value but is no number, so its float conversion is left out
        // of the loop.
        if (c.V.VarType() != varString || c.Text != "false") {
            EXPECT_EQ(c.V.AsFloat(), c.Float) << c.Text;
        }
        EXPECT_EQ(c.V.AsBoolean(), c.Bool) << c.Text;
    }
    EXPECT_EQ(TVariant("2.5").AsInteger(), 2); // rounds half to even
    EXPECT_THROW(TVariant("abc").AsFloat(), rtl::EConvertError);
    // 1 shifted left by 40 is 1099511627776, too large for a 32-bit integer; the conversion raises
    // an error and does not cut the value.
    EXPECT_THROW(TVariant(int64_t{1} << 40).AsInteger(), rtl::EConvertError);
    EXPECT_THROW(TVariant(1).AsArray(), rtl::EConvertError);

    TVariant a = VarArrayOf({1, "x", TVariant()});
    EXPECT_EQ(a.Count(), 3);
    EXPECT_EQ(a[1].AsString(), "x");
    EXPECT_TRUE(a[2].IsNull());
    EXPECT_THROW(a[3], rtl::EConvertError);
    // A single value counts as one element and null as none, so Count can be used on a variant
    // that is no array.
    EXPECT_EQ(TVariant(5).Count(), 1);
    EXPECT_EQ(TVariant().Count(), 0);

    // Numbers compare by value across their types, null equals only null, and texts compare as
    // texts: "3" and "3.0" differ although both read as the number 3.
    EXPECT_EQ(TVariant(3), TVariant(3.0));
    EXPECT_EQ(TVariant(int64_t{3}), TVariant(3));
    EXPECT_FALSE(TVariant(3) == TVariant());
    EXPECT_EQ(TVariant(), TVariant());
    EXPECT_EQ(a, VarArrayOf({1, "x", TVariant()}));
    EXPECT_FALSE(TVariant("3") == TVariant("3.0"));
}

} // namespace
