// Newton-Raphson with a line search (NEWRAP): the Hessian reduced to the
// free parameters is factored as U D U' while it is positive definite;
// otherwise a ridge is added (near-zero pivots) or the modified Cholesky
// factor of Schnabel and Eskow is taken (negative pivots). The ridge adapts
// to the ratio of achieved to predicted decrease; the installed line search
// finds the step. Bounds are kept through the active set (znlpact.h) and the
// feasible step limit.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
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

struct Newrap {
  NlpProblem* p;
  int n, k = 0;
  std::vector<double> hf, fac, gf, df, diag, work;
  std::vector<int> perm;
  double r0 = 1e-4, dh = 0.0;
  int kind = 0;  // 0 none, 1 modified Cholesky, 2 U D U'
  ActSet as;

  explicit Newrap(NlpProblem* pp)
      : p(pp), n(pp->n), hf(static_cast<size_t>(n) * (n + 1) / 2 + 1), fac(hf.size()), gf(n + 1),
        df(n + 1), diag(n + 1), work(n + 1), perm(n + 1), as(pp) {}

  // Reduced gradient and Hessian at x and the GCONV2 measure; -1 / -2 as
  // eval_fgh when asked to evaluate.
  int gethes(bool evalf, bool start) {
    if (const int rc = eval_fgh(p, evalf, true); rc < 0) return rc;
    as.follow(start);
    k = as.reduced(p->hess, hf.data(), gf.data());
    for (int i = 0; i < k; ++i) diag[i] = hf[static_cast<size_t>(i) * (i + 3) / 2];
    dh = norm(diag.data(), k);
    double rel = 0.0;
    for (int i = 0; i < k; ++i) {
      const double q = std::fabs(p->f) * std::fabs(diag[i]);
      const double g = std::fabs(gf[i]);
      rel = std::max(rel, q > kTiny ? g / std::sqrt(q) : (g > 0.0 ? kDblMax : 0.0));
    }
    p->relgrad = k == 0 ? 0.0 : rel;
    if (k == 0) p->gmax = 0.0;
    return 0;
  }

  // Factors H + ridge I (or a positive definite modification of H).
  void factor(double& ridge) {
    p->hessmod = 0;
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
      return;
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
  }

  // Newton direction in the free subspace from the factor: df = -H^-1 g.
  void solve() {
    for (int i = 0; i < k; ++i) df[i] = -gf[i];
    if (kind == 2) {
      zuduso2(k, 1, 1, p->singular, fac.data(), df.data(), perm.data());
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
};

}  // namespace

extern "C" int znlpnra(NlpProblem* p) {
  const int n = p->n;
  Newrap s(p);
  const bool cons = p->bounds != 0 || s.as.general();
  if (p->nlcon != 0) return kNlpTechFail7;
  double* xold = p->x0;
  bool firstflag = true, reported = false;
  int itsince = 0, flat = 0;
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
    if (p->iters != 0.0) ++p->nrestart;
    int rc = s.gethes(true, true);
    if (rc < 0) return rc;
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
          s.factor(p->ridge);
          factored = true;
        }
        if (firstflag) s.solve();
        else
          for (int i = 0; i < k; ++i) s.df[i] = -s.gf[i];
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
          if (p->steplim <= kDblMin) {
            // Blocked at once: a restart makes the blocking bound active
            // and takes the steepest-descent direction.
            restore();
            if (!firstflag) {
              const int r = finish(-5);
              if (r == -1) break;
              return r;
            }
            firstflag = false;
            restart = true;
            break;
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
