// The optimizer as the procedures run it: SEMRA programs on the ability
// covariances of examples/semra_cfa.qor (a two-factor CFA of six tests of
// 112 children) and what the optimizer's tables say about the run, and
// RANCURV fits of NRLINS.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/ability_data.h"
#include "tests/lib/qor_run.h"

namespace {

const char* kAbility =
    "data ability(type=cov);\n"
    "  input _type_ $ _name_ $ general picture blocks maze reading vocab;\n"
    "  datalines;\n"
    "COV general 24.641 5.991 33.520 6.023 20.755 29.701\n"
    "COV picture 5.991 6.700 18.137 1.782 4.936 7.204\n"
    "COV blocks 33.520 18.137 149.831 19.424 31.430 50.753\n"
    "COV maze 6.023 1.782 19.424 12.711 4.757 9.075\n"
    "COV reading 20.755 4.936 31.430 4.757 52.604 66.762\n"
    "COV vocab 29.701 7.204 50.753 9.075 66.762 135.292\n"
    "N . 112 112 112 112 112 112\n"
    ";\nrun;\n";

const char* kModel =
    "  lineqs general = l1 fspat + l2 fverb + e1, picture = l3 fspat + e2, blocks = l4 fspat + e3,\n"
    "    maze = l5 fspat + e4, reading = l6 fverb + e5, vocab = l7 fverb + e6;\n"
    "  std fspat fverb = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6;\n"
    "  cov fspat fverb = phi;\n";

// The ability covariances times c, as the data set ability.
std::string Ability(double c) { return qor::test::AbilityCovData(c); }

class nlp_proc_e2e : public qor::test::QorRun {
 protected:
  // PROC SEMRA on the ability covariances with options and statements
  // after the model.
  int Cfa(const std::string& options, const std::string& extra = "") {
    return Run(std::string(kAbility) + "proc semra data=ability method=ml cov " + options + ";\n" + kModel + extra +
               "run;\n");
  }
  // The last table of a name (the result tables follow the start ones).
  const nlohmann::json* Last(const std::string& name) const {
    const int k = TableCount(name);
    return k > 0 ? Table(name, k - 1) : nullptr;
  }
  // The values of the rows of a factoid labelled label.
  std::vector<double> Entries(const std::string& table, const std::string& label) const {
    std::vector<double> v;
    const nlohmann::json* t = Last(table);
    if (t == nullptr) return v;
    for (const auto& row : (*t)["rows"])
      if (row[0] == label) v.push_back(row[1].is_number() ? row[1].get<double>() : std::nan(""));
    return v;
  }
  double Entry(const std::string& table, const std::string& label) const {
    const std::vector<double> v = Entries(table, label);
    return v.size() == 1 ? v[0] : std::nan("");
  }
  // A column of a data table, as numbers.
  static std::vector<double> Column(const nlohmann::json& t, const std::string& column) {
    std::vector<double> v;
    for (size_t r = 0; r < t["rows"].size(); ++r) v.push_back(Num(t, r, column));
    return v;
  }
  static std::map<std::string, double> Reference(const std::string& file, const std::string& folder = "tests/data/nlp") {
    std::map<std::string, double> ref;
    std::ifstream in(std::filesystem::path(QOR_SOURCE_DIR) / folder / file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const size_t c = line.rfind(',');  // the key may hold commas (case,quantity)
      if (c != std::string::npos) ref[line.substr(0, c)] = std::stod(line.substr(c + 1));
    }
    return ref;
  }
  // name -> column value of the result ParameterEstimates.
  std::map<std::string, double> ByName(const std::string& column) const {
    std::map<std::string, double> v;
    const nlohmann::json* t = Last("ParameterEstimates");
    if (t == nullptr) return v;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) v[Text(*t, r, "Parameter")] = Num(*t, r, column);
    return v;
  }
};

