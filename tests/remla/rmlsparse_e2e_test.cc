// The PROC option SPARSE against the dense path (checked against R in
// rmlinf_e2e): the same fits give the same Type 3 tests, fixed-effect
// solution and covariance of the estimates, with the residual and the
// default containment degrees of freedom, on a rank-deficient
// reference-cell design with two random effects (the oats split-plot,
// whose R values are cited) and on a random intercept with a covariate.
// And a split plot of 1,000 blocks (tests/reference/remla_scale.R), written
// with SUBJECT= and without, with and without SPARSE, against lme4.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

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
#include "tests/remla/data/remla_scale_ref.inc"
#include "tests/remla/data/remla_outp_sparse_ref.inc"
#include "tests/remla/data/remla_outp_sat_ref.inc"

using qor::test::QorRun;

class rmlsparse_e2e : public QorRun {
 protected:
  // The tables Tests3, SolutionF, CovB and CovParms of a run with and
  // without SPARSE.
  void Compare(const std::string& data, const std::string& statements, nlohmann::json* sparseTests = nullptr) {
    constexpr int kTables = 4;
    nlohmann::json tables[2][kTables];
    const char* names[kTables] = {"Tests3", "SolutionF", "CovB", "CovParms"};
    for (int sparse = 0; sparse < 2; ++sparse) {
      const std::string step = data + "proc remla data=d" + (sparse ? " sparse" : "") + ";\n" + statements + "run;\n";
      ASSERT_EQ(Run(step), 0) << Log();
      for (int t = 0; t < kTables; ++t) {
        const nlohmann::json* table = Table(names[t]);
        ASSERT_NE(table, nullptr) << names[t] << "\n" << Listing();
        tables[sparse][t] = *table;
      }
    }
    for (int t = 0; t < kTables; ++t) {
      SCOPED_TRACE(names[t]);
      const auto& dense = tables[0][t]["rows"];
      const auto& sparse = tables[1][t]["rows"];
      ASSERT_EQ(dense.size(), sparse.size());
      for (size_t r = 0; r < dense.size(); ++r) {
        ASSERT_EQ(dense[r].size(), sparse[r].size());
        for (size_t c = 0; c < dense[r].size(); ++c) {
          SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
          const auto& a = dense[r][c];
          const auto& b = sparse[r][c];
          if (a.is_number() && b.is_number()) {
            const double x = a.get<double>(), y = b.get<double>();
            EXPECT_NEAR(y, x, 1e-6 * std::fabs(x) + 1e-9);
          } else {
            EXPECT_EQ(b, a);
          }
        }
      }
    }
    if (sparseTests != nullptr) *sparseTests = tables[1][0];
  }
};

TEST_F(rmlsparse_e2e, OatsAgreesWithDensePathAndR) {
  const std::string data = std::string("data d;\n  input block variety nitro y;\n  datalines;\n") + kOatsRows + ";\nrun;\n";
  nlohmann::json tests;
  Compare(data,
          "  class block variety nitro;\n  model y = variety nitro variety*nitro / s covb ddfm=residual;\n"
          "  random block block*variety;\n",
          &tests);
  // R's Type 3 tests with residual df.
  const char* effects[] = {"variety", "nitro", "variety*nitro"};
  for (const RefTest& c : kOatsTests) {
    if (c.type != 3) continue;
    SCOPED_TRACE(effects[c.effect - 1]);
    const size_t row = static_cast<size_t>(c.effect - 1);
    EXPECT_EQ(Text(tests, row, "Effect"), effects[c.effect - 1]);
    EXPECT_NEAR(Num(tests, row, "FValue"), c.f, 1e-6 * c.f);
    EXPECT_EQ(Num(tests, row, "NumDF"), c.numDf);
    EXPECT_EQ(Num(tests, row, "DenDF"), c.residual);
    EXPECT_NEAR(Num(tests, row, "ProbF"), c.pResidual, 1e-6 * c.pResidual);
  }
}

