// The solution tables of REMLA through qor against an independent REML
// computation in R (tests/reference/remla_out.R, checked there against lme4
// and nlme): SolutionF (estimates, standard errors, residual df, t tests
// and limits, the aliased last levels shown as 0 with missing statistics)
// and SolutionR (predictions of the random effects with their prediction
// standard errors and, with RANDOM CL, t limits) of a random intercept per
// child and of a split-plot;
// the OUTP= and OUTPM= data sets of a random intercept and of AR(1)
// repeated measures with one missing response; the per-row df of the
// solutions and conditional predictions under Satterthwaite and
// Kenward-Roger (tests/reference/remla_out_df.R).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_out_ref.inc"
#include "tests/remla/data/remla_out_df_ref.inc"
#include "tests/remla/data/remla_crit_ref.inc"

using qor::test::QorRun;

class rmlout_e2e : public QorRun {};

// The growth rows with the response of row kMissingRow missing, each row
// behind `prefix`.
std::string GrowthWithMissing(const std::string& prefix = "") {
  std::string rows;
  int line = 0;
  for (const char* c = kGrowthRows; *c != 0;) {
    const char* e = std::strchr(c, '\n');
    std::string r(c, static_cast<size_t>(e - c));
    if (line++ == kMissingRow) r = r.substr(0, r.rfind(' ')) + " .";
    rows += prefix + r + "\n";
    c = e + 1;
  }
  return rows;
}

// Value against R: 1e-6 relative (the p-values down to 1e-12 absolute, the
// others down to 1e-6 absolute), or both missing.
void ExpectCell(double got, double want, bool probability, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
    return;
  }
  const double tol = probability ? std::max(1e-6 * want, 1e-12) : 1e-6 * std::max(std::fabs(want), 1.0);
  EXPECT_NEAR(got, want, tol) << what;
}

