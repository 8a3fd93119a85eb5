/*
 * Checks how a field definition settles its letter, framework type, size and decimals for a table
 * format, and how definitions are copied, buffered and numbered. Tests that depend on the format
 * set TableFormat on the collection, since a definition takes its format from there. The
 * definition is then filled through its setters and read back. A letter keeps the given size
 * within limits, whereas a framework type replaces it with a default. Most tests are tables of
 * cases, so a new rule usually needs just a new row.
 */
#include "engine/files/dbf_fields.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace dbf;
using namespace db;

// One row: the first five members are the input, the others what the definition must report
// afterwards. An ExpectedLetter of 0 stands for a letter that is not recognised.
struct LetterCase {
    TTableFormat Format;
    char Letter;
    int Size, Decimals;
    bool UseFloat;
    char ExpectedLetter;
    TFieldType Expected;
    int ExpectedSize, ExpectedDecimals;
};

// A letter read from a descriptor decides the framework type; sizes and
// decimals are kept within the format's limits.
TEST(FieldDefLetters, FrameworkTypeAndLimits) {
    // For 'N' without decimals the width picks the type: up to 4 gives ftSmallint (9999 fits 16
    // bits), 5 to 9 gives ftInteger, and from 10 on ftLargeint, or ftFloat if UseFloat is set.
    // Decimals are held to size minus 2, leaving room for a digit and the point: 5,4 becomes 5,3
    // while 20,18 stays. A letter can also change meaning with the format, as 'B' and 'T' do.
    const LetterCase cases[] = {
        {tfDBase4, 'c', 10, 0, false, 'C', ftString, 10, 0},
        {tfDBase4, 'C', 300, 2, false, 'C', ftString, 255, 0},
        {tfFoxPro, 'C', 300, 0, false, 'C', ftString, 300, 0},
        {tfFoxPro, 'C', 70000, 0, false, 'C', ftString, 65535, 0},
        {tfDBase4, char(0x91), 300, 0, false, char(0x91), ftString, 300, 0},
        {tfDBase4, 'N', 3, 0, false, 'N', ftSmallint, 3, 0},
        {tfDBase4, 'N', 4, 0, true, 'N', ftSmallint, 4, 0},
        {tfDBase4, 'N', 5, 0, false, 'N', ftInteger, 5, 0},
        {tfDBase4, 'N', 9, 0, false, 'N', ftInteger, 9, 0},
        {tfDBase4, 'N', 10, 0, false, 'N', ftLargeint, 10, 0},
        {tfDBase4, 'N', 10, 0, true, 'N', ftFloat, 10, 0},
        {tfDBase4, 'N', 10, 2, false, 'N', ftFloat, 10, 2},
        {tfDBase4, 'N', 25, 0, false, 'N', ftLargeint, 20, 0},
        {tfDBase4, 'N', 5, 4, false, 'N', ftFloat, 5, 3},
        {tfDBase4, 'N', 0, 0, false, 'N', ftSmallint, 1, 0},
        {tfDBase4, 'F', 20, 18, false, 'F', ftFloat, 20, 18},
        {tfDBase4, 'd', 10, 2, false, 'D', ftDate, 8, 0},
        {tfDBase4, 'L', 5, 0, false, 'L', ftBoolean, 1, 0},
        {tfDBase4, 'M', 4, 0, false, 'M', ftMemo, 10, 0},
        {tfFoxPro, 'M', 10, 0, false, 'M', ftMemo, 4, 0},
        {tfDBase4, 'B', 4, 0, false, 'B', ftBlob, 10, 0},
        {tfFoxPro, 'B', 4, 0, false, 'B', ftFloat, 8, 0},
        {tfDBase4, 'G', 4, 0, false, 'G', ftDBaseOle, 10, 0},
        {tfFoxPro, 'G', 10, 0, false, 'G', ftDBaseOle, 4, 0},
        {tfDBase7, 'I', 9, 2, false, 'I', ftInteger, 4, 0},
        {tfDBase7, '+', 9, 0, false, '+', ftAutoInc, 4, 0},
        {tfDBase7, 'O', 4, 0, false, 'O', ftFloat, 8, 0},
        {tfDBase7, '@', 4, 0, false, '@', ftDateTime, 8, 0},
        {tfDBase7, 'T', 8, 0, false, 'T', ftDateTime, 14, 0},
        {tfFoxPro, 'T', 14, 0, false, 'T', ftDateTime, 8, 0},
        {tfFoxPro, 'Y', 4, 0, false, 'Y', ftBCD, 8, 4},
        {tfFoxPro, '0', 2, 0, false, '0', ftBytes, 2, 0},
        {tfDBase4, 'X', 5, 0, false, 0, ftUnknown, 5, 0},
        {tfDBase4, 'v', 5, 0, false, 0, ftUnknown, 5, 0},
    };
    for (const LetterCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.Format) << " letter '" << c.Letter
                                        << "' " << c.Size << "," << c.Decimals);
        TDbfFieldDefs defs;
        defs.TableFormat = c.Format;
        defs.UseFloatFields = c.UseFloat;
        TDbfFieldDef& d = defs.AddFieldDef();
        // Size and decimals go in raw, because their limits depend on the letter: with dBase IV,
        // 300 is cut to 255 for 'C' but kept for char(0x91).
        d.SetSize(c.Size);
        d.SetPrecision(c.Decimals);
        d.SetNativeFieldType(c.Letter);
        // Lower-case letters come back in upper case, as 'c' does. An unrecognised one comes back
        // as 0 with ftUnknown, and its size of 5 is left alone.
        EXPECT_EQ(d.NativeFieldType(), c.ExpectedLetter);
        EXPECT_EQ(d.FieldType(), c.Expected);
        EXPECT_EQ(d.Size(), c.ExpectedSize);
        EXPECT_EQ(d.Precision(), c.ExpectedDecimals);
    }
}

