// A technique's run in the parameters' own units. When the caller gives
// unit factors (gscale), the technique works on y_i = x_i / v_i with v_i =
// gscale[i] / gscale[n], the size of parameter i's unit: its gradient is
// g_i v_i, its Hessian v_i v_j h_ij, the rows of the linear constraints and
// of the nonlinear constraints' Jacobian a_ij v_j, its bounds b_i / v_i.
// Every step, radius, ridge, first matrix, line-search cap, simplex and
// tolerance a technique forms then has the same value in whatever units
// the parameters are measured, so that the run (its iterations, its
// status and its messages) does not depend on them.
//
// Each general constraint is also measured by its own size: a row (or the
// nonlinear constraint's gradient) is divided by its largest element in
// the parameters' units, so that the feasibility tolerances and the
// multipliers do not depend on the constraint's units either. The feasible
// start and the constraints' status at the start and at the result are
// found in the same units (UnitScope).
//
// The caller and everything that reports to it see its own units: its
// callbacks are reached through wrappers that put x back into its units
// for the call and take what the call left into the technique's, and the
// iteration callback (the termination test, the history, the caller's
// hooks) runs on the record in the caller's units, except for the
// optimality checks at a termination, which search in the technique's
// (TechniqueUnits). When the scope ends the record is in the caller's
// units.
//
// A caller may give directions as well (basis, B): the technique's run then
// works on y with x = x_s + B y, x_s where the run starts, so that
// parameters the caller found nearly collinear are not for the technique.
// Its gradient is B'g, and the caller's Hessian callback gives B'HB
// itself (formed through x, H would carry the collinearity's rounding).
// Each y has the unit 1; a bounded parameter is a direction of its own,
// its bounds converted as with units alone.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/missing.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace nlp {

struct UnitRun {
  NlpProblem* p = nullptr;
  int n = 0;
  int nlin = 0, nnl = 0;       // linear and nonlinear constraints
  std::vector<double> v;       // the parameters' units
  std::vector<double> cs;      // the constraints' scales (nlin + nnl)
  std::vector<double> yscale;  // gscale in the technique's coordinates (n + 1)
  std::vector<double> yjudge;  // gjudge in them (n), empty without one
  std::vector<double> ymat;    // gjudgemat in them (n x n), empty without one
  // The caller's pointers and callbacks.
  const double* gscale = nullptr;
  const double* gjudge = nullptr;
  const double* gjudgemat = nullptr;
  double *lower = nullptr, *upper = nullptr, *lcrhs = nullptr;
  NlpFn objfn = nullptr, gradfn = nullptr, hessfn = nullptr, confn = nullptr, conjacfn = nullptr;
  NlpTermFn termfn = nullptr;
  NlpRowFn lcrowfn = nullptr;
  void* lswork = nullptr;
  std::vector<double> ylower, yupper, ylcrhs;
  // The technique's values of the arrays shown in the caller's units, and
  // what was shown: an element the caller's side left as it was shown
  // takes its technique value back exactly.
  struct Shown {
    std::vector<double> technique, shown;
  };
  Shown x, x0, grad, pgrad, gradlag, nlcval, nlcjac, lagmult, lagmult2;
  double gmax = 0.0, tstate6 = 0.0, shown_gmax = 0.0, shown_tstate6 = 0.0;
  bool caller = false;  // the record is in the caller's units
  // The caller's directions: B (direction k at k n), B^-1 by rows and the
  // point x_s where the run started; full when they are used.
  bool full = false;
  std::vector<double> b, binv, xs;
  UnitRun* prev = nullptr;
};

}  // namespace nlp

