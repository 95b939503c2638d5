// Ridge-stabilised Newton solver: the edge cases of its contract and convex
// quadratic programs under bounds and linear constraints, whose optima come
// from quadprog::solve.QP (tests/reference/newton_qp.R).
#include "numeric/znewrap.h"

#include <cmath>
#include <vector>

#include "tests/lib/test_host.h"

namespace {

constexpr double kNone = 1.7976931348623157e308;

// min 0.5 x'Dx - d'x with its callbacks; D full row-major.
struct Quadratic {
  int n;
  std::vector<double> d_mat, d_vec;
  NewtonWork work{};
  NewtonControl control{};
  std::vector<double> scratch, hess, grad, reduced, base, x, a, b, lower, upper;
  int deriv_calls = 0;
  int iterations_seen = 0;

  Quadratic(std::vector<double> dm, std::vector<double> dv) : n(static_cast<int>(dv.size())), d_mat(dm), d_vec(dv) {
    hess.resize(static_cast<size_t>(n) * (n + 1) / 2);
    grad.resize(n);
    reduced.resize(n);
    base.resize(n);
    x.assign(n, 0.0);
    control.n = n;
    control.defaults = 1;
  }
  double value() const {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      double row = 0.0;
      for (int j = 0; j < n; ++j) row += d_mat[static_cast<size_t>(i) * n + j] * x[j];
      s += 0.5 * x[i] * row - d_vec[i] * x[i];
    }
    return s;
  }
  void derivatives() {
    ++deriv_calls;
    for (int i = 0; i < n; ++i) {
      double row = 0.0;
      for (int j = 0; j < n; ++j) row += d_mat[static_cast<size_t>(i) * n + j] * x[j];
      grad[i] = row - d_vec[i];
      for (int j = 0; j <= i; ++j) hess[static_cast<size_t>(i) * (i + 1) / 2 + j] = d_mat[static_cast<size_t>(i) * n + j];
    }
  }
  // Multipliers of the active constraints by least squares; release an
  // inequality with a negative multiplier, stop when the gradient is spanned.
  int check() {
    ++iterations_seen;
    const int nact = control.nact;
    std::vector<double> r = grad;
    if (control.bounds != 0) {
      for (int k = 0; k < nact; ++k) {
        const int i = work.active[k];
        const bool at_lower = std::fabs(x[i] - lower[i]) <= std::fabs(x[i] - upper[i]);
        if (at_lower ? grad[i] < -1e-10 : grad[i] > 1e-10) return ~i;
        r[i] = 0.0;
      }
    } else if (nact > 0) {
      std::vector<double> m(static_cast<size_t>(nact) * nact), rhs(nact), lam(nact);
      for (int p = 0; p < nact; ++p) {
        const double* ap = work.a + static_cast<size_t>(p) * n;
        for (int q = 0; q < nact; ++q) {
          const double* aq = work.a + static_cast<size_t>(q) * n;
          double s = 0.0;
          for (int i = 0; i < n; ++i) s += ap[i] * aq[i];
          m[static_cast<size_t>(p) * nact + q] = s;
        }
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += ap[i] * grad[i];
        rhs[p] = s;
      }
      for (int p = 0; p < nact; ++p)  // Gaussian elimination, the Gram matrix is positive definite
        for (int q = p + 1; q < nact; ++q) {
          const double f = m[static_cast<size_t>(q) * nact + p] / m[static_cast<size_t>(p) * nact + p];
          for (int t = p; t < nact; ++t) m[static_cast<size_t>(q) * nact + t] -= f * m[static_cast<size_t>(p) * nact + t];
          rhs[q] -= f * rhs[p];
        }
      for (int p = nact - 1; p >= 0; --p) {
        double s = rhs[p];
        for (int t = p + 1; t < nact; ++t) s -= m[static_cast<size_t>(p) * nact + t] * lam[t];
        lam[p] = s / m[static_cast<size_t>(p) * nact + p];
      }
      for (int p = control.meq; p < nact; ++p)
        if (lam[p] < -1e-9) return ~p;
      for (int p = 0; p < nact; ++p)
        for (int i = 0; i < n; ++i) r[i] -= lam[p] * work.a[static_cast<size_t>(p) * n + i];
    }
    double worst = 0.0;
    for (double v : r) worst = std::fmax(worst, std::fabs(v));
    return worst < 1e-9 ? 0 : 1;
  }

