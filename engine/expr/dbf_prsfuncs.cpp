// The built-in operators and functions with their evaluation routines. Nothing
// here is kept on disk; the routines read their arguments from the argument
// buffers in the layouts of dbf_prsdef.h and write their result at the output
// position.
//
// One operator word exists per combination of operand kinds, because argument
// checking matches kinds exactly. Words of one name are registered in this
// order, which is the order in which a parser tries them:
//   + - * /      FF FI IF II FL IL LF LL LI     (+ also SS: concatenation)
//   comparisons  FF FI II IF LL LF LI FL IL     (SS from the string tables)
//   STR          FII III
//
// Arithmetic: integers wrap on overflow (32 or 64 bits), integer division
// truncates toward zero; a float operand makes the operation floating point
// (64-bit integers converted through extended precision). Division by zero
// raises EParserException.
//
// Strings compare with the user locale's collation over the system ANSI code
// page; bytes that are equal are equal under any collation, and two different
// texts of printable ASCII differ in every collation but in letter case, so
// those cases are answered without asking the collation.
#include "engine/expr/dbf_prsfuncs.h"

#include "engine/files/dbf_common.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace dbf {

namespace {

// ---- argument access by C++ type ---------------------------------------------------

template <typename T> T Arg(const TEvalStep* s, int i) {
    T v;
    std::memcpy(&v, s->ArgBuffers[i], sizeof v);
    return v;
}

template <typename A, typename B> struct ArithResult { using type = double; };
template <> struct ArithResult<int32_t, int32_t> { using type = int32_t; };
template <> struct ArithResult<int32_t, int64_t> { using type = int64_t; };
template <> struct ArithResult<int64_t, int32_t> { using type = int64_t; };
template <> struct ArithResult<int64_t, int64_t> { using type = int64_t; };

[[noreturn]] void DivisionByZero() {
    throw EParserException("Division by zero");
}

template <typename U, typename S> S WrapOp(char op, S a, S b) {
    U ua = static_cast<U>(a), ub = static_cast<U>(b);
    switch (op) {
    case '+':
        return static_cast<S>(ua + ub);
    case '-':
        return static_cast<S>(ua - ub);
    case '*':
        return static_cast<S>(ua * ub);
    default:
        if (b == 0) DivisionByZero();
        if (b == -1) return static_cast<S>(U(0) - ua); // MIN / -1 wraps to MIN
        return a / b;
    }
}

template <char Op, typename A, typename B> void Arith(TEvalStep* s) {
    using R = typename ArithResult<A, B>::type;
    A a = Arg<A>(s, 0);
    B b = Arg<B>(s, 1);
    if constexpr (std::is_same_v<R, int32_t>) {
        SetResult<int32_t>(s, WrapOp<uint32_t, int32_t>(Op, a, b));
    } else if constexpr (std::is_same_v<R, int64_t>) {
        SetResult<int64_t>(
            s, WrapOp<uint64_t, int64_t>(Op, static_cast<int64_t>(a), static_cast<int64_t>(b)));
    } else {
        // A 64-bit operand is taken exactly, through extended precision.
        using C = std::conditional_t<std::is_same_v<A, int64_t> || std::is_same_v<B, int64_t>,
                                     long double, double>;
        C x = static_cast<C>(a), y = static_cast<C>(b);
        C r;
        switch (Op) {
        case '+':
            r = x + y;
            break;
        case '-':
            r = x - y;
            break;
        case '*':
            r = x * y;
            break;
        default:
            if (y == 0) DivisionByZero();
            r = x / y;
            break;
        }
        SetResult<double>(s, static_cast<double>(r));
    }
}

enum Rel { rEq, rLt, rGt, rLe, rGe, rNe };

template <Rel R, typename T> uint8_t Relation(T a, T b) {
    switch (R) {
    case rEq:
        return a == b;
    case rLt:
        return a < b;
    case rGt:
        return a > b;
    case rLe:
        return a <= b;
    case rGe:
        return a >= b;
    default:
        return a != b;
    }
}

template <Rel R, typename A, typename B> void Compare(TEvalStep* s) {
    A a = Arg<A>(s, 0);
    B b = Arg<B>(s, 1);
    uint8_t r;
    if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
        r = Relation<R, int64_t>(a, b);
    } else if constexpr (std::is_same_v<A, int64_t> || std::is_same_v<B, int64_t>) {
        r = Relation<R, long double>(static_cast<long double>(a), static_cast<long double>(b));
    } else {
        r = Relation<R, double>(static_cast<double>(a), static_cast<double>(b));
    }
    SetResult<uint8_t>(s, r);
}

