// Index commands:
//   dbftool tags FILE [--ndx FILE.ndx]...
//   dbftool index FILE --tag NAME --expr EXPR [--unique|--primary] [--descending]
//   dbftool index FILE --ndx FILE.ndx --expr EXPR [--unique] [--descending]
//   dbftool seek FILE --order TAG KEY [--nearest]      (or --ndx FILE.ndx)
//   dbftool check FILE [--ndx FILE.ndx]...
//   dbftool index FILE --drop TAG
//   dbftool reindex FILE [--ndx FILE.ndx]...
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxfile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/nls/nls.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/index_io.h"
#include "tools/dbftool/table_io.h"

#include <cstdio>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

// Prints one line for a tag. DescribeTag takes the name, but KeyType and KeyLength speak of the
// tag selected in `f`, so the caller selects it first. Name and expression are stored in the
// table's code page and are converted to UTF-8 for output. A key type of 0 is shown as '?'.
void PrintTag(TDbfFile& t, TIndexFile& f, const std::string& name) {
    std::string expr;
    TIndexOptions options = 0;
    f.DescribeTag(name, expr, options);
    std::string flags;
    if (options & ixDescending) flags += " descending";
    if (options & ixUnique) flags += " unique";
    if (options & ixPrimary) flags += " primary";
    std::printf("%-10s %-30s %c %3d%s\n", nls::ToUtf8(t.CodePage(), name).c_str(),
                nls::ToUtf8(t.CodePage(), expr).c_str(), f.KeyType() ? f.KeyType() : '?',
                f.KeyLength(), flags.c_str());
}