  void bounds_mode(std::vector<double> lo, std::vector<double> hi) {
    lower = lo;
    upper = hi;
    control.bounds = 1;
  }
  void linear_mode(std::vector<double> rows, std::vector<double> rhs, int meq) {
    a = rows;
    b = rhs;
    control.meq = meq;
    control.mineq = static_cast<int>(rhs.size()) - meq;
  }
  int solve(double* lambda) {
    scratch.assign(znewrap_scratch_size(&control, false) + 1, 0.0);
    work.scratch = scratch.data();
    work.hess = hess.data();
    work.grad = grad.data();
    work.reduced = reduced.data();
    work.base = base.data();
    work.x = x.data();
    work.a = a.empty() ? nullptr : a.data();
    work.b = b.empty() ? nullptr : b.data();
    work.lower = lower.empty() ? nullptr : lower.data();
    work.upper = upper.empty() ? nullptr : upper.data();
    work.active = nullptr;
    return znewrap(
        this, &work, &control, lambda, [](void* p) { return static_cast<Quadratic*>(p)->value(); },
        [](void* p) {
          static_cast<Quadratic*>(p)->derivatives();
          return 0;
        },
        [](void* p) { return static_cast<Quadratic*>(p)->check(); });
  }
};

const std::vector<double> kD1 = {4, 1, 0, 0, 1, 3, 1, 0, 0, 1, 5, 2, 0, 0, 2, 4};

class ZnewrapTest : public qor::test::HostTest {};

TEST_F(ZnewrapTest, UnconstrainedQuadraticTakesTheFullNewtonStep) {
  Quadratic q(kD1, {8, -6, 10, 3});
  q.control.bounds = 0;
  double lambda = -1;
  EXPECT_EQ(q.solve(&lambda), 0);
  EXPECT_EQ(lambda, 0.0);
  EXPECT_EQ(q.iterations_seen, 1);
  // D x = d.
  for (int i = 0; i < 4; ++i) {
    double row = 0.0;
    for (int j = 0; j < 4; ++j) row += kD1[static_cast<size_t>(i) * 4 + j] * q.x[j];
    EXPECT_NEAR(row, q.d_vec[i], 1e-12);
  }
}

TEST_F(ZnewrapTest, IndefiniteHessianExhaustsTheRidge) {
  const int n = 100;
  std::vector<double> dm(static_cast<size_t>(n) * n, 0.0), dv(n, 1.0);
  for (int i = 0; i < n; ++i) dm[static_cast<size_t>(i) * n + i] = -1.0;
  Quadratic q(dm, dv);
  for (int i = 0; i < n; ++i) q.x[i] = 0.01 * i;
  const auto start = q.x;
  double lambda = 0;
  EXPECT_EQ(q.solve(&lambda), 3);
  EXPECT_EQ(lambda, 1280.0);
  EXPECT_EQ(q.x, start);
}

TEST_F(ZnewrapTest, RidgeRescuesAMildlyIndefiniteHessian) {
  Quadratic q({1, 0, 0, -0.1}, {1, 1});
  q.control.maxiter = 1;
  double lambda = 0;
  EXPECT_EQ(q.solve(&lambda), 1);
  EXPECT_EQ(lambda, 0.3125);  // the first factor tried is enough
}

