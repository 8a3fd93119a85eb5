// Locale comparison of character keys for the index engine. Keys of single-
// byte code pages are decoded through 256-entry tables straight into UTF-16
// on the stack and compared by one collator the index file owns, so that a
// comparison converts and allocates nothing. Keys are at most 100 bytes.
//
// Plain keys (blanks, digits 0-9 and letters a-z only) skip the collator when
// it is known to order them as their characters: see Make.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // The same with PlainLength(a, length) given, when PlainBytes() (a key
    // compared many times is told once).
    int Compare(const uint8_t* a, int32_t aPlain, const uint8_t* b, int32_t length,
                bool searchFirst) const;
    // Whether plain keys are told by their bytes alone: blanks, digits 0-9
    // and letters a-z as ASCII in both code pages, and this collator orders
    // plain texts as their characters.
    bool PlainBytes() const { return PlainAscii; }
    // The length of a key that is plain ASCII text up to its first zero byte
    // or `length` bytes, or -1.
    static int32_t PlainLength(const uint8_t* key, int32_t length);

    // Whether a stored key is plain text that compares as its characters do
    // (always false when this collator does not order plain text so).
    bool IsPlain(const uint8_t* key, int32_t length) const;
    // Appends the bytes of a stored key whose byte-wise order (shorter first
    // on a common start) is this collator's order, and that are equal exactly
    // when Compare says so: the collator's sort key, or for a plain key
    // (IsPlain) its characters. Both kinds must not be mixed in one sort.
    void AppendSortKey(const uint8_t* key, int32_t length, bool plain,
                       std::vector<uint8_t>& out) const;

  private:
    TKeyCollator() = default;
    bool CheckPlainOrder();
    static bool PlainOrderOf(const std::string& locale, TKeyCollator& c);
    UCollator* Collator = nullptr;
    std::array<char16_t, 256> EntryDecode{}, SearchDecode{};
    bool PlainOrder = false; // plain texts compare as their characters
    // Bytes that are plain characters of the same value in the stored keys'
    // and the search keys' code page (plain keys of those compare as bytes).
    std::array<bool, 256> PlainEntryByte{}, PlainSearchByte{};
    // Bytes of the stored keys' code page that are plain characters.
    std::array<bool, 256> PlainEntryUnit{};
    // PlainOrder, and the plain bytes of both code pages are exactly the
    // plain ASCII characters (blank, 0-9, a-z).
    bool PlainAscii = false;
};

} // namespace dbf
