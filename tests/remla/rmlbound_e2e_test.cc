// Fits with a covariance parameter on or near a bound, on data in the units
// users have them (years, days near 2e4, map coordinates), against R
// (tests/reference/remla_bounds.R): a random intercept and slope whose
// slope variance or correlation ends near its bound under every structure
// that can hold its G, on the year itself too; LOCAL nuggets whose optimum
// is 0; a Gaussian range that the fit must not leave at 0; parameters fixed
// by equal bounds; an absolute convergence criterion; weights in other
// units; an indefinite G with a variance at 0; and a heterogeneous R whose
// start must be positive definite.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_bounds_ref.inc"
#include "tests/remla/data/remla_linslope_ref.inc"

using qor::test::QorRun;

class rmlbound_e2e : public QorRun {
 protected:
  static std::string Data(const char* name, const char* input, const char* rows, const char* extra = "") {
    return std::string("data ") + name + ";\n  input " + input + ";\n" + extra + "  datalines;\n" + rows + ";\nrun;\n";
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
  std::vector<double> Criteria() {
    std::vector<double> v;
    const nlohmann::json* t = Table("IterHistory");
    if (t == nullptr) return v;
    for (size_t r = 1; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, "Criterion"));
    return v;
  }
  // G(1,1), G(2,1), G(2,2) and the residual variance of a random intercept
  // and slope from the estimates of its structure.
  static std::vector<double> GOf(const std::string& type, const std::vector<double>& e) {
    if (type == "un" || type == "un(1)") return {e[0], e[1], e[2], e[3]};
    if (type == "vc") return {e[0], 0.0, e[1], e[2]};
    if (type == "fa0(2)") return {e[0] * e[0], e[0] * e[1], e[1] * e[1] + e[2] * e[2], e[3]};
    if (type == "fa(1)") return {e[2] * e[2] + e[0], e[2] * e[3], e[3] * e[3] + e[1], e[4]};
    if (type == "fa1(1)") return {e[1] * e[1] + e[0], e[1] * e[2], e[2] * e[2] + e[0], e[3]};
    // UNR, CSH and TOEPH of order 2: the variances, then the correlation.
    return {e[0], e[2] * std::sqrt(e[0] * e[1]), e[1], e[3]};
  }
  // A converged fit (exit 0) with the -2 (res) log likelihood to 1e-8 and G
  // and the residual variance to 1e-4 of their sizes (a covariance's the
  // root of its variances' product; a variance at 0 measured against the
  // residual variance): the optimum is flat along a correlation near its
  // bound.
  void ExpectG(const std::string& type, const std::vector<double>& ref) {
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), ref[0], 1e-8 * ref[0]) << Listing();
    const std::vector<double> est = Estimates();
    const size_t n = type == "fa(1)" ? 5u : (type == "vc" ? 3u : 4u);
    ASSERT_EQ(est.size(), n) << Listing();
    const std::vector<double> g = GOf(type, est);
    const double floor = 1e-3 * ref[4];
    const double size[4] = {std::max(ref[1], floor), std::max(std::sqrt(ref[1] * ref[3]), floor),
                            std::max(ref[3], floor), ref[4]};
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(g[k], ref[k + 1], 1e-4 * size[k]) << "G element " << k + 1;
  }
};

