// Splitting a program into statements and steps.
#include "host/program.h"

#include <gtest/gtest.h>

namespace {

using qor::host::group_steps;
using qor::host::ProgramError;
using qor::host::split_program;
using qor::host::StepKind;

std::string Keywords(const std::vector<qor::host::SourceStatement>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s.keyword;
  return out;
}

TEST(SplitProgram, StatementsCommentsQuotesAndDataLines) {
  const struct {
    const char* program;
    const char* keywords;
    int error;  // message number, 0 for none
    int error_line;
  } cases[] = {
      {"data a; input x; run;", "DATA INPUT RUN", 0, 0},
      {"/* a; b; */ proc lmf; model y = a*b; run;", "PROC MODEL RUN", 0, 0},
      {"* star comment; title 'x;y'; run;", "TITLE RUN", 0, 0},
      {"title \"it\"\"s; fine\";", "TITLE", 0, 0},
      {"data a;\r\ninput x @@;\r\ncards;\r\n1 2\r\n ;\r\nrun;", "DATA INPUT CARDS RUN", 0, 0},
      {"data a; input x;\ndatalines;\n1\n2\n", "DATA INPUT", 42, 2},
      {"proc lmf;\nmodel y = x /* open", "PROC", 32, 2},
      {"title 'open;\n", "", 33, 1},
      {"run;\nquit", "RUN", 31, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramError err;
    const auto st = split_program(c.program, &err);
    EXPECT_EQ(Keywords(st), c.keywords);
    EXPECT_EQ(err.number, c.error);
    EXPECT_EQ(err.line, c.error_line);
  }
}

TEST(SplitProgram, DataLinesAreKeptAsWritten) {
  ProgramError err;
  const auto st = split_program("data a; input s $ x;\ndatalines;\nab; 1\n  cd 2\n;\n", &err);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(err.number, 0);
  EXPECT_EQ(st[2].data, (std::vector<std::string>{"ab; 1", "  cd 2"}));
  EXPECT_EQ(st[2].data_line, 3);
}

TEST(GroupSteps, StepBoundaries) {
  ProgramError err;
  auto st = split_program(
      "options probsig=1; data a; input x; datalines;\n1\n;\nrun;\n"
      "proc lmf data=a; model x=; run; model x=; run; quit;\n"
      "proc jovra; run;\nproc kurv; title 'k';\ndata b; input y; run; bogus;",
      &err);
  const auto steps = group_steps(std::move(st), err);
  ASSERT_EQ(steps.size(), 8u);
  // TITLE is global: taken (and set aside) before the step it stands in.
  const struct {
    StepKind kind;
    const char* name;
    size_t statements;
    bool ended;
  } want[] = {
      {StepKind::kOptions, "OPTIONS", 1, true}, {StepKind::kData, "DATA", 3, true},
      {StepKind::kProc, "LMF", 6, true},        {StepKind::kProc, "JOVRA", 2, true},
      {StepKind::kOther, "TITLE", 1, true},     {StepKind::kProc, "KURV", 1, false},
      {StepKind::kData, "DATA", 3, true},       {StepKind::kOther, "BOGUS", 1, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].kind, want[i].kind);
    EXPECT_EQ(steps[i].name, want[i].name);
    EXPECT_EQ(steps[i].statements.size(), want[i].statements);
    EXPECT_EQ(steps[i].ended, want[i].ended);
  }
}

// RUN ends the step of a procedure without RUN groups, a statement after
// it being a step of its own; a statement word followed by '=' is an
// assignment; an OPTIONS statement inside a step becomes a step before it;
// RUN CANCEL cancels a step, or a RUN group of a procedure with RUN groups,
// whose statements leave the step.
TEST(GroupSteps, RunCancelOptionsAndAssignments) {
  ProgramError err;
  auto st = split_program(
      "proc kurv; data = b*x; model y = data; run; output out=o;\n"
      "proc lmf; model y = x; run; options probsig=1; model y = z; run cancel; quit;\n"
      "data a; infile 'f'; input x; run cancel;\n"
      "proc lmf; model y = x; run cancel; quit;\n",
      &err);
  const auto steps = group_steps(std::move(st), err);
  ASSERT_EQ(steps.size(), 6u);
  const struct {
    StepKind kind;
    const char* name;
    size_t statements;
    bool cancelled;
    size_t cancels;
  } want[] = {
      {StepKind::kProc, "KURV", 4, false, 0},   {StepKind::kOther, "OUTPUT", 1, false, 0},
      {StepKind::kOptions, "OPTIONS", 1, false, 0}, {StepKind::kProc, "LMF", 4, false, 1},
      {StepKind::kData, "DATA", 4, true, 1},    {StepKind::kProc, "LMF", 2, true, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].kind, want[i].kind);
    EXPECT_EQ(steps[i].name, want[i].name);
    EXPECT_EQ(steps[i].statements.size(), want[i].statements);
    EXPECT_EQ(steps[i].cancelled, want[i].cancelled);
    EXPECT_EQ(steps[i].cancels.size(), want[i].cancels);
  }
  EXPECT_EQ(steps[2].inside, "LMF");
}

}  // namespace
