// Fits whose data are in other units: the response multiplied by 100 or
// shifted to a large mean, a covariate or the coordinates in other units.
// The fits agree with R on the same data (tests/reference/remla_units_fits.R)
// and the tests, df and convergence are those of the data in their own
// units.
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_units_fits_ref.inc"
#include "tests/remla/data/remla_units_hetero_ref.inc"
#include "tests/remla/data/remla_units_bound_ref.inc"
#include "tests/remla/data/remla_units_noint_ref.inc"
#include "tests/remla/data/remla_units_fa_ref.inc"
#include "tests/remla/data/remla_units_hf_ref.inc"

using qor::test::QorRun;

const char kScores[] =
    "1 1 5.1  1 2 6.0  1 3 7.2  1 4 7.9  2 1 3.2  2 2 4.1  2 4 6.3\n"
    "3 1 6.8  3 2 7.1  3 3 8.4  3 4 9.0  3 5 10.2 4 2 4.4  4 3 5.0  4 5 6.9\n"
    "5 1 5.5  5 3 6.6  5 4 7.9  5 5 8.1  6 1 2.9  6 2 4.2  6 3 4.6\n";
const char kTrial[] =
    "1 1 1 42.7  1 1 2 45.5  1 1 3 41.3  1 2 1 47.3  1 2 2 49.5  1 2 3 45.1\n"
    "2 1 1 39.0  2 1 2 43.3  2 1 3 38.5  2 2 1 43.8  2 2 2 47.0  2 2 3 42.1\n"
    "3 1 1 42.7  3 1 2 45.0  3 1 3 40.8  3 2 1 50.1  3 2 2 51.6  3 2 3 47.4\n"
    "4 1 1 40.0  4 1 2 43.1  4 1 3 38.5  4 2 1 47.6  4 2 2 51.3  4 2 3 46.2\n";
const char kField[] =
    "0 0 23.2  1 0 20.7  2 0 20.3  3 0 20.6  4 0 20.4  0 1 19.9  1 1 21.1  2 1 20.4  3 1 20.7  4 1 23.4\n"
    "0 2 20.0  1 2 23.3  2 2 24.1  3 2 22.8  4 2 24.8  0 3 20.7  1 3 20.9  2 3 21.9  3 3 22.5  4 3 24.1\n"
    "0 4 20.6  1 4 21.3  2 4 22.7  3 4 20.7  4 4 23.4\n";
// The growth data of examples/remla_growth.qor: child, sex, age, distance.
const char kGrowth[] =
    "1 F 8 21.0  1 F 10 20.0  1 F 12 21.5  1 F 14 23.0  2 F 8 21.0  2 F 10 21.5  2 F 12 24.0  2 F 14 25.5\n"
    "3 F 8 20.5  3 F 10 24.0  3 F 12 24.5  3 F 14 26.0  4 F 8 23.5  4 F 10 24.5  4 F 12 25.0  4 F 14 26.5\n"
    "5 M 8 26.0  5 M 10 25.0  5 M 12 29.0  5 M 14 31.0  6 M 8 21.5  6 M 10 22.5  6 M 12 23.0  6 M 14 26.5\n"
    "7 M 8 23.0  7 M 10 22.5  7 M 12 24.0  7 M 14 27.5  8 M 8 25.5  8 M 10 27.5  8 M 12 26.5  8 M 14 27.0\n";

// Eight subjects at four times: subject, covariate x, response y.
const char kSlopes[] =
    "1 1.5 3.24  1 2.5 3.23  1 3.0 4.03  1 4.5 3.99  2 1.0 2.72  2 2.0 3.50  2 3.5 5.18  2 4.0 4.37\n"
    "3 1.0 2.53  3 2.0 4.19  3 3.0 4.26  3 4.5 4.40  4 1.0 4.03  4 2.5 5.14  4 3.0 5.17  4 4.5 5.66\n"
    "5 1.0 3.11  5 2.5 3.75  5 3.5 4.86  5 4.0 6.00  6 1.5 4.47  6 2.0 4.84  6 3.0 5.25  6 4.0 5.82\n"
    "7 1.5 4.05  7 2.5 4.22  7 3.0 5.35  7 4.5 5.52  8 1.0 4.37  8 2.0 4.49  8 3.0 5.25  8 4.0 6.21\n";

// Eight subjects of three treatments at four times: subject, treatment,
// time, covariate x, response y.
const char kTreatments[] =
    "1 b 1 0.80 4.596  1 b 2 1.96 5.132  1 b 3 3.05 6.404  1 b 4 4.20 6.812\n"
    "2 c 1 0.97 4.434  2 c 2 1.66 4.862  2 c 3 2.89 5.462  2 c 4 3.97 6.290\n"
    "3 a 1 1.27 3.015  3 a 2 2.38 3.268  3 a 3 3.17 4.616  3 a 4 4.16 4.962\n"
    "4 b 1 0.85 3.597  4 b 2 1.83 4.467  4 b 3 2.76 5.698  4 b 4 4.30 5.544\n"
    "5 c 1 0.85 4.181  5 c 2 1.92 5.267  5 c 3 2.98 5.770  5 c 4 3.93 6.105\n"
    "6 a 1 0.68 2.958  6 a 2 1.98 3.297  6 a 3 2.90 3.655  6 a 4 4.37 5.489\n"
    "7 b 1 1.25 5.304  7 b 2 2.26 5.166  7 b 3 3.07 6.410  7 b 4 3.97 6.676\n"
    "8 c 1 0.74 4.258  8 c 2 1.87 5.663  8 c 3 3.25 5.808  8 c 4 3.92 6.419\n";

class rmlunits_e2e : public QorRun {
 protected:
  // A data step reading `input` from rows, with `assignment` after the input.
  static std::string Step(const char* name, const char* input, const std::string& assignment, const char* rows) {
    return std::string("data ") + name + ";\n  input " + input + " @@;\n  " + assignment + "\n  datalines;\n" + rows +
           ";\nrun;\n";
  }
  static std::string Factor(double f) {
    std::ostringstream o;
    o.precision(17);
    o << f;
    return o.str();
  }
  double M2() {
    const nlohmann::json* t = Table("FitStatistics");
    return t == nullptr ? std::nan("") : Num(*t, 0, "Value");
  }
  int Status() {
    const nlohmann::json* t = Table("ConvergenceStatus");
    return t == nullptr ? -1 : static_cast<int>(Num(*t, 0, "Status"));
  }
  // A converged fit without a warning: the criterion to 1e-9 relative, the
  // covariance parameters to tol relative.
  void ExpectFit(double m2, const std::vector<double>& theta, double tol = 1e-6) {
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_EQ(Table("ConvergenceStatus") != nullptr ? Num(*Table("ConvergenceStatus"), 0, "pdH") : -1, 1);
    EXPECT_NEAR(M2(), m2, 1e-9 * std::fabs(m2)) << Listing();
    const nlohmann::json* t = Table("CovParms");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), theta.size()) << Listing();
    for (size_t k = 0; k < theta.size(); ++k)
      EXPECT_NEAR(Num(*t, k, "Estimate"), theta[k], tol * std::fabs(theta[k])) << "parameter " << k + 1;
  }
  // The Type 3 tests (F, p, df) and the null-model test's df and chi-square.
  std::vector<double> Tests() {
    std::vector<double> v;
    if (const nlohmann::json* t = Table("Tests3"))
      for (size_t r = 0; r < (*t)["rows"].size(); ++r)
        for (const char* c : {"NumDF", "DenDF", "FValue", "ProbF"}) v.push_back(Num(*t, r, c));
    if (const nlohmann::json* t = Table("LRT"))
      for (const char* c : {"DF", "ChiSq", "ProbChiSq"}) v.push_back(Num(*t, 0, c));
    return v;
  }
};

