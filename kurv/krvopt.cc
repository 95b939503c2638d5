#include "kurv/krvopt.h"

#include <algorithm>
#include <cmath>

#include "frame/missing.h"
#include "kurv/zopt.h"
#include "numeric/zreltol.h"

namespace qor::kurv {

namespace {

constexpr double kStepBig = 1.3407807929942597e152;
constexpr double kHuge = 1.7976931348623157e308;
constexpr double kBig = 1.3407807929943e154;

// Whether the leading n x n block of the packed matrix a is positive
// definite: a Cholesky factorisation whose pivots stay above a relative
// rounding level.
bool positive_definite(const double* a, int n) {
  std::vector<double> l(a, a + zpk(n - 1, n - 1) + 1);
  for (int j = 0; j < n; ++j) {
    double d = l[zpk(j, j)];
    for (int k = 0; k < j; ++k) d -= l[zpk(j, k)] * l[zpk(j, k)];
    if (!(d > 1e-12 * std::fabs(a[zpk(j, j)])) || !(d > 0)) return false;
    const double r = std::sqrt(d);
    l[zpk(j, j)] = r;
    for (int i = j + 1; i < n; ++i) {
      double v = l[zpk(i, j)];
      for (int k = 0; k < j; ++k) v -= l[zpk(i, k)] * l[zpk(j, k)];
      l[zpk(i, j)] = v / r;
    }
  }
  return true;
}

// The state the optimizer's callbacks reach through its user field.
struct Krv {
  KrvModel& model;
  const KrvOptions& opt;
  const KrvOptSettings& set;
  ZoptControl z;
  int n;
  bool newton, gradient;
  bool want_ders = false;
  bool floor_set = false;
  bool final_pass = false;
  bool fatal = false;
  double sse = 0;
  double obj_saved = 0;
  int nused = 0;
  KrvYSums ys;
  double sum_wrr = 0;
  std::vector<double> deriv, d2, d2_sum, jtj_saved, parms_prev;
  std::vector<double> bound_values;
  // The parameters of the last pass with derivatives and its sums.
  std::vector<double> ders_at;
  double ders_sse = 0, ders_wrr = 0;
  KrvYSums ders_ys;
  int ders_used = 0;
  double coef[4];
  std::vector<KrvIter>* history;

  Krv(KrvModel& m, const KrvOptions& o, const KrvOptSettings& s, std::vector<KrvIter>* h)
      : model(m), opt(o), set(s), n(m.nparm()), newton(s.method == 'N'), gradient(s.method == 'R'), history(h) {
    deriv.assign(static_cast<size_t>(n + 1), 0.0);
    d2.assign(static_cast<size_t>(n * (n + 1) / 2 + 1), 0.0);
    d2_sum = d2;
  }

