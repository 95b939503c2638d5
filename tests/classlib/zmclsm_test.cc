// Adjusted multiple comparisons: classification of the means, comparison
// statistics, critical values and adjusted p-values of every adjustment.
// Expected values come from tests/reference/multcomp.R (emmeans, multcomp,
// mvtnorm and closed forms on two one-way layouts and one with a covariate).
#include "classlib/zmclsm.h"

#include <cmath>
#include <string>
#include <vector>

#include "classlib/zmcint.h"
#include "frame/missing.h"
#include "host/exit.h"
#include "host/log.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

// A one-way layout: group means, the unscaled covariance of the means
// (diagonal 1/n_i here), root MSE and error df, all from multcomp.R.
struct Layout {
  std::vector<double> means;
  std::vector<double> cov;  // packed lower triangle
  double scale;
  double df;
};

std::vector<double> Diagonal(const std::vector<double>& d) {
  const int k = static_cast<int>(d.size());
  std::vector<double> v(k * (k + 1) / 2, 0.0);
  for (int i = 0; i < k; ++i) v[i * (i + 1) / 2 + i] = d[i];
  return v;
}

const Layout& Balanced() {
  static const Layout l{{10.56, 12.48, 11.04, 13.26}, Diagonal({0.2, 0.2, 0.2, 0.2}), 0.539907399468,
                        16};
  return l;
}
const Layout& Unbalanced() {
  static const Layout l{{10.45, 12.35, 11.04, 13.25},
                        Diagonal({0.25, 1.0 / 6, 0.2, 0.125}),
                        0.54565267534,
                        19};
  return l;
}
const Layout& Correlated() {
  static const Layout l{{14.52051154, 15.28601345, 16.09246035, 16.65736003},
                        {0.2113755819, 0.007005913927, 0.17098142, -0.02735556598, -0.01684755492,
                         0.3157836229, 0.00150126727, 0.0009245900012, -0.00361019034,
                         0.1430552693},
                        0.38086946523,
                        17};
  return l;
}

class McTest : public qor::test::HostTest {
 protected:
  // A request on a copy of the layout's arrays.
  LsmCompare Request(const Layout& l, int kind, int adjust) {
    means_ = l.means;
    cov_ = l.cov;
    LsmCompare r{};
    r.nMeans = static_cast<int>(l.means.size());
    r.kind = kind;
    r.adjust = adjust;
    r.errorDf = l.df;
    r.cov = cov_.data();
    r.means = means_.data();
    r.scale = l.scale;
    r.alpha = 0.05;
    return r;
  }
  // Message numbers of set 183 logged since the last call.
  std::vector<int> Messages() {
    std::vector<int> out;
    for (const auto& e : qor::host::take_unattached_log())
      if (e.set == kMcMessages) out.push_back(e.number);
    return out;
  }
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    qor::host::take_unattached_log();
  }
  std::vector<double> means_, cov_;
};

