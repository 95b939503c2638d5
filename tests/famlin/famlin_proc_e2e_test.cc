// FAMLIN fits run through qor on one shared data set: every distribution
// with its default link and LINK= variants, OFFSET=, WEIGHT, FREQ, events/
// trials, a two-level response with DESCENDING, NOINT and the scale by ML,
// DSCALE, PSCALE and SCALE=. Expected values: R's glm with the observed
// information from numDeriv (tests/reference/famlin_proc.R).
#include <cmath>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>

#include "tests/famlin/famlin_crossed_offset_ref.h"
#include "tests/famlin/famlin_cumulative_ref.h"
#include "tests/famlin/famlin_info_ref.h"
#include "tests/famlin/famlin_lrci_cum_ref.h"
#include "tests/famlin/famlin_negbin_interior_ref.h"
#include "tests/famlin/famlin_negbin_ref.h"
#include "tests/famlin/famlin_noint_estimate_ref.h"
#include "tests/famlin/famlin_offset_ref.h"
#include "tests/famlin/famlin_power_ref.h"
#include "tests/famlin/famlin_proc_ref.h"
#include "tests/famlin/famlin_units_analyses_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace famlin_proc_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace famlin_proc_ref

namespace {

using qor::test::Close;
using qor::test::QorRun;
using famlin_proc_ref::Case;

constexpr double kTol = 1e-8;

std::string data_step() {
  return std::string("data d;\n  input x1 x2 g y n z w f t lt yb;\n  datalines;\n") + famlin_proc_ref::kData + ";\nrun;\n";
}

// Runs the case's fit on the data set `data` made by `dataStep` and
// compares every table value with R's.
class FitCheck : public QorRun {
 protected:
  // logLikOnly: the fit criteria table has the log-likelihood row alone
  // (a multinomial response without AGGREGATE=).
  void Check(const Case& c, const std::string& dataStep, const std::string& data, double seTol,
             bool logLikOnly = false) {
    ASSERT_EQ(Run(dataStep + "proc famlin data=" + data + " " + c.proc + ";\n  " + c.stmts + "\n  " + c.model +
                  "\nrun;\n"),
              0)
        << Log();
    Compare(c, seTol, logLikOnly);
  }
  void Compare(const Case& c, double seTol, bool logLikOnly);
};

class FamlinFit : public FitCheck, public ::testing::WithParamInterface<Case> {};
class FamlinNegBin : public FitCheck, public ::testing::WithParamInterface<Case> {};
class FamlinCumulative : public FitCheck, public ::testing::WithParamInterface<Case> {};

TEST_P(FamlinFit, AgreesWithR) { Check(GetParam(), data_step(), "d", kTol); }

// The standard errors of R's side come from a numerical Hessian here.
TEST_P(FamlinNegBin, AgreesWithR) { Check(GetParam(), famlin_negbin_ref::kQuine, "quine", 1e-6); }

// Cumulative logit, probit and complementary log-log models of an ordinal
// response against ordinal::clm; the table's first rows are the intercepts.
TEST_P(FamlinCumulative, AgreesWithR) {
  Check(GetParam(), famlin_cumulative_ref::kHousing, "housing", kTol, true);
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(Text(*pe, 0, "Parameter"), "Intercept1");
  EXPECT_EQ(Text(*pe, 1, "Parameter"), "Intercept2");
  const auto* profile = Table("ResponseProfile");
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ((*profile)["rows"].size(), 3u);
  EXPECT_EQ(Num(*profile, 0, "Count"), 567);  // sat = 1 (Low) in all
}

// ITPRINT of the cumulative model: the start, then one row per step, the
// last at the estimates.
TEST_F(FitCheck, CumulativeIterationHistory) {
  famlin_proc_ref::Case c = famlin_cumulative_ref::kCases[0];
  const std::string model = std::string(c.model).substr(0, std::string(c.model).size() - 1) + " itprint;";
  c.model = model.c_str();
  Check(c, famlin_cumulative_ref::kHousing, "housing", kTol, true);
  const auto* hist = Table("IterParms");
  ASSERT_NE(hist, nullptr);
  const size_t last = (*hist)["rows"].size() - 1;
  EXPECT_EQ(Num(*hist, 0, "Iter"), 0);
  EXPECT_TRUE(Close(Num(*hist, last, "Loglike"), c.logLik, 1e-9));
  EXPECT_TRUE(Close(Num(*hist, last, "Intercept1"), c.beta[0], 1e-6));
}

// EXPECTED and EMPIRICAL for the distributions with an information of their
// own: the negative binomial with its dispersion (rows of ln k observed
// under EXPECTED; no dispersion score under EMPIRICAL), the geometric and
// the cumulative logit model (tests/reference/famlin_info.R).
TEST_F(FitCheck, ExpectedAndEmpiricalOfEveryDistribution) {
  using namespace famlin_info_ref;
  struct Info {
    const char* name;
    const char* data;
    const char* statements;
    const double* se;
    size_t rows;
  };
  const char* quine = famlin_negbin_ref::kQuine;
  const char* housing = famlin_cumulative_ref::kHousing;
  const std::vector<Info> cases = {
      {"negbin_expected", quine, "class eth sex age lrn; model days = eth sex age lrn / dist=negbin expected;",
       kNegBinExpectedSe, 12},
      {"negbin_empirical", quine, "class eth sex age lrn; model days = eth sex age lrn / dist=negbin empirical;",
       kNegBinEmpiricalSe, 12},
      {"geometric_expected", quine, "class eth sex age lrn; model days = eth sex age lrn / dist=geometric expected;",
       kGeometricExpectedSe, 11},
      {"geometric_empirical", quine, "class eth sex age lrn; model days = eth sex age lrn / dist=geometric empirical;",
       kGeometricEmpiricalSe, 11},
      {"cumulative_expected", housing, "class infl type cont; freq freq; model sat = infl type cont / dist=multinomial expected;",
       kCumExpectedSe, 11},
      {"cumulative_empirical", housing, "class infl type cont; freq freq; model sat = infl type cont / dist=multinomial empirical;",
       kCumEmpiricalSe, 11},
  };
  for (const Info& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string(c.data).substr(5, std::string(c.data).find(';') - 5);
    ASSERT_EQ(Run(std::string(c.data) + "proc famlin data=" + data + ";\n  " + c.statements + "\nrun;\n"), 0) << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << Log();
    for (size_t j = 0; j < c.rows; ++j) EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), c.se[j], 1e-6, 1e-12)) << j;
  }
}

