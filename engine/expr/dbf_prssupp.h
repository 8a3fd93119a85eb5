// Collections behind the expression engine: a list of untyped pointers, the
// owning and non-owning collections built on it, sorted collections with a
// binary search by key, and the word lists through which expression words are
// found by name (TExpressList) or by abbreviation (TExpressShortList).
//
// Contracts:
//  - TPointerList raises EListError for an index outside 0 .. Count-1 (Insert
//    accepts Count as well).
//  - TOCollection owns its items through DisposeItem: the base frees them as
//    expression words (TExprWord), subclasses say otherwise. A subclass whose
//    DisposeItem differs empties the list in its own destructor, because the
//    base destructor can only reach the base DisposeItem.
//  - TSortedCollection keeps items ordered by ItemKey under CompareItemKeys;
//    equal keys are allowed and a new item goes before every item whose key is
//    equal, so copying a list into another with InsertRange gives equal keys
//    back in their first order.
//  - TExpressList counts in each word's UseCount the lists that hold it and
//    frees a word when the last list lets it go. Words shared with other lists
//    therefore survive DisposeAll of one list.
#pragma once

#include "platform/rtl/rtl_sysutils.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbf {

class TExprWord;

// The platform list's index error.
class EListError : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

// A growable list of untyped pointers.
class TPointerList {
  public:
    TPointerList() = default;
    TPointerList(const TPointerList&) = delete;
    TPointerList& operator=(const TPointerList&) = delete;
    virtual ~TPointerList() = default;

    int32_t Count() const { return static_cast<int32_t>(Items.size()); }
    void* Get(int32_t index) const;
    void Put(int32_t index, void* item);
    void Insert(int32_t index, void* item);
    void Add(void* item) { Items.push_back(item); }
    void Delete(int32_t index);
    int32_t IndexOf(const void* item) const;
    // Removes the first occurrence of item; its former index, or -1.
    int32_t Remove(const void* item);
    // Shrinks (dropping the last items, not disposing them) or grows with nulls.
    void SetCount(int32_t count);

  protected:
    // Unchecked access for the sorted searches.
    void* At(int32_t index) const { return Items[static_cast<size_t>(index)]; }

  private:
    void CheckIndex(int32_t index, int32_t limit) const;
    std::vector<void*> Items;
};

// A list whose items are disposed through DisposeItem.
class TOCollection : public TPointerList {
  public:
    ~TOCollection() override;

    virtual void DisposeItem(void* item);

    // Removes the item at index, then disposes it.
    void DisposeAt(int32_t index);
    // Disposes every item from first to last; the count is 0 afterwards even
    // when a disposal raised.
    void DisposeAll();
    // DisposeAt the index of item, found by identity (EListError when absent).
    void DisposeObject(void* item);
};

// Holds items it never frees.
class TNoOwnerCollection : public TOCollection {
  public:
    ~TNoOwnerCollection() override { SetCount(0); }
    void DisposeItem(void* item) override;
};

class TSortedCollection : public TOCollection {
  public:
    // Order of two keys: negative, zero or positive.
    virtual int CompareItemKeys(const void* key1, const void* key2) const = 0;
    // Index of that very item, or -1.
    virtual int32_t PositionOf(void* item) const;
    virtual void InsertSorted(void* item);
    // Removes (without disposing) the first item with item's key, then inserts item.
    virtual void ReplaceByKey(void* item);
    virtual const void* ItemKey(void* item) const { return item; }
    // Binary search: index receives the first position whose key is not below key.
    virtual bool FindKey(const void* key, int32_t& index) const;

    // InsertSorted(list[first]) .. InsertSorted(list[last]), in that order.
    void InsertRange(const TPointerList& list, int32_t first, int32_t last);

  protected:
    bool SearchKey(const void* key, int32_t& index) const;
};

// Words by abbreviation; never frees them (the main list does).
class TExpressShortList : public TSortedCollection {
  public:
    ~TExpressShortList() override { SetCount(0); }
    void DisposeItem(void* item) override;
    int CompareItemKeys(const void* key1, const void* key2) const override;
    const void* ItemKey(void* item) const override;
};

// Words by name, each also listed by abbreviation in ShortList when it has one.
// Keys handed to FindKey are `const std::string*`.
class TExpressList : public TSortedCollection {
  public:
    TExpressList();
    ~TExpressList() override;

    void DisposeItem(void* item) override;
    int CompareItemKeys(const void* key1, const void* key2) const override;
    void InsertSorted(void* item) override;
    const void* ItemKey(void* item) const override;
    bool FindKey(const void* key, int32_t& index) const override;

    TExprWord* Word(int32_t index) const { return static_cast<TExprWord*>(Get(index)); }
    // Convenience for lookups by name or abbreviation.
    bool FindName(const std::string& name, int32_t& index) const { return FindKey(&name, index); }
    TExpressShortList& ShortList() const { return *ShortList_; }

  private:
    std::unique_ptr<TExpressShortList> ShortList_;
};

// A token list: holds words it does not own.
class TExprCollection : public TNoOwnerCollection {};

// Case-insensitive comparison folding only a-z to upper case, otherwise
// comparing bytes as unsigned.
int CompareWordNames(std::string_view a, std::string_view b);
bool SameWordName(std::string_view a, std::string_view b);

} // namespace dbf
