// SEMRA's estimation against R (tests/reference/semra_estimation.R): the
// fit function of every method and its gradient at the start values, in
// every model form of the CFA and of the panel; the fit function at an
// exact fit; the estimates and the chi-square of lavaan for the same fit
// function; every technique reaching the same solution; bounds; and the
// fits that cannot be made or completed.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_estimation_e2e : public SemraTest {
 protected:
  static std::string Head(const std::string& model, const std::string& options) {
    return model == "cfa" ? "proc semra data=hs cov " + options + "; var x1-x9;\n"
                          : "proc semra data=pd cov " + options + "; var x1-x3 y1-y8;\n";
  }
};

struct Model {
  const char* name;
  const FormCase* forms;
  size_t n_forms;
};
const Model kModels[] = {{"cfa", kCfa, std::size(kCfa)}, {"panel", kPanel, std::size(kPanel)}};
const char* const kMethods[] = {"uls", "gls", "ml", "wls", "dwls"};
// Convergence far tighter than the defaults, for agreement to 1e-6.
const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000;\n";
// With nonlinear constraints the quasi-Newton steps end within 2e-7 of
// the solution.
const char* const kTightNonlinear = "nloptions absgconv=1e-7 gconv=1e-30 fconv2=0 maxiter=1000 maxfunc=5000;\n";

// At the start values (TECHNIQUE=NONE) every form gives the fit function
// written out in R and the gradient of numDeriv; the Jacobian of the
// moments by differences (FDCODE) gives the analytic gradient.
TEST_F(semra_estimation_e2e, FitFunctionAndGradientAtTheStartValues) {
  for (const Model& m : kModels)
    for (const char* method : kMethods) {
      const std::string key = std::string("est_") + m.name + "_" + method;
      std::vector<double> analytic;
      for (size_t f = 0; f < m.n_forms; ++f) {
        SCOPED_TRACE(key + " as " + m.forms[f].form);
        ASSERT_EQ(RunSemra(Head(m.name, std::string("tech=none method=") + method) + m.forms[f].statements + "run;"), 0)
            << Log();
        const double f0 = Ref(key + "_f0")[0];
        EXPECT_NEAR(Fit("Fit Function"), f0, 1e-10 * f0);
        analytic = ByName("GradObj");
        ExpectClose(analytic, Ref(key + "_g0"), 1e-8, "gradient");
      }
      SCOPED_TRACE(key + " with the moments' Jacobian by differences");
      ASSERT_EQ(RunSemra(Head(m.name, std::string("tech=none fdcode method=") + method) + m.forms[0].statements + "run;"),
                0);
      ExpectClose(ByName("GradObj"), analytic, 1e-8, "gradient by differences");
    }
}

