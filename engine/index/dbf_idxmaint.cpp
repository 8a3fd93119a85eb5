// Index maintenance: keys follow the records of the table.
//
// Kinds of tag (tag header flags):
//   normal   duplicate keys are kept, equal keys in record-number order
//   unique   a duplicate key is not inserted (the first record keeps it)
// A key change first finds the record's entry under its old key in every
// tag (but unique ones): a tag without it does not match the table, and the
// change is refused before any file is touched.
//   primary  a duplicate key is a key violation; a record whose deletion
//            flag ('*' in byte 0) is set has no entry
//
// Structure kept by every change:
//   - a leaf holds at most the maximum entries, an inner page at most
//     maximum - 1 keys plus its pointer-only entry;
//   - the pointer bytes of the slot after the last entry of a leaf that is
//     not full are zero (the MDX inner/leaf test reads them);
//   - the key of each inner entry equals the last key of its child;
//   - a page object that is reloaded or freed holds no lock.
// Full pages are split on the way down, before an insertion reaches them; a
// split of the root adds a level above it. Emptied pages leave the tree but
// stay in the file; pages are never merged and the tree never loses height.
//
// Sharing: a page is locked (its real bytes) while an entry goes into it and
// while it splits (with its parent); growing the tree locks the tag header
// page; block allocation locks the file header. In shared modes a page is
// written when its last lock goes. Pages are read before they are locked, so
// page locks alone would let two processes change one page from the same old
// copy and lose an entry: every record-level key change therefore also holds
// one byte lock (kMaintenanceLockOffset, beyond any page) from the first read
// to the last write, and writes every changed page before it lets go.
//
// Write failures (shared modes): under that lock every byte range a change
// writes (pages, tag headers, the file header) is journaled before its first
// write, with its bytes from the file. The first write that fails stops the
// change with EDbfWriteError, and the journal puts every range back and cuts
// the file to its old length: no half-done split, no parent pointing to a
// page that did not get there, no lost entry. The journal of the last
// insertion is kept until the next change, so the take-back of an append
// that failed after its keys went in restores the bytes (when nobody
// changed them since) instead of leaving the split behind.
#include "engine/index/dbf_idxfile.h"

#include "engine/files/dbf_str.h"

#include <algorithm>
#include <cstring>

namespace dbf {

namespace {

constexpr const char* kModule = "dbf_idxfile";

class TSelectionGuard {
  public:
    TSelectionGuard(TIndexFile& f) : File(f), Saved(f.SelectedTag()) {}
    ~TSelectionGuard() { File.SelectTag(Saved); }
    TSelectionGuard(const TSelectionGuard&) = delete;
    TSelectionGuard& operator=(const TSelectionGuard&) = delete;

  private:
    TIndexFile& File;
    int32_t Saved;
};

std::string KeyText(const uint8_t* key, int32_t length) {
    int32_t n = 0;
    while (n < length && key[n] != 0)
        ++n;
    while (n > 0 && key[n - 1] == ' ')
        --n;
    return std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(n));
}

} // namespace

// One record-level key change; the outermost scope holds the maintenance
// lock. A scope left by an exception takes the change back (shared modes).
class TMaintenanceScope {
  public:
    explicit TMaintenanceScope(TIndexFile& f) : File(f), Exceptions(std::uncaught_exceptions()) {
        File.BeginMaintenance();
    }
    ~TMaintenanceScope() { File.EndMaintenance(std::uncaught_exceptions() > Exceptions); }
    TMaintenanceScope(const TMaintenanceScope&) = delete;
    TMaintenanceScope& operator=(const TMaintenanceScope&) = delete;

  private:
    TIndexFile& File;
    int Exceptions;
};

void TIndexFile::BeginMaintenance() {
    if (MaintenanceDepth++ > 0 || !LockingOn()) return;
    try {
        MaintenanceLocked = LockRange(kMaintenanceLockOffset, 1, true);
    } catch (...) {
        --MaintenanceDepth;
        throw;
    }
    if (!MaintenanceLocked) {
        --MaintenanceDepth;
        throw EDbfError(STRING_RECORD_LOCKED, TDbfErrorCode::RecordLocked);
    }
    Journal.Clear();
    Journal.On = !Rebuilding && Stream();
}

void TIndexFile::JournalBegin() {
    if (!Journal.On || Journal.SizeKnown) return;
    Journal.SizeBefore = Stream()->Size();
    Journal.SizeKnown = true;
}