// The projected gradient with one active constraint a'x = b (a over the 14
// parameters, in the order of the estimates table): Z'g for the basis Z of
// the null space of a that orthogonalizes the unit vectors, in parameter
// order, against a and the earlier columns (a unit vector with nothing left
// is passed over). Its length is that of g less its component along a,
// whatever the basis.
std::vector<double> null_space_gradient(const std::vector<double>& a, const std::vector<double>& g) {
  const size_t n = a.size();
  std::vector<std::vector<double>> q;
  auto take_out = [&q, n](std::vector<double>& v) {
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& u : q) {
        double d = 0;
        for (size_t i = 0; i < n; ++i) d += u[i] * v[i];
        for (size_t i = 0; i < n; ++i) v[i] -= d * u[i];
      }
    double s = 0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
  };
  std::vector<double> u(a);
  const double an = take_out(u);
  for (double& e : u) e /= an;
  q.push_back(u);
  std::vector<double> pg;
  for (size_t j = 0; j < n; ++j) {
    std::vector<double> v(n, 0.0);
    v[j] = 1;
    const double s = take_out(v);
    if (!(s > 1e-8)) continue;
    for (double& e : v) e /= s;
    q.push_back(v);
    double d = 0;
    for (size_t i = 0; i < n; ++i) d += v[i] * g[i];
    pg.push_back(d);
  }
  return pg;
}

// QUANEW under the linear equality l3 = l5 and under the nonlinear
// inequality l1 l2 >= 5, both active at the optimum: the projected gradient
// is the gradient's part in the null space of the active constraint (13
// free dimensions), not the first entries of the gradient itself, and its
// largest element is the summary's. The summary shows the constraint
// violation once.
TEST_F(nlp_proc_e2e, ProjectedGradientLiesInTheNullSpaceOfTheActiveConstraint) {
  struct Case {
    const char* constraint;
    bool nonlinear;
  };
  for (const Case& c : {Case{"lincon l3 - l5 = 0;\n", false}, Case{"nlincon c1 >= 0; c1 = l1 * l2 - 5;\n", true}}) {
    SCOPED_TRACE(c.constraint);
    // Under the default criteria both reach the constrained minimum: with
    // the nonlinear constraint FCONV2 holds only where the gradient of the
    // Lagrange function is small, so the optimizer has nothing to warn of.
    ASSERT_EQ(Cfa("tech=quanew pall", c.constraint), 0) << Log();
    EXPECT_FALSE(Logged(549, 136));
    const nlohmann::json* est = Last("ParameterEstimates");
    const nlohmann::json* pg = Last("ProjGrad");
    ASSERT_TRUE(est != nullptr && pg != nullptr);
    const std::vector<double> x = Column(*est, "Estimate"), g = Column(*est, "GradObj");
    ASSERT_EQ(x.size(), 14u);
    std::vector<double> a(14, 0.0);
    auto at = [&est](const char* name) {
      for (size_t r = 0; r < (*est)["rows"].size(); ++r)
        if (Text(*est, r, "Parameter") == name) return r;
      return size_t{99};
    };
    if (c.nonlinear) {
      a[at("l1")] = x[at("l2")], a[at("l2")] = x[at("l1")];
    } else {
      a[at("l3")] = 1, a[at("l5")] = -1;
    }
    const std::vector<double> want = null_space_gradient(a, g), got = Column(*pg, "ProjGrad");
    ASSERT_EQ(got.size(), 13u);
    double gmax = 0;
    for (size_t k = 0; k < 13; ++k) {
      EXPECT_NEAR(got[k], want[k], 1e-12 + 1e-9 * std::fabs(want[k])) << k;
      gmax = std::max(gmax, std::fabs(got[k]));
    }
    // The raw gradient of the constrained parameters is far larger.
    EXPECT_LT(gmax, 1e-3);
    if (c.nonlinear) {
      EXPECT_NEAR(Entry("IterStop", "Max Abs Projected Gradient Element"), gmax, 1e-12);
      const std::vector<double> viol = Entries("IterStop", "Maximum Constraint Violation");
      ASSERT_EQ(viol.size(), 1u);
      EXPECT_GE(viol[0], 0.0);
      EXPECT_LT(viol[0], 1e-6);
    } else {
      EXPECT_LT(gmax, 1e-5);
    }
  }
}

