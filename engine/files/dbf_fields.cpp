// Field definitions and the rules tying type letters to framework types.
//
//   letter  meaning                         framework type        size, decimals
//   C       text                            ftString              0..255 (FoxPro 0..65535), 0
//   0x91    text (extended letter)          ftString              not clamped
//   N, F    number as text                  ftFloat / ftSmallint / ftInteger / ftLargeint
//                                                                 1..20, 0..size-2
//   D       date as text yyyymmdd           ftDate                8, 0
//   L       logical T/F/Y/N/?               ftBoolean             1, 0
//   M       memo block number               ftMemo                4 (FoxPro) or 10, 0
//   B       FoxPro: 8-byte double           ftFloat               8, 0
//           others: binary memo block       ftBlob                10, 0
//   G       OLE memo block number           ftDBaseOle            4 (FoxPro) or 10, 0
//   I       32-bit integer                  ftInteger             4, 0
//   +       auto-increment integer          ftAutoInc             4, 0
//   O       8-byte float                    ftFloat               8, 0
//   @       timestamp                       ftDateTime            8, 0
//   T       date-time                       ftDateTime            8 (FoxPro) or 14, 0
//   Y       currency                        ftBCD                 8, 4
//   0       null flags (_NULLFLAGS)         ftBytes               not clamped
//   V       FoxPro varchar                  ftString              1..254, 0
//   Q       FoxPro varbinary                ftBytes               1..254, 0
//
// A V or Q field holds its value from its first byte. When the value is
// shorter than the field, its length is the field's last byte and the
// field's bit of _NULLFLAGS is set; a value that fills the field has the bit
// clear. The rest of the field is padding (spaces in V, zeros in Q).
//
// FoxPro B fields are doubles inside the record; they are not blob fields and
// need no memo file, which keeps the codec, the size rule and the memo
// attachment consistent with one another.
#include "engine/files/dbf_fields.h"

#include "engine/files/dbf_str.h"

#include <algorithm>

