/*
 * Checks the lists that hold expression words, sorted by name, searched by name or abbreviation,
 * and able to share a word. InsertSorted raises a word's use count, and disposal or the list's
 * destructor lowers it; the last list to let go frees the word, so the tests do not delete the
 * words they create with new. The short list, keyed by abbreviation, frees nothing. The base lists
 * are tested for their error handling with plain pointers.
 */
#include "engine/expr/dbf_prssupp.h"

#include "engine/expr/dbf_prsdef.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dbf;

namespace {

// A function word that records its destruction.
class TracedWord : public TFunction {
  public:
    // The flag may be null; otherwise it must outlive the word, so the tests declare it before the
    // list.
    TracedWord(const char* name, const char* abbreviation, bool* destroyed)
        : TFunction(name, abbreviation, "S", 1, vkString, nullptr, ""), Destroyed(destroyed) {}
    ~TracedWord() override {
        if (Destroyed) *Destroyed = true;
    }
    bool* Destroyed;
};

std::vector<TExprWord*> Items(const TPointerList& list) {
    std::vector<TExprWord*> out;
    for (int32_t i = 0; i < list.Count(); ++i)
        out.push_back(static_cast<TExprWord*>(list.Get(i)));
    return out;
}

} // namespace

TEST(ExpressList, EqualNamesGoFirstAndCopyingRestoresRegistrationOrder) {
    TExpressList registered;
    auto* w1 = new TracedWord("+", "", nullptr);
    auto* w2 = new TracedWord("+", "", nullptr);
    auto* w3 = new TracedWord("+", "", nullptr);
    registered.InsertSorted(w1);
    registered.InsertSorted(w2);
    registered.InsertSorted(w3);
    EXPECT_EQ(Items(registered), (std::vector<TExprWord*>{w3, w2, w1}));

    TExpressList copy;
    // Each equal name goes in front, so registration left w3, w2, w1. Inserting that sequence by
    // the same rule turns it back into w1, w2, w3.
    copy.InsertRange(registered, 0, registered.Count() - 1);
    EXPECT_EQ(Items(copy), (std::vector<TExprWord*>{w1, w2, w3}));
    EXPECT_EQ(w1->UseCount, 2);

    // Each word's position is found by identity among the equal names.
    EXPECT_EQ(copy.PositionOf(w2), 1);
    EXPECT_EQ(registered.PositionOf(w1), 2);
    copy.InsertRange(registered, 2, 1); // last < first: nothing
    EXPECT_EQ(copy.Count(), 3);
}

TEST(ExpressList, KeepsNamesSortedIgnoringAsciiCaseOnly) {
    TExpressList list;
    for (const char* name : {"or", "AND", "Not", "<>", "_x", "\xC9t\xE9"})
        list.InsertSorted(new TracedWord(name, "", nullptr));
    std::vector<std::string> names;
    for (auto* w : Items(list))
        names.push_back(w->Name());
    // The place of _x shows that letters fold to upper case: O (4F) lies below _ (5F), while o
    // (6F) would lie above it. C9 comes last because bytes compare as unsigned.
    EXPECT_EQ(names, (std::vector<std::string>{"<>", "AND", "Not", "or", "_x", "\xC9t\xE9"}));

    int32_t index;
    EXPECT_TRUE(list.FindName("not", index));
    EXPECT_EQ(list.Word(index)->Name(), "Not");
    // Only a-z fold: a lower-case accented letter does not find its upper case.
    EXPECT_FALSE(list.FindName("\xE9t\xE9", index));
    EXPECT_TRUE(list.FindName("\xC9T\xE9", index));
}

TEST(ExpressList, FindsByNameOrAbbreviationButNoOtherPrefix) {
    TExpressList list;
    auto* upper = new TracedWord("UPPERCASE", "UPPER", nullptr);
    list.InsertSorted(new TracedWord("STR", "", nullptr));
    list.InsertSorted(upper);
    // UPPERX begins with UPPER too, so a search by prefix could stop at the wrong word.
    list.InsertSorted(new TracedWord("UPPERX", "", nullptr));

    struct Case {
        const char* key;
        bool found;
    } cases[] = {{"upper", true},   {"UPPERCASE", true}, {"uppercase", true},
                 {"UPPERC", false}, {"UPP", false},      {"UPPERCASES", false}};
    for (const auto& c : cases) {
        int32_t index = -1;
        bool found = list.FindName(c.key, index);
        EXPECT_EQ(found, c.found) << c.key;
        if (c.found) {
            EXPECT_EQ(list.Word(index), upper) << c.key;
        }
    }
}

