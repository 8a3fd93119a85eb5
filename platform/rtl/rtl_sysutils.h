// Runtime basics the engine is written against: the exception family, Format and
// a few string helpers.
//
// Exception classes mirror the platform the engine was designed on:
//   Exception            plain exception (e.g. "Open: file not found")
//   EDatabaseError       base of the dataset and engine errors
//   EFOpenError          a file could not be opened (sharing conflict, rights)
//   EConvertError        a text is not a number
//   EAssertionFailed     an internal invariant does not hold
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace rtl {

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class EDatabaseError : public Exception {
  public:
    using Exception::Exception;
};

// The message is the platform's own (French) text; the file and the reason
// stay apart, so that a program speaking another language says it its way.
class EFOpenError : public Exception {
  public:
    using Exception::Exception;
    // `shown` is the reason as the platform's message gives it (the reason
    // itself when empty).
    EFOpenError(const std::string& fileName, const std::string& reason,
                const std::string& shown = {});
    const std::string& FileName() const { return FileNameV; }
    // The system's reason, in English ("Is a directory", "No such file or
    // directory", "The file is in use by another process").
    const std::string& Reason() const { return ReasonV; }

  private:
    std::string FileNameV, ReasonV;
};

class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

class EAssertionFailed : public Exception {
  public:
    using Exception::Exception;
};

// One argument of Format: text or integer.
using FormatArg = std::variant<std::string_view, int64_t>;

namespace detail {
std::string FormatImpl(std::string_view fmt, const FormatArg* args, size_t count);
inline FormatArg ToArg(const std::string& s) {
    return std::string_view(s);
}
inline FormatArg ToArg(std::string_view s) {
    return s;
}
inline FormatArg ToArg(const char* s) {
    return std::string_view(s);
}
template <typename T>
requires std::is_integral_v<T> FormatArg ToArg(T v) {
    return static_cast<int64_t>(v);
}
} // namespace detail

// Formats with the directives %s (text), %d (decimal integer), %x (hexadecimal,
// upper case digits as the platform prints them) and %% (a percent sign).
// A directive whose argument is missing or of the wrong kind is printed as is.
template <typename... Args> std::string Format(std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return detail::FormatImpl(fmt, nullptr, 0);
    } else {
        const FormatArg list[] = {detail::ToArg(args)...};
        return detail::FormatImpl(fmt, list, sizeof...(Args));
    }
}

// Raises EAssertionFailed naming the module, when the condition is false.
void Assert(bool condition, const char* module, const char* what);

// ASCII-only trimming helpers used by the engine's text handling.
std::string_view TrimRight(std::string_view s);
std::string_view TrimLeft(std::string_view s);
std::string_view Trim(std::string_view s);

} // namespace rtl
