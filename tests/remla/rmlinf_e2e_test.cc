// Tests of fixed effects through qor against an independent computation in
// R (tests/reference/remla_inf.R) on an unbalanced split-plot: the Type 1,
// 2 and 3 F statistics with their numerator df, and the denominator df by
// the residual, containment, between-within and Satterthwaite methods.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct RefTest {
  int type, effect;
  double f, numDf, residual, contain, betwithin, satterthwaite;
  double pResidual, pContain, pBetwithin, pSatterthwaite;
};
struct RefKr {
  int type, effect;
  double f, ddf, p;
};

struct RefRm {
  const char* structure;
  int type, effect;
  double f, numDf, satterthwaite, krF, krDf, empiricalF;
  double pSatterthwaite, pKr, pEmpirical;
};

#include "tests/remla/data/remla_inf_ref.inc"
#include "tests/remla/data/remla_inf_rm_ref.inc"

using qor::test::QorRun;

// Pr > F against R's: 1e-6 relative, or 1e-12 absolute for a tiny p.
double PTolerance(double p) { return std::max(1e-6 * p, 1e-12); }

class rmlinf_e2e : public QorRun {
 protected:
  int RunOats(const std::string& ddfm, const char* rows = kOatsRows, const std::string& options = "",
              const std::string& more = "", const std::string& random = "random int variety / subject=block;") {
    const std::string step = std::string("data oats;\n  input block variety nitro y;\n  datalines;\n") + rows +
                             ";\nrun;\nproc remla data=oats" + options + ";\n  class block variety nitro;\n"
                             "  model y = variety nitro variety*nitro / htype=1,2,3 ddfm=" +
                             ddfm + ";\n  " + random + "\n" + more + "run;\n";
    return Run(step);
  }
  // type: a REPEATED structure, or "ri" for a random intercept per child.
  int RunGrowth(const std::string& type, const std::string& ddfm, const std::string& options = "") {
    const std::string cov = type == "ri" ? "random int / subject=s;" : "repeated t / subject=s type=" + type + ";";
    return Run(std::string("data growth;\n  input s sex t y;\n  datalines;\n") + kGrowthRows +
               ";\nrun;\nproc remla data=growth" + options + ";\n  class s sex t;\n  model y = sex t sex*t / htype=1,2,3 ddfm=" + ddfm +
               ";\n  " + cov + "\nrun;\n");
  }
};

// Every test type and effect under each df method: F to 1e-6 relative,
// numerator df exactly, denominator df to 1e-6 relative and Pr > F as R
// gives it for F(NumDF, DenDF).
TEST_F(rmlinf_e2e, OatsTestsAgreeWithR) {
  const struct {
    const char* ddfm;
    double RefTest::*df;
    double RefTest::*p;
  } methods[] = {{"residual", &RefTest::residual, &RefTest::pResidual},
                 {"contain", &RefTest::contain, &RefTest::pContain},
                 {"betwithin", &RefTest::betwithin, &RefTest::pBetwithin},
                 {"satterthwaite", &RefTest::satterthwaite, &RefTest::pSatterthwaite}};
  const char* effects[] = {"variety", "nitro", "variety*nitro"};
  // The same model with SUBJECT= (a fit by block) and without (one group of
  // cross-products, swept over the fixed columns by the data pass).
  const char* randoms[] = {"random int variety / subject=block;", "random block block*variety;"};
  for (const char* random : randoms) {
    for (const auto& m : methods) {
      if (random[7] == 'b' && m.df == &RefTest::betwithin) continue;  // no SUBJECT=: between-within is another case
      SCOPED_TRACE(std::string(m.ddfm) + " " + random);
      ASSERT_EQ(RunOats(m.ddfm, kOatsRows, "", "", random), 0) << Log();
      for (const RefTest& c : kOatsTests) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " " + effects[c.effect - 1]);
        const nlohmann::json* t = Table("Tests" + std::to_string(c.type));
        ASSERT_NE(t, nullptr) << Listing();
        const size_t row = static_cast<size_t>(c.effect - 1);
        EXPECT_EQ(Text(*t, row, "Effect"), effects[c.effect - 1]);
        EXPECT_NEAR(Num(*t, row, "FValue"), c.f, 1e-6 * c.f);
        EXPECT_EQ(Num(*t, row, "NumDF"), c.numDf);
        const double df = c.*(m.df);
        EXPECT_NEAR(Num(*t, row, "DenDF"), df, 1e-6 * df);
        const double p = c.*(m.p);
        EXPECT_NEAR(Num(*t, row, "ProbF"), p, PTolerance(p));
      }
    }
  }
}