// The classrooms with the score times 100 (and 1e4) against lme4: the fit
// started from a residual variance of 1 in the new units and stopped at a
// wrong optimum (-2 res log likelihood 242.77 where 218.32 is right, a room
// variance of 6.15e6 where 19361.25 is right) with a false "final Hessian
// is not positive definite"; at 1e4 the F value of weeks was 464.7.
TEST_F(rmlunits_e2e, RandomInterceptWithTheResponseInOtherUnits) {
  for (double f : {100.0, 1e4}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Run(Step("scores", "room weeks score", "score = score * " + Factor(f) + ";", kScores) +
                  "proc remla data=scores;\n  class room;\n  model score = weeks / solution;\n"
                  "  random intercept / subject=room;\nrun;\n"),
              0)
        << Log();
    const double k = f / 100;
    ExpectFit(kInterceptTimes100[0] + 40 * std::log(k), {kInterceptTimes100[1] * k * k, kInterceptTimes100[2] * k * k});
    const nlohmann::json* sol = Table("SolutionF");
    const nlohmann::json* t3 = Table("Tests3");
    ASSERT_NE(sol, nullptr);
    ASSERT_NE(t3, nullptr);
    EXPECT_NEAR(Num(*sol, 1, "Estimate"), kInterceptTimes100[3] * k, 1e-7 * kInterceptTimes100[3] * k);
    EXPECT_NEAR(Num(*t3, 0, "FValue"), kInterceptTimes100[4], 1e-6 * kInterceptTimes100[4]);
  }
}

// The split plot with y = 10 + y0 * 1e-5 (a mean a million times the spread)
// against lme4: the uncentred cross-products lost the digits of the spread
// (the objective ended 0.04 above the optimum), and with y0 / 1000 the
// covariance parameters lost their standard errors. The fit now runs on
// the responses less the first one; the intercept takes the shift back.
TEST_F(rmlunits_e2e, SplitPlotWithALargeMean) {
  ASSERT_EQ(Run(Step("trial", "block irrig variety y0", "y = 10 + y0 * 1e-5;", kTrial) +
                "proc remla data=trial covtest;\n  class block irrig variety;\n"
                "  model y = irrig variety irrig*variety / solution;\n  random block block*irrig;\nrun;\n"),
            0)
      << Log();
  ExpectFit(kSplitPlotShifted[0], {kSplitPlotShifted[1], kSplitPlotShifted[2], kSplitPlotShifted[3]});
  const nlohmann::json* cov = Table("CovParms");
  ASSERT_NE(cov, nullptr);
  for (size_t k = 0; k < 3; ++k) EXPECT_GT(Num(*cov, k, "StdErr"), 0.0) << k;
  // The intercept is that of the shifted responses: 10 + 1e-5 times the
  // mean of the cell irrig 2, variety 3 (the reference cell).
  const nlohmann::json* sol = Table("SolutionF");
  ASSERT_NE(sol, nullptr);
  const double cell = (45.1 + 42.1 + 47.4 + 46.2) / 4;
  EXPECT_NEAR(Num(*sol, 0, "Estimate"), 10 + 1e-5 * cell, 1e-13);
}

// The field with the coordinates times 30, SP(EXP), against nlme: the range
// started at 1 (e^-30 between neighbours), stayed there and the fit
// reported convergence. The in-line iteration (SEQ) took the range for a
// correlation, capped every step inside (-1, 1) and did not converge.
// SP(SPH) on the grid's own spacing started at 50 and ended at the optimum
// of an unbounded range, above nlme's.
TEST_F(rmlunits_e2e, SpatialRangesInTheUnitsOfTheCoordinates) {
  for (const char* seq : {"", " seq"}) {
    SCOPED_TRACE(seq);
    ASSERT_EQ(Run(Step("field", "x0 y0 moist", "x = x0 * 30; y = y0 * 30;", kField) + "proc remla data=field" + seq +
                  ";\n  model moist = x y;\n  repeated / subject=intercept type=sp(exp)(x y);\nrun;\n"),
              0)
        << Log();
    // The likelihood is flat in the range: R's optimum and ours agree to
    // 1e-9 in the criterion and to 1e-5 in the parameters.
    ExpectFit(kSpatialExp30[0], {kSpatialExp30[1], kSpatialExp30[2]}, 1e-5);
  }
  ASSERT_EQ(Run(Step("field", "x y moist", "", kField) +
                "proc remla data=field;\n  model moist = x y;\n  repeated / subject=intercept type=sp(sph)(x y);\nrun;\n"),
            0)
      << Log();
  ExpectFit(kSpatialSph[0], {kSpatialSph[1], kSpatialSph[2]}, 1e-5);
}

// SP(EXPA) with the coordinates times 30, 365 and 0.01 against R on the
// grid's spacing: its t_k scale as c^-p_k, and on these data p_y is flat; the
// fit crept along the valley of t_y and p_y and stopped unconverged at the
// iteration limit (30 and 365) or far from the optimum. With LOCAL the first
// t started at 0.1 whatever the units, and the fit found the optimum at the
// grid's spacing only. Each fit has the history, criterion (plus 4 ln c: x
// and y are in the model), status, tests and every determined estimate of
// the fit in the grid's units (with LOCAL the criterion is flat in t_x and
// p_x too, and ours is 2e-7 below R's; its Hessian, in the solver's scaled
// parameters, is positive definite).
TEST_F(rmlunits_e2e, AnisotropicExponentialInTheUnitsOfTheCoordinates) {
  struct Case {
    const char* local;
    const double* r;  // criterion, t_x, t_y, p_x, p_y, variance (, nugget)
    int exit;
    size_t first;  // the position of theta_x (after LOCAL's variance)
    double tol;
  };
  for (const Case& k : {Case{"", kSpatialExpa, 0, 0, 1e-5}, Case{" local", kSpatialExpaLocal, 0, 1, 1e-3}}) {
    SCOPED_TRACE(k.local);
    const double* r = k.r;
    std::vector<double> history, tests;
    for (double c : {1.0, 30.0, 365.0, 0.01}) {
      SCOPED_TRACE(c);
      ASSERT_EQ(Run(Step("field", "x0 y0 moist", "x = x0 * " + Factor(c) + "; y = y0 * " + Factor(c) + ";", kField) +
                    "proc remla data=field;\n  model moist = x y;\n"
                    "  repeated / subject=intercept type=sp(expa)(x y)" +
                    k.local + ";\nrun;\n"),
                k.exit)
          << Log();
      EXPECT_EQ(Status(), 0) << Listing();
      EXPECT_NEAR(M2(), r[0] + 4 * std::log(c), 1e-8 * r[0]) << Listing();
      const nlohmann::json* t = Table("CovParms");
      ASSERT_NE(t, nullptr);
      ASSERT_EQ((*t)["rows"].size(), 5u + k.first);
      const size_t f = k.first;
      const double px = Num(*t, f + 2, "Estimate"), py = Num(*t, f + 3, "Estimate");
      // t_k in the grid's units is theta_k c^p_k.
      EXPECT_NEAR(Num(*t, f, "Estimate") * std::pow(c, px), r[1], k.tol * r[1]);
      EXPECT_NEAR(Num(*t, f + 1, "Estimate") * std::pow(c, py), r[2], 10 * k.tol * r[2]);
      EXPECT_NEAR(px, r[3], k.tol * r[3]);
      EXPECT_NEAR(Num(*t, f ? 0 : 4, "Estimate"), r[5], k.tol * r[5]);
      if (f) {
        EXPECT_NEAR(Num(*t, 5, "Estimate"), r[6], k.tol * r[6]);
      }
      const nlohmann::json* h = Table("IterHistory");
      ASSERT_NE(h, nullptr);
      const std::vector<double> v = Tests();
      if (history.empty()) {
        for (size_t i = 0; i < (*h)["rows"].size(); ++i) history.push_back(Num(*h, i, "Criterion"));
        tests = v;
        continue;
      }
      ASSERT_EQ((*h)["rows"].size(), history.size());
      for (size_t i = 1; i < history.size(); ++i)
        EXPECT_NEAR(Num(*h, i, "Criterion"), history[i], 1e-4 * history[i]) << "iteration " << i;
      ASSERT_EQ(v.size(), tests.size());
      for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], tests[i], 1e-7 * std::fabs(tests[i])) << i;
    }
  }
}