// Format and Type are the input; the letter, size and decimals are what a new field must get from
// them.
struct TypeCase {
    TTableFormat Format;
    TFieldType Type;
    char Letter;
    int Size, Decimals;
};

// A framework type chooses the letter and the default size of a new field.
TEST(FieldDefTypes, LetterAndDefaultSize) {
    // The same type can be stored differently: ftDateTime becomes '@' in dBase VII and 'T' in
    // FoxPro, but a plain 'D' of 8 in dBase III and IV.
    const TypeCase cases[] = {
        {tfDBase4, ftString, 'C', 30, 0},     {tfDBase4, ftFixedChar, 'C', 30, 0},
        {tfDBase4, ftWideString, 'C', 30, 0}, {tfDBase4, ftSmallint, 'N', 4, 0},
        {tfDBase4, ftWord, 'N', 4, 0},        {tfDBase4, ftInteger, 'N', 9, 0},
        {tfDBase7, ftInteger, 'I', 4, 0},     {tfDBase4, ftLargeint, 'N', 18, 0},
        {tfDBase4, ftFloat, 'N', 18, 8},      {tfFoxPro, ftCurrency, 'Y', 8, 4},
        {tfFoxPro, ftBCD, 'Y', 8, 4},         {tfDBase4, ftBoolean, 'L', 1, 0},
        {tfDBase4, ftDate, 'D', 8, 0},        {tfDBase7, ftDateTime, '@', 8, 0},
        {tfFoxPro, ftDateTime, 'T', 8, 0},    {tfDBase4, ftDateTime, 'D', 8, 0},
        {tfDBase3, ftDateTime, 'D', 8, 0},    {tfDBase7, ftAutoInc, '+', 4, 0},
        {tfDBase4, ftAutoInc, '+', 4, 0},     {tfDBase4, ftBlob, 'B', 10, 0},
        {tfDBase4, ftMemo, 'M', 10, 0},       {tfFoxPro, ftMemo, 'M', 4, 0},
        {tfDBase4, ftDBaseOle, 'G', 10, 0},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.Format) << " type " << int(c.Type));
        TDbfFieldDefs defs;
        defs.TableFormat = c.Format;
        TDbfFieldDef& d = defs.AddFieldDef();
        d.SetSize(77); // replaced by the type's default
        d.SetFieldType(c.Type);
        EXPECT_EQ(d.NativeFieldType(), c.Letter);
        // The requested type is kept even where the letter alone would read as another: ftDateTime
        // stored as 'D' remains ftDateTime, though a 'D' from a descriptor gives ftDate.
        EXPECT_EQ(d.FieldType(), c.Type);
        EXPECT_EQ(d.Size(), c.Size);
        EXPECT_EQ(d.Precision(), c.Decimals);
    }
}

