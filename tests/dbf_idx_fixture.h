// Test support for the index engine: an in-memory table whose key
// expressions are single field names, and helpers that drive an index file
// the way the table file does (append, edit, delete, recall).
#pragma once

#include "engine/files/dbf_str.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/rtl/rtl_classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace idxtest {

using namespace dbf;

// Field kinds: 'C' text, 'I' int32, 'L' int64, 'F' double, 'D' day number, 'B' logical.
struct TField {
    // Must be upper case and without blanks, since PrepareExpression folds the expression that way
    // before comparing.
    std::string Name;
    char Kind;
    // Counted from the deletion flag at byte 0, so the first field starts at 1.
    int Offset;
    int Size;
};

// PrepareExpression must succeed before EvaluateRecord, which uses Field unchecked. ValueType and
// ValueLength still answer without a field, with vkUnknown and 0.
class TFakeParser : public TIndexKeyParser {
  public:
    explicit TFakeParser(const std::vector<TField>* fields) : Fields(fields) {}
    void PrepareExpression(const std::string& text) override {
        std::string name;
        for (char c : text)
            if (c != ' ') name += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // Cleared first, so that an unknown name does not leave the field of an earlier expression
        // in force.
        Field = nullptr;
        for (const TField& f : *Fields)
            if (f.Name == name) Field = &f;
        if (!Field) throw EDbfError(rtl::Format(STRING_INDEX_BASED_ON_UNKNOWN_FIELD, text));
        // Of the fields in TFakeTable this refuses WIDE, whose 120 bytes are over the limit.
        if (Field->Kind == 'C' && Field->Size > 100)
            throw EDbfError(rtl::Format(STRING_INDEX_EXPR_TOO_LONG, text, Field->Size));
        Text = text;
    }
    std::string ExpressionText() const override { return Text; }
    TValueKind ValueType() const override {
        if (!Field) return vkUnknown;
        switch (Field->Kind) {
        case 'C':
            return vkString;
        case 'I':
            return vkInteger;
        case 'L':
            return vkLargeInt;
        case 'F':
            return vkFloat;
        case 'D':
            return vkDateTime;
        default:
            return vkBoolean;
        }
    }
    int32_t ValueLength() const override {
        if (!Field) return 0;
        switch (Field->Kind) {
        case 'C':
            return Field->Size;
        case 'I':
            return 4;
        case 'B':
            return 1;
        default:
            return 8;
        }
    }
    TKeyValue EvaluateRecord(const uint8_t* record) override {
        ++Evaluations;
        return {record + Field->Offset, ValueLength()};
    }
    int Evaluations = 0;

  private:
    const std::vector<TField>* Fields;
    const TField* Field = nullptr;
    std::string Text;
};

// Rows are records of 164 bytes: the deletion flag at 0, NAME at 1, NUM at 11, BIG at 15, VAL at
// 23, DAY at 31, FLAG at 39, CODE at 40 and WIDE from 44 to the end.
class TFakeTable : public TIndexTableLink {
  public:
    TFakeTable() {
        // Blank, Make and the tests repeat these offsets as plain numbers, so a field that moves
        // has to be moved there too.
        Fields = {{"NAME", 'C', 1, 10}, {"NUM", 'I', 11, 4},   {"BIG", 'L', 15, 8},
                  {"VAL", 'F', 23, 8},  {"DAY", 'D', 31, 8},   {"FLAG", 'B', 39, 1},
                  {"CODE", 'C', 40, 4}, {"WIDE", 'C', 44, 120}};
        RecordSize = 164;
    }
    std::unique_ptr<TIndexKeyParser> CreateKeyParser() override {
        // The parser keeps a pointer to this table's Fields, so the table must stay in place while
        // the parser is in use.
        return std::make_unique<TFakeParser>(&Fields);
    }
    TTableFormat TableFormat() const override { return Format; }
    uint8_t TableLanguageId() const override { return LanguageId; }
    void RequireExclusive() const override {
        if (Shared) throw EDbfError(STRING_NEED_EXCLUSIVE_ACCESS);
    }
    int32_t RecordCount() override { return static_cast<int32_t>(Rows.size()); }
    const uint8_t* ReadRecord(int32_t n) override {
        // Record numbers start at 1; 0 and numbers past the last row give null.
        if (n < 1 || n > RecordCount()) return nullptr;
        return Rows[size_t(n - 1)].data();
    }

    std::vector<uint8_t> Blank() const {
        std::vector<uint8_t> r(size_t(RecordSize), 0);
        r[0] = ' ';
        std::memset(r.data() + 1, ' ', 10);
        std::memset(r.data() + 40, ' ', 4);
        std::memset(r.data() + 44, ' ', 120);
        return r;
    }
    static void SetText(std::vector<uint8_t>& r, int offset, int size, const std::string& s) {
        // Blanks fill what a short text leaves over; a text longer than the field is cut to its
        // size.
        std::memset(r.data() + offset, ' ', size_t(size));
        std::memcpy(r.data() + offset, s.data(), std::min<size_t>(s.size(), size_t(size)));
    }
    // A record with NAME = name, NUM = num, BIG = num * 1000, VAL = num / 4, DAY = num.
    std::vector<uint8_t> Make(const std::string& name, int32_t num) const {
        std::vector<uint8_t> r = Blank();
        SetText(r, 1, 10, name);
        rtl::PutLE32(r.data() + 11, static_cast<uint32_t>(num));
        // Widened before the product, so a num of 3000000 gives 3000000000 instead of overflowing
        // 32 bits.
        rtl::PutLE64(r.data() + 15, static_cast<uint64_t>(int64_t(num) * 1000));
        rtl::PutLEDouble(r.data() + 23, num / 4.0);
        rtl::PutLEDouble(r.data() + 31, double(num));
        // Names that agree in their first four characters share a CODE: name0001 and name0002 both
        // give "name".
        SetText(r, 40, 4, name.substr(0, std::min<size_t>(4, name.size())));
        return r;
    }