void TIndexFile::FinishMaintenance() {
    if (MaintenanceDepth != 1 || !MaintenanceLocked) return;
    for (TTagSlot& s : Slots)
        if (s.Root) s.Root->WriteTreeBack();
    TPagedFile::FlushAll();
    JournalWriteDone();
}

void TIndexFile::EndMaintenance(bool abandoned) {
    if (--MaintenanceDepth > 0 || !MaintenanceLocked) return;
    if (Journal.On && (abandoned || Journal.Failed || HasWriteError())) {
        // Taken back: the file holds what it held before the change. When
        // that fails too, WriteError stays set and the table keeps its
        // in-flight mark (the next writing open rebuilds the tags).
        const bool failed = Journal.Failed || HasWriteError();
        Journal.On = false;
        try {
            if (Journal.SizeKnown || !Journal.Ranges.empty()) {
                // A failure no exception reported: the caller still learns of it.
                if (RestoreJournal(Journal) && failed && !abandoned) WriteError = true;
            } else {
                // Nothing was written; pages changed in memory only (or
                // still locked) are dropped, the others keep their places.
                bool touched = LockedHeaderPage != -1;
                for (TTagSlot& s : Slots)
                    for (TIndexPage* p = s.Root.get(); p && !touched; p = p->ChildPage.get())
                        touched = p->Dirty || p->LockCount > 0;
                if (touched) {
                    ForgetLoadedPages();
                    ReloadTrees();
                }
            }
        } catch (...) {
            WriteError = true; // a damaged header met while reading back
        }
        Journal.Clear();
        LastInsert.Clear();
    } else {
        // Everything changed under the lock reaches the file before it goes.
        Journal.On = false;
        try {
            for (TTagSlot& s : Slots)
                if (s.Root) s.Root->WriteTreeBack();
        } catch (const EDbfWriteError&) {
            // Only an abandoned change writes here after a failure; the
            // write error stays set for the caller.
        }
        TPagedFile::FlushAll();
        if (Journal.InsertedRecNo > 0 && !HasWriteError() && !Journal.Unusable) {
            // The file grows only by the blocks the change allocated, and
            // each of them is written by it.
            Journal.SizeAfter = Journal.SizeBefore;
            for (const TJournalRange& r : Journal.Ranges)
                Journal.SizeAfter = std::max(Journal.SizeAfter, r.Offset + int64_t(r.After.size()));
            LastInsert = std::move(Journal);
        } else {
            LastInsert.Clear();
        }
        Journal.Clear();
    }
    UnlockRange(kMaintenanceLockOffset, 1);
    MaintenanceLocked = false;
}

// ---------------------------------------------------------------- journal

void TIndexFile::JournalRange(int64_t offset, int32_t count, const void* after) {
    if (!Journal.On || count <= 0) return;
    const auto* bytes = static_cast<const uint8_t*>(after);
    for (TJournalRange& r : Journal.Ranges) {
        if (r.Offset == offset && r.After.size() == size_t(count)) {
            std::memcpy(r.After.data(), bytes, size_t(count));
            return;
        }
    }
    TJournalRange r;
    r.Offset = offset;
    r.After.assign(bytes, bytes + count);
    if (Journal.SizeKnown) {
        const int64_t old = std::clamp<int64_t>(Journal.SizeBefore - offset, 0, count);
        if (old > 0) {
            r.Before.resize(size_t(old));
            if (Stream()->ReadAt(r.Before.data(), int32_t(old), offset) != int32_t(old))
                Journal.Unusable = true;
        }
    } else {
        // No block allocated yet: the file has its length from before the
        // change, and a read that stops short meets its end (the length
        // is then known without asking for it).
        r.Before.resize(size_t(count));
        int32_t got = Stream()->ReadAt(r.Before.data(), count, offset);
        if (got < 0) {
            Journal.Unusable = true;
            got = 0;
        }
        r.Before.resize(size_t(got));
        if (got < count) {
            Journal.SizeBefore = offset + got;
            Journal.SizeKnown = true;
        }
    }
    Journal.Ranges.push_back(std::move(r));
}

// After a journaled write: a failure stops the change here, before any
// later write builds on the bytes that did not get there.
void TIndexFile::JournalWriteDone() {
    if (!Journal.On || !HasWriteError()) return;
    Journal.Failed = true;
    if (!JournalThrowsDeferred) throw EDbfWriteError(STRING_WRITE_ERROR);
}

void TIndexFile::WritePage(int32_t n, const void* buffer) {
    if (!Journal.On) {
        TPagedFile::WritePage(n, buffer);
        return;
    }
    // Once a write failed, nothing more goes out: the change is taken back.
    if (Journal.Failed) {
        if (JournalThrowsDeferred) return;
        throw EDbfWriteError(STRING_WRITE_ERROR);
    }
    JournalRange(PageToOffset(n), RecordSize(), buffer);
    TPagedFile::WritePage(n, buffer);
    JournalWriteDone();
}

