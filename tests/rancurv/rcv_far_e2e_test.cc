// RANCURV with covariates and responses far from 0, as users record them
// (a covariate at x + 1e4, a treatment coded 10000/10001, visit dates near
// 2e4, ages moved by 1e6, a response near 1e6), against R
// (tests/reference/rancurv_far.R, numbers in tests/rancurv/data/
// rancurv_far_ref.csv; the growth curve's in rancurv_covtypes_ref.csv):
// the fit is the one near 0, its intercepts moved, with the same -2 log
// likelihood and standard errors, by every technique and integration
// method.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/rancurv/rcv_ref.h"

namespace qor::test {
namespace {

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

class rcv_far_e2e : public QorRun {
 protected:
  // The estimates of the by-th ParameterEstimates against ref's
  // <key>est<i> within 1e-3 of their standard errors, the standard errors
  // to rel relative, and -2 log likelihood to m2ll (1e-6 by default).
  void ExpectFit(const std::map<std::string, double>& ref, const std::string& key, size_t n, double rel, int by = 0,
                 double m2ll = 1e-6) {
    const auto* fit = Table("FitStatistics", by);
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at(key + "m2ll"), m2ll);
    const auto* est = Table("ParameterEstimates", by);
    ASSERT_NE(est, nullptr);
    ASSERT_EQ((*est)["rows"].size(), n);
    for (size_t i = 0; i < n; ++i) {
      const std::string j = std::to_string(i + 1);
      const double se = ref.at(key + "se" + j);
      EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at(key + "est" + j), 1e-3 * se) << key << j;
      EXPECT_NEAR(Num(*est, i, "StandardError"), se, rel * se) << key << j;
    }
  }
};

// The standard errors' agreement a technique's end reaches: those without
// second derivatives (conjugate gradients, the simplex) end within 1e-3 of
// a standard error of the maximum, where the standard errors differ by
// about that much of themselves.
bool without_second_derivatives(const std::string& options) {
  return options.find("congra") != std::string::npos || options.find("nmsim") != std::string::npos;
}
double se_rel(const std::string& options, double rel) { return without_second_derivatives(options) ? 1e-3 : rel; }

std::string normal_data(double x_shift, double y_shift) {
  return "data d; infile \"" + rcv_src("tests/rancurv/data/normal_ri.csv") +
         "\" dsd firstobs=2; input id x z; x = x + " + num(x_shift) + "; z = z + " + num(y_shift) + "; run;\n";
}

std::string normal_fit(const std::string& options, double b0) {
  return "proc rancurv data=d " + options + ";\n  parms b0=" + num(b0) +
         " b1=0.5 s2u=1 s2e=1;\n  model z ~ normal(b0 + b1*x + u, s2e);\n"
         "  random u ~ normal(0, s2u) subject=id;\nrun;\n";
}

// A covariate at x + 1e4 makes the intercept and the slope nearly
// collinear (scaled eigenvalues of the Hessian near 1e-8): every technique
// reaches lmer's maximum, with the standard errors of the exact
// likelihood's Hessian, with the gradient analytic or by differences of the
// objective (the first-order method, exact here; FD=; the one-effect
// method), and exit 0. The default technique stopped at GCONV with the
// slope 20 standard errors away, exit 0; the conjugate gradients, the
// simplex and the line-search Newton technique stopped short with the
// warnings code (they now work along directions in which the Hessian at
// the start is about the identity). The simplex techniques' FCONV2 under
// the defaults ended them 1e-3 of a standard error from the maximum even
// near 0.
TEST_F(rcv_far_e2e, ACovariateFarFromZeroIsTheSameFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"tech=quanew", "tech=dbldog", "tech=nrridg", "tech=trureg", "tech=newrap", "tech=nrlins",
                        "tech=congra", "tech=nmsimp", "tech=nmsim2", "method=firo", "method=firo tech=congra",
                        "fd=forward", "method=hardy", "method=hardy tech=nmsimp"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run(normal_data(1e4, 0) + normal_fit(t, -5000)), 0) << Log();
    ExpectFit(ref, "normal_x10000,", 4, se_rel(t, 1e-4));
  }
  // DIAHES (only the Hessian's diagonal, here of the Hessian along those
  // directions; its standard errors are the diagonal's): the same
  // maximum. The Newton techniques, which take that diagonal at every
  // iteration, reached MAXITER (the directions whitened the start's whole
  // Hessian, and along them the maximum's was far from diagonal).
  for (const char* t : {"diahes", "tech=congra diahes", "tech=dbldog diahes", "tech=newrap diahes",
                        "tech=nrridg diahes", "tech=trureg diahes"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run(normal_data(1e4, 0) + normal_fit(t, -5000)), 0) << Log();
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("normal_x10000,m2ll"), 1e-6);
    EXPECT_NEAR(Num(*Table("ParameterEstimates"), 1, "Estimate"), ref.at("normal_x10000,est2"),
                1e-3 * ref.at("normal_x10000,se2"));
  }
}

