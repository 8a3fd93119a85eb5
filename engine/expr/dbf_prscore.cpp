// The expression parser core. Nothing is kept on disk; what matters is the
// shape of the compiled form:
//
//   tree     one TEvalStep per operator, function, constant or variable, its
//            arguments in Children[0..5]; string concatenation is a node
//            without a routine whose operands write into the same buffer
//   run list the steps in post-order, chained by NextStep, so every argument
//            is computed before the step that uses it
//   buffers  each step writes into the buffer its parent reads (ArgBuffers[i]
//            of the parent, or the parser's result buffer for the root); of
//            the steps writing into one buffer the first rewinds it, the
//            others append after it. An argument that is a constant, or a
//            variable whose value lies at a fixed address in its kind's
//            layout, has no step: the parent reads it where it is kept
//            (unless the parent's routine rewrites its arguments)
//   branches a word that evaluates only the argument it chooses (IIF) has
//            every argument after the first linked into a step list of its
//            own, kept out of the run list; its routine runs the one it needs
//
// Spellings: `.AND.`, `.OR.` and `.NOT.` are the words AND, OR and NOT
// (`.T.`, `.F.`, `.Y.`, `.N.` are logical constants); `$` after an operand is
// the substring operator, elsewhere the prefix of a hexadecimal number.
//
// Invariants: the tree owns every step (and each step the argument blocks it
// allocated), the run list only links them; nothing compiled means no tree
// and no run list. Every tree walk is bounded by kMaxExprDepth, checked while
// the tree is built.
#include "engine/expr/dbf_prscore.h"

#include "engine/files/dbf_common.h"

#include <charconv>
#include <limits>

