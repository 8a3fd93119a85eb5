/*
 * Checks the expression parser from text to result: Compile turns a text into a linked list of
 * evaluation steps, Run carries them out into a result buffer, and ValueType tells how to read
 * that buffer. TestParser supplies the built-in words and a few variables, bound by address when
 * the text first mentions them, so each Run sees their current values. The tests cover precedence,
 * error messages, constant folding, repeated runs, buffer growth and limits on nesting and length.
 * A new text normally follows ResetExpression, which Eval calls itself.
 */
#include "engine/expr/dbf_prscore.h"

#include "engine/expr/dbf_prsfuncs.h"
#include "platform/nls/nls.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <string>

using namespace dbf;

namespace {

// A parser over the built-in words and a fixed set of variables, defined on
// first use as a table parser defines its fields.
class TestParser : public TCustomExpressionParser {
  public:
    explicit TestParser(bool ignoreCase = true, bool prefixMatch = false)
        : IgnoreCase(ignoreCase), PrefixMatch(prefixMatch) {
        // The virtual call reaches this class's own version, because the base part is already
        // built. Both flags it passes on are set by the initialiser list before this line runs.
        RebuildWordList();
    }
    // The variables registered by address are members of this class and are gone by the time the
    // base destructor runs, so the compiled expression is dropped here while they still exist.
    ~TestParser() override { ResetExpression(); }

    void RebuildWordList() override {
        // Clearing first keeps a rebuild from inserting the built-in words a second time.
        Words.DisposeAll();
        InsertBuiltinWords(Words, IgnoreCase, PrefixMatch);
    }
    // Called for a name the word list does not know. Registering a variable is the whole answer: a
    // name that matches nothing here is left unregistered, and Compile then fails with "Unknown
    // variable".
    void ResolveUnknownWord(const std::string& name) override {
        // Upper-casing makes "i" and "I" reach the same variable and the same counter in Resolved.
        std::string n = nls::Upper(1252, name);
        if (n == "I")
            AddIntegerVariable(name, &I);
        else if (n == "J")
            AddIntegerVariable(name, &J);
        else if (n == "K")
            AddIntegerVariable(name, &K);
        else if (n == "F")
            AddFloatVariable(name, &F);
        else if (n == "L")
            AddLargeIntVariable(name, &L);
        else if (n == "T")
            AddBooleanVariable(name, &T);
        else if (n == "U")
            AddBooleanVariable(name, &U);
        else if (n == "D")
            AddDateTimeVariable(name, &D);
        else if (n == "S")
            AddStringVariable(name, &S);
        else if (n == "R")
            AddFixedStringVariable(name, &R, 4);
        ++Resolved[n];
    }
    std::string ExpressionText() const override { return {}; }

    // Compiles and runs; the value as KIND:TEXT.
    std::string Eval(const std::string& text) {
        // Clears the previous expression so that one parser can evaluate several texts in turn.
        // Errors from Compile or Run pass straight to the test.
        ResetExpression();
        Compile(text);
        Run();
        return Show();
    }
    // The buffer holds raw bytes, so numbers are copied out with memcpy, which needs no alignment.
    // The prefix keeps kinds apart that print alike: integer 7 is "I:7" and a float 7 would be
    // "F:7".
    std::string Show() const {
        const char* r = ResultBuffer();
        switch (ValueType()) {
        case vkInteger: {
            int32_t v;
            std::memcpy(&v, r, 4);
            return "I:" + std::to_string(v);
        }
        case vkLargeInt: {
            int64_t v;
            std::memcpy(&v, r, 8);
            return "L:" + std::to_string(v);
        }
        case vkFloat:
        case vkDateTime: {
            double v;
            std::memcpy(&v, r, 8);
            char buf[64];
            // Gives the shortest text that reads back as the same value, so 1.5e3 shows as 1500.
            // It writes no terminator, hence the end pointer used to build the string.
            auto e = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(ValueType() == vkFloat ? "F:" : "D:") + std::string(buf, e.ptr);
        }
        case vkBoolean:
            return r[0] ? "B:T" : "B:F";
        case vkString:
            return "S:" + std::string(r);
        default:
            return "?";
        }
    }
    int StepCount() const {
        int n = 0;
        for (const TEvalStep* s = FirstEvalStep(); s; s = s->NextStep)
            ++n;
        return n;
    }