// LRCI of the cumulative logit model: the profile-likelihood limits of the
// intercepts and slopes against the roots of the profile deviance written
// out in R (confint(polr) agrees with them to its spline's accuracy); with
// ITPRINT the LRCI table lists both end points.
TEST_F(FitCheck, CumulativeLikelihoodRatioLimits) {
  using namespace famlin_lrci_cum_ref;
  ASSERT_EQ(Run(std::string(famlin_cumulative_ref::kHousing) +
                "proc famlin data=housing;\n  class infl type cont;\n  freq freq;\n"
                "  model sat = infl type cont / dist=multinomial lrci ciconv=1e-10 itprint;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  const size_t rows[] = {0, 1, 2, 3, 5, 6, 7, 9};
  for (size_t j = 0; j < 8; ++j) {
    EXPECT_TRUE(Close(Num(*pe, rows[j], "LowerCL"), kLower[j], 1e-6, 1e-9)) << j;
    EXPECT_TRUE(Close(Num(*pe, rows[j], "UpperCL"), kUpper[j], 1e-6, 1e-9)) << j;
  }
  const auto* lrci = Table("LRCI");
  ASSERT_NE(lrci, nullptr);
  ASSERT_EQ((*lrci)["rows"].size(), 16u);
  EXPECT_EQ(Text(*lrci, 0, "Parameter"), "Intercept1");
  EXPECT_TRUE(Close(Num(*lrci, 1, "Limits"), kUpper[0], 1e-6, 1e-9));
  EXPECT_TRUE(Close(Num(*lrci, 1, "Intercept1"), kUpper[0], 1e-6, 1e-9));
}

// A covariate in tiny or huge units (x times 1e-8 or 1e8) is fitted as
// well as x itself: the slope and its error scale by the inverse factor,
// the intercept is unchanged, for the Newton fits, the cumulative model and
// GEE. Expected values: tests/reference/famlin_units.R (glm, clm, geeglm).
const char kUnitsData[] =
    "data u;\n  input x yp yg yb yo id;\n  xs = x * 1e-8;\n  xl = x * 1e8;\n  datalines;\n"
    "0.12 1 2.1 0 1 1\n0.35 0 2.9 0 1 1\n0.41 2 2.4 0 2 1\n0.58 1 3.8 1 1 1\n"
    "0.66 3 3.1 0 1 2\n0.79 2 4.6 0 2 2\n0.93 2 4.0 1 3 2\n1.05 4 5.3 0 1 2\n"
    "1.18 3 4.4 1 2 3\n1.24 5 6.8 1 2 3\n1.37 4 5.2 0 3 3\n1.52 6 7.9 1 2 3\n"
    "1.61 5 6.1 1 3 4\n1.75 8 9.4 1 3 4\n1.88 6 7.7 1 2 4\n1.97 9 10.6 1 3 4\n;\nrun;\n";

TEST_F(FitCheck, CovariatesInTinyOrHugeUnits) {
  const std::string data = kUnitsData;
  struct Units {
    const char* name;
    const char* model;  // "X" stands for the covariate
    const char* repeated;
    const char* table;
    const char* seColumn;
    size_t slopeRow;
    double est[2], se[2];  // intercept (the first), slope of x
  };
  const Units cases[] = {
      {"normal", "yg = X /", "", "ParameterEstimates", "StdErr", 1,
       {0.984968269258913, 4.05172358942317}, {0.516140554978915, 0.422699655102752}},
      {"poisson", "yp = X / dist=poisson", "", "ParameterEstimates", "StdErr", 1,
       {-0.149022819091309, 1.17990661639623}, {0.394582982326644, 0.26308256526437}},
      {"logit", "yb = X / dist=binomial", "", "ParameterEstimates", "StdErr", 1,
       {-3.38474905056786, 3.50911162483253}, {1.7908635096497, 1.65774489188138}},
      // NOCENTER fits the columns as they are: the same model, the
      // same estimates; x in any units is kept (not taken for aliased).
      {"poisson_nocenter", "yp = X / dist=poisson nocenter", "", "ParameterEstimates", "StdErr", 1,
       {-0.149022819091309, 1.17990661639623}, {0.394582982326644, 0.26308256526437}},
      {"logit_nocenter", "yb = X / dist=binomial nocenter", "", "ParameterEstimates", "StdErr", 1,
       {-3.38474905056786, 3.50911162483253}, {1.7908635096497, 1.65774489188138}},
      {"gamma_log", "yg = X / dist=gamma link=log", "", "ParameterEstimates", "StdErr", 1,
       {0.72175169873887, 0.799116975236983}, {0.0800985986385921, 0.065733172616896}},
      // The first intercept and the slope; the slope's error only (clm's
      // intercept errors are of its own parametrisation).
      {"cumlogit", "yo = X / dist=multinomial", "", "ParameterEstimates", "StdErr", 2,
       {2.24969274974972, -3.22845366473872}, {-1, 1.25474941389706}},
      {"gee_ind", "yp = X / dist=poisson", "repeated subject=id / type=ind converge=1e-10;", "GEEEmpPEst", "Stderr", 1,
       {-0.14902281909131, 1.17990661639623}, {0.192315110516617, 0.116442156365719}},
  };
  const std::pair<const char*, double> units[] = {{"x", 1.0}, {"xs", 1e-8}, {"xl", 1e8}};
  for (const Units& c : cases) {
    for (const auto& [var, factor] : units) {
      SCOPED_TRACE(std::string(c.name) + " " + var);
      std::string model = c.model;
      model.replace(model.find('X'), 1, var);
      const std::string cls = std::string(c.name) == "gee_ind" ? "class id; " : "";
      // The logit models the event 1, as R does.
      const std::string desc = std::string(c.name).starts_with("logit") ? " desc" : "";
      ASSERT_EQ(Run(data + "proc famlin data=u" + desc + ";\n  " + cls + "model " + model + " converge=1e-10;\n  " + c.repeated +
                    "\nrun;\n"),
                0)
          << Log();
      const auto* pe = Table(c.table);
      ASSERT_NE(pe, nullptr) << Log();
      EXPECT_TRUE(Close(Num(*pe, 0, "Estimate"), c.est[0], 1e-7));
      EXPECT_TRUE(Close(Num(*pe, c.slopeRow, "Estimate"), c.est[1] / factor, 1e-7));
      if (c.se[0] > 0) {
        EXPECT_TRUE(Close(Num(*pe, 0, c.seColumn), c.se[0], 1e-6));
      }
      EXPECT_TRUE(Close(Num(*pe, c.slopeRow, c.seColumn), c.se[1] / factor, 1e-6));
    }
  }
}

// Weights in tiny units weigh the observations as the weights themselves
// do: no column is taken for aliased at 1e-12 (the aliasing sweep's floor
// follows the weights' size), and at 1e-17 a deviance in the weights'
// units is not taken for an exact fit. A DIVISOR= in tiny units divides
// the estimate. Expected values: tests/reference/famlin_units_analyses.R
// (lm, glm).
TEST_F(FitCheck, WeightsAndDivisorsInTinyUnits) {
  using namespace famlin_units_analyses_ref;
  std::string data = kUnitsData;
  data.insert(data.find("  datalines"), "  ws = (1 + mod(_n_, 3)) * 1e-12;\n  wt = ws * 1e-5;\n");
  ASSERT_EQ(Run(data + "proc famlin data=u;\n  weight ws;\n  model yg = x;\nrun;\n"
                       "proc famlin data=u;\n  model yp = x / dist=poisson converge=1e-10;\n"
                       "  estimate 'x' x 1 / divisor=1e-14;\nrun;\n"
                       "proc famlin data=u;\n  weight wt;\n  model yg = x / dist=gamma converge=1e-10;\nrun;\n"
                       "proc famlin data=u;\n  weight wt;\n  model yp = x / dist=poisson dscale converge=1e-10;\nrun;\n"),
            0)
      << Log();
  const auto* gamma = Table("ParameterEstimates", 0, 3);
  const auto* dscale = Table("ParameterEstimates", 0, 4);
  ASSERT_NE(gamma, nullptr);
  ASSERT_NE(dscale, nullptr);
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(Num(*gamma, j, "DF"), 1) << j;
    EXPECT_TRUE(Close(Num(*gamma, j, "Estimate"), kWeightedGamma[j], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*dscale, j, "StdErr"), kWeightedDscaleSe[j], 1e-7)) << j;
  }
  const auto* pe = Table("ParameterEstimates", 0, 1);
  ASSERT_NE(pe, nullptr) << Log();
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(Num(*pe, j, "DF"), 1) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kWeighted[j], 1e-9)) << j;
  }
  const auto* est = Table("Estimates", 0, 2);
  ASSERT_NE(est, nullptr) << Log();
  EXPECT_TRUE(Close(Num(*est, 0, "Estimate"), kSlope * 1e14, 1e-7));
  EXPECT_TRUE(Close(Num(*est, 0, "StdErr"), kSlopeSe * 1e14, 1e-6));
}

