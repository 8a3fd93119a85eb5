// Consistency check of an index file against its table. It reads pages as
// this process sees them (dirty page objects, the page cache, else the file)
// and never writes. Checked for every tag:
//   - the tag header: key length at most 100, a layout that fits a page;
//   - every page reached: inside the file, reached once (no loops, no
//     shared subtrees), entry count within the page's maximum, leaves all at
//     one depth, the slot after the last entry of a leaf zero;
//   - keys in ascending order over the whole walk; each inner key equal to
//     the last key of its child;
//   - against the records: every record that should have an entry has
//     exactly one, holding its current key (a blank date may hold the
//     day-0 key older files give it; normal tags: every record;
//     primary tags: records not marked deleted), no entry names a record
//     that should not have one, and unique and primary tags hold no key
//     twice.
#include "engine/index/dbf_idxfile.h"

#include "platform/rtl/rtl_sysutils.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace dbf {

// What the check of one tag gathers on its walk, and the faults it finds.
struct TIndexFile::TTagCheck {
    struct TEntry {
        int32_t RecNo;
        size_t KeyAt; // offset into Keys
    };
    TTagCheck(std::vector<std::string>& faults, std::string tag, int32_t pageHeaderSize,
              int32_t entrySize)
        : Faults(faults), Tag(std::move(tag)), PageHeaderSize(pageHeaderSize),
          EntrySize(entrySize) {
        Keys.reserve(1024); // never a null address, also for keys of length 0
    }
    void Fault(const std::string& what) { Faults.push_back("tag " + Tag + ": " + what); }
    const uint8_t* Entry(const std::vector<uint8_t>& page, int32_t i) const {
        return page.data() + PageHeaderSize + size_t(i) * size_t(EntrySize);
    }

    std::vector<std::string>& Faults;
    const std::string Tag;
    const int32_t PageHeaderSize, EntrySize;
    std::unordered_set<int32_t> Visited;
    std::vector<uint8_t> Keys; // every leaf key in walk order, KeyLen bytes each
    std::vector<TEntry> Entries;
    int32_t LeafDepth = -1;
    std::vector<uint8_t> PrevKey;
    bool HavePrev = false;
};

std::vector<std::string> TIndexFile::VerifyConsistency() {
    std::vector<std::string> faults;
    if (!OpenedV) {
        faults.push_back("index file is not open");
        return faults;
    }
    if (IsMdx()) {
        const int32_t next = static_cast<int32_t>(rtl::GetLE32(Header() + 32));
        if (next < RecordCount())
            faults.push_back(
                rtl::Format("file header: next free block %d inside the file (%d blocks)", next,
                            RecordCount()));
    }
    const int32_t saved = SelectedTagV;
    const int32_t count = IsMdx() ? TagCount() : 1;
    for (int32_t i = 0; i < count; ++i) {
        SelectTag(i);
        if (SelectedTagV != i) continue;
        VerifyTag(faults);
    }
    SelectTag(saved);
    return faults;
}

void TIndexFile::VerifyTag(std::vector<std::string>& faults) {
    TTagCheck check(faults, IsMdx() ? TagNameV : rtl::ExtractFileName(FileName()), PageHeaderSizeV,
                    EntrySizeV);
    int32_t root = 0;
    if (!VerifyTagHeader(check, root)) return;
    std::vector<uint8_t> last;
    WalkTagPage(check, root, 0, last);
    if (Link && SelectedParser) VerifyTagAgainstRecords(check);
}

