// Grammar files and the parse tables made from them.
//
// A grammar file describes the statements of one procedure as an LL(1)
// grammar whose right-hand sides may carry semantic actions (a routine
// number of the host parser and its integer arguments). read_grammar turns
// the text into a Grammar; build_tables checks that it is LL(1) and computes
// every table of the host parser's grammar record (prediction table packed
// by row displacement, repair costs, cheapest insertion strings, symbol
// texts); write_tables_cc and write_report render them. The executable in
// main.cc ties the steps together for the build.
//
// File syntax (one rule ends with ';', alternatives are separated by '|'):
//
//   # comment to the end of the line
//   model_stmt : "MODEL" @3(5) dependents "=" effects model_tail ";" @4 ;
//   model_tail : "/" model_options
//              | %empty ;
//
//   - lower-case identifiers are nonterminals; the first rule's nonterminal
//     is the goal, which the generator's start rule follows with "$$$";
//   - quoted texts are keywords and punctuation, stored as written (a
//     trailing '$' marks a keyword typed without it);
//   - upper-case identifiers are the 19 token kinds (NAMEX, QS, INT, ...);
//   - @r or @r(a, b, ...) is semantic routine r with its arguments;
//   - %empty (or nothing) is the empty alternative.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::grammargen {

// The token kinds that lead every terminal list, in code order 1..19.
inline constexpr std::array<std::string_view, 19> kTokenKinds = {
    "ENDJB",    "NAMEX",     "QS",        "INT",       "NBR",
    "COMPOUND", "FMT",       "DATE",      "TIME",      "DATETIME",
    "MISSING",  "VLITERAL",  "CATNAME",   "QORDS",     "RESERVED1",
    "RESERVED2", "RESERVED3", "RESERVED4", "RESERVED5"};

// One item of a right-hand side as read from the file.
struct Item {
  enum Kind { kNonterminal, kTerminal, kTokenKind, kAction } kind;
  std::string text;           // nonterminal name, terminal text or token kind
  std::vector<int> args;      // kAction: routine number first, then its arguments
};

struct Rule {
  std::string lhs;            // nonterminal
  std::vector<Item> rhs;      // items in order
  int line = 0;               // line of the alternative in the file
};

struct Grammar {
  std::string file;           // file name, for messages and the banner
  std::vector<Rule> rules;    // alternatives in file order
};

// Reads grammar text. On failure returns false and appends one line per
// problem ("file:line: what") to errors.
bool read_grammar(std::string_view text, const std::string& file, Grammar& g,
                  std::string& errors);

// Everything the host parser's grammar record points to, plus what the
// report shows. Symbol codes: terminals 1..T, nonterminals T+1..T+N,
// actions -1..-A.
struct Tables {
  std::vector<std::string> terminals;      // text of terminal t at t-1
  std::vector<std::string> nonterminals;   // name of nonterminal index A ("$start" at 0)
  struct Production {
    int lhs = 0;                           // nonterminal index
    std::vector<int> rhs;                  // symbol codes in order
    int line = 0;                          // grammar line, 0 for the start rule
  };
  std::vector<Production> productions;     // grouped by lhs, ascending
  struct Action {
    int routine = 0;
    std::vector<int> args;
  };
  std::vector<Action> actions;             // action a at a-1

  // Analysis.
  std::vector<bool> nullable;              // per nonterminal index
  std::vector<std::vector<bool>> first;    // per nonterminal index, per terminal code (index t)
  std::vector<std::vector<bool>> follow;   // per nonterminal index, per terminal code (index t)
  std::vector<std::vector<int>> predict;   // per nonterminal index, per terminal code: entry or 0
  std::vector<int> cost;                   // uncapped insertion cost per nonterminal index
  std::vector<std::vector<int>> insertion; // cheapest terminal string per nonterminal index

  // The record's tables.
  std::vector<int16_t> prdlst, prdndx, lhstbl, prslst, prsndx;
  std::vector<int16_t> actmap, argndx, argtbl;
  std::vector<uint8_t> symtbl;
  std::vector<int16_t> symndx, symmap;
  std::vector<uint8_t> delcost, inscost;
  std::vector<int16_t> insndx, instbl;

  int n_terminals() const { return static_cast<int>(terminals.size()); }
  std::string symbol_name(int code) const;  // for messages and the report
  std::string production_text(int p) const; // "lhs : a b @3(5)"
};

// Checks the grammar and computes the tables. On failure (an undefined,
// unreachable or unproductive nonterminal, an LL(1) conflict, a table that
// does not fit 16 bits) returns false and appends one line per problem to
// errors; conflicts name both productions with their grammar lines.
bool build_tables(const Grammar& g, Tables& t, std::string& errors);

// The generated C++ source: the tables and one GrammarTables record named
// qor::grammar::<name>_tables, data only, in a stable order.
std::string write_tables_cc(const Tables& t, const std::string& name,
                            const std::string& grammar_file);

// A readable report: symbols, productions, FIRST and FOLLOW sets, insertion
// costs and strings, and the prediction table.
std::string write_report(const Tables& t, const std::string& name);

}  // namespace qor::grammargen
