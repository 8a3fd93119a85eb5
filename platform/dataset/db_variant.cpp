// Conversions of TVariant. Numbers read from text with the C locale's
// decimal point (variants travel between programs, not to the user).
#include "platform/dataset/db_variant.h"

#include "platform/dataset/db_consts.h"
#include "platform/dataset/db_fields.h"
#include "platform/rtl/rtl_sysutils.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace db {

namespace {

// Single way out for a conversion that cannot be done. It is marked noreturn, so functions that
// end in a call to it need no return value after their switch.
[[noreturn]] void BadCast() {
    throw rtl::EConvertError(SInvalidVarCast);
}

// The whole trimmed text has to be one number. from_chars stops at the first character it cannot
// use, so comparing r.ptr with the end is what rejects "12abc". It takes no leading plus sign
// either, so "+5" raises.
double ParseDouble(const std::string& s) {
    std::string_view t = rtl::Trim(s);
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) BadCast();
    return v;
}

int64_t ParseInt(const std::string& s) {
    std::string_view t = rtl::Trim(s);
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        // Text that does not read as an int64 is tried again as a double: "1e3" gives 1000 and
        // "2.5" gives 2, because nearbyint rounds halves to even in the default rounding mode.
        double d = ParseDouble(s);
        // The bounds lie just inside the int64 range, which ends near 9.22e18, because casting a
        // double from outside it is undefined. The negated form also catches NaN, which fails both
        // comparisons.
        if (!(d >= -9.2e18 && d <= 9.2e18)) BadCast();
        return static_cast<int64_t>(std::nearbyint(d));
    }
    return v;
}

} // namespace

std::string TVariant::AsString() const {
    switch (VarType()) {
    case varNull:
        return {};
    case varBoolean:
        return std::get<bool>(V) ? "True" : "False";
    case varInteger:
        return std::to_string(std::get<int32_t>(V));
    case varInt64:
        return std::to_string(std::get<int64_t>(V));
    case varDouble:
        return FloatToStr(std::get<double>(V), TFormatSettings{});
    case varString:
        return std::get<std::string>(V);
    case varDate:
        return DateTimeToStr(std::get<TVarDate>(V).Value);
    case varArray:
        break;
    }
    BadCast();
}

int64_t TVariant::AsInt64() const {
    switch (VarType()) {
    case varNull:
        return 0;
    case varBoolean:
        return std::get<bool>(V) ? 1 : 0;
    case varInteger:
        return std::get<int32_t>(V);
    case varInt64:
        return std::get<int64_t>(V);
    case varDouble: {
        double d = std::get<double>(V);
        if (!(d >= -9.2e18 && d <= 9.2e18)) BadCast();
        return static_cast<int64_t>(std::nearbyint(d));
    }
    case varString:
        return ParseInt(std::get<std::string>(V));
    case varDate:
        // A date is cut to its day number, not rounded as a double is: 45000.75 gives 45000, so an
        // evening time does not move to the next day.
        return static_cast<int64_t>(std::get<TVarDate>(V).Value);
    case varArray:
        break;
    }
    BadCast();
}

int32_t TVariant::AsInteger() const {
    int64_t v = AsInt64();
    // 3000000000 passes AsInt64 but raises here instead of wrapping to a negative number.
    if (v < INT32_MIN || v > INT32_MAX) BadCast();
    return static_cast<int32_t>(v);
}

double TVariant::AsFloat() const {
    switch (VarType()) {
    case varNull:
        return 0;
    case varBoolean:
        return std::get<bool>(V) ? 1 : 0;
    case varInteger:
        return std::get<int32_t>(V);
    case varInt64:
        return static_cast<double>(std::get<int64_t>(V));
    case varDouble:
        return std::get<double>(V);
    case varString:
        return ParseDouble(std::get<std::string>(V));
    case varDate:
        return std::get<TVarDate>(V).Value;
    case varArray:
        break;
    }
    BadCast();
}

rtl::TDateTime TVariant::AsDateTime() const {
    if (VarType() == varString) {
        rtl::TDateTime d = 0;
        if (!TryStrToDateTime(std::get<std::string>(V), d)) BadCast();
        return d;
    }
    return AsFloat();
}

bool TVariant::AsBoolean() const {
    switch (VarType()) {
    case varNull:
        return false;
    case varBoolean:
        return std::get<bool>(V);
    case varString: {
        const std::string& s = std::get<std::string>(V);
        if (strcasecmp(s.c_str(), "true") == 0) return true;
        if (strcasecmp(s.c_str(), "false") == 0) return false;
        // Other texts count by their numeric value, so "0" is false and "2" is true, while "yes"
        // raises in ParseDouble.
        return AsFloat() != 0;
    }
    case varArray:
        BadCast();
    default:
        return AsFloat() != 0;
    }
}

const TVariant::Array& TVariant::AsArray() const {
    if (VarType() != varArray) BadCast();
    return std::get<Array>(V);
}

int TVariant::Count() const {
    if (IsNull()) return 0;
    if (IsArray()) return static_cast<int>(std::get<Array>(V).size());
    return 1;
}

const TVariant& TVariant::operator[](int i) const {
    if (IsArray()) {
        const Array& a = std::get<Array>(V);
        if (i < 0 || static_cast<size_t>(i) >= a.size()) BadCast();
        return a[static_cast<size_t>(i)];
    }
    if (i != 0) BadCast();
    return *this;
}

bool TVariant::operator==(const TVariant& other) const {
    TVarType a = VarType(), b = other.VarType();
    if (a == varNull || b == varNull) return a == b;
    if (a == varArray || b == varArray) {
        if (a != b) return false;
        // Vector equality compares the lengths and then the elements through this same operator,
        // so nested arrays work and an array holding 1 equals one holding 1.0.
        return std::get<Array>(V) == std::get<Array>(other.V);
    }
    if (a == varString && b == varString)
        return std::get<std::string>(V) == std::get<std::string>(other.V);
    // Against a text, the other side is compared in its text form: 1 equals "1" but not "1.0", and
    // true equals "True" but not "true".
    if (a == varString || b == varString) return AsString() == other.AsString();
    return AsFloat() == other.AsFloat();
}

TVariant VarArrayOf(TVariant::Array items) {
    return TVariant(std::move(items));
}

} // namespace db