  // One pass over the observations: the objective, and with derivatives
  // the bordered crossproducts [J'WJ, J'Wr; r'WJ, r'Wr] (one rank-one
  // update per observation, no allocation) and the gradient row -J'Wr.
  int pass() {
    const bool ders = want_ders;
    const bool second = ders && newton;
    // The cubic and quadratic line searches read the slope at every trial:
    // passes without the crossproducts still form the gradient row.
    const bool slope_only = !ders && (set.smethod == 'C' || set.smethod == 'Q');
    if (slope_only) std::fill(z.grad_row.begin(), z.grad_row.begin() + n, 0.0);
    double* x = z.xpx.data();
    const size_t total = zpk(n, n) + 1;
    const size_t nd2 = static_cast<size_t>(n * (n + 1) / 2);
    if (ders) std::fill(x, x + total, 0.0);
    if (second) std::fill(d2_sum.begin(), d2_sum.end(), 0.0);
    ys = KrvYSums{};
    sse = 0;
    int used = 0;
    fatal = false;
    const bool weighted = model.has_weight();
    const bool jpj = model.has_wgtjpj();
    sum_wrr = 0;
    double* g = deriv.data();
    // The common pass (first derivatives only) by blocks of observations.
    KrvPassSums blocks;
    const bool by_blocks = ders && !second && !slope_only && model.pass_sums(x, kStepBig, kHuge, blocks);
    if (by_blocks) {
      sse = blocks.sse;
      used = blocks.used;
      fatal = blocks.fatal;
      ys = blocks.y;
      sum_wrr = sse;
    } else {
      model.start_pass();
    }
    const int nobs = by_blocks ? 0 : model.nobs();
    for (int i = 0; i < nobs; ++i) {
      double f = 0, y = 0;
      const int rc = model.run(i, &f, &y, ders || slope_only ? g : nullptr, second ? d2.data() : nullptr);
      if (rc >= 3) {
        fatal = true;
        break;
      }
      if (rc != 0) continue;
      if (second) {
        bool ok = true;
        for (size_t k = 0; k < nd2 && ok; ++k) ok = !qor_is_missing(d2[k]);
        if (!ok) continue;
      }
      KrvTerm tm;
      if (!model.term(f, y, ders || slope_only ? g : nullptr, tm)) continue;
      const double w = tm.w, r = tm.r;
      sse += tm.c;
      ++used;
      if (slope_only)
        for (int k = 0; k < n; ++k) z.grad_row[static_cast<size_t>(k)] -= w * r * g[k];
      if (ders) {
        g[n] = r;
        double* row = x;
        if (jpj) {
          // _WGTJPJ_ weighs the crossproducts, the weight the bordered row.
          for (int a = 0; a < n; ++a) {
            const double wa = tm.wj * g[a];
            for (int b = 0; b <= a; ++b) row[b] += wa * g[b];
            row += a + 1;
          }
          const double rw = r * w;
          for (int b = 0; b <= n; ++b) row[b] += rw * g[b];
        } else {
          for (int a = 0; a <= n; ++a) {
            const double wa = w * g[a];
            for (int b = 0; b <= a; ++b) row[b] += wa * g[b];
            row += a + 1;
          }
        }
        if (second) {
          const double rw = r * (jpj || weighted ? tm.wj : 1.0);
          for (size_t k = 0; k < nd2; ++k) d2_sum[k] += rw * d2[k];
        }
      }
      ys.add(w, y);
      sum_wrr += r * r * w;
    }
    if (ders) {
      for (int k = 0; k < n; ++k) z.grad_row[static_cast<size_t>(k)] = -x[zpk(n, k)];
      if (second) {
        // J'J is kept for the confirmation of a convergence claim.
        jtj_saved.assign(x, x + nd2);
        for (size_t k = 0; k < nd2; ++k) x[k] -= d2_sum[k];
        // Away from a minimum the second-order term can make the Hessian
        // indefinite: its sweep would leave the directions of negative
        // curvature out and the step would stall there, or head for a
        // saddle. The step then comes from J'J, as with GAUSS.
        if (!positive_definite(x, n)) std::copy(jtj_saved.begin(), jtj_saved.end(), x);
      }
    }
    nused = used;
    if (ders) {
      ders_at.assign(z.params, z.params + n);
      ders_sse = sse;
      ders_ys = ys;
      ders_wrr = sum_wrr;
      ders_used = used;
    }
    return used;
  }
};

Krv* self(ZoptControl* z) { return static_cast<Krv*>(z->user); }

// The relative rounding level of the objective at the last pass: the
// residuals y - f carry an error of about eps |y|, so the sum of squares
// one of about 2 eps sqrt(sum w y^2 * f); the sum itself one of eps per
// term, about eps sqrt(N) f.
double noise(const Krv& k, double f) {
  constexpr double kEps = 2.220446049250313e-16;
  f = std::fabs(f);
  if (!(f > 0)) return 0;
  return kEps * (2 * std::sqrt(std::max(k.ys.wyy(), 0.0) / f) + std::sqrt(static_cast<double>(std::max(k.nused, 1))));
}

// After a failed step: when the decrease the full Gauss-Newton (or
// Newton) step promises, R^2 f, lies below a few times the rounding level
// of the objective, no step can show a decrease and the estimates are at
// the rounding floor. The step is then taken as long as the objective does
// not rise beyond that level and the parameter change keeps shrinking
// (the last digits the sum of squares cannot tell apart). True when the
// estimates stand at the floor; the parameters are those of the best point.
// After convergence (converged) the steps are taken wherever the
// convergence left the estimates: whether the floor is in reach depends
// on the rounding level, which the responses' distance from 0 sets, and
// the estimates would then depend on it.
bool polish(Krv& k, bool converged = false) {
  ZoptControl& z = k.z;
  const int n = k.n;
  // GRADIENT's steps do not end at the floor but well before it: its
  // stops stay stops.
  if (z.ncons > 0 || k.gradient) return false;
  // Gauss-Newton steps on J'J whatever the method (GRADIENT's and NEWTON's
  // step matrices are no measure of what the sum of squares resolves).
  const bool newton = k.newton;
  k.newton = false;
  std::vector<double> best(z.params, z.params + n);
  double fbest = z.obj, last_change = 1e300, level = 0;
  bool floor = false;
  for (int round = 0; round < 50; ++round) {
    std::copy(best.begin(), best.end(), z.params);
    k.want_ders = true;
    k.pass();
    if (k.fatal || !(k.sse != 0)) break;
    std::vector<double> m(z.xpx.begin(), z.xpx.begin() + static_cast<long>(zpk(n, n) + 1));
    const std::vector<double> g(m.begin() + static_cast<long>(zpk(n, 0)), m.begin() + static_cast<long>(zpk(n, n)));
    std::vector<char> st(static_cast<size_t>(n + 1), '0');
    if (zswpn(m.data(), nullptr, n, n + 1, z.sweep_tol, st.data()) < n) break;
    double change = 0, s = 0;
    std::vector<double> next(best);
    for (int i = 0; i < n; ++i) {
      const double d = m[zpk(n, i)];
      s += d * g[static_cast<size_t>(i)];
      next[static_cast<size_t>(i)] += d;
      change = std::max(change, std::fabs(d) / (std::fabs(best[static_cast<size_t>(i)]) + 1e-300));
    }
    if (round == 0) {
      // The decrease the step promises, R^2 f, against the rounding level.
      level = 64 * noise(k, k.sse);
      if (!converged && !(s / std::fabs(k.sse) <= level)) break;
      floor = true;
    }
    if (!(change < 0.9 * last_change) || change == 0) break;
    // A step below the rounding of every parameter leaves the point as it is.
    if (next == best) break;
    last_change = change;
    std::copy(next.begin(), next.end(), z.params);
    k.want_ders = false;
    const int used = k.pass();
    if (k.fatal || used < z.nobs || !(k.sse <= fbest + level * std::fabs(fbest))) break;
    best = next;
    fbest = std::min(fbest, k.sse);
  }
  k.newton = newton;
  std::copy(best.begin(), best.end(), z.params);
  if (floor) z.obj = fbest;
  return floor;
}

int krvobj(ZoptControl* z) {
  Krv& k = *self(z);
  if (k.set.iter_cell != nullptr) *k.set.iter_cell = z->iter;
  if (k.set.halve_cell != nullptr) *k.set.halve_cell = z->subit;
  k.want_ders = z->subit == 0 || z->want_ders != 0;
  const int nobs = k.pass();
  z->nobs = nobs;
  if (k.fatal || !std::isfinite(k.sse) || nobs == 0) return 1;
  if (nobs < z->nobs_prev) return 1;
  if (!k.floor_set) {
    // An objective below SINGULAR is an exact fit, on the scale of the
    // data: with responses whose uncorrected sum of squares is below 1 the
    // floor is SINGULAR times that sum (else a start whose sum of squares is
    // small only because the responses are would count as converged).
    k.floor_set = true;
    z->obj_floor = krvfloor(z->obj_floor, k.ys.wyy());
    z->change_guard = krvguard(k.ys);
  }
  if (!k.opt.halving) {
    // NOHALVE: every new point is accepted.
    k.obj_saved = z->obj_prev;
    z->obj_prev = kHuge;
    z->lsearch.f0 = kHuge;
  }
  z->obj = k.sse;
  return 0;
}

int krvgrd(ZoptControl* z) {
  Krv& k = *self(z);
  const int n = k.n;
  if (!k.want_ders) {
    k.want_ders = true;
    z->nobs = k.pass();
  }
  z->grad_row[static_cast<size_t>(n)] = k.sse != 0 ? std::fabs(k.sse) : z->xpx[zpk(n, n)];
  for (int i = 0; i < n; ++i) z->xpx[zpk(n, i)] = z->grad_row[static_cast<size_t>(i)];
  return 0;
}

int krvhess(ZoptControl* z) {
  Krv& k = *self(z);
  const int n = k.n;
  if (!k.want_ders) {
    k.want_ders = true;
    z->nobs = k.pass();
  }
  if (k.gradient && !k.final_pass) {
    // GRADIENT steps along the gradient row: the leading block becomes c
    // times the identity, c = g'(J'J)g / g'g, so that the whole step is the
    // minimiser of the Gauss-Newton model along the gradient (the Cauchy
    // step). With the plain identity the first trial of a step would be
    // measured in the units of the gradient, not of the parameters (on
    // Misra1a 1e13 times too long for the step search to shorten).
    k.jtj_saved.assign(z->xpx.begin(), z->xpx.begin() + static_cast<long>(zpk(n - 1, n - 1) + 1));
    double gg = 0, ghg = 0;
    for (int i = 0; i < n; ++i) {
      const double gi = z->grad_row[static_cast<size_t>(i)];
      gg += gi * gi;
      for (int j = 0; j < n; ++j) ghg += gi * k.jtj_saved[zpk(i, j)] * z->grad_row[static_cast<size_t>(j)];
    }
    const double c = gg > 0 && ghg > 0 && std::isfinite(ghg / gg) ? ghg / gg : 1.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) z->xpx[zpk(i, j)] = i == j ? c : 0.0;
  }
  for (int i = 0; i < n; ++i) z->xpx[zpk(n, i)] = 0;
  return 0;
}

// Bound values: large - small for a non-strict pair, (large - small)(1 -
// EPSILON) less the pair's margin for a strict one.
int krvecon(ZoptControl* z) {
  Krv& k = *self(z);
  const auto& b = k.set.bounds;
  const double eps = k.set.epsilon;
  auto value = [&](const KrvBoundSide& s) { return s.parm >= 0 ? z->params[s.parm] : s.value; };
  size_t at = 0;
  for (int strict = 0; strict < 2; ++strict)
    for (const auto& p : b) {
      if (p.strict != (strict == 1)) continue;
      const double lo = value(p.small), hi = value(p.large);
      double v = 0;
      if (!qor_is_missing(lo) && !qor_is_missing(hi)) v = strict ? (hi - lo) * (1 - eps) - krvbound_margin(p, eps) : hi - lo;
      k.bound_values[at++] = v;
    }
  return 0;
}

int krvgetc(ZoptControl* z) {
  if (z->work.nactive + z->work.neq > 0) krvecon(z);
  return 0;
}

int krvitp(ZoptControl* z) {
  Krv& k = *self(z);
  k.history->push_back({z->iter, z->obj, std::vector<double>(z->params, z->params + k.n)});
  return 0;
}

// GRADIENT steps along the gradient row itself (its step matrix is the
// identity), so its relative offset is the gradient's length in the units
// of the parameters: it falls below the tolerance wherever the derivative
// column of a parameter fades, on a plateau as well as at a minimum. NEWTON's
// sweep leaves out the directions of negative curvature, and its offset
// then says nothing of the gradient along them. Such a claim is confirmed
// on the crossproducts J'J the pass formed, whose offset
// sqrt(v'(J'J)^- v / f) does not depend on the parameters' units and whose
// dependent directions the gradient has no part in (v the gradient row less
// the active constraints' part).
int krvconfirm(ZoptControl* z) {
  Krv& k = *self(z);
  const int n = k.n;
  if (k.newton && !z->work.singular) return 1;
  const size_t block = zpk(n - 1, n - 1) + 1;
  if (k.jtj_saved.size() != block || !(z->resid_elem > 1.491668147e-154)) return 1;
  std::vector<double> v(z->grad_row.begin(), z->grad_row.begin() + n);
  const ZoptWork& w = z->work;
  const int t = w.neq + w.nactive;
  if (t > 0 && w.factored)
    for (int a = 0; a < t; ++a)
      for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] -= w.A[static_cast<size_t>(a)][static_cast<size_t>(i)] * w.lagr[static_cast<size_t>(a)];
  std::vector<double> m(zpk(n, n) + 1, 0.0);
  std::copy(k.jtj_saved.begin(), k.jtj_saved.end(), m.begin());
  for (int i = 0; i < n; ++i) m[zpk(n, i)] = v[static_cast<size_t>(i)];
  m[zpk(n, n)] = z->resid_elem;
  std::vector<char> st(static_cast<size_t>(n + 1), '0');
  if (zswpn(m.data(), nullptr, n, n + 1, z->sweep_tol, st.data()) < 0) return 0;
  double s = 0;
  for (int i = 0; i < n; ++i)
    if (st[static_cast<size_t>(i)] == '1') s += m[zpk(n, i)] * v[static_cast<size_t>(i)];
  const double r2 = s / z->resid_elem;
  return r2 >= 0 && std::sqrt(r2) < z->conv_tol ? 1 : 0;
}

