// Field definitions and field objects of the dataset framework.
//
// A dataset describes its columns with TFieldDefs (name, type, size, flags)
// and exposes them through field objects (TField and its typed subclasses).
// Field objects are either persistent — declared by the program before the
// dataset opens, in the order the program wants them, possibly calculated —
// or default: created from the definitions at open and destroyed at close.
//
// Values travel between a field object and its dataset in the in-memory
// form of the field's type (the dataset's GetFieldData/SetFieldData):
//   ftString, ftFixedChar   zero-terminated bytes, Size + 1 bytes
//   ftSmallint, ftWord,
//   ftBoolean               int16
//   ftInteger, ftAutoInc    int32
//   ftLargeint              int64
//   ftFloat, ftCurrency     double
//   ftBCD                   int64, the amount x 10 000
//   ftDate, ftDateTime,
//   ftTime                  double day number (days since 30 December 1899)
//   ftBytes                 Size raw bytes
//   blob types              no buffer: values go through CreateBlobStream
// DataSize() is the size of that form; a calculated field keeps it in its
// buffer's calculated-field area after one presence byte.
#pragma once

#include "platform/dataset/db_fieldtype.h"
#include "platform/dataset/db_variant.h"
#include "platform/rtl/rtl_classes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class TDataSet;
class TField;

// ---- locale formats used by Text/DisplayText and text assignment
struct TFormatSettings {
    char DateSeparator = '/';
    char TimeSeparator = ':';
    char DecimalSeparator = '.';
    // Order and widths as letters: "dd/MM/yyyy", "M/d/yyyy", "dd.MM.yyyy"; the
    // separator in the text is DateSeparator.
    std::string ShortDateFormat = "M/d/yyyy";
};
// The formats of the user's locale (from nls::GetUserDefaultLCID), unless
// replaced with SetFormatSettings (tests, programs with their own choice).
const TFormatSettings& FormatSettings();
void SetFormatSettings(const TFormatSettings& settings);
void ResetFormatSettings();
// The formats of a Windows locale id (0x040C French, 0x0409 US English, ...).
TFormatSettings FormatSettingsForLocale(uint32_t lcid);

std::string DateToStr(rtl::TDateTime d, const TFormatSettings& fs = FormatSettings());
std::string TimeToStr(rtl::TDateTime d, const TFormatSettings& fs = FormatSettings());
// Date and, when the time of day is not midnight, the time.
std::string DateTimeToStr(rtl::TDateTime d, const TFormatSettings& fs = FormatSettings());
bool TryStrToDate(std::string_view s, rtl::TDateTime& d,
                  const TFormatSettings& fs = FormatSettings());
bool TryStrToDateTime(std::string_view s, rtl::TDateTime& d,
                      const TFormatSettings& fs = FormatSettings());
// Shortest text that reads back as the same double (decimal separator of fs).
std::string FloatToStr(double v, const TFormatSettings& fs = FormatSettings());
bool TryStrToFloat(std::string_view s, double& v, const TFormatSettings& fs = FormatSettings());

// ---- edit masks
//
// Mask text "<mask>;<save literals>;<blank>": in the mask, 0 a required digit,
// 9 an optional digit, # an optional digit or sign, L/l a required/optional
// letter, A/a a required/optional letter or digit, C/c a required/optional
// character, \ makes the next character a literal, > and < turn what follows
// to upper/lower case (<> ends that), ! keeps blanks of optional positions as
// leading blanks; every other character is a literal. "1" as the second part
// keeps the literals in the stored text ("0": they are left out); the third
// part is the placeholder of an empty position (default "_").
class TEditMask {
  public:
    TEditMask() = default;
    explicit TEditMask(std::string_view text);
    bool Empty() const { return Items.empty(); }
    bool SaveLiterals() const { return SaveLiteralsV; }
    char BlankChar() const { return Blank; }
    // Checks `text` against the mask. On success `stored` is the text to keep
    // (literals per the save flag, placeholders as blanks, case applied) and
    // `empty` tells that no editable position was filled. False when a
    // required position is empty, a character does not fit its position, a
    // literal is wrong, or the text is longer than the mask.
    bool Apply(std::string_view text, std::string& stored, bool& empty) const;
    // The text shown for an empty value: literals and placeholders.
    std::string EmptyText() const;

  private:
    struct Item {
        char Kind; // one of 0 9 # L l A a C c, or 'x' for a literal
        char Literal;
        int8_t Case; // 1 upper, -1 lower, 0 as typed
    };
    std::vector<Item> Items;
    bool SaveLiteralsV = true;
    bool DropLeadingBlanks = false;
    char Blank = '_';
};

