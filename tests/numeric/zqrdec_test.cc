// QR decomposition, the triangular kernel and Householder reflections:
// contract edge cases and least squares against R (lm.fit, qr) from
// tests/reference/linalg.R.
#include "numeric/zqrdec.h"

#include <cmath>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"
#include "tests/numeric/linalg_data.h"

namespace {

using qor::test::Close;

// Exercises the QR routines on small matrices with hand-worked results, then on least-squares
// cases with tabulated answers. zqrdec factors x in place, transforms y along with it and returns
// the number of dependent columns; zqrsol then solves with that factor, given the same jpvt and
// qraux.
class ZqrdecTest : public qor::test::HostTest {};

TEST_F(ZqrdecTest, DependentColumnWithoutPivoting) {
  double x[] = {1, 2, 2, 4, 3, 6};  // 3 x 2, column 1 = 2 column 0
  double qraux[2];
  EXPECT_EQ(zqrdec(3, 2, 0, 2, 0, nullptr, 1e-8, x, nullptr, qraux, nullptr), 1);
  EXPECT_EQ(qraux[1], 0.0);
  // Rows are stored one after another, so x[3] is row 1, column 1: the diagonal place of the
  // dependent column.
  EXPECT_EQ(x[3], 0.0);
}

TEST_F(ZqrdecTest, PivotingOrderAndFixedColumns) {
  struct Row {
    const char* name;
    int jpvt[3];
    double x[9];
    int result;
    int order[3];
  } rows[] = {
      // Columns (1,0,0), (2,0,0), (0,1,0): the norm-2 column first.
      {"free", {0, 0, 0}, {1, 2, 0, 0, 0, 1, 0, 0, 0}, 1, {1, 2, 0}},
      // Equal norms: the later column is the pivot.
      {"ties", {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, {2, 0, 1}},
      // A zero initial column moves to the end and is counted there.
      {"zero initial", {1, 0, 0}, {0, 1, 0, 0, 0, 1, 0, 1, 1}, 1, {1, 2, 0}},
  };
  // jpvt goes in as codes, 0 for a free column and 1 for an initial one, and comes back as the
  // original column index at each position. In the first row, column 1 leads and leaves nothing of
  // column 0, which ends last and is the one counted.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    double qraux[3], work[3];
    EXPECT_EQ(zqrdec(3, 3, 0, 3, 0, r.jpvt, 1e-8, r.x, nullptr, qraux, work), r.result);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.jpvt[k], r.order[k]) << k;
  }
  // A code of 2 is refused with -1.
  int jpvt[] = {2, 0, 0};
  double x[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, qraux[3], work[3];
  EXPECT_EQ(zqrdec(3, 3, 0, 3, 0, jpvt, 1e-8, x, nullptr, qraux, work), -1);
}

TEST_F(ZqrdecTest, LeastSquaresAgreesWithReference) {
  for (const auto& c : qor::test::load_linalg_cases()) {
    if (c.kind != "ls" && c.kind != "lsdef") continue;
    SCOPED_TRACE(c.kind + " p=" + std::to_string(c.n));
    const int p = c.n, n = p + 5 + p / 2;
    auto x = qor::test::linalg_G(5, n, p);
    if (c.kind == "lsdef")
      for (int i = 0; i < n; ++i) x[static_cast<size_t>(i) * p + p - 1] = x[static_cast<size_t>(i) * p] + x[static_cast<size_t>(i) * p + 1];
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) y[i] = (3 * i) % 11 - 5;
    std::vector<int> jpvt(p, 0);
    std::vector<double> qraux(p), work(p);
    const int deficient = zqrdec(n, p, 1, p, 1, jpvt.data(), 1e-6, x.data(), y.data(), qraux.data(), work.data());
    const int rank = p - deficient;
    EXPECT_EQ(rank, static_cast<int>(c["rank"][0]));
    double rss = 0.0;
    // y now holds Q'y, and Q keeps lengths, so the residual sum of squares lies beyond the first
    // rank entries. With p = 4 and one dependent column, n is 11, rank is 3 and entries 3 to 10
    // are summed.
    for (int i = rank; i < n; ++i) rss += y[i] * y[i];
    EXPECT_TRUE(Close(rss, c["rss"][0], 1e-9));
    if (c.kind == "ls") {
      std::vector<double> coef(p);
      EXPECT_EQ(zqrsol(1, p, 1, p, 1, 0, jpvt.data(), x.data(), y.data(), coef.data(), qraux.data(), work.data()), 0);
      for (int j = 0; j < p; ++j) EXPECT_TRUE(Close(coef[j], c["coef"][j], 1e-9, 1e-12));
      // X'X = R'R, so its log determinant is twice the sum of log |r_jj|. qraux holds that
      // diagonal, whose entries may be negative.
      double logdet = 0.0;
      for (int j = 0; j < p; ++j) logdet += 2.0 * std::log(std::fabs(qraux[j]));
      EXPECT_TRUE(Close(logdet, c["absdet_xtx"][0], 1e-12));
    }
  }
}