// Every derivative mode of HESSALG= (element-wise, parameter-wise, by
// differences, sparse over the Jacobian pattern, and the default choice)
// gives numDeriv's gradient at the start values, and LEVMAR, which steps
// with the crossproduct Jacobian of the mode, reaches lavaan's estimates.
TEST_F(semra_estimation_e2e, EveryDerivativeModeGivesTheSameGradient) {
  // The weights of the methods do not depend on the mode: ML serves.
  for (const Model& m : kModels)
    for (const char* method : {"ml"})
      for (const char* mode : {"", " hessalg=1", " hessalg=2", " hessalg=3", " hessalg=4", " hessalg=5", " hessalg=6",
                               " hessalg=11", " hessalg=12"}) {
        const std::string key = std::string("est_") + m.name + "_" + method;
        SCOPED_TRACE(key + mode);
        ASSERT_EQ(RunSemra(Head(m.name, std::string("tech=none method=") + method + mode) + m.forms[0].statements + "run;"),
                  0)
            << Log();
        // HESSALG=5 and 6 take the Jacobian, and with it the gradient of
        // the crossproduct, by forward differences of the moments: about
        // eight digits.
        const bool differences = std::string(mode) == " hessalg=5" || std::string(mode) == " hessalg=6";
        ExpectClose(ByName("GradObj"), Ref(key + "_g0"), differences ? 1e-7 : 1e-8, "gradient");
      }
  // The dense element-wise and the parameter-wise rows in every model form
  // (the default, sparse, mode is checked in every form above).
  for (const Model& m : kModels)
    for (size_t f = 1; f < m.n_forms; ++f)
      for (const char* mode : {" hessalg=1", " hessalg=3"}) {
        SCOPED_TRACE(std::string(m.name) + " as " + m.forms[f].form + mode);
        ASSERT_EQ(RunSemra(Head(m.name, std::string("tech=none method=ml") + mode) + m.forms[f].statements + "run;"),
                  0)
            << Log();
        ExpectClose(ByName("GradObj"), Ref(std::string("est_") + m.name + "_ml_g0"), 1e-8, "gradient");
      }
  for (const char* mode : {" hessalg=3", " hessalg=5", " hessalg=11"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(RunSemra(Head("cfa", std::string("method=ml") + mode) + kTight + kCfa[0].statements + "run;"), 0) << Log();
    ExpectClose(ByName("Estimate"), Ref("est_cfa_ml_x"), 1e-6, "estimates");
  }
  // A loading the programming statements compute: its moments' derivatives
  // reach the independent parameters through the statements' derivatives
  // (by differences with FDCODE).
  // Its pattern: l1 and l2 reach the moments of x6 through l6 = l1 l2, so
  // that l1, l2 and l4 hold 11 moments each, l3 6, p21 9 and each error
  // variance 1: 54 of the 21 x 11 derivatives.
  for (const char* mode : {" pjacpat", " hessalg=1", " hessalg=3", " hessalg=11", " fdcode"}) {
    SCOPED_TRACE(std::string("computed loading") + mode);
    ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml tech=none") + mode + "; var x1-x6;\n" +
                       "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                       "  x4 = l4 (1.0) f2 + e4, x5 = l4 f2 + e5, x6 = l6 f2 + e6;\n"
                       "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                       "cov f1 f2 = p21 (0.4);\nl6 = l1 * l2;\nrun;"),
              0)
        << Log();
    ExpectClose(ByName("GradObj"), Ref("dep_g0"), 1e-8, "gradient");
    if (std::string(mode) == " pjacpat") {
      EXPECT_NE(Log().find("holds 23.3766233766 percent"), std::string::npos) << Log();
    }
  }
  // A computed loading that reads no parameter: its derivatives are all 0
  // and the Jacobian stays analytic and sparse.
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml tech=none; var x1-x6;\n"
                     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                     "  x4 = l4 (1.0) f2 + e4, x5 = l4 f2 + e5, x6 = l6 f2 + e6;\n"
                     "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                     "cov f1 f2 = p21 (0.4);\nl6 = 0.5;\nrun;"),
            0)
      << Log();
  ExpectClose(ByName("GradObj"), Ref("dep_const_g0"), 1e-8, "gradient");
  EXPECT_TRUE(Logged(352, 28));
  // The default takes the sparse mode for the CFA, whose Jacobian pattern
  // holds 117 of the 45 x 21 derivatives: 9 moments for each loading, 9
  // for each factor covariance, one for each error variance.
  ASSERT_EQ(RunSemra(Head("cfa", "tech=none method=ml pjacpat") + kCfa[0].statements + "run;"), 0);
  EXPECT_TRUE(Logged(352, 28));
  EXPECT_NE(Log().find("holds 12.380952381 percent"), std::string::npos) << Log();
}

// The implied covariance of the CFA at its start values as the moments:
// every method's fit function is 0 there.
TEST_F(semra_estimation_e2e, FitFunctionIsZeroAtAnExactFit) {
  const std::string data = ExactCfaData();
  for (const char* method : {"uls", "gls", "ml"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Run(data + "proc semra data=ex cov tech=none method=" + method + "; var x1-x9;\n" + kCfa[0].statements + "run;"), 0)
        << Log();
    EXPECT_NEAR(Fit("Fit Function"), 0, 1e-13);
    ExpectClose(ByName("GradObj"), std::vector<double>(21, 0.0), 1e-12, "gradient");
  }
}

