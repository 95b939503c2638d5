// The trust-region technique (TRUREG): in every iteration the step that
// minimises the quadratic model within the radius (the shift iteration of
// More and Sorensen on (H + alpha I) s = -g, with Gerschgorin bounds on the
// shift and the completion along a near-singular direction in the hard
// case), judged by the ratio of achieved to predicted decrease; the radius
// follows that ratio. Bounds are kept through the active set (znlpact.h):
// the step is cut at the first bound it meets.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

inline size_t dg(int i) { return static_cast<size_t>(i) * (i + 3) / 2; }
inline size_t el(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }

double norm(const double* v, int k) {
  double s = 0.0;
  for (int i = 0; i < k; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Cholesky factor of the packed matrix A + alpha I into L: 0, or the
// one-based index of the first pivot at most tol (its value in *t).
int chol(int k, const double* A, double alpha, double tol, double* L, double* t) {
  const size_t nk = static_cast<size_t>(k) * (k + 1) / 2;
  std::copy(A, A + nk, L);
  for (int i = 0; i < k; ++i) L[dg(i)] += alpha;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < i; ++j) {
      double s = L[el(i, j)];
      for (int m = 0; m < j; ++m) s -= L[el(i, m)] * L[el(j, m)];
      L[el(i, j)] = s / L[dg(j)];
    }
    double s = L[dg(i)];
    for (int m = 0; m < i; ++m) s -= L[el(i, m)] * L[el(i, m)];
    if (!(s > tol)) {
      *t = s;
      return i + 1;
    }
    L[dg(i)] = std::sqrt(s);
  }
  return 0;
}

// v := L^-1 v over the leading q rows; v := L'^-1 v over the leading q rows.
void lsolve(int q, const double* L, double* v) {
  for (int i = 0; i < q; ++i) {
    double s = v[i];
    for (int j = 0; j < i; ++j) s -= L[el(i, j)] * v[j];
    v[i] = s / L[dg(i)];
  }
}
void ltsolve(int q, const double* L, double* v) {
  for (int i = q - 1; i >= 0; --i) {
    double s = v[i];
    for (int j = i + 1; j < q; ++j) s -= L[el(j, i)] * v[j];
    v[i] = s / L[dg(i)];
  }
}

// Estimate of the smallest singular value of L and a unit vector z with
// L L' z about sigma^2 z (the condition-estimator pass with look-ahead).
double ssves(int k, const double* L, double* z) {
  std::fill(z, z + k, 0.0);
  if (L[0] == 0.0) {
    z[0] = 1.0;
    return 0.0;
  }
  double e = 1.0;
  for (int i = 0; i < k; ++i) {
    e = z[i] > 0.0 ? -std::fabs(e) : std::fabs(e);
    const double lkk = L[dg(i)];
    if (std::fabs(e - z[i]) > std::fabs(lkk)) {
      const double s = std::min(std::fabs(lkk) / std::fabs(e - z[i]), 0.01);
      for (int j = 0; j < k; ++j) z[j] *= s;
      e *= s;
    }
    double s1 = std::fabs(e - z[i]), s2 = std::fabs(e + z[i]);
    double wk = lkk != 0.0 ? (e - z[i]) / lkk : 1.0, wm = lkk != 0.0 ? (-e - z[i]) / lkk : 1.0;
    for (int j = i + 1; j < k; ++j) {
      s2 += std::fabs(z[j] + wm * L[el(j, i)]);
      z[j] += wk * L[el(j, i)];
      s1 += std::fabs(z[j]);
    }
    if (s1 < s2) {
      for (int j = i + 1; j < k; ++j) z[j] += (wm - wk) * L[el(j, i)];
      wk = wm;
    }
    z[i] = wk;
  }
  double ynorm = norm(z, k);
  for (int i = k - 1; i >= 0; --i) {
    const double lkk = L[dg(i)];
    if (std::fabs(z[i]) > std::fabs(lkk)) {
      const double s = std::min(std::fabs(lkk) / std::fabs(z[i]), 0.01);
      for (int j = 0; j < k; ++j) z[j] *= s;
      ynorm *= s;
    }
    z[i] = std::fabs(lkk) < kDblMin ? 1.0 : z[i] / lkk;
    for (int j = 0; j < i; ++j) z[j] -= z[i] * L[el(i, j)];
  }
  const double zn = norm(z, k);
  if (zn <= kDblMin) return 0.0;
  for (int j = 0; j < k; ++j) z[j] /= zn;
  return ynorm / zn;
}

