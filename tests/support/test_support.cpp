/*
 * Gives the test suites scratch files, table images and processes to work with. RawTable::Bytes
 * lays out header, descriptors and records without the engine's writer, so an image may contradict
 * itself on purpose, while CreateTable and OpenTable go through the engine. RunProgram carries
 * RunTool and both outside readers, which therefore share its exit codes and its capture of output
 * in files. ScopedLocaleFacts changes state of the whole process, so what it sets holds for every
 * table used while it lives.
 */
#include "tests/support/test_support.h"

#include "engine/files/dbf_lang.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_endian.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program; RunProgram copies the list from it.
extern char** environ;

namespace kt {

std::string ParamName(std::initializer_list<std::string> parts) {
    std::string name;
    for (const std::string& part : parts) {
        // The separator depends on the name so far, not on the part: {"", "a-b"} gives "a_b"
        // without a leading '_'.
        if (!name.empty()) name += '_';
        for (char c : part)
            name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return name;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A line end at the very end of the text adds no empty line, but empty lines between others
    // are kept: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> FirstColumn(const std::string& csv) {
    std::vector<std::string> out;
    auto lines = Lines(csv);
    // Index 0 is the header line. A line without a comma is taken whole, because substr then gets
    // npos as its length; quotes have no special meaning here.
    for (size_t i = 1; i < lines.size(); ++i)
        out.push_back(lines[i].substr(0, lines[i].find(',')));
    return out;
}

std::string HexName(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "x%llX", static_cast<unsigned long long>(value));
    return text;
}

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string base = ::testing::TempDir();
    if (base.empty()) base = "/tmp/";
    if (base.back() != '/') base += '/';
    std::string tmpl = base + "kardilog-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    PathV = buf.data();
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(PathV, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Only the bytes are copied, not the source's permissions, so a read-only fixture gives a writable
// copy; the chmod sets 0644 whatever the umask is.
void CopyFile(const std::string& from, const std::string& to) {
    WriteFile(to, ReadFile(from));
    ::chmod(to.c_str(), 0644);
}

// stat follows links: a folder counts as existing, a link to nothing does not.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string FixturePath(const std::string& name) {
    std::string path = KARDILOG_FIXTURES;
    path += '/';
    path += name;
    return path;
}

std::string CopyFixture(const TempDir& dir, const std::string& name,
                        const std::vector<std::string>& companions) {
    std::string leaf = fs::path(name).filename().string();
    std::string to = dir.File(leaf);
    CopyFile(FixturePath(name), to);
    // Companions are looked up beside the fixture, but everything lands directly in `dir`: for
    // "sub/a.dbf" with "a.dbt", the memo is read from "sub/a.dbt" and both copies lie side by
    // side.
    fs::path folder = fs::path(name).parent_path();
    for (const std::string& c : companions)
        CopyFile(FixturePath((folder / c).string()), dir.File(fs::path(c).filename().string()));
    return to;
}

// ------------------------------------------------------------------ raw tables

int RawTable::RecordSize() const {
    if (RecordSizeOverride >= 0) return RecordSizeOverride;
    // The 1 is the deletion mark in front of each record's fields; the field offsets in Bytes
    // start at 1 for the same reason.
    int size = 1;
    for (const RawField& f : Fields)
        size += f.Size;
    return size;
}

int RawTable::ComputedHeaderSize() const {
    // Two fields give 32 + 2 * 32 + 1 = 97 bytes, or 68 + 2 * 48 + 1 = 165 for dBase VII, before
    // Extra is added. Bytes repeats these two sizes, so a change here must be made there too.
    int area = Seven() ? 68 : 32, dsize = Seven() ? 48 : 32;
    return area + dsize * static_cast<int>(Fields.size()) + 1 + Extra;
}

std::vector<uint8_t> RawTable::Bytes() const {
    const int area = Seven() ? 68 : 32, dsize = Seven() ? 48 : 32;
    const int computed = ComputedHeaderSize();
    const int claimed = HeaderSize >= 0 ? HeaderSize : computed;
    // The buffer takes the larger size, so the descriptors fit even when the header claims less.
    // With one field (65 bytes computed), a claim of 40 still writes 65 bytes and only the size
    // field says 40; a claim of 100 pads with zeros, and the records start at 100.
    std::vector<uint8_t> out(static_cast<size_t>(std::max(computed, claimed)), 0);
    out[0] = Version;
    out[1] = 124; // 2024-01-02
    out[2] = 1;
    out[3] = 2;
    uint32_t count = ClaimedCount >= 0 ? static_cast<uint32_t>(ClaimedCount)
                                       : static_cast<uint32_t>(Records.size());
    rtl::PutLE32(&out[4], count);
    rtl::PutLE16(&out[8], static_cast<uint16_t>(claimed));
    rtl::PutLE16(&out[10], static_cast<uint16_t>(RecordSize()));
    out[28] = ProductionFlag;
    // dBase VII names its language driver in bytes 32..63 instead, so Language has no effect on
    // such an image.
    out[29] = Seven() ? 0 : Language;
    if (Seven())
        std::memcpy(&out[32], LanguageName.data(), std::min<size_t>(LanguageName.size(), 32));
    int offset = 1;
    for (size_t i = 0; i < Fields.size(); ++i) {
        const RawField& f = Fields[i];
        uint8_t* d = &out[static_cast<size_t>(area) + i * static_cast<size_t>(dsize)];
        if (Seven()) {
            std::memcpy(d, f.Name.data(), std::min<size_t>(f.Name.size(), 32));
            d[32] = static_cast<uint8_t>(f.Type);
            d[33] = static_cast<uint8_t>(f.Size);
            d[34] = static_cast<uint8_t>(f.Decimals);
            rtl::PutLE32(d + 42, f.Counter);
        } else {
            // A name of 11 characters fills the slot and leaves no terminating zero; shorter ones
            // are ended by the zeros the buffer started with.
            std::memcpy(d, f.Name.data(), std::min<size_t>(f.Name.size(), 11));
            d[11] = static_cast<uint8_t>(f.Type);
            rtl::PutLE32(d + 12, static_cast<uint32_t>(offset));
            // Character fields use the decimals byte as the high byte of their size: 300 (0x12C)
            // is stored as 0x2C, 0x01. Their Decimals value is therefore not written.
            if (f.Type == 'C') {
                d[16] = static_cast<uint8_t>(f.Size & 0xFF);
                d[17] = static_cast<uint8_t>(f.Size >> 8);
            } else {
                d[16] = static_cast<uint8_t>(f.Size);
                d[17] = static_cast<uint8_t>(f.Decimals);
            }
            d[18] = f.Flags;
        }
        // Sizes of 10 and 5 put the fields at offsets 1 and 11. RecordSizeOverride changes the
        // claimed record size but not these offsets.
        offset += f.Size;
    }
    size_t term = static_cast<size_t>(area) + Fields.size() * static_cast<size_t>(dsize);
    if (term < out.size()) out[term] = 0x0D;
    // Records go in as given, neither padded nor cut, so one of another length shifts those after
    // it.
    for (const std::string& r : Records)
        out.insert(out.end(), r.begin(), r.end());
    if (EndMarker) out.push_back(0x1A);
    return out;
}

// ------------------------------------------------------------------ failing stream

int64_t TFailingStream::WriteAt(const void* buffer, int64_t count, int64_t offset) {
    // The end of the write decides, and nothing is written in part: with FailFrom 100, ten bytes
    // at 90 go through and ten at 91 are refused whole. An empty write is passed on at any offset.
    if (count > 0 && offset + count > FailFrom) {
        PositionV = offset;
        WriteErrnoV = Errno;
        return 0;
    }
    return TMemoryStream::WriteAt(buffer, count, offset);
}

bool TFailingStream::SetSize(int64_t size) {
    // Growing to exactly FailFrom still works, in line with WriteAt.
    if (size > FailFrom) {
        WriteErrnoV = Errno;
        return false;
    }
    return TMemoryStream::SetSize(size);
}

// ------------------------------------------------------------------ tables

void AddFields(dbf::TDbfFieldDefs& defs, const std::vector<FieldSpec>& fields) {
    for (const FieldSpec& f : fields)
        defs.AddFieldDef(f.Name, f.Type, f.Size, f.Decimals);
}

std::unique_ptr<dbf::TDbfFile> CreateTable(const std::string& path, dbf::TTableFormat format,
                                           const std::vector<FieldSpec>& fields,
                                           dbf::TPagedFileAccess mode, rtl::TStream* stream) {
    dbf::TDbfFieldDefs defs;
    defs.TableFormat = format;
    AddFields(defs, fields);
    auto t = std::make_unique<dbf::TDbfFile>(&dbf::IndexLayer());
    // Name, stream, mode and format are all set before OpenTable; BuildTable comes after it, as it
    // needs the open table to write the structure into.
    t->AssignFileName(path);
    if (stream) t->AttachStream(stream);
    t->SetMode(mode);
    t->SetTableFormat(format);
    t->OpenTable();
    t->BuildTable(defs, 512);
    return t;
}

std::unique_ptr<dbf::TDbfFile> OpenTable(const std::string& path, dbf::TPagedFileAccess mode,
                                         rtl::TStream* stream) {
    auto t = std::make_unique<dbf::TDbfFile>(&dbf::IndexLayer());
    t->AssignFileName(path);
    if (stream) t->AttachStream(stream);
    t->SetMode(mode);
    t->OpenTable();
    return t;
}

// ------------------------------------------------------------------ programs

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::vector<std::string>& env) {
    // Files rather than pipes carry the three streams, so a child that prints a lot cannot block
    // on a full pipe while the parent sits in waitpid.
    TempDir io;
    std::string in = io.File("in"), out = io.File("out"), err = io.File("err");
    WriteText(in, input);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    for (const std::string& e : env) {
        // The name keeps its '=', so "TZ=UTC" replaces an inherited "TZ=..." but leaves
        // "TZDIR=..." alone.
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(e);
    }
    // These arrays point into `program`, `args` and `envStrings`, so they are filled only once the
    // strings have their final places, and before the fork, which leaves the child nothing but
    // system calls to make.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fi = ::open(in.c_str(), O_RDONLY), fo = ::open(out.c_str(), O_WRONLY | O_CREAT, 0644),
            fe = ::open(err.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fi < 0 || fo < 0 || fe < 0) ::_exit(127);
        ::dup2(fi, 0);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ToolResult r;
    int status = 0;
    // A failed fork or wait gives the default result, with ExitCode -1 and no output.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    // A signal is reported the way shells do it: a child killed by SIGKILL (9) gives 137.
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto text = [](const std::string& p) {
        std::vector<uint8_t> b = ReadFile(p);
        return std::string(b.begin(), b.end());
    };
    r.Out = text(out);
    r.Err = text(err);
    return r;
}

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::string>& env) {
    return RunProgram(KARDILOG_DBFTOOL, args, input, env);
}

