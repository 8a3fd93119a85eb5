// Typed field values and their text forms (see dbf_values.h for the contract).
//
// What WriteValue leaves in a field, by native type (offsets within the field):
//
//   TYPE   SIZE      BYTES WRITTEN
//   N, F   1..20     the decimal text, right-aligned, blank-padded on the left:
//                    sign, integer digits (a lone 0 before the point is dropped
//                    only when the field has no room for it), the point and
//                    exactly Precision fraction digits (zeros added, never
//                    removed unless they are zeros).
//   Y      8         int64 LE, the amount in ten-thousandths; the whole int64
//                    range is held (-922337203685477.5808 .. 922337203685477.5807).
//   I, +   4         FoxPro: int32 LE. dBase VII: (value xor 0x80000000) BE, in
//                    which all-zero bytes mean null, so -2147483648 (which
//                    would encode as zeros) is refused there.
//   C      Size      the bytes, left-aligned, blank-padded; longer is refused.
//   D      8         yyyymmdd of the day; years 1..9999.
//
// The invariant every path keeps: a value is stored exactly as given, or the
// write raises EDbfError and the record buffer is untouched. Nothing is cut,
// rounded (except a binary float to the field's decimals) or replaced by '?'.
#include "engine/files/dbf_values.h"

#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace dbf {

using namespace db;

// ---- TDecimal ---------------------------------------------------------------------------

namespace {

// A plain ASCII test: the C locale plays no part, and a byte above 127 is simply not a digit.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Zero becomes the empty string, the form that IsZero and Text expect of an integer part: "007"
// gives "7" and "000" gives "".
void StripLeadingZeros(std::string& digits) {
    size_t z = 0;
    while (z < digits.size() && digits[z] == '0')
        ++z;
    digits.erase(0, z);
}

// Unsigned magnitude of a digit string; false when it exceeds `limit`.
bool DigitsToUnsigned(std::string_view digits, uint64_t limit, uint64_t& out) {
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With a limit of 127 and v = 12, digit 7
        // passes ((127 - 7) / 10 = 12) and gives 127, while digit 8 fails ((127 - 8) / 10 = 11).
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool SignedFromMagnitude(bool negative, std::string_view digits, int64_t& out) {
    // The negative side reaches one further: a magnitude of 2^63 is valid only with a minus sign.
    uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t m;
    if (!DigitsToUnsigned(digits, limit, m)) return false;
    // Negates in unsigned arithmetic, because 2^63 has no positive int64 to negate. A magnitude of
    // 2^63 becomes INT64_MIN without signed overflow.
    out = negative ? static_cast<int64_t>(0ull - m) : static_cast<int64_t>(m);
    return true;
}

} // namespace

// Accepts an optional sign, digits with an optional point, and an optional exponent; blanks are
// refused. Works on digit strings, so no digit is lost to a binary type, and zeros at the end of
// the fraction are kept ("1.50" keeps "50"). `out` is assigned only once the whole text has been
// accepted.
bool TDecimal::Parse(std::string_view t, TDecimal& out) {
    size_t i = 0;
    const size_t n = t.size();
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::string intDigits, fracDigits;
    while (i < n && IsDigit(t[i]))
        intDigits += t[i++];
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && IsDigit(t[i]))
            fracDigits += t[i++];
    }
    // One side of the point may be empty, so "5." and ".5" pass, but a bare sign or point is no
    // number.
    if (intDigits.empty() && fracDigits.empty()) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) expNegative = t[i++] == '-';
        if (i >= n || !IsDigit(t[i])) return false;
        int exponent = 0;
        while (i < n && IsDigit(t[i])) {
            exponent = exponent * 10 + (t[i++] - '0');
            // The cap keeps `exponent` from overflowing and bounds the zeros added below. The
            // exponents of a double, which FromDouble passes through here, stay well under it.
            if (exponent > 1000) return false;
        }
        if (expNegative) {
            // Digits move from the integer part to the front of the fraction.
            if (static_cast<size_t>(exponent) > intDigits.size())
                intDigits.insert(0, static_cast<size_t>(exponent) - intDigits.size(), '0');
            // "12e-3" is first padded to "012"; its last three digits then go to the front of the
            // fraction, leaving an empty integer part and "012", which is 0.012.
            fracDigits.insert(0,
                              intDigits.substr(intDigits.size() - static_cast<size_t>(exponent)));
            intDigits.resize(intDigits.size() - static_cast<size_t>(exponent));
        } else {
            // The point moves right over the digits there are, and zeros make up the rest: "1.2e3"
            // moves the 2 and appends "00", giving 1200.
            size_t moved = std::min(static_cast<size_t>(exponent), fracDigits.size());
            intDigits += fracDigits.substr(0, moved);
            fracDigits.erase(0, moved);
            intDigits.append(static_cast<size_t>(exponent) - moved, '0');
        }
    }
    // Whatever is left over, even a trailing blank, makes the text no number.
    if (i != n) return false;
    StripLeadingZeros(intDigits);
    out.IntDigits = std::move(intDigits);
    out.FracDigits = std::move(fracDigits);
    // Must come after both digit strings are set, since IsZero reads them. Zero never carries a
    // sign: "-0.00" is stored as non-negative.
    out.NegativeV = negative && !out.IsZero();
    return true;
}

// Zero leaves IntDigits empty, the same form Parse gives it.
TDecimal TDecimal::FromInt64(int64_t v) {
    TDecimal d;
    d.NegativeV = v < 0;
    // The subtraction is unsigned so that INT64_MIN yields its magnitude 2^63; negating it as a
    // signed value would overflow.
    uint64_t m = v < 0 ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (m != 0) d.IntDigits = std::to_string(m);
    return d;
}

// Takes the shortest text that reads back as the same double, so 0.1 becomes the decimal 0.1 and
// not its long binary expansion. That text may have an exponent ("1e+22"), which Parse handles.
// Infinity and NaN return false.
bool TDecimal::FromDouble(double v, TDecimal& out) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Parse(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out);
}

