// The vector kernels: their documented order of summation, bit for bit, on
// every length around the blocking, and exact sums where rounding cannot
// enter.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "nlp/znlpvec.h"

namespace {

// The order znlpvdot documents, written out term by term.
double dot_in_order(int n, const double* x, const double* y) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int m = n / 8 * 8;
  for (int i = 0; i < m; ++i) s[i % 8] += x[i] * y[i];
  double t = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
  for (int i = m; i < n; ++i) t += x[i] * y[i];
  return t;
}

TEST(VecKernels, DotFollowsItsDocumentedOrderBitForBit) {
  std::vector<double> x(203), y(203);
  for (int i = 0; i < 203; ++i) x[i] = std::sin(1.0 + i) * std::pow(10.0, i % 7 - 3), y[i] = std::cos(0.3 * i) + 1e-3 * i;
  for (int n = 0; n <= 203; n += (n < 40 ? 1 : 17)) {
    const double got = znlpvdot(n, x.data(), y.data()), want = dot_in_order(n, x.data(), y.data());
    EXPECT_EQ(got, want) << "n " << n;
  }
}

TEST(VecKernels, DotIsExactOnSmallIntegersAndOffsetStarts) {
  std::vector<double> x(40), y(40);
  for (int i = 0; i < 40; ++i) x[i] = i + 1, y[i] = 2 * i - 7;
  for (int off = 0; off < 5; ++off)
    for (int n : {0, 1, 7, 8, 9, 16, 31, 35}) {
      double want = 0;
      for (int i = 0; i < n; ++i) want += x[off + i] * y[off + i];
      EXPECT_EQ(znlpvdot(n, x.data() + off, y.data() + off), want) << off << " " << n;
    }
}

TEST(VecKernels, AxpyRoundsEachElementAsThePlainLoop) {
  for (int n : {0, 1, 3, 4, 5, 8, 13, 100}) {
    std::vector<double> x(n), y(n), want(n);
    for (int i = 0; i < n; ++i) x[i] = 0.1 * (i + 1), y[i] = std::sqrt(i + 2.0), want[i] = y[i] + (1.0 / 3.0) * x[i];
    znlpvaxpy(n, 1.0 / 3.0, x.data(), y.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], want[i]) << n << " " << i;
  }
}

// Values whose sums round at nearly every term, over many magnitudes, so a
// sum taken in another order or with a fused multiply-add comes out
// different.
double wild(int i, double phase) { return std::sin(phase + 1.37 * i) * std::pow(10.0, (i * 7) % 11 - 5); }

TEST(VecKernels, CurvatureRoundsEachElementAndSumsItsSquaresAsThePlainLoop) {
  for (int n : {0, 1, 3, 4, 5, 8, 13, 54}) {
    std::vector<double> r(n), r0(n), y1(n), y2(n);
    for (int i = 0; i < n; ++i) r[i] = std::cos(1.3 * i) * 1e3, r0[i] = std::sin(0.4 * i) + 2, y1[i] = wild(i, 0.2);
    for (double t : {0.1, 3.0, 1e-7}) {
      const double ss = znlpvcurv(n, t, r.data(), r0.data(), y1.data(), y2.data());
      double want = 0.0;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(y2[i], ((r[i] - r0[i]) / t - y1[i]) / t) << n << " " << i;
        want += y2[i] * y2[i];
      }
      EXPECT_EQ(ss, want) << n << " " << t;
    }
  }
}

TEST(VecKernels, ScaledProjectionsAndQuarticSumsAreThePlainLoopsRunningSums) {
  for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 54, 151}) {
    std::vector<double> y(n), u0(n), u1(n), r0(n), y1(n);
    for (int i = 0; i < n; ++i) y[i] = wild(i, 0.1), u0[i] = wild(i, 1.9), u1[i] = wild(i, 2.6), r0[i] = wild(i, 4.0), y1[i] = wild(i, 5.3);
    for (double l : {1.0 / 3.0, 7.25e5}) {
      double s0 = -1, s1 = -1, w0 = 0.0, w1 = 0.0;
      znlpvproj2(n, y.data(), l, u0.data(), u1.data(), &s0, &s1);
      for (int i = 0; i < n; ++i) {
        const double w = y[i] / l;
        w0 += u0[i] * w;
        w1 += u1[i] * w;
      }
      EXPECT_EQ(s0, w0) << n << " " << l;
      EXPECT_EQ(s1, w1) << n << " " << l;
    }
    for (const auto& [a, b] : {std::pair{0.3, -2.0e-3}, std::pair{1.0 / 7.0, 1.0 / 7.0}, std::pair{0.0, 41.5}}) {
      double sa = -1, sb = -1, wa = 0.0, wb = 0.0;
      znlpvquad2(n, a, b, r0.data(), y1.data(), y.data(), &sa, &sb);
      for (int i = 0; i < n; ++i) {
        const double ra = r0[i] + a * y1[i] + a * a * y[i], rb = r0[i] + b * y1[i] + b * b * y[i];
        wa += ra * ra;
        wb += rb * rb;
      }
      EXPECT_EQ(sa, wa) << n << " " << a;
      EXPECT_EQ(sb, wb) << n << " " << b;
    }
  }
}

