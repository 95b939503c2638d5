// TABFIT's predicted values with a DIRECT variable near 0 and far from it:
// the predicted functions' and probabilities' standard errors and the
// residuals, in the tables and on OUT=. Formed in x's own units they lost
// their digits at x + 1e8 (standard errors 0, 0.25 and 0.3536, a residual
// listed as 0). Reference values: tests/reference/tabfit_far_predictions.R
// (weighted least squares written out).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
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

}  // namespace