// Relies on IntDigits having no leading zeros; an integer part of "0" would count as non-zero
// here.
bool TDecimal::IsZero() const {
    return IntDigits.empty() && FracDigits.find_first_not_of('0') == std::string::npos;
}

// Counts fraction digits up to the last one that is not zero: "500" counts as 1, "050" as 2, "000"
// as 0. The codec uses it to tell whether dropping digits would lose anything.
int TDecimal::SignificantDecimals() const {
    size_t last = FracDigits.find_last_not_of('0');
    return last == std::string::npos ? 0 : static_cast<int>(last + 1);
}

std::string TDecimal::Text() const {
    std::string s;
    // The extra 3 covers the sign, a lone "0" and the point.
    s.reserve(IntDigits.size() + FracDigits.size() + 3);
    if (NegativeV) s += '-';
    s += IntDigits.empty() ? std::string("0") : IntDigits;
    if (!FracDigits.empty()) {
        s += '.';
        s += FracDigits;
    }
    return s;
}

// Goes through the decimal text, so the result is the double nearest to the exact value, rounded
// once.
double TDecimal::ToDouble() const {
    std::string s = Text();
    double v = 0;
    // On this error from_chars leaves v as it was, so the result has to be set by hand. An empty
    // integer part tells a magnitude that is too small from one that is too large.
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc::result_out_of_range) {
        // Beyond the doubles: infinity for a large magnitude, zero for a tiny one.
        v = IntDigits.empty() ? 0.0 : std::numeric_limits<double>::infinity();
        if (NegativeV) v = -v;
    }
    return v;
}

// Zeros after the point do no harm: 5.00 gives 5, while 5.5 is refused.
bool TDecimal::ToInt64(int64_t& out) const {
    return ToScaledInt64(0, out);
}

// Shifts the point by `scale` places and never rounds. 12.5 with scale 4 joins "12" and "5", pads
// to "125000" and gives 125000; 0.00001 with scale 4 is refused, because a non-zero digit would be
// lost.
bool TDecimal::ToScaledInt64(int scale, int64_t& out) const {
    if (scale < 0) return false;
    size_t s = static_cast<size_t>(scale);
    if (FracDigits.size() > s && FracDigits.find_first_not_of('0', s) != std::string::npos)
        return false;
    std::string digits = IntDigits + FracDigits.substr(0, std::min(s, FracDigits.size()));
    if (FracDigits.size() < s) digits.append(s - FracDigits.size(), '0');
    StripLeadingZeros(digits);
    return SignedFromMagnitude(NegativeV, digits, out);
}

// The reverse of ToScaledInt64. The result has exactly `scale` fraction digits, zeros included:
// 125000 with scale 4 becomes 12.5000.
TDecimal TDecimal::FromScaledInt64(int64_t v, int scale) {
    TDecimal d;
    d.NegativeV = v < 0;
    uint64_t m = v < 0 ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string digits = std::to_string(m);
    size_t s = static_cast<size_t>(std::max(scale, 0));
    // Pads until at least one integer digit is left, so the substr calls below stay in range: 5
    // with scale 4 becomes "00005", split into "0" and "0005".
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    d.IntDigits = digits.substr(0, digits.size() - s);
    d.FracDigits = digits.substr(digits.size() - s);
    StripLeadingZeros(d.IntDigits);
    return d;
}

// Rounds half away from zero and returns exactly `decimals` fraction digits, padding a shorter
// fraction with zeros. It works on decimal digits: 1.005 to two places gives 1.01, though the
// double nearest 1.005 lies slightly below it.
TDecimal TDecimal::RoundedTo(int decimals) const {
    TDecimal d = *this;
    size_t keep = static_cast<size_t>(std::max(decimals, 0));
    if (d.FracDigits.size() <= keep) {
        d.FracDigits.append(keep - d.FracDigits.size(), '0');
        return d;
    }
    // The first dropped digit alone decides; what follows cannot change a half-up result.
    bool up = d.FracDigits[keep] >= '5';
    d.FracDigits.resize(keep);
    if (up) {
        // Add one unit of the last kept place to the magnitude.
        std::string all = d.IntDigits + d.FracDigits;
        // Signed on purpose: the loop ends at -1 when the carry runs out of the front, and the
        // test after the loop relies on that.
        int i = static_cast<int>(all.size()) - 1;
        for (; i >= 0; --i) {
            if (all[static_cast<size_t>(i)] == '9') {
                all[static_cast<size_t>(i)] = '0';
            } else {
                ++all[static_cast<size_t>(i)];
                break;
            }
        }
        // 9.99 to one place: "99" turns into "00" and then "100", which splits into 10 and 0. With
        // no digits kept at all, as for 0.7 to no places, `all` is empty and becomes "1".
        if (i < 0) all.insert(0, 1, '1');
        d.IntDigits = all.substr(0, all.size() - keep);
        d.FracDigits = all.substr(all.size() - keep);
        StripLeadingZeros(d.IntDigits);
    }
    // Rounding can leave nothing but zeros: -0.001 to two places is 0.00, which must not keep its
    // sign.
    if (d.IsZero()) d.NegativeV = false;
    return d;
}

// ---- TFieldValue ------------------------------------------------------------------------

TFieldValue TFieldValue::Text(std::string bytes) {
    // The bytes are held as given. ValueText later treats them as text in the table's code page.
    TFieldValue v;
    v.KindV = fvText;
    v.TextV = std::move(bytes);
    return v;
}

TFieldValue TFieldValue::Decimal(TDecimal value) {
    TFieldValue v;
    v.KindV = fvDecimal;
    v.DecimalV = std::move(value);
    return v;
}

TFieldValue TFieldValue::Integer(int64_t value) {
    TFieldValue v;
    v.KindV = fvInteger;
    v.IntV = value;
    return v;
}

