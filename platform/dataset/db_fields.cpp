// Field definitions, field objects, their text forms and edit masks.
#include "platform/dataset/db_fields.h"

#include "platform/dataset/db_consts.h"
#include "platform/dataset/db_dataset.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_sysutils.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace db {

// ---------------------------------------------------------------- formats

namespace {
// Converts field values between the dataset's in-memory form and text, numbers, dates and
// variants. A read goes through TField::GetData to the dataset's GetFieldData, and a class such as
// TIntegerField or TBCDField interprets the bytes; a write is parsed and range-checked by the
// class, then goes through SetData, which first asks CheckWritable about the dataset's state. Blob
// fields use a stream instead. Typed text enters at SetText, which may run it through a TEditMask
// before conversion. The date and number formats are shared by the whole process: the settings
// held here, once set, replace those of the user's locale.
std::optional<TFormatSettings>& Override() {
    static std::optional<TFormatSettings> o;
    return o;
}

// Fifteen significant digits hide the binary noise of a double: the sum 0.1 + 0.2 comes out as
// 0.3.
std::string Num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}
} // namespace

// The low ten bits of a Windows locale identifier are the primary language, so 0x040C and 0x0C0C
// both select the French case. A language without a case keeps the defaults of TFormatSettings.
TFormatSettings FormatSettingsForLocale(uint32_t lcid) {
    TFormatSettings fs;
    switch (lcid & 0x3FF) {
    case 0x0C: // French
    case 0x0A: // Spanish
    case 0x10: // Italian
    case 0x16: // Portuguese
        fs.ShortDateFormat = "dd/MM/yyyy";
        fs.DecimalSeparator = ',';
        break;
    case 0x07: // German
    case 0x19: // Russian
    case 0x15: // Polish
    case 0x05: // Czech
    case 0x0E: // Hungarian (year first in truth; kept day first here)
        fs.ShortDateFormat = "dd.MM.yyyy";
        fs.DateSeparator = '.';
        fs.DecimalSeparator = ',';
        break;
    case 0x13: // Dutch
        fs.ShortDateFormat = "d-M-yyyy";
        fs.DateSeparator = '-';
        fs.DecimalSeparator = ',';
        break;
    case 0x09: // English
        // Only 0x0409, United States English, keeps the default date order; 0x0809, for example,
        // gets the day first.
        if (lcid != 0x0409) fs.ShortDateFormat = "dd/MM/yyyy";
        break;
    default:
        break;
    }
    return fs;
}

// The locale is read once, at the first call made with no override, and kept for the rest of the
// run. With an override in force the reference points into it, so a caller must not hold it across
// ResetFormatSettings, which destroys that object.
const TFormatSettings& FormatSettings() {
    if (Override()) return *Override();
    static const TFormatSettings fromLocale = FormatSettingsForLocale(nls::GetUserDefaultLCID());
    return fromLocale;
}
void SetFormatSettings(const TFormatSettings& settings) {
    Override() = settings;
}
void ResetFormatSettings() {
    Override().reset();
}

// Reads the short format as runs of one repeated letter. With 5 March 2024, "dd/MM/yyyy" gives
// 05/03/2024 and "d-M-yyyy" gives 5-3-2024.
std::string DateToStr(rtl::TDateTime d, const TFormatSettings& fs) {
    int y, m, day;
    rtl::DecodeDate(d, y, m, day);
    std::string out;
    const std::string& f = fs.ShortDateFormat;
    for (size_t i = 0; i < f.size();) {
        char c = f[i];
        size_t n = 1;
        // The run's length picks the width: one 'd' or 'M' prints without a leading zero, up to
        // two 'y' print the year modulo 100, and more print four digits.
        while (i + n < f.size() && f[i + n] == c)
            ++n;
        char buf[16];
        switch (c) {
        case 'd':
            std::snprintf(buf, sizeof buf, n >= 2 ? "%02d" : "%d", day);
            out += buf;
            break;
        case 'M':
            std::snprintf(buf, sizeof buf, n >= 2 ? "%02d" : "%d", m);
            out += buf;
            break;
        case 'y':
            if (n <= 2)
                std::snprintf(buf, sizeof buf, "%02d", y % 100);
            else
                std::snprintf(buf, sizeof buf, "%04d", y);
            out += buf;
            break;
        case '/':
        case '.':
        case '-':
            // A separator in the format only marks a place; the character written is
            // DateSeparator, the one TryStrToDate expects when the text comes back.
            out.append(n, fs.DateSeparator);
            break;
        default:
            out.append(n, c);
            break;
        }
        i += n;
    }
    return out;
}

std::string TimeToStr(rtl::TDateTime d, const TFormatSettings& fs) {
    int h, mi, s, ms;
    rtl::DecodeTime(d, h, mi, s, ms);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%c%02d%c%02d", h, fs.TimeSeparator, mi, fs.TimeSeparator,
                  s);
    return buf;
}

std::string DateTimeToStr(rtl::TDateTime d, const TFormatSettings& fs) {
    std::string out = DateToStr(d, fs);
    // The part of the day is measured from the floor, so it is also positive for dates before day
    // zero.
    double frac = d - std::floor(d);
    // A value at midnight prints as a date alone. The tolerance, 1e-9 day or about 0.09
    // milliseconds, keeps rounding noise in the double from adding a time of 00:00:00.
    if (std::fabs(frac) > 1e-9) out += " " + TimeToStr(d, fs);
    return out;
}

namespace {

// Splits text such as "5/3/2024" into 5, 3 and 2024 with count 3. Each part needs one to four
// digits, so signs, inner blanks, doubled separators and a separator at the end are refused, as is
// empty text. After a refusal, out and count may hold the parts read so far.
bool ReadNumbers(std::string_view s, char sep, int* out, int maxCount, int& count) {
    count = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (count == maxCount) return false;
        size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            ++j;
        // The limit of four digits also means that the conversion below can't overflow an int.
        if (j == i || j - i > 4) return false;
        int v = 0;
        std::from_chars(s.data() + i, s.data() + j, v);
        out[count++] = v;
        if (j == s.size()) break;
        if (s[j] != sep) return false;
        i = j + 1;
        if (i == s.size()) return false;
    }
    return count > 0;
}

