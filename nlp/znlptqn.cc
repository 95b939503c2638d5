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
//
// Each iteration makes one pass over H when it can: the correction of an
// update is applied by the next pass, which also forms H g at the new
// point; H y is that product plus the last direction (-H g at the old
// point), and the next direction follows from the corrected matrix in
// O(n). After a change of the active set (and under linear constraints) H y
// takes a pass of its own.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"
#include "numeric/zreltol.h"
#include "numeric/zududec.h"

using namespace nlp;

// The technique's O(n) sweeps, four elements at a time (the baseline clone
// takes them as pairs); sums in eight partial sums joined as znlpvdot's.

// s = x - x0, y = g - go, w = v + d0; sums[0] = s'g, sums[1] = w'g.
extern "C" __attribute__((target_clones("avx2", "default"))) void znlpqnsyw(int n, const double* x, const double* x0,
                                                                            const double* g, const double* go,
                                                                            const double* v, const double* d0,
                                                                            double* s, double* y, double* w,
                                                                            double* sums) {
  // (Named sums, not arrays: they stay in registers.)
  v4d a0 = {}, a1 = {}, b0 = {}, b1 = {};
#define SYW_STEP(jj, a, b)                                                                                         \
  {                                                                                                                \
    const int j = (jj);                                                                                            \
    v4d xv, x0v, gv, gov, vv, dv;                                                                                  \
    LOAD4(xv, x + j), LOAD4(x0v, x0 + j), LOAD4(gv, g + j), LOAD4(gov, go + j), LOAD4(vv, v + j), LOAD4(dv, d0 + j); \
    const v4d sv = xv - x0v, yv = gv - gov, wv = vv + dv;                                                          \
    STORE4(s + j, sv), STORE4(y + j, yv), STORE4(w + j, wv);                                                       \
    a += sv * gv;                                                                                                  \
    b += wv * gv;                                                                                                  \
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    SYW_STEP(i, a0, b0)
    SYW_STEP(i + 4, a1, b1)
  }
#undef SYW_STEP
  const v4d ca = a0 + a1, cb = b0 + b1;
  double sg = (ca[0] + ca[2]) + (ca[1] + ca[3]), wg = (cb[0] + cb[2]) + (cb[1] + cb[3]);
  for (; i < n; ++i) {
    s[i] = x[i] - x0[i], y[i] = g[i] - go[i], w[i] = v[i] + d0[i];
    sg += s[i] * g[i], wg += w[i] * g[i];
  }
  sums[0] = sg, sums[1] = wg;
}

