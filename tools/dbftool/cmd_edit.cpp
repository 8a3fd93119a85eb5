// The editing commands. Each opens the table shared, as a table object does by
// default, so several of them (and other programs) can work on one table at
// once; records are changed under the record locks.
//   dbftool import FILE CSV|- [--ndx FILE.ndx]... [--sync]
//   dbftool set FILE RECNO NAME=VALUE... [--ndx FILE.ndx]... [--sync]
//   dbftool delete FILE RECNO...     dbftool recall FILE RECNO...   (also --ndx)
// The production index is always kept current; NDX files only when named.
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_classes.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/index_io.h"
#include "tools/dbftool/key_spill.h"
#include "tools/dbftool/progress.h"
#include "tools/dbftool/table_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace dbftool {
namespace {

using namespace dbf;

// Auto-increment fields take their values from the table's counter, on
// append only: a value given for one is refused, never silently dropped.
void RefuseAutoIncrement(TDbfFile& table, int index, const std::string& value) {
    // An empty value passes, so a CSV file may still have a column for an auto-increment field as
    // long as its cells are blank, and NAME= is accepted by set for the same reason.
    const TDbfFieldDef& def = table.FieldDefs().Items(index);
    if (def.NativeFieldType() == '+' && !value.empty())
        throw Failure("Field \"" + def.FieldName +
                      "\" is an auto-increment field: the table gives its values.");
}

// --wait SECONDS: how long set, delete and recall wait for a record that
// another program holds locked (a few seconds unless said).
void ApplyWait(TDbfFile& table, const Args& a) {
    std::string text = a.Value("wait", "5");
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // An empty text is tested by itself because strtod leaves *end at the terminating zero there,
    // as it does after a whole number. The negated comparison refuses NaN along with negative
    // numbers, and *end catches trailing characters as in "5s".
    if (text.empty() || *end || !(seconds >= 0) || seconds > 86400)
        throw UsageError("--wait needs a number of seconds, got '" + text + "'");
    // The wait is passed in milliseconds, rounded to the nearest: 0.25 gives 250 and 0.0006 gives
    // 1. The limit of 86400 seconds becomes 86400000, which still fits an int32_t.
    table.SetRecordLockWait(static_cast<int32_t>(seconds * 1000 + 0.5));
}

// The key spaces an input's lines must not repeat a key in: every primary
// tag, and every unique NDX file named (which would otherwise drop the second
// key silently). Each line checks its NDX keys before the tags are asked and
// its primary keys after, so a line that breaks both reports the NDX file.
struct KeySpace {
    TIndexFile* File;
    int32_t Tag; // the tag of a primary space; -1 for an NDX file
};

std::vector<KeySpace> KeySpaces(TDbfFile& t, const std::vector<TIndexFile*>& ndx) {
    std::vector<KeySpace> spaces;
    for (TIndexFile* f : ndx)
        if (f->UniqueMode() != 0) spaces.push_back({f, -1});
    for (auto& attached : t.IndexFiles()) {
        TIndexFile* f = AsIndexFile(attached.get());
        int32_t selected = f->SelectedTag();
        for (int32_t i = 0; i < f->TagCount(); ++i) {
            f->SelectTag(i);
            if (f->SelectedTag() != i || f->UniqueMode() != 2 || f->KeyLength() <= 0) continue;
            spaces.push_back({f, i});
        }
        f->SelectTag(selected);
    }
    return spaces;
}

// Adds the keys of `record` in the spaces of one kind (NDX or primary).
void AddKeys(KeySpill& spill, const std::vector<KeySpace>& spaces, bool primary,
             const uint8_t* record, long line) {
    for (size_t k = 0; k < spaces.size(); ++k) {
        const KeySpace& s = spaces[k];
        if ((s.Tag >= 0) != primary) continue;
        int32_t selected = s.File->SelectedTag();
        if (primary) s.File->SelectTag(s.Tag);
        const uint8_t* key = s.File->BuildKey(record);
        spill.Add(static_cast<uint32_t>(k),
                  std::string_view(reinterpret_cast<const char*>(key),
                                   static_cast<size_t>(s.File->KeyLength())),
                  line);
        if (primary) s.File->SelectTag(selected);
    }
}

std::string RepeatText(const KeySpace& s, const KeySpill::Repeat& r) {
    const std::string where = "Line " + std::to_string(r.Line) + ": ";
    if (s.Tag < 0)
        return where + "the key is given twice for the unique index \"" + s.File->FileName() + "\"";
    int32_t selected = s.File->SelectedTag();
    s.File->SelectTag(s.Tag);
    std::string tag = s.File->TagName();
    s.File->SelectTag(selected);
    return where + "Key violation. (Key already present in file).\r\nIndex: " + tag +
           "\r\nThe key repeats line " + std::to_string(r.FirstLine) + ".";
}

// A digest of the values of every line, so that the appending pass knows it
// read the very lines the checking pass checked (a file changed in between
// is refused before anything is kept).
struct LinesDigest {
    uint64_t Value = 1469598103934665603ull;
    void Add(long line, const std::vector<std::string>& values) {
        Mix(std::to_string(line));
        for (const std::string& v : values)
            Mix(v);
    }
    void Mix(const std::string& text) {
        for (unsigned char c : text)
            Value = (Value ^ c) * 1099511628211ull;
        Value = (Value ^ 0xFF) * 1099511628211ull; // the end of a value
    }
};

// Standard input is read twice through a copy in the temporary folder, gone
// with the process.
std::FILE* CopyOfStandardInput() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/dbftool-import-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw Failure(std::string("Cannot make a temporary file: ") + std::strerror(errno));
    ::unlink(path.c_str());
    std::FILE* copy = ::fdopen(fd, "w+b");
    if (!copy) {
        ::close(fd);
        throw Failure(std::string("Cannot make a temporary file: ") + std::strerror(errno));
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::cin.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const size_t got = static_cast<size_t>(std::cin.gcount());
        if (got > 0 && std::fwrite(buffer.data(), 1, got, copy) != got) {
            std::fclose(copy);
            throw Failure(std::string("Cannot copy the input to a temporary file: ") +
                          std::strerror(errno));
        }
        if (got < buffer.size()) break;
    }
    if (std::fflush(copy) != 0) {
        std::fclose(copy);
        throw Failure(std::string("Cannot copy the input to a temporary file: ") +
                      std::strerror(errno));
    }
    return copy;
}

