// Table-file cases: `scan` (read every record in physical order, decoding
// every field), `append` (exclusive, one transaction on the SQLite side) and
// `append-shared` (one record at a time in shared mode, as the logbook appends,
// against SQLite in autocommit).
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_dateutils.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

using namespace dbf;
using namespace db;

// Supplies the five-column rows and the two fill routines that the index and search cases share,
// and times the plain table cases with them. A row is computed from its number alone, so both
// engines get identical data and a caller can work out any row again, for instance to look up its
// key. BuildFiveFieldTable creates a table and appends the rows through AppendRows; FillSqliteRows
// does the same for SQLite. Scan fills both sides before its clocks start, while the append cases
// time creation and filling together. A change to a formula here therefore changes the data of
// those other cases too.
Row MakeRow(long i) {
    Row r{};
    // Scatters the names: row 200 gives 1583800 % 1000003 = 583797, so "name00583797". The two
    // factors share no divisor, so no name repeats within the first 1000003 rows.
    std::snprintf(r.c, sizeof r.c, "name%08ld", (i * 7919) % 1000003);
    // Stays below 100000 to fit the five digits of field N; the values repeat after that many
    // rows.
    r.n = static_cast<int>(i % 100000);
    // At most 9999.99, with two decimals as field F has; row 1 gives 0.37.
    r.f = static_cast<double>((i * 37) % 1000000) / 100.0;
    r.year = 1990 + static_cast<int>(i % 30);
    r.month = 1 + static_cast<int>(i % 12);
    r.day = 1 + static_cast<int>(i % 28);
    r.l = (i % 3) == 0;
    return r;
}

// Declared ahead because FillTable calls it from the unnamed namespace below; the definition must
// stay outside that namespace for the other cases to link to it.
void BuildFiveFieldTable(const std::string& path, long rows, TPagedFileAccess mode, bool withTags);

