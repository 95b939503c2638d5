// The LMF procedure end to end through qor: the univariate tables of an
// unbalanced two-way layout with an interaction, a covariate and an empty
// cell, FREQ and WEIGHT, BY groups, missing-value patterns, RUN groups,
// refused statements and option errors. Expected values:
// tests/reference/lmf_frame.R (R's lm, anova and car::Anova).
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/lmf/lmf_compare.h"

namespace {

using qor::test::expect_rel;
using qor::test::QorRun;

// Data of tests/reference/lmfcore.R; y1m and y2m with the missing values of
// the pattern test.
const char kData[] =
    "data d;\n"
    "  input A B x y1 y2 f w y1m y2m;\n"
    "  datalines;\n"
    "1 1 2.1 10.2 3.1 1 1.5 10.2 3.1\n"
    "1 1 3.4 12.5 2.8 2 0.5 12.5 2.8\n"
    "1 2 1.7 9.8 4.4 1 2 . 4.4\n"
    "1 2 4.2 14.1 3.9 3 1 14.1 3.9\n"
    "1 2 5.0 15.3 5.2 1 1 15.3 5.2\n"
    "2 1 2.8 11.7 2.2 1 0.8 11.7 2.2\n"
    "2 1 3.3 13.0 3.6 2 1.2 13.0 .\n"
    "2 2 4.1 15.2 4.8 1 1 15.2 4.8\n"
    "2 2 1.9 10.4 3.3 1 2.5 10.4 3.3\n"
    "2 2 2.6 11.9 2.9 1 1 11.9 2.9\n"
    "2 2 3.8 14.6 4.1 2 0.7 14.6 4.1\n"
    "3 1 4.4 16.8 5.5 1 1 16.8 .\n"
    "3 1 2.2 12.1 3.0 1 1.3 12.1 3.0\n"
    "3 1 3.1 13.7 3.8 1 0.9 13.7 3.8\n"
    "3 1 5.3 18.2 6.1 1 1 18.2 6.1\n"
    "3 1 1.5 10.9 2.4 2 1.1 10.9 2.4\n"
    ";\n"
    "run;\n";

// DF, SS, F, p of one test row.
struct Row {
  double df, ss, f, p;
};
// Overall ANOVA (model DF SS F p, error DF SS, total DF SS) and the fit
// statistics (R-square, CV, Root MSE, mean).
struct Overall {
  double v[8];
  double fit[4];
};

class lmf_frame : public QorRun {
 protected:
  int RunLmf(const std::string& statements, const std::string& options = "") {
    return Run(options + kData + statements);
  }

  // The occurrence-th OverallANOVA and FitStatistics tables against R.
  void CheckOverall(const Overall& want, int occurrence = 0) {
    const nlohmann::json* t = Table("OverallANOVA", occurrence);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), 3u);
    EXPECT_EQ(Text(*t, 0, "Source"), "Model");
    EXPECT_EQ(Text(*t, 1, "Source"), "Error");
    EXPECT_EQ(Text(*t, 2, "Source"), "Corrected Total");
    EXPECT_EQ(Num(*t, 0, "DF"), want.v[0]);
    expect_rel(Num(*t, 0, "SS"), want.v[1]);
    expect_rel(Num(*t, 0, "FValue"), want.v[2]);
    expect_rel(Num(*t, 0, "ProbF"), want.v[3]);
    EXPECT_EQ(Num(*t, 1, "DF"), want.v[4]);
    expect_rel(Num(*t, 1, "SS"), want.v[5]);
    expect_rel(Num(*t, 1, "MS"), want.v[5] / want.v[4]);
    EXPECT_EQ(Num(*t, 2, "DF"), want.v[6]);
    expect_rel(Num(*t, 2, "SS"), want.v[7]);
    const nlohmann::json* fs = Table("FitStatistics", occurrence);
    ASSERT_NE(fs, nullptr);
    expect_rel(Num(*fs, 0, "RSquare"), want.fit[0]);
    expect_rel(Num(*fs, 0, "CV"), want.fit[1]);
    expect_rel(Num(*fs, 0, "RootMSE"), want.fit[2]);
    expect_rel(Num(*fs, 0, "DepMean"), want.fit[3]);
  }

  // The text of message set/number in the last step's log ("" if absent).
  std::string LogText(int set, int number) const {
    for (const auto& e : Step()["log"])
      if (e["set"] == set && e["number"] == number) return e["text"].get<std::string>();
    return std::string();
  }

  // The ModelANOVA table of SS type k (occurrence-th of that type).
  void CheckModel(int k, const std::vector<std::string>& sources, const std::vector<Row>& want, int occurrence = 0) {
    const nlohmann::json* t = nullptr;
    for (int i = 0; const nlohmann::json* c = Table("ModelANOVA", i); ++i)
      if (Num(*c, 0, "HypothesisType") == k && occurrence-- == 0) {
        t = c;
        break;
      }
    ASSERT_NE(t, nullptr) << "no ModelANOVA table of type " << k;
    ASSERT_EQ((*t)["rows"].size(), sources.size());
    for (size_t r = 0; r < sources.size(); ++r) {
      SCOPED_TRACE(sources[r]);
      EXPECT_EQ(Text(*t, r, "Source"), sources[r]);
      EXPECT_EQ(Num(*t, r, "DF"), want[r].df);
      expect_rel(Num(*t, r, "SS"), want[r].ss);
      expect_rel(Num(*t, r, "FValue"), want[r].f);
      expect_rel(Num(*t, r, "ProbF"), want[r].p);
    }
  }
};

