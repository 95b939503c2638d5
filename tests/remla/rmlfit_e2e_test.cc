// The fit of the covariance parameters through qor against an independent
// computation in R (tests/reference/remla_fit.R): REML and ML estimates and
// the -2 (restricted) log likelihood of random-effect models, repeated
// measures with the common R structures, a heterogeneous GROUP= residual,
// a spatial structure, a random intercept with an AR(1) R, crossed random
// effects and WEIGHT; MIVQUE0 against its closed form; and fits that
// start outside the parameter space, end at a boundary or run out of
// iterations, which must say so.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct RefFit {
  const char* name;
  const char* data;
  const char* options;
  const char* statements;
  double m2;
  std::vector<double> theta;
};

#include "tests/remla/data/remla_fit_ref.inc"

using qor::test::QorRun;

const RefFit& Ref(const std::string& name) {
  for (const RefFit& c : kRefFits)
    if (name == c.name) return c;
  return kRefFits[0];
}

class rmlfit_e2e : public QorRun {
 protected:
  int RunOn(const std::string& data, const std::string& options, const std::string& statements) {
    std::string step;
    if (data == "orth")
      step = std::string("data orth;\n  input s sex $ age t y;\n  datalines;\n") + kOrthRows + ";\nrun;\n";
    else if (data == "sleep")
      step = std::string("data sleep;\n  input s days y;\n  datalines;\n") + kSleepRows + ";\nrun;\n";
    else
      step = std::string("data oneway;\n  input g y;\n  datalines;\n") + kOneWayRows + ";\nrun;\n";
    return Run(step + "proc remla data=" + data + options + ";\n" + statements + "\nrun;\n");
  }
  std::vector<double> Estimates() {
    std::vector<double> v;
    const nlohmann::json* t = Table("CovParms");
    if (t == nullptr) return v;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, "Estimate"));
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

// Every reference model, REML and ML: parameters to 1e-6 relative, the
// likelihood to 1e-8 relative, and a converged status, with the default
// convergence criterion.
TEST_F(rmlfit_e2e, EstimatesAndLikelihoodAgreeWithR) {
  for (const RefFit& c : kRefFits) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunOn(c.data, c.options, c.statements), 0) << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), c.m2, 1e-8 * std::fabs(c.m2)) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.theta.size()) << Listing();
    for (size_t k = 0; k < est.size(); ++k)
      EXPECT_NEAR(est[k], c.theta[k], 1e-6 * std::fabs(c.theta[k])) << "parameter " << k + 1;
  }
}

// The iteration history starts at iteration 0 with the criterion "._" and
// shows the -2 log likelihood with its constant; the last row is the fit's.
TEST_F(rmlfit_e2e, IterationHistory) {
  const RefFit& c = Ref("sleep_un");
  ASSERT_EQ(RunOn(c.data, c.options, c.statements), 0) << Log();
  const nlohmann::json* t = Table("IterHistory");
  ASSERT_NE(t, nullptr);
  const size_t n = (*t)["rows"].size();
  ASSERT_GE(n, 2u);
  EXPECT_EQ(Num(*t, 0, "Iteration"), 0);
  EXPECT_TRUE(std::isnan(Num(*t, 0, "Criterion")));
  EXPECT_EQ(Num(*t, n - 1, "Iteration"), static_cast<double>(n - 1));
  EXPECT_NEAR(Num(*t, n - 1, "M2ResLogLike"), c.m2, 1e-8 * c.m2);
  EXPECT_LT(Num(*t, n - 1, "Criterion"), 1e-8);
  for (size_t r = 0; r < n; ++r) EXPECT_GE(Num(*t, r, "Evaluations"), 1) << r;
}

// ITDETAILS adds a column per covariance parameter, shown on the unprofiled
// scale: the last row holds the estimates of the covariance-parameter table.
TEST_F(rmlfit_e2e, IterationDetails) {
  const RefFit& c = Ref("orth_ri");
  ASSERT_EQ(RunOn(c.data, " itdetails", c.statements), 0) << Log();
  const nlohmann::json* t = Table("IterHistory");
  ASSERT_NE(t, nullptr);
  const size_t last = (*t)["rows"].size() - 1;
  EXPECT_NEAR(Num(*t, last, "CovP1"), c.theta[0], 1e-5 * c.theta[0]);
  EXPECT_NEAR(Num(*t, last, "CovP2"), c.theta[1], 1e-5 * c.theta[1]);
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 2u);
  EXPECT_NEAR(est[0], c.theta[0], 1e-6 * c.theta[0]);
}

// PDER prints the derivative pieces and the augmented Hessian: a packed
// symmetric matrix of order q + 1 as q + 1 rows of q + 1 values, both
// triangles filled from the lower one.
TEST_F(rmlfit_e2e, DerivativePrints) {
  const RefFit& c = Ref("sleep_un");  // q = 3
  ASSERT_EQ(RunOn(c.data, " pder", c.statements), 0) << Log();
  const std::string log = Log();
  const size_t at = log.find("Hessian|Gradient =");
  ASSERT_NE(at, std::string::npos) << log;
  std::istringstream in(log.substr(at));
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 4 && std::getline(in, line); ++r) {
    std::istringstream values(line);
    std::vector<double> row;
    for (double v; values >> v;) row.push_back(v);
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(rows[i].size(), 4u) << i;
    for (int j = 0; j < i; ++j) EXPECT_EQ(rows[i][j], rows[j][i]) << i << " " << j;
  }
  EXPECT_NE(log.find("grad1 ="), std::string::npos);
  EXPECT_NE(log.find("hess3 ="), std::string::npos);
}

