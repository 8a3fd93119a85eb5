// The table expression parser. It reads table records, never writes them; the
// bytes it looks at are the fields of a record buffer (RecordSize bytes, byte
// 0 the deletion flag, each field at its RecordOffset) as the table file's
// value codec decodes them:
//
//   FIELD FAMILY                    VARIABLE    VALUE SEEN BY THE EXPRESSION
//   character                       string      raw: the Size bytes in place
//                                               (trailing blanks kept, not
//                                               zero-terminated); text: a copy
//                                               without trailing blanks in the
//                                               system ANSI code page
//   small int, integer, autoinc     integer     int32, 0 when blank
//   float (numeric with decimals)   float       double, 0.0 when blank
//   large int                       large int   int64, 0 when blank
//   date, date-time                 date-time   day number, kBlankDate when
//                                               blank (no date, or text that
//                                               is not a date)
//   logical                         boolean     1 for T/t/Y/y, else 0
//
// Memo, binary, currency, BCD and time fields cannot be used.
//
// Invariants: every field variable's storage lives until ResetExpression, and
// the compiled steps only ever read it; a single-field expression has exactly
// one field variable and no steps.
#include "engine/expr/dbf_parser.h"

#include "engine/expr/dbf_prsfuncs.h"
#include "engine/files/dbf_lang.h"
#include "engine/files/dbf_str.h"
#include "platform/nls/nls.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace dbf {

using namespace db;

namespace {

// Whether the text of a code page can be translated byte by byte: single-byte
// code pages whose characters need no composition (no combining marks).
bool ByteTranslatable(int codePage) {
    if (!nls::CodePageInstalled(codePage) || nls::IsMultiByteCodePage(codePage)) return false;
    for (int b = 0x80; b < 0x100; ++b) {
        std::string u = nls::ToUtf8(codePage, std::string(1, static_cast<char>(b)));
        // Decode the single UTF-8 character.
        UChar32 c = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(u.data());
        if (u.size() == 1)
            c = p[0];
        else if (u.size() == 2)
            c = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        else if (u.size() == 3)
            c = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        else
            continue;
        if (u_getCombiningClass(c) != 0) return false;
    }
    return true;
}

} // namespace

// ---- field variables ------------------------------------------------------------

TFieldVar::TFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile)
    : FieldDef(fieldDef), TableFile(tableFile), FieldName(fieldDef->FieldName) {}

void TRawStringFieldVar::LoadFromRecord(const uint8_t* buffer) {
    // The steps only read through Text.
    Text = const_cast<char*>(reinterpret_cast<const char*>(buffer) + FieldDef->RecordOffset);
}

TAnsiStringFieldVar::TAnsiStringFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile)
    : TStringFieldVar(fieldDef, tableFile),
      Block(static_cast<size_t>(fieldDef->Size() > 0 ? fieldDef->Size() : 0) + 1, 0) {
    Text = Block.data();
    FromCodePage = tableFile->CodePage();
    ToCodePage = nls::GetACP();
    Translate = FromCodePage != 0 && FromCodePage != ToCodePage;
    if (Translate && ByteTranslatable(FromCodePage) && ByteTranslatable(ToCodePage)) {
        UseTable = true;
        for (int b = 0; b < 256; ++b) {
            std::string one(1, static_cast<char>(b));
            std::string out = nls::ConvertCodePage(FromCodePage, ToCodePage, one);
            Table[static_cast<size_t>(b)] =
                out.size() == 1 ? static_cast<uint8_t>(out[0]) : static_cast<uint8_t>('?');
        }
        AsciiKept = true;
        for (int b = 0; b < 0x80; ++b)
            if (Table[static_cast<size_t>(b)] != b) AsciiKept = false;
    }
}

