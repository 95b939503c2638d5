// The DUD secant method on the NIST StRD nonlinear regression problems
// from both certified starts, and its behaviour on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "kurv/krvdud.h"
#include "tests/kurv/nist_problem.h"
#include "tests/lib/test_host.h"

namespace qor::test {
namespace {

using kurv::KrvFit;
using kurv::KrvModel;
using kurv::KrvOptions;

struct Outcome {
  KrvFit fit;
  std::vector<double> se;
};

Outcome fit_nist(const NistProblem& p, const std::vector<double>& start, const KrvOptions& opt) {
  std::vector<std::string> names;
  for (int k = 1; k <= p.np; ++k) names.push_back("b" + std::to_string(k));
  KrvModel m;
  Outcome o;
  const int rc = m.compile("MODEL.y = " + p.model + ";", names, "y", p.data, false);
  EXPECT_EQ(rc, 0) << m.error();
  if (rc != 0) return o;
  std::copy(start.begin(), start.end(), m.parms());
  o.fit = kurv::krvsolv(m, opt);
  const double s2 = o.fit.sse / (o.fit.nused - p.np);
  for (int k = 0; k < p.np; ++k)
    o.se.push_back(std::sqrt(s2 * o.fit.cov_factor[static_cast<size_t>(k * p.np + k)]));
  return o;
}

class KrvNist : public HostTest {};

// Every problem from both starts: a fit that reports convergence must reach
// the certified values; one that does not must say so. The cases that stop
// are listed on the test's output.
TEST_F(KrvNist, DudReachesTheCertifiedValuesOrSaysItStopped) {
  const auto problems = nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  KrvOptions opt;
  opt.converge = 1e-12;
  opt.conv_crit = 'B';
  opt.converge_parm = 1e-9;
  opt.maxiter = 1000;
  int converged = 0;
  std::string stopped;
  for (const auto& p : problems) {
    ASSERT_EQ(static_cast<int>(p.start1.size()), p.np) << p.name;
    for (int s = 1; s <= 2; ++s) {
      SCOPED_TRACE(p.name + " start " + std::to_string(s));
      const Outcome o = fit_nist(p, s == 1 ? p.start1 : p.start2, opt);
      if (o.fit.parms.empty()) continue;
      const auto [le, ls] = nist_lre(p, [&](size_t k) { return o.fit.parms[k]; }, [&](size_t k) { return o.se[k]; });
      const double lr = lre(o.fit.sse, p.cert_rss);
      std::printf("%-9s %d converged %d, %4d iterations, LRE estimates %5.2f, SE %5.2f, RSS %5.2f %s\n",
                  p.name.c_str(), s, o.fit.converged ? 1 : 0, o.fit.iterations, le, ls, lr,
                  o.fit.reason.c_str());
      if (!o.fit.converged) {
        stopped += " " + p.name + "/" + std::to_string(s);
        continue;
      }
      ++converged;
      if (p.name + "/" + std::to_string(s) == "Thurber/1") {
        // A stationary point of the sum of squares other than the
        // certified minimum (krv_nist_e2e_test.cc).
        EXPECT_GT(o.fit.sse, 2 * p.cert_rss);
        continue;
      }
      EXPECT_GE(le, 7.0);
      EXPECT_GE(ls, 6.0);
      EXPECT_GE(lr, 6.0);
    }
  }
  std::printf("converged %d of 54; stopped:%s\n", converged, stopped.c_str());
}

}  // namespace
}  // namespace qor::test
