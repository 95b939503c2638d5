// RANCURV through qor on the theophylline concentrations (R's Theoph,
// tests/data/rancurv/theoph.csv): a one-compartment model with first-order
// absorption and a normal random effect on log clearance or on log ka,
// against the objective written out in R (tests/reference/rancurv_theoph.R, numbers in
// tests/data/rancurv/theoph_ref.csv). The effect enters the mean
// nonlinearly, so each number of points is its own objective: R's adaptive
// Gauss-Hermite sum about the mode with the exact second derivative (the
// Laplace approximation at one point), and at 21 points one that equals
// the log of integrate() per subject (to 5e-10 relative or closer). The
// first-order method with and without LB against the linearized objective
// written out in R (tests/reference/rancurv_lb.R).
#include <cmath>
#include <map>
#include <string>

#include "tests/lib/qor_run.h"
#include "tests/rancurv/rcv_ref.h"

namespace qor::test {
namespace {

std::string src(const std::string& rel) { return rcv_src(rel); }

// case,quantity -> value
std::map<std::string, double> reference() { return read_reference(src("tests/data/rancurv/theoph_ref.csv")); }

struct Case {
  const char* effect;  // cl or ka: the log parameter that carries u
  int points;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.effect << " " << c.points; }

std::string program(const Case& c, const char* options) {
  const bool on_cl = std::string(c.effect) == "cl";
  return "data theoph; infile \"" + src("tests/data/rancurv/theoph.csv") +
         "\" dsd firstobs=2; input subject dose time conc; run;\n"
         "proc rancurv data=theoph qpoints=" + std::to_string(c.points) + " " + options + ";\n" +
         (on_cl ? "  parms lcl=-3.2 lka=0.5 lv=-0.8 s2u=0.05 s2=0.5;\n"
                  "  cl = exp(lcl + u);\n"
                  "  ka = exp(lka);\n"
                : "  parms lcl=-3.2 lka=0.5 lv=-0.8 s2u=0.4 s2=0.5;\n"
                  "  cl = exp(lcl);\n"
                  "  ka = exp(lka + u);\n") +
         "  v = exp(lv);\n"
         "  ke = cl / v;\n"
         "  pred = dose*ke*ka / (cl*(ka - ke)) * (exp(-ke*time) - exp(-ka*time));\n"
         "  model conc ~ normal(pred, s2);\n"
         "  random u ~ normal(0, s2u) subject=subject;\n"
         "run;\n";
}

class rcv_theoph_fit : public QorRun {
 protected:
  // -2 log likelihood, estimates and standard errors, and the status of
  // the fit against the reference's <k>m2ll, <k>est<i> and <k>se<i>.
  void ExpectOptimum(const std::map<std::string, double>& ref, const std::string& k) {
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(k + "m2ll"), 1e-6);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    for (size_t i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i + 1);
      EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at(k + "est" + n), 1e-6) << i;
      EXPECT_NEAR(Num(*est, i, "StandardError"), ref.at(k + "se" + n), 1e-6) << i;
    }
    EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "Status"), 0);
  }
};

class rcv_theoph : public rcv_theoph_fit, public ::testing::WithParamInterface<Case> {};

