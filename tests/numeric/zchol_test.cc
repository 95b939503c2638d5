// Packed storage, Cholesky rows, substitutions, triangular inverse, sweep
// solver, modified Cholesky and the small helpers. Expected values come from
// the closed forms in the comments or from tests/reference/linalg.R.
#include "numeric/zchol.h"

#include <cmath>
#include <vector>

#include "numeric/zmchol.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"
#include "tests/numeric/linalg_data.h"

namespace {

using qor::test::Close;
using qor::test::HostTest;

class ZcholTest : public HostTest {};

TEST_F(ZcholTest, IndexIsSymmetric) {
  // The lower triangle is packed by rows, so for i >= j element (i, j) sits at i(i+1)/2 + j: 5·6/2
  // + 2 = 17. Swapping the arguments must land on the same slot.
  EXPECT_EQ(zisub(2, 5), 17);
  EXPECT_EQ(zisub(5, 2), 17);
  EXPECT_EQ(zisub(0, 0), 0);
}

TEST_F(ZcholTest, SingularRowGivesZeroUnknown) {
  // [[4,2],[2,1]]: L(0,0) = 2, L(1,0) = 1, d = 0, L(1,1) = 0.
  double a[] = {4, 2, 1};
  // Each call factors one row in place and returns the pivot before its square root: 4 here, while
  // a[0] becomes 2. Row 1 uses the finished row 0, so rows go in ascending order; its pivot is 1 -
  // 1·1 = 0.
  EXPECT_EQ(zchol(0, a, 1e-12), 4.0);
  EXPECT_EQ(zchol(1, a, 1e-12), 0.0);
  EXPECT_EQ(a[0], 2.0);
  EXPECT_EQ(a[1], 1.0);
  EXPECT_EQ(a[2], 0.0);
  double b[] = {2, 5};
  // Forward substitution gives 2/2 = 1, then meets the zero diagonal. That unknown is set to 0
  // instead of dividing (5 - 1·1) by 0.
  zchol2(2, a, b);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(b[1], 0.0);
  // A negative row index yields NaN, which cannot be mistaken for a pivot.
  EXPECT_TRUE(std::isnan(zchol(-1, a, 0.0)));
}

// Factor, solve and invert the positive definite reference matrices.
TEST_F(ZcholTest, AgreesWithReferenceOnPositiveDefiniteMatrices) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind != "spd" && c.kind != "spd_ill") continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    const double tol = qor::test::tolerance_for(c["kappa"][0]);
    auto a = qor::test::packed_from_full(qor::test::linalg_matrix(c.kind, n), n);
    // Fatal on failure, because the solves and the inverse below divide by these diagonals.
    for (int i = 0; i < n; ++i) ASSERT_GT(zchol(i, a.data(), 0.0), 0.0);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(Close(a[zisub(i, i)], c["chol_diag"][i], tol));
    auto x = qor::test::linalg_rhs(n);
    // Solves L z = b and then L'x = z, both in place in x, so the order of the two calls matters.
    zchol2(n, a.data(), x.data());
    zbaksub(n, a.data(), x.data());
    const double xmax = qor::test::LinalgMaxAbs(c["solution"]);
    // The absolute floor tol * xmax covers components that are tiny beside the largest one, where
    // a relative bound would be too strict.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(Close(x[i], c["solution"][i], tol, tol * xmax));
    // diag(A^-1) from the inverse factor: sum over k of L^-1(k, i)^2.
    std::vector<double> work(n);
    // Overwrites the factor with its inverse, so it has to follow the solves above.
    ASSERT_EQ(zinvlo(a.data(), n, work.data(), 0.0), 0);
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      // A^-1 = L^-T L^-1, and L^-1 is lower triangular, so terms with k < i are zero and the sum
      // starts at i.
      for (int k = i; k < n; ++k) s += a[zisub(k, i)] * a[zisub(k, i)];
      EXPECT_TRUE(Close(s, c["inverse_diag"][i], tol));
    }
  }
}

TEST_F(ZcholTest, TriangularInverseStopsAtSmallPivotUntouched) {
  double a[] = {0, 1, 2};
  double work[2];
  // The zero first pivot gives a nonzero return, and the array must keep its input values rather
  // than a half-finished inverse.
  EXPECT_EQ(zinvlo(a, 2, work, 0.0), 1);
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(a[1], 1.0);
  EXPECT_EQ(a[2], 2.0);
}