void TAnsiStringFieldVar::LoadFromRecord(const uint8_t* buffer) {
    const char* src = reinterpret_cast<const char*>(buffer) + FieldDef->RecordOffset;
    size_t n = FieldDef->VarLengthPosition >= 0
                   ? static_cast<size_t>(TableFile->ValueLength(*FieldDef, buffer))
                   : Block.size() - 1;
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, src + n - 8, 8);
        if (w != kBlanks) break;
        n -= 8;
    }
    while (n > 0 && src[n - 1] == ' ')
        --n;
    char* dst = Block.data();
    if (!Translate) {
        std::memcpy(dst, src, n);
    } else if (UseTable) {
        size_t i = 0;
        if (AsciiKept) {
            // Eight bytes at a time while they are ASCII, which the table keeps.
            constexpr uint64_t kHigh = 0x8080808080808080ull;
            for (; i + 8 <= n; i += 8) {
                uint64_t w;
                std::memcpy(&w, src + i, 8);
                if (w & kHigh) break;
                std::memcpy(dst + i, &w, 8);
            }
        }
        for (; i < n; ++i)
            dst[i] = static_cast<char>(Table[static_cast<uint8_t>(src[i])]);
    } else {
        std::memcpy(dst, src, n);
        TranslateCodePage(FromCodePage, ToCodePage, dst, static_cast<int>(n), dst);
        n = strnlen(dst, n);
    }
    dst[n] = 0;
    if (LengthRef) *LengthRef = static_cast<int32_t>(n);
}

void TFloatFieldVar::LoadFromCodec(const uint8_t* buffer) {
    if (!TableFile->ReadField(*FieldDef, FieldDef->FieldType(), buffer, &Value)) Value = 0.0;
}

TFloatFieldVar::TFloatFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile)
    : TFieldVar(fieldDef, tableFile),
      NumberText(fieldDef->NativeFieldType() == 'N' || fieldDef->NativeFieldType() == 'F') {}

TIntegerFieldVar::TIntegerFieldVar(const TDbfFieldDef* fieldDef, TDbfFile* tableFile)
    : TFieldVar(fieldDef, tableFile),
      NumberText(fieldDef->NativeFieldType() == 'N' || fieldDef->NativeFieldType() == 'F') {}

void TIntegerFieldVar::LoadFromRecord(const uint8_t* buffer) {
    if (NumberText && FieldDef->Size() >= 0) {
        // The common form of number text, read here at once: blanks, an
        // optional sign, up to nine digits, then blanks or zero bytes. Any
        // other text goes to the codec, which gives the same value for these.
        const char* p = reinterpret_cast<const char*>(buffer) + FieldDef->RecordOffset;
        const char* const end = p + FieldDef->Size();
        while (p != end && *p == ' ')
            ++p;
        bool negative = false, sign = false;
        if (p != end && (*p == '-' || *p == '+')) {
            negative = *p == '-';
            sign = true;
            ++p;
        }
        const char* const start = p;
        const char* const limit = end - p > 9 ? p + 9 : end;
        int32_t v = 0;
        for (unsigned d; p != limit && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10;
             ++p)
            v = v * 10 + static_cast<int32_t>(d);
        const bool digits = p != start;
        while (p != end && (*p == ' ' || *p == 0))
            ++p;
        if (p == end && (digits || !sign)) {
            Value = negative ? -v : v;
            return;
        }
    }
    // Read as a 32-bit integer whatever the field's own type: a small integer
    // read in its 16-bit form would lose the sign in the 32-bit storage.
    Value = 0;
    if (!TableFile->ReadField(*FieldDef, ftInteger, buffer, &Value)) Value = 0;
}

void TLargeIntFieldVar::LoadFromRecord(const uint8_t* buffer) {
    if (!TableFile->ReadField(*FieldDef, FieldDef->FieldType(), buffer, &Value)) Value = 0;
}

void TDateTimeFieldVar::LoadFromRecord(const uint8_t* buffer) {
    if (!TableFile->ReadField(*FieldDef, ftDateTime, buffer, &Value)) Value = kBlankDate;
}

