// LSMEANS through the runner: programs with PROC LMF, checked against the
// numbers of tests/reference/lmflsm.R (emmeans) on the unbalanced two-way
// fixture with a covariate, and the OUT= data set across BY groups.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace tail {
#include "tests/lmf/data/lsm_tail_ref.inc"
}  // namespace tail

namespace {

using qor::test::QorRun;

const char* kData = R"(data one;
  input a b x y @@;
  datalines;
1 1 2.1 10.2  1 1 3.4 12.5  1 2 1.7 9.8   1 2 4.2 14.1  1 2 5.0 15.3
2 1 2.8 11.7  2 1 3.3 13.0  2 2 4.1 15.2  2 2 1.9 10.4  2 2 2.6 11.9
2 2 3.8 14.6  3 1 4.4 16.8  3 1 2.2 12.1  3 1 3.1 13.7  3 1 5.3 18.2
3 1 1.5 10.9
;
run;
data plots;
  input g a b x y @@;
  datalines;
1 1 1 2.1 10.2  1 1 1 3.4 12.5  1 1 2 1.7 9.8   1 1 2 4.2 14.1  1 1 2 5.0 15.3
1 2 1 2.8 11.7  1 2 1 3.3 13.0  1 2 2 4.1 15.2  1 2 2 1.9 10.4  1 2 2 2.6 11.9
1 2 2 3.8 14.6  1 3 1 4.4 16.8  1 3 1 2.2 12.1  1 3 1 3.1 13.7  1 3 1 5.3 18.2
1 3 1 1.5 10.9
2 1 1 2.0 9.0   2 1 2 3.0 11.0  2 2 1 2.5 12.0  2 2 2 3.5 13.5  2 3 1 1.0 8.0
2 3 2 4.0 14.0  2 4 1 2.2 10.0  2 4 2 3.1 12.2  2 1 1 2.7 10.1  2 3 2 1.8 9.9
;
run;
)";

class lmflsm_e2e : public QorRun {
 protected:
  // Runs PROC LMF on the unbalanced fixture with the statements.
  int RunLmf(const std::string& model, const std::string& lsmeans) {
    return Run(std::string(kData) + "proc lmf data=one;\n  class a b;\n  model y = " + model +
               ";\n  " + lsmeans + "\nrun;\nquit;\n");
  }
  void ExpectColumn(const char* table, const char* column, const std::vector<double>& want, double tol,
                    int occurrence = 0) {
    SCOPED_TRACE(std::string(table) + "." + column);
    const nlohmann::json* t = Table(table, occurrence);
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      if (std::isnan(want[i]))
        EXPECT_TRUE(std::isnan(Num(*t, i, column)));
      else
        EXPECT_NEAR(Num(*t, i, column), want[i], tol * std::max(1.0, std::fabs(want[i])));
    }
  }
};

TEST_F(lmflsm_e2e, TukeyMeansLimitsAndDifferences) {
  ASSERT_EQ(RunLmf("a b x", "lsmeans a / stderr pdiff cl adjust=tukey;"), 0) << Log();
  ExpectColumn("LSMeans", "LSMean", {12.219279661016946, 12.992645278450361, 14.333734866828086}, 1e-9);
  ExpectColumn("LSMeans", "StdErr", {0.14124920743441916, 0.13256960565641454, 0.1722785352488215}, 1e-8);
  ExpectColumn("LSMeanCL", "LowerCL", {11.908392251579084, 12.700861543721391, 13.954552367343107}, 1e-8);
  // The limits carry the studentized range quantile to its accuracy.
  ExpectColumn("LSMeanDiffCL", "LowerCL", {-1.2878367947511133, -2.7387168527279386, -1.9704487728462512}, 2e-5);
  ExpectColumn("LSMeanDiffCL", "UpperCL", {-0.25889444011571727, -1.4901935588943398, -0.71173040390919684}, 2e-5);
  const nlohmann::json* d = Table("Diff");
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(Num(*d, 0, "2"), 0.0049086094505468303, 2e-5);
  EXPECT_NEAR(Num(*d, 1, "3"), 0.00034344887659354395, 2e-5);
}

TEST_F(lmflsm_e2e, OneSidedControlShowsOneSidedLimits) {
  ASSERT_EQ(RunLmf("a b x", "lsmeans a / pdiff=controlu cl;"), 0) << Log();
  const nlohmann::json* t = Table("LSMeanDiffCL");
  ASSERT_NE(t, nullptr) << Log();
  EXPECT_NEAR(Num(*t, 0, "LowerCL"), 0.3648292948577378, 1e-4);
  EXPECT_NEAR(Num(*t, 1, "LowerCL"), 1.61873538942396, 1e-4);
  EXPECT_EQ(Text(*t, 0, "UpperCL"), ".I");
  ExpectColumn("LSMeans", "ProbtDiff", {std::nan(""), 0.0017966853891911994, 1.7389420661206856e-06}, 1e-3);
}

