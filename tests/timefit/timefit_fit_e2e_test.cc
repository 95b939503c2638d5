// TIMEFIT and DOSRES runs through qor. Fits against survival::survreg and,
// for the log-gamma model, against its likelihood written in R: every
// distribution on right-censored motor lifetimes, on right-censored
// capacitor lifetimes with a CLASS effect and weights, and on inspection
// data with left, right and interval censoring, a CLASS effect, an offset
// and weights (tests/reference/timefit_fit.R). Then the data the
// procedures refuse or set aside, fits that stop, the statements and
// options around the fit (starting values, INEST=, BY groups) of both
// procedures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/dosres_fit_ref.h"
#include "tests/timefit/timefit_fit_ref.h"
#include "tests/timefit/timefit_stopped_ref.h"

namespace timefit_fit_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace timefit_fit_ref

namespace {

using qor::test::Close;
using qor::test::QorRun;
using timefit_fit_ref::Case;

constexpr double kTol = 1e-7;

class TimefitFit : public QorRun, public ::testing::WithParamInterface<Case> {};

TEST_P(TimefitFit, AgreesWithR) {
  const Case& c = GetParam();
  const std::string name = c.data->substr(5, c.data->find(';') - 5);
  ASSERT_EQ(Run(*c.data + "proc timefit data=" + name + ";\n  " + c.statements + "\nrun;\n"), 0) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_GE((*pe)["rows"].size(), c.rows.size());
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const auto& r = c.rows[i];
    SCOPED_TRACE(std::string(r.parameter) + " " + r.level);
    EXPECT_EQ(Text(*pe, i, "Parameter"), r.parameter);
    if (r.level[0] != '\0') {
      EXPECT_EQ(Text(*pe, i, "Level1"), r.level);
    }
    EXPECT_TRUE(Close(Num(*pe, i, "Estimate"), r.estimate, kTol, 1e-12));
    EXPECT_TRUE(Close(Num(*pe, i, "StdErr"), r.stdErr, c.seTol, 1e-12));
  }
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_TRUE(Close(Num(*it, (*it)["rows"].size() - 1, "Loglike"), c.logLik, kTol));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimefitFit, ::testing::ValuesIn(timefit_fit_ref::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A data step with rows added before its end.
std::string with_rows(const std::string& data, const std::string& rows) {
  const size_t end = data.rfind("\n;\nrun;");
  return data.substr(0, end + 1) + rows + data.substr(end + 1);
}

const Case& timefit_case(const std::string& name) {
  for (const Case& c : timefit_fit_ref::kCases)
    if (name == c.name) return c;
  return timefit_fit_ref::kCases.front();
}

const dosres_fit_ref::Case& dosres_case(const std::string& name) {
  for (const auto& c : dosres_fit_ref::kCases)
    if (name == c.name) return c;
  return dosres_fit_ref::kCases.front();
}

// What a run ends with: the step's exit status, the messages of set 325 it
// must log, the ConvergenceStatus (-1: no such table) and whether estimates
// are shown.
struct Outcome {
  const char* name;
  std::string program;
  int exitCode;
  std::vector<int> messages;
  int status;
  bool estimates;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

const std::string kMotorsData = timefit_fit_ref::kMotors;
const std::string kBeetleData = dosres_fit_ref::kBeetle;

const std::vector<Outcome> kOutcomes = {
    // Lifetimes that are not positive cannot be logged: set aside and
    // counted in a note, as are the intervals whose bounds are reversed;
    // the fit of the others is a correct run.
    {"nonpositive_lifetimes", with_rows(kMotorsData, "150 0 1\n150 -5 1\n") +
                                  "proc timefit; model time*cens(0) = temp;\nrun;\n",
     0, {903}, 0, true},
    // A step that analyses no BY group ends with an ERROR that says so.
    {"only_nonpositive_lifetimes",
     "data d; input t c; datalines;\n0 1\n-2 1\n-1 0\n;\nrun;\nproc timefit; model t*c(0) = ;\nrun;\n", 1,
     {903, 8, 9}, -1, false},
    {"reversed_interval", with_rows(timefit_fit_ref::kInspection, "5 2 1 1 0 1\n") +
                              "proc timefit; class g; weight w; model (lower, upper) = x g / offset=o;\nrun;\n",
     0, {904}, 0, true},
    // Lifetimes all censored on one side have no maximum: not fitted, with
    // a warning, as an events/trials response without events.
    {"all_right_censored",
     "data d; input t c; datalines;\n10 0\n20 0\n30 0\n;\nrun;\nproc timefit; model t*c(0) = ;\nrun;\n", 4, {908},
     3, false},
    {"all_left_censored",
     "data d; input a b; datalines;\n. 10\n. 20\n. 30\n;\nrun;\nproc timefit; model (a, b) = ;\nrun;\n", 4, {908},
     3, false},
    {"timefit_no_events", "data d; input x n r; datalines;\n1 10 0\n2 10 0\n3 10 0\n;\nrun;\n"
                          "proc timefit; model r/n = x;\nrun;\n",
     4, {74}, 3, false},
    // A fit that stops says why, still prints where it stopped, and ends
    // its step with the warnings code.
    {"iteration_limit", kMotorsData + "proc timefit; model time*cens(0) = temp / maxiter=2;\nrun;\n", 4, {16, 51}, 2,
     true},
    {"iteration_limit_zero", kMotorsData + "proc timefit; model time*cens(0) = temp / maxiter=0;\nrun;\n", 4,
     {16, 51}, 2, true},
    // Doses that separate the responses completely: the slope runs off
    // until the iteration limit.
    {"separation",
     "data s; input x r n; datalines;\n1 0 10\n2 0 10\n3 10 10\n4 10 10\n;\nrun;\nproc dosres; model r/n = x;\nrun;\n",
     4, {16, 51}, 2, true},
    // Converged by the change of the estimates, not by the relative
    // Hessian criterion.
    {"relative_hessian",
     kMotorsData + "proc timefit; model time*cens(0) = temp / converge=0.5 convg=1e-12;\nrun;\n", 4, {116, 51}, 2,
     true},
    // A CLASS level whose lifetimes are all censored: its parameter runs
    // off and the likelihood flattens; the Hessian at the end is singular.
    {"singular_hessian",
     "data d; input t c g $; datalines;\n10 1 a\n20 1 a\n35 1 a\n40 0 a\n55 1 a\n60 0 b\n70 0 b\n80 0 b\n;\nrun;\n"
     "proc timefit; class g; model t*c(0) = g;\nrun;\n",
     4, {909, 51}, 1, true},
    // Doses of 0 under LOG: the control group, used only for OPTC; with a
    // class response they are not used either. Both are notes: the log of
    // the dose leaves them out by design.
    {"dose_zero_events", with_rows(kBeetleData, "0 50 3 0\n") + "proc dosres log10; model r/n = raw;\nrun;\n", 0,
     {905}, 0, true},
    {"dose_zero_optc", with_rows(kBeetleData, "0 50 3 0\n") + "proc dosres log10 optc; model r/n = raw;\nrun;\n",
     0, {906}, 0, true},
    {"dose_zero_class",
     "data d; input dose y $; datalines;\n0 a\n1 a\n2 b\n3 a\n4 b\n5 b\n6 a\n7 b\n;\nrun;\n"
     "proc dosres ln; class y; model y = dose;\nrun;\n",
     0, {907}, 0, true},
    // Not fitted: said, and no table of estimates.
    {"events_in_every_trial", "data d; input x n r; datalines;\n1 10 10\n2 10 10\n3 10 10\n;\nrun;\n"
                              "proc dosres; model r/n = x;\nrun;\n",
     4, {74}, 3, false},
    // Responses so large that the likelihood overflows at the starting
    // values: not fitted, said, and the step ends with the warnings code.
    {"overflowing_responses",
     "data d; input t c x; datalines;\n1e300 1 1\n2e300 1 2\n5e299 0 3\n3e300 1 4\n1e300 1 5\n;\nrun;\n"
     "proc timefit; model t*c(0) = x / d=normal;\n  output out=o p=p sres=r;\nrun;\n",
     4, {79}, 3, false},
    {"events_above_trials", with_rows(kBeetleData, "1.7 10 12 50\n") + "proc dosres; model r/n = dose;\nrun;\n", 0,
     {49}, 0, true},
    {"no_model", kMotorsData + "proc timefit; class temp;\nrun;\n", 255, {448}, -1, false},
    {"numeric_dosres_response", kMotorsData + "proc dosres; model time = temp;\nrun;\n", 255, {71}, -1, false},
    {"class_timefit_response", kMotorsData + "proc timefit; class cens; model cens = temp;\nrun;\n", 255, {43}, -1,
     false},
    {"gamma_events", kBeetleData + "proc timefit; model r/n = dose / d=gamma;\nrun;\n", 255, {45}, -1, false},
    // Statements whose work comes with a later release say so.
    {"plots_and_output", kMotorsData + "proc timefit outest=e; model time*cens(0) = temp; probplot / nofit;\n"
                                       "output out=o p=pred;\nrun;\n",
     0, {}, 0, true},
    // XDATA= gives the covariates of the plots' fitted lines.
    {"xdata_two_rows", kMotorsData + "data x; input temp; datalines;\n130\n140\n;\nrun;\n"
                                     "proc timefit data=motors xdata=x; model time*cens(0) = temp; probplot;\nrun;\n",
     0, {390}, 0, true},
    {"xdata_without_the_variable", kMotorsData + "data x; input volt; datalines;\n130\n;\nrun;\n"
                                                 "proc timefit data=motors xdata=x; model time*cens(0) = temp; probplot;\n"
                                                 "run;\n",
     255, {386, 385}, -1, false},
    // ALPHA= at an end of [0, 1] is replaced by 0.05: a value set aside.
    {"alpha_replaced", kMotorsData + "proc timefit; model time*cens(0) = temp / alpha=0;\nrun;\n", 4, {381}, 0, true},
    {"two_models", kMotorsData + "proc timefit; model time*cens(0) = ; model time*cens(0) = temp;\nrun;\n", 4,
     {449}, 0, true},
};

class TimefitOutcome : public QorRun, public ::testing::WithParamInterface<Outcome> {};

TEST_P(TimefitOutcome, EndsAsItShould) {
  const Outcome& o = GetParam();
  EXPECT_EQ(Run(o.program), o.exitCode) << Log();
  for (int number : o.messages) EXPECT_TRUE(Logged(325, number)) << number << "\n" << Log();
  const auto* status = Table("ConvergenceStatus");
  if (o.status < 0) {
    EXPECT_EQ(status, nullptr);
  } else {
    ASSERT_NE(status, nullptr) << Log();
    EXPECT_EQ(Num(*status, 0, "Status"), o.status);
  }
  EXPECT_EQ(Table("ParameterEstimates") != nullptr, o.estimates) << Log();
  // Without estimates no warning speaks of the estimates shown.
  if (!o.estimates) {
    EXPECT_FALSE(Logged(325, 51)) << Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimefitOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

class TimefitRun : public QorRun {
 protected:
  // Estimates and standard errors of the fit equal the reference rows.
  template <class Rows>
  void ExpectRows(const Rows& rows, int occurrence = 0, double tol = 1e-7) {
    const auto* pe = Table("ParameterEstimates", occurrence);
    ASSERT_NE(pe, nullptr) << Log();
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].parameter);
      EXPECT_EQ(Text(*pe, i, "Parameter"), rows[i].parameter);
      EXPECT_TRUE(Close(Num(*pe, i, "Estimate"), rows[i].estimate, tol, 1e-12));
      EXPECT_TRUE(Close(Num(*pe, i, "StdErr"), rows[i].stdErr, tol, 1e-12));
    }
  }
};

// A covariate far from 0 (the motors' temperatures moved by 1e7): the slope
// and its standard error are those of survreg on the original data; the
// covariance is formed where the fit centres the covariate, not from the
// Hessian in the covariate's own units, whose inverse would lose digits.
TEST_F(TimefitRun, CovariateFarFromZeroKeepsItsStandardError) {
  std::string data = kMotorsData;
  data.insert(data.find("  datalines;"), "  temp = temp + 1e7;\n");
  ASSERT_EQ(Run(data + "proc timefit; model time*cens(0) = temp;\nrun;\n"), 0) << Log();
  const auto& ref = timefit_case("motors_weibull").rows;
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  EXPECT_EQ(Text(*pe, 1, "Parameter"), "temp");
  EXPECT_TRUE(Close(Num(*pe, 1, "Estimate"), ref[1].estimate, 1e-7));
  EXPECT_TRUE(Close(Num(*pe, 1, "StdErr"), ref[1].stdErr, 1e-7));
  const auto* t3 = Table("Type3Analysis");
  ASSERT_NE(t3, nullptr);
  EXPECT_TRUE(Close(Num(*t3, 0, "WaldChiSq"), std::pow(ref[1].estimate / ref[1].stdErr, 2), 1e-7));
}

// A normal model of the motors' lifetimes themselves in several units: the
// estimates, standard errors and the scale's limits sigma exp(-+z se/sigma)
// are survreg's times the unit, and the fit converges. The parameters'
// change is judged in the lifetimes' units (at 1e-6 a change of 1e-4 is
// no convergence), and a scale of 3e-17 (at 1e-20) has limits.
TEST_F(TimefitRun, NormalLifetimesInAnyUnits) {
  const auto& ref = timefit_case("motors_gaussian").rows;
  const double z = 1.959963984540054;  // the normal quantile of 0.975
  for (double c : {1e-20, 1e-6, 1.0, 1e6}) {
    SCOPED_TRACE(c);
    std::string data = kMotorsData;
    char unit[32];
    std::snprintf(unit, sizeof unit, "%.17g", c);
    data.insert(data.find("  datalines;"), std::string("  time = time * ") + unit + ";\n");
    ASSERT_EQ(Run(data + "proc timefit; model time*cens(0) = temp / d=normal converge=1e-4;\nrun;\n"), 0) << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << Log();
    EXPECT_EQ(Num(*status, 0, "Status"), 0);
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << Log();
    for (size_t i = 0; i < ref.size(); ++i) {
      SCOPED_TRACE(ref[i].parameter);
      EXPECT_TRUE(Close(Num(*pe, i, "Estimate"), ref[i].estimate * c, 1e-6));
      EXPECT_TRUE(Close(Num(*pe, i, "StdErr"), ref[i].stdErr * c, 1e-6));
    }
    const double sigma = ref[2].estimate, v = z * ref[2].stdErr / sigma;
    EXPECT_TRUE(Close(Num(*pe, 2, "LowerCL"), sigma * std::exp(-v) * c, 1e-6));
    EXPECT_TRUE(Close(Num(*pe, 2, "UpperCL"), sigma * std::exp(v) * c, 1e-6));
  }
}

// The relative Hessian criterion g'H^-1 g is judged against the
// log-likelihood less its term -n ln(sigma) of the exact lifetimes: in the
// units where the log-likelihood of the normal model is 0 (ln c = logL / 17,
// 17 exact lifetimes), the criterion is no larger than in the motors' own
// units (it was g'H^-1 g over 1, at the rounding of a 0).
TEST_F(TimefitRun, HessianCriterionOfALogLikelihoodThatUnitsBringTo0) {
  const std::string model = "proc timefit; model time*cens(0) = temp / d=normal convg=1e-22;\nrun;\n";
  ASSERT_EQ(Run(kMotorsData + model), 0) << Log();
  const auto* info = Table("ModelInfo");
  ASSERT_NE(info, nullptr) << Log();
  double logLik = 0;
  for (size_t i = 0; i < (*info)["rows"].size(); ++i)
    if (Text(*info, i, "Label") == "Log Likelihood") logLik = Num(*info, i, "Value");
  EXPECT_TRUE(Close(logLik, timefit_case("motors_gaussian").logLik, 1e-7));
  char unit[32];
  std::snprintf(unit, sizeof unit, "%.17g", std::exp(logLik / 17));
  std::string data = kMotorsData;
  data.insert(data.find("  datalines;"), std::string("  time = time * ") + unit + ";\n");
  ASSERT_EQ(Run(data + model), 0) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(Num(*status, 0, "Status"), 0) << Log();
}

// The observations set aside leave the fit of the others.
TEST_F(TimefitRun, ObservationsSetAsideLeaveTheFitOfTheOthers) {
  ASSERT_EQ(Run(with_rows(kMotorsData, "150 0 1\n150 -5 1\n") + "proc timefit; model time*cens(0) = temp;\nrun;\n"),
            0);
  ExpectRows(timefit_case("motors_weibull").rows);
  ASSERT_EQ(Run(with_rows(timefit_fit_ref::kInspection, "5 2 1 1 0 1\n") +
                "proc timefit; class g; weight w; model (lower, upper) = x g / offset=o;\nrun;\n"),
            0);
  ExpectRows(timefit_case("inspection_weibull").rows);
  ASSERT_EQ(Run(with_rows(kBeetleData, "0 50 3 0\n1.7 10 12 50\n") + "proc dosres log10; model r/n = raw;\nrun;\n"),
            0);
  ExpectRows(dosres_case("beetle_log10").rows, 0, 1e-8);
}

// Starting values from INITIAL=, INTERCEPT= and SCALE=, and from an INEST=
// data set, show in the covariates' own units in the first iteration row;
// the fit ends where it ends from the default start.
TEST_F(TimefitRun, StartingValuesFromTheStatementAndFromInest) {
  const std::string inest = "data est; input _TYPE_ $ Intercept temp Scale; datalines;\nPARMS 17 -0.05 0.4\n;\nrun;\n";
  for (const std::string& proc : {std::string("proc timefit data=motors; model time*cens(0) = temp / initial=-0.05 "
                                              "intercept=17 scale=0.4 itprint;\nrun;\n"),
                                  std::string("proc timefit data=motors inest=est; model time*cens(0) = temp / "
                                              "itprint;\nrun;\n")}) {
    ASSERT_EQ(Run(kMotorsData + inest + proc), 0) << Log();
    const auto* it = Table("IterHistory");
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(Close(Num(*it, 0, "Intercept"), 17, 1e-14));
    EXPECT_TRUE(Close(Num(*it, 0, "temp"), -0.05, 1e-14));
    EXPECT_TRUE(Close(Num(*it, 0, "Scale"), 0.4, 1e-14));
    ExpectRows(timefit_case("motors_weibull").rows);
  }
  // The OUTEST= data set of a fit (with its COV rows) starts the next run
  // at that fit's estimates: the scale and the shape are read from _SCALE_
  // and _SHAPE1_; a shape fixed by NOSHAPE1 has no variable and keeps
  // SHAPE1=.
  for (const char* name : {"motors_weibull", "motors_gamma", "motors_gamma_shape_half"}) {
    SCOPED_TRACE(name);
    const Case& c = timefit_case(name);
    const std::string model = std::string(c.statements).substr(0, std::string(c.statements).find(" itprint"));
    ASSERT_EQ(Run(kMotorsData + "proc timefit data=motors outest=e covout noprint; " + model +
                  ";\nrun;\nproc timefit data=motors inest=e; " + model + " itprint;\nrun;\n"),
              0)
        << Log();
    const auto* it = Table("IterHistory");
    ASSERT_NE(it, nullptr) << Log();
    for (const auto& r : c.rows) EXPECT_TRUE(Close(Num(*it, 0, r.parameter), r.estimate, 1e-6)) << r.parameter;
    ExpectRows(c.rows, 0, c.seTol);
  }
  // A PARMS observation must exist.
  EXPECT_NE(Run(kMotorsData + "data est; input _TYPE_ $ Intercept temp Scale; datalines;\nCOV 1 2 3\n;\nrun;\n"
                              "proc timefit data=motors inest=est; model time*cens(0) = temp;\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(325, 447));
}

// A fit stopped by MAXITER= prints the point it stopped at, with the
// standard errors of the Hessian there: the iterate of as many Newton steps
// from the same start (tests/reference/timefit_stopped.R). Its OUTEST= row
// carries it with the status "Warning", the OUTPUT data are predicted from
// it, and no plot is drawn from it.
TEST_F(TimefitRun, StoppedFitPrintsWhereItStopped) {
  struct Stopped {
    const char* name;
    std::string program;
    const std::vector<timefit_stopped_ref::Row>& rows;
    double logLik;
    size_t iterations;
  };
  const Stopped cases[] = {
      {"lognormal", kMotorsData + "proc timefit outest=e; model time*cens(0) = temp / d=lognormal maxiter=3 itprint;\n"
                     "  output out=o xbeta=xb;\n  probplot;\nrun;\n",
       timefit_stopped_ref::kLognormal3, timefit_stopped_ref::kLognormal3LogLik, 3},
      {"probit", kBeetleData + "proc dosres outest=e; model r/n = dose / d=normal maxiter=2 itprint;\n"
                     "  output out=o xbeta=xb;\nrun;\n",
       timefit_stopped_ref::kProbit2, timefit_stopped_ref::kProbit2LogLik, 2},
  };
  for (const Stopped& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.program), 4) << Log();
    EXPECT_TRUE(Logged(325, 16) && Logged(325, 51)) << Log();
    // A step without BY hears nothing of BY groups.
    EXPECT_EQ(Log().find("BY group"), std::string::npos) << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 2);
    ExpectRows(c.rows, 0, 1e-10);
    const auto* it = Table("IterHistory");
    ASSERT_NE(it, nullptr);
    ASSERT_EQ((*it)["rows"].size(), c.iterations + 1);
    EXPECT_TRUE(Close(Num(*it, c.iterations, "Loglike"), c.logLik, 1e-12));
    const auto est = Csv("e.csv");
    ASSERT_EQ(est.size(), 2u);
    EXPECT_EQ(est[1][4], "Warning");
    EXPECT_TRUE(Close(std::stod(est[1][5]), c.logLik, 1e-12));
    for (size_t j = 0; j < c.rows.size(); ++j)
      EXPECT_TRUE(Close(std::stod(est[1][7 + j]), c.rows[j].estimate, 1e-10)) << j;
    const auto out = Csv("o.csv");
    ASSERT_GT(out.size(), 1u);
    for (size_t i = 1; i < out.size(); ++i)
      EXPECT_TRUE(Close(std::stod(out[i].back()), c.rows[0].estimate + c.rows[1].estimate * std::stod(out[i][0]),
                        1e-10))
          << i;
    // The plot statement (of the first case) draws nothing.
    EXPECT_EQ(Logged(325, 125), c.program.find("probplot") != std::string::npos);
  }
}

// A fit that converged by the change of its estimates but not by the
// relative Hessian criterion keeps its Type III tests and its plot; one
// whose Hessian at the end is singular or not positive definite has
// neither.
TEST_F(TimefitRun, TestsAndPlotsFollowTheSolversConvergence) {
  ASSERT_EQ(
      Run(kMotorsData + "proc timefit; model time*cens(0) = temp / converge=0.5 convg=1e-12;\n  probplot;\nrun;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(325, 116));
  EXPECT_NE(Table("Type3Analysis"), nullptr) << Log();
  EXPECT_FALSE(Logged(325, 125));
  // A CLASS level whose lifetimes are all censored: the Hessian at the end
  // is singular (909), or, with a covariate, not positive definite (18).
  const std::string data =
      "data d; input t c g $ x; datalines;\n10 1 a 1\n20 1 a 3\n35 1 a 2\n40 0 a 5\n55 1 a 4\n"
      "60 0 b 2\n70 0 b 6\n80 0 b 1\n;\nrun;\n";
  for (const auto& [model, message] : {std::pair<std::string, int>{"g", 909}, {"g x", 18}}) {
    ASSERT_EQ(Run(data + "proc timefit; class g; model t*c(0) = " + model + ";\n  probplot;\nrun;\n"), 4) << Log();
    EXPECT_TRUE(Logged(325, message)) << Log();
    EXPECT_EQ(Table("Type3Analysis"), nullptr);
    EXPECT_NE(Table("ParameterEstimates"), nullptr);
    EXPECT_TRUE(Logged(325, 125));
  }
}

// A model not fitted (responses that overflow the likelihood) predicts
// nothing: its OUTPUT values are missing, never a number made of an
// overflow.
TEST_F(TimefitRun, OverflowingResponsesPredictNothing) {
  ASSERT_EQ(Run("data d; input t c x; datalines;\n1e300 1 1\n2e300 1 2\n5e299 0 3\n3e300 1 4\n1e300 1 5\n;\nrun;\n"
                "proc timefit; model t*c(0) = x / d=normal;\n  output out=o p=p sres=r cdf=f;\nrun;\n"),
            4)
      << Log();
  const auto o = Csv("o.csv");
  ASSERT_EQ(o.size(), 6u);
  for (size_t i = 1; i < o.size(); ++i)
    for (size_t j = 4; j < o[i].size(); ++j) EXPECT_EQ(o[i][j], ".") << i << " " << o[0][j];
}

// Values at the ends of the doubles: a constant dose of 1e308 is aliased
// with the intercept as any constant dose is (its midpoint no longer
// overflows), and weights of 1e-320 leave a likelihood flat to the last
// digits (or not defined at the start), which the fit says instead of
// printing an overflowed variance.
TEST_F(TimefitRun, ExtremeValuesGiveNumbersOrSaySo) {
  auto program = [](const char* dose) {
    return std::string("data b; input x r n; datalines;\n") + dose + " 1 10\n" + dose + " 4 10\n" + dose +
           " 6 10\n;\nrun;\nproc dosres; model r/n = x;\nrun;\n";
  };
  ASSERT_EQ(Run(program("1")), 0) << Log();
  const double b0 = Num(*Table("ParameterEstimates"), 0, "Estimate");
  ASSERT_EQ(Run(program("1e308")), 0) << Log();
  EXPECT_FALSE(Logged(100, 62)) << Log();
  EXPECT_TRUE(Close(Num(*Table("ParameterEstimates"), 0, "Estimate"), b0, 1e-12));
  EXPECT_EQ(Num(*Table("ParameterEstimates"), 1, "DF"), 0);
  ASSERT_EQ(Run("data t; input t c w; datalines;\n10 1 1e-320\n20 1 1e-320\n35 1 1e-320\n40 0 1e-320\n;\nrun;\n"
                "proc timefit; weight w; model t*c(0) = ;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(325, 909) || Logged(325, 79)) << Log();
  EXPECT_FALSE(Logged(100, 62)) << Log();
}

// XDATA= without a plot statement is set aside with a note.
TEST_F(TimefitRun, XdataWithoutPlotIsIgnored) {
  ASSERT_EQ(Run(kMotorsData + "data x; input temp; datalines;\n130\n;\nrun;\n"
                              "proc timefit data=motors xdata=x; model time*cens(0) = temp;\nrun;\n"),
            0);
  EXPECT_NE(Log().find("the XDATA= option is ignored"), std::string::npos) << Log();
  ExpectRows(timefit_case("motors_weibull").rows);
}

// BY groups are fitted one by one; a group without usable data says so and
// the others are fitted.
TEST_F(TimefitRun, ByGroups) {
  std::string data = "data m2; input set temp time cens; datalines;\n";
  const std::string& motors = kMotorsData;
  size_t at = motors.find("datalines;\n") + 11;
  const size_t end = motors.rfind("\n;\nrun;");
  const std::string rows = motors.substr(at, end - at + 1);
  for (int set = 1; set <= 2; ++set) {
    size_t p = 0;
    for (size_t q = rows.find('\n'); q != std::string::npos; p = q + 1, q = rows.find('\n', p))
      data += std::to_string(set) + " " + rows.substr(p, q - p + 1);
  }
  data += "3 150 -1 1\n;\nrun;\n";
  EXPECT_EQ(Run(data + "proc timefit data=m2; by set; model time*cens(0) = temp;\nrun;\n"), 1) << Log();
  ExpectRows(timefit_case("motors_weibull").rows, 0);
  ExpectRows(timefit_case("motors_weibull").rows, 1);
  EXPECT_EQ(TableCount("ParameterEstimates"), 2);
  EXPECT_TRUE(Logged(325, 8));
}

// A BY group without valid observations is not analysed and says why in
// an ERROR; the groups after it run, their tables, OUTEST= and OUTPUT rows
// and plots are kept, and the step ends with code 1. When no group can be
// analysed the step also says that it fitted no model, and writes no data
// set and no plot.
TEST_F(TimefitRun, ByGroupWithoutValidObservations) {
  // Groups a and c have lifetimes (events/trials), b only missing values;
  // then group b alone.
  const std::string lifetimes =
      "data t; input g $ x time cens; datalines;\n"
      "a 1 10 1\na 2 12 1\na 3 18 0\na 1 22 1\na 2 30 1\nb 1 . 1\nb 2 . 0\n"
      "c 2 40 1\nc 3 45 0\nc 1 50 1\nc 2 60 1\nc 3 41 1\n;\nrun;\n";
  const std::string doses =
      "data t; input g $ x n r; datalines;\n"
      "a 1 10 2\na 2 10 5\na 3 10 8\nb 1 10 .\nb 2 . 4\n"
      "c 1 10 1\nc 2 10 4\nc 3 10 9\nc 4 10 9\n;\nrun;\n";
  const std::string timefit =
      "proc timefit data=t outest=e;\n  by g;\n  model time*cens(0) = x;\n  output out=o p=p;\n  probplot;\nrun;\n";
  const std::string dosres =
      "proc dosres data=t outest=e;\n  by g;\n  model r/n = x;\n  output out=o p=p;\n  predpplot;\nrun;\n";
  struct Case {
    const char* what;
    std::string program;
    int groups;       // groups analysed
    int output_rows;  // OUTPUT rows of those groups
  };
  const std::string lifetimes_b = "data t; input g $ x time cens; datalines;\nb 1 . 1\nb 2 . 0\n;\nrun;\n";
  const std::string doses_b = "data t; input g $ x n r; datalines;\nb 1 10 .\nb 2 . 4\n;\nrun;\n";
  const Case cases[] = {
      {"TIMEFIT, one group empty", lifetimes + timefit, 2, 10},
      {"DOSRES, one group empty", doses + dosres, 2, 7},
      {"TIMEFIT, no group usable", lifetimes_b + timefit, 0, 0},
      {"DOSRES, no group usable", doses_b + dosres, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "work");
    EXPECT_EQ(Run(c.program), 1) << Log();
    EXPECT_EQ(Step()["exit"], 1);
    int why = 0, warnings = 0;
    for (const auto& e : Step()["log"]) {
      if (e["set"] == 325 && e["number"] == 8) why += e["class"] == "ERROR";
      if (e["set"] == 325) warnings += e["class"] == "WARNING";
    }
    EXPECT_EQ(why, 1) << Log();
    EXPECT_EQ(warnings, 0) << Log();
    EXPECT_EQ(Logged(325, 9), c.groups == 0) << Log();
    EXPECT_EQ(TableCount("ParameterEstimates"), c.groups);
    EXPECT_EQ(Step()["plots"].size(), static_cast<size_t>(c.groups));
    if (c.groups == 0) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "e.csv"));
      EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o.csv"));
      continue;
    }
    // The rows of the groups analysed, none of group b.
    for (const char* ds : {"e.csv", "o.csv"}) {
      const auto rows = Csv(ds);
      ASSERT_FALSE(rows.empty()) << ds;
      EXPECT_EQ(rows.size() - 1, static_cast<size_t>(ds[0] == 'e' ? c.groups : c.output_rows)) << ds;
      for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i][0], "b") << ds;
    }
  }
}

