// A thin wrapper over SQLite for the benchmarks: a database file in the scratch
// folder with journal_mode=OFF and synchronous=OFF, as fast as SQLite goes on disk.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace bench {

class SqliteDb {
  public:
    explicit SqliteDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &Db) != SQLITE_OK) throw std::runtime_error("sqlite open");
        Exec("PRAGMA journal_mode=OFF");
        Exec("PRAGMA synchronous=OFF");
    }
    ~SqliteDb() { sqlite3_close(Db); }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("sqlite: " + m + " in " + sql);
        }
    }
    sqlite3_stmt* Prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(Db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(Db));
        return s;
    }
    sqlite3* Handle() { return Db; }

  private:
    sqlite3* Db = nullptr;
};

// Fills a 5-column table (c TEXT, n INTEGER, f REAL, d TEXT yyyymmdd, l INTEGER)
// the same way the dBase benchmarks fill theirs: in one transaction, or each
// row in its own (autocommit).
void FillSqliteRows(SqliteDb& db, long rows, bool withIndexes, bool oneTransaction = true);

// The i-th row's values, shared by both sides so they do the same work.
struct Row {
    char c[21];
    int n;
    double f;
    int year, month, day;
    bool l;
};
Row MakeRow(long i);

} // namespace bench
