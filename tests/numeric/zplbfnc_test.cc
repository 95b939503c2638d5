// Noncentral F against 50-digit mpmath sums of the Poisson mixture of
// incomplete betas (each tail summed directly; tests/reference/numx_mp.py),
// R's pf and df (central F, and the noncentral law to R's own accuracy of
// about 1e-9; tests/reference/numx.R), and the power of the F test.
#include "numeric/zplbfnc.h"

#include <cmath>

#include "frame/missing.h"
#include "numeric/zigamma.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;

class NoncentralF : public qor::test::HostTest {};

struct Case {
  double f, df1, df2, nc;
  double cdf = 0, log_cdf = 0, log_sf = 0, log_pdf = 0;
};

const Case kCases[] = {
#include "tests/numeric/data/numx_ncf.inc"
};

NoncentralFRequest request(const Case& c, int32_t bits) {
  NoncentralFRequest r{};
  r.fValue = c.f;
  r.df1 = c.df1;
  r.df2 = c.df2;
  r.nc = c.nc;
  r.tol = 1e-15;
  r.request = bits;
  return r;
}

TEST_F(NoncentralF, DistributionFunctionAgreesWithHighPrecision) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "f " << c.f << " df " << c.df1 << ", " << c.df2 << " nc " << c.nc);
    double p = -1.0;
    const int32_t rc = zplbfnc(c.f, c.df1, c.df2, c.nc, &p);
    if (c.f == 1e-4) {
      // The start term of the series (at k0 = 174) is below the range of
      // exp: a failure with probability 0. zlogfnc covers this point.
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(p, 0.0);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(Close(p, c.cdf, 1e-12));
  }
}

TEST_F(NoncentralF, LogTailsAndDensityAgreeWithHighPrecision) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "f " << c.f << " df " << c.df1 << ", " << c.df2 << " nc " << c.nc);
    NoncentralFRequest r = request(c, 3);
    ASSERT_EQ(zlogfnc(&r), 0);
    EXPECT_TRUE(Close(r.logCdf, c.log_cdf, 1e-12));
    EXPECT_TRUE(Close(r.logSf, c.log_sf, 1e-12));
    EXPECT_TRUE(Close(r.logPdf, c.log_pdf, 1e-12));
  }
}

TEST_F(NoncentralF, RandomGridAcrossTheParameterSpace) {
  // 76 seeded random points: degrees of freedom 0.05 to 3000, noncentrality
  // 0 to 1500, lower tails down to e^-470 and upper tails to e^-260.
  const Case grid[] = {
#include "tests/numeric/data/numx_ncf_sweep.inc"
  };
  for (const Case& c : grid) {
    SCOPED_TRACE(testing::Message() << "f " << c.f << " df " << c.df1 << ", " << c.df2 << " nc " << c.nc);
    NoncentralFRequest r = request(c, 3);
    ASSERT_EQ(zlogfnc(&r), 0);
    EXPECT_TRUE(Close(r.logCdf, c.log_cdf, 1e-12));
    EXPECT_TRUE(Close(r.logSf, c.log_sf, 1e-12));
    EXPECT_TRUE(Close(r.logPdf, c.log_pdf, 1e-12));
    double p = -1.0;
    if (zplbfnc(c.f, c.df1, c.df2, c.nc, &p) == 0) {
      EXPECT_TRUE(Close(p, c.cdf, 1e-12));
    } else {
      // Only where the series' start term leaves the range of exp, far in
      // the lower tail.
      EXPECT_LT(c.log_cdf, -150.0);
      EXPECT_EQ(p, 0.0);
    }
  }
}

TEST_F(NoncentralF, PowerOfTheFTest) {
  // P(F > qf(0.95, df1, df2)) under the noncentrality: 1 minus the
  // distribution function, and the upper log tail.
  struct Power {
    double df1, df2, nc, f, power;
  } const cases[] = {
#include "tests/numeric/data/numx_power.inc"
  };
  for (const Power& c : cases) {
    SCOPED_TRACE(testing::Message() << "df " << c.df1 << ", " << c.df2 << " nc " << c.nc);
    double p;
    ASSERT_EQ(zplbfnc(c.f, c.df1, c.df2, c.nc, &p), 0);
    EXPECT_TRUE(Close(1.0 - p, c.power, 1e-12));
    NoncentralFRequest r = request({c.f, c.df1, c.df2, c.nc}, 1);
    ASSERT_EQ(zlogfnc(&r), 0);
    EXPECT_TRUE(Close(std::exp(r.logSf), c.power, 1e-12));
  }
}