// y1 = A B A*B x on the layout with the empty cell A=3, B=2.
// The same with x moved 12,000 (1e4 times its spread) from 0: the sums of
// squares do not depend on its origin, and the sweep judges x against its
// sum of squares about its mean (a tolerance on the uncorrected sum warned
// that x's Type II sum of squares was near the singularity tolerance).
TEST_F(lmf_frame, TwoWayWithEmptyCellTypesOneAndTwoMatchR) {
  for (const char* origin : {"", "x = x + 12000;\n  "}) {
    SCOPED_TRACE(origin);
    std::string data = kData;
    data.insert(data.find("datalines;"), origin);
    ASSERT_EQ(Run(data + "proc lmf data=d;\n class A B;\n model y1 = A B A*B x / ss1 ss2;\nrun;\nquit;\n"), 0)
        << Log();
    CheckOverall({{5, 87.836729563458618, 198.88977583672019, 1.1330506367457835e-09, 10, 0.88327043654138104, 15,
                   88.719999999999999},
                  {0.99004429174322162, 2.2600658574111629, 0.29719866024956793, 13.15}});
    CheckModel(1, {"A", "B", "A*B", "x"},
               {{2, 10.78000000000001, 61.023213016226485, 2.4909599477042385e-06},
                {1, 3.4585263157894772, 39.155916157819306, 9.4134145986101615e-05},
                {1, 0.68530701754386514, 7.7587451044701492, 0.019269538050123453},
                {1, 72.912896230125284, 825.48779188885862, 6.0754333438798284e-11}});
    CheckModel(2, {"A", "B", "A*B", "x"},
               {{2, 8.2028419743877894, 46.434487304407405, 8.6811637011872463e-06},
                {1, 0.25463506412788894, 2.8828663747081107, 0.12037436038813566},
                {1, 0.19267629469349079, 2.1813963959662637, 0.17047303896137139},
                {1, 72.912896230125284, 825.48779188886249, 6.0754333438796978e-11}});
    const nlohmann::json* levels = Table("ClassLevels");
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(Text(*levels, 0, "Values"), "1 2 3");
  }
}

// Without the level A = 3 no cell is empty: Type III is car::Anova's type 3
// with sum-to-zero contrasts and Type IV equals it. Without SS options the
// tables are Types I and III.
TEST_F(lmf_frame, TypesThreeAndFourMatchCarAnovaWithoutEmptyCells) {
  const std::string complete =
      "data c;\n  input A B x y1 @@;\n  datalines;\n"
      "1 1 2.1 10.2 1 1 3.4 12.5 1 2 1.7 9.8 1 2 4.2 14.1 1 2 5.0 15.3 2 1 2.8 11.7\n"
      "2 1 3.3 13.0 2 2 4.1 15.2 2 2 1.9 10.4 2 2 2.6 11.9 2 2 3.8 14.6\n;\nrun;\n";
  ASSERT_EQ(Run(complete + "proc lmf data=c;\n class A B;\n model y1 = A B A*B x / ss3 ss4 ss1;\nrun;\nquit;\n"), 0)
      << Log();
  CheckOverall({{4, 39.563330902474959, 91.899460706316447, 1.636959029223567e-05, 6, 0.64576000661594224, 10,
                 40.209090909090904},
                {0.98393995009546609, 2.601813550627158, 0.32806503588362435, 12.609090909090908}});
  const std::vector<std::string> sources = {"A", "B", "A*B", "x"};
  CheckModel(1, sources,
             {{1, 0.48109090909091035, 4.4699972512577713, 0.078909383685479811},
              {1, 3.4585263157894812, 32.134473615796992, 0.0012966030836078148},
              {1, 0.68530701754386514, 6.3674462077808078, 0.045080828549803713},
              {1, 34.938406660050745, 324.62592575043061, 1.8804894827100728e-06}});
  const std::vector<Row> type3 = {{1, 1.22105171583474, 11.345252446650312, 0.015074623863978596},
                                  {1, 0.25595214236132435, 2.3781479782492823, 0.17398249675213059},
                                  {1, 0.15745136532459025, 1.4629400741278717, 0.27195304796702557},
                                  {1, 34.938406660050738, 324.62592575043055, 1.8804894827100762e-06}};
  CheckModel(3, sources, type3);
  CheckModel(4, sources, type3);
  ASSERT_EQ(Run(complete + "proc lmf data=c;\n class A B;\n model y1 = A B A*B x;\nrun;\nquit;\n"), 0) << Log();
  ASSERT_EQ(TableCount("ModelANOVA"), 2);
  CheckModel(1, sources,
             {{1, 0.48109090909091035, 4.4699972512577713, 0.078909383685479811},
              {1, 3.4585263157894812, 32.134473615796992, 0.0012966030836078148},
              {1, 0.68530701754386514, 6.3674462077808078, 0.045080828549803713},
              {1, 34.938406660050745, 324.62592575043061, 1.8804894827100728e-06}});
  CheckModel(3, sources, type3);
}

