// The quasi-Newton technique (QUANEW): an approximation H of the inverse
// Hessian over the free parameters, directions d = -H g, the installed line
// search, and the BFGS (or, with UPDATE=DFP, the DFP) correction after every
// step. It restarts itself (new evaluations, new first matrix) when the
// direction stops going downhill, a step fails after a successful
// iteration, or RESTART iterations have passed.
//
// Under bounds only, H is kept over all n parameters with zero rows and
// columns at the active bounds, so that every product stays in the free
// subspace; a bound that becomes active removes its row and column, a
// released one enters with the first-matrix diagonal. Under linear
// constraints H is kept over the null-space basis of the active set and
// started again whenever the set changes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"
#include "numeric/zududec.h"

using namespace nlp;

namespace {

constexpr double kRidgeCap = 1073741824.0;

inline size_t ix(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

struct Quanew {
  NlpProblem* p;
  int n;
  std::vector<double> H, gold, s, y, w, tmp;
  std::vector<int> piv;
  bool inhess;
  ActSet as;
  // With general linear constraints H is kept over the basis of the free
  // subspace (order as.free()) and started again when the set changes.
  bool lin;
  std::vector<double> gf, sf, yf;

  explicit Quanew(NlpProblem* pp)
      : p(pp), n(pp->n), H(static_cast<size_t>(pp->n) * (pp->n + 1) / 2), gold(pp->n), s(pp->n), y(pp->n),
        w(pp->n), tmp(H.size()), piv(pp->n), inhess(inhess_switch(pp)), as(pp), lin(as.general()),
        gf(pp->n + 1), sf(pp->n + 1), yf(pp->n + 1) {}

  bool active(int i) const { return p->bounds != 0 && p->bstat[i] != 0; }

  // The diagonal of a first matrix: INHESSIAN when given, otherwise a fifth
  // of the largest gradient component clamped to [0.01, 100].
  double d0() const {
    double g = 1.0536712127723509e-08;
    for (int i = 0; i < n; ++i)
      if (!active(i)) g = std::max(g, std::fabs(p->grad[i]));
    return start_diag(p, g);
  }

  // The first matrix: the inverse of the Hessian (INHESSIAN > 0 and a
  // Hessian at hand) or of a multiple of the identity, plus the ridge.
  // False when the Hessian's factor is not positive definite.
  bool first_matrix() {
    std::fill(H.begin(), H.end(), 0.0);
    const int k = as.free();
    if (inhess) {
      std::vector<double> hf(static_cast<size_t>(k) * (k + 1) / 2 + 1);
      as.reduce_hess(p->hess, hf.data());
      for (int i = 0; i < k; ++i) hf[ix(i, i)] += p->ridge;
      DetInfo det{};
      zududec(k, p->singular, &det, hf.data(), piv.data());
      if (det.negative != 0.0 || det.negligible != 0.0) return false;
      std::vector<double> e(k), col(n);
      for (int c = 0; c < k; ++c) {
        std::fill(e.begin(), e.end(), 0.0);
        e[c] = 1.0;
        if (zudusol(k, 1, 1, hf.data(), e.data(), piv.data()) != 0) return false;
        if (lin) {
          for (int i = c; i < k; ++i) H[ix(i, c)] = e[i];
          continue;
        }
        as.expand(e.data(), col.data());
        const int jc = k == n ? c : p->freeidx[c];
        for (int i = 0; i < n; ++i)
          if (i >= jc) H[ix(i, jc)] = col[i];
      }
      return true;
    }
    const double d = d0() + p->ridge;
    if (!(std::fabs(d) > kDblMin)) return false;
    for (int i = 0; i < (lin ? k : n); ++i)
      if (lin || !active(i)) H[ix(i, i)] = 1.0 / d;
    return true;
  }

  // Rows and columns of newly active parameters leave H; a released
  // parameter enters with the first-matrix diagonal.
  void follow_active_set(const std::vector<int>& before) {
    for (int i = 0; i < n; ++i) {
      const bool was = before[i] != 0, is = active(i);
      if (is && !was)
        for (int j = 0; j < n; ++j) H[ix(i, j)] = 0.0;
      if (was && !is) H[ix(i, i)] = 1.0 / d0();
    }
  }

  // d = -H g and the slope g'd.
  double direction() {
    if (lin) {
      const int k = as.free();
      as.reduce_vec(p->grad, gf.data());
      for (int i = 0; i < k; ++i) gf[i] = -gf[i];
      znlpsmv(k, H.data(), gf.data(), tmp.data());
      as.expand(tmp.data(), p->dir);
      return znlpgs(p, nullptr, p->dir, p->grad);
    }
    for (int i = 0; i < n; ++i) tmp[i] = active(i) ? 0.0 : -p->grad[i];
    znlpsmv(n, H.data(), tmp.data(), p->dir);
    for (int i = 0; i < n; ++i)
      if (active(i)) p->dir[i] = 0.0;
    return znlpgs(p, nullptr, p->dir, p->grad);
  }
};

}  // namespace

extern "C" int znlpqun(NlpProblem* p) {
  if (p->nlcon != 0) return kNlpTechFail7;
  const int n = p->n;
  Quanew q(p);
  const bool cons = p->bounds != 0 || q.lin;
  if (p->restartit <= 0.0) p->restartit = INT_MAX;
  if (p->instep <= 0.0 || p->instep > 1.0) p->instep = 1.0;
  if (is_missing(p->lsprecision)) p->lsprecision = p->update == 2 ? 0.06 : 0.4;
  p->ridge = 0.0;
  p->nrestart = 0;
  p->nlsrch = 0;
  p->nfcall = 0;
  p->ngcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  p->tstate1 = 0.0;
  double* xold = p->x0;
  std::copy(p->x, p->x + n, xold);
  bool started = false;
  double fold = p->f;
  std::vector<int> before(n);

  // The end with code rc: final evaluations, then the report (-1: restart).
  auto finish = [&](int rc) -> int {
    if (p->iters != 0.0) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) rc = -3;
      else if (eval_fgh(p, false, false) != 0) rc = -4;
      else q.as.gmax();
    }
    const int r = p->termfn(p, rc < 0 ? rc : 1);
    return r == kNlpMoved ? -1 : r;
  };

  for (;;) {  // restart R
    const double a0 = p->instep;
    p->prevstep = p->instep;
    int itsince = 0;
    if (p->iters != 0.0) ++p->nrestart;
    p->nactchg = 0;
    int rc = 0;
    // Evaluations, active set and first matrix.
    if (eval_fgh(p, true, q.inhess) != 0 || p->evalfail != 0.0) rc = p->evalfail != 0.0 ? -1 : -2;
    if (rc == 0) {
      fold = p->f;
      if (cons) q.as.start();
      while (!q.first_matrix()) {
        q.inhess = false;
        p->ridge = p->ridge == 0.0 ? 1e-4 : 4.0 * p->ridge;
        if (p->ridge >= kRidgeCap) {
          rc = -1;
          break;
        }
      }
      q.as.gmax();
      q.as.multipliers();
    }
    if (rc != 0) {
      const int r = finish(rc);
      if (r == -1) continue;
      return r;
    }
    if (q.as.free() > 0) {
      const double gd = q.direction();
      p->tstate1 = -gd;
      if (gd > kTiny) {
        p->ridge = p->ridge == 0.0 ? 1e-4 : 4.0 * p->ridge;
        if (p->ridge < kRidgeCap) continue;
        const int r = finish(-5);
        if (r == -1) continue;
        return r;
      }
    } else {
      std::fill(p->dir, p->dir + n, 0.0);
    }
    if (!started) {
      started = true;
      const int r = p->termfn(p, 10);
      if (r == kNlpMoved) continue;
      if (r != 0) return r;
    }
    bool restart = false;
    while (!restart) {  // iteration I
      fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, xold);
      std::copy(p->grad, p->grad + n, q.gold.begin());
      int ending = 0;
      if (q.as.free() == 0) {
        // Every parameter at an active bound: nothing to search.
        p->iters += 1.0;
        p->iter += 1;
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) break;
        if (r != 0) return r;
        // The report found a criterion unmet: the bounds are released by
        // the gradient at a restart.
        break;
      }
      p->steplim = kDblMax;
      if (cons) {
        int block = -1;
        znlpstl(p, 0, 1, 0, xold, p->dir, &block, nullptr);
        if (block == -1) p->steplim = kDblMax;
        if (p->steplim <= 2.225073858507202e-306 && itsince > 0) {
          q.inhess = false;
          break;
        }
      }
      bool gcur = false;
      const int lrc = run_search(p, &gcur);
      p->fexpdec = fold - p->f;
      if (lrc != 0 || p->prevstep <= kDblMin) {
        p->f = fold;
        std::copy(xold, xold + n, p->x);
        if (itsince > 0) break;
        ending = -5;
      }
      if (ending == 0) {
        ++itsince;
        p->iters += 1.0;
        p->iter += 1;
        // The gradient at the new point and the active set there.
        // (not again when the search left it at the new point)
        if (!gcur && eval_fgh(p, false, false) != 0) {
          ending = -4;
        } else if (cons) {
          for (int i = 0; i < n; ++i) before[i] = p->bstat[i];
          q.as.add();
          q.as.release();
          if (!q.lin) {
            q.follow_active_set(before);
          } else if (p->nactchg != 0) {
            // The basis changed: the matrix starts again.
            const bool keep = q.inhess;
            q.inhess = false;
            q.first_matrix();
            q.inhess = keep;
          }
        }
        q.as.gmax();
        q.as.multipliers();
      }
      if (ending != 0) {
        const int r = finish(ending);
        if (r == -1) break;
        return r;
      }
      p->tstate2 = p->ridge;
      const int r = p->termfn(p, 1);
      if (r == kNlpMoved) break;
      if (r != 0) return r;
      if (itsince >= p->restartit) {
        p->instep = 1.0;
        break;
      }
      // The update with s and y over the free parameters.
      for (int i = 0; i < n; ++i) {
        const bool a = q.active(i);
        q.s[i] = a ? 0.0 : p->x[i] - xold[i];
        q.y[i] = a ? 0.0 : p->grad[i] - q.gold[i];
      }
      const int scale = (!q.inhess && n > 10 && (itsince == 1 || (itsince == 2 && p->prevstep > 1.0))) ? 1 : 0;
      int u = 0;
      if (!q.lin) {
        u = p->update == 2 ? znlpdfp1(n, scale, p->prevstep, q.s.data(), q.y.data(), q.H.data(), q.w.data())
                           : znlpbfg1(n, scale, q.s.data(), q.y.data(), q.H.data(), q.w.data());
      } else if (p->nactchg == 0) {
        const int k = q.as.free();
        q.as.reduce_vec(q.s.data(), q.sf.data());
        q.as.reduce_vec(q.y.data(), q.yf.data());
        u = p->update == 2 ? znlpdfp1(k, scale, p->prevstep, q.sf.data(), q.yf.data(), q.H.data(), q.w.data())
                           : znlpbfg1(k, scale, q.sf.data(), q.yf.data(), q.H.data(), q.w.data());
      }
      p->hessmod = u != 0 ? 1 : 0;
      if (q.as.free() == 0) continue;
      const double gd = q.direction();
      p->tstate1 = -gd;
      const double t = p->fexpdec <= 1e-6 * fold ? 1e-4 : 1e-8;
      double dn = 0.0;
      for (int i = 0; i < n; ++i) dn += p->dir[i] * p->dir[i];
      if (gd > -kDblMin || (-gd <= t * p->gmax * p->gmax && itsince > 50) || gd == 0.0 || dn == 0.0) {
        restart = true;
        break;
      }
      p->instep = p->iters < 5.0 ? a0 : 1.0;
      p->ridge = 0.0;
    }
  }
}
