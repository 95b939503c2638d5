// LU and symmetric indefinite factorisations: the edge cases of their
// contracts and a table of reference matrices (tests/reference/linalg.R:
// determinant, solution, inverse diagonal, inertia from the eigenvalues).
#include "numeric/zludec.h"

#include <cmath>
#include <vector>

#include "numeric/zududec.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"
#include "tests/numeric/linalg_data.h"

namespace {

using qor::test::Close;

class ZludecTest : public qor::test::HostTest {};

// log10 |det| and its sign from a DetInfo.
double log10_abs_det(const DetInfo& d) { return std::log10(std::fabs(d.mantissa)) + d.exponent; }

TEST_F(ZludecTest, EdgeCases) {
  {
    // The zero in the first diagonal place forces a row interchange. ipvt counts from zero: step 0
    // takes row 1, and step 1 keeps its own row. That single interchange makes the determinant -1.
    double a[] = {0, 1, 1, 0};
    int ipvt[2];
    DetInfo det;
    EXPECT_EQ(zludec(2, 2, 0.0, &det, a, ipvt), 0);
    EXPECT_EQ(ipvt[0], 1);
    EXPECT_EQ(ipvt[1], 1);
    EXPECT_EQ(det.mantissa, -1.0);
    EXPECT_EQ(det.exponent, 0.0);
  }
  {
    double a[] = {1, 0, 2, 3, 0, 4, 5, 0, 6};  // column 1 all zero
    int ipvt[3];
    DetInfo det;
    // The matrix is stored by rows, so entries 1, 4 and 7 form the zero column. A singular matrix
    // gives a non-zero return and a determinant stored as 0 with exponent 0.
    EXPECT_EQ(zludec(3, 3, 1e-12, &det, a, ipvt), 1);
    EXPECT_EQ(det.mantissa, 0.0);
    EXPECT_EQ(det.exponent, 0.0);
  }
  {
    // The determinant is kept as mantissa times a power of ten: 2 * 50 = 100 is stored as 1 and 2.
    // This keeps products of many pivots from overflowing.
    double a[] = {2, 0, 0, 50};
    int ipvt[2];
    DetInfo det;
    EXPECT_EQ(zludec(2, 2, 0.0, &det, a, ipvt), 0);
    EXPECT_EQ(det.mantissa, 1.0);
    EXPECT_EQ(det.exponent, 2.0);
  }
}

TEST_F(ZludecTest, InverseRefusesAZeroPivot) {
  // The second row is twice the first. With 2 as pivot the remaining entry is 2 - 0.5 * 4 = 0, so
  // the factor has a zero pivot.
  double a[] = {1, 2, 2, 4};
  int ipvt[2];
  double work[2];
  EXPECT_EQ(zludec(2, 2, 1e-12, nullptr, a, ipvt), 1);
  // The copy is taken after the factorisation, because what must stay unchanged is the factor and
  // not the original matrix.
  const std::vector<double> before(a, a + 4);
  EXPECT_EQ(zluinv(2, 2, a, ipvt, work), -1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a[k], before[k]);
}

TEST_F(ZludecTest, AgreesWithReference) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (!c.has("logdet")) continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    // The allowed error follows the condition number of the matrix, since an ill-conditioned
    // system loses digits however well it is factored.
    const double tol = qor::test::tolerance_for(c["kappa"][0]);
    auto a = qor::test::linalg_matrix(c.kind, n);
    const int lda = n;
    std::vector<int> ipvt(n);
    std::vector<double> work(n);
    DetInfo det;
    ASSERT_EQ(zludec(n, lda, 0.0, &det, a.data(), ipvt.data()), 0);
    EXPECT_EQ(det.mantissa > 0 ? 1.0 : -1.0, c["logdet"][0]);
    // The helper returns a base 10 logarithm; multiplying by ln 10 turns it into the natural
    // logarithm of the reference.
    EXPECT_NEAR(log10_abs_det(det) * std::log(10.0), c["logdet"][1], 1e-9 * std::fmax(1.0, std::fabs(c["logdet"][1])));
    // The inverse replaces the factor in a, so the loops below read a as the inverse and multiply
    // it by b to get the solution.
    ASSERT_EQ(zluinv(n, lda, a.data(), ipvt.data(), work.data()), 0);
    const auto b = qor::test::linalg_rhs(n);
    const double xmax = qor::test::LinalgMaxAbs(c["solution"]);
    for (int i = 0; i < n; ++i) {
      double x = 0.0;
      for (int j = 0; j < n; ++j) x += a[static_cast<size_t>(i) * n + j] * b[j];
      // The absolute part scales with the largest component of the solution, since small
      // components inherit rounding errors of that size.
      EXPECT_TRUE(Close(x, c["solution"][i], tol, tol * xmax));
      EXPECT_TRUE(Close(a[static_cast<size_t>(i) * n + i], c["inverse_diag"][i], tol,
                        tol * qor::test::LinalgMaxAbs(c["inverse_diag"])));
    }
  }
}

