// The derivative methods through qor on Misra1a (NIST): every line search
// reaches the certified estimates, NEWTON's standard errors are those of the
// full Hessian of the objective (tests/reference/kurv_newton.R), and a fit
// that runs out of iterations says so and still shows its estimates, marked;
// its second derivatives given in the program (DER.p.q) are the ones it
// uses; a loss of the program's own (_LOSS_ with _WEIGHT_, or with _RESID_ and
// _WGTJPJ_) is minimised by iteratively reweighted steps to the optimum R
// finds for the same objective (tests/reference/kurv_loss.R).
#include <cmath>
#include <map>
#include <string>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

const char* kMisra =
    "data misra;\n  input y x;\n  datalines;\n"
    "10.07 77.6\n14.73 114.9\n17.94 141.1\n23.93 190.8\n29.61 239.9\n35.18 289.0\n40.02 332.8\n"
    "44.82 378.4\n50.76 434.8\n55.05 477.3\n61.01 536.8\n66.40 593.1\n75.47 689.1\n81.78 760.0\n"
    ";\nrun;\n";
constexpr double kB1 = 238.94212918, kB2 = 5.5015643181e-04;  // certified

std::string Kurv(const std::string& options) {
  return std::string(kMisra) + "proc kurv data=misra " + options +
         ";\n  parms b1=500 b2=1e-4;\n  model y = b1*(1-exp(-b2*x));\nrun;\n";
}

class krv_line_searches : public QorRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(krv_line_searches, ReachTheCertifiedEstimates) {
  ASSERT_EQ(Run(Kurv(GetParam())), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  EXPECT_NEAR(Num(*est, 0, "Estimate"), kB1, 1e-7 * kB1);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), kB2, 1e-7 * kB2);
}

INSTANTIATE_TEST_SUITE_P(Cases, krv_line_searches,
                         ::testing::Values("method=gauss converge=1e-9", "method=gauss smethod=golden converge=1e-9",
                                           "method=gauss smethod=cubic converge=1e-9",
                                           "method=gauss smethod=armgold converge=1e-9",
                                           "method=marquardt smethod=quad converge=1e-9",
                                           "method=newton smethod=golden converge=1e-9",
                                           "method=newton smethod=cubic converge=1e-9",
                                           "method=newton smethod=quad converge=1e-9",
                                           "method=gauss smethod=quad converge=1e-9"));

// GRADIENT's steps along the gradient take the Gauss-Newton model's
// minimiser along it as the whole step: from Misra1a's first start every
// step search gets past the first step (the unit step along the raw
// gradient overshoots by a factor of 1e13, beyond what 30 halvings shorten).
class krv_gradient_e2e : public QorRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(krv_gradient_e2e, StepsFromTheFirstStart) {
  ASSERT_EQ(Run(Kurv(std::string("method=gradient maxiter=3 smethod=") + GetParam())), 4) << Log();
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  ASSERT_GE((*it)["rows"].size(), 3u);
  EXPECT_LT(Num(*it, 2, "SSE"), 0.5 * Num(*it, 0, "SSE"));
}

INSTANTIATE_TEST_SUITE_P(Searches, krv_gradient_e2e, ::testing::Values("halve", "golden", "cubic", "quad", "armgold"));

class krv_methods_e2e : public QorRun {};

TEST_F(krv_methods_e2e, NewtonStandardErrorsComeFromTheFullHessian) {
  ASSERT_EQ(Run(Kurv("method=newton converge=1e-9")), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  // kurv_newton.R: sqrt(diag(s2 (J'J - sum r H)^-1)).
  EXPECT_NEAR(Num(*est, 0, "StdErr"), 2.71086472252564, 1e-6 * 2.71);
  EXPECT_NEAR(Num(*est, 1, "StdErr"), 7.27724873275224e-06, 1e-6 * 7.28e-6);
  // GAUSS gives the J'J standard errors (certified 2.7070075241).
  ASSERT_EQ(Run(Kurv("method=gauss converge=1e-10")), 0) << Log();
  est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "StdErr"), 2.7070075241, 1e-8 * 2.71);
}