// NOINT: R-square about zero, the uncorrected total and the note under
// the fit statistics; INTERCEPT: the intercept row and the uncorrected total.
TEST_F(lmf_frame, NointAndInterceptUseTheUncorrectedTotal) {
  ASSERT_EQ(RunLmf("proc lmf data=d;\n model y1 = x / noint ss1;\nrun;\nquit;\n"), 0) << Log();
  const nlohmann::json* t = Table("OverallANOVA");
  ASSERT_NE(t, nullptr);
  const double noint[] = {1, 2758.3711741935485, 426.07422414281098, 1.9958423945245178e-12,
                          15, 97.108825806451563, 16, 2855.48};
  EXPECT_EQ(Num(*t, 0, "DF"), noint[0]);
  expect_rel(Num(*t, 0, "SS"), noint[1]);
  expect_rel(Num(*t, 0, "FValue"), noint[2]);
  expect_rel(Num(*t, 0, "ProbF"), noint[3]);
  EXPECT_EQ(Num(*t, 1, "DF"), noint[4]);
  expect_rel(Num(*t, 1, "SS"), noint[5]);
  EXPECT_EQ(Text(*t, 2, "Source"), "Uncorrected Total");
  EXPECT_EQ(Num(*t, 2, "DF"), noint[6]);
  expect_rel(Num(*t, 2, "SS"), noint[7]);
  const nlohmann::json* fs = Table("FitStatistics");
  ASSERT_NE(fs, nullptr);
  expect_rel(Num(*fs, 0, "RSquare"), 0.96599211838063948);
  expect_rel(Num(*fs, 0, "RootMSE"), 2.5443902453102796);
  EXPECT_NE(Step()["notes"].dump().find("about zero"), std::string::npos);

  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n model y1 = A x / intercept ss1;\nrun;\nquit;\n"), 0) << Log();
  CheckModel(1, {"Intercept", "A", "x"},
             {{1, 2766.7600000000002, 24952.332968713388, 2.7833587585916132e-21},
              {2, 10.78000000000001, 48.610314845293878, 1.7589739997871687e-06},
              {1, 76.609418204637279, 690.91056382972226, 5.6260142172813037e-12}});
  t = Table("OverallANOVA");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Num(*t, 0, "DF"), 4);
  expect_rel(Num(*t, 0, "SS"), 2854.1494182046372);
  expect_rel(Num(*t, 0, "FValue"), 6435.1160405584242);
  EXPECT_EQ(Text(*t, 2, "Source"), "Uncorrected Total");
  EXPECT_EQ(Num(*t, 2, "DF"), 16);
  expect_rel(Num(*t, 2, "SS"), 2855.48);
}

// ABSORB A: the absorbed variable's row leads the Type I table; the fit is
// that of lm with A entered first.
TEST_F(lmf_frame, AbsorbMatchesLmWithTheVariableFirst) {
  ASSERT_EQ(RunLmf("proc lmf data=d;\n absorb A;\n class B;\n model y1 = B x / ss1 ss3;\nrun;\nquit;\n"), 0)
      << Log();
  CheckOverall({{4, 87.644053268765134, 224.00843786428288, 1.8585084768712654e-10, 11, 1.0759467312348676, 15,
                 88.719999999999999},
                {0.98787255713215882, 2.3783364390054849, 0.31275124172922125, 13.15}});
  CheckModel(1, {"A", "B", "x"},
             {{2, 10.78000000000001, 55.104958525179704, 1.854385066587587e-06},
              {1, 3.4585263157894772, 35.358432131692304, 9.6437214409431262e-05},
              {1, 73.405526952975677, 750.46540227508012, 1.7891299730077263e-11}});
  CheckModel(3, {"B", "x"},
             {{1, 0.25463506412789116, 2.6032754448652882, 0.1349387152573055},
              {1, 73.405526952975663, 750.46540227508001, 1.7891299730077263e-11}});
}