int krvsse(ZoptControl* z) {
  Krv& k = *self(z);
  if (k.set.sse_cell != nullptr) *k.set.sse_cell = k.sse;
  z->want_ders = 1;
  return krvobj(z);
}

int krvconv(ZoptControl* z) {
  Krv& k = *self(z);
  const double rel = std::fabs(z->obj - z->obj_prev) / std::fabs(z->obj_prev + z->change_guard);
  // The summary shows the change the criterion measures (from the second
  // iteration on, as the optimizer's own measure).
  z->obj_change = z->iter > 1 && std::fabs(z->obj) < kBig ? rel : qor_missing_value();
  const char crit = k.opt.conv_crit;
  bool conv = false;
  if (crit == 'S') conv = rel < k.opt.converge;
  if (crit == 'P' || (crit == 'B' && rel < k.opt.converge)) {
    conv = z->iter > 1;
    for (int i = 0; i < k.n; ++i) {
      const double prev = k.parms_prev[static_cast<size_t>(i)];
      const double d = prev != 0 ? (z->params[i] - prev) / prev : z->params[i] - prev;
      if (std::fabs(d) > k.opt.converge_parm) conv = false;
    }
  }
  if (crit == 'P' || crit == 'B') std::copy(z->params, z->params + k.n, k.parms_prev.begin());
  if (conv && z->iter != 0) z->iter -= 1;
  return conv ? 1 : 0;
}

