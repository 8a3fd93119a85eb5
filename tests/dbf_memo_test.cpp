// Memo files: block arithmetic and value layouts of the three formats, damaged
// input, sharing between objects, and values of memo files written by other
// programs.
#include "engine/files/dbf_memo.h"

#include "platform/rtl/rtl_endian.h"
#include "tests/support/fault_disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace dbf;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// The fixture directory is a compile-time macro concatenated as a string, so the build has to
// define it as a string literal or something that converts to one.
std::string Fixture(const std::string& name) {
    return std::string(KARDILOG_FIXTURES) + "/" + name;
}

// A file that cannot be opened yields an empty vector and no error, so a wrong path shows up as a
// failed comparison or a failed size check in the calling test.
Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters because several tests write the same path again and again: without it, the
// tail of a longer earlier file would stay behind a shorter new one.
void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Printable text of `n` bytes that holds no 0x1A, different for each seed.
Bytes Text(size_t n, int seed = 0) {
    // The step of 7 shares no factor with 90, so the pattern repeats only after 90 bytes. The
    // results run from 0x21 to 0x7A, which also leaves out the space, so padding can't be mistaken
    // for value bytes. Seeds shift the start by 13: seed 0 begins with '!', seed 1 with '.'.
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t('!' + (i * 7 + size_t(seed) * 13) % 90);
    return v;
}

// 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64. An
// empty value hashes to the starting constant and not to zero, so it still contributes to a sum of
// hashes.
uint64_t Fnv(const Bytes& v) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : v)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = ::testing::TempDir() + "memoXXXXXX";
        PathV = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(PathV); }
    std::string File(const std::string& name) const { return PathV + "/" + name; }

  private:
    std::string PathV;
};

// Name, mode and block size are set before OpenMemo, which acts on them. The block size matters
// for the creating modes; tests that open an existing file leave it 0 and expect the length kept
// in the header.
std::unique_ptr<TMemoFile> OpenFile(TTableFormat format, const std::string& path,
                                    TPagedFileAccess mode, int32_t blockSize = 0) {
    auto memo = MakeMemoFile(format, true, nullptr);
    memo->AssignFileName(path);
    memo->SetMode(mode);
    memo->SetMemoBlockSize(blockSize);
    memo->OpenMemo();
    return memo;
}

// A memo file over a memory stream; the stream outlives the object.
struct MemoryMemo {
    // Declared before memo on purpose: members are destroyed in reverse order, so the memo object
    // is gone before the stream it was attached to.
    rtl::TMemoryStream stream;
    std::unique_ptr<TMemoFile> memo;
    MemoryMemo(TTableFormat format, Bytes bytes, TPagedFileAccess mode = faMemoryOpen,
               int32_t blockSize = 0)
        : stream(std::move(bytes)) {
        memo = MakeMemoFile(format, true, nullptr);
        memo->SetMode(mode);
        memo->SetMemoBlockSize(blockSize);
        // The stream takes the place of a file name and has to be attached before OpenMemo, which
        // reads or creates the header in it.
        memo->AttachStream(&stream);
        memo->OpenMemo();
    }
    Bytes Read(int32_t block) {
        Bytes v;
        memo->ReadMemo(block, v);
        return v;
    }
    // The bytes are taken after CloseMemo because the memory modes keep the header cached; an
    // earlier look could show an old next free block.
    Bytes Close() {
        memo->CloseMemo();
        return stream.Bytes();
    }
};

// Starts from an empty vector on every call, so a result can't contain leftovers of a previous
// read.
Bytes Read(TMemoFile& memo, int32_t block) {
    Bytes v;
    memo.ReadMemo(block, v);
    return v;
}

// Header images.
Bytes DbaseHeader(uint32_t nextFree, uint16_t blockLength, size_t fileSize = 512) {
    Bytes h(std::max<size_t>(fileSize, 512), ' ');
    std::fill(h.begin(), h.begin() + 512, 0);
    rtl::PutLE32(h.data(), nextFree);
    rtl::PutLE16(h.data() + 20, blockLength);
    return h;
}

// FoxPro layout: both numbers are big-endian, and the block length sits at byte 6 instead of 20. A
// length of 64 is therefore stored as 00 40.
Bytes FoxHeader(uint32_t nextFree, uint16_t blockLength, size_t fileSize = 512) {
    Bytes h(std::max<size_t>(fileSize, 512), ' ');
    std::fill(h.begin(), h.begin() + 512, 0);
    rtl::PutBE32(h.data(), nextFree);
    rtl::PutBE16(h.data() + 6, blockLength);
    return h;
}

// Another program's header change: next free block `block` (FoxPro order when `bigEndian`).
void PatchNextFree(const std::string& path, uint32_t block, bool bigEndian) {
    uint8_t b[4];
    if (bigEndian)
        rtl::PutBE32(b, block);
    else
        rtl::PutLE32(b, block);
    // Opening for input and output without truncation keeps the rest of the file. The write
    // bypasses any memo object that has the file open, so such an object sees the change only if
    // it reads the header again.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(b), 4);
}

// Overwrites in place and grows the file only when needed, filling any gap with spaces. The file
// ends right after the last byte put, which is how the tests get a last block that is cut short.
void Put(Bytes& file, size_t offset, const Bytes& bytes) {
    if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), ' ');
    std::copy(bytes.begin(), bytes.end(), file.begin() + long(offset));
}

// The dBase IV lead is FF FF 08 00 followed by a little-endian length that counts the 8 lead bytes
// too: a value of 10 bytes is stored with 18.
Bytes DbaseLead(uint32_t length) {
    Bytes l = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
    rtl::PutLE32(l.data() + 4, length + 8);
    return l;
}

