// The vector kernels: their documented order of summation, bit for bit, on
// every length around the blocking, and exact sums where rounding cannot
// enter.
#include <gtest/gtest.h>

#include <cmath>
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

TEST(VecKernels, CurvatureRoundsEachElementAsThePlainLoop) {
  for (int n : {0, 1, 3, 4, 5, 8, 13, 54}) {
    std::vector<double> r(n), r0(n), y1(n), y2(n);
    for (int i = 0; i < n; ++i) r[i] = std::cos(1.3 * i) * 1e3, r0[i] = std::sin(0.4 * i) + 2, y1[i] = 1e4 / (i + 3.0);
    for (double t : {0.1, 3.0, 1e-7}) {
      znlpvcurv(n, t, r.data(), r0.data(), y1.data(), y2.data());
      for (int i = 0; i < n; ++i) EXPECT_EQ(y2[i], ((r[i] - r0[i]) / t - y1[i]) / t) << n << " " << i;
    }
  }
}

}  // namespace
