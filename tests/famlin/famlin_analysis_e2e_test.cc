// FAMLIN's analyses after the fit, run through qor on the shared FAMLIN
// data: ESTIMATE with EXP, CONTRAST by likelihood ratio and Wald, LSMEANS
// with differences and limits, and the observation statistics of a
// Poisson rate model and a logistic events/trials model. Expected values:
// R's glm with multcomp::glht, emmeans, anova-style refits, predict,
// residuals, rstandard and rstudent (tests/reference/famlin_con.R).
#include <cmath>
#include <string>
#include <vector>

#include "tests/famlin/famlin_con_cum_ref.h"
#include "tests/famlin/famlin_con_ref.h"
#include "tests/famlin/famlin_cumulative_ref.h"
#include "tests/famlin/famlin_far_covariate_ref.h"
#include "tests/famlin/famlin_freq_obstats_ref.h"
#include "tests/famlin/famlin_proc_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;
using namespace famlin_con_ref;

constexpr double kTol = 1e-6;

std::string data_step() {
  return std::string("data d;\n  input x1 x2 g y n z w f t lt yb;\n  datalines;\n") + famlin_proc_ref::kData + ";\nrun;\n";
}

class FamlinAnalysis : public QorRun {
 protected:
  // code: the step's expected code (4 where a WARNING is logged).
  void RunStep(const std::string& stmts, int code = 0) {
    ASSERT_EQ(Run(data_step() + stmts), code) << Log() << Listing();
  }
  // Column `column` of table t, rows 0.., against R's values.
  template <size_t N>
  void Agrees(const nlohmann::json& t, const char* column, const double (&expected)[N], double tol = kTol) {
    ASSERT_EQ(t["rows"].size(), N) << column;
    for (size_t i = 0; i < N; ++i)
      EXPECT_TRUE(Close(Num(t, i, column), expected[i], tol, 1e-9)) << column << " row " << i << ": "
                                                                     << Num(t, i, column) << " vs " << expected[i];
  }
};

const char* kPoisson =
    "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson offset=lt obstats;\n";

TEST_F(FamlinAnalysis, EstimatesWithExpAgreeWithGlht) {
  RunStep(std::string(kPoisson) +
          "  estimate 'g1-g3' g 1 0 -1 / exp;\n  estimate 'rate' intercept 1 x1 1 g 0 1 0 / exp;\n"
          "  estimate 'noest' g 1 0 0;\n  estimate 'quarter' x1 1 / divisor=4;\n"
          "  estimate 'minus quarter' x1 1 / divisor=-4;\nrun;\n");
  const auto* t = Table("Estimates");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 7u);
  for (const auto& [row, ref] : {std::pair{0, kEstG13}, std::pair{2, kEstRate}}) {
    EXPECT_TRUE(Close(Num(*t, row, "Estimate"), ref[0], kTol));
    EXPECT_TRUE(Close(Num(*t, row, "StdErr"), ref[1], kTol));
    EXPECT_TRUE(Close(Num(*t, row, "ChiSq"), ref[2], kTol));
    EXPECT_TRUE(Close(Num(*t, row, "ProbChiSq"), ref[3], kTol));
    EXPECT_TRUE(Close(Num(*t, row, "LowerCL"), ref[4], kTol));
    EXPECT_TRUE(Close(Num(*t, row, "UpperCL"), ref[5], kTol));
    // The exponentiated row: estimate, limits and delta-method error.
    EXPECT_TRUE(Close(Num(*t, row + 1, "Estimate"), std::exp(ref[0]), kTol));
    EXPECT_TRUE(Close(Num(*t, row + 1, "StdErr"), std::exp(ref[0]) * ref[1], kTol));
    EXPECT_TRUE(Close(Num(*t, row + 1, "LowerCL"), std::exp(ref[4]), kTol));
    EXPECT_TRUE(Close(Num(*t, row + 1, "UpperCL"), std::exp(ref[5]), kTol));
    EXPECT_TRUE(std::isnan(Num(*t, row + 1, "ChiSq")));
  }
  // g1 alone is confounded with the intercept: no estimate, no statistics.
  EXPECT_TRUE(std::isnan(Num(*t, 4, "Estimate")));
  EXPECT_TRUE(std::isnan(Num(*t, 4, "StdErr")));
  // DIVISOR= divides the estimate and its error, not the chi-square; a
  // negative divisor turns the estimate's sign only (the error stays
  // positive, the limits in order).
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  for (const auto& [row, divisor] : {std::pair{5, 4.0}, std::pair{6, -4.0}}) {
    const double est = Num(*pe, 1, "Estimate") / divisor, se = Num(*pe, 1, "StdErr") / 4;
    EXPECT_TRUE(Close(Num(*t, row, "Estimate"), est, 1e-12)) << divisor;
    EXPECT_TRUE(Close(Num(*t, row, "StdErr"), se, 1e-12)) << divisor;
    EXPECT_TRUE(Close(Num(*t, row, "ChiSq"), Num(*pe, 1, "ChiSq"), 1e-10)) << divisor;
    EXPECT_TRUE(Close(Num(*t, row, "LowerCL"), est - 1.959963984540054 * se, 1e-12)) << divisor;
    EXPECT_TRUE(Close(Num(*t, row, "UpperCL"), est + 1.959963984540054 * se, 1e-12)) << divisor;
  }
}

