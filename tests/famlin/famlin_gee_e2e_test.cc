// REPEATED through qor: generalized estimating equations with every
// working-correlation structure (exchangeable, AR(1), unstructured,
// 2-dependent, independent, fixed, and the unstructured covariance of the
// SSCP form), Poisson, binomial, events/trials and
// normal responses, clusters of unequal sizes, visits absent or with a
// missing response, WITHINSUBJECT= order and a data set whose clusters are
// not adjacent. Expected values: the estimating equations written out in R
// (tests/reference/famlin_gee.R).
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/famlin/famlin_gee_far_ref.h"
#include "tests/famlin/famlin_gee_ref.h"
#include "tests/famlin/famlin_gee_start_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace famlin_gee_ref {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace famlin_gee_ref

namespace {

using famlin_gee_ref::Case;
using qor::test::Close;
using qor::test::QorRun;

constexpr double kTol = 1e-6;

std::string data_step() {
  return std::string("data d;\n  input id visit x trt yc yp yb nt ye half;\n  datalines;\n") + famlin_gee_ref::kData +
         ";\nrun;\n";
}

// The ZDATA= sets of the log odds ratio designs.
std::string z_data() {
  return std::string("data zr;\n  input v1 v2 z1 z2;\n  datalines;\n") + famlin_gee_ref::kZrepData +
         ";\nrun;\ndata zf;\n  input id v1 v2 z1 z2;\n  datalines;\n" + famlin_gee_ref::kZfullData +
         ";\nrun;\ndata zo;\n  input z1 z2;\n  datalines;\n" + famlin_gee_ref::kZrepOrdered + ";\nrun;\n";
}

std::string Entry(const nlohmann::json& t, const std::string& label) {
  for (const auto& r : t["rows"])
    if (r[0] == label) return r[1].is_string() ? r[1].get<std::string>() : r[1].dump();
  return "";
}

class GeeFit : public QorRun, public ::testing::WithParamInterface<Case> {
 protected:
  // Runs the case with the REPEATED options `extra` added.
  void Fit(const Case& c, const std::string& cls, const std::string& extra = "") {
    const std::string rep = std::string(c.repeated).substr(0, std::string(c.repeated).size() - 1);
    ASSERT_EQ(Run(data_step() + "proc famlin data=d descending;\n  " + cls + "\n  " + c.model + "\n  " + rep +
                  " converge=1e-11 maxiter=1000 " + extra + ";\nrun;\n"),
              0)
        << Log();
  }
};

TEST_P(GeeFit, AgreesWithTheEstimatingEquationsInR) {
  const Case& c = GetParam();
  Fit(c, "class id visit trt;");
  const auto* info = Table("GEEModInfo");
  const auto* emp = Table("GEEEmpPEst");
  const auto* mod = Table("GEEModPEst");
  const auto* wc = Table("GEEWCorr");
  const auto* status = Table("ConvergenceStatus", 1);
  ASSERT_NE(info, nullptr) << Listing();
  ASSERT_NE(emp, nullptr) << Listing();
  ASSERT_NE(mod, nullptr);
  ASSERT_NE(wc, nullptr);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  EXPECT_EQ(std::stod(Entry(*info, "Number of Clusters")), c.clusters);
  EXPECT_EQ(std::stod(Entry(*info, "Correlation Matrix Dimension")), c.n);
  ASSERT_EQ((*emp)["rows"].size(), c.beta.size());
  for (size_t j = 0; j < c.beta.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), c.beta[j], kTol, 1e-9));
    EXPECT_TRUE(Close(Num(*emp, j, "Stderr"), c.seEmp[j], kTol, 1e-9));
    EXPECT_TRUE(Close(Num(*mod, j, "Estimate"), c.beta[j], kTol, 1e-9));
    EXPECT_TRUE(Close(Num(*mod, j, "Stderr"), c.seModel[j], kTol, 1e-9));
  }
  EXPECT_TRUE(std::isnan(Num(*emp, 3, "Z")));  // the aliased trt=1 column
  EXPECT_TRUE(Close(Num(*mod, c.beta.size(), "Estimate"), c.scale, kTol));
  // The ML and REML structures and SSCP print the working covariance.
  const std::string rep = c.repeated;
  const bool covariance = rep.find("type=ml") != std::string::npos || rep.find("type=reml") != std::string::npos ||
                          rep.find("sscp") != std::string::npos;
  EXPECT_EQ((*wc)["label"], covariance ? "Working Covariance Matrix" : "Working Correlation Matrix");
  for (int j = 0; j < c.n; ++j)
    for (int k = 0; k < c.n; ++k)
      EXPECT_TRUE(Close(Num(*wc, static_cast<size_t>(j), "Col" + std::to_string(k + 1)),
                        c.R[static_cast<size_t>(j * c.n + k)], kTol, 1e-9))
          << j << "," << k;
}

INSTANTIATE_TEST_SUITE_P(Famlin, GeeFit, ::testing::ValuesIn(famlin_gee_ref::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using GeePaths = QorRun;

// FREQ 2 on every record is every cluster written twice, for the
// unstructured working correlation too: its pair counts are counted by the
// frequency as its cross products are.
TEST_F(GeePaths, UnstructuredFrequencyCountsEveryPair) {
  const auto& c = famlin_gee_ref::kUnstructuredTwice;
  std::string data = data_step();
  data.insert(data.find("  datalines;"), "  f2 = 2;\n");
  ASSERT_EQ(Run(data + "proc famlin data=d;\n  class id visit trt;\n  freq f2;\n  " + c.model + "\n  " +
                std::string(c.repeated).insert(std::string(c.repeated).size() - 1, " converge=1e-11 maxiter=1000") +
                "\nrun;\n"),
            0)
      << Log();
  const auto* emp = Table("GEEEmpPEst");
  const auto* mod = Table("GEEModPEst");
  const auto* wc = Table("GEEWCorr");
  ASSERT_NE(emp, nullptr) << Listing();
  ASSERT_NE(mod, nullptr);
  ASSERT_NE(wc, nullptr);
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), c.beta[j], kTol, 1e-9));
    EXPECT_TRUE(Close(Num(*emp, j, "Stderr"), c.seEmp[j], kTol, 1e-9));
    EXPECT_TRUE(Close(Num(*mod, j, "Stderr"), c.seModel[j], kTol, 1e-9));
  }
  EXPECT_TRUE(Close(Num(*mod, c.beta.size(), "Estimate"), c.scale, kTol));
  for (int j = 0; j < c.n; ++j)
    for (int k = 0; k < c.n; ++k)
      EXPECT_TRUE(Close(Num(*wc, static_cast<size_t>(j), "Col" + std::to_string(k + 1)),
                        c.R[static_cast<size_t>(j * c.n + k)], kTol, 1e-9))
          << j << "," << k;
}

