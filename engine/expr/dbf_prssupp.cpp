// Collections of the expression engine. Nothing here is kept on disk: these are
// the in-memory lists through which a parser finds its words.
//
// Word lists are sorted by name under an ASCII-only case folding, so the order
// (and so the choice among words of one name) is the same in every locale.
// Equal names are allowed; a new word goes before every word of the same
// name. A list built by registering words one after the other therefore holds
// words of one name last-registered first, and copying it into another list
// (InsertRange, first to last) reverses them again into registration order.
#include "engine/expr/dbf_prssupp.h"

#include "engine/expr/dbf_prsdef.h"

namespace dbf {

namespace {
// Only a to z move, each down by 32 ('a', 97, becomes 'A', 65); digits, punctuation and bytes
// above 127 keep their value, so '_' (95) sorts after every letter.
inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}
} // namespace

// The first differing folded byte decides: "len" against "LEFT" gives 1, because N (78) is above F
// (70). If one name is a prefix of the other, the shorter sorts first.
int CompareWordNames(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = FoldAscii(static_cast<unsigned char>(a[i]));
        unsigned char cb = FoldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool SameWordName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareWordNames(a, b) == 0;
}

// ---- TPointerList -----------------------------------------------------------

void TPointerList::CheckIndex(int32_t index, int32_t limit) const {
    // The limit is exclusive, which is why Insert passes Count() + 1 to allow appending at the
    // end.
    if (index < 0 || index >= limit)
        throw EListError(rtl::Format("List index out of bounds (%d)", index));
}

void* TPointerList::Get(int32_t index) const {
    CheckIndex(index, Count());
    return At(index);
}

void TPointerList::Put(int32_t index, void* item) {
    CheckIndex(index, Count());
    Items[static_cast<size_t>(index)] = item;
}

void TPointerList::Insert(int32_t index, void* item) {
    CheckIndex(index, Count() + 1);
    Items.insert(Items.begin() + index, item);
}

void TPointerList::Delete(int32_t index) {
    CheckIndex(index, Count());
    Items.erase(Items.begin() + index);
}

int32_t TPointerList::IndexOf(const void* item) const {
    for (size_t i = 0; i < Items.size(); ++i)
        if (Items[i] == item) return static_cast<int32_t>(i);
    return -1;
}

int32_t TPointerList::Remove(const void* item) {
    int32_t i = IndexOf(item);
    if (i >= 0) Delete(i);
    return i;
}

void TPointerList::SetCount(int32_t count) {
    if (count < 0) throw EListError(rtl::Format("List count out of bounds (%d)", count));
    Items.resize(static_cast<size_t>(count), nullptr);
}

// ---- TOCollection -------------------------------------------------------------

TOCollection::~TOCollection() {
    // During this destructor the virtual call reaches only TOCollection::DisposeItem, so whatever
    // is still listed here is deleted as a TExprWord.
    DisposeAll();
}

void TOCollection::DisposeItem(void* item) {
    std::unique_ptr<TExprWord> owned(static_cast<TExprWord*>(item));
}

void TOCollection::DisposeAt(int32_t index) {
    // The pointer is fetched and its slot removed before disposal, so the list no longer refers to
    // the item while it is being freed.
    void* item = Get(index);
    Delete(index);
    DisposeItem(item);
}

void TOCollection::DisposeAll() {
    // The destructor of this local empties the list on normal exit and on an exception alike.
    // Until then the slots still hold pointers already disposed, so a DisposeItem override must
    // not read this list.
    struct ResetCount {
        TOCollection* list;
        ~ResetCount() { list->SetCount(0); }
    } reset{this};
    for (int32_t i = 0; i < Count(); ++i)
        DisposeItem(At(i));
}

void TOCollection::DisposeObject(void* item) {
    // For an absent item IndexOf gives -1, which Get rejects before anything is removed.
    DisposeAt(IndexOf(item));
}

void TNoOwnerCollection::DisposeItem(void*) {}

// ---- TSortedCollection ----------------------------------------------------------