// Registers one inequality per bound pair, non-strict pairs first; the
// bound pair of each registered constraint.
std::vector<int> register_bounds(Krv& k, const KrvOptSettings& set) {
  ZoptControl& z = k.z;
  const int ncons = static_cast<int>(set.bounds.size());
  zoptcnt(0, ncons, &z);
  k.bound_values.assign(static_cast<size_t>(ncons), 0.0);
  k.coef[0] = -1;
  k.coef[1] = 1;
  k.coef[2] = -(1 - set.epsilon);
  k.coef[3] = 1 - set.epsilon;
  std::vector<int> pair_of;   // bound pair of each registered constraint
  {
    int counter = 0;
    for (int strict = 0; strict < 2; ++strict)
      for (size_t i = 0; i < set.bounds.size(); ++i) {
        const auto& p = set.bounds[i];
        if (p.strict != (strict == 1)) continue;
        int32_t parm[2];
        double* coef[2];
        int terms = 0;
        if (p.small.parm >= 0) {
          parm[terms] = p.small.parm;
          coef[terms++] = &k.coef[strict ? 2 : 0];
        }
        if (p.large.parm >= 0) {
          parm[terms] = p.large.parm;
          coef[terms++] = &k.coef[strict ? 3 : 1];
        }
        zoptac(parm, coef, terms, &k.bound_values[static_cast<size_t>(counter)], 1, counter, nullptr, &z);
        pair_of.push_back(static_cast<int>(i));
        ++counter;
      }
  }
  return pair_of;
}

}  // namespace

