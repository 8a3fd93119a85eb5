// dbftool dump FILE [--deleted] [--order TAG | --ndx FILE.ndx [--from KEY] [--to KEY]]
//                   [--filter EXPR [--ignore-case] [--exact]]
// The records as CSV (RFC 4180, UTF-8, LF line ends), in physical order or in
// the key order of a tag.
#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_dbffile.h"
#include "platform/nls/nls.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/index_io.h"
#include "tools/dbftool/table_io.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

int Run(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"deleted", "ignore-case", "exact"},
                       {"order", "ndx", "from", "to", "filter"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    if (a.Has("order") && a.Has("ndx")) throw UsageError("--order and --ndx exclude each other");
    if ((a.Has("from") || a.Has("to")) && !a.Has("order") && !a.Has("ndx"))
        throw UsageError("--from and --to need --order TAG or --ndx FILE.ndx");
    if ((a.Has("ignore-case") || a.Has("exact")) && !a.Has("filter"))
        throw UsageError("--ignore-case and --exact go with --filter");
    auto t = OpenTable(a.positional[0], faReadOnly);

    std::unique_ptr<TDbfParser> filter;
    if (a.Has("filter")) {
        filter = std::make_unique<TDbfParser>(t.get());
        filter->PrepareFilter(nls::FromUtf8(nls::GetACP(), a.Value("filter")), a.Has("ignore-case"),
                              a.Has("exact"));
        if (filter->ValueType() != vkBoolean) throw Failure("The filter is not a condition.");
    }

    // Everything that can fail is checked before the header line: the tag or
    // NDX file and the bounds, which are converted here once to be sure.
    TIndexFile* order = nullptr;
    if (a.Has("order") || a.Has("ndx")) {
        order = a.Has("order") ? &SelectProductionTag(*t, a.Value("order"))
                               : &AttachNdx(*t, a.Value("ndx"));
        std::vector<uint8_t> key;
        if (a.Has("from")) KeyFromText(*t, *order, a.Value("from"), key);
        if (a.Has("to")) KeyFromText(*t, *order, a.Value("to"), key);
    }

    bool deleted = a.Has("deleted");
    std::vector<int> fields = VisibleFields(*t);
    std::string line = deleted ? "_deleted" : "";
    for (int i : fields) {
        if (!line.empty() || deleted) line += ',';
        line += CsvQuote(nls::ToUtf8(t->CodePage, t->FieldDefs.Items(i).FieldName));
    }
    line += '\n';
    WriteOut(line);

    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    auto print = [&](int32_t n) {
        if (!t->ReadRecord(n, record.data())) return;
        bool isDeleted = record[0] == '*';
        if (isDeleted && !deleted) return;
        if (filter && !filter->EvaluateFilter(record.data())) return;
        line.clear();
        if (deleted && isDeleted) line += '*';
        bool first = !deleted;
        for (int i : fields) {
            if (!first) line += ',';
            first = false;
            line += CsvQuote(FieldText(*t, t->FieldDefs.Items(i), record.data()));
        }
        line += '\n';
        WriteOut(line);
    };

    if (order) {
        std::optional<std::string> from, to;
        if (a.Has("from")) from = a.Value("from");
        if (a.Has("to")) to = a.Value("to");
        WalkTag(*t, *order, from, to, print);
    } else {
        int32_t count = t->RecordCount();
        for (int32_t n = 1; n <= count; ++n)
            print(n);
    }
    return 0;
}

Registration
    reg({"dump",
         "dbftool dump FILE [--deleted] [--order TAG | --ndx FILE.ndx] [--from KEY] [--to KEY]\n"
         "                  [--filter EXPR [--ignore-case] [--exact]]\n"
         "  Prints the records as CSV: a header line with the field names, then one\n"
         "  line per live record (with --deleted every record, after a first column\n"
         "  _deleted holding * for a deleted one), in physical order or in the key\n"
         "  order of a tag, within the keys --from and --to. --filter keeps the records\n"
         "  for which EXPR is true ('=' takes * patterns unless --exact; case counts\n"
         "  unless --ignore-case).",
         Run});

} // namespace
} // namespace dbftool