bool TIndexFile::JournalStillHolds(const TJournal& j) {
    if (j.Unusable || !Stream() || (j.SizeKnown && Stream()->Size() != j.SizeAfter)) return false;
    std::vector<uint8_t> now;
    for (size_t i = 0; i < j.Ranges.size(); ++i) {
        const TJournalRange& r = j.Ranges[i];
        // A later range over the same bytes says what they hold.
        bool covered = false;
        for (size_t k = i + 1; k < j.Ranges.size() && !covered; ++k) {
            const TJournalRange& q = j.Ranges[k];
            covered = q.Offset < r.Offset + int64_t(r.After.size()) &&
                      r.Offset < q.Offset + int64_t(q.After.size());
        }
        if (covered) continue;
        now.resize(r.After.size());
        if (Stream()->ReadAt(now.data(), int32_t(now.size()), r.Offset) != int32_t(now.size()) ||
            now != r.After)
            return false;
    }
    return true;
}

void TIndexFile::ForgetLoadedPages() {
    // The page objects hold bytes of the change: none is written again,
    // their locks go, and the next use loads every level from the file.
    for (TTagSlot& s : Slots) {
        for (TIndexPage* p = s.Root.get(); p; p = p->ChildPage.get()) {
            p->Dirty = false;
            p->AbandonLock();
        }
    }
    ReleaseTagHeaderLock();
    Run = {};
}

void TIndexFile::ReloadTrees() {
    // The levels in memory may be more than the file's (a root split taken
    // back): every loaded tag is read again from its root down.
    TSelectionGuard guard(*this);
    const int32_t count = IsMdx() ? TagCount() : 1;
    for (int32_t i = 0; i < count; ++i) {
        TTagSlot& s = Slots[size_t(i)];
        if (!s.Root) continue;
        if (IsMdx() && WorkEntryView) {
            WorkEntryView->SetEntry(TagEntry(i));
            const int32_t page = WorkEntryView->GetHeaderPage();
            if (page >= FirstDataPage() && page < RecordCount())
                ReadIndexPage(page, s.Header.data());
        }
        s.Root->ClearPage();
        SelectTag(i);
        const int32_t root = static_cast<int32_t>(rtl::GetLE32(HeaderOfSlot(i)));
        try {
            if (root >= FirstDataPage()) {
                s.Root->LoadPage(root);
                s.Root->DescendToLow();
            }
        } catch (const EDbfError&) {
            // Met again, and raised, by the next use of the tag.
        }
    }
}

bool TIndexFile::RestoreJournal(TJournal& j) {
    ForgetLoadedPages();
    if (j.Unusable || !Stream()) {
        if (!HasWriteError()) WriteError = true;
        return false;
    }
    ClearWriteError();
    // Latest first, so that the bytes before the first write of each place
    // are what stays.
    for (auto r = j.Ranges.rbegin(); r != j.Ranges.rend(); ++r)
        if (!r->Before.empty())
            TPagedFile::WriteAt(r->Before.data(), int32_t(r->Before.size()), r->Offset);
    if (j.SizeKnown && Stream()->Size() > j.SizeBefore && !SetFileSize(j.SizeBefore))
        WriteError = true;
    KnownSizeV = Stream()->Size();
    CountStale = true;
    TPagedFile::FlushAll();
    if (HasWriteError()) return false;
    // The headers and pages in memory follow the file again.
    LoadHeader();
    ReloadTrees();
    return !HasWriteError();
}

// ---------------------------------------------------------------- pages

void TIndexPage::LockPage() {
    if (LockCount == 0) IndexFile->RequirePageLock(PageNo);
    ++LockCount;
}

void TIndexPage::UnlockPage() {
    rtl::Assert(LockCount > 0, kModule, "page unlocked as often as locked");
    if (--LockCount == 0) {
        try {
            if (IndexFile->LockingOn()) WritePageBack();
        } catch (...) {
            IndexFile->ReleasePageLock(PageNo);
            throw;
        }
        IndexFile->ReleasePageLock(PageNo);
    }
}

void TIndexPage::AbandonLock() {
    if (LockCount == 0) return;
    LockCount = 0;
    IndexFile->ReleasePageLock(PageNo);
}

void TIndexPage::AllocateNew() {
    PageNo = IndexFile->AllocatePage();
}

