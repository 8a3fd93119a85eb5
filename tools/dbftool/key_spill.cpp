/*
 * Packs each space, key and line into a byte string whose memcmp order is the wanted order, then
 * finds repeated keys by sorting. Add fills a batch in memory; when the limit would be passed,
 * SpillBatch sorts it and appends it to a single temporary file as one run. Merge walks the sorted
 * batch directly if nothing was spilled, otherwise it spills the rest and merges the runs through
 * a heap of RunReaders. Both ways end in the same grouping step.
 */
#include "tools/dbftool/key_spill.h"

#include "tools/dbftool/dbftool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>

#include <stdlib.h> // mkstemp
#include <unistd.h>

namespace dbftool {

namespace {

constexpr size_t kLineBytes = 8;

uint16_t EntryLength(const uint8_t* p) {
    uint16_t n;
    std::memcpy(&n, p, 2);
    return n;
}

// Entries compare by their bytes: the space first (big-endian), then the
// key (of one length within a space), then the line (big-endian).
bool EntryLess(const uint8_t* a, const uint8_t* b) {
    const uint16_t la = EntryLength(a), lb = EntryLength(b);
    const int c = std::memcmp(a + 2, b + 2, std::min(la, lb));
    return c < 0 || (c == 0 && la < lb);
}

// Both lengths count the line, so dropping the last 8 bytes compares space and key alone: for a
// 2-byte key the length is 4 + 2 + 8 = 14 and 6 bytes are compared.
bool SameKey(const uint8_t* a, const uint8_t* b) {
    const uint16_t la = EntryLength(a), lb = EntryLength(b);
    return la == lb && std::memcmp(a + 2, b + 2, la - kLineBytes) == 0;
}

long EntryLine(const uint8_t* p) {
    const uint8_t* q = p + 2 + EntryLength(p) - kLineBytes;
    uint64_t v = 0;
    for (size_t i = 0; i < kLineBytes; ++i)
        v = v << 8 | q[i];
    return static_cast<long>(v);
}

uint32_t EntrySpace(const uint8_t* p) {
    return uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
}

// The reason comes from errno, so call this before anything else can change it.
[[noreturn]] void SpillFailed() {
    throw Failure(std::string("Cannot use a temporary file to check the keys: ") +
                  std::strerror(errno));
}

// Reads one sorted batch back from the spill file, a window at a time.
class RunReader {
  public:
    RunReader(int fd, int64_t offset, int64_t size) : Fd(fd), Next(offset), End(offset + size) {}
    // The current entry (valid until Advance); null at the end.
    const uint8_t* Current() {
        // Refills when the window's end cuts the length or the body of the entry at At. While the
        // entry is complete, repeated calls leave the buffer alone.
        if (At + 2 > Buffer.size() || At + 2 + EntryLength(Buffer.data() + At) > Buffer.size())
            Fill();
        return At < Buffer.size() ? Buffer.data() + At : nullptr;
    }
    void Advance() { At += 2 + EntryLength(Buffer.data() + At); }

  private:
    void Fill() {
        // What stays is the start of a cut entry; the next bytes are appended behind it, so the
        // entry becomes contiguous.
        Buffer.erase(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(At));
        At = 0;
        const size_t want = static_cast<size_t>(std::min<int64_t>(End - Next, 64 * 1024));
        if (want == 0) return;
        const size_t have = Buffer.size();
        Buffer.resize(have + want);
        size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(Fd, Buffer.data() + have + got, want - got,
                                static_cast<off_t>(Next + static_cast<int64_t>(got)));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // An early end of file leaves errno untouched, so a reason is set for SpillFailed.
                if (r == 0) errno = EIO;
                SpillFailed();
            }
            got += static_cast<size_t>(r);
        }
        Next += static_cast<int64_t>(want);
    }
    int Fd;
    int64_t Next, End;
    std::vector<uint8_t> Buffer;
    size_t At = 0;
};

} // namespace

KeySpill::KeySpill(size_t memoryLimit) : Limit(memoryLimit) {}

KeySpill::~KeySpill() {
    if (Spill) std::fclose(Spill);
}

