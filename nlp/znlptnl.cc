// Newton-Raphson through the system's small ridge-stabilised Newton solver
// (NRLINS): znewrap (numeric/znewrap.h) runs the iterations, and three
// callbacks of this file make it behave like the optimizer's other
// techniques: the objective, the derivatives, and a report after every
// iteration that maintains the active set, takes the decrease the step's
// Newton model predicted and asks the termination test whether to go on.
//
// The solver works on the parameters divided by a scale fixed for each of
// its runs, 1/sqrt|H_ii| from the Hessian at the run's start, so that the
// Hessian it factors has a unit diagonal there. Its pivot test and ridge are
// relative to the largest diagonal element: on the raw Hessian of a badly
// scaled problem (curvatures 1e10 apart) the small pivots fail every
// iteration, the ridge swamps them and the solver crawls, and the outcome
// depends on the units of the data. On the scaled parameters the solver's
// steps are those of the same Newton model, whatever the units.
//
// The solver takes either simple bounds or linear constraints. With linear
// constraints the bounds become constraint rows too (equal bounds an
// equality, others one inequality per finite bound); the rows are built in
// the technique's own storage, so the caller's constraint description is
// never changed.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpt.h"
#include "numeric/znewrap.h"

using namespace nlp;

namespace {

inline size_t dg(int i) { return static_cast<size_t>(i) * (i + 3) / 2; }
inline size_t el(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }

struct Nrl {
  NlpProblem* p;
  int n;
  ActSet as;
  NewtonControl ctl{};
  NewtonWork work{};
  std::vector<double> scratch, hp, hf, gf, rows, rhs, lo, up, xsave;
  // The solver's scaled problem: x = d * y. Its point, the point before
  // each step, gradient, packed Hessian, bounds and constraint rows in y.
  std::vector<double> d, y, ybase, gy, hy, ylo, yup, yrows;
  bool final = false;  // the final report after the solver's run
  int termcode = 0;    // the termination test's code that stopped the solver
  int derivs = 0;      // derivative evaluations in the current solver run
  double fold = 0.0;
  // The solver's ridge factor while it searched along its last direction
  // (making a constraint active clears it in the solver), and that of the
  // step just completed.
  double search_ridge = 0.0, step_ridge = 0.0;

  explicit Nrl(NlpProblem* pp) : p(pp), n(pp->n), as(pp) {}

  // The Hessian in the solver's packed form (a packed copy of a diagonal
  // or sparse one).
  double* packed() { return hform_packed(p, hp); }
  bool usable() const { return hform_usable(p); }

  // The record's point from the solver's.
  void to_x(const double* yv, double* xv) const {
    for (int i = 0; i < n; ++i) xv[i] = d[i] * yv[i];
  }

  // The scale from the Hessian at the record's point: 1/sqrt|H_ii|. A
  // parameter without usable curvature there keeps its scale; at the start
  // of a run (start set) it takes |x_i|, which follows its units too, or 1
  // at 0.
  void set_scale(bool start) {
    const double* h = packed();
    for (int i = 0; i < n; ++i) {
      const double a = std::fabs(h[dg(i)]);
      if (a > kTiny && a < kDblMax)
        d[i] = 1.0 / std::sqrt(a);
      else if (start)
        d[i] = std::fabs(p->x[i]) > kTiny && std::fabs(p->x[i]) < kDblMax ? std::fabs(p->x[i]) : 1.0;
    }
  }

  // The solver's point and bounds in the current scale.
  void scale_point() {
    for (int i = 0; i < n; ++i) {
      y[i] = p->x[i] / d[i];
      ylo[i] = lo[i] > -kDblMax ? lo[i] / d[i] : -kDblMax;
      yup[i] = up[i] < kDblMax ? up[i] / d[i] : kDblMax;
    }
  }

