// Memo files: the values of blob fields (M, B, G) kept beside a table in
// numbered blocks, the record holding the number of the value's first block.
// TMemoFile does the block arithmetic; TDbaseMemoFile (.dbt) and
// TFoxProMemoFile (.fpt) supply the header layouts; TNullMemoFile stands in for
// the missing memo file of an existing table, every value reading as empty.
//
// Life cycle. The owner (the table file) creates the object, sets FileName
// (AssignFileName, or AttachStream in the memory modes), Mode, AutoCreate,
// MemoBlockSize (0 = take it from the file) and TableFormat, then calls
// OpenMemo. CloseMemo (or destruction) writes a changed header and closes the
// file. BeginExclusive / FinishExclusive are the paged file's; after a switch
// the header is read again, since another process may have appended meanwhile.
//
// Contract. One object is used by one thread. Callers own the streams and
// buffers they pass in. Reads never raise for damaged data: a value ends where
// the file ends. Writes raise EDbfError before anything is written (no usable
// block length, no memo file, or a value that would pass the 32-bit offset
// range), and EDbfWriteError when a transfer failed, the file then as it was.
#pragma once

#include "engine/files/dbf_common.h"
#include "engine/files/dbf_pgfile.h"
#include "engine/files/dbf_str.h"
#include "platform/rtl/rtl_classes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dbf {

class TMemoFile : public TPagedFile {
  public:
    // `owner` is the table file: the new object takes over its exclusive-phase
    // state, so a memo file opened during an exclusive phase returns with the
    // table. May be null (a memo file used on its own).
    explicit TMemoFile(const TPagedFile* owner);
    ~TMemoFile() override;

    // --- settings read by OpenMemo
    void SetTableFormat(TTableFormat format) { TableFormatV = format; }
    TTableFormat TableFormat() const { return TableFormatV; }
    // Block length of a memo file created by OpenMemo; 0 picks 512. Ignored
    // when an existing file is opened (its header decides).
    void SetMemoBlockSize(int32_t size) { MemoBlockSizeV = size; }
    int32_t MemoBlockSize() const { return MemoBlockSizeV; }

    // Opens the file (creating it in a create mode) and fixes the layout from
    // its header. Runs once; later calls do nothing until CloseMemo.
    // Raises EDbfError for a MemoBlockSize outside 0..65535 when creating.
    void OpenMemo();
    void CloseMemo();
    bool Opened() const { return OpenedV; }

    // Length of the blocks values are stored in (0 for a null memo file).
    int32_t BlockLength() const { return RecordSize(); }

    // An open dBase-layout object over a file whose header has the FoxPro
    // layout instead (see dbf_memo.cpp): the owner then opens the file with
    // the FoxPro layout.
    bool HasFoxProLayout();

    // Called with a message for each damage a read finds and reads past (a
    // value whose length runs past the end of the file, a block number past
    // it). The read itself still gives what the file holds.
    std::function<void(const std::string&)> OnWarning;

    // Replaces the contents of `value` by the value whose first block is
    // `block`. Block numbers <= 0 and a null memo file give an empty value.
    void ReadMemo(int32_t block, std::vector<uint8_t>& value);
    // Same, into a stream: the stream is emptied, receives the value and is
    // left positioned after it.
    void ReadMemo(int32_t block, rtl::TStream& dest);

    // Stores `value` in new blocks at the end of the file, under the header
    // lock, and returns the number of its first block; 0 for an empty value
    // (nothing is written). `block` and `readSize` (the value's current first
    // block and its size as last read) do not matter: the old blocks are
    // never written over, so they keep the old value until the record points
    // to the new one, and blocks left behind are not reused. When the blocks
    // cannot all be written, the file is cut back to its length before, the
    // header is left as it was, and EDbfWriteError is raised.
    int32_t WriteMemo(int32_t block, int32_t readSize, std::span<const uint8_t> value);
    // Same with the whole contents of `source` (read from offset 0; its
    // position is left at its end); `block` is updated in place.
    void WriteMemo(int32_t& block, int32_t readSize, rtl::TStream& source);

    // What is wrong with the value a record points to by its first block
    // `block` (> 0): empty when the value lies whole inside the file, else a
    // short description (a block inside the header or past the end, a length
    // word claiming more bytes than the file holds).
    std::string VerifyValue(int32_t block);

    void BeginExclusive() override;
    void FinishExclusive() override;
    // Writes a header held back in the exclusive and memory modes.
    void FlushAll() override;

    // --- layout operations supplied by the two header formats
    // Block length as the header gives it (0 when it gives none).
    virtual int32_t GetBlockLength();
    // Length of the value whose first bytes are in MemoBuffer; -1 when the
    // block does not say (dBase III style, ended by 0x1A 0x1A).
    virtual int32_t StoredValueLength();
    virtual int32_t GetNextFreeBlock();
    virtual void SetNextFreeBlock(int32_t block);
    virtual void SetBlockLength(int32_t length);

