// The active set of the bound constraints (see znlpact.h).
#include "nlp/znlpact.h"

#include <algorithm>
#include <cmath>

#include "nlp/nlpint.h"

namespace nlp {

namespace {

double feas_tol(const NlpProblem* p) {
  double tol = std::max(p->lceps, kTiny);
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  return std::min(tol, 0.001);
}

void recount(NlpProblem* p) {
  int c = 0;
  for (int i = 0; i < p->n; ++i)
    if (p->bstat[i] != 0) ++c;
  p->nactb = c;
  znlpinc(p, 0);
}

}  // namespace

int act_add_bounds(NlpProblem* p) {
  int added = 0;
  if (p->bounds == 0 || p->bstat == nullptr) {
    p->nactchg = 0;
    return 0;
  }
  const double tol = feas_tol(p);
  for (int i = 0; i < p->n; ++i) {
    const double lo = p->lower[i], up = p->upper[i];
    double& x = p->x[i];
    int st = p->bstat[i];
    if (lo == up) {
      x = lo;
      st = 2;
    } else if (st == 0) {
      if (lo > -kDblMax && x <= lo + tol * (std::fabs(lo) + 1.0)) {
        st = 1;
      } else if (up < kDblMax && x >= up - tol * (std::fabs(up) + 1.0)) {
        st = -1;
      }
      if (st != 0) ++added;
    }
    // An active coordinate sits on its bound exactly.
    if (st == 1) x = lo;
    if (st == -1) x = up;
    p->bstat[i] = st;
  }
  recount(p);
  p->nactchg = added;
  return added;
}

double act_threshold(const NlpProblem* p) {
  if (!is_missing(p->lcdeact) && p->lcdeact > 0.0) return p->lcdeact;
  double t = act_free(p) > 0 ? 0.001 * p->gmax : kEps;
  t = std::max(t, 0.1 * p->absgconv);
  return std::min(t, 0.001);
}

int act_release_bounds(NlpProblem* p) {
  p->dropcode = 0;
  if (p->bounds == 0 || p->bstat == nullptr || p->nactb == 0) return 0;
  const int n = p->n;
  // gmax of the free parameters for the threshold.
  double gfree = 0.0;
  for (int i = 0; i < n; ++i)
    if (p->bstat[i] == 0) gfree = std::max(gfree, std::fabs(p->grad[i]));
  const double saved = p->gmax;
  p->gmax = gfree;
  const double res = act_threshold(p);
  p->gmax = saved;
  // The bound with the most negative multiplier -status g_i below -res
  // (ties: the lowest index) is released.
  int best = -1;
  double vbest = res;
  for (int i = 0; i < n; ++i) {
    const int st = p->bstat[i];
    if (st != 1 && st != -1) continue;
    const double v = -st * p->grad[i];
    if (v > vbest) vbest = v, best = i;
  }
  if (best < 0) return 0;
  p->bstat[best] = 0;
  recount(p);
  p->dropcode = best + 1;
  p->nactchg = ~p->nactchg;
  return 1;
}

void act_start(NlpProblem* p) {
  act_add_bounds(p);
  act_release_bounds(p);
  p->nactchg = 0;
}

double act_multipliers(NlpProblem* p) {
  const int n = p->n, nf = n - p->nactb;
  double mn = 0.0;
  for (int k = nf; k < n; ++k) {
    const int i = p->freeidx[k];
    const int st = p->bstat[i];
    const double lam = st == -1 ? -p->grad[i] : p->grad[i];
    if (p->lagmult != nullptr) p->lagmult[k - nf] = lam;
    if (st != 2) mn = std::min(mn, lam);
  }
  return mn;
}

int act_free(const NlpProblem* p) { return p->bounds != 0 && p->bstat != nullptr ? p->n - p->nactb : p->n; }

void act_reduce_hess(const NlpProblem* p, const double* H, double* Hf) {
  const int k = act_free(p);
  const bool all = k == p->n;
  for (int a = 0; a < k; ++a) {
    const int ia = all ? a : p->freeidx[a];
    for (int b = 0; b <= a; ++b) {
      const int ib = all ? b : p->freeidx[b];
      const int r = std::max(ia, ib), c = std::min(ia, ib);
      Hf[static_cast<size_t>(a) * (a + 1) / 2 + b] = H[static_cast<size_t>(r) * (r + 1) / 2 + c];
    }
  }
}

void act_reduce_vec(const NlpProblem* p, const double* v, double* vf) {
  const int k = act_free(p);
  for (int a = 0; a < k; ++a) vf[a] = v[k == p->n ? a : p->freeidx[a]];
}

void act_expand(const NlpProblem* p, const double* vf, double* v) {
  const int k = act_free(p);
  if (k == p->n) {
    std::copy(vf, vf + k, v);
    return;
  }
  std::fill(v, v + p->n, 0.0);
  for (int a = 0; a < k; ++a) v[p->freeidx[a]] = vf[a];
}

int eval_fgh(NlpProblem* p, bool evalf, bool withhess) {
  if (evalf) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
    if (p->lsq != 0 && is_missing(p->fexpdec)) p->fexpdec = std::fabs(p->f / 20.0);
  }
  if (p->conneedf != 0 && !evalf) {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
  }
  if (withhess && p->hessfn != nullptr) {
    p->evalkind = 3;
    if (p->hessfn(p) != 0 || p->evalfail != 0.0) return -2;
    return 0;
  }
  p->evalkind = 2;
  if (p->gradfn == nullptr || p->gradfn(p) != 0 || p->evalfail != 0.0) return -2;
  if (withhess && znlpfh3(p) != 0) return -2;
  return 0;
}

int run_search(NlpProblem* p) {
  std::copy(p->grad, p->grad + p->n, p->nwork);
  NlpFn ls = p->lsfn != nullptr ? p->lsfn : znlplsel(p->lis);
  return ls(p);
}

}  // namespace nlp
