// Cumulative-link negative log probabilities and their derivatives against
// R (-dlogis/-plogis, -dnorm/-pnorm with log.p, the complementary log-log
// tails e^z and -log(-expm1(-exp(z)))) and against 50-digit mpmath values of
// the derivatives and of the interval requests (tests/reference/numx.R,
// tests/reference/numx_mp.py).
#include "numeric/zcumlink.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "numeric/zferf.h"

#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;
using Routine = int32_t (*)(int32_t, const double*, const void*, double*);

struct Distribution {
  const char* name;
  Routine value, derivative;
};
const Distribution kLogistic{"logistic", zprbllg, zprbwlg};
const Distribution kNormal{"normal", zprblnm, zprbwnm};
const Distribution kExtreme{"extreme value", zprblwb, zprbwwb};

double value_of(const Distribution& d, int32_t request, double z, double h = 0.0) {
  const double x[2] = {z, h};
  double out = -1.0;
  EXPECT_EQ(d.value(request, x, nullptr, &out), 0) << d.name << " request " << request << " at " << z;
  return out;
}

// R: z, -log density, -log upper tail, -log lower tail.
struct RRow {
  double z, density, upper, lower;
};

void check_r_values(const Distribution& d, const RRow* rows, int n) {
  for (int i = 0; i < n; ++i) {
    const RRow& r = rows[i];
    SCOPED_TRACE(testing::Message() << d.name << " z = " << r.z);
    EXPECT_TRUE(Close(value_of(d, 0, r.z), r.density, 1e-12));
    EXPECT_TRUE(Close(value_of(d, -1, r.z), r.upper, 1e-12));
    EXPECT_TRUE(Close(value_of(d, -2, r.z), r.lower, 1e-12));
  }
}

class CumulativeLink : public qor::test::HostTest {};

TEST_F(CumulativeLink, LogisticTailsAgreeWithR) {
  const RRow rows[] = {
      {-800, 800, 0, 800},
      {-40, 40, 4.2483542552915889e-18, 40},
      {-3.5, 3.5595008365452414, 0.029750418272620566, 3.5297504182726205},
      {-0.25, 1.4018788397576873, 0.57593941987884356, 0.82593941987884356},
      {0, 1.3862943611198906, 0.69314718055994529, 0.69314718055994529},
      {1e-09, 1.3862943611198906, 0.69314718105994533, 0.69314718005994536},
      {0.8, 1.5422013318955554, 1.1711006659477778, 0.37110066594777769},
      {6, 6.0049513702754611, 6.0024756851377301, 0.0024756851377304495},
      {35, 35, 35, 6.3051167601469872e-16},
      {800, 800, 800, 0},
  };
  check_r_values(kLogistic, rows, std::size(rows));
}

TEST_F(CumulativeLink, NormalTailsAgreeWithR) {
  // -12 and -10.5 are past the switch to the Mills ratio at -10.
  const RRow rows[] = {
      {-38, 722.91893853320471, 2.8854283510039645e-316, 726.5572160188201},
      {-30, 450.91893853320465, 4.9067139271481872e-198, 454.32124395634321},
      {-12, 72.918938533204667, 1.776482112077679e-33, 75.410673001568796},
      {-10.5, 56.043938533204674, 4.319006317809231e-26, 58.404187061073245},
      {-6.5, 22.043938533204674, 4.0160005839397589e-11, 23.938149495161838},
      {-1.2, 1.6389385332046729, 0.12224636048741779, 2.1622175060437394},
      {0, 0.91893853320467278, 0.69314718055994529, 0.69314718055994529},
      {0.4, 0.99893853320467274, 1.0654340491895766, 0.42247637022777607},
      {5, 13.418938533204672, 15.064998393988725, 2.8665161296376358e-07},
      {9, 41.418938533204674, 43.628149113332114, 1.1285884059538408e-19},
      {12, 72.918938533204667, 75.410673001568796, 1.776482112077679e-33},
      {25, 313.41893853320465, 316.63940800802027, 3.0566967063825616e-138},
  };
  check_r_values(kNormal, rows, std::size(rows));
}