void TBooleanFieldVar::LoadFromRecord(const uint8_t* buffer) {
    int16_t word = 0;
    bool has = TableFile->ReadField(*FieldDef, ftBoolean, buffer, &word);
    Value = has && word != 0 ? 1 : 0;
}

// ---- TDbfParser --------------------------------------------------------------------

TDbfParser::TDbfParser(TDbfFile* tableFile) : TableFile(tableFile) {
    NegateWords = &BuiltinWords().NegateWords;
    RebuildWordList();
}

TDbfParser::~TDbfParser() {
    ResetExpression();
}

void TDbfParser::RequireTable(const std::string& text) const {
    if (!TableFile)
        throw EDbfError(rtl::Format("Expression \"%s\" has no table to be evaluated on.", text),
                        TDbfErrorCode::Usage);
}

TValueKind TDbfParser::ValueType() const {
    return IsComputed_ ? TCustomExpressionParser::ValueType() : SingleFieldType_;
}

void TDbfParser::ResetExpression() {
    TCustomExpressionParser::ResetExpression();
    for (auto& [name, var] : FieldVariables_)
        if (var->Variable) Words.DisposeObject(var->Variable);
    FieldVariables_.clear();
    Loaders.clear();
    ExpressionText_.clear();
    Direct = {};
}

void TDbfParser::RebuildWordList() {
    std::string saved = ExpressionText_;
    ResetExpression();
    Words.DisposeAll();
    InsertBuiltinWords(Words, IgnoreCase_, PrefixMatch_);
    if (!saved.empty()) PrepareExpression(saved);
}

void TDbfParser::SetIgnoreCase(bool flag) {
    if (flag == IgnoreCase_) return;
    IgnoreCase_ = flag;
    RebuildWordList();
}

void TDbfParser::SetPrefixMatch(bool flag) {
    if (flag == PrefixMatch_) return;
    PrefixMatch_ = flag;
    RebuildWordList();
}

void TDbfParser::SetRawFieldText(bool flag) {
    if (flag == RawFieldText_) return;
    RawFieldText_ = flag;
    if (!ExpressionText_.empty()) PrepareExpression(std::string(ExpressionText_));
}

void TDbfParser::PrepareFilter(const std::string& text, bool ignoreCase, bool exact) {
    ResetExpression(); // so that the switches below prepare nothing old
    SetRawFieldText(false);
    SetPrefixMatch(!exact);
    SetIgnoreCase(ignoreCase);
    PrepareExpression(text);
}

