// Index helpers shared by the dbftool commands: opening the NDX files named on
// the command line, turning a key given as text into a key of a tag, and
// walking a tag in key order within optional bounds.
#pragma once

#include "engine/files/dbf_dbffile.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dbf {
class TIndexFile;
}

namespace dbftool {

// Attaches an existing NDX file to the table (nothing is created).
dbf::TIndexFile& AttachNdx(dbf::TDbfFile& table, const std::string& path);

struct Args;
// Attaches every NDX file named by --ndx options, in order.
std::vector<dbf::TIndexFile*> AttachNdxFiles(dbf::TDbfFile& table, const Args& args);

// Failure with the key violation message when a unique NDX file among `files`
// holds the key of `record` for another record than `recNo` (0: a new one).
// A unique NDX file would otherwise drop the second key silently.
void RequireUniqueNdxKeys(const std::vector<dbf::TIndexFile*>& files, const uint8_t* record,
                          int32_t recNo);

// The production index's tag, selected; Failure when there is none.
dbf::TIndexFile& SelectProductionTag(dbf::TDbfFile& table, const std::string& tag);

// A key of the selected tag from text: the text itself for a character tag, a
// number for a numeric one, YYYY-MM-DD for a date tag (also for NDX tags whose
// keys are Julian day numbers of a date expression). Failure when the text
// does not suit the tag. `key` receives at least 12 bytes.
void KeyFromText(dbf::TDbfFile& table, dbf::TIndexFile& file, const std::string& text,
                 std::vector<uint8_t>& key);

// Failure when the table's indexes may miss records (a writer died in the
// middle of a change, and this read-only open cannot repair): walking or
// searching in index order would then skip records without a word.
void RequireIndexesCurrent(dbf::TDbfFile& table, const std::string& path);

// Calls `visit` with each record number of the selected tag in key order,
// from the first key >= `from` up to the last key <= `to`.
void WalkTag(dbf::TDbfFile& table, dbf::TIndexFile& file, const std::optional<std::string>& from,
             const std::optional<std::string>& to, const std::function<void(int32_t)>& visit);

} // namespace dbftool
