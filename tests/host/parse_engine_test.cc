// The host parser's engine through xsparse with the LMF and JOVRA grammars:
// effect expansion and the effect records, variable-list forms, least-cost
// repair with numbered messages, refused statements, the statement hooks and
// their moments with the take-back, and the SYN and SEM traces.
#include <string>
#include <vector>

#include "frame/services.h"
#include "lmf/lmfg.h"
#include "classlib/zefprsi.h"
#include "tests/host/parse_fixture.h"

namespace {

using qor::test::ParseTest;

class ParseEngine : public ParseTest {};

std::vector<int> Values(const int16_t* p, int n) { return std::vector<int>(p, p + n); }

TEST_F(ParseEngine, EffectsExpandIntoRecordsAndTheModelChain) {
  EffectListHeader* header = zefprsi(20, 1);
  ASSERT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a b c; MODEL y1 = a*b c(a) a|b|c@2 x*a x(a b);"), 0);
  ParsedStatement* m = Find("MODEL");
  ASSERT_NE(m, nullptr);
  const std::vector<std::string> want{"a*b", "c(a)", "a", "b", "a*b", "c", "a*c", "b*c", "x*a", "x(a*b)"};
  EXPECT_EQ(Effects(m->slots[5]), want);
  // The same effects, in order, form the header's chain.
  std::vector<std::string> chain;
  for (ParsedEffect* e = header->head; e != nullptr; e = e->next) chain.push_back(e->name_text);
  EXPECT_EQ(chain, want);
  EXPECT_EQ(header->tail, &(*reinterpret_cast<ParsedEffect* const*>(
                              static_cast<char*>(m->slots[5].list) + sizeof(void*) * 9))->next);
  // Indices: classification variables into the CLASS list (a 0, b 1, c 2),
  // continuous ones into list 1 of the procedure statement (x 0).
  auto* const* effects = static_cast<ParsedEffect* const*>(m->slots[5].list);
  const ParsedEffect* c_in_a = effects[1];
  EXPECT_EQ(c_in_a->cont_count, 0);
  EXPECT_EQ(Values(c_in_a->crossed_list, c_in_a->crossed_count), (std::vector<int>{2}));
  EXPECT_EQ(Values(c_in_a->nested_list, c_in_a->nested_count), (std::vector<int>{0}));
  const ParsedEffect* x_by_a = effects[8];
  EXPECT_EQ(Values(x_by_a->var_list, x_by_a->cont_count), (std::vector<int>{0}));
  EXPECT_EQ(Values(x_by_a->crossed_list, x_by_a->crossed_count), (std::vector<int>{0}));
  const ParsedEffect* x_in_ab = effects[9];
  EXPECT_EQ(x_in_ab->cont_count, 1);
  EXPECT_EQ(Values(x_in_ab->nested_list, x_in_ab->nested_count), (std::vector<int>{0, 1}));
  EXPECT_EQ(x_in_ab->name_length, 6);
  EXPECT_EQ(Ints(Head()->slots[1]), (std::vector<int>{4}));
}

TEST_F(ParseEngine, EffectNamesKeepTheNameLimitAndRefuseBadNesting) {
  zefprsi(3, 1);
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a b; MODEL y1 = a*b*a b(x) name;"),
            qor::host::kParseStatementError);
  EXPECT_EQ(Effects(Find("MODEL")->slots[5]), (std::vector<std::string>{"a*b"}));
  // x is not a CLASS variable; name is a character variable outside CLASS.
  EXPECT_EQ(Messages(), (std::vector<int>{12, 6}));
}

