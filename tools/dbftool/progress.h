// A progress line on standard error for long runs (imports of many
// records), shown only when standard error is a terminal: scripts and logs
// that capture it see nothing.
#pragma once

#include <cstdio>
#include <unistd.h>

namespace dbftool {

class Progress {
  public:
    // `total` steps to come; runs shorter than `threshold` show nothing.
    Progress(const char* verb, long total, long threshold = 5000)
        : Verb(verb), Total(total), On(total >= threshold && ::isatty(2) == 1) {}
    ~Progress() { Done(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Step(long done) {
        Reached = done;
        if (On && done % 1000 == 0) Show(done);
    }
    // The last line stays on the terminal: the count reached.
    void Done() {
        if (!On) return;
        Show(Reached);
        std::fputc('\n', stderr);
        On = false;
    }

  private:
    void Show(long done) {
        std::fprintf(stderr, "\r%s %ld of %ld records (%ld%%)", Verb, done, Total,
                     Total ? done * 100 / Total : 100);
        std::fflush(stderr);
    }
    const char* Verb;
    long Total;
    long Reached = 0;
    bool On;
};

} // namespace dbftool