// The amount is counted in ten-thousandths: 12.5 is passed as 125000. It shares IntV with the
// integer kinds, so only KindV tells the two scales apart.
TFieldValue TFieldValue::Currency(int64_t tenThousandths) {
    TFieldValue v;
    v.KindV = fvCurrency;
    v.IntV = tenThousandths;
    return v;
}

TFieldValue TFieldValue::Float(double value) {
    TFieldValue v;
    v.KindV = fvFloat;
    v.FloatV = value;
    return v;
}

TFieldValue TFieldValue::Boolean(bool value) {
    TFieldValue v;
    v.KindV = fvBoolean;
    v.IntV = value ? 1 : 0;
    return v;
}

TFieldValue TFieldValue::Date(double dayNumber) {
    TFieldValue v;
    v.KindV = fvDate;
    // Leaves a whole day number: 1.75 becomes 1. floor goes down for negative days too, so -0.25
    // becomes -1, where a cast would give 0.
    v.FloatV = std::floor(dayNumber);
    return v;
}

TFieldValue TFieldValue::DateTime(double dayNumber) {
    TFieldValue v;
    v.KindV = fvDateTime;
    v.FloatV = dayNumber;
    return v;
}

TFieldValue TFieldValue::Block(int32_t blockNumber) {
    TFieldValue v;
    v.KindV = fvBlock;
    v.IntV = blockNumber;
    return v;
}

// Null and text give 0, so a caller that must tell them from a real zero has to look at the kind
// first.
double TFieldValue::ToDouble() const {
    switch (KindV) {
    case fvDecimal:
        return DecimalV.ToDouble();
    case fvInteger:
    case fvBlock:
    case fvBoolean:
        return static_cast<double>(IntV);
    case fvCurrency:
        // Going through the decimal rounds once. Converting the int64 to double and then dividing
        // by 10000 could round twice for large amounts.
        return TDecimal::FromScaledInt64(IntV, 4).ToDouble();
    case fvFloat:
    case fvDate:
    case fvDateTime:
        return FloatV;
    default:
        return 0;
    }
}

// Succeeds only when the value is a whole number that fits; `out` is left alone otherwise. Text
// and null have no integer form.
bool TFieldValue::ToInt64(int64_t& out) const {
    switch (KindV) {
    case fvDecimal:
        return DecimalV.ToInt64(out);
    case fvInteger:
    case fvBlock:
    case fvBoolean:
        out = IntV;
        return true;
    case fvCurrency:
        // Currency is whole only when its ten-thousandths are: 120000 gives 12, while 125000
        // (12.5) is refused.
        if (IntV % 10000 != 0) return false;
        out = IntV / 10000;
        return true;
    case fvFloat:
    case fvDate:
    case fvDateTime:
        // The bound is 2^63, the first double past the int64 range; casting it or anything larger
        // is undefined behaviour. Since fabs is compared, -2^63 is turned away as well.
        if (!std::isfinite(FloatV) || std::trunc(FloatV) != FloatV ||
            std::fabs(FloatV) >= 9223372036854775808.0)
            return false;
        out = static_cast<int64_t>(FloatV);
        return true;
    default:
        return false;
    }
}

// ---- the typed codec --------------------------------------------------------------------

namespace {

// These words fill the %s of STRING_VALUE_WRONG_KIND, so users see them in error messages.
const char* KindName(TFieldValueKind kind) {
    switch (kind) {
    case fvText:
        return "text";
    case fvDecimal:
        return "decimal";
    case fvInteger:
        return "integer";
    case fvCurrency:
        return "currency";
    case fvFloat:
        return "float";
    case fvBoolean:
        return "logical";
    case fvDate:
        return "date";
    case fvDateTime:
        return "date-time";
    case fvBlock:
        return "memo block";
    default:
        return "null";
    }
}

// The value a refusal names: the user's own text when the value came from one,
// else the value's text, made only when a refusal needs it.
struct TShown {
    // Not explicit, so callers can hand a plain text straight to Refuse. Only a view is kept: the
    // text must outlive this object.
    TShown(std::string_view text) : Text(text) {}
    // Keeps pointers, not copies; it is meant to live for a single call, as in WriteValue.
    TShown(const TDbfFile& table, const TFieldValue& value) : Table(&table), Value(&value) {}
    // Passing the table's own code page as the target means text bytes are not moved to another
    // code page for the message.
    std::string Get() const {
        return Value ? ValueText(*Table, *Value, Table->CodePage()) : std::string(Text);
    }
    std::string_view Text;
    const TDbfFile* Table = nullptr;
    const TFieldValue* Value = nullptr;
};

// Because it never returns, callers need no return or break after it, and a switch case that ends
// in it cannot fall through. To keep the record untouched, it has to be called before the first
// byte is written.
[[noreturn]] void Refuse(const TDbfFieldDef& def, const TShown& shown, std::string_view why) {
    throw EDbfError(
        rtl::Format(STRING_FIELD_VALUE_REFUSED, def.FieldName, shown.Get(), std::string(why)),
        TDbfErrorCode::InvalidValue);
}

// Fills in a reason that itself contains a number, such as the count of decimals the field holds,
// before Refuse places it in the full message.
std::string Reason(const char* fmt, int n) {
    return rtl::Format(fmt, n);
}

// Lists the types that are not text, so a letter missing here, C and Q among them, is written as
// text. A new non-text type must be added, or WriteValueShown will store text bytes in it.
bool IsTextLetter(char letter) {
    switch (letter) {
    case 'N':
    case 'F':
    case 'D':
    case 'L':
    case 'I':
    case '+':
    case '@':
    case 'O':
    case 'T':
    case 'Y':
    case 'M':
    case 'G':
    case 'B':
    case '0':
        return false;
    default:
        return true;
    }
}

// The upper bound is exclusive, so any time of day on the last day (2958465.99) still passes. NaN
// fails at isfinite.
bool DayNumberInRange(double v) {
    // 1 January 0001 .. 31 December 9999, the years a yyyymmdd text holds.
    return std::isfinite(v) && v >= -693593.0 && v < 2958466.0;
}

// Right-aligned number text of exactly def.Size() bytes, or a refusal.
void EncodeNumberText(const TDbfFieldDef& def, const TDecimal& value, const TShown& shown,
                      char* dest) {
    const int size = def.Size();
    const int decimals = def.Precision();
    // Trailing zeros do not count as decimals: 1.500 fits a field with one decimal, 1.25 does not.
    if (value.SignificantDecimals() > decimals) {
        if (decimals == 0) Refuse(def, shown, STRING_VALUE_NOT_WHOLE);
        Refuse(def, shown, Reason(STRING_VALUE_TOO_MANY_DECIMALS, decimals));
    }
    // After the check above, this can cut nothing but zeros. The fraction is then padded to the
    // field's full count: 12.5 with two decimals in 8 characters ends up as "   12.50".
    std::string frac = value.FractionDigits().substr(
        0, std::min(value.FractionDigits().size(), static_cast<size_t>(decimals)));
    frac.append(static_cast<size_t>(decimals) - frac.size(), '0');
    std::string text;
    if (value.Negative()) text += '-';
    text += value.IntegerDigits().empty() ? std::string("0") : value.IntegerDigits();
    if (decimals > 0) text += '.' + frac;
    if (static_cast<int>(text.size()) > size && value.IntegerDigits().empty() && decimals > 0) {
        // "-0.5" in 3 characters: "-.5" holds the same number.
        size_t zero = value.Negative() ? 1 : 0;
        text.erase(zero, 1);
    }
    if (static_cast<int>(text.size()) > size) Refuse(def, shown, STRING_VALUE_TOO_WIDE);
    // dest is first touched here, after the last refusal.
    std::memset(dest, ' ', static_cast<size_t>(size));
    std::memcpy(dest + size - static_cast<int>(text.size()), text.data(), text.size());
}

// The decimal a numeric value stands for; floats are rounded to `decimals`.
TDecimal DecimalOf(const TDbfFieldDef& def, const TFieldValue& v, int decimals,
                   const TShown& shown) {
    switch (v.Kind()) {
    case fvDecimal:
        return v.DecimalValue();
    case fvInteger:
        return TDecimal::FromInt64(v.IntValue());
    case fvCurrency:
        return TDecimal::FromScaledInt64(v.IntValue(), 4);
    case fvFloat: {
        TDecimal d;
        if (!TDecimal::FromDouble(v.FloatValue(), d)) Refuse(def, shown, STRING_VALUE_NOT_NUMBER);
        // Floats alone are rounded, since a binary fraction seldom equals a short decimal. The
        // other kinds keep their digits, and surplus ones are refused later by the caller.
        return d.RoundedTo(decimals);
    }
    default:
        Refuse(def, shown, rtl::Format(STRING_VALUE_WRONG_KIND, KindName(v.Kind())));
    }
}

} // namespace