bool TryStrToTime(std::string_view s, rtl::TDateTime& t, const TFormatSettings& fs) {
    int n[3] = {0, 0, 0}, count = 0;
    // Hours and minutes are required; seconds left out stay 0, so "14:30" is read as 14:30:00.
    if (!ReadNumbers(s, fs.TimeSeparator, n, 3, count) || count < 2) return false;
    return rtl::TryEncodeTime(n[0], n[1], n[2], 0, t);
}

} // namespace

// Reads three numbers and assigns them to day, month and year in the order the short format names
// them. A date without its year is refused, and TryEncodeDate has the last word on the values.
bool TryStrToDate(std::string_view s, rtl::TDateTime& d, const TFormatSettings& fs) {
    s = rtl::Trim(s);
    int n[3] = {0, 0, 0}, count = 0;
    if (!ReadNumbers(s, fs.DateSeparator, n, 3, count) || count != 3) return false;
    // Order of the parts as the short format gives it.
    char order[3] = {'M', 'd', 'y'};
    int k = 0;
    for (char c : fs.ShortDateFormat)
        if ((c == 'd' || c == 'M' || c == 'y') && (k == 0 || order[k - 1] != c) && k < 3)
            order[k++] = c;
    int y = 0, m = 0, day = 0;
    size_t yearDigits = 0;
    // Width of the year part in the text, for the two-digit rule.
    {
        int part = 0;
        size_t start = 0;
        for (size_t i = 0; i <= s.size(); ++i) {
            // The end of the text closes the last part just as a separator does. ReadNumbers has
            // already proved that there are exactly three parts, which keeps part within order.
            if (i == s.size() || s[i] == fs.DateSeparator) {
                if (order[part] == 'y') yearDigits = i - start;
                ++part;
                start = i + 1;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (order[i] == 'd') day = n[i];
        if (order[i] == 'M') m = n[i];
        if (order[i] == 'y') y = n[i];
    }
    // Years typed with one or two digits fall between 1950 and 2049: 24 becomes 2024 and 75
    // becomes 1975. The test is on the digits typed, not on the value, so "0024" stays the year
    // 24.
    if (yearDigits <= 2) y += y < 50 ? 2000 : 1900;
    return rtl::TryEncodeDate(y, m, day, d);
}

// Without a blank the text may be a date or a time alone, and the date is tried first. With a
// blank both halves must be good, and d is assigned only after both have been read.
bool TryStrToDateTime(std::string_view s, rtl::TDateTime& d, const TFormatSettings& fs) {
    s = rtl::Trim(s);
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) {
        if (TryStrToDate(s, d, fs)) return true;
        return TryStrToTime(s, d, fs);
    }
    rtl::TDateTime date = 0, time = 0;
    if (!TryStrToDate(s.substr(0, sp), date, fs)) return false;
    if (!TryStrToTime(rtl::Trim(s.substr(sp + 1)), time, fs)) return false;
    d = rtl::ComposeDateTime(date, time);
    return true;
}

std::string FloatToStr(double v, const TFormatSettings& fs) {
    std::string s = Num(v);
    for (char& c : s)
        if (c == '.') c = fs.DecimalSeparator;
    return s;
}

// The locale's separator is turned into the point that from_chars expects, so under a decimal
// comma both "3,5" and "3.5" are read as 3.5. Thousands separators are not accepted. The value in
// v counts only when the result is true: "12abc" may already have set it to 12.
bool TryStrToFloat(std::string_view s, double& v, const TFormatSettings& fs) {
    std::string t(rtl::Trim(s));
    for (char& c : t)
        if (c == fs.DecimalSeparator) c = '.';
    if (t.empty()) return false;
    const char* b = t.data();
    // from_chars takes a minus sign but not a plus sign.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, t.data() + t.size(), v);
    // The whole text must have been used, and the finite test turns away "inf" and "nan", which
    // from_chars accepts.
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(v);
}

// ---------------------------------------------------------------- edit masks

TEditMask::TEditMask(std::string_view text) {
    // Split "<mask>;<save>;<blank>" at its last two unescaped separators.
    std::vector<size_t> seps;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skips the escaped character, so an escaped semicolon stays in the mask instead of
            // dividing it.
            ++i;
            continue;
        }
        if (text[i] == ';') seps.push_back(i);
    }
    std::string_view mask = text;
    if (seps.size() >= 2) {
        size_t a = seps[seps.size() - 2], b = seps.back();
        mask = text.substr(0, a);
        std::string_view save = text.substr(a + 1, b - a - 1);
        std::string_view blank = text.substr(b + 1);
        // Only the exact text "0" drops the literals from the stored value; an empty or other
        // setting keeps them.
        SaveLiteralsV = !(save == "0");
        if (!blank.empty()) Blank = blank[0];
    } else if (seps.size() == 1) {
        mask = text.substr(0, seps[0]);
        SaveLiteralsV = !(text.substr(seps[0] + 1) == "0");
    }
    // The case in force while the mask is read: 1 upper, -1 lower, 0 as typed. It is copied into
    // each following input position, and "<>" or "><" sets it back to 0.
    int8_t caseMode = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        char c = mask[i];
        switch (c) {
        case '!':
            DropLeadingBlanks = true;
            continue;
        case '>':
            if (i + 1 < mask.size() && mask[i + 1] == '<') {
                ++i;
                caseMode = 0;
            } else {
                caseMode = 1;
            }
            continue;
        case '<':
            if (i + 1 < mask.size() && mask[i + 1] == '>') {
                ++i;
                caseMode = 0;
            } else {
                caseMode = -1;
            }
            continue;
        case '\\':
            // The escaped character becomes a literal even when it is a mask letter. A backslash
            // at the very end has nothing to escape and is dropped.
            if (i + 1 < mask.size()) Items.push_back({'x', mask[++i], 0});
            continue;
        case '0':
        case '9':
        case '#':
        case 'L':
        case 'l':
        case 'A':
        case 'a':
        case 'C':
        case 'c':
            Items.push_back({c, 0, caseMode});
            continue;
        default:
            Items.push_back({'x', c, 0});
        }
    }
}

