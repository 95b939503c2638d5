// Simulated critical values and p-values: the sample size and chunk plan,
// accuracy against the exact quantiles, reproducibility from the seed, the
// control variate, and the small helpers Quantile and TimeString. Exact
// values are those of tests/reference/multcomp.R; sizes are closed forms.
#include <cmath>
#include <vector>

#include "classlib/zmcint.h"
#include "classlib/zmclsm.h"
#include "frame/missing.h"
#include "host/exit.h"
#include "host/log.h"
#include "host/memory.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

class McSim : public qor::test::HostTest {
 protected:
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    qor::host::take_unattached_log();
  }
  // The balanced one-way layout of multcomp.R: four means, variances 0.2.
  LsmCompare Balanced(int kind) {
    means_ = {10.56, 12.48, 11.04, 13.26};
    cov_ = {0.2, 0, 0.2, 0, 0, 0.2, 0, 0, 0, 0.2};
    LsmCompare r{};
    r.nMeans = 4;
    r.kind = kind;
    r.adjust = kMcAdjSimulate;
    r.errorDf = 16;
    r.cov = cov_.data();
    r.means = means_.data();
    r.scale = 0.539907399468;
    r.alpha = 0.05;
    r.seed = 12345;
    r.acc = 0.005;
    r.eps = 0.01;
    r.timeInc = 30;
    return r;
  }
  LsmCompare TwoMeans() {
    means_ = {1.0, 2.0};
    cov_ = {0.5, 0, 0.5};
    LsmCompare r{};
    r.nMeans = 2;
    r.kind = kMcAll;
    r.adjust = kMcAdjSimulate;
    r.errorDf = 10;
    r.cov = cov_.data();
    r.means = means_.data();
    r.scale = 1;
    r.alpha = 0.05;
    r.seed = 777;
    r.acc = 0.005;
    r.eps = 0.01;
    return r;
  }
  std::vector<std::pair<int, std::vector<double>>> Logged() {
    std::vector<std::pair<int, std::vector<double>>> out;
    for (const auto& e : qor::host::take_unattached_log())
      if (e.set == kMcMessages) out.push_back({e.number, {}});
    return out;
  }
  std::vector<double> means_, cov_;
};

TEST_F(McSim, SampleSizeAndChunks) {
  struct Case {
    const char* what;
    double acc, nSample;
    int noChunk;
    double n, simulated;
    int chunks;
  };
  const Case cases[] = {
      {"ACC=0.005", 0.005, 0, 0, 12605, 12605, 1},
      {"ACC=0.0005, last chunk shrunk", 0.0005, 0, 0, 1260629, 1260622, 4},
      {"NSAMP=1000000", 0.005, 1000000, 0, 1000000, 999994, 4},
      {"NSAMP=1000000 in one piece", 0, 1000000, 1, 1000000, 1000000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LsmCompare r = TwoMeans();
    r.acc = c.acc;
    r.nSample = c.nSample;
    r.noChunk = c.noChunk;
    zmclsm(&r);
    EXPECT_EQ(r.nSample, c.n);
    EXPECT_EQ(r.nSimulated, c.simulated);
    EXPECT_FALSE(qor_is_missing(r.critical));
  }
  // A tiny chunk size: the last chunk never outgrows the sample arrays.
  LsmCompare tiny = TwoMeans();
  tiny.acc = 0;
  tiny.nSample = 11;
  tiny.chunkSize = 2;
  zmclsm(&tiny);
  EXPECT_GE(tiny.nSimulated, 9);
  EXPECT_LE(tiny.nSimulated, 12);
  // With NSAMP= and ACC= both given, ACC= is rewritten after a note.
  LsmCompare r = TwoMeans();
  r.nSample = 1000000;
  zmclsm(&r);
  EXPECT_TRUE(Close(r.acc, 0.000561388, 1e-5));
}

TEST_F(McSim, SizeThatCannotBeSetIsReported) {
  LsmCompare r = TwoMeans();
  r.acc = 0.5;  // derived size of 2 or less
  zmclsm(&r);
  EXPECT_TRUE(qor_is_missing(r.critical));
  EXPECT_EQ(r.adjP, nullptr);
  const auto log = Logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, 57);

  r = TwoMeans();
  r.acc = 0;
  SimRequest s{};
  EXPECT_EQ(Simulate(&r, &s), 1);
}