// The default technique (LEVMAR) reaches lavaan's estimates for the same
// fit function and its chi-square (N - 1) F (not shown by ULS and DWLS).
TEST_F(semra_estimation_e2e, EstimatesAndChiSquareAgreeWithLavaan) {
  for (const Model& m : kModels)
    for (const char* method : kMethods) {
      const std::string key = std::string("est_") + m.name + "_" + method;
      SCOPED_TRACE(key);
      ASSERT_EQ(RunSemra(Head(m.name, std::string("method=") + method) + kTight + m.forms[0].statements + "run;"), 0)
          << Log();
      ExpectClose(ByName("Estimate"), Ref(key + "_x"), 1e-6, "estimates");
      const auto& fit = Ref(key + "_fhat");
      EXPECT_NEAR(Fit("Fit Function"), fit[0], 1e-9 * fit[0]);
      // The least-squares methods show no chi-square.
      if (std::string(method) == "uls" || std::string(method) == "dwls") continue;
      EXPECT_NEAR(Fit("Chi-Square"), fit[1], 1e-9 * fit[1]);
    }
}

// One name on two loadings (its start value given at the first use only)
// and a loading the programming statements compute (its moments'
// derivatives by differences): lavaan's estimates with the equality and the
// constraint l6 == l1 * l2.
TEST_F(semra_estimation_e2e, EqualityAndComputedParameterAgreeWithLavaan) {
  ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml; var x1-x6;\n") + kTight +
                     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                     "  x4 = l4 (1.0) f2 + e4, x5 = l4 f2 + e5, x6 = l6 f2 + e6;\n"
                     "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                     "cov f1 f2 = p21 (0.4);\nl6 = l1 * l2;\nrun;"),
            0)
      << Log();
  ExpectClose(ByName("Estimate"), Ref("est_eq_ml_x"), 1e-6, "estimates");
  const auto& fit = Ref("est_eq_ml_fhat");
  EXPECT_NEAR(Fit("Chi-Square"), fit[1], 1e-9 * fit[1]);
  EXPECT_EQ(Fit("Chi-Square DF"), 21 - 11);
}

// Every technique of the optimizer reaches the same ML solution.
TEST_F(semra_estimation_e2e, EveryTechniqueReachesTheSameSolution) {
  for (const char* tech : {"levmar", "trureg", "newrap", "nrridg", "dbldog", "quanew", "congra"}) {
    SCOPED_TRACE(tech);
    ASSERT_EQ(RunSemra(Head("cfa", std::string("method=ml tech=") + tech) + kTight + kCfa[0].statements + "run;"),
              0)
        << Log();
    ExpectClose(ByName("Estimate"), Ref("est_cfa_ml_x"), 1e-6, "estimates");
  }
}

