// Searches of the table object: `locate` (10,000 Locate calls on the indexed
// field C of a table of a million records, each reading the five fields of
// the record found, against SQLite point queries on an indexed column) and
// `filter-scan` (a walk of a million records under the filter N < 10000,
// reading the five fields of each visible record, against SQLite's
// SELECT … WHERE n < 10000). Both keep the shortest of three runs per side.
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/table/dbf.h"

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

namespace bench {

void BuildFiveFieldTable(const std::string& path, long rows, dbf::TPagedFileAccess mode,
                         bool withTags);

namespace {

using namespace dbf;
using namespace db;

volatile double sink;

struct Fields {
    explicit Fields(TDbfTable& t)
        : c(t.FieldByName("C")), n(t.FieldByName("N")), f(t.FieldByName("F")),
          d(t.FieldByName("D")), l(t.FieldByName("L")) {}
    double Read() const {
        std::string s = c.AsString();
        return n.AsInteger() + f.AsFloat() + d.AsDateTime() + (l.AsBoolean() ? 1 : 0) + s[0];
    }
    TField &c, &n, &f, &d, &l;
};

double ReadRow(sqlite3_stmt* s) {
    std::string c(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    return sqlite3_column_int(s, 1) + sqlite3_column_double(s, 2) + sqlite3_column_text(s, 3)[0] +
           sqlite3_column_int(s, 4) + c[0];
}

Result Locate(const Options& o, long rows) {
    const long calls = 10000;
    std::string path = o.dir + "/locate.dbf";
    BuildFiveFieldTable(path, rows, faExclusiveOpen, true);
    SqliteDb sql(o.dir + "/locate.sqlite");
    FillSqliteRows(sql, rows, true);
    std::mt19937 rng(2024);
    std::vector<std::string> keys(calls);
    for (auto& k : keys)
        k = MakeRow(static_cast<long>(rng() % static_cast<unsigned>(rows))).c;

    Result r;
    TDbfTable t;
    t.SetTableName(path);
    t.SetExclusive(true);
    t.Open(); // physical order: each Locate goes through the C tag's definition
    Fields fields(t);
    r.ours = Best([&] {
        double acc = 0;
        long found = 0;
        for (const std::string& k : keys)
            if (t.Locate("C", TVariant(k), 0)) {
                acc += fields.Read();
                ++found;
            }
        if (found != calls) throw std::runtime_error("locate: a key was not found");
        sink = acc;
    });
    r.sqlite = Best([&] {
        sqlite3_stmt* s = sql.Prepare("SELECT c, n, f, d, l FROM t WHERE c = ?");
        double acc = 0;
        long found = 0;
        for (const std::string& k : keys) {
            sqlite3_bind_text(s, 1, k.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(s) == SQLITE_ROW) {
                acc += ReadRow(s);
                ++found;
            }
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        if (found != calls) throw std::runtime_error("locate: SQLite missed a key");
        sink = acc;
    });
    return r;
}

Result FilterScan(const Options& o, long rows) {
    std::string path = o.dir + "/fscan.dbf";
    BuildFiveFieldTable(path, rows, faExclusiveOpen, false);
    SqliteDb sql(o.dir + "/fscan.sqlite");
    FillSqliteRows(sql, rows, false);
    long expected = 0;
    for (long i = 0; i < rows; ++i)
        expected += MakeRow(i).n < 10000;

    Result r;
    r.ours = Best([&] {
        TDbfTable t;
        t.SetTableName(path);
        t.SetExclusive(true);
        t.SetFilter("N < 10000");
        t.SetFilteredValue(true);
        t.Open();
        Fields fields(t);
        double acc = 0;
        long seen = 0;
        for (t.First(); !t.Eof(); t.Next()) {
            acc += fields.Read();
            ++seen;
        }
        if (seen != expected) throw std::runtime_error("filter-scan: wrong record count");
        sink = acc;
    });
    r.sqlite = Best([&] {
        sqlite3_stmt* s = sql.Prepare("SELECT * FROM t WHERE n < 10000");
        double acc = 0;
        long seen = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            acc += ReadRow(s);
            ++seen;
        }
        sqlite3_finalize(s);
        if (seen != expected) throw std::runtime_error("filter-scan: SQLite count differs");
        sink = acc;
    });
    return r;
}

Registration locate({"locate", 1000000, Locate});
Registration filterScan({"filter-scan", 1000000, FilterScan});

} // namespace
} // namespace bench
