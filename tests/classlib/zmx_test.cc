// Packed-matrix operations against plain dense products computed here
// (closed forms), plus the edge cases of their contracts.
#include "classlib/zmx.h"

#include <cmath>
#include <vector>

#include "tests/lib/test_host.h"

namespace {

using Dense = std::vector<double>;  // row-major n x n

// The dense matrices S, A and L hold the input, and mul and tr compute every expected product from
// them. A test packs what it needs, calls a zmx routine, and checks the result against the dense
// product, packed first where the routine returns a triangle.
class ZmxTest : public qor::test::HostTest {
 protected:
  // Static so that the static helpers can use it; pack even takes it as a default argument, which
  // a non-static member could not be.
  static constexpr int n = 5;
  // Symmetric S and A, lower-triangular L (positive diagonal), all n x n.
  Dense S = dense([](int i, int j) { return 1.0 / (1 + i + j) + (i == j ? 2.0 : 0.0); });
  // Adding the term with i and j swapped makes A symmetric: (0,1) and (1,0) both give cos(2) +
  // cos(1). Packing depends on this, because it keeps only one triangle.
  Dense A = dense([](int i, int j) { return std::cos(i + 2.0 * j) + std::cos(j + 2.0 * i); });
  // The diagonal runs from 1.5 to 5.5, and the entries below it take both signs: (1,0) is 0.4 and
  // (3,2) is -0.2.
  Dense L = dense([](int i, int j) { return j > i ? 0.0 : (i == j ? 1.5 + i : 0.3 * (i - 2 * j) + 0.1); });

  // Called from the member initializers, so it must not read any non-static member.
  template <class F>
  static Dense dense(F f) {
    Dense d(n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) d[i * n + j] = f(i, j);
    return d;
  }
  // Stores the lower triangle row by row, so (i,j) lands at i(i+1)/2 + j; (2,1) is element 4. The
  // upper triangle is dropped, so d must be symmetric or lower triangular. m is also the row
  // stride: a 3 x 3 matrix needs m = 3, since the default 5 would read past its end.
  static std::vector<double> pack(const Dense& d, int m = n) {
    std::vector<double> p;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) p.push_back(d[i * m + j]);
    return p;
  }
  // a is r x k and b is k x c. The result must start at zero because the inner loop adds into it.
  static Dense mul(const Dense& a, const Dense& b, int r, int k, int c) {
    Dense out(r * c, 0.0);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j)
        for (int t = 0; t < k; ++t) out[i * c + j] += a[i * k + t] * b[t * c + j];
    return out;
  }
  // The input is r x c and the result c x r, so the output stride is r.
  static Dense tr(const Dense& a, int r, int c) {
    Dense out(r * c);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j) out[j * r + i] = a[i * c + j];
    return out;
  }
  static void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    // A fatal assertion leaves only this helper, not the calling test, but it keeps the loop below
    // from indexing past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << k;
  }
};

TEST_F(ZmxTest, CongruenceTransforms) {
  Dense w(n * n);
  auto s = pack(S);
  zmxlsu(pack(L).data(), s.data(), n, w.data());
  expect_near(s, pack(mul(mul(L, S, n, n, n), tr(L, n, n), n, n, n)));
  // The routines write the result over s, so S is packed again before each call; otherwise the
  // next one would transform the previous result.
  s = pack(S);
  zmxusl(pack(L).data(), s.data(), n, w.data());
  expect_near(s, pack(mul(mul(tr(L, n, n), S, n, n, n), L, n, n, n)));
  s = pack(S);
  zmxsss(pack(A).data(), s.data(), n, w.data());
  expect_near(s, pack(mul(mul(A, S, n, n, n), A, n, n, n)));
  // Banded profile L (bandwidth 2) through the profile forms.
  Dense band = L;
  std::vector<int> prof(n);
  for (int i = 0; i < n; ++i) {
    // prof[i] counts the entries of row i from its first nonzero to the diagonal: 1, 2, 2, 2, 2.
    // The loop below zeroes the columns before i - 1 to match, so row 3 keeps only columns 2 and
    // 3. Profile and zeros must change together.
    prof[i] = i + 1 < 2 ? i + 1 : 2;
    for (int j = 0; j < i - 1; ++j) band[i * n + j] = 0.0;
  }
  s = pack(S);
  zmxls1(pack(band).data(), s.data(), n, w.data(), prof.data());
  expect_near(s, pack(mul(mul(band, S, n, n, n), tr(band, n, n), n, n, n)));
  s = pack(S);
  zmxus1(pack(band).data(), s.data(), n, w.data(), prof.data());
  expect_near(s, pack(mul(mul(tr(band, n, n), S, n, n, n), band, n, n, n)));
}