    bool IgnoreCase, PrefixMatch;
    int32_t I = 7, J = -7, K = 0;
    double F = 2.5, D = 40908.0; // 2011-12-31
    // Too large for 32 bits, so the variable really needs the 64-bit kind.
    int64_t L = 5000000000LL;
    uint8_t T = 1, U = 0;
    char text[8] = "abc";
    // Registered with a fixed width of 4: an expression must see "wxyz" and stop there, although
    // no terminator follows.
    char raw[12] = "wxyz+tail";
    // Text variables are registered by the address of such a pointer, so the characters are looked
    // up through it when the expression runs.
    char* S = text;
    char* R = raw;
    std::map<std::string, int> Resolved;
};

} // namespace

TEST(ParserCore, EvaluatesByPrecedenceAndGrouping) {
    // Operands are picked so that wrong grouping changes the result: "10 - 5 - 2" gives 3 from the
    // left but 7 from the right, and "T OR U AND U" would be false if OR came first. Integer
    // arithmetic wraps, so 2147483647 + 1 is -2147483648, and dividing the lowest integer by -1
    // must yield a value, not a processor trap. A text with no closing quote keeps its opening
    // quote as a character.
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        // * and / bind tighter than + and -; equal levels group from the left.
        {"10 - 5 - 2", "I:3"},
        {"8 / 4 / 2", "I:1"},
        {"2 * 3 + 4", "I:10"},
        {"2 + 3 * 4", "I:14"},
        {"(2 + 3) * 4", "I:20"},
        {"100 / 10 * 2", "I:20"},
        {"I - J - 1", "I:13"},
        {"((I))", "I:7"},
        {"(I)+(I)", "I:14"},
        {"((I)+(I))*2", "I:28"},
        // Comparisons, then NOT, AND, OR.
        {"NOT NOT T", "B:T"},
        {"NOT T AND U", "B:F"},
        {"NOT U AND T", "B:T"},
        {"T OR U AND U", "B:T"},
        {"NOT I = 7", "B:F"},
        {"I = 1 AND J = 2 OR K = 0", "B:T"},
        {"I = 7 AND (J = 2 OR K = 1)", "B:F"},
        {"I + 1 > 7 AND F * 2 = 5.0", "B:T"},
        // Number tokens.
        {"$1F + 1", "I:32"},
        {"$ff", "I:255"},
        {"$FFFFFFFF", "I:-1"},
        {"1.5e3", "F:1500"},
        {".5 + 1", "F:1.5"},
        {"007", "I:7"},
        {"2147483647 + 1", "I:-2147483648"},
        {"$80000000 / (0 - 1)", "I:-2147483648"},
        // Text.
        {"'x' + 'y' + 'z'", "S:xyz"},
        {"UPPER('a' + 'b')", "S:AB"},
        {"'ab' + S", "S:ababc"},
        {"R + '|'", "S:wxyz|"},
        {"'abc", "S:'abc"},
        {"\"it's\"", "S:it's"},
        {"S = 'ABC'", "B:T"},
        // Blanks and control characters between tokens.
        {"  I\t+\n1  ", "I:8"},
        {"i+j", "I:0"},
    };
    for (const auto& c : cases) {
        // A new parser for each text keeps variables and buffers of one case from helping the
        // next.
        TestParser p;
        EXPECT_EQ(p.Eval(c.text), c.value) << c.text;
    }
}