// A random intercept and slope whose optimum over positive semidefinite G
// has a slope variance 0.02 of the intercept's (set 12) or a correlation of
// -1 (set 2), REML and ML, under every structure that can hold G (UN only
// where its optimum is positive definite: set 12 under REML; its ML optimum
// has rank 1, and UN's, which may be indefinite, is below it). UNR, CSH and TOEPH stopped with
// Var(2) = 0 above the optimum ("final Hessian is not positive definite",
// or the evaluation limit): the second derivative of the first variance was
// taken for 0, MIVQUE0 gave the correlations nothing, and the solver worked
// on the variances, whose covariance sqrt(v1 v2) has an infinite slope at
// 0. FA0(2) stopped with its last loading at 0 (a bound where the
// objective curves down), FA(1) with its loadings at 0. (FA(1) and FA1(1)
// of order 2 hold every positive semidefinite G.)
TEST_F(rmlbound_e2e, RandomSlopeStructuresReachTheOptimumBesideABound) {
  struct Case {
    const char* rows;
    const std::vector<double>* reml;
    const std::vector<double>* ml;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {kSlopes12Rows, &kSlopes12Reml, &kSlopes12Ml, {"un", "unr", "csh", "toeph", "fa0(2)", "fa(1)", "fa1(1)"}},
      {kSlopes2Rows, &kSlopes2Reml, &kSlopes2Ml, {"unr", "csh", "toeph", "fa0(2)", "fa(1)", "fa1(1)"}}};
  for (const Case& c : cases)
    for (const std::string& type : c.types)
      for (const char* method : {"reml", "ml"}) {
        if (type == "un" && std::string(method) == "ml") continue;
        SCOPED_TRACE(type + " " + method + (c.rows == kSlopes2Rows ? " (rank 1)" : ""));
        ASSERT_EQ(Run(Data("d", "s x y", c.rows) + "proc remla data=d method=" + method +
                      ";\n  class s;\n  model y = x;\n  random intercept x / subject=s type=" + type + ";\nrun;\n"),
                  0)
            << Log();
        ExpectG(type, std::string(method) == "reml" ? *c.reml : *c.ml);
      }
}

// The same on a slope in years (1990-2020) as they are, whose intercept
// at year 0 correlates with it near -1 (-0.99998): UN, UNR, CSH, TOEPH and
// FA0(2) reach the optimum lme4 reaches on the centred year, and VC and
// UN(1), the same diagonal model, the diagonal one (its intercept variance
// on its bound 0), REML and ML. UNR, CSH and TOEPH stopped at the diagonal
// model's optimum (36 above), FA0(2) 7e-5 above with "converged", FA1(1)
// at the iteration limit, UN(1) with a Hessian warning.
TEST_F(rmlbound_e2e, SlopeOnYearsReachesTheOptimumOfEachStructure) {
  for (const std::string type : {"un", "unr", "csh", "toeph", "fa0(2)", "fa1(1)", "vc", "un(1)"})
    for (const char* method : {"reml", "ml"}) {
      SCOPED_TRACE(type + " " + method);
      ASSERT_EQ(Run(Data("d", "s yr y", kYearsRows) + "proc remla data=d method=" + method +
                    ";\n  class s;\n  model y = yr;\n  random intercept yr / subject=s type=" + type + ";\nrun;\n"),
                0)
          << Log();
      const bool diagonal = type == "vc" || type == "un(1)";
      const bool reml = std::string(method) == "reml";
      if (!diagonal) {
        ExpectG(type, reml ? kYearsReml : kYearsMl);
        continue;
      }
      // The diagonal references: G(1,1) (0), G(2,2), residual.
      const std::vector<double>& r = reml ? kYearsDiagReml : kYearsDiagMl;
      ExpectG(type, {r[0], r[1], 0.0, r[2], r[3]});
    }
}

// LOCAL nuggets whose optimum is 0 (nlme's gls with nugget = TRUE ends at
// 1e-9 with the likelihood of the model without it): the fit ran to the
// iteration limit chasing the infinite ratio of the block's variance to
// the nugget. A weekly series with days near 2e4 (SP(EXP) and SP(POW) in
// the day, AR(1) on the weeks: one likelihood), and map coordinates near
// 5e5 and 5e6 (SP(EXP), SP(POW); SP(SPH) under REML, where its nugget's
// optimum is 0 too), REML and ML.
TEST_F(rmlbound_e2e, LocalNuggetOnItsBoundZero) {
  struct Case {
    std::string data, type;
    bool ml;
    double reml, mlM2;
  };
  const std::vector<Case> cases = {
      {"weekly", "sp(exp)(day)", true, kSpatialReml[0], kSpatialMl[0]},
      {"weekly", "sp(pow)(day)", true, kSpatialReml[0], kSpatialMl[0]},
      {"weekly", "ar(1)", true, kSpatialReml[0], kSpatialMl[0]},
      {"utm", "sp(exp)(x y)", true, kSpatialReml[1], kSpatialMl[1]},
      {"utm", "sp(pow)(x y)", true, kSpatialReml[1], kSpatialMl[1]},
      {"utm", "sp(sph)(x y)", false, kSpatialReml[2], 0}};
  for (const Case& c : cases)
    for (bool ml : {false, true}) {
      if (ml && !c.ml) continue;
      SCOPED_TRACE(c.data + " " + c.type + (ml ? " ml" : " reml"));
      const std::string step = c.data == "weekly" ? Data("w", "s day y", kWeeklyRows) : Data("w", "x y z", kUtmRows, "  s = 1;\n");
      const std::string model = c.data == "weekly" ? "class s;\n  model y = day;\n" : "model z = x;\n";
      ASSERT_EQ(Run(step + "proc remla data=w" + (ml ? " method=ml" : "") + ";\n  " + model +
                    "  repeated / subject=s type=" + c.type + " local;\nrun;\n"),
                0)
          << Log();
      EXPECT_EQ(Status(), 0) << Listing();
      const double m2 = ml ? c.mlM2 : c.reml;
      EXPECT_NEAR(M2(), m2, 1e-8 * m2) << Listing();
      const std::vector<double> est = Estimates();
      ASSERT_EQ(est.size(), 3u);
      // The nugget (the residual) is 0 beside the block's variance.
      EXPECT_LT(est[2], 1e-6 * est[0]) << Listing();
    }
}

