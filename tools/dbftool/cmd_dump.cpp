// dbftool dump FILE [--deleted] [--order TAG | --ndx FILE.ndx [--from KEY] [--to KEY]]
//                   [--filter EXPR [--ignore-case] [--exact]]
// The records as CSV (RFC 4180, UTF-8, LF line ends), in physical order or in
// the key order of a tag.
#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxfile.h"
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

std::string HeaderLine(TDbfFile& t, const std::vector<int>& fields, bool deleted) {
    std::string line = deleted ? "_deleted" : "";
    for (int i : fields) {
        if (!line.empty() || deleted) line += ',';
        line += CsvQuote(nls::ToUtf8(t.CodePage(), t.FieldDefs().Items(i).FieldName));
    }
    return line + '\n';
}

std::string RecordLine(TDbfFile& t, const std::vector<int>& fields, bool deleted,
                       const uint8_t* record) {
    std::string line;
    if (deleted && record[0] == '*') line += '*';
    bool first = !deleted;
    for (int i : fields) {
        if (!first) line += ',';
        first = false;
        line += CsvQuote(FieldText(t, t.FieldDefs().Items(i), record));
    }
    return line + '\n';
}

// An NDX file named on the command line is walked at the file level: the
// table object only knows the index files its definitions name.
int DumpWithNdx(const Args& a, bool deleted) {
    auto t = OpenTable(a.positional[0], faReadOnly);
    std::unique_ptr<TDbfParser> filter;
    if (a.Has("filter")) {
        filter = std::make_unique<TDbfParser>(t.get());
        filter->PrepareFilter(nls::FromUtf8(nls::GetACP(), a.Value("filter")), a.Has("ignore-case"),
                              a.Has("exact"));
        if (filter->ValueType() != vkBoolean) throw Failure("The filter is not a condition.");
    }
    // Everything that can fail is checked before the header line: the NDX
    // file and the bounds, converted here once to be sure.
    TIndexFile& f = AttachNdx(*t, a.Value("ndx"));
    RequireIndexesCurrent(*t, a.positional[0]);
    std::optional<std::string> from, to;
    std::vector<uint8_t> key;
    if (a.Has("from")) KeyFromText(*t, f, *(from = a.Value("from")), key);
    if (a.Has("to")) KeyFromText(*t, f, *(to = a.Value("to")), key);
    std::vector<int> fields = VisibleFields(*t);
    WriteOut(HeaderLine(*t, fields, deleted));
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    WalkTag(*t, f, from, to, [&](int32_t n) {
        if (!t->ReadRecord(n, record.data())) return;
        if (record[0] == '*' && !deleted) return;
        if (filter) filter->RecordNumber = n;
        if (filter && !filter->EvaluateFilter(record.data())) return;
        WriteOut(RecordLine(*t, fields, deleted, record.data()));
    });
    return 0;
}

int Run(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"deleted", "ignore-case", "exact"},
                       {"order", "ndx", "from", "to", "filter"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    if (a.Has("order") && a.Has("ndx")) throw UsageError("--order and --ndx exclude each other");
    if ((a.Has("from") || a.Has("to")) && !a.Has("order") && !a.Has("ndx"))
        throw UsageError("--from and --to need --order TAG or --ndx FILE.ndx");
    if ((a.Has("ignore-case") || a.Has("exact")) && !a.Has("filter"))
        throw UsageError("--ignore-case and --exact go with --filter");
    const bool deleted = a.Has("deleted");
    if (a.Has("ndx")) return DumpWithNdx(a, deleted);

    // The table object walks the records as applications see them: its
    // order, its key range, its filter.
    auto table = TableObject(a.positional[0]);
    table->SetShowDeleted(deleted);
    if (a.Has("filter")) {
        table->FilterOptions = (a.Has("ignore-case") ? db::foCaseInsensitive : 0) |
                               (a.Has("exact") ? db::foNoPartialCompare : 0);
        table->SetFilter(nls::FromUtf8(nls::GetACP(), a.Value("filter")));
        table->SetFilteredValue(true);
    }
    OpenObject(*table, a.positional[0]);
    TDbfFile& t = *table->DbfFile();

    // Everything that can fail (the filter at open, the tag, the bounds) is
    // checked before the header line.
    std::vector<uint8_t> high;
    bool bounded = false;
    if (a.Has("order")) {
        SelectOrder(*table, a.Value("order"));
        TIndexFile& f = *table->CurrentIndex();
        std::vector<uint8_t> low;
        if (a.Has("from")) KeyFromText(t, f, a.Value("from"), low);
        if (a.Has("to")) KeyFromText(t, f, a.Value("to"), high);
        if (a.Has("from") && a.Has("to")) {
            table->SetKeyRange(low.data(), high.data());
        } else if (a.Has("from")) {
            if (!table->SeekKey(low.data(), true)) return 0;
        } else if (a.Has("to")) {
            bounded = true;
        }
    }
    std::vector<int> fields = VisibleFields(t);
    WriteOut(HeaderLine(t, fields, deleted));
    if (!a.Has("from")) table->First();
    for (; !table->Eof(); table->Next()) {
        if (bounded && table->CurrentIndex()->CompareWithCurrent(high.data()) < 0) break;
        if (const uint8_t* record = table->CurrentRecordData())
            WriteOut(RecordLine(t, fields, deleted, record));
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