namespace {

using nlp::UnitRun;

// Initial-exec: a pointer fits the spare room the loader keeps in the static
// TLS block for libraries loaded later, so the procedure modules that link
// this make no dynamic TLS block (whose descriptors the leak checker misreads).
thread_local UnitRun* t_units __attribute__((tls_model("initial-exec"))) = nullptr;

// The run of p; a copy of the record (a technique's sub-run on a copy) uses
// the innermost.
UnitRun* unit_run(const NlpProblem* p) {
  for (UnitRun* u = t_units; u != nullptr; u = u->prev)
    if (u->p == p) return u;
  return t_units;
}

// How an array converts, element i with the factor f[i]: a position is
// y = c / f in the technique's units, a gradient-like value y = c f.
enum Kind { kPosition, kGradient };

double to_caller(double y, double f, Kind k) { return k == kPosition ? y * f : y / f; }
double to_technique(double c, double f, Kind k) { return k == kPosition ? c / f : c * f; }

// Shows the technique's array a (f.size() values) in the caller's units,
// keeping both in s.
void show(UnitRun::Shown& s, double* a, const std::vector<double>& f, Kind k) {
  const int count = static_cast<int>(f.size());
  if (a == nullptr || count <= 0) return;
  s.technique.assign(a, a + count);
  for (int i = 0; i < count; ++i)
    if (!is_missing(a[i])) a[i] = to_caller(a[i], f[static_cast<size_t>(i)], k);
  s.shown.assign(a, a + count);
}

// Takes the array back into the technique's units: an element as shown
// gets its technique value, a changed one is converted.
void take(UnitRun::Shown& s, double* a, const std::vector<double>& f, Kind k) {
  const int count = static_cast<int>(f.size());
  if (a == nullptr || count <= 0) return;
  const bool known = s.shown.size() == static_cast<size_t>(count);
  for (int i = 0; i < count; ++i) {
    if (known && std::memcmp(&a[i], &s.shown[static_cast<size_t>(i)], sizeof(double)) == 0)
      a[i] = s.technique[static_cast<size_t>(i)];
    else if (!is_missing(a[i]))
      a[i] = to_technique(a[i], f[static_cast<size_t>(i)], k);
  }
  s.shown.clear();
}

// A vector a (n values) in the caller's terms from the technique's
// (to_caller) or back, through the caller's directions: a position x =
// x_s + B y, y = B^-1 (x - x_s); a gradient g_x = B^-T g_y, g_y = B' g_x.
// A vector with a missing element is left as it is.
void convert_full(const UnitRun& u, double* a, Kind k, bool caller) {
  const int n = u.n;
  for (int i = 0; i < n; ++i)
    if (is_missing(a[i])) return;
  std::vector<double> in(a, a + n);
  if (k == kPosition && !caller)
    for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] -= u.xs[static_cast<size_t>(i)];
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) {
      // Position to caller: B(i, j); position back: B^-1(i, j); gradient
      // to caller: B^-1(j, i); gradient back: B(j, i).
      const size_t at = static_cast<size_t>(caller ? j * n + i : i * n + j);
      const double f = k == kPosition ? (caller ? u.b[at] : u.binv[at]) : (caller ? u.binv[at] : u.b[at]);
      sum += f * in[static_cast<size_t>(j)];
    }
    a[i] = k == kPosition && caller ? u.xs[static_cast<size_t>(i)] + sum : sum;
  }
}

// show and take of a vector of n values with the caller's directions: the
// whole vector converted, and taken back as it was when the caller's side
// left it unchanged.
void show_full(const UnitRun& u, UnitRun::Shown& s, double* a, Kind k) {
  if (a == nullptr) return;
  s.technique.assign(a, a + u.n);
  convert_full(u, a, k, true);
  s.shown.assign(a, a + u.n);
}
void take_full(const UnitRun& u, UnitRun::Shown& s, double* a, Kind k) {
  if (a == nullptr) return;
  const size_t bytes = sizeof(double) * static_cast<size_t>(u.n);
  if (s.shown.size() == static_cast<size_t>(u.n) && std::memcmp(a, s.shown.data(), bytes) == 0)
    std::memcpy(a, s.technique.data(), bytes);
  else
    convert_full(u, a, k, false);
  s.shown.clear();
}

// A gradient-like vector of n values either way, by units or directions.
void show_grad(const UnitRun& u, UnitRun::Shown& s, double* a) {
  if (u.full) show_full(u, s, a, kGradient);
  else show(s, a, u.v, kGradient);
}
void take_grad(const UnitRun& u, UnitRun::Shown& s, double* a) {
  if (u.full) take_full(u, s, a, kGradient);
  else take(s, a, u.v, kGradient);
}

// The factors of the nonlinear constraints' Jacobian (row k, column j: v_j
// times the constraint's scale).
std::vector<double> jacobian_factors(const UnitRun& u) {
  std::vector<double> f(static_cast<size_t>(u.nnl) * u.n);
  for (int k = 0; k < u.nnl; ++k)
    for (int j = 0; j < u.n; ++j)
      f[static_cast<size_t>(k) * u.n + j] = u.v[static_cast<size_t>(j)] * u.cs[static_cast<size_t>(u.nlin + k)];
  return f;
}

