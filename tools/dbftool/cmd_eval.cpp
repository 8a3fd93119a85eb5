// dbftool eval FILE EXPR [--deleted]: the value of an expression for each record.
#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_values.h"
#include "platform/nls/nls.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/table_io.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

// The value at `r` as eval prints it. Texts are in the system ANSI code page.
std::string ValueText(const TDbfParser& p, const char* r, bool dateTimeField) {
    const TExpressionValue v = DecodeResult(p, r);
    switch (v.Kind) {
    case vkString: {
        std::string_view text = v.Text;
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        return nls::ToUtf8(nls::GetACP(), text);
    }
    case vkInteger:
    case vkLargeInt:
        return std::to_string(v.Integer);
    case vkFloat:
        return ShortestDouble(v.Number);
    case vkDateTime:
        if (IsBlankDate(v.Number)) return {}; // a blank date, printed as blank text is
        return IsoDateText(v.Number, dateTimeField || v.Number != std::trunc(v.Number));
    case vkBoolean:
        return v.Boolean ? "T" : "F";
    default:
        return {};
    }
}

int Run(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"deleted"}, {});
    if (a.positional.size() != 2) throw UsageError("a table file and an expression expected");
    auto t = OpenTable(a.positional[0], faReadOnly);
    bool deleted = a.Has("deleted");

    // The expression is evaluated as a filter is by default: character fields
    // as text without trailing blanks in the ANSI code page (constants are
    // converted to it), `=` taking `*` patterns, case-sensitive.
    TDbfParser parser(t.get());
    parser.PrepareFilter(nls::FromUtf8(nls::GetACP(), a.positional[1]), false, false);
    if (parser.ValueType() > vkDateTime) throw Failure("The expression has no value.");
    bool dateTimeField = false;
    if (!parser.IsComputed()) {
        const TDbfFieldDef* def = parser.FieldVariables().front().second->FieldDef;
        dateTimeField = def->FieldType() == db::ftDateTime;
    }

    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    std::string line;
    const int32_t count = t->RecordCount();
    for (int32_t n = 1; n <= count; ++n) {
        if (!t->ReadRecord(n, record.data())) break;
        bool isDeleted = record[0] == '*';
        if (isDeleted && !deleted) continue;
        line.clear();
        if (deleted) line = isDeleted ? "* " : "  ";
        parser.RecordNumber = n;
        line += ValueText(parser, parser.EvaluateRecord(record.data()), dateTimeField);
        line += '\n';
        WriteOut(line);
    }
    return 0;
}

Registration reg({"eval",
                  "dbftool eval FILE EXPR [--deleted]\n"
                  "  Prints the value of the dBase expression EXPR for each live record in\n"
                  "  physical order, one line each: text without its trailing blanks, integers\n"
                  "  in decimal, floats in shortest form, logicals T/F, dates YYYY-MM-DD (with\n"
                  "  THH:MM:SS when there is a time), an empty line for a blank date. EXPR is\n"
                  "  evaluated as a filter is: character fields without their trailing blanks,\n"
                  "  '=' accepting '*' patterns on its right, comparisons case-sensitive; RECNO()\n"
                  "  is the record's number. With --deleted every record is shown, each line\n"
                  "  starting with '* ' for a deleted record and two blanks otherwise.",
                  Run});

} // namespace
} // namespace dbftool
