/*
 * Passes cursor moves straight to the index file and shifts row numbers between two scales: the
 * tag's own positions and positions counted from the start of the active key range. Reading a
 * position and setting one apply opposite shifts, so they must change together. A separate
 * function turns a search value into key bytes, branching on the key type of the tag selected at
 * that moment, so the tag must be selected first.
 */
#include "engine/index/dbf_idxcur.h"

#include "engine/index/dbf_idxfile.h"

#include "platform/rtl/rtl_dateutils.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace dbf {

TIndexCursor::TIndexCursor(TIndexFile* file) : TVirtualCursor(file), IndexFile(file) {}

int32_t TIndexCursor::GetPhysicalRecNo() {
    return IndexFile->CurrentRecNo();
}
// Under a key range, positions and the count are the range's: a grid's rows
// and any "n of m" are those of the records the walk can reach.
int32_t TIndexCursor::GetSequentialRecNo() {
    const int32_t s = IndexFile->GetSequentialNo();
    if (s <= 0 || s >= TIndexFile::kAfterLast || !IndexFile->RangeActive()) return s;
    // With a range starting at tag position 40, position 42 reads as row 3; a position before the
    // range reads as 1.
    return std::max(1, s - IndexFile->RangeStartNo() + 1);
}
int32_t TIndexCursor::GetSequentialRecordCount() {
    return IndexFile->RangeActive() ? IndexFile->RangeCount() : IndexFile->EstimatedCount();
}
void TIndexCursor::SetPhysicalRecNo(int32_t n) {
    IndexFile->PositionOnRecord(n);
}
void TIndexCursor::SetSequentialRecNo(int32_t n) {
    // Row 3 of a range starting at 40 becomes 42. The sum is 64-bit and capped so that a huge n
    // neither overflows nor turns into the after-last mark.
    if (n > 0 && IndexFile->RangeActive())
        n = static_cast<int32_t>(std::min<int64_t>(int64_t(n) + IndexFile->RangeStartNo() - 1,
                                                   TIndexFile::kAfterLast - 1));
    IndexFile->SetSequentialNo(n);
}
bool TIndexCursor::Next() {
    return IndexFile->MoveNext();
}
bool TIndexCursor::Prev() {
    return IndexFile->MovePrior();
}
void TIndexCursor::First() {
    IndexFile->MoveFirst();
}
void TIndexCursor::Last() {
    IndexFile->MoveLast();
}

void VariantToKey(TIndexCursor& cursor, const TSearchValue& value, uint8_t* key) {
    TIndexFile& f = *cursor.IndexFile;
    char type = f.KeyType();
    if (type == 'D') {
        // A day number, or a text value taken as YYYY-MM-DD, on the tag's scale.
        double d = 0;
        if (auto* p = std::get_if<double>(&value)) {
            d = *p;
        } else {
            const std::string& s = std::get<std::string>(value);
            int y = 0, m = 0, day = 0;
            // Text after the day is ignored; fewer than three numbers or an impossible date gives
            // day 0.
            if (std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &day) != 3 ||
                !rtl::TryEncodeDate(y, m, day, d))
                d = 0;
        }
        f.DateSearchKey(d, key);
        return;
    }
    if (type == 'N' || type == 'F') {
        double d = 0;
        if (auto* p = std::get_if<double>(&value)) {
            d = *p;
        } else {
            const std::string& s = std::get<std::string>(value);
            // Unparsable text leaves d at 0, while "12abc" gives 12.
            std::from_chars(s.data(), s.data() + s.size(), d);
        }
        if (f.IsMdx()) {
            uint8_t raw[8];
            std::memcpy(raw, &d, 8);
            std::memcpy(key, f.EncodeNumericKey(raw, vkFloat), 12);
        } else {
            std::memcpy(key, &d, 8);
        }
        return;
    }
    std::string text;
    if (auto* p = std::get_if<std::string>(&value)) {
        text = *p;
    } else {
        // The shortest text that reads back as the same double, so 5.0 becomes "5"; to_chars adds
        // no terminator, hence the end pointer.
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(value));
        text.assign(buf, r.ptr);
    }
    f.TextSearchKey(text, key);
}

} // namespace dbf
