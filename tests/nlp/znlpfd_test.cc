// Finite-difference gradients, Jacobians, crossproducts and Hessians against
// the analytic derivatives of More-Garbow-Hillstrom problems, within the
// error that each routine's interval promises: truncation (step times the
// next derivative) plus cancellation (rounding of f over the step).
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/znlp.h"
#include "tests/host/dsfixture.h"
#include "tests/nlp/mgh.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Mgh;
using nlp_test::Objective;

constexpr double kEps = 1.110223024625157e-16;

Objective objective_of(const Mgh& q) {
  Objective o;
  o.n = q.n;
  o.m = q.m;
  o.resid = [q](const double* x, double* r) {
    for (int i = 0; i < q.m; ++i) r[i] = q.r(i, x);
    return true;
  };
  o.gradient = [q](const double* x, double* g) {
    auto v = nlp_test::mgh_values(q, x);
    std::copy(v.g.begin(), v.g.end(), g);
  };
  return o;
}

// Scales of the error model at x: |f|, largest |H| and |g|.
struct Scale {
  double f, h, g;
};
Scale scale_of(const nlp_test::MghValues& v) {
  Scale s{std::max(1.0, std::fabs(v.f)), 1.0, 1.0};
  for (double e : v.H) s.h = std::max(s.h, std::fabs(e));
  for (double e : v.g) s.g = std::max(s.g, std::fabs(e));
  return s;
}

const double kEta = std::pow(10.0, -(-std::log10(2.220446049250314e-16)) / 2.0);
const double kEta3 = std::pow(kEta, 2.0 / 3.0);

// Promised accuracy of a first-derivative element j: forward h H/2 + 2 eps
// f/h, central h^2 T/6 + eps f/h with T bounded by H (1 + |x|); C absorbs the
// terms the model leaves out.
double grad_tol(bool central, double xj, const Scale& s) {
  const double X = 1.0 + std::fabs(xj);
  if (!central) {
    const double h = kEta * X;
    return 20.0 * (h * s.h / 2.0 + 2.0 * kEps * s.f / h);
  }
  const double h = kEta3 * X;
  return 20.0 * (h * h * s.h * X / 6.0 + kEps * s.f / h);
}

class FdTest : public qor::test::DataSetTest, public ::testing::WithParamInterface<Mgh> {};

TEST_P(FdTest, GradientsAgreeWithAnalytic) {
  const Mgh& q = GetParam();
  const auto v = nlp_test::mgh_values(q, q.x0.data());
  const Scale s = scale_of(v);
  for (int onefun = 0; onefun <= 1; ++onefun) {
    for (int central = 0; central <= 1; ++central) {
      Harness h(objective_of(q));
      NlpProblem* p = h.p();
      p->onefun = onefun;  // 1: f only; 0: f and the residuals (sum of q_i f_i)
      h.set_x(q.x0);
      ASSERT_TRUE(h.evaluate());
      const double f0 = p->f;
      ASSERT_EQ(central ? znlpfg2(p) : znlpfig(p), 0);
      EXPECT_EQ(p->f, f0);
      EXPECT_EQ(p->phase, 0.0);
      EXPECT_EQ(h.nobj, 1 + q.n * (central ? 2 : 1));
      for (int j = 0; j < q.n; ++j) {
        EXPECT_EQ(p->x[j], q.x0[j]);
        EXPECT_NEAR(p->grad[j], v.g[j], grad_tol(central, q.x0[j], s))
            << q.name << " onefun " << onefun << " central " << central << " j " << j;
      }
    }
  }
}