TEST_F(ZnewrapTest, StartAtABoundPointingOutwardHoldsTheVariable) {
  Quadratic q({1, 0, 0, 1}, {-5, 0});  // the minimum lies at x0 = -5
  q.bounds_mode({0, -kNone}, {kNone, kNone});
  q.control.defaults = 0;
  q.control.maxiter = 1;
  q.control.tol = 1e-6;
  q.control.ridgemax = 1024;
  q.control.ridge0 = 0.3125;
  q.control.ridgefac = 4;
  q.control.noextra = 1;
  double lambda = 0;
  EXPECT_EQ(q.solve(&lambda), 1);
  EXPECT_EQ(q.control.nact, 1);
  EXPECT_EQ(q.work.active[0], 0);
  EXPECT_EQ(q.deriv_calls, 1);  // no new derivatives after the zero step
}

TEST_F(ZnewrapTest, InfeasibleStartsAndZeroIterations) {
  {
    Quadratic q({1, 0, 0, 1}, {1, 1});
    q.bounds_mode({0, 0}, {1, 1});
    q.x = {2, 0};
    double lambda = 0;
    EXPECT_EQ(q.solve(&lambda), 5);
  }
  // An equality missed by 2e-12 of its size, in any units.
  for (double c : {1.0, 1e-12, 1e12}) {
    Quadratic q({1, 0, 0, 1}, {1, 1});
    q.linear_mode({1, 1}, {c}, 1);
    q.x = {0.5 * c, (0.5 + 2e-12) * c};
    double lambda = 0;
    EXPECT_EQ(q.solve(&lambda), 5) << c;
    EXPECT_EQ(q.deriv_calls, 1) << c;
  }
  {
    Quadratic q({1, 0, 0, 1}, {1, 1});
    q.control.defaults = 0;
    q.control.maxiter = 0;
    q.control.tol = 1e-6;
    double lambda = 0;
    EXPECT_EQ(q.solve(&lambda), 1);
    EXPECT_EQ(q.deriv_calls, 1);
  }
}

// A problem without parameters (every column of a design aliased): its
// arrays are empty, and the solver converges at once without touching them.
TEST_F(ZnewrapTest, NoParametersConvergesAtOnce) {
  Quadratic q({}, {});
  double lambda = -1;
  EXPECT_EQ(q.solve(&lambda), 0);
  EXPECT_EQ(lambda, 0.0);
  EXPECT_EQ(q.iterations_seen, 1);
}

TEST_F(ZnewrapTest, ConvexProgramsReachTheReferenceOptimum) {
  struct Program {
    const char* name;
    std::vector<double> dm, dv, start;
    bool bounds;
    std::vector<double> lower, upper, rows, rhs;
    int meq;
    std::vector<double> optimum;  // quadprog::solve.QP
  } programs[] = {
      {"bounds", kD1, {8, -6, 10, 3}, {0, 0, 0, 0}, true, {-1, -1, 0, -2}, {1, 1, 1, 0.5}, {}, {}, 0,
       {1, -0.99999999999999989, 1, 0.25000000000000006}},
      {"simplex", kD1, {1, 2, 3, 4}, {0.3, 0.2, 0.25, 0.25}, false, {}, {},
       {1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, -1, 0, 0}, {1, 0, 0, 0, 0, 0.1}, 1,
       {0.14499999999999993, 0.044999999999999901, 0.11500000000000007, 0.69500000000000006}},
      {"inequalities", {2, 0.5, 0, 0.5, 1, 0.2, 0, 0.2, 3}, {-1, 4, 2}, {2, 1, 0}, false, {}, {},
       {1, 1, 0, 0, 0, -1, 1, 0, -1}, {2, -0.5, -1}, 0,
       {-1.0332594235033259, 4.5232815964523283, -0.033259423503325891}},
  };
  // The program under bounds also with x in small units (x c for x):
  // D / c^2, d / c, the bounds and the optimum times c; its steps are far
  // below 1e-16 and still meet their bounds.
  const auto times = [](std::vector<double> v, double c) {
    for (double& e : v) e *= c;
    return v;
  };
  for (const auto& p : programs) {
    for (double c : p.bounds ? std::vector<double>{1.0, 1e-20} : std::vector<double>{1.0})
      for (int extra : {1, 0}) {
        SCOPED_TRACE(std::string(p.name) + (extra ? "" : " with extrapolation") + (c != 1 ? " in small units" : ""));
        Quadratic q(times(p.dm, 1 / (c * c)), times(p.dv, 1 / c));
        q.x = times(p.start, c);
        if (p.bounds)
          q.bounds_mode(times(p.lower, c), times(p.upper, c));
        else
          q.linear_mode(p.rows, p.rhs, p.meq);
        q.control.defaults = 0;
        q.control.maxiter = 50;
        q.control.tol = 1e-6;
        q.control.ridgemax = 1024;
        q.control.ridge0 = 0.3125;
        q.control.ridgefac = 4;
        q.control.noextra = extra;
        double lambda = 0;
        EXPECT_EQ(q.solve(&lambda), 0);
        for (size_t i = 0; i < p.optimum.size(); ++i) EXPECT_NEAR(q.x[i], p.optimum[i] * c, 1e-9 * c) << i;
      }
  }
}

