// Packed symmetric kernels, full matrix products and the Householder Q
// former against R (B A B, A + s x x', crossprod, products with transposes,
// chol2inv, qr.Q(complete = TRUE); tests/reference/numx.R) and against
// closed forms on an ill-conditioned Hilbert matrix.
#include "numeric/zpacksym.h"

#include <cmath>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "numeric/zchol.h"
#include "numeric/zqrdec.h"
#include "numeric/zqrform.h"
#include "tests/lib/compare.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::Close;
using Vec = std::vector<double>;

class PackedKernels : public qor::test::HostTest {};

// Packed lower triangle of a full n x n matrix given by rows.
Vec pack(const Vec& full, int n) {
  Vec p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(full[i * n + j]);
  return p;
}

void expect_close(const Vec& got, const Vec& want, double rel, double abs = 0.0) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Close(got[i], want[i], rel, abs)) << "element " << i;
}

// The symmetric A, B and vector x of the R script.
const Vec kA = {4, 1, -2, 1, 3, 0.5, -2, 0.5, 5};
const Vec kB = {2, -1, 0, -1, 2, -1, 0, -1, 2};

TEST_F(PackedKernels, OuterAddsAScaledRankOneTerm) {
  Vec a = pack(kA, 3);
  const double x[3] = {1, -2, 0.5};
  const double s = 2.5;
  outer(a.data(), x, 3, &s);
  expect_close(a, {6.5, -4, 13, -0.75, -2, 5.625}, 1e-15);
  Vec b = pack(kA, 3);
  outer(b.data(), x, 3, nullptr);  // scale 1
  expect_close(b, {5, -1, 7, -1.5, -0.5, 5.25}, 1e-15);
  const Vec before = b;
  outer(b.data(), x, 0, &s);
  EXPECT_EQ(b, before);
}

TEST_F(PackedKernels, InterchangeIsASymmetricPermutation) {
  const int n = 4;
  Vec full(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) full[i * n + j] = 10.0 * std::min(i, j) + std::max(i, j) + 1.0;
  const Vec a0 = pack(full, n);
  Vec a = a0;
  xchg(a.data(), 1, 3, n);
  // P A P' with P swapping 1 and 3.
  const int perm[4] = {0, 3, 2, 1};
  Vec permuted(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) permuted[i * n + j] = full[perm[i] * n + perm[j]];
  EXPECT_EQ(a, pack(permuted, n));
  xchg(a.data(), 3, 1, n);
  EXPECT_EQ(a, a0);
  xchg(a.data(), 2, 2, n);
  EXPECT_EQ(a, a0);
}

TEST_F(PackedKernels, SqformMatchesRAndClosedForms) {
  const Vec a = pack(kA, 3), b = pack(kB, 3);
  Vec c(6), work(3);
  sqform(a.data(), b.data(), c.data(), 3, work.data());
  expect_close(c, {15, -4.5, 11, -8, -8.5, 21}, 1e-15);
  const Vec identity = {1, 0, 1, 0, 0, 1};
  sqform(a.data(), identity.data(), c.data(), 3, work.data());
  EXPECT_EQ(c, a);
  sqform(identity.data(), b.data(), c.data(), 3, work.data());
  expect_close(c, {5, -4, 6, 1, -4, 5}, 1e-15);  // B squared

  // Ill-conditioned: H Hinv H = H for the 5 x 5 Hilbert matrix, whose
  // inverse has exact integer entries.
  const int n = 5;
  Vec h(n * n), hinv(n * n);
  auto binom = [](int m, int k) {
    double r = 1;
    for (int i = 1; i <= k; ++i) r = r * (m - k + i) / i;
    return r;
  };
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      h[(i - 1) * n + j - 1] = 1.0 / (i + j - 1);
      const double s = ((i + j) % 2 == 0) ? 1.0 : -1.0;
      hinv[(i - 1) * n + j - 1] = s * (i + j - 1) * binom(n + i - 1, n - j) * binom(n + j - 1, n - i) *
                                  binom(i + j - 2, i - 1) * binom(i + j - 2, i - 1);
    }
  Vec out(n * (n + 1) / 2), w(n);
  sqform(pack(hinv, n).data(), pack(h, n).data(), out.data(), n, w.data());
  expect_close(out, pack(h, n), 1e-9);  // condition number 4.8e5
}