// LINK=POWER(0.333) fits the link mu^0.333 with its own inverse, 1/p not
// rounded to 3 (tests/reference/famlin_power.R, glm's power link; its
// errors from the expected information, as EXPECTED gives them).
TEST_F(FitCheck, PowerLinkKeepsItsExponent) {
  using namespace famlin_power_ref;
  ASSERT_EQ(Run(std::string(kUnitsData) +
                "proc famlin data=u;\n  model yp = x / dist=poisson link=power(0.333) expected converge=1e-10;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kEstimates[j], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), kStdErrs[j], 1e-6)) << j;
  }
}

// The analyses of a covariate in tiny units (x * 1e-8) or far from 0
// (x + 1e8; x + 1e9 for the cumulative logit) are those of x: its Type 3
// and CONTRAST likelihood ratios, and ESTIMATE of its slope, are estimable
// (the estimability check judges the fit's standardized columns). Expected
// values: tests/reference/famlin_units_analyses.R (glm, glm.nb, polr).
TEST_F(FitCheck, AnalysesOfCovariatesInTinyUnitsOrFarFromZero) {
  using namespace famlin_units_analyses_ref;
  std::string data = kUnitsData;
  data.insert(data.find("  datalines"), "  xb = x + 1e8;\n  xc = x + 1e9;\n");
  const struct {
    const char* model;  // "X" stands for the covariate
    const char* far;    // the covariate far from 0
    double lr;
    bool estimate;
  } models[] = {{"yp = X / dist=poisson", "xb", kLrPoisson, true},
                {"yp = X / dist=negbin", "xb", kLrNegbin, false},
                {"yo = X / dist=multinomial", "xc", kLrCumLogit, false}};
  for (const auto& c : models) {
    for (const std::string var : {"xs", c.far}) {
      SCOPED_TRACE(std::string(c.model) + " " + var);
      const double factor = var == "xs" ? 1e-8 : 1.0;
      std::string model = c.model;
      model.replace(model.find('X'), 1, var);
      ASSERT_EQ(Run(data + "proc famlin data=u;\n  model " + model + " type3 converge=1e-10;\n  contrast 'x' " + var +
                    " 1;\n" + (c.estimate ? "  estimate 'x' " + var + " 1;\n" : "") + "run;\n"),
                0)
          << Log();
      const auto* t3 = Table("Type3");
      const auto* con = Table("Contrasts");
      ASSERT_NE(t3, nullptr) << Log();
      ASSERT_NE(con, nullptr) << Log();
      EXPECT_EQ(Num(*t3, 0, "DF"), 1);
      EXPECT_TRUE(Close(Num(*t3, 0, "ChiSq"), c.lr, 1e-6));
      EXPECT_EQ(Num(*con, 0, "DF"), 1);
      EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), c.lr, 1e-6));
      if (c.estimate) {
        const auto* est = Table("Estimates");
        ASSERT_NE(est, nullptr) << Log();
        EXPECT_TRUE(Close(Num(*est, 0, "Estimate"), kSlope / factor, 1e-7));
        EXPECT_TRUE(Close(Num(*est, 0, "StdErr"), kSlopeSe / factor, 1e-6));
      }
    }
  }
}

