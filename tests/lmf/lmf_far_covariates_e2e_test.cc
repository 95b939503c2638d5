// LMF with covariates in the units users have: a coordinate near 1e6 and a
// date near 2e4 beside a CLASS variable, crossed with it (separate slopes),
// nested in it, and in a model without an intercept. The sums of squares of
// Types I to III, the error and the LS-means equal those of the covariate
// near 0, but for the tests of g that compare the levels at x = 0 (beside
// g*x or x(g), and without an intercept), which equal R's at that origin.
// (The centring of the columns within their levels reached neither Type II,
// nor a level column the fit aliases, nor a model without an intercept:
// Type II of g had 0 df, the nested slopes' sums of squares lost six digits,
// and without an intercept x was aliased and the LS-means were wrong.)
// Expected values: tests/reference/lmf_far_covariates.R (lm, anova, drop1,
// emmeans).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/lmf/lmf_compare.h"
#include "tests/lmf/lmf_absorb_crossed_ref.h"
#include "tests/lmf/lmf_absorb_far_ref.h"
#include "tests/lmf/lmf_far_covariates_ref.h"
#include "tests/lmf/lmf_far_type3_ref.h"
#include "tests/lmf/lmf_noint_leading_ref.h"

namespace {

using qor::test::expect_rel;
using qor::test::QorRun;
using namespace lmf_far_covariates_ref;

class lmf_far_covariates_e2e : public QorRun {
 protected:
  // The ModelANOVA table of SS type k.
  const nlohmann::json* TypeTable(int k) const {
    for (int i = 0; const nlohmann::json* t = Table("ModelANOVA", i); ++i)
      if (Num(*t, 0, "HypothesisType") == k) return t;
    return nullptr;
  }
};

// Rows of three effects widened to four, for one table of cases.
template <size_t N>
std::vector<std::array<double, 4>> widen(const double (&a)[3][N]) {
  std::vector<std::array<double, 4>> out(3);
  for (size_t t = 0; t < 3; ++t)
    for (size_t e = 0; e < N; ++e) out[t][e] = a[t][e];
  return out;
}

TEST_F(lmf_far_covariates_e2e, CovariateNearAMillionGivesTheTestsAndLsMeansOfR) {
  struct Case {
    const char* statements;
    std::vector<std::string> sources;
    std::vector<std::vector<int>> df;  // Types I, II, III
    std::vector<std::array<double, 4>> near, far;
    double errorSS;
    const double (*lsm)[3];
    std::vector<bool> atZero;
  };
  const Case cases[] = {
      {"model y = g x g*x dt / ss1 ss2 ss3;",
       {"g", "x", "g*x", "dt"},
       {{2, 1, 2, 1}, {2, 1, 2, 1}, {2, 1, 2, 1}},
       widen(kSlopesNear),
       widen(kSlopesFar),
       kSlopesErrorNear,
       kSlopesLsmNear,
       {true, false, false, false}},
      {"model y = g x(g) / ss1 ss2 ss3;",
       {"g", "x(g)"},
       {{2, 3}, {2, 3}, {2, 3}},
       widen(kNestedNear),
       widen(kNestedFar),
       kNestedErrorNear,
       kNestedLsmNear,
       {true, false}},
      {"model y = g x dt / noint ss1 ss2 ss3;",
       {"g", "x", "dt"},
       {{3, 1, 1}, {3, 1, 1}, {3, 1, 1}},
       widen(kNointNear),
       widen(kNointFar),
       kNointErrorNear,
       kNointLsmNear,
       {true, false, false}},
  };
  for (const Case& c : cases)
    for (const bool far : {false, true}) {
      SCOPED_TRACE(std::string(c.statements) + (far ? " x + 1e6" : " x"));
      const std::string data = std::string("data d;\n  input g x0 dt0 y;\n  x = x0") + (far ? " + 1e6" : "") +
                               ";\n  dt = dt0 + 20000;\n  datalines;\n" + kData + "\n;\nrun;\n";
      ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g;\n  " + c.statements + "\n  lsmeans g / stderr;\nrun;\nquit;\n"),
                0)
          << Log();
      EXPECT_FALSE(Logged(172, 106)) << Log();
      const nlohmann::json* overall = Table("OverallANOVA");
      ASSERT_NE(overall, nullptr);
      expect_rel(Num(*overall, 1, "SS"), c.errorSS, 1e-9);
      for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const nlohmann::json* t = TypeTable(k);
        ASSERT_NE(t, nullptr) << Listing();
        ASSERT_EQ((*t)["rows"].size(), c.sources.size());
        for (size_t e = 0; e < c.sources.size(); ++e) {
          SCOPED_TRACE(c.sources[e]);
          EXPECT_EQ(Text(*t, e, "Source"), c.sources[e]);
          EXPECT_EQ(Num(*t, e, "DF"), c.df[static_cast<size_t>(k - 1)][e]);
          // A test at x = 0 is R's at that origin, which R's own fit near 1e6
          // holds to about 1e-10; the others do not depend on the origin.
          const bool moves = k > 1 && c.atZero[e];
          const double want = moves && far ? c.far[static_cast<size_t>(k - 1)][e] : c.near[static_cast<size_t>(k - 1)][e];
          expect_rel(Num(*t, e, "SS"), want, moves && far ? 1e-8 : 1e-9);
        }
      }
      const nlohmann::json* lsm = Table("LSMeans");
      ASSERT_NE(lsm, nullptr);
      for (size_t l = 0; l < 3; ++l) {
        expect_rel(Num(*lsm, l, "LSMean"), c.lsm[0][l], 1e-10);
        expect_rel(Num(*lsm, l, "StdErr"), c.lsm[1][l], 1e-9);
      }
    }
}

