// TABFIT's predicted values with a DIRECT variable near 0 and far from it:
// the predicted functions' and probabilities' standard errors and the
// residuals, in the tables and on OUT=. Formed in x's own units they lost
// their digits at x + 1e8 (standard errors 0, 0.25 and 0.3536, a residual
// listed as 0). Reference values: tests/reference/tabfit_far_predictions.R
// (weighted least squares written out).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/tabfit/tbfcrossed_ref.h"
#include "tests/tabfit/tbffar_ref.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;
namespace ref = tbffar_ref;

class tbffar_e2e : public QorRun {};

TEST_F(tbffar_e2e, DirectVariableFarFromZeroKeepsPredictionsStandardErrors) {
  for (const char* shift : {"0", "1e7", "1e8"}) {
    SCOPED_TRACE(std::string("x + ") + shift);
    ASSERT_EQ(Run(std::string("data d;\n  input x resp count @@;\n  x = x + ") + shift + R"(;
  datalines;
1 1 20 1 2 15 1 3 10  2 1 14 2 2 18 2 3 13  3 1 9 3 2 16 3 3 25  4 1 6 4 2 12 4 3 30
;
run;
proc tabfit data=d;
  weight count;
  direct x;
  model resp = x / wls pred;
  response / out=o;
run;
quit;
)"),
              0)
        << Log();
    const auto* fn = Table("PredictedValues");
    const auto* pr = Table("PredictedProbs");
    ASSERT_TRUE(fn && pr) << Listing();
    ASSERT_EQ((*fn)["rows"].size(), ref::kPredFunction.size());
    for (size_t i = 0; i < ref::kPredFunction.size(); ++i) {
      EXPECT_TRUE(Close(Num(*fn, i, "PredFunction"), ref::kPredFunction[i], 1e-7, 1e-8)) << i;
      EXPECT_TRUE(Close(Num(*fn, i, "PredStdErr"), ref::kPredFunctionStd[i], 1e-7)) << i;
      EXPECT_TRUE(Close(Num(*fn, i, "Residual"), ref::kResidual[i], 1e-6, 1e-8)) << i;
    }
    ASSERT_EQ((*pr)["rows"].size(), ref::kPredProb.size());
    for (size_t i = 0; i < ref::kPredProb.size(); ++i) {
      EXPECT_TRUE(Close(Num(*pr, i, "PredFunction"), ref::kPredProb[i], 1e-7)) << i;
      EXPECT_TRUE(Close(Num(*pr, i, "PredStdErr"), ref::kPredProbStd[i], 1e-7)) << i;
    }
    // OUT=: per population its two FUNCTION rows, then its three PROB rows.
    const auto rows = Csv("o.csv");
    ASSERT_EQ(rows.size(), 1 + 4 * 5u);
    const auto& head = rows[0];
    auto col = [&](const char* name) { return std::find(head.begin(), head.end(), name) - head.begin(); };
    const size_t se = col("_SEPRED_"), res = col("_RESID_"), type = col("_TYPE_");
    ASSERT_LT(res, head.size());
    size_t f = 0, p = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
      const double s = std::atof(rows[r][se].c_str());
      if (rows[r][type] == "FUNCTION") {
        EXPECT_TRUE(Close(s, ref::kPredFunctionStd[f], 1e-7)) << r;
        EXPECT_TRUE(Close(std::atof(rows[r][res].c_str()), ref::kResidual[f], 1e-6, 1e-8)) << r;
        ++f;
      } else {
        EXPECT_TRUE(Close(s, ref::kPredProbStd[p], 1e-7)) << r;
        ++p;
      }
    }
    EXPECT_EQ(f, ref::kPredFunction.size());
    EXPECT_EQ(p, ref::kPredProb.size());
  }
}