// Integers wrap as the other arithmetic does: -(-2147483648) is itself.
void NegateFloat(TEvalStep* s) {
    SetResult<double>(s, -Arg<double>(s, 0));
}
void NegateInt(TEvalStep* s) {
    SetResult<int32_t>(s, static_cast<int32_t>(0u - static_cast<uint32_t>(Arg<int32_t>(s, 0))));
}
void NegateLarge(TEvalStep* s) {
    SetResult<int64_t>(s, static_cast<int64_t>(0ull - static_cast<uint64_t>(Arg<int64_t>(s, 0))));
}

void NotFunc(TEvalStep* s) {
    SetResult<uint8_t>(s, ArgBool(s, 0) ? 0 : 1);
}
void AndFunc(TEvalStep* s) {
    SetResult<uint8_t>(s, ArgBool(s, 0) && ArgBool(s, 1));
}
void OrFunc(TEvalStep* s) {
    SetResult<uint8_t>(s, ArgBool(s, 0) || ArgBool(s, 1));
}

// ---- strings -------------------------------------------------------------------------

bool PlainAscii(std::string_view t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Byte equality; short texts (the usual keys and patterns) without a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

int Collate(std::string_view a, std::string_view b, bool ignoreCase) {
    if (SameBytes(a, b)) return 0;
    return nls::CompareLocale(nls::GetUserDefaultLCID(), nls::GetACP(), ignoreCase, a, b);
}

inline bool CollateEqual(std::string_view a, std::string_view b, bool ignoreCase) {
    if (SameBytes(a, b)) return true;
    if (PlainAscii(a) && PlainAscii(b)) return ignoreCase && AsciiEqualIgnoreCase(a, b);
    return nls::CompareLocale(nls::GetUserDefaultLCID(), nls::GetACP(), ignoreCase, a, b) == 0;
}

std::string_view TextArg(const TEvalStep* s, int i) {
    const char* t = s->ArgBuffers[i];
    return std::string_view(t, std::strlen(t));
}

template <Rel R, bool IgnoreCase> void CompareText(TEvalStep* s) {
    std::string_view a = TextArg(s, 0), b = TextArg(s, 1);
    uint8_t r;
    if constexpr (R == rEq) {
        r = CollateEqual(a, b, IgnoreCase);
    } else if constexpr (R == rNe) {
        r = !CollateEqual(a, b, IgnoreCase);
    } else {
        r = Relation<R, int>(Collate(a, b, IgnoreCase), 0);
    }
    SetResult<uint8_t>(s, r);
}

// `=` with a pattern on the right: *text* (contains), *text (ends with),
// text* (starts with); anything else is plain equality.
template <bool IgnoreCase> void PatternEquals(TEvalStep* s) {
    std::string_view v = TextArg(s, 0), p = TextArg(s, 1);
    const size_t n = p.size();
    bool r;
    if (n >= 1 && p.front() == '*' && p.back() == '*') {
        std::string_view text = n >= 2 ? p.substr(1, n - 2) : std::string_view();
        if (text.empty()) {
            r = false;
        } else {
            if constexpr (IgnoreCase) {
                // Both argument buffers are rewritten on every evaluation.
                int cp = nls::GetACP();
                nls::UpperInPlace(cp, s->ArgBuffers[0], v.size());
                nls::UpperInPlace(cp, s->ArgBuffers[1], p.size());
            }
            r = v.find(text) != std::string_view::npos;
        }
    } else if (n >= 1 && p.front() == '*') {
        r = v.size() >= n - 1 &&
            CollateEqual(v.substr(v.size() - (n - 1)), p.substr(1), IgnoreCase);
    } else if (n >= 1 && p.back() == '*') {
        r = v.size() >= n - 1 && CollateEqual(v.substr(0, n - 1), p.substr(0, n - 1), IgnoreCase);
    } else {
        r = CollateEqual(v, p, IgnoreCase);
    }
    SetResult<uint8_t>(s, r);
}

// Writes n bytes at the output position, advances it and ends the text there.
void AppendText(TEvalStep* s, const char* text, int64_t n) {
    s->Output.Append(text, n);
}

// ---- STR -------------------------------------------------------------------------------

constexpr int kMaxFixedDecimals = 400;
constexpr int kFixedTextSize = 512;

// Fixed-point text of v with `decimals` digits after '.', from at most 18
// significant digits rounded half away from zero; values of 10^18 and above
// (more integer digits than that) in exponent form. Returns the length.
int FixedText(double v, int decimals, char* out) {
    if (decimals < 0) decimals = 0;
    if (decimals > kMaxFixedDecimals) decimals = kMaxFixedDecimals;
    int n = 0;
    if (std::isnan(v)) return std::snprintf(out, kFixedTextSize, "NAN");
    if (std::isinf(v)) return std::snprintf(out, kFixedTextSize, v < 0 ? "-INF" : "INF");
    bool negative = std::signbit(v);
    char digits[24];
    int exponent; // digits before the decimal point
    if (v == 0.0) {
        std::memset(digits, '0', 18);
        exponent = 1;
    } else {
        char e[40];
        std::snprintf(e, sizeof e, "%.17e", std::fabs(v));
        int nd = 0;
        const char* p = e;
        for (; *p && *p != 'e'; ++p)
            if (*p >= '0' && *p <= '9') digits[nd++] = *p;
        exponent = std::atoi(p + 1) + 1;
    }
    if (exponent > 18) {
        int keep = 18;
        while (keep > 1 && digits[keep - 1] == '0')
            --keep;
        if (negative) out[n++] = '-';
        out[n++] = digits[0];
        if (keep > 1) {
            out[n++] = '.';
            std::memcpy(out + n, digits + 1, static_cast<size_t>(keep - 1));
            n += keep - 1;
        }
        return n +
               std::snprintf(out + n, static_cast<size_t>(kFixedTextSize - n), "E%d", exponent - 1);
    }
    char all[24];
    int nall = 0;
    int keep = exponent + decimals;
    if (keep > 18) keep = 18;
    if (keep >= 0) {
        std::memcpy(all + 1, digits, static_cast<size_t>(keep));
        bool carry = keep < 18 && digits[keep] >= '5';
        for (int i = keep; carry && i >= 1; --i) {
            if (all[i] == '9') {
                all[i] = '0';
            } else {
                ++all[i];
                carry = false;
            }
        }
        if (carry) {
            all[0] = '1';
            ++exponent;
            nall = keep + 1;
        } else {
            std::memmove(all, all + 1, static_cast<size_t>(keep));
            nall = keep;
        }
    }
    auto digitAt = [&](int pos) { return pos >= 0 && pos < nall ? all[pos] : '0'; };
    bool nonzero = false;
    for (int i = 0; i < nall; ++i)
        if (all[i] != '0') nonzero = true;
    if (negative && nonzero) out[n++] = '-';
    if (exponent <= 0) {
        out[n++] = '0';
    } else {
        for (int pos = 0; pos < exponent; ++pos)
            out[n++] = digitAt(pos);
    }
    if (decimals > 0) {
        out[n++] = '.';
        for (int k = 0; k < decimals; ++k)
            out[n++] = digitAt(exponent + k);
    }
    return n;
}

// STR(n [, width [, decimals]]) as dBase has it: the text is always `width`
// characters (10 when not given), right-aligned. When the decimals asked for
// do not fit, fewer are shown (rounded again); when even the integer part and
// its sign do not fit, the text is `width` asterisks, never a cut number: a
// key of STR(12345, 3) must not be 345, which would key one number as another.
void AppendPadded(TEvalStep* s, const char* text, int64_t n, int64_t width) {
    if (width <= 0) {
        AppendText(s, text, 0);
        return;
    }
    s->Output.Reserve(width + 1);
    char* out = *s->Output.CursorRef;
    if (n > width) {
        std::memset(out, '*', static_cast<size_t>(width));
    } else {
        std::memset(out, ' ', static_cast<size_t>(width - n));
        std::memcpy(out + (width - n), text, static_cast<size_t>(n));
    }
    *s->Output.CursorRef += width;
    **s->Output.CursorRef = 0;
}

constexpr int32_t kDefaultStrWidth = 10;

void StrText(TEvalStep* s, double v, int64_t width, int32_t decimals) {
    decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    char text[kFixedTextSize];
    int64_t n = FixedText(v, decimals, text);
    // Fewer decimals until the text fits; the point goes with the last one.
    while (n > width && decimals > 0)
        n = FixedText(v, --decimals, text);
    AppendPadded(s, text, n, width);
}

void StrFloat(TEvalStep* s) {
    StrText(s, Arg<double>(s, 0), s->ArgBuffers[1] ? ArgInt(s, 1) : kDefaultStrWidth,
            s->ArgBuffers[2] ? ArgInt(s, 2) : 0);
}

// An integer gives the same text as the same number as a float: with
// decimals, STR(7, 6, 2) is "  7.00", six characters in all.
void StrInt(TEvalStep* s) {
    const int32_t v = ArgInt(s, 0);
    const int64_t width = s->ArgBuffers[1] ? ArgInt(s, 1) : kDefaultStrWidth;
    const int32_t decimals = s->ArgBuffers[2] ? ArgInt(s, 2) : 0;
    if (decimals > 0) return StrText(s, static_cast<double>(v), width, decimals);
    char text[16];
    auto r = std::to_chars(text, text + sizeof text, v);
    AppendPadded(s, text, r.ptr - text, width);
}

// ---- other functions ----------------------------------------------------------------------

void DtosFunc(TEvalStep* s) {
    int y, m, d;
    rtl::DecodeDate(Arg<double>(s, 0), y, m, d);
    char text[8];
    FormatIntFixed(y, 4, '0', text);
    FormatIntFixed(m, 2, '0', text + 4);
    FormatIntFixed(d, 2, '0', text + 6);
    AppendText(s, text, 8);
}

void SubstrFunc(TEvalStep* s) {
    std::string_view t = TextArg(s, 0);
    int64_t start = ArgInt(s, 1), count = ArgInt(s, 2);
    if (start < 1 || count < 0 || static_cast<int64_t>(t.size()) < start + count - 1) {
        AppendText(s, "", 0);
        return;
    }
    AppendText(s, t.data() + (start - 1), count);
}

void UpperFunc(TEvalStep* s) {
    std::string_view t = TextArg(s, 0);
    AppendText(s, t.data(), static_cast<int64_t>(t.size()));
    nls::UpperInPlace(nls::GetACP(), *s->Output.CursorRef - t.size(), t.size());
}

void LowerFunc(TEvalStep* s) {
    std::string_view t = TextArg(s, 0);
    AppendText(s, t.data(), static_cast<int64_t>(t.size()));
    nls::LowerInPlace(nls::GetACP(), *s->Output.CursorRef - t.size(), t.size());
}

// ---- registration ----------------------------------------------------------------------------

void Add(TExpressList& list, TExprWord* word) {
    list.InsertSorted(word);
}

template <char Op> void AddArithmetic(TExpressList& list, int32_t precedence) {
    const char name[2] = {Op, 0};
    Add(list, new TFunction(name, "FF", vkFloat, Arith<Op, double, double>, precedence));
    Add(list, new TFunction(name, "FI", vkFloat, Arith<Op, double, int32_t>, precedence));
    Add(list, new TFunction(name, "IF", vkFloat, Arith<Op, int32_t, double>, precedence));
    Add(list, new TFunction(name, "II", vkInteger, Arith<Op, int32_t, int32_t>, precedence));
    Add(list, new TFunction(name, "FL", vkFloat, Arith<Op, double, int64_t>, precedence));
    Add(list, new TFunction(name, "IL", vkLargeInt, Arith<Op, int32_t, int64_t>, precedence));
    Add(list, new TFunction(name, "LF", vkFloat, Arith<Op, int64_t, double>, precedence));
    Add(list, new TFunction(name, "LL", vkLargeInt, Arith<Op, int64_t, int64_t>, precedence));
    Add(list, new TFunction(name, "LI", vkLargeInt, Arith<Op, int64_t, int32_t>, precedence));
}

template <typename A, typename B> void AddComparisons(TExpressList& list, const char* sig) {
    Add(list, new TFunction("=", sig, vkBoolean, Compare<rEq, A, B>, kPrecedenceCompare));
    Add(list, new TFunction("<", sig, vkBoolean, Compare<rLt, A, B>, kPrecedenceCompare));
    Add(list, new TFunction(">", sig, vkBoolean, Compare<rGt, A, B>, kPrecedenceCompare));
    Add(list, new TFunction("<=", sig, vkBoolean, Compare<rLe, A, B>, kPrecedenceCompare));
    Add(list, new TFunction(">=", sig, vkBoolean, Compare<rGe, A, B>, kPrecedenceCompare));
    Add(list, new TFunction("<>", sig, vkBoolean, Compare<rNe, A, B>, kPrecedenceCompare));
}

template <bool IgnoreCase> void AddOrdering(TExpressList& list) {
    Add(list,
        new TFunction("<", "SS", vkBoolean, CompareText<rLt, IgnoreCase>, kPrecedenceCompare));
    Add(list,
        new TFunction(">", "SS", vkBoolean, CompareText<rGt, IgnoreCase>, kPrecedenceCompare));
    Add(list,
        new TFunction("<=", "SS", vkBoolean, CompareText<rLe, IgnoreCase>, kPrecedenceCompare));
    Add(list,
        new TFunction(">=", "SS", vkBoolean, CompareText<rGe, IgnoreCase>, kPrecedenceCompare));
    Add(list,
        new TFunction("<>", "SS", vkBoolean, CompareText<rNe, IgnoreCase>, kPrecedenceCompare));
}

} // namespace

