// Compiles arbitrary text as an expression over a table with a field of every
// family (and some that cannot be used), then evaluates it over a few records:
// a blank one, one with ordinary values, the same deleted, and one whose field
// bytes are garbage, each under its own record number (RECNO()). The seeds in
// fuzz/seeds/fuzz_expr/ use every word of the vocabulary.
// The first input byte chooses the parser's options, the rest is the text.
// Anything but a value or an engine exception (rtl::Exception and its kin) is
// a fault.
#include "engine/expr/dbf_parser.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_dateutils.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace dbf;
using namespace db;

namespace {

struct Fixture {
    TDbfFile table{&IndexLayer()};
    std::vector<std::vector<uint8_t>> records;

    Fixture() {
        table.SetMode(faMemoryCreate);
        table.SetTableFormat(tfDBase7);
        table.OpenTable();
        TDbfFieldDefs defs;
        defs.TableFormat = tfDBase7;
        struct Spec {
            const char* name;
            TFieldType type;
            int size, decimals;
        } specs[] = {
            {"C", ftString, 10, 0},   {"N", ftSmallint, 4, 0}, {"I", ftInteger, 4, 0},
            {"G", ftLargeint, 15, 0}, {"F", ftFloat, 12, 3},   {"D", ftDate, 8, 0},
            {"T", ftDateTime, 8, 0},  {"L", ftBoolean, 1, 0},  {"A", ftAutoInc, 4, 0},
            {"M", ftMemo, 10, 0},     {"W", ftString, 100, 0},
        };
        int i = 0;
        for (const auto& s : specs)
            defs.AddFieldDef().CopyFromFieldDef(s.name, s.type, s.size, s.decimals, false, i++);
        table.BuildTable(defs, 512);

        const size_t size = static_cast<size_t>(table.RecordSize());
        std::vector<uint8_t> blank(size);
        table.BlankRecord(blank.data());
        records.push_back(blank);

        std::vector<uint8_t> r = blank;
        int16_t n = -42;
        int32_t v = 123456;
        int64_t g = -9000000000LL;
        double f = 3.25, d = 0, t = 0;
        int16_t l = 1;
        rtl::TryEncodeDate(2011, 12, 31, d);
        t = d + 0.75;
        table.WriteField(0, ftString, "Mesure", r.data());
        table.WriteField(1, ftSmallint, &n, r.data());
        table.WriteField(2, ftInteger, &v, r.data());
        table.WriteField(3, ftLargeint, &g, r.data());
        table.WriteField(4, ftFloat, &f, r.data());
        table.WriteField(5, ftDate, &d, r.data());
        table.WriteField(6, ftDateTime, &t, r.data());
        table.WriteField(7, ftBoolean, &l, r.data());
        table.WriteField(8, ftInteger, &v, r.data());
        table.WriteField(10, ftString, "\xE9t\xE9 *abc* 12.5", r.data());
        records.push_back(r);
        r[0] = '*';
        records.push_back(r);

        std::vector<uint8_t> garbage(size);
        for (size_t k = 0; k < size; ++k)
            garbage[k] = static_cast<uint8_t>(k * 151 + 7);
        records.push_back(garbage);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixtureStorage;
    Fixture* fixture = &fixtureStorage;
    if (size == 0) return 0;
    const uint8_t options = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    TDbfParser parser(&fixture->table);
    try {
        if (options & 8) {
            parser.PrepareFilter(text, options & 1, options & 2);
        } else {
            parser.SetIgnoreCase(options & 1);
            parser.SetPrefixMatch(options & 2);
            parser.SetRawFieldText(!(options & 4));
            parser.FoldConstants = !(options & 16);
            parser.PrepareExpression(text);
        }
        int32_t recNo = 0;
        for (const auto& record : fixture->records) {
            parser.RecordNumber = ++recNo;
            try {
                const char* r = parser.EvaluateRecord(record.data());
                if (parser.ValueType() == vkString && parser.IsComputed()) {
                    volatile size_t n = std::strlen(r);
                    (void)n;
                }
            } catch (const rtl::Exception&) {
            }
        }
        // Switching an option prepares the same text again.
        parser.SetIgnoreCase(!parser.IgnoreCase());
        parser.SetRawFieldText(!parser.RawFieldText());
        parser.EvaluateRecord(fixture->records[1].data());
    } catch (const rtl::Exception&) {
    }
    return 0;
}
