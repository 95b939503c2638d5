// The linear-fit object: X'X, coefficients, SSE, SST and a hypothesis test
// against R's lm on the same design (tests/reference/classlib.R), the cache,
// aliasing of dependent columns, in-place sweeping and the Cholesky factor.
#include "classlib/zlevfit.h"

#include <cmath>
#include <vector>

#include "classlib/zlevcon.h"
#include "numeric/zchol.h"
#include "tests/classlib/levfixture.h"

namespace {

#include "tests/classlib/data/classlib_ref.inc"

class Zlevfit : public qor::test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    CommitFixture();
    Bind("f", TwoWay(), 5);
    ASSERT_EQ(zlevrgi(&reg_), 0);
    ASSERT_EQ(model_.n_columns, 11);
  }
  double* Req(int request, intptr_t a = 0, intptr_t b = 0, intptr_t c = 0) {
    return static_cast<double*>(zlevfit(&reg_, request, a, b, c));
  }
};

TEST_F(Zlevfit, CrossProductsCoefficientsAndSumsOfSquaresMatchLm) {
  const double* xpx = Req(0);
  for (size_t i = 0; i < std::size(kFitXpX); ++i) EXPECT_NEAR(xpx[i], kFitXpX[i], 1e-10) << i;
  EXPECT_EQ(reg_.obs_count, 14);
  const double* beta = Req(2, -1);
  for (int j = 0; j < 11; ++j) EXPECT_NEAR(beta[j], kFitBeta[j], 1e-10) << j;
  EXPECT_NEAR(*Req(6, 0), kFitSSE[0], 1e-10);
  EXPECT_NEAR(*Req(7, 0), kFitSST[0], 1e-10);
  EXPECT_NEAR(*Req(8, 0), kFitSST[0] - kFitSSE[0], 1e-10);
}

TEST_F(Zlevfit, RepeatedRequestsComeFromTheCache) {
  double* xpx = Req(0);
  const int reads = reg_.obs_count;
  reg_.obs_count = -1;  // a new data pass would reset it
  EXPECT_EQ(Req(0), xpx);
  double* swept = Req(1);
  EXPECT_EQ(Req(1), swept);
  EXPECT_NE(swept, xpx);
  EXPECT_EQ(Req(2, 0), Req(2, -1));
  EXPECT_EQ(Req(6, 0), Req(6, -1));
  EXPECT_EQ(reg_.obs_count, -1);
  EXPECT_EQ(reads, 14);
  EXPECT_EQ(Req(11), nullptr);
  EXPECT_EQ(Req(13), nullptr);
  EXPECT_EQ(Req(3), nullptr);
  EXPECT_NE(Req(0), nullptr);  // computed again
  EXPECT_EQ(reg_.obs_count, 14);
}

TEST_F(Zlevfit, SecondResponseOfSse) {
  // A registry with the responses y and X (tests/reference/classlib.R: kFitSSE2).
  LevVar resp[2] = {resp_, model_.cont_vars[0]};
  LevModel model = model_;
  LevRegistry reg{};
  LevDataSource source{};
  source.ds = ds_;
  source.pool = pool_;
  reg.source = &source;
  reg.model = &model;
  reg.n_resp = 2;
  reg.resp = resp;
  ASSERT_EQ(zlevrgi(&reg), 0);
  const double* first = static_cast<double*>(zlevfit(&reg, 6, 1, 0, 0));
  EXPECT_NEAR(*first, kFitSSE2[2], 1e-10);
  EXPECT_EQ(static_cast<double*>(zlevfit(&reg, 6, 1, 0, 0)), first);
  const double* all = static_cast<double*>(zlevfit(&reg, 6, -1, 0, 0));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(all[i], kFitSSE2[i], 1e-10) << i;
}

TEST_F(Zlevfit, StoredResultIsServed) {
  std::vector<double> mine(78, 1.0);
  EXPECT_EQ(Req(10, 0, reinterpret_cast<intptr_t>(mine.data())), mine.data());
  EXPECT_EQ(Req(0), mine.data());
  Req(10, 0, reinterpret_cast<intptr_t>(mine.data()));  // the same result again is kept
  EXPECT_EQ(Req(0), mine.data());
}

