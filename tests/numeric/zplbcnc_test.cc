// Noncentral chi-square against R (pchisq with ncp, uniroot for the
// noncentrality, Poisson mixtures of central log tails and densities for the
// log-scale routine; tests/reference/distributions.R).
#include "numeric/zplbcnc.h"

#include <cmath>

#include "frame/missing.h"
#include "numeric/zigamma.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

// Checks the noncentral chi-square tails, the noncentrality solved from a probability, and the
// log-scale tails and density against tabulated values, along with their edge cases. The table
// tests assert a return code of 0 before comparing outputs, so a failed call ends the test. The
// solved noncentrality is also put back into zplbcnc to see that it reproduces the probability.
class NoncentralChiSquare : public qor::test::HostTest {};

TEST_F(NoncentralChiSquare, DistributionFunctionAgreesWithReference) {
  struct Case {
    double x, df, ncp, lower, upper;
  } const cases[] = {
      {1, 2, 0.5, 0.3243507037050955, 0.67564929629490444},
      {5, 3, 2, 0.59340518008315557, 0.40659481991684437},
      {20, 4, 10, 0.81831191951710158, 0.18168808048289842},
      {100, 10, 80, 0.71885015882753245, 0.28114984117246755},
      {50, 5, 100, 0.00077212490814623249, 0.99922787509185373},
      {3, 1.5, 30, 6.5783371917377528e-05, 0.99993421662808257},
      {400, 20, 300, 0.98497251836671484, 0.015027481633285156},
      {0.01, 2, 1, 0.0030288640637451208, 0.99697113593625486},
      {1000, 50, 1000, 0.21920888494144683, 0.78079111505855314},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.df << ", " << c.ncp);
    double lower, upper;
    ASSERT_EQ(zplbcnc(c.x, c.df, c.ncp, &lower, &upper), 0);
    EXPECT_TRUE(Close(lower, c.lower, 1e-10, 1e-14));
    EXPECT_TRUE(Close(upper, c.upper, 1e-10, 1e-14));
  }
}

TEST_F(NoncentralChiSquare, CentralCaseAndEdges) {
  double lower, upper, central_lower, central_upper, density;
  // With no noncentrality the lower tail is the regularized incomplete gamma function at x/2 with
  // shape df/2, here 3.5 and 1.5. The match must be exact, not within a tolerance.
  ASSERT_EQ(zplbcnc(7.0, 3.0, 0.0, &lower, &upper), 0);
  ASSERT_EQ(zigamma(3.5, 1.5, &central_lower, &central_upper, &density), 0);
  EXPECT_EQ(lower, central_lower);
  ASSERT_EQ(zplbcnc(0.0, 3.0, 4.0, &lower, &upper), 0);
  EXPECT_EQ(lower, 0.0);
  EXPECT_EQ(upper, 1.0);
  EXPECT_EQ(zplbcnc(-1.0, 3.0, 4.0, &lower, &upper), 1);
  EXPECT_TRUE(qor_is_missing(lower));
  EXPECT_EQ(zplbcnc(1.0, 0.0, 4.0, &lower, &upper), 1);
  EXPECT_EQ(zplbcnc(1.0, 3.0, -4.0, &lower, &upper), 1);
}

TEST_F(NoncentralChiSquare, NoncentralityAgreesWithReference) {
  struct Case {
    double x, df, p, lambda;
  } const cases[] = {
      {10, 3, 0.5, 7.9600640151948827},   {10, 3, 0.05, 20.623276071802319},
      {50, 10, 0.2, 53.053185247940604},  {5, 2, 0.01, 19.387047937479227},
      {200, 30, 0.9, 137.75072790976955},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.df << ", " << c.p);
    // If zncc left this -1 in place, zplbcnc below would get a negative noncentrality and return
    // 1.
    double lambda = -1.0;
    ASSERT_EQ(zncc(c.x, c.df, c.p, &lambda), 0);
    // The passes stop when P moved by less than 1e-7 p; check P itself.
    double lower, upper;
    ASSERT_EQ(zplbcnc(c.x, c.df, lambda, &lower, &upper), 0);
    EXPECT_TRUE(Close(lower, c.p, 1e-7));
    // P is settled only to about 1e-7 of p, and its error is divided by the slope of P in lambda,
    // so lambda gets a wider tolerance.
    EXPECT_TRUE(Close(lambda, c.lambda, 1e-5));
  }
}

