// BOUNDS through qor with the derivative methods and DUD: the fit stops on the right
// active set, the multiplier of the active bound and the standard errors of
// the free directions agree with the constrained fits written out in
// tests/reference/kurv_bounds.R, a start outside the bounds is moved inside
// first, and bounds no point can satisfy get their message.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

const char* kMisra =
    "data misra;\n  input y x;\n  datalines;\n"
    "10.07 77.6\n14.73 114.9\n17.94 141.1\n23.93 190.8\n29.61 239.9\n35.18 289.0\n40.02 332.8\n"
    "44.82 378.4\n50.76 434.8\n55.05 477.3\n61.01 536.8\n66.40 593.1\n75.47 689.1\n81.78 760.0\n"
    ";\nrun;\n";
const char* kLine =
    "data line;\n  input y x;\n  datalines;\n"
    "4.2 1\n6.8 2\n10.3 3\n12.9 4\n16.2 5\n18.8 6\n22.1 7\n25.3 8\n;\nrun;\n";

// One bounded fit: the free parameter's estimate and standard error, the
// error sum of squares and the multiplier of the active bound (fixtures of
// kurv_bounds.R), and the parameter held on the bound.
struct Bounded {
  const char* what;
  const char* data;
  const char* statements;
  int free_row, bound_row;
  double bound_value;   // the bound parameter's value (0: equal to the free one)
  double est, se, sse, lambda;
  int df_error;
};

class krv_bounds : public QorRun, public ::testing::WithParamInterface<Bounded> {};

