/*
 * Turns a format string with text or integer arguments into one string, raises failed checks as
 * exceptions and trims text views. The formatter walks the string once and takes the next argument
 * only at %s, %d or %x, so arguments match by position. The trimming functions return views into
 * the caller's text, which must outlive them.
 */
#include "platform/rtl/rtl_sysutils.h"

#include <cstdio>

namespace rtl {

EFOpenError::EFOpenError(const std::string& fileName, const std::string& reason,
                         const std::string& shown)
    : Exception(Format("Impossible d'ouvrir le fichier \"%s\". %s", fileName,
                       shown.empty() ? reason : shown)),
      FileNameV(fileName), ReasonV(reason) {}

namespace detail {

std::string FormatImpl(std::string_view fmt, const FormatArg* args, size_t count) {
    std::string out;
    out.reserve(fmt.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 >= fmt.size()) {
            out += c;
            continue;
        }
        char d = fmt[i + 1];
        if (d == '%') {
            out += '%';
            ++i;
            continue;
        }
        // An unknown directive keeps its percent sign here and its letter is copied on the next
        // turn, so "%q" comes out unchanged and takes no argument.
        if (d != 's' && d != 'd' && d != 'x') {
            out += c;
            continue;
        }
        ++i;
        if (next >= count) {
            out += '%';
            out += d;
            continue;
        }
        const FormatArg& a = args[next++];
        if (d == 's') {
            if (auto* s = std::get_if<std::string_view>(&a))
                out += *s;
            else
                out += std::to_string(std::get<int64_t>(a));
        } else if (auto* v = std::get_if<int64_t>(&a)) {
            char buf[32];
            // With %x a negative number prints as its 64-bit two's complement: -1 gives sixteen F
            // digits.
            if (d == 'd')
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(*v));
            else
                std::snprintf(buf, sizeof buf, "%llX",
                              static_cast<unsigned long long>(static_cast<uint64_t>(*v)));
            out += buf;
        } else {
            out += std::get<std::string_view>(a);
        }
    }
    return out;
}

} // namespace detail

void Assert(bool condition, const char* module, const char* what) {
    if (!condition)
        throw EAssertionFailed(std::string("Assertion failed: ") + what + " (" + module + ")");
}

std::string_view TrimRight(std::string_view s) {
    // The unsigned cast keeps bytes from 0x80 up from comparing as negative and being trimmed like
    // control characters.
    size_t n = s.size();
    while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ')
        --n;
    return s.substr(0, n);
}

std::string_view TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ')
        ++i;
    return s.substr(i);
}

std::string_view Trim(std::string_view s) {
    return TrimLeft(TrimRight(s));
}

} // namespace rtl