TEST(FieldDefTypes, TypesWithoutALetterAreRefusedWithTheirNumberInHex) {
    struct Case {
        TTableFormat Format;
        TFieldType Type;
        // Upper-case hexadecimal without prefix or padding: "A" is type 10 and "11" is type 17.
        const char* Hex;
    } cases[] = {{tfDBase4, ftVariant, "20"}, {tfDBase4, ftCurrency, "7"},
                 {tfDBase7, ftBCD, "8"},      {tfDBase4, ftTime, "A"},
                 {tfDBase4, ftGraphic, "11"}, {tfFoxPro, ftUnknown, "0"}};
    for (const Case& c : cases) {
        TDbfFieldDefs defs;
        defs.TableFormat = c.Format;
        TDbfFieldDef& d = defs.AddFieldDef();
        d.FieldName = "AMOUNT";
        try {
            d.SetFieldType(c.Type);
            // Records the failure without leaving the loop, so the remaining types are still
            // tried.
            ADD_FAILURE() << "type " << int(c.Type) << " accepted";
        } catch (const EDbfError& e) {
            // The whole text is compared, so any rewording of the message has to be made here too.
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot create field \"AMOUNT\", VCL field type ") + c.Hex +
                          " not supported by DBF.");
        }
        // Copying from a framework definition must refuse the same types as setting the type
        // directly.
        TDbfFieldDef& e = defs.AddFieldDef();
        EXPECT_THROW(e.CopyFromFieldDef("X", c.Type, 0, 0, false, 0), EDbfError);
    }
}

// The format matters as well as the letter: 'B' is a blob in dBase IV but an 8-byte number in
// FoxPro. The free function and the method must agree on each row.
TEST(FieldDefTypes, BlobFieldsByFormat) {
    struct Case {
        char Letter;
        TTableFormat Format;
        bool Blob;
    } cases[] = {{'M', tfDBase3, true},  {'M', tfFoxPro, true}, {'G', tfDBase7, true},
                 {'G', tfFoxPro, true},  {'B', tfDBase4, true}, {'B', tfFoxPro, false},
                 {'C', tfDBase4, false}, {'0', tfFoxPro, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsBlobType(c.Letter, c.Format), c.Blob) << c.Letter << " " << int(c.Format);
        TDbfFieldDefs defs;
        defs.TableFormat = c.Format;
        TDbfFieldDef& d = defs.AddFieldDef();
        d.SetNativeFieldType(c.Letter);
        EXPECT_EQ(d.IsBlob(), c.Blob);
    }
}

TEST(FieldDefCopy, AssignCopiesEverythingAndRecordsTheSource) {
    TDbfFieldDefs defs;
    defs.TableFormat = tfDBase7;
    // Takes index 0, so that the source sits at 1 and the SourceIndex check below cannot pass on a
    // mere zero.
    defs.AddFieldDef();
    TDbfFieldDef& src = defs.AddFieldDef();
    src.FieldName = "PRICE";
    src.SetSize(12);
    src.SetPrecision(2);
    src.SetNativeFieldType('N');
    src.Required = true;
    src.NullPosition = 3;
    src.RecordOffset = 17;
    src.AutoIncValue = 9;
    // Must follow SetSize, as the buffers are laid out by the field's size, and come before the
    // memcpy, as DefaultValue is null until then.
    src.ReserveValueBuffers();
    // Exactly the 12 bytes of the field, right-aligned with eight spaces and no terminator.
    std::memcpy(src.DefaultValue(), "        1.50", 12);
    src.HasDefault = true;

    TDbfFieldDefs other;
    other.TableFormat = tfDBase7;
    TDbfFieldDef& copy = other.AddFieldDef();
    copy.Assign(src);
    EXPECT_EQ(copy.FieldName, "PRICE");
    EXPECT_EQ(copy.NativeFieldType(), 'N');
    EXPECT_EQ(copy.FieldType(), ftFloat);
    EXPECT_EQ(copy.Size(), 12);
    EXPECT_EQ(copy.Precision(), 2);
    EXPECT_TRUE(copy.Required);
    EXPECT_EQ(copy.NullPosition, 3);
    EXPECT_EQ(copy.RecordOffset, 17);
    EXPECT_EQ(copy.AutoIncValue, 9);
    EXPECT_EQ(copy.SourceIndex, 1);
    ASSERT_TRUE(copy.HasDefault);
    ASSERT_NE(copy.DefaultValue(), src.DefaultValue()); // its own buffers
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.DefaultValue()), 12), "        1.50");
    // The maximum's buffer exists although only a default was set; the Has flags, not the
    // pointers, tell whether a value is present.
    EXPECT_NE(copy.MaxValue(), nullptr);
}