TEST_F(rmlout_e2e, SolutionTablesAgreeWithR) {
  const struct {
    const char* name;
    std::string program;
    const double (*f)[7];
    size_t nf;
    const double (*r)[7];
    size_t nr;
    const double* covb;
    const double* corrb;
    const double* invcovb;
  } cases[] = {
      {"random intercept",
       std::string("data d;\n input s sex t y;\n datalines;\n") + kGrowthRows +
           ";\nrun;\nproc remla data=d;\n class s sex t;\n model y = sex t sex*t / solution cl covb corrb covbi ddfm=residual;\n"
           " random int / subject=s cl;\nrun;\n",
       kGrowthF, std::size(kGrowthF), kGrowthR, std::size(kGrowthR), &kGrowthCovB[0][0], &kGrowthCorrB[0][0],
       &kGrowthInvCovB[0][0]},
      {"split plot",
       std::string("data d;\n input block variety nitro y;\n datalines;\n") + kOatsRows +
           ";\nrun;\nproc remla data=d;\n class block variety nitro;\n"
           " model y = variety nitro variety*nitro / solution cl covb corrb covbi ddfm=residual;\n"
           " random int variety / subject=block cl;\nrun;\n",
       kOatsF, std::size(kOatsF), kOatsR, std::size(kOatsR), &kOatsCovB[0][0], &kOatsCorrB[0][0],
       &kOatsInvCovB[0][0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.program), 0) << Log();
    const nlohmann::json* f = Table("SolutionF");
    ASSERT_NE(f, nullptr) << Listing();
    ASSERT_EQ((*f)["rows"].size(), c.nf);
    const char* fcols[] = {"Estimate", "StdErr", "DF", "tValue", "Probt", "Lower", "Upper"};
    for (size_t i = 0; i < c.nf; ++i)
      for (int k = 0; k < 7; ++k)
        ExpectCell(Num(*f, i, fcols[k]), c.f[i][k], k == 4, "SolutionF row " + std::to_string(i) + " " + fcols[k]);
    EXPECT_EQ(Num(*f, 0, "Alpha"), 0.05);
    for (int corr = 0; corr < 2; ++corr) {
      const nlohmann::json* m = Table(corr ? "CorrB" : "CovB");
      ASSERT_NE(m, nullptr);
      ASSERT_EQ((*m)["rows"].size(), c.nf);
      for (size_t i = 0; i < c.nf; ++i) {
        EXPECT_EQ(Num(*m, i, "Row"), static_cast<double>(i + 1));
        EXPECT_EQ(Text(*m, i, "Effect"), Text(*f, i, "Effect"));
        for (size_t j = 0; j < c.nf; ++j)
          ExpectCell(Num(*m, i, "Col" + std::to_string(j + 1)), (corr ? c.corrb : c.covb)[i * c.nf + j], false,
                     std::string(corr ? "CorrB" : "CovB") + " " + std::to_string(i) + "," + std::to_string(j));
      }
    }
    // InvCovB: one more row and column, the response's.
    const nlohmann::json* ib = Table("InvCovB");
    ASSERT_NE(ib, nullptr);
    ASSERT_EQ((*ib)["rows"].size(), c.nf + 1);
    EXPECT_EQ(Text(*ib, c.nf, "Effect"), "y");
    for (size_t i = 0; i <= c.nf; ++i)
      for (size_t j = 0; j <= c.nf; ++j)
        EXPECT_NEAR(Num(*ib, i, "Col" + std::to_string(j + 1)), c.invcovb[i * (c.nf + 1) + j],
                    1e-6 * std::fabs(c.invcovb[i * (c.nf + 1) + j]) + 1e-12)
            << "InvCovB " << i << "," << j;
    const nlohmann::json* r = Table("SolutionR");
    ASSERT_NE(r, nullptr) << Listing();
    ASSERT_EQ((*r)["rows"].size(), c.nr);
    const char* rcols[] = {"Estimate", "StdErrPred", "DF", "tValue", "Probt", "Lower", "Upper"};
    EXPECT_EQ(Num(*r, 0, "Alpha"), 0.05);
    for (size_t i = 0; i < c.nr; ++i)
      for (int k = 0; k < 7; ++k)
        ExpectCell(Num(*r, i, rcols[k]), c.r[i][k], k == 4, "SolutionR row " + std::to_string(i) + " " + rcols[k]);
    // A CLASS SUBJECT= effect shows each prediction's subject under its own
    // variable (children 1 to 27 with one row each; blocks 1 to 6 with four
    // rows each), not in a Subject column.
    const bool growth = c.nr == 27;
    EXPECT_EQ(Column(*r, "Subject"), -1);
    for (size_t i = 0; i < c.nr; ++i)
      EXPECT_EQ(Text(*r, i, growth ? "s" : "block"), std::to_string(growth ? i + 1 : i / 4 + 1)) << i;
  }
}

