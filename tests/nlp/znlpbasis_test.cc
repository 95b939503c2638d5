// Techniques along the caller's directions (basis): a normal regression on
// a covariate measured far from its origin (x = 1e6 + t), whose intercept
// and slope are nearly collinear in the parameters' own units, with the
// variance bounded below. Its maximum is the closed form (least squares,
// s = RSS / n).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/step.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/tech_run.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

constexpr double kShift = 1e6;
constexpr int kObs = 20;

struct Data {
  std::vector<double> x, z;
  // The closed-form maximum and the slope's standard error.
  double b0 = 0, b1 = 0, s = 0, se1 = 0;
};

Data data() {
  Data d;
  double st = 0, sz = 0;
  for (int i = 0; i < kObs; ++i) {
    const double t = 0.25 * i;
    d.x.push_back(kShift + t);
    d.z.push_back(1 + 0.5 * t + 0.3 * std::sin(1.7 * i));
    st += t, sz += d.z.back();
  }
  const double tm = st / kObs, zm = sz / kObs;
  double sxx = 0, sxz = 0;
  for (int i = 0; i < kObs; ++i) {
    const double t = d.x[i] - kShift - tm;
    sxx += t * t, sxz += t * (d.z[i] - zm);
  }
  d.b1 = sxz / sxx;
  d.b0 = zm - d.b1 * (tm + kShift);
  double rss = 0;
  for (int i = 0; i < kObs; ++i) rss += std::pow(d.z[i] - zm - d.b1 * (d.x[i] - kShift - tm), 2);
  d.s = rss / kObs;
  d.se1 = std::sqrt(d.s / sxx);
  return d;
}

// f = sum 0.5 (r^2 / s + log s), r = z - b0 - b1 x.
Objective objective(const Data& d) {
  Objective o;
  o.n = 3;
  o.value = [d](const double* p, double* f) {
    if (!(p[2] > 0)) return false;
    double v = 0;
    for (int i = 0; i < kObs; ++i) v += 0.5 * (std::pow(d.z[i] - p[0] - p[1] * d.x[i], 2) / p[2] + std::log(p[2]));
    *f = v;
    return true;
  };
  o.gradient = [d](const double* p, double* g) {
    g[0] = g[1] = g[2] = 0;
    for (int i = 0; i < kObs; ++i) {
      const double r = d.z[i] - p[0] - p[1] * d.x[i];
      g[0] -= r / p[2], g[1] -= r * d.x[i] / p[2];
      g[2] += 0.5 * (1 / p[2] - r * r / (p[2] * p[2]));
    }
  };
  return o;
}

// The directions at variance 1: (X'X)^-1/2 over the intercept and slope
// (symmetric), the variance a direction of its own with its unit; with
// mix, the variance mixed into the intercept's direction.
std::vector<double> directions(const Data& d, bool mix) {
  double a = kObs, b = 0, c = 0;
  for (double x : d.x) b += x, c += x * x;
  // Eigen-decomposition of [[a, b], [b, c]].
  const double tr = a + c, det = a * c - b * b, disc = std::sqrt(tr * tr / 4 - det);
  const double l1 = tr / 2 + disc, l2 = det / l1;
  double v1[2] = {b, l1 - a};
  const double nv = std::hypot(v1[0], v1[1]);
  v1[0] /= nv, v1[1] /= nv;
  const double v2[2] = {-v1[1], v1[0]};
  std::vector<double> t(9, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) t[j * 3 + i] = v1[i] * v1[j] / std::sqrt(l1) + v2[i] * v2[j] / std::sqrt(l2);
  t[8] = std::sqrt(2.0 / kObs);
  if (mix) t[2] = 0.1;  // direction 0 moves the variance too
  return t;
}

struct Outcome {
  int code = 0;
  std::vector<double> x, grad;
  int iters = 0;
};

Outcome run(int tech, const std::vector<double>* basis, double s_lower) {
  Outcome r;
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    const Data d = data();
    Harness h(objective(d));
    NlpProblem* p = h.p();
    nlp_test::default_criteria(p);
    p->tech = tech;
    // Units: 1/sqrt of the Hessian's diagonal at the start.
    double sx = 0;
    for (double x : d.x) sx += x * x;
    const double units[4] = {1 / std::sqrt(kObs), 1 / std::sqrt(sx), std::sqrt(2.0 / kObs), 1.0};
    p->gscale = units;
    p->basis = basis != nullptr ? basis->data() : nullptr;
    p->bounds = 1;
    p->lower[2] = s_lower;
    h.set_x({1 - 0.45 * kShift, 0.45, 1.0});
    const auto out = nlp_test::drive(h, 3);
    r.code = out.code;
    r.x = out.x;
    r.iters = out.iters;
    r.grad.assign(p->grad, p->grad + 3);
    p->gscale = nullptr;
    p->basis = nullptr;
    return 0;
  });
  return r;
}

class BasisTest : public qor::test::HostTest {};

// The techniques with second derivatives or their quasi-Newton matrices
// reach the closed form along the directions (the slope within 1e-3 of its
// standard error; in the parameters' units alone every one stopped short),
// and the record after the run is in the caller's terms: x its
// parameters, the gradient the caller's at x.
TEST_F(BasisTest, EveryTechniqueReachesTheMaximumAlongTheDirections) {
  const Data d = data();
  const std::vector<double> t = directions(d, false);
  for (const int tech : {kNlpQuanew, kNlpTrureg, kNlpNrridg, kNlpNewrap, kNlpDbldog}) {
    SCOPED_TRACE(tech);
    const Outcome r = run(tech, &t, 1e-8);
    EXPECT_GT(r.code, 0);
    EXPECT_NEAR(r.x[1], d.b1, 1e-3 * d.se1);
    EXPECT_NEAR(r.x[0] + r.x[1] * kShift, d.b0 + d.b1 * kShift, 1e-3 * std::sqrt(d.s / kObs) * 3);
    EXPECT_NEAR(r.x[2], d.s, 1e-3 * d.s * std::sqrt(2.0 / kObs) * 3);
    std::vector<double> g(3);
    objective(d).gradient(r.x.data(), g.data());
    // The intercept's and the variance's (the slope's moves by the sum of
    // the covariate times the last bit of the intercept, which the record's
    // units take on the way out).
    for (int i : {0, 2}) EXPECT_NEAR(r.grad[i], g[i], 1e-6 * (1 + std::fabs(g[i]))) << i;
  }
}

// A bounded parameter keeps its direction: with the variance's lower bound
// above RSS/n the run ends with the variance on the bound itself, active,
// and the regression at its least squares.
TEST_F(BasisTest, ABoundedParameterEndsOnItsBound) {
  const Data d = data();
  const std::vector<double> t = directions(d, false);
  const Outcome r = run(kNlpQuanew, &t, 2 * d.s);
  EXPECT_GT(r.code, 0);
  EXPECT_EQ(r.x[2], 2 * d.s);
  EXPECT_NEAR(r.x[1], d.b1, 1e-3 * d.se1);
}

// Directions that mix a bounded parameter with others cannot keep its
// bound: the run takes the units alone, as without directions.
TEST_F(BasisTest, DirectionsMixingABoundedParameterAreNotTaken) {
  const Data d = data();
  const std::vector<double> mixed = directions(d, true);
  const Outcome with = run(kNlpQuanew, &mixed, 1e-8), without = run(kNlpQuanew, nullptr, 1e-8);
  EXPECT_EQ(with.code, without.code);
  EXPECT_EQ(with.iters, without.iters);
  EXPECT_EQ(with.x, without.x);
}

}  // namespace