void TIndexPage::InsertEntry(int32_t recNo, const uint8_t* key, int32_t child) {
    LockPage();
    try {
        const int32_t n = EntryCount();
        const bool inner = Inner();
        const int32_t free = IndexFile->MaxEntries() - n - (inner ? 1 : 0);
        rtl::Assert(free > 0, kModule, "room in the page for the new entry");
        rtl::Assert(EntryIndex >= 0 && EntryIndex <= n, kModule, "insertion point within the page");
        const size_t es = static_cast<size_t>(IndexFile->EntrySize());
        uint8_t* at = EntryAt(EntryIndex);
        size_t bytes = size_t(n - EntryIndex) * es;
        if (inner || free > 1) bytes += static_cast<size_t>(IndexFile->EntryOverhead());
        std::memmove(at + es, at, bytes);
        ++RangeHighIndex;
        IncEntryCount();
        CurrentEntry = at;
        StoreEntry(recNo, key, child);
    } catch (...) {
        AbandonLock();
        throw;
    }
    UnlockPage();
}

void TIndexPage::StoreEntry(int32_t recNo, const uint8_t* key, int32_t child) {
    rtl::Assert(EntryIndex >= 0 && EntryIndex <= RangeHighIndex, kModule,
                "stored entry within the valid entries");
    if (IndexFile->IsMarker(CurrentEntry)) CurrentEntry = EntryAt(EntryIndex);
    if (ParentPage && EntryIndex == RangeHighIndex) ParentPage->StoreEntry(0, key, PageNo);
    uint8_t* dest = CurrentEntry + IndexFile->EntryOverhead();
    if (key)
        std::memcpy(dest, key, static_cast<size_t>(IndexFile->KeyLength()));
    else
        dest[0] = 0;
    SetCurrentPointers(recNo, child);
    Dirty = true;
}

void TIndexPage::RemoveEntry() {
    const bool inner = Inner();
    const size_t es = static_cast<size_t>(IndexFile->EntrySize());
    if (EntryIndex < RangeHighIndex) {
        uint8_t* at = EntryAt(EntryIndex);
        std::memmove(at, at + es, size_t(RangeHighIndex - EntryIndex) * es);
    } else if (ParentPage && RangeHighIndex > RangeLowIndex) {
        // The last entry goes: the parent's entry takes the new last key.
        SelectEntry(RangeHighIndex - 1);
        ParentPage->StoreEntry(0, KeyOfCurrent(), PageNo);
    }
    SetEntryCount(EntryCount() - 1);
    --RangeHighIndex;
    SetPointersAt(RangeHighIndex + 1, 0, 0);
    if (RangeHighIndex < EntryIndex) SelectEntry(RangeHighIndex);
    Dirty = true;
    if (RangeHighIndex == -1 && ParentPage) {
        bool single = true;
        for (TIndexPage* a = ParentPage; a; a = a->ParentPage)
            if (a->RangeHighIndex > 0) single = false;
        if (!single) {
            // The emptied page leaves the tree; the level above loads the
            // page that now follows into this object.
            ParentPage->RemoveEntry();
            if (Inner()) DescendToLow();
            return;
        }
    }
    if (inner && Inner()) LoadChildOfEntry();
}

void TIndexPage::SplitPage() {
    TIndexPage* parent = nullptr;
    bool selfLocked = false;
    try {
        if (!ParentPage)
            IndexFile->AddRootLevel();
        else
            ParentPage->LockPage();
        parent = ParentPage;
        LockPage();
        selfLocked = true;
        SplitLocked();
    } catch (...) {
        // Damage met half-way: the locks go, the tree is left as it is.
        if (selfLocked) AbandonLock();
        if (parent) parent->AbandonLock();
        IndexFile->ReleaseTagHeaderLock();
        throw;
    }
}