TEST_F(FamlinAnalysis, ContrastsByLikelihoodRatioAndWald) {
  RunStep(std::string(kPoisson) +
          "  contrast 'g' g 1 -1 0, g 1 0 -1;\n  contrast 'g wald' g 1 -1 0, g 1 0 -1 / wald;\n"
          "  contrast 'g12' g 1 -1 0;\n  contrast 'twice' g 1 -1 0, g 2 -2 0;\n"
          "  contrast 'noest' g 1 0 0;\nrun;\n",
          4);
  const auto* t = Table("Contrasts");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 5u);
  EXPECT_EQ(Num(*t, 0, "DF"), 2);
  EXPECT_TRUE(Close(Num(*t, 0, "ChiSq"), kConG[0], kTol));
  EXPECT_TRUE(Close(Num(*t, 0, "ProbChiSq"), kConG[1], kTol));
  EXPECT_EQ(Text(*t, 0, "Type"), "LR");
  EXPECT_TRUE(Close(Num(*t, 1, "ChiSq"), kConG[2], kTol));
  EXPECT_TRUE(Close(Num(*t, 1, "ProbChiSq"), kConG[3], kTol));
  EXPECT_EQ(Text(*t, 1, "Type"), "Wald");
  EXPECT_TRUE(Close(Num(*t, 2, "ChiSq"), kConG12[0], kTol));
  EXPECT_TRUE(Close(Num(*t, 2, "ProbChiSq"), kConG12[1], kTol));
  // Dependent rows: one constraint, the same statistic as 'g12'; the
  // second row is listed.
  EXPECT_EQ(Num(*t, 3, "DF"), 1);
  EXPECT_TRUE(Close(Num(*t, 3, "ChiSq"), kConG12[0], kTol));
  const auto* dep = Table("LinDep");
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(Num(*dep, 0, "Row"), 2);
  // Not estimable: no test, the row listed.
  EXPECT_EQ(Num(*t, 4, "DF"), 0);
  EXPECT_TRUE(std::isnan(Num(*t, 4, "ChiSq")));
  const auto* ne = Table("NonEst");
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(Num(*ne, 0, "Row"), 1);
}

TEST_F(FamlinAnalysis, LsmeansWithDifferencesAgreeWithEmmeans) {
  RunStep(std::string(kPoisson) + "  lsmeans g / diff cl;\nrun;\n");
  const auto* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  Agrees(*t, "Estimate", kLsmEst);
  Agrees(*t, "StdErr", kLsmSe);
  Agrees(*t, "LowerCL", kLsmLower);
  Agrees(*t, "UpperCL", kLsmUpper);
  EXPECT_EQ(Text(*t, 2, "g"), "3");
  EXPECT_EQ(Num(*t, 0, "DF"), 1);
  const auto* d = Table("LSMeanDiffs");
  ASSERT_NE(d, nullptr);
  Agrees(*d, "Estimate", kDiffEst);
  Agrees(*d, "StdErr", kDiffSe);
  Agrees(*d, "ChiSq", kDiffChi);
  EXPECT_EQ(Text(*d, 1, "g"), "1");
  EXPECT_EQ(Text(*d, 1, "_g"), "3");
}