namespace dbf {

using namespace db;

// Compares upper-case letters only, so a raw letter must be folded first; SetNativeFieldType does
// that for the letters it stores.
bool IsBlobType(char letter, TTableFormat format) {
    return letter == 'M' || letter == 'G' || (letter == 'B' && format != tfFoxPro);
}

TDbfFieldDef::TDbfFieldDef(TDbfFieldDefs* collection) : CollectionV(collection) {}

// The format is read from the collection at each call, so changing TableFormat later leaves sizes
// already stored as they are until the next setter clamps them. A definition without a collection
// follows the dBase IV rules.
TTableFormat TDbfFieldDef::Format() const {
    return CollectionV ? CollectionV->TableFormat : tfDBase4;
}

int32_t TDbfFieldDef::Index() const {
    return CollectionV ? CollectionV->IndexOf(this) : -1;
}

bool TDbfFieldDef::IsBlob() const {
    return IsBlobType(NativeFieldTypeV, Format());
}

// The order matters: the default size depends on the framework type, while the clamp switches on
// the letter just derived. In dBase IV, ftDateTime becomes D, gets no default size, and the clamp
// then sets 8.
void TDbfFieldDef::SetFieldType(TFieldType type) {
    FieldTypeV = type;
    DeriveNativeType();
    ApplyDefaultSize();
    ClampSizePrecision();
}

// For N and F the framework type comes from the size and decimals held at this moment, so both
// must be set beforehand. SetSize and SetPrecision do not derive it again.
void TDbfFieldDef::SetNativeFieldType(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    NativeFieldTypeV = letter;
    DeriveFieldType();
    ClampSizePrecision();
}

// Clamps by the current letter, and not at all while no letter is set. A smaller size can also cut
// the decimals: N 10,5 set to size 4 ends as 4,2.
void TDbfFieldDef::SetSize(int32_t size) {
    SizeV = size;
    ClampSizePrecision();
}

void TDbfFieldDef::SetPrecision(int32_t precision) {
    PrecisionV = precision;
    ClampSizePrecision();
}

void TDbfFieldDef::DeriveFieldType() {
    bool fox = Format() == tfFoxPro;
    switch (static_cast<unsigned char>(NativeFieldTypeV)) {
    case 'C':
    case 0x91:
        FieldTypeV = ftString;
        break;
    case 'N':
    case 'F':
        if (PrecisionV > 0)
            FieldTypeV = ftFloat;
        else if (SizeV <= 4)
            FieldTypeV = ftSmallint;
        else if (CollectionV && CollectionV->UseFloatFields)
            FieldTypeV = ftFloat;
        else
            FieldTypeV = SizeV <= 9 ? ftInteger : ftLargeint;
        break;
    case 'D':
        FieldTypeV = ftDate;
        break;
    case 'L':
        FieldTypeV = ftBoolean;
        break;
    case 'M':
        FieldTypeV = ftMemo;
        break;
    case 'B':
        FieldTypeV = fox ? ftFloat : ftBlob;
        break;
    case 'G':
        FieldTypeV = ftDBaseOle;
        break;
    case 'I':
        FieldTypeV = ftInteger;
        break;
    case '+':
        FieldTypeV = ftAutoInc;
        break;
    case 'O':
        FieldTypeV = ftFloat;
        break;
    case '@':
    case 'T':
        FieldTypeV = ftDateTime;
        break;
    case 'Y':
        FieldTypeV = ftBCD;
        break;
    case '0':
        FieldTypeV = ftBytes;
        break;
    case 'V':
    case 'Q':
        if (fox) {
            FieldTypeV = NativeFieldTypeV == 'V' ? ftString : ftBytes;
            break;
        }
        [[fallthrough]];
    default:
        FieldTypeV = ftUnknown;
        NativeFieldTypeV = 0;
        break;
    }
}

void TDbfFieldDef::DeriveNativeType() {
    TTableFormat f = Format();
    char letter = 0;
    switch (FieldTypeV) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
        letter = 'C';
        break;
    case ftSmallint:
    case ftWord:
    case ftLargeint:
    case ftFloat:
        letter = 'N';
        break;
    case ftInteger:
        letter = f == tfDBase7 ? 'I' : 'N';
        break;
    case ftCurrency:
    case ftBCD:
        letter = f == tfFoxPro ? 'Y' : 0;
        break;
    case ftBoolean:
        letter = 'L';
        break;
    case ftDate:
        letter = 'D';
        break;
    case ftDateTime:
        letter = f == tfDBase7 ? '@' : f == tfFoxPro ? 'T' : 'D';
        break;
    case ftAutoInc:
        letter = '+';
        break;
    case ftBlob:
        letter = 'B';
        break;
    case ftMemo:
        letter = 'M';
        break;
    case ftDBaseOle:
        letter = 'G';
        break;
    default:
        letter = 0;
        break;
    }
    if (letter == 0)
        throw EDbfError(rtl::Format(STRING_INVALID_FIELD_TYPE, FieldName, int(FieldTypeV)),
                        TDbfErrorCode::InvalidDefinition);
    NativeFieldTypeV = letter;
}

// Types not listed keep their size here, because their letters have one fixed size that
// ClampSizePrecision sets. Both callers run the clamp right after this.
void TDbfFieldDef::ApplyDefaultSize() {
    bool seven = Format() == tfDBase7;
    switch (FieldTypeV) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
        SizeV = 30, PrecisionV = 0;
        break;
    case ftSmallint:
    case ftWord:
        SizeV = 4, PrecisionV = 0;
        break;
    case ftInteger:
        // dBase VII stores a four-byte I. Elsewhere the field is N text, and nine digits is the
        // widest size DeriveFieldType still reads back as ftInteger.
        SizeV = seven ? 4 : 9, PrecisionV = 0;
        break;
    case ftLargeint:
        SizeV = 18, PrecisionV = 0;
        break;
    case ftFloat:
        // Of the 18 characters, 8 are decimals and one is the point, which leaves 9 for the sign
        // and whole digits.
        SizeV = 18, PrecisionV = 8;
        break;
    case ftCurrency:
    case ftBCD:
        SizeV = 8, PrecisionV = 4;
        break;
    case ftAutoInc:
        SizeV = seven ? 4 : 9, PrecisionV = 0;
        break;
    default:
        break;
    }
}

