#include "tools/dbftool/table_io.h"

#include "engine/files/dbf_memo.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"
#include "tools/dbftool/dbftool.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>

namespace dbftool {

using namespace dbf;
using namespace db;

int RequestedCodePage = 0;

int ParseCodePage(const std::string& text) {
    int cp = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cp);
    if (ec != std::errc() || end != text.data() + text.size() || cp <= 0)
        throw UsageError("--code-page needs a code page number, got '" + text + "'");
    if (!nls::CodePageInstalled(cp))
        throw UsageError("code page " + text + " cannot be converted on this system");
    return cp;
}

std::string CodePageSourceText(const TDbfFile& table) {
    switch (table.CodePageSource) {
    case csLanguageDriver:
        return "the table's language driver";
    case csRequested:
        return "given by --code-page";
    case csCpgFile:
        return "named by the .cpg file beside the table";
    case csDefault:
        break;
    }
    return "the ANSI code page: the table declares none";
}

std::unique_ptr<TDbfFile> OpenTable(const std::string& path, TPagedFileAccess mode) {
    auto t = std::make_unique<TDbfFile>();
    t->AssignFileName(path);
    t->SetMode(mode);
    t->RequestedCodePage = RequestedCodePage;
    t->OpenTable();
    if (t->OpenRefused) throw Failure("The table \"" + path + "\" cannot be used.");
    for (const std::string& w : t->OpenWarnings)
        std::fprintf(stderr, "dbftool: warning: %s\n", w.c_str());
    return t;
}

std::vector<int> VisibleFields(TDbfFile& table) {
    std::vector<int> out;
    for (int i = 0; i < table.FieldDefs.Count(); ++i)
        if (&table.FieldDefs.Items(i) != table.NullFlagsDef) out.push_back(i);
    return out;
}

std::string ShortestDouble(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string DayNumberText(double v, bool withTime) {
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

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string CurrencyText(int64_t v) {
    bool neg = v < 0;
    uint64_t m = neg ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%llu.%04llu", neg ? "-" : "",
                  static_cast<unsigned long long>(m / 10000),
                  static_cast<unsigned long long>(m % 10000));
    return buf;
}

} // namespace

std::string FieldText(TDbfFile& table, const TDbfFieldDef& def, const uint8_t* record) {
    if (!table.ReadField(def, def.FieldType(), record, nullptr)) return {};
    switch (def.NativeFieldType()) {
    case 'N':
    case 'F': {
        std::string_view raw(reinterpret_cast<const char*>(record + def.RecordOffset),
                             static_cast<size_t>(def.Size()));
        return std::string(rtl::Trim(raw));
    }
    case 'D': {
        double v = 0;
        table.ReadField(def, ftDate, record, &v);
        return DayNumberText(v, false);
    }
    case 'L': {
        int16_t b = 0;
        table.ReadField(def, ftBoolean, record, &b);
        return b ? "T" : "F";
    }
    case 'I':
    case '+': {
        int32_t v = 0;
        table.ReadField(def, ftInteger, record, &v);
        return std::to_string(v);
    }
    case 'O': {
        double v = 0;
        table.ReadField(def, ftFloat, record, &v);
        return ShortestDouble(v);
    }
    case 'T':
    case '@': {
        double v = 0;
        table.ReadField(def, ftDateTime, record, &v);
        return DayNumberText(v, true);
    }
    case 'Y': {
        int64_t v = 0;
        table.ReadField(def, ftBCD, record, &v);
        return CurrencyText(v);
    }
    case 'B':
        if (table.TableFormat == tfFoxPro) {
            double v = 0;
            table.ReadField(def, ftFloat, record, &v);
            return ShortestDouble(v);
        }
        [[fallthrough]];
    case 'M':
    case 'G': {
        int32_t block = 0;
        table.ReadField(def, ftInteger, record, &block);
        if (!table.MemoFile || block <= 0) return {};
        std::vector<uint8_t> value;
        table.MemoFile->ReadMemo(block, value);
        if (def.NativeFieldType() != 'M') return Hex(value);
        std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
        return nls::ToUtf8(table.CodePage, text);
    }
    default: {
        std::vector<char> buf(static_cast<size_t>(def.Size()) + 1);
        table.ReadField(def, ftString, record, buf.data());
        return nls::ToUtf8(table.CodePage, buf.data());
    }
    }
}

namespace {

[[noreturn]] void Refuse(const TDbfFieldDef& def, const std::string& text, const char* why) {
    throw Failure("Field " + def.FieldName + ": '" + text + "' " + why + ".");
}

bool ParseDate(const std::string& s, bool allowTime, double& value) {
    int y, m, d, hh = 0, nn = 0, ss = 0;
    char tail = 0;
    if (s.size() == 10) {
        if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
    } else if (allowTime && s.size() == 19) {
        if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &m, &d, &hh, &nn, &ss, &tail) !=
            6)
            return false;
    } else {
        return false;
    }
    double date, time = 0;
    if (!rtl::TryEncodeDate(y, m, d, date) || !rtl::TryEncodeTime(hh, nn, ss, 0, time))
        return false;
    value = date + time;
    return true;
}

bool ParseInteger(const std::string& s, int64_t lo, int64_t hi, int64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= lo && v <= hi;
}

bool ParseNumber(const std::string& s, double& v) {
    if (s.empty()) return false;
    const char* b = s.data();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, s.data() + s.size(), v, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

} // namespace

