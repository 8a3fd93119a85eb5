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

void Substr2Func(TEvalStep* s);

// A blank date gives eight blanks, as dBase has it.
void DtosFunc(TEvalStep* s) {
    const double day = Arg<double>(s, 0);
    if (IsBlankDate(day)) {
        AppendText(s, "        ", 8);
        return;
    }
    int y, m, d;
    rtl::DecodeDate(day, y, m, d);
    char text[8];
    FormatIntFixed(y, 4, '0', text);
    FormatIntFixed(m, 2, '0', text + 4);
    FormatIntFixed(d, 2, '0', text + 6);
    AppendText(s, text, 8);
}

void SubstrFunc(TEvalStep* s) {
    if (!s->ArgBuffers[2]) return Substr2Func(s);
    std::string_view t = TextArg(s, 0);
    int64_t start = ArgInt(s, 1), count = ArgInt(s, 2);
    if (start < 1 || count < 0 || static_cast<int64_t>(t.size()) < start + count - 1) {
        AppendText(s, "", 0);
        return;
    }
    AppendText(s, t.data() + (start - 1), count);
}

// SUBSTR(text, start): from the 1-based position start to the end; empty
// when start < 1 or past the end.
void Substr2Func(TEvalStep* s) {
    std::string_view t = TextArg(s, 0);
    int64_t start = ArgInt(s, 1);
    if (start < 1 || start > static_cast<int64_t>(t.size())) {
        AppendText(s, "", 0);
        return;
    }
    AppendText(s, t.data() + (start - 1), static_cast<int64_t>(t.size()) - (start - 1));
}

// TRIM and RTRIM drop trailing blanks, LTRIM leading ones, ALLTRIM both.
std::string_view DropTrailingBlanks(std::string_view t) {
    size_t n = t.size();
    while (n > 0 && t[n - 1] == ' ')
        --n;
    return t.substr(0, n);
}
std::string_view DropLeadingBlanks(std::string_view t) {
    size_t b = 0;
    while (b < t.size() && t[b] == ' ')
        ++b;
    return t.substr(b);
}
void RtrimFunc(TEvalStep* s) {
    std::string_view t = DropTrailingBlanks(TextArg(s, 0));
    AppendText(s, t.data(), static_cast<int64_t>(t.size()));
}
void LtrimFunc(TEvalStep* s) {
    std::string_view t = DropLeadingBlanks(TextArg(s, 0));
    AppendText(s, t.data(), static_cast<int64_t>(t.size()));
}
void AlltrimFunc(TEvalStep* s) {
    std::string_view t = DropTrailingBlanks(DropLeadingBlanks(TextArg(s, 0)));
    AppendText(s, t.data(), static_cast<int64_t>(t.size()));
}

// LEFT and RIGHT: at most n characters from that end; none when n <= 0.
void LeftFunc(TEvalStep* s) {
    std::string_view t = TextArg(s, 0);
    const int64_t n = std::clamp<int64_t>(ArgInt(s, 1), 0, static_cast<int64_t>(t.size()));
    AppendText(s, t.data(), n);
}
void RightFunc(TEvalStep* s) {
    std::string_view t = TextArg(s, 0);
    const int64_t n = std::clamp<int64_t>(ArgInt(s, 1), 0, static_cast<int64_t>(t.size()));
    AppendText(s, t.data() + (static_cast<int64_t>(t.size()) - n), n);
}

// REPLICATE(text, n) and SPACE(n): nothing when n <= 0; a result beyond the
// largest buffer is refused by the buffer.
void AppendRepeated(TEvalStep* s, std::string_view unit, int64_t times) {
    if (times <= 0 || unit.empty()) {
        AppendText(s, "", 0);
        return;
    }
    const int64_t total = static_cast<int64_t>(unit.size()) * times;
    s->Output.Reserve(total + 1);
    char* out = *s->Output.CursorRef;
    for (int64_t i = 0; i < times; ++i)
        std::memcpy(out + i * static_cast<int64_t>(unit.size()), unit.data(), unit.size());
    *s->Output.CursorRef += total;
    **s->Output.CursorRef = 0;
}
void ReplicateFunc(TEvalStep* s) {
    AppendRepeated(s, TextArg(s, 0), ArgInt(s, 1));
}
void SpaceFunc(TEvalStep* s) {
    AppendRepeated(s, " ", ArgInt(s, 0));
}

// LEN: the number of characters; a raw character field counts its trailing
// blanks, so LEN of a field is its width as in dBase.
void LenFunc(TEvalStep* s) {
    SetResult<int32_t>(s, static_cast<int32_t>(std::strlen(ArgText(s, 0))));
}

