// The editing commands. Each opens the table shared, as a table object does by
// default, so several of them (and other programs) can work on one table at
// once; records are changed under the record locks.
//   dbftool import FILE CSV|- [--ndx FILE.ndx]... [--sync]
//   dbftool set FILE RECNO NAME=VALUE... [--ndx FILE.ndx]... [--sync]
//   dbftool delete FILE RECNO...     dbftool recall FILE RECNO...   (also --ndx)
// The production index is always kept current; NDX files only when named.
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_classes.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/index_io.h"
#include "tools/dbftool/progress.h"
#include "tools/dbftool/table_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace dbftool {
namespace {

using namespace dbf;

// Auto-increment fields take their values from the table's counter, on
// append only: a value given for one is refused, never silently dropped.
void RefuseAutoIncrement(TDbfFile& table, int index, const std::string& value) {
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
    if (text.empty() || *end || !(seconds >= 0) || seconds > 86400)
        throw UsageError("--wait needs a number of seconds, got '" + text + "'");
    table.SetRecordLockWait(static_cast<int32_t>(seconds * 1000 + 0.5));
}

// The key of every primary tag, for finding two lines of one input that
// would collide with each other.
std::vector<std::string> PrimaryKeys(TDbfFile& t, const uint8_t* record) {
    std::vector<std::string> keys;
    for (auto& attached : t.IndexFiles()) {
        TIndexFile* f = AsIndexFile(attached.get());
        int32_t selected = f->SelectedTag();
        for (int32_t i = 0; i < f->TagCount(); ++i) {
            f->SelectTag(i);
            if (f->SelectedTag() != i || f->UniqueMode() != 2 || f->KeyLength() <= 0) continue;
            const uint8_t* key = f->BuildKey(record);
            keys.push_back(f->FileName() + '\n' + f->TagName() + '\n' +
                           std::string(reinterpret_cast<const char*>(key), size_t(f->KeyLength())));
        }
        f->SelectTag(selected);
    }
    return keys;
}

int Import(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"sync"}, {"ndx"});
    if (a.positional.size() != 2) throw UsageError("a table file and a CSV file (or -) expected");
    std::ifstream file;
    std::istream* in = &std::cin;
    if (a.positional[1] != "-") {
        file.open(a.positional[1], std::ios::binary);
        if (!file) throw Failure("Cannot read \"" + a.positional[1] + "\".");
        in = &file;
    }
    auto t = OpenTable(a.positional[0], faSharedOpen);
    t->SetDurable(a.Has("sync"));
    CsvReader csv(*in);
    std::vector<TIndexFile*> ndx = AttachNdxFiles(*t, a);
    std::vector<std::set<std::string>> ndxKeys(ndx.size()); // keys of this input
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

    // Every line is checked before the first record is appended, so a bad
    // value or a key violation anywhere (against the tags, or between two
    // lines of the input) leaves the table as it was.
    std::vector<std::vector<std::string>> lines;
    std::vector<long> lineNumbers;
    std::map<std::string, long> keysSeen;
    std::vector<std::string> values;
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    while (csv.Next(values)) {
        const long line = csv.StartLine();
        // An empty line is no record; an empty quoted value ("") is one.
        if (csv.BlankLine()) continue;
        const std::string where = "Line " + std::to_string(line) + ": ";
        if (values.size() != columns.size())
            throw Failure(where + std::to_string(values.size()) + " values for " +
                          std::to_string(columns.size()) + " fields.");
        t->BlankRecord(record.data());
        try {
            for (size_t i = 0; i < columns.size(); ++i) {
                RefuseAutoIncrement(*t, columns[i], values[i]);
                SetFieldText(*t, columns[i], values[i], record.data(), false);
            }
            RequireUniqueNdxKeys(ndx, record.data(), 0);
            for (size_t k = 0; k < ndx.size(); ++k) {
                if (ndx[k]->UniqueMode() == 0) continue;
                const char* key = reinterpret_cast<const char*>(ndx[k]->BuildKey(record.data()));
                if (!ndxKeys[k].emplace(key, static_cast<size_t>(ndx[k]->KeyLength())).second)
                    throw Failure("the key is given twice for the unique index \"" +
                                  ndx[k]->FileName() + "\"");
            }
            for (auto& f : t->IndexFiles())
                if (f->InsertWouldViolate(record.data())) f->RaiseKeyViolation(0, record.data());
        } catch (const std::exception& e) {
            throw Failure(where + e.what());
        }
        for (std::string& key : PrimaryKeys(*t, record.data())) {
            auto [it, fresh] = keysSeen.emplace(std::move(key), line);
            if (!fresh)
                throw Failure(where + "Key violation. (Key already present in file).\r\nIndex: " +
                              it->first.substr(it->first.find('\n') + 1,
                                               it->first.rfind('\n') - it->first.find('\n') - 1) +
                              "\r\nThe key repeats line " + std::to_string(it->second) + ".");
        }
        lines.push_back(values);
        lineNumbers.push_back(line);
    }
    // A failure while appending (a full disk, a key another process took in
    // the meantime) takes back every record this import appended.
    std::vector<int32_t> appended;
    size_t at = 0;
    Progress progress("imported", static_cast<long>(lines.size()));
    try {
        // A kill part-way leaves a mark the next opener for writing takes
        // the import back by.
        t->BeginImport();
        for (; at < lines.size(); ++at) {
            t->BlankRecord(record.data());
            for (size_t i = 0; i < columns.size(); ++i)
                SetFieldText(*t, columns[i], lines[at][i], record.data());
            if (t->MemoFile() && t->MemoFile()->HasWriteError()) {
                t->MemoFile()->ClearWriteError();
                throw EDbfWriteError(STRING_WRITE_ERROR);
            }
            appended.push_back(t->AppendRecord(record.data()));
            progress.Step(static_cast<long>(appended.size()));
        }
        progress.Done();
        t->FinishImport();
        t->CloseTable();
    } catch (const std::exception& e) {
        std::string reason = WriteErrorText(e);
        std::string undo = " Nothing was imported.";
        try {
            t->RemoveAppended(appended);
            t->FinishImport();
        } catch (const std::exception&) {
            undo = " Taking back the " + std::to_string(appended.size()) +
                   " records appended failed too; run dbftool check --repair.";
        }
        try {
            t->CloseTable();
        } catch (const std::exception&) {
        }
        throw Failure("Line " + std::to_string(at < lineNumbers.size() ? lineNumbers[at] : 0) +
                      ":" + undo + " " + reason);
    }
    // The records are in the table now: an output that cannot take their
    // count (a full disk, /dev/full) is reported as such, never as a failed
    // import, which would invite running it again.
    const std::string count = std::to_string(appended.size()) + "\n";
    errno = 0;
    if (std::fflush(stdout) != 0 ||
        ::write(STDOUT_FILENO, count.data(), count.size()) != ssize_t(count.size())) {
        const int err = errno ? errno : EIO;
        std::clearerr(stdout);
        std::fprintf(stderr,
                     "dbftool: the %zu records were imported, but standard output cannot take "
                     "their count: %s\n",
                     appended.size(), std::strerror(err));
        return 1;
    }
    return 0;
}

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
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("expected NAME=VALUE, got '" + w + "'");
        changes.emplace_back(FieldIndex(*t, w.substr(0, eq)), w.substr(eq + 1));
        RefuseAutoIncrement(*t, changes.back().first, changes.back().second);
    }
    std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
    t->LockForEdit(n, record.data());
    try {
        std::vector<uint8_t> check = record;
        for (auto& [index, value] : changes)
            SetFieldText(*t, index, value, check.data(), false);
        RequireUniqueNdxKeys(ndx, check.data(), n);
        for (auto& [index, value] : changes)
            SetFieldText(*t, index, value, record.data());
    } catch (...) {
        t->ReleasePageLock(n);
        throw;
    }
    t->SaveEdited(n, record.data());
    t->CloseTable();
    return 0;
}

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
Registration setReg({"set",
                     "dbftool set FILE RECNO NAME=VALUE... [--ndx FILE.ndx]... [--sync]\n"
                     "                     [--wait SECONDS]\n"
                     "  Locks the record, changes the fields and writes it back, keeping the\n"
                     "  production index and the NDX files named current. --sync makes the\n"
                     "  change durable before the command ends. A record another program\n"
                     "  holds locked is waited for up to --wait seconds (5 unless given; 0\n"
                     "  fails at once), then \"Record locked.\".",
                     Set});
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
