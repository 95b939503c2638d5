// RANCURV through qor against independent fits in R
// (tests/reference/rancurv_glmm.R, numbers in tests/rancurv/data/
// rancurv_ref.csv): the logistic random-intercept model of the cbpp herds
// at 1, 5, 9 and 15 quadrature points (the objective written out in R,
// checked against lme4::glmer's estimates), and the Orange trees' normal
// random intercept against nlme::lme's maximum likelihood at every number
// of points. An unlisted variance becomes an implicit parameter
// (tests/reference/rancurv_implicit.R).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/rancurv/rcv_ref.h"

namespace qor::test {
namespace {

std::string src(const std::string& rel) { return rcv_src(rel); }

std::map<std::string, double> reference(const char* file = "rancurv_ref.csv") { return rcv_reference(file); }

const std::string kCbpp =
    "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  p = 1/(1+exp(-eta));\n"
    "  model incidence ~ binomial(size, p);\n"
    "  random u ~ normal(0, s2u) subject=herd;\n";

std::string cbpp_data() {
  return "data cbpp; infile \"" + src("tests/rancurv/data/cbpp.csv") +
         "\" dsd firstobs=2; input herd incidence size period; run;\n";
}

class rcv_fit_e2e : public QorRun {
 protected:
  // Runs a fit that meets its criterion: its exit is 0, or the warnings
  // code 4 when the optimizer warned that the gradient is still large at
  // the result (the simplex methods and loose criteria stop there).
  void RunMet(const std::string& program) {
    const int rc = Run(program);
    ASSERT_EQ(rc, Logged(549, 136) ? 4 : 0) << Log();
  }
  // The first n rows of ParameterEstimates against the reference's
  // <key>est<i> and <key>se<i> (i from 1).
  void ExpectEstimates(const std::map<std::string, double>& ref, const std::string& key, size_t n, double tol) {
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at(key + "est" + std::to_string(i + 1)), tol) << key << i;
      EXPECT_NEAR(Num(*est, i, "StandardError"), ref.at(key + "se" + std::to_string(i + 1)), tol) << key << i;
    }
  }
};

struct Case {
  int points;
  const char* ref;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.ref; }

class rcv_cbpp : public rcv_fit_e2e, public ::testing::WithParamInterface<Case> {};

// Estimates, standard errors and -2 log likelihood at a given number of
// points agree with the R objective's optimum.
TEST_P(rcv_cbpp, AgreesWithTheRObjective) {
  const Case c = GetParam();
  const auto ref = reference();
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=" + std::to_string(c.points) + ";\n" + kCbpp + "run;\n"), 0)
      << Log();
  const auto* fit = Table("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const std::string k = std::string(c.ref) + ",";
  EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at(k + "m2ll"), 1e-6);
  ExpectEstimates(ref, k, 5, 1e-6);
  const auto* dim = Table("Dimensions");
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(Num(*dim, 3, "Value"), 15);  // subjects
  EXPECT_EQ(Num(*dim, 6, "Value"), c.points);
  const auto* cs = Table("ConvergenceStatus");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(Num(*cs, 0, "Status"), 0);
}

INSTANTIATE_TEST_SUITE_P(Points, rcv_cbpp,
                         ::testing::Values(Case{1, "cbpp_q1"}, Case{5, "cbpp_q5"}, Case{9, "cbpp_q9"},
                                           Case{15, "cbpp_q15"}),
                         [](const auto& info) { return "Q" + std::to_string(info.param.points); });

// The default fit (QUANEW from the Hessian's diagonal found for the
// units) of a logistic random intercept over 2000 records reaches glmer's
// optimum at 5 points with tight tolerances
// (tests/reference/rancurv_logit_start.R) and ends without the warning of
// a large gradient: started from a hundredth of that diagonal, it met
// GCONV with b0 1.2e-4 short and warned.
TEST_F(rcv_fit_e2e, DefaultFitOfALogisticInterceptReachesTheOptimum) {
  const auto ref = reference("rancurv_logit_start_ref.csv");
  ASSERT_EQ(Run("data d; infile \"" + rcv_src("tests/rancurv/data/logit_start.csv") +
                "\" dsd firstobs=2; input subj x y; run;\n"
                "proc rancurv data=d qpoints=5;\n  parms b0=0 b1=0 s2u=1;\n"
                "  p = 1/(1+exp(-(b0 + b1*x + u)));\n  model y ~ binary(p);\n"
                "  random u ~ normal(0, s2u) subject=subj;\nrun;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(549, 136));
  const auto* cs = Table("ConvergenceStatus");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(Num(*cs, 0, "Status"), 0);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("logit_start,m2ll"), 2e-7);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  const char* names[] = {"b0", "b1", "s2u"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at(std::string("logit_start,") + names[i]), 5e-6) << names[i];
}

// The epilepsy counts with a Poisson random intercept at 5, 9 and 15
// points (tests/reference/rancurv_isamp.R: the objective written out with
// the Poisson constants, its optimum checked against glmer at the same
// nAGQ): the start objective, -2 log likelihood, estimates and standard
// errors.
class rcv_epil1 : public rcv_fit_e2e, public ::testing::WithParamInterface<int> {};

TEST_P(rcv_epil1, AgreesWithTheRObjective) {
  const int q = GetParam();
  const auto ref = reference("rancurv_isamp_ref.csv");
  ASSERT_EQ(Run(rcv_epil_data() +
                "proc rancurv data=epil gconv=0 absgconv=1e-9 qpoints=" + std::to_string(q) + ";\n"
                "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s2u=0.25;\n"
                "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u);\n"
                "  model y ~ poisson(mu);\n"
                "  random u ~ normal(0, s2u) subject=subject;\n"
                "run;\n"),
            0)
      << Log();
  const std::string k = "epil1_q" + std::to_string(q) + ",";
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at(k + "nll_start"), 1e-8);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(k + "m2ll"), 1e-6);
  ExpectEstimates(ref, k, 5, 1e-6);
  EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "Status"), 0);
}

INSTANTIATE_TEST_SUITE_P(Points, rcv_epil1, ::testing::Values(5, 9, 15),
                         [](const auto& info) { return "Q" + std::to_string(info.param); });

// The objective at the start values (the Parameters table) is the R
// objective's value there, at 1 and 5 points.
TEST_F(rcv_fit_e2e, TheStartObjectiveIsTheROne) {
  const auto ref = reference();
  for (int q : {1, 5}) {
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=" + std::to_string(q) + " tech=none;\n" + kCbpp + "run;\n"), 0)
        << Log();
    const auto* p = Table("Parameters");
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(Num(*p, 0, "NegLogLike"), ref.at("cbpp_start,nll_q" + std::to_string(q)), 1e-9) << q;
  }
}

// Without QPOINTS= the number of points is chosen at the first grid point:
// 1, 3, 5, ... until the objective changes by less than QTOL= relative, the
// smaller of the last pair kept (R's sequence of the same objective).
TEST_F(rcv_fit_e2e, TheAdaptiveChoiceStopsWhereTheObjectiveSettles) {
  const auto ref = reference();
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp tech=none;\n" + kCbpp + "run;\n"), 0) << Log();
  const auto* dim = Table("Dimensions");
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(Num(*dim, 6, "Value"), ref.at("cbpp_start,qpoints"));
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("cbpp_start,nll_chosen"), 1e-9);
  // QMAX= below the points needed stops the group with its message.
  EXPECT_NE(Run(cbpp_data() + "proc rancurv data=cbpp qmax=3;\n" + kCbpp + "run;\n"), 0);
  EXPECT_TRUE(Logged(503, 270)) << Log();
}

// Every technique of the optimizer reaches the Laplace optimum, from the
// PARMS values and from a variance of 2 (the simplex methods, without
// derivatives, to their FCONV2 criterion); TECH=NONE keeps the start and
// has no iteration history or convergence status.
TEST_F(rcv_fit_e2e, EveryTechniqueReachesTheOptimum) {
  const auto ref = reference();
  // From s2u = 2 the Newton steps cross into negative variances, where the
  // objective cannot be evaluated: the line searches shorten them.
  std::string from2 = kCbpp;
  from2.replace(from2.find("s2u=0.5"), 7, "s2u=2");
  for (const std::string& model : {kCbpp, from2})
    for (const char* t : {"trureg", "newrap", "nrridg", "nrlins", "dbldog", "quanew", "duquan", "congra", "nmsimp", "nmsim2"}) {
      SCOPED_TRACE(model.substr(0, model.find(';')));
      const bool simplex = std::string(t).rfind("nmsim", 0) == 0;
      ASSERT_NO_FATAL_FAILURE(RunMet(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=" + t + ";\n" + model + "run;\n"));
      const auto* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr) << t;
      EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("cbpp_q1,m2ll"), simplex ? 1e-4 : 1e-6) << t;
      EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "Status"), 0) << t;
    }
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=none;\n" + kCbpp + "run;\n"), 0) << Log();
  EXPECT_EQ(Table("IterHistory"), nullptr);
  EXPECT_EQ(Table("ConvergenceStatus"), nullptr);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), 2 * ref.at("cbpp_start,nll_q1"), 1e-8);
}

// A badly scaled random intercept (responses near 2e8, curvatures of the
// variances near 1e-27; tests/reference/rancurv_scaled.R): the Newton
// techniques either reach nlme's maximum likelihood (-2 log
// likelihood 1120.36811798) or say that they stopped short of it; none
// claims convergence on a step whose Hessian was ridged or modified, or
// whose model predicted less reduction than the step achieved. ABSGCONV is
// off there. The default technique with the default ABSGCONV (each gradient
// element judged in its parameter's unit, though the plain gradient is
// below 1e-5 at the start) reaches the optimum.
TEST_F(rcv_fit_e2e, BadlyScaledFitNeverClaimsConvergenceAwayFromTheOptimum) {
  const std::string data = "data d; infile \"" + src("tests/rancurv/data/scaled.csv") +
                           "\" dsd firstobs=2; input s x y; run;\n";
  ASSERT_EQ(Run(data + "proc rancurv data=d qpoints=1;\n  parms b0=1e8 b1=1e7 s2u=1e14 s2e=1e14;\n"
                       "  model y ~ normal(b0+b1*x+u, s2e);\n  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), 1120.36811798, 1e-4);
  // (DBLDOG gets within 1.5 of the optimum's negative log likelihood and
  // then stops on FCONV, its last steps changing the objective by about
  // its rounding.)
  for (const char* t : {"nrridg", "newrap"}) {
    const int rc = Run(data + "proc rancurv data=d qpoints=1 absgconv=0 tech=" + t +
                       ";\n  parms b0=1e8 b1=1e7 s2u=1e14 s2e=1e14;\n  model y ~ normal(b0+b1*x+u, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=s;\nrun;\n");
    const auto* cs = Table("ConvergenceStatus");
    ASSERT_NE(cs, nullptr) << t;
    // A fit that stopped short ends its step with the warnings code.
    EXPECT_EQ(rc, Num(*cs, 0, "Status") == 0 ? 0 : 4) << Log();
    if (Num(*cs, 0, "Status") == 0) {
      const auto* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr) << t;
      EXPECT_NEAR(Num(*fit, 0, "Value"), 1120.36811798, 1e-4) << t;
    } else {
      EXPECT_TRUE(Logged(503, 114)) << t;
    }
  }
}

// A model linear in a normal random effect: every number of points gives
// lme's maximum likelihood.
TEST_F(rcv_fit_e2e, ANormalRandomInterceptIsLmeAtEveryNumberOfPoints) {
  const auto ref = reference();
  const std::string data = "data orange; infile \"" + src("tests/rancurv/data/orange.csv") +
                           "\" dsd firstobs=2; input tree age circ; run;\n";
  for (int q : {1, 3, 7}) {
    ASSERT_EQ(Run(data + "proc rancurv data=orange gconv=0 absgconv=1e-9 qpoints=" + std::to_string(q) + ";\n"
                  "  parms b1=20 b2=0.1 s2u=300 s2e=200;\n"
                  "  mu = b1 + b2*age + u;\n"
                  "  model circ ~ normal(mu, s2e);\n"
                  "  random u ~ normal(0, s2u) subject=tree;\n"
                  "run;\n"),
              0)
        << Log();
    const auto* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("orange,m2ll"), 1e-6) << q;
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at("orange,est" + std::to_string(i + 1)),
                  1e-6 * std::max(1.0, std::fabs(ref.at("orange,est" + std::to_string(i + 1)))))
          << q << " " << i;
  }
}

// A name the program reads that PARMS leaves out becomes a parameter
// after the listed ones, starting at 1; names read from the data (age,
// tree) or assigned (mu, k, v) do not. The fit is lme's and lmer's ML
// (tests/reference/rancurv_implicit.R), the start objective R's marginal
// likelihood at s2e = 1, whether the variance is named in the MODEL
// statement or only in the program.
TEST_F(rcv_fit_e2e, AnUnlistedVarianceIsAParameterStartingAtOne) {
  const auto ref = reference("rancurv_implicit_ref.csv");
  const std::string data = "data orange; infile \"" + src("tests/rancurv/data/orange.csv") +
                           "\" dsd firstobs=2; input tree age circ; run;\n";
  for (const char* program : {"  k = 2;\n  mu = b1 + b2*age + u + 0*k*tree;\n  model circ ~ normal(mu, s2e);\n",
                              "  mu = b1 + b2*age + u;\n  v = s2e;\n  model circ ~ normal(mu, v);\n"}) {
    ASSERT_EQ(Run(data + "proc rancurv data=orange gconv=0 absgconv=1e-9 qpoints=1;\n"
                  "  parms b1=20 b2=0.1 s2u=300;\n" + program +
                  "  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Log().find("uninitialized"), std::string::npos) << Log();
    const auto* start = Table("Parameters");
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start->at("columns").size(), 5u) << program;
    EXPECT_EQ(start->at("columns")[3].at("name"), "s2e");
    EXPECT_EQ(Num(*start, 0, "s2e"), 1.0);
    EXPECT_NEAR(Num(*start, 0, "NegLogLike"), ref.at("implicit,nll_start"), 1e-8);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ(est->at("rows").size(), 4u) << program;
    const char* names[] = {"b1", "b2", "s2u", "s2e"};
    for (size_t i = 0; i < 4; ++i) {
      const double want = ref.at("implicit,est" + std::to_string(i + 1));
      EXPECT_EQ(Text(*est, i, "Parameter"), names[i]);
      EXPECT_NEAR(Num(*est, i, "Estimate"), want, 1e-6 * std::max(1.0, std::fabs(want))) << program << i;
    }
    const auto* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("implicit,m2ll"), 1e-6);
  }
}

// A variable given a value by a RETAIN statement or on an ARRAY statement
// is data, a constant of the program, not a parameter: the Orange trees'
// straight line written with such constants (an origin of the ages, a
// factor of 1) is the fit of four parameters, R's (the "line" model of
// tests/reference/rancurv_covtypes.R), with b1 moved by b2 times the
// origin.
TEST_F(rcv_fit_e2e, AVariableWithAnInitialValueIsNoParameter) {
  const auto ref = reference("rancurv_covtypes_ref.csv");
  const struct {
    const char* name;
    const char* program;
    double origin;
  } cases[] = {
      {"retain", "  retain base 500;\n  mu = b1 + b2*(age - base) + u;\n", 500},
      {"retain factor", "  retain k 1;\n  mu = k*(b1 + b2*age) + u;\n", 0},
      {"array", "  array c[2] (1 500);\n  mu = b1*c[1] + b2*(age - c[2]) + u;\n", 500},
      {"array names", "  array c[2] one base (1 500);\n  mu = b1*one + b2*(age - base) + u;\n", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(rcv_orange_data() + "proc rancurv data=orange qpoints=1 gconv=0 absgconv=1e-9;\n"
                  "  parms b1=17.4 b2=0.106 s2u=1000 s2e=60;\n" + c.program +
                  "  model circ ~ normal(mu, s2e);\n  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Num(*Table("Dimensions"), 5, "Value"), 4);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ(est->at("rows").size(), 4u);
    const double b2 = ref.at("line,est2");
    const double want[] = {ref.at("line,est1") + b2 * c.origin, b2, ref.at("line,est3"), ref.at("line,est4")};
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(Num(*est, i, "Estimate"), want[i], 1e-6 * std::fabs(want[i])) << i;
    const auto* fit = Table("FitStatistics");
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("line,m2ll"), 1e-7);
    EXPECT_NEAR(Num(*fit, 1, "Value"), ref.at("line,m2ll") + 8, 1e-7);
  }
}

// Importance sampling (tests/reference/rancurv_isamp.R draws the same
// deviates from the seed): the objective at the start values with 10, 100
// and 500 draws is R's; with 500 it is the quadrature value within four
// of its sampling errors; the fit with 100 draws is R's optimum of the
// same sampled objective.
TEST_F(rcv_fit_e2e, ImportanceSamplingIsTheRObjectiveOfTheSameDraws) {
  const auto ref = reference("rancurv_isamp_ref.csv");
  const std::string seed = " seed=20261214";
  for (int q : {10, 100, 500}) {
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=isamp" + seed + " qpoints=" + std::to_string(q) +
                  " tech=none;\n" + kCbpp + "run;\n"),
              0)
        << Log();
    const double f = Num(*Table("Parameters"), 0, "NegLogLike");
    EXPECT_NEAR(f, ref.at("is_start,nll_" + std::to_string(q)), 1e-9) << q;
    if (q == 500) {
      EXPECT_NEAR(f, ref.at("is_start,nll_gh31"), 4 * ref.at("is_start,se_500"));
    }
  }
  // NOAD: the same draws about the random effect's mean.
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=isamp noad" + seed + " qpoints=100 tech=none;\n" + kCbpp +
                "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("is_start,nll_noad_100"), 1e-9);
  // SEED=0 would leave the generator at 0 (every deviate infinite): the
  // clock gives the seed, which Specifications shows, and the sample is a
  // usable one.
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=isamp seed=0 qpoints=100 tech=none;\n" + kCbpp + "run;\n"), 0)
      << Log();
  const auto* spec = Table("Specifications");
  ASSERT_NE(spec, nullptr);
  EXPECT_GT(std::stod(Text(*spec, 7, "Value")), 0);
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("is_start,nll_gh31"), 2);
  // Another seed, another sample.
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=is seed=7 qpoints=100 tech=none;\n" + kCbpp + "run;\n"), 0);
  EXPECT_GT(std::fabs(Num(*Table("Parameters"), 0, "NegLogLike") - ref.at("is_start,nll_100")), 1e-6);
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=impsamp" + seed +
                " qpoints=100 gconv=0 absgconv=1e-9;\n" + kCbpp + "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("is_q100,m2ll"), 1e-6);
  ExpectEstimates(ref, "is_q100,", 5, 1e-5);
  // Without QPOINTS= the nested samples of 10, 60, 110 and 160 draws never
  // settle to QTOL=1e-4 here (their changes are the sampling error, which
  // shrinks as the root of the draws): the step notes it and uses the
  // largest sample QMAX= allows, 160 draws, and fits.
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=isamp" + seed + " tech=none;\n" + kCbpp + "run;\n"), 0)
      << Log();
  EXPECT_TRUE(Logged(503, 272)) << Log();
  EXPECT_FALSE(Logged(503, 270)) << Log();
  EXPECT_EQ(ref.at("is_start,qpoints"), -1);
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("is_start,nll_160"), 1e-9);
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=isamp" + seed + ";\n" + kCbpp + "run;\n"), 0) << Log();
  EXPECT_NE(Table("FitStatistics"), nullptr);
}

