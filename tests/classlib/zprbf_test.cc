// F tail probability and quantiles, the t quantile and the beta quantile
// against R (pf, qf, qt, qbeta; tests/reference/mcdist.R).
#include "classlib/zprbf.h"

#include <cmath>

#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

// The result is the upper tail, P(F > f): it is 1 at f = 0 and only about 0.00017 at f = 100 with
// 1 and 5 degrees of freedom.
TEST(zprbf, AgreesWithReference) {
  struct Case {
    double f, ndf, ddf, p;
  } const cases[] = {
      {2, 3, 10, 0.1780074073751754},       {0.5, 1, 1, 0.60817344796939288},
      {4.2, 5, 30, 0.0051810038653043594},  {30, 2, 200, 4.0333394044921335e-12},
      {1.1, 50, 60, 0.3597892109592844},    {0.01, 4, 7, 0.9997481707032716},
      {100, 1, 5, 0.00017094757574296357},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f << ", " << c.ndf << ", " << c.ddf);
    EXPECT_TRUE(Close(zprbf(c.f, c.ndf, c.ddf), c.p, 1e-12));
  }
  EXPECT_EQ(zprbf(0, 3, 10), 1.0);
  // Failures come back as negative numbers, which no probability can be, so a caller has to test
  // the sign before using the result.
  EXPECT_EQ(zprbf(-1, 3, 10), -1.0);
  EXPECT_EQ(zprbf(2, 0, 10), -1.0);
  EXPECT_EQ(zprbf(2, 3, 5e9), -2.0);  // the shape ddf/2 counts as infinite
}

// zqunf takes an upper-tail probability: 0.05 with 3 and 10 degrees of freedom gives about 3.708.
// Each quantile is put back through zprbf as well as compared with the reference.
TEST(zqunf, AgreesWithReferenceWithinItsTolerance) {
  struct Case {
    double p, ndf, ddf, f;
  } const cases[] = {
      {0.05, 3, 10, 3.7082648190468457},   {0.01, 1, 5, 16.258177039833658},
      {0.5, 4, 7, 0.9261930995100327},     {0.95, 2, 20, 0.051425069699997383},
      {1e-6, 6, 40, 9.9767775636688842},   {0.1, 30, 1000, 1.3500731526602399},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.ndf << ", " << c.ddf);
    const double f = zqunf(c.p, c.ndf, c.ddf);
    // The beta quantile stops at 1e-7 relative in probability; check that.
    EXPECT_TRUE(Close(zprbf(f, c.ndf, c.ddf), c.p, 2e-7));
    EXPECT_TRUE(Close(f, c.f, 1e-5));
    double lower = 0.0;
    ASSERT_EQ(zqf(1.0 - c.p, c.ndf, c.ddf, &lower), 0);
    // zqf takes the lower-tail probability and returns a status. The doubled subtraction is needed
    // for exact equality, because 1 - (1 - p) can differ from p in its last bits.
    EXPECT_EQ(lower, zqunf(1.0 - (1.0 - c.p), c.ndf, c.ddf));
  }
  // An upper tail of 1 lies at f = 0. An upper tail of 0 has no finite quantile, so zqunf gives -1
  // and zqf, asked for the same point as lower tail 1, returns status 1.
  EXPECT_EQ(zqunf(1.0, 3, 10), 0.0);
  EXPECT_EQ(zqunf(0.0, 3, 10), -1.0);
  EXPECT_EQ(zqunf(0.5, 3, 0), -1.0);
  double f = 0.0;
  EXPECT_EQ(zqf(1.0, 3, 10, &f), 1);
}

TEST(zqt, AgreesWithReferenceOnTheSeriesAndBetaRoutes) {
  struct Case {
    double p, nu, t;
  } const cases[] = {
      {0.975, 10, 2.2281388519862739},     {0.025, 10, -2.2281388519862744},
      {0.5004, 0.5, 0.0014832613734725997},  // nu below 1 takes the beta route
      {0.9995, 3, 12.923978636687961},     {0.6, 1, 0.32491969623290634},
      {0.975, 1e6, 1.9599663568141066},    {0.0005, 2.5, -18.277893528130697},
      {0.5003, 20, 0.00076144345628078453},  // series about 0
      {0.4999, 4, -0.00026666667061729334},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.nu);
    // 99 is far from every expected quantile, so a call that returned 0 without storing a result
    // would be noticed.
    double t = 99.0;
    ASSERT_EQ(zqt(c.p, c.nu, &t), 0);
    EXPECT_TRUE(Close(t, c.t, 1e-6));
  }
  double t = 99.0;
  ASSERT_EQ(zqt(0.5, 10, &t), 0);
  EXPECT_EQ(t, 0.0);
  double minus, plus;
  ASSERT_EQ(zqt(0.025, 7, &minus), 0);
  ASSERT_EQ(zqt(0.975, 7, &plus), 0);
  EXPECT_TRUE(Close(minus, -plus, 1e-12));  // 1 - 0.975 rounds
  // Probabilities 0 and 1 have infinite quantiles, and zero degrees of freedom define no t
  // distribution; these return status 1.
  EXPECT_EQ(zqt(0.0, 7, &t), 1);
  EXPECT_EQ(zqt(1.0, 7, &t), 1);
  EXPECT_EQ(zqt(0.3, 0.0, &t), 1);
}

TEST(zprobin, AgreesWithReferenceAndReflects) {
  struct Case {
    double p, a, b, x;
  } const cases[] = {
      {0.05, 2.5, 5, 0.095509833089609961},  {0.5, 1, 1, 0.5},
      {0.9, 0.5, 0.5, 0.97552825814757682},  {1e-5, 3, 0.7, 0.026477377670777864},
      {0.3, 200, 50, 0.78732623402593771},   {0.999, 4, 9, 0.71919792134512694},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.a << ", " << c.b);
    double x = 0.0, mirror = 0.0;
    ASSERT_EQ(zprobin(c.p, c.a, c.b, &x), 0);
    EXPECT_TRUE(Close(x, c.x, 1e-5));
    // If X is beta(a, b), then 1 - X is beta(b, a), so the p quantile of one is 1 minus the 1 - p
    // quantile of the other.
    ASSERT_EQ(zprobin(1.0 - c.p, c.b, c.a, &mirror), 0);
    EXPECT_TRUE(Close(x, 1.0 - mirror, 1e-12, 1e-12));
  }
  double x = 0.5;
  // x starts at 0.5 so that the end points 0 and 1 must really be stored.
  ASSERT_EQ(zprobin(0.0, 2, 3, &x), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zprobin(1.0, 2, 3, &x), 0);
  EXPECT_EQ(x, 1.0);
}

}  // namespace
