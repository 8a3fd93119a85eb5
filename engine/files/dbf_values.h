// Typed field values: what a field of a record holds, exactly, and the text
// forms users read and write.
//
// Three layers, each usable alone:
//   TDecimal      an exact decimal number, digit for digit: what an N or F
//                 field holds (up to 20 digits, beyond any binary integer or
//                 double) and what a currency amount is written as.
//   TFieldValue   one field's value in memory, of one kind per family of
//                 native types (see TFieldValueKind). TDbfFile::ReadValue and
//                 TDbfFile::WriteValue convert between it and the field's
//                 bytes in a record buffer; WriteValue stores the value
//                 exactly or raises EDbfError naming the field and the value,
//                 and never changes the record when it raises.
//   text forms    ParseFieldText turns a text as a user writes it into a value
//                 of the field's kind (raising for text that is no such
//                 value); FieldText and ValueText give the text dump prints.
//                 Texts are in a code page the caller names (65001 = UTF-8);
//                 character and memo values are converted to and from the
//                 table's code page, and a character the table's code page
//                 cannot hold is refused, never replaced.
//
// The void* entry points ReadField/WriteField of TDbfFile stay as they were
// (the codec of the table file with the rules of its format: numbers too wide
// are cut there, floats are formatted); new callers use the typed ones.
#pragma once

#include "engine/files/dbf_common.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbf {

class TDbfFile;
class TDbfFieldDef;

inline constexpr int kUtf8CodePage = 65001;

// An exact decimal: sign, integer digits and fraction digits as text. Zero is
// never negative; integer digits carry no leading zeros (zero's integer part
// is empty); fraction digits are kept as given, trailing zeros included, so
// "3.10" stays "3.10".
class TDecimal {
  public:
    TDecimal() = default;

    // Accepts [+-]digits[.digits] or [+-].digits, with an optional exponent
    // (e or E, then [+-]digits, |exponent| <= 1000). No blanks, no
    // thousands separators, no inf or nan. False when `text` is no such number.
    static bool Parse(std::string_view text, TDecimal& out);
    static TDecimal FromInt64(int64_t v);
    // The shortest decimal that reads back as `v` (false for inf and nan).
    static bool FromDouble(double v, TDecimal& out);

    bool Negative() const { return NegativeV; }
    const std::string& IntegerDigits() const { return IntDigits; }
    const std::string& FractionDigits() const { return FracDigits; }
    bool IsZero() const;
    // Fraction digits once trailing zeros are dropped.
    int SignificantDecimals() const;

    // "-12.340", "0.5", "7": the sign, the integer digits (at least "0"), and
    // the point with the fraction digits when there are any.
    std::string Text() const;
    // Nearest double (correctly rounded).
    double ToDouble() const;
    // The value as a whole number; false when it has a non-zero fraction or
    // does not fit.
    bool ToInt64(int64_t& out) const;
    // The value x 10^scale as a whole number (currency: scale 4); false when
    // digits beyond `scale` are not all zeros or the result does not fit.
    bool ToScaledInt64(int scale, int64_t& out) const;
    static TDecimal FromScaledInt64(int64_t v, int scale);

    // Exactly `decimals` fraction digits: padded with zeros, or rounded half
    // away from zero (1.25 -> 1.3, -1.25 -> -1.3).
    TDecimal RoundedTo(int decimals) const;

    bool operator==(const TDecimal& other) const = default;

  private:
    bool NegativeV = false;
    std::string IntDigits;
    std::string FracDigits;
};

// The kinds of value, one per family of native types. The kind ReadValue
// gives for each letter, and the kinds WriteValue takes:
//   kind        ReadValue gives it for     WriteValue also takes
//   fvText      C, and memo text (caller)  -
//   fvDecimal   N, F                       fvInteger, fvCurrency, fvFloat (rounded)
//   fvInteger   I, +                       fvDecimal, fvCurrency, fvFloat when whole
//   fvCurrency  Y (x 10 000)               fvInteger, fvDecimal (<= 4 decimals), fvFloat (rounded)
//   fvFloat     O, FoxPro B                fvInteger, fvDecimal, fvCurrency
//   fvBoolean   L                          -
//   fvDate      D                          fvDateTime (the date is kept)
//   fvDateTime  @, T                       fvDate
//   fvBlock     M, G, B outside FoxPro     -
//   fvNull      any field that is blank or null; writes the blank/null form
// A float given to a field that holds decimals (N, F, Y) is rounded half away
// from zero to the field's decimals from its shortest decimal text (2.675 ->
// 2.68); a TDecimal is never rounded: more non-zero decimals than the field
// holds are refused.
enum TFieldValueKind : uint8_t {
    fvNull,
    fvText,
    fvDecimal,
    fvInteger,
    fvCurrency,
    fvFloat,
    fvBoolean,
    fvDate,
    fvDateTime,
    fvBlock,
};

