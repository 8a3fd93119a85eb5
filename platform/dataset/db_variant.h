// TVariant: the value type the dataset framework exchanges where the type is
// known only at run time (field values as variants, the key values of Locate
// and Lookup, their results). It holds null, a boolean, a 32- or 64-bit
// integer, a double, a text (bytes in the system ANSI code page), a date-time
// (day number, see rtl_dateutils.h) or an array of variants.
#pragma once

#include "platform/rtl/rtl_dateutils.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace db {

enum TVarType : uint8_t {
    varNull,
    varBoolean,
    varInteger,
    varInt64,
    varDouble,
    varString,
    varDate,
    varArray
};

// A date-time kept apart from plain doubles so that a variant knows it is one.
struct TVarDate {
    rtl::TDateTime Value = 0;
    bool operator==(const TVarDate&) const = default;
};

class TVariant {
  public:
    using Array = std::vector<TVariant>;

    TVariant() = default;
    TVariant(std::nullptr_t) {}
    TVariant(bool v) : V(v) {}
    TVariant(int v) : V(static_cast<int32_t>(v)) {}
    TVariant(int64_t v) : V(v) {}
    TVariant(double v) : V(v) {}
    TVariant(const char* v) : V(std::string(v)) {}
    TVariant(std::string v) : V(std::move(v)) {}
    TVariant(TVarDate v) : V(v) {}
    TVariant(Array v) : V(std::move(v)) {}
    static TVariant FromDate(rtl::TDateTime d) { return TVariant(TVarDate{d}); }

    TVarType VarType() const { return static_cast<TVarType>(V.index()); }
    bool IsNull() const { return V.index() == 0; }
    bool IsArray() const { return VarType() == varArray; }

    // Conversions; a null converts to "", 0, 0.0 and false. A text that does
    // not read as the wanted type raises rtl::EConvertError (SInvalidVarCast).
    std::string AsString() const;
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    double AsFloat() const;
    rtl::TDateTime AsDateTime() const;
    bool AsBoolean() const;
    const Array& AsArray() const; // a non-array raises EConvertError

    // Element count of an array, 1 for a scalar, 0 for null.
    int Count() const;
    // Element i of an array, or the scalar itself for i == 0.
    const TVariant& operator[](int i) const;

    // Equality as values: numbers of any kind compare numerically, texts
    // exactly, null only equals null.
    bool operator==(const TVariant& other) const;

  private:
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, TVarDate, Array> V;
};

TVariant VarArrayOf(TVariant::Array items);
inline bool VarIsNull(const TVariant& v) {
    return v.IsNull();
}

} // namespace db