TEST_F(NoncentralF, AgreesWithR) {
  // Central F: pf and df are exact to rounding in R.
  const struct {
    double f, df1, df2, cdf, log_cdf, log_sf, log_pdf;
  } central[] = {
      {1.5, 3, 10, 0.72622344402140326, -0.31989753737591975, -1.2954429944154195, -1.4130993021015206},
      {0.2, 1, 1, 0.26772047280123001, -1.3178118547224564, -0.31159297015587878, -0.52233248642630481},
      {40, 5, 7, 0.99994697379661779, -5.3027609321117019e-05, -9.844724363149771, -12.326878005680408},
      {1e-6, 4, 20, 2.1999964800034317e-12, -26.842565355563995, -2.1999964800058595e-12, -12.333908417039819},
      {3.7, 12, 1e4, 0.99998655180693485, -1.344828349287463e-05, -11.216665805542545, -9.6697143588157157},
      {1e3, 2, 30, 1, -3.5025008721193897e-28, -63.218905355605173, -67.433499045978849},
      {0.4, 0.5, 0.5, 0.41411090749843738, -0.88162144852531044, -0.53462476926015201, -1.484698175876445},
  };
  for (const auto& c : central) {
    SCOPED_TRACE(testing::Message() << "f " << c.f << " df " << c.df1 << ", " << c.df2);
    double p;
    ASSERT_EQ(zplbfnc(c.f, c.df1, c.df2, 0.0, &p), 0);
    EXPECT_TRUE(Close(p, c.cdf, 1e-12));
    NoncentralFRequest r = request({c.f, c.df1, c.df2, 0}, 3);
    ASSERT_EQ(zlogfnc(&r), 0);
    EXPECT_TRUE(Close(r.logCdf, c.log_cdf, 1e-12));
    EXPECT_TRUE(Close(r.logSf, c.log_sf, 1e-12));
    EXPECT_TRUE(Close(r.logPdf, c.log_pdf, 1e-12));
  }
  // Noncentral: R's pf stops its series at about 1e-9; its df is exact.
  const struct {
    double f, df1, df2, nc, cdf, log_pdf;
  } noncentral[] = {
      {2, 3, 12, 2.5, 0.5941636425647252, -1.4927239621467323},
      {3.5, 4, 30, 10, 0.53563771505560998, -1.6180225315334216},
      {5, 10, 40, 30, 0.73529930256883425, -1.7180706897810238},
      {20, 8, 15, 150, 0.47577105572310907, -3.0044820932236562},
      {0.05, 3, 10, 8, 0.00033315451343411136, -4.5484564572083768},
      {60, 3, 10, 2, 0.99999246289110499, -14.361278434524817},
  };
  for (const auto& c : noncentral) {
    SCOPED_TRACE(testing::Message() << "f " << c.f << " df " << c.df1 << ", " << c.df2 << " nc " << c.nc);
    double p;
    ASSERT_EQ(zplbfnc(c.f, c.df1, c.df2, c.nc, &p), 0);
    EXPECT_TRUE(Close(p, c.cdf, 0.0, 2e-9));
    double log_pdf;
    ASSERT_EQ(zldnfnc(c.f, c.df1, c.df2, c.nc, &log_pdf), 0);
    EXPECT_TRUE(Close(log_pdf, c.log_pdf, 1e-12));
  }
}

TEST_F(NoncentralF, CentralCaseIsTheIncompleteBeta) {
  double p, beta, density;
  ASSERT_EQ(zplbfnc(2.0, 4.0, 6.0, 0.0, &p), 0);
  ASSERT_EQ(zibeta(8.0 / 14.0, 2.0, 3.0, &beta, &density), 0);
  EXPECT_EQ(p, beta);
}

