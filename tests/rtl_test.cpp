#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_dateutils.h"
#include "platform/rtl/rtl_endian.h"
#include "platform/rtl/rtl_sysutils.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

// ------------------------------------------------------------------ Format

TEST(Format, Directives) {
    EXPECT_EQ(rtl::Format("a %s %d %x %%", "b", 12, 32), "a b 12 20 %");
}

TEST(Format, EdgeCases) {
    struct Case {
        std::string Got, Expected;
    } cases[] = {
        // Hexadecimal is upper case, as the engine's messages print type numbers.
        {rtl::Format("%x", 255), "FF"},
        {rtl::Format("%d", -42), "-42"},
        {rtl::Format("%d", int64_t(1) << 40), "1099511627776"},
        // A missing argument leaves the directive as it is.
        {rtl::Format("x %s %d", "a"), "x a %d"},
        // Unknown directives and a final lone percent sign are kept.
        {rtl::Format("%q 100%", 1), "%q 100%"},
        {rtl::Format("Open: file not found: \"%s\".", std::string("/t/a b.dbf")),
         "Open: file not found: \"/t/a b.dbf\"."},
        {rtl::Format("%s", 7), "7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Got, c.Expected);
}

// ------------------------------------------------------------------ memory stream

TEST(MemoryStream, TransfersAtOffsetsAndKeepsPosition) {
    rtl::TMemoryStream s;
    const char a[] = "abc";
    EXPECT_EQ(s.WriteAt(a, 3, 5), 3); // a gap before the bytes reads as zeros
    EXPECT_EQ(s.Size(), 8);
    EXPECT_EQ(s.Position(), 8);
    char buf[16] = {};
    EXPECT_EQ(s.ReadAt(buf, 16, 0), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\0\0abc", 8));
    EXPECT_EQ(s.ReadAt(buf, 4, 8), 0); // at the end
    EXPECT_EQ(s.ReadAt(buf, 4, 100), 0);
    EXPECT_TRUE(s.SetSize(2));
    EXPECT_EQ(s.Size(), 2);
    EXPECT_FALSE(s.SetSize(-1));
    bool violation = true;
    EXPECT_TRUE(s.LockRange(0xEFFFFFFEu, 1, violation)); // memory never conflicts
    EXPECT_FALSE(violation);
}

// ------------------------------------------------------------------ file stream share modes

struct ShareCase {
    const char* Name;
    rtl::TFileAccess FirstAccess;
    rtl::TFileShare FirstShare;
    rtl::TFileAccess SecondAccess;
    rtl::TFileShare SecondShare;
    bool SecondOpens;
};

class FileStreamShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(FileStreamShare, SecondOpenFollowsTheShareRules) {
    const ShareCase& c = GetParam();
    kt::TempDir dir;
    std::string path = dir.File("t.bin");
    kt::WriteText(path, "0123456789");
    rtl::TFileStream first(path, c.FirstAccess, c.FirstShare, false);
    if (c.SecondOpens) {
        EXPECT_NO_THROW(rtl::TFileStream(path, c.SecondAccess, c.SecondShare, false));
    } else {
        EXPECT_THROW(rtl::TFileStream(path, c.SecondAccess, c.SecondShare, false),
                     rtl::EFOpenError);
    }
    // A refused open leaves the file as it was.
    EXPECT_EQ(first.Size(), 10);
}

using rtl::TFileAccess;
using rtl::TFileShare;
INSTANTIATE_TEST_SUITE_P(
    Rtl, FileStreamShare,
    ::testing::Values(ShareCase{"WriterThenDenyWrite", TFileAccess::ReadWrite, TFileShare::DenyNone,
                                TFileAccess::ReadWrite, TFileShare::DenyWrite, false},
                      ShareCase{"DenyWriteThenWriter", TFileAccess::ReadWrite,
                                TFileShare::DenyWrite, TFileAccess::ReadWrite, TFileShare::DenyNone,
                                false},
                      ShareCase{"DenyWriteTwice", TFileAccess::ReadWrite, TFileShare::DenyWrite,
                                TFileAccess::ReadWrite, TFileShare::DenyWrite, false},
                      ShareCase{"DenyWriteThenReader", TFileAccess::ReadWrite,
                                TFileShare::DenyWrite, TFileAccess::Read, TFileShare::DenyNone,
                                true},
                      ShareCase{"ReaderThenDenyWrite", TFileAccess::Read, TFileShare::DenyNone,
                                TFileAccess::ReadWrite, TFileShare::DenyWrite, true},
                      ShareCase{"TwoWriters", TFileAccess::ReadWrite, TFileShare::DenyNone,
                                TFileAccess::ReadWrite, TFileShare::DenyNone, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(FileStream, MissingFileAndCreation) {
    kt::TempDir dir;
    std::string path = dir.File("none.bin");
    EXPECT_THROW(rtl::TFileStream(path, TFileAccess::ReadWrite, TFileShare::DenyNone, false),
                 rtl::EFOpenError);
    EXPECT_FALSE(kt::Exists(path));
    {
        rtl::TFileStream s(path, TFileAccess::ReadWrite, TFileShare::DenyNone, true);
        EXPECT_EQ(s.WriteAt("xy", 2, 3), 2);
        EXPECT_EQ(s.Size(), 5);
        EXPECT_TRUE(s.SetSize(1));
        EXPECT_EQ(s.Size(), 1);
    }
    EXPECT_EQ(kt::ReadFile(path).size(), 1u);
    // A read-only stream cannot write.
    rtl::TFileStream r(path, TFileAccess::Read, TFileShare::DenyNone, false);
    EXPECT_EQ(r.WriteAt("z", 1, 0), 0);
}

// Record locks sit at offsets above 2^31; two opens in one process conflict.
TEST(FileStream, ByteRangeLocksConflictBetweenTwoOpens) {
    kt::TempDir dir;
    std::string path = dir.File("t.bin");
    kt::WriteText(path, "x");
    rtl::TFileStream a(path, TFileAccess::ReadWrite, TFileShare::DenyNone, false);
    rtl::TFileStream b(path, TFileAccess::ReadWrite, TFileShare::DenyNone, false);
    bool violation = false;
    ASSERT_TRUE(a.LockRange(0xEFFFFFFEu, 1, violation));
    EXPECT_FALSE(b.LockRange(0xEFFFFFFEu, 1, violation));
    EXPECT_TRUE(violation);
    EXPECT_TRUE(b.LockRange(0xEFFFFFFDu, 1, violation)); // the neighbouring byte is free
    EXPECT_TRUE(a.LockRange(0xEFFFFFFEu, 1, violation)); // relocking one's own range
    EXPECT_TRUE(a.UnlockRange(0xEFFFFFFEu, 1));
    EXPECT_TRUE(b.LockRange(0xEFFFFFFEu, 1, violation));
    // The share byte is not one of the lockable 32-bit offsets.
    EXPECT_TRUE(a.LockRange(0xFFFFFFFFu, 1, violation));
}

// ------------------------------------------------------------------ buffered stream

std::unique_ptr<rtl::TBufferedStream> Buffered(const std::string& path, size_t window) {
    auto inner = std::make_unique<rtl::TFileStream>(path, TFileAccess::ReadWrite,
                                                    TFileShare::DenyWrite, true);
    return std::make_unique<rtl::TBufferedStream>(std::move(inner), window);
}

TEST(BufferedStream, ReadsSeeEarlierWrites) {
    kt::TempDir dir;
    std::string path = dir.File("b.bin");
    kt::WriteText(path, std::string(100, 'a'));
    auto s = Buffered(path, 64);
    char buf[100];
    ASSERT_EQ(s->ReadAt(buf, 10, 0), 10);  // fills the read-ahead window
    ASSERT_EQ(s->WriteAt("XYZ", 3, 5), 3); // inside the window
    ASSERT_EQ(s->ReadAt(buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "aaaaaXYZaa");
    ASSERT_EQ(s->WriteAt("QQ", 2, 98), 2);  // pending, outside the window
    ASSERT_EQ(s->WriteAt("RR", 2, 100), 2); // grows the file
    EXPECT_EQ(s->Size(), 102);
    ASSERT_EQ(s->ReadAt(buf, 6, 96), 6);
    EXPECT_EQ(std::string(buf, 6), "aaQQRR");
    // A large read straight from the file still sees pending writes.
    ASSERT_EQ(s->WriteAt("L", 1, 0), 1);
    ASSERT_EQ(s->ReadAt(buf, 100, 0), 100);
    EXPECT_EQ(buf[0], 'L');
    EXPECT_EQ(std::string(buf + 5, 3), "XYZ");
}

// A reader walking the file in records that straddle the window's edge is a
// sequential reader: its window grows to the full size instead of being
// refilled four kilobytes at a time, and every byte reads as the file holds it.
TEST(BufferedStream, RecordsAcrossTheWindowEdgeGrowTheWindow) {
    struct TCountingStream : rtl::TMemoryStream {
        int Reads = 0;
        int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
            ++Reads;
            return rtl::TMemoryStream::ReadAt(buffer, count, offset);
        }
    };
    auto inner = std::make_unique<TCountingStream>();
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_EQ(inner->WriteAt(bytes.data(), int64_t(bytes.size()), 0), int64_t(bytes.size()));
    TCountingStream& counted = *inner;
    rtl::TBufferedStream s(std::move(inner), 256 * 1024);
    counted.Reads = 0;
    uint8_t record[44];
    for (size_t at = 0; at + sizeof record <= bytes.size(); at += sizeof record) {
        ASSERT_EQ(s.ReadAt(record, sizeof record, int64_t(at)), int64_t(sizeof record));
        ASSERT_EQ(std::memcmp(record, bytes.data() + at, sizeof record), 0) << at;
    }
    // 4, 8, ... 256 KiB, then full windows: a dozen reads, not one per 4 KiB.
    EXPECT_LE(counted.Reads, 12);
}

// A write still gathered when the read window is loaded around it: the
// window must show it, before and after the gathered run reaches the file.
TEST(BufferedStream, WindowLoadedOverAGatheredWriteShowsIt) {
    kt::TempDir dir;
    std::string path = dir.File("b.bin");
    kt::WriteText(path, std::string(10000, 'a'));
    auto s = Buffered(path, 1 << 16);
    char buf[8];
    ASSERT_EQ(s->WriteAt("X", 1, 5000), 1); // gathered, no window yet
    ASSERT_EQ(s->ReadAt(buf, 4, 4000), 4);  // loads a window that spans byte 5000
    ASSERT_EQ(s->ReadAt(buf, 1, 5000), 1);
    EXPECT_EQ(buf[0], 'X');
}

// The file holds exactly what a plain writer would have written, after
// Flush() and after destruction.
TEST(BufferedStream, FileMatchesPlainWritesAfterFlushAndDestruction) {
    kt::TempDir dir;
    std::string path = dir.File("b.bin");
    std::vector<uint8_t> expected;
    std::mt19937 rng(7);
    auto s = Buffered(path, 256);
    for (int i = 0; i < 400; ++i) {
        int64_t offset = static_cast<int64_t>(rng() % 3000);
        if (i % 5 == 0) offset = static_cast<int64_t>(expected.size()); // appends
        size_t count = 1 + rng() % (i % 50 == 0 ? 600 : 40);
        std::vector<uint8_t> data(count);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(s->WriteAt(data.data(), int64_t(count), offset), int64_t(count));
        if (expected.size() < offset + count) expected.resize(offset + count, 0);
        std::memcpy(expected.data() + offset, data.data(), count);
        if (i % 37 == 0) {
            std::vector<uint8_t> back(expected.size());
            ASSERT_EQ(s->ReadAt(back.data(), int64_t(back.size()), 0), int64_t(back.size()));
            ASSERT_EQ(back, expected) << "after write " << i;
        }
        if (i == 200) {
            ASSERT_TRUE(s->Flush());
            ASSERT_EQ(kt::ReadFile(path), expected);
        }
    }
    EXPECT_EQ(s->Size(), int64_t(expected.size()));
    s.reset();
    EXPECT_EQ(kt::ReadFile(path), expected);
}

// A write the file size limit refuses fails when it is made, instead of being
// accepted into the buffer and lost later.
TEST(BufferedStream, WriteBeyondFileSizeLimitFailsAtOnce) {
    kt::TempDir dir;
    std::string path = dir.File("limit.bin");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = 8192;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
        try {
            auto s = Buffered(path, 1024);
            std::vector<uint8_t> data(4096, 'x');
            if (s->WriteAt(data.data(), 4096, 0) != 4096) code |= 1;  // within the limit
            if (s->WriteAt(data.data(), 100, 8192) == 100) code |= 2; // wholly beyond
            if (s->WriteAt(data.data(), 100, 8150) == 100) code |= 4; // across the limit
            if (s->WriteAt(data.data(), 10, 4096) != 10) code |= 8;   // still fine
            std::vector<uint8_t> back(4106);
            if (s->ReadAt(back.data(), 4106, 0) != 4106 || back[4105] != 'x') code |= 16;
        } catch (...) {
            code |= 32;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: in-limit write failed, 2: write beyond the "
                                         "limit accepted, 4: write across it accepted whole, "
                                         "8: later write failed, 16: read back, 32: threw";
}

// A gathered run that does not reach the file: Flush reports it (once), the
// bytes that never got there are not read back, and no write is accepted
// between the failure and the Flush that reports it.
TEST(BufferedStream, FailedRunIsReportedAndNeverReadBack) {
    for (bool implicitFlush : {false, true}) {
        SCOPED_TRACE(implicitFlush ? "flushed by a later write" : "flushed by Flush");
        auto inner = std::make_unique<kt::TFailingStream>();
        inner->Bytes().assign(200, 'a');
        inner->FailFrom = 0; // the disk takes no more writes
        rtl::TBufferedStream s(std::move(inner), 64);
        char buf[10];
        ASSERT_EQ(s.ReadAt(buf, 10, 0), 10);  // the read window holds bytes 0..
        ASSERT_EQ(s.WriteAt("XYZ", 3, 5), 3); // gathered, and copied into the window
        if (implicitFlush) {
            EXPECT_EQ(s.WriteAt("Q", 1, 150), 0); // its way out flushes the failing run
            EXPECT_EQ(s.WriteAt("R", 1, 5), 0);   // nothing accepted until reported
        }
        EXPECT_FALSE(s.Flush());
        ASSERT_EQ(s.ReadAt(buf, 10, 0), 10);
        EXPECT_EQ(std::string(buf, 10), "aaaaaaaaaa");
        EXPECT_TRUE(s.Flush()); // reported once
        static_cast<kt::TFailingStream&>(s.Inner()).FailFrom = 1000;
        ASSERT_EQ(s.WriteAt("XYZ", 3, 5), 3);
        EXPECT_TRUE(s.Flush());
        ASSERT_EQ(s.ReadAt(buf, 10, 0), 10);
        EXPECT_EQ(std::string(buf, 10), "aaaaaXYZaa");
    }
}

// Reads that jump about, served from cached blocks, against a model of the
// file: every read shows what this process wrote, across gathered runs,
// appends, cuts, flushes and a limit that keeps dropping the blocks (0:
// no cache, the plain window).
TEST(BufferedStream, CachedBlocksStayTrueToTheFile) {
    constexpr int64_t kBlock = rtl::TBufferedStream::kBlockSize;
    for (size_t limit : {size_t(0), size_t(2 * kBlock), size_t(3 * kBlock), size_t(1) << 20}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::mt19937 rng(11);
        std::vector<uint8_t> model(size_t(5 * kBlock + 100));
        for (auto& b : model)
            b = static_cast<uint8_t>(rng());
        auto inner = std::make_unique<rtl::TMemoryStream>(model);
        rtl::TBufferedStream s(std::move(inner), 1024);
        s.CacheRandomReads(limit);
        int64_t last = 0;
        for (int i = 0; i < 3000; ++i) {
            const int what = int(rng() % 20);
            const int64_t size = int64_t(model.size());
            if (what < 12) {
                // Out of order mostly, sometimes where the last read ended.
                const int64_t count = 1 + int64_t(rng() % (what == 0 ? 5000 : 120));
                const int64_t offset = what == 1 ? last : int64_t(rng() % uint64_t(size));
                std::vector<uint8_t> got(static_cast<size_t>(count));
                const int64_t want = std::clamp<int64_t>(size - offset, 0, count);
                ASSERT_EQ(s.ReadAt(got.data(), count, offset), want) << "read " << i;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, model.begin() + offset))
                    << "read " << i << " at " << offset;
                last = offset + want;
            } else if (what < 18) {
                const int64_t count = 1 + int64_t(rng() % 60);
                const int64_t offset = what == 17 ? size : int64_t(rng() % uint64_t(size));
                std::vector<uint8_t> data(static_cast<size_t>(count));
                for (auto& b : data)
                    b = static_cast<uint8_t>(rng());
                ASSERT_EQ(s.WriteAt(data.data(), count, offset), count);
                if (model.size() < size_t(offset + count)) model.resize(size_t(offset + count));
                std::copy(data.begin(), data.end(), model.begin() + offset);
            } else if (what == 18) {
                ASSERT_TRUE(s.Flush());
            } else if (rng() % 4 == 0) {
                const int64_t cut = int64_t(3 * kBlock) + int64_t(rng() % uint64_t(3 * kBlock));
                ASSERT_TRUE(s.SetSize(cut));
                model.resize(size_t(cut));
            }
        }
        ASSERT_TRUE(s.Flush());
        EXPECT_EQ(static_cast<rtl::TMemoryStream&>(s.Inner()).Bytes(), model);
    }
}

namespace {
// A memory file that counts the reads that reach it.
class TCountingStream : public rtl::TMemoryStream {
  public:
    using rtl::TMemoryStream::TMemoryStream;
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        ++Reads;
        return rtl::TMemoryStream::ReadAt(buffer, count, offset);
    }
    int Reads = 0;
};
} // namespace

// Records read in random order from a file that the cache holds reach the
// file once per block, not once per record.
TEST(BufferedStream, RandomReadsReachTheFileOncePerBlock) {
    constexpr int64_t kBlock = rtl::TBufferedStream::kBlockSize;
    for (bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "blocks cached" : "no cache");
        auto inner = std::make_unique<TCountingStream>(std::vector<uint8_t>(size_t(8 * kBlock)));
        TCountingStream* counting = inner.get();
        rtl::TBufferedStream s(std::move(inner));
        if (cache) s.CacheRandomReads(size_t(1) << 20);
        std::mt19937 rng(3);
        uint8_t record[43];
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(s.ReadAt(record, 43, int64_t(rng() % uint64_t(8 * kBlock - 43))), 43);
        if (cache)
            EXPECT_LE(counting->Reads, 8 + 30); // the blocks, and a few windows of reads in a row
        else
            EXPECT_GT(counting->Reads, 1000);
    }
}

// A gathered run that fails takes the cached blocks with it: they hold
// bytes that never got to the file.
TEST(BufferedStream, FailedRunDropsTheCachedBlocks) {
    constexpr int64_t kBlock = rtl::TBufferedStream::kBlockSize;
    auto inner = std::make_unique<kt::TFailingStream>();
    inner->Bytes().assign(size_t(3 * kBlock), 'a');
    kt::TFailingStream* failing = inner.get();
    rtl::TBufferedStream s(std::move(inner), 64);
    s.CacheRandomReads(size_t(1) << 20);
    char buf[10];
    ASSERT_EQ(s.ReadAt(buf, 10, 5000), 10);  // block 1 cached
    ASSERT_EQ(s.WriteAt("XYZ", 3, 5005), 3); // gathered, and copied into the block
    failing->FailFrom = 0;                   // the disk takes no more writes
    ASSERT_EQ(s.ReadAt(buf, 10, 9000), 10);  // another block: the gathered run stays
    EXPECT_FALSE(s.Flush());
    ASSERT_EQ(s.ReadAt(buf, 10, 9000), 10);
    ASSERT_EQ(s.ReadAt(buf, 10, 5000), 10);
    EXPECT_EQ(std::string(buf, 10), "aaaaaaaaaa");
}

// ------------------------------------------------------------------ day numbers

struct DateCase {
    int Y, M, D;
    double Day; // NAN: not a date
};

// Writes gathered by a buffered stream with a write log outlive the process
// that made them: a child writes and dies without flushing; the file does
// not hold the writes, the log does, and a replay puts them in the file in
// their order and removes the log.
TEST(WriteLog, WritesOfADeadWriterAreReplayedInOrder) {
    kt::TempDir dir;
    const std::string path = dir.File("w.bin");
    kt::WriteFile(path, std::vector<uint8_t>(10, '.'));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto b = std::make_unique<rtl::TBufferedStream>(std::make_unique<rtl::TFileStream>(
            path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false));
        if (!b->UseWriteLog(rtl::TWriteLog::PathFor(path))) ::_exit(3);
        b->WriteAt("abcd", 4, 2);
        b->WriteAt("XY", 2, 3);   // over the first write, in the same run
        b->WriteAt("tail", 4, 6); // joins the run and grows the file
        if (!b->HandOver()) ::_exit(4);
        ::_exit(0); // no flush, no destructor
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(kt::ReadFile(path), std::vector<uint8_t>(10, '.')) << "the writes were not gathered";
    ASSERT_TRUE(kt::Exists(rtl::TWriteLog::PathFor(path)));
    {
        rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false);
        EXPECT_EQ(rtl::TWriteLog::Replay(path, f), 3);
    }
    std::string want = "..aXYdtail";
    EXPECT_EQ(kt::ReadFile(path), std::vector<uint8_t>(want.begin(), want.end()));
    EXPECT_FALSE(kt::Exists(rtl::TWriteLog::PathFor(path)));
    rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false);
    EXPECT_EQ(rtl::TWriteLog::Replay(path, f), 0) << "no log, nothing to replay";
}

// The log is removed only once the replayed writes are on the disk: when the
// file cannot be synced, the replay fails and the log stays for the next opener.
TEST(WriteLog, AReplayWhoseSyncFailsKeepsTheLog) {
    kt::TempDir dir;
    const std::string path = dir.File("w.bin");
    kt::WriteFile(path, std::vector<uint8_t>(8, '.'));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto b = std::make_unique<rtl::TBufferedStream>(std::make_unique<rtl::TFileStream>(
            path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false));
        if (!b->UseWriteLog(rtl::TWriteLog::PathFor(path))) ::_exit(3);
        b->WriteAt("ab", 2, 1);
        if (!b->HandOver()) ::_exit(4);
        ::_exit(0); // dies with its write in the log only
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(kt::Exists(rtl::TWriteLog::PathFor(path)));
    struct TUnsyncable : rtl::TFileStream {
        using rtl::TFileStream::TFileStream;
        int Syncs = 0;
        bool Sync() override {
            ++Syncs;
            return false;
        }
    };
    {
        TUnsyncable f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false);
        EXPECT_EQ(rtl::TWriteLog::Replay(path, f), -1);
        EXPECT_EQ(f.Syncs, 1);
    }
    EXPECT_TRUE(kt::Exists(rtl::TWriteLog::PathFor(path)));
    rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false);
    EXPECT_EQ(rtl::TWriteLog::Replay(path, f), 1);
    EXPECT_FALSE(kt::Exists(rtl::TWriteLog::PathFor(path)));
}

