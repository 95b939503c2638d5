// The tokenizer of the host parser: splits a procedure step's statement text
// into tokens of the 19 token kinds the grammars share (names, quoted texts,
// integers, numbers, compound names, formats, date, time and datetime
// literals, missing values) and punctuation. Keywords are names here; the
// parser decides, against the running grammar, whether a name is a keyword.
// Comments /* ... */ are skipped anywhere and "* ... ;" at the start of a
// statement. The text ends with an end-marker token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

// Token kinds, numbered as the first 19 terminals of every grammar.
enum TokenKind : int {
  kTokPunct = 0,      // punctuation and operators: text holds it
  kTokEndJob = 1,     // ENDJB
  kTokName = 2,       // NAMEX: letter or _, then letters, digits, _
  kTokString = 3,     // QS: '...' or "..." (doubled quotes inside)
  kTokInt = 4,        // INT: digits
  kTokNumber = 5,     // NBR: digits with a point or an exponent
  kTokCompound = 6,   // COMPOUND: name.name
  kTokFormat = 7,     // FMT: [$]name[w].[d] or w.d written after a name
  kTokDate = 8,       // DATE: 'ddMONyyyy'd
  kTokTime = 9,       // TIME: 'hh:mm[:ss]'t
  kTokDateTime = 10,  // DATETIME: 'ddMONyyyy:hh:mm[:ss]'dt
  kTokMissing = 11,   // MISSING: . ._ .A-.Z
  kTokEnd = 99,       // end of the text ("$$$")
};

struct Token {
  int kind = kTokPunct;
  std::string text;    // names, keywords, formats upper case; quoted texts without quotes
  std::string raw;     // as written (names keep their case)
  double number = 0;   // INT, NBR, DATE, TIME, DATETIME values; missing code for MISSING
  int line = 1;        // 1-based
  int column = 1;      // 1-based
  bool stmt_start = false;  // first token of a statement
};

struct TokenizeError {
  int line = 0;
  int column = 0;
  std::string what;    // "quote" (unclosed quoted text) or "comment"
};

// Splits text into tokens; the last token is kTokEnd. Lines and columns count
// from first_line and 1. Problems (an unclosed quote or comment) are appended
// to errors; the tokenizer then goes on to the end of the text.
std::vector<Token> tokenize(std::string_view text, int first_line,
                            std::vector<TokenizeError>* errors);

// The name of a token kind as the grammars write it ("NAMEX", "QS", ...).
const char* token_kind_name(int kind);

}  // namespace qor::host