// A DOSRES BY group whose class response has a single level is set aside
// with a WARNING; the groups after it are analysed
// (tests/reference/dosres_bygroups.R) and OUTEST= keeps their rows.
TEST_F(TimefitRun, DosresSingleLevelByGroup) {
  const std::string data =
      "data o; input b dose y $; datalines;\n"
      "1 1 alive\n1 2 alive\n1 3 dead\n1 4 alive\n1 5 dead\n1 1 alive\n1 2 dead\n1 3 dead\n1 4 alive\n1 5 dead\n"
      "2 1 dead\n2 2 dead\n2 3 dead\n"
      "3 1 alive\n3 2 alive\n3 3 alive\n3 4 dead\n3 5 dead\n3 1 alive\n3 2 dead\n3 3 alive\n3 4 dead\n3 5 dead\n"
      ";\nrun;\n";
  EXPECT_EQ(Run(data + "proc dosres data=o outest=e; by b; class y; model y = dose / d=logistic;\nrun;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(325, 72));
  EXPECT_NE(Log().find("WARNING"), std::string::npos) << Log();
  EXPECT_EQ(Csv("e.csv").size(), 3u) << Log();
  ASSERT_EQ(TableCount("ParameterEstimates"), 2);
  using Rows = std::vector<dosres_fit_ref::Row>;
  const Rows first = {{"Intercept", 2.0219891819517684, 1.7463127289131504},
                      {"dose", -0.67399639398392297, 0.53350209177270647}};
  const Rows last = {{"Intercept", 4.7622028654492494, 2.9066132569725407},
                     {"dose", -1.5874009551497501, 0.92058239117976703}};
  ExpectRows(first, 0, 1e-8);
  ExpectRows(last, 1, 1e-8);
  // Every group set aside: the step fitted nothing and fails.
  EXPECT_EQ(Run("data o; input b dose y $; datalines;\n1 1 dead\n1 2 dead\n2 1 alive\n2 2 alive\n;\nrun;\n"
                "proc dosres data=o; by b; class y; model y = dose;\nrun;\n"),
            255)
      << Log();
  EXPECT_TRUE(Logged(325, 9)) << Log();
}

// BY groups whose likelihood has no maximum (an events/trials response
// without events, or with events in every trial; lifetimes all censored on
// the same side) are not fitted, each with a WARNING, in TIMEFIT as in
// DOSRES: no estimates in OUTEST= (status "Not fitted") and no predictions
// in OUTPUT=, where TIMEFIT used to print the point its iterations stopped
// at (an intercept of -4.06 or 50, standard errors near 1e10) or end the
// step with an ERROR. The group that has a maximum is fitted as when it is
// run alone.
TEST_F(TimefitRun, ByGroupsWithoutAMaximumAreNotFitted) {
  const char* doses_skipped = "1 1 10 0 1 2 10 0 1 3 10 0\n2 1 10 10 2 2 10 10 2 3 10 10\n";
  const char* doses_fitted = "3 1 10 2 3 2 10 5 3 3 10 8\n";
  const char* lifetimes_skipped = "1 1 10 0 1 2 20 0 1 3 30 0\n";
  const char* lifetimes_fitted = "2 1 10 1 2 2 20 0 2 3 30 1 2 1 25 1\n3 1 10 1 3 2 20 1 3 3 30 1 3 2 12 1\n";
  const struct {
    const char* proc;
    const char* input;
    const char* skipped;  // rows of the groups without a maximum
    const char* fitted;   // rows of the others
    const char* model;
    int message;
    size_t not_fitted;  // groups
  } cases[] = {
      {"timefit", "g x n r", doses_skipped, doses_fitted, "model r/n = x", 74, 2},
      {"dosres", "g x n r", doses_skipped, doses_fitted, "model r/n = x", 74, 2},
      {"timefit", "g x t c", lifetimes_skipped, lifetimes_fitted, "model t*c(0) = x", 908, 1},
  };
  const auto col = [](const std::vector<std::string>& h, const std::string& name) {
    return static_cast<size_t>(std::find(h.begin(), h.end(), name) - h.begin());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " " + c.model);
    const std::string step = std::string("proc ") + c.proc + " data=t outest=e;\n  by g;\n  " + c.model +
                             ";\n  output out=o p=p std=s;\nrun;\n";
    auto data = [&](const std::string& rows) {
      return std::string("data t; input ") + c.input + " @@; datalines;\n" + rows + ";\nrun;\n";
    };
    // The groups with a maximum alone: their intercepts.
    ASSERT_EQ(Run(data(c.fitted) + step), 0) << Log();
    std::vector<std::string> alone;
    const auto first = Csv("e.csv");
    for (size_t i = 1; i < first.size(); ++i) alone.push_back(first[i][col(first[0], "Intercept")]);

    ASSERT_EQ(Run(data(std::string(c.skipped) + c.fitted) + step), 4) << Log();
    int warned = 0;
    for (const auto& e : Step()["log"])
      if (e["set"] == 325 && e["number"] == c.message) warned += e["class"] == "WARNING";
    EXPECT_EQ(warned, static_cast<int>(c.not_fitted)) << Log();
    EXPECT_FALSE(Logged(325, 16)) << Log();
    EXPECT_EQ(TableCount("ParameterEstimates"), static_cast<int>(alone.size())) << Log();
    const auto e = Csv("e.csv");
    const auto o = Csv("o.csv");
    ASSERT_EQ(e.size(), 1 + c.not_fitted + alone.size()) << Log();
    const size_t status = col(e[0], "_STATUS_"), intercept = col(e[0], "Intercept"), lnlike = col(e[0], "_LNLIKE_");
    const size_t p = col(o[0], "p"), se = col(o[0], "s");
    ASSERT_LT(std::max({status, intercept, lnlike}), e[0].size());
    ASSERT_LT(std::max(p, se), o[0].size());
    for (size_t i = 1; i < e.size(); ++i) {
      const bool skipped = i <= c.not_fitted;
      EXPECT_EQ(e[i][status] == "Not fitted", skipped) << e[i][status];
      // A group not fitted has no log likelihood either.
      EXPECT_EQ(e[i][lnlike] == ".", skipped) << e[i][lnlike];
      if (skipped)
        EXPECT_EQ(e[i][intercept], ".");
      else
        EXPECT_EQ(e[i][intercept], alone[i - 1 - c.not_fitted]);
    }
    for (size_t i = 1; i < o.size(); ++i) {
      const bool skipped = std::stoul(o[i][0]) <= c.not_fitted;
      EXPECT_EQ(o[i][p] == ".", skipped) << i;
      EXPECT_EQ(o[i][se] == ".", skipped) << i;
    }
  }
}

// A covariate named Intercept: the model's intercept keeps the column
// Intercept and the covariate's estimate goes under a name of its own, with
// a note (it took the intercept's column, and the intercept was lost).
TEST_F(TimefitRun, CovariateNamedInterceptKeepsTheInterceptsColumn) {
  const struct {
    std::string data;
    const char* insert_after;
    const char* proc;
    const char* response;
    double intercept, slope;  // survreg, glm (probit)
  } cases[] = {{timefit_fit_ref::kMotors, "  input temp time cens;\n",
                "proc timefit data=motors outest=e; model time*cens(0) = intercept;\nrun;\n", "time",
                timefit_case("motors_weibull").rows[0].estimate, timefit_case("motors_weibull").rows[1].estimate},
               {dosres_fit_ref::kBeetle, "  input dose n r raw;\n",
                "proc dosres data=beetle outest=e; model r/n = intercept / d=normal;\nrun;\n", "r",
                dosres_case("beetle_probit").rows[0].estimate, dosres_case("beetle_probit").rows[1].estimate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    std::string data = c.data;
    const size_t at = data.find(c.insert_after);
    ASSERT_NE(at, std::string::npos);
    const std::string covariate = c.response[0] == 't' ? "temp" : "dose";
    data.insert(at + std::string(c.insert_after).size(), "  intercept = " + covariate + ";\n");
    ASSERT_EQ(Run(data + c.proc), 0) << Log();
    EXPECT_TRUE(Logged(325, 915)) << Log();
    const auto e = Csv("e.csv");
    ASSERT_EQ(e.size(), 2u);
    const auto& h = e[0];
    const auto col = [&](const std::string& name) {
      return static_cast<size_t>(std::find(h.begin(), h.end(), name) - h.begin());
    };
    ASSERT_LT(col("Intercept"), h.size());
    ASSERT_LT(col("intercept2"), h.size());
    EXPECT_EQ(h[col("Intercept") - 1], c.response);
    EXPECT_TRUE(Close(std::stod(e[1][col("Intercept")]), c.intercept, 1e-7));
    EXPECT_TRUE(Close(std::stod(e[1][col("intercept2")]), c.slope, 1e-7));
  }
}

}  // namespace