bool TIndexFile::VerifyTagHeader(TTagCheck& check, int32_t& root) {
    // The tag header as stored.
    std::vector<uint8_t> header;
    if (IsMdx() && Slots[size_t(SelectedTagV)].HeaderDirty) {
        header.assign(SelectedHeaderV, SelectedHeaderV + RecordSize()); // not written yet
    } else if (IsMdx()) {
        if (!PeekPage(TagHeaderPage, header)) {
            check.Fault(rtl::Format("header block %d outside the file", TagHeaderPage));
            return false;
        }
    } else {
        header.assign(Header(), Header() + HeaderSize());
    }
    const int32_t rawKeyLen = rtl::GetLE16(header.data() + 12);
    const int32_t rawMax = rtl::GetLE16(header.data() + 14);
    const int32_t rawSize = rtl::GetLE16(header.data() + 18);
    if (rawKeyLen > kMaxKeyLength)
        check.Fault(rtl::Format("key length %d over %d", rawKeyLen, kMaxKeyLength));
    if (int64_t(rawMax) * rawSize > RecordSize() - PageHeaderSizeV ||
        rawSize < rawKeyLen + EntryOverheadV)
        check.Fault(rtl::Format("entry layout %d x %d bytes does not fit a page", rawMax, rawSize));
    root = static_cast<int32_t>(rtl::GetLE32(header.data()));
    return true;
}

bool TIndexFile::WalkTagPage(TTagCheck& check, int32_t pageNo, int32_t depth,
                             std::vector<uint8_t>& last) {
    const int32_t max = MaxEntriesV, ov = EntryOverheadV;
    if (pageNo < FirstDataPage() || pageNo >= RecordCount()) {
        check.Fault(rtl::Format("page %d outside the file", pageNo));
        return false;
    }
    if (!check.Visited.insert(pageNo).second) {
        check.Fault(rtl::Format("page %d is reached twice (loop or shared page)", pageNo));
        return false;
    }
    if (depth >= 32) {
        check.Fault(rtl::Format("page %d lies deeper than 32 levels", pageNo));
        return false;
    }
    std::vector<uint8_t> page;
    PeekPage(pageNo, page);
    page.resize(page.size() + size_t(EntrySizeV), 0); // the slot after a full page reads as zero
    const int32_t n = static_cast<int32_t>(rtl::GetLE32(page.data()));
    if (n < 0 || n > max) {
        check.Fault(rtl::Format("page %d holds %d entries (at most %d)", pageNo, n, max));
        return false;
    }
    bool inner;
    if (IsMdx())
        inner = n < max && rtl::GetLE32(check.Entry(page, n)) != 0;
    else
        inner = rtl::GetLE32(check.Entry(page, 0)) != 0;
    if (!inner) return WalkLeafPage(check, pageNo, depth, page, n, last);
    if (n >= max) {
        check.Fault(rtl::Format("inner page %d holds %d keys (at most %d)", pageNo, n, max - 1));
        return false;
    }
    bool any = false;
    for (int32_t i = 0; i <= n; ++i) {
        const uint8_t* e = check.Entry(page, i);
        const int32_t child = static_cast<int32_t>(rtl::GetLE32(e));
        std::vector<uint8_t> childLast;
        const bool has = WalkTagPage(check, child, depth + 1, childLast);
        if (has) {
            any = true;
            last = childLast;
            if (i < n && CompareKeys(e + ov, childLast.data()) != 0)
                check.Fault(
                    rtl::Format("inner page %d entry %d differs from the last key of page %d",
                                pageNo, i, child));
        }
    }
    return any;
}

bool TIndexFile::WalkLeafPage(TTagCheck& check, int32_t pageNo, int32_t depth,
                              const std::vector<uint8_t>& page, int32_t n,
                              std::vector<uint8_t>& last) {
    const int32_t ov = EntryOverheadV;
    if (check.LeafDepth < 0)
        check.LeafDepth = depth;
    else if (check.LeafDepth != depth)
        check.Fault(rtl::Format("leaf page %d at depth %d, other leaves at %d", pageNo, depth,
                                check.LeafDepth));
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* e = check.Entry(page, i);
        const uint8_t* key = e + ov;
        const int32_t recNo = static_cast<int32_t>(rtl::GetLE32(IsMdx() ? e : e + 4));
        if (check.HavePrev && CompareKeys(check.PrevKey.data(), key) > 0)
            check.Fault(
                rtl::Format("page %d entry %d (record %d) is out of key order", pageNo, i, recNo));
        check.PrevKey.assign(key, key + KeyLen);
        check.PrevKey.resize(kKeyArea, 0);
        check.HavePrev = true;
        check.Entries.push_back({recNo, check.Keys.size()});
        check.Keys.insert(check.Keys.end(), key, key + KeyLen);
    }
    if (n > 0) {
        last.assign(check.Entry(page, n - 1) + ov, check.Entry(page, n - 1) + ov + KeyLen);
        last.resize(kKeyArea, 0);
    }
    return n > 0;
}

