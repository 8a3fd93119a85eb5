// `import`: a CSV file of logbook measurements (DATE, HEURE, PAS, PAD, POULS)
// appended by `dbftool import` to a table whose production index holds the
// DATE tag, against the sqlite3 program's `.import` into a table with an
// index on its date column. Both run as whole processes, started here and
// timed from start to exit; each one's peak resident memory is taken from
// the system's account of the child (getrusage through wait4).
#include "bench/bench.h"
#include "bench/sqlite_util.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "tools/kardilog-init/measurement_table.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

using namespace dbf;

// Runs `argv` with standard output sent to /dev/null; the seconds it took
// and its peak resident set in kilobytes. Raises when it fails.
std::pair<double, long> RunProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + std::string(" failed"));
    return {seconds, usage.ru_maxrss};
}

void WriteCsv(const std::string& path, long rows) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fputs("DATE,HEURE,PAS,PAD,POULS\n", f);
    for (long i = 0; i < rows; ++i) {
        // Dates over thirty years in an order that is not that of the file.
        long day = (i * 7919) % 10957;
        int year = 1995 + int(day / 365), yday = int(day % 365);
        int month = 1 + yday / 31 % 12, mday = 1 + yday % 28;
        std::fprintf(f, "%04d-%02d-%02d,%02ld:%02ld:00,%ld,%ld,%ld\n", year, month, mday,
                     6 + i % 14, i % 60, 100 + i % 80, 60 + i % 40, 50 + i % 50);
    }
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

Result Import(const Options& o, long rows) {
    const std::string csv = o.dir + "/import.csv";
    WriteCsv(csv, rows);
    const std::string path = o.dir + "/import.dbf";
    kardilog::CreateMeasurementTable(&IndexLayer(), path);
    const std::string db = o.dir + "/import.sqlite";
    {
        SqliteDb s(db);
        s.Exec("CREATE TABLE m(date TEXT, heure TEXT, pas INTEGER, pad INTEGER, pouls INTEGER)");
        s.Exec("CREATE INDEX mdate ON m(date)");
    }
    auto [ours, oursKb] = RunProcess({KARDILOG_DBFTOOL, "import", path, csv});
    auto [theirs, theirsKb] =
        RunProcess({"/usr/bin/sqlite3", "-cmd", "PRAGMA journal_mode=OFF", "-cmd",
                    "PRAGMA synchronous=OFF", db, ".import --csv --skip 1 " + csv + " m"});
    {
        TDbfFile t(&IndexLayer());
        t.AssignFileName(path);
        t.SetMode(faReadOnly);
        t.OpenTable();
        if (t.RecordCount() != rows) throw std::runtime_error("import: wrong record count");
    }
    Result r;
    r.ours = ours;
    r.sqlite = theirs;
    r.oursPeakKb = oursKb;
    r.sqlitePeakKb = theirsKb;
    return r;
}

Registration import({"import", 1000000, Import});

} // namespace
} // namespace bench
