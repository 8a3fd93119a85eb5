// Expression words and the buffers evaluation writes into. Nothing here is
// kept on disk; the layouts that matter are those of values in buffers:
//
//   KIND         SIZE   MEANING
//   integer      4      int32, native byte order
//   large int    8      int64, native byte order
//   float        8      IEEE 754 double
//   date-time    8      double, days since 1899-12-30 (fraction: time of day)
//   boolean      1      1 = true, 0 = false
//   text         n + 1  n bytes of 8-bit characters, then a zero byte
//
// Buffers grow in steps of 32 bytes and never shrink, so once an expression
// has met its longest values, evaluating it allocates nothing.
#include "engine/expr/dbf_prsdef.h"

#include <charconv>
#include <cmath>

namespace dbf {

namespace {

// The default HelpText, Signature and Abbreviation return references, so they need a string that
// outlives the call; one shared empty string serves them all.
const std::string kEmpty;

// The eight value-copying routines. A leaf step's ArgBuffers[0] is the word's
// ValueRef (and ArgBuffers[1] its declared length, when it has one).
void Copy8(TEvalStep* s) {
    // There is no Reserve here and the cursor stays put: the output must already have 8 bytes free
    // at the cursor. memcpy is used because a cursor inside a text buffer need not be aligned for
    // a double or an int64.
    std::memcpy(*s->Output.CursorRef, s->ArgBuffers[0], 8);
}
void CopyFloat(TEvalStep* s) {
    Copy8(s);
}
void CopyDateTime(TEvalStep* s) {
    Copy8(s);
}
void CopyLargeInt(TEvalStep* s) {
    Copy8(s);
}
void CopyInteger(TEvalStep* s) {
    std::memcpy(*s->Output.CursorRef, s->ArgBuffers[0], 4);
}
void CopyBoolean(TEvalStep* s) {
    **s->Output.CursorRef = s->ArgBuffers[0][0];
}
void CopyStringConstant(TEvalStep* s) {
    // The length is measured on each evaluation, up to the first zero byte. Append reserves the
    // room itself, unlike the fixed-width copies.
    s->Output.Append(s->ArgBuffers[0], static_cast<int64_t>(std::strlen(s->ArgBuffers[0])));
}
void CopyStringVariable(TEvalStep* s) {
    char* text;
    // ArgBuffers[0] is the address of the definer's pointer, not of the text. Reading it anew on
    // each evaluation lets the definer point it at another text between runs. A null pointer
    // yields an empty text, still closed by a zero byte.
    std::memcpy(&text, s->ArgBuffers[0], sizeof text);
    s->Output.Append(text, text ? static_cast<int64_t>(std::strlen(text)) : 0);
}
void CopyFixedStringVariable(TEvalStep* s) {
    char* text;
    std::memcpy(&text, s->ArgBuffers[0], sizeof text);
    int32_t n;
    // The length too is read at run time, from the word's DeclaredLen. The bytes are taken without
    // looking for a terminator, so padding blanks are kept; a null text or a length of 0 or less
    // appends nothing.
    std::memcpy(&n, s->ArgBuffers[1], sizeof n);
    s->Output.Append(text, text && n > 0 ? n : 0);
}

// Float text as the expression tokenizer hands it over: digits with an
// optional '.' part and an optional exponent; at least one digit.
bool ParseFloat(std::string_view text, double& value) {
    // The whole text is checked against the grammar before conversion, because from_chars would
    // also accept words such as "inf" and "nan". For "-.5e3" the scan passes the sign, the point,
    // the 5 and the exponent, and the result is -500.
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    bool digits = false;
    while (i < n && text[i] >= '0' && text[i] <= '9')
        ++i, digits = true;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i, digits = true;
    }
    // One flag covers both sides of the point, so "5." and ".5" pass while "." and "+" do not.
    if (!digits) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        bool exp = false;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i, exp = true;
        if (!exp) return false;
    }
    if (i != n) return false;
    const char* begin = text.data();
    // from_chars takes a leading minus but no plus. Reading *begin is valid because at least one
    // digit was found above.
    if (*begin == '+') ++begin;
    auto r = std::from_chars(begin, text.data() + n, value);
    // A number too large for a double, such as 1e999, fails here through r.ec.
    return r.ec == std::errc() && r.ptr == text.data() + n && std::isfinite(value);
}

} // namespace

// Letters are matched in upper case only: 'i' gives vkUnknown.
TValueKind KindOfLetter(char letter) {
    switch (letter) {
    case 'I':
        return vkInteger;
    case 'S':
        return vkString;
    case 'B':
        return vkBoolean;
    case 'L':
        return vkLargeInt;
    case 'F':
        return vkFloat;
    case 'D':
        return vkDateTime;
    default:
        return vkUnknown;
    }
}

const std::string& TExprWord::HelpText() const {
    return kEmpty;
}
const std::string& TExprWord::Signature() const {
    return kEmpty;
}
const std::string& TExprWord::Abbreviation() const {
    return kEmpty;
}

// Words are told apart by handler address, so a new copying routine must be added to this list.
// Punctuation and string concatenation have a null handler and give false.
bool IsValueWord(const TExprWord* word) {
    TExprFunc h = word->Handler();
    return h == CopyFloat || h == CopyDateTime || h == CopyLargeInt || h == CopyInteger ||
           h == CopyBoolean || h == CopyStringConstant || h == CopyStringVariable ||
           h == CopyFixedStringVariable;
}

// ---- constants ------------------------------------------------------------------

TFloatConstant::TFloatConstant(std::string name, std::string_view valueText)
    : TConstant(std::move(name), vkFloat, CopyFloat), Value(0.0) {
    if (valueText.empty()) return;
    if (!ParseFloat(valueText, Value))
        throw rtl::EConvertError(
            rtl::Format("'%s' is not a valid floating point value", valueText));
}