// Dispatches on the native type letter and returns a null value for whatever has none: a null
// record pointer, a set null flag, a blank field or unreadable number text.
TFieldValue TDbfFile::ReadValue(const TDbfFieldDef& def, const uint8_t* record) const {
    if (!record) return {};
    // The null destination makes ReadField only report whether there is a value. The field holding
    // the flags is itself exempt from the test.
    if (NullFlagsDefV && def.NullPosition >= 0 && &def != NullFlagsDefV &&
        !ReadField(def, def.FieldType(), record, nullptr))
        return {};
    const char letter = def.NativeFieldType();
    switch (letter) {
    case 'N':
    case 'F': {
        // The field is a fixed-width slice of the record with no terminator, so its length must
        // come from the definition.
        std::string_view raw(reinterpret_cast<const char*>(record + def.RecordOffset),
                             static_cast<size_t>(def.Size()));
        // The explicit length 2 puts the zero byte into the set; a plain literal would end before
        // it. Blanks and zero bytes are then stripped from both ends, and a field with nothing
        // else is null.
        size_t b = raw.find_first_not_of(std::string_view(" \0", 2));
        if (b == std::string_view::npos) return {};
        size_t e = raw.find_last_not_of(std::string_view(" \0", 2));
        // Text that is no number the field can hold has no value, as the
        // codec reads it.
        const std::string_view text = raw.substr(b, e - b + 1);
        TDecimal d;
        if (!NumberTextFits(text.data(), static_cast<int>(text.size()), def.Precision()) ||
            !TDecimal::Parse(text, d))
            return {};
        return TFieldValue::Decimal(std::move(d));
    }
    case 'D': {
        double v = 0;
        if (!ReadField(def, ftDate, record, &v)) return {};
        return TFieldValue::Date(v);
    }
    case 'L': {
        int16_t b = 0;
        if (!ReadField(def, ftBoolean, record, &b)) return {};
        return TFieldValue::Boolean(b != 0);
    }
    case 'I':
    case '+': {
        // Asking for ftLargeint makes ReadField fill 64 bits; the variable's type has to match the
        // requested type here and in the other cases.
        int64_t v = 0;
        if (!ReadField(def, ftLargeint, record, &v)) return {};
        return TFieldValue::Integer(v);
    }
    case '@':
    case 'T': {
        double v = 0;
        if (!ReadField(def, ftDateTime, record, &v)) return {};
        return TFieldValue::DateTime(v);
    }
    case 'O': {
        double v = 0;
        if (!ReadField(def, ftFloat, record, &v)) return {};
        return TFieldValue::Float(v);
    }
    case 'Y': {
        int64_t v = 0;
        // The result is not tested, so this case always yields an amount, 0 by default. A null is
        // recognised only by the flag check at the top.
        ReadField(def, ftBCD, record, &v);
        return TFieldValue::Currency(v);
    }
    case 'B':
        // The letter B has two meanings: a double in a FoxPro table, and a memo block number
        // elsewhere, which falls through to the memo types.
        if (TableFormatV == tfFoxPro) {
            double v = 0;
            ReadField(def, ftFloat, record, &v);
            return TFieldValue::Float(v);
        }
        [[fallthrough]];
    case 'M':
    case 'G': {
        int32_t block = 0;
        // Block numbers start at 1, so 0 or less means that the record has no memo.
        if (!ReadField(def, ftInteger, record, &block) || block <= 0) return {};
        return TFieldValue::Block(block);
    }
    case '0':
        return TFieldValue::Text(
            std::string(reinterpret_cast<const char*>(record + def.RecordOffset),
                        static_cast<size_t>(def.Size())));
    case 'Q': {
        // Bytes, every one of them counting: only the stored length ends them.
        const int32_t n = ValueLength(def, record);
        if (n == 0) return {};
        return TFieldValue::Text(std::string(
            reinterpret_cast<const char*>(record + def.RecordOffset), static_cast<size_t>(n)));
    }
    default: {
        // The extra byte leaves room for a terminating zero when the text fills the whole field.
        std::string buf(static_cast<size_t>(def.Size()) + 1, '\0');
        if (!ReadField(def, ftString, record, buf.data())) return {};
        // Text ends at a zero byte, and its trailing blanks never count.
        size_t n = std::strlen(buf.c_str());
        while (n > 0 && buf[n - 1] == ' ')
            --n;
        buf.resize(n);
        // A text field of nothing but blanks reads as null, so an empty text and a blank field
        // cannot be told apart afterwards.
        if (buf.empty()) return {};
        return TFieldValue::Text(std::move(buf));
    }
    }
}

