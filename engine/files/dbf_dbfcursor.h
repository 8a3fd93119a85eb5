// TDbfCursor walks a table file in physical record order, deleted records
// included (hiding them is the table component's business). It keeps nothing
// but the current record number and asks the file for its count every time,
// so in a shared table it follows records other processes append.
#pragma once

#include "engine/files/dbf_cursor.h"

namespace dbf {

class TDbfFile;

class TDbfCursor : public TVirtualCursor {
  public:
    explicit TDbfCursor(TDbfFile* table);

    int32_t GetPhysicalRecNo() override { return RecNo; }
    int32_t GetSequentialRecNo() override { return RecNo; }
    int32_t GetSequentialRecordCount() override;
    void SetPhysicalRecNo(int32_t n) override { RecNo = n; }
    void SetSequentialRecNo(int32_t n) override { RecNo = n; }
    bool Next() override;
    bool Prev() override;
    void First() override { RecNo = 0; }
    void Last() override;

    // 0 before the first record, RecordCount + 1 (or more) after the last.
    int32_t RecNo = 0;

  private:
    TDbfFile* Table;
};

} // namespace dbf