namespace {
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0xC0 up count as letters, which lets through the accented letters that
    // Windows-1252 places there.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0xC0;
}
} // namespace

// Matches the text against the mask from left to right and builds the value to store. A true
// result with empty set means nothing was filled in, which SetText turns into a cleared field.
// When the result is false, stored and empty hold only partial work.
bool TEditMask::Apply(std::string_view text, std::string& stored, bool& empty) const {
    stored.clear();
    empty = true;
    size_t t = 0;
    for (const Item& it : Items) {
        if (it.Kind == 'x') {
            // A literal in the text is consumed. If it is absent, a mask that saves literals
            // refuses the text, unless the text has already ended; a mask that drops them goes on,
            // so "00/00;0;_" turns both "01/02" and "0102" into "0102".
            if (t < text.size() && text[t] == it.Literal)
                ++t;
            else if (SaveLiteralsV && t < text.size())
                return false;
            if (SaveLiteralsV) stored += it.Literal;
            continue;
        }
        // Text shorter than the mask is treated as if it went on with blanks.
        char c = t < text.size() ? text[t++] : ' ';
        bool blank = c == ' ' || c == Blank;
        bool required = it.Kind == '0' || it.Kind == 'L' || it.Kind == 'A' || it.Kind == 'C';
        if (blank) {
            if (required) {
                stored += ' ';
                continue; // decided below: all blank is an empty value
            }
            // A blank is stored as a space rather than left out, so stored keeps one character per
            // position. The check of required positions below depends on that alignment.
            stored += ' ';
            continue;
        }
        bool fits = false;
        switch (it.Kind) {
        case '0':
        case '9':
            fits = IsDigit(c);
            break;
        case '#':
            fits = IsDigit(c) || c == '+' || c == '-';
            break;
        case 'L':
        case 'l':
            fits = IsLetter(c);
            break;
        case 'A':
        case 'a':
            fits = IsLetter(c) || IsDigit(c);
            break;
        default:
            fits = true;
        }
        if (!fits) return false;
        // Case is changed for the ASCII letters only; accented letters stay as typed.
        if (it.Case > 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (it.Case < 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        stored += c;
        empty = false;
    }
    // Text left over after the last mask item is refused rather than cut.
    if (t < text.size()) return false;
    if (!empty) {
        // A partly filled value must fill every required position.
        size_t s = 0;
        for (const Item& it : Items) {
            if (it.Kind == 'x') {
                // Literals take a place in stored only when they are saved, so s must advance here
                // under the same condition. With "00/00;1;_", the text "1_/02" is refused because
                // stored[1] is a space.
                if (SaveLiteralsV) ++s;
                continue;
            }
            bool required = it.Kind == '0' || it.Kind == 'L' || it.Kind == 'A' || it.Kind == 'C';
            if (required && stored[s] == ' ') return false;
            ++s;
        }
    }
    // Literals don't count as filled: "__/__" would have left only blanks around a '/', and that
    // is dropped so that the value is really empty.
    if (empty) {
        stored.clear();
        return true;
    }
    if (DropLeadingBlanks) {
        size_t i = stored.find_first_not_of(' ');
        stored.erase(0, i == std::string::npos ? stored.size() : i);
    }
    return true;
}

// Shows the mask with nothing typed: "00/00;1;_" gives "__/__", which Apply reads back as empty.
std::string TEditMask::EmptyText() const {
    std::string s;
    for (const Item& it : Items)
        s += it.Kind == 'x' ? it.Literal : Blank;
    return s;
}

// ---------------------------------------------------------------- definitions

std::unique_ptr<TField> TFieldDef::CreateField(TDataSet* owner) const {
    auto f = CreateFieldForType(DataType, Size);
    f->FieldName = Name;
    f->Required = Required;
    f->ReadOnly = (Attributes & faReadonly) != 0;
    f->Visible = (Attributes & faHiddenCol) == 0;
    if (DataType == ftFloat || DataType == ftCurrency)
        if (Precision > 0) static_cast<TFloatField*>(f.get())->Precision = Precision;
    f->AttachTo(owner);
    return f;
}

void TFieldDefs::Clear() {
    List.clear();
    // Lets the next Update read the definitions again.
    Updated = false;
}

// Field numbers start at 1, since the size is taken after the new entry is in. Each definition is
// allocated on its own, so the returned reference survives further additions, though not Clear.
TFieldDef& TFieldDefs::AddFieldDef() {
    List.push_back(std::make_unique<TFieldDef>());
    List.back()->FieldNo = static_cast<int32_t>(List.size());
    return *List.back();
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int32_t size, bool required) {
    // Names are compared without regard to case, and the check comes first so that a refused name
    // leaves no half-filled definition in the list.
    if (IndexOf(name) >= 0) DatabaseError(rtl::Format(SDuplicateFieldName, name), DataSet);
    TFieldDef& d = AddFieldDef();
    d.Name = name;
    d.DataType = type;
    d.Size = size;
    d.Required = required;
    return d;
}

int TFieldDefs::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i]->Name.size() == name.size() &&
            strncasecmp(List[i]->Name.data(), name.data(), name.size()) == 0)
            return static_cast<int>(i);
    return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view name) {
    int i = IndexOf(name);
    return i < 0 ? nullptr : List[static_cast<size_t>(i)].get();
}

void TFieldDefs::Update() {
    if (Updated || !DataSet) return;
    DataSet->InitFieldDefs();
    // Set after the definitions are read, so that an exception leaves them marked stale and a
    // later call tries again. It also holds if InitFieldDefs calls Clear, which resets the flag.
    Updated = true;
}