// LSMEANS with Satterthwaite df: the means, their differences, slices and the
// Tukey-Kramer, Dunnett (against the first level) and Bonferroni adjusted
// p-values and Tukey limits, against R (emmeans for the means and df); the
// Dunnett p-values of these correlated means in the one-factor form.
TEST_F(rmlinf_e2e, OatsLsmeansAgreeWithR) {
  ASSERT_EQ(RunOats("satterthwaite", kOatsRows, "",
                    "  lsmeans variety / pdiff adjust=tukey cl;\n  lsmeans nitro / diff=control adjust=dunnett;\n"
                    "  lsmeans variety*nitro / adjust=bon slice=nitro;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  const char* cols[] = {"Estimate", "StdErr", "DF", "tValue", "Probt"};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const double* ref = kOatsLsm[i];
    EXPECT_EQ(Text(*t, i, "Effect"), ref[0] == 1 ? "variety" : "nitro");
    EXPECT_EQ(Num(*t, i, ref[0] == 1 ? "variety" : "nitro"), ref[1]);
    for (int c = 0; c < 5; ++c) EXPECT_NEAR(Num(*t, i, cols[c]), ref[2 + c], 1e-6 * std::fabs(ref[2 + c])) << cols[c];
  }
  const nlohmann::json* d = Table("Diffs");
  ASSERT_NE(d, nullptr);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const double* ref = kOatsDiffs[i];
    const std::string var = ref[0] == 1 ? "variety" : "nitro";
    EXPECT_EQ(Num(*d, i, var), ref[1]);
    EXPECT_EQ(Num(*d, i, "_" + var), ref[2]);
    for (int c = 0; c < 5; ++c) EXPECT_NEAR(Num(*d, i, cols[c]), ref[3 + c], 1e-6 * std::fabs(ref[3 + c])) << cols[c];
    if (ref[0] == 1) {
      EXPECT_NEAR(Num(*d, i, "Adjp"), ref[8], 1e-6 * ref[8]);
      EXPECT_EQ(Text(*d, i, "Adjustment"), "Tukey-Kramer");
    } else {
      EXPECT_NEAR(Num(*d, i, "Adjp"), ref[8], PTolerance(ref[8]));
      EXPECT_EQ(Text(*d, i, "Adjustment"), "Dunnett-Hsu");
    }
  }
  // Bonferroni: the first differences of variety*nitro follow the six
  // above, after the variety and nitro rows.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double* ref = kOatsDiffsVN[i];
    const size_t row = 6 + i;
    EXPECT_EQ(Num(*d, row, "_nitro"), ref[4]);
    for (int c = 0; c < 5; ++c) EXPECT_NEAR(Num(*d, row, cols[c]), ref[5 + c], 1e-6 * std::fabs(ref[5 + c])) << cols[c];
    EXPECT_NEAR(Num(*d, row, "Adjp"), ref[10], 1e-6 * ref[10]);
  }
  // Slices of variety*nitro by nitro.
  const nlohmann::json* sl = Table("Slices");
  ASSERT_NE(sl, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(*sl, i, "Effect"), "variety*nitro");
    EXPECT_EQ(Num(*sl, i, "nitro"), kOatsSlices[i][0]);
    EXPECT_EQ(Num(*sl, i, "NumDF"), 2);
    EXPECT_NEAR(Num(*sl, i, "FValue"), kOatsSlices[i][1], 1e-6 * kOatsSlices[i][1]);
    EXPECT_NEAR(Num(*sl, i, "DenDF"), kOatsSlices[i][2], 1e-6 * kOatsSlices[i][2]);
  }
}

