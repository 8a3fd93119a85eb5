// Packing a table: a copy without its deleted records, its memo file
// compacted and every index rebuilt, put in place of the old files only when
// all of it was written.
//
// What is written:
//   FOLDER/.pack-XXXXXX/NAME.dbf   the old header byte for byte (descriptors,
//                                  dBase VII counters, FoxPro backlink), with
//                                  bytes 4..7 = the records kept, byte 14 (the
//                                  incomplete-transaction mark) 0, byte 28 (the
//                                  production index flag) set again only when
//                                  tags are rebuilt; then the live records in
//                                  their old order, then the end marker 0x1A
//   FOLDER/.pack-XXXXXX/NAME.dbt   the old memo header (first 512 bytes), the
//   (or .fpt)                      next free block reset to the first one
//                                  after it (512 div block length, at least 1;
//                                  big-endian for FoxPro), then every value
//                                  still referenced, in record order
//   FOLDER/.pack-XXXXXX/NAME.mdx   every tag of the old production index, in
//                                  slot order, with its expression, options
//                                  and the key forms its keys were in (order,
//                                  blank-date key, date scale, a date keyed as
//                                  text; the file's language driver)
//   INDEX.ndx.pack-XXXXXX          each NDX file named, beside itself
//
// Invariants: the old table is held deny-write from the first read to the
// last rename, so no other process writes it meanwhile and none may have it
// open for writing when packing starts; nothing of the old files changes
// until every new file is complete and on disk (fsync). The renames go index
// files first, then the memo file, the table last.
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace dbf {

using namespace db;
using namespace detail;

namespace {

struct TIndexDef {
    std::string Name; // tag name, or the NDX file's path
    std::string Expression;
    TIndexOptions Options = 0;
    TTagKeyForms Forms;  // the forms the old tag's keys are in, kept
    std::string NewPath; // NDX only: where it is built
};

// Files and folder made while packing; removed again unless the pack went through.
struct TPackScratch {
    std::string Folder;
    std::vector<std::string> Files;
    bool Keep = false;
    ~TPackScratch() {
        if (Keep) return;
        for (const std::string& f : Files)
            ::unlink(f.c_str());
        if (!Folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(Folder, ec);
        }
    }
};

// `what` says why; a failure of the system names its reason there already.
[[noreturn]] void PackFailed(const std::string& path, const std::string& what,
                             TDbfErrorCode code = TDbfErrorCode::WriteFailed) {
    throw EDbfError(rtl::Format("Packing \"%s\" failed: %s; the table is as it was.", path, what),
                    code);
}

void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    rtl::TFileStream f(path, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyWrite, true);
    if (f.WriteAt(bytes.data(), static_cast<int64_t>(bytes.size()), 0) !=
        static_cast<int64_t>(bytes.size()))
        PackFailed(path, std::strerror(errno));
}

void SyncFile(const std::string& path) {
    rtl::TFileStream f(path, rtl::TFileAccess::Read, rtl::TFileShare::DenyNone, false);
    if (::fsync(f.Handle()) != 0) PackFailed(path, std::strerror(errno));
}

bool IsMemoField(const TDbfFieldDef& def, TTableFormat format) {
    const char t = def.NativeFieldType();
    return t == 'M' || t == 'G' || (t == 'B' && format != tfFoxPro);
}

// Deny-write for the whole pack: refused when another process has the
// table open for writing, and no writer can open it until we are done.
std::unique_ptr<rtl::TFileStream> HoldTableAlone(const std::string& path) {
    try {
        return std::make_unique<rtl::TFileStream>(path, rtl::TFileAccess::ReadWrite,
                                                  rtl::TFileShare::DenyWrite, false);
    } catch (const rtl::Exception&) {
        if (!rtl::FileExists(path)) throw;
        throw EDbfError(
            rtl::Format("The table \"%s\" is open in another process; packing needs it alone.",
                        path),
            TDbfErrorCode::InUse);
    }
}

void OpenTableToPack(TDbfFile& old, const std::string& path) {
    old.AssignFileName(path);
    old.SetMode(faReadOnly);
    // The tags are rebuilt from their definitions: a production index out
    // of step with the records is read all the same.
    TDbfOpenOptions options = old.OpenOptions();
    options.KeepTroubledIndex = true;
    old.SetOpenOptions(options);
    old.OpenTable();
    if (old.OpenRefused())
        throw EDbfError(rtl::Format("The table \"%s\" cannot be used.", path),
                        TDbfErrorCode::Unsupported);
}

// Every tag of the production index, in slot order.
std::vector<TIndexDef> ProductionTagDefs(TDbfFile& old) {
    std::vector<TIndexDef> tags;
    if (TAttachedIndex* f = old.ProductionIndex()) {
        for (const std::string& name : f->TagNames()) {
            TIndexDef d;
            d.Name = name;
            f->DescribeTag(name, d.Expression, d.Options);
            // Key format 0x10 for every tag, as new tags get it.
            d.Options &= static_cast<TIndexOptions>(~ixExpression);
            f->SelectTagByName(name);
            d.Forms = f->KeyForms();
            tags.push_back(d);
        }
    }
    return tags;
}

// Each NDX file named, attached to the old table to read its definition.
std::vector<TIndexDef> NdxDefs(TDbfFile& old, const std::string& path,
                               const std::vector<std::string>& ndxFiles) {
    std::vector<TIndexDef> ndx;
    for (const std::string& p : ndxFiles) {
        if (!rtl::FileExists(p)) throw rtl::Exception(rtl::Format(STRING_FILE_NOT_FOUND, p));
        old.AttachIndex(p, "", 0, false);
        TAttachedIndex* f = old.IndexFileByName(p);
        if (!f)
            PackFailed(path, "the index file \"" + p + "\" cannot be used with this table",
                       TDbfErrorCode::Unsupported);
        TIndexDef d;
        d.Name = std::filesystem::absolute(f->File().FileName()).lexically_normal().string();
        f->SelectTag(0);
        f->DescribeTag(p, d.Expression, d.Options);
        d.Options &= static_cast<TIndexOptions>(~ixExpression);
        d.Forms = f->KeyForms();
        ndx.push_back(d);
    }
    return ndx;
}

// The folder of the table, ending in '/'.
std::string TableFolder(const std::string& path) {
    std::string folder = rtl::ExtractFilePath(path);
    if (folder.empty()) folder = "./";
    if (folder.back() != '/') folder += '/';
    return folder;
}

// FOLDER/.pack-XXXXXX, made and handed to `scratch`.
std::string MakeScratchFolder(const std::string& path, const std::string& folder,
                              TPackScratch& scratch) {
    std::string tmpl = folder + ".pack-XXXXXX";
    if (!::mkdtemp(tmpl.data())) PackFailed(path, std::strerror(errno));
    scratch.Folder = tmpl;
    return tmpl;
}

// The table's header as it is, emptied of records.
void WriteEmptiedTable(TDbfFile& old, const std::string& newPath) {
    const int32_t headerSize = old.HeaderSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(headerSize));
    if (headerSize < 32 || old.ReadAt(bytes.data(), headerSize, 0) != headerSize)
        throw EDbfError(STRING_INVALID_DBF_FILE, TDbfErrorCode::Damaged);
    rtl::PutLE32(bytes.data() + 4, 0);
    bytes[14] = 0;
    bytes[28] = 0;
    bytes.push_back(0x1A);
    WriteWhole(newPath, bytes);
}

