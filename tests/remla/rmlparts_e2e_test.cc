// Pieces of REMLA's output: the simulation report as tables, the Type 1
// estimable function with its aliased columns, the GROUP= level in the
// covariance parameters, formats of the ANOVA-type columns, and LOGNOTE's
// note of the subject and group effects. Numbers against R
// (tests/reference/remla_parts.R).
#include <cmath>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_parts_ref.inc"
#include "tests/remla/data/remla_rooms_ref.inc"

using qor::test::QorRun;

class rmlparts_e2e : public QorRun {
 protected:
  int RunRooms(const std::string& options, const std::string& model, const std::string& more = "") {
    return Run(std::string("data rooms; input room a x y0 @@; y = y0 * ") + scale_ + "; datalines;\n" + kRoomRows +
               "\n;\nrun;\nproc remla data=rooms" + options + ";\n class room a;\n model y = " + model + ";\n" + more +
               "run;\n");
  }
  std::string scale_ = "1";
  int RunTwoWay(const std::string& model, const std::string& more = "", const std::string& options = "") {
    return Run(std::string("data d; input a b y; datalines;\n") + kTwoWayRows + "\n;\nrun;\nproc remla data=d" + options +
               ";\n class a b;\n model y = " + model + ";\n" + more + "run;\n");
  }
};

// ADJUST=SIMULATE(REPORT) gives the tables SimDetails and SimResults, not
// log lines; the exact critical values beside the simulated one are R's.
TEST_F(rmlparts_e2e, SimulationReportIsTables) {
  ASSERT_EQ(RunTwoWay("a b", " lsmeans a / adjust=simulate(seed=121 report);\n"), 0) << Log();
  ASSERT_EQ(TableCount("SimDetails"), 1) << Log();
  const auto* r = Table("SimResults");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ((*r)["rows"].size(), 7u);
  // Rows: the simulated value, the default method, Bonferroni, Sidak, GT-2,
  // Scheffe, t.
  const size_t exact[] = {2, 3, 5, 6};
  for (size_t k = 0; k < 4; ++k)
    EXPECT_NEAR(Num(*r, exact[k], "Quantile"), kExactQuantiles[k], 1e-9) << Text(*r, exact[k], "Method");
  EXPECT_EQ(Text(*r, 0, "Method"), "Simulated");
  EXPECT_EQ(Log().find("Bonferroni"), std::string::npos) << Log();
}

// E1 with INTERCEPT: the intercept's Type 1 function has the shares of the
// records in every level, the aliased last levels included (not 0).
TEST_F(rmlparts_e2e, TypeOneFunctionKeepsAliasedCoefficients) {
  ASSERT_EQ(RunTwoWay("a b / e1 intercept"), 0) << Log();
  const auto* c = Table("Coef", 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ((*c)["rows"].size(), std::size(kInterceptE1));
  for (size_t i = 0; i < std::size(kInterceptE1); ++i) EXPECT_NEAR(Num(*c, i, "Row1"), kInterceptE1[i], 1e-12) << i;
}

// The CovParms Group column names the GROUP= effect and its level.
TEST_F(rmlparts_e2e, GroupColumnNamesEffectAndLevel) {
  ASSERT_EQ(Run("data g; input s trt y @@; datalines;\n"
                "1 1 5.1 1 1 6.0 2 1 6.2 2 1 4.8 3 1 5.5 3 1 6.6 4 2 5.9 4 2 6.8 5 2 7.9 5 2 6.1 6 2 7.3 6 2 7.7\n;\nrun;\n"
                "proc remla data=g;\n class s trt;\n model y = trt;\n repeated / subject=s group=trt type=cs;\nrun;\n"),
            0)
      << Log();
  const auto* c = Table("CovParms");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ((*c)["rows"].size(), 4u);
  EXPECT_EQ(Text(*c, 0, "Group"), "trt 1");
  EXPECT_EQ(Text(*c, 3, "Group"), "trt 2");
}

// ANOVAF with CHISQ: the ANOVA chi-square and its p-value are listed with
// the formats of the other chi-square columns; LOGNOTE notes the subject and
// group effects of the data pass.
TEST_F(rmlparts_e2e, AnovaChiSquareFormatsAndLogNote) {
  ASSERT_EQ(Run("data rooms; input room x y @@; datalines;\n"
                "1 2.8 2.52 1 0 2.23 1 5.1 3.3 2 0.1 1.7 2 0.6 1.92 2 9.5 7.04 2 0.9 2.31 3 2.9 1.73 3 8.8 4.4\n"
                "3 1.2 0.53 4 1.8 3.2 4 4.4 3.92 4 9.1 6.82 4 8.5 5.76 5 7.3 3.25 5 5.7 2.61 5 4.8 3.78\n"
                "6 3.3 3.1 6 1.6 2.95 6 4.8 5.91\n;\nrun;\nproc remla data=rooms anovaf lognote;\n class room;\n"
                " model y = x / chisq;\n random int / subject=room;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(337, 36)) << Log();
  const std::string listing = Listing();
  const auto* t = Table("Tests3");
  ASSERT_NE(t, nullptr);
  const double chi = Num(*t, 0, "ANOVAChiSq");
  ASSERT_FALSE(std::isnan(chi));
  char two[32];
  std::snprintf(two, sizeof two, " %.2f ", chi);
  EXPECT_NE(listing.find(two), std::string::npos) << listing;
  char full[32];
  std::snprintf(full, sizeof full, "%.6f", chi);
  EXPECT_EQ(listing.find(full), std::string::npos) << listing;
}

// ANOVAF with CHISQ: the chi-square form f F of the ANOVA-type statistic
// against chi-square(f) with its numerator df f as computed (not cut to an
// integer: 1.998 was taken as 1, and 0.9999999999999989 as 0, a p-value of
// 0).
TEST_F(rmlparts_e2e, AnovaChiSquareUsesItsOwnDegreesOfFreedom) {
  ASSERT_EQ(RunRooms(" anovaf", "a x / chisq", " random int / subject=room;\n"), 0) << Log();
  const auto* t = Table("Tests3");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 2u);
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(Text(*t, r, "Effect"));
    EXPECT_NEAR(Num(*t, r, "ANOVANumDF"), kAnovaChi[r][0], 1e-7 * kAnovaChi[r][0]);
    EXPECT_NEAR(Num(*t, r, "ANOVAChiSq"), kAnovaChi[r][1], 1e-7 * kAnovaChi[r][1]);
    EXPECT_NEAR(Num(*t, r, "ANOVAProbChiSq"), kAnovaChi[r][2], 1e-7);
  }
}

// Tukey-Kramer for unbalanced means in any units: the balance of the
// LS-means' variances was judged by an absolute 1e-6, so with the response
// times 1e-4 the unbalanced means read as balanced ("Tukey").
TEST_F(rmlparts_e2e, TukeyKramerInSmallUnits) {
  for (const char* scale : {"1", "1e-4"}) {
    SCOPED_TRACE(scale);
    scale_ = scale;
    ASSERT_EQ(RunRooms("", "a", " lsmeans a / pdiff adjust=tukey;\n"), 0) << Log();
    const auto* t = Table("Diffs");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), std::size(kTukeyKramer));
    for (size_t r = 0; r < std::size(kTukeyKramer); ++r) {
      EXPECT_EQ(Text(*t, r, "Adjustment"), "Tukey-Kramer") << r;
      EXPECT_NEAR(Num(*t, r, "Adjp"), kTukeyKramer[r], 1e-6) << r;
    }
  }
}

}  // namespace
