// `append-durable`: the logbook's append with the durable property on —
// one measurement at a time into a shared table whose production index holds
// the DATE tag, every append synced before it returns — against SQLite
// inserting each row in its own transaction with synchronous=FULL in WAL mode
// (one log synced per commit), on the same disk.
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_dateutils.h"
#include "tools/kardilog-init/measurement_table.h"

#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

using namespace dbf;
using namespace db;

// Both sides are fed by MakeMeasure(i), which depends on nothing but the row number, so the table
// and the SQLite database receive the same rows in the same order. AppendDurable runs our side to
// its end, then SQLite's, each in its own timed lambda. The measurement table is created before
// the first clock starts, while SQLite's file, schema and index are made inside the second.
// Opening and closing our table count towards our time.
struct Measure {
    double date;
    char time[9];
    int pas, pad, pouls;
};

// Months advance every 250 rows and years every 3000, so twelve months fill one year exactly. Row
// 3250 gives 2021-02-03 at 08:10:00. Days stay within 1 to 28, so the date exists in every month.
Measure MakeMeasure(long i) {
    Measure m{};
    rtl::TryEncodeDate(2020 + int(i / 3000), 1 + int(i / 250 % 12), 1 + int(i % 28), m.date);
    std::snprintf(m.time, sizeof m.time, "%02ld:%02ld:00", 6 + i % 14, i % 60);
    m.pas = 100 + int(i % 80);
    m.pad = 60 + int(i % 40);
    m.pouls = 50 + int(i % 50);
    return m;
}

Result AppendDurable(const Options& o, long rows) {
    std::string path = o.dir + "/durable.dbf";
    kardilog::CreateMeasurementTable(&IndexLayer(), path);
    Result r;
    r.ours = Seconds([&] {
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faSharedOpen);
        t.OpenTable();
        // Set before the loop, so that the first append already runs under it.
        t.SetDurable(true);
        std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
        for (long i = 0; i < rows; ++i) {
            Measure m = MakeMeasure(i);
            // One buffer serves all rows, so it is blanked before each row's fields go in.
            t.BlankRecord(rec.data());
            int32_t pas = m.pas, pad = m.pad, pouls = m.pouls;
            t.WriteField(0, ftDate, &m.date, rec.data());
            t.WriteField(1, ftString, m.time, rec.data());
            t.WriteField(2, ftInteger, &pas, rec.data());
            t.WriteField(3, ftInteger, &pad, rec.data());
            t.WriteField(4, ftInteger, &pouls, rec.data());
            t.AppendRecord(rec.data());
        }
        t.CloseTable();
    });
    r.sqlite = Seconds([&] {
        SqliteDb db(o.dir + "/durable.sqlite");
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec("PRAGMA synchronous=FULL");
        db.Exec("CREATE TABLE m(date TEXT, heure TEXT, pas INTEGER, pad INTEGER, pouls INTEGER)");
        db.Exec("CREATE INDEX mdate ON m(date)");
        sqlite3_stmt* s = db.Prepare("INSERT INTO m VALUES(?,?,?,?,?)");
        char d[16];
        // With no BEGIN around the loop, SQLite commits at each step, which makes every row a
        // transaction of its own.
        for (long i = 0; i < rows; ++i) {
            Measure m = MakeMeasure(i);
            int y, mo, da;
            rtl::DecodeDate(m.date, y, mo, da);
            std::snprintf(d, sizeof d, "%04d%02d%02d", y, mo, da);
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so d and m.time must
            // stay unchanged until the step below has run.
            sqlite3_bind_text(s, 1, d, -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 2, m.time, -1, SQLITE_STATIC);
            sqlite3_bind_int(s, 3, m.pas);
            sqlite3_bind_int(s, 4, m.pad);
            sqlite3_bind_int(s, 5, m.pouls);
            if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
            // A statement that has been stepped must be reset before it accepts new bindings.
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    });
    return r;
}

Registration appendDurable({"append-durable", 10000, AppendDurable});

} // namespace
} // namespace bench