// Alternating logistic regressions: LOGOR=EXCH (one log odds ratio),
// FULLCLUST (one per pair of visits), NEST1 and NESTK (by the SUBCLUST
// groups of visits 1-2 and 3-4) and LOGORVAR (one per treatment); the
// empirical table ends with the log odds ratios and their errors from the
// joint sandwich.
//
// Design rows given by pair of positions (LOGOR=ZREP, in the statement or
// a ZDATA= set) or by pair of every cluster (ZFULL), listed out of order
// and sorted by YPAIR= and the subject, or in pair order without YPAIR=.
TEST_F(GeePaths, LogOddsRatiosAgreeWithAlternatingLogisticRegressionsInR) {
  std::vector<famlin_gee_ref::LogOrCase> cases = famlin_gee_ref::kLogOr;
  cases.insert(cases.end(), famlin_gee_ref::kLogOrZ.begin(), famlin_gee_ref::kLogOrZ.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeated);
    ASSERT_EQ(Run(data_step() + z_data() +
                  "proc famlin data=d descending;\n  class id visit half trt;\n  model yb = x trt / dist=binomial itprint;\n  " +
                  std::string(c.repeated).substr(0, std::string(c.repeated).size() - 1) +
                  " modelse converge=1e-11 maxiter=1000;\nrun;\n"),
              0)
        << Log();
    const auto* emp = Table("GEEEmpPEst");
    const auto* mod = Table("GEEModPEst");
    ASSERT_NE(emp, nullptr) << Listing();
    ASSERT_NE(mod, nullptr);
    ASSERT_EQ((*emp)["rows"].size(), c.beta.size() + c.alpha.size());
    for (size_t j = 0; j < c.beta.size(); ++j) {
      EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), c.beta[j], kTol, 1e-9)) << j;
      EXPECT_TRUE(Close(Num(*emp, j, "Stderr"), c.seEmp[j], kTol, 1e-9)) << j;
      EXPECT_TRUE(Close(Num(*mod, j, "Stderr"), c.seModel[j], kTol, 1e-9)) << j;
    }
    for (size_t i = 0; i < c.alpha.size(); ++i) {
      const size_t row = c.beta.size() + i;
      EXPECT_EQ(Text(*emp, row, "Parm"), "Alpha" + std::to_string(i + 1));
      EXPECT_TRUE(Close(Num(*emp, row, "Estimate"), c.alpha[i], kTol, 1e-9)) << i;
      EXPECT_TRUE(Close(Num(*emp, row, "Stderr"), c.alphaSe[i], kTol, 1e-9)) << i;
    }
    // What each log odds ratio stands for (not shown for LOGOR=EXCH and
    // ZFULL; ZREP: one row per pair of positions with its design row).
    const auto* info = Table("GEELogORInfo");
    const std::string rep = c.repeated;
    if (rep.find("zrep") != std::string::npos) {
      ASSERT_NE(info, nullptr);
      ASSERT_EQ((*info)["rows"].size(), 6u);
      EXPECT_EQ(Text(*info, 2, "Pair"), "(1, 4)");
      EXPECT_EQ(Num(*info, 2, "Alpha1"), 1);
      EXPECT_EQ(Num(*info, 2, "Alpha2"), 3);
      EXPECT_EQ(Num(*info, 3, "Alpha2"), 1);
    } else if (c.alpha.size() == 1 || rep.find("zfull") != std::string::npos) {
      EXPECT_EQ(info, nullptr);
    } else {
      ASSERT_NE(info, nullptr);
      ASSERT_EQ((*info)["rows"].size(), c.alpha.size());
      EXPECT_EQ(Text(*info, 1, "Parameter"), "Alpha2");
      if (rep.find("fullclust") != std::string::npos) {
        EXPECT_EQ(Text(*info, 5, "Group"), "(3, 4)");
      }
      if (rep.find("nestk") != std::string::npos) {
        EXPECT_EQ(Text(*info, 2, "Group"), "Between 1 and 2");
      }
      if (rep.find("logorvar") != std::string::npos) {
        EXPECT_EQ(Text(*info, 1, "Group"), "1");
      }
    }
    // The iteration history carries the log odds ratios; its last row is
    // the final iterate.
    const auto* hist = Table("IterParmsGEE");
    ASSERT_NE(hist, nullptr);
    const size_t last = (*hist)["rows"].size() - 1;
    EXPECT_TRUE(Close(Num(*hist, last, "Alpha1"), c.alpha[0], kTol, 1e-9));
  }
}

// An independence fit stopped at its iteration limit (MODEL MAXITER=1)
// reports its last iterate, and the GEE fit starts from there: it reaches
// the estimates of the estimating equations in R all the same (a Poisson
// model with the exchangeable structure, and the cumulative logit model of
// an ordinal response); the step ends with the warnings code.
TEST_F(GeePaths, GeeFitStartsFromAStoppedIndependenceFit) {
  const auto& pc = famlin_gee_ref::kCases[0];
  const auto& cc = famlin_gee_ref::kCum[0];
  const std::string ord =
      std::string("data o;\n  input id visit x trt yo y2 w f;\n  datalines;\n") + famlin_gee_ref::kOrdData + ";\nrun;\n";
  struct Run1 {
    std::string program;
    const std::vector<double>* beta;
    const std::vector<double>* se;
  };
  const std::vector<Run1> runs = {
      {data_step() + "proc famlin data=d;\n  class id trt;\n  model yp = x trt / dist=poisson maxiter=1;\n"
                     "  repeated subject=id / type=exch converge=1e-11 maxiter=1000;\nrun;\n",
       &pc.beta, &pc.seEmp},
      {ord + "proc famlin data=o;\n  class id visit trt;\n  model yo = x trt / dist=multinomial maxiter=1;\n"
             "  repeated subject=id / within=visit converge=1e-11;\nrun;\n",
       &cc.beta, &cc.seEmp},
  };
  for (const Run1& r : runs) {
    SCOPED_TRACE(r.program.substr(r.program.find("model")));
    ASSERT_EQ(Run(r.program), 4) << Log();
    EXPECT_TRUE(Logged(500, 16));
    const auto* first = Table("ConvergenceStatus", 0);
    const auto* gee = Table("ConvergenceStatus", 1);
    ASSERT_NE(first, nullptr) << Listing();
    ASSERT_NE(gee, nullptr) << Listing();
    EXPECT_EQ(Num(*first, 0, "Status"), 2);
    EXPECT_EQ(Num(*gee, 0, "Status"), 0);
    EXPECT_NE(Table("ParameterEstimates"), nullptr);
    const auto* emp = Table("GEEEmpPEst");
    ASSERT_NE(emp, nullptr) << Listing();
    ASSERT_EQ((*emp)["rows"].size(), r.beta->size());
    for (size_t j = 0; j < r.beta->size(); ++j) {
      EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), (*r.beta)[j], kTol, 1e-9)) << j;
      EXPECT_TRUE(Close(Num(*emp, j, "Stderr"), (*r.se)[j], kTol, 1e-9)) << j;
    }
  }
}

