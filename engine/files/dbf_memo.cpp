// Memo files (.dbt for the dBase formats, .fpt for FoxPro).
//
// A memo file is a sequence of blocks of one length; block n starts at byte
// n * block length (no header-relative numbering). The first 512 bytes are the
// header; they fill block 0, or blocks 0 .. 512/length - 1 when blocks are
// shorter. A value occupies consecutive blocks from the block number kept in
// its record; the unused rest of its last block is filled with spaces.
//
// Header:
//   OFFSET SIZE  .dbt (dBase)                         .fpt (FoxPro)
//   0      4     next free block, little-endian       next free block, big-endian
//   6      2     -                                    block length, big-endian
//   16     1     0x03 for dBase III (set at open,     -
//                stored with the header)
//   20     2     block length, little-endian          -
//                (dBase IV/VII; dBase III blocks are
//                always 512 bytes)
// Other header bytes are kept as they are.
//
// Value layout:
//   format        before the value                     after the value
//   dBase III     nothing                              0x1A 0x1A
//   dBase IV/VII  FF FF 08 00, length + 8 (LE 32-bit)  nothing
//   FoxPro        00 00 00 01, length (BE 32-bit)      nothing
// A dBase block without the FF FF 08 00 mark is read dBase III style: the value
// ends before the first 0x1A that is followed by 0x1A or 0x00 (or by the end of
// the file), across block edges too.
//
// Invariants kept when writing:
// - values are written only from the first block after the 512 header bytes on,
//   and an appended value starts at or after the end of the file as well as at
//   or after the header's next free block, so no existing byte is overwritten
//   when the header is stale or damaged;
// - a value is never rewritten in place: a changed value goes to new blocks
//   at the end, so the old ones hold the old value until the record points
//   elsewhere; a write that fails part-way cuts the file back to its length
//   before it and raises EDbfWriteError, the header unchanged;
// - blocks left behind are not reused: the file only grows;
// - every block offset fits 32 bits, the format's limit.
// Appends take the header lock (the bytes of block 0) with waiting and, in the
// shared modes, read the header again under it, so appends from several
// processes get distinct blocks; the blocks are written before the header.
// In the shared modes every block is one transfer; in the exclusive and memory
// modes a value is read and written in one transfer and the header is written
// when the file is closed.
//
// Some writers give a .dbt the FoxPro layout: next free block big-endian at 0,
// block length big-endian at 6, values led by a big-endian type and length.
// Such a header is told from a dBase one by the length of the file, which
// ends inside the block before the FoxPro next free block, while the dBase
// reading of the header does not fit: no block length at 20 (dBase IV and
// VII), or a next free block the file does not end before (dBase III).
//
// Damaged input: a block number beyond the file reads as empty, a length
// larger than the file as far as the file goes or up to the next block that
// leads another value (without the zeros or spaces that pad its last block),
// both with a warning; a missing end mark reads as far as
// the file goes; a header with
// block length 0 reads with 512 (a FoxPro header is repaired to 512 on open; a
// dBase one is left alone and writing to it is refused, since other programs
// could not read what would be written).
#include "engine/files/dbf_memo.h"

#include "engine/files/dbf_str.h"

#include <algorithm>
#include <cstring>

namespace dbf {

namespace {

constexpr int32_t kHeaderSize = 512;
constexpr int32_t kDefaultBlockLength = 512;
constexpr int32_t kLeadSize = 8;
// Bytes read at once from the first block of a value in the exclusive modes.
constexpr int32_t kReadAhead = 4096;
// Largest single transfer; larger ones are split.
constexpr int64_t kMaxTransfer = int64_t(1) << 30;
constexpr int64_t kMaxFileOffset = 0xFFFFFFFFll;
constexpr uint8_t kSub = 0x1A;

int64_t CeilDiv(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Finds the first 0x1A of buf[0, count) that ends a dBase III value: followed
// by 0x1A or 0x00 inside the buffer. Returns count when there is none.
int32_t FindTerminator(const uint8_t* buf, int32_t count) {
    const uint8_t* p = buf;
    const uint8_t* end = buf + count;
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, kSub, static_cast<size_t>(end - p)));
        if (!p) break;
        if (p + 1 < end && (p[1] == kSub || p[1] == 0)) return static_cast<int32_t>(p - buf);
        ++p;
    }
    return count;
}

