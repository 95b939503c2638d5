// SEMRA's estimation against R (tests/reference/semra_estimation.R): the
// fit function of every method and its gradient at the start values, in
// every model form of the CFA and of the panel; the fit function at an
// exact fit; the estimates and the chi-square of lavaan for the same fit
// function; every technique reaching the same solution; bounds; and the
// fits that cannot be made or completed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <regex>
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
  // The exit of a fit: 0 when the optimizer's status is 0, the warnings
  // code 4 when it stopped short of its criteria (criteria as tight as
  // these may end in a step that cannot reduce the objective) or warned
  // that the gradient is still large at the result.
  void ExpectFitExit(int rc) const {
    const nlohmann::json* st = Last("ConvergenceStatus");
    ASSERT_NE(st, nullptr) << Log();
    EXPECT_EQ(rc, Num(*st, 0, "Status") == 0 && !Logged(549, 136) ? 0 : 4) << Log();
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
// Two factors of x1-x6 with their start values.
const std::string kTwoFactors =
    "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
    "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6;\n"
    "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
    "cov f1 f2 = p21 (0.4);\n";

// A nonlinear inequality active at the optimum (tests/reference/
// nlp_nlc_multiplier.R): the three-factor CFA with the loading l7 computed
// as 2 l6 and c1 = l1 - l2 - 1 >= 0. The fit reaches lavaan's chi-square,
// NonLinCons shows the constraint active with the multiplier of the
// Karush-Kuhn-Tucker conditions, the optimizer's standard errors take the
// active constraint as an equality (as lavaan's do), and the gradient of
// the Lagrange function, not of the objective, judges the point: no
// warning of a large gradient. The quasi-Newton steps with the constraint
// end with the Lagrange function's gradient near 1e-8, so ABSGCONV is
// 1e-7 (a tighter one ends the fit with a failed step at the same point).
// An error variance is negative at the optimum: the central matrix is not
// positive definite, a WARNING (code 4).
TEST_F(semra_estimation_e2e, ActiveNonlinearConstraintHasItsMultiplier) {
  ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml tech=quanew pall; var x1-x9;\n") +
                     "nloptions absgconv=1e-7 gconv=1e-30 fconv=0 fconv2=0 maxiter=1000 maxfunc=5000;\n"
                     "lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f2 + e4,\n"
                     "  x5 = l5 f2 + e5, x6 = l6 f2 + e6, x7 = l7 f3 + e7, x8 = l8 f3 + e8, x9 = l9 f3 + e9;\n"
                     "std f1-f3 = 1 1 1, e1-e9 = th1-th9;\ncov f1-f3 = p21 p31 p32;\n"
                     "l7 = 2 * l6;\nnlincon c1 >= 0; c1 = l1 - l2 - 1;\nrun;"),
            4)
      << Log();
  ExpectClose(ByName("Estimate"), Ref("nlc_x"), 1e-6, "estimates");
  const auto& fit = Ref("nlc_fhat");
  EXPECT_NEAR(Fit("Chi-Square"), fit[1], 1e-8 * fit[1]);
  const nlohmann::json* t = Last("NonLinCons");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 1u);
  EXPECT_EQ(Text(*t, 0, "Restriction").substr(0, 6), "Active");
  EXPECT_NEAR(Num(*t, 0, "Lagrange"), Ref("nlc_lambda")[0], 1e-6 * Ref("nlc_lambda")[0]);
  const std::vector<double> se = ByName("AppStdErr");  // l1, l2, l3 first
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(se[k], Ref("nlc_se")[k], 2e-4 * Ref("nlc_se")[k]) << k;
  EXPECT_FALSE(Logged(549, 136)) << Log();
}

// A programming-statement variable read from INEST= (k, in l3 = k l1):
// OUTEST= writes its value on the start's INITIAL row, as on the PARMS row
// of the result, so that each row holds a complete point.
TEST_F(semra_estimation_e2e, InestVariableOnEveryPointOfOutest) {
  ASSERT_EQ(Run(AbilityData() +
                "data ie; input _type_ $ l1 l2 l4 l5 l6 l7 phi th1-th6 k; datalines;\n"
                "PARMS 2.2 2 10 1.7 6.6 10 0.46 10 6.8 37 8 8.6 35 0.9\n;\nrun;\n" +
                AbilityModel("method=ml inest=ie outest=oe", "l3 = k * l1;\n") + "run;\n"),
            0)
      << Log();
  const auto csv = Csv("oe.csv");
  ASSERT_FALSE(csv.empty());
  const auto k = std::find(csv[0].begin(), csv[0].end(), "k");
  ASSERT_NE(k, csv[0].end()) << Work("oe.csv");
  const size_t at = static_cast<size_t>(k - csv[0].begin());
  int points = 0;
  for (const auto& row : csv)
    if (!row.empty() && (row[0] == "INITIAL" || row[0] == "PARMS")) {
      ++points;
      ASSERT_GT(row.size(), at);
      EXPECT_EQ(row[at], "0.9") << row[0];
    }
  EXPECT_EQ(points, 2);
}

// The gradient of the Lagrange function at the optimum of the constraint
// c1 = l1 - l2 - 1 >= 0 (active): the optimizer's parameter table shows it
// (GradLag) and OUTEST= writes it as its GRAD_LF row with the Lagrange
// function's value, the objective (the active constraint is 0); it is the
// objective's gradient less the multiplier times the constraint's
// gradient, (1, -1) on l1 and l2, and vanishes at the optimum.
TEST_F(semra_estimation_e2e, GradientOfTheLagrangeFunction) {
  ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml tech=quanew outest=oe; var x1-x9;\n") +
                     "nloptions absgconv=1e-7 gconv=1e-30 fconv=0 fconv2=0 maxiter=1000 maxfunc=5000;\n"
                     "lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f2 + e4,\n"
                     "  x5 = l5 f2 + e5, x6 = l6 f2 + e6, x7 = l7 f3 + e7, x8 = l8 f3 + e8, x9 = l9 f3 + e9;\n"
                     "std f1-f3 = 1 1 1, e1-e9 = th1-th9;\ncov f1-f3 = p21 p31 p32;\n"
                     "l7 = 2 * l6;\nnlincon c1 >= 0; c1 = l1 - l2 - 1;\nrun;"),
            4)
      << Log();
  const nlohmann::json* est = Last("ParameterEstimates");
  const nlohmann::json* nlc = Last("NonLinCons");
  ASSERT_NE(est, nullptr);
  ASSERT_NE(nlc, nullptr);
  ASSERT_GE(QorRun::Column(*est, "GradLag"), 0) << "no GradLag column";
  const double lambda = Num(*nlc, 0, "Lagrange");
  ASSERT_GT(lambda, 0.01);
  const auto csv = Csv("oe.csv");
  ASSERT_FALSE(csv.empty());
  const std::vector<std::string>& head = csv[0];
  const std::vector<std::string>* lf = nullptr;
  std::vector<std::string> parms_row;
  for (const auto& row : csv) {
    if (!row.empty() && row[0] == "GRAD_LF") lf = &row;
    if (!row.empty() && row[0] == "PARMS") parms_row = row;
  }
  ASSERT_NE(lf, nullptr) << Work("oe.csv");
  ASSERT_FALSE(parms_row.empty());
  EXPECT_NEAR(std::stod((*lf)[2]), std::stod(parms_row[2]), 1e-12) << "the Lagrange function's value";
  for (size_t i = 0; i < (*est)["rows"].size(); ++i) {
    const std::string name = Text(*est, i, "Parameter");
    const double want = Num(*est, i, "GradObj") - lambda * (name == "l1" ? 1.0 : name == "l2" ? -1.0 : 0.0);
    EXPECT_NEAR(Num(*est, i, "GradLag"), want, 1e-9) << name;
    EXPECT_NEAR(want, 0.0, 1e-6) << name;
    const auto at = std::find(head.begin(), head.end(), name);
    ASSERT_NE(at, head.end()) << name;
    EXPECT_NEAR(std::stod((*lf)[static_cast<size_t>(at - head.begin())]), Num(*est, i, "GradLag"), 1e-12) << name;
  }
}

// Nonlinear constraints under the default criteria (tests/reference/
// semra_units.R): the quasi-Newton model of the Lagrangian predicts tiny
// reductions long before the optimum, so FCONV2 and GCONV end a run only
// where the Karush-Kuhn-Tucker conditions hold, the Lagrangian gradient
// and complementarity measured in the parameters' units. An active
// constraint on phi and on two loadings, and an inactive one, reach the
// optimum (lavaan, nlminb) with no warning, with the covariances as given
// and times 1e6 (the loadings' bound times 1e6 with them): the same
// iterations, the estimates scaled; a constraint that no parameter changes
// and that does not hold is refused.
TEST_F(semra_estimation_e2e, NonlinearConstraintsReachTheOptimumUnderTheDefaults) {
  struct Case {
    const char* statements;  // %g: the loadings' scale squared
    const char* key;         // <key>_chisq, <key>_x; none: the fit without the constraint
  } const cases[] = {
      {"r = phi * phi; nlincon r >= 0.36;\n", "nlc_phi2"},
      {"r = l4 * l5; nlincon r >= %g;\n", "nlc_l45"},
      {"r = phi * phi; nlincon r >= 0.01;\n", "units_ml"},
  };
  for (const Case& c : cases) {
    double iterations = -1;
    for (double scale : {1.0, 1e6}) {
      SCOPED_TRACE(std::string(c.statements) + std::to_string(scale));
      char statements[128];
      std::snprintf(statements, sizeof statements, c.statements, 20 * scale);
      EXPECT_EQ(Run(AbilityData(scale) + AbilityModel("method=ml", std::string(statements) + "run;")), 0) << Log();
      EXPECT_FALSE(Logged(549, 136)) << Log();
      const double chisq = Ref(std::string(c.key) + "_chisq")[0];
      EXPECT_NEAR(Fit("Chi-Square"), chisq, 1e-8 * chisq);
      // The default criteria leave the estimates near five digits of the
      // parameters' units (an error variance's unit is the variance of its
      // variable, several times the variance itself).
      std::vector<double> est = Column("Estimate");
      for (size_t k = 0; k < est.size(); ++k) est[k] /= k < 7 ? std::sqrt(scale) : k == 7 ? 1 : scale;
      ExpectClose(est, Ref(std::string(c.key) + "_x"), 5e-5, "estimates");
      const nlohmann::json* stop = Last("IterStop");
      ASSERT_NE(stop, nullptr);
      double its = -1;
      for (const auto& row : (*stop)["rows"])
        if (row[0] == "Iterations") its = row[1].get<double>();
      if (scale == 1) iterations = its;
      else EXPECT_EQ(its, iterations);
    }
  }
  EXPECT_EQ(Run(AbilityData() + AbilityModel("method=ml", "r = 2; nlincon r >= 3;\nrun;")), 255) << Log();
  EXPECT_TRUE(Logged(352, 487));
  EXPECT_EQ(Last("ParameterEstimates"), nullptr);
  // One that holds changes nothing.
  EXPECT_EQ(Run(AbilityData() + AbilityModel("method=ml", "r = 2; nlincon r >= 1;\nrun;")), 0) << Log();
  EXPECT_NEAR(Fit("Chi-Square"), Ref("units_ml_chisq")[0], 1e-6 * Ref("units_ml_chisq")[0]);
}

