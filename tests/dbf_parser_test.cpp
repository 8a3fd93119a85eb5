/*
 * Checks how expressions over dBase tables are prepared and evaluated. A test gives TDbfParser an
 * expression text, prepares it against a table, runs it over raw record buffers and compares kind,
 * length, value or error message with expected ones, usually from a local array of cases. The
 * ParserTable fixture supplies a table in memory and two filled records, while its Value helper
 * turns a result into text so that one array can hold results of several kinds. Locale facts and
 * engine globals are shared by the whole process, so they are set before a table is built and
 * reset afterwards. The last tests look at the built-in word tables that parsers share, and run
 * the command-line tool on a table on disk.
 */
#include "engine/expr/dbf_parser.h"
#include "engine/index/dbf_idxprovider.h"

#include "engine/expr/dbf_prsfuncs.h"
#include "engine/files/dbf_lang.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace dbf;
using namespace db;

namespace {

// One row of the fixture's field list, handed to CopyFromFieldDef in SetUp. The size is the width
// of the field's text in the record, so NUM with size 5 holds "   -5".
struct FieldSpec {
    const char* name;
    TFieldType type;
    int size;
    int decimals;
};

// A dBase IV table in memory with a field of every family the parser binds,
// plus a memo field, and two records.
class ParserTable : public ::testing::Test {
  protected:
    // The locale is pinned first, because case mapping, collation and code page translation depend
    // on it and the expected values hold only for code pages 1252 and 850 with locale 0x040C. The
    // globals are then reset, so that nothing left by an earlier test reaches the table built
    // below.
    void SetUp() override {
        nls::SetLocaleFacts({1252, 850, 0x040C});
        ResetDbfGlobals();
        const FieldSpec fields[] = {
            {"CH", ftString, 8, 0},     {"NUM", ftInteger, 5, 0}, {"SM", ftSmallint, 4, 0},
            {"FL", ftFloat, 10, 3},     {"DT", ftDate, 8, 0},     {"LG", ftBoolean, 1, 0},
            {"BIG", ftLargeint, 15, 0}, {"MEMO", ftMemo, 10, 0},  {"LONG", ftString, 60, 0},
        };
        // Mode and format are set before the table is opened, and the fields come last through
        // BuildTable. RecordSize and the field offsets that the helpers use are wanted only after
        // that point.
        File.SetMode(faMemoryCreate);
        File.SetTableFormat(tfDBase4);
        File.OpenTable();
        TDbfFieldDefs defs;
        defs.TableFormat = tfDBase4;
        int i = 0;
        for (const auto& f : fields)
            defs.AddFieldDef().CopyFromFieldDef(f.name, f.type, f.size, f.decimals, false, i++);
        File.BuildTable(defs, 512);

        // NUM and SM hold the same value, so the same expectations can be checked for a 32-bit and
        // a 16-bit field. MEMO stays blank: it is there to be refused in expressions.
        First = Blank();
        SetText(First, "CH", "Mesure");
        SetInt(First, "NUM", -5);
        SetSmall(First, "SM", -5);
        // FL keeps three decimals, so the record stores 3.142 and the digits after it are lost.
        // That is why FL * 2 is expected to be 6.284 and not 6.28318.
        SetFloat(First, "FL", 3.14159);
        SetDate(First, "DT", 2011, 12, 31);
        SetBool(First, "LG", true);
        SetLarge(First, "BIG", 5000000000LL);
        SetText(First, "LONG", "x");

        // This record differs from the first in each field it fills, so a value left over from
        // evaluating the other one shows up. LONG and MEMO stay blank.
        Second = Blank();
        SetText(Second, "CH", "abc");
        SetInt(Second, "NUM", 250);
        SetSmall(Second, "SM", 12);
        SetFloat(Second, "FL", -0.5);
        SetDate(Second, "DT", 2024, 2, 29);
        SetBool(Second, "LG", false);
        SetLarge(Second, "BIG", -1);
    }
    // Gives back the pinned locale and the engine globals, so that tests outside this fixture do
    // not inherit them.
    void TearDown() override {
        nls::ResetLocaleFacts();
        ResetDbfGlobals();
    }

    // Returns a whole record buffer that the caller owns, including the deletion flag in byte 0.
    // The setters write into such a buffer and not into the table, so the tests need no stored
    // records.
    std::vector<uint8_t> Blank() {
        std::vector<uint8_t> r(static_cast<size_t>(File.RecordSize()));
        File.BlankRecord(r.data());
        return r;
    }
    // The name must be a field of the table, because the pointer found is used without a check.
    int Index(const char* name) { return File.FindFieldDef(name)->Index(); }
    // WriteField gets an untyped pointer, so the C++ type behind it must fit the TFieldType
    // passed. The setters keep these pairs together: int32_t with ftInteger, int16_t with
    // ftSmallint and ftBoolean, int64_t with ftLargeint, and double with ftFloat and ftDate.
    void SetText(std::vector<uint8_t>& r, const char* f, const char* v) {
        File.WriteField(Index(f), ftString, v, r.data());
    }
    void SetInt(std::vector<uint8_t>& r, const char* f, int32_t v) {
        File.WriteField(Index(f), ftInteger, &v, r.data());
    }
    void SetSmall(std::vector<uint8_t>& r, const char* f, int16_t v) {
        File.WriteField(Index(f), ftSmallint, &v, r.data());
    }
    void SetLarge(std::vector<uint8_t>& r, const char* f, int64_t v) {
        File.WriteField(Index(f), ftLargeint, &v, r.data());
    }
    void SetFloat(std::vector<uint8_t>& r, const char* f, double v) {
        File.WriteField(Index(f), ftFloat, &v, r.data());
    }
    // A date is passed as a double that counts days, with day 0 on 30 December 1899. 2011-12-31
    // becomes 40908, the number the tests expect when DT is evaluated.
    void SetDate(std::vector<uint8_t>& r, const char* f, int y, int m, int d) {
        double v = 0;
        rtl::TryEncodeDate(y, m, d, v);
        File.WriteField(Index(f), ftDate, &v, r.data());
    }
    void SetBool(std::vector<uint8_t>& r, const char* f, bool b) {
        // A Boolean is passed as a 16-bit number; handing over the address of a bool would let the
        // write read past it.
        int16_t v = b ? 1 : 0;
        File.WriteField(Index(f), ftBoolean, &v, r.data());
    }

    // The value of the prepared expression over a record, as text.
    static std::string Value(TDbfParser& p, const std::vector<uint8_t>& record) {
        // The result of EvaluateRecord is only a pointer to bytes, whose meaning depends on the
        // expression last prepared. DecodeResult therefore needs the parser as well as the
        // pointer.
        const TExpressionValue v = DecodeResult(p, p.EvaluateRecord(record.data()));
        switch (v.Kind) {
        // Both integer kinds are read from the one Integer member, so the text does not tell them
        // apart; tests that care compare KindName too.
        case vkInteger:
        case vkLargeInt:
            return std::to_string(v.Integer);
        case vkFloat:
        case vkDateTime: {
            char buf[64];
            // to_chars writes the shortest text that reads back as the same double, so comparing
            // texts compares exact values. 2500000000 comes out as 2.5e+09, and a negative zero
            // would come out as -0 and fail a case that expects 0.
            auto e = std::to_chars(buf, buf + sizeof buf, v.Number);
            return std::string(buf, e.ptr);
        }
        case vkBoolean:
            return v.Boolean ? "T" : "F";
        case vkString:
            // The text is copied into a string of its own, so a later evaluation by the same
            // parser cannot change a value already returned.
            return std::string(v.Text);
        default:
            return "?";
        }
    }

    TDbfFile File{&IndexLayer()};
    std::vector<uint8_t> First, Second;
};

// Uses the letters that the signatures of the built-in words use, so a kind in a case array reads
// like an entry such as BIF in the signature test.
const char* KindName(TValueKind k) {
    switch (k) {
    case vkInteger:
        return "I";
    case vkString:
        return "S";
    case vkBoolean:
        return "B";
    case vkLargeInt:
        return "L";
    case vkFloat:
        return "F";
    case vkDateTime:
        return "D";
    default:
        return "?";
    }
}

} // namespace