// Without an intercept, a covariate before the levels of g (y = x g):
// centred against the levels' columns, which add up to 1, though they come
// after it. Type I of x is x alone as given, the tests of g compare the
// levels at x = 0, and the estimates of the levels move with the shift;
// the rest equals the run of x near 0. (x was swept as given: near 1e6 the
// last level was aliased, x had 0 df in Types II and III, the estimates
// and LS-means were wrong.)
TEST_F(lmf_far_covariates_e2e, CovariateBeforeTheLevelsWithoutAnIntercept) {
  namespace ref = lmf_noint_leading_ref;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(ref::kShift[k]);
    char shift[32];
    std::snprintf(shift, sizeof shift, "%.17g", ref::kShift[k]);
    const std::string data = std::string("data d;\n  input g x0 dt0 y;\n  x = x0 + ") + shift +
                             ";\n  datalines;\n" + kData + "\n;\nrun;\n";
    ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g;\n  model y = x g / noint ss1 ss2 ss3 solution;\n"
                         "  lsmeans g / stderr;\n  output out=o p=p stdp=sp;\nrun;\nquit;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(172, 106)) << Log();
    const nlohmann::json* overall = Table("OverallANOVA");
    ASSERT_NE(overall, nullptr);
    expect_rel(Num(*overall, 1, "SS"), ref::kError[k], 1e-9);
    for (int type = 1; type <= 3; ++type) {
      SCOPED_TRACE(type);
      const nlohmann::json* t = TypeTable(type);
      ASSERT_NE(t, nullptr) << Listing();
      ASSERT_EQ((*t)["rows"].size(), 2u);
      for (size_t e = 0; e < 2; ++e) {
        EXPECT_EQ(Text(*t, e, "Source"), e == 0 ? "x" : "g");
        EXPECT_EQ(Num(*t, e, "DF"), e == 0 ? 1 : 3);
        expect_rel(Num(*t, e, "SS"), ref::kTypes[k][type - 1][e], 1e-9);
      }
    }
    const nlohmann::json* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
      expect_rel(Num(*est, j, "Estimate"), ref::kEstimates[k][0][j], 1e-9);
      expect_rel(Num(*est, j, "StdErr"), ref::kEstimates[k][1][j], 1e-9);
    }
    const nlohmann::json* lsm = Table("LSMeans");
    ASSERT_NE(lsm, nullptr);
    for (size_t l = 0; l < 3; ++l) {
      expect_rel(Num(*lsm, l, "LSMean"), ref::kLsm[k][0][l], 1e-10);
      expect_rel(Num(*lsm, l, "StdErr"), ref::kLsm[k][1][l], 1e-9);
    }
    const auto rows = Csv("o.csv");
    ASSERT_EQ(rows.size(), 25u);
    const auto at = [&](const char* name) {
      return static_cast<size_t>(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
    };
    const size_t p = at("p"), sp = at("sp");
    ASSERT_LT(sp, rows[0].size());
    for (size_t i = 0; i < 24; ++i) {
      expect_rel(std::stod(rows[i + 1][p]), ref::kPred[k][0][i], 1e-9);
      expect_rel(std::stod(rows[i + 1][sp]), ref::kPred[k][1][i], 1e-9);
    }
  }
}