TEST_F(Zlevfit, TestOfEstimableRowsMatchesLm) {
  std::vector<double> rows(22, 0.0);
  const int l0[] = {4, 5, 6, 7}, l1[] = {4, 5, 8, 9};
  const double v[] = {1, -1, 1, -1};
  for (int k = 0; k < 4; ++k) {
    rows[l0[k]] = v[k];
    rows[11 + l1[k]] = v[k];
  }
  LevLMatrix l{&model_, 2, rows.data()};
  auto* t = static_cast<LevTestResult*>(zlevfit(&reg_, 9, reinterpret_cast<intptr_t>(&l), 0,
                                                reinterpret_cast<intptr_t>("veds")));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->df, 2);
  EXPECT_EQ(t->count, 2);
  EXPECT_NEAR(t->estimates[0], kFitTestEst[0], 1e-10);
  EXPECT_NEAR(t->estimates[1], kFitTestEst[1], 1e-10);
  EXPECT_NEAR(t->ss[0], kFitTestSS[0], 1e-9);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(t->covariance[i], kFitTestCov[i], 1e-12) << i;
  // Not cached: each test is a new record.
  EXPECT_NE(zlevfit(&reg_, 9, reinterpret_cast<intptr_t>(&l), 0, reinterpret_cast<intptr_t>("d")), t);
}

TEST_F(Zlevfit, DependentRowsOfLCountOnce) {
  // The second row repeats the first: one degree of freedom, the same SS as the row alone.
  std::vector<double> rows(22, 0.0);
  for (int r = 0; r < 2; ++r) {
    rows[11 * r + 4] = 1;
    rows[11 * r + 5] = -1;
    rows[11 * r + 6] = 1;
    rows[11 * r + 7] = -1;
  }
  LevLMatrix two{&model_, 2, rows.data()}, one{&model_, 1, rows.data()};
  auto* t2 = static_cast<LevTestResult*>(zlevfit(&reg_, 9, reinterpret_cast<intptr_t>(&two), 0,
                                                 reinterpret_cast<intptr_t>("ds")));
  auto* t1 = static_cast<LevTestResult*>(zlevfit(&reg_, 9, reinterpret_cast<intptr_t>(&one), 0,
                                                 reinterpret_cast<intptr_t>("ds")));
  EXPECT_EQ(t2->df, 1);
  EXPECT_NEAR(t2->ss[0], t1->ss[0], 1e-9);
  EXPECT_NEAR(t1->ss[0], kFitTestEst[0] * kFitTestEst[0] / (1.0 / 2 + 1.0 / 3), 1e-9);
}

TEST_F(Zlevfit, AliasRecordShowsDependentColumns) {
  auto* rec = static_cast<LevSweepRecord*>(zlevfit(&reg_, 12, 0, 0, 0));
  ASSERT_NE(rec, nullptr);
  const int s = 11;
  // a3 = Intercept - a1 - a2; B2 = Intercept - B1.
  const std::vector<int16_t> swept(rec->swept, rec->swept + 11);
  EXPECT_EQ(swept, (std::vector<int16_t>{1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_NEAR(rec->alias[0 * s + 3], 1.0, 1e-12);
  EXPECT_NEAR(rec->alias[1 * s + 3], -1.0, 1e-12);
  EXPECT_NEAR(rec->alias[2 * s + 3], -1.0, 1e-12);
  EXPECT_NEAR(rec->alias[0 * s + 5], 1.0, 1e-12);
  EXPECT_NEAR(rec->alias[4 * s + 5], -1.0, 1e-12);
  EXPECT_EQ(rec->alias[0 * s + 0], 1.0);
  EXPECT_EQ(zlevfit(&reg_, 12, 0, 0, 0), rec);
}

TEST_F(Zlevfit, SweepInPlaceKeepsRequestZeroUnswept) {
  reg_.fit.options = 1;
  const std::vector<double> xpx(Req(0), Req(0) + 78);
  double* swept = Req(1);
  const double* again = Req(0);
  EXPECT_NE(again, swept);
  for (int i = 0; i < 78; ++i) EXPECT_EQ(again[i], xpx[i]) << i;
  EXPECT_NEAR(*Req(6, 0), kFitSSE[0], 1e-10);
}

TEST_F(Zlevfit, CholeskyFactorReproducesCrossProducts) {
  const double* r = Req(4);
  const double* xpx = Req(0);
  // L L' over the columns whose pivot was kept equals X'X there.
  const int n = 12;
  std::vector<int> kept;
  for (int j = 0; j < n; ++j)
    if (r[zisub(j, j)] != 0.0) kept.push_back(j);
  EXPECT_EQ(kept.size(), 5u + 1u);  // rank 5 (five cells) and the response
  for (int i : kept)
    for (int j : kept) {
      if (j > i) continue;
      double s = 0;
      for (int k = 0; k <= j; ++k) s += r[zisub(i, k)] * r[zisub(j, k)];
      EXPECT_NEAR(s, xpx[zisub(i, j)], 1e-9) << i << "," << j;
    }
  // Request 5 inverts the leading block: L(a) L(a)^-1 = I on kept columns < p.
  const double* inv = Req(5);
  EXPECT_NEAR(inv[zisub(0, 0)] * r[zisub(0, 0)], 1.0, 1e-12);
}

}  // namespace
