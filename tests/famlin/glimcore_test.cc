// The maximum-likelihood fit of generalized linear models against R (glm,
// MASS, numDeriv; tests/reference/famlin_glm.R), the failures that must end
// without estimates, and the built-in functions at closed-form points.
#include <cmath>
#include <string>

#include "famlin/glimcore.h"
#include "famlin/glimfn.h"
#include "numeric/zpower.h"
#include "frame/missing.h"
#include "tests/famlin/famlin_cumprob_ref.h"
#include "tests/famlin/glimcore_ref.h"
#include "tests/lib/test_host.h"

namespace {

using famlin_ref::kN;

// Design: intercept, x1, x2 and the three indicators of g; the last is
// aliased with the intercept.
GlimProblem base_problem() {
  GlimProblem pr;
  pr.n = kN;
  pr.p = 6;
  for (int i = 0; i < kN; ++i) {
    const int g = i % 3;
    const double row[6] = {1, famlin_ref::kX1[i], famlin_ref::kX2[i], g == 0 ? 1.0 : 0.0, g == 1 ? 1.0 : 0.0,
                           g == 2 ? 1.0 : 0.0};
    pr.x.insert(pr.x.end(), row, row + 6);
  }
  pr.converge = 1e-12;
  return pr;
}

GlimProblem problem_of(const famlin_ref::Fit& c) {
  GlimProblem pr = base_problem();
  pr.dist = c.dist;
  pr.link = c.link;
  pr.power = c.power;
  pr.scaleMethod = c.scale;
  const double* y = (c.dist == kNormal || c.dist == kGamma || c.dist == kInvGauss) ? famlin_ref::kZ : famlin_ref::kY;
  pr.y.assign(y, y + kN);
  if (c.trials) pr.trials.assign(famlin_ref::kTrials, famlin_ref::kTrials + kN);
  if (c.weight) pr.weight.assign(famlin_ref::kW, famlin_ref::kW + kN);
  if (c.freq) pr.freq.assign(famlin_ref::kF, famlin_ref::kF + kN);
  if (c.offset)
    for (int i = 0; i < kN; ++i) pr.offset.push_back(std::log(famlin_ref::kT[i]));
  return pr;
}

void expect_rel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

class GlimFit : public qor::test::HostTest {};

TEST_F(GlimFit, AgreesWithRForEveryDistributionLinkAndScale) {
  for (const famlin_ref::Fit& c : famlin_ref::kFits) {
    SCOPED_TRACE(c.name);
    const GlimResult r = glim_fit(problem_of(c));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.aliased[5], 1);
    for (int k = 0; k < 5; ++k) {
      expect_rel(r.beta[k], c.beta[k], 1e-8, "estimate " + std::to_string(k));
      // The reference standard errors rest on a numerical Hessian.
      expect_rel(r.se[k], c.se[k], 1e-6, "standard error " + std::to_string(k));
    }
    EXPECT_EQ(r.beta[5], 0);
    EXPECT_EQ(r.se[5], 0);
    expect_rel(r.deviance, c.deviance, 1e-8, "deviance");
    expect_rel(r.pearson, c.pearson, 1e-8, "Pearson chi-square");
    expect_rel(r.logLik, c.logLik, 1e-8, "log-likelihood");
    expect_rel(r.scale, c.scaleValue, 1e-8, "scale");
  }
}

// The relative gradient criterion of a fit stopped after one iteration
// (far from the estimates) is the same with the response in other units:
// a density's log-likelihood moves by n ln c with them, so the quadratic
// form g'H^-1g is judged against half the scaled deviance, which does not.
TEST_F(GlimFit, GradientCriterionOfADensityIsFreeOfTheResponsesUnits) {
  for (const int dist : {kNormal, kGamma, kInvGauss}) {
    SCOPED_TRACE(dist);
    double base = 0;
    for (const double c : {1.0, 1e-6, 1e6}) {
      SCOPED_TRACE(c);
      GlimProblem pr = base_problem();
      pr.dist = dist;
      pr.link = kLog;
      pr.maxIter = 1;
      for (int i = 0; i < kN; ++i) pr.y.push_back(famlin_ref::kZ[i] * c);
      const GlimResult r = glim_fit(pr);
      ASSERT_EQ(r.status, 1);
      ASSERT_GT(r.gradientCriterion, 1e-8);
      if (c == 1) base = r.gradientCriterion;
      expect_rel(r.gradientCriterion / base, 1, 1e-6, "criterion");
    }
  }
}

