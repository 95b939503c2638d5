// Log gamma, log beta and the gamma and beta log densities against R
// (tests/reference/distributions.R: lgamma, lbeta, dgamma, dbeta).
#include "numeric/zlgamma.h"

#include <cmath>

#include "frame/missing.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

// The points run over 600 orders of magnitude, with 14.99 and 15 as close neighbours to expose a
// jump between methods. The absolute allowance matters near 1 and 2, where the logarithm passes
// through zero.
TEST(zlgamma, AgreesWithReferenceFromTinyToHuge) {
  struct Case {
    double x, expected;
  } const cases[] = {
      {1e-300, 690.77552789821368},   {1e-10, 23.025850929882736},
      {0.1, 2.252712651734206},       {0.5, 0.57236494292470008},
      {0.9, 0.066376239734742881},    {1.2, -0.085374090003315806},
      {1.7, -0.095807697407065878},   {2.5, 0.28468287047291918},
      {3.7, 1.4280723266653881},      {7.25, 7.0521854507385395},
      {10.2, 13.254266744235549},     {14.99, 25.164481163825506},
      {15, 25.191221182738683},       {20.5, 40.831500974530798},
      {100, 359.1342053695754},       {1e5, 1051287.7089736569},
      {1e300, 6.8977552789821374e+302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_TRUE(Close(zlgamma(c.x), c.expected, 1e-14, 1e-15));
  }
}

TEST(zlgamma, ExactPointsAndDomain) {
  // Gamma is 1 at both points, so the logarithm must be exactly zero, not merely small.
  EXPECT_EQ(zlgamma(1.0), 0.0);
  EXPECT_EQ(zlgamma(2.0), 0.0);
  EXPECT_DOUBLE_EQ(zlgamma(0.5), std::log(std::sqrt(M_PI)));
  // There is no return code, so arguments at or below zero yield -99. That cannot be mistaken for
  // a result: for positive x the log gamma never drops below about -0.1215.
  EXPECT_EQ(zlgamma(0.0), -99.0);
  EXPECT_EQ(zlgamma(-3.0), -99.0);
  // Subnormal arguments stay finite: ln Gamma(x) ~ -ln x.
  EXPECT_TRUE(Close(zlgamma(4.9e-324), -std::log(4.9e-324), 1e-14));
}

// The beta function of (0.5, 0.5) is pi, which gives the first row, 1.14473. The row (1, 1)
// expects zero and so depends on the absolute allowance.
TEST(zlbeta, AgreesWithReferenceAndIsSymmetric) {
  struct Case {
    double a, b, expected;
  } const cases[] = {
      {0.5, 0.5, 1.1447298858494004}, {1, 1, 0},
      {2.5, 0.3, 0.86377807330324807}, {14, 3, -7.4265490723973056},
      {15, 3, -7.6207050868382602},   {40, 2.5, -8.9836273392981525},
      {1e4, 1e-3, 6.8979685949627081}, {200, 300, -337.98011306546471},
      {1e6, 5, -65.89950895945843},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    EXPECT_TRUE(Close(zlbeta(c.a, c.b), c.expected, 1e-13, 1e-14));
    // Symmetry is checked bit for bit, so swapping the arguments may not change even the rounding.
    EXPECT_EQ(zlbeta(c.a, c.b), zlbeta(c.b, c.a));
  }
  // The domain mark is +99 here, the opposite sign to the one zlgamma returns.
  EXPECT_EQ(zlbeta(2.0, 0.0), 99.0);
  EXPECT_EQ(zlbeta(-1.0, 2.0), 99.0);
}

TEST(zln1px, MatchesLog1pOnBothSidesOfTheSwitch) {
  // Above 1/32 the plain ln(1 + x) loses up to about 7e-15 relative.
  for (double x : {-0.5, -0.03125, -1e-3, -1e-12, 0.0, 1e-15, 0.01, 0.03125, 0.031250001, 3.0}) {
    SCOPED_TRACE(x);
    // The comparison is strict, so 0.03125 itself belongs to the tight side and 0.031250001 to the
    // loose one. The tiny absolute part serves x = 0, where the expected value is zero.
    EXPECT_TRUE(Close(zln1px(x), std::log1p(x), std::fabs(x) > 0.03125 ? 1e-14 : 4e-16, 1e-300));
  }
}

class LogDensity : public qor::test::HostTest {};

TEST_F(LogDensity, GammaAgreesWithReferenceAndMarksTheBoundary) {
  // ln dgamma(x, a) from the incomplete-gamma table of the reference script.
  struct Case {
    double x, a, density;
  } const cases[] = {
      {0.5, 0.3, 0.32936294221710449}, {3, 2, 0.14936120510359185},
      {20, 10, 0.0029081532591725681}, {99, 100, 0.040061471931329404},
      {150, 100, 2.0838128235826387e-06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.a);
    double out = 0.0;
    ASSERT_EQ(zldngam(c.x, c.a, &out), 0);
    // The table holds densities and the log is taken here: for x = 3, a = 2 the expected value is
    // ln 0.14936 = -1.9014.
    EXPECT_TRUE(Close(out, std::log(c.density), 1e-13, 1e-14));
  }
  // The 7 must survive both refusals: on a return of 1 the output is left untouched.
  double out = 7.0;
  EXPECT_EQ(zldngam(-1.0, 2.0, &out), 1);
  EXPECT_EQ(zldngam(1.0, 0.0, &out), 1);
  EXPECT_EQ(out, 7.0);
  // At x = 0 the shape decides. Shape 1 has density 1 and log 0. Shape 2 has density 0, whose log
  // is not finite, so the call succeeds but stores the missing value. Callers must therefore test
  // the output as well as the return code.
  ASSERT_EQ(zldngam(0.0, 1.0, &out), 0);
  EXPECT_EQ(out, 0.0);
  ASSERT_EQ(zldngam(0.0, 2.0, &out), 0);
  EXPECT_TRUE(qor_is_missing(out));
}

TEST_F(LogDensity, BetaAgreesWithReferenceAndMarksTheBoundary) {
  struct Case {
    double x, a, b, density;
  } const cases[] = {
      {0.9, 5, 2, 1.9682999999999995},   {0.2, 0.5, 0.5, 0.79577471545947642},
      {0.3, 2, 3, 1.764},                {0.01, 3, 200, 54.947906652353282},
      {0.45, 500, 600, 25.419746044102823},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.a << ", " << c.b);
    double out = 0.0;
    ASSERT_EQ(zldnbet(c.x, c.a, c.b, &out), 0);
    EXPECT_TRUE(Close(out, std::log(c.density), 1e-12, 1e-14));
  }
  double out = 0.0;
  EXPECT_EQ(zldnbet(1.5, 2, 2, &out), 1);
  EXPECT_EQ(zldnbet(0.5, 0, 2, &out), 1);
  // Here the end points have finite densities: 3(1 - x)^2 is 3 at x = 0, and 4x^3 is 4 at x = 1.
  ASSERT_EQ(zldnbet(0.0, 1, 3, &out), 0);
  EXPECT_DOUBLE_EQ(out, std::log(3.0));
  ASSERT_EQ(zldnbet(1.0, 4, 1, &out), 0);
  EXPECT_DOUBLE_EQ(out, std::log(4.0));
  // With a = 2 the density vanishes at 0, so the output is the missing value although the call
  // returns 0.
  ASSERT_EQ(zldnbet(0.0, 2, 3, &out), 0);
  EXPECT_TRUE(qor_is_missing(out));
}

}  // namespace