// A random slope on a covariate in large units (the age of nlme's Orthodont
// times 1000) against R: the
// solver scaled every parameter alike, lost the slope variance's standard
// error (0) and warned of a Hessian that is not positive definite.
TEST_F(rmlunits_e2e, RandomSlopeOnACovariateInLargeUnits) {
  ASSERT_EQ(Run(Step("growth", "s sex $ age y", "tt = age * 1000;", kUnitsOrthRows) +
                "proc remla data=growth covtest;\n  class s;\n  model y = tt;\n"
                "  random intercept tt / subject=s type=un;\nrun;\n"),
            0)
      << Log();
  const double* r = kSlopeTimes1000;
  ExpectFit(r[0], {r[1], r[2], r[3], r[4]}, 1e-5);
  const nlohmann::json* cov = Table("CovParms");
  ASSERT_NE(cov, nullptr);
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(Num(*cov, k, "StdErr"), r[5 + k], 1e-4 * r[5 + k]) << k;
}

// REPEATED TYPE=UN by ML with the response in small units: the Type 3 F
// tests and the null-model test are those of the data in their own units
// (the dependencies of the aliased columns fell below a tolerance scaled by
// X'V^-1X: sex 4.29 became 6.13; at 1e-7 the null model's df fell to 5).
TEST_F(rmlunits_e2e, RepeatedMeasuresTestsInSmallUnits) {
  auto run = [&](double f) {
    EXPECT_EQ(Run(Step("growth", "child sex $ age y0", "y = y0 * " + Factor(f) + ";", kGrowth) +
                  "proc remla data=growth method=ml;\n  class child sex age;\n  model y = sex age sex*age;\n"
                  "  repeated age / subject=child type=un;\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Status(), 0);
    return Tests();
  };
  const std::vector<double> base = run(1);
  ASSERT_EQ(base.size(), 15u);
  for (double f : {1e-6, 1e-7, 1e6}) {
    SCOPED_TRACE(f);
    const std::vector<double> got = run(f);
    ASSERT_EQ(got.size(), base.size());
    for (size_t k = 0; k < base.size(); ++k) EXPECT_NEAR(got[k], base[k], 1e-6 * std::fabs(base[k]) + 1e-12) << k;
  }
}

// PRIOR with the response in small units: the base density's parameter
// was floored at 1 and no sample was drawn (the residual variance counted
// as not positive below an absolute tolerance). The base densities are
// those of the data in their own units, rescaled, and the sample is drawn.
TEST_F(rmlunits_e2e, PriorSampleInSmallUnits) {
  const char kBatches[] =
      "1 12.1 1 11.8 1 12.6 1 12.2 1 11.9 2 13.0 2 13.4 2 12.7 2 13.1 2 13.3\n"
      "3 11.2 3 11.6 3 11.0 3 11.5 3 11.3 4 12.8 4 12.4 4 12.9 4 12.5 4 13.0\n"
      "5 12.0 5 12.3 5 11.7 5 12.1 5 12.4 6 13.5 6 13.1 6 13.6 6 13.2 6 13.8\n";
  auto run = [&](double f) {
    EXPECT_EQ(Run(Step("b", "batch y0", "y = y0 * " + Factor(f) + ";", kBatches) +
                  "proc remla data=b;\n  class batch;\n  model y = ;\n  random batch;\n"
                  "  prior flat / nsample=200 seed=7 alg=rejsamp out=post;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(337, 550)) << Log();
    EXPECT_EQ(Csv("post.csv").size(), 201u);
    std::vector<double> base;
    if (const nlohmann::json* t = Table("Base"))
      for (size_t r = 0; r < (*t)["rows"].size(); ++r) base.push_back(Num(*t, r, "Parm2"));
    return base;
  };
  const std::vector<double> one = run(1);
  ASSERT_EQ(one.size(), 2u);
  for (double f : {1e-4, 1e4}) {
    SCOPED_TRACE(f);
    const std::vector<double> got = run(f);
    ASSERT_EQ(got.size(), one.size());
    for (size_t k = 0; k < one.size(); ++k) EXPECT_NEAR(got[k], one[k] * f * f, 1e-6 * one[k] * f * f) << k;
  }
}

// The same fits with the data in other units take the same iterations to
// the same point: MIVQUE0's start, whose variance ratios to the residual
// variance were judged "small" against the response's variance (the ratios
// of the split plot at 1e6 times y were set to 0, and the fit took 11
// iterations where it takes 1), and whose UN block of an intercept and a
// slope on age in days or milliseconds got a ridge added alike to both
// variances (6 iterations where 1 is right); the correlations of blocks
// with heterogeneous variances.
TEST_F(rmlunits_e2e, SameIterationsInOtherUnits) {
  struct Case {
    const char* what;
    std::string program;          // with FACTOR for the factor
    std::vector<int> powers;      // each covariance parameter times factor^power
  };
  auto with = [](const std::string& program, double f) {
    std::string out = program;
    for (size_t at = out.find("FACTOR"); at != std::string::npos; at = out.find("FACTOR")) out.replace(at, 6, Factor(f));
    return out;
  };
  const std::vector<Case> cases = {
      {"split plot, y in other units",
       Step("trial", "block irrig variety y0", "y = y0 * FACTOR;", kTrial) +
           "proc remla data=trial;\n  class block irrig variety;\n  model y = irrig variety irrig*variety;\n"
           "  random block block*irrig;\nrun;\n",
       {2, 2, 2}},
      {"classrooms, score in other units",
       Step("scores", "room weeks score0", "score = score0 * FACTOR;", kScores) +
           "proc remla data=scores;\n  class room;\n  model score = weeks;\n  random intercept / subject=room;\nrun;\n",
       {2, 2}},
      {"growth, age in other units",
       Step("growth", "child sex $ age0 y", "age = age0 * FACTOR;", kGrowth) +
           "proc remla data=growth;\n  class child sex;\n  model y = sex age sex*age;\n"
           "  random intercept age / subject=child type=un;\nrun;\n",
       {0, -1, -2, 0}},
      // Heterogeneous variances: MIVQUE0's covariance was divided by the
      // variances' geometric mean as if their start had been 1, and the
      // correlation started at 0.9 in small units, near 0 in large ones.
      {"growth, CSH with y in other units",
       Step("growth", "child sex $ age y0", "y = y0 * FACTOR;", kGrowth) +
           "proc remla data=growth;\n  class child sex age;\n  model y = sex age;\n"
           "  repeated age / subject=child type=csh;\nrun;\n",
       {2, 2, 2, 2, 0}},
      {"growth, ANTE(1) with y in other units",
       Step("growth", "child sex $ age y0", "y = y0 * FACTOR;", kGrowth) +
           "proc remla data=growth;\n  class child sex age;\n  model y = sex age;\n"
           "  repeated age / subject=child type=ante(1);\nrun;\n",
       {2, 2, 2, 2, 0, 0, 0}},
      {"growth, ARMAH(1,1) with y in other units",
       Step("growth", "child sex $ age y0", "y = y0 * FACTOR;", kGrowth) +
           "proc remla data=growth;\n  class child sex age;\n  model y = sex age;\n"
           "  repeated age / subject=child type=armah(1,1);\nrun;\n",
       {2, 2, 2, 2, 0, 0}},
  };
  // A run that ends with code 0 and its iteration count (0 otherwise).
  auto iterations_of = [&](const std::string& program) -> size_t {
    const int rc = Run(program);
    EXPECT_EQ(rc, 0) << Log();
    const nlohmann::json* t = Table("IterHistory");
    EXPECT_NE(t, nullptr);
    return rc == 0 && t != nullptr ? (*t)["rows"].size() : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t iterations = iterations_of(with(c.program, 1));
    if (iterations == 0) continue;
    std::vector<double> theta;
    for (size_t k = 0; k < c.powers.size(); ++k) theta.push_back(Num(*Table("CovParms"), k, "Estimate"));
    for (double f : {1e-6, 1e6}) {
      SCOPED_TRACE(f);
      const size_t got = iterations_of(with(c.program, f));
      if (got == 0) continue;
      EXPECT_EQ(got, iterations) << Listing();
      std::vector<double> want;
      for (size_t k = 0; k < theta.size(); ++k) want.push_back(theta[k] * std::pow(f, c.powers[k]));
      ExpectFit(M2(), want, 1e-8);
    }
  }
}

// REPEATED structures with variances and correlations, the response in its
// units, times 1e-3 and times 1e3, against R (tests/reference/remla_units_
// hetero.R): the same iterations, status and exit code, the criterion
// shifted by (n - p) ln c^2, the variances times c^2, FA's loadings times c.
// At 1e-3 UNR's start took MIVQUE0's covariances for correlations near 6e4
// and TOEPH shrank its correlations by a ridge in the response's units (no
// fit: the likelihood could not be computed, exit 255); FA(1)'s loadings
// started at 0.435 in any units (7, 11 and 24 iterations).
TEST_F(rmlunits_e2e, HeterogeneousRInOtherUnits) {
  struct Case {
    const char* what;
    std::string data;             // a data set d with y = y0 * FACTOR
    const char* statements;
    const std::vector<double>& r;  // criterion, covariance parameters
    std::vector<int> powers;       // each covariance parameter times factor^power
    double residualDf, tol;
  };
  const std::string orth = Step("d", "s sex $ age y0", "y = y0 * FACTOR; t = age;", kUnitsOrthRows);
  const std::string sleep = Step("d", "s days y0", "y = y0 * FACTOR;", kUnitsSleepRows);
  const std::vector<Case> cases = {
      {"UNR", orth, "class s t; model y = age; repeated t / subject=s type=unr;", kUnitsUnr,
       {2, 2, 2, 2, 0, 0, 0, 0, 0, 0}, 106, 1e-6},
      {"FA(1)", orth, "class s t; model y = age; repeated t / subject=s type=fa(1);", kUnitsFa1,
       {2, 2, 2, 2, 1, 1, 1, 1}, 106, 1e-6},
      {"TOEPH", sleep, "class s days; model y = days; repeated days / subject=s type=toeph;", kUnitsToeph,
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 170, 2e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t iterations = 0;
    for (double f : {1.0, 1e-3, 1e3}) {
      SCOPED_TRACE(f);
      std::string program = c.data;
      program.replace(program.find("FACTOR"), 6, Factor(f));
      ASSERT_EQ(Run(program + "proc remla data=d;\n  " + c.statements + "\nrun;\n"), 0) << Log();
      const nlohmann::json* h = Table("IterHistory");
      ASSERT_NE(h, nullptr);
      if (iterations == 0) iterations = (*h)["rows"].size();
      EXPECT_EQ((*h)["rows"].size(), iterations) << Listing();
      std::vector<double> want;
      for (size_t k = 0; k < c.powers.size(); ++k) want.push_back(c.r[k + 1] * std::pow(f, c.powers[k]));
      EXPECT_NEAR(M2(), c.r[0] + c.residualDf * 2 * std::log(f), 1e-11 * c.r[0]);
      ExpectFit(M2(), want, c.tol);
    }
  }
}

// A random intercept with the residual variance not profiled and the
// response times 1e-7, against R: G's variance near 4.5e-14 was taken for 0
// beside SINGRES (note 337/380, G not positive definite), and PARMS refused
// a residual variance of 2e-14 as below SINGRES (337/168, exit 1012).
TEST_F(rmlunits_e2e, RandomInterceptInSmallUnits) {
  const std::string data = Step("d", "s sex $ age y0", "y = y0 * 1e-7;", kUnitsOrthRows);
  const std::vector<double> want = {kUnitsRi[1] * 1e-14, kUnitsRi[2] * 1e-14};
  const double m2 = kUnitsRi[0] + 106 * 2 * std::log(1e-7);
  for (const char* program : {"proc remla data=d noprofile;\n  class s;\n  model y = age;\n"
                              "  random intercept / subject=s;\nrun;\n",
                              "proc remla data=d;\n  class s;\n  model y = age;\n"
                              "  random intercept / subject=s;\n  parms (4e-14) (2e-14);\nrun;\n"}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(Run(data + program), 0) << Log();
    EXPECT_FALSE(Logged(337, 380)) << Log();
    EXPECT_FALSE(Logged(337, 168)) << Log();
    EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "pdG"), 1);
    EXPECT_NEAR(M2(), m2, 1e-9 * std::fabs(m2));
    ExpectFit(M2(), want, 1e-6);
  }
}

// The batches of examples/remla_prior.qor (6 x 5) and their sums of
// squares between and within the batches.
const char kYields[] =
    "1 10.4 1 9.7 1 9.1 1 8.1 1 8.3  2 9.7 2 8.5 2 9.8 2 8.9 2 10.1\n"
    "3 7.5 3 8.6 3 7.1 3 7.1 3 7.0  4 7.9 4 7.5 4 8.3 4 8.0 4 8.0\n"
    "5 11.6 5 11.0 5 11.5 5 10.8 5 10.7  6 7.7 6 9.3 6 7.0 6 7.7 6 9.1\n";
const double kSsb = 43.814666666666667, kSsw = 12.212;

// PRIOR on the batches of examples/remla_prior.qor in other units. Under a
// flat prior the balanced one-way posterior is a product of inverted gammas
// in x1 = 5 batch variance + residual and x2 = residual: a = (6 - 1)/2 - 1
// and (30 - 6)/2 - 1, b = SSB/2 and SSW/2. The base density's fit found
// them to 4e-11 at 1e-6 and 1e6 times the yield (its regression's uncentred
// cross-products of a log posterior near 400); the ratio of posterior to
// base density is then flat, and the bound search started from whichever
// point rounding in the data's units favoured; a residual variance drawn
// below an absolute 1e-12 counted as outside the parameter space (at 1e-6,
// 97% of the draws).
TEST_F(rmlunits_e2e, PriorBoundAndSampleInOtherUnits) {
  struct Result {
    std::vector<double> bound;  // CovP1, CovP2, TCovP1, TCovP2
    double boundary = 0;
    std::vector<std::vector<std::string>> sample;
  };
  auto run = [&](double f, double shift) {
    Result r;
    EXPECT_EQ(Run(Step("batches", "batch y0", "yield = y0 * " + Factor(f) + " + " + Factor(shift) + ";", kYields) +
                  "proc remla data=batches;\n  class batch;\n  model yield = ;\n  random batch;\n"
                  "  prior flat / nsample=300 seed=20231 alg=rejsamp out=post;\nrun;\n"),
              0)
        << Log();
    const nlohmann::json* base = Table("Base");
    EXPECT_NE(base, nullptr);
    if (base != nullptr) {
      EXPECT_NEAR(Num(*base, 0, "Parm1"), 1.5, 1e-12);
      EXPECT_NEAR(Num(*base, 1, "Parm1"), 11.0, 1e-12);
      EXPECT_NEAR(Num(*base, 0, "Parm2"), kSsb / 2 * f * f, 1e-12 * kSsb * f * f);
      EXPECT_NEAR(Num(*base, 1, "Parm2"), kSsw / 2 * f * f, 1e-12 * kSsw * f * f);
    }
    if (const nlohmann::json* t = Table("Bound"))
      for (const char* c : {"CovP1", "CovP2", "TCovP1", "TCovP2"}) r.bound.push_back(Num(*t, 0, c) / (f * f));
    if (const nlohmann::json* t = Table("AccRates")) r.boundary = Num(*t, 0, "Boundary");
    r.sample = Csv("post.csv");
    return r;
  };
  const Result one = run(1, 0);
  ASSERT_EQ(one.bound.size(), 4u);
  ASSERT_EQ(one.sample.size(), 301u);
  EXPECT_EQ(one.boundary, 1.0);
  const int covp1 = 0, covp2 = 1;
  ASSERT_EQ(one.sample[0][covp1], "covp1");
  ASSERT_EQ(one.sample[0][covp2], "covp2");
  for (const auto& [f, shift] : std::vector<std::pair<double, double>>{{1e-6, 0}, {1e6, 0}, {1, 1e4}}) {
    SCOPED_TRACE(testing::Message() << f << " " << shift);
    const Result got = run(f, shift);
    ASSERT_EQ(got.bound.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(got.bound[k], one.bound[k], 1e-9 * std::fabs(one.bound[k])) << k;
    EXPECT_EQ(got.boundary, one.boundary);
    ASSERT_EQ(got.sample.size(), one.sample.size());
    for (size_t r = 1; r < one.sample.size(); ++r)
      for (int c : {covp1, covp2}) {
        const double a = std::stod(one.sample[r][static_cast<size_t>(c)]) * f * f;
        ASSERT_NEAR(std::stod(got.sample[r][static_cast<size_t>(c)]), a, 1e-8 * a) << "row " << r;
      }
  }
}

// The default prior, JEFFREYS, with the yield in other units: the same
// draws, scaled, by the independence chain and by the random walk. Its
// density is the root of the determinant of the expected information, so
// the base components of this one-way model are its posterior's own
// inverted gammas: (a - 1)/2 and SSB/2 for ve + 5 va, a (n - 1)/2 and SSE/2
// for ve, and the independence chain takes every candidate. (With the
// observed information, not positive definite away from the estimates, the
// posterior depended on the units, and at 10 and 1000 times the yield the
// chain held a few distinct values; the random walk's steps fell back to
// another rule at 1e-6 times the yield.)
TEST_F(rmlunits_e2e, JeffreysSampleInOtherUnits) {
  for (const char* alg : {"", " alg=rwchain"}) {
    SCOPED_TRACE(alg);
    const bool chain = *alg == 0;
    auto run = [&](double f) {
      EXPECT_EQ(Run(Step("batches", "batch y0", "yield = y0 * " + Factor(f) + ";", kYields) +
                    "proc remla data=batches;\n  class batch;\n  model yield = ;\n  random batch;\n"
                    "  prior / nsample=300 seed=20231 out=post" + alg + ";\nrun;\n"),
                0)
          << Log();
      const nlohmann::json* base = Table("Base");
      EXPECT_NE(base, nullptr);
      if (base != nullptr && chain) {
        EXPECT_NEAR(Num(*base, 0, "Parm1"), 2.5, 1e-9);
        EXPECT_NEAR(Num(*base, 1, "Parm1"), 12.0, 1e-9);
        EXPECT_NEAR(Num(*base, 0, "Parm2"), kSsb / 2 * f * f, 1e-9 * kSsb * f * f);
        EXPECT_NEAR(Num(*base, 1, "Parm2"), kSsw / 2 * f * f, 1e-9 * kSsw * f * f);
      }
      std::vector<double> va;
      const auto rows = Csv("post.csv");
      for (size_t r = 1; r < rows.size(); ++r) va.push_back(std::stod(rows[r][0]) / (f * f));
      return va;
    };
    const std::vector<double> one = run(1);
    ASSERT_EQ(one.size(), 300u);
    if (chain) {
      EXPECT_GT(std::set<double>(one.begin(), one.end()).size(), 290u);
    }
    for (double f : {10.0, 1000.0, 0.1, 1e-6}) {
      SCOPED_TRACE(f);
      const std::vector<double> got = run(f);
      ASSERT_EQ(got.size(), one.size());
      for (size_t r = 0; r < one.size(); ++r) ASSERT_NEAR(got[r], one[r], 1e-8 * one[r]) << "row " << r + 1;
    }
  }
}

// The G and V tables with the response in small units: elements below an
// absolute 1.1e-12 were printed as 0 (the variance of the slope on age at
// 1e-6 times the distance, every covariance of V at 1e-7).
TEST_F(rmlunits_e2e, GAndVTablesInSmallUnits) {
  auto tables = [&](double f) {
    EXPECT_EQ(Run(Step("growth", "child sex $ age y0", "y = y0 * " + Factor(f) + ";", kGrowth) +
                  "proc remla data=growth;\n  class child sex;\n  model y = sex age;\n"
                  "  random intercept age / subject=child g v;\nrun;\n"),
              0)
        << Log();
    std::vector<double> cells;
    for (const char* name : {"G", "V"})
      if (const nlohmann::json* t = Table(name))
        for (size_t r = 0; r < (*t)["rows"].size(); ++r)
          for (const char* c : {"Col1", "Col2", "Col3", "Col4"})
            if (Column(*t, c) >= 0) cells.push_back(Num(*t, r, c));
    return cells;
  };
  const std::vector<double> one = tables(1);
  ASSERT_EQ(one.size(), 4u + 16u);
  EXPECT_GT(one[3], 0.0);  // the slope's variance
  for (double f : {1e-6, 1e-7}) {
    SCOPED_TRACE(f);
    const std::vector<double> got = tables(f);
    ASSERT_EQ(got.size(), one.size());
    for (size_t k = 0; k < one.size(); ++k) EXPECT_NEAR(got[k], one[k] * f * f, 1e-9 * std::fabs(one[k]) * f * f) << k;
  }
}

// A random intercept and slope by ML whose optimum has the slope's variance
// at its bound 0 and the covariance not (G indefinite), against the
// likelihood minimised in R, with x and y in other units. G's sweep took
// the zero diagonal's pivot (-cov^2 / var) for 0 below an absolute
// tolerance: the objective jumped at the bound in small units of x^-2, the
// fit stopped elsewhere (UN(1,1) 0.1699429 for 0.1699484) and the slope
// variance's standard error was missing at x times 1e8; the asymptotic
// covariances read 0 below an absolute 1.1e-12 at y times 1e-6.
TEST_F(rmlunits_e2e, SlopeVarianceAtItsBoundInOtherUnits) {
  struct Units {
    double fx, fy;
  };
  auto run = [&](Units u) {
    EXPECT_EQ(Run(Step("d", "s x0 y0", "x = x0 * " + Factor(u.fx) + "; y = y0 * " + Factor(u.fy) + ";", kSlopes) +
                  "proc remla data=d method=ml covtest asycov;\n  class s;\n  model y = x;\n"
                  "  random intercept x / subject=s type=un;\nrun;\n"),
              0)
        << Log();
  };
  // The parameters' units: y^2, y^2/x, y^2/x^2, y^2.
  auto scales = [](Units u) {
    const double v = u.fy * u.fy;
    return std::vector<double>{v, v / u.fx, v / (u.fx * u.fx), v};
  };
  auto column = [&](const char* table, const char* col) {
    std::vector<double> v;
    if (const nlohmann::json* t = Table(table))
      for (size_t r = 0; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, col));
    return v;
  };
  auto asycov = [&] {
    std::vector<double> v;
    if (const nlohmann::json* t = Table("AsyCov"))
      for (size_t r = 0; r < (*t)["rows"].size(); ++r)
        for (const char* c : {"CovP1", "CovP2", "CovP3", "CovP4"}) v.push_back(Num(*t, r, c));
    return v;
  };
  run({1, 1});
  const std::vector<double> se = column("CovParms", "StdErr"), w = asycov();
  ASSERT_EQ(se.size(), 4u) << Listing();
  ASSERT_EQ(w.size(), 16u) << Listing();
  for (const Units& u : {Units{1, 1}, Units{1e8, 1}, Units{1, 1e-6}, Units{1e-4, 1e3}}) {
    SCOPED_TRACE(testing::Message() << "x times " << u.fx << ", y times " << u.fy);
    if (u.fx != 1 || u.fy != 1) run(u);
    const std::vector<double> c = scales(u);
    const double* r = kSlopeAtBound;
    ExpectFit(r[0] + 2 * 32 * std::log(u.fy), {r[1] * c[0], r[2] * c[1], 0.0, r[4] * c[3]}, 1e-7);
    EXPECT_EQ(Num(*Table("CovParms"), 2, "Estimate"), 0.0);
    const std::vector<double> got = column("CovParms", "StdErr"), wg = asycov();
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(wg.size(), 16u);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_GT(se[k], 0.0);
      EXPECT_NEAR(got[k], se[k] * c[k], 1e-6 * se[k] * c[k]) << "parameter " << k + 1;
      for (size_t j = 0; j < 4; ++j)
        EXPECT_NEAR(wg[k * 4 + j], w[k * 4 + j] * c[k] * c[j], 1e-6 * se[k] * se[j] * c[k] * c[j])
            << "AsyCov " << k + 1 << "," << j + 1;
    }
  }
}

// RANDOM TYPE=UNR whose REML optimum has the correlation at its bound 1,
// against lme4, with the response in other units. With y times 1e-6 the
// solver released the slope's variance from 0 by a step of 1e-16, the
// search beside a variance at 0 no longer saw it there, and the fit stopped
// at a correlation of -0.109 with a Hessian not positive definite. The
// iteration history's objective evaluations are those of the data in their
// own units: a step that stopped on the bound of G's positive definiteness
// left the point an ulp off it in some units, where it was evaluated again.
TEST_F(rmlunits_e2e, CorrelationAtItsBoundInOtherUnits) {
  std::vector<double> evaluations;
  for (double f : {1.0, 1e-6, 1e6}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Run(Step("v", "s trt $ t x y0", "y = y0 * " + Factor(f) + ";", kTreatments) +
                  "proc remla data=v;\n  class s trt;\n  model y = trt x;\n"
                  "  random intercept x / subject=s type=unr;\nrun;\n"),
              0)
        << Log();
    const double* r = kUnrAtBound;
    // -2 res log likelihood: + 2 (n - rank X) ln f, n - rank X = 28. With
    // the correlation on its bound the solver stops where the criterion is
    // within 1e-9 of the optimum but the variances up to 1e-4 from it.
    ExpectFit(r[0] + 2 * 28 * std::log(f), {r[1] * f * f, r[2] * f * f, r[3], r[4] * f * f}, 1e-3);
    const nlohmann::json* h = Table("IterHistory");
    ASSERT_NE(h, nullptr);
    std::vector<double> got;
    for (size_t k = 0; k < (*h)["rows"].size(); ++k) got.push_back(Num(*h, k, "Evaluations"));
    if (f == 1.0)
      evaluations = got;
    else
      EXPECT_EQ(got, evaluations) << Listing();
  }
}

// A model without intercept (the treatments' means and x) with a
// compound-symmetric R per treatment, by ML, against the likelihood
// minimised in R, with y shifted by 1e8. The data pass shifted the
// responses only for a model with an intercept: here y'V^-1y (near 1e18)
// lost the residual sum of squares to rounding, the residual variance was
// not positive at the start (337/181) and the fit ended at MAXFUNC with an
// objective of -45290. The treatments' columns sum to 1 in every row and
// now take the shift back, as the intercept does.
TEST_F(rmlunits_e2e, NoInterceptModelWithALargeMean) {
  for (double shift : {0.0, 1e8}) {
    SCOPED_TRACE(shift);
    ASSERT_EQ(Run(Step("v", "s trt $ t x y0", "y = y0 + " + Factor(shift) + ";", kTreatments) +
                  "proc remla data=v method=ml;\n  class s trt t;\n  model y = trt x / noint solution;\n"
                  "  repeated t / subject=s type=cs group=trt;\nrun;\n"),
              0)
        << Log();
    const double* k = kNoIntCs;
    EXPECT_EQ(Status(), 0) << Listing();
    // The responses' rounding at 1e8 (7.5e-9) moves the objective by about 1e-8.
    EXPECT_NEAR(M2(), k[0], 1e-7 * k[0]) << Listing();
    const nlohmann::json* cov = Table("CovParms");
    const nlohmann::json* sol = Table("SolutionF");
    ASSERT_NE(cov, nullptr);
    ASSERT_NE(sol, nullptr);
    ASSERT_EQ((*cov)["rows"].size(), 6u) << Listing();
    for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(Num(*cov, j, "Estimate"), k[1 + j], 1e-6 * std::fabs(k[1 + j])) << j;
    ASSERT_EQ((*sol)["rows"].size(), 4u) << Listing();
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(Num(*sol, j, "Estimate"), shift + k[7 + j], 1e-6) << j;
    EXPECT_NEAR(Num(*sol, 3, "Estimate"), k[10], 1e-6 * k[10]);
  }
}

// LOGNOTE's notes of the objective and derivative passes with the response
// and a covariate in other units: after the solver stops, the final Newton
// steps went on while the decrement g'H^-1g, at the rounding of the
// derivatives by then, happened to fall, one to three steps more in some
// units than in others.
TEST_F(rmlunits_e2e, SamePassesInOtherUnits) {
  auto passes = [&] {
    std::istringstream in(Log());
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);)
      if (line.find("pass of") != std::string::npos) v.push_back(line);
    return v;
  };
  std::vector<std::string> original;
  for (const char* change : {"", "y = y0 * 1e-6;", "y = y0 * 1e6;", "y = y0 + 1e8;", "x = x0 * 1e8;"}) {
    SCOPED_TRACE(change);
    ASSERT_EQ(Run(Step("v", "s trt $ t x0 y0", std::string("x = x0; y = y0; ") + change, kTreatments) +
                  "proc remla data=v lognote;\n  class s trt;\n  model y = trt x / solution;\n"
                  "  random intercept / subject=s;\nrun;\n"),
              0)
        << Log();
    if (*change == '\0') {
      original = passes();
      ASSERT_FALSE(original.empty()) << Log();
    } else {
      EXPECT_EQ(passes(), original);
    }
  }
}

