// Helpers shared by the test suites: temporary folders, whole-file I/O,
// fixtures, hand-made table images (sound and damaged), a memory stream that
// refuses writes on demand, a runner for the dbftool binary, and a guard for
// the process-wide locale facts.
#pragma once

#include "engine/files/dbf_dbffile.h"
#include "platform/rtl/rtl_classes.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kt {

// A parameterised test's name from its case: the parts joined by '_', letters
// and digits kept and every other character turned into '_', so that names stay
// the same from build to build and can be given to --gtest_filter or ctest -R.
std::string ParamName(std::initializer_list<std::string> parts);
// "x" and the value in upper-case hexadecimal digits, for ParamName.
std::string HexName(uint64_t value);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// The first column of every line of a CSV text after its header line.
std::vector<std::string> FirstColumn(const std::string& csv);

// A fresh folder under the test temp dir, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return PathV; }
    std::string File(const std::string& name) const { return PathV + "/" + name; }

  private:
    std::string PathV;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
void CopyFile(const std::string& from, const std::string& to);
bool Exists(const std::string& path);

// Path of a file kept in tests/fixtures.
std::string FixturePath(const std::string& name);
// Copies a fixture (and the companions given, same folder) into `dir`, writable,
// and returns the copy's path. Tables are always opened as copies: opening a
// dBase table rewrites its header date.
std::string CopyFixture(const TempDir& dir, const std::string& name,
                        const std::vector<std::string>& companions = {});

// One field descriptor of a hand-made table image.
struct RawField {
    std::string Name;
    char Type;
    int Size;
    int Decimals = 0;
    uint8_t Flags = 0;    // FoxPro byte 18
    uint32_t Counter = 0; // dBase VII next auto-increment value
};

// A table image built byte by byte, so that tests can state exactly what a
// file holds, including what no sound writer produces.
struct RawTable {
    uint8_t Version = 0x03;
    uint8_t Language = 0;
    uint8_t ProductionFlag = 0; // header byte 28
    std::vector<RawField> Fields;
    std::vector<std::string> Records; // each exactly RecordSize() bytes
    int64_t ClaimedCount = -1;        // header bytes 4..7; -1: Records.size()
    int HeaderSize = -1;              // -1: computed from the descriptors
    int RecordSizeOverride = -1;      // -1: 1 + sum of the sizes
    int Extra = 0;                    // bytes after the terminator (FoxPro: 263)
    bool EndMarker = true;
    std::string LanguageName; // dBase VII header bytes 32..63

    bool Seven() const { return (Version & 7) == 4; }
    int RecordSize() const;
    int ComputedHeaderSize() const;
    std::vector<uint8_t> Bytes() const;
};

// Memory stream that transfers nothing for a write reaching byte FailFrom or
// beyond (a full disk at that length), with Errno as the system's reason.
class TFailingStream : public rtl::TMemoryStream {
  public:
    int64_t FailFrom = std::numeric_limits<int64_t>::max();
    int Errno = ENOSPC;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    bool SetSize(int64_t size) override;
};

// Field list for BuildTable: name, type letter, size, decimals.
struct FieldSpec {
    std::string Name;
    char Type;
    int Size = 0;
    int Decimals = 0;
};
void AddFields(dbf::TDbfFieldDefs& defs, const std::vector<FieldSpec>& fields);

// Creates a table file (or, with a stream, a memory table) and leaves it open.
std::unique_ptr<dbf::TDbfFile> CreateTable(const std::string& path, dbf::TTableFormat format,
                                           const std::vector<FieldSpec>& fields,
                                           dbf::TPagedFileAccess mode = dbf::faExclusiveCreate,
                                           rtl::TStream* stream = nullptr);
std::unique_ptr<dbf::TDbfFile> OpenTable(const std::string& path,
                                         dbf::TPagedFileAccess mode = dbf::faSharedOpen,
                                         rtl::TStream* stream = nullptr);

struct ToolResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};
// Runs dbftool with the arguments; `input` is its standard input. `env`
// entries ("NAME=value") are added to the environment.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = "",
                   const std::vector<std::string>& env = {});
// Runs any program; 127 when it cannot be started.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "", const std::vector<std::string>& env = {});

// Sets the locale facts for the engine's globals; the destructor goes back to
// those of the process.
class ScopedLocaleFacts {
  public:
    ScopedLocaleFacts(int ansiCodePage, int oemCodePage, uint32_t lcid);
    ~ScopedLocaleFacts();
    ScopedLocaleFacts(const ScopedLocaleFacts&) = delete;
    ScopedLocaleFacts& operator=(const ScopedLocaleFacts&) = delete;
};

// Runs `work(p)` for p = 0..processes-1, each in a child process of its own,
// all started together once every child exists; true when every one returned
// normally (an exception's message goes to standard error).
bool RunChildren(int processes, const std::function<void(int)>& work);

// What the independent readers make of a table file, through its header:
// the records dbfread sees (live and deleted, -1 when it cannot be run or
// fails) and the live records dbf_dump prints (-1 likewise). Tables whose
// values hold no line breaks only.
int64_t DbfreadRecordCount(const std::string& path);
int64_t DbfDumpLiveCount(const std::string& path);
// Header bytes 4..7 and the whole records the file holds after its header.
uint32_t HeaderRecordCount(const std::vector<uint8_t>& table);
int64_t WholeRecords(const std::vector<uint8_t>& table);

std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const std::vector<uint8_t>& v) {
    return Hex(v.data(), v.size());
}

} // namespace kt