// Slopes within the cells of g and h, the slope effect written with its
// variables in another order than the cells' effect, or nested in the cells
// of h(g): each column is taken about its mean within its cell, matched to
// the cell's column by its levels (written otherwise, the columns were not
// centred and the sums of squares lost their digits at x + 1e6).
TEST_F(lmf_far_covariates_e2e, SlopesWithinCellsInAnyOrderKeepTheirDigits) {
  struct Case {
    const char* model;
    std::vector<std::string> sources;
  };
  const Case cases[] = {{"g*h x*g*h", {"g*h", "x*g*h"}},
                        {"g*h x*h*g", {"g*h", "x*h*g"}},
                        {"g h(g) x(g h)", {"g", "h(g)", "x(g*h)"}}};
  for (const Case& c : cases)
    for (const bool far : {false, true}) {
      SCOPED_TRACE(std::string(c.model) + (far ? " x + 1e6" : " x"));
      const std::string data = std::string("data d;\n  input g x0 dt0 y;\n  h = 1 + (dt0 > 150);\n  x = x0") +
                               (far ? " + 1e6" : "") + ";\n  datalines;\n" + kData + "\n;\nrun;\n";
      ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g h;\n  model y = " + c.model + " / ss1;\nrun;\nquit;\n"), 0)
          << Log();
      const nlohmann::json* overall = Table("OverallANOVA");
      const nlohmann::json* t = TypeTable(1);
      ASSERT_NE(overall, nullptr);
      ASSERT_NE(t, nullptr);
      expect_rel(Num(*overall, 1, "SS"), kCells[2], 1e-9);
      const size_t last = c.sources.size() - 1;
      EXPECT_EQ(Text(*t, last, "Source"), c.sources[last]);
      EXPECT_EQ(Num(*t, last, "DF"), 6);
      expect_rel(Num(*t, last, "SS"), kCells[1], 1e-9);
      double cells = 0;
      for (size_t e = 0; e < last; ++e) cells += Num(*t, e, "SS");
      expect_rel(cells, kCells[0], 1e-9);
    }
}

// The inverse listing of a fit with columns taken about their levels' means
// ends in the error sum of squares of the dependent, as every inverse
// listing does (it read past the rows of the uncentred parametrization:
// a number near 1e-307 stood there).
TEST_F(lmf_far_covariates_e2e, InverseListingEndsInTheErrorSumOfSquares) {
  for (const char* model : {"g x(g) /", "g x dt / noint"}) {
    SCOPED_TRACE(model);
    const std::string data = std::string("data d;\n  input g x dt0 y;\n  dt = dt0 + 20000;\n  datalines;\n") + kData +
                             "\n;\nrun;\n";
    ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g;\n  model y = " + model + " inverse;\nrun;\nquit;\n"), 0)
        << Log();
    const nlohmann::json* inv = Table("InvXPX");
    const nlohmann::json* overall = Table("OverallANOVA");
    ASSERT_NE(inv, nullptr);
    ASSERT_NE(overall, nullptr);
    const size_t last = (*inv)["rows"].size() - 1;
    expect_rel(Num(*inv, last, "y"), Num(*overall, 1, "SS"), 1e-12);
  }
}