TEST_F(lmflsm_e2e, AtMovesTheCovariate) {
  ASSERT_EQ(RunLmf("a b x", "lsmeans a / at x=3;"), 0) << Log();
  ExpectColumn("LSMeans", "yLSMean", {11.814346246973363, 12.587711864406778, 13.928801452784503}, 1e-9);
}

TEST_F(lmflsm_e2e, EmptyCellMeansAreNotEstimableAndSlicesMatchR) {
  ASSERT_EQ(RunLmf("a b a*b x", "lsmeans a b a*b / stderr slice=b;"), 4) << Log();
  const double na = std::nan("");
  ExpectColumn("LSMeans", "LSMean", {12.248335580650595, 12.951514832293947, na}, 1e-9);
  ExpectColumn("LSMeans", "LSMean", {13.024019326928476, na}, 1e-9, 1);
  ExpectColumn("SlicedANOVA", "FValue", {37.548128079732301, 18.280157591549031}, 1e-8);
  ExpectColumn("SlicedANOVA", "ProbF", {2.2410303191259588e-05, 0.0016227853581991399}, 1e-6);
}

// CONTROL values name the control level of each class variable; values
// that name no level end that effect with a warning.
TEST_F(lmflsm_e2e, ControlValuesNameTheControlLevel) {
  ASSERT_EQ(RunLmf("a b a*b x", "lsmeans a*b / pdiff=control('2' '1');\n  lsmeans a / pdiff=control('7');"), 4)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Log();
  ASSERT_EQ((*t)["rows"].size(), 5u);
  EXPECT_EQ(Text(*t, 2, "ProbtDiff"), "._");  // the cell a=2, b=1
  EXPECT_FALSE(std::isnan(Num(*t, 0, "ProbtDiff")));
  EXPECT_TRUE(Logged(172, 259));
  EXPECT_EQ(TableCount("LSMeans"), 1);
}

// SIMULATE with a level that is not estimable (variance 0): those
// comparisons get no simulated adjustment, with a warning; the LS-means, the
// next statement and the OUTPUT data set are kept.
TEST_F(lmflsm_e2e, SimulateWithoutAVarianceIsSetAside) {
  ASSERT_EQ(RunLmf("a b a*b x", "output out=o p=p;\n  lsmeans a / pdiff adjust=simulate(seed=1 nsamp=1000);\n"
                                "  lsmeans b / stderr;"),
            4)
      << Log();
  EXPECT_TRUE(Logged(183, 112));
  EXPECT_EQ(TableCount("LSMeans"), 2);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "o.csv"));
}

// ADJUST=SIMULATE with two dependents: the simulation of the first writes
// the sample size it chose into the request, and the second must start from
// the statement's options again, not take that size for a given NSAMP=
// (whose note would claim so) nor the accuracy it achieved. With NSAMP=
// given, each dependent reports its accuracy.
TEST_F(lmflsm_e2e, SimulationOptionsHoldForEveryDependent) {
  for (const std::string nsamp : {"", " nsamp=5000"}) {
    SCOPED_TRACE(nsamp);
    ASSERT_EQ(Run(std::string(kData) + "proc lmf data=one;\n  class a b;\n  model y x = a b;\n"
                                       "  lsmeans a / pdiff adjust=simulate(seed=4321 ciexact report" +
                  nsamp + ");\nrun;\nquit;\n"),
              0)
        << Log();
    EXPECT_EQ(Logged(183, 58), !nsamp.empty());
    const nlohmann::json* first = Table("SimDetails", 0);
    const nlohmann::json* second = Table("SimDetails", 1);
    ASSERT_TRUE(first != nullptr && second != nullptr) << Log();
    // Rows 2 to 5: samples drawn, target alpha, accuracy, its confidence.
    for (size_t row = 2; row < 6; ++row) EXPECT_EQ((*first)["rows"][row], (*second)["rows"][row]) << row;
  }
}