// The multipliers (lagmult's layout): those of the active bounds first (of
// the parameters freeidx[n - nactb + e]), gradient elements, then those of
// the active constraints in actlist's order, which the constraints' scales
// divide.
void show_multipliers(UnitRun& u, UnitRun::Shown& s, double* lm, bool back) {
  const NlpProblem* p = u.p;
  if (lm == nullptr) return;
  const int nb = p->freeidx != nullptr ? p->nactb : 0, nc = p->actlist != nullptr ? p->nactc : 0;
  std::vector<double> f(static_cast<size_t>(nb + nc));
  std::vector<double> grad_f, pos_f;
  for (int e = 0; e < nb; ++e) f[static_cast<size_t>(e)] = u.v[static_cast<size_t>(p->freeidx[u.n - nb + e])];
  for (int e = 0; e < nc; ++e) {
    const int c = p->actlist[e];
    const int k = c < p->nlc ? c : u.nlin + (c - p->nlc);
    f[static_cast<size_t>(nb + e)] = k >= 0 && k < static_cast<int>(u.cs.size()) ? u.cs[static_cast<size_t>(k)] : 1.0;
  }
  // Both parts convert as positions of the reciprocal factor for bounds:
  // lambda_y = lambda_c v (gradient-like), lambda_y = lambda_c / s.
  for (int e = 0; e < nb; ++e) f[static_cast<size_t>(e)] = 1.0 / f[static_cast<size_t>(e)];
  if (back)
    take(s, lm, f, kPosition);
  else
    show(s, lm, f, kPosition);
}

// The largest gradient element gm of the technique (gmax, or tstate6 with
// its complementarity part) in the caller's units: the largest element of
// the gradient it measured (pgrad, else the free elements of grad) in
// those units, and a part that is no gradient element as it is.
double gm_to_caller(const UnitRun& u, double gm) {
  const NlpProblem* p = u.p;
  if (!(gm > 0.0)) return gm;
  const double* g = p->pgrad != nullptr ? u.pgrad.technique.data() : u.grad.technique.data();
  if (g == nullptr) return gm;
  // With directions, the gradient as shown (element i the caller's
  // parameter i).
  const double* c = !u.full ? nullptr : p->pgrad != nullptr ? u.pgrad.shown.data() : u.grad.shown.data();
  if (u.full && c == nullptr) return gm;
  const int* bstat = p->pgrad == nullptr && p->nactb > 0 ? p->bstat : nullptr;
  double raw = 0.0, shown = 0.0;
  for (int i = 0; i < u.n; ++i) {
    if (bstat != nullptr && bstat[i] != 0) continue;
    raw = std::max(raw, std::fabs(g[i]));
    shown = std::max(shown, u.full ? std::fabs(c[i]) : std::fabs(g[i]) / u.v[static_cast<size_t>(i)]);
  }
  if (gm > raw) return std::max(shown, gm);
  return raw > 0.0 ? shown * (gm / raw) : gm;
}

void install(UnitRun& u, NlpProblem* q);
void restore_pointers(UnitRun& u, NlpProblem* q);

// A position of x shown to the caller: its bound itself where the
// technique's x is at the bound it was given.
void show_x(const UnitRun& u, const NlpProblem* q, UnitRun::Shown& x, double* a) {
  if (u.full) show_full(u, x, a, kPosition);
  else show(x, a, u.v, kPosition);
  if (q->bounds == 0) return;
  for (int i = 0; i < u.n; ++i) {
    const double y = x.technique[static_cast<size_t>(i)];
    if (y == u.ylower[static_cast<size_t>(i)]) a[i] = u.lower[i];
    else if (y == u.yupper[static_cast<size_t>(i)]) a[i] = u.upper[i];
  }
  x.shown.assign(a, a + u.n);
}

