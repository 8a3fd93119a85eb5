// Records read and appended beside the cursor: one record by number or
// bookmark, a walk of every record in physical order, and appends in one go.
//
// Reads go to the table file at the record's place (header size + (n - 1) x
// record size), into buffers of their own, never into the framework's
// record buffers: the dataset's current record, state and events are not
// touched. The walk reads blocks of whole records; the record count is
// taken once, when it begins (in the shared modes from the file's length,
// so other programs' appends up to then are read), and a file that ends
// early (cut by another program) ends the walk at its last whole record.
// Values are decoded by the typed codec (TDbfFile::ReadValue).
#include "engine/table/dbf.h"

#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/dataset/db_consts.h"
#include "platform/rtl/rtl_sysutils.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace dbf {

using namespace db;

namespace {

// Bytes of records one read of the walk takes.
constexpr int64_t kWalkBlockBytes = 64 * 1024;

// Imports at least this share of the table's size are appended in bulk
// where they may be (the tags filled from the records at the end); a few
// records into a long table keep each key's own insertion.
constexpr int64_t kBulkShare = 8;

// The record number a bookmark holds (TDbfTable's bookmarks are 4 bytes).
int32_t RecNoOfBookmark(const TBookmark& bookmark) {
    if (bookmark.size() != 4)
        throw EDbfError(
            rtl::Format("Invalid bookmark: %d bytes, a bookmark has 4.", int32_t(bookmark.size())),
            TDbfErrorCode::InvalidValue);
    int32_t n = 0;
    std::memcpy(&n, bookmark.data(), 4);
    return n;
}

} // namespace

TFieldValue TRecordView::Value(int index) const {
    const TDbfFieldDefs& defs = File->FieldDefs();
    if (index < 0 || index >= defs.Count())
        throw EDbfError(rtl::Format(STRING_FIELD_INDEX_OUT_OF_RANGE, index),
                        TDbfErrorCode::InvalidValue);
    return File->ReadValue(defs.Items(index), Bytes);
}

void TRecordWriter::Set(int index, const TFieldValue& value) {
    File->WriteValue(index, value, Bytes);
}

int TDbfTable::FieldIndex(const std::string& name) const {
    CheckActive();
    const TDbfFieldDef* def = DbfFileV->FindFieldDef(name);
    return def ? DbfFileV->FieldDefs().IndexOf(def) : -1;
}

int32_t TDbfTable::PhysicalRecordCount() {
    CheckActive();
    return DbfFileV->RecordCount();
}

const TRecordView& TDbfTable::ReadRecordAt(int32_t recNo) {
    CheckActive();
    TDbfFile& file = *DbfFileV;
    const int32_t count = file.RecordCount();
    if (recNo < 1 || recNo > count)
        throw EDbfError(
            rtl::Format("Record %d does not exist: the table holds %d records.", recNo, count),
            TDbfErrorCode::NotFound);
    DirectRecord.resize(static_cast<size_t>(file.RecordSize()));
    if (!file.ReadRecord(recNo, DirectRecord.data()))
        throw EDbfError(rtl::Format("Record %d does not exist: the table holds %d records.", recNo,
                                    file.RecordCount()),
                        TDbfErrorCode::NotFound);
    DirectView.File = &file;
    DirectView.Bytes = DirectRecord.data();
    DirectView.RecNoV = recNo;
    if (DirectView.Damaged()) {
        static const char kHex[] = "0123456789ABCDEF";
        const std::string flag = {kHex[DirectRecord[0] >> 4], kHex[DirectRecord[0] & 15]};
        throw EDbfError(rtl::Format("Invalid DBF file: record %d was never written whole "
                                    "(deletion flag 0x%s).",
                                    recNo, flag.c_str()),
                        TDbfErrorCode::Damaged);
    }
    return DirectView;
}

const TRecordView& TDbfTable::ReadRecordAt(const TBookmark& bookmark) {
    return ReadRecordAt(RecNoOfBookmark(bookmark));
}

std::vector<TFieldValue> TDbfTable::RecordValues(int32_t recNo) {
    const TRecordView& r = ReadRecordAt(recNo);
    std::vector<TFieldValue> values;
    const int n = DbfFileV->FieldDefs().Count();
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        values.push_back(r.Value(i));
    return values;
}

std::vector<TFieldValue> TDbfTable::RecordValues(const TBookmark& bookmark) {
    return RecordValues(RecNoOfBookmark(bookmark));
}

void TDbfTable::ForEachRecord(const std::function<void(const TRecordView&)>& visit,
                              bool withDeleted) {
    CheckActive();
    TDbfFile& file = *DbfFileV;
    const int32_t count = file.RecordCount();
    const int32_t size = file.RecordSize();
    if (size <= 0 || count <= 0) return;
    const int32_t perBlock = static_cast<int32_t>(std::max<int64_t>(1, kWalkBlockBytes / size));
    std::vector<uint8_t> block(static_cast<size_t>(size) * static_cast<size_t>(perBlock));
    TRecordView view;
    view.File = &file;
    for (int32_t first = 1; first <= count; first += perBlock) {
        const int32_t want = std::min(perBlock, count - first + 1);
        const int32_t got = file.ReadAt(block.data(), want * size, file.PageToOffset(first));
        const int32_t whole = got > 0 ? got / size : 0;
        for (int32_t i = 0; i < whole; ++i) {
            view.Bytes = block.data() + static_cast<size_t>(i) * static_cast<size_t>(size);
            view.RecNoV = first + i;
            if (withDeleted || !view.Deleted()) visit(view);
        }
        if (whole < want) return; // the file ends early: a torn last record is no record
    }
}

int32_t TDbfTable::AppendRecords(const std::function<bool(TRecordWriter&)>& next, int64_t expected,
                                 bool* takenBack) {
    if (takenBack) *takenBack = true;
    CheckActive();
    if (State() == dsEdit || State() == dsInsert)
        throw EDbfError("Cannot append records while a record is edited or inserted.",
                        TDbfErrorCode::Usage);
    if (!GetCanModify()) DatabaseError(SDataSetReadOnly, this);
    TDbfFile& file = *DbfFileV;
    const bool bulk = file.ModeExclusive() && !file.IndexFiles().empty() && expected > 0 &&
                      expected * kBulkShare >= file.RecordCount() && AllTagsInOwnForms(file);
    TRecordWriter writer;
    writer.File = &file;
    return file.ImportRecords(
        [&](uint8_t* record) {
            file.BlankRecord(record);
            writer.Bytes = record;
            return next(writer);
        },
        bulk, takenBack);
}

TDbfTable::TChangeStamp TDbfTable::ChangeStamp() {
    CheckActive();
    TChangeStamp s;
    uint8_t h[8] = {};
    if (DbfFileV->ReadAt(h, 8, DbfFileV->HeaderOffset()) == 8)
        std::memcpy(s.Header, h + 1, sizeof s.Header);
    struct stat st {};
    if (StorageV == stoFile && ::stat(TableFileName().c_str(), &st) == 0)
        s.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

} // namespace dbf
