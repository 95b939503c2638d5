// A BY group that cannot be fitted is skipped with a warning and the other
// groups keep their tables and data sets; the step ends with the warnings
// code. A step in which no group could be fitted has failed.
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct RefFit {
  const char* name;
  const char* data;
  const char* options;
  const char* statements;
  double m2;
  std::vector<double> theta;
};
struct GdataCase {
  const char* statements;
  double residual, m2;
};

#include "tests/remla/data/remla_fit_ref.inc"
#include "tests/remla/data/remla_gdata_ref.inc"

using qor::test::QorRun;

class rmlby_e2e : public QorRun {};

// RANDOM GDATA= under BY: each group reads its own G (4 for the boys, 1 for
// the girls of the growth data), against the likelihood written out in R
// (tests/reference/remla_gdata.R). The second group read the first group's
// copy of G from its freed pool and was fitted with G = 0.
TEST_F(rmlby_e2e, GivenGOfEveryGroup) {
  ASSERT_EQ(Run(std::string("data orth;\n  input s sex $ age t y;\n  g = 1 + (sex = 'F');\n  datalines;\n") + kOrthRows +
                ";\nrun;\ndata gd;\n  input g row col value;\n  datalines;\n1 1 1 4\n2 1 1 1\n;\nrun;\n"
                "proc remla data=orth;\n  by g;\n  class s;\n  model y = age;\n"
                "  random intercept / subject=s gdata=gd;\nrun;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(337, 380)) << Log();
  ASSERT_EQ(TableCount("CovParms"), 2) << Listing();
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g + 1);
    const nlohmann::json* cov = Table("CovParms", g);
    const nlohmann::json* fit = Table("FitStatistics", g);
    ASSERT_NE(cov, nullptr);
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*cov, 0, "Estimate"), kGdataBy[g][0], 1e-7 * kGdataBy[g][0]);
    EXPECT_NEAR(Num(*fit, 0, "Value"), kGdataBy[g][1], 1e-9 * kGdataBy[g][1]);
  }
}

// Group 2: 2 records for 2 fixed columns (no REML likelihood, 337/75);
// group 4: the SUBJECT= variable missing everywhere (337/191); group 5: no
// response (337/31). Groups 1 and 3 are fitted and written to OUTP=.
TEST_F(rmlby_e2e, GroupsThatCannotBeFittedAreSkipped) {
  ASSERT_EQ(Run("data d; input b s x y @@; datalines;\n"
                "1 1 1 5.1 1 1 2 6.0 1 2 1 6.2 1 2 2 4.8 1 3 1 5.5 1 3 2 6.6 1 4 1 5.0 1 4 2 6.1\n"
                "2 1 1 5.9 2 1 2 6.8\n"
                "3 1 1 6.1 3 1 2 7.3 3 2 1 7.7 3 2 2 5.3 3 3 1 5.8 3 3 2 6.9 3 4 1 6.3 3 4 2 7.4\n"
                "4 . 1 5.9 4 . 2 6.8 4 . 1 7.9 4 . 2 7.1\n5 1 1 . 5 1 2 . 5 2 1 .\n;\nrun;\n"
                "proc remla data=d;\n by b;\n class s x;\n model y = x / outp=p;\n random int / subject=s;\nrun;\n"),
            4)
      << Log();
  for (int n : {75, 191, 31}) EXPECT_TRUE(Logged(337, n)) << n;
  EXPECT_EQ(TableCount("CovParms"), 2);
  const auto rows = Csv("p.csv");
  ASSERT_EQ(rows.size(), 17u);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], i <= 8 ? "1" : "3") << i;
}

// PARMS values that do not fit a group's covariance parameters skip that
// group (here the second group has one GROUP= level, so one parameter).
TEST_F(rmlby_e2e, ParmsThatDoNotFitSkipTheGroup) {
  ASSERT_EQ(Run("data d; input b s t y @@; datalines;\n"
                "1 1 1 5.1 1 1 2 6.0 1 2 1 6.2 1 2 2 4.8 1 3 1 5.5 1 3 2 6.6 1 4 1 5.0 1 4 2 6.1\n"
                "2 1 1 5.9 2 1 1 6.8 2 2 1 7.9 2 2 1 7.1 2 3 1 6.4 2 3 1 7.0\n;\nrun;\n"
                "proc remla data=d;\n by b;\n class s t;\n model y = ;\n repeated / subject=s group=t;\n parms (1) (1);\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(337, 162));
  EXPECT_EQ(TableCount("CovParms"), 1);
}

// Without a group that could be fitted the step fails.
TEST_F(rmlby_e2e, NoGroupFittedFailsTheStep) {
  EXPECT_NE(Run("data e; input s x y @@; datalines;\n1 1 5.9 1 2 6.8\n;\nrun;\n"
                "proc remla data=e;\n class s x;\n model y = x;\n random int / subject=s;\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(337, 75));
  EXPECT_TRUE(Logged(337, 39));
}

}  // namespace
