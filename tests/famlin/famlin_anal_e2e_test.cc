// FAMLIN analyses run through qor: the Type 1 table (nested fits), the
// Type 3 table with likelihood-ratio and Wald statistics, and the
// likelihood-ratio limits in the estimates table, for Poisson, binomial
// events/trials, gamma and normal models with CLASS effects, an
// interaction, DSCALE and an aliased covariate. Expected values: R's glm
// (tests/reference/famlin_anal.R).
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/famlin/famlin_anal_ref.h"
#include "tests/famlin/famlin_cumulative_ref.h"
#include "tests/famlin/famlin_lrci_cum_ref.h"
#include "tests/famlin/famlin_lrci_small_ref.h"
#include "tests/famlin/famlin_negbin_ref.h"
#include "tests/famlin/famlin_options_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace famlin_anal_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const LagrangeCase& c, std::ostream* os) { *os << c.name; }
}  // namespace famlin_anal_ref

namespace {

using famlin_anal_ref::Case;
using famlin_anal_ref::Row;
using qor::test::Close;
using qor::test::QorRun;

constexpr double kTol = 1e-7;

std::string data_step() {
  return std::string("data d;\n  input x1 x2 x3 g h y n z;\n  datalines;\n") + famlin_anal_ref::kData + ";\nrun;\n";
}

// A MODEL statement with LRCI searching its limits to the accuracy of the
// references (CICONV=1e-10; the default 1e-4 stops within about 1e-5 of
// them).
std::string tight_limits(std::string model) {
  if (model.find("lrci") != std::string::npos) model.insert(model.rfind(';'), " ciconv=1e-10");
  return model;
}

// A value of R's side against the table's: NaN stands for a missing or
// blank cell.
::testing::AssertionResult Same(double got, double want) {
  if (std::isnan(want)) {
    if (std::isnan(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " where a blank or missing cell was expected";
  }
  // p-values far in the tail are compared on an absolute scale too.
  return Close(got, want, kTol, 1e-14);
}

class AnalysisRun : public QorRun {
 protected:
  void CompareTable(const char* name, const std::vector<Row>& rows, bool type1, bool fColumns) {
    if (rows.empty()) {
      EXPECT_EQ(Table(name), nullptr) << name;
      return;
    }
    const auto* t = Table(name);
    ASSERT_NE(t, nullptr) << name << "\n" << Log();
    ASSERT_EQ((*t)["rows"].size(), rows.size()) << name;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      if (type1) {
        const char* stat = Column(*t, "Deviance") >= 0 ? "Deviance" : "Loglike2";
        EXPECT_TRUE(Same(Num(*t, i, stat), r.stat)) << name << " row " << i;
      }
      EXPECT_TRUE(Same(Num(*t, i, fColumns ? "NumDF" : "DF"), r.df)) << name << " row " << i;
      EXPECT_TRUE(Same(Num(*t, i, "ChiSq"), r.chiSq)) << name << " row " << i;
      EXPECT_TRUE(Same(Num(*t, i, "ProbChiSq"), r.probChiSq)) << name << " row " << i;
      if (fColumns) {
        EXPECT_TRUE(Same(Num(*t, i, "FValue"), r.fValue)) << name << " row " << i;
        EXPECT_TRUE(Same(Num(*t, i, "ProbF"), r.probF)) << name << " row " << i;
      } else {
        EXPECT_LT(Column(*t, "FValue"), 0) << name;
      }
    }
  }
};

class FamlinAnalysis : public AnalysisRun, public ::testing::WithParamInterface<Case> {};

TEST_P(FamlinAnalysis, AgreesWithR) {
  const Case& c = GetParam();
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g h;\n  " + tight_limits(c.model) + "\nrun;\n"), 0)
      << Log();
  const bool dscale = std::string(c.model).find("dscale") != std::string::npos;
  CompareTable("Type1", c.type1, true, dscale);
  CompareTable("Type3", c.type3, false, dscale);
  if (c.lower.empty()) return;
  // The limits of the rows with an estimate (DF 1), in table order.
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  size_t k = 0;
  for (size_t i = 0; i < (*pe)["rows"].size(); ++i) {
    if (Num(*pe, i, "DF") != 1) {
      // An aliased column or a fixed scale: both limits at the estimate.
      EXPECT_EQ(Num(*pe, i, "LowerCL"), Num(*pe, i, "Estimate")) << "row " << i;
      EXPECT_EQ(Num(*pe, i, "UpperCL"), Num(*pe, i, "Estimate")) << "row " << i;
      continue;
    }
    ASSERT_LT(k, c.lower.size()) << "row " << i;
    EXPECT_TRUE(Close(Num(*pe, i, "LowerCL"), c.lower[k], kTol, 1e-12)) << "row " << i;
    EXPECT_TRUE(Close(Num(*pe, i, "UpperCL"), c.upper[k], kTol, 1e-12)) << "row " << i;
    ++k;
  }
  EXPECT_EQ(k, c.lower.size());
}

// The normal model's likelihood-ratio limits with the response times 1e6
// (the limits times 1e6, sigma's too) and its Type 3 tests: the search's
// Hessian pivots are judged against their own size.
TEST_F(AnalysisRun, NormalLimitsInOtherUnits) {
  const Case& c = famlin_anal_ref::kCases[5];
  ASSERT_EQ(std::string(c.name), "normal_ml");
  std::string data = data_step();
  data.insert(data.find("  datalines;"), "  z = z * 1e6;\n");
  ASSERT_EQ(Run(data + "proc famlin data=d;\n  class g h;\n  " + tight_limits(c.model) + "\nrun;\n"), 0) << Log();
  CompareTable("Type3", c.type3, false, false);
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  size_t k = 0;
  for (size_t i = 0; i < (*pe)["rows"].size() && k < c.lower.size(); ++i) {
    if (Num(*pe, i, "DF") != 1) continue;
    EXPECT_TRUE(Close(Num(*pe, i, "LowerCL"), c.lower[k] * 1e6, kTol, 1e-6)) << "row " << i;
    EXPECT_TRUE(Close(Num(*pe, i, "UpperCL"), c.upper[k] * 1e6, kTol, 1e-6)) << "row " << i;
    ++k;
  }
  EXPECT_EQ(k, c.lower.size());
}

// A negative binomial model, its dispersion refitted by maximum likelihood
// in every nested and restricted model: the Type 1 column is 2 x the
// log-likelihood.
TEST_F(AnalysisRun, NegativeBinomial) {
  const auto& c = famlin_anal_ref::kNegBin;
  ASSERT_EQ(Run(std::string(famlin_negbin_ref::kQuine) + "proc famlin data=quine;\n  class eth sex age lrn;\n  " +
                tight_limits(c.model) + "\nrun;\n"),
            0)
      << Log();
  CompareTable("Type1", c.type1, true, false);
  CompareTable("Type3", c.type3, false, false);
}

// The cumulative logit model: the Type 1 table starts with the intercepts
// (no statistics) and its column is the deviance; Type 3 leaves them out.
TEST_F(AnalysisRun, CumulativeLogit) {
  for (const auto* c : {&famlin_anal_ref::kCumulative, &famlin_anal_ref::kCumulativeWald}) {
    ASSERT_EQ(Run(std::string(famlin_cumulative_ref::kHousing) +
                  "proc famlin data=housing;\n  class infl type cont;\n  freq freq;\n  " + c->model + "\nrun;\n"),
              0)
        << Log();
    CompareTable("Type1", c->type1, true, false);
    CompareTable("Type3", c->type3, false, false);
    if (!c->type1.empty()) {
      EXPECT_EQ(Text(*Table("Type1"), 0, "Source"), "Intercepts");
    }
  }
}

// Likelihood-ratio limits of a negative binomial model: the coefficients
// with k refitted along the profile, and k itself.
TEST_F(AnalysisRun, NegativeBinomialLimits) {
  const auto& c = famlin_anal_ref::kNegBinLimits;
  ASSERT_EQ(Run(std::string(famlin_negbin_ref::kQuine) + "proc famlin data=quine;\n  class eth sex age lrn;\n  " +
                tight_limits(c.model) + "\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  size_t k = 0;
  for (size_t i = 0; i < (*pe)["rows"].size(); ++i) {
    if (Num(*pe, i, "DF") != 1) continue;
    ASSERT_LT(k, c.lower.size());
    EXPECT_TRUE(Close(Num(*pe, i, "LowerCL"), c.lower[k], kTol)) << "row " << i;
    EXPECT_TRUE(Close(Num(*pe, i, "UpperCL"), c.upper[k], kTol)) << "row " << i;
    ++k;
  }
  EXPECT_EQ(k, c.lower.size());
}

// Table shapes: under NOINT the Type 1 table starts with the first effect,
// whose statistics are blank, and the Type 3 table tests every effect;
// Wald statistics never have F columns, even under DSCALE; the last Type 1
// row is the full model.
TEST_F(AnalysisRun, TableShapes) {
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson noint type1 type3;\n"
                              "run;\nproc famlin data=d;\n  class g;\n  model z = x1 g / dscale type3 wald;\nrun;\n"),
            0)
      << Log();
  const auto* t1 = Table("Type1", 0, 1);
  const auto* t3 = Table("Type3", 0, 1);
  const auto* fit = Table("ModelFit", 0, 1);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t3, nullptr);
  ASSERT_NE(fit, nullptr);
  ASSERT_EQ((*t1)["rows"].size(), 2u);
  EXPECT_EQ(Text(*t1, 0, "Source"), "x1");
  EXPECT_TRUE(std::isnan(Num(*t1, 0, "DF")));
  EXPECT_TRUE(std::isnan(Num(*t1, 0, "ChiSq")));
  EXPECT_TRUE(Close(Num(*t1, 1, "Deviance"), Num(*fit, 0, "Value"), 1e-10));
  ASSERT_EQ((*t3)["rows"].size(), 2u);
  EXPECT_EQ(Text(*t3, 0, "Source"), "x1");
  EXPECT_EQ(Num(*t3, 1, "DF"), 3);  // g: all three levels under NOINT
  const auto* wald = Table("Type3", 0, 2);
  ASSERT_NE(wald, nullptr);
  EXPECT_LT(Column(*wald, "FValue"), 0);
  EXPECT_GE(Column(*wald, "DF"), 0);
}

// DSCALE on a saturated model (as many observations as parameters) is
// switched off with note 94: standard errors at unit dispersion and tables
// without F columns, where the dispersion deviance/0 would make them
// infinite.
TEST_F(AnalysisRun, DscaleWithoutResidualDf) {
  ASSERT_EQ(Run("data s;\n  input x y;\n  datalines;\n1 2\n2 3\n4 7\n;\nrun;\nproc famlin data=s;\n  class x;\n"
                "  model y = x / dist=poisson dscale type1 type3;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(500, 94));
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  // Intercept: log 7 with standard error 1/sqrt(7).
  EXPECT_TRUE(Close(Num(*pe, 0, "Estimate"), std::log(7.0), 1e-9));
  EXPECT_TRUE(Close(Num(*pe, 0, "StdErr"), 1 / std::sqrt(7.0), 1e-9));
  const auto* t3 = Table("Type3");
  ASSERT_NE(t3, nullptr);
  EXPECT_LT(Column(*t3, "FValue"), 0);
}

// ParmInfo names every design column's parameter with its effect and the
// levels of the effect's CLASS variables (blank for the others).
TEST_F(AnalysisRun, ParameterInformation) {
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g h;\n  model y = x1 g*h / dist=poisson covb;\nrun;\n"), 0)
      << Log();
  const auto* t = Table("ParmInfo");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 8u);  // intercept, x1, six g*h cells
  EXPECT_EQ(Text(*t, 0, "Parameter"), "Prm1");
  EXPECT_EQ(Text(*t, 0, "Effect"), "Intercept");
  EXPECT_EQ(Text(*t, 1, "Effect"), "x1");
  EXPECT_EQ(Text(*t, 1, "g"), "");
  EXPECT_EQ(Text(*t, 7, "Parameter"), "Prm8");
  EXPECT_EQ(Text(*t, 7, "Effect"), "g*h");
  EXPECT_EQ(Text(*t, 7, "g"), "3");
  EXPECT_EQ(Text(*t, 7, "h"), "2");
  EXPECT_EQ(Text(*t, 2, "h"), "1");
}

// With ITPRINT the LRCI table lists, per searched parameter, its lower and
// upper limit, each with the parameter vector where the profile reached
// it: the parameter itself stands at the limit there.
TEST_F(QorRun, FamlinLrciTable) {
  const Case& c = famlin_anal_ref::kCases[3];  // gamma, log link, the shape by ML
  ASSERT_EQ(std::string(c.name), "gamma_ml");
  std::string model = tight_limits(c.model);
  model.insert(model.size() - 1, " itprint");
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g h;\n  " + model + "\nrun;\n"), 0) << Log();
  const auto* t = Table("LRCI");
  ASSERT_NE(t, nullptr) << Log();
  ASSERT_EQ((*t)["rows"].size(), 2 * c.lower.size());
  const char* columns[] = {"Prm1", "Prm2", "Prm3", "Prm4", "Scale"};
  for (size_t k = 0; k < c.lower.size(); ++k) {
    EXPECT_EQ(Text(*t, 2 * k, "Side"), "Lower");
    EXPECT_EQ(Text(*t, 2 * k + 1, "Side"), "Upper");
    EXPECT_TRUE(Close(Num(*t, 2 * k, "Limits"), c.lower[k], kTol)) << k;
    EXPECT_TRUE(Close(Num(*t, 2 * k + 1, "Limits"), c.upper[k], kTol)) << k;
    EXPECT_EQ(Num(*t, 2 * k, columns[k]), Num(*t, 2 * k, "Limits")) << k;
  }
}

// The LagrangeStatistics table of an intercept (NOINT) or a scale held
// fixed; the finite differences of the scale's profile give about 8 digits.
class FamlinLagrange : public QorRun, public ::testing::WithParamInterface<famlin_anal_ref::LagrangeCase> {};

TEST_P(FamlinLagrange, AgreesWithR) {
  const auto& c = GetParam();
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g h;\n  " + c.model + "\nrun;\n"), 0) << Log();
  const auto* t = Table("LagrangeStatistics");
  ASSERT_NE(t, nullptr) << Log();
  ASSERT_EQ((*t)["rows"].size(), c.chiSq.size());
  for (size_t i = 0; i < c.chiSq.size(); ++i) {
    EXPECT_TRUE(Close(Num(*t, i, "ChiSq"), c.chiSq[i], 1e-6)) << "row " << i;
    EXPECT_TRUE(Close(Num(*t, i, "ProbChiSq"), std::erfc(std::sqrt(c.chiSq[i] / 2)), 1e-6)) << "row " << i;
  }
}

// A sigma held fixed in the response's units: the same data times 1e-6,
// with SCALE= times 1e-6, give the same statistic (the profile's
// differences step relative to sigma).
TEST_F(QorRun, FamlinLagrangeOfASigmaInOtherUnits) {
  std::string data = data_step();
  data.insert(data.find("  datalines;"), "  z = z * 1e-6;\n");
  ASSERT_EQ(Run(data + "proc famlin data=d;\n  class g h;\n  model z = x1 g / noscale scale=1e-6;\nrun;\n"), 0)
      << Log();
  const auto* t = Table("LagrangeStatistics");
  ASSERT_NE(t, nullptr) << Log();
  EXPECT_TRUE(Close(Num(*t, 0, "ChiSq"), famlin_anal_ref::kLagrange[1].chiSq[0], 1e-6));
}

// No table when the intercept and the scale are fitted, nor for a
// distribution without a scale.
TEST_F(QorRun, FamlinLagrangeAbsent) {
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson;\nrun;\n"), 0);
  EXPECT_EQ(Table("LagrangeStatistics"), nullptr);
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g;\n  model z = x1 g;\nrun;\n"), 0);
  EXPECT_EQ(Table("LagrangeStatistics"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, FamlinLagrange, ::testing::ValuesIn(famlin_anal_ref::kLagrange),
                         [](const ::testing::TestParamInfo<famlin_anal_ref::LagrangeCase>& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Cases, FamlinAnalysis, ::testing::ValuesIn(famlin_anal_ref::kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The limits of the estimated parameters (DF 1) of the estimates table, in
// order, and the rows of the limit search's history (ITPRINT).
struct Limits {
  std::vector<double> lower, upper;
  size_t evaluations = 0;
};

}  // namespace

// The likelihood-ratio limit search stops when the objective lies within
// CICONV= of its value at the limit, and gives a limit up after MAXITER=
// evaluations. Against the roots of the profile written out in R and
// MASS's confint of the same Poisson fit (tests/reference/famlin_options.R):
// at CICONV=1e-10 the limits are the roots; at the default 1e-4 and at
// 0.05 they lie within the distance that tolerance allows (2 tol / z
// standard errors), MASS's limits within that and their own error; a
// looser tolerance takes fewer evaluations. With MAXITER=1 each side of a
// normal fit's search makes one evaluation and finds no limit (message
// 500/132, the step ends with the warnings code): each limit of the
// estimates table is then the last point the search reached, one
// Lagrangian Newton step from the estimates, which on the profile of a
// coefficient (quadratic in it) is its Wald limit; with the default 50 it
// finds every limit.
TEST_F(AnalysisRun, LimitSearchToleranceAndLimit) {
  using namespace famlin_options_ref;
  auto run = [this](const std::string& options) {
    Limits l;
    EXPECT_EQ(Run(data_step() + "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson lrci itprint" +
                  options + ";\nrun;\n"),
              0)
        << Log();
    const auto* pe = Table("ParameterEstimates");
    const auto* history = Table("IterLRCI");
    if (pe == nullptr || history == nullptr) {
      ADD_FAILURE() << Listing();
      return l;
    }
    for (size_t i = 0; i < (*pe)["rows"].size(); ++i)
      if (Num(*pe, i, "DF") == 1 && Text(*pe, i, "Parameter") != "Scale") {
        l.lower.push_back(Num(*pe, i, "LowerCL"));
        l.upper.push_back(Num(*pe, i, "UpperCL"));
      }
    l.evaluations = (*history)["rows"].size();
    return l;
  };
  const double z = 1.959963984540054;
  const Limits tight = run(" ciconv=1e-10"), usual = run(""), loose = run(" ciconv=0.05");
  const struct {
    const Limits& limits;
    double tol;
  } runs[] = {{tight, 1e-10}, {usual, 1e-4}, {loose, 0.05}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.tol);
    ASSERT_EQ(r.limits.lower.size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
      const double allowed = (2 * r.tol / z + 1e-9) * kStdErr[j];
      EXPECT_NEAR(r.limits.lower[j], kLower[j], allowed) << j;
      EXPECT_NEAR(r.limits.upper[j], kUpper[j], allowed) << j;
      if (r.tol == 1e-4) {
        EXPECT_NEAR(r.limits.lower[j], kMassLower[j], allowed + kMassError * kStdErr[j]) << j;
        EXPECT_NEAR(r.limits.upper[j], kMassUpper[j], allowed + kMassError * kStdErr[j]) << j;
      }
    }
  }
  EXPECT_GT(tight.evaluations, usual.evaluations);
  EXPECT_LT(loose.evaluations, usual.evaluations);

  for (const char* maxiter : {" maxiter=1", ""}) {
    SCOPED_TRACE(maxiter);
    const bool limited = *maxiter != '\0';
    ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g;\n  model z = x1 g / lrci itprint" + maxiter +
                  ";\nrun;\n"),
              limited ? 4 : 0)
        << Log();
    const auto* pe = Table("ParameterEstimates");
    const auto* lrci = Table("LRCI");
    ASSERT_NE(pe, nullptr) << Listing();
    ASSERT_NE(lrci, nullptr) << Listing();
    EXPECT_EQ(Logged(500, 132), limited) << Log();
    size_t k = 0;
    for (size_t i = 0; i < (*pe)["rows"].size(); ++i)
      if (Num(*pe, i, "DF") == 1 && Text(*pe, i, "Parameter") != "Scale") {
        const double est = Num(*pe, i, "Estimate");
        const double lower = Num(*pe, i, "LowerCL"), upper = Num(*pe, i, "UpperCL");
        ASSERT_FALSE(std::isnan(lower)) << i;
        ASSERT_FALSE(std::isnan(upper)) << i;
        // The LRCI table: the searched limits, missing where a search
        // stopped, with the parameters at the last point reached.
        const double lrLower = Num(*lrci, 2 * k, "Limits"), lrUpper = Num(*lrci, 2 * k + 1, "Limits");
        EXPECT_EQ(std::isnan(lrLower), limited) << i;
        EXPECT_EQ(std::isnan(lrUpper), limited) << i;
        if (limited) {
          const double se = Num(*pe, i, "StdErr");
          EXPECT_TRUE(Close(lower, est - z * se, 1e-10, 1e-12)) << i;
          EXPECT_TRUE(Close(upper, est + z * se, 1e-10, 1e-12)) << i;
          const std::string column = "Prm" + std::to_string(i + 1);
          EXPECT_TRUE(Close(Num(*lrci, 2 * k, column.c_str()), lower, 1e-12)) << i;
          EXPECT_TRUE(Close(Num(*lrci, 2 * k + 1, column.c_str()), upper, 1e-12)) << i;
        } else {
          EXPECT_EQ(lower, lrLower) << i;
          EXPECT_EQ(upper, lrUpper) << i;
        }
        ++k;
      }
    EXPECT_GT(k, 0u);
  }
}

namespace {

// At CICONV=1e-12 the likelihood-ratio limits lie within 1e-8 of the roots
// of the exact profile (R: tests/reference/famlin_anal.R, famlin_lrci_cum.R)
// for a logistic (events/trials) model, a Poisson model under DSCALE, a
// gamma model with its shape, and the intercepts of a cumulative logit
// model.
TEST_F(AnalysisRun, LimitsOnTheExactProfile) {
  for (const char* name : {"binomial_trials", "poisson_dscale", "gamma_ml"}) {
    SCOPED_TRACE(name);
    const Case* c = nullptr;
    for (const Case& k : famlin_anal_ref::kCases)
      if (std::string(k.name) == name) c = &k;
    ASSERT_NE(c, nullptr);
    std::string model = c->model;
    model.insert(model.rfind(';'), " ciconv=1e-12");
    ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class g h;\n  " + model + "\nrun;\n"), 0) << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    size_t k = 0;
    for (size_t i = 0; i < (*pe)["rows"].size(); ++i) {
      if (Num(*pe, i, "DF") != 1) continue;
      ASSERT_LT(k, c->lower.size());
      EXPECT_NEAR(Num(*pe, i, "LowerCL"), c->lower[k], 1e-8) << i;
      EXPECT_NEAR(Num(*pe, i, "UpperCL"), c->upper[k], 1e-8) << i;
      ++k;
    }
    EXPECT_EQ(k, c->lower.size());
  }
  ASSERT_EQ(Run(std::string(famlin_cumulative_ref::kHousing) +
                "proc famlin data=housing;\n  class infl type cont;\n  freq freq;\n"
                "  model sat = infl type cont / dist=multinomial lrci ciconv=1e-12;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_NEAR(Num(*pe, j, "LowerCL"), famlin_lrci_cum_ref::kLower[j], 1e-8) << j;
    EXPECT_NEAR(Num(*pe, j, "UpperCL"), famlin_lrci_cum_ref::kUpper[j], 1e-8) << j;
  }
}

// Small samples with a scale estimated by maximum likelihood: a limit may
// lie where the profile is not convex in the coordinates searched (the
// normal's upper limit of sigma beyond sqrt(3) times its estimate with 8
// observations; with 5 the coefficients' limits as well), and it is still
// found at the root of the exact profile (R:
// tests/reference/famlin_lrci_small.R) without a warning. A negative
// binomial's profile of k that stays above the cut-off down to the Poisson
// fit gives the lower limit 0.
TEST_F(QorRun, FamlinLrciSmallSamples) {
  using famlin_lrci_small_ref::kCases;
  const std::string all = famlin_lrci_small_ref::kData;
  std::string five;
  for (size_t at = 0, n = 0; n < 5; ++n) {
    const size_t end = all.find('\n', at);
    five += all.substr(at, end - at) + "\n";
    at = end + 1;
  }
  const std::string data = "data d8;\n  input x y c;\n  datalines;\n" + all + "\n;\nrun;\n" +
                           "data d5;\n  input x y c;\n  datalines;\n" + five + ";\nrun;\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(data + "proc famlin data=" + c.data + ";\n  " + c.model + "\nrun;\n"), 0) << Log();
    EXPECT_FALSE(Logged(500, 132)) << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    std::vector<double> lower, upper;
    for (size_t i = 0; i < (*pe)["rows"].size(); ++i) {
      if (Num(*pe, i, "DF") != 1) continue;
      if (c.lower.size() == 1 && Text(*pe, i, "Parameter") != "Scale") continue;
      if (Text(*pe, i, "Parameter") == "Dispersion" && c.lower.back() == 0) {
        // k's interval reaches its bound 0.
        EXPECT_EQ(Num(*pe, i, "LowerCL"), 0.0);
        lower.push_back(0);
        upper.push_back(Num(*pe, i, "UpperCL"));
        continue;
      }
      lower.push_back(Num(*pe, i, "LowerCL"));
      upper.push_back(Num(*pe, i, "UpperCL"));
    }
    ASSERT_EQ(lower.size(), c.lower.size());
    for (size_t k = 0; k < lower.size(); ++k) {
      EXPECT_TRUE(Close(lower[k], c.lower[k], 1e-8)) << k;
      EXPECT_TRUE(Close(upper[k], c.upper[k], 1e-8)) << k;
    }
  }
}

}  // namespace
