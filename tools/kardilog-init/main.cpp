// kardilog-init: puts the measurement table of the logbook in place on a new
// machine. The logbook itself only opens an existing table, so installing it
// is a separate step:
//
//   $XDG_DATA_HOME/Kardilog/            (default ~/.local/share/Kardilog/)
//     Kardilog.dbf   dBase IV table, no records, fields
//                      DATE  D 8   day of the measurement
//                      HEURE C 8   time as text hh:mm:ss
//                      PAS   N 3   systolic pressure, mmHg
//                      PAD   N 3   diastolic pressure, mmHg
//                      POULS N 3   pulse, beats per minute
//     Kardilog.mdx   production index with the tag DATE, expression DATE,
//                    key type 'D' (the table object cannot build a tag whose
//                    key is a date, so it must exist before the first start)
//     Kardilog.cpg   the code page the language driver byte declares, for
//                    the programs that read the table without the driver
//
// Nothing that exists is ever overwritten: an existing table is left alone,
// and when its production index lacks the DATE tag the tool says so and
// stops, since adding a tag would rewrite the user's index file.
//
// Usage: kardilog-init [FOLDER]   (FOLDER replaces the data folder; for tests)
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxfile.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_classes.h"
#include "tools/kardilog-init/measurement_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace {

using namespace dbf;

std::string DataFolder() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/')
        return std::string(x) + "/Kardilog";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') throw std::runtime_error("HOME is not set; give the data folder");
    return std::string(home) + "/.local/share/Kardilog";
}

// mkdir -p, mode 0700 for what it creates: the folder holds health data.
void MakeFolders(const std::string& path) {
    for (size_t pos = 1;; ++pos) {
        pos = path.find('/', pos);
        std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the folder \"" + part +
                                     "\": " + std::strerror(errno));
        if (pos == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("\"" + path + "\" is not a folder");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void CreateTable(const std::string& table) {
    const std::string cpg = rtl::ChangeFileExt(table, ".cpg");
    bool madeCpg = false;
    TDbfFile t(&IndexLayer());
    t.AssignFileName(table);
    t.SetMode(faExclusiveCreate);
    t.SetTableFormat(tfDBase4);
    t.OpenTable();
    try {
        kardilog::BuildMeasurementTable(t);
        // The code page named beside the table too, for the programs that
        // ignore its language driver byte (an existing file is kept).
        if (!Exists(cpg)) madeCpg = !WriteCodePageFile(table, t.CodePage()).empty();
        t.CloseTable();
    } catch (...) {
        t.CloseTable();
        rtl::DeleteFile(table);
        rtl::DeleteFile(rtl::ChangeFileExt(table, ".mdx"));
        if (madeCpg) rtl::DeleteFile(cpg);
        throw;
    }
}

// An existing table keeps everything; only report whether it can be used.
bool CheckTable(const std::string& table) {
    TDbfFile t(&IndexLayer());
    t.AssignFileName(table);
    t.SetMode(faReadOnly);
    t.OpenTable();
    bool hasTag = false;
    if (!t.OpenRefused() && t.ProductionIndex())
        for (const std::string& name : t.ProductionIndex()->TagNames())
            if (name == kardilog::kMeasurementTag) hasTag = true;
    t.CloseTable();
    return hasTag;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
            std::fprintf(stderr, "usage: kardilog-init [FOLDER]\n");
            return 2;
        }
        std::string folder = argc == 2 ? argv[1] : DataFolder();
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        MakeFolders(folder);
        std::string table = folder + "/Kardilog.dbf";
        std::string index = folder + "/Kardilog.mdx";
        if (!Exists(table)) {
            if (Exists(index)) {
                std::fprintf(stderr,
                             "kardilog-init: \"%s\" exists without its table; it is left alone, "
                             "move it away to create a new table\n",
                             index.c_str());
                return 1;
            }
            CreateTable(table);
            std::printf("kardilog-init: created %s with its index (tag DATE)\n", table.c_str());
            return 0;
        }
        if (!CheckTable(table)) {
            std::fprintf(stderr,
                         "kardilog-init: %s exists but its production index has no tag DATE; "
                         "add it with: dbftool index \"%s\" --tag DATE --expr DATE\n",
                         table.c_str(), table.c_str());
            return 1;
        }
        std::printf("kardilog-init: %s is in place\n", table.c_str());
        return 0;
    } catch (const std::exception& e) {
        // The platform's file errors carry its own (French) text; this tool
        // speaks English.
        if (const auto* open = dynamic_cast<const rtl::EFOpenError*>(&e);
            open && !open->FileName().empty())
            std::fprintf(stderr, "kardilog-init: cannot open \"%s\": %s\n",
                         open->FileName().c_str(), open->Reason().c_str());
        else
            std::fprintf(stderr, "kardilog-init: %s\n", e.what());
        return 1;
    }
}