// A log holds only what has not reached the file: after a flush it is
// empty; a damaged entry ends the replay (the entries before it count); a
// closed stream leaves no log behind.
TEST(WriteLog, FlushEmptiesItAndADamagedEntryEndsTheReplay) {
    kt::TempDir dir;
    const std::string path = dir.File("w.bin");
    const std::string log = rtl::TWriteLog::PathFor(path);
    kt::WriteFile(path, std::vector<uint8_t>(8, '.'));
    {
        rtl::TBufferedStream b(std::make_unique<rtl::TFileStream>(
            path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false));
        ASSERT_TRUE(b.UseWriteLog(log));
        b.WriteAt("ab", 2, 0);
        ASSERT_TRUE(b.Flush());
        std::vector<uint8_t> bytes = kt::ReadFile(log);
        EXPECT_EQ(rtl::GetLE64(&bytes[16]), 0u) << "entries left after a flush";
        b.WriteAt("cd", 2, 4);
        b.WriteAt("ef", 2, 6);
        // Damage the second entry (its bytes start 64 + 24 + 16 into the log).
        bytes = kt::ReadFile(log);
        ASSERT_EQ(rtl::GetLE64(&bytes[16]), 48u);
        std::vector<uint8_t> copy = bytes;
        copy[64 + 24 + 16] ^= 0xFF;
        kt::WriteFile(dir.File("damaged.wlog"), copy);
    }
    EXPECT_FALSE(kt::Exists(log)) << "a closed stream keeps its log";
    std::string want = "ab..cdef";
    EXPECT_EQ(kt::ReadFile(path), std::vector<uint8_t>(want.begin(), want.end()));
    kt::WriteFile(path, std::vector<uint8_t>(8, '.'));
    kt::CopyFile(dir.File("damaged.wlog"), log);
    rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, false);
    EXPECT_EQ(rtl::TWriteLog::Replay(path, f), 1);
    want = "....cd..";
    EXPECT_EQ(kt::ReadFile(path), std::vector<uint8_t>(want.begin(), want.end()));
}

