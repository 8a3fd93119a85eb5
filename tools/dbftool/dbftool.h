// dbftool: a command-line tool over the engine. Each command lives in a file
// of its own (cmd_*.cpp) and registers itself here by a static Registration.
//
// Exit status: 0 success, 1 the engine raised (its message on stderr),
// 2 usage error (short usage text on stderr).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dbftool {

// Thrown by a command for wrong arguments; main prints the command's usage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A command's own "not found"-style failure: message on stderr, exit 1.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Command {
    std::string name;
    std::string usage; // one or more lines, starting with "dbftool NAME ..."
    std::function<int(const std::vector<std::string>& args)> run;
};

struct Registration {
    explicit Registration(Command command);
};

const std::vector<Command>& Commands();

// Writes to standard output; a write that fails (a full disk, a closed
// descriptor) raises Failure with the system's reason, so a long listing stops
// at the first lost line. main checks standard output again when the command
// is done: lost output never exits 0.
void WriteOut(std::string_view text);
// Flushes standard output: `rc`, or 1 with the reason on standard error when
// some output was lost. OutputFailed tells whether that happened.
int CheckedExit(int rc);
bool OutputFailed();

// Small argument helpers shared by the commands.
struct Args {
    std::vector<std::string> positional;
    // Options seen, in order; an option takes its value from the next word
    // when it is listed in `withValue`.
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string& name) const;
    std::string Value(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> Values(const std::string& name) const;
};

// Splits words into positional arguments and options ("--name" or
// "--name=value"); `withValue` lists the options that take the next word.
// Unknown options raise UsageError.
Args ParseArgs(const std::vector<std::string>& words, const std::vector<std::string>& flags,
               const std::vector<std::string>& withValue);

} // namespace dbftool
