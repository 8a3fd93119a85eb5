// A disk that really fills up: the write log of files held deny-write keeps
// its blocks reserved, grows with the work, and a full file system makes the
// commands fail with a message, never with a signal, leaving no temporary
// file or folder behind.
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_endian.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int64_t FileLength(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

int64_t BytesOnDisk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// Runs `work` in a child process; its exit status, or 128 + the signal that
// killed it.
int InChild(const std::function<int()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = work();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Rewrites inside a file's length need no new blocks, so they are gathered
// and logged even on a full file system: the log's own blocks must exist
// before a byte is copied into its mapping, or the copy kills the process.
TEST(WriteLogOnAFullDisk, RewritesNeverKillTheWriter) {
    kt::TSmallTmpfs disk(1 << 20);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string path = disk.File("w.bin");
    kt::WriteFile(path, std::vector<uint8_t>(200 * 1024, '.'));
    ASSERT_TRUE(disk.Fill(0));
    int code = InChild([&] {
        rtl::TBufferedStream b(std::make_unique<rtl::TFileStream>(
            path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false));
        b.UseWriteLog(rtl::TWriteLog::PathFor(path)); // may be refused: no space
        std::vector<uint8_t> page(4096, 'x');
        for (int64_t at = 0; at < 100 * 1024; at += 4096)
            if (b.WriteAt(page.data(), 4096, at) != 4096) return 2;
        if (!b.HandOver()) return 3;
        return b.Flush() ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "128 + 7: killed by SIGBUS";
    std::vector<uint8_t> file = kt::ReadFile(path);
    ASSERT_EQ(file.size(), 200u * 1024);
    EXPECT_EQ(std::count(file.begin(), file.end(), 'x'), 100 * 1024);
    EXPECT_FALSE(kt::Exists(rtl::TWriteLog::PathFor(path)));
}

// The log starts small and grows, up to its limit, only as far as the
// gathered writes need; what it holds replays whole after a kill, growth or
// not; and a closed stream gives back the blocks it reserved past the end.
TEST(WriteLogOnAFullDisk, SizedToTheWork) {
    kt::TempDir dir;
    const std::string path = dir.File("w.bin");
    const std::string log = rtl::TWriteLog::PathFor(path);
    kt::WriteFile(path, std::vector<uint8_t>(1000, '.'));
    struct Case {
        int Writes;       // 1000-byte rewrites of the same bytes, each its own entry
        int64_t LogBytes; // the log's length when the writer dies
    } cases[] = {{1, 64 * 1024}, {100, 128 * 1024}, {200, 256 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Writes);
        int code = InChild([&] {
            rtl::TBufferedStream b(
                std::make_unique<rtl::TFileStream>(path, rtl::TFileAccess::ReadWrite,
                                                   rtl::TFileShare::DenyWrite, false),
                64 * 1024);
            if (!b.UseWriteLog(log)) return 2;
            std::vector<uint8_t> v(1000);
            for (int i = 0; i < c.Writes; ++i) {
                std::fill(v.begin(), v.end(), uint8_t('A' + i % 26));
                if (b.WriteAt(v.data(), 1000, 0) != 1000) return 3;
            }
            if (!b.HandOver()) return 4;
            ::_exit(0); // killed: no flush, no destructor
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(FileLength(log), c.LogBytes);
        rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false);
        EXPECT_EQ(rtl::TWriteLog::Replay(path, f), c.Writes);
        std::vector<uint8_t> file = kt::ReadFile(path);
        EXPECT_EQ(file, std::vector<uint8_t>(1000, uint8_t('A' + (c.Writes - 1) % 26)));
    }

    // A table of a few bytes made and closed keeps a few kilobytes on disk.
    const std::string table = dir.File("t.dbf");
    ASSERT_EQ(kt::RunTool({"create", table, "--level", "4", "ID:N:8"}).ExitCode, 0);
    EXPECT_LT(BytesOnDisk(table), 64 * 1024);
    ASSERT_EQ(kt::RunTool({"import", table, "-"}, "ID\n1\n").ExitCode, 0);
    ASSERT_EQ(kt::RunTool({"reindex", table}).ExitCode, 1); // opened alone, no tag
    EXPECT_LT(BytesOnDisk(table), 64 * 1024);
}

// The commands that hold files alone (adding a tag, packing) on a disk that
// fills up at various points: each ends with its message, not a signal, and
// leaves no write log, no packing folder and no half-built file behind.
TEST(WriteLogOnAFullDisk, CommandsFailWithAMessageAndLeaveNothingBehind) {
    for (int64_t leave : {0, 64 * 1024, 256 * 1024, 600 * 1024}) {
        SCOPED_TRACE(leave);
        kt::TSmallTmpfs disk(3 << 20);
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
        const std::string path = disk.File("t.dbf");
        ASSERT_EQ(
            kt::RunTool({"create", path, "--level", "4", "ID:N:8", "NAME:C:30", "NOTE:M"}).ExitCode,
            0);
        ASSERT_EQ(kt::RunTool({"index", path, "--tag", "ID", "--expr", "ID"}).ExitCode, 0);
        std::string csv = "ID,NAME,NOTE\n";
        for (int i = 1; i <= 3000; ++i)
            csv += std::to_string(i) + ",name" + std::to_string(i) + ",note " + std::to_string(i) +
                   "\n";
        ASSERT_EQ(kt::RunTool({"import", path, "-"}, csv).ExitCode, 0);
        ASSERT_EQ(kt::RunTool({"delete", path, "7"}).ExitCode, 0);
        ASSERT_TRUE(disk.Fill(leave));
        const std::set<std::string> before = Names(disk.Path());
        for (std::vector<std::string> args :
             {std::vector<std::string>{"index", path, "--tag", "NAME", "--expr", "UPPER(NAME)"},
              {"index", path, "--ndx", disk.File("n.ndx"), "--expr", "NAME"},
              {"pack", path}}) {
            SCOPED_TRACE(args[0] + " " + args.back());
            kt::ToolResult r = kt::RunTool(args);
            EXPECT_TRUE(r.ExitCode == 0 || r.ExitCode == 1) << r.ExitCode << " " << r.Err;
            if (r.ExitCode == 1) {
                EXPECT_FALSE(r.Err.empty());
            }
            if (r.ExitCode == 0 && args.size() > 2 && args[2] == "--ndx")
                ::unlink(disk.File("n.ndx").c_str()); // made whole: not left behind
            EXPECT_EQ(Names(disk.Path()), before);
        }
    }
}

} // namespace