TEST(ParserCore, RejectsMalformedText) {
    // There is no sign operator, so "-5" and "3 * -2" are errors. Two quotes in a row do not
    // escape one: 'ab''cd' is two adjacent texts. A lower-case e belongs to the number token, but
    // without a decimal point the token is converted as an integer, so "1e5" fails; in "1E3" the
    // number ends at 1 and E3 is taken for a name. "$FFFFFFFF" fits 32 bits, "$100000000" does
    // not.
    struct Case {
        const char* text;
        const char* message;
        bool conversion; // the platform's number conversion error
    } cases[] = {
        {"(I", "Unequal brackets", false},
        {"I)", "Unequal brackets", false},
        {"(I))(", "Missing operator between )(", false},
        {"(I)(I)", "Missing operator between )(", false},
        {"(I) 5", "Missing operator between ) and constant/variable", false},
        {"I (5)", "Missing operator between constant/variable and (", false},
        {"'abc' 'def'", "Missing operator between ''abc'' and ''def''", false},
        {"'ab''cd'", "Missing operator between ''ab'' and ''cd''", false},
        {"I J", "Missing operator between 'I' and 'J'", false},
        {"UPPER()", "Empty brackets ()", false},
        {"I + (", "Unequal brackets", false},
        {"()", "Empty brackets ()", false},
        {"5 UPPER", "Operator/function missing", false},
        {"UPPER('a') LOWER('b')", "Operator/function missing", false},
        {",", "Operator/function missing", false},
        {"UPPER('a', 'b')", "Function or operand has too many arguments", false},
        {"STR(1,2,3,4,5,6,7)", "Function or operand has too many arguments", false},
        {"SUBSTR('abc')", "Function or operand has too few arguments", false},
        {"STR", "Function or operand has too few arguments", false},
        {"-5", "Argument type mismatch", false},
        {"3 * -2", "Argument type mismatch", false},
        {"(-1)", "Argument type mismatch", false},
        {"-L", "Function or operand has too few arguments", false},
        {"I + + I", "Argument type mismatch", false},
        {"I++I", "Argument type mismatch", false},
        {"D = 1", "Argument type mismatch", false},
        {"D + 'a'", "Argument type mismatch", false},
        {"D * 2", "Argument type mismatch", false},
        {"T = U", "Argument type mismatch", false},
        {"'a' = 1", "Argument type mismatch", false},
        {"UPPER(I)", "Argument type mismatch", false},
        {"XYZ", "Unknown variable 'XYZ' found.", false},
        {"1E3", "Unknown variable 'E3' found.", false},
        {"I ^ 2", "Unknown variable '^' found.", false},
        {"1/0", "Division by zero", false},
        {"1.5/(2-2)", "Division by zero", false},
        {"2147483648", "'2147483648' is not a valid integer value", true},
        {"1e5", "'1e5' is not a valid integer value", true},
        {"$100000000", "'$100000000' is not a valid integer value", true},
        {".", "'.' is not a valid floating point value", true},
        {"$1F.5", "'$1F.5' is not a valid integer value", true},
    };
    for (const auto& c : cases) {
        TestParser p;
        try {
            // Compile alone must report these, even "1/0": its operands are constants, so the
            // division is already carried out while folding.
            p.Compile(c.text);
            ADD_FAILURE() << c.text << " compiled";
        } catch (const EParserException& e) {
            EXPECT_FALSE(c.conversion) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        } catch (const rtl::EConvertError& e) {
            EXPECT_TRUE(c.conversion) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
        // Either kind of failure must leave no partly built list and no value type from an earlier
        // stage.
        EXPECT_FALSE(p.HasSteps()) << c.text;
        EXPECT_EQ(p.ValueType(), vkUnknown) << c.text;
    }
}

TEST(ParserCore, FailedCompileLeavesNothingToRun) {
    TestParser p;
    EXPECT_EQ(p.Eval("'kept'"), "S:kept");
    // Compiled on top of a working expression without a reset, so the old steps must go as well,
    // not stay runnable beside the error.
    EXPECT_THROW(p.Compile("UPPER("), EParserException);
    EXPECT_FALSE(p.HasSteps());
    p.Run(); // nothing to run
    // Failure clears the steps but not the output: the text of the last successful run is still in
    // the buffer.
    EXPECT_STREQ(p.ResultBuffer(), "kept");
    // A blank text compiles to nothing too.
    p.Compile(" \t ");
    EXPECT_FALSE(p.HasSteps());
}

TEST(ParserCore, RunsDivisionByZeroOfVariablesAsAnError) {
    TestParser p;
    // The divisor is a variable, so folding cannot see the zero and the check has to happen at run
    // time.
    p.Compile("I / K");
    EXPECT_THROW(p.Run(), EParserException);
    // The failed run leaves the compiled steps intact, so changing the variable is enough. 7 / 2
    // is 3, since integer division drops the fraction.
    p.K = 2;
    p.Run();
    EXPECT_EQ(p.Show(), "I:3");
    p.ResetExpression();
    // With K at 2 the divisor is an integer zero under a float; this division must throw as well
    // and not return infinity.
    p.Compile("F / (K - 2)");
    EXPECT_THROW(p.Run(), EParserException);
}

TEST(ParserCore, StepsOfTheCompiledList) {
    struct Case {
        const char* text;
        bool fold;
        int steps;
    } cases[] = {
        {"'x'", true, 1},
        {"I", true, 1},
        {"'x' + 'y' + 'z'", false, 3}, // no step for the + words
        {"'x' + 'y' + 'z'", true, 1},
        {"2 * 3 + 4", true, 1},
        {"2 * 3 + 4", false, 2},   // operands that are constants need no step
        {"I + 2 * 3", true, 1},    // 2 * 3 folded; I read where it is kept
        {"UPPER(S) + S", true, 3}, // texts of variables are copied: S, UPPER, S
        {"STR(I, 5) + DTOS(D)", true, 2},
    };
    for (const auto& c : cases) {
        TestParser p;
        // Has to be set before Compile, where folding takes place; without folding, each of the
        // three texts needs its own step to append itself.
        p.FoldConstants = c.fold;
        p.Compile(c.text);
        EXPECT_EQ(p.StepCount(), c.steps) << c.text;
        // The first step writing into the result buffer rewinds it.
        EXPECT_TRUE(p.FirstEvalStep()->RewindOutput) << c.text;
    }
}

TEST(ParserCore, RunsAgainWithTheSameResult) {
    TestParser p;
    // STR pads to its width of 3, so 7 becomes two blanks and a digit. The text is put together
    // from four pieces, which would expose an output position that is not put back between runs.
    p.Compile("UPPER(S) + '-' + S + STR(I, 3)");
    p.Run();
    EXPECT_STREQ(p.ResultBuffer(), "ABC-abc  7");
    p.Run();
    EXPECT_STREQ(p.ResultBuffer(), "ABC-abc  7");
    // Values are read at every run.
    p.I = 42;
    // Overwrites the characters in place while the registered pointer stays the same, and the
    // shorter text checks that nothing of the old one remains.
    std::strcpy(p.text, "xy");
    p.Run();
    EXPECT_STREQ(p.ResultBuffer(), "XY-xy 42");
}

TEST(ParserCore, BuffersGrowOnceAndAreReused) {
    TestParser p;
    std::string longText(200, 'q');
    char* ref = longText.data();
    // Registered ahead of Compile, so the name is already known and ResolveUnknownWord is not
    // asked for it.
    p.AddStringVariable("LONGTEXT", &ref);
    p.Compile("UPPER(LONGTEXT) + LONGTEXT");
    p.Run();
    // Taken after the first run, because growing to hold the 400 characters may move the buffer.
    // From then on the address must stay put.
    const char* buffer = p.ResultBuffer();
    EXPECT_EQ(std::string(buffer), std::string(200, 'Q') + longText);
    for (int i = 0; i < 3; ++i)
        p.Run();
    EXPECT_EQ(p.ResultBuffer(), buffer); // grown once, then kept
    EXPECT_EQ(std::string(p.ResultBuffer()), std::string(200, 'Q') + longText);
}

TEST(ParserCore, DefinesEachUnknownIdentifierOnce) {
    TestParser p;
    p.Compile("I + i * I");
    // Three mentions in two spellings cause one lookup, because later mentions find the variable
    // already in the word list. Precedence gives 7 + 7 * 7 = 56.
    EXPECT_EQ(p.Resolved["I"], 1);
    p.Run();
    EXPECT_EQ(p.Show(), "I:56");
}

TEST(ParserCore, NestingIsBounded) {
    // Brackets around the whole text are stripped without recursion.
    std::string wrapped(100000, '(');
    wrapped += 'I';
    wrapped.append(100000, ')');
    TestParser p;
    EXPECT_EQ(p.Eval(wrapped), "I:7");

    // A chain of 300 additions stays under the limit of 500 levels and must still compile: 7 + 300
    // = 307.
    std::string chain = "I";
    for (int i = 0; i < 300; ++i)
        chain += "+1";
    EXPECT_EQ(p.Eval(chain), "I:307");

    // Four ways to nest beyond 500 levels: a prefix operator, a long chain, brackets that cannot
    // simply be stripped from the outside, and function calls. Each has to end in an exception
    // that can be caught, as unbounded recursion would exhaust the stack.
    struct Case {
        std::string text;
    } deep[] = {
        {[] {
            std::string s;
            for (int i = 0; i < 2000; ++i)
                s += "NOT ";
            return s + "T";
        }()},
        {[] {
            std::string s = "I";
            for (int i = 0; i < 5000; ++i)
                s += "+I";
            return s;
        }()},
        {[] {
            std::string s = "I";
            for (int i = 0; i < 3000; ++i)
                s = "(" + s + "+1)";
            return s;
        }()},
        {[] {
            std::string s = "S";
            for (int i = 0; i < 3000; ++i)
                s = "UPPER(" + s + ")";
            return s;
        }()},
    };
    for (const auto& c : deep) {
        TestParser q;
        try {
            q.Compile(c.text);
            // Shortened because these texts run to thousands of characters.
            ADD_FAILURE() << "compiled " << c.text.substr(0, 40);
        } catch (const EParserException& e) {
            EXPECT_STREQ(e.what(), "Expression nested too deeply (more than 500 levels)");
        }
        EXPECT_FALSE(q.HasSteps());
    }
}

TEST(ParserCore, OverlongResultsAreRefused) {
    TestParser p;
    p.Compile("STR(I, 2000000000)");
    // The width is constant but the number is a variable, so the call cannot be folded and the
    // refusal comes from Run.
    EXPECT_THROW(p.Run(), EParserException);
    p.ResetExpression();
    // A folded constant fails at compile time.
    EXPECT_THROW(p.Compile("STR(1, 2000000000)"), EParserException);
    EXPECT_FALSE(p.HasSteps());
}
