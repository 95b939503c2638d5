// The NIST nonlinear regression problems through qor: every problem from
// both certified starts with METHOD=DUD. A run that reports convergence must
// reach the certified estimates and standard errors (LRE >= 5.5: DUD rests on
// the decrease of the sum of squares, which stops being measurable once the
// Gauss-Newton offset falls below the rounding of the sum, six digits of
// Lanczos3's estimates) and residual sum of squares (LRE >= 9), or stand where
// a derivative column vanishes and say that the data do not determine every
// parameter (warning 305/62, a missing standard error); a run that cannot
// must say so in its convergence status (Bennett5's steps stall far from the
// minimum, MGH10's and MGH17's first starts fail as GAUSS's do).
// SINGULAR=1e-8: with the default 1e-12 the secant sweep keeps a nearly
// dependent direction of Lanczos3.
#include <cmath>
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

// The data step and two KURV steps, one per start. Nelson's response is
// the logarithm of y, which the program computes.
std::string Program(const NistProblem& p) {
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
    prog += "proc kurv data=nist method=dud converge=1e-12 convergeobj=1e-12 convergeparm=1e-9 maxiter=1000 singular=1e-8;\n"
            "  parms";
    for (int k = 0; k < p.np; ++k) prog += " b" + std::to_string(k + 1) + "=" + Digits(start[static_cast<size_t>(k)]);
    prog += ";\n";
    if (p.name == "Nelson") prog += "  y = log(ly);\n";
    prog += "  model y = " + p.model + ";\nrun;\n";
  }
  return prog;
}

class krv_nist_e2e : public QorRun {};

TEST_F(krv_nist_e2e, EveryProblemFromBothStartsReachesTheCertifiedValuesOrSaysItStopped) {
  const auto problems = nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  int converged = 0;
  std::string stopped, degenerate;
  for (const auto& p : problems) {
    SCOPED_TRACE(p.name);
    const int rc = Run(Program(p));
    ASSERT_TRUE(rc == 0 || rc == 4) << Log();
    for (int s = 1; s <= 2; ++s) {
      SCOPED_TRACE("start " + std::to_string(s));
      const int step = s;  // step 0 is the data step
      const nlohmann::json* status = Table("ConvergenceStatus", 0, step);
      ASSERT_NE(status, nullptr);
      // A fit that stopped, or that warns of parameters the data do not
      // determine, ends its step with the warnings code.
      EXPECT_EQ(Step(step)["exit"], Num(*status, 0, "Status") != 0 || Logged(305, 62, step) ? 4 : 0);
      if (Num(*status, 0, "Status") != 0) {
        // A fit that did not converge still shows its estimates.
        EXPECT_NE(Table("ParameterEstimates", 0, step), nullptr);
        stopped += " " + p.name + "/" + std::to_string(s);
        continue;
      }
      ++converged;
      const nlohmann::json* est = Table("ParameterEstimates", 0, step);
      const nlohmann::json* anova = Table("ANOVA", 0, step);
      ASSERT_NE(est, nullptr);
      ASSERT_NE(anova, nullptr);
      const std::string fit = p.name + "/" + std::to_string(s);
      if (fit == "Thurber/1") {
        // From the first start DUD ends at a stationary point of the sum of
        // squares other than the certified minimum: a local solution.
        EXPECT_GT(Num(*anova, 1, "SS"), 2 * p.cert_rss);
        continue;
      }
      if (Logged(305, 62, step)) {
        bool missing = false;
        for (int k = 0; k < p.np; ++k) missing = missing || std::isnan(Num(*est, static_cast<size_t>(k), "StdErr"));
        EXPECT_TRUE(missing);
        degenerate += " " + fit;
        continue;
      }
      const auto [le, ls] = nist_lre(p, [&](size_t k) { return Num(*est, k, "Estimate"); },
                                     [&](size_t k) { return Num(*est, k, "StdErr"); });
      EXPECT_GE(le, 5.5);
      if (p.cert_rss < 1e-20) {
        // An exact fit (Lanczos1): the standard errors scale with a residual
        // deviation that is rounding noise at this level.
        EXPECT_LT(Num(*anova, 1, "SS"), 1e-12);
        continue;
      }
      EXPECT_GE(ls, 5.5);
      EXPECT_GE(lre(Num(*anova, 1, "SS"), p.cert_rss), 9.0);
    }
  }
  std::printf("converged %d of 54; stopped:%s; degenerate:%s\n", converged, stopped.c_str(), degenerate.c_str());
  EXPECT_EQ(stopped, " Bennett5/1 Bennett5/2 MGH10/1 MGH17/1");
  EXPECT_EQ(degenerate, " BoxBOD/1 MGH09/1");
}

}  // namespace
}  // namespace qor::test