TEST_F(PackedKernels, ProductsWithTranspositionMatchR) {
  const double m[6] = {1, 2, 3, 4, 5, 6};       // 2 x 3
  const double nn[6] = {1, 0, -1, 2, 0.5, 3};   // 3 x 2
  Vec c(9, -1.0);
  zmmultr(c.data(), 0, m, 2, 3, 0, nn, 3, 2, 0);
  expect_close(Vec(c.begin(), c.begin() + 4), {0.5, 13, 2, 28}, 1e-15);
  zmmultr(c.data(), 0, m, 2, 3, 1, m, 2, 3, 0);  // crossprod(M)
  expect_close(c, {17, 22, 27, 22, 29, 36, 27, 36, 45}, 1e-15);
  zmmultr(c.data(), 0, m, 2, 3, 1, nn, 3, 2, 1);  // M' N'
  expect_close(c, {1, 7, 12.5, 2, 8, 16, 3, 9, 19.5}, 1e-15);
  // Accumulation: C = M' N' + C.
  zmmultr(c.data(), 1, m, 2, 3, 1, nn, 3, 2, 1);
  expect_close(c, {2, 14, 25, 4, 16, 32, 6, 18, 39}, 1e-15);
}

TEST_F(PackedKernels, ScalarCasesAndNonconformableProducts) {
  const double s[1] = {-2.0};
  const double m[6] = {1, 2, 3, 4, 5, 6};
  Vec c(6, 1.0);
  zmmultr(c.data(), 0, s, 1, 1, 0, m, 2, 3, 0);  // 1 x 1 times 2 x 3
  expect_close(c, {-2, -4, -6, -8, -10, -12}, 0.0);
  zmmultr(c.data(), 1, m, 2, 3, 1, s, 1, 1, 0);  // (3 x 2) M' times 1 x 1, accumulated
  expect_close(c, {-4, -12, -10, -18, -16, -24}, 0.0);
  // A 1 x 1 op(A) against an op(B) with one row is an ordinary product.
  const double row[3] = {1, 2, 3};
  zmmultr(c.data(), 0, s, 1, 1, 0, row, 1, 3, 0);
  expect_close(Vec(c.begin(), c.begin() + 3), {-2, -4, -6}, 0.0);
  zsmultr(c.data(), 0, 0.5, m, 3, 2, 1);  // 0.5 M', M stored 2 x 3
  expect_close(c, {0.5, 2, 1, 2.5, 1.5, 3}, 0.0);

  qor::host::set_log_stream(nullptr);
  qor::host::StepReport report;
  Vec before(6, 3.0), out = before;
  qor::host::run_step(report, [&]() -> int {
    zmmultr(out.data(), 0, m, 2, 3, 0, m, 2, 3, 0);
    return 0;
  });
  qor::host::set_log_stream(stderr);
  EXPECT_EQ(out, before);
  ASSERT_FALSE(report.log.empty());
  EXPECT_NE(report.log.back().text.find("zmmultr: nonconformable matrices"), std::string::npos);
}

TEST_F(PackedKernels, CholeskyInverseThroughTransposedProductMatchesChol2inv) {
  // chol2inv(chol(A)) = Linv' Linv with A = L L'.
  Vec l = pack(kA, 3), work(3);
  for (int i = 0; i < 3; ++i) ASSERT_GT(zchol(i, l.data(), 1e-12), 0.0);
  ASSERT_EQ(zinvlo(l.data(), 3, work.data(), 1e-12), 0);
  Vec linv(9, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) linv[i * 3 + j] = l[i * (i + 1) / 2 + j];
  Vec inv(9);
  zmmultr(inv.data(), 0, linv.data(), 3, 3, 1, linv.data(), 3, 3, 0);
  expect_close(pack(inv, 3),
               {0.36874999999999997, -0.14999999999999999, 0.40000000000000002, 0.16249999999999998,
                -0.099999999999999978, 0.27499999999999991},
               1e-14);
}

class QForm : public qor::test::HostTest {};