void TDbfParser::ResolveUnknownWord(const std::string& name) {
    RequireTable(name);
    const TDbfFieldDef* def = TableFile->FindFieldDef(name);
    if (!def)
        throw EDbfError(rtl::Format(STRING_INDEX_BASED_ON_UNKNOWN_FIELD, name),
                        TDbfErrorCode::NotFound);
    std::unique_ptr<TFieldVar> owned;
    switch (def->FieldType()) {
    case ftString:
        // The raw text of a field is its bytes, the whole field; a FoxPro
        // varchar's value is only part of them (index keys are built from
        // raw text, and this engine keeps no tag of a FoxPro table).
        if (RawFieldText_ && def->VarLengthPosition >= 0)
            throw EDbfError(rtl::Format(STRING_INDEX_BASED_ON_INVALID_FIELD, name),
                            TDbfErrorCode::InvalidDefinition);
        if (RawFieldText_)
            owned = std::make_unique<TRawStringFieldVar>(def, TableFile);
        else
            owned = std::make_unique<TAnsiStringFieldVar>(def, TableFile);
        break;
    case ftSmallint:
    case ftInteger:
    case ftAutoInc:
        owned = std::make_unique<TIntegerFieldVar>(def, TableFile);
        break;
    case ftBoolean:
        owned = std::make_unique<TBooleanFieldVar>(def, TableFile);
        break;
    case ftFloat:
        owned = std::make_unique<TFloatFieldVar>(def, TableFile);
        break;
    case ftDate:
    case ftDateTime:
        owned = std::make_unique<TDateTimeFieldVar>(def, TableFile);
        break;
    case ftLargeint:
        owned = std::make_unique<TLargeIntFieldVar>(def, TableFile);
        break;
    default:
        throw EDbfError(rtl::Format(STRING_INDEX_BASED_ON_INVALID_FIELD, name),
                        TDbfErrorCode::InvalidDefinition);
    }
    // Kept first, so that the variable word, once in Words, always has its
    // storage, and ResetExpression finds both.
    TFieldVar* var = owned.get();
    FieldVariables_.emplace_back(name, std::move(owned));
    Loaders.push_back(var);
    void* storage = var->ValueAddress();
    switch (var->FieldKind()) {
    case vkString:
        if (auto* ansi = dynamic_cast<TAnsiStringFieldVar*>(var)) {
            // Zero-terminated text whose length the field variable also
            // states at every load, so that it is copied without measuring.
            TStringVariable* word = AddFixedStringVariable(name, static_cast<char**>(storage), 0);
            var->Variable = word;
            word->StableText = true; // Text is the field variable's own block
            ansi->LengthRef = &word->DeclaredLen;
        } else {
            var->Variable = AddFixedStringVariable(name, static_cast<char**>(storage), def->Size());
        }
        break;
    case vkInteger:
        var->Variable = AddIntegerVariable(name, static_cast<int32_t*>(storage));
        break;
    case vkBoolean:
        var->Variable = AddBooleanVariable(name, static_cast<uint8_t*>(storage));
        break;
    case vkFloat:
        var->Variable = AddFloatVariable(name, static_cast<double*>(storage));
        break;
    case vkDateTime:
        var->Variable = AddDateTimeVariable(name, static_cast<double*>(storage));
        break;
    default:
        var->Variable = AddLargeIntVariable(name, static_cast<int64_t*>(storage));
        break;
    }
}

void TDbfParser::PrepareExpression(const std::string& text) {
    ResetExpression();
    RequireTable(text);
    IsComputed_ = TableFile->FindFieldDef(text) == nullptr;
    if (IsComputed_) {
        Compile(text);
        if (ValueType() == vkString) {
            std::vector<uint8_t> blank(static_cast<size_t>(TableFile->RecordSize()) + 1, ' ');
            TableFile->BlankRecord(blank.data());
            ValueLength_ = static_cast<int32_t>(std::strlen(EvaluateRecord(blank.data())));
        }
    } else {
        ResolveUnknownWord(text);
        SingleFieldType_ = FieldVariables_.front().second->FieldKind();
        if (SingleFieldType_ == vkString)
            ValueLength_ = FieldVariables_.front().second->FieldDef->Size();
    }
    switch (ValueType()) {
    case vkInteger:
        ValueLength_ = 4;
        break;
    case vkBoolean:
        ValueLength_ = 1;
        break;
    case vkLargeInt:
    case vkFloat:
    case vkDateTime:
        ValueLength_ = 8;
        break;
    default:
        break;
    }
    if (ValueLength_ > 100)
        throw EDbfError(rtl::Format(STRING_INDEX_EXPR_TOO_LONG, text, ValueLength_),
                        TDbfErrorCode::InvalidDefinition);
    ExpressionText_ = text;
    FixedLength_ = ComputeFixedLength();
    FindDirectCompare();
}