namespace {

// WriteValue with the text a refusal names (the user's own text when the value
// came from one).
void WriteValueShown(const TDbfFile& table, int index, const TFieldValue& v, uint8_t* record,
                     const TShown& shown) {
    if (index < 0 || index >= table.FieldDefs().Count() || !record)
        throw EDbfError(rtl::Format(STRING_FIELD_INDEX_OUT_OF_RANGE, index),
                        TDbfErrorCode::InvalidValue);
    const TDbfFieldDef& def = table.FieldDefs().Items(index);
    // Null is handled before the type switch, so clearing a field works the same way for each
    // type: WriteField gets no source value.
    if (v.IsNull()) {
        table.WriteField(index, def.FieldType(), nullptr, record);
        return;
    }
    const char letter = def.NativeFieldType();
    const bool fox = table.TableFormat() == tfFoxPro;
    // Ends in Refuse and so never returns, which is why the cases below go on without a break
    // after calling it.
    auto wrongKind = [&]() -> void {
        Refuse(def, shown, rtl::Format(STRING_VALUE_WRONG_KIND, KindName(v.Kind())));
    };
    switch (letter) {
    case 'N':
    case 'F': {
        TDecimal d = DecimalOf(def, v, def.Precision(), shown);
        // The number is built in a scratch string, so a refusal in EncodeNumberText leaves the
        // record as it was.
        std::string text(static_cast<size_t>(def.Size()), ' ');
        EncodeNumberText(def, d, shown, text.data());
        // These bytes are copied without WriteField, so the null flag has to be cleared here;
        // otherwise the new value would still read as null.
        table.MarkNull(record, def, false);
        std::memcpy(record + def.RecordOffset, text.data(), text.size());
        return;
    }
    case 'I':
    case '+': {
        if (v.Kind() != fvFloat && v.Kind() != fvDecimal && v.Kind() != fvCurrency &&
            v.Kind() != fvInteger)
            wrongKind();
        // Has to come before ToInt64: trunc(infinity) equals infinity, so the code below would
        // report it as out of range and not as no number.
        if (v.Kind() == fvFloat && !std::isfinite(v.FloatValue()))
            Refuse(def, shown, STRING_VALUE_NOT_NUMBER);
        const char* range = fox ? STRING_VALUE_OUT_OF_RANGE_I32 : STRING_VALUE_OUT_OF_RANGE_I7;
        int64_t n = 0;
        if (!v.ToInt64(n)) {
            // ToInt64 fails for two reasons, and this finds which one to report: 2.5 has decimals
            // the field cannot hold, while a float of 1e20 is whole but too large. Currency can
            // fail only by its fraction.
            bool whole = v.Kind() == fvDecimal ? v.DecimalValue().SignificantDecimals() == 0
                         : v.Kind() == fvFloat ? std::trunc(v.FloatValue()) == v.FloatValue()
                                               : v.IntValue() % 10000 == 0;
            Refuse(def, shown, whole ? range : STRING_VALUE_NOT_WHOLE);
        }
        // dBase VII stores value xor 0x80000000 and reads all-zero bytes as
        // null: -2147483648 has no stored form there.
        const int64_t lo = fox ? INT32_MIN : int64_t(INT32_MIN) + 1;
        if (n < lo || n > INT32_MAX) Refuse(def, shown, range);
        int32_t i = static_cast<int32_t>(n);
        table.WriteField(index, ftInteger, &i, record);
        return;
    }
    case 'Y': {
        int64_t units = 0;
        switch (v.Kind()) {
        case fvCurrency:
            units = v.IntValue();
            break;
        case fvInteger:
            // Checked by division because the product could overflow: the largest whole amount is
            // 922337203685477, since 922337203685478 * 10000 exceeds the int64 range.
            if (v.IntValue() > INT64_MAX / 10000 || v.IntValue() < INT64_MIN / 10000)
                Refuse(def, shown, STRING_VALUE_OUT_OF_RANGE_Y);
            units = v.IntValue() * 10000;
            break;
        case fvDecimal:
        case fvFloat: {
            // A float arrives rounded to four places. A decimal arrives unchanged, so 1.23456 is
            // refused by the next test.
            TDecimal d = DecimalOf(def, v, 4, shown);
            if (d.SignificantDecimals() > 4)
                Refuse(def, shown, Reason(STRING_VALUE_TOO_MANY_DECIMALS, 4));
            if (!d.ToScaledInt64(4, units)) Refuse(def, shown, STRING_VALUE_OUT_OF_RANGE_Y);
            break;
        }
        default:
            wrongKind();
        }
        table.WriteField(index, ftBCD, &units, record);
        return;
    }
    case 'O':
    case 'B':
        if (letter == 'O' || fox) {
            double d = 0;
            switch (v.Kind()) {
            case fvFloat:
                d = v.FloatValue();
                break;
            case fvInteger:
                d = static_cast<double>(v.IntValue());
                // Above 2^53 a double skips integers: 9007199254740993 would turn into
                // 9007199254740992, so the value is converted back and compared. The fabs test
                // comes first because INT64_MAX rounds up to 2^63, which cannot be cast back.
                // INT64_MIN is exempt, being exactly a double.
                if (v.IntValue() != INT64_MIN && (std::fabs(d) >= 9223372036854775808.0 ||
                                                  static_cast<int64_t>(d) != v.IntValue()))
                    Refuse(def, shown, STRING_VALUE_NOT_EXACT_FLOAT);
                break;
            case fvDecimal:
            case fvCurrency:
                d = v.ToDouble();
                break;
            default:
                wrongKind();
            }
            if (!std::isfinite(d)) Refuse(def, shown, STRING_VALUE_NOT_NUMBER);
            table.WriteField(index, ftFloat, &d, record);
            return;
        }
        [[fallthrough]];
    case 'M':
    case 'G': {
        if (v.Kind() != fvBlock) wrongKind();
        // ReadValue takes 0 and negative numbers as null, so they are no blocks to store; to clear
        // the field, write a null value. The upper bound makes the cast below lossless.
        if (v.IntValue() <= 0 || v.IntValue() > INT32_MAX ||
            (def.Size() != 4 && v.IntValue() > 9999999999LL))
            Refuse(def, shown, STRING_VALUE_BAD_BLOCK);
        int32_t block = static_cast<int32_t>(v.IntValue());
        table.WriteField(index, ftInteger, &block, record);
        return;
    }
    case 'D':
    case '@':
    case 'T': {
        if (v.Kind() != fvDate && v.Kind() != fvDateTime) wrongKind();
        double d = v.FloatValue();
        // Both kinds are checked, so the year always fits the four digits of a yyyymmdd text.
        if (!DayNumberInRange(d)) Refuse(def, shown, STRING_VALUE_DATE_RANGE);
        if (letter == 'D') {
            // A D field holds the day alone, so the time of a date-time value is dropped here.
            d = std::floor(d);
            table.WriteField(index, ftDate, &d, record);
        } else {
            table.WriteField(index, ftDateTime, &d, record);
        }
        return;
    }
    case 'L': {
        if (v.Kind() != fvBoolean) wrongKind();
        int16_t b = v.BooleanValue() ? 1 : 0;
        table.WriteField(index, ftBoolean, &b, record);
        return;
    }
    case '0':
        Refuse(def, shown, STRING_VALUE_NULL_FLAGS);
    default:
        break;
    }
    // Reached by the text types and by letters with no case of their own; both take text values
    // only.
    if (!IsTextLetter(letter) || v.Kind() != fvText) wrongKind();
    const std::string& bytes = v.TextBytes();
    // The limit counts bytes, not characters: in a UTF-8 table an accented letter takes two.
    if (static_cast<int64_t>(bytes.size()) > def.Size()) Refuse(def, shown, STRING_VALUE_TOO_LONG);
    // Fields with a stored length skip the blank padding below, because their trailing blanks are
    // part of the value.
    if (def.VarLengthPosition >= 0) {
        table.StoreVarLength(def, bytes, record);
        return;
    }
    // All refusals lie behind this point, so the flag and the bytes change together or not at all.
    table.MarkNull(record, def, false);
    uint8_t* p = record + def.RecordOffset;
    std::memcpy(p, bytes.data(), bytes.size());
    std::memset(p + bytes.size(), ' ', static_cast<size_t>(def.Size()) - bytes.size());
}

} // namespace

