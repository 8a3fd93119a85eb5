// Field types of the dataset framework. The numbers are part of the engine's
// messages ("VCL field type %x") and of stored definitions, so they keep the
// platform's ordinal values. The platform's types this system never makes
// (cursor, ADT, array, reference, dataset, interface, IDispatch, GUID, FMT
// BCD: 22, 26 to 29, 33 to 35, 37) have no value here.
#pragma once

#include <cstdint>

namespace db {

enum TFieldType : uint8_t {
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftBCD = 8,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,
    ftVarBytes = 13,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftParadoxOle = 19,
    ftDBaseOle = 20,
    ftTypedBinary = 21,
    ftFixedChar = 23,
    ftWideString = 24,
    ftLargeint = 25,
    ftOraBlob = 30,
    ftOraClob = 31,
    ftVariant = 32,
    ftTimeStamp = 36,
};

} // namespace db
