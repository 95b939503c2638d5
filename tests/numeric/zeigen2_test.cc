// Symmetric eigenproblems: the driver's edge cases, the grouping and sign
// rules, bisection ranges, and agreement with R's eigen() on the reference
// matrices of tests/reference/linalg.R (values to the matrix norm, the
// leading vector up to sign, residuals and orthonormality of all vectors).
#include "numeric/zeigen2.h"

#include <cmath>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"
#include "tests/numeric/linalg_data.h"

namespace {

using qor::test::Close;

class Zeigen2Test : public qor::test::HostTest {};

struct Result {
  int rc;
  std::vector<double> values, vectors;
};

Result eigen(std::vector<double> packed, int n, int nvec) {
  Result r;
  r.values.assign(n, 0.0);
  r.vectors.assign(static_cast<size_t>(nvec) * n, 0.0);
  std::vector<double> work(9 * static_cast<size_t>(n));
  r.rc = zeigen2(n, packed.data(), r.values.data(), nvec, nvec ? r.vectors.data() : nullptr, work.data());
  return r;
}

TEST_F(Zeigen2Test, RejectsInvalidArguments) {
  double a[] = {1}, v[1], w[9], x[1];
  EXPECT_EQ(zeigen2(0, a, v, 0, nullptr, w), 99);
  EXPECT_EQ(zeigen2(1, a, v, 2, x, w), 99);
  EXPECT_EQ(zeigen2(1, a, v, 1, nullptr, w), 99);
}

TEST_F(Zeigen2Test, SmallCasesAndSignRule) {
  {
    const auto r = eigen({5}, 1, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.values[0], 5.0);
    EXPECT_EQ(r.vectors[0], 1.0);
  }
  {
    const auto r = eigen({1, 0, 3, 0, 0, 2}, 3, 3);  // diag(1, 3, 2)
    EXPECT_EQ(r.rc, 0);
    const double values[] = {3, 2, 1};
    const int unit[] = {1, 2, 0};
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(r.values[j], values[j]);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.vectors[j * 3 + i], i == unit[j] ? 1.0 : 0.0, 1e-15);
    }
  }
  {
    const auto r = eigen({2, 1, 2}, 2, 2);
    EXPECT_TRUE(Close(r.values[0], 3.0, 1e-15));
    EXPECT_TRUE(Close(r.values[1], 1.0, 1e-15));
    const double h = std::sqrt(0.5);
    EXPECT_TRUE(Close(r.vectors[0], h, 1e-15));
    EXPECT_TRUE(Close(r.vectors[1], h, 1e-15));
    EXPECT_TRUE(Close(r.vectors[2], h, 1e-15));  // first element decides: positive
    EXPECT_TRUE(Close(r.vectors[3], -h, 1e-15));
  }
  {
    // Identity: one group of three; the canonical basis is e0, e1, e2.
    const auto r = eigen({1, 0, 1, 0, 0, 1}, 3, 3);
    EXPECT_EQ(r.rc, 0);
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.vectors[j * 3 + i], i == j ? 1.0 : 0.0, 1e-14);
  }
  double x[] = {1e-20, -0.5, 0.5};
  zeigref(3, 1, x);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 0.5);
  EXPECT_EQ(x[2], -0.5);
}

TEST_F(Zeigen2Test, BisectionRanges) {
  // T with d = (1, 2, 3, 4) and couplings 1: eigenvalues from R's eigen() of
  // the same matrix, ascending.
  const double want[] = {0.25471875982586401, 1.82271708088711248, 3.17728291911289196, 4.74528124017413866};
  auto make = [] {
    std::vector<double> t = {1, 2, 3, 4, 0, 1, 1, 1, 0, 1, 1, 1};
    return t;
  };
  std::vector<double> values(4), scratch(8);
  std::vector<int> tags(4);
  auto t = make();
  EXPECT_EQ(zbisect(4, -1, 0.0, t.data(), values.data(), tags.data(), scratch.data()), 1);
  EXPECT_TRUE(Close(values[0], want[0], 1e-13));
  EXPECT_EQ(t[8], 0.0);
  t = make();
  EXPECT_EQ(zbisect(4, 2, 0.0, t.data(), values.data(), tags.data(), scratch.data()), 2);
  EXPECT_TRUE(Close(values[0], want[3], 1e-13));
  EXPECT_TRUE(Close(values[1], want[2], 1e-13));
  EXPECT_EQ(t[8], 2.0);
  // diag(1, 2, 2, 3): the two largest cut through the pair of 2s, so the
  // whole pair comes with them.
  std::vector<double> diag = {1, 2, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zbisect(4, 2, 0.0, diag.data(), values.data(), tags.data(), scratch.data()), 3);
  EXPECT_NEAR(values[0], 3.0, 1e-15);
  EXPECT_NEAR(values[1], 2.0, 1e-15);
  EXPECT_NEAR(values[2], 2.0, 1e-15);
  t = make();
  EXPECT_EQ(zimtqlv(4, t.data(), values.data(), tags.data(), scratch.data()), 0);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(Close(values[k], want[3 - k], 1e-13));
}