TEST_P(FdTest, JacobianAndCrossproductAgreeWithAnalytic) {
  const Mgh& q = GetParam();
  const auto v = nlp_test::mgh_values(q, q.x0.data());
  for (int routine = 0; routine < 4; ++routine) {
    const bool central = routine == 1 || routine == 3;
    const bool cross = routine >= 2;
    Harness h(objective_of(q));
    NlpProblem* p = h.p();
    h.set_x(q.x0);
    ASSERT_TRUE(h.evaluate());
    int rc = 0;
    switch (routine) {
      case 0: rc = znlpfij(p); break;
      case 1: rc = znlpfj2(p); break;
      case 2: rc = znlpfic(p); break;
      default: rc = znlpfc2(p);
    }
    ASSERT_EQ(rc, 0) << q.name << " routine " << routine;
    std::vector<double> J(q.m * q.n);
    znlpjrd(p, J.data());
    // Residual-level scale: largest |r_i|, the residual Hessian bound.
    double rs = 1.0;
    for (int i = 0; i < q.m; ++i) rs = std::max(rs, std::fabs(p->fvec[i]));
    double jmax = 1.0;
    for (double e : J) jmax = std::max(jmax, std::fabs(e));
    for (int i = 0; i < q.m; ++i) {
      EXPECT_EQ(p->fvec[i], q.r(i, q.x0.data()));
      std::vector<double> hi(q.n * q.n);
      q.hres(i, q.x0.data(), hi.data());
      double hr = 1.0;
      for (double e : hi) hr = std::max(hr, std::fabs(e));
      for (int j = 0; j < q.n; ++j) {
        const double X = 1.0 + std::fabs(q.x0[j]);
        // znlpfj2 takes the unscaled step.
        const double hstep = central ? (routine == 1 ? kEta3 : kEta3 * X) : kEta * X;
        const double tol = central ? 20.0 * (hstep * hstep * hr * X + kEps * rs / hstep)
                                   : 20.0 * (hstep * hr / 2.0 + 2.0 * kEps * rs / hstep);
        EXPECT_NEAR(J[i * q.n + j], v.J[i * q.n + j], tol)
            << q.name << " routine " << routine << " (" << i << "," << j << ")";
      }
    }
    if (cross) {
      // J'J from the differenced columns: compare with the analytic J'J.
      for (int a = 0; a < q.n; ++a)
        for (int b = 0; b <= a; ++b) {
          double jj = 0.0, jjfd = 0.0;
          for (int i = 0; i < q.m; ++i) {
            jj += v.J[i * q.n + a] * v.J[i * q.n + b];
            jjfd += J[i * q.n + a] * J[i * q.n + b];
          }
          EXPECT_NEAR(p->hess[a * (a + 1) / 2 + b], jjfd, 1e-12 * std::max(1.0, std::fabs(jjfd)));
          EXPECT_NEAR(p->hess[a * (a + 1) / 2 + b], jj, 1e-5 * jmax * jmax) << q.name;
        }
    }
  }
}

TEST_P(FdTest, HessiansAgreeWithAnalytic) {
  const Mgh& q = GetParam();
  const auto v = nlp_test::mgh_values(q, q.x0.data());
  const Scale s = scale_of(v);
  for (int routine = 0; routine < 4; ++routine) {
    Harness h(objective_of(q));
    NlpProblem* p = h.p();
    p->onefun = 1;
    h.set_x(q.x0);
    ASSERT_TRUE(h.evaluate());
    const double f0 = p->f;
    int rc = 0;
    switch (routine) {
      case 0: rc = znlpfih(p); break;
      case 1: rc = znlpfh2(p); break;
      case 2: rc = znlpfh3(p); break;
      default: rc = znlpfh4(p);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->f, f0);
    for (int a = 0; a < q.n; ++a) {
      EXPECT_EQ(p->x[a], q.x0[a]);
      for (int b = 0; b <= a; ++b) {
        const double X = 1.0 + std::max(std::fabs(q.x0[a]), std::fabs(q.x0[b]));
        double tol;
        if (routine <= 1) {
          // Steps h = eta^(2/3)(1 + |x|); second differences of values lose
          // 4 eps f / h^2 to rounding.
          const double hs = kEta3 * X;
          const double trunc = routine == 0 ? hs * s.h * X : hs * hs * s.h * X * X;
          tol = 20.0 * (trunc + 4.0 * kEps * s.f / (hs * hs));
        } else {
          const double hs = routine == 2 ? kEta * X : kEta3 * X;
          const double trunc = routine == 2 ? hs * s.h * X : hs * hs * s.h * X * X;
          tol = 20.0 * (trunc + 2.0 * kEps * s.g / hs);
        }
        EXPECT_NEAR(p->hess[a * (a + 1) / 2 + b], v.H[a * q.n + b], tol)
            << q.name << " routine " << routine << " (" << a << "," << b << ")";
      }
    }
    // The value routines recompute the gradient too.
    if (routine <= 1)
      for (int j = 0; j < q.n; ++j) EXPECT_NEAR(p->grad[j], v.g[j], grad_tol(true, q.x0[j], s));
    else
      for (int j = 0; j < q.n; ++j) EXPECT_EQ(p->grad[j], v.g[j]);
  }
}