// ---------------------------------------------------------------- TField

TField::TField(TFieldType type, int32_t size) : DataTypeV(type), SizeV(size) {}
TField::~TField() = default;

void TField::SetSize(int32_t size) {
    // The size decides how many bytes TStringField and TBytesField exchange with the dataset, so
    // it must not change while record buffers laid out for the old size are in use.
    if (DataSetV && DataSetV->Active()) DataSetV->CheckInactive();
    SizeV = size;
}

// The byte count of a value in the form GetData and SetData exchange. Strings add one for the
// closing zero, booleans are 16-bit integers, BCD is a scaled 64-bit integer, and dates and times
// are doubles. Blob types give 0, as their values travel through streams.
int32_t TField::DataSize() const {
    switch (DataTypeV) {
    case ftString:
    case ftFixedChar:
        return SizeV + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
        return 2;
    case ftInteger:
    case ftAutoInc:
        return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
        return 8;
    case ftBytes:
    case ftVarBytes:
        return SizeV;
    default:
        return 0;
    }
}

int32_t TField::Index() const {
    if (!DataSetV) return -1;
    for (int i = 0; i < DataSetV->FieldCount(); ++i)
        if (&DataSetV->Fields(i) == this) return i;
    return -1;
}

// IsNull and Clear cast to TBlobField on the strength of this answer, so a type listed here must
// also be given a blob class by CreateFieldForType.
bool TField::IsBlob() const {
    switch (DataTypeV) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
        return true;
    default:
        return false;
    }
}

bool TField::CanModify() const {
    return !ReadOnly && FieldKind == fkData && DataSetV && DataSetV->CanModify();
}

void TField::Bind(TDataSet* dataSet, int32_t fieldNo, int32_t offset) {
    DataSetV = dataSet;
    FieldNoV = fieldNo;
    OffsetV = offset;
}

// Forgets the field's place in the record but keeps DataSetV, so the field still belongs to its
// dataset.
void TField::Unbind() {
    FieldNoV = 0;
    OffsetV = 0;
}

// False means that the value is null or that the field has no dataset. A null buffer asks only
// whether there is a value, as IsNull does. The cast is needed because GetFieldData takes a
// non-const field.
bool TField::GetData(void* buffer) const {
    if (!DataSetV) return false;
    return DataSetV->GetFieldData(const_cast<TField&>(*this), buffer);
}

// Decides by the dataset's state whether a value may be written. While fields are being calculated
// only calculated and lookup fields accept one; in the edit, insert, key and new-value states
// those two kinds are refused instead. Any other state, such as browse, raises SNotEditing.
void TField::CheckWritable() const {
    if (!DataSetV) DatabaseError(rtl::Format(SFieldAccessError, DisplayName(), "valeur"));
    TDataSetState s = DataSetV->State();
    bool calculated = FieldKind == fkCalculated || FieldKind == fkLookup;
    if (s == dsCalcFields || s == dsInternalCalc) {
        if (!calculated) DatabaseError(SNotEditing, DataSetV);
        return;
    }
    if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsNewValue)
        DatabaseError(SNotEditing, DataSetV);
    // A read-only field still accepts a value in dsSetKey.
    if (calculated || (ReadOnly && s != dsSetKey))
        DatabaseError(rtl::Format(SFieldReadOnly, DisplayName()), DataSetV);
}

void TField::SetData(const void* buffer) {
    // Must come before the next line: it also raises when there is no dataset, which makes the
    // pointer usable.
    CheckWritable();
    DataSetV->SetFieldData(*this, buffer);
}

bool TField::IsNull() const {
    // A blob has no null mark of its own here: zero length is null. Finding out reads the whole
    // value.
    if (IsBlob()) return static_cast<const TBlobField*>(this)->Value().empty();
    return !GetData(nullptr);
}

void TField::Clear() {
    if (IsBlob())
        static_cast<TBlobField*>(this)->SetValue({});
    else
        SetData(nullptr);
}

void TField::AccessError(const char* typeName) const {
    DatabaseError(rtl::Format(SFieldAccessError, DisplayName(), typeName), DataSetV);
}

// The base versions of the typed accessors raise an error naming the field and the type asked for.
// A field class overrides those conversions that make sense for it, and the rest fail here.
std::string TField::GetAsString() const {
    AccessError("String");
}
int32_t TField::GetAsInteger() const {
    AccessError("Integer");
}
int64_t TField::GetAsLargeInt() const {
    // Classes whose values fit 32 bits need only supply GetAsInteger.
    return GetAsInteger();
}
double TField::GetAsFloat() const {
    AccessError("Float");
}
rtl::TDateTime TField::GetAsDateTime() const {
    AccessError("DateTime");
}
bool TField::GetAsBoolean() const {
    AccessError("Boolean");
}
TVariant TField::GetAsVariant() const {
    AccessError("Variant");
}
void TField::SetAsStringV(const std::string&) {
    AccessError("String");
}
void TField::SetAsIntegerV(int32_t) {
    AccessError("Integer");
}
void TField::SetAsLargeIntV(int64_t v) {
    // Checked before narrowing, so 3000000000 raises an error instead of wrapping to a negative
    // number.
    if (v < INT32_MIN || v > INT32_MAX) AccessError("Largeint");
    SetAsIntegerV(static_cast<int32_t>(v));
}
void TField::SetAsFloatV(double) {
    AccessError("Float");
}
void TField::SetAsDateTimeV(rtl::TDateTime) {
    AccessError("DateTime");
}
void TField::SetAsBooleanV(bool) {
    AccessError("Boolean");
}