// The record in the caller's units (for its iteration callback), and back.
void to_caller_view(UnitRun& u) {
  NlpProblem* p = u.p;
  show_x(u, p, u.x, p->x);
  show_x(u, p, u.x0, p->x0);
  show_grad(u, u.grad, p->grad);
  if (p->pgrad != nullptr) show_grad(u, u.pgrad, p->pgrad);
  if (p->gradlag != nullptr) show_grad(u, u.gradlag, p->gradlag);
  if (u.nnl > 0) {
    show(u.nlcval, p->nlcval, std::vector<double>(u.cs.begin() + u.nlin, u.cs.end()), kGradient);
    show(u.nlcjac, p->nlcjac, jacobian_factors(u), kGradient);
  }
  show_multipliers(u, u.lagmult, p->lagmult, false);
  show_multipliers(u, u.lagmult2, p->lagmult2, false);
  u.gmax = p->gmax, u.tstate6 = p->tstate6;
  p->gmax = u.shown_gmax = gm_to_caller(u, p->gmax);
  if (p->nlcon != 0) p->tstate6 = u.shown_tstate6 = gm_to_caller(u, p->tstate6);
  restore_pointers(u, p);
  u.caller = true;
}

void to_technique_view(UnitRun& u) {
  NlpProblem* p = u.p;
  const int n = u.n;
  if (u.full) {
    take_full(u, u.x, p->x, kPosition);
    take_full(u, u.x0, p->x0, kPosition);
  } else {
    take(u.x, p->x, u.v, kPosition);
    take(u.x0, p->x0, u.v, kPosition);
  }
  take_grad(u, u.grad, p->grad);
  if (p->pgrad != nullptr) take_grad(u, u.pgrad, p->pgrad);
  if (p->gradlag != nullptr) take_grad(u, u.gradlag, p->gradlag);
  if (u.nnl > 0) {
    take(u.nlcval, p->nlcval, std::vector<double>(u.cs.begin() + u.nlin, u.cs.end()), kGradient);
    take(u.nlcjac, p->nlcjac, jacobian_factors(u), kGradient);
  }
  show_multipliers(u, u.lagmult, p->lagmult, true);
  show_multipliers(u, u.lagmult2, p->lagmult2, true);
  if (p->gmax == u.shown_gmax) p->gmax = u.gmax;
  if (p->nlcon != 0 && p->tstate6 == u.shown_tstate6) p->tstate6 = u.tstate6;
  // The caller may have renewed its factors: the criteria follow them.
  // Along directions each y has the unit 1.
  for (int i = 0; i <= n; ++i) {
    const double g = u.gscale[i];
    u.yscale[static_cast<size_t>(i)] = u.full ? u.gscale[n] : i < n ? g / u.v[static_cast<size_t>(i)] : g;
  }
  for (size_t i = 0; i < u.yjudge.size(); ++i) u.yjudge[i] = u.gjudge[i] / u.v[i];
  // The matrix takes the caller's gradient, g_j = y_j / v_j.
  for (size_t e = 0; e < u.ymat.size(); ++e) u.ymat[e] = u.gjudgemat[e] / u.v[e % static_cast<size_t>(n)];
  install(u, p);
  u.caller = false;
}

// The caller's callbacks through the wrappers: x in the caller's units for
// the call, what it leaves taken into the technique's.
enum Callback { kObjective, kGradientCb, kHessian, kConstraints, kConJacobian };