// With FREQ the continuous effects enter the LS-means at their means over
// the frequency-weighted records, as for the records replicated.
TEST_F(FamlinAnalysis, LsmeansWithFrequenciesAgreeWithTheReplicatedRecords) {
  RunStep("proc famlin data=d;\n  class g;\n  freq f;\n  model y = x1 g / dist=poisson offset=lt;\n  lsmeans g;\nrun;\n");
  const auto* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  Agrees(*t, "Estimate", kLsmFreqEst);
  Agrees(*t, "StdErr", kLsmFreqSe);
}

TEST_F(FamlinAnalysis, ObservationStatisticsOfPoissonRates) {
  RunStep(std::string(kPoisson) + "run;\n");
  const auto* t = Table("ObStats");
  ASSERT_NE(t, nullptr) << Listing();
  Agrees(*t, "Xbeta", kPoisXbeta);
  Agrees(*t, "Std", kPoisStd);
  Agrees(*t, "Pred", kPoisPred);
  Agrees(*t, "Lower", kPoisLower);
  Agrees(*t, "Upper", kPoisUpper);
  Agrees(*t, "Resraw", kPoisResraw);
  Agrees(*t, "Reschi", kPoisReschi);
  Agrees(*t, "Resdev", kPoisResdev);
  Agrees(*t, "Stresdev", kPoisStresdev);
  Agrees(*t, "Streschi", kPoisStreschi);
  Agrees(*t, "Reslik", kPoisReslik);
  Agrees(*t, "Hesswgt", kPoisHesswgt);
}

// A FREQ value that is not a whole number: the fit counts the record by the
// whole part (2 for 2.7) and leaves out one whose whole part is 0 (0.5).
// The leverage and the standardized residuals take the same count, both in
// the ObStats table and in OUTPUT; the record left out is predicted but has
// no residuals, and under REPEATED the same holds for GEE's statistics.
TEST_F(FamlinAnalysis, ObservationStatisticsCountFrequenciesAsTheFitDid) {
  namespace fq = famlin_freq_obstats_ref;
  ASSERT_EQ(Run(std::string(fq::kData) +
                "proc famlin data=fq;\n  freq f;\n  model y = x / dist=poisson obstats;\n"
                "  output out=o pred=mu stdresdev=sd stdreschi=sc;\nrun;\n"
                "proc famlin data=fq;\n  class x;\n  freq f;\n  model y = x / dist=poisson obstats;\n"
                "  repeated subject=x;\nrun;\n"),
            0)
      << Log();
  auto agrees = [](const nlohmann::json& t, const char* column, const std::vector<double>& expected) {
    ASSERT_EQ(t["rows"].size(), expected.size()) << column;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] == fq::kMiss) {
        EXPECT_TRUE(std::isnan(Num(t, i, column))) << column << " row " << i;
      } else {
        EXPECT_TRUE(Close(Num(t, i, column), expected[i], 1e-8, 1e-12)) << column << " row " << i << ": " << Num(t, i, column);
      }
    }
  };
  const auto* t = Table("ObStats", 0, 1);
  ASSERT_NE(t, nullptr) << Listing();
  agrees(*t, "Pred", fq::kPred);
  agrees(*t, "Stresdev", fq::kStresdev);
  agrees(*t, "Streschi", fq::kStreschi);
  EXPECT_TRUE(Close(Num(*t, 1, "f"), 2.7, 1e-15));
  const auto out = Csv("o.csv");
  ASSERT_EQ(out.size(), 9u);
  size_t sd = 0;
  while (sd < out[0].size() && out[0][sd] != "sd") ++sd;
  ASSERT_LT(sd, out[0].size());
  EXPECT_TRUE(Close(std::stod(out[2][sd]), fq::kStresdev[1], 1e-8));
  EXPECT_EQ(out[6][sd], ".");
  const auto* g = Table("ObStats", 0, 2);
  ASSERT_NE(g, nullptr) << Listing();
  EXPECT_FALSE(std::isnan(Num(*g, 5, "Pred")));
  for (const char* column : {"Resraw", "Reschi"}) {
    EXPECT_FALSE(std::isnan(Num(*g, 4, column))) << column;
    EXPECT_TRUE(std::isnan(Num(*g, 5, column))) << column;
  }
}