    std::vector<TField> Fields;
    int RecordSize;
    std::vector<std::vector<uint8_t>> Rows;
    TTableFormat Format = tfDBase4;
    uint8_t LanguageId = 0;
    bool Shared = false;
};

// A temporary folder removed at the end of the test.
class TTempDir {
  public:
    TTempDir() {
        std::string tmpl = ::testing::TempDir() + "idxXXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a
        // zero byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        char* p = mkdtemp(buf.data());
        Path = p ? p : ::testing::TempDir();
    }
    ~TTempDir() {
        // With an error code, a failed removal is reported in ec instead of being thrown out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    std::string File(const std::string& name) const { return Path + "/" + name; }
    std::string Path;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    // On failure ASSERT_NE returns from the function, which is why the result type has to be void.
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Drives an index file like the table file does.
class TDriver {
  public:
    // Holds references only. TIndexEnv::Reopen replaces the index file object, so a driver has to
    // be taken anew after it.
    TDriver(TFakeTable& t, TIndexFile& f) : Table(t), File(f) {}
    int32_t Append(std::vector<uint8_t> r) {
        const int32_t n = Table.RecordCount() + 1;
        // Checked before the row is added, so a refused record leaves both table and index as they
        // were.
        if (File.InsertWouldViolate(r.data())) File.RaiseKeyViolation(n, r.data());
        Table.Rows.push_back(r);
        try {
            File.InsertRecordKeys(n, r.data());
        } catch (...) {
            // The row went in before its keys, so it is taken out again on failure; otherwise the
            // next Append would get a number one too high.
            Table.Rows.pop_back();
            throw;
        }
        return n;
    }
    void Edit(int32_t n, std::vector<uint8_t> r) {
        std::vector<uint8_t> old = Table.Rows[size_t(n - 1)];
        // The keys change before the row does: if this throws, the table still holds the old
        // record.
        File.UpdateRecordKeys(n, old.data(), r.data());
        Table.Rows[size_t(n - 1)] = r;
    }
    void Delete(int32_t n) {
        std::vector<uint8_t> r = Table.Rows[size_t(n - 1)];
        r[0] = '*';
        // At this point the table's row is still unmarked; Edit then stores the marked copy.
        File.RemoveDeletedRecordKeys(n, r.data());
        Edit(n, r);
    }
    void Recall(int32_t n) {
        std::vector<uint8_t> r = Table.Rows[size_t(n - 1)];
        r[0] = ' ';
        Edit(n, r);
    }
    TFakeTable& Table;
    TIndexFile& File;
};

// Record numbers of the selected tag in key order.
inline std::vector<int32_t> Walk(TIndexFile& f) {
    std::vector<int32_t> out;
    f.MoveFirst();
    while (f.MoveNext())
        out.push_back(f.CurrentRecNo());
    return out;
}

inline std::vector<int32_t> WalkBack(TIndexFile& f) {
    std::vector<int32_t> out;
    f.MoveLast();
    while (f.MovePrior())
        out.push_back(f.CurrentRecNo());
    return out;
}

// An index file over a fake table, in its own temporary folder.
struct TIndexEnv {
    explicit TIndexEnv(const std::string& name = "t.mdx",
                       TPagedFileAccess mode = faExclusiveCreate) {
        Path = Dir.File(name);
        Open(mode);
    }
    void Open(TPagedFileAccess mode) {
        // The assignment destroys an earlier index object before OpenIndex below touches the path
        // again.
        File = std::make_unique<TIndexFile>(&Table);
        File->AssignFileName(Path);
        File->SetMode(mode);
        File->CodePage = CodePage;
        File->OpenIndex();
    }
    void Reopen(TPagedFileAccess mode = faExclusiveOpen) {
        File->CloseIndex();
        Open(mode);
    }
    TDriver Driver() { return TDriver(Table, *File); }
    // Read by Open, so a change takes effect at the next Open or Reopen.
    int CodePage = 1252;
    // Members are destroyed in reverse order: the index file goes first, then the table it points
    // to, and the folder last.
    TTempDir Dir;
    TFakeTable Table;
    std::string Path;
    std::unique_ptr<TIndexFile> File;
};

// The faults VerifyConsistency reports, one per line (empty when none).
inline std::string Faults(TIndexFile& f) {
    std::string out;
    for (const std::string& s : f.VerifyConsistency())
        out += s + "\n";
    return out;
}

inline std::vector<uint8_t> KeyOf(TIndexFile& f, const std::vector<uint8_t>& record) {
    const uint8_t* k = f.BuildKey(record.data());
    return std::vector<uint8_t>(k, k + f.KeyLength());
}

} // namespace idxtest