TEST_F(McTest, AssessClassifiesTheCovariance) {
  struct Case {
    const char* what;
    std::vector<double> cov;
    int kind, corrClass, exact;
  };
  const Case cases[] = {
      {"equal variances, all pairs", Diagonal({1, 1, 1}), kMcAll, 0, 1},
      {"one variance differs by 1.1e-6", Diagonal({1, 1, 1 + 1.1e-6}), kMcAll, 1, 0},
      {"a zero variance counts as unbalanced", Diagonal({1, 1, 0}), kMcAll, 1, 0},
      // The variances of means are in the response's units: they differ
      // relative to their size.
      {"small variances, one differs by 1.1e-6 of them", Diagonal({1e-8, 1e-8, 1e-8 * (1 + 1.1e-6)}), kMcAll, 1, 0},
      {"large variances, equal to 1e-8 of them", Diagonal({1e8, 1e8, 1e8 + 1}), kMcAll, 0, 1},
      {"unbalanced is still exact for a control", Diagonal({1, 2, 1}), kMcControl, 1, 1},
      {"correlation of exactly 1e-6", {1, 1e-6, 1, 0, 0, 1}, kMcAll, 0, 1},
      {"correlation of 1.1e-6", {1, 1.1e-6, 1, 0, 0, 1}, kMcControl, 2, 0},
      {"analysis of means is never exact", Diagonal({1, 1, 1}), kMcAnom, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LsmCompare r{};
    r.nMeans = 3;
    r.kind = c.kind;
    r.errorDf = 10;
    r.cov = const_cast<double*>(c.cov.data());
    Assess(&r);
    EXPECT_EQ(r.corrClass, c.corrClass);
    EXPECT_EQ(r.exact, c.exact);
    EXPECT_TRUE(qor_is_missing(r.critical));
  }
}

TEST_F(McTest, RefusedRequestsSetNothing) {
  struct Case {
    const char* what;
    int nMeans, control;
    double df;
  };
  const Case cases[] = {{"error df 0", 4, 0, 0},
                        {"one mean", 1, 0, 10},
                        {"negative control", 4, -1, 10},
                        {"control past the last mean", 4, 4, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LsmCompare r = Request(Balanced(), kMcControl, kMcAdjDefault);
    r.nMeans = c.nMeans;
    r.control = c.control;
    r.errorDf = c.df;
    zmclsm(&r);
    EXPECT_EQ(r.corrClass, -1);
    EXPECT_TRUE(qor_is_missing(r.critical));
    EXPECT_EQ(r.nComp, 0);
    EXPECT_EQ(r.adjP, nullptr);
  }
  EXPECT_TRUE(Messages().empty());
}

TEST_F(McTest, OneSidedKindsSetTheSideAndTheStatisticSign) {
  // Mean 1 lies above the control (mean 0).
  LsmCompare r = Request(Balanced(), kMcControlU, kMcAdjT);
  Assess(&r);
  EXPECT_EQ(r.side, 'U');
  EXPECT_EQ(r.kind, kMcControl);
  const double up = zlsmtd(&r, 0, 1);
  EXPECT_GT(up, 0);
  EXPECT_TRUE(Close(up, 5.622791162, 1e-9));

  r = Request(Balanced(), kMcControlL, kMcAdjT);
  Assess(&r);
  EXPECT_EQ(r.side, 'L');
  EXPECT_LT(zlsmtd(&r, 0, 1), 0);
  // Mean 0 against the higher mean 1 as control: lower side positive.
  r.control = 1;
  EXPECT_GT(zlsmtd(&r, 1, 0), 0);

  r = Request(Balanced(), kMcAll, kMcAdjT);
  r.means[2] = qor_missing_value();
  Assess(&r);
  EXPECT_TRUE(qor_is_missing(zlsmtd(&r, 0, 2)));
  EXPECT_TRUE(qor_is_missing(zlsmtda(&r, 0)));
}

TEST_F(McTest, AnalysisOfMeansStatistic) {
  // Mean 0 against the average: d = m0 - mean(m), var = V00 (1 - 2/k) + sum V / k^2.
  LsmCompare r = Request(Unbalanced(), kMcAnom, kMcAdjT);
  Assess(&r);
  const std::vector<double> v = {0.25, 1.0 / 6, 0.2, 0.125};
  const double avg = (10.45 + 12.35 + 11.04 + 13.25) / 4;
  const double var = v[0] * (1 - 2.0 / 4) + (v[0] + v[1] + v[2] + v[3]) / 16;
  EXPECT_TRUE(Close(zlsmtda(&r, 0), std::fabs(10.45 - avg) / (std::sqrt(var) * r.scale), 1e-12));
}

// Critical values and adjusted p-values against multcomp.R.
struct Expected {
  const char* what;
  const Layout& (*layout)();
  int kind, adjust;
  double q;
  std::vector<double> p;
  double ptol;  // absolute tolerance on the p-values
};

TEST_F(McTest, CriticalValuesAndAdjustedPValuesAgreeWithR) {
  const std::vector<Expected> cases = {
      {"balanced Tukey", Balanced, kMcAll, kMcAdjDefault, 2.861019824,
       {0.0002023493898, 0.5138778243, 3.539400054e-06, 0.003293221064, 0.1434087384,
        3.942448852e-05}, 2e-6},
      {"balanced Bonferroni", Balanced, kMcAll, kMcAdjBonferroni, 3.00833385,
       {0.0002288746483, 1, 3.870720524e-06, 0.003928071767, 0.2181128538, 4.382897326e-05}, 1e-7},
      {"balanced Sidak", Balanced, kMcAll, kMcAdjSidak, 2.998140998,
       {0.0002288528229, 0.6936171132, 3.870714281e-06, 0.003921648314, 0.1992256353,
        4.382817286e-05}, 1e-7},
      {"balanced Scheffe", Balanced, kMcAll, kMcAdjScheffe, 3.117148465,
       {0.0004542936714, 0.589311497, 8.977954249e-06, 0.006424483021, 0.1992682615,
        9.381212273e-05}, 1e-7},
      {"balanced t", Balanced, kMcAll, kMcAdjT, 2.119905299,
       {3.814577472e-05, 0.1789352312, 6.451200873e-07, 0.0006546786278, 0.03635214229,
        7.304828877e-06}, 1e-8},
      {"balanced SMM", Balanced, kMcAll, kMcAdjSmm, 2.969756916,
       {0.0002249460734, 0.6556245167, 3.39936472e-06, 0.003811031354, 0.184428466,
        4.270871226e-05}, 2e-6},
      {"balanced Dunnett two-sided", Balanced, kMcControl, kMcAdjDefault, 2.592331247,
       {0.0001074059513, 0.3847699838, 9.117235051e-07}, 2e-6},
      {"balanced Dunnett upper", Balanced, kMcControlU, kMcAdjDefault, 2.227222047,
       {5.357793569e-05, 0.1950597869, 1.829831813e-07}, 2e-6},
      {"balanced Bonferroni upper", Balanced, kMcControlU, kMcAdjBonferroni, 2.328321078,
       {5.721866208e-05, 0.2684028468, 9.67680131e-07}, 1e-8},
      {"balanced Sidak upper", Balanced, kMcControlU, kMcAdjSidak, 2.319700344,
       {5.721757076e-05, 0.2451056235, 9.676798189e-07}, 1e-8},
      {"unbalanced Tukey-Kramer", Unbalanced, kMcAll, kMcAdjDefault, 2.811846019,
       {0.0001798974331, 0.3958707273, 4.721896183e-07, 0.004226315432, 0.03040833737,
        5.207571233e-06}, 2e-6},
      {"unbalanced Bonferroni", Unbalanced, kMcAll, kMcAdjBonferroni, 2.943895153,
       {0.0001991990165, 0.740867825, 5.01642742e-07, 0.004982273014, 0.03917543857,
        5.594071013e-06}, 1e-7},
      {"unbalanced Sidak", Unbalanced, kMcAll, kMcAdjSidak, 2.934247106,
       {0.0001991824838, 0.5465002909, 5.016426372e-07, 0.004971941523, 0.03854151376,
        5.594057974e-06}, 1e-7},
      {"unbalanced Scheffe", Unbalanced, kMcAll, kMcAdjScheffe, 3.063013225,
       {0.0004261156992, 0.4757957805, 1.349613716e-06, 0.008350929219, 0.05084552722,
        1.402624847e-05}, 1e-7},
      {"unbalanced t", Unbalanced, kMcAll, kMcAdjT, 2.093024054,
       {3.319983609e-05, 0.1234779708, 8.360712367e-08, 0.0008303788356, 0.006529239762,
        9.323451688e-07}, 1e-8},
      {"unbalanced SMM", Unbalanced, kMcAll, kMcAdjSmm, 2.912704566,
       {0.0001968869919, 0.5153256479, 3.298918057e-07, 0.004861393556, 0.03692347267,
        5.244907599e-06}, 2e-6},
      {"unbalanced Dunnett two-sided", Unbalanced, kMcControl, kMcAdjDefault, 2.52097213,
       {9.114852009e-05, 0.2618071175, 1.058419774e-08}, 2e-6},
      {"unbalanced Dunnett upper", Unbalanced, kMcControlU, kMcAdjDefault, 2.165353054,
       {4.5509042e-05, 0.1312108601, 5.252487778e-09}, 2e-6},
      {"unbalanced Bonferroni two-sided control", Unbalanced, kMcControl, kMcAdjBonferroni,
       2.625105913, {}, 0},
      {"unbalanced Sidak two-sided control", Unbalanced, kMcControl, kMcAdjSidak, 2.617157979, {},
       0},
      {"unbalanced t upper", Unbalanced, kMcControlU, kMcAdjT, 1.729132812, {}, 0},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.what);
    LsmCompare r = Request(c.layout(), c.kind, c.adjust);
    zmclsm(&r);
    ASSERT_NE(r.corrClass, -1);
    // The quantile searches stop within 1e-5 relative in probability, about
    // 1e-4 relative in the quantile.
    if (c.q != 0) {
      EXPECT_TRUE(Close(r.critical, c.q, 2e-4));
    }
    ASSERT_EQ(r.nComp, c.kind == kMcAll ? 6 : 3);
    ASSERT_NE(r.adjP, nullptr);
    for (size_t i = 0; i < c.p.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(Close(r.adjP[i], c.p[i], 2e-4, c.ptol));
    }
  }
}

TEST_F(McTest, FactorFitOfCorrelatedMeansIsCloseToTheExactDunnett) {
  // Hsu's approximation: close to, not equal to, the exact quantile.
  LsmCompare r = Request(Correlated(), kMcControl, kMcAdjDefault);
  zmclsm(&r);
  EXPECT_EQ(r.corrClass, 2);
  EXPECT_EQ(r.exact, 0);
  EXPECT_TRUE(Close(r.critical, 2.572062875, 5e-3));
  r = Request(Correlated(), kMcControlU, kMcAdjDefault);
  zmclsm(&r);
  EXPECT_TRUE(Close(r.critical, 2.211492626, 5e-3));
  // The caller's covariance leaves as it came in.
  EXPECT_EQ(cov_, Correlated().cov);
}

TEST_F(McTest, DebugSwitchTracesTheFactorFit) {
  LsmCompare r = Request(Correlated(), kMcControl, kMcAdjDefault);
  r.debug = 1;
  zmclsm(&r);
  std::vector<std::string> labels;
  for (const auto& e : qor::host::take_unattached_log()) labels.push_back(e.text.substr(0, 12));
  auto has = [&](const std::string& start) {
    for (const auto& l : labels)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("V    = {"));
  EXPECT_TRUE(has("G    = {"));
  EXPECT_TRUE(has("UU`  = {"));
  EXPECT_TRUE(has("reduced = {"));
  EXPECT_TRUE(has("   1: lambda"));
  EXPECT_TRUE(has(" n = {"));
  EXPECT_TRUE(has(" lam = {"));
  EXPECT_TRUE(has(" alp = {"));
}

TEST_F(McTest, EffectiveSizesOfUncorrelatedMeansAreTheReciprocalVariances) {
  struct Case {
    const char* what;
    const Layout& (*layout)();
  };
  for (const Case& c : {Case{"balanced", Balanced}, Case{"unbalanced", Unbalanced}}) {
    SCOPED_TRACE(c.what);
    LsmCompare r = Request(c.layout(), kMcControl, kMcAdjDefault);
    Assess(&r);
    const double* n = EffectiveN(&r);
    ASSERT_NE(n, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(Close(n[i], 1 / r.cov[i * (i + 1) / 2 + i], 1e-7));
    EXPECT_EQ(EffectiveN(&r), n);  // cached
  }
  // Four equal variances: lambda_i^2 = n_i / (n_i + n_c) = 1/2.
  LsmCompare r = Request(Balanced(), kMcControl, kMcAdjDefault);
  Assess(&r);
  const double* n = EffectiveN(&r);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(Close(n[1] / (n[1] + n[0]), 0.5, 1e-8));
}

TEST_F(McTest, ClosedFormEdgeValues) {
  LsmCompare r{};
  std::vector<double> cov = Diagonal({1, 1, 1, 1, 1, 1});
  r.nMeans = 6;
  r.kind = kMcControl;
  r.errorDf = 10;
  r.cov = cov.data();
  r.alpha = 0.05;
  Assess(&r);
  EXPECT_TRUE(Close(ComputeQ(&r, 0.05, kMcAdjT), 2.228138852, 1e-6));
  // Bonferroni for m = 5: the 0.995 quantile of t.
  EXPECT_TRUE(Close(ComputeQ(&r, 0.05, kMcAdjBonferroni), 3.169272673, 1e-6));
  // m p1 > 1 clips to 0.
  EXPECT_EQ(ComputeP(&r, 0.1, kMcAdjBonferroni), 0.0);
  // A p of 0.9 from the t test gives an adjusted 0.1 (adjP = 1 - p).
  const double t90 = ComputeQ(&r, 0.1, kMcAdjT);
  EXPECT_TRUE(Close(ComputeP(&r, t90, kMcAdjT), 0.9, 1e-6));

  r.kind = kMcControlU;
  Assess(&r);
  EXPECT_TRUE(Close(ComputeQ(&r, 0.05, kMcAdjT), 1.812461123, 1e-6));
  EXPECT_EQ(ComputeP(&r, -0.5, kMcAdjSmm), 0.0);
  EXPECT_EQ(ComputeP(&r, -0.5, kMcAdjScheffe), 0.0);
  EXPECT_TRUE(qor_is_missing(ComputeP(&r, qor_missing_value(), kMcAdjT)));
}

TEST_F(McTest, MeansNullGivesTheCriticalValueOnly) {
  LsmCompare r = Request(Balanced(), kMcAll, kMcAdjDefault);
  r.means = nullptr;
  zmclsm(&r);
  EXPECT_TRUE(Close(r.critical, 2.861019824, 2e-5));
  EXPECT_EQ(r.adjP, nullptr);
  EXPECT_EQ(r.nComp, 6);
}

TEST_F(McTest, TwoMeansGiveOneComparisonAndAnalysisOfMeansTwo) {
  const Layout two{{1.0, 2.0}, Diagonal({0.5, 0.5}), 1.0, 8};
  LsmCompare r = Request(two, kMcAll, kMcAdjT);
  zmclsm(&r);
  EXPECT_EQ(r.nComp, 1);
  r = Request(two, kMcAnom, kMcAdjBonferroni);
  zmclsm(&r);
  EXPECT_EQ(r.nComp, 2);
}

TEST_F(McTest, AnalysisOfMeansWithoutAnExactMethodEndsAtTheFirstPValue) {
  // The critical value is missing (message 175) and the first p-value ends
  // the procedure with 1012 (message 175 again).
  LsmCompare r = Request(Balanced(), kMcAnom, kMcAdjDefault);
  const auto exit = qor::host::catch_exit([&] { zmclsm(&r); });
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1012);
  EXPECT_TRUE(qor_is_missing(r.critical));
  EXPECT_EQ(Messages(), (std::vector<int>{175, 175}));

  // Without means only the critical value is asked for: it is missing, and
  // nothing ends.
  r = Request(Balanced(), kMcAnom, kMcAdjDefault);
  r.means = nullptr;
  EXPECT_FALSE(qor::host::catch_exit([&] { zmclsm(&r); }).has_value());
  EXPECT_TRUE(qor_is_missing(r.critical));

  // Other adjustments serve analysis of means: Bonferroni over k = 4.
  r = Request(Balanced(), kMcAnom, kMcAdjBonferroni);
  zmclsm(&r);
  ASSERT_NE(r.adjP, nullptr);
  for (int i = 0; i < 4; ++i) {
    const double t = zlsmtda(&r, i);
    const double p2 = 1 - ComputeP(&r, t, kMcAdjT);  // two-sided t p-value
    EXPECT_TRUE(Close(r.adjP[i], std::fmin(1.0, 4 * p2), 1e-9, 1e-15));
  }
}

TEST_F(McTest, AFailingDistributionGivesAMissingPValueNotZeroOrOne) {
  // Error df below 1: the studentized range cannot be had; with a critical
  // value set (as after a simulation) the probability stays missing.
  LsmCompare r = Request(Balanced(), kMcAll, kMcAdjDefault);
  r.errorDf = 0.5;
  Assess(&r);
  r.critical = 3.0;
  EXPECT_TRUE(qor_is_missing(ComputeP(&r, 4.0, kMcAdjDefault)));
  EXPECT_TRUE(qor_is_missing(ComputeP(&r, 1.0, kMcAdjDefault)));
}

TEST_F(McTest, TinyStatisticsOfManyMeansGiveAPValueOfOne) {
  // Ten equal-variance means, two of them almost equal: the studentized range
  // probability falls below the routine's floor; the p-value is 1.
  std::vector<double> m = {0, 0.01, 3, 6, 9, 12, 15, 18, 21, 24};
  const Layout ten{m, Diagonal(std::vector<double>(10, 1.0)), 1.0, 30};
  LsmCompare r = Request(ten, kMcAll, kMcAdjDefault);
  zmclsm(&r);
  ASSERT_NE(r.adjP, nullptr);
  EXPECT_TRUE(Close(r.adjP[0], 1.0, 1e-6));
}

TEST_F(McTest, DSortSortsWithItsCompanion) {
  double x[] = {3, 1, 2, 5, 4};
  double c[] = {30, 10, 20, 50, 40};
  DSort(x, 5, c);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(x[i], i + 1);
    EXPECT_EQ(c[i], 10 * (i + 1));
  }
  double y[] = {1, 2, 2, 3};
  double d[] = {9, 8, 7, 6};
  DSort(y, 4, d);
  EXPECT_EQ(d[0], 9);
  EXPECT_EQ(d[3], 6);
}

