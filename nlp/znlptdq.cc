// The dual quasi-Newton technique (QUANEW with the dual updates): a factor
// of the Hessian approximation B itself, over the free subspace of the
// active bounds and linear constraints, updated after every step by the
// BFGS (or DFP) formula in factored form; each direction solves B d = -g
// and is searched by the installed line search.
//
// Without bounds and linear constraints B = L D L' (unit L, D on the
// diagonal places, packed by columns for the update and solve routines);
// otherwise B = L L' (packed by rows). When the active set changes the
// approximation is carried to the new free subspace: B over the old
// subspace is lifted to all n parameters (directions that were not free get
// the first-matrix diagonal) and reduced to the new one, then factored.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"
#include "numeric/zreltol.h"

using namespace nlp;

namespace {

constexpr double kRidgeCap = 1073741824.0;

inline size_t pk(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

// Cholesky factor of a packed symmetric matrix in place; false when a pivot
// is not positive (relative to the largest diagonal element).
bool chol(int k, double* A) {
  for (int j = 0; j < k; ++j) {
    double d = A[pk(j, j)];
    // A pivot judged against its own diagonal element: one judged against
    // the largest diagonal made the factor depend on the parameters'
    // units.
    const double tol = zreltol(1e-14, d);
    for (int t = 0; t < j; ++t) d -= A[pk(j, t)] * A[pk(j, t)];
    if (!(d > tol)) return false;
    d = std::sqrt(d);
    A[pk(j, j)] = d;
    for (int i = j + 1; i < k; ++i) {
      double s = A[pk(i, j)];
      for (int t = 0; t < j; ++t) s -= A[pk(i, t)] * A[pk(j, t)];
      A[pk(i, j)] = s / d;
    }
  }
  return true;
}

struct Dual {
  NlpProblem* p;
  int n;
  int kind;  // 1: L D L' over all parameters; 2: L L' over the free subspace
  ActSet as;
  bool cons, lin;
  bool second;  // second derivatives build the first matrix
  std::vector<double> M, gold, s, y, sf, yf, w, u, z, work, full, E;
  // Kind 1: B d and L^-1 B d for the last direction d (B d = -g), which the
  // update takes in place of B s.
  std::vector<double> bd, lbd;
  // Kind 1: z holds L^-1 (-g) for the current factor (the update's sweep
  // formed it).
  bool half = false;

  explicit Dual(NlpProblem* pp)
      : p(pp), n(pp->n), kind(pp->bounds != 0 || pp->lincon != 0 ? 2 : 1), as(pp),
        cons(pp->bounds != 0 || as.general()), lin(as.general()), second(inhess_switch(pp)),
        M(static_cast<size_t>(pp->n) * (pp->n + 1) / 2 + 1), gold(pp->n), s(pp->n), y(pp->n), sf(pp->n + 1),
        yf(pp->n + 1), w(pp->n + 1), u(pp->n + 1), z(pp->n + 1), work(pp->n + 1), full(cons ? M.size() : 0),
        bd(pp->n + 1), lbd(pp->n + 1) {}

  int k() const { return cons ? as.free() : n; }
  bool active(int i) const { return p->bounds != 0 && p->bstat[i] != 0; }

  // The first-matrix diagonal: INHESSIAN when given, else a fifth of the
  // largest free gradient component clamped to [0.01, 100].
  double d0() const {
    double g = kSqrtEps;
    for (int i = 0; i < n; ++i)
      if (!active(i)) g = std::max(g, std::fabs(p->grad[i]));
    return start_diag(p, g);
  }

  // Position of (i, j), i >= j, in the factor.
  size_t at(int i, int j) const {
    return kind == 1 ? static_cast<size_t>(j) * (2 * n - j + 1) / 2 + (i - j) : pk(i, j);
  }

  // The first matrix with the ridge, factored; false when it does not factor.
  bool first_matrix() {
    const int kk = k();
    half = false;
    std::fill(M.begin(), M.end(), 0.0);
    if (second) {
      // The second derivatives in the packed form whatever the record's
      // storage form (a diagonal Hessian holds only n values).
      std::vector<double> buf;
      const double* h = hform_packed(p, buf);
      if (cons) as.reduce_hess(h, M.data());
      else std::copy(h, h + static_cast<size_t>(n) * (n + 1) / 2, M.begin());
      for (int i = 0; i < kk; ++i) M[pk(i, i)] += p->ridge;
      return factor(kk);
    }
    const double d = d0() + p->ridge;
    if (!(d > kDblMin)) return false;
    for (int i = 0; i < kk; ++i) M[at(i, i)] = kind == 1 ? d : std::sqrt(d);
    return true;
  }

  // Factors the matrix packed by rows in M (order kk) in the technique's
  // form.
  bool factor(int kk) {
    if (!chol(kk, M.data())) return false;
    if (kind == 1) {
      std::vector<double> C(M.size());
      for (int j = 0; j < kk; ++j) {
        const double l = M[pk(j, j)];
        for (int i = j + 1; i < kk; ++i) C[at(i, j)] = M[pk(i, j)] / l;
        C[at(j, j)] = l * l;
      }
      M.swap(C);
    }
    return true;
  }

  // The packed matrix B = L L' (or L D L') of order kk into out.
  void product(int kk, double* out) const {
    for (int i = 0; i < kk; ++i)
      for (int j = 0; j <= i; ++j) {
        double t = 0.0;
        for (int c = 0; c <= j; ++c) {
          const double li = (kind == 1 && c == i) ? 1.0 : M[at(i, c)];
          const double lj = (kind == 1 && c == j) ? 1.0 : M[at(j, c)];
          t += li * lj * (kind == 1 ? M[at(c, c)] : 1.0);
        }
        out[pk(i, j)] = t;
      }
  }

  // Before a change of the active set: B lifted to all n parameters, with
  // the first-matrix diagonal on the directions outside the free subspace.
  void lift() {
    const int kk = k();
    std::vector<double> B(static_cast<size_t>(kk) * (kk + 1) / 2 + 1);
    product(kk, B.data());
    E.assign(static_cast<size_t>(n) * kk + 1, 0.0);
    for (int j = 0; j < kk; ++j) {
      std::fill(sf.begin(), sf.end(), 0.0);
      sf[j] = 1.0;
      as.expand(sf.data(), E.data() + static_cast<size_t>(j) * n);
    }
    const double d = d0();
    std::vector<double> V(static_cast<size_t>(n) * kk + 1);
    for (int j = 0; j < kk; ++j)
      for (int i = 0; i < n; ++i) {
        double t = 0.0;
        for (int c = 0; c < kk; ++c) t += E[static_cast<size_t>(c) * n + i] * B[pk(c, j)];
        V[static_cast<size_t>(j) * n + i] = t;
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double t = i == j ? d : 0.0;
        for (int c = 0; c < kk; ++c) {
          const double ei = E[static_cast<size_t>(c) * n + i], ej = E[static_cast<size_t>(c) * n + j];
          t += V[static_cast<size_t>(c) * n + i] * ej - d * ei * ej;
        }
        full[pk(i, j)] = t;
      }
  }

  // After the change: B reduced to the new free subspace and factored (the
  // first matrix when that fails).
  void follow() {
    const int kk = k();
    std::fill(M.begin(), M.end(), 0.0);
    as.reduce_hess(full.data(), M.data());
    if (!factor(kk)) {
      const bool keep = second;
      second = false;
      first_matrix();
      second = keep;
    }
  }

  // d = -B^-1 g over the free subspace; false when the solve fails.
  bool direction() {
    const int kk = k();
    if (cons) as.reduce_vec(p->grad, work.data());
    else std::copy(p->grad, p->grad + n, work.begin());
    for (int i = 0; i < kk; ++i) work[i] = -work[i];
    const double* Mp = M.data();
    double* wk = work.data();
    if (kind == 1) {
      std::copy(wk, wk + kk, bd.begin());
      if (half) std::copy(z.begin(), z.begin() + kk, wk);
      const int rc = znlpldlsolve(kk, Mp, wk, lbd.data(), half ? 1 : 0);
      half = false;
      if (rc != 0) return false;
    } else {
      // Forward: L v = work (row i of the packed factor is contiguous).
      for (int i = 0; i < kk; ++i) {
        const double* row = Mp + static_cast<size_t>(i) * (i + 1) / 2;
        double t = wk[i];
        for (int j = 0; j < i; ++j) t -= row[j] * wk[j];
        if (!(std::fabs(row[i]) > kDblMin)) return false;
        wk[i] = t / row[i];
      }
      // Backward: L' w = v, column i of L walked by its row offsets.
      for (int i = kk - 1; i >= 0; --i) {
        double t = wk[i];
        size_t pos = static_cast<size_t>(i + 1) * (i + 2) / 2 + i;  // (i + 1, i)
        for (int j = i + 1; j < kk; pos += static_cast<size_t>(j) + 1, ++j) t -= Mp[pos] * wk[j];
        wk[i] = t / Mp[static_cast<size_t>(i) * (i + 3) / 2];
      }
    }
    for (int i = 0; i < kk; ++i)
      if (!std::isfinite(work[i])) return false;
    if (cons) as.expand(work.data(), p->dir);
    else std::copy(work.begin(), work.begin() + n, p->dir);
    return true;
  }
};

}  // namespace

extern "C" int znlpdqn(NlpProblem* p) {
  const int n = p->n;
  Dual q(p);
  p->ridge = 0.0;
  if (p->restartit <= 0.0) p->restartit = INT_MAX;
  if (p->instep <= 0.0 || p->instep > 1.0) p->instep = 1.0;
  if (is_missing(p->lsprecision)) p->lsprecision = p->update == 2 ? 0.06 : 0.4;
  p->nrestart = 0, p->nlsrch = 0, p->nfcall = 0, p->ngcall = 0;
  p->iters = 0.0, p->iter = 0, p->tstate1 = 0.0;
  if (!q.cons) p->nactb = 0, p->nactc = 0;
  double* xold = p->x0;
  std::copy(p->x, p->x + n, xold);
  bool started = false;
  double fold = p->f;
  const int form = q.kind + 1;

  // Exit with code rc: the final evaluations, then the report (-1 restarts).
  auto finish = [&](int rc) -> int {
    if (p->iters != 0.0) {
      if (!eval_obj(p)) rc = -3;
      else if (eval_fgh(p, false, false) != 0) rc = -4;
    }
    const int r = p->termfn(p, rc < 0 ? rc : 1);
    return r == kNlpMoved ? -1 : r;
  };
  auto gmax = [&]() {
    if (q.cons) q.as.gmax();
    else znlpgmx(p, 0, nullptr);
  };

  for (;;) {  // restart
    const double a0 = p->instep;
    p->prevstep = p->instep;
    int itsince = 0;
    p->iterrst = p->iter;
    if (p->iters != 0.0) ++p->nrestart;
    p->nactchg = 0;
    int rc = 0;
    rc = eval_fgh(p, true, q.second);
    if (rc == 0) {
      fold = p->f;
      if (q.cons) q.as.start();
      while (!q.first_matrix()) {
        q.second = false;
        p->ridge = p->ridge == 0.0 ? 1e-4 : 4.0 * p->ridge;
        if (p->ridge >= kRidgeCap) {
          rc = -5;
          break;
        }
      }
      gmax();
      if (q.cons) q.as.multipliers();
    }
    if (rc != 0) {
      const int r = finish(rc);
      if (r == -1) continue;
      return r;
    }
    if (q.k() > 0) {
      double gd = 1.0;
      if (q.direction()) gd = znlpgs(p, nullptr, p->dir, p->grad);
      p->tstate1 = -gd;
      if (gd > kTiny) {
        p->ridge = p->ridge == 0.0 ? 1e-4 : 4.0 * p->ridge;
        if (p->ridge < kRidgeCap) continue;
        const int r = finish(-5);
        if (r == -1) continue;
        return r;
      }
    }
    if (!started) {
      started = true;
      const int r = p->termfn(p, 10);
      if (r == kNlpMoved) continue;
      if (r != 0) return r;
    }
    for (;;) {  // iteration
      fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, xold);
      std::copy(p->grad, p->grad + n, q.gold.begin());
      if (q.k() == 0) {
        p->iters += 1.0;
        p->iter += 1;
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved || r == 0) break;
        return r;
      }
      p->steplim = kDblMax;
      if (q.cons) {
        int block = -1;
        znlpstl(p, 0, 1, 0, xold, p->dir, &block, nullptr);
        if (block == -1) p->steplim = kDblMax;
        if (p->steplim <= 2.225073858507202e-306 && itsince > 0) {
          q.second = false;
          break;
        }
      }
      bool gcur = false;
      const int lrc = run_search(p, &gcur);
      p->fexpdec = fold - p->f;
      int ending = 0;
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
        if (!gcur && eval_fgh(p, false, false) != 0) {
          ending = -4;
        } else if (q.cons) {
          q.lift();
          q.as.add();
          const int added = p->nactchg;
          q.as.release();
          if (added != 0 || p->nactchg != 0) q.follow();
        }
        if (ending == 0) {
          gmax();
          if (q.cons) q.as.multipliers();
          if (p->evalfail != 0.0) {
            p->f = fold;
            std::copy(xold, xold + n, p->x);
            if (itsince == 1) return finish(0);
            break;
          }
        }
      }
      if (ending != 0) {
        const int r = finish(ending);
        if (r == -1) break;
        return r;
      }
      const int r = p->termfn(p, 1);
      if (r == kNlpMoved) break;
      if (r != 0) return r;
      if (itsince >= p->restartit) {
        p->instep = 1.0;
        break;
      }
      // The update over the free subspace (skipped under linear
      // constraints when the active set changed).
      if (!(q.lin && p->nactchg != 0) && q.k() > 0) {
        for (int i = 0; i < n; ++i) {
          q.s[i] = p->x[i] - xold[i];
          q.y[i] = p->grad[i] - q.gold[i];
        }
        double* sp = q.s.data();
        double* yp = q.y.data();
        if (q.cons) {
          q.as.reduce_vec(q.s.data(), q.sf.data());
          q.as.reduce_vec(q.y.data(), q.yf.data());
          sp = q.sf.data(), yp = q.yf.data();
        }
        const int scale = (!q.second && n > 10 && (itsince == 1 || (itsince == 2 && p->prevstep > 1.0))) ? 1 : 0;
        if (q.kind == 1) {
          std::copy(q.bd.begin(), q.bd.begin() + n, q.w.begin());
          std::copy(q.lbd.begin(), q.lbd.begin() + n, q.u.begin());
          for (int i = 0; i < n; ++i) q.z[i] = -p->grad[i];
        }
        const int u = p->update == 2 ? znlpdfp(p, form, scale, sp, yp, q.M.data(), q.w.data(), q.u.data(), q.z.data())
                                     : znlpbfg(p, form, scale, sp, yp, q.M.data(), q.w.data(), q.u.data(), q.z.data());
        if (u < 0) break;
        p->hessmod = u > 0 ? 1 : 0;
        q.half = q.kind == 1 && u == 0;
      }
      if (q.k() == 0) continue;
      if (!q.direction()) break;
      const double gd = znlpgs(p, nullptr, p->dir, p->grad);
      p->tstate1 = -gd;
      const double c = p->fexpdec <= 1e-6 * fold ? 1e-4 : 1e-8;
      double dn = 0.0;
      for (int i = 0; i < n; ++i) dn += p->dir[i] * p->dir[i];
      if (gd > -kDblMin || (std::sqrt(-gd) <= c && itsince > 50) || dn == 0.0) break;
      p->instep = p->iters >= 5.0 ? 1.0 : a0;
      p->ridge = 0.0;
    }
  }
}
