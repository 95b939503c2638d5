// The parse driver: words of the grammar record it fills or keeps, and the
// trace flags it derives from the module context's DEBUG switches.
#include "classlib/xsparse.h"

#include "frame/services.h"
#include "lmf/lmfg.h"
#include "tests/host/parse_fixture.h"

namespace {

using qor::test::ParseTest;

// The gates are stored as bare addresses with no argument for test state, so the counts live at
// file scope and the test zeroes them before it parses.
int g_tokens = 0;
int g_semantics = 0;
int CountingToken(void* parse) {
  ++g_tokens;
  return xttk(parse);
}
int CountingSemantic(void* parse, int routine, const int16_t* args, int nargs) {
  ++g_semantics;
  return xsem(parse, routine, args, nargs);
}

class Xsparse : public ParseTest {};

TEST_F(Xsparse, FillsZeroWordsWithTheHostRoutines) {
  GrammarTables* g = lmfg();
  EXPECT_EQ(Parse(g, "LMF DATA=cls; MODEL y1 = x;"), 0);
  EXPECT_EQ(g->token_gate, reinterpret_cast<void*>(&xttk));
  EXPECT_EQ(g->semantic_gate, reinterpret_cast<void*>(&xsem));
  EXPECT_EQ(g->trace, xtanch());
  ASSERT_NE(Find("MODEL"), nullptr);
}

// Both stubs count and then forward to the host routine, so the parse still succeeds while the
// counts show that calls really went through the preset words.
TEST_F(Xsparse, KeepsWordsAlreadySetAndParsesThroughThem) {
  GrammarTables* g = lmfg();
  // Only the address matters here: it differs from what xtanch() returns, so an overwritten trace
  // word would show.
  int anchor = 0;
  g->token_gate = reinterpret_cast<void*>(&CountingToken);
  g->semantic_gate = reinterpret_cast<void*>(&CountingSemantic);
  g->trace = &anchor;
  g_tokens = g_semantics = 0;
  EXPECT_EQ(Parse(g, "LMF DATA=cls; MODEL y1 = x;"), 0);
  EXPECT_EQ(g->token_gate, reinterpret_cast<void*>(&CountingToken));
  EXPECT_EQ(g->semantic_gate, reinterpret_cast<void*>(&CountingSemantic));
  EXPECT_EQ(g->trace, &anchor);
  // LMF, DATA, =, cls and ; make five, then MODEL, y1, =, x and ; make ten.
  EXPECT_EQ(g_tokens, 10);  // every token read but the end marker
  EXPECT_GE(g_semantics, 8);
  EXPECT_EQ(Ints(Find("MODEL")->slots[4]), std::vector<int>{1});
}

TEST_F(Xsparse, TraceFlagsFollowTheDebugSwitches) {
  struct Case {
    uint8_t syn, sem;
    // The two mixed cases show that each switch drives its own flag and does not turn on the
    // other.
    bool want_syn, want_sem;
  } const cases[] = {{1, 1, true, true}, {0, 0, false, false}, {1, 0, true, false}, {0, 1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.syn) + std::to_string(c.sem));
    // The log and the context start afresh for each case; otherwise trace lines left by {1, 1}
    // would satisfy the search in {0, 0}.
    report_.log.clear();
    context_ = ModuleContext{};
    context_.debug_syn = c.syn;
    context_.debug_sem = c.sem;
    Parse(lmfg(), "LMF DATA=cls;");
    bool syn = false, sem = false;
    for (const std::string& l : LogLines()) {
      syn |= l.rfind("SYN: ", 0) == 0;
      sem |= l.rfind("SEM: ", 0) == 0;
    }
    EXPECT_EQ(syn, c.want_syn);
    EXPECT_EQ(sem, c.want_sem);
  }
}

}  // namespace
