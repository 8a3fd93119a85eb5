// Index attachment: opening or creating an index for an open table and
// filling a new tag from the records.
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace dbf {

using namespace db;
using namespace detail;

namespace {

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The absolute, normalised path with a..z upper-cased (file names of tables
// copied from systems that ignore case differ from their companions' in case).
std::string FoldedFullName(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string s = ec ? path : p.lexically_normal().string();
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

TIndexProvider& TDbfFile::Indexes() const {
    if (!IndexLayerV)
        throw EDbfError(
            "This table file cannot use index files: the index layer is not linked to it.",
            TDbfErrorCode::InvalidDefinition);
    return *IndexLayerV;
}

void TDbfFile::RequireForeignIndexFile(const std::string& path) const {
    // The table's own files by what they are (another name may lead to them:
    // a link, "./", a different case on a folder that ignores it), and by the
    // names they would have where they do not exist yet.
    std::vector<std::string> own = {
        FileName(), CompanionFile(FileName(), ".dbt"), CompanionFile(FileName(), ".fpt"),
        CompanionFile(FileName(), ".mdx"), CompanionFile(FileName(), ".cpg")};
    if (MemoFileV && !MemoFileV->FileName().empty()) own.push_back(MemoFileV->FileName());
    if (ProductionIndexV) own.push_back(ProductionIndexV->File().FileName());
    const std::string full = FoldedFullName(path);
    for (const std::string& f : own) {
        if (f.empty()) continue;
        if (SameFile(path, f) || FoldedFullName(f) == full)
            throw EDbfError(
                rtl::Format(
                    "The index file \"%s\" is one of the table's own files (table, memo file, "
                    "production index or code page file); give an index file of its own.",
                    path),
                TDbfErrorCode::InvalidDefinition);
    }
}

void TDbfFile::CheckKeyExpression(const std::string& expression) {
    Indexes().CheckKeyExpression(*this, expression);
}

void TDbfFile::RequireDistinctKeys(const std::string& tagName, const std::string& expression) {
    Indexes().RequireDistinctKeys(*this, tagName, expression);
}

namespace {

// One exclusive phase covers replacing a tag and building it again: the
// old tag goes only when the table is this process's alone.
struct TExclusivePhase {
    TDbfFile& Table;
    bool Begun = false;
    void Begin() {
        if (!Begun && Table.ModeShared()) {
            Table.BeginExclusive();
            Begun = true;
        }
    }
    ~TExclusivePhase() {
        if (Begun) Table.FinishExclusive();
    }
};

} // namespace

// What AttachIndex made on its way, for a failure to take back.
struct TDbfFile::TAttaching {
    TAttachedIndex* MadeHere = nullptr; // an index file object made here
    bool MadeCreated = false;           // its file was created here
    bool AddedName = false;             // an entry of IndexNames added
    std::string BuildPath;              // an index file built beside the one it replaces
    std::string FinalPath;              // the path of the index file made here
};

void TDbfFile::AttachIndex(const std::string& name, const std::string& expression,
                           TIndexOptions options, bool create, const TTagKeyForms* forms) {
    // Everything a new tag needs is checked before any file is touched: a
    // refused expression leaves the old tag of that name and the files as
    // they were.
    if (create && !expression.empty()) CheckKeyExpression(UpperName(expression));
    TExclusivePhase phase{*this};
    // A tag added to, or replaced in, the production index: a failure (a
    // full disk, a size limit) puts the file back as it was, every old tag
    // valid.
    const bool memory = GetMode() == faMemoryCreate || GetMode() == faMemoryOpen;
    if (create && !expression.empty() && !GuardingProduction && ProductionIndexV && !memory &&
        GetMode() != faReadOnly && rtl::ExtractFileExt(name).empty()) {
        phase.Begin();
        GuardProductionIndex([&] { AttachIndex(name, expression, options, create); });
        return;
    }
    TAttachedIndex* file = IndexFileByName(name);
    if (file && file == ProductionIndexV && create) {
        phase.Begin();
        DropTagToReplace(*file, name, expression, options);
        file = nullptr;
    }
    TAttaching made;
    if (!file) {
        if (name.empty()) return;
        bool ownFile = !rtl::ExtractFileExt(name).empty();
        if (!ownFile && ProductionIndexV) {
            file = ProductionIndexV;
        } else {
            file = OpenIndexFile(name, ownFile, expression, create, made);
            if (!file) return; // dropped: a locale problem, or nothing to create
        }
        IndexNamesV.emplace_back(name, file);
        made.AddedName = true;
    }
    if (file == ProductionIndexV && !create) create = file->IndexOfTag(name) < 0;
    if (!create) {
        // The open found that a writer died half-way: an index file attached
        // after it may miss that writer's last change too.
        if (RebuildAttached && made.MadeHere && GetMode() != faReadOnly)
            RebuildOpenedIndex(*made.MadeHere);
        return;
    }
    phase.Begin();
    try {
        BuildNewTag(file, name, expression, options, forms, made);
    } catch (const EDbfError&) {
        ForgetFailedAttach(file, name, made);
        throw;
    }
}

void TDbfFile::DropTagToReplace(TAttachedIndex& file, const std::string& name,
                                const std::string& expression, TIndexOptions options) {
    // The old tag goes before the new one is filled: a primary key that
    // two live records share is found first, so that it is refused while
    // the old tag is still there.
    if (options & ixPrimary) RequireDistinctKeys(name, UpperName(expression));
    file.DeleteTag(name);
    IndexNamesV.erase(std::remove_if(IndexNamesV.begin(), IndexNamesV.end(),
                                     [&](auto& e) {
                                         return e.second == &file &&
                                                UpperName(e.first) == UpperName(name);
                                     }),
                      IndexNamesV.end());
}

TAttachedIndex* TDbfFile::OpenIndexFile(const std::string& name, bool ownFile,
                                        const std::string& expression, bool& create,
                                        TAttaching& made) {
    // FoxPro tables keep their tags in compound .cdx files, which this
    // engine does not write; an .mdx beside one would be read by no
    // program that reads the table (the header has no production flag).
    if (!ownFile && TableFormatV == tfFoxPro)
        throw EDbfError(STRING_FOXPRO_NO_TAGS, TDbfErrorCode::InvalidDefinition);
    std::string path = ownFile ? name : CompanionFile(FileName(), ".mdx");
    if (ownFile && path[0] != '/') path = rtl::ExtractFilePath(FileName()) + path;
    if (ownFile) RequireForeignIndexFile(path);
    // Only a file made here is ever deleted again. An index file that
    // exists is built anew beside itself and renamed over the old one
    // once complete, so a failure leaves the old one as it was (an NDX
    // file: an MDX file keeps its own name in its header).
    const bool existed = rtl::FileExists(path);
    std::string& buildPath = made.BuildPath;
    if (existed && create && ownFile && UpperName(rtl::ExtractFileExt(path)) != ".MDX") {
        buildPath = path + ".new-XXXXXX";
        int fd = ::mkstemp(buildPath.data());
        if (fd < 0)
            throw EDbfError(
                rtl::Format("Cannot create \"%s\": %s", buildPath, std::strerror(errno)),
                TDbfErrorCode::WriteFailed, errno);
        ::close(fd);
    }
    auto index = Indexes().MakeIndexFile(this);
    index->File().AssignFileName(buildPath.empty() ? path : buildPath);
    index->File().SetMode(create ? IndexCreateMode(GetMode()) : IndexOpenMode(GetMode()));
    index->File().SetAutoCreate(create || !expression.empty());
    index->CodePage = CodePageV;
    index->OnLocaleError = OptionsV.OnLocaleError;
    index->TolerateTreeDamage = (RebuildAttached || OptionsV.OpenForRepair) && !create;
    index->OpenIndex();
    bool creates = index->File().ModeCreates();
    if (index->ForceClose) return nullptr;
    if (creates && expression.empty()) {
        index->CloseIndex();
        index.reset();
        if (!existed) rtl::DeleteFile(path);
        if (!buildPath.empty()) rtl::DeleteFile(buildPath);
        return nullptr;
    }
    create = creates;
    TAttachedIndex* file = index.get();
    made.MadeHere = file;
    made.MadeCreated = creates && (!existed || !buildPath.empty());
    made.FinalPath = path;
    if (!ownFile) ProductionIndexV = file;
    IndexFilesV.push_back(std::move(index));
    return file;
}

void TDbfFile::RebuildOpenedIndex(TAttachedIndex& file) {
    std::optional<TPageLock> header;
    if (LockingOn()) header.emplace(*this, 0, true);
    FillIndex(file, std::string());
    RepairedAtOpenV.push_back(rtl::ExtractFileName(file.File().FileName()) + ": rebuilt");
}

void TDbfFile::BuildNewTag(TAttachedIndex* file, const std::string& name,
                           const std::string& expression, TIndexOptions options,
                           const TTagKeyForms* forms, const TAttaching& made) {
    const std::string& buildPath = made.BuildPath;
    const std::string& finalPath = made.FinalPath;
    // A tag half-filled when the process dies is rebuilt by the next opener.
    if (!LockingOn()) BeginChange();
    std::string expr = UpperName(expression);
    file->AddTag(expr, name, options, true, forms);
    FillIndex(*file, file->IsMdx() ? name : std::string());
    if (GetMode() == faReadOnly) {
        file->CloseIndex();
        file->File().SetMode(faReadOnly);
        file->OpenIndex();
    }
    if (HeaderSize() > 28 && file == ProductionIndexV) {
        Header()[28] = 1;
        StoreHeader();
    }
    // An index that did not get written whole fails here, not at the
    // close: a file made here is then removed again (ForgetFailedAttach).
    file->File().FlushAll();
    if (file->File().HasWriteError()) {
        file->File().ClearWriteError();
        if (!buildPath.empty())
            throw EDbfWriteError(rtl::Format("Cannot write \"%s\".", buildPath));
        throw EDbfWriteError(STRING_WRITE_ERROR);
    }
    if (!buildPath.empty()) {
        struct stat st;
        if (::stat(finalPath.c_str(), &st) == 0) ::chmod(buildPath.c_str(), st.st_mode & 07777);
        if (std::rename(buildPath.c_str(), finalPath.c_str()) != 0)
            throw EDbfError(
                rtl::Format("Cannot replace \"%s\": %s", finalPath, std::strerror(errno)),
                TDbfErrorCode::WriteFailed, errno);
        file->File().FileRenamed(finalPath);
    }
    // The new index is on disk when this returns, in every mode.
    if (!LockingOn()) {
        SaveHeader();
        HandOver();
    }
}

void TDbfFile::ForgetFailedAttach(TAttachedIndex* file, const std::string& name,
                                  const TAttaching& made) {
    if (made.AddedName)
        IndexNamesV.erase(
            std::remove_if(IndexNamesV.begin(), IndexNamesV.end(),
                           [&](auto& e) { return e.second == file && e.first == name; }),
            IndexNamesV.end());
    if (made.MadeHere) {
        std::string path = made.MadeHere->File().FileName();
        made.MadeHere->CloseIndex();
        RemoveIndexFile(made.MadeHere);
        if (made.MadeCreated) rtl::DeleteFile(path);
    }
}

void TDbfFile::GuardProductionIndex(const std::function<void()>& change) {
    // New pages are only ever appended and a tag leaves only the tag table,
    // so the file as it was is its header and its length: both are kept,
    // and put back when the change fails.
    TAttachedIndex& f = *ProductionIndexV;
    f.File().FlushAll();
    if (f.File().HasWriteError())
        throw EDbfWriteError(rtl::Format("Cannot write \"%s\".", f.File().FileName()));
    const std::string path = f.File().FileName();
    const int32_t headerSize = f.File().HeaderSize();
    std::vector<uint8_t> header(static_cast<size_t>(headerSize));
    int64_t size = 0;
    {
        rtl::TFileStream in(path, rtl::TFileAccess::Read, rtl::TFileShare::DenyNone, false);
        size = in.Size();
        if (in.ReadAt(header.data(), headerSize, 0) != headerSize)
            throw EDbfError(rtl::Format(STRING_INVALID_INDEX_FILE, rtl::ExtractFileName(path),
                                        "shorter than its header"),
                            TDbfErrorCode::IndexDamaged);
    }
    // The in-flight mark the change sets goes again with it: nothing of it
    // is left for the next opener to rebuild.
    const bool markedBefore =
        InFlightMarked || (HeaderSize() > kInFlightByte && Header()[kInFlightByte] != 0);
    struct TGuard {
        bool& Flag;
        ~TGuard() { Flag = false; }
    } guard{GuardingProduction};
    GuardingProduction = true;
    try {
        change();
        // Exclusive sessions write pages back late: their failures show here.
        f.File().FlushAll();
        if (f.File().HasWriteError()) throw EDbfWriteError(STRING_WRITE_ERROR);
    } catch (const EDbfError&) {
        try {
            f.CloseIndex();
        } catch (...) {
        }
        f.File().ClearWriteError();
        // The writes of the failed change that a log kept for replay go too.
        rtl::DeleteFile(rtl::TWriteLog::PathFor(path));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool restored = fd >= 0 && ::pwrite(fd, header.data(), header.size(), 0) ==
                                       static_cast<ssize_t>(header.size());
        restored = restored && ::ftruncate(fd, size) == 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        f.OpenIndex();
        TAttachedIndex* file = &f;
        IndexNamesV.erase(std::remove_if(IndexNamesV.begin(), IndexNamesV.end(),
                                         [&](auto& e) { return e.second == file; }),
                          IndexNamesV.end());
        for (const std::string& tag : f.TagNames())
            IndexNamesV.emplace_back(tag, file);
        if (!restored) throw EDbfWriteError(STRING_WRITE_INDEX_ERROR);
        if (!markedBefore && HeaderSize() > kInFlightByte && Header()[kInFlightByte] != 0) {
            Header()[kInFlightByte] = 0;
            WriteAt(Header() + kInFlightByte, 1, HeaderOffset() + kInFlightByte);
            HandOver();
            InFlightMarked = false;
        }
        throw;
    }
}

void TDbfFile::DropTag(const std::string& tagName) {
    if (!ProductionIndexV || ProductionIndexV->IndexOfTag(tagName) < 0)
        throw EDbfError(rtl::Format(STRING_INDEX_NOT_EXIST, tagName), TDbfErrorCode::NotFound);
    if (ModeShared()) BeginExclusive();
    try {
        ProductionIndexV->DeleteTag(tagName);
    } catch (...) {
        if (ModeShared()) FinishExclusive();
        throw;
    }
    if (ModeShared()) FinishExclusive();
    TAttachedIndex* file = ProductionIndexV;
    IndexNamesV.erase(std::remove_if(IndexNamesV.begin(), IndexNamesV.end(),
                                     [&](auto& e) {
                                         return e.second == file &&
                                                UpperName(e.first) == UpperName(tagName);
                                     }),
                      IndexNamesV.end());
}

void TDbfFile::FillIndex(TAttachedIndex& file, const std::string& tagName) {
    int32_t selected = file.SelectedTag();
    bool selectedOnly = file.UpdateSelectedOnly();
    try {
        if (!tagName.empty()) {
            file.SelectTagByName(tagName);
            file.ResetTag();
            file.SetUpdateSelectedOnly(true);
        } else {
            file.SelectTag(-1);
            file.InitializeFile();
            file.SetUpdateSelectedOnly(false);
        }
        int32_t count = RecordCount();
        // A buffer of its own: OldRecord holds the record of an edit in progress.
        std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
        file.BulkInsertRecordKeys(count, [&](int32_t n) -> const uint8_t* {
            return ReadPage(n, record.data()) == RecordSize() ? record.data() : nullptr;
        });
    } catch (const EDbfError&) {
        if (!tagName.empty()) file.DeleteTag(tagName);
        file.File().FlushAll();
        file.SetUpdateSelectedOnly(selectedOnly);
        throw;
    }
    file.File().FlushAll();
    file.SetUpdateSelectedOnly(selectedOnly);
    if (selected >= 0 && selected < file.TagCount()) file.SelectTag(selected);
}

} // namespace dbf
