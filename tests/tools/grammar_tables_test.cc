// The generated LMF, JOVRA and SEMRA grammar records, read back the way the host
// parser reads them: fixed words, symbol order, repair costs, every packed
// prediction against FIRST sets recomputed here from prdlst, insertion
// strings against their costs, and the flag and slot numbers the statements'
// keywords carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lmf/lmfg.h"
#include "semra/cosang.h"
#include "tests/lib/test_host.h"

namespace {

struct Named {
  const char* name;
  const GrammarTables* g;
  int highest_routine;  // the highest semantic routine its actions use
};
const Named kGrammars[] = {{"lmf", &qor::grammar::lmf_tables, 39},
                           {"jovra", &qor::grammar::jovra_tables, 39},
                           {"semra", &qor::grammar::semra_tables, 33}};

std::string terminal_text(const GrammarTables& g, int t) {
  const uint8_t* p = g.symtbl + g.symndx[t - 1];
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// The grammar decoded from the record: productions and their symbols.
struct Decoded {
  int T = 0, N = 0;
  std::vector<std::vector<int>> rhs;   // per production, symbols in order
  std::vector<int> lhs;
  std::vector<bool> nullable;           // per nonterminal index
  std::vector<std::set<int>> first;     // per nonterminal index
};

Decoded decode(const GrammarTables& g) {
  Decoded d;
  d.T = g.n_terminals;
  // Production 0 is start -> goal "$$$" and the goal is the last
  // nonterminal, so the goal's code gives the number of nonterminals.
  const int16_t* p0 = g.prdlst + g.prdndx[0];
  d.N = p0[2] - d.T;
  for (int p = 0;; ++p) {
    const int16_t* e = g.prdlst + g.prdndx[p];
    std::vector<int> r(e + 1, e + 1 + e[0]);
    std::reverse(r.begin(), r.end());
    d.rhs.push_back(r);
    d.lhs.push_back(g.lhstbl[p]);
    // The goal's productions come last and both goals have one production;
    // the record itself carries no production count.
    if (g.lhstbl[p] == d.N - 1) break;
  }
  d.nullable.assign(d.N, false);
  d.first.assign(d.N, {});
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t p = 0; p < d.rhs.size(); ++p) {
      int a = d.lhs[p];
      bool all = true;
      for (int c : d.rhs[p]) {
        if (c < 0) continue;
        if (c <= d.T) {
          changed |= d.first[a].insert(c).second;
          all = false;
          break;
        }
        for (int x : d.first[c - d.T - 1]) changed |= d.first[a].insert(x).second;
        if (!d.nullable[c - d.T - 1]) {
          all = false;
          break;
        }
      }
      if (all && !d.nullable[a]) d.nullable[a] = changed = true;
    }
  }
  return d;
}

// FIRST of production p's right-hand side, and whether it derives nothing.
std::set<int> first_of(const Decoded& d, int p, bool* empty) {
  std::set<int> out;
  *empty = true;
  for (int c : d.rhs[p]) {
    if (c < 0) continue;
    if (c <= d.T) {
      out.insert(c);
      *empty = false;
      return out;
    }
    out.insert(d.first[c - d.T - 1].begin(), d.first[c - d.T - 1].end());
    if (!d.nullable[c - d.T - 1]) {
      *empty = false;
      return out;
    }
  }
  return out;
}

int predict(const GrammarTables& g, int a, int t) {
  int i = g.prsndx[a] + t;
  if (i < 0 || i >= g.n_prslst) return 0;
  int e = g.prslst[i];
  if (e == 0 || g.lhstbl[std::abs(e) - 1] != a) return 0;
  return e;
}