// Picks the setter by what the variant holds, not by the field's type; the field's class then
// converts or refuses. Null clears the field, and both integer widths take the 64-bit route. An
// array raises EConvertError, not EDatabaseError.
void TField::SetAsVariant(const TVariant& v) {
    switch (v.VarType()) {
    case varNull:
        Clear();
        break;
    case varBoolean:
        SetAsBoolean(v.AsBoolean());
        break;
    case varInteger:
    case varInt64:
        SetAsLargeInt(v.AsInt64());
        break;
    case varDouble:
        SetAsFloat(v.AsFloat());
        break;
    case varString:
        SetAsString(v.AsString());
        break;
    case varDate:
        SetAsDateTime(v.AsDateTime());
        break;
    case varArray:
        throw rtl::EConvertError(SInvalidVarCast);
    }
}

// The flag tells display from editing. The base gives the same text for both; currency and memo
// fields don't.
std::string TField::GetText(bool) const {
    return GetAsString();
}

std::string TField::Text() const {
    std::string s = GetText(false);
    // The handler runs after the standard text has been made and is told by the flag that it is
    // for editing; DisplayText passes true.
    if (OnGetText) OnGetText(const_cast<TField&>(*this), s, false);
    return s;
}

std::string TField::DisplayText() const {
    std::string s = GetText(true);
    if (OnGetText) OnGetText(const_cast<TField&>(*this), s, true);
    return s;
}

// The entry for text typed by a user. An OnSetText handler replaces everything below, mask and
// conversion included. Otherwise an edit mask checks the text first, and what it returns, not what
// was typed, goes to the field's own conversion.
void TField::SetText(const std::string& text) {
    if (OnSetText) {
        OnSetText(*this, text);
        return;
    }
    if (!EditMask.empty()) {
        TEditMask mask(EditMask);
        std::string stored;
        bool empty = false;
        if (!mask.Apply(text, stored, empty))
            DatabaseError(rtl::Format(SInvalidMaskValue, text, DisplayName()), DataSetV);
        if (empty)
            Clear();
        else
            SetAsString(stored);
        return;
    }
    // Empty text clears numbers, dates and the like, but a string field stores it as an empty
    // string.
    if (text.empty() && DataTypeV != ftString && DataTypeV != ftFixedChar && !IsBlob())
        Clear();
    else
        SetAsString(text);
}

// ---------------------------------------------------------------- TStringField

TStringField::TStringField(int32_t size) : TField(ftString, size) {
    Transliterate = true;
}

std::string TStringField::GetAsString() const {
    char local[256];
    std::vector<char> big;
    char* buf = local;
    // Values of up to 255 bytes, plus the closing zero, are read on the stack; longer ones need
    // the vector, which has to outlive buf.
    if (SizeV + 1 > static_cast<int32_t>(sizeof local)) {
        big.resize(static_cast<size_t>(SizeV) + 1);
        buf = big.data();
    }
    buf[0] = 0;
    if (!GetData(buf)) return {};
    // The length is bounded by the buffer, so a value that fills it without a closing zero can't
    // be read past its end.
    std::string v(buf, strnlen(buf, static_cast<size_t>(SizeV) + 1));
    if (Transliterate && DataSet() && DataSet()->TranslatesText())
        return DataSet()->TranslateText(std::move(v), false);
    return v;
}

void TStringField::SetAsStringV(const std::string& v) {
    std::string t = v;
    // Translated before the length test, because the limit applies to the bytes as stored and a
    // translation may change their number.
    if (Transliterate && DataSet() && DataSet()->TranslatesText())
        t = DataSet()->TranslateText(v, true);
    // The field keeps SizeV bytes (in the table's code page): text beyond
    // them is refused rather than cut, so that nothing typed is lost
    // unseen. Blanks past the end go, as the stored form pads with them.
    if (static_cast<int32_t>(t.size()) > SizeV) {
        if (t.find_first_not_of(' ', static_cast<size_t>(SizeV)) != std::string::npos)
            DatabaseError(rtl::Format(SStringTooLong, v, DisplayName(), SizeV), DataSet());
        t.resize(static_cast<size_t>(SizeV));
    }
    // Completes the SizeV + 1 bytes that DataSize promises for the longest value.
    t.push_back(0);
    SetData(t.data());
}

int32_t TStringField::GetAsInteger() const {
    TVariant v(GetAsString());
    try {
        return v.AsInteger();
    } catch (const rtl::EConvertError&) {
        DatabaseError(rtl::Format(SInvalidIntegerValue, GetAsString(), DisplayName()), DataSet());
    }
}
int64_t TStringField::GetAsLargeInt() const {
    try {
        return TVariant(GetAsString()).AsInt64();
    } catch (const rtl::EConvertError&) {
        DatabaseError(rtl::Format(SInvalidIntegerValue, GetAsString(), DisplayName()), DataSet());
    }
}
double TStringField::GetAsFloat() const {
    double d = 0;
    std::string s = GetAsString();
    // Blank text, which is also what a null gives, counts as 0 here, whereas GetAsDateTime raises
    // an error for it.
    if (rtl::Trim(s).empty()) return 0;
    // The locale's format is tried first, then the default settings.
    if (!TryStrToFloat(s, d) && !TryStrToFloat(s, d, TFormatSettings{}))
        DatabaseError(rtl::Format(SInvalidFloatValue, s, DisplayName()), DataSet());
    return d;
}
rtl::TDateTime TStringField::GetAsDateTime() const {
    rtl::TDateTime d = 0;
    std::string s = GetAsString();
    if (!TryStrToDateTime(s, d))
        DatabaseError(rtl::Format(SInvalidDateTimeValue, s, DisplayName()), DataSet());
    return d;
}
bool TStringField::GetAsBoolean() const {
    std::string s(rtl::Trim(GetAsString()));
    char c = s.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    // Only the first letter counts: true, yes, vrai, oui and 1 are true in either case. Anything
    // else is false, including blank and null. SetAsBooleanV writes "T" and "F", which read back
    // correctly.
    return c == 'T' || c == 'Y' || c == 'V' || c == 'O' || c == '1';
}
TVariant TStringField::GetAsVariant() const {
    if (IsNull()) return {};
    return TVariant(GetAsString());
}
// The numeric, date and boolean setters write their text through SetAsStringV, so its length limit
// holds for them too: 123456 is refused by a field of size 5.
void TStringField::SetAsIntegerV(int32_t v) {
    SetAsStringV(std::to_string(v));
}
void TStringField::SetAsLargeIntV(int64_t v) {
    SetAsStringV(std::to_string(v));
}
void TStringField::SetAsFloatV(double v) {
    SetAsStringV(FloatToStr(v));
}
void TStringField::SetAsDateTimeV(rtl::TDateTime v) {
    SetAsStringV(DateTimeToStr(v));
}
void TStringField::SetAsBooleanV(bool v) {
    SetAsStringV(v ? "T" : "F");
}