TEST_F(Zeigen2Test, AgreesWithReference) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind == "ls" || c.kind == "lsdef") continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    const auto full = qor::test::linalg_matrix(c.kind, n);
    const int nvec = n <= 60 ? n : 3;
    const auto r = eigen(qor::test::packed_from_full(full, n), n, nvec);
    EXPECT_EQ(r.rc, 0);
    const double scale = qor::test::LinalgMaxAbs(c["eigenvalues"]);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(r.values[k], c["eigenvalues"][k], 1e-12 * n * scale);
    // Leading vector up to sign, as far as its gap defines it.
    double dot = 0.0;
    for (int i = 0; i < n; ++i) dot += r.vectors[i] * c["vector0"][i];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-10 * scale / c["gap0"][0] + 1e-12);
    // Residuals and orthonormality.
    for (int j = 0; j < nvec; ++j) {
      const double* v = r.vectors.data() + static_cast<size_t>(j) * n;
      double worst = 0.0;
      for (int i = 0; i < n; ++i) {
        double s = -r.values[j] * v[i];
        for (int k = 0; k < n; ++k) s += full[static_cast<size_t>(i) * n + k] * v[k];
        worst = std::fmax(worst, std::fabs(s));
      }
      EXPECT_LE(worst, 1e-11 * n * scale) << "vector " << j;
      for (int k = 0; k <= j; ++k) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += v[i] * r.vectors[static_cast<size_t>(k) * n + i];
        EXPECT_NEAR(s, j == k ? 1.0 : 0.0, 1e-10) << j << "," << k;
      }
    }
  }
}

TEST_F(Zeigen2Test, FullStorageChainAgreesWithReference) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind == "ls" || c.kind == "lsdef" || c.n > 60) continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    const auto full = qor::test::linalg_matrix(c.kind, n);
    auto z = full;
    std::vector<double> d(n), e(n);
    ztred2(n, z.data(), d.data(), e.data());
    ASSERT_EQ(ztql2(n, z.data(), d.data(), e.data(), 1), 0);
    const double scale = qor::test::LinalgMaxAbs(c["eigenvalues"]);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(d[k], c["eigenvalues"][k], 1e-12 * n * scale);
    for (int j = 0; j < n; ++j) {
      const double* v = z.data() + static_cast<size_t>(j) * n;
      double worst = 0.0;
      for (int i = 0; i < n; ++i) {
        double s = -d[j] * v[i];
        for (int k = 0; k < n; ++k) s += full[static_cast<size_t>(i) * n + k] * v[k];
        worst = std::fmax(worst, std::fabs(s));
      }
      EXPECT_LE(worst, 1e-11 * n * scale) << "row " << j;
    }
  }
}

// More blocks than a 16-bit tag can count: T diagonal with d[i] = i, so the
// largest eigenvalues come from the last blocks, tags 33000 and 32999.
TEST_F(Zeigen2Test, BlockTagsBeyondSixteenBits) {
  const int n = 33000;
  std::vector<double> t(3 * static_cast<size_t>(n), 0.0), values(n), scratch(5 * static_cast<size_t>(n));
  std::vector<double> vectors(2 * static_cast<size_t>(n));
  std::vector<int> tags(n);
  for (int i = 0; i < n; ++i) t[i] = i;
  ASSERT_EQ(zimtqlv(n, t.data(), values.data(), tags.data(), scratch.data()), 0);
  EXPECT_EQ(values[0], n - 1.0);
  EXPECT_EQ(tags[0], n);
  EXPECT_EQ(tags[1], n - 1);
  EXPECT_EQ(ztinvit(n, 2, t.data(), values.data(), tags.data(), vectors.data(), scratch.data()), 0);
  EXPECT_EQ(vectors[n - 1], 1.0);
  EXPECT_EQ(vectors[static_cast<size_t>(n) + n - 2], 1.0);
}

TEST_F(Zeigen2Test, ReflectionsAppliedToOneVector) {
  // Forward then reverse application of the reduction's reflections is the identity.
  const int n = 7;
  auto a = qor::test::packed_from_full(qor::test::linalg_matrix("indef", n), n);
  std::vector<double> t(3 * n);
  ztred3(n, a.data(), t.data());
  std::vector<double> x = {1, -2, 3, 0.5, 4, -1, 2}, y = x;
  EXPECT_EQ(ztrapp3(1, n, a.data(), y.data()), 0);
  ztrapp3(0, n, a.data(), y.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 1e-12);
}

}  // namespace