void TIndexPage::SplitLocked() {
    TIndexPage* parent = ParentPage;
    const int32_t n = EntryCount();
    const bool inner = Inner();
    int32_t h = n / 2 + ((inner && (n % 2) != 0) ? 1 : 0);
    int32_t m = n - h;
    // The half that receives the new entry is the smaller one.
    if (m > h && EntryIndex > h) {
        ++h;
        --m;
    } else if (m < h && EntryIndex < h) {
        --h;
        ++m;
    }
    std::unique_ptr<TIndexPage> sibling = NewPage();
    sibling->AllocateNew();
    Dirty = true;
    sibling->Dirty = true;
    const size_t es = static_cast<size_t>(IndexFile->EntrySize());
    size_t bytes = size_t(m) * es + (inner ? size_t(IndexFile->EntryOverhead()) : 0);
    std::memcpy(sibling->EntryAt(0), EntryAt(h), bytes);
    if (!inner) SetPointersAt(h, 0, 0);
    sibling->SetEntryCount(m);
    SetEntryCount(inner ? h - 1 : h);
    RangeHighIndex = h - 1;
    parent->InsertEntry(0, KeyAt(h - 1), PageNo);
    parent->SetPointersAt(parent->EntryIndex + 1, 0, sibling->PageNo);
    // The new page goes out first, then this one and the parent that
    // points to it (a failure raises: the change is taken back).
    sibling->WritePageBack();
    sibling.reset();
    const int32_t oldIndex = EntryIndex;
    UnlockPage();
    parent->UnlockPage();
    IndexFile->ReleaseTagHeaderLock();
    if (oldIndex >= h) {
        parent->SelectEntry(parent->EntryIndex + 1);
        EntryIndex = oldIndex - h;
        CurrentEntry = EntryAt(EntryIndex);
    } else {
        SelectEntry(oldIndex);
    }
}

// ---------------------------------------------------------------- tree growth

void TIndexFile::AddRootLevel() {
    TTagSlot& slot = Slots[static_cast<size_t>(SelectedTagV)];
    // The tag header first (the lock order); the split releases it, also
    // when anything below fails.
    RequirePageLock(TagHeaderPage);
    LockedHeaderPage = TagHeaderPage;
    std::unique_ptr<TIndexPage> root = slot.Root->NewPage();
    root->AllocateNew();
    // Nothing below can fail: the new root is locked until the split ends.
    root->LockPage();
    rtl::PutLE32(SelectedHeaderV, static_cast<uint32_t>(root->PageNo));
    root->SetEntryCount(0);
    root->SelectEntry(0);
    root->EntryIndex = 0;
    root->CurrentEntry = root->EntryAt(0);
    TIndexPage* old = slot.Root.get();
    root->ChildPage = std::move(slot.Root);
    root->InnerLoaded = true;
    root->RangeHighIndex = 0;
    root->StoreEntry(0, old->KeyAt(0), old->PageNo);
    old->SetParentPage(root.get());
    slot.Root = std::move(root);
    SelectedRootV = slot.Root.get();
    if (IsMdx())
        WriteIndexPage(TagHeaderPage, SelectedHeaderV);
    else
        WritePage(0, SelectedHeaderV);
}

void TIndexFile::ReleaseTagHeaderLock() {
    if (LockedHeaderPage != -1) {
        ReleasePageLock(LockedHeaderPage);
        LockedHeaderPage = -1;
    }
}

// ---------------------------------------------------------------- tag keys

void TIndexFile::SetUpdateSelectedOnly(bool v) {
    UpdateSelectedOnlyV = (!IsMdx() || TagCount() < 2) ? true : v;
}

template <typename F> void TIndexFile::ForEachMaintainedTag(F&& f) {
    if (!OpenedV) return;
    if (UpdateSelectedOnlyV && SelectedTagV >= 0) {
        f();
        return;
    }
    TSelectionGuard guard(*this);
    const int32_t count = TagCount();
    for (int32_t i = 0; i < count; ++i) {
        SelectTag(i);
        if (SelectedTagV == i) f();
    }
}

bool TIndexFile::IsPrimaryRecordDeleted(const uint8_t* record) const {
    return UniqueModeV == 2 && record[0] == '*';
}

void TIndexFile::InsertTagKey(const uint8_t* record) {
    if (!DeletedOnly && IsPrimaryRecordDeleted(record)) return;
    if (!KeysUpdatable || KeyLen == 0 || !SelectedParser) return;
    SearchKey = BuildKey(record);
    InsertPreparedKey();
}

void TIndexFile::InsertPreparedKey() {
    if (DeletedOnly && UniqueModeV != 2) return;
    std::memcpy(WorkKey.data(), SearchKey, static_cast<size_t>(KeyLen));
    SearchKey = SearchCopy(WorkKey.data());
    ClearRangeMarks();
    const int r = DescendToKey(true);
    if (r != 0 || UniqueModeV == 0) {
        TIndexPage* leaf = SelectedLeaf();
        SearchKey = WorkKey.data();
        if (IsMarker(leaf->CurrentEntry)) leaf->CurrentEntry = leaf->EntryAt(leaf->EntryIndex);
        leaf->InsertEntry(SearchRecNo, WorkKey.data(), 0);
    } else if (UniqueModeV == 2) {
        DeletedOnly = false;
        RaiseKeyViolation();
    }
}

