// The mixed-model-equation paths of the fit through qor: the sparse
// equations of a whole BY group (SPARSE) and the dense equations against
// lme4::lmer on crossed random effects without SUBJECT= nesting
// (tests/reference/remla_mme.R), and the three evaluation paths of one
// random-intercept model with 1,000 subjects (the subjects' V matrices, the
// subjects' mixed-model equations, the sparse equations of all subjects at
// once), which must agree with one another; the G tables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct RefCrossed {
  double m2;
  std::vector<double> theta;  // first factor, second factor, residual
  std::vector<double> blup;   // levels of the first factor, then of the second
  std::vector<double> pev;
};

#include "tests/remla/data/remla_mme_ref.inc"

using qor::test::QorRun;

class rmlmme_e2e : public QorRun {
 protected:
  std::vector<double> Column(const char* table, const char* column) {
    std::vector<double> v;
    const nlohmann::json* t = Table(table);
    if (t == nullptr) return v;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, column));
    return v;
  }
  double M2() {
    const nlohmann::json* t = Table("FitStatistics");
    return t == nullptr ? std::nan("") : Num(*t, 0, "Value");
  }
  int Status() {
    const nlohmann::json* t = Table("ConvergenceStatus");
    return t == nullptr ? -1 : static_cast<int>(Num(*t, 0, "Status"));
  }
};

// lmer's REML fits of two crossed designs, balanced (Penicillin) and
// unbalanced with a covariate and a rank-deficient classification effect,
// on the sparse and the dense equations: the -2 res log likelihood to 1e-8,
// the variance components to 1e-6 relative (lmer's optimizer stops about
// there), and the predictions of the random effects with their
// prediction-error variances ("SolutionR") against the equations solved at
// lmer's estimates, to 1e-5.
TEST_F(rmlmme_e2e, CrossedRandomEffectsAgreeWithLmer) {
  struct Case {
    const char* name;
    std::string data;
    const char* model;
    const RefCrossed& ref;
  };
  const Case cases[] = {
      {"penicillin", std::string("data d;\n input a b y;\n datalines;\n") + kPenicillinRows + ";\nrun;\n",
       "class a b; model y = ; random a b / solution;", kPenicillin},
      {"unbalanced", std::string("data d;\n input a b t x y;\n datalines;\n") + kUnbalancedRows + ";\nrun;\n",
       "class a b t; model y = x t; random a b / solution;", kUnbalanced},
  };
  for (const Case& c : cases)
    for (const char* options : {" sparse", ""}) {
      SCOPED_TRACE(std::string(c.name) + options);
      ASSERT_EQ(Run(c.data + "proc remla data=d" + options + ";\n" + c.model + "\nrun;\n"), 0) << Log();
      EXPECT_EQ(Status(), 0) << Listing();
      EXPECT_NEAR(M2(), c.ref.m2, 1e-8 * c.ref.m2) << Listing();
      const std::vector<double> est = Column("CovParms", "Estimate");
      ASSERT_EQ(est.size(), c.ref.theta.size()) << Listing();
      for (size_t k = 0; k < est.size(); ++k)
        EXPECT_NEAR(est[k], c.ref.theta[k], 1e-6 * c.ref.theta[k]) << "parameter " << k + 1;
      const std::vector<double> blup = Column("SolutionR", "Estimate"), se = Column("SolutionR", "StdErrPred");
      ASSERT_EQ(blup.size(), c.ref.blup.size()) << Listing();
      ASSERT_EQ(se.size(), c.ref.pev.size());
      for (size_t j = 0; j < blup.size(); ++j) {
        EXPECT_NEAR(blup[j], c.ref.blup[j], 1e-5) << "random column " << j + 1;
        EXPECT_NEAR(se[j] * se[j], c.ref.pev[j], 1e-5 * c.ref.pev[j]) << "random column " << j + 1;
      }
    }
}

