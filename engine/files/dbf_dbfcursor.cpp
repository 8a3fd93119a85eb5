#include "engine/files/dbf_dbfcursor.h"

#include "engine/files/dbf_dbffile.h"

namespace dbf {

TDbfCursor::TDbfCursor(TDbfFile* table) : TVirtualCursor(table), Table(table) {}

int32_t TDbfCursor::GetSequentialRecordCount() {
    return Table->RecordCount();
}

bool TDbfCursor::Next() {
    if (!Table->PageExists(RecNo)) {
        RecNo = Table->CachedPresentCount() + 1;
        return false;
    }
    ++RecNo;
    // The count just taken (or, shared, last polled) covers the next number
    // too: the file is asked again only beyond it.
    return RecNo <= Table->CachedPresentCount() || Table->PageExists(RecNo);
}

bool TDbfCursor::Prev() {
    RecNo = RecNo > 0 ? RecNo - 1 : 0;
    return RecNo > 0;
}

void TDbfCursor::Last() {
    int32_t n = Table->RecordCount();
    RecNo = n == 0 ? 0 : n + 1;
}

} // namespace dbf