TEST_F(CumulativeLink, ComplementaryLogLogTailsAgreeWithR) {
  // The lower tail is where the complementary log-log inverse link lives;
  // -21 and -22 sit on both sides of the switch to -z + e^z / 2.
  const RRow rows[] = {
      {-700, 700, 9.8596765437597708e-305, 700},
      {-60, 60, 8.75651076269652e-27, 60},
      {-30, 30.000000000000092, 9.3576229688401748e-14, 30.000000000000046},
      {-22, 22.000000000278948, 2.7894680928689246e-10, 22.000000000139472},
      {-21, 21.000000000758256, 7.5825604279119066e-10, 21.000000000379128},
      {-20, 20.000000002061153, 2.0611536224385579e-09, 20.000000001030578},
      {-5, 5.0067379469990856, 0.006737946999085467, 5.0033670818365179},
      {-0.3, 1.0408182206817178, 0.74081822068171788, 0.64764563839371403},
      {0, 1, 1, 0.45867514538708193},
      {1.1, 1.9041660239464333, 3.0041660239464334, 0.050851376990130974},
  };
  check_r_values(kExtreme, rows, std::size(rows));
  // R's -log(-expm1(-exp(z))) rounds to 0 from z = 4 on; the tail is e^-e^z.
  EXPECT_TRUE(Close(value_of(kExtreme, -2, 4.0), 1.9423376049564018e-24, 1e-12));
}

// mpmath: z, then value, d/dz, d2/dz2 for requests 0, -1 and -2.
struct PointRow {
  double z, v[9];
};

void check_points(const Distribution& d, const PointRow* rows, int n) {
  for (int i = 0; i < n; ++i) {
    const PointRow& r = rows[i];
    for (int k = 0; k < 3; ++k) {
      const int32_t request = -k;
      SCOPED_TRACE(testing::Message() << d.name << " request " << request << " z = " << r.z);
      const double x[1] = {r.z};
      double out[2] = {-1.0, -1.0};
      ASSERT_EQ(d.derivative(request, x, nullptr, out), 0);
      EXPECT_TRUE(Close(value_of(d, request, r.z), r.v[3 * k], 1e-12));
      EXPECT_TRUE(Close(out[0], r.v[3 * k + 1], 1e-12));
      EXPECT_TRUE(Close(out[1], r.v[3 * k + 2], 1e-12));
    }
  }
}

TEST_F(CumulativeLink, LogisticDerivatives) {
  const PointRow rows[] = {
#include "tests/numeric/data/numx_logistic_points.inc"
  };
  check_points(kLogistic, rows, std::size(rows));
}

TEST_F(CumulativeLink, NormalDerivatives) {
  const PointRow rows[] = {
#include "tests/numeric/data/numx_normal_points.inc"
  };
  check_points(kNormal, rows, std::size(rows));
}

TEST_F(CumulativeLink, ExtremeValueDerivatives) {
  const PointRow rows[] = {
#include "tests/numeric/data/numx_extreme_points.inc"
  };
  check_points(kExtreme, rows, std::size(rows));
}

// mpmath: m, h, -ln P and d/dm, d2/dm2, d/dh, d2/(dm dh), d2/dh2.
struct IntervalRow {
  double m, h, value, d[5];
};

// Relative bound, with an absolute floor of 1e-15 where a derivative
// vanishes (the m-odd ones at m = 0).
void check_intervals(const Distribution& d, const IntervalRow* rows, int n) {
  for (int i = 0; i < n; ++i) {
    const IntervalRow& r = rows[i];
    SCOPED_TRACE(testing::Message() << d.name << " interval m = " << r.m << " h = " << r.h);
    const double x[2] = {r.m, r.h};
    double out[5];
    ASSERT_EQ(d.derivative(-3, x, nullptr, out), 0);
    EXPECT_TRUE(Close(value_of(d, -3, r.m, r.h), r.value, 1e-12));
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(Close(out[k], r.d[k], 1e-12, 1e-15)) << "derivative " << k;
  }
}

TEST_F(CumulativeLink, IntervalsAndTheirDerivatives) {
  const IntervalRow logistic[] = {
#include "tests/numeric/data/numx_logistic_intervals.inc"
  };
  const IntervalRow normal[] = {
#include "tests/numeric/data/numx_normal_intervals.inc"
  };
  const IntervalRow extreme[] = {
#include "tests/numeric/data/numx_extreme_intervals.inc"
  };
  check_intervals(kLogistic, logistic, std::size(logistic));
  check_intervals(kNormal, normal, std::size(normal));
  check_intervals(kExtreme, extreme, std::size(extreme));
}