// ------------------------------------------------------------------ locale

ScopedLocaleFacts::ScopedLocaleFacts(int ansiCodePage, int oemCodePage, uint32_t lcid) {
    nls::LocaleFacts f;
    f.AnsiCodePage = ansiCodePage;
    f.OemCodePage = oemCodePage;
    f.Lcid = lcid;
    // The facts change before the globals are reset, here and in the destructor, so that the
    // engine's globals do not keep values from the locale before.
    nls::SetLocaleFacts(f);
    dbf::ResetDbfGlobals();
}

ScopedLocaleFacts::~ScopedLocaleFacts() {
    // No earlier facts are saved, so guards do not nest: when an inner one ends, the outer one's
    // facts are gone as well.
    nls::ResetLocaleFacts();
    dbf::ResetDbfGlobals();
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

int64_t DbfreadRecordCount(const std::string& path) {
    // The path travels as an argument, not inside the script text, so it needs no quoting. Deleted
    // records are added because len(t) counts the live ones only.
    ToolResult r = RunProgram("/usr/bin/python3",
                              {"-c",
                               "import sys, dbfread\n"
                               "t = dbfread.DBF(sys.argv[1], ignore_missing_memofile=True)\n"
                               "print(len(t) + len(t.deleted))\n",
                               path});
    if (r.ExitCode != 0) return -1;
    return std::strtoll(r.Out.c_str(), nullptr, 10);
}

int64_t DbfDumpLiveCount(const std::string& path) {
    ToolResult r = RunProgram("/usr/bin/dbf_dump", {path});
    if (r.ExitCode != 0) return -1;
    int64_t lines = 0;
    for (char c : r.Out)
        lines += c == '\n';
    return lines;
}

uint32_t HeaderRecordCount(const std::vector<uint8_t>& table) {
    return table.size() >= 8 ? rtl::GetLE32(table.data() + 4) : 0;
}

int64_t WholeRecords(const std::vector<uint8_t>& table) {
    // Twelve bytes reach to the end of the record size at 10..11, the last header value read here.
    if (table.size() < 12) return 0;
    int64_t header = rtl::GetLE16(table.data() + 8), size = rtl::GetLE16(table.data() + 10);
    int64_t body = int64_t(table.size()) - header;
    // The division drops the end marker and a torn last record: header 65, record size 11 and a
    // file of 99 bytes leave 34, which is 3 records. A header size at or past the file's end gives
    // 0.
    return body <= 0 || size <= 0 ? 0 : body / size;
}

bool RunChildren(int processes, const std::function<void(int)>& work) {
    int start[2];
    if (::pipe(start) != 0) return false;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // The pipe is the starting gate. Each child must drop its inherited write end, because
            // read reports the end only when no process holds one any more; the parent's own
            // close, after the last fork, then releases them all.
            int code = 0;
            ::close(start[1]);
            char go;
            // Blocks until the parent closes its end.
            while (::read(start[0], &go, 1) > 0) {
            }
            // `work` reports failure by throwing; a plain return counts as success. The child
            // leaves through _exit, so it neither runs the parent's exit handlers nor flushes
            // output buffers copied by the fork.
            try {
                work(p);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "process %d: %s\n", p, e.what());
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        // `ok` stands last so that waitpid runs for every child; placed first, it would end the
        // waiting at the first failure and leave the others unreaped.
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             ok;
    }
    return ok;
}

} // namespace kt
