// TAttachedIndex: what a table file needs of an index file attached to it.
// The table file (this layer) opens its production index and named index
// files, asks them before a change whether a key would be refused, tells
// them of every insert, update and delete, fills them anew for a repair and
// flushes and closes them; the index layer above implements the files and
// the factory that makes them, which the opener hands to the table file. The table file never sees
// the trees: callers above that walk or seek a tag ask the index layer for the concrete object
// (AsIndexFile in engine/index/dbf_idxfile.h).
//
// The operations keep the contract of the index layer's files: they work on
// the selected tag where a tag is concerned (SelectTag), raise EDbfError on
// bad input, and leave write failures noted on File(), for the table file to
// take (TakeWriteFailure) once it knows what to undo.
#pragma once

#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_pgfile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dbf {

// The forms a tag's stored keys were found in, beyond what its expression
// and options say: what a copy of the tag keeps for the program that wrote
// it (packing builds every tag anew). Defaults: this engine's own forms.
struct TTagKeyForms {
    char KeyType = 0;           // 'C': a date expression keyed as DTOS text; 0: from the expression
    bool DaysSince1899 = false; // date keys count days from 30 December 1899
    bool ByteOrder = false;     // character keys in byte order under a locale's collation
    bool KeepsBlank = false;    // blank dates keyed by BlankKey (8 bytes)
    uint8_t BlankKey[8] = {};
    uint8_t LanguageId = 0; // MDX: the index's language driver when not the table's
};

class TAttachedIndex {
  public:
    TAttachedIndex() = default;
    virtual ~TAttachedIndex() = default;
    TAttachedIndex(const TAttachedIndex&) = delete;
    TAttachedIndex& operator=(const TAttachedIndex&) = delete;

    // ---- settings made before OpenIndex
    int32_t CodePage = 0;               // code page of the table's text (TableCodePage)
    TDbfLocaleErrorEvent OnLocaleError; // (problem, solution) by reference
    // Set by OpenIndex: the owner must not use this file (locale problem).
    bool ForceClose = false;
    // Set before OpenIndex by an owner that rebuilds every tree at once (a
    // writer died half-way, or a repair): a tree that cannot be read opens
    // as an empty one instead of failing the open.
    bool TolerateTreeDamage = false;
    // Set with TolerateTreeDamage by an owner that rebuilds the whole file
    // from the tag definitions (InitializeFile and a fill of every tag): a
    // tag whose definition cannot be read (its header outside the file, an
    // expression the table cannot compute) is left out of the tag table in
    // memory instead of failing the open. OpenIndex lists the ones left out.
    bool SalvageTags = false;
    std::vector<std::string> DroppedTags;

    // The paged file underneath: name, mode, header, flush, sync, write errors.
    virtual TPagedFile& File() = 0;
    virtual const TPagedFile& File() const = 0;

    // ---- file structure and tags
    virtual void OpenIndex() = 0;
    virtual void CloseIndex() = 0;
    virtual void InitializeFile() = 0;
    // `forms` (may be null): the key forms the new tag takes; the language
    // driver of a file that has no tag yet too.
    virtual void AddTag(const std::string& expression, const std::string& name,
                        TIndexOptions options, bool allowDateKey,
                        const TTagKeyForms* forms = nullptr) = 0;
    // The key forms of the selected tag, read from its stored keys.
    virtual TTagKeyForms KeyForms() = 0;
    virtual void DeleteTag(const std::string& name) = 0;
    virtual int32_t IndexOfTag(const std::string& name) const = 0;
    virtual int32_t TagCount() const = 0;
    virtual int32_t SelectedTag() const = 0;
    virtual void SelectTag(int32_t slot) = 0;
    virtual void SelectTagByName(const std::string& name) = 0;
    virtual std::vector<std::string> TagNames() const = 0;
    virtual bool DescribeTag(const std::string& name, std::string& expression,
                             TIndexOptions& options) = 0;
    virtual bool IsMdx() const = 0;
    virtual bool WritesDisabled() const = 0;
    virtual void ResetTag() = 0;

    // ---- key maintenance
    virtual void SetUpdateSelectedOnly(bool v) = 0;
    virtual bool UpdateSelectedOnly() const = 0;
    virtual void InsertRecordKeys(int32_t recNo, const uint8_t* record) = 0;
    virtual void DeleteRecordKeys(int32_t recNo, const uint8_t* record) = 0;
    virtual void UpdateRecordKeys(int32_t recNo, const uint8_t* oldRecord,
                                  const uint8_t* newRecord) = 0;
    virtual void RemoveDeletedRecordKeys(int32_t recNo, const uint8_t* record) = 0;
    virtual void BulkInsertRecordKeys(int32_t count,
                                      const std::function<const uint8_t*(int32_t)>& read) = 0;
    virtual bool InsertWouldViolate(const uint8_t* record) = 0;
    virtual bool UpdateWouldViolate(int32_t recNo, const uint8_t* oldRecord,
                                    const uint8_t* newRecord) = 0;
    [[noreturn]] virtual void RaiseKeyViolation(int32_t recNo, const uint8_t* record) = 0;

    // ---- consistency check (reads, never writes): one line per fault
    virtual std::vector<std::string> VerifyConsistency() = 0;
    // A quick look whether the tags are in step with the records (a program
    // that does not keep the index appended, changed or removed records):
    // the first and last entries of each tag name records that hold their
    // keys, and the first, middle and last records have their entries. One
    // line naming the tag and what is wrong, or empty; never writes.
    virtual std::string FindStaleTag() = 0;
    // Whether a key change or deletion since the last call found the old key
    // of a record missing from a tag that should hold it: the tag is stale
    // (it was left without the new key, for the owner to rebuild). Clears it.
    virtual bool TakeMissingOldKey() = 0;
};

// The index layer as the table file sees it: it makes index files and judges
// key expressions (their parser lives above this layer). The opener of a
// table file passes it to the constructor (TDbfFile(&IndexLayer())); a table
// file made without it cannot open or create indexes.
class TIndexProvider {
  public:
    virtual ~TIndexProvider() = default;
    // A new index file for `table`, not yet opened.
    virtual std::unique_ptr<TAttachedIndex> MakeIndexFile(TDbfFile* table) = 0;
    // Raises EDbfError when `expression` cannot be a key (type, varying length).
    virtual void CheckKeyExpression(TDbfFile& table, const std::string& expression) = 0;
    // Raises the key violation of the first two live records that share a key.
    virtual void RequireDistinctKeys(TDbfFile& table, const std::string& tagName,
                                     const std::string& expression) = 0;
};

} // namespace dbf