// OUT= keeps the observations of every BY group: the second group has four
// levels of a, so the data set gains COV4 and the first group's rows have
// it missing.
TEST_F(lmflsm_e2e, OutDataSetKeepsEveryByGroup) {
  ASSERT_EQ(Run(std::string(kData) +
                "proc lmf data=plots;\n  by g;\n  class a b;\n  model y = a b x;\n"
                "  lsmeans a / out=lsm cov;\nrun;\nquit;\n"),
            0)
      << Log();
  std::istringstream csv(Work("lsm.csv"));
  std::string header, line;
  std::getline(csv, header);
  EXPECT_NE(header.find("g,_NAME_,a,LSMEAN,STDERR,NUMBER,COV1,COV2,COV3"), std::string::npos) << header;
  EXPECT_NE(header.find("COV4"), std::string::npos) << header;
  EXPECT_EQ(header.find(",b,"), std::string::npos) << header;
  std::vector<std::string> rows;
  while (std::getline(csv, line))
    if (!line.empty()) rows.push_back(line);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].substr(0, 8), "1,y,1,12") << rows[0];
  EXPECT_EQ(rows[6].substr(0, 6), "2,y,4,") << rows[6];
  EXPECT_EQ(rows[0].substr(rows[0].rfind(',')), ",.") << rows[0];  // COV4 of the first group
  // _NAME_ is at least 8 characters long, as in the OUTSTAT= data set.
  const nlohmann::json meta = nlohmann::json::parse(Work("lsm.meta.json"));
  ASSERT_EQ(meta["variables"][1]["name"], "_NAME_");
  EXPECT_EQ(meta["variables"][1]["length"], 8);
}

