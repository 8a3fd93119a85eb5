/*
 * Runs the command named by the first argument and turns its outcome into an exit status: 2 for
 * bad usage, 1 for a failure, otherwise what the command returned. Commands enter a shared
 * registry through Registration objects, and main looks them up by name. Common options are taken
 * out of the words first, and ParseArgs splits words into options and positional arguments. Failed
 * writes to standard output are remembered in outputError, so that CheckedExit can turn a seeming
 * success into status 1.
 */
#include "tools/dbftool/dbftool.h"

#include "platform/rtl/rtl_sysutils.h"
#include "tools/dbftool/table_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace dbftool {

namespace {
std::vector<Command>& Registry() {
    // Built on the first call, so a Registration constructed during static initialization finds it
    // ready whatever the order of the source files.
    static std::vector<Command> commands;
    return commands;
}
} // namespace

namespace {
// The reason of the first failed write to standard output, 0 while none failed.
int outputError = 0;

std::string OutputErrorText(int error) {
    return std::string("dbftool: cannot write to standard output: ") + std::strerror(error);
}
} // namespace

void WriteOut(std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return;
    // Only the first reason is kept. EIO stands in when errno is 0, because 0 in outputError means
    // that nothing failed.
    if (!outputError) outputError = errno ? errno : EIO;
    throw Failure(OutputErrorText(outputError));
}

// The exit status once standard output has been flushed: 1 with the system's
// reason when any of it did not reach its file.
bool OutputFailed() {
    return outputError != 0;
}

int CheckedExit(int rc) {
    // Cleared so that an old errno is not reported as the reason of this flush.
    errno = 0;
    bool flushed = std::fflush(stdout) == 0;
    // The flush alone is not enough: ferror also catches an earlier printf whose result nobody
    // looked at, and outputError a write that WriteOut saw fail.
    if (flushed && !std::ferror(stdout) && !outputError) return rc;
    if (!outputError) outputError = errno ? errno : EIO;
    // Keeps the message to one line on standard error when several calls meet the same failure.
    static bool reported = false;
    if (!reported) std::fprintf(stderr, "%s\n", OutputErrorText(outputError).c_str());
    reported = true;
    return 1;
}

Registration::Registration(Command command) {
    Registry().push_back(std::move(command));
}

const std::vector<Command>& Commands() {
    auto& r = Registry();
    // Registration order depends on how the program is linked, so the list is sorted by name at
    // each call. The sort moves the elements in place: references taken earlier may then name
    // another command.
    std::sort(r.begin(), r.end(),
              [](const Command& a, const Command& b) { return a.name < b.name; });
    return r;
}

bool Args::Has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](auto& o) { return o.first == name; });
}

std::string Args::Value(const std::string& name, const std::string& fallback) const {
    // Searched from the back, so the last one given wins: --x=1 --x=2 yields 2. Values keeps both,
    // in the order given.
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name) return it->second;
    return fallback;
}

std::vector<std::string> Args::Values(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& o : options)
        if (o.first == name) out.push_back(o.second);
    return out;
}

// Words are checked against two lists: flags, which take no value, and withValue, which need one.
// Options land in the result in the order given, repeats included, and a name in neither list
// raises UsageError.
Args ParseArgs(const std::vector<std::string>& words, const std::vector<std::string>& flags,
               const std::vector<std::string>& withValue) {
    Args a;
    bool onlyPositional = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A word needs "--" and at least one more character to be an option, so "-" and "-x" are
        // positional, as is what follows a "--".
        if (onlyPositional || w.size() < 3 || w.compare(0, 2, "--") != 0) {
            if (w == "--") {
                onlyPositional = true;
                continue;
            }
            a.positional.push_back(w);
            continue;
        }
        std::string name = w.substr(2), value;
        // Split at the first '=' only: --set=A=B gives the name "set" and the value "A=B".
        size_t eq = name.find('=');
        bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        bool takes = std::find(withValue.begin(), withValue.end(), name) != withValue.end();
        bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
        if (takes) {
            if (!inlineValue) {
                if (i + 1 >= words.size()) throw UsageError("option --" + name + " needs a value");
                // The next word is the value whatever it looks like, even if it starts with "--";
                // the increment keeps the loop from reading it again.
                value = words[++i];
            }
        } else if (!flag || inlineValue) {
            throw UsageError("unknown option --" + name);
        }
        a.options.emplace_back(name, value);
    }
    return a;
}

} // namespace dbftool