  // The gradient and Hessian of the record in y.
  void scale_derivatives() {
    const double* h = packed();
    for (int i = 0; i < n; ++i) {
      gy[i] = p->grad[i] * d[i];
      for (int j = 0; j <= i; ++j) hy[el(i, j)] = h[el(i, j)] * d[i] * d[j];
    }
  }

  // The solver's Newton direction of its last iteration (in y), at its
  // place in the solver's work area.
  const double* direction() const {
    const long k = static_cast<long>(n) * (n + 1) / 2;
    if (ctl.bounds != 0) return scratch.data() + k;
    const long nsq = static_cast<long>(n) * n;
    return scratch.data() + (nsq > k + n ? nsq : k + n);
  }
};

// The objective at a point of the solver. A point where it cannot be
// evaluated gives the largest double, which no step accepts, so that the
// solver's line search shortens the step as the other techniques' line
// searches do; the failure marks that point only (the next evaluation
// starts afresh).
double nrlfunc(void* data) {
  auto* s = static_cast<Nrl*>(data);
  NlpProblem* p = s->p;
  s->to_x(s->y.data(), p->x);
  s->search_ridge = p->ridge;
  p->evalkind = 1;
  p->evalfail = 0.0;
  if (p->objfn(p) == 0 && p->evalfail == 0.0) return p->f;
  p->f = kDblMax;
  p->evalfail = 1.0;
  return kDblMax;
}

// The derivatives at the solver's current point, the step's end or, when
// no step was accepted, its base: a point whose objective is known, whatever
// failed at the trial points before.
//
// After a step, and before the gradient of its base is replaced, the
// decrease the step's model predicted: -g'd with g the gradient at the base
// and d the solver's direction, (H + ridge)^-1 g over the free subspace.
// That is the measure of the termination test's GCONV and the denominator
// of rho, as in the other Newton-Raphson techniques: the model and point of
// the step just taken. (The first call of a run follows no step.)
//
// Under bounds only, the scale follows the Hessian: after new derivatives
// the solver's point, bounds, gradient and Hessian are expressed anew, so
// that every Hessian it factors has a unit diagonal, however far its
// curvatures move from those at the start of its run. (Under linear
// constraints the solver keeps reflections of the scaled rows of its active
// constraints, so the scale stays that of the run's start.)
int nrlderi(void* data) {
  auto* s = static_cast<Nrl*>(data);
  NlpProblem* p = s->p;
  const bool after_step = s->derivs++ > 0;
  if (after_step) {
    const double* dir = s->direction();
    double slope = 0.0;
    for (int i = 0; i < s->n; ++i) slope += s->gy[i] * dir[i];
    p->tstate1 = std::isfinite(slope) ? -slope : kDblMax;
    s->step_ridge = std::max(s->search_ridge, p->ridge);
    s->search_ridge = 0.0;
    s->to_x(s->ybase.data(), p->x0);
  }
  s->to_x(s->y.data(), p->x);
  p->evalfail = 0.0;
  const int rc = eval_fgh(p, false, true);
  if (rc < 0) {
    std::fill(p->grad, p->grad + s->n, kDblMax);
    p->evalfail = 1.0;
  } else if (after_step && s->ctl.bounds != 0) {
    s->set_scale(false);
    s->scale_point();
  }
  s->scale_derivatives();
  return rc;
}

// The constraint of the solver's active set whose multiplier calls for its
// release (the most negative one below minus the release threshold): its
// code for the solver (~index: the variable in bounds mode, the active
// position in linear mode), or 0 when none. The solver itself only adds
// constraints.
int release_code(Nrl& s) {
  NlpProblem* p = s.p;
  const NewtonControl& c = s.ctl;
  const NewtonWork& w = s.work;
  const int n = s.n, nact = c.nact;
  if (nact == 0) return 0;
  const double thr = act_threshold(p);
  double worst = -thr;
  int pick = -1;
  if (c.bounds != 0) {
    for (int j = 0; j < nact; ++j) {
      const int i = w.active[j];
      if (i < 0 || s.lo[i] == s.up[i]) continue;
      const bool lower = std::fabs(p->x[i] - s.lo[i]) <= std::fabs(p->x[i] - s.up[i]);
      const double lam = lower ? p->grad[i] : -p->grad[i];
      if (lam < worst) worst = lam, pick = i;
    }
    return pick < 0 ? 0 : ~pick;
  }
  // Least-squares multipliers of the active rows: (A A') lam = A g, rows
  // and gradient of the solver's scaled problem.
  std::vector<double> m(static_cast<size_t>(nact) * nact), lam(nact);
  for (int a = 0; a < nact; ++a) {
    const double* ra = w.a + static_cast<size_t>(a) * n;
    double t = 0.0;
    for (int i = 0; i < n; ++i) t += ra[i] * w.grad[i];
    lam[a] = t;
    for (int b = 0; b < nact; ++b) {
      const double* rb = w.a + static_cast<size_t>(b) * n;
      double u = 0.0;
      for (int i = 0; i < n; ++i) u += ra[i] * rb[i];
      m[static_cast<size_t>(a) * nact + b] = u;
    }
  }
  // Gaussian elimination with partial pivoting; a dependent set releases
  // nothing.
  for (int col = 0; col < nact; ++col) {
    int piv = col;
    for (int r = col + 1; r < nact; ++r)
      if (std::fabs(m[static_cast<size_t>(r) * nact + col]) > std::fabs(m[static_cast<size_t>(piv) * nact + col])) piv = r;
    if (!(std::fabs(m[static_cast<size_t>(piv) * nact + col]) > kSqrtEps)) return 0;
    if (piv != col) {
      for (int b = 0; b < nact; ++b) std::swap(m[static_cast<size_t>(col) * nact + b], m[static_cast<size_t>(piv) * nact + b]);
      std::swap(lam[col], lam[piv]);
    }
    for (int r = col + 1; r < nact; ++r) {
      const double f = m[static_cast<size_t>(r) * nact + col] / m[static_cast<size_t>(col) * nact + col];
      for (int b = col; b < nact; ++b) m[static_cast<size_t>(r) * nact + b] -= f * m[static_cast<size_t>(col) * nact + b];
      lam[r] -= f * lam[col];
    }
  }
  for (int r = nact - 1; r >= 0; --r) {
    double t = lam[r];
    for (int b = r + 1; b < nact; ++b) t -= m[static_cast<size_t>(r) * nact + b] * lam[b];
    lam[r] = t / m[static_cast<size_t>(r) * nact + r];
  }
  for (int a = c.meq; a < nact; ++a)
    if (lam[a] < worst) worst = lam[a], pick = a;
  return pick < 0 ? 0 : ~pick;
}

// The report after each iteration of the solver (and once at the end with
// final set): 1 go on, 0 stop, ~k go on without constraint k; in the
// final report the termination code.
int nrlterm(void* data) {
  auto* s = static_cast<Nrl*>(data);
  NlpProblem* p = s->p;
  if (p->evalfail != 0.0) return s->final ? -6 : 0;
  if (!s->final) {
    p->iters += 1.0;
    p->iter += 1;
  }
  p->nactchg = 0;
  p->f = s->work.f;
  s->to_x(s->y.data(), p->x);
  const double dF = s->fold - p->f;
  if (p->bounds != 0 || s->as.general()) s->as.start();
  const int k = s->as.reduced(s->packed(), s->hf.data(), s->gf.data());
  if (k == 0) {
    p->relgrad = 0.0;
    p->gmax = 0.0;
  } else {
    double rel = 0.0;
    for (int i = 0; i < k; ++i) {
      const double q = std::fabs(p->f) * std::fabs(s->hf[dg(i)]);
      const double g = std::fabs(s->gf[i]);
      rel = std::max(rel, q > kTiny ? g / std::sqrt(q) : (g > 0.0 ? kDblMax : 0.0));
    }
    p->relgrad = rel;
    const double pred = p->tstate1;
    p->rho = (dF < kEps || pred <= kDblMin) ? 1.0 : dF / pred;
  }
  p->nactchg = 0;
  p->fdrv = s->fold;
  p->tstate2 = s->step_ridge;
  p->tstate3 = p->rho;
  if (s->final) return p->termfn(p, 2);
  const int rc = p->termfn(p, 11);
  if (rc == 0) {
    s->fold = p->f;
    const int rel = release_code(*s);
    return rel != 0 ? rel : 1;
  }
  s->termcode = rc;
  return 0;
}

}  // namespace

