// Sweeps with alias recording and relative pivot choice, the LU solver and
// determinant with scaled pivoting, and modified Gram-Schmidt. References:
// closed forms in the comments and R (tests/reference/linalg.R).
#include "classlib/zsweepr.h"
#include "classlib/zwaldqf.h"

#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"
#include "tests/numeric/linalg_data.h"

namespace {

using qor::test::Close;

class ZsweeprTest : public qor::test::HostTest {};

// [[1,0,1],[0,1,1],[1,1,2]]: the third column is the sum of the first two.
std::vector<double> dependent3() { return {1, 0, 1, 1, 1, 2}; }

TEST_F(ZsweeprTest, DependentPivotIsLeftAndZeroed) {
  auto a = dependent3();
  std::vector<double> scale(3), work(3);
  char status[4] = "???";
  EXPECT_EQ(zsweepr(a.data(), 0, 2, 3, status, scale.data(), work.data(), 1e-8, nullptr, "d0"), 2);
  EXPECT_EQ(std::string(status, 3), "110");
  a = dependent3();
  EXPECT_EQ(zsweepr(a.data(), 0, 2, 3, status, scale.data(), work.data(), 1e-8, nullptr, "d0z"), 2);
  EXPECT_EQ(a[3], 0.0);
  EXPECT_EQ(a[4], 0.0);
  EXPECT_EQ(a[5], 0.0);
}

TEST_F(ZsweeprTest, EqualRatiosSweepTheFirstPivot) {
  double a[] = {1, 1, 1};
  double work[2];
  char status[3] = "00";
  EXPECT_EQ(zsweepr(a, 0, 1, 2, status, nullptr, work, 0.5, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(status, 2), "10");
}

// A subnormal pivot whose ratio to a tiny saved diagonal passes the
// threshold, but which the kernel refuses: the search ends instead of
// choosing it again and again.
TEST_F(ZsweeprTest, PivotRefusedByTheKernelEndsTheSearch) {
  double a[] = {1e-309, 0, 1};
  double scale[] = {1e-20, 1};
  double work[2];
  char status[3] = "00";
  EXPECT_EQ(zsweepr(a, 0, 1, 2, status, scale, work, 1e-300, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(status, 2), "01");
}

TEST_F(ZsweeprTest, FullSweepGivesInverseAndLogDeterminant) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind != "spd" || c.n > 60) continue;
    SCOPED_TRACE(c.n);
    const int n = c.n;
    auto a = qor::test::packed_from_full(qor::test::linalg_matrix(c.kind, n), n);
    std::vector<double> scale(n), work(n);
    std::string status(n, '0');
    double logdet = 0.0;
    EXPECT_EQ(zsweepr(a.data(), 0, n - 1, n, status.data(), scale.data(), work.data(), 1e-8, &logdet, "d0"), n);
    EXPECT_TRUE(Close(logdet, c["logdet"][1], 1e-12));
    const double tol = qor::test::tolerance_for(c["kappa"][0]);
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(Close(a[static_cast<size_t>(i) * (i + 1) / 2 + i], c["inverse_diag"][i], tol));
  }
}

TEST_F(ZsweeprTest, LevelSweepRecordsAliases) {
  auto a = dependent3();
  std::vector<double> work(3), alias(9, -7.0);
  int stride = 3;
  const LevAliasOut out{&stride, alias.data()};
  char status[4] = "000";
  EXPECT_EQ(zlevswp(a.data(), 0, 3, status, work.data(), 1e-8, &out), 1);
  EXPECT_EQ(zlevswp(a.data(), 1, 3, status, work.data(), 1e-8, &out), 1);
  EXPECT_EQ(zlevswp(a.data(), 2, 3, status, work.data(), 1e-8, &out), 0);
  EXPECT_EQ(alias[0], 1.0);
  EXPECT_EQ(alias[4], 1.0);
  // Column 2 is 1 x column 0 + 1 x column 1: the swept matrix shows it in
  // column 2 above the diagonal (with the sweep's sign for swept rows).
  EXPECT_NEAR(std::fabs(alias[2]), 1.0, 1e-15);
  EXPECT_NEAR(std::fabs(alias[5]), 1.0, 1e-15);
  EXPECT_EQ(alias[8], -7.0);
  for (int k : {3, 4, 5}) EXPECT_EQ(a[k], 0.0);
}

TEST_F(ZsweeprTest, GeneralSolverAndDeterminant) {
  {
    double a[] = {0, 1, 1, 0}, det = 0, work[4 * 2];
    EXPECT_EQ(zrecsol(a, &det, 2, 1, work, 2), 0);
    EXPECT_EQ(det, -1.0);
  }
  {
    double a[] = {1, 2, 0, 0}, b[] = {5, 6}, work[4 * 2];
    EXPECT_EQ(zrecsol(a, b, 2, 1, work, 0), 1);
    EXPECT_EQ(b[0], 5.0);
    EXPECT_EQ(b[1], 6.0);
  }
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind != "indef" || c.n > 60) continue;
    SCOPED_TRACE(c.n);
    const int n = c.n;
    auto a = qor::test::linalg_matrix(c.kind, n);
    auto a2 = a;
    auto b = qor::test::linalg_rhs(n);
    std::vector<double> work(4 * static_cast<size_t>(n));
    ASSERT_EQ(zrecsol(a.data(), b.data(), n, 1, work.data(), 0), 0);
    const double tol = qor::test::tolerance_for(c["kappa"][0]);
    const double xmax = qor::test::LinalgMaxAbs(c["solution"]);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(Close(b[i], c["solution"][i], tol, tol * xmax));
    double det = 0.0;
    const int rc = zrecsol(a2.data(), &det, n, 0, work.data(), 2);
    if (c["logdet"][1] < 709.0) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(det > 0 ? 1.0 : -1.0, c["logdet"][0]);
      EXPECT_TRUE(Close(std::log(std::fabs(det)), c["logdet"][1], 1e-12, 1e-12));
    } else {
      EXPECT_EQ(rc, 100);
    }
  }
}

TEST_F(ZsweeprTest, GramSchmidtFindsTheRepeatedColumn) {
  // 4 x 3, column 2 repeats column 0.
  const double a[] = {1, 2, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2};
  double q[12], r[6];
  EXPECT_EQ(zgsorth(4, 3, a, q, r), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i * 3 + 2], 0.0);
  // Q'Q = I on the independent columns, and A = Q R' there.
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) {
      double s = 0.0;
      for (int i = 0; i < 4; ++i) s += q[i * 3 + j] * q[i * 3 + k];
      EXPECT_NEAR(s, j == k ? 1.0 : 0.0, 1e-14);
    }
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 2; ++k) {
      double s = 0.0;
      for (int j = 0; j <= k; ++j) s += q[i * 3 + j] * r[k * (k + 1) / 2 + j];
      EXPECT_NEAR(s, a[i * 3 + k], 1e-14);
    }
}

// The Wald form v' M^- v by the full-matrix sweep: a diagonal matrix, and
// a singular one whose second pivot is dependent on the first.
TEST(zwaldqf, FullAndDeficientRank) {
  int32_t rank = 0;
  EXPECT_DOUBLE_EQ(zwaldqf({4, 0, 0, 1}, {2, 3}, 2, 1e-9, &rank), 10.0);
  EXPECT_EQ(rank, 2);
  EXPECT_DOUBLE_EQ(zwaldqf({1, 1, 1, 1}, {1, 1}, 2, 1e-9, &rank), 1.0);
  EXPECT_EQ(rank, 1);
}

}  // namespace