TEST(grammar_tables, FixedWordsAndSymbolOrder) {
  const char* kinds[] = {"ENDJB",    "NAMEX",    "QS",       "INT",      "NBR",
                         "COMPOUND", "FMT",      "DATE",     "TIME",     "DATETIME",
                         "MISSING",  "VLITERAL", "CATNAME",  "QORDS",    "RESERVED1",
                         "RESERVED2", "RESERVED3", "RESERVED4", "RESERVED5"};
  for (const Named& n : kGrammars) {
    SCOPED_TRACE(n.name);
    const GrammarTables& g = *n.g;
    const int T = g.n_terminals;
    EXPECT_EQ(g.format, 1);
    EXPECT_EQ(g.first_nonterminal, T + 1);
    EXPECT_EQ(g.repair_limit, 127);
    EXPECT_EQ(g.repair_half, 63);
    EXPECT_EQ(g.n_token_kinds, 19);
    EXPECT_EQ(g.token_gate, nullptr);
    EXPECT_EQ(g.semantic_gate, nullptr);
    EXPECT_EQ(g.trace, nullptr);
    for (int t = 1; t <= 19; ++t) EXPECT_EQ(terminal_text(g, t), kinds[t - 1]);
    EXPECT_EQ(terminal_text(g, T), "$$$");
    for (int t = 20; t < T - 1; ++t) {
      const std::string a = terminal_text(g, t), b = terminal_text(g, t + 1);
      EXPECT_LT(a, b);  // std::string compares bytes as unsigned char
    }
    for (int t = 1; t <= T; ++t) EXPECT_EQ(g.symmap[t - 1], t);
    // Production 0: $start -> goal "$$$", stored reversed.
    const int16_t* p0 = g.prdlst + g.prdndx[0];
    EXPECT_EQ(p0[0], 2);
    EXPECT_EQ(p0[1], T);
    EXPECT_EQ(g.lhstbl[0], 0);
    // Repair costs of the token kinds and of "$$$".
    const int del[] = {10, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 10, 10, 10, 10, 10, 10, 10, 10};
    const int ins[] = {10, 1, 2, 2, 4, 5, 3, 50, 50, 50, 50, 10, 10, 10, 10, 10, 10, 10, 10};
    for (int t = 1; t <= 19; ++t) {
      EXPECT_EQ(g.delcost[t - 1], del[t - 1]) << kinds[t - 1];
      EXPECT_EQ(g.inscost[t - 1], ins[t - 1]) << kinds[t - 1];
    }
    EXPECT_EQ(g.delcost[T - 1], 127);
    EXPECT_EQ(g.inscost[T - 1], 127);
    EXPECT_EQ(g.delcost[19], 10);
    EXPECT_EQ(g.inscost[19], 10);
  }
}

TEST(grammar_tables, EveryProductionIsPredictedByItsFirstTerminals) {
  for (const Named& n : kGrammars) {
    SCOPED_TRACE(n.name);
    const GrammarTables& g = *n.g;
    const Decoded d = decode(g);
    int checked = 0;
    for (size_t p = 0; p < d.rhs.size(); ++p) {
      bool empty = false;
      for (int t : first_of(d, static_cast<int>(p), &empty)) {
        EXPECT_EQ(g.prslst[g.prsndx[g.lhstbl[p]] + t], static_cast<int>(p) + 1)
            << "production " << p << ", terminal " << terminal_text(g, t);
        ++checked;
      }
    }
    EXPECT_GT(checked, 0);
    // Conversely every entry the parser accepts names a production of that
    // row: p+1 only on its FIRST terminals, -(p+1) only for a production
    // that derives nothing.
    for (int a = 0; a < d.N; ++a)
      for (int t = 1; t <= d.T; ++t) {
        int e = predict(g, a, t);
        if (e == 0) continue;
        bool empty = false;
        std::set<int> f = first_of(d, std::abs(e) - 1, &empty);
        if (e > 0) {
          EXPECT_TRUE(f.count(t)) << "row " << a << ", terminal " << terminal_text(g, t);
        } else {
          EXPECT_TRUE(empty) << "row " << a << ", terminal " << terminal_text(g, t);
        }
      }
  }
}

