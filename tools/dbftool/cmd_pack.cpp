// dbftool pack FILE [--ndx FILE.ndx]...
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "tools/dbftool/dbftool.h"

#include <cstdio>
#include <string>

namespace dbftool {
namespace {

using namespace dbf;

// Hands the whole job to PackTable, which gets the path and not an open table, so nothing is
// opened or closed here. If it raises, the line with the counts is not printed.
int Pack(const std::vector<std::string>& words) {
    Args a = ParseArgs(words, {}, {"ndx"});
    if (a.positional.size() != 1) throw UsageError("one table file expected");
    TPackResult r = PackTable(&IndexLayer(), a.positional[0], a.Values("ndx"));
    std::printf("%d kept, %d removed\n", r.Kept, r.Removed);
    return 0;
}

// NDX files have to be named because packing renumbers records: with record 2 of 3 removed, record
// 3 becomes 2, and an index left out still says 3.
Registration reg({"pack",
                  "dbftool pack FILE [--ndx FILE.ndx]...\n"
                  "  Removes the deleted records, compacts the memo file and rebuilds every tag\n"
                  "  of the production index and the NDX files named. The new files replace\n"
                  "  the old ones only when all of them were written; on any failure the table\n"
                  "  is left as it was. Refused while another process has the table open.\n"
                  "  Record numbers change: an NDX file not named no longer matches the table.\n"
                  "  Prints the records kept and removed.",
                  Pack});

} // namespace
} // namespace dbftool