TEST_F(ZmxTest, InPlaceTriangularProducts) {
  auto l = pack(L);
  // L L' is symmetric, so its lower triangle fits in the storage that held L. The factor is lost,
  // hence the fresh pack before the L'L form.
  zmxllt(l.data(), n);
  expect_near(l, pack(mul(L, tr(L, n, n), n, n, n)));
  l = pack(L);
  zmxltl(l.data(), n);
  expect_near(l, pack(mul(tr(L, n, n), L, n, n, n)));
}

TEST_F(ZmxTest, RectangularProducts) {
  const int m = 3;
  // c receives the m x n results and c2 the n x m ones. Neither is cleared between calls, so a
  // routine that added to its output instead of replacing it would fail.
  Dense r(m * n), c(m * n), c2(n * m);
  for (int k = 0; k < m * n; ++k) r[k] = std::sin(1.0 + k);
  const Dense rt = tr(r, m, n);  // n x m
  zmxru(r.data(), pack(L).data(), c.data(), m, n);
  expect_near(c, mul(r, tr(L, n, n), m, n, n));
  zmxrl(r.data(), pack(L).data(), c.data(), m, n);
  expect_near(c, mul(r, L, m, n, n));
  zmxrs(r.data(), pack(S).data(), c.data(), m, n);
  expect_near(c, mul(r, S, m, n, n));
  zmxlr(pack(L).data(), rt.data(), c2.data(), n, m);
  expect_near(c2, mul(L, rt, n, n, m));
  zmxsr(pack(S).data(), rt.data(), c2.data(), n, m);
  expect_near(c2, mul(S, rt, n, n, m));
  zmxrt(r.data(), c2.data(), m, n);
  expect_near(c2, rt);
  // Here S goes in dense, not packed, because this product takes two full rectangular operands.
  zmxrr(r.data(), S.data(), c.data(), m, n, n);
  expect_near(c, mul(r, S, m, n, n));
  // The product of two symmetric matrices is in general not symmetric, so these results need all n
  // x n entries. A A below is symmetric and fits a packed triangle.
  Dense full(n * n);
  zmxss(pack(A).data(), pack(S).data(), full.data(), n);
  expect_near(full, mul(A, S, n, n, n));
  zmxsl(pack(S).data(), pack(L).data(), full.data(), n);
  expect_near(full, mul(S, L, n, n, n));
  std::vector<double> p(n * (n + 1) / 2);
  zmxs2(pack(A).data(), p.data(), n);
  expect_near(p, pack(mul(A, A, n, n, n)));
  zmxss1(pack(A).data(), pack(S).data(), p.data(), n);
  // S A is the transpose of A S, so their sum is symmetric and can be returned packed.
  Dense sum = mul(A, S, n, n, n), other = mul(S, A, n, n, n);
  for (int k = 0; k < n * n; ++k) sum[k] += other[k];
  expect_near(p, pack(sum));
}

TEST_F(ZmxTest, AccumulatingFormsHonourTheMultiplier) {
  const int m = 3;
  Dense r(m * n);
  // The zeros fall at (0,0), (0,4), (1,3) and (2,2), so each row has at least one.
  for (int k = 0; k < m * n; ++k) r[k] = (k % 4 == 0) ? 0.0 : std::sin(2.0 + k);  // some exact zeros
  const auto want = pack(mul(mul(r, S, m, n, n), tr(r, m, n), m, n, m), m);
  Dense w(n);
  // A multiplier of 0 replaces c by the product; any other value adds f times the product to what
  // c holds. With c starting at 1 and a product entry of 0.25, f = 0 gives 0.25, f = -1 gives 0.75
  // and f = 2 gives 1.5.
  for (int f : {0, -1, 2}) {
    SCOPED_TRACE(f);
    std::vector<double> c(m * (m + 1) / 2, 1.0), c2 = c;
    zmxrsr(r.data(), pack(S).data(), c.data(), m, n, f);
    const Dense rt = tr(r, m, n);
    // Reaches the same R S R' from the transposed factor, so the two dimensions are passed in the
    // opposite order and the expected values are shared.
    zmxrts(rt.data(), pack(S).data(), c2.data(), n, m, w.data(), f);
    for (size_t k = 0; k < c.size(); ++k) {
      const double expect = f == 0 ? want[k] : 1.0 + f * want[k];
      EXPECT_NEAR(c[k], expect, 1e-12);
      EXPECT_NEAR(c2[k], expect, 1e-12);
    }
  }
}