TEST(FieldDefCopy, FromAFrameworkDefinition) {
    struct Case {
        // A size of 0 asks for the type's default, such as 30 for ftString; other sizes are kept
        // within the limits, so 999 becomes 255.
        TFieldType Type;
        int Size, Decimals;
        char Letter;
        int ExpectedSize, ExpectedDecimals;
    } cases[] = {{ftString, 0, 0, 'C', 30, 0},    {ftString, 12, 0, 'C', 12, 0},
                 {ftString, 999, 0, 'C', 255, 0}, {ftFloat, 0, 0, 'N', 18, 8},
                 {ftFloat, 10, 3, 'N', 10, 3},    {ftInteger, 0, 0, 'N', 9, 0},
                 {ftDate, 0, 0, 'D', 8, 0}};
    for (const Case& c : cases) {
        TDbfFieldDefs defs;
        TDbfFieldDef& d = defs.AddFieldDef();
        // Non-zero beforehand, so that the checks below prove the copy resets both values.
        d.RecordOffset = 5;
        d.AutoIncValue = 5;
        d.CopyFromFieldDef("Name", c.Type, c.Size, c.Decimals, true, 4);
        EXPECT_EQ(d.FieldName, "Name");
        EXPECT_EQ(d.NativeFieldType(), c.Letter);
        EXPECT_EQ(d.Size(), c.ExpectedSize) << int(c.Type) << " " << c.Size;
        EXPECT_EQ(d.Precision(), c.ExpectedDecimals);
        EXPECT_TRUE(d.Required);
        EXPECT_EQ(d.SourceIndex, 4);
        EXPECT_EQ(d.RecordOffset, 0);
        EXPECT_EQ(d.AutoIncValue, 0);
        EXPECT_FALSE(d.HasDefault || d.HasMin || d.HasMax);
        ASSERT_NE(d.MaxValue(), nullptr);
        // Default, minimum and maximum lie one after another, each Size bytes long: for a string
        // of 12 the maximum starts 24 bytes after the default.
        EXPECT_EQ(d.MaxValue() - d.DefaultValue(), 2 * d.Size());
    }
}

TEST(FieldDefCopy, ValueBuffersFollowTheSize) {
    TDbfFieldDefs defs;
    TDbfFieldDef& d = defs.AddFieldDef();
    EXPECT_EQ(d.DefaultValue(), nullptr);
    d.SetNativeFieldType('C');
    d.SetSize(6);
    d.ReserveValueBuffers();
    EXPECT_EQ(d.MinValue() - d.DefaultValue(), 6);
    d.SetSize(9);
    // Reserving again lays the buffers out for the new size, moving the minimum from 6 to 9 bytes
    // after the default. Fetch the pointers afresh after such a call.
    d.ReserveValueBuffers();
    EXPECT_EQ(d.MinValue() - d.DefaultValue(), 9);
    d.ReleaseValueBuffers();
    EXPECT_EQ(d.DefaultValue(), nullptr);
    EXPECT_EQ(d.MinValue(), nullptr);
}

TEST(FieldDefs, CollectionIndexAndClear) {
    TDbfFieldDefs defs;
    TDbfFieldDef& a = defs.AddFieldDef();
    TDbfFieldDef& b = defs.AddFieldDef();
    EXPECT_EQ(defs.Count(), 2);
    // The first definition is read after the second was added, so growing the collection must not
    // invalidate references already handed out.
    EXPECT_EQ(a.Index(), 0);
    EXPECT_EQ(b.Index(), 1);
    EXPECT_EQ(&defs.Items(1), &b);
    // Belongs to no collection, so it has no position and falls back to dBase IV as its format.
    TDbfFieldDef loose;
    EXPECT_EQ(loose.Index(), -1);
    EXPECT_EQ(loose.Format(), tfDBase4);
    defs.Clear();
    EXPECT_EQ(defs.Count(), 0);
}

} // namespace