// The start table shows the trust-region techniques' first radius under
// its name, and the summary's trust-region state is the one the history's
// last row shows: TRUREG's radius, LEVMAR's radius, lambda and ratio of achieved
// over predicted decrease, DBLDOG's ratio, the decrease of its last step
// over the reduction its model predicted (minus the Slope column).
TEST_F(nlp_proc_e2e, IterationSummaryShowsTheRadiusAndTheRatioOfTheLastStep) {
  for (const char* tech : {"trureg", "levmar", "dbldog"}) {
    SCOPED_TRACE(tech);
    ASSERT_EQ(Cfa(std::string("tech=") + tech), 0) << Log();
    const nlohmann::json* hist = Last("IterHist");
    ASSERT_NE(hist, nullptr);
    const size_t last = (*hist)["rows"].size() - 1;
    // The start shows the first radius; no step has been judged yet.
    EXPECT_GT(Entry("IterStart", "Radius"), 0.0);
    EXPECT_TRUE(Entries("IterStart", "Actual Over Predicted Change").empty());
    const double ratio = Entry("IterStop", "Actual Over Predicted Change");
    EXPECT_GT(ratio, 0.25);
    EXPECT_LT(ratio, 4.0);
    if (std::string(tech) == "dbldog") {
      EXPECT_NEAR(ratio, Num(*hist, last, "DifCrit") / -Num(*hist, last, "Slope"), 1e-9 * ratio);
      continue;
    }
    const double radius = Entry("IterStop", "Radius");
    EXPECT_GT(radius, 0.0);
    EXPECT_NE(radius, ratio);
    EXPECT_EQ(Entry("IterStop", "Lambda"), Num(*hist, last, "Lambda"));
    if (std::string(tech) == "trureg")
      EXPECT_EQ(radius, Num(*hist, last, "Radius"));
    else
      EXPECT_EQ(ratio, Num(*hist, last, "Rho"));
  }
}