extern "C" int znlpnrl(NlpProblem* p) {
  const int n = p->n;
  Nrl s(p);
  if (p->nlcon != 0 || !s.usable()) return kNlpTechFail7;
  const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
  s.hf.assign(nn + 1, 0.0);
  s.gf.assign(n + 1, 0.0);
  s.d.assign(n, 1.0);
  s.y.assign(n + 1, 0.0);
  s.ybase.assign(n + 1, 0.0);
  s.gy.assign(n + 1, 0.0);
  s.hy.assign(nn + 1, 0.0);
  s.ylo.assign(n + 1, 0.0);
  s.yup.assign(n + 1, 0.0);
  p->iters = 0.0;
  p->iter = 0;
  p->nrestart = 0;
  p->nfcall = 0;
  p->tstate1 = 0.0;
  p->ridge = 0.0;

  // The solver's control: n, the constraint counts, its iteration limit,
  // no extrapolation of steps, pivot tolerance 1e-6, ridge factors from
  // 0.3125 growing fourfold up to 1024.
  NewtonControl& c = s.ctl;
  c.n = n;
  c.bounds = 1;
  c.maxiter = p->maxiter >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(p->maxiter);
  c.reeval = 0;
  c.noextra = 1;
  c.tol = 1e-6;
  c.ridgemax = 1024.0;
  c.ridge0 = 0.3125;
  c.ridgefac = 4.0;
  s.lo.assign(n, -kDblMax);
  s.up.assign(n, kDblMax);
  if (p->bounds != 0) {
    std::copy(p->lower, p->lower + n, s.lo.begin());
    std::copy(p->upper, p->upper + n, s.up.begin());
  }
  if (s.as.general()) {
    // Linear constraints (a'x >= b, the first nlceq equalities), then the
    // bounds as rows: equal bounds an equality after the given ones, a
    // finite lower bound e_i'x >= l_i, a finite upper bound -e_i'x >= -u_i.
    const int m0 = p->nlc;
    std::vector<double> row(n);
    std::vector<std::vector<double>> eq, ineq;
    std::vector<double> beq, bineq;
    for (int r = 0; r < m0; ++r) {
      p->lcrowfn(p->lswork, r, row.data());
      (r < p->nlceq ? eq : ineq).push_back(row);
      (r < p->nlceq ? beq : bineq).push_back(p->lcrhs[r]);
    }
    double tol = p->lceps;
    if (is_missing(tol)) tol = p->singular;
    if (is_missing(tol)) tol = 1e-8;
    for (int i = 0; p->bounds != 0 && i < n; ++i) {
      const double l = s.lo[i], u = s.up[i];
      std::fill(row.begin(), row.end(), 0.0);
      if (l > -kDblMax && u < kDblMax && u <= l + (std::fabs(l) + 1.0) * tol) {
        row[i] = 1.0;
        eq.push_back(row);
        beq.push_back(l);
        continue;
      }
      if (l > -kDblMax) {
        row[i] = 1.0;
        ineq.push_back(row);
        bineq.push_back(l);
      }
      if (u < kDblMax) {
        row[i] = -1.0;
        ineq.push_back(row);
        bineq.push_back(-u);
      }
    }
    for (const auto& r : eq) s.rows.insert(s.rows.end(), r.begin(), r.end());
    for (const auto& r : ineq) s.rows.insert(s.rows.end(), r.begin(), r.end());
    s.rhs = beq;
    s.rhs.insert(s.rhs.end(), bineq.begin(), bineq.end());
    c.bounds = 0;
    c.meq = static_cast<int32_t>(eq.size());
    c.mineq = static_cast<int32_t>(ineq.size());
    s.rows.push_back(0.0);
    s.rhs.push_back(0.0);
    s.yrows.assign(s.rows.size(), 0.0);
  }
  s.scratch.assign(static_cast<size_t>(znewrap_scratch_size(&c, false)) + 8, 0.0);
  s.xsave.assign(n, 0.0);
  double* xold = p->x0;

  int code = 0;
  for (;;) {  // restart
    p->ridge = 0.0;
    if (p->iters != 0.0) ++p->nrestart;
    // A failed evaluation of the last run has been reported.
    p->evalfail = 0.0;
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) {
      code = p->termfn(p, -1);
      if (code == kNlpMoved) continue;
      break;
    }
    s.fold = p->f;
    if (eval_fgh(p, false, true) < 0) {
      code = p->termfn(p, -2);
      if (code == kNlpMoved) continue;
      break;
    }
    if (p->bounds != 0 || s.as.general()) s.as.start();
    if (s.as.reduced(s.packed(), s.hf.data(), s.gf.data()) == 0) {
      p->relgrad = 0.0;
      p->gmax = 0.0;
    }
    if (p->iters == 0.0) {
      p->fdrv = p->f;
      const int rc = p->termfn(p, 10);
      if (rc != 0 && rc != kNlpMoved) {
        code = rc;
        break;
      }
    }
    // The solver's work record: its scratch and the scaled problem, whose
    // point, gradient, Hessian, bounds and constraint rows are those of
    // the record in y = x / d.
    s.set_scale(true);
    s.scale_point();
    s.ybase = s.y;
    for (size_t r = 0; r + 1 < s.rows.size(); ++r) s.yrows[r] = s.rows[r] * s.d[r % n];
    s.scale_derivatives();
    NewtonWork& w = s.work;
    w = NewtonWork{};
    w.scratch = s.scratch.data();
    w.hess = s.hy.data();
    w.grad = s.gy.data();
    w.reduced = s.gf.data();
    w.base = s.ybase.data();
    w.x = s.y.data();
    if (c.bounds == 0) {
      w.a = s.yrows.data();
      w.b = s.rhs.data();
    }
    w.lower = s.ylo.data();
    w.upper = s.yup.data();
    std::copy(p->x, p->x + n, xold);
    s.termcode = 0;
    s.derivs = 0;
    s.search_ridge = s.step_ridge = 0.0;
    const int r = znewrap(&s, &w, &c, &p->ridge, &nrlfunc, &nrlderi, &nrlterm);
    // The record's point: the solver's last point (an objective evaluated
    // at a trial point of its line search left another in x).
    s.to_x(s.y.data(), p->x);
    if (r == 5 && p->iters != 0.0) {
      // The point left the constraints: back to a feasible point, and on
      // when that lowered the objective.
      const double f = p->f;
      std::copy(p->x, p->x + n, s.xsave.begin());
      if (const int fr = znlpfea(p, -1); fr < 0) {
        code = fr;
        break;
      }
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0 || f - p->f <= 2.2250738585072018e-307) {
        p->f = f;
        std::copy(s.xsave.begin(), s.xsave.end(), p->x);
        code = p->termfn(p, -7);
        if (code == kNlpMoved) continue;
        break;
      }
      continue;
    }
    int rc;
    if (p->evalfail == 0.0) {
      s.final = true;
      rc = nrlterm(&s);
      s.final = false;
    } else {
      rc = p->termfn(p, 1);
    }
    if (rc == kNlpMoved) continue;
    code = r == 5 ? kNlpTechFail7 : r == 1 ? kNlpMaxIter : r == 3 ? kNlpStepFailed : rc;
    break;
  }
  return code;
}