namespace {

// The tool's version; it moves with the table formats and commands it knows.
const char* kVersion = "1.1.0";

const char* kCommonOptions =
    "Every command also takes:\n"
    "  --code-page N  the code page of the tables' text (850, 1252, 65001 for UTF-8...),\n"
    "                 whatever they declare; without it a table's language driver\n"
    "                 decides, or for a table that declares none a .cpg file beside it\n"
    "                 (850, CP1252, UTF-8, ANSI 1252, ISO-8859-1...), else the ANSI code page.\n";

// Options every command takes; they are removed from the words the command sees.
void TakeCommonOptions(std::vector<std::string>& args) {
    // The index moves only past words that stay; after an erase the next word already sits at i.
    for (size_t i = 0; i < args.size();) {
        const std::string& w = args[i];
        // Words after "--" are left as they are for the command.
        if (w == "--") break;
        if (w == "--code-page") {
            if (i + 1 >= args.size()) throw dbftool::UsageError("option --code-page needs a value");
            dbftool::RequestedCodePage = dbftool::ParseCodePage(args[i + 1]);
            args.erase(args.begin() + static_cast<long>(i),
                       args.begin() + static_cast<long>(i) + 2);
        } else if (w.rfind("--code-page=", 0) == 0) {
            // 12 is the length of "--code-page=". If the option is repeated, the last one holds.
            dbftool::RequestedCodePage = dbftool::ParseCodePage(w.substr(12));
            args.erase(args.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void PrintOverview(std::FILE* out) {
    std::fprintf(out, "usage: dbftool COMMAND [ARGS]\n       dbftool --version\n\ncommands:\n");
    for (auto& c : dbftool::Commands()) {
        std::string first = c.usage.substr(0, c.usage.find('\n'));
        std::fprintf(out, "  %s\n", first.c_str());
    }
    std::fprintf(out, "\n%s\n'dbftool COMMAND --help' describes one command.\n", kCommonOptions);
}

} // namespace

int main(int argc, char** argv) {
    // A write past the file size limit fails with EFBIG, which the commands
    // report and undo, instead of killing the tool half-way through a write.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        PrintOverview(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--version") {
        std::printf("dbftool %s\n", kVersion);
        return dbftool::CheckedExit(0);
    }
    if (name == "--help" || name == "-h" || name == "help") {
        PrintOverview(stdout);
        return dbftool::CheckedExit(0);
    }
    const dbftool::Command* command = nullptr;
    for (auto& c : dbftool::Commands())
        if (c.name == name) command = &c;
    if (!command) {
        std::fprintf(stderr, "dbftool: unknown command '%s'\n", name.c_str());
        PrintOverview(stderr);
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // Looked for before any option is parsed, so help is shown even when the other words are
    // wrong.
    for (auto& a : args)
        if (a == "--help" || a == "-h") {
            std::printf("usage: %s\n%s", command->usage.c_str(), kCommonOptions);
            return dbftool::CheckedExit(0);
        }
    try {
        TakeCommonOptions(args);
        return dbftool::CheckedExit(command->run(args));
    } catch (const dbftool::UsageError& e) {
        std::fprintf(stderr, "dbftool %s: %s\nusage: %s\n", name.c_str(), e.what(),
                     command->usage.c_str());
        return 2;
    } catch (const std::exception& e) {
        // What was printed before the failure goes out first; a failure of
        // standard output itself is reported once.
        dbftool::CheckedExit(1);
        // CheckedExit has already given the reason, so the exception, which may be the very
        // Failure WriteOut raised, is not printed as well.
        if (dbftool::OutputFailed()) return 1;
        // The platform's file errors carry its own (French) text: the tool
        // speaks English.
        if (const auto* open = dynamic_cast<const rtl::EFOpenError*>(&e);
            open && !open->FileName().empty())
            std::fprintf(stderr, "Cannot open \"%s\": %s.\n", open->FileName().c_str(),
                         open->Reason().c_str());
        else
            std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
