// cmppars: a step's procedure statements go to the procedure's grammar and
// its programming statements to the compiler, both keeping their lines.
#include <string>

#include "frame/services.h"
#include "host/cmpcore.h"
#include "lmf/lmfg.h"
#include "tests/host/parse_fixture.h"

namespace qor::test {
namespace {

using Pars = ParseTest;

TEST_F(Pars, ProcedureAndProgrammingStatementsAreSeparated) {
  qor::host::set_parse_input(
      "LMF DATA=cls; CLASS a;\n"
      "z = x * 2;\n"
      "if z > 1 then do; w2 = z; end;\n"
      "MODEL y1 = a;\n");
  void* program = nullptr;
  int32_t errors = 0, warnings = 0, status = 0;
  CmpInitBlock block{&errors, &warnings, &status, nullptr, nullptr};
  ASSERT_EQ(cmpinit(&block, &program), 0);
  static_cast<host::cmp::Compiler*>(program)->log_messages = false;
  int32_t counters[10] = {};
  StatementHooks none{};
  EXPECT_EQ(cmppars(lmfg(), &context_, 0, &none, nullptr, nullptr, counters, 1, &program), 0);
  EXPECT_EQ(counters[6], 4);  // z =, IF, W2 = inside the group, END
  EXPECT_NE(Find("MODEL"), nullptr);
  EXPECT_NE(cmpsyms("z", 1, &program), nullptr);
  EXPECT_NE(cmpsyms("w2", 2, &program), nullptr);
  EXPECT_EQ(cmpsyms("CLASS", 5, &program), nullptr);
  EXPECT_EQ(errors, 0);
}

TEST_F(Pars, AProgrammingErrorKeepsItsLineAndFailsTheParse) {
  qor::host::set_parse_input("LMF DATA=cls; CLASS a;\nMODEL y1 = a;\n\nz = (x + 1;\n");
  void* program = nullptr;
  int32_t errors = 0, warnings = 0, status = 0;
  CmpInitBlock block{&errors, &warnings, &status, nullptr, nullptr};
  ASSERT_EQ(cmpinit(&block, &program), 0);
  auto* c = static_cast<host::cmp::Compiler*>(program);
  c->log_messages = false;
  int32_t counters[10] = {};
  StatementHooks none{};
  EXPECT_EQ(cmppars(lmfg(), &context_, 0, &none, nullptr, nullptr, counters, 1, &program),
            qor::host::kParseStatementError);
  EXPECT_EQ(errors, 1);
  ASSERT_FALSE(c->diagnostics().empty());
  EXPECT_EQ(c->diagnostics()[0].number, 1);
  EXPECT_EQ(c->diagnostics()[0].line, 4);
  EXPECT_NE(Find("MODEL"), nullptr);
}

}  // namespace
}  // namespace qor::test