// A SUBJECT= variable outside CLASS numbers its subjects 1, 2, ... in the
// Subject column of the predictions; they are those of the CLASS form.
TEST_F(rmlout_e2e, ContinuousSubjectsAreNumbered) {
  ASSERT_EQ(Run(std::string("data d;\n input s sex t y;\n datalines;\n") + kGrowthRows +
                ";\nrun;\nproc remla data=d;\n class sex t;\n model y = sex t sex*t / ddfm=residual;\n"
                " random int / subject=s solution;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* r = Table("SolutionR");
  ASSERT_NE(r, nullptr) << Listing();
  ASSERT_EQ((*r)["rows"].size(), std::size(kGrowthR));
  for (size_t i = 0; i < std::size(kGrowthR); ++i) {
    std::string subject = Text(*r, i, "Subject");
    subject.erase(0, subject.find_first_not_of(' '));
    EXPECT_EQ(subject, std::to_string(i + 1)) << i;
    ExpectCell(Num(*r, i, "Estimate"), kGrowthR[i][0], false, "Estimate " + std::to_string(i));
  }
}

// The criteria of the fit statistics and of the IC table of a split plot
// without SUBJECT= against tests/reference/remla_crit.R: BIC, HQIC and CAIC
// take the first random effect's columns (the 4 blocks) as the sample size,
// in both tables.
TEST_F(rmlout_e2e, InformationCriteriaAgreeWithR) {
  ASSERT_EQ(Run(std::string("data d;\n input block irrig variety y;\n datalines;\n") + kSplitRows +
                ";\nrun;\nproc remla data=d ic;\n class block irrig variety;\n model y = irrig variety irrig*variety;\n"
                " random block block*irrig;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* fit = Table("FitStatistics");
  const nlohmann::json* ic = Table("InfoCrit");
  ASSERT_TRUE(fit != nullptr && ic != nullptr) << Listing();
  ASSERT_EQ((*fit)["rows"].size(), 4u);
  const size_t fitRow[] = {0, 1, 2, 4};  // -2 res log likelihood, AIC, AICC, BIC
  for (size_t r = 0; r < 4; ++r)
    EXPECT_NEAR(Num(*fit, r, "Value"), kSplitCrit[fitRow[r]], 1e-7 * kSplitCrit[fitRow[r]]) << Text(*fit, r, "Descr");
  const char* names[] = {"Neg2LogLike", "AIC", "AICC", "HQIC", "BIC", "CAIC"};
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(Num(*ic, 0, names[k]), kSplitCrit[k], 1e-7 * kSplitCrit[k]) << names[k];
  EXPECT_EQ(Num(*ic, 0, "Parms"), 3);
}

// MAKE writes a table of the step to a data set: its columns become the
// variables, its rows the observations.
TEST_F(rmlout_e2e, MakeWritesTheTableToADataSet) {
  ASSERT_EQ(Run(std::string("data d;\n input s sex t y;\n datalines;\n") + kGrowthRows +
                ";\nrun;\nproc remla data=d;\n class s sex t;\n make 'CovParms' out=cp;\n model y = sex t sex*t;\n"
                " random int / subject=s;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* cp = Table("CovParms");
  ASSERT_NE(cp, nullptr);
  const auto rows = Csv("cp.csv");
  ASSERT_EQ(rows.size(), (*cp)["rows"].size() + 1) << Log();
  ASSERT_EQ(rows[0].size(), (*cp)["columns"].size());
  for (size_t k = 0; k < rows[0].size(); ++k) EXPECT_EQ(rows[0][k], (*cp)["columns"][k]["name"]);
  const int est = Column(*cp, "Estimate");
  ASSERT_GE(est, 0);
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    EXPECT_EQ(rows[i + 1][0], Text(*cp, i, "CovParm"));
    EXPECT_NEAR(std::stod(rows[i + 1][static_cast<size_t>(est)]), Num(*cp, i, "Estimate"),
                1e-9 * std::fabs(Num(*cp, i, "Estimate")));
  }
}

// OUTP= (conditional) and OUTPM= (marginal) on the growth data with the
// second visit of child 2 missing: every input observation is written with
// Pred, StdErrPred, DF, Alpha, Lower, Upper and Resid as R computes them;
// the missing response is predicted (with a random intercept from the
// child's prediction, with AR(1) kriged from the child's other visits, its
// own residual variance included) and left out of the fit (residual df 99);
// VCIRM and VCIY hold the residuals and responses scaled by the Cholesky
// root of each child's V.
TEST_F(rmlout_e2e, PredictedValueDataSetsAgreeWithR) {
  const std::string rows = GrowthWithMissing();
  const struct {
    const char* name;
    const char* covariance;
    const double (*outp)[6];
    const double (*outpm)[6];
    const double (*vci)[2];
  } cases[] = {{"random intercept", "random int / subject=s;", kRiOutp, kRiOutpm, kRiVci},
               {"ar(1)", "repeated t / subject=s type=ar(1);", kArOutp, kArOutpm, kArVci},
               {"random intercept and ar(1)", "random int / subject=s;\n repeated t / subject=s type=ar(1);", kRiArOutp,
                kRiArOutpm, kRiArVci}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run("data d;\n input s sex t y;\n datalines;\n" + rows +
                  ";\nrun;\nproc remla data=d;\n class s sex t;\n model y = sex t sex*t / outp=p1 outpm=p0 vcirm vciy;\n " +
                  c.covariance + "\nrun;\n"),
              0)
        << Log();
    for (int mode = 0; mode < 2; ++mode) {
      const auto csv = Csv(mode == 0 ? "p0.csv" : "p1.csv");
      const double (*ref)[6] = mode == 0 ? c.outpm : c.outp;
      ASSERT_EQ(csv.size(), 109u) << (mode == 0 ? "OUTPM" : "OUTP");
      const std::vector<std::string> header = {"s",     "sex",   "t",     "y",     "Pred",  "StdErrPred", "DF",
                                               "Alpha", "Lower", "Upper", "Resid", "VCIRM", "VCIY"};
      EXPECT_EQ(csv[0], header);
      for (size_t i = 0; i < 108; ++i) {
        const auto& cells = csv[i + 1];
        ASSERT_EQ(cells.size(), header.size());
        EXPECT_EQ(cells[7], "0.05");
        const int at[] = {4, 5, 6, 8, 9, 10};
        for (int k = 0; k < 6; ++k) {
          const double got = cells[static_cast<size_t>(at[k])] == "." ? std::nan("") : std::strtod(cells[static_cast<size_t>(at[k])].c_str(), nullptr);
          ExpectCell(got, ref[i][k], false,
                     std::string(mode == 0 ? "OUTPM" : "OUTP") + " row " + std::to_string(i) + " " + header[static_cast<size_t>(at[k])]);
        }
        for (int k = 0; k < 2; ++k) {
          const std::string& cell = cells[static_cast<size_t>(11 + k)];
          ExpectCell(cell == "." ? std::nan("") : std::strtod(cell.c_str(), nullptr), c.vci[i][k], false,
                     "row " + std::to_string(i) + " " + header[static_cast<size_t>(11 + k)]);
        }
      }
    }
  }
}

// ALPHAP= and DFP= (Alpha 0.1, DF 10 and 90% limits on t with 10 df on
// every row), NEWOBS (no change: the missing response is kriged), and an
// observation the data pass excludes (a missing CLASS value): written with
// its input variables and missing results.
TEST_F(rmlout_e2e, PredictionOptionsAndAnExcludedObservation) {
  const std::string rows = GrowthWithMissing("") + "1 . 1 30\n";
  ASSERT_EQ(Run("data d;\n input s sex t y;\n datalines;\n" + rows +
                ";\nrun;\nproc remla data=d;\n class s sex t;\n"
                " model y = sex t sex*t / outp=p1 alphap=0.1 dfp=10 newobs;\n repeated t / subject=s type=ar(1);\nrun;\n"),
            0)
      << Log();
  const auto csv = Csv("p1.csv");
  ASSERT_EQ(csv.size(), 110u);
  for (size_t i = 0; i < 108; ++i) {
    const auto& cells = csv[i + 1];
    ExpectCell(std::strtod(cells[4].c_str(), nullptr), kArOutp[i][0], false, "Pred " + std::to_string(i));
    ExpectCell(std::strtod(cells[5].c_str(), nullptr), kArOutp[i][1], false, "StdErrPred " + std::to_string(i));
    EXPECT_EQ(cells[6], "10");
    EXPECT_EQ(cells[7], "0.1");
    ExpectCell(std::strtod(cells[8].c_str(), nullptr), kArOutpAlpha10[i][0], false, "Lower " + std::to_string(i));
    ExpectCell(std::strtod(cells[9].c_str(), nullptr), kArOutpAlpha10[i][1], false, "Upper " + std::to_string(i));
  }
  const std::vector<std::string> excluded = {"1", ".", "1", "30", ".", ".", ".", "0.1", ".", ".", "."};
  EXPECT_EQ(csv[109], excluded);
}

// OUTPM under DDFM=SATTERTHWAITE: every prediction gets its own df from
// the kernel, and its limits use it.
TEST_F(rmlout_e2e, MarginalPredictionsWithSatterthwaiteDf) {
  ASSERT_EQ(Run("data d;\n input s sex t y;\n datalines;\n" + GrowthWithMissing() +
                ";\nrun;\nproc remla data=d;\n class s sex t;\n"
                " model y = sex t sex*t / outpm=p0 ddfm=satterthwaite;\n repeated t / subject=s type=ar(1);\nrun;\n"),
            0)
      << Log();
  const auto csv = Csv("p0.csv");
  ASSERT_EQ(csv.size(), 109u);
  for (size_t i = 0; i < 108; ++i) {
    const auto& cells = csv[i + 1];
    ExpectCell(std::strtod(cells[4].c_str(), nullptr), kArOutpm[i][0], false, "Pred " + std::to_string(i));
    ExpectCell(std::strtod(cells[6].c_str(), nullptr), kArOutpmSatt[i][0], false, "DF " + std::to_string(i));
    ExpectCell(std::strtod(cells[8].c_str(), nullptr), kArOutpmSatt[i][1], false, "Lower " + std::to_string(i));
    ExpectCell(std::strtod(cells[9].c_str(), nullptr), kArOutpmSatt[i][2], false, "Upper " + std::to_string(i));
  }
}

// Two BY groups with the same data append to one data set with the same
// results; with a random intercept (no REPEATED) NEWOBS adds the residual
// variance to the missing response's prediction only.
TEST_F(rmlout_e2e, ByGroupsAndNewObs) {
  ASSERT_EQ(Run("data d;\n input g s sex t y;\n datalines;\n" + GrowthWithMissing("1 ") + GrowthWithMissing("2 ") +
                ";\nrun;\nproc remla data=d;\n by g;\n class s sex t;\n"
                " model y = sex t sex*t / outp=p1 newobs;\n random int / subject=s;\nrun;\n"),
            0)
      << Log();
  const auto csv = Csv("p1.csv");
  ASSERT_EQ(csv.size(), 217u);
  EXPECT_EQ(csv[0][0], "g");
  for (size_t i = 0; i < 216; ++i) {
    const size_t row = i % 108;
    const double* ref = static_cast<int>(row) == kMissingRow ? kRiNewObs : kRiOutp[row];
    EXPECT_EQ(csv[i + 1][0], i < 108 ? "1" : "2");
    const int at[] = {5, 6, 7, 9, 10, 11};
    for (int k = 0; k < 6; ++k) {
      const std::string& cell = csv[i + 1][static_cast<size_t>(at[k])];
      ExpectCell(cell == "." ? std::nan("") : std::strtod(cell.c_str(), nullptr), ref[k], false,
                 "row " + std::to_string(i) + " column " + std::to_string(at[k]));
    }
  }
}

// The same data sets of the split-plot: the predictions of a block's
// intercept and of its variety effect are both added; fitted by block
// (SUBJECT=) and as one group of random effects, with the same results.
TEST_F(rmlout_e2e, SplitPlotPredictionsAgreeWithR) {
  for (const char* random : {"random int variety / subject=block;", "random block block*variety;"}) {
    SCOPED_TRACE(random);
    ASSERT_EQ(Run(std::string("data d;\n input block variety nitro y;\n datalines;\n") + kOatsRows +
                  ";\nrun;\nproc remla data=d;\n class block variety nitro;\n"
                  " model y = variety nitro variety*nitro / outp=p1 outpm=p0;\n " + random + "\nrun;\n"),
              0)
        << Log();
    for (int mode = 0; mode < 2; ++mode) {
      const auto csv = Csv(mode == 0 ? "p0.csv" : "p1.csv");
      const double (*ref)[6] = mode == 0 ? kOatsOutpm : kOatsOutp;
      ASSERT_EQ(csv.size(), std::size(kOatsOutp) + 1);
      for (size_t i = 0; i < std::size(kOatsOutp); ++i) {
        const int at[] = {4, 5, 6, 8, 9, 10};
        for (int k = 0; k < 6; ++k)
          ExpectCell(std::strtod(csv[i + 1][static_cast<size_t>(at[k])].c_str(), nullptr), ref[i][k], false,
                     std::string(mode == 0 ? "OUTPM" : "OUTP") + " row " + std::to_string(i) + " column " + std::to_string(at[k]));
      }
    }
  }
}

// Under DDFM=SATTERTHWAITE and DDFM=KR every random-effect solution and
// every conditional prediction has its own df (from the derivatives of its
// prediction-error variance in the covariance parameters) and its limits
// use it; the solutions keep their prediction-error variances under
// Kenward-Roger, the predictions use the adjusted covariance of the fixed
// effects, and a kriged prediction's variance gets the Kenward-Roger
// correction (which its df leaves out).
TEST_F(rmlout_e2e, PerRowDfOfSolutionsAndConditionalPredictions) {
  const std::string growth = std::string("data d;\n input s sex t y;\n datalines;\n") + kGrowthRows +
                             ";\nrun;\nproc remla data=d;\n class s sex t;\n model y = sex t sex*t / ddfm=";
  const std::string oats = std::string("data d;\n input block variety nitro y;\n datalines;\n") + kOatsRows +
                           ";\nrun;\nproc remla data=d;\n class block variety nitro;\n"
                           " model y = variety nitro variety*nitro / outp=p1 ddfm=";
  const struct {
    const char* name;
    std::string program;
    const double (*r)[7];  // SolutionR estimates (residual-df reference), or none
    const double (*rdf)[4];
    size_t nr;
  } solutions[] = {
      {"random intercept, satterthwaite", growth + "satterth;\n random int / subject=s solution cl;\nrun;\n", kGrowthR,
       kGrowthRSatt, std::size(kGrowthRSatt)},
      {"random intercept, kenward-roger", growth + "kr;\n random int / subject=s solution cl;\nrun;\n", kGrowthR, kGrowthRSatt,
       std::size(kGrowthRSatt)},
      {"split plot, satterthwaite", oats + "satterthwaite;\n random int variety / subject=block cl;\nrun;\n", kOatsR,
       kOatsRSatt, std::size(kOatsRSatt)},
      {"split plot, kenward-roger", oats + "kenwardroger;\n random int variety / subject=block cl;\nrun;\n", kOatsR,
       kOatsRSatt, std::size(kOatsRSatt)},
  };
  for (const auto& c : solutions) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.program), 0) << Log();
    const nlohmann::json* r = Table("SolutionR");
    ASSERT_NE(r, nullptr) << Listing();
    ASSERT_EQ((*r)["rows"].size(), c.nr);
    for (size_t i = 0; i < c.nr; ++i) {
      const std::string row = "SolutionR row " + std::to_string(i);
      ExpectCell(Num(*r, i, "Estimate"), c.r[i][0], false, row + " Estimate");
      ExpectCell(Num(*r, i, "StdErrPred"), c.rdf[i][0], false, row + " StdErrPred");
      ExpectCell(Num(*r, i, "DF"), c.rdf[i][1], false, row + " DF");
      ExpectCell(Num(*r, i, "Lower"), c.rdf[i][2], false, row + " Lower");
      ExpectCell(Num(*r, i, "Upper"), c.rdf[i][3], false, row + " Upper");
    }
  }
  const std::string missing = std::string("data d;\n input s sex t y;\n datalines;\n") + GrowthWithMissing() +
                              ";\nrun;\nproc remla data=d;\n class s sex t;\n model y = sex t sex*t / outp=p1 ddfm=";
  const struct {
    const char* name;
    std::string program;
    const double (*pred)[6];  // Pred and Resid (the other cells change)
    const double (*ref)[4];
    size_t n;
  } outp[] = {
      {"random intercept, satterthwaite", missing + "satterth;\n random int / subject=s;\nrun;\n", kRiOutp, kRiOutpSatt,
       std::size(kRiOutpSatt)},
      {"random intercept, kenward-roger", missing + "kr;\n random int / subject=s;\nrun;\n", kRiOutp, kRiOutpKr,
       std::size(kRiOutpKr)},
      {"split plot, satterthwaite", oats + "satterth;\n random int variety / subject=block;\nrun;\n", kOatsOutp,
       kOatsOutpSatt, std::size(kOatsOutpSatt)},
      {"split plot as one group, satterthwaite", oats + "satterth;\n random block block*variety;\nrun;\n", kOatsOutp,
       kOatsOutpSatt, std::size(kOatsOutpSatt)},
      {"split plot, kenward-roger", oats + "kr;\n random int variety / subject=block;\nrun;\n", kOatsOutp, kOatsOutpKr,
       std::size(kOatsOutpKr)},
      {"ar(1) kriged, satterthwaite", missing + "satterth;\n repeated t / subject=s type=ar(1);\nrun;\n", kArOutp,
       kArOutpSatt, std::size(kArOutpSatt)},
      {"cs kriged, kenward-roger", missing + "kr;\n repeated t / subject=s type=cs;\nrun;\n", kCsOutpPred, kCsOutpKr,
       std::size(kCsOutpKr)},
      {"random intercept and ar(1), satterthwaite",
       missing + "satterth;\n random int / subject=s;\n repeated t / subject=s type=ar(1);\nrun;\n", kRiArOutp,
       kRiArOutpSatt, std::size(kRiArOutpSatt)},
  };
  // NEWOBS: the missing visit's df includes its own residual variance.
  ASSERT_EQ(Run(missing + "satterth newobs;\n random int / subject=s;\nrun;\n"), 0) << Log();
  {
    const auto csv = Csv("p1.csv");
    ASSERT_EQ(csv.size(), 109u);
    const auto& cells = csv[static_cast<size_t>(kMissingRow) + 1];
    const size_t at = cells.size() - 7;
    const int k[] = {1, 2, 4, 5};
    for (int j = 0; j < 4; ++j)
      ExpectCell(std::strtod(cells[at + static_cast<size_t>(k[j])].c_str(), nullptr), kRiNewObsSatt[j], false,
                 "NEWOBS cell " + std::to_string(k[j]));
  }
  for (const auto& c : outp) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.program), 0) << Log();
    const auto csv = Csv("p1.csv");
    ASSERT_EQ(csv.size(), c.n + 1);
    const size_t at = csv[0].size() - 7;  // Pred
    for (size_t i = 0; i < c.n; ++i) {
      const auto& cells = csv[i + 1];
      auto cell = [&](size_t k) { return cells[at + k] == "." ? std::nan("") : std::strtod(cells[at + k].c_str(), nullptr); };
      const std::string row = "OUTP row " + std::to_string(i);
      ExpectCell(cell(0), c.pred[i][0], false, row + " Pred");
      ExpectCell(cell(1), c.ref[i][0], false, row + " StdErrPred");
      ExpectCell(cell(2), c.ref[i][1], false, row + " DF");
      ExpectCell(cell(4), c.ref[i][2], false, row + " Lower");
      ExpectCell(cell(5), c.ref[i][3], false, row + " Upper");
      ExpectCell(cell(6), c.pred[i][5], false, row + " Resid");
    }
  }
}