// The starting values of REPEATED: ALPHAINIT= starts the log odds ratios,
// INTERCEPT= the intercept and INITIAL= the columns after it (iteration 0
// of the GEE history); the fit reaches the same estimates.
TEST_F(GeePaths, RepeatedStartingValuesStartTheIterations) {
  const auto& c = famlin_gee_ref::kLogOrZ[1];
  const std::string rep = std::string(c.repeated).substr(0, std::string(c.repeated).size() - 1);
  ASSERT_EQ(Run(data_step() + z_data() +
                "proc famlin data=d descending;\n  class id visit half trt;\n  model yb = x trt / dist=binomial itprint;\n  " +
                rep + " alphainit=0.3 -0.2 intercept=0.7 initial=0.1 0.4 converge=1e-11 maxiter=1000;\nrun;\n"),
            0)
      << Log();
  const auto* hist = Table("IterParmsGEE");
  const auto* emp = Table("GEEEmpPEst");
  ASSERT_NE(hist, nullptr) << Listing();
  ASSERT_NE(emp, nullptr);
  EXPECT_EQ(Num(*hist, 0, "Iter"), 0);
  EXPECT_EQ(Num(*hist, 0, "Prm1"), 0.7);
  EXPECT_EQ(Num(*hist, 0, "Prm2"), 0.1);
  EXPECT_EQ(Num(*hist, 0, "Prm3"), 0.4);
  EXPECT_EQ(Num(*hist, 0, "Alpha1"), 0.3);
  EXPECT_EQ(Num(*hist, 0, "Alpha2"), -0.2);
  for (size_t j = 0; j < c.beta.size(); ++j)
    EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), c.beta[j], kTol, 1e-9)) << j;
  for (size_t i = 0; i < c.alpha.size(); ++i)
    EXPECT_TRUE(Close(Num(*emp, c.beta.size() + i, "Estimate"), c.alpha[i], kTol, 1e-9)) << i;
}

// ECOVB and ECORRB of the log odds ratio model cover the log odds ratios:
// the empirical covariance of (beta, alpha) from the joint sandwich.
TEST_F(GeePaths, LogOddsRatioEmpiricalCovarianceCoversTheAlphas) {
  for (const auto& c : famlin_gee_ref::kLogOrCov) {
    SCOPED_TRACE(c.repeated);
    ASSERT_EQ(Run(data_step() +
                  "proc famlin data=d descending;\n  class id visit half trt;\n  model yb = x trt / dist=binomial;\n  " +
                  std::string(c.repeated).substr(0, std::string(c.repeated).size() - 1) +
                  " ecovb ecorrb converge=1e-11 maxiter=1000;\nrun;\n"),
              0)
        << Log();
    const auto* cov = Table("GEERCov");
    const auto* cor = Table("GEERCorr");
    ASSERT_NE(cov, nullptr) << Listing();
    ASSERT_NE(cor, nullptr);
    const size_t d = static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(c.cov.size()))));
    ASSERT_EQ((*cov)["rows"].size(), d);
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j < d; ++j) {
        const std::string col = j < 3 ? "Prm" + std::to_string(j + 1) : "Alpha" + std::to_string(j - 2);
        EXPECT_TRUE(Close(Num(*cov, i, col), c.cov[i * d + j], kTol, 1e-9)) << i << "," << j;
        const double r = c.cov[i * d + j] / std::sqrt(c.cov[i * d + i] * c.cov[j * d + j]);
        EXPECT_TRUE(Close(Num(*cor, i, col), r, kTol, 1e-9)) << i << "," << j;
      }
  }
}

// Type 3 score statistics of the log odds ratio model: the constrained
// alternating logistic regressions.
TEST_F(GeePaths, LogOddsRatioType3ScoreStatistics) {
  ASSERT_EQ(Run(data_step() +
                "proc famlin data=d descending;\n  class id visit half trt;\n  model yb = x trt / dist=binomial type3;\n"
                "  repeated subject=id / within=visit logor=exch converge=1e-11 maxiter=1000;\nrun;\n"),
            0)
      << Log();
  const auto* t = Table("Type3", TableCount("Type3") - 1);
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 2u);
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(Num(*t, j, "DF"), 1);
    EXPECT_TRUE(Close(Num(*t, j, "ChiSq"), famlin_gee_ref::kLogOrType3[j], kTol)) << j;
  }
}