// An objective without a minimum, K + exp(-x), whose constant K stands for
// the part that says in which units the data are (a log likelihood moves by
// a constant when they change). Each Newton step moves x by 1 and promises
// a decrease of about exp(-x)/20, which stays far above the rounding of
// exp(-x) itself. Judged against |f| the steps stopped once that decrease
// fell below 1.1e-13 of K (x near 18 for K = 1e4), earlier the larger K;
// judged against the distance from the given origin the run is that of
// K = 0 whatever K is.
TEST_F(ZnewrapTest, DecreaseJudgedAgainstTheObjectivesDistanceFromItsOrigin) {
  struct Run {
    double k = 0, x = 0;
    int checks = 0;
  };
  auto run = [](double k, double origin) {
    Run r;
    r.k = k;
    NewtonControl c{};
    c.n = 1;
    c.bounds = 1;
    c.maxiter = 20;
    c.noextra = 1;
    c.tol = 1e-6;
    c.ridge0 = 0.3125;
    c.ridgemax = 1024;
    c.ridgefac = 4;
    c.forigin = origin;
    std::vector<double> scratch(static_cast<size_t>(znewrap_scratch_size(&c, false)) + 1), hess(1), grad(1),
        reduced(1), base(1), lower{-kNone}, upper{kNone};
    NewtonWork w{};
    w.scratch = scratch.data();
    w.hess = hess.data();
    w.grad = grad.data();
    w.reduced = reduced.data();
    w.base = base.data();
    w.x = &r.x;
    w.lower = lower.data();
    w.upper = upper.data();
    struct Data {
      Run* r;
      NewtonWork* w;
    } d{&r, &w};
    double lambda = 0;
    const int rc = znewrap(
        &d, &w, &c, &lambda,
        [](void* p) {
          const Data& e = *static_cast<Data*>(p);
          return e.r->k + std::exp(-e.r->x);
        },
        [](void* p) {
          const Data& e = *static_cast<Data*>(p);
          e.w->grad[0] = -std::exp(-e.r->x);
          e.w->hess[0] = std::exp(-e.r->x);
          return 0;
        },
        [](void* p) {
          ++static_cast<Data*>(p)->r->checks;
          return 1;
        });
    EXPECT_EQ(rc, 1);
    return r;
  };
  const Run plain = run(0, 0);
  EXPECT_EQ(plain.checks, 20);
  EXPECT_NEAR(plain.x, 20, 1e-9);
  for (double k : {30.0, 1e4, -1e4}) {
    SCOPED_TRACE(k);
    const Run shifted = run(k, k);
    EXPECT_EQ(shifted.checks, plain.checks);
    EXPECT_NEAR(shifted.x, plain.x, 1e-9);
  }
  // Without the origin the constant stops the steps short.
  EXPECT_LT(run(1e4, 0).x, 19);
}

}  // namespace