class ZududecTest : public qor::test::HostTest {};

TEST_F(ZududecTest, TwoByTwoPivotWithoutInterchange) {
  // Symmetric matrices are passed as the lower triangle packed by rows, so this is {{0, 1}, {1,
  // 0}}. Neither diagonal entry can serve as a pivot, so the two columns are taken as one block,
  // marked by negative ipvt entries. The eigenvalues 1 and -1 give one positive and one negative
  // count.
  double a[] = {0, 1, 0};
  int ipvt[2];
  DetInfo info;
  EXPECT_EQ(zududec(2, 0.0, &info, a, ipvt), 0);
  EXPECT_EQ(ipvt[0], -1);
  EXPECT_EQ(ipvt[1], -1);
  EXPECT_EQ(info.positive, 1.0);
  EXPECT_EQ(info.negative, 1.0);
  EXPECT_EQ(info.negligible, 0.0);
  EXPECT_EQ(info.mantissa, -1.0);
  EXPECT_EQ(info.exponent, 0.0);
}

// A column whose largest magnitude occurs twice interchanges with the first
// of them (a column longer than four, where the search runs four at a
// time); the factor still solves A x = b.
TEST_F(ZududecTest, TiedColumnMaximaInterchangeWithTheFirst) {
  // Column 6 has the small diagonal 1 and its largest magnitude, 8, in rows 1 and 5 with opposite
  // signs. The diagonal 100 in row 1 makes the better pivot, and the earlier of the tied rows must
  // win.
  const int n = 7;
  std::vector<double> full(n * n, 0.0);
  for (int i = 0; i < n; ++i) full[i * n + i] = 100.0;
  full[6 * n + 6] = 1.0;
  full[1 * n + 6] = full[6 * n + 1] = -8.0;
  full[5 * n + 6] = full[6 * n + 5] = 8.0;
  full[2 * n + 6] = full[6 * n + 2] = 3.0;
  auto a = qor::test::packed_from_full(full, n);
  std::vector<int> ipvt(n);
  ASSERT_EQ(zududec(n, 1e-12, nullptr, a.data(), ipvt.data()), 0);
  EXPECT_EQ(ipvt[6], 1);
  std::vector<double> x = {1, 2, 3, 4, 5, 6, 7};
  // The solver overwrites its right-hand side, so b keeps the original for the residual. That
  // residual uses the untouched full matrix, because a now holds the factor.
  const std::vector<double> b = x;
  ASSERT_EQ(zudusol(n, 1, 1, a.data(), x.data(), ipvt.data()), 0);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += full[i * n + j] * x[j];
    EXPECT_NEAR(s, b[i], 1e-12);
  }
}

TEST_F(ZududecTest, NegligiblePivotIsCounted) {
  // Unpacked this is the diagonal matrix 4, -9, 0, so each kind of pivot occurs once. The return
  // value is the number of negligible ones, and a single one makes the determinant 0.
  double a[] = {4, 0, -9, 0, 0, 0};
  int ipvt[3];
  DetInfo info;
  EXPECT_EQ(zududec(3, 1e-12, &info, a, ipvt), 1);
  EXPECT_EQ(info.positive, 1.0);
  EXPECT_EQ(info.negative, 1.0);
  EXPECT_EQ(info.negligible, 1.0);
  EXPECT_EQ(info.mantissa, 0.0);
  EXPECT_EQ(info.exponent, 0.0);
}

TEST_F(ZududecTest, RestrictedSolvePassesNegativePivotsThrough) {
  // The pivots are 2 and -1. The first component is divided, 2 / 2 = 1, while the one on the
  // negative pivot stays 3; a full solve would give -3.
  double a[] = {2, 0, -1};
  int ipvt[2];
  ASSERT_EQ(zududec(2, 1e-12, nullptr, a, ipvt), 0);
  double b[] = {2, 3};
  zuduso2(2, 1, 1, 1e-12, a, b, ipvt);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(b[1], 3.0);
}