// Passes the value itself as the thing to show, so its text is made only if a refusal needs it.
void TDbfFile::WriteValue(int index, const TFieldValue& value, uint8_t* record) const {
    WriteValueShown(*this, index, value, record, TShown(*this, value));
}

// ---- text forms -------------------------------------------------------------------------

namespace {

// Wants exactly n digits from `at`, with no sign or blank, and sets `out` only on success. The
// callers ask for 2 or 4, far from overflowing an int.
bool ParseDigits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!IsDigit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

} // namespace

// `value` is set only when the whole text is valid. With allowTime a bare date is accepted too and
// means midnight.
bool ParseIsoDate(std::string_view s, bool allowTime, double& value) {
    int y, m, d, hh = 0, nn = 0, ss = 0;
    // The exact length comes first because it makes the fixed positions read below valid. It also
    // rules out fractions of a second and time zones.
    if (s.size() != 10 && !(allowTime && s.size() == 19)) return false;
    if (!ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, m) || s[7] != '-' ||
        !ParseDigits(s, 8, 2, d))
        return false;
    if (s.size() == 19 &&
        (s[10] != 'T' || !ParseDigits(s, 11, 2, hh) || s[13] != ':' || !ParseDigits(s, 14, 2, nn) ||
         s[16] != ':' || !ParseDigits(s, 17, 2, ss)))
        return false;
    double date, time = 0;
    // The digits alone prove little: 2023-02-30 has the right shape and is turned away by the
    // calendar check here.
    if (!rtl::TryEncodeDate(y, m, d, date) || !rtl::TryEncodeTime(hh, nn, ss, 0, time))
        return false;
    value = date + time;
    return true;
}

// Writes the form that ParseIsoDate reads. Milliseconds are decoded but not written, so a time
// survives a round trip only to the second.
std::string IsoDateText(double v, bool withTime) {
    int y, m, d;
    rtl::DecodeDate(v, y, m, d);
    char buf[32];
    if (!withTime) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    } else {
        int hh, nn, ss, ms;
        rtl::DecodeTime(v, hh, nn, ss, ms);
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, hh, nn, ss);
    }
    return buf;
}

