// Conversions between field text and numbers, shared by the value codec, the
// expression engine and the index keys.
//
// Number fields (N, F) hold right-aligned decimal text: "   3.14". The text is
// written with '.' as decimal point whatever the user's locale, and numbers too
// wide for their field are cut instead of refused, because that is what every
// program sharing these files has always done.
#include "engine/files/dbf_common.h"

#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace dbf {

EDbfWriteError::EDbfWriteError(const std::string& message)
    : EDbfError(message, TDbfErrorCode::WriteFailed, rtl::LastWriteErrno()) {}

std::string WriteErrorText(const std::exception& e) {
    std::string text = e.what();
    // Only the write errors' fixed texts lack the reason; the others name it.
    const auto* w = dynamic_cast<const EDbfWriteError*>(&e);
    if (w && w->SystemError() != 0) text += std::string(": ") + std::strerror(w->SystemError());
    return text;
}

TTableFormat TableLevelToFormat(int level) {
    switch (level) {
    case 3:
        return tfDBase3;
    case 7:
        return tfDBase7;
    case 25:
        return tfFoxPro;
    default:
        return tfDBase4;
    }
}

int FormatToTableLevel(TTableFormat format) {
    switch (format) {
    case tfDBase3:
        return 3;
    case tfDBase7:
        return 7;
    case tfFoxPro:
        return 25;
    default:
        return 4;
    }
}

namespace {

template <typename U>
void FormatFixed(bool negative, U magnitude, int width, char pad, char* dest) {
    if (width <= 0) return;
    std::memset(dest, pad, static_cast<size_t>(width));
    int n = 0;
    char* p = dest + width;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++n;
    } while (magnitude != 0 && n < width);
    if (!negative) return;
    if (pad == '0') {
        if (n < width) dest[0] = '-';
    } else if (n < width) {
        dest[width - n - 1] = '-';
    } else {
        dest[0] = '-';
    }
}

// Blank-trimmed view of a field's characters.
std::string_view Blankless(const char* text, int length) {
    if (!text || length <= 0) return {};
    // Inline rather than memchr and Trim: fields are a few bytes wide, and
    // this runs for every number read.
    size_t n = 0;
    const size_t limit = static_cast<size_t>(length);
    while (n < limit && text[n] != 0)
        ++n;
    size_t b = 0;
    while (b < n && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (n > b && static_cast<unsigned char>(text[n - 1]) <= ' ')
        --n;
    return std::string_view(text + b, n - b);
}

bool ParseSigned(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    if (s.empty()) return false;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return false;
    uint64_t limit = neg ? uint64_t(-(lo + 1)) + 1 : uint64_t(hi);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

} // namespace

void FormatIntFixed(int32_t value, int width, char pad, char* dest) {
    uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    FormatFixed(value < 0, mag, width, pad, dest);
}

void FormatInt64Fixed(int64_t value, int width, char pad, char* dest) {
    uint64_t mag = value < 0 ? 0ull - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    FormatFixed(value < 0, mag, width, pad, dest);
}

int32_t ParseIntText(const char* text, int length, int32_t fallback) {
    int64_t v;
    if (!ParseSigned(Blankless(text, length), std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), v))
        return fallback;
    return static_cast<int32_t>(v);
}

int64_t ParseInt64Text(const char* text, int length) {
    int64_t v;
    if (!ParseSigned(Blankless(text, length), std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max(), v))
        return 0;
    return v;
}

