// The vocabulary of the expression engine: value kinds, the words an
// expression is made of (constants, variables, functions and operators,
// punctuation), the growable buffer view every evaluation step writes through,
// and the evaluation step itself.
//
// Values in buffers, all in native (little-endian) layout:
//   KIND          LETTER  STORAGE
//   vkInteger     I       int32, 4 bytes
//   vkString      S       8-bit characters followed by a zero byte
//   vkBoolean     B       one byte, 1 = true, 0 = false
//   vkLargeInt    L       int64, 8 bytes
//   vkFloat       F       IEEE 754 double, 8 bytes
//   vkDateTime    D       double: days since 1899-12-30, fraction = time of day;
//                         a blank date is kBlankDate
//
// Contracts:
//  - Words are heap objects shared by reference; UseCount tells how many word
//    lists hold one (the lists free it, see dbf_prssupp.h).
//  - A variable never owns its storage: whoever defines it keeps the storage
//    alive while the variable is in use.
//  - An evaluation routine reads argument i at ArgBuffers[i] and writes its
//    result at *Output.CursorRef: a fixed-width value is stored there without
//    moving the position, a text is appended (the position moves past it and
//    a zero byte follows), so texts of successive steps in one buffer follow
//    one another.
#pragma once

#include "engine/expr/dbf_prssupp.h"
#include "platform/rtl/rtl_sysutils.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace dbf {

enum TValueKind : uint8_t {
    vkInteger = 0,
    vkString = 1,
    vkBoolean = 2,
    vkLargeInt = 3,
    vkFloat = 4,
    vkDateTime = 5,
    vkOpenBracket = 6,
    vkCloseBracket = 7,
    vkSeparator = 8,
    vkUnknown = 9,
};

// Kind of a signature letter: I S B L F D; any other character gives vkUnknown.
TValueKind KindOfLetter(char letter);

// The value of a blank date (a date field holding no date). It lies below
// every real date, so that comparisons order it first as dBase does, and it
// stays itself when days are added to it. It is the key index tags of this
// engine give a blank date, so that a key made from it without a look at
// blankness still sorts first.
inline constexpr double kBlankDate = -1.0e100;
inline bool IsBlankDate(double day) {
    return day <= -1.0e99;
}

// Syntax and argument errors of expressions, and failures while evaluating one.
class EParserException : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

// Number of argument slots of an evaluation step, and so the most arguments a
// function or operator can take.
inline constexpr int kMaxArgs = 6;

// No buffer of an evaluation may grow beyond this: a text result longer than
// that is refused rather than allocated.
inline constexpr int32_t kMaxExprBuffer = 16 * 1024 * 1024;

struct TEvalStep;
using TExprFunc = void (*)(TEvalStep* step);

class TExprWord {
  public:
    TExprWord(std::string name, TExprFunc handler) : Name_(std::move(name)), Handler_(handler) {}
    TExprWord(const TExprWord&) = delete;
    TExprWord& operator=(const TExprWord&) = delete;
    virtual ~TExprWord() = default;

    // Name as given, case kept; lookups ignore the case of a-z.
    const std::string& Name() const { return Name_; }
    // Null for punctuation and for string concatenation.
    TExprFunc Handler() const { return Handler_; }

    virtual bool ActsAsOperator() const { return false; }
    virtual int32_t DeclaredLength() const { return -1; }
    virtual bool IsVolatile() const { return false; }
    virtual TValueKind ValueType() const { return vkUnknown; }
    virtual int32_t MinArgs() const { return 0; }
    virtual int32_t MaxArgs() const { return 0; }
    virtual const std::string& HelpText() const;
    virtual const std::string& Signature() const;
    virtual const std::string& Abbreviation() const;
    virtual char* DeclaredLengthRef() { return nullptr; }
    virtual char* ValueRef() { return nullptr; }
    virtual bool IsCallable() const { return false; }
    // Whether the word's routine rewrites its argument buffers in place (then
    // every argument needs a buffer of its own).
    virtual bool ModifiesArguments() const { return false; }
    // For a constant or variable: an address where its current value can be
    // read at any time in its kind's buffer layout, so that a step using it
    // needs no copy; null when the value must be copied.
    virtual char* DirectValue() { return nullptr; }

    // Word lists currently holding the word.
    std::atomic<int32_t> UseCount{0};

  private:
    std::string Name_;
    TExprFunc Handler_;
};

// ---- constants ------------------------------------------------------------

class TConstant : public TExprWord {
  public:
    TConstant(std::string name, TValueKind kind, TExprFunc handler)
        : TExprWord(std::move(name), handler), Kind(kind) {}
    TValueKind ValueType() const override { return Kind; }
    char* DirectValue() override { return ValueRef(); }

    const TValueKind Kind;
};

class TFloatConstant : public TConstant {
  public:
    // From number text with '.' as decimal point; an empty text gives 0.0, a
    // text that is not a number raises rtl::EConvertError.
    TFloatConstant(std::string name, std::string_view valueText);
    TFloatConstant(std::string name, double value);
    char* ValueRef() override { return reinterpret_cast<char*>(&Value); }
    double Value;
};