void TDbfFieldDef::ClampSizePrecision() {
    bool fox = Format() == tfFoxPro;
    switch (static_cast<unsigned char>(NativeFieldTypeV)) {
    case 'C':
        SizeV = std::clamp(SizeV, 0, fox ? 65535 : 255);
        PrecisionV = 0;
        break;
    case 'N':
    case 'F':
        SizeV = std::clamp(SizeV, 1, 20);
        PrecisionV = std::clamp(PrecisionV, 0, std::max(0, SizeV - 2));
        break;
    case 'D':
        SizeV = 8, PrecisionV = 0;
        break;
    case 'L':
        SizeV = 1, PrecisionV = 0;
        break;
    case 'M':
    case 'G':
        SizeV = fox ? 4 : 10, PrecisionV = 0;
        break;
    case 'B':
        SizeV = fox ? 8 : 10, PrecisionV = 0;
        break;
    case 'I':
    case '+':
        SizeV = 4, PrecisionV = 0;
        break;
    case 'O':
    case '@':
        SizeV = 8, PrecisionV = 0;
        break;
    case 'T':
        SizeV = fox ? 8 : 14, PrecisionV = 0;
        break;
    case 'Y':
        SizeV = 8, PrecisionV = 4;
        break;
    case 'V':
    case 'Q':
        SizeV = std::clamp(SizeV, 1, 254);
        PrecisionV = 0;
        break;
    default:
        break; // 0x91, '0': as they are
    }
}

void TDbfFieldDef::Assign(const TDbfFieldDef& source) {
    FieldName = source.FieldName;
    FieldTypeV = source.FieldTypeV;
    NativeFieldTypeV = source.NativeFieldTypeV;
    SizeV = source.SizeV;
    PrecisionV = source.PrecisionV;
    Required = source.Required;
    NullPosition = source.NullPosition;
    VarLengthPosition = source.VarLengthPosition;
    Values = source.Values;
    ValueBufferSize = source.ValueBufferSize;
    HasDefault = source.HasDefault;
    HasMin = source.HasMin;
    HasMax = source.HasMax;
    RecordOffset = source.RecordOffset;
    AutoIncValue = source.AutoIncValue;
    SourceIndex = source.Index();
}

void TDbfFieldDef::CopyFromFieldDef(const std::string& name, TFieldType type, int32_t size,
                                    int32_t precision, bool required, int32_t sourceIndex) {
    FieldName = name;
    FieldTypeV = type;
    SizeV = size;
    PrecisionV = precision;
    Required = required;
    SourceIndex = sourceIndex;
    DeriveNativeType();
    // Size 0 takes the default decimals along with the default size: ftFloat given 0 and 2 becomes
    // 18,8. The letter has to be derived by now, as the clamp depends on it.
    if (SizeV != 0)
        ClampSizePrecision();
    else {
        ApplyDefaultSize();
        ClampSizePrecision();
    }
    // Must follow the clamping, because the buffers are laid out by the final size.
    ReserveValueBuffers();
    // Buffers of unchanged size keep their old bytes, so these flags alone say that no value is
    // set.
    HasDefault = HasMin = HasMax = false;
    RecordOffset = 0;
    AutoIncValue = 0;
}

// One block holds default, minimum and maximum in that order: size 8 gives 24 bytes, with the
// minimum at 8 and the maximum at 16. ValueBufferSize records the spacing, so the accessors stay
// within the block even if SizeV changes afterwards.
void TDbfFieldDef::ReserveValueBuffers() {
    // Repeating the call at the same size keeps the values. A new size discards all three and
    // invalidates pointers obtained earlier.
    if (ValueBufferSize == SizeV && !Values.empty()) return;
    Values.assign(static_cast<size_t>(std::max(0, SizeV)) * 3, 0);
    ValueBufferSize = SizeV;
}

// With the block empty, the accessors return null. The Has flags are not touched.
void TDbfFieldDef::ReleaseValueBuffers() {
    Values.clear();
    Values.shrink_to_fit();
    ValueBufferSize = 0;
}

