/*
 * Checks the words an expression is made of (constants, variables, brackets, commas and functions)
 * and a text buffer that grows. The word tests build each word directly, with no parser, and read
 * back its name, value, type and argument limits. The buffer tests change a local block through a
 * view made of pointers to the owner's fields, then read the result from the owner.
 */
#include "engine/expr/dbf_prsdef.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dbf;

TEST(StringConstant, TokenLosesOnlyMatchingEnclosingQuotes) {
    // A lone quote is both the first and the last character, and gives an empty value just as ''
    // does. Unlike quotes at the two ends stay, and a doubled quote inside, as in 'a''b', is not
    // reduced to one.
    struct Case {
        const char* token;
        const char* value;
    } cases[] = {
        {"'abc'", "abc"},     {"\"abc\"", "abc"}, {"'abc\"", "'abc\""},
        {"'abc", "'abc"},     {"'", ""},          {"''", ""},
        {"\"", ""},           {"'a''b'", "a''b"}, {"abc", "abc"},
        {"'it\"s'", "it\"s"}, {"", ""},
    };
    for (const auto& c : cases) {
        auto k = TStringConstant::FromToken(c.token);
        EXPECT_EQ(k->Name(), c.token);
        EXPECT_STREQ(k->ValueRef(), c.value) << c.token;
        EXPECT_EQ(k->ValueType(), vkString);
    }
    TStringConstant computed("x y");
    EXPECT_EQ(computed.Name(), "x y");
    EXPECT_STREQ(computed.ValueRef(), "x y");
}

TEST(NumberConstant, NamesAndValues) {
    EXPECT_EQ(TIntegerConstant(-12).Name(), "-12");
    EXPECT_EQ(TIntegerConstant(0).Name(), "0");

    // Empty text counts as zero, while a lone point raises an error below. The expected values are
    // exact in binary, so no tolerance is needed.
    struct Case {
        const char* text;
        double value;
    } good[] = {{"1.5", 1.5}, {"", 0.0},         {".5", 0.5},
                {"1.", 1.0},  {"1.5e3", 1500.0}, {"2.5e-1", 0.25}};
    for (const auto& c : good) {
        TFloatConstant k("n", c.text);
        EXPECT_EQ(k.Value, c.value) << c.text;
        EXPECT_EQ(k.Name(), "n");
    }
    for (const char* bad : {".", "1.5e", "1e", "abc", "1.5x", "1e999", "--1"})
        EXPECT_THROW(TFloatConstant("n", bad), rtl::EConvertError) << bad;
}

TEST(KindOfLetter, MapsTheSignatureLetters) {
    // The loop ends with this string, so kinds needs an entry for each letter; a letter added
    // alone would read past the array.
    const char* letters = "ISBLFDisX ";
    const TValueKind kinds[] = {vkInteger,  vkString,  vkBoolean, vkLargeInt, vkFloat,
                                vkDateTime, vkUnknown, vkUnknown, vkUnknown,  vkUnknown};
    for (int i = 0; letters[i]; ++i)
        EXPECT_EQ(KindOfLetter(letters[i]), kinds[i]) << letters[i];
}

TEST(ExprWords, ValueWordsAreExactlyConstantsAndVariables) {
    int32_t i = 0;
    double d = 0;
    int64_t l = 0;
    uint8_t b = 0;
    char* s = nullptr;
    TIntegerConstant ic(1);
    TFloatConstant fc("f", 1.0);
    TBooleanConstant bc("", 1);
    TStringVariable fixed("F", &s, 8), loose("S", &s, -1);
    TIntegerVariable iv("I", &i);
    TFloatVariable fv("F", &d);
    TDateTimeVariable dv("D", &d);
    TLargeIntVariable lv("L", &l);
    TBooleanVariable bv("B", &b);
    for (TExprWord* w :
         std::initializer_list<TExprWord*>{&ic, &fc, &bc, &fixed, &loose, &iv, &fv, &dv, &lv, &bv})
        EXPECT_TRUE(IsValueWord(w)) << w->Name();

    TLeftBracket open;
    TComma comma;
    TFunction op(
        "+", "II", vkInteger, [](TEvalStep*) {}, 40);
    TFunction concat("+", "SS", vkString, nullptr, 40);
    for (TExprWord* w : std::initializer_list<TExprWord*>{&open, &comma, &op, &concat})
        EXPECT_FALSE(IsValueWord(w)) << w->Name();

    EXPECT_TRUE(iv.IsVolatile());
    EXPECT_FALSE(ic.IsVolatile());
    EXPECT_EQ(fixed.DeclaredLength(), 8);
    EXPECT_EQ(loose.DeclaredLength(), -1);
    // The variable hands out the caller's own address, not that of a copy, so the bound object
    // must outlive the word.
    EXPECT_EQ(iv.ValueRef(), reinterpret_cast<char*>(&i));
}