TEST_F(McSim, NonPositiveVarianceIsRefused) {
  LsmCompare r = Balanced(kMcAll);
  cov_[2] = 0;
  zmclsm(&r);
  EXPECT_EQ(r.corrClass, -1);
  ASSERT_EQ(Logged().size(), 1u);
}

TEST_F(McSim, SimulatedQuantileMeetsTheRequestedAccuracy) {
  // The tail probability the simulated quantile achieves, computed exactly,
  // lies within alpha +- ACC (the simulation is sized for 99% confidence;
  // the seeds are fixed).
  struct Case {
    const char* what;
    int kind;
    double exact;
  };
  const Case cases[] = {{"Tukey", kMcAll, 2.861019824},
                        {"Dunnett two-sided", kMcControl, 2.592331247},
                        {"Dunnett upper", kMcControlU, 2.227222047}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LsmCompare r = Balanced(c.kind);
    zmclsm(&r);
    ASSERT_FALSE(qor_is_missing(r.critical));
    EXPECT_EQ(r.nSimulated, 12605);
    const double p = ComputeP(&r, r.critical, kMcAdjDefault);
    EXPECT_NEAR(p, 0.95, 0.005);
    EXPECT_NEAR(r.critical, c.exact, 0.1);
    ASSERT_NE(r.adjP, nullptr);
  }
}

TEST_F(McSim, ReproducibleFromTheSeed) {
  LsmCompare a = Balanced(kMcAll);
  const int32_t seed = a.seed;
  zmclsm(&a);
  const std::vector<double> first(a.adjP, a.adjP + a.nComp);
  EXPECT_NE(a.seed, seed);
  LsmCompare b = Balanced(kMcAll);
  zmclsm(&b);
  EXPECT_EQ(a.critical, b.critical);
  EXPECT_EQ(a.seed, b.seed);
  for (int i = 0; i < b.nComp; ++i) EXPECT_EQ(first[i], b.adjP[i]);
  // The stream goes on from where it stopped.
  LsmCompare c = Balanced(kMcAll);
  c.seed = a.seed;
  zmclsm(&c);
  EXPECT_NE(c.critical, a.critical);
}

TEST_F(McSim, ControlVariateWithEqualVariancesGivesTheExactTukeyValue) {
  LsmCompare r = Balanced(kMcAll);
  r.cvAdjust = 1;
  LsmCompare exact = Balanced(kMcAll);
  exact.adjust = kMcAdjDefault;
  zmclsm(&exact);
  zmclsm(&r);
  EXPECT_EQ(r.cvAdjust, 1);
  EXPECT_EQ(r.critical, exact.critical);
}

TEST_F(McSim, ChunkedPValuesPoolEveryChunk) {
  // Small chunks: the adjusted p-values are the pooled estimates, with or
  // without the debug switch (which recounts only a one-piece run).
  LsmCompare a = Balanced(kMcAll);
  a.chunkSize = 3000;
  zmclsm(&a);
  ASSERT_NE(a.adjP, nullptr);
  const std::vector<double> plain(a.adjP, a.adjP + a.nComp);
  LsmCompare b = Balanced(kMcAll);
  b.chunkSize = 3000;
  b.debug = 1;
  zmclsm(&b);
  for (int i = 0; i < b.nComp; ++i) EXPECT_EQ(plain[i], b.adjP[i]);
  // Pooled estimates agree with the exact Tukey p-values within sampling
  // error (p-values of multcomp.R).
  const double tukey[] = {0.0002023493898, 0.5138778243, 3.539400054e-06,
                          0.003293221064,  0.1434087384, 3.942448852e-05};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(plain[i], tukey[i], 0.015);
}

TEST_F(McSim, OnePieceDebugRecountEqualsTheSimulatedProbabilities) {
  LsmCompare a = Balanced(kMcControl);
  a.noChunk = 1;
  zmclsm(&a);
  const std::vector<double> plain(a.adjP, a.adjP + a.nComp);
  LsmCompare b = Balanced(kMcControl);
  b.noChunk = 1;
  b.debug = 1;
  zmclsm(&b);
  for (int i = 0; i < b.nComp; ++i) EXPECT_NEAR(plain[i], b.adjP[i], 1e-12);
}

