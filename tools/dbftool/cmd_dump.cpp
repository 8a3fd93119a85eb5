// dbftool dump FILE [--deleted]: the records as CSV (RFC 4180, UTF-8, LF).
#include "engine/files/dbf_dbffile.h"
#include "platform/nls/nls.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/table_io.h"

#include <cstdio>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

int Run(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"deleted"}, {});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    auto t = OpenTable(a.positional[0], faReadOnly);
    bool deleted = a.Has("deleted");
    std::vector<int> fields = VisibleFields(*t);
    std::string line;
    if (deleted) line = "_deleted";
    for (int i : fields) {
        if (!line.empty() || (deleted)) line += ',';
        line += CsvQuote(nls::ToUtf8(t->CodePage, t->FieldDefs.Items(i).FieldName));
    }
    if (deleted && fields.empty()) line = "_deleted";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    int32_t count = t->RecordCount();
    for (int32_t n = 1; n <= count; ++n) {
        if (!t->ReadRecord(n, record.data())) break;
        bool isDeleted = record[0] == '*';
        if (isDeleted && !deleted) continue;
        line.clear();
        if (deleted) line = isDeleted ? "*" : "";
        bool first = !deleted;
        for (int i : fields) {
            if (!first) line += ',';
            first = false;
            line += CsvQuote(FieldText(*t, t->FieldDefs.Items(i), record.data()));
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
}

Registration reg({"dump",
                  "dbftool dump FILE [--deleted]\n"
                  "  Prints the records in physical order as CSV: a header line with the field\n"
                  "  names, then one line per live record (with --deleted every record, after a\n"
                  "  first column _deleted holding * for a deleted one).",
                  Run});

} // namespace
} // namespace dbftool