TEST_F(NoncentralChiSquare, NoncentralityEdges) {
  double lambda = 3.0;
  // At x = 0 the lower tail is 0 whatever the noncentrality, so 0.5 cannot be reached; the
  // caller's 3.0 stays.
  EXPECT_EQ(zncc(0.0, 3.0, 0.5, &lambda), 1);
  EXPECT_EQ(lambda, 3.0);
  // P tends to 0 only as the noncentrality grows without limit, so p = 0 returns 1 and the largest
  // double.
  EXPECT_EQ(zncc(4.0, 3.0, 0.0, &lambda), 1);
  EXPECT_EQ(lambda, 1.7976931348623157e308);
  // Above the central probability no noncentrality will do.
  double central, upper, density;
  ASSERT_EQ(zigamma(2.0, 1.5, &central, &upper, &density), 0);
  EXPECT_EQ(zncc(4.0, 3.0, central + 0.01, &lambda), 1);
  EXPECT_TRUE(qor_is_missing(lambda));
  ASSERT_EQ(zncc(4.0, 3.0, central, &lambda), 0);
  EXPECT_EQ(lambda, 0.0);
}

TEST_F(NoncentralChiSquare, LogTailsAndDensityAgreeWithReference) {
  struct Case {
    double x, df, ncp, log_lower, log_upper, log_density;
  } const cases[] = {
      {5, 3, 2, -0.52187784166713125, -0.89993811786696842, -2.2981750138371613},
      {100, 10, 80, -0.33010234516685982, -1.2688675091650725, -4.058406741742103},
      {1, 4, 400, -188.95951447737292, -8.6283064082048809e-83, -186.6249248315946},
      {1000, 5, 600, -8.5558809930979352e-13, -27.786987326974685, -29.959760316506301},
      {0.001, 6, 50, -49.591717897098569, -2.9012861792886719e-22, -41.5844347812683},
      {650, 4, 700, -1.8719645003853951, -0.16702457413314076, -5.3698310623336614},
      {30, 1.5, 0, -1.2488598906422943e-07, -15.895864665778156, -16.573440682266792},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.df << ", " << c.ncp);
    LogNcChisq r{};
    r.x = c.x;
    r.df = c.df;
    r.lambda = c.ncp;
    r.tolerance = 1e-12;
    r.requests = 3;
    ASSERT_EQ(zlogcnc(&r), 0);
    EXPECT_TRUE(Close(r.log_lower, c.log_lower, 1e-9, 1e-300));
    // For x = 1 and ncp = 400 the lower tail is e^-188.96, about 8.6e-83, so log_upper is about
    // -8.6e-83. The log of a plain upper tail would round to 0 and fail here.
    EXPECT_TRUE(Close(r.log_upper, c.log_upper, 1e-9, 1e-300));
    EXPECT_TRUE(Close(r.log_density, c.log_density, 1e-12));
  }
}

TEST_F(NoncentralChiSquare, LogRequestsAndDomain) {
  LogNcChisq r{};
  r.x = 5;
  r.df = 3;
  r.lambda = 2;
  r.requests = 2;  // density only
  ASSERT_EQ(zlogcnc(&r), 0);
  EXPECT_TRUE(Close(r.log_density, -2.2981750138371613, 1e-12));
  // r{} left the tolerance at 0; the call puts a default in its place in the caller's struct.
  EXPECT_EQ(r.tolerance, 5.551115123125785e-16);
  r.requests = 0;
  EXPECT_NE(zlogcnc(&r), 0);
  // With both requests back on, the 1 below comes from x = 0, which zplbcnc accepts but zlogcnc
  // does not.
  r.requests = 3;
  r.x = 0.0;
  EXPECT_EQ(zlogcnc(&r), 1);
  double out;
  ASSERT_EQ(zldncnc(5, 3, 2, &out), 0);
  EXPECT_TRUE(Close(out, -2.2981750138371613, 1e-12));
}

}  // namespace