// A CONTRAST of the intercepts and x at x = 2.5, written in x's units: its
// estimates, standard errors and Wald chi-square (it had 0 df and no
// chi-square at x + 1e8, L V L' formed in x's units).
TEST_F(tbffar_e2e, ContrastAtAPointOfADirectVariableFarFromZero) {
  for (const char* shift : {"0", "1e7", "1e8"}) {
    SCOPED_TRACE(std::string("x + ") + shift);
    char at[64];
    std::snprintf(at, sizeof at, "%.17g", 2.5 + std::atof(shift));
    ASSERT_EQ(Run(std::string("data d;\n  input x resp count @@;\n  x = x + ") + shift + R"(;
  datalines;
1 1 20 1 2 15 1 3 10  2 1 14 2 2 18 2 3 13  3 1 9 3 2 16 3 3 25  4 1 6 4 2 12 4 3 30
;
run;
proc tabfit data=d;
  weight count;
  direct x;
  model resp = x / wls;
  contrast 'at 2.5' intercept 1 x )" + at + R"( / estimate=parm;
run;
quit;
)"),
              0)
        << Log();
    const auto* con = Table("Contrasts");
    const auto* est = Table("ContrastEstimates");
    ASSERT_TRUE(con && est) << Listing();
    EXPECT_EQ(Num(*con, 0, "DF"), 2);
    EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), ref::kContrast[4], 1e-7));
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(Close(Num(*est, k, "Estimate"), ref::kContrast[k], 1e-7)) << k;
      EXPECT_TRUE(Close(Num(*est, k, "StdErr"), ref::kContrast[2 + k], 1e-7)) << k;
    }
  }
}

// Maximum likelihood with a DIRECT variable crossed with a population
// variable, x + 2e4 and + 1e6: each crossed column was taken about the
// first population through the intercept, nearly a multiple of its level's
// column, so that g*x lost two of its four df (a chi-square of 2e7) or all
// of them, and the levels' parameters, far from 0 at x = 0, were frozen as
// running off. The tests and the crossed estimates of the fit near 0.
TEST_F(tbffar_e2e, DirectVariableCrossedWithAPopulationVariable) {
  namespace cref = tbfcrossed_ref;
  for (const char* shift : {"0", "2e4", "1e6"}) {
    SCOPED_TRACE(std::string("x + ") + shift);
    ASSERT_EQ(Run(std::string("data d;\n  input g $ x resp count @@;\n  x = x + ") + shift + R"(;
  datalines;
a 1 1 20 a 1 2 15 a 1 3 8 a 2 1 14 a 2 2 18 a 2 3 9 a 3 1 9 a 3 2 16 a 3 3 12 a 4 1 6 a 4 2 12 a 4 3 15
b 1 1 25 b 1 2 10 b 1 3 5 b 2 1 20 b 2 2 14 b 2 3 8 b 3 1 13 b 3 2 17 b 3 3 10 b 4 1 9 b 4 2 19 b 4 3 14
c 1 1 15 c 1 2 12 c 1 3 9 c 2 1 12 c 2 2 16 c 2 3 11 c 3 1 8 c 3 2 15 c 3 3 16 c 4 1 5 c 4 2 14 c 4 3 20
;
run;
proc tabfit data=d;
  weight count;
  direct x;
  model resp = g x g*x / ml;
run;
quit;
)"),
              0)
        << Log();
    const auto* anova = Table("ANOVA");
    const auto* est = Table("Estimates");
    ASSERT_TRUE(anova && est) << Listing();
    ASSERT_EQ((*anova)["rows"].size(), 5u);
    EXPECT_EQ(Num(*anova, 2, "DF"), 2);
    EXPECT_EQ(Num(*anova, 3, "DF"), 4);
    EXPECT_TRUE(Close(Num(*anova, 2, "ChiSq"), cref::kWald[0], 1e-7));
    EXPECT_TRUE(Close(Num(*anova, 3, "ChiSq"), cref::kWald[1], 1e-7));
    EXPECT_TRUE(Close(Num(*anova, 4, "ChiSq"), cref::kLikelihoodRatio[0], 1e-7));
    const size_t rows = (*est)["rows"].size();
    ASSERT_EQ(rows, 12u);
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(Close(Num(*est, 8 + k, "Estimate"), cref::kCrossed[k], 1e-6, 1e-9)) << k;
    for (size_t k = 0; k < rows; ++k) EXPECT_EQ(Text(*est, k, "Note"), "") << k;
  }
}