// The production index comes first, then the NDX files in the order they were given. A table with
// neither prints nothing and still returns 0, because having no index is not an error here.
int Tags(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {}, {"ndx"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    auto t = OpenTable(a.positional[0], faReadOnly);
    if (TIndexFile* f = AsIndexFile(t->ProductionIndex())) {
        for (const std::string& name : f->TagNames()) {
            // PrintTag reads the type and length of the selected tag. Without this step every line
            // would show those of whichever tag was selected before.
            f->SelectTagByName(name);
            PrintTag(*t, *f, name);
        }
    }
    for (const std::string& path : a.Values("ndx")) {
        // AttachNdx returns with tag 0 selected, so the file can be printed at once. The file name
        // stands in the column where a production tag shows its name.
        TIndexFile& f = AttachNdx(*t, path);
        PrintTag(*t, f, rtl::ExtractFileName(path));
    }
    return 0;
}

// Creates, replaces or drops an index. Contradicting options are refused before the table is
// opened. The tag name and the file extension are checked after that, but still before
// AttachIndex, so a usage error changes no index.
int Index(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"unique", "primary", "descending"}, {"tag", "ndx", "expr", "drop"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    // Dropping is handled first and returns on its own, so the checks further down may take it for
    // granted that an index is to be built.
    if (a.Has("drop")) {
        if (a.Has("tag") || a.Has("ndx") || a.Has("expr") || a.Has("unique") || a.Has("primary") ||
            a.Has("descending"))
            throw UsageError("--drop TAG takes no other option");
        auto t = OpenTable(a.positional[0], faSharedOpen);
        std::string tag = nls::FromUtf8(t->CodePage(), a.Value("drop"));
        // Called for its checks: it raises Failure when there is no production index or no such
        // tag, before DropTag is reached. The reference it returns is not needed.
        SelectProductionTag(*t, tag);
        t->DropTag(tag);
        t->CloseTable();
        return 0;
    }
    // The two are equal both when each is given and when neither is, so one comparison refuses
    // both cases.
    if (a.Has("tag") == a.Has("ndx")) throw UsageError("give either --tag NAME or --ndx FILE.ndx");
    // An empty expression is refused as well as an absent one. AttachNdx passes an empty
    // expression to AttachIndex to open a file that already exists, so it cannot describe a new
    // index.
    if (!a.Has("expr") || a.Value("expr").empty()) throw UsageError("--expr EXPR is required");
    if (a.Has("unique") && a.Has("primary"))
        throw UsageError("--unique and --primary exclude each other");
    if (a.Has("ndx") && a.Has("primary")) throw UsageError("an NDX file has no primary keys");
    TIndexOptions options = 0;
    if (a.Has("unique")) options |= ixUnique;
    if (a.Has("primary")) options |= ixPrimary;
    if (a.Has("descending")) options |= ixDescending;
    auto t = OpenTable(a.positional[0], faSharedOpen);
    // The conversion has to wait until the table is open, because only then is its code page
    // known.
    std::string expr = nls::FromUtf8(t->CodePage(), a.Value("expr"));
    if (a.Has("tag")) {
        std::string tag = nls::FromUtf8(t->CodePage(), a.Value("tag"));
        // The length is counted in bytes of the table's code page, not of the UTF-8 command line.
        // Ten accented letters take 20 bytes in UTF-8 but 10 in a single-byte code page, and so
        // pass.
        if (tag.size() > 10 || tag.find_first_of(" .") != std::string::npos)
            throw UsageError("a tag name has at most 10 characters, no blanks or dots");
        // The last argument is true to build the index, where AttachNdx passes false to open an
        // existing one.
        t->AttachIndex(tag, expr, options, true);
    } else {
        std::string path = a.Value("ndx");
        // Tag names and NDX paths go into the same first argument of AttachIndex. The two checks
        // keep them apart: a tag name holds no dot, a path must have an extension.
        if (rtl::ExtractFileExt(path).empty()) throw UsageError("the NDX file needs an extension");
        t->AttachIndex(path, expr, options, true);
    }
    t->CloseTable();
    return 0;
}

// A deleted record is marked as dump --deleted marks it: a first column
// holding *. A live record's line has just its fields.
std::string CsvRecord(TDbfFile& t, const uint8_t* record) {
    // For a deleted record `line` is not empty, so `first` starts as false and a comma follows the
    // star. Fields a and b give "*,a,b" for a deleted record and "a,b" for a live one.
    std::string line = record[0] == '*' ? "*" : "";
    bool first = line.empty();
    for (int i : VisibleFields(t)) {
        if (!first) line += ',';
        first = false;
        line += CsvQuote(FieldText(t, t.FieldDefs().Items(i), record));
    }
    return line + "\n";
}

// Finds one record by key, in one of two ways depending on whether the index is an NDX file or a
// production tag. Both end in one CSV line or in the Failure "not found".
int Seek(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"nearest"}, {"order", "ndx"});
    if (a.positional.size() != 2) throw UsageError("a table file and a key expected");
    if (a.Has("order") == a.Has("ndx"))
        throw UsageError("give either --order TAG or --ndx FILE.ndx");
    if (a.Has("ndx")) {
        // An NDX file named on the command line is sought at the file level:
        // the table object only knows the index files its definitions name.
        auto t = OpenTable(a.positional[0], faReadOnly);
        TIndexFile& f = AttachNdx(*t, a.Value("ndx"));
        // Checked before the search, since a record the index lacks would otherwise be reported as
        // "not found" although the table holds it.
        RequireIndexesCurrent(*t, a.positional[0]);
        std::vector<uint8_t> key;
        KeyFromText(*t, f, a.positional[1], key);
        // The second argument 0 accepts only the key itself, 1 also the next key after it. A hit
        // leaves the file on the entry found, which is where CurrentRecNo takes its number from.
        if (!f.SeekKey(key.data(), a.Has("nearest") ? 1 : 0)) throw Failure("not found");
        std::vector<uint8_t> record(static_cast<size_t>(t->RecordSize()));
        // An entry whose record cannot be read from the table counts as not found too.
        if (!t->ReadRecord(f.CurrentRecNo(), record.data())) throw Failure("not found");
        WriteOut(CsvRecord(*t, record.data()));
        return 0;
    }
    // The table object seeks as applications do (the first record with the
    // key or, --nearest, the first after it), showing deleted records too:
    // the tool answers what the file holds.
    auto table = TableObject(a.positional[0]);
    table->SetShowDeleted(true);
    OpenObject(*table, a.positional[0]);
    // The order must be selected before KeyFromText runs, because the key is built for the type
    // and length of the current index's tag.
    SelectOrder(*table, a.Value("order"));
    TDbfFile& t = *table->DbfFile();
    std::vector<uint8_t> key;
    KeyFromText(t, *table->CurrentIndex(), a.positional[1], key);
    // The record data is asked for only after a successful seek. A failed seek and a null record
    // both end in the same "not found" below.
    const uint8_t* record =
        table->SeekKey(key.data(), a.Has("nearest")) ? table->CurrentRecordData() : nullptr;
    if (!record) throw Failure("not found");
    WriteOut(CsvRecord(t, record));
    return 0;
}