// ---- field definitions
enum TFieldAttribute : uint8_t {
    faHiddenCol = 1,
    faReadonly = 2,
    faRequired = 4,
    faLink = 8,
    faUnNamed = 16,
    faFixed = 32,
};
using TFieldAttributes = uint8_t;

class TFieldDefs;

class TFieldDef {
  public:
    std::string Name;
    TFieldType DataType = ftUnknown;
    int32_t Size = 0;
    int32_t Precision = 0;
    bool Required = false;
    TFieldAttributes Attributes = 0;
    int32_t FieldNo = 0; // 1-based position in the definitions
    // The class of field object made for this definition by default.
    std::unique_ptr<TField> CreateField(TDataSet* owner) const;
};

class TFieldDefs {
  public:
    explicit TFieldDefs(TDataSet* dataSet = nullptr) : DataSet(dataSet) {}
    TFieldDefs(const TFieldDefs&) = delete;
    TFieldDefs& operator=(const TFieldDefs&) = delete;

    void Clear();
    TFieldDef& Add(const std::string& name, TFieldType type, int32_t size = 0,
                   bool required = false);
    TFieldDef& AddFieldDef();
    int Count() const { return static_cast<int>(List.size()); }
    TFieldDef& Items(int i) { return *List.at(static_cast<size_t>(i)); }
    const TFieldDef& Items(int i) const { return *List.at(static_cast<size_t>(i)); }
    int IndexOf(std::string_view name) const; // case-insensitive (ASCII), -1 when absent
    TFieldDef* Find(std::string_view name);
    // Brings the definitions up to date from the dataset when they are not.
    void Update();
    bool Updated = false;

  private:
    TDataSet* DataSet;
    std::vector<std::unique_ptr<TFieldDef>> List;
};

// ---- field objects
enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

using TFieldNotifyEvent = std::function<void(TField& sender)>;
using TFieldGetTextEvent = std::function<void(TField& sender, std::string& text, bool displayText)>;
using TFieldSetTextEvent = std::function<void(TField& sender, const std::string& text)>;

class TField {
  public:
    explicit TField(TFieldType type, int32_t size = 0);
    virtual ~TField();
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    // ---- identity and layout
    std::string FieldName;
    TFieldKind FieldKind = fkData;
    std::string DisplayLabel; // empty: the field name
    std::string EditMask;
    int32_t DisplayWidth = 0; // 0: derived from the size
    bool ReadOnly = false;
    bool Required = false;
    bool Visible = true;
    TFieldNotifyEvent OnChange; // after a value was written while editing
    TFieldGetTextEvent OnGetText;
    TFieldSetTextEvent OnSetText;

    TFieldType DataType() const { return DataTypeV; }
    int32_t Size() const { return SizeV; }
    void SetSize(int32_t size); // only while the dataset is closed
    virtual int32_t DataSize() const;
    // 1-based number of a stored field, 0 or less for calculated ones.
    int32_t FieldNo() const { return FieldNoV; }
    // Offset of a calculated field in the calculated-field area (its presence byte).
    int32_t Offset() const { return OffsetV; }
    int32_t Index() const; // position in the dataset's field list
    TDataSet* DataSet() const { return DataSetV; }
    bool Calculated() const { return FieldKind == fkCalculated; }
    bool IsBlob() const;
    std::string DisplayName() const { return DisplayLabel.empty() ? FieldName : DisplayLabel; }
    // Whether a text of this field goes through the dataset's code-page translation.
    bool Transliterate = false;
    bool CanModify() const;

    // ---- values. Getters read the dataset's current buffer (or the buffer of
    // its calculation or filter state); setters need the dataset in a write
    // state (edit, insert, calculation for calculated fields), raising
    // SNotEditing otherwise and SFieldReadOnly for a read-only field.
    bool IsNull() const;
    void Clear();
    std::string AsString() const { return GetAsString(); }
    int32_t AsInteger() const { return GetAsInteger(); }
    int64_t AsLargeInt() const { return GetAsLargeInt(); }
    double AsFloat() const { return GetAsFloat(); }
    rtl::TDateTime AsDateTime() const { return GetAsDateTime(); }
    bool AsBoolean() const { return GetAsBoolean(); }
    TVariant AsVariant() const { return GetAsVariant(); }
    void SetAsString(const std::string& v) { SetAsStringV(v); }
    void SetAsInteger(int32_t v) { SetAsIntegerV(v); }
    void SetAsLargeInt(int64_t v) { SetAsLargeIntV(v); }
    void SetAsFloat(double v) { SetAsFloatV(v); }
    void SetAsDateTime(rtl::TDateTime v) { SetAsDateTimeV(v); }
    void SetAsBoolean(bool v) { SetAsBooleanV(v); }
    void SetAsVariant(const TVariant& v);
    // The text for editing and for display (dates in the locale's short
    // format, true/false as "Vrai"/"Faux"); OnGetText replaces both.
    std::string Text() const;
    std::string DisplayText() const;
    // Assigns a typed text: the edit mask is checked first (SInvalidMaskValue),
    // an empty text clears the field, OnSetText replaces the conversion.
    void SetText(const std::string& text);