void TIndexFile::VerifyTagAgainstRecords(TTagCheck& check) {
    // Keys cut to the tag's length would key different texts alike (a tag
    // made when STR without a width gave unpadded text).
    if (KeyTypeV == 'C' && SelectedParser->ValueType() == vkString &&
        SelectedParser->HasFixedLength() && SelectedParser->ValueLength() != KeyLen)
        check.Fault(rtl::Format("the key expression gives %d characters, the keys hold %d: make "
                                "the tag again",
                                SelectedParser->ValueLength(), KeyLen));
    EnsureKeyForms(); // the blank-date key, before records are read below
    const std::vector<TTagCheck::TEntry>& entries = check.Entries;
    const std::vector<uint8_t>& keys = check.Keys;
    const int32_t records = Link->RecordCount();
    std::vector<std::vector<size_t>> byRecord(static_cast<size_t>(std::max(records, 0)) + 1);
    for (size_t k = 0; k < entries.size(); ++k) {
        const int32_t r = entries[k].RecNo;
        if (r < 1 || r > records)
            check.Fault(rtl::Format("entry for record %d, which does not exist", r));
        else
            byRecord[size_t(r)].push_back(k);
    }
    if (UniqueModeV != 0) {
        for (size_t k = 1; k < entries.size(); ++k)
            if (CompareKeys(keys.data() + entries[k - 1].KeyAt, keys.data() + entries[k].KeyAt) ==
                0)
                check.Fault(rtl::Format("records %d and %d hold the same key", entries[k - 1].RecNo,
                                        entries[k].RecNo));
    }
    for (int32_t r = 1; r <= records; ++r) {
        const uint8_t* record = Link->ReadRecord(r);
        if (record) VerifyRecordEntries(check, r, record, byRecord[size_t(r)]);
    }
}

void TIndexFile::VerifyRecordEntries(TTagCheck& check, int32_t r, const uint8_t* record,
                                     const std::vector<size_t>& mine) {
    std::array<uint8_t, kKeyArea> expected{};
    try {
        std::memcpy(expected.data(), BuildKey(record, r), static_cast<size_t>(KeyLen));
    } catch (const std::exception& e) {
        check.Fault(rtl::Format("record %d: key cannot be computed (%s)", r, e.what()));
        return;
    }
    const bool should = !(UniqueModeV == 2 && record[0] == '*');
    if (!should) {
        if (!mine.empty()) check.Fault(rtl::Format("record %d is deleted but has an entry", r));
        return;
    }
    if (mine.size() > 1) check.Fault(rtl::Format("record %d has %d entries", r, int(mine.size())));
    if (mine.empty()) {
        // A unique tag keeps one record per key: the others have none.
        if (UniqueModeV != 1) check.Fault(rtl::Format("record %d has no entry", r));
        return;
    }
    std::array<uint8_t, kKeyArea> older{};
    const bool hasOlder = OlderBlankDateKey(expected.data(), older.data());
    const uint8_t* keys = check.Keys.data();
    for (size_t k : mine)
        if (CompareKeys(keys + check.Entries[k].KeyAt, expected.data()) != 0 &&
            !(hasOlder && CompareKeys(keys + check.Entries[k].KeyAt, older.data()) == 0))
            check.Fault(rtl::Format("record %d has an entry with a key other than its own", r));
}

} // namespace dbf