// Optima on a boundary (tests/reference/semra_boundary.R): two factors of
// five variables where a unique variance is 0 at the global minimum. The
// unique standard deviations of FACTOR, and the error coefficients of the
// same model in LINEQS, enter the moments squared: at 0 the moments stop
// depending on them to first order, and the gradient criteria measure
// such a parameter by the move that changes the moments by their own
// size. The fits end at the minimum with no warning of a large gradient.
TEST_F(semra_estimation_e2e, HeywoodOptimaOnTheBoundaryConverge) {
  const std::string ability_five = "proc semra data=ability method=ml cov; var general picture blocks maze reading;\n";
  struct Case {
    const char* what;
    std::string program;
    const char* key;
  } const cases[] = {
      {"FACTOR HEYWOOD, one unique variance at 0",
       "proc semra data=hs method=ml; var x4-x8;\nfactor n=2 heywood;\n", "heywood_hs_f"},
      {"the same model in LINEQS with error coefficients",
       "proc semra data=hs method=ml; var x4-x8;\n"
       "lineqs x4 = a1 f1 + c1 e1, x5 = a2 f1 + b2 f2 + c2 e2, x6 = a3 f1 + b3 f2 + c3 e3,\n"
       "  x7 = a4 f1 + b4 f2 + c4 e4, x8 = a5 f1 + b5 f2 + c5 e5;\n"
       "std f1-f2 = 1 1, e1-e5 = 1 1 1 1 1;\n",
       "heywood_hs_f"},
      {"FACTOR HEYWOOD, two unique variances at 0", ability_five + "factor n=2 heywood;\n", "heywood_ability_f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunSemra(AbilityData() + c.program + "run;"), 0) << Log();
    EXPECT_FALSE(Logged(549, 136));
    const double f = Ref(c.key)[0];
    EXPECT_NEAR(Fit("Fit Function"), f, 1e-7 * f);
  }
}

// A fallback or a BY group set aside ends only that (tables kept, the
// warnings code), and a note changes no code. The LS methods whose
// weighted stage cannot be formed keep their ULS fit (a WARNING saying why,
// note 24); a BY group no stage can start is set aside while the others
// are estimated, and only a step whose every group was set aside fails;
// the notes of the Parts leave the code at 0.
TEST_F(semra_estimation_e2e, FallbacksAndSetAsideGroupsEndOnlyThemselves) {
  const std::string three = "data t; input a b; datalines;\n1 2\n2 1\n3 5\n;\nrun;\n";
  const std::string singular = "data g(type=weight); input _type_ $ _name_ $ x1 x2 x3; datalines;\n"
                               "WEIGHT x1 1 1 1\nWEIGHT x2 1 1 1\nWEIGHT x3 1 1 1\n;\nrun;\n";
  const std::string no_weight_rows =
      "data w(type=weight); input _type_ $ _name_ $ _NAM2_ $ _NAM3_ $ x1 x2; datalines;\n"
      "COV x1 x1 x1 1 0.5\nCOV x2 x2 x2 0.5 2\n;\nrun;\n";
  const std::string one_factor = "lineqs x1 = f1 + e1, x2 = a f1 + e2, x3 = b f1 + e3;\nstd f1 = v, e1-e3 = t1-t3;\n";
  const std::string inest = "data ie; input school _type_ $ a b v t1 t2 t3; datalines;\n"
                            "1 PARMS 1e300 1 1 1 1 1\n0 PARMS 1 1 1 1 1 1\n;\nrun;\n";
  struct Case {
    const char* what;
    std::string program;
    int exit;
    std::vector<std::pair<int, const char*>> messages;  // (number of set 352, class)
    bool results;
  } const cases[] = {
      {"LSGLS with a singular INWGT= matrix", singular + "proc semra data=hs method=lsgls inwgt=g cov; var x1-x3;\n" + one_factor,
       4, {{48, "WARNING"}, {24, "NOTE"}}, true},
      {"LSWLS with three observations", three + "proc semra data=t method=lswls cov; factor n=0;\n", 4,
       {{23, "WARNING"}, {24, "NOTE"}}, true},
      {"LSWLS with an INWGT= without WEIGHT rows", no_weight_rows + "proc semra data=hs method=lswls inwgt=w; var x1 x2; factor n=0;\n",
       4, {{37, "WARNING"}, {26, "WARNING"}, {24, "NOTE"}}, true},
      {"WLS with three observations ends the group", three + "proc semra data=t method=wls cov; factor n=0;\n", 108,
       {{9, "ERROR"}}, false},
      // A start of 1e300 in school 1 (INEST= per group) overflows the
      // moments; school 0 is estimated.
      {"a BY group no stage can start, beside one that is estimated",
       inest + "proc semra data=hs method=ml cov inest=ie; by descending school; var x1-x3;\n" + one_factor, 4,
       {{433, "WARNING"}, {41, "WARNING"}}, true},
      {"the only group no stage can start",
       "data ie1; input _type_ $ a b v t1 t2 t3; datalines;\nPARMS 1e300 1 1 1 1 1\n;\nrun;\n"
       "proc semra data=hs method=ml cov inest=ie1; var x1-x3;\n" + one_factor,
       255, {{433, "WARNING"}, {51, "ERROR"}}, false},
      {"a note: a PROFILE level it cannot use",
       "proc semra data=hs method=ml cov; var x1-x3;\n" + one_factor + "profile a / alpha=0.05 200;\n", 0,
       {{448, "NOTE"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunSemra(c.program + "run;"), c.exit) << Log();
    for (const auto& [number, cls] : c.messages) {
      bool found = false;
      for (const auto& e : Step()["log"])
        if (e["set"] == 352 && e["number"] == number) {
          found = true;
          EXPECT_EQ(e["class"], cls) << number;
        }
      EXPECT_TRUE(found) << number << "\n" << Log();
    }
    EXPECT_EQ(Last("ParameterEstimates") != nullptr || Last("Fit") != nullptr, c.results) << Log();
  }
  // A correlation matrix whose diagonal is 0.9999 is noted and rescaled:
  // notes only, so the step ends with 0.
  EXPECT_EQ(RunSemra("data c(type=corr); input _type_ $ _name_ $ a b c; datalines;\n"
                     "N . 50 50 50\nCORR a 0.9999 0.5 0.4\nCORR b 0.5 1 0.3\nCORR c 0.4 0.3 1\n;\nrun;\n"
                     "proc semra data=c method=ml; factor n=1;\nrun;"),
            0)
      << Log();
  EXPECT_TRUE(Logged(230, 22));
  // The estimated group shows its fit and estimates.
  ASSERT_EQ(RunSemra(inest + "proc semra data=hs method=ml cov inest=ie; by descending school; var x1-x3;\n" +
                     one_factor + "run;"),
            4);
  EXPECT_EQ(TableCount("Fit"), 1);
  EXPECT_EQ(ByName("Estimate").size(), 6u);
}

// At the start values (TECHNIQUE=NONE) every form gives the fit function
// written out in R and the gradient of numDeriv; the Jacobian of the
// moments by differences (FDCODE) gives the analytic gradient.
// The ability covariances in other units (times 1e-20 to 1e20): the
// estimates scaled back (the loadings by the square root of the factor,
// the error variances by the factor), their standard errors and the
// chi-square are lavaan's (tests/reference/semra_units.R), no singularity
// is found and no criterion stops the fit short, since the absolute
// gradient criteria measure each parameter in its own units. With the
// default criteria the fit ends within their accuracy (estimates to about
// 1e-5); with a tight ABSGCONV= it ends at the optimum in every unit. The
// start values scale with the data (their floors are relative), so
// Levenberg-Marquardt takes the same steps in every unit, and with the
// default criteria the estimates are those of the data as given to
// rounding (steps near the limit of precision, where tight criteria end,
// differ by their rounding).
TEST_F(semra_estimation_e2e, ResultsDoNotDependOnTheUnitOfMeasurement) {
  const auto &x = Ref("units_ml_x"), &se = Ref("units_ml_se"), &chisq = Ref("units_ml_chisq");
  struct Criteria {
    const char* options;
    double est, err, chi;
  } const criteria[] = {{"", 5e-5, 5e-4, 1e-7}, {"nloptions absgconv=1e-9 gconv=0;\n", 2e-6, 2e-5, 1e-9}};
  for (const Criteria& cr : criteria) {
    std::vector<double> given;  // the estimates at factor 1
    for (double c : {1.0, 1e-20, 1e-10, 1e-4, 1e4, 1e10, 1e20}) {
      SCOPED_TRACE(std::string(cr.options) + std::to_string(c));
      EXPECT_EQ(Run(AbilityData(c) + AbilityModel("method=ml", std::string(cr.options) + "run;")), 0) << Log();
      EXPECT_FALSE(Logged(352, 55)) << Log();
      EXPECT_FALSE(Logged(549, 191)) << Log();
      const std::vector<double> est = Column("Estimate"), err = Column("AppStdErr");
      ASSERT_EQ(est.size(), x.size()) << Log();
      if (c == 1) given = est;
      for (size_t k = 0; k < x.size(); ++k) {
        const double unit = k < 7 ? std::sqrt(c) : k == 7 ? 1 : c;
        EXPECT_NEAR(est[k] / unit, x[k], cr.est * std::fabs(x[k])) << k;
        EXPECT_NEAR(err[k] / unit, se[k], cr.err * se[k]) << k;
        if (c != 1 && *cr.options == '\0') {
          EXPECT_NEAR(est[k] / unit, given[k], 1e-12 * std::fabs(given[k])) << k;
        }
      }
      EXPECT_NEAR(Fit("Chi-Square"), chisq[0], cr.chi * chisq[0]);
      EXPECT_EQ(Fit("Chi-Square DF"), chisq[1]);
    }
  }
}

// The t values of the equations are estimate / standard error in every
// unit: with the covariances times 1e-34 the standard errors of the
// loadings are near 1e-17, and their t values are lavaan's
// (tests/reference/semra_units.R) as with the covariances as given.
TEST_F(semra_estimation_e2e, EquationTValuesInAnyUnits) {
  const auto &x = Ref("units_ml_x"), &se = Ref("units_ml_se");
  for (double c : {1e-34, 1.0, 1e34}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(AbilityData(c) + AbilityModel("method=ml", "run;")), 0) << Log();
    const nlohmann::json* t = Table("EstManifestEq");
    ASSERT_NE(t, nullptr) << Log();
    // The first equation (general = l1 fspat + l2 fverb + e1): its
    // coefficients, standard errors and t values in rows 0, 1 and 2.
    for (int k = 0; k < 2; ++k) {
      const std::string column = "Coefficient" + std::to_string(k + 1);
      EXPECT_NEAR(Num(*t, 1, column) / std::sqrt(c), se[static_cast<size_t>(k)], 5e-4 * se[static_cast<size_t>(k)]);
      EXPECT_NEAR(Num(*t, 2, column), x[static_cast<size_t>(k)] / se[static_cast<size_t>(k)], 1e-3) << k;
    }
  }
}

// HESSALG=5 takes the moments' derivatives by forward differences, with
// steps relative to each parameter's typical size: with the covariances
// times 1e-20 to 1e10 the estimates in their units are lavaan's
// (tests/reference/semra_units.R) as closely as with the data as given
// (with an absolute step of 1e-8 the loadings near 2e-10 were 10% off).
TEST_F(semra_estimation_e2e, DifferenceDerivativesInAnyUnits) {
  const auto& x = Ref("units_ml_x");
  for (double c : {1e-20, 1e-10, 1.0, 1e10}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(AbilityData(c) + AbilityModel("method=ml hessalg=5", "nloptions absgconv=1e-9 gconv=0;\nrun;")), 0)
        << Log();
    const std::vector<double> est = Column("Estimate");
    ASSERT_EQ(est.size(), x.size()) << Log();
    for (size_t k = 0; k < x.size(); ++k) {
      const double unit = k < 7 ? std::sqrt(c) : k == 7 ? 1 : c;
      EXPECT_NEAR(est[k] / unit, x[k], 1e-6 * std::fabs(x[k])) << k;
    }
  }
}

// The profile-likelihood limits re-fit the model with a parameter held,
// by the fit's own technique in the parameters' units: with the covariances
// times 1e-10 or 1e10 the limits of the loading l1 under NEWRAP (with
// analytic or difference second derivatives) and the default technique
// are those of the data as given in the new units, and these are lavaan's
// (tests/reference/semra_profile_units.R). NEWRAP's held re-fits at 1e10
// used to stop elsewhere (a lower limit 2.04302 for 1.98813 in the
// original units) or not at all.
TEST_F(semra_estimation_e2e, ProfileLimitsOfHeldRefitsInAnyUnits) {
  const std::vector<double>& want = Ref("profile_ability_l1");
  ASSERT_EQ(want.size(), 8u);
  for (const char* tech : {"tech=newrap", "tech=newrap fdhessian=forward", ""}) {
    for (double c : {1.0, 1e-10, 1e10}) {
      SCOPED_TRACE(std::string(tech) + " " + std::to_string(c));
      ASSERT_EQ(Run(AbilityData(c) + AbilityModel("method=ml", std::string("nloptions ") + tech + " clparm=pl;\nrun;")),
                0)
          << Log();
      const nlohmann::json* t = Table("WaldPLLimits");
      ASSERT_NE(t, nullptr) << Log();
      // l1's rows come first: the levels 0.5, 0.1, 0.05 and 0.01.
      for (size_t r = 0; r < 4; ++r) {
        ASSERT_EQ(Text(*t, 0, "Parameter"), "l1");
        const double unit = std::sqrt(c);
        EXPECT_NEAR(Num(*t, r, "LowerPLI") / unit, want[2 * r], 1e-7 * want[2 * r]) << r;
        EXPECT_NEAR(Num(*t, r, "UpperPLI") / unit, want[2 * r + 1], 1e-7 * want[2 * r + 1]) << r;
      }
    }
  }
}

// More fits of the ability covariances in other units (times 1e-10, 1e-6
// and 1e10), against lavaan and nlminb (tests/reference/semra_units.R):
// RIDGE without a value finds the matrix well conditioned in every unit
// (no ridge, the chi-square of the data as given); ULS's fit function
// scales with the squared units and is never taken for an exact fit.
TEST_F(semra_estimation_e2e, RidgeAndUlsInAnyUnits) {
  const double chisq = Ref("units_ml_chisq")[0], uls = Ref("uls_f")[0];
  for (double c : {1e-10, 1e-6, 1.0, 1e10}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(AbilityData(c) + AbilityModel("method=ml ridge", "run;")), 0) << Log();
    EXPECT_FALSE(Logged(352, 21));
    EXPECT_NEAR(Fit("Chi-Square"), chisq, 1e-7 * chisq);
    ASSERT_EQ(Run(AbilityData(c) + AbilityModel("method=uls", "nloptions absgconv=1e-9 gconv=0;\nrun;")), 0) << Log();
    EXPECT_NEAR(Fit("Fit Function") / (c * c), uls, 1e-8 * uls);
    EXPECT_NEAR(Fit("Goodness of Fit Index (GFI)"), Ref("uls_gfi")[0], 1e-12);
  }
}

