// Studentized range, Dunnett and maximum-modulus distributions against R
// (ptukey; normal integrals averaged over the chi distribution with
// integrate, cross-checked with mvtnorm; tests/reference/mcdist.R) and the
// closed forms for one group or one comparison.
#include "classlib/zprbrng.h"

#include <cmath>
#include <vector>

#include "classlib/znrm.h"
#include "frame/missing.h"
#include "numeric/zferf.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

constexpr double kInfinite = 1e10;  // above 2147483647: infinite df

class MultipleComparisonDistributions : public qor::test::HostTest {
 protected:
  // Scratch space handed to the range routines and to the finite-df Dunnett and maximum-modulus
  // routines. zprbdnt and zprbmmm take none.
  double work_[64] = {};
};

// The quartics are Taylor polynomials about the interval centres; the
// first neglected term bounds their error by about 3e-13.
TEST(znrm, MatchesTheNormalDistributionFunction) {
  // The sweep runs past 6 on both sides, so it also covers arguments beyond the last table row.
  for (double x = -6.5; x <= 6.5; x += 0.0371) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(znrm(x), zprbnrm(x), 4e-13);
  }
  EXPECT_NEAR(znrm(0.0), 0.5, 4e-13);
  EXPECT_NEAR(znrm(6.0), 0.99999999901341235, 4e-13);  // R: pnorm(6), last table row
  // Just above 6 the two functions must agree exactly, not merely within 4e-13.
  EXPECT_EQ(znrm(6.0000001), zprbnrm(6.0000001));
}

TEST_F(MultipleComparisonDistributions, RangeAgreesWithReference) {
  // A df of 0 is this table's mark for infinite degrees of freedom; it selects zprbrng, and
  // zprbsrg never receives it. nmeans is a double because the routines take the group sizes as an
  // array of doubles, here with one element.
  struct Case {
    double q, nmeans, df, p;
  } const cases[] = {
      {3.314, 3, 0, 0.94995585959389006},   {2.772, 2, 0, 0.95001589644894413},
      {4, 5, 0, 0.9623039317794585},        {1, 4, 0, 0.10567448787181918},
      {3.356, 3, 120, 0.94998806309394468},  // large df
      {3.5, 3, 10, 0.9228966891615884},     {5, 6, 20, 0.97806565053655592},
      {2, 10, 5, 0.1190843581230501},       {4.5, 4, 200, 0.99087215706821519},
      {6, 3, 3, 0.95193192812713678},
  };
  const double sd = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.q << ", " << c.nmeans << ", " << c.df);
    const double p = c.df == 0 ? zprbrng(1, c.q, &sd, &c.nmeans, work_)
                               : zprbsrg(1, c.q, c.df, &sd, &c.nmeans, work_);
    EXPECT_NEAR(p, c.p, 1e-10);
  }
}

TEST_F(MultipleComparisonDistributions, RangeOfTwoIsTheNormalDifference) {
  const double sd = 1.0, two = 2.0;
  for (double q : {0.3, 1.0, 2.5, 4.0}) {
    SCOPED_TRACE(q);
    // The difference of two independent standard normals has variance 2, so the range is at most q
    // with probability 2 Phi(q / sqrt 2) - 1.
    EXPECT_NEAR(zprbrng(1, q, &sd, &two, work_), 2.0 * zprbnrm(q / std::sqrt(2.0)) - 1.0, 1e-7);
  }
  // Groups of unequal spread: two groups of one mean each are one pair.
  const double sds[2] = {1.0, 2.0}, ones[2] = {1.0, 1.0};
  // The variances add: 1 + 4 = 5, hence the division by sqrt 5.
  EXPECT_NEAR(zprbrng(2, 2.0, sds, ones, work_), 2.0 * zprbnrm(2.0 / std::sqrt(5.0)) - 1.0, 1e-7);
}

TEST_F(MultipleComparisonDistributions, RangeEdges) {
  const double sd = 1.0, three = 3.0;
  // A range of 0 has probability exactly 0, while a negative q or fewer than one degree of freedom
  // gives a missing value.
  EXPECT_EQ(zprbsrg(1, 0.0, 10, &sd, &three, work_), 0.0);
  EXPECT_TRUE(qor_is_missing(zprbsrg(1, -1.0, 10, &sd, &three, work_)));
  EXPECT_TRUE(qor_is_missing(zprbsrg(1, 2.0, 0.5, &sd, &three, work_)));
  EXPECT_TRUE(qor_is_missing(zprbrng(1, -1.0, &sd, &three, work_)));
  // Infinite degrees of freedom must give the very value of the normal form, so the comparison is
  // exact.
  EXPECT_EQ(zprbsrg(1, 2.0, kInfinite, &sd, &three, work_), zprbrng(1, 2.0, &sd, &three, work_));
  // Below 1e-10 the studentized range is missing; the maximum modulus is not.
  EXPECT_TRUE(qor_is_missing(zprbsrg(1, 1e-6, 10, &sd, &three, work_)));
  EXPECT_GT(zprbsmm(1, 1e-11, 10, &sd, &three, work_), 0.0);
}

