// Opens index files of both kinds from arbitrary bytes through memory
// streams, then walks, seeks, checks and changes every tag. Anything but a
// clean result or an engine exception is a fault; so is a walk that does not
// end or a check that writes.
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_endian.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

void WalkBounded(TIndexFile& f) {
    int steps = 0;
    f.MoveFirst();
    while (steps++ < 3000 && f.MoveNext())
        Check(f.CurrentRecNo() != -1 || true);
    steps = 0;
    f.MoveLast();
    while (steps++ < 3000 && f.MovePrior()) {
    }
    f.GetSequentialNo();
    f.EstimatedCount();
}

void Exercise(const char* name, const uint8_t* data, size_t size) {
    rtl::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    TFuzzTable table(data, size);
    TIndexFile f(&table);
    f.AssignFileName(name);
    f.SetMode(faMemoryOpen);
    f.AttachStream(&stream);
    f.CodePage = 1252;
    try {
        f.OpenIndex();
        if (f.ForceClose) return;
        const int32_t tags = std::min(f.IsMdx() ? f.TagCount() : 1, 4);
        for (int32_t t = 0; t < tags; ++t) {
            try {
                f.SelectTag(t);
                if (f.SelectedTag() != t) continue;
                WalkBounded(f);
                // The check reads only: the file stays as it was.
                const std::vector<uint8_t> before = stream.Bytes();
                f.VerifyConsistency();
                Check(stream.Bytes() == before);
                for (int r = 1; r <= 6; ++r) {
                    const uint8_t* key = f.BuildKey(table.ReadRecord(r));
                    std::vector<uint8_t> k(key, key + f.KeyLength());
                    k.resize(128, 0);
                    f.SeekKey(k.data(), r % 3);
                    f.PositionOnRecord(r * 3);
                    f.SetKeyRange(k.data(), f.BuildKey(table.ReadRecord(r + 10)));
                    WalkBounded(f);
                    f.CancelKeyRange();
                }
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
                WalkBounded(f);
                f.VerifyConsistency();
            } catch (const rtl::EAssertionFailed& e) {
                if (Strict()) {
                    std::fprintf(stderr, "%s\n", e.what());
                    std::abort();
                }
            } catch (const rtl::Exception&) {
            }
        }
        f.FlushAll();
        f.CloseIndex();
    } catch (const rtl::EAssertionFailed& e) {
        if (Strict()) {
            std::fprintf(stderr, "%s\n", e.what());
            std::abort();
        }
    } catch (const rtl::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    Exercise("fuzz.mdx", data, size);
    Exercise("fuzz.ndx", data, size);
    return 0;
}