TEST_F(ZqrdecTest, TriangularJobs) {
  const double r[] = {2, 1, 4};  // packed [[2,1],[0,4]]
  struct Row {
    int job;
    double b[2];
    double want[2];
  } rows[] = {{7, {3, 4}, {1, 1}}, {17, {1, 1}, {3, 4}}, {18, {1, 1}, {2, 5}}, {8, {2, 5}, {1, 1}}};
  // Jobs 7 and 8 solve with R and its transpose; 17 and 18 multiply by them. From (1, 1), 17 gives
  // (2 + 1, 4) = (3, 4) and 18 gives (2, 1 + 4) = (2, 5), which 7 and 8 take back.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.job);
    double x[2];
    EXPECT_EQ(zqrsol(row.job, 2, 1, 0, 0, 0, nullptr, r, row.b, x, nullptr, nullptr), 0);
    EXPECT_EQ(x[0], row.want[0]);
    EXPECT_EQ(x[1], row.want[1]);
    // In place: X the same array as B.
    double inplace[2] = {row.b[0], row.b[1]};
    zqrsol(row.job, 2, 1, 0, 0, 0, nullptr, r, inplace, inplace, nullptr, nullptr);
    EXPECT_EQ(inplace[0], row.want[0]);
    EXPECT_EQ(inplace[1], row.want[1]);
  }
  double x[2];
  EXPECT_EQ(zqrsol(9, 2, 1, 0, 0, 0, nullptr, r, x, x, nullptr, nullptr), -1);
  // A zero diagonal element in row 0 of a packed factor: its component is 0.
  const double z[] = {0, 1, 4};
  const double b[] = {3, 4};
  EXPECT_EQ(zqrsol(5, 2, 1, 0, 1, 0, nullptr, z, b, x, nullptr, nullptr), 1);
  EXPECT_EQ(x[0], 0.0);
}

TEST_F(ZqrdecTest, HouseholderReflection) {
  double x[] = {3, 4};
  double u[3], h[2];
  // x has length 5 and its image takes the sign opposite to x[0], so nothing cancels: (3 + 5, 4) =
  // (8, 4) is scaled to u = (2, 1). Then h = u'u / 2 = 2.5, and (3, 4) - (10 / 2.5) u = (-5, 0).
  EXPECT_EQ(zhh1(x, u, h, 0, 1, 2), 0);
  EXPECT_EQ(u[0], 2.0);
  EXPECT_EQ(u[1], 1.0);
  EXPECT_EQ(h[0], 2.5);
  EXPECT_EQ(x[0], -5.0);
  EXPECT_EQ(x[1], 0.0);
  // Applying it to the original vector gives the same image.
  double y[] = {3, 4};
  EXPECT_EQ(zhh2(y, u, 0, h[0], 1, 2), 0);
  EXPECT_TRUE(Close(y[0], -5.0, 1e-15));
  EXPECT_NEAR(y[1], 0.0, 1e-15);
  double zero[] = {0, 0};
  // A zero vector has no direction to reflect, so zhh1 returns 1 with h = 0, and zhh2 returns 1
  // for that h.
  EXPECT_EQ(zhh1(zero, u, h, 0, 1, 2), 1);
  EXPECT_EQ(h[0], 0.0);
  EXPECT_EQ(zhh2(y, u, 0, 0.0, 1, 2), 1);
}

}  // namespace
