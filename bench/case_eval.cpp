// Expression cases, evaluating over record buffers what SQLite computes over
// the same rows:
//   eval-key     STR(N,5)+DTOS(D), an index key    printf('%5d',n)||strftime('%Y%m%d',d)
//   eval-filter  N > 100 AND C = 'abc*', a filter  count(*) WHERE n > 100 AND c GLOB 'abc*'
// Our side prepares the expression once and evaluates it over records held in
// memory; SQLite steps a SELECT over its table. Both sides check their results
// against each other.
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/expr/dbf_parser.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_dateutils.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {
namespace {

using namespace dbf;
using namespace db;

struct EvalRow {
    char c[21];
    int n;
    int year, month, day;
};

EvalRow MakeEvalRow(long i) {
    EvalRow r{};
    // One row in seven starts with "abc", one in four of them with "ab" only.
    const char* prefix = (i % 7 == 0) ? "abc" : (i % 7 == 1) ? "abx" : "xyz";
    std::snprintf(r.c, sizeof r.c, "%s%08ld", prefix, (i * 7919) % 1000003);
    r.n = static_cast<int>((i * 31) % 1000);
    r.year = 1990 + static_cast<int>(i % 30);
    r.month = 1 + static_cast<int>(i % 12);
    r.day = 1 + static_cast<int>(i % 28);
    return r;
}

// A table definition in memory and `rows` record buffers laid end to end.
struct Records {
    TDbfFile table{&IndexLayer()};
    std::vector<uint8_t> data;
    size_t size = 0;

    explicit Records(long rows) {
        table.SetMode(faMemoryCreate);
        table.SetTableFormat(tfDBase4);
        table.OpenTable();
        TDbfFieldDefs defs;
        defs.TableFormat = tfDBase4;
        defs.AddFieldDef().CopyFromFieldDef("C", ftString, 20, 0, false, 0);
        defs.AddFieldDef().CopyFromFieldDef("N", ftInteger, 5, 0, false, 1);
        defs.AddFieldDef().CopyFromFieldDef("D", ftDate, 8, 0, false, 2);
        table.BuildTable(defs, 0);
        size = static_cast<size_t>(table.RecordSize());
        data.resize(size * static_cast<size_t>(rows));
        for (long i = 0; i < rows; ++i) {
            uint8_t* rec = data.data() + size * static_cast<size_t>(i);
            EvalRow r = MakeEvalRow(i);
            table.BlankRecord(rec);
            double date = 0;
            rtl::TryEncodeDate(r.year, r.month, r.day, date);
            int32_t n = r.n;
            table.WriteField(0, ftString, r.c, rec);
            table.WriteField(1, ftInteger, &n, rec);
            table.WriteField(2, ftDate, &date, rec);
        }
    }
    const uint8_t* Record(long i) const { return data.data() + size * static_cast<size_t>(i); }
};

void FillSqlite(SqliteDb& db, long rows) {
    db.Exec("CREATE TABLE t(c TEXT, n INTEGER, d TEXT)");
    db.Exec("BEGIN");
    sqlite3_stmt* s = db.Prepare("INSERT INTO t VALUES(?,?,?)");
    char d[16];
    for (long i = 0; i < rows; ++i) {
        EvalRow r = MakeEvalRow(i);
        std::snprintf(d, sizeof d, "%04d-%02d-%02d", r.year, r.month, r.day);
        sqlite3_bind_text(s, 1, r.c, -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 2, r.n);
        sqlite3_bind_text(s, 3, d, -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    db.Exec("COMMIT");
}

volatile uint64_t sink;

Result EvalKey(const Options& o, long rows) {
    Records records(rows);
    SqliteDb db(o.dir + "/eval-key.sqlite");
    FillSqlite(db, rows);

    // A checksum of every key text on both sides: they must agree.
    auto mix = [](uint64_t acc, const char* key, size_t n) {
        for (size_t i = 0; i < n; ++i)
            acc = acc * 131 + static_cast<unsigned char>(key[i]);
        return acc;
    };
    uint64_t ours = 0, theirs = 0;
    Result r;
    r.ours = Seconds([&] {
        TDbfParser parser(&records.table);
        parser.PrepareExpression("STR(N,5)+DTOS(D)");
        const size_t n = static_cast<size_t>(parser.ValueLength());
        uint64_t acc = 0;
        for (long i = 0; i < rows; ++i)
            acc = mix(acc, parser.EvaluateRecord(records.Record(i)), n);
        ours = acc;
    });
    r.sqlite = Seconds([&] {
        sqlite3_stmt* s = db.Prepare("SELECT printf('%5d',n)||strftime('%Y%m%d',d) FROM t");
        uint64_t acc = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const char* key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            acc = mix(acc, key, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        }
        sqlite3_finalize(s);
        theirs = acc;
    });
    if (ours != theirs) throw std::runtime_error("eval-key: the keys differ from SQLite's");
    sink = ours;
    return r;
}

Result EvalFilter(const Options& o, long rows) {
    Records records(rows);
    SqliteDb db(o.dir + "/eval-filter.sqlite");
    FillSqlite(db, rows);

    long ours = 0, theirs = 0;
    Result r;
    r.ours = Seconds([&] {
        TDbfParser parser(&records.table);
        parser.PrepareFilter("N > 100 AND C = 'abc*'", false, false);
        long count = 0;
        for (long i = 0; i < rows; ++i)
            count += parser.EvaluateFilter(records.Record(i));
        ours = count;
    });
    r.sqlite = Seconds([&] {
        sqlite3_stmt* s = db.Prepare("SELECT count(*) FROM t WHERE n > 100 AND c GLOB 'abc*'");
        long count = 0;
        if (sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        theirs = count;
    });
    if (ours != theirs) throw std::runtime_error("eval-filter: the counts differ from SQLite's");
    sink = static_cast<uint64_t>(ours);
    return r;
}

Registration evalKey({"eval-key", 1000000, EvalKey});
Registration evalFilter({"eval-filter", 1000000, EvalFilter});

} // namespace
} // namespace bench