// A random intercept and a covariate, 1,000 subjects of one to five
// observations (seeded), fitted three ways: REPEATED with SUBJECT= (every
// subject's V = ZGZ' + R factored), RANDOM SUBJECT= alone (every subject's
// equations absorbed), and the subjects as one random effect with SPARSE
// (the equations of all subjects factored at once). Estimates, the
// likelihood, the predictions of the random intercepts and their standard
// errors agree to 1e-8.
TEST_F(rmlmme_e2e, ThreePathsAgreeOnAThousandSubjects) {
  std::ostringstream rows;
  uint64_t state = 12345;
  auto uniform = [&]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  auto normal = [&]() {
    double v = -6;
    for (int k = 0; k < 12; ++k) v += uniform();
    return v;
  };
  for (int s = 1; s <= 1000; ++s) {
    const double u = 1.5 * normal();
    const int n = 1 + static_cast<int>(uniform() * 5);
    for (int k = 0; k < n; ++k) {
      const double x = std::round(100 * uniform() * 10) / 100;
      rows << s << ' ' << x << ' ' << std::round(1000 * (2 + 0.5 * x + u + normal())) / 1000 << '\n';
    }
  }
  const std::string data = "data d;\n input s x y;\n datalines;\n" + rows.str() + ";\nrun;\n";
  const char* models[] = {
      "proc remla data=d; class s; model y = x; random intercept / subject=s solution; repeated / subject=s;",
      "proc remla data=d; class s; model y = x; random intercept / subject=s solution;",
      "proc remla data=d sparse; class s; model y = x; random s / solution;",
  };
  std::vector<double> m2, est[3], blup[3], se[3];
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(models[k]);
    ASSERT_EQ(Run(data + models[k] + "\nrun;\n"), 0) << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    m2.push_back(M2());
    est[k] = Column("CovParms", "Estimate");
    ASSERT_EQ(est[k].size(), 2u) << Listing();
    blup[k] = Column("SolutionR", "Estimate");
    se[k] = Column("SolutionR", "StdErrPred");
    ASSERT_EQ(blup[k].size(), 1000u) << Listing();
    ASSERT_EQ(se[k].size(), 1000u);
  }
  for (int k = 1; k < 3; ++k) {
    SCOPED_TRACE(models[k]);
    EXPECT_NEAR(m2[k], m2[0], 1e-8 * m2[0]);
    for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(est[k][j], est[0][j], 1e-8 * est[0][j]) << "parameter " << j + 1;
    for (size_t j = 0; j < 1000; ++j) {
      EXPECT_NEAR(blup[k][j], blup[0][j], 1e-8 * std::max(1.0, std::fabs(blup[0][j]))) << "subject " << j + 1;
      EXPECT_NEAR(se[k][j], se[0][j], 1e-8 * se[0][j]) << "subject " << j + 1;
    }
  }
}

}  // namespace

namespace {

// The G and V tables of an unstructured 2 x 2 G (random intercept and
// slope, lme4's sleepstudy) against G and the first subject's V from lmer's
// fit: each matrix, its inverse, its lower Cholesky root and the inverse of
// the root (zero above the diagonal), and the correlations, to 1e-5
// relative (lmer's optimizer).
TEST_F(rmlmme_e2e, GAndVTablesOfAnUnstructuredG) {
  const std::string data = std::string("data d;\n input s days y;\n datalines;\n") + kSleepRows + ";\nrun;\n";
  ASSERT_EQ(Run(data + "proc remla data=d; class s; model y = days;\n"
                       "random intercept days / subject=s type=un g gi gc gci gcorr v=1 vi=1 vc=1 vci=1 vcorr=1;\nrun;\n"),
            0)
      << Log();
  const char* names[2][5] = {{"G", "InvG", "CholG", "InvCholG", "GCorr"}, {"V", "InvV", "CholV", "InvCholV", "VCorr"}};
  const double(*ref[2])[3] = {kSleepG, kSleepV};
  for (int m = 0; m < 2; ++m)
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(names[m][k]);
      const nlohmann::json* t = Table(names[m][k]);
      ASSERT_NE(t, nullptr) << Listing();
      ASSERT_EQ((*t)["rows"].size(), m == 0 ? 2u : 10u);
      const double got[3] = {Num(*t, 0, "Col1"), Num(*t, 1, "Col1"), Num(*t, 1, "Col2")};
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(got[j], ref[m][k][j], 1e-5 * std::fabs(ref[m][k][j])) << "element " << j;
      const double above = Num(*t, 0, "Col2");
      EXPECT_EQ(above, k == 2 || k == 3 ? 0.0 : got[1]);
      EXPECT_EQ(Num(*t, 1, "Row"), 2);
      if (m == 1) {
        EXPECT_EQ(Num(*t, 0, "Index"), 1);
      }
    }
}

}  // namespace