    // Raw access in the in-memory form of the type (see above).
    bool GetData(void* buffer) const;
    void SetData(const void* buffer); // null: clear

    // Called by the dataset when it binds its fields.
    void Bind(TDataSet* dataSet, int32_t fieldNo, int32_t offset);
    void Unbind();
    void AttachTo(TDataSet* dataSet) { DataSetV = dataSet; }

  protected:
    virtual std::string GetAsString() const;
    virtual int32_t GetAsInteger() const;
    virtual int64_t GetAsLargeInt() const;
    virtual double GetAsFloat() const;
    virtual rtl::TDateTime GetAsDateTime() const;
    virtual bool GetAsBoolean() const;
    virtual TVariant GetAsVariant() const;
    virtual void SetAsStringV(const std::string& v);
    virtual void SetAsIntegerV(int32_t v);
    virtual void SetAsLargeIntV(int64_t v);
    virtual void SetAsFloatV(double v);
    virtual void SetAsDateTimeV(rtl::TDateTime v);
    virtual void SetAsBooleanV(bool v);
    virtual std::string GetText(bool displayText) const;
    [[noreturn]] void AccessError(const char* typeName) const;
    void CheckWritable() const;

    TFieldType DataTypeV;
    int32_t SizeV;

  private:
    TDataSet* DataSetV = nullptr;
    int32_t FieldNoV = 0;
    int32_t OffsetV = 0;
};

class TStringField : public TField {
  public:
    explicit TStringField(int32_t size = 20);
    int32_t DataSize() const override { return SizeV + 1; }

  protected:
    std::string GetAsString() const override;
    int32_t GetAsInteger() const override;
    int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    rtl::TDateTime GetAsDateTime() const override;
    bool GetAsBoolean() const override;
    TVariant GetAsVariant() const override;
    void SetAsStringV(const std::string& v) override;
    void SetAsIntegerV(int32_t v) override;
    void SetAsLargeIntV(int64_t v) override;
    void SetAsFloatV(double v) override;
    void SetAsDateTimeV(rtl::TDateTime v) override;
    void SetAsBooleanV(bool v) override;
};

// Integer fields share one implementation over int64 with a range per class.
class TIntegerField : public TField {
  public:
    TIntegerField() : TIntegerField(ftInteger, INT32_MIN, INT32_MAX) {}
    int32_t DataSize() const override;
    // 0, 0: the type's own range.
    int64_t MinValue = 0;
    int64_t MaxValue = 0;

  protected:
    TIntegerField(TFieldType type, int64_t minRange, int64_t maxRange);
    bool ReadValue(int64_t& v) const;
    void WriteValue(int64_t v);
    std::string GetAsString() const override;
    int32_t GetAsInteger() const override;
    int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    bool GetAsBoolean() const override;
    TVariant GetAsVariant() const override;
    void SetAsStringV(const std::string& v) override;
    void SetAsIntegerV(int32_t v) override { WriteValue(v); }
    void SetAsLargeIntV(int64_t v) override { WriteValue(v); }
    // Rounds to the nearest integer, ties to even, then checks the range.
    void SetAsFloatV(double v) override;
    void SetAsBooleanV(bool v) override { WriteValue(v ? 1 : 0); }
    int64_t MinRange, MaxRange;
};

class TSmallintField : public TIntegerField {
  public:
    TSmallintField() : TIntegerField(ftSmallint, -32768, 32767) {}
};
class TWordField : public TIntegerField {
  public:
    TWordField() : TIntegerField(ftWord, 0, 65535) {}
};
class TAutoIncField : public TIntegerField {
  public:
    TAutoIncField() : TIntegerField(ftAutoInc, INT32_MIN, INT32_MAX) {}
};
class TLargeintField : public TIntegerField {
  public:
    TLargeintField() : TIntegerField(ftLargeint, INT64_MIN, INT64_MAX) {}
};

