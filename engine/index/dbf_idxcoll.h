// Locale comparison of character keys for the index engine. Keys of single-
// byte code pages are decoded through 256-entry tables straight into UTF-16
// on the stack and compared by one collator the index file owns, so that a
// comparison converts and allocates nothing. Keys are at most 100 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

struct UCollator;

namespace dbf {

class TKeyCollator {
  public:
    // `entryCodePage`: the code page of keys stored in pages (the table's);
    // `searchCodePage`: that of search keys (the collation's). Null when
    // either is not a single-byte code page or no collator can be opened.
    static std::unique_ptr<TKeyCollator> Make(uint32_t lcid, int entryCodePage, int searchCodePage);
    ~TKeyCollator();
    TKeyCollator(const TKeyCollator&) = delete;
    TKeyCollator& operator=(const TKeyCollator&) = delete;

    // Each side up to its first zero byte or `length` bytes; the first is a
    // search key when `searchFirst`, else a stored key like the second.
    int Compare(const uint8_t* a, const uint8_t* b, int32_t length, bool searchFirst) const;

  private:
    TKeyCollator() = default;
    UCollator* Collator = nullptr;
    std::array<char16_t, 256> EntryDecode{}, SearchDecode{};
};

} // namespace dbf