// Comparisons with a control under ADJUST=DUNNETT: adjusted p-values and
// adjusted limits against the one-factor form computed in R, two-sided
// against the first and the third level and upper-tailed (control minus
// level, and level minus control, where a statistic far below 0 has an
// adjusted p-value of 1), on the unbalanced trial (Satterthwaite df, correlations of the
// differences away from 0.5) and on the balanced one (containment df 45,
// correlation 0.5, where R checks the form against the multivariate t).
TEST_F(rmlinf_e2e, OatsDunnettAgreesWithOneFactorForm) {
  // The statements of kOatsDunnett (1-based numbers).
  const char* statements[] = {"  lsmeans nitro / diff=control adjust=dunnett cl;\n",
                              "  lsmeans nitro / diff=control('3') adjust=dunnett cl;\n",
                              "  lsmeans nitro / diff=controll('3') adjust=dunnett cl;\n",
                              "  lsmeans nitro / diff=control('3') adjust=dunnett cl;\n",
                              "  lsmeans nitro / diff=controll('3') adjust=dunnett cl;\n",
                              "  lsmeans nitro / diff=controlu('3') adjust=dunnett cl;\n"};
  const struct {
    const char* rows;
    const char* ddfm;
    std::vector<int> numbers;
  } runs[] = {{kOatsRows, "satterthwaite", {1, 2, 3, 6}}, {kOatsBalancedRows, "contain", {4, 5}}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.ddfm);
    std::string more;
    for (int s : run.numbers) more += statements[s - 1];
    ASSERT_EQ(RunOats(run.ddfm, run.rows, "", more), 0) << Log();
    const nlohmann::json* d = Table("Diffs");
    ASSERT_NE(d, nullptr) << Listing();
    size_t row = 0;
    for (const auto& ref : kOatsDunnett) {
      if (std::find(run.numbers.begin(), run.numbers.end(), static_cast<int>(ref[0])) == run.numbers.end()) continue;
      SCOPED_TRACE("statement " + std::to_string(static_cast<int>(ref[0])) + " row " + std::to_string(row));
      EXPECT_EQ(Num(*d, row, "nitro"), ref[1]);
      EXPECT_EQ(Num(*d, row, "_nitro"), ref[2]);
      EXPECT_EQ(Text(*d, row, "Adjustment"), "Dunnett-Hsu");
      EXPECT_NEAR(Num(*d, row, "Adjp"), ref[3], PTolerance(ref[3]));
      EXPECT_NEAR(Num(*d, row, "AdjLower"), ref[4], 1e-6 * std::fabs(ref[4]));
      if (std::isnan(ref[5]))
        EXPECT_TRUE(std::isnan(Num(*d, row, "AdjUpper")));
      else
        EXPECT_NEAR(Num(*d, row, "AdjUpper"), ref[5], 1e-6 * std::fabs(ref[5]));
      ++row;
    }
    EXPECT_EQ(row, (*d)["rows"].size());
  }
}

// SolutionF under DDFM=SATTERTHWAITE: each column's estimate, standard
// error and the Satterthwaite df of its unit row; the aliased last levels
// show 0 with missing statistics.
TEST_F(rmlinf_e2e, OatsSolutionWithSatterthwaiteDf) {
  ASSERT_EQ(RunOats("satterthwaite solution"), 0) << Log();
  const nlohmann::json* f = Table("SolutionF");
  ASSERT_NE(f, nullptr) << Listing();
  ASSERT_EQ((*f)["rows"].size(), std::size(kOatsSolutionF));
  const char* cols[] = {"Estimate", "StdErr", "DF"};
  for (size_t i = 0; i < std::size(kOatsSolutionF); ++i)
    for (int c = 0; c < 3; ++c) {
      const double want = kOatsSolutionF[i][c], got = Num(*f, i, cols[c]);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << i << cols[c];
      else
        EXPECT_NEAR(got, want, 1e-6 * std::max(std::fabs(want), 1.0)) << i << cols[c];
    }
}

// ESTIMATE (limits, DIVISOR=, an upper-tailed test) and CONTRAST (one and
// two rows, the interaction filled in) with Satterthwaite df, against R.
TEST_F(rmlinf_e2e, OatsContrastsAndEstimatesAgreeWithR) {
  ASSERT_EQ(RunOats("satterthwaite", kOatsRows, "",
                    "  estimate 'v1-v3' variety 1 0 -1 / cl;\n  estimate 'half' variety 1 -1 0 / divisor=2 upper;\n"
                    "  contrast 'lin' nitro -3 -1 1 3;\n  contrast 'v' variety 1 -1 0, variety 1 0 -1;\n"),
            0)
      << Log();
  const nlohmann::json* e = Table("Estimates");
  ASSERT_NE(e, nullptr) << Listing();
  const char* cols[] = {"Estimate", "StdErr", "DF", "tValue", "Probt", "Lower", "Upper"};
  for (size_t i = 0; i < 2; ++i)
    for (int c = 0; c < (i == 0 ? 7 : 5); ++c)
      EXPECT_NEAR(Num(*e, i, cols[c]), kOatsEstimates[i][c], 1e-6 * std::fabs(kOatsEstimates[i][c])) << i << cols[c];
  EXPECT_EQ(Text(*e, 0, "Tails"), "Both");
  EXPECT_EQ(Text(*e, 1, "Tails"), "Upper");
  const nlohmann::json* c = Table("Contrasts");
  ASSERT_NE(c, nullptr);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(Num(*c, i, "FValue"), kOatsContrasts[i][0], 1e-6 * kOatsContrasts[i][0]) << i;
    EXPECT_NEAR(Num(*c, i, "DenDF"), kOatsContrasts[i][1], 1e-6 * kOatsContrasts[i][1]) << i;
    EXPECT_EQ(Num(*c, i, "NumDF"), i + 1.0);
  }
}

