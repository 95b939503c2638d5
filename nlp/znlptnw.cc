// Newton-Raphson with a line search (NEWRAP): the Hessian reduced to the
// free parameters is factored as U D U' while it is positive definite;
// otherwise a ridge is added (near-zero pivots) or the modified Cholesky
// factor of Schnabel and Eskow is taken (negative pivots). A diagonal or
// sparse Hessian (utilmode 2 or 1) is factored in its own form, with a
// ridge where it is not positive definite. The ridge adapts
// to the ratio of achieved to predicted decrease; the installed line search
// finds the step. Bounds are kept through the active set (znlpact.h) and the
// feasible step limit.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpsllt.h"
#include "nlp/znlpt.h"
#include "numeric/zmchol.h"
#include "numeric/zududec.h"

using namespace nlp;

namespace {

constexpr double kRidgeMax = 1.7976931348623157e298;

double norm(const double* v, int k) {
  double s = 0.0;
  for (int i = 0; i < k; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// The storage forms of the Hessian (the record's utilmode): the packed lower
// triangle; its diagonal only (n values); or sparse, its lower triangle by
// compressed columns (qidx2: n + 1 column starts, qidx1: the row of each of
// the qnnz values in hess). The diagonal and sparse forms are factored as
// they are (no fill of a dense n x n matrix) while no linear constraint is
// present; with linear constraints the Hessian is expanded to the packed
// form first, since the reduction to their null space fills it.
enum Form { kPacked = 0, kSparse = 1, kDiagonal = 2 };

struct Newrap {
  NlpProblem* p;
  int n, k = 0;
  int form = kPacked;  // the form the factor works in
  std::vector<double> hp, hf, fac, gf, df, diag, work;  // hp: a packed copy of a diagonal or sparse H
  std::vector<int> perm;
  // Free rows and columns of a sparse Hessian, upper triangle by columns
  // in the free numbering, and their sparse factor.
  std::vector<int> cp, ri, map;
  std::vector<double> vals;
  SparseLLt L;
  double r0 = 1e-4, dh = 0.0;
  int kind = 0;  // 0 none, 1 modified Cholesky or sparse LL', 2 U D U', 3 diagonal
  ActSet as;
  // HESCAL: the rule of the column scale D (0 none) and D over the
  // parameters (or the null space of the active linear constraints), Dr
  // over the free subspace; iterations since the last (re)start.
  int rule = 0, itsince = 0;
  std::vector<double> D, Dr, hd;

  explicit Newrap(NlpProblem* pp)
      : p(pp), n(pp->n), gf(n + 1), df(n + 1), diag(n + 1), work(n + 1), perm(n + 1), as(pp),
        rule(std::clamp(pp->hescal, 0, 3)), D(n + 1, 1.0), Dr(n + 1, 1.0), hd(n + 1, 0.0) {
    const int store = p->utilmode;
    if (!as.general() && (store == kSparse || store == kDiagonal)) form = store;
    if (form == kPacked) {
      hf.resize(static_cast<size_t>(n) * (n + 1) / 2 + 1);
      fac.resize(hf.size());
    } else {
      fac.resize(n + 1);
    }
  }

  bool usable() const { return hform_usable(p); }

  // The free rows and columns of the sparse Hessian (diagonal values into
  // diag); sets k.
  void reduce_sparse() {
    k = act_free(p);
    map.assign(n, -1);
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
    std::fill(diag.begin(), diag.begin() + k, 0.0);
    std::vector<int> fill(cp.begin(), cp.begin() + k);
    for (int c = 0; c < n; ++c)
      for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
        const int r = p->qidx1[e];
        if (map[r] < 0 || map[c] < 0) continue;
        const int j = std::max(map[r], map[c]), i = std::min(map[r], map[c]);
        ri[fill[j]] = i;
        vals[fill[j]++] = p->hess[e];
        if (i == j) diag[j] += p->hess[e];
      }
  }

  // Reduced gradient and Hessian at x and the GCONV2 measure; -1 / -2 as
  // eval_fgh when asked to evaluate.
  int gethes(bool evalf, bool start) {
    const double f0 = p->f;
    if (const int rc = eval_fgh(p, evalf, true); rc < 0) return rc;
    if (rule != 0 && hform_differences(p)) hform_clean(p, evalf ? p->f : f0, 1.053671212772351e-08);
    as.follow(start);
    if (form == kPacked) {
      k = as.reduced(hform_packed(p, hp), hf.data(), gf.data());
      for (int i = 0; i < k; ++i) diag[i] = hf[static_cast<size_t>(i) * (i + 3) / 2];
    } else {
      as.gmax();
      as.multipliers();
      as.reduce_vec(p->grad, gf.data());
      if (form == kDiagonal) {
        k = act_free(p);
        act_reduce_vec(p, p->hess, diag.data());
      } else {
        reduce_sparse();
      }
    }
    double rel = 0.0;
    for (int i = 0; i < k; ++i) {
      const double q = std::fabs(p->f) * std::fabs(diag[i]);
      const double g = std::fabs(gf[i]);
      rel = std::max(rel, q > kTiny ? g / std::sqrt(q) : (g > 0.0 ? kDblMax : 0.0));
    }
    p->relgrad = k == 0 ? 0.0 : rel;
    if (k == 0) p->gmax = 0.0;
    if (rule != 0 && k > 0) scale();
    dh = norm(diag.data(), k);
    return 0;
  }

  // HESCAL: D from the Hessian's diagonal (the reduced one under linear
  // constraints), then the reduced Hessian in the scaled variables D s,
  // D^-1 H D^-1 (the gradient is scaled where the direction is solved for).
  void scale() {
    const bool lin = as.general();
    const int m = lin ? k : n;
    if (lin) {
      std::copy(diag.begin(), diag.begin() + k, hd.begin());
    } else if (p->utilmode == kDiagonal) {
      std::copy(p->hess, p->hess + n, hd.begin());
    } else if (p->utilmode == kSparse) {
      std::fill(hd.begin(), hd.begin() + n, 0.0);
      for (int c = 0; c < n; ++c)
        for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e)
          if (p->qidx1[e] == c) hd[c] += p->hess[e];
    } else {
      for (int i = 0; i < n; ++i) hd[i] = p->hess[static_cast<size_t>(i) * (i + 3) / 2];
    }
    hform_scale(p->hessmod != 0, rule, itsince == 0 || (lin && p->nactchg != 0), m, hd.data(), D.data());
    if (lin) std::copy(D.begin(), D.begin() + k, Dr.begin());
    else act_reduce_vec(p, D.data(), Dr.data());
    for (int i = 0; i < k; ++i) diag[i] /= Dr[i] * Dr[i];
    if (form == kPacked) {
      for (int i = 0; i < k; ++i)
        for (int j = 0; j <= i; ++j) hf[static_cast<size_t>(i) * (i + 1) / 2 + j] /= Dr[i] * Dr[j];
    } else if (form == kSparse) {
      for (int j = 0; j < k; ++j)
        for (int e = cp[j]; e < cp[j + 1]; ++e) vals[e] /= Dr[ri[e]] * Dr[j];
    }
  }

  // The steepest-descent direction (in the scaled variables with HESCAL).
  void descent() {
    for (int i = 0; i < k; ++i) df[i] = rule != 0 ? -gf[i] / (Dr[i] * Dr[i]) : -gf[i];
  }

  // Factor of a diagonal d + r I, the ridge r raised so that every pivot
  // clears tol times the largest |d_i|: 0 when no ridge was needed, -1
  // otherwise (r then holds the ridge). l gets the square roots.
  static int chdecd(int k, double tol, double& r, const double* d, double* l) {
    double m = k > 0 ? std::fabs(d[0]) : 0.0;
    for (int i = 1; i < k; ++i) m = std::max(m, d[i]);
    double t = m * tol;
    if (t < kDblMin) t = 2.225073858507202e-306;
    const double rbase = r;
    int rc = 0;
    for (int i = 0; i < k; ++i)
      if (d[i] <= t) {
        rc = -1;
        r = std::max(r, rbase - d[i]);
      }
    for (int i = 0; i < k; ++i) l[i] = std::sqrt(rc == 0 ? d[i] : d[i] + r);
    return rc;
  }

  // Factors H + ridge I (or a positive definite modification of H); false
  // when no ridge below the limit makes the sparse form positive definite.
  bool factor(double& ridge) {
    p->hessmod = 0;
    if (form == kDiagonal) {
      kind = 3;
      for (int i = 0; i < k; ++i) work[i] = diag[i] + ridge;
      double r = r0;
      if (chdecd(k, p->singular, r, work.data(), fac.data()) != 0) {
        p->hessmod = 1;
        ridge += r;
        if (ridge < r0) ridge = r0;
      }
      if (ridge > 0.0) p->hessmod = 1;
      return true;
    }
    if (form == kSparse) {
      kind = 1;
      double big = 0.0;
      for (int i = 0; i < k; ++i) big = std::max(big, std::fabs(diag[i]));
      const double tol = std::max(p->singular * std::min(1.0, big), kTiny);
      std::vector<double> v(vals);
      for (;;) {
        if (ridge > 0.0)
          for (int j = 0; j < k; ++j)
            for (int e = cp[j]; e < cp[j + 1]; ++e)
              if (ri[e] == j) v[e] += ridge;
        if (L.factor(k, cp.data(), ri.data(), v.data(), tol)) break;
        ridge += ridge == 0.0 ? r0 : 4.0 * ridge;
        p->hessmod = 1;
        if (ridge >= kRidgeMax) return false;
        v = vals;
      }
      if (ridge > 0.0) p->hessmod = 1;
      return true;
    }
    const size_t nk = static_cast<size_t>(k) * (k + 1) / 2;
    auto load = [&](double r) {
      std::copy(hf.begin(), hf.begin() + nk, fac.begin());
      if (r > 0.0)
        for (int i = 0; i < k; ++i) fac[static_cast<size_t>(i) * (i + 3) / 2] += r;
    };
    load(ridge);
    DetInfo det{};
    zududec(k, p->singular, &det, fac.data(), perm.data());
    kind = 2;
    if (det.negative == 0.0 && det.negligible == 0.0) {
      if (ridge > 0.0) p->hessmod = 1;
      return true;
    }
    p->hessmod = 1;
    double incr;
    if (det.negligible != 0.0) {
      load(ridge + r0);
      zududec(k, p->singular, &det, fac.data(), perm.data());
      incr = r0;
    } else {
      load(ridge);
      const double eps3 = std::cbrt(kEps);
      incr = zmchol(k, perm.data(), eps3, eps3, fac.data(), nullptr, work.data());
      kind = 1;
    }
    ridge += incr;
    if (ridge < r0) ridge = r0;
    return true;
  }

  // Newton direction in the free subspace from the factor: df = -H^-1 g.
  void solve() {
    for (int i = 0; i < k; ++i) df[i] = rule != 0 ? -gf[i] / Dr[i] : -gf[i];
    solve_scaled();
    if (rule != 0)
      for (int i = 0; i < k; ++i) df[i] /= Dr[i];
  }
  void solve_scaled() {
    if (kind == 2) {
      zuduso2(k, 1, 1, p->singular, fac.data(), df.data(), perm.data());
      return;
    }
    if (kind == 3) {
      for (int i = 0; i < k; ++i) {
        const double q = fac[i] * fac[i];
        df[i] = q <= std::max(1.0, std::fabs(df[i])) * 2.2250738585072018e-304 ? 0.0 : df[i] / q;
      }
      return;
    }
    if (form == kSparse) {
      L.solve(df.data());
      return;
    }
    // P (H + E) P' = L L': permute, two triangular solves, permute back.
    for (int i = 0; i < k; ++i) work[i] = df[perm[i]];
    for (int i = 0; i < k; ++i) {
      double s = work[i];
      for (int j = 0; j < i; ++j) s -= fac[static_cast<size_t>(i) * (i + 1) / 2 + j] * work[j];
      work[i] = s / fac[static_cast<size_t>(i) * (i + 3) / 2];
    }
    for (int i = k - 1; i >= 0; --i) {
      double s = work[i];
      for (int j = i + 1; j < k; ++j) s -= fac[static_cast<size_t>(j) * (j + 1) / 2 + i] * work[j];
      work[i] = s / fac[static_cast<size_t>(i) * (i + 3) / 2];
    }
    for (int i = 0; i < k; ++i) df[perm[i]] = work[i];
  }

  // The base ridge of the sparse form: 1e-4 times the norm of the diagonal.
  void sparse_base_ridge() {
    if (form != kSparse) return;
    double s = 0.0;
    for (int c = 0; c < n; ++c)
      for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e)
        if (p->qidx1[e] == c) s += p->hess[e] * p->hess[e];
    r0 = std::max(std::sqrt(s), kEps) * 1e-4;
  }
};

}  // namespace