TEST_F(ZududecTest, TolerancesMoveWithTheirRows) {
  {
    // The matrix is {{5, 1}, {1, 0.001}}. Elimination starts at the last column and swaps in the
    // 5, which leaves 0.001 - 1/5 = -0.199 for the row that brought the tolerance 0.5. That makes
    // it negligible. Had the tolerances stayed in place, it would have been compared with 1e-8 and
    // kept.
    double a[] = {5, 1, 0.001};
    double tols[] = {1e-8, 0.5};
    int ipvt[2];
    EXPECT_EQ(zudude2(2, tols, nullptr, a, ipvt), 1);
    EXPECT_EQ(ipvt[1], 0);
  }
  {
    double a[] = {5, 1, 0.001};
    int ipvt[2];
    // With the single tolerance 1e-8 the same remainder is an ordinary pivot, so nothing is
    // counted.
    EXPECT_EQ(zududec(2, 1e-8, nullptr, a, ipvt), 0);
  }
}

TEST_F(ZududecTest, SolveAndInverseRefuseASingularFactor) {
  double a[] = {1, 0, 0};
  int ipvt[2];
  ASSERT_EQ(zududec(2, 0.0, nullptr, a, ipvt), 1);
  double b[] = {1, 1};
  double work[2];
  // Both routines detect the negligible pivot from the factor itself and return -1, so a caller
  // that missed the count from zududec is still told.
  EXPECT_EQ(zudusol(2, 1, 1, a, b, ipvt), -1);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(zuduinv(2, a, ipvt, work), -1);
}

// Inertia agrees exactly with the signs of R's eigenvalues; determinant,
// solution and inverse agree to the conditioning.
TEST_F(ZududecTest, AgreesWithReference) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind == "ls" || c.kind == "lsdef") continue;
    SCOPED_TRACE(c.kind + " n=" + std::to_string(c.n));
    const int n = c.n;
    const auto full = qor::test::linalg_matrix(c.kind, n);
    auto a = qor::test::packed_from_full(full, n);
    double big = 0.0;
    for (double v : full) big = std::fmax(big, std::fabs(v));
    std::vector<int> ipvt(n);
    std::vector<double> work(n);
    DetInfo info;
    // The tolerance is tied to the largest entry, so whether a pivot is negligible does not depend
    // on the scale of the matrix.
    const int count = zududec(n, 1e-9 * big, &info, a.data(), ipvt.data());
    EXPECT_EQ(info.positive, c["inertia"][0]);
    EXPECT_EQ(info.negative, c["inertia"][1]);
    // The number of negligible pivots is the rank deficiency, so n minus that count must be the
    // rank.
    EXPECT_EQ(n - count, static_cast<int>(c["rank"][0]));
    // Cases without a reference determinant end here, after inertia and rank. The rest must have
    // no negligible pivot, or the solve and the inverse would be refused.
    if (!c.has("logdet")) continue;
    ASSERT_EQ(count, 0);
    const double tol = qor::test::tolerance_for(c["kappa"][0]);
    EXPECT_EQ(info.mantissa > 0 ? 1.0 : -1.0, c["logdet"][0]);
    EXPECT_NEAR(log10_abs_det(info) * std::log(10.0), c["logdet"][1], 1e-9 * std::fmax(1.0, std::fabs(c["logdet"][1])));
    auto x = qor::test::linalg_rhs(n);
    ASSERT_EQ(zudusol(n, 1, 1, a.data(), x.data(), ipvt.data()), 0);
    const double xmax = qor::test::LinalgMaxAbs(c["solution"]);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(Close(x[i], c["solution"][i], tol, tol * xmax));
    ASSERT_EQ(zuduinv(n, a.data(), ipvt.data(), work.data()), 0);
    const double dmax = qor::test::LinalgMaxAbs(c["inverse_diag"]);
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(Close(a[static_cast<size_t>(i) * (i + 1) / 2 + i], c["inverse_diag"][i], tol, tol * dmax));
    // The full inverse times b is the solution again.
    const auto b = qor::test::linalg_rhs(n);
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) {
        // Only the lower triangle is stored, so the larger index has to be the row: element (0, 2)
        // is read as (2, 0), at 2 * 3 / 2 + 0 = 3.
        const int hi = i > j ? i : j, lo = i > j ? j : i;
        s += a[static_cast<size_t>(hi) * (hi + 1) / 2 + lo] * b[j];
      }
      EXPECT_TRUE(Close(s, c["solution"][i], tol, tol * xmax));
    }
  }
}

}  // namespace