// The fit criteria of the same fit and the
// asymptotic covariance of the variances (inverse of half the numerical
// Hessian of the -2 res log likelihood in R).
TEST_F(rmlinf_e2e, OatsFitCriteriaAndAsymptoticCovariance) {
  ASSERT_EQ(RunOats("contain", kOatsRows, " ic asycov"), 0) << Log();
  const nlohmann::json* ic = Table("InfoCrit");
  ASSERT_NE(ic, nullptr) << Listing();
  const char* names[] = {"Neg2LogLike", "AIC", "AICC", "HQIC", "BIC", "CAIC"};
  const double* values = kOatsFit;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(Num(*ic, 0, names[k]), values[k], 1e-8 * values[k]) << names[k];
  EXPECT_EQ(Num(*ic, 0, "Parms"), 3);
  // The FitStatistics rows: -2 res log likelihood, AIC, AICC, BIC.
  const nlohmann::json* fs = Table("FitStatistics");
  ASSERT_NE(fs, nullptr);
  const double rows[] = {kOatsFit[0], kOatsFit[1], kOatsFit[2], kOatsFit[4]};
  for (size_t r = 0; r < 4; ++r) EXPECT_NEAR(Num(*fs, r, "Value"), rows[r], 1e-8 * rows[r]) << r;
  const nlohmann::json* w = Table("AsyCov");
  ASSERT_NE(w, nullptr);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) {
      const double ref = kOatsAsyCov[i * 3 + j];
      EXPECT_NEAR(Num(*w, i, "CovP" + std::to_string(j + 1)), ref, 1e-5 * std::fabs(ref)) << i << "," << j;
    }
}

// Kenward-Roger on the balanced trial: the scaled F, the df and Pr > F of
// the Type 1, 2 and 3 tests as pbkrtest gives them.
TEST_F(rmlinf_e2e, OatsKenwardRogerAgreesWithPbkrtest) {
  ASSERT_EQ(RunOats("kenwardroger", kOatsBalancedRows), 0) << Log();
  for (const RefKr& c : kOatsKr) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " effect " + std::to_string(c.effect));
    const nlohmann::json* t = Table("Tests" + std::to_string(c.type));
    ASSERT_NE(t, nullptr) << Listing();
    const size_t row = static_cast<size_t>(c.effect - 1);
    EXPECT_NEAR(Num(*t, row, "FValue"), c.f, 1e-6 * c.f);
    EXPECT_NEAR(Num(*t, row, "DenDF"), c.ddf, 1e-6 * c.ddf);
    EXPECT_NEAR(Num(*t, row, "ProbF"), c.p, PTolerance(c.p));
  }
}

// The Kenward-Roger adjusted covariance of the fixed effects on the balanced
// trial equals pbkrtest's vcovAdj: the standard errors of every cell mean
// and of every difference of two cells (which determine the covariance of
// all estimable functions), and the cell means' df, as R gives them.
TEST_F(rmlinf_e2e, OatsKenwardRogerCovarianceAgreesWithVcovAdj) {
  ASSERT_EQ(RunOats("kenwardroger", kOatsBalancedRows, "", "  lsmeans variety*nitro / diff;\n"), 0) << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(Num(*t, i, "StdErr"), kOatsKrCells[i][0], 1e-6 * kOatsKrCells[i][0]) << i;
    EXPECT_NEAR(Num(*t, i, "DF"), kOatsKrCells[i][1], 1e-6 * kOatsKrCells[i][1]) << i;
  }
  const nlohmann::json* d = Table("Diffs");
  ASSERT_NE(d, nullptr);
  for (size_t i = 0; i < 66; ++i) EXPECT_NEAR(Num(*d, i, "StdErr"), kOatsKrDiffSe[i], 1e-6 * kOatsKrDiffSe[i]) << i;
}