// A Poisson model with a random intercept and slope (two random effects,
// an unstructured covariance) on the epilepsy counts at one point: the R
// Laplace objective's start value, optimum and standard errors.
TEST_F(rcv_fit_e2e, APoissonRandomInterceptAndSlopeIsTheRLaplaceFit) {
  const auto ref = reference();
  ASSERT_EQ(Run(rcv_epil_data() +
                "proc rancurv data=epil qpoints=1 gconv=0 absgconv=1e-9;\n"
                "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s11=0.25 s12=0 s22=0.01;\n"
                "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n"
                "  model y ~ poisson(mu);\n"
                "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\n"
                "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("epil_start,nll"), 1e-8);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("epil_q1,m2ll"), 1e-6);
  ExpectEstimates(ref, "epil_q1,", 7, 1e-6);
}

// The Orange trees' logistic growth curve with a random asymptote, its log
// likelihood written in programming statements (general) at 1 and 5
// points, and the normal model by the first-order method: the objective at
// the start values and -2 log likelihood at the optimum are R's (per tree
// the log of integrate(); the first-order objective with numDeriv's Z), the
// estimates R's to 1e-6 relative (R's optimum is no closer than that: its
// two fits of the same likelihood differ by 1e-5 relative in s2u).
struct Growth {
  const char* name;
  const char* options;
  const char* model;
  const char* ref;
};
void PrintTo(const Growth& g, std::ostream* os) { *os << g.name; }

class rcv_growth : public rcv_fit_e2e, public ::testing::WithParamInterface<Growth> {};

TEST_P(rcv_growth, MatchesTheRObjective) {
  const Growth g = GetParam();
  const auto ref = reference();
  const std::string data = "data orange; infile \"" + src("tests/rancurv/data/orange.csv") +
                           "\" dsd firstobs=2; input tree age circ; run;\n";
  ASSERT_EQ(Run(data + "proc rancurv data=orange gconv=0 absgconv=1e-9 " + g.options + ";\n"
                "  parms b1=190 b2=700 b3=350 s2u=1000 s2e=60;\n"
                "  mu = (b1 + u) / (1 + exp(-(age - b2) / b3));\n"
                "  ll = -0.5*(log(2*3.141592653589793*s2e) + (circ - mu)**2/s2e);\n" +
                g.model + "  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
            0)
      << Log();
  const auto* p = Table("Parameters");
  ASSERT_NE(p, nullptr);
  EXPECT_NEAR(Num(*p, 0, "NegLogLike"), ref.at(std::string("growth_start,") + (std::string(g.ref) == "growth_firo" ? "nll_firo" : "nll_int")), 1e-6);
  const auto* fit = Table("FitStatistics");
  ASSERT_NE(fit, nullptr);
  EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at(std::string(g.ref) + ",m2ll"), 1e-6);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t i = 0; i < 5; ++i) {
    const double want = ref.at("growth_int,est" + std::to_string(i + 1));
    EXPECT_NEAR(Num(*est, i, "Estimate"), want, 1e-6 * std::fabs(want)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, rcv_growth,
    ::testing::Values(Growth{"Laplace", "qpoints=1", "  model circ ~ general(ll);\n", "growth_int"},
                      Growth{"FivePoints", "qpoints=5", "  model circ ~ general(ll);\n", "growth_int"},
                      Growth{"OneEffect", "method=hardy fd=central qtol=1e-10", "  model circ ~ general(ll);\n", "growth_int"},
                      Growth{"FirstOrder", "method=firo fd=central", "  model circ ~ normal(mu, s2e);\n", "growth_firo"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every technique in other units (the growth curve above at five points
// with the default criteria): the asymptote's parameter written times
// 1e-6 in the program (b1*1e-6, its start 1.9e8), and the circumferences
// in micrometres with the starts in their units (then -2 log likelihood
// grows by 70 ln 1000, the 35 records' densities each divided by 1000).
// The technique works in the parameters' own units, so each fit takes the
// same iterations to the same status with the same messages and exit code
// as the model as written, and the estimates are its own, scaled: the
// Newton techniques stopped short or never ended when a parameter's unit
// was 1e6 times another's. The trust region takes as many calls as it may
// (MAXFUNC=60) in micrometres too.
class rcv_units : public rcv_fit_e2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(rcv_units, EveryTechniqueFitsTheGrowthCurveInOtherUnits) {
  const std::string tech = GetParam();
  const auto ref = reference();
  struct Unit {
    const char* data;   // statements after INPUT
    const char* b1;     // b1 in the program
    double b1_unit, circ_unit;
  } const units[] = {{"", "b1", 1, 1}, {"", "b1*1e-6", 1e-6, 1}, {"  circ = circ * 1000;\n", "b1", 1, 1000}};
  for (const char* options : {"", " maxfunc=60"}) {
    if (*options != '\0' && tech != "trureg") continue;
    int exit = -1;
    double iterations = -1;
    std::string status;
    std::vector<std::string> messages;
    std::vector<double> estimates;
    for (const Unit& u : units) {
      SCOPED_TRACE(std::string(u.b1) + " " + std::to_string(u.circ_unit) + options);
      char parms[160];
      const double c = u.circ_unit;
      std::snprintf(parms, sizeof parms, "  parms b1=%.17g b2=700 b3=350 s2u=%.17g s2e=%.17g;\n", 190 * c / u.b1_unit,
                    1000 * c * c, 60 * c * c);
      const int rc = Run("data orange; infile \"" + src("tests/rancurv/data/orange.csv") +
                         "\" dsd firstobs=2; input tree age circ;\n" + u.data + "run;\n" +
                         "proc rancurv data=orange qpoints=5 tech=" + tech + options + ";\n" + parms +
                         "  mu = (" + u.b1 + " + u) / (1 + exp(-(age - b2) / b3));\n"
                         "  model circ ~ normal(mu, s2e);\n  random u ~ normal(0, s2u) subject=tree;\nrun;\n");
      const auto* hist = Table("IterHistory");
      const auto* conv = Table("ConvergenceStatus");
      const auto* fit = Table("FitStatistics");
      const auto* est = Table("ParameterEstimates");
      ASSERT_TRUE(hist != nullptr && conv != nullptr && fit != nullptr && est != nullptr) << Log();
      // The iterations and the function calls.
      const auto& last = (*hist)["rows"].back();
      const double steps = last[0].get<double>() + 1e4 * last[2].get<double>();
      // -2 log likelihood: R's optimum (the simplex stops within its FCONV2).
      const bool simplex = tech == "nmsimp" || tech == "nmsim2";
      EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("growth_int,m2ll") + 70 * std::log(c), simplex ? 2e-5 : 1e-6);
      std::vector<double> x;
      const double scale[] = {c / u.b1_unit, 1, 1, c * c, c * c};
      for (size_t i = 0; i < 5; ++i) x.push_back(Num(*est, i, "Estimate") / scale[i]);
      std::vector<std::string> logged;
      for (const auto& e : Step()["log"])
        logged.push_back(e["class"].get<std::string>() + " " + std::to_string(e["set"].get<int>()) + "/" +
                         std::to_string(e["number"].get<int>()));
      if (exit < 0) {
        exit = rc, iterations = steps, status = Text(*conv, 0, "Reason");
        messages = logged, estimates = x;
        for (size_t i = 0; i < 5; ++i) {
          const double want = ref.at("growth_int,est" + std::to_string(i + 1));
          EXPECT_NEAR(x[i], want, (simplex ? 1e-3 : 1e-4) * std::fabs(want)) << i;
        }
        continue;
      }
      EXPECT_EQ(rc, exit) << Log();
      EXPECT_EQ(steps, iterations);
      EXPECT_EQ(Text(*conv, 0, "Reason"), status);
      EXPECT_EQ(logged, messages);
      for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(x[i], estimates[i], 1e-8 * std::fabs(estimates[i])) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Techniques, rcv_units,
                         ::testing::Values("trureg", "newrap", "nrridg", "nrlins", "quanew", "duquan", "dbldog",
                                           "congra", "nmsimp", "nmsim2"),
                         [](const auto& info) { return std::string(info.param); });

// A decay a exp(-b t) started at b = 600, where every prediction is below
// 1e-130 of the data: the objective hardly depends on a and b there, and
// conjugate gradients with the line searches of LINESEARCH=4 and 5 meet
// GCONV moving only the variance (to the mean square of y, -2 log
// likelihood n (log(2 pi s2) + 1) in closed form). The Hessian there is
// not positive definite (a and b enter it through the residuals only):
// the point is no minimum, and the step says so with a WARNING (it ended
// with 0).
TEST_F(rcv_fit_e2e, AStopWhereTheHessianIsNotPositiveDefiniteIsWarned) {
  const double t[] = {0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 10, 12, 14};
  const double y[] = {1.7262, 1.5441, 1.2287, 1.1472, 0.8002, 0.5893, 0.5412, 0.3385, 0.1793, 0.1360, 0.1110, 0.0284};
  std::string data = "data d; input t y @@; datalines;\n";
  double ss = 0;
  for (int i = 0; i < 12; ++i) {
    data += std::to_string(t[i]) + " " + std::to_string(y[i]) + "\n";
    ss += y[i] * y[i];
  }
  data += ";\nrun;\n";
  const double s2 = ss / 12;
  for (const char* ls : {"4", "5"}) {
    SCOPED_TRACE(ls);
    EXPECT_EQ(Run(data + "proc rancurv data=d tech=congra linesearch=" + ls +
                  ";\n  parms a=1 b=600 s2=0.1;\n  mu = a*exp(-b*t);\n  model y ~ normal(mu, s2);\nrun;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(549, 145)) << Log();
    EXPECT_EQ(Text(*Table("ConvergenceStatus"), 0, "Reason"), "Convergence criterion (GCONV) satisfied.");
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), 12 * (std::log(2 * M_PI * s2) + 1), 1e-7);
  }
}

// A model without parameters (a random intercept of known variance about
// a known mean) runs as technique NONE without iterations: -2 log
// likelihood is that of the subjects' normal pairs, y ~ N(1, 0.5 I + 0.4
// J) (the 2 x 2 determinant 0.65), and the random effects' estimates and
// prediction errors are the conditional means and variances, u = 0.4
// (y1 + y2 - 2) / 1.3 and 1 / (2 / 0.5 + 1 / 0.4). ESTIMATE, PREDICT and
// RANDOM OUT= are written.
TEST_F(rcv_fit_e2e, AModelWithoutParametersIsEvaluated) {
  const double y[3][2] = {{1.2, 0.8}, {2.1, 1.7}, {0.3, 0.9}};
  std::string data = "data d; input g y @@; datalines;\n";
  double m2ll = 0;
  for (int g = 0; g < 3; ++g) {
    const double r1 = y[g][0] - 1, r2 = y[g][1] - 1;
    m2ll += 2 * std::log(2 * M_PI) + std::log(0.65) + (0.9 * r1 * r1 - 0.8 * r1 * r2 + 0.9 * r2 * r2) / 0.65;
    for (int k = 0; k < 2; ++k) data += std::to_string(g + 1) + " " + std::to_string(y[g][k]) + " ";
  }
  data += "\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc rancurv data=d;\n  mu = 1 + u;\n  model y ~ normal(mu, 0.5);\n"
                       "  random u ~ normal(0, 0.4) subject=g out=re;\n  estimate 'two' 2;\n  predict mu out=pp;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Text(*Table("Specifications"), 6, "Value"), "None");
  EXPECT_EQ(Table("IterHistory"), nullptr);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), m2ll, 1e-9);
  EXPECT_NE(Table("AdditionalEstimates"), nullptr);
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 4u);
  for (int g = 0; g < 3; ++g) {
    EXPECT_NEAR(std::stod(re[static_cast<size_t>(g + 1)][2]), 0.4 * (y[g][0] + y[g][1] - 2) / 1.3, 1e-8) << g;
    EXPECT_NEAR(std::stod(re[static_cast<size_t>(g + 1)][3]), std::sqrt(1 / (2 / 0.5 + 1 / 0.4)), 1e-8) << g;
  }
  EXPECT_EQ(Csv("pp.csv").size(), 7u);
}

// Fits that cannot be made each say why with their message and end as the
// failure they are (a step that fitted nothing ends with an error, a fit
// that stopped short with the warnings code): a covariance that is not
// positive definite at every grid point, a log likelihood missing on every
// record (or read before the program computes it: the group has no usable
// record), a fit stopped by MAXITER=, a start whose mean overflows (no
// derivatives there, which the optimizer's own words say), a start where
// every record's probability is out of range (a flat objective that would
// pass the gradient criteria), more Gauss-Hermite points than double
// precision can give a rule, a distribution given the wrong number of
// arguments, the first-order method with a distribution other than the
// normal or without random effects, a parameter given twice or in a second
// PARMS statement (which would fit a second, unused copy of it), a random
// effect the log likelihood does not depend on (its variance would stay
// at its start), CONTRAST and ESTIMATE expressions of a random effect or
// of the data, a RANDOM covariance that depends on a random effect, QTOL=
// below what double precision can meet, a negative REPLICATE weight, and
// more MCMC iterations than an int counts.
struct Failure {
  const char* name;
  const char* options;
  const char* parms;
  std::string program;
  int set, number;
  bool step_fails;        // a non-zero step code
  const char* table;      // a table the step still prints, or null
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class rcv_failure : public rcv_fit_e2e, public ::testing::WithParamInterface<Failure> {};

TEST_P(rcv_failure, SaysWhyAndNeverReportsSuccess) {
  const Failure f = GetParam();
  const int rc = Run(cbpp_data() + "proc rancurv data=cbpp " + f.options + ";\n  parms " + f.parms + ";\n" + f.program +
                     "run;\n");
  EXPECT_TRUE(Logged(f.set, f.number)) << Log();
  EXPECT_EQ(rc != 0, f.step_fails) << Log();
  if (f.table != nullptr) {
    EXPECT_NE(Table(f.table), nullptr);
  }
  // A fit that did not end well prints no fit statistics.
  EXPECT_EQ(Table("FitStatistics"), nullptr);
}

const char* kLogit =
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  p = 1/(1+exp(-eta));\n"
    "  model incidence ~ binomial(size, p);\n"
    "  random u ~ normal(0, s2u) subject=herd;\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, rcv_failure,
    ::testing::Values(
        Failure{"NotPositiveDefinite", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=-1 -2", kLogit, 503, 232, true, "Parameters"},
        Failure{"MissingLogLikelihood", "", "b1=-1.5 s2u=0.5",
                "  ll = log(b1 + u);\n  model incidence ~ general(ll);\n  random u ~ normal(0, s2u) subject=herd;\n",
                503, 71, true, nullptr},
        Failure{"ReadsAVariableComputedLater", "", "b1=-1 s2u=0.5",
                "  model incidence ~ binomial(size, p*1);\n  random u ~ normal(0, s2u) subject=herd;\n"
                "  p = 1/(1+exp(-(b1 + u)));\n", 503, 79, true, nullptr},
        Failure{"StoppedByMaxiter", "maxiter=1", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5", kLogit, 503, 114, true,
                "ConvergenceStatus"},
        Failure{"NoDerivativesAtTheStart", "", "b1=-1 b2=1 s2u=0.5",
                "  model incidence ~ poisson(exp(b1 + u) + sqrt(b2 - 1));\n  random u ~ normal(0, s2u) subject=herd;\n",
                549, 132, true, "ConvergenceStatus"},
        Failure{"EveryRecordImpossibleAtTheStart", "", "b1=1000 b2=-1 b3=-1 b4=-1.5 s2u=0.5", kLogit, 503, 360, true,
                "ConvergenceStatus"},
        Failure{"MorePointsThanTheRuleHas", "qpoints=701", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5", kLogit, 503, 362,
                true, nullptr},
        Failure{"ArgumentCount", "", "b1=0", "  p = b1;\n  model incidence ~ binomial(p);\n", 503, 14, true, nullptr},
        Failure{"OneEffectMethodNeedsOneEffect", "method=hardy fd=central", "b1=0 s2a=1 s2b=1 c=0",
                "  p = 1/(1+exp(-(b1 + a + b)));\n  model incidence ~ binomial(size, p);\n"
                "  random a b ~ normal([0, 0], [s2a, c, s2b]) subject=herd;\n",
                503, 23, true, nullptr},
        Failure{"FirstOrderNeedsNormal", "method=firo fd=central", "b1=0 s2u=1",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binary(p);\n"
                "  random u ~ normal(0, s2u) subject=herd;\n", 503, 19, true, nullptr},
        Failure{"FirstOrderNeedsRandomEffects", "method=firo fd=central", "b1=0", "  model incidence ~ normal(b1, 1);\n", 503,
                331, true, nullptr},
        Failure{"ARandomEffectTheModelDoesNotUse", "", "b1=-1.5 s2u=0.5 s2v=0.5",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
                "  random u v ~ normal([0, 0], [s2u, 0, s2v]) subject=herd;\n", 503, 10, true, nullptr},
        Failure{"AContrastOfARandomEffect", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
                std::string(kLogit) + "  contrast 'u' b2 - u;\n", 503, 33, true, nullptr},
        Failure{"AnEstimateOfTheData", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
                std::string(kLogit) + "  estimate 'per size' b2 * size;\n", 503, 38, true, nullptr},
        Failure{"ACovarianceOfARandomEffect", "", "b1=-1.5 s2u=0.5",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
                "  random u ~ normal(0, s2u * (1 + u*u)) subject=herd;\n", 503, 303, true, nullptr},
        Failure{"NoSubjectVariable", "", "b1=-1.5 s2u=0.5",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n  random u ~ normal(0, s2u);\n", 503,
                8, true, nullptr},
        Failure{"QtolBelowDoublePrecision", "qtol=1e-16", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5", kLogit, 503, 134,
                true, nullptr},
        Failure{"EveryStartOutsideTheBounds", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5 0.6;\n  bounds s2u <= 0.3",
                kLogit, 503, 236, true, "Parameters"},
        Failure{"EveryResponseMissing", "", "b1=-1.5 s2u=0.5",
                "  y = .;\n  p = 1/(1+exp(-(b1 + u)));\n  model y ~ binomial(size, p);\n"
                "  random u ~ normal(0, s2u) subject=herd;\n", 503, 79, true, nullptr},
        Failure{"EveryReplicateWeightZero", "qpoints=1", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
                std::string(kLogit) + "  replicate w;\n  w = 0;\n", 503, 79, true, nullptr},
        Failure{"ANegativeReplicateWeight", "qpoints=1", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
                std::string(kLogit) + "  replicate w;\n  w = 1 - 2*(herd = 2);\n", 503, 138, true, nullptr},
        Failure{"MoreChainIterationsThanAnIntCounts", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
                std::string(kLogit) + "  mcmc nsamp=2147483647 nburn=10;\n", 503, 322, true, nullptr},
        Failure{"BoundsBetweenNumbers", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n  bounds 0 < 1", kLogit, 503, 250,
                true, nullptr},
        Failure{"BoundsBetweenParameters", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n  bounds b1 <= b2", kLogit, 503,
                251, true, nullptr},
        Failure{"AParameterGivenTwice", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5 b1=0", kLogit, 503, 237, true, nullptr},
        Failure{"ASecondParmsStatement", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n  parms b1=0", kLogit, 503, 12,
                true, nullptr},
        Failure{"BoundsOfAnUnknownName", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n  bounds zz > 0", kLogit, 503, 252,
                true, nullptr},
        Failure{"DiscreteArgumentCount", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 a=1 p1=0.3",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
                "  random u ~ discrete([a, p1, 2]) subject=herd;\n",
                503, 334, true, nullptr},
        Failure{"DiscreteProbabilitiesSumToOne", "", "b1=-1.5 a=1 p1=1.2",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
                "  random u ~ discrete([a, p1]) subject=herd;\n",
                503, 131, true, "Parameters"},
        Failure{"DiscreteNegativeProbability", "", "b1=-1.5 a=1 p1=0.3 p2=-0.1",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
                "  random u ~ discrete([a, p1], [-1, p2]) subject=herd;\n",
                503, 131, true, "Parameters"},
        Failure{"DiscreteWithMcmc", "", "b1=-1.5 a=1 p1=0.3",
                "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
                "  random u ~ discrete([a, p1]) subject=herd;\n  mcmc nsamp=10;\n",
                503, 336, true, nullptr},
        Failure{"BoundsThatCross", "", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n  bounds b1 > 1, b1 < 0", kLogit, 503,
                250, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// METHOD=HARDY on the cbpp herds, a model not linear in the random
// effect: the objective at the start values (and at a narrow random effect,
// variance 0.01, that a coarse rule would get wrong) and the fit are those
// of the same likelihood in R with integrate() per herd
// (tests/reference/rancurv_hardy.R); the gradient and the standard errors
// come from differences of the objective.
TEST_F(rcv_fit_e2e, TheOneEffectMethodIsTheRIntegral) {
  const auto ref = reference("rancurv_hardy_ref.csv");
  for (const char* s2u : {"0.01", "0.5"}) {
    const std::string parms = std::string("  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=") + s2u + ";\n";
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=hardy fd=central gconv=0 absgconv=1e-9;\n" + parms + kLogit + "run;\n"),
              0)
        << Log();
    const auto* p = Table("Parameters");
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(Num(*p, 0, "NegLogLike"), ref.at(std::string(s2u) == "0.5" ? "hardy_start,nll" : "hardy_narrow,nll"),
                1e-7)
        << s2u;
    const auto* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("hardy_fit,m2ll"), 1e-7) << s2u;
    ExpectEstimates(ref, "hardy_fit,", 5, 1e-7);
  }
}

// The grid of start values b1 = -1.5 -1 by s2u = 0.2 0.5 0.8 (the first
// parameter varying fastest), each point's objective the R integral
// (METHOD=HARDY, QTOL=1e-10; tests/reference/rancurv_grid.R): without BEST= every point
// in grid order; BEST=3 the three best, best first; BEST=10 is cut to the
// six points with a note. The fit starts from the best point either way.
struct Grid {
  const char* name;
  const char* best;
  int rows;         // rows listed
  bool ranked;      // in ascending order of the objective
  bool note;        // the note that BEST= exceeds the grid
};
void PrintTo(const Grid& g, std::ostream* os) { *os << g.name; }

class rcv_grid : public rcv_fit_e2e, public ::testing::WithParamInterface<Grid> {};

TEST_P(rcv_grid, ListsThePointsAndStartsFromTheBest) {
  const Grid g = GetParam();
  const auto ref = reference("rancurv_grid_ref.csv");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=hardy fd=central qtol=1e-10 maxiter=0;\n"
                "  parms b1=-1.5 -1 b2=-1 b3=-1 b4=-1.5 s2u=0.2 0.5 0.8" + g.best + ";\n" + kLogit + "run;\n"),
            4)
      << Log();
  EXPECT_EQ(Logged(503, 231), g.note) << Log();
  const auto* p = Table("Parameters");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ((*p)["rows"].size(), static_cast<size_t>(g.rows));
  const double b1[] = {-1.5, -1}, s2u[] = {0.2, 0.5, 0.8};
  for (int i = 0; i < g.rows; ++i) {
    const int k = g.ranked ? static_cast<int>(ref.at("grid,rank" + std::to_string(i + 1))) - 1 : i;
    EXPECT_EQ(Num(*p, i, "b1"), b1[k % 2]) << i;
    EXPECT_EQ(Num(*p, i, "s2u"), s2u[k / 2]) << i;
    EXPECT_NEAR(Num(*p, i, "NegLogLike"), ref.at("grid,nll" + std::to_string(k + 1)), 1e-7) << i;
  }
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  const int k0 = static_cast<int>(ref.at("grid,rank1")) - 1;
  EXPECT_EQ(Num(*est, 0, "Estimate"), b1[k0 % 2]);
  EXPECT_EQ(Num(*est, 4, "Estimate"), s2u[k0 / 2]);
}

INSTANTIATE_TEST_SUITE_P(Best, rcv_grid,
                         ::testing::Values(Grid{"Every", "", 6, false, false}, Grid{"Three", " / best=3", 3, true, false},
                                           Grid{"MoreThanTheGrid", " / best=10", 6, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each subject's mode search starts where the last evaluation left it, so
// the points evaluated before a point must not change its objective: the
// grid taken in reverse order lists the same value at every point, to the
// rounding of the sums, for adaptive quadrature with one and two random
// effects and for the one-effect method, across variances from near zero
// to large.
TEST_F(rcv_fit_e2e, TheObjectiveAtAPointDoesNotDependOnThePointsBefore) {
  struct Model {
    const char* name;
    std::string data, program;  // program: {b} and {s} stand for the two grid lists
  };
  const std::vector<Model> models = {
      {"adaptive, five points", cbpp_data(),
       std::string("proc rancurv data=cbpp qpoints=5 tech=none;\n  parms b1={b} b2=-1 b3=-1 b4=-1.5 s2u={s};\n") + kLogit},
      {"one-effect method", cbpp_data(),
       std::string("proc rancurv data=cbpp method=hardy tech=none;\n  parms b1={b} b2=-1 b3=-1 b4=-1.5 s2u={s};\n") + kLogit},
      {"two effects, three points", rcv_epil_data(),
       "proc rancurv data=epil qpoints=3 tech=none;\n"
       "  parms b0={b} b1=-0.3 b2=0.9 b3=0 s11=0.25 s12=0 s22={s};\n"
       "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n  model y ~ poisson(mu);\n"
       "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\n"},
  };
  const std::vector<std::string> bs = {"-3", "0", "1.5"}, ss = {"0.0001", "0.5", "4"};
  auto grid = [](const std::vector<std::string>& v, bool reverse) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[reverse ? v.size() - 1 - i : i];
    return s;
  };
  for (const Model& m : models) {
    SCOPED_TRACE(m.name);
    std::map<std::pair<double, double>, double> first;
    for (const bool reverse : {false, true}) {
      std::string p = m.program;
      p.replace(p.find("{b}"), 3, grid(bs, reverse));
      p.replace(p.find("{s}"), 3, grid(ss, reverse));
      ASSERT_EQ(Run(m.data + p + "run;\n"), 0) << Log();
      const auto* t = Table("Parameters");
      ASSERT_NE(t, nullptr);
      const auto& cols = (*t)["columns"];
      const std::string bn = cols[0]["name"], sn = cols[cols.size() - 2]["name"];
      ASSERT_EQ((*t)["rows"].size(), bs.size() * ss.size());
      for (size_t i = 0; i < bs.size() * ss.size(); ++i) {
        const std::pair<double, double> at{Num(*t, i, bn), Num(*t, i, sn)};
        const double f = Num(*t, i, "NegLogLike");
        if (!reverse) first[at] = f;
        else EXPECT_NEAR(f, first.at(at), 1e-9 * std::max(1.0, std::fabs(f))) << at.first << " " << at.second;
      }
    }
  }
}

// PARMS DATA=: grid point k takes the k-th value of every parameter, in the
// wide form (a variable per parameter; a missing value makes its point
// unusable, with a warning) and the long form (Parameter and Estimate);
// the objectives are the R integrals of the grid above.
TEST_F(rcv_fit_e2e, StartValuesFromADataSet) {
  const auto ref = reference("rancurv_grid_ref.csv");
  struct Form {
    const char* data;
    std::vector<int> points;  // grid numbers (from 1) of the rows listed
    bool unusable;            // the warning for point 4
  };
  const Form forms[] = {
      {"data pd; input b1 b2 b3 b4 s2u; datalines;\n-1.5 -1 -1 -1.5 0.2\n-1 -1 -1 -1.5 0.5\n"
       "-1.5 -1 -1 -1.5 0.8\n. -1 -1 -1.5 0.5\n;\n",
       {1, 4, 5}, true},
      {"data pd; input Parameter $ Estimate; datalines;\nb1 -1.5\nb2 -1\nb3 -1\nb4 -1.5\ns2u 0.5\n"
       "b1 -1\nb2 -1\nb3 -1\nb4 -1.5\ns2u 0.8\n;\n",
       {3, 6}, false},
  };
  for (const Form& f : forms) {
    // MAXITER=0: the fit stops at the start, with the warnings code.
    ASSERT_EQ(Run(cbpp_data() + f.data + "proc rancurv data=cbpp method=hardy fd=central qtol=1e-10 maxiter=0;\n"
                  "  parms / data=pd;\n" + kLogit + "run;\n"),
              4)
        << Log();
    EXPECT_EQ(Logged(503, 236), f.unusable);
    const auto* p = Table("Parameters");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ((*p)["rows"].size(), f.points.size());
    const double b1[] = {-1.5, -1}, s2u[] = {0.2, 0.5, 0.8};
    for (size_t i = 0; i < f.points.size(); ++i) {
      const int k = f.points[i] - 1;
      EXPECT_EQ(Num(*p, i, "b1"), b1[k % 2]) << i;
      EXPECT_EQ(Num(*p, i, "s2u"), s2u[k / 2]) << i;
      EXPECT_NEAR(Num(*p, i, "NegLogLike"), ref.at("grid,nll" + std::to_string(k + 1)), 1e-7) << i;
    }
  }
}

// BOUNDS: an upper bound on the variance and a strict lower bound on a
// coefficient, both active at the optimum, against the R objective
// minimised over the other parameters (tests/reference/rancurv_deriv.R).
// A start outside the bounds is no grid point (see rcv_failure).
TEST_F(rcv_fit_e2e, BoundsHoldAtTheROptimum) {
  const auto ref = reference("rancurv_deriv_ref.csv");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=5 gconv=0 absgconv=1e-9;\n"
                "  parms b1=-1.5 b2=-0.85 b3=-1 b4=-1.5 s2u=0.2;\n  bounds s2u <= 0.3, b2 > -0.9;\n" + kLogit + "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("cbpp_bounds,m2ll"), 1e-6);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (int k : {1, 3, 4})
    EXPECT_NEAR(Num(*est, static_cast<size_t>(k - 1), "Estimate"), ref.at("cbpp_bounds,est" + std::to_string(k)), 1e-6) << k;
  EXPECT_NEAR(Num(*est, 1, "Estimate"), -0.9 + 1e-8, 1e-12);
  EXPECT_NEAR(Num(*est, 4, "Estimate"), 0.3, 1e-12);
  // LCEPS= moves a strict bound inside by its own amount.
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=5 lceps=1e-3;\n"
                "  parms b1=-1.5 b2=-0.85 b3=-1 b4=-1.5 s2u=0.2;\n  bounds s2u <= 0.3, b2 > -0.9;\n" + kLogit + "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("ParameterEstimates"), 1, "Estimate"), -0.9 + 1e-3, 1e-12);
}

// A subject whose records all lack the response is no subject: the
// Dimensions table counts the others.
TEST_F(rcv_fit_e2e, ASubjectWithNoUsableRecordIsNotCounted) {
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1;\n  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
                "  if herd = 3 then y = .; else y = incidence;\n"
                "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
                "  p = 1/(1+exp(-eta));\n  model y ~ binomial(size, p);\n  random u ~ normal(0, s2u) subject=herd;\n"
                "run;\n"),
            0)
      << Log();
  const auto* dim = Table("Dimensions");
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(Num(*dim, 0, "Value"), 52);  // used
  EXPECT_EQ(Num(*dim, 1, "Value"), 4);   // not used
  EXPECT_EQ(Num(*dim, 3, "Value"), 14);  // subjects
}

// BY groups in descending order with DESCENDING; a group whose records all
// lack the response logs 503/71 and is skipped, and the step ends with the
// warnings code and keeps the RANDOM OUT= rows of the group that fitted
// (herds 1 to 13 come first as group 2, herds 14 and 15 last as group 1).
// An empty data set gets the specifications and an error. BY takes no
// NOTSORTED.
TEST_F(rcv_fit_e2e, AGroupWithNoUsableRecordKeepsTheOthersOutput) {
  const std::string data = "data two; infile \"" + src("tests/rancurv/data/cbpp.csv") +
                           "\" dsd firstobs=2; input herd incidence size period;\n"
                           "  grp = 2; if herd > 13 then do; grp = 1; incidence = .; end;\nrun;\n";
  const std::string model =
      "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
      "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
      "  p = 1/(1+exp(-eta));\n  model incidence ~ binomial(size, p);\n"
      "  random u ~ normal(0, s2u) subject=herd out=re;\n";
  ASSERT_EQ(Run(data + "proc rancurv data=two qpoints=1;\n  by descending grp;\n" + model + "run;\n"), 4) << Log();
  EXPECT_TRUE(Logged(503, 71)) << Log();
  EXPECT_EQ(TableCount("FitStatistics"), 1);
  // The specifications are the run's, printed once.
  EXPECT_EQ(TableCount("Specifications"), 1);
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 14u);  // the header and herds 1 to 13
  EXPECT_EQ(re[1][0], "2");
  ASSERT_NE(Run("data e; input herd incidence size period; datalines;\n;\nproc rancurv data=e qpoints=1;\n" + model +
                "run;\n"),
            0);
  EXPECT_TRUE(Logged(503, 79)) << Log();
  EXPECT_EQ(TableCount("Specifications"), 1);
  // Without DESCENDING the groups are out of order and refused.
  EXPECT_NE(Run(data + "proc rancurv data=two qpoints=1;\n  by grp;\n" + model + "run;\n"), 0);
  EXPECT_NE(Run(data + "proc rancurv data=two qpoints=1;\n  by grp notsorted;\n" + model + "run;\n"), 0);
  EXPECT_TRUE(Logged(101, 22)) << Log();  // NOTSORTED is refused by name
}

// A character variable is seen on its whole length: the herds named
// cbpp-herd-1 ... cbpp-herd-15 (all with one first 8 bytes) are the 15
// SUBJECT= herds of the numeric fit, and the program tells the periods
// written cbpp-period-1 ... cbpp-period-4 apart by comparing them with
// texts; the fit is R's optimum.
TEST_F(rcv_fit_e2e, ACharacterSubjectIsComparedOnItsWholeLength) {
  const auto ref = reference();
  std::ifstream in(src("tests/rancurv/data/cbpp.csv"));
  std::string line, lines;
  std::getline(in, line);
  while (std::getline(in, line)) {
    for (char& ch : line)
      if (ch == ',') ch = ' ';
    lines += "cbpp-herd-" + line + " cbpp-period-" + line.substr(line.rfind(' ') + 1) + "\n";
  }
  ASSERT_EQ(Run("data cbpp; input herd $ 12. incidence size period kind $ 13.; datalines;\n" + lines +
                ";\nrun;\nproc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
                "  eta = b1 + b2*(kind='cbpp-period-2') + b3*(kind='cbpp-period-3') + b4*(kind='cbpp-period-4') + u;\n"
                "  p = 1/(1+exp(-eta));\n"
                "  model incidence ~ binomial(size, p);\n"
                "  random u ~ normal(0, s2u) subject=herd;\n"
                "run;\n"),
            0)
      << Log();
  EXPECT_EQ(Num(*Table("Dimensions"), 3, "Value"), 15);  // subjects
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("cbpp_q5,m2ll"), 1e-6);
  ExpectEstimates(ref, "cbpp_q5,", 5, 1e-6);
}

// A character variable where a number is needed (the response, a
// distribution's argument named alone, the REPLICATE variable; read as a
// text by the program or not) stops the step with a message, never a fit
// of numbers made from text.
TEST_F(rcv_fit_e2e, ACharacterVariableIsNoNumber) {
  const std::string data =
      "data d; input s kind $ 11. x y; datalines;\n"
      "1 level-two-a 1 2\n1 level-two-b 2 3\n2 level-two-a 1 2.5\n2 level-two-b 3 4\n3 level-two-a 2 3.1\n"
      "3 level-two-b 1 1.9\n;\nrun;\n";
  // A character response is a statement error, a character variable where
  // the model needs a number a set-up error.
  const struct {
    const char* statements;
    int message, exit;
  } cases[] = {{"  model kind ~ normal(mu, s2e);\n", 39, 3000},
               {"  if kind = 'level-two-b' then mu = mu + 1;\n  model kind ~ normal(mu, s2e);\n", 39, 3000},
               {"  model y ~ normal(mu, kind);\n", 6, 1012},
               {"  model y ~ normal(mu, s2e);\n  replicate kind;\n", 6, 1012}};
  for (const auto& c : cases) {
    EXPECT_NE(Run(data + "proc rancurv data=d qpoints=1;\n  parms b0=0 b1=0 s2u=1 s2e=1;\n  mu = b0 + b1*x + u;\n" +
                  c.statements + "  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
              0)
        << c.statements;
    EXPECT_TRUE(Logged(503, c.message)) << Log();
    EXPECT_EQ(Step()["exit"], c.exit) << c.statements;
    EXPECT_EQ(Table("FitStatistics"), nullptr) << c.statements;
  }
}

// Specifications shows the random effects' names side by side however
// many: four names of 12 characters take 51 of a column 52 wide.
TEST_F(rcv_fit_e2e, SpecificationsShowEveryRandomEffect) {
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp tech=none qpoints=1;\n  parms b1=-1.5 s1=0.5 s2=0.1 s3=0.1 s4=0.1;\n"
                "  p = 1/(1+exp(-(b1 + rand_effect1 + rand_effect2*period + rand_effect3*(period=2) + "
                "rand_effect4*(period=3))));\n  model incidence ~ binomial(size, p);\n"
                "  random rand_effect1 rand_effect2 rand_effect3 rand_effect4 ~ normal([0, 0, 0, 0], "
                "[s1, 0, s2, 0, 0, s3, 0, 0, 0, s4]) subject=herd;\nrun;\n"),
            0)
      << Log();
  const auto* spec = Table("Specifications");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(Text(*spec, 3, "Descr"), "Random Effects");
  EXPECT_EQ(Text(*spec, 3, "Value"), "rand_effect1 rand_effect2 rand_effect3 rand_effect4");
}

// Statement errors end the step with 3000 after their message: a missing
// or repeated MODEL, a repeated RANDOM or MCMC statement (the message names
// the statement), a response, a
// SUBJECT= or a REPLICATE variable that neither the data nor the program
// gives; a step without an input data set ends with 1008.
TEST_F(rcv_fit_e2e, StatementErrorsEndWithTheirCode) {
  const std::string model = "  model y ~ poisson(exp(b0 + u));\n";
  const std::string random = "  random u ~ normal(0, s2) subject=s;\n";
  const struct {
    const char* name;
    std::string statements;
    int message;
  } cases[] = {
      {"NoModel", random, 2},
      {"TwoModels", model + model + random, 12},
      {"TwoRandoms", model + random + random, 12},
      {"TwoMcmcs", model + random + "  mcmc nsamp=10;\n  mcmc nsamp=10;\n", 12},
      {"UnknownResponse", "  model z ~ poisson(exp(b0 + u));\n" + random, 5},
      {"UnknownSubject", model + "  random u ~ normal(0, s2) subject=z;\n", 9},
      {"UnknownReplicate", model + random + "  replicate z;\n", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Run("data d; input s y @@; datalines;\n1 2 1 3 2 3 2 2 3 2 3 3 4 3 4 2\n;\n"
                  "proc rancurv data=d;\n  parms b0=1 s2=0.5;\n" +
                  c.statements + "run;\n"),
              0);
    EXPECT_TRUE(Logged(503, c.message)) << Log();
    EXPECT_EQ(Step()["exit"], 3000) << Log();
  }
  // No input data set at all: 1008.
  EXPECT_NE(Run("proc rancurv;\n  parms b0=1 s2=0.5;\n" + model + random + "run;\n"), 0);
  EXPECT_TRUE(Logged(503, 1)) << Log();
  EXPECT_EQ(Step()["exit"], 1008) << Log();
}

// A parameter and a random effect named like variables of the input data
// set are the parameter and the random effect, each after its note: the
// fit is that of tests/reference/rancurv_zero_g.R whatever the variables
// hold.
TEST_F(rcv_fit_e2e, AParameterNamedLikeAVariableIsTheParameter) {
  ASSERT_EQ(Run("data d; input s y b0 u @@; datalines;\n1 2 100 5 1 3 100 5 2 3 100 5 2 2 100 5 3 2 100 5 3 3 100 5 "
                "4 3 100 5 4 2 100 5\n;\nproc rancurv data=d gconv=0 absgconv=1e-9;\n  parms b0=1 s2=0.5;\n"
                "  bounds s2 >= 0;\n  model y ~ poisson(exp(b0 + u));\n  random u ~ normal(0, s2) subject=s;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(503, 4)) << Log();
  EXPECT_TRUE(Logged(503, 18)) << Log();
  EXPECT_NEAR(Num(*Table("ParameterEstimates"), 0, "Estimate"), reference("rancurv_zero_ref.csv").at("zero,b0"), 1e-6);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), reference("rancurv_zero_ref.csv").at("zero,m2ll"), 1e-9);
}

// A BY group that cannot be fitted is skipped after a WARNING that says
// why; the other group's tables and RANDOM OUT= rows stay, and the step
// ends with the warnings code (herds 14 and 15 are group 1, the others
// group 2).
struct Skipped {
  const char* name;
  const char* data;     // more of the DATA step
  const char* options;  // PROC options
  const char* program;  // statements before RANDOM
  const char* cov;      // the random effect's variance
  const char* eta;      // added to the linear predictor
  int message;
};
void PrintTo(const Skipped& c, std::ostream* os) { *os << c.name; }

class rcv_skipped : public rcv_fit_e2e, public ::testing::WithParamInterface<Skipped> {};

TEST_P(rcv_skipped, OnlyThatGroupIsSkipped) {
  const Skipped& c = GetParam();
  ASSERT_EQ(Run("data two; infile \"" + src("tests/rancurv/data/cbpp.csv") +
                "\" dsd firstobs=2; input herd incidence size period;\n  grp = 2; if herd > 13 then grp = 1; " +
                c.data + "\nrun;\nproc rancurv data=two " + c.options +
                ";\n  by descending grp;\n  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
                "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u" + c.eta +
                ";\n  p = 1/(1+exp(-eta));\n  model incidence ~ binomial(size, p);\n" + c.program +
                "\n  random u ~ normal(0, " + c.cov + ") subject=herd out=re;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(503, c.message)) << Log();
  EXPECT_EQ(TableCount("FitStatistics"), 1) << Log();
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 14u);  // the header and herds 1 to 13
  EXPECT_EQ(re[1][0], "2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, rcv_skipped,
    ::testing::Values(Skipped{"MissingSubject", "if grp = 1 and herd = 14 then herd = .;", "qpoints=1", "", "s2u", "", 28},
                      Skipped{"ProgramStops", "", "qpoints=1", "  if grp = 1 then stop;", "s2u", "", 70},
                      Skipped{"RandomArgumentsChange", "", "qpoints=1", "  v = 1 + (grp = 1)*(period = 2);", "s2u*v", "",
                              137},
                      Skipped{"NegativeReplicate", "", "qpoints=1", "  w = 1 - 2*(grp = 1);\n  replicate w;", "s2u", "",
                              138},
                      Skipped{"NoUsableStart", "", "qpoints=1", "", "s2u - (grp = 1)", "", 232},
                      Skipped{"MoreQuadraturePointsThanQmax", "", "qtol=1e-6 qmax=11", "", "s2u", " + u*19*(grp = 1)",
                              270},
                      Skipped{"EveryRecordImpossible", "", "qpoints=1", "", "s2u", " + 1000*(grp = 1)", 360}),
    [](const auto& info) { return std::string(info.param.name); });

// The MODEL statement's log likelihood is programming statements after it:
// _ll and its helpers (_r, _resid, ...) are variables of the program, which
// PREDICT writes per record (against dbinom and dnorm,
// tests/reference/rancurv_model_code.R), which a later statement reads,
// which are no parameters, and which LISTCODE shows.
TEST_F(rcv_fit_e2e, TheModelStatementIsProgramCode) {
  const auto ref = reference("rancurv_model_code_ref.csv");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp tech=none listcode;\n  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5;\n"
                "  p = 1/(1+exp(-(b1 + b2*(period=2) + b3*(period=3) + b4*(period=4))));\n"
                "  model incidence ~ binomial(size, p);\n  twice = 2*_ll;\n"
                "  predict _ll out=ll;\n  predict twice out=tw;\n  predict _r out=r;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Num(*Table("Dimensions"), 3, "Value"), 4);  // parameters
  EXPECT_NE(Listing().find("_ll = if missing(incidence)"), std::string::npos) << Listing();
  auto pred = [&](const std::string& file) {
    const auto rows = Csv(file);
    std::vector<double> v;
    if (rows.empty()) return v;
    const auto at = std::find(rows[0].begin(), rows[0].end(), "Pred") - rows[0].begin();
    for (size_t i = 1; i < rows.size(); ++i) v.push_back(std::stod(rows[i][static_cast<size_t>(at)]));
    return v;
  };
  const auto ll = pred("ll.csv"), tw = pred("tw.csv"), r = pred("r.csv");
  ASSERT_EQ(ll.size(), 56u);
  ASSERT_EQ(tw.size(), 56u);
  double sum = 0;
  for (double v : ll) sum += v;
  EXPECT_NEAR(sum, ref.at("cbpp,ll_sum"), 1e-10);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(ll[i], ref.at("cbpp,ll" + std::to_string(i + 1)), 1e-12) << i;
    EXPECT_EQ(tw[i], 2 * ll[i]) << i;
  }
  EXPECT_EQ(r.at(0), 2);  // the first record's incidence
  ASSERT_EQ(Run(rcv_orange_data() + "proc rancurv data=orange tech=none;\n  parms b1=17.4 b2=0.1 s2e=400;\n"
                "  model circ ~ normal(b1 + b2*age, s2e);\n  predict _resid out=res;\n  predict _ll out=ll;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Num(*Table("Dimensions"), 3, "Value"), 3);
  const auto res = pred("res.csv"), oll = pred("ll.csv");
  ASSERT_EQ(res.size(), 35u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(res[i], ref.at("orange,resid" + std::to_string(i + 1)), 1e-12) << i;
    EXPECT_NEAR(oll[i], ref.at("orange,ll" + std::to_string(i + 1)), 1e-12) << i;
  }
}

// A fit that stops where every observation is impossible gives that as
// the reason of its ConvergenceStatus, with Status 1.
TEST_F(rcv_fit_e2e, ImpossibleObservationsAreTheReasonTheFitStopped) {
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp;\n  parms b1=1000 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" + kCbpp.substr(kCbpp.find('\n') + 1) +
                "run;\n"),
            4)
      << Log();
  const auto* cs = Table("ConvergenceStatus");
  ASSERT_NE(cs, nullptr);
  EXPECT_NE(Text(*cs, 0, "Reason").find("observations are impossible"), std::string::npos) << Text(*cs, 0, "Reason");
  EXPECT_EQ(Num(*cs, 0, "Status"), 1);
}

// A record without a SUBJECT= value (a missing number, a blank text) stops
// the group with its record number.
TEST_F(rcv_fit_e2e, AMissingSubjectStopsTheGroup) {
  for (const char* input : {"s", "s $ 14."}) {
    const bool text = std::string(input) != "s";
    std::string lines;
    for (const char* row : {"1 1 2", "1 2 3", "2 1 2.5", ". 3 4", "3 2 3.1", "3 1 1.9"})
      lines += (text && row[0] != '.' ? "subject-a-000" : "") + std::string(row) + "\n";
    EXPECT_NE(Run("data d; input " + std::string(input) + " x y; datalines;\n" + lines +
                  ";\nrun;\nproc rancurv data=d qpoints=1;\n  parms b0=0 b1=0 s2u=1 s2e=1;\n"
                  "  model y ~ normal(b0 + b1*x + u, s2e);\n  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
              0)
        << input;
    EXPECT_TRUE(Logged(503, 28)) << Log();
    EXPECT_NE(Log().find("record 4 is missing"), std::string::npos) << Log();
    EXPECT_EQ(Table("FitStatistics"), nullptr) << input;
  }
}

// The optimizer's print options choose who reports the course of the fit:
// without a print level (none of PALL, PINIT, PSHORT, PSUMMARY, nor an
// option that brings PINIT) RANCURV prints IterHistory and
// ConvergenceStatus itself; with one the optimizer prints its own report
// (its start and final estimates with PINIT, its options with PALL) and
// RANCURV no estimates or matrices of its own. PHESSIAN and PCOV (and
// PALL) print the fit's Hessian and covariance matrices (the report's with
// a print level). The fit stays R's optimum.
struct Print {
  const char* options;
  bool own_history;  // RANCURV's IterHistory
  int estimates;     // ParameterEstimates tables (the optimizer's start and end, or RANCURV's)
  bool options_table, hessian, cov;
};
void PrintTo(const Print& c, std::ostream* os) { *os << c.options; }

class rcv_print : public rcv_fit_e2e, public ::testing::WithParamInterface<Print> {};

TEST_P(rcv_print, ChoosesTheTables) {
  const Print c = GetParam();
  const auto ref = reference();
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=1 " + c.options + ";\n" + kCbpp +
                "run;\n"),
            0)
      << Log();
  EXPECT_EQ(Table("IterHistory") != nullptr, c.own_history);
  EXPECT_EQ(Table("IterHist") != nullptr, !c.own_history);
  EXPECT_EQ(TableCount("ConvergenceStatus"), 1);
  EXPECT_EQ(TableCount("ParameterEstimates"), c.estimates);
  EXPECT_EQ(Table("InputOpts") != nullptr, c.options_table);
  EXPECT_EQ(Table(c.own_history ? "Hessian" : "HessianMat") != nullptr, c.hessian);
  EXPECT_EQ(Table(c.own_history ? "CovMatParmEst" : "CovMat") != nullptr, c.cov);
  EXPECT_EQ(Table("Hessian") != nullptr && Table("HessianMat") != nullptr, false);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("cbpp_q1,m2ll"), 1e-6);
  if (c.estimates == 0) return;
  const auto* est = Table("ParameterEstimates", c.estimates - 1);
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 4, "Estimate"), ref.at("cbpp_q1,est5"), 1e-6);
}