TEST_F(GlimFit, ResponsesOutsideTheRangeEndWithoutEstimates) {
  struct Case {
    const char* name;
    int dist;
    bool trials;
    int row;
    double value;
  } cases[] = {
      {"gamma zero response", kGamma, false, 4, 0.0},
      {"inverse Gaussian negative response", kInvGauss, false, 2, -1.0},
      {"Poisson negative count", kPoisson, false, 7, -2.0},
      {"binomial proportion above 1", kBinomial, false, 3, 1.5},
      {"events above trials", kBinomial, true, 9, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlimProblem pr = base_problem();
    pr.dist = c.dist;
    const double* y = c.dist == kGamma || c.dist == kInvGauss ? famlin_ref::kZ : famlin_ref::kY;
    pr.y.assign(y, y + kN);
    if (c.dist == kBinomial && !c.trials)
      for (double& v : pr.y) v = v / 20;
    if (c.trials) pr.trials.assign(famlin_ref::kTrials, famlin_ref::kTrials + kN);
    pr.y[c.row] = c.value;
    const GlimResult r = glim_fit(pr);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.badObservation, c.row + 1);
    EXPECT_TRUE(r.cov.empty());
  }
}

TEST_F(GlimFit, NoUsableObservationAndIterationLimit) {
  GlimProblem pr = base_problem();
  pr.dist = kPoisson;
  pr.y.assign(famlin_ref::kY, famlin_ref::kY + kN);
  pr.freq.assign(kN, 0.0);
  EXPECT_EQ(glim_fit(pr).status, 8);
  pr.freq.clear();
  pr.maxIter = 1;
  const GlimResult r = glim_fit(pr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.iterations, 1);
}

class GlimFunctions : public qor::test::HostTest {};

TEST_F(GlimFunctions, LinksAtClosedFormPoints) {
  double eta = -1, d1 = -1, d2 = -1;
  EXPECT_EQ(glimlgt(0.5, &eta, &d1, &d2), 0);
  EXPECT_EQ(eta, 0);
  EXPECT_EQ(d1, 4);
  EXPECT_EQ(d2, 0);
  EXPECT_EQ(glimlgt(1.0, &eta, &d1, &d2), 1);
  // Power 2 at 0: all zero; power 1.5: the second derivative is missing;
  // power 0.5 with the first derivative requested fails.
  EXPECT_EQ(glimpwr(0, &eta, &d1, &d2, 2), 0);
  EXPECT_EQ(eta, 0);
  EXPECT_EQ(d1, 0);
  EXPECT_EQ(d2, 0);
  EXPECT_EQ(glimpwr(0, &eta, &d1, &d2, 1.5), 0);
  EXPECT_TRUE(qor_is_missing(d2));
  EXPECT_EQ(glimpwr(0, &eta, &d1, nullptr, 0.5), 1);
  EXPECT_EQ(glimpwr(0, &eta, nullptr, nullptr, 0.5), 0);
  EXPECT_EQ(glimpwr(4, &eta, &d1, &d2, 0.5), 0);
  EXPECT_DOUBLE_EQ(eta, 2);
  EXPECT_DOUBLE_EQ(d1, 0.25);
  EXPECT_DOUBLE_EQ(d2, -1.0 / 32);
  // Complementary log-log at mu = 1 - 1/e: eta = 0, d1 = e.
  EXPECT_EQ(glimllg(1 - std::exp(-1.0), &eta, &d1, &d2), 0);
  EXPECT_NEAR(eta, 0, 1e-15);
  EXPECT_NEAR(d1, std::exp(1.0), 1e-14);
  EXPECT_NEAR(d2, 0, 1e-14);
  // Probit at 0.975.
  EXPECT_EQ(glimpbt(0.975, &eta, &d1, &d2), 0);
  EXPECT_NEAR(eta, 1.959963984540054, 1e-12);
  EXPECT_NEAR(d1, 2.5066282746310007 * std::exp(eta * eta / 2), 1e-12);
  double mu = 0;
  glimilg(-30, &mu);
  EXPECT_DOUBLE_EQ(mu, std::exp(-30.0));
  glimilt(-800, &mu);
  EXPECT_EQ(mu, 0);
  glimilt(800, &mu);
  EXPECT_EQ(mu, 1);
  EXPECT_EQ(glimipw(710, &mu, 0), 1);
  EXPECT_EQ(glimipw(9, &mu, 0.5), 0);
  EXPECT_DOUBLE_EQ(mu, 3);
}

