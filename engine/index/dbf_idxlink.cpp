// The link between an index file and the table file it indexes: keys come
// from the table's expression parser, records are read into a buffer of the
// link's own (never the table's OldRecord, which an edit in progress holds).
#include "engine/index/dbf_idxfile.h"

#include "engine/expr/dbf_parser.h"
#include "engine/files/dbf_lang.h"

#include <cstring>

namespace dbf {

namespace {

// Adapts the expression parser to the interface the index uses for its keys. It holds the parser
// by value, so each instance keeps its own expression and record number.
class TParserKey : public TIndexKeyParser {
  public:
    explicit TParserKey(TDbfFile* table) : Parser(table) {}
    void PrepareExpression(const std::string& text) override { Parser.PrepareExpression(text); }
    std::string ExpressionText() const override { return Parser.ExpressionText(); }
    TValueKind ValueType() const override { return Parser.ValueType(); }
    int32_t ValueLength() const override { return Parser.ValueLength(); }
    // The key is a view: Data is the parser's own pointer and nothing is copied, so it must be
    // used while that memory still holds the value. Length follows from the value type, and Blank
    // is set here for dates alone.
    TKeyValue EvaluateRecord(const uint8_t* record) override {
        const char* r = Parser.EvaluateRecord(record);
        TKeyValue v;
        v.Data = reinterpret_cast<const uint8_t*>(r);
        switch (Parser.ValueType()) {
        // A computed "AB" gets length 2, while a raw field 10 wide gets 10 whatever it holds,
        // since strlen would run on into the bytes after it.
        case vkString:
            // A single raw field is not zero-terminated: its length is the field's.
            v.Length =
                Parser.IsComputed() ? static_cast<int32_t>(std::strlen(r)) : Parser.ValueLength();
            break;
        case vkInteger:
            v.Length = 4;
            break;
        case vkBoolean:
            v.Length = 1;
            break;
        case vkDateTime:
            v.Length = 8;
            v.Blank = IsBlankDate(rtl::GetLEDouble(v.Data));
            break;
        default:
            v.Length = 8;
            break;
        }
        return v;
    }

    // EvaluateRecord receives only the record's bytes, so the number has to be handed over
    // separately.
    void SetRecordNumber(int32_t recNo) override { Parser.RecordNumber = recNo; }
    bool HasFixedLength() const override { return Parser.HasFixedLength(); }

  private:
    TDbfParser Parser;
};

class TTableFileLink : public TIndexTableLink {
  public:
    explicit TTableFileLink(TDbfFile* table) : Table(table) {}
    // A missing table throws here, while the other methods fall back to neutral answers such as 0,
    // faNone or nullptr.
    std::unique_ptr<TIndexKeyParser> CreateKeyParser() override {
        if (!Table) throw EDbfError("Index key expressions need a table.", TDbfErrorCode::Usage);
        return std::make_unique<TParserKey>(Table);
    }
    TTableFormat TableFormat() const override { return Table ? Table->TableFormat() : tfDBase4; }
    uint8_t TableLanguageId() const override {
        if (!Table) return 0;
        // For this format the id is looked up from the language name; a lookup that throws yields
        // 0, the same as having no table.
        if (Table->TableFormat() == tfDBase7) {
            try {
                return LanguageIdFromName(Table->LanguageName());
            } catch (const rtl::Exception&) {
                return 0;
            }
        }
        return Table->HeaderLanguageId();
    }
    void RequireExclusive() const override {
        if (Table) Table->RequireExclusive();
    }
    TPagedFileAccess ExclusiveReturn() const override {
        return Table ? Table->GetExclusiveReturn() : faNone;
    }
    int32_t RecordCount() override { return Table ? Table->RecordCount() : 0; }
    // Records count from 1. The result points into Buffer, so the next call overwrites it or, if
    // the size grows, may move it.
    const uint8_t* ReadRecord(int32_t n) override {
        if (!Table || n < 1 || !Table->PageExists(n)) return nullptr;
        Buffer.resize(static_cast<size_t>(Table->RecordSize()));
        return Table->ReadRecord(n, Buffer.data()) ? Buffer.data() : nullptr;
    }
    // Fills the caller's vector and leaves Buffer alone, so a pointer from ReadRecord stays valid.
    // When the read itself fails, out has already been resized.
    bool CopyRecord(int32_t n, std::vector<uint8_t>& out) override {
        if (!Table || n < 1 || !Table->PageExists(n)) return false;
        out.resize(static_cast<size_t>(Table->RecordSize()));
        return Table->ReadRecord(n, out.data());
    }

  private:
    // Not owned and may be null; otherwise it must outlive the link.
    TDbfFile* Table;
    std::vector<uint8_t> Buffer;
};

} // namespace

std::unique_ptr<TIndexTableLink> MakeTableFileLink(TDbfFile* table) {
    return std::make_unique<TTableFileLink>(table);
}

} // namespace dbf