// AT(needle, text): the 1-based position of the first needle in text, 0 when
// there is none or the needle is empty; `needle $ text` is AT(...) > 0. Both
// compare bytes, case and all, as dBase does.
int32_t FindPosition(std::string_view needle, std::string_view text) {
    if (needle.empty()) return 0;
    const size_t at = text.find(needle);
    return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}
void AtFunc(TEvalStep* s) {
    SetResult<int32_t>(s, FindPosition(TextArg(s, 0), TextArg(s, 1)));
}
void ContainedFunc(TEvalStep* s) {
    SetResult<uint8_t>(s, FindPosition(TextArg(s, 0), TextArg(s, 1)) > 0);
}

// VAL: the number the text begins with, after leading blanks: an optional
// sign, digits, a point and more digits; 0 when it begins with none.
void ValFunc(TEvalStep* s) {
    std::string_view t = DropLeadingBlanks(TextArg(s, 0));
    size_t n = 0;
    if (n < t.size() && (t[n] == '-' || t[n] == '+')) ++n;
    const size_t digitsFrom = n;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9')
        ++n;
    size_t digits = n - digitsFrom;
    if (n < t.size() && t[n] == '.') {
        const size_t point = n++;
        while (n < t.size() && t[n] >= '0' && t[n] <= '9')
            ++n;
        digits += n - point - 1;
        if (n == point + 1) n = point; // "5." is 5
    }
    double v = 0;
    if (digits > 0) {
        std::string_view number = t.substr(t[0] == '+' ? 1 : 0, n - (t[0] == '+' ? 1 : 0));
        auto r = std::from_chars(number.data(), number.data() + number.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond the doubles: an integer part that large is infinite, a
            // fraction that small is 0.
            const size_t whole = number.find_first_not_of("-0");
            const bool huge = whole != std::string_view::npos && number[whole] != '.';
            v = huge ? (number[0] == '-' ? -HUGE_VAL : HUGE_VAL) : 0.0;
        }
    }
    SetResult<double>(s, v);
}

// ---- dates ---------------------------------------------------------------------------

// dBase counts blank dates as day 0 of its Julian numbering; this is that
// numbering's day of our day 0 (30 December 1899).
constexpr double kJulianOfDayZero = 2415019.0;

void YearFunc(TEvalStep* s) {
    int y, m, d;
    rtl::DecodeDate(Arg<double>(s, 0), y, m, d); // a blank date decodes to 0, 0, 0
    SetResult<int32_t>(s, y);
}
void MonthFunc(TEvalStep* s) {
    int y, m, d;
    rtl::DecodeDate(Arg<double>(s, 0), y, m, d);
    SetResult<int32_t>(s, m);
}
void DayFunc(TEvalStep* s) {
    int y, m, d;
    rtl::DecodeDate(Arg<double>(s, 0), y, m, d);
    SetResult<int32_t>(s, d);
}

// A date plus or minus days; a blank date stays blank.
template <typename N> void DatePlusDays(TEvalStep* s) {
    const double d = Arg<double>(s, 0);
    SetResult<double>(s, IsBlankDate(d) ? kBlankDate : d + static_cast<double>(Arg<N>(s, 1)));
}
template <typename N> void DaysPlusDate(TEvalStep* s) {
    const double d = Arg<double>(s, 1);
    SetResult<double>(s, IsBlankDate(d) ? kBlankDate : static_cast<double>(Arg<N>(s, 0)) + d);
}
template <typename N> void DateMinusDays(TEvalStep* s) {
    const double d = Arg<double>(s, 0);
    SetResult<double>(s, IsBlankDate(d) ? kBlankDate : d - static_cast<double>(Arg<N>(s, 1)));
}
// The days from the second date to the first; a blank date counts as day 0
// of the Julian numbering, as dBase counts it.
void DateDifference(TEvalStep* s) {
    auto day = [](double d) { return IsBlankDate(d) ? -kJulianOfDayZero : d; };
    SetResult<double>(s, day(Arg<double>(s, 0)) - day(Arg<double>(s, 1)));
}

// ---- numbers -------------------------------------------------------------------------

// Integers wrap as the other arithmetic does: ABS(-2147483648) is itself.
void AbsInt(TEvalStep* s) {
    const int32_t v = ArgInt(s, 0);
    SetResult<int32_t>(s, v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v);
}
void AbsLarge(TEvalStep* s) {
    const int64_t v = ArgLarge(s, 0);
    SetResult<int64_t>(s, v < 0 ? static_cast<int64_t>(0ull - static_cast<uint64_t>(v)) : v);
}
void AbsFloat(TEvalStep* s) {
    SetResult<double>(s, std::fabs(ArgFloat(s, 0)));
}