// The memo file in `scratchFolder`: its header, no values yet. Its path.
std::string WriteEmptiedMemo(TMemoFile& oldMemo, const std::string& scratchFolder) {
    const int32_t block = oldMemo.RecordSize();
    const int32_t first = block <= 512 ? 512 / block : 1;
    std::vector<uint8_t> head(static_cast<size_t>(int64_t(first) * block), 0);
    if (oldMemo.ReadAt(head.data(), 512, 0) != 512)
        PackFailed(oldMemo.FileName(), "its header cannot be read", TDbfErrorCode::Damaged);
    // The layout is the memo file's own (a .dbt may have the FoxPro one).
    if (oldMemo.TableFormat() == tfFoxPro)
        rtl::PutBE32(head.data(), static_cast<uint32_t>(first));
    else
        rtl::PutLE32(head.data(), static_cast<uint32_t>(first));
    const std::string newMemo = scratchFolder + "/" + rtl::ExtractFileName(oldMemo.FileName());
    WriteWhole(newMemo, head);
    return newMemo;
}

// The live records of `old` in their order into `fresh`, with their memo
// values (oldMemo: the table has a memo file), and the count in its header.
TPackResult CopyLiveRecords(TDbfFile& old, TDbfFile& fresh, TMemoFile* oldMemo,
                            const std::string& path,
                            const std::function<void(int32_t, int32_t)>& progress) {
    std::vector<int> memoFields;
    for (int i = 0; i < old.FieldDefs().Count(); ++i)
        if (IsMemoField(old.FieldDefs().Items(i), old.TableFormat())) memoFields.push_back(i);

    TPackResult result;
    const int32_t total = old.RecordCount();
    std::vector<uint8_t> record(static_cast<size_t>(old.RecordSize()));
    std::vector<uint8_t> value;
    // A live record's memo value that the old file no longer holds whole
    // (cut short, a block past its end) stops the pack: the new memo file
    // would keep what reads of it, and the old one, the only place where the
    // rest might still be recovered from, would be replaced.
    std::string damage;
    std::function<void(const std::string&)> previousWarning;
    if (oldMemo) {
        previousWarning = oldMemo->OnWarning;
        oldMemo->OnWarning = [&damage](const std::string& message) {
            if (!damage.empty()) return;
            damage = message;
            if (!damage.empty() && damage.back() == '.') damage.pop_back();
        };
    }
    TScopeGuard restoreWarning([&] {
        if (oldMemo) oldMemo->OnWarning = previousWarning;
    });
    for (int32_t n = 1; n <= total; ++n) {
        if (!old.ReadRecord(n, record.data()))
            PackFailed(path, rtl::Format("record %d cannot be read", n), TDbfErrorCode::Damaged);
        if (record[0] == '*') {
            ++result.Removed;
        } else {
            if (oldMemo) {
                for (int i : memoFields) {
                    const TDbfFieldDef& def = old.FieldDefs().Items(i);
                    int32_t blockNo = 0;
                    if (!old.ReadField(def, ftInteger, record.data(), &blockNo) || blockNo <= 0)
                        continue;
                    oldMemo->ReadMemo(blockNo, value);
                    if (!damage.empty())
                        PackFailed(path,
                                   rtl::Format("record %d, field %s: %s", n, def.FieldName, damage),
                                   TDbfErrorCode::Damaged);
                    int32_t moved = value.empty() ? 0 : fresh.MemoFile()->WriteMemo(0, 0, value);
                    fresh.WriteField(i, ftInteger, moved > 0 ? &moved : nullptr, record.data());
                }
            }
            fresh.WritePage(++result.Kept, record.data());
        }
        if (progress) progress(n, total);
    }
    rtl::PutLE32(fresh.Header() + 4, static_cast<uint32_t>(result.Kept));
    fresh.StoreHeader();
    return result;
}