TFloatConstant::TFloatConstant(std::string name, double value)
    : TConstant(std::move(name), vkFloat, CopyFloat), Value(value) {}

// The base is initialised before Value, so the name is copied from text before text is moved from.
TStringConstant::TStringConstant(std::string text)
    : TConstant(text, vkString, CopyStringConstant), Value(std::move(text)) {}

TStringConstant::TStringConstant(std::string name, std::string value)
    : TConstant(std::move(name), vkString, CopyStringConstant), Value(std::move(value)) {}

std::unique_ptr<TStringConstant> TStringConstant::FromToken(std::string_view token) {
    std::string value(token);
    // A token that is a single quote character matches itself at both ends; the size test gives it
    // an empty value, where size - 2 would wrap around. Quotes inside the token are left as they
    // are.
    if (!token.empty() && token.front() == token.back() &&
        (token.front() == '\'' || token.front() == '"'))
        value = token.size() >= 2 ? std::string(token.substr(1, token.size() - 2)) : std::string();
    // The two-string constructor is private, out of reach of std::make_unique, hence the plain
    // new.
    return std::unique_ptr<TStringConstant>(new TStringConstant(std::string(token), value));
}

TBooleanConstant::TBooleanConstant(std::string name, uint8_t value)
    : TConstant(std::move(name), vkBoolean, CopyBoolean), Value(value) {}

TIntegerConstant::TIntegerConstant(int32_t value)
    : TConstant(std::to_string(value), vkInteger, CopyInteger), Value(value) {}

// ---- variables --------------------------------------------------------------------

TFloatVariable::TFloatVariable(std::string name, double* ref)
    : TVariable(std::move(name), vkFloat, ref, CopyFloat) {}

TIntegerVariable::TIntegerVariable(std::string name, int32_t* ref)
    : TVariable(std::move(name), vkInteger, ref, CopyInteger) {}

TLargeIntVariable::TLargeIntVariable(std::string name, int64_t* ref)
    : TVariable(std::move(name), vkLargeInt, ref, CopyLargeInt) {}

TDateTimeVariable::TDateTimeVariable(std::string name, double* ref)
    : TVariable(std::move(name), vkDateTime, ref, CopyDateTime) {}

TBooleanVariable::TBooleanVariable(std::string name, uint8_t* ref)
    : TVariable(std::move(name), vkBoolean, ref, CopyBoolean) {}

// The sign of the length picks the routine once, at construction: 0 already means fixed length and
// gives an empty text. Changing DeclaredLen later changes the byte count but not the routine.
TStringVariable::TStringVariable(std::string name, char** ref, int32_t declaredLength)
    : TVariable(std::move(name), vkString, ref,
                declaredLength >= 0 ? CopyFixedStringVariable : CopyStringVariable),
      DeclaredLen(declaredLength) {}

// ---- functions ------------------------------------------------------------------------

TFunction::TFunction(std::string name, std::string signature, TValueKind resultKind,
                     TExprFunc handler, int32_t precedence)
    : TExprWord(std::move(name), handler), OperatorFlag(true), Precedence(precedence),
      ResultKind(resultKind), MinArgs_(static_cast<int32_t>(signature.size())),
      MaxArgs_(static_cast<int32_t>(signature.size())), Signature_(std::move(signature)) {
    // The argument arrays of TEvalStep have kMaxArgs slots: six letters pass, a seventh raises.
    if (MaxArgs_ > kMaxArgs) throw EParserException("Too many arguments");
}

// Arguments beyond minArgs are optional: STR with "FII" and a minimum of 1 takes one to three, and
// its routine tests for a null buffer to supply defaults.
TFunction::TFunction(std::string name, std::string abbreviation, std::string signature,
                     int32_t minArgs, TValueKind resultKind, TExprFunc handler,
                     std::string helpText)
    : TExprWord(std::move(name), handler), OperatorFlag(false), Precedence(0),
      ResultKind(resultKind), MinArgs_(minArgs), MaxArgs_(static_cast<int32_t>(signature.size())),
      HelpText_(std::move(helpText)), Signature_(std::move(signature)),
      Abbreviation_(std::move(abbreviation)) {
    if (MaxArgs_ > kMaxArgs) throw EParserException("Too many arguments");
}

// ---- TDynamicType ----------------------------------------------------------------------

void TDynamicType::Grow(int64_t size, bool exact) {
    // The result is strictly above the request: 31 gives 32, but 32 gives 64. The limit is tested
    // after rounding, so a request of exactly kMaxExprBuffer is refused unless exact is set.
    if (!exact) size = (size / 32) * 32 + 32;
    if (size > kMaxExprBuffer)
        throw EParserException(
            rtl::Format("Expression result too long (more than %d bytes)", kMaxExprBuffer));
    if (size < 1) size = 1;
    auto block = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    char* old = *BufferRef;
    // An exact size may be smaller than the present block; then only what fits is kept and the
    // cursor is pulled back to the new end.
    int64_t keep = *CapacityRef < size ? *CapacityRef : size;
    if (old && keep > 0) std::memcpy(block.get(), old, static_cast<size_t>(keep));
    // The cursor is carried over as an offset, taken while the old block still exists. Assigning
    // BlockRef at the end frees the block it held, so raw pointers into that block must be read
    // again through BufferRef or CursorRef.
    int64_t offset = old ? *CursorRef - old : 0;
    if (offset > size) offset = size;
    *BufferRef = block.get();
    *CapacityRef = static_cast<int32_t>(size);
    *CursorRef = block.get() + offset;
    *BlockRef = std::move(block);
}

} // namespace dbf