// A classification crossed with a covariate far from 0 (x + 1e8): the
// columns of g*x are nearly 1e8 times g's, yet the fit keeps them (their
// slopes are those of x itself) and Type 3 tests every effect on its full
// degrees of freedom: x and g*x as with x, g at the covariate's 0. Expected
// values: tests/reference/famlin_crossed_offset.R (glm).
TEST_F(FitCheck, ClassificationCrossedWithCovariateFarFromZero) {
  using namespace famlin_crossed_offset_ref;
  const std::string data = std::string("data c;\n  input g $ x y @@;\n  xb = x + 1e8;\n  datalines;\n") + kData + "\n;\nrun;\n";
  for (const std::string var : {"x", "xb"}) {
    SCOPED_TRACE(var);
    ASSERT_EQ(Run(data + "proc famlin data=c;\n  class g;\n  model y = g " + var + " g*" + var +
                  " / dist=poisson type3 converge=1e-10;\nrun;\n"),
              0)
        << Log();
    const auto* t3 = Table("Type3");
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(t3, nullptr) << Log();
    ASSERT_NE(pe, nullptr) << Log();
    const double lr[3] = {var == "x" ? kLr[0] : kLrGroupsFar, kLr[1], kLr[2]};
    for (size_t e = 0; e < 3; ++e) {
      EXPECT_EQ(Num(*t3, e, "DF"), e == 1 ? 1 : 2) << e;
      EXPECT_TRUE(Close(Num(*t3, e, "ChiSq"), lr[e], 1e-6)) << e;
    }
    // Rows 4 to 6: x and g*x at a and b.
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(Num(*pe, 4 + j, "DF"), 1) << j;
      EXPECT_TRUE(Close(Num(*pe, 4 + j, "Estimate"), kSlopes[j], 1e-7)) << j;
    }
  }
}