// Errors of the log odds ratio designs end the step.
TEST_F(GeePaths, LogOddsRatioDesignErrorsEndTheStep) {
  struct Bad {
    const char* options;
    int message;
  } const cases[] = {
      {"logor=zrep((1 2) 1 1, (1 3) 1)", 538},           // rows of unequal length
      {"logor=zfull", 540},                               // no ZDATA=
      {"logor=zrep((1 2) 1, (1 3) 1, (1 4) 1)", 541},     // 3 rows for 6 pairs
      {"logor=zrep zdata=zr", 542},                       // no ZROW=
      {"logor=zrep zdata=zr zrow=z1 ypair=v1", 543},      // YPAIR= names one variable
      {"logor=zfull zdata=zf2 zrow=(z1 z2)", 547},        // a subject's rows are missing
      {"logor=zfull zdata=zf3 zrow=(z1 z2)", 546},        // rows of a subject the data do not have
      // Rows labelled by pairs that are not each pair of positions once,
      // its smaller position first (they would go to the wrong pairs).
      {"logor=zrep((1 2) 1 1, (1 3) 1 2, (1 2) 1 1, (2 4) 1 2, (3 4) 1 1, (1 4) 1 3)", 539},  // (1 2) twice
      {"logor=zrep((1 2) 1 1, (1 3) 1 2, (3 2) 1 1, (2 4) 1 2, (3 4) 1 1, (1 4) 1 3)", 539},  // (3 2)
      {"logor=zrep zdata=zr2 zrow=(z1 z2) ypair=(v1 v2)", 539},
      {"logor=zfull zdata=zf4 zrow=(z1 z2) ypair=(v1 v2)", 539},
  };
  // zf2 lacks subject 24's rows; zf3 gives them to a subject 25; zf4 and
  // zr2 give a pair (2 3) as (3 2).
  std::string zf2, zf3, zf4, zr2;
  const std::string zf = famlin_gee_ref::kZfullData, zr = famlin_gee_ref::kZrepData;
  for (size_t at = 0; at < zf.size();) {
    const size_t end = zf.find('\n', at) + 1;
    const std::string line = zf.substr(at, end - at);
    at = end;
    const bool last = line.rfind("24 ", 0) == 0;
    if (!last) zf2 += line;
    zf3 += last ? "25" + line.substr(2) : line;
    zf4 += line.rfind("7 2 3 ", 0) == 0 ? "7 3 2 " + line.substr(6) : line;
  }
  for (size_t at = 0; at < zr.size();) {
    const size_t end = zr.find('\n', at) + 1;
    const std::string line = zr.substr(at, end - at);
    at = end;
    zr2 += line.rfind("2 3 ", 0) == 0 ? "3 2 " + line.substr(4) : line;
  }
  ASSERT_NE(zf4, zf);
  ASSERT_NE(zr2, zr);
  const std::string data = data_step() + z_data() + "data zf2;\n  input id v1 v2 z1 z2;\n  datalines;\n" + zf2 +
                           ";\nrun;\ndata zf3;\n  input id v1 v2 z1 z2;\n  datalines;\n" + zf3 +
                           ";\nrun;\ndata zf4;\n  input id v1 v2 z1 z2;\n  datalines;\n" + zf4 +
                           ";\nrun;\ndata zr2;\n  input v1 v2 z1 z2;\n  datalines;\n" + zr2 + ";\nrun;\n";
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.options);
    EXPECT_NE(Run(data + "proc famlin data=d descending;\n  class id visit;\n  model yb = x / dist=binomial;\n"
                  "  repeated subject=id / within=visit " + b.options + ";\nrun;\n"),
              0);
    EXPECT_TRUE(Logged(500, b.message)) << Log();
  }
  // By groups: the ZDATA= set must carry the BY variables (544, 2000).
  Run(data + "proc famlin data=d descending;\n  by half;\n  class id visit;\n  model yb = x / dist=binomial;\n"
             "  repeated subject=id / within=visit logor=zrep zdata=zr zrow=(z1 z2) ypair=(v1 v2);\nrun;\n");
  EXPECT_EQ(Step()["exit"], 2000) << Log();
  EXPECT_TRUE(Logged(500, 544)) << Log();
}

// The multinomial response of a cumulative-logit (and probit) model under
// the independent working structure: intercepts and slopes with empirical
// and model-based errors, with a WEIGHT or a FREQ variable or neither (the
// estimating equations written out in R; for two levels geepack's ordgee),
// Type 3 and CONTRAST statistics. Other working structures are refused.
TEST_F(GeePaths, MultinomialResponseAgreesWithTheEstimatingEquations) {
  const std::string data =
      std::string("data o;\n  input id visit x trt yo y2 w f;\n  datalines;\n") + famlin_gee_ref::kOrdData +
      ";\nrun;\n";
  for (const auto& c : famlin_gee_ref::kCum) {
    SCOPED_TRACE(std::string(c.response) + " " + c.statement + " " + c.link);
    ASSERT_EQ(Run(data + "proc famlin data=o;\n  class id visit trt;\n  " + c.statement + "\n  model " + c.response +
                  " = x trt / dist=multinomial link=" + c.link + ";\n"
                  "  repeated subject=id / within=visit modelse converge=1e-11;\nrun;\n"),
              0)
        << Log();
    const auto* emp = Table("GEEEmpPEst");
    const auto* mod = Table("GEEModPEst");
    const auto* status = Table("ConvergenceStatus", 1);
    ASSERT_NE(emp, nullptr) << Listing();
    ASSERT_NE(mod, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 0);
    const size_t m = c.beta.size() - 3;
    ASSERT_EQ((*emp)["rows"].size(), c.beta.size());
    for (size_t j = 0; j < c.beta.size(); ++j) {
      SCOPED_TRACE(j);
      if (j < m) {
        EXPECT_EQ(Text(*emp, j, "Parm"), "Intercept" + std::to_string(j + 1));
      }
      EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), c.beta[j], kTol, 1e-9));
      EXPECT_TRUE(Close(Num(*emp, j, "Stderr"), c.seEmp[j], kTol, 1e-9));
      EXPECT_TRUE(Close(Num(*mod, j, "Stderr"), c.seModel[j], kTol, 1e-9));
    }
    EXPECT_TRUE(std::isnan(Num(*emp, c.beta.size() - 1, "Z")));  // the aliased trt=1 column
  }
  // INITIAL= starts the slopes (x, then trt=0) elsewhere; the fit reaches
  // the same estimates.
  ASSERT_EQ(Run(data + "proc famlin data=o;\n  class id visit trt;\n  model yo = x trt / dist=multinomial;\n"
                "  repeated subject=id / within=visit initial=0.5 -1 converge=1e-11;\nrun;\n"),
            0)
      << Log();
  const auto* emp = Table("GEEEmpPEst");
  ASSERT_NE(emp, nullptr);
  for (size_t j = 0; j < 5; ++j)
    EXPECT_TRUE(Close(Num(*emp, j, "Estimate"), famlin_gee_ref::kCum[0].beta[j], kTol, 1e-9)) << j;
  // (MAXITER=0: no iteration, the warnings code.)
  ASSERT_EQ(Run(data + "proc famlin data=o;\n  class id visit trt;\n  model yo = x trt / dist=multinomial itprint;\n"
                "  repeated subject=id / within=visit initial=0.5 -1 maxiter=0;\nrun;\n"),
            4)
      << Log();
  const auto* hist = Table("IterParmsGEE");
  ASSERT_NE(hist, nullptr);
  EXPECT_EQ(Num(*hist, 0, "Prm1"), 0.5);
  EXPECT_EQ(Num(*hist, 0, "Prm2"), -1);
  // Type 3 and CONTRAST: generalized score statistics after the constrained
  // refits, or with WALD the Wald statistics on the empirical covariance.
  for (const bool wald : {false, true}) {
    SCOPED_TRACE(wald);
    const std::string w = wald ? " wald" : "";
    ASSERT_EQ(Run(data + "proc famlin data=o;\n  class id visit trt;\n  model yo = x trt / dist=multinomial type3" + w +
                  ";\n  repeated subject=id / within=visit converge=1e-11;\n  contrast 'x+trt' x 1 trt 1 -1" +
                  (wald ? " / wald" : "") + ";\nrun;\n"),
              0)
        << Log();
    const auto* t3 = Table("Type3", TableCount("Type3") - 1);
    const auto* con = Table("Contrasts");
    ASSERT_NE(t3, nullptr) << Listing();
    ASSERT_NE(con, nullptr);
    ASSERT_EQ((*t3)["rows"].size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      const auto& c = famlin_gee_ref::kCumTests[j];
      EXPECT_EQ(Text(*t3, j, "Source"), c.name);
      EXPECT_EQ(Num(*t3, j, "DF"), 1);
      EXPECT_TRUE(Close(Num(*t3, j, "ChiSq"), wald ? c.wald : c.score, kTol)) << c.name;
    }
    const auto& c = famlin_gee_ref::kCumTests[2];
    EXPECT_EQ(Num(*con, 0, "DF"), 1);
    EXPECT_TRUE(Close(Num(*con, 0, "ChiSq"), wald ? c.wald : c.score, kTol));
    EXPECT_EQ(Text(*con, 0, "Type"), wald ? "Wald" : "Score");
  }
  EXPECT_NE(Run(data + "proc famlin data=o;\n  model yo = x / dist=multinomial;\n"
                "  repeated subject=id / type=exch;\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(500, 576)) << Log();
}

// Type 3 tests of x, trt and the 4-level visit: generalized score
// statistics after the constrained refits (exchangeable), and Wald
// statistics with WALD or with EMPIRICAL (independent; against geepack's
// anova of the model without each effect).
TEST_F(GeePaths, Type3ScoreAndWaldStatistics) {
  for (const auto& c : famlin_gee_ref::kType3) {
    SCOPED_TRACE(c.model);
    ASSERT_EQ(Run(data_step() + "proc famlin data=d descending;\n  class id trt visit;\n  " + c.model + "\n  " +
                  std::string(c.repeated).substr(0, std::string(c.repeated).size() - 1) + " converge=1e-11;\nrun;\n"),
              0)
        << Log();
    // The GEE model's Type 3 table alone: the independence fit has none.
    EXPECT_EQ(TableCount("Type3"), 1);
    const auto* t = Table("Type3");
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), c.df.size());
    for (size_t j = 0; j < c.df.size(); ++j) {
      EXPECT_EQ(Num(*t, j, "DF"), c.df[j]) << j;
      EXPECT_TRUE(Close(Num(*t, j, "ChiSq"), c.chisq[j], kTol)) << j;
    }
  }
}