double krvbound_margin(const KrvBoundPair& p, double epsilon) {
  return p.size > 0 ? zreltol(epsilon, p.size) : epsilon;
}

bool krvbounds_hold(const double* parms, const void* settings) {
  const auto* set = static_cast<const KrvOptSettings*>(settings);
  auto value = [&](const KrvBoundSide& s) { return s.parm >= 0 ? parms[s.parm] : s.value; };
  for (const auto& p : set->bounds) {
    const double lo = value(p.small), hi = value(p.large);
    if (qor_is_missing(lo) || qor_is_missing(hi)) continue;
    const double v = p.strict ? (hi - lo) * (1 - set->epsilon) - krvbound_margin(p, set->epsilon) : hi - lo;
    // Rounding of the sides' sizes is no violation.
    if (v < -zreltol(1e-10, std::max({p.size, std::fabs(lo), std::fabs(hi)}))) return false;
  }
  return true;
}

void krvbound_rows(const KrvOptSettings& set, int n, std::vector<std::vector<double>>& coef,
                   std::vector<double>& constant) {
  coef.clear();
  constant.clear();
  for (const auto& p : set.bounds) {
    const double f = p.strict ? 1 - set.epsilon : 1.0;
    std::vector<double> c(static_cast<size_t>(n), 0.0);
    double d = 0;
    if (p.large.parm >= 0) c[static_cast<size_t>(p.large.parm)] += f;
    else d += f * p.large.value;
    if (p.small.parm >= 0) c[static_cast<size_t>(p.small.parm)] -= f;
    else d -= f * p.small.value;
    if (p.strict) d -= krvbound_margin(p, set.epsilon);
    coef.push_back(c);
    constant.push_back(d);
  }
}

bool krvfeasible(KrvModel& model, const KrvOptSettings& set) {
  if (set.bounds.empty()) return true;
  KrvOptions opt;
  std::vector<KrvIter> none;
  Krv k(model, opt, set, &none);
  ZoptControl& z = k.z;
  z.nparm = k.n;
  z.user = &k;
  register_bounds(k, set);
  zoptsu(&z);
  z.lsearch.maxcount = 30;
  z.params = model.parms();
  z.con_fn = krvecon;
  z.conjac_fn = krvgetc;
  return zoptfes(&z) != 0;
}