// Few records with a small residual variance, the covariate at x + 1e4 and
// the start moved with it (b0 = 0.5 - 1e4, b1 = 1, s2u = s2e = 1, a point
// where the Hessian is not positive definite): lmer's maximum, exit 0.
// The line-search Newton technique failed, the conjugate gradients and the
// simplex stopped near the start at -2LL 65.3 (the directions the
// techniques work along were found only where the Hessian was positive
// definite). Within 1e-3 of a standard error of the maximum, -2 log
// likelihood is within a few 1e-6 of it.
TEST_F(rcv_far_e2e, AStartThatIsNoMinimumFarFromZero) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"", "tech=nrlins", "tech=congra", "tech=nmsimp", "tech=nmsim2"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run("data d; infile \"" + rcv_src("tests/rancurv/data/normal_small.csv") +
                  "\" dsd firstobs=2; input s x y; x = x + 10000; run;\nproc rancurv data=d " + t +
                  ";\n  parms b0=-9999.5 b1=1 s2u=1 s2e=1;\n  model y ~ normal(b0 + b1*x + u, s2e);\n"
                  "  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
              0)
        << Log();
    ExpectFit(ref, "small_x10000,", 4, se_rel(t, 1e-4), 0, without_second_derivatives(t) ? 5e-6 : 1e-6);
  }
}

// DISCRETE random effects (two support points, the second making the mean
// zero) with the covariate at x + 1e4: the mixture likelihood's maximum
// written out in R, by techniques with and without second derivatives
// (the conjugate gradients and the simplex stopped 0.28 short in -2 log
// likelihood, exit 4). The probability's bound keeps it a direction of its
// own.
TEST_F(rcv_far_e2e, DiscreteEffectsWithACovariateFarFromZero) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"", "tech=congra", "tech=nmsimp", "tech=trureg"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run(normal_data(1e4, 0) + "proc rancurv data=d " + t +
                  ";\n  parms b0=-5000 b1=0.5 s2e=1 a=1 pa=0.5;\n  bounds 0 < pa < 1;\n"
                  "  model z ~ normal(b0 + b1*x + u, s2e);\n  random u ~ discrete([a, pa]) subject=id;\nrun;\n"),
              0)
        << Log();
    ExpectFit(ref, "discrete_x10000,", 5, 1e-3);
  }
}

// Importance sampling with the same seed draws the same deviates: the fit
// with the covariate at x + 1e4 is the one near 0 with its intercept moved
// (its -2 log likelihood the sample's, not the exact one).
TEST_F(rcv_far_e2e, ImportanceSamplingFarFromZeroIsTheSameFit) {
  for (const char* t : {"", " tech=congra", " tech=nmsimp"}) {
    SCOPED_TRACE(t);
    std::map<std::string, double> near;
    ASSERT_EQ(Run(normal_data(0, 0) + normal_fit(std::string("method=isamp seed=7") + t, 0.5)), 0) << Log();
    near["near,m2ll"] = Num(*Table("FitStatistics"), 0, "Value");
    for (int j = 1; j <= 4; ++j) {
      const std::string k = std::to_string(j);
      near["near,est" + k] = Num(*Table("ParameterEstimates"), static_cast<size_t>(j - 1), "Estimate") -
                             (j == 1 ? 1e4 * Num(*Table("ParameterEstimates"), 1, "Estimate") : 0.0);
      near["near,se" + k] = Num(*Table("ParameterEstimates"), static_cast<size_t>(j - 1), "StandardError");
    }
    // The intercept's standard error at x + 1e4 from the covariance near 0.
    near.erase("near,se1");
    ASSERT_EQ(Run(normal_data(1e4, 0) + normal_fit(std::string("method=isamp seed=7") + t, -5000)), 0) << Log();
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), near.at("near,m2ll"), 1e-6);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    for (size_t i = 1; i < 4; ++i) {
      const std::string k = std::to_string(i + 1);
      const double se = near.at("near,se" + k);
      EXPECT_NEAR(Num(*est, i, "Estimate"), near.at("near,est" + k), 2e-3 * se) << k;
      EXPECT_NEAR(Num(*est, i, "StandardError"), se, 1e-3 * se) << k;
    }
    EXPECT_NEAR(Num(*est, 0, "Estimate"), near.at("near,est1"), 2e-3 * Num(*est, 0, "StandardError"));
  }
}

