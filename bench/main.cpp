/*
 * Runs the registered benchmark cases one after another and prints a line for each that compares
 * its own time with SQLite's. Constructing a Registration appends a case to one shared list, which
 * main reads through Cases() after parsing the options. Seconds and Best are the timing helpers.
 * An exception from a case ends the run with status 1, and a bad command line gives 2.
 */
#include "bench/bench.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h> // mkdtemp

namespace bench {

namespace {
// The list is built on the first call, so a Registration constructed during static initialization
// in another source file still finds it ready.
std::vector<Case>& Registry() {
    static std::vector<Case> cases;
    return cases;
}
} // namespace

Registration::Registration(Case c) {
    Registry().push_back(std::move(c));
}
const std::vector<Case>& Cases() {
    return Registry();
}

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Calls fn three times in all and keeps the shortest time, so fn must be repeatable.
double Best(const std::function<void()>& fn) {
    double best = Seconds(fn);
    for (int i = 0; i < 2; ++i)
        best = std::min(best, Seconds(fn));
    return best;
}

} // namespace bench

int main(int argc, char** argv) {
    bench::Options options;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value fails the i + 1 test here and ends in the usage
        // message.
        if (a == "--records" && i + 1 < argc)
            options.records = std::atol(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            options.dir = argv[++i];
        else if (a == "--case" && i + 1 < argc)
            only.push_back(argv[++i]);
        else if (a == "--list") {
            for (auto& c : bench::Cases())
                std::printf("%s\n", c.name.c_str());
            return 0;
        } else {
            std::fprintf(
                stderr,
                "usage: kardilog-bench [--records N] [--case NAME]... [--dir DIR] [--list]\n");
            return 2;
        }
    }
    // The cases write into a folder of their own made inside the one given
    // (default: the system's temporary folder), emptied between cases and
    // removed at the end; nothing else in the given folder is touched.
    std::string parent = options.dir;
    if (parent.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        parent = tmp && *tmp ? tmp : "/tmp";
    }
    std::filesystem::create_directories(parent);
    std::string pattern = parent + "/kardilog-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data())) {
        std::fprintf(stderr, "kardilog-bench: cannot make a scratch folder in %s: %s\n",
                     parent.c_str(), std::strerror(errno));
        return 1;
    }
    options.dir = pattern;
    int status = 0;
    try {
        for (auto& c : bench::Cases()) {
            if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end())
                continue;
            // Zero, negative or non-numeric --records text (atol gives 0) selects the case's own
            // default.
            long n = options.records > 0 ? options.records : c.defaultRecords;
            for (auto& e : std::filesystem::directory_iterator(options.dir))
                std::filesystem::remove_all(e.path());
            bench::Result r = c.run(options, n);
            // Ours 0.5 s against SQLite's 2.0 s prints ratio=0.250; without a SQLite time it
            // prints 0.000.
            std::printf("%s ratio=%.3f ours=%.3fs sqlite=%.3fs", c.name.c_str(),
                        r.sqlite > 0 ? r.ours / r.sqlite : 0.0, r.ours, r.sqlite);
            if (r.oursPeakKb > 0)
                std::printf(" ours_rss=%.1fMB sqlite_rss=%.1fMB", r.oursPeakKb / 1024.0,
                            r.sqlitePeakKb / 1024.0);
            std::printf("\n");
            // Flushed per case, so finished results survive a crash in a later one even when
            // stdout is a pipe.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kardilog-bench: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(options.dir);
    return status;
}