TEST_F(FamlinAnalysis, ObservationStatisticsOfEventsTrials) {
  RunStep(
      "proc famlin data=d;\n  model y/n = x1 x2 / dist=binomial obstats;\n"
      "  contrast 'x2' x2 1;\nrun;\n");
  const auto* t = Table("ObStats");
  ASSERT_NE(t, nullptr) << Listing();
  Agrees(*t, "Xbeta", kBinXbeta);
  Agrees(*t, "Std", kBinStd);
  Agrees(*t, "Pred", kBinPred);
  Agrees(*t, "Lower", kBinLower);
  Agrees(*t, "Upper", kBinUpper);
  Agrees(*t, "Resraw", kBinResraw);
  Agrees(*t, "Reschi", kBinReschi);
  Agrees(*t, "Resdev", kBinResdev);
  Agrees(*t, "Stresdev", kBinStresdev);
  Agrees(*t, "Streschi", kBinStreschi);
  Agrees(*t, "Reslik", kBinReslik);
  Agrees(*t, "Hesswgt", kBinHesswgt);
  const auto* c = Table("Contrasts");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Close(Num(*c, 0, "ChiSq"), kBinConX2[0], kTol));
  EXPECT_TRUE(Close(Num(*c, 0, "ProbChiSq"), kBinConX2[1], kTol));
}

// OUTPUT without an observation-statistics option: the OUT= data set has
// the input variables and the statistics named, one observation per input
// observation, and no ObStats table is made.
TEST_F(FamlinAnalysis, OutputDataSetCarriesTheStatistics) {
  RunStep(
      "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson offset=lt;\n"
      "  output out=o pred=mu xbeta=eta stdxbeta=se lower=lo upper=hi reslik=rl;\nrun;\n");
  EXPECT_EQ(Table("ObStats"), nullptr);
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 25u) << Log();
  const std::vector<std::string>& head = rows[0];
  auto at = [&](const std::string& name) {
    for (size_t k = 0; k < head.size(); ++k)
      if (head[k] == name) return static_cast<int>(k);
    return -1;
  };
  ASSERT_GE(at("x1"), 0);
  ASSERT_GE(at("mu"), 0);
  // The statistics follow the input variables in the slot order.
  EXPECT_LT(at("yb"), at("mu"));
  EXPECT_LT(at("hi"), at("rl"));
  EXPECT_LT(at("rl"), at("eta"));
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(Close(std::stod(rows[i][static_cast<size_t>(at("mu"))]), kPoisPred[i - 1], kTol)) << i;
    EXPECT_TRUE(Close(std::stod(rows[i][static_cast<size_t>(at("eta"))]), kPoisXbeta[i - 1], kTol)) << i;
    EXPECT_TRUE(Close(std::stod(rows[i][static_cast<size_t>(at("lo"))]), kPoisLower[i - 1], kTol)) << i;
    EXPECT_TRUE(Close(std::stod(rows[i][static_cast<size_t>(at("rl"))]), kPoisReslik[i - 1], kTol)) << i;
  }
}