// Fits that cannot be made or completed say so: the messages, the exit
// status and whether results are shown.
TEST_F(semra_estimation_e2e, FitsThatCannotBeMadeOrCompleted) {
  const char* const two_factors =
      "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
      "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6;\n"
      "cov f1 f2 = p21 (0.4);\n";
  const char* const errors = "e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n";
  struct Case {
    const char* what;
    std::string program;
    int exit;
    std::vector<std::pair<int, int>> messages;  // (set, number)
    bool results;                               // estimates and fit summary shown
  };
  const std::string head = "proc semra data=hs method=ml cov";
  const Case cases[] = {
      // Factor variances and all loadings free: two parameters too many.
      {"not identified", head + "; var x1-x6;\n" + two_factors + "std f1-f2 = v1 v2 (1 1), " + errors, 0,
       {{352, 45}, {549, 204}}, true},
      // x1 and x2 regressed on each other with fixed coefficients whose
      // product is 1: I - B is singular and no parameter of it can move.
      {"singular matrix at the start",
       head + "; var x1-x4;\nlineqs x1 = 2 x2 + g1 (0.5) x3 + e1, x2 = 0.5 x1 + g2 (0.5) x4 + e2;\n"
              "std x3-x4 = v3 v4 (1 1), e1-e2 = d1 d2 (1 1);\ncov x3 x4 = c34 (0.2);\n",
       2000, {{352, 47}, {352, 40}, {352, 434}}, false},
      // A fixed factor covariance of 100: Sigma stays indefinite however
      // far the error variances move.
      {"implied covariance not positive definite",
       head + "; var x1-x6;\n" + std::string(two_factors).replace(std::string(two_factors).find("p21 (0.4)"), 9, "100") +
           "std f1-f2 = 1 1, " + errors,
       2000, {{352, 46}, {352, 42}, {352, 43}, {352, 434}}, false},
      // A negative error variance at the start: the retry moves it up and
      // the fit goes on from there.
      {"start moved to a positive definite Sigma",
       head + "; var x1-x6;\n" + two_factors + "std f1-f2 = 1 1, " +
           "e1-e6 = th1 th2 th3 th4 th5 th6 (-5 0.5 0.5 0.5 0.5 0.5);\n",
       0, {{352, 46}}, true},
      // Start values outside the bounds are moved onto them; bounds active
      // at the solution add to the degrees of freedom.
      {"start outside the bounds",
       head + "; var x1-x6;\n" + two_factors + "std f1-f2 = 1 1, " + errors +
           "bounds 0.95 <= l1 <= 2, th1 th2 >= 0.6, l3 l4 < 0.8;\n",
       0, {{549, 10}, {352, 436}, {352, 439}}, true},
      // Two iterations are not enough: the status says so and the results
      // at the last point are shown.
      {"iteration limit", head + " maxiter=2; var x1-x6;\n" + two_factors + "std f1-f2 = 1 1, " + errors, 0,
       {{549, 4}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunSemra(c.program + "run;"), c.exit == 0 ? 0 : 255) << Log();
    for (const auto& [set, number] : c.messages) EXPECT_TRUE(Logged(set, number)) << set << "/" << number;
    EXPECT_EQ(Last("Fit") != nullptr, c.results);
    EXPECT_EQ(Last("ParameterEstimates") != nullptr, c.results);
  }
  // The bounds hold at the solution.
  ASSERT_EQ(RunSemra(cases[4].program + "run;"), 0);
  const nlohmann::json* t = Last("ParameterEstimates");
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < (*t)["rows"].size(); ++i) {
    const std::string name = Text(*t, i, "Parameter");
    const double x = Num(*t, i, "Estimate");
    const double lo = name == "l1" ? 0.95 : name == "th1" || name == "th2" ? 0.6 : -1e300;
    const double hi = name == "l1" ? 2 : name == "l3" || name == "l4" ? 0.8 : 1e300;
    EXPECT_GE(x, lo) << name;
    EXPECT_LE(x, hi) << name;
  }
  EXPECT_EQ(Fit("Chi-Square DF"), 8 + 3);  // l1, l4 and th1 end at their bounds
  // The iteration limit: the status is not 0.
  ASSERT_EQ(RunSemra(cases[5].program + "run;"), 0);
  const nlohmann::json* st = Last("ConvergenceStatus");
  ASSERT_NE(st, nullptr);
  EXPECT_NE(Num(*st, 0, "Status"), 0);
}