// d = -(c v + (P a - R b)) (P null: -(c v)), copied to d0; sums[0] = d'g,
// sums[1] = d'd.
extern "C" __attribute__((target_clones("avx2", "default"))) void znlpqndir(int n, double c, const double* v,
                                                                            const double* P, double a,
                                                                            const double* R, double b,
                                                                            const double* g, double* d, double* d0,
                                                                            double* sums) {
  const v4d cv = {c, c, c, c}, av = {a, a, a, a}, bv = {b, b, b, b};
  v4d e0 = {}, e1 = {}, f0 = {}, f1 = {};
#define DIR_STEP(jj, e, f)                        \
  {                                               \
    const int j = (jj);                           \
    v4d vv, gv, dv;                               \
    LOAD4(vv, v + j), LOAD4(gv, g + j);           \
    if (P != nullptr) {                           \
      v4d pv, rv;                                 \
      LOAD4(pv, P + j), LOAD4(rv, R + j);         \
      dv = -(cv * vv + (pv * av - rv * bv));      \
    } else {                                      \
      dv = -(cv * vv);                            \
    }                                             \
    STORE4(d + j, dv), STORE4(d0 + j, dv);        \
    e += dv * gv;                                 \
    f += dv * dv;                                 \
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    DIR_STEP(i, e0, f0)
    DIR_STEP(i + 4, e1, f1)
  }
#undef DIR_STEP
  const v4d ce = e0 + e1, cf = f0 + f1;
  double dg = (ce[0] + ce[2]) + (ce[1] + ce[3]), dd = (cf[0] + cf[2]) + (cf[1] + cf[3]);
  for (; i < n; ++i) {
    d[i] = P != nullptr ? -(c * v[i] + (P[i] * a - R[i] * b)) : -(c * v[i]);
    d0[i] = d[i];
    dg += d[i] * g[i], dd += d[i] * d[i];
  }
  sums[0] = dg, sums[1] = dd;
}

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
  // The BFGS or DFP correction of the last update not yet applied to H:
  // H := pc H + P pu' - R pv', made by the next pass over H together with
  // its product (znlpsmvupd). v and dold: H g at the new
  // point and the last direction (-H g at the old point), whose difference
  // is H y.
  std::vector<double> v, P, R, dold;
  double pc = 1.0;
  bool pupd = false;
  const double *pu = nullptr, *pv = nullptr;

  explicit Quanew(NlpProblem* pp)
      : p(pp), n(pp->n), H(static_cast<size_t>(pp->n) * (pp->n + 1) / 2), gold(pp->n), s(pp->n), y(pp->n),
        w(pp->n), tmp(pp->n + 1), piv(pp->n), inhess(inhess_switch(pp)), as(pp), lin(as.general()),
        gf(pp->n + 1), sf(pp->n + 1), yf(pp->n + 1), v(pp->n + 1), P(pp->n + 1), R(pp->n + 1), dold(pp->n + 1) {}

  // out = H x (x null: none) after the pending correction, which the same
  // pass applies.
  void pass(int k, const double* x, double* out) {
    znlpsmvupd(k, H.data(), pc, pupd ? P.data() : nullptr, pu, R.data(), pv, x, out);
    pc = 1.0, pupd = false;
  }
  // Records the correction of an update (code rc from znlpqn1cor) with
  // step u and w = H y in vv (both left in place until the next pass).
  void pend(double c, int rc, const double* u, const double* vv) {
    pc = c, pupd = rc == 0, pu = u, pv = vv;
  }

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
    pc = 1.0, pupd = false;
    const int k = as.free();
    if (inhess) {
      std::vector<double> hf(static_cast<size_t>(k) * (k + 1) / 2 + 1), hp;
      as.reduce_hess(hform_packed(p, hp), hf.data());
      for (int i = 0; i < k; ++i) hf[ix(i, i)] += p->ridge;
      DetInfo det{};
      // Each pivot judged against its own diagonal element (SINGHESS
      // relative to it), so that the factor does not depend on the
      // parameters' units.
      std::vector<double> tols(static_cast<size_t>(std::max(k, 1)));
      for (int i = 0; i < k; ++i) tols[static_cast<size_t>(i)] = zreltol(p->singular, hf[ix(i, i)]);
      zudude2(k, tols.data(), &det, hf.data(), piv.data());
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

  // d = -H g (kept in dold) and the slope g'd.
  double direction() {
    if (lin) {
      const int k = as.free();
      as.reduce_vec(p->grad, gf.data());
      for (int i = 0; i < k; ++i) gf[i] = -gf[i];
      pass(k, gf.data(), tmp.data());
      as.expand(tmp.data(), p->dir);
      return znlpgs(p, nullptr, p->dir, p->grad);
    }
    for (int i = 0; i < n; ++i) tmp[i] = active(i) ? 0.0 : -p->grad[i];
    pass(n, tmp.data(), p->dir);
    for (int i = 0; i < n; ++i)
      if (active(i)) p->dir[i] = 0.0;
    std::copy(p->dir, p->dir + n, dold.begin());
    return znlpgs(p, nullptr, p->dir, p->grad);
  }

  // The update and the next direction in one pass over H (no linear
  // constraints, the active set as at the last direction): v = H g at the
  // new point, then H y = v + dold, and the new direction
  // -(c v + (P s' - R w') g) without a second product.
  // Also leaves the slope g'd in gd and d'd in dd.
  int update_and_direction(int dfp, int scale, double* gd, double* dd) {
    // Without bounds the sweeps run unmasked.
    const int* bs = p->bounds != 0 ? p->bstat : nullptr;
    const double* g = p->grad;
    if (bs != nullptr) {
      for (int i = 0; i < n; ++i) tmp[i] = bs[i] != 0 ? 0.0 : p->grad[i];
      g = tmp.data();
    }
    pass(n, g, v.data());
    double sums[2];
    znlpqnsyw(n, p->x, p->x0, g, gold.data(), v.data(), dold.data(), s.data(), y.data(), w.data(), sums);
    if (bs != nullptr)
      for (int i = 0; i < n; ++i)
        if (bs[i] != 0) s[i] = 0.0, y[i] = 0.0;
    // (s'g is unchanged by the masking: g is zero there.)
    double c;
    const int rc = znlpqn1cor(n, dfp, scale, p->prevstep, s.data(), y.data(), w.data(), &c, P.data(), R.data());
    pend(c, rc, s.data(), w.data());
    // w'g of the scaled w.
    const double sg = sums[0], wg = c * sums[1];
    znlpqndir(n, c, v.data(), rc == 0 ? P.data() : nullptr, sg, R.data(), wg, p->grad, p->dir, dold.data(), sums);
    *gd = sums[0], *dd = sums[1];
    if (bs != nullptr) {
      for (int i = 0; i < n; ++i)
        if (bs[i] != 0) p->dir[i] = 0.0, dold[i] = 0.0;
      *gd = znlpgs(p, nullptr, p->dir, p->grad);
      *dd = znlpvdot(n, p->dir, p->dir);
    }
    return rc;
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
    p->iterrst = p->iter;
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
      bool same = true;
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
          same = std::equal(before.begin(), before.end(), p->bstat);
          if (!q.lin) {
            if (!same) {
              q.pass(n, nullptr, nullptr);
              q.follow_active_set(before);
            }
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
      // The update with s and y over the free parameters (BFGS, or DFP
      // with UPDATE=DFP), applied to H by the next pass over it.
      const int scale = (!q.inhess && n > 10 && (itsince == 1 || (itsince == 2 && p->prevstep > 1.0))) ? 1 : 0;
      const int dfp = p->update == 2 ? 1 : 0;
      int u = 0;
      double gd, dn;
      if (!q.lin && same) {
        // The active set is that of the last direction: one pass.
        u = q.update_and_direction(dfp, scale, &gd, &dn);
        p->hessmod = u != 0 ? 1 : 0;
        if (q.as.free() == 0) continue;
      } else {
        // w = H y by a pass of its own; the direction's pass applies the
        // correction.
        for (int i = 0; i < n; ++i) {
          const bool a = q.active(i);
          q.s[i] = a ? 0.0 : p->x[i] - xold[i];
          q.y[i] = a ? 0.0 : p->grad[i] - q.gold[i];
        }
        const int k = q.lin ? q.as.free() : n;
        double* sk = q.lin ? q.sf.data() : q.s.data();
        double* yk = q.lin ? q.yf.data() : q.y.data();
        if (q.lin) {
          q.as.reduce_vec(q.s.data(), sk);
          q.as.reduce_vec(q.y.data(), yk);
        }
        if (!q.lin || p->nactchg == 0) {
          q.pass(k, yk, q.v.data());
          double c;
          u = znlpqn1cor(k, dfp, scale, p->prevstep, sk, yk, q.v.data(), &c, q.P.data(), q.R.data());
          q.pend(c, u, sk, q.v.data());
        }
        p->hessmod = u != 0 ? 1 : 0;
        if (q.as.free() == 0) continue;
        gd = q.direction();
        dn = znlpvdot(n, p->dir, p->dir);
      }
      p->tstate1 = -gd;
      const double t = p->fexpdec <= 1e-6 * fold ? 1e-4 : 1e-8;
      if (gd > -kDblMin || (-gd <= t * p->gmax * p->gmax && itsince > 50) || gd == 0.0 || dn == 0.0) {
        restart = true;
        break;
      }
      p->instep = p->iters < 5.0 ? a0 : 1.0;
      p->ridge = 0.0;
    }
  }
}