// Releases the header lock of an append, on every path out.
class THeaderLock {
  public:
    explicit THeaderLock(TPagedFile& file) : File(file) { File.RequirePageLock(0); }
    ~THeaderLock() { File.ReleasePageLock(0); }
    THeaderLock(const THeaderLock&) = delete;
    THeaderLock& operator=(const THeaderLock&) = delete;

  private:
    TPagedFile& File;
};

} // namespace

// ------------------------------------------------------------------ TMemoFile

TMemoFile::TMemoFile(const TPagedFile* owner) {
    if (owner) ExclusiveReturn = owner->GetExclusiveReturn();
}

TMemoFile::~TMemoFile() {
    try {
        CloseMemo();
    } catch (...) {
        // A failed final header write is noted on the file.
    }
}

void TMemoFile::OpenMemo() {
    if (OpenedV) return;
    if ((AutoCreate || ModeCreates()) && (MemoBlockSizeV < 0 || MemoBlockSizeV > 0xFFFF))
        throw EDbfError(rtl::Format(STRING_INVALID_MEMO_BLOCK_SIZE, MemoBlockSizeV),
                        TDbfErrorCode::Damaged);
    AssignHeaderRelative(false);
    Open();
    // A reopened object keeps its header buffer: read it afresh.
    if (HeaderSize() == kHeaderSize)
        LoadHeader();
    else
        AssignHeaderSize(kHeaderSize);
    StampHeader();
    SetVirtualLocking(false);

    if (Active() && ModeCreates()) {
        SetBlockLength(MemoBlockSizeV == 0 ? kDefaultBlockLength : MemoBlockSizeV);
        int32_t length = GetBlockLength();
        // Values start in the first block after the header, also when the
        // header does not end on a block boundary.
        SetNextFreeBlock(length > 0 ? static_cast<int32_t>(CeilDiv(kHeaderSize, length)) : 1);
        StoreHeader();
    }

    int32_t length = GetBlockLength();
    BlockLengthAssumed = false;
    if (length == 0 && Active()) {
        length = kDefaultBlockLength;
        if (TableFormatV == tfFoxPro) {
            SetBlockLength(kDefaultBlockLength);
            // A read-only open repairs its copy only: it cannot write.
            if (GetMode() != faReadOnly) StoreHeader();
        } else {
            BlockLengthAssumed = true;
        }
    }
    AssignRecordSize(length);
    int32_t bl = RecordSize();
    UnitSize = bl <= 0           ? 0
               : bl >= kLeadSize ? bl
                                 : bl * static_cast<int32_t>(CeilDiv(kLeadSize, bl));
    MemoBuffer.assign(static_cast<size_t>(UnitSize) + 2, 0);
    OpenedV = true;
}

void TMemoFile::CloseMemo() {
    Close();
    MemoBuffer.clear();
    MemoBuffer.shrink_to_fit();
    WriteBuffer.clear();
    WriteBuffer.shrink_to_fit();
    OpenedV = false;
    BlockLengthAssumed = false;
}

void TMemoFile::BeginExclusive() {
    TPagedFile::BeginExclusive();
    // Another process may have appended since the header was read.
    if (Active() && OpenedV) ReloadHeader();
}

void TMemoFile::FinishExclusive() {
    TPagedFile::FinishExclusive();
    if (Active() && OpenedV) ReloadHeader();
}

void TMemoFile::FlushAll() {
    SaveHeader();
    TPagedFile::FlushAll();
}

void TMemoFile::ReloadHeader() {
    LoadHeader();
    StampHeader();
    // The block length is the one fixed at open; a FoxPro repair made then is
    // kept in the copy even when it could not be stored (read-only).
    if (TableFormatV == tfFoxPro && GetBlockLength() == 0 && RecordSize() > 0)
        SetBlockLength(RecordSize());
}

void TMemoFile::StampHeader() {
    if (TableFormatV == tfDBase3 && Header() && HeaderSize() > 16) Header()[16] = 0x03;
}

int64_t TMemoFile::FirstDataBlock() const {
    int32_t bl = RecordSize();
    return bl >= kHeaderSize ? 1 : CeilDiv(kHeaderSize, bl);
}

int64_t TMemoFile::EndBlock() {
    int64_t size = Stream() ? Stream()->Size() : 0;
    return CeilDiv(size, RecordSize());
}

