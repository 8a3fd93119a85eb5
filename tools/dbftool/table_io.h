// What the dbftool commands share: opening a table, turning field values into
// the text dump prints and back, and CSV quoting.
#pragma once

#include "engine/files/dbf_dbffile.h"
#include "engine/table/dbf.h"

#include <memory>
#include <string>
#include <vector>

namespace dbftool {

// The code page every command reads and writes tables' text in, given by
// --code-page (0: what each table declares, its .cpg file, or the ANSI code page).
extern int RequestedCodePage;
// The --code-page value: an installed code page number, or UsageError.
int ParseCodePage(const std::string& text);
// Words of the source of a table's code page, as info prints them.
std::string CodePageSourceText(const dbf::TDbfFile& table);

// Opens a table file; raises the engine's errors. Shared modes are what a
// table object uses by default, so several tools can work on one file at once.
// keepTroubledIndex: see TDbfOpenOptions::KeepTroubledIndex (check).
std::unique_ptr<dbf::TDbfFile> OpenTable(const std::string& path, dbf::TPagedFileAccess mode,
                                         bool keepTroubledIndex = false);

// The table object over `path`, read-only, as applications open a table: the
// caller sets the order, the filter and ShowDeleted, then calls OpenObject.
std::unique_ptr<dbf::TDbfTable> TableObject(const std::string& path);
// Opens it; raises the engine's errors, Failure when the table refuses.
void OpenObject(dbf::TDbfTable& table, const std::string& path);
// Puts an open table object in the order of a tag of its production index;
// Failure when there is no production index or no such tag.
void SelectOrder(dbf::TDbfTable& table, const std::string& tag);

// A field's value as dump prints it (UTF-8; empty for a blank or null value).
std::string FieldText(dbf::TDbfFile& table, const dbf::TDbfFieldDef& def, const uint8_t* record);

// Writes a value given as dump prints it into the record buffer. Empty text
// writes the blank/null form. Raises Failure naming the field and the value
// when the text does not fit the field; the buffer is then unchanged.
// With `storeMemo` false, memo values are only checked, not written (a dry
// run that validates a whole input before anything is stored).
void SetFieldText(dbf::TDbfFile& table, int index, const std::string& text, uint8_t* record,
                  bool storeMemo = true);

// The field of that name (case-insensitive), or Failure naming it.
int FieldIndex(dbf::TDbfFile& table, const std::string& name);
// A record number given on the command line, checked against the table.
int32_t RecordNumber(dbf::TDbfFile& table, const std::string& text);

// Fields dump shows: every field but the null-flags field.
std::vector<int> VisibleFields(dbf::TDbfFile& table);

std::string CsvQuote(const std::string& value);
// Reads CSV records (RFC 4180) one at a time. A UTF-8 byte-order mark at the
// start is skipped; a quoted value may span lines. Text between a closing
// quote and the next separator, and a quoted value never closed, raise
// Failure with the line number.
class CsvReader {
  public:
    explicit CsvReader(std::istream& in);
    // Goes on reading an input from a point where a record starts, on line
    // `line` (no byte-order mark is looked for there).
    CsvReader(std::istream& in, long line) : In(in), Line(line), Start(line) {}
    // The next record's values; false at the end of input.
    bool Next(std::vector<std::string>& fields);
    // Line (from 1) on which the record Next returned starts.
    long StartLine() const { return Start; }
    // The record was an empty line: not even an empty quoted value ("").
    bool BlankLine() const { return Blank; }

  private:
    std::istream& In;
    long Line = 1;
    long Start = 1;
    bool Blank = false;
};

// Shortest text that reads back as the same double.
std::string ShortestDouble(double v);

} // namespace dbftool