// A matrix in the inverse form holds the reciprocal of the moments' units:
// COSAN's F I F' + U^-1 with a diagonal U (precisions of 0.02 to 0.25 at the
// start, 2e-12 to 2.5e-11 with the covariances times 1e10) is inverted at
// every scale, and the fit reaches lavaan's chi-square for the same model
// (two uncorrelated factors, tests/reference/semra_units.R), with no
// singular start (352/42, 352/434). The start values scale with the data:
// loadings by the square root of the factor, the precisions by its inverse.
TEST_F(semra_estimation_e2e, InverseFormMatricesInAnyUnits) {
  const auto& chisq = Ref("cosan_orth_chisq");
  for (double c : {1e-10, 1.0, 1e10}) {
    SCOPED_TRACE(c);
    auto list = [](std::initializer_list<double> v, double f) {
      std::string s;
      char buf[40];
      for (double x : v) {
        std::snprintf(buf, sizeof buf, "%s%.17g", s.empty() ? "" : " ", x * f);
        s += buf;
      }
      return s;
    };
    const double r = std::sqrt(c);
    const std::string model =
        "proc semra data=ability method=ml cov;\n"
        "cosan f(2, gen) * p(2, ide) + u(6, dia, inv);\n"
        "matrix f [,1] = l1 l2 l3 l4 (" + list({2, 2, 10, 2}, r) + "), [5,2] = l5 (" + list({7}, r) +
        "), [6,2] = l6 (" + list({9}, r) + "), [1,2] = l7 (" + list({3}, r) + ");\n"
        "matrix u [1,1] = th1-th6 (" + list({0.1, 0.25, 0.02, 0.125, 0.1, 0.033}, 1 / c) + ");\nrun;\n";
    EXPECT_EQ(Run(AbilityData(c) + model), 0) << Log();
    EXPECT_FALSE(Logged(352, 42)) << Log();
    EXPECT_FALSE(Logged(352, 434)) << Log();
    EXPECT_NEAR(Fit("Chi-Square"), chisq[0], 1e-7 * chisq[0]);
    EXPECT_EQ(Fit("Chi-Square DF"), chisq[1]);
  }
}

// Start values at which the implied moments are singular (every error
// variance 0) are moved before the first evaluation. The moves are absolute
// (0.001, 1, 4, 16), so with covariances times 1e10 none of them reached a
// nonsingular point and the step failed (code 2000); the last retry moves
// a central diagonal negligible against the moments' largest variance to
// that variance, and the fit ends at the optimum in every unit.
TEST_F(semra_estimation_e2e, SingularStartIsMovedInAnyUnits) {
  const double chisq = Ref("units_ml_chisq")[0];
  for (double c : {1.0, 1e-10, 1e10}) {
    SCOPED_TRACE(c);
    std::string model = AbilityModel("method=ml", "run;");
    const std::string errors = "e1-e6 = th1 th2 th3 th4 th5 th6";
    model.replace(model.find(errors), errors.size(), errors + " (0 0 0 0 0 0)");
    ASSERT_EQ(Run(AbilityData(c) + model), 0) << Log();
    EXPECT_TRUE(Logged(352, 46));
    EXPECT_NEAR(Fit("Chi-Square"), chisq, 1e-7 * chisq);
  }
}

// NLINCON limits that differ by no more than LCEPS= relative to their size
// are one value in every unit: 20 c <= l4 l5 <= 20 c (1 + 2e-9) is an
// equality constraint (it was a range at c = 1 and an equality at 1e-10).
TEST_F(semra_estimation_e2e, NonlinearLimitsThatMeetAreOneValueInAnyUnits) {
  for (double c : {1e-10, 1.0, 1e10}) {
    SCOPED_TRACE(c);
    char limits[128];
    std::snprintf(limits, sizeof limits, "r = l4 * l5; nlincon %.17g <= r <= %.17g;\nrun;", 20 * c,
                  20 * c * (1 + 2e-9));
    Run(AbilityData(c) + AbilityModel("method=ml tech=none", limits));
    const nlohmann::json* t = Table("ProblemDescription");
    ASSERT_NE(t, nullptr) << Log();
    double equalities = 0;
    for (const auto& row : (*t)["rows"])
      if (row[0] == "Nonlinear Equality Constraints") equalities = row[1].get<double>();
    EXPECT_EQ(equalities, 1);
  }
}