// Works in two passes: the first mends, the second only lists what is still wrong. The result
// depends on the second alone, so three repairs with nothing left over return 0, while one line
// left over returns 1.
int Repair(const std::string& path, const std::vector<std::string>& ndx) {
    // Alone on the files: nobody else may write while the tags are rebuilt.
    // Trees that cannot be read at all open empty, and are rebuilt below.
    auto t = std::make_unique<TDbfFile>(&IndexLayer());
    t->AssignFileName(path);
    t->SetMode(faExclusiveOpen);
    TDbfOpenOptions options;
    options.OpenForRepair = true;
    t->OpenTable(options);
    // OpenTable can come back without raising and yet have refused the table, so this is asked
    // before anything else uses it.
    if (t->OpenRefused()) throw Failure("The table \"" + path + "\" cannot be used.");
    // The NDX files are attached before RepairTable runs, so that they are mended along with the
    // production index.
    for (const std::string& p : ndx)
        AttachNdx(*t, p);
    // Opening for repair may already have changed something. Those lines go first, which keeps the
    // report in the order the changes were made.
    std::vector<std::string> lines = t->RepairedAtOpen();
    for (const std::string& line : t->RepairTable())
        lines.push_back(line);
    // What no repair can mend (a memo value the memo file does not hold) is
    // left as it is, and said: the table is not sound.
    const std::vector<std::string> left = t->RepairTable(false, false);
    // Closed before anything is printed: if closing raises, no line claims a repair.
    t->CloseTable();
    for (const std::string& line : lines)
        std::printf("repaired: %s\n", line.c_str());
    for (const std::string& line : left)
        std::printf("not repaired: %s\n", line.c_str());
    if (lines.empty() && left.empty()) std::printf("nothing to repair\n");
    return left.empty() ? 0 : 1;
}