// ITPRINT after REPEATED: the score (first row) and information of the
// estimating equations (LastGEEGrad), and the iterations of the score
// tests' constrained refits, labelled by effect (IterType3) or contrast
// (IterContrasts); the refit of an effect holds its column at 0.
TEST_F(GeePaths, IterationTablesOfTheScoreRefits) {
  const auto& t3 = famlin_gee_ref::kType3[0];
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class id trt visit;\n  " +
                std::string(t3.model).substr(0, std::string(t3.model).size() - 1) + " itprint;\n  " + t3.repeated +
                "\n  contrast 'trt' trt 1 -1;\nrun;\n"),
            0)
      << Log();
  const auto* grad = Table("LastGEEGrad");
  ASSERT_NE(grad, nullptr) << Listing();
  EXPECT_EQ((*grad)["label"], "Last Evaluation Of The Generalized Gradient And Hessian");
  const size_t q = (*grad)["rows"].size() - 1;
  EXPECT_EQ((*grad)["columns"].size(), q + 1);  // the row labels, then the parameters
  EXPECT_LT(std::fabs(Num(*grad, 0, "Prm2")), 1e-3);
  EXPECT_GT(Num(*grad, 1, "Prm1"), 0);  // the information's diagonal
  const auto* refits = Table("IterType3");
  ASSERT_NE(refits, nullptr);
  size_t rowsOfX = 0;
  for (size_t i = 0; i < (*refits)["rows"].size(); ++i) {
    if (Text(*refits, i, "Effect") != "x") continue;
    ++rowsOfX;
    EXPECT_EQ(Num(*refits, i, "Prm2"), 0) << i;
  }
  EXPECT_GT(rowsOfX, 0u);
  const auto* contrasts = Table("IterContrasts");
  ASSERT_NE(contrasts, nullptr);
  EXPECT_EQ(Text(*contrasts, 0, "Effect"), "trt");
}

// Each Type 3 refit starts afresh from the data: from 0, one scoring step
// of the linearized response held to the hypothesis (the responses moved
// inside the range of the distribution as the ordinary fit's start moves
// them: a count halfway to the mean count, a proportion of t trials to
// (t y + 1/2) / (t + 1)) under the full fit's working correlation; a
// multinomial refit from the intercepts of the cumulative proportions.
// Against that step written out in R (the statistics, those of the
// constrained solutions, are checked above).
TEST_F(GeePaths, Type3RefitsStartFromTheData) {
  using famlin_gee_start_ref::kStarts;
  const std::vector<std::string> cols{"Prm1", "Prm2", "Prm3", "Prm5", "Prm6", "Prm7"};
  for (size_t c0 = 0; c0 < kStarts.size(); c0 += 3) {
    SCOPED_TRACE(kStarts[c0].model);
    ASSERT_EQ(Run(data_step() + "proc famlin data=d descending;\n  class id trt visit;\n  " + kStarts[c0].model +
                  "\n  " + kStarts[c0].repeated + " converge=1e-11;\nrun;\n"),
              0)
        << Log();
    const auto* refits = Table("IterType3");
    ASSERT_NE(refits, nullptr) << Listing();
    for (size_t c = c0; c < c0 + 3; ++c) {
      SCOPED_TRACE(kStarts[c].effect);
      size_t row = 0;
      while (row < (*refits)["rows"].size() && Text(*refits, row, "Effect") != kStarts[c].effect) ++row;
      ASSERT_EQ(Num(*refits, row, "Iter"), 0);
      for (size_t j = 0; j < cols.size(); ++j)
        EXPECT_TRUE(Close(Num(*refits, row, cols[j]), kStarts[c].start[j], 1e-9, 1e-12)) << cols[j];
    }
  }
  ASSERT_EQ(Run(std::string("data o;\n  input id visit x trt yo y2 w f;\n  datalines;\n") + famlin_gee_ref::kOrdData +
                ";\nrun;\nproc famlin data=o;\n  class id visit trt;\n  model yo = x trt / dist=multinomial type3 itprint;\n"
                "  repeated subject=id / within=visit;\nrun;\n"),
            0)
      << Log();
  const auto* cum = Table("IterType3");
  ASSERT_NE(cum, nullptr) << Listing();
  const auto& start = famlin_gee_start_ref::kCumStart;
  for (size_t j = 0; j < start.size(); ++j)
    EXPECT_TRUE(Close(Num(*cum, 0, (*cum)["columns"][j + 2]["name"]), start[j], 1e-9, 1e-12)) << j;
}

