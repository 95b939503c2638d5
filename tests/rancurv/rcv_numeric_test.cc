// The numeric pieces of RANCURV: Gauss-Hermite points against the moments
// of the normal kernel, the t statistics of an estimate row, and the
// derivatives of each conditional log likelihood by its arguments against
// central differences.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "frame/missing.h"
#include "numeric/zdigama.h"
#include "numeric/zghpts.h"
#include "rancurv/rcvmain.h"
#include "rancurv/rcvlike.h"
#include "rancurv/rcvmcmc.h"
#include "rancurv/rcvmodel.h"
#include "tests/lib/test_host.h"

namespace {

using qor::rancurv::rcv_loglik;
using qor::rancurv::rcv_tvalue;

// sum w_i z_i^(2k) = sqrt(2 pi) (2k - 1)!! for 2k < 2n; the odd moments 0.
TEST(RcvNumeric, GaussHermitePointsIntegrateTheNormalMoments) {
  for (int n : {1, 2, 3, 5, 9, 15, 31}) {
    std::vector<double> z(static_cast<size_t>(n)), lw(static_cast<size_t>(n));
    ASSERT_EQ(zghpts(n, z.data(), lw.data()), 0) << n;
    double dfact = 1;
    for (int k = 0; 2 * k < 2 * n; ++k) {
      double even = 0, odd = 0;
      for (int i = 0; i < n; ++i) {
        even += std::exp(lw[static_cast<size_t>(i)]) * std::pow(z[static_cast<size_t>(i)], 2 * k);
        odd += std::exp(lw[static_cast<size_t>(i)]) * std::pow(z[static_cast<size_t>(i)], 2 * k + 1);
      }
      const double want = std::sqrt(2 * M_PI) * dfact;
      EXPECT_NEAR(even / want, 1.0, 1e-12) << n << " " << k;
      EXPECT_NEAR(odd / want, 0.0, 1e-12) << n << " " << k;
      dfact *= 2 * k + 1;
    }
  }
  // Rules of many points (the nodes from initial guesses alone collapse
  // onto one root there): the low moments, and the first node and its log
  // weight against statmod (tests/reference/rancurv_ghrule.R; statmod's
  // weight at 500 points underflows).
  struct Big {
    int n;
    double z0, lw0;
  };
  for (const Big& b : {Big{200, -27.349827752266133, -374.17320156883238},
                       Big{300, -33.764079766893843, -570.24229323878649}, Big{500, -43.912386652530124, 0},
                       Big{700, 0, 0}}) {
    std::vector<double> z(static_cast<size_t>(b.n)), lw(static_cast<size_t>(b.n));
    ASSERT_EQ(zghpts(b.n, z.data(), lw.data()), 0) << b.n;
    double m0 = 0, m2 = 0, m4 = 0;
    for (int i = 0; i < b.n; ++i) {
      const double w = std::exp(lw[static_cast<size_t>(i)]), zi = z[static_cast<size_t>(i)];
      m0 += w, m2 += w * zi * zi, m4 += w * zi * zi * zi * zi;
      if (i > 0) {
        EXPECT_GT(zi, z[static_cast<size_t>(i) - 1]) << b.n << " " << i;
      }
    }
    EXPECT_NEAR(m0 / std::sqrt(2 * M_PI), 1.0, 1e-13) << b.n;
    EXPECT_NEAR(m2 / std::sqrt(2 * M_PI), 1.0, 1e-13) << b.n;
    EXPECT_NEAR(m4 / std::sqrt(2 * M_PI), 3.0, 1e-12) << b.n;
    if (b.z0 != 0) {
      EXPECT_NEAR(z[0] / b.z0, 1.0, 1e-13) << b.n;
    }
    if (b.lw0 != 0) {
      EXPECT_NEAR(lw[0] / b.lw0, 1.0, 1e-13) << b.n;
    }
  }
  double z = 1, lw = 0;
  ASSERT_EQ(zghpts(1, &z, &lw), 0);
  EXPECT_EQ(z, 0.0);
  EXPECT_NEAR(lw, 0.5 * std::log(2 * M_PI), 1e-15);
  EXPECT_NE(zghpts(0, &z, &lw), 0);
}

class RcvHost : public qor::test::HostTest {};

TEST_F(RcvHost, TStatisticsOfAnEstimateRow) {
  double row[8] = {2, 1, 10, 0.05};
  EXPECT_EQ(rcv_tvalue(row), 0);
  EXPECT_DOUBLE_EQ(row[4], 2);
  EXPECT_NEAR(row[5], 0.07338803477, 1e-9);        // 2 pt(-2, 10)
  EXPECT_NEAR(row[6], 2 - 2.228138851986, 1e-9);   // qt(0.975, 10)
  EXPECT_NEAR(row[7], 2 + 2.228138851986, 1e-9);
  double zero[8] = {0, 0, 10, 0.05};
  EXPECT_EQ(rcv_tvalue(zero), 1);
  EXPECT_TRUE(qor_is_missing(zero[4]) && qor_is_missing(zero[7]));
  double exact[8] = {-3, 0, 10, 0.05};
  EXPECT_EQ(rcv_tvalue(exact), 0);
  EXPECT_EQ(exact[5], 0);
  double nodf[8] = {2, 1, qor_missing_value(), 0.05};
  EXPECT_EQ(rcv_tvalue(nodf), 1);
}

// First, second and third derivatives of each distribution's log
// likelihood by its arguments against central differences of the values
// (of the second derivatives for the third).
TEST(RcvNumeric, LogLikelihoodDerivativesMatchDifferences) {
  struct Case {
    int dist;
    double y;
    std::vector<double> a;
  };
  const Case cases[] = {{0, 1.3, {0.4, 2.5}}, {1, 1.3, {0.4, 2.5, 5}},  {2, 1, {0.3}},
                        {3, 4, {10, 0.35}},   {4, 3, {2.2}},              {5, 0, {-1.7}},
                        {6, 4, {2.5, 0.4}},   {7, 2.5, {1.7, 1.3}}};
  for (const Case& c : cases) {
    const int na = static_cast<int>(c.a.size());
    std::vector<double> d1(3), d2(6), d3(10);
    rcv_loglik(c.dist, c.y, c.a.data(), 1e-12, d1.data(), d2.data(), d3.data());
    for (int k = 0; k < na; ++k) {
      // The T location and the binomial probability only (the others are
      // not differentiated).
      if (c.dist == 1 && k > 0) continue;
      if (c.dist == 3 && k == 0) continue;
      const double h = 1e-5 * std::max(1.0, std::fabs(c.a[static_cast<size_t>(k)]));
      std::vector<double> ap(c.a), am(c.a);
      ap[static_cast<size_t>(k)] += h;
      am[static_cast<size_t>(k)] -= h;
      std::vector<double> g1p(3), g1m(3), g2p(6), g2m(6);
      const double fp = rcv_loglik(c.dist, c.y, ap.data(), 1e-12, g1p.data(), g2p.data());
      const double fm = rcv_loglik(c.dist, c.y, am.data(), 1e-12, g1m.data(), g2m.data());
      EXPECT_NEAR(d1[static_cast<size_t>(k)], (fp - fm) / (2 * h), 1e-6) << c.dist << " " << k;
      for (int l = 0; l <= k; ++l) {
        if (c.dist == 1 && l > 0) continue;
        const double want = (g1p[static_cast<size_t>(l)] - g1m[static_cast<size_t>(l)]) / (2 * h);
        EXPECT_NEAR(d2[static_cast<size_t>(k * (k + 1) / 2 + l)], want, 1e-5) << c.dist << " " << k << " " << l;
        if (c.dist == 1) continue;
        for (int m = 0; m <= l; ++m) {
          if (c.dist == 3 && m == 0) continue;
          const size_t e = static_cast<size_t>(l * (l + 1) / 2 + m);
          const double want3 = (g2p[e] - g2m[e]) / (2 * h);
          EXPECT_NEAR(d3[static_cast<size_t>(k * (k + 1) * (k + 2) / 6) + e], want3, 1e-5 * std::max(1.0, std::fabs(want3)))
              << c.dist << " " << k << " " << l << " " << m;
        }
      }
    }
  }
}

// psi'' against R's psigamma(x, 2), on both sides of the switch to the
// asymptotic series.
TEST(RcvNumeric, TetragammaIsRs) {
  const double cases[][2] = {{0.3, -75.272536588726027},     {1.0, -2.4041138063191885},
                             {2.5, -0.23620405164172742},    {7.0, -0.023530472985855231},
                             {19.5, -0.0027681678527467033}, {20.0, -0.0026281224023146552},
                             {40.0, -0.00064082027183529858}, {1000.0, -1.0010004999998335e-06}};
  for (const auto& c : cases) EXPECT_NEAR(ztetgam(c[0]), c[1], 1e-14 * std::fabs(c[1])) << c[0];
}

// The start of a chain moves a parameter outside its bounds 9/10 of the way
// towards the other bound, or one unit inside when that one is infinite.
TEST(RcvNumeric, ChainStartsInsideTheBounds) {
  constexpr double inf = 1.7976931348623157e308;
  struct Case {
    double x, lower, upper, want;
    bool moved;
  };
  const Case cases[] = {{-2, 0, 10, 1, true},   {12, 0, 10, 9, true},     {-2, 0, inf, 1, true},
                        {3, -inf, 2, 1, true},  {5, 0, 10, 5, false},     {0, 0, 10, 0, false}};
  for (const Case& c : cases) {
    double x = c.x;
    EXPECT_EQ(qor::rancurv::rcv_mcmc_inside(1, &x, &c.lower, &c.upper), c.moved) << c.x;
    EXPECT_DOUBLE_EQ(x, c.want) << c.x;
  }
}

// The proposal factor: L L' = P for a positive definite P; a dependent row
// gets a zero pivot (a direction that does not move) and an indefinite
// one is reported.
TEST_F(RcvHost, ProposalFactor) {
  const double p[] = {4, 2, 5, 0, 3, 9};
  double l[6];
  EXPECT_EQ(qor::rancurv::rcv_mcmc_factor(3, p, 1e-12, l), -1);
  const double want[] = {2, 1, 2, 0, 1.5, std::sqrt(9 - 2.25)};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(l[k], want[k], 1e-15) << k;
  const double dep[] = {1, 1, 1};
  EXPECT_EQ(qor::rancurv::rcv_mcmc_factor(2, dep, 1e-12, l), -1);
  EXPECT_EQ(l[2], 0.0);
  const double indef[] = {1, 2, 1};
  EXPECT_EQ(qor::rancurv::rcv_mcmc_factor(2, indef, 1e-12, l), 1);
}


// An observation's variance and the random effects' G are judged against
// their own scale: the same values in other units give the same log
// likelihood (shifted by the log of the units) and the same class of G;
// the smallest usable variance, SINGVAR times the responses' spread, is in
// the response's units squared.
TEST_F(RcvHost, VarianceChecksDoNotDependOnTheUnits) {
  const double sv = 1.110223024625157e-12;
  const double base[] = {rcv_loglik(0, 1.3, std::vector<double>{0.4, 2.5}.data(), sv, nullptr, nullptr),
                         rcv_loglik(1, 1.3, std::vector<double>{0.4, 2.5, 5}.data(), sv, nullptr, nullptr)};
  for (const double c : {1e-9, 1e9}) {
    SCOPED_TRACE(c);
    const std::vector<double> normal{0.4 * c, 2.5 * c * c}, t{0.4 * c, 2.5 * c * c, 5};
    const double var_min = sv * c * c;
    EXPECT_NEAR(rcv_loglik(0, 1.3 * c, normal.data(), var_min, nullptr, nullptr), base[0] - std::log(c),
                1e-12 * std::fabs(std::log(c)));
    EXPECT_NEAR(rcv_loglik(1, 1.3 * c, t.data(), var_min, nullptr, nullptr), base[1] - std::log(c),
                1e-12 * std::fabs(std::log(c)));
    // A variance negligible against the responses' spread is refused.
    const std::vector<double> tiny{0.4 * c, 1e-13 * c * c};
    EXPECT_LT(rcv_loglik(0, 1.3 * c, tiny.data(), var_min, nullptr, nullptr), -1e19);
    struct G {
      std::vector<double> g;
      double typical;
      qor::rancurv::RcvG kind;
    };
    // A negative variance small in absolute terms but not against G's
    // typical size is refused; one negligible against it is a zero.
    const G cases[] = {{{-8.4e-4}, 1000, qor::rancurv::RcvG::kNotPsd},
                       {{4e-17}, 0.49, qor::rancurv::RcvG::kZero},
                       {{1000, 0, -1e-10}, 0, qor::rancurv::RcvG::kSingular},
                       {{1000, 0, -1e-6}, 0, qor::rancurv::RcvG::kNotPsd},
                       {{1000, 3, 2}, 0, qor::rancurv::RcvG::kPd}};
    for (const G& g : cases) {
      std::vector<double> a = g.g, l(a.size());
      for (double& x : a) x *= c * c;
      const int q = a.size() == 1 ? 1 : 2;
      EXPECT_EQ(qor::rancurv::rcv_classify_g(q, a.data(), sv, sv, l.data(), g.typical * c * c), g.kind) << g.g[0];
    }
  }
}

}  // namespace