// The OUTEST= PROJGRAD row holds the gradient projected onto the free
// subspace of the active constraints (l3 >= l5 is active), as the
// optimizer's ProjGrad table shows it.
TEST_F(semra_estimation_e2e, OutestProjectedGradientIsTheTables) {
  ASSERT_EQ(Run(AbilityData() + AbilityModel("method=ml outest=oe pall", "lincon l3 - l5 >= 0;\nrun;")), 0) << Log();
  const nlohmann::json* t = Last("ProjGrad");
  ASSERT_NE(t, nullptr);
  const size_t d = (*t)["rows"].size();
  ASSERT_EQ(d, 13u);
  const auto csv = Csv("oe.csv");
  ASSERT_GT(csv.size(), 1u);
  const std::vector<std::string>& head = csv[0];
  const size_t first = static_cast<size_t>(std::find(head.begin(), head.end(), "l1") - head.begin());
  ASSERT_EQ(head.size(), first + 14);
  int found = 0;
  for (const auto& row : csv) {
    if (row[0] != "PROJGRAD") continue;
    ++found;
    for (size_t k = 0; k < d; ++k) {
      const double want = Num(*t, k, "ProjGrad");
      EXPECT_NEAR(std::stod(row[first + k]), want, 1e-12 + 1e-12 * std::fabs(want)) << k;
    }
    EXPECT_EQ(row[first + d], ".");
  }
  EXPECT_EQ(found, 1);
}

// NODIAG fits the moments off the diagonal: the error variances change
// nothing that is minimized. The analytic derivatives are those of that
// function (the same standard errors as by differences of the moments,
// HESSALG=5; the error variances without a gradient and, being
// unidentified, without standard errors), and ULS reaches the minimum that
// nlminb finds for the function written out.
TEST_F(semra_estimation_e2e, NodiagTakesTheDerivativesOfTheFunctionItMinimizes) {
  for (const char* method : {"ml", "gls"}) {
    SCOPED_TRACE(method);
    Run(AbilityData() + AbilityModel(std::string("method=") + method + " nodiag hessalg=5", "run;"));
    const std::vector<double> fd_est = Column("Estimate"), fd_se = Column("AppStdErr");
    Run(AbilityData() + AbilityModel(std::string("method=") + method + " nodiag", "run;"));
    const std::vector<double> est = Column("Estimate"), se = Column("AppStdErr"), grad = Column("GradObj");
    ASSERT_EQ(est.size(), 14u) << Log();
    ASSERT_EQ(fd_est.size(), 14u);
    for (size_t k = 0; k < 8; ++k) {
      EXPECT_NEAR(est[k], fd_est[k], 1e-5 * std::fabs(fd_est[k])) << k;
      EXPECT_NEAR(se[k], fd_se[k], 1e-5 * fd_se[k]) << k;
    }
    for (size_t k = 8; k < 14; ++k) {
      EXPECT_EQ(grad[k], 0) << k;
      EXPECT_EQ(est[k], fd_est[k]) << k;
    }
  }
  Run(AbilityData() + AbilityModel("method=uls nodiag", "run;"));
  const auto& f = Ref("nodiag_uls_f");
  EXPECT_NEAR(Fit("Fit Function"), f[0], 1e-8 * f[0]) << Log();
  const std::vector<double> est = Column("Estimate");
  ASSERT_EQ(est.size(), 14u);
  ExpectClose(std::vector<double>(est.begin(), est.begin() + 8), Ref("nodiag_uls_x"), 1e-5, "ULS NODIAG");
}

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

// PJACPAT lists a row of the 45 moments per parameter, too wide for the
// line: the panels repeat the parameter's name, not the first moments, so
// that each moment's column (named by the moment: _V3003 the variance of
// the third variable) is listed once per table.
TEST_F(semra_estimation_e2e, PjacpatPanelsRepeatOnlyTheParametersName) {
  ASSERT_EQ(RunSemra(Head("cfa", "tech=none method=ml pjacpat") + kCfa[0].statements + "run;"), 0) << Log();
  const int tables = TableCount("Jacobian");
  ASSERT_EQ(tables, 21);
  const std::string listing = Listing();
  for (const char* column : {" _V1001 ", " _V3003 ", " _V9009\n"}) {
    int seen = 0;
    for (size_t at = listing.find(column); at != std::string::npos; at = listing.find(column, at + 1)) ++seen;
    EXPECT_EQ(seen, tables) << column;
  }
}

// PJACPAT's partial rows come in the order of the parameters (as the
// optimizer's estimates list them), whatever the order in which the model's
// matrices hold them; the rows of one parameter stay together.
TEST_F(semra_estimation_e2e, PjacpatListsThePartialRowsInTheParametersOrder) {
  for (const FormCase& form : kCfa) {
    SCOPED_TRACE(form.form);
    ASSERT_LE(RunSemra(Head("cfa", "method=ml maxiter=0 pjacpat") + form.statements + "run;"), 4) << Log();
    const nlohmann::json* estimates = Last("ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < (*estimates)["rows"].size(); ++i) position[Text(*estimates, i, "Parameter")] = i;
    const int tables = TableCount("Jacobian");
    ASSERT_GE(tables, static_cast<int>(position.size()));
    size_t last = 0;
    for (int k = 0; k < tables; ++k) {
      const std::string name = Text(*Table("Jacobian", k), 0, "RowName");
      ASSERT_EQ(position.count(name), 1u) << name;
      EXPECT_GE(position[name], last) << "table " << k << ": " << name;
      last = position[name];
    }
  }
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
    ExpectFitExit(RunSemra(Head("cfa", std::string("method=ml tech=") + tech) + kTight + kCfa[0].statements + "run;"));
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
      {"not identified", head + "; var x1-x6;\n" + two_factors + "std f1-f2 = v1 v2 (1 1), " + errors, 4,
       {{352, 55}, {549, 204}}, true},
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
      // Two iterations are not enough: the status says so, a WARNING that
      // names the limit reached before the fit converged, the results at
      // the last point are shown, and the step ends with the warnings code.
      {"iteration limit", head + " maxiter=2; var x1-x6;\n" + two_factors + "std f1-f2 = 1 1, " + errors, 4,
       {{549, 4}, {549, 605}, {352, 497}}, true},
      {"function-call limit", head + " maxfunc=3; var x1-x6;\n" + two_factors + "std f1-f2 = 1 1, " + errors, 4,
       {{549, 4}, {549, 605}, {352, 497}}, true},
      // A start value of 1e300 overflows the implied moments: no fit
      // function, and an ERROR that says why (no infinite number in it).
      {"start value of extreme magnitude",
       head + "; var x1-x6;\n" + std::string(two_factors).replace(std::string(two_factors).find("(0.9)"), 5, "(1e300)") +
           "std f1-f2 = 1 1, " + errors,
       2000, {{352, 41}, {352, 434}}, false},
      // A fixed loading of 1.2e154 makes a predetermined variance of
      // 1.44e308: the sum of its squared difference from the data is too
      // large for a double, and the warning says so.
      {"predetermined moment of extreme magnitude",
       head + "; var x1-x6;\n" + std::string(two_factors).replace(std::string(two_factors).find("l1 (0.9)"), 8, "1.2e154") +
           "std f1-f2 = 1 1, e1-e6 = 0.5 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5);\n",
       4, {{352, 499}}, true},
      // NOBS=1 leaves no divisor for the covariances: an ERROR says so.
      {"one observation", head + " nobs=1; var x1-x6;\n" + two_factors + "std f1-f2 = 1 1, " + errors, 108,
       {{352, 5}, {352, 498}}, false},
      // A loose FCONV= is met where the gradient, measured in the units of
      // the parameters, is still large: the optimizer's warning, and the
      // warnings code for a fit that did not converge.
      {"criterion met where the gradient is large",
       "proc semra data=hs method=ml cov; var x1-x6;\nnloptions fconv=0.01;\n" + std::string(two_factors) +
           "std f1-f2 = 1 1, " + errors,
       4, {{549, 136}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunSemra(c.program + "run;"), c.exit < 1000 ? c.exit : 255) << Log();
    for (const auto& [set, number] : c.messages) EXPECT_TRUE(Logged(set, number)) << set << "/" << number;
    EXPECT_FALSE(std::regex_search(Log(), std::regex("\\b(inf|nan)\\b", std::regex::icase))) << Log();
    EXPECT_EQ(Last("Fit") != nullptr, c.results);
    EXPECT_EQ(Last("ParameterEstimates") != nullptr, c.results);
    if (std::string(c.what) == "iteration limit") {
      EXPECT_NE(Log().find("limit MAXITER=2 before"), std::string::npos);
    } else if (std::string(c.what) == "function-call limit") {
      EXPECT_NE(Log().find("limit MAXFUNC=3 before"), std::string::npos);
    }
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
  ASSERT_EQ(RunSemra(cases[5].program + "run;"), 4);
  const nlohmann::json* st = Last("ConvergenceStatus");
  ASSERT_NE(st, nullptr);
  EXPECT_NE(Num(*st, 0, "Status"), 0);
  EXPECT_NE(Log().find("WARNING: The optimization reached the limit MAXITER=2 before the fit converged"),
            std::string::npos)
      << Log();
  // The doubted fit lies above the one the default criteria reach, which
  // ends without the warning.
  ASSERT_EQ(RunSemra(cases[10].program + "run;"), 4);
  EXPECT_NE(Log().find("WARNING: The gradient is large at the final point"), std::string::npos) << Log();
  const double doubted = Fit("Fit Function");
  std::string defaults = cases[10].program;
  defaults.erase(defaults.find("nloptions fconv=0.01;\n"), std::string("nloptions fconv=0.01;\n").size());
  ASSERT_EQ(RunSemra(defaults + "run;"), 0) << Log();
  EXPECT_FALSE(Logged(549, 136));
  EXPECT_LT(Fit("Fit Function"), doubted);
}

// The memory plan of a stage holds the storage of the technique itself
// (its work vectors and the scales of LEVMAR: 7 and 1 vectors of the 31
// parameters of the panel model, against CONGRA's 3): the least MEMSIZE=
// budget at which LEVMAR runs without the fallback to CONGRA lies 8 x 31 x
// (8 - 3) bytes above CONGRA's; one byte less, the stage falls back to
// CONGRA (note 440) and the fit is still made. With a nonlinear constraint
// the active set needs more than that budget, and CONGRA, which cannot take
// the constraint, is no fallback: the group is not estimated, as note 441
// says of QUANEW.
TEST_F(semra_estimation_e2e, TheMemoryPlanHoldsTheTechniquesOwnStorage) {
  const std::string program = std::string("proc semra data=pd cov method=ml pundoc tech=TECH; var x1-x3 y1-y8;\n") +
                              kPanel[0].statements + "EXTRA run;";
  auto run = [&](const std::string& tech, long budget, const std::string& extra = "") {
    std::string p = program;
    p.replace(p.find("TECH"), 4, tech);
    p.replace(p.find("EXTRA"), 5, extra);
    return Run(Data() + p, "--option MEMSIZE=" + std::to_string(budget));
  };
  // The stage's set-up was reached (its note of the memory available
  // follows the set-up's) and needed no fallback.
  auto planned = [&]() {
    size_t notes = 0;
    for (size_t at = Log().find("bytes of memory are available"); at != std::string::npos;
         at = Log().find("bytes of memory are available", at + 1))
      ++notes;
    return notes >= 2 && !Logged(352, 440) && !Logged(352, 441);
  };
  auto least = [&](const std::string& tech) {
    long lo = 0, hi = 1L << 24;
    while (hi - lo > 1) {
      const long mid = (lo + hi) / 2;
      run(tech, mid);
      (planned() ? hi : lo) = mid;
    }
    return hi;
  };
  const long levmar = least("levmar"), congra = least("congra");
  EXPECT_EQ(levmar - congra, 8 * 31 * (8 - 3));
  EXPECT_EQ(run("levmar", levmar - 1), 0) << Log();
  EXPECT_NE(Log().find("NOTE: Memory is short: technique LEVMAR is replaced by CONGRA."), std::string::npos) << Log();
  EXPECT_NE(Table("Fit"), nullptr);
  EXPECT_EQ(run("quanew", levmar, "r = a2 * a3;\nnlincon r >= 1;\n"), 116) << Log();
  EXPECT_NE(Log().find("ERROR: Memory is short even for technique QUANEW"), std::string::npos) << Log();
  EXPECT_FALSE(Logged(352, 462));
  EXPECT_FALSE(Logged(352, 433));
  EXPECT_EQ(Table("Fit"), nullptr);
}

// At the solution of the constrained two-factor model th1 is at its bound
// and the equality l2 = l3 and the inequality l4 + l5 <= 2 are active: the
// note of the parameters at their bounds counts th1 alone, the active
// constraints have a note of their own, and the degrees of freedom rise by
// all three (not with NOADJDF).
// The active bounds and linear constraints are counted in one note and
// raise the degrees of freedom; an active nonlinear constraint does not
// (lavaan's degrees of freedom with the inequality l4 l5 >= 20 active,
// tests/reference/semra_units.R).
TEST_F(semra_estimation_e2e, ActiveBoundsAndLinearConstraintsAddDegreesOfFreedom) {
  for (const bool noadjdf : {false, true}) {
    SCOPED_TRACE(noadjdf ? "noadjdf" : "");
    ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml") + (noadjdf ? " noadjdf" : "") +
                       "; var x1-x6;\n" + kTight + kTwoFactors +
                       "lincon l2 = l3, l4 + l5 <= 2;\nbounds th1 >= 0.6, th4 <= 1;\nrun;"),
              0)
        << Log();
    EXPECT_NE(Log().find("NOTE: The number of active bounds and linear constraints at the solution is 3."),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("NOTE: The degrees of freedom are increased by 3,") != std::string::npos, !noadjdf) << Log();
    EXPECT_EQ(Fit("Chi-Square DF"), noadjdf ? 21 - 13 : 21 - 13 + 3);
  }
  ASSERT_EQ(
      Run(AbilityData() + AbilityModel("method=ml", std::string(kTightNonlinear) + "r = l4 * l5; nlincon r >= 20;\nrun;")),
      0)
      << Log();
  const auto& chisq = Ref("nlc_chisq");
  EXPECT_NEAR(Fit("Chi-Square"), chisq[0], 1e-5 * chisq[0]);
  EXPECT_EQ(Fit("Chi-Square DF"), chisq[1]);
  EXPECT_FALSE(Logged(352, 436));
  EXPECT_FALSE(Logged(352, 439));
}