void KeySpill::Add(uint32_t space, std::string_view key, long line) {
    const size_t length = 4 + key.size() + kLineBytes;
    // With a limit of 40 and 16-byte entries, two fit (32) and the third (48) spills them first.
    // An entry larger than the limit still goes into an empty batch, alone.
    if (Batch.size() + 2 + length > Limit && !Offsets.empty()) SpillBatch();
    const size_t at = Batch.size();
    Offsets.push_back(static_cast<uint32_t>(at));
    Batch.resize(at + 2 + length);
    uint8_t* p = Batch.data() + at;
    const uint16_t n = static_cast<uint16_t>(length);
    std::memcpy(p, &n, 2);
    // Highest byte first, so that memcmp orders spaces as numbers: 255 (00 00 00 FF) comes before
    // 256 (00 00 01 00).
    for (int i = 0; i < 4; ++i)
        p[2 + i] = static_cast<uint8_t>(space >> (24 - 8 * i));
    std::memcpy(p + 6, key.data(), key.size());
    const uint64_t v = static_cast<uint64_t>(line);
    for (size_t i = 0; i < kLineBytes; ++i)
        p[6 + key.size() + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

void KeySpill::SortBatch() {
    const uint8_t* base = Batch.data();
    std::sort(Offsets.begin(), Offsets.end(),
              [base](uint32_t a, uint32_t b) { return EntryLess(base + a, base + b); });
}

void KeySpill::SpillBatch() {
    if (!Spill) {
        // In the temporary folder, gone with the process whatever happens.
        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/dbftool-keys-XXXXXX";
        // mkstemp writes the real name into path, which the unlink then uses.
        const int fd = ::mkstemp(path.data());
        if (fd < 0) SpillFailed();
        ::unlink(path.c_str());
        Spill = ::fdopen(fd, "w+b");
        if (!Spill) {
            ::close(fd);
            SpillFailed();
        }
    }
    SortBatch();
    Run run{SpillSize, 0};
    // Sorting moved only the offsets, not the entries, so the run gets its order from following
    // them here.
    for (uint32_t o : Offsets) {
        const size_t n = 2 + EntryLength(Batch.data() + o);
        if (std::fwrite(Batch.data() + o, 1, n, Spill) != n) SpillFailed();
        run.Size += static_cast<int64_t>(n);
    }
    SpillSize += run.Size;
    Runs.push_back(run);
    Batch.clear();
    Offsets.clear();
}

void KeySpill::Merge(const std::function<void(const Repeat&)>& visit) {
    // Within a group of equal keys the lines ascend: the second entry is the
    // line that repeats the first.
    std::vector<uint8_t> group;
    bool second = false;
    auto take = [&](const uint8_t* e) {
        if (!group.empty() && SameKey(group.data(), e)) {
            if (!second) visit({EntrySpace(e), EntryLine(e), EntryLine(group.data())});
            second = true;
            return;
        }
        // A copy, because the reader's buffer behind e may shift at the next Advance.
        group.assign(e, e + 2 + EntryLength(e));
        second = false;
    };
    if (Runs.empty()) {
        SortBatch();
        for (uint32_t o : Offsets)
            take(Batch.data() + o);
        return;
    }
    if (!Offsets.empty()) SpillBatch();
    // The readers use pread on the descriptor, which does not see bytes still in the stdio buffer.
    if (std::fflush(Spill) != 0) SpillFailed();
    std::vector<RunReader> readers;
    readers.reserve(Runs.size());
    for (const Run& r : Runs)
        readers.emplace_back(::fileno(Spill), r.Offset, r.Size);
    // The queue keeps its greatest element on top, so the comparison is reversed to bring up the
    // smallest entry.
    auto later = [&](size_t a, size_t b) {
        return EntryLess(readers[b].Current(), readers[a].Current());
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
    for (size_t i = 0; i < readers.size(); ++i)
        if (readers[i].Current()) heads.push(i);
    while (!heads.empty()) {
        const size_t i = heads.top();
        // Popped before Advance, since the heap's order rests on the current entries. A reader at
        // its end is not pushed back, so the comparison never gets a null.
        heads.pop();
        take(readers[i].Current());
        readers[i].Advance();
        if (readers[i].Current()) heads.push(i);
    }
}

} // namespace dbftool