template <int C>
int call(NlpProblem* q) {
  UnitRun* u = unit_run(q);
  NlpFn fn = C == kObjective ? u->objfn
             : C == kGradientCb ? u->gradfn
             : C == kHessian ? u->hessfn
             : C == kConstraints ? u->confn
                                 : u->conjacfn;
  if (fn == nullptr) return 1;
  const int n = u->n;
  const std::vector<double>& v = u->v;
  UnitRun::Shown x, g;
  show_x(*u, q, x, q->x);
  // The Hessian callback may leave the gradient or not.
  if (C == kHessian) show_grad(*u, g, q->grad);
  restore_pointers(*u, q);
  const int rc = fn(q);
  install(*u, q);
  auto scale = [](double& e, double f) {
    if (!is_missing(e)) e *= f;
  };
  if (u->full) {
    // Along the caller's directions: the Hessian callback gave B'HB (or its
    // diagonal).
    take_full(*u, x, q->x, kPosition);
    if (C == kGradientCb) convert_full(*u, q->grad, kGradient, false);
    else if (C == kHessian) take_grad(*u, g, q->grad);
    return rc;
  }
  take(x, q->x, v, kPosition);
  if (C == kGradientCb) {
    for (int i = 0; i < n; ++i) scale(q->grad[i], v[static_cast<size_t>(i)]);
  } else if (C == kHessian) {
    take(g, q->grad, v, kGradient);
    double* h = q->hess;
    if (h != nullptr) {
      auto vv = [&](int i, int j) { return v[static_cast<size_t>(i)] * v[static_cast<size_t>(j)]; };
      if (q->utilmode == 2) {
        for (int i = 0; i < n; ++i) scale(h[i], vv(i, i));
      } else if (q->utilmode == 1 && q->qidx1 != nullptr && q->qidx2 != nullptr) {
        for (int j = 0; j < n; ++j)
          for (int e = q->qidx2[j]; e < q->qidx2[j + 1]; ++e) scale(h[e], vv(q->qidx1[e], j));
      } else {
        for (int i = 0, e = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j, ++e) scale(h[e], vv(i, j));
      }
    }
  } else if (C == kConstraints && q->nlcval != nullptr) {
    for (int k = 0; k < u->nnl; ++k) scale(q->nlcval[k], u->cs[static_cast<size_t>(u->nlin + k)]);
  } else if (C == kConJacobian && q->nlcjac != nullptr) {
    const std::vector<double> f = jacobian_factors(*u);
    for (size_t e = 0; e < f.size(); ++e) scale(q->nlcjac[e], f[e]);
  }
  return rc;
}

// The rows of the linear constraints in the technique's units, each
// scaled to its size there; the rows of the nonlinear constraints come
// from their Jacobian, already in them.
int row(void* work, int r, double* out) {
  UnitRun* u = static_cast<UnitRun*>(work);
  const int rc = u->lcrowfn(u->lswork, r, out);
  if (r < u->nlin)
    for (int j = 0; j < u->n; ++j) out[j] *= u->v[static_cast<size_t>(j)] * u->cs[static_cast<size_t>(r)];
  return rc;
}

int term(NlpProblem* q, int code) {
  UnitRun* u = unit_run(q);
  // A copy's sub-run: its test in the technique's units.
  if (q != u->p) return u->termfn(q, code);
  to_caller_view(*u);
  const int r = u->termfn(q, code);
  to_technique_view(*u);
  return r;
}

void install(UnitRun& u, NlpProblem* q) {
  q->gscale = u.yscale.data();
  if (u.gjudge != nullptr) q->gjudge = u.yjudge.data();
  if (u.gjudgemat != nullptr) q->gjudgemat = u.ymat.data();
  if (q->bounds != 0) q->lower = u.ylower.data(), q->upper = u.yupper.data();
  if (u.nlin > 0) q->lcrhs = u.ylcrhs.data();
  if (u.objfn != nullptr) q->objfn = &call<kObjective>;
  if (u.gradfn != nullptr) q->gradfn = &call<kGradientCb>;
  if (u.hessfn != nullptr) q->hessfn = &call<kHessian>;
  if (u.confn != nullptr) q->confn = &call<kConstraints>;
  if (u.conjacfn != nullptr) q->conjacfn = &call<kConJacobian>;
  if (u.termfn != nullptr) q->termfn = &term;
  if (u.lcrowfn != nullptr) q->lcrowfn = &row, q->lswork = &u;
}

void restore_pointers(UnitRun& u, NlpProblem* q) {
  q->gscale = u.gscale;
  q->gjudge = u.gjudge;
  q->gjudgemat = u.gjudgemat;
  q->lower = u.lower, q->upper = u.upper, q->lcrhs = u.lcrhs;
  q->objfn = u.objfn, q->gradfn = u.gradfn, q->hessfn = u.hessfn, q->confn = u.confn, q->conjacfn = u.conjacfn;
  q->termfn = u.termfn;
  q->lcrowfn = u.lcrowfn, q->lswork = u.lswork;
}

// The parameters' units from the caller's factors: gscale[i] / gscale[n],
// 1 where that is no positive finite number.
std::vector<double> units_of(const NlpProblem* p) {
  std::vector<double> v(static_cast<size_t>(p->n));
  for (int i = 0; i < p->n; ++i) v[static_cast<size_t>(i)] = parm_unit(p, i);
  return v;
}