// Checks precedence, number kinds and text building on the first record. Integer division drops
// the fraction toward zero, so NUM / 2 with NUM = -5 gives -2. AND binds before OR: LG OR LG AND
// NOT LG is T OR (T AND F), thus T, where grouping from the left would give F. NOT takes in a
// whole comparison: NOT NUM = 0 - 5 negates a true one and gives F.
TEST_F(ParserTable, BuiltinsGiveKindLengthAndValue) {
    // STR rounds before it looks at the width. 99.96 with one decimal becomes 100.0, five
    // characters; in a width of 4 the decimals go and " 100" remains. 99999.5 rounds to 100000,
    // whose six digits do not fit in 5, so asterisks come out. SUBSTR with a range reaching past
    // the end gives an empty text and not a shorter one: SUBSTR('abc', 2, 5) is empty.
    struct Case {
        const char* text;
        const char* kind;
        int length;
        const char* value; // over the first record
    } cases[] = {
        // Arithmetic: one word per operand kinds; * and / before + and -, left grouping.
        {"7 / 2", "I", 4, "3"},
        {"7.0 / 2", "F", 8, "3.5"},
        {"2 * 3.5", "F", 8, "7"},
        {"1 + 2.5", "F", 8, "3.5"},
        {"10 - 5 - 2", "I", 4, "3"},
        {"8 / 4 / 2", "I", 4, "1"},
        {"2 * 3 + 4", "I", 4, "10"},
        {"2 + 3 * 4", "I", 4, "14"},
        {"NUM / 2", "I", 4, "-2"},
        {"NUM * NUM - 1", "I", 4, "24"},
        {"SM + 0", "I", 4, "-5"},
        {"FL * 2", "F", 8, "6.284"},
        {"BIG + 1", "L", 8, "5000000001"},
        {"BIG + BIG", "L", 8, "10000000000"},
        {"BIG / 3", "L", 8, "1666666666"},
        {"NUM * BIG", "L", 8, "-25000000000"},
        {"BIG * 0.5", "F", 8, "2.5e+09"},
        // Comparisons and logic.
        {"BIG <> 1.5", "B", 1, "T"},
        {"BIG > NUM", "B", 1, "T"},
        {"NUM + 5 = 0", "B", 1, "T"},
        {"FL > 3", "B", 1, "T"},
        {"NOT LG AND LG", "B", 1, "F"},
        {"LG OR LG AND NOT LG", "B", 1, "T"},
        {"NOT NUM = 0 - 5", "B", 1, "F"},
        // Prefix minus: binds tighter than any other operator, keeps the kind.
        {"-1.5", "F", 8, "-1.5"},
        {"-NUM", "I", 4, "5"},
        {"-BIG", "L", 8, "-5000000000"},
        {"- -NUM", "I", 4, "-5"},
        {"-NUM * 2", "I", 4, "10"},
        {"2 * -NUM", "I", 4, "10"},
        {"10 - -5", "I", 4, "15"},
        {"-(NUM + 1)", "I", 4, "4"},
        {"NUM-1", "I", 4, "-6"},
        {"(-FL) < 0", "B", 1, "T"},
        // STR: always `width` characters (10 without one), right-aligned;
        // decimals drop before the number is cut; asterisks when even the
        // integer part does not fit.
        {"STR(3.14159, 8, 2)", "S", 8, "    3.14"},
        {"STR(3.14159)", "S", 10, "         3"},
        {"STR(2.5)", "S", 10, "         3"},
        {"STR(5, 4)", "S", 4, "   5"},
        {"STR(12345, 3)", "S", 3, "***"},
        {"STR(12345, 5)", "S", 5, "12345"},
        {"STR(-12345, 5)", "S", 5, "*****"},
        {"STR(-2, 3)", "S", 3, " -2"},
        {"STR(7, 3, 2)", "S", 3, "7.0"},
        {"STR(7, 6, 2)", "S", 6, "  7.00"},
        {"STR(NUM, 6, 2)", "S", 6, " -5.00"},
        {"STR(123, 3, 2)", "S", 3, "123"},
        {"STR(7, 3, 0)", "S", 3, "  7"},
        {"STR(NUM)", "S", 10, "        -5"},
        {"STR(NUM, 4)", "S", 4, "  -5"},
        {"STR(NUM, 2)", "S", 2, "-5"},
        {"STR(NUM, 1)", "S", 1, "*"},
        {"STR(SM, 3)", "S", 3, " -5"},
        {"STR(FL, 10, 2)", "S", 10, "      3.14"},
        {"STR(FL, 4, 3)", "S", 4, "3.14"},
        {"STR(-FL, 6, 2)", "S", 6, " -3.14"},
        {"STR(9.99, 4, 1)", "S", 4, "10.0"},
        {"STR(99.96, 4, 1)", "S", 4, " 100"},
        {"STR(99999.5, 5)", "S", 5, "*****"},
        {"STR(0.0 - 0.001, 6, 2)", "S", 6, "  0.00"},
        {"STR(123456.789, 5)", "S", 5, "*****"},
        {"STR(1.0e20, 8)", "S", 8, "    1E20"},
        {"STR(BIG + 0.0, 12)", "S", 12, "  5000000000"},
        {"STR(7, 0)", "S", 0, ""},
        // DTOS, SUBSTR, case mapping, concatenation.
        {"DTOS(DT)", "S", 8, "20111231"},
        {"SUBSTR('abcdef', 2, 3)", "S", 3, "bcd"},
        {"SUBS('abc', 3, 1)", "S", 1, "c"},
        {"SUBSTR('abc', 3, 2)", "S", 0, ""},
        {"SUBSTR('abc', 2, 5)", "S", 0, ""},
        {"SUBSTR('abc', 0, 1)", "S", 0, ""},
        {"SUBSTR(CH, 2, 3)", "S", 3, "esu"},
        {"UPPER('\xE9t\xE9')", "S", 3, "\xC9T\xC9"},
        {"LOWERCASE('AbC\xC9')", "S", 4, "abc\xE9"},
        {"UPPER(CH)", "S", 8, "MESURE  "},
        {"CH + '|'", "S", 9, "Mesure  |"},
        {"STR(NUM, 3) + DTOS(DT)", "S", 11, " -520111231"},
    };
    // A new parser for each case keeps options and words of one expression from reaching the next.
    // c.text is added to each check, as the line number is the same for all cases.
    for (const auto& c : cases) {
        TDbfParser p(&File);
        p.PrepareExpression(c.text);
        EXPECT_STREQ(KindName(p.ValueType()), c.kind) << c.text;
        // The length is known from preparation alone, before any record is read: 4 for an integer,
        // 8 for a float or large integer, 1 for a Boolean, and the width in bytes for text. CH +
        // '|' gives 8 + 1 = 9.
        EXPECT_EQ(p.ValueLength(), c.length) << c.text;
        EXPECT_EQ(Value(p, First), c.value) << c.text;
    }
}