TEST_F(CumulativeLink, RandomGrid) {
  // Seeded random points (|z| <= 8) and intervals (|m| < 15, h 0.01 to 6)
  // for the logistic (0), normal (1) and extreme-value (2) laws.
  const Distribution* laws[3] = {&kLogistic, &kNormal, &kExtreme};
  const struct {
    double law;
    PointRow row;
  } points[] = {
#include "tests/numeric/data/numx_cl_sweep_points.inc"
  };
  for (const auto& p : points) check_points(*laws[static_cast<int>(p.law)], &p.row, 1);
  const struct {
    double law;
    IntervalRow row;
  } intervals[] = {
#include "tests/numeric/data/numx_cl_sweep_intervals.inc"
  };
  for (const auto& i : intervals) check_intervals(*laws[static_cast<int>(i.law)], &i.row, 1);
}

TEST_F(CumulativeLink, ClosedFormsAndAsymptotes) {
  EXPECT_DOUBLE_EQ(value_of(kLogistic, 0, 0.0), 2.0 * M_LN2);
  EXPECT_DOUBLE_EQ(value_of(kLogistic, -1, 0.0), M_LN2);
  EXPECT_DOUBLE_EQ(value_of(kLogistic, -2, 0.0), M_LN2);
  EXPECT_EQ(value_of(kExtreme, -2, 710.0), 0.0);
  const double far[1] = {-100.0};
  double out[2];
  ASSERT_EQ(zprbwwb(-2, far, nullptr, out), 0);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_TRUE(Close(out[1], std::exp(-100.0) / 2.0, 1e-15));  // t/2, t = e^z
  EXPECT_DOUBLE_EQ(zexpm1(-1.0), std::exp(-1.0) - 1.0);
  EXPECT_TRUE(Close(zexpm1(0.005), std::expm1(0.005), 1e-15));
  EXPECT_TRUE(Close(zexpm1(-1e-12), -1e-12 + 5e-25, 1e-15));
}