extern "C" int znlpnra(NlpProblem* p) {
  const int n = p->n;
  Newrap s(p);
  const bool cons = p->bounds != 0 || s.as.general();
  if (p->nlcon != 0 || !s.usable()) return kNlpTechFail7;
  double* xold = p->x0;
  bool firstflag = true, reported = false;
  int& itsince = s.itsince;
  int flat = 0;
  double fold = p->f;
  p->steplim = kDblMax;
  p->hessmod = 0;
  p->nrestart = 0;
  p->nfcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  p->tstate1 = 0.0;
  std::copy(p->x, p->x + n, xold);
  auto restore = [&]() {
    p->f = fold;
    std::copy(xold, xold + n, p->x);
  };
  // End with code c: final evaluations, then the report; -1 a restart.
  auto finish = [&](int c) -> int {
    if (p->iters != 0.0) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) c = -3;
      else s.gethes(false, false);
    }
    const int rc = p->termfn(p, c < 0 ? c : 1);
    return rc == kNlpMoved ? -1 : rc;
  };

  for (;;) {  // restart
    p->nactchg = 0;
    p->ridge = 0.0;
    itsince = 0;
    p->iterrst = p->iter;
    if (p->iters != 0.0) ++p->nrestart;
    int rc = s.gethes(true, true);
    if (rc < 0) return rc;
    s.sparse_base_ridge();
    if (!reported) {
      reported = true;
      rc = p->termfn(p, 10);
      if (rc == kNlpMoved) continue;
      if (rc != 0) return rc;
    }
    flat = 0;
    bool restart = false;
    while (!restart) {
      fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, xold);
      const int k = s.k;
      if (s.dh <= 2.2250738585072018e-307 && p->ridge == 0.0) p->ridge = s.r0;
      int ending = 0;
      double slope = 0.0, dnorm = 0.0;
      bool factored = false;
      for (;;) {  // factor and direction
        if (!factored && firstflag) {
          factored = true;
          if (!s.factor(p->ridge)) {
            ending = -5;
            break;
          }
        }
        if (firstflag) s.solve();
        else s.descent();
        s.as.expand(s.df.data(), p->dir);
        slope = 0.0;
        for (int i = 0; i < k; ++i) slope += s.gf[i] * s.df[i];
        p->tstate1 = -slope;
        const double gnorm = norm(s.gf.data(), k);
        dnorm = norm(s.df.data(), k);
        bool raise = false;
        if (dnorm <= kDblMin) {
          if (!firstflag || gnorm <= kTiny) ending = -5;
          else raise = true;
        } else if (slope >= -kDblMin) {
          if (!firstflag) ending = -5;
          else raise = true;
        }
        if (ending != 0 || !raise) break;
        p->ridge = p->ridge == 0.0 ? s.r0 : 4.0 * p->ridge;
        if (p->ridge < kRidgeMax) factored = false;
        else firstflag = false;
      }
      if (k == 0) ending = 0;
      if (ending == 0 && k > 0) {
        // Step size guard: a direction much longer than x gets length 10.
        const double xn = std::max(norm(p->x, n), 1.0);
        if (dnorm / 10.0 > xn) {
          const double c = dnorm / 10.0;
          for (int i = 0; i < n; ++i) p->dir[i] /= c;
          for (int i = 0; i < k; ++i) s.df[i] /= c;
          slope /= c;
        }
        p->steplim = kDblMax;
        if (cons) {
          int block = -1;
          znlpstl(p, 0, 1, 0, xold, p->dir, &block, nullptr);
          if (p->steplim <= 0.001 && firstflag) {
            // A Newton direction that a bound or constraint blocks almost
            // at once is bent toward steepest descent (or replaced by it)
            // while that lengthens the feasible step.
            if (znlpprj(p) != 1 && p->steplim <= 2.225073858507202e-306) {
              // Still blocked: a restart makes the blocking bound active
              // and takes the steepest-descent direction.
              restore();
              firstflag = false;
              restart = true;
              break;
            }
            slope = znlpgs(p, nullptr, p->dir, p->grad);
          }
          if (p->steplim <= kDblMin) {
            restore();
            const int r = finish(-5);
            if (r == -1) break;
            return r;
          }
        }
        if (p->fdcode != 0 && slope > -1e-6) ++flat;
        int lrc;
        if (flat > 5) {
          flat = 0;
          std::copy(p->grad, p->grad + n, p->nwork);
          lrc = znlpls8(p);
        } else {
          lrc = run_search(p);
        }
        const double dF = fold - p->f;
        p->fexpdec = dF;
        if (lrc != 0 || p->prevstep <= kDblMin) {
          restore();
          if (itsince > 0) {
            restart = true;
            break;
          }
          ending = -5;
        } else {
          const double dsl = -slope;
          p->rho = (dF < kEps || dsl <= kDblMin) ? 1.0 : dF / dsl;
          if (!firstflag) {
            p->ridge = 0.0;
            firstflag = true;
          }
          p->iters += 1.0;
          p->iter += 1;
          ++itsince;
          if (s.gethes(false, false) < 0 || p->evalfail != 0.0) {
            restore();
            if (itsince > 1) {
              restart = true;
              break;
            }
            ending = -5;
          }
        }
      } else if (ending == 0) {
        // Every parameter at an active bound: only the report remains.
        p->iters += 1.0;
        p->iter += 1;
        ++itsince;
      }
      if (ending != 0) {
        const int r = finish(ending);
        if (r == -1) break;
        return r;
      }
      p->tstate2 = p->ridge;
      p->tstate3 = p->rho;
      rc = p->termfn(p, 1);
      if (rc == kNlpMoved) break;
      if (rc != 0) return rc;
      // The ridge of the next iteration.
      if (p->nactchg != 0) {
        p->ridge = 0.0;
      } else if (p->rho < 0.1) {
        p->ridge = p->ridge == 0.0 ? s.r0 : 2.0 * p->ridge;
        if (p->rho < 0.001) p->ridge *= 2.0;
        if (p->ridge >= kRidgeMax) return kNlpStepFailed;
      } else if (p->rho > 0.5 && p->ridge > 0.0) {
        p->ridge *= 0.5;
        if (p->rho > 0.7) p->ridge *= 0.5;
        if (p->rho > 0.9) p->ridge *= 0.2;
        if (p->ridge < std::min(s.r0, 1e-5 * s.dh)) {
          p->ridge = 0.0;
          s.r0 *= 0.1;
        }
      }
    }
  }
}
