// Cursors: the table component's one way of walking a table. A cursor tells
// which record is current (by its physical record number, 1-based), which
// comes next or before, where it stands among all records and how many there
// are. First and Last put the cursor on the cracks before the first and after
// the last record; the caller then steps with Next or Prev.
#pragma once

#include <cstdint>

namespace dbf {

class TPagedFile;

class TVirtualCursor {
  public:
    explicit TVirtualCursor(TPagedFile* file) : File(file) {}
    virtual ~TVirtualCursor() = default;
    TVirtualCursor(const TVirtualCursor&) = delete;
    TVirtualCursor& operator=(const TVirtualCursor&) = delete;

    virtual int32_t GetPhysicalRecNo() = 0;
    virtual int32_t GetSequentialRecNo() = 0;
    virtual int32_t GetSequentialRecordCount() = 0;
    virtual void SetPhysicalRecNo(int32_t n) = 0;
    virtual void SetSequentialRecNo(int32_t n) = 0;
    virtual bool Next() = 0;
    virtual bool Prev() = 0;
    virtual void First() = 0;
    virtual void Last() = 0;

    // The file walked; not owned.
    TPagedFile* File;
};

} // namespace dbf