// The functions and operators of dBase tags and filters, over the first record
// and over a blank one (blank text, zero numbers, a blank date, false).
TEST_F(ParserTable, DbaseFunctionsEvaluateAsDbaseDoes) {
    // MOD takes the sign of the divisor: MOD(-7, 3) is 2 and MOD(7, -3) is -2. ROUND moves halves
    // away from zero, also left of the decimal point, so -1250 at -2 gives -1300; 2.675 gives 2.68
    // although the nearest double lies slightly below 2.675. IIF with two number kinds returns the
    // wider one whichever branch is taken, so IIF(LG, 1, 2.5) is a float even when the value is 1.
    struct Case {
        const char* text;
        const char* kind;
        const char* first;
        const char* blank;
    } cases[] = {
        // Trimming and cutting.
        {"TRIM(CH) + '|'", "S", "Mesure|", "|"},
        {"RTRIM(CH) + '|'", "S", "Mesure|", "|"},
        {"LTRIM('  a ') + '|'", "S", "a |", "a |"},
        {"ALLTRIM('  a b  ') + '|'", "S", "a b|", "a b|"},
        {"LEFT(CH, 3)", "S", "Mes", "   "},
        {"LEFT(CH, 0)", "S", "", ""},
        {"LEFT(CH, 20)", "S", "Mesure  ", "        "},
        {"RIGHT(TRIM(CH), 3)", "S", "ure", ""},
        {"RIGHT('abc', -1)", "S", "", ""},
        {"SUBSTR(CH, 3)", "S", "sure  ", "      "},
        {"SUBS('abc', 3)", "S", "c", "c"},
        {"SUBSTR('abc', 4)", "S", "", ""},
        {"SUBSTR('abc', 0)", "S", "", ""},
        {"REPLICATE('ab', 3)", "S", "ababab", "ababab"},
        {"REPLICATE('ab', 0)", "S", "", ""},
        {"SPACE(3) + '|'", "S", "   |", "   |"},
        {"SPACE(-1)", "S", "", ""},
        // Measuring and searching: bytes, case and all.
        {"LEN(CH)", "I", "8", "8"},
        {"LEN(TRIM(CH))", "I", "6", "0"},
        {"AT('su', CH)", "I", "3", "0"},
        {"AT('', CH)", "I", "0", "0"},
        {"'su' $ CH", "B", "T", "F"},
        {"'SU' $ CH", "B", "F", "F"},
        {"'' $ CH", "B", "F", "F"},
        {"'a' $ 'abc' AND 'd' $ 'abc'", "B", "F", "F"},
        {"VAL('  -12.5kg')", "F", "-12.5", "-12.5"},
        {"VAL('abc')", "F", "0", "0"},
        {"VAL('5.')", "F", "5", "5"},
        {"VAL('1' + REPLICATE('0', 400))", "F", "inf", "inf"},
        {"VAL(STR(FL, 8, 3))", "F", "3.142", "0"},
        // IIF evaluates only the branch it takes: no division by zero here.
        {"IIF(NUM = 0, 0, 100 / NUM)", "I", "-20", "0"},
        {"IIF(LG, 'yes', 'no')", "S", "yes", "no"},
        {"IIF(LG, 1, 2.5)", "F", "1", "2.5"},
        {"IIF(LG, BIG, BIG + 1)", "L", "5000000000", "1"},
        {"IIF(LG, BIG, NUM)", "L", "5000000000", "0"},
        {"IIF(LG, 0.5, BIG)", "F", "0.5", "0"},
        {"IIF(NOT LG, DT, DT + 1)", "D", "40909", "-1e+100"},
        {"IIF(LG, LG, NOT LG)", "B", "T", "T"},
        // Dates: parts, days added and taken, differences, comparisons.
        {"YEAR(DT)", "I", "2011", "0"},
        {"MONTH(DT)", "I", "12", "0"},
        {"DAY(DT)", "I", "31", "0"},
        {"DTOS(DT)", "S", "20111231", "        "},
        {"DTOS(DT + 1)", "S", "20120101", "        "},
        {"DTOS(1 + DT)", "S", "20120101", "        "},
        {"DTOS(DT - 365)", "S", "20101231", "        "},
        {"DTOS(DT + 0.5)", "S", "20111231", "        "},
        {"(DT + 10) - DT", "F", "10", "0"},
        {"DT - (DT - 30)", "F", "30", "0"},
        {"DT > DT - 1", "B", "T", "F"},
        {"DT < DT + 1", "B", "T", "F"},
        {"DT = DT", "B", "T", "T"},
        {"DT <> DT + 1", "B", "T", "F"},
        // A filter on a date does not take a blank date for 30 December 1899.
        {"DTOS(DT) = '18991230'", "B", "F", "F"},
        {"YEAR(DT) = 1899", "B", "F", "F"},
        {"EMPTY(DT)", "B", "F", "T"},
        {"EMPTY(CH)", "B", "F", "T"},
        {"EMPTY('  ')", "B", "T", "T"},
        {"EMPTY(NUM)", "B", "F", "T"},
        {"EMPTY(FL)", "B", "F", "T"},
        {"EMPTY(BIG)", "B", "F", "T"},
        {"EMPTY(LG)", "B", "F", "T"},
        // Numbers.
        {"ABS(NUM)", "I", "5", "0"},
        {"ABS(-FL)", "F", "3.142", "0"},
        {"ABS(-BIG)", "L", "5000000000", "0"},
        {"INT(FL)", "F", "3", "0"},
        {"INT(-FL)", "F", "-3", "0"}, // no negative zero
        {"ROUND(0.0 - 0.001, 2)", "F", "0", "0"},
        {"INT(NUM)", "I", "-5", "0"},
        {"ROUND(2.675, 2)", "F", "2.68", "2.68"},
        {"ROUND(-2.5, 0)", "F", "-3", "-3"},
        {"ROUND(1234.5, -2)", "F", "1200", "1200"},
        {"ROUND(FL, 1)", "F", "3.1", "0"},
        {"ROUND(9.96, 1)", "F", "10", "10"},
        {"ROUND(1250, -2)", "I", "1300", "1300"},
        {"ROUND(-1250, -2)", "I", "-1300", "-1300"},
        {"ROUND(NUM, 2)", "I", "-5", "0"},
        {"MOD(-7, 3)", "I", "2", "2"},
        {"MOD(7, -3)", "I", "-2", "-2"},
        {"MOD(NUM, 3)", "I", "1", "0"},
        {"MOD(-7.5, 2)", "F", "0.5", "0.5"},
        {"MOD(BIG, 7)", "L", "2", "0"},
        // The dotted spellings of the logical words and constants.
        {"LG .AND. NUM < 0", "B", "T", "F"},
        {"LG.OR.NUM=0", "B", "T", "T"},
        {".NOT. LG", "B", "F", "T"},
        {"NUM=-5.AND.LG", "B", "T", "F"},
        {".t. .and. .F.", "B", "F", "F"},
        {".Y. .OR. LG", "B", "T", "T"},
    };
    // A blank date evaluates to -1e+100, a number so large that adding a day leaves the double
    // unchanged. DT < DT + 1 and DT <> DT + 1 are therefore F over this record, (DT + 10) - DT is
    // 0, and DTOS still gives eight blanks.
    std::vector<uint8_t> blank = Blank();
    for (const auto& c : cases) {
        TDbfParser p(&File);
        // A text that cannot be prepared is reported as a failure of its own row, and the loop
        // goes on, so one bad row does not hide the results of the others.
        try {
            p.PrepareExpression(c.text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
            // Without a prepared expression there is nothing to evaluate, and EvaluateRecord would
            // throw out of the test.
            continue;
        }
        EXPECT_STREQ(KindName(p.ValueType()), c.kind) << c.text;
        EXPECT_EQ(Value(p, First), c.first) << c.text;
        // The same parser serves both records without being prepared again, as it would when
        // scanning a table.
        EXPECT_EQ(Value(p, blank), c.blank) << c.text;
    }
}

// RECNO takes its value from the parser's RecordNumber, which the caller must set before
// evaluating, since a record buffer does not hold its own number. DELETED reads the flag in the
// buffer.
TEST_F(ParserTable, RecordWordsReadTheRecordEvaluated) {
    TDbfParser p(&File);
    p.PrepareExpression("STR(RECNO(), 4) + IIF(DELETED(), '*', ' ')");
    EXPECT_TRUE(p.HasFixedLength());
    // Four characters from STR and one from IIF, whose two branches are both one character wide;
    // this is what makes the length fixed although the branch depends on the record.
    EXPECT_EQ(p.ValueLength(), 5);
    std::vector<uint8_t> gone = First;
    // Byte 0 of a record is the deletion flag: an asterisk marks the record as deleted.
    gone[0] = '*';
    p.RecordNumber = 12;
    EXPECT_EQ(Value(p, First), "  12 ");
    EXPECT_EQ(Value(p, gone), "  12*");
    p.RecordNumber = 3; // never folded into a constant
    EXPECT_EQ(Value(p, gone), "   3*");
    // Inside the branch IIF takes.
    p.PrepareExpression("IIF(DELETED(), RECNO(), 0 - RECNO())");
    // RecordNumber is still 3 here, since preparing another expression does not reset it. The
    // deleted record takes the first branch and gives 3, the other one 0 - 3.
    EXPECT_EQ(Value(p, gone), "3");
    EXPECT_EQ(Value(p, First), "-3");
    // As a filter, and written without brackets.
    p.PrepareFilter("RECNO > 2 .AND. .NOT. DELETED()", false, false);
    EXPECT_TRUE(p.EvaluateFilter(First.data()));
    EXPECT_FALSE(p.EvaluateFilter(gone.data()));
    // The comparison is strict: with number 2, RECNO > 2 fails although the record is not deleted.
    p.RecordNumber = 2;
    EXPECT_FALSE(p.EvaluateFilter(First.data()));
}

// Whether a text keys a tag of one key length: texts whose length depends on
// the record cannot be keys of our own tags.
TEST_F(ParserTable, FixedLengthOfTheNewTextWords) {
    // The length varies when a function trims a field or when its count comes from a field, as in
    // SPACE(NUM). IIF is fixed only when both branches are fixed and equally long: LEFT(CH, 2) and
    // 'xy' are both 2, so adding SPACE(2) always gives 4, while 'a' and 'bc' differ. A constant
    // such as TRIM('ab ') has one length whatever it is built from.
    struct Case {
        const char* text;
        bool fixed;
    } cases[] = {
        {"LEFT(CH, 3)", true},
        {"RIGHT(CH, 3) + DTOS(DT)", true},
        {"REPLICATE(CH, 2)", true},
        {"SUBSTR(CH, 2)", true},
        {"IIF(LG, 'ab', 'cd')", true},
        {"IIF(LG, CH, UPPER(CH))", true},
        {"IIF(LG, LEFT(CH, 2), 'xy') + SPACE(2)", true},
        {"TRIM(CH)", false},
        {"ALLTRIM(CH) + 'x'", false},
        {"LTRIM(CH)", false},
        {"LEFT(CH, NUM)", false},
        {"SPACE(NUM)", false},
        {"REPLICATE('a', NUM)", false},
        {"IIF(LG, 'a', 'bc')", false},
        {"IIF(LG, CH, TRIM(CH))", false},
        {"TRIM('ab ')", true}, // a constant
    };
    for (const auto& c : cases) {
        TDbfParser p(&File);
        p.PrepareExpression(c.text);
        EXPECT_EQ(p.HasFixedLength(), c.fixed) << c.text;
    }
}

// Wrong kinds and argument counts are found while preparing, before any record is seen. Errors
// that depend on a field's value can only come from EvaluateRecord, so they are checked in a
// second loop.
TEST_F(ParserTable, DbaseFunctionErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"IIF(LG, 1, 'a')", "Argument type mismatch"},
        {"IIF(NUM, 1, 2)", "Argument type mismatch"},
        {"IIF(LG, LG)", "Function or operand has too few arguments"},
        {"TRIM(NUM)", "Argument type mismatch"},
        {"YEAR(CH)", "Argument type mismatch"},
        {"RECNO(1)", "Function or operand has too many arguments"},
        {"'a' $ 1", "Argument type mismatch"},
        {"LEFT(CH)", "Function or operand has too few arguments"},
    };
    for (const auto& c : cases) {
        TDbfParser p(&File);
        try {
            p.PrepareExpression(c.text);
            // Reached only when nothing was thrown, which is itself the failure: the text should
            // have been refused.
            ADD_FAILURE() << c.text << " prepared";
        } catch (const EParserException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
    // Raised for the record concerned, not at preparation.
    struct Run {
        const char* text;
        const char* message;
    } runs[] = {
        {"MOD(10, NUM + 5)", "Division by zero"},
        {"LEN(REPLICATE(CH, 100000000 + NUM))", nullptr}, // beyond the largest buffer
    };
    // NUM is -5 in this record. MOD(10, NUM + 5) thus divides by 0, and the REPLICATE count is
    // 99999995, which with the 8 bytes of CH asks for 799999960 bytes. Neither operand is a
    // constant, so preparation has to succeed.
    for (const auto& r : runs) {
        TDbfParser p(&File);
        p.PrepareExpression(r.text);
        try {
            p.EvaluateRecord(First.data());
            ADD_FAILURE() << r.text << " evaluated";
        } catch (const EParserException& e) {
            // A null message means that only the exception type matters, which the catch has
            // already settled.
            if (r.message) {
                EXPECT_STREQ(e.what(), r.message) << r.text;
            }
        }
    }
}

// Fields named as functions (other programs' tables have DAY, YEAR, LEFT
// fields): a name followed by a bracket is the function, elsewhere the field.
TEST(ParserFieldNames, AFunctionNameWithoutABracketIsTheField) {
    // This test has no fixture, so it pins the locale and resets the globals itself, and undoes
    // both at its end.
    nls::SetLocaleFacts({1252, 850, 0x040C});
    ResetDbfGlobals();
    TDbfFile t(nullptr); // a memory table without indexes
    t.SetMode(faMemoryCreate);
    t.SetTableFormat(tfDBase4);
    t.OpenTable();
    TDbfFieldDefs defs;
    defs.TableFormat = tfDBase4;
    // The last argument is the field's position. The WriteField calls below address the fields by
    // these numbers, so both lists must keep the same order.
    defs.AddFieldDef().CopyFromFieldDef("DAY", ftInteger, 3, 0, false, 0);
    defs.AddFieldDef().CopyFromFieldDef("YEAR", ftInteger, 4, 0, false, 1);
    defs.AddFieldDef().CopyFromFieldDef("LEFT", ftString, 5, 0, false, 2);
    defs.AddFieldDef().CopyFromFieldDef("D", ftDate, 8, 0, false, 3);
    t.BuildTable(defs, 0);
    std::vector<uint8_t> r(static_cast<size_t>(t.RecordSize()));
    t.BlankRecord(r.data());
    int32_t day = 7, year = 2020;
    double d = 0;
    rtl::TryEncodeDate(2011, 12, 31, d);
    t.WriteField(0, ftInteger, &day, r.data());
    t.WriteField(1, ftInteger, &year, r.data());
    t.WriteField(2, ftString, "ab", r.data());
    t.WriteField(3, ftDate, &d, r.data());
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        {"STR(DAY + 1, 3)", "  8"},
        {"STR(DAY(D) + DAY, 3)", " 38"},
        {"STR(YEAR(D) - YEAR, 3)", " -9"},
        {"LEFT(LEFT, 1) + LEFT", "aab   "},
        {"STR(year, 4) + DTOS(D)", "202020111231"},
        {"STR(RECNO, 2)", " 0"}, // no field of that name: the function
    };
    // D is 2011-12-31, DAY holds 7 and YEAR holds 2020. DAY(D) + DAY is 31 + 7 = 38, and YEAR(D) -
    // YEAR is 2011 - 2020 = -9. In LEFT(LEFT, 1) + LEFT the first name is the function and the
    // others the field, giving "a" followed by "ab" and its three blanks.
    for (const auto& c : cases) {
        TDbfParser p(&t);
        p.PrepareExpression(c.text);
        ASSERT_EQ(p.ValueType(), vkString) << c.text;
        // RecordNumber is not set in this test, so RECNO gives 0 and STR pads it to " 0".
        EXPECT_STREQ(p.EvaluateRecord(r.data()), c.value) << c.text;
    }
    nls::ResetLocaleFacts();
    ResetDbfGlobals();
}

