// The fit of the covariance parameters through qor against an independent
// computation in R (tests/reference/remla_fit.R): REML and ML estimates and
// the -2 (restricted) log likelihood of random-effect models, repeated
// measures with the common R structures, a heterogeneous GROUP= residual,
// a spatial structure, a random intercept with an AR(1) R, crossed random
// effects and WEIGHT; MIVQUE0 against its closed form; and fits that
// start outside the parameter space, end at a boundary or run out of
// iterations, which must say so.
#include <algorithm>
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
#include "tests/remla/data/remla_shapes_ref.inc"

struct StartCase {
  const char* name;
  const char* data;
  const char* statements;
  double m2;
  bool compare;  // parameters identified (not so for factor loadings)
  std::vector<double> theta;
};

#include "tests/remla/data/remla_starts_ref.inc"

struct RTablesCase {
  const char* name;
  const char* statements;
  int subject;
  std::vector<double> tables[5];  // R, InvR, CholR, InvCholR, RCorr: rows of 4
};

#include "tests/remla/data/remla_rtables_ref.inc"

struct ConRandCase {
  const char* data;
  const char* model;
  const char* statement;
  const char* label;
  double estimate;  // 0 for a CONTRAST
  double value;     // standard error, or the F value of a CONTRAST
  double df;
};

#include "tests/remla/data/remla_conrand_ref.inc"

struct GdataCase {
  const char* statements;
  double residual, m2;
};

#include "tests/remla/data/remla_gdata_ref.inc"

struct BdataCase {
  const char* statements;
  std::vector<double> theta;
  double m2;
};

#include "tests/remla/data/remla_bdata_ref.inc"
#include "tests/remla/data/remla_ord_ref.inc"
#include "tests/remla/data/remla_sscp_ref.inc"
#include "tests/remla/data/remla_pom_ref.inc"
#include "tests/remla/data/remla_gsp_ref.inc"
#include "tests/remla/data/remla_satbound_ref.inc"

struct UnitsCase {
  double factor;
  const char* statement;
  double m2;
  std::vector<double> theta;
  double slope, stdErr;
};

#include "tests/remla/data/remla_units_ref.inc"

struct UnprofiledCase {
  double factor;
  const char* statement;
  double m2;
  std::vector<double> theta;
  double fixed[4];  // intercept, its standard error, slope, its standard error
};

#include "tests/remla/data/remla_units_unprofiled_ref.inc"
#include "tests/remla/data/remla_options_ref.inc"
#include "tests/remla/data/remla_weight_un_ref.inc"
#include "tests/remla/data/remla_rank1_ref.inc"
#include "tests/remla/data/remla_fa_sign_ref.inc"

using qor::test::QorRun;

const RefFit& Ref(const std::string& name) {
  for (const RefFit& c : kRefFits)
    if (name == c.name) return c;
  return kRefFits[0];
}

class rmlfit_e2e : public QorRun {
 protected:
  // extra: further steps before the procedure (secondary data sets).
  int RunOn(const std::string& data, const std::string& options, const std::string& statements,
            const std::string& extra = "") {
    std::string step;
    if (data == "orth")
      step = std::string("data orth;\n  input s sex $ age t y;\n  datalines;\n") + kOrthRows + ";\nrun;\n";
    else if (data == "sleep")
      step = std::string("data sleep;\n  input s days y;\n  datalines;\n") + kSleepRows + ";\nrun;\n";
    else if (data == "sleepub")  // unbalanced: days 6 to 9 of subjects 1 to 6 left out
      step = std::string("data sleepub;\n  input s days y;\n  if s <= 6 and days >= 6 then delete;\n  datalines;\n") +
             kSleepRows + ";\nrun;\n";
    else if (data == "sleepc")  // with centred powers of the day
      step = std::string("data sleepc;\n  input s days y;\n  dc = days - 4.5;\n  dc2 = dc * dc / 10;\n"
                         "  dc3 = dc2 * dc / 10;\n  datalines;\n") +
             kSleepRows + ";\nrun;\n";
    else if (data == "prod")
      step = std::string("data prod;\n  input s v w x y;\n  datalines;\n") + kProdRows + ";\nrun;\n";
    else if (data == "opt")
      step = std::string("data opt;\n  input s age y m;\n  datalines;\n") + kOptionRows + ";\nrun;\n";
    else
      step = std::string("data oneway;\n  input g y;\n  datalines;\n") + kOneWayRows + ";\nrun;\n";
    return Run(step + extra + "proc remla data=" + data + options + ";\n" + statements + "\nrun;\n");
  }
  std::vector<double> Estimates() {
    std::vector<double> v;
    const nlohmann::json* t = Table("CovParms");
    if (t == nullptr) return v;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, "Estimate"));
    return v;
  }
  // The growth data step with one variable in other units: input names the
  // variables read, assignment the new variable up to its factor.
  static std::string OrthInUnits(const char* input, const char* assignment, double factor) {
    std::ostringstream step;
    step.precision(17);
    step << "data orth;\n  input " << input << ";\n  " << assignment << factor << ";\n  datalines;\n" << kOrthRows
         << ";\nrun;\n";
    return step.str();
  }

  double M2() {
    const nlohmann::json* t = Table("FitStatistics");
    return t == nullptr ? std::nan("") : Num(*t, 0, "Value");
  }
  int Status() {
    const nlohmann::json* t = Table("ConvergenceStatus");
    return t == nullptr ? -1 : static_cast<int>(Num(*t, 0, "Status"));
  }
  // A converged fit with the likelihood to 1e-8 and the covariance
  // parameters to 1e-6 relative.
  void ExpectFit(double m2, const std::vector<double>& theta) {
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), m2, 1e-8 * std::fabs(m2)) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), theta.size()) << Listing();
    for (size_t k = 0; k < est.size(); ++k)
      EXPECT_NEAR(est[k], theta[k], 1e-6 * std::fabs(theta[k])) << "parameter " << k + 1;
  }
};

// Every reference model, REML and ML: parameters to 1e-6 relative, the
// likelihood to 1e-8 relative, and a converged status, with the default
// convergence criterion.
TEST_F(rmlfit_e2e, EstimatesAndLikelihoodAgreeWithR) {
  for (const RefFit& c : kRefFits) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunOn(c.data, c.options, c.statements), 0) << Log();
    ExpectFit(c.m2, c.theta);
  }
}

// Fits by subject without REPEATED of the small shapes whose subject
// pieces are formed with their orders fixed (one to four random columns per
// subject beside one to four fixed columns), against lme4
// (tests/reference/remla_shapes.R), as the reference models above.
TEST_F(rmlfit_e2e, FitsBySubjectOfSeveralShapesAgreeWithR) {
  for (const RefFit& c : kShapeFits) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunOn(c.data, c.options, c.statements), 0) << Log();
    ExpectFit(c.m2, c.theta);
  }
}