// The same data in other units: a normal response times 1e-16 to 1e4, or
// shifted by 1e6, gives the same iterations, the same working correlation
// (exchangeable, AR(1), unstructured), the same tests and the estimates in
// the new units, under the default convergence criteria (a parameter's
// change, and the ML working covariance's, judged against their size, not
// against an absolute number); neither fit is taken for an exact one, no
// residuals for numerically 0, no standard error for 0.
TEST_F(GeePaths, ResponseInOtherUnitsGivesTheSameFit) {
  struct Fit {
    double alpha = 0, beta1 = 0, z1 = 0, scale = 0, info = 0;
    size_t iterations = 0;
  };
  auto fit = [&](const std::string& repeated, const std::string& change) {
    std::string data = data_step();
    data.insert(data.find("  datalines;"), "  " + change + "\n");
    EXPECT_EQ(Run(data + "proc famlin data=d;\n  class id visit trt;\n  model yc = x trt / itprint;\n"
                         "  repeated subject=id / within=visit corrw " + repeated + ";\nrun;\n"
                         "proc famlin data=d;\n  class trt;\n  model yc = x trt;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(500, 190, 1));
    EXPECT_FALSE(Logged(500, 190, 2));
    EXPECT_FALSE(Logged(500, 521));
    const auto* wc = Table("GEEWCorr", 0, 1);
    const auto* emp = Table("GEEEmpPEst", 0, 1);
    const auto* hist = Table("IterParmsGEE", 0, 1);
    const auto* grad = Table("LastGEEGrad", 0, 1);
    const auto* pe = Table("ParameterEstimates", 0, 2);
    if (wc == nullptr || emp == nullptr || hist == nullptr || grad == nullptr || pe == nullptr) {
      ADD_FAILURE() << Listing();
      return Fit{};
    }
    return Fit{Num(*wc, 0, "Col2") / Num(*wc, 0, "Col1"), Num(*emp, 1, "Estimate"), Num(*emp, 1, "Z"),
               Num(*pe, 4, "Estimate"),  Num(*grad, 1, "Prm1"),   (*hist)["rows"].size()};
  };
  struct Case {
    const char* repeated;
    std::vector<std::pair<std::string, double>> changes;  // the statement and the factor it applies
    double infoPower;  // the information is in the units of the response to this power
  };
  const Case cases[] = {
      {"type=ar(1)", {{"yc = yc * 1e-8;", 1e-8}, {"yc = yc * 1e-4;", 1e-4}, {"yc = yc * 1e4;", 1e4}}, 0},
      {"type=exch", {{"yc = yc * 1e-16;", 1e-16}, {"yc = yc + 1e6;", 1}}, 0},
      // Unstructured: the pairs' cross products over their count and the
      // scale, however small the scale.
      {"type=un", {{"yc = yc * 1e-8;", 1e-8}, {"yc = yc * 1e4;", 1e4}}, 0},
      // ML: the working matrix is a covariance.
      {"type=ml", {{"yc = yc * 1e-4;", 1e-4}, {"yc = yc * 1e4;", 1e4}}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeated);
    const Fit base = fit(c.repeated, "");
    for (const auto& [change, f] : c.changes) {
      SCOPED_TRACE(change);
      const Fit other = fit(c.repeated, change);
      EXPECT_EQ(other.iterations, base.iterations);
      EXPECT_TRUE(Close(other.alpha, base.alpha, 1e-9));
      EXPECT_TRUE(Close(other.beta1, base.beta1 * f, 1e-9));
      EXPECT_TRUE(Close(other.z1, base.z1, 1e-9));
      EXPECT_TRUE(Close(other.scale, base.scale * f, 1e-9));
      EXPECT_TRUE(Close(other.info, base.info * std::pow(f, c.infoPower), 1e-9));
    }
  }
}

// Weights in other units (the trials as weights, times 1e9 or 1e-9) give
// the same GEE fit: the scale takes the weights' units, and the relative
// gradient criterion judged against CONVH is g' I^- g over that scale.
TEST_F(GeePaths, WeightsInOtherUnitsGiveTheSameFit) {
  struct Case {
    const char* model;
    const char* type;
  };
  const Case cases[] = {{"yp = x trt / dist=poisson", "exch"},
                        {"yp = x trt / dist=poisson", "un"},
                        {"yb = x trt / dist=binomial", "ar(1)"},
                        {"yb = x trt / dist=binomial", "un"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.type);
    std::vector<std::vector<double>> fits;
    for (const char* f : {"1", "1e9", "1e-9"}) {
      SCOPED_TRACE(f);
      std::string data = data_step();
      data.insert(data.find("  datalines;"), std::string("  wt = nt * ") + f + ";\n");
      ASSERT_EQ(Run(data + "proc famlin data=d;\n  class id visit trt;\n  weight wt;\n  model " + c.model +
                    ";\n  repeated subject=id / within=visit type=" + c.type + ";\nrun;\n"),
                0)
          << Log();
      EXPECT_FALSE(Logged(500, 558)) << Log();
      const auto* emp = Table("GEEEmpPEst");
      ASSERT_NE(emp, nullptr) << Listing();
      fits.push_back({});
      for (size_t j = 0; j < 3; ++j) {
        fits.back().push_back(Num(*emp, j, "Estimate"));
        fits.back().push_back(Num(*emp, j, "Stderr"));
      }
    }
    for (size_t k = 1; k < fits.size(); ++k)
      for (size_t j = 0; j < fits[0].size(); ++j) EXPECT_TRUE(Close(fits[k][j], fits[0][j], 1e-7)) << k << " " << j;
  }
}

// CONTRAST after REPEATED on the Type 3 models: generalized score tests
// after the fit constrained to L beta = 0 (exchangeable; the third
// statement has a dependent row, tested on its independent rows), and with
// WALD the Wald statistic on the empirical covariance (independent; geeglm's
// sandwich gives the same).
TEST_F(GeePaths, ContrastScoreAndWaldStatistics) {
  for (const bool wald : {false, true}) {
    SCOPED_TRACE(wald);
    const auto& t3 = famlin_gee_ref::kType3[wald ? 1 : 0];
    std::string statements;
    for (const auto& c : famlin_gee_ref::kContrasts) statements += std::string("  ") + c.statement + (wald ? " / wald;\n" : ";\n");
    std::string model = t3.model;
    model.replace(model.find(" type3"), 6, "");
    ASSERT_EQ(Run(data_step() + "proc famlin data=d descending;\n  class id trt visit;\n  " + model + "\n  " +
                  std::string(t3.repeated).substr(0, std::string(t3.repeated).size() - 1) + " converge=1e-11;\n" +
                  statements + "run;\n"),
              0)
        << Log();
    const auto* t = Table("Contrasts");
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), famlin_gee_ref::kContrasts.size());
    for (size_t j = 0; j < famlin_gee_ref::kContrasts.size(); ++j) {
      const auto& c = famlin_gee_ref::kContrasts[j];
      SCOPED_TRACE(c.statement);
      EXPECT_EQ(Num(*t, j, "DF"), wald ? c.waldDf : c.scoreDf);
      EXPECT_TRUE(Close(Num(*t, j, "ChiSq"), wald ? c.wald : c.score, kTol));
      EXPECT_EQ(Text(*t, j, "Type"), wald ? "Wald" : "Score");
    }
    EXPECT_EQ(Table("LinDep") != nullptr, !wald);
    EXPECT_FALSE(Logged(500, 996)) << Log();
  }
}