// Adds up the faults of the table, the production index, the number fields and the index trees,
// and returns 1 if there was at least one. Nothing stops at the first fault, so one run lists them
// all.
int Check(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"repair"}, {"ndx"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    if (a.Has("repair")) return Repair(a.positional[0], a.Values("ndx"));
    auto t = OpenTable(a.positional[0], faReadOnly, true);
    long faults = 0;
    const std::string table = rtl::ExtractFileName(a.positional[0]);
    // With both arguments false RepairTable reports without mending, which suits the read-only
    // open. Repair makes the same call for its second pass.
    for (const std::string& line : t->RepairTable(false, false)) {
        std::printf("%s: %s\n", table.c_str(), line.c_str());
        ++faults;
    }
    // The name shown is derived from the table's path, orders.dbf giving orders.mdx, so it is
    // there even when ProductionIndex yields no file to ask.
    if (t->ProductionIndexTrouble() != TDbfFile::ipSound) {
        std::printf("%s: %s\n",
                    rtl::ExtractFileName(rtl::ChangeFileExt(a.positional[0], ".mdx")).c_str(),
                    t->ProductionIndexNote().c_str());
        ++faults;
    }
    // Values no repair can mend: they read as no value until corrected.
    for (const std::string& line : FindUnreadableNumbers(*t, kUtf8CodePage)) {
        std::printf("%s: %s\n", table.c_str(), line.c_str());
        ++faults;
    }
    // Shared by the production index and the NDX files. It captures `faults` by reference, so each
    // line printed also counts towards the exit status.
    auto report = [&](TIndexFile& f, const std::string& label) {
        for (const std::string& line : f.VerifyConsistency()) {
            std::printf("%s: %s\n", label.c_str(), line.c_str());
            ++faults;
        }
    };
    // One verification covers every tag of a file; its lines name the tag.
    if (TIndexFile* f = AsIndexFile(t->ProductionIndex())) {
        const std::string label = rtl::ExtractFileName(f->FileName());
        report(*f, label);
        // How the keys of date tags, and of character tags found in another
        // order than their collation's, are built: notes, not faults.
        for (const std::string& name : f->TagNames()) {
            // KeyType, CharKeysInByteOrder and DescribeKeyForm all answer for the selected tag.
            f->SelectTagByName(name);
            // A date tag always goes on to be described, another tag only when its character keys
            // are in byte order. Nothing here touches `faults`.
            if (f->KeyType() != 'D' && !f->CharKeysInByteOrder()) continue;
            const std::string form = f->DescribeKeyForm();
            if (!form.empty())
                std::printf("%s: note: tag %s: %s\n", label.c_str(),
                            nls::ToUtf8(t->CodePage(), name).c_str(), form.c_str());
        }
    }
    // The label is the path as typed, not just the file name, so two files of the same name in
    // different directories can be told apart.
    for (const std::string& path : a.Values("ndx"))
        report(AttachNdx(*t, path), path);
    return faults == 0 ? 0 : 1;
}

// What --own-forms changes in a file: one line per tag whose keys are in
// another form than this engine's, and the language byte of an MDX file
// that is not the table's.
std::vector<std::string> FormsGivenUp(TDbfFile& t, TIndexFile& f, const std::string& label) {
    // Must run before the rebuild, because DescribeKeyForm tells the form the stored keys have
    // now. It changes nothing in the file, but leaves another tag selected.
    std::vector<std::string> lines;
    if (f.IsMdx() && f.Header()[31] != f.TableLanguageId())
        lines.push_back(rtl::Format("%s: language driver 0x%x of the index replaced by the "
                                    "table's 0x%x",
                                    label, f.Header()[31], f.TableLanguageId()));
    // An NDX file gets a single empty name, so the loop runs once for it. That name is not
    // printed, as the "tag" part of the line is for MDX files only.
    const std::vector<std::string> names = f.IsMdx() ? f.TagNames() : std::vector<std::string>{""};
    for (const std::string& name : names) {
        if (f.IsMdx())
            f.SelectTagByName(name);
        else
            f.SelectTag(0);
        // Such a tag already has this engine's forms, so the rebuild moves nothing.
        if (f.KeepsOwnForms()) continue;
        lines.push_back(label + ": " +
                        (f.IsMdx() ? "tag " + nls::ToUtf8(t.CodePage(), name) + ": " : "") +
                        "moved to this engine's key forms (was: " + f.DescribeKeyForm() + ")");
    }
    return lines;
}