// Under NOINT an intercept term of ESTIMATE or CONTRAST multiplies the held
// intercept and is filled in over the classification effects as an
// intercept term is ('intercept 1' was refused with 134): the mean of the
// group effects, plus the held value. A CONTRAST held away from 0 by
// INTERCEPT= is still refused. Expected values:
// tests/reference/famlin_noint_estimate.R (glm).
TEST_F(FitCheck, InterceptTermsUnderNoint) {
  using namespace famlin_noint_estimate_ref;
  const std::string data = std::string("data n;\n  input g $ x y @@;\n  datalines;\n") +
                           famlin_noint_estimate_ref::kData + "\n;\nrun;\n";
  for (const char* held : {"", " intercept=0.5"}) {
    SCOPED_TRACE(held);
    const bool zero = *held == '\0';
    ASSERT_EQ(Run(data + "proc famlin data=n;\n  class g;\n  model y = g x / dist=poisson noint converge=1e-10" + held +
                  ";\n  estimate 'i' intercept 1;\n  estimate 'i a' intercept 1 g 1 0 0;\n  contrast 'i' intercept 1;\nrun;\n"),
              zero ? 0 : 4)
        << Log();
    EXPECT_EQ(Logged(500, 134), !zero);
    const auto* est = Table("Estimates");
    ASSERT_NE(est, nullptr) << Log();
    // The group effects move with the held value; their mean plus it, and
    // the effect of a plus it, do not.
    EXPECT_TRUE(Close(Num(*est, 0, "Estimate"), kMean, 1e-8));
    EXPECT_TRUE(Close(Num(*est, 0, "StdErr"), kMeanSe, 1e-6));
    EXPECT_TRUE(Close(Num(*est, 1, "Estimate"), kA, 1e-8));
    EXPECT_TRUE(Close(Num(*est, 1, "StdErr"), kASe, 1e-6));
    if (zero) {
      const auto* con = Table("Contrasts");
      ASSERT_NE(con, nullptr) << Log();
      EXPECT_EQ(Num(*con, 0, "DF"), 1);
      EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), kLrMean, 1e-6));
    }
  }
}

// A covariate a x + b with a large offset or a small spread (0.01 x + 1000,
// a time stamp in seconds 2e9 + 1e4 x, 1e-6 x + 5, 3 x - 1e6) is estimated
// as x itself: it is not taken for aliased with the intercept, and its
// estimates and errors are those that follow from the fit on x, for the
// Newton fits and GEE (tests/reference/famlin_offset.R: glm, and the GEE
// sandwich written out).
std::string offset_data() {
  std::string data = "data o;\n  input x yp yb id;\n";
  int k = 0;
  for (const auto& sh : famlin_offset_ref::kShifts) {
    char line[96];
    std::snprintf(line, sizeof line, "  c%d = %.17g * x + %.17g;\n", k++, sh.a, sh.b);
    data += line;
  }
  return data + "  x3 = 3 * x;\n  x4 = x + 0.0001 * id;\n  pair = ceil(id / 2);\n  datalines;\n" + famlin_offset_ref::kData + ";\nrun;\n";
}