TEST_P(krv_bounds, StopOnTheActiveBoundWithItsMultiplier) {
  const Bounded& b = GetParam();
  ASSERT_EQ(Run(std::string(b.data) + b.statements + "run;\n"), 0) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(Num(*status, 0, "Status"), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  const auto* anova = Table("ANOVA");
  ASSERT_NE(est, nullptr);
  ASSERT_NE(anova, nullptr);
  const double free = Num(*est, static_cast<size_t>(b.free_row), "Estimate");
  EXPECT_NEAR(free, b.est, 1e-7 * std::fabs(b.est));
  // NEWTON's standard errors come from the full Hessian of the objective
  // (se 0 in its case: not compared).
  if (b.se > 0) {
    EXPECT_NEAR(Num(*est, static_cast<size_t>(b.free_row), "StdErr"), b.se, 1e-6 * b.se);
  }
  const double held = b.bound_value != 0 ? b.bound_value : free;
  EXPECT_NEAR(Num(*est, static_cast<size_t>(b.bound_row), "Estimate"), held, 1e-9 * std::fabs(held));
  EXPECT_NEAR(Num(*anova, 1, "SS"), b.sse, 1e-8 * b.sse);
  // The active bound takes one degree of freedom from the model.
  EXPECT_EQ(Num(*anova, 1, "DF"), b.df_error);
  // The constraint row after the parameters: its multiplier.
  ASSERT_EQ((*est)["rows"].size(), 3u);
  EXPECT_NEAR(Num(*est, 2, "Estimate"), b.lambda, 1e-6 * std::fabs(b.lambda));
  // A note under the estimates says what the constraint rows hold.
  EXPECT_NE(Step()["notes"].dump().find("Lagrange multipliers"), std::string::npos);
  // No point past a bound shows its objective as the largest double.
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  for (const auto& row : (*it)["rows"])
    if (row.back().is_number()) {
      EXPECT_LT(row.back().get<double>(), 1e300);
    }
  // An active bound is no parameter that cannot be estimated.
  EXPECT_FALSE(Logged(305, 62)) << Log();
}

constexpr double kMisraB2 = 0.000679059377803141, kMisraSe = 2.28566717565475e-06, kMisraSse = 3.33444588219211,
                 kMisraLambda = 0.100903472232375;
// kurv_bounds.R, case 3 (nlminb with the bound ends above this sum of
// squares: 0.250073).
constexpr double kMisra230B2 = 0.000575225772150152, kMisra230Se = 5.12627888613826e-07,
                 kMisra230Sse = 0.24762196990633, kMisra230Lambda = 0.0143672373646071;
constexpr double kLineA = 2.70352112676056, kLineSe = 0.0501330165932207, kLineSse = 4.99647887323946,
                 kLineLambda = 2.35492957746479;

INSTANTIATE_TEST_SUITE_P(
    Cases, krv_bounds,
    ::testing::Values(
        Bounded{"gauss_simple_bound", kMisra,
                "proc kurv data=misra method=gauss converge=1e-9;\n  parms b1=150 b2=1e-4;\n  bounds b1 <= 200;\n"
                "  model y = b1*(1-exp(-b2*x));\n",
                1, 0, 200, kMisraB2, kMisraSe, kMisraSse, kMisraLambda, 13},
        Bounded{"marquardt_start_outside", kMisra,
                "proc kurv data=misra method=marquardt converge=1e-9;\n  parms b1=250 b2=1e-4;\n  bounds b1 <= 200, b2 > 0;\n"
                "  model y = b1*(1-exp(-b2*x));\n",
                1, 0, 200, kMisraB2, kMisraSe, kMisraSse, kMisraLambda, 13},
        Bounded{"newton_reversed_relation", kMisra,
                "proc kurv data=misra method=newton;\n  parms b1=150 b2=1e-4;\n  bounds 200 >= b1;\n"
                "  model y = b1*(1-exp(-b2*x));\n",
                1, 0, 200, kMisraB2, 0, kMisraSse, kMisraLambda, 13},
        // DUD projects its steps onto the bound and stops on it.
        Bounded{"dud_simple_bound", kMisra,
                "proc kurv data=misra method=dud;\n  parms b1=500 b2=1e-4;\n  bounds b1 <= 230;\n"
                "  model y = b1*(1-exp(-b2*x));\n",
                1, 0, 230, kMisra230B2, kMisra230Se, kMisra230Sse, kMisra230Lambda, 13},
        Bounded{"gauss_between_parameters", kLine,
                "proc kurv data=line method=gauss;\n  parms a=1 b=0;\n  bounds b <= a;\n  model y = a + b*x;\n", 0, 1,
                0, kLineA, kLineSe, kLineSse, kLineLambda, 7},
        Bounded{"gauss_between_parameters_start_outside", kLine,
                "proc kurv data=line method=gauss;\n  parms a=1 b=3;\n  bounds a >= b;\n  model y = a + b*x;\n", 0, 1,
                0, kLineA, kLineSe, kLineSse, kLineLambda, 7}),
    [](const ::testing::TestParamInfo<Bounded>& i) { return std::string(i.param.what); });

class krv_bounds_e2e : public QorRun {};

// A group whose feasible-start search fails (bounds that exclude each
// other) says so, still gets its final pass and tables at the start values,
// marked as not converged, and its step ends with the warnings code; DUD
// fits nothing then, and a step that fitted nothing fails. The cubic step
// search finds the feasible start as halving does (it takes a step that
// lowers the measure enough, however steep the slope there).
TEST_F(krv_bounds_e2e, NoFeasibleStartGetsItsMessageTheStartsTablesAndCode4) {
  std::vector<double> at_bound;
  for (const char* search : {"halve", "cubic"}) {
    ASSERT_EQ(Run(std::string(kMisra) + "proc kurv data=misra method=gauss smethod=" + search +
                  ";\n  parms b1=500 b2=1e-4;\n  bounds b1 <= 200;\n  model y = b1*(1-exp(-b2*x));\nrun;\n"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    at_bound.push_back(Num(*est, 1, "Estimate"));
    EXPECT_EQ(Num(*est, 0, "Estimate"), 200);
  }
  EXPECT_NEAR(at_bound[1], at_bound[0], 1e-9 * at_bound[0]);
  for (const char* program : {"proc kurv data=misra method=gauss;\n  parms b1=150 b2=1e-4;\n  bounds b1 > 300, b1 < 100;\n"}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(Run(std::string(kMisra) + program + "  model y = b1*(1-exp(-b2*x));\nrun;\n"), 4) << Log();
    EXPECT_TRUE(Logged(305, 83)) << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 3);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(Num(*est, 1, "Estimate"), 1e-4);
    EXPECT_EQ((*Table("EstSummary"))["label"], "Estimation Summary (Not Converged)");
    EXPECT_NE(Table("ANOVA"), nullptr);
  }
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=dud;\n  parms b1=150 b2=1e-4;\n  bounds b1 > 300, b1 < 100;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            255)
      << Log();
  EXPECT_TRUE(Logged(305, 83)) << Log();
  EXPECT_TRUE(Logged(305, 139)) << Log();
  EXPECT_EQ(Step()["exit"], 1008);
  EXPECT_EQ(Table("ParameterEstimates"), nullptr);
}

// The hidden DEBUG option traces the feasible-start search: the
// working-set matrix, its factor and the measure of each step.
TEST_F(krv_bounds_e2e, DebugTracesTheFeasibleStartSearch) {
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss debug;\n  parms b1=500 b2=1e-4;\n  bounds b1 <= 230;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  const std::string out = Listing();
  EXPECT_NE(out.find("Working-Set Constraint Matrix"), std::string::npos) << out;
  EXPECT_NE(out.find("Factor of the Working-Set Constraint Matrix"), std::string::npos);
  EXPECT_NE(out.find("Sum 270 and oldobj 270"), std::string::npos);
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss;\n  parms b1=500 b2=1e-4;\n  bounds b1 <= 230;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0);
  EXPECT_EQ(Listing().find("Working-Set Constraint Matrix"), std::string::npos);
}

