/*
 * Opens tables for the commands and converts between table values, command-line text and CSV.
 * OpenTable gives the bare file and TableObject followed by OpenObject the full table object; both
 * ways apply RequestedCodePage, turn a refused table into a Failure and send warnings to standard
 * error. SelectOrder works on an object already open. CsvReader takes one record per call of Next
 * straight from the stream's buffer and tracks line numbers for its error messages.
 */
#include "tools/dbftool/table_io.h"

#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"
#include "tools/dbftool/dbftool.h"

#include "engine/index/dbf_idxfile.h"
#include "tools/dbftool/index_io.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>

namespace dbftool {

using namespace dbf;
using namespace db;

// Read when a table is opened or its object is made, so it must be set before that; a later change
// does not reach those tables.
int RequestedCodePage = 0;

int ParseCodePage(const std::string& text) {
    int cp = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cp);
    // The whole text must be the number: "850x", " 850" and an empty text are refused. So is 0,
    // which in RequestedCodePage means that nothing was asked for.
    if (ec != std::errc() || end != text.data() + text.size() || cp <= 0)
        throw UsageError("--code-page needs a code page number, got '" + text + "'");
    if (!nls::CodePageInstalled(cp))
        throw UsageError("code page " + text + " cannot be converted on this system");
    return cp;
}

std::string CodePageSourceText(const TDbfFile& table) {
    switch (table.CodePageSource()) {
    case csLanguageDriver:
        return "the table's language driver";
    case csRequested:
        return "given by --code-page";
    case csCpgFile:
        return "named by the .cpg file beside the table";
    case csDefault:
        break;
    }
    return "the ANSI code page: the table declares none";
}

namespace {

void PrintWarning(const std::string& w) {
    std::fprintf(stderr, "dbftool: warning: %s\n", w.c_str());
}

// What the open found, then what the reads find as they find it.
void ReportWarnings(TDbfFile& t) {
    for (const std::string& w : t.OpenWarnings())
        PrintWarning(w);
    // Set after the loop, so that the warnings already collected come out first and later ones are
    // printed as they arise.
    t.SetOnWarning(PrintWarning);
}

} // namespace

std::unique_ptr<TDbfFile> OpenTable(const std::string& path, TPagedFileAccess mode,
                                    bool keepTroubledIndex) {
    auto t = std::make_unique<TDbfFile>(&IndexLayer());
    t->AssignFileName(path);
    t->SetMode(mode);
    TDbfOpenOptions options;
    options.RequestedCodePage = RequestedCodePage;
    options.KeepTroubledIndex = keepTroubledIndex;
    t->OpenTable(options);
    // A table can be refused without an exception from the open, so this has to be asked before
    // the table is used.
    if (t->OpenRefused()) throw Failure("The table \"" + path + "\" cannot be used.");
    ReportWarnings(*t);
    return t;
}

std::unique_ptr<TDbfTable> TableObject(const std::string& path) {
    auto t = std::make_unique<TDbfTable>();
    // The table object completes a relative folder against the program's
    // folder; the command line means the working folder.
    t->SetTableName(std::filesystem::absolute(path).string());
    t->SetReadOnly(true);
    t->RequestedCodePage = RequestedCodePage;
    return t;
}

void OpenObject(TDbfTable& table, const std::string& path) {
    try {
        table.Open();
    } catch (const EAbort&) {
        throw Failure("The table \"" + path + "\" cannot be used.");
    }
    ReportWarnings(*table.DbfFile());
}

void SelectOrder(TDbfTable& table, const std::string& tag) {
    RequireIndexesCurrent(*table.DbfFile(), table.DbfFile()->FileName());
    const TDbfFile& file = *table.DbfFile();
    // Tested before the plain "no production index" case, so that an index that exists but was not
    // accepted is reported with its trouble.
    if (!file.ProductionIndex() && file.ProductionIndexTrouble() != TDbfFile::ipSound)
        throw Failure("The order \"" + tag + "\" cannot be used: the production index " +
                      file.ProductionIndexNote() + ". Run dbftool check --repair.");
    if (!table.DbfFile()->ProductionIndex()) throw Failure("The table has no production index.");
    if (table.DbfFile()->ProductionIndex()->IndexOfTag(tag) < 0)
        throw Failure("Index \"" + tag + "\" does not exist.");
    table.SetIndexName(tag);
    // Confirms that the order now in force comes from the production index, and not merely that a
    // name was set.
    if (table.CurrentIndex() != table.DbfFile()->ProductionIndex())
        throw Failure("Index \"" + tag + "\" does not exist.");
}

std::vector<int> VisibleFields(TDbfFile& table) {
    std::vector<int> out;
    // The null-flags field is told by its address, not its name. When the table has none, the
    // pointer is null and no field is skipped.
    for (int i = 0; i < table.FieldDefs().Count(); ++i)
        if (&table.FieldDefs().Items(i) != table.NullFlagsDef()) out.push_back(i);
    return out;
}

