// Index attachment: opening or creating an index for an open table and
// filling a new tag from the records.
#include "engine/files/dbf_dbffile.h"

#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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

void TDbfFile::RequireForeignIndexFile(const std::string& path) const {
    // The table's own files by what they are (another name may lead to them:
    // a link, "./", a different case on a folder that ignores it), and by the
    // names they would have where they do not exist yet.
    std::vector<std::string> own = {FileName(), CompanionFile(FileName(), MemoExtension()),
                                    CompanionFile(FileName(), ".mdx")};
    if (MemoFile && !MemoFile->FileName().empty()) own.push_back(MemoFile->FileName());
    if (ProductionIndex) own.push_back(ProductionIndex->FileName());
    const std::string full = FoldedFullName(path);
    for (const std::string& f : own) {
        if (f.empty()) continue;
        if (SameFile(path, f) || FoldedFullName(f) == full)
            throw EDbfError(rtl::Format(
                "The index file \"%s\" is one of the table's own files (table, memo file or "
                "production index); give an index file of its own.",
                path));
    }
}

void TDbfFile::CheckKeyExpression(const std::string& expression) {
    TDbfParser parser(this);
    parser.PrepareExpression(expression);
    const TValueKind kind = parser.ValueType();
    if (kind != vkString && kind != vkInteger && kind != vkLargeInt && kind != vkFloat &&
        kind != vkDateTime)
        throw EDbfError(STRING_INVALID_INDEX_TYPE);
    if (!parser.HasFixedLength())
        throw EDbfError(rtl::Format(
            "Index expression \"%s\" gives keys of different lengths; give STR its width and "
            "SUBSTR its start and count as numbers, not fields.",
            expression));
}

void TDbfFile::RequireDistinctKeys(const std::string& tagName, const std::string& expression) {
    TDbfParser parser(this);
    parser.PrepareExpression(expression);
    const bool text = parser.ValueType() == vkString;
    const size_t length = text ? static_cast<size_t>(parser.ValueLength()) : 8;
    std::vector<std::pair<std::string, int32_t>> keys;
    std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
    const int32_t count = RecordCount();
    for (int32_t n = 1; n <= count; ++n) {
        if (ReadPage(n, record.data()) != RecordSize() || record[0] == '*') continue;
        const char* v = parser.EvaluateRecord(record.data());
        std::string key(v, text ? strnlen(v, length) : length);
        if (parser.ValueType() == vkInteger) {
            int32_t i;
            std::memcpy(&i, v, 4);
            const double d = i;
            key.assign(reinterpret_cast<const char*>(&d), 8);
        }
        keys.emplace_back(std::move(key), n);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 1; k < keys.size(); ++k)
        if (keys[k].first == keys[k - 1].first) {
            std::string shown = text ? keys[k].first : std::string();
            while (!shown.empty() && shown.back() == ' ')
                shown.pop_back();
            throw EDbfError(rtl::Format(STRING_KEY_VIOLATION, tagName, keys[k - 1].second, shown));
        }
}