// The normal's value and derivatives in one call are the two slots' results
// to the last bit, on both sides of the error function's branch points
// (|z| / sqrt 2 = 0.46875 and 4), at 0 of either sign, at the switch to the
// Mills ratio (|z| = 5) and beyond it, for every request; erf and erfc of
// one argument the same as zferf and zferfc.
TEST_F(CumulativeLink, NormalValueAndDerivativesInOneCall) {
  std::vector<double> zs = {0.0, -0.0, 1e-300, -1e-300, 5.0, -5.0, 4.999999999999999, -4.999999999999999, 37.5, -37.5};
  for (double edge : {0.46875, 4.0})
    for (double sign : {1.0, -1.0}) {
      const double z = sign * edge * std::sqrt(2.0);
      zs.insert(zs.end(), {z, std::nextafter(z, 0.0), std::nextafter(z, 2 * z)});
    }
  for (int i = -400; i <= 400; ++i) zs.push_back(i * 0.0173);
  auto bits = [](double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (double z : zs)
    for (int32_t request : {0, -1, -2, -3}) {
      SCOPED_TRACE(std::to_string(z) + " request " + std::to_string(request));
      const double x[2] = {z, 0.75};
      double v1 = 0, v2 = 0, d1[5] = {}, d2[5] = {};
      const int32_t rc = zprblnm(request, x, nullptr, &v1);
      zprbwnm(request, x, nullptr, d1);
      EXPECT_EQ(zprbvnm(request, x, nullptr, &v2, d2), rc);
      EXPECT_EQ(bits(v2), bits(v1));
      for (int k = 0; k < 5; ++k) EXPECT_EQ(bits(d2[k]), bits(d1[k])) << k;
    }
  for (double y : {0.0, 1e-17, 0.3, 0.46875, std::nextafter(0.46875, 1.0), 2.0, 4.0, 4.5, 27.0}) {
    double e, c;
    zferf2(y, &e, &c);
    EXPECT_EQ(bits(e), bits(zferf(y))) << y;
    EXPECT_EQ(bits(c), bits(zferfc(y))) << y;
  }
}

// The batched forms give each point's bits of the scalar ones: erf and
// erfc on both sides of the range edges, beyond 4, negative, NaN and
// infinite; the normal law's censored requests below and beyond |z| = 5,
// with other requests passing through, in chunks that are not multiples
// of four or of the batch.
TEST_F(CumulativeLink, NormalAtManyPointsAsAtEach) {
  auto bits = [](double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  std::vector<double> ys = {0.0, -0.0, 1e-17, 4.2e-16, std::nextafter(4.2e-16, 1.0), 0.3, -0.3, 27.0, 1003.8,
                            -2.5, NAN, INFINITY, -INFINITY};
  for (double edge : {0.46875, 4.0})
    ys.insert(ys.end(), {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 10.0), -edge});
  for (int i = 0; i < 700; ++i) ys.push_back(i * 0.0061);
  std::vector<double> erf(ys.size()), erfc(ys.size());
  for (size_t n : {ys.size(), size_t{3}, size_t{66}}) {
    zferf2n(static_cast<int>(n), ys.data(), erf.data(), erfc.data());
    for (size_t i = 0; i < n; ++i) {
      double e, c;
      zferf2(ys[i], &e, &c);
      EXPECT_EQ(bits(erf[i]), bits(e)) << ys[i];
      EXPECT_EQ(bits(erfc[i]), bits(c)) << ys[i];
    }
  }
  std::vector<double> zs = {0.0, -0.0, 1e-300, 5.0, -5.0, 4.999999999999999, -4.999999999999999, 37.5, -37.5,
                            NAN, INFINITY, -INFINITY};
  for (double edge : {0.46875 * std::sqrt(2.0), 4.0 * std::sqrt(2.0), 0.03125})
    for (double sign : {1.0, -1.0})
      zs.insert(zs.end(), {sign * edge, std::nextafter(sign * edge, 0.0), std::nextafter(sign * edge, 2 * sign * edge)});
  for (int i = -600; i <= 600; ++i) zs.push_back(i * 0.01037);
  std::vector<int32_t> requests(zs.size());
  for (size_t i = 0; i < zs.size(); ++i) requests[i] = i % 17 == 5 ? 0 : i % 19 == 3 ? -3 : (i * 7) % 3 == 0 ? -1 : -2;
  const size_t n = zs.size();
  std::vector<double> value(n), d1(n), d2(n);
  std::vector<int32_t> rc(n);
  zprbvnmn(static_cast<int>(n), requests.data(), zs.data(), value.data(), d1.data(), d2.data(), rc.data());
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::to_string(zs[i]) + " request " + std::to_string(requests[i]));
    const double x[2] = {zs[i], 0};
    double v = 0, out[5] = {};
    EXPECT_EQ(rc[i], zprbvnm(requests[i], x, nullptr, &v, out));
    EXPECT_EQ(bits(value[i]), bits(v));
    EXPECT_EQ(bits(d1[i]), bits(out[0]));
    EXPECT_EQ(bits(d2[i]), bits(out[1]));
  }
}

TEST_F(CumulativeLink, ImpossibleObservationsFail) {
  double out[5] = {0, 0, 0, 0, 0};
  const double far_interval[2] = {40.0, 0.5};  // both ends beyond where Phi leaves 1
  EXPECT_EQ(zprblnm(-3, far_interval, nullptr, out), 1);
  EXPECT_EQ(out[0], kCumLinkImpossible);
  EXPECT_EQ(zprbwnm(-3, far_interval, nullptr, out), 1);
  const double overflow[2] = {710.0, 0.5};
  for (int32_t request : {0, -1, -3}) {
    SCOPED_TRACE(request);
    out[0] = 0.0;
    EXPECT_EQ(zprblwb(request, overflow, nullptr, out), 1);
    EXPECT_EQ(out[0], kCumLinkImpossible);
    EXPECT_EQ(zprbwwb(request, overflow, nullptr, out), 1);
  }
  const double wide[2] = {0.0, 710.0};
  EXPECT_EQ(zprblwb(-3, wide, nullptr, out), 1);
  // Unknown requests leave the output alone.
  out[0] = 7.0;
  const double z[2] = {0.5, 0.5};
  for (Routine r : {zprbllg, zprbwlg, zprblnm, zprbwnm, zprblwb, zprbwwb}) {
    EXPECT_EQ(r(-4, z, nullptr, out), 0);
    EXPECT_EQ(r(1, z, nullptr, out), 0);
    EXPECT_EQ(out[0], 7.0);
  }
}

}  // namespace