// The FoxPro lead is a big-endian 1 followed by a big-endian length that, unlike the dBase one,
// leaves the lead out: a value of 10 bytes is stored with 10.
Bytes FoxLead(uint32_t length) {
    Bytes l = {0, 0, 0, 1, 0, 0, 0, 0};
    rtl::PutBE32(l.data() + 4, length);
    return l;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- layouts

struct NewFileCase {
    const char* name;
    TTableFormat format;
    int32_t blockSize;
    int32_t firstBlock;  // where the first value lands
    Bytes nextFreeAfter; // header bytes 0..3 after one 10-byte value
    size_t lengthOffset; // where the block length is kept
    Bytes lengthBytes;
    Bytes lead, trailer;
    int32_t blockLength;
};

TEST(DbfMemoLayout, FirstValueOfNewFile) {
    // The first value goes to the first block that starts at or after byte 512. With 64-byte
    // blocks that is 512 / 64 = 8; with 100-byte blocks 512 / 100 rounds up to 6, at byte 600. Ten
    // bytes plus lead or end marks fit one block in each row, so the next free block is the first
    // one plus 1.
    const NewFileCase cases[] = {
        {"dBase IV", tfDBase4, 512, 1, {2, 0, 0, 0}, 20, {0x00, 0x02}, DbaseLead(10), {}, 512},
        {"dBase VII", tfDBase7, 1024, 1, {2, 0, 0, 0}, 20, {0x00, 0x04}, DbaseLead(10), {}, 1024},
        {"dBase III", tfDBase3, 512, 1, {2, 0, 0, 0}, 20, {0x00, 0x02}, {}, {0x1A, 0x1A}, 512},
        {"FoxPro 64", tfFoxPro, 64, 8, {0, 0, 0, 9}, 6, {0x00, 0x40}, FoxLead(10), {}, 64},
        {"FoxPro 512", tfFoxPro, 512, 1, {0, 0, 0, 2}, 6, {0x02, 0x00}, FoxLead(10), {}, 512},
        // Blocks that do not divide the header: values still start after it.
        {"FoxPro 100", tfFoxPro, 100, 6, {0, 0, 0, 7}, 6, {0x00, 0x64}, FoxLead(10), {}, 100},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.File("new.memo");
        auto memo = OpenFile(c.format, path, faExclusiveCreate, c.blockSize);
        EXPECT_EQ(memo->BlockLength(), c.blockLength);
        EXPECT_EQ(memo->WriteMemo(0, 0, B("0123456789")), c.firstBlock);
        memo->CloseMemo();

        Bytes file = ReadFileBytes(path);
        size_t start = size_t(c.firstBlock) * size_t(c.blockLength);
        // The last block is written out to its full length, so the file ends on a block boundary.
        // ASSERT is used because the iterator ranges below would run past a shorter file.
        ASSERT_EQ(file.size(), start + size_t(c.blockLength));
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), c.nextFreeAfter);
        EXPECT_EQ(
            Bytes(file.begin() + long(c.lengthOffset), file.begin() + long(c.lengthOffset) + 2),
            c.lengthBytes);
        // The dBase III header is marked by a 3 in byte 16; the other formats are not checked for
        // it.
        if (c.format == tfDBase3) {
            EXPECT_EQ(file[16], 0x03);
        }
        // Expected block: lead, value, end marks if the format has them, then spaces up to the
        // block length.
        Bytes block = Cat(Cat(c.lead, B("0123456789")), c.trailer);
        block.resize(size_t(c.blockLength), ' ');
        EXPECT_EQ(Bytes(file.begin() + long(start), file.end()), block);

        // Reopened without a block size, so the value is found only if the length comes from the
        // header just written.
        auto again = OpenFile(c.format, path, faReadOnly);
        EXPECT_EQ(Read(*again, c.firstBlock), B("0123456789"));
    }
}

TEST(DbfMemoLayout, BlocksNeededAndRewrites) {
    TempDir dir;
    std::string path = dir.File("rewrite.dbt");
    auto memo = OpenFile(tfDBase4, path, faExclusiveCreate, 512);
    // 505 bytes + 8 of lead do not fit one block.
    EXPECT_EQ(memo->WriteMemo(0, 0, Text(505)), 1);
    EXPECT_EQ(memo->GetNextFreeBlock(), 3);
    // A changed value goes to new blocks even when it would fit the old
    // ones, which keep the old value for the record that still points there.
    EXPECT_EQ(memo->WriteMemo(1, 505, Text(400, 1)), 3);
    EXPECT_EQ(memo->GetNextFreeBlock(), 4);
    EXPECT_EQ(Read(*memo, 1), Text(505));
    // 1100 + 8 bytes take three blocks.
    EXPECT_EQ(memo->WriteMemo(3, 400, Text(1100, 2)), 4);
    EXPECT_EQ(memo->GetNextFreeBlock(), 7);
    // An empty value is no value: block 0 and nothing written.
    EXPECT_EQ(memo->WriteMemo(4, 1100, Bytes{}), 0);
    EXPECT_EQ(memo->GetNextFreeBlock(), 7);
    // The exclusive mode holds the header back until a flush.
    memo->FlushAll();
    Bytes flushed = ReadFileBytes(path);
    ASSERT_EQ(flushed.size(), 7u * 512);
    EXPECT_EQ(rtl::GetLE32(flushed.data()), 7u);
    memo->CloseMemo();
    EXPECT_EQ(ReadFileBytes(path), flushed);

    auto again = OpenFile(tfDBase4, path, faReadOnly);
    EXPECT_EQ(Read(*again, 1), Text(505));
    EXPECT_EQ(Read(*again, 3), Text(400, 1));
    EXPECT_EQ(Read(*again, 4), Text(1100, 2));
    for (int32_t block : {0, -1, -100})
        EXPECT_TRUE(Read(*again, block).empty()) << block;
}

// dBase III stores no length, so a value needs room for two 0x1A bytes. 510 + 2 fills one block
// exactly; 511 + 2 needs a second block and puts one mark on each side of the edge, at bytes 1023
// and 1024; 512 puts both marks in the second block.
TEST(DbfMemoLayout, DBase3EndMarksAtBlockEdges) {
    struct Case {
        size_t size;
        int32_t nextFree;
        size_t firstMark; // file offset of the first 0x1A
    } cases[] = {
        {1, 2, 513},    {510, 2, 1022},  {511, 3, 1023},
        {512, 3, 1024}, {1022, 3, 1534}, {1023, 4, 1535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryMemo m(tfDBase3, {}, faMemoryCreate, 512);
        Bytes value = Text(c.size);
        ASSERT_EQ(m.memo->WriteMemo(0, 0, value), 1);
        EXPECT_EQ(m.Read(1), value);
        Bytes file = m.Close();
        // The file size follows from the next free block: for 1023 bytes plus 2 marks, blocks 1 to
        // 3 are used, so the file holds 4 * 512 bytes with the header.
        ASSERT_EQ(file.size(), size_t(c.nextFree) * 512);
        EXPECT_EQ(rtl::GetLE32(file.data()), uint32_t(c.nextFree));
        EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 512 + long(c.size)), value);
        EXPECT_EQ(file[c.firstMark], 0x1A);
        EXPECT_EQ(file[c.firstMark + 1], 0x1A);
        for (size_t i = c.firstMark + 2; i < file.size(); ++i)
            ASSERT_EQ(file[i], ' ') << i;
    }
}

// ------------------------------------------------------- reading bad input

struct ReadCase {
    const char* name;
    TTableFormat format;
    Bytes file;
    int32_t block;
    Bytes expected;
    // What the warning given for the read says; null: the read gives none.
    const char* warning = nullptr;
};