// Adding a constant to the response changes nothing but the intercept:
// at y + 1e4, 1e5 and 1e6 the fit is the one at y (lmer's). The modes'
// Newton steps end at the rounding such a response gives the gradient
// (above EBTOL's 1.1e-12 at 1e5, where no mode was found), and SINGVAR
// judges a variance against the responses' spread, not their size (at
// 1e6 every observation was impossible).
TEST_F(rcv_far_e2e, AConstantAddedToTheResponseChangesNothing) {
  auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const double c : {1e4, 1e5, 1e6}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(normal_data(0, c) + normal_fit("", c + 1)), 0) << Log();
    ref["moved,m2ll"] = ref.at("normal_x0,m2ll");
    for (int j = 1; j <= 4; ++j) {
      const std::string k = std::to_string(j);
      ref["moved,est" + k] = ref.at("normal_x0,est" + k) + (j == 1 ? c : 0.0);
      ref["moved,se" + k] = ref.at("normal_x0,se" + k);
    }
    ExpectFit(ref, "moved,", 4, 1e-4);
  }
  // Few records with a small residual variance at y + 1e6, by the
  // conjugate gradients (whose line searches reach points where the
  // modes' Newton steps, biased by the response's rounding, shrank by
  // 0.5% a step and ran out: no mode, exit 4), and by the one-effect
  // method, whose forward differences of an objective that the response's
  // rounding makes noisy at 1e-9 show gradients of 1e-2 at the maximum
  // (the check of a large gradient warned, exit 4). From variances far
  // off, the one-effect method's first run stops early with units a
  // thousandfold from the start's and runs again to the maximum: the
  // first run's warning does not stand for the fit.
  const struct {
    const char* options;
    const char* parms;
  } kRuns[] = {{"", "b0=1000000 b1=1 s2u=1 s2e=1"},
               {"tech=congra", "b0=1000000 b1=1 s2u=1 s2e=1"},
               {"method=hardy", "b0=1000000 b1=1 s2u=1 s2e=1"},
               {"method=firo", "b0=1000000 b1=5 s2u=0.01 s2e=100"}};
  for (const auto& c : kRuns) {
    const std::string t = c.options;
    SCOPED_TRACE(t + " " + c.parms);
    ASSERT_EQ(Run("data d; infile \"" + rcv_src("tests/rancurv/data/normal_small.csv") +
                  "\" dsd firstobs=2; input s x y; y = y + 1e6; run;\nproc rancurv data=d " + t +
                  ";\n  parms " + c.parms + ";\n  model y ~ normal(b0 + b1*x + u, s2e);\n"
                  "  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
              0)
        << Log();
    ref["moved,m2ll"] = ref.at("small_x0,m2ll");
    for (int j = 1; j <= 4; ++j) {
      const std::string k = std::to_string(j);
      ref["moved,est" + k] = ref.at("small_x0,est" + k) + (j == 1 ? 1e6 : 0.0);
      ref["moved,se" + k] = ref.at("small_x0,se" + k);
    }
    // (Forward differences of that objective end within about 1e-4 of a
    // standard error of the maximum, where the standard errors differ by
    // about that much of themselves.)
    const bool noisy = t == "method=hardy";
    ExpectFit(ref, "moved,", 4, noisy ? 1e-3 : se_rel(t, 1e-4));
    EXPECT_FALSE(Logged(549, 136)) << Log();
  }
  // A point that is no maximum still has a gradient well above its
  // rounding: stopped early (FCONV=1e-2, the run in the units found where
  // the first stopped too), the large gradient is warned.
  ASSERT_EQ(Run("data d; infile \"" + rcv_src("tests/rancurv/data/normal_small.csv") +
                "\" dsd firstobs=2; input s x y; y = y + 1e6; run;\nproc rancurv data=d method=hardy fconv=1e-2;\n"
                "  parms b0=1000000 b1=1 s2u=1 s2e=1;\n  model y ~ normal(b0 + b1*x + u, s2e);\n"
                "  random u ~ normal(0, s2u) subject=s;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(549, 136)) << Log();
}

// The clinics' records (8 patients of each of 8 clinics: clinic,
// treatment 0/1, response, four to a line), the clinics numbered from
// first + 1.
std::string clinics_lines(int first) {
  // Per clinic the eight patients' treatment and response.
  static const int kPatients[8][16] = {{1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0},
                                       {1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1},
                                       {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                       {1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0},
                                       {1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0},
                                       {1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0},
                                       {1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                       {1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 0, 1}};
  std::string out;
  for (int c = 0; c < 8; ++c)
    for (int k = 0; k < 8; ++k)
      out += std::to_string(first + c + 1) + " " + std::to_string(kPatients[c][2 * k]) + " " +
             std::to_string(kPatients[c][2 * k + 1]) + (k % 4 == 3 ? "\n" : "  ");
  return out;
}

// The clinics' data with the treatment coded 0/1 moved by shift, and with
// a BY group of each coding (group 1 coded 10000/10001, group 2 0/1).
std::string clinics_data(double shift, bool by) {
  return std::string("data clinics;\n  input clinic trt y @@;\n") +
         (by ? "  g = 1 + (clinic > 8); if g = 1 then trt = trt + 10000; else clinic = clinic - 8;\n"
             : "  trt = trt + " + num(shift) + ";\n") +
         "  datalines;\n" + clinics_lines(0) + (by ? clinics_lines(8) : std::string()) + ";\nrun;\n";
}

std::string clinics_fit(const std::string& options, bool by) {
  return "proc rancurv data=clinics qpoints=7 " + options + ";\n" + (by ? "  by g;\n" : "") +
         "  parms b0=0 b1=0 s2u=0.5;\n  eta = b0 + b1*trt + u;\n  p = 1 / (1 + exp(-eta));\n"
         "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=clinic;\nrun;\n";
}

// The binary clinics model with the treatment coded 10000/10001 is glmer's
// fit of the 0/1 coding (7 adaptive points), its intercept moved, by every
// technique: the default technique ended at -2LL 84.42 with the treatment
// effect 0; the trust-region and Newton-Raphson techniques failed (steps
// that could not reduce the objective, the iteration limit) and the
// simplex stopped at 84.42.
TEST_F(rcv_far_e2e, ATreatmentCodedFarFromZeroIsTheSameFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"", "tech=trureg", "tech=newrap", "tech=nrridg", "tech=nrlins", "tech=dbldog", "tech=congra",
                        "tech=nmsimp", "tech=nmsim2"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run(clinics_data(1e4, false) + clinics_fit(t, false)), 0) << Log();
    ExpectFit(ref, "clinics_trt10000,", 3, se_rel(t, 1e-5));
  }
}

// BY groups, one coded far from 0 and one near, from the same start: each
// group's fit is its coding's (the trust-region and Newton-Raphson
// techniques and the simplex failed in the far group).
TEST_F(rcv_far_e2e, ByGroupsFarFromAndNearZeroEachReachTheirFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"", "tech=trureg", "tech=newrap", "tech=congra", "tech=nmsimp", "tech=nrlins"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run(clinics_data(0, true) + clinics_fit(t, true)), 0) << Log();
    ExpectFit(ref, "clinics_trt10000,", 3, se_rel(t, 1e-5), 0);
    ExpectFit(ref, "clinics_trt0,", 3, se_rel(t, 1e-5), 1);
  }
}