// Tags are filled in bulk at the end when the import is not small beside
// the table (a few lines into a long table keep each key's own insertion).
constexpr long kBulkShare = 8;

int Import(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"sync"}, {"ndx"});
    if (a.positional.size() != 2) throw UsageError("a table file and a CSV file (or -) expected");
    const std::string input = a.positional[1];
    if (input != "-" && !std::ifstream(input, std::ios::binary))
        throw Failure("Cannot read \"" + input + "\".");
    // The input is read twice: the first pass checks every line, the second
    // appends, so that no line is held in memory.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stdinCopy(nullptr, std::fclose);
    std::string source = input;
    if (input == "-") {
        stdinCopy.reset(CopyOfStandardInput());
        source = "/proc/self/fd/" + std::to_string(::fileno(stdinCopy.get()));
    }
    // Nobody else has the table open: it is held deny-write for the run;
    // otherwise it is shared, each record appended as other writers do.
    std::unique_ptr<TDbfFile> t;
    try {
        t = OpenTable(a.positional[0], faExclusiveOpen);
    } catch (const rtl::EFOpenError&) {
        t = OpenTable(a.positional[0], faSharedOpen);
    }
    const bool exclusive = !t->ModeShared();
    t->SetDurable(a.Has("sync"));
    std::ifstream file(source, std::ios::binary);
    if (!file) throw Failure("Cannot read \"" + input + "\".");
    CsvReader csv(file);
    std::vector<TIndexFile*> ndx = AttachNdxFiles(*t, a);
    std::vector<std::string> header;
    if (!csv.Next(header)) throw Failure("The CSV input is empty.");
    std::vector<int> columns;
    for (auto& name : header) {
        int index = FieldIndex(*t, name);
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == index)
                throw Failure("Line 1: the field \"" + name + "\" is named twice (\"" + header[i] +
                              "\").");
        columns.push_back(index);
    }
    const std::streampos bodyStart = file.tellg();
    const long bodyLine = csv.StartLine() + 1;

    // First pass: every line is checked before the first record is
    // appended, so a bad value or a key violation anywhere (against the tags,
    // or between two lines of the input) leaves the table as it was. The keys
    // two lines must not share go to a spill file; which fault the input
    // meets first (the one reported) is found when the pass ends.
    const std::vector<KeySpace> spaces = KeySpaces(*t, ndx);
    KeySpill spill;
    LinesDigest checked;
    long rows = 0;
    std::string fault; // the first fault of the lines themselves
    long faultLine = 0;
    int faultStage = 0; // 0 before the NDX keys of its line, 2 after them
    std::vector<std::string> values;
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    for (;;) {
        try {
            if (!csv.Next(values)) break;
        } catch (const Failure& e) {
            fault = e.what();
            faultLine = csv.StartLine();
            break;
        }
        const long line = csv.StartLine();
        // An empty line is no record; an empty quoted value ("") is one.
        if (csv.BlankLine()) continue;
        const std::string where = "Line " + std::to_string(line) + ": ";
        faultLine = line;
        faultStage = 0;
        try {
            if (values.size() != columns.size())
                throw Failure(std::to_string(values.size()) + " values for " +
                              std::to_string(columns.size()) + " fields.");
            t->BlankRecord(record.data());
            for (size_t i = 0; i < columns.size(); ++i) {
                RefuseAutoIncrement(*t, columns[i], values[i]);
                SetFieldText(*t, columns[i], values[i], record.data(), false);
            }
            RequireUniqueNdxKeys(ndx, record.data(), 0);
            AddKeys(spill, spaces, false, record.data(), line);
            faultStage = 2;
            for (auto& f : t->IndexFiles())
                if (f->InsertWouldViolate(record.data())) f->RaiseKeyViolation(0, record.data());
        } catch (const std::exception& e) {
            fault = where + e.what();
            break;
        }
        AddKeys(spill, spaces, true, record.data(), line);
        checked.Add(line, values);
        ++rows;
    }
    // A key the lines repeat before the fault (or the NDX key of the fault's
    // own line, checked before the tags) comes first.
    auto rank = [&](uint32_t space) { return spaces[space].Tag < 0 ? 1 : 3; };
    if (auto repeat = spill.FirstRepeat(rank)) {
        if (fault.empty() || repeat->Line < faultLine ||
            (repeat->Line == faultLine && rank(repeat->Space) < faultStage))
            throw Failure(RepeatText(spaces[repeat->Space], *repeat));
    }
    if (!fault.empty()) throw Failure(fault);

    // Second pass: the same lines again, appended. A failure while appending
    // (a full disk, a key another process took in the meantime) takes back
    // every record this import appended.
    file.clear();
    file.seekg(bodyStart);
    CsvReader again(file, bodyLine);
    const bool bulk = exclusive && !t->IndexFiles().empty() && rows > 0 &&
                      rows * kBulkShare >= t->RecordCount() && AllTagsInOwnForms(*t);
    long count = 0;  // records appended
    long filled = 0; // records handed to the table
    long line = 0;
    LinesDigest read;
    Progress progress("imported", rows);
    bool takenBack = true;
    try {
        // A kill part-way leaves a mark the next opener for writing takes
        // the import back by.
        t->ImportRecords(
            [&](uint8_t* rec) {
                // Called again: the record handed before is in the table.
                count = filled;
                if (count > 0) progress.Step(count);
                for (;;) {
                    if (!again.Next(values)) {
                        line = 0;
                        if (read.Value != checked.Value || count != rows)
                            throw Failure("The input changed while it was imported.");
                        return false;
                    }
                    if (!again.BlankLine()) break;
                }
                line = again.StartLine();
                read.Add(line, values);
                if (values.size() != columns.size() || filled >= rows)
                    throw Failure("The input changed while it was imported.");
                t->BlankRecord(rec);
                for (size_t i = 0; i < columns.size(); ++i)
                    SetFieldText(*t, columns[i], values[i], rec);
                ++filled;
                return true;
            },
            bulk, &takenBack);
        progress.Done();
        t->CloseTable();
    } catch (const std::exception& e) {
        const std::string reason = WriteErrorText(e);
        const std::string undo =
            takenBack ? " Nothing was imported."
                      : " Taking back the " + std::to_string(count) +
                            " records appended failed too; run dbftool check --repair.";
        try {
            t->CloseTable();
        } catch (const std::exception&) {
        }
        throw Failure("Line " + std::to_string(line) + ":" + undo + " " + reason);
    }
    // The records are in the table now: an output that cannot take their
    // count (a full disk, /dev/full) is reported as such, never as a failed
    // import, which would invite running it again.
    const std::string counted = std::to_string(count) + "\n";
    errno = 0;
    if (std::fflush(stdout) != 0 ||
        ::write(STDOUT_FILENO, counted.data(), counted.size()) != ssize_t(counted.size())) {
        const int err = errno ? errno : EIO;
        std::clearerr(stdout);
        std::fprintf(stderr,
                     "dbftool: the %ld records were imported, but standard output cannot take "
                     "their count: %s\n",
                     count, std::strerror(err));
        return 1;
    }
    return 0;
}