std::vector<ReadCase> BadInputCases() {
    std::vector<ReadCase> cases;
    {
        Bytes f = DbaseHeader(3, 512);
        Put(f, 512, Cat(DbaseLead(5), B("hello")));
        cases.push_back({"block beyond the file", tfDBase4, f, 9, {}, "lies past the end"});
        cases.push_back({"huge block number", tfDBase4, f, INT32_MAX, {}, "lies past the end"});
        cases.push_back({"negative block number", tfDBase4, f, -5, {}});
    }
    {
        Bytes f = DbaseHeader(3, 512);
        Put(f, 512, Cat(DbaseLead(100000), B("only this")));
        cases.push_back({"dBase length larger than the file", tfDBase4, f, 1, B("only this"),
                         "claims a value of 100000 bytes, more than the file holds: the 9"});
        // The length of another writer's value: the text, then zeros to the
        // end of the block, which are not part of it.
        Bytes g = DbaseHeader(3, 512, 1024);
        std::fill(g.begin() + 512, g.end(), 0);
        Put(g, 512, Cat(DbaseLead(0x7FFFFFF0 - 8), B("the text")));
        cases.push_back({"dBase length word 0x7FFFFFF0, zeros after the text", tfDBase4, g, 1,
                         B("the text"), "claims a value of 2147483624 bytes"});
        // Or spaces, then the next value.
        Bytes h = DbaseHeader(3, 512, 1536);
        Put(h, 512, Cat(DbaseLead(0x7FFFFFF0 - 8), B("first")));
        Put(h, 1024, Cat(DbaseLead(6), B("second")));
        cases.push_back({"dBase length past the file ends before the next value", tfDBase4, h, 1,
                         B("first"), "the 5 bytes before the end of the file or the next value"});
    }
    {
        Bytes f = DbaseHeader(3, 512);
        Put(f, 512, {0xFF, 0xFF, 0x08, 0x00, 3, 0, 0, 0, 'x', 'y'});
        cases.push_back({"dBase length word below the lead", tfDBase4, f, 1, {}});
    }
    {
        Bytes f = FoxHeader(9, 64);
        Put(f, 512, Cat(FoxLead(0xFFFFFFFF), B("tail of file")));
        cases.push_back({"FoxPro length larger than the file", tfFoxPro, f, 8, B("tail of file"),
                         "claims a value of 2147483647 bytes"});
        Bytes g = FoxHeader(11, 64, 704);
        std::fill(g.begin() + 512, g.end(), 0);
        Put(g, 512, Cat(FoxLead(0x7FFFFFF0), B("first")));
        Put(g, 640, Cat(FoxLead(6), B("second")));
        cases.push_back({"FoxPro length past the file ends before the next value", tfFoxPro, g, 8,
                         B("first"), "the 5 bytes before"});
    }
    {
        Bytes f = FoxHeader(20, 64);
        Bytes v = Text(300);
        Put(f, 512, Cat(FoxLead(300), v));
        cases.push_back({"FoxPro value over several blocks", tfFoxPro, f, 8, v});
        Bytes cut(f.begin(), f.begin() + 512 + 8 + 100);
        cases.push_back({"FoxPro value cut by the end of the file", tfFoxPro, cut, 8,
                         Bytes(v.begin(), v.begin() + 100), "claims a value of 300 bytes"});
    }
    {
        Bytes f = DbaseHeader(2, 0);
        Put(f, 512, B("no end mark at all"));
        cases.push_back({"dBase III without end marks", tfDBase3, f, 1, B("no end mark at all")});
        Bytes g = DbaseHeader(2, 0);
        Put(g, 512, Cat(B("ends with one mark"), {0x1A}));
        cases.push_back(
            {"0x1A as the last byte of the file", tfDBase3, g, 1, B("ends with one mark")});
        Bytes h = DbaseHeader(2, 0);
        Put(h, 512, Cat(Cat(B("ab"), {0x1A, 0x00}), B("garbage")));
        cases.push_back({"0x1A then zero ends a value", tfDBase3, h, 1, B("ab")});
        Bytes k = DbaseHeader(3, 0);
        Put(k, 512, Cat(Cat(B("a"), {0x1A}), Cat(B("b"), {0x1A, 0x1A})));
        Put(k, 1024, B("next value"));
        cases.push_back(
            {"a lone 0x1A is part of the value", tfDBase3, k, 1, Cat(Cat(B("a"), {0x1A}), B("b"))});
    }
    {
        // Marks split over a block edge, the first block full.
        Bytes f = DbaseHeader(4, 0);
        Bytes v = Text(511);
        Put(f, 512, Cat(v, {0x1A}));
        Put(f, 1024, {0x1A, ' ', ' '});
        Put(f, 1536, B("other"));
        cases.push_back({"marks across a block edge", tfDBase3, f, 1, v});
        Bytes g = DbaseHeader(4, 0);
        Put(g, 512, Cat(v, {0x1A}));
        Put(g, 1024, Cat(B("more"), {0x1A, 0x1A}));
        cases.push_back({"0x1A at a block edge followed by text", tfDBase3, g, 1,
                         Cat(Cat(v, {0x1A}), B("more"))});
    }
    {
        Bytes f = DbaseHeader(3, 512);
        Put(f, 512, Cat(B("dBase III style in a dBase IV file"), {0x1A, 0x1A}));
        cases.push_back({"dBase IV block without the lead", tfDBase4, f, 1,
                         B("dBase III style in a dBase IV file")});
    }
    {
        Bytes f = DbaseHeader(2, 0);
        Put(f, 512, Cat(DbaseLead(7), B("dBase7!")));
        cases.push_back({"dBase VII block length 0 reads with 512", tfDBase7, f, 1, B("dBase7!")});
        Bytes g = FoxHeader(2, 0);
        Put(g, 512, Cat(FoxLead(3), B("fox")));
        cases.push_back({"FoxPro block length 0 reads with 512", tfFoxPro, g, 1, B("fox")});
    }
    {
        Bytes f(100, 0xFF);
        cases.push_back({"file shorter than the header", tfDBase4, f, 1, {}, "lies past the end"});
        cases.push_back({"empty file", tfFoxPro, {}, 1, {}, "lies past the end"});
    }
    {
        // Blocks shorter than the lead: the lead spans two of them.
        Bytes f = FoxHeader(135, 4);
        Put(f, 512, Cat(FoxLead(10), B("tiny block")));
        cases.push_back({"FoxPro blocks of 4 bytes", tfFoxPro, f, 128, B("tiny block")});
    }
    return cases;
}

TEST(DbfMemoRead, BadInputReadsAsFarAsTheFileGoes) {
    TempDir dir;
    for (const auto& c : BadInputCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        auto hear = [&](const std::string& w) { warnings.push_back(w); };
        auto expectWarning = [&] {
            if (c.warning) {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_THAT(warnings[0], HasSubstr(c.warning));
            } else {
                EXPECT_EQ(warnings, std::vector<std::string>{});
            }
            warnings.clear();
        };
        // Exclusive reads take whole values at once, shared reads block by block.
        MemoryMemo m(c.format, c.file);
        m.memo->OnWarning = hear;
        EXPECT_EQ(m.Read(c.block), c.expected);
        expectWarning();
        std::string path = dir.File("bad.memo");
        WriteFileBytes(path, c.file);
        auto memo = OpenFile(c.format, path, faReadOnly);
        memo->OnWarning = hear;
        EXPECT_EQ(Read(*memo, c.block), c.expected);
        expectWarning();
        memo->CloseMemo();
        EXPECT_EQ(ReadFileBytes(path), c.file);
    }
}

TEST(DbfMemoRead, IntoStreams) {
    // The stream overloads of WriteMemo and ReadMemo. The write takes the block by reference and
    // updates it: it goes in as 0, meaning no value yet, and comes out as 512 / 64 = 8.
    MemoryMemo m(tfFoxPro, {}, faMemoryCreate, 64);
    int32_t block = 0;
    rtl::TMemoryStream source(Text(200));
    source.Seek(150); // the whole contents count, not what follows the position
    m.memo->WriteMemo(block, 0, source);
    EXPECT_EQ(block, 8);
    EXPECT_EQ(source.Position(), 200);

    // The destination starts out longer than the value, so the 200 bytes expected show that old
    // contents are cut off and not just overwritten at the front.
    rtl::TMemoryStream dest(Text(1000, 5));
    m.memo->ReadMemo(block, dest);
    EXPECT_EQ(dest.Bytes(), Text(200));
    EXPECT_EQ(dest.Position(), 200);
    // Block 0 stands for no value and has to empty the destination; leaving it alone would keep
    // the previous value in it.
    m.memo->ReadMemo(0, dest);
    EXPECT_EQ(dest.Size(), 0);
}

// ------------------------------------------------------------ block length 0