// The two-factor model of x1-x6 with constraints (tests/reference/semra_cons.R):
// a linear equality, a linear inequality and bounds, and in the full model
// a nonlinear inequality and an inactive nonlinear range computed by the
// programming statements. Every form of the same constraints (LINCON with
// a one-coefficient row as a bound, NLINCON on a parameter, INEST= rows)
// and every technique that takes them reaches lavaan's estimates and
// chi-square, and the constraints hold.
TEST_F(semra_estimation_e2e, ConstrainedFitsAgreeWithLavaan) {
  const std::string& model = kTwoFactors;
  const std::string nonlinear = "r = l1 * l6; q = th2 + th3;\nnlincon r >= 0.9, 0 <= q <= 5;\n";
  const std::string inest =
      "data ie(type=est); input _type_ $ _rhs_ l1-l6 p21 th1-th6; datalines;\n"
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
      ExpectFitExit(RunSemra(inest + "proc semra data=hs cov tech=" + tech + (c.options.find("method") == std::string::npos ? " method=ml" : "") +
                             c.options + "; var x1-x6;\n" +
                             (c.constraints.find("nlincon") != std::string::npos && c.constraints.find("= l") != std::string::npos
                                  ? kTightNonlinear
                                  : kTight) +
                             model + c.constraints +
                             "run;"));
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
  // The equality holds within the feasibility tolerance, inside the range.
  EXPECT_NEAR(Num(*t, 0, "Value"), 1.0000000005, 5e-10);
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
      // The lower limit is set to the upper one, and said so.
      {"BOUNDS whose lower limit is above the upper", "bounds 1.2 <= th3 <= 1.1;\n", 475, false},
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


// OUTEST= of a fit with nonlinear constraints: each side has an NLC row
// (_NAME_ the side's name, _RHS_ its value, the function's own value and
// the side's number in the first two parameter variables) and with
// OUTNLCJAC a JACNLC row of its gradient, an upper side's signs changed so
// that every row is the function's own. The functions are recomputed from
// the PARMS row of the file.
// Bounds that the start values violate: the start made feasible (phi
// raised to its bound 0.5, th3 lowered to 30) leaves the implied
// covariance matrix indefinite, so the fit function cannot be evaluated
// there; the failed evaluation is reported to the optimizer, which backs
// off toward the bounds, and the fit reaches the bounded optimum that
// nlminb finds (tests/reference/semra_units.R), with no ERROR on the way.
TEST_F(semra_estimation_e2e, BoundedFitFromAStartThatCannotBeEvaluated) {
  ASSERT_EQ(Run(AbilityData() + AbilityModel("method=ml", "bounds th3 <= 30, phi >= 0.5;\nrun;")), 0) << Log();
  EXPECT_FALSE(Logged(352, 42)) << Log();
  const auto& chisq = Ref("bound_chisq");
  EXPECT_NEAR(Fit("Chi-Square"), chisq[0], 1e-6 * chisq[0]);
  ExpectClose(Column("Estimate"), Ref("bound_x"), 1e-4, "bounded estimates");
}

// The exit of a step and the class of its message: a WARNING ends the step
// with the warnings code 4 at least; the surplus names and start values of
// an STD list are notes.
TEST_F(semra_estimation_e2e, EachWarningEndsWithTheWarningsCode) {
  const std::string model =
      "lineqs general = l1 fspat + l2 fverb + e1, picture = l3 fspat + e2, blocks = l4 fspat + e3,\n"
      "  maze = l5 fspat + e4, reading = l6 fverb + e5, vocab = l7 fverb + e6;\ncov fspat fverb = phi;\n";
  const struct {
    const char* what;
    std::string program;
    int number;
    const char* cls;
    int exit;
  } cases[] = {
      {"a central matrix not positive definite",
       "proc semra data=ability cov;\n" + model + "std fspat fverb = 1 1, e1-e6 = -1 th2 th3 th4 th5 th6;\n", 492,
       "WARNING", 4},
      {"not identified", "proc semra data=ability cov;\n" + model + "std fspat fverb = v1 v2, e1-e6 = th1-th6;\n", 55,
       "WARNING", 4},
      {"INEST= of another type",
       "data ie; input _type_ $ l1-l7 phi th1-th6; datalines;\nPARMS 2 2 1.5 10 1.5 6 9 0.4 11 4 30 10 6 40\n;\nrun;\n"
       "proc semra data=ability cov inest=ie;\n" + model +
           "std fspat fverb = 1 1, e1-e6 = th1-th6;\n",
       98, "NOTE", 0},
      {"more names than elements", "proc semra data=ability cov;\n" + model + "std fspat fverb = 1 1, e1-e6 = th1-th7;\n",
       262, "NOTE", 0},
      {"more start values than names",
       "proc semra data=ability cov;\n" + model + "std fspat fverb = 1 1, e1-e6 = th1-th6 (10 4 30 10 6 40 1);\n", 263,
       "NOTE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(AbilityData() + c.program + "run;"), c.exit) << Log();
    bool found = false;
    for (const auto& e : Step()["log"])
      if (e["set"] == 352 && e["number"] == c.number) {
        found = true;
        EXPECT_EQ(e["class"], c.cls);
      }
    EXPECT_TRUE(found) << Log();
  }
}

// The tables of the start show the values INEST= gives, from which the
// fit starts (not the values the start-value methods would have found).
TEST_F(semra_estimation_e2e, InestValuesAreTheStartTablesValues) {
  const std::vector<double> given = {2, 2, 1.5, 10, 1.5, 6, 9, 0.4, 11, 4, 30, 10, 6, 40};
  std::string row = "PARMS";
  for (double v : given) row += " " + std::to_string(v);
  ASSERT_EQ(Run(AbilityData() + "data ie(type=est); input _type_ $ l1-l7 phi th1-th6; datalines;\n" + row +
                "\n;\nrun;\n" + AbilityModel("method=ml inest=ie pinitial", "nloptions maxiter=0;\nrun;")),
            4)
      << Log();
  const nlohmann::json* t = Table("InitEstimates");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), given.size());
  for (size_t k = 0; k < given.size(); ++k) EXPECT_EQ(Num(*t, k, "Estimate"), given[k]) << k;
  const nlohmann::json* v = Table("InVarExog");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Num(*v, 4, "Estimate"), 30);  // th3
  // No iteration: the estimates are the start.
  EXPECT_EQ(Column("Estimate"), given);
}

