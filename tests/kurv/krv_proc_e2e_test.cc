// KURV through qor: the grid of start values, BY groups, and the faults a
// program can have, each with its message and a clean end.
#include <cmath>
#include <cstdio>
#include <string>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

// Misra1a's data (NIST): y = b1 (1 - exp(-b2 x)), certified b1 238.94212918,
// b2 5.5015643181E-04.
const char* kData =
    "data misra;\n  input g y x;\n  datalines;\n"
    "1 10.07 77.6\n1 14.73 114.9\n1 17.94 141.1\n1 23.93 190.8\n1 29.61 239.9\n"
    "1 35.18 289.0\n1 40.02 332.8\n1 44.82 378.4\n1 50.76 434.8\n1 55.05 477.3\n"
    "1 61.01 536.8\n1 66.40 593.1\n1 75.47 689.1\n1 81.78 760.0\n"
    ";\nrun;\n";

class krv_proc_e2e : public QorRun {
 protected:
  int RunKurv(const std::string& statements) { return Run(std::string(kData) + statements + "run;\n"); }
  // The occurrence-th iteration history table of that label ("Grid Search",
  // "DUD Start Points", "Iterative Phase"), or null.
  const nlohmann::json* History(const std::string& label, int occurrence = 0) const {
    for (int i = 0; const auto* t = Table("IterHistory", i); ++i)
      if ((*t)["label"] == label && occurrence-- == 0) return t;
    return nullptr;
  }
};

TEST_F(krv_proc_e2e, TheGridStartsFromItsBestPointFirstParameterFastest) {
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 100 to 300 by 100  b2 = 1e-4, 5.5e-4;\n"
                    "  model y = b1*(1-exp(-b2*x));\n"),
            0)
      << Log();
  const auto* it = History("DUD Start Points");
  ASSERT_NE(it, nullptr);
  // The first DUD point is the best grid point: b1 = 200 with b2 = 5.5e-4
  // (sum of squares about 1.5e3; 300 overshoots and 100 falls short).
  EXPECT_DOUBLE_EQ(Num(*it, 0, "b1"), 200);
  EXPECT_DOUBLE_EQ(Num(*it, 0, "b2"), 5.5e-4);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  // DUD's default criterion, a relative change of the sum of squares below
  // 1e-8, leaves the estimates within about 1e-6 of the minimum.
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-6 * 238.94212918);
}

TEST_F(krv_proc_e2e, BestPrintsTheBestGridPointsInOrder) {
  const std::string model = "  model y = b1*(1-exp(-b2*x));\n";
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud best=2;\n"
                    "  parms b1 = 100 to 300 by 100  b2 = 1e-4, 5.5e-4;\n" + model),
            0);
  const auto* grid = History("Grid Search");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ((*grid)["rows"].size(), 2u);
  EXPECT_EQ(Num(*grid, 0, "b1"), 200);
  EXPECT_LT(Num(*grid, 0, "SSE"), Num(*grid, 1, "SSE"));
  // Without BEST= every point in grid order, the first parameter fastest.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 100 to 300 by 100  b2 = 1e-4, 5.5e-4;\n" + model),
            0);
  grid = History("Grid Search");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ((*grid)["rows"].size(), 6u);
  EXPECT_EQ(Num(*grid, 1, "b1"), 200);
  EXPECT_EQ(Num(*grid, 1, "b2"), 1e-4);
  // BEST=0 prints none; a grid too large to count is refused.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud best=0;\n"
                    "  parms b1 = 100 to 300 by 100  b2 = 1e-4, 5.5e-4;\n" + model),
            0);
  EXPECT_EQ(History("Grid Search"), nullptr);
  EXPECT_NE(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 1 to 5000 b2 = 1 to 5000 b3 = 1 to 5000;\n"
                    "  model y = b1*(1-exp(-b2*x)) + b3;\n"),
            0);
  EXPECT_TRUE(Logged(305, 126));
}