// A covariate in very small or very large units (the age times 1e-8, 1e5,
// 1e8) against R (tests/reference/remla_units.R): the fit converges to the
// same covariance parameters, and the slope keeps its standard error, t
// test and variance in CovB. (At 1e-8 the diagonal of X'V^-1X fell below
// the sweep's tolerance, so the column dropped out after the first
// iteration and the fit stopped; at 1e5 and 1e8 the slope's variance fell
// below SINGRES and showed as 0 with an infinite t value.)
TEST_F(rmlfit_e2e, CovariateInExtremeUnits) {
  for (const UnitsCase& c : kUnitsCases) {
    SCOPED_TRACE(std::to_string(c.factor) + " " + c.statement);
    ASSERT_EQ(Run(OrthInUnits("s sex $ age t y", "xa = age * ", c.factor) +
                  "proc remla data=orth;\n  class s t;\n  model y = xa / solution covb;\n  " + c.statement + "\nrun;\n"),
              0)
        << Log();
    ExpectFit(c.m2, c.theta);
    const nlohmann::json* sol = Table("SolutionF");
    const nlohmann::json* covb = Table("CovB");
    ASSERT_NE(sol, nullptr);
    ASSERT_NE(covb, nullptr);
    EXPECT_NEAR(Num(*sol, 1, "Estimate"), c.slope, 1e-7 * c.slope);
    EXPECT_NEAR(Num(*sol, 1, "StdErr"), c.stdErr, 1e-6 * c.stdErr);
    EXPECT_NEAR(Num(*sol, 1, "tValue"), c.slope / c.stdErr, 1e-6 * c.slope / c.stdErr);
    EXPECT_NEAR(Num(*covb, 1, "Col2"), c.stdErr * c.stdErr, 2e-6 * c.stdErr * c.stdErr);
  }
}

// A response in small units (the distance times 1e-8, variances near
// 1e-16) with a random intercept against R (tests/reference/remla_units.R):
// the fit converges (the residual variance fell below SINGRES, which the
// fit took for 0: the likelihood could not be computed) and every number
// is the fit's in the original units rescaled: the covariance parameters
// with their standard errors, the slope, the prediction of a child's
// intercept and its standard error.
TEST_F(rmlfit_e2e, ResponseInSmallUnits) {
  ASSERT_EQ(Run(std::string("data orth;\n  input s sex $ age t y0;\n  y = y0 * 1e-8;\n  datalines;\n") + kOrthRows +
                ";\nrun;\nproc remla data=orth covtest;\n  class s;\n  model y = age / solution;\n"
                "  random intercept / subject=s solution;\nrun;\n"),
            0)
      << Log();
  ExpectFit(kSmallResponseM2, {kSmallResponse[0], kSmallResponse[1]});
  const nlohmann::json* cov = Table("CovParms");
  const nlohmann::json* sol = Table("SolutionF");
  const nlohmann::json* blup = Table("SolutionR");
  ASSERT_NE(cov, nullptr);
  ASSERT_NE(sol, nullptr);
  ASSERT_NE(blup, nullptr);
  for (size_t k = 0; k < 2; ++k)
    EXPECT_NEAR(Num(*cov, k, "StdErr"), kSmallResponse[6 + k], 1e-5 * kSmallResponse[6 + k]) << Listing();
  EXPECT_NEAR(Num(*sol, 1, "Estimate"), kSmallResponse[2], 1e-7 * kSmallResponse[2]);
  EXPECT_NEAR(Num(*sol, 1, "StdErr"), kSmallResponse[3], 1e-6 * kSmallResponse[3]);
  EXPECT_NEAR(Num(*blup, 0, "Estimate"), kSmallResponse[4], 1e-6 * kSmallResponse[4]);
  EXPECT_NEAR(Num(*blup, 0, "StdErrPred"), kSmallResponse[5], 1e-6 * kSmallResponse[5]);
}