// The covariances of OUT= COV with weights in large units: the variance
// factors shrink by the weights' factor, the mean square grows by it, and
// the covariances are the same (an absolute 1e-12 on the factors wrote 0).
TEST_F(lmflsm_e2e, OutCovariancesDoNotDependOnTheWeightsUnits) {
  std::vector<std::vector<double>> cov[2];
  const char* weights[] = {"w = 1;", "w = 1e14;"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(weights[k]);
    std::string data = kData;
    data.replace(data.find("datalines;"), 10, std::string(weights[k]) + "\n  datalines;");
    ASSERT_EQ(Run(data + "proc lmf data=one;\n  class a b;\n  weight w;\n  model y = a b x;\n"
                         "  lsmeans a / out=lsm cov;\nrun;\nquit;\n"),
              0)
        << Log();
    std::istringstream csv(Work("lsm.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_NE(line.find("NUMBER,COV1,COV2,COV3"), std::string::npos) << line;
    while (std::getline(csv, line)) {
      if (line.empty()) continue;
      std::vector<double> row;
      std::istringstream cells(line);
      int at = 0;
      for (std::string x; std::getline(cells, x, ','); ++at)
        if (at >= 4) row.push_back(std::stod(x));  // NUMBER and COV1..COV3
      cov[k].push_back(row);
    }
  }
  ASSERT_EQ(cov[0].size(), 3u);
  ASSERT_EQ(cov[1].size(), 3u);
  for (size_t l = 0; l < 3; ++l)
    for (size_t j = 1; j < 4; ++j) {
      SCOPED_TRACE(std::to_string(l) + "," + std::to_string(j));
      EXPECT_NE(cov[0][l][j], 0);
      EXPECT_NEAR(cov[1][l][j], cov[0][l][j], 1e-9 * std::fabs(cov[0][l][j]));
    }
}

// ADJUST=SIMULATE(SEED= BYSEED): every BY group starts from the given seed,
// so a group's simulated p-values and limits are those of the group run
// alone. Without SEED= each simulation of the step takes its own seed from
// the clock (two within one second got the same one).
TEST_F(lmflsm_e2e, SimulationSeedsOfGroupsAndStatements) {
  const std::string statements = "  class a b;\n  model y = a b x;\n"
                                 "  lsmeans a / pdiff cl adjust=simulate(seed=123 byseed nsamp=2000);\nrun;\nquit;\n";
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=plots;\n  by g;\n" + statements), 0) << Log();
  EXPECT_TRUE(Logged(172, 389));
  const nlohmann::json second = *Table("LSMeanDiffCL", 1);
  ASSERT_EQ(Run(std::string(kData) + "data two;\n  input g a b x y @@;\n  datalines;\n"
                                     "2 1 1 2.0 9.0   2 1 2 3.0 11.0  2 2 1 2.5 12.0  2 2 2 3.5 13.5  2 3 1 1.0 8.0\n"
                                     "2 3 2 4.0 14.0  2 4 1 2.2 10.0  2 4 2 3.1 12.2  2 1 1 2.7 10.1  2 3 2 1.8 9.9\n"
                                     ";\nrun;\nproc lmf data=two;\n" + statements),
            0)
      << Log();
  const nlohmann::json* alone = Table("LSMeanDiffCL");
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(second["rows"], (*alone)["rows"]);

  ASSERT_EQ(RunLmf("a b x", "lsmeans a / pdiff adjust=simulate(nsamp=1000);\n"
                            "  lsmeans b / pdiff adjust=simulate(nsamp=1000);"),
            0)
      << Log();
  std::vector<std::string> seeds;
  for (const auto& e : Step()["log"])
    if (e["set"] == 172 && e["number"] == 384) seeds.push_back(e["text"]);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_NE(seeds[0], seeds[1]);
}

// The headings of the LS-means tables: the dependent's name over the
// LS-means, the comparison (H0:LSMean=Control, H0:LSMean1=LSMean2) over the
// t values and p-values of the differences, the one-sided p-value's own
// heading, the level values over the coefficients of option E, and limits
// that say their confidence level and whether they are simultaneous. The
// control's row holds ._ in its difference columns. The limits of the
// differences have one number of decimals, whatever their signs.
TEST_F(lmflsm_e2e, HeadingsOfTheLSMeansTables) {
  ASSERT_EQ(RunLmf("a b x", "lsmeans a / pdiff=control tdiff;\n  lsmeans b / pdiff e;\n"
                            "  lsmeans a / pdiff=controlu;\n  lsmeans a / pdiff=control cl alpha=0.2;"),
            0)
      << Log();
  const std::string listing = Listing();
  for (const char* heading : {"y LSMEAN", "H0:LSMean=Control", "t Value", "H0:LSMean1=LSMean2", "Pr > t",
                              "Coefficients for b", "Least Squares Means for Effect a"})
    EXPECT_NE(listing.find(heading), std::string::npos) << heading << "\n" << listing;
  auto label = [](const nlohmann::json* table, const char* column) {
    const int k = Column(*table, column);
    return k < 0 ? std::string() : (*table)["columns"][static_cast<size_t>(k)]["label"].get<std::string>();
  };
  const nlohmann::json* cl = Table("LSMeanCL");
  const nlohmann::json* dcl = Table("LSMeanDiffCL");
  ASSERT_TRUE(cl && dcl) << listing;
  EXPECT_EQ(label(cl, "LowerCL"), "Lower 80% CL");
  EXPECT_EQ(label(dcl, "UpperCL"), "80% Simultaneous Upper Confidence Limit");
  for (const char* internal : {"yLSMean", "tDiff", "ProbtDiff", "Row1"})
    EXPECT_EQ(listing.find(internal), std::string::npos) << internal << "\n" << listing;
  // The comparison's spanning heading shows a dash on either side.
  {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.find("H0:LSMean=Control") != std::string::npos) {
        EXPECT_NE(line.find("- H0:LSMean=Control -"), std::string::npos) << line;
      }
    }
  }
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(*t, 0, "tDiff"), "._");
  EXPECT_EQ(Text(*t, 0, "ProbtDiff"), "._");
  // The coefficient columns are headed by the levels of b.
  const nlohmann::json* coef = Table("LSMeanCoef");
  ASSERT_NE(coef, nullptr);
  EXPECT_EQ((*coef)["columns"][1]["label"], "1");
  EXPECT_EQ((*coef)["columns"][2]["label"], "2");
  // Rows of the limits of the differences: "i j lower difference upper".
  std::istringstream in(listing);
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() != 5 || w[0].find('.') != std::string::npos || w[2].find('.') == std::string::npos) continue;
    if (w[1] != "1") continue;  // the control is the first level
    ++rows;
    const size_t decimals = w[2].size() - w[2].find('.');
    for (size_t k = 3; k < 5; ++k) EXPECT_EQ(w[k].size() - w[k].find('.'), decimals) << line;
  }
  EXPECT_EQ(rows, 2) << listing;
}