// A range that never reaches its end (a step of 0, or one leading away
// from the end) gives only its start, with a warning; a range that does
// gives its values and no warning.
TEST_F(krv_proc_e2e, ARangeThatNeverReachesItsEndGivesItsStartWithAWarning) {
  const struct {
    const char* values;
    size_t points;
    bool warned;
  } cases[] = {
      {"200 to 0 by 100", 1, true},  {"200 to 300 by 0", 1, true}, {"200 to 400 by -100", 1, true},
      {"200 to 0", 1, true},         {"200 to 200 by 100", 1, false}, {"200 to 0 by -100", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    ASSERT_EQ(RunKurv(std::string("proc kurv data=misra method=dud;\n  parms b1 = ") + c.values +
                      " b2 = 5.5e-4;\n  model y = b1*(1-exp(-b2*x));\n"),
              c.warned ? 4 : 0)
        << Log();
    // A grid of one point prints no grid table.
    const auto* grid = History("Grid Search");
    EXPECT_EQ(grid == nullptr ? 1u : (*grid)["rows"].size(), c.points);
    const auto* it = History("DUD Start Points");
    ASSERT_NE(it, nullptr) << Log();
    EXPECT_EQ(Num(*it, 0, "b1"), 200);
    EXPECT_EQ(Logged(101, 19), c.warned) << Log();
  }
}

TEST_F(krv_proc_e2e, ARepeatedGridValueIsDroppedWithANote) {
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 250 250 240 b2 = 5.5e-4;\n"
                    "  model y = b1*(1-exp(-b2*x));\n"),
            0);
  EXPECT_TRUE(Logged(305, 18));
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_DOUBLE_EQ(Num(*it, 0, "b1"), 240);
}

TEST_F(krv_proc_e2e, AParameterOutsideTheModelIsDroppedAndTheOthersAreFitted) {
  // A warning: the step ends with the warnings code.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 500 b2 = 1e-4 b3 = 7;\n"
                    "  model y = b1*(1-exp(-b2*x));\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(305, 65));
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  ASSERT_EQ((*est)["rows"].size(), 2u);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), 5.5015643181E-04, 1e-10);
}

TEST_F(krv_proc_e2e, ProgramStatementsAndAComputedDependentVariable) {
  // The model reached through programming statements, the response
  // computed: y2 = 2 y is fitted by b1 doubled.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 500 b2 = 1e-4;\n"
                    "  e = exp(-b2*x);\n"
                    "  if x > 0 then f = 2*b1*(1-e); else f = .;\n"
                    "  y2 = 2*y;\n"
                    "  model y2 = f;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-5);
}

TEST_F(krv_proc_e2e, EachBYGroupIsFittedOnItsOwn) {
  // The second group's responses are twice the first's.
  std::string data = "data two;\n  input g y x;\n  datalines;\n";
  const double x[] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8};
  const double y[] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02};
  for (int g = 1; g <= 2; ++g)
    for (int i = 0; i < 7; ++i)
      data += std::to_string(g) + " " + std::to_string(g * y[i]) + " " + std::to_string(x[i]) + "\n";
  ASSERT_EQ(Run(data + ";\nrun;\n"
                "proc kurv data=two method=dud;\n  by g;\n  parms b1 = 500 b2 = 1e-4;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(TableCount("ParameterEstimates"), 2);
  const double b1 = Num(*Table("ParameterEstimates", 0), 0, "Estimate");
  EXPECT_NEAR(Num(*Table("ParameterEstimates", 1), 0, "Estimate"), 2 * b1, 1e-6 * b1);
  EXPECT_NEAR(Num(*Table("ParameterEstimates", 1), 1, "Estimate"),
              Num(*Table("ParameterEstimates", 0), 1, "Estimate"), 1e-9);
}

// A parameter named again, in the same PARMS statement or another, is one
// parameter whose later start values hold (a note says so); both parameters
// are fitted to Misra1a's certified values.
TEST_F(krv_proc_e2e, AParameterNamedAgainIsOneParameter) {
  for (const char* parms : {"parms b1 = 1 b2 = 5e-4 b1 = 200;", "parms b1 = 1 b2 = 5e-4; parms b1 = 200;"}) {
    SCOPED_TRACE(parms);
    ASSERT_EQ(RunKurv(std::string("proc kurv data=misra method=gauss converge=1e-10;\n  ") + parms +
                      "\n  model y = b1*(1-exp(-b2*x));\n"),
              0)
        << Log();
    EXPECT_TRUE(Logged(305, 17));
    const auto* it = Table("IterHistory");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(Num(*it, 0, "b1"), 200);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 2u);
    EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-6);
    EXPECT_NEAR(Num(*est, 1, "Estimate"), 5.5015643181e-04, 1e-12);
    EXPECT_NEAR(Num(*est, 0, "StdErr"), 2.7070075241, 1e-6);
  }
}

