// t and chi-square tail probabilities and the chi-square quantile against R
// (pt, pchisq, qchisq; tests/reference/distributions.R).
#include "numeric/zpgx2.h"
#include "numeric/ztvalue.h"

#include <cmath>

#include "frame/missing.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

class ChiSquare : public qor::test::HostTest {};

TEST(zpgt2, AgreesWithReference) {
  // The first argument is the square of t and p is two-sided: 4.9646 is 2.228 squared, which at 10
  // degrees of freedom leaves 0.05 in both tails together.
  struct Case {
    double t2;
    int32_t df;
    double p;
    // Rows that omit this field are held to 1e-12; only a row that gives its own value is
    // loosened.
    double rel = 1e-12;
  } const cases[] = {
      {4, 1, 0.29516723530086642},         {1, 3, 0.39100221895577053},
      {4.964602743730711, 10, 0.05},       {9, 30, 0.005389964065651941},
      {100, 5, 0.00017094757574296357},    {1e-6, 2, 0.99929289339559002},
      // (df/2) ln b amplifies the rounding of b = df / (t2 + df) to ~5e-11
      {3.841458820694124, 1000000, 0.050000277295221683, 1e-10},
      {400, 2, 0.002490663892367097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t2 << ", " << c.df);
    EXPECT_TRUE(Close(zpgt2(c.t2, c.df), c.p, c.rel));
  }
  EXPECT_EQ(zpgt2(0.0, 7), 1.0);
  // Here b = 7 / (-3 + 7) = 1.75, and the exact -2.0 is a result no probability can equal.
  EXPECT_EQ(zpgt2(-3.0, 7), -2.0);  // b outside [0, 1]
}

TEST_F(ChiSquare, UpperTailAgreesWithReference) {
  struct Case {
    double x;
    int32_t df;
    double upper;
  } const cases[] = {
      {3.84, 1, 0.050043521248705224},   {0.5, 3, 0.91889141165467592},
      {10, 4, 0.040427681994512805},     {100, 50, 3.4549313829848641e-05},
      {300, 10, 1.5546747543803181e-58}, {1e-3, 7, 0.99999999999975986},
      {2000, 1000, 4.1436785914549906e-69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.df);
    // The tails go down to about 4e-69, so the tolerance is relative; an absolute one would accept
    // a plain 0 there.
    EXPECT_TRUE(Close(zpgx2(c.x, c.df), c.upper, 1e-12));
  }
  EXPECT_EQ(zpgx2(0.0, 3), 1.0);
  // With zero degrees of freedom all the mass sits at 0, so nothing lies above 5.
  EXPECT_EQ(zpgx2(5.0, 0), 0.0);
  EXPECT_TRUE(qor_is_missing(zpgx2(-1.0, 3)));
}

TEST(zqc, AgreesWithReferenceWithinItsProbabilityTolerance) {
  struct Case {
    double p, df, x, density;
  } const cases[] = {
      {0.95, 1, 3.841458820694124, 0.029819461105429833},
      {0.05, 1, 0.0039321400000195249, 6.3495321486567899},
      {0.5, 0.01, 7.0166677652356446e-61, 3.5629448103362513e+57},
      {0.001, 5, 0.21021260262921918, 0.01153798176518353},
      {0.999, 5, 20.515005652432876, 0.00043363007635467725},
      {0.5, 2, 1.3862943611198906, 0.25},
      {0.3, 100, 92.12894433889673, 0.025957204573819209},
      {0.99, 1000, 1106.9689943522174, 0.00055704922826899615},
      {1e-6, 3, 0.0002418104872012428, 0.0062029049079576825},
      {0.9, 0.5, 1.5007857444736705, 0.080766436263767963},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.df);
    // A negative start value is no quantile, so a call that left x unwritten would fail the check
    // below.
    double x = -1.0;
    ASSERT_EQ(zqc(c.p, c.df, &x), 0);
    // The search stops once the probability is within 1e-7 min(p, 1 - p);
    // translate that through the density into a bound on x.
    const double q = std::fmin(c.p, 1.0 - c.p);
    // Error in x times density is, to first order, error in probability. For p = 0.95 and df = 1
    // the limit is 5e-9, which allows x to be off by about 1.7e-7.
    EXPECT_LE(std::fabs(x - c.x) * c.density, 1e-7 * q) << x << " vs " << c.x;
  }
}

TEST(zqc, EdgeArguments) {
  double x = 5.0;
  ASSERT_EQ(zqc(0.0, 3.0, &x), 0);
  EXPECT_EQ(x, 0.0);
  x = 5.0;
  EXPECT_EQ(zqc(1.0, 3.0, &x), 1);
  EXPECT_EQ(zqc(0.5, 0.0, &x), 1);
  EXPECT_EQ(zqc(-0.1, 3.0, &x), 1);
  // x was last set before the three rejected calls, so this one check shows that none of them
  // wrote to it.
  EXPECT_EQ(x, 5.0);
}

// Two-sided t critical values: the table, the edges, and the rational
// approximation against R's qt (0.95, 0.975, 0.995 quantiles), which it
// follows to 3.1e-5 relative.
TEST(ztvalue, TableEdgesAndQuantiles) {
  EXPECT_EQ(ztvalue(2, 1), 12.706);
  EXPECT_EQ(ztvalue(1, 3), 2.3534);
  EXPECT_EQ(ztvalue(3, 2), 9.9248);
  // Zero degrees of freedom and a level beyond 3 both give 0, which is no critical value.
  EXPECT_EQ(ztvalue(1, 0), 0);
  EXPECT_EQ(ztvalue(4, 10), 0);
  struct Case {
    int level, df;
    double qt;
  };
  const Case cases[] = {
      {1, 4, 2.131846786326649},  {1, 10, 1.8124611228116756}, {1, 30, 1.6972608865939569},
      {1, 120, 1.6576508993552286}, {2, 4, 2.7764451051977934}, {2, 10, 2.2281388519862739},
      {2, 30, 2.0422724563012378}, {2, 120, 1.9799304050824222}, {3, 4, 4.6040948713499921},
      {3, 10, 3.16927267261695},   {3, 30, 2.7499956535672254}, {3, 120, 2.6174211451068659},
  };
  // Dividing by the reference makes the tolerance relative: at level 3 with df = 4 it allows about
  // 1.4e-4 in the value itself.
  for (const Case& c : cases) EXPECT_NEAR(ztvalue(c.level, c.df) / c.qt, 1.0, 3.1e-5) << c.level << " " << c.df;
  // The target is the rounded 1.96; the normal quantile 1.959964 lies 3.6e-5 away, outside this
  // tolerance.
  EXPECT_NEAR(ztvalue(2, 1000000), 1.96, 1e-5);
}

}  // namespace