// Each definition is allocated separately, so the returned reference stays valid while the list
// grows, until Clear or the collection's destruction.
TDbfFieldDef& TDbfFieldDefs::AddFieldDef() {
    List.push_back(std::make_unique<TDbfFieldDef>(this));
    return *List.back();
}

// The result is clamped: C with size 300 in dBase IV becomes 255. A caller that needs the
// descriptor's own width must call ForceSize afterwards.
TDbfFieldDef& TDbfFieldDefs::AddFieldDef(const std::string& name, char letter, int32_t size,
                                         int32_t decimals) {
    TDbfFieldDef& d = AddFieldDef();
    d.FieldName = name;
    // Size and decimals first: the framework type of a number depends on
    // them; then again, clamped by the letter's rules.
    d.SetSize(size);
    d.SetPrecision(decimals);
    d.SetNativeFieldType(letter);
    d.SetSize(size);
    d.SetPrecision(decimals);
    return d;
}

// Compares addresses, not names, so a copy made with Assign is not found under its source's index.
int TDbfFieldDefs::IndexOf(const TDbfFieldDef* def) const {
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i].get() == def) return static_cast<int>(i);
    return -1;
}

// FieldDeclarationProblem searches this text to decide whether a letter is allowed, so adding a
// letter here also admits it there.
std::string FormatTypeLetters(TTableFormat format) {
    switch (format) {
    case tfDBase3:
        return "C N D L M";
    case tfDBase4:
        return "C N F D L M B G";
    case tfDBase7:
        return "C N F D L M B G I + O @";
    case tfFoxPro:
        return "C N F D L M B G I + T Y";
    }
    return {};
}

std::string FieldDeclarationProblem(TTableFormat format, char letter, int size, int decimals) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    const std::string letters = FormatTypeLetters(format);
    const std::string level = "level " + std::to_string(FormatToTableLevel(format));
    // The blank is refused separately because it separates the letters in the list and would
    // otherwise be found.
    if (letter == ' ' || letters.find(letter) == std::string::npos)
        return level + " tables have no type " + std::string(1, letter) + " (types: " + letters +
               ")";
    const bool fox = format == tfFoxPro;
    const std::string type = std::string("a field of type ") + letter;
    switch (letter) {
    case 'C': {
        const int most = fox ? 65535 : 255;
        // Stricter than the clamp, which lets a C field have size 0.
        if (size != -1 && (size < 1 || size > most))
            return type + " holds 1 to " + std::to_string(most) + " characters, not " +
                   std::to_string(size);
        if (decimals > 0) return type + " has no decimals";
        return {};
    }
    case 'N':
    case 'F':
        if (size != -1 && (size < 1 || size > 20))
            return type + " is 1 to 20 characters wide, not " + std::to_string(size);
        if (decimals > 0) {
            // 18 is the default width ApplyDefaultSize gives ftFloat, so without a size up to 16
            // decimals pass.
            int width = size == -1 ? 18 : size;
            if (decimals > width - 2)
                return type + " of size " + std::to_string(width) + " holds at most " +
                       std::to_string(std::max(0, width - 2)) + " decimals, not " +
                       std::to_string(decimals);
        }
        return {};
    default:
        break;
    }
    // Types of one size.
    TDbfFieldDefs defs;
    // Has to be set before the field is added, since the clamp reads it. The scratch field, added
    // with size 0, then takes the letter's fixed size: M in FoxPro gives 4, so a declared 10 is
    // refused.
    defs.TableFormat = format;
    TDbfFieldDef& def = defs.AddFieldDef("X", letter, 0, 0);
    if (size != -1 && size != def.Size())
        return type + " is " + std::to_string(def.Size()) + " bytes, not " + std::to_string(size);
    // Zero or negative decimals count as not given. For Y, 4 passes and 2 is refused.
    if (decimals > 0 && decimals != def.Precision())
        return type +
               (def.Precision() ? " has " + std::to_string(def.Precision()) + " decimals"
                                : std::string(" has no decimals")) +
               ", not " + std::to_string(decimals);
    return {};
}

} // namespace dbf