// The two-factor model of x1-x6 with constraints (tests/reference/semra_cons.R):
// a linear equality, a linear inequality and bounds, and in the full model
// a nonlinear inequality and an inactive nonlinear range computed by the
// programming statements. Every form of the same constraints (LINCON with
// a one-coefficient row as a bound, NLINCON on a parameter, INEST= rows)
// and every technique that takes them reaches lavaan's estimates and
// chi-square, and the constraints hold.
TEST_F(semra_estimation_e2e, ConstrainedFitsAgreeWithLavaan) {
  const std::string model =
      "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
      "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6;\n"
      "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
      "cov f1 f2 = p21 (0.4);\n";
  const std::string nonlinear = "r = l1 * l6; q = th2 + th3;\nnlincon r >= 0.9, 0 <= q <= 5;\n";
  const std::string inest =
      "data ie; input _type_ $ _rhs_ l1-l6 p21 th1-th6; datalines;\n"
      "PARMS . 0.9 0.5 0.65 1.0 1.1 0.92 0.4 0.5 0.5 0.5 0.5 0.5 0.5\n"
      "EQ 0 . 1 -1 . . . . . . . . . .\nle 2 . . . 1 1 . . . . . . . .\n"
      "LB . . . . . . . . 0.6 . . . . .\nUPPERBD . . . . . . . . . . . 1 . .\n;\nrun;\n";
  struct Case {
    const char* what;
    std::string options, constraints;
    std::vector<const char*> techs;
    const char* key;
    std::pair<int, int> message;  // (set, number) logged, or (0, 0)
  };
  const char* const all[] = {"levmar", "trureg", "newrap", "nrridg", "dbldog", "quanew", "congra"};
  const std::string linear = "lincon l2 = l3, l4 + l5 <= 2;\nbounds th1 >= 0.6, th4 <= 1;\n";
  const Case cases[] = {
      {"LINCON and BOUNDS", "", linear, std::vector<const char*>(std::begin(all), std::end(all)), "cons_lin", {0, 0}},
      {"one-coefficient LINCON rows and NLINCON on a parameter", "",
       "lincon l2 - l3 = 0, 2 - l5 >= l4, 2 * th1 >= 1.2;\nnlincon th4 <= 1;\n", {"levmar", "quanew"}, "cons_lin",
       {0, 0}},
      // The equality written twice is removed before the optimization.
      {"a dependent equality", "", "lincon l3 = l2, " + linear.substr(7), {"levmar"}, "cons_lin", {549, 51}},
      // Two rows of four coefficients among 13 parameters are stored sparse.
      {"INEST= rows and bounds", " inest=ie", "", {"levmar", "quanew"}, "cons_lin", {352, 437}},
      {"with nonlinear constraints", "", nonlinear + linear, {"quanew"}, "cons_full", {0, 0}},
      {"with nonlinear constraints, their Jacobian by differences", " fdcode", nonlinear + linear, {"quanew"},
       "cons_full", {0, 0}},
      {"with nonlinear constraints by GLS", " method=gls", nonlinear + linear, {"quanew"}, "cons_full_gls", {0, 0}},
      {"with nonlinear constraints by ULS", " method=uls", nonlinear + linear, {"quanew"}, "cons_full_uls", {0, 0}},
      {"with nonlinear constraints by WLS", " method=wls", nonlinear + linear, {"quanew"}, "cons_full_wls", {0, 0}},
      {"with nonlinear constraints by DWLS", " method=dwls", nonlinear + linear, {"quanew"}, "cons_full_dwls", {0, 0}},
      // NLINCON limits that meet make an equality (at their midpoint,
      // 1 + 5e-10); two clauses of q make one range.
      {"NLINCON clauses merged", "",
       "s = l2 / l3; q = th2 + th3;\nnlincon 1 <= s <= 1.000000001, 0 <= q <= 5, q >= 1;\n"
       "lincon l4 + l5 <= 2;\nbounds th1 >= 0.6, th4 <= 1;\n",
       {"quanew"}, "cons_lin", {0, 0}},
  };
  for (const Case& c : cases)
    for (const char* tech : c.techs) {
      SCOPED_TRACE(std::string(c.what) + " by " + tech);
      ASSERT_EQ(RunSemra(inest + "proc semra data=hs cov tech=" + tech + (c.options.find("method") == std::string::npos ? " method=ml" : "") +
                         c.options + "; var x1-x6;\n" +
                         (c.constraints.find("nlincon") != std::string::npos && c.constraints.find("= l") != std::string::npos
                              ? kTightNonlinear
                              : kTight) +
                         model + c.constraints +
                         "run;"),
                0)
          << Log();
      if (c.message.first != 0) {
        EXPECT_TRUE(Logged(c.message.first, c.message.second));
      }
      const std::vector<double> x = ByName("Estimate");
      ExpectClose(x, Ref(std::string(c.key) + "_x"), 1e-6, "estimates");
      const auto& fit = Ref(std::string(c.key) + "_fhat");
      EXPECT_NEAR(Fit("Fit Function"), fit[0], 1e-8 * fit[0]);
      // The least-squares methods show no chi-square.
      const std::string key = c.key;
      if (key != "cons_full_uls" && key != "cons_full_dwls") {
        EXPECT_NEAR(Fit("Chi-Square"), fit[1], 1e-8 * fit[1]);
      }
      // Sorted by name: l1-l6, p21, th1-th6.
      ASSERT_EQ(x.size(), 13u);
      EXPECT_NEAR(x[1], x[2], 1e-9);
      EXPECT_LE(x[3] + x[4], 2 + 1e-10);
      EXPECT_GE(x[7], 0.6 - 1e-12);
      EXPECT_LE(x[10], 1 + 1e-12);
      if (std::string(c.key).rfind("cons_full", 0) == 0) {
        EXPECT_GE(x[0] * x[5], 0.9 - 1e-8);
      }
    }
  // The sides of the merged clauses (the last case): the equality s, then q's lower side
  // (limit 1, the larger of 0 and 1) and its upper side (limit 5). A lower
  // side's residual is minus (value - limit), an upper side's minus
  // (limit - value).
  const nlohmann::json* t = Last("NonLinCons");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 3u);
  EXPECT_EQ(Text(*t, 0, "Parameter"), "s");
  EXPECT_EQ(Text(*t, 1, "Parameter"), "q_G");
  EXPECT_EQ(Text(*t, 2, "Parameter"), "q_L");
  EXPECT_NEAR(Num(*t, 0, "Value"), 1.0000000005, 1e-12);
  EXPECT_NEAR(Num(*t, 1, "Value") + Num(*t, 1, "Residual"), 1, 1e-12);
  EXPECT_NEAR(Num(*t, 2, "Value") - Num(*t, 2, "Residual"), 5, 1e-12);
  // A loading the statements compute beside a constraint function of them
  // that stays inactive: the estimates of the model without the constraint.
  ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml; var x1-x6;\n") + kTightNonlinear +
                     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                     "  x4 = l4 (1.0) f2 + e4, x5 = l4 f2 + e5, x6 = l6 f2 + e6;\n"
                     "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                     "cov f1 f2 = p21 (0.4);\nl6 = l1 * l2; r = l3 * l4;\nnlincon r >= 0.1;\nrun;"),
            0)
      << Log();
  ExpectClose(ByName("Estimate"), Ref("est_eq_ml_x"), 1e-6, "estimates");
}