// The order of the quartic model's two sums decided from partial sums
// agrees with the sums in order wherever it is decided: steps apart, a step
// against itself and its next doubles (equal or next to equal sums, where
// it must leave the decision to the ordered sums), lengths around the
// blocking, and sums it must not decide (zero, tiny, huge, not numbers).
TEST(VecKernels, QuarticOrderDecidedFromPartialSumsIsTheOrderedSums) {
  int decided = 0, cases = 0;
  for (int n : {1, 3, 4, 5, 13, 54, 203}) {
    std::vector<double> r0(n), y1(n), y2(n);
    for (int i = 0; i < n; ++i) r0[i] = wild(i, 0.7) * 10, y1[i] = wild(i, 1.9), y2[i] = wild(i, 2.3) * 1e2;
    for (double a : {0.0, 1e-3, 0.05, 0.3, 1.0, 2.5}) {
      for (double b : {a, std::nextafter(a, 1.0), std::nextafter(a, -1.0), a * (1 + 1e-15), a + 1e-9, 0.0, 0.049,
                       0.3001, 1.7, -0.2}) {
        double sa, sb;
        znlpvquad2(n, a, b, r0.data(), y1.data(), y2.data(), &sa, &sb);
        const int got = znlpvquad2lt(n, a, b, r0.data(), y1.data(), y2.data());
        ++cases;
        if (got < 0) continue;
        ++decided;
        EXPECT_EQ(got == 1, 0.5 * sb < 0.5 * sa) << n << " " << a << " " << b;
      }
      // The same step: never "below".
      EXPECT_NE(znlpvquad2lt(n, a, a, r0.data(), y1.data(), y2.data()), 1) << n << " " << a;
    }
  }
  EXPECT_GT(decided, cases / 2);
  // Steps a few units in the last place apart, whose sums in another order
  // often come out in the other order: every decision must be the ordered
  // sums'.
  const int n = 54;
  std::vector<double> r0(n), y1(n), y2(n);
  for (int i = 0; i < n; ++i) r0[i] = wild(i, 0.1) * 1e3, y1[i] = wild(i, 0.5), y2[i] = wild(i, 0.9);
  int wrong = 0;
  for (int k = 0; k < 20000; ++k) {
    const double a = 0.5 + 1e-4 * k;
    double b = a;
    for (int j = 0; j < k % 7; ++j) b = std::nextafter(b, k % 2 != 0 ? 1.0 : -1.0);
    double sa, sb;
    znlpvquad2(n, a, b, r0.data(), y1.data(), y2.data(), &sa, &sb);
    const int got = znlpvquad2lt(n, a, b, r0.data(), y1.data(), y2.data());
    if (got >= 0 && (got == 1) != (0.5 * sb < 0.5 * sa)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // Sums it leaves to the ordered ones.
  const std::vector<double> zero(8, 0.0), one(8, 1.0), tiny(8, 1e-160), huge(8, 1e160), nan(8, std::nan(""));
  EXPECT_EQ(znlpvquad2lt(8, 0.5, 1.0, zero.data(), zero.data(), zero.data()), -1);
  EXPECT_EQ(znlpvquad2lt(8, 0.0, 1.0, tiny.data(), one.data(), one.data()), -1);
  EXPECT_EQ(znlpvquad2lt(8, 0.0, 1.0, huge.data(), one.data(), one.data()), -1);
  EXPECT_EQ(znlpvquad2lt(8, 0.0, 1.0, one.data(), nan.data(), one.data()), -1);
  EXPECT_EQ(znlpvquad2lt(0, 0.0, 1.0, one.data(), one.data(), one.data()), -1);
}

}  // namespace