TEST(FunctionWord, FormsAndArgumentLimit) {
    TFunction op("<=", "FI", vkBoolean, nullptr, 80);
    EXPECT_TRUE(op.ActsAsOperator());
    EXPECT_EQ(op.MinArgs(), 2);
    EXPECT_EQ(op.MaxArgs(), 2);
    TFunction fn("SUBSTR", "SUBS", "SII", 3, vkString, nullptr, "");
    EXPECT_FALSE(fn.ActsAsOperator());
    EXPECT_TRUE(fn.IsCallable());
    EXPECT_EQ(fn.Precedence, 0);
    EXPECT_EQ(fn.Abbreviation(), "SUBS");

    try {
        // The limit of six applies to the length of the signature, in this form and in the
        // operator form alike.
        TFunction("F", "", "IIIIIII", 1, vkInteger, nullptr, "");
        FAIL() << "seven arguments accepted";
    } catch (const EParserException& e) {
        EXPECT_STREQ(e.what(), "Too many arguments");
    }
    EXPECT_THROW(TFunction("+", "SSSSSSS", vkString, nullptr, 40), EParserException);
    EXPECT_NO_THROW(TFunction("F", "", "IIIIII", 1, vkInteger, nullptr, ""));
}

namespace {
// A block owned the way an argument slot owns one.
struct Slot {
    explicit Slot(int32_t capacity) : Block(std::make_unique<char[]>(capacity)) {
        Buffer = Cursor = Block.get();
        Capacity = capacity;
    }
    // The view gets the addresses of all four fields, so growing through it replaces the block in
    // this slot.
    TDynamicType View() { return TDynamicType(&Buffer, &Cursor, &Capacity, &Block); }
    std::unique_ptr<char[]> Block;
    char* Buffer;
    char* Cursor;
    int32_t Capacity;
};
} // namespace

TEST(DynamicType, GrowsInStepsOf32AndKeepsTheCursorOffset) {
    // Without exact, the capacities follow (request / 32 + 1) * 32: 33 gives 64, and 64 gives 96,
    // a step more than asked for.
    struct Case {
        int64_t request;
        bool exact;
        int32_t capacity;
    } cases[] = {{33, false, 64}, {64, false, 96}, {1, false, 32}, {0, false, 32}, {50, true, 50}};
    for (const auto& c : cases) {
        Slot slot(32);
        std::memcpy(slot.Buffer, "abcdefgh", 8);
        // The cursor points into the old block, so Grow has to carry its offset of 5 over to the
        // new one.
        slot.Cursor = slot.Buffer + 5;
        slot.View().Grow(c.request, c.exact);
        EXPECT_EQ(slot.Capacity, c.capacity) << c.request;
        EXPECT_EQ(slot.Buffer, slot.Block.get());
        EXPECT_EQ(slot.Cursor - slot.Buffer, 5);
        EXPECT_EQ(std::string(slot.Buffer, 5), "abcde");
    }
}

TEST(DynamicType, AppendReservesRoomForTheTerminator) {
    Slot slot(32);
    std::string thirty(30, 'x');
    slot.View().Append(thirty.data(), 30); // 30 + 4 > 32
    EXPECT_EQ(slot.Capacity, 64);
    EXPECT_EQ(slot.Cursor - slot.Buffer, 30);
    EXPECT_EQ(*slot.Cursor, 0);
    EXPECT_EQ(std::string(slot.Buffer), thirty);

    // The second call needs 3 + 2 + 4 = 9 bytes, so the block stays. Its text goes over the
    // terminator left by the first.
    Slot small(32);
    small.View().Append("abc", 3);
    small.View().Append("de", 2);
    EXPECT_EQ(small.Capacity, 32);
    EXPECT_STREQ(small.Buffer, "abcde");
}

TEST(DynamicType, RefusesToGrowBeyondTheLimit) {
    Slot slot(32);
    EXPECT_THROW(slot.View().Reserve(int64_t(kMaxExprBuffer) + 1), EParserException);
    // Cut to 32 bits, this request would become 0 and pass as a small one.
    EXPECT_THROW(slot.View().Reserve(int64_t(1) << 40), EParserException);
    EXPECT_EQ(slot.Capacity, 32); // unchanged after the refusal
}