class TFloatField : public TField {
  public:
    TFloatField() : TFloatField(ftFloat) {}
    int32_t DataSize() const override { return 8; }
    int32_t Precision = 15; // significant digits of Text/DisplayText
    double MinValue = 0, MaxValue = 0;

  protected:
    explicit TFloatField(TFieldType type);
    std::string GetAsString() const override;
    int32_t GetAsInteger() const override;
    int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    TVariant GetAsVariant() const override;
    void SetAsStringV(const std::string& v) override;
    void SetAsIntegerV(int32_t v) override { SetAsFloatV(v); }
    void SetAsLargeIntV(int64_t v) override { SetAsFloatV(static_cast<double>(v)); }
    void SetAsFloatV(double v) override;
    std::string GetText(bool displayText) const override;
};

class TCurrencyField : public TFloatField {
  public:
    TCurrencyField() : TFloatField(ftCurrency) {}

  protected:
    std::string GetText(bool displayText) const override;
};

// Fixed-point amounts kept as int64 x 10 000.
class TBCDField : public TField {
  public:
    TBCDField() : TField(ftBCD, 4) {}
    int32_t DataSize() const override { return 8; }
    int32_t Precision = 18;

  protected:
    std::string GetAsString() const override;
    int32_t GetAsInteger() const override;
    int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    TVariant GetAsVariant() const override;
    void SetAsStringV(const std::string& v) override;
    void SetAsIntegerV(int32_t v) override { SetAsFloatV(v); }
    void SetAsLargeIntV(int64_t v) override { SetAsFloatV(static_cast<double>(v)); }
    void SetAsFloatV(double v) override;
};

class TBooleanField : public TField {
  public:
    TBooleanField() : TField(ftBoolean) {}
    int32_t DataSize() const override { return 2; }

  protected:
    std::string GetAsString() const override;
    bool GetAsBoolean() const override;
    int32_t GetAsInteger() const override { return GetAsBoolean() ? 1 : 0; }
    TVariant GetAsVariant() const override;
    // Accepts true/false, vrai/faux, yes/no, oui/non, T/F/V/Y/O/N, 1/0 in any case.
    void SetAsStringV(const std::string& v) override;
    void SetAsBooleanV(bool v) override;
    void SetAsIntegerV(int32_t v) override { SetAsBooleanV(v != 0); }
};

class TDateTimeField : public TField {
  public:
    TDateTimeField() : TDateTimeField(ftDateTime) {}
    int32_t DataSize() const override { return 8; }

  protected:
    explicit TDateTimeField(TFieldType type) : TField(type) {}
    std::string GetAsString() const override { return GetText(false); }
    double GetAsFloat() const override { return GetAsDateTime(); }
    rtl::TDateTime GetAsDateTime() const override;
    TVariant GetAsVariant() const override;
    void SetAsStringV(const std::string& v) override;
    void SetAsFloatV(double v) override { SetAsDateTimeV(v); }
    void SetAsDateTimeV(rtl::TDateTime v) override;
    std::string GetText(bool displayText) const override;
};

class TDateField : public TDateTimeField {
  public:
    TDateField() : TDateTimeField(ftDate) {}
};

class TTimeField : public TDateTimeField {
  public:
    TTimeField() : TDateTimeField(ftTime) {}
};

class TBytesField : public TField {
  public:
    explicit TBytesField(int32_t size = 16) : TField(ftBytes, size) {}
    int32_t DataSize() const override { return SizeV; }

  protected:
    std::string GetAsString() const override;
    TVariant GetAsVariant() const override { return TVariant(GetAsString()); }
    void SetAsStringV(const std::string& v) override;
};

// Blob fields read and write their whole value through the dataset's blob stream.
class TBlobField : public TField {
    friend class TField;

  public:
    TBlobField() : TBlobField(ftBlob) {}
    int32_t DataSize() const override { return 0; }
    // The whole value; an empty value reads as "".
    std::string Value() const;
    void SetValue(std::string_view bytes);

  protected:
    explicit TBlobField(TFieldType type) : TField(type) {}
    std::string GetAsString() const override { return Value(); }
    TVariant GetAsVariant() const override;
    void SetAsStringV(const std::string& v) override { SetValue(v); }
    std::string GetText(bool displayText) const override;
};

class TMemoField : public TBlobField {
  public:
    TMemoField() : TBlobField(ftMemo) { Transliterate = true; }

  protected:
    std::string GetText(bool displayText) const override;
};

// The class of field object the framework makes for a type by default.
std::unique_ptr<TField> CreateFieldForType(TFieldType type, int32_t size);
const char* FieldTypeName(TFieldType type);

} // namespace db