// The containment df asked for are those of the dense path and of R.
TEST_F(rmlsparse_e2e, OatsContainmentDfAgreeWithDensePathAndR) {
  const std::string data = std::string("data d;\n  input block variety nitro y;\n  datalines;\n") + kOatsRows + ";\nrun;\n";
  nlohmann::json tests;
  Compare(data,
          "  class block variety nitro;\n  model y = variety nitro variety*nitro / s covb ddfm=contain;\n"
          "  random block block*variety;\n",
          &tests);
  for (const RefTest& c : kOatsTests) {
    if (c.type != 3) continue;
    const size_t row = static_cast<size_t>(c.effect - 1);
    EXPECT_EQ(Num(tests, row, "DenDF"), c.contain) << row;
    EXPECT_NEAR(Num(tests, row, "ProbF"), c.pContain, 1e-6 * c.pContain) << row;
  }
}

// Without DDFM=, SPARSE keeps the containment df, as the dense path does
// (it took the residual df without a word: trt's p 0.0210 for 0.0351):
// Model Information says so and the Type 3 tests have R's containment df
// and p-values.
TEST_F(rmlsparse_e2e, SparseKeepsTheContainmentDf) {
  for (const char* sparse : {"", " sparse"}) {
    SCOPED_TRACE(sparse);
    ASSERT_EQ(Run(std::string("data d;\n  input block variety nitro y;\n  datalines;\n") + kOatsRows +
                  ";\nrun;\nproc remla data=d" + sparse + ";\n  class block variety nitro;\n"
                  "  model y = variety nitro variety*nitro;\n  random block block*variety;\nrun;\n"),
              0)
        << Log();
    const nlohmann::json* info = Table("ModelInfo");
    const nlohmann::json* tests = Table("Tests3");
    ASSERT_TRUE(info != nullptr && tests != nullptr) << Listing();
    bool said = false;
    for (size_t r = 0; r < (*info)["rows"].size(); ++r)
      if (Text(*info, r, "Descr") == "Degrees of Freedom Method") said = Text(*info, r, "Value") == "Containment";
    EXPECT_TRUE(said) << (*info).dump();
    for (const RefTest& c : kOatsTests) {
      if (c.type != 3) continue;
      const size_t row = static_cast<size_t>(c.effect - 1);
      EXPECT_EQ(Num(*tests, row, "DenDF"), c.contain) << row;
      EXPECT_NEAR(Num(*tests, row, "ProbF"), c.pContain, 1e-6 * c.pContain) << row;
    }
  }
}

// The split plot of tests/reference/remla_scale.R: 1,000 blocks of four
// whole plots of three split plots, from the generator the script uses.
std::string ScaleData() {
  uint64_t state = 20270001;
  auto uniform = [&] {
    state = 48271 * state % 2147483647;
    return static_cast<double>(state) / 2147483647;
  };
  auto normal = [&] {
    double s = 0;
    for (int k = 0; k < 12; ++k) s += uniform();
    return s - 6;
  };
  std::string csv = "block,irrig,variety,y\n";
  char line[96];
  for (int b = 1; b <= 1000; ++b) {
    const double bb = normal();
    for (int i = 1; i <= 4; ++i) {
      const double w = normal();
      for (int j = 1; j <= 3; ++j) {
        const double e = normal();
        const double y = 50 + 2 * i + 1.5 * j + 0.5 * ((i * j) % 3) + 5 * bb + 3 * w + 4 * e;
        std::snprintf(line, sizeof line, "%d,%d,%d,%.6f\n", b, i, j, y);
        csv += line;
      }
    }
  }
  return csv;
}