TEST_F(McTest, MakeURowsHaveTheComparisonsCorrelations) {
  LsmCompare r = Request(Correlated(), kMcAll, kMcAdjT);
  Assess(&r);
  int m = 0;
  const std::vector<double> u = MakeU(&r, kMcAll, &m, r.cov);
  ASSERT_EQ(m, 6);
  const double* v = r.cov;
  auto cov = [&](int i, int j) { return i >= j ? v[i * (i + 1) / 2 + j] : v[j * (j + 1) / 2 + i]; };
  // Comparison (0,1) against (0,2): corr = cov(d01, d02) / sqrt(var var).
  const double c = cov(0, 0) - cov(0, 2) - cov(1, 0) + cov(1, 2);
  const double v01 = cov(0, 0) + cov(1, 1) - 2 * cov(0, 1);
  const double v02 = cov(0, 0) + cov(2, 2) - 2 * cov(0, 2);
  double dot = 0;
  for (int j = 0; j < 4; ++j) dot += u[j] * u[4 + j];
  EXPECT_TRUE(Close(dot, c / std::sqrt(v01 * v02), 1e-12));
  // Covariances in other units (variance components of a response in small
  // units) give the same correlations: the pivots are judged against their
  // own variances, not an absolute 1e-16.
  std::vector<double> small(v, v + 10);
  for (double& x : small) x *= 1e-20;
  int ms = 0;
  const std::vector<double> us = MakeU(&r, kMcAll, &ms, small.data());
  ASSERT_EQ(ms, 6);
  double ds = 0, n0 = 0, n1 = 0;
  for (int j = 0; j < 4; ++j) {
    ds += us[j] * us[4 + j];
    n0 += us[j] * us[j];
    n1 += us[4 + j] * us[4 + j];
  }
  EXPECT_TRUE(Close(ds / std::sqrt(n0 * n1), c / std::sqrt(v01 * v02), 1e-12));
}

}  // namespace