// A constraint's scale: the reciprocal of its largest derivative in the
// parameters' units (row a, in the caller's units), so that it changes by
// about 1 when a parameter moves by its unit; 1 without one.
double constraint_scale(const double* a, const std::vector<double>& v) {
  double m = 0.0;
  for (size_t j = 0; j < v.size(); ++j) m = std::max(m, std::fabs(a[j] * v[j]));
  const double s = 1.0 / m;
  return m > 0.0 && std::isfinite(s) ? s : 1.0;
}

}  // namespace

namespace nlp {

// B^-1 by rows (into inv) of the directions b (direction k at k n) by
// Gauss-Jordan elimination with partial pivoting; false when B is
// singular.
bool invert_basis(int n, const std::vector<double>& b, std::vector<double>& inv) {
  const size_t m = static_cast<size_t>(n);
  std::vector<double> a(m * m);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < m; ++j) a[i * m + j] = b[j * m + i];  // B by rows
  inv.assign(m * m, 0.0);
  for (size_t i = 0; i < m; ++i) inv[i * m + i] = 1.0;
  for (size_t c = 0; c < m; ++c) {
    size_t r = c;
    for (size_t k = c + 1; k < m; ++k)
      if (std::fabs(a[k * m + c]) > std::fabs(a[r * m + c])) r = k;
    const double piv = a[r * m + c];
    if (!(std::fabs(piv) > 0.0) || !std::isfinite(piv)) return false;
    if (r != c)
      for (size_t k = 0; k < m; ++k) std::swap(a[r * m + k], a[c * m + k]), std::swap(inv[r * m + k], inv[c * m + k]);
    for (size_t k = 0; k < m; ++k) a[c * m + k] /= piv, inv[c * m + k] /= piv;
    for (size_t i = 0; i < m; ++i) {
      const double f = a[i * m + c];
      if (i == c || f == 0.0) continue;
      for (size_t k = 0; k < m; ++k) a[i * m + k] -= f * a[c * m + k], inv[i * m + k] -= f * inv[c * m + k];
    }
  }
  for (const double e : inv)
    if (!std::isfinite(e)) return false;
  return true;
}

// The caller's directions into u (full) when they may serve: no
// constraints, the Hessian packed whole or its diagonal (then the
// diagonal of B'HB), B invertible, and each bounded
// parameter a direction of its own with B_ii > 0 (its unit then B_ii).
void take_basis(UnitRun& u, const NlpProblem* p) {
  const int n = u.n;
  if (p->basis == nullptr || p->lincon != 0 || p->nlcon != 0 || p->utilmode == 1) return;
  const size_t m = static_cast<size_t>(n);
  u.b.assign(p->basis, p->basis + m * m);
  for (const double e : u.b)
    if (!std::isfinite(e)) return;
  for (int i = 0; i < n && p->bounds != 0; ++i) {
    if (!(p->lower[i] > -kDblMax) && !(p->upper[i] < kDblMax)) continue;
    const size_t d = static_cast<size_t>(i) * m + static_cast<size_t>(i);
    if (!(u.b[d] > 0.0)) return;
    for (size_t k = 0; k < m; ++k)
      if (k != static_cast<size_t>(i) && (u.b[k * m + static_cast<size_t>(i)] != 0.0 || u.b[static_cast<size_t>(i) * m + k] != 0.0))
        return;
  }
  if (!invert_basis(n, u.b, u.binv)) return;
  u.xs.assign(p->x, p->x + n);
  u.full = true;
  for (int i = 0; i < n; ++i) {
    const size_t d = static_cast<size_t>(i) * m + static_cast<size_t>(i);
    const bool own = u.b[d] > 0.0 && u.binv[d] > 0.0;
    u.v[static_cast<size_t>(i)] = own ? u.b[d] : 1.0;
  }
}