// A response in very small or very large units (the distance times 1e-8 and
// 1e8) on models whose residual variance is not profiled, UN, CS by sex,
// ARH(1), TOEPH and a random intercept and slope (UN) beside a residual
// variance by sex, against R (tests/reference/remla_units_unprofiled.R).
// At 1e-8 the UN fit started from a ridge of 1e-8 on variances near 1e-16
// and never converged, the CS fit could not compute its likelihood (V's
// root diagonals, near 1e-8, fell below the absolute floor sqrt(SINGRES)),
// the ARH(1) fit made no step (the solver's relative tests saw only the
// correlation) and the TOEPH fit converged 0.08 above the optimum (the
// derivatives floored the variances at SINGRES). The default
// convergence criterion stops the CS fit about 2e-6 (relative) short of
// the optimum of its flat likelihood, as it does on the data in mm. At 1e8
// the random intercept and slope stopped after its first iteration, 24.6
// above the optimum: its Hessian there was not positive definite and the
// criterion fell back to g'g, near 1e-33 with a variance's derivative
// near 1 / v.
TEST_F(rmlfit_e2e, UnprofiledResponseInExtremeUnits) {
  for (const UnprofiledCase& c : kUnprofiledCases) {
    SCOPED_TRACE(std::to_string(c.factor) + " " + c.statement);
    ASSERT_EQ(Run(OrthInUnits("s sex $ age t y0", "y = y0 * ", c.factor) +
                  "proc remla data=orth;\n  class s t sex;\n  model y = age / solution;\n  " + c.statement +
                  "\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), c.m2, 1e-9 * std::fabs(c.m2));
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.theta.size()) << Listing();
    for (size_t k = 0; k < est.size(); ++k)
      EXPECT_NEAR(est[k], c.theta[k], 1e-5 * std::fabs(c.theta[k])) << "parameter " << k + 1;
    const nlohmann::json* sol = Table("SolutionF");
    ASSERT_NE(sol, nullptr);
    for (size_t r = 0; r < 2; ++r) {
      EXPECT_NEAR(Num(*sol, r, "Estimate"), c.fixed[2 * r], 1e-6 * c.fixed[2 * r]);
      EXPECT_NEAR(Num(*sol, r, "StdErr"), c.fixed[2 * r + 1], 1e-5 * c.fixed[2 * r + 1]);
    }
  }
}

// WEIGHT with an unstructured R (one block of full order, whose parameters
// are R's elements) against the likelihood written out in R and nlme
// (tests/reference/remla_weight_un.R): UN and UNR reach the same optimum.
// The derivative pass left R and its derivatives of that block unweighted
// while the objective was weighted, and the UN fit ran to MAXFUNC.
TEST_F(rmlfit_e2e, WeightedUnstructuredR) {
  for (const char* type : {"un", "unr"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Run(std::string("data orth;\n  input s sex $ age t y;\n  w = 1 + mod(s, 3) / 2 + (age - 8) / 20;\n"
                              "  datalines;\n") +
                  kOrthRows + ";\nrun;\nproc remla data=orth;\n  class s t;\n  model y = age;\n  weight w;\n"
                  "  repeated t / subject=s type=" + type + ";\nrun;\n"),
              0)
        << Log();
    ExpectFit(kWeightUnM2, std::string(type) == "un" ? kWeightUn : kWeightUnr);
  }
}

// A random intercept and slope whose optimum over positive semidefinite G
// has rank 1 (the correlation at 1), in the parametrisations with variances
// and correlations, against the likelihood written out in R and lme4
// (tests/reference/remla_rank1.R). The first step put the slope's variance
// on its bound 0, where the correlation has no effect and the slope's
// derivative is that of its root: the fit stopped there, 0.04 above the
// optimum, with "final Hessian is not positive definite".
TEST_F(rmlfit_e2e, HeterogeneousGLeavesAVarianceAtZero) {
  for (const char* type : {"unr", "csh", "toeph"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Run(std::string("data d;\n  input s t y;\n  datalines;\n") + kRankOneRows +
                  ";\nrun;\nproc remla data=d;\n  class s;\n  model y = t;\n"
                  "  random intercept t / subject=s type=" + type + ";\nrun;\n"),
              0)
        << Log();
    ExpectFit(kRankOneM2, kRankOne);
  }
}

// FA(1) of three times whose optimum has loadings of mixed signs, a
// specific variance at 0 (tests/reference/remla_fa_sign.R). The fit came
// with loadings of one sign and stopped where the first (bounded below by 0)
// reached 0, 0.31 above the optimum, with "final Hessian is not positive
// definite": there the factor and its negative are the same covariance.
TEST_F(rmlfit_e2e, FactorAnalyticLeavesALeadingLoadingAtZero) {
  ASSERT_EQ(Run(std::string("data d;\n  input s t x y;\n  datalines;\n") + kFaSignRows +
                ";\nrun;\nproc remla data=d;\n  class s t;\n  model y = x;\n"
                "  repeated t / subject=s type=fa(1);\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(M2(), kFaSignM2, 1e-8 * kFaSignM2) << Listing();
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), kFaSign.size()) << Listing();
  for (size_t k = 0; k < est.size(); ++k) EXPECT_NEAR(est[k], kFaSign[k], 1e-6 * 2.8) << "parameter " << k + 1;
}

// Data on a line without random effects: the residual variance is 0 and the
// likelihood unbounded. The fit statistics and the information criteria
// are shown as missing with a warning (they showed -1.8e308, the marker of
// the unbounded objective, as a number); the estimates are the line's.
TEST_F(rmlfit_e2e, UnboundedLikelihoodIsNoNumber) {
  for (const char* method : {"", " method=ml"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Run(std::string("data p;\n  input x y @@;\n  datalines;\n1 3 2 5 3 7 4 9 5 11 6 13\n;\nrun;\n"
                              "proc remla data=p ic") +
                  method + ";\n  model y = x / solution;\nrun;\n"),
              4)
        << Log();
    const nlohmann::json* fit = Table("FitStatistics");
    const nlohmann::json* ic = Table("InfoCrit");
    ASSERT_NE(fit, nullptr);
    ASSERT_NE(ic, nullptr);
    for (size_t r = 0; r < 4; ++r) EXPECT_TRUE(std::isnan(Num(*fit, r, "Value"))) << Listing();
    for (const char* c : {"Neg2LogLike", "AIC", "AICC", "HQIC", "BIC", "CAIC"}) EXPECT_TRUE(std::isnan(Num(*ic, 0, c))) << c;
    EXPECT_NE(Log().find("no result"), std::string::npos) << Log();
    const nlohmann::json* sol = Table("SolutionF");
    ASSERT_NE(sol, nullptr);
    EXPECT_NEAR(Num(*sol, 0, "Estimate"), 1.0, 1e-12);
    EXPECT_NEAR(Num(*sol, 1, "Estimate"), 2.0, 1e-12);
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
  // The AR(1) start 1.5 lies outside (-1, 1). Each stopped fit ends its
  // step with the warnings code 4.
  ASSERT_EQ(RunOn("orth", "", "class s t; model y = age; repeated t / subject=s type=ar(1);\nparms (1.5) (5);"), 4)
      << Log();
  EXPECT_EQ(Status(), 2) << Listing();
  EXPECT_NE(Log().find("outside the parameter space"), std::string::npos) << Log();
  ASSERT_NE(Table("CovParms"), nullptr);
  EXPECT_EQ(TableCount("FitStatistics"), 0);

  // Two iterations are not enough from the MIVQUE0 start of TOEP.
  ASSERT_EQ(RunOn("orth", " maxiter=2", "class s t; model y = age; repeated t / subject=s type=toep;"), 4) << Log();
  EXPECT_EQ(Status(), 1) << Listing();
  EXPECT_TRUE(Logged(337, 74)) << Log();  // a numbered WARNING
  EXPECT_EQ(TableCount("FitStatistics"), 0);

  // One Newton step from the MIVQUE0 start of a profiled fit stops within a
  // percent of the REML optimum: the values at the last iteration are shown
  // on the natural scale, the variances not multiplied by the residual
  // variance a second time.
  const RefFit& ar = Ref("orth_ri_ar1");
  ASSERT_EQ(RunOn("orth", " maxiter=1", ar.statements), 4) << Log();
  EXPECT_EQ(Status(), 1) << Listing();
  const std::vector<double> last = Estimates();
  ASSERT_EQ(last.size(), 3u) << Listing();
  EXPECT_NEAR(last[0], ar.theta[0], 0.01 * ar.theta[0]) << Listing();
  EXPECT_NEAR(last[1], ar.theta[1], 0.01) << Listing();
  EXPECT_NEAR(last[2], ar.theta[2], 0.01 * ar.theta[2]) << Listing();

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

// An effect named twice in the MODEL, RANDOM or LSMEANS list (age*sex and
// sex*age are one effect) is fitted, tested and listed once; the second copy
// used to alias the first and leave the effect without a test, and the
// random intercept split into two variances. A CLASS variable named twice
// (in one CLASS statement or two) is one variable, listed once. Expected
// values: tests/reference/remla_dup.R (lmer and lmerTest, REML).
TEST_F(rmlfit_e2e, RepeatedEffectsCountOnce) {
  ASSERT_EQ(RunOn("orth", "",
                  "class s sex s; class sex; model y = age sex age sex*age age*sex;\n"
                  "random intercept intercept / subject=s;\nlsmeans sex sex;"),
            0)
      << Log();
  EXPECT_EQ(Status(), 0) << Listing();
  EXPECT_NEAR(M2(), 433.757249201136, 1e-8 * 433.757249201136);
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 2u) << Listing();
  EXPECT_NEAR(est[0], 3.29863403798177, 1e-6 * 3.29863403798177);
  EXPECT_NEAR(est[1], 1.92205480254677, 1e-6 * 1.92205480254677);
  const nlohmann::json* t3 = Table("Tests3");
  ASSERT_NE(t3, nullptr);
  ASSERT_EQ((*t3)["rows"].size(), 3u) << Listing();
  const double f[] = {108.355913427599, 0.450671361305041, 6.30270891338649};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(Num(*t3, r, "NumDF"), 1) << "row " << r;
    EXPECT_NEAR(Num(*t3, r, "FValue"), f[r], 1e-6 * f[r]) << "row " << r;
  }
  const nlohmann::json* lsm = Table("LSMeans");
  ASSERT_NE(lsm, nullptr);
  EXPECT_EQ((*lsm)["rows"].size(), 2u) << Listing();
  const nlohmann::json* cl = Table("ClassLevels");
  ASSERT_NE(cl, nullptr);
  ASSERT_EQ((*cl)["rows"].size(), 2u) << Listing();
  EXPECT_EQ(Text(*cl, 0, "Class"), "s");
  EXPECT_EQ(Text(*cl, 1, "Class"), "sex");
}

// Every covariance structure from its default start (no PARMS): the REML
// optimum of the likelihood written out in R, -2 res log likelihood to 1e-8
// relative and the identified parameters to 1e-5 relative (absolute for
// values near 0). FA, UN@AR, UN@CS, UN@UN and ARMAH need the repair of the
// start values: without it FA stayed at zero loadings, the direct products
// could not compute the likelihood and ARMAH left the parameter space.
TEST_F(rmlfit_e2e, EveryStructureFitsFromTheDefaultStart) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunOn(c.data, "", c.statements), 0) << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), c.m2, 1e-8 * std::fabs(c.m2)) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.theta.size()) << Listing();
    if (!c.compare) continue;
    for (size_t k = 0; k < est.size(); ++k)
      EXPECT_NEAR(est[k], c.theta[k], 1e-5 * std::max(1.0, std::fabs(c.theta[k]))) << "parameter " << k + 1;
  }
}