// SP(GAU) without a nugget against nlme's corGaus, on 40 points of a
// 10 x 10 square and in the time of visits within subjects: from its start
// at a quarter of the extent (V nearly singular) the fit went to the range
// 0, where the objective is flat, and reported convergence 3.5 and 5.8
// above the optimum.
TEST_F(rmlbound_e2e, GaussianRangeLeavesItsPlateauAtZero) {
  for (bool map : {true, false})
    for (bool ml : {false, true}) {
      SCOPED_TRACE(std::string(map ? "map" : "visits") + (ml ? " ml" : " reml"));
      const std::string step = map ? Data("m", "x y z", kMapRows, "  s = 1;\n") : Data("m", "s x z", kSlopes1Rows);
      ASSERT_EQ(Run(step + "proc remla data=m" + (ml ? " method=ml" : "") + ";\n  " + (map ? "" : "class s;\n  ") +
                    "model z = x;\n  repeated / subject=s type=sp(gau)(" + (map ? "x y" : "x") + ");\nrun;\n"),
                0)
          << Log();
      EXPECT_EQ(Status(), 0) << Listing();
      const double m2 = (ml ? kSpatialMl : kSpatialReml)[map ? 3 : 4];
      EXPECT_NEAR(M2(), m2, 1e-8 * m2) << Listing();
      const std::vector<double> est = Estimates();
      ASSERT_EQ(est.size(), 2u);
      EXPECT_GT(est[0], 0.1) << Listing();
    }
}

// LOWERB= equal to UPPERB= fixes a parameter above its free optimum: the
// bound's side was read from its midpoint, which it sits on, and it was
// released at every iteration ("Did not converge"): REPEATED AR(1) at 0.9
// against gls with corAR1(0.9, fixed = TRUE), a random slope's variance at
// 3 and UN(1,1) at 3 against the likelihood written out.
TEST_F(rmlbound_e2e, EqualBoundsFixAParameter) {
  struct Case {
    const char* statements;
    double m2;
    size_t fixed;  // the position of the fixed parameter
    double value;
    std::vector<double> others;  // the other estimates (empty: not checked)
  };
  const std::vector<Case> cases = {
      {"repeated / subject=s type=ar(1);\n  parms (0.9) (0.9) / lowerb=0.9 upperb=0.9;\n", kAr09M2, 0, 0.9, {}},
      {"random x / subject=s;\n  parms (3) (1) / lowerb=3 upperb=3;\n", kHeldSlope[0], 0, 3.0, {kHeldSlope[1]}},
      {"random intercept x / subject=s type=un;\n  parms (3) (0) (0.2) (1) / lowerb=3 upperb=3;\n", kHeldUn[0], 0, 3.0,
       {kHeldUn[1], kHeldUn[2], kHeldUn[3]}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(Run(Data("v", "s x y", kVisits2Rows) + "proc remla data=v;\n  class s;\n  model y = x;\n  " +
                  c.statements + "run;\n"),
              0)
        << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), c.m2, 1e-8 * c.m2) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_GT(est.size(), c.fixed);
    EXPECT_EQ(est[c.fixed], c.value);
    for (size_t k = 0; k < c.others.size(); ++k)
      EXPECT_NEAR(est[c.fixed + 1 + k], c.others[k], 1e-5 * std::fabs(c.others[k])) << "parameter " << c.fixed + 2 + k;
  }
}

