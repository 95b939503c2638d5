// The packed Cholesky kernels: the factor and the forward solve against the
// plain inner-product form, bit for bit, on orders around the blocking; the
// failing pivot of an indefinite matrix; exact results on integer factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/znlpchol.h"

namespace {

size_t el(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }

// The inner-product form: one running sum per element, in the order of m.
int plain_factor(int k, double* L, double tol, double* t) {
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < i; ++j) {
      double s = L[el(i, j)];
      for (int m = 0; m < j; ++m) s -= L[el(i, m)] * L[el(j, m)];
      L[el(i, j)] = s / L[el(j, j)];
    }
    double s = L[el(i, i)];
    for (int m = 0; m < i; ++m) s -= L[el(i, m)] * L[el(i, m)];
    if (!(s > tol)) {
      *t = s;
      return i + 1;
    }
    L[el(i, i)] = std::sqrt(s);
  }
  return 0;
}

// A symmetric matrix B'B / k + shift I (positive definite for shift > 0)
// with entries of mixed sizes.
std::vector<double> test_matrix(int k, double shift) {
  std::vector<double> b(static_cast<size_t>(k) * k), a(el(k, 0));
  for (int i = 0; i < k * k; ++i) b[i] = std::sin(0.7 * i + 1.0) * (1.0 + (i % 5));
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int m = 0; m < k; ++m) s += b[m * k + i] * b[m * k + j];
      a[el(i, j)] = s / k + (i == j ? shift : 0.0);
    }
  return a;
}

TEST(CholKernels, ShiftedFactorAndForwardSolveMatchThePlainFormBitForBit) {
  for (int k : {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 31, 37, 100}) {
    // The factor of a + 0.5 I into a separate array; the matrix itself
    // stays as it was.
    const std::vector<double> src = test_matrix(k, 0.0);
    std::vector<double> a(src.size()), lc(src.size()), want = test_matrix(k, 0.5);
    double t1 = 0.0, t2 = 0.0;
    ASSERT_EQ(znlpchf(k, src.data(), 0.5, a.data(), lc.data(), nullptr, 1e-12, &t1), 0) << k;
    ASSERT_EQ(src, test_matrix(k, 0.0)) << k;
    ASSERT_EQ(plain_factor(k, want.data(), 1e-12, &t2), 0) << k;
    for (size_t e = 0; e < a.size(); ++e) ASSERT_EQ(a[e], want[e]) << "k " << k << " element " << e;
    std::vector<double> v(k), w(k);
    for (int i = 0; i < k; ++i) v[i] = w[i] = std::cos(1.3 * i) - 0.2;
    // The columns are those of the factor.
    for (int j = 0, c = 0; j < k; ++j)
      for (int i = j; i < k; ++i, ++c) ASSERT_EQ(lc[c], a[el(i, j)]) << "k " << k << " column " << j;
    znlpcfs(k, k, lc.data(), nullptr, v.data());
    for (int i = 0; i < k; ++i) {
      double s = w[i];
      for (int j = 0; j < i; ++j) s -= want[el(i, j)] * w[j];
      w[i] = s / want[el(i, i)];
    }
    for (int i = 0; i < k; ++i) ASSERT_EQ(v[i], w[i]) << "k " << k << " row " << i;
  }
}