// ---------------------------------------------------------------- integers

TIntegerField::TIntegerField(TFieldType type, int64_t minRange, int64_t maxRange)
    : TField(type), MinRange(minRange), MaxRange(maxRange) {}

int32_t TIntegerField::DataSize() const {
    switch (DataTypeV) {
    case ftSmallint:
    case ftWord:
        return 2;
    case ftLargeint:
        return 8;
    default:
        return 4;
    }
}

// The one place that knows the stored width; the getters below all read through it. It returns
// false for null with v set to 0 beforehand, which lets GetAsInteger and GetAsLargeInt ignore the
// result.
bool TIntegerField::ReadValue(int64_t& v) const {
    v = 0;
    switch (DataTypeV) {
    case ftSmallint:
    case ftWord: {
        int16_t x = 0;
        if (!GetData(&x)) return false;
        // A word shares the signed 16-bit buffer, so its bits are reinterpreted: stored 0xFFFF
        // arrives as -1 and becomes 65535.
        v = DataTypeV == ftWord ? static_cast<uint16_t>(x) : x;
        return true;
    }
    case ftLargeint:
        return GetData(&v);
    default: {
        int32_t x = 0;
        if (!GetData(&x)) return false;
        v = x;
        return true;
    }
    }
}

void TIntegerField::WriteValue(int64_t v) {
    int64_t lo = MinRange, hi = MaxRange;
    // Both limits at 0 mean that none are set and the type's own range applies. Setting either
    // brings both into force: MaxValue 100 alone allows 0 to 100.
    if (MinValue != 0 || MaxValue != 0) {
        lo = MinValue;
        hi = MaxValue;
    }
    if (v < lo || v > hi)
        DatabaseError(rtl::Format(SFieldRangeError, std::to_string(v), DisplayName(),
                                  std::to_string(lo), std::to_string(hi)),
                      DataSet());
    switch (DataTypeV) {
    case ftSmallint:
    case ftWord: {
        // A word above 32767 turns negative here, and ReadValue undoes it.
        int16_t x = static_cast<int16_t>(v);
        SetData(&x);
        break;
    }
    case ftLargeint:
        SetData(&v);
        break;
    default: {
        int32_t x = static_cast<int32_t>(v);
        SetData(&x);
        break;
    }
    }
}

std::string TIntegerField::GetAsString() const {
    int64_t v;
    if (!ReadValue(v)) return {};
    return std::to_string(v);
}
int32_t TIntegerField::GetAsInteger() const {
    int64_t v;
    ReadValue(v);
    return static_cast<int32_t>(v);
}
int64_t TIntegerField::GetAsLargeInt() const {
    int64_t v;
    ReadValue(v);
    return v;
}
double TIntegerField::GetAsFloat() const {
    return static_cast<double>(GetAsLargeInt());
}
bool TIntegerField::GetAsBoolean() const {
    return GetAsLargeInt() != 0;
}
TVariant TIntegerField::GetAsVariant() const {
    int64_t v;
    if (!ReadValue(v)) return {};
    // A 64-bit field keeps its width in the variant; the smaller types become a 32-bit integer.
    if (DataTypeV == ftLargeint) return TVariant(v);
    return TVariant(static_cast<int32_t>(v));
}
void TIntegerField::SetAsStringV(const std::string& v) {
    std::string_view t = rtl::Trim(v);
    if (t.empty()) {
        Clear();
        return;
    }
    int64_t x = 0;
    const char* b = t.data();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, t.data() + t.size(), x);
    // The whole text must be a number, so "12.5" and "12a" are refused, and so are digits too many
    // for 64 bits.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        DatabaseError(rtl::Format(SInvalidIntegerValue, v, DisplayName()), DataSet());
    WriteValue(x);
}
void TIntegerField::SetAsFloatV(double v) {
    // Ties go to the even neighbour: 2.5 is stored as 2 and 3.5 as 4.
    double r = std::nearbyint(v); // the default rounding mode: nearest, ties to even
    int64_t lo = MinRange, hi = MaxRange;
    if (MinValue != 0 || MaxValue != 0) {
        lo = MinValue;
        hi = MaxValue;
    }
    // Tested on the double, before the cast, because converting a value outside the integer's
    // range is undefined. Written as a negated "inside" test so that NaN, for which both
    // comparisons are false, is refused too.
    if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi)))
        DatabaseError(rtl::Format(SFieldRangeError, Num(v), DisplayName(), std::to_string(lo),
                                  std::to_string(hi)),
                      DataSet());
    WriteValue(static_cast<int64_t>(r));
}

// ---------------------------------------------------------------- floats

TFloatField::TFloatField(TFieldType type) : TField(type) {}