void TIndexFile::DeleteTagKey(const uint8_t* record) {
    if (!KeysUpdatable || KeyLen == 0 || !SelectedParser) return;
    SearchKey = BuildKey(record);
    DeletePreparedKey();
}

bool TIndexFile::FindRecordEntry(const uint8_t* key) {
    std::memcpy(WorkKey.data(), key, static_cast<size_t>(KeyLen));
    ClearRangeMarks();
    TIndexPage* leaf = SelectedLeaf();
    // In a shared file the loaded leaf may be old: always search there.
    if (LockingOn() || leaf->CurrentRecNo() != SearchRecNo) {
        SearchKey = SearchCopy(WorkKey.data());
        DescendToKey(false);
    }
    // A blank date keyed the way older files key it (day 0), or by this
    // engine in a tag that keeps another program's blank key, is found too.
    std::array<uint8_t, kKeyArea> older{};
    if (leaf->CurrentRecNo() != SearchRecNo &&
        OlderBlankDateKey(WorkKey.data(), older.data(), true)) {
        SearchKey = SearchCopy(older.data());
        DescendToKey(false);
    }
    return leaf->CurrentRecNo() == SearchRecNo;
}

void TIndexFile::RaiseMissingEntry(int32_t recNo) {
    const std::string name = IsMdx() ? TagNameV : FileName();
    throw EDbfError(rtl::Format("Index %s has no entry for record %d under the record's key: the "
                                "index does not match the table (rebuild it).",
                                name, recNo),
                    TDbfErrorCode::IndexDamaged);
}

void TIndexFile::DeletePreparedKey(bool strict) {
    if (DeletedOnly && UniqueModeV != 2) return;
    std::array<uint8_t, kKeyArea> key{};
    std::memcpy(key.data(), SearchKey, static_cast<size_t>(KeyLen));
    if (FindRecordEntry(key.data())) {
        SelectedLeaf()->RemoveEntry();
        return;
    }
    // A change whose old key is not there would leave that entry behind
    // beside the new one: the tag is another than the table says. (A unique
    // tag drops the keys of all but one record of a key.)
    if (strict && UniqueModeV != 1) RaiseMissingEntry(SearchRecNo);
}

bool TIndexFile::PrimaryKeyTaken(const uint8_t* key, int32_t recNo) {
    SearchRecNo = -2;
    SearchKey = SearchCopy(key);
    ClearRangeMarks();
    if (DescendToKey(false) != 0) return false;
    return CurrentRecNo() != recNo;
}

bool TIndexFile::CheckPrimaryUpdate(const uint8_t* oldRecord, const uint8_t* newRecord,
                                    int32_t recNo) {
    if (UniqueModeV != 2 || !KeysUpdatable || KeyLen == 0 || !SelectedParser) return false;
    if (newRecord[0] == '*') return false;
    std::array<uint8_t, kKeyArea> newKey{};
    std::memcpy(newKey.data(), BuildKey(newRecord, recNo), static_cast<size_t>(KeyLen));
    const bool oldHas = oldRecord[0] != '*';
    if (oldHas && CompareKeys(newKey.data(), BuildKey(oldRecord, recNo)) == 0) return false;
    return PrimaryKeyTaken(newKey.data(), recNo);
}

void TIndexFile::UpdateTagKey(const uint8_t* oldRecord, const uint8_t* newRecord) {
    if (!KeysUpdatable || KeyLen == 0 || !SelectedParser) return;
    std::array<uint8_t, kKeyArea> newKey{}, oldKey{};
    std::memcpy(newKey.data(), BuildKey(newRecord), static_cast<size_t>(KeyLen));
    std::memcpy(oldKey.data(), BuildKey(oldRecord), static_cast<size_t>(KeyLen));
    // Primary tags hold live records only: a deletion flag that changes
    // moves the record out of the tag or (recalled) back into it.
    const bool primary = UniqueModeV == 2;
    const bool oldHas = !primary || oldRecord[0] != '*';
    const bool newHas = !primary || newRecord[0] != '*';
    const bool keyChanges = CompareKeys(newKey.data(), oldKey.data()) != 0;
    if (!keyChanges && oldHas == newHas) return;
    const int32_t recNo = SearchRecNo;
    if (oldHas) {
        SearchKey = oldKey.data();
        // The production index is the table's own: a record whose old key
        // a normal or primary tag lacks was changed by a program that does
        // not keep the index. Adding the new key would give it a second
        // entry; the tag is left for the owner to rebuild, once the record
        // is written. (An index file of its own was refused before any
        // change, see UpdateWouldViolate.)
        if (IsMdx() && keyChanges && UniqueModeV != 1) {
            std::array<uint8_t, kKeyArea> key{};
            std::memcpy(key.data(), SearchKey, static_cast<size_t>(KeyLen));
            if (!FindRecordEntry(key.data())) {
                MissingOldKey = true;
                SearchRecNo = recNo;
                return;
            }
            SelectedLeaf()->RemoveEntry();
        } else {
            // Only a moved key must be found: a record marked deleted may have
            // left a primary tag already (RemoveDeletedRecordKeys).
            DeletePreparedKey(keyChanges);
        }
    }
    if (newHas) {
        SearchRecNo = recNo;
        SearchKey = newKey.data();
        InsertPreparedKey();
    }
    SearchRecNo = recNo;
}