namespace {

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    // The bytes must be unsigned: a negative char would give a negative index into `digits`.
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Table text in the caller's code page. UTF-8 output is always valid UTF-8:
// bytes of a UTF-8 table that form no character are cleaned.
std::string CallerText(int tableCodePage, int textCodePage, std::string_view bytes) {
    if (textCodePage == kUtf8CodePage) return nls::ToUtf8(tableCodePage, bytes);
    return nls::ConvertCodePage(tableCodePage, textCodePage, bytes);
}

// `text` in the table's code page; refused when a character has no equivalent
// there (the conversion would put '?' in its place).
std::string ToTableText(const TDbfFile& table, const TDbfFieldDef& def, std::string_view text,
                        int textCodePage) {
    // With equal code pages the bytes are copied without conversion or check.
    if (textCodePage == table.CodePage()) return std::string(text);
    std::string bytes = textCodePage == kUtf8CodePage
                            ? nls::FromUtf8(table.CodePage(), text)
                            : nls::ConvertCodePage(textCodePage, table.CodePage(), text);
    // Converts back and compares. A character the table cannot hold comes back as '?', which
    // differs from the input, while a '?' the user typed survives the trip and is accepted.
    if (CallerText(table.CodePage(), textCodePage, bytes) != text)
        Refuse(def, text, STRING_VALUE_CODE_PAGE);
    return bytes;
}

// The bytes that Hex writes out, or a refusal.
std::string FromHex(const TDbfFieldDef& def, std::string_view text) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    // Each byte needs two digits, and this check also keeps text[i + 1] below in range. Both
    // letter cases are read, so "4a4B" gives the bytes 0x4A and 0x4B.
    if (text.size() % 2 != 0) Refuse(def, text, STRING_VALUE_NOT_HEX);
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) Refuse(def, text, STRING_VALUE_NOT_HEX);
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

// Must agree with ReadValue and WriteValueShown on the letter B, which is a double in FoxPro
// tables. SetFieldText uses it to decide whether a text goes to the memo file.
bool IsMemoField(const TDbfFile& table, const TDbfFieldDef& def) {
    char l = def.NativeFieldType();
    return l == 'M' || l == 'G' || (l == 'B' && table.TableFormat() != tfFoxPro);
}

} // namespace

// The field's type, not the look of the text, decides the kind of value. Whether it fits the
// field's width or range is mostly left to WriteValueShown, so a parsed value may still be refused
// there.
TFieldValue ParseFieldText(const TDbfFile& table, const TDbfFieldDef& def, std::string_view text,
                           int textCodePage) {
    // Empty text means null for every type, so it clears a field whatever its letter.
    if (text.empty()) return {};
    const char letter = def.NativeFieldType();
    switch (letter) {
    case 'N':
    case 'F':
    case 'Y': {
        // Kept as a decimal, not a double, so that the digits reach the field exactly as typed.
        TDecimal d;
        if (!TDecimal::Parse(text, d)) Refuse(def, text, STRING_VALUE_NOT_NUMBER);
        return TFieldValue::Decimal(std::move(d));
    }
    case 'I':
    case '+': {
        TDecimal d;
        if (!TDecimal::Parse(text, d)) Refuse(def, text, STRING_VALUE_NOT_NUMBER);
        if (d.SignificantDecimals() > 0) Refuse(def, text, STRING_VALUE_NOT_WHOLE);
        int64_t n;
        // Only the int64 range is checked here; 3000000000 passes and is refused by
        // WriteValueShown, which knows the field's own limits.
        if (!d.ToInt64(n))
            Refuse(def, text,
                   table.TableFormat() == tfFoxPro ? STRING_VALUE_OUT_OF_RANGE_I32
                                                   : STRING_VALUE_OUT_OF_RANGE_I7);
        return TFieldValue::Integer(n);
    }
    case 'D':
    case '@':
    case 'T': {
        double v;
        // A D field takes a date alone; the date-time types take a date with or without a time.
        if (letter == 'D' ? !ParseIsoDate(text, false, v) : !ParseIsoDate(text, true, v))
            Refuse(def, text, letter == 'D' ? STRING_VALUE_NOT_DATE : STRING_VALUE_NOT_DATE_TIME);
        return letter == 'D' ? TFieldValue::Date(v) : TFieldValue::DateTime(v);
    }
    case 'L':
        if (text == "T" || text == "t" || text == "Y" || text == "y")
            return TFieldValue::Boolean(true);
        if (text == "F" || text == "f" || text == "N" || text == "n")
            return TFieldValue::Boolean(false);
        Refuse(def, text, STRING_VALUE_NOT_LOGICAL);
    case 'O':
        break;
    case 'B':
        // In FoxPro this is a double and is parsed below the switch. Elsewhere it is a binary
        // memo, whose bytes are taken without code page conversion.
        if (table.TableFormat() == tfFoxPro) break;
        return TFieldValue::Text(std::string(text));
    case 'G':
        return TFieldValue::Text(std::string(text));
    case 'M':
        return TFieldValue::Text(ToTableText(table, def, text, textCodePage));
    case 'Q':
        return TFieldValue::Text(FromHex(def, text));
    case '0':
        Refuse(def, text, STRING_VALUE_NULL_FLAGS);
    default:
        return TFieldValue::Text(ToTableText(table, def, text, textCodePage));
    }
    // Binary floats: O and FoxPro B.
    double v = 0;
    std::string_view s = text;
    // from_chars does not accept a leading plus, so it is removed. "+-5" keeps its plus and fails,
    // where stripping it would let it through as -5.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be used up, so "1.5x" is refused. The isfinite test is needed because
    // from_chars also reads the words "inf" and "nan".
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
        Refuse(def, text, STRING_VALUE_NOT_NUMBER);
    return TFieldValue::Float(v);
}

