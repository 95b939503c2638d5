// The grammar-table generator on small grammars whose tables were worked out
// by hand: symbol order, reversed right-hand sides, packed prediction entries,
// repair costs and insertion strings, and the refusal of bad grammars.
#include "tools/grammargen/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::grammargen {
namespace {

// Terminals: 19 token kinds, then "-" (20) ";" (21) "=" (22) "SET" (23), then
// "$$$" (24). Nonterminals: $start 25, value 26, stmt 27 (the goal is last).
constexpr const char* kTiny = R"(
# one statement: SET name = [ [-] integer ] ;
stmt : "SET" @3(2) NAMEX "=" value ";" @4 ;
value : INT @6(1,1)
      | "-" @21 INT
      | %empty ;
)";

Tables Build(const char* text, std::string* errors_out = nullptr) {
  Grammar g;
  Tables t;
  std::string errors;
  bool ok = read_grammar(text, "test.grammar", g, errors) && build_tables(g, t, errors);
  if (errors_out) *errors_out = errors;
  else EXPECT_TRUE(ok) << errors;
  return t;
}

// Prediction as the host parser looks it up.
int Predict(const Tables& t, int nonterminal, int terminal) {
  int i = t.prsndx[nonterminal] + terminal;
  if (i < 0 || i >= static_cast<int>(t.prslst.size())) return 0;
  int e = t.prslst[i];
  if (e == 0 || t.lhstbl[std::abs(e) - 1] != nonterminal) return 0;
  return e;
}

TEST(grammargen, OrdersSymbolsAndProductions) {
  Tables t = Build(kTiny);
  ASSERT_EQ(t.n_terminals(), 24);
  EXPECT_EQ(t.terminals[0], "ENDJB");
  EXPECT_EQ(t.terminals[18], "RESERVED5");
  EXPECT_EQ((std::vector<std::string>(t.terminals.begin() + 19, t.terminals.end())),
            (std::vector<std::string>{"-", ";", "=", "SET", "$$$"}));
  EXPECT_EQ(t.symtbl[t.symndx[22]], 3);  // "SET": length byte, then the text
  EXPECT_EQ(std::string(t.symtbl.begin() + t.symndx[22] + 1, t.symtbl.begin() + t.symndx[22] + 4), "SET");
  EXPECT_EQ(t.symmap[23], 24);
  EXPECT_EQ((std::vector<std::string>{"$start", "value", "stmt"}), t.nonterminals);

  // Production 0 is $start : stmt "$$$"; then value's three, then stmt's.
  EXPECT_EQ(t.lhstbl, (std::vector<int16_t>{0, 1, 1, 1, 2}));
  EXPECT_EQ(t.prdndx, (std::vector<int16_t>{0, 3, 6, 10, 11}));
  // Actions by first use: 1 @6(1,1), 2 @21, 3 @3(2), 4 @4. Right-hand sides reversed.
  EXPECT_EQ(t.prdlst, (std::vector<int16_t>{2, 24, 27,          // stmt "$$$"
                                           2, -1, 4,            // INT @6(1,1)
                                           3, 4, -2, 20,        // "-" @21 INT
                                           0,                   // empty
                                           7, -4, 21, 26, 22, 2, -3, 23}));
  EXPECT_EQ(t.actmap, (std::vector<int16_t>{6, 21, 3, 4}));
  EXPECT_EQ(t.argndx, (std::vector<int16_t>{0, -1, 3, -1}));
  EXPECT_EQ(t.argtbl, (std::vector<int16_t>{2, 1, 1, 1, 2}));
}

TEST(grammargen, PacksPredictionsAndRejectsForeignEntries) {
  Tables t = Build(kTiny);
  struct Case { int nonterminal, terminal, entry; } const cases[] = {
      {0, 23, 1},    // $start on "SET": production 0
      {1, 4, 2},     // value on INT: production 1
      {1, 20, 3},    // value on "-": production 2
      {1, 21, -4},   // value on ";": the empty production 3, ";" follows value
      {2, 23, 5},    // stmt on "SET": production 4
      {1, 23, 0},    // "SET" cannot begin or follow value
      {2, 4, 0},
      {0, 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "nonterminal " << c.nonterminal << ", terminal " << c.terminal);
    EXPECT_EQ(Predict(t, c.nonterminal, c.terminal), c.entry);
  }
  // Both $start and value are packed at displacement 0, so the cell of
  // (value, "SET") holds $start's entry, which the lhstbl test rejects.
  EXPECT_EQ(t.prsndx[0], t.prsndx[1]);
  EXPECT_EQ(t.prslst[t.prsndx[1] + 23], 1);
}

