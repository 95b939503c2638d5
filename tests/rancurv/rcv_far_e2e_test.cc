// RANCURV with covariates and responses far from 0, as users record them
// (a covariate at x + 1e4, a treatment coded 10000/10001, visit dates near
// 2e4, ages moved by 1e6, a response near 1e6), against R
// (tests/reference/rancurv_far.R, numbers in tests/rancurv/data/
// rancurv_far_ref.csv; the growth curve's in rancurv_covtypes_ref.csv):
// the fit is the one near 0, its intercepts moved, with the same -2 log
// likelihood and standard errors. A fit that cannot get there (a technique
// without second derivatives in a nearly collinear problem) says so.
#include <algorithm>
#include <cmath>
#include <cstdio>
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
  // The estimates of ParameterEstimates against ref's <key>est<i> within
  // 1e-3 of their standard errors, the standard errors to rel relative,
  // and -2 log likelihood to 1e-6.
  void ExpectFit(const std::map<std::string, double>& ref, const std::string& key, size_t n, double rel) {
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(key + "m2ll"), 1e-6);
    const auto* est = Table("ParameterEstimates");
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
// with second derivatives or a quasi-Newton matrix reaches lmer's maximum
// (the default technique stopped at GCONV with the slope 20 standard
// errors away, exit 0), and so do the fits whose gradient is by
// differences of the objective (the first-order method, exact here; FD=),
// which stopped short of it; the standard errors are those of the
// exact likelihood's Hessian. The techniques without (conjugate gradients, the
// simplex) and the line-search Newton technique either reach it too or end
// with the warnings code.
TEST_F(rcv_far_e2e, ACovariateFarFromZeroIsTheSameFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  for (const char* t : {"tech=quanew", "tech=dbldog", "tech=nrridg", "tech=trureg", "tech=newrap", "method=firo",
                        "fd=forward"}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Run(normal_data(1e4, 0) + normal_fit(t, -5000)), 0) << Log();
    ExpectFit(ref, "normal_x10000,", 4, 1e-4);
  }
  for (const char* t : {"congra", "nmsimp", "nrlins"}) {
    SCOPED_TRACE(t);
    const int rc = Run(normal_data(1e4, 0) + normal_fit(std::string("tech=") + t, -5000));
    if (rc == 0) ExpectFit(ref, "normal_x10000,", 4, 1e-3);
    else EXPECT_EQ(rc, 4) << Log();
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
}

// The binary clinics model with the treatment coded 10000/10001 is glmer's
// fit of the 0/1 coding (7 adaptive points), its intercept moved; the
// default technique ended at -2LL 84.42 with the treatment effect 0.
TEST_F(rcv_far_e2e, ATreatmentCodedFarFromZeroIsTheSameFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  const std::string data =
      "data clinics;\n  input clinic trt y @@;\n  trt = trt + 10000;\n  datalines;\n"
      "1 1 1  1 1 1  1 1 0  1 1 1  1 0 0  1 0 1  1 0 0  1 0 0\n"
      "2 1 1  2 1 1  2 1 1  2 1 1  2 0 1  2 0 1  2 0 0  2 0 1\n"
      "3 1 0  3 1 1  3 1 0  3 1 0  3 0 0  3 0 0  3 0 0  3 0 1\n"
      "4 1 1  4 1 1  4 1 0  4 1 1  4 0 1  4 0 0  4 0 0  4 0 0\n"
      "5 1 1  5 1 0  5 1 1  5 1 1  5 0 0  5 0 1  5 0 0  5 0 0\n"
      "6 1 1  6 1 1  6 1 1  6 1 0  6 0 1  6 0 1  6 0 1  6 0 0\n"
      "7 1 0  7 1 0  7 1 1  7 1 0  7 0 0  7 0 0  7 0 0  7 0 0\n"
      "8 1 1  8 1 1  8 1 1  8 1 1  8 0 1  8 0 0  8 0 1  8 0 1\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc rancurv data=clinics qpoints=7;\n  parms b0=0 b1=0 s2u=0.5;\n"
                       "  eta = b0 + b1*trt + u;\n  p = 1 / (1 + exp(-eta));\n  model y ~ binary(p);\n"
                       "  random u ~ normal(0, s2u) subject=clinic;\nrun;\n"),
            0)
      << Log();
  ExpectFit(ref, "clinics_trt10000,", 3, 1e-5);
}

// A Poisson model with a correlated random intercept and slope on raw
// visit dates (20000 to 20300) is the fit on the centred visits mapped
// back (R's Laplace objective): -2 log likelihood, estimates and standard
// errors, with no singular Hessian (it reported 3 near-zero pivots and
// standard errors 0 for the three covariance parameters).
TEST_F(rcv_far_e2e, RawDatesGiveTheCentredFit) {
  const auto ref = rcv_reference("rancurv_far_ref.csv");
  ASSERT_EQ(Run("data epil; infile \"" + rcv_src("tests/rancurv/data/epil.csv") +
                "\" dsd firstobs=2; input subject y trt lbase lage v; d = 20150 + 100*v; run;\n"
                "proc rancurv data=epil qpoints=1;\n"
                "  parms b0=12 b1=-0.3 b2=0.9 b3=-0.0005 s11=900 s12=-0.044 s22=2.2e-6;\n"
                "  mu = exp(b0 + b1*trt + b2*lbase + b3*d + u0 + u1*d);\n  model y ~ poisson(mu);\n"
                "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\nrun;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(503, 271)) << Log();
  ExpectFit(ref, "dates_raw,", 7, 1e-3);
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