void TDbfFile::AttachIndex(const std::string& name, const std::string& expression,
                           TIndexOptions options, bool create) {
    // Everything a new tag needs is checked before any file is touched: a
    // refused expression leaves the old tag of that name and the files as
    // they were.
    if (create && !expression.empty()) CheckKeyExpression(UpperName(expression));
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
    } phase{*this};
    TIndexFile* file = IndexFileByName(name);
    if (file && file == ProductionIndex && create) {
        phase.Begin();
        // The old tag goes before the new one is filled: a primary key that
        // two live records share is found first, so that it is refused while
        // the old tag is still there.
        if (options & ixPrimary) RequireDistinctKeys(name, UpperName(expression));
        file->DeleteTag(name);
        IndexNames.erase(std::remove_if(IndexNames.begin(), IndexNames.end(),
                                        [&](auto& e) {
                                            return e.second == file &&
                                                   UpperName(e.first) == UpperName(name);
                                        }),
                         IndexNames.end());
        file = nullptr;
    }
    TIndexFile* madeHere = nullptr;
    bool madeCreated = false;
    bool addedName = false;
    std::string buildPath, finalPath;
    if (!file) {
        if (name.empty()) return;
        bool ownFile = !rtl::ExtractFileExt(name).empty();
        if (!ownFile && ProductionIndex) {
            file = ProductionIndex;
        } else {
            // FoxPro tables keep their tags in compound .cdx files, which this
            // engine does not write; an .mdx beside one would be read by no
            // program that reads the table (the header has no production flag).
            if (!ownFile && TableFormat == tfFoxPro) throw EDbfError(STRING_FOXPRO_NO_TAGS);
            std::string path = ownFile ? name : CompanionFile(FileName(), ".mdx");
            if (ownFile && path[0] != '/') path = rtl::ExtractFilePath(FileName()) + path;
            if (ownFile) RequireForeignIndexFile(path);
            // Only a file made here is ever deleted again. An index file that
            // exists is built anew beside itself and renamed over the old one
            // once complete, so a failure leaves the old one as it was (an NDX
            // file: an MDX file keeps its own name in its header).
            const bool existed = rtl::FileExists(path);
            if (existed && create && ownFile && UpperName(rtl::ExtractFileExt(path)) != ".MDX") {
                buildPath = path + ".new-XXXXXX";
                int fd = ::mkstemp(buildPath.data());
                if (fd < 0)
                    throw EDbfError(
                        rtl::Format("Cannot create \"%s\": %s", buildPath, std::strerror(errno)));
                ::close(fd);
            }
            auto made = std::make_unique<TIndexFile>(this);
            made->AssignFileName(buildPath.empty() ? path : buildPath);
            made->SetMode(create ? IndexCreateMode(GetMode()) : IndexOpenMode(GetMode()));
            made->SetAutoCreate(create || !expression.empty());
            made->CodePage = CodePage;
            made->OnLocaleError = OnLocaleError;
            made->TolerateTreeDamage = (RebuildAttached || OpenForRepair) && !create;
            made->OpenIndex();
            bool creates = made->ModeCreates();
            if (made->ForceClose) return;
            if (creates && expression.empty()) {
                made->CloseIndex();
                made.reset();
                if (!existed) rtl::DeleteFile(path);
                if (!buildPath.empty()) rtl::DeleteFile(buildPath);
                return;
            }
            create = creates;
            file = made.get();
            madeHere = file;
            madeCreated = creates && (!existed || !buildPath.empty());
            finalPath = path;
            if (!ownFile) ProductionIndex = file;
            IndexFiles.push_back(std::move(made));
        }
        IndexNames.emplace_back(name, file);
        addedName = true;
    }
    if (file == ProductionIndex && !create) create = file->IndexOfTag(name) < 0;
    if (!create) {
        // The open found that a writer died half-way: an index file attached
        // after it may miss that writer's last change too.
        if (RebuildAttached && madeHere && GetMode() != faReadOnly) {
            std::optional<TPageLock> header;
            if (LockingOn()) header.emplace(*this, 0, true);
            FillIndex(*madeHere, std::string());
            RepairedAtOpen.push_back(rtl::ExtractFileName(madeHere->FileName()) + ": rebuilt");
        }
        return;
    }
    phase.Begin();
    try {
        // A tag half-filled when the process dies is rebuilt by the next opener.
        if (!LockingOn()) BeginChange();
        std::string expr = UpperName(expression);
        file->AddTag(expr, name, options, true);
        FillIndex(*file, file->IsMdx() ? name : std::string());
        if (GetMode() == faReadOnly) {
            file->CloseIndex();
            file->SetMode(faReadOnly);
            file->OpenIndex();
        }
        if (HeaderSize() > 28 && file == ProductionIndex) {
            Header()[28] = 1;
            StoreHeader();
        }
        if (!buildPath.empty()) {
            file->FlushAll();
            if (file->HasWriteError())
                throw EDbfWriteError(rtl::Format("Cannot write \"%s\".", buildPath));
            struct stat st;
            if (::stat(finalPath.c_str(), &st) == 0) ::chmod(buildPath.c_str(), st.st_mode & 07777);
            if (std::rename(buildPath.c_str(), finalPath.c_str()) != 0)
                throw EDbfError(
                    rtl::Format("Cannot replace \"%s\": %s", finalPath, std::strerror(errno)));
            file->FileRenamed(finalPath);
        }
        // The new index is on disk when this returns, in every mode.
        if (!LockingOn()) {
            SaveHeader();
            HandOver();
        }
    } catch (const EDbfError&) {
        if (addedName)
            IndexNames.erase(
                std::remove_if(IndexNames.begin(), IndexNames.end(),
                               [&](auto& e) { return e.second == file && e.first == name; }),
                IndexNames.end());
        if (madeHere) {
            std::string path = madeHere->FileName();
            madeHere->CloseIndex();
            RemoveIndexFile(madeHere);
            if (madeCreated) rtl::DeleteFile(path);
        }
        throw;
    }
}

void TDbfFile::DropTag(const std::string& tagName) {
    if (!ProductionIndex || ProductionIndex->IndexOfTag(tagName) < 0)
        throw EDbfError(rtl::Format(STRING_INDEX_NOT_EXIST, tagName));
    if (ModeShared()) BeginExclusive();
    try {
        ProductionIndex->DeleteTag(tagName);
    } catch (...) {
        if (ModeShared()) FinishExclusive();
        throw;
    }
    if (ModeShared()) FinishExclusive();
    TIndexFile* file = ProductionIndex;
    IndexNames.erase(std::remove_if(IndexNames.begin(), IndexNames.end(),
                                    [&](auto& e) {
                                        return e.second == file &&
                                               UpperName(e.first) == UpperName(tagName);
                                    }),
                     IndexNames.end());
}

void TDbfFile::FillIndex(TIndexFile& file, const std::string& tagName) {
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
        file.FlushAll();
        file.SetUpdateSelectedOnly(selectedOnly);
        throw;
    }
    file.FlushAll();
    file.SetUpdateSelectedOnly(selectedOnly);
    if (selected >= 0 && selected < file.TagCount()) file.SelectTag(selected);
}

} // namespace dbf