// The response moved by 1e8: the LS-means fill the column with their
// integer digits, and the standard errors and the differences of the means,
// which the move leaves as they are, keep decimals of their own (in the
// means' decimals they printed as "0.1" and "-0.8").
TEST_F(lmflsm_e2e, StandardErrorsAndDifferencesKeepTheirDigitsBesideLargeMeans) {
  std::string data = kData;
  data.replace(data.find("datalines;"), 10, "y = y + 1e8;\n  datalines;");
  ASSERT_EQ(Run(data + "proc lmf data=one;\n  class a b;\n  model y = a b x;\n"
                       "  lsmeans a / stderr pdiff cl;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr);
  auto decimals = [](const std::string& x) {
    return x.find('.') == std::string::npos ? 0 : x.size() - x.find('.') - 1;
  };
  std::istringstream in(Listing());
  int seRows = 0, diffRows = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() == 5 && w[1].rfind("10000001", 0) == 0 && w[4] == w[0]) {  // a, LSMean, StdErr, Pr > |t|, number
      SCOPED_TRACE(line);
      const size_t row = std::stoul(w[0]) - 1;
      EXPECT_GE(decimals(w[2]), 6u);
      EXPECT_NEAR(std::stod(w[2]), Num(*t, row, "StdErr"), 1e-6);
      ++seRows;
    } else if (w.size() == 5 && w[0].find('.') == std::string::npos && w[1].find('.') == std::string::npos &&
               w[3].rfind("-", 0) == 0) {  // i, j, lower, difference, upper
      SCOPED_TRACE(line);
      for (size_t k = 2; k < 5; ++k) EXPECT_GE(decimals(w[k]), 6u);
      ++diffRows;
    }
  }
  EXPECT_EQ(seRows, 3) << Listing();
  EXPECT_EQ(diffRows, 3) << Listing();
}

}  // namespace

// Comparisons whose p-values lie far below the rounding of 1, against the
// upper tails in R (tests/reference/lsm_tail.R): the p-values come from the
// tail of t or F itself, unadjusted and under Bonferroni, Sidak and
// Scheffe, and every adjustment of a single comparison is the t test's.
// (Formed as 1 - P(max <= t), they were 0, or off by the rounding of 1:
// a p-value of 2e-19 printed as 0 beside the F test's 2e-19.)
TEST_F(lmflsm_e2e, TinyPValuesComeFromTheUpperTail) {
  const std::string data = std::string("data d;\n  input g y;\n  datalines;\n") + tail::kTailRows + ";\nrun;\n";
  struct Case {
    const char* adjust;
    const double* want;
  };
  for (const Case& c : {Case{"", tail::kTailP}, Case{" adjust=bon", tail::kTailBon}, Case{" adjust=sidak", tail::kTailSidak},
                        Case{" adjust=scheffe", tail::kTailScheffe}}) {
    SCOPED_TRACE(c.adjust);
    ASSERT_EQ(Run(data + "proc lmf data=d;\n  class g;\n  model y = g;\n  lsmeans g / pdiff" + c.adjust + ";\nrun;\nquit;\n"), 0)
        << Log();
    const nlohmann::json* d = Table("Diff");
    ASSERT_NE(d, nullptr) << Listing();
    const double got[] = {Num(*d, 0, "2"), Num(*d, 0, "3"), Num(*d, 1, "3")};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-10 * c.want[k]) << k;
  }
  // The first two groups alone.
  std::istringstream in(tail::kTailRows);
  std::string two = "data d;\n  input g y;\n  datalines;\n", line;
  while (std::getline(in, line))
    if (line.rfind("3 ", 0) != 0) two += line + "\n";
  two += ";\nrun;\n";
  for (const char* adjust : {"", " adjust=tukey", " adjust=bon", " adjust=sidak", " adjust=smm", " adjust=scheffe"}) {
    SCOPED_TRACE(adjust);
    ASSERT_EQ(Run(two + "proc lmf data=d;\n  class g;\n  model y = g;\n  lsmeans g / pdiff" + adjust + ";\nrun;\nquit;\n"),
              0)
        << Log();
    const nlohmann::json* t = Table("LSMeans");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_NEAR(Num(*t, 0, "ProbtDiff"), tail::kTailTwoP, 1e-10 * tail::kTailTwoP);
  }
}

// Analysis of means has no exact adjustment: with the default one the
// LS-means are computed, the missing critical value is logged (183/175)
// and the first p-value ends the step with 1012. What came before stays:
// the LS-means of the earlier statement and the coefficients (E) of the
// effect itself.
TEST_F(lmflsm_e2e, AnalysisOfMeansWithTheDefaultAdjustmentEndsAtItsFirstPValue) {
  EXPECT_NE(RunLmf("a b x", "lsmeans a / stderr;\n  lsmeans a / pdiff=anom e;"), 0);
  EXPECT_EQ(Step()["exit"], 1012) << Log();
  EXPECT_TRUE(Logged(183, 175)) << Log();
  ExpectColumn("LSMeans", "LSMean", {12.219279661016946, 12.992645278450361, 14.333734866828086}, 1e-9);
  EXPECT_EQ(TableCount("LSMeans"), 1);
  EXPECT_EQ(TableCount("LSMeanCoef"), 1);
}
