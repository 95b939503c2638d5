// The quadratic active-set technique with a sparse Hessian (QUADAS variant
// 1) under bounds: f(x) = c + qlin'x + 0.5 x'Qx with Q given by its lower
// triangle in compressed columns (qidx2: n + 1 column starts, qnidx = n + 1;
// qidx1: row indices, at or below the column; the qnnz values in hess).
// The objective is evaluated once at the start (for c); after that f and
// the gradient follow the quadratic model, so that an iteration costs one
// sparse factor of the free rows and columns of Q and a few sparse
// products. The iterations are those of the dense technique (znlptqa.cc).
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpsllt.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

// y = Q v from the lower triangle by columns.
void qmul(const NlpProblem* p, const double* v, double* y) {
  const int n = p->n;
  std::fill(y, y + n, 0.0);
  for (int c = 0; c < n; ++c)
    for (int k = p->qidx2[c]; k < p->qidx2[c + 1]; ++k) {
      const int r = p->qidx1[k];
      const double a = p->hess[k];
      y[r] += a * v[c];
      if (r != c) y[c] += a * v[r];
    }
}

}  // namespace

extern "C" int znlpqar(NlpProblem* p) {
  if (p->lincon != 0 || p->nlcon != 0 || p->qidx1 == nullptr || p->qidx2 == nullptr || p->qnidx != p->n + 1)
    return kNlpTechFail7;
  const int n = p->n;
  const bool cons = p->bounds != 0;
  double* xold = p->x0;
  std::vector<double> qd(n), d(n);
  std::vector<int> map(n), cp(n + 1), ri;
  std::vector<double> vals;
  SparseLLt L;
  p->nfcall = 0;
  p->ngcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  p->ridge = 0.0;
  p->hessmod = 0;
  std::copy(p->x, p->x + n, xold);
  p->evalkind = 1;
  if (p->objfn(p) != 0 || p->evalfail != 0.0) return p->termfn(p, -1);
  // The gradient by the model.
  auto model_grad = [&]() {
    qmul(p, p->x, p->grad);
    for (int i = 0; i < n; ++i) p->grad[i] += p->qlin != nullptr ? p->qlin[i] : 0.0;
  };
  model_grad();
  if (cons) act_start(p);
  znlpgmx(p, 0, nullptr);
  if (act_free(p) == 0) p->gmax = 0.0;
  act_multipliers(p);
  int rc = p->termfn(p, 10);
  if (rc != 0 && rc != kNlpMoved) return rc;
  bool refactor = true;
  for (;;) {
    p->fdrv = p->f;
    const double fold = p->f;
    std::copy(p->x, p->x + n, xold);
    const int k = act_free(p);
    if (k == 0) {
      p->iters += 1.0;
      p->iter += 1;
      rc = p->termfn(p, 1);
      return rc == kNlpMoved ? kNlpStepFailed : rc;
    }
    if (refactor) {
      // The free rows and columns of Q, as the upper triangle by columns
      // in the free numbering.
      std::fill(map.begin(), map.end(), -1);
      for (int a = 0; a < k; ++a) map[k == n ? a : p->freeidx[a]] = a;
      std::vector<int> cnt(k + 1, 0);
      for (int c = 0; c < n; ++c)
        for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
          const int r = p->qidx1[e];
          if (map[r] >= 0 && map[c] >= 0) ++cnt[std::max(map[r], map[c])];
        }
      cp.assign(k + 1, 0);
      for (int j = 0; j < k; ++j) cp[j + 1] = cp[j] + cnt[j];
      ri.assign(cp[k], 0);
      vals.assign(cp[k], 0.0);
      std::vector<int> fill(cp.begin(), cp.begin() + k);
      double big = 0.0;
      for (int c = 0; c < n; ++c)
        for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
          const int r = p->qidx1[e];
          if (map[r] < 0 || map[c] < 0) continue;
          const int j = std::max(map[r], map[c]), i = std::min(map[r], map[c]);
          ri[fill[j]] = i;
          vals[fill[j]++] = p->hess[e];
          if (i == j) big = std::max(big, std::fabs(p->hess[e]));
        }
      const double tol = std::max(p->singular * std::min(1.0, big), kTiny);
      double r = 0.0;
      std::vector<double> base(vals);
      p->hessmod = 0;
      while (!L.factor(k, cp.data(), ri.data(), vals.data(), tol)) {
        // Not positive definite: a ridge on the diagonal.
        r = r == 0.0 ? std::max(1e-4 * big, 1e-8) : 4.0 * r;
        p->hessmod = 1;
        vals = base;
        for (int j = 0; j < k; ++j)
          for (int e = cp[j]; e < cp[j + 1]; ++e)
            if (ri[e] == j) vals[e] += r;
        if (r > 1e298) return p->termfn(p, kNlpStepFailed);
      }
      p->ridge = r;
      refactor = false;
    }
    act_reduce_vec(p, p->grad, d.data());
    for (int a = 0; a < k; ++a) d[a] = -d[a];
    L.solve(d.data());
    act_expand(p, d.data(), p->dir);
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += p->grad[i] * p->dir[i];
    p->tstate1 = -slope;
    p->steplim = 1.0;
    if (cons) {
      int block = -1;
      znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
    }
    const double t = p->steplim;
    if (!(slope < 0.0) || t <= kDblMin) {
      if (cons && act_release_bounds(p) > 0) {
        refactor = true;
        znlpgmx(p, 0, nullptr);
        act_multipliers(p);
        continue;
      }
      return p->termfn(p, kNlpStepFailed);
    }
    // The step and the model's objective and gradient after it.
    qmul(p, p->dir, qd.data());
    double dqd = 0.0;
    for (int i = 0; i < n; ++i) dqd += p->dir[i] * qd[i];
    for (int i = 0; i < n; ++i) p->x[i] = xold[i] + t * p->dir[i];
    p->f = fold + t * slope + 0.5 * t * t * dqd;
    for (int i = 0; i < n; ++i) p->grad[i] += t * qd[i];
    p->prevstep = t;
    p->fexpdec = fold - p->f;
    p->iters += 1.0;
    p->iter += 1;
    p->nactchg = 0;
    if (cons) {
      // Released after a full step, or when no free dimension is left.
      if (act_add_bounds(p) > 0) refactor = true;
      if ((t >= 1.0 || act_free(p) == 0) && act_release_bounds(p) > 0) refactor = true;
    }
    znlpgmx(p, 0, nullptr);
    if (act_free(p) == 0) p->gmax = 0.0;
    act_multipliers(p);
    rc = p->termfn(p, 1);
    if (rc == kNlpMoved) {
      model_grad();
      refactor = true;
      continue;
    }
    if (rc != 0) return rc;
  }
}