TEST_F(ZcholTest, SweepSolverEdgeCases) {
  {
    double a[] = {1, 0, 1};
    double b[] = {3, 4};
    double work[2];
    EXPECT_EQ(znndsol(2, a, work, 1, b, 0.5), 0);
    EXPECT_EQ(b[0], 3.0);
    EXPECT_EQ(b[1], 4.0);
  }
  {
    double a[] = {1, 0, 1e-10};
    double b[] = {3, 4, 5, 6};  // two right-hand sides
    double work[2];
    // The second pivot, 1e-10, is below the 1e-8 threshold, so it is skipped and counted in the
    // return value. Its packed row and its unknown are zeroed in both right-hand sides, which lie
    // one after the other: b[1] and b[3].
    EXPECT_EQ(znndsol(2, a, work, 2, b, 1e-8), 1);
    EXPECT_EQ(b[1], 0.0);
    EXPECT_EQ(b[3], 0.0);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.0);
  }
}

// Inverse and solution through the sweep; on rank-deficient matrices the
// generalised inverse G must give b'Gb and A G b as any generalised inverse.
TEST_F(ZcholTest, SweepSolverAgreesWithReference) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind == "indef" || c.kind == "ls" || c.kind == "lsdef") continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    const auto full = qor::test::linalg_matrix(c.kind, n);
    auto a = qor::test::packed_from_full(full, n);
    std::vector<double> work(n);
    double big = 0.0;
    // The largest diagonal element scales the pivot threshold below, so the rank decision does not
    // depend on the matrix's units.
    for (int i = 0; i < n; ++i) big = std::fmax(big, full[static_cast<size_t>(i) * n + i]);
    if (c.kind == "rankdef") {
      std::vector<double> v(n), b(n, 0.0);
      // Building b as A v, with v cycling through -1, 0, 1, keeps b in the column space of A, so
      // the singular system has a solution.
      for (int i = 0; i < n; ++i) v[i] = i % 3 - 1;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) b[i] += full[static_cast<size_t>(i) * n + j] * v[j];
      auto x = b;
      const int skipped = znndsol(n, a.data(), work.data(), 1, x.data(), 1e-9 * big);
      EXPECT_EQ(n - skipped, static_cast<int>(c["rank"][0]));
      double quad = 0.0;
      for (int i = 0; i < n; ++i) quad += b[i] * x[i];
      EXPECT_TRUE(Close(quad, c["ginv_quad"][0], 1e-8));
      for (int i = 0; i < n; ++i) {
        double fit = 0.0;
        for (int j = 0; j < n; ++j) fit += full[static_cast<size_t>(i) * n + j] * x[j];
        // x itself depends on which generalised inverse was used, whereas A x does not, so the fit
        // is compared instead.
        EXPECT_TRUE(Close(fit, c["ginv_solution_fit"][i], 1e-8, 1e-8 * big));
      }
      continue;
    }
    const double tol = qor::test::tolerance_for(c["kappa"][0]);
    auto x = qor::test::linalg_rhs(n);
    ASSERT_EQ(znndsol(n, a.data(), work.data(), 1, x.data(), 0.0), 0);
    const double xmax = qor::test::LinalgMaxAbs(c["solution"]);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(Close(x[i], c["solution"][i], tol, tol * xmax));
      // After the sweep the packed array holds the inverse in place of A.
      EXPECT_TRUE(Close(a[zisub(i, i)], c["inverse_diag"][i], tol));
    }
  }
}

TEST_F(ZcholTest, LeastSquaresThroughCrossproducts) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind != "ls" || c.n > 30) continue;
    SCOPED_TRACE("p=" + std::to_string(c.n));
    // Keeps more rows than columns: p = 4 gives n = 4 + 5 + 2 = 11.
    const int p = c.n, n = p + 5 + p / 2;
    const auto g = qor::test::linalg_G(5, n, p);
    std::vector<double> x(static_cast<size_t>(n) * p), y(static_cast<size_t>(n) * p, 0.0);
    for (int i = 0; i < n; ++i) {
      // The generator's matrix is stored by rows and the routine is given x by columns, hence the
      // transposing copy.
      for (int j = 0; j < p; ++j) x[static_cast<size_t>(j) * n + i] = g[static_cast<size_t>(i) * p + j];
      y[i] = (3 * i) % 11 - 5;
    }
    // The crossproduct buffer has p elements beyond the packed triangle: 10 + 4 = 14 for p = 4.
    std::vector<double> b(static_cast<size_t>(p) * p), xtx(static_cast<size_t>(p) * (p + 1) / 2 + p);
    EXPECT_EQ(zprcrst(n, p, x.data(), y.data(), b.data(), xtx.data()), 0);
    for (int j = 0; j < p; ++j) EXPECT_TRUE(Close(b[j], c["coef"][j], 1e-9, 1e-12));
  }
}