namespace dbf {

namespace {

bool IsIdentChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool IsHexLetter(unsigned char c) {
    return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

std::string_view TrimControls(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

bool IsOpen(const TExprWord* w) {
    return w->ValueType() == vkOpenBracket;
}
bool IsClose(const TExprWord* w) {
    return w->ValueType() == vkCloseBracket;
}
bool IsSeparator(const TExprWord* w) {
    return w->ValueType() == vkSeparator;
}

// The platform's text-to-integer conversion: decimal digits, or '$' and
// hexadecimal digits (up to 32 bits, read as two's complement).
int32_t TextToInt(std::string_view text) {
    auto fail = [&]() -> int32_t {
        throw rtl::EConvertError(rtl::Format("'%s' is not a valid integer value", text));
    };
    if (text.empty()) return fail();
    if (text[0] == '$') {
        if (text.size() == 1) return fail();
        uint64_t v = 0;
        for (size_t i = 1; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            unsigned d;
            if (IsDigit(c))
                d = c - '0';
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return fail();
            v = v * 16 + d;
            if (v > 0xFFFFFFFFull) return fail();
        }
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    int32_t v = 0;
    const char* begin = text.data();
    auto r = std::from_chars(begin, begin + text.size(), v);
    if (r.ec != std::errc() || r.ptr != begin + text.size()) return fail();
    return v;
}

// True when the next token cannot continue an operand: at the start, after an
// operator, an opening bracket or a comma. A '-' there is a prefix minus.
bool FollowsNoOperand(const TExprCollection& tokens) {
    if (tokens.Count() == 0) return true;
    const TExprWord* last = static_cast<const TExprWord*>(tokens.Get(tokens.Count() - 1));
    return IsOpen(last) || IsSeparator(last) || (last->ActsAsOperator() && !IsValueWord(last));
}

bool DependsOnVariable(const TEvalStep* node) {
    if (node->Word->IsVolatile()) return true;
    for (auto& c : node->Children)
        if (c && DependsOnVariable(c.get())) return true;
    return false;
}

} // namespace

TCustomExpressionParser::TCustomExpressionParser() {
    ResultBlock = std::make_unique<char[]>(32);
    ResultBuffer_ = ResultBlock.get();
    ResultCursor = ResultBuffer_;
    ResultCapacity = 32;
}

TCustomExpressionParser::~TCustomExpressionParser() {
    FreeSteps();
}

std::unique_ptr<TEvalStep> TCustomExpressionParser::NewStep() {
    return std::make_unique<TEvalStep>();
}

TValueKind TCustomExpressionParser::ValueType() const {
    if (!FirstStep) return vkUnknown;
    return LastStep && LastStep->Word ? LastStep->Word->ValueType() : vkUnknown;
}

void TCustomExpressionParser::FreeSteps() {
    FirstStep = LastStep = nullptr;
    Tree.reset();
}

void TCustomExpressionParser::ResetExpression() {
    FreeSteps();
    // No step refers to a constant any more once the steps are gone.
    OwnedConstants.DisposeAll();
}

template <typename W> W* TCustomExpressionParser::AddVariable(std::unique_ptr<W> word) {
    W* raw = word.get();
    Words.InsertSorted(raw);
    word.release();
    return raw;
}

TIntegerVariable* TCustomExpressionParser::AddIntegerVariable(const std::string& name,
                                                              int32_t* ref) {
    return AddVariable(std::make_unique<TIntegerVariable>(name, ref));
}
TLargeIntVariable* TCustomExpressionParser::AddLargeIntVariable(const std::string& name,
                                                                int64_t* ref) {
    return AddVariable(std::make_unique<TLargeIntVariable>(name, ref));
}
TDateTimeVariable* TCustomExpressionParser::AddDateTimeVariable(const std::string& name,
                                                                double* ref) {
    return AddVariable(std::make_unique<TDateTimeVariable>(name, ref));
}
TBooleanVariable* TCustomExpressionParser::AddBooleanVariable(const std::string& name,
                                                              uint8_t* ref) {
    return AddVariable(std::make_unique<TBooleanVariable>(name, ref));
}
TFloatVariable* TCustomExpressionParser::AddFloatVariable(const std::string& name, double* ref) {
    return AddVariable(std::make_unique<TFloatVariable>(name, ref));
}
TStringVariable* TCustomExpressionParser::AddStringVariable(const std::string& name, char** ref) {
    return AddFixedStringVariable(name, ref, -1);
}
TStringVariable* TCustomExpressionParser::AddFixedStringVariable(const std::string& name,
                                                                 char** ref, int32_t length) {
    return AddVariable(std::make_unique<TStringVariable>(name, ref, length));
}

// ---- compiling --------------------------------------------------------------------

void TCustomExpressionParser::Compile(std::string_view text) {
    FreeSteps();
    if (TrimControls(text).empty()) return;
    TExprCollection tokens;
    // A text that does not compile leaves nothing to run.
    TScopeGuard freeSteps([&] { FreeSteps(); });
    Tokenize(text, tokens);
    CheckTokens(tokens);
    Tree = BuildTree(tokens, 0, tokens.Count() - 1, 0);
    if (!Tree) {
        freeSteps.Dismiss();
        return;
    }
    CheckArgumentTypes(Tree.get());
    if (Tree->Word->ValueType() >= vkOpenBracket)
        throw EParserException("Operator/function missing");
    if (FoldConstants) FoldConstantSubtrees(Tree);
    FirstStep = LastStep = nullptr;
    ResultCursor = ResultBuffer_;
    LinkSteps(Tree.get(), &ResultBuffer_, &ResultCursor, &ResultCapacity, &ResultBlock);
    freeSteps.Dismiss();
}

void TCustomExpressionParser::AddConstantToken(std::string token, TExprCollection& tokens) {
    std::unique_ptr<TConstant> constant;
    if (!token.empty() && token[0] == HexPrefix) {
        token[0] = '$';
        token = std::to_string(TextToInt(token));
    }
    if (!token.empty() && (token[0] == '\'' || token[0] == '"')) {
        constant = TStringConstant::FromToken(token);
    } else if (size_t mark = token.find(DecimalMark); mark != std::string::npos) {
        token[mark] = '.';
        constant = std::make_unique<TFloatConstant>(token, token);
    } else {
        constant = std::make_unique<TIntegerConstant>(TextToInt(token));
    }
    OwnedConstants.Add(constant.get());
    tokens.Add(constant.release());
}

size_t TCustomExpressionParser::DottedWordLength(std::string_view s, size_t at) const {
    if (at >= s.size() || s[at] != '.') return 0;
    size_t end = at + 1;
    while (end < s.size() && ((s[end] >= 'A' && s[end] <= 'Z') || (s[end] >= 'a' && s[end] <= 'z')))
        ++end;
    if (end == at + 1 || end >= s.size() || s[end] != '.') return 0;
    const std::string word = UpperAscii(std::string(s.substr(at + 1, end - at - 1)));
    if (word.size() == 1)
        return word == "T" || word == "F" || word == "Y" || word == "N" ? end - at + 1 : 0;
    if (word != "AND" && word != "OR" && word != "NOT") return 0;
    int32_t index;
    return Words.FindName(word, index) ? end - at + 1 : 0;
}

// A name that is a function and also a field (YEAR, DAY, LEN): the function
// where a bracket follows, the field elsewhere, as dBase reads it. Without a
// field of that name the function stays (RECNO, DELETED without brackets).
int32_t TCustomExpressionParser::ChooseFunctionOrField(const std::string& name, int32_t index,
                                                       bool call) {
    auto choose = [&](int32_t& function, int32_t& value) {
        function = value = -1;
        for (int32_t i = index;
             i >= 0 && i < Words.Count() && SameWordName(Words.Word(i)->Name(), name); ++i) {
            TExprWord* w = Words.Word(i);
            if (IsValueWord(w)) {
                if (value < 0) value = i;
            } else if (w->IsCallable() && !w->ActsAsOperator() && function < 0) {
                function = i;
            }
        }
    };
    int32_t function, value;
    choose(function, value);
    if (function < 0) return index;
    if (call) return function;
    if (value >= 0) return value;
    try {
        ResolveUnknownWord(name);
    } catch (const std::exception&) {
        return function; // no such field: the function it names
    }
    if (!Words.FindName(name, index)) return function;
    choose(function, value);
    return value >= 0 ? value : function;
}

void TCustomExpressionParser::Tokenize(std::string_view source, TExprCollection& tokens) {
    std::string_view s = TrimControls(source);
    const size_t len = s.size();
    auto at = [&](size_t i) -> unsigned char {
        return i < len ? static_cast<unsigned char>(s[i]) : 0;
    };
    size_t i2 = 0;
    while (i2 < len) {
        bool isConstant = false;
        size_t i1 = i2;
        while (i1 + 1 < len && s[i1] == ' ')
            ++i1;
        i2 = i1;
        auto scanNumber = [&](bool hex) {
            isConstant = true;
            while (i2 < len && (IsDigit(at(i2)) || (hex && IsHexLetter(at(i2)))))
                ++i2;
            if (i2 < len && s[i2] == DecimalMark && DottedWordLength(s, i2) == 0) {
                ++i2;
                while (i2 < len && IsDigit(at(i2)))
                    ++i2;
            }
            if (i2 < len && s[i2] == 'e') {
                ++i2;
                if (i2 < len && (s[i2] == '+' || s[i2] == '-')) ++i2;
                while (i2 < len && IsDigit(at(i2)))
                    ++i2;
            }
        };
        if (i2 < len) {
            unsigned char ch = at(i2);
            if (size_t n = DottedWordLength(s, i2); n > 0) {
                std::string word = UpperAscii(std::string(s.substr(i2, n)));
                i2 += n;
                if (word == ".T." || word == ".F." || word == ".Y." || word == ".N.") {
                    auto constant = std::make_unique<TBooleanConstant>(
                        word, static_cast<uint8_t>(word == ".T." || word == ".Y."));
                    OwnedConstants.Add(constant.get());
                    tokens.Add(constant.release());
                } else {
                    int32_t index;
                    Words.FindName(word.substr(1, word.size() - 2), index);
                    tokens.Add(Words.Word(index));
                }
                continue;
            }
            if (ch == static_cast<unsigned char>(HexPrefix) && !FollowsNoOperand(tokens)) {
                ++i2; // the substring operator
            } else if (ch == static_cast<unsigned char>(HexPrefix)) {
                ++i2;
                size_t start = i2;
                scanNumber(true);
                if (i2 == start) {
                    isConstant = false;
                    while (i2 < len && IsIdentChar(at(i2)))
                        ++i2;
                }
            } else if (ch == static_cast<unsigned char>(DecimalMark)) {
                scanNumber(false);
            } else if (ch == '\'' || ch == '"') {
                isConstant = true;
                size_t close = s.find(static_cast<char>(ch), i2 + 1);
                i2 = close == std::string_view::npos ? len : close + 1;
            } else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_') {
                while (i2 < len && IsIdentChar(at(i2)))
                    ++i2;
            } else if (ch == '<' || ch == '>' || ch == '=') {
                ++i2;
                if (at(i2) == '<' || at(i2) == '=' || at(i2) == '>') ++i2;
            } else if (ch == '&' || ch == '|') {
                ++i2;
                if (at(i2) == ch) ++i2;
            } else if (ch == ':' || ch == '!') {
                ++i2;
                if (at(i2) == '=') ++i2;
            } else if (IsDigit(ch)) {
                scanNumber(false);
            } else {
                ++i2;
            }
        }
        std::string token(TrimControls(s.substr(i1, i2 - i1)));
        if (isConstant) {
            AddConstantToken(std::move(token), tokens);
        } else if (!token.empty()) {
            int32_t index;
            if (token == "-" && NegateWords && NegateWords->Count() > 0 &&
                FollowsNoOperand(tokens)) {
                tokens.Add(NegateWords->Word(0)); // the operand's kind picks the word
                continue;
            }
            size_t next = i2;
            while (next < len && (at(next) == ' ' || at(next) == '\t'))
                ++next;
            const bool call = next < len && at(next) == '(';
            if (Words.FindName(token, index)) {
                index = ChooseFunctionOrField(token, index, call);
            } else {
                // A name no word has (not even a variable of the table),
                // followed by an opening bracket, is a call of a function this
                // engine does not know: say so, not that a field is missing.
                if (call) {
                    try {
                        ResolveUnknownWord(token);
                    } catch (const std::exception&) {
                    }
                    if (!Words.FindName(token, index))
                        throw EParserException("Unknown function: " + token);
                } else {
                    ResolveUnknownWord(token);
                }
                if (!Words.FindName(token, index))
                    throw EParserException("Unknown variable '" + token + "' found.");
            }
            tokens.Add(Words.Word(index));
        }
    }
}

void TCustomExpressionParser::CheckTokens(const TExprCollection& tokens) const {
    int64_t balance = 0;
    const int32_t n = tokens.Count();
    auto tok = [&](int32_t i) { return static_cast<TExprWord*>(tokens.Get(i)); };
    for (int32_t i = 0; i < n; ++i) {
        if (IsOpen(tok(i)))
            ++balance;
        else if (IsClose(tok(i)))
            --balance;
    }
    if (balance != 0) throw EParserException("Unequal brackets");
    for (int32_t i = 0; i < n; ++i) {
        TExprWord* t = tok(i);
        TExprWord* next = i + 1 < n ? tok(i + 1) : nullptr;
        if (next && IsValueWord(t) && IsValueWord(next))
            throw EParserException("Missing operator between '" + t->Name() + "' and '" +
                                   next->Name() + "'");
        if (IsOpen(t) && (!next || IsClose(next)) &&
            !(next && i > 0 && tok(i - 1)->IsCallable() && tok(i - 1)->MaxArgs() == 0))
            throw EParserException("Empty brackets ()");
        if (IsClose(t) && next && IsOpen(next))
            throw EParserException("Missing operator between )(");
        if (IsClose(t) && next && IsValueWord(next))
            throw EParserException("Missing operator between ) and constant/variable");
        if (IsOpen(t) && i > 0 && IsValueWord(tok(i - 1)))
            throw EParserException("Missing operator between constant/variable and (");
    }
}

std::unique_ptr<TEvalStep> TCustomExpressionParser::BuildTree(const TExprCollection& tokens,
                                                              int32_t first, int32_t last,
                                                              int depth) {
    if (depth > kMaxExprDepth)
        throw EParserException(
            rtl::Format("Expression nested too deeply (more than %d levels)", kMaxExprDepth));
    auto tok = [&](int32_t i) { return static_cast<TExprWord*>(tokens.Get(i)); };

    // Strip brackets enclosing the whole range: ((a)) is a, (a)+(b) stays.
    if (first < last) {
        int32_t lead = 0, trail = 0;
        while (first + lead < last && IsOpen(tok(first + lead)))
            ++lead;
        while (last - trail > first && IsClose(tok(last - trail)))
            ++trail;
        int32_t k = lead < trail ? lead : trail;
        if (k > 0) {
            int32_t level = k, minimum = k;
            for (int32_t pos = first + k; level > 0 && pos <= last - level; ++pos) {
                if (IsOpen(tok(pos))) {
                    ++level;
                } else if (IsClose(tok(pos))) {
                    --level;
                    if (level < minimum) minimum = level;
                }
            }
            if (minimum > 0) {
                first += minimum;
                last -= minimum;
            }
        }
    }
    if (first > last) return nullptr;

    std::unique_ptr<TEvalStep> node = NewStep();
    if (first == last) {
        TExprWord* w = tok(first);
        node->Word = w;
        node->Handler = w->Handler();
        if (IsValueWord(w)) {
            node->ArgBuffers[0] = w->ValueRef();
            if (w->DeclaredLength() >= 0) node->ArgBuffers[1] = w->DeclaredLengthRef();
        }
        return node;
    }

    // The loosest operator outside brackets. Among equals a binary operator
    // takes the rightmost (left grouping), a prefix operator the leftmost.
    int32_t op = -1, bestPrecedence = 0, level = 0;
    for (int32_t i = first; i <= last; ++i) {
        TExprWord* w = tok(i);
        if (IsOpen(w)) {
            ++level;
        } else if (IsClose(w)) {
            --level;
        } else if (level == 0 && w->ActsAsOperator()) {
            auto* f = dynamic_cast<const TFunction*>(w);
            if (!f) continue;
            if (op < 0 || f->Precedence > bestPrecedence ||
                (f->Precedence == bestPrecedence && f->MaxArgs() != 1)) {
                op = i;
                bestPrecedence = f->Precedence;
            }
        }
    }
    if (op >= 0) {
        TExprWord* w = tok(op);
        node->Word = w;
        node->Handler = w->Handler();
        int child = 0;
        if (op > first) node->Children[child++] = BuildTree(tokens, first, op - 1, depth + 1);
        if (op < last) node->Children[child] = BuildTree(tokens, op + 1, last, depth + 1);
        return node;
    }

    TExprWord* f = tok(first);
    if (!f->IsCallable()) throw EParserException("Operator/function missing");
    node->Word = f;
    node->Handler = f->Handler();
    if (!IsOpen(tok(first + 1))) throw EParserException("Operator/function missing");
    int32_t argStart = first + 2, nargs = 0, end = -1;
    level = 1;
    auto addArgument = [&](int32_t a, int32_t b) {
        if (nargs == kMaxArgs) throw EParserException("Function or operand has too many arguments");
        node->Children[nargs++] = BuildTree(tokens, a, b, depth + 1);
    };
    for (int32_t i = first + 2; i <= last; ++i) {
        TExprWord* w = tok(i);
        if (IsOpen(w)) {
            ++level;
        } else if (IsClose(w)) {
            if (--level == 0) {
                if (i > first + 2) addArgument(argStart, i - 1); // f() has no argument
                end = i;
                break;
            }
        } else if (level == 1 && IsSeparator(w)) {
            addArgument(argStart, i - 1);
            argStart = i + 1;
        }
    }
    if (end < 0) throw EParserException("Unequal brackets");
    // Tokens after the closing bracket would otherwise be dropped unseen.
    if (end < last) throw EParserException("Operator/function missing");
    return node;
}

void TCustomExpressionParser::CheckArgumentTypes(TEvalStep* node) {
    if (node->Checked) return;
    if (NegateWords && NegateWords->PositionOf(node->Word) >= 0) {
        TEvalStep* operand = node->Children[0].get();
        if (!operand) throw EParserException("Function or operand has too few arguments");
        CheckArgumentTypes(operand);
        const TValueKind kind = operand->Word->ValueType();
        for (int32_t i = 0; i < NegateWords->Count(); ++i) {
            TExprWord* w = NegateWords->Word(i);
            if (KindOfLetter(w->Signature()[0]) == kind) {
                node->Word = w;
                node->Handler = w->Handler();
                node->Checked = true;
                return;
            }
        }
        throw EParserException("Argument type mismatch");
    }
    int state;
    for (;;) {
        state = 0;
        TExprWord* w = node->Word;
        const int32_t maxArgs = w->MaxArgs() < kMaxArgs ? w->MaxArgs() : kMaxArgs;
        const std::string& sig = w->Signature();
        int32_t i = 0;
        while (i < maxArgs && node->Children[i] && state == 0) {
            CheckArgumentTypes(node->Children[i].get());
            char letter = i < static_cast<int32_t>(sig.size()) ? sig[static_cast<size_t>(i)] : 0;
            if (KindOfLetter(letter) != node->Children[i]->Word->ValueType()) state = 2;
            ++i;
        }
        if (state == 0 && i < w->MinArgs()) state = 1;
        if (state == 0)
            for (int32_t j = i; j < kMaxArgs; ++j)
                if (node->Children[j]) state = 3;
        if (state == 0) break;
        int32_t pos = Words.PositionOf(w);
        if (pos >= 0 && pos + 1 < Words.Count() &&
            SameWordName(Words.Word(pos + 1)->Name(), w->Name())) {
            node->Word = Words.Word(pos + 1);
            node->Handler = node->Word->Handler();
            continue;
        }
        break;
    }
    switch (state) {
    case 1:
        throw EParserException("Function or operand has too few arguments");
    case 2:
        throw EParserException("Argument type mismatch");
    case 3:
        throw EParserException("Function or operand has too many arguments");
    default:
        break;
    }
    node->Checked = true;
}

void TCustomExpressionParser::FoldConstantSubtrees(std::unique_ptr<TEvalStep>& node) {
    if (DependsOnVariable(node.get())) {
        for (auto& c : node->Children)
            if (c) FoldConstantSubtrees(c);
        return;
    }
    if (IsValueWord(node->Word)) return;
    TValueKind kind = node->Word->ValueType();
    // Large integers and date-times have no constant word; such subtrees
    // (which only variables could produce) are evaluated at every run.
    if (kind != vkString && kind != vkBoolean && kind != vkFloat && kind != vkInteger) return;

    struct Unlink {
        TCustomExpressionParser* p;
        ~Unlink() { p->FirstStep = p->LastStep = nullptr; }
    } unlink{this};
    FirstStep = LastStep = nullptr;
    ResultCursor = ResultBuffer_;
    LinkSteps(node.get(), &ResultBuffer_, &ResultCursor, &ResultCapacity, &ResultBlock);
    Run();

    std::unique_ptr<TConstant> constant;
    switch (kind) {
    case vkString:
        constant = std::make_unique<TStringConstant>(std::string(ResultBuffer_));
        break;
    case vkBoolean:
        constant = std::make_unique<TBooleanConstant>(std::string(),
                                                      static_cast<uint8_t>(ResultBuffer_[0]));
        break;
    case vkFloat: {
        double v;
        std::memcpy(&v, ResultBuffer_, sizeof v);
        constant = std::make_unique<TFloatConstant>(std::string(), v);
        break;
    }
    default: {
        int32_t v;
        std::memcpy(&v, ResultBuffer_, sizeof v);
        constant = std::make_unique<TIntegerConstant>(v);
        break;
    }
    }
    std::unique_ptr<TEvalStep> leaf = NewStep();
    leaf->Word = constant.get();
    leaf->Handler = constant->Handler();
    leaf->ArgBuffers[0] = constant->ValueRef();
    leaf->Checked = true;
    OwnedConstants.Add(constant.release());
    node = std::move(leaf);
}

void TCustomExpressionParser::LinkSteps(TEvalStep* node, char** bufferVar, char** cursorVar,
                                        int32_t* capacityVar, std::unique_ptr<char[]>* blockVar) {
    if (!node->Word->Handler()) {
        // Concatenation (or punctuation): the operands write one after the
        // other into the buffer this node would have written into.
        for (auto& c : node->Children)
            if (c) LinkSteps(c.get(), bufferVar, cursorVar, capacityVar, blockVar);
        return;
    }
    // Of all steps linked into one buffer the first rewinds it at run time;
    // the cursor is moved off the start as a marker for the later ones.
    node->RewindOutput = *cursorVar == *bufferVar;
    if (node->RewindOutput) *cursorVar = *bufferVar + 1;
    const bool mayShare = !node->Word->ModifiesArguments();
    const auto* function = dynamic_cast<const TFunction*>(node->Word);
    const bool lazy = function && function->LazyArguments;
    for (int i = 0; i < kMaxArgs; ++i) {
        TEvalStep* child = node->Children[i].get();
        if (!child) continue;
        node->ArgKinds[i] = child->Word->ValueType();
        if (char* direct = mayShare ? child->Word->DirectValue() : nullptr) {
            // A constant, or a variable stored in its kind's layout, is read
            // where it is kept: no step copies it at every run.
            node->ArgBuffers[i] = direct;
            continue;
        }
        node->ArgBlocks[i] = std::make_unique<char[]>(32);
        node->ArgBuffers[i] = node->ArgBlocks[i].get();
        node->ArgCursors[i] = node->ArgBuffers[i];
        node->ArgCapacities[i] = 32;
        TEvalStep* const mainFirst = FirstStep;
        TEvalStep* const mainLast = LastStep;
        if (lazy && i > 0) FirstStep = LastStep = nullptr;
        LinkSteps(child, &node->ArgBuffers[i], &node->ArgCursors[i], &node->ArgCapacities[i],
                  &node->ArgBlocks[i]);
        if (lazy && i > 0) {
            node->Branches[i] = FirstStep;
            FirstStep = mainFirst;
            LastStep = mainLast;
        }
    }
    if (function && function->ReadsRecord) node->ArgBuffers[0] = reinterpret_cast<char*>(&Context);
    node->Output = TDynamicType(bufferVar, cursorVar, capacityVar, blockVar);
    node->NextStep = nullptr;
    if (!FirstStep)
        FirstStep = node;
    else
        LastStep->NextStep = node;
    LastStep = node;
}

} // namespace dbf