double TFloatField::GetAsFloat() const {
    double v = 0;
    if (!GetData(&v)) return 0;
    return v;
}
int32_t TFloatField::GetAsInteger() const {
    double v = std::nearbyint(GetAsFloat());
    if (!(v >= INT32_MIN && v <= INT32_MAX)) AccessError("Integer");
    return static_cast<int32_t>(v);
}
int64_t TFloatField::GetAsLargeInt() const {
    double v = std::nearbyint(GetAsFloat());
    // 9.2e18 lies just inside the 64-bit limit of about 9.223e18, so the cast below can't
    // overflow. NaN fails the test as well.
    if (!(v >= -9.2e18 && v <= 9.2e18)) AccessError("Largeint");
    return static_cast<int64_t>(v);
}
std::string TFloatField::GetAsString() const {
    double v = 0;
    if (!GetData(&v)) return {};
    return FloatToStr(v);
}
TVariant TFloatField::GetAsVariant() const {
    double v = 0;
    if (!GetData(&v)) return {};
    return TVariant(v);
}
namespace {
// The text a user gives a number field: blank clears it, anything else must be
// a number in the locale's format, else the framework's conversion error.
void SetFloatFromText(TField& f, const std::string& v) {
    if (rtl::Trim(v).empty()) {
        f.Clear();
        return;
    }
    double d = 0;
    if (!TryStrToFloat(v, d))
        DatabaseError(rtl::Format(SInvalidFloatValue, v, f.DisplayName()), f.DataSet());
    // Ends in the field's own float setter, so the limits of a float field and the scaling of a
    // BCD field are applied there.
    f.SetAsFloat(d);
}
} // namespace

void TFloatField::SetAsStringV(const std::string& v) {
    SetFloatFromText(*this, v);
}
void TFloatField::SetAsFloatV(double v) {
    // Zero for both limits means no range check. When a range is set, the negated test also
    // refuses NaN.
    if ((MinValue != 0 || MaxValue != 0) && !(v >= MinValue && v <= MaxValue))
        DatabaseError(
            rtl::Format(SFieldRangeError, Num(v), DisplayName(), Num(MinValue), Num(MaxValue)),
            DataSet());
    SetData(&v);
}
std::string TFloatField::GetText(bool) const {
    double v = 0;
    if (!GetData(&v)) return {};
    char buf[64];
    // Precision counts significant digits, not decimals: with 3, 3.14159 shows as 3.14 and 1234567
    // as 1.23e+06. Outside 1 to 17 the usual 15 are used.
    std::snprintf(buf, sizeof buf, "%.*g", Precision > 0 && Precision < 18 ? Precision : 15, v);
    std::string s = buf;
    for (char& c : s)
        if (c == '.') c = FormatSettings().DecimalSeparator;
    return s;
}