// P (A + E) P' = L L' with E >= 0, checked on every reference matrix.
TEST_F(ZcholTest, ModifiedCholeskyReproducesThePerturbedMatrix) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind == "ls" || c.kind == "lsdef" || c.n > 60) continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    const auto full = qor::test::linalg_matrix(c.kind, n);
    auto l = qor::test::packed_from_full(full, n);
    std::vector<int> perm(n);
    std::vector<double> e(n), g(n);
    const double added = zmchol(n, perm.data(), -1, -1, l.data(), e.data(), g.data());
    double norm = 0.0;
    for (double v : full) norm = std::fmax(norm, std::fabs(v));
    // A comfortably positive definite matrix must be factored with no shift at all, hence the
    // exact comparison.
    if (c.kind == "spd") {
      EXPECT_EQ(added, 0.0);
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(e[i], 0.0);
      // The return value bounds every diagonal shift.
      EXPECT_LE(e[i], added);
      for (int j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int k = 0; k <= j; ++k) s += l[zisub(i, k)] * l[zisub(j, k)];
        // perm[i] is the original index of the row now in position i, so both subscripts go
        // through it. e is indexed by the permuted position and affects the diagonal alone.
        const double want = full[static_cast<size_t>(perm[i]) * n + perm[j]] + (i == j ? e[i] : 0.0);
        EXPECT_TRUE(Close(s, want, 1e-9, 1e-11 * norm * n));
      }
    }
  }
}

TEST_F(ZcholTest, ModifiedCholeskyAddsOneShiftToTheLastBlock) {
  // [[1, 2], [2, 1]] has eigenvalues 3 and -1, so a shift is unavoidable. With equal diagonals,
  // the checks below hold for either pivot order.
  double a[] = {1, 2, 1};
  int perm[2];
  double e[2], g[2];
  const double added = zmchol(2, perm, 0, 0, a, e, g);
  EXPECT_GT(added, 0.0);
  EXPECT_EQ(e[0], added);
  EXPECT_EQ(e[1], added);
  // The shifted block [[1+d, 2], [2, 1+d]] is what L L' reproduces.
  EXPECT_TRUE(Close(a[0] * a[0], 1 + added, 1e-14));
  EXPECT_TRUE(Close(a[1] * a[1] + a[2] * a[2], 1 + added, 1e-14));
}

TEST_F(ZcholTest, CovarianceToCorrelation) {
  // Variances 4, 0, 9; covariances 1 (0,1 with the zero variance) and 3 (0,2).
  double a[] = {4, 1, 0, 3, 0, 9};
  double sd[3];
  zcovcor(3, a, sd);
  EXPECT_EQ(sd[0], 2.0);
  EXPECT_EQ(sd[1], 0.0);
  EXPECT_EQ(sd[2], 3.0);
  // Element (2, 0) becomes 3 / (2·3) = 0.5. The zero-variance variable gets zeros throughout, even
  // on its diagonal, instead of a division by zero.
  const double want[] = {1, 0, 0, 0.5, 0, 1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(a[k], want[k]) << k;
}

TEST_F(ZcholTest, VarianceDivisor) {
  struct Row {
    const char* vardef;
    double n, p, w, want;
  } rows[] = {
      {"N       ", 10, 1, 7, 10}, {"DF      ", 10, 1, 7, 9}, {"DF      ", 3, 5, 7, 0},
      {"WDF     ", 10, 7, 7, 0},  {"WDF     ", 10, 1, 7, 6}, {"WEIGHT  ", 10, 1, 7, 7},
      {"WGT     ", 10, 1, 7, 7},
  };
  // Names are blank-padded to eight characters. N gives n, DF gives n - p, WDF gives w - p, and
  // WEIGHT and WGT give w. A negative divisor is clipped to 0, as in DF with 3 - 5.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.vardef);
    EXPECT_EQ(zvardiv(r.vardef, r.n, r.p, r.w), r.want);
  }
}

TEST_F(ZcholTest, MovesBetweenFullAndPacked) {
  // Full 3 x 3 with stride 4; rows and columns 2..3 packed in place over it.
  double full[12] = {1, 2, 3, 0, 2, 5, 6, 0, 3, 6, 9, 0};
  double packed[6];
  // The range 1..3 is one-based and inclusive, and 4 is the row stride, so the padding zeros must
  // not reach the packed result.
  zmmovrs(full, packed, 1, 3, 4);
  const double want[] = {1, 2, 5, 3, 6, 9};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(packed[k], want[k]);
  // Source and destination are the same array. The values come from offsets 5, 6 (or its mirror,
  // 9) and 10 and land in 0 to 2, ahead of anything still to be read.
  zmmovrs(full, full, 2, 3, 4);
  EXPECT_EQ(full[0], 5.0);
  EXPECT_EQ(full[1], 6.0);
  EXPECT_EQ(full[2], 9.0);
  double expanded[9];
  // Expansion fills both triangles and leaves no padding between rows.
  zmmovsr(packed, expanded, 3);
  const double sym[] = {1, 2, 3, 2, 5, 6, 3, 6, 9};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(expanded[k], sym[k]);
}

}  // namespace
