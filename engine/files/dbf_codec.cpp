// Value codec of the table file: field bytes inside a record buffer <-> the
// in-memory values the table component exchanges.
//
// In-memory forms by requested type: ftString a zero-terminated array of at
// least Size + 1 bytes; ftSmallint and ftBoolean int16; ftInteger, ftAutoInc
// int32; ftLargeint int64; ftFloat, ftCurrency double; ftBCD int64 holding the
// amount x 10 000; ftDate, ftDateTime a day number (double).
//
// Binary encodings:
//   I, +   FoxPro: int32 LE. Others: (value xor 0x80000000) big-endian, 0 = null.
//   @      big-endian double: a day number, or milliseconds (dtBDETimeStamp); 0 = null.
//   O      big-endian double with the order-preserving twist: a value >= 0 has
//          its sign bit set, a negative one every bit inverted; 0 = null.
//   T      int32 LE Julian day, int32 LE milliseconds since midnight; 0,0 = null.
//   B      FoxPro: double LE.   Y: int64 LE, amount x 10 000.
//   M, G   size 4: int32 LE block number, 0 = none. Size 10: digits.
//   V, Q   FoxPro: the value from the first byte; when it is shorter than the
//          field, its length in the last byte and the field's _NULLFLAGS bit
//          set. V pads with spaces, Q with zeros.
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dbf {

using namespace db;
using namespace detail;

bool TDbfFile::ReadFieldByIndex(int index, TFieldType type, const uint8_t* src, void* dest) const {
    if (index < 0 || index >= FieldDefsV.Count()) return false;
    return ReadField(FieldDefsV.Items(index), type, src, dest);
}

namespace {

void StoreInt(TFieldType type, void* dest, int64_t v) {
    if (!dest) return;
    switch (type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord:
        *static_cast<int16_t*>(dest) = static_cast<int16_t>(v);
        break;
    case ftInteger:
    case ftAutoInc:
        *static_cast<int32_t*>(dest) = static_cast<int32_t>(v);
        break;
    case ftLargeint:
    case ftBCD:
        *static_cast<int64_t*>(dest) = v;
        break;
    case ftFloat:
    case ftCurrency:
    case ftDate:
    case ftDateTime:
        *static_cast<double*>(dest) = static_cast<double>(v);
        break;
    default:
        break;
    }
}

void StoreFloat(TFieldType type, void* dest, double v) {
    if (!dest) return;
    switch (type) {
    case ftFloat:
    case ftCurrency:
    case ftDate:
    case ftDateTime:
        *static_cast<double*>(dest) = v;
        break;
    case ftSmallint:
    case ftWord:
        *static_cast<int16_t*>(dest) =
            std::isfinite(v) && std::fabs(v) < 32768.0 ? static_cast<int16_t>(v) : 0;
        break;
    case ftInteger:
    case ftAutoInc:
        *static_cast<int32_t*>(dest) =
            std::isfinite(v) && std::fabs(v) < 2147483648.0 ? static_cast<int32_t>(v) : 0;
        break;
    case ftLargeint:
        *static_cast<int64_t*>(dest) =
            std::isfinite(v) && std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
        break;
    default:
        break;
    }
}

double LoadFloat(TFieldType type, const void* source) {
    switch (type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord:
        return *static_cast<const int16_t*>(source);
    case ftInteger:
    case ftAutoInc:
        return *static_cast<const int32_t*>(source);
    case ftLargeint:
        return static_cast<double>(*static_cast<const int64_t*>(source));
    case ftBCD:
        return static_cast<double>(*static_cast<const int64_t*>(source)) / 10000.0;
    default:
        return *static_cast<const double*>(source);
    }
}

int64_t LoadInt(TFieldType type, const void* source) {
    switch (type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord:
        return *static_cast<const int16_t*>(source);
    case ftInteger:
    case ftAutoInc:
        return *static_cast<const int32_t*>(source);
    case ftLargeint:
    case ftBCD:
        return *static_cast<const int64_t*>(source);
    default: {
        double d = *static_cast<const double*>(source);
        return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    }
}

// A number's text read as an integer: digits at once; a point or an
// exponent ("12.0", "1.2E1") through the float reading, the fraction cut.
int64_t NumberTextInt(const char* p, int n) {
    if (!std::memchr(p, '.', static_cast<size_t>(n)) &&
        !std::memchr(p, 'e', static_cast<size_t>(n)) &&
        !std::memchr(p, 'E', static_cast<size_t>(n)))
        return ParseInt64Text(p, n);
    const double v = std::trunc(ParseFloatText(p, n));
    return std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
}

int TextInt(const char* p, int n) {
    return ParseIntText(p, n, 1);
}

// What a blank field reads as where a destination is given: empty text, 0.
void StoreBlank(TFieldType type, void* dest) {
    if (!dest) return;
    if (type == ftString)
        *static_cast<char*>(dest) = 0;
    else
        StoreInt(type, dest, 0);
}

// The day number of yyyymmdd text: eight digits forming a valid date; false
// for anything else ("00000000", "20241301", "2024ab01", a short text), which
// other programs write for an empty date and every reader shows as blank.
bool DateText(const char* s, int n, double& value) {
    if (n < 8) return false;
    // The eight characters as one little-endian word, byte i = s[i]. A byte
    // is a digit when its high nibble is 3 and stays 3 with 6 added (no byte
    // carries into the next unless the first test has already failed).
    const uint64_t w = rtl::GetLE64(reinterpret_cast<const uint8_t*>(s));
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kThrees = 0x3030303030303030ull;
    if ((w & kHigh) != kThrees || ((w + 0x0606060606060606ull) & kHigh) != kThrees) return false;
    // Digit values, then in each even byte 10 x digit + next digit (at most
    // 99: no byte overflows).
    const uint64_t d = w - kThrees;
    const uint64_t pairs = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFull;
    const int year = static_cast<int>((pairs & 0xFF) * 100 + ((pairs >> 16) & 0xFF));
    const int month = static_cast<int>((pairs >> 32) & 0xFF);
    const int day = static_cast<int>((pairs >> 48) & 0xFF);
    return rtl::TryEncodeDate(year, month, day, value);
}

// What a decoding step of ReadField found: no value, a value, or a form
// that another step decodes.
enum class TFound : uint8_t { NoValue, Value, OtherForm };

// Whether a logical's letter is true: T, t, Y and y (Y/N logicals are as
// common in these files as T/F).
bool TrueLetter(char c) {
    return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

// The forms nearly every read meets, answered before the general path of
// ReadField, which gives the same for them: a character field, an
// eight-digit date, number text in its common form, a block number kept as
// text, a set logical. `t` is the field's first byte; `fox`: a FoxPro table.
TFound ReadFrequentForm(const TDbfFieldDef& def, TFieldType type, const char* t, bool fox,
                        void* dest) {
    const int size = def.Size();
    switch (def.NativeFieldType()) {
    case 'C':
        if (type == ftString) {
            // Trailing blanks and zero bytes go eight at a time: a byte is one
            // of them when nothing but its 0x20 bit may be set.
            int end = size;
            while (end >= 8 && (rtl::GetLE64(reinterpret_cast<const uint8_t*>(t) + end - 8) &
                                ~0x2020202020202020ull) == 0)
                end -= 8;
            while (end > 0 && (t[end - 1] == ' ' || t[end - 1] == 0))
                --end;
            char* d = static_cast<char*>(dest);
            if (end > 0) std::memcpy(d, t, static_cast<size_t>(end));
            d[end > 0 ? end : 0] = 0;
            return end > 0 ? TFound::Value : TFound::NoValue;
        }
        break;
    case 'D': {
        double v;
        if ((type == ftDate || type == ftDateTime) && size == 8 && DateText(t, 8, v)) {
            *static_cast<double*>(dest) = v;
            return TFound::Value;
        }
        break;
    }
    case 'N':
    case 'F': {
        double v;
        if ((type == ftFloat || type == ftCurrency) &&
            ReadPlainDecimal(t, size, v, def.Precision())) {
            *static_cast<double*>(dest) = v;
            return TFound::Value;
        }
        int64_t i;
        if ((type == ftSmallint || type == ftInteger || type == ftAutoInc || type == ftLargeint) &&
            ReadPlainInteger(t, size, i)) {
            if (type == ftSmallint)
                *static_cast<int16_t*>(dest) = static_cast<int16_t>(i);
            else if (type == ftLargeint)
                *static_cast<int64_t*>(dest) = i;
            else
                *static_cast<int32_t*>(dest) = static_cast<int32_t>(i);
            return TFound::Value;
        }
        break;
    }
    case 'M':
    case 'G':
    case 'B': {
        // A block number kept as text (ten digits, zero- or blank-padded),
        // read as the memo fields read it: a 32-bit integer.
        int64_t i;
        const bool text = def.NativeFieldType() == 'B' ? !fox : size != 4;
        if (text && (type == ftInteger || type == ftAutoInc) && ReadPlainInteger(t, size, i) &&
            i >= INT32_MIN && i <= INT32_MAX) {
            *static_cast<int32_t*>(dest) = static_cast<int32_t>(i);
            return TFound::Value;
        }
        break;
    }
    case 'L':
        if (type == ftBoolean && size == 1 && t[0] != ' ' && t[0] != 0 && t[0] != '?') {
            *static_cast<int16_t*>(dest) = TrueLetter(t[0]) ? 1 : 0;
            return TFound::Value;
        }
        break;
    default:
        break;
    }
    return TFound::OtherForm;
}

// The binary encodings (see the top of this file) of the `size` bytes at
// `p`; OtherForm for a field held as text (the letters not listed, M and G
// of 10 digits, B outside FoxPro, Q read as text).
TFound ReadBinaryForm(const TDbfFieldDef& def, TFieldType type, const uint8_t* p, int size,
                      bool fox, TDateTimeHandling dateTimes, void* dest) {
    switch (def.NativeFieldType()) {
    case '+':
    case 'I': {
        if (fox) {
            StoreInt(type, dest, static_cast<int32_t>(rtl::GetLE32(p)));
            return TFound::Value;
        }
        if (AllZero(p, 4)) return TFound::NoValue;
        StoreInt(type, dest, static_cast<int32_t>(rtl::GetBE32(p) ^ 0x80000000u));
        return TFound::Value;
    }
    case '@': {
        if (AllZero(p, 8)) return TFound::NoValue;
        double v = rtl::GetBEDouble(p);
        if (dateTimes == dtBDETimeStamp) v = MillisecondsToDateTime(v);
        StoreFloat(type, dest, v);
        return TFound::Value;
    }
    case 'O': {
        if (AllZero(p, 8)) return TFound::NoValue;
        uint64_t bits = rtl::GetBE64(p);
        if (static_cast<int64_t>(bits) > 0)
            bits = ~bits;
        else
            bits ^= 0x8000000000000000ull;
        StoreFloat(type, dest, std::bit_cast<double>(bits));
        return TFound::Value;
    }
    case 'T': {
        if (size < 8) return TFound::NoValue;
        int32_t day = static_cast<int32_t>(rtl::GetLE32(p));
        int32_t ms = static_cast<int32_t>(rtl::GetLE32(p + 4));
        if (day == 0 && ms == 0) return TFound::NoValue;
        rtl::TTimeStamp ts;
        ts.Date = static_cast<int32_t>(
            std::clamp<int64_t>(int64_t(day) - kJulianDelta, INT32_MIN, INT32_MAX));
        ts.Time = std::clamp<int32_t>(ms, 0, static_cast<int32_t>(rtl::kMSecsPerDay) - 1);
        StoreFloat(type, dest, rtl::TimeStampToDateTime(ts));
        return TFound::Value;
    }
    case 'B':
        if (fox) {
            StoreFloat(type, dest, rtl::GetLEDouble(p));
            return TFound::Value;
        }
        break;
    case 'Y': {
        int64_t v = static_cast<int64_t>(rtl::GetLE64(p));
        if (dest) {
            if (type == ftCurrency || type == ftFloat)
                *static_cast<double*>(dest) = static_cast<double>(v) / 10000.0;
            else if (type == ftBCD || type == ftLargeint)
                *static_cast<int64_t*>(dest) = v;
        }
        return TFound::Value;
    }
    case 'M':
    case 'G':
        if (size == 4) {
            uint32_t block = rtl::GetLE32(p);
            if (block == 0) return TFound::NoValue;
            StoreInt(type, dest, static_cast<int32_t>(block));
            return TFound::Value;
        }
        break;
    case 'Q':
        if (type == ftBytes || type == ftVarBytes) {
            // The field's bytes, those after the value zero.
            if (dest) {
                std::memcpy(dest, p, static_cast<size_t>(size));
                std::memset(static_cast<uint8_t*>(dest) + size, 0,
                            static_cast<size_t>(def.Size() - size));
            }
            return size > 0 ? TFound::Value : TFound::NoValue;
        }
        break;
    default:
        break;
    }
    return TFound::OtherForm;
}

// The `n` characters of a field's text, without the blanks around it and
// known to hold a value, stored as the requested type. `date`: the day
// number the text begins with, when it begins with a valid date.
void StoreTextValue(const TDbfFieldDef& def, TFieldType type, const char* s, int n, bool number,
                    const double* date, void* dest) {
    switch (type) {
    case ftString: {
        char* d = static_cast<char*>(dest);
        std::memcpy(d, s, static_cast<size_t>(n));
        d[n] = 0;
        break;
    }
    case ftSmallint:
        *static_cast<int16_t*>(dest) =
            static_cast<int16_t>(number ? NumberTextInt(s, n) : ParseIntText(s, n, 0));
        break;
    case ftInteger:
    case ftAutoInc:
        *static_cast<int32_t*>(dest) =
            static_cast<int32_t>(number ? NumberTextInt(s, n) : ParseIntText(s, n, 0));
        break;
    case ftLargeint:
        *static_cast<int64_t*>(dest) = number ? NumberTextInt(s, n) : ParseInt64Text(s, n);
        break;
    case ftBoolean:
        *static_cast<int16_t*>(dest) = TrueLetter(s[0]) ? 1 : 0;
        break;
    case ftFloat:
    case ftCurrency:
        *static_cast<double*>(dest) = ParseFloatText(s, n);
        break;
    case ftDate:
    case ftDateTime: {
        double value = date ? *date : 0;
        if (date && def.FieldType() == ftDateTime && type == ftDateTime && n >= 14) {
            double time;
            if (rtl::TryEncodeTime(TextInt(s + 8, 2), TextInt(s + 10, 2), TextInt(s + 12, 2), 0,
                                   time))
                value += time;
            else
                value = 0;
        }
        *static_cast<double*>(dest) = value;
        break;
    }
    default:
        break;
    }
}

// The text forms: the `size` characters at `t`, the trailing blanks dropped
// (and, but for text requested, the leading spaces).
bool ReadTextForm(const TDbfFieldDef& def, TFieldType type, const char* t, int size, void* dest) {
    int end = size;
    while (end > 0 && (t[end - 1] == ' ' || t[end - 1] == 0))
        --end;
    int start = 0;
    if (type != ftString)
        while (start < end && t[start] == ' ')
            ++start;
    if (start >= end) {
        if (type == ftString && dest) *static_cast<char*>(dest) = 0;
        return false;
    }
    const char* s = t + start;
    int n = end - start;
    // Blanks as other programs write them: "00000000" (or any text that is
    // not a valid date) in a date field, and '?' ("not yet set") in a logical.
    double date = 0;
    bool dateValid = false;
    if (def.NativeFieldType() == 'D' || type == ftDate || type == ftDateTime) {
        dateValid = DateText(s, n, date);
        if (!dateValid && def.NativeFieldType() == 'D') {
            StoreBlank(type, dest);
            return false;
        }
    }
    if (def.NativeFieldType() == 'L' && s[0] == '?') {
        StoreBlank(type, dest);
        return false;
    }
    // Number text that is no number (stray letters, "1 2", a fraction in a
    // field without decimals, "***", the null of some writers) has no value,
    // as a blank field: reading it as 0 would count a reading never taken.
    const bool number = def.NativeFieldType() == 'N' || def.NativeFieldType() == 'F';
    if (number && type != ftString && !NumberTextFits(s, n, def.Precision())) {
        StoreBlank(type, dest);
        return false;
    }
    if (dest) StoreTextValue(def, type, s, n, number, dateValid ? &date : nullptr, dest);
    return true;
}

} // namespace

bool TDbfFile::ReadField(const TDbfFieldDef& def, TFieldType type, const uint8_t* src,
                         void* dest) const {
    if (!src) return false;
    if (dest) {
        const char* t = reinterpret_cast<const char*>(src) + def.RecordOffset;
        const TFound found = ReadFrequentForm(def, type, t, TableFormatV == tfFoxPro, dest);
        if (found != TFound::OtherForm) return found == TFound::Value;
    }
    return ReadFieldGeneral(def, type, src, dest);
}

bool TDbfFile::ReadFieldGeneral(const TDbfFieldDef& def, TFieldType type, const uint8_t* src,
                                void* dest) const {
    if (!src) return false;
    // Without a destination, a field with a null bit answers by that bit.
    if (NullFlagsDefV && !dest && def.NullPosition >= 0) {
        int pos = def.NullPosition;
        if (pos / 8 >= NullFlagsDefV->Size()) return true;
        uint8_t flags = src[NullFlagsDefV->RecordOffset + pos / 8];
        return (flags & (1u << (pos % 8))) == 0;
    }
    const uint8_t* p = src + def.RecordOffset;
    const int size = def.VarLengthPosition >= 0 ? ValueLength(def, src) : def.Size();
    const TFound found = ReadBinaryForm(def, type, p, size, TableFormatV == tfFoxPro,
                                        OptionsV.DateTimeHandling, dest);
    if (found != TFound::OtherForm) return found == TFound::Value;
    return ReadTextForm(def, type, reinterpret_cast<const char*>(p), size, dest);
}

int32_t TDbfFile::ValueLength(const TDbfFieldDef& def, const uint8_t* record) const {
    const int32_t size = def.Size();
    const int pos = def.VarLengthPosition;
    if (pos < 0 || !NullFlagsDefV || pos / 8 >= NullFlagsDefV->Size() || size < 1) return size;
    if (!(record[NullFlagsDefV->RecordOffset + pos / 8] & (1u << (pos % 8)))) return size;
    // A length byte that claims the whole field or more cannot be one.
    return std::min<int32_t>(record[def.RecordOffset + size - 1], size - 1);
}

void TDbfFile::StoreVarLength(const TDbfFieldDef& def, std::string_view bytes,
                              uint8_t* record) const {
    const int32_t size = def.Size();
    const size_t n = std::min(bytes.size(), static_cast<size_t>(size));
    uint8_t* p = record + def.RecordOffset;
    if (n > 0) std::memcpy(p, bytes.data(), n);
    std::memset(p + n, def.NativeFieldType() == 'Q' ? 0 : ' ', static_cast<size_t>(size) - n);
    const bool shorter = n < static_cast<size_t>(size);
    if (shorter) p[size - 1] = static_cast<uint8_t>(n);
    const int pos = def.VarLengthPosition;
    if (pos < 0 || !NullFlagsDefV || pos / 8 >= NullFlagsDefV->Size()) return;
    uint8_t& b = record[NullFlagsDefV->RecordOffset + pos / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (pos % 8));
    b = shorter ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
}

void TDbfFile::MarkNull(uint8_t* record, const TDbfFieldDef& def, bool isNull) const {
    if (!NullFlagsDefV || def.NullPosition < 0) return;
    int pos = def.NullPosition;
    if (pos / 8 >= NullFlagsDefV->Size()) return;
    uint8_t& b = record[NullFlagsDefV->RecordOffset + pos / 8];
    uint8_t bit = static_cast<uint8_t>(1u << (pos % 8));
    b = isNull ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
}

void TDbfFile::WriteField(int index, TFieldType type, const void* source, uint8_t* record) const {
    if (index < 0 || index >= FieldDefsV.Count() || !record) return;
    const TDbfFieldDef& def = FieldDefsV.Items(index);
    if (NullFlagsDefV && def.NullPosition >= 0) MarkNull(record, def, source == nullptr);
    uint8_t* p = record + def.RecordOffset;
    const int size = def.Size();
    const bool fox = TableFormatV == tfFoxPro;
    switch (def.NativeFieldType()) {
    case '+':
    case 'I': {
        if (!source) {
            std::memset(p, 0, 4);
            return;
        }
        int32_t v = static_cast<int32_t>(LoadInt(type, source));
        if (fox)
            rtl::PutLE32(p, static_cast<uint32_t>(v));
        else
            rtl::PutBE32(p, static_cast<uint32_t>(v) ^ 0x80000000u);
        return;
    }
    case '@': {
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        double v = LoadFloat(type, source);
        if (OptionsV.DateTimeHandling == dtBDETimeStamp)
            v = static_cast<double>(DateTimeToMilliseconds(v));
        rtl::PutBEDouble(p, v);
        return;
    }
    case 'O': {
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        double v = LoadFloat(type, source);
        uint64_t bits = std::bit_cast<uint64_t>(v);
        if (v >= 0)
            bits |= 0x8000000000000000ull;
        else
            bits = ~bits;
        rtl::PutBE64(p, bits);
        return;
    }
    case 'T': {
        if (size < 8) return;
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(LoadFloat(type, source));
        rtl::PutLE32(p, static_cast<uint32_t>(int64_t(ts.Date) + kJulianDelta));
        rtl::PutLE32(p + 4, static_cast<uint32_t>(ts.Time));
        return;
    }
    case 'B':
        if (fox) {
            if (!source)
                std::memset(p, 0, 8);
            else
                rtl::PutLEDouble(p, LoadFloat(type, source));
            return;
        }
        break;
    case 'Y': {
        if (!source) {
            std::memset(p, 0, 8);
            return;
        }
        int64_t v;
        if (type == ftBCD || type == ftLargeint)
            v = *static_cast<const int64_t*>(source);
        else {
            double d = LoadFloat(type, source) * 10000.0;
            v = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
        }
        rtl::PutLE64(p, static_cast<uint64_t>(v));
        return;
    }
    case 'M':
    case 'G':
        if (size == 4) {
            uint32_t block = source ? static_cast<uint32_t>(LoadInt(type, source)) : 0;
            rtl::PutLE32(p, block);
            return;
        }
        break;
    case 'V':
    case 'Q':
        if (def.VarLengthPosition >= 0) {
            // Neither is ever null here (see ReadFieldDescriptors): no value
            // is the empty one. Q takes its bytes whole, V its text.
            std::string_view bytes;
            if (source && type == ftString)
                bytes = std::string_view(static_cast<const char*>(source),
                                         strnlen(static_cast<const char*>(source), size_t(size)));
            else if (source && (type == ftBytes || type == ftVarBytes))
                bytes = std::string_view(static_cast<const char*>(source), size_t(size));
            else if (source)
                return;
            StoreVarLength(def, bytes, record);
            return;
        }
        break;
    default:
        break;
    }
    // Text forms.
    char* t = reinterpret_cast<char*>(p);
    if (!source) {
        std::memset(t, ' ', static_cast<size_t>(size));
        return;
    }
    switch (type) {
    case ftString: {
        const char* s = static_cast<const char*>(source);
        size_t n = strnlen(s, static_cast<size_t>(size));
        std::memcpy(t, s, n);
        std::memset(t + n, ' ', static_cast<size_t>(size) - n);
        break;
    }
    case ftSmallint:
    case ftWord:
        FormatIntFixed(static_cast<int32_t>(LoadInt(type, source)), size, ' ', t);
        break;
    case ftInteger:
    case ftAutoInc:
        FormatIntFixed(*static_cast<const int32_t*>(source), size, def.IsBlob() ? '0' : ' ', t);
        break;
    case ftLargeint:
        FormatInt64Fixed(*static_cast<const int64_t*>(source), size, ' ', t);
        break;
    case ftBoolean:
        std::memset(t, ' ', static_cast<size_t>(size));
        if (size > 0) t[0] = *static_cast<const int16_t*>(source) ? 'T' : 'F';
        break;
    case ftFloat:
    case ftCurrency:
        FormatFloatText(size, def.Precision(), t, *static_cast<const double*>(source));
        break;
    case ftDate:
    case ftDateTime: {
        double v = *static_cast<const double*>(source);
        int y, m, d;
        rtl::DecodeDate(v, y, m, d);
        if (size == 8 && y >= 1 && y <= 9999) {
            // The common case, as the general form below writes it: yyyymmdd.
            t[0] = static_cast<char>('0' + y / 1000);
            t[1] = static_cast<char>('0' + y / 100 % 10);
            t[2] = static_cast<char>('0' + y / 10 % 10);
            t[3] = static_cast<char>('0' + y % 10);
            t[4] = static_cast<char>('0' + m / 10);
            t[5] = static_cast<char>('0' + m % 10);
            t[6] = static_cast<char>('0' + d / 10);
            t[7] = static_cast<char>('0' + d % 10);
            break;
        }
        char buf[16];
        FormatIntFixed(y, 4, '0', buf);
        FormatIntFixed(m, 2, '0', buf + 4);
        FormatIntFixed(d, 2, '0', buf + 6);
        int len = 8;
        // The time part is kept only where the field has room for it: a date
        // field of 8 characters keeps its date alone.
        if (type == ftDateTime && size >= 14) {
            int hh, nn, ss, ms;
            rtl::DecodeTime(v, hh, nn, ss, ms);
            FormatIntFixed(hh, 2, '0', buf + 8);
            FormatIntFixed(nn, 2, '0', buf + 10);
            FormatIntFixed(ss, 2, '0', buf + 12);
            len = 14;
        }
        std::memset(t, ' ', static_cast<size_t>(size));
        std::memcpy(t, buf, static_cast<size_t>(std::min(len, size)));
        break;
    }
    default:
        break;
    }
}

} // namespace dbf
