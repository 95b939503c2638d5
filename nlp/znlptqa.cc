// The quadratic active-set technique (QUADAS) for an objective with a
// constant Hessian under bounds and linear constraints: in every iteration
// the Newton step of the free subspace of the active set, cut back to the
// largest feasible step; a blocking bound or constraint joins the active
// set, and after a full step the one with the most negative multiplier
// leaves it. The Hessian is evaluated once.
//
// While the Hessian block of the parameters without an active bound is
// positive definite the technique works in range-space form: that block's
// Cholesky factor follows the bound changes by plane rotations (a
// parameter that leaves the free set is a rank-one update of the rows after
// it, one that joins is a new row and a rank-one downdate of the rows after
// it), O(k^2) instead of O(k^3), and the m active rows enter as m
// triangular solves. Otherwise the reduced Hessian Z'HZ of the active set
// is factored again at each change, with a ridge when it is not positive
// definite (hessmod 1).
//
// Variant 1 (version 1) keeps the Hessian sparse (znlpqsp.h) and is in
// znlptqs.cc.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

inline size_t dg(int i) { return static_cast<size_t>(i) * (i + 3) / 2; }
inline size_t el(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }

// Cholesky factor of the packed A + r I in place; false at a pivot <= tol.
bool chol(int k, double* L, double tol) {
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < i; ++j) {
      double s = L[el(i, j)];
      for (int m = 0; m < j; ++m) s -= L[el(i, m)] * L[el(j, m)];
      L[el(i, j)] = s / L[dg(j)];
    }
    double s = L[dg(i)];
    for (int m = 0; m < i; ++m) s -= L[el(i, m)] * L[el(i, m)];
    if (!(s > tol)) return false;
    L[dg(i)] = std::sqrt(s);
  }
  return true;
}

void chol_solve(int k, const double* L, double* v) {
  for (int i = 0; i < k; ++i) {
    double s = v[i];
    for (int j = 0; j < i; ++j) s -= L[el(i, j)] * v[j];
    v[i] = s / L[dg(i)];
  }
  for (int i = k - 1; i >= 0; --i) {
    double s = v[i];
    for (int j = i + 1; j < k; ++j) s -= L[el(j, i)] * v[j];
    v[i] = s / L[dg(i)];
  }
}

}  // namespace