int32_t TMemoFile::ReadSpan(uint8_t* dest, int64_t count, int64_t offset) {
    int64_t step = LockingOn() ? UnitSize : kMaxTransfer;
    int64_t total = 0;
    while (total < count) {
        int32_t n = static_cast<int32_t>(std::min(step, count - total));
        int32_t got = ReadAt(dest + total, n, offset + total);
        if (got > 0) total += got;
        if (got < n) break;
    }
    return static_cast<int32_t>(total);
}

bool TMemoFile::HasFoxProLayout() {
    if (!Active() || TableFormatV == tfFoxPro || HeaderSize() < kHeaderSize) return false;
    const uint8_t* h = Header();
    const int64_t size = Stream() ? Stream()->Size() : 0;
    // The file ends inside the last block a header's next free block counts.
    auto endsBefore = [&](int64_t nextFree, int64_t length) {
        return length > 0 && nextFree * length >= std::max<int64_t>(size, kHeaderSize) &&
               (nextFree - 1) * length < size;
    };
    if (!endsBefore(rtl::GetBE32(h), rtl::GetBE16(h + 6))) return false;
    if (TableFormatV == tfDBase3) return !endsBefore(rtl::GetLE32(h), kDefaultBlockLength);
    return rtl::GetLE16(h + 20) == 0;
}

bool TMemoFile::LeadsValue(const uint8_t* p, int64_t after) const {
    // The lead of a value whose length fits in what follows it: FF FF 08 00
    // with length + 8 (dBase IV, VII), or type 1 (text) or 2 (object) with
    // the length, big-endian (FoxPro).
    if (TableFormatV == tfFoxPro) {
        const uint32_t type = rtl::GetBE32(p), length = rtl::GetBE32(p + 4);
        return (type == 1 || type == 2) && length > 0 && length <= after;
    }
    const uint32_t length = rtl::GetLE32(p + 4);
    return p[0] == 0xFF && p[1] == 0xFF && p[2] == 0x08 && p[3] == 0x00 && length >= kLeadSize &&
           length - kLeadSize <= after;
}

void TMemoFile::Warn(const std::string& message) {
    if (OnWarning) OnWarning(message);
}

void TMemoFile::ReadMemo(int32_t block, std::vector<uint8_t>& value) {
    value.clear();
    int32_t bl = RecordSize();
    if (block <= 0 || bl <= 0 || !Active() || UnitSize <= 0) return;
    int64_t start = int64_t(block) * bl;
    // In the exclusive modes nobody else changes the file, so the first read
    // of a value that ends with a terminator may take more than one block; in
    // the shared modes it is one block. A value whose lead gives its length
    // needs only its first block here: the rest goes straight into the value.
    int32_t first = UnitSize;
    if (!LockingOn() && LeadSize() == 0 && first < kReadAhead)
        first = std::max(first, kReadAhead / bl * bl);
    if (MemoBuffer.size() < static_cast<size_t>(first) + 2) MemoBuffer.resize(size_t(first) + 2);
    int32_t got = ReadSpan(MemoBuffer.data(), first, start);
    if (got <= 0) {
        Warn(rtl::Format(STRING_MEMO_BLOCK_PAST_END, block, FileName(),
                         Stream() ? Stream()->Size() : 0));
        return;
    }
    std::fill(MemoBuffer.begin() + got, MemoBuffer.end(), 0);
    if (StoredValueLength() >= 0)
        ReadKnownLength(start, first, got, value);
    else
        ReadTerminated(start, first, got, value);
}