namespace {

// A response whose cross-products with the intercept vanish exactly is
// left out of the intercept's row of the sparse equations, and the minimum
// degree order would then eliminate it before the random columns; the
// objective reads y'Py off the last pivot, so y must still come last: the
// sparse fit equals the dense one.
TEST_F(rmlmme_e2e, SparseResponseWithVanishingProducts) {
  const std::string data =
      "data d;\n input a y;\n datalines;\n1 1\n1 2.5\n1 1.5\n2 -1\n2 -2.5\n2 -1.5\n3 0.5\n3 -0.5\n;\nrun;\n";
  double m2[2];
  std::vector<double> est[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(Run(data + "proc remla data=d" + (k == 0 ? " sparse" : "") + "; class a; model y = ; random a;\nrun;\n"), 0)
        << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    m2[k] = M2();
    est[k] = Column("CovParms", "Estimate");
  }
  EXPECT_NEAR(m2[0], m2[1], 1e-9 * std::fabs(m2[1]));
  ASSERT_EQ(est[0].size(), 2u);
  ASSERT_EQ(est[1].size(), 2u);
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(est[0][j], est[1][j], 1e-8 * est[1][j]);
  EXPECT_FALSE(Logged(337, 380));
}

// A random effect that the fixed effects absorb ends with a zero variance:
// the final G is not positive definite, which the log says once (and the
// final Hessian is not positive definite either: the warnings code).
TEST_F(rmlmme_e2e, NoteOnAFinalGThatIsNotPositiveDefinite) {
  ASSERT_EQ(Run("data d;\n input a y;\n datalines;\n1 1\n1 2.5\n1 1.5\n2 -1\n2 -2.5\n2 -1.5\n3 0.5\n3 -0.5\n;\n"
                "run;\nproc remla data=d; class a; model y = a; random a;\nrun;\n"),
            4)
      << Log();
  const std::vector<double> est = Column("CovParms", "Estimate");
  ASSERT_EQ(est.size(), 2u) << Listing();
  EXPECT_EQ(est[0], 0);
  EXPECT_TRUE(Logged(337, 380)) << Log();
  const std::string log = Log();
  const std::string text = "G matrix is not positive definite";
  EXPECT_EQ(log.find(text), log.rfind(text));
}

}  // namespace