// A fit that stops says so in the log whoever prints its course.
TEST_F(rcv_fit_e2e, AStoppedFitIsLoggedWithAPrintLevel) {
  for (const char* options : {"", "pinit"}) {
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 maxiter=1 " + options + ";\n" + kCbpp + "run;\n"), 4)
        << Log();
    EXPECT_TRUE(Logged(503, 114)) << options;
    EXPECT_EQ(Table("FitStatistics"), nullptr) << options;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, rcv_print,
    ::testing::Values(Print{"", true, 1, false, false, false}, Print{"pnone", true, 1, false, false, false},
                      Print{"noeignum", true, 1, false, false, false}, Print{"psummary", false, 0, false, false, false},
                      Print{"short", false, 0, false, false, false}, Print{"pinit", false, 2, false, false, false},
                      Print{"phistory", false, 2, false, false, false}, Print{"peigval", false, 2, false, false, false},
                      Print{"phess", false, 2, false, true, false}, Print{"pcov", false, 2, false, false, true},
                      Print{"pall", false, 2, true, true, true}),
    [](const auto& info) { return info.param.options[0] == '\0' ? std::string("Default") : std::string(info.param.options); });

// The optimizer's options reach its problem record: its settings table
// (PALL) shows each value given, or the default the technique and the
// problem's size give (five parameters: QUANEW without UPDATE= becomes the
// dual form; 10 digits of FDIGITS= make FCONV 1e-10), a note of the
// optimizer shows the update formula (first and second BFGS and DFP, third
// and fourth their dual forms), RESTART= changes the course of the
// conjugate gradients. The fit stays R's optimum.
struct OptSetting {
  const char* options;
  const char* technique;
  std::vector<std::pair<const char*, double>> rows;  // InputOpts rows
  const char* note = nullptr;                       // a note of the optimizer
  int iterations = -1;                              // IterStop's count
};
void PrintTo(const OptSetting& c, std::ostream* os) { *os << c.options; }

class rcv_optset : public rcv_fit_e2e, public ::testing::WithParamInterface<OptSetting> {};

TEST_P(rcv_optset, ReachesTheOptimizer) {
  const OptSetting c = GetParam();
  const auto ref = reference();
  ASSERT_NO_FATAL_FAILURE(RunMet(cbpp_data() + "proc rancurv data=cbpp qpoints=1 pall " + c.options + ";\n" + kCbpp + "run;\n"));
  const auto* spec = Table("Specifications");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(Text(*spec, 6, "Value"), c.technique);
  const auto* opts = Table("InputOpts");
  ASSERT_NE(opts, nullptr);
  for (const auto& [label, value] : c.rows) {
    bool found = false;
    for (size_t i = 0; i < (*opts)["rows"].size(); ++i) {
      if ((*opts)["rows"][i][0] != label) continue;
      found = true;
      const auto& v = (*opts)["rows"][i][1];
      if (std::isnan(value))
        EXPECT_TRUE(v.is_null()) << label;
      else
        EXPECT_NEAR(v.get<double>(), value, 1e-12 * std::fabs(value)) << label;
    }
    EXPECT_TRUE(found) << label;
  }
  if (c.note != nullptr) {
    bool noted = false;
    for (const auto& n : Step()["notes"]) noted = noted || n.get<std::string>() == c.note;
    EXPECT_TRUE(noted) << c.note;
  }
  if (c.iterations >= 0) {
    const auto* stop = Table("IterStop");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ((*stop)["rows"][0][1].get<double>(), c.iterations);
  }
  const auto* fit = Table("FitStatistics");
  ASSERT_NE(fit, nullptr);
  EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("cbpp_q1,m2ll"), 1e-4);
}

