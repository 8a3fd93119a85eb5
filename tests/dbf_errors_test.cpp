// The kind every engine error reports (EDbfError::Code), for the main ways a
// caller meets a failure: callers show their own text by it, so a wrong or
// missing kind shows the wrong text even where the English message is right.
#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxprovider.h"
#include "tests/support/fault_disk.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace dbf;

struct ErrorCase {
    const char* Name;
    TDbfErrorCode Code;
    // Makes the failure on the table "t.dbf" of `dir` (one C(10) field NAME,
    // records "alpha" and "beta", a primary tag NAME in its production index).
    std::function<void(const kt::TempDir& dir)> Fail;
};

std::string TablePath(const kt::TempDir& dir) {
    return dir.File("t.dbf");
}

void Append(TDbfFile& t, const char* name) {
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    t.BlankRecord(rec.data());
    SetFieldText(t, 0, name, 1252, rec.data());
    t.AppendRecord(rec.data());
}

void MakeTable(const kt::TempDir& dir) {
    auto t = kt::CreateTable(TablePath(dir), tfDBase4, {{"NAME", 'C', 10}});
    t->AttachIndex("NAME", "NAME", ixPrimary, true);
    Append(*t, "alpha");
    Append(*t, "beta");
    t->CloseTable();
}

void Corrupt(const std::string& path, size_t offset, uint8_t value) {
    std::vector<uint8_t> b = kt::ReadFile(path);
    b.at(offset) = value;
    kt::WriteFile(path, b);
}

const ErrorCase kCases[] = {
    {"RecordLockedByAnotherHolder", TDbfErrorCode::RecordLocked,
     [](const kt::TempDir& dir) {
         auto a = kt::OpenTable(TablePath(dir));
         auto b = kt::OpenTable(TablePath(dir));
         std::vector<uint8_t> rec(static_cast<size_t>(a->RecordSize()));
         a->LockForEdit(1, rec.data());
         b->LockForEdit(1, rec.data());
     }},
    {"DuplicateKeyInPrimaryTag", TDbfErrorCode::KeyViolation,
     [](const kt::TempDir& dir) {
         auto t = kt::OpenTable(TablePath(dir), faExclusiveOpen);
         Append(*t, "alpha");
     }},
    {"RepairOfReadOnlyTable", TDbfErrorCode::ReadOnly,
     [](const kt::TempDir& dir) {
         auto t = kt::OpenTable(TablePath(dir), faReadOnly);
         t->RepairTable();
     }},
    {"MissingRecord", TDbfErrorCode::NotFound,
     [](const kt::TempDir& dir) {
         auto t = kt::OpenTable(TablePath(dir));
         std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
         t->LockForEdit(3, rec.data());
     }},
    {"KeyOnUnknownField", TDbfErrorCode::NotFound,
     [](const kt::TempDir& dir) {
         auto t = kt::OpenTable(TablePath(dir), faExclusiveOpen);
         t->AttachIndex("OTHER", "NOSUCH", 0, true);
     }},
    {"UnknownVersionByte", TDbfErrorCode::Damaged,
     [](const kt::TempDir& dir) {
         Corrupt(TablePath(dir), 0, 0x00);
         kt::OpenTable(TablePath(dir));
     }},
    {"UnreadableIndexFile", TDbfErrorCode::IndexDamaged,
     [](const kt::TempDir& dir) {
         // An NDX file named by the caller, shorter than an index header.
         kt::WriteFile(dir.File("x.ndx"), std::vector<uint8_t>(10, 0));
         auto t = kt::OpenTable(TablePath(dir), faExclusiveOpen);
         t->AttachIndex(dir.File("x.ndx"), "", 0, false);
     }},
    {"TextLongerThanItsField", TDbfErrorCode::InvalidValue,
     [](const kt::TempDir& dir) {
         auto t = kt::OpenTable(TablePath(dir));
         std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
         SetFieldText(*t, 0, "much longer than ten", 1252, rec.data());
     }},
    {"LogicalKeyExpression", TDbfErrorCode::InvalidDefinition,
     [](const kt::TempDir& dir) {
         auto t = kt::OpenTable(TablePath(dir), faExclusiveOpen);
         t->AttachIndex("ISA", "NAME = 'a'", 0, true);
     }},
    {"FullDiskOnAppend", TDbfErrorCode::WriteFailed,
     [](const kt::TempDir& dir) {
         kt::TFaultDisk disk; // sees the streams opened while it lives
         auto t = kt::OpenTable(TablePath(dir), faExclusiveOpen);
         disk.FullDisk = true;
         disk.FailOnward = true;
         disk.Arm(kt::fkWrite, 1);
         Append(*t, "gamma");
     }},
};

class ErrorCodes : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorCodes, EachFailureKindHasItsCode) {
    kt::TempDir dir;
    MakeTable(dir);
    try {
        GetParam().Fail(dir);
        FAIL() << "no error raised";
    } catch (const EDbfError& e) {
        EXPECT_EQ(int(e.Code()), int(GetParam().Code)) << e.what();
        if (e.Code() == TDbfErrorCode::WriteFailed) {
            // The system's reason travels with the error.
            EXPECT_EQ(e.SystemError(), ENOSPC);
            EXPECT_NE(WriteErrorText(e).find(": No space left on device"), std::string::npos)
                << WriteErrorText(e);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ErrorCodes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) {
                             return std::string(info.param.Name);
                         });

// A write error carries the system's reason of the file whose write, flush
// or sync failed, the index file's as well as the table's, and not that of
// whatever failed last on this thread.
struct ReasonCase {
    const char* Name;
    unsigned Kinds;
    int64_t At;
    int Reason;
};

const ReasonCase kReasons[] = {
    {"IndexSyncFails", kt::fkSync, 1, EIO}, // the index file is synced first
    {"TableSyncFails", kt::fkSync, 2, EIO}, // then the table
};

class WriteFailureReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(WriteFailureReasons, TheFailingFileGivesTheReason) {
    kt::TempDir dir;
    MakeTable(dir);
    kt::TFaultDisk disk;
    auto t = kt::OpenTable(TablePath(dir), faSharedOpen);
    t->SetDurable(true);
    disk.Arm(GetParam().Kinds, GetParam().At);
    try {
        t->SyncFiles();
        FAIL() << "no error raised";
    } catch (const EDbfWriteError& e) {
        EXPECT_EQ(e.Code(), TDbfErrorCode::WriteFailed);
        EXPECT_EQ(e.SystemError(), GetParam().Reason) << WriteErrorText(e);
    }
    EXPECT_EQ(disk.Failures(), 1);
    disk.Reset();
    EXPECT_NO_THROW(t->CloseTable());
}

INSTANTIATE_TEST_SUITE_P(Files, WriteFailureReasons, ::testing::ValuesIn(kReasons),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) {
                             return std::string(info.param.Name);
                         });

} // namespace