// A BY group whose response the model fits exactly (z = 1 + 2x + id/10:
// each subject's intercept and the common slope) has a likelihood that
// grows without bound as the residual variance falls: no maximum. The fit
// stops where every squared residual is within the smallest usable
// variance (SINGVAR= times the responses' spread) and says so, with the
// warnings code; the other group's fit is lmer's. (The default technique
// and the conjugate gradients failed at the edge, the residual variance
// near 6e-12, with the message of a step that could not reduce the
// objective. The Newton techniques, whose steps in the variance stay short
// there, still end at MAXITER with that warning.)
TEST_F(rcv_far_e2e, AGroupFittedExactlyStopsAtItsVarianceBound) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  std::string rows = "g,id,x,z\n";
  {
    std::ifstream in(rcv_src("tests/rancurv/data/normal_ri.csv"));
    std::string line;
    std::getline(in, line);
    std::vector<std::array<double, 3>> recs;
    while (std::getline(in, line)) {
      std::array<double, 3> r{};
      if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &r[0], &r[1], &r[2]) == 3) recs.push_back(r);
    }
    ASSERT_EQ(recs.size(), 150u);
    for (int g = 1; g <= 2; ++g)
      for (const auto& r : recs)
        rows += std::to_string(g) + "," + num(r[0]) + "," + num(r[1]) + "," +
                num(g == 1 ? r[2] : 1 + 2 * r[1] + r[0] / 10) + "\n";
  }
  Write("two.csv", rows);
  for (const char* t : {"", "tech=congra", "tech=nmsimp"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run("data d; infile \"" + (dir_ / "two.csv").string() +
                  "\" dsd firstobs=2; input g id x z; run;\nproc rancurv data=d " + t +
                  ";\n  by g;\n  parms b0=0 b1=0 s2u=1 s2e=1;\n  model z ~ normal(b0 + b1*x + u, s2e);\n"
                  "  random u ~ normal(0, s2u) subject=id;\nrun;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(503, 363)) << Log();
    EXPECT_FALSE(Logged(503, 114)) << Log();
    ExpectFit(ref, "normal_x0,", 4, se_rel(t, 1e-4), 0);
    EXPECT_EQ(TableCount("FitStatistics"), 1);
    const auto* cs = Table("ConvergenceStatus", 1);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(Num(*cs, 0, "Status"), 1);
  }
}

// A Poisson model with a correlated random intercept and slope on raw
// visit dates (20000 to 20300) is the fit on the centred visits mapped
// back (R's Laplace objective): -2 log likelihood, estimates and standard
// errors, with no singular Hessian (it reported 3 near-zero pivots and
// standard errors 0 for the three covariance parameters).
//
// The Newton techniques and the simplex, which reach the maximum from the
// same start on the centred visits, reached MAXITER or stopped short on
// the raw dates (the Hessian at the start scaled to a unit diagonal,
// indefinite there, has an eigenvalue of 5e-6 of the largest).
TEST_F(rcv_far_e2e, RawDatesGiveTheCentredFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"", "tech=trureg", "tech=nrridg", "tech=nmsimp"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run("data epil; infile \"" + rcv_src("tests/rancurv/data/epil.csv") +
                  "\" dsd firstobs=2; input subject y trt lbase lage v; d = 20150 + 100*v; run;\n"
                  "proc rancurv data=epil qpoints=1 " + t + ";\n"
                  "  parms b0=12 b1=-0.3 b2=0.9 b3=-0.0005 s11=900 s12=-0.044 s22=2.2e-6;\n"
                  "  mu = exp(b0 + b1*trt + b2*lbase + b3*d + u0 + u1*d);\n  model y ~ poisson(mu);\n"
                  "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(503, 271)) << Log();
    ExpectFit(ref, "dates_raw,", 7, 1e-3);
  }
}

// The Orange trees' growth curve with the ages moved by 1e5 and 1e6 (the
// midpoint b2 with them), by the default method and by the first-order
// method (exact here: the random asymptote enters linearly): the fit and
// the standard errors of the exact likelihood's Hessian
// (tests/reference/rancurv_covtypes.R). The difference steps followed the
// midpoint's size, 1e6, not its unit (standard errors 15.6855 for
// 15.6577), and the first-order method's forward differences stopped the
// fit early.
TEST_F(rcv_far_e2e, AgesFarFromZeroGiveTheSameGrowthCurve) {
  const auto ref = rcv_reference("rancurv_covtypes_ref.csv");
  for (const double shift : {1e5, 1e6})
    for (const char* method : {"", " method=firo"}) {
      SCOPED_TRACE(num(shift) + method);
      ASSERT_EQ(Run("data orange; infile \"" + rcv_src("tests/rancurv/data/orange.csv") +
                    "\" dsd firstobs=2; input tree age circ; age = age + " + num(shift) + "; run;\n"
                    "proc rancurv data=orange" + method + ";\n  parms b1=192 b2=" + num(728 + shift) +
                    " b3=348 s2u=1000 s2e=61.5;\n  num = b1 + u;\n  ex = exp(-(age - b2) / b3);\n"
                    "  model circ ~ normal(num / (1 + ex), s2e);\n  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
                0)
          << Log();
      auto moved = ref;
      moved["growth,est2"] += shift;
      for (int j = 1; j <= 5; ++j) moved["growth,se" + std::to_string(j)] = ref.at("growth,cov2_se" + std::to_string(j));
      // The default criteria stop within 2e-4 of the standard errors from
      // the maximum, where the standard errors differ by 5e-5 of
      // themselves.
      ExpectFit(moved, "growth,", 5, 1e-4);
    }
}

// Differences by a parameter inside the likelihood's output take their
// steps from the parameter's unit: written with a factor of 1e6 (its value
// 3e-7) it gives the same standard errors as written plainly, of the
// first-order method's random effects (RANDOM OUT=: the modes' derivatives;
// the step was 6e-6, twenty times the parameter, and the standard errors
// 1.8e7 for 0.39) and of DISCRETE support points' posterior probabilities
// of a t model (OUTP=: 4.5e-4 for 1.5e-4).
TEST_F(rcv_far_e2e, DifferencesByAParameterFollowItsUnit) {
  const struct {
    const char* name;
    const char* statements;
    const char* file;
  } cases[] = {
      {"first order", "proc rancurv data=c method=firo;\n  parms b0=0 b1=%s s2u=0.5 s2e=0.8;\n"
                      "  m = b0 + exp((b1*%s)*x) + u;\n  model z ~ normal(m, s2e);\n"
                      "  random u ~ normal(0, s2u) subject=id out=re;\nrun;\n",
       "re.csv"},
      {"discrete", "proc rancurv data=c;\n  parms b0=0 b1=%s s2e=0.8 a=1 pa=0.5;\n  bounds 0 < pa < 1;\n"
                   "  m = b0 + exp((b1*%s)*x) + u;\n  model z ~ t(m, s2e, 5);\n"
                   "  random u ~ discrete([a, pa]) subject=id outp=cl;\nrun;\n",
       "cl.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> out[2];
    for (int k = 0; k < 2; ++k) {
      char program[512];
      std::snprintf(program, sizeof program, c.statements, k == 1 ? "3e-7" : "0.3", k == 1 ? "1e6" : "1");
      ASSERT_EQ(Run("data c; infile \"" + rcv_src("tests/rancurv/data/normal_ri.csv") +
                    "\" dsd firstobs=2; input id x z; run;\n" + program),
                0)
          << Log();
      out[k] = Csv(c.file);
    }
    ASSERT_GT(out[0].size(), 30u);
    ASSERT_EQ(out[1].size(), out[0].size());
    const auto& head = out[0][0];
    const size_t est = static_cast<size_t>(std::find(head.begin(), head.end(), "Estimate") - head.begin());
    const size_t se = static_cast<size_t>(std::find(head.begin(), head.end(), "StdErrPred") - head.begin());
    ASSERT_LT(se, head.size());
    for (size_t i = 1; i < out[0].size(); ++i) {
      const double e = std::stod(out[0][i][est]), s = std::stod(out[0][i][se]);
      EXPECT_NEAR(std::stod(out[1][i][est]), e, 1e-5 * s) << i;
      EXPECT_NEAR(std::stod(out[1][i][se]), s, 1e-5 * s) << i;
    }
  }
}

}  // namespace
}  // namespace qor::test