// Result of one step computation.
struct Step {
  double alpha = 0.0;     // the shift (negative: completed along a singular direction)
  double pred = 0.0;      // predicted decrease
  double len = 0.0;       // length of the step
  double gstep = 0.0;     // g's
  double newtdecr = 0.0;  // 0.5 b'H^-1 b when H is positive definite, else 0
  bool hpd = false;       // H itself positive definite
};

// The locally constrained step: minimises -b's + 0.5 s'Hs for |s| <= r.
Step gqtstp(int k, const double* H, const double* b, double r, double singtol, double* x) {
  Step st;
  const size_t nk = static_cast<size_t>(k) * (k + 1) / 2;
  std::vector<double> L(nk + 1), w(k + 1), z(k + 1);
  const double phimax = 0.1 * r, phimin = -0.1 * r;
  double hmax = 0.0;
  for (size_t i = 0; i < nk; ++i) hmax = std::max(hmax, std::fabs(H[i]));
  auto tol = [&](double a) { return std::max(std::min(1.0, a + hmax) * singtol, 2.2250738585072018e-304); };
  const double gnorm = norm(b, k);
  const int kamin = gnorm != 0.0 ? 3 : 0;
  double gtsta = 0.0, dst = 0.0, phi = 0.0, oldphi = 0.0, newtlen = 0.0;
  auto finish_step = [&](double alpha) {
    st.alpha = alpha;
    st.len = dst;
    st.gstep = -znlpdot(k, x, b);
    // Predicted decrease from the model itself: b's - 0.5 s'Hs.
    znlpsmv(k, H, x, w.data());
    st.pred = znlpdot(k, b, x) - 0.5 * znlpdot(k, x, w.data());
    return st;
  };
  // Shift 0: the Newton step when H is positive definite.
  double t = 0.0;
  int q = chol(k, H, 0.0, tol(0.0), L.data(), &t);
  double alow = 0.0, aup;
  if (q > 0) {
    L[dg(q - 1)] = 1.0;
    std::fill(w.begin(), w.end(), 0.0);
    w[q - 1] = 1.0;
    ltsolve(q, L.data(), w.data());
    const double wn = norm(w.data(), q);
    alow = -t / (wn * wn);
    newtlen = -alow;
  } else {
    st.hpd = true;
    std::copy(b, b + k, x);
    lsolve(k, L.data(), x);
    gtsta = znlpdot(k, x, x);
    st.newtdecr = 0.5 * gtsta;
    ltsolve(k, L.data(), x);
    dst = norm(x, k);
    newtlen = dst;
    phi = dst - r;
    if (phi <= phimax) return finish_step(0.0);
  }
  // Gerschgorin bounds of the eigenvalues and of the shift.
  std::vector<double> rs(k, 0.0);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < i; ++j) {
      const double a = std::fabs(H[el(i, j)]);
      rs[i] += a;
      rs[j] += a;
    }
  double emin = kDblMax, emax = -kDblMax;
  for (int i = 0; i < k; ++i) {
    emin = std::min(emin, H[dg(i)] - rs[i]);
    emax = std::max(emax, H[dg(i)] + rs[i]);
  }
  aup = gnorm / r - emin;
  if (gnorm == 0.0) aup = aup + 0.001 + 0.001 * aup;
  if (aup <= 0.0) aup = 0.001;
  alow = std::max({alow, gnorm / r - emax, 0.0});
  if (st.hpd) {
    std::copy(x, x + k, w.begin());
    lsolve(k, L.data(), w.data());
    const double wn = norm(w.data(), k);
    alow = std::max(alow, phi * dst / (wn * wn));
  }
  double alpha = 0.0;
  for (int it = 0; it < 50; ++it) {
    if (alpha < alow || alpha >= aup || alpha <= -newtlen) alpha = aup * std::max(0.001, std::sqrt(alow / aup));
    if (alpha <= 0.0) alpha = 0.5 * aup;
    if (alpha <= 0.0) alpha = aup;
    q = chol(k, H, alpha, tol(alpha), L.data(), &t);
    if (q > 0) {
      L[dg(q - 1)] = 1.0;
      std::fill(w.begin(), w.end(), 0.0);
      w[q - 1] = 1.0;
      ltsolve(q, L.data(), w.data());
      const double wn = norm(w.data(), q);
      alow = alpha - t / (wn * wn);
      newtlen = -alow;
      if (aup - alow <= std::max(kEps, 1e-6 * aup)) aup = 1.0000001 * alow;
      continue;
    }
    std::copy(b, b + k, x);
    lsolve(k, L.data(), x);
    gtsta = znlpdot(k, x, x);
    ltsolve(k, L.data(), x);
    dst = norm(x, k);
    phi = dst - r;
    if ((phimin <= phi && phi <= phimax) || phi == oldphi) return finish_step(alpha);
    oldphi = phi;
    // In the first trials a shift well above the least eigenvalue bound is
    // corrected by the Newton iteration on phi before the singular case is
    // considered (a tiny shift is accepted as it is).
    const double delta = alpha + std::min(0.0, newtlen);
    const double twopsi0 = alpha * dst * dst + gtsta;
    const bool skip = phi < 0.0 && it + 1 < kamin && delta >= 0.2 / (44.4 * r * r) * twopsi0;
    if (skip && !(delta > 50.0 * kEps * hmax)) return finish_step(alpha);
    if (skip && alpha < aup) aup = alpha;
    if (phi < 0.0 && !skip) {
      // Possibly the hard case: complete the step along a direction of
      // near-singularity of H + alpha I up to the boundary.
      double sigma = ssves(k, L.data(), z.data());
      std::copy(z.begin(), z.begin() + k, w.begin());
      lsolve(k, L.data(), w.data());
      const double t1 = norm(w.data(), k);
      for (int i = 0; i < k; ++i) w[i] *= sigma;
      ltsolve(k, L.data(), w.data());
      const double t2 = 1.0 / norm(w.data(), k);
      for (int i = 0; i < k; ++i) w[i] *= t2;
      sigma *= t2;
      const double sw = znlpdot(k, x, w.data());
      const double T = (r + dst) * (r - dst);
      double R = std::sqrt(sw * sw + T);
      if (sw > 0.0) R = -R;
      const double si = T / (R - sw);
      if ((t2 * si) * (t2 * si) <= 0.1 * (dst * dst + alpha * r * r)) {
        const double twopsi = alpha * dst * dst + gtsta;
        const double tt = -si * (-alpha * sw + 0.5 * si * (-alpha + (t1 * sigma) * (t1 * sigma)));
        if (tt >= (0.1 / 6.0) * twopsi) {
          for (int i = 0; i < k; ++i) x[i] -= si * w[i];
          dst = r;
        }
        return finish_step(-alpha);
      }
      if (newtlen <= 0.0) {
        newtlen = std::min(newtlen, t2 * t2 - alpha);
        alow = std::max(alow, -newtlen);
      }
      if (alpha < aup) aup = alpha;
    } else if (!skip) {
      alow = std::max(alow, alpha);
    }
    if (kamin == 0) continue;
    std::copy(x, x + k, w.begin());
    lsolve(k, L.data(), w.data());
    const double wn = norm(w.data(), k);
    if (wn <= 2.2250738585072017e-300) return finish_step(alpha);
    alpha = alpha + (dst / r) * (phi / wn) * (dst / wn);
    alow = std::max(alow, std::min(alpha, aup));
  }
  return finish_step(alpha);
}

}  // namespace