void FillSqliteRows(SqliteDb& db, long rows, bool withIndexes, bool oneTransaction) {
    db.Exec("CREATE TABLE t(c TEXT, n INTEGER, f REAL, d TEXT, l INTEGER)");
    if (withIndexes) {
        // The indexes exist before the first row, so every insert has to keep them up to date.
        db.Exec("CREATE INDEX tn ON t(n)");
        db.Exec("CREATE INDEX tc ON t(c)");
    }
    // Without this BEGIN each insert commits by itself, which is what AppendShared asks for.
    if (oneTransaction) db.Exec("BEGIN");
    sqlite3_stmt* s = db.Prepare("INSERT INTO t VALUES(?,?,?,?,?)");
    char d[16];
    for (long i = 0; i < rows; ++i) {
        Row r = MakeRow(i);
        std::snprintf(d, sizeof d, "%04d%02d%02d", r.year, r.month, r.day);
        sqlite3_bind_text(s, 1, r.c, -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 2, r.n);
        sqlite3_bind_double(s, 3, r.f);
        sqlite3_bind_text(s, 4, d, -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 5, r.l);
        if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    if (oneTransaction) db.Exec("COMMIT");
}

namespace {

// The order is a contract: AppendRows and Scan address these fields by position 0 to 4, and the
// SQLite columns follow the same order.
void FiveFields(TDbfFieldDefs& defs) {
    defs.TableFormat = tfDBase4;
    defs.AddFieldDef("C", 'C', 20);
    defs.AddFieldDef("N", 'N', 5);
    defs.AddFieldDef("F", 'N', 8, 2);
    defs.AddFieldDef("D", 'D', 8);
    defs.AddFieldDef("L", 'L', 1);
}

void CreateTable(const std::string& path) {
    TDbfFile t(&IndexLayer());
    t.AssignFileName(path);
    t.SetMode(faExclusiveCreate);
    t.SetTableFormat(tfDBase4);
    t.OpenTable();
    TDbfFieldDefs defs;
    FiveFields(defs);
    t.BuildTable(defs, 512);
    t.CloseTable();
}

// Appends rows from up to but not including to; equal bounds append nothing.
void AppendRows(TDbfFile& t, long from, long to) {
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    for (long i = from; i < to; ++i) {
        Row r = MakeRow(i);
        t.BlankRecord(rec.data());
        double date;
        // The date gets its value only from this call, which relies on MakeRow keeping days within
        // 1 to 28.
        rtl::TryEncodeDate(r.year, r.month, r.day, date);
        int32_t n = r.n;
        // A boolean field is exchanged as a 16-bit integer, here and in Scan, so the row's flag is
        // copied into one.
        int16_t l = r.l;
        t.WriteField(0, ftString, r.c, rec.data());
        t.WriteField(1, ftInteger, &n, rec.data());
        t.WriteField(2, ftFloat, &r.f, rec.data());
        t.WriteField(3, ftDate, &date, rec.data());
        t.WriteField(4, ftBoolean, &l, rec.data());
        t.AppendRecord(rec.data());
    }
}

void FillTable(const std::string& path, long rows, TPagedFileAccess mode) {
    BuildFiveFieldTable(path, rows, mode, false);
}

// Storing a sum in a volatile keeps the compiler from dropping the reads that produced it.
volatile double sink;

} // namespace

// The mode applies to the appending only; the file itself is created exclusively and closed by
// CreateTable first.
void BuildFiveFieldTable(const std::string& path, long rows, TPagedFileAccess mode, bool withTags) {
    CreateTable(path);
    TDbfFile t(&IndexLayer());
    t.AssignFileName(path);
    t.SetMode(mode);
    t.OpenTable();
    // Tags are attached while the table is still empty, so the appends maintain them record by
    // record, matching the SQLite side with its indexes made first.
    if (withTags) {
        t.AttachIndex("N", "N", 0, true);
        t.AttachIndex("C", "C", 0, true);
    }
    AppendRows(t, 0, rows);
    t.CloseTable();
}

namespace {

Result Scan(const Options& o, long rows) {
    std::string path = o.dir + "/scan.dbf";
    FillTable(path, rows, faExclusiveOpen);
    SqliteDb db(o.dir + "/scan.sqlite");
    FillSqliteRows(db, rows, false);

    Result r;
    r.ours = Seconds([&] {
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faExclusiveOpen);
        t.OpenTable();
        std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
        // Holds the 20 characters of field C with room for a terminating zero.
        char text[32];
        double acc = 0;
        int32_t count = t.RecordCount();
        for (int32_t n = 1; n <= count; ++n) {
            t.ReadRecord(n, rec.data());
            int32_t i = 0;
            double f = 0, d = 0;
            int16_t l = 0;
            t.ReadField(t.FieldDefs().Items(0), ftString, rec.data(), text);
            t.ReadField(t.FieldDefs().Items(1), ftInteger, rec.data(), &i);
            t.ReadField(t.FieldDefs().Items(2), ftFloat, rec.data(), &f);
            t.ReadField(t.FieldDefs().Items(3), ftDate, rec.data(), &d);
            t.ReadField(t.FieldDefs().Items(4), ftBoolean, rec.data(), &l);
            // Every decoded field enters the sum, so none of the five reads is without use.
            acc += i + f + d + l + text[0];
        }
        sink = acc;
        t.CloseTable();
    });
    r.sqlite = Seconds([&] {
        sqlite3_stmt* s = db.Prepare("SELECT c, n, f, d, l FROM t");
        double acc = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* c = sqlite3_column_text(s, 0);
            // The date adds only its first character here but its numeric value on our side, so
            // the two sums differ by design and are not compared.
            acc += sqlite3_column_int(s, 1) + sqlite3_column_double(s, 2) +
                   sqlite3_column_text(s, 3)[0] + sqlite3_column_int(s, 4) + c[0];
        }
        sqlite3_finalize(s);
        sink = acc;
    });
    return r;
}

Result Append(const Options& o, long rows) {
    std::string path = o.dir + "/append.dbf";
    Result r;
    r.ours = Seconds([&] { FillTable(path, rows, faExclusiveOpen); });
    r.sqlite = Seconds([&] {
        // The database object lives inside the lambda, so opening it and destroying it are part of
        // the measured time.
        SqliteDb db(o.dir + "/append.sqlite");
        FillSqliteRows(db, rows, false);
    });
    return r;
}

Result AppendShared(const Options& o, long rows) {
    std::string path = o.dir + "/shared.dbf";
    Result r;
    // Differs from Append only in the shared mode here and in the final false below, which turns
    // off the single transaction.
    r.ours = Seconds([&] { FillTable(path, rows, faSharedOpen); });
    r.sqlite = Seconds([&] {
        SqliteDb db(o.dir + "/shared.sqlite");
        FillSqliteRows(db, rows, false, false);
    });
    return r;
}

Registration scan({"scan", 1000000, Scan});
Registration append({"append", 1000000, Append});
Registration appendShared({"append-shared", 100000, AppendShared});

} // namespace
} // namespace bench