double ParseFloatText(const char* text, int length) {
    std::string_view s = Blankless(text, length);
    if (s.empty() || s.size() > 64) return 0.0;
    // Shortcut for what N and F fields nearly always hold: an optional sign,
    // at most 15 digits, at most one decimal point, no exponent. The value is
    // then mantissa / 10^k with both operands exact doubles, and one IEEE
    // division rounds that quotient correctly: the same double the general
    // conversion below gives, bit for bit (the sign of a zero included).
    {
        size_t i = 0;
        bool negative = false;
        if (s[0] == '-' || s[0] == '+') negative = s[i++] == '-';
        uint64_t mantissa = 0; // wraps harmlessly past 19 digits: unused then
        int digits = 0, fraction = -1;
        for (; i < s.size(); ++i) {
            unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
            if (d < 10) {
                mantissa = mantissa * 10 + d;
                ++digits;
                if (fraction >= 0) ++fraction;
            } else if ((s[i] == '.' || s[i] == ',') && fraction < 0) {
                fraction = 0;
            } else {
                break;
            }
        }
        if (i == s.size() && digits > 0 && digits <= 15) {
            static constexpr double kPowers[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            double v = static_cast<double>(mantissa) / kPowers[fraction < 0 ? 0 : fraction];
            return negative ? -v : v;
        }
    }
    // Only plain decimal notation with an optional exponent: no hex floats,
    // no "inf"/"nan", nothing after the number.
    char buf[72];
    size_t n = 0;
    size_t i = 0;
    if (s[i] == '-')
        buf[n++] = s[i++];
    else if (s[i] == '+')
        ++i;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        buf[n++] = s[i++], digits = true;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        buf[n++] = '.';
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            buf[n++] = s[i++], digits = true;
    }
    if (!digits) return 0.0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        buf[n++] = 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) buf[n++] = s[i++];
        bool exp = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            buf[n++] = s[i++], exp = true;
        if (!exp) return 0.0;
    }
    if (i != s.size()) return 0.0;
    buf[n] = 0;
    double v = 0;
    std::from_chars(buf, buf + n, v);
    return std::isfinite(v) ? v : 0.0;
}

bool NumberTextFits(const char* text, int length, int decimals) {
    std::string_view s = Blankless(text, length);
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // The digits without the point; `point` is how many stand before it.
    int64_t count = 0, point = -1, lastNonZero = -1;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            if (c != '0') lastNonZero = count;
            ++count;
        } else if (c == '.' && point < 0) {
            point = count;
        } else {
            break;
        }
    }
    if (count == 0) return false;
    if (point < 0) point = count;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        if (i >= s.size()) return false;
        int64_t exponent = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if ((exponent = exponent * 10 + (s[i] - '0')) > 1000) return false;
        point += negative ? -exponent : exponent;
    }
    if (i != s.size()) return false;
    return lastNonZero + 1 - point <= std::max(decimals, 0);
}

void FormatFloatText(int width, int decimals, char* dest, double value) {
    // Nearly every value written has a scaled magnitude |value| x 10^decimals
    // below 2^43. Its product is then within 2^-10 of the exact one, and the
    // 18-digit decimal form the general conversion rounds is within 5E-5 of
    // it: unless the fraction lies within 0.01 of a half, both round to the
    // same integer, whose digits are the text. The text must fit the field
    // as it is (no cut, no exponent form), the rest goes the general way.
    static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (width > 0 && decimals >= 0 && decimals <= 15) {
        const double scaled = std::fabs(value) * kPow10[decimals];
        if (scaled < 8e12) { // false for a NaN and the infinities
            const double whole = std::floor(scaled);
            const double fraction = scaled - whole;
            if (std::fabs(fraction - 0.5) > 0.01) {
                uint64_t v = static_cast<uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
                const bool negative = std::signbit(value) && v != 0;
                char text[40];
                char* const end = text + sizeof text;
                char* q = end;
                for (int k = 0; k < decimals; ++k, v /= 10)
                    *--q = static_cast<char>('0' + v % 10);
                if (decimals > 0) *--q = '.';
                do {
                    *--q = static_cast<char>('0' + v % 10);
                    v /= 10;
                } while (v != 0);
                if (negative) *--q = '-';
                const int length = static_cast<int>(end - q);
                if (length <= width) {
                    std::memset(dest, ' ', static_cast<size_t>(width - length));
                    std::memcpy(dest + width - length, q, static_cast<size_t>(length));
                    return;
                }
            }
        }
    }
    FormatFloatTextGeneral(width, decimals, dest, value);
}

