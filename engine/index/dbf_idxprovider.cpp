// The index layer's side of the seam the table file declares
// (engine/files/dbf_attached.h): it makes the table file's index files and
// judges key expressions with the expression parser. The opener of a table
// file hands it over (TDbfFile(&IndexLayer())).
#include "engine/index/dbf_idxprovider.h"

#include "engine/index/dbf_idxfile.h"

#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_str.h"
#include "platform/rtl/rtl_sysutils.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dbf {

using namespace db;

namespace {

// Supplies index files to a table file and judges key expressions for it. Both checks prepare the
// expression with a parser made for that call, so the class keeps no state between calls.
// CheckKeyExpression looks only at the expression's type and whether its length is fixed, while
// RequireDistinctKeys evaluates it over the records and reports the first clash. A refusal leaves
// either one as an EDbfError; a plain return means the expression passed.
class TIndexLayer final : public TIndexProvider {
  public:
    std::unique_ptr<TAttachedIndex> MakeIndexFile(TDbfFile* table) override {
        return std::make_unique<TIndexFile>(table);
    }

    void CheckKeyExpression(TDbfFile& table, const std::string& expression) override {
        TDbfParser parser(&table);
        parser.PrepareExpression(expression);
        const TValueKind kind = parser.ValueType();
        if (kind != vkString && kind != vkInteger && kind != vkLargeInt && kind != vkFloat &&
            kind != vkDateTime)
            throw EDbfError(STRING_INVALID_INDEX_TYPE, TDbfErrorCode::InvalidDefinition);
        if (!parser.HasFixedLength())
            throw EDbfError(
                rtl::Format(
                    "Index expression \"%s\" gives keys of different lengths; give STR its width "
                    "and "
                    "SUBSTR its start and count as numbers, not fields (LEFT, RIGHT, SPACE and "
                    "REPLICATE their counts too), give both branches of IIF one length, and leave "
                    "TRIM out of a new tag's key.",
                    expression),
                TDbfErrorCode::InvalidDefinition);
    }

    void RequireDistinctKeys(TDbfFile& table, const std::string& tagName,
                             const std::string& expression) override {
        TDbfParser parser(&table);
        parser.PrepareExpression(expression);
        const bool text = parser.ValueType() == vkString;
        const size_t length = text ? static_cast<size_t>(parser.ValueLength()) : 8;
        std::vector<std::pair<std::string, int32_t>> keys;
        // One buffer serves all records, so each key is copied out before the next read overwrites
        // it.
        std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
        const int32_t count = table.RecordCount();
        for (int32_t n = 1; n <= count; ++n) {
            if (table.ReadPage(n, record.data()) != table.RecordSize() || record[0] == '*')
                continue;
            // Set before evaluating, so that an expression asking for the record number gets that
            // of the record just read.
            parser.RecordNumber = n;
            const char* v = parser.EvaluateRecord(record.data());
            std::string key(v, text ? strnlen(v, length) : length);
            // A 4-byte integer is widened to an 8-byte double, so the value 7 is compared as the
            // bytes of 7.0 and has the same length as the other non-text keys.
            if (parser.ValueType() == vkInteger) {
                int32_t i;
                std::memcpy(&i, v, 4);
                const double d = i;
                key.assign(reinterpret_cast<const char*>(&d), 8);
            }
            keys.emplace_back(std::move(key), n);
        }
        // Sorting puts equal keys side by side. It is stable and keys were gathered by rising
        // record number, so among duplicates the lower record comes first and is the one the error
        // names. Byte order need not be numeric order, because only equality matters here.
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t k = 1; k < keys.size(); ++k)
            if (keys[k].first == keys[k - 1].first) {
                // Only text keys are shown in the message, without their padding; a number's raw
                // bytes would not be readable.
                std::string shown = text ? keys[k].first : std::string();
                while (!shown.empty() && shown.back() == ' ')
                    shown.pop_back();
                throw EDbfError(
                    rtl::Format(STRING_KEY_VIOLATION, tagName, keys[k - 1].second, shown),
                    TDbfErrorCode::KeyViolation);
            }
    }
};

} // namespace

TIndexProvider& IndexLayer() {
    static TIndexLayer layer;
    return layer;
}

} // namespace dbf