TEST_F(FitCheck, CovariatesWithLargeOffsetsOrSmallSpreads) {
  using namespace famlin_offset_ref;
  const struct {
    const char* name;
    const char* model;  // "C" stands for the column
    const char* extra;
    const char* table;
    const char* seColumn;
    const Fit* fits;
  } models[] = {
      {"poisson", "yp = C / dist=poisson", "", "ParameterEstimates", "StdErr", kPoisson},
      {"logit", "yb = C / dist=binomial", "", "ParameterEstimates", "StdErr", kLogit},
      {"gee_ind", "yp = C / dist=poisson", "repeated subject=id / type=ind converge=1e-12;", "GEEEmpPEst", "Stderr",
       kGeeInd},
  };
  const std::string data = offset_data();
  for (const auto& c : models) {
    for (size_t k = 0; k < std::size(kShifts); ++k) {
      SCOPED_TRACE(std::string(c.name) + " c" + std::to_string(k));
      std::string model = c.model;
      model.replace(model.find('C'), 1, "c" + std::to_string(k));
      const std::string desc = std::string(c.name).starts_with("logit") ? " desc" : "";
      ASSERT_EQ(Run(data + "proc famlin data=o" + desc + ";\n  class id;\n  model " + model +
                    " converge=1e-12;\n  " + c.extra + "\nrun;\n"),
                0)
          << Log();
      const auto* pe = Table(c.table);
      ASSERT_NE(pe, nullptr) << Log();
      if (std::string(c.table) == "ParameterEstimates") {
        EXPECT_EQ(Num(*pe, 1, "DF"), 1);
      }
      const Fit& f = c.fits[k];
      for (size_t j = 0; j < 2; ++j) {
        EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), f.est[j], 1e-9)) << j;
        EXPECT_TRUE(Close(Num(*pe, j, c.seColumn), f.se[j], 1e-8)) << j;
      }
    }
  }
}

// The same under an exchangeable working correlation: the estimates and
// both errors of c1 = 0.01 x + 1000 and of the time stamp c2 follow from
// the fit on x.
TEST_F(FitCheck, GeeCovariateWithLargeOffsetFollowsFromX) {
  using namespace famlin_offset_ref;
  auto fit = [this](const std::string& column, const char* table, const char* se) {
    std::vector<double> out;
    EXPECT_EQ(Run(offset_data() + "proc famlin data=o;\n  class id;\n  model yp = " + column +
                  " / dist=poisson;\n  repeated subject=id / type=exch converge=1e-12 modelse;\nrun;\n"),
              0)
        << Log();
    const auto* pe = Table(table);
    if (pe == nullptr) return out;
    for (size_t j = 0; j < 2; ++j) {
      out.push_back(Num(*pe, j, "Estimate"));
      out.push_back(Num(*pe, j, se));
    }
    return out;
  };
  for (const char* table : {"GEEEmpPEst", "GEEModPEst"}) {
    SCOPED_TRACE(table);
    const std::vector<double> x = fit("x", table, "Stderr");
    ASSERT_EQ(x.size(), 4u);
    for (size_t k : {1u, 2u}) {
      SCOPED_TRACE(k);
      const std::vector<double> c = fit("c" + std::to_string(k), table, "Stderr");
      ASSERT_EQ(c.size(), 4u);
      const double a = kShifts[k].a, b = kShifts[k].b;
      // The x fit's slope and its error carried to the column; the
      // intercept through the linear predictor at x = 0 (the column at b).
      EXPECT_TRUE(Close(c[2], x[2] / a, 1e-8));
      EXPECT_TRUE(Close(c[3], x[3] / a, 1e-7));
      EXPECT_TRUE(Close(c[0] + c[2] * b, x[0], 1e-6));
    }
  }
}

// The analyses that refit the model are the same with 0.01 x + 1000 in
// place of x: the Type 1 and Type 3 likelihood ratios (of the column and
// of the other effect), the CONTRAST likelihood ratio, the GEE score
// statistics, and the likelihood-ratio limits (found, divided by 0.01 for
// the slope).
TEST_F(FitCheck, RefitAnalysesOfAColumnWithLargeOffset) {
  auto run = [this](const std::string& column, const std::string& rest) {
    const std::string program = offset_data() + "proc famlin data=o;\n  class id pair;\n  model yp = " + column +
                                " pair / dist=poisson " + rest + "\nrun;\n";
    EXPECT_EQ(Run(program), 0) << Log();
    EXPECT_FALSE(Logged(500, 132)) << Log();
  };
  auto stats = [this](const char* name, const char* column) {
    std::vector<double> out;
    const auto* t = Table(name);
    if (t == nullptr) return out;
    for (size_t i = 0; i < (*t)["rows"].size(); ++i) out.push_back(Num(*t, i, column));
    return out;
  };
  const std::string glm = "type1 type3 lrci converge=1e-12 ciconv=1e-10;\n  contrast 'c' C 1;\n  contrast 'p' pair 1 -1 0;";
  const std::string gee = "type3;\n  repeated subject=id / type=exch converge=1e-12;\n  contrast 'c' C 1;\n"
                          "  contrast 'p' pair 1 -1 0;";
  for (const std::string& rest : {glm, gee}) {
    const bool isGee = rest == gee;
    SCOPED_TRACE(isGee ? "gee" : "glm");
    std::vector<std::vector<double>> x, c1;
    for (const char* column : {"x", "c1"}) {
      std::string r = rest;
      for (size_t at; (at = r.find(" C ")) != std::string::npos;) r.replace(at, 3, std::string(" ") + column + " ");
      run(column, r);
      auto& out = std::string(column) == "x" ? x : c1;
      out.push_back(stats("Type3", "ChiSq"));
      out.push_back(stats("Contrasts", "ChiSq"));
      if (!isGee) {
        out.push_back(stats("Type1", "ChiSq"));
        out.push_back(stats("ParameterEstimates", "LowerCL"));
        out.push_back(stats("ParameterEstimates", "UpperCL"));
      }
    }
    for (size_t t = 0; t < x.size(); ++t) {
      ASSERT_EQ(x[t].size(), c1[t].size()) << t;
      ASSERT_FALSE(x[t].empty()) << t;
      for (size_t i = 0; i < x[t].size(); ++i) {
        if (std::isnan(x[t][i])) {
          EXPECT_TRUE(std::isnan(c1[t][i])) << t << " " << i;
          continue;
        }
        // The limits: the intercept's differ (it is that of another
        // column), the slope's divide by 0.01, the others agree.
        if (t >= 3 && i == 0) continue;
        const double factor = t >= 3 && i == 1 ? 0.01 : 1.0;
        EXPECT_TRUE(Close(c1[t][i], x[t][i] / factor, isGee ? 1e-7 : 1e-8)) << t << " " << i;
      }
    }
  }
}