void TMemoFile::ReadKnownLength(int64_t start, int32_t asked, int32_t got,
                                std::vector<uint8_t>& value) {
    int64_t length = StoredValueLength();
    // Never more than the file holds after the lead, however large the length field.
    int64_t available = (Stream() ? Stream()->Size() : 0) - start - kLeadSize;
    const bool pastEnd = length > std::max<int64_t>(available, 0);
    length = std::clamp<int64_t>(length, 0, std::max<int64_t>(available, 0));
    int64_t inFirst = std::min<int64_t>(length, std::max(got - kLeadSize, 0));
    value.resize(static_cast<size_t>(length));
    if (inFirst > 0) std::memcpy(value.data(), MemoBuffer.data() + kLeadSize, size_t(inFirst));
    int64_t copied = inFirst;
    if (copied < length && got == asked)
        copied += ReadSpan(value.data() + copied, length - copied, start + got);
    value.resize(static_cast<size_t>(copied));
    if (pastEnd) {
        // The length is wrong: the value is what the file holds up to the
        // next block that leads another value, without the zeros or spaces
        // that pad its last block.
        const int64_t bl = RecordSize();
        for (int64_t at = bl - kLeadSize; at >= 0 && at + kLeadSize <= int64_t(value.size());
             at += bl)
            if (LeadsValue(value.data() + at, int64_t(value.size()) - at - kLeadSize)) {
                value.resize(static_cast<size_t>(at));
                break;
            }
        while (!value.empty() && (value.back() == 0 || value.back() == ' '))
            value.pop_back();
        Warn(rtl::Format(STRING_MEMO_LENGTH_PAST_END, int32_t(start / RecordSize()), FileName(),
                         StoredValueLength(), int32_t(value.size())));
    }
}

void TMemoFile::ReadTerminated(int64_t start, int32_t asked, int32_t got,
                               std::vector<uint8_t>& value) {
    const int32_t chunk =
        LockingOn() ? UnitSize : std::max(UnitSize, kReadAhead / UnitSize * UnitSize);
    if (MemoBuffer.size() < static_cast<size_t>(chunk) + 2) MemoBuffer.resize(size_t(chunk) + 2);
    int64_t offset = start;
    bool prevEndsSub = false;
    for (;;) {
        const uint8_t* buf = MemoBuffer.data();
        // A 0x1A ending the previous read pairs with a 0x1A or 0x00 starting
        // this one, or with the end of the file.
        if (prevEndsSub && (got <= 0 || buf[0] == kSub || buf[0] == 0)) {
            value.pop_back();
            return;
        }
        if (got <= 0) return;
        int32_t at = FindTerminator(buf, got);
        value.insert(value.end(), buf, buf + at);
        if (at < got) return;
        prevEndsSub = buf[got - 1] == kSub;
        if (got < asked) {
            // The file ends here; missing bytes count as zeros.
            if (prevEndsSub) value.pop_back();
            return;
        }
        offset += got;
        asked = chunk;
        got = ReadSpan(MemoBuffer.data(), chunk, offset);
    }
}

std::string TMemoFile::VerifyValue(int32_t block) {
    const int32_t bl = RecordSize();
    if (!Active() || !OpenedV || bl <= 0 || UnitSize <= 0) return {};
    const int64_t size = Stream() ? Stream()->Size() : 0;
    if (block < FirstDataBlock())
        return rtl::Format("block %d lies inside the memo file's header", block);
    const int64_t start = int64_t(block) * bl;
    if (start >= size)
        return rtl::Format("block %d lies past the end of the memo file (%d bytes)", block, size);
    std::fill(MemoBuffer.begin(), MemoBuffer.end(), 0);
    if (ReadSpan(MemoBuffer.data(), UnitSize, start) <= 0)
        return rtl::Format("block %d cannot be read", block);
    const int64_t length = StoredValueLength();
    const int64_t held = std::max<int64_t>(0, size - start - LeadSize());
    if (length > held)
        return rtl::Format("the value at block %d claims %d bytes, the memo file holds %d of them",
                           block, length, held);
    return {};
}

void TMemoFile::ReadMemo(int32_t block, rtl::TStream& dest) {
    if (auto* memory = dynamic_cast<rtl::TMemoryStream*>(&dest)) {
        ReadMemo(block, memory->Bytes());
        memory->Seek(memory->Size());
        return;
    }
    std::vector<uint8_t> value;
    ReadMemo(block, value);
    dest.SetSize(0);
    dest.Seek(0);
    if (!value.empty()) dest.Write(value.data(), static_cast<int64_t>(value.size()));
}