// With prefix matching on, a star at the start, the end or both ends of the right operand stands
// for any text there, but a text of stars alone matches nothing here. Without a star the whole
// text must agree. With it off the star is a plain character, so 'Mes*' equals only 'Mes*'. Bytes
// E9 and C9 are a small and a capital e with acute accent in code page 1252; they need the locale
// to be ordered between e and f and to match without case.
TEST_F(ParserTable, StringComparisonsFollowTheOptions) {
    struct Case {
        bool ignoreCase, prefixMatch;
        const char* text;
        bool result;
    } cases[] = {
        {false, true, "'Mesure' = 'Mes*'", true},
        {false, true, "'Mesure' = '*ure'", true},
        {false, true, "'Mesure' = '*sur*'", true},
        {false, true, "'Mesure' = 'Mes'", false},
        {false, true, "'Mesure' = '*SUR*'", false},
        {false, true, "'Mesure' = 'MES*'", false},
        {false, true, "'Mesure' = '*'", false},
        {false, true, "'Mesure' = '**'", false},
        {false, true, "'Mes' = 'Mesure*'", false},
        {false, true, "'Mes*' = 'Mes'", false}, // only the right operand is a pattern
        {true, true, "'Mesure' = '*SUR*'", true},
        {true, true, "'Mesure' = 'MES*'", true},
        {true, true, "'Mesure' = '*URE'", true},
        {true, true, "'\xC9t\xE9' = '*T\xC9*'", true},
        {false, false, "'Mes*' = 'Mes*'", true},
        {false, false, "'Mesure' = 'Mes*'", false},
        {true, false, "'abc' = 'ABC'", true},
        {true, false, "'abc' < 'ABD'", true},
        {false, false, "'abc' = 'ABC'", false},
        {false, false, "'abc' <> 'ABC'", true},
        {true, false, "'abc' <> 'ABC'", false},
        // Locale collation, not byte order.
        {false, false, "'a' < 'B'", true},
        {false, false, "'e' < '\xE9'", true},
        {false, false, "'\xE9' < 'f'", true},
        {true, false, "'\xE9t\xE9' = '\xC9T\xC9'", true},
        {false, false, "'\xE9t\xE9' = '\xC9T\xC9'", false},
        {false, false, "'abc' >= 'abc'", true},
        {false, false, "'abc' <= 'abd'", true},
        {false, false, "'b' > 'abc'", true},
    };
    for (const auto& c : cases) {
        TDbfParser p(&File);
        // Both options are set before preparing, so the comparison words are chosen for them from
        // the start.
        p.SetIgnoreCase(c.ignoreCase);
        p.SetPrefixMatch(c.prefixMatch);
        p.PrepareExpression(c.text);
        ASSERT_EQ(p.ValueType(), vkBoolean) << c.text;
        EXPECT_EQ(Value(p, First), c.result ? "T" : "F")
            << c.text << " ignoreCase=" << c.ignoreCase << " prefix=" << c.prefixMatch;
    }
}

