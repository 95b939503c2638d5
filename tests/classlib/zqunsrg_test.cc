// Quantiles of the studentized range, Dunnett and maximum-modulus
// distributions against R (qtukey; roots of the normal integrals of
// tests/reference/mcdist.R) and the normal quantile for one group.
#include "classlib/zqunsrg.h"

#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "numeric/zprobit.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

// Used as the degrees of freedom, this must take the studentized quantiles to their known-variance
// limit, so the expected values can come from zqunrng or zprobit.
constexpr double kInfinite = 1e10;

// The search stops when the probability is within 1e-12 relative; the
// quantiles hold 1e-9 relative against the references.
constexpr double kQuantileTolerance = 1e-9;

class MultipleComparisonQuantiles : public qor::test::HostTest {
 protected:
  // Scratch space shared by the calls of a test. It is zeroed only when the fixture is built, once
  // per test, so results must not depend on what an earlier call left in it.
  double work_[64] = {};
};

TEST_F(MultipleComparisonQuantiles, RangeAgreesWithReference) {
  struct Case {
    // A df of 0 marks a known variance. nmeans is a double because the functions take its address.
    double p, nmeans, df, q;
  } const cases[] = {
      {0.95, 3, 0, 3.3144931553981212},   {0.95, 2, 0, 2.7718076486993546},
      {0.95, 3, 12, 3.7729289657269964},  {0.99, 5, 30, 5.0476051319049846},
      {0.5, 4, 8, 2.067163362236808},     {0.1, 3, 20, 0.61999653067786376},
      {0.9, 10, 150, 4.1789533332698792},
  };
  const double sd = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.nmeans << ", " << c.df);
    // The row {0.95, 2, 0} can be checked by hand: for two means the range quantile is sqrt(2)
    // times the normal quantile at 0.975, 1.41421 * 1.95996 = 2.77181.
    const double q = c.df == 0 ? zqunrng(1, c.p, &sd, &c.nmeans, work_)
                               : zqunsrg(1, c.p, c.df, &sd, &c.nmeans, work_);
    EXPECT_TRUE(Close(q, c.q, kQuantileTolerance));
  }
  const double two = 2.0;
  // Exact equality, with no tolerance: at this df both functions must return the same double.
  EXPECT_EQ(zqunsrg(1, 0.95, kInfinite, &sd, &two, work_), zqunrng(1, 0.95, &sd, &two, work_));
}

// Each call departs from p = 0.95, 10 df and three means in one argument only, so a missing result
// points to that argument. The two extreme probabilities lie equally far, 1e-7, from 0 and from 1.
TEST_F(MultipleComparisonQuantiles, RangeRejectsWhatItCannotInvert) {
  const double sd = 1.0, one = 1.0, three = 3.0;
  EXPECT_TRUE(qor_is_missing(zqunsrg(1, 0.95, 10, &sd, &one, work_)));  // a single mean
  EXPECT_TRUE(qor_is_missing(zqunsrg(1, 1e-7, 10, &sd, &three, work_)));
  EXPECT_TRUE(qor_is_missing(zqunsrg(1, 0.9999999, 10, &sd, &three, work_)));
  EXPECT_TRUE(qor_is_missing(zqunsrg(1, 0.95, 0.5, &sd, &three, work_)));
}

TEST_F(MultipleComparisonQuantiles, DunnettAgreesWithReference) {
  struct Case {
    // 1 asks for the two-sided quantile and 0 for the one-sided one, which is why negative
    // quantiles occur only in rows with 0.
    int sides;
    double p, df, l1, l2, l3, q;
  } const cases[] = {
      {1, 0.95, 0, M_SQRT1_2, M_SQRT1_2, 0, 2.21212774657862},
      {0, 0.95, 0, M_SQRT1_2, M_SQRT1_2, 0, 1.916331944687615},
      {0, 0.1, 0, M_SQRT1_2, M_SQRT1_2, 0, -0.77208964431442739},
      {1, 0.99, 20, 0.3, 0.5, 0.7, 3.3147579219460814},
      {0, 0.9, 12, 0.4, 0.6, 0.8, 1.9130068489984697},
      {0, 0.2, 40, M_SQRT1_2, M_SQRT1_2, 0, -0.37683773906690221},  // below P(0)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sides << ", " << c.p << ", " << c.df);
    std::vector<double> lambda, ones;
    for (double l : {c.l1, c.l2, c.l3}) {
      // A zero pads the rows that have two comparisons, so k is 2 for {M_SQRT1_2, M_SQRT1_2, 0}
      // and 3 for {0.3, 0.5, 0.7}.
      if (l == 0) continue;
      lambda.push_back(l);
      ones.push_back(1.0);
    }
    const int k = static_cast<int>(lambda.size());
    const double q =
        c.df == 0 ? zqundnt(c.sides, k, c.p, lambda.data(), ones.data(), work_)
                  : zqunsdt(c.sides, k, c.p, c.df, lambda.data(), ones.data(), work_);
    EXPECT_TRUE(Close(q, c.q, kQuantileTolerance));
  }
}

TEST_F(MultipleComparisonQuantiles, OneComparisonIsTheNormalQuantile) {
  const double lambda = 0.4, one = 1.0;
  // A single comparison has no other to be correlated with, so lambda = 0.4 must not affect the
  // result.
  EXPECT_TRUE(Close(zqunsdt(0, 1, 0.9, kInfinite, &lambda, &one, work_), zprobit(0.9),
                    kQuantileTolerance));
  // Two-sided, the 0.1 outside is split between the tails, leaving 0.05 above the quantile: hence
  // zprobit(0.95) for p = 0.9.
  EXPECT_TRUE(Close(zqunsdt(1, 1, 0.9, kInfinite, &lambda, &one, work_), zprobit(0.95),
                    kQuantileTolerance));
  // Probability 1 has no finite quantile, and the next call has no comparisons at all; both must
  // give a missing value.
  EXPECT_TRUE(qor_is_missing(zqunsdt(1, 1, 1.0, 10, &lambda, &one, work_)));
  EXPECT_TRUE(qor_is_missing(zqunsdt(1, 0, 0.9, 10, &lambda, &one, work_)));
}

TEST_F(MultipleComparisonQuantiles, MaximumModulusAgreesWithReference) {
  struct Case {
    double p, df, m, q;
  } const cases[] = {
      {0.95, 0, 1, 1.9599639845400547},   {0.95, 0, 4, 2.490915131019138},
      {0.99, 10, 3, 3.8013372651701927},  {0.9, 150, 2, 1.9637034735583054},
      {0.5, 6, 5, 1.6140658129860934},
  };
  const double sd = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.df << ", " << c.m);
    // Only zqunsmm is given the work array. With m = 1 the modulus is that of one normal variate,
    // so p = 0.95 gives the familiar 1.95996.
    const double q = c.df == 0 ? zqunmmm(1, c.p, &sd, &c.m)
                               : zqunsmm(1, c.p, c.df, &sd, &c.m, work_);
    EXPECT_TRUE(Close(q, c.q, kQuantileTolerance));
  }
  const double one = 1.0;
  // For one variate, p = 0.8 leaves 0.1 in each tail, which is the normal quantile at 0.9.
  EXPECT_TRUE(Close(zqunsmm(1, 0.8, kInfinite, &sd, &one, work_), zprobit(0.9),
                    kQuantileTolerance));
  const double none = 0.0;
  EXPECT_TRUE(qor_is_missing(zqunmmm(1, 0.8, &sd, &none)));
}

}  // namespace