TEST_F(krv_methods_e2e, AnIterationLimitIsNoConvergence) {
  // The stopped fit keeps its tables; its step ends with the warnings code.
  ASSERT_EQ(Run(Kurv("method=gauss maxiter=2")), 4) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 3);
  EXPECT_TRUE(Logged(305, 21));
  EXPECT_NE(Table("ParameterEstimates"), nullptr);
  EXPECT_EQ((*Table("EstSummary"))["label"], "Estimation Summary (Not Converged)");
  // The iteration history holds the start and the two iterations.
  const auto* it = Table("IterHistory");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ((*it)["rows"].size(), 3u);
}

TEST_F(krv_methods_e2e, MaxiterZeroStopsAtTheStartValues) {
  // No iteration: the estimates stay at the start values, the fit is
  // reported as stopped by the limit, and the standard errors are those of
  // the crossproducts there (tests/reference/kurv_maxiter0.R).
  struct Case {
    const char* method;
    double se1, se2;
  };
  const Case cases[] = {{"gauss", 61.7434159295755, 0.000142005358536812},
                        {"marquardt", 61.7434159295755, 0.000142005358536812},
                        {"gradient", 61.7434159295755, 0.000142005358536812},
                        {"newton", 9.33826203199356, 2.13545463993429e-05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(Run(std::string(kMisra) + "proc kurv data=misra maxiter=0 method=" + c.method +
                  ";\n  parms b1=250 b2=5e-4;\n  model y = b1*(1-exp(-b2*x));\nrun;\n"),
              4)
        << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << Log();
    EXPECT_EQ(Num(*status, 0, "Status"), 3);
    EXPECT_NE(Listing().find("The iteration limit was reached"), std::string::npos) << Listing();
    EXPECT_FALSE(Logged(305, 20)) << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr) << Log();
    EXPECT_EQ(Num(*est, 0, "Estimate"), 250);
    EXPECT_EQ(Num(*est, 1, "Estimate"), 5e-4);
    EXPECT_NEAR(Num(*est, 0, "StdErr"), c.se1, 1e-8 * c.se1);
    EXPECT_NEAR(Num(*est, 1, "StdErr"), c.se2, 1e-8 * c.se2);
    const auto* it = Table("IterHistory");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ((*it)["rows"].size(), 1u);
  }
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_methods_e2e, AStartWithNoUsableObservationSkipsTheGroup) {
  // log(x - 1000) is missing on every observation.
  for (const char* method : {"gauss", "dud"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Run(std::string(kMisra) + "proc kurv data=misra method=" + method +
                  ";\n  parms b1=500;\n  model y = b1*log(x - 1000);\nrun;\n"),
              255)
        << Log();
    EXPECT_TRUE(Logged(305, 19)) << Log();
    EXPECT_TRUE(Logged(305, 139)) << Log();
    EXPECT_EQ(Table("ParameterEstimates"), nullptr);
  }
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// Misra1a with its fifth observation moved by +10.
const char* kMisraOutlier =
    "data misra;\n  input y x;\n  datalines;\n"
    "10.07 77.6\n14.73 114.9\n17.94 141.1\n23.93 190.8\n39.61 239.9\n35.18 289.0\n40.02 332.8\n"
    "44.82 378.4\n50.76 434.8\n55.05 477.3\n61.01 536.8\n66.40 593.1\n75.47 689.1\n81.78 760.0\n"
    ";\nrun;\n";
const char* kCounts =
    "data counts;\n  input y x;\n  datalines;\n2 1\n3 2\n6 3\n7 4\n8 5\n9 6\n10 7\n12 8\n15 9\n;\nrun;\n";

// Huber's loss, k = 2: the residual handed over is psi(r) / 2, the
// crossproducts weighed by the iteratively reweighted weight.
const char* kHuber =
    "  parms b1=240 b2=5e-4;\n  pred = b1*(1-exp(-b2*x));\n  model y = pred;\n  r = y - pred;\n"
    "  if abs(r) <= 2 then do; _resid_ = r; _wgtjpj_ = 1; _loss_ = r*r; end;\n"
    "  else do; if r > 0 then _resid_ = 2; else _resid_ = -2; _wgtjpj_ = 2/abs(r); _loss_ = 4*abs(r) - 4; end;\n";
// Poisson likelihood: weight 1 / mu; the objective sums weight * loss.
const char* kPoisson =
    "  parms a=1 b=0.1;\n  mu = exp(a + b*x);\n  model y = mu;\n  _weight_ = 1/mu;\n"
    "  _loss_ = (mu - y*log(mu)) / _weight_;\n";

struct Loss {
  const char* what;
  const char* data;
  const char* proc;
  const char* statements;
  double p1, p2, objective;
};

class krv_loss : public QorRun, public ::testing::WithParamInterface<Loss> {};

TEST_P(krv_loss, MinimisesTheProgramsObjective) {
  const Loss& c = GetParam();
  ASSERT_EQ(Run(std::string(c.data) + c.proc + c.statements + "run;\n"), 0) << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), c.p1, 1e-7 * std::fabs(c.p1));
  EXPECT_NEAR(Num(*est, 1, "Estimate"), c.p2, 1e-6 * std::fabs(c.p2));
  const auto* summary = Table("EstSummary");
  ASSERT_NE(summary, nullptr);
  double objective = 0;
  for (const auto& row : (*summary)["rows"])
    if (row[0] == "Objective") objective = row[1].get<double>();
  EXPECT_NEAR(objective, c.objective, 1e-9 * std::fabs(c.objective));
}

