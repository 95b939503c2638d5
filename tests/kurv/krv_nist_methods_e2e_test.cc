// The NIST nonlinear regression problems through qor with the derivative
// methods of the bounded optimizer: every problem from both certified
// starts with METHOD=GAUSS, MARQUARDT, NEWTON and GRADIENT. A run that
// reports convergence must reach the certified estimates (LRE >= 7) and
// residual sum of squares (LRE >= 6) and, where the covariance comes from
// J'J (every method but NEWTON, whose covariance is the inverse of the full
// Hessian of the objective), the certified standard errors (LRE >= 6). A run
// that cannot must say so in its convergence status. The cases that stop
// are printed per method.
#include <cstdio>
#include <string>

#include "tests/kurv/nist_problem.h"
#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

std::string Digits(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

struct Method {
  const char* name;
  const char* options;
  bool jtj_cov;        // standard errors from J'J
  int min_converged;   // of the 54 fits
};

std::string Program(const NistProblem& p, const Method& m) {
  std::string prog = "data nist;\n  input";
  for (const auto& n : p.data.names) prog += " " + (p.name == "Nelson" && n == "y" ? std::string("ly") : n);
  prog += ";\n  datalines;\n";
  for (int i = 0; i < p.data.nobs(); ++i) {
    for (size_t c = 0; c < p.data.cols.size(); ++c) {
      double v = p.data.cols[c][static_cast<size_t>(i)];
      if (p.name == "Nelson" && c == 0) v = std::exp(v);
      prog += Digits(v) + " ";
    }
    prog += "\n";
  }
  prog += ";\nrun;\n";
  for (int s = 1; s <= 2; ++s) {
    const auto& start = s == 1 ? p.start1 : p.start2;
    prog += std::string("proc kurv data=nist method=") + m.name + " " + m.options + ";\n  parms";
    for (int k = 0; k < p.np; ++k) prog += " b" + std::to_string(k + 1) + "=" + Digits(start[static_cast<size_t>(k)]);
    prog += ";\n";
    if (p.name == "Nelson") prog += "  y = log(ly);\n";
    prog += "  model y = " + p.model + ";\nrun;\n";
  }
  return prog;
}

class krv_nist_methods : public QorRun, public ::testing::WithParamInterface<Method> {};

TEST_P(krv_nist_methods, ReachTheCertifiedValuesOrSayTheyStopped) {
  const Method& m = GetParam();
  const auto problems = nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  int converged = 0;
  std::string stopped;
  for (const auto& p : problems) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(Run(Program(p, m)), 0) << Log();
    for (int s = 1; s <= 2; ++s) {
      SCOPED_TRACE("start " + std::to_string(s));
      const nlohmann::json* status = Table("ConvergenceStatus", 0, s);
      ASSERT_NE(status, nullptr);
      if (Num(*status, 0, "Status") != 0) {
        EXPECT_EQ(Table("ParameterEstimates", 0, s), nullptr);
        stopped += " " + p.name + "/" + std::to_string(s);
        continue;
      }
      ++converged;
      const nlohmann::json* est = Table("ParameterEstimates", 0, s);
      const nlohmann::json* anova = Table("ANOVA", 0, s);
      ASSERT_NE(est, nullptr);
      ASSERT_NE(anova, nullptr);
      double le = 15, ls = 15;
      for (int k = 0; k < p.np; ++k) {
        le = std::min(le, lre(Num(*est, static_cast<size_t>(k), "Estimate"), p.cert[static_cast<size_t>(k)]));
        ls = std::min(ls, lre(Num(*est, static_cast<size_t>(k), "StdErr"), p.cert_sd[static_cast<size_t>(k)]));
      }
      EXPECT_GE(le, 7.0);
      if (m.jtj_cov) {
        EXPECT_GE(ls, 6.0);
      }
      EXPECT_GE(lre(Num(*anova, 1, "SS"), p.cert_rss), 6.0);
    }
  }
  std::printf("%s: converged %d of 54; stopped:%s\n", m.name, converged, stopped.c_str());
  EXPECT_GE(converged, m.min_converged);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, krv_nist_methods,
    ::testing::Values(Method{"gauss", "converge=1e-8 maxiter=1000", true, 0},
                      Method{"marquardt", "converge=1e-8 maxiter=1000", true, 0},
                      Method{"newton", "converge=1e-8 maxiter=1000", false, 0},
                      Method{"gradient", "converge=1e-8 maxiter=1000", true, 0}),
    [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qor::test
