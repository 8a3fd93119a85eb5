// Memo case `memo`: values of 1 to 2 KB written into a dBase IV table with an
// M field (the value in the .dbt, its block number in the record) and read
// back in physical order, against the same values in a SQLite TEXT column
// inserted in one transaction and selected back.
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_memo.h"
#include "engine/index/dbf_idxprovider.h"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using namespace dbf;
using namespace db;

namespace {

// A few distinct texts to cut the values from, so that producing a value
// costs both sides nothing.
class TValues {
  public:
    // Each text is 2048 bytes, the longest that Value() asks for, so its substr never comes out
    // short. Every 64th byte is a line feed and the rest are lower-case letters: text 1, byte 2 is
    // (14 + 13) % 26 = 1, a 'b'.
    TValues() {
        for (size_t k = 0; k < Pool.size(); ++k) {
            Pool[k].resize(2048);
            for (size_t i = 0; i < Pool[k].size(); ++i)
                Pool[k][i] = i % 64 == 63 ? '\n' : char('a' + (i * 7 + k * 13) % 26);
        }
    }
    // Lengths run from 1024 to 2048 bytes; value 1 has 1024 + 7919 % 1025 = 1768 bytes of text 1.
    // The view points into Pool, so it is valid only while this object lives.
    std::string_view Value(long i) const {
        size_t length = 1024 + size_t((i * 7919) % 1025);
        return std::string_view(Pool[size_t(i) % Pool.size()]).substr(0, length);
    }

  private:
    std::array<std::string, 16> Pool;
};

volatile uint64_t sink;

// Looks at the length and the two end bytes only, which keeps the check cheap beside the reads
// being timed. "abc" gives 3 * 31 + 97 + 99 = 289. With n at 0 the pointer is not touched, so it
// may be null.
uint64_t Digest(const uint8_t* p, size_t n) {
    return n * 31 + (n ? p[0] + p[n - 1] : 0);
}

// Each side's time covers creating its file, writing all values and reading them back; only the
// comparison of the digests falls outside the clocks.
Result Memo(const Options& o, long rows) {
    TValues values;
    Result r;
    uint64_t oursDigest = 0, sqliteDigest = 0;
    r.ours = Seconds([&] {
        std::string path = o.dir + "/memo.dbf";
        {
            // This object only creates the table and closes it; the appends and reads go through a
            // second one that opens the finished file.
            TDbfFile t(&IndexLayer());
            t.AssignFileName(path);
            t.SetMode(faExclusiveCreate);
            t.SetTableFormat(tfDBase4);
            t.OpenTable();
            TDbfFieldDefs defs;
            defs.TableFormat = tfDBase4;
            defs.AddFieldDef("ID", 'N', 8);
            defs.AddFieldDef("NOTE", 'M', 10);
            t.BuildTable(defs, 512);
            t.CloseTable();
        }
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faExclusiveOpen);
        t.OpenTable();
        // Checked once here because both loops below use the memo file without testing it again.
        if (!t.MemoFile()) throw std::runtime_error("memo: table has no memo file");
        std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
        for (long i = 0; i < rows; ++i) {
            std::string_view v = values.Value(i);
            t.BlankRecord(rec.data());
            int32_t id = static_cast<int32_t>(i);
            // The memo goes first because its block number is known only from this call, and the
            // record has to carry it.
            int32_t block = t.MemoFile()->WriteMemo(
                0, 0,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
            t.WriteField(0, ftInteger, &id, rec.data());
            // The M field is written and read as an integer, since the record holds just the block
            // number and not the text.
            t.WriteField(1, ftInteger, &block, rec.data());
            t.AppendRecord(rec.data());
        }
        std::vector<uint8_t> value;
        int32_t count = t.RecordCount();
        // Record numbers start at 1, so the last one equals the count.
        for (int32_t n = 1; n <= count; ++n) {
            t.ReadRecord(n, rec.data());
            int32_t block = 0;
            t.ReadField(t.FieldDefs().Items(1), ftInteger, rec.data(), &block);
            t.MemoFile()->ReadMemo(block, value);
            // Digests are added up, so the total does not depend on the order in which the values
            // are read.
            oursDigest += Digest(value.data(), value.size());
        }
        t.CloseTable();
    });
    r.sqlite = Seconds([&] {
        SqliteDb db(o.dir + "/memo.sqlite");
        db.Exec("CREATE TABLE t(id INTEGER, note TEXT)");
        db.Exec("BEGIN");
        sqlite3_stmt* s = db.Prepare("INSERT INTO t VALUES(?,?)");
        for (long i = 0; i < rows; ++i) {
            std::string_view v = values.Value(i);
            sqlite3_bind_int(s, 1, static_cast<int>(i));
            // The length is passed because a view has no terminating zero. SQLITE_STATIC is enough
            // here, as the bytes belong to values, which outlives the statement.
            sqlite3_bind_text(s, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        db.Exec("COMMIT");
        // No ORDER BY is needed, because the sum of digests is the same in any order.
        s = db.Prepare("SELECT note FROM t");
        while (sqlite3_step(s) == SQLITE_ROW) {
            // The pointer belongs to SQLite and lasts only until the next step, so the digest is
            // taken at once.
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
            sqliteDigest += Digest(p, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        }
        sqlite3_finalize(s);
    });
    // A mismatch fails the case, so no times are returned for values that came back different.
    if (oursDigest != sqliteDigest) throw std::runtime_error("memo: values read back differ");
    sink = oursDigest;
    return r;
}

Registration memo({"memo", 100000, Memo});

} // namespace
} // namespace bench
