// What every engine module shares: the exception classes, the access modes and
// table formats, and the conversions between field text and numbers.
#pragma once

#include "platform/rtl/rtl_endian.h"
#include "platform/rtl/rtl_sysutils.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace dbf {

// What kind of failure an EDbfError reports, for callers that show their own
// text for it (the message itself stays the fixed English one). Every error
// the engine raises has one; Other is left for errors of the layers below.
enum class TDbfErrorCode : uint8_t {
    Other,
    WriteFailed,       // a write, flush, sync, create or rename failed (SystemError: why)
    RecordLocked,      // another holder has the record (or the next number) locked
    KeyViolation,      // a unique or primary tag holds the key already
    ReadOnly,          // the table is open without write access
    NotFound,          // no such record, tag, field or memo file
    Damaged,           // a table or memo file that cannot be read as it is
    IndexDamaged,      // an index file that cannot be read, or that misses the table's records
    InvalidValue,      // a value its field cannot hold, a field number out of range
    InvalidDefinition, // a field, tag or expression the format or the engine refuses
    InUse,             // the work needs the file alone and another process has it open
    Unsupported,       // a file this engine cannot keep as its format requires
    LockFailed,        // the system refused a lock for another reason than a holder
    Usage,             // a call made out of order (no table, nothing prepared)
};

class EDbfError : public rtl::EDatabaseError {
  public:
    // `systemError`: the errno value of the system call that failed, 0 when
    // no system call is the cause.
    explicit EDbfError(const std::string& message, TDbfErrorCode code = TDbfErrorCode::Other,
                       int systemError = 0)
        : rtl::EDatabaseError(message), CodeV(code), SystemErrorV(systemError) {}
    TDbfErrorCode Code() const { return CodeV; }
    int SystemError() const { return SystemErrorV; }

  private:
    TDbfErrorCode CodeV;
    int SystemErrorV;
};

// A failed write of the table, memo or index files. Raised after the record
// operation undid what it could; it takes the system's reason from the
// stream's last failed write on this thread.
class EDbfWriteError : public EDbfError {
  public:
    explicit EDbfWriteError(const std::string& message);
};

// The message of `e`, followed by the system's reason (": No space left on
// device") when `e` is an engine error that carries one.
std::string WriteErrorText(const std::exception& e);

enum TPagedFileAccess : uint8_t {
    faNone = 0,
    faMemoryCreate = 1,
    faMemoryOpen = 2,
    faExclusiveCreate = 3,
    faExclusiveOpen = 4,
    faSharedCreate = 5,
    faSharedOpen = 6,
    faReadOnly = 7,
};

enum TTableFormat : uint8_t {
    tfDBase3 = 2,
    tfDBase4 = 3,
    tfFoxPro = 5,
    tfDBase7 = 6,
};

enum TDateTimeHandling : uint8_t { dtDateTime, dtBDETimeStamp };

// Table format of a component's TableLevel: 3, 4 (and anything unlisted), 7, 25.
TTableFormat TableLevelToFormat(int level);
int FormatToTableLevel(TTableFormat format);

// Decimal digits of |value| from the least significant, at most `width` of
// them; padded on the left with `pad`; the sign rules keep the text within
// `width` (see the .cpp). `dest` receives exactly `width` bytes.
void FormatIntFixed(int32_t value, int width, char pad, char* dest);
void FormatInt64Fixed(int64_t value, int width, char pad, char* dest);

// `length` characters read as a decimal integer (surrounding blanks allowed);
// `fallback` when they are not one or do not fit.
int32_t ParseIntText(const char* text, int length, int32_t fallback);
int64_t ParseInt64Text(const char* text, int length);
// Characters with '.' as decimal point (surrounding blanks allowed); 0 when not a number.
double ParseFloatText(const char* text, int length);
// The common form of number text in an N or F field, read at once: blanks,
// an optional sign, digits with at most one '.', then blanks or zero bytes to
// the end of the field, 1 to 15 digits in all. The digits form an exact
// integer and the power of ten is exact, so one IEEE division gives the
// correctly rounded value, the one the general conversion gives (the sign of
// a zero included). False, with `value` untouched, for any other text (a
// blank field, an exponent, more digits, a stray character).
// With `maxDecimals`, text with more digits after the point is left to the
// general reading too (NumberTextFits decides whether it is a value).
inline bool ReadPlainDecimal(const char* p, int size, double& value, int maxDecimals = 15) {
    static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (size <= 0) return false;
    const char* q = p;
    const char* const end = p + size;
    while (q != end && *q == ' ')
        ++q;
    bool negative = false;
    if (q != end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    // Wraps harmlessly past 19 digits: unused then.
    uint64_t mantissa = 0;
    unsigned d = 0;
    const char* const first = q;
    for (; q != end && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) < 10; ++q)
        mantissa = mantissa * 10 + d;
    auto digits = q - first;
    int decimals = 0;
    if (q != end && *q == '.') {
        const char* const fraction = ++q;
        for (; q != end && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) < 10; ++q)
            mantissa = mantissa * 10 + d;
        decimals = static_cast<int>(q - fraction);
        digits += decimals;
    }
    while (q != end && (*q == ' ' || *q == 0))
        ++q;
    if (q != end || digits == 0 || digits > 15 || decimals > maxDecimals) return false;
    const double v = static_cast<double>(mantissa) / kPow10[decimals];
    value = negative ? -v : v;
    return true;
}
// The common form of integer text in an N or F field, read at once: blanks,
// an optional sign, 1 to 18 digits, then blanks or zero bytes to the end of
// the field. Such text is the number the general reading gives (it fits any
// field's decimals and an int64). False, with `value` untouched, for any
// other text (a point, an exponent, more digits, a blank field).
inline bool ReadPlainInteger(const char* p, int size, int64_t& value) {
    if (size <= 0) return false;
    const char* q = p;
    const char* const end = p + size;
    while (q != end && *q == ' ')
        ++q;
    bool negative = false;
    if (q != end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    const char* const first = q;
    uint64_t magnitude = 0;
    unsigned d = 0;
    for (; q != end && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) < 10; ++q)
        magnitude = magnitude * 10 + d;
    const auto digits = q - first;
    while (q != end && (*q == ' ' || *q == 0))
        ++q;
    if (q != end || digits == 0 || digits > 18) return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}
// Whether the `length` characters (surrounding blanks allowed) are a number
// that an N or F field with `decimals` decimals holds: an optional sign,
// digits with at most one '.', an optional exponent, and no non-zero digit
// further after the point than `decimals`. Anything else ("ab", "1 2", 9.5 in
// a field without decimals, the all-asterisk null of some writers) is no value.
bool NumberTextFits(const char* text, int length, int decimals);
// Fixed-point text, right-aligned with leading spaces in exactly `width` bytes.
void FormatFloatText(int width, int decimals, char* dest, double value);
// The conversion FormatFloatText takes for the values its shortcut leaves
// (wide, exponent form, a rounding too close to a half to call from a double):
// the same bytes for every value (tests hold the two against each other).
void FormatFloatTextGeneral(int width, int decimals, char* dest, double value);

int64_t DateTimeToMilliseconds(double dayNumber);
double MillisecondsToDateTime(double milliseconds);

} // namespace dbf
