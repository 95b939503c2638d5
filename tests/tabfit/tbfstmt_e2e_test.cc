// The statement checks and RUN groups of TABFIT, run through qor: refused
// statements and their messages, statements that replace earlier ones, and
// what a RUN group after a failed statement runs.
#include <filesystem>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

const char* kData = R"(data d;
  input g $ a b x w @@;
  datalines;
p 1 1 1.5 4  p 1 2 1.5 3  p 2 1 1.5 6  p 2 2 1.5 2
q 1 1 2.5 2  q 1 2 2.5 5  q 2 1 2.5 3  q 2 2 2.5 4
;
run;
)";

class tbfstmt_e2e : public QorRun {
 protected:
  int RunTabfit(const std::string& statements) {
    return Run(std::string(kData) + "proc tabfit data=d;\n  weight w;\n" + statements + "\nquit;\n");
  }
};

TEST_F(tbfstmt_e2e, RefusedStatementsGetTheirMessages) {
  struct Case {
    const char* statements;
    int message;
    const char* text = nullptr;  // in the log, when given
  } const cases[] = {
      {"model a b = g;\nrun;", 5},                        // two response effects
      {"model a(g) = x;\nrun;", 6},                       // a nested response effect
      {"model a = g / nogls gls;\nrun;", 184},            // both methods refused
      {"model a = g / gls;\nrestrict b0 = 1;\nrun;", 176},  // parameters count from 1
      {"model a = g / gls;\nrestrict bx = 1;\nrun;", 175},  // not a number
      {"model a = g / gls;\nrestrict b2 = 1 b2 = 2;\nrun;", 177},
      {"response marginals;\nrun;", 4},                   // no MODEL statement
      {"model a = g / gls;\ndirect x;\nrun;", 67},        // DIRECT after the MODEL
      // LOGLIN on a variable that is no response; the keyword without padding
      {"model a*b = g / gls;\nloglin g;\nrun;", 63, "The LOGLIN statement names a variable"},
      {"model a*b*a = _response_ / ml;\nloglin a b;\nrun;", 237},  // a response variable twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_NE(RunTabfit(c.statements), 0);
    EXPECT_TRUE(Logged(232, c.message)) << Log();
    if (c.text != nullptr) {
      EXPECT_NE(Log().find(c.text), std::string::npos) << Log();
    }
    EXPECT_EQ(TableCount("Estimates"), 0);
  }
}

// A RUN group with a failed statement runs nothing (232/66, a warning); the
// statement is taken back and the next RUN runs the statements that were
// accepted. The step ends with the warnings code and keeps the OUT= and
// OUTEST= data sets of the RUN groups that ran, before the bad group or
// after it, whatever the INTERACTIVE option. A statement the procedure
// refuses (a RESTRICT whose parameter is not B and a number from 1 or gets
// two values, a LOGLIN on a variable the MODEL does not use) is refused the
// same way: with WARNINGs, ending only its RUN group.
TEST_F(tbfstmt_e2e, RunAfterAFailedStatementRunsTheAcceptedOnes) {
  EXPECT_EQ(RunTabfit("model a = g / gls;\nresponse marginals / nosuchoption;\nrun;\nrun;"), 4) << Log();
  EXPECT_TRUE(Logged(232, 66)) << Log();
  EXPECT_EQ(TableCount("Estimates"), 1) << Listing();
  const char* good = "response marginals out=o1 outest=e1;\nrun;\n";
  const char* later = "response logits out=o2;\nrun;\n";
  const struct {
    const char* statement;
    int message;  // of set 232, 0 for the parser's
  } bads[] = {{"response marginals / nosuchoption;", 0},
              {"restrict b0 = 1;", 176},
              {"restrict bx = 1;", 175},
              {"restrict b2 = 1 b2 = 2;", 177},
              {"loglin x;", 63}};
  for (const auto& b : bads)
    for (const char* interactive : {"", "options interactive=1;\n"})
      for (const bool bad_first : {false, true}) {
        SCOPED_TRACE(std::string(b.statement) + " " + interactive + (bad_first ? "bad group first" : "bad group second"));
        const std::string bad = std::string(b.statement) + "\nrun;\n";
        const std::string groups = bad_first ? bad + good + later : std::string(good) + bad + later;
        ASSERT_EQ(Run(std::string(interactive) + kData + "proc tabfit data=d;\n  weight w;\nmodel a = g / gls;\n" +
                      groups + "quit;\n"),
                  4)
            << Log();
        EXPECT_TRUE(Logged(232, 66)) << Log();
        if (b.message != 0) {
          EXPECT_TRUE(Logged(232, b.message)) << Log();
          EXPECT_TRUE(Logged(232, 64)) << Log();
        }
        for (const char* ds : {"o1.csv", "e1.csv", "o2.csv"}) EXPECT_FALSE(Work(ds).empty()) << ds;
      }
}