// At the start values the objective is R's at the same number of points to
// 1e-8 relative (at 21 points also integrate()'s); after the fit -2 log
// likelihood, estimates and standard errors are R's optimum to 1e-6.
TEST_P(rcv_theoph, AgreesWithTheRObjective) {
  const Case c = GetParam();
  const int q = c.points;
  const auto ref = reference();
  const std::string e = std::string(c.effect) + ",";
  const std::string k = std::string(c.effect) + "_q" + std::to_string(q) + ",";
  ASSERT_EQ(Run(program(c, "gconv=0 absgconv=1e-9")), 0) << Log();
  const auto* p = Table("Parameters");
  ASSERT_NE(p, nullptr);
  const double start = ref.at(e + "start_q" + std::to_string(q));
  EXPECT_NEAR(Num(*p, 0, "NegLogLike"), start, 1e-8 * std::fabs(start));
  if (q == 21) {
    EXPECT_NEAR(Num(*p, 0, "NegLogLike"), ref.at(e + "start_int"), 1e-8 * std::fabs(start));
  }
  const auto* dim = Table("Dimensions");
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(Num(*dim, 3, "Value"), 12);  // subjects
  EXPECT_EQ(Num(*dim, 6, "Value"), q);
  ExpectOptimum(ref, k);
  if (q == 21) {
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(k + "m2ll_int"), 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, rcv_theoph,
                         ::testing::Values(Case{"cl", 1}, Case{"cl", 5}, Case{"cl", 21}, Case{"ka", 1}, Case{"ka", 5},
                                           Case{"ka", 21}),
                         [](const auto& info) {
                           return std::string(info.param.effect) + "Q" + std::to_string(info.param.points);
                         });

// The first-order method, linearized about the random effect's mean and
// with LB about each subject's empirical Bayes mode, against the linearized
// objective written out in R (tests/reference/rancurv_lb.R, numbers in
// tests/rancurv/data/rancurv_lb_ref.csv). The start objective also with
// the effect's mean moved into the RANDOM statement (u ~ N(0.3, s2u) with
// lcl 0.3 lower is the same model, so the same linearized likelihood);
// -2 log likelihood, estimates and standard errors at the optimum; with LB
// the RANDOM OUT= estimates are the modes there.
struct FirstOrder {
  const char* name;
  const char* options;
};
void PrintTo(const FirstOrder& c, std::ostream* os) { *os << c.name; }

class rcv_theoph_fo : public rcv_theoph_fit, public ::testing::WithParamInterface<FirstOrder> {};

std::string fo_program(const std::string& options, const char* lcl, const char* mean) {
  return "data theoph; infile \"" + src("tests/data/rancurv/theoph.csv") +
         "\" dsd firstobs=2; input subject dose time conc; run;\n"
         "proc rancurv data=theoph " + options + ";\n"
         "  parms lcl=" + lcl + " lka=0.5 lv=-0.8 s2u=0.05 s2=0.5;\n"
         "  cl = exp(lcl + u);\n"
         "  ka = exp(lka);\n"
         "  v = exp(lv);\n"
         "  ke = cl / v;\n"
         "  pred = dose*ke*ka / (cl*(ka - ke)) * (exp(-ke*time) - exp(-ka*time));\n"
         "  model conc ~ normal(pred, s2);\n"
         "  random u ~ normal(" + mean + ", s2u) subject=subject out=re;\n"
         "run;\n";
}

TEST_P(rcv_theoph_fo, AgreesWithTheRLinearizedObjective) {
  const FirstOrder c = GetParam();
  const auto ref = read_reference(src("tests/rancurv/data/rancurv_lb_ref.csv"));
  const std::string k = std::string(c.name) + ",";
  const double start = ref.at(k + "nll_start");
  ASSERT_EQ(Run(fo_program(std::string(c.options) + " tech=none", "-3.5", "0.3")), 0) << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), start, 1e-10 * start);
  ASSERT_EQ(Run(fo_program(std::string(c.options) + " gconv=0 absgconv=1e-9", "-3.2", "0")), 0) << Log();
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), start, 1e-10 * start);
  ExpectOptimum(ref, k);
  if (k != "lb,") return;
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 13u);
  size_t subj = 0, value = 0;
  for (size_t j = 0; j < re[0].size(); ++j) {
    if (re[0][j] == "subject") subj = j;
    if (re[0][j] == "Estimate") value = j;
  }
  for (size_t t = 1; t < re.size(); ++t)
    EXPECT_NEAR(std::stod(re[t][value]), ref.at(k + "u" + re[t][subj]), 1e-6) << re[t][subj];
}

INSTANTIATE_TEST_SUITE_P(Methods, rcv_theoph_fo,
                         ::testing::Values(FirstOrder{"fo", "method=firo fd=central"}, FirstOrder{"lb", "method=firo fd=central lb"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test