const double kNone = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Options, rcv_optset,
    ::testing::Values(
        OptSetting{"", "Dual Quasi-Newton",
                   {{"Maximum Iterations", 200}, {"Maximum Function Calls", 2000}, {"Line Search Method", 2},
                    {"Line Search Precision LSPRECISION", 0.4}, {"ABSGCONV Gradient Criterion", 1e-5},
                    {"GCONV Gradient Criterion", 1e-8}, {"FCONV Function Criterion", 2.2204460492503159e-13},
                    {"Starting Alpha for Line Search", 1}, {"DAMPSTEP Parameter for Line Search", kNone}},
                   "The third update formula is used."},
        OptSetting{"tech=quanew update=dfp", "Quasi-Newton", {{"Line Search Precision LSPRECISION", 0.06}},
                   "The second update formula is used."},
        OptSetting{"tech=quanew update=ddfp", "Dual Quasi-Newton", {{"Line Search Precision LSPRECISION", 0.06}},
                   "The fourth update formula is used."},
        OptSetting{"tech=nrridg miniter=3", "Newton-Raphson with Ridging",
                   {{"Minimum Iterations", 3}, {"Maximum Iterations", 50}, {"Maximum Function Calls", 500}}},
        OptSetting{"tech=newrap", "Newton-Raphson",
                   {{"Line Search Precision LSPRECISION", 0.9}, {"DAMPSTEP Parameter for Line Search", 4}}},
        OptSetting{"tech=newrap dampstep=2", "Newton-Raphson", {{"DAMPSTEP Parameter for Line Search", 2}}},
        OptSetting{"tech=nmsimp gconv=1e-4", "Nelder-Mead Simplex",
                   {{"Maximum Iterations", 1000}, {"Maximum Function Calls", 10000},
                    {"ABSXCONV Parameter Change Criterion", 1e-8}, {"XCONV Parameter Change Criterion", 1e-8},
                    {"FCONV2 Function Criterion", 1e-6}}},
        OptSetting{"linesearch=3 instep=0.5 lsprecision=0.2 maxstep=2 singhess=1e-9 fdigits=10 fconv2=1e-9 "
                   "xconv=1e-10 absxconv=1e-7 gconv2=1e-9 fsize=1 xsize=2 absfconv=1e-12 maxiter=77 maxfunc=333",
                   "Dual Quasi-Newton",
                   {{"Line Search Method", 3}, {"Starting Alpha for Line Search", 0.5},
                    {"Line Search Precision LSPRECISION", 0.2}, {"MAXSTEP Parameter for Line Search", 2},
                    {"Singularity Tolerance (SINGULAR)", 1e-9}, {"FCONV Function Criterion", 1e-10},
                    {"FCONV2 Function Criterion", 1e-9}, {"XCONV Parameter Change Criterion", 1e-10},
                    {"ABSXCONV Parameter Change Criterion", 1e-7}, {"FSIZE Parameter", 1}, {"XSIZE Parameter", 2},
                    {"ABSFCONV Function Criterion", 1e-12}, {"Maximum Iterations", 77},
                    {"Maximum Function Calls", 333}}},
        OptSetting{"fd", "Dual Quasi-Newton", {{"Maximum Function Calls", 20000}}},
        OptSetting{"tech=congra update=pr", "Conjugate-Gradient",
                   {{"Maximum Iterations", 400}, {"Maximum Function Calls", 4000}, {"Line Search Method", 2},
                    {"Line Search Precision LSPRECISION", 0.1}},
                   nullptr, 7},
        OptSetting{"tech=congra update=pr restart=2", "Conjugate-Gradient", {}, nullptr, 13}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Combinations the optimizer refuses end the step with their message;
// options a technique does not use get a note and the fit goes on; values
// outside an option's range are refused by the parser (101/4). MINITER=
// above MAXITER= raises MAXITER= with a note; the Newton steps cannot go on
// from the optimum, so that fit stops short (the warnings code).
struct OptMessage {
  const char* options;
  int set, number;
  bool step_fails;
  bool fits = !step_fails;
};
void PrintTo(const OptMessage& c, std::ostream* os) { *os << c.options; }

class rcv_optmsg : public rcv_fit_e2e, public ::testing::WithParamInterface<OptMessage> {};

TEST_P(rcv_optmsg, LogsItsMessage) {
  const OptMessage c = GetParam();
  const int rc = Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 " + c.options + ";\n" + kCbpp + "run;\n");
  EXPECT_TRUE(Logged(c.set, c.number)) << Log();
  // A fit that goes on after a WARNING ends with the warnings code; one that
  // stops short ends with it too, without fit statistics.
  EXPECT_EQ(rc > 4 || (rc == 4 && !c.fits), c.step_fails) << Log();
  EXPECT_EQ(Table("FitStatistics") != nullptr, c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Options, rcv_optmsg,
    ::testing::Values(OptMessage{"tech=congra update=bfgs", 352, 465, true},
                      OptMessage{"tech=quanew update=pb", 352, 463, true},
                      OptMessage{"tech=dbldog update=bfgs", 352, 464, true},
                      OptMessage{"tech=nrlins", 352, 456, false},
                      OptMessage{"tech=nrridg update=bfgs", 352, 466, false},
                      OptMessage{"tech=quanew update=bfgs hescal=1", 352, 467, false},
                      OptMessage{"lcdeact=0.01", 352, 468, false},
                      OptMessage{"tech=trureg linesearch=2", 352, 469, false},
                      OptMessage{"gradcheck fd", 352, 471, false},
                      OptMessage{"fd=central fdhessian", 352, 472, false},
                      OptMessage{"tech=nrridg miniter=60", 503, 330, true, false},
                      OptMessage{"version=4", 101, 4, true}, OptMessage{"hescal=4", 101, 4, true},
                      OptMessage{"restart=0", 101, 4, true}, OptMessage{"linesearch=9", 101, 4, true},
                      OptMessage{"covariance=7", 101, 4, true}, OptMessage{"g4=0", 101, 4, true},
                      OptMessage{"fconv=1e-8[0]", 101, 4, true}, OptMessage{"ebssfrac=2", 101, 4, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// LCDEACT= of the wrong sign (positive) only informs: a NOTE, and the fit
// ends as without it; a negative value is taken as its size.
TEST_F(rcv_fit_e2e, LcdeactOfTheWrongSignIsANote) {
  for (const char* value : {"0.01", "-0.01"}) {
    const bool wrong = value[0] != '-';
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 lcdeact=" + value + ";\n" + kCbpp + "run;\n"), 0)
        << Log();
    EXPECT_EQ(Logged(352, 468), wrong) << Log();
    for (const auto& e : Step()["log"]) {
      if (e["set"] == 352 && e["number"] == 468) {
        EXPECT_EQ(e["class"], "NOTE");
      }
    }
    EXPECT_NE(Table("FitStatistics"), nullptr);
  }
}

// The listing options print the compiler's listings of the program (LISTALL
// all but the cross reference); FLOW and TRACE put the program's values
// after each run in the log, NOFLOW takes FLOW back.
struct ListOpt {
  const char* options;
  std::vector<const char*> tables;
  bool traced = false;
};
void PrintTo(const ListOpt& c, std::ostream* os) { *os << c.options; }

class rcv_listing : public rcv_fit_e2e, public ::testing::WithParamInterface<ListOpt> {};

TEST_P(rcv_listing, PrintsWhatItAsks) {
  const ListOpt c = GetParam();
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=none " + c.options + ";\n" + kCbpp + "run;\n"), 0)
      << Log();
  for (const char* t : {"ProgramListing", "CodeListing", "Dependencies", "CrossReference", "Derivatives"}) {
    const bool asked = std::find_if(c.tables.begin(), c.tables.end(), [&](const char* x) {
                         return std::string(x) == t;
                       }) != c.tables.end();
    EXPECT_EQ(Table(t) != nullptr, asked) << t;
  }
  // The first record's run at the start values.
  EXPECT_EQ(Log().find("period=1 b3=-1 b4=-1.5 u=0 eta=-1.5 p=0.18242552380") != std::string::npos, c.traced);
  EXPECT_NE(Table("FitStatistics"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Options, rcv_listing,
    ::testing::Values(ListOpt{"list", {"ProgramListing"}}, ListOpt{"listcode", {"CodeListing"}},
                      ListOpt{"listdep", {"Dependencies"}}, ListOpt{"xref", {"CrossReference"}},
                      ListOpt{"listder", {"Derivatives"}},
                      ListOpt{"listall", {"ProgramListing", "CodeListing", "Dependencies", "Derivatives"}},
                      ListOpt{"flow", {}, true}, ListOpt{"trace", {}, true}, ListOpt{"flow noflow", {}, false}),
    [](const auto& info) {
      std::string n = info.param.options;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// A criterion's count: FCONV=1e-4[k] stops the fit at the first iteration
// that ends k successive ones whose relative change of the objective is
// within 1e-4 (IterHistory's Diff over the previous objective).
TEST_F(rcv_fit_e2e, ACriterionCountAsksForSuccessiveIterations) {
  for (int k : {1, 3}) {
    ASSERT_NO_FATAL_FAILURE(RunMet(cbpp_data() + "proc rancurv data=cbpp qpoints=1 gconv=0 absgconv=0 fconv=1e-4[" +
                                   std::to_string(k) + "];\n" + kCbpp + "run;\n"));
    const auto* h = Table("IterHistory");
    ASSERT_NE(h, nullptr);
    const size_t rows = (*h)["rows"].size();
    int run = 0;
    size_t stop = 0;
    for (size_t i = 0; i < rows && stop == 0; ++i) {
      const double f = Num(*h, i, "NegLogLike"), d = Num(*h, i, "Diff");
      run = std::fabs(d) <= 1e-4 * std::fabs(f + d) ? run + 1 : 0;
      if (run == k) stop = i + 1;
    }
    EXPECT_EQ(stop, rows) << k;
  }
}

// ITDETAILS adds the parameters and the gradient of each iteration to
// IterHistory (no gradient for the simplex method): the last row holds
// R's optimum and the gradient whose largest element is MaxGrad.
TEST_F(rcv_fit_e2e, ItdetailsShowsTheIterates) {
  const auto ref = reference();
  for (const char* t : {"quanew", "nmsimp"}) {
    ASSERT_NO_FATAL_FAILURE(
        RunMet(cbpp_data() + "proc rancurv data=cbpp qpoints=1 itdetails tech=" + t + ";\n" + kCbpp + "run;\n"));
    const auto* h = Table("IterHistory");
    ASSERT_NE(h, nullptr);
    const size_t last = (*h)["rows"].size() - 1;
    const char* names[] = {"b1", "b2", "b3", "b4", "s2u"};
    double mg = 0;
    for (int j = 0; j < 5; ++j) {
      EXPECT_NEAR(Num(*h, last, names[j]), ref.at("cbpp_q1,est" + std::to_string(j + 1)), 1e-3) << t << names[j];
      const double g = Num(*h, last, "Grad" + std::to_string(j + 1));
      EXPECT_EQ(std::isnan(g), std::string(t) == "nmsimp") << t;
      if (!std::isnan(g)) mg = std::max(mg, std::fabs(g));
    }
    if (std::string(t) == "quanew") {
      EXPECT_DOUBLE_EQ(mg, Num(*h, last, "MaxGrad"));
    }
  }
}

// IterHistory's columns follow the technique, with ITDETAILS the restarts,
// active bounds, parameters, gradient and step state too; each row's Diff
// is the previous row's NegLogLike (the start's for the first) less its
// own, and the last row holds the objective of the fit. The simplex
// methods show their spread, step and size (never a gradient, never the
// Hessian flag, a size that moves), CONGRA no Hessian flag.
struct History {
  const char* tech;
  std::string plain, details;
};
void PrintTo(const History& c, std::ostream* os) { *os << c.tech; }

class rcv_history : public rcv_fit_e2e, public ::testing::WithParamInterface<History> {};

TEST_P(rcv_history, HasTheTechniquesColumns) {
  const History c = GetParam();
  const std::string t = c.tech;
  const bool simplex = t.rfind("nmsim", 0) == 0;
  for (bool itd : {false, true}) {
    SCOPED_TRACE(itd ? "itdetails" : "");
    ASSERT_NO_FATAL_FAILURE(RunMet(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=" + t +
                                   (itd ? " itdetails" : "") + ";\n" + kCbpp + "run;\n"));
    const auto* h = Table("IterHistory");
    ASSERT_NE(h, nullptr);
    std::string cols;
    for (const auto& col : (*h)["columns"]) cols += (cols.empty() ? "" : " ") + col["name"].get<std::string>();
    const std::string det = "Restart Calls Active Flag2 NegLogLike Diff b1 b2 b3 b4 s2u" +
                            std::string(simplex ? "" : " Grad1 Grad2 Grad3 Grad4 Grad5");
    EXPECT_EQ(cols, "Iter Flag1 " + (itd ? det + " " + c.details : "Calls NegLogLike Diff " + c.plain));
    // The simplex's size is headed as such; the step length keeps its
    // digits (not the two decimals of a significance level).
    if (simplex) {
      EXPECT_NE(Listing().find("Simplex Size"), std::string::npos) << Listing();
    }
    for (size_t i = 0; cols.find(" Alpha") != std::string::npos && i < (*h)["rows"].size(); ++i) {
      const double a = Num(*h, i, "Alpha");
      if (!(a < 1) || std::fabs(a * 100 - std::round(a * 100)) < 1e-6) continue;
      char alpha[32];
      std::snprintf(alpha, sizeof alpha, "%.10f", a);
      EXPECT_NE(Listing().find(alpha), std::string::npos) << alpha << "\n" << Listing();
      break;
    }
    const size_t rows = (*h)["rows"].size();
    ASSERT_GT(rows, 1u);
    double prev = Num(*Table("Parameters"), 0, "NegLogLike");
    bool moved = false;
    for (size_t i = 0; i < rows; ++i) {
      EXPECT_EQ(Num(*h, i, "Iter"), static_cast<double>(i + 1));
      const double f = Num(*h, i, "NegLogLike");
      EXPECT_NEAR(Num(*h, i, "Diff"), prev - f, 1e-9 * std::fabs(f)) << i;
      prev = f;
      if (simplex || t == "congra") {
        EXPECT_EQ(Text(*h, i, "Flag1"), "") << i;
      }
      if (simplex && i > 0) moved = moved || Num(*h, i, "Size") != Num(*h, 0, "Size");
    }
    EXPECT_NEAR(2 * prev, Num(*Table("FitStatistics"), 0, "Value"), 1e-8);
    EXPECT_TRUE(moved || !simplex);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Techniques, rcv_history,
    ::testing::Values(History{"trureg", "MaxGrad Radius", "MaxGrad Lambda Radius"},
                      History{"newrap", "MaxGrad Slope", "MaxGrad Alpha Slope"},
                      History{"nrridg", "MaxGrad Rho", "MaxGrad Ridge Rho"},
                      History{"nrlins", "MaxGrad Rho", "MaxGrad Ridge Rho"},
                      History{"dbldog", "MaxGrad Slope", "MaxGrad Lambda Slope"},
                      History{"quanew", "MaxGrad Slope", "MaxGrad Alpha Slope"},
                      History{"duquan", "MaxGrad Slope", "MaxGrad Alpha Slope"},
                      History{"congra", "MaxGrad Slope", "MaxGrad Alpha Slope"},
                      History{"nmsimp", "StdDev Delta Size", "StdDev Delta Size"},
                      History{"nmsim2", "StdDev Delta Size", "StdDev Delta Size"}),
    [](const auto& info) { return std::string(info.param.tech); });

// A bound held at the end counts in IterHistory's Active (the fit starts
// inside the bounds).
TEST_F(rcv_fit_e2e, TheIterationHistoryCountsTheActiveBounds) {
  std::string model = kCbpp;
  model.replace(model.find("s2u=0.5"), 7, "s2u=0.7");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 itdetails;\n" + model + "  bounds s2u >= 0.6;\nrun;\n"),
            0)
      << Log();
  const auto* h = Table("IterHistory");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Num(*h, (*h)["rows"].size() - 1, "Active"), 1);
}

// ConvergenceStatus gives the optimizer's reason: the criterion that held
// (Status 0), or the limit or failure that stopped the fit (Status 1, the
// warnings code). ABSCONV=1000 holds at the start and the loose FCONV=1e-3
// where the gradient is still large: the optimizer warns that the result
// may not be an optimum, and the step ends with the warnings code too.
TEST_F(rcv_fit_e2e, ConvergenceStatusGivesTheOptimizersReason) {
  const struct {
    const char* options;
    const char* reason;
    int status;
    int exit;
  } cases[] = {{"", "Convergence criterion (GCONV) satisfied.", 0, 0},
               {"absconv=1000", "Convergence criterion (ABSCONV) satisfied.", 0, 4},
               {"gconv=0 fconv=1e-3", "Convergence criterion (FCONV) satisfied.", 0, 4},
               {"maxiter=2", "The iteration limit was reached (Problem level 2: MAXITER=2, MAXFUNC=500).", 1, 4},
               {"tech=nrridg maxiter=2", "The iteration limit was reached (Problem level 2: MAXITER=2, MAXFUNC=125).", 1,
                4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 " + c.options + ";\n" + kCbpp + "run;\n"), c.exit)
        << Log();
    EXPECT_EQ(Logged(549, 136), c.status == 0 && c.exit == 4);
    const auto* cs = Table("ConvergenceStatus");
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(Text(*cs, 0, "Reason"), c.reason);
    EXPECT_EQ(Num(*cs, 0, "Status"), c.status);
    EXPECT_EQ(Table("FitStatistics") != nullptr, c.status == 0);
  }
}

// A fit that meets a criterion where the gradient is still large in the
// parameters' units (conjugate gradients on a GCONV of 1e-2, met again
// each time the technique is sent on) is not taken as converged: the
// optimizer's warning is in the log and the step ends with the warnings
// code, its results shown. (The simplex on FCONV2 under the default
// criteria ended so too; sent on with a tighter FCONV2 it reaches the
// maximum.) CONGRA with Polak-Ribiere updates restarted every other step
// ends on GCONV with its gradient within a thousandth of a unit:
// converged. With tight criteria it reaches R's Laplace optimum.
TEST_F(rcv_fit_e2e, AFitTheOptimizerDoubtsEndsWithTheWarningsCode) {
  const auto ref = reference();
  for (const char* t : {"congra gconv=1e-2"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=" + t + ";\n" + kCbpp + "run;\n"), 4) << Log();
    EXPECT_TRUE(Logged(549, 136)) << Log();
    EXPECT_NE(Log().find("WARNING: The gradient is large at the final point"), std::string::npos);
    EXPECT_NE(Table("FitStatistics"), nullptr);
  }
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=congra update=pr restart=2 gconv=0 absgconv=1e-6;\n" + kCbpp +
                "run;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(549, 136));
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("cbpp_q1,m2ll"), 1e-6);
}

// EBOPT takes a subject whose Newton steps run out on to its mode by the
// optimizer: without Newton steps (EBSTEPS=0), or with too few, the fit
// still reaches R's Laplace optimum; without EBOPT it finds no mode.
TEST_F(rcv_fit_e2e, EboptFindsTheModesWhereTheNewtonStepsRunOut) {
  const auto ref = reference();
  for (const char* o : {"ebsteps=0 ebopt", "ebsteps=2 ebopt"}) {
    SCOPED_TRACE(o);
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 gconv=0 absgconv=1e-9 " + o + ";\n" + kCbpp +
                  "run;\n"),
              0)
        << Log();
    const auto* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr) << Log();
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at("cbpp_q1,m2ll"), 1e-6);
    ExpectEstimates(ref, "cbpp_q1,", 5, 1e-6);
  }
  EXPECT_NE(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 ebsteps=0;\n" + kCbpp + "run;\n"), 0);
  EXPECT_TRUE(Logged(503, 358)) << Log();
}

// The search for the empirical Bayes modes: too few Newton steps find no
// mode (503/358, no usable start point): 50 by default, so that a mode 60
// steps away needs EBSTEPS= (R's root, tests/reference/
// rancurv_eb_boundary.R), and a Newton step that must be cut below 1e-3
// needs more cuts than 20 by 0.8; a coarse step criterion leaves the Laplace
// objective at the start values off R's, the default reaches it; a zero
// start and other shortening settings still reach R's optimum.
TEST_F(rcv_fit_e2e, TheEmpiricalBayesOptionsSteerTheModeSearch) {
  const auto ref = reference();
  EXPECT_NE(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 ebsteps=3;\n" + kCbpp + "run;\n"), 0);
  // The note names the subject by its SUBJECT= value and the iteration.
  EXPECT_TRUE(Logged(503, 358)) << Log();
  EXPECT_NE(Log().find("At iteration 1 the Newton steps to the empirical Bayes estimates of the subject herd=1 "),
            std::string::npos)
      << Log();
  EXPECT_EQ(Table("FitStatistics"), nullptr);
  for (const char* o : {"", "ebsteps=50", "ebsteps=100"}) {
    const int rc = Run("data d; input s y @@; datalines;\n1 0 1 0 2 1 2 0\n;\nproc rancurv data=d tech=none qpoints=1 " +
                       std::string(o) + ";\n  parms b0=0 s2=1e26;\n  ll = y*(b0 + u) - exp(b0 + u);\n"
                       "  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=s out=re;\nrun;\n");
    if (std::string(o) != "ebsteps=100") {
      EXPECT_NE(rc, 0) << o;
      EXPECT_TRUE(Logged(503, 358)) << o;
      continue;
    }
    // The huge variance's curvature (1/s2^2) is tiny only in its own
    // units: the Hessian is regular. The mode is R's root in the units of
    // its posterior standard deviation (1/sqrt(2 exp(u) + 1/s2), near
    // 1e12 there: the Newton steps end where they no longer move the mode
    // by a relevant part of it).
    ASSERT_EQ(rc, 0) << Log();
    const double root = reference("rancurv_ebbound_ref.csv").at("steps,u1");
    const double post_sd = 1 / std::sqrt(2 * std::exp(root) + 1e-26);
    EXPECT_NEAR(std::stod(Csv("re.csv")[1][2]) / post_sd, root / post_sd, 1e-9);
  }
  // A Newton step that must be cut below 1e-3 of its length: 20 cuts by
  // 0.8 by default do not reach it (no mode), cuts by half or 40 cuts do.
  for (const char* o : {"", "ebsubsteps=20 ebssfrac=0.8", "ebssfrac=0.5", "ebsubsteps=40"}) {
    const int rc = Run("data d; input s y @@; datalines;\n1 1 2 1\n;\nproc rancurv data=d tech=none qpoints=1 " +
                       std::string(o) + ";\n  parms b0=-80 s2=1e5;\n  ll = y*(b0 + u) - exp(b0 + u);\n"
                       "  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=s out=re;\nrun;\n");
    if (std::string(o).find("0.8") != std::string::npos || *o == '\0') {
      EXPECT_NE(rc, 0) << o;
      EXPECT_TRUE(Logged(503, 358)) << o;
      continue;
    }
    ASSERT_EQ(rc, 0) << Log();
    EXPECT_NEAR(std::stod(Csv("re.csv")[1][2]), reference("rancurv_ebbound_ref.csv").at("shorten,u1"), 1e-9) << o;
  }
  for (const char* o : {"ebtol=0.5", "ebtol=1e-11"}) {
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=none " + o + ";\n" + kCbpp + "run;\n"), 0)
        << Log();
    const double f = Num(*Table("FitStatistics"), 0, "Value"), r = 2 * ref.at("cbpp_start,nll_q1");
    if (std::string(o) == "ebtol=0.5")
      EXPECT_GT(std::fabs(f - r), 1e-3) << o;
    else
      EXPECT_NEAR(f, r, 1e-8) << o;
  }
  for (const char* o : {"ebsteps=10", "ebzstart", "ebsubsteps=5 ebssfrac=0.8 ebsstol=1e-8", "ebsubsteps=0"}) {
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 gconv=0 absgconv=1e-9 " + o + ";\n" + kCbpp +
                  "run;\n"),
              0)
        << Log();
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("cbpp_q1,m2ll"), 1e-6) << o;
  }
}

// The objective and its analytic gradient (TECH=NONE prints it at the
// start values) against the R objective and numDeriv's gradient of it at
// the same point (tests/reference/rancurv_deriv.R): adaptive quadrature at
// 1, 5 and 9 points, without adaptation, about the mode with the prior's
// scale (NOADSCALE), with QSCALEFAC=, importance sampling, at the optimum,
// the log likelihood written in programming statements (its derivatives
// the compiler's to the third order), the binomial's number of trials an
// expression of a parameter and the random effect, and two correlated
// random effects.
struct Deriv {
  const char* name;
  const char* options;
  const char* names;    // the parameters in order
  const char* program;  // the statements after PARMS
  const char* ref;
  bool epil;
};
void PrintTo(const Deriv& d, std::ostream* os) { *os << d.name; }

class rcv_deriv : public rcv_fit_e2e, public ::testing::WithParamInterface<Deriv> {};

TEST_P(rcv_deriv, GradientIsNumDerivsOfTheRObjective) {
  const Deriv c = GetParam();
  const auto ref = reference("rancurv_deriv_ref.csv");
  std::stringstream names(c.names);
  std::string parms = "  parms", name;
  std::vector<std::string> order;
  for (int k = 1; names >> name; ++k) {
    char v[64];
    std::snprintf(v, sizeof v, "%.15g", ref.at(std::string(c.ref) + ",x" + std::to_string(k)));
    parms += " " + name + "=" + v;
    order.push_back(name);
  }
  const std::string data = c.epil ? rcv_epil_data() : cbpp_data();
  // One fixed point leaves the Hessian singular: a WARNING, code 4.
  ASSERT_EQ(Run(data + "proc rancurv data=" + (c.epil ? "epil" : "cbpp") + " tech=none " + c.options + ";\n" + parms +
                ";\n" + c.program + "run;\n"),
            std::string(c.name) == "NotAdaptiveOnePoint" ? 4 : 0)
      << Log();
  const double f = ref.at(std::string(c.ref) + ",nll");
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), f, 1e-10 * std::fabs(f));
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t k = 0; k < order.size(); ++k) {
    const double g = ref.at(std::string(c.ref) + ",g" + std::to_string(k + 1));
    EXPECT_NEAR(Num(*est, k, "Gradient"), g, 1e-7 * std::max(1.0, std::fabs(g))) << order[k];
  }
}

const char kCbppBody[] =
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  p = 1/(1+exp(-eta));\n"
    "  model incidence ~ binomial(size, p);\n"
    "  random u ~ normal(0, s2u) subject=herd;\n";
const char kCbppGeneral[] =
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  ll = lgamma(size+1) - lgamma(incidence+1) - lgamma(size-incidence+1) + incidence*eta - size*log(1+exp(eta));\n"
    "  model incidence ~ general(ll);\n"
    "  random u ~ normal(0, s2u) subject=herd;\n";
// The number of trials an expression of a parameter and of the random
// effect: its derivatives enter the mode, its Hessian and the gradient.
const char kCbppTrials[] =
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  p = 1/(1+exp(-eta));\n"
    "  model incidence ~ binomial(size + exp(c + u/2), p);\n"
    "  random u ~ normal(0, s2u) subject=herd;\n";
const char kEpilBody[] =
    "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n"
    "  model y ~ poisson(mu);\n"
    "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\n";
const char kCbppNames[] = "b1 b2 b3 b4 s2u";
const char kEpilNames[] = "b0 b1 b2 b3 s11 s12 s22";

INSTANTIATE_TEST_SUITE_P(
    Points, rcv_deriv,
    ::testing::Values(Deriv{"Laplace", "qpoints=1", kCbppNames, kCbppBody, "cbpp_q1_p1", false},
                      Deriv{"Five", "qpoints=5", kCbppNames, kCbppBody, "cbpp_q5_p2", false},
                      Deriv{"Nine", "qpoints=9", kCbppNames, kCbppBody, "cbpp_q9_p1", false},
                      Deriv{"NotAdaptive", "qpoints=5 noad", kCbppNames, kCbppBody, "cbpp_noad5_p1", false},
                      Deriv{"NotAdaptiveOnePoint", "qpoints=1 noad", kCbppNames, kCbppBody, "cbpp_noad1_p2", false},
                      Deriv{"PriorScale", "qpoints=5 noadscale", kCbppNames, kCbppBody, "cbpp_noadscale5_p1", false},
                      Deriv{"ScaleFactor", "qpoints=5 qscalefac=1.3", kCbppNames, kCbppBody, "cbpp_sf5_p2", false},
                      Deriv{"SamplingScaled", "method=isamp seed=20261214 qpoints=100 scalefac=0.8", kCbppNames,
                            kCbppBody, "cbpp_is100_sf_p2", false},
                      Deriv{"Sampling", "method=isamp seed=20261214 qpoints=100", kCbppNames, kCbppBody, "cbpp_is100_p2",
                            false},
                      Deriv{"Optimum", "qpoints=5", kCbppNames, kCbppBody, "cbpp_q5_opt", false},
                      Deriv{"General", "qpoints=5", kCbppNames, kCbppGeneral, "cbpp_q5_p2", false},
                      Deriv{"TrialsLaplace", "qpoints=1", "b1 b2 b3 b4 s2u c", kCbppTrials, "cbpp_trials_q1", false},
                      Deriv{"TrialsFive", "qpoints=5", "b1 b2 b3 b4 s2u c", kCbppTrials, "cbpp_trials_q5", false},
                      Deriv{"TwoEffects", "qpoints=1", kEpilNames, kEpilBody, "epil_q1_e1", true},
                      Deriv{"TwoEffectsElsewhere", "qpoints=1", kEpilNames, kEpilBody, "epil_q1_e2", true}),
    [](const auto& info) { return std::string(info.param.name); });

// REPLICATE against R fits of the data with the copies made
// (tests/reference/rancurv_replicate.R): herd h weighted (h mod 3) + 1 by
// the program is the logistic random intercept fitted to the herds copied
// that often (the start objective, -2 log likelihood, BIC over the 30
// herds, estimates and standard errors at 1 and 5 points; DF the herds
// less one); without a RANDOM statement each record weighted by its
// period (a variable of the data) is glm on the records copied.
struct Replicate {
  const char* name;
  const char* options;
  const char* program;
  const char* ref;
  int nparm;
  bool random;
};
void PrintTo(const Replicate& r, std::ostream* os) { *os << r.name; }

class rcv_replicate : public rcv_fit_e2e, public ::testing::WithParamInterface<Replicate> {};

TEST_P(rcv_replicate, IsTheFitOfTheCopiedData) {
  const Replicate c = GetParam();
  const auto ref = reference("rancurv_replicate_ref.csv");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp gconv=0 absgconv=1e-9 " + c.options + ";\n" + c.program +
                "run;\n"),
            0)
      << Log();
  const std::string k = std::string(c.ref) + ",";
  EXPECT_EQ(Text(*Table("Specifications"), c.random ? 6 : 3, "Value"), c.random ? "w" : "period");
  if (c.random) {
    EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at(k + "nll_start"), 1e-9);
    EXPECT_EQ(Num(*Table("Dimensions"), 3, "Value"), ref.at("rep,subjects"));
  }
  const auto* fit = Table("FitStatistics");
  ASSERT_NE(fit, nullptr);
  EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at(k + "m2ll"), 1e-7);
  if (c.random) {
    EXPECT_NEAR(Num(*fit, 3, "Value"), ref.at(k + "bic"), 1e-7);
  }
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (int i = 0; i < c.nparm; ++i) {
    const std::string j = std::to_string(i + 1);
    EXPECT_NEAR(Num(*est, static_cast<size_t>(i), "Estimate"), ref.at(k + "est" + j), 1e-7) << j;
    EXPECT_NEAR(Num(*est, static_cast<size_t>(i), "StandardError"), ref.at(k + "se" + j), 1e-7) << j;
    if (c.random) {
      EXPECT_EQ(Num(*est, static_cast<size_t>(i), "DF"), ref.at("rep,subjects") - 1);
    }
  }
}