// Each RUN group's data sets are its own: a refusal in a later RUN group,
// by a statement check (a MODEL with NOGLS and GLS, a nested response) or
// by the analysis (a CONTRAST that does not fit the model, a response
// variable in the design, ML stopping at MAXITER=, a non-hierarchical
// LOGLIN under IPF, IPF of two populations, REPEATED levels that do not
// divide the functions, RESTRICT past the last parameter) or an unknown
// statement, ends that RUN group alone (with a WARNING saying so), writes
// none of its data sets, and keeps the OUT= and OUTEST= of the RUN group
// before it; the step ends with the warnings code. Each used to fail the
// step, losing every data set.
TEST_F(tbfstmt_e2e, ALaterRunGroupsRefusalKeepsTheEarlierDataSets) {
  const struct {
    const char* group;  // the second RUN group's statements
    int set, number;    // the refusal's message
  } cases[] = {
      {"contrast 'c' x 1;", 232, 46},
      {"contrast 'c' g 1, g 1, g 1;", 232, 44},
      {"contrast 'c' @2 g 1;", 232, 45},
      {"model a*b = g / gls;\nresponse marginals;\ncontrast 'c' @3 g 1;", 232, 47},
      {"model a = g / noint gls;\ncontrast 'c' intercept 1;", 232, 48},
      {"contrast 'c' intercept 1 1;", 232, 49},
      {"contrast 'c' all_parms 1 1 1;", 232, 50},
      {"contrast 'c' g 1 1;", 232, 51},
      {"model a = g a / gls;", 232, 11},
      {"model a*b = g / ml maxiter=1;\nresponse out=o2;", 232, 55},
      {"population g;\nmodel a*b = _response_ / ml=ipf;\nloglin a b;\nresponse out=o2;", 232, 219},
      {"model a*b = _response_ / gls;\nresponse marginals out=o2;\nrepeated t 3;", 232, 21},
      {"restrict b9 = 0;", 232, 174},
      {"model a = g / nogls gls;", 232, 184},
      {"model a(g) = x;", 232, 6},
      {"bogus;", 101, 1},
      // A refused MODEL leaves no MODEL in force, not even the one it
      // replaced, and the next RUN group says that (it used to say only
      // that none was in force); one whose set-up failed runs no CONTRAST
      // (a later CONTRAST used to be dropped without a word).
      {"model a = g / nogls gls;\nrun;\nresponse out=o2;", 232, 243},
      {"model a = g a / gls;\nrun;\ncontrast 'c' g 1;", 232, 244},
  };
  const std::string first = "model a = g / gls;\nresponse marginals out=o1 outest=e1;\nrun;\n";
  ASSERT_EQ(RunTabfit(first), 0) << Log();
  const std::string o1 = Work("o1.csv"), e1 = Work("e1.csv");
  ASSERT_FALSE(o1.empty() || e1.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    std::filesystem::remove_all(dir_ / "work");
    EXPECT_EQ(RunTabfit(first + c.group + "\nrun;"), 4) << Log();
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    EXPECT_TRUE(Logged(232, 241) || Logged(232, 66)) << Log();
    EXPECT_EQ(Work("o1.csv"), o1);
    EXPECT_EQ(Work("e1.csv"), e1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o2.csv"));
  }
  // The same under IPF: a non-hierarchical LOGLIN after a good one.
  EXPECT_EQ(RunTabfit("model a*b = _response_ / ml=ipf;\nloglin a b;\nresponse out=o1;\nrun;\nloglin a*b;\nrun;"), 4)
      << Log();
  EXPECT_TRUE(Logged(232, 220)) << Log();
  EXPECT_EQ(Csv("o1.csv").size(), 5u) << Log();
}

// A step that ran nothing never ends with the warnings code: a RUN group
// whose statement was refused (an option the statement does not know, a
// value out of range, a LOGLIN the MODEL cannot use) or that failed, with
// nothing run before or after it, ends the step with the refusal's own
// code. Several of these used to end with 4.
TEST_F(tbfstmt_e2e, AStepThatRanNothingEndsWithItsRefusalsCode) {
  const struct {
    const char* statements;
    int code;
  } cases[] = {
      {"model a = g b / oops;\nresponse out=o;\nrun;", 1008},
      {"model a = g / gls alpha=2;\nrun;", 1008},
      {"model a = g / gls alpha=-1;\nrun;", 1008},
      {"model a = g / ml maxiter=1e12;\nrun;", 1008},
      {"model a = g / gls;\nloglin x;", 2000},
      {"model a = g / gls;\nrestrict bx = 1;\nrun;", 3000},
      {"model a*b = g / ml maxiter=1;\nresponse out=o;\nrun;", 1012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    std::filesystem::remove_all(dir_ / "work");
    EXPECT_EQ(RunTabfit(c.statements), 255) << Log();
    EXPECT_EQ(Step()["exit"], c.code) << Log();
    EXPECT_EQ(TableCount("Estimates"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o.csv"));
    // No other RUN group produced anything to keep: none is spoken of.
    EXPECT_FALSE(Logged(232, 241)) << Log();
  }
}

// A statement that is none of TABFIT's, before the first MODEL: its RUN
// group runs nothing (232/66), and, as that message says, the statements
// accepted run at the next RUN. The MODEL after it used to be taken back
// without a word, and the next RUN found none (232/4).
TEST_F(tbfstmt_e2e, AStatementSkippedWholeLeavesTheOthersForTheNextRun) {
  EXPECT_EQ(RunTabfit("bogus;\nmodel a = g / gls;\nresponse marginals out=o;\nrun;\nrun;"), 4) << Log();
  EXPECT_TRUE(Logged(101, 1)) << Log();
  EXPECT_TRUE(Logged(232, 66)) << Log();
  EXPECT_FALSE(Logged(232, 4)) << Log();
  EXPECT_EQ(TableCount("Estimates"), 1) << Log();
  EXPECT_EQ(Csv("o.csv").size(), 3u) << Log();
}

// An option the PROC statement does not know fails the step with that one
// error: the valid statements after it, a MODEL of a character variable
// among them, draw none of their own.
TEST_F(tbfstmt_e2e, AnUnknownProcOptionIsTheOnlyError) {
  for (const char* proc : {"proc tabfit data=d bogus;", "proc tabfit bogus data=d;"}) {
    SCOPED_TRACE(proc);
    EXPECT_EQ(Run(std::string(kData) + proc + "\n  weight w;\n  model a = g / gls;\nrun;\nquit;\n"), 255);
    EXPECT_EQ(Step()["exit"], 1008) << Log();
    EXPECT_TRUE(Logged(101, 16)) << Log();
    int errors = 0;
    for (const auto& e : Step()["log"]) errors += e["class"] == "ERROR" && e["set"] == 101;
    EXPECT_EQ(errors, 1) << Log();
  }
}

// Levels whose formatted values are longer than 16 characters are shown by
// their first 16 with a note for each such variable: a correct run, ending
// with 0. Two values alike in those 16 characters are never taken for one
// level: the analysis is refused with an ERROR naming both (as POPULATION
// values here, as response values).
TEST_F(tbfstmt_e2e, LongFormattedValuesAreANote) {
  ASSERT_EQ(Run("data d;\n  length g $ 20 h $ 18;\n  input g $ h $ a w;\n  datalines;\n"
                "aaaaaaaaaaaaaaaaaaaa1 cccccccccccccccccc 1 4\naaaaaaaaaaaaaaaaaaaa1 cccccccccccccccccc 2 3\n"
                "bbbbbbbbbbbbbbbbbbbb2 cccccccccccccccccc 1 6\nbbbbbbbbbbbbbbbbbbbb2 cccccccccccccccccc 2 2\n"
                ";\nrun;\nproc tabfit data=d;\n  weight w;\n  population g h;\n  model a = g / gls;\n"
                "  response marginals;\nrun;\nquit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(232, 9)) << Log();
  EXPECT_NE(Log().find("Formatted values of g are"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Formatted values of h are"), std::string::npos) << Log();
  EXPECT_EQ(TableCount("Estimates"), 1);

  for (const char* model : {"population g;\n  model a = _response_", "model g = a"}) {
    SCOPED_TRACE(model);
    EXPECT_NE(Run(std::string("data d;\n  length g $ 20;\n  input g $ a w;\n  datalines;\n"
                              "abcdefghijklmnop_one 1 4\nabcdefghijklmnop_one 2 3\nabcdefghijklmnop_two 1 6\n"
                              "abcdefghijklmnop_two 2 2\n;\nrun;\nproc tabfit data=d;\n  weight w;\n  ") +
                  model + " / gls;\n  response marginals out=o;\nrun;\nquit;\n"),
              0);
    EXPECT_TRUE(Logged(232, 238)) << Log();
    EXPECT_NE(Log().find("abcdefghijklmnop_one and abcdefghijklmnop_two"), std::string::npos) << Log();
    EXPECT_EQ(TableCount("Estimates"), 0) << Listing();
  }
}

// A second MODEL replaces the first (noted), and a RUN group with a RESTRICT
// statement and no RESPONSE statement repeats the last analysis with it.
TEST_F(tbfstmt_e2e, LaterStatementsReplaceAndRepeat) {
  ASSERT_EQ(RunTabfit("model a = g / gls;\nresponse marginals;\nrun;\nmodel a = g x / gls;\nrun;\n"
                      "restrict b2 = 0;\nrun;"),
            0)
      << Log();
  EXPECT_TRUE(Logged(232, 62));
  ASSERT_EQ(TableCount("Estimates"), 3) << Listing();
  // The second model has its two-level g and the DIRECT-free x as effects.
  const auto* second = Table("Estimates", 1);
  const auto* third = Table("Estimates", 2);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(Text(*third, 1, "Note"), "*");
  EXPECT_EQ(Num(*third, 1, "Estimate"), 0);
}

// With a BY statement the first RUN runs every BY group and ends the
// procedure (232/15). The statements after that RUN are not run, and a
// WARNING says so (they used to be dropped without a word, the step ending
// with 0); without them the step ends well.
TEST_F(tbfstmt_e2e, ByGroupsRunOnceAndEnd) {
  ASSERT_EQ(Run(std::string(kData) + "proc tabfit data=d;\n  weight w;\n  by g;\n  model a = b / gls;\n"
                                     "  response marginals;\nrun;\nresponse logits out=late;\nrun;\nquit;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(232, 15));
  EXPECT_TRUE(Logged(100, 82)) << Log();
  EXPECT_EQ(TableCount("Estimates"), 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "late.csv"));
  ASSERT_EQ(Run(std::string(kData) + "proc tabfit data=d;\n  weight w;\n  by g;\n  model a = b / gls;\n"
                                     "  response marginals;\nrun;\nrun;\nquit;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(100, 82)) << Log();
}

}  // namespace