// INT: the integer part, toward zero (never a negative zero, which dBase
// numbers do not have).
void IntFloat(TEvalStep* s) {
    const double v = std::trunc(ArgFloat(s, 0));
    SetResult<double>(s, v == 0 ? 0.0 : v);
}
template <typename T> void Identity(TEvalStep* s) {
    SetResult<T>(s, Arg<T>(s, 0));
}

// ROUND(n, d): n rounded half away from zero to d decimals (d < 0: to tens,
// hundreds...). The number is taken as its shortest decimal text, the way
// dBase holds numbers, so ROUND(2.675, 2) is 2.68 although the double nearest
// 2.675 lies just below it.
double RoundDecimal(double v, int32_t decimals) {
    if (!std::isfinite(v) || v == 0) return v;
    decimals = std::clamp(decimals, -400, 400);
    char text[64];
    auto r = std::to_chars(text, text + sizeof text, std::fabs(v), std::chars_format::scientific);
    // text: d[.ddd]e[+-]x: the digits and the power of ten of the first one.
    std::string digits;
    const char* p = text;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    // The exponent runs to the end of the text, which is not terminated.
    int exponent = 0;
    if (p < r.ptr) {
        const char* e = p + 1;
        if (e < r.ptr && *e == '+') ++e;
        std::from_chars(e, r.ptr, exponent);
    }
    // Digits kept: those before the point plus `decimals` after it.
    const int keep = exponent + 1 + decimals;
    if (keep >= static_cast<int>(digits.size())) return v; // nothing to round
    if (keep < 0) return 0.0;
    std::string kept = digits.substr(0, static_cast<size_t>(keep));
    bool up = digits[static_cast<size_t>(keep)] >= '5';
    if (up) {
        int i = keep - 1;
        for (; i >= 0 && kept[static_cast<size_t>(i)] == '9'; --i)
            kept[static_cast<size_t>(i)] = '0';
        if (i < 0) {
            kept.insert(kept.begin(), '1');
            ++exponent;
        } else {
            ++kept[static_cast<size_t>(i)];
        }
    }
    if (kept.empty() || kept.find_first_not_of('0') == std::string::npos) return 0.0;
    const std::string number =
        kept + "e" + std::to_string(exponent - static_cast<int>(kept.size()) + 1);
    double out = 0;
    std::from_chars(number.data(), number.data() + number.size(), out);
    return std::copysign(out, v);
}
void RoundFloat(TEvalStep* s) {
    SetResult<double>(s, RoundDecimal(ArgFloat(s, 0), ArgInt(s, 1)));
}
// An integer has no decimals; to tens and beyond it rounds half away from zero.
void RoundInt(TEvalStep* s) {
    const int32_t v = ArgInt(s, 0), decimals = ArgInt(s, 1);
    if (decimals >= 0) return SetResult<int32_t>(s, v);
    if (decimals < -9) return SetResult<int32_t>(s, 0);
    int64_t unit = 1;
    for (int32_t i = 0; i < -decimals; ++i)
        unit *= 10;
    const int64_t a = v < 0 ? -static_cast<int64_t>(v) : v;
    int64_t rounded = (a + unit / 2) / unit * unit;
    if (v < 0) rounded = -rounded;
    SetResult<int32_t>(s,
                       static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(rounded))));
}

// MOD(a, b): the remainder with the sign of b, as dBase gives it (MOD(-7, 3)
// is 2); b = 0 raises as a division does.
template <typename A, typename B> void ModFunc(TEvalStep* s) {
    using R = typename ArithResult<A, B>::type;
    if constexpr (std::is_same_v<R, double>) {
        const double a = static_cast<double>(Arg<A>(s, 0)), b = static_cast<double>(Arg<B>(s, 1));
        if (b == 0) DivisionByZero();
        double r = std::fmod(a, b);
        if (r != 0 && (r < 0) != (b < 0)) r += b;
        SetResult<double>(s, r);
    } else {
        const int64_t a = Arg<A>(s, 0), b = Arg<B>(s, 1);
        if (b == 0) DivisionByZero();
        if (b == -1) return SetResult<R>(s, R(0)); // also MIN mod -1, which would trap
        int64_t r = a % b;
        if (r != 0 && (r < 0) != (b < 0)) r += b;
        SetResult<R>(s, static_cast<R>(r));
    }
}

// ---- logic, record ------------------------------------------------------------------