// A PARMS name list may use the numbered ranges of the host's variable
// lists (th1-th2, th1--th2): the names between the ends are the
// parameters, the values that follow serve each; with "=" or without, and
// a "-" after a name is a negative value when no name follows.
TEST_F(krv_proc_e2e, ParmsTakesNumberedRangesOfNames) {
  for (const char* parms : {"th1-th2 = 240 5e-4", "th1--th2 = 240 5e-4", "th1-th2 240 5e-4", "th1 -240 240 th2 5e-4"}) {
    SCOPED_TRACE(parms);
    ASSERT_EQ(RunKurv(std::string("proc kurv data=misra method=gauss converge=1e-10;\n  parms ") + parms +
                      ";\n  model y = th1*(1-exp(-th2*x));\n"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 2u);
    EXPECT_EQ(Text(*est, 0, "Parameter"), "th1");
    EXPECT_EQ(Text(*est, 1, "Parameter"), "th2");
    EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-6);
    EXPECT_NEAR(Num(*est, 1, "Estimate"), 5.5015643181e-04, 1e-12);
  }
  // Each name of the range takes every value of its group: a grid of four.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=gauss;\n  parms th1-th2 = 240 5e-4;\n"
                    "  model y = th1*(1-exp(-th2*x));\n"),
            0);
  const auto* grid = History("Grid Search");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ((*grid)["rows"].size(), 4u);
}

// Faults of the statements and the program: the message and the exit code
// of the step (the run's status is nonzero when a step fails).
struct Fault {
  const char* what;
  const char* statements;
  int set, number;
};

class krv_proc_faults : public krv_proc_e2e, public ::testing::WithParamInterface<Fault> {};

TEST_P(krv_proc_faults, EndCleanlyWithTheirMessage) {
  const Fault& f = GetParam();
  EXPECT_NE(RunKurv(f.statements), 0);
  if (f.set > 0) {
    EXPECT_TRUE(Logged(f.set, f.number)) << Log();
  }
  // No estimates are printed for a failed set-up.
  EXPECT_EQ(Table("ParameterEstimates"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, krv_proc_faults,
    ::testing::Values(
        Fault{"two MODEL statements",
              "proc kurv data=misra method=dud; parms b1=1 b2=1e-4;\n"
              "model y = b1*(1-exp(-b2*x)); model x = b1;\n", 305, 12},
        Fault{"a program syntax error", "proc kurv data=misra method=dud; parms b1=1 b2=1e-4;\n"
                                        "model y = b1*(1-exp(-b2*x);\n", 0, 0},
        Fault{"no parameter enters the model", "proc kurv data=misra method=dud; parms c=1;\nmodel y = 2*x;\n",
              305, 80},
        Fault{"dependent variable neither read nor computed",
              "proc kurv data=misra method=dud; parms b1=1;\nmodel zz = b1*x;\n", 305, 13},
        Fault{"a range of names that are not numbered alike",
              "proc kurv data=misra method=dud; parms b1-c2 = 1;\nmodel y = b1*x;\n", 305, 140}),
    [](const ::testing::TestParamInfo<Fault>& i) {
      std::string n = i.param.what;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_F(krv_proc_e2e, SpecialVariablesObservationNumberAndWeight) {
  // _OBS_ counts the observations of each pass: a zero _WEIGHT_ leaves the
  // last seven out.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 500 b2 = 1e-4;\n"
                    "  if _obs_ > 7 then _weight_ = 0; else _weight_ = 1;\n"
                    "  model y = b1*(1-exp(-b2*x));\n"),
            0)
      << Log();
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ(Num(*anova, 2, "DF"), 7);
}

TEST_F(krv_proc_e2e, DudFitsAModelWithAnAliasedParameter) {
  // b and c enter the model only through their product: DUD's start points
  // that move b and c predict the same values, so the secant leaves c's
  // direction out; the fit reaches the least-squares line (R: coef(lm(y ~
  // x))), converged, with a warning that the data do not determine b and c
  // apart.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms a = 1 b = 1 c = 0.01;\n"
                    "  model y = a + b*c*x;\n"),
            4)
      << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  EXPECT_TRUE(Logged(305, 62));
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 1, "Estimate") * Num(*est, 2, "Estimate"), 0.105422862385688, 1e-9);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 3.764971746127189, 1e-7);
}

TEST_F(krv_proc_e2e, AnObservationTheModelCannotEvaluateIsLeftOut) {
  // log(x - 100) is missing for x <= 100: the first observation drops.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud;\n"
                    "  parms b1 = 10 b2 = 1;\n"
                    "  model y = b1 + b2*log(x - 100);\n"),
            0)
      << Log();
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ(Num(*anova, 2, "DF"), 13);  // uncorrected total: 14 observations less 1
  const auto* summary = Table("EstSummary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(Text(*summary, 0, "Value"), "DUD");
  EXPECT_EQ(Num(*summary, 4, "Value"), 14);  // read
  EXPECT_EQ(Num(*summary, 5, "Value"), 13);  // used
  EXPECT_EQ(Num(*summary, 6, "Value"), 1);   // missing
}