// An absolute criterion stricter than the objective's rounding can judge
// (CONVG=1e-7 ABSOLUTE on a REPEATED AR(1) fit): at the optimum the
// solver's steps promised decreases below rounding and were not taken, and
// the fit ended "Did not converge" with nothing after it. One more Newton
// step meets the tolerance.
TEST_F(rmlbound_e2e, AbsoluteCriterionTakesTheLastNewtonStep) {
  for (const char* option : {"convg=1e-7 absolute", "convg=1e-9 absolute", "convh=1e-16 absolute"}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(Run(Data("v", "s x y", kVisits5Rows) + "proc remla data=v " + option +
                  ";\n  class s;\n  model y = x;\n  repeated / subject=s type=ar(1);\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), kAr5M2, 1e-9 * kAr5M2) << Listing();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), 2u);
    EXPECT_NEAR(est[0], kAr5Rho, 1e-7) << Listing();
  }
}

// Weights times 10 or times 1e-3 change only the residual variance; the
// convergence criterion (relative to the objective's size less its units'
// part) moved with them (REPEATED AR(1): 1.6e-3 at the first iteration,
// 3.8e-4 with the weights times 10), so CONVH=5e-8 stopped at other
// iterations.
TEST_F(rmlbound_e2e, WeightsScaleMovesNoCriterion) {
  for (const char* statement :
       {"repeated / subject=s type=ar(1);", "random intercept x / subject=s type=un;"}) {
    SCOPED_TRACE(statement);
    std::vector<double> original;
    double m2 = 0;
    for (const char* factor : {"1", "10", "0.001"}) {
      SCOPED_TRACE(factor);
      ASSERT_EQ(Run(Data("v", "s x y", kVisits5Rows, (std::string("  w = (1 + mod(s, 3) / 2 + x / 20) * ") + factor + ";\n").c_str()) +
                    "proc remla data=v convh=5e-8;\n  class s;\n  model y = x;\n  weight w;\n  " + statement + "\nrun;\n"),
                0)
          << Log();
      const std::vector<double> c = Criteria();
      if (original.empty()) {
        original = c;
        m2 = M2();
        continue;
      }
      EXPECT_NEAR(M2(), m2, 1e-9 * m2);
      ASSERT_EQ(c.size(), original.size()) << Listing();
      for (size_t k = 0; k < c.size(); ++k) {
        if (std::isnan(original[k])) continue;
        EXPECT_NEAR(c[k], original[k], 1e-6 * original[k]) << "iteration " << k + 1;
      }
    }
  }
}

// An unstructured G may be indefinite (only V must be positive definite):
// with its first variance at 0 beside a non-zero covariance its factor lost
// the row with the covariance, and the objective jumped (189.318 at 0 for
// 180.440 beside it); at 1e-10 the factor's other entries, c / 1e-5,
// cancelled and no objective was computed. PARMS points with NOITER against
// the REML likelihood written out.
TEST_F(rmlbound_e2e, IndefiniteGIsContinuousAtAZeroVariance) {
  const char* first[] = {"0", "1e-10", "1e-6"};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(first[k]);
    ASSERT_EQ(Run(Data("d", "s x y", kSlopes7Rows) + "proc remla data=d;\n  class s;\n  model y = x;\n"
                  "  random intercept x / subject=s type=un;\n  parms (" + first[k] +
                  ") (0.065) (0.048) (1.78) / noiter;\nrun;\n"),
              0)
        << Log();
    EXPECT_NEAR(M2(), kIndefinite[k], 1e-9 * kIndefinite[k]) << Listing();
  }
}

// REPEATED TOEPH whose times have unequal variances: the start from
// MIVQUE0 shrank its correlations by one ridge relative to the largest
// variance, which left R indefinite, and the REML fit ended "the likelihood
// could not be computed" with no estimates. The shrinking goes on until R is
// positive definite; the fit against the likelihood written out.
TEST_F(rmlbound_e2e, HeterogeneousStartIsPositiveDefinite) {
  ASSERT_EQ(Run(Data("t", "s t x y", kTimesRows) + "proc remla data=t;\n  class s t;\n  model y = x;\n"
                "  repeated t / subject=s type=toeph;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Status(), 0) << Listing();
  EXPECT_NEAR(M2(), kToeph[0], 1e-8 * kToeph[0]) << Listing();
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 7u);
  for (size_t k = 0; k < 7; ++k) EXPECT_NEAR(est[k], kToeph[k + 1], 1e-5 * std::fabs(kToeph[k + 1])) << k;
}

// SP(LIN) and SP(LINL) G blocks whose slope's optimum is its bound 0, where
// every time correlates fully (G = sigma2 J, the random intercept model):
// lmer's fit of that model (tests/reference/remla_linslope.R), with x as
// given and times 1e8 (-2 res log likelihood plus 2 ln 1e8). A slope below
// the tolerance correlated nothing: the fit approached 0 from above, was put
// on it 5 above its last point with "converged", and where only the sum of
// the variance and the residual variance counted its split moved with x's
// units.
TEST_F(rmlbound_e2e, LinearSlopeAtZeroCorrelatesFully) {
  const char* rows =
    "1 b 1 0.80 4.596\n"
    "1 b 2 1.96 5.132\n"
    "1 b 3 3.05 6.404\n"
    "1 b 4 4.20 6.812\n"
    "2 c 1 0.97 4.434\n"
    "2 c 2 1.66 4.862\n"
    "2 c 3 2.89 5.462\n"
    "2 c 4 3.97 6.290\n"
    "3 a 1 1.27 3.015\n"
    "3 a 2 2.38 3.268\n"
    "3 a 3 3.17 4.616\n"
    "3 a 4 4.16 4.962\n"
    "4 b 1 0.85 3.597\n"
    "4 b 2 1.83 4.467\n"
    "4 b 3 2.76 5.698\n"
    "4 b 4 4.30 5.544\n"
    "5 c 1 0.85 4.181\n"
    "5 c 2 1.92 5.267\n"
    "5 c 3 2.98 5.770\n"
    "5 c 4 3.93 6.105\n"
    "6 a 1 0.68 2.958\n"
    "6 a 2 1.98 3.297\n"
    "6 a 3 2.90 3.655\n"
    "6 a 4 4.37 5.489\n"
    "7 b 1 1.25 5.304\n"
    "7 b 2 2.26 5.166\n"
    "7 b 3 3.07 6.410\n"
    "7 b 4 3.97 6.676\n"
    "8 c 1 0.74 4.258\n"
    "8 c 2 1.87 5.663\n"
    "8 c 3 3.25 5.808\n"
    "8 c 4 3.92 6.419\n";
  for (const char* kind : {"lin", "linl"})
    for (double factor : {1.0, 1e8}) {
      SCOPED_TRACE(std::string(kind) + (factor == 1 ? "" : " x times 1e8"));
      ASSERT_EQ(Run(Data("v", "s trt $ t x y", rows, factor == 1 ? "  tt = t;\n" : "  tt = t;\n  x = x * 1e8;\n") +
                    "proc remla data=v;\n  class s trt t;\n  model y = trt x;\n  random t / subject=s type=sp(" + kind +
                    ")(tt);\nrun;\n"),
                0)
          << Log();
      EXPECT_EQ(Status(), 0) << Listing();
      const double m2 = kLinSlopeZero[0] + 2 * std::log(factor);
      EXPECT_NEAR(M2(), m2, 1e-8 * m2) << Listing();
      const std::vector<double> est = Estimates();
      ASSERT_EQ(est.size(), 3u);
      EXPECT_NEAR(est[0], kLinSlopeZero[1], 1e-5 * kLinSlopeZero[1]) << Listing();
      EXPECT_LT(est[1], 1e-6);
      EXPECT_NEAR(est[2], kLinSlopeZero[2], 1e-5 * kLinSlopeZero[2]);
    }
}

}  // namespace