// The fit with default options converges to lme4's -2 res log likelihood,
// and the Type 3 tests take the containment df, whether the random effects
// are written per block (SUBJECT=) or as effects, with SPARSE or without:
// the rank decisions of the sweeps, the sparse factor and the containment
// ranks must hold at a thousand subjects or levels (SPARSE asks for them
// with DDFM=CONTAIN). Written without
// SUBJECT=, the 5,000 random columns take the sparse equations by size.
TEST_F(rmlsparse_e2e, SplitPlotOfOneThousandBlocks) {
  Write("sp.csv", ScaleData());
  const std::string data =
      "data d;\n  infile \"" + (dir_ / "sp.csv").string() + "\" dsd firstobs=2;\n  input block irrig variety y;\nrun;\n";
  const char* forms[] = {"random intercept irrig / subject=block;", "random block block*irrig;"};
  for (int form = 0; form < 2; ++form)
    for (const char* option : {"", " sparse"}) {
      SCOPED_TRACE(std::string(forms[form]) + option);
      const std::string step = data + "proc remla data=d" + option +
                               ";\n  class block irrig variety;\n  model y = irrig variety irrig*variety" +
                               (*option ? " / ddfm=contain" : "") + ";\n  " +
                               forms[form] + "\nrun;\n";
      ASSERT_EQ(Run(step), 0) << Log();
      EXPECT_TRUE(Logged(337, form == 0 ? (*option ? 99 : 73) : (*option ? 73 : 91))) << Log();
      const nlohmann::json* fit = Table("FitStatistics");
      const nlohmann::json* cov = Table("CovParms");
      const nlohmann::json* tests = Table("Tests3");
      ASSERT_TRUE(fit != nullptr && cov != nullptr && tests != nullptr) << Listing();
      EXPECT_NEAR(Num(*fit, 0, "Value"), kScaleM2, 1e-9 * kScaleM2);
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(Num(*cov, k, "Estimate"), kScaleCovParms[k], 1e-5 * kScaleCovParms[k]) << k;
        EXPECT_NEAR(Num(*tests, k, "FValue"), kScaleF[k], 1e-5 * kScaleF[k]) << k;
        EXPECT_EQ(Num(*tests, k, "DenDF"), kScaleDdf[k]) << k;
      }
    }
}

// 500 random columns in one subject, beyond the size from which a fit
// without SPARSE takes the sparse equations: ML cannot, and the note says
// why.
TEST_F(rmlsparse_e2e, ManyRandomColumnsWithoutSparseSayWhyNot) {
  std::string data = "data d;\n  input g y @@;\n  datalines;\n";
  for (int g = 1; g <= 500; ++g) data += std::to_string(g) + " " + std::to_string(10 + g % 7) + " " + std::to_string(g) + " " + std::to_string(11 - g % 5) + "\n";
  data += ";\nrun;\n";
  ASSERT_EQ(Run(data + "proc remla data=d method=ml;\n  class g;\n  model y = ;\n  random g;\n  parms (1) (1) / noiter;\nrun;\n"), 0)
      << Log();
  EXPECT_TRUE(Logged(337, 92)) << Log();
  EXPECT_NE(Log().find("500 columns in one subject; the dense mixed-model equations are used because the estimation method is not REML"),
            std::string::npos)
      << Log();
}

