// Opens a table from arbitrary bytes through a memory stream and decodes every
// field of every record in every requested form. Anything but a clean result
// or an engine exception is a fault.
#include "engine/files/dbf_dbffile.h"
#include "platform/rtl/rtl_classes.h"

#include <cstdint>
#include <vector>

using namespace dbf;
using namespace db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rtl::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    TDbfFile table;
    table.AttachStream(&stream);
    table.SetMode(faMemoryOpen);
    try {
        table.OpenTable();
        if (table.OpenRefused) return 0;
        std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
        const TFieldType kinds[] = {ftString, ftSmallint, ftInteger, ftLargeint, ftBoolean,
                                    ftFloat,  ftCurrency, ftBCD,     ftDate,     ftDateTime};
        alignas(8) std::vector<uint8_t> value;
        int32_t count = std::min(table.RecordCount(), 64);
        for (int32_t n = 1; n <= count; ++n) {
            if (!table.ReadRecord(n, record.data())) break;
            for (int i = 0; i < table.FieldDefs.Count(); ++i) {
                const TDbfFieldDef& def = table.FieldDefs.Items(i);
                value.assign(static_cast<size_t>(def.Size()) + 16, 0);
                for (TFieldType k : kinds)
                    table.ReadField(def, k, record.data(), value.data());
                table.ReadField(def, def.FieldType(), record.data(), nullptr);
            }
        }
    } catch (const rtl::Exception&) {
    }
    return 0;
}
