// Error function, normal distribution function, its log tails, the Mills
// ratio and the inverse Gaussian law against R (pnorm with log.p, dnorm,
// statmod::pinvgauss; tests/reference/distributions.R).
#include "numeric/zferf.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

// Each row pairs x with the normal probability below it. The allowed relative error grows with x
// squared: at -37.5 it is 4e-15 + 3e-16 * 1406.25, about 4.3e-13, while at 0.3 it stays near
// 4e-15. One flat bound would be too strict far out or too loose in the middle.
TEST(zprbnrm, AgreesWithReferenceIntoTheFarLowerTail) {
  struct Case {
    double x, lower;
  } const cases[] = {
      {-37.5, 4.6053530095819552e-308}, {-20, 2.7536241186062337e-89},
      {-8, 6.2209605742717849e-16},     {-5, 2.8665157187919391e-07},
      {-1.5, 0.066807201268858071},     {-1e-20, 0.5},
      {0.3, 0.61791142218895267},       {0.46875, 0.68037582848288236},
      {2, 0.97724986805182079},         {4, 0.99996832875816688},
      {5.5, 0.99999998101043752},       {8.3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // erfc(y) uses exp(-y^2) directly, so the lower tail carries the
    // rounding of y^2: about x^2 ulps relative (1e-13 at -37).
    EXPECT_TRUE(Close(zprbnrm(c.x), c.lower, 4e-15 + 3e-16 * c.x * c.x));
  }
  // These three are compared exactly: the centre must be a half to the last bit, and beyond the
  // range of a double the tails must saturate. The probability below -40 is about e^-804.6,
  // smaller than the least subnormal, so 0 is the right result there.
  EXPECT_EQ(zprbnrm(0.0), 0.5);
  EXPECT_EQ(zprbnrm(-40.0), 0.0);
  EXPECT_EQ(zprbnrm(40.0), 1.0);
}

TEST(zferf, AgreesWithReferenceAndHasItsSymmetries) {
  struct Case {
    double x, erf, erfc;
  } const cases[] = {
      {-3, -0.99997790950300136, 1.9999779095030015},
      {-0.4, -0.42839235504666862, 1.4283923550466686},
      {0.2, 0.22270258921047859, 0.77729741078952153},
      {0.46875, 0.49261347321793791, 0.50738652678206209},
      {0.5, 0.52049987781304652, 0.47950012218695348},
      {1, 0.84270079294971478, 0.15729920705028513},
      {2.5, 0.99959304798255499, 0.00040695201744495865},
      {4, 0.99999998458274209, 1.5417257900279984e-08},
      {4.5, 0.99999999980338394, 1.9661604415428778e-10},
      {10, 1, 2.088487583762529e-45},
      {26, 1, 5.6631924088549709e-296},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_TRUE(Close(zferf(c.x), c.erf, 2e-15));
    // erfc falls like exp(-x^2), so its bound widens with x squared: at 26 it is about 3.4e-13.
    // erf needs no such term because it levels off at 1.
    EXPECT_TRUE(Close(zferfc(c.x), c.erfc, 2e-15 + 5e-16 * c.x * c.x));
    // Oddness and the reflection about 1 are demanded bit for bit, so both signs of x must lead to
    // the same computed magnitude. Taking y = |x| keeps 2 - erfc(y) on the side where erfc(y) is
    // at most 1.
    EXPECT_EQ(zferf(c.x), -zferf(-c.x));
    const double y = std::fabs(c.x);
    EXPECT_EQ(zferfc(-y), 2.0 - zferfc(y));
  }
  EXPECT_DOUBLE_EQ(zferf(1e-17), 1.1283791670955126e-17);  // 2x/sqrt(pi)
  EXPECT_EQ(zferfc(2000.0), 0.0);
}

// One call yields both log tails and the log density. Taking the log of a computed probability
// would not do: at z = -40 the lower tail underflows to 0, yet its log is a plain -804.6.
TEST(zlognrm, BothLogTailsAgreeWithReference) {
  struct Case {
    double z, log_lower, log_upper;
  } const cases[] = {
      {-40, -804.6084420137538, -0.0},
      {-20, -203.91715537109727, -2.7536241186062337e-89},
      {-8, -35.013437159914552, -6.2209605742717868e-16},
      {-5, -15.064998393988725, -2.8665161296376358e-07},
      {-1.5, -2.7059444008238898, -0.069143455612233992},
      {0, -0.69314718055994529, -0.69314718055994529},
      {2, -0.023012909328963493, -3.7831843336820317},
      {5.5, -1.8989562646189464e-08, -17.77937635262526},
      {12, -1.776482112077679e-33, -75.410673001568796},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    double lower, upper, density;
    ASSERT_EQ(zlognrm(c.z, &lower, &upper, &density), 0);
    // The last argument is an absolute allowance, needed where the expected log is zero, as
    // log_upper is at z = -40.
    EXPECT_TRUE(Close(lower, c.log_lower, 1e-13, 1e-300));
    EXPECT_TRUE(Close(upper, c.log_upper, 1e-13, 1e-300));
    EXPECT_DOUBLE_EQ(density, -0.5 * c.z * c.z - 0.9189385332046728);
  }
}

// The ratio is the upper tail divided by the density: at 0 that is 0.5 / 0.39894 = 1.25331. The
// neighbours 4.99 and 5 would show a jump if the methods disagreed where they meet.
TEST(zmillsr, AgreesWithReferenceOnBothBranches) {
  struct Case {
    double x, ratio;
  } const cases[] = {
      {-3, 225.33489622034921},      {0, 1.2533141373155003},
      {2, 0.42136922928805454},      {4.99, 0.19316835116186701},
      {5, 0.19280810471531576},      {7.5, 0.13107935580449182},
      {20, 0.049875925981837099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    double ratio;
    ASSERT_EQ(zmillsr(c.x, &ratio), 0);
    EXPECT_TRUE(Close(ratio, c.ratio, 1e-14));
  }
  // Far out, against the asymptotic series 1/x - 1/x^3 + 3/x^5 - 15/x^7.
  double far;
  // The first term left out of the series is 105/x^9, here 1e-25, far below the tolerance on a
  // ratio of about 1e-3.
  ASSERT_EQ(zmillsr(1000.0, &far), 0);
  EXPECT_TRUE(Close(far, 1e-3 - 1e-9 + 3e-15 - 15e-21, 1e-15));
  // Below -10 the factor Phi(-x) is taken as 1: the ratio is 1/phi(x).
  double ratio;
  ASSERT_EQ(zmillsr(-11.0, &ratio), 0);
  EXPECT_TRUE(Close(ratio, std::exp(60.5 + 0.9189385332046728), 1e-15));
}

TEST(zcnfmill, ReportsAFractionThatDoesNotSettle) {
  // Starting from 0 lets the last check show that the function stores its latest estimate even
  // when it returns 1.
  double ratio = 0.0;
  EXPECT_EQ(zcnfmill(0.05, &ratio), 1);  // far too small an argument for 100 terms
  EXPECT_GT(ratio, 0.0);
}

// The reference law has mean 1 and shape lambda. Its closed form adds a normal tail and e^(2
// lambda) times another: for x = 1, lambda = 1 that is Phi(0) + e^2 Phi(-2) = 0.5 + 0.1681 =
// 0.6681, the second row.
TEST(zprbigs, AgreesWithReference) {
  struct Case {
    double x, lambda, p;
  } const cases[] = {
      {0.5, 1, 0.36497554817295996},   {1, 1, 0.66810200122317065},
      {2, 3, 0.93778600225520758},     {0.2, 10, 1.292894258378355e-08},
      {3, 10, 0.99993791959748279},    {1.1, 200, 0.91690423741808547},
      {5, 0.1, 0.95612180915668177},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.lambda);
    EXPECT_TRUE(Close(zprbigs(c.x, c.lambda), c.p, 1e-12));
  }
  EXPECT_EQ(zprbigs(0.0, 2.0), 0.0);
}

}  // namespace
