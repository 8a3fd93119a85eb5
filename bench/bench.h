// The benchmark program: each case runs the same work through this engine and
// through SQLite (a database file on the same disk, journal_mode=OFF,
// synchronous=OFF) in one run, and prints
//     CASE ratio=R ours=Xs sqlite=Ys
// with R = ours / SQLite. Cases register themselves from their own files.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Options {
    long records = 0; // 0: the case's own default
    std::string dir;  // scratch folder of this run, made and removed by the program
};

struct Result {
    double ours = 0;   // seconds
    double sqlite = 0; // seconds
    // Cases that run each side as a process of its own: peak resident memory
    // of each, in kilobytes (0: not measured).
    long oursPeakKb = 0;
    long sqlitePeakKb = 0;
};

struct Case {
    std::string name;
    long defaultRecords;
    std::function<Result(const Options&, long records)> run;
};

struct Registration {
    explicit Registration(Case c);
};

const std::vector<Case>& Cases();

// Wall-clock seconds of fn().
double Seconds(const std::function<void()>& fn);

// The shortest of three runs of fn(): the machine may be shared, and a pass
// over a million records is short enough for another process to blur one run.
double Best(const std::function<void()>& fn);

} // namespace bench
