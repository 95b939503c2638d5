// LSMEANS COV and CORR of REMLA through qor: the covariance matrix of an
// effect's LS-means (L C L', C the covariance of the fixed effects, the
// Kenward-Roger adjusted one under DDFM=KR) and its correlations as the
// Cov<j> and Corr<j> columns, against the covariance of the LS-means that R
// gives on the same REML fit (tests/reference/remla_lsmcov.R, the unbalanced oats data
// of remla_lsmopt.R); surplus columns of effects with fewer levels and the
// cells of a mean that is not estimable are missing.
#include <cmath>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_lsmopt_ref.inc"
#include "tests/remla/data/remla_lsmcov_ref.inc"

using qor::test::QorRun;

class rmllsmcov_e2e : public QorRun {
 protected:
  int RunOats(const std::string& model, const std::string& ddfm, const std::string& more) {
    return Run(std::string("data oats;\n  input block variety nitro x y;\n  datalines;\n") + kOptRows +
               ";\nrun;\ndata mg;\n  input block variety nitro x;\n  datalines;\n" + kMgRows +
               ";\nrun;\nproc remla data=oats;\n  class block variety nitro;\n  model y = " + model + " / ddfm=" +
               ddfm + ";\n  random int variety / subject=block;\n" + more + "run;\n");
  }
  static std::string Col(const char* kind, size_t j) { return kind + std::to_string(j + 1); }
  // Rows first .. first + N - 1 of t hold the N x N matrix ref in Cov1..CovN
  // (to 1e-6 of the diagonal, as REML fits agree to about that) and its
  // correlations in Corr1..CorrN (when the table has them); columns past N
  // up to `columns` are missing.
  template <size_t N>
  static void ExpectMatrix(const nlohmann::json& t, size_t first, const double (&ref)[N][N], size_t columns) {
    const bool corr = Column(t, "Corr1") >= 0;
    for (size_t i = 0; i < N; ++i) {
      SCOPED_TRACE("row " + std::to_string(first + i));
      for (size_t j = 0; j < N; ++j) {
        const double scale = std::sqrt(ref[i][i] * ref[j][j]);
        EXPECT_NEAR(Num(t, first + i, Col("Cov", j)), ref[i][j], 1e-6 * scale) << j;
        if (corr) {
          EXPECT_NEAR(Num(t, first + i, Col("Corr", j)), ref[i][j] / scale, 1e-6) << j;
        }
      }
      // The diagonal is the squared standard error of the row's mean.
      const double se = Num(t, first + i, "StdErr");
      EXPECT_NEAR(Num(t, first + i, Col("Cov", i)), se * se, 1e-10 * se * se);
      for (size_t j = N; j < columns; ++j) {
        EXPECT_TRUE(std::isnan(Num(t, first + i, Col("Cov", j)))) << j;
        if (corr) {
          EXPECT_TRUE(std::isnan(Num(t, first + i, Col("Corr", j)))) << j;
        }
      }
    }
  }
  static void ExpectMissingCells(const nlohmann::json& t, size_t row, size_t columns) {
    for (size_t j = 0; j < columns; ++j) {
      EXPECT_TRUE(std::isnan(Num(t, row, Col("Cov", j)))) << "row " << row << " column " << j;
      EXPECT_TRUE(std::isnan(Num(t, row, Col("Corr", j)))) << "row " << row << " column " << j;
    }
  }
};

// Variety (3 levels) and nitro (4) in one statement: four Cov and Corr
// columns, the variety rows' fourth missing; a statement without COV and
// CORR shares the columns with every cell missing.
TEST_F(rmllsmcov_e2e, CovarianceAndCorrelationAgreeWithR) {
  ASSERT_EQ(RunOats("variety nitro x", "satterthwaite", "  lsmeans variety nitro / cov corr;\n  lsmeans variety;\n"), 0)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 10u);
  EXPECT_GE(Column(*t, "Cov4"), 0);
  EXPECT_EQ(Column(*t, "Cov5"), -1);
  EXPECT_EQ(Column(*t, "Corr5"), -1);
  // After the t test's columns, Cov before Corr.
  EXPECT_LT(Column(*t, "Probt"), Column(*t, "Cov1"));
  EXPECT_LT(Column(*t, "Cov4"), Column(*t, "Corr1"));
  // Headed by the catalogue's texts with the column number.
  EXPECT_EQ((*t)["columns"][static_cast<size_t>(Column(*t, "Cov3"))]["label"], "Cov3");
  EXPECT_EQ((*t)["columns"][static_cast<size_t>(Column(*t, "Corr2"))]["label"], "Corr2");
  ExpectMatrix(*t, 0, kCovVariety, 4);
  ExpectMatrix(*t, 3, kCovNitro, 4);
  for (size_t i = 7; i < 10; ++i) ExpectMissingCells(*t, i, 4);
}

// DDFM=KR: the matrix is formed with the adjusted covariance that the
// standard errors use (R forms it with the observed information, as REMLA
// does; it differs from the unadjusted one by far more than the tolerance);
// COV alone brings no Corr columns.
TEST_F(rmllsmcov_e2e, KenwardRogerUsesTheAdjustedCovariance) {
  ASSERT_EQ(RunOats("variety nitro x", "kr", "  lsmeans variety / cov;\n"), 0) << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 3u);
  EXPECT_EQ(Column(*t, "Corr1"), -1);
  EXPECT_EQ(Column(*t, "Cov4"), -1);
  ExpectMatrix(*t, 0, kKrCovVariety, 3);
}

// BYLEVEL with the margins of mg, which has no variety 3: that mean is not
// estimable, so its row and its column are missing; the others agree with
// R.
TEST_F(rmllsmcov_e2e, NonEstimableMeanHasMissingCells) {
  ASSERT_EQ(RunOats("variety nitro variety*nitro x", "satterthwaite", "  lsmeans variety / bylevel om=mg cov corr;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 3u);
  ExpectMatrix(*t, 0, kByMgCovVariety, 3);
  EXPECT_TRUE(std::isnan(Num(*t, 2, "Estimate")));
  ExpectMissingCells(*t, 2, 3);
}

}  // namespace