// ---------------------------------------------------------------- record keys

void TIndexFile::InsertRecordKeys(int32_t recNo, const uint8_t* record) {
    TMaintenanceScope scope(*this);
    ForEachMaintainedTag([&] {
        SearchRecNo = recNo;
        InsertTagKey(record);
    });
    FinishMaintenance();
    if (MaintenanceDepth == 1) Journal.InsertedRecNo = recNo;
    SearchRecNo = recNo;
    ApplyKeyRange(true);
    ReapplyKeyRangeOfItsTag();
}

// An undo: reports a failure through WriteError, as the callers expect.
void TIndexFile::DeleteRecordKeys(int32_t recNo, const uint8_t* record) {
    try {
        TMaintenanceScope scope(*this);
        // The take-back of the insertion just made (a failed append): the
        // bytes go back as they were, splits and all, when nobody changed
        // the file since. Journaled itself, so a failure puts the insertion
        // back and is reported.
        if (Journal.On && MaintenanceDepth == 1 && LastInsert.InsertedRecNo == recNo &&
            !DeletedOnly && JournalStillHolds(LastInsert)) {
            TJournal last = std::move(LastInsert);
            LastInsert.Clear();
            for (const TJournalRange& r : last.Ranges)
                if (!r.Before.empty())
                    JournalRange(r.Offset, int32_t(r.Before.size()), r.Before.data());
            ForgetLoadedPages();
            if (!Journal.Unusable) {
                for (auto r = last.Ranges.rbegin(); r != last.Ranges.rend(); ++r)
                    if (!r->Before.empty())
                        TPagedFile::WriteAt(r->Before.data(), int32_t(r->Before.size()), r->Offset);
                JournalWriteDone();
                // The pages the insertion added: the bytes stay journaled
                // for a take-back of the take-back.
                if (last.SizeKnown && Stream()->Size() > last.SizeBefore) {
                    const int64_t at = last.SizeBefore;
                    std::vector<uint8_t> tail(size_t(Stream()->Size() - at));
                    if (Stream()->ReadAt(tail.data(), int32_t(tail.size()), at) ==
                        int32_t(tail.size()))
                        JournalRange(at, int32_t(tail.size()), tail.data());
                    else
                        Journal.Unusable = true;
                    if (!Journal.Unusable && !SetFileSize(at)) WriteError = true;
                    KnownSizeV = Stream()->Size();
                    CountStale = true;
                    JournalWriteDone();
                }
                if (!Journal.Unusable) {
                    LoadHeader();
                    ReloadTrees();
                    SearchRecNo = recNo;
                    return;
                }
            }
        }
        LastInsert.Clear();
        ForEachMaintainedTag([&] {
            SearchRecNo = recNo;
            DeleteTagKey(record);
        });
        FinishMaintenance();
        SearchRecNo = recNo;
        ApplyKeyRange(true);
        ReapplyKeyRangeOfItsTag();
    } catch (const EDbfWriteError&) {
        if (!HasWriteError()) WriteError = true;
    }
}

void TIndexFile::UpdateRecordKeys(int32_t recNo, const uint8_t* oldRecord,
                                  const uint8_t* newRecord) {
    TMaintenanceScope scope(*this);
    // A new key that another record holds in a primary tag is refused before
    // any tag changes, so every tag stays as it was.
    ForEachMaintainedTag([&] {
        if (CheckPrimaryUpdate(oldRecord, newRecord, recNo)) RaiseKeyViolation();
    });
    ForEachMaintainedTag([&] {
        SearchRecNo = recNo;
        UpdateTagKey(oldRecord, newRecord);
    });
    FinishMaintenance();
    SearchRecNo = recNo;
    if (SelectedRootV && SelectedRootV->RangeLowPage == 0 && SelectedRootV->RangeHighPage == 0)
        ApplyKeyRange(true);
    ReapplyKeyRangeOfItsTag();
}

