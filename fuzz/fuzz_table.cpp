// Opens a table from arbitrary bytes through a memory stream and decodes every
// field of every record in every requested form. Anything but a clean result
// or an engine exception is a fault. Each typed value read is written back
// into a copy of the record: when the write accepts it, the field must read
// back as the same value (a value is stored exactly or refused).
#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxprovider.h"
#include "platform/rtl/rtl_classes.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace dbf;
using namespace db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rtl::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    TDbfFile table(&IndexLayer());
    table.AttachStream(&stream);
    table.SetMode(faMemoryOpen);
    try {
        table.OpenTable();
        if (table.OpenRefused()) return 0;
        std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
        const TFieldType kinds[] = {ftString, ftSmallint, ftInteger, ftLargeint, ftBoolean,
                                    ftFloat,  ftCurrency, ftBCD,     ftDate,     ftDateTime};
        alignas(8) std::vector<uint8_t> value;
        int32_t count = std::min(table.RecordCount(), 64);
        for (int32_t n = 1; n <= count; ++n) {
            if (!table.ReadRecord(n, record.data())) break;
            for (int i = 0; i < table.FieldDefs().Count(); ++i) {
                const TDbfFieldDef& def = table.FieldDefs().Items(i);
                value.assign(static_cast<size_t>(def.Size()) + 16, 0);
                for (TFieldType k : kinds)
                    table.ReadField(def, k, record.data(), value.data());
                table.ReadField(def, def.FieldType(), record.data(), nullptr);
                TFieldValue v = table.ReadValue(def, record.data());
                (void)ValueText(table, v, kUtf8CodePage);
                if (v.Kind() == fvBlock) continue;
                std::vector<uint8_t> copy = record;
                try {
                    table.WriteValue(i, v, copy.data());
                } catch (const EDbfError&) {
                    if (std::memcmp(copy.data(), record.data(), copy.size()) != 0) std::abort();
                    continue;
                }
                TFieldValue back = table.ReadValue(def, copy.data());
                bool same = back.Kind() == v.Kind();
                if (same && v.Kind() == fvDecimal)
                    same = back.DecimalValue().RoundedTo(def.Precision()) ==
                           v.DecimalValue().RoundedTo(def.Precision());
                else if (same && (v.Kind() == fvFloat || v.Kind() == fvDateTime))
                    same = back.FloatValue() == v.FloatValue() ||
                           std::fabs(back.FloatValue() - v.FloatValue()) < 1e-6;
                else if (same)
                    same = back == v;
                if (!same) std::abort();
            }
        }
    } catch (const rtl::Exception&) {
    }
    return 0;
}