TEST_F(krv_proc_e2e, AnObservationWithAHugeCovariateIsLeftOutOfTheFit) {
  // x = 1e308 puts the residual beyond any sum of squares: that observation
  // is not used and the line through the other 14 is fitted (R's lm on
  // them, tests/reference/kurv_edge.R), for the derivative methods and DUD.
  for (const char* method : {"gauss", "dud"}) {
    SCOPED_TRACE(method);
    std::string data(kData);
    data.insert(data.find(";\nrun;"), "1 90 1e308\n");
    ASSERT_EQ(Run(data + "proc kurv data=misra method=" + method + ";\n  parms b0 = 0 b1 = 1;\n  model y = b0 + b1*x;\nrun;\n"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates", 0, 1);
    const auto* summary = Table("EstSummary", 0, 1);
    ASSERT_NE(est, nullptr);
    ASSERT_NE(summary, nullptr);
    EXPECT_NEAR(Num(*est, 0, "Estimate"), 3.76497174612719, 1e-8);
    EXPECT_NEAR(Num(*est, 1, "Estimate"), 0.105422862385688, 1e-10);
    EXPECT_NEAR(Num(*est, 0, "StdErr"), 0.661522175362579, 1e-8);
    EXPECT_NEAR(Num(*Table("ANOVA", 0, 1), 1, "SS"), 17.2938553294781, 1e-8);
    EXPECT_EQ(Num(*Table("ANOVA", 0, 1), 2, "DF"), 14);
    EXPECT_EQ(Num(*summary, summary->at("rows").size() - 1, "Value"), 1);  // missing
  }
}

// The final pass names each observation the program fails on, with the
// program's values in the log, until more than 50 have failed; then one
// note says the rest are not named. The fit itself leaves them out.
TEST_F(krv_proc_e2e, TheFinalPassNamesTheObservationsTheProgramFailsOn) {
  std::string data = "data d;\n  input x y;\n  datalines;\n";
  for (int x = 1; x <= 70; ++x) data += std::to_string(x) + " " + std::to_string(2 + 3 * std::log(x + 1.0)) + "\n";
  // log(x - 60) fails on the first 60 observations.
  ASSERT_EQ(Run(data + ";\nrun;\nproc kurv data=d method=gauss;\n  parms a=1 b=1;\n  model y = a + b*log(x - 60);\nrun;\n"), 0)
      << Log();
  const auto& notes = Step()["notes"];
  int named = 0, rest = 0;
  for (const auto& n : notes) {
    const std::string t = n.get<std::string>();
    if (t.rfind("Execution errors for observation ", 0) == 0) ++named;
    if (t.rfind("More than 50 execution errors", 0) == 0) ++rest;
  }
  EXPECT_EQ(named, 51);
  EXPECT_EQ(rest, 1);
  EXPECT_EQ(notes[0].get<std::string>(), "Execution errors for observation 1.");
  EXPECT_TRUE(Logged(139, 49));
  EXPECT_EQ(Num(*Table("ANOVA"), 2, "DF"), 10);   // the 10 observations used
}

// A program statement that stops the run (a subscript out of range) is
// logged once, though the fit runs the program again and again.
TEST_F(krv_proc_e2e, AStatementThatStopsTheProgramIsLoggedOnce) {
  EXPECT_NE(RunKurv("proc kurv data=misra;\n  parms b1=200 b2=1e-4;\n  array a[2] p q;\n  a[3] = 1;\n"
                    "  model y = b1*(1 - exp(-b2*x));\n"),
            0);
  int logged = 0;
  for (const auto& e : Step()["log"]) logged += e["set"] == 139 && e["number"] == 20;
  EXPECT_EQ(logged, 1) << Log();
}

// The objective column of the iteration history says what the objective
// is: the sum of squares, weighted, the program's loss, or its weighted
// loss.
TEST_F(krv_proc_e2e, TheObjectiveColumnIsLabelledByWhatItSums) {
  const struct {
    const char* statements;
    const char* label;
  } cases[] = {
      {"", "Sum of Squares"},
      {"  _weight_ = 1 / x;\n", "Weighted SS"},
      {"  _loss_ = (y - b1*(1-exp(-b2*x)))**2 / 2;\n", "Loss"},
      {"  _weight_ = 1 / x;\n  _loss_ = (y - b1*(1-exp(-b2*x)))**2 / 2;\n", "Weighted Loss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(RunKurv(std::string("proc kurv data=misra method=dud;\n  parms b1 = 200 250 b2 = 5e-4;\n") + c.statements +
                      "  model y = b1*(1-exp(-b2*x));\n"),
              0)
        << Log();
    for (const char* table : {"Grid Search", "DUD Start Points", "Iterative Phase"}) {
      const auto* it = History(table);
      ASSERT_NE(it, nullptr) << table;
      const auto& col = (*it)["columns"][static_cast<size_t>(Column(*it, "SSE"))];
      EXPECT_EQ(col["label"], c.label);
    }
  }
}

// A parameter whose derivative the compiler forms but which the program
// assigns is named: the derivative does not follow the assignment.
TEST_F(krv_proc_e2e, AnAssignedParameterWithAFormedDerivativeIsNamed) {
  RunKurv("proc kurv data=misra method=gauss;\n  parms b1 = 250 b2 = 5e-4;\n  if b2 < 0 then b2 = 0;\n"
          "  model y = b1*(1-exp(-b2*x));\n");
  EXPECT_TRUE(Logged(305, 84)) << Log();
  EXPECT_NE(Log().find("Parameter b2 is assigned"), std::string::npos) << Log();
  RunKurv("proc kurv data=misra method=gauss;\n  parms b1 = 250 b2 = 5e-4;\n  model y = b1*(1-exp(-b2*x));\n");
  EXPECT_FALSE(Logged(305, 84));
}

TEST_F(krv_proc_e2e, AnEmptyInputSaysSoAndFitsNothing) {
  ASSERT_EQ(Run("data e;\n  input x y;\n  datalines;\n;\nrun;\n"
                "proc kurv data=e;\n  parms b0 = 0 b1 = 1;\n  model y = b0 + b1*x;\nrun;\n"),
            255)
      << Log();
  EXPECT_TRUE(Logged(305, 138)) << Log();
  EXPECT_TRUE(Logged(305, 139)) << Log();
  EXPECT_FALSE(Logged(305, 19));
  EXPECT_EQ(Table("ParameterEstimates", 0, 1), nullptr);
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_proc_e2e, RestrictIsReadAndLeavesTheFitAlone) {
  ASSERT_EQ(RunKurv("proc kurv data=misra method=gauss;\n"
                    "  parms b1 = 250 b2 = 5e-4;\n"
                    "  restrict b1 - 200*b2 = 0, b1 > 0 / print;\n"
                    "  model y = b1*(1-exp(-b2*x));\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-5);
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_proc_e2e, TauAndRhoAreCheckedAndLeaveTheFitAlone) {
  // Accepted within their ranges and kept, with no effect on the fit: the
  // iterations are those of the same fit without them.
  ASSERT_EQ(RunKurv("proc kurv data=misra method=marquardt;\n  parms b1 = 250 b2 = 5e-4;\n"
                    "  model y = b1*(1-exp(-b2*x));\nrun;\n"
                    "proc kurv data=misra method=marquardt tau=0.5 rho=100;\n  parms b1 = 250 b2 = 5e-4;\n"
                    "  model y = b1*(1-exp(-b2*x));\n"),
            0)
      << Log();
  ASSERT_NE(Table("IterHistory", 0, 2), nullptr);
  EXPECT_EQ(Table("IterHistory", 0, 1)->at("rows"), Table("IterHistory", 0, 2)->at("rows"));
  EXPECT_NEAR(Num(*Table("ParameterEstimates", 0, 2), 0, "Estimate"), 238.94212918, 1e-5);
  for (const char* bad : {"tau=2", "rho=20000"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(RunKurv(std::string("proc kurv data=misra ") + bad + ";\n  parms b1 = 250 b2 = 5e-4;\n"
                      "  model y = b1*(1-exp(-b2*x));\n"),
              0);
    EXPECT_EQ(Table("ParameterEstimates"), nullptr);
  }
}

TEST_F(krv_proc_e2e, G4FitsASingularModelByTheGeneralizedInverse) {
  // b and c enter only through their product: with G4 the steps and the
  // covariance use the Moore-Penrose inverse and the fit converges, with
  // two model degrees of freedom and the least-squares line; the data do
  // not determine b and c apart (a warning, the warnings code).
  for (const char* option : {"g4", "mp", "g4singular"}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(RunKurv(std::string("proc kurv data=misra method=gauss converge=1e-10 ") + option +
                      ";\n  parms a = 1 b = 1 c = 0.01;\n  model y = a + b*c*x;\n  output out=o p=p;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(305, 62));
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 0) << Log();
    const auto* anova = Table("ANOVA");
    ASSERT_NE(anova, nullptr);
    EXPECT_EQ(Num(*anova, 0, "DF"), 2);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    // The least-squares line of the data (R: coef(lm(y ~ x))).
    const double b = Num(*est, 1, "Estimate"), c = Num(*est, 2, "Estimate");
    EXPECT_NEAR(b * c, 0.105422862385688, 1e-9);
    EXPECT_NEAR(Num(*est, 0, "Estimate"), 3.764971746127189, 1e-7);
    // Every parameter has a standard error from the generalized inverse.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE((*est)["rows"][i][2].is_number()) << i;
  }
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

class krv_dud_e2e : public krv_proc_e2e {
 protected:
  // The rows of OUTEST= e (header first).
  std::vector<std::vector<std::string>> Outest() const { return Csv("e.csv"); }
  bool Noted(const std::string& piece) const { return Step()["notes"].dump().find(piece) != std::string::npos; }
};

// DUD's start points are a table of their own, the iterations the next,
// from the best start point (iteration 0); OUTEST= has the start points
// first (-3 to -1), then only ITER rows and the FINAL row. The program's
// _ITER_ is missing in the passes after a converged fit (the OUTPUT pass).
TEST_F(krv_dud_e2e, StartPointsThenIterationsThenTheFinalRow) {
  ASSERT_EQ(RunKurv("proc kurv data=misra method=dud outest=e;\n  parms b1 = 500 b2 = 1e-4;\n"
                    "  model y = b1*(1-exp(-b2*x));\n  it = _iter_;\n  id it;\n  output out=o p=p;\n"),
            0)
      << Log();
  const auto* start = History("DUD Start Points");
  const auto* it = History("Iterative Phase");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(History("DUD Start Points", 1), nullptr);
  ASSERT_EQ((*start)["rows"].size(), 3u);
  EXPECT_EQ(Num(*start, 0, "Iter"), -3);
  EXPECT_EQ(Num(*it, 0, "Iter"), 0);
  const auto rows = Outest();
  ASSERT_GE(rows.size(), 6u);
  const size_t final_row = rows.size() - 3;   // then the two COVB rows
  for (size_t i = 1; i < rows.size(); ++i) {
    const char* want = i <= 3 ? "DUD" : i < final_row ? "ITER" : i == final_row ? "FINAL" : "COVB";
    EXPECT_EQ(rows[i][0], want) << "row " << i;
  }
  const auto out = Csv("o.csv");
  ASSERT_EQ(out[0][3], "it");
  for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i][3], ".") << i;
}

// A program that sets _HALVE_ to 0 lets no step try a point: every step
// fails, the iterations restart once from new points (noted) and stop.
// MAXITER= stops with the note of the iteration limit. OUTEST= ends with
// the last ITER row, which holds the estimates, not repeated; with SAVE the
// iteration limit ends in a FINAL row, with the status of a fit that did
// not converge, while a failed step adds none. _ITER_ keeps the last
// iteration unless a FINAL row ends the fit.
TEST_F(krv_dud_e2e, StopsSayWhy) {
  const struct {
    const char* what;
    const char* options;
    const char* statement;
    const char* why;      // a piece of the note
    const char* last;     // _TYPE_ of the last row before COVB
    const char* status;   // its _STATUS_
    const char* iter;     // its _ITER_
    bool restart;
  } cases[] = {
      {"_HALVE_ 0", "", "  _halve_ = 0;\n", "a step failed", "ITER", "Iterating", "0", true},
      {"_HALVE_ 0 with SAVE", "save", "  _halve_ = 0;\n", "a step failed", "ITER", "Iterating", "0", true},
      {"MAXITER", "maxiter=3", "", "iteration limit", "ITER", "Iterating", "3", false},
      {"MAXITER with SAVE", "maxiter=3 save", "", "iteration limit", "FINAL", "3 Failed", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunKurv(std::string("proc kurv data=misra method=dud outest=e ") + c.options +
                      ";\n  parms b1 = 500 b2 = 1e-4;\n" + c.statement +
                      "  model y = b1*(1-exp(-b2*x));\n  it = _iter_;\n  id it;\n  output out=o p=p;\n"),
              4)
        << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 3);
    EXPECT_TRUE(Logged(305, 21));
    EXPECT_TRUE(Noted(c.why)) << Step()["notes"].dump();
    EXPECT_EQ(Noted("start again from new points"), c.restart);
    EXPECT_EQ(History("DUD Start Points", 1) != nullptr, c.restart);
    const auto rows = Outest();
    ASSERT_GE(rows.size(), 5u);
    const auto& last = rows[rows.size() - 3];
    const auto& before = rows[rows.size() - 4];
    EXPECT_EQ(last[0], c.last);
    EXPECT_EQ(last[1], c.status);
    EXPECT_EQ(last[3], c.iter);
    EXPECT_FALSE(before[0] == last[0] && before[3] == last[3]) << "a repeated row";
    EXPECT_EQ(rows[rows.size() - 1][1], "3 Failed");   // the COVB rows
    // The last row holds the estimates.
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    EXPECT_DOUBLE_EQ(std::stod(last[5]), Num(*est, 0, "Estimate"));
    EXPECT_EQ(Csv("o.csv")[1][3], c.iter);
  }
}

// Under NOHALVE a fit of one iteration has no relative change of the
// objective to show.
TEST_F(krv_dud_e2e, NohalveAfterOneIterationShowsNoObjectiveChange) {
  ASSERT_EQ(RunKurv("proc kurv data=misra method=gauss nohalve;\n  parms a = 1 b = 0.1;\n  model y = a + b*x;\n"), 0)
      << Log();
  const auto* summary = Table("EstSummary");
  ASSERT_NE(summary, nullptr);
  bool shown = false;
  for (const auto& row : (*summary)["rows"]) {
    if (row[0] == "Iterations") {
      EXPECT_EQ(row[1], 1);
    }
    if (row[0] == "Relative Objective Change") {
      shown = true;
      EXPECT_TRUE(row[1].is_null()) << row.dump();
    }
  }
  EXPECT_TRUE(shown);
}

// The listing: the iteration tables under title lines naming the dependent
// variable and the method (NOITPRINT prints none, the grid's neither); the
// analysis of variance named after the dependent variable, its columns
// weighted with _WEIGHT_, the note of a model without an intercept; the
// estimates' note when there are fewer observations than parameters; with
// OPTIONS STIMER the time of the grid search.
TEST_F(krv_dud_e2e, TheListingNamesWhatItShows) {
  const std::string grid = "  parms b1 = 400 500 b2 = 1e-4;\n  model y = b1*(1-exp(-b2*x));\n";
  ASSERT_EQ(RunKurv("proc kurv data=misra method=gauss;\n" + grid), 0) << Log();
  EXPECT_NE(Listing().find("Dependent Variable y"), std::string::npos);
  EXPECT_NE(Listing().find("Method: Gauss-Newton"), std::string::npos);
  EXPECT_NE(History("Grid Search"), nullptr);
  EXPECT_EQ((*Table("ANOVA"))["label"], "Analysis of Variance for y");
  EXPECT_TRUE(Noted("no intercept"));
  EXPECT_FALSE(Logged(305, 7));

  ASSERT_EQ(RunKurv("proc kurv data=misra method=gauss noitprint;\n" + grid), 0) << Log();
  EXPECT_EQ(Table("IterHistory"), nullptr);
  EXPECT_EQ(Listing().find("Dependent Variable y"), std::string::npos);
  EXPECT_NE(Table("ParameterEstimates"), nullptr);

  ASSERT_EQ(Run(std::string(kData) + "options stimer;\nproc kurv data=misra method=gauss;\n" + grid +
                "  _weight_ = 1 / x;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(305, 7));
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ((*anova)["columns"][static_cast<size_t>(Column(*anova, "SS"))]["label"], "Weighted SS");
  EXPECT_EQ((*anova)["columns"][static_cast<size_t>(Column(*anova, "MS"))]["label"], "Weighted MS");

  ASSERT_EQ(RunKurv("proc kurv data=misra method=gauss;\n  parms a = 1 b = 0.1;\n  model y = a + b*x;\n"), 0);
  EXPECT_FALSE(Noted("no intercept"));

  // Two observations used for three parameters.
  EXPECT_EQ(RunKurv("proc kurv data=misra method=gauss;\n  parms a = 1 b = 0.1 c = 0;\n"
                    "  if _obs_ > 2 then _weight_ = 0; else _weight_ = 1;\n  model y = a + b*x + c*x*x;\n"),
            4);
  EXPECT_TRUE(Noted("fewer than the 3 parameters")) << Step()["notes"].dump();
}

}  // namespace
}  // namespace qor::test

namespace {

class krv_special_e2e : public qor::test::QorRun {};

// A constant response leaves the model nothing to explain beside the
// constant: its corrected total is 0 and the F test is missing, not a number
// made of rounding (-6.00 for a + exp(b*x), 1.3E+14 for a + b*x).
TEST_F(krv_special_e2e, AConstantResponseHasNoFTest) {
  const struct {
    const char* y;
    const char* parms;
    const char* model;
    const char* x;
  } cases[] = {{"5", "a=1 b=-0.5", "a + exp(b*x)", "0.7 1.3 2.9 3.1 4.4 5.8 7.3 8.2"},
               {"0.1", "a=1 b=-0.5", "a + b*x", "0.7 1.3 2.9 3.1 4.4 5.8 7.3"},
               {"12345.678", "a=1 b=-0.5 c=0.1", "a + b*x + c*x*x", "0.7 1.3 2.9 3.1 4.4 5.8 7.3 8.2"},
               {"1.1", "a=1 b=-0.5", "a + b*x",
                "0.7 1.3 2.9 3.1 4.4 5.8 7.3 8.2 9.1 10.5 11.2 12.9 13.1 14.4 15.8 17.3 18.2 19.1 20.5 21.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.y) + ": " + c.model);
    ASSERT_EQ(Run(std::string("data d;\n  input x @@;\n  y = ") + c.y + ";\n  datalines;\n" + c.x +
                  "\n;\nrun;\nproc kurv data=d;\n  parms " + c.parms + ";\n  model y = " + c.model + ";\nrun;\n"),
              0)
        << Log();
    const auto* anova = Table("ANOVA");
    ASSERT_NE(anova, nullptr);
    EXPECT_EQ(Num(*anova, 4, "SS"), 0);
    EXPECT_TRUE(std::isnan(Num(*anova, 0, "FValue"))) << Num(*anova, 0, "FValue");
    EXPECT_TRUE(std::isnan(Num(*anova, 0, "ProbF"))) << Num(*anova, 0, "ProbF");
  }
}

// The special variables of the procedure's record are not read from the
// input data set, and the log says so for each it has, whether the program
// names it or not.
TEST_F(krv_special_e2e, SpecialVariablesOfTheInputAreNotedWhetherUsedOrNot) {
  ASSERT_EQ(Run("data d;\n  input x y _ITER_ _MODEL_ _OBS_ _SSE_;\n  datalines;\n"
                "1 2.1 9 9 9 9\n2 3.9 9 9 9 9\n3 6.2 9 9 9 9\n4 7.8 9 9 9 9\n5 10.1 9 9 9 9\n;\nrun;\n"
                "proc kurv data=d;\n  parms a=0 b=1;\n  model y = a + b*x;\nrun;\n"),
            0)
      << Log();
  for (const char* name : {"_ITER_", "_MODEL_", "_OBS_", "_SSE_"})
    EXPECT_NE(Log().find(std::string("Special variable ") + name + " on input data set ignored"), std::string::npos)
        << name << "\n"
        << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  // lm(y ~ x): slope 1.99, intercept 0.05 (the special columns play no part).
  EXPECT_NEAR(Num(*est, 1, "Estimate"), 1.99, 1e-9);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 0.05, 1e-9);
}

// GRADIENT with CONVERGEPARM= on a model linear in its one parameter: the
// first step lands on the least-squares slope sum(xy)/sum(x^2) = 110.2/55,
// the next is of the rounding's size and cannot lower the sum of squares;
// the parameter criterion holds there, so the fit converges.
TEST_F(krv_special_e2e, GradientMeetsTheParameterCriterionAtTheMinimum) {
  ASSERT_EQ(Run("data d;\n  input x y;\n  datalines;\n1 2.1\n2 3.9\n3 6.2\n4 7.8\n5 10.1\n;\nrun;\n"
                "proc kurv data=d method=gradient convergeparm=1e-8;\n  parms b=1;\n  model y = b*x;\nrun;\n"),
            0)
      << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 110.2 / 55, 1e-12);
}

// As many observations as parameters with SIGSQ= given: the standard
// errors come from SIGSQ= (sqrt(0.04 (X'X)^-1) on the diagonal: sqrt(0.2),
// sqrt(0.08)), the limits are the estimates, and without error degrees of
// freedom the t tests have no p-value (missing, not 0). SIGSQ= is a
// variance in the response's units: with y times 1000 it is 40000, and
// the estimates and standard errors are 1000 times as large.
TEST_F(krv_special_e2e, NoErrorDegreesOfFreedomWithSigsq) {
  auto text = [](double v) {   // with every digit a double has
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  for (double u : {1.0, 1000.0}) {
    SCOPED_TRACE(u);
    ASSERT_EQ(Run("data d;\n  input x y;\n  datalines;\n1 " + text(2.1 * u) + "\n2 " + text(3.9 * u) +
                  "\n;\nrun;\nproc kurv data=d sigsq=" + text(0.04 * u * u) +
                  ";\n  parms a=0 b=1;\n  model y = a + b*x;\nrun;\n"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    const double estimate[] = {0.3 * u, 1.8 * u}, se[] = {std::sqrt(0.2) * u, std::sqrt(0.08) * u};
    for (size_t j = 0; j < 2; ++j) {
      SCOPED_TRACE(j);
      EXPECT_NEAR(Num(*est, j, "Estimate"), estimate[j], 1e-9 * u);
      EXPECT_NEAR(Num(*est, j, "StdErr"), se[j], 1e-9 * u);
      EXPECT_NEAR(Num(*est, j, "LowerCL"), estimate[j], 1e-9 * u);
      EXPECT_NEAR(Num(*est, j, "UpperCL"), estimate[j], 1e-9 * u);
      EXPECT_NEAR(Num(*est, j, "tValue"), estimate[j] / se[j], 1e-8);
      EXPECT_TRUE(std::isnan(Num(*est, j, "Probt")));
    }
  }
}

}  // namespace