  protected:
    // Bytes of the value's lead (8, or 0 for dBase III) and trailer (0, or the
    // two 0x1A of dBase III).
    int32_t LeadSize() const { return TableFormatV == tfDBase3 ? 0 : 8; }
    int32_t TrailerSize() const { return TableFormatV == tfDBase3 ? 2 : 0; }
    // Writes the 8-byte lead of a value of `length` bytes.
    virtual void PutLead(uint8_t* dest, uint32_t length) const;

    // Scratch for block transfers: the first read of a value (its first unit,
    // or more in the exclusive modes), plus two zero bytes.
    std::vector<uint8_t> MemoBuffer;

  private:
    void Warn(const std::string& message);
    // The 8 bytes at `p` lead a value of this layout that fits in the
    // `after` bytes that follow them.
    bool LeadsValue(const uint8_t* p, int64_t after) const;
    // Re-reads the header (shared modes, exclusive switches) and re-applies
    // what OpenMemo puts into the header copy.
    void ReloadHeader();
    void StampHeader();
    // First block after the 512 header bytes.
    int64_t FirstDataBlock() const;
    // Number of blocks the stream's current length covers, partial last block included.
    int64_t EndBlock();
    // Bytes read from `count` bytes at `offset`, one transfer per block in the
    // shared modes and one transfer altogether otherwise.
    int32_t ReadSpan(uint8_t* dest, int64_t count, int64_t offset);
    // Continue a read whose first `got` of `asked` bytes are in MemoBuffer.
    void ReadKnownLength(int64_t start, int32_t asked, int32_t got, std::vector<uint8_t>& value);
    void ReadTerminated(int64_t start, int32_t asked, int32_t got, std::vector<uint8_t>& value);

    TTableFormat TableFormatV = tfDBase4;
    int32_t MemoBlockSizeV = 0;
    bool OpenedV = false;
    // Set when the header gave no block length and 512 is used for reading:
    // writing would produce a file other programs cannot read, so it is refused.
    bool BlockLengthAssumed = false;
    // Transfer unit: the block length, or a whole number of blocks holding at
    // least the 8-byte lead when blocks are smaller than that.
    int32_t UnitSize = 0;
    std::vector<uint8_t> WriteBuffer;
};

// .dbt: next free block little-endian at 0, block length little-endian at 20
// (dBase IV and VII; dBase III blocks are always 512 bytes).
class TDbaseMemoFile : public TMemoFile {
  public:
    using TMemoFile::TMemoFile;
    int32_t GetBlockLength() override;
    int32_t StoredValueLength() override;
    int32_t GetNextFreeBlock() override;
    void SetNextFreeBlock(int32_t block) override;
    void SetBlockLength(int32_t length) override;

  protected:
    void PutLead(uint8_t* dest, uint32_t length) const override;
};

// .fpt: next free block big-endian at 0, block length big-endian at 6.
class TFoxProMemoFile : public TMemoFile {
  public:
    using TMemoFile::TMemoFile;
    int32_t GetBlockLength() override;
    int32_t StoredValueLength() override;
    int32_t GetNextFreeBlock() override;
    void SetNextFreeBlock(int32_t block) override;
    void SetBlockLength(int32_t length) override;

  protected:
    void PutLead(uint8_t* dest, uint32_t length) const override;
};

// The memo file of a table whose memo file is missing: nothing is opened,
// every value reads as empty, and writing a value raises EDbfError.
class TNullMemoFile : public TMemoFile {
  public:
    using TMemoFile::TMemoFile;
    void AssignHeaderOffset(int32_t) override {}
    void AssignRecordSize(int32_t) override {}
    void AssignHeaderSize(int32_t) override {}
    bool LockRange(uint32_t, uint32_t, bool) override { return true; }
    bool UnlockRange(uint32_t, uint32_t) override { return true; }
    void Open() override {}
    void Close() override {}
    int32_t ReadPage(int32_t, void*) override { return 0; }
    void WritePage(int32_t, const void*) override {}
    int32_t GetBlockLength() override { return 0; }
    int32_t StoredValueLength() override { return 0; }
    int32_t GetNextFreeBlock() override { return 0; }
    void SetNextFreeBlock(int32_t) override {}
    void SetBlockLength(int32_t) override {}
};

// The memo file object for a table of `format`: the FoxPro layout for
// tfFoxPro, the dBase layout otherwise, a null memo file when `present` is
// false (the memo file of an existing table is missing). The format is set.
std::unique_ptr<TMemoFile> MakeMemoFile(TTableFormat format, bool present, const TPagedFile* owner);

} // namespace dbf
