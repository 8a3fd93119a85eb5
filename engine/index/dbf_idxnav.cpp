// Index navigation: walking the selected tag in key order, sequential
// positions and key ranges.
//
// The position of a tag is its loaded path: one page object per level, each
// standing on the entry that leads to the level below; the leaf's entry is the
// current entry. A leaf before its first valid entry stands on the marker
// EntryBeforeFirst with EntryIndex = RangeLowIndex - 1, after its last on
// EntryAfterLast with EntryIndex = RangeHighIndex + 1. Inner levels always
// stand on the entry of the page loaded below them.
//
// A key range is kept per level as the page that holds the bound and the
// entry index of the bound on it (RangeLowPage/RangeLowMark, and the same for
// the high bound). The valid entries of a loaded page are RangeLowIndex ..
// RangeHighIndex: the marks on the bound pages, the whole page elsewhere, so a
// page outside the bounds is never reached. Ranges are inclusive.
//
// Sequential numbers: 1 + the sum over the path of EntryIndex x Weight, where
// Weight is (maximum entries)^(levels below); exact while the pages left of
// the path are full, an estimate otherwise. 0 before the first entry,
// 2147483647 after the last.
#include "engine/index/dbf_idxfile.h"

#include <algorithm>
#include <cstring>

namespace dbf {

namespace {
constexpr const char* kModule = "dbf_idxfile";
}

// ---------------------------------------------------------------- page level

void TIndexPage::DescendToLow() {
    for (TIndexPage* p = this; p; p = p->Inner() ? p->ChildPage.get() : nullptr)
        p->SelectEntry(p->RangeLowIndex);
}

void TIndexPage::DescendToHigh() {
    for (TIndexPage* p = this; p; p = p->Inner() ? p->ChildPage.get() : nullptr)
        p->SelectEntry(p->RangeHighIndex);
}

bool TIndexPage::StepNextEntry() {
    const int32_t oldIndex = EntryIndex;
    uint8_t* const oldEntry = CurrentEntry;
    SelectEntry(std::max(EntryIndex + 1, RangeLowIndex));
    if (OnEntry()) {
        if (Inner()) ChildPage->DescendToLow();
        return true;
    }
    if (ParentPage && ParentPage->StepNextEntry()) return true;
    // An inner level that cannot move on keeps standing on the entry of the
    // page below, so that stepping back from the end finds its way again.
    if (Inner()) {
        EntryIndex = oldIndex;
        CurrentEntry = oldEntry;
    }
    return false;
}

bool TIndexPage::StepPriorEntry() {
    const int32_t oldIndex = EntryIndex;
    uint8_t* const oldEntry = CurrentEntry;
    SelectEntry(std::min(EntryIndex - 1, RangeHighIndex));
    if (OnEntry()) {
        if (Inner()) ChildPage->DescendToHigh();
        return true;
    }
    if (ParentPage && ParentPage->StepPriorEntry()) return true;
    if (Inner()) {
        EntryIndex = oldIndex;
        CurrentEntry = oldEntry;
    }
    return false;
}

void TIndexPage::SetRangeLowPage(int32_t p) {
    if (p == RangeLowPage) return;
    RangeLowPage = p;
    UpdateRangeIndexes(Inner());
}

void TIndexPage::SetRangeHighPage(int32_t p) {
    if (p == RangeHighPage) return;
    RangeHighPage = p;
    UpdateRangeIndexes(Inner());
}

void TIndexPage::UpdateRangeIndexes(bool inner) {
    const int32_t n = std::clamp(EntryCount(), -1, IndexFile->MaxEntries());
    const int32_t natural = std::min(inner ? n : n - 1, IndexFile->MaxEntries() - 1);
    RangeLowIndex = 0;
    RangeHighIndex = natural;
    if (RangeLowPage != 0 && PageNo == RangeLowPage)
        RangeLowIndex = std::clamp(RangeLowMark, 0, std::max(natural + 1, 0));
    if (RangeHighPage != 0 && PageNo == RangeHighPage)
        RangeHighIndex = std::clamp(RangeHighMark, -1, natural);
}

// ---------------------------------------------------------------- file level

void TIndexFile::PositionBeforeFirst() {
    if (!SelectedRootV) return;
    SelectedRootV->DescendToLow();
    TIndexPage* leaf = SelectedLeaf();
    leaf->SelectEntry(leaf->EntryIndex - 1);
}

void TIndexFile::PositionAfterLast() {
    if (!SelectedRootV) return;
    SelectedRootV->DescendToHigh();
    TIndexPage* leaf = SelectedLeaf();
    leaf->SelectEntry(leaf->EntryIndex + 1);
}

void TIndexFile::MoveFirst() {
    SyncWithFile(false);
    PositionBeforeFirst();
}

void TIndexFile::MoveLast() {
    SyncWithFile(false);
    PositionAfterLast();
}

// A walk over a damaged tree must end. Three guards see to it:
// - a run of steps in one direction enters each leaf of a sound tree at most
//   once: a leaf reached again (from two inner entries, or through a circle
//   of pages) is damage;
// - in shared modes every MoveNext and MovePrior first finds its entry again
//   by key, and keys out of order can send that search back to entries the
//   walk has passed, so that it would repeat itself for ever. A step of a
//   sound tree never goes back in key order, even while other processes
//   change the file (pages are never reused; the page after a stale path
//   still holds greater keys), so a step that does is the damage being met;
// - whatever else happens, a run passes each entry of a sound tree at most
//   once, so a run that passes more entries than the file could hold (its
//   size over the entry size) is going round in circles.
// A run goes on while the position stays where its last step left it;
// anything else that moves it (a search, a positioning, a change of tag or
// of direction) starts a new run. When a shared walk finds its entry on
// another leaf, or gone (another process split the leaf, removed the entry
// or changed the record's key), it may lawfully pass leaves again (a walk
// backwards goes on from the next greater key, behind it): the leaves met
// are forgotten, and the count and the key order still hold.
void TIndexFile::BeginWalkRun(int direction) {
    const TIndexPage* leaf = SelectedLeaf();
    if (Run.Direction == direction && Run.Tag == SelectedTagV && Run.Leaf == leaf && leaf &&
        Run.PageNo == leaf->PageNo && Run.EntryIndex == leaf->EntryIndex &&
        Run.RecNo == leaf->CurrentRecNo())
        return;
    Run = {};
    Run.Direction = direction;
    Run.Tag = SelectedTagV;
    if (leaf && leaf->PageNo > 0) Run.Leaves.insert(leaf->PageNo);
}

void TIndexFile::ForgetLeaves() {
    Run.Leaves.clear();
    const TIndexPage* leaf = SelectedLeaf();
    if (leaf && leaf->PageNo > 0) Run.Leaves.insert(leaf->PageNo);
}

void TIndexFile::EndWalkRun() {
    const TIndexPage* leaf = SelectedLeaf();
    Run.Leaf = leaf;
    Run.PageNo = leaf ? leaf->PageNo : -1;
    Run.EntryIndex = leaf ? leaf->EntryIndex : -1;
    Run.RecNo = leaf ? leaf->CurrentRecNo() : -1;
}

void TIndexFile::CountVisit() {
    if (++Run.Visits <= Run.VisitLimit) return;
    // Computed again when passed: in a shared file other processes may have
    // made it longer meanwhile.
    Run.VisitLimit = int64_t(RecordCount()) * PageSize() / std::max(EntrySizeV, 1);
    if (Run.Visits > Run.VisitLimit)
        RaiseDamage(rtl::Format("a walk of tag %s passes more than %d entries, more than the "
                                "file can hold",
                                TagNameV, static_cast<int32_t>(Run.VisitLimit)));
}

bool TIndexFile::WalkStep(int direction) {
    TIndexPage* leaf = SelectedLeaf();
    if (!leaf) return false;
    const int32_t r = leaf->CurrentRecNo();
    const bool ordered = LockingOn();
    bool havePrevious = ordered && leaf->OnEntry();
    if (havePrevious) std::memcpy(StepKey.data(), leaf->KeyOfCurrent(), size_t(KeyLen));
    bool ok;
    do {
        const int32_t page = leaf->PageNo, index = leaf->EntryIndex;
        ok = direction > 0 ? leaf->StepNextEntry() : leaf->StepPriorEntry();
        if (!ok) break;
        CountVisit();
        // Another leaf, or the same one entered again from its parent.
        const bool entered = leaf->PageNo != page || (leaf->EntryIndex - index) * direction <= 0;
        if (entered && !Run.Leaves.insert(leaf->PageNo).second)
            RaiseDamage(rtl::Format("tag %s: leaf page %d is reached twice in one walk", TagNameV,
                                    leaf->PageNo));
        if (ordered) {
            const uint8_t* key = leaf->KeyOfCurrent();
            if (havePrevious && CompareKeys(StepKey.data(), key) * direction > 0)
                RaiseDamage(rtl::Format("tag %s: keys out of order at page %d entry %d (record "
                                        "%d), the walk would go back",
                                        TagNameV, leaf->PageNo, leaf->EntryIndex,
                                        leaf->RecNoOfCurrent()));
            std::memcpy(StepKey.data(), key, size_t(KeyLen));
            havePrevious = true;
        }
    } while (leaf->CurrentRecNo() == r);
    return ok;
}

bool TIndexFile::StepForward() {
    BeginWalkRun(1);
    const bool ok = WalkStep(1);
    EndWalkRun();
    return ok;
}

bool TIndexFile::StepBack() {
    BeginWalkRun(-1);
    const bool ok = WalkStep(-1);
    EndWalkRun();
    return ok;
}

bool TIndexFile::MoveNext() {
    // The run is judged by where the last step left the position, before
    // the resynchronisation moves it.
    BeginWalkRun(1);
    const TIndexPage* leaf = SelectedLeaf();
    const int32_t page = leaf ? leaf->PageNo : -1;
    ResyncByRecord = false;
    SyncWithFile(true);
    if (ResyncByRecord || (leaf && leaf->PageNo != page)) ForgetLeaves();
    const bool ok = WalkStep(1);
    EndWalkRun();
    return ok;
}

bool TIndexFile::MovePrior() {
    BeginWalkRun(-1);
    const TIndexPage* leaf = SelectedLeaf();
    const int32_t page = leaf ? leaf->PageNo : -1;
    ResyncByRecord = false;
    SyncWithFile(true);
    if (ResyncByRecord || (leaf && leaf->PageNo != page)) ForgetLeaves();
    const bool ok = WalkStep(-1);
    EndWalkRun();
    return ok;
}

int32_t TIndexFile::GetSequentialNo() {
    TIndexPage* leaf = SelectedLeaf();
    if (!leaf) return 0;
    if (leaf->EntryIndex < leaf->RangeLowIndex || leaf->BeforeFirst()) return 0;
    if (leaf->EntryIndex > leaf->RangeHighIndex || leaf->AfterLast()) return kAfterLast;
    int64_t s = 1;
    for (TIndexPage* p = SelectedRootV; p; p = p->ChildPage.get())
        s += int64_t(std::max(p->EntryIndex, 0)) * p->Weight;
    return static_cast<int32_t>(std::min<int64_t>(s, kAfterLast - 1));
}

void TIndexFile::SetSequentialNo(int32_t s) {
    int64_t rest = int64_t(s) - 1;
    TIndexPage* page = SelectedRootV;
    while (page) {
        rtl::Assert(page->Weight > 0, kModule, "positive level weight");
        const int64_t q = rest / page->Weight;
        rest = rest % page->Weight;
        if (q > page->RangeHighIndex) {
            if (page->ParentPage && page->ParentPage->StepNextEntry()) {
                page->SelectEntry(page->RangeLowIndex);
                rest = 0;
            } else {
                page->DescendToHigh();
                break;
            }
        } else {
            page->SelectEntry(static_cast<int32_t>(std::max<int64_t>(q, -1)));
        }
        page = page->ChildPage.get();
    }
}

int32_t TIndexFile::EstimatedCount() {
    if (!SelectedRootV) return 0;
    const int64_t n =
        SelectedRootV->Weight * int64_t(std::max(SelectedRootV->RangeHighIndex + 1, 0));
    return static_cast<int32_t>(std::min<int64_t>(n, kAfterLast));
}

int32_t TIndexFile::RangeStartNo() const {
    if (!RangeActive() || !SelectedRootV) return 1;
    // The low bound's path, numbered as GetSequentialNo numbers a path.
    int64_t s = 1;
    for (const TIndexPage* p = SelectedRootV; p; p = p->ChildPage.get())
        s += int64_t(std::max(p->RangeLowMark, 0)) * p->Weight;
    return static_cast<int32_t>(std::min<int64_t>(s, kAfterLast - 1));
}

int32_t TIndexFile::RangeCount() {
    if (!SelectedRootV) return 0;
    if (!RangeActive()) return EstimatedCount();
    TWalkScope walk(*this);
    // Where the position stands, to come back to it as a shared walk does.
    TIndexPage* leaf = SelectedLeaf();
    int state = 2;
    int32_t recNo = -1;
    std::array<uint8_t, kKeyArea> key{};
    if (leaf->EntryIndex < leaf->RangeLowIndex || leaf->BeforeFirst()) {
        state = 0;
    } else if (leaf->EntryIndex > leaf->RangeHighIndex || leaf->AfterLast()) {
        state = 1;
    } else {
        std::memcpy(key.data(), leaf->KeyOfCurrent(), static_cast<size_t>(KeyLen));
        if (KeyTypeV == 'C') TranslateKeyText(key.data(), key.data());
        recNo = leaf->RecNoOfCurrent();
    }
    if (LockingOn()) {
        RefreshTagHeader();
        ApplyKeyRange(false);
    }
    PositionBeforeFirst();
    int64_t n = 0;
    while (StepForward())
        ++n;
    if (state == 0) {
        PositionBeforeFirst();
    } else if (state == 1) {
        PositionAfterLast();
    } else if (LocateKey(recNo, key.data()) != 0 || CurrentRecNo() != recNo) {
        PositionOnRecord(recNo);
    }
    return static_cast<int32_t>(std::min<int64_t>(n, kAfterLast - 1));
}

void TIndexFile::SetKeyRange(const uint8_t* low, const uint8_t* high) {
    if (!SelectedRootV) return;
    // One range per file: a range set on another tag before goes, marks and all.
    if (RangeActiveV && RangeTagV != SelectedTagV) ClearRangeMarksOf(RangeTagV);
    std::fill(RangeLowKey.begin(), RangeLowKey.end(), 0);
    std::fill(RangeHighKey.begin(), RangeHighKey.end(), 0);
    std::memcpy(RangeLowKey.data(), low, static_cast<size_t>(KeyLen));
    std::memcpy(RangeHighKey.data(), high, static_cast<size_t>(KeyLen));
    RangeActiveV = true;
    RangeTagV = SelectedTagV;
    ApplyKeyRange(true);
}

void TIndexFile::CancelKeyRange() {
    if (RangeActiveV && RangeTagV != SelectedTagV) ClearRangeMarksOf(RangeTagV);
    RangeActiveV = false;
    RangeTagV = -1;
    ClearRangeMarks();
}

void TIndexFile::ClearRangeMarksOf(int32_t slot) {
    if (slot < 0 || slot >= kMaxTags) return;
    for (TIndexPage* p = Slots[size_t(slot)].Root.get(); p; p = p->ChildPage.get()) {
        p->SetRangeLowPage(0);
        p->SetRangeHighPage(0);
    }
}

void TIndexFile::ReapplyKeyRangeOfItsTag() {
    if (!RangeActiveV || RangeTagV == SelectedTagV || RangeTagV < 0 || RangeTagV >= kMaxTags)
        return;
    const TIndexPage* root = Slots[size_t(RangeTagV)].Root.get();
    if (!root || root->RangeLowPage != 0 || root->RangeHighPage != 0) return;
    const int32_t saved = SelectedTagV;
    SelectTag(RangeTagV);
    if (SelectedTagV == RangeTagV) ApplyKeyRange(true);
    SelectTag(saved);
}

void TIndexFile::ApplyKeyRange(bool keep) {
    if (!RangeActive() || !SelectedRootV) return;
    TWalkScope walk(*this);
    const int32_t s = keep ? GetSequentialNo() : 0;
    ClearRangeMarks();
    if (!SeekKey(RangeLowKey.data(), 1)) PositionAfterLast();
    MarkRangeLow();
    if (SeekKey(RangeHighKey.data(), 2)) {
        if (!StepBack()) PositionBeforeFirst();
    } else {
        PositionAfterLast();
        StepBack();
    }
    MarkRangeHigh();
    if (keep) SetSequentialNo(s);
}

void TIndexFile::MarkRangeLow() {
    for (TIndexPage* p = SelectedRootV; p; p = p->ChildPage.get()) {
        p->RangeLowMark = p->EntryIndex;
        p->SetRangeLowPage(p->PageNo);
    }
}

void TIndexFile::MarkRangeHigh() {
    for (TIndexPage* p = SelectedRootV; p; p = p->ChildPage.get()) {
        p->RangeHighMark = p->EntryIndex;
        p->SetRangeHighPage(p->PageNo);
    }
}

void TIndexFile::ClearRangeMarks() {
    for (TIndexPage* p = SelectedRootV; p; p = p->ChildPage.get()) {
        p->SetRangeLowPage(0);
        p->SetRangeHighPage(0);
    }
}

void TIndexFile::SyncWithFile(bool keep) {
    if (!LockingOn() || !SelectedRootV) return;
    if (keep) {
        ResyncPosition();
    } else {
        RefreshTagHeader();
        ApplyKeyRange(false);
    }
}

void TIndexFile::ResyncPosition() {
    TWalkScope walk(*this);
    TIndexPage* leaf = SelectedLeaf();
    int state;
    int32_t recNo = -1;
    if (leaf->EntryIndex < leaf->RangeLowIndex || leaf->BeforeFirst()) {
        state = 0;
    } else if (leaf->EntryIndex > leaf->RangeHighIndex || leaf->AfterLast()) {
        state = 1;
    } else {
        state = 2;
        std::memcpy(SavedKey.data(), leaf->KeyOfCurrent(), static_cast<size_t>(KeyLen));
        if (KeyTypeV == 'C') TranslateKeyText(SavedKey.data(), SavedKey.data());
        recNo = leaf->RecNoOfCurrent();
    }
    RefreshTagHeader();
    ApplyKeyRange(false);
    if (state == 0) {
        PositionBeforeFirst();
    } else if (state == 1) {
        PositionAfterLast();
    } else {
        std::array<uint8_t, kKeyArea> key = SavedKey;
        const int r = LocateKey(recNo, key.data());
        if (r != 0 || CurrentRecNo() != recNo) {
            // The entry has gone: when the record's key changed meanwhile,
            // the walk goes on from the record's new place.
            const uint8_t* record = Link ? Link->ReadRecord(recNo) : nullptr;
            if (record)
                ResyncByRecord = std::memcmp(SearchCopy(BuildKey(record, recNo)), key.data(),
                                             size_t(KeyLen)) != 0;
            // In a tag where every record has its entry, a record that still
            // has the key the walk stood on has its entry too. When the
            // search cannot find it (asked twice, in case a change of another
            // process was under way), the stored order is not the one the
            // keys are compared in: going on from elsewhere would skip or
            // repeat entries, and a walk that ends early must not look whole.
            if (record && !ResyncByRecord && UniqueModeV == 0) {
                RefreshTagHeader();
                ApplyKeyRange(false);
                key = SavedKey;
                if (LocateKey(recNo, key.data()) != 0 || CurrentRecNo() != recNo)
                    RaiseDamage(rtl::Format("tag %s: the entry of record %d is not where its key "
                                            "sorts (keys out of the tag's order)",
                                            TagNameV, recNo));
                return;
            }
            PositionOnRecord(recNo);
        }
    }
}

} // namespace dbf