int32_t TMemoFile::WriteMemo(int32_t block, int32_t readSize, std::span<const uint8_t> value) {
    if (value.empty()) return 0;
    if (!Active() || !OpenedV)
        throw EDbfError(rtl::Format(STRING_MEMO_FILE_MISSING, FileName()), TDbfErrorCode::NotFound);
    const int64_t bl = RecordSize();
    if (bl <= 0 || BlockLengthAssumed)
        throw EDbfError(rtl::Format(STRING_MEMO_NO_BLOCK_LENGTH, FileName()),
                        TDbfErrorCode::Damaged);
    const int64_t size = static_cast<int64_t>(value.size());
    const int64_t lead = LeadSize();
    const int64_t needed = CeilDiv(size + lead + TrailerSize(), bl);
    auto fits = [&](int64_t first) {
        return (first + needed) * bl <= kMaxFileOffset + 1 && first + needed <= INT32_MAX;
    };

    // Lay the blocks out: lead, value, trailer, spaces to the end of the last block.
    const int64_t bytes = needed * bl;
    if (!fits(0))
        throw EDbfError(rtl::Format(STRING_MEMO_FILE_TOO_LARGE, FileName()),
                        TDbfErrorCode::Unsupported);
    WriteBuffer.assign(static_cast<size_t>(bytes), ' ');
    if (lead > 0) PutLead(WriteBuffer.data(), static_cast<uint32_t>(size));
    std::memcpy(WriteBuffer.data() + lead, value.data(), static_cast<size_t>(size));
    for (int32_t i = 0; i < TrailerSize(); ++i)
        WriteBuffer[size_t(lead + size + i)] = kSub;

    auto writeBlocks = [&](int64_t first) {
        const int64_t offset = first * bl;
        const int64_t step = LockingOn() ? UnitSize : kMaxTransfer;
        for (int64_t done = 0; done < bytes;) {
            int32_t n = static_cast<int32_t>(std::min(step, bytes - done));
            WriteAt(WriteBuffer.data() + done, n, offset + done);
            done += n;
        }
    };

    // A value is never rewritten in place, not even when it would fit the
    // blocks of the old one: those stay as they were until the record that
    // points to the new blocks is written, so a failure at any moment (a
    // full disk, a killed process) leaves the record with its old value.
    (void)block;
    (void)readSize;
    THeaderLock lock(*this);
    if (LockingOn()) ReloadHeader();
    const int64_t nextFree = static_cast<uint32_t>(GetNextFreeBlock());
    const int64_t first = std::max({nextFree, FirstDataBlock(), EndBlock()});
    if (!fits(first))
        throw EDbfError(rtl::Format(STRING_MEMO_FILE_TOO_LARGE, FileName()),
                        TDbfErrorCode::Unsupported);
    // An earlier failure stays noted for the owner's next flush; only this
    // value's own writes decide whether it is refused.
    const bool failedBefore = WriteFailed();
    const int reasonBefore = WriteFailureReason();
    ForgetWriteFailure();
    const int64_t sizeBefore = Stream() ? Stream()->Size() : 0;
    writeBlocks(first);
    const int32_t nextFreeBefore = GetNextFreeBlock();
    const bool blocksWritten = !WriteFailed();
    if (blocksWritten) {
        SetNextFreeBlock(static_cast<int32_t>(first + needed));
        // Shared, the header is written at once: when it does not get there,
        // the value is refused too (the next writer would read the old next
        // free block and give the same blocks out again).
        StoreHeader();
    }
    if (WriteFailed()) {
        // The blocks or the header did not all get there: the header goes
        // back to its next free block, the file to its old length (the
        // header lock is held, nobody appended since), and the caller learns
        // it before a record points to the new blocks.
        const int reason = WriteFailureReason();
        ForgetWriteFailure();
        if (blocksWritten) {
            SetNextFreeBlock(nextFreeBefore);
            StoreHeader();
        }
        if (Stream()) {
            Stream()->Flush();
            if (Stream()->Size() > sizeBefore) SetFileSize(sizeBefore);
            KnownSizeV = Stream()->Size();
            CountStale = true;
        }
        ForgetWriteFailure();
        if (failedBefore) NoteWriteFailure(reasonBefore);
        throw EDbfWriteError(STRING_WRITE_ERROR, reason);
    }
    if (failedBefore) NoteWriteFailure(reasonBefore);
    return static_cast<int32_t>(first);
}

void TMemoFile::WriteMemo(int32_t& block, int32_t readSize, rtl::TStream& source) {
    int64_t size = source.Size();
    if (auto* memory = dynamic_cast<rtl::TMemoryStream*>(&source)) {
        block = WriteMemo(block, readSize, std::span<const uint8_t>(memory->Bytes()));
    } else {
        std::vector<uint8_t> value(static_cast<size_t>(std::max<int64_t>(size, 0)));
        int64_t got = value.empty() ? 0 : source.ReadAt(value.data(), size, 0);
        value.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
        block = WriteMemo(block, readSize, std::span<const uint8_t>(value));
    }
    source.Seek(size);
}