// The REPEATED tables R, RI, RC, RCI and RCORR of the listed subject equal
// nlme's getVarCov at the same fit (with its inverse, lower root, inverse
// root and correlations), on the natural scale when the residual variance is
// profiled and as the conditional R beside a random intercept. nlme's
// estimates are good to about 1e-5, hence the tolerance.
TEST_F(rmlfit_e2e, RTablesEqualTheFittedR) {
  static const char* const kNames[5] = {"R", "InvR", "CholR", "InvCholR", "RCorr"};
  for (const RTablesCase& c : kRTablesCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunOn("orth", "", c.statements), 0) << Log();
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(kNames[k]);
      const nlohmann::json* t = Table(kNames[k]);
      ASSERT_NE(t, nullptr) << Listing();
      ASSERT_EQ((*t)["rows"].size(), 4u);
      double scale = 0;
      for (double v : c.tables[k]) scale = std::max(scale, std::fabs(v));
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Num(*t, i, "Index"), c.subject);
        for (size_t j = 0; j < 4; ++j)
          EXPECT_NEAR(Num(*t, i, "Col" + std::to_string(j + 1)), c.tables[k][i * 4 + j], 1e-4 * scale)
              << "row " << i + 1 << " column " << j + 1;
      }
    }
  }
}

// The listing of a fit with CL, COVTEST and ITDETAILS: the procedure's
// title; each R table once (the inference's passes at the final parameters
// print nothing again) under its title; the iteration history's parameter
// columns numbered; the covariance parameters before the fit statistics.
TEST_F(rmlfit_e2e, ListingTitlesAndOrder) {
  const RTablesCase& c = kRTablesCases[0];
  ASSERT_EQ(RunOn("orth", " cl covtest itdetails", c.statements), 0) << Log();
  const std::string listing = Listing();
  EXPECT_NE(listing.find("The REMLA Procedure"), std::string::npos);
  static const char* const kNames[5] = {"R", "InvR", "CholR", "InvCholR", "RCorr"};
  static const char* const kTitles[5] = {"Estimated R Matrix", "Estimated Inv(R) Matrix", "Estimated Chol(R) Matrix",
                                         "Estimated Inv(Chol(R)) Matrix", "Estimated R Correlation Matrix"};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(TableCount(kNames[k]), 1) << kNames[k];
    const nlohmann::json* t = Table(kNames[k]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)["label"], kTitles[k]);
    EXPECT_NE(listing.find(kTitles[k]), std::string::npos) << kTitles[k];
  }
  const nlohmann::json* h = Table("IterHistory");
  ASSERT_NE(h, nullptr);
  for (int j = 1; j <= 10; ++j) {
    const int k = Column(*h, "CovP" + std::to_string(j));
    ASSERT_GE(k, 0) << j;
    EXPECT_EQ((*h)["columns"][static_cast<size_t>(k)]["label"], "Covariance Parameter " + std::to_string(j));
  }
  int covParms = -1, fit = -1, k = 0;
  for (const auto& t : Step()["tables"]) {
    if (t["name"] == "CovParms") covParms = k;
    if (t["name"] == "FitStatistics") fit = k;
    ++k;
  }
  EXPECT_TRUE(covParms >= 0 && covParms < fit) << covParms << " " << fit;
}

// CONTRAST and ESTIMATE with random-effect parts (SUBJECT and GROUP
// coefficient lists, or spread evenly) against the same combinations of the
// fixed and predicted random effects from the whole mixed-model equations
// in R (to 1e-6: the optimum of lme4 and nlme is good to about 1e-7):
// estimate, standard error or F, and df (containment; under Satterthwaite
// the combination's own df, to 1e-4: R differentiates numerically). Statements that cannot be
// evaluated are skipped with 802 to 805.
TEST_F(rmlfit_e2e, ContrastsAndEstimatesWithRandomParts) {
  for (const ConRandCase& c : kConRandCases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(RunOn(c.data, "", std::string(c.model) + "\n" + c.statement), 0) << Log();
    const bool contrast = c.estimate == 0;
    const nlohmann::json* t = Table(contrast ? "Contrasts" : "Estimates");
    ASSERT_NE(t, nullptr) << Listing();
    if (contrast) {
      EXPECT_NEAR(Num(*t, 0, "FValue"), c.value, 1e-6 * c.value);
      EXPECT_NEAR(Num(*t, 0, "DenDF"), c.df, 1e-4 * c.df);
    } else {
      EXPECT_NEAR(Num(*t, 0, "Estimate"), c.estimate, 1e-6 * std::fabs(c.estimate));
      EXPECT_NEAR(Num(*t, 0, "StdErr"), c.value, 1e-6 * c.value);
      EXPECT_NEAR(Num(*t, 0, "DF"), c.df, 1e-4 * c.df);
    }
  }
  // E: the Coef table has the random rows too (2 fixed, then intercept and
  // slope of each of the 18 subjects).
  ASSERT_EQ(RunOn("sleep", "",
                  "class s; model y = days; random intercept days / subject=s type=un;\n"
                  "estimate 'e' intercept 1 days 5 | intercept 1 days 5 / subject 0 1 e;"),
            0)
      << Log();
  const nlohmann::json* coef = Table("Coef");
  ASSERT_NE(coef, nullptr) << Listing();
  ASSERT_EQ((*coef)["rows"].size(), 38u);
  const double want[] = {1, 5, 0, 0, 1, 5, 0, 0};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Num(*coef, i, "Row1"), want[i]) << "row " << i + 1;
  // The CLASS subject's level under its own variable, no Subject column.
  EXPECT_EQ(Text(*coef, 4, "s"), "2");
  EXPECT_EQ(Column(*coef, "Subject"), -1);
  struct Refusal {
    const char* statements;
    int message;
    int exit = 4;  // each skipped statement is a WARNING
  };
  const Refusal refusals[] = {
      {"class s t; model y = age; contrast 'c' age 1 | intercept 1;", 802},
      {"class s; model y = age; random intercept / subject=s; estimate 'e' age 1 | s 1;", 803},
      {"class s sex; model y = age; random intercept / subject=s; random intercept / subject=sex;\n"
       "estimate 'e' intercept 1 | intercept 1 / subject 1;",
       804},
      {"class s sex t; model y = age; random intercept / subject=s group=sex; random age / subject=s group=t;\n"
       "estimate 'e' intercept 1 | intercept 1 / group 1 0;",
       805},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.statements);
    ASSERT_EQ(RunOn("orth", "", r.statements), r.exit) << Log();
    EXPECT_TRUE(Logged(337, r.message)) << Log();
    EXPECT_EQ(Table("Estimates"), nullptr);
    EXPECT_EQ(Table("Contrasts"), nullptr);
  }
}