// REPEATED TYPE=FA(1) and FA1(1) against the REML likelihood minimised in
// R, with the response in other units. The start took the diagonal terms
// (variances) for loadings (standard deviations): with y times 1e-6 a
// diagonal term of 5e-13 fell below a standard deviation's floor of 1e-10
// and started at 5e-7; FA(1) ran to the iteration limit with the
// objective falling without end (-744 after 46 iterations, 50.07 right),
// FA1(1) took 35 iterations for 6.
TEST_F(rmlunits_e2e, FactorAnalyticRInOtherUnits) {
  struct Case {
    const char* type;
    const double* ref;
    size_t diagonal, count;
  };
  for (const Case& c : {Case{"fa(1)", kUnitsFa1Repeated, 4, 8}, Case{"fa1(1)", kUnitsFa11Repeated, 1, 5}}) {
    double iterations = -1;
    for (double f : {1.0, 1e-6, 1e6}) {
      SCOPED_TRACE(testing::Message() << c.type << ", y times " << f);
      ASSERT_EQ(Run(Step("d", "s x y0", "t = mod(_n_ - 1, 4) + 1; y = y0 * " + Factor(f) + ";", kSlopes) +
                    "proc remla data=d;\n  class s t;\n  model y = x;\n  repeated t / subject=s type=" + c.type +
                    ";\nrun;\n"),
                0)
          << Log();
      std::vector<double> theta;
      for (size_t k = 0; k < c.count; ++k) theta.push_back(c.ref[1 + k] * (k < c.diagonal ? f * f : f));
      // The likelihood is flat along the loadings to about 3e-5 of them.
      ExpectFit(c.ref[0] + 2 * 30 * std::log(f), theta, 1e-4);
      const nlohmann::json* h = Table("IterHistory");
      ASSERT_NE(h, nullptr);
      const double last = Num(*h, (*h)["rows"].size() - 1, "Iteration");
      if (f == 1.0)
        iterations = last;
      else
        EXPECT_EQ(last, iterations);
    }
  }
}