int32_t TMemoFile::GetBlockLength() {
    return 0;
}
int32_t TMemoFile::StoredValueLength() {
    return -1;
}
int32_t TMemoFile::GetNextFreeBlock() {
    return 0;
}
void TMemoFile::SetNextFreeBlock(int32_t) {}
void TMemoFile::SetBlockLength(int32_t) {}
void TMemoFile::PutLead(uint8_t*, uint32_t) const {}

// ------------------------------------------------------------- TDbaseMemoFile

int32_t TDbaseMemoFile::GetBlockLength() {
    if (TableFormat() == tfDBase3) return kDefaultBlockLength;
    return HeaderSize() >= kHeaderSize ? rtl::GetLE16(Header() + 20) : 0;
}

int32_t TDbaseMemoFile::StoredValueLength() {
    const uint8_t* b = MemoBuffer.data();
    if (MemoBuffer.size() < size_t(kLeadSize) || b[0] != 0xFF || b[1] != 0xFF || b[2] != 0x08 ||
        b[3] != 0x00)
        return -1;
    uint32_t stored = rtl::GetLE32(b + 4);
    if (stored < uint32_t(kLeadSize)) return 0;
    return static_cast<int32_t>(std::min<uint32_t>(stored - kLeadSize, INT32_MAX));
}

int32_t TDbaseMemoFile::GetNextFreeBlock() {
    return HeaderSize() >= kHeaderSize ? static_cast<int32_t>(rtl::GetLE32(Header())) : 0;
}

void TDbaseMemoFile::SetNextFreeBlock(int32_t block) {
    if (HeaderSize() >= kHeaderSize) rtl::PutLE32(Header(), static_cast<uint32_t>(block));
}

void TDbaseMemoFile::SetBlockLength(int32_t length) {
    if (HeaderSize() >= kHeaderSize) rtl::PutLE16(Header() + 20, static_cast<uint16_t>(length));
}

void TDbaseMemoFile::PutLead(uint8_t* dest, uint32_t length) const {
    dest[0] = 0xFF;
    dest[1] = 0xFF;
    dest[2] = 0x08;
    dest[3] = 0x00;
    rtl::PutLE32(dest + 4, length + kLeadSize);
}

// ------------------------------------------------------------ TFoxProMemoFile

int32_t TFoxProMemoFile::GetBlockLength() {
    return HeaderSize() >= kHeaderSize ? rtl::GetBE16(Header() + 6) : 0;
}

int32_t TFoxProMemoFile::StoredValueLength() {
    if (MemoBuffer.size() < size_t(kLeadSize)) return 0;
    return static_cast<int32_t>(std::min<uint32_t>(rtl::GetBE32(MemoBuffer.data() + 4), INT32_MAX));
}

int32_t TFoxProMemoFile::GetNextFreeBlock() {
    return HeaderSize() >= kHeaderSize ? static_cast<int32_t>(rtl::GetBE32(Header())) : 0;
}

void TFoxProMemoFile::SetNextFreeBlock(int32_t block) {
    if (HeaderSize() >= kHeaderSize) rtl::PutBE32(Header(), static_cast<uint32_t>(block));
}

void TFoxProMemoFile::SetBlockLength(int32_t length) {
    if (HeaderSize() >= kHeaderSize) rtl::PutBE16(Header() + 6, static_cast<uint16_t>(length));
}

void TFoxProMemoFile::PutLead(uint8_t* dest, uint32_t length) const {
    rtl::PutBE32(dest, 1);
    rtl::PutBE32(dest + 4, length);
}

// ------------------------------------------------------------------- factory

std::unique_ptr<TMemoFile> MakeMemoFile(TTableFormat format, bool present,
                                        const TPagedFile* owner) {
    std::unique_ptr<TMemoFile> memo;
    if (!present)
        memo = std::make_unique<TNullMemoFile>(owner);
    else if (format == tfFoxPro)
        memo = std::make_unique<TFoxProMemoFile>(owner);
    else
        memo = std::make_unique<TDbaseMemoFile>(owner);
    memo->SetTableFormat(format);
    return memo;
}

} // namespace dbf