// BY groups write their observations one after the other; a Poisson model
// with an intercept fits each group's total exactly (sum of means = sum of
// counts), so every group's predicted values are its own fit's.
TEST_F(FamlinAnalysis, OutputAcrossByGroups) {
  ASSERT_EQ(Run("data e;\n  input g x y;\n  datalines;\n1 0 1\n1 1 3\n1 2 4\n1 3 6\n2 0 2\n2 1 2\n2 2 5\n2 3 9\n;\nrun;\n"
                "proc famlin data=e;\n  by g;\n  model y = x / dist=poisson;\n  output out=o pred=p;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 9u);
  double sum[2] = {0, 0}, total[2] = {0, 0};
  for (size_t i = 1; i < rows.size(); ++i) {
    const int g = std::stoi(rows[i][0]) - 1;
    total[g] += std::stod(rows[i][2]);
    sum[g] += std::stod(rows[i][3]);
  }
  EXPECT_TRUE(Close(sum[0], total[0], 1e-8));
  EXPECT_TRUE(Close(sum[1], total[1], 1e-8));
}

// Observations the fit cannot use still get their row: a missing
// covariate leaves every statistic missing; a negative count keeps the
// predicted values and limits but has no residuals.
TEST_F(FamlinAnalysis, UnusableObservationsKeepTheirRows) {
  RunStep(
      "data e;\n  input x y;\n  datalines;\n0 1\n1 3\n2 4\n. 2\n3 -1\n4 9\n5 12\n;\nrun;\n"
      "proc famlin data=e;\n  model y = x / dist=poisson obstats;\nrun;\n");
  const auto* t = Table("ObStats");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 7u);
  EXPECT_EQ(Num(*t, 3, "Observation"), 4);
  for (const char* c : {"Pred", "Xbeta", "Std", "Lower", "Upper", "Resraw", "Reschi"})
    EXPECT_TRUE(std::isnan(Num(*t, 3, c))) << c;
  for (const char* c : {"Pred", "Xbeta", "Std", "Lower", "Upper"}) EXPECT_FALSE(std::isnan(Num(*t, 4, c))) << c;
  for (const char* c : {"Resraw", "Reschi", "Resdev", "Reslik", "Hesswgt"}) EXPECT_TRUE(std::isnan(Num(*t, 4, c))) << c;
  EXPECT_FALSE(std::isnan(Num(*t, 5, "Reslik")));
}

// With DSCALE the likelihood-ratio contrast is scaled by the deviance
// dispersion and has its F form on the residual degrees of freedom; E
// prints the coefficient rows.
TEST_F(FamlinAnalysis, ScaledContrastHasItsFStatistic) {
  RunStep(
      "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson offset=lt dscale;\n"
      "  contrast 'g' g 1 -1 0, g 1 0 -1 / e;\nrun;\n");
  const auto* t = Table("Contrasts");
  ASSERT_NE(t, nullptr) << Listing();
  EXPECT_EQ(Num(*t, 0, "NumDF"), 2);
  EXPECT_EQ(Num(*t, 0, "DenDF"), kConGScaled[4]);
  EXPECT_TRUE(Close(Num(*t, 0, "ChiSq"), kConGScaled[0], kTol));
  EXPECT_TRUE(Close(Num(*t, 0, "ProbChiSq"), kConGScaled[1], kTol));
  EXPECT_TRUE(Close(Num(*t, 0, "FValue"), kConGScaled[2], kTol));
  EXPECT_TRUE(Close(Num(*t, 0, "ProbF"), kConGScaled[3], kTol));
  const auto* coef = Table("ContrastCoef");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ((*coef)["rows"].size(), 2u);
  // Intercept, x1, g1, g2, g3.
  const double rows[2][5] = {{0, 0, 1, -1, 0}, {0, 0, 1, 0, -1}};
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 5; ++j) EXPECT_EQ(Num(*coef, i, "Prm" + std::to_string(j + 1)), rows[i][j]);
}