// The OUTEST= rows of the bounds' multipliers (_TYPE_ LAGM BC, _NAME_ GE,
// LE or EQ) hold each active bound's multiplier in its parameter's column,
// as the optimizer's table of the multipliers shows it, beside an active
// linear or nonlinear constraint and with a parameter fixed by its bounds.
TEST_F(semra_estimation_e2e, OutestMultipliersOfBoundsAreTheOptimizers) {
  for (const char* constraint : {"lincon l7 - l6 <= 2.5;\n", "r = l7 - l6; nlincon r <= 2.5;\n"}) {
    SCOPED_TRACE(constraint);
    ASSERT_EQ(Run(AbilityData() + AbilityModel("method=ml outest=oe pall",
                                               "bounds th3 <= 30, th2 = 4, phi >= 0.45;\n" + std::string(constraint) +
                                                   "run;")),
              0)
        << Log();
    const nlohmann::json* t = Last("Lagrange");
    ASSERT_NE(t, nullptr);
    std::map<std::string, std::pair<std::string, double>> want;  // parameter: row name, multiplier
    for (size_t i = 0; i < (*t)["rows"].size(); ++i) {
      const std::string kind = Text(*t, i, "Parameter1");
      const char* row = kind.find("Lower BC") != std::string::npos   ? "GE"
                        : kind.find("Upper BC") != std::string::npos ? "LE"
                        : kind.find("Equal BC") != std::string::npos ? "EQ"
                                                                      : nullptr;
      if (row != nullptr) want[Text(*t, i, "Parameter2")] = {row, Num(*t, i, "Lagrange")};
    }
    ASSERT_EQ(want.size(), 3u);
    const auto csv = Csv("oe.csv");
    ASSERT_GT(csv.size(), 1u);
    const std::vector<std::string>& head = csv[0];
    const size_t type = 0, name = 1, first = static_cast<size_t>(std::find(head.begin(), head.end(), "l1") - head.begin());
    ASSERT_LT(first, head.size());
    std::map<std::string, const std::vector<std::string>*> rows;
    for (const auto& row : csv)
      if (row[type] == "LAGM BC") rows[row[name]] = &row;
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& [parm, w] : want) {
      SCOPED_TRACE(parm);
      ASSERT_EQ(rows.count(w.first), 1u);
      const auto& row = *rows[w.first];
      for (size_t k = first; k < head.size(); ++k)
        if (head[k] == parm)
          EXPECT_NEAR(std::stod(row[k]), w.second, 1e-12 * std::max(1.0, std::fabs(w.second)));
        else
          EXPECT_EQ(row[k], ".") << head[k];
    }
  }
}

TEST_F(semra_estimation_e2e, OutestRowsOfNonlinearConstraints) {
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml tech=quanew outest=oe; var x1-x6;\n" +
                     std::string(kTightNonlinear) + "nloptions outnlcjac;\n" + kTwoFactors +
                     "r = l1 * l6; q = th2 + th3; longname = l2;\n"
                     "nlincon r >= 0.9, 0 <= q <= 5, longname <= 0.6;\nrun;"),
            0)
      << Log();
  const auto csv = Csv("oe.csv");
  ASSERT_GT(csv.size(), 1u);
  const std::vector<std::string>& head = csv[0];
  auto col = [&](const std::string& name) {
    return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  const size_t type = col("_TYPE_"), name = col("_NAME_"), rhs = col("_RHS_"), first = col("l1");
  ASSERT_LT(first, head.size());
  auto num = [](const std::string& cell) { return cell == "." ? std::nan("") : std::stod(cell); };
  // The estimates: the last PARMS row.
  std::map<std::string, double> x;
  for (const auto& row : csv)
    if (row[type] == "PARMS")
      for (size_t k = first; k < head.size(); ++k) x[head[k]] = num(row[k]);
  ASSERT_FALSE(x.empty());
  struct Side {
    const char* name;
    double value, limit, sign;  // sign -1: an upper limit
    std::map<std::string, double> gradient;
  };
  const Side sides[] = {
      {"r_G", x["l1"] * x["l6"], 0.9, 1, {{"l1", x["l6"]}, {"l6", x["l1"]}}},
      {"q_G", x["th2"] + x["th3"], 0, 1, {{"th2", 1}, {"th3", 1}}},
      {"q_L", x["th2"] + x["th3"], 5, -1, {{"th2", 1}, {"th3", 1}}},
      {"longname_L", x["l2"], 0.6, -1, {{"l2", 1}}},
  };
  std::vector<const std::vector<std::string>*> nlc, jac;
  for (const auto& row : csv) {
    if (row[type].rfind("NLC", 0) == 0) nlc.push_back(&row);
    if (row[type] == "JACNLC") jac.push_back(&row);
  }
  ASSERT_EQ(nlc.size(), 4u);
  ASSERT_EQ(jac.size(), 8u);  // at the start and at the end
  for (size_t j = 0; j < 4; ++j) {
    const Side& s = sides[j];
    SCOPED_TRACE(s.name);
    const auto& row = *nlc[j];
    EXPECT_EQ(row[name], s.name);
    EXPECT_NEAR(num(row[rhs]), s.sign * (s.value - s.limit), 1e-12);
    EXPECT_NEAR(num(row[first]), s.value, 1e-12);
    EXPECT_EQ(num(row[first + 1]), static_cast<double>(j + 1));
    for (size_t k = first + 2; k < head.size(); ++k) EXPECT_EQ(row[k], ".");
    const auto& g = *jac[4 + j];
    EXPECT_EQ(g[name], s.name);
    EXPECT_NEAR(num(g[rhs]), s.value - s.limit, 1e-12);
    for (size_t k = first; k < head.size(); ++k) {
      const auto it = s.gradient.find(head[k]);
      EXPECT_NEAR(num(g[k]), it == s.gradient.end() ? 0 : it->second, 1e-9) << head[k];
    }
  }
}


// Steps of SEMRA run in one program, whose optimizer's summary
// (iterations, calls, objective) and standard errors are compared.
class semra_options_e2e : public semra_estimation_e2e {
 protected:
  struct Outcome {
    int exit = -1;
    std::vector<double> summary, std_err;
    bool operator==(const Outcome& o) const = default;
  };
  // The step of the model with the PROC options and, when nlo is not
  // empty, an NLOPTIONS statement; `more` follows the model.
  static std::string Step(const std::string& model, const std::string& proc, const std::string& nlo,
                          const std::string& more = "") {
    const bool cfa = model == "cfa";
    return "proc semra data=hs cov method=ml " + proc + (cfa ? "; var x1-x9;\n" : "; var x1-x4;\n") +
           (nlo.empty() ? "" : "nloptions " + nlo + ";\n") + (cfa ? kCfa[0].statements : "factor n=100;\n") + more +
           "run;\n";
  }
  // Runs the steps after the data steps (a step given twice runs once);
  // the outcome of each, and in at[k] the report's number of step k.
  std::vector<Outcome> Fits(const std::vector<std::string>& steps) {
    std::vector<std::string> distinct;
    std::vector<size_t> index;
    for (const std::string& s : steps) {
      const auto it = std::find(distinct.begin(), distinct.end(), s);
      index.push_back(static_cast<size_t>(it - distinct.begin()));
      if (it == distinct.end()) distinct.push_back(s);
    }
    std::string program;
    for (const std::string& s : distinct) program += s;
    RunSemra(program);
    // The SEMRA steps are the last ones of the report.
    const size_t reported = json_.is_discarded() || !json_.contains("steps") ? 0 : json_["steps"].size();
    const int first = static_cast<int>(reported >= distinct.size() ? reported - distinct.size() : 0);
    std::vector<Outcome> out;
    at.clear();
    for (size_t k = 0; k < steps.size(); ++k) {
      const int step = first + static_cast<int>(index[k]);
      at.push_back(step);
      Outcome o;
      o.exit = QorRun::Step(step).value("exit", -1);
      const int stops = TableCount("IterStop", step), estimates = TableCount("ParameterEstimates", step);
      if (stops > 0)
        for (const auto& row : (*Table("IterStop", stops - 1, step))["rows"])
          if (row[1].is_number()) o.summary.push_back(row[1].get<double>());
      if (estimates > 0) {
        const nlohmann::json& t = *Table("ParameterEstimates", estimates - 1, step);
        for (size_t i = 0; i < t["rows"].size(); ++i) o.std_err.push_back(Num(t, i, "AppStdErr"));
      }
      out.push_back(o);
    }
    return out;
  }
  // A value of the optimizer's options table (shown with PALL) of a step.
  double InputOption(int step, const std::string& label) const {
    if (const nlohmann::json* t = Table("InputOpts", 0, step))
      for (const auto& row : (*t)["rows"])
        if (row[0] == label && row[1].is_number()) return row[1].get<double>();
    return std::nan("");
  }
  std::vector<int> at;
};