// The crossed fit's predicted probabilities and residuals with x + 1e8:
// maximum likelihood iterated with its intercepts in x's units (about 5e7,
// held to 1e-8) and formed the predictions from them, so that each
// probability kept 1e-9 of itself and the likelihood-ratio chi-square 2e-9;
// iterated in the columns about the first population they are those of the
// fit near 0.
TEST_F(tbffar_e2e, MaximumLikelihoodPredictionsOfADirectVariableFarFromZero) {
  namespace cref = tbfcrossed_ref;
  for (const char* shift : {"0", "1e8"}) {
    SCOPED_TRACE(std::string("x + ") + shift);
    ASSERT_EQ(Run(std::string("data d;\n  input g $ x resp count @@;\n  x = x + ") + shift + R"(;
  datalines;
a 1 1 20 a 1 2 15 a 1 3 8 a 2 1 14 a 2 2 18 a 2 3 9 a 3 1 9 a 3 2 16 a 3 3 12 a 4 1 6 a 4 2 12 a 4 3 15
b 1 1 25 b 1 2 10 b 1 3 5 b 2 1 20 b 2 2 14 b 2 3 8 b 3 1 13 b 3 2 17 b 3 3 10 b 4 1 9 b 4 2 19 b 4 3 14
c 1 1 15 c 1 2 12 c 1 3 9 c 2 1 12 c 2 2 16 c 2 3 11 c 3 1 8 c 3 2 15 c 3 3 16 c 4 1 5 c 4 2 14 c 4 3 20
;
run;
proc tabfit data=d;
  weight count;
  direct x;
  model resp = g x g*x / ml pred epsilon=1e-14;
  response / out=o;
run;
quit;
)"),
              0)
        << Log();
    const auto* anova = Table("ANOVA");
    const auto* pr = Table("PredictedProbs");
    ASSERT_TRUE(anova && pr) << Listing();
    EXPECT_TRUE(Close(Num(*anova, 4, "ChiSq"), cref::kLikelihoodRatio[0], 1e-10));
    ASSERT_EQ((*pr)["rows"].size(), cref::kPredProb.size());
    for (size_t i = 0; i < cref::kPredProb.size(); ++i) {
      EXPECT_TRUE(Close(Num(*pr, i, "PredFunction"), cref::kPredProb[i], 1e-10)) << i;
      EXPECT_NEAR(Num(*pr, i, "Residual"), cref::kProbResidual[i], 1e-11) << i;
    }
    // OUT=: per population its two FUNCTION rows, then its three PROB rows.
    const auto rows = Csv("o.csv");
    ASSERT_EQ(rows.size(), 1 + 12 * 5u);
    const auto& head = rows[0];
    auto col = [&](const char* name) { return std::find(head.begin(), head.end(), name) - head.begin(); };
    const size_t pred = col("_PRED_"), res = col("_RESID_"), type = col("_TYPE_");
    ASSERT_LT(std::max(pred, res), head.size());
    size_t p = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
      if (rows[r][type] != "PROB") continue;
      ASSERT_LT(p, cref::kPredProb.size());
      EXPECT_TRUE(Close(std::atof(rows[r][pred].c_str()), cref::kPredProb[p], 1e-10)) << r;
      EXPECT_NEAR(std::atof(rows[r][res].c_str()), cref::kProbResidual[p], 1e-11) << r;
      ++p;
    }
    EXPECT_EQ(p, cref::kPredProb.size());
  }
}

}  // namespace