// A banded matrix (half-width 2) with two rows reaching back to column 0:
// the panels pass over the rows whose profile starts right of them, and
// the factor still matches the plain form bit for bit.
TEST(CholKernels, BandedFactorMatchesThePlainFormBitForBit) {
  for (int k : {13, 29, 64}) {
    std::vector<double> a = test_matrix(k, 0.5);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j + 2 < i; ++j)
        if (i != k / 2 && i != k - 1) a[el(i, j)] = 0.0;
    for (int i = 0; i < k; ++i) a[el(i, i)] += 2.0 * k;
    const std::vector<double> orig = a;
    std::vector<double> want = a, lc(a.size(), -1.0);
    double t1 = 0.0, t2 = 0.0;
    ASSERT_EQ(znlpchf(k, a.data(), 0.0, a.data(), lc.data(), nullptr, 1e-12, &t1), 0) << k;
    ASSERT_EQ(plain_factor(k, want.data(), 1e-12, &t2), 0) << k;
    for (size_t e = 0; e < a.size(); ++e) ASSERT_EQ(a[e], want[e]) << "k " << k << " element " << e;
    for (int j = 0, c = 0; j < k; ++j)
      for (int i = j; i < k; ++i, ++c) ASSERT_EQ(lc[c], want[el(i, j)]) << "k " << k << " column " << j << " row " << i;
    // The profile: rows start two left of the diagonal but for the two
    // long rows; the solves within it agree with the full ones.
    std::vector<int> first(k), colend(k);
    znlpcpf(k, orig.data(), first.data(), colend.data());
    // Handed the profile, the factor is the same (here and at small orders).
    for (int kk : {k, 9}) {
      std::vector<double> g(orig.begin(), orig.begin() + el(kk, 0)), h = g;
      ASSERT_EQ(znlpchf(kk, g.data(), 0.0, g.data(), nullptr, first.data(), 1e-12, &t1), 0);
      ASSERT_EQ(plain_factor(kk, h.data(), 1e-12, &t2), 0);
      EXPECT_EQ(g, h) << k << " " << kk;
    }
    for (int i = 0; i < k; ++i) EXPECT_EQ(first[i], i == k / 2 || i == k - 1 ? 0 : std::max(0, i - 2)) << k << " " << i;
    for (int j = 0; j < k; ++j) {
      int end = j + 1;
      for (int i = j; i < k; ++i)
        if (first[i] <= j) end = i + 1;
      EXPECT_EQ(colend[j], end) << k << " " << j;
    }
    // Without the long last row the columns right of row k / 2 end early.
    std::vector<double> b = test_matrix(k, 0.5);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j + 2 < i; ++j)
        if (i != k / 2) b[el(i, j)] = 0.0;
    std::vector<int> f2(k), c2(k);
    znlpcpf(k, b.data(), f2.data(), c2.data());
    for (int j = 0; j < k; ++j) EXPECT_EQ(c2[j], std::min(k, std::max(j + 3, j <= k / 2 ? k / 2 + 1 : 0))) << k << " " << j;
    std::vector<double> v1(k), v2(k), v3(k), v4(k);
    for (int i = 0; i < k; ++i) v1[i] = v2[i] = v3[i] = v4[i] = std::sin(0.9 * i) + 0.1;
    znlpcfs(k, k, lc.data(), nullptr, v1.data());
    znlpcfs(k, k, lc.data(), colend.data(), v2.data());
    znlpcbs(k, a.data(), nullptr, v3.data());
    znlpcbs(k, a.data(), first.data(), v4.data());
    EXPECT_EQ(v1, v2) << k;
    EXPECT_EQ(v3, v4) << k;
  }
}

// An indefinite matrix: the same failing pivot (index and value) as the
// plain form, and the same complete leading rows.
TEST(CholKernels, IndefiniteMatrixFailsAtThePlainFormsPivot) {
  for (int k : {6, 11, 40}) {
    std::vector<double> a = test_matrix(k, 0.5);
    const int bad = k / 2 + 1;
    a[el(bad, bad)] -= 1e3;
    std::vector<double> want = a;
    double t1 = 0.0, t2 = 0.0;
    const int q = znlpchf(k, a.data(), 0.0, a.data(), nullptr, nullptr, 1e-12, &t1);
    ASSERT_EQ(q, plain_factor(k, want.data(), 1e-12, &t2)) << k;
    ASSERT_EQ(q, bad + 1) << k;
    EXPECT_EQ(t1, t2) << k;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < (i + 1 < q ? i + 1 : i); ++j) EXPECT_EQ(a[el(i, j)], want[el(i, j)]) << i << " " << j;
  }
}

// L with small integers and a unit diagonal: A = L L' factors exactly, and
// both solves recover integer vectors exactly.
TEST(CholKernels, IntegerFactorsAreRecoveredExactly) {
  for (int k : {3, 9, 17}) {
    std::vector<double> L(el(k, 0), 0.0), a(el(k, 0), 0.0);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j <= i; ++j) L[el(i, j)] = i == j ? 1.0 : static_cast<double>((i * 3 + j * 5) % 4 - 1);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int m = 0; m <= j; ++m) s += L[el(i, m)] * L[el(j, m)];
        a[el(i, j)] = s;
      }
    double t = 0.0;
    std::vector<double> lc(a.size());
    ASSERT_EQ(znlpchf(k, a.data(), 0.0, a.data(), lc.data(), nullptr, 0.5, &t), 0);
    for (size_t e = 0; e < a.size(); ++e) EXPECT_EQ(a[e], L[e]) << k << " " << e;
    // x integer; b = L' x; L'^-1 b = x. Then c = L x; L^-1 c = x.
    std::vector<double> x(k), b(k, 0.0), c(k, 0.0);
    for (int i = 0; i < k; ++i) x[i] = (i % 3) - 1.0 + i;
    for (int i = 0; i < k; ++i)
      for (int j = i; j < k; ++j) b[i] += L[el(j, i)] * x[j];
    for (int i = 0; i < k; ++i)
      for (int j = 0; j <= i; ++j) c[i] += L[el(i, j)] * x[j];
    znlpcbs(k, a.data(), nullptr, b.data());
    znlpcfs(k, k, lc.data(), nullptr, c.data());
    for (int i = 0; i < k; ++i) EXPECT_EQ(b[i], x[i]) << k << " " << i;
    for (int i = 0; i < k; ++i) EXPECT_EQ(c[i], x[i]) << k << " " << i;
  }
}

}  // namespace