namespace dbf {

std::string TIndexFile::FindStaleTag() {
    if (!OpenedV || !Link) return {};
    const int32_t records = Link->RecordCount();
    const int32_t saved = SelectedTagV;
    const int32_t count = IsMdx() ? TagCount() : 1;
    std::string found;
    try {
        for (int32_t i = 0; i < count && found.empty(); ++i) {
            SelectTag(i);
            if (SelectedTagV != i || !SelectedParser || KeyLen == 0) continue;
            found = ProbeTag(records);
            if (!found.empty())
                found =
                    "tag " + (IsMdx() ? TagNameV : rtl::ExtractFileName(FileName())) + ": " + found;
        }
    } catch (const EDbfError& e) {
        found = e.what(); // damage met on the way: stale as well
    }
    SelectTag(saved);
    return found;
}

// A handful of searches instead of a walk of the whole tag: a program that
// appends without keeping the index leaves the last record without its
// entry, one that rewrites or cuts the table leaves entries for records that
// no longer hold their keys, which the ends of the key order and the sampled
// records show.
std::string TIndexFile::ProbeTag(int32_t records) {
    std::array<uint8_t, kKeyArea> expected{}, older{};
    // Whether `key` is the key record r should hold now (a blank date may
    // hold the day-0 key older files give it).
    auto holds = [&](int32_t r, const uint8_t* record, const uint8_t* key) {
        std::memcpy(expected.data(), BuildKey(record, r), static_cast<size_t>(KeyLen));
        if (CompareKeys(key, expected.data()) == 0) return true;
        return OlderBlankDateKey(expected.data(), older.data()) &&
               CompareKeys(key, older.data()) == 0;
    };
    for (const bool last : {false, true}) {
        ClearRangeMarks();
        if (last) {
            MoveLast();
            if (!MovePrior()) break;
        } else {
            MoveFirst();
            if (!MoveNext()) {
                if (records > 0) return rtl::Format("no entry for the %d records", records);
                return {};
            }
        }
        const int32_t r = CurrentRecNo();
        std::array<uint8_t, kKeyArea> key{};
        std::memcpy(key.data(), CurrentKey(), static_cast<size_t>(KeyLen));
        const uint8_t* record = r >= 1 && r <= records ? Link->ReadRecord(r) : nullptr;
        // Shared: a record another writer is appending has its keys before
        // the file holds it.
        if (!record && !(LockingOn() && r > records))
            return rtl::Format("entry for record %d, which does not exist", r);
        if (!record) continue;
        if (!holds(r, record, key.data()))
            return rtl::Format("record %d has an entry with a key other than its own", r);
    }
    for (const int32_t r : {records, 1, records / 2 + 1}) {
        if (r < 1 || r > records) continue;
        const uint8_t* record = Link->ReadRecord(r);
        if (!record) continue;
        if (UniqueModeV == 2 && record[0] == '*') continue; // primary tags hold live records
        std::memcpy(expected.data(), BuildKey(record, r), static_cast<size_t>(KeyLen));
        const bool hasOlder = OlderBlankDateKey(expected.data(), older.data());
        bool present = false;
        for (const uint8_t* k : {expected.data(), hasOlder ? older.data() : nullptr}) {
            if (!k || present) continue;
            // Normal tags hold (key, record); unique and primary ones the key
            // once, for whichever record came first.
            std::array<uint8_t, kKeyArea> copy{};
            std::memcpy(copy.data(), k, static_cast<size_t>(KeyLen));
            ClearRangeMarks();
            SearchKey = SearchCopy(copy.data());
            SearchRecNo = UniqueModeV == 0 ? r : -2;
            const int c = DescendToKey(false);
            present = UniqueModeV == 0 ? SelectedLeaf()->CurrentRecNo() == r : c == 0;
        }
        if (!present) return rtl::Format("record %d has no entry", r);
    }
    return {};
}

} // namespace dbf