KrvOptResult krvoptfit(KrvModel& model, const KrvOptions& opt, const KrvOptSettings& set) {
  KrvOptResult res;
  KrvFit& fit = res.fit;
  Krv k(model, opt, set, &fit.history);
  const int n = k.n;
  ZoptControl& z = k.z;
  z.nparm = n;
  z.user = &k;
  std::vector<int> pair_of = register_bounds(k, set);
  z.sweep_tol = opt.singular;
  z.method = set.method == 'M' ? 'M' : 'S';
  z.smethod = set.smethod;
  z.ginv = set.g4 ? 1 : 0;
  z.print_level = 1;
  z.maxiter = opt.maxiter;
  z.maxsubit = opt.maxsubit;
  z.conv_tol = opt.converge;
  // With a loss the objective may be 0 or negative anywhere: no exact fit.
  z.obj_floor = model.has_loss() ? -opt.singular : opt.singular;
  zoptsu(&z);
  // The set-up reads a limit of 0 as its default; the fit's own MAXITER=
  // is set again after it, so that MAXITER=0 stops at the start values (the
  // standard errors of given estimates).
  z.maxiter = opt.maxiter;
  z.lsearch.maxcount = opt.maxsubit;
  z.params = model.parms();
  z.obj_fn = krvobj;
  z.grad_fn = krvgrd;
  z.hess_fn = krvhess;
  if (!set.bounds.empty()) {
    z.con_fn = krvecon;
    z.conjac_fn = krvgetc;
  }
  z.iter_fn = krvitp;
  if (set.sse_cell != nullptr) z.final_fn = krvsse;
  if (opt.conv_crit != 'R') z.conv_fn = krvconv;
  if (k.gradient || k.newton) z.confirm_fn = krvconfirm;
  // The optimizer's own iteration table, under the procedure's output.
  z.otb_mgr = set.otb_mgr;
  z.it_template = "stat.kurv.itprint";
  z.parm_names = set.parm_names;
  z.parm_names.resize(static_cast<size_t>(n));
  z.parm_names.push_back("Residual");
  z.trace = set.trace ? 1 : 0;
  for (int i = 0; i < n; ++i) z.proj_names.push_back("Proj" + std::to_string(i));
  for (size_t i = 0; i < pair_of.size(); ++i) z.con_names.push_back("Bound" + std::to_string(i));
  k.parms_prev.assign(model.parms(), model.parms() + n);
  z.work.mu = 0;   // weighed at the first point with an active bound
  z.iter = 0;
  z.nobs_prev = 0;
  z.lsearch.alpha = z.lsearch.alpha_last = 1.0;

  const std::vector<double> start(model.parms(), model.parms() + n);
  int rc = zopt(&z);
  res.term_code = z.term_code;
  if (z.term_code == kZoptNoFeasible) {
    // No point satisfies the bounds: the group still gets its final pass
    // and tables, at the start values and without active constraints.
    res.no_feasible = true;
    std::copy(start.begin(), start.end(), model.parms());
    z.work_set.resize(static_cast<size_t>(z.work.neq));
    for (auto* q : z.ineq_list) q->status = '0';
    z.work.nactive = 0;
    z.work.nindep = 0;
    z.iter = 0;
  }
  if (z.term_code == kZoptStartFailed) {
    res.start_failed = true;
    fit.parms.assign(model.parms(), model.parms() + n);
    return res;
  }
  if (z.term_code == kZoptNoStep) krvitp(&z);
  // A failed step at the rounding floor: the decrease the Gauss-Newton
  // step promises is below what the objective can resolve.
  if (rc != 0 && z.term_code == kZoptStepFailed && polish(k)) {
    rc = 0;
  } else if (rc == 0 && opt.conv_crit == 'R' && z.resid_elem >= z.obj_floor) {
    // Converged by the relative offset: the estimates are taken on to the
    // rounding floor (the criterion bounds the objective's distance from
    // its minimum, not the digits of a poorly determined parameter).
    polish(k, true);
  }
  // A singular stop at an exact fit counts as convergence.
  if (rc != 0 && z.term_code == kZoptNoStep && z.resid_elem < z.obj_floor && z.nobs > 0) rc = 0;
  // CONVERGEPARM=: a step that fails where the step the method proposes
  // changes no parameter by more than CONVERGEPARM= (relative, absolute
  // from an exact 0, as the criterion measures) meets the criterion: at the
  // minimum the step is of the rounding's size and cannot lower the
  // objective (GRADIENT, whose stops are not polished, reaches it so).
  if (rc != 0 && z.term_code == kZoptStepFailed && opt.conv_crit == 'P' && z.iter > 1 && z.work.nindep == 0) {
    bool within = true;
    for (int i = 0; i < n; ++i) {
      const double x = z.params[i], d = z.work.delta[static_cast<size_t>(i)];
      if (!(std::fabs(x != 0 ? d / x : d) <= opt.converge_parm)) within = false;
    }
    if (within) rc = 0;
  }
  fit.converged = rc == 0;
  if (!fit.converged) {
    if (z.term_code == kZoptStepFailed || z.term_code == kZoptMaxIter) z.iter -= 1;
    fit.stop = z.term_code;
    fit.reason = z.term_code == kZoptMaxIter      ? "the iteration limit was reached"
                 : z.term_code == kZoptStepFailed ? "a step failed"
                 : z.term_code == kZoptNoFeasible ? "no feasible start"
                                                  : "no step could be computed";
  }
  fit.iterations = std::max(0, z.iter);
  fit.measures = !res.no_feasible;
  fit.conv_r = z.conv_r;
  fit.ppc = z.ppc;
  fit.rpc = z.rpc;
  fit.ppc_index = z.ppc_index;
  fit.rpc_index = z.rpc_index;
  fit.subiterations = z.subit_total;
  // Under NOHALVE every point was accepted: the change is the one from the
  // objective saved before the last step, and none after a single
  // iteration.
  fit.obj_change = z.obj_change;
  if (!opt.halving)
    fit.obj_change = z.iter > 1 && std::fabs(z.obj) < kBig
                         ? std::fabs(z.obj - k.obj_saved) / std::fabs(k.obj_saved + z.change_guard)
                         : qor_missing_value();

  // The final pass: the sums of the tables and the crossproducts at the
  // estimates, whose (generalized) inverse is the covariance factor.
  ZoptWork& w = z.work;
  // The last pass with derivatives was made at the estimates (the usual
  // end of GAUSS and MARQUARDT): its crossproducts, kept unswept by the
  // optimizer, and its sums serve; otherwise one more pass.
  const bool reuse = (set.method == 'G' || set.method == 'M') && !k.fatal &&
                     k.ders_at.size() == static_cast<size_t>(n) &&
                     std::equal(k.ders_at.begin(), k.ders_at.end(), z.params) && w.xpx_saved.size() == z.xpx.size();
  if (reuse) {
    z.xpx = w.xpx_saved;
    k.sse = k.ders_sse;
    k.ys = k.ders_ys;
    k.sum_wrr = k.ders_wrr;
    k.nused = k.ders_used;
    // Its bordered row holds the gradient row as krvgrd left it.
    for (int i = 0; i < n; ++i) z.grad_row[static_cast<size_t>(i)] = z.xpx[zpk(n, i)];
    k.want_ders = true;
  } else {
    k.want_ders = true;
    k.final_pass = true;
    k.pass();
    k.final_pass = false;
  }
  // Whether the estimates are determined is decided at a tolerance no finer
  // than the sweep can resolve: a pivot within a hundred roundings of its
  // diagonal is indistinguishable from zero, whatever SINGULAR asks for (a
  // SINGULAR far below that serves only the exact-fit test).
  const double sing = std::max(opt.singular, 100 * 2.220446049250313e-16);
  std::vector<char> status(static_cast<size_t>(n + 1), '0');
  fit.cov_factor.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  fit.pivots.assign(static_cast<size_t>(n), '1');
  krvgrd(&z);
  const int t = w.neq + w.nactive;
  if (t > 0) {
    zncmat(&z);
  }
  const std::vector<double> bordered = z.xpx;   // the final pass's matrix, bordered row set
  // The (generalized) inverse of the leading block of z.xpx into `factor`
  // (n x n): on the null space of the active rows, mapped back as
  // Z (Z'HZ)^- Z', when bounds are active; else by the Moore-Penrose
  // inverse (G4) or the sweep, whose unswept pivots give zero rows and
  // columns. Returns whether some pivot was singular.
  auto invert = [&](std::vector<double>& factor, std::vector<char>* pivots, int* rank) {
    bool singular = false;
    factor.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
    if (t > 0 && w.nindep > 0) {
      z.resid_elem = z.grad_row[static_cast<size_t>(n)];
      w.xpx_saved = z.xpx;
      znprjhs(&z);
      const int m = n - w.nindep;
      if (m > 0) {
        std::vector<char> sel(static_cast<size_t>(m + 1), '1');
        if (set.g4) zswpnmp(z.xpx.data(), m, m + 1, w.piv_result.data());
        else zswpn(z.xpx.data(), sel.data(), m, m + 1, sing, w.piv_result.data());
        zoptcv(&z);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) factor[static_cast<size_t>(i * n + j)] = z.xpx[zpk(i, j)];
      }
      for (int i = 0; i < m; ++i)
        if (w.piv_result[static_cast<size_t>(i)] != '1') singular = true;
    } else if (set.g4) {
      // The Moore-Penrose inverse serves every parameter; the rank counts
      // the model's degrees of freedom.
      const int r = std::max(0, zswpnmp(z.xpx.data(), n, n + 1, status.data()));
      if (rank != nullptr) *rank = r;
      singular = r < n;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) factor[static_cast<size_t>(i * n + j)] = z.xpx[zpk(i, j)];
    } else {
      std::vector<char> sel(static_cast<size_t>(n + 1), '1');
      zswpn(z.xpx.data(), sel.data(), n, n + 1, sing, status.data());
      for (int i = 0; i < n; ++i) {
        if (pivots != nullptr) (*pivots)[static_cast<size_t>(i)] = status[static_cast<size_t>(i)] == '1' ? '1' : '0';
        if (status[static_cast<size_t>(i)] != '1') singular = true;
      }
      if (pivots != nullptr) fit.untied = krvuntied(z.xpx, n, status.data(), opt.singular);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (status[static_cast<size_t>(i)] == '1' && status[static_cast<size_t>(j)] == '1')
            factor[static_cast<size_t>(i * n + j)] = z.xpx[zpk(i, j)];
    }
    return singular;
  };
  fit.singular = invert(fit.cov_factor, &fit.pivots, &fit.rank);
  if (t > 0 && w.nindep > 0) {
    zoptmult(&z);
    // The multipliers' covariance factor (A H^- A')^-1 from the
    // unprojected crossproducts of the final pass.
    std::vector<double> h(w.xpx_saved.begin(), w.xpx_saved.begin() + static_cast<long>(zpk(n - 1, n - 1) + 1));
    std::vector<char> hs(static_cast<size_t>(n), '1'), ts(static_cast<size_t>(t), '1');
    zswpn(h.data(), hs.data(), n, n, sing, status.data());
    std::vector<double> aha(zpk(t - 1, t - 1) + 1, 0.0);
    for (int a = 0; a < t; ++a)
      for (int b = 0; b <= a; ++b) {
        double v = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j)
            if (status[static_cast<size_t>(i)] == '1' && status[static_cast<size_t>(j)] == '1')
              v += w.A[static_cast<size_t>(a)][static_cast<size_t>(i)] * h[zpk(i, j)] * w.A[static_cast<size_t>(b)][static_cast<size_t>(j)];
        aha[zpk(a, b)] = v;
      }
    std::vector<char> use(static_cast<size_t>(t), '0');
    zswpn(aha.data(), ts.data(), t, t, sing, use.data());
    for (int i = 0; i < t; ++i) {
      const ZoptConstraint* c = z.work_set[static_cast<size_t>(i)];
      res.active.push_back(pair_of[static_cast<size_t>(c->tag)]);
      res.multipliers.push_back(w.lagr[static_cast<size_t>(i)]);
      fit.active.push_back(pair_of[static_cast<size_t>(c->tag)]);
      fit.lagr.push_back(w.lagr[static_cast<size_t>(i)]);
      fit.lagr_var.push_back(use[static_cast<size_t>(i)] == '1' && w.cons_use[static_cast<size_t>(i)] != '0'
                                 ? aha[zpk(i, i)] : qor_missing_value());
    }
  }
  if (set.hougaard) {
    // Hougaard's sums at the estimates over the observations the fit uses,
    // with the inverse crossproducts of the first derivatives, (J'WJ)^-1:
    // under NEWTON that is not the covariance factor (the inverse of the
    // full Hessian, which scales the sums in the tables) but the inverse of
    // the J'WJ part the final pass formed.
    std::vector<double> jtj_factor;
    if (k.newton && k.jtj_saved.size() == zpk(n - 1, n - 1) + 1) {
      z.xpx = bordered;
      std::copy(k.jtj_saved.begin(), k.jtj_saved.end(), z.xpx.begin());
      invert(jtj_factor, nullptr, nullptr);
    }
    fit.hougaard.assign(static_cast<size_t>(n), 0.0);
    const auto& C = jtj_factor.empty() ? fit.cov_factor : jtj_factor;
    auto c = [&](int a, int b) { return C[static_cast<size_t>(a) * static_cast<size_t>(n) + static_cast<size_t>(b)]; };
    double cmax = 0;
    for (double v : C) cmax = std::max(cmax, std::fabs(v));
    if (!(cmax <= 5.643803094122288e102)) {
      std::fill(fit.hougaard.begin(), fit.hougaard.end(), 5.643803094122288e102);
    } else {
      std::vector<double> g(static_cast<size_t>(n + 1)), h(static_cast<size_t>(n * (n + 1) / 2 + 1));
      model.start_pass();
      for (int i = 0; i < model.nobs(); ++i) {
        double f = 0, y = 0;
        if (model.run(i, &f, &y, g.data(), h.data()) != 0) continue;
        KrvTerm tm;
        if (!model.term(f, y, g.data(), tm)) continue;
        double hmax = 0;
        bool missing = false;
        for (int e = 0; e < n * (n + 1) / 2; ++e) {
          missing = missing || qor_is_missing(h[static_cast<size_t>(e)]);
          hmax = std::max(hmax, std::fabs(h[static_cast<size_t>(e)]));
        }
        if (missing || !(hmax < kStepBig)) continue;
        if (model.has_weight() && tm.w > 0) {
          const double sw = std::sqrt(tm.w);
          for (int e = 0; e < n; ++e) g[static_cast<size_t>(e)] *= sw;
          for (int e = 0; e < n * (n + 1) / 2; ++e) h[static_cast<size_t>(e)] *= sw;
        }
        auto H = [&](int a, int b) { return h[zpk(a, b)]; };
        for (int r = 0; r < n; ++r)
          for (int j = 0; j < n; ++j)
            for (int a = 0; a <= j; ++a) {
              const double t = g[static_cast<size_t>(a)] * H(j, r) + g[static_cast<size_t>(j)] * H(a, r) +
                               g[static_cast<size_t>(r)] * H(a, j);
              const double m = a == j ? 1.0 : 2.0;
              for (int q = 0; q < n; ++q) fit.hougaard[static_cast<size_t>(q)] += m * c(q, a) * c(q, j) * c(q, r) * t;
            }
      }
    }
  }
  fit.sse = k.sse;
  fit.nused = k.nused;
  fit.y = k.ys;
  fit.sum_wrr = k.sum_wrr;
  fit.loss = model.has_loss();
  fit.parms.assign(model.parms(), model.parms() + n);
  return res;
}

}  // namespace qor::kurv