TEST_F(QForm, SingleReflection) {
  // u = (1, 1, 0): u'u = 2 u[0], the shape a Householder step leaves.
  double a[9] = {1, 9, 9, 1, 9, 9, 0, 9, 9};
  double work[3];
  EXPECT_EQ(zqrform(2, 3, 1, 0, 3, 0, a, nullptr, work), 0);
  const double q[9] = {0, -1, 0, -1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(a[i], q[i]) << i;
}

TEST_F(QForm, CompleteBasisOfAnIllConditionedMatrixMatchesR) {
  // 5 x 3 Hilbert-like matrix, stored with row stride 6.
  const int n = 5, p = 3, lda = 6;
  Vec x(n * lda, 0.0), h(n * p);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) x[i * lda + j] = h[i * p + j] = 1.0 / (i + j + 1);
  Vec qraux(p), work(n);
  ASSERT_EQ(zqrdec(n, p, 0, lda, 0, nullptr, 0.0, x.data(), nullptr, qraux.data(), nullptr), 0);
  Vec r(p * p, 0.0);  // R: strict upper triangle above the diagonal, diagonal in qraux
  for (int i = 0; i < p; ++i) {
    r[i * p + i] = qraux[i];
    for (int j = i + 1; j < p; ++j) r[i * p + j] = x[i * lda + j];
  }
  ASSERT_EQ(zqrform(2, n, p, 0, lda, 0, x.data(), nullptr, work.data()), 0);
  const double q_r[5][5] = {
      {-0.82658429807369149, 0.53335462574103254, -0.17530535385919827, -0.0080550518643745447,
       -0.038657346344893158},
      {-0.4132921490368458, -0.37405354053338269, 0.71726239814139658, 0.13628712914631874,
       0.39526449246100265},
      {-0.27552809935789718, -0.46294597815688815, 0.057664733696226864, -0.53885035673490633,
       -0.64504291276394476},
      {-0.2066460745184229, -0.44331911162825088, -0.35262560603345539, 0.75549863889481539,
       -0.25620802826782119},
      {-0.16531685961473833, -0.40591375757491238, -0.5719551080093922, -0.34673193427093285,
       0.60045705717997699},
  };
  // Columns agree up to sign; the basis and complement columns are each
  // determined (the complement here is 2-dimensional, so compare its
  // projector rather than its columns).
  for (int j = 0; j < p; ++j) {
    const double sign = (x[j] * q_r[0][j] > 0) ? 1.0 : -1.0;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(Close(x[i * lda + j], sign * q_r[i][j], 1e-12, 1e-14)) << i << "," << j;
  }
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      double ours = 0.0, theirs = 0.0;
      for (int j = p; j < n; ++j) {
        ours += x[i * lda + j] * x[k * lda + j];
        theirs += q_r[i][j] * q_r[k][j];
      }
      EXPECT_TRUE(Close(ours, theirs, 1e-12, 1e-14)) << i << "," << k;
    }
  // Q'Q = I and the first p columns times R give the matrix back.
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += x[i * lda + j] * x[i * lda + k];
      EXPECT_NEAR(s, j == k ? 1.0 : 0.0, 1e-15) << j << "," << k;
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int k = 0; k <= j; ++k) s += x[i * lda + k] * r[k * p + j];
      EXPECT_TRUE(Close(s, h[i * p + j], 1e-14)) << i << "," << j;
    }
}

TEST_F(QForm, WideMatricesSkippedColumnsAndShortStrides) {
  // p >= n: k = n and Q is still n x n (orthogonal).
  double wide[2 * 3] = {3, 1, 2, 4, 5, 6};
  double qraux[3], work[2];
  ASSERT_EQ(zqrdec(2, 3, 0, 3, 0, nullptr, 0.0, wide, nullptr, qraux, nullptr), 0);
  EXPECT_EQ(zqrform(2, 2, 3, 0, 3, 0, wide, nullptr, work), 0);
  EXPECT_NEAR(wide[0] * wide[0] + wide[3] * wide[3], 1.0, 1e-15);
  EXPECT_NEAR(wide[0] * wide[1] + wide[3] * wide[4], 0.0, 1e-15);
  EXPECT_NEAR(std::fabs(wide[0]), 0.6, 1e-15);  // first column spans (3, 4)

  // A zero leading element is no reflection, and is counted.
  double a[9] = {0, 7, 7, 5, 7, 7, 5, 7, 7};
  double w3[3];
  EXPECT_EQ(zqrform(2, 3, 1, 0, 3, 0, a, nullptr, w3), 1);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], identity[i]) << i;

  double b[6] = {1, 2, 3, 4, 5, 6};
  const double copy[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(zqrform(2, 3, 1, 0, 2, 0, b, nullptr, w3), -1);  // lda = n - 1
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], copy[i]);
}

// zerosym clears row and column i of a packed matrix and nothing else.
TEST(zerosym, RowAndColumn) {
  double a[10];
  for (int k = 0; k < 10; ++k) a[k] = k + 1;  // order 4: (0,0)=1, (1,0)=2, (1,1)=3, ...
  zerosym(a, 1, 4);
  const double expected[10] = {1, 0, 0, 4, 0, 6, 7, 0, 9, 10};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(a[k], expected[k]) << k;
}

}  // namespace