// DBLDOG on the three-factor model of the ability scores of 301 children
// (tests/data/semra/hs.csv): no restart, and every row's Slope is the
// slope of a step taken (once a placeholder of the largest double stood
// there before a restart the technique's own definition does not have).
TEST_F(nlp_proc_e2e, DoglegHistoryShowsOnlySlopesOfItsSteps) {
  const std::string dir = QOR_SOURCE_DIR "/tests/data/semra/";
  ASSERT_EQ(Run("data hs; infile \"" + dir + "hs.csv\" dsd firstobs=2;\n"
                "  input id sex school grade x1-x9; run;\n"
                "proc semra data=hs cov method=ml tech=dbldog; var x1-x9;\n"
                "  lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f2 + e4,\n"
                "    x5 = l5 f2 + e5, x6 = l6 f2 + e6, x7 = l7 f3 + e7, x8 = l8 f3 + e8, x9 = l9 f3 + e9;\n"
                "  std f1-f3 = 1 1 1, e1-e9 = th1-th9;\n  cov f1-f3 = p21 p31 p32;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* hist = Last("IterHist");
  ASSERT_NE(hist, nullptr);
  ASSERT_GT((*hist)["rows"].size(), 10u);
  for (size_t r = 0; r < (*hist)["rows"].size(); ++r) {
    EXPECT_EQ(Num(*hist, r, "Rest"), 0) << r;
    const double slope = Num(*hist, r, "Slope");
    EXPECT_LT(slope, 0.0) << r;
    EXPECT_GT(slope, -1.0) << r;
  }
}

// phi >= 0.9 with phi's start below its bound and th3 <= 30: the feasible
// start moves phi inside by its unit (0.58), to a correlation near 1.5,
// where the model's covariance matrix is not positive definite; the start
// moves back toward the bound (note 549/11) and the fit reaches the
// bounded optimum of tests/reference/nlp_bounded_cfa.R, both bounds
// active. The other error variances are bounded a little above their
// optimum (inactive there): the retries of a singular evaluation raise
// the error variances by their own size, which would make the covariance
// matrix positive definite at the moved start.
TEST_F(nlp_proc_e2e, StartMovedIntoTheBoundsWhereTheFitIsUndefinedMovesBack) {
  const auto ref = Reference("bounded_cfa.csv");
  ASSERT_EQ(Cfa("", "  bounds th3 <= 30, phi >= 0.9, th1 <= 12, th2 <= 4.5, th4 <= 10.5, th5 <= 15, th6 <= 45;\n"), 0)
      << Log();
  EXPECT_TRUE(Logged(549, 11)) << Log();
  EXPECT_NEAR(Entry("Fit", "Chi-Square"), ref.at("chisq"), 1e-7 * ref.at("chisq"));
  const auto x = ByName("Estimate");
  EXPECT_NEAR(x.at("phi"), ref.at("phi"), 1e-12);
  EXPECT_NEAR(x.at("th3"), ref.at("th3"), 1e-12);
}

// MAXFUNC's default is the technique's (LEVMAR is the default for these 14
// parameters); MAXITER's too.
TEST_F(nlp_proc_e2e, StartTableShowsTheTechniquesLimits) {
  struct Case {
    const char* options;
    double maxiter, maxfunc;
  };
  for (const Case& c : {Case{"", 50, 125}, Case{"tech=newrap", 50, 125}, Case{"tech=trureg", 50, 125},
                        Case{"tech=quanew", 200, 500}, Case{"tech=dbldog", 200, 500}, Case{"tech=congra", 400, 1000}}) {
    SCOPED_TRACE(c.options);
    Cfa(std::string(c.options) + " pall");
    EXPECT_EQ(Entry("InputOpts", "Maximum Iterations"), c.maxiter);
    EXPECT_EQ(Entry("InputOpts", "Maximum Function Calls"), c.maxfunc);
  }
}

// GRADCHECK=DETAIL on the least-squares form of the ML fit: the gradient
// test of every parameter (near 0: the gradient agrees with the fit
// function) and the asymmetry of the gradient's differences (near 0: the
// Hessian of an analytic gradient is symmetric) in all four tables.
TEST_F(nlp_proc_e2e, DetailedGradientCheckPrintsItsTables) {
  ASSERT_EQ(Cfa("", "  nloptions gradcheck=detail;\n"), 0) << Log();
  const nlohmann::json* test = Table("GradTest");
  ASSERT_NE(test, nullptr);
  ASSERT_EQ((*test)["rows"].size(), 14u);
  for (double v : Column(*test, "Test")) EXPECT_LT(std::fabs(v), 1e-3);
  EXPECT_NE(Table("ResDistr"), nullptr);
  EXPECT_NE(Table("SymDif"), nullptr);
  const nlohmann::json* top = Table("SymDifRO");
  ASSERT_NE(top, nullptr);
  for (size_t c = 1; c < (*top)["rows"][0].size(); ++c) EXPECT_LT(std::fabs((*top)["rows"][0][c].get<double>()), 1e-4);
}

// Fletcher-Reeves restarts by the RESTART count (80 iterations for 14
// parameters) and when the direction is no descent: a handful of restarts
// in 400 iterations, not one in three.
TEST_F(nlp_proc_e2e, FletcherReevesRestartsByItsOwnRules) {
  Cfa("tech=congra update=fr");
  const nlohmann::json* hist = Last("IterHist");
  ASSERT_NE(hist, nullptr);
  const size_t last = (*hist)["rows"].size() - 1;
  EXPECT_LE(Num(*hist, last, "Rest"), 6) << Num(*hist, last, "Iter");
}

// NRLINS on RANCURV fits where the other Newton techniques converge, with
// the default criteria: the orange trees' normal random intercept (its
// Hessian's diagonal spans 1e-5 for the variances to 1e5 for the slope of
// age in days, so that the solver's relative pivot test failed at every
// step and the fit crawled to MAXITER), the same with age in hundreds of
// days, their logistic growth curve and the herds' logistic random
// intercept. Each ends with status 0 and step code 0 at R's maximum
// likelihood (tests/rancurv/data/rancurv_ref.csv: lme's, and integrate()'s
// and glmer's Laplace fits), the same fit whatever the unit of age.
TEST_F(nlp_proc_e2e, NrlinsConvergesOnRandomCurveFits) {
  const auto ref = Reference("rancurv_ref.csv", "tests/rancurv/data");
  const std::string dir = QOR_SOURCE_DIR "/tests/rancurv/data/";
  const std::string orange = "data orange; infile \"" + dir + "orange.csv\" dsd firstobs=2; input tree age circ;";
  const std::string linear =
      "  mu = b1 + b2*age + u;\n  model circ ~ normal(mu, s2e);\n  random u ~ normal(0, s2u) subject=tree;\n";
  struct Fit {
    const char* name;
    std::string data, parms, program;
    const char* ref;
    std::vector<double> scale;  // of the estimates against R's
  };
  const std::vector<Fit> fits = {
      {"orange, age in days", orange + " run;\n", "b1=20 b2=0.1 s2u=300 s2e=200", linear, "orange", {1, 1, 1, 1}},
      {"orange, age in hundreds of days", orange + " age = age / 100; run;\n", "b1=20 b2=10 s2u=300 s2e=200", linear,
       "orange", {1, 100, 1, 1}},
      {"orange growth curve", orange + " run;\n", "b1=190 b2=700 b3=350 s2u=1000 s2e=60",
       "  mu = (b1 + u) / (1 + exp(-(age - b2) / b3));\n"
       "  ll = -0.5*(log(2*3.141592653589793*s2e) + (circ - mu)**2/s2e);\n"
       "  model circ ~ general(ll);\n  random u ~ normal(0, s2u) subject=tree;\n",
       "growth_int", {1, 1, 1, 1, 1}},
      {"herds", "data cbpp; infile \"" + dir + "cbpp.csv\" dsd firstobs=2; input herd incidence size period; run;\n",
       "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
       "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n  p = 1/(1+exp(-eta));\n"
       "  model incidence ~ binomial(size, p);\n  random u ~ normal(0, s2u) subject=herd;\n",
       "cbpp_q1", {1, 1, 1, 1, 1}},
  };
  std::vector<size_t> iterations;
  for (const Fit& f : fits) {
    SCOPED_TRACE(f.name);
    // The data set is the one the data step names.
    const std::string name = f.data.substr(5, f.data.find(';') - 5);
    ASSERT_EQ(Run(f.data + "proc rancurv data=" + name + " qpoints=1 tech=nrlins;\n  parms " + f.parms + ";\n" +
                  f.program + "run;\n"),
              0)
        << Log();
    const nlohmann::json* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 0);
    EXPECT_FALSE(Logged(549, 136));
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(std::string(f.ref) + ",m2ll"), 1e-6);
    const nlohmann::json* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    for (size_t i = 0; i < f.scale.size(); ++i) {
      const double want = ref.at(std::string(f.ref) + ",est" + std::to_string(i + 1)) * f.scale[i];
      EXPECT_NEAR(Num(*est, i, "Estimate"), want, 1e-5 * std::max(1.0, std::fabs(want))) << i;
    }
    const nlohmann::json* hist = Table("IterHistory");
    ASSERT_NE(hist, nullptr);
    iterations.push_back((*hist)["rows"].size());
  }
  EXPECT_EQ(iterations[0], iterations[1]);
}

}  // namespace