TEST_F(krv_bounds_e2e, AnInactiveBoundLeavesTheUnboundedFit) {
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss;\n  parms b1=500 b2=1e-4;\n  bounds 0 < b2 < 1, b1 <= 1000;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  // Certified Misra1a values; no constraint rows.
  EXPECT_EQ((*est)["rows"].size(), 2u);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-4);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), 5.5015643181e-04, 1e-9);
}

TEST_F(krv_bounds_e2e, DebugTracesTheOptimizersStepsAndMultipliers) {
  const std::string fit = "proc kurv data=line method=gauss%s;\n  parms a=1 b=0;\n  bounds b <= a;\n"
                          "  model y = a + b*x;\nrun;\n";
  char with[256], without[256];
  std::snprintf(with, sizeof with, fit.c_str(), " debug");
  std::snprintf(without, sizeof without, fit.c_str(), "");
  ASSERT_EQ(Run(std::string(kLine) + with), 0) << Log();
  // The first step of a linear model goes from the start (1, 0) to the
  // least-squares line: Sxy / Sxx and the mean of y less that times the mean of x.
  const double xs[] = {1, 2, 3, 4, 5, 6, 7, 8}, ys[] = {4.2, 6.8, 10.3, 12.9, 16.2, 18.8, 22.1, 25.3};
  double mx = 0, my = 0, sxy = 0, sxx = 0;
  for (int i = 0; i < 8; ++i) {
    mx += xs[i] / 8;
    my += ys[i] / 8;
  }
  for (int i = 0; i < 8; ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  const double b_ls = sxy / sxx, a_ls = my - b_ls * mx;
  const auto* first = Table("ParmChange");
  ASSERT_NE(first, nullptr);
  EXPECT_NEAR(Num(*first, 0, "a"), 1 - a_ls, 1e-12);
  EXPECT_NEAR(Num(*first, 0, "b"), 0 - b_ls, 1e-12);
  // On the bound the step lives in the one free direction of the null space.
  bool projected = false;
  for (int i = 0; i < TableCount("ParmChange"); ++i) projected = projected || Column(*Table("ParmChange", i), "Proj0") >= 0;
  EXPECT_TRUE(projected);
  // The last multiplier estimate is the bound's multiplier of the KKT fit.
  const int nm = TableCount("FirstLagrMultEst");
  ASSERT_GE(nm, 1);
  EXPECT_NEAR(Num(*Table("FirstLagrMultEst", nm - 1), 0, "Bound0"), kLineLambda, 1e-9 * kLineLambda);
  // Without DEBUG none of the optimizer's traces.
  ASSERT_EQ(Run(std::string(kLine) + without), 0) << Log();
  EXPECT_EQ(TableCount("ParmChange"), 0);
  EXPECT_EQ(TableCount("FirstLagrMultEst"), 0);
  EXPECT_NE(Table("ParameterEstimates"), nullptr);
}

TEST_F(krv_bounds_e2e, ABoundNamingNoParameterEndsTheStep) {
  EXPECT_NE(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss;\n  parms b1=150 b2=1e-4;\n  bounds c1 <= 200;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(305, 134)) << Log();
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_bounds_e2e, DudStartsInsideTheBoundsAndNeverLeavesThem) {
  // Start outside an inactive bound: moved inside, then the unbounded fit.
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=dud;\n  parms b1=500 b2=1e-4;\n  bounds b1 <= 400;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_LE(Num(*it, 0, "b1"), 400);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-4);
  // An active bound: every point of the history keeps it.
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=dud;\n  parms b1=150 b2=1e-4;\n  bounds b1 <= 200;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  for (size_t r = 0; r < (*it)["rows"].size(); ++r) {
    if (!std::isnan(Num(*it, r, "SSE")) && Num(*it, r, "SSE") < 1e300) {
      EXPECT_LE(Num(*it, r, "b1"), 200) << r;
    }
  }
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_bounds_e2e, ASingleStartPastABoundIsSaidToBeSo) {
  // The fit then starts inside and ends on the bound.
  for (const char* method : {"gauss", "dud"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Run(std::string(kMisra) + "proc kurv data=misra method=" + method +
                  ";\n  parms b1=300 b2=5e-4;\n  bounds b1 <= 250;\n  model y = b1*(1-exp(-b2*x));\nrun;\n"),
              0)
        << Log();
    EXPECT_TRUE(Logged(305, 15)) << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    EXPECT_LE(Num(*est, 0, "Estimate"), 250 + 1e-9);
  }
}