void FormatFloatTextGeneral(int width, int decimals, char* dest, double value) {
    if (width <= 0) return;
    std::memset(dest, ' ', static_cast<size_t>(width));
    if (!std::isfinite(value)) return;
    if (decimals < 0) decimals = 0;
    // Decimal digits of the value to 18 significant places, as the platform's
    // extended-precision conversion gives them; then rounded half away from zero
    // to at most `width` significant digits and `decimals` fraction digits.
    char e[40];
    auto written =
        std::to_chars(e, e + sizeof e - 1, std::fabs(value), std::chars_format::scientific, 17);
    *written.ptr = 0;
    char digits[24];
    int nd = 0;
    for (const char* p = e; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits[nd++] = *p;
    int exponent = std::atoi(std::strchr(e, 'e') + 1) + 1; // digits before the point
    bool negative = std::signbit(value) && value != 0.0;
    if (value == 0.0) {
        nd = 1;
        digits[0] = '0';
        exponent = 1;
    }
    // The form is chosen on the rounded value: 999.6 in 3 characters rounds to
    // 1000, whose integer part no longer fits, and becomes 1E3 rather than a
    // cut "100".
    bool widened = false;
    if (exponent == width) {
        int keep = std::min({nd, width, exponent + decimals});
        widened = keep < nd && digits[keep] >= '5';
        for (int i = 0; widened && i < keep; ++i)
            widened = digits[i] == '9';
    }
    std::string text;
    if (exponent > width || widened) {
        // Exponent form: d.ddddE+x with `width` significant digits at most.
        int keep = std::min(nd, std::max(width, 1));
        bool carry = keep < nd && digits[keep] >= '5';
        for (int i = keep - 1; carry && i >= 0; --i) {
            if (digits[i] == '9')
                digits[i] = '0';
            else {
                ++digits[i];
                carry = false;
            }
        }
        if (carry) {
            std::memmove(digits + 1, digits, static_cast<size_t>(keep));
            digits[0] = '1';
            ++exponent;
        }
        while (keep > 1 && digits[keep - 1] == '0')
            --keep;
        if (negative) text += '-';
        text += digits[0];
        if (keep > 1) {
            text += '.';
            text.append(digits + 1, static_cast<size_t>(keep - 1));
        }
        text += 'E';
        text += std::to_string(exponent - 1);
    } else {
        int keep = std::min({nd, width, exponent + decimals});
        if (keep < 0) keep = 0;
        bool carry = keep < nd && digits[keep] >= '5';
        for (int i = keep - 1; carry && i >= 0; --i) {
            if (digits[i] == '9')
                digits[i] = '0';
            else {
                ++digits[i];
                carry = false;
            }
        }
        std::string all;
        if (carry) {
            all += '1';
            ++exponent;
        }
        all.append(digits, static_cast<size_t>(keep));
        // `all` now holds the significant digits starting at 10^(exponent-1).
        std::string ip, fp;
        for (int pos = 0; pos < exponent; ++pos)
            ip += pos < static_cast<int>(all.size()) ? all[static_cast<size_t>(pos)] : '0';
        if (ip.empty()) ip.push_back('0');
        for (int k = 0; k < decimals; ++k) {
            int pos = exponent + k;
            fp += (pos >= 0 && pos < static_cast<int>(all.size())) ? all[static_cast<size_t>(pos)]
                                                                   : '0';
        }
        bool zero = ip.find_first_not_of('0') == std::string::npos &&
                    fp.find_first_not_of('0') == std::string::npos;
        if (negative && !zero) text += '-';
        text += ip;
        if (decimals > 0) {
            text += '.';
            text += fp;
        }
    }
    if (static_cast<int>(text.size()) > width) text.resize(static_cast<size_t>(width));
    std::memcpy(dest + width - static_cast<int>(text.size()), text.data(), text.size());
}

int64_t DateTimeToMilliseconds(double dayNumber) {
    rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(dayNumber);
    return int64_t(ts.Date) * rtl::kMSecsPerDay + ts.Time;
}

double MillisecondsToDateTime(double milliseconds) {
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 1e18) return 0.0;
    int64_t ms = std::llround(milliseconds);
    rtl::TTimeStamp ts;
    ts.Date = static_cast<int32_t>(ms / rtl::kMSecsPerDay);
    ts.Time = static_cast<int32_t>(ms % rtl::kMSecsPerDay);
    if (ts.Time < 0) {
        ts.Time += static_cast<int32_t>(rtl::kMSecsPerDay);
        --ts.Date;
    }
    return rtl::TimeStampToDateTime(ts);
}

} // namespace dbf