// PROC ORD and ANOVAF fill their columns of the Contrasts, Estimates,
// LSMeans and Diffs tables (the densities at the statistics, from R); a
// CHISQ on one CONTRAST gives every row its chi-square columns.
TEST_F(rmlfit_e2e, OrdinatesAndAnovaColumns) {
  ASSERT_EQ(RunOn("orth", " ord anovaf",
                  "class s t; model y = t; repeated / subject=s type=cs;\n"
                  "contrast 'lin' t -3 -1 1 3 / chisq; contrast 'two' t 1 -1 0 0, t 0 0 1 -1;\n"
                  "estimate 'e' t 1 -1 0 0; lsmeans t / diff;"),
            0)
      << Log();
  const nlohmann::json* c = Table("Contrasts");
  ASSERT_NE(c, nullptr);
  EXPECT_NEAR(Num(*c, 0, "FValue"), kOrdF, 1e-7 * kOrdF);
  EXPECT_NEAR(Num(*c, 0, "OrdF"), kOrdOrdF, 1e-5 * kOrdOrdF);
  EXPECT_NEAR(Num(*c, 0, "OrdChiSq"), kOrdOrdChiSq, 1e-5 * kOrdOrdChiSq);
  EXPECT_NEAR(Num(*c, 0, "ANOVAFValue"), kOrdF, 1e-7 * kOrdF);
  EXPECT_NEAR(Num(*c, 0, "ANOVANumDF"), 1, 1e-9);
  EXPECT_NEAR(Num(*c, 0, "ANOVADenDF"), 78, 1e-6);
  // The second row has its own chi-square probability (it kept the first's).
  EXPECT_NEAR(Num(*c, 1, "ProbChiSq"), std::exp(-Num(*c, 1, "ChiSq") / 2), 1e-12);
  for (const char* name : {"Estimates", "Diffs"}) {
    const nlohmann::json* t = Table(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_NEAR(Num(*t, 0, "Ordt"), kOrdOrdt, 1e-6 * kOrdOrdt) << name;
  }
  const nlohmann::json* l = Table("LSMeans");
  ASSERT_NE(l, nullptr);
  EXPECT_NEAR(Num(*l, 0, "Ordt"), kOrdOrdtLsm, 1e-5 * kOrdOrdtLsm);
}

// Steps that skip what was asked say so: TECHNIQUE= has no optimiser for
// the covariance parameters (an error, the step fails). RANDOM SOLUTION
// draws under PRIOR are made under SPARSE too (once skipped with a warning).
TEST_F(rmlfit_e2e, SkippedStepsSaySo) {
  EXPECT_NE(RunOn("orth", " technique=quanew", "class s; model y = age; random intercept / subject=s;"), 0);
  EXPECT_TRUE(Logged(337, 180)) << Log();
  ASSERT_EQ(RunOn("orth", " sparse",
                  "class s; model y = age / solution; random s / solution;\n"
                  "prior flat / nsample=20 seed=5 out=post;"),
            0)
      << Log();
  const auto rows = Csv("post.csv");
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(std::find(rows[0].begin(), rows[0].end(), "gam27"), rows[0].end());
}

// REPEATED SSCP: R from the cross-products of the residuals (no 337/990
// stop), REML and ML, against R.
TEST_F(rmlfit_e2e, SscpEstimateOfAnUnstructuredR) {
  for (const bool ml : {false, true}) {
    SCOPED_TRACE(ml ? "ML" : "REML");
    ASSERT_EQ(RunOn("orth", ml ? " method=ml" : "", "class s t; model y = age; repeated t / subject=s type=un sscp;"), 0)
        << Log();
    EXPECT_FALSE(Logged(337, 990));
    const std::vector<double>& want = ml ? kSscpMl : kSscpReml;
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), want.size()) << Listing();
    for (size_t k = 0; k < est.size(); ++k) EXPECT_NEAR(est[k], want[k], 1e-10 * std::fabs(want[k])) << k;
  }
}