// The tags into the new production index, each NDX file into a new file
// beside itself (its NewPath).
void RebuildIndexes(TDbfFile& fresh, const std::vector<TIndexDef>& tags,
                    std::vector<TIndexDef>& ndx, TPackScratch& scratch, const std::string& path) {
    for (const TIndexDef& d : tags)
        fresh.AttachIndex(d.Name, d.Expression, d.Options, true, &d.Forms);
    for (TIndexDef& d : ndx) {
        std::string t = d.Name + ".pack-XXXXXX";
        int fd = ::mkstemp(t.data());
        if (fd < 0) PackFailed(path, d.Name + ": " + std::strerror(errno));
        ::close(fd);
        scratch.Files.push_back(t);
        d.NewPath = t;
        fresh.AttachIndex(t, d.Expression, d.Options, true, &d.Forms);
    }
}

// A new file takes the old one's permissions.
void ReplaceFile(const std::string& from, const std::string& to) {
    struct stat st;
    if (::stat(to.c_str(), &st) == 0) ::chmod(from.c_str(), st.st_mode & 07777);
    if (std::rename(from.c_str(), to.c_str()) != 0) PackFailed(to, std::strerror(errno));
}

// The files the pack made, complete; empty: none of that kind.
struct TNewFiles {
    std::string Table, Memo, Mdx;
};