bool TSortedCollection::SearchKey(const void* key, int32_t& index) const {
    // An equal key also moves high down, so the search ends on the first of several equals. With
    // keys A, B, B, C and key B: mid 1 matches, mid 0 is below, and index becomes 1.
    int32_t low = 0, high = Count() - 1;
    bool found = false;
    while (low <= high) {
        int32_t mid = low + (high - low) / 2;
        int order = CompareItemKeys(ItemKey(At(mid)), key);
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
            if (order == 0) found = true;
        }
    }
    index = low;
    return found;
}

bool TSortedCollection::FindKey(const void* key, int32_t& index) const {
    return SearchKey(key, index);
}

int32_t TSortedCollection::PositionOf(void* item) const {
    int32_t i;
    if (!FindKey(ItemKey(item), i)) return -1;
    // Equal keys lie side by side from i on, so the walk steps over other items of that key until
    // it meets this very pointer.
    while (i < Count() && At(i) != item)
        ++i;
    return i < Count() ? i : -1;
}

void TSortedCollection::InsertSorted(void* item) {
    int32_t i;
    // SearchKey rather than the virtual FindKey: TExpressList's FindKey may answer with the place
    // of a word matched by abbreviation, which would break the name order. The position is valid
    // whether or not the key was found.
    SearchKey(ItemKey(item), i);
    Insert(i, item);
}

void TSortedCollection::ReplaceByKey(void* item) {
    int32_t i;
    if (SearchKey(ItemKey(item), i)) Delete(i);
    InsertSorted(item);
}

void TSortedCollection::InsertRange(const TPointerList& list, int32_t first, int32_t last) {
    // Both ends are inclusive, so a whole list is 0 to Count() - 1, and an empty one copies
    // nothing. InsertSorted is virtual, so a TExpressList also counts each word it takes in.
    for (int32_t i = first; i <= last; ++i)
        InsertSorted(list.Get(i));
}

// ---- word lists ----------------------------------------------------------------

void TExpressShortList::DisposeItem(void*) {}

int TExpressShortList::CompareItemKeys(const void* key1, const void* key2) const {
    return CompareWordNames(*static_cast<const std::string*>(key1),
                            *static_cast<const std::string*>(key2));
}

const void* TExpressShortList::ItemKey(void* item) const {
    return &static_cast<TExprWord*>(item)->Abbreviation();
}

TExpressList::TExpressList() : ShortList_(std::make_unique<TExpressShortList>()) {}

TExpressList::~TExpressList() {
    // This must run here, while the object is still a TExpressList and ShortList_ still exists, so
    // that each word goes through the counting DisposeItem below.
    DisposeAll();
}

void TExpressList::DisposeItem(void* item) {
    auto* word = static_cast<TExprWord*>(item);
    // The short list lets go first, since the word may be freed on the next line. A word without
    // an abbreviation is not found there, and Remove does nothing.
    ShortList_->Remove(word);
    if (--word->UseCount == 0) std::unique_ptr<TExprWord> owned(word);
}

int TExpressList::CompareItemKeys(const void* key1, const void* key2) const {
    return CompareWordNames(*static_cast<const std::string*>(key1),
                            *static_cast<const std::string*>(key2));
}

// The count rises only after the word is in the list, matching the decrement in DisposeItem. Words
// with an empty abbreviation stay out of the short list.
void TExpressList::InsertSorted(void* item) {
    TSortedCollection::InsertSorted(item);
    auto* word = static_cast<TExprWord*>(item);
    ++word->UseCount;
    if (!word->Abbreviation().empty()) ShortList_->InsertSorted(word);
}

const void* TExpressList::ItemKey(void* item) const {
    return &static_cast<TExprWord*>(item)->Name();
}

bool TExpressList::FindKey(const void* key, int32_t& index) const {
    // A full name wins over an abbreviation. When neither matches, index keeps the place where the
    // name would be inserted.
    if (SearchKey(key, index)) return true;
    int32_t shortIndex;
    if (!ShortList_->FindKey(key, shortIndex)) return false;
    // The short list's index means nothing in this list, so the word is located again by identity.
    // PositionOf calls FindKey with the word's own name, which SearchKey finds directly, so the
    // recursion ends there.
    index = PositionOf(ShortList_->Get(shortIndex));
    return index >= 0;
}

} // namespace dbf
