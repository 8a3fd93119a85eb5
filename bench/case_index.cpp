// Index cases, on the five-column table of the table cases with a numeric tag
// on N and a character tag on C:
//   index-append  1,000,000 appends in exclusive mode keeping both tags, against
//                 SQLite inserting into a table with the two indexes in one transaction;
//   index-seek    100,000 random exact seeks on C reading the record found,
//                 against SQLite point lookups through its index;
//   index-walk    a full walk in C order reading every record, against SQLite's
//                 ORDER BY through its index;
//   reindex       rebuilding both tags from the records, against CREATE INDEX.
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxcur.h"
#include "engine/index/dbf_idxfile.h"
#include "engine/index/dbf_idxprovider.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace bench {

void BuildFiveFieldTable(const std::string& path, long rows, dbf::TPagedFileAccess mode,
                         bool withTags);

namespace {

using namespace dbf;

volatile long sink;

void OpenExclusive(TDbfFile& t, const std::string& path) {
    t.AssignFileName(path);
    t.SetMode(faExclusiveOpen);
    t.OpenTable();
}

// The table opened exclusively with its C tag selected, a cursor over it and
// a record buffer.
struct OrderedByC {
    TDbfFile t{&IndexLayer()};
    TIndexFile* f = nullptr;
    std::unique_ptr<TIndexCursor> cursor;
    std::vector<uint8_t> rec;

    explicit OrderedByC(const std::string& path) {
        OpenExclusive(t, path);
        f = AsIndexFile(t.ProductionIndex());
        f->SelectTagByName("C");
        cursor = std::make_unique<TIndexCursor>(f);
        rec.resize(static_cast<size_t>(t.RecordSize()));
    }
    ~OrderedByC() { t.CloseTable(); }
};

Result IndexAppend(const Options& o, long rows) {
    Result r;
    r.ours = Seconds([&] { BuildFiveFieldTable(o.dir + "/ia.dbf", rows, faExclusiveOpen, true); });
    r.sqlite = Seconds([&] {
        SqliteDb db(o.dir + "/ia.sqlite");
        FillSqliteRows(db, rows, true);
    });
    return r;
}

Result IndexSeek(const Options& o, long rows) {
    const long seeks = 100000;
    std::string path = o.dir + "/is.dbf";
    BuildFiveFieldTable(path, rows, faExclusiveOpen, true);
    SqliteDb db(o.dir + "/is.sqlite");
    FillSqliteRows(db, rows, true);
    std::mt19937 rng(12345);
    std::vector<long> picks(seeks);
    for (auto& p : picks)
        p = static_cast<long>(rng() % static_cast<unsigned>(rows));

    Result r;
    r.ours = Seconds([&] {
        OrderedByC ob(path);
        uint8_t key[128];
        long found = 0;
        for (long i : picks) {
            VariantToKey(*ob.cursor, std::string(MakeRow(i).c), key);
            if (ob.f->SeekKey(key, 0)) {
                ob.t.ReadRecord(ob.f->CurrentRecNo(), ob.rec.data());
                found += ob.rec[1];
            }
        }
        sink = found;
    });
    r.sqlite = Seconds([&] {
        sqlite3_stmt* s = db.Prepare("SELECT c, n, f, d, l FROM t WHERE c = ?");
        long found = 0;
        for (long i : picks) {
            Row row = MakeRow(i);
            sqlite3_bind_text(s, 1, row.c, -1, SQLITE_STATIC);
            if (sqlite3_step(s) == SQLITE_ROW) found += sqlite3_column_text(s, 0)[0];
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        sink = found;
    });
    return r;
}

Result IndexWalk(const Options& o, long rows) {
    std::string path = o.dir + "/iw.dbf";
    BuildFiveFieldTable(path, rows, faExclusiveOpen, true);
    SqliteDb db(o.dir + "/iw.sqlite");
    FillSqliteRows(db, rows, true);
    Result r;
    r.ours = Seconds([&] {
        OrderedByC ob(path);
        char text[32];
        long acc = 0;
        ob.cursor->First();
        while (ob.cursor->Next()) {
            ob.t.ReadRecord(ob.cursor->GetPhysicalRecNo(), ob.rec.data());
            ob.t.ReadField(ob.t.FieldDefs().Items(0), db::ftString, ob.rec.data(), text);
            acc += text[5];
        }
        sink = acc;
    });
    r.sqlite = Seconds([&] {
        sqlite3_stmt* s = db.Prepare("SELECT c, n, f, d, l FROM t ORDER BY c");
        long acc = 0;
        while (sqlite3_step(s) == SQLITE_ROW)
            acc += sqlite3_column_text(s, 0)[5];
        sqlite3_finalize(s);
        sink = acc;
    });
    return r;
}

Result Reindex(const Options& o, long rows) {
    std::string path = o.dir + "/ri.dbf";
    BuildFiveFieldTable(path, rows, faExclusiveOpen, true);
    SqliteDb db(o.dir + "/ri.sqlite");
    FillSqliteRows(db, rows, false);
    Result r;
    r.ours = Seconds([&] {
        TDbfFile t(&IndexLayer());
        OpenExclusive(t, path);
        t.FillIndex(*t.ProductionIndex(), "");
        t.CloseTable();
    });
    r.sqlite = Seconds([&] {
        db.Exec("CREATE INDEX tn ON t(n)");
        db.Exec("CREATE INDEX tc ON t(c)");
    });
    return r;
}

Registration a({"index-append", 1000000, IndexAppend});
Registration b({"index-seek", 1000000, IndexSeek});
Registration c({"index-walk", 1000000, IndexWalk});
Registration d({"reindex", 1000000, Reindex});

} // namespace
} // namespace bench