// Structures that once stopped with 337/990: RANDOM GDATA= (G read from a
// data set, only the residual variance estimated), REPEATED LOCAL=POM(data
// set) (the variance a power of the mean given by the data set's
// fixed-effect values) and RANDOM TYPE=SP (G over the sites' coordinates;
// fitted field by field, one G over the plots of a field, through the
// cross-products and, with a REPEATED statement, through V; and one G per
// block nested in the fields fitted one at a time); against the
// likelihood written out in R or nlme's varPower. Then the refusals: a POM
// data set without Estimate (151), fields fitted one at a time that give a
// plot different coordinates (204).
TEST_F(rmlfit_e2e, GivenGPowerOfTheMeanAndSpatialG) {
  const std::string orth = std::string("data orth;\n  input s sex $ age t y;\n  datalines;\n") + kOrthRows + ";\nrun;\n";
  const std::string gd = "data gd;\n  input row col value;\n  datalines;\n1 1 4\n2 2 0.02\n2 1 0.1\n;\nrun;\n";
  const std::string pb = "data pb;\n  input Estimate;\n  datalines;\n16.7611\n0.660185\n;\nrun;\n";
  const std::string sites = std::string("data g;\n  input site x y z w;\n  datalines;\n") + kGspRows + ";\nrun;\n";
  struct Case {
    std::string program;
    std::vector<double> theta;
    double m2, tol;
  };
  std::vector<Case> cases;
  for (const GdataCase& c : kGdataCases)
    cases.push_back({orth + gd + "proc remla data=orth;\n" + c.statements + "\nrun;\n", {c.residual}, c.m2, 1e-7});
  // G as a ratio to the residual variance: V = s2 (2 ZZ' + I). G was
  // multiplied by the residual variance of the previous evaluation, and the
  // fit did not converge (0.79301 where 2.0901 is right on these data).
  cases.push_back({orth + "data gr;\n  input row col value;\n  datalines;\n1 1 2\n;\nrun;\n"
                          "proc remla data=orth;\n  class s;\n  model y = age;\n"
                          "  random intercept / subject=s gdata=gr ratios;\nrun;\n",
                   {kGdataRatios[0]}, kGdataRatios[1], 1e-7});
  cases.push_back({orth + pb + "proc remla data=orth;\n  class s;\n  model y = age;\n  repeated / subject=s local=pom(pb);\nrun;\n",
                   {kPomPower, kPomResidual}, kPomM2, 1e-6});
  cases.push_back({sites + "proc remla data=g;\n  class site;\n  model w = z;\n  random site / type=sp(exp)(x y);\nrun;\n",
                   kGspTheta, kGspM2, 1e-6});
  const std::string fields = std::string("data f;\n  input field loc x y z w;\n  datalines;\n") + kGspFieldRows + ";\nrun;\n";
  for (const char* repeated : {"", "  repeated / subject=field;\n"})
    cases.push_back({fields + "proc remla data=f;\n  class field loc;\n  model w = z;\n" + repeated +
                         "  random loc / subject=field type=sp(exp)(x y);\nrun;\n",
                     kGspFieldTheta, kGspFieldM2, 1e-6});
  cases.push_back({std::string("data n;\n  input field blk loc x y z w;\n  datalines;\n") + kGspNestedRows +
                       ";\nrun;\nproc remla data=n;\n  class field blk loc;\n  model w = z;\n"
                       "  random intercept / subject=field;\n  random loc / subject=field*blk type=sp(exp)(x y);\nrun;\n",
                   kGspNestedTheta, kGspNestedM2, 1e-6});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.substr(c.program.rfind("proc remla")));
    ASSERT_EQ(Run(c.program), 0) << Log();
    EXPECT_FALSE(Logged(337, 990));
    EXPECT_EQ(Status(), 0) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.theta.size()) << Listing();
    for (size_t k = 0; k < est.size(); ++k) EXPECT_NEAR(est[k], c.theta[k], c.tol * std::fabs(c.theta[k])) << k;
    EXPECT_NEAR(M2(), c.m2, 1e-9 * c.m2);
  }
  // With a REPEATED structure that makes the residual variance a parameter
  // RATIOS is set aside with a warning and G taken as given (the fit ran to
  // MAXFUNC, G scaled without its derivative).
  ASSERT_EQ(Run(orth + gd + "proc remla data=orth;\n  class s;\n  model y = age;\n"
                            "  random intercept / subject=s gdata=gd ratios;\n  repeated / subject=s;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(337, 141)) << Log();
  EXPECT_EQ(Status(), 0) << Listing();
  EXPECT_NEAR(M2(), kGdataCases[0].m2, 1e-9 * kGdataCases[0].m2);
  EXPECT_NEAR(Estimates().at(0), kGdataCases[0].residual, 1e-7 * kGdataCases[0].residual);
  EXPECT_NE(Run(orth + "data pb;\n  input b;\n  datalines;\n16.7611\n0.660185\n;\nrun;\n"
                       "proc remla data=orth;\n  class s;\n  model y = age;\n  repeated / subject=s local=pom(pb);\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(337, 151)) << Log();
  const std::string fieldFit = "proc remla data=f;\n  class field loc;\n  model w = z;\n"
                               "  random loc / subject=field type=sp(exp)(x y) solution;\nrun;\n";
  ASSERT_EQ(Run(fields + fieldFit), 0) << Log();
  const nlohmann::json* sol = Table("SolutionR");
  ASSERT_NE(sol, nullptr) << Listing();
  ASSERT_GE((*sol)["rows"].size(), kGspFieldU.size());
  for (size_t r = 0; r < kGspFieldU.size(); ++r) {
    EXPECT_NEAR(Num(*sol, r, "Estimate"), kGspFieldU[r], 1e-6 * std::fabs(kGspFieldU[r])) << r;
    EXPECT_NEAR(Num(*sol, r, "StdErrPred"), kGspFieldSe[r], 1e-6 * kGspFieldSe[r]) << r;
  }
  // Field 3 moves plot 2 by 0.5 in x.
  std::string moved(kGspFieldRows);
  const size_t at = moved.find("\n3 2 1 0.3 ");
  ASSERT_NE(at, std::string::npos);
  moved.replace(at, 11, "\n3 2 1.5 0.3 ");
  EXPECT_NE(Run(std::string("data f;\n  input field loc x y z w;\n  datalines;\n") + moved + ";\nrun;\n" + fieldFit), 0);
  EXPECT_TRUE(Logged(337, 238)) << Log();
}

// RANDOM BDATA=: given random effects add u'G^-1u to the residual quadratic
// form, on the path of the cross-products (random intercept, intercept and
// slope), the path of V (with an AR(1) R) and the sparse equations (the
// intercept model written without SUBJECT=, whose optimum is the same),
// against the likelihood written out in R. The likelihood is flat in the
// AR(1) parameter (a change of 1e-7 moves it by 1e-13; R's own optimisers
// spread that far), which is compared to 2e-7.
TEST_F(rmlfit_e2e, GivenRandomEffects) {
  const std::string orth = std::string("data orth;\n  input s sex $ age t y;\n  datalines;\n") + kOrthRows + ";\nrun;\n";
  const std::string bd = std::string("data bd;\n  input Estimate;\n  datalines;\n") + kBdataIntercept + "\n;\nrun;\n" +
                         "data bd2;\n  input Estimate;\n  datalines;\n" + kBdataInterceptSlope + "\n;\nrun;\n";
  struct Case {
    std::string options, statements;
    const BdataCase& ref;
    double absTol;
  };
  const Case cases[] = {
      {"", kBdataCases[0].statements, kBdataCases[0], 1e-9},
      {"", kBdataCases[1].statements, kBdataCases[1], 1e-9},
      {"", kBdataCases[2].statements, kBdataCases[2], 2e-7},
      {"", "class s; model y = age; random s / bdata=bd;", kBdataCases[0], 1e-9},
      {" sparse", "class s; model y = age; random s / bdata=bd;", kBdataCases[0], 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.statements);
    ASSERT_EQ(Run(orth + bd + "proc remla data=orth" + c.options + ";\n" + c.statements + "\nrun;\n"), 0) << Log();
    EXPECT_FALSE(Logged(337, 990));
    EXPECT_EQ(Status(), 0) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.ref.theta.size()) << Listing();
    for (size_t k = 0; k < est.size(); ++k) EXPECT_NEAR(est[k], c.ref.theta[k], 1e-6 * std::fabs(c.ref.theta[k]) + c.absTol) << k;
    EXPECT_NEAR(M2(), c.ref.m2, 1e-9 * c.ref.m2);
  }
  // Fewer values than random effects: the data set is refused.
  EXPECT_NE(Run(orth + bd + "proc remla data=orth;\n" +
                "class s; model y = age; random intercept age / subject=s type=un bdata=bd;\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(337, 154)) << Log();
}

// DDFM=SAT with a variance at its bound (the age variance of crossed child
// and age effects ends at 0): OUTP= and OUTPM= rows have the Satterthwaite
// df of the free parameters, as computed in R (to 1e-6: R's numerical
// derivatives).
TEST_F(rmlfit_e2e, SatterthwaiteDfOfPredictionsWithAVarianceAtItsBound) {
  ASSERT_EQ(RunOn("orth", "", "class s t; model y = age / ddfm=sat outp=p1 outpm=p0; random s t;"), 0) << Log();
  for (int marginal = 0; marginal < 2; ++marginal) {
    const auto csv = Csv(marginal ? "p0.csv" : "p1.csv");
    ASSERT_GT(csv.size(), 2u);
    const auto& head = csv[0];
    const size_t se = static_cast<size_t>(std::find(head.begin(), head.end(), "StdErrPred") - head.begin());
    const size_t df = static_cast<size_t>(std::find(head.begin(), head.end(), "DF") - head.begin());
    for (int row = 0; row < 2; ++row) {
      const double* want = kSatBound[marginal * 2 + row];
      EXPECT_NEAR(std::stod(csv[static_cast<size_t>(row) + 1][se]), want[0], 1e-6 * want[0]) << marginal << row;
      EXPECT_NEAR(std::stod(csv[static_cast<size_t>(row) + 1][df]), want[1], 1e-6 * want[1]) << marginal << row;
    }
  }
}

// A factor-analytic order above the dimension of its block is refused with
// message 184 and a non-zero code (the loadings of such an order have no
// rows: the fit read past them or ended in an internal error); an order equal
// to the dimension is a valid model.
TEST_F(rmlfit_e2e, FactorAnalyticOrderAboveTheDimensionIsRefused) {
  struct Case {
    const char* statements;
    bool refused;
  };
  const Case cases[] = {
      {"class s t; model y = age; repeated t / subject=s type=fa(5);", true},
      {"class s t; model y = age; repeated t / subject=s type=fa0(10);", true},
      {"class s t; model y = age; repeated t / subject=s type=fa1(5);", true},
      {"class s; model y = age; random intercept age / subject=s type=fa(3);", true},
      {"class s; model y = age; random intercept age / subject=s type=fa1(4);", true},
      {"class s; model y = age; random intercept age / subject=s type=fa0(2);", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    const int rc = RunOn("orth", "", c.statements);
    if (c.refused) {
      EXPECT_NE(rc, 0) << Log();
      EXPECT_TRUE(Logged(337, 184)) << Log();
      EXPECT_EQ(Table("CovParms"), nullptr);
    } else {
      EXPECT_EQ(rc, 0) << Log();
      EXPECT_FALSE(Logged(337, 184));
      EXPECT_NE(Table("CovParms"), nullptr);
    }
  }
}

}  // namespace

// Fisher scoring (SCORING=n) against the steps written out in R
// (tests/reference/remla_options.R) on unbalanced data, where scoring and
// Newton-Raphson steps differ: from PARMS (3) (2) with the residual
// variance an ordinary parameter, the first n steps use the expected
// information and the next one the observed information; the log says how
// many iterations scored (or that the fit ended while scoring), and the
// fit ends at lmer's estimates. Without SCORING the first step is Newton's.
TEST_F(rmlfit_e2e, FisherScoringForTheFirstIterations) {
  const char* model = "class s; model y = age; random intercept / subject=s;";
  struct Case {
    const char* options;
    const char* parms;
    const double* first;   // iteration 1 (two variances, -2 log L_R), or null
    const double* second;  // iteration 2, or null
    int note;              // 60 (scored n iterations), 61 (ended while scoring), 0
  };
  const Case cases[] = {
      {" noprofile itdetails scoring=2", "parms (3) (2);", kScoring1, kScoring2, 60},
      {" noprofile itdetails scoring", "parms (3) (2);", kScoring1, kNewton2, 60},
      {" scoring=50", "", nullptr, nullptr, 61},
      {" noprofile itdetails", "parms (3) (2);", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(RunOn("opt", c.options, std::string(model) + "\n" + c.parms), 0) << Log();
    ExpectFit(kLmerM2, {kLmerTheta[0], kLmerTheta[1]});
    EXPECT_EQ(Logged(337, 60), c.note == 60) << Log();
    EXPECT_EQ(Logged(337, 61), c.note == 61) << Log();
    const nlohmann::json* t = Table("IterHistory");
    ASSERT_NE(t, nullptr);
    auto row = [&](int iteration) -> size_t {
      for (size_t r = 0; r < (*t)["rows"].size(); ++r)
        if (Num(*t, r, "Iteration") == iteration) return r;
      return 0;
    };
    for (int it : {1, 2}) {
      const double* want = it == 1 ? c.first : c.second;
      if (want == nullptr) continue;
      const size_t r = row(it);
      EXPECT_NEAR(Num(*t, r, "CovP1"), want[0], 1e-9 * want[0]) << "iteration " << it;
      EXPECT_NEAR(Num(*t, r, "CovP2"), want[1], 1e-9 * want[1]) << "iteration " << it;
      EXPECT_NEAR(Num(*t, r, "M2ResLogLike"), want[2], 1e-11 * want[2]) << "iteration " << it;
    }
    if (c.note == 0) {
      EXPECT_GT(std::fabs(Num(*t, row(1), "CovP1") - kScoring1[0]), 1e-3) << Listing();
    }
  }
}

// The solver's first ridge (RIDGE=) and lengthened steps (STEP=): from
// PARMS (50) (1), where the Hessian is not positive definite, a larger first
// ridge takes a shorter first step, a first ridge above 1024 raises the
// largest ridge with it (it is tried, not refused), and STEP=1 lets the line
// search lengthen the steps and reach the optimum in fewer iterations, each
// iteration's likelihood below the last (the derivatives are those of the
// point kept, not of a longer step tried and rejected). Every fit ends at
// lmer's estimates (tests/reference/remla_options.R).
TEST_F(rmlfit_e2e, RidgeAndStepOptions) {
  const std::string model = "class s; model y = age; random intercept / subject=s;\nparms (50) (1);";
  std::vector<double> first;
  std::vector<size_t> iterations;
  for (const char* options : {"", " ridge=4", " ridge=2000", " step=1"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(RunOn("opt", options, model), 0) << Log();
    ExpectFit(kLmerM2, {kLmerTheta[0], kLmerTheta[1]});
    const nlohmann::json* t = Table("IterHistory");
    ASSERT_NE(t, nullptr);
    const size_t n = (*t)["rows"].size();
    first.push_back(Num(*t, 0, "M2ResLogLike"));
    iterations.push_back(n);
    for (size_t r = 1; r < n; ++r) EXPECT_LT(Num(*t, r, "M2ResLogLike"), Num(*t, r - 1, "M2ResLogLike")) << r;
  }
  EXPECT_GT(first[1], first[0] + 1);    // RIDGE=4: a shorter first step
  EXPECT_GT(first[2], first[1] + 1);    // RIDGE=2000: shorter still
  EXPECT_LT(iterations[3], iterations[0]);  // STEP=1: fewer iterations
}

// MODEL MODRES=: the given residuals m take the place of y - X b, and the
// quadratic form of the likelihood is m'V^-1 m on every path, against the
// likelihood written out in R (tests/reference/remla_options.R). The fit
// without REPEATED profiled the residual variance with m'm in place of the
// form, so that the random intercept ended at its bound 0, while the same
// model with NOPROFILE, or with a redundant REPEATED statement, fitted
// m'V^-1 m (and, without the form's second derivatives, did not converge).
// At a fixed ratio of the variances with the residual variance profiled
// (PARMS NOITER): by subject, the intercept variance without SUBJECT=, and
// the sparse equations; at fixed variances with the residual an ordinary
// parameter: NOPROFILE, and a REPEATED statement that adds nothing; the
// REML fit by every path (compound symmetry by subject is the same model)
// and the ML fit profiled and not; a weighted fit by three paths; given
// random intercepts (BDATA=) beside the given residuals.
TEST_F(rmlfit_e2e, GivenResidualsHaveOneLikelihoodOnEveryPath) {
  struct Case {
    const char* options;
    const char* statements;
  };
  const std::string model = "class s; model y = age / modres=m; ";
  for (const Case& c : {Case{"", "random intercept / subject=s;"}, Case{"", "random s;"}, Case{" sparse", "random s;"}}) {
    SCOPED_TRACE(std::string(c.options) + c.statements);
    ASSERT_EQ(RunOn("opt", c.options, model + c.statements + "\nparms (3) (2) / noiter;"), 0) << Log();
    EXPECT_NEAR(M2(), kGivenAtRatio[2], 1e-10 * kGivenAtRatio[2]) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), 2u);
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(est[k], kGivenAtRatio[k], 1e-11 * kGivenAtRatio[k]) << k;
  }
  for (const Case& c : {Case{" noprofile", "random intercept / subject=s;"},
                        Case{"", "random intercept / subject=s; repeated / subject=s;"}}) {
    SCOPED_TRACE(std::string(c.options) + c.statements);
    ASSERT_EQ(RunOn("opt", c.options, model + c.statements + "\nparms (3) (2) / noiter;"), 0) << Log();
    EXPECT_NEAR(M2(), kGivenAtParms, 1e-10 * kGivenAtParms) << Listing();
  }
  for (const Case& c : {Case{"", "random intercept / subject=s;"}, Case{"", "random s;"}, Case{" sparse", "random s;"},
                        Case{" noprofile", "random intercept / subject=s;"}, Case{" noprofile", "random s;"},
                        Case{"", "random intercept / subject=s; repeated / subject=s;"},
                        Case{"", "repeated / subject=s type=cs;"}}) {
    SCOPED_TRACE(std::string(c.options) + c.statements);
    ASSERT_EQ(RunOn("opt", c.options, model + c.statements), 0) << Log();
    ExpectFit(kGivenFit[2], {kGivenFit[0], kGivenFit[1]});
  }
  for (const char* options : {" method=ml", " method=ml noprofile"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(RunOn("opt", options, model + "random intercept / subject=s;"), 0) << Log();
    ExpectFit(kGivenFitMl[2], {kGivenFitMl[0], kGivenFitMl[1]});
  }
  // Weighted (the subjects' cross-products carry the weights).
  for (const Case& c : {Case{"", "random intercept / subject=s;"}, Case{" sparse", "random s;"},
                        Case{" noprofile", "random intercept / subject=s;"}}) {
    SCOPED_TRACE(std::string(c.options) + c.statements);
    ASSERT_EQ(Run(std::string("data opt;\n  input s age y m;\n  wt = 1 + age / 8;\n  datalines;\n") + kOptionRows +
                  ";\nrun;\nproc remla data=opt" + c.options + ";\n" + model + "weight wt; " + c.statements + "\nrun;\n"),
              0)
        << Log();
    ExpectFit(kGivenFitWeighted[2], {kGivenFitWeighted[0], kGivenFitWeighted[1]});
  }
  // Given random intercepts (RANDOM BDATA=) add u'G^-1u to the form m'V^-1m
  // on every path (the cross-products took m'Wm with them).
  const std::string bd = std::string("data bd;\n  input Estimate;\n  datalines;\n") + kGivenBdata + "\n;\nrun;\n";
  for (const Case& c : {Case{" noprofile", "random intercept / subject=s bdata=bd;"},
                        Case{"", "random intercept / subject=s bdata=bd; repeated / subject=s;"}}) {
    SCOPED_TRACE(std::string(c.options) + c.statements);
    ASSERT_EQ(RunOn("opt", c.options, model + c.statements + "\nparms (3) (2) / noiter;", bd), 0) << Log();
    EXPECT_NEAR(M2(), kGivenBdataAtParms, 1e-10 * kGivenBdataAtParms) << Listing();
  }
  for (const Case& c : {Case{"", "random intercept / subject=s bdata=bd;"}, Case{" sparse", "random s / bdata=bd;"},
                        Case{" noprofile", "random intercept / subject=s bdata=bd;"}}) {
    SCOPED_TRACE(std::string(c.options) + c.statements);
    ASSERT_EQ(RunOn("opt", c.options, model + c.statements, bd), 0) << Log();
    ExpectFit(kGivenBdataFit[2], {kGivenBdataFit[0], kGivenBdataFit[1]});
  }
}

// A model whose intercept variance and covariance are not separately
// identified (a random intercept beside compound symmetry by group) ends
// its fit in the response's own units and in units of 1e-8 alike: converged
// with a final Hessian that is not positive definite (the warnings code),
// the variances scaled by 1e-16. (In the small units the criterion that
// stands in for the Newton decrement, g'g, was taken in the variances' own
// units, near 1e19, and the fit ran to its iteration limit.)
TEST_F(rmlfit_e2e, UnidentifiedModelEndsAlikeInAnyUnits) {
  std::vector<double> est[2];
  for (int k = 0; k < 2; ++k) {
    const double factor = k == 0 ? 1 : 1e-8;
    SCOPED_TRACE(factor);
    ASSERT_EQ(Run(OrthInUnits("s sex $ age t y0", "y = y0 * ", factor) +
                  "proc remla data=orth;\n  class s sex;\n  model y = age;\n  random intercept / subject=s;\n"
                  "  repeated / subject=s type=cs group=sex;\nrun;\n"),
              4)
        << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_TRUE(Logged(337, 77)) << Log();
    est[k] = Estimates();
  }
  ASSERT_EQ(est[0].size(), 5u);
  ASSERT_EQ(est[1].size(), 5u);
  for (size_t j = 0; j < 5; ++j) EXPECT_NEAR(est[1][j], est[0][j] * 1e-16, 1e-6 * std::fabs(est[0][j]) * 1e-16) << j;
}

namespace {

// The information criteria of a random intercept and slope per subject
// beside a random effect without SUBJECT=: the sample size of BIC, HQIC and
// CAIC is the eight subjects whichever statement comes first (the first
// statement's intercept had counted as one subject: BIC = HQIC = -2 res log
// likelihood; swapped, the three levels of r).
TEST_F(rmlfit_e2e, InformationCriteriaCountTheSubjectsInAnyOrder) {
  const std::string data =
      "data d;\n  input s t r y @@;\n  datalines;\n"
      "1 1 1 5.1 1 2 2 6.0 1 3 3 7.2 1 4 1 7.9 2 1 2 3.2 2 2 3 4.1 2 4 1 6.3 3 1 2 6.8 3 2 3 7.1 3 3 1 8.4\n"
      "3 4 2 9.0 4 2 3 4.4 4 3 1 5.0 4 4 2 6.9 5 1 3 5.5 5 3 1 6.6 5 4 2 7.9 6 1 3 2.9 6 2 1 4.2 6 3 2 4.6\n"
      "7 1 1 6.1 7 2 2 6.4 7 3 3 7.0 7 4 1 8.8 8 1 2 4.0 8 2 3 5.2 8 3 1 5.9 8 4 2 7.1\n;\nrun;\n";
  const char* subject = "  random int t / sub=s type=un;\n";
  const char* plain = "  random r;\n";
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    ASSERT_EQ(Run(data + "proc remla data=d ic;\n  class s r;\n  model y = t;\n" + (swapped ? plain : subject) +
                  (swapped ? subject : plain) + "run;\n"),
              0)
        << Log();
    const nlohmann::json* ic = Table("InfoCrit");
    ASSERT_NE(ic, nullptr) << Listing();
    const double fc = Num(*ic, 0, "Neg2LogLike"), d = Num(*ic, 0, "Parms"), ls = std::log(8.0);
    EXPECT_GT(d, 0);
    EXPECT_NEAR(Num(*ic, 0, "BIC"), fc + d * ls, 1e-9 * fc);
    EXPECT_NEAR(Num(*ic, 0, "HQIC"), fc + 2 * d * std::log(ls), 1e-9 * fc);
    EXPECT_NEAR(Num(*ic, 0, "CAIC"), fc + d * (ls + 1), 1e-9 * fc);
    EXPECT_NEAR(Num(*Table("FitStatistics"), 3, "Value"), fc + d * ls, 1e-9 * fc);
  }
}

}  // namespace