// A covariate in tiny units (x * 1e-8) or far from 0 (x + 1e7): the Type 3
// score tests of the Poisson model (exchangeable) and the score tests of
// the contrasts whose rows the change leaves as they are have the
// statistics of x itself (the estimability check and the refits work on
// the fit's standardized parameters).
TEST_F(GeePaths, ScoreTestsOfACovariateInTinyUnitsOrFarFromZero) {
  const auto& t3 = famlin_gee_ref::kType3[0];
  const struct {
    const char* change;
    size_t contrasts;  // the first ones of kContrasts (the third mixes x with visit)
  } changes[] = {{"  x = x * 1e-8;\n", 2}, {"  x = x + 1e7;\n", 3}};
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.change);
    std::string data = data_step();
    data.insert(data.find("  datalines"), ch.change);
    std::string statements;
    for (size_t j = 0; j < ch.contrasts; ++j) statements += std::string("  ") + famlin_gee_ref::kContrasts[j].statement + ";\n";
    ASSERT_EQ(Run(data + "proc famlin data=d descending;\n  class id trt visit;\n  " + t3.model + "\n  " +
                  std::string(t3.repeated).substr(0, std::string(t3.repeated).size() - 1) + " converge=1e-11;\n" +
                  statements + "run;\n"),
              0)
        << Log();
    const auto* t = Table("Type3");
    const auto* con = Table("Contrasts");
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_NE(con, nullptr);
    ASSERT_EQ((*t)["rows"].size(), t3.df.size());
    for (size_t j = 0; j < t3.df.size(); ++j) {
      EXPECT_EQ(Num(*t, j, "DF"), t3.df[j]) << j;
      EXPECT_TRUE(Close(Num(*t, j, "ChiSq"), t3.chisq[j], 1e-7)) << j;
    }
    for (size_t j = 0; j < ch.contrasts; ++j) {
      const auto& c = famlin_gee_ref::kContrasts[j];
      SCOPED_TRACE(c.statement);
      EXPECT_EQ(Num(*con, j, "DF"), c.scoreDf);
      EXPECT_TRUE(Close(Num(*con, j, "ChiSq"), c.score, 1e-7));
    }
  }
}

// ESTIMATE and LSMEANS after REPEATED read the GEE estimates and their
// empirical covariance.
TEST_F(GeePaths, EstimatesAndLsmeansUseTheEmpiricalCovariance) {
  const auto& t3 = famlin_gee_ref::kType3[0];
  std::string model = t3.model;
  model.replace(model.find(" type3"), 6, "");
  std::string statements;
  for (size_t j = 0; j < 3; ++j) statements += std::string("  ") + famlin_gee_ref::kEstimates[j].statement + ";\n";
  ASSERT_EQ(Run(data_step() + "proc famlin data=d descending;\n  class id trt visit;\n  " + model + "\n  " +
                std::string(t3.repeated).substr(0, std::string(t3.repeated).size() - 1) + " converge=1e-11;\n" +
                statements + "  lsmeans trt / diff;\nrun;\n"),
            0)
      << Log();
  const auto* e = Table("Estimates");
  const auto* l = Table("LSMeans");
  const auto* d = Table("LSMeanDiffs");
  ASSERT_NE(e, nullptr) << Listing();
  ASSERT_NE(l, nullptr);
  ASSERT_NE(d, nullptr);
  auto agrees = [&](const nlohmann::json& t, size_t row, const famlin_gee_ref::EstimateCase& c) {
    SCOPED_TRACE(c.statement);
    EXPECT_TRUE(Close(Num(t, row, "Estimate"), c.estimate, kTol, 1e-9));
    EXPECT_TRUE(Close(Num(t, row, "StdErr"), c.se, kTol, 1e-9));
    EXPECT_TRUE(Close(Num(t, row, "ChiSq"), c.chisq, kTol, 1e-9));
  };
  ASSERT_EQ((*e)["rows"].size(), 3u);
  for (size_t j = 0; j < 3; ++j) agrees(*e, j, famlin_gee_ref::kEstimates[j]);
  ASSERT_EQ((*l)["rows"].size(), 2u);
  agrees(*l, 0, famlin_gee_ref::kEstimates[3]);
  agrees(*l, 1, famlin_gee_ref::kEstimates[4]);
  agrees(*d, 0, famlin_gee_ref::kEstimates[5]);
  EXPECT_TRUE(Logged(500, 561)) << Log();
  EXPECT_FALSE(Logged(500, 996)) << Log();
}

// MODEL OBSTATS after REPEATED: every observation in input order with the
// statistics at the GEE estimates and their empirical covariance; the
// residuals are missing where the response is.
TEST_F(GeePaths, ObservationStatisticsAtTheGeeEstimates) {
  for (const auto& o : famlin_gee_ref::kObs) {
    const Case& c = famlin_gee_ref::kCases[static_cast<size_t>(o.index)];
    SCOPED_TRACE(c.name);
    std::string model = c.model;
    model.insert(model.find(';'), model.find(" / ") == std::string::npos ? " / obstats" : " obstats");
    ASSERT_EQ(Run(data_step() + "proc famlin data=d descending;\n  class id visit trt;\n  " + model + "\n  " +
                  std::string(c.repeated).substr(0, std::string(c.repeated).size() - 1) + " converge=1e-11;\n" +
                  "  output out=o pred=mu stdxbeta=se reschi=rc resdev=rd;\nrun;\n"),
              0)
        << Log();
    // OUTPUT carries the same statistics; the deviance residual is missing.
    const auto rows = Csv("o.csv");
    ASSERT_EQ(rows.size(), o.pred.size() + 1) << Log();
    auto at = [&](const std::string& name) {
      return static_cast<size_t>(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
    };
    ASSERT_LT(at("rd"), rows[0].size());
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_TRUE(Close(std::stod(rows[i][at("mu")]), o.pred[i - 1], kTol, 1e-9)) << i;
      EXPECT_TRUE(Close(std::stod(rows[i][at("se")]), o.se[i - 1], kTol, 1e-9)) << i;
      EXPECT_TRUE(rows[i][at("rd")] == "." || rows[i][at("rd")].empty()) << rows[i][at("rd")];
    }
    const auto* t = Table("ObStats", TableCount("ObStats") - 1);
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), o.xbeta.size());
    EXPECT_EQ(Table("ObStats", TableCount("ObStats") - 1)->dump().find("Resdev"), std::string::npos);
    const std::pair<const char*, const std::vector<double>*> columns[] = {
        {"Xbeta", &o.xbeta}, {"Std", &o.se}, {"Pred", &o.pred}, {"Lower", &o.lower},
        {"Upper", &o.upper}, {"Resraw", &o.resraw}, {"Reschi", &o.reschi}};
    for (const auto& [name, want] : columns)
      for (size_t j = 0; j < want->size(); ++j) {
        const double got = Num(*t, j, name), w = (*want)[j];
        if (std::isnan(w)) {
          EXPECT_TRUE(std::isnan(got)) << name << " " << j;
        } else {
          EXPECT_TRUE(Close(got, w, kTol, 1e-9)) << name << " " << j;
        }
      }
  }
}