// True aliasing is still found: a column that is a linear function of an
// earlier one (0.01 x + 1000 after x, 3 x after x) and a classification
// effect nested in an earlier one (pairs of subjects after the subjects)
// have no parameters, in the Newton fits and GEE; the other columns keep
// the fit on x alone (tests/reference/famlin_offset.R).
TEST_F(FitCheck, TrueAliasingIsStillFound) {
  using namespace famlin_offset_ref;
  const std::string data = offset_data();
  for (const char* model : {"yp = x c1", "yp = x x3"}) {
    SCOPED_TRACE(model);
    ASSERT_EQ(Run(data + "proc famlin data=o;\n  model " + std::string(model) +
                  " / dist=poisson converge=1e-12;\nrun;\n"),
              0)
        << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << Log();
    EXPECT_EQ(Num(*pe, 1, "DF"), 1);
    EXPECT_EQ(Num(*pe, 2, "DF"), 0);
    EXPECT_EQ(Num(*pe, 2, "Estimate"), 0);
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kPoisson[0].est[j], 1e-9)) << j;
      EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), kPoisson[0].se[j], 1e-8)) << j;
    }
  }
  ASSERT_EQ(Run(data + "proc famlin data=o;\n  class id pair;\n  model yp = id pair / dist=poisson;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  // Intercept, six subjects (the last aliased), three pairs (all aliased).
  const double df[] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
  for (size_t j = 0; j < std::size(df); ++j) EXPECT_EQ(Num(*pe, j, "DF"), df[j]) << j;
  ASSERT_EQ(Run(data +
                "proc famlin data=o;\n  class id;\n  model yp = x c1 / dist=poisson;\n"
                "  repeated subject=id / type=ind converge=1e-12;\nrun;\n"),
            0)
      << Log();
  const auto* gee = Table("GEEEmpPEst");
  ASSERT_NE(gee, nullptr) << Log();
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(Close(Num(*gee, j, "Estimate"), kGeeInd[0].est[j], 1e-9)) << j;
    EXPECT_TRUE(Close(Num(*gee, j, "Stderr"), kGeeInd[0].se[j], 1e-8)) << j;
  }
  EXPECT_EQ(Num(*gee, 2, "Estimate"), 0);
  EXPECT_EQ(Num(*gee, 2, "Stderr"), 0);
  // SINGULAR= is the sweep's tolerance: x + 1e-4 id after x keeps about
  // 3e-8 of its standardized sum of squares, a parameter by default and
  // aliased at SINGULAR=1e-6.
  for (const char* singular : {"", " singular=1e-6"}) {
    SCOPED_TRACE(singular);
    ASSERT_EQ(Run(data + "proc famlin data=o;\n  model yp = x x4 / dist=poisson" + singular + ";\nrun;\n"), 0) << Log();
    const auto* t = Table("ParameterEstimates");
    ASSERT_NE(t, nullptr) << Log();
    EXPECT_EQ(Num(*t, 2, "DF"), *singular == '\0' ? 1 : 0);
  }
}

// Counts no more dispersed than Poisson counts: the negative binomial's
// dispersion ends on its boundary 0 (shown as 1e-10, without a standard
// error) and the regression parameters are the Poisson fit's
// (tests/reference/famlin_units.R, glm's Poisson fit).
// Slightly overdispersed counts: the dispersion's maximum is small but
// inside (the profile in theta = 1/k turns convex past it, where a plain
// Newton step runs off to the boundary).
TEST_F(FitCheck, NegativeBinomialSmallInteriorDispersion) {
  Check(famlin_negbin_interior_ref::kCase, data_step(), "d", 1e-6);
}