// COV and CORR give the LS-means' covariance matrix (emmeans's vcov) and
// its correlations as columns; E lists the coefficient rows, one per level.
TEST_F(FamlinAnalysis, LsmeansCovarianceAndCoefficients) {
  RunStep(std::string(kPoisson) + "  lsmeans g / cov corr e;\nrun;\n");
  const auto* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) {
      const std::string k = std::to_string(j + 1);
      EXPECT_TRUE(Close(Num(*t, i, "Cov" + k), kLsmCov[i * 3 + j], kTol)) << i << "," << j;
      EXPECT_TRUE(Close(Num(*t, i, "Corr" + k),
                        kLsmCov[i * 3 + j] / std::sqrt(kLsmCov[i * 4] * kLsmCov[j * 4]), kTol))
          << i << "," << j;
    }
  // Alpha and limits only with CL or ALPHA=.
  EXPECT_EQ(QorRun::Column(*t, "LowerCL"), -1);
  const auto* coef = Table("LSMeanCoef");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ((*coef)["rows"].size(), 3u);
  EXPECT_EQ(Num(*coef, 1, "Prm1"), 1);
  EXPECT_EQ(Num(*coef, 1, "Prm4"), 1);
  EXPECT_EQ(Num(*coef, 1, "Prm3"), 0);
}

// A gamma model with the log link: the predicted means and the raw,
// Pearson and deviance residuals agree with glm.
TEST_F(FamlinAnalysis, GammaResiduals) {
  RunStep("proc famlin data=d;\n  model z = x1 x2 / dist=gamma link=log residuals predicted;\nrun;\n");
  const auto* t = Table("ObStats");
  ASSERT_NE(t, nullptr) << Listing();
  Agrees(*t, "Pred", kGamPred);
  Agrees(*t, "Resraw", kGamResraw);
  Agrees(*t, "Reschi", kGamReschi);
  Agrees(*t, "Resdev", kGamResdev);
  EXPECT_EQ(QorRun::Column(*t, "Lower"), -1);
}

// A normal model whose scale is estimated by maximum likelihood: the
// constrained fit estimates its own scale.
TEST_F(FamlinAnalysis, NormalContrastReestimatesTheScale) {
  RunStep("proc famlin data=d;\n  class g;\n  model z = x1 g;\n  contrast 'g' g 1 -1 0, g 1 0 -1;\nrun;\n");
  const auto* t = Table("Contrasts");
  ASSERT_NE(t, nullptr) << Listing();
  EXPECT_TRUE(Close(Num(*t, 0, "ChiSq"), kConNormalG[0], kTol));
  EXPECT_TRUE(Close(Num(*t, 0, "ProbChiSq"), kConNormalG[1], kTol));
}

// An effect named again in the MODEL (x twice, g*h as h*g) or in LSMEANS
// counts once: each keeps its Type 3 test instead of aliasing its copy
// (tests/reference/famlin_dup.R, drop1 of the models written once).
TEST_F(QorRun, FamlinEffectNamedTwiceCountsOnce) {
  const std::string data =
      "data d;\n  input g $ h $ x y;\n  datalines;\n"
      "a u 1 3\na v 2 9\na u 3 4\na v 4 12\nb u 1 2\nb v 2 8\nb u 3 6\nb v 4 5\n"
      "c u 1 1\nc v 2 9\nc u 3 7\nc v 4 15\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc famlin data=d;\n  class g;\n  model y = x g x / dist=poisson type3;\n  lsmeans g g;\nrun;\n"), 0)
      << Log();
  const auto* t3 = Table("Type3");
  ASSERT_NE(t3, nullptr) << Log();
  ASSERT_EQ((*t3)["rows"].size(), 2u);
  EXPECT_TRUE(Close(Num(*t3, 0, "ChiSq"), 11.95625461793631, 1e-8));
  EXPECT_TRUE(Close(Num(*t3, 1, "ChiSq"), 2.35492044067637, 1e-8));
  const auto* lsm = Table("LSMeans");
  ASSERT_NE(lsm, nullptr);
  EXPECT_EQ((*lsm)["rows"].size(), 3u);
  // A CLASS variable named twice (in one statement and in a second) is one.
  ASSERT_EQ(Run(data + "proc famlin data=d;\n  class g h g;\n  class h;\n  model y = g h g*h h*g / dist=poisson type3;\nrun;\n"), 0)
      << Log();
  const auto* levels = Table("ClassLevels");
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ((*levels)["rows"].size(), 2u);
  t3 = Table("Type3");
  ASSERT_NE(t3, nullptr);
  ASSERT_EQ((*t3)["rows"].size(), 3u);
  EXPECT_EQ(Num(*t3, 2, "DF"), 2);
  EXPECT_TRUE(Close(Num(*t3, 2, "ChiSq"), 1.26622812304612, 1e-8));
}