TEST(DayNumbers, EncodeAndDecodeDates) {
    const DateCase cases[] = {
        {1899, 12, 30, 0},   {1899, 12, 29, -1},   {1900, 1, 1, 2},    {1900, 3, 1, 61},
        {2000, 1, 1, 36526}, {2024, 2, 29, 45351}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
        {2023, 2, 29, NAN},  {1900, 2, 29, NAN},   {2000, 2, 30, NAN}, {2024, 13, 1, NAN},
        {2024, 4, 31, NAN},  {2024, 1, 0, NAN},    {0, 12, 31, NAN},   {10000, 1, 1, NAN},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Y << "-" << c.M << "-" << c.D);
        double v = 12345;
        bool ok = rtl::TryEncodeDate(c.Y, c.M, c.D, v);
        ASSERT_EQ(ok, !std::isnan(c.Day));
        if (!ok) continue;
        EXPECT_EQ(v, c.Day);
        int y, m, d;
        rtl::DecodeDate(rtl::ComposeDateTime(v, 0.75), y, m, d); // nor does the time of day
        EXPECT_EQ(y * 10000 + m * 100 + d, c.Y * 10000 + c.M * 100 + c.D);
    }
    int y, m, d;
    rtl::DecodeDate(1e12, y, m, d);
    EXPECT_EQ(y + m + d, 0);
    rtl::DecodeDate(NAN, y, m, d);
    EXPECT_EQ(y + m + d, 0);
}