INSTANTIATE_TEST_SUITE_P(Mgh, FdTest, ::testing::ValuesIn(nlp_test::mgh_problems()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// f = (x0 - 1)^2 + 3 x0 x1 + exp(x1): g = (2(x0 - 1) + 3 x1, 3 x0 + exp(x1)).
Objective small() {
  Objective o;
  o.n = 2;
  o.value = [](const double* x, double* f) {
    *f = (x[0] - 1) * (x[0] - 1) + 3 * x[0] * x[1] + std::exp(x[1]);
    return true;
  };
  o.gradient = [](const double* x, double* g) {
    g[0] = 2 * (x[0] - 1) + 3 * x[1];
    g[1] = 3 * x[0] + std::exp(x[1]);
  };
  return o;
}

class FdEdgeTest : public qor::test::DataSetTest {};

TEST_F(FdEdgeTest, ParameterAtItsUpperBoundIsMovedInsideAndRestored) {
  Harness h(small());
  NlpProblem* p = h.p();
  p->bounds = 1;
  p->upper[0] = 0.5;
  h.set_x({0.5, 0.2});
  ASSERT_TRUE(h.evaluate());
  const double f0 = p->f;
  h.nobj = 0;
  ASSERT_EQ(znlpfig(p), 0);
  // One evaluation at the moved point, n differences, one at the unmoved point.
  EXPECT_EQ(h.nobj, 4);
  EXPECT_EQ(p->x[0], 0.5);
  EXPECT_EQ(p->f, f0);
  // The gradient is that of the moved point, inside the bound by one step.
  EXPECT_NEAR(p->grad[0], 2 * (0.5 - 1) + 0.6, 1e-6);
  EXPECT_NEAR(p->grad[1], 1.5 + std::exp(0.2), 1e-6);
}

TEST_F(FdEdgeTest, FailureBeyondTheStepTakesTheBackwardQuotient) {
  Harness h(small());
  NlpProblem* p = h.p();
  h.set_x({0.3, 0.2});
  h.fail = [](const double* x) { return x[0] > 0.3; };
  ASSERT_TRUE(h.evaluate());
  ASSERT_EQ(znlpfig(p), 0);
  EXPECT_NEAR(p->grad[0], 2 * (0.3 - 1) + 0.6, 1e-6);
  // Central differences halve the step until both sides evaluate: they never
  // do here, so the routine reports the step floor.
  EXPECT_EQ(znlpfg2(p), -2);
  EXPECT_EQ(p->x[0], 0.3);
}

TEST_F(FdEdgeTest, OverflowingSumAndEmptyProblem) {
  Objective o;
  o.n = 1;
  o.value = [](const double* x, double* f) {
    *f = x[0] == 1.0 ? 0.0 : 1e300;
    return true;
  };
  Harness h(o);
  NlpProblem* p = h.p();
  h.set_x({1.0});
  ASSERT_TRUE(h.evaluate());
  EXPECT_EQ(znlpfig(p), -3);
  EXPECT_EQ(p->grad[0], 1.7976931348623157e308);

  Objective none;
  none.n = 0;
  none.value = [](const double*, double* f) {
    *f = 1.0;
    return true;
  };
  Harness e(none);
  e.nobj = 0;
  EXPECT_EQ(znlpfig(e.p()), 0);
  EXPECT_EQ(znlpfg2(e.p()), 0);
  EXPECT_EQ(e.nobj, 0);
}

TEST_F(FdEdgeTest, IntervalsFollowTheParametersUnits) {
  // f = x0^4 / 4 + (x1 / c)^4 / 4 + 2 with x1 measured in units of c
  // (its unit factor c): the search of the intervals takes the same trials
  // relative to the unit, so the relative intervals, the derivative
  // estimates in the unit and the constancy flags are those of c = 1, and no
  // trial moves x1 by more than a few of its units.
  struct Result {
    double fwd, cen, grad;
    int16_t flag;
    double farthest;
  };
  auto search = [](double c) {
    Result out{};
    Objective o;
    o.n = 2;
    double start = 1.5 * c, farthest = 0;
    o.value = [c, start, &farthest](const double* x, double* f) {
      const double y = x[1] / c;
      farthest = std::max(farthest, std::fabs(x[1] - start) / c);
      *f = x[0] * x[0] * x[0] * x[0] / 4 + y * y * y * y / 4 + 2;
      return true;
    };
    Harness h(o);
    NlpProblem* p = h.p();
    const double units[3] = {1.0, c, 1.0};
    p->gscale = units;
    h.set_x({1.5, start});
    EXPECT_TRUE(h.evaluate());
    p->fdint = 1;
    EXPECT_EQ(znlpfdh(p, 1), 0);
    out = {p->fdhfwd[1], p->fdhcen[1], p->grad[1] * c, p->fdconst[1], farthest};
    p->gscale = nullptr;
    return out;
  };
  const Result one = search(1.0);
  EXPECT_EQ(one.flag, 0);
  EXPECT_NEAR(one.grad, 1.5 * 1.5 * 1.5, 1e-6);
  for (double c : {1e-8, 1e8}) {
    const Result r = search(c);
    EXPECT_EQ(r.flag, one.flag) << c;
    EXPECT_NEAR(r.fwd, one.fwd, 0.05 * one.fwd) << c;
    EXPECT_NEAR(r.cen, one.cen, 1e-9 * one.cen) << c;
    EXPECT_NEAR(r.grad, one.grad, 1e-6) << c;
    EXPECT_LT(r.farthest, 10.0) << c;
  }
}

TEST_F(FdEdgeTest, IntervalsFlagAConstantParameterAndSuitTheCurvature) {
  // f = x0^4 / 4 + 2: x1 has no effect.
  Objective o;
  o.n = 2;
  o.value = [](const double* x, double* f) {
    *f = x[0] * x[0] * x[0] * x[0] / 4 + 2;
    return true;
  };
  Harness h(o);
  NlpProblem* p = h.p();
  h.set_x({1.5, 3.0});
  ASSERT_TRUE(h.evaluate());
  p->fdint = 1;
  ASSERT_EQ(znlpfdh(p, 1), 0);
  EXPECT_EQ(p->fdconst[0], 0);
  EXPECT_EQ(p->fdconst[1], 1);
  EXPECT_EQ(p->grad[1], 0.0);
  // The constant parameter: forward interval hbar / (1 + |x|), central ten
  // times that, hbar = 2 (1 + |x|) sqrt(10^-fdigits).
  const double er = std::pow(10.0, -p->fdigits);
  EXPECT_NEAR(p->fdhfwd[1], 2 * std::sqrt(er), 1e-20);
  EXPECT_NEAR(p->fdhcen[1], 20 * std::sqrt(er), 1e-19);
  // The curved parameter: the three-point estimate of f' = x^3 and an
  // interval of the order 2 sqrt(eps_A / f'') (f'' = 3 x^2).
  EXPECT_NEAR(p->grad[0], 1.5 * 1.5 * 1.5, 1e-6);
  const double ea = (1 + p->f) * er;
  const double hf = 2 * std::sqrt(ea / (3 * 1.5 * 1.5));
  EXPECT_NEAR(p->fdhfwd[0] * 2.5, hf, 0.05 * hf);
  // The per-parameter intervals then drive the forward gradient.
  ASSERT_EQ(znlpfig(p), 0);
  EXPECT_NEAR(p->grad[0], 1.5 * 1.5 * 1.5, 1e-6);
  EXPECT_EQ(p->grad[1], 0.0);
}

}  // namespace