TEST(grammar_tables, InsertionStringsMatchTheirCosts) {
  for (const Named& n : kGrammars) {
    SCOPED_TRACE(n.name);
    const GrammarTables& g = *n.g;
    const Decoded d = decode(g);
    EXPECT_EQ(g.instbl[0], 0);
    EXPECT_EQ(g.insndx[0], 0);
    for (int a = 1; a < d.N; ++a) {
      const int16_t* s = g.instbl + g.insndx[a];
      ASSERT_LT(g.insndx[a], g.n_instbl);
      ASSERT_LE(g.insndx[a] + s[0], g.n_instbl - 1);
      int sum = 0;
      for (int i = 1; i <= s[0]; ++i) {
        ASSERT_GE(s[i], 1);
        ASSERT_LE(s[i], d.T);
        sum += g.inscost[s[i] - 1];
      }
      EXPECT_EQ(g.inscost[d.T + a], std::min(sum, 127)) << "nonterminal " << a;
      EXPECT_EQ(s[0] == 0, d.nullable[a]) << "nonterminal " << a;
      // The string begins a production of a: its first terminal is predicted.
      if (s[0] > 0) {
        EXPECT_GT(predict(g, a, s[1]), 0) << "nonterminal " << a;
      }
    }
  }
}

TEST(grammar_tables, ActionsUseTheHostsRoutines) {
  for (const Named& n : kGrammars) {
    SCOPED_TRACE(n.name);
    const GrammarTables& g = *n.g;
    const Decoded d = decode(g);
    int most = 0, actions = 0;
    for (const auto& r : d.rhs)
      for (int c : r) actions = std::max(actions, -c);
    for (int a = 0; a < actions; ++a) {
      most = std::max(most, static_cast<int>(g.actmap[a]));
      EXPECT_GE(g.actmap[a], 1);
      if (g.argndx[a] >= 0) {
        EXPECT_GE(g.argtbl[g.argndx[a]], 1);
      }
    }
    EXPECT_EQ(most, n.highest_routine);
  }
}

// The actions of the productions in which keyword `word` appears.
std::set<std::string> actions_after(const GrammarTables& g, const std::string& word) {
  const Decoded d = decode(g);
  int code = 0;
  for (int t = 20; t < d.T; ++t)
    if (terminal_text(g, t) == word) code = t;
  std::set<std::string> out;
  if (code == 0) return out;
  // A keyword that is one alternative of an alias nonterminal (CLASS$ or
  // CLASSES) takes the actions of the productions using that nonterminal.
  std::set<int> targets{code};
  for (size_t p = 0; p < d.rhs.size(); ++p)
    if (d.rhs[p].size() == 1 && d.rhs[p][0] == code) targets.insert(d.T + 1 + d.lhs[p]);
  for (const auto& r : d.rhs) {
    if (std::none_of(r.begin(), r.end(), [&](int c) { return targets.count(c) > 0; })) continue;
    for (int c : r) {
      if (c >= 0) continue;
      int a = -c - 1;
      std::string s = "@" + std::to_string(g.actmap[a]);
      if (g.argndx[a] >= 0) {
        const int16_t* args = g.argtbl + g.argndx[a];
        s += "(";
        for (int i = 1; i <= args[0]; ++i) s += (i > 1 ? "," : "") + std::to_string(args[i]);
        s += ")";
      }
      out.insert(s);
    }
  }
  return out;
}