// Record number, field names and the form of each assignment are checked before the lock is taken,
// so a mistyped argument never holds up other programs. The record is then locked, tried on a
// copy, filled and saved.
int Set(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"sync"}, {"ndx", "wait"});
    if (a.positional.size() < 3)
        throw UsageError("a table file, a record number and NAME=VALUE expected");
    auto t = OpenTable(a.positional[0], faSharedOpen);
    t->SetDurable(a.Has("sync"));
    std::vector<TIndexFile*> ndx = AttachNdxFiles(*t, a);
    ApplyWait(*t, a);
    int32_t n = RecordNumber(*t, a.positional[1]);
    std::vector<std::pair<int, std::string>> changes;
    for (size_t i = 2; i < a.positional.size(); ++i) {
        const std::string& w = a.positional[i];
        // Splits at the first equals sign: NOTE=a=b sets NOTE to "a=b", and NOTE= gives an empty
        // value. A word that starts with the sign has no field name and is refused.
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("expected NAME=VALUE, got '" + w + "'");
        changes.emplace_back(FieldIndex(*t, w.substr(0, eq)), w.substr(eq + 1));
        RefuseAutoIncrement(*t, changes.back().first, changes.back().second);
    }
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    // Fills the buffer as well as locking, so the changes below start from the record as it stands
    // under the lock, and fields not named keep what they hold.
    t->LockForEdit(n, record.data());
    try {
        // All assignments are tried on a copy, again with the false of a trial, and its unique NDX
        // keys are checked before the real record is touched. A bad third value therefore stops
        // the command before the first is applied.
        std::vector<uint8_t> check = record;
        for (auto& [index, value] : changes)
            SetFieldText(*t, index, value, check.data(), false);
        // Passing n identifies the record being edited, which may already own the key it is
        // checked for.
        RequireUniqueNdxKeys(ndx, check.data(), n);
        for (auto& [index, value] : changes)
            SetFieldText(*t, index, value, record.data());
    } catch (...) {
        // Between the lock and SaveEdited nothing else gives the lock back, so an exception has to
        // do it before it travels on.
        t->ReleasePageLock(n);
        throw;
    }
    t->SaveEdited(n, record.data());
    t->CloseTable();
    return 0;
}