// kurv_loss.R: Huber by IRLS with nls; Poisson by glm.
constexpr double kHuberB1 = 223.08385434302, kHuberB2 = 0.00059776755238402, kHuberObj = 35.8844508636887;
constexpr double kPoisA = 0.981845031703161, kPoisB = 0.194837678385278, kPoisObj = -86.1749598776171;

INSTANTIATE_TEST_SUITE_P(
    Cases, krv_loss,
    ::testing::Values(
        Loss{"huber_gauss", kMisraOutlier, "proc kurv data=misra method=gauss converge=1e-10;\n", kHuber, kHuberB1,
             kHuberB2, kHuberObj},
        Loss{"huber_marquardt", kMisraOutlier, "proc kurv data=misra method=marquardt converge=1e-10;\n", kHuber,
             kHuberB1, kHuberB2, kHuberObj},
        Loss{"poisson_gauss", kCounts, "proc kurv data=counts method=gauss converge=1e-10;\n", kPoisson, kPoisA, kPoisB,
             kPoisObj},
        // DUD's criterion is the relative change of the objective over a
        // step: on this flat likelihood a change below 1e-10 still leaves
        // the estimates 6e-5 away; below 1e-12, 2e-8.
        Loss{"poisson_dud", kCounts, "proc kurv data=counts method=dud converge=1e-12;\n", kPoisson, kPoisA, kPoisB,
             kPoisObj}),
    [](const ::testing::TestParamInfo<Loss>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

std::string MisraWith(const std::string& options, const std::string& statements) {
  return std::string(kMisra) + "proc kurv data=misra " + options + ";\n  parms b1=250 b2=5e-4;\n" + statements +
         "  model y = b1*(1-exp(-b2*x));\nrun;\n";
}

TEST_F(krv_methods_e2e, HougaardSkewnessIsTheFormulasValue) {
  ASSERT_EQ(Run(MisraWith("method=gauss hougaard converge=1e-10", "")), 0) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  // kurv_hougaard.R at the estimates.
  // The sums cancel to a small part of their terms (b2's most): the
  // covariance factor's rounding shows in the sixth digit.
  EXPECT_NEAR(Num(*est, 0, "Skewness"), 0.0763942430657348, 1e-6 * 0.0764);
  EXPECT_NEAR(Num(*est, 1, "Skewness"), 0.00305806740330081, 1e-5 * 0.00306);
  // DUD forms no second derivatives: no skewness.
  ASSERT_EQ(Run(MisraWith("method=dud hougaard", "")), 0) << Log();
  est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(est->dump().find("Skewness"), std::string::npos);
}

// Hougaard's measure on a strongly curved fit, by method
// (tests/reference/kurv_hougaard.R): the sums are accumulated with
// (J'J)^-1 whatever the method and scaled by the method's covariance
// factor, the inverse of the full Hessian under NEWTON.
struct HougaardCase {
  const char* method;
  double b1, b2;
};

class krv_hougaard_methods : public QorRun, public ::testing::WithParamInterface<HougaardCase> {};

TEST_P(krv_hougaard_methods, SkewnessIsTheFormulasValue) {
  const HougaardCase c = GetParam();
  ASSERT_EQ(Run("data curve;\n  input x y @@;\n  datalines;\n"
                "1 2.8 2 4.78 3 5.77 4 5.91 5 5.68 6 5.61 7 6.1 8 7.2 9 8.6 10 9.81 11 10.39 12 10.19 13 9.42 "
                "14 8.53 15 8.05\n;\nrun;\n"
                "proc kurv data=curve hougaard converge=1e-10 method=" + std::string(c.method) +
                ";\n  parms b1=10 b2=0.2;\n  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 9.50303900410489, 1e-7 * 9.5);
  EXPECT_NEAR(Num(*est, 0, "Skewness"), c.b1, 1e-6 * c.b1);
  EXPECT_NEAR(Num(*est, 1, "Skewness"), c.b2, 1e-6 * c.b2);
}

INSTANTIATE_TEST_SUITE_P(Methods, krv_hougaard_methods,
                         ::testing::Values(HougaardCase{"gauss", 0.720076337221049, 0.565756580196295},
                                           HougaardCase{"marquardt", 0.720076337221049, 0.565756580196295},
                                           HougaardCase{"newton", 0.63317605602929, 0.476848105421912}),
                         [](const auto& info) { return std::string(info.param.method); });

TEST_F(krv_methods_e2e, DerivativesTheProgramGivesAreTheFits) {
  // DER.b2 twice the true derivative, from the certified estimates: the
  // normal equations only scale, so the estimates stay, but b2's standard
  // error is half the certified one.
  ASSERT_EQ(Run(std::string(kMisra) +
                "proc kurv data=misra method=gauss converge=1e-10;\n  parms b1=238.94212918 b2=5.5015643181e-4;\n"
                "  der.b1 = 1 - exp(-b2*x);\n  der.b2 = 2*b1*x*exp(-b2*x);\n  model y = b1*(1-exp(-b2*x));\nrun;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  EXPECT_NEAR(Num(*est, 0, "Estimate"), kB1, 1e-7 * kB1);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), kB2, 1e-7 * kB2);
  EXPECT_NEAR(Num(*est, 0, "StdErr"), 2.7070075241, 1e-6 * 2.71);
  EXPECT_NEAR(Num(*est, 1, "StdErr"), 7.2668688436e-06 / 2, 1e-6 * 3.6e-6);
  EXPECT_FALSE(Logged(305, 3)) << Log();
  // Without DER.b2 the compiler forms it, and says so for b2 alone.
  ASSERT_EQ(Run(MisraWith("method=gauss converge=1e-10", "  der.b1 = 1 - exp(-b2*x);\n")), 0) << Log();
  EXPECT_TRUE(Logged(305, 3));
  EXPECT_NE(Log().find("respect to b2"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("respect to b1"), std::string::npos) << Log();
  est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 1, "StdErr"), 7.2668688436e-06, 1e-6 * 7.27e-6);
}

// NEWTON with the program's own second derivatives (DER.p.q or DER.q.p):
// with the true ones the fit reaches the certified estimates and the full
// Hessian's standard errors; with d2/db2^2 written as twice the true value
// the estimates stay and the standard errors follow the Hessian the program
// gives (tests/reference/kurv_newton.R). One the program names without
// assigning is the compiler's, with note 305/3.
TEST_F(krv_methods_e2e, SecondDerivativesTheProgramGivesAreNewtons) {
  const std::string firsts = "  e = exp(-b2*x);\n  der.b1 = 1 - e;\n  der.b2 = b1*x*e;\n";
  struct Case {
    const char* what;
    const char* start;
    std::string seconds;
    double se1, se2;
    bool noted;
  } cases[] = {
      {"the true ones", "b1=500 b2=1e-4", "  der.b1.b1 = 0;\n  der.b2.b1 = x*e;\n  der.b2.b2 = -b1*x*x*e;\n",
       2.71086472252564, 7.27724873275224e-06, false},
      {"d2/db2^2 doubled", "b1=238.94212918 b2=5.5015643181e-4",
       "  der.b1.b2 = x*e;\n  der.b2.b2 = -2*b1*x*x*e;\n", 2.71473851047493, 7.28767322877781e-06, false},
      {"named, not assigned", "b1=238.94212918 b2=5.5015643181e-4", "  if der.b1.b2 > 1e300 then e = e;\n",
       2.71086472252564, 7.27724873275224e-06, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(std::string(kMisra) + "proc kurv data=misra method=newton converge=1e-10;\n  parms " + c.start +
                  ";\n" + firsts + c.seconds + "  model y = b1*(1-e);\nrun;\n"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr) << Log();
    EXPECT_NEAR(Num(*est, 0, "Estimate"), kB1, 1e-8 * kB1);
    EXPECT_NEAR(Num(*est, 1, "Estimate"), kB2, 1e-8 * kB2);
    EXPECT_NEAR(Num(*est, 0, "StdErr"), c.se1, 1e-9 * c.se1);
    EXPECT_NEAR(Num(*est, 1, "StdErr"), c.se2, 1e-9 * c.se2);
    EXPECT_EQ(Logged(305, 3), c.noted) << Log();
    if (c.noted) {
      EXPECT_NE(Log().find("respect to b2 and b1"), std::string::npos) << Log();
    }
  }
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// The entries of the estimation summary, by label.
std::map<std::string, nlohmann::json> Summary(const nlohmann::json* t) {
  std::map<std::string, nlohmann::json> out;
  if (t != nullptr)
    for (const auto& row : (*t)["rows"]) out[row[0].get<std::string>()] = row[1];
  return out;
}

TEST_F(krv_methods_e2e, TheSummaryShowsTheConvergenceMeasures) {
  ASSERT_EQ(Run(Kurv("method=gauss converge=1e-9")), 0) << Log();
  auto s = Summary(Table("EstSummary"));
  ASSERT_TRUE(s.count("R")) << Table("EstSummary")->dump();
  EXPECT_LT(s["R"].get<double>(), 1e-9);
  EXPECT_TRUE(s.count("PPC") || s.count("PPC(b1)") || s.count("PPC(b2)"));
  EXPECT_TRUE(s.count("RPC") || s.count("RPC(b1)") || s.count("RPC(b2)"));
  // Halving from b1=500 takes subiterations.
  ASSERT_TRUE(s.count("Subiterations"));
  EXPECT_GT(s["Subiterations"].get<double>(), 0);
  // DUD has none of them.
  ASSERT_EQ(Run(Kurv("method=dud")), 0) << Log();
  s = Summary(Table("EstSummary"));
  EXPECT_EQ(s.count("R"), 0u);
  EXPECT_EQ(s.count("Subiterations"), 0u);
}

TEST_F(krv_methods_e2e, GenericShowsTinyConvergenceMeasuresAsZero) {
  // R and the relative objective change fall below 1e-8 at convergence;
  // with the host option GENERIC they show as 0, larger values as they are.
  ASSERT_EQ(Run(Kurv("method=gauss converge=1e-9")), 0) << Log();
  auto plain = Summary(Table("EstSummary"));
  ASSERT_EQ(Run("options generic=1;\n" + Kurv("method=gauss converge=1e-9")), 0) << Log();
  auto generic = Summary(Table("EstSummary"));
  for (const char* m : {"R", "Relative Objective Change"}) {
    SCOPED_TRACE(m);
    ASSERT_TRUE(plain.count(m) && generic.count(m));
    EXPECT_GT(std::fabs(plain[m].get<double>()), 0);
    EXPECT_LT(std::fabs(plain[m].get<double>()), 1e-8);
    EXPECT_EQ(generic[m].get<double>(), 0);
  }
  EXPECT_EQ(generic["Objective"], plain["Objective"]);
}

}  // namespace
}  // namespace qor::test
