// Table-object cases: `dataset-scan` (First then Next over every record,
// reading every field through its field object) and `dataset-append`
// (Append, set every field, Post, one record at a time in shared mode, as the
// logbook enters a measurement), each against SQLite doing the same rows.
// The scan keeps the shortest of three runs on both sides.
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/table/dbf.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace bench {

// Times the table object on generated five-field rows, with SQLite given the rows of the same
// numbers. Both cases get their table from BuildFiveFieldTable, which case_table.cpp defines, and
// their SQLite rows from FillSqliteRows. Our side then works through field objects fetched by
// name, and throws when the record count is not the one asked for, so a run that skips records
// yields no timing.
void BuildFiveFieldTable(const std::string& path, long rows, dbf::TPagedFileAccess mode,
                         bool withTags);

namespace {

using namespace dbf;
using namespace db;

// A store to a volatile must be carried out, so the compiler cannot drop the field reads that went
// into the total.
volatile double sink;

// Both stores are filled once, before any timing. Each of our three runs opens the table anew,
// while the SQLite runs share one connection.
Result Scan(const Options& o, long rows) {
    std::string path = o.dir + "/dscan.dbf";
    BuildFiveFieldTable(path, rows, faExclusiveOpen, false);
    SqliteDb sql(o.dir + "/dscan.sqlite");
    FillSqliteRows(sql, rows, false, true);

    Result r;
    r.ours = Best([&] {
        TDbfTable t;
        t.SetTableName(path);
        t.SetExclusive(true);
        t.Open();
        // Fetched once, ahead of the loop: each reference gives the value of whichever record the
        // cursor is on.
        TField& c = t.FieldByName("C");
        TField& n = t.FieldByName("N");
        TField& f = t.FieldByName("F");
        TField& d = t.FieldByName("D");
        TField& l = t.FieldByName("L");
        double acc = 0;
        long seen = 0;
        for (t.First(); !t.Eof(); t.Next()) {
            std::string s = c.AsString();
            acc += n.AsInteger() + f.AsFloat() + d.AsDateTime() + (l.AsBoolean() ? 1 : 0) + s[0];
            ++seen;
        }
        if (seen != rows) throw std::runtime_error("dataset-scan: wrong record count");
        sink = acc;
    });
    r.sqlite = Best([&] {
        sqlite3_stmt* s = sql.Prepare("SELECT * FROM t");
        double acc = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string c(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            // The date counts by its first character here but as a date number on our side, so the
            // two totals are not comparable.
            acc += sqlite3_column_int(s, 1) + sqlite3_column_double(s, 2) +
                   sqlite3_column_text(s, 3)[0] + sqlite3_column_int(s, 4) + c[0];
        }
        sqlite3_finalize(s);
        sink = acc;
    });
    return r;
}

// Run once and not through Best: a repeat would append to the same file and fail the count check.
Result AppendShared(const Options& o, long rows) {
    std::string path = o.dir + "/dappend.dbf";
    BuildFiveFieldTable(path, 0, faExclusiveOpen, false);
    Result r;
    r.ours = Seconds([&] {
        TDbfTable t;
        t.SetTableName(path);
        t.Open(); // shared
        TField& c = t.FieldByName("C");
        TField& n = t.FieldByName("N");
        TField& f = t.FieldByName("F");
        TField& d = t.FieldByName("D");
        TField& l = t.FieldByName("L");
        for (long i = 0; i < rows; ++i) {
            Row row = MakeRow(i);
            double date = 0;
            rtl::TryEncodeDate(row.year, row.month, row.day, date);
            t.Append();
            c.SetAsString(row.c);
            n.SetAsInteger(row.n);
            f.SetAsFloat(row.f);
            d.SetAsDateTime(date);
            l.SetAsBoolean(row.l);
            t.Post();
        }
        if (t.RecordCount() != rows) throw std::runtime_error("dataset-append: wrong count");
    });
    r.sqlite = Seconds([&] {
        SqliteDb sql(o.dir + "/dappend.sqlite");
        // The last argument leaves out BEGIN and COMMIT, so each row commits by itself, as each
        // Post stands alone on our side.
        FillSqliteRows(sql, rows, false, false);
    });
    return r;
}

Registration scan({"dataset-scan", 1000000, Scan});
Registration append({"dataset-append", 100000, AppendShared});

} // namespace
} // namespace bench