// Level 3 of g has one observation, at x = 2: its slope is undetermined,
// so its mean at another value of x (the LS-mean at the mean of x, an
// ESTIMATE at x = 3) is not estimable, and its mean at x = 2 is, wherever x
// lies. (With x near 1e6 the deviation of 1 from the estimable form was
// weighed against coefficients of 1e6 and passed.)
TEST_F(lmf_far_covariates_e2e, LevelWithOneObservationHasNoMeanAwayFromIt) {
  for (const char* shift : {"0", "1e6"}) {
    SCOPED_TRACE(shift);
    const std::string s = shift;
    ASSERT_EQ(Run(std::string("data d;\n  input g x0 y @@;\n  x = x0 + ") + shift +
                  ";\n  datalines;\n1 1.5 10  1 2.5 12  1 3.0 11  2 1.0 14  2 2.0 15  2 4.0 19  3 2.0 20\n;\nrun;\n"
                  "proc lmf data=d;\n  class g;\n  model y = g x(g);\n  lsmeans g;\n"
                  "  estimate 'g3 at 3' intercept 1 g 0 0 1 x(g) 0 0 " + (s == "0" ? "3" : "1000003") + ";\n"
                  "  estimate 'g3 at 2' intercept 1 g 0 0 1 x(g) 0 0 " + (s == "0" ? "2" : "1000002") + ";\nrun;\nquit;\n"),
              4)
        << Log();
    const nlohmann::json* lsm = Table("LSMeans");
    ASSERT_NE(lsm, nullptr);
    EXPECT_FALSE(std::isnan(Num(*lsm, 0, "yLSMean")));
    EXPECT_TRUE(std::isnan(Num(*lsm, 2, "yLSMean"))) << Text(*lsm, 2, "yLSMean");
    // The function at x = 3 is refused (172/43); the one at x = 2 is the
    // level's only observation.
    EXPECT_NE(Log().find("'g3 at 3'"), std::string::npos) << Log();
    const nlohmann::json* est = Table("Estimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), 1u);
    expect_rel(Num(*est, 0, "Estimate"), 20, 1e-9);
  }
}

// The Type III test of g beside g*x at x near 1e8 and 1e9 (the levels
// compared at x = 0), with and without weights, keeps its 2 df and R's sum
// of squares: the coefficients of the aliased slope on the levels' columns
// carried the rounding of the covariate's distance from 0 (about 5e-8 where
// 0 is due), and the Type III rows of g took one for a pivot (1 df).
TEST_F(lmf_far_covariates_e2e, TypeThreeOfLevelsAtZeroFarFromTheData) {
  const double shifts[] = {1e8, 1e9};
  for (int weighted = 0; weighted < 2; ++weighted)
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::to_string(weighted) + " " + std::to_string(shifts[k]));
      const std::string data = std::string("data d;\n  input g x0 dt0 y;\n  dt = dt0 > 150;\n  w = 1 + mod(_n_ - 1, 3);\n  x = x0 + ") +
                               (k == 0 ? "1e8" : "1e9") + ";\n  datalines;\n" + kData + "\n;\nrun;\n";
      ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g dt;\n  model y = dt g x g*x / ss3;\n" +
                    (weighted ? "  weight w;\n" : "") + "run;\nquit;\n"),
                0)
          << Log();
      const nlohmann::json* t = TypeTable(3);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(Text(*t, 1, "Source"), "g");
      EXPECT_EQ(Num(*t, 1, "DF"), 2);
      expect_rel(Num(*t, 1, "SS"), lmf_far_type3_ref::kTypeIIIg[weighted][k], 1e-6);
    }
}