// The options both statements take: NLOPTIONS changes the run as the
// PROC statement does (the same iterations, calls, objective and standard
// errors, unlike the run without the option), and where both give the
// option the PROC statement's value is used.
TEST_F(semra_options_e2e, NloptionsActAsTheProcOptions) {
  struct Case {
    const char* model;
    const char* common;  // PROC options of all three runs
    const char* proc;    // the option in the PROC statement
    const char* nlo;     // the same in NLOPTIONS
  };
  const Case cases[] = {
      {"cfa", "", "technique=quanew", "tech=qn"},
      {"cfa", "tech=qn", "update=dfp", "update=dfp"},
      {"cfa", "tech=qn", "linesearch=4", "linesearch=4"},
      {"cfa", "tech=qn", "instep=0.1", "instep=0.1"},
      {"cfa", "tech=qn", "lsprecision=0.01", "lsprecision=0.01"},
      {"cfa", "", "maxiter=5", "maxiter=5"},
      {"cfa", "", "maxfunc=8", "maxfunc=8"},
      {"cfa", "", "gconv=1e-4", "gconv=1e-4"},
      {"cfa", "", "fconv=1e-3", "fconv=1e-3"},
      {"cfa", "", "utime=0", "maxtime=0"},
      // The covariance of the estimates of a model that is not identified.
      {"factor", "", "g4=5", "g4=5"},
      {"factor", "", "asingular=1", "asingular=1"},
      // MSINGULAR= judges the pivots of the matrix scaled to a unit
      // diagonal: 0.99 calls more of them singular than the default here.
      {"factor", "", "msingular=0.99", "msingular=0.99"},
      {"factor", "", "vsingular=1", "vsingular=1"},
      {"factor", "", "covsing=10", "covsing=10"},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) {
    steps.push_back(Step(c.model, c.common, ""));
    steps.push_back(Step(c.model, std::string(c.common) + " " + c.proc, ""));
    steps.push_back(Step(c.model, c.common, c.nlo));
  }
  // Both statements give the option.
  const char* const both[][2] = {
      {"technique=congra", "tech=qn"}, {"maxiter=3", "maxiter=10"}, {"tech=qn update=dfp", "update=bfgs"}};
  for (const auto& b : both) {
    steps.push_back(Step("cfa", b[0], b[1]));
    steps.push_back(Step("cfa", b[0], ""));
  }
  const std::vector<Outcome> o = Fits(steps);
  ASSERT_EQ(o.size(), steps.size());
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(std::string(c.model) + " " + c.common + " " + c.nlo);
    const Outcome &base = o[3 * k], &proc = o[3 * k + 1], &nlo = o[3 * k + 2];
    EXPECT_FALSE(proc.summary.empty());
    EXPECT_TRUE(proc == nlo);
    EXPECT_FALSE(proc == base);
  }
  for (size_t k = 0; k < std::size(both); ++k) {
    SCOPED_TRACE(std::string(both[k][0]) + " and " + both[k][1]);
    const size_t at = 3 * std::size(cases) + 2 * k;
    EXPECT_TRUE(o[at] == o[at + 1]);
  }
}

// The optimizer's print level: by default and with PRINT its history and
// result tables; PSHORT (of either statement) the history without the
// result tables; PSUMMARY the summary alone (the history without rows),
// with PHISTORY the history too; PALL also the options table; NOPRINT and
// the procedure's PSUMMARY nothing of the optimizer.
TEST_F(semra_options_e2e, PrintSwitchesChooseTheOptimizersListing) {
  struct Case {
    const char* proc;
    const char* nlo;
    bool history, results, summary, options;
  };
  const Case cases[] = {
      {"", "", true, true, true, false},           {"print", "", true, true, true, false},
      {"", "print", true, true, true, false},      {"", "pshort", true, false, true, false},
      {"pshort", "", true, false, true, false},    {"", "psummary", false, false, true, false},
      {"", "psummary phistory", true, false, true, false}, {"", "pall", true, true, true, true},
      {"", "noprint", false, false, false, false}, {"summary", "", false, false, false, false},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) steps.push_back(Step("cfa", c.proc, c.nlo));
  ASSERT_EQ(Fits(steps).size(), steps.size());
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(std::string(c.proc) + " / " + c.nlo);
    const nlohmann::json* history = Table("IterHist", 0, at[k]);
    EXPECT_EQ(history != nullptr && !(*history)["rows"].empty(), c.history);
    EXPECT_EQ(TableCount("ParameterEstimates", at[k]) > 0, c.results);
    EXPECT_EQ(TableCount("IterStop", at[k]) > 0, c.summary);
    EXPECT_EQ(TableCount("ConvergenceStatus", at[k]) > 0, c.summary);
    EXPECT_EQ(TableCount("InputOpts", at[k]) > 0, c.options);
    EXPECT_EQ(TableCount("Fit", at[k]), 1);
  }
}

// The options of NLOPTIONS alone: each changes the run, shows in the
// optimizer's options table, or is refused with its message.
TEST_F(semra_options_e2e, EveryNloptionsOptionReachesTheOptimizer) {
  struct Case {
    const char* proc;
    const char* base;  // NLOPTIONS of the run compared with
    const char* nlo;
    const char* label;  // of the options table (PALL), or null: the run differs
    double value;
  };
  const Case cases[] = {
      {"tech=lm", "", "restart=3", nullptr, 0},
      {"tech=qn", "", "inhessian", nullptr, 0},
      {"tech=qn", "", "inhessian=10", "Initial Hessian Scale INHESSIAN", 10},
      {"tech=qn", "", "linesearch=6", nullptr, 0},
      {"tech=qn", "", "linesearch=8", nullptr, 0},
      {"tech=qn", "", "maxstep=0.1", "MAXSTEP Parameter for Line Search", 0.1},
      {"tech=nra", "", "dampstep=0.5", "DAMPSTEP Parameter for Line Search", 0.5},
      {"tech=qn", "", "dampstep", "DAMPSTEP Parameter for Line Search", 2},
      {"", "", "miniter=30", "Minimum Iterations", 30},
      {"", "", "singular=1e-5", "Singularity Tolerance (SINGULAR)", 1e-5},
      {"", "", "optcheck", nullptr, 0},
      {"", "", "absconv=0.29", "ABSCONV Function Criterion", 0.29},
      {"", "", "fsize=100", "FSIZE Parameter", 100},
      {"", "", "xsize=100", "XSIZE Parameter", 100},
      {"", "", "fdigits=8", "FCONV Function Criterion", 1e-8},
      {"", "", "absfconv=1e-3", "ABSFCONV Function Criterion", 1e-3},
      {"", "", "fconv2=1e-3", "FCONV2 Function Criterion", 1e-3},
      {"", "", "absxconv=1e-2", "ABSXCONV Parameter Change Criterion", 1e-2},
      {"", "", "xconv=1e-2", "XCONV Parameter Change Criterion", 1e-2},
      {"", "", "absgconv=1e-2", "ABSGCONV Gradient Criterion", 1e-2},
      {"", "", "gconv2=1e-2", "GCONV2 Gradient Criterion", 1e-2},
      // The counts of successive iterations a criterion must hold.
      {"", "gconv=1e-4", "gconv=1e-4 3", nullptr, 0},
      {"", "fconv=1e-3", "fconv=1e-3 4", nullptr, 0},
      // The tolerances of the linear constraints.
      {"", "", "lceps=1e-3", "Feasibility Tolerance LCEPS", 1e-3},
      {"", "", "lcsingular=1e-3", "Singularity Tolerance of Constraints LCSINGULAR", 1e-3},
      {"", "", "lcdeact=-0.5", "Deactivation Threshold LCDEACT", 0.5},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) {
    if (c.label == nullptr) {
      steps.push_back(Step("cfa", c.proc, c.base));
      steps.push_back(Step("cfa", c.proc, c.nlo));
    } else {
      // The tolerances of linear constraints are shown with constraints.
      steps.push_back(Step("cfa", c.proc, std::string("pall ") + c.nlo,
                           std::string(c.nlo).rfind("lc", 0) == 0 ? "lincon l2 = l3;\n" : ""));
    }
  }
  const size_t first_more = steps.size();
  // HESCAL=: the scaling of the Hessian the optimizer notes; SIGSQ=: the
  // residual variance of OUTEST='s covariance rows; CFACTOR= scales the
  // covariance of the estimates.
  steps.push_back(Step("cfa", "tech=tr", "hescal=2"));
  steps.push_back(Step("cfa", "outest=oe", "sigsq=2"));
  steps.push_back(Step("cfa", "", ""));
  steps.push_back(Step("cfa", "", "cfactor=1"));
  // The notes and refusals.
  struct Message {
    const char* proc;
    const char* nlo;
    int number;
    int exit;
  };
  const Message messages[] = {
      {"", "fd", 209, 0},
      {"", "fd=central", 209, 0},
      {"", "cov=h", 504, 0},
      {"", "lcdeact=0.5", 468, 0},
      {"", "tech=cg update=bfgs", 465, 2000},
      {"tech=cg", "update=bfgs", 465, 2000},
      {"", "tech=qn update=pb", 463, 2000},
      {"", "tech=dd update=dfp", 464, 2000},
      {"", "cov=m", 132, 3000},
  };
  const size_t first_message = steps.size();
  for (const Message& m : messages) steps.push_back(Step("cfa", m.proc, m.nlo));
  // GRADCHECK and FDHESSIAN are kept for the run (stored as the levels
  // NONE 0, FAST 1, DETAIL 2, alone 3; FORWARD 1, CENTRAL 2, alone 3): the
  // last step, whose run record the debug switch shows.
  steps.push_back(Step("cfa", "", "gradcheck fdhessian=central"));
  const std::vector<Outcome> o = Fits(steps);
  ASSERT_EQ(o.size(), steps.size());
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " " + c.nlo);
    if (c.label == nullptr) {
      EXPECT_FALSE(o[next] == o[next + 1]);
      next += 2;
    } else {
      EXPECT_NEAR(InputOption(at[next], c.label), c.value, 1e-12 * c.value);
      ++next;
    }
  }
  bool scaled = false;
  for (const auto& n : QorRun::Step(at[first_more])["notes"])
    scaled = scaled || n.get<std::string>().find("second form") != std::string::npos;
  EXPECT_TRUE(scaled);
  bool sigsq = false;
  for (const auto& row : Csv("oe.csv")) sigsq = sigsq || (row.size() > 2 && row[0] == "SIGSQ" && row[2] == "2");
  EXPECT_TRUE(sigsq);
  const Outcome &plain = o[first_more + 2], &cfactor = o[first_more + 3];
  ASSERT_EQ(plain.std_err.size(), cfactor.std_err.size());
  for (size_t k = 0; k < plain.std_err.size(); ++k)
    EXPECT_NEAR(cfactor.std_err[k] / plain.std_err[k], std::sqrt(300.0 / 2.0), 1e-9);
  for (size_t k = 0; k < std::size(messages); ++k) {
    const Message& m = messages[k];
    SCOPED_TRACE(std::string(m.proc) + " " + m.nlo);
    EXPECT_EQ(o[first_message + k].exit, m.exit);
    EXPECT_TRUE(Logged(352, m.number, at[first_message + k]));
  }
  EXPECT_EQ(Field("nlp_gradcheck"), 3);
  EXPECT_EQ(Field("fd_hessian"), 2);
}