TEST(DbfMemoHeader, FoxProBlockLengthZeroIsRepairedOnOpen) {
    TempDir dir;
    std::string path = dir.File("zero.fpt");
    Bytes file = FoxHeader(2, 0);
    Put(file, 512, Cat(FoxLead(5), B("value")));
    WriteFileBytes(path, file);

    // A read-only open repairs its copy only.
    auto ro = OpenFile(tfFoxPro, path, faReadOnly);
    EXPECT_EQ(ro->BlockLength(), 512);
    EXPECT_EQ(Read(*ro, 1), B("value"));
    ro->CloseMemo();
    EXPECT_EQ(ReadFileBytes(path), file);
    EXPECT_FALSE(ro->TakeWriteFailure());

    for (TPagedFileAccess mode : {faExclusiveOpen, faSharedOpen}) {
        WriteFileBytes(path, file);
        auto memo = OpenFile(tfFoxPro, path, mode);
        EXPECT_EQ(memo->WriteMemo(0, 0, B("second")), 2);
        memo->CloseMemo();
        Bytes after = ReadFileBytes(path);
        EXPECT_EQ(rtl::GetBE16(after.data() + 6), 512) << int(mode);
        EXPECT_EQ(rtl::GetBE32(after.data()), 3u);
    }
}

// In contrast to FoxPro files, a zero length in a dBase file is not repaired. Reading falls back
// to 512, but a write raises, and the file stays as it was byte for byte even though the mode
// allows writing.
TEST(DbfMemoHeader, DBaseBlockLengthZeroReadsButRefusesWrites) {
    TempDir dir;
    std::string path = dir.File("zero.dbt");
    Bytes file = DbaseHeader(2, 0);
    Put(file, 512, Cat(DbaseLead(5), B("value")));
    WriteFileBytes(path, file);
    for (TTableFormat format : {tfDBase4, tfDBase7}) {
        auto memo = OpenFile(format, path, faExclusiveOpen);
        EXPECT_EQ(Read(*memo, 1), B("value"));
        try {
            memo->WriteMemo(0, 0, B("new"));
            // Reached only if WriteMemo returns. The explicit catch is used because the message is
            // checked too, including the path it has to name.
            ADD_FAILURE() << "no error";
        } catch (const EDbfError& e) {
            EXPECT_THAT(e.what(), HasSubstr("has no block length"));
            EXPECT_THAT(e.what(), HasSubstr(path));
        }
        memo->CloseMemo();
        EXPECT_EQ(ReadFileBytes(path), file);
    }
}

TEST(DbfMemoHeader, NullMemoFileReadsEmptyAndRefusesWrites) {
    TempDir dir;
    std::string path = dir.File("missing.dbt");
    // With false as its second argument, MakeMemoFile gives an object that opens without a file
    // behind it. A table whose memo file is missing can still be read, with empty memos.
    auto memo = MakeMemoFile(tfDBase4, false, nullptr);
    memo->AssignFileName(path);
    memo->SetMode(faSharedOpen);
    memo->OpenMemo();
    EXPECT_TRUE(memo->Opened());
    EXPECT_EQ(memo->BlockLength(), 0);
    EXPECT_TRUE(Read(*memo, 1).empty());
    // Storing an empty value needs no block and is therefore allowed; a value with contents
    // raises, because it would otherwise be lost.
    EXPECT_EQ(memo->WriteMemo(0, 0, Bytes{}), 0);
    try {
        memo->WriteMemo(0, 0, B("x"));
        ADD_FAILURE() << "no error";
    } catch (const EDbfError& e) {
        EXPECT_THAT(e.what(), HasSubstr("is missing"));
    }
    memo->CloseMemo();
    // Neither opening nor the refused write nor closing may create the file.
    EXPECT_FALSE(fs::exists(path));
}

// The header keeps the block length in 16 bits, so 65536 is the first size that can't be stored.
// The size has to be rejected before the file is created, or a failed open would leave an unusable
// file behind.
TEST(DbfMemoHeader, CreateBlockSizeOutOfRange) {
    TempDir dir;
    for (int32_t size : {-1, 65536}) {
        std::string path = dir.File("bad.dbt");
        auto memo = MakeMemoFile(tfDBase4, true, nullptr);
        memo->AssignFileName(path);
        memo->SetMode(faExclusiveCreate);
        memo->SetMemoBlockSize(size);
        EXPECT_THROW(memo->OpenMemo(), EDbfError) << size;
        EXPECT_FALSE(fs::exists(path));
    }
    // 0 picks 512.
    auto memo = OpenFile(tfDBase4, dir.File("zero.dbt"), faExclusiveCreate, 0);
    EXPECT_EQ(memo->BlockLength(), 512);
}

// A memory stream that takes no byte at or beyond `Limit` (a full disk): a
// write across it moves the bytes below and reports the short count.
class TFullStream : public rtl::TMemoryStream {
  public:
    using rtl::TMemoryStream::TMemoryStream;
    int64_t Limit = INT64_MAX;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override {
        int64_t n = std::max<int64_t>(0, std::min(count, Limit - offset));
        return n > 0 ? rtl::TMemoryStream::WriteAt(buffer, n, offset) : 0;
    }
};

// A value whose blocks do not all get written raises EDbfWriteError and
// leaves the memo file byte for byte as it was (its length, its header's
// next free block, the old value), in every layout; the next value that fits
// goes where the failed one would have gone.
TEST(DbfMemoWrite, AFailedValueLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        TTableFormat format;
    };
    const Case cases[] = {{"dBase IV", tfDBase4}, {"dBase III", tfDBase3}, {"FoxPro", tfFoxPro}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFullStream stream;
        auto memo = MakeMemoFile(c.format, true, nullptr);
        memo->SetMode(faMemoryCreate);
        memo->SetMemoBlockSize(512);
        memo->AttachStream(&stream);
        memo->OpenMemo();
        const int32_t kept = memo->WriteMemo(0, 0, B("keep me"));
        memo->FlushAll();
        const Bytes before = stream.Bytes();
        stream.Limit = int64_t(before.size()) + 1000; // room for two blocks, not for six
        EXPECT_THROW(memo->WriteMemo(kept, 7, Text(3000)), EDbfWriteError);
        EXPECT_FALSE(memo->TakeWriteFailure());
        memo->FlushAll();
        EXPECT_EQ(stream.Bytes(), before);
        EXPECT_EQ(Read(*memo, kept), B("keep me"));
        EXPECT_EQ(memo->WriteMemo(kept, 7, B("short")), kept + 1);
        EXPECT_EQ(Read(*memo, kept), B("keep me"));
        EXPECT_EQ(Read(*memo, kept + 1), B("short"));
        memo->CloseMemo();
    }
}