TEST_F(NoncentralF, ZeroPoint) {
  double p = -1.0;
  EXPECT_EQ(zplbfnc(0.0, 3.0, 10.0, 2.0, &p), 0);
  EXPECT_EQ(p, 0.0);
  // Density at 0: infinite for df1 < 2, 0 for df1 > 2, e^(-nc/2) for df1 = 2.
  const struct {
    double df1, nc, log_pdf;
  } cases[] = {{1.0, 2.0, 1.7976931348623157e308}, {3.0, 2.0, -1.7976931348623157e308}, {2.0, 0.0, 0.0},
               {2.0, 3.0, -1.5}};
  for (const auto& c : cases) {
    NoncentralFRequest r = request({0.0, c.df1, 10.0, c.nc}, 3);
    ASSERT_EQ(zlogfnc(&r), 0);
    EXPECT_EQ(r.logCdf, -1.7976931348623157e308);
    EXPECT_EQ(r.logSf, 0.0);
    EXPECT_EQ(r.logPdf, c.log_pdf) << c.df1 << " " << c.nc;
  }
  // At df1 = 2 the mixture's own value at f = 0 agrees.
  double log_pdf;
  ASSERT_EQ(zldnfnc(0.0, 2.0, 10.0, 3.0, &log_pdf), 0);
  EXPECT_TRUE(Close(log_pdf, -1.5, 1e-15));
}

TEST_F(NoncentralF, RequestBitsAndMethods) {
  const Case& c = kCases[4];  // f 2, df 3 and 12, nc 2.5
  NoncentralFRequest tails = request(c, 1);
  tails.logPdf = 123.0;
  ASSERT_EQ(zlogfnc(&tails), 0);
  EXPECT_EQ(tails.logPdf, 123.0);
  EXPECT_EQ(tails.halfDf2, 0.0);  // the series did it; the mixture integral never ran
  NoncentralFRequest density = request(c, 2);
  density.logCdf = density.logSf = 123.0;
  ASSERT_EQ(zlogfnc(&density), 0);
  EXPECT_EQ(density.logCdf, 123.0);
  EXPECT_TRUE(Close(density.logPdf, c.log_pdf, 1e-12));
  // Above nc = 500 the series is skipped for the mixture integral.
  NoncentralFRequest large = request({500, 4, 50, 600}, 1);
  ASSERT_EQ(zlogfnc(&large), 0);
  EXPECT_EQ(large.halfDf2, 25.0);
  // The two methods agree where both work.
  NoncentralFRequest series = request(c, 1), mixture = request(c, 1);
  ASSERT_EQ(zserfnc(&series), 0);
  ASSERT_EQ(zintfnc(&mixture), 0);
  EXPECT_TRUE(Close(series.logSf, mixture.logSf, 1e-12));
  EXPECT_TRUE(Close(series.logCdf, mixture.logCdf, 1e-12));
}

TEST_F(NoncentralF, InvalidArgumentsFail) {
  const Case bad[] = {{1, -1, 5, 0}, {1, 3, 0, 0}, {1, 3, 5, -0.5}, {-1, 3, 5, 1}};
  for (const Case& c : bad) {
    SCOPED_TRACE(testing::Message() << "f " << c.f << " df " << c.df1 << ", " << c.df2 << " nc " << c.nc);
    double p = -1.0;
    EXPECT_EQ(zplbfnc(c.f, c.df1, c.df2, c.nc, &p), 1);
    EXPECT_EQ(p, 0.0);
    NoncentralFRequest r = request(c, 3);
    EXPECT_EQ(zlogfnc(&r), 1);
    double log_pdf;
    EXPECT_EQ(zldnfnc(c.f, c.df1, c.df2, c.nc, &log_pdf), 1);
  }
  // zlogfnc also bounds the degrees of freedom to (2^-10, 2^31 - 1].
  NoncentralFRequest tiny = request({1, 0.0009765625, 5, 0}, 1);
  EXPECT_EQ(zlogfnc(&tiny), 1);
  NoncentralFRequest huge = request({1, 3, 4294967296.0, 0}, 1);
  EXPECT_EQ(zlogfnc(&huge), 1);
  NoncentralFRequest central = request({1, 3, 5, 0}, 1);
  EXPECT_EQ(zintfnc(&central), 1);  // the mixture needs nc > 0
}

}  // namespace