// ABSORB display names longer than the name width end in the continuation
// text: the list of earlier variables is closed by it, a cut name of the
// first variable (which has no list) is not.
TEST_F(lmf_frame, LongAbsorbNamesAreCutCleanly) {
  ASSERT_EQ(Run("data d;\n input averyveryverylongabsorbvariable b g y @@;\n datalines;\n"
                "1 1 1 3 1 1 2 4 1 2 1 5 1 2 2 6 2 1 1 8 2 1 2 9 2 2 1 4 2 2 2 5 3 1 1 7 3 1 2 4 3 2 1 6 3 2 2 8\n"
                ";\nrun;\nproc lmf data=d;\n absorb averyveryverylongabsorbvariable b;\n class g;\n"
                " model y = g / ss1;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("ModelANOVA");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(*t, 0, "Source"), "averyveryverylong...");
  EXPECT_EQ(Text(*t, 1, "Source"), "b(averyveryveryl...)");
}

// An exact fit: the model's F is .I, also with the response in small units
// (an absolute floor of 2^-53 on the sums of squares made them 0 and F
// missing). The model SS is 2 (4/3)^2 + 2 (1/3)^2 + 2 (5/3)^2 = 84/9.
TEST_F(lmf_frame, ExactFitInAnyUnits) {
  for (const char* scale : {"1", "1e-9"}) {
    SCOPED_TRACE(scale);
    ASSERT_EQ(Run(std::string("data e;\n input A y @@;\n y = y * ") + scale +
                  ";\n datalines;\n1 2 1 2 2 3 2 3 3 5 3 5\n;\nrun;\nproc lmf data=e;\n class A;\n model y = A;\nrun;\nquit;\n"),
              0)
        << Log();
    const nlohmann::json* t = Table("OverallANOVA");
    ASSERT_NE(t, nullptr);
    const double unit = std::stod(scale) * std::stod(scale);
    expect_rel(Num(*t, 0, "SS") / unit, 84.0 / 9);
    EXPECT_EQ(Text(*t, 0, "FValue"), ".I");
  }
}

// Two groups at 0 and 5000 with noise of about 0.1: the residual sum of
// squares is 1e-9 of the total, far above what the arithmetic resolves, and
// is kept (a floor of 1.11e-9 times the total made it 0, every F .I and
// every p < .0001). The sweep resolves it to about 1e-15 of the total.
// Expected values: tests/reference/lmf_units.R.
TEST_F(lmf_frame, SmallResidualBesideALargeSpread) {
  ASSERT_EQ(Run("data d;\n input g b y @@;\n datalines;\n"
                "1 1 0.05 1 2 -0.12 1 3 0.08 1 1 0.11 1 2 -0.04 1 3 -0.09\n"
                "2 1 5000.02 2 2 5000.13 2 3 4999.93 2 1 4999.90 2 2 5000.06 2 3 5000.03\n"
                ";\nrun;\nproc lmf data=d;\n class g b;\n model y = g b;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("OverallANOVA");
  ASSERT_NE(t, nullptr);
  const double resolution = 1e-14 * 75000400.081500009;
  EXPECT_NEAR(Num(*t, 1, "SS"), 0.078816666666191165, resolution);
  const nlohmann::json* m = Table("ModelANOVA", 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(*m, 1, "Source"), "b");
  expect_rel(Num(*m, 1, "FValue"), 0.10911397758580518, 1e-5);
  expect_rel(Num(*m, 1, "ProbF"), 0.89793978483859993, 1e-5);
}

// A response in tiny units: times 1e-140 the t values and R-square of lm
// hold; times 1e-160 or 1e-300 the squares behind the sums of squares fall
// below the range in which doubles keep their digits (t 60.01 for 15.60,
// then R-square 0 and every t infinite), and LMF and JOVRA refuse the
// values with 172/419, as they refuse values too large with 172/404.
// Expected values: tests/reference/lmf_units.R.
TEST_F(lmf_frame, TinyValues) {
  const std::string data = "data d;\n input x z y @@;\n y = y * SCALE;\n datalines;\n"
                           "1 3 3.7 2 1 3.1 3 4 4.8 4 1 4.7 5 5 5.5 6 9 7.9 7 2 6 8 6 8.1 9 5 7.7 10 3 8 11 5 9.2 12 8 10\n"
                           ";\nrun;\n";
  auto scaled = [&](const char* scale) {
    std::string d = data;
    d.replace(d.find("SCALE"), 5, scale);
    return d;
  };
  ASSERT_EQ(Run(scaled("1e-140") + "proc lmf data=d;\n model y = x z / solution;\nrun;\nquit;\n"), 0) << Log();
  const nlohmann::json* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const double t[] = {9.872469050176635, 15.598115831265032, 6.5973173738794175};
  for (size_t i = 0; i < 3; ++i) expect_rel(Num(*pe, i, "tValue"), t[i]);
  expect_rel(Num(*Table("FitStatistics"), 0, "RSquare"), 0.98289390660173648);
  for (const char* scale : {"1e-160", "1e-300"})
    for (const char* proc : {"proc lmf data=d;\n model y = x z;", "proc jovra data=d;\n class x;\n model y = x;"}) {
      SCOPED_TRACE(std::string(scale) + " " + proc);
      EXPECT_NE(Run(scaled(scale) + proc + "\nrun;\nquit;\n"), 0);
      EXPECT_TRUE(Logged(172, 419)) << Log();
      EXPECT_EQ(TableCount("OverallANOVA"), 0);
    }
}

// CANONICAL with a WEIGHT variable: the total covariance behind the
// standardized coefficients and the total structure is the weighted one
// (weighted means; the count less 1 as divisor), also with the responses
// 30,000 from 0. The sums are weighted, and the means were taken over the
// count: the structure was missing and the coefficients 0.
TEST_F(lmf_frame, WeightedCanonicalAnalysisMatchesR) {
  for (const char* origin : {"", "y1 = y1 + 30000; y2 = y2 + 30000;\n  "}) {
    SCOPED_TRACE(origin);
    std::string data = kData;
    data.insert(data.find("datalines;"), origin);
    ASSERT_EQ(Run(data + "proc lmf data=d;\n class A;\n weight w;\n model y1 y2 = A / nouni;\n"
                         " manova h=A / canonical;\nrun;\nquit;\n"),
              0)
        << Log();
    const nlohmann::json* coef = Table("CanCoef");
    const nlohmann::json* structure = Table("CanStructure");
    ASSERT_TRUE(coef != nullptr && structure != nullptr);
    // tests/reference/lmf_frame.R, weighted canonical (absolute values).
    expect_rel(std::fabs(Num(*coef, 0, "SCan1")), 1.5957389167301999, 1e-9);
    expect_rel(std::fabs(Num(*coef, 1, "SCan1")), 1.2179627517681368, 1e-9);
    expect_rel(std::fabs(Num(*structure, 0, "TCan1")), 0.64755424226778435, 1e-9);
    expect_rel(std::fabs(Num(*structure, 1, "TCan1")), 0.056980083054735502, 1e-9);
  }
  // The repeated-measures means with the WEIGHT: weighted means, standard
  // deviations of the weighted sums of squares over the count less 1.
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n weight w;\n model y1 y2 = A / nouni;\n"
                   " repeated t 2 / mean nom nou;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* m = Table("RepeatedMeans");
  ASSERT_NE(m, nullptr);
  expect_rel(Num(*m, 0, "Mean"), 12.642162162162162);
  expect_rel(Num(*m, 0, "SD"), 2.7131176840615607);
  expect_rel(Num(*m, 1, "Mean"), 3.8059459459459459);
  expect_rel(Num(*m, 1, "SD"), 1.1456103452147519);
}

// A dependent whose mean is 0 has CV .I while the root MSE is positive.
TEST_F(lmf_frame, ZeroMeanGivesInfiniteCV) {
  ASSERT_EQ(Run("data z;\n input g y @@;\n datalines;\n1 -3 1 1 2 2 2 0\n;\nrun;\n"
                "proc lmf data=z;\n class g;\n model y = g / ss1;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* fs = Table("FitStatistics");
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(Num(*fs, 0, "DepMean"), 0);
  EXPECT_EQ(Text(*fs, 0, "CV"), ".I");
  // Error SS 8 + 2 = 10 on 2 df: root MSE sqrt(5).
  expect_rel(Num(*fs, 0, "RootMSE"), std::sqrt(5.0));
}

// FREQ f and WEIGHT w: lm on the rows repeated f times with weights w.
TEST_F(lmf_frame, FreqAndWeightMatchWeightedLm) {
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n freq f;\n weight w;\n model y1 = A x / ss1;\nrun;\nquit;\n"), 0)
      << Log();
  CheckOverall({{3, 118.93174311471051, 443.37804562811345, 4.7234352647011549e-17, 18, 1.6094402186228054, 21,
                 120.54118333333332},
                {0.98664821288362325, 2.34418744810448, 0.29902064390112726, 12.755833333333333}});
  CheckModel(1, {"A", "x"},
             {{2, 6.3704684012066259, 35.623700058844314, 5.521948918439421e-07},
              {1, 112.56127471350388, 1258.8867367666517, 4.1032602461059177e-18}});
}

// One table set per BY group.
TEST_F(lmf_frame, ByGroupsFitEachGroup) {
  // With BY groups the statements run once, at the first RUN: the CONTRAST
  // submitted after it is not run, and a warning says so (172/422).
  ASSERT_EQ(RunLmf("proc lmf data=d;\n by A;\n model y1 = x / ss1;\nrun;\n contrast 'x' x 1;\nrun;\nquit;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(172, 1));
  EXPECT_TRUE(Logged(172, 422));
  EXPECT_EQ(TableCount("Contrasts"), 0);
  const Overall want[] = {
      {{1, 22.838586403736379, 987.06540071767949, 7.0854945723450598e-05, 3, 0.069413596263623895, 4,
        22.908000000000001},
       {0.99696989714232476, 1.2286862570270847, 0.15211135861995306, 12.379999999999999}},
      {{1, 16.373682619647351, 146.74474569384003, 0.00026640917152686861, 4, 0.44631738035264257, 5,
        16.819999999999993},
       {0.97346507845703667, 2.6096480149109293, 0.33403494590859895, 12.799999999999999}},
      {{1, 38.043721649484532, 678.22845065243894, 0.00012419563200488101, 3, 0.16827835051546755, 4,
        38.211999999999996},
       {0.99559619097363483, 1.6515979855232914, 0.23683915112403997, 14.34}}};
  EXPECT_EQ(TableCount("OverallANOVA"), 3);
  for (int g = 0; g < 3; ++g) {
    SCOPED_TRACE(g);
    CheckOverall(want[g], g);
  }
}

// Two dependents with different missing values: one fit per pattern.
TEST_F(lmf_frame, MissingValuePatternsGetOneFitEach) {
  // Several patterns: the statements run once; a later RUN only logs 172/227.
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n model y1m y2m = A x / ss1;\nrun;\nrun;\nquit;\n"), 0) << Log();
  EXPECT_EQ(TableCount("OverallANOVA"), 2);
  EXPECT_TRUE(Logged(172, 227));
  CheckOverall({{3, 75.727965822085423, 271.86023146071358, 1.3511380601750081e-10, 11, 1.0213675112479228, 14,
                 76.74933333333334},
                {0.98669216438907714, 2.2785313450261637, 0.30471559187483227, 13.373333333333333}},
               0);
  CheckModel(1, {"A", "x"},
             {{2, 7.1298333333333366, 38.393705401321192, 1.0934085045490928e-05},
              {1, 68.598132488752157, 738.79328357949896, 1.9479652687053793e-11}},
             0);
  CheckOverall({{3, 9.2322882286012717, 4.3436733297762036, 0.033336467039025666, 10, 7.0848546285415832, 13,
                 16.317142857142855},
                {0.56580299072149276, 22.661578829097994, 0.84171578508078271, 3.7142857142857144}},
               1);
  CheckModel(1, {"A", "x"},
             {{2, 0.50964285714285862, 0.35967065230226786, 0.70657701296824893},
              {1, 8.7226453714584071, 12.311678684724068, 0.0056429499684978847}},
             1);
  const nlohmann::json* t = Table("OverallANOVA", 1);
  ASSERT_NE(t, nullptr);
  ASSERT_FALSE((*t)["groups"].empty());
  EXPECT_NE((*t)["groups"][0].get<std::string>().find("MissPattern"), std::string::npos);
}

// A second RUN processes only the statements submitted since the first.
TEST_F(lmf_frame, SecondRunProcessesOnlyTheNewStatements) {
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n model y1 = A x / ss1;\nrun;\n test h=A e=x;\nrun;\nquit;\n"), 0)
      << Log();
  EXPECT_EQ(TableCount("OverallANOVA"), 1);
  EXPECT_EQ(TableCount("ModelANOVA"), 1);
}

// Eleven CONTRAST statements outgrow the first statement table; the
// pending tables print before the output of a MEANS statement.
TEST_F(lmf_frame, ContrastTableGrowsAndTablesPrintBeforeMeans) {
  std::string statements = "proc lmf data=d;\n class A;\n model y1 = A x / ss1;\n";
  for (int k = 1; k <= 11; ++k) statements += " contrast 'c" + std::to_string(k) + "' x 1;\n";
  statements += " means A;\nrun;\nquit;\n";
  ASSERT_EQ(RunLmf(statements), 0) << Log();
  const nlohmann::json* t = Table("Contrasts");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 11u);
  for (size_t k = 0; k < 11; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Text(*t, k, "Source"), "c" + std::to_string(k + 1));
    // The slope's SS after A (anova of lm(y1 ~ A + x)).
    expect_rel(Num(*t, k, "SS"), 76.609418204637279);
    expect_rel(Num(*t, k, "FValue"), 690.91056382972226);
  }
  int contrasts = -1, means = -1, i = 0;
  for (const auto& table : Step()["tables"]) {
    if (table["name"] == "Contrasts" && contrasts < 0) contrasts = i;
    if (table["name"] == "Means" && means < 0) means = i;
    ++i;
  }
  ASSERT_GE(means, 0);
  EXPECT_LT(contrasts, means);
}

// Refused statements and option errors.
TEST_F(lmf_frame, RefusedAndFailingStatements) {
  EXPECT_NE(RunLmf("proc lmf data=d;\n class A;\n model y1 = A;\n model y2 = A;\nrun;\nquit;\n"), 0);
  EXPECT_TRUE(Logged(172, 38));
  // The step ends: the message does not say the statement is only ignored.
  EXPECT_EQ(Step()["exit"], 3000);
  EXPECT_EQ(LogText(172, 38).find("ignored"), std::string::npos) << LogText(172, 38);
  EXPECT_EQ(TableCount("OverallANOVA"), 0);
  // A second MODEL after a RUN group ran is set aside alone, in batch use
  // too: the fit made and its OUTPUT data set stay, and the step ends with
  // the warnings code (it used to end with 3000 and lose the data set).
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n model y1 = A;\n output out=o p=p;\nrun;\n"
                   " model y2 = A;\nrun;\nquit;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 38));
  EXPECT_TRUE(Logged(211, 2));
  EXPECT_EQ(TableCount("OverallANOVA"), 1);
  EXPECT_EQ(Csv("o.csv").size(), 1u + 16u) << Log();
  // Any other refusal in a later RUN group is set aside alone the same way:
  // the earlier groups' data sets are written and a valid statement beside
  // it still runs (these ended the step with 3000 or 1008 and lost them).
  for (const char* refused : {" bogus;\n", " lsmeans zz;\n", " lsmeans A / nosuchoption;\n",
                              " contrast 'c' A 1 -1 0 nosuch;\n"}) {
    SCOPED_TRACE(refused);
    ASSERT_EQ(RunLmf(std::string("proc lmf data=d outstat=os;\n class A;\n model y1 = A x;\n output out=o p=p;\n"
                                 " lsmeans A / out=lo;\nrun;\n") +
                     refused + " estimate 'e' x 1;\nrun;\nquit;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(211, 2));
    EXPECT_EQ(Step()["exit"], 4);
    EXPECT_EQ(TableCount("Estimates"), 1);
    EXPECT_EQ(Csv("o.csv").size(), 1u + 16u) << Log();
    EXPECT_EQ(Csv("lo.csv").size(), 1u + 3u) << Log();
    EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "os.csv"));
  }
  // JOVRA shares the rule: its OUTSTAT= of the first RUN group is written.
  for (const char* refused : {" bogus;\n", " means zz;\n"}) {
    SCOPED_TRACE(refused);
    ASSERT_EQ(RunLmf(std::string("proc jovra data=d outstat=os;\n class A;\n model y1 = A;\nrun;\n") + refused +
                     " means A;\nrun;\nquit;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(211, 2));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "os.csv"));
  }
  // Interactive: the second MODEL is taken back and the first one runs; the
  // statement set aside ends the step with the warnings code.
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n model y1 = A / ss1;\n model y2 = A;\nrun;\nquit;\n",
                   "options interactive=1;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 38));
  EXPECT_TRUE(Logged(211, 2));
  const nlohmann::json* t = Table("OverallANOVA");
  ASSERT_NE(t, nullptr);
  EXPECT_NE((*t)["groups"].dump().find("y1"), std::string::npos);
  // Interactive: a failing CLASS statement is taken back whole and the
  // procedure statement stays.
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A nosuch;\n class B;\n model y1 = B / ss1;\nrun;\nquit;\n",
                   "options interactive=1;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(211, 2));
  const nlohmann::json* levels = Table("ClassLevels");
  ASSERT_NE(levels, nullptr);
  ASSERT_EQ((*levels)["rows"].size(), 1u);
  EXPECT_EQ(Text(*levels, 0, "Class"), "B");
}

// A statement, option or BY group that is set aside ends only itself: the
// other statements' tables and the OUTPUT, OUTSTAT= and LSMEANS OUT= data
// sets are kept and the step ends with the warnings code. Messages that
// only inform are notes and leave the code at 0.
TEST_F(lmf_frame, RefusalsEndOnlyTheirStatement) {
  const struct {
    const char* what;
    const char* statement;
    int number;
    int exit;
    const char* says = nullptr;  // what the message must say happens
  } cases[] = {
      {"COV with OUT= of two effects", "lsmeans A B / cov out=lc;", 239, 4},
      {"AT variables and values differ", "lsmeans A / at (x y2)=(1);", 254, 4},
      {"AT names no covariate", "lsmeans A / at y2=1;", 255, 4},
      {"CONTROL values of the wrong count", "lsmeans A / pdiff=control('1' '2');", 258, 4, "effect is skipped"},
      {"CONTROL values of no level", "lsmeans A / pdiff=control('7');", 259, 4, "effect is skipped"},
      {"M= with more rows than dependents", "manova h=A m=(1 0, 0 1, 1 1);", 226, 4},
      {"M= row of the wrong length", "manova h=A m=(1 0, 0 1 0);", 228, 4},
      {"M= names a variable that is no dependent", "manova h=A m=y1 - x;", 28, 4},
      {"REPEATED levels that do not fit", "repeated a 2, b 2;", 75, 4},
      {"REPEATED one-level factor", "repeated a 1, b 2;", 76, 4},
      {"REPEATED level values of the wrong count", "repeated a 2 (1 2 3);", 77, 4},
      {"REPEATED POLYNOMIAL level values not distinct", "repeated a 2 (1 1) polynomial;", 80, 4},
      {"MEANS control value of no level", "means A / dunnett('9');", 243, 4},
      {"MEANS effect without CLASS variable", "means x;", 403, 4},
      {"TEST effect not in the model", "test h=B e=A;", 407, 4},
      {"CONTRAST E= effect not in the model", "contrast 'c' A 1 -1 0 / e=B;", 407, 4},
      {"LSMEANS E= effect not in the model", "lsmeans A / e=B pdiff;", 407, 4},
      {"MANOVA E= effect not in the model", "manova h=A e=B;", 407, 4},
      {"MEANS E= effect not in the model", "means A / e=B tukey;", 407, 4},
      {"MEANS effect not in the model", "means B;", 108, 4},
      {"RANDOM effect not in the model", "random B;", 109, 4},
      {"REPEATED reference level above the levels (a note)", "repeated a 2 contrast(5);", 79, 0},
      {"REPEATED level count taken from the dependents (a note)", "repeated a 5;", 409, 0},
      {"ESTIMATE DIVISOR=0 (a note)", "estimate 'e' A 1 -1 / divisor=0;", 408, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunLmf(std::string("proc lmf data=d outstat=os;\n class A B;\n model y1 y2 = A x / ss1;\n"
                                 " output out=o p=p1 p2;\n lsmeans A / out=lo;\n") +
                     " " + c.statement + "\nrun;\nquit;\n"),
              c.exit)
        << Log();
    EXPECT_TRUE(Logged(172, c.number));
    if (c.says != nullptr) {
      EXPECT_NE(LogText(172, c.number).find(c.says), std::string::npos) << LogText(172, c.number);
    }
    EXPECT_EQ(Step()["exit"], c.exit);
    for (const char* set : {"o.csv", "os.csv", "lo.csv"})
      EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / set)) << set;
    EXPECT_EQ(TableCount("OverallANOVA"), 2);
  }
  // MANOVA H=INTERCEPT without an intercept.
  EXPECT_EQ(RunLmf("proc lmf data=d outstat=os;\n class A;\n model y1 y2 = A x / noint;\n output out=o p=p1 p2;\n"
                   " manova h=intercept;\nrun;\nquit;\n"),
            4);
  EXPECT_TRUE(Logged(172, 250));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "o.csv"));
  // A FREQ value below 1 only leaves its observation out (a note).
  EXPECT_EQ(RunLmf("proc lmf data=d;\n class A;\n freq w;\n model y1 = A x;\nrun;\nquit;\n"), 0) << Log();
  EXPECT_TRUE(Logged(172, 406));
}

// A BY group without a usable observation is skipped with a warning and the
// others are analysed; when no group has one, nothing is analysed and the
// step fails.
TEST_F(lmf_frame, EmptyByGroupIsSkipped) {
  const char* data = "data b;\n input g A y x @@;\n datalines;\n"
                     "1 1 3 1 1 2 4 2 1 1 5 3 1 2 7 4\n2 1 . 1 2 2 . 2\n3 1 5 1 3 2 6 2 3 1 8 3 3 2 9 5\n;\nrun;\n";
  ASSERT_EQ(Run(std::string(data) + "proc lmf data=b outstat=os;\n by g;\n class A;\n model y = A x;\n"
                                    " output out=o p=p;\nrun;\nquit;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 410));
  EXPECT_FALSE(Logged(172, 17));
  EXPECT_EQ(TableCount("OverallANOVA"), 2);
  EXPECT_EQ(Csv("o.csv").size(), 11u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "os.csv"));
  ASSERT_NE(Run("data b;\n input g A y x @@;\n datalines;\n1 1 . 1 1 2 . 2 2 1 . 1 2 2 . 2\n;\nrun;\n"
                "proc lmf data=b;\n by g;\n class A;\n model y = A x;\nrun;\nquit;\n"),
            0);
  EXPECT_TRUE(Logged(172, 17));
  EXPECT_EQ(Step()["exit"], 2000);
}

// ABSORB data out of order: each run of a group is absorbed as a group of
// its own, with a warning; the tables and data sets are kept.
TEST_F(lmf_frame, UnsortedAbsorbIsAWarning) {
  ASSERT_EQ(Run("data u;\n input A B x y1 @@;\n datalines;\n"
                "1 1 2.1 10.2 1 2 3.4 12.5 2 1 1.7 9.8 2 2 4.2 14.1 1 1 5.0 15.3 1 2 2.8 11.7\n"
                "3 1 3.3 13.0 3 2 4.1 15.2 3 1 1.9 10.4 2 2 2.6 11.9\n;\nrun;\n"
                "proc lmf data=u outstat=os;\n absorb A;\n class B;\n model y1 = B x;\nrun;\nquit;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 64));
  EXPECT_EQ(TableCount("OverallANOVA"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "os.csv"));
  // An ABSORB variable that is also a CLASS variable is only noted.
  ASSERT_EQ(RunLmf("proc lmf data=d;\n absorb A;\n class A B;\n model y1 = B x;\nrun;\nquit;\n"), 0) << Log();
  EXPECT_TRUE(Logged(172, 13));
}

// Interactive mode: a statement with a syntax error is taken back (211/2)
// and the procedure goes on; the OUTPUT data set of the earlier RUN group
// is kept and the step ends with the warnings code. A statement before the
// MODEL statement is skipped the same way.
TEST_F(lmf_frame, TakenBackStatementsKeepTheRunGroups) {
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n model y1 = A x;\n output out=o p=p;\nrun;\n"
                   " contrast 'bad' A 1 -1 nosuch;\n lsmeans A / nosuchoption;\n estimate 'x' x 1;\nrun;\nquit;\n",
                   "options interactive=1;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(211, 2));
  EXPECT_EQ(TableCount("Estimates"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "o.csv"));
  ASSERT_EQ(RunLmf("proc lmf data=d;\n class A;\n test h=A e=A;\n model y1 = A;\n output out=o p=p;\nrun;\nquit;\n",
                   "options interactive=1;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 411));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "o.csv"));
}

TEST_F(lmf_frame, OptionErrorsEndWithCode2000) {
  struct Case {
    const char* what;
    std::string statements;
    int message;
  } cases[] = {
      {"two FREQ variables", "proc lmf data=d;\n freq f;\n freq w;\n model y1 = x;\nrun;\nquit;\n", 9},
      {"two WEIGHT variables", "proc lmf data=d;\n weight f;\n weight w;\n model y1 = x;\nrun;\nquit;\n", 10},
      {"a continuous effect in JOVRA", "proc jovra data=d;\n model y1 = x;\nrun;\nquit;\n", 114},
      {"a statement before MODEL", "proc lmf data=d;\n class A;\n test h=A e=A;\n model y1 = A;\nrun;\nquit;\n", 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunLmf(c.statements);
    EXPECT_EQ(Step()["exit"], 2000);
    EXPECT_TRUE(Logged(172, c.message));
  }
}

}  // namespace