// The cumulative-logit model against ordinal::clm: ESTIMATE of an
// intercept and of a slope difference, a CONTRAST of the intercepts (the
// Wald test by force, with its note) and of an effect by the likelihood
// ratio, and the per-level observation statistics.
TEST_F(FamlinAnalysis, CumulativeLogitAnalyses) {
  namespace r = famlin_con_cum_ref;
  ASSERT_EQ(Run(std::string(famlin_cumulative_ref::kHousing) +
                "proc famlin data=housing;\n  class infl type cont;\n  freq freq;\n"
                "  model sat = infl type cont / dist=multinomial link=cumlogit obstats;\n"
                "  estimate 'theta1' intercept 1;\n  estimate 'high-low' infl 1 -1 0;\n"
                "  contrast 'theta' intercept 1 -1;\n"
                "  contrast 'type' type 1 -1 0 0, type 1 0 -1 0, type 1 0 0 -1;\n"
                "  output out=o pred=p xbeta=xb;\nrun;\n"),
            0)
      << Log();
  const auto* e = Table("Estimates");
  ASSERT_NE(e, nullptr) << Listing();
  for (const auto& [row, ref] : {std::pair{0, r::kEstTheta1}, std::pair{1, r::kEstInfl}}) {
    EXPECT_TRUE(Close(Num(*e, row, "Estimate"), ref[0], kTol));
    EXPECT_TRUE(Close(Num(*e, row, "StdErr"), ref[1], kTol));
    EXPECT_TRUE(Close(Num(*e, row, "ChiSq"), ref[2], kTol));
  }
  const auto* c = Table("Contrasts");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Text(*c, 0, "Type"), "Wald");
  EXPECT_TRUE(Logged(500, 568));
  EXPECT_TRUE(Close(Num(*c, 0, "ChiSq"), r::kConTheta[0], kTol));
  EXPECT_EQ(Text(*c, 1, "Type"), "LR");
  EXPECT_EQ(Num(*c, 1, "DF"), 3);
  EXPECT_TRUE(Close(Num(*c, 1, "ChiSq"), r::kConType[0], kTol));
  const auto* t = Table("ObStats");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 2u * 72u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Num(*t, i, "Level"), static_cast<double>(i % 2 + 1));
    EXPECT_EQ(Text(*t, i, "Value"), i % 2 == 0 ? "1" : "2");
    EXPECT_TRUE(Close(Num(*t, i, "Xbeta"), r::kObsXbeta[i], kTol));
    EXPECT_TRUE(Close(Num(*t, i, "Std"), r::kObsStd[i], kTol));
    EXPECT_TRUE(Close(Num(*t, i, "Pred"), r::kObsPred[i], kTol));
    EXPECT_TRUE(Close(Num(*t, i, "Lower"), r::kObsLower[i], kTol));
    EXPECT_TRUE(Close(Num(*t, i, "Upper"), r::kObsUpper[i], kTol));
  }
  // OUTPUT: one observation per input observation and level but the last,
  // with the level number and text.
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 1u + 2u * 72u);
  const std::vector<std::string>& head = rows[0];
  ASSERT_GE(head.size(), 4u);
  EXPECT_EQ(head[head.size() - 4], "_ORDER_");
  EXPECT_EQ(head[head.size() - 3], "_LEVEL_");
  EXPECT_EQ(head[head.size() - 2], "p");
  EXPECT_EQ(head[head.size() - 1], "xb");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::stod(rows[i + 1][head.size() - 4]), static_cast<double>(i % 2 + 1));
    EXPECT_TRUE(Close(std::stod(rows[i + 1][head.size() - 2]), r::kObsPred[i], kTol));
  }
}