const char kReplicateHerds[] =
    "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  p = 1/(1+exp(-eta));\n"
    "  model incidence ~ binomial(size, p);\n"
    "  random u ~ normal(0, s2u) subject=herd;\n"
    "  w = mod(herd, 3) + 1;\n"
    "  replicate w;\n";

// The gradient criterion 1e-9 without FCONV lies at the rounding floor of
// the five-point objective (a decrease of g'H^-1 g below the rounding of
// f): whether the line search still finds a decrease there depends on the
// last bits of the modes, pinned by EBTOL=. At one point the criterion is
// 1e-8 in the parameters' units (a decrease of 1e-16 against the rounding
// of an objective of 194, 4e-14): the estimates are then within 1e-9 of
// R's.
INSTANTIATE_TEST_SUITE_P(
    Cases, rcv_replicate,
    ::testing::Values(Replicate{"Laplace", "qpoints=1 fconv=0 ebtol=1e-13 absgconv=1e-8", kReplicateHerds, "rep_q1", 5,
                                true},
                      Replicate{"FivePoints", "qpoints=5 fconv=0 ebtol=1e-12", kReplicateHerds, "rep_q5", 5, true},
                      Replicate{"NoRandomEffects", "",
                                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5;\n"
                                "  p = 1/(1+exp(-(b1 + b2*(period=2) + b3*(period=3) + b4*(period=4))));\n"
                                "  model incidence ~ binomial(size, p);\n  replicate period;\n",
                                "rep_glm", 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

// REPLICATE where the random intercept's variance goes to 0
// (tests/rancurv/data/tiny_var.csv: the subjects' means vary less than the
// unit residual variance allows): the fit reaches the optimum at the edge,
// the weighted fixed-effects fit, in closed form -2 log likelihood
// sum w (log 2 pi + (y - ybar_w)^2) at b0 = ybar_w (the weighted mean).
// The fit stopped on FCONV short of it with the large-gradient warning.
TEST_F(rcv_fit_e2e, ReplicateReachesAVarianceAtZero) {
  std::vector<double> y;
  std::vector<int> subject;
  {
    std::ifstream in(src("tests/rancurv/data/tiny_var.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      subject.push_back(std::stoi(line.substr(0, line.find(','))));
      y.push_back(std::stod(line.substr(line.find(',') + 1)));
    }
  }
  ASSERT_EQ(y.size(), 8u);
  for (const char* weight : {"2", "mod(s, 2) + 1"}) {
    SCOPED_TRACE(weight);
    double sw = 0, swy = 0;
    std::vector<double> w;
    for (size_t i = 0; i < y.size(); ++i) {
      w.push_back(std::string(weight) == "2" ? 2 : subject[i] % 2 + 1);
      sw += w[i], swy += w[i] * y[i];
    }
    const double ybar = swy / sw;
    double m2ll = 0;
    for (size_t i = 0; i < y.size(); ++i) m2ll += w[i] * (std::log(2 * M_PI) + (y[i] - ybar) * (y[i] - ybar));
    const int rc = Run("data z; infile \"" + src("tests/rancurv/data/tiny_var.csv") +
                       "\" dsd firstobs=2; input s y; run;\n"
                       "proc rancurv data=z;\n  parms b0=0 s2=1;\n  mu = b0 + u;\n  model y ~ normal(mu, 1);\n"
                       "  random u ~ normal(0, s2) subject=s;\n  w = " + std::string(weight) +
                       ";\n  replicate w;\nrun;\n");
    EXPECT_TRUE(rc == 0 || rc == 4) << Log();
    const auto* fit = Table("FitStatistics");
    const auto* est = Table("ParameterEstimates");
    ASSERT_TRUE(fit != nullptr && est != nullptr) << Log();
    EXPECT_NEAR(Num(*fit, 0, "Value"), m2ll, 1e-7);
    EXPECT_NEAR(Num(*est, 0, "Estimate"), ybar, 1e-6);
    EXPECT_LT(std::fabs(Num(*est, 1, "Estimate")), 1e-5);
  }
}

// The one-effect and first-order methods weight their subjects' terms
// too: the start objective against the weighted sums in R (the herds'
// integrate() terms; the Orange trees' first-order terms, tree t weighted
// (t mod 2) + 1).
TEST_F(rcv_fit_e2e, ReplicateWeightsTheOneEffectAndFirstOrderMethods) {
  const auto ref = reference("rancurv_replicate_ref.csv");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp method=hardy fd=central qtol=1e-10 tech=none;\n" + kReplicateHerds + "run;\n"), 0)
      << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("rep_hardy,nll_start"), 1e-7);
  ASSERT_EQ(Run(rcv_orange_data() + "proc rancurv data=orange method=firo fd=central tech=none;\n"
                "  parms b1=190 b2=700 b3=350 s2u=1000 s2e=60;\n"
                "  mu = (b1 + u) / (1 + exp(-(age - b2) / b3));\n"
                "  model circ ~ normal(mu, s2e);\n  random u ~ normal(0, s2u) subject=tree;\n"
                "  w = mod(tree, 2) + 1;\n  replicate w;\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("rep_firo,nll_start"), 1e-8);
}

// A weight of 0 (or missing) leaves its records unused: the herds of
// weight h mod 3 = 0 drop out, and the others count with their weights. A
// second REPLICATE statement, or a weight that is a parameter, is refused.
TEST_F(rcv_fit_e2e, ReplicateWeightsOfZeroDropTheirRecords) {
  const auto ref = reference("rancurv_replicate_ref.csv");
  const std::string program = std::string(kReplicateHerds).replace(std::string(kReplicateHerds).find("+ 1;"), 4, ";");
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=none;\n" + program + "run;\n"), 0) << Log();
  const auto* dim = Table("Dimensions");
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(Num(*dim, 1, "Value"), ref.at("rep_zero,unused"));
  EXPECT_EQ(Num(*dim, 3, "Value"), ref.at("rep_zero,subjects"));
  EXPECT_NE(Run(cbpp_data() + "proc rancurv data=cbpp;\n" + kReplicateHerds + "  replicate size;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(503, 12)) << Log();
  EXPECT_NE(Run(cbpp_data() + "proc rancurv data=cbpp;\n" +
                std::string(kReplicateHerds).replace(std::string(kReplicateHerds).find("replicate w"), 11, "replicate s2u") +
                "run;\n"),
            0);
  EXPECT_TRUE(Logged(503, 22)) << Log();
  EXPECT_EQ(Step()["exit"], 3000);
}

// DISCRETE random effects: the mixture objective and its analytic gradient
// at fixed parameters against the likelihood written out in R and
// numDeriv's gradient (tests/reference/rancurv_discrete.R): three points
// on the herds (one given by a parameter, one by a number, the third
// derived), and two random effects of the epilepsy counts on three points.
struct Discrete {
  const char* name;
  const char* data;
  const char* parms;
  const char* program;
  const char* ref;
  int n;
};
void PrintTo(const Discrete& d, std::ostream* os) { *os << d.name; }

class rcv_discrete : public rcv_fit_e2e, public ::testing::WithParamInterface<Discrete> {};

TEST_P(rcv_discrete, ObjectiveAndGradientAreTheRMixture) {
  const Discrete c = GetParam();
  const auto ref = reference("rancurv_discrete_ref.csv");
  const std::string data = std::string(c.data) == "epil" ? rcv_epil_data() : cbpp_data();
  ASSERT_EQ(Run(data + "proc rancurv data=" + c.data + " tech=none;\n  parms " + c.parms + ";\n" + c.program + "run;\n"), 0)
      << Log();
  const std::string k = std::string(c.ref) + ",";
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at(k + "nll"), 1e-9);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (int i = 0; i < c.n; ++i) {
    const double g = ref.at(k + "g" + std::to_string(i + 1));
    EXPECT_NEAR(Num(*est, static_cast<size_t>(i), "Gradient"), g, 1e-7 * std::max(1.0, std::fabs(g))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, rcv_discrete,
    ::testing::Values(
        Discrete{"ThreePoints", "cbpp", "b1=-1.4 b2=-0.9 b3=-1.1 b4=-1.6 a1=0.8 p1=0.25 p2=0.3",
                 "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n  p = 1/(1+exp(-eta));\n"
                 "  model incidence ~ binomial(size, p);\n"
                 "  random u ~ discrete([a1, p1], [-0.5, p2]) subject=herd;\n",
                 "d3", 7},
        Discrete{"TwoEffects", "epil", "b0=1.5 b1=-0.3 b2=0.9 b3=0 a0=0.5 a1=0.05 p1=0.3 c0=-0.4 c1=-0.1 p2=0.25",
                 "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n  model y ~ poisson(mu);\n"
                 "  random u0 u1 ~ discrete([a0, a1, p1], [c0, c1, p2]) subject=subject;\n",
                 "de", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Expressions as the arguments of MODEL and RANDOM: each program written
// once with the expressions in the statements and once with them computed
// by programming statements first gives the same fit (-2 log likelihood,
// estimates, standard errors).
struct ExprCase {
  const char* name;
  const char* data;
  const char* options;
  const char* parms;
  const char* with_expressions;
  const char* computed_first;
};
void PrintTo(const ExprCase& c, std::ostream* os) { *os << c.name; }

class rcv_expr : public rcv_fit_e2e, public ::testing::WithParamInterface<ExprCase> {
 protected:
  static std::string data(const std::string& name) {
    return name == "orange" ? rcv_orange_data() : name == "epil" ? rcv_epil_data() : cbpp_data();
  }
  // -2 log likelihood, then each estimate and standard error.
  std::vector<double> Fit(const ExprCase& c, const char* program) {
    std::vector<double> v;
    const int rc = Run(data(c.data) + "proc rancurv data=" + c.data + " gconv=0 absgconv=1e-9 " + c.options +
                       ";\n  parms " + c.parms + ";\n" + program + "run;\n");
    EXPECT_EQ(rc, 0) << Log();
    const auto* fit = Table("FitStatistics");
    const auto* est = Table("ParameterEstimates");
    EXPECT_NE(fit, nullptr);
    EXPECT_NE(est, nullptr);
    if (fit == nullptr || est == nullptr) return v;
    EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "Status"), 0);
    v.push_back(Num(*fit, 0, "Value"));
    for (size_t i = 0; i < (*est)["rows"].size(); ++i) {
      v.push_back(Num(*est, i, "Estimate"));
      v.push_back(Num(*est, i, "StandardError"));
    }
    return v;
  }
};

TEST_P(rcv_expr, IsTheFitOfTheExpressionsComputedFirst) {
  const ExprCase c = GetParam();
  const std::vector<double> a = Fit(c, c.with_expressions), b = Fit(c, c.computed_first);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 3u);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-10 * std::max(1.0, std::fabs(b[i]))) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, rcv_expr,
    ::testing::Values(
        ExprCase{"NormalMeanAndLogVariance", "orange", "qpoints=3", "b1=20 b2=0.1 ls=2.8 s2e=200",
                 "  model circ ~ normal(b1 + b2*age + u, s2e);\n  random u ~ normal(0, exp(2*ls)) subject=tree;\n",
                 "  mu = b1 + b2*age + u;\n  v = exp(2*ls);\n  model circ ~ normal(mu, s2e);\n"
                 "  random u ~ normal(0, v) subject=tree;\n"},
        ExprCase{"Binomial", "cbpp", "qpoints=5", "b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5",
                 "  model incidence ~ binomial(size, 1/(1+exp(-(b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u))));\n"
                 "  random u ~ normal(0, s2u) subject=herd;\n",
                 "  p = 1/(1+exp(-(b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u)));\n"
                 "  model incidence ~ binomial(size, p);\n  random u ~ normal(0, s2u) subject=herd;\n"},
        ExprCase{"BinaryWithNegativeMean", "cbpp", "qpoints=5", "b0=0 b1=-1 s=0.7",
                 "  inf1 = (incidence > 0);\n  model inf1 ~ binary(1/(1+exp(-(b0 + b1*(period>1) + u))));\n"
                 "  random u ~ normal(-0.5, s*s) subject=herd;\n",
                 "  inf1 = (incidence > 0);\n  p = 1/(1+exp(-(b0 + b1*(period>1) + u)));\n  s2 = s*s;\n"
                 "  model inf1 ~ binary(p);\n"
                 "  random u ~ normal(-0.5, s2) subject=herd;\n"},
        ExprCase{"PoissonTwoEffects", "epil", "qpoints=1", "b0=1.5 b1=-0.3 b2=0.9 b3=0 l0=-0.7 l1=-1.5 c=0",
                 "  model y ~ poisson(exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v));\n"
                 "  random u0 u1 ~ normal([0, 0], [exp(2*l0), c*exp(l0+l1), exp(2*l1)]) subject=subject;\n",
                 "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n  g11 = exp(2*l0);\n"
                 "  g21 = c*exp(l0+l1);\n  g22 = exp(2*l1);\n  model y ~ poisson(mu);\n"
                 "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=subject;\n"},
        ExprCase{"GeneralLogLikelihood", "orange", "qpoints=1", "b1=190 b2=700 b3=350 s2u=1000 s2e=60",
                 "  model circ ~ general(-0.5*(log(2*3.141592653589793*s2e) + (circ - (b1 + u) / (1 + exp(-(age - b2) / "
                 "b3)))**2/s2e));\n  random u ~ normal(0, s2u) subject=tree;\n",
                 "  ll = -0.5*(log(2*3.141592653589793*s2e) + (circ - (b1 + u) / (1 + exp(-(age - b2) / b3)))**2/s2e);\n"
                 "  model circ ~ general(ll);\n  random u ~ normal(0, s2u) subject=tree;\n"},
        ExprCase{"FirstOrder", "orange", "method=firo fd=central", "b1=190 b2=700 b3=350 s2u=1000 s2e=60",
                 "  model circ ~ normal((b1 + u) / (1 + exp(-(age - b2) / b3)), s2e);\n"
                 "  random u ~ normal(0, s2u) subject=tree;\n",
                 "  mu = (b1 + u) / (1 + exp(-(age - b2) / b3));\n  model circ ~ normal(mu, s2e);\n"
                 "  random u ~ normal(0, s2u) subject=tree;\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Written with expressions, the Orange trees' normal random intercept is
// still lme's maximum likelihood, and the epilepsy counts' random intercept
// and slope, their covariance written through log standard deviations,
// reach R's Laplace optimum (-2 log likelihood, the fixed effects and
// their standard errors, which the covariance's form leaves unchanged;
// tests/reference/rancurv_glmm.R).
TEST_F(rcv_fit_e2e, ExpressionArgumentsReachTheRFits) {
  const auto ref = reference();
  ASSERT_EQ(Run(rcv_orange_data() +
                "proc rancurv data=orange gconv=0 absgconv=1e-9 qpoints=1;\n"
                "  parms b1=20 b2=0.1 s2u=300 s2e=200;\n"
                "  model circ ~ normal(b1 + b2*age + u, s2e*1);\n"
                "  random u ~ normal(0*b1, s2u) subject=tree;\n"
                "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("orange,m2ll"), 1e-6);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    const double want = ref.at("orange,est" + std::to_string(i + 1));
    EXPECT_NEAR(Num(*est, i, "Estimate"), want, 1e-6 * std::max(1.0, std::fabs(want))) << i;
  }
  ASSERT_EQ(Run(rcv_epil_data() +
                "proc rancurv data=epil qpoints=1 gconv=0 absgconv=1e-9;\n"
                "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 l0=-0.7 l1=-1.5 c=0;\n"
                "  model y ~ poisson(exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v));\n"
                "  random u0 u1 ~ normal([0, 0], [exp(2*l0), c*exp(l0+l1), exp(2*l1)]) subject=subject;\n"
                "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("epil_q1,m2ll"), 1e-6);
  ExpectEstimates(ref, "epil_q1,", 4, 1e-6);
}

// The negative binomial, gamma and t distributions of MODEL (T and TDIST
// alike), each with a normal random intercept, at 21 points: -2 log L,
// estimates and standard errors are those of the same likelihood in R with
// integrate() per subject (tests/reference/rancurv_dists.R).
struct Dist {
  const char* name;
  const char* parms;
  const char* program;
  size_t n;
};
void PrintTo(const Dist& c, std::ostream* os) { *os << c.name; }

class rcv_dist : public rcv_fit_e2e, public ::testing::WithParamInterface<Dist> {};

TEST_P(rcv_dist, IsTheRIntegral) {
  const Dist c = GetParam();
  const auto ref = reference("rancurv_dists_ref.csv");
  ASSERT_EQ(Run("data d; infile \"" + src("tests/rancurv/data/dists.csv") +
                "\" dsd firstobs=2; input s x y g t; run;\n"
                "proc rancurv data=d qpoints=21 gconv=0 absgconv=1e-9;\n  parms " +
                c.parms + ";\n" + c.program + "  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
            0)
      << Log();
  const std::string key = std::string(c.name) + ",";
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(key + "m2ll"), 1e-6);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t i = 0; i < c.n; ++i) {
    const double e = ref.at(key + "est" + std::to_string(i + 1)), se = ref.at(key + "se" + std::to_string(i + 1));
    EXPECT_NEAR(Num(*est, i, "Estimate"), e, 2e-6 * std::max(1.0, std::fabs(e))) << i;
    EXPECT_NEAR(Num(*est, i, "StandardError"), se, 1e-4 * se) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, rcv_dist,
    ::testing::Values(Dist{"negbin", "b0=1 b1=0.5 k=3 s2u=0.25",
                           "  mu = exp(b0 + b1*x + u);\n  model y ~ negbin(k, k/(k+mu));\n", 4},
                      Dist{"gamma", "b0=1 b1=0.5 a=2 s2u=0.25",
                           "  mu = exp(b0 + b1*x + u);\n  model g ~ gamma(a, mu/a);\n", 4},
                      Dist{"t4", "b0=1 b1=0.5 s2=0.2 s2u=0.25", "  model t ~ t(b0 + b1*x + u, s2, 4);\n", 4},
                      Dist{"tnu", "b0=1 b1=0.5 s2=0.2 nu=4 s2u=0.25",
                           "  mu = b0 + b1*x + u;\n  model t ~ tdist(mu, s2, nu);\n", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// An argument that is no expression gets the parser's numbered message and
// a failed step, never a fit. An expression is computed where its statement
// stands: one that reads a variable the program computes only after the
// MODEL statement is missing on every record, which the step says. A
// PREDICT statement without OUT= would compute for nothing: it is refused.
struct BadArg {
  const char* name;
  const char* statements;
  int number;
  int set = 101;
};
void PrintTo(const BadArg& c, std::ostream* os) { *os << c.name; }

class rcv_bad_arg : public rcv_fit_e2e, public ::testing::WithParamInterface<BadArg> {};

TEST_P(rcv_bad_arg, GetsAMessage) {
  const BadArg c = GetParam();
  const int rc = Run(cbpp_data() + "proc rancurv data=cbpp;\n  parms b1=-1 s2u=0.5;\n" + c.statements + "run;\n");
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(Logged(c.set, c.number)) << Log();
  EXPECT_EQ(Table("FitStatistics"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, rcv_bad_arg,
    ::testing::Values(
        BadArg{"DanglingOperator", "  model incidence ~ binomial(size, 1/(1+exp(-(b1 + u))) +);\n"
               "  random u ~ normal(0, s2u) subject=herd;\n", 3},
        BadArg{"MissingOperator", "  model incidence ~ binomial(size, b1 u);\n"
               "  random u ~ normal(0, s2u) subject=herd;\n", 16},
        BadArg{"UnclosedParenthesis", "  model incidence ~ binomial(size, 1/(1+exp(-(b1 + u)));\n"
               "  random u ~ normal(0, s2u) subject=herd;\n", 2},
        BadArg{"PredictWithoutOut", "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
               "  random u ~ normal(0, s2u) subject=herd;\n  predict p;\n", 361, 503},
        BadArg{"EmptyArgument", "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
               "  random u ~ normal(, s2u) subject=herd;\n", 3}),
    [](const auto& info) { return std::string(info.param.name); });


// Programs that keep values from one record to the next (RETAIN; the
// previous response in data order, across subjects) against the same
// model with that value read as a data variable (lagy), and against R's
// integrals written out (tests/reference/rancurv_state.R): the objective
// at the start values by adaptive quadrature, quadrature about the prior
// mean, the one-effect method (the exact integral), the first-order
// method (exact for a mean linear in u), and without random effects; by
// importance sampling both programs see the same draws.
struct StateCase {
  const char* name;
  const char* options;
  const char* ref;  // R's value, or null
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class rcv_state : public rcv_fit_e2e, public ::testing::WithParamInterface<StateCase> {
 protected:
  // NegLogLike at the start of the program keeping the previous response
  // (retain) or reading it (lagy).
  double Start(const StateCase& c, bool retain) {
    std::string body = retain ? "  retain last 0;\n" : "";
    const std::string lag = retain ? "last" : "lagy";
    const bool random = std::string(c.name) != "NoRandomEffects";
    if (std::string(c.name) == "FirstOrder") {
      body += "  mu = b0 + b1*" + lag + " + b2*x + u;\n";
    } else {
      body += "  lam = exp(b0 + b1*" + lag + (random ? " + u" : "") + ");\n";
    }
    if (retain) body += "  last = y;\n";
    body += std::string(c.name) == "FirstOrder" ? "  model y ~ normal(mu, 0.8);\n" : "  model y ~ poisson(lam);\n";
    if (random) body += "  random u ~ normal(0, s2u) subject=s;\n";
    const std::string parms = std::string(c.name) == "FirstOrder" ? "b0=0.5 b1=0.1 b2=0.2 s2u=0.5"
                              : random                            ? "b0=0.5 b1=0.1 s2u=0.5"
                                                                  : "b0=0.5 b1=0.1";
    EXPECT_EQ(Run(StateData() + "proc rancurv data=d tech=none " + c.options + ";\n  parms " + parms + ";\n" + body +
                  "run;\n"),
              0)
        << Log();
    const auto* p = Table("Parameters");
    return p != nullptr ? Num(*p, 0, "NegLogLike") : -1;
  }
  static std::string StateData() {
    return "data d; infile \"" + src("tests/rancurv/data/state.csv") +
           "\" dsd firstobs=2; input s y lagy x; first = _n_ = 1; run;\n";
  }
};

TEST_P(rcv_state, IsTheLikelihoodOfTheValuesReadAsData) {
  const StateCase c = GetParam();
  const double kept = Start(c, true), read = Start(c, false);
  EXPECT_NEAR(kept, read, 1e-12);
  if (c.ref != nullptr) {
    EXPECT_NEAR(kept, reference("rancurv_state_ref.csv").at(c.ref), 1e-8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, rcv_state,
    ::testing::Values(StateCase{"Adaptive", "qpoints=5", "pois,agq5"}, StateCase{"NoAd", "qpoints=5 noad", "pois,noad5"},
                      StateCase{"Sampling", "method=isamp qpoints=50 seed=3", nullptr},
                      StateCase{"OneEffect", "method=hardy fd=central qtol=1e-10", "pois,exact"},
                      StateCase{"FirstOrder", "method=firo fd=central", "normal,exact"},
                      StateCase{"NoRandomEffects", "", "pois,fixed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fit of a program that keeps values: the Poisson model above by
// adaptive quadrature reaches R's maximum; a kept value computed from a
// parameter (m = y - b0, read by the next record) carries its derivatives
// from record to record, so that the analytic gradient gives the fit of
// the same model written with the data.
TEST_F(rcv_state, FitsWithTheKeptValuesAndTheirDerivatives) {
  const auto ref = reference("rancurv_state_ref.csv");
  ASSERT_EQ(Run(StateData() + "proc rancurv data=d qpoints=5 gconv=0 absgconv=1e-9;\n  parms b0=0.5 b1=0.1 s2u=0.5;\n"
                "  retain last 0;\n  lam = exp(b0 + b1*last + u);\n  last = y;\n  model y ~ poisson(lam);\n"
                "  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("fit,m2ll"), 1e-7);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(Num(*Table("ParameterEstimates"), i, "Estimate"), ref.at("fit,est" + std::to_string(i + 1)), 1e-6) << i;
  std::vector<double> fits[2];
  for (int retain = 0; retain < 2; ++retain) {
    const std::string body = retain == 1 ? "  retain m 0;\n  mu = b0 + b1*m + b2*x + u;\n  m = y - b0;\n"
                                         : "  mu = b0 + b1*(lagy - b0*(1 - first)) + b2*x + u;\n";
    ASSERT_EQ(Run(StateData() + "proc rancurv data=d qpoints=3 gconv=0 absgconv=1e-9;\n"
                  "  parms b0=0.5 b1=0.1 b2=0.2 s2u=0.5 s2e=1;\n" + body +
                  "  model y ~ normal(mu, s2e);\n  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
              0)
        << Log();
    fits[retain].push_back(Num(*Table("FitStatistics"), 0, "Value"));
    for (size_t i = 0; i < 5; ++i) {
      fits[retain].push_back(Num(*Table("ParameterEstimates"), i, "Estimate"));
      fits[retain].push_back(Num(*Table("ParameterEstimates"), i, "StandardError"));
    }
  }
  for (size_t k = 0; k < fits[0].size(); ++k) EXPECT_NEAR(fits[1][k], fits[0][k], 1e-9 * (1 + std::fabs(fits[0][k]))) << k;
}

// A random-intercept variance whose maximum likelihood is 0
// (tests/reference/rancurv_zero_g.R): with BOUNDS s2 >= 0 every method
// reaches the Poisson model of one mean at G = 0 (only the means count
// there), from a start inside and from a start at the bound itself, and
// shows the variance at its bound with the Gaussian identity's gradient;
// RANDOM OUT= and PREDICT OUT= have every row, the modes the means 0 with
// no variance and the predictions the fixed-effects ones
// (tests/reference/rancurv_eb_boundary.R). With two random effects whose slope variance goes to 0 (a singular G)
// the fit is that of the random intercept alone (R's, at 5 points:
// tests/reference/rancurv_isamp.R).
TEST_F(rcv_fit_e2e, ZeroAndSingularCovariancesReachTheBoundaryMaximum) {
  const auto ref = reference("rancurv_zero_ref.csv"), ref_out = reference("rancurv_ebbound_ref.csv");
  const std::string data = "data d; input s y @@; datalines;\n1 2 1 3 2 3 2 2 3 2 3 3 4 3 4 2\n;\n";
  for (const char* options : {"", "qpoints=5", "qpoints=3 noad", "method=isamp qpoints=20 seed=1"})
    for (const char* start : {"1", "0"}) {
      SCOPED_TRACE(std::string(options) + " s2=" + start);
      ASSERT_EQ(Run(data + "proc rancurv data=d gconv=0 absgconv=1e-9 " + options + ";\n  parms b0=1 s2=" + start +
                    ";\n  bounds s2 >= 0;\n  model y ~ poisson(exp(b0 + u));\n"
                    "  random u ~ normal(0, s2) subject=s out=re;\n  predict exp(b0 + u) out=pp;\nrun;\n"),
                0)
          << Log();
      const auto re = Csv("re.csv"), pp = Csv("pp.csv");
      ASSERT_EQ(re.size(), 5u);
      ASSERT_EQ(pp.size(), 9u);
      for (size_t r = 1; r < re.size(); ++r) {
        EXPECT_EQ(std::stod(re[r][2]), ref_out.at("zpois,re" + std::to_string(r) + "_1_u")) << r;
        EXPECT_EQ(std::stod(re[r][3]), ref_out.at("zpois,re" + std::to_string(r) + "_1_se")) << r;
      }
      for (size_t r = 1; r < pp.size(); ++r) {
        EXPECT_NEAR(std::stod(pp[r][2]), ref_out.at("zpois,pred" + std::to_string(r) + "_pred"), 1e-6) << r;
        EXPECT_NEAR(std::stod(pp[r][3]), ref_out.at("zpois,pred" + std::to_string(r) + "_se"), 1e-6) << r;
      }
      EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("zero,m2ll"), 1e-9);
      const auto* est = Table("ParameterEstimates");
      ASSERT_NE(est, nullptr);
      EXPECT_NEAR(Num(*est, 0, "Estimate"), ref.at("zero,b0"), 1e-6);
      EXPECT_EQ(Num(*est, 1, "Estimate"), 0);
      EXPECT_EQ(Text(*est, 1, "ActiveBC"), "Lower BC");
      EXPECT_NEAR(Num(*est, 1, "Gradient"), ref.at("zero,grad_s2"), 1e-5);
    }
  const auto r5 = reference("rancurv_isamp_ref.csv");
  ASSERT_EQ(Run(rcv_epil_data() + "proc rancurv data=epil qpoints=5 gconv=0 absgconv=1e-9;\n"
                "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s2u=0.25 s2w=0.1;\n  bounds s2w >= 0;\n"
                "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u + w*lage);\n  model y ~ poisson(mu);\n"
                "  random u w ~ normal([0, 0], [s2u, 0, s2w]) subject=subject;\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), r5.at("epil1_q5,m2ll"), 1e-6);
  ExpectEstimates(r5, "epil1_q5,", 5, 1e-6);
  EXPECT_EQ(Num(*Table("ParameterEstimates"), 5, "Estimate"), 0);
}

// A covariance that is not positive semidefinite: the first-order method
// takes the linearized model's normal likelihood while every subject's
// V = Z G Z' + diag(v) is positive definite (R's, in
// tests/reference/rancurv_zero_g.R); quadrature has no such likelihood and
// says so.
TEST_F(rcv_fit_e2e, AnIndefiniteCovarianceServesTheFirstOrderMethodOnly) {
  const std::string step =
      "data d; infile \"" + src("tests/rancurv/data/state.csv") +
      "\" dsd firstobs=2; input s y lagy x; run;\nproc rancurv data=d tech=none METHOD;\n  parms b0=0.5 b2=0.2;\n"
      "  model y ~ normal(b0 + b2*x + u + w*x, 0.8);\n  random u w ~ normal([0, 0], [1, 1.5, 1]) subject=s;\nrun;\n";
  auto with = [&](const std::string& method) { return step.substr(0, step.find("METHOD")) + method + step.substr(step.find("METHOD") + 6); };
  ASSERT_EQ(Run(with("method=firo fd=central")), 0) << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), reference("rancurv_zero_ref.csv").at("firo_indefinite,nll"), 1e-9);
  EXPECT_NE(Run(with("qpoints=3")), 0);
  EXPECT_TRUE(Logged(503, 132)) << Log();
  EXPECT_TRUE(Logged(503, 232)) << Log();
}

// A normal random intercept by METHOD=HARDY at the default QTOL: the
// estimates, -2 log likelihood and the standard errors from the Hessian of
// the objective are those of the exact marginal likelihood (numDeriv's
// Hessian in R, tests/reference/rancurv_normal_ri.R). Small steps in the
// objective, from where the integrand's peak falls among the abscissae,
// would show in the differences of the Hessian.
TEST_F(rcv_fit_e2e, TheOneEffectMethodGivesTheExactNormalStandardErrors) {
  const auto ref = reference("rancurv_normal_ri_ref.csv");
  ASSERT_EQ(Run("data d; infile \"" + src("tests/rancurv/data/normal_ri.csv") +
                "\" dsd firstobs=2; input id x z; run;\n"
                "proc rancurv data=d method=hardy;\n  parms b0=0.8 b1=0.5 s2u=0.5 s2e=0.8;\n"
                "  model z ~ normal(b0 + b1*x + u, s2e);\n  random u ~ normal(0, s2u) subject=id;\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("fit,m2ll"), 1e-6);
  ExpectEstimates(ref, "fit,", 4, 1e-6);
}

// Two random effects: the product rule's points are placed by the lower
// Cholesky factor of the scale matrix (the inverse negative Hessian at the
// mode, or G without adaptation), as the rule written out in R
// (tests/reference/rancurv_agq2.R): the objective at the start with three
// adaptive points and five points about the mean, and the three-point
// rule's optimum, which the analytic gradient of the rule reaches. Without
// a technique nothing is optimized and no gradient warning is given.
TEST_F(rcv_fit_e2e, TwoEffectsArePlacedByTheLowerFactorOfTheScale) {
  const auto ref = reference("rancurv_agq2_ref.csv");
  const std::string body =
      "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s11=0.25 s12=0.02 s22=0.04;\n"
      "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n"
      "  model y ~ poisson(mu);\n"
      "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\nrun;\n";
  for (const auto& [options, key] : {std::pair{"qpoints=3", "agq3"}, std::pair{"qpoints=5 noad", "noad5"}}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(Run(rcv_epil_data() + "proc rancurv data=epil tech=none " + options + ";\n" + body), 0) << Log();
    EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at(std::string(key) + ",nll_start"), 1e-8);
    EXPECT_FALSE(Logged(549, 136)) << Log();
  }
  ASSERT_EQ(Run(rcv_epil_data() + "proc rancurv data=epil qpoints=3 gconv=0 absgconv=1e-9;\n" + body), 0) << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("agq3,m2ll"), 1e-7);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t i = 0; i < 7; ++i)
    EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at("agq3,est" + std::to_string(i + 1)), 2e-6) << i;
}

// Three random effects whose covariance is singular (the third the sum of
// the first two): the adaptive points follow the lower Cholesky factor of
// the singular inverse Hessian (G^-1 + H)^-1, with the prior's quadratic
// form at each point in its singular form, as the rule written out in R
// (tests/reference/rancurv_singular_g.R): the objective at the start with
// one, three and five points per effect.
TEST_F(rcv_fit_e2e, ASingularCovarianceIsIntegratedByTheLowerFactor) {
  const auto ref = reference("rancurv_singular_ref.csv");
  for (int q : {1, 3, 5}) {
    ASSERT_EQ(Run(rcv_epil_data() + "proc rancurv data=epil tech=none qpoints=" + std::to_string(q) + ";\n"
                  "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s11=0.25 s12=0.02 s22=0.04;\n"
                  "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v + u2*v*v);\n  model y ~ poisson(mu);\n"
                  "  random u0 u1 u2 ~ normal([0, 0, 0], [s11, s12, s22, s11+s12, s12+s22, s11+2*s12+s22])"
                  " subject=subject;\nrun;\n"),
              0)
        << Log();
    EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("sing" + std::to_string(q) + ",nll_start"), 1e-8) << q;
  }
}

// The search for the empirical Bayes modes by default stops on steps below
// 1.110223024625157e-12 and accepts a step that raises the objective by
// at most 1e-8: the same run as with those values given.
TEST_F(rcv_fit_e2e, TheModeSearchDefaultsAreItsTolerances) {
  std::vector<std::string> out;
  for (const char* o : {"", " ebtol=1.110223024625157e-12 ebsstol=1e-8", " ebtol=1e-11 ebsstol=1e-4"}) {
    // Three iterations do not reach the optimum: the step warns (code 4).
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=5 maxiter=3" + o + ";\n" + kCbpp + "run;\n"), 4)
        << Log();
    out.push_back(Table("ParameterEstimates")->dump());
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_NE(out[0], out[2]);
}

// With a print level (PALL, PINIT, PSHORT, PSUMMARY) RANCURV adds no
// estimates, Hessian or covariance table of its own: the optimizer's
// report shows the estimates at PALL and PINIT, its t tests with RANCURV's
// DF (the herds less one), not the observations used, so that its p-values
// are those RANCURV prints without a print level; the short and summary
// reports show none.
TEST_F(rcv_fit_e2e, APrintLevelLeavesTheEstimatesToTheOptimizersReport) {
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=5 hess cov corr;\n" + kCbpp + "run;\n"), 0) << Log();
  const nlohmann::json own = *Table("ParameterEstimates");
  for (const char* level : {"pall", "pinit", "pshort", "psummary"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=5 hess cov corr " + level + ";\n" + kCbpp + "run;\n"), 0)
        << Log();
    for (const auto& t : Step()["tables"])
      EXPECT_EQ(t["path"].get<std::string>().rfind("Zoru.RCV.", 0) == 0 &&
                    (t["name"] == "ParameterEstimates" || t["name"] == "Hessian" || t["name"] == "CovMatParmEst" ||
                     t["name"] == "CorrMatParmEst"),
                false)
          << t["path"];
    const int k = TableCount("ParameterEstimates") - 1;
    const bool full = std::string(level) == "pall" || std::string(level) == "pinit";
    ASSERT_EQ(k >= 0, full);
    if (!full) continue;
    const auto* fin = Table("ParameterEstimates", k);
    ASSERT_GE(Column(*fin, "Probt"), 0);
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(Num(*fin, i, "Probt"), Num(own, i, "Probt"), 1e-12) << i;
  }
}

// GRADCHECK= reaches the optimizer's start pass: with a print level
// GRADCHECK (DETAIL) prints its test of the analytic gradient, one row per
// parameter; FAST and NONE print none, and neither does DETAIL without a
// print level.
TEST_F(rcv_fit_e2e, GradcheckAsksTheOptimizerForItsTest) {
  for (const char* o : {"gradcheck psummary", "gradcheck=detail pshort", "gradcheck=fast psummary",
                        "gradcheck=none psummary", "gradcheck"}) {
    SCOPED_TRACE(o);
    ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=none " + o + ";\n" + kCbpp + "run;\n"), 0)
        << Log();
    const auto* t = Table("GradTest");
    const bool detail = std::string(o).find("gradcheck ") == 0 || std::string(o).find("detail") != std::string::npos;
    ASSERT_EQ(t != nullptr, detail) << Log();
    if (t == nullptr) continue;
    ASSERT_EQ((*t)["rows"].size(), 5u);
    const char* names[] = {"b1", "b2", "b3", "b4", "s2u"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Text(*t, i, "Variable"), names[i]) << i;
  }
}

// FD= gives the gradient by differences of the objective: forward
// differences (FD=FORWARD, and FD or FD=r until the optimum is near) take
// more objective calls than the analytic gradient and central ones more
// still; the fit reaches the same optimum to the differences' accuracy.
// METHOD=HARDY uses forward differences unless FD= says otherwise.
TEST_F(rcv_fit_e2e, FiniteDifferencesChangeTheRun) {
  const auto ref = reference();
  auto calls = [&](const std::string& options, const std::string& key, double tol) {
    SCOPED_TRACE(options);
    const int rc = Run(cbpp_data() + "proc rancurv data=cbpp qpoints=5 " + options + ";\n" + kCbpp + "run;\n");
    EXPECT_EQ(rc, 0) << Log();
    const auto* h = Table("IterHistory");
    if (h == nullptr) return -1.0;
    if (!key.empty()) ExpectEstimates(ref, key, 5, tol);
    return Num(*h, (*h)["rows"].size() - 1, "Calls");
  };
  const double analytic = calls("gconv=1e-12", "cbpp_q5,", 1e-5);
  const double forward = calls("gconv=1e-12 fd=forward", "cbpp_q5,", 1e-4);
  const double central = calls("gconv=1e-12 fd=central", "cbpp_q5,", 1e-5);
  EXPECT_GT(forward, 2 * analytic);
  EXPECT_GT(central, forward);
  EXPECT_EQ(calls("gconv=1e-12 fd", "", 0), forward);
  EXPECT_EQ(calls("gconv=1e-12 fd=0.01", "", 0), forward);
  EXPECT_NE(calls("method=hardy", "", 0), calls("method=hardy fd=central", "", 0));
}

// Importance sampling with 50 draws about the modes, over ten seeds: the
// mean of -2 log L is the exact value within the spread, and the spread is
// that of the rule written out in R with other draws
// (tests/reference/rancurv_isamp_spread.R): the default proposal (twice
// the inverse negative Hessian) and the Laplace one (QSCALEFAC=1/sqrt 2),
// common deviates for all subjects.
TEST_F(rcv_fit_e2e, ImportanceSamplingSpreadsAsItsRuleOverSeeds) {
  const auto ref = reference("rancurv_isamp_spread_ref.csv");
  const double exact = ref.at("isamp,exact_m2ll");
  for (const auto& [scale, key] : {std::pair{"", "default"}, std::pair{" qscalefac=0.7071067811865476", "laplace"}}) {
    SCOPED_TRACE(key);
    std::vector<double> v;
    for (int seed = 1; seed <= 10; ++seed) {
      ASSERT_EQ(Run(rcv_epil_data() + "proc rancurv data=epil method=isamp qpoints=50 tech=none seed=" +
                    std::to_string(seed) + scale +
                    ";\n  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s2u=0.25;\n"
                    "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u);\n  model y ~ poisson(mu);\n"
                    "  random u ~ normal(0, s2u) subject=subject;\nrun;\n"),
                0)
          << Log();
      v.push_back(2 * Num(*Table("Parameters"), 0, "NegLogLike"));
    }
    double mean = 0, ss = 0;
    for (double x : v) mean += x / 10;
    for (double x : v) ss += (x - mean) * (x - mean);
    const double sd = std::sqrt(ss / 9), want = ref.at(std::string(key) + ",sd");
    EXPECT_LT(std::fabs(mean - exact), 3 * want / std::sqrt(10.0));
    EXPECT_GT(sd, want / 2.5);
    EXPECT_LT(sd, want * 2.5);
  }
}

// A start where observations are impossible (Poisson means below 0 at x =
// 2) gives objectives of 1e20 and more, against which the relative
// convergence criteria hold after the first step: the fit goes on from
// there and reaches the maximum (the mean of the counts, 0.5, and no
// slope), which it reports.
TEST_F(rcv_fit_e2e, AFitFromImpossibleObservationsGoesOnToTheMaximum) {
  ASSERT_EQ(Run("data d; input x y @@; datalines;\n1 0 2 1 1 1 2 0 1 1 2 1 1 0 2 0\n;\n"
                "proc rancurv data=d gconv=0 absgconv=1e-9;\n  parms b0=0.5 b1=-0.3;\n"
                "  model y ~ poisson(b0 + b1*x);\nrun;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), 4e20, 1e5);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 0.5, 1e-6);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), 0, 1e-6);
  EXPECT_LT(std::fabs(Num(*est, 1, "Gradient")), 1e-5);
}


// The notes of the evaluations, each subject named by its SUBJECT= value
// (the odd number of a pair for a character subject) and the iteration:
// with ITDETAILS every evaluation's failure and each subject whose Newton
// steps to its mode ran out, also where the mode optimizer (EBOPT) then
// finds the mode and the fit goes on; with DEBUG a subject whose shortened
// Newton steps never decreased its objective; a failed mode optimizer
// always. A failure noted with ITDETAILS is not noted again when the grid
// point fails. Without the option (`option`, removed) the note is not
// logged where the run otherwise succeeds.
struct Note {
  const char* name;
  std::string program;
  int number;
  const char* text;    // a part of the note's text, or null
  const char* option;  // the option whose absence leaves the note out, or null
};
void PrintTo(const Note& n, std::ostream* os) { *os << n.name; }

class rcv_note : public rcv_fit_e2e, public ::testing::WithParamInterface<Note> {
 protected:
  int Count(int set, int number) const {
    int k = 0;
    for (const auto& e : Step()["log"]) k += e["set"] == set && e["number"] == number;
    return k;
  }
};

TEST_P(rcv_note, IsLoggedWhereItsOptionAsks) {
  const Note& c = GetParam();
  Run(c.program);
  // Within a fit every evaluation notes its subjects; a failed grid point
  // notes its failure once.
  if (c.option != nullptr) {
    EXPECT_GE(Count(503, c.number), 1) << Log();
  } else {
    EXPECT_EQ(Count(503, c.number), 1) << Log();
  }
  if (c.text != nullptr) {
    EXPECT_NE(Log().find(c.text), std::string::npos) << Log();
  }
  if (c.option == nullptr) return;
  std::string without = c.program;
  without.erase(without.find(c.option), std::strlen(c.option));
  ASSERT_EQ(Run(without), 0) << Log();
  EXPECT_FALSE(Logged(503, c.number)) << Log();
}

const std::string kSubjects = "data d; input s y @@; datalines;\n1 1 2 1\n;\n";
const std::string kCbppText = "data cbpp; infile \"" + rcv_src("tests/rancurv/data/cbpp.csv") +
                              "\" dsd firstobs=2; input herd $ incidence size period; run;\n";
const std::string kLogitGeneral =
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n  p = 1/(1+exp(-eta));\n"
    "  ll = incidence*log(p) + (size-incidence)*log(1-p);\n";

INSTANTIATE_TEST_SUITE_P(
    Notes, rcv_note,
    ::testing::Values(
        Note{"NewtonStepsRunOutWithinAFit", cbpp_data() + "proc rancurv data=cbpp qpoints=1 ebsteps=2 ebopt itdetails;\n" + kCbpp + "run;\n",
             358, "At iteration 1 the Newton steps to the empirical Bayes estimates of the subject herd=", " itdetails"},
        Note{"NewtonStepsRunOutForACharacterSubject",
             kCbppText + "proc rancurv data=cbpp qpoints=1 ebsteps=2 ebopt itdetails;\n" + kCbpp + "run;\n", 359,
             "of the subject herd=", " itdetails"},
        Note{"NoShortenedStepDecreases", kSubjects + "proc rancurv data=d tech=none qpoints=1 debug;\n  parms b0=-80 s2=1e5;\n"
             "  ll = y*(b0 + u) - exp(b0 + u);\n  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=s;\nrun;\n",
             356, "At iteration 1 no shortened Newton step decreased the empirical Bayes objective of the subject s=1.", nullptr},
        Note{"TheModeOptimizerFails", kSubjects + "proc rancurv data=d tech=none qpoints=1 ebopt ebsteps=2;\n  parms b0=0 s2=0.5;\n"
             "  ll = y*exp(b0 + u);\n  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=s;\nrun;\n",
             350, "the optimization of the empirical Bayes estimates failed for the subject s=1.", nullptr},
        Note{"TheModeIsNoMaximum", kSubjects + "proc rancurv data=d tech=none qpoints=1 ebopt itdetails;\n  parms s2=1;\n"
             "  ll = y*(2*u*u - u**4);\n  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=s;\nrun;\n",
             74, "At iteration 1 no empirical Bayes estimate of the random effects was found for the subject s=1.", nullptr},
        Note{"AMissingLogLikelihood", cbpp_data() + "proc rancurv data=cbpp qpoints=1 itdetails;\n"
             "  parms b1=-1.5 -5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" + kLogitGeneral + "  if b1 < -3 then ll = .;\n"
             "  model incidence ~ general(ll);\n  random u ~ normal(0, s2u) subject=herd;\nrun;\n",
             72, "At iteration 1 the log likelihood is missing for the subject herd=1.", nullptr},
        Note{"ACovarianceNotPositiveSemidefinite", cbpp_data() + "proc rancurv data=cbpp qpoints=1 itdetails;\n"
             "  parms b1=-1.5 s2u=0.5 s2v=0.5 c=0;\n  p = 1/(1+exp(-(b1 + u + v*(period=2))));\n"
             "  model incidence ~ binomial(size, p);\n  random u v ~ normal([0, 0], [s2u, c, s2v]) subject=herd;\nrun;\n",
             132, "the covariance matrix of the random effects of the subject herd=1 is not positive semidefinite.",
             " itdetails"},
        Note{"AMissingCovariance", cbpp_data() + "proc rancurv data=cbpp qpoints=1 itdetails;\n"
             "  parms b1=-1.5 s2u=0.5 -1;\n  sd = sqrt(s2u);\n  p = 1/(1+exp(-(b1 + u)));\n"
             "  model incidence ~ binomial(size, p);\n  random u ~ normal(0, sd*sd) subject=herd;\nrun;\n",
             135, "At iteration 1 an argument of the RANDOM statement's distribution is missing for the subject herd=1.",
             nullptr},
        Note{"ADiscreteDistributionThatIsNone", cbpp_data() + "proc rancurv data=cbpp itdetails;\n  parms b1=-1.5 a=1 p1=1.2;\n"
             "  p = 1/(1+exp(-(b1 + u)));\n  model incidence ~ binomial(size, p);\n"
             "  random u ~ discrete([a, p1]) subject=herd;\nrun;\n",
             131, "At iteration 1 the DISCRETE distribution of the subject herd=1 is not one", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// DEBUG traces the mode search: each subject's mode, and with the analytic
// gradient the derivatives by the parameters of ln det H^-1 and of H^-1 (H
// the negative Hessian of the subject's log posterior at its mode, the
// mode moving with the parameters) and the derivative of the Hessian of
// its log likelihood by the random effect, against R
// (tests/reference/rancurv_debug.R); the ridge that makes a Hessian that
// is not positive definite so, and a covariance that is singular.
TEST_F(rcv_fit_e2e, DebugTracesTheModeSearch) {
  const auto ref = reference("rancurv_debug_ref.csv");
  ASSERT_EQ(Run("data e; input subject y trt lbase v @@; datalines;\n"
                "1 5 0 -0.756353788717556 -1.5 1 3 0 -0.756353788717556 -0.5\n"
                "1 3 0 -0.756353788717556 0.5 1 3 0 -0.756353788717556 1.5\n"
                "2 3 0 -0.756353788717556 -1.5 2 5 0 -0.756353788717556 -0.5\n"
                "2 3 0 -0.756353788717556 0.5 2 3 0 -0.756353788717556 1.5\n;\n"
                "proc rancurv data=e tech=none qpoints=1 debug;\n  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s2u=0.25;\n"
                "  model y ~ poisson(exp(b0 + b1*trt + b2*lbase + b3*v + u));\n"
                "  random u ~ normal(0, s2u) subject=subject;\nrun;\n"),
            4)
      << Log();
  const std::string log = Log();
  auto trace = [&](const std::string& key) {
    const size_t at = log.find("sub=0 " + key + " = ");
    return at == std::string::npos ? std::nan("") : std::stod(log.substr(at + key.size() + 9));
  };
  EXPECT_NEAR(trace("ran[0]"), ref.at("debug,ran0"), 1e-11);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(trace("dlogdetsi[" + std::to_string(k) + "]"), ref.at("debug,dlogdetsi" + std::to_string(k)), 1e-9) << k;
    EXPECT_NEAR(trace("triu[" + std::to_string(k) + "]"), ref.at("debug,triu" + std::to_string(k)), 1e-9) << k;
  }
  EXPECT_NEAR(trace("triu[5]"), ref.at("debug,triu5"), 1e-9);
  // A Hessian that is not positive definite at the start of the search
  // (-3): ridges of 1e-8 times its size (3) grown fourfold until the sum
  // makes it so (15 of them), and 1.05 times that sum added:
  // 1.05 * 3e-8 * (4^15 - 1) / 3.
  Run("data d; input s y @@; datalines;\n1 1 2 1\n;\nproc rancurv data=d tech=none qpoints=1 debug;\n  parms s2=1;\n"
      "  ll = y*(2*u*u - u**4);\n  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=s;\nrun;\n");
  EXPECT_NE(Log().find(" Ridge value is 11.2742891415"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Nonpositive definite G matrix"), std::string::npos) << Log();
  // A singular covariance.
  ASSERT_EQ(Run(cbpp_data() + "proc rancurv data=cbpp tech=none qpoints=1 debug;\n  parms b1=-1.5 s2u=0.5;\n"
                "  p = 1/(1+exp(-(b1 + u + v*(period=2))));\n  model incidence ~ binomial(size, p);\n"
                "  random u v ~ normal([0, 0], [s2u, s2u, s2u]) subject=herd;\nrun;\n"),
            0)
      << Log();
  EXPECT_NE(Log().find("Nonpositive definite G matrix encountered during optimization."), std::string::npos) << Log();
}


// The clinics' binary responses fitted by central differences (FD=CENTRAL)
// with b1 written as b1, b1*1e6 and b1*1e-6, all starting at 0. The search
// of the parameters' units that precedes the fit probes b1 on its own scale
// (from the gradient there), not with a step of 1e-3 where EXP(b1*1e6)
// overflows: no note from the program, the same iterations, status and
// messages, and the estimates of glmer with 7 adaptive quadrature points
// (tests/reference/rancurv_clinics_units.R).
TEST_F(rcv_fit_e2e, FdCentralProbesAParameterAtZeroInItsOwnScale) {
  const std::string data =
      "data clinics; input clinic trt y @@; datalines;\n"
      "1 1 1  1 1 1  1 1 0  1 1 1  1 0 0  1 0 1  1 0 0  1 0 0\n"
      "2 1 1  2 1 1  2 1 1  2 1 1  2 0 1  2 0 1  2 0 0  2 0 1\n"
      "3 1 0  3 1 1  3 1 0  3 1 0  3 0 0  3 0 0  3 0 0  3 0 1\n"
      "4 1 1  4 1 1  4 1 0  4 1 1  4 0 1  4 0 0  4 0 0  4 0 0\n"
      "5 1 1  5 1 0  5 1 1  5 1 1  5 0 0  5 0 1  5 0 0  5 0 0\n"
      "6 1 1  6 1 1  6 1 1  6 1 0  6 0 1  6 0 1  6 0 1  6 0 0\n"
      "7 1 0  7 1 0  7 1 1  7 1 0  7 0 0  7 0 0  7 0 0  7 0 0\n"
      "8 1 1  8 1 1  8 1 1  8 1 1  8 0 1  8 0 0  8 0 1  8 0 1\n;\nrun;\n";
  const double want[] = {-0.47613622, 1.45410204, 1.19248414};
  int exit = -1;
  std::string status;
  std::vector<std::string> first_messages;
  double first_steps = -1;
  for (const double c : {1.0, 1e6, 1e-6}) {
    SCOPED_TRACE(c);
    char b1[64];
    std::snprintf(b1, sizeof b1, "(b1*%.17g)", c);
    const int rc = Run(data + "proc rancurv data=clinics qpoints=7 fd=central;\n  parms b0=0 b1=0 s2u=0.5;\n"
                       "  eta = b0 + " + b1 + "*trt + u;\n  p = 1 / (1 + exp(-eta));\n  model y ~ binary(p);\n"
                       "  random u ~ normal(0, s2u) subject=clinic;\nrun;\n");
    const auto* est = Table("ParameterEstimates");
    const auto* conv = Table("ConvergenceStatus");
    const auto* hist = Table("IterHistory");
    ASSERT_TRUE(est != nullptr && conv != nullptr && hist != nullptr) << Log();
    std::vector<std::string> logged;
    for (const auto& e : Step()["log"])
      logged.push_back(e["class"].get<std::string>() + " " + std::to_string(e["set"].get<int>()) + "/" +
                       std::to_string(e["number"].get<int>()));
    for (const auto& m : logged) EXPECT_EQ(m.find(" 139/"), std::string::npos) << m << "\n" << Log();
    const auto& last = (*hist)["rows"].back();
    const double steps = last[0].get<double>() + 1e4 * last[2].get<double>();
    const double scale[] = {1, 1 / c, 1};
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(Num(*est, i, "Estimate") / scale[i], want[i], 1e-3 * std::fabs(want[i])) << i;
    if (exit < 0) {
      exit = rc, status = Text(*conv, 0, "Reason"), first_messages = logged, first_steps = steps;
      continue;
    }
    EXPECT_EQ(rc, exit) << Log();
    EXPECT_EQ(Text(*conv, 0, "Reason"), status);
    EXPECT_EQ(logged, first_messages);
    EXPECT_EQ(steps, first_steps);
  }
}

}  // namespace
}  // namespace qor::test
