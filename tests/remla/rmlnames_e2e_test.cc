// Variables named like REMLA's words: INT, INTERCEPT, RESID, RESIDUAL and
// DIAG name the intercept or the residual only where the data set has no
// variable of that name; with one, the word is that variable wherever an
// effect or a variable may stand (RANDOM's and REPEATED's effects,
// SUBJECT=, GROUP=, ESTIMATE's terms). Each fit equals R's
// (tests/reference/remla_keyword_names.R); the words read the variable's
// name as the intercept or the residual before (one subject, no groups,
// the intercept in place of a slope).
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_keyword_names_ref.inc"

using qor::test::QorRun;

class rmlnames_e2e : public QorRun {};

// Two data sets of the same records: d with the subject as resid,
// residual and int; e with the covariate as int and the group as resid.
std::string Data() {
  return std::string("data d; input subj grp $ x y @@;\n  resid = subj; residual = subj; int = subj;\n  datalines;\n") +
         kNamedRows + ";\nrun;\n" + "data e; input subj grp $ x y @@;\n  s = subj; int = x; resid = grp;\n  datalines;\n" +
         kNamedRows + ";\nrun;\n";
}

TEST_F(rmlnames_e2e, AVariableNamedLikeTheWordIsThatVariable) {
  const struct {
    const char* what;
    std::string step;
    const double* want;  // -2RLL, covariance parameters, then fixed effects and SEs
    size_t covs;         // number of covariance parameters
    const char* slope;   // the second fixed effect's name
    bool estimate;       // an ESTIMATE of the slope
  } cases[] = {
      {"SUBJECT=resid", "proc remla data=d; class resid; model y = x / solution;\n random intercept / subject=resid;",
       kNamedIntercept, 2, "x", false},
      {"SUBJECT=residual",
       "proc remla data=d; class residual; model y = x / solution;\n random intercept / subject=residual;",
       kNamedIntercept, 2, "x", false},
      {"REPEATED SUBJECT=int", "proc remla data=d; class int; model y = x / solution;\n repeated / subject=int type=cs;",
       kNamedIntercept, 2, "x", false},
      {"RANDOM int, a slope", "proc remla data=e; class s; model y = int / solution;\n random int / subject=s;",
       kNamedSlope, 2, "int", false},
      {"ESTIMATE int 1",
       "proc remla data=e; class s; model y = int / solution;\n random intercept / subject=s;\n estimate 'e' int 1;",
       kNamedIntercept, 2, "int", true},
      {"RANDOM GROUP=resid",
       "proc remla data=e; class s resid; model y = x / solution;\n random intercept / subject=s group=resid;",
       kNamedGroups, 3, "x", false},
      {"REPEATED GROUP=resid",
       "proc remla data=e; class s resid; model y = x / solution;\n repeated / subject=s group=resid;", kNamedHetero,
       2, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(Data() + c.step + "\nrun;\n"), 0) << Log();
    const nlohmann::json* fit = Table("FitStatistics");
    const nlohmann::json* cov = Table("CovParms");
    const nlohmann::json* sol = Table("SolutionF");
    ASSERT_TRUE(fit != nullptr && cov != nullptr && sol != nullptr) << Log();
    EXPECT_NEAR(Num(*fit, 0, "Value"), c.want[0], 1e-7 * c.want[0]);
    ASSERT_EQ((*cov)["rows"].size(), c.covs);
    for (size_t k = 0; k < c.covs; ++k) EXPECT_NEAR(Num(*cov, k, "Estimate"), c.want[1 + k], 1e-5 * c.want[1 + k]) << k;
    const double* fixed = c.want + 1 + c.covs;
    EXPECT_EQ(Text(*sol, 1, "Effect"), c.slope);
    for (size_t r = 0; r < 2; ++r) {
      EXPECT_NEAR(Num(*sol, r, "Estimate"), fixed[2 * r], 1e-6 * std::fabs(fixed[2 * r])) << r;
      EXPECT_NEAR(Num(*sol, r, "StdErr"), fixed[2 * r + 1], 1e-5 * fixed[2 * r + 1]) << r;
    }
    if (c.estimate) {
      const nlohmann::json* est = Table("Estimates");
      ASSERT_NE(est, nullptr);
      EXPECT_NEAR(Num(*est, 0, "Estimate"), fixed[2], 1e-6 * fixed[2]);
      EXPECT_NEAR(Num(*est, 0, "StdErr"), fixed[3], 1e-5 * fixed[3]);
    }
  }
}

// Without such a variable the words are REMLA's: RANDOM INT is the
// intercept, SUBJECT= and GROUP= name the subjects' variable, and
// ESTIMATE's INTERCEPT is the intercept.
TEST_F(rmlnames_e2e, WithoutTheVariableTheWordIsTheKeyword) {
  const std::string data = std::string("data f; input subj grp $ x y @@; datalines;\n") + kNamedRows + ";\nrun;\n";
  ASSERT_EQ(Run(data + "proc remla data=f; class subj; model y = x / solution;\n random int / subject=subj;\n"
                       " estimate 'b0' int 1;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* fit = Table("FitStatistics");
  const nlohmann::json* est = Table("Estimates");
  ASSERT_TRUE(fit != nullptr && est != nullptr) << Log();
  EXPECT_NEAR(Num(*fit, 0, "Value"), kNamedIntercept[0], 1e-7 * kNamedIntercept[0]);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), kNamedIntercept[3], 1e-6 * kNamedIntercept[3]);
}

}  // namespace