// Under ABSORB, slopes within the levels of g, whose levels stay the same
// within each absorbed group, with x near 1e6: the absorbed crossproducts
// are summed about the first observation's x, as those of a covariate
// alone are (R's Type I and error sums of squares). Summed as they were,
// they lost six digits to the squares of x (Type I of g*x off by 10%).
TEST_F(lmf_far_covariates_e2e, AbsorbedSlopesWithinLevels) {
  namespace ref = lmf_absorb_far_ref;
  ASSERT_EQ(Run(std::string("data d;\n  input id g x0 y;\n  x = x0 + 1e6;\n  datalines;\n") + ref::kData +
                "\n;\nrun;\nproc lmf data=d;\n  absorb id;\n  class g;\n  model y = x g*x / ss1;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* overall = Table("OverallANOVA");
  const nlohmann::json* t = TypeTable(1);
  ASSERT_NE(overall, nullptr);
  ASSERT_NE(t, nullptr);
  expect_rel(Num(*overall, 1, "SS"), ref::kErrorSS, 1e-7);
  // Row 0 is the absorbed id.
  EXPECT_EQ(Text(*t, 1, "Source"), "x");
  expect_rel(Num(*t, 1, "SS"), ref::kTypeI[0], 1e-9);
  EXPECT_EQ(Text(*t, 2, "Source"), "g*x");
  EXPECT_EQ(Num(*t, 2, "DF"), 2);
  expect_rel(Num(*t, 2, "SS"), ref::kTypeI[1], 1e-8);
}

// Under ABSORB, slopes within the levels of g where the levels change
// within the absorbed groups, x as given and near 1e6: each slope's column
// is taken about its mean within its level, in double-double within the
// groups (R's sums of squares with id as a fixed factor). Summed as they
// were, the error lost six digits and Type II of g had 0 df at x + 1e6.
TEST_F(lmf_far_covariates_e2e, AbsorbedSlopesWithLevelsChangingWithinGroups) {
  namespace ref = lmf_absorb_crossed_ref;
  for (const bool far : {false, true}) {
    SCOPED_TRACE(far);
    ASSERT_EQ(Run(std::string("data d;\n  input id g x0 y;\n  x = x0") + (far ? " + 1e6" : "") +
                  ";\n  datalines;\n" + ref::kData +
                  "\n;\nrun;\nproc lmf data=d;\n  absorb id;\n  class g;\n  model y = g x g*x / ss1 ss2;\nrun;\nquit;\n"),
              0)
        << Log();
    const nlohmann::json* overall = Table("OverallANOVA");
    const nlohmann::json* t1 = TypeTable(1);
    const nlohmann::json* t2 = TypeTable(2);
    ASSERT_NE(overall, nullptr);
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    expect_rel(Num(*overall, 1, "SS"), ref::kError, 1e-9);
    ASSERT_EQ((*t1)["rows"].size(), 4u);
    for (size_t e = 0; e < 4; ++e) {
      EXPECT_EQ(Num(*t1, e, "DF"), e == 0 ? 5 : e == 2 ? 1 : 2);
      expect_rel(Num(*t1, e, "SS"), ref::kTypeI[e], 1e-9);
    }
    // Type II rows: g, x, g*x.
    ASSERT_EQ((*t2)["rows"].size(), 3u);
    EXPECT_EQ(Num(*t2, 0, "DF"), 2);
    expect_rel(Num(*t2, 0, "SS"), ref::kTypeIIg[far ? 1 : 0], 1e-9);
    expect_rel(Num(*t2, 1, "SS"), ref::kTypeII[0], 1e-9);
    EXPECT_EQ(Num(*t2, 2, "DF"), 2);
    expect_rel(Num(*t2, 2, "SS"), ref::kTypeII[1], 1e-9);
  }
}

}  // namespace
