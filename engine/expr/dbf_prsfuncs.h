// The built-in vocabulary of table expressions: punctuation, arithmetic,
// comparison and logical operators (one word per combination of operand
// kinds), the functions STR, DTOS, SUBSTR (SUBS), UPPERCASE (UPPER) and
// LOWERCASE (LOWER), and the functions and operators dBase users write in
// tags and filters: TRIM, RTRIM, LTRIM, ALLTRIM, LEFT, RIGHT, REPLICATE,
// SPACE, VAL, LEN, AT, `$`, YEAR, MONTH, DAY, IIF, RECNO(), DELETED(), EMPTY,
// ABS, INT, ROUND, MOD, a date plus or minus days (D+I, D+F, I+D, F+D, D-I,
// D-F), the days between two dates (D-D, a float) and comparisons of dates.
// `.AND.`, `.OR.` and `.NOT.` are the tokenizer's spellings of AND, OR, NOT.
//
// Blank dates (kBlankDate) evaluate as dBase has them: DTOS gives eight
// blanks, YEAR, MONTH and DAY 0, EMPTY true; a blank date plus or minus days
// stays blank, sorts below every date and equals another blank date; in a
// difference it counts as day 0 of the Julian numbering.
//
// The words live in seven shared tables, built on first use and kept for the
// life of the process. A parser copies CommonWords, one of the two string
// ordering tables and one of the four string equality tables into its own
// word list, by its IgnoreCase and PrefixMatch options.
//
// Precedence (a larger number binds more loosely):
//   -  (prefix minus)    10
//   *  /                 30
//   +  -                 40
//   = < > <= >= <> $     80
//   NOT                  85
//   AND                  90
//   OR                  100
//
// Contracts: the tables are only read once built (apart from the words' use
// counts); a parser's word list never frees their words.
#pragma once

#include "engine/expr/dbf_prsdef.h"
#include "engine/expr/dbf_prssupp.h"

namespace dbf {

inline constexpr int32_t kPrecedenceNegate = 10;
inline constexpr int32_t kPrecedenceMultiply = 30;
inline constexpr int32_t kPrecedenceAdd = 40;
inline constexpr int32_t kPrecedenceCompare = 80;
inline constexpr int32_t kPrecedenceNot = 85;
inline constexpr int32_t kPrecedenceAnd = 90;
inline constexpr int32_t kPrecedenceOr = 100;

struct TBuiltinWordTables {
    TBuiltinWordTables(); // registers every word

    TExpressList CommonWords;
    TExpressList CaseCompareWords;
    TExpressList NoCaseCompareWords;
    TExpressList CaseExactEquals;
    TExpressList CasePatternEquals;
    TExpressList NoCaseExactEquals;
    TExpressList NoCasePatternEquals;
    // The prefix minus on F, I and L, in that order; never copied into a word
    // list (see TCustomExpressionParser::NegateWords).
    TExpressList NegateWords;
};

// The shared tables, created on first call.
TBuiltinWordTables& BuiltinWords();

// Fills `words` with the built-in words for the given options: CommonWords,
// then the ordering table, then the equality table.
void InsertBuiltinWords(TExpressList& words, bool ignoreCase, bool prefixMatch);

} // namespace dbf
