// FAMLIN fits run through qor on one shared data set: every distribution
// with its default link and LINK= variants, OFFSET=, WEIGHT, FREQ, events/
// trials, a two-level response with DESCENDING, NOINT and the scale by ML,
// DSCALE, PSCALE and SCALE=. Expected values: R's glm with the observed
// information from numDeriv (tests/reference/famlin_proc.R).
#include <cmath>
#include <ostream>
#include <string>
#include <utility>

#include "tests/famlin/famlin_cumulative_ref.h"
#include "tests/famlin/famlin_info_ref.h"
#include "tests/famlin/famlin_lrci_cum_ref.h"
#include "tests/famlin/famlin_negbin_interior_ref.h"
#include "tests/famlin/famlin_negbin_ref.h"
#include "tests/famlin/famlin_proc_ref.h"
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
      const std::string desc = std::string(c.name) == "logit" ? " desc" : "";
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

// Its likelihood-ratio limits: the profile stays within the bound down to
// k = 0, so the dispersion has an upper limit only: the lower search stops
// at the iteration limit (the step ends with the warnings code), the
// estimates table shows the last point it reached, below the estimate,
// and the warning names the dispersion.
TEST_F(FitCheck, NegativeBinomialSmallDispersionHasAnUpperLimitOnly) {
  ASSERT_EQ(Run(data_step() +
                "proc famlin data=d;\n  class g;\n  model y = x1 x2 g / dist=negbin offset=t lrci ciconv=1e-10;\nrun;\n"),
            4)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_EQ(Text(*pe, 6, "Parameter"), "Dispersion");
  EXPECT_TRUE(Close(Num(*pe, 6, "UpperCL"), famlin_negbin_interior_ref::kDispersionUpper, 1e-8));
  const double lower = Num(*pe, 6, "LowerCL");
  EXPECT_GT(lower, 0);
  EXPECT_LT(lower, Num(*pe, 6, "Estimate"));
  EXPECT_TRUE(Logged(500, 132));
  EXPECT_NE(Log().find("limit of Dispersion"), std::string::npos) << Log();
}

TEST_F(FitCheck, NegativeBinomialDispersionOnItsBoundary) {
  ASSERT_EQ(Run(std::string(kUnitsData) + "proc famlin data=u;\n  model yp = x / dist=negbin;\nrun;\n"), 0) << Log();
  const auto* pe = Table("ParameterEstimates");
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const double est[] = {-0.149022819091309, 1.17990661639623}, se[] = {0.394582982326644, 0.26308256526437};
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), est[j], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), se[j], 1e-6)) << j;
  }
  EXPECT_EQ(Text(*pe, 2, "Parameter"), "Dispersion");
  EXPECT_LE(Num(*pe, 2, "Estimate"), 1e-9);
  EXPECT_EQ(Num(*pe, 2, "StdErr"), 0);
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