// Serves delete and recall, which differ in the first byte of the record and in the NotifyDeleted
// call. Numbers are all parsed before the first lock, but records are then saved one by one: an
// error at the third leaves the first two changed.
int Mark(const std::vector<std::string>& words, bool erase) {
    Args a = ParseArgs(words, {}, {"ndx", "wait"});
    if (a.positional.size() < 2) throw UsageError("a table file and record numbers expected");
    auto t = OpenTable(a.positional[0], faSharedOpen);
    AttachNdxFiles(*t, a); // kept current by the record operations
    ApplyWait(*t, a);
    std::vector<int32_t> numbers;
    for (size_t i = 1; i < a.positional.size(); ++i)
        numbers.push_back(RecordNumber(*t, a.positional[i]));
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    for (int32_t n : numbers) {
        t->LockForEdit(n, record.data());
        record[0] = erase ? '*' : ' ';
        // Called only when deleting, while the record is still locked and before it is written
        // back.
        if (erase) t->NotifyDeleted(n, record.data());
        t->SaveEdited(n, record.data());
    }
    t->CloseTable();
    return 0;
}

Registration
    importReg({"import",
               "dbftool import FILE CSV|- [--ndx FILE.ndx]... [--sync]\n"
               "  Appends one record per CSV line (from a file or standard input; UTF-8,\n"
               "  a byte-order mark is skipped). The header line names the fields, each at\n"
               "  most once, any subset in any order; an empty line is skipped, a line \"\"\n"
               "  is a record. Values are written as dump prints them and stored exactly:\n"
               "  numbers digit for digit (a number with more decimals than its field is\n"
               "  refused, never rounded; so is one too wide), dates YYYY-MM-DD, date-times\n"
               "  YYYY-MM-DDTHH:MM:SS, logicals T t Y y or F f N n; an empty value is\n"
               "  blank; text the table's code page cannot hold is refused. Every line is\n"
               "  checked first: one bad value or key violation (against the tags or\n"
               "  between two lines) and nothing is appended; a failure while appending\n"
               "  (a full disk) takes back what was appended and says why. Prints the\n"
               "  number appended. The production index and the NDX files named are kept\n"
               "  current; a key that a unique NDX file holds already is refused. --sync\n"
               "  makes each record durable before the next one.",
               Import});