class TFieldValue {
  public:
    TFieldValue() = default; // null

    static TFieldValue Null() { return {}; }
    // Bytes in the table's code page (ReadValue drops a C field's trailing blanks).
    static TFieldValue Text(std::string bytes);
    static TFieldValue Decimal(TDecimal value);
    static TFieldValue Integer(int64_t value);
    // An amount in ten-thousandths: 12.3456 is 123456.
    static TFieldValue Currency(int64_t tenThousandths);
    static TFieldValue Float(double value);
    static TFieldValue Boolean(bool value);
    // Day numbers: days since 30 December 1899, the fraction the time of day.
    static TFieldValue Date(double dayNumber);
    static TFieldValue DateTime(double dayNumber);
    static TFieldValue Block(int32_t blockNumber);

    TFieldValueKind Kind() const { return KindV; }
    bool IsNull() const { return KindV == fvNull; }

    // The payload of the kind; each requires that kind.
    const std::string& TextBytes() const { return TextV; }
    const TDecimal& DecimalValue() const { return DecimalV; }
    // fvInteger, fvCurrency (ten-thousandths), fvBlock, fvBoolean (0 or 1).
    int64_t IntValue() const { return IntV; }
    // fvFloat, fvDate, fvDateTime.
    double FloatValue() const { return FloatV; }
    bool BooleanValue() const { return IntV != 0; }

    // Numeric kinds as a double (fvDecimal correctly rounded, fvCurrency / 10 000,
    // dates as day numbers); 0 for null and text.
    double ToDouble() const;
    // Numeric kinds as a whole number; false when not whole or out of range.
    bool ToInt64(int64_t& out) const;

    bool operator==(const TFieldValue& other) const = default;

  private:
    TFieldValueKind KindV = fvNull;
    int64_t IntV = 0;
    double FloatV = 0;
    TDecimal DecimalV;
    std::string TextV;
};

// ---- text forms ---------------------------------------------------------------------
//
// Text as users write it and dump prints it, by native type:
//   C, M          the characters (M: the memo's text); blank = empty
//   N, F, Y       a decimal number: [+-]digits[.digits], exponent allowed on input
//   I, +          a whole number
//   O, FoxPro B   a number; printed in the shortest form that reads back the same
//   D             YYYY-MM-DD
//   @, T          YYYY-MM-DDTHH:MM:SS
//   L             T, t, Y, y (true); F, f, N, n (false)
//   B, G          the bytes as they are on input; printed in hexadecimal
// An empty text is the blank/null value of every type.

// The value `text` stands for in the field `def` of `table`, of the kind that
// field's ReadValue gives (fvText for memo fields: the bytes to store in the
// memo file). `textCodePage` is the code page of `text`. Raises EDbfError
// naming the field and the text when it is no value of the field's type, or
// holds characters the table's code page cannot hold. Width, decimals and
// range are checked by WriteValue.
TFieldValue ParseFieldText(const TDbfFile& table, const TDbfFieldDef& def, std::string_view text,
                           int textCodePage);

// A value as dump prints it, in `textCodePage` (fvBlock prints the number).
std::string ValueText(const TDbfFile& table, const TFieldValue& value, int textCodePage);

// The field's value in `record` as dump prints it; empty when blank or null.
// N and F fields print the number text the record holds (blanks dropped),
// memo fields the memo's text (B and G in hexadecimal), read from the table's
// memo file.
std::string FieldText(TDbfFile& table, const TDbfFieldDef& def, const uint8_t* record,
                      int textCodePage);

// One line per number field, in every record of the table, whose text is
// no number the field can hold (it reads as no value): "record 3, field
// PAS: \"ab\" is not a number". Empty when every number is readable.
std::vector<std::string> FindUnreadableNumbers(TDbfFile& table, int textCodePage);

// Parses `text` and writes it into the field of `record` (memo fields: the
// text goes to new blocks of the memo file, and the field takes their
// number). With `storeMemo` false a memo value is only checked: nothing is
// written anywhere, so a whole input can be validated first. Raises as
// ParseFieldText and WriteValue do; the record is then unchanged.
void SetFieldText(TDbfFile& table, int index, std::string_view text, int textCodePage,
                  uint8_t* record, bool storeMemo = true);

// The one text form of dates this engine reads and prints: YYYY-MM-DD, and
// with a time YYYY-MM-DDTHH:MM:SS (seconds dropped below one). Parsing takes
// exactly those characters (digits, no sign or blank) of a valid date and
// time, the time only with `allowTime`; false, `value` untouched, otherwise.
bool ParseIsoDate(std::string_view text, bool allowTime, double& value);
std::string IsoDateText(double dayNumber, bool withTime);

} // namespace dbf