TEST(ExpressList, SharedWordSurvivesUntilItsLastList) {
    bool destroyed = false;
    auto* word = new TracedWord("UPPERCASE", "UPPER", &destroyed);
    auto first = std::make_unique<TExpressList>();
    first->InsertSorted(word);
    {
        TExpressList second;
        second.InsertSorted(word);
        EXPECT_EQ(word->UseCount, 2);
        second.DisposeAll();
        EXPECT_EQ(second.Count(), 0);
        EXPECT_EQ(second.ShortList().Count(), 0);
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(word->UseCount, 1);
        // Inserted again so that the destructor, and not just DisposeAll, is seen giving up its
        // use of the word.
        second.InsertSorted(word);
    } // the second list's destructor lets go of it
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(word->UseCount, 1);
    int32_t index;
    EXPECT_TRUE(first->FindName("upper", index));
    first.reset();
    EXPECT_TRUE(destroyed);
}

TEST(ExpressList, DisposeObjectFreesOnlyThatWord) {
    bool aGone = false, bGone = false;
    TExpressList list;
    auto* a = new TracedWord("A", "AA", &aGone);
    // Both words are named A, so the one to free must be picked by identity; a search by name
    // could hit b, which lies in front.
    auto* b = new TracedWord("A", "", &bGone);
    list.InsertSorted(a);
    list.InsertSorted(b);
    list.DisposeObject(a);
    EXPECT_TRUE(aGone);
    EXPECT_FALSE(bGone);
    EXPECT_EQ(list.Count(), 1);
    int32_t index;
    EXPECT_FALSE(list.FindName("AA", index)); // gone from the abbreviations too
    EXPECT_THROW(list.DisposeObject(a), EListError);
}

TEST(SortedCollection, ReplaceByKeyRemovesWithoutDisposing) {
    bool oldGone = false;
    TExpressShortList list; // disposes nothing
    // The names differ and only the key K is shared, so the match is by abbreviation. These words
    // live on the stack, so the list must not free the one it replaces.
    TracedWord oldWord("X", "K", &oldGone), newWord("Y", "K", nullptr), other("Z", "L", nullptr);
    list.InsertSorted(&other);
    list.InsertSorted(&oldWord);
    list.ReplaceByKey(&newWord);
    EXPECT_EQ(Items(list), (std::vector<TExprWord*>{&newWord, &other}));
    EXPECT_FALSE(oldGone);
}

TEST(OCollection, DisposeAllEmptiesTheListEvenWhenADisposalRaises) {
    struct Failing : TOCollection {
        // Once the base destructor runs, calls no longer reach this class's DisposeItem, so the
        // list is emptied here first.
        ~Failing() override { SetCount(0); }
        void DisposeItem(void* item) override {
            ++disposed;
            if (item == bad) throw EListError("cannot dispose");
        }
        int disposed = 0;
        void* bad = nullptr;
    } list;
    int a, b, c;
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    // As b is the middle item, one item is disposed before it, b is counted before it throws, and
    // the third is dropped without a call: 2 in all.
    list.bad = &b;
    EXPECT_THROW(list.DisposeAll(), EListError);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.disposed, 2);
}

TEST(PointerList, RejectsIndexesOutsideTheList) {
    TNoOwnerCollection list;
    int a;
    list.Insert(0, &a);
    EXPECT_THROW(list.Get(1), EListError);
    EXPECT_THROW(list.Get(-1), EListError);
    EXPECT_THROW(list.Insert(3, &a), EListError);
    EXPECT_THROW(list.Delete(1), EListError);
    // A pointer that is not in the list gives -1 and no error; one that is found gives the index
    // it had.
    EXPECT_EQ(list.Remove(&list), -1);
    EXPECT_EQ(list.Remove(&a), 0);
    EXPECT_EQ(list.Count(), 0);
}