TEST(grammar_tables, KeywordsCarryTheirFlagsAndSlots) {
  struct Case {
    int grammar;            // 0 LMF, 1 JOVRA
    const char* keyword;
    const char* action;     // an action of a production holding the keyword; "" = keyword absent
  } const cases[] = {
      {0, "NAMELEN", "@20(20,200)"}, {0, "NAMELEN", "@6(16,1)"},   {1, "NAMELEN", "@6(16,1)"},
      {0, "LMF$", "@1"},         {0, "JOVRA$", "@5(1)"},       {1, "JOVRA$", "@5(1)"},
      {0, "OUTSTAT", "@17(12,2,1)"}, {0, "DATA", "@17(11,1,1)"},   {0, "ALPHA", "@6(13)"},
      {0, "MULTIPASS", "@5(3)"},     {0, "NOPRINT", "@5(5)"},      {0, "DEBUG$", "@5(2)"},
      {0, "CLASS$", "@8(2,3)"},      {0, "FREQUENCY", "@8(5,1)"},  {0, "WEIGHTS$", "@8(6,1)"},
      {0, "ABSORB", "@8(9,3)"},      {0, "ID", "@8(7,3)"},         {0, "NOTSORTED", "@29(2)"},
      {0, "MODEL", "@3(5)"},         {0, "E3", "@5(6)"},           {0, "SS2", "@5(9)"},
      {0, "CLPARM", "@5(22)"},       {0, "ZETA", "@6(3)"},         {0, "EPSILON$", "@6(2)"},
      {0, "CONTRAST", "@3(10)"},     {0, "ESTIMATE", "@3(6)"},     {0, "DIVISOR", "@6(4)"},
      {0, "TEST", "@3(4)"},          {0, "LSMEAN$", "@3(22)"},     {0, "MEAN", "@3(14)"},
      {0, "WELCH", "@5(28)"},        {0, "KRATIO", "@20(2)"},      {0, "HOVOUT$", "@17(12,2,1,1)"},
      {0, "OB$", "@5(31)"},          {0, "SQUARE", "@24(14,2)"},   {0, "EXACT", "@5(37)"},
      {0, "BYSEED$", "@5(15)"},      {0, "CSIZE$", "@6(22,2)"},      {0, "CONTROLU", "@24(7,-3)"},
      {0, "TUKEY", "@5(16)"},        {0, "TUKEY", "@24(10,-7)"},   {0, "SLICE", "@8(21,15)"},
      {0, "MANOVA", "@3(8)"},        {0, "_ALL_", "@5(5)"},        {0, "MNAME", "@8(7,9)"},
      {0, "REPEATED", "@3(9)"},      {0, "HELMERT", "@31(5,3)"},   {0, "UONLY$", "@5(7)"},
      {0, "RANDOM", "@3(2)"},        {0, "CONTEST$", "@5(3)"},     {0, "OUTPUT", "@3(6)"},
      {0, "COVRATIO", "@31(3,15)"},  {0, "L95", "@5(1)"},          {0, "OUT", "@17(1,2,1)"},
      {1, "NOUNI", "@5(19)"},        {1, "INT$", "@5(20)"},        {1, "PERITZF", "@5(21)"},
      {1, "HOVOUT", "@17(12,2,1,1)"},  {1, "REPEATED", "@3(9)"},     {1, "MANOVA", "@3(8)"},
      {1, "CONTRAST", "@31(5,2)"},  // only as a REPEATED transformation
      {1, "ESTIMATE", ""},           {1, "LSMEANS", ""},           {1, "OUTPUT", ""},
      {1, "RANDOM", ""},             {1, "WEIGHT", ""},            {1, "ID", ""},
      {1, "HTYPE", ""},              {1, "ETYPE", ""},             {1, "PERITZF$", ""},
      {1, "SOLUTION", ""},           {1, "ALPHA", "@6(1)"},  // MEANS ALPHA=, not PROC's slot 13
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kGrammars[c.grammar].name) + " " + c.keyword);
    std::set<std::string> found = actions_after(*kGrammars[c.grammar].g, c.keyword);
    if (*c.action == 0) {
      EXPECT_TRUE(found.empty());
    } else {
      EXPECT_TRUE(found.count(c.action)) << "actions: " << ::testing::PrintToString(found);
    }
  }
  EXPECT_FALSE(actions_after(*kGrammars[1].g, "ALPHA").count("@6(13)"));
}

class grammar_builders : public qor::test::HostTest {};

TEST_F(grammar_builders, ReturnWritableCopiesOfTheTemplates) {
  GrammarTables* a = lmfg();
  GrammarTables* b = lmfg();
  GrammarTables* j = lmfang();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(j, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::memcmp(a, &qor::grammar::lmf_tables, sizeof(GrammarTables)), 0);
  EXPECT_EQ(std::memcmp(j, &qor::grammar::jovra_tables, sizeof(GrammarTables)), 0);
  EXPECT_EQ(a->prslst, qor::grammar::lmf_tables.prslst);
  EXPECT_NE(a->n_terminals, j->n_terminals);
}

}  // namespace