// Its likelihood-ratio limits: the profile stays within the cut-off down to
// k = 0 (the Poisson fit), so the dispersion's interval reaches its bound:
// the lower limit is 0, the upper one where the profile has fallen by the
// quantile, and no search is reported as stopped.
TEST_F(FitCheck, NegativeBinomialSmallDispersionHasAnUpperLimitOnly) {
  ASSERT_EQ(Run(data_step() +
                "proc famlin data=d;\n  class g;\n  model y = x1 x2 g / dist=negbin offset=t lrci ciconv=1e-10;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_EQ(Text(*pe, 6, "Parameter"), "Dispersion");
  EXPECT_TRUE(Close(Num(*pe, 6, "UpperCL"), famlin_negbin_interior_ref::kDispersionUpper, 1e-8));
  EXPECT_EQ(Num(*pe, 6, "LowerCL"), 0.0);
  EXPECT_FALSE(Logged(500, 132)) << Log();
}

// Its log-likelihood is the Poisson one, and its likelihood-ratio limits
// those of the profile over k >= 0 (which stays at k = 0 at the limits of
// the regression parameters); the dispersion's lower limit is its bound,
// its upper one where its profile has fallen by the quantile
// (tests/reference/famlin_units_analyses.R).
TEST_F(FitCheck, NegativeBinomialDispersionOnItsBoundary) {
  using namespace famlin_units_analyses_ref;
  ASSERT_EQ(Run(std::string(kUnitsData) + "proc famlin data=u;\n  model yp = x / dist=negbin lrci ciconv=1e-10;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  const auto* status = Table("ConvergenceStatus");
  const auto* fit = Table("ModelFit");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_NE(status, nullptr);
  ASSERT_NE(fit, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const double est[] = {-0.149022819091309, 1.17990661639623}, se[] = {0.394582982326644, 0.26308256526437};
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), est[j], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), se[j], 1e-6)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "LowerCL"), kLimits[j][0], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "UpperCL"), kLimits[j][1], 1e-8)) << j;
  }
  EXPECT_EQ(Text(*pe, 2, "Parameter"), "Dispersion");
  EXPECT_LE(Num(*pe, 2, "Estimate"), 1e-9);
  EXPECT_EQ(Num(*pe, 2, "StdErr"), 0);
  EXPECT_EQ(Num(*pe, 2, "LowerCL"), Num(*pe, 2, "Estimate"));
  EXPECT_TRUE(Close(Num(*pe, 2, "UpperCL"), kDispersionUpper, 1e-8));
  // (k = 1e-10 lowers it by about 2e-9.)
  EXPECT_TRUE(Close(Num(*fit, 4, "Value"), kLogLikBoundary, 1e-9));
}

void FitCheck::Compare(const Case& c, double seTol, bool logLikOnly) {
  const auto* pe = Table("ParameterEstimates");
  const auto* fit = Table("ModelFit");
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(pe, nullptr) << Listing() << Log();
  ASSERT_NE(fit, nullptr);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  ASSERT_EQ((*pe)["rows"].size(), c.beta.size() + 1);
  for (size_t j = 0; j < c.beta.size(); ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), c.beta[j], kTol, 1e-12)) << "row " << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), c.se[j], seTol, 1e-12)) << "row " << j;
    // An aliased column has no estimate: DF 0 and no test.
    EXPECT_EQ(Num(*pe, j, "DF"), c.se[j] > 0 ? 1 : 0) << "row " << j;
    if (c.se[j] > 0) {
      const double z = 1.959963984540054;
      EXPECT_TRUE(Close(Num(*pe, j, "LowerCL"), c.beta[j] - z * c.se[j], seTol, 1e-12));
      EXPECT_TRUE(Close(Num(*pe, j, "ChiSq"), std::pow(c.beta[j] / c.se[j], 2), 2 * seTol));
    } else {
      EXPECT_TRUE(std::isnan(Num(*pe, j, "ChiSq")));
    }
  }
  const size_t s = c.beta.size();
  const std::string name = c.name;
  EXPECT_EQ(Text(*pe, s, "Parameter"), name.rfind("negbin", 0) == 0 || name == "geometric" ? "Dispersion" : "Scale");
  EXPECT_TRUE(Close(Num(*pe, s, "Estimate"), c.scale, kTol)) << Num(*pe, s, "Estimate");
  EXPECT_TRUE(Close(Num(*pe, s, "StdErr"), c.scaleSe, seTol, 1e-12));
  if (logLikOnly) {
    ASSERT_EQ((*fit)["rows"].size(), 1u);
    EXPECT_TRUE(Close(Num(*fit, 0, "Value"), c.logLik, kTol));
    return;
  }
  const double values[] = {c.deviance, c.scaledDeviance, c.pearson, c.scaledPearson, c.logLik};
  for (size_t r = 0; r < 5; ++r) EXPECT_TRUE(Close(Num(*fit, r, "Value"), values[r], kTol)) << "criterion " << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, FamlinFit, ::testing::ValuesIn(famlin_proc_ref::kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, FamlinCumulative, ::testing::ValuesIn(famlin_cumulative_ref::kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, FamlinNegBin, ::testing::ValuesIn(famlin_negbin_ref::kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