// PROC MMEQ and MMEQSOL: the mixed-model equations in their G-scaled form
// with the right-hand side, and the generalized inverse of the usual
// equations with the solution, on the data scale, one row per equation
// labelled by effect, CLASS levels and subject; the same matrices whether the
// random intercepts are blocked by subject or one group of effects; with a
// correlated R (AR(1) over the visits); without random effects X'V^-1X
// beside X'V^-1y and the covariance of b beside b.
TEST_F(rmlout_e2e, MixedModelEquationTables) {
  const struct {
    const char* name;
    const char* covariance;
    const double* mmeq;
    const double* sol;
    size_t n;
    const char* effect;   // label of the first random equation
    const char* subject;  // its CLASS subject's level ("" without SUBJECT=)
  } cases[] = {
      {"random intercept by subject", "random int / subject=s;", &kFiveMmeq[0][0], &kFiveMmeqSol[0][0], 12, "Intercept", "1"},
      {"random intercept as one group", "random s;", &kFiveMmeq[0][0], &kFiveMmeqSol[0][0], 12, "s", ""},
      {"random intercept and ar(1)", "random int / subject=s;\n repeated t / subject=s type=ar(1);", &kFiveArMmeq[0][0],
       &kFiveArMmeqSol[0][0], 12, "Intercept", "1"},
      {"cs, no random effects", "repeated t / subject=s type=cs;", &kFiveCsMmeq[0][0], &kFiveCsMmeqSol[0][0], 7, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(std::string("data d;\n input s sex t y;\n datalines;\n") + kFiveRows +
                  ";\nrun;\nproc remla data=d mmeq mmeqsol;\n class s sex t;\n model y = sex t;\n " + c.covariance +
                  "\nrun;\n"),
              0)
        << Log();
    for (int sol = 0; sol < 2; ++sol) {
      const nlohmann::json* m = Table(sol ? "MMEqSol" : "MMEq");
      ASSERT_NE(m, nullptr) << Listing();
      ASSERT_EQ((*m)["rows"].size(), c.n);
      const double* ref = sol ? c.sol : c.mmeq;
      for (size_t i = 0; i < c.n; ++i) {
        EXPECT_EQ(Num(*m, i, "Row"), static_cast<double>(i + 1));
        for (size_t j = 0; j <= c.n; ++j)
          ExpectCell(Num(*m, i, "Col" + std::to_string(j + 1)), ref[i * (c.n + 1) + j], false,
                     std::string(sol ? "MMEqSol " : "MMEq ") + std::to_string(i) + "," + std::to_string(j));
      }
      EXPECT_EQ(Text(*m, 0, "Effect"), "Intercept");
      EXPECT_EQ(Text(*m, 1, "Effect"), "sex");
      EXPECT_EQ(Text(*m, 1, "sex"), "1");
      if (c.n > 7) {
        EXPECT_EQ(Text(*m, 7, "Effect"), c.effect);
        EXPECT_EQ(Column(*m, "Subject"), -1);
        if (*c.subject != 0) {
          EXPECT_EQ(Text(*m, 7, "s"), c.subject);
        } else {
          EXPECT_EQ(Text(*m, 8, "s"), "2");
        }
      }
    }
  }
}

}  // namespace