namespace {

struct RefUn {
  double m2;
  double g[3];  // g11, g21, g22
  double residual;
  std::vector<double> beta;  // the estimable fixed effects in order
  std::vector<double> se;    // their standard errors
};

#include "tests/remla/data/remla_unbound_ref.inc"

// Random intercept and slope through the subjects' cross-products, and
// through V with a REPEATED statement (tests/reference/remla_unbound.R). An
// unstructured G is bounded only on its diagonal: on the first data its
// REML optimum has UN(2,2) at its bound 0 and UN(2,1) away from 0, so G is
// indefinite (V stays positive definite); the objective takes G as it is,
// and both paths must reach that optimum, converged, with the note and pdG
// saying G is not positive definite. The factor-analytic G of the same
// data is positive semi-definite by construction and reaches lmer's
// boundary fit (correlation 1: G singular, so not positive definite
// either); sleepstudy's interior optimum is lmer's. -2 res log likelihood
// to 1e-6; G, the residual variance, the fixed effects and their standard
// errors to 1e-5 relative (lmer stops near 1e-8 relative with rhoend
// 1e-12).
TEST_F(rmlmme_e2e, UnstructuredGAtItsBoundAndInside) {
  const std::string slope =
      "data d;\n input subj g $ t y;\n datalines;\n"
      "1 A 0 10.106\n1 A 2 12.545\n1 A 3 13.530\n2 B 0 10.438\n2 B 2 12.240\n2 B 3 13.717\n2 B 4 15.369\n"
      "3 A 2 12.446\n3 A 3 13.301\n4 B 2 11.227\n4 B 3 11.251\n4 B 4 12.859\n5 A 0 10.264\n5 A 1 10.194\n"
      "5 A 2 11.508\n5 A 3 14.273\n5 A 4 14.369\n6 B 0 10.416\n6 B 2 13.026\n6 B 3 13.420\n6 B 4 14.508\n"
      "7 A 0 8.970\n7 A 1 9.728\n7 A 2 9.966\n7 A 3 12.292\n8 B 0 10.401\n8 B 2 12.589\n;\nrun;\n";
  const std::string sleep = std::string("data d;\n input subj days y;\n datalines;\n") + kSleepRows + ";\nrun;\n";
  struct Case {
    const char* name;
    std::string program;
    const RefUn* ref;
    bool gPositive;
  } cases[] = {
      {"UN, indefinite G", slope + "proc remla data=d; class subj g; model y = g t g*t / solution;\n"
                                   "random intercept t / subject=subj type=un g;\nrun;\n",
       &kUnIndefinite, false},
      {"UN, indefinite G, through V", slope + "proc remla data=d; class subj g; model y = g t g*t / solution;\n"
                                              "random intercept t / subject=subj type=un g;\n"
                                              "repeated / subject=subj;\nrun;\n",
       &kUnIndefinite, false},
      {"FA0(2), lmer", slope + "proc remla data=d; class subj g; model y = g t g*t / solution;\n"
                               "random intercept t / subject=subj type=fa0(2) g;\nrun;\n",
       &kUnLmer, false},
      {"UN, sleepstudy", sleep + "proc remla data=d; class subj; model y = days / solution;\n"
                                 "random intercept days / subject=subj type=un g;\nrun;\n",
       &kSleepLmer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.program), 0) << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), c.ref->m2, 1e-6);
    const nlohmann::json* g = Table("G");
    ASSERT_NE(g, nullptr) << Listing();
    const double got[3] = {Num(*g, 0, "Col1"), Num(*g, 1, "Col1"), Num(*g, 1, "Col2")};
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(got[j], c.ref->g[j], 1e-5 * std::max(std::fabs(c.ref->g[j]), 1e-2)) << "G element " << j;
    const std::vector<double> est = Column("CovParms", "Estimate");
    ASSERT_FALSE(est.empty());
    EXPECT_NEAR(est.back(), c.ref->residual, 1e-5 * c.ref->residual);
    const nlohmann::json* sf = Table("SolutionF");
    ASSERT_NE(sf, nullptr);
    std::vector<double> beta, se;
    for (size_t r = 0; r < (*sf)["rows"].size(); ++r)
      if (!std::isnan(Num(*sf, r, "StdErr"))) {
        beta.push_back(Num(*sf, r, "Estimate"));
        se.push_back(Num(*sf, r, "StdErr"));
      }
    ASSERT_EQ(beta.size(), c.ref->beta.size()) << Listing();
    for (size_t j = 0; j < beta.size(); ++j) {
      EXPECT_NEAR(beta[j], c.ref->beta[j], 1e-5 * std::max(std::fabs(c.ref->beta[j]), 1.0)) << "beta " << j;
      EXPECT_NEAR(se[j], c.ref->se[j], 1e-5 * c.ref->se[j]) << "standard error " << j;
    }
    const nlohmann::json* cs = Table("ConvergenceStatus");
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(Num(*cs, 0, "pdG"), c.gPositive ? 1 : 0);
    EXPECT_EQ(Logged(337, 380), !c.gPositive) << Log();
  }
}

}  // namespace