TEST(grammargen, ComputesRepairCostsAndInsertionStrings) {
  Tables t = Build(kTiny);
  // Deletion: 10, 50 for NAMEX..MISSING, 127 for "$$$".
  EXPECT_EQ(t.delcost[0], 10);
  EXPECT_EQ(t.delcost[1], 50);
  EXPECT_EQ(t.delcost[10], 50);
  EXPECT_EQ(t.delcost[11], 10);
  EXPECT_EQ(t.delcost[23], 127);
  // Insertion of terminals, then of nonterminals: value 0 (empty), stmt
  // "SET" NAMEX "=" ";" = 10 + 1 + 10 + 10, $start adds "$$$" and is capped.
  const std::vector<uint8_t> kinds(t.inscost.begin(), t.inscost.begin() + 11);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{10, 1, 2, 2, 4, 5, 3, 50, 50, 50, 50}));
  EXPECT_EQ(t.inscost[23], 127);
  EXPECT_EQ(t.inscost[24], 127);
  EXPECT_EQ(t.inscost[25], 0);
  EXPECT_EQ(t.inscost[26], 31);
  // instbl: the empty string at 0 (start and value), then stmt's string.
  EXPECT_EQ(t.insndx, (std::vector<int16_t>{0, 0, 1}));
  EXPECT_EQ(t.instbl, (std::vector<int16_t>{0, 4, 23, 2, 22, 21}));
}

TEST(grammargen, InsertsTheCheapestDerivation) {
  // A name costs 1, a keyword 10: b's cheapest string is two names (2), a's
  // is "J" b "J" = 22, not its first alternative "K" "K" "K" (30). long
  // repeats a six times: 132, stored capped at 127 with the string kept whole.
  Tables t = Build(R"(
top  : long ";" ;
long : a a a a a a ;
a    : "K" "K" "K" | "J" b "J" ;
b    : "L" | NAMEX NAMEX ;
)");
  // Terminals: 19 kinds, ";" 20, "J" 21, "K" 22, "L" 23, "$$$" 24;
  // nonterminals $start 0, long 1, a 2, b 3, top 4.
  ASSERT_EQ(t.n_terminals(), 24);
  EXPECT_EQ(t.insertion[3], (std::vector<int>{2, 2}));
  EXPECT_EQ(t.insertion[2], (std::vector<int>{21, 2, 2, 21}));
  EXPECT_EQ(t.cost[1], 132);
  EXPECT_EQ(t.inscost[24 + 1], 127);
  EXPECT_EQ(t.insertion[1].size(), 24u);
  EXPECT_EQ(t.inscost[24 + 3], 2);
  EXPECT_EQ(t.inscost[24 + 4], 127);
  EXPECT_EQ(t.insndx[0], 0);
  EXPECT_EQ(t.instbl[t.insndx[3]], 2);
}

TEST(grammargen, RefusesConflictsNamingTheProductions) {
  std::string errors;
  Build(R"(
stmt : first | second ;
first : NAMEX "X" ;
second : NAMEX "Y" ;
)", &errors);
  EXPECT_NE(errors.find("LL(1) conflict in stmt on NAMEX"), std::string::npos) << errors;
  EXPECT_NE(errors.find("line 2: stmt : first"), std::string::npos) << errors;
  EXPECT_NE(errors.find("stmt : second"), std::string::npos) << errors;

  // An empty alternative whose FOLLOW meets another alternative's FIRST.
  errors.clear();
  Build(R"(
stmt : opt "A" ";" ;
opt : "A" | %empty ;
)", &errors);
  EXPECT_NE(errors.find("LL(1) conflict in opt on \"A\""), std::string::npos) << errors;
}

TEST(grammargen, ReportsMalformedGrammars) {
  struct Case { const char* text; const char* message; } const cases[] = {
      {"s : missing ;", "nonterminal missing is used but has no rule"},
      {"s : NAME ;", "test.grammar:1: unknown token kind NAME"},
      {"s : \"A ;", "test.grammar:1: unterminated quoted terminal"},
      {"s : \"A\" ;\nlost : \"B\" ;", "lost cannot be reached"},
      {"s : loop ;\nloop : loop \"A\" ;", "loop derives no terminal string"},
      {"s : \"$$$\" ;", "end marker"},
      {"s : @3(1 ;", "expected ',' or ')'"},
      {"s : \"A\" %empty ;", "%empty in a non-empty alternative"},
      {"s : \"A\"", "has no closing ';'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string errors;
    Build(c.text, &errors);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace qor::grammargen