TEST_F(MultipleComparisonDistributions, DunnettAgreesWithReference) {
  // sides is 1 for two-sided and 0 for one-sided. As in the range table, df 0 selects the normal
  // form.
  struct Case {
    int sides;
    double q, df, l1, l2, l3, p;
  } const cases[] = {
      {1, 2.212, 0, M_SQRT1_2, M_SQRT1_2, 0, 0.94998412896545903},
      {0, 1.916, 0, M_SQRT1_2, M_SQRT1_2, 0, 0.9499634341119112},
      {1, 2.5, 0, 0.3, 0.5, 0.7, 0.9639651383937945},
      {0, -0.5, 0, 0.4, 0.6, 0.8, 0.078176682104725809},
      {1, 2.6, 15, M_SQRT1_2, M_SQRT1_2, 0, 0.96332792082582175},
      {0, 2.1, 15, M_SQRT1_2, M_SQRT1_2, 0, 0.9529000621745467},
      {1, 2.4, 150, 0.3, 0.5, 0.7, 0.94945038293765682},
      {0, -0.3, 30, 0.4, 0.6, 0.8, 0.12145996491314619},
      {1, 3.2, 4, M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, 0.92733131925453705},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sides << ", " << c.q << ", " << c.df);
    std::vector<double> a, b, ones;
    for (double l : {c.l1, c.l2, c.l3}) {
      // A lambda of 0 marks an unused slot, so the first case has two comparisons and the third
      // has three.
      if (l == 0) continue;
      // With correlations lambda_i lambda_j, each statistic is lambda z + sqrt(1 - lambda^2) e
      // with a shared normal z. Dividing by sqrt(1 - lambda^2) gives a and b: for lambda =
      // sqrt(1/2) they are 1 and sqrt 2. lambda must stay below 1 in size, or the division fails.
      a.push_back(l / std::sqrt(1 - l * l));
      b.push_back(1 / std::sqrt(1 - l * l));
      ones.push_back(1.0);
    }
    const int k = static_cast<int>(a.size());
    const double p = c.df == 0 ? zprbdnt(c.sides, k, c.q, a.data(), b.data(), ones.data())
                               : zprbsdt(c.sides, k, c.q, c.df, a.data(), b.data(), ones.data(),
                                         work_);
    EXPECT_NEAR(p, c.p, 1e-10);
  }
}

TEST_F(MultipleComparisonDistributions, DunnettMultiplicitiesAndOneComparison) {
  const double l = M_SQRT1_2;
  const double a[2] = {l / std::sqrt(1 - l * l), l / std::sqrt(1 - l * l)};
  const double b[2] = {1 / std::sqrt(1 - l * l), 1 / std::sqrt(1 - l * l)};
  const double ones[2] = {1.0, 1.0}, two = 2.0;
  for (int sides : {0, 1}) {
    SCOPED_TRACE(sides);
    // One entry with multiplicity 2 must match two equal entries with multiplicity 1. The last
    // argument holds these counts, which is why the other calls pass ones.
    EXPECT_NEAR(zprbdnt(sides, 1, 2.0, a, b, &two), zprbdnt(sides, 2, 2.0, a, b, ones), 1e-12);
  }
  // One comparison: Phi(x) one-sided, 2 Phi(x) - 1 two-sided, whatever lambda.
  const double l1 = 0.3, a1 = l1 / std::sqrt(1 - l1 * l1), b1 = 1 / std::sqrt(1 - l1 * l1);
  EXPECT_NEAR(zprbdnt(0, 1, 1.3, &a1, &b1, ones), zprbnrm(1.3), 1e-7);
  EXPECT_NEAR(zprbdnt(1, 1, 1.3, &a1, &b1, ones), 2 * zprbnrm(1.3) - 1, 1e-7);
  // One-sided accepts a negative q; two-sided does not.
  EXPECT_LT(zprbsdt(0, 2, -0.2, 10, a, b, ones, work_), 0.5);
  EXPECT_TRUE(qor_is_missing(zprbsdt(1, 2, -0.2, 10, a, b, ones, work_)));
  // At q = 0 the two-sided probability is exactly 0, a valid result, whereas a request with no
  // comparisons is missing.
  EXPECT_EQ(zprbsdt(1, 2, 0.0, 10, a, b, ones, work_), 0.0);
  EXPECT_TRUE(qor_is_missing(zprbsdt(1, 0, 2.0, 10, a, b, ones, work_)));
}

TEST_F(MultipleComparisonDistributions, MaximumModulusAgreesWithReference) {
  // m is the number of independent normals in the single group. For q = 1 and m = 1 the value is
  // the familiar 0.6827, the chance of lying within one standard deviation.
  struct Case {
    double q, df, m, p;
  } const cases[] = {
      {2.5, 0, 3, 0.96320281181209},       {1, 0, 1, 0.68268949213708585},
      {2.8, 10, 4, 0.93231651098802026},   {3, 200, 2, 0.99392547734556547},
      {0.05, 5, 3, 7.23547675114123e-05},  {4, 3, 6, 0.89928903960995921},
  };
  const double sd = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.q << ", " << c.df << ", " << c.m);
    const double p = c.df == 0 ? zprbmmm(1, c.q, &sd, &c.m)
                               : zprbsmm(1, c.q, c.df, &sd, &c.m, work_);
    EXPECT_TRUE(Close(p, c.p, 1e-9));
  }
  const double m = 3.0;
  EXPECT_EQ(zprbsmm(1, 2.0, kInfinite, &sd, &m, work_), zprbmmm(1, 2.0, &sd, &m));
  // With infinite degrees of freedom the absolute values are independent, so the probability is a
  // power: about 0.9545 cubed, or 0.870.
  EXPECT_TRUE(Close(zprbmmm(1, 2.0, &sd, &m), std::pow(2 * zprbnrm(2.0) - 1, 3), 1e-14));
  EXPECT_TRUE(qor_is_missing(zprbmmm(1, -1.0, &sd, &m)));
  EXPECT_EQ(zprbmmm(1, 0.0, &sd, &m), 0.0);
}

}  // namespace
