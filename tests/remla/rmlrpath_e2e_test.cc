// Models with RANDOM and REPEATED whose G is positive definite take the R
// path: each R block is factored alone and the random effects are absorbed
// from the subject's cross-products, with the R-side derivative pieces
// corrected for them. The fits agree with nlme and the REML criterion
// written out in R (tests/reference/remla_rpath.R), as the V path does.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct RpathRef {
  double m2;
  double theta[3], thetaSe[3];
  double beta[2], betaSe[2];
  double f, krDf;
};

#include "tests/remla/data/remla_rpath_ref.inc"

using qor::test::QorRun;

class rmlrpath_e2e : public QorRun {
 protected:
  // The -2 res log likelihood, the covariance parameters and their standard
  // errors, the fixed effects with their standard errors and the F test of
  // t against the reference; with Kenward-Roger only the df of t (its F
  // and standard errors are the adjusted ones).
  void ExpectFit(const RpathRef& r, bool kr) {
    const nlohmann::json* conv = Table("ConvergenceStatus");
    ASSERT_NE(conv, nullptr) << Listing();
    EXPECT_EQ(Num(*conv, 0, "Status"), 0);
    const nlohmann::json* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*fit, 0, "Value"), r.m2, 1e-9 * r.m2);
    const nlohmann::json* t3 = Table("Tests3");
    ASSERT_NE(t3, nullptr);
    if (kr) {
      EXPECT_NEAR(Num(*t3, 0, "DenDF"), r.krDf, 1e-5 * r.krDf);
      return;
    }
    const nlohmann::json* cov = Table("CovParms");
    ASSERT_NE(cov, nullptr);
    ASSERT_EQ((*cov)["rows"].size(), 3u) << Listing();
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(Num(*cov, k, "Estimate"), r.theta[k], 1e-6 * std::fabs(r.theta[k])) << "parameter " << k + 1;
      EXPECT_NEAR(Num(*cov, k, "StdErr"), r.thetaSe[k], 1e-4 * r.thetaSe[k]) << "parameter " << k + 1;
    }
    const nlohmann::json* sol = Table("SolutionF");
    ASSERT_NE(sol, nullptr);
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(Num(*sol, j, "Estimate"), r.beta[j], 1e-7 * std::fabs(r.beta[j])) << j;
      EXPECT_NEAR(Num(*sol, j, "StdErr"), r.betaSe[j], 1e-6 * r.betaSe[j]) << j;
    }
    EXPECT_NEAR(Num(*t3, 0, "FValue"), r.f, 1e-6 * r.f);
  }
};

// (a) a random intercept per subject with AR(1) errors within the subject;
// (b) a random clinic effect with AR(1) errors within each of its 60
// subjects: the V of a clinic has order 45, the R blocks order 6. The R
// path is taken (note 337/357 in every derivative pass) and gives nlme's
// fit; with DDFM=KR the derivative pieces give the Kenward-Roger df.
TEST_F(rmlrpath_e2e, RandomEffectsWithAutoregressiveErrors) {
  struct Case {
    const char* name;
    std::string program;
    const RpathRef& ref;
  };
  const Case cases[] = {
      {"subject",
       std::string("data a;\n  input s t y;\n  datalines;\n") + kSubjectRows +
           ";\nrun;\nproc remla data=a covtest lognote;\n  class s;\n  model y = t / solution DDFM;\n"
           "  random intercept / subject=s;\n  repeated / subject=s type=ar(1);\nrun;\n",
       kSubjectRef},
      {"clinic",
       std::string("data b;\n  input c s t y;\n  datalines;\n") + kClinicRows +
           ";\nrun;\nproc remla data=b covtest lognote;\n  class c s;\n  model y = t / solution DDFM;\n"
           "  random intercept / subject=c;\n  repeated / subject=s(c) type=ar(1);\nrun;\n",
       kClinicRef},
  };
  for (const Case& c : cases)
    for (bool kr : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kr ? " kr" : ""));
      std::string program = c.program;
      program.replace(program.find("DDFM"), 4, kr ? "ddfm=kr" : "");
      ASSERT_EQ(Run(program), 0) << Log();
      EXPECT_TRUE(Logged(337, 357)) << Log();
      ExpectFit(c.ref, kr);
    }
}

// PROC ORD: the ordinates of every table take the estimates' format (ten
// places, about eight significant digits); they had none and printed as
// many digits as the listing's default gives.
TEST_F(rmlrpath_e2e, OrdinatesTakeTheEstimatesFormat) {
  ASSERT_EQ(Run(std::string("data a;\n  input s t y;\n  datalines;\n") + kSubjectRows +
                ";\nrun;\nproc remla data=a ord;\n  class s;\n  model y = t / solution chisq;\n"
                "  random intercept / subject=s;\n  repeated / subject=s type=ar(1);\n"
                "  contrast 'slope' t 1 / chisq;\n  estimate 'at 3' intercept 1 t 3;\nrun;\n"),
            0)
      << Log();
  std::vector<double> ordinates;
  const struct {
    const char* table;
    std::vector<const char*> columns;
  } kTables[] = {{"CovParms", {"OrdZ"}},       {"SolutionF", {"Ordt"}},
                 {"Tests3", {"OrdC", "OrdF"}}, {"Contrasts", {"OrdChiSq", "OrdF"}},
                 {"Estimates", {"Ordt"}}};
  for (const auto& t : kTables) {
    const nlohmann::json* table = Table(t.table);
    ASSERT_NE(table, nullptr) << t.table;
    for (const char* c : t.columns)
      for (size_t r = 0; r < (*table)["rows"].size(); ++r) ordinates.push_back(Num(*table, r, c));
  }
  ASSERT_EQ(ordinates.size(), 10u);
  // Each ordinate shows in the listing as a number of at most ten places.
  std::istringstream words(Listing());
  std::vector<std::string> shown;
  for (std::string w; words >> w;) shown.push_back(w);
  for (double v : ordinates) {
    SCOPED_TRACE(v);
    ASSERT_GT(v, 0.0);
    bool found = false;
    for (const std::string& w : shown) {
      char* end = nullptr;
      const double x = std::strtod(w.c_str(), &end);
      if (end == w.c_str() || *end != 0 || std::fabs(x - v) > 1e-4 * v) continue;
      found = true;
      EXPECT_LE(w.size(), 10u) << w;
    }
    EXPECT_TRUE(found) << Listing();
  }
}

}  // namespace