UnitScope::UnitScope(NlpProblem* p, bool with_basis) {
  // A quadratic objective and the residuals' Jacobian store are the
  // caller's data in its units: those run as given (no caller with units
  // has them).
  if (p->gscale == nullptr || p->n <= 0 || p->quad != 0 || p->jacfn != nullptr) return;
  run_ = std::make_unique<UnitRun>();
  UnitRun& u = *run_;
  u.p = p;
  u.n = p->n;
  u.v = units_of(p);
  const int n = u.n;
  if (with_basis) take_basis(u, p);
  u.nlin = p->lincon != 0 && p->lcrowfn != nullptr && p->lcrhs != nullptr ? p->nlc : 0;
  u.nnl = p->nlcon != 0 && p->nlcval != nullptr ? p->nnlc : 0;
  u.gscale = p->gscale;
  u.yscale.assign(static_cast<size_t>(n) + 1, 1.0);
  u.gjudge = p->gjudge;
  if (u.gjudge != nullptr) u.yjudge.assign(static_cast<size_t>(n), 1.0);
  u.gjudgemat = p->gjudgemat;
  if (u.gjudgemat != nullptr) u.ymat.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  u.lower = p->lower, u.upper = p->upper, u.lcrhs = p->lcrhs;
  u.objfn = p->objfn, u.gradfn = p->gradfn, u.hessfn = p->hessfn, u.confn = p->confn, u.conjacfn = p->conjacfn;
  u.termfn = p->termfn;
  u.lcrowfn = p->lcrowfn, u.lswork = p->lswork;
  if (p->bounds != 0) {
    u.ylower.resize(static_cast<size_t>(n));
    u.yupper.resize(static_cast<size_t>(n));
    auto scaled = [](double b, double v) {
      if (!(std::fabs(b) < kDblMax)) return b;
      const double y = b / v;
      return std::isfinite(y) ? std::clamp(y, -kDblMax, kDblMax) : (b < 0 ? -kDblMax : kDblMax);
    };
    for (int i = 0; i < n; ++i) {
      if (u.full) {
        // A bounded parameter's own direction: y_i = (x_i - x_s,i) B^-1_ii,
        // as positions convert.
        const size_t d = static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(i);
        auto moved = [&](double bd) {
          if (!(std::fabs(bd) < kDblMax)) return bd;
          const double y = (bd - u.xs[static_cast<size_t>(i)]) * u.binv[d];
          return std::isfinite(y) ? std::clamp(y, -kDblMax, kDblMax) : (bd < 0 ? -kDblMax : kDblMax);
        };
        u.ylower[static_cast<size_t>(i)] = moved(p->lower[i]);
        u.yupper[static_cast<size_t>(i)] = moved(p->upper[i]);
        continue;
      }
      u.ylower[static_cast<size_t>(i)] = scaled(p->lower[i], u.v[static_cast<size_t>(i)]);
      u.yupper[static_cast<size_t>(i)] = scaled(p->upper[i], u.v[static_cast<size_t>(i)]);
    }
  }
  // The constraints' scales: the linear rows' from their coefficients, the
  // nonlinear constraints' from their Jacobian at the point (1 before it
  // was evaluated).
  u.cs.assign(static_cast<size_t>(u.nlin + u.nnl), 1.0);
  u.ylcrhs.assign(static_cast<size_t>(u.nlin) + 1, 0.0);
  std::vector<double> a(static_cast<size_t>(n) + 1);
  for (int r = 0; r < u.nlin; ++r) {
    u.lcrowfn(u.lswork, r, a.data());
    u.cs[static_cast<size_t>(r)] = constraint_scale(a.data(), u.v);
    u.ylcrhs[static_cast<size_t>(r)] = p->lcrhs[r] * u.cs[static_cast<size_t>(r)];
  }
  for (int k = 0; k < u.nnl && p->nlcjac != nullptr; ++k)
    u.cs[static_cast<size_t>(u.nlin + k)] = constraint_scale(p->nlcjac + static_cast<size_t>(k) * n, u.v);
  u.prev = t_units;
  t_units = &u;
  // The record enters as the caller left it: taken into the technique's
  // units (every element converted).
  u.caller = true;
  to_technique_view(u);
}

UnitScope::~UnitScope() {
  if (run_ == nullptr) return;
  to_caller_view(*run_);
  run_->caller = false;
  t_units = run_->prev;
}

int run_in_units(NlpProblem* p, NlpFn technique) {
  const UnitScope scope(p, true);
  return technique(p);
}

TechniqueUnits::TechniqueUnits(NlpProblem* p) {
  UnitRun* u = unit_run(p);
  if (u == nullptr || u->p != p || !u->caller) return;
  to_technique_view(*u);
  run_ = u;
}

TechniqueUnits::~TechniqueUnits() {
  if (run_ != nullptr) to_caller_view(*static_cast<UnitRun*>(run_));
}

}  // namespace nlp