TEST(DayNumbers, TimeStampsAndTheNegativeSignRule) {
    // -1.25 is 29 December 1899, 06:00: the fraction counts forward in absolute value.
    rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(-1.25);
    EXPECT_EQ(ts.Date, rtl::kDateDelta - 1);
    EXPECT_EQ(ts.Time, 6 * 3600000);
    EXPECT_DOUBLE_EQ(rtl::TimeStampToDateTime(ts), -1.25);
    int h, n, s, ms;
    rtl::DecodeTime(-1.25, h, n, s, ms);
    EXPECT_EQ(h, 6);
    // Rounding to whole milliseconds carries into the next day, never 86 400 000 ms.
    ts = rtl::DateTimeToTimeStamp(1.0 - 1e-10);
    EXPECT_EQ(ts.Date, rtl::kDateDelta + 1);
    EXPECT_EQ(ts.Time, 0);
    ts = rtl::DateTimeToTimeStamp(36526.5);
    EXPECT_EQ(ts.Date, 730120);
    EXPECT_EQ(ts.Time, 43200000);
    EXPECT_DOUBLE_EQ(rtl::ComposeDateTime(-3, 0.5), -3.5);
    EXPECT_DOUBLE_EQ(rtl::ComposeDateTime(3, 0.5), 3.5);
    double t;
    EXPECT_TRUE(rtl::TryEncodeTime(23, 59, 59, 999, t));
    EXPECT_FALSE(rtl::TryEncodeTime(24, 0, 0, 0, t));
    EXPECT_FALSE(rtl::TryEncodeTime(0, 60, 0, 0, t));
    EXPECT_FALSE(rtl::TryEncodeTime(0, 0, -1, 0, t));
}

// ------------------------------------------------------------------ paths

TEST(Paths, ExtensionsAndParts) {
    struct Case {
        std::string Got, Expected;
    } cases[] = {
        {rtl::ChangeFileExt("/data/t.dbf", ".mdx"), "/data/t.mdx"},
        {rtl::ChangeFileExt("/data.v2/t", ".dbt"), "/data.v2/t.dbt"}, // dot in a folder name
        {rtl::ChangeFileExt("t.tar.dbf", ".fpt"), "t.tar.fpt"},
        {rtl::ExtractFileExt("/a/b.DBF"), ".DBF"},
        {rtl::ExtractFileExt("/a.b/c"), ""},
        {rtl::ExtractFileName("/a/b.dbf"), "b.dbf"},
        {rtl::ExtractFileName("b.dbf"), "b.dbf"},
        {rtl::ExtractFilePath("/a/b.dbf"), "/a/"},
        {rtl::ExtractFilePath("b.dbf"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Got, c.Expected);
}

} // namespace