void TDbfParser::FindDirectCompare() {
    Direct = {};
    const TEvalStep* root = IsComputed_ ? ExpressionTree() : nullptr;
    if (!root || !root->Word || !root->Children[0] || !root->Children[1] || root->Children[2] ||
        FieldVariables_.size() != 1)
        return;
    static const std::pair<const char*, TDirectCompare::TRelation> kRelations[] = {
        {"=", TDirectCompare::Eq},  {"<>", TDirectCompare::Ne}, {"<", TDirectCompare::Lt},
        {"<=", TDirectCompare::Le}, {">", TDirectCompare::Gt},  {">=", TDirectCompare::Ge}};
    const auto* relation =
        std::find_if(std::begin(kRelations), std::end(kRelations),
                     [&](const auto& r) { return root->Word->Name() == r.first; });
    if (relation == std::end(kRelations)) return;
    // Only a comparison of a float with a float or an integer compares in
    // double precision (a large integer on either side takes another path).
    auto numeric = [](TValueKind k) { return k == vkFloat || k == vkInteger; };
    if (!numeric(root->ArgKinds[0]) || !numeric(root->ArgKinds[1])) return;
    auto* var = dynamic_cast<TFloatFieldVar*>(FieldVariables_.front().second.get());
    if (!var || !var->Variable) return;
    const TEvalStep* a = root->Children[0].get();
    const TEvalStep* b = root->Children[1].get();
    const bool fieldFirst = a->Word == var->Variable;
    const TEvalStep* field = fieldFirst ? a : b;
    const TEvalStep* constant = fieldFirst ? b : a;
    if (field->Word != var->Variable || field->Children[0] || constant->Children[0]) return;
    double value;
    if (const auto* i = dynamic_cast<const TIntegerConstant*>(constant->Word))
        value = static_cast<double>(i->Value);
    else if (const auto* f = dynamic_cast<const TFloatConstant*>(constant->Word))
        value = f->Value;
    else
        return;
    Direct.Var = var;
    Direct.Constant = value;
    Direct.Relation = relation->second;
    Direct.FieldFirst = fieldFirst;
}

bool TDbfParser::DirectCompare(const uint8_t* buffer) {
    Direct.Var->Load(buffer);
    const double a = Direct.FieldFirst ? Direct.Var->Value : Direct.Constant;
    const double b = Direct.FieldFirst ? Direct.Constant : Direct.Var->Value;
    switch (Direct.Relation) {
    case TDirectCompare::Eq:
        return a == b;
    case TDirectCompare::Ne:
        return a != b;
    case TDirectCompare::Lt:
        return a < b;
    case TDirectCompare::Le:
        return a <= b;
    case TDirectCompare::Gt:
        return a > b;
    case TDirectCompare::Ge:
        return a >= b;
    }
    return false;
}