TEST_F(McSim, TwoMeansGiveTheTQuantile) {
  // One comparison: the quantile of |N(0,1)| / s is the two-sided t quantile.
  LsmCompare r = TwoMeans();
  r.acc = 0.002;
  zmclsm(&r);
  LsmCompare t = TwoMeans();
  t.adjust = kMcAdjT;
  zmclsm(&t);
  EXPECT_NEAR(ComputeP(&t, r.critical, kMcAdjT), 0.95, 0.002);
}

TEST_F(McSim, TooManySamplesInOnePieceAreRefused) {
  LsmCompare r = TwoMeans();
  r.noChunk = 1;
  r.nSample = 3e9;
  r.acc = 0;
  auto exit = qor::host::catch_exit([&] { zmclsm(&r); });
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1012);
  ASSERT_EQ(Logged().size(), 1u);

  // In chunks the size has the same bound: no run beyond 2^31 - 1 samples.
  r = TwoMeans();
  r.nSample = 2147483648.0;
  r.acc = 0;
  exit = qor::host::catch_exit([&] { zmclsm(&r); });
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1012);
  ASSERT_EQ(Logged().size(), 1u);

  // A size the memory budget cannot hold is refused the same way.
  qor::host::set_memory_budget(64u << 20);
  r = TwoMeans();
  r.noChunk = 1;
  r.nSample = 5e7;
  r.acc = 0;
  exit = qor::host::catch_exit([&] { zmclsm(&r); });
  qor::host::set_memory_budget(0);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1012);
  const auto log = Logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, 181);
}

TEST_F(McSim, AnalysisOfMeansSimulatesWithoutControlVariates) {
  // No control variate and no default method exist for analysis of means:
  // the simulation runs without them, and its report leaves the default
  // method's line missing instead of ending the procedure.
  LsmCompare r = Balanced(kMcAnom);
  r.cvAdjust = 1;
  r.report = 1;
  const auto exit = qor::host::catch_exit([&] { zmclsm(&r); });
  ASSERT_FALSE(exit.has_value());
  EXPECT_EQ(r.cvAdjust, 0);
  EXPECT_FALSE(qor_is_missing(r.critical));
  ASSERT_NE(r.adjP, nullptr);
  EXPECT_EQ(r.nComp, 4);
}

TEST_F(McSim, WithoutMeansOnlyTheCriticalValueIsSimulated) {
  LsmCompare r = Balanced(kMcAll);
  r.means = nullptr;
  zmclsm(&r);
  EXPECT_NEAR(r.critical, 2.861019824, 0.1);
  EXPECT_EQ(r.adjP, nullptr);
}

TEST_F(McSim, QuantileTakesTheOrderStatistic) {
  struct Case {
    const char* what;
    double p, expected;
  };
  const Case cases[] = {{"rank below 1: minimum", 0.1, 1},
                        {"rank n-1: maximum", 0.9, 5},
                        {"rank 2", 0.5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double x[] = {5, 1, 4, 2, 3};
    EXPECT_EQ(Quantile(x, 5, c.p, nullptr), c.expected);
  }
  double x[] = {5, 1, 4, 2, 3, 9, 8, 7, 6, 0, 11, 10};
  double companion[] = {50, 10, 40, 20, 30, 90, 80, 70, 60, 0, 110, 100};
  EXPECT_EQ(Quantile(x, 12, 0.5, companion), 6);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(companion[i], 10 * x[i]);
}

TEST_F(McSim, TimeStringPadsMinutesAndSeconds) {
  EXPECT_EQ(TimeString(3725.4), "1:02:05");
  EXPECT_EQ(TimeString(59.9), "0:00:59");
  EXPECT_EQ(TimeString(36000), "10:00:00");
}

TEST_F(McSim, CIProbOfTheApproximateSizeIsNearEps) {
  LsmCompare r = Balanced(kMcAll);
  const double p = CIProb(&r, 12605);
  EXPECT_GT(p, 0.005);
  EXPECT_LT(p, 0.02);
  r.ciExact = 1;
  r.kind = kMcAll;
  zmclsm(&r);
  EXPECT_LE(CIProb(&r, r.nSample - 1), r.eps);
}

}  // namespace
