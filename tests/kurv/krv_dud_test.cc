// The DUD secant method on the NIST StRD nonlinear regression problems
// from both certified starts, and its behaviour on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kurv/krvdud.h"
#include "kurv/krvmodel.h"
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
// are listed on the test's output. DUD rests on the decrease of the sum of
// squares, which stops being measurable once the Gauss-Newton offset R^2
// falls below the rounding of the sum (about eps sqrt(sum y^2 / SSE)): on
// the worst-conditioned problems (Lanczos3) that leaves six digits of the
// estimates. Bennett5's secant steps stall far from the minimum (R^2 4e-2)
// and fail from fresh points too, as they do from MGH09's first start (its
// denominator runs off) and MGH17's (its two exponential terms merge); from
// MGH10's first start the iteration limit is reached: stops, said as such
// (GAUSS stops on the last three too).
TEST_F(KrvNist, DudReachesTheCertifiedValuesOrSaysItStopped) {
  const auto problems = nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  KrvOptions opt;
  opt.converge = 1e-12;
  opt.conv_crit = 'B';
  opt.converge_parm = 1e-9;
  opt.maxiter = 1000;
  int converged = 0;
  std::string stopped, degenerate;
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
      const std::string fit = p.name + "/" + std::to_string(s);
      if (fit == "Thurber/1") {
        // A stationary point of the sum of squares other than the
        // certified minimum (krv_nist_e2e_test.cc).
        EXPECT_GT(o.fit.sse, 2 * p.cert_rss);
        continue;
      }
      if (o.fit.singular) {
        // The steps ran where a derivative column vanishes (BoxBOD's rate
        // to where exp(-b2 x) underflows): a stationary point at which the
        // data do not determine every parameter, said by its status '0'.
        degenerate += " " + fit;
        EXPECT_NE(std::count(o.fit.pivots.begin(), o.fit.pivots.end(), '0'), 0);
        continue;
      }
      EXPECT_GE(le, 5.5);
      if (p.cert_rss < 1e-20) {
        // An exact fit (Lanczos1): the residual sum of squares and the
        // standard errors are rounding noise at this level.
        EXPECT_LT(o.fit.sse, 1e-12);
        continue;
      }
      EXPECT_GE(ls, 5.5);
      EXPECT_GE(lr, 9.0);
    }
  }
  std::printf("converged %d of 54; stopped:%s; degenerate:%s\n", converged, stopped.c_str(), degenerate.c_str());
  EXPECT_EQ(stopped, " Bennett5/1 Bennett5/2 MGH09/1 MGH10/1 MGH17/1");
  EXPECT_EQ(degenerate, " BoxBOD/1");
}

// The secant crossproducts formed in one sweep are those of the columns of
// differences added by krvcross, to the last bit, for every order it
// serves; an observation with a zero weight, a missing predicted value or
// a difference above the bound stays out. Orders above 8 are left to the
// caller.
TEST(KrvSecant, TheSameSumsAsTheColumnsOfDifferences) {
  constexpr double kBig = 1e150;
  const int nobs = 37;
  for (int m = 2; m <= 9; ++m) {
    SCOPED_TRACE(m);
    std::vector<std::vector<double>> f(static_cast<size_t>(m), std::vector<double>(nobs));
    std::vector<double> y(nobs), w(nobs);
    for (int i = 0; i < nobs; ++i) {
      y[static_cast<size_t>(i)] = std::sin(0.7 * i) + 3;
      w[static_cast<size_t>(i)] = i % 5 == 3 ? 0.0 : 1 + 0.25 * (i % 3);
      for (int k = 0; k < m; ++k) f[static_cast<size_t>(k)][static_cast<size_t>(i)] = 3 + std::cos(0.3 * i + k) / (k + 1);
    }
    f[static_cast<size_t>(m - 1)][7] = std::nan("");   // a missing predicted value
    f[1][11] = 3e150;                                  // a difference above the bound
    std::vector<const double*> fp;
    for (const auto& v : f) fp.push_back(v.data());
    const size_t packed = static_cast<size_t>(m * (m + 1) / 2);
    std::vector<double> fused(packed, 0.5), cols(packed, 0.5);
    const bool served = kurv::krvsecant(fused.data(), m, fp.data(), y.data(), w.data(), kBig, nobs);
    EXPECT_EQ(served, m <= 8);
    if (!served) continue;
    std::vector<std::vector<double>> d(static_cast<size_t>(m), std::vector<double>(nobs));
    std::vector<uint8_t> use(nobs);
    for (int i = 0; i < nobs; ++i) {
      const auto at = static_cast<size_t>(i);
      bool ok = w[at] > 0;
      for (int k = 1; k < m; ++k) {
        const double v = f[static_cast<size_t>(k)][at] - f[0][at];
        ok = ok && !std::isnan(v) && std::fabs(v) <= kBig;
        d[static_cast<size_t>(k - 1)][at] = v;
      }
      d[static_cast<size_t>(m - 1)][at] = y[at] - f[0][at];
      use[at] = ok ? 1 : 0;
    }
    std::vector<const double*> dp;
    for (const auto& v : d) dp.push_back(v.data());
    kurv::krvcross(cols.data(), m, dp.data(), w.data(), use.data(), nobs);
    for (size_t q = 0; q < packed; ++q) EXPECT_EQ(fused[q], cols[q]) << q;
  }
}

}  // namespace
}  // namespace qor::test