TEST_F(ZmxTest, FormsTracesAndUpdates) {
  const double x[] = {1, 0, -2, 0.5, 3};
  const double y[] = {0.3, 1, 1, -1, 2};
  double q = 0.0, bi = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      q += x[i] * S[i * n + j] * x[j];
      bi += x[i] * S[i * n + j] * y[j];
    }
  EXPECT_NEAR(zmxq1(x, pack(S).data(), n, 1), q, 1e-12);
  EXPECT_NEAR(zmxq2(x, S.data(), n, 1), q, 1e-12);
  EXPECT_NEAR(zmxtq(x, pack(S).data(), n, 1), q, 1e-12);
  EXPECT_NEAR(zmxbi(x, y, pack(S).data(), n), bi, 1e-12);
  std::vector<double> sx(n);
  zmxvs(x, pack(S).data(), sx.data(), 1, n);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += S[i * n + j] * x[j];
    EXPECT_NEAR(sx[i], s, 1e-12);
  }
  double trace = 0.0, ins = 0.0;
  for (int i = 0; i < n; ++i) trace += S[i * n + i];
  const Dense as = mul(A, S, n, n, n);
  for (int i = 0; i < n; ++i) ins += as[i * n + i];
  EXPECT_NEAR(zmxtr(pack(S).data(), n), trace, 1e-12);
  EXPECT_NEAR(zmxins(pack(A).data(), pack(S).data(), n), ins, 1e-12);
  // Two terms, stepping by 2 through x and by 1 through y: 1 * 0.3 + (-2) * 1 = -1.7.
  EXPECT_NEAR(zmxin2(x, y, 2, 2, 1), x[0] * y[0] + x[2] * y[1], 1e-15);

  auto s = pack(S);
  const auto before = s;
  // A zero multiplier returns 0, whereas a zero vector with a nonzero multiplier returns 1; in
  // both cases s must stay bit for bit the same.
  EXPECT_EQ(zmxscp(x, n, 0.0, s.data()), 0);
  EXPECT_EQ(s, before);
  const double zeros[n] = {};
  EXPECT_EQ(zmxscp(zeros, n, 2.0, s.data()), 1);
  EXPECT_EQ(s, before);
  EXPECT_EQ(zmxscp(x, n, 2.0, s.data()), 1);
  // Adds x x' once more on top of the 2 x x' from the call before, which is why the loop expects 3
  // x x'. Entry (2,0) becomes S(2,0) + 3 * (-2) * 1, that is S(2,0) - 6.
  EXPECT_EQ(zmxsc1(x, n, s.data()), 1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(s[i * (i + 1) / 2 + j], S[i * n + j] + 3 * x[i] * x[j], 1e-12);
  Dense outer(n * n, 0.0);
  zmxout(x, y, outer.data(), n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_EQ(outer[i * n + j], x[i] * y[j]);
  std::vector<double> c(n * (n + 1) / 2, 0.0);
  zmxrrt(A.data(), n, n, c.data());
  expect_near(c, pack(mul(A, tr(A, n, n), n, n, n)));
  // Cleared so that nothing of A A' is left in c when A'A is formed.
  std::fill(c.begin(), c.end(), 0.0);
  zmxrtr(A.data(), n, n, c.data());
  expect_near(c, pack(mul(tr(A, n, n), A, n, n, n)));
}

TEST_F(ZmxTest, PackedIndexToRowAndColumn) {
  struct Row {
    int k, row, column;
  } rows[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 0}, {17, 5, 2}};
  for (const auto& r : rows) {
    int column = -1, row = -1;
    // Inverts k = row(row + 1)/2 + column: 17 = 15 + 2 gives row 5, column 2. The column pointer
    // comes before the row pointer, and the -1 start values expose an output that was not written.
    zmxun(r.k, &column, &row);
    EXPECT_EQ(row, r.row) << r.k;
    EXPECT_EQ(column, r.column) << r.k;
  }
  // Order 1: S := L(0,0)^2 S(0,0).
  double l[] = {3}, s[] = {2}, w[1];
  zmxlsu(l, s, 1, w);
  EXPECT_EQ(s[0], 18.0);
}

}  // namespace
