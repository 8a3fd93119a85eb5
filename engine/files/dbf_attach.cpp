// Index attachment: opening or creating an index for an open table and
// filling a new tag from the records.
#include "engine/files/dbf_dbffile.h"

#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_memo.h"
#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace dbf {

using namespace db;
using namespace detail;

void TDbfFile::AttachIndex(const std::string& name, const std::string& expression,
                           TIndexOptions options, bool create) {
    TIndexFile* file = IndexFileByName(name);
    if (file && file == ProductionIndex && create) {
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
    if (!file) {
        if (name.empty()) return;
        bool ownFile = !rtl::ExtractFileExt(name).empty();
        if (!ownFile && ProductionIndex) {
            file = ProductionIndex;
        } else {
            std::string path = ownFile ? name : rtl::ChangeFileExt(FileName(), ".mdx");
            if (ownFile && path[0] != '/') path = rtl::ExtractFilePath(FileName()) + path;
            auto made = std::make_unique<TIndexFile>(this);
            made->AssignFileName(path);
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
                rtl::DeleteFile(path);
                return;
            }
            create = creates;
            file = made.get();
            madeHere = file;
            madeCreated = creates;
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
    if (ModeShared()) BeginExclusive();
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
        FinishExclusive();
        throw;
    }
    FinishExclusive();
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
        OldRecord.resize(static_cast<size_t>(RecordSize()));
        file.BulkInsertRecordKeys(count, [&](int32_t n) -> const uint8_t* {
            return ReadPage(n, OldRecord.data()) == RecordSize() ? OldRecord.data() : nullptr;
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
