// TIndexCursor walks the selected tag of an index file in key order, within
// the key range set on that tag, so that a table can be presented in the order
// of an index. It keeps no state of its own: its position is the tag's.
#pragma once

#include "engine/files/dbf_cursor.h"

#include <cstdint>
#include <string>
#include <variant>

namespace dbf {

class TIndexFile;

class TIndexCursor : public TVirtualCursor {
  public:
    explicit TIndexCursor(TIndexFile* file);

    int32_t GetPhysicalRecNo() override;   // -1 outside the entries
    int32_t GetSequentialRecNo() override; // 0 before the first, 2147483647 after the last
    int32_t GetSequentialRecordCount() override;
    void SetPhysicalRecNo(int32_t n) override; // unchanged when n has no entry
    void SetSequentialRecNo(int32_t n) override;
    bool Next() override;
    bool Prev() override;
    void First() override;
    void Last() override;

    TIndexFile* IndexFile;
};

// A search value of the table component: a number or a text.
using TSearchValue = std::variant<double, std::string>;

// Turns a search value into a key of the cursor's tag, converted exactly as
// the tag converts the keys it stores and compares, so that seeks, key
// ranges and FindKey of every caller agree with a walk of the tag. Numeric
// tags: the value as a double (8 bytes; for an MDX file its BCD key, 12
// bytes). Date tags: the day number (a text is read as YYYY-MM-DD) on the
// tag's scale (TIndexFile::DateSearchKey). Other tags: the value as text in
// the table's code page, cut to the key length, blank-padded to it and put
// into the code page the tag collates in (TIndexFile::TextSearchKey).
// `key` must hold at least KeyLength() + 1 bytes and 12 for numeric keys.
void VariantToKey(TIndexCursor& cursor, const TSearchValue& value, uint8_t* key);

} // namespace dbf
