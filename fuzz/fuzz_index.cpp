// Opens index files of both kinds from arbitrary bytes through memory
// streams, then walks, seeks, checks and changes every tag; then opens the
// same bytes from a file in the shared read-only mode, whose walks find their
// entry again by key before every step, and walks, seeks and checks there.
// Anything but a clean result or an engine exception is a fault; so is a
// walk that does not end (one that passes more entries than twice what the
// file could hold) or a check or a read-only use that writes.
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_endian.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace dbf;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// With KARDILOG_FUZZ_STRICT set, an internal assertion counts as a fault too:
// damaged input should meet a clear damage error first.
bool Strict() {
    return std::getenv("KARDILOG_FUZZ_STRICT") != nullptr;
}

// Records: 0 deletion flag, 1 NAME (10 characters), 11 NUM (double), 19 DAY (double).
constexpr int kRecordSize = 27;

class TFuzzKey : public TIndexKeyParser {
  public:
    void PrepareExpression(const std::string& text) override {
        Text = text;
        std::string up;
        for (char c : text)
            up += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        Kind = up.find("NUM") != std::string::npos   ? vkFloat
               : up.find("DAY") != std::string::npos ? vkDateTime
                                                     : vkString;
    }
    std::string ExpressionText() const override { return Text; }
    TValueKind ValueType() const override { return Kind; }
    int32_t ValueLength() const override { return Kind == vkString ? 10 : 8; }
    TKeyValue EvaluateRecord(const uint8_t* record) override {
        if (Kind == vkString) return {record + 1, 10};
        return {record + (Kind == vkFloat ? 11 : 19), 8};
    }

  private:
    std::string Text;
    TValueKind Kind = vkString;
};

class TFuzzTable : public TIndexTableLink {
  public:
    explicit TFuzzTable(const uint8_t* data, size_t size) {
        for (int i = 0; i < 40; ++i) {
            std::vector<uint8_t> r(kRecordSize, ' ');
            for (int k = 0; k < 4; ++k)
                r[size_t(1 + k)] =
                    size ? uint8_t('a' + data[(i * 5 + k) % size] % 6) : uint8_t('a');
            rtl::PutLEDouble(r.data() + 11, double((i * 37) % 23) - 5);
            rtl::PutLEDouble(r.data() + 19, 36000.0 + (i * 13) % 17);
            if (i % 9 == 4) r[0] = '*';
            Rows.push_back(r);
        }
    }
    std::unique_ptr<TIndexKeyParser> CreateKeyParser() override {
        return std::make_unique<TFuzzKey>();
    }
    TTableFormat TableFormat() const override { return tfDBase4; }
    uint8_t TableLanguageId() const override { return 0; }
    void RequireExclusive() const override {}
    int32_t RecordCount() override { return static_cast<int32_t>(Rows.size()); }
    const uint8_t* ReadRecord(int32_t n) override {
        if (n < 1 || n > RecordCount()) return nullptr;
        return Rows[size_t(n - 1)].data();
    }
    std::vector<std::vector<uint8_t>> Rows;
};

// Walks both ways; `size` gives the file's length now.
void WalkBounded(TIndexFile& f, const std::function<int64_t()>& size) {
    const int64_t bound = size() / std::max<int32_t>(f.EntrySize(), 1) * 2;
    int64_t steps = 0;
    f.MoveFirst();
    while (f.MoveNext())
        Check(++steps <= bound);
    steps = 0;
    f.MoveLast();
    while (f.MovePrior())
        Check(++steps <= bound);
    f.GetSequentialNo();
    f.EstimatedCount();
}

// Seeks, positions and ranges over the selected tag, each followed by walks.
void SeekAround(TIndexFile& f, TFuzzTable& table, const std::function<int64_t()>& size) {
    for (int r = 1; r <= 6; ++r) {
        const uint8_t* key = f.BuildKey(table.ReadRecord(r));
        std::vector<uint8_t> k(key, key + f.KeyLength());
        k.resize(128, 0);
        f.SeekKey(k.data(), r % 3);
        f.PositionOnRecord(r * 3);
        f.SetKeyRange(k.data(), f.BuildKey(table.ReadRecord(r + 10)));
        WalkBounded(f, size);
        f.CancelKeyRange();
    }
}

[[noreturn]] void AssertionFault(const rtl::EAssertionFailed& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
}

