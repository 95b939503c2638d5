// The PROC option SPARSE against the dense path (checked against R in
// rmlinf_e2e): the same fits give the same Type 3 tests, fixed-effect
// solution and covariance of the estimates, on a rank-deficient
// reference-cell design with two random effects (the oats split-plot,
// whose R values are cited) and on a random intercept with a covariate.
// SPARSE takes the residual degrees of freedom, so the dense runs ask for
// DDFM=RESIDUAL.
#include <cmath>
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

}  // namespace