// Everything on disk before any old file is replaced.
void SyncNewFiles(const TNewFiles& made, const std::vector<TIndexDef>& ndx) {
    SyncFile(made.Table);
    if (!made.Memo.empty()) SyncFile(made.Memo);
    if (!made.Mdx.empty()) SyncFile(made.Mdx);
    for (const TIndexDef& d : ndx)
        SyncFile(d.NewPath);
}

// Index files first, then the memo file, the table last.
void ReplaceOldFiles(TDbfFile& old, const std::string& path, const TNewFiles& made,
                     const std::vector<TIndexDef>& ndx, TPackScratch& scratch) {
    for (const TIndexDef& d : ndx)
        ReplaceFile(d.NewPath, d.Name);
    scratch.Files.clear();
    if (!made.Mdx.empty()) {
        std::string oldMdx = old.ProductionIndex() ? old.ProductionIndex()->File().FileName()
                                                   : CompanionFile(path, ".mdx");
        ReplaceFile(made.Mdx, oldMdx);
    }
    if (!made.Memo.empty()) ReplaceFile(made.Memo, old.MemoFile()->FileName());
    ReplaceFile(made.Table, path);
}

} // namespace

TPackResult PackTable(TIndexProvider* indexes, const std::string& path,
                      const std::vector<std::string>& ndxFiles,
                      const std::function<void(int32_t, int32_t)>& progress) {
    const std::unique_ptr<rtl::TFileStream> hold = HoldTableAlone(path);
    TDbfFile old(indexes);
    OpenTableToPack(old, path);
    const std::vector<TIndexDef> tags = ProductionTagDefs(old);
    std::vector<TIndexDef> ndx = NdxDefs(old, path, ndxFiles);

    TPackScratch scratch;
    const std::string folder = TableFolder(path);
    const std::string tmpl = MakeScratchFolder(path, folder, scratch);
    TNewFiles made;
    made.Table = tmpl + "/" + rtl::ExtractFileName(path);
    WriteEmptiedTable(old, made.Table);
    TMemoFile* oldMemo = old.MemoFile();
    const bool memo = oldMemo && oldMemo->RecordSize() > 0 && rtl::FileExists(oldMemo->FileName());
    if (memo) made.Memo = WriteEmptiedMemo(*oldMemo, tmpl);

    TDbfFile fresh(indexes);
    fresh.AssignFileName(made.Table);
    fresh.SetMode(faExclusiveOpen);
    fresh.OpenTable();
    if (memo && (!fresh.MemoFile() || fresh.MemoFile()->RecordSize() != oldMemo->RecordSize()))
        PackFailed(path, "the new memo file cannot be opened");
    const TPackResult result =
        CopyLiveRecords(old, fresh, memo ? oldMemo : nullptr, path, progress);
    RebuildIndexes(fresh, tags, ndx, scratch, path);
    made.Mdx = fresh.ProductionIndex() ? fresh.ProductionIndex()->File().FileName() : "";
    // Raises when the new files could not be written whole.
    fresh.FlushAll();
    fresh.CloseTable();

    SyncNewFiles(made, ndx);
    ReplaceOldFiles(old, path, made, ndx, scratch);
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return result;
}

} // namespace dbf