class TStringConstant : public TConstant {
  public:
    // A computed text: name and value are the text.
    explicit TStringConstant(std::string text);
    // A token: the name is the token, the value the token without its enclosing
    // quotes when it starts and ends with the same quote character (' or ").
    static std::unique_ptr<TStringConstant> FromToken(std::string_view token);
    char* ValueRef() override { return Value.data(); }
    const std::string& Text() const { return Value; }

  private:
    TStringConstant(std::string name, std::string value);
    std::string Value;
};

class TBooleanConstant : public TConstant {
  public:
    TBooleanConstant(std::string name, uint8_t value);
    char* ValueRef() override { return reinterpret_cast<char*>(&Value); }
    uint8_t Value;
};

class TIntegerConstant : public TConstant {
  public:
    // Named by the decimal text of the value.
    explicit TIntegerConstant(int32_t value);
    char* ValueRef() override { return reinterpret_cast<char*>(&Value); }
    int32_t Value;
};

// ---- variables --------------------------------------------------------------

class TVariable : public TExprWord {
  public:
    TVariable(std::string name, TValueKind kind, void* ref, TExprFunc handler)
        : TExprWord(std::move(name), handler), Kind(kind), Ref(ref) {}
    bool IsVolatile() const override { return true; }
    TValueKind ValueType() const override { return Kind; }
    char* ValueRef() override { return static_cast<char*>(Ref); }
    char* DirectValue() override { return Kind == vkString ? nullptr : ValueRef(); }

    const TValueKind Kind;
    void* const Ref;
};

class TFloatVariable : public TVariable {
  public:
    TFloatVariable(std::string name, double* ref);
};

class TIntegerVariable : public TVariable {
  public:
    TIntegerVariable(std::string name, int32_t* ref);
};

class TLargeIntVariable : public TVariable {
  public:
    TLargeIntVariable(std::string name, int64_t* ref);
};

class TDateTimeVariable : public TVariable {
  public:
    TDateTimeVariable(std::string name, double* ref);
};

class TBooleanVariable : public TVariable {
  public:
    TBooleanVariable(std::string name, uint8_t* ref);
};

// `ref` holds the address of the text. With a declared length of -1 the text
// is zero-terminated; otherwise exactly that many bytes are taken.
class TStringVariable : public TVariable {
  public:
    TStringVariable(std::string name, char** ref, int32_t declaredLength);
    int32_t DeclaredLength() const override { return DeclaredLen; }
    char* DeclaredLengthRef() override { return reinterpret_cast<char*>(&DeclaredLen); }
    char* DirectValue() override { return StableText ? *static_cast<char**>(Ref) : nullptr; }
    int32_t DeclaredLen;
    // Set by the definer when the text always lies at the same address and
    // is zero-terminated there (so that it can be read where it is).
    bool StableText = false;
};

// ---- punctuation ------------------------------------------------------------

class TLeftBracket : public TExprWord {
  public:
    TLeftBracket() : TExprWord("(", nullptr) {}
    TValueKind ValueType() const override { return vkOpenBracket; }
};

class TRightBracket : public TExprWord {
  public:
    TRightBracket() : TExprWord(")", nullptr) {}
    TValueKind ValueType() const override { return vkCloseBracket; }
};

class TComma : public TExprWord {
  public:
    TComma() : TExprWord(",", nullptr) {}
    TValueKind ValueType() const override { return vkSeparator; }
};

// ---- functions and operators --------------------------------------------------

class TFunction : public TExprWord {
  public:
    // Operator: placed between (or before) its operands, one argument per
    // signature letter. A larger precedence binds more loosely.
    TFunction(std::string name, std::string signature, TValueKind resultKind, TExprFunc handler,
              int32_t precedence);
    // Function: name followed by a bracketed argument list.
    TFunction(std::string name, std::string abbreviation, std::string signature, int32_t minArgs,
              TValueKind resultKind, TExprFunc handler, std::string helpText);

    bool ActsAsOperator() const override { return OperatorFlag; }
    TValueKind ValueType() const override { return ResultKind; }
    int32_t MinArgs() const override { return MinArgs_; }
    int32_t MaxArgs() const override { return MaxArgs_; }
    const std::string& HelpText() const override { return HelpText_; }
    const std::string& Signature() const override { return Signature_; }
    const std::string& Abbreviation() const override { return Abbreviation_; }
    bool IsCallable() const override { return true; }
    bool ModifiesArguments() const override { return WritesArguments; }

    const bool OperatorFlag;
    const int32_t Precedence;
    const TValueKind ResultKind;
    // Set for a routine that rewrites its argument buffers.
    bool WritesArguments = false;
    // Set for a routine that reads the record being evaluated (RECNO,
    // DELETED): it gets the parser's TRecordContext as ArgBuffers[0], and its
    // value changes from record to record.
    bool ReadsRecord = false;
    // Set for a routine that evaluates only the argument it chooses (IIF):
    // every argument after the first is linked into a step list of its own
    // (TEvalStep::Branches), which the routine runs when it needs the value.
    bool LazyArguments = false;
    bool IsVolatile() const override { return ReadsRecord; }