// Rebuilds the production index first and then the NDX files as named. The lines about changed
// forms are gathered on the way and printed after the table is closed, so a rebuild that raises
// does not announce moves.
int Reindex(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {"own-forms"}, {"ndx"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    auto t = OpenTable(a.positional[0], faExclusiveOpen);
    // Attached before the test below, because NDX files alone are enough to work on when the table
    // has no production index.
    std::vector<TIndexFile*> files = AttachNdxFiles(*t, a);
    if (!t->ProductionIndex() && files.empty())
        throw Failure("The table has no production index (name NDX files with --ndx).");
    if (TIndexFile* f = AsIndexFile(t->ProductionIndex())) files.insert(files.begin(), f);
    std::vector<std::string> lines;
    for (TIndexFile* f : files) {
        if (a.Has("own-forms")) {
            // Collected ahead of FillIndex, which replaces the very keys these lines describe.
            for (std::string& line : FormsGivenUp(*t, *f, rtl::ExtractFileName(f->FileName())))
                lines.push_back(std::move(line));
            f->SetOwnFormsOnRebuild(true);
        }
        t->FillIndex(*f, "");
        // The setting stays on the file object until it is cleared, so it is limited to this one
        // rebuild. Without --own-forms this changes nothing.
        f->SetOwnFormsOnRebuild(false);
    }
    t->CloseTable();
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

// The braces fill a Command in member order: name, usage, function. The usage text has to begin
// with "dbftool" and the command's name.
Registration tagsReg({"tags",
                      "dbftool tags FILE [--ndx FILE.ndx]...\n"
                      "  Lists every tag of the production index (and of the NDX files named):\n"
                      "  name, key expression, key type, key length, flags.",
                      Tags});
// The options in the usage text repeat the lists Index gives to ParseArgs. A new option must be
// added in both places, since ParseArgs raises UsageError for one it does not know.
Registration
    indexReg({"index",
              "dbftool index FILE --tag NAME --expr EXPR [--unique|--primary] [--descending]\n"
              "dbftool index FILE --ndx FILE.ndx --expr EXPR [--unique] [--descending]\n"
              "dbftool index FILE --drop TAG\n"
              "  Adds a tag to the production index (created when missing) and fills it,\n"
              "  or makes an NDX file. A tag of the same name is replaced. A key expression\n"
              "  must give keys of one length (STR with a number as its width). --drop\n"
              "  removes a tag. The table must not be open elsewhere meanwhile.",
              Index});
Registration seekReg({"seek",
                      "dbftool seek FILE (--order TAG | --ndx FILE.ndx) KEY [--nearest]\n"
                      "  Prints the record found as one dump line; exit 1 with \"not found\".\n"
                      "  KEY is text, a number, or YYYY-MM-DD, as the tag's keys are. A deleted\n"
                      "  record is printed after a first column holding *, as dump --deleted\n"
                      "  marks it.",
                      Seek});
// The exit rules promised here are kept in two places: Check returns 1 for any counted fault, and
// Repair returns 1 only for what is left after mending.
Registration
    checkReg({"check",
              "dbftool check FILE [--ndx FILE.ndx]... [--repair]\n"
              "  Verifies the header against the file (record count, a torn last record,\n"
              "  an interrupted change), every memo value a record points to (inside the\n"
              "  memo file, as long as its length says) and every tag against its pages\n"
              "  and the records;\n"
              "  prints one line per fault and exits 0 only when there is none. It never\n"
              "  writes, unless --repair is given: then it opens the table alone, mends\n"
              "  what it finds (header count, torn record, every faulty index file, the\n"
              "  NDX files named included) and prints one line per change; what it\n"
              "  cannot mend (a memo value the memo file does not hold) is printed as\n"
              "  \"not repaired:\" and makes it exit 1. Lines with\n"
              "  \"note:\" are not faults: they say how date tags store their keys (Julian\n"
              "  day numbers, or days from 1899-12-30) and which character tags are kept\n"
              "  in byte order.",
              Check});
// The promise that forms are kept by default rests on Reindex calling SetOwnFormsOnRebuild(true)
// only under --own-forms.
Registration
    reindexReg({"reindex",
                "dbftool reindex FILE [--ndx FILE.ndx]... [--own-forms]\n"
                "  Rebuilds every tag of the production index, and the NDX files named, from\n"
                "  the records. Each tag keeps the key forms its stored keys show (byte order\n"
                "  or the collation, the blank-date key, the date scale) and an MDX file its\n"
                "  language driver, as the program that wrote them reads them. --own-forms\n"
                "  moves every tag to this engine's forms (the table's collation, Julian\n"
                "  dates, blank dates first) and prints one line for each tag it moves.",
                Reindex});

} // namespace
} // namespace dbftool