TEST_F(ParserTable, AsciiShortcutsAgreeWithTheCollation) {
    // The comparison words answer plain ASCII texts without the collation; this
    // checks those answers against it.
    const char* texts[] = {"abc", "ABC", "abd", "ab", "a b", "a-b", "ab ", "Ab", "", "a.b", "A1"};
    // Each of the 11 texts is compared with each one, itself included, once with and once without
    // regard to case: 242 comparisons. Blanks, a hyphen, a dot and the empty text are included
    // because a collation may weigh them differently from a byte comparison.
    for (bool ignoreCase : {false, true}) {
        TDbfParser p(&File);
        p.SetIgnoreCase(ignoreCase);
        for (const char* a : texts)
            for (const char* b : texts) {
                // The texts go between single quotes, so a text added to the array must not
                // contain one.
                p.PrepareExpression(std::string("'") + a + "' = '" + b + "'");
                // CompareLocale gives 0 for texts that collate as equal. Locale and code page are
                // the ones SetUp pins.
                bool expected = nls::CompareLocale(0x040C, 1252, ignoreCase, a, b) == 0;
                EXPECT_EQ(Value(p, First), expected ? "T" : "F") << a << " = " << b;
            }
    }
}

// Three exception types are told apart: EParserException for syntax and argument errors, EDbfError
// for what the table refuses, and EConvertError for a number that cannot be read. Names are quoted
// in messages as the user wrote them, so memo and MEMO differ. LONG + LONG is refused because 60 +
// 60 = 120 goes beyond 100 characters, and 99999999999 although 64 bits would hold it.
TEST_F(ParserTable, RejectsBadExpressionsWithTheirMessages) {
    struct Case {
        const char* text;
        const char* message;
        // The exception type expected for the text; the catch that is reached compares it with its
        // own.
        enum { Parser, Dbf, Convert } type;
    } cases[] = {
        {"(CH", "Unequal brackets", Case::Parser},
        {"UPPER()", "Empty brackets ()", Case::Parser},
        {"CH NUM", "Missing operator between 'CH' and 'NUM'", Case::Parser},
        {"(CH) CH", "Missing operator between ) and constant/variable", Case::Parser},
        {"UPPER(NUM)", "Argument type mismatch", Case::Parser},
        {"DT = 1", "Argument type mismatch", Case::Parser},
        {"DT * 2", "Argument type mismatch", Case::Parser},
        {"DT + DT", "Argument type mismatch", Case::Parser},
        {"LG = LG", "Argument type mismatch", Case::Parser},
        {"CH = 1", "Argument type mismatch", Case::Parser},
        {"-CH", "Argument type mismatch", Case::Parser},
        {"-DT", "Argument type mismatch", Case::Parser},
        {"-LG", "Argument type mismatch", Case::Parser},
        {"UPPER(CH, CH)", "Function or operand has too many arguments", Case::Parser},
        {"SUBSTR(CH)", "Function or operand has too few arguments", Case::Parser},
        {"1/0", "Division by zero", Case::Parser},
        {"NOPE", "Index based on unknown field \"NOPE\".", Case::Dbf},
        {"CH + nope", "Index based on unknown field \"nope\".", Case::Dbf},
        {"NUM != 5", "Index based on unknown field \"!=\".", Case::Dbf},
        {"2 ^ 3", "Index based on unknown field \"^\".", Case::Dbf},
        {"1E3", "Index based on unknown field \"E3\".", Case::Dbf},
        {"memo + 'x'", "Field \"memo\" is an invalid field type to base index on.", Case::Dbf},
        {"MEMO", "Field \"MEMO\" is an invalid field type to base index on.", Case::Dbf},
        {"LONG + LONG", "Index result for \"LONG + LONG\" too long, >100 characters (120).",
         Case::Dbf},
        {"STR(NUM, 101)", "Index result for \"STR(NUM, 101)\" too long, >100 characters (101).",
         Case::Dbf},
        {"99999999999", "'99999999999' is not a valid integer value", Case::Convert},
    };
    for (const auto& c : cases) {
        TDbfParser p(&File);
        try {
            p.PrepareExpression(c.text);
            ADD_FAILURE() << c.text << " prepared";
        } catch (const EParserException& e) {
            EXPECT_EQ(c.type, Case::Parser) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        } catch (const EDbfError& e) {
            EXPECT_EQ(c.type, Case::Dbf) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        } catch (const rtl::EConvertError& e) {
            EXPECT_EQ(c.type, Case::Convert) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
        // A refused expression leaves no text behind, so a caller can tell that nothing is
        // prepared.
        EXPECT_EQ(p.ExpressionText(), "") << c.text;
    }
}

// A text that is exactly a field name, in upper or lower case, is answered straight from the
// field. A leading blank or a pair of brackets is enough to make it a computed expression, which
// must still give the same kind, length and value.
TEST_F(ParserTable, SingleFieldIsAnsweredFromTheField) {
    struct Case {
        const char* text;
        bool computed;
        const char* kind;
        int length;
        const char* first;
        const char* blank;
    } cases[] = {
        // A blank date is kBlankDate, not day 0 (30 December 1899).
        {"DT", false, "D", 8, "40908", "-1e+100"},
        {"dt", false, "D", 8, "40908", "-1e+100"},
        {" DT", true, "D", 8, "40908", "-1e+100"},
        {"NUM", false, "I", 4, "-5", "0"},
        {"SM", false, "I", 4, "-5", "0"},
        {"FL", false, "F", 8, "3.142", "0"},
        {"BIG", false, "L", 8, "5000000000", "0"},
        {"LG", false, "B", 1, "T", "F"},
        {"CH", false, "S", 8, "Mesure  ", "        "},
        {"(CH)", true, "S", 8, "Mesure  ", "        "},
    };
    std::vector<uint8_t> blank = Blank();
    for (const auto& c : cases) {
        TDbfParser p(&File);
        p.PrepareExpression(c.text);
        EXPECT_EQ(p.IsComputed(), c.computed) << c.text;
        EXPECT_STREQ(KindName(p.ValueType()), c.kind) << c.text;
        EXPECT_EQ(p.ValueLength(), c.length) << c.text;
        EXPECT_EQ(Value(p, First), c.first) << c.text;
        EXPECT_EQ(Value(p, blank), c.blank) << c.text;
        // The text is kept exactly as given, including the leading blank of " DT" and the lower
        // case of "dt".
        EXPECT_EQ(p.ExpressionText(), c.text);
    }

    // A raw character field is the record's own bytes.
    TDbfParser p(&File);
    p.PrepareExpression("CH");
    // Comparing addresses shows that nothing is copied. The result lives only as long as the
    // caller's record buffer, and its end is known from ValueLength, since other fields follow
    // directly in the record.
    EXPECT_EQ(p.EvaluateRecord(First.data()),
              reinterpret_cast<const char*>(First.data()) + File.FindFieldDef("CH")->RecordOffset);
    EXPECT_FALSE(p.HasSteps());
    // As text it is a trimmed copy.
    p.SetRawFieldText(false);
    EXPECT_STREQ(p.EvaluateRecord(First.data()), "Mesure");
    // The length stays the field's width of 8 although the text returned has six characters, so it
    // is an upper bound for a trimmed field.
    EXPECT_EQ(p.ValueLength(), 8);
}

// Raw text keeps a field's trailing blanks and trimmed text drops them. This reaches into
// comparisons: the raw CH is "Mesure" with two blanks and does not equal 'Mesure', while the
// trimmed one does.
TEST_F(ParserTable, RawFieldTextDecidesTrailingBlanks) {
    struct Case {
        const char* text;
        int rawLength;
        // Once fields are trimmed, a computed text counts only its fixed parts: CH adds 0 and '|'
        // adds 1, so CH + '|' reports 1 although its value has seven characters.
        int textLength;
        const char* rawValue;
        const char* textValue;
    } cases[] = {
        {"UPPER(CH)", 8, 0, "MESURE  ", "MESURE"},
        {"CH + '|'", 9, 1, "Mesure  |", "Mesure|"},
        {"CH = 'Mesure'", 1, 1, "F", "T"},
    };
    for (const auto& c : cases) {
        TDbfParser p(&File);
        p.PrepareExpression(c.text);
        EXPECT_EQ(p.ValueLength(), c.rawLength) << c.text;
        EXPECT_EQ(Value(p, First), c.rawValue) << c.text;
        p.SetRawFieldText(false); // prepares the same text again
        EXPECT_EQ(p.ExpressionText(), c.text);
        EXPECT_EQ(p.ValueLength(), c.textLength) << c.text;
        EXPECT_EQ(Value(p, First), c.textValue) << c.text;
    }
}

// Changing an option takes effect on the expression already prepared, without a new call to
// PrepareExpression. Each switch is checked by evaluating the same record before and after it.
TEST_F(ParserTable, SwitchesPrepareTheExpressionAgain) {
    TDbfParser p(&File);
    // Without trimming, CH would keep its two trailing blanks and equal 'mesure' under neither
    // case setting.
    p.SetRawFieldText(false);
    p.PrepareExpression("CH = 'mesure'");
    EXPECT_EQ(Value(p, First), "T"); // case ignored by default
    p.SetIgnoreCase(false);
    EXPECT_EQ(p.ExpressionText(), "CH = 'mesure'");
    EXPECT_EQ(Value(p, First), "F");

    p.PrepareExpression("CH = 'Mes*'");
    // Prefix matching is off by default, so the star is compared as a character.
    EXPECT_EQ(Value(p, First), "F");
    p.SetPrefixMatch(true);
    EXPECT_EQ(Value(p, First), "T");
    EXPECT_EQ(Value(p, Second), "F");
    p.SetPrefixMatch(false);
    EXPECT_EQ(Value(p, First), "F");
}

// A filter is prepared with its options in one call. Unless exact is asked for, a star in the
// constant works as a pattern: 'mes*' finds the first record only when case is ignored, and 'Mes*'
// with exact set finds none. NUM > 100 OR LG holds for the first record through LG and for the
// second through NUM = 250.
TEST_F(ParserTable, PreparesFiltersAsTheTableDoes) {
    struct Case {
        const char* text;
        bool ignoreCase, exact;
        bool first, second;
    } cases[] = {
        {"CH = 'mes*'", false, false, false, false},
        {"CH = 'mes*'", true, false, true, false},
        {"CH = 'Mes*'", false, true, false, false},
        {"CH = 'Mesure'", false, true, true, false},
        {"NUM > 100 AND CH = 'ab*'", false, false, false, true},
        {"NUM > 100 OR LG", false, false, true, true},
    };
    for (const auto& c : cases) {
        TDbfParser p(&File);
        p.PrepareExpression("UPPER(CH)"); // replaced by the filter
        p.PrepareFilter(c.text, c.ignoreCase, c.exact);
        EXPECT_EQ(p.ValueType(), vkBoolean);
        // PrepareFilter turns raw field text off, which is what lets CH = 'Mesure' hold for a
        // field padded to eight characters.
        EXPECT_FALSE(p.RawFieldText());
        EXPECT_EQ(p.EvaluateFilter(First.data()), c.first) << c.text;
        EXPECT_EQ(p.EvaluateFilter(Second.data()), c.second) << c.text;
    }
}

TEST_F(ParserTable, EvaluatesEachRecordAfresh) {
    TDbfParser p(&File);
    p.PrepareExpression("STR(NUM, 4) + ' ' + DTOS(DT) + ' ' + UPPER(CH) + STR(FL, 7, 2)");
    // The five blanks are the two that pad MESURE to the width of CH and the three that pad 3.14
    // to a width of 7. In the second record they are five after ABC and two before -0.50.
    const std::string first = "  -5 20111231 MESURE" + std::string(5, ' ') + "3.14";
    const std::string second = " 250 20240229 ABC" + std::string(7, ' ') + "-0.50";
    EXPECT_EQ(Value(p, First), first);
    EXPECT_EQ(Value(p, Second), second);
    // The first record is evaluated again after the second, which would show a value or text left
    // in the parser's buffers.
    EXPECT_EQ(Value(p, First), first);
    // Only the fields named are bound.
    ASSERT_EQ(p.FieldVariables().size(), 4u);
    EXPECT_EQ(p.FieldVariables()[0].first, "NUM");
    EXPECT_EQ(p.FieldVariables()[3].first, "FL");
}

// Number text of N fields is read by the parser's own quick path for the
// common forms; every form must give the codec's value to the bit.
TEST_F(ParserTable, NumberTextReadsAsTheCodecReadsIt) {
    // The texts are laid over the ten bytes of FL. Those written with nine characters, such as the
    // -0.000 one, supply the literal's closing zero byte as the tenth, so a text must not have
    // fewer than nine characters.
    const char* texts[] = {
        "     3.142", "    -0.500", "   -0.000",  "        12", "     +7.25",   "      -.5 ",
        "        5.", "1234567.89", "0.00000001", "          ", "    1.5e3 ",   "   1.2.3  ",
        "      -   ", "  12 34   ", "   0.1    ", "9999999999", "   0.3\0\0\0", "        -0",
        "    ,5    ", "+-5       ", "   -999999", "0000000042",
    };
    TDbfParser p(&File);
    // Multiplying by 1 keeps the value but makes the expression computed; FL alone would be
    // answered directly from the field.
    p.PrepareExpression("FL * 1");
    const TDbfFieldDef& def = *File.FindFieldDef("FL");
    for (const char* text : texts) {
        std::vector<uint8_t> r = Blank();
        std::memcpy(r.data() + def.RecordOffset, text, 10);
        double codec = 0;
        // ReadField returns false when the field holds no value. The parser counts such a field as
        // 0, so the codec's side is set to 0 as well.
        if (!File.ReadField(def, ftFloat, r.data(), &codec)) codec = 0;
        const double ours = DecodeResult(p, p.EvaluateRecord(r.data())).Number;
        // The bytes are compared because == would take -0 and 0 for equal, and the sign of zero
        // must agree too.
        EXPECT_EQ(std::memcmp(&ours, &codec, 8), 0)
            << "'" << text << "': " << ours << " vs " << codec;
        // The codec's own quick path against the general conversion, for
        // text the field can hold (the rest, 0.00000001 in a field of three
        // decimals, ",5", has no value).
        double general = NumberTextFits(text, 10, def.Precision()) ? ParseFloatText(text, 10) : 0;
        EXPECT_EQ(std::memcmp(&general, &codec, 8), 0)
            << "'" << text << "': " << general << " vs " << codec;
    }
}

// Integer fields are read by the parser's own quick path for the common
// forms; every form, those beside them included, must give the codec's value.
TEST_F(ParserTable, IntegerTextReadsAsTheCodecReadsIt) {
    const char* texts[] = {"   -5", "    0", "   +7", "12345", "-9999",      "00042",
                           "     ", "    -", "   + ", "1 2  ", " 12\0\0",    "  1.0",
                           "  1e3", "--5  ", "99999", " 5-  ", "\0\0\0\0\0", "  12a"};
    for (const char* name : {"NUM", "SM"}) {
        TDbfParser p(&File);
        // Adding 0 keeps the integer kind and the value but sends the field through the computed
        // path.
        p.PrepareExpression(std::string(name) + " + 0");
        const TDbfFieldDef& def = *File.FindFieldDef(name);
        for (const char* text : texts) {
            std::vector<uint8_t> r = Blank();
            std::memset(r.data() + def.RecordOffset, ' ', static_cast<size_t>(def.Size()));
            // The texts are five bytes long and SM is only four wide, so the copy stops at the
            // field's width and spares the field behind it. For SM "12345" becomes "1234", and "
            // -5" becomes a lone minus sign, one more malformed form.
            std::memcpy(r.data() + def.RecordOffset, text,
                        std::min<size_t>(5, static_cast<size_t>(def.Size())));
            int32_t codec = 0;
            if (!File.ReadField(def, ftInteger, r.data(), &codec)) codec = 0;
            // A field without a value has set codec to 0, so malformed text must count as 0 here
            // as well. The text in the message is built with its length, as it may contain zero
            // bytes.
            EXPECT_EQ(DecodeResult(p, p.EvaluateRecord(r.data())).Integer, codec)
                << name << " '" << std::string(text, 5) << "'";
        }
    }
}

// A filter comparing one number field with a constant is judged without the
// steps; over every form of field text it must answer as the steps do.
TEST_F(ParserTable, DirectComparisonsAnswerAsTheSteps) {
    // The field may stand on either side, and 1.5 * 2 counts as a constant because it can be
    // worked out while preparing.
    const char* filters[] = {
        "FL < 3",           "FL <= -0.5", "FL = 0",       "FL <> 0",  "3.142 > FL",
        "FL >= 1234567.89", "-1 < FL",    "FL > 1.5 * 2", "0.1 = FL", "FL = 3.142",
    };
    const char* texts[] = {
        "     3.142", "    -0.500", "   -0.000",  "          ", "    1.5e3 ",   "   1.2.3  ",
        "      -   ", "1234567.89", "   0.1    ", "        -1", "   0.3\0\0\0", "  ***     ",
    };
    const TDbfFieldDef& def = *File.FindFieldDef("FL");
    for (const char* filter : filters) {
        TDbfParser direct(&File), steps(&File);
        direct.PrepareFilter(filter, false, false);
        EXPECT_TRUE(direct.HasDirectCompare()) << filter;
        // The same condition in a form the direct path does not take.
        steps.PrepareFilter(std::string("(") + filter + ") OR FL <> FL", false, false);
        // The added FL <> FL is false for each of the texts below, so OR leaves the condition's
        // answer as it was while the longer shape forces the steps. If this parser also took the
        // direct path, the test would compare it with itself.
        ASSERT_FALSE(steps.HasDirectCompare()) << filter;
        for (const char* text : texts)
            for (char flag : {' ', '*'}) { // a deleted record is judged alike
                std::vector<uint8_t> r = Blank();
                r[0] = static_cast<uint8_t>(flag);
                std::memcpy(r.data() + def.RecordOffset, text, 10);
                EXPECT_EQ(direct.EvaluateFilter(r.data()), steps.EvaluateFilter(r.data()))
                    << filter << " over '" << text << "'";
                // EvaluateRecord returns a Boolean as one byte, zero for false. Both entry points
                // must agree on it for a filter judged directly.
                EXPECT_EQ(direct.EvaluateFilter(r.data()), direct.EvaluateRecord(r.data())[0] != 0)
                    << filter << " over '" << text << "'";
            }
    }
    // Other shapes keep the steps.
    for (const char* filter : {"FL < NUM", "FL + 1 < 3", "CH = 'a'", "FL < 3 OR LG", "BIG < 3",
                               "NUM < 3", "DT < CTOD('01/01/2000')", "FL"})
        try {
            TDbfParser p(&File);
            p.PrepareFilter(filter, false, false);
            // Only one comparison of a float field with a constant qualifies. BIG < 3 and NUM < 3
            // have that shape but fields of other types, and FL < 3 OR LG contains such a
            // comparison as a mere part.
            EXPECT_FALSE(p.HasDirectCompare()) << filter;
        } catch (const std::exception&) {
            // not a condition this table can prepare: nothing to judge
        }
}

// The fields an expression names become words in the parser's word list. Preparing again or
// resetting must remove them, so that no word of the earlier expression is found by the next one.
TEST_F(ParserTable, PreparingAgainReleasesTheFieldVariables) {
    TDbfParser p(&File);
    p.PrepareExpression("NUM + SM");
    ASSERT_EQ(p.FieldVariables().size(), 2u);
    int32_t index;
    EXPECT_TRUE(p.WordList().FindName("NUM", index));
    p.PrepareExpression("CH");
    ASSERT_EQ(p.FieldVariables().size(), 1u);
    EXPECT_EQ(p.FieldVariables()[0].first, "CH");
    EXPECT_FALSE(p.WordList().FindName("NUM", index));
    EXPECT_FALSE(p.WordList().FindName("SM", index));
    p.ResetExpression();
    EXPECT_TRUE(p.FieldVariables().empty());
    EXPECT_FALSE(p.WordList().FindName("CH", index));
    EXPECT_EQ(p.ExpressionText(), "");
    // After a reset, evaluation throws instead of returning an old result.
    EXPECT_THROW(p.EvaluateRecord(First.data()), EDbfError);
}

// A parser may be made without a table, but naming a field needs one. TableFile can be assigned
// later, and the failed attempt leaves the parser usable.
TEST_F(ParserTable, NeedsATable) {
    TDbfParser p(nullptr);
    EXPECT_THROW(p.PrepareExpression("NUM"), EDbfError);
    p.TableFile = &File;
    p.PrepareExpression("NUM");
    EXPECT_EQ(Value(p, First), "-5");
}

TEST_F(ParserTable, TextFieldsAreTranslatedToTheAnsiCodePage) {
    // A table whose text is in code page 850 (DOS Western European).
    TDbfFile dos(&IndexLayer());
    // The language id is set before the table is opened and built, and CodePage is checked before
    // any text is read. Without this the comparison below could fail for a reason that has nothing
    // to do with the parser.
    dos.SetMode(faMemoryCreate);
    dos.SetTableFormat(tfDBase4);
    dos.SetLanguageId(LanguageIdFor(850, 0x040C, false));
    ASSERT_NE(dos.LanguageId(), 0);
    dos.OpenTable();
    TDbfFieldDefs defs;
    defs.AddFieldDef().CopyFromFieldDef("T", ftString, 6, 0, false, 0);
    dos.BuildTable(defs, 0);
    ASSERT_EQ(dos.CodePage(), 850);
    std::vector<uint8_t> r(static_cast<size_t>(dos.RecordSize()));
    dos.BlankRecord(r.data());
    // Offset 1 skips the deletion flag, T being the first field. The bytes are put in place
    // directly, so reading the field is the only translation involved.
    std::memcpy(r.data() + 1, "\x82t\x82", 3); // "été" in code page 850

    TDbfParser p(&dos);
    // The constants are in code page 1252, so the field must be translated before it is compared
    // and before UPPER maps its letters.
    p.PrepareFilter("T = '\xE9t\xE9' AND UPPER(T) = '\xC9T\xC9'", false, true);
    EXPECT_TRUE(p.EvaluateFilter(r.data()));
    p.PrepareExpression("T");
    // T is six wide, yet three characters are expected: raw text is still off after the filter, so
    // the blanks are dropped. The value is a translated text and not the bytes of the record.
    EXPECT_STREQ(p.EvaluateRecord(r.data()), "\xE9t\xE9");
}

// Words of one name stand next to each other in the list, one per combination of operand kinds.
// The order is checked and not just the set, because the parser tries them from first to last.
TEST(BuiltinWords, ParsersTryWordsOfOneNameInRegistrationOrder) {
    TDbfParser p(nullptr);
    // FindName gives the first word of the name, and the loop walks on while the name stays the
    // same. For a name that is not found the result is empty.
    auto signatures = [&](const std::string& name) {
        std::string out;
        int32_t i;
        if (!p.WordList().FindName(name, i)) return out;
        const std::string found = p.WordList().Word(i)->Name();
        for (; i < p.WordList().Count() && SameWordName(p.WordList().Word(i)->Name(), found); ++i)
            out += (out.empty() ? "" : " ") + p.WordList().Word(i)->Signature();
        return out;
    };
    // The date entries explain which sums are accepted: ID and FD allow 1 + DT, and the absence of
    // DD makes DT + DT an error. For the minus sign it is the reverse, as the difference of two
    // dates has a meaning and a number less a date has none.
    EXPECT_EQ(signatures("+"), "SS DI DF ID FD FF FI IF II FL IL LF LL LI");
    EXPECT_EQ(signatures("-"), "DD DI DF FF FI IF II FL IL LF LL LI");
    EXPECT_EQ(signatures("="), "SS DD FF FI II IF LL LF LI FL IL");
    EXPECT_EQ(signatures("<>"), "SS DD FF FI II IF LL LF LI FL IL");
    EXPECT_EQ(signatures("IIF"), "BSS BII BFF BIF BFI BLL BLI BIL BFL BLF BDD BBB");
    EXPECT_EQ(signatures("EMPTY"), "S I F L D B");
    EXPECT_EQ(signatures("STR"), "FII III");
    // Found in lower case too, so the lookup of names ignores case.
    EXPECT_EQ(signatures("upper"), "S");

    TBuiltinWordTables& t = BuiltinWords();
    // Adding or removing a built-in word changes these totals, which then have to be updated here
    // together with the signatures above.
    EXPECT_EQ(t.CommonWords.Count(), 166);
    EXPECT_EQ(t.CaseCompareWords.Count() + t.NoCaseCompareWords.Count() +
                  t.CaseExactEquals.Count() + t.CasePatternEquals.Count() +
                  t.NoCaseExactEquals.Count() + t.NoCasePatternEquals.Count(),
              14);
}

// The built-in words are shared objects, and each parser counts as one use of the words in the
// tables it holds. The count must rise on construction, move when an option swaps tables, and fall
// again on destruction.
TEST(BuiltinWords, UseCountsFollowTheParsersHoldingThem) {
    TBuiltinWordTables& t = BuiltinWords();
    int32_t i;
    ASSERT_TRUE(t.CommonWords.FindName("AND", i));
    TExprWord* andWord = t.CommonWords.Word(i);
    TExprWord* caseLess = t.CaseCompareWords.Word(0);
    TExprWord* noCaseLess = t.NoCaseCompareWords.Word(0);
    // The counts are compared with these starting values and not with 0, so words already in use
    // elsewhere do not disturb the test.
    const int32_t base = andWord->UseCount, caseBase = caseLess->UseCount,
                  noCaseBase = noCaseLess->UseCount;
    {
        TDbfParser a(nullptr), b(nullptr);
        EXPECT_EQ(andWord->UseCount, base + 2);
        // Parsers ignore case by default, so both start with the table that ignores it.
        EXPECT_EQ(noCaseLess->UseCount, noCaseBase + 2);
        b.SetIgnoreCase(false); // b now holds the case-sensitive table instead
        EXPECT_EQ(noCaseLess->UseCount, noCaseBase + 1);
        EXPECT_EQ(caseLess->UseCount, caseBase + 1);
        // Swapping the comparison table leaves the common words at the same count: b still holds
        // them.
        EXPECT_EQ(andWord->UseCount, base + 2);
    }
    // Both parsers went out of scope at the brace above, and each must have given back exactly
    // what it held at that time, b the other table than the one it started with.
    EXPECT_EQ(andWord->UseCount, base);
    EXPECT_EQ(caseLess->UseCount, caseBase);
    EXPECT_EQ(noCaseLess->UseCount, noCaseBase);
}

namespace {

// The result of one run of the tool. The status is its exit code, or -1 when it did not end by a
// normal exit.
struct ToolRun {
    int status;
    std::string out, err;
};

// Reads in binary, so line ends and UTF-8 bytes arrive unchanged. A file that cannot be opened
// gives an empty string, just like an empty file.
std::string ReadAll(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Runs dbftool with the words given (each single-quoted for the shell).
ToolRun Dbftool(const std::string& dir, const std::vector<std::string>& words) {
    std::string cmd = std::string("'") + KARDILOG_DBFTOOL + "'";
    for (const auto& w : words) {
        // Inside single quotes the shell takes each character as it is, except the quote itself.
        // Each one is therefore written as '\'', which closes the text, adds an escaped quote and
        // opens it again. Expressions such as CH = 'Mes*' depend on this.
        std::string q;
        for (char c : w)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " '" + q + "'";
    }
    // Output and errors go to two files in the directory, which must exist. The next run
    // overwrites them, so they are read before returning.
    cmd += " >'" + dir + "/out' 2>'" + dir + "/err'";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadAll(dir + "/out"), ReadAll(dir + "/err")};
}

} // namespace

TEST(DbftoolEval, PrintsTheValueOfEachRecord) {
    // mkdtemp replaces the six X characters in place, so the name must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kardilog-eval-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, table = dir + "/m.dbf";
    ASSERT_EQ(Dbftool(dir, {"create", table, "--level", "4", "CH:C:8", "NUM:N:5", "DT:D",
                            "FL:N:10:3", "LG:L"})
                  .status,
              0);
    {
        FILE* f = std::fopen((dir + "/in.csv").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The third record has no date, float or Boolean, which gives the cases below a blank date
        // to print. The text is UTF-8, and the tool is expected to print it as UTF-8 again
        // whatever the table stores.
        std::fputs("CH,NUM,DT,FL,LG\nMesure,-5,2011-12-31,3.142,T\n\xC3\xA9t\xC3\xA9,250,"
                   "2024-02-29,-0.5,F\ngone,1,,,\n",
                   f);
        // Closing writes the buffered text to disk, which must happen before the tool reads the
        // file.
        std::fclose(f);
    }
    ASSERT_EQ(Dbftool(dir, {"import", table, dir + "/in.csv"}).status, 0);
    // Deleting only marks the record; it stays in the table, and the runs with --deleted still
    // show it.
    ASSERT_EQ(Dbftool(dir, {"delete", table, "3"}).status, 0);

    struct Case {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"STR(NUM,5)+DTOS(DT)"}, "   -520111231\n  25020240229\n"},
        {{"CH"}, "Mesure\n\xC3\xA9t\xC3\xA9\n"},
        {{"UPPER(CH) + '|'"}, "MESURE|\n\xC3\x89T\xC3\x89|\n"},
        {{"NUM * 2"}, "-10\n500\n"},
        {{"FL / 2"}, "1.571\n-0.25\n"},
        {{"DT"}, "2011-12-31\n2024-02-29\n"},
        {{"LG AND CH = 'Mes*'"}, "T\nF\n"},
        {{"CH = '\xC3\xA9t\xC3\xA9'"}, "F\nT\n"},
        {{"NUM", "--deleted"}, "  -5\n  250\n* 1\n"},
        // The deleted record's date is blank: no date, eight blanks.
        {{"DT", "--deleted"}, "  2011-12-31\n  2024-02-29\n* \n"},
        {{"DTOS(DT) + '|'", "--deleted"}, "  20111231|\n  20240229|\n*         |\n"},
        {{"STR(RECNO(), 2) + IIF(DELETED(), 'x', '')", "--deleted"}, "   1\n   2\n*  3x\n"},
    };
    // Without --deleted the marked record is left out. With it each line starts with two
    // characters, an asterisk and a blank for a deleted record and two blanks for the others. The
    // last line of the RECNO case is thus the mark, " 3" from STR and the x from IIF.
    for (const auto& c : cases) {
        std::vector<std::string> words = {"eval", table};
        words.insert(words.end(), c.args.begin(), c.args.end());
        ToolRun r = Dbftool(dir, words);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }

    struct Failure {
        const char* expr;
        const char* err;
    } failures[] = {
        {"UPPER(", "Unequal brackets\n"},
        {"NOPE + 1", "Index based on unknown field \"NOPE\".\n"},
        {"STR(NUM, 120)", "Index result for \"STR(NUM, 120)\" too long, >100 characters (120).\n"},
    };
    // A refused expression must end with status 1, print nothing as a result and send the message
    // alone to the error output.
    for (const auto& f : failures) {
        ToolRun r = Dbftool(dir, {"eval", table, f.expr});
        EXPECT_EQ(r.status, 1) << f.expr;
        EXPECT_EQ(r.out, "") << f.expr;
        EXPECT_EQ(r.err, f.err) << f.expr;
    }
    // The table's filter sees the record's number and its blank date.
    ToolRun filtered =
        Dbftool(dir, {"dump", table, "--deleted", "--filter", "RECNO() = 2 .OR. EMPTY(DT)"});
    // RECNO() = 2 selects the second record and EMPTY(DT) the third, which is deleted. The first
    // meets neither condition, so its name must not appear.
    EXPECT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_EQ(filtered.out.find("Mesure"), std::string::npos) << filtered.out;
    // The first column of the dump is the deletion mark, so a line starting with a comma belongs
    // to a record that is not deleted.
    EXPECT_NE(filtered.out.find("\n,\xC3\xA9t\xC3\xA9,"), std::string::npos) << filtered.out;
    EXPECT_NE(filtered.out.find("\n*,gone,"), std::string::npos) << filtered.out;
    // A division by zero stops at the record concerned.
    ToolRun r = Dbftool(dir, {"eval", table, "100 / (NUM + 5)"});
    // NUM is -5 in the first record, so NUM + 5 is 0 there. The expression itself is valid, and
    // the error arises only while evaluating.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Division by zero\n");
    std::filesystem::remove_all(dir);
}
