// Field definitions: name, native type letter, framework type, size, decimals,
// nullability and the dBase VII field properties (required, minimum, maximum,
// default). They translate between type letters and framework types and keep
// sizes within each format's limits.
#pragma once

#include "engine/files/dbf_common.h"
#include "platform/dataset/db_fieldtype.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dbf {

using db::TFieldType;

class TDbfFieldDefs;

class TDbfFieldDef {
  public:
    explicit TDbfFieldDef(TDbfFieldDefs* collection = nullptr);
    TDbfFieldDef(const TDbfFieldDef&) = delete;
    TDbfFieldDef& operator=(const TDbfFieldDef&) = delete;

    std::string FieldName;

    TFieldType FieldType() const { return FieldTypeV; }
    char NativeFieldType() const { return NativeFieldTypeV; }
    int32_t Size() const { return SizeV; }
    int32_t Precision() const { return PrecisionV; }

    // Setting the framework type derives the letter, applies the default size
    // and clamps; setting the letter derives the framework type and clamps.
    void SetFieldType(TFieldType type);
    void SetNativeFieldType(char letter);
    void SetSize(int32_t size);
    void SetPrecision(int32_t precision);
    // The size a table file's descriptor states, kept as it is: the record
    // layout depends on it even where the format's rules would clamp it.
    void ForceSize(int32_t size) { SizeV = size; }

    // Copies every attribute, the value buffers included; SourceIndex becomes
    // the source's index in its collection.
    void Assign(const TDbfFieldDef& source);

    // Framework-side description, as a table is created from it: name, type,
    // size (0 = default for the type), decimals, required.
    void CopyFromFieldDef(const std::string& name, TFieldType type, int32_t size, int32_t precision,
                          bool required, int32_t sourceIndex);

    bool IsBlob() const;
    int32_t Index() const;
    TTableFormat Format() const;

    // dBase VII property values, each exactly Size() bytes in record encoding.
    void ReserveValueBuffers();
    void ReleaseValueBuffers();
    uint8_t* DefaultValue() { return Values.empty() ? nullptr : Values.data(); }
    uint8_t* MinValue() { return Values.empty() ? nullptr : Values.data() + ValueBufferSize; }
    uint8_t* MaxValue() { return Values.empty() ? nullptr : Values.data() + 2 * ValueBufferSize; }
    const uint8_t* DefaultValue() const { return Values.empty() ? nullptr : Values.data(); }
    const uint8_t* MinValue() const {
        return Values.empty() ? nullptr : Values.data() + ValueBufferSize;
    }
    const uint8_t* MaxValue() const {
        return Values.empty() ? nullptr : Values.data() + 2 * ValueBufferSize;
    }
    bool HasDefault = false;
    bool HasMin = false;
    bool HasMax = false;

    int32_t SourceIndex = -1;
    int32_t RecordOffset = 0;
    int32_t AutoIncValue = 0;
    bool Required = false;
    int32_t NullPosition = -1;
    // FoxPro varchar (V) and varbinary (Q) fields: the bit of _NULLFLAGS
    // that, when set, says the value is shorter than the field and its length
    // is the field's last byte; -1 for every other field.
    int32_t VarLengthPosition = -1;

    TDbfFieldDefs* Collection() const { return CollectionV; }

  private:
    void DeriveFieldType();
    void DeriveNativeType();
    void ApplyDefaultSize();
    void ClampSizePrecision();

    TDbfFieldDefs* CollectionV;
    TFieldType FieldTypeV = db::ftUnknown;
    char NativeFieldTypeV = 0;
    int32_t SizeV = 0;
    int32_t PrecisionV = 0;
    std::vector<uint8_t> Values;
    int32_t ValueBufferSize = 0;
};

// Blob fields hold a memo block number: M, G, and B outside FoxPro (a FoxPro B
// field is an 8-byte double stored in the record itself).
bool IsBlobType(char letter, TTableFormat format);

// Why a table of `format` cannot hold a field declared with type `letter`,
// `size` and `decimals` (-1: not given, the type's default), or an empty text
// when it can. Refused: a type the format does not have; a size out of the
// type's range or other than a fixed-size type's own; decimals a field of
// that size cannot show (N and F: at most size - 2, so that a digit and the
// point fit) or any on a type without them. Letters a to z count as upper case.
std::string FieldDeclarationProblem(TTableFormat format, char letter, int size, int decimals);
// The type letters a table of `format` can be created with, in the order of
// FieldDeclarationProblem's messages ("C N D L M" for dBase III).
std::string FormatTypeLetters(TTableFormat format);

class TDbfFieldDefs {
  public:
    TDbfFieldDefs() = default;
    TDbfFieldDefs(const TDbfFieldDefs&) = delete;
    TDbfFieldDefs& operator=(const TDbfFieldDefs&) = delete;

    TDbfFieldDef& AddFieldDef();
    // A field as a table file describes it: name, type letter, size and
    // decimals, with the framework type derived from all three.
    TDbfFieldDef& AddFieldDef(const std::string& name, char letter, int32_t size,
                              int32_t decimals = 0);
    TDbfFieldDef& Items(int i) { return *List[static_cast<size_t>(i)]; }
    const TDbfFieldDef& Items(int i) const { return *List[static_cast<size_t>(i)]; }
    int Count() const { return static_cast<int>(List.size()); }
    void Clear() { List.clear(); }
    int IndexOf(const TDbfFieldDef* def) const;

    TTableFormat TableFormat = tfDBase4;
    bool UseFloatFields = false;
    void* Owner = nullptr; // the table component, when there is one

  private:
    std::vector<std::unique_ptr<TDbfFieldDef>> List;
};

} // namespace dbf