extern "C" int znlpqas(NlpProblem* p) {
  if (p->version == 1) return znlpqar(p);
  if (p->nlcon != 0) return kNlpTechFail7;
  const int n = p->n;
  ActSet as(p);
  const bool cons = p->bounds != 0 || as.general();
  double* xold = p->x0;
  std::vector<double> H(p->hess, p->hess + p->nn), hf(static_cast<size_t>(n) * (n + 1) / 2 + 1), gf(n + 1),
      df(n + 1);
  p->nfcall = 0;
  p->ngcall = 0;
  p->nrestart = 0;
  p->iters = 0.0;
  p->iter = 0;
  p->ridge = 0.0;
  std::copy(p->x, p->x + n, xold);
  // Objective, gradient and (once) the Hessian at the start.
  if (const int rc = eval_fgh(p, true, true); rc < 0) return p->termfn(p, rc);
  std::copy(p->hess, p->hess + p->nn, H.begin());
  if (cons) as.start();
  as.gmax();
  as.multipliers();
  int rc = p->termfn(p, 10);
  if (rc != 0 && rc != kNlpMoved) return rc;
  bool refactor = true, released = false;
  int k = 0;
  // Range-space form while the Hessian block of the parameters without an
  // active bound is positive definite: its factor L (hf, rows for the
  // parameters fl in order) follows the bound changes by rotations, and the
  // active rows are the orthonormal rows Y of L^-1 A_F' (rebuilt at each
  // change, m triangular solves). Otherwise the reduced Hessian Z'HZ is
  // factored at each change, with a ridge when needed.
  bool range = true;
  std::vector<int> fl;
  std::vector<std::vector<double>> Y;
  std::vector<double> arow(n), b1(n + 1), b3(n + 1);
  double ftol = 0.0;
  auto hel = [&H](int i, int j) { return H[i >= j ? el(i, j) : el(j, i)]; };
  auto free_list = [&]() {
    const int nfb = n - p->nactb;
    std::vector<int> nl(nfb);
    for (int a = 0; a < nfb; ++a) nl[a] = nfb == n ? a : p->freeidx[a];
    return nl;
  };
  // L of the new free list from that of fl; false when it must be made
  // afresh.
  auto update = [&](const std::vector<int>& nl) -> bool {
    if (fl.empty()) return false;
    std::vector<char> innew(n, 0), inold(n, 0);
    for (int i : nl) innew[i] = 1;
    for (int i : fl) inold[i] = 1;
    int kk = static_cast<int>(fl.size());
    for (int pos = kk - 1; pos >= 0; --pos)
      if (!innew[fl[pos]]) {
        llt_delete(kk, pos, hf.data());
        fl.erase(fl.begin() + pos);
        --kk;
      }
    std::vector<int> common;
    for (int i : nl)
      if (inold[i]) common.push_back(i);
    if (common != fl) return false;
    std::vector<double> h1(n), h2(n);
    for (int j = 0; j < static_cast<int>(nl.size()); ++j) {
      if (j < kk && fl[j] == nl[j]) continue;
      const int q = nl[j];
      for (int c = 0; c < kk; ++c) (c < j ? h1[c] : h2[c - j]) = hel(q, fl[c]);
      if (!llt_insert(kk, j, hf.data(), h1.data(), h2.data(), hel(q, q), ftol)) return false;
      fl.insert(fl.begin() + j, q);
      ++kk;
    }
    return fl == nl;
  };
  auto range_factor = [&]() -> bool {
    const std::vector<int> nl = free_list();
    if (!update(nl)) {
      fl = nl;
      const int nfb = static_cast<int>(fl.size());
      double big = 0.0;
      for (int a = 0; a < nfb; ++a) {
        for (int b = 0; b <= a; ++b) hf[el(a, b)] = hel(fl[a], fl[b]);
        big = std::max(big, std::fabs(hf[dg(a)]));
      }
      ftol = std::max(p->singular * std::min(1.0, big), kTiny);
      if (!chol(nfb, hf.data(), ftol)) {
        fl.clear();
        return false;
      }
    }
    // Y: the active rows over fl, L^-1 a_F orthonormalised.
    const int nfb = static_cast<int>(fl.size());
    Y.clear();
    for (int e = 0; e < p->nactc && as.general(); ++e) {
      p->lcrowfn(p->lswork, p->actlist[e], arow.data());
      std::vector<double> v(nfb);
      for (int a = 0; a < nfb; ++a) v[a] = arow[fl[a]];
      for (int i = 0; i < nfb; ++i) {
        double s2 = v[i];
        for (int j = 0; j < i; ++j) s2 -= hf[el(i, j)] * v[j];
        v[i] = s2 / hf[dg(i)];
      }
      for (int pass = 0; pass < 2; ++pass)
        for (const auto& y : Y) {
          double d = 0.0;
          for (int a = 0; a < nfb; ++a) d += y[a] * v[a];
          for (int a = 0; a < nfb; ++a) v[a] -= d * y[a];
        }
      double nv = 0.0;
      for (double x : v) nv += x * x;
      nv = std::sqrt(nv);
      if (!(nv > 0.0)) return false;
      for (double& x : v) x /= nv;
      Y.push_back(std::move(v));
    }
    p->hessmod = 0;
    p->ridge = 0.0;
    return true;
  };
  for (;;) {
    p->fdrv = p->f;
    const double fold = p->f;
    std::copy(p->x, p->x + n, xold);
    k = as.free();
    if (k == 0) {
      p->iters += 1.0;
      p->iter += 1;
      rc = p->termfn(p, 1);
      if (rc != 0 && rc != kNlpMoved) return rc;
      return rc == kNlpMoved ? kNlpStepFailed : rc;
    }
    if (refactor && range) {
      range = range_factor();
      refactor = !range;
    }
    if (refactor) {
      // The reduced Hessian and its factor, with a ridge when needed.
      as.reduce_hess(H.data(), hf.data());
      std::vector<double> save(hf.begin(), hf.begin() + static_cast<long>(el(k, 0)));
      double r = 0.0, big = 0.0;
      for (int i = 0; i < k; ++i) big = std::max(big, std::fabs(save[dg(i)]));
      const double tol = std::max(p->singular * std::min(1.0, big), kTiny);
      p->hessmod = 0;
      while (!chol(k, hf.data(), tol)) {
        r = r == 0.0 ? std::max(1e-4 * big, 1e-8) : 4.0 * r;
        p->hessmod = 1;
        std::copy(save.begin(), save.end(), hf.begin());
        for (int i = 0; i < k; ++i) hf[dg(i)] += r;
        if (r > 1e298) return p->termfn(p, kNlpStepFailed);
      }
      p->ridge = r;
      refactor = false;
    }
    if (range) {
      // b1 = L^-1 g_F, b3 = -(I - Y'Y) b1, L' d_F = b3.
      const int nfb = static_cast<int>(fl.size());
      for (int a = 0; a < nfb; ++a) b1[a] = p->grad[fl[a]];
      for (int i = 0; i < nfb; ++i) {
        double s2 = b1[i];
        for (int j = 0; j < i; ++j) s2 -= hf[el(i, j)] * b1[j];
        b1[i] = s2 / hf[dg(i)];
      }
      for (int a = 0; a < nfb; ++a) b3[a] = b1[a];
      for (const auto& y : Y) {
        double d = 0.0;
        for (int a = 0; a < nfb; ++a) d += y[a] * b1[a];
        for (int a = 0; a < nfb; ++a) b3[a] -= d * y[a];
      }
      for (int i = nfb - 1; i >= 0; --i) {
        double s2 = -b3[i];
        for (int j = i + 1; j < nfb; ++j) s2 -= hf[el(j, i)] * b3[j];
        b3[i] = s2 / hf[dg(i)];
      }
      std::fill(p->dir, p->dir + n, 0.0);
      for (int a = 0; a < nfb; ++a) p->dir[fl[a]] = b3[a];
      // Exactly 0 along a deferred bound.
      for (int i = 0; i < n && p->bounds != 0; ++i)
        if (p->bstat[i] != 0) p->dir[i] = 0.0;
    } else {
      as.reduce_vec(p->grad, gf.data());
      for (int i = 0; i < k; ++i) df[i] = -gf[i];
      chol_solve(k, hf.data(), df.data());
      as.expand(df.data(), p->dir);
    }
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += p->grad[i] * p->dir[i];
    p->tstate1 = -slope;
    p->steplim = 1.0;
    if (cons) {
      int block = -1;
      znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
    }
    const double t = p->steplim;
    // A descent step blocked at once by a bound or constraint that x meets
    // within the tolerance (one left out at the start): it joins the
    // active set and the step is made again, unless the last change of the
    // set was the release of such a one (the set would cycle).
    if (slope < 0.0 && t <= kDblMin && cons && !released && as.add() > 0) {
      refactor = true;
      as.gmax();
      as.multipliers();
      continue;
    }
    if (!(slope < 0.0) || t <= kDblMin) {
      // No descent left in the free subspace: release, or stop.
      if (cons && as.release() > 0) {
        released = true;
        refactor = true;
        as.gmax();
        as.multipliers();
        continue;
      }
      // At a point the free subspace cannot improve whose projected
      // gradient meets ABSGCONV the termination test is asked at once,
      // whatever the iteration count.
      as.gmax();
      if (p->gmax <= p->absgconv) {
        p->miniter = static_cast<int>(p->iters);
        p->nactchg = 0;
        if (const int r = p->termfn(p, 1); r != 0) return r;
      }
      return p->termfn(p, kNlpStepFailed);
    }
    released = false;
    for (int i = 0; i < n; ++i) p->x[i] = xold[i] + t * p->dir[i];
    if (const int e = eval_fgh(p, true, false); e < 0) return p->termfn(p, e == -1 ? -3 : -4);
    p->prevstep = t;
    p->fexpdec = fold - p->f;
    p->iters += 1.0;
    p->iter += 1;
    p->nactchg = 0;
    if (cons) {
      // Released after a full step, or when no free dimension is left.
      if (as.add() > 0) refactor = true;
      if ((t >= 1.0 || as.free() == 0) && as.release() > 0) refactor = true;
    }
    as.gmax();
    as.multipliers();
    rc = p->termfn(p, 1);
    if (rc == kNlpMoved) {
      ++p->nrestart;
      refactor = true;
      continue;
    }
    if (rc != 0) return rc;
  }
}
