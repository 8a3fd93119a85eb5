// TDbfParser: the expression parser over the records of a table file, used for
// index keys, filter conditions and the master-detail link.
//
// Identifiers name fields of the table; each field used gets a field variable
// that reads the field from the record buffer given to EvaluateRecord. An
// expression that is exactly one field name is not compiled: its value is
// taken straight from the field. The string comparison words follow two
// options (IgnoreCase, PrefixMatch), and string fields are taken either as the
// raw record bytes (RawFieldText, index keys) or as text without trailing
// blanks in the system ANSI code page (filters).
//
// Contracts:
//  - TableFile is not owned and must outlive the parser's use of it; it must
//    be set before PrepareExpression and EvaluateRecord.
//  - PrepareExpression raises EParserException (syntax, arguments, nesting,
//    results too long to evaluate), rtl::EConvertError (number constants) or
//    EDbfError (unknown field, field type that cannot be used, result longer
//    than 100 bytes); afterwards ExpressionText() is empty.
//  - EvaluateRecord reads only the fields the expression names; the address it
//    returns stays valid until the next EvaluateRecord or preparation. For a
//    single raw character field the address lies inside the caller's record
//    buffer and exactly ValueLength() bytes belong to the value; otherwise a
//    text is zero-terminated and a number is stored in its kind's layout
//    (dbf_prsdef.h). A division by zero raises EParserException.
//  - Once its buffers have met the longest values, EvaluateRecord allocates
//    nothing (comparisons of texts beyond printable ASCII ask the platform's
//    collation, which may).
#pragma once

#include "engine/expr/dbf_prscore.h"
#include "engine/files/dbf_dbffile.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbf {

// One table field coupled with one expression variable; holds the storage the
// variable reads.
class TFieldVar {
  public:
    TFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile);
    TFieldVar(const TFieldVar&) = delete;
    TFieldVar& operator=(const TFieldVar&) = delete;
    virtual ~TFieldVar() = default;

    virtual void* ValueAddress() = 0;
    virtual TValueKind FieldKind() const = 0;
    virtual void LoadFromRecord(const uint8_t* buffer) = 0;

    const TDbfFieldDef* const FieldDef;
    TDbfFile* const TableFile;
    const std::string FieldName;
    // The variable word defined for the field, owned by the parser's word list.
    TExprWord* Variable = nullptr;
};

class TStringFieldVar : public TFieldVar {
  public:
    using TFieldVar::TFieldVar;
    void* ValueAddress() override { return &Text; }
    TValueKind FieldKind() const override { return vkString; }
    char* Text = nullptr;
};

// Points into the record buffer: the bytes are not copied.
class TRawStringFieldVar : public TStringFieldVar {
  public:
    using TStringFieldVar::TStringFieldVar;
    void LoadFromRecord(const uint8_t* buffer) override;
};

// A copy without trailing blanks, translated from the table's code page to the
// system ANSI code page.
class TAnsiStringFieldVar : public TStringFieldVar {
  public:
    TAnsiStringFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile);
    void LoadFromRecord(const uint8_t* buffer) override;

    // When set, receives the length of the text at every load (the variable
    // then copies exactly that many bytes instead of measuring the text).
    int32_t* LengthRef = nullptr;

  private:
    std::vector<char> Block;
    int FromCodePage = 0;
    int ToCodePage = 0;
    // Byte-for-byte translation, used between two single-byte code pages whose
    // text needs no composition (otherwise TranslateCodePage does the work).
    std::array<uint8_t, 256> Table{};
    bool Translate = false;
    bool UseTable = false;
    bool AsciiKept = false; // the table maps every ASCII byte to itself
};

class TFloatFieldVar : public TFieldVar {
  public:
    TFloatFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile);
    void* ValueAddress() override { return &Value; }
    TValueKind FieldKind() const override { return vkFloat; }
    void LoadFromRecord(const uint8_t* buffer) override { Load(buffer); }
    // LoadFromRecord without the virtual call. Number text in its common form
    // is read here at once; any other text (an exponent, more digits, a blank
    // field) and binary forms go to the codec, which gives the same value for
    // the common form.
    void Load(const uint8_t* buffer) {
        if (NumberText &&
            ReadPlainDecimal(reinterpret_cast<const char*>(buffer) + FieldDef->RecordOffset,
                             FieldDef->Size(), Value, FieldDef->Precision()))
            return;
        LoadFromCodec(buffer);
    }
    double Value = 0;

  private:
    void LoadFromCodec(const uint8_t* buffer);
    const bool NumberText; // a field holding the number as text (N, F)
};

class TIntegerFieldVar : public TFieldVar {
  public:
    TIntegerFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile);
    void* ValueAddress() override { return &Value; }
    TValueKind FieldKind() const override { return vkInteger; }
    void LoadFromRecord(const uint8_t* buffer) override;
    int32_t Value = 0;

  private:
    bool NumberText; // a field holding the number as text (N, F)
};

class TLargeIntFieldVar : public TFieldVar {
  public:
    using TFieldVar::TFieldVar;
    void* ValueAddress() override { return &Value; }
    TValueKind FieldKind() const override { return vkLargeInt; }
    void LoadFromRecord(const uint8_t* buffer) override;
    int64_t Value = 0;
};

class TDateTimeFieldVar : public TFieldVar {
  public:
    using TFieldVar::TFieldVar;
    void* ValueAddress() override { return &Value; }
    TValueKind FieldKind() const override { return vkDateTime; }
    void LoadFromRecord(const uint8_t* buffer) override;
    double Value = 0; // day number; kBlankDate for a blank field
};