// OUTP= on 500 random columns in one subject: the sparse equations by size
// (OUTP= used to keep the dense ones, a cube of the columns per pass), the
// conditional predictions and their standard errors against the equations
// written out in R from lme4's fit.
TEST_F(rmlsparse_e2e, PredictionsOfManyRandomColumnsInOneSubject) {
  ASSERT_EQ(Run(std::string("data d;\n  input g y;\n  datalines;\n") + kOutpSparseRows +
                ";\nrun;\nproc remla data=d;\n  class g;\n  model y = / outp=p;\n  random g;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(337, 91)) << Log();
  const nlohmann::json* cov = Table("CovParms");
  ASSERT_NE(cov, nullptr);
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(Num(*cov, k, "Estimate"), kOutpSparseVar[k], 1e-6 * kOutpSparseVar[k]) << k;
  const auto rows = Csv("p.csv");
  ASSERT_EQ(rows.size(), 1001u);
  const auto column = [&](const char* name) {
    return static_cast<size_t>(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
  };
  const size_t pred = column("Pred"), se = column("StdErrPred");
  ASSERT_TRUE(pred < rows[0].size() && se < rows[0].size());
  for (const auto& r : kOutpSparse) {
    const auto& row = rows[static_cast<size_t>(r[0])];
    EXPECT_NEAR(std::stod(row[pred]), r[1], 1e-7 * r[1]) << r[0];
    EXPECT_NEAR(std::stod(row[se]), r[2], 1e-6 * r[2]) << r[0];
  }
}

// OUTP= under DDFM=SAT without SUBJECT= (one subject of every
// observation) takes the predictions, their variances and the variances'
// derivatives from the mixed-model equations, never from V of all the
// observations (whose cube made a fit of 10^4 observations run without
// end): with a weight and new observations, written with and without
// SUBJECT=, against REML and the Satterthwaite df written out in R.
TEST_F(rmlsparse_e2e, SatterthwaitePredictionsWithoutSubject) {
  for (const char* random : {"random g;", "random intercept / subject=g;"}) {
    SCOPED_TRACE(random);
    ASSERT_EQ(Run(std::string("data d;\n  input g x w y;\n  datalines;\n") + kOutpSatRows +
                  ";\nrun;\nproc remla data=d;\n  class g;\n  model y = x / ddfm=sat outp=p newobs;\n  weight w;\n  " +
                  random + "\nrun;\n"),
              0)
        << Log();
    const nlohmann::json* cov = Table("CovParms");
    ASSERT_NE(cov, nullptr);
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(Num(*cov, k, "Estimate"), kOutpSatVar[k], 1e-6 * kOutpSatVar[k]) << k;
    const auto rows = Csv("p.csv");
    ASSERT_EQ(rows.size(), 201u);
    const auto column = [&](const char* name) {
      return static_cast<size_t>(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
    };
    const size_t pred = column("Pred"), se = column("StdErrPred"), df = column("DF");
    ASSERT_TRUE(pred < rows[0].size() && se < rows[0].size() && df < rows[0].size());
    for (const auto& r : kOutpSat) {
      const auto& row = rows[static_cast<size_t>(r[0])];
      EXPECT_NEAR(std::stod(row[pred]), r[1], 1e-7 * std::fabs(r[1])) << r[0];
      EXPECT_NEAR(std::stod(row[se]), r[2], 1e-6 * r[2]) << r[0];
      EXPECT_NEAR(std::stod(row[df]), r[3], 1e-5 * r[3]) << r[0];
    }
  }
}

// DDFM=SAT and KR on the sparse equations: the derivatives of the
// fixed-effect covariance from the factor give the dense path's tests,
// solution, covariance and parameters, and R's df (lmerTest's Satterthwaite
// on the trial, pbkrtest's Kenward-Roger F and df on the balanced trial).
TEST_F(rmlsparse_e2e, SatterthwaiteAndKenwardRogerAgreeWithDensePathAndR) {
  const std::string model = "  class block variety nitro;\n  model y = variety nitro variety*nitro / s covb ddfm=";
  const std::string random = ";\n  random block block*variety;\n";
  nlohmann::json tests;
  Compare(std::string("data d;\n  input block variety nitro y;\n  datalines;\n") + kOatsRows + ";\nrun;\n",
          model + "sat" + random, &tests);
  for (const RefTest& c : kOatsTests) {
    if (c.type != 3) continue;
    EXPECT_NEAR(Num(tests, static_cast<size_t>(c.effect - 1), "DenDF"), c.satterthwaite, 1e-6 * c.satterthwaite) << c.effect;
  }
  Compare(std::string("data d;\n  input block variety nitro y;\n  datalines;\n") + kOatsBalancedRows + ";\nrun;\n",
          model + "kr" + random, &tests);
  for (const RefKr& c : kOatsKr) {
    if (c.type != 3) continue;
    const size_t row = static_cast<size_t>(c.effect - 1);
    EXPECT_NEAR(Num(tests, row, "FValue"), c.f, 1e-6 * c.f) << c.effect;
    EXPECT_NEAR(Num(tests, row, "DenDF"), c.ddf, 1e-6 * c.ddf) << c.effect;
  }
}

// A random intercept per child with age as a covariate and sex (its second
// level aliased with the intercept).
TEST_F(rmlsparse_e2e, CovariateAgreesWithDensePath) {
  const std::string data = std::string("data d;\n  input s sex t y;\n  datalines;\n") + kGrowthRows + ";\nrun;\n";
  Compare(data,
          "  class s sex;\n  model y = sex t / s covb ddfm=residual;\n"
          "  random s;\n");
}

// The same with sex*t: its column for the second sex is the t column less
// the first sex's, an aliasing that the factor meets only up to rounding
// (the pivot is a tiny remainder of a large diagonal, not zero).
TEST_F(rmlsparse_e2e, CovariateAliasedUpToRoundingAgreesWithDensePath) {
  const std::string data = std::string("data d;\n  input s sex t y;\n  datalines;\n") + kGrowthRows + ";\nrun;\n";
  Compare(data,
          "  class s sex;\n  model y = sex t sex*t / s covb ddfm=residual;\n"
          "  random s;\n");
}

// The covariate in small units (t times 1e-8, its diagonal in X'WX near
// 1e-13, below the singularity tolerance): the sparse factor judges its
// pivot against that diagonal, as the dense sweep does, and does not drop it.
TEST_F(rmlsparse_e2e, CovariateInSmallUnitsAgreesWithDensePath) {
  std::string rows;
  std::istringstream in(kGrowthRows);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    double s = 0, sex = 0, t = 0, y = 0;
    if (!(f >> s >> sex >> t >> y)) continue;
    char row[96];
    std::snprintf(row, sizeof row, "%g %g %.17g %.17g\n", s, sex, t * 1e-8, y);
    rows += row;
  }
  const std::string data = "data d;\n  input s sex t y;\n  datalines;\n" + rows + ";\nrun;\n";
  Compare(data,
          "  class s sex;\n  model y = sex t / s covb ddfm=residual;\n"
          "  random s;\n");
  const nlohmann::json* tests = Table("Tests3");
  ASSERT_NE(tests, nullptr);
  EXPECT_EQ(Num(*tests, 1, "NumDF"), 1);
}

}  // namespace

// COVTEST on the sparse equations: the standard errors, Z values and p-values
// of the covariance parameters are those of the dense path (the sparse
// derivative pass once gave the inference the Hessian of the profiled
// objective, whose inverse has the wrong scale for a variance: 197.2 for
// 185.1 on block; and the variances, held above 1e-4 there to keep G^-1
// finite, had the two-sided p-value of a parameter without a bound at 0).
TEST_F(rmlsparse_e2e, CovarianceParameterStandardErrorsAgreeWithDensePath) {
  const std::string data = std::string("data d;\n  input block variety nitro y;\n  datalines;\n") + kOatsRows + ";\nrun;\n";
  std::vector<double> values[2];
  for (int sparse = 0; sparse < 2; ++sparse) {
    ASSERT_EQ(Run(data + "proc remla data=d covtest" + (sparse ? " sparse" : "") +
                  ";\n  class block variety nitro;\n  model y = variety nitro variety*nitro;\n"
                  "  random block block*variety;\nrun;\n"),
              0)
        << Log();
    const nlohmann::json* t = Table("CovParms");
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), 3u);
    for (size_t r = 0; r < 3; ++r)
      for (const char* c : {"Estimate", "StdErr", "ZValue", "ProbZ"}) values[sparse].push_back(Num(*t, r, c));
  }
  for (size_t k = 0; k < values[0].size(); ++k) EXPECT_NEAR(values[1][k], values[0][k], 1e-6 * std::fabs(values[0][k])) << k;
}