// Every technique in the units the data are measured in: the ability
// covariances as given and times 1e6 and 1e-6 (the loadings then scale by
// the square root of the factor, the error variances by the factor),
// without constraints and with a linear equality, an active linear
// inequality, bound or nonlinear constraint (their constants in the same
// units). The technique
// works in the parameters' own units, so each run takes the same
// iterations to the same status with the same messages and exit code; the
// estimates are those of the data as given, scaled, and the chi-square is
// R's (tests/reference/nlp_units.R: lavaan and nlminb taken to full
// precision). (QUANEW with a linear constraint stopped short of it with
// the large-gradient warning in the data's own units.) With the nonlinear constraint every technique runs the
// quasi-Newton method that takes it.
struct UnitsCase {
  const char* key;
  const char* statements;  // %g: the constant in the data's units
  double constant;
  int power;  // the constant's units: the loadings' (1) or their square (2)
};
void PrintTo(const UnitsCase& c, std::ostream* os) { *os << c.key; }

class nlp_units : public nlp_proc_e2e, public ::testing::WithParamInterface<UnitsCase> {};

TEST_P(nlp_units, EveryTechniqueRunsAlikeInEveryUnit) {
  const UnitsCase c = GetParam();
  std::map<std::string, std::vector<double>> ref;
  {
    std::ifstream in(std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/nlp/units_ref.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string key;
      ss >> key;
      for (double v; ss >> v;) ref[key].push_back(v);
    }
  }
  const double chisq = ref.at(std::string(c.key) + "_chisq")[0];
  const std::vector<double>& x = ref.at(std::string(c.key) + "_x");
  for (const char* tech : {"quanew", "trureg", "newrap", "nrridg", "dbldog", "congra", "levmar"}) {
    struct Run1 {
      int exit = -1;
      double iterations = 0;
      std::string status;
      std::vector<std::string> messages;
      std::vector<double> estimates;
    } first;
    for (double scale : {1.0, 1e6, 1e-6}) {
      SCOPED_TRACE(std::string(tech) + " " + std::to_string(scale));
      char statements[160];
      std::snprintf(statements, sizeof statements, c.statements, c.constant * std::pow(std::sqrt(scale), c.power));
      Run1 r;
      r.exit = Run(Ability(scale) + "proc semra data=ability method=ml cov tech=" + tech + ";\n" + kModel +
                   statements + "run;\n");
      r.iterations = Entry("IterStop", "Iterations");
      const nlohmann::json* status = Last("ConvergenceStatus");
      ASSERT_NE(status, nullptr) << Log();
      r.status = Text(*status, 0, "Reason");
      for (const auto& e : Step()["log"])
        r.messages.push_back(e["class"].get<std::string>() + " " + std::to_string(e["set"].get<int>()) + "/" +
                             std::to_string(e["number"].get<int>()));
      const nlohmann::json* est = Last("ParameterEstimates");
      ASSERT_NE(est, nullptr) << Log();
      r.estimates = Column(*est, "Estimate");
      ASSERT_EQ(r.estimates.size(), x.size());
      for (size_t k = 0; k < x.size(); ++k) r.estimates[k] /= k < 7 ? std::sqrt(scale) : k == 7 ? 1 : scale;
      EXPECT_EQ(r.exit, 0) << Log();
      EXPECT_NEAR(Entry("Fit", "Chi-Square"), chisq, 1e-7 * chisq);
      for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(r.estimates[k], x[k], 2e-4 * std::fabs(x[k])) << k;
      if (scale == 1) {
        first = r;
        continue;
      }
      EXPECT_EQ(r.exit, first.exit);
      EXPECT_EQ(r.iterations, first.iterations);
      EXPECT_EQ(r.status, first.status);
      EXPECT_EQ(r.messages, first.messages);
      // CONGRA's last iterations move along the flat directions of the
      // objective, where the data's rounding grows over its 33 or 37
      // iterations: the covariances times 1 + 4e-16 (the same units) move
      // its estimates by up to 1.2e-8 of themselves, 4e-8 with the linear
      // equality, where units 1e6 apart end up to 9e-8 apart (the same
      // iterations and status; factors that are powers of 2 give the same
      // digits). That is 3% of its own distance from the optimum there
      // (3.6e-6 of the estimates from R's under its default criteria). The
      // other techniques end within 1e-8.
      const double same = std::string(tech) == "congra" ? 1e-7 : 1e-8;
      for (size_t k = 0; k < x.size(); ++k)
        EXPECT_NEAR(r.estimates[k], first.estimates[k], same * std::fabs(first.estimates[k])) << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, nlp_units,
                         ::testing::Values(UnitsCase{"none", "", 0, 0},
                                           UnitsCase{"equal", "lincon l2 = l3;\n", 0, 0},
                                           UnitsCase{"lincon", "lincon l4 - l5 >= %.17g;\n", 9.5, 1},
                                           UnitsCase{"bound", "bounds l4 <= %.17g;\n", 10, 1},
                                           UnitsCase{"nlincon", "r = l4 * l5; nlincon r >= %.17g;\n", 20, 2}),
                         [](const auto& info) { return std::string(info.param.key); });