namespace {

bool DependsOnRecord(const TEvalStep* node) {
    if (node->Word->IsVolatile()) return true;
    for (auto& c : node->Children)
        if (c && DependsOnRecord(c.get())) return true;
    return false;
}

bool FixedLengthText(const TEvalStep* node);

// The length of a text-valued node that gives one length for every record,
// as far as it can be told without a record; -1 otherwise.
int64_t TextLength(const TEvalStep* node) {
    const TExprWord* w = node->Word;
    if (const auto* c = dynamic_cast<const TStringConstant*>(w))
        return static_cast<int64_t>(c->Text().size());
    if (!node->Children[0])
        return w->IsVolatile() && w->DeclaredLength() > 0 ? w->DeclaredLength() : -1;
    if (!FixedLengthText(node)) return -1;
    const std::string& name = w->Name();
    // A count given as a number (a negative one counts as none); -1 when it
    // is not a number constant.
    auto number = [&](int i) -> int64_t {
        const auto* k = node->Children[i]
                            ? dynamic_cast<const TIntegerConstant*>(node->Children[i]->Word)
                            : nullptr;
        return k ? std::max<int64_t>(k->Value, 0) : -1;
    };
    int64_t total = 0;
    if (!w->Handler()) { // concatenation
        for (int i = 0; i < kMaxArgs && node->Children[i]; ++i) {
            const int64_t n = TextLength(node->Children[i].get());
            if (n < 0) return -1;
            total += n;
        }
        return total;
    }
    if (SameWordName(name, "DTOS")) return 8;
    if (SameWordName(name, "UPPERCASE") || SameWordName(name, "LOWERCASE"))
        return TextLength(node->Children[0].get());
    if (SameWordName(name, "SPACE")) return number(0);
    const int64_t first = TextLength(node->Children[0].get());
    const int64_t count = node->Children[1] ? number(1) : -1;
    if (SameWordName(name, "LEFT") || SameWordName(name, "RIGHT"))
        return first < 0 || count < 0 ? -1 : std::min(first, count);
    if (SameWordName(name, "REPLICATE")) return first < 0 || count < 0 ? -1 : first * count;
    if (SameWordName(name, "IIF")) {
        const int64_t a = TextLength(node->Children[1].get()),
                      b = TextLength(node->Children[2].get());
        return a >= 0 && a == b ? a : -1;
    }
    return -1; // STR, SUBSTR: measured on a record when needed
}

// Whether a text-valued node gives texts of one length for every record.
bool FixedLengthText(const TEvalStep* node) {
    const TExprWord* w = node->Word;
    if (!node->Children[0]) return !w->IsVolatile() || w->DeclaredLength() > 0; // leaf
    if (!DependsOnRecord(node)) return true;
    const std::string& name = w->Name();
    const bool str = SameWordName(name, "STR");
    const bool sub = SameWordName(name, "SUBSTR") || SameWordName(name, "SUBS");
    // Counts and widths must not come from the record either.
    const bool counted = SameWordName(name, "LEFT") || SameWordName(name, "RIGHT") ||
                         SameWordName(name, "REPLICATE") || SameWordName(name, "SPACE");
    // Trimming gives as many characters as the record's text has blanks.
    if (SameWordName(name, "TRIM") || SameWordName(name, "RTRIM") || SameWordName(name, "LTRIM") ||
        SameWordName(name, "ALLTRIM"))
        return false;
    if (SameWordName(name, "IIF")) {
        // Either branch may be taken: both must give the same length.
        const int64_t a = TextLength(node->Children[1].get());
        return a >= 0 && a == TextLength(node->Children[2].get());
    }
    for (int i = 0; i < kMaxArgs && node->Children[i]; ++i) {
        const TEvalStep* c = node->Children[i].get();
        if ((str || sub || counted) && (i > 0 || SameWordName(name, "SPACE"))) {
            if (DependsOnRecord(c)) return false; // width, start or count
        } else if (c->Word->ValueType() == vkString && !FixedLengthText(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool TDbfParser::ComputeFixedLength() const {
    if (ValueType() != vkString) return true;
    if (!IsComputed_) return true; // a character field, raw
    const TEvalStep* tree = ExpressionTree();
    return !tree || FixedLengthText(tree);
}

const char* TDbfParser::EvaluateRecord(const uint8_t* buffer) {
    for (TFieldVar* var : Loaders)
        var->LoadFromRecord(buffer);
    if (IsComputed_) {
        Context.Record = buffer;
        Context.RecNo = RecordNumber;
        Run();
        return ResultBuffer();
    }
    if (FieldVariables_.empty())
        throw EDbfError("No expression has been prepared.", TDbfErrorCode::Usage);
    TFieldVar* var = FieldVariables_.front().second.get();
    if (SingleFieldType_ == vkString) return static_cast<TStringFieldVar*>(var)->Text;
    return static_cast<const char*>(var->ValueAddress());
}

TExpressionValue DecodeResult(const TDbfParser& parser, const char* result) {
    TExpressionValue v;
    v.Kind = parser.ValueType();
    switch (v.Kind) {
    case vkInteger: {
        int32_t i;
        std::memcpy(&i, result, 4);
        v.Integer = i;
        break;
    }
    case vkLargeInt:
        std::memcpy(&v.Integer, result, 8);
        break;
    case vkFloat:
    case vkDateTime:
        std::memcpy(&v.Number, result, 8);
        break;
    case vkBoolean:
        v.Boolean = result[0] != 0;
        break;
    case vkString:
        v.Text = !parser.IsComputed() && parser.RawFieldText()
                     ? std::string_view(result, static_cast<size_t>(parser.ValueLength()))
                     : std::string_view(result);
        break;
    default:
        break;
    }
    return v;
}

} // namespace dbf