// Repeated measures with an unstructured and an AR(1) covariance: Type 1, 2
// and 3 F, df and Pr > F by Satterthwaite and Kenward-Roger, and the
// null-model test.
TEST_F(rmlinf_e2e, GrowthRepeatedMeasuresAgreeWithR) {
  const struct {
    const char *name, *type;
    double nullDf, nullChiSq;
  } structures[] = {{"un", "un", 9, kGrowthNullChiSq[0]}, {"ar1", "ar(1)", 1, kGrowthNullChiSq[1]}};
  for (const auto& st : structures)
    for (const char* ddfm : {"satterthwaite", "kenwardroger"}) {
      SCOPED_TRACE(std::string(st.name) + " " + ddfm);
      ASSERT_EQ(RunGrowth(st.type, ddfm), 0) << Log();
      const bool kr = ddfm[0] == 'k';
      for (const RefRm& c : kGrowthTests) {
        if (std::string(c.structure) != st.name) continue;
        SCOPED_TRACE("type " + std::to_string(c.type) + " effect " + std::to_string(c.effect));
        const nlohmann::json* t = Table("Tests" + std::to_string(c.type));
        ASSERT_NE(t, nullptr) << Listing();
        const size_t row = static_cast<size_t>(c.effect - 1);
        const double f = kr ? c.krF : c.f, df = kr ? c.krDf : c.satterthwaite, p = kr ? c.pKr : c.pSatterthwaite;
        EXPECT_NEAR(Num(*t, row, "FValue"), f, 1e-6 * f);
        EXPECT_EQ(Num(*t, row, "NumDF"), c.numDf);
        EXPECT_NEAR(Num(*t, row, "DenDF"), df, 1e-6 * df);
        EXPECT_NEAR(Num(*t, row, "ProbF"), p, PTolerance(p));
      }
      const nlohmann::json* lrt = Table("LRT");
      ASSERT_NE(lrt, nullptr);
      EXPECT_EQ(Num(*lrt, 0, "DF"), st.nullDf);
      EXPECT_NEAR(Num(*lrt, 0, "ChiSq"), st.nullChiSq, 1e-6 * st.nullChiSq);
    }
}

// REPEATED HLM and HLPS with an unstructured covariance: the tables of the
// within-subject effects, whose F here (one numerator dimension) is the
// exact Hotelling-Lawley F.
TEST_F(rmlinf_e2e, GrowthHotellingLawleyAgreesWithR) {
  ASSERT_EQ(Run(std::string("data growth;\n  input s sex t y;\n  datalines;\n") + kGrowthRows +
                ";\nrun;\nproc remla data=growth;\n  class s sex t;\n  model y = sex t sex*t / htype=1,3;\n"
                "  repeated t / subject=s type=un hlm hlps;\nrun;\n"),
            0)
      << Log();
  for (const char* name : {"HLM1", "HLPS1", "HLM3", "HLPS3"}) {
    SCOPED_TRACE(name);
    const nlohmann::json* t = Table(name);
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), 2u);
    EXPECT_EQ(Text(*t, 0, "Effect"), "t");
    for (size_t i = 0; i < 2; ++i) {
      if (name[std::strlen(name) - 1] == '1' && i == 0) continue;  // Type 1 t: the weighted mean
      EXPECT_NEAR(Num(*t, i, "FValue"), kGrowthHotelling[i][0], 1e-6 * kGrowthHotelling[i][0]) << i;
      EXPECT_EQ(Num(*t, i, "NumDF"), kGrowthHotelling[i][1]);
      EXPECT_NEAR(Num(*t, i, "DenDF"), kGrowthHotelling[i][2], 1e-9) << i;
    }
  }
  EXPECT_EQ(Table("HLM2"), nullptr);
}

// EMPIRICAL: the tests of every type use the sandwich covariance (fits
// through V and fits of a random intercept from the subjects'
// cross-products); with DDFM=RESIDUAL the df is N - rank X.
TEST_F(rmlinf_e2e, GrowthEmpiricalCovarianceAgreesWithR) {
  for (const auto& [name, type] : {std::pair{"un", "un"}, std::pair{"ar1", "ar(1)"}, std::pair{"ri", "ri"}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(RunGrowth(type, "residual", " empirical"), 0) << Log();
    for (const RefRm& c : kGrowthTests) {
      if (std::string(c.structure) != name) continue;
      SCOPED_TRACE("type " + std::to_string(c.type) + " effect " + std::to_string(c.effect));
      const nlohmann::json* t = Table("Tests" + std::to_string(c.type));
      ASSERT_NE(t, nullptr) << Listing();
      const size_t row = static_cast<size_t>(c.effect - 1);
      EXPECT_NEAR(Num(*t, row, "FValue"), c.empiricalF, 1e-6 * c.empiricalF);
      EXPECT_EQ(Num(*t, row, "DenDF"), 100);
      EXPECT_NEAR(Num(*t, row, "ProbF"), c.pEmpirical, PTolerance(c.pEmpirical));
    }
  }
}

}  // namespace
