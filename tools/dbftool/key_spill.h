// Finding keys that repeat among the lines of one input without holding the
// input: each key is kept as a short entry (its key space, the key bytes,
// its line), entries are sorted in memory in batches and each sorted batch
// is written to a spill file in the temporary folder; the batches are then
// merged, and equal keys of one space meet side by side.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbftool {

class KeySpill {
  public:
    // `memoryLimit`: bytes of entries held before a batch is written out.
    explicit KeySpill(size_t memoryLimit = size_t(8) << 20);
    ~KeySpill();
    KeySpill(const KeySpill&) = delete;
    KeySpill& operator=(const KeySpill&) = delete;

    // Keys of one space have one length (that of their tag's keys).
    void Add(uint32_t space, std::string_view key, long line);

    // A key given on two lines: the later line, the first line that gave it,
    // and the space.
    struct Repeat {
        uint32_t Space = 0;
        long Line = 0;
        long FirstLine = 0;
    };
    // The repeat that an input read line by line meets first: the least
    // (line, rank of its space) among the second lines of every repeated key.
    // `rank(space)` orders the checks of one line. Raises Failure when the
    // spill file cannot be written or read back.
    template <class Rank> std::optional<Repeat> FirstRepeat(Rank rank) {
        std::optional<Repeat> best;
        Merge([&](const Repeat& r) {
            if (!best || r.Line < best->Line ||
                (r.Line == best->Line && rank(r.Space) < rank(best->Space)))
                best = r;
        });
        return best;
    }
    // Batches written to the spill file so far (0: all in memory).
    size_t SpilledBatches() const { return Runs.size(); }

  private:
    struct Run {
        int64_t Offset = 0;
        int64_t Size = 0;
    };
    void SpillBatch();
    void SortBatch();
    void Merge(const std::function<void(const Repeat&)>& visit);

    size_t Limit;
    // Entries laid end to end: [length u16][space u32 BE][key][line u64 BE].
    std::vector<uint8_t> Batch;
    std::vector<uint32_t> Offsets;
    std::vector<Run> Runs;
    std::FILE* Spill = nullptr;
    int64_t SpillSize = 0;
};

} // namespace dbftool