// Shared, the header with the next free block is written as soon as a
// value's blocks are: when it does not get there, the value is refused too
// (the next writer would read the old next free block and give the same
// blocks out again), the file stays as it was, and those blocks go to the
// next value.
TEST(DbfMemoWrite, AHeaderThatDidNotGetThereRefusesTheValue) {
    TempDir dir;
    std::string path = dir.File("shared.dbt");
    OpenFile(tfDBase4, path, faExclusiveCreate, 512)->CloseMemo();
    kt::TFaultDisk disk;
    auto memo = OpenFile(tfDBase4, path, faSharedOpen);
    disk.Arm(kt::fkWrite, 0);
    const int32_t probe = memo->WriteMemo(0, 0, B("probe"));
    const int64_t writes = disk.Counted(); // the header is the last of them
    const Bytes before = ReadFileBytes(path);
    disk.Arm(kt::fkWrite, writes);
    try {
        memo->WriteMemo(0, 0, B("lost"));
        ADD_FAILURE() << "the value was taken";
    } catch (const EDbfWriteError& e) {
        EXPECT_EQ(e.SystemError(), ENOSPC);
    }
    EXPECT_EQ(disk.Failures(), 1);
    EXPECT_FALSE(memo->TakeWriteFailure());
    EXPECT_EQ(ReadFileBytes(path), before);
    disk.Arm(kt::fkWrite, 0);
    EXPECT_EQ(memo->WriteMemo(0, 0, B("next")), probe + 1);
    EXPECT_EQ(Read(*memo, probe + 1), B("next"));
    memo->CloseMemo();
}

// ------------------------------------------------ writing over damaged headers