namespace {

// ALPHA= of 0 or 1 (which the grammar lets pass) on PROC, MODEL, RANDOM,
// ESTIMATE and LSMEANS: each is replaced by 0.05, as before, and now a
// WARNING says so (nothing did).
TEST_F(rmlout_e2e, AlphaOfZeroOrOneIsReplacedWithAWarning) {
  ASSERT_EQ(Run(std::string("data d;\n input s sex t y;\n datalines;\n") + kGrowthRows +
                ";\nrun;\nproc remla data=d alpha=1;\n class s sex;\n model y = sex t / solution cl alpha=0;\n"
                " random int / subject=s alpha=1 solution;\n estimate 't' t 1 / cl alpha=0;\n"
                " lsmeans sex / cl alpha=1;\nrun;\n"),
            4)
      << Log();
  int warned = 0;
  for (const auto& e : Step()["log"]) warned += e["set"] == 337 && e["number"] == 172;
  EXPECT_EQ(warned, 5) << Log();
  for (const char* table : {"CovParms", "SolutionF", "SolutionR", "Estimates", "LSMeans"}) {
    const nlohmann::json* t = Table(table);
    ASSERT_NE(t, nullptr) << table << Listing();
    EXPECT_EQ(Num(*t, 0, "Alpha"), 0.05) << table;
  }
}

}  // namespace
