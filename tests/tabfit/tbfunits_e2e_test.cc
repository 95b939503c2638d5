// TABFIT on the same table in other places: a DIRECT variable or the scores
// of RESPONSE MEANS shifted far from 0 give the same tests, degrees of
// freedom and residual chi-square (the functions READ from the data shifted
// far from 0: tbfwls_e2e). Reference values: tests/reference/
// tabfit_units.R (multinom for maximum likelihood; weighted least squares
// and the means written out).
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

class tbfunits_e2e : public QorRun {};

// x estimates of logits 1 and 2, their standard errors, the Wald chi-square
// of x (2 df) and the likelihood ratio or residual chi-square (6 df).
const std::vector<double> kMl = {-0.64997797826582726, -0.26679957359234685, 0.17641458912385291,
                                 0.15968107144981691, 13.623685072101122,  0.28948083135520619};
const std::vector<double> kWls = {-0.64686992738831495, -0.26595338901283622, 0.17827097510984766,
                                  0.15836689294061809, 13.186125067990757,  0.28637210311390504};
// MEANS: slope, its standard error, Wald chi-square of x, residual (3 df).
const std::vector<double> kMeans = {0.19389792056569738, 0.045663359401608934, 18.030616876248924,
                                    0.0048008345583066721};

// Counts of y = 1, 2, 3 at x = 0 .. 4, both moved by the shifts given.
std::string Counts(const std::string& xShift, const std::string& yShift) {
  return "data t;\n  input x y count @@;\n  x = x + " + xShift + ";\n  y = y + " + yShift + R"(;
  datalines;
0 1 12  0 2 7  0 3 4
1 1 10  1 2 9  1 3 6
2 1 8   2 2 10 2 3 9
3 1 6   3 2 9  3 3 12
4 1 3   4 2 10 4 3 15
;
run;
)";
}

// DIRECT x + 2e4 or more made x look redundant beside the intercept (the
// likelihood ratio 15.76 on 8 df): the columns are taken about their values
// at the first population, so the pivots keep their digits.
TEST_F(tbfunits_e2e, ShiftedDirectVariableKeepsItsEffect) {
  for (const char* method : {"ml", "wls"})
    for (const char* shift : {"0", "2e4", "1e6", "1e8"}) {
      SCOPED_TRACE(std::string(method) + " x + " + shift);
      ASSERT_EQ(Run(Counts(shift, "0") + "proc tabfit data=t;\n  direct x;\n  weight count;\n  model y = x / " +
                    method + " noprofile;\nrun;\nquit;\n"),
                0)
          << Log();
      const std::vector<double>& ref = method[0] == 'm' ? kMl : kWls;
      // ML against multinom (relative tolerance 1e-15, about 8 digits).
      const double tol = method[0] == 'm' ? 1e-6 : 1e-8;
      const auto* anova = Table("ANOVA");
      const auto* est = Table("Estimates");
      ASSERT_TRUE(anova && est) << Listing();
      ASSERT_EQ((*anova)["rows"].size(), 3u);
      EXPECT_EQ(Num(*anova, 1, "DF"), 2);
      EXPECT_TRUE(Close(Num(*anova, 1, "ChiSq"), ref[4], tol)) << Num(*anova, 1, "ChiSq");
      EXPECT_EQ(Num(*anova, 2, "DF"), 6);
      EXPECT_TRUE(Close(Num(*anova, 2, "ChiSq"), ref[5], tol)) << Num(*anova, 2, "ChiSq");
      ASSERT_EQ((*est)["rows"].size(), 4u);
      for (size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(Close(Num(*est, 2 + k, "Estimate"), ref[k], tol)) << k;
        EXPECT_TRUE(Close(Num(*est, 2 + k, "StdErr"), ref[2 + k], tol)) << k;
      }
    }
}

// Maximum likelihood with DIRECT x + 1e8 on four populations: the slopes
// and their standard errors to 9 digits of the likelihood written out. The
// linear predictors formed as x times its coefficient each carried the
// rounding of 1e8 times it: the log-likelihood moved at its last digits,
// step halvings stopped the fit early (the slope 6.8e-6 off).
TEST_F(tbfunits_e2e, ShiftedDirectVariableKeepsItsMaximumLikelihoodDigits) {
  const std::vector<double> ref = {-0.82811275975995524, -0.48295474412313555, 0.18608525242587706,
                                   0.16478386464078235};
  for (const char* shift : {"0", "1e8"}) {
    SCOPED_TRACE(std::string("x + ") + shift);
    ASSERT_EQ(Run(std::string("data t;\n  input x y count @@;\n  x = x + ") + shift + R"(;
  datalines;
1 1 20 1 2 15 1 3 10  2 1 14 2 2 18 2 3 13  3 1 9 3 2 16 3 3 25  4 1 6 4 2 12 4 3 30
;
run;
proc tabfit data=t;
  direct x;
  weight count;
  model y = x / ml noprofile;
run;
quit;
)"),
              0)
        << Log();
    const auto* est = Table("Estimates");
    ASSERT_NE(est, nullptr) << Listing();
    ASSERT_EQ((*est)["rows"].size(), 4u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(Close(Num(*est, 2 + k, "Estimate"), ref[k], 1e-9)) << Num(*est, 2 + k, "Estimate");
      EXPECT_TRUE(Close(Num(*est, 2 + k, "StdErr"), ref[2 + k], 1e-9)) << Num(*est, 2 + k, "StdErr");
    }
  }
}

// RESPONSE MEANS of scores + 1e6 or more lost the digits of their variances
// and of the residual chi-square (0.4603 at + 1e6, 0 at + 1e7, a negative
// variance and no estimates at + 1e8).
TEST_F(tbfunits_e2e, ShiftedScoresKeepTheirMeansAnalysis) {
  for (const char* shift : {"0", "1e6", "1e7", "1e8"}) {
    SCOPED_TRACE(std::string("y + ") + shift);
    ASSERT_EQ(Run(Counts("0", shift) + "proc tabfit data=t;\n  direct x;\n  weight count;\n"
                                     "  model y = x / noprofile;\n  response means;\nrun;\nquit;\n"),
              0)
        << Log();
    const auto* anova = Table("ANOVA");
    const auto* est = Table("Estimates");
    ASSERT_TRUE(anova && est) << Listing();
    const double tol = 1e-6;  // the means + 1e8 keep about 8 digits of their spread
    EXPECT_TRUE(Close(Num(*anova, 1, "ChiSq"), kMeans[2], tol)) << Num(*anova, 1, "ChiSq");
    EXPECT_EQ(Num(*anova, 2, "DF"), 3);
    EXPECT_TRUE(Close(Num(*anova, 2, "ChiSq"), kMeans[3], tol)) << Num(*anova, 2, "ChiSq");
    EXPECT_TRUE(Close(Num(*est, 1, "Estimate"), kMeans[0], tol));
    EXPECT_TRUE(Close(Num(*est, 1, "StdErr"), kMeans[1], tol));
  }
}

}  // namespace
