// The linear-combination kernel on small requests with known values
// (tests/reference/remla_kernel.R): one-row t tests with limits, sides and
// ordinates, the Wald F with its chi-square form, the degenerate requests
// that must give missing or infinite results, and the Satterthwaite and
// Kenward-Roger df of one row against their closed forms.
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/xinit.h"
#include "remla/rmlinf.h"
#include "tests/lib/test_host.h"

namespace {

class RmlKernel : public qor::test::HostTest {
 protected:
  void SetUp() override {
    xinit();
    std::memset(&r_, 0, sizeof r_);
    r_.nCols = 2;
    r_.covB = C_;
    r_.beta = b_;
    r_.tol = 1.110223024625157e-12;
    r_.maxDdf = 50;
    r_.estOut = est_;
    r_.covOut = cov_;
    r_.work = work_;
    r_.sweepStatus = status_;
  }
  void Row(double l0, double l1) {
    L_[0] = l0;
    L_[1] = l1;
    r_.coef = L_;
    r_.nRows = 1;
    r_.tMode = 1;
  }
  bool IsMissing(double v, char c = '.') {
    const double m = qor_missing_value(c);
    return qor_is_missing(v) && std::memcmp(&v, &m, sizeof v) == 0;
  }
  // b = (2, 1), C = diag(0.25, 1) packed.
  double b_[2] = {2, 1};
  double C_[3] = {0.25, 0, 1};
  double L_[4] = {0, 0, 0, 0};
  double est_[4] = {}, cov_[10] = {}, work_[16] = {};
  char status_[8] = {};
  RmlLinComb r_;
};

TEST_F(RmlKernel, OneRowTTestLimitsAndSides) {
  const struct {
    int sided;
    double prob, lower, upper;  // NaN: missing
  } cases[] = {
      {0, 2.5183326247366902e-03, 2 - 2.2281388519862739 * 0.5, 2 + 2.2281388519862739 * 0.5},
      {1, 1.2591663123683451e-03, 2 - 1.8124611228116756 * 0.5, NAN},
      {-1, 1 - 1.2591663123683451e-03, NAN, 2 + 1.8124611228116756 * 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sided);
    Row(1, 0);
    r_.denDf = 10;
    r_.sided = c.sided;
    r_.cl = 1;
    r_.alpha = 1.5;  // outside (0, 1): 0.05
    r_.ordinates = 1;
    rmllif(&r_);
    EXPECT_DOUBLE_EQ(r_.estimate, 2);
    EXPECT_DOUBLE_EQ(r_.stdErr, 0.5);
    EXPECT_DOUBLE_EQ(r_.stat, 4);
    EXPECT_NEAR(r_.prob, c.prob, 1e-12);
    EXPECT_DOUBLE_EQ(r_.alpha, 0.05);
    EXPECT_NEAR(r_.ordStat, 2.0310339110412167e-03, 1e-13);
    if (std::isnan(c.lower)) EXPECT_TRUE(IsMissing(r_.lower)); else EXPECT_NEAR(r_.lower, c.lower, 1e-9);
    if (std::isnan(c.upper)) EXPECT_TRUE(IsMissing(r_.upper)); else EXPECT_NEAR(r_.upper, c.upper, 1e-9);
  }
  // An upper-tailed test of a negative t: 1 - P/2.
  b_[0] = -0.5;
  Row(1, 0);
  r_.denDf = 10;
  r_.sided = 1;
  rmllif(&r_);
  EXPECT_NEAR(r_.prob, 8.2955343384896996e-01, 1e-12);
}

TEST_F(RmlKernel, WaldFWithChiSquare) {
  b_[0] = 1;
  b_[1] = 2;
  C_[0] = 1;
  L_[0] = 1, L_[1] = 0, L_[2] = 0, L_[3] = 1;
  r_.coef = L_;
  r_.nRows = 2;
  r_.numDf = 2;
  r_.denDf = 10;
  r_.chiSq = 1;
  r_.ordinates = 1;
  rmllif(&r_);
  EXPECT_DOUBLE_EQ(r_.numDf, 2);
  EXPECT_NEAR(r_.stat, 2.5, 1e-14);
  EXPECT_NEAR(r_.chiSqValue, 5, 1e-14);
  EXPECT_NEAR(r_.prob, 1.3168724279835398e-01, 1e-12);
  EXPECT_NEAR(r_.ordStat, 8.7791495198902572e-02, 1e-12);
  EXPECT_NEAR(r_.probChiSq, 8.2084998623898800e-02, 1e-12);
}

// Zero variances and empty or degenerate requests.
TEST_F(RmlKernel, DegenerateRequestsGiveMissingOrInfinite) {
  C_[0] = 0;
  const struct {
    double estimate;
    char stat;       // '.', 'I' or 'M'
    bool stdErrZero;
  } cases[] = {{3, 'I', true}, {-3, 'M', true}, {0, '.', false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.estimate);
    b_[0] = c.estimate;
    Row(1, 0);
    r_.denDf = 10;
    r_.cl = 1;
    rmllif(&r_);
    EXPECT_TRUE(IsMissing(r_.stat, c.stat));
    if (c.stdErrZero) {
      EXPECT_EQ(r_.stdErr, 0);
      EXPECT_EQ(r_.prob, 0);
      EXPECT_EQ(r_.denDf, 10);
    } else {
      EXPECT_TRUE(IsMissing(r_.stdErr));
      EXPECT_TRUE(IsMissing(r_.prob));
      EXPECT_TRUE(IsMissing(r_.denDf));
    }
    EXPECT_TRUE(IsMissing(r_.lower));
    EXPECT_TRUE(IsMissing(r_.upper));
  }
  // A Wald test of rank 0 with estimates clear of zero: F .I and p 0.
  b_[0] = 3;
  C_[0] = C_[2] = 0;
  L_[0] = 1, L_[1] = 0, L_[2] = 0, L_[3] = 1;
  r_.coef = L_;
  r_.nRows = 2;
  r_.tMode = 0;
  r_.denDf = 10;
  rmllif(&r_);
  EXPECT_TRUE(IsMissing(r_.stat, 'I'));
  EXPECT_EQ(r_.prob, 0);
  // No rows: estimate 0 and missing results.
  r_.nRows = 0;
  rmllif(&r_);
  EXPECT_EQ(r_.estimate, 0);
  EXPECT_TRUE(IsMissing(r_.prob));
}

// One row: nu = 2 (l C l')^2 / (g' W g) with g_j = l P_j l'; a variance that
// does not depend on the parameters gives 1, a large one the upper bound.
TEST_F(RmlKernel, OneRowSatterthwaiteAndKenwardRoger) {
  double P[6] = {0.5, 0, 0.2, 0.1, 0, 0};  // P_1 = [[0.5,0],[0,0.2]], P_2 = [[0.1,0],[0,0]]
  double W[3] = {0.04, 0.01, 0.09};
  r_.dCov = P;
  r_.dStride = 3;
  r_.asyCov = W;
  r_.nCovParm = 2;
  Row(1, 0);
  r_.denDf = 0;
  const double g1 = 0.5, g2 = 0.1, v = g1 * g1 * 0.04 + 2 * g1 * g2 * 0.01 + g2 * g2 * 0.09;
  const double nu = 2 * 0.25 * 0.25 / v;
  for (int method : {2, 1}) {
    SCOPED_TRACE(method);
    r_.ddfMethod = method;
    r_.fScale = 0;
    rmllif(&r_);
    EXPECT_NEAR(r_.denDf, nu, 1e-12 * nu);
    EXPECT_EQ(r_.fScale, 0);
  }
  // Column 2's variance does not move with the parameters: df 1.
  P[2] = 0;
  Row(0, 1);
  r_.ddfMethod = 2;
  rmllif(&r_);
  EXPECT_EQ(r_.denDf, 1);
  // A df above the bound is cut to it.
  P[2] = 1e-6;
  rmllif(&r_);
  EXPECT_EQ(r_.denDf, 50);
}

// HLM with m <= 2 gives df 0 and statistic 0.
TEST_F(RmlKernel, HotellingWithTooFewSubjects) {
  r_.hotelling = 1;
  r_.hlDim = 3;
  r_.hlN = 4;
  r_.numDf = 2;
  r_.stat = 5;
  Hotelling(&r_);
  EXPECT_EQ(r_.denDf, 0);
  EXPECT_EQ(r_.stat, 0);
}

}  // namespace