std::string TCurrencyField::GetText(bool displayText) const {
    double v = 0;
    if (!GetData(&v)) return {};
    // Editing gets the full value and display gets two decimals: 12.3456 shows as 12.35, but the
    // user edits 12.3456 and loses no digits by saving it unchanged.
    if (!displayText) return FloatToStr(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    for (char& c : s)
        if (c == '.') c = FormatSettings().DecimalSeparator;
    return s;
}

// ---------------------------------------------------------------- BCD

std::string TBCDField::GetAsString() const {
    int64_t v = 0;
    if (!GetData(&v)) return {};
    bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, which has no
    // positive counterpart.
    uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string s = std::to_string(a / 10000);
    uint64_t frac = a % 10000;
    if (frac) {
        char buf[8];
        // The padding keeps the zeros after the separator: 10050 leaves 50, printed as "0050" and
        // trimmed to "005", which makes 1.005.
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
        std::string f = buf;
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        s += FormatSettings().DecimalSeparator;
        s += f;
    }
    return neg ? "-" + s : s;
}
double TBCDField::GetAsFloat() const {
    int64_t v = 0;
    if (!GetData(&v)) return 0;
    return static_cast<double>(v) / 10000.0;
}
int32_t TBCDField::GetAsInteger() const {
    return static_cast<int32_t>(std::nearbyint(GetAsFloat()));
}
int64_t TBCDField::GetAsLargeInt() const {
    return static_cast<int64_t>(std::nearbyint(GetAsFloat()));
}
TVariant TBCDField::GetAsVariant() const {
    if (IsNull()) return {};
    return TVariant(GetAsFloat());
}
void TBCDField::SetAsStringV(const std::string& v) {
    SetFloatFromText(*this, v);
}
void TBCDField::SetAsFloatV(double v) {
    // Digits past the fourth decimal are rounded away: 1.23456 is scaled to 12345.6 and stored as
    // 12346, or 1.2346.
    double scaled = std::nearbyint(v * 10000.0);
    if (!(scaled >= -9.2e18 && scaled <= 9.2e18))
        DatabaseError(rtl::Format(SFieldRangeError, Num(v), DisplayName(), "-922337203685477",
                                  "922337203685477"),
                      DataSet());
    int64_t x = static_cast<int64_t>(scaled);
    SetData(&x);
}

// ---------------------------------------------------------------- boolean

bool TBooleanField::GetAsBoolean() const {
    int16_t v = 0;
    if (!GetData(&v)) return false;
    return v != 0;
}
std::string TBooleanField::GetAsString() const {
    int16_t v = 0;
    if (!GetData(&v)) return {};
    return v ? STextTrue : STextFalse;
}
TVariant TBooleanField::GetAsVariant() const {
    int16_t v = 0;
    if (!GetData(&v)) return {};
    // The comparison makes a boolean variant; v itself would make an integer one.
    return TVariant(v != 0);
}
void TBooleanField::SetAsStringV(const std::string& v) {
    std::string t(rtl::Trim(v));
    if (t.empty()) {
        Clear();
        return;
    }
    // Whole words in English and French, compared without regard to case. Unlike a string field
    // read as a boolean, an unknown word raises an error instead of counting as false.
    static const char* const yes[] = {"true", "vrai", "yes", "oui", "t", "v", "y", "o", "1"};
    static const char* const no[] = {"false", "faux", "no", "non", "f", "n", "0"};
    for (const char* y : yes)
        if (strcasecmp(t.c_str(), y) == 0) return SetAsBooleanV(true);
    for (const char* n : no)
        if (strcasecmp(t.c_str(), n) == 0) return SetAsBooleanV(false);
    DatabaseError(rtl::Format(SInvalidBoolValue, v, DisplayName()), DataSet());
}
void TBooleanField::SetAsBooleanV(bool v) {
    int16_t x = v ? 1 : 0;
    SetData(&x);
}

// ---------------------------------------------------------------- dates

rtl::TDateTime TDateTimeField::GetAsDateTime() const {
    double v = 0;
    if (!GetData(&v)) return 0;
    return v;
}
TVariant TDateTimeField::GetAsVariant() const {
    double v = 0;
    if (!GetData(&v)) return {};
    // FromDate marks the double as a date; a plain TVariant(v) would hold an ordinary number.
    return TVariant::FromDate(v);
}
std::string TDateTimeField::GetText(bool) const {
    double v = 0;
    if (!GetData(&v)) return {};
    switch (DataTypeV) {
    case ftDate:
        return DateToStr(v);
    case ftTime:
        return TimeToStr(v);
    default:
        return DateTimeToStr(v);
    }
}
void TDateTimeField::SetAsStringV(const std::string& v) {
    if (rtl::Trim(v).empty()) {
        Clear();
        return;
    }
    rtl::TDateTime d = 0;
    // A date field takes only a date. Time fields use the combined parser, which also accepts a
    // time alone such as "14:30".
    bool ok = DataTypeV == ftDate ? TryStrToDate(v, d) : TryStrToDateTime(v, d);
    if (!ok)
        DatabaseError(rtl::Format(DataTypeV == ftDate ? SInvalidDateValue : SInvalidDateTimeValue,
                                  v, DisplayName()),
                      DataSet());
    SetAsDateTimeV(d);
}
void TDateTimeField::SetAsDateTimeV(rtl::TDateTime v) {
    // Keeps the half the type stands for: 45000.75 is stored as 45000 in a date field and as 0.75
    // in a time field.
    if (DataTypeV == ftDate) v = std::trunc(v);
    if (DataTypeV == ftTime) v = v - std::trunc(v);
    SetData(&v);
}

// ---------------------------------------------------------------- bytes and blobs

std::string TBytesField::GetAsString() const {
    std::string s(static_cast<size_t>(SizeV), '\0');
    if (!GetData(s.data())) return {};
    return s;
}
void TBytesField::SetAsStringV(const std::string& v) {
    std::string s = v;
    // The dataset reads SizeV bytes from this pointer, so a shorter value is padded with zeros and
    // a longer one is cut.
    s.resize(static_cast<size_t>(SizeV), '\0');
    SetData(s.data());
}

// Loads the whole blob into memory. No dataset, no stream and a zero length all give an empty
// string, which IsNull treats as null.
std::string TBlobField::Value() const {
    if (!DataSet()) return {};
    auto stream = DataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
    if (!stream) return {};
    int64_t size = stream->Size();
    std::string s(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) stream->ReadAt(s.data(), size, 0);
    return s;
}

void TBlobField::SetValue(std::string_view bytes) {
    // The stream bypasses SetData, so the state check has to be made here; it also ensures that a
    // dataset exists.
    CheckWritable();
    auto stream = DataSet()->CreateBlobStream(*this, bmWrite);
    if (!stream) return;
    // Drops the old contents first, or a shorter new value would leave the tail of the old one
    // behind it. With no bytes to write the blob stays at zero length, which is how Clear makes it
    // null.
    stream->SetSize(0);
    stream->Seek(0);
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TVariant TBlobField::GetAsVariant() const {
    std::string v = Value();
    if (v.empty()) return {};
    return TVariant(std::move(v));
}

std::string TBlobField::GetText(bool) const {
    // Capitals tell a filled blob from an empty one without showing its contents.
    return Value().empty() ? "(blob)" : "(BLOB)";
}

std::string TMemoField::GetText(bool displayText) const {
    // For editing, a memo gives its real text; only the display form is a marker.
    if (!displayText) return Value();
    return Value().empty() ? "(memo)" : "(MEMO)";
}

// ---------------------------------------------------------------- classes by type

std::unique_ptr<TField> CreateFieldForType(TFieldType type, int32_t size) {
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
        return std::make_unique<TStringField>(size);
    case ftSmallint:
        return std::make_unique<TSmallintField>();
    case ftWord:
        return std::make_unique<TWordField>();
    case ftInteger:
        return std::make_unique<TIntegerField>();
    case ftAutoInc:
        return std::make_unique<TAutoIncField>();
    case ftLargeint:
        return std::make_unique<TLargeintField>();
    case ftFloat:
        return std::make_unique<TFloatField>();
    case ftCurrency:
        return std::make_unique<TCurrencyField>();
    case ftBCD: {
        auto f = std::make_unique<TBCDField>();
        // The field has no dataset yet, so SetSize stores the size without checking that one is
        // closed.
        f->SetSize(size);
        return f;
    }
    case ftBoolean:
        return std::make_unique<TBooleanField>();
    case ftDate:
        return std::make_unique<TDateField>();
    case ftTime:
        return std::make_unique<TTimeField>();
    case ftDateTime:
    case ftTimeStamp:
        return std::make_unique<TDateTimeField>();
    case ftBytes:
    case ftVarBytes:
        return std::make_unique<TBytesField>(size);
    case ftMemo:
    case ftFmtMemo:
    case ftOraClob:
        return std::make_unique<TMemoField>();
    default:
        return std::make_unique<TBlobField>();
    }
}

const char* FieldTypeName(TFieldType type) {
    // Indexed by the enumerator's value, so the names must stay in the order of TFieldType; a
    // value past the end gives "Unknown".
    static const char* const names[] = {
        "Unknown",    "String",     "SmallInt", "Integer",     "Word",      "Boolean",
        "Float",      "Currency",   "BCD",      "Date",        "Time",      "DateTime",
        "Bytes",      "VarBytes",   "AutoInc",  "Blob",        "Memo",      "Graphic",
        "FmtMemo",    "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor",    "FixedChar",
        "WideString", "LargeInt",   "ADT",      "Array",       "Reference", "DataSet",
        "OraBlob",    "OraClob",    "Variant",  "Interface",   "IDispatch", "Guid",
        "TimeStamp",  "FMTBcd"};
    return type < sizeof names / sizeof names[0] ? names[type] : "Unknown";
}

} // namespace db