// Constraint statements that cannot be used: the messages and whether the
// step goes on.
TEST_F(semra_estimation_e2e, ConstraintStatementsThatCannotBeUsed) {
  const std::string head =
      "proc semra data=hs cov method=ml; var x1-x6;\n"
      "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
      "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6;\n"
      "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
      "cov f1 f2 = p21 (0.4);\n";
  struct Case {
    const char* what;
    const char* statements;
    int message;
    bool fails;
  };
  const Case cases[] = {
      {"BOUNDS on no parameter", "bounds zz >= 0;\n", 476, false},
      {"LINCON on no parameter", "lincon l1 + zz = 1;\n", 477, true},
      {"NLINCON on no variable", "r = l1 * l6;\nnlincon zz >= 0;\n", 481, true},
      {"NLINCON on a variable the statements only read", "r = l1 * w;\nnlincon w >= 0;\n", 482, true},
      {"NLINCON clauses that do not overlap", "r = l1 * l6;\nnlincon r = 1, r >= 2;\n", 479, true},
      {"NLINCON limits that cross", "r = l1 * l6;\nnlincon 2 <= r <= 1;\n", 480, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunSemra(head + c.statements + "run;"), c.fails ? 255 : 0) << Log();
    EXPECT_TRUE(Logged(352, c.message));
    EXPECT_EQ(Last("ParameterEstimates") != nullptr, !c.fails);
  }
}

}  // namespace
}  // namespace qor::test