// 300 random levels written without SUBJECT= take the sparse equations by
// size under DDFM=SAT and KR too (note 337/91): their tests and parameters
// are those of the same model written with SUBJECT=, fitted subject by
// subject on the dense path.
TEST_F(rmlsparse_e2e, ManyRandomColumnsUnderSatterthwaiteAndKenwardRoger) {
  std::string data = "data d;\n  input g x y;\n  datalines;\n";
  for (int g = 1; g <= 300; ++g)
    for (int k = 0; k < 3; ++k) {
      const double x = (g * 7 + k * 3) % 11, y = 2 + 0.4 * x + (g % 13) * 0.3 + ((g * 5 + k * 7) % 9) * 0.25;
      data += std::to_string(g) + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
    }
  data += ";\nrun;\n";
  for (const char* ddfm : {"sat", "kr"}) {
    SCOPED_TRACE(ddfm);
    std::vector<double> values[2];
    for (int form = 0; form < 2; ++form) {
      ASSERT_EQ(Run(data + "proc remla data=d;\n  class g;\n  model y = x / ddfm=" + ddfm + ";\n  " +
                    (form == 0 ? "random g;" : "random intercept / subject=g;") + "\nrun;\n"),
                0)
          << Log();
      EXPECT_EQ(Logged(337, 91), form == 0) << Log();
      const nlohmann::json* t = Table("Tests3");
      const nlohmann::json* c = Table("CovParms");
      ASSERT_TRUE(t != nullptr && c != nullptr) << Listing();
      for (const char* col : {"FValue", "DenDF"}) values[form].push_back(Num(*t, 0, col));
      for (size_t r = 0; r < 2; ++r) values[form].push_back(Num(*c, r, "Estimate"));
    }
    for (size_t k = 0; k < values[0].size(); ++k) EXPECT_NEAR(values[0][k], values[1][k], 1e-6 * std::fabs(values[1][k])) << k;
  }
}