int FieldIndex(TDbfFile& table, const std::string& name) {
    TDbfFieldDef* def = table.FindFieldDef(nls::FromUtf8(table.CodePage, name));
    if (!def || def == table.NullFlagsDef) throw Failure("Unknown field \"" + name + "\".");
    return def->Index();
}

int32_t RecordNumber(TDbfFile& table, const std::string& text) {
    int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 1)
        throw UsageError("bad record number '" + text + "'");
    if (n > table.RecordCount()) throw Failure("Record " + text + " does not exist.");
    return static_cast<int32_t>(n);
}

void SetFieldText(TDbfFile& table, int index, const std::string& text, uint8_t* record,
                  bool storeMemo) {
    const TDbfFieldDef& def = table.FieldDefs.Items(index);
    if (text.empty()) {
        table.WriteField(index, def.FieldType(), nullptr, record);
        return;
    }
    switch (def.NativeFieldType()) {
    case 'N':
    case 'F': {
        double v;
        if (!ParseNumber(text, v)) Refuse(def, text, "is not a number");
        // The value must keep its integer digits in the field's width.
        char buf[512];
        int n = std::snprintf(buf, sizeof buf, "%.*f", def.Precision(), v);
        if (n < 0 || n > def.Size()) Refuse(def, text, "is too wide for the field");
        if (def.Precision() == 0 && std::trunc(v) != v)
            Refuse(def, text, "has decimals the field cannot hold");
        table.WriteField(index, ftFloat, &v, record);
        return;
    }
    case 'D': {
        double v;
        if (!ParseDate(text, false, v)) Refuse(def, text, "is not a valid date (YYYY-MM-DD)");
        table.WriteField(index, ftDate, &v, record);
        return;
    }
    case 'T':
    case '@': {
        double v;
        if (!ParseDate(text, true, v))
            Refuse(def, text, "is not a valid date-time (YYYY-MM-DDTHH:MM:SS)");
        table.WriteField(index, ftDateTime, &v, record);
        return;
    }
    case 'L': {
        int16_t b;
        if (text == "T" || text == "t" || text == "Y" || text == "y")
            b = 1;
        else if (text == "F" || text == "f" || text == "N" || text == "n")
            b = 0;
        else
            Refuse(def, text, "is not a logical value (T or F)");
        table.WriteField(index, ftBoolean, &b, record);
        return;
    }
    case 'I':
    case '+': {
        int64_t v;
        if (!ParseInteger(text, INT32_MIN, INT32_MAX, v))
            Refuse(def, text, "is not a 32-bit integer");
        int32_t i = static_cast<int32_t>(v);
        table.WriteField(index, ftInteger, &i, record);
        return;
    }
    case 'O': {
        double v;
        if (!ParseNumber(text, v)) Refuse(def, text, "is not a number");
        table.WriteField(index, ftFloat, &v, record);
        return;
    }
    case 'Y': {
        double v;
        if (!ParseNumber(text, v) || std::fabs(v) > 9.2e14) Refuse(def, text, "is not an amount");
        int64_t cents = std::llround(v * 10000.0);
        table.WriteField(index, ftBCD, &cents, record);
        return;
    }
    case 'B':
        if (table.TableFormat == tfFoxPro) {
            double v;
            if (!ParseNumber(text, v)) Refuse(def, text, "is not a number");
            table.WriteField(index, ftFloat, &v, record);
            return;
        }
        [[fallthrough]];
    case 'M':
    case 'G': {
        if (!table.MemoFile) Refuse(def, text, "cannot be stored: the table has no memo file");
        std::string bytes =
            def.NativeFieldType() == 'M' ? nls::FromUtf8(table.CodePage, text) : text;
        if (!storeMemo) return;
        // A changed value goes to new blocks: the old ones stay as they were
        // until the record itself is written, so a failure loses nothing.
        std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
        int32_t nb = table.MemoFile->WriteMemo(0, 0, value);
        table.WriteField(index, ftInteger, &nb, record);
        return;
    }
    default: {
        std::string bytes = nls::FromUtf8(table.CodePage, text);
        if (static_cast<int>(bytes.size()) > def.Size())
            Refuse(def, text, "is longer than the field");
        if (nls::ToUtf8(table.CodePage, bytes) != text)
            Refuse(def, text, "has characters the table's code page cannot hold");
        table.WriteField(index, ftString, bytes.c_str(), record);
        return;
    }
    }
}

std::string CsvQuote(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool ReadCsvRecord(std::istream& in, std::vector<std::string>& fields) {
    fields.clear();
    int c = in.get();
    if (c == EOF) return false;
    std::string cur;
    bool quoted = false;
    for (;; c = in.get()) {
        if (quoted) {
            if (c == EOF) break;
            if (c == '"') {
                if (in.peek() == '"') {
                    in.get();
                    cur += '"';
                } else {
                    quoted = false;
                }
            } else {
                cur += static_cast<char>(c);
            }
            continue;
        }
        if (c == EOF || c == '\n') break;
        if (c == '\r') {
            if (in.peek() == '\n') in.get();
            break;
        }
        if (c == ',') {
            fields.push_back(std::move(cur));
            cur.clear();
        } else if (c == '"' && cur.empty()) {
            quoted = true;
        } else {
            cur += static_cast<char>(c);
        }
    }
    fields.push_back(std::move(cur));
    return true;
}

} // namespace dbftool