  private:
    int32_t MinArgs_;
    int32_t MaxArgs_;
    std::string HelpText_;
    std::string Signature_;
    std::string Abbreviation_;
};

// True when the word is a constant or a variable (its handler is one of the
// value-copying routines).
bool IsValueWord(const TExprWord* word);

// ---- buffers and steps ----------------------------------------------------------

// A view of a growable block owned elsewhere. It works through the addresses of
// the owner's variables, so growing the block updates them in place and whoever
// reads the block later sees the new one.
class TDynamicType {
  public:
    TDynamicType() = default;
    TDynamicType(char** bufferRef, char** cursorRef, int32_t* capacityRef,
                 std::unique_ptr<char[]>* blockRef)
        : BufferRef(bufferRef), CursorRef(cursorRef), CapacityRef(capacityRef), BlockRef(blockRef) {
    }

    // Makes sure n more bytes fit after the cursor.
    void Reserve(int64_t n) {
        int64_t needed = (*CursorRef - *BufferRef) + n;
        if (needed > *CapacityRef) Grow(needed, false);
    }
    // Reallocates the block: to `size` bytes when exact, else to the next
    // multiple of 32 above size. Raises EParserException beyond kMaxExprBuffer.
    void Grow(int64_t size, bool exact);
    // Copies n bytes to the cursor, advances it and stores a zero byte after them.
    void Append(const char* source, int64_t n) {
        Reserve(n + 4);
        if (n > 0) std::memcpy(*CursorRef, source, static_cast<size_t>(n));
        *CursorRef += n;
        **CursorRef = 0;
    }

    char** BufferRef = nullptr;
    char** CursorRef = nullptr;
    int32_t* CapacityRef = nullptr;
    std::unique_ptr<char[]>* BlockRef = nullptr;
};

// A node of the expression tree and, once linked, one step of the run list.
struct TEvalStep {
    TEvalStep() {
        for (auto& k : ArgKinds)
            k = vkUnknown;
    }
    TEvalStep(const TEvalStep&) = delete;
    TEvalStep& operator=(const TEvalStep&) = delete;

    TExprFunc Handler = nullptr;
    TEvalStep* NextStep = nullptr;
    TDynamicType Output;
    TExprWord* Word = nullptr;
    bool RewindOutput = false;
    // For an operator or function, buffer i holds the result of child i; for a
    // constant or variable leaf, ArgBuffers[0] is the word's ValueRef and, with
    // a declared length, ArgBuffers[1] its DeclaredLengthRef.
    char* ArgBuffers[kMaxArgs] = {};
    char* ArgCursors[kMaxArgs] = {};
    int32_t ArgCapacities[kMaxArgs] = {};
    TValueKind ArgKinds[kMaxArgs];
    // Sub-expressions in argument order; the argument list ends at the first null.
    std::unique_ptr<TEvalStep> Children[kMaxArgs];
    // The blocks allocated for ArgBuffers when the step was linked.
    std::unique_ptr<char[]> ArgBlocks[kMaxArgs];
    // Set once the argument check has settled this node's word.
    bool Checked = false;
    // For a word with LazyArguments: the first step of argument i's own step
    // list (null when the argument needs no step: it is read where it is kept).
    TEvalStep* Branches[kMaxArgs] = {};
};

// What a routine that reads the record sees: set by the parser before each run.
struct TRecordContext {
    const uint8_t* Record = nullptr; // the record buffer (byte 0: deletion flag)
    int32_t RecNo = 0;               // its physical number, 0 when not known
};

// Runs a step list as TCustomExpressionParser::Run does.
inline void RunStepList(TEvalStep* first) {
    for (TEvalStep* s = first; s; s = s->NextStep) {
        if (s->RewindOutput) *s->Output.CursorRef = *s->Output.BufferRef;
        s->Handler(s);
    }
}

// ---- helpers for evaluation routines --------------------------------------------

inline int32_t ArgInt(const TEvalStep* s, int i) {
    int32_t v;
    std::memcpy(&v, s->ArgBuffers[i], sizeof v);
    return v;
}
inline int64_t ArgLarge(const TEvalStep* s, int i) {
    int64_t v;
    std::memcpy(&v, s->ArgBuffers[i], sizeof v);
    return v;
}
inline double ArgFloat(const TEvalStep* s, int i) {
    double v;
    std::memcpy(&v, s->ArgBuffers[i], sizeof v);
    return v;
}
inline uint8_t ArgBool(const TEvalStep* s, int i) {
    return static_cast<uint8_t>(s->ArgBuffers[i][0]);
}
inline const char* ArgText(const TEvalStep* s, int i) {
    return s->ArgBuffers[i];
}

template <typename T> inline void SetResult(TEvalStep* s, T value) {
    std::memcpy(*s->Output.CursorRef, &value, sizeof value);
}

} // namespace dbf
