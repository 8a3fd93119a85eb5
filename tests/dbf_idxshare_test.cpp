// Several processes sharing one table with a production index of two tags.
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxcur.h"
#include "engine/index/dbf_idxfile.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace dbf;
using namespace db;

namespace {

std::string MakeIndexedTable(const kt::TempDir& dir) {
    std::string path = dir.File("shared.dbf");
    auto t = kt::CreateTable(path, tfDBase4, {{"NAME", 'C', 12}, {"QTY", 'N', 6}});
    t->CloseTable();
    auto u = kt::OpenTable(path, faExclusiveOpen);
    u->AttachIndex("NAME", "NAME", 0, true);
    u->AttachIndex("QTY", "QTY", 0, true);
    u->CloseTable();
    return path;
}

void Append(TDbfFile& t, const std::string& name, int qty) {
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    t.BlankRecord(rec.data());
    t.WriteField(0, ftString, name.c_str(), rec.data());
    int32_t q = qty;
    t.WriteField(1, ftInteger, &q, rec.data());
    t.AppendRecord(rec.data());
}

std::vector<int32_t> Walk(TIndexFile& f, const std::string& tag) {
    f.SelectTagByName(tag);
    TIndexCursor c(&f);
    std::vector<int32_t> out;
    c.First();
    while (c.Next())
        out.push_back(c.GetPhysicalRecNo());
    return out;
}

} // namespace

TEST(SharedIndex, ConcurrentAppendsKeepEveryTagWhole) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    const int processes = 4, each = 120;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                auto t = kt::OpenTable(path, faSharedOpen);
                for (int i = 0; i < each; ++i)
                    Append(*t, "p" + std::to_string(p) + "-" + std::to_string(1000 + i),
                           (i * 7919 + p) % 997);
                t->CloseTable();
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto t = kt::OpenTable(path, faReadOnly);
    ASSERT_EQ(t->RecordCount(), processes * each);
    ASSERT_NE(t->ProductionIndex, nullptr);
    TIndexFile& f = *t->ProductionIndex;
    for (const char* tag : {"NAME", "QTY"}) {
        f.SelectTagByName(tag);
        EXPECT_EQ(f.VerifyConsistency(), std::vector<std::string>{}) << tag;
        std::vector<int32_t> order = Walk(f, tag);
        std::set<int32_t> seen(order.begin(), order.end());
        EXPECT_EQ(order.size(), size_t(processes * each)) << tag;
        EXPECT_EQ(seen.size(), size_t(processes * each)) << tag;
        if (!seen.empty()) {
            EXPECT_EQ(*seen.begin(), 1);
            EXPECT_EQ(*seen.rbegin(), processes * each);
        }
    }
    // Key order of the character tag is the order of the names.
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    std::string last;
    char name[16];
    for (int32_t n : Walk(f, "NAME")) {
        ASSERT_TRUE(t->ReadRecord(n, rec.data()));
        t->ReadFieldByIndex(0, ftString, rec.data(), name);
        EXPECT_LE(last, std::string(name));
        last = name;
    }
}

// A walk in key order follows entries another process inserts while it runs.
TEST(SharedIndex, WalkSeesEntriesInsertedByAnotherProcess) {
    kt::TempDir dir;
    std::string path = MakeIndexedTable(dir);
    {
        auto t = kt::OpenTable(path, faSharedOpen);
        for (const char* n : {"b", "d", "f"})
            Append(*t, n, 1);
        t->CloseTable();
    }
    auto t = kt::OpenTable(path, faSharedOpen);
    TIndexFile& f = *t->ProductionIndex;
    f.SelectTagByName("NAME");
    TIndexCursor c(&f);
    c.First();
    ASSERT_TRUE(c.Next());
    EXPECT_EQ(c.GetPhysicalRecNo(), 1); // "b"

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            auto other = kt::OpenTable(path, faSharedOpen);
            Append(*other, "c", 2); // record 4, between b and d
            Append(*other, "z", 2); // record 5, at the end
            other->CloseTable();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<int32_t> rest;
    while (c.Next())
        rest.push_back(c.GetPhysicalRecNo());
    EXPECT_EQ(rest, (std::vector<int32_t>{4, 2, 3, 5}));
}