// A visit that is absent from the data set shifts the later visits of its
// subject without WITHINSUBJECT=, and a response that is missing keeps its
// place; the model information counts the clusters that lost a record. A
// Type 1 request is set aside with a warning.
TEST_F(GeePaths, ModelInformationCountsClustersAndSizes) {
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class id trt;\n  model yp = x trt / dist=poisson type1;\n"
                "  repeated subject=id / type=exch;\nrun;\n"),
            4)
      << Log();
  const auto* info = Table("GEEModInfo");
  ASSERT_NE(info, nullptr) << Listing();
  EXPECT_EQ(Entry(*info, "Correlation Structure"), "Exchangeable");
  EXPECT_EQ(std::stod(Entry(*info, "Clusters With Missing Values")), 4);
  EXPECT_EQ(std::stod(Entry(*info, "Maximum Cluster Size")), 4);
  EXPECT_EQ(std::stod(Entry(*info, "Minimum Cluster Size")), 2);
  EXPECT_EQ(Table("GEEModPEst"), nullptr);  // without MODELSE
  EXPECT_TRUE(Logged(500, 530)) << Log();
  EXPECT_EQ(Table("Type1"), nullptr);
}

// Statement errors of the cluster data end the step, among them SUBJECT=,
// WITHINSUBJECT=, SUBCLUST= and LOGORVAR effects of variables that are not
// CLASS variables (a continuous variable has no levels).
TEST_F(GeePaths, ClusterDataErrorsEndTheStep) {
  struct Bad {
    const char* cls;
    const char* repeated;
    int message;
  } const cases[] = {
      {"id visit trt", "repeated subject=trt / within=visit", 524},  // two observations of a subject share a visit
      {"id visit trt", "repeated subject=id / within=visit type=mdep(4)", 506},
      {"id visit trt", "repeated subject=id / within=visit type=fixed(1 0 0 1)", 517},
      {"visit trt", "repeated subject=id / within=visit", 505},
      {"id trt", "repeated subject=id / within=visit", 504},
      {"id visit trt", "repeated subject=id / within=visit logor=nest1 subclust=half", 534},
      {"id visit half", "repeated subject=id / within=visit logor=logorvar(trt)", 570},
      // A second SUBJECT= or WITHINSUBJECT= effect is refused, not crossed
      // with the first.
      {"id visit trt", "repeated subject=id subject=trt / within=visit", 501},
      {"id visit trt", "repeated subject=id / within=visit within=trt", 503},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.repeated);
    EXPECT_NE(Run(data_step() + "proc famlin data=d;\n  class " + b.cls + ";\n  model yc = x;\n  " + b.repeated +
                  ";\nrun;\n"),
              0);
    EXPECT_TRUE(Logged(500, b.message)) << Log();
  }
  // A FREQ value that changes within a subject; a missing subject.
  EXPECT_NE(Run(data_step() + "proc famlin data=d;\n  class id;\n  freq nt;\n  model yc = x;\n  repeated subject=id;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(500, 507)) << Log();
  std::string data = data_step();
  const size_t first = data.find("datalines;\n") + 11;
  data.replace(first, data.find(' ', first) - first, ".");  // the first observation's subject
  EXPECT_NE(Run(data + "proc famlin data=d;\n  class id;\n  model yc = x;\n  repeated subject=id;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(500, 523)) << Log();
}

// SORTED takes the data order as the cluster order: the subjects of the
// data set, listed visit by visit, then form one cluster per observation.
// An iteration limit that stops the fit gives status 2 and message 513,
// the estimates of the last iterate are still shown, and the step ends
// with the warnings code.
TEST_F(GeePaths, SortedAndIterationLimit) {
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class id;\n  model yc = x;\n  repeated subject=id / sorted;\nrun;\n"), 0)
      << Log();
  const auto* info = Table("GEEModInfo");
  ASSERT_NE(info, nullptr) << Listing();
  EXPECT_EQ(std::stod(Entry(*info, "Number of Clusters")), 85);
  EXPECT_EQ(std::stod(Entry(*info, "Maximum Cluster Size")), 1);
  ASSERT_EQ(Run(data_step() + "proc famlin data=d;\n  class id visit;\n  model yc = x;\n"
                "  repeated subject=id / type=un within=visit maxiter=1;\nrun;\n"),
            4)
      << Log();
  const auto* status = Table("ConvergenceStatus", 1);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 2);
  EXPECT_TRUE(Logged(500, 513));
  const auto* emp = Table("GEEEmpPEst");
  ASSERT_NE(emp, nullptr);
  EXPECT_GT(Num(*emp, 0, "Stderr"), 0);
}

// LS-means of a level crossed with a covariate far from 0 (x + 1e8): the
// linear predictor at the mean of x and its standard error from the
// empirical covariance, as with x near 0 (geepack). Formed from the raw
// covariance, whose entries grow with the square of x's distance from 0,
// the standard errors cancelled to 0.
TEST_F(GeePaths, LsMeansOfACovariateFarFromZero) {
  using namespace famlin_gee_far_ref;
  ASSERT_EQ(Run(std::string("data d;\n  input id g x0 y;\n  x = x0 + 1e8;\n  datalines;\n") + kData +
                "\n;\nrun;\nproc famlin data=d;\n  class g id;\n  model y = g x g*x / dist=gamma link=log;\n"
                "  repeated subject=id / type=ind;\n  lsmeans g;\nrun;\n"),
            0)
      << Log();
  const auto* lsm = Table("LSMeans");
  ASSERT_NE(lsm, nullptr) << Listing();
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(Close(Num(*lsm, k, "Estimate"), kLsMean[k], 1e-6));
    EXPECT_TRUE(Close(Num(*lsm, k, "StdErr"), kLsMeanSe[k], 1e-6));
  }
}

}  // namespace