TEST_F(krv_bounds_e2e, TheGridLeavesOutPointsPastABound) {
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss converge=1e-9;\n  parms b1=100 200 300 b2=5e-4 6e-4;\n  bounds b1 <= 250;\n"
                "  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(305, 15)) << Log();
  const auto* grid = Table("IterHistory");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ((*grid)["label"], "Grid Search");
  ASSERT_EQ((*grid)["rows"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const bool past = Num(*grid, i, "b1") > 250;
    // A point past the bound is not evaluated.
    EXPECT_EQ((*grid)["rows"][i].back().is_number(), !past) << i;
  }
  // The fit starts from the best point inside and ends at the certified
  // estimates, which lie inside.
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 238.94212918, 1e-5);
}

// A bounded Marquardt fit in other units (the rate, hence vmax and its
// bound, times c; the concentrations, hence km and its bound, times d)
// takes the same path: the same iterations, the same step measures and the
// same estimates in the new units. The active set's decisions judge each
// parameter and multiplier on its own scale.
TEST_F(krv_bounds_e2e, OtherUnitsTakeTheSamePath) {
  const double rate[] = {47, 97, 123, 159, 191, 207, 215, 222};
  const double conc[] = {0.02, 0.06, 0.11, 0.22, 0.56, 1.10, 2.00, 4.00};
  struct Units {
    double c, d;
  };
  auto program = [&](const Units& u) {
    char buf[400];
    std::string p = "data rates;\n  input conc rate;\n  datalines;\n";
    for (int i = 0; i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%.17g %.17g\n", conc[i] * u.d, rate[i] * u.c);
      p += buf;
    }
    std::snprintf(buf, sizeof buf,
                  ";\nrun;\nproc kurv data=rates method=marquardt;\n  parms vmax = %.17g km = %.17g;\n"
                  "  bounds %.17g <= km <= %.17g, vmax <= %.17g;\n",
                  150 * u.c, 0.1 * u.d, 0.01 * u.d, 4 * u.d, 200 * u.c);
    return p + buf + "  model rate = vmax * conc / (km + conc);\nrun;\n";
  };
  ASSERT_EQ(Run(program({1, 1})), 0) << Log();
  const nlohmann::json summary = *Table("EstSummary"), est = *Table("ParameterEstimates");
  const size_t iterations = (*Table("IterHistory"))["rows"].size();
  for (const Units& u : {Units{1e-3, 1}, Units{1e-6, 1}, Units{1, 1e3}, Units{1e3, 1e-3}}) {
    SCOPED_TRACE(std::to_string(u.c) + " " + std::to_string(u.d));
    ASSERT_EQ(Run(program(u)), 0) << Log();
    EXPECT_EQ((*Table("IterHistory"))["rows"].size(), iterations);
    const auto* s = Table("EstSummary");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ((*s)["rows"].size(), summary["rows"].size());
    // Iterations, subiterations and the step measures (R, PPC, RPC, the
    // objective's relative change) are the same numbers.
    for (size_t i = 1; i < 8; ++i) {
      const double a = summary["rows"][i][1].get<double>(), b = (*s)["rows"][i][1].get<double>();
      EXPECT_NEAR(b, a, 1e-6 * std::fabs(a) + 1e-12) << summary["rows"][i][0];
    }
    const auto* e = Table("ParameterEstimates");
    ASSERT_NE(e, nullptr);
    EXPECT_NEAR(Num(*e, 0, "Estimate"), Num(est, 0, "Estimate") * u.c, 1e-9 * 200 * u.c);
    EXPECT_NEAR(Num(*e, 1, "Estimate"), Num(est, 1, "Estimate") * u.d, 1e-7 * Num(est, 1, "Estimate") * u.d);
    EXPECT_NEAR(Num(*e, 1, "tValue"), Num(est, 1, "tValue"), 1e-6 * std::fabs(Num(est, 1, "tValue")));
  }
}

}  // namespace
}  // namespace qor::test