// A covariate far from 0 (x + 1e8): the linear predictors' standard errors
// (ObStats) and the least-squares means' are formed from the covariance of
// the centred parametrization, where they are not the small difference of
// terms of 1e16 times their size, and agree with predict.glm on the same
// model (tests/reference/famlin_far_covariate.R): the weighted normal fit
// and the gamma fit with the reciprocal link.
TEST_F(FamlinAnalysis, StandardErrorsOfACovariateFarFromZeroAgreeWithPredict) {
  namespace r = famlin_far_covariate_ref;
  const std::string data = "data f;\n  input g $ x y w;\n  xs = x + 1e8;\n  datalines;\n"
    "a 0.66 1.324 1.08\n"
    "b 3.98 4.336 1.94\n"
    "c 2.10 4.599 1.55\n"
    "a 1.25 2.811 1.64\n"
    "b 2.67 3.219 1.41\n"
    "c 2.80 4.270 1.54\n"
    "a 2.91 3.514 0.66\n"
    "b 3.71 3.182 0.72\n"
    "c 3.32 2.314 0.67\n"
    "a 1.62 1.954 1.05\n"
    "b 0.79 2.487 1.50\n"
    "c 1.18 1.762 1.69\n"
    "a 3.42 3.336 1.30\n"
    "b 0.20 1.085 1.99\n"
    "c 3.73 2.308 1.10\n"
    "a 3.01 2.981 1.27\n"
    "b 1.96 1.583 0.90\n"
    "c 3.39 3.354 1.45\n"
    "a 2.31 2.038 1.73\n"
    "b 2.08 5.744 1.19\n"
    "c 0.31 2.691 1.33\n"
    "a 0.78 2.275 1.79\n"
    "b 1.96 2.537 0.96\n"
    "c 3.92 11.127 1.19\n"
    "a 0.86 0.621 0.54\n"
    "b 1.83 2.010 0.69\n"
    "c 2.70 5.045 1.17\n"
    "a 1.53 1.549 1.34\n"
    "b 2.79 1.946 1.01\n"
    "c 2.40 3.252 0.76\n"
    "a 2.40 1.044 0.82\n"
    "b 2.17 2.263 1.06\n"
    "c 3.54 4.421 1.28\n"
    "a 2.07 3.394 1.09\n"
    "b 3.90 10.334 0.90\n"
    "c 3.11 3.395 1.70\n"
    ";\nrun;\n";
  ASSERT_EQ(Run(data + "proc famlin data=f;\n  class g;\n  weight w;\n  model y = g xs / obstats;\n"
                       "  lsmeans g / cl;\nrun;\n"
                       "proc famlin data=f;\n  class g;\n  model y = g xs / dist=gamma pscale obstats;\nrun;\n"),
            0)
      << Log();
  const auto* normal = Table("ObStats", 0, 1);
  const auto* lsm = Table("LSMeans", 0, 1);
  const auto* gamma = Table("ObStats", 0, 2);
  ASSERT_NE(normal, nullptr) << Listing();
  ASSERT_NE(lsm, nullptr);
  ASSERT_NE(gamma, nullptr);
  Agrees(*normal, "Std", r::kNormalStd);
  Agrees(*gamma, "Std", r::kGammaStd);
  Agrees(*lsm, "Estimate", r::kNormalLsmeans);
  Agrees(*lsm, "StdErr", r::kNormalLsmeansSe);
}

// The example programs run cleanly and show their analyses.
TEST_F(FamlinAnalysis, ExamplesRun) {
  const struct {
    const char* name;
    const char* table;
  } cases[] = {{"famlin_rates", "LSMeanDiffs"},
               {"famlin_logistic", "ObStats"},
               {"famlin_gamma", "LSMeans"},
               {"famlin_ordinal", "Contrasts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(Read(std::string(QOR_SOURCE_DIR "/examples/") + c.name + ".qor")), 0) << Log();
    EXPECT_NE(Table("ParameterEstimates"), nullptr);
    EXPECT_NE(Table(c.table), nullptr) << Listing();
  }
}

}  // namespace