TEST_F(GlimFunctions, VariancesAndDeviances) {
  double v = 0, dv = 0;
  EXPECT_EQ(glimvbn(1, &v, &dv), 1);
  EXPECT_EQ(v, 1.110223024625157e-16);
  EXPECT_EQ(dv, -1);
  v = 0.5;  // negative binomial dispersion
  EXPECT_EQ(glimvnb(2, &v, &dv), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(dv, 3);
  double d = -1, l = -1;
  EXPECT_EQ(glimdbn(0.3, 0, &d, &l, 1), 0);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(glimdps(2, 0, &d, &l, 2), 0);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(l, -0.5);
  EXPECT_EQ(glimdps(0, 1, &d, &l, 1), 1);
  // Normal: log density of N(mu, s^2) at y.
  EXPECT_EQ(glimdnm(1, 3, &d, &l, 2), 0);
  EXPECT_EQ(d, 4);
  EXPECT_NEAR(l, -(0.5 + std::log(2.0) + 0.9189385332046728), 1e-15);
  // Negative binomial: the two branches meet at lambda = 0, and the log
  // likelihood is the log of the mass function less ln y!; k = 1, mu = 2,
  // y = 3: the mass is (1/3) (2/3)^3.
  double d0, l0, d1, l1;
  EXPECT_EQ(glimdnb(2, 3, &d0, &l0, 0), 0);
  EXPECT_EQ(glimdnb(2, 3, &d1, &l1, 1e-9), 0);
  EXPECT_NEAR(d0, d1, 1e-8);
  EXPECT_NEAR(l0, l1, 1e-8);
  EXPECT_NEAR(l0, std::log(8.0 / 81.0) + std::lgamma(4.0), 1e-13);
  EXPECT_EQ(glimdgm(1, 0, &d, &l, 1), 1);
}

TEST_F(GlimFunctions, PowerFunction) {
  int32_t err = -1;
  EXPECT_EQ(zpower(0, 2, &err), 0);
  EXPECT_EQ(err, 0);
  for (double y : {0.0, -1.0}) {
    EXPECT_TRUE(qor_is_missing(zpower(0, y, &err)));
    EXPECT_EQ(err, 3);
  }
  EXPECT_TRUE(qor_is_missing(zpower(-8, 1.0 / 3, &err)));
  EXPECT_EQ(err, 2);
  EXPECT_EQ(zpower(-2, 3, &err), -8);
  EXPECT_EQ(zpower(-2, -2, &err), 0.25);
  EXPECT_TRUE(qor_is_missing(zpower(-1, 2147483647.0, &err)));
  EXPECT_EQ(err, 2);
  EXPECT_EQ(zpower(-1, 5, &err), -1);
  EXPECT_EQ(zpower(1, 1e300, &err), 1);
  EXPECT_TRUE(qor_is_missing(zpower(10, 400, &err)));
  EXPECT_EQ(err, 1);
  EXPECT_EQ(zpower(10, -400, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_DOUBLE_EQ(zpower(2, 0.5, &err), std::sqrt(2.0));
  EXPECT_EQ(zpower(3, 40, &err), 12157665459056928801.0);
}

}  // namespace

namespace {

// The aliasing sweep shared by the fits: a column that is a combination of
// earlier ones is marked, later independent columns are not; rows with a
// frequency that is not positive take no part; with the leading constant a
// column of ones is aliased with it.
TEST(GlimAliased, DependentColumnsInOrder) {
  // Rows of (x, 2x, z, 1): column 1 = 2 column 0, column 3 independent of
  // 0..2 unless the constant leads.
  const std::vector<std::vector<double>> rows = {{1, 2, 0, 1}, {2, 4, 1, 1}, {3, 6, 5, 1}, {-1, -2, 2, 1}, {9, 0, 9, 1}};
  std::vector<size_t> start{0};
  std::vector<int32_t> col;
  std::vector<double> val;
  for (const auto& r : rows) {
    for (int32_t c = 0; c < 4; ++c)
      if (r[static_cast<size_t>(c)] != 0) {
        col.push_back(c);
        val.push_back(r[static_cast<size_t>(c)]);
      }
    start.push_back(col.size());
  }
  // The last row breaks the dependence of column 1 unless its frequency is 0.
  EXPECT_EQ(glim_aliased_columns(start, col, val, {1, 1, 1, 1, 0}, 4, false), (std::vector<int8_t>{0, 1, 0, 0}));
  EXPECT_EQ(glim_aliased_columns(start, col, val, {1, 1, 1, 1, 2}, 4, false), (std::vector<int8_t>{0, 0, 0, 0}));
  EXPECT_EQ(glim_aliased_columns(start, col, val, {1, 1, 1, 1, 0}, 4, true), (std::vector<int8_t>{0, 1, 0, 1}));
}

// The level probabilities of the cumulative models far in the tails keep
// their relative accuracy: an interval whose bounds are both near 1 is not
// the difference of the two.
TEST(GlimCumProbs, TailsKeepTheirDigits) {
  for (const auto& c : famlin_cumprob_ref::kCases) {
    const std::vector<double> p = glim_cum_probs(c.link, {c.theta[0], c.theta[1]}, c.eta);
    ASSERT_EQ(p.size(), 3u);
    for (size_t l = 0; l < 3; ++l) EXPECT_NEAR(p[l], c.p[l], 1e-13 * c.p[l]) << c.link << " level " << l;
  }
}

}  // namespace