// The 5 seconds in this text repeat the default in ApplyWait; the two must be changed together.
Registration setReg({"set",
                     "dbftool set FILE RECNO NAME=VALUE... [--ndx FILE.ndx]... [--sync]\n"
                     "                     [--wait SECONDS]\n"
                     "  Locks the record, changes the fields and writes it back, keeping the\n"
                     "  production index and the NDX files named current. --sync makes the\n"
                     "  change durable before the command ends. A record another program\n"
                     "  holds locked is waited for up to --wait seconds (5 unless given; 0\n"
                     "  fails at once), then \"Record locked.\".",
                     Set});
// The lambda fixes the flag, because a handler receives only the words while Mark also needs to
// know the direction.
Registration deleteReg({"delete",
                        "dbftool delete FILE RECNO... [--ndx FILE.ndx]... [--wait SECONDS]\n"
                        "  Marks the records deleted (--wait as for set).",
                        [](const std::vector<std::string>& w) { return Mark(w, true); }});
Registration recallReg({"recall",
                        "dbftool recall FILE RECNO... [--ndx FILE.ndx]... [--wait SECONDS]\n"
                        "  Clears the records' deletion mark (--wait as for set).",
                        [](const std::vector<std::string>& w) { return Mark(w, false); }});

} // namespace
} // namespace dbftool