TEST(DbfMemoWrite, StaleOrDamagedHeaderNeverOverwrites) {
    struct Case {
        const char* name;
        TTableFormat format;
        Bytes file;
        int32_t block, readSize; // the value's current place
        int32_t expectedBlock;
    };
    // Next free block 0 would place the value over the header itself. With 64-byte blocks, the
    // first usable one is 512 / 64 = 8.
    Bytes foxZero = FoxHeader(0, 64);
    // The header names block 2 as free, but "second" lies there. The file is filled up to 1536
    // bytes, three whole blocks, so the next value belongs in block 3.
    Bytes dbaseStale = DbaseHeader(2, 512);
    Put(dbaseStale, 512, Cat(DbaseLead(5), B("first")));
    Put(dbaseStale, 1024, Cat(DbaseLead(6), B("second")));
    dbaseStale.resize(1536, ' ');
    // Both rewrites would stay in place if only sizes counted: 60 + 8 bytes take two 64-byte
    // blocks and 500 + 8 take one 512-byte block, enough for "fresh" with its lead. They must move
    // because of where the blocks lie: byte 64 is in the header, and block 40 starts at byte 20480
    // of a 1536-byte file.
    const Case cases[] = {
        // Block 1 of 64-byte blocks lies inside the header.
        {"next free block 0 with short blocks", tfFoxPro, foxZero, 0, 0, 8},
        {"next free block inside the file", tfDBase4, dbaseStale, 0, 0, 3},
        {"rewrite at a block inside the header", tfFoxPro, foxZero, 1, 60, 8},
        {"rewrite beyond the file", tfDBase4, dbaseStale, 40, 500, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryMemo m(c.format, c.file);
        EXPECT_EQ(m.memo->WriteMemo(c.block, c.readSize, B("fresh")), c.expectedBlock);
        EXPECT_EQ(m.Read(c.expectedBlock), B("fresh"));
        Bytes after = m.Close();
        // Everything that was there is still there (the header apart from its
        // next free block).
        ASSERT_GE(after.size(), c.file.size());
        // Starts at byte 4 because the write updates the next free block in bytes 0 to 3.
        EXPECT_TRUE(std::equal(c.file.begin() + 4, c.file.end(), after.begin() + 4));
    }
}

TEST(DbfMemoWrite, BeyondFourGigabytesIsRefused) {
    // Block 0xFFFFFF00 of 512 bytes would start about 2 TB into the file. The write has to be
    // refused before any byte changes, which the comparison after closing checks.
    Bytes file = DbaseHeader(0xFFFFFF00u, 512);
    MemoryMemo m(tfDBase4, file);
    try {
        m.memo->WriteMemo(0, 0, B("x"));
        ADD_FAILURE() << "no error";
    } catch (const EDbfError& e) {
        EXPECT_THAT(e.what(), HasSubstr("would exceed 4 GB"));
    }
    EXPECT_EQ(m.Close(), file);
}

TEST(DbfMemoWrite, AFileOpenedReadOnlyRaisesAndStaysAsItWas) {
    TempDir dir;
    std::string path = dir.File("ro.dbt");
    WriteFileBytes(path, DbaseHeader(1, 512));
    auto memo = OpenFile(tfDBase4, path, faReadOnly);
    EXPECT_THROW(memo->WriteMemo(0, 0, B("cannot")), EDbfWriteError);
    memo->CloseMemo();
    EXPECT_EQ(ReadFileBytes(path), DbaseHeader(1, 512));
}

// What check reports of the values records point to: a block inside the
// header or past the end, a length word claiming more than the file holds.
TEST(DbfMemoVerify, FindsPointersAndLengthsTheFileDoesNotHold) {
    Bytes file = DbaseHeader(4, 512);
    Put(file, 512, Cat(DbaseLead(5), B("whole")));
    file.resize(1024, ' ');
    Put(file, 1024, Cat(DbaseLead(60000), B("cut short")));
    file.resize(1536, ' ');
    MemoryMemo m(tfDBase4, file);
    struct Case {
        int32_t block;
        const char* fault; // empty: sound
    } cases[] = {
        {1, ""},
        {2, "the value at block 2 claims 60000 bytes, the memo file holds 504 of them"},
        {3, "block 3 lies past the end of the memo file (1536 bytes)"},
        {0x7FFFFFFF, "block 2147483647 lies past the end of the memo file (1536 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.memo->VerifyValue(c.block), c.fault) << c.block;
    MemoryMemo fox(tfFoxPro, FoxHeader(8, 64));
    EXPECT_EQ(fox.memo->VerifyValue(2), "block 2 lies inside the memo file's header");
}

// ------------------------------------------------------------------ sharing

TEST(DbfMemoShare, ConcurrentAppendsGetDistinctBlocks) {
    TempDir dir;
    std::string path = dir.File("shared.fpt");
    // Creates the file and closes it at once, so both shared objects start from the same empty
    // memo file.
    OpenFile(tfFoxPro, path, faExclusiveCreate, 64)->CloseMemo();
    auto a = OpenFile(tfFoxPro, path, faSharedOpen);
    auto b = OpenFile(tfFoxPro, path, faSharedOpen);
    std::vector<std::pair<int32_t, Bytes>> written;
    for (int i = 0; i < 6; ++i) {
        // The two objects take turns, so each one's view of the header is out of date when it
        // writes. Working from a remembered next free block, it would overwrite the other's value.
        TMemoFile& writer = i % 2 ? *b : *a;
        Bytes v = Text(size_t(30 + 50 * i), i);
        written.emplace_back(writer.WriteMemo(0, 0, v), v);
    }
    for (const auto& [block, value] : written) {
        EXPECT_EQ(Read(*a, block), value) << block;
        EXPECT_EQ(Read(*b, block), value) << block;
    }
    a->CloseMemo();
    b->CloseMemo();
    auto c = OpenFile(tfFoxPro, path, faReadOnly);
    for (const auto& [block, value] : written)
        EXPECT_EQ(Read(*c, block), value) << block;
    int32_t last = written.back().first;
    // The last value has 280 bytes: 8 + 280 rounded up to 64-byte blocks makes 5. The values start
    // at blocks 8, 9, 11, 14, 17 and 21, so the next free one is 26.
    EXPECT_EQ(c->GetNextFreeBlock(), last + int32_t((8 + written.back().second.size() + 63) / 64));
    c->CloseMemo();

    // Blocks another program reserved beyond the end of the file are respected.
    auto d = OpenFile(tfFoxPro, path, faSharedOpen);
    // The change comes after d was opened, so d has to read the header again for its write. Block
    // 500 lies far past the end of the file and is still used as it stands.
    PatchNextFree(path, 500, true);
    EXPECT_EQ(d->WriteMemo(0, 0, B("after the reserved blocks")), 500);
}

TEST(DbfMemoShare, ExclusivePhaseSeesEarlierAppendsOfOthers) {
    TempDir dir;
    std::string path = dir.File("phase.dbt");
    OpenFile(tfDBase4, path, faExclusiveCreate, 512)->CloseMemo();
    // a is opened before the other writes happen, so the header it saw at that time still names
    // block 1 as free.
    auto a = OpenFile(tfDBase4, path, faSharedOpen);
    int32_t other;
    {
        auto b = OpenFile(tfDBase4, path, faSharedOpen);
        other = b->WriteMemo(0, 0, Text(700));
    }
    // ... and another program reserved blocks up to 40.
    PatchNextFree(path, 40, false);
    // Exclusive mode works with a cached header, which has to be loaded afresh on entry. With the
    // old one, the value would land on block 1, over the 700 bytes written by b.
    a->BeginExclusive();
    ASSERT_EQ(a->GetMode(), faExclusiveOpen);
    int32_t mine = a->WriteMemo(0, 0, Text(100, 1));
    EXPECT_EQ(mine, 40);
    // Returning to shared mode has to write the cached header and data out; both values are then
    // read through the shared path.
    a->FinishExclusive();
    EXPECT_EQ(a->GetMode(), faSharedOpen);
    EXPECT_EQ(Read(*a, other), Text(700));
    EXPECT_EQ(Read(*a, mine), Text(100, 1));
}

TEST(DbfMemoShare, NewObjectJoinsTheOwnersExclusivePhase) {
    TempDir dir;
    std::string path = dir.File("owner.dbf");
    WriteFileBytes(path, Bytes(32, 0));
    TPagedFile owner;
    owner.AssignFileName(path);
    owner.SetMode(faSharedOpen);
    owner.Open();
    // The table file enters its exclusive phase before the memo object exists and remembers shared
    // as the mode to go back to.
    owner.BeginExclusive();
    ASSERT_EQ(owner.GetExclusiveReturn(), faSharedOpen);

    // The memo object gets the owner by pointer, so the owner is declared first and outlives it.
    TDbaseMemoFile memo(&owner);
    memo.SetTableFormat(tfDBase4);
    memo.AssignFileName(dir.File("owner.dbt"));
    // The mode copied here is the exclusive one. BeginExclusive is not called on the memo itself,
    // so FinishExclusive can return to shared only if the mode to go back to was taken over from
    // the owner.
    memo.SetMode(owner.GetMode());
    // There is no owner.dbt yet and the mode is not a creating one, so this setting is what lets
    // OpenMemo make the file.
    memo.SetAutoCreate(true);
    memo.SetMemoBlockSize(512);
    memo.OpenMemo();
    EXPECT_EQ(memo.WriteMemo(0, 0, B("v")), 1);
    memo.FinishExclusive();
    EXPECT_EQ(memo.GetMode(), faSharedOpen);
    EXPECT_EQ(Read(memo, 1), B("v"));
}

// The exclusive modes read a value with a lead in two parts (its first
// block, then the rest straight into the value) and a dBase III value ahead
// of its blocks; the shared mode block by block. Values around the block
// edges, each followed by the next, read back whole in every mode.
TEST(DbfMemoRead, ValuesAroundBlockEdgesReadWholeInEveryMode) {
    TempDir dir;
    for (TTableFormat format : {tfDBase3, tfDBase4, tfFoxPro})
        for (int32_t bl : {64, 512}) {
            SCOPED_TRACE(testing::Message() << "format " << int(format) << ", blocks of " << bl);
            const size_t lead = format == tfDBase3 ? 0 : 8;
            std::vector<Bytes> values;
            for (size_t n :
                 {size_t(1), bl - lead - 1, bl - lead, bl - lead + 1, size_t(2 * bl), size_t(5000)})
                values.push_back(Text(n, int(values.size())));
            const std::string path = dir.File("edges.memo");
            std::vector<int32_t> blocks;
            {
                auto m = OpenFile(format, path, faExclusiveCreate, bl);
                for (const Bytes& v : values)
                    blocks.push_back(m->WriteMemo(0, 0, v));
                m->CloseMemo();
            }
            for (TPagedFileAccess mode : {faExclusiveOpen, faSharedOpen}) {
                auto m = OpenFile(format, path, mode, bl);
                for (size_t i = 0; i < values.size(); ++i) {
                    Bytes got;
                    m->ReadMemo(blocks[i], got);
                    EXPECT_EQ(got, values[i]) << "value " << i << " in mode " << int(mode);
                }
            }
            MemoryMemo mem(format, ReadFileBytes(path), faMemoryOpen, bl);
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_EQ(mem.Read(blocks[i]), values[i]) << "value " << i << " in memory";
        }
}

TEST(DbfMemoShare, AllModesWriteTheSameBytes) {
    // The exclusive and memory modes cache the header and transfer whole
    // values; by close their files equal those of the shared mode.
    auto script = [](TMemoFile& m) {
        int32_t a = m.WriteMemo(0, 0, Text(10));
        int32_t b = m.WriteMemo(0, 0, Text(505, 1));
        m.WriteMemo(b, 505, Text(300, 2));
        m.WriteMemo(a, 10, Text(2000, 3));
        m.WriteMemo(0, 0, Text(511, 4));
    };
    TempDir dir;
    for (TTableFormat format : {tfDBase3, tfDBase4, tfFoxPro}) {
        SCOPED_TRACE(int(format));
        std::vector<Bytes> results;
        for (TPagedFileAccess mode : {faSharedCreate, faExclusiveCreate}) {
            // Both modes use the same name; the creating open has to replace the earlier file
            // completely, or its longer or different contents would show in the comparison.
            std::string path = dir.File("modes.memo");
            auto m = OpenFile(format, path, mode, 64);
            script(*m);
            m->CloseMemo();
            results.push_back(ReadFileBytes(path));
        }
        MemoryMemo mem(format, {}, faMemoryCreate, 64);
        script(*mem.memo);
        results.push_back(mem.Close());
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(results[0], results[2]);
    }
}

// -------------------------------------------------- files of other programs

// Memo block numbers of the live records of a table, all blob fields in field
// order (10-character numbers, or 4-byte little-endian ones).
std::vector<int32_t> MemoBlocksOf(const std::string& dbf) {
    Bytes d = ReadFileBytes(dbf);
    uint32_t count = rtl::GetLE32(d.data() + 4);
    uint16_t headerLength = rtl::GetLE16(d.data() + 8), recordLength = rtl::GetLE16(d.data() + 10);
    struct Field {
        size_t offset, length;
    };
    std::vector<Field> memos;
    // Byte 0 of a record is the deletion flag, so the first field starts at 1.
    size_t offset = 1;
    // Field descriptors are 32 bytes each, from byte 32 up to the 0x0D terminator: type at byte
    // 11, length at byte 16. Other field types aren't collected, but their lengths still move the
    // offset.
    for (size_t p = 32; p + 32 <= headerLength && d[p] != 0x0D; p += 32) {
        char type = char(d[p + 11]);
        size_t length = d[p + 16];
        if (type == 'M' || type == 'G' || type == 'B') memos.push_back({offset, length});
        offset += length;
    }
    std::vector<int32_t> blocks;
    for (uint32_t r = 0; r < count; ++r) {
        const uint8_t* rec = d.data() + headerLength + size_t(r) * recordLength;
        // An asterisk marks a deleted record. It is left out because the expected totals count
        // live records only.
        if (rec[0] == '*') continue;
        for (const auto& f : memos) {
            if (f.length == 4)
                blocks.push_back(int32_t(rtl::GetLE32(rec + f.offset)));
            else
                blocks.push_back(
                    ParseIntText(reinterpret_cast<const char*>(rec + f.offset), int(f.length), 0));
        }
    }
    return blocks;
}

// The memo values of table dbase_f5 (its .dbf is not kept here).
const std::vector<int32_t> kF5Blocks = {
    8,   52,  55,  68,  70,  87,  90,  91,  217, 218, 220, 222, 223, 225, 227, 228, 229, 231,
    233, 234, 239, 240, 241, 242, 244, 247, 250, 251, 252, 253, 254, 255, 256, 257, 258, 259,
    260, 261, 262, 263, 264, 265, 266, 268, 270, 272, 276, 277, 280, 281, 282, 283, 284, 285,
    288, 289, 292, 296, 298, 299, 301, 303, 305, 307, 308, 310, 316, 317, 324, 327, 328, 334,
    344, 347, 348, 349, 350, 353, 354, 355, 356, 357, 359, 360, 370, 372, 376, 377, 379, 383,
    384, 387, 388, 389, 390, 391, 392, 393, 394, 395, 396, 397, 398, 399, 400, 401, 402, 403,
    404, 405, 407, 409, 414, 415, 417, 419, 421, 424, 425, 426, 427, 428, 430, 436, 437, 443,
    444, 446, 447, 448, 449, 450, 451, 452, 454, 455, 456, 457, 458, 459, 460, 461, 462, 463,
    464, 465, 466, 467, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479, 480, 481,
    482, 483, 484, 485, 486, 487, 488, 489, 490, 491, 492, 493, 495, 497, 501, 506, 508, 509,
    512, 513, 517, 522, 525, 526, 528, 530, 532, 533, 534, 535, 538, 539, 540, 541, 542, 543,
    545, 546, 547, 548, 549, 552, 553, 555, 556, 559, 560, 561, 565};

// Expected header numbers and totals for one fixture. Count, byte total and hash sum together
// catch a missing, shortened or altered value without keeping the values here.
struct ForeignFile {
    const char* memo;
    TTableFormat format;
    const char* dbf; // null: kF5Blocks
    int32_t blockLength, nextFree;
    // Over the values of all live records, as an independent reader gives them:
    size_t values, bytes;
    // Adding the hashes modulo 2^64 makes the result independent of the order in which the values
    // are read.
    uint64_t hashSum; // sum of the FNV-1a hashes of the values
};

const ForeignFile kForeign[] = {
    {"dbase_83.dbt", tfDBase3, "dbase_83.dbf", 512, 79, 67, 24754, 0xb1b02c40010a602full},
    {"dbase_8b.dbt", tfDBase4, "dbase_8b.dbf", 512, 10, 9, 98, 0x64d3f93ce6b320cfull},
    {"dbase_30.fpt", tfFoxPro, "dbase_30.dbf", 64, 730, 303, 33909, 0x7bf5f3f9291ad251ull},
    {"dbase_f5.fpt", tfFoxPro, nullptr, 64, 566, 211, 27470, 0x300954cc70a20ae6ull},
    {"test.dbt", tfDBase3, "test.dbf", 512, 4, 2, 59, 0x217ee2b52181042cull},
    {"afox5.FPT", tfFoxPro, "afox5.dbf", 64, 12, 4, 46, 0x09358a0ba827c3f6ull},
};

TEST(DbfMemoForeign, AllValuesMatchAnIndependentReader) {
    for (const auto& f : kForeign) {
        SCOPED_TRACE(f.memo);
        std::vector<int32_t> blocks = f.dbf ? MemoBlocksOf(Fixture(f.dbf)) : kF5Blocks;
        // The same file goes through the file-based read path and, as a memory stream, through the
        // other one. Each value must be equal in both before it is counted.
        auto shared = OpenFile(f.format, Fixture(f.memo), faReadOnly);
        MemoryMemo memory(f.format, ReadFileBytes(Fixture(f.memo)));
        EXPECT_EQ(shared->BlockLength(), f.blockLength);
        EXPECT_EQ(shared->GetNextFreeBlock(), f.nextFree);
        size_t values = 0, bytes = 0;
        uint64_t hashSum = 0;
        for (int32_t block : blocks) {
            // A block number of 0 means the record has no memo, so it does not count as a value.
            if (block <= 0) continue;
            Bytes v = Read(*shared, block);
            ASSERT_EQ(memory.Read(block), v) << block;
            ++values;
            bytes += v.size();
            hashSum += Fnv(v);
        }
        EXPECT_EQ(values, f.values);
        EXPECT_EQ(bytes, f.bytes);
        EXPECT_EQ(hashSum, f.hashSum);
    }
}

// A .dbt another writer gave the FoxPro layout is told by its header and the
// file's length; no memo file in the dBase layout is taken for one, not even
// one whose header holds leftovers at bytes 6 and 7 (test.dbt).
TEST(DbfMemoForeign, FoxProLayoutToldFromTheDBaseLayouts) {
    for (const auto& f : kForeign)
        for (TTableFormat dbase : {tfDBase3, tfDBase4, tfDBase7}) {
            if (f.format != tfFoxPro && f.format != dbase) continue;
            SCOPED_TRACE(std::string(f.memo) + " as format " + std::to_string(int(dbase)));
            auto memo = OpenFile(dbase, Fixture(f.memo), faReadOnly);
            EXPECT_EQ(memo->HasFoxProLayout(), f.format == tfFoxPro);
        }
    // The header alone does not decide: a file longer than its next free
    // block says, or ending before the block that precedes it, is not one.
    TempDir dir;
    for (size_t size : {size_t(512 + 64 * 4 + 1), size_t(512)}) {
        Bytes file = FoxHeader(12, 64, size);
        const std::string path = dir.File("x.dbt");
        WriteFileBytes(path, file);
        EXPECT_FALSE(OpenFile(tfDBase4, path, faReadOnly)->HasFoxProLayout()) << size;
    }
}

// Spot checks with readable text: when the hash sums differ, these show what actually came back.
// An empty tail compares equal for any value, so the short rows rely on length and head.
TEST(DbfMemoForeign, SelectedValues) {
    struct Case {
        const char* memo;
        TTableFormat format;
        int32_t block;
        size_t length;
        std::string head, tail;
    } cases[] = {
        // The end marks lie in the value's second block.
        {"dbase_83.dbt", tfDBase3, 1, 524,
         "Our Original assortment...a little taste of heaven for everyone.  Let us\r\nselect",
         "Chocolate Hazelnut,\r\nGrand Orange, Plum Squares, Milk chocolate squares, and Raspberry "
         "Blanc."},
        {"dbase_83.dbt", tfDBase3, 3, 1268, "Gift wrap you don't have to do\x85Petits fours",
         "Available in gift boxed assortments"},
        {"dbase_8b.dbt", tfDBase4, 1, 12, "First memo\r\n", ""},
        {"dbase_8b.dbt", tfDBase4, 9, 11, "Nineth memo", ""},
        {"dbase_30.fpt", tfFoxPro, 542, 2780, "Invasion of Luzon\r\nNaval Historical Center\r\n",
         "325,000 tons of enemy shipping sunk.\r\n"},
        {"dbase_f5.fpt", tfFoxPro, 91, 8036, "Testament, notari miquel ribas.\r\n",
         "fortuny i valls de 20 anys, casats.\r\n"},
        {"test.dbt", tfDBase3, 1, 32, "This is a memo for record no one", ""},
        // The value of the deleted record is still there.
        {"test.dbt", tfDBase3, 2, 27, "This is a memo for record 2", ""},
        {"afox5.FPT", tfFoxPro, 8, 11, "first desc.", ""},
        {"afox5.FPT", tfFoxPro, 11, 12, "second mess.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.memo) + " block " + std::to_string(c.block));
        auto memo = OpenFile(c.format, Fixture(c.memo), faReadOnly);
        Bytes v = Read(*memo, c.block);
        std::string s(v.begin(), v.end());
        EXPECT_EQ(s.size(), c.length);
        EXPECT_EQ(s.substr(0, c.head.size()), c.head);
        // Sizes are unsigned: for a value shorter than the tail the subtraction would wrap, and
        // substr would throw instead of letting the length check report the failure.
        if (s.size() >= c.tail.size()) {
            EXPECT_EQ(s.substr(s.size() - c.tail.size()), c.tail);
        }
    }
}

// Works on a copy, so the fixtures stay unchanged. The values are read before the append and
// compared afterwards, in separate objects, so the comparison can't be met from memory.
TEST(DbfMemoForeign, AppendingKeepsExistingValues) {
    TempDir dir;
    for (const auto& f : kForeign) {
        SCOPED_TRACE(f.memo);
        std::string path = dir.File(f.memo);
        fs::copy_file(Fixture(f.memo), path, fs::copy_options::overwrite_existing);
        std::vector<int32_t> blocks = f.dbf ? MemoBlocksOf(Fixture(f.dbf)) : kF5Blocks;
        std::vector<Bytes> before;
        {
            auto memo = OpenFile(f.format, path, faReadOnly);
            for (int32_t block : blocks)
                before.push_back(Read(*memo, block));
        }
        int32_t added;
        {
            // The inner block ends the object's life before the file is opened again, so the new
            // value and the cached header have to be in the file by then.
            auto memo = OpenFile(f.format, path, faExclusiveOpen);
            added = memo->WriteMemo(0, 0, Text(1500));
        }
        // The last block of these files may be cut short; the new value starts after it.
        Bytes original = ReadFileBytes(Fixture(f.memo));
        // The larger of the header's next free block and the file size rounded up to whole blocks.
        // A file of 1600 bytes with 512-byte blocks, for example, gives (1600 + 511) / 512 = 4,
        // even if its header said 3.
        EXPECT_EQ(added,
                  std::max<int32_t>(
                      f.nextFree, int32_t((original.size() + f.blockLength - 1) / f.blockLength)));
        auto memo = OpenFile(f.format, path, faReadOnly);
        for (size_t i = 0; i < blocks.size(); ++i)
            ASSERT_EQ(Read(*memo, blocks[i]), before[i]) << i;
        EXPECT_EQ(Read(*memo, added), Text(1500));
    }
}

// An independent reader reads what this one writes: a table with one memo
// field is put together here and dumped by the external tool when it is
// installed.
TEST(DbfMemoForeign, IndependentReaderReadsOurFiles) {
    const char* tool = "/usr/bin/dbf_dump";
    if (!fs::exists(tool)) GTEST_SKIP() << "no independent reader installed";
    struct Case {
        const char* name;
        TTableFormat format;
        uint8_t version;
        const char* memoExt;
        int32_t blockSize;
    } cases[] = {
        {"dBase III", tfDBase3, 0x83, ".dbt", 512},
        {"dBase IV", tfDBase4, 0x8B, ".dbt", 512},
        {"FoxPro", tfFoxPro, 0xF5, ".fpt", 64},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 510 bytes plus two marks fill a dBase III block exactly, and 512 bytes push both marks
        // into the second block. The empty value checks that block 0 becomes a blank field, and
        // the last one has line breaks and needs several blocks.
        std::vector<Bytes> values = {B("short"), Text(510), Text(512, 2), Bytes{},
                                     Cat(B("line one\r\nline two\r\n"), Text(1500, 3))};
        // That reader looks for the two end marks inside one block only, so a
        // dBase III value whose marks straddle a block edge is left out.
        if (c.format != tfDBase3) values.push_back(Text(511, 1));
        // Table and memo share this base name because the tool is given only the .dbf path and has
        // to find the memo file from it. The version byte keeps the names apart: 0x83 gives t131.
        std::string base = dir.File(std::string("t") + std::to_string(c.version));
        std::vector<int32_t> blocks;
        {
            // The object must be gone before the tool runs, since the exclusive mode may still
            // hold the header back until it closes.
            auto memo = OpenFile(c.format, base + c.memoExt, faExclusiveCreate, c.blockSize);
            for (const auto& v : values)
                blocks.push_back(memo->WriteMemo(0, 0, v));
        }
        // Header, one M(10) descriptor, terminator, records, end mark.
        Bytes dbf(32, 0);
        dbf[0] = c.version;
        dbf[1] = 124;
        dbf[2] = 1;
        dbf[3] = 1;
        rtl::PutLE32(dbf.data() + 4, uint32_t(values.size()));
        // Header length: 32 bytes of table header, one 32-byte descriptor and the terminator. The
        // record length below is 11, one flag byte and the 10-character block number.
        rtl::PutLE16(dbf.data() + 8, 32 + 32 + 1);
        rtl::PutLE16(dbf.data() + 10, 11);
        Bytes field(32, 0);
        std::copy_n("NOTE", 4, field.begin());
        field[11] = 'M';
        field[16] = 10;
        dbf = Cat(dbf, field);
        dbf.push_back(0x0D);
        for (int32_t block : blocks) {
            // Ten characters and the terminating zero. Block 1 becomes nine spaces and a 1, while
            // an empty value becomes ten spaces. Only the ten characters go into the record, after
            // a space that marks it as live.
            char text[11];
            if (block > 0)
                std::snprintf(text, sizeof text, "%10d", block);
            else
                std::snprintf(text, sizeof text, "%10s", "");
            dbf.push_back(' ');
            dbf.insert(dbf.end(), text, text + 10);
        }
        dbf.push_back(0x1A);
        WriteFileBytes(base + ".dbf", dbf);

        std::string out = base + ".out";
        // The separator is in single quotes because the shell would otherwise take << as a
        // redirection. The paths are quoted as well.
        std::string cmd = std::string(tool) + " --rs '<<RS>>' '" + base + ".dbf' > '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        Bytes dump = ReadFileBytes(out);
        Bytes expected;
        // The separator follows every value, the empty one too, so a skipped or merged record
        // changes the output even where the value has no bytes.
        for (const auto& v : values)
            expected = Cat(Cat(expected, v), B("<<RS>>"));
        EXPECT_EQ(std::string(dump.begin(), dump.end()),
                  std::string(expected.begin(), expected.end()));
    }
}

} // namespace