class TBooleanFieldVar : public TFieldVar {
  public:
    using TFieldVar::TFieldVar;
    void* ValueAddress() override { return &Value; }
    TValueKind FieldKind() const override { return vkBoolean; }
    void LoadFromRecord(const uint8_t* buffer) override;
    uint8_t Value = 0;
};

class TDbfParser : public TCustomExpressionParser {
  public:
    explicit TDbfParser(TDbfFile* tableFile);
    ~TDbfParser() override;

    void RebuildWordList() override;
    // Defines the field variable of `name`; EDbfError when the table has no
    // such field or its type cannot be used.
    void ResolveUnknownWord(const std::string& name) override;
    std::string ExpressionText() const override { return ExpressionText_; }
    TValueKind ValueType() const override;
    // Drops the steps, the field variables and the text (not ValueLength,
    // IsComputed or SingleFieldType).
    void ResetExpression() override;

    virtual void PrepareExpression(const std::string& text);
    virtual const char* EvaluateRecord(const uint8_t* buffer);

    // Prepares `text` the way a table's filter is prepared: string fields as
    // text without trailing blanks (RawFieldText false), `=` accepting `*`
    // patterns on its right unless `exact`, case ignored only with
    // `ignoreCase`. A condition has ValueType() vkBoolean.
    void PrepareFilter(const std::string& text, bool ignoreCase, bool exact);
    // Whether the record passes the prepared filter: the first byte of the
    // result. A filter comparing one number field with a number constant
    // (N < 10000, 2.5 >= F) is judged here without running the steps: the
    // field variable loads the value as the steps would see it and the same
    // relation is taken in double precision, so the answer is the steps' own.
    bool EvaluateFilter(const uint8_t* buffer) {
        if (Direct.Var) return DirectCompare(buffer);
        return EvaluateRecord(buffer)[0] != 0;
    }
    // Whether the prepared expression is judged by EvaluateFilter's direct form.
    bool HasDirectCompare() const { return Direct.Var != nullptr; }

    // Byte length of the result: the key length of a character index.
    int32_t ValueLength() const { return ValueLength_; }
    // For a text result: whether every record gives a text of the same length
    // (ValueLength). Not so when a width, start or count comes from a field
    // (STR(N, W), SUBSTR(A, N, 2)) or a field is read without its trailing
    // blanks; such an expression cannot key a tag, whose keys have one length.
    bool HasFixedLength() const { return FixedLength_; }
    bool IsComputed() const { return IsComputed_; }
    TValueKind SingleFieldType() const { return SingleFieldType_; }

    bool IgnoreCase() const { return IgnoreCase_; }
    bool PrefixMatch() const { return PrefixMatch_; }
    bool RawFieldText() const { return RawFieldText_; }
    // Changing either rebuilds the word list and prepares the current text again.
    void SetIgnoreCase(bool flag);
    void SetPrefixMatch(bool flag);
    // Changing it prepares the current text again with the other kind of
    // string field variable.
    void SetRawFieldText(bool flag);

    // The fields the current expression uses, in order of first use.
    const std::vector<std::pair<std::string, std::unique_ptr<TFieldVar>>>& FieldVariables() const {
        return FieldVariables_;
    }

    TDbfFile* TableFile;
    // The physical number of the record the next EvaluateRecord is given, as
    // RECNO() answers it; 0 when the caller does not know it.
    int32_t RecordNumber = 0;

  private:
    void RequireTable(const std::string& text) const;
    bool ComputeFixedLength() const;
    // Recognises the direct form in the compiled tree (see EvaluateFilter).
    void FindDirectCompare();
    bool DirectCompare(const uint8_t* buffer);

    // field relation constant, or constant relation field (FieldFirst false).
    struct TDirectCompare {
        TFloatFieldVar* Var = nullptr; // null: no direct form
        double Constant = 0;
        enum TRelation : uint8_t { Eq, Ne, Lt, Le, Gt, Ge } Relation = Eq;
        bool FieldFirst = true;
    } Direct;

    std::vector<std::pair<std::string, std::unique_ptr<TFieldVar>>> FieldVariables_;
    std::vector<TFieldVar*> Loaders; // FieldVariables_ in order, for EvaluateRecord
    int32_t ValueLength_ = 0;
    bool IsComputed_ = false;
    bool FixedLength_ = true;
    TValueKind SingleFieldType_ = vkInteger;
    bool IgnoreCase_ = true;
    bool RawFieldText_ = true;
    bool PrefixMatch_ = false;
    std::string ExpressionText_;
};

// The result of an evaluation, decoded from the bytes EvaluateRecord returned
// (which hold it in the machine's byte order, unaligned).
struct TExpressionValue {
    TValueKind Kind = vkInteger;
    int64_t Integer = 0;   // vkInteger, vkLargeInt
    double Number = 0;     // vkFloat, vkDateTime (a day number; kBlankDate for a blank date)
    bool Boolean = false;  // vkBoolean
    std::string_view Text; // vkString: valid until the parser evaluates again
};
// `result`: what parser.EvaluateRecord returned. A text is the field's bytes,
// ValueLength() of them, where the expression is one field read raw; else the
// zero-terminated text.
TExpressionValue DecodeResult(const TDbfParser& parser, const char* result);

} // namespace dbf