std::string ShortestDouble(double v) {
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back exactly, 0.1 as
    // "0.1", in any locale. It adds no terminating zero, hence the end from r.ptr; 64 bytes exceed
    // what a double can need.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

int FieldIndex(TDbfFile& table, const std::string& name) {
    // The name arrives in UTF-8 and is converted to the table's code page for the lookup. The
    // null-flags field counts as unknown, in line with VisibleFields.
    const TDbfFieldDef* def = table.FindFieldDef(nls::FromUtf8(table.CodePage(), name));
    if (!def || def == table.NullFlagsDef()) throw Failure("Unknown field \"" + name + "\".");
    return def->Index();
}

int32_t RecordNumber(TDbfFile& table, const std::string& text) {
    // Parsed in 64 bits, so that 3000000000 still reads as a number and is answered by the record
    // count check. "12x" and "0" are usage errors; 11 in a table of 10 records is a Failure.
    int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 1)
        throw UsageError("bad record number '" + text + "'");
    if (n > table.RecordCount()) throw Failure("Record " + text + " does not exist.");
    return static_cast<int32_t>(n);
}

std::string FieldText(TDbfFile& table, const TDbfFieldDef& def, const uint8_t* record) {
    return dbf::FieldText(table, def, record, kUtf8CodePage);
}

void SetFieldText(TDbfFile& table, int index, const std::string& text, uint8_t* record,
                  bool storeMemo) {
    dbf::SetFieldText(table, index, text, kUtf8CodePage, record, storeMemo);
}

std::string CsvQuote(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        // A quote inside the value is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

CsvReader::CsvReader(std::istream& in) : In(in) {
    std::streambuf& buffer = *In.rdbuf();
    // A UTF-8 byte-order mark, as spreadsheets write it, is not part of the
    // first column's name.
    if (buffer.sgetc() == 0xEF) {
        // Each byte is looked at before it is consumed. On a partial match the bytes are put back
        // in reverse order, so EF BB followed by something else is read again from EF.
        buffer.sbumpc();
        if (buffer.sgetc() == 0xBB) {
            buffer.sbumpc();
            if (buffer.sgetc() == 0xBF) {
                buffer.sbumpc();
                return;
            }
            buffer.sungetc();
        }
        buffer.sungetc();
    }
}

// Reading past the stream object leaves its state flags unset, so the end of input shows only in
// the result. A last line without a line end still counts as a record.
bool CsvReader::Next(std::vector<std::string>& fields) {
    // Characters straight from the stream's buffer: the stream's own get()
    // costs a guard object per character.
    std::streambuf& buffer = *In.rdbuf();
    fields.clear();
    int c = buffer.sbumpc();
    if (c == EOF) return false;
    Start = Line;
    Blank = true;
    std::string cur;
    bool quoted = false, closed = false;
    for (;; c = buffer.sbumpc()) {
        if (quoted) {
            if (c == EOF)
                throw Failure("Line " + std::to_string(Start) + ": a quoted value is not closed.");
            if (c == '"') {
                // Two quotes in a row stand for one; a single quote ends the quoted part. The
                // value "a""b" is read as a"b.
                if (buffer.sgetc() == '"') {
                    buffer.sbumpc();
                    cur += '"';
                } else {
                    quoted = false;
                    closed = true;
                }
            } else {
                // Line breaks inside quotes move Line on while Start stays, so StartLine still
                // names the record's first line.
                if (c == '\n') ++Line;
                cur += static_cast<char>(c);
            }
            continue;
        }
        if (c == EOF || c == '\n') break;
        if (c == '\r') {
            // Takes CR LF as one line end; a CR alone ends the record too.
            if (buffer.sgetc() == '\n') buffer.sbumpc();
            break;
        }
        if (c == ',') {
            fields.push_back(std::move(cur));
            // A moved-from string has unspecified contents, so it is cleared before the next
            // value.
            cur.clear();
            closed = false;
            Blank = false;
        } else if (closed) {
            // "ab"cd: RFC 4180 has nothing after the closing quote but the
            // separator or the line end; guessing what was meant could store a
            // value other than the one written.
            throw Failure("Line " + std::to_string(Line) + ": text after a closing quote.");
        } else if (c == '"' && cur.empty()) {
            quoted = true;
            Blank = false;
        } else {
            cur += static_cast<char>(c);
            Blank = false;
        }
    }
    ++Line;
    // The last value has no comma behind it and is added here, so "a," gives two values, the
    // second empty. An empty line gives one empty value with Blank still true.
    fields.push_back(std::move(cur));
    return true;
}

} // namespace dbftool