void Exercise(const char* name, const uint8_t* data, size_t size) {
    rtl::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    TFuzzTable table(data, size);

    TIndexFile f(&table);
    f.AssignFileName(name);
    f.SetMode(faMemoryOpen);
    f.AttachStream(&stream);
    f.CodePage = 1252;
    // Pages kept in the cache count as written: the file is as long as the
    // engine knows it.
    const std::function<int64_t()> length = [&] {
        return std::max<int64_t>(stream.Size(), f.KnownSize());
    };
    try {
        f.OpenIndex();
        if (f.ForceClose) return;
        const int32_t tags = std::min(f.IsMdx() ? f.TagCount() : 1, 4);
        for (int32_t t = 0; t < tags; ++t) {
            try {
                f.SelectTag(t);
                if (f.SelectedTag() != t) continue;
                WalkBounded(f, length);
                // The check reads only: the file stays as it was.
                const std::vector<uint8_t> before = stream.Bytes();
                f.VerifyConsistency();
                Check(stream.Bytes() == before);
                SeekAround(f, table, length);
                // Writing only where the file does not ask for megabytes.
                if (stream.Size() > (1 << 20)) continue;
                for (int32_t r = 1; r <= table.RecordCount(); ++r) {
                    try {
                        if (!f.InsertWouldViolate(table.ReadRecord(r)))
                            f.InsertRecordKeys(r, table.ReadRecord(r));
                    } catch (const EDbfError&) {
                    }
                }
                for (int32_t r = 1; r <= table.RecordCount(); r += 3) {
                    std::vector<uint8_t> now = table.Rows[size_t(r - 1)];
                    now[1] = 'z';
                    f.UpdateRecordKeys(r, table.ReadRecord(r), now.data());
                    f.DeleteRecordKeys(r, now.data());
                }
                WalkBounded(f, length);
                f.VerifyConsistency();
                // Filled again from the records, at once and one by one: the
                // same entries in the same order, or the same key violation.
                auto refill = [&](bool atOnce, std::vector<int32_t>& order) -> std::string {
                    f.ResetTag();
                    f.SetUpdateSelectedOnly(true);
                    std::string error;
                    try {
                        if (atOnce) {
                            f.BulkInsertRecordKeys(table.RecordCount(),
                                                   [&](int32_t n) { return table.ReadRecord(n); });
                        } else {
                            for (int32_t n = 1; n <= table.RecordCount(); ++n)
                                f.InsertRecordKeys(n, table.ReadRecord(n));
                        }
                    } catch (const EDbfError& e) {
                        error = e.what();
                    }
                    f.SetUpdateSelectedOnly(false);
                    f.MoveFirst();
                    while (f.MoveNext() && order.size() <= size_t(table.RecordCount()))
                        order.push_back(f.CurrentRecNo());
                    return error;
                };
                std::vector<int32_t> atOnce, oneByOne;
                const std::string e1 = refill(true, atOnce);
                const std::string e2 = refill(false, oneByOne);
                Check(e1 == e2);
                if (e1.empty()) Check(atOnce == oneByOne);
            } catch (const rtl::EAssertionFailed& e) {
                if (Strict()) AssertionFault(e);
            } catch (const rtl::Exception&) {
            }
        }
        f.FlushAll();
        f.CloseIndex();
    } catch (const rtl::EAssertionFailed& e) {
        if (Strict()) AssertionFault(e);
    } catch (const rtl::Exception&) {
    }
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// The shared read-only mode, from a file: walks re-find their entry by key
// before every step, so damage that misleads searches meets them.
void ExerciseShared(const char* name, const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fuzz_indexXXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    const std::string path = dir + "/" + name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::function<int64_t()> fileSize = [&] { return static_cast<int64_t>(size); };
    TFuzzTable table(data, size);
    {
        TIndexFile f(&table);
        f.AssignFileName(path);
        f.SetMode(faReadOnly);
        f.CodePage = 1252;
        try {
            f.OpenIndex();
            if (f.ForceClose) return;
            const int32_t tags = std::min(f.IsMdx() ? f.TagCount() : 1, 4);
            for (int32_t t = 0; t < tags; ++t) {
                try {
                    f.SelectTag(t);
                    if (f.SelectedTag() != t) continue;
                    WalkBounded(f, fileSize);
                    SeekAround(f, table, fileSize);
                    f.VerifyConsistency();
                } catch (const rtl::EAssertionFailed& e) {
                    if (Strict()) AssertionFault(e);
                } catch (const rtl::Exception&) {
                }
            }
            f.CloseIndex();
        } catch (const rtl::EAssertionFailed& e) {
            if (Strict()) AssertionFault(e);
        } catch (const rtl::Exception&) {
        }
    }
    // Nothing of a read-only use reaches the file.
    Check(FileBytes(path) == std::vector<uint8_t>(data, data + size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    Exercise("fuzz.mdx", data, size);
    Exercise("fuzz.ndx", data, size);
    ExerciseShared("fuzz.mdx", data, size);
    ExerciseShared("fuzz.ndx", data, size);
    return 0;
}