// PARMS points: a point whose R is not positive definite gets the largest
// double as its -2 log likelihood (quietly, during the search); the fit
// goes on from the best point and reaches the estimates of the default start.
TEST_F(rmlfit_e2e, ParmsSearchPassesOverAMatrixNotPositiveDefinite) {
  const RefFit* cs = &Ref("orth_cs");
  ASSERT_EQ(RunOn(cs->data, "", std::string(cs->statements) + "\nparms (-10 1) (2);"), 0) << Log();
  const nlohmann::json* t = Table("ParmSearch");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 2u);
  EXPECT_GT(Num(*t, 0, "M2ResLogLike"), 1e300);
  EXPECT_LT(Num(*t, 1, "M2ResLogLike"), 1e4);
  EXPECT_EQ(Log().find("not positive definite"), std::string::npos);
  EXPECT_EQ(Status(), 0) << Listing();
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), cs->theta.size());
  for (size_t k = 0; k < est.size(); ++k) EXPECT_NEAR(est[k], cs->theta[k], 1e-6 * std::fabs(cs->theta[k])) << k;
}

// With SEQ the MIVQUE0 start is followed by the in-line Newton-Raphson
// iteration instead of the ridge-stabilised solver: its first check must not
// stop the fit, and it reaches the same estimates.
TEST_F(rmlfit_e2e, InlineNewtonIteration) {
  for (const RefFit& c : kRefFits) {
    const std::string name = c.name;
    if (name != "orth_ar1" && name != "orth_toep_ml") continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(RunOn(c.data, std::string(c.options) + " seq", c.statements), 0) << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    const nlohmann::json* h = Table("IterHistory");
    ASSERT_NE(h, nullptr);
    EXPECT_GE((*h)["rows"].size(), 3u);
    EXPECT_NEAR(M2(), c.m2, 1e-8 * c.m2);
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.theta.size());
    for (size_t k = 0; k < est.size(); ++k)
      EXPECT_NEAR(est[k], c.theta[k], 1e-6 * std::fabs(c.theta[k])) << "parameter " << k + 1;
  }
}

// METHOD=MIVQUE0 on a balanced one-way random model gives the ANOVA
// estimators (MSA - MSE)/n and MSE, without iterations.
TEST_F(rmlfit_e2e, MivqueOfBalancedOneWay) {
  ASSERT_EQ(RunOn("oneway", " method=mivque0", "class g; model y = ; random g;"), 0) << Log();
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 2u) << Listing();
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(est[k], kOneWayMivque[k], 1e-9 * kOneWayMivque[k]) << k;
  EXPECT_EQ(TableCount("IterHistory"), 0);
}

// Fits that do not end with usable estimates say so: a start outside the
// parameter space, an iteration limit, and a likelihood that cannot be
// computed. A variance estimated at its
// bound 0 is a converged fit with the estimate exactly 0.
TEST_F(rmlfit_e2e, OutsideTheSpaceBoundaryAndNonConvergence) {
  // The AR(1) start 1.5 lies outside (-1, 1).
  ASSERT_EQ(RunOn("orth", "", "class s t; model y = age; repeated t / subject=s type=ar(1);\nparms (1.5) (5);"), 0)
      << Log();
  EXPECT_EQ(Status(), 2) << Listing();
  EXPECT_NE(Log().find("outside the parameter space"), std::string::npos) << Log();
  ASSERT_NE(Table("CovParms"), nullptr);
  EXPECT_EQ(TableCount("FitStatistics"), 0);

  // Two iterations are not enough from the MIVQUE0 start of TOEP.
  ASSERT_EQ(RunOn("orth", " maxiter=2", "class s t; model y = age; repeated t / subject=s type=toep;"), 0) << Log();
  EXPECT_EQ(Status(), 1) << Listing();
  EXPECT_TRUE(Logged(337, 74)) << Log();  // a numbered WARNING
  EXPECT_EQ(TableCount("FitStatistics"), 0);

  // Without bounds the MIVQUE0 start of an unstructured R from two subjects
  // is singular: no likelihood, so no estimates, and the step fails.
  const char* two =
      "data r;\n  input s t y @@;\n  datalines;\n1 1 3.1 1 2 4.0 1 3 5.2 2 1 2.2 2 2 2.9 2 3 4.4\n;\nrun;\n"
      "proc remla data=r nobound;\n class s t;\n model y = ;\n repeated t / subject=s type=un;\nrun;\n";
  EXPECT_NE(Run(two), 0) << Log();
  EXPECT_EQ(Status(), 1) << Listing();
  EXPECT_TRUE(Logged(337, 75)) << Log();  // an ERROR
  EXPECT_EQ(TableCount("CovParms"), 0) << Listing();
  EXPECT_EQ(TableCount("FitStatistics"), 0);

  // The groups' random intercepts vary less than the residual allows: the
  // variance ends at its bound 0.
  const char* flat =
      "data flat;\n  input g y @@;\n  datalines;\n"
      "1 1.0 1 3.0 1 2.2 2 2.1 2 0.8 2 3.1 3 2.9 3 1.2 3 2.0 4 2.0 4 3.2 4 0.9\n;\nrun;\n"
      "proc remla data=flat;\n class g;\n model y = ;\n random g;\nrun;\n";
  ASSERT_EQ(Run(flat), 0) << Log();
  EXPECT_EQ(Status(), 0) << Listing();
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 2u);
  EXPECT_EQ(est[0], 0.0);
  EXPECT_GT(est[1], 0.0);
}

}  // namespace