TBuiltinWordTables::TBuiltinWordTables() {
    TBuiltinWordTables& t = *this;
    TExpressList& c = t.CommonWords;
    Add(c, new TLeftBracket());
    Add(c, new TRightBracket());
    Add(c, new TComma());
    Add(c, new TFunction("+", "SS", vkString, nullptr, kPrecedenceAdd));
    AddArithmetic<'+'>(c, kPrecedenceAdd);
    AddArithmetic<'-'>(c, kPrecedenceAdd);
    AddArithmetic<'*'>(c, kPrecedenceMultiply);
    AddArithmetic<'/'>(c, kPrecedenceMultiply);
    AddComparisons<double, double>(c, "FF");
    AddComparisons<double, int32_t>(c, "FI");
    AddComparisons<int32_t, int32_t>(c, "II");
    AddComparisons<int32_t, double>(c, "IF");
    AddComparisons<int64_t, int64_t>(c, "LL");
    AddComparisons<int64_t, double>(c, "LF");
    AddComparisons<int64_t, int32_t>(c, "LI");
    AddComparisons<double, int64_t>(c, "FL");
    AddComparisons<int32_t, int64_t>(c, "IL");
    Add(c, new TFunction("NOT", "B", vkBoolean, NotFunc, kPrecedenceNot));
    Add(c, new TFunction("AND", "BB", vkBoolean, AndFunc, kPrecedenceAnd));
    Add(c, new TFunction("OR", "BB", vkBoolean, OrFunc, kPrecedenceOr));
    Add(c, new TFunction("STR", "", "FII", 1, vkString, StrFloat, ""));
    Add(c, new TFunction("STR", "", "III", 1, vkString, StrInt, ""));
    Add(c, new TFunction("DTOS", "", "D", 1, vkString, DtosFunc, ""));
    Add(c, new TFunction("SUBSTR", "SUBS", "SII", 3, vkString, SubstrFunc, ""));
    Add(c, new TFunction("UPPERCASE", "UPPER", "S", 1, vkString, UpperFunc, ""));
    Add(c, new TFunction("LOWERCASE", "LOWER", "S", 1, vkString, LowerFunc, ""));

    Add(t.NegateWords, new TFunction("-", "F", vkFloat, NegateFloat, kPrecedenceNegate));
    Add(t.NegateWords, new TFunction("-", "I", vkInteger, NegateInt, kPrecedenceNegate));
    Add(t.NegateWords, new TFunction("-", "L", vkLargeInt, NegateLarge, kPrecedenceNegate));

    AddOrdering<false>(t.CaseCompareWords);
    AddOrdering<true>(t.NoCaseCompareWords);
    Add(t.CaseExactEquals,
        new TFunction("=", "SS", vkBoolean, CompareText<rEq, false>, kPrecedenceCompare));
    Add(t.CasePatternEquals,
        new TFunction("=", "SS", vkBoolean, PatternEquals<false>, kPrecedenceCompare));
    Add(t.NoCaseExactEquals,
        new TFunction("=", "SS", vkBoolean, CompareText<rEq, true>, kPrecedenceCompare));
    auto* noCasePattern =
        new TFunction("=", "SS", vkBoolean, PatternEquals<true>, kPrecedenceCompare);
    noCasePattern->WritesArguments = true; // upper-cases both texts in place
    Add(t.NoCasePatternEquals, noCasePattern);
}

TBuiltinWordTables& BuiltinWords() {
    static TBuiltinWordTables tables;
    return tables;
}

void InsertBuiltinWords(TExpressList& words, bool ignoreCase, bool prefixMatch) {
    TBuiltinWordTables& t = BuiltinWords();
    auto copy = [&](const TExpressList& table) { words.InsertRange(table, 0, table.Count() - 1); };
    copy(t.CommonWords);
    copy(ignoreCase ? t.NoCaseCompareWords : t.CaseCompareWords);
    if (ignoreCase)
        copy(prefixMatch ? t.NoCasePatternEquals : t.NoCaseExactEquals);
    else
        copy(prefixMatch ? t.CasePatternEquals : t.CaseExactEquals);
}

} // namespace dbf