// IIF(condition, a, b): only the argument chosen is evaluated (its own step
// list), so IIF(N = 0, 0, 100 / N) never divides by zero. Branches of two
// number kinds give the wider kind (an integer and a large integer a large
// integer, either with a float a float).
template <typename R, typename A, typename B> void IifFunc(TEvalStep* s) {
    const int chosen = ArgBool(s, 0) ? 1 : 2;
    RunStepList(s->Branches[chosen]);
    if constexpr (std::is_same_v<R, char>) {
        const char* t = s->ArgBuffers[chosen];
        AppendText(s, t, static_cast<int64_t>(std::strlen(t)));
    } else if (chosen == 1) {
        SetResult<R>(s, static_cast<R>(Arg<A>(s, 1)));
    } else {
        SetResult<R>(s, static_cast<R>(Arg<B>(s, 2)));
    }
}

void RecnoFunc(TEvalStep* s) {
    SetResult<int32_t>(s, reinterpret_cast<const TRecordContext*>(s->ArgBuffers[0])->RecNo);
}
void DeletedFunc(TEvalStep* s) {
    const uint8_t* record = reinterpret_cast<const TRecordContext*>(s->ArgBuffers[0])->Record;
    SetResult<uint8_t>(s, record && record[0] == '*');
}

// EMPTY: a text of blanks only (spaces, tabs, line ends), a zero, a blank
// date, a false logical.
void EmptyText(TEvalStep* s) {
    bool empty = true;
    for (const char* p = ArgText(s, 0); *p && empty; ++p)
        empty = *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
    SetResult<uint8_t>(s, empty);
}
template <typename T> void EmptyNumber(TEvalStep* s) {
    SetResult<uint8_t>(s, Arg<T>(s, 0) == 0);
}
void EmptyDate(TEvalStep* s) {
    SetResult<uint8_t>(s, IsBlankDate(ArgFloat(s, 0)));
}
void EmptyBool(TEvalStep* s) {
    SetResult<uint8_t>(s, ArgBool(s, 0) == 0);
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
    // Dates and days come before the numbers, so that a mismatch of numbers
    // is still reported by the last number word tried.
    Add(c, new TFunction("+", "DI", vkDateTime, DatePlusDays<int32_t>, kPrecedenceAdd));
    Add(c, new TFunction("+", "DF", vkDateTime, DatePlusDays<double>, kPrecedenceAdd));
    Add(c, new TFunction("+", "ID", vkDateTime, DaysPlusDate<int32_t>, kPrecedenceAdd));
    Add(c, new TFunction("+", "FD", vkDateTime, DaysPlusDate<double>, kPrecedenceAdd));
    AddArithmetic<'+'>(c, kPrecedenceAdd);
    Add(c, new TFunction("-", "DD", vkFloat, DateDifference, kPrecedenceAdd));
    Add(c, new TFunction("-", "DI", vkDateTime, DateMinusDays<int32_t>, kPrecedenceAdd));
    Add(c, new TFunction("-", "DF", vkDateTime, DateMinusDays<double>, kPrecedenceAdd));
    AddArithmetic<'-'>(c, kPrecedenceAdd);
    AddArithmetic<'*'>(c, kPrecedenceMultiply);
    AddArithmetic<'/'>(c, kPrecedenceMultiply);
    AddComparisons<double, double>(c, "DD"); // dates; a blank date is below every date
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
    Add(c, new TFunction("SUBSTR", "SUBS", "SII", 2, vkString, SubstrFunc, ""));
    Add(c, new TFunction("UPPERCASE", "UPPER", "S", 1, vkString, UpperFunc, ""));
    Add(c, new TFunction("LOWERCASE", "LOWER", "S", 1, vkString, LowerFunc, ""));

    // The functions and operators dBase users write in tags and filters.
    Add(c, new TFunction("$", "SS", vkBoolean, ContainedFunc, kPrecedenceCompare));
    Add(c, new TFunction("TRIM", "", "S", 1, vkString, RtrimFunc, ""));
    Add(c, new TFunction("RTRIM", "", "S", 1, vkString, RtrimFunc, ""));
    Add(c, new TFunction("LTRIM", "", "S", 1, vkString, LtrimFunc, ""));
    Add(c, new TFunction("ALLTRIM", "", "S", 1, vkString, AlltrimFunc, ""));
    Add(c, new TFunction("LEFT", "", "SI", 2, vkString, LeftFunc, ""));
    Add(c, new TFunction("RIGHT", "", "SI", 2, vkString, RightFunc, ""));
    Add(c, new TFunction("REPLICATE", "", "SI", 2, vkString, ReplicateFunc, ""));
    Add(c, new TFunction("SPACE", "", "I", 1, vkString, SpaceFunc, ""));
    Add(c, new TFunction("VAL", "", "S", 1, vkFloat, ValFunc, ""));
    Add(c, new TFunction("LEN", "", "S", 1, vkInteger, LenFunc, ""));
    Add(c, new TFunction("AT", "", "SS", 2, vkInteger, AtFunc, ""));
    Add(c, new TFunction("YEAR", "", "D", 1, vkInteger, YearFunc, ""));
    Add(c, new TFunction("MONTH", "", "D", 1, vkInteger, MonthFunc, ""));
    Add(c, new TFunction("DAY", "", "D", 1, vkInteger, DayFunc, ""));
    auto addIif = [&](const char* sig, TValueKind kind, TExprFunc handler) {
        auto* w = new TFunction("IIF", "", sig, 3, kind, handler, "");
        w->LazyArguments = true;
        Add(c, w);
    };
    addIif("BSS", vkString, IifFunc<char, char, char>);
    addIif("BII", vkInteger, IifFunc<int32_t, int32_t, int32_t>);
    addIif("BFF", vkFloat, IifFunc<double, double, double>);
    addIif("BIF", vkFloat, IifFunc<double, int32_t, double>);
    addIif("BFI", vkFloat, IifFunc<double, double, int32_t>);
    addIif("BLL", vkLargeInt, IifFunc<int64_t, int64_t, int64_t>);
    addIif("BLI", vkLargeInt, IifFunc<int64_t, int64_t, int32_t>);
    addIif("BIL", vkLargeInt, IifFunc<int64_t, int32_t, int64_t>);
    addIif("BFL", vkFloat, IifFunc<double, double, int64_t>);
    addIif("BLF", vkFloat, IifFunc<double, int64_t, double>);
    addIif("BDD", vkDateTime, IifFunc<double, double, double>);
    addIif("BBB", vkBoolean, IifFunc<uint8_t, uint8_t, uint8_t>);
    auto addRecordWord = [&](const char* name, TValueKind kind, TExprFunc handler) {
        auto* w = new TFunction(name, "", "", 0, kind, handler, "");
        w->ReadsRecord = true;
        Add(c, w);
    };
    addRecordWord("RECNO", vkInteger, RecnoFunc);
    addRecordWord("DELETED", vkBoolean, DeletedFunc);
    Add(c, new TFunction("EMPTY", "", "S", 1, vkBoolean, EmptyText, ""));
    Add(c, new TFunction("EMPTY", "", "I", 1, vkBoolean, EmptyNumber<int32_t>, ""));
    Add(c, new TFunction("EMPTY", "", "F", 1, vkBoolean, EmptyNumber<double>, ""));
    Add(c, new TFunction("EMPTY", "", "L", 1, vkBoolean, EmptyNumber<int64_t>, ""));
    Add(c, new TFunction("EMPTY", "", "D", 1, vkBoolean, EmptyDate, ""));
    Add(c, new TFunction("EMPTY", "", "B", 1, vkBoolean, EmptyBool, ""));
    Add(c, new TFunction("ABS", "", "I", 1, vkInteger, AbsInt, ""));
    Add(c, new TFunction("ABS", "", "F", 1, vkFloat, AbsFloat, ""));
    Add(c, new TFunction("ABS", "", "L", 1, vkLargeInt, AbsLarge, ""));
    Add(c, new TFunction("INT", "", "F", 1, vkFloat, IntFloat, ""));
    Add(c, new TFunction("INT", "", "I", 1, vkInteger, Identity<int32_t>, ""));
    Add(c, new TFunction("INT", "", "L", 1, vkLargeInt, Identity<int64_t>, ""));
    Add(c, new TFunction("ROUND", "", "FI", 2, vkFloat, RoundFloat, ""));
    Add(c, new TFunction("ROUND", "", "II", 2, vkInteger, RoundInt, ""));
    Add(c, new TFunction("MOD", "", "II", 2, vkInteger, ModFunc<int32_t, int32_t>, ""));
    Add(c, new TFunction("MOD", "", "FF", 2, vkFloat, ModFunc<double, double>, ""));
    Add(c, new TFunction("MOD", "", "FI", 2, vkFloat, ModFunc<double, int32_t>, ""));
    Add(c, new TFunction("MOD", "", "IF", 2, vkFloat, ModFunc<int32_t, double>, ""));
    Add(c, new TFunction("MOD", "", "LL", 2, vkLargeInt, ModFunc<int64_t, int64_t>, ""));
    Add(c, new TFunction("MOD", "", "LI", 2, vkLargeInt, ModFunc<int64_t, int32_t>, ""));
    Add(c, new TFunction("MOD", "", "IL", 2, vkLargeInt, ModFunc<int32_t, int64_t>, ""));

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