// RANDOM intercept x TYPE=HF whose REML optimum has Var(2) and HF at 0 (G
// indefinite), against the likelihood minimised in R, with y in other
// units. MIVQUE0 leaves G's diagonal negative; the start's ridge then fell
// back on the data's variance scale though the parameters are ratios to the
// profiled residual variance: with y times 1e6 a ridge 1e12 times too large
// led the fit elsewhere (49 iterations, 337/74), with y times 1e-6 to
// another stop.
TEST_F(rmlunits_e2e, HfGAtItsEdgeInOtherUnits) {
  double iterations = -1;
  for (double f : {1.0, 1e-6, 1e6}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Run(Step("v", "s trt $ t x y0", "y = y0 * " + Factor(f) + ";", kTreatments) +
                  "proc remla data=v;\n  class s trt t;\n  model y = trt x / solution;\n"
                  "  random intercept x / subject=s type=hf;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(337, 74)) << Log();
    const double* r = kUnitsHfAtEdge;
    EXPECT_EQ(Status(), 0) << Listing();
    EXPECT_NEAR(M2(), r[0] + 2 * 28 * std::log(f), 1e-9 * std::fabs(r[0])) << Listing();
    const nlohmann::json* cov = Table("CovParms");
    ASSERT_NE(cov, nullptr);
    ASSERT_EQ((*cov)["rows"].size(), 4u) << Listing();
    for (size_t k = 0; k < 4; ++k)
      EXPECT_NEAR(Num(*cov, k, "Estimate"), r[1 + k] * f * f, 1e-6 * r[4] * f * f) << "parameter " << k + 1;
    const nlohmann::json* h = Table("IterHistory");
    ASSERT_NE(h, nullptr);
    const double last = Num(*h, (*h)["rows"].size() - 1, "Iteration");
    if (f == 1.0)
      iterations = last;
    else
      EXPECT_EQ(last, iterations);
  }
}

// RANDOM k*u TYPE=UNCS with the response and x in other units: the same
// iterations and the estimates scaled. At the start the first UN
// variance's curvature is the rounding of a zero (2.7e-15 in one set of
// units, -8.9e-16 in another); taken as curvature it gave the solver the
// scale 2e7 for a parameter of 1 in some units and not in others, and the
// fit stopped at one of two stationary points 3e-7 apart in -2 res log
// likelihood (UN(1,1) 0.2013 or 0.1604) as the units happened to round.
TEST_F(rmlunits_e2e, UnCsSameIterationsInOtherUnits) {
  std::vector<double> original;
  double iterations = -1;
  int status = -1;
  for (double f : {1.0, 1e-6, 1e6}) {
    for (double fx : {1.0, 1e8}) {
      if (f != 1.0 && fx != 1.0) continue;
      SCOPED_TRACE(testing::Message() << "y times " << f << ", x times " << fx);
      const int rc = Run(Step("v", "s trt $ t x0 y0",
                         "x = x0 * " + Factor(fx) + "; y = y0 * " + Factor(f) + "; k = 1 + (t > 2); u = t - 2 * (t > 2);",
                         kTreatments) +
                    "proc remla data=v;\n  class s trt k u;\n  model y = trt x;\n"
                    "  random k*u / subject=s type=uncs;\nrun;\n");
      const nlohmann::json* cov = Table("CovParms");
      const nlohmann::json* h = Table("IterHistory");
      ASSERT_NE(cov, nullptr);
      ASSERT_NE(h, nullptr);
      std::vector<double> est;
      for (size_t k = 0; k < (*cov)["rows"].size(); ++k) est.push_back(Num(*cov, k, "Estimate"));
      const double last = Num(*h, (*h)["rows"].size() - 1, "Iteration");
      if (f == 1.0 && fx == 1.0) {
        original = est;
        iterations = last;
        status = rc;
        continue;
      }
      EXPECT_EQ(last, iterations);
      EXPECT_EQ(rc, status) << Log();
      ASSERT_EQ(est.size(), original.size());
      // The correlation (the last but one) has no units.
      for (size_t k = 0; k < est.size(); ++k) {
        const double c = k + 2 == est.size() ? 1.0 : f * f;
        EXPECT_NEAR(est[k], original[k] * c, 1e-5 * std::fabs(original[0]) * c) << "parameter " << k + 1;
      }
    }
  }
}

// Spatial G structures whose likelihood has no finite optimum (the range
// runs off to infinity, the objective falling toward its bound ever more
// slowly): every unit must take the same path and end the same way. The solver judged a step's promised decrease against the
// -2 res log likelihood itself, which moves by 2 nStar ln c with y times c
// (and by 2 ln c under REML with x times c): with y times 1e-6 or 1e6 the
// steps were refused at iteration 23 as making no progress, where the
// original kept going to 50.
TEST_F(rmlunits_e2e, SpatialGWithoutAnOptimumSamePathInOtherUnits) {
  for (const char* type : {"sp(exp)(tt)", "sp(gau)(tt)"}) {
    std::vector<double> original;
    double iterations = -1;
    int status = -1;
    for (double f : {1.0, 1e-6, 1e6}) {
      for (double fx : {1.0, 1e-8, 1e8}) {
        if (f != 1.0 && fx != 1.0) continue;
        SCOPED_TRACE(testing::Message() << type << ", y times " << f << ", x times " << fx);
        const int rc = Run(Step("v", "s trt $ t x0 y0",
                                "x = x0 * " + Factor(fx) + "; y = y0 * " + Factor(f) + "; tt = t;", kTreatments) +
                           "proc remla data=v;\n  class s trt t;\n  model y = trt x;\n"
                           "  random t / subject=s type=" + type + ";\nrun;\n");
        const nlohmann::json* cov = Table("CovParms");
        const nlohmann::json* h = Table("IterHistory");
        ASSERT_NE(cov, nullptr);
        ASSERT_NE(h, nullptr);
        std::vector<double> est;
        for (size_t k = 0; k < (*cov)["rows"].size(); ++k) est.push_back(Num(*cov, k, "Estimate"));
        const double last = Num(*h, (*h)["rows"].size() - 1, "Iteration");
        if (f == 1.0 && fx == 1.0) {
          original = est;
          iterations = last;
          status = rc;
          continue;
        }
        EXPECT_EQ(last, iterations);
        EXPECT_EQ(rc, status) << Log();
        ASSERT_EQ(est.size(), original.size());
        // The range (the second) is in the coordinates' units, which stay.
        for (size_t k = 0; k < est.size(); ++k) {
          const double c = k == 1 ? 1.0 : f * f;
          EXPECT_NEAR(est[k], original[k] * c, 1e-6 * std::fabs(original[k]) * c) << "parameter " << k + 1;
        }
      }
    }
  }
}

// A fit shifted by 1e8 is the fit of the values the shifted data hold: y +
// 1e8 keeps y to 7.5e-9, and the original program run on y rounded so,
// (y + 1e8) - 1e8, takes the same iterations to the same estimates. RANDOM
// TYPE=LIN(2) has no minimum here (G not positive definite), and its last
// point moves with that rounding by 4e-6 of itself: the data's, not the
// code's.
TEST_F(rmlunits_e2e, ShiftedResponseIsTheFitOfItsRoundedValues) {
  const char* lin = "data l;\n  input Parm Row Col Value @@;\n  datalines;\n"
                    "1 1 1 1  1 2 2 1  1 3 3 1  1 4 4 1  2 1 1 1  2 2 1 0.5  2 2 2 1  2 3 1 0.25  2 3 2 0.5\n"
                    "2 3 3 1  2 4 1 0.125  2 4 2 0.25  2 4 3 0.5  2 4 4 1\n;\nrun;\n";
  std::vector<std::vector<double>> runs;
  for (const char* y : {"y = y0 + 1e8;", "y = (y0 + 1e8) - 1e8;"}) {
    SCOPED_TRACE(y);
    Run(Step("v", "s trt $ t x y0", y, kTreatments) + lin +
        "proc remla data=v;\n  class s trt t;\n  model y = trt x;\n"
        "  random t / subject=s type=lin(2) ldata=l;\nrun;\n");
    const nlohmann::json* cov = Table("CovParms");
    const nlohmann::json* h = Table("IterHistory");
    ASSERT_NE(cov, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<double> v{Num(*h, (*h)["rows"].size() - 1, "Iteration"), M2()};
    for (size_t k = 0; k < (*cov)["rows"].size(); ++k) v.push_back(Num(*cov, k, "Estimate"));
    runs.push_back(v);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  EXPECT_EQ(runs[0][0], runs[1][0]);
  for (size_t k = 1; k < runs[0].size(); ++k) EXPECT_NEAR(runs[0][k], runs[1][k], 1e-12 * std::fabs(runs[1][k])) << k;
}

// PRIOR BDATA= with an inverted gamma base density on the residual variance:
// the log ratio of the posterior to it grows without bound as the variance
// nears 0, and the search for its bound runs to where the variance stops
// being positive. The search took a log base density below -709.78 for an
// undefined one; that density is in the variance's units, so the search
// stopped at other points in other units (23, 24, 29 or 28 iterations, a
// variance 7% off) with a bound below ratios it had passed.
TEST_F(rmlunits_e2e, PriorBaseDensityBoundSamePathInOtherUnits) {
  const char kRows[] =
      "1 b 1 1.22 4.702  1 b 2 1.84 5.017  1 b 3 2.79 5.467  2 a 1 0.93 5.602  2 a 2 2.11 6.286  2 a 3 3.07 7.020\n"
      "3 b 1 1.28 5.607  3 b 2 2.08 6.109  3 b 3 2.99 6.561  4 a 1 0.85 4.929  4 a 2 2.10 5.594  4 a 3 3.13 5.788\n"
      "5 b 1 1.20 4.644  5 b 2 2.05 5.162  5 b 3 3.18 5.997  6 a 1 1.20 4.443  6 a 2 1.79 4.348  6 a 3 3.09 5.170\n"
      "7 b 1 0.82 5.640  7 b 2 1.90 6.512  7 b 3 2.96 6.584  8 a 1 0.81 4.123  8 a 2 2.20 4.881  8 a 3 2.86 5.289\n";
  std::vector<double> original;
  for (double f : {1.0, 1e-6, 1e6, 0.0}) {
    const bool shifted = f == 0.0;
    const double c = shifted ? 1.0 : f;
    SCOPED_TRACE(shifted ? std::string("y shifted by 1e8") : "y times " + Factor(f));
    Run(Step("r", "s trt $ t x y0", shifted ? "y = y0 + 1e8;" : "y = y0 * " + Factor(f) + ";", kRows) +
        "data bs;\n  input Type $ Parm1 Parm2;\n  datalines;\nig 3 " + Factor(0.2 * c * c) + "\nig 10 " +
        Factor(1.2 * c * c) + "\n;\nrun;\n"
        "proc remla data=r;\n  class s trt;\n  model y = trt x;\n  random intercept / subject=s;\n"
        "  prior flat / bdata=bs nsample=200 seed=26 alg=rejsamp;\nrun;\n");
    const nlohmann::json* b = Table("Bound");
    ASSERT_NE(b, nullptr) << Listing();
    const std::vector<double> v{Num(*b, 0, "Iterations"), Num(*b, 0, "Evaluations"), Num(*b, 0, "LogBound"),
                                Num(*b, 0, "CovP1"), Num(*b, 0, "CovP2")};
    if (f == 1.0) {
      original = v;
      continue;
    }
    EXPECT_EQ(v[0], original[0]);
    EXPECT_EQ(v[1], original[1]);
    // The log ratio moves by -17 ln c: 21 residual df of the likelihood
    // less 2 ln c for each variance's density. (The shifted y keeps 7.5e-9
    // of itself, and the bound near the variance's limit 5e-9 of its own.)
    EXPECT_NEAR(v[2], original[2] - 17 * std::log(c), (shifted ? 1e-7 : 1e-9) * std::fabs(original[2]));
    for (size_t k = 3; k < 5; ++k) EXPECT_NEAR(v[k], original[k] * c * c, 1e-6 * std::fabs(original[k]) * c * c) << k;
  }
}

}  // namespace