// Programming statements that fail: at the start values the evaluation
// fails, says why (message 45 with the compiler's listing of the faults)
// and the group is not estimated; no parameter is moved and no matrix is
// called singular. Later failures (here at the points where the Jacobian
// pattern is sought) are quiet and counted, and PERROR reports them too.
// The parameters the statements compute start from the others' start
// values in the tables of the start.
TEST_F(semra_estimation_e2e, FailingProgrammingStatementsAndDependentStarts) {
  auto model = [](const std::string& l1, const std::string& statements, const std::string& options) {
    return "proc semra data=hs cov method=ml" + options + "; var x1-x6;\n" +
           "lineqs x1 = l1 (" + l1 + ") f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
           "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 f2 + e6;\n"
           "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
           "cov f1 f2 = p21 (0.4);\n" + statements + "run;";
  };
  // At the start: the square root of a negative number.
  EXPECT_EQ(RunSemra(model("0.9", "l6 = sqrt(l1 - 0.95);\n", "")), 255) << Log();
  EXPECT_TRUE(Logged(352, 45));
  EXPECT_TRUE(Logged(139, 17));   // the listing: the statement and its faults
  EXPECT_TRUE(Logged(352, 434));  // the stage is not estimated,
  EXPECT_TRUE(Logged(352, 433));  // nor the group
  EXPECT_FALSE(Logged(352, 46));
  EXPECT_FALSE(Logged(352, 40));
  EXPECT_EQ(Last("ParameterEstimates"), nullptr);
  // After the start: quiet, unless PERROR.
  std::vector<double> x[2];
  for (int perror = 0; perror < 2; ++perror) {
    SCOPED_TRACE(perror ? "PERROR" : "quiet");
    // The statements' failures are a WARNING (with PERROR), and so is
    // the central matrix that is not positive definite at the result.
    EXPECT_EQ(RunSemra(model("1.0", "l6 = sqrt(l1 - 0.97);\n", perror ? " perror" : "")), 4) << Log();
    EXPECT_TRUE(Logged(352, 492));
    EXPECT_TRUE(Logged(352, 438));
    EXPECT_EQ(Logged(352, 45), perror == 1);
    EXPECT_FALSE(Logged(352, 40));
    x[perror] = ByName("Estimate");
  }
  EXPECT_FALSE(x[0].empty());
  EXPECT_EQ(x[0], x[1]);
  // l6 = l1 * l2 at the start values 0.9 and 0.5.
  ASSERT_EQ(RunSemra(model("0.9", "l6 = l1 * l2;\n", "")), 0) << Log();
  const nlohmann::json* dep = Table("DependParms");
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(Text(*dep, 0, "Parameter"), "l6");
  EXPECT_NEAR(Num(*dep, 0, "Estimate"), 0.45, 1e-15);
  const nlohmann::json* eq = Table("InManifestEq");
  ASSERT_NE(eq, nullptr);
  EXPECT_NEAR(Num(*eq, 10, "Coefficient1"), 0.45, 1e-15);  // the row of x6
}


// Predetermined moments (tests/reference/semra_predet.R): x1's fixed
// loading 0.8 and fixed error variance 0.36 make its implied variance 1,
// which no parameter changes. Analysing correlations, that unit diagonal
// carries no information: the degrees of freedom are 3, not 4, with R's
// chi-square and p-value; PREDET shows the predetermined moments and
// their sum of squared differences from the data. Analysing covariances,
// the 1 differs from the sample variance: the notes say so and the
// matrix is shown without PREDET; the degrees of freedom stay.
TEST_F(semra_estimation_e2e, PredeterminedMoments) {
  const std::string model =
      "lineqs x1 = 0.8 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f1 + e4;\n"
      "std f1 = 1, e1 = 0.36, e2-e4 = th2-th4;\nrun;";
  ASSERT_EQ(RunSemra("proc semra data=hs method=ml predet; var x1-x4;\n" + std::string(kTight) + model), 0) << Log();
  const std::vector<double>& corr = Ref("predet_corr");
  EXPECT_NEAR(Fit("Chi-Square"), corr[0], 1e-8 * corr[0]);
  EXPECT_EQ(Fit("Chi-Square DF"), corr[1]);
  EXPECT_NEAR(Fit("Pr > Chi-Square"), corr[2], 1e-8 * corr[2]);
  EXPECT_TRUE(Logged(352, 145));
  EXPECT_FALSE(Logged(352, 143));
  const std::vector<double> predet = Packed("PredetElements");
  ASSERT_EQ(predet.size(), 10u);
  EXPECT_EQ(predet[0], 1);
  for (size_t m = 1; m < predet.size(); ++m) EXPECT_TRUE(std::isnan(predet[m])) << m;
  const nlohmann::json* sum = Table("SumSqDif");
  ASSERT_NE(sum, nullptr);
  EXPECT_NEAR(Num(*sum, 0, "SumSqDif"), 0, 1e-15);
  // Covariances.
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml; var x1-x4;\n" + model), 0) << Log();
  EXPECT_EQ(Fit("Chi-Square DF"), 4);
  EXPECT_FALSE(Logged(352, 145));
  EXPECT_TRUE(Logged(352, 140));
  // Message 143 ends with the sum of squared differences.
  double sum_sq = std::nan("");
  for (const auto& e : Step()["log"])
    if (e["set"] == 352 && e["number"] == 143) {
      const std::string text = e["text"].get<std::string>();
      sum_sq = std::stod(text.substr(text.rfind(' ') + 1));
    }
  EXPECT_NEAR(sum_sq, Ref("predet_cov")[0], 1e-11) << Log();
  EXPECT_EQ(Packed("PredetElements").size(), 10u);
  EXPECT_EQ(Table("SumSqDif"), nullptr);
  // NODIAG leaves the diagonal out of the fit already (and with it the
  // error variances, which the fit then cannot identify: a WARNING).
  ASSERT_EQ(RunSemra("proc semra data=hs method=ml nodiag; var x1-x4;\n" + model), 4) << Log();
  EXPECT_TRUE(Logged(352, 55));
  EXPECT_FALSE(Logged(352, 145));
  EXPECT_EQ(Fit("Chi-Square DF"), 0);
}


// PUNDOC lists the parameters the programming statements read
// (independent) and compute (dependent), the constraint functions of
// NLINCON, the statements and the derivatives of the dependent parameters
// under their own title.
TEST_F(semra_estimation_e2e, PundocListsTheStatementsSymbols) {
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml pundoc; var x1-x6;\n" + kTwoFactors +
                     "l6 = l1 * l2; r = l3 * l4;\nnlincon r >= 0.1;\nrun;"),
            0)
      << Log();
  auto symbols = [&](int k) {
    std::string out;
    if (const nlohmann::json* t = Table("SymbolList", k)) {
      out = (*t)["label"].get<std::string>() + " ";
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) out += Text(*t, i, "Symbol") + " ";
    }
    return out;
  };
  EXPECT_EQ(symbols(0), "Independent: l1 l2 l3 l4 ");
  EXPECT_EQ(symbols(1), "Dependent: l6 ");
  EXPECT_EQ(symbols(2), "NLINCON: r ");
  const nlohmann::json* d = Table("Derivatives");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)["label"], "First Derivatives of the Dependent Parameters");
  EXPECT_EQ((*d)["rows"].size(), 2u);
}

// A data set without numeric variables: the run ends with 352/97 (no
// variable to analyse) before a model is built over no variables (no note
// that the factors are more than the variables, no matrix without
// elements), code 1008.
TEST_F(semra_estimation_e2e, NoNumericVariable) {
  EXPECT_NE(Run("data c; input a $ b $; datalines;\nx y\nz w\n;\nrun;\nproc semra data=c;\n  factor n=2;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(352, 97)) << Log();
  EXPECT_FALSE(Logged(352, 400)) << Log();
  EXPECT_FALSE(Logged(352, 118)) << Log();
}

// The fit summary of one variable: its independence model is the model
// itself, so the independence chi-square is 0 exactly (ML's and GLS's
// forms left -4.9e-14 or so) and Bollen's delta2, (F0 - F) / (F0 - df / n)
// with both 0, is undefined, not 1.
TEST_F(semra_estimation_e2e, FitSummaryOfOneVariable) {
  const std::string hs = "proc semra data=hs cov method=gls; var x1;\n  lineqs x1 = e1; std e1 = th1;\nrun;";
  const std::string ability =
      AbilityData() + "proc semra data=ability cov method=ml; var general;\n  lineqs general = e1; std e1 = th1;\nrun;";
  for (bool gls : {true, false}) {
    SCOPED_TRACE(gls ? "GLS" : "ML");
    ASSERT_EQ(gls ? RunSemra(hs) : Run(ability), 0) << Log();
    EXPECT_EQ(Fit("Independence Model Chi-Square"), 0.0);
    EXPECT_TRUE(std::isnan(Fit("Bollen Non-normed Index Delta2")));
  }
}

// PUNDOC's notes of the memory available give the number of bytes the
// host reports: those left under a memory limit (MEMSIZE=), 2^53 without
// one; without PUNDOC there is no note.
TEST_F(semra_estimation_e2e, PundocNotesTheMemoryAvailable) {
  const std::string program = "proc semra data=hs cov method=ml pundoc; var x1-x6;\n" + std::string(kTwoFactors) + "run;";
  ASSERT_EQ(RunSemra(program), 0) << Log();
  EXPECT_TRUE(Logged(352, 49)) << Log();
  EXPECT_NE(Log().find("9.00719925474e+15 bytes"), std::string::npos) << Log();
  ASSERT_EQ(Run(Data() + program, "--option MEMSIZE=50000000"), 0) << Log();
  EXPECT_TRUE(Logged(352, 49)) << Log();
  EXPECT_EQ(Log().find("e+15 bytes"), std::string::npos) << Log();
  std::string plain = program;
  plain.replace(plain.find(" pundoc"), 7, "");
  ASSERT_EQ(RunSemra(plain), 0) << Log();
  EXPECT_FALSE(Logged(352, 49)) << Log();
}

}  // namespace
}  // namespace qor::test