extern "C" int znlptre(NlpProblem* p) {
  if (p->nlcon != 0) return kNlpTechFail7;
  const int n = p->n;
  ActSet as(p);
  const bool cons = p->bounds != 0 || as.general();
  double* xold = p->x0;
  std::vector<double> hf(static_cast<size_t>(n) * (n + 1) / 2 + 1), b(n + 1), sf(n + 1);
  p->nrestart = 0;
  p->nhcall = 0;
  p->nfcall = 0;
  p->tstate1 = 0.0;
  p->lambda = 0.0;
  p->iters = 0.0;
  p->iter = 0;
  std::copy(p->x, p->x + n, xold);
  bool started = false, withhess = true;
  double fold = p->f;
  int k = 0;
  // Reduced gradient (negated) and Hessian at x after the evaluations.
  // The reduction to the free subspace of the current active set.
  auto reduce = [&]() {
    k = as.reduced(p->hess, hf.data(), b.data());
    for (int i = 0; i < k; ++i) b[i] = -b[i];
  };
  auto gethes = [&](bool start) -> int {
    if (const int rc = eval_fgh(p, start, withhess); rc < 0) return rc;
    if (!withhess) {
      std::fill(p->hess, p->hess + p->nn, 0.0);
      for (int i = 0; i < n; ++i) p->hess[dg(i)] = 1.0;
    }
    if (cons) as.follow(start);
    reduce();
    double rel = 0.0;
    for (int i = 0; i < k; ++i) {
      const double q = std::fabs(p->f) * std::fabs(hf[dg(i)]);
      const double g = std::fabs(b[i]);
      rel = std::max(rel, q > kTiny ? g / std::sqrt(q) : (g > 0.0 ? kDblMax : 0.0));
    }
    p->relgrad = k == 0 ? 0.0 : rel;
    if (k == 0) p->gmax = 0.0;
    if (start) {
      double s = 0.0;
      for (int i = 0; i < k; ++i) s += std::fabs(hf[dg(i)]) * b[i] * b[i];
      p->radius = p->lsq != 0 ? std::max(1.0, std::sqrt(s)) : 1.0;
    }
    return 0;
  };
  auto finish = [&](int rc) -> int {
    if (p->iters != 0.0) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) rc = -3;
      else if (gethes(false) != 0) rc = -4;
    }
    const int r = p->termfn(p, rc < 0 ? rc : 1);
    return r == kNlpMoved ? -1 : r;
  };

  for (;;) {  // restart
    int itsince = 0;
    if (p->iters != 0.0) ++p->nrestart;
    p->nactchg = 0;
    if (const int rc = gethes(true); rc < 0) {
      const int r = finish(rc);
      if (r == -1) continue;
      return r;
    }
    if (p->iters == 0.0) p->radius *= p->instep > 0.0 ? p->instep : 1.0;
    if (!started) {
      started = true;
      const int r = p->termfn(p, 10);
      if (r == kNlpMoved) continue;
      if (r != 0) return r;
    }
    bool restart = false;
    while (!restart) {
      fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, xold);
      const double r0 = p->radius;
      double rmax = kDblMax;
      int ending = 0;
      Step st;
      double steplen = 0.0;
      if (k == 0) {
        p->iters += 1.0;
        p->iter += 1;
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) break;
        if (r != 0) return r;
        break;
      }
      for (;;) {  // trial steps of the iteration
        if (p->radius < 1.491668147e-154) return kNlpStepFailed;
        st = gqtstp(k, hf.data(), b.data(), p->radius, p->singular, sf.data());
        p->hessmod = st.hpd ? 0 : 1;
        as.expand(sf.data(), p->dir);
        steplen = st.len;
        double cut = 1.0;
        if (cons) {
          int block = -1;
          znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
          cut = p->steplim;
          if (cut <= kDblMin) {
            // The step leaves at once through a bound or constraint the
            // point sits on (one just released, the model's step not being
            // the gradient's): it joins the active set again and the step
            // is computed anew in the smaller subspace.
            p->f = fold;
            std::copy(xold, xold + n, p->x);
            if (as.add() > 0) {
              reduce();
              if (k == 0) break;
              continue;
            }
            if (itsince > 0) {
              restart = true;
              break;
            }
            ending = -5;
            break;
          }
          if (cut < 1.0) {
            for (int i = 0; i < n; ++i) p->dir[i] *= cut;
            for (int i = 0; i < k; ++i) sf[i] *= cut;
            steplen *= cut;
            std::vector<double> w(k);
            znlpsmv(k, hf.data(), sf.data(), w.data());
            st.pred = znlpdot(k, b.data(), sf.data()) - 0.5 * znlpdot(k, sf.data(), w.data());
            st.gstep = -znlpdot(k, sf.data(), b.data());
          }
        }
        p->lambda = st.alpha;
        p->tstate1 = st.hpd ? st.newtdecr : st.pred;
        bool moves = false;
        for (int i = 0; i < n; ++i)
          if (std::fabs((xold[i] + p->dir[i]) - xold[i]) > 1.232595164407832e-32) moves = true;
        if (!moves) {
          // No component of x changes: x-convergence, reported as a stop.
          p->f = fold;
          ending = -5;
          break;
        }
        for (int i = 0; i < n; ++i) p->x[i] = xold[i] + p->dir[i];
        p->evalkind = 1;
        const bool ok = p->objfn(p) == 0 && p->evalfail == 0.0;
        const double decr = ok ? fold - p->f : -kDblMax;
        p->fexpdec = decr;
        double radfactor;
        bool accept = false;
        if (!ok || !(decr > 1e-4 * st.pred)) {
          // No real decrease: a shorter step.
          radfactor = ok && decr < 0.0 && st.gstep + decr < st.gstep
                          ? std::max(0.1, 0.5 * st.gstep / (st.gstep + decr))
                          : (ok ? 0.5 : 0.1);
          if (!ok) radfactor = 0.1;
        } else {
          accept = true;
          if (decr <= 0.1 * st.pred) {
            radfactor = 0.5;
          } else if (decr < -0.75 * st.gstep && st.alpha != 0.0) {
            radfactor = 1.0;
          } else {
            radfactor = 4.0;
            if (decr < (0.5 / radfactor - 1.0) * st.gstep)
              radfactor = std::max(2.0, 0.5 * st.gstep / (st.gstep + decr));
            if (st.alpha == 0.0 && steplen < 0.5 * p->radius) radfactor = std::max(1.0, radfactor * 0.5);
          }
        }
        const double big = p->radius > 1.491668147e-148 ? 1.4916681469999999e-151 : 0.0;
        const double newr = std::min(std::max({radfactor * steplen, 1e-4 * p->radius, big}), rmax);
        if (!accept) {
          p->f = fold;
          std::copy(xold, xold + n, p->x);
          p->radius = std::min(newr, 0.5 * p->radius);
          if (!ok) rmax = p->radius;
          if (p->radius > kEps * r0) continue;
          if (itsince > 0) restart = true;
          else ending = ok ? -5 : -1;
          break;
        }
        p->radius = newr;
        break;
      }
      if (restart) break;
      if (ending == 0) {
        p->nactchg = 0;
        withhess = true;
        p->iters += 1.0;
        p->iter += 1;
        ++itsince;
        double step = 0.0;
        for (int i = 0; i < n; ++i) step = std::max(step, std::fabs(p->x[i] - xold[i]) /
                                                            std::max({std::fabs(p->x[i]), std::fabs(xold[i]), p->xsize, kDblMin}));
        p->prevstep = step;
        if (const int rc = gethes(false); rc < 0 || p->evalfail != 0.0) {
          p->f = fold;
          std::copy(xold, xold + n, p->x);
          if (itsince > 1) break;
          ending = -4;
        }
      }
      if (ending != 0) {
        const int r = finish(ending);
        if (r == -1) break;
        return r;
      }
      p->tstate2 = p->lambda;
      p->tstate3 = p->radius;
      const int r = p->termfn(p, 1);
      if (r == kNlpMoved) break;
      if (r != 0) return r;
    }
  }
}