TEST_F(ParseEngine, VariableListFormsExpand) {
  struct Case {
    const char* list;
    std::vector<int> numbers;
  } const cases[] = {
      {"y1-y3", {1, 2, 3}},
      {"x--b", {4, 5, 6}},
      {"b--x", {4, 5, 6}},
      {"_NUMERIC_", {1, 2, 3, 4, 7, 9}},
      {"a-NUMERIC-w", {7, 9}},
      {"a-CHARACTER-c", {5, 6, 8}},
      {"a-CHAR-name", {5, 6, 8, 10}},
      {"n:", {10}},
      {"Y:", {1, 2, 3}},
      {"_CHARACTER_ _CHAR_", {5, 6, 8, 10, 5, 6, 8, 10}},
      {"_ALL_", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"W Name", {9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    context_ = ModuleContext{};
    EXPECT_EQ(Parse(lmfg(), std::string("LMF DATA=cls; ID ") + c.list + ";"), 0);
    EXPECT_EQ(Ints(Head()->slots[7]), c.numbers);
  }
}

TEST_F(ParseEngine, VariableErrorsAreNamedAndUnboundNamesNumbered) {
  struct Case {
    const char* program;
    std::vector<int> messages;
  } const cases[] = {
      {"LMF DATA=cls; ID q;", {5}},
      {"LMF DATA=cls; ID y2-y5;", {5, 5}},
      {"LMF DATA=cls; ID y3-y1;", {15}},
      {"LMF DATA=cls; MODEL a = x;", {6}},      // dependents are numeric
      {"LMF DATA=nosuch; ID x;", {7}},
      {"LMF; ID q;", {5}},                       // names of the default data set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    context_ = ModuleContext{};
    EXPECT_EQ(Parse(lmfg(), c.program), qor::host::kParseStatementError);
    EXPECT_EQ(Messages(), c.messages);
  }
  // Without DATA= the data set created last (CLS) names the variables, as
  // if the statement had named it.
  for (const char* program : {"LMF DATA=cls; CLASS b a; MODEL y2 y1 = a b*a; ID x--b;",
                              "LMF; CLASS b a; MODEL y2 y1 = a b*a; ID x--b;"}) {
    SCOPED_TRACE(program);
    context_ = ModuleContext{};
    EXPECT_EQ(Parse(lmfg(), program), 0);
    EXPECT_EQ(Head()->slots[11].kind, kSlotDataSet);
    EXPECT_EQ(Ints(Head()->slots[2]), (std::vector<int>{6, 5}));
    EXPECT_EQ(Ints(Find("MODEL")->slots[4]), (std::vector<int>{2, 1}));
    EXPECT_EQ(Effects(Find("MODEL")->slots[5]), (std::vector<std::string>{"a", "b*a"}));
    EXPECT_EQ(Ints(Head()->slots[7]), (std::vector<int>{4, 5, 6}));
  }
}

TEST_F(ParseEngine, RepairsAtLeastCostAndNamesThePlace) {
  // "=" missing: inserting it (cost 10) is cheaper than deleting "/" and SOLUTION.
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a;\nMODEL y1 / SOLUTION;"), qor::host::kParseStatementError);
  ASSERT_EQ(parser().diagnostics().size(), 1u);
  const auto& inserted = parser().diagnostics()[0];
  EXPECT_EQ(inserted.number, 2);
  EXPECT_EQ(inserted.line, 2);
  EXPECT_EQ(inserted.column, 10);
  EXPECT_EQ(inserted.detail, "/ \"=\"");
  ParsedStatement* m = Find("MODEL");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(stmt_flag(m, 13));
  EXPECT_EQ(context_.parse_code, qor::host::kParseStatementError);

  // An unknown option is deleted (a name costs 50; nothing can be inserted)
  // and named as an option the statement does not know.
  context_ = ModuleContext{};
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a; MODEL y1 = a / SOLUTON CLM;"), qor::host::kParseStatementError);
  ASSERT_EQ(parser().diagnostics().size(), 1u);
  EXPECT_EQ(parser().diagnostics()[0].number, 16);
  EXPECT_EQ(parser().diagnostics()[0].detail, "SOLUTON MODEL");
  EXPECT_EQ(parser().diagnostics()[0].column, 39);
  EXPECT_TRUE(stmt_flag(Find("MODEL"), 15));
  // The log has the numbered message with its place.
  bool logged = false;
  for (const auto& e : report_.log)
    logged |= e.set == 101 && e.number == 16 && e.text.find("column 39") != std::string::npos;
  EXPECT_TRUE(logged);

  // The text ends inside a statement: the end is completed by insertion.
  context_ = ModuleContext{};
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a; MODEL y1 = a"), qor::host::kParseStatementError);
  EXPECT_EQ(Messages(), std::vector<int>{2});
  EXPECT_EQ(Effects(Find("MODEL")->slots[5]), std::vector<std::string>{"a"});
}

// Repairs make progress and name each mistake once: a run of stray tokens
// gives one message, not one per token (nor an endless series at one place);
// an option the statement does not know is named as such rather than
// repaired into the value of another option; a data-set name written as a
// path gets one message for the whole path.
TEST_F(ParseEngine, EachMistakeGetsOneMessage) {
  const std::string nested = std::string(200, '(') + "1 -1" + std::string(200, ')');
  const std::string stray(3000, ')');
  struct Case {
    std::string program;
    std::vector<int> messages;
    std::string first_detail;  // of the first message
  } const cases[] = {
      {"LMF DATA=cls; CLASS a; MODEL y1 = a; CONTRAST 'c' a 1 -1 ));", {2}, ") a name \"(\" a name"},
      {"LMF DATA=cls; CLASS a; MODEL y1 y2 = a; MANOVA H=a M=" + nested + ";", {2, 2}, "( an integer \")\" \"M\" \"=\""},
      {"LMF DATA=cls; CLASS a; MODEL y1 = a " + stray + ";", {3}, std::string(57, ')') + "..."},
      {"LMF DATA=cls BOGUS=3; CLASS a; MODEL y1 = a;", {16}, "BOGUS PROC LMF"},
      {"LMF DATA=cls bogus=-3 NOPRINT; CLASS a;", {16}, "bogus PROC LMF"},
      {"LMF DATA=cls BOGUS=(1 2) bogus2; CLASS a;", {16, 16}, "BOGUS PROC LMF"},
      {"LMF DATA=cls; CLASS a; MODEL y1 = a / SOLUTION bogus;", {16}, "bogus MODEL"},
      {"LMF DATA=/tmp/x/cls.csv; CLASS a;", {8}, "/tmp/x/cls.csv"},
      {"LMF DATA=../cls; CLASS a;", {8}, "../cls"},
      {"LMF DATA=cls OUTSTAT=dir/sub/o.csv; CLASS a;", {8}, "dir/sub/o.csv"},
      {"LMF DATA=work/cls.csv; CLASS a;", {8}, "work/cls.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.substr(0, 80));
    context_ = ModuleContext{};
    EXPECT_EQ(Parse(lmfg(), c.program), qor::host::kParseStatementError);
    EXPECT_EQ(Messages(), c.messages);
    if (!parser().diagnostics().empty()) {
      EXPECT_EQ(parser().diagnostics()[0].detail, c.first_detail);
    }
  }
  // After an unknown option the procedure statement still holds DATA=, so
  // the variables are known to the statements that follow.
  context_ = ModuleContext{};
  Parse(lmfg(), "LMF BOGUS=3 DATA=cls; CLASS a; MODEL y1 = a;");
  EXPECT_EQ(Messages(), std::vector<int>{16});
  EXPECT_EQ(Ints(Find("MODEL")->slots[4]), std::vector<int>{1});
}

// A list holds at most 32767 entries (a 16-bit count): a longer one is
// cut there with one message, and bars that would expand beyond it are
// refused before the effects are built.
TEST_F(ParseEngine, ListsAreBoundedWithAMessage) {
  std::string many;
  for (int i = 0; i < 33000; ++i) many += i % 2 ? "x " : "z ";
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; MODEL y1 = " + many + ";"), qor::host::kParseStatementError);
  EXPECT_EQ(Messages(), std::vector<int>{17});
  EXPECT_EQ(slot_count(Find("MODEL")->slots[5]), 32767);

  context_ = ModuleContext{};
  zefprsi(20, 1);
  std::string bars = "a";
  for (int i = 0; i < 16; ++i) bars += "|a";
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a; MODEL y1 = " + bars + ";"), qor::host::kParseStatementError);
  EXPECT_EQ(Messages(), std::vector<int>{12});
  // With "@" the expansion stops at the limit and stays small.
  context_ = ModuleContext{};
  zefprsi(20, 1);
  bars = "a";
  for (int i = 0; i < 40; ++i) bars += "|x";
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls; CLASS a; MODEL y1 = " + bars + "@1;"), 0);
  EXPECT_EQ(slot_count(Find("MODEL")->slots[5]), 41);
}

TEST_F(ParseEngine, JovraRefusesStatementsOutsideItsGrammar) {
  const char* refused[] = {"CONTRAST 'c' a 1 -1;", "ESTIMATE 'e' a 1;", "LSMEANS a;", "OUTPUT P=p;",
                           "RANDOM a;", "WEIGHT w;", "ID x;"};
  for (const char* stmt : refused) {
    SCOPED_TRACE(stmt);
    context_ = ModuleContext{};
    EXPECT_EQ(Parse(lmfang(), std::string("JOVRA DATA=cls; CLASS a; ") + stmt + " MODEL y1 = a;"),
              qor::host::kParseRefused);
    EXPECT_EQ(Messages(), std::vector<int>{1});
    // The refused statement has no record; the next one is read normally.
    ASSERT_NE(Head()->next, nullptr);
    EXPECT_EQ(std::string(Head()->next->keyword, 5), "MODEL");
    EXPECT_EQ(Head()->next->next, nullptr);
  }
}

// Hooks that record their moments.
std::vector<std::string> g_events;
ModuleContext* g_context = nullptr;
bool g_take_back = false;
int BeginHook() {
  auto* token = static_cast<TokenRecord*>(xttkcur(xtanch()));
  g_events.push_back(std::string("begin ") + token->text);
  return std::string(token->text) == "MEANS" ? 1 : 0;
}
int AfterHook() {
  g_events.push_back("after " + std::to_string(g_context->parse_code));
  if (g_take_back && g_context->parse_code != 0) {
    zstmtfr(g_context, g_context->cur_stmt);
    g_context->parse_code = 0;
  }
  return 0;
}
int RunHook() { return g_events.push_back("run"), 0; }
int QuitHook() { return g_events.push_back("quit"), 0; }
int TakeBackHook() { return g_events.push_back("take back " + std::to_string(g_context->parse_code)), 0; }

class ParseHooks : public ParseTest {
 protected:
  ParseHooks() {
    g_events.clear();
    g_context = &context_;
    g_take_back = false;
    hooks_.statement_begins = BeginHook;
    hooks_.after_statement = AfterHook;
    hooks_.run = RunHook;
    hooks_.quit = QuitHook;
    hooks_.take_back_first = TakeBackHook;
    hooks_.take_back_second = TakeBackHook;
  }
  StatementHooks hooks_{};
};

TEST_F(ParseHooks, MomentsInOrderWithRefusalAndQuit) {
  Parse(lmfg(), "LMF DATA=cls; CLASS a; MODEL y1 = a; RUN; MEANS a; LSMEANS a; QUIT; CLASS b;", &hooks_);
  const std::vector<std::string> want{"begin LMF",   "after 0",  "begin CLASS",       "after 0",
                                      "begin MODEL", "after 0",  "run",               "begin MEANS",
                                      "take back 3000", "begin LSMEANS", "after 3000", "quit"};
  EXPECT_EQ(g_events, want);
  EXPECT_EQ(Find("MEANS"), nullptr);
  ASSERT_NE(Find("LSMEANS"), nullptr);
  EXPECT_EQ(Ints(Head()->slots[2]), std::vector<int>{5});  // nothing after QUIT is read
}

TEST_F(ParseHooks, FailedStatementIsTakenBack) {
  g_take_back = true;
  Parse(lmfg(), "LMF DATA=cls; CLASS a; MODEL y1 = a; LSMEANS a / BOGUS; LSMEANS a / PDIFF;", &hooks_);
  EXPECT_EQ(context_.parse_code, 0);
  ParsedStatement* model = Find("MODEL");
  ASSERT_NE(model, nullptr);
  ASSERT_NE(model->next, nullptr);
  EXPECT_TRUE(stmt_flag(model->next, 3));  // only the second LSMEANS is left
  EXPECT_EQ(model->next->next, nullptr);
  EXPECT_EQ(context_.cur_stmt, model->next);
  // The end of the text inside a statement is a moment of its own.
  g_events.clear();
  context_ = ModuleContext{};
  g_take_back = false;
  Parse(lmfg(), "LMF DATA=cls; MODEL y1 = x", &hooks_);
  const std::vector<std::string> want{"begin LMF", "after 0", "begin MODEL", "take back 1008", "after 1008", "quit"};
  EXPECT_EQ(g_events, want);
}

TEST_F(ParseEngine, DebugSwitchesTraceTheParse) {
  context_.debug_syn = 1;
  context_.debug_sem = 1;
  Parse(lmfg(), "LMF DATA=cls; MODEL y1 = x;");
  int syn = 0, sem = 0;
  bool model_action = false;
  for (const std::string& l : LogLines()) {
    syn += l.rfind("SYN: ", 0) == 0;
    sem += l.rfind("SEM: ", 0) == 0;
    model_action |= l == "SEM: routine 3(5)";
  }
  EXPECT_GT(syn, 10);
  EXPECT_GT(sem, 5);
  EXPECT_TRUE(model_action);
  report_.log.clear();
  context_ = ModuleContext{};
  Parse(lmfg(), "LMF DATA=cls; MODEL y1 = x;");
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

}  // namespace