std::string ValueText(const TDbfFile& table, const TFieldValue& v, int textCodePage) {
    switch (v.Kind()) {
    case fvNull:
        return {};
    case fvText:
        return CallerText(table.CodePage(), textCodePage, v.TextBytes());
    case fvDecimal:
        return v.DecimalValue().Text();
    case fvInteger:
    case fvBlock:
        return std::to_string(v.IntValue());
    case fvCurrency:
        // Currency always shows its four decimals: 125000 units give "12.5000".
        return TDecimal::FromScaledInt64(v.IntValue(), 4).Text();
    case fvFloat: {
        char buf[64];
        // The shortest digits that read back as the same double, so a float passes through text
        // and ParseFieldText unchanged.
        auto r = std::to_chars(buf, buf + sizeof buf, v.FloatValue());
        return std::string(buf, r.ptr);
    }
    case fvBoolean:
        return v.BooleanValue() ? "T" : "F";
    case fvDate:
        return IsoDateText(v.FloatValue(), false);
    case fvDateTime:
        return IsoDateText(v.FloatValue(), true);
    }
    return {};
}

// Null gives an empty text, which ParseFieldText turns back into null. A number field that
// ReadValue cannot read is shown as empty too; FindUnreadableNumbers is what brings such fields to
// light.
std::string FieldText(TDbfFile& table, const TDbfFieldDef& def, const uint8_t* record,
                      int textCodePage) {
    TFieldValue v = table.ReadValue(def, record);
    if (v.IsNull()) return {};
    switch (def.NativeFieldType()) {
    case 'N':
    case 'F': {
        // Digit for digit what the record holds, as other readers show it.
        std::string_view raw(reinterpret_cast<const char*>(record + def.RecordOffset),
                             static_cast<size_t>(def.Size()));
        // Only the text before the first zero byte is shown; the blanks of the alignment are then
        // trimmed.
        size_t nul = raw.find('\0');
        if (nul != std::string_view::npos) raw = raw.substr(0, nul);
        return std::string(rtl::Trim(raw));
    }
    case 'Q':
        return Hex(v.TextBytes());
    default:
        break;
    }
    if (v.Kind() == fvBlock) {
        // Without a memo file the block number leads nowhere, so the field shows as empty and
        // raises no error.
        if (!table.MemoFile()) return {};
        std::vector<uint8_t> bytes;
        table.MemoFile()->ReadMemo(static_cast<int32_t>(v.IntValue()), bytes);
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Only M holds text to convert; the other memo types are binary and are shown in
        // hexadecimal.
        if (def.NativeFieldType() != 'M') return Hex(text);
        return CallerText(table.CodePage(), textCodePage, text);
    }
    return ValueText(table, v, textCodePage);
}

// Reads the whole table and returns one line for each number field whose text is no number the
// field can hold. ReadValue gives such fields as null, so they would otherwise look blank.
std::vector<std::string> FindUnreadableNumbers(TDbfFile& table, int textCodePage) {
    std::vector<std::string> lines;
    // Points into the table's field definitions, which must not change while the scan runs.
    std::vector<const TDbfFieldDef*> numbers;
    for (int i = 0; i < table.FieldDefs().Count(); ++i) {
        const TDbfFieldDef& def = table.FieldDefs().Items(i);
        if (def.NativeFieldType() == 'N' || def.NativeFieldType() == 'F') numbers.push_back(&def);
    }
    if (numbers.empty() || table.RecordSize() <= 0) return lines;
    std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
    for (int32_t n = 1; n <= table.RecordCount(); ++n) {
        // A record that cannot be read ends the scan; the lines found so far are still returned.
        if (!table.ReadRecord(n, record.data())) break;
        for (const TDbfFieldDef* def : numbers) {
            const char* text = reinterpret_cast<const char*>(record.data() + def->RecordOffset);
            // strnlen stops at the field's end, since number text that fills its field has no
            // terminator and the next field follows directly.
            std::string_view shown =
                rtl::Trim(std::string_view(text, strnlen(text, size_t(def->Size()))));
            // A blank field is a missing value, not a damaged one, so it is not reported.
            if (shown.empty() || NumberTextFits(text, def->Size(), def->Precision())) continue;
            lines.push_back(rtl::Format("record %d, field %s: \"%s\" %s", n,
                                        CallerText(table.CodePage(), textCodePage, def->FieldName),
                                        CallerText(table.CodePage(), textCodePage, shown),
                                        STRING_VALUE_NOT_NUMBER));
        }
    }
    return lines;
}

void SetFieldText(TDbfFile& table, int index, std::string_view text, int textCodePage,
                  uint8_t* record, bool storeMemo) {
    // WriteValueShown makes the same check, but the definition is fetched before that call, so the
    // index has to be checked here as well.
    if (index < 0 || index >= table.FieldDefs().Count() || !record)
        throw EDbfError(rtl::Format(STRING_FIELD_INDEX_OUT_OF_RANGE, index),
                        TDbfErrorCode::InvalidValue);
    const TDbfFieldDef& def = table.FieldDefs().Items(index);
    TFieldValue v = ParseFieldText(table, def, text, textCodePage);
    // An empty text was parsed to null and skips this branch: the call at the end then clears the
    // block number and writes no memo.
    if (IsMemoField(table, def) && v.Kind() == fvText) {
        // Tested before storeMemo, so a call that stores nothing still reports the missing memo
        // file.
        if (!table.MemoFile()) Refuse(def, text, STRING_VALUE_NO_MEMO_FILE);
        // The text has been parsed and checked by now, but neither the record nor the memo file
        // changes. This affects memo fields alone; other fields are written into the record
        // whatever storeMemo says.
        if (!storeMemo) return;
        // A changed value goes to new blocks: the old ones stay as they were
        // until the record itself is written, so a failure loses nothing.
        const std::string& bytes = v.TextBytes();
        std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
        int32_t block = table.MemoFile()->WriteMemo(0, 0, value);
        // Stores the number of the block just written. The user's text is passed along so that a
        // refusal names it and not the block number.
        WriteValueShown(table, index, TFieldValue::Block(block), record, text);
        return;
    }
    WriteValueShown(table, index, v, record, text);
}

} // namespace dbf
