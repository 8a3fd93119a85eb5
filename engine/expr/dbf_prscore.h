// The expression parser core: turns the text of an expression into a list of
// evaluation steps and runs it.
//
// Compiling cuts the text into tokens, makes each token a word (a constant it
// creates, or a word of `Words` found by name), checks the token sequence,
// builds a tree by operator precedence, checks argument kinds while choosing
// among words of one name, evaluates constant subtrees once, and flattens the
// tree into a list of steps in post-order. Running walks that list; the value
// is then at ResultBuffer().
//
// Precedence: a larger number binds more loosely. Binary operators of equal
// precedence group from the left (10 - 5 - 2 is 3); a prefix operator such as
// NOT groups from the right (NOT NOT a is NOT (NOT a)).
//
// Contracts:
//  - The class is abstract: a subclass fills Words in RebuildWordList and
//    decides in ResolveUnknownWord what an unknown identifier means. The
//    subclass constructor ends with RebuildWordList().
//  - Compile raises EParserException for syntax and argument errors (and lets
//    rtl::EConvertError of number constants and whatever ResolveUnknownWord
//    raises pass); after a failure no steps exist.
//  - Run allocates nothing except when a buffer must grow; the result stays
//    valid until the next Run, Compile or ResetExpression.
//  - A parser is used by one thread at a time.
#pragma once

#include "engine/expr/dbf_prsdef.h"
#include "engine/expr/dbf_prssupp.h"

#include <memory>
#include <string>
#include <string_view>

namespace dbf {

// Deepest nesting of sub-expressions a text may have. Deeper texts are refused
// with EParserException rather than recursed into.
inline constexpr int kMaxExprDepth = 500;

class TCustomExpressionParser {
  public:
    TCustomExpressionParser();
    TCustomExpressionParser(const TCustomExpressionParser&) = delete;
    TCustomExpressionParser& operator=(const TCustomExpressionParser&) = delete;
    virtual ~TCustomExpressionParser();

    virtual std::unique_ptr<TEvalStep> NewStep();
    virtual void RebuildWordList() = 0;
    // Called with an identifier that is not in Words; may define a variable of
    // that name (or raise).
    virtual void ResolveUnknownWord(const std::string& name) = 0;
    virtual std::string ExpressionText() const = 0;
    // Kind of the compiled expression's result; vkUnknown when nothing is compiled.
    virtual TValueKind ValueType() const;
    // Frees the steps (and the constants they used).
    virtual void ResetExpression();

    // Builds the step list of `text`. An empty or all-blank text compiles to
    // nothing. Previous steps, if any, are freed first.
    void Compile(std::string_view text);
    // Runs the step list; afterwards the value is at ResultBuffer().
    void Run() {
        for (TEvalStep* s = FirstStep; s; s = s->NextStep) {
            if (s->RewindOutput) *s->Output.CursorRef = *s->Output.BufferRef;
            s->Handler(s);
        }
    }
    const char* ResultBuffer() const { return ResultBuffer_; }
    // Whether something is compiled.
    bool HasSteps() const { return FirstStep != nullptr; }
    // The first step of the run list (for inspection; null when nothing is compiled).
    const TEvalStep* FirstEvalStep() const { return FirstStep; }

    TIntegerVariable* AddIntegerVariable(const std::string& name, int32_t* ref);
    TLargeIntVariable* AddLargeIntVariable(const std::string& name, int64_t* ref);
    TDateTimeVariable* AddDateTimeVariable(const std::string& name, double* ref);
    TBooleanVariable* AddBooleanVariable(const std::string& name, uint8_t* ref);
    TFloatVariable* AddFloatVariable(const std::string& name, double* ref);
    TStringVariable* AddStringVariable(const std::string& name, char** ref);
    // length -1: the text is zero-terminated.
    TStringVariable* AddFixedStringVariable(const std::string& name, char** ref, int32_t length);

    char HexPrefix = '$';
    char DecimalMark = '.';
    bool FoldConstants = true;

    TExpressList& WordList() { return Words; }

    // The prefix minus, one word per operand kind (signatures "F", "I", "L"),
    // kept outside the word list: a '-' that follows no operand (at the start,
    // after an operator, an opening bracket or a comma) negates what follows
    // it and binds tighter than any other operator. Null: no prefix minus.
    const TExpressList* NegateWords = nullptr;

    // The compiled tree (null when nothing is compiled); valid until the next
    // compile or reset.
    const TEvalStep* ExpressionTree() const { return Tree.get(); }

    // The record the words that read one (RECNO, DELETED) see at the next Run.
    TRecordContext Context;

  protected:
    TExpressList Words;
    // Every constant created by compiling (tokens and folded subtrees).
    TOCollection OwnedConstants;

  private:
    void FreeSteps();
    void Tokenize(std::string_view text, TExprCollection& tokens);
    // Of the words named `name` (found at `index`): the function or the
    // variable the token means, by whether a bracket follows.
    int32_t ChooseFunctionOrField(const std::string& name, int32_t index, bool call);
    // Length of the dotted spelling (.AND., .T.) starting at `at`, 0 if none.
    size_t DottedWordLength(std::string_view text, size_t at) const;
    void AddConstantToken(std::string token, TExprCollection& tokens);
    void CheckTokens(const TExprCollection& tokens) const;
    std::unique_ptr<TEvalStep> BuildTree(const TExprCollection& tokens, int32_t first, int32_t last,
                                         int depth);
    void CheckArgumentTypes(TEvalStep* node);
    void FoldConstantSubtrees(std::unique_ptr<TEvalStep>& node);
    void LinkSteps(TEvalStep* node, char** bufferVar, char** cursorVar, int32_t* capacityVar,
                   std::unique_ptr<char[]>* blockVar);
    template <typename W> W* AddVariable(std::unique_ptr<W> word);

    std::unique_ptr<TEvalStep> Tree;
    TEvalStep* FirstStep = nullptr;
    TEvalStep* LastStep = nullptr;
    std::unique_ptr<char[]> ResultBlock;
    char* ResultBuffer_ = nullptr;
    char* ResultCursor = nullptr;
    int32_t ResultCapacity = 0;
};

} // namespace dbf