void TIndexFile::RemoveDeletedRecordKeys(int32_t recNo, const uint8_t* record) {
    struct TScope {
        bool& Flag;
        ~TScope() { Flag = false; }
    } scope{DeletedOnly};
    DeletedOnly = true;
    DeleteRecordKeys(recNo, record);
}

bool TIndexFile::InsertWouldViolate(const uint8_t* record) {
    TMaintenanceScope scope(*this);
    ViolationSlot = -1;
    if (!OpenedV) return false;
    const int32_t count = TagCount();
    // Only primary tags refuse a key: the others are not selected at all.
    auto primary = [&](int32_t i) {
        return Slots[size_t(i)].Root && UniqueModeOf(HeaderOfSlot(i)) == 2;
    };
    int32_t first = 0;
    while (first < count && !primary(first))
        ++first;
    if (first == count) return false;
    TSelectionGuard guard(*this);
    for (int32_t i = first; i < count; ++i) {
        if (!primary(i)) continue;
        SelectTag(i);
        if (SelectedTagV != i || UniqueModeV != 2 || !KeysUpdatable || KeyLen == 0 ||
            !SelectedParser)
            continue;
        SearchRecNo = -2;
        SearchKey = SearchCopy(BuildKey(record));
        ClearRangeMarks();
        if (DescendToKey(false) == 0) {
            ViolationSlot = i;
            ViolationRecNo = CurrentRecNo();
            ViolationKey = KeyText(SearchKey, KeyLen);
            break;
        }
    }
    return ViolationSlot >= 0;
}

bool TIndexFile::UpdateWouldViolate(int32_t recNo, const uint8_t* oldRecord,
                                    const uint8_t* newRecord) {
    TMaintenanceScope scope(*this);
    ViolationSlot = -1;
    if (!OpenedV) return false;
    ForEachMaintainedTag([&] {
        if (ViolationSlot < 0 && CheckPrimaryUpdate(oldRecord, newRecord, recNo)) {
            ViolationSlot = SelectedTagV;
            ViolationRecNo = CurrentRecNo();
            ViolationKey = KeyText(SearchKey, KeyLen);
        }
    });
    if (ViolationSlot >= 0) return true;
    // Every old key that moves must be found before any tag changes, so that
    // a tag that does not match the table is refused with the files as they
    // were (never an old entry left beside the new one).
    ForEachMaintainedTag([&] {
        if (!KeysUpdatable || KeyLen == 0 || !SelectedParser) return;
        // A unique tag keeps one record per key: the others have no entry
        // (also once that record's key moved on); a primary tag has none
        // for a record marked deleted.
        if (UniqueModeV == 1 || (UniqueModeV == 2 && oldRecord[0] == '*')) return;
        // The production index is rebuilt instead (UpdateTagKey).
        if (IsMdx()) return;
        std::array<uint8_t, kKeyArea> oldKey{};
        std::memcpy(oldKey.data(), BuildKey(oldRecord), static_cast<size_t>(KeyLen));
        if (CompareKeys(BuildKey(newRecord), oldKey.data()) == 0) return;
        SearchRecNo = recNo;
        if (!FindRecordEntry(oldKey.data())) RaiseMissingEntry(recNo);
    });
    return false;
}

void TIndexFile::RaiseKeyViolation(int32_t, const uint8_t* record) {
    if (ViolationSlot < 0 && record) InsertWouldViolate(record);
    if (ViolationSlot >= 0) {
        std::string name;
        if (IsMdx()) {
            WorkEntryView->SetEntry(TagEntry(ViolationSlot));
            name = WorkEntryView->GetTagName();
        } else {
            name = FileName();
        }
        const int32_t holder = ViolationRecNo;
        const std::string key = ViolationKey;
        ViolationSlot = -1;
        throw EDbfError(rtl::Format(STRING_KEY_VIOLATION, name, holder, key),
                        TDbfErrorCode::KeyViolation);
    }
    RaiseKeyViolation();
}

void TIndexFile::RaiseKeyViolation() {
    RaiseKeyViolationFor(CurrentRecNo(), SearchKey);
}

void TIndexFile::RaiseKeyViolationFor(int32_t holder, const uint8_t* key) {
    const std::string name = IsMdx() ? TagNameV : FileName();
    const std::string text = key ? KeyText(key, KeyLen) : std::string();
    throw EDbfError(rtl::Format(STRING_KEY_VIOLATION, name, holder, text),
                    TDbfErrorCode::KeyViolation);
}

} // namespace dbf
