// Line searches 1 to 9 along dir from x0 and the fallback search `bisect`.
// Every search adds one to nlsrch, leaves an accepted point in x with f, the
// gradient (by method) and prevstep, or restores the start point on failure.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double k50Eps = 1.110223024625157e-14;


// x = x0 + t dir, element by element, four at a time.
__attribute__((target_clones("avx2", "default"))) void place_v(int n, double t, const double* x0,
                                                                     const double* dir, double* x) {
  const v4d t4 = {t, t, t, t};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d a, d;
    std::memcpy(&a, x0 + i, sizeof a);
    std::memcpy(&d, dir + i, sizeof d);
    a += t4 * d;
    std::memcpy(x + i, &a, sizeof a);
  }
  for (; i < n; ++i) x[i] = x0[i] + t * dir[i];
}

// A short vector in a plain loop (the same operations), without the call
// through the dispatch.
void place(NlpProblem* p, double t) {
  const int n = p->n;
  if (n >= 8) return place_v(n, t, p->x0, p->dir, p->x);
  for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + t * p->dir[i];
}

double step_max(const NlpProblem* p) {
  double s = p->steplim;
  if (p->nlsrch <= p->maxstepit && p->maxstep < s) s = p->maxstep;
  return s;
}

// The slope along dir: without an active bound every term counts and the
// sum is taken in eight partial sums (znlpvdot), which do not wait on one
// another.
double slope(NlpProblem* p, const double* g) {
  if (p->nactb <= 0) return znlpvdot(p->n, p->dir, g);
  return znlpgs(p, nullptr, p->dir, g);
}

// Minimiser of the cubic through (a, fa, ga) and (a + h, fb, gb) as a
// fraction of h.
double cubic_ratio(double fa, double ga, double fb, double gb, double h) {
  const double z = ga + gb - 3.0 * (fb - fa) / h;
  const double D = z * z - ga * gb;
  const double w = D > 0.0 ? std::sqrt(D) : 0.0;
  if (ga + z >= 0.0) return (ga + z + w) / (ga + gb + 2.0 * z);
  return ga / (ga + z - w);
}

// Minimiser of the quadratic with value fa and slope ga at a and value fb at
// a + h, as a fraction of h.
double quad_ratio(double fa, double ga, double fb, double h) { return 0.5 / ((fa - fb) / (ga * h) + 1.0); }

double clamp(double r, double mu) {
  if (!(r >= mu)) r = mu;  // a NaN ratio takes the low end
  if (r > 1.0 - mu) r = 1.0 - mu;
  return r;
}

// True when x0 + t dir changes some parameter by a relative 10 eps.
bool changes(const NlpProblem* p, double t, double* largest = nullptr) {
  int count = 0;
  double big = 0.0;
  for (int i = 0; i < p->n; ++i) {
    const double dx = std::fabs(t * p->dir[i]);
    if (dx >= kStepFloor * std::fabs(p->x0[i])) ++count;
    big = std::max(big, dx);
  }
  if (largest != nullptr) *largest = big;
  return count > 0 && big > kTiny;
}

}  // namespace

namespace nlp {

// The fallback search of the bracketing and extrapolating methods: result 0
// when it leaves an acceptable point.
int bisect(NlpProblem* p, double f0, double g0, double gmax0, double L) {
  double t = std::min(L, 1.0);
  for (;;) {
    t /= 10.0;
    place(p, t);
    if (!changes(p, t) || t <= kTiny) return -1;
    bool failed = !eval_obj(p);
    if (!failed) {
      const double f1 = p->f;
      if (f1 == f0) {
        // A flat objective: search on the sign of the slope.
        double s = t, best = gmax0, bstep = 0.0;
        for (;;) {
          if (s <= kTiny) return -2;
          place(p, s);
          if (eval_obj(p) && eval_grad(p)) break;
          s /= 2.0;
        }
        double gm = znlpgmx(p, 1, p->grad), gs = slope(p, p->grad);
        if (gs <= g0) return -2;
        if (gm < best) best = gm, bstep = s;
        if (gm_scaled(p, gm) > p->absgconv && gs >= 0.0) {
          double lo = 0.0, slo = g0, hi = s, shi = gs;
          for (;;) {
            const double mid = (lo + hi) / 2.0;
            if (hi - lo <= mid * kSqrtEps) break;
            place(p, mid);
            if (!eval_obj(p) || p->f > f0) return -2;
            if (!eval_grad(p)) return -2;
            gm = znlpgmx(p, 1, p->grad);
            gs = slope(p, p->grad);
            if (gm < best) best = gm, bstep = mid;
            if (gm_scaled(p, gm) <= p->absgconv || gs < slo || gs > shi) break;
            if (gs >= 0.0)
              hi = mid, shi = gs;
            else
              lo = mid, slo = gs;
          }
        }
        if (best >= gmax0) return -2;
        p->prevstep = bstep;
        place(p, bstep);
        if (!eval_obj(p) || !eval_grad(p)) return -2;
        znlpgmx(p, 1, p->grad);
        return p->f >= f0 ? 1 : 0;
      }
      if (f1 > f0) {
        if (f0 < 0.001 * f1)
          t /= 100.0;
        else if (f0 < 0.01 * f1)
          t /= 10.0;
        continue;
      }
      // f1 < f0: one doubling, then the vertex of the parabola.
      place(p, 2.0 * t);
      if (eval_obj(p)) {
        const double f2 = p->f;
        if (f2 < f1) return -2;
        const double den = 2.0 * (f1 - f0) + (f0 - f2);
        const double tq = std::fabs(den) <= kTiny ? 0.0 : -0.5 * t * (4.0 * (f0 - f1) + (f2 - f0)) / den;
        bool use_t = tq <= kTiny || tq >= 2.0 * t || !changes(p, tq);
        if (!use_t) {
          place(p, tq);
          use_t = !eval_obj(p) || p->f >= f1;
        }
        double used = tq;
        if (use_t) {
          p->f = f1;
          place(p, t);
          if (!eval_obj(p)) return -1;
          used = t;
        }
        if (eval_grad(p)) {
          znlpgmx(p, 1, p->grad);
          p->prevstep = used;
          return 0;
        }
      }
      failed = true;
    }
    if (failed && t <= kStepFloor) return -3;
  }
}

}  // namespace nlp

namespace {

// State and common exits of one search.
struct Search {
  NlpProblem* p;
  double f0, g0 = 0.0, gmax0, stpmax, Lentry;
  double fallback_gmax;  // the fallback runs when gmax0 exceeds it
  int failcode;
  bool grads_used = true;

  Search(NlpProblem* pp, double thr, int code)
      : p(pp), f0(pp->f), gmax0(pp->gmax), stpmax(0.0), Lentry(pp->steplim),
        fallback_gmax(thr), failcode(code) {
    p->nlsrch += 1;
    stpmax = step_max(p);
  }
  int fail() {
    p->f = f0;
    p->prevstep = 0.0;
    if (grads_used) p->gmax = gmax0;
    place(p, 0.0);
    return failcode;
  }
  int fallback(double L) {
    if (gmax0 > fallback_gmax && bisect(p, f0, g0, gmax0, L) == 0) return 0;
    return fail();
  }
  // The final test of the bracketing and extrapolating methods.
  int final_test(double t, double f) {
    if (t > kTiny && f <= f0) {
      if (p->nlsrch == 5) p->instep = 1.0;
      p->prevstep = t;
      p->f = f;
      return 0;
    }
    return fallback(10.0 * t);
  }
  // Moves to the best point seen, with objective and gradient there.
  int best(double tbest) {
    place(p, tbest);
    if (!eval_obj(p) || !eval_grad(p)) return fail();
    znlpgmx(p, 1, p->grad);
    return final_test(tbest, p->f);
  }
};

// The least step that changes some parameter by a relative 50 eps: over
// the i with |dir_i| > max(sfl, 50 eps |x0_i| sfl), the smallest 50 eps
// |x0_i| / |dir_i| (the first i holding it; kDblMax and -1 when none).
// Four lanes each keep their own first least ratio; the lanes are then
// merged by value and index, so the result is the plain loop's.
__attribute__((target_clones("avx2", "default"))) int least_ratio_v(int n, const double* dir, const double* x0,
                                                                   double sfl, double* least) {
  const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  const v4d e4 = {k50Eps, k50Eps, k50Eps, k50Eps}, sfl4 = {sfl, sfl, sfl, sfl};
  const v4d max4 = {kDblMax, kDblMax, kDblMax, kDblMax};
  v4d best = max4;
  v4i bidx = {-1, -1, -1, -1}, idx = {0, 1, 2, 3};
  const v4i four = {4, 4, 4, 4};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d d, x;
    std::memcpy(&d, dir + i, sizeof d);
    std::memcpy(&x, x0 + i, sizeof x);
    const v4d ad = (v4d)((v4i)d & ~sign), ex = e4 * (v4d)((v4i)x & ~sign);
    const v4d t = ex * sfl4;
    const v4d thr = sfl4 < t ? t : sfl4;
    const v4d v = ex / ad;
    const v4i take = (ad > thr) & (v < best);
    best = take ? v : best;
    bidx = take ? idx : bidx;
    idx += four;
  }
  double s = kDblMax;
  int imin = -1;
  for (int k = 0; k < 4; ++k)
    if (bidx[k] >= 0 && (best[k] < s || (best[k] == s && bidx[k] < imin))) s = best[k], imin = static_cast<int>(bidx[k]);
  for (; i < n; ++i) {
    const double ad = std::fabs(dir[i]);
    if (ad > std::max(sfl, k50Eps * std::fabs(x0[i]) * sfl)) {
      const double v = k50Eps * std::fabs(x0[i]) / ad;
      if (v < s) s = v, imin = i;
    }
  }
  *least = s;
  return imin;
}

// Set-up shared by methods 1 to 3: slope tests, stpmin and hmin. Returns
// true when the search goes on; otherwise *rc holds the result.
bool bracket_setup(Search& s, double* stpmin, int* imin, double* hmin, int* rc) {
  NlpProblem* p = s.p;
  s.g0 = slope(p, p->nwork);
  if (s.g0 > kTiny) {
    *rc = s.fail();
    return false;
  }
  if (s.g0 > -kTiny || s.stpmax <= kTiny) {
    *rc = s.final_test(0.0, s.f0);
    return false;
  }
  const double sfl = 1.491668147e-154;
  if (p->n >= 8) {
    *imin = least_ratio_v(p->n, p->dir, p->x0, sfl, stpmin);
  } else {
    *stpmin = kDblMax;
    *imin = -1;
    for (int i = 0; i < p->n; ++i) {
      const double ad = std::fabs(p->dir[i]);
      if (ad > std::max(sfl, k50Eps * std::fabs(p->x0[i]) * sfl)) {
        const double v = k50Eps * std::fabs(p->x0[i]) / ad;
        if (v < *stpmin) *stpmin = v, *imin = i;
      }
    }
  }
  if (*imin < 0) {
    *rc = s.fail();
    return false;
  }
  *hmin = (p->lsprecision >= 0.1 && p->fdcode != 0 && p->fdigits < -std::log10(k50Eps)) ? 1e-6 : 0.0;
  return true;
}

double least_change(const NlpProblem* p, int imin, double t) {
  const double ad = std::fabs(p->dir[imin]);
  return k50Eps * (t * ad + std::fabs(p->x0[imin])) / ad;
}

// Methods 2 (gradient only where the Armijo test holds, quadratic
// interpolation) and 3 (gradient at every point, cubic interpolation).
int bracket23(NlpProblem* p, bool every) {
  Search s(p, every ? 1e-4 : 0.001, every ? 1 : -1);
  double stpmin, hmin;
  int imin, rc;
  if (!bracket_setup(s, &stpmin, &imin, &hmin, &rc)) return rc;
  const double f0 = s.f0, g0 = s.g0;
  const double mu = std::min(0.1, 0.5 * p->lsprecision);
  const double prec = p->lsprecision;
  double t = znlpalf(p, g0);
  double lo = kTiny, flo = f0, glo = g0, hi = 0.0, ghi = 0.0;
  bool fhi_known = false;
  double fhi = 0.0;
  double tbest = 0.0, fbest = f0;
  int c = 0;
  for (;;) {
    double h = (hi > lo ? hi : t) - lo;
    place(p, t);
    const double tol = least_change(p, imin, t);
    bool okf = eval_obj(p);
    bool okg = okf && every ? eval_grad(p) : okf;
    if (!okg) {
      if (tbest > kTiny && fbest < f0) return s.best(tbest);
      if (t <= stpmin) return s.fail();
      if (h <= tol) return s.fallback(s.Lentry);
      fhi_known = okf;  // only the gradient failed: f is known at t
      if (okf) fhi = p->f;
      hi = t;
      h /= 10.0;
      t = lo + h;
      continue;
    }
    const double f = p->f;
    if (f <= fbest) tbest = t, fbest = f;
    if (t <= stpmin || h <= tol || (std::fabs(f - f0) <= kDblMin && c >= 2)) {
      const bool use = every ? fbest < f0 : (tbest > kTiny && fbest <= f0);
      if (use) return s.best(tbest);
      return s.fail();
    }
    double g1 = 0.0;
    if (every) {
      znlpgmx(p, 1, p->grad);
      g1 = slope(p, p->grad);
    }
    if (f - f0 > mu * t * g0) {  // Armijo test fails
      hi = t;
      h = t - lo;
      if (h <= hmin && fbest < f0) return s.best(tbest);
      if (every) {
        t = lo + clamp(cubic_ratio(flo, glo, f, g1, h), mu) * h;
        fhi = f, fhi_known = true, ghi = g1;
      } else {
        ghi = 0.0;
        if (!(std::fabs(glo * h) > k50Eps * p->fconv)) {
          if (tbest > kTiny && fbest < f0) return s.best(tbest);
          return s.fallback(s.Lentry);
        }
        const double r = std::fabs(f - f0) <= k50Eps * std::fabs(f0) ? 0.25 : clamp(quad_ratio(flo, glo, f, h), mu);
        t = lo + r * h;
        fhi = f, fhi_known = true;
      }
      if (std::fabs(f - f0) <= kDblMin && p->gmax > p->gconv) ++c;
      continue;
    }
    c = 0;
    if (!every) {
      if (!eval_grad(p)) {
        if (tbest > kTiny && fbest < f0) return s.best(tbest);
        if (t <= stpmin) return s.fail();
        if (h > tol) {
          fhi = f, fhi_known = true;
          hi = t;
          h /= 10.0;
          t = lo + h;
          continue;
        }
        return s.fallback(s.Lentry);
      }
      znlpgmx(p, 1, p->grad);
      g1 = slope(p, p->grad);
    }
    if (g1 >= prec * g0) {  // curvature holds
      if (prec < 0.1 && g1 > -prec * g0) {
        hi = t, fhi = f, fhi_known = true, ghi = g1;
        h = t - lo;
        if (h < k50Eps * t && fbest < f0) {
          if (tbest != t) return s.best(tbest);
          return s.final_test(t, f);
        }
        t = lo + clamp(cubic_ratio(flo, glo, f, g1, h), mu) * h;
        continue;
      }
      return s.final_test(t, f);
    }
    // Curvature fails: the slope is still steep.
    if (t >= p->infstep) return s.final_test(t, f);
    if (t + kTiny >= s.stpmax) {
      if (tbest > kTiny && fbest < f0) return s.best(tbest);
      return s.fallback(s.Lentry);
    }
    lo = t;
    double inc = 9.0 * t;
    const double q = g0 + 3.0 * g1 - 4.0 * (f - f0) / t;
    if (q > 0.0) inc = std::min(inc, std::max(-g1 / q, 1.0) * t);
    const bool toward = every ? (fhi_known && hi > t) : (fhi_known && ghi > 0.0);
    if (toward) {
      // Cubic toward the high end, which has a value and a slope.
      const double d = hi - t;
      if (d <= hmin && fbest < f0) return s.best(tbest);
      inc = clamp(cubic_ratio(f, g1, fhi, ghi, d), mu) * d;
    } else if (!every && fhi_known && t < hi) {
      const double d = hi - t;
      if (d <= hmin && fbest < f0) return s.best(tbest);
      double r = quad_ratio(f, g1, fhi, d);
      if (r > 0.8)
        r = 0.8;
      else if (d <= kEps)
        r = 0.6;
      else
        r = std::max(r, 0.2);
      inc = r * d;
    }
    t += inc;
    glo = g1, flo = f;
    t = std::min(t, s.stpmax);
  }
}

}  // namespace

extern "C" {

int znlpls2(NlpProblem* p) { return bracket23(p, false); }
int znlpls3(NlpProblem* p) { return bracket23(p, true); }

int znlpls1(NlpProblem* p) {
  Search s(p, 1e-4, 1);
  double stpmin, hmin;
  int imin, rc;
  if (!bracket_setup(s, &stpmin, &imin, &hmin, &rc)) return rc;
  const double f0 = s.f0, g0 = s.g0;
  const double mu = std::min(0.1, 0.5 * p->lsprecision);
  double base = 0.0, fbase = f0, gbase = g0, h = znlpalf(p, g0), e = 0.0;
  double tbest = 0.0, fbest = f0;
  int c = 0;
  for (;;) {
    const double t = base + h;
    place(p, t);
    const double tol = least_change(p, imin, t);
    if (!eval_obj(p) || !eval_grad(p)) {
      if (tbest > kTiny && fbest < f0) return s.best(tbest);
      if (t <= stpmin || h <= tol) return s.fail();
      e = h;
      h /= 10.0;
      continue;
    }
    const double f = p->f;
    if (f < fbest) tbest = t, fbest = f;
    if (t <= stpmin || h <= tol || (std::fabs(f - f0) <= kDblMin && c >= 2)) {
      if (fbest < f0) return s.best(tbest);
      return s.fail();
    }
    znlpgmx(p, 1, p->grad);
    const double g1 = slope(p, p->grad);
    if (f - f0 <= mu * t * g0) {
      c = 0;
      if (g1 >= p->lsprecision * g0 || t >= p->infstep) return s.final_test(t, f);
      if (t + kTiny >= s.stpmax) {
        if (tbest > kTiny && fbest < f0) return s.best(tbest);
        return s.fallback(s.Lentry);
      }
      e -= h;
      base = t, fbase = f, gbase = g1;
      h = e > 0.0 ? e / 2.0 : 9.0 * t;
      const double q = g0 + 3.0 * g1 - 4.0 * (f - f0) / t;
      if (q > 0.0) h = std::min(h, std::max(-g1 / q, 1.0) * t);
      h = std::min(h, s.stpmax - t);
    } else {
      if (h <= hmin && fbest < f0) return s.best(tbest);
      e = h;
      h = clamp(cubic_ratio(fbase, gbase, f, g1, h), mu) * h;
      if (std::fabs(f - f0) <= kDblMin) ++c;
    }
  }
}

}  // extern "C"

namespace {

// Methods 4 and 5: extrapolate while f falls, then interpolate on [0, h].
int extrap45(NlpProblem* p, bool four) {
  Search s(p, 1e-4, 1);
  s.g0 = slope(p, p->nwork);
  const double f0 = s.f0, g0 = s.g0;
  if (g0 > kTiny) return s.fail();
  if (g0 > -kTiny || s.stpmax <= kTiny) return s.final_test(0.0, f0);
  double t = znlpalf(p, g0);
  auto eval_both = [&](double tt) {
    place(p, tt);
    return eval_obj(p) && eval_grad(p);
  };
  bool ok = false;
  for (int tries = 0; tries < 11; ++tries) {
    if (eval_both(t)) {
      ok = true;
      break;
    }
    if (t < k50Eps) return s.fail();
    t /= 10.0;
    if (!(t > 2.2250738585072017e-303)) break;
  }
  if (!ok) return s.fallback(s.Lentry);
  auto on_failure = [&](double tt) { return tt < k50Eps ? s.fail() : s.fallback(s.Lentry); };
  for (;;) {
    znlpgmx(p, 1, p->grad);
    const double g1 = slope(p, p->grad), f = p->f;
    if (g1 >= 0.0 || f > f0) {
      double h = t, fh = f, gh = g1;
      const double fmin = std::min(f, f0);
      for (int k = 1;; ++k) {
        const double tt = clamp(cubic_ratio(f0, g0, fh, gh, h), 0.1) * h;
        if (!eval_both(tt)) return on_failure(tt);
        znlpgmx(p, 1, p->grad);
        const double gs = slope(p, p->grad), ft = p->f;
        if (ft < fmin) return s.final_test(tt, ft);
        if (fh < f0) {
          if (!eval_both(h)) return on_failure(h);
          znlpgmx(p, 1, p->grad);
          return s.final_test(h, p->f);
        }
        if (gs < 0.0 && k >= 11 && h < k50Eps) return s.fallback(s.Lentry);
        // Bound the interpolation: a shrinking interval ends in the fallback.
        if (k > 200) return s.fallback(s.Lentry);
        h = tt, fh = ft, gh = gs;
      }
    }
    if (t + kTiny >= s.stpmax || t >= p->infstep) {
      if (!eval_both(t)) return on_failure(t);
      znlpgmx(p, 1, p->grad);
      return s.final_test(t, p->f);
    }
    double inc;
    if (four) {
      const double z = 3.0 * (f0 - f) / t + g0 + g1, D = z * z - g0 * g1;
      inc = 4.0 * t;
      if (D >= 0.0) inc = std::max(t * cubic_ratio(f0, g0, f, g1, t), 4.0 * t);
    } else {
      inc = 4.0 * t;
      const double q = g0 + 3.0 * g1 - 4.0 * (f - f0) / t;
      if (q > 0.0) inc = std::min(inc, std::max(-g1 / q, 1.0) * t);
    }
    t = std::min(t + inc, s.stpmax);
    if (!eval_both(t)) return on_failure(t);
  }
}

}  // namespace

extern "C" {

int znlpls4(NlpProblem* p) { return extrap45(p, true); }
int znlpls5(NlpProblem* p) { return extrap45(p, false); }

}  // extern "C"

// ---- methods 6 to 9 on function values --------------------------------------

namespace nlp {

double gtcmx(NlpProblem* p) {
  double m = 0.0;
  if (p->lincon != 0 && p->lcrowfn != nullptr) {
    for (int i = 0; i < p->nlc; ++i) {
      p->lcrowfn(p->lswork, i, p->lcrow);
      double r = -p->lcrhs[i];
      for (int j = 0; j < p->n; ++j) r += p->lcrow[j] * p->x[j];
      m = std::max(m, i < p->nlceq ? std::fabs(r) : std::max(0.0, -r));
    }
  }
  if (p->nlcon != 0) {
    if (p->confn != nullptr && p->confn(p) != 0) return kDblMax;
    for (int j = 0; j < p->nnlc; ++j) {
      const double c = p->nlcval[j];
      m = std::max(m, j < p->nnlceq ? std::fabs(c) : std::max(0.0, -c));
    }
  }
  return m;
}

double xqmin(double a, double b, double c, double fa, double fb, double fc) {
  const double fallback = (a + b + c) / 3.0;
  if (!(a < b && b < c)) return fallback;
  const double den = (b - c) * fa + (c - a) * fb + (a - b) * fc;
  const double num = b * b * (fc - fa) + a * a * (fb - fc) + c * c * (fa - fb);
  if (std::fabs(den) <= kDblMin) return fallback;
  const double xq = -0.5 * num / den;
  return (a < xq && xq < c) ? xq : fallback;
}

}  // namespace nlp

namespace {

struct ValueSearch {
  NlpProblem* p;
  double f0, stpmax, gmax0;
  bool usegrad;
  int method;
  double at = -1.0;  // step of the last objective evaluation

  ValueSearch(NlpProblem* pp, int m, bool g)
      : p(pp), f0(pp->f), stpmax(0.0), gmax0(pp->gmax), usegrad(g), method(m) {
    p->nlsrch += 1;
    stpmax = step_max(p);
  }
  bool eval(double t, double* f) {
    place(p, t);
    at = t;
    const bool ok = eval_obj(p);
    *f = p->f;
    return ok;
  }
  int fail() {
    p->f = f0;
    p->prevstep = 0.0;
    place(p, 0.0);
    if (usegrad) p->gmax = gmax0;
    return 1;
  }
  // The search ends where it started, with step 0 (no room to move, or no
  // descent to follow).
  int stay() {
    p->prevstep = 0.0;
    return 0;
  }
  // The slope g'd at the start from the gradient g, keeping the gradient's
  // largest element for a failure: -1 to go on searching, else the search's
  // result (uphill fails, flat stays).
  int start_slope(const double* g, double* g0) {
    znlpgmx(p, 1, p->grad);
    gmax0 = p->gmax;
    *g0 = slope(p, g);
    if (*g0 > kTiny) return fail();
    if (*g0 > -kTiny) return stay();
    return -1;
  }
  int accept(double t, double f) {
    if (f > f0) return fail();
    if (at != t) {
      double ff;
      if (!eval(t, &ff)) return fail();
      f = ff;
    }
    p->f = f;
    p->prevstep = t;
    place(p, t);
    if (usegrad) {
      if (!eval_grad(p)) return fail();
      znlpgmx(p, 1, p->grad);
    }
    if (method == 6 ? p->nlsrch == 5 : p->nlsrch >= 5) p->instep = 1.0;
    return 0;
  }
  // Returns to a previous good step: evaluate there, accept when f <= f0.
  int back_to(double t) {
    double f;
    if (!eval(t, &f) || f > f0) return fail();
    return accept(t, f);
  }
  // The first evaluable point: t divided by 10 on failure.
  bool first(double* t, double* f) {
    while (!eval(*t, f)) {
      *t /= 10.0;
      if (*t < kTiny) return false;
    }
    return true;
  }
};

int ls6(NlpProblem* p) {
  ValueSearch v(p, 6, p->derlev != 0);
  const double f0 = v.f0;
  if (v.stpmax <= kTiny) return v.stay();
  double g0 = 0.0, c = 0.0;
  const double mu = std::min(0.1, 0.5 * p->lsprecision);
  if (v.usegrad) {
    if (const int rc = v.start_slope(p->nwork, &g0); rc >= 0) return rc;
    c = -mu * g0;
  }
  const double t0 = znlpalf(p, g0), tolx = 0.001 * t0;
  double t = t0, f;
  if (!v.first(&t, &f)) return v.fail();
  double lo = 0.0, flo = f0, hi = t;
  int cnt = 0;
  bool golden = f >= f0;
  double fhi = f;
  if (!golden) {
    if (t >= 0.9 * v.stpmax) return v.accept(t, f);
    double incr = t0;
    for (;;) {
      const double fprev = fhi;
      if (hi >= v.stpmax) {
        // At the limit: lo > 0 after a growth step.
        double fl;
        if (v.eval(v.stpmax, &fl) && fl <= f0) return v.accept(v.stpmax, fl);
        return v.back_to(lo);
      }
      lo = hi, flo = fprev;
      t = std::min(hi + incr, v.stpmax);
      if (!v.eval(t, &f)) return v.back_to(hi);
      hi = t, fhi = f;
      incr *= 2.0;
      if (f >= fprev) {
        golden = true;
        break;
      }
      if (++cnt > 8 || t >= p->infstep) return v.accept(t, f);
    }
  }
  // Golden section on [lo, hi].
  const double a = (3.0 - std::sqrt(5.0)) / 2.0, b = (std::sqrt(5.0) - 1.0) / 2.0;
  ++cnt;
  double Lg = hi - lo;
  double x1 = lo + a * Lg, x2 = lo + b * Lg, f1, f2;
  if (!v.eval(x1, &f1) || !v.eval(x2, &f2)) return v.fail();
  for (;;) {
    ++cnt;
    Lg *= b;
    if (f1 < f2 || flo < f1) {
      x2 = x1, f2 = f1;
      x1 = lo + a * Lg;
      if (!v.eval(x1, &f1)) return v.fail();
    } else {
      lo = x1, flo = f1;
      x1 = x2, f1 = f2;
      x2 = std::min(lo + b * Lg, v.stpmax);
      if (!v.eval(x2, &f2)) return v.fail();
      if (x2 >= v.stpmax) return v.accept(x2, f2);
    }
    const double fbest = std::min(f1, f2);
    const double xb = f1 < f2 ? x1 : x2;
    if (fbest <= f0 && (Lg <= tolx || cnt > 8)) return v.accept(xb, fbest);
    const bool sufficient = v.usegrad ? fbest < f0 - xb * c : fbest < f0 - 0.1 * std::fabs(f0);
    if (sufficient) {
      if (fbest < f0 && fbest < f2 && xb < x2) {
        const double xq = xqmin(0.0, xb, x2, f0, fbest, f2);
        if (xq > 0.0 && xq < x2 && xq != xb) {
          double fq;
          if (!v.eval(xq, &fq)) return v.fail();
          if (fq <= fbest) return v.accept(xq, fq);
        }
      }
      return v.accept(xb, fbest);
    }
    if (cnt > 16 || Lg < 1.232595164407832e-32) return v.fail();
  }
}

int ls7(NlpProblem* p) {
  ValueSearch v(p, 7, true);
  const double f0 = v.f0;
  if (v.stpmax <= kTiny) return v.stay();
  double g0;
  if (const int rc = v.start_slope(p->grad, &g0); rc >= 0) return rc;
  const double mu = std::min(0.1, 0.5 * p->lsprecision);
  auto A = [&](double t, double f) { return (f0 - f) + (1.0 - mu) * t * g0; };
  auto B = [&](double t, double f) { return (f0 - f) + mu * t * g0; };
  const double t0 = znlpalf(p, g0), tolx = 0.001 * t0;
  double incr = t0, t = t0, f;
  for (;;) {
    if (!v.eval(t, &f)) return v.fail();
    const double a = A(t, f);
    if (a == 0.0) return v.accept(t, f);
    if (a < 0.0) {
      if (B(t, f) >= 0.0) return v.accept(t, f);
      double lo = t == t0 ? 0.0 : t - incr, hi = t;
      for (int cnt = 1;; ++cnt) {
        t = (lo + hi) / 2.0;
        if (!v.eval(t, &f)) return v.fail();
        const double at = A(t, f), bt = B(t, f);
        if ((bt >= 0.0 && at <= 0.0) || (f <= f0 && (hi - lo <= tolx || cnt > 8))) return v.accept(t, f);
        if (cnt > 60) return v.fail();
        if (at >= 0.0)
          lo = t;
        else
          hi = t;
      }
    }
    if (t >= v.stpmax) return v.accept(t, f);
    incr *= 4.0;
    t = std::min(t + incr, v.stpmax);
  }
}

int ls8(NlpProblem* p) {
  ValueSearch v(p, 8, p->derlev != 0);
  const double f0 = v.f0;
  if (v.stpmax <= kTiny) return v.stay();
  double g0 = 0.0, c = 0.0;
  const double mu = std::min(0.1, 0.5 * p->lsprecision);
  if (v.usegrad) {
    if (const int rc = v.start_slope(p->grad, &g0); rc >= 0) return rc;
    c = mu * g0;
  }
  const double t0 = znlpalf(p, g0), tolx = 1e-8 * t0;
  double incr = t0, t = t0, f;
  int cnt = 0;
  if (!v.first(&t, &f)) return v.fail();
  double lo = 0.0, hi = t, fhi = f;
  bool back = f >= f0;
  if (!back) {
    if (t0 >= 0.9 * v.stpmax) return v.accept(t, f);
    for (;;) {
      if (t >= v.stpmax) {
        double fl;
        if (v.eval(v.stpmax, &fl) && fl <= f0) return v.accept(v.stpmax, fl);
        return v.back_to(lo);
      }
      lo = t;
      const double fprev = f;
      t = std::min(t + incr, v.stpmax);
      if (!v.eval(t, &f)) return v.back_to(lo);
      hi = t, fhi = f;
      incr *= 2.0;
      if (f >= fprev) {
        back = true;
        break;
      }
      if (++cnt > 8 || t >= p->infstep) return v.accept(t, f);
    }
  }
  // Backtracking from t by 0.25.
  cnt = 0;
  for (;;) {
    while (!v.eval(t, &f)) {
      t /= 10.0;
      if (t < kTiny) return v.fail();
    }
    const bool insufficient = v.usegrad ? (f0 - f < -t * c) : (f >= f0 - 0.1 * std::fabs(f0));
    if ((f > f0 || (t > tolx && cnt < 9)) && (f > f0 || insufficient)) {
      ++cnt;
      hi = t, fhi = f;
      t /= 4.0;
      if (t < kTiny) return v.fail();
      continue;
    }
    break;
  }
  if (cnt == 0) return v.accept(t, f);
  if (f < f0 && f < fhi && t < hi) {
    const double xq = xqmin(0.0, t, hi, f0, f, fhi);
    if (xq > 0.0 && xq < hi && xq != t) {
      double fq;
      if (!v.eval(xq, &fq)) return v.fail();
      if (fq <= f) return v.accept(xq, fq);
      if (!v.eval(t, &f)) return v.fail();
    }
  }
  return v.accept(t, f);
}

int ls9(NlpProblem* p) {
  ValueSearch v(p, 9, false);
  const double f0 = v.f0, cmax0 = p->tstate7;
  if (v.stpmax <= kTiny) return v.stay();
  const double t0 = znlpalf(p, 0.0), tolx = 1e-8 * t0, c = (std::sqrt(5.0) - 1.0) / 2.0;
  double t = t0, lo = 0.0, f;
  auto good = [&](double ff) { return ff <= f0 && gtcmx(p) <= cmax0; };
  auto accept = [&](double tt, double ff) {
    const int rc = v.accept(tt, ff);
    if (rc != 0) {
      p->tstate7 = cmax0;
      return rc;
    }
    p->tstate7 = gtcmx(p);
    if (p->tstate7 > cmax0) {
      v.fail();
      p->tstate7 = cmax0;
      return 1;
    }
    return 0;
  };
  auto failed = [&]() {
    v.fail();
    p->tstate7 = cmax0;
    return 1;
  };
  int cnt = 0;
  if (!v.first(&t, &f)) return failed();
  bool shrink = !good(f);
  if (!shrink) {
    if (t >= 0.9 * v.stpmax) return accept(t, f);
    double incr = t0;
    for (;;) {
      if (t >= v.stpmax) {
        double fl;
        if (v.eval(t, &fl) && good(fl)) return accept(t, fl);
        double fb;
        if (v.eval(lo, &fb) && good(fb)) return accept(lo, fb);
        return failed();
      }
      const double tnew = std::min(t + incr, v.stpmax);
      const double ft = f;
      double fn;
      if (!v.eval(tnew, &fn)) {
        if (v.eval(t, &f) && good(f)) return accept(t, f);
        return failed();
      }
      if (fn >= ft || gtcmx(p) > cmax0) {
        t = t + c * (tnew - t);
        shrink = true;
        break;
      }
      if (cnt > 10 || tnew >= p->infstep) return accept(tnew, fn);
      incr *= 4.0;
      lo = t;
      ++cnt;
      t = tnew;
      f = fn;
    }
  }
  for (;;) {
    while (!v.eval(t, &f)) {
      t /= 10.0;
      if (t < kTiny) return failed();
    }
    if (good(f)) return accept(t, f);
    if (t <= tolx || cnt > 10) return failed();
    t *= c;
    ++cnt;
  }
}

}  // namespace

extern "C" {

int znlpls6(NlpProblem* p) { return ls6(p); }
int znlpls7(NlpProblem* p) { return ls7(p); }
int znlpls8(NlpProblem* p) { return ls8(p); }
int znlpls9(NlpProblem* p) { return ls9(p); }

NlpFn znlplsel(int lis) {
  switch (lis) {
    case 1: return &znlpls1;
    case 3: return &znlpls3;
    case 4: return &znlpls4;
    case 5: return &znlpls5;
    case 6: return &znlpls6;
    case 7: return &znlpls7;
    case 8: return &znlpls8;
    default: return &znlpls2;
  }
}

}  // extern "C"

// ---- least-squares searches of GAUNEW and HYQUAN ----------------------------

namespace {

double norm2(const double* v, int m) {
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Dot product from the vectors scaled to unit length, multiplied back.
double sdot(const double* a, double la, const double* b, double lb, int m) {
  if (la == 0.0 || lb == 0.0) return 0.0;
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += (a[i] / la) * (b[i] / lb);
  return s * la * lb;
}

// The terms of the quartic model that depend on r0 and y1 only: one line
// search refits y2 at each trial step but keeps r0 and y1, so their norms,
// their product and the two vectors scaled to unit length are formed once
// per search (at its first model).
struct LineTerms {
  bool set = false;
  double L0 = 0.0, L1 = 0.0, b1 = 0.0;
  std::vector<double> u0, u1;  // r0 / L0 and y1 / L1
  double L2 = 0.0;             // the norm of the last y2 (fit_y2)
};

// The quartic model of f along the line from r0, y1 = J dir and y2. The
// products are taken between the vectors scaled to unit length and
// multiplied back (as sdot), which keeps them from overflowing.
struct Quartic {
  const double *r0, *y1, *y2;
  int m;
  double L1, L2, b1, b2, b3;
  Quartic(const double* r, const double* a, const double* b, int mm, LineTerms& lt) : r0(r), y1(a), y2(b), m(mm) {
    if (!lt.set) {
      lt.L0 = norm2(r0, m), lt.L1 = norm2(y1, m);
      lt.b1 = sdot(r0, lt.L0, y1, lt.L1, m);
      lt.u0.resize(static_cast<size_t>(m)), lt.u1.resize(static_cast<size_t>(m));
      for (int i = 0; i < m; ++i) {
        lt.u0[static_cast<size_t>(i)] = lt.L0 != 0.0 ? r0[i] / lt.L0 : 0.0;
        lt.u1[static_cast<size_t>(i)] = lt.L1 != 0.0 ? y1[i] / lt.L1 : 0.0;
      }
      lt.set = true;
    }
    L1 = lt.L1, L2 = lt.L2, b1 = lt.b1;
    b2 = 0.0, b3 = 0.0;
    if (L2 != 0.0) {
      double s2, s3;
      znlpvproj2(m, y2, L2, lt.u0.data(), lt.u1.data(), &s2, &s3);
      if (lt.L0 != 0.0) b2 = s2 * lt.L0 * L2;
      if (L1 != 0.0) b3 = s3 * L1 * L2;
    }
  }
  double d1(double t) const { return b1 + 2 * b2 * t + 3 * b3 * t * t + L1 * L1 * t + 2 * L2 * L2 * t * t * t; }
  double d2(double t) const { return L1 * L1 + 2 * b2 + 6 * b3 * t + 6 * L2 * L2 * t * t; }
  double value(double t) const {
    double s = 0.0;
    for (int i = 0; i < m; ++i) {
      const double r = r0[i] + t * y1[i] + t * t * y2[i];
      s += r * r;
    }
    return 0.5 * s;
  }
  // The values at a and b in one pass (each sum in the order of value's).
  void values(double a, double b, double* va, double* vb) const {
    double sa, sb;
    znlpvquad2(m, a, b, r0, y1, y2, &sa, &sb);
    *va = 0.5 * sa, *vb = 0.5 * sb;
  }
  // Whether values(a, b) would give *vb < *va: mostly settled without
  // forming the sums in order (znlpvquad2lt), else by values.
  bool lower_at(double a, double b) const {
    const int r = znlpvquad2lt(m, a, b, r0, y1, y2);
    if (r >= 0) return r == 1;
    double va, vb;
    values(a, b, &va, &vb);
    return vb < va;
  }
};

// y2 from the residuals at t (fvec), and its norm into lt.
void fit_y2(NlpProblem* p, LineTerms& lt, double t) {
  const int m = p->nfun;
  double *r0 = p->lsqwork, *y1 = r0 + m, *y2 = r0 + 2 * m;
  // The divisions four at a time, the squares summed in order as they come.
  lt.L2 = std::sqrt(znlpvcurv(m, t, p->fvec, r0, y1, y2));
}

// Minimisers u and v of the quartic model near t0, clamped to [tmin, tmax],
// with the model's values pu and pv there; with want_pu false, for a caller
// that only compares pv with pu, a single minimiser (v = u) comes without
// its value (pu = pv = 0) and two come with pu and pv standing for their
// values' order only (pv = 0 and pu = 1 where the value at v is the lower,
// pu = pv = 0 where it is not).
void minrm(NlpProblem* p, LineTerms& lt, double tmin, double tmax, double t0, double* u, double* pu, double* v,
           double* pv, bool want_pu = true) {
  const int m = p->nfun;
  const Quartic q(p->lsqwork, p->lsqwork + m, p->lsqwork + 2 * m, m, lt);
  double d1 = q.d1(t0), d2 = q.d2(t0);
  const double s = d2 != 0.0 ? std::fabs(d1 / d2) : kDblMax;
  const double L22 = q.L2 * q.L2;
  const double C = 24 * L22 * s + std::fabs(12 * L22 * t0 + 6 * q.b3);
  bool single = true;
  double uu, vv = 0.0, phiv = 0.0;
  if (d2 > 20 * std::max(s, 1.0) * C) {
    double t = t0;
    for (int k = 0; k < 6; ++k) {
      t -= d1 / d2;
      d1 = q.d1(t), d2 = q.d2(t);
      if (!(d2 != 0.0) || 2 * C * (d1 / d2) * (d1 / d2) / std::fabs(d2) <= 1e-4) break;
    }
    uu = t;
  } else if (L22 == 0.0) {
    uu = q.d1(t0) < 0.0 ? tmax : tmin;  // no curvature to model: the end downhill
  } else {
    const double A = 1.5 * q.b3 / L22, B = 0.5 * (2 * q.b2 / L22 + (q.L1 / q.L2) * (q.L1 / q.L2));
    const double C0 = 0.5 * q.b1 / L22;
    const double pp = B - A * A / 3, qq = 2 * A * A * A / 27 + C0 - A * B / 3;
    const double D = (pp / 3) * (pp / 3) * (pp / 3) + (qq / 2) * (qq / 2);
    const double pi = 3.14159265358979323846;
    if (D < 0.0) {
      const double rho = std::sqrt(-D);
      const double theta = std::fabs(qq) <= 2e-8 * rho ? pi / 2 : std::atan(std::fabs(2 * rho / qq));
      double k = 2 * std::sqrt(-pp / 3);
      if (qq > 0) k = -k;
      double r[3] = {k * std::cos(theta / 3) - A / 3, k * std::cos((2 * pi + theta) / 3) - A / 3,
                     k * std::cos((4 * pi + theta) / 3) - A / 3};
      std::sort(r, r + 3);
      if (r[0] >= 0.0) {
        single = false;
        uu = t0 <= r[1] ? r[0] : r[2];
        vv = t0 <= r[1] ? r[2] : r[0];
      } else {
        uu = r[2];
      }
    } else {
      const double sd = std::sqrt(D);
      uu = std::cbrt(-qq / 2 + sd) + std::cbrt(-qq / 2 - sd) - A / 3;
    }
  }
  if (!(uu >= tmin)) uu = tmin;
  if (uu > tmax) uu = tmax;
  *u = uu;
  // With two minimisers, the model at u (clamped) and at v (before its
  // clamp), in one pass.
  if (!single && want_pu) q.values(uu, vv, pu, &phiv);
  else if (!single) *pu = q.lower_at(uu, vv) ? 1.0 : 0.0, phiv = 0.0;
  else *pu = want_pu ? q.value(uu) : 0.0;
  if (single) {
    *v = uu, *pv = *pu;
  } else {
    vv = std::min(std::max(vv, tmin), tmax);
    *v = vv, *pv = phiv;
  }
}

// Vertex of the parabola through (t, ft), (a, fa), (b, fb) in [tmin, tmax].
void minrn(double dnorm, double tmin, double tmax, double t, double ft, double a, double fa, double b,
           double fb, double* u, double* phi) {
  *u = t, *phi = ft;
  const double close = kSqrtEps / dnorm;
  if (std::fabs(t - a) < close && std::fabs(t - b) < close && std::fabs(a - b) < close) return;
  const double den = 2 * ((a - t) * (fb - ft) - (b - t) * (fa - ft));
  if (den == 0.0) return;
  double x = t - ((a - t) * (a - t) * (fb - ft) - (b - t) * (b - t) * (fa - ft)) / den;
  x = std::min(std::max(x, tmin), tmax);
  *u = x;
  auto L = [](double x0, double x1, double x2, double at) { return (at - x1) * (at - x2) / ((x0 - x1) * (x0 - x2)); };
  *phi = ft * L(t, a, b, x) + fa * L(a, t, b, x) + fb * L(b, t, a, x);
}

}  // namespace

namespace nlp {

double reldx(int n, const double* x, const double* y) {
  double r = 0.0;
  for (int i = 0; i < n; ++i)
    r = std::max(r, std::fabs(x[i] - y[i]) / std::max({std::fabs(x[i]), std::fabs(y[i]), 1.0}));
  return r;
}

}  // namespace nlp

extern "C" int znlpl11(NlpProblem* p) {
  p->nlsrch += 1;
  const int m = p->nfun, n = p->n;
  const double f0 = p->fdrv;
  double* r0 = p->lsqwork;
  double* saved = p->fwork;  // residuals of the step to be accepted
  std::copy(p->fvec, p->fvec + m, r0);
  const double stpmax = p->steplim;
  const double tmin = std::min(kEps, kEps * stpmax);
  const double dnorm = norm2(p->dir, n);
  const double g0 = slope(p, p->nwork);
  LineTerms lt;
  auto fail = [&](int rc) {
    p->prevstep = 0.0;
    place(p, 0.0);
    return rc;
  };
  auto accept = [&](double t, double f) {
    p->prevstep = t;
    p->f = f;
    place(p, t);
    std::copy(saved, saved + m, p->fvec);
    if (p->nlsrch == 5) p->instep = 1.0;
    return 0;
  };
  auto eval_at = [&](double t) {
    place(p, t);
    return p->objfn(p) == 0 && p->evalfail == 0.0;
  };
  auto enough = [&](double t, double f) { return f - f0 <= 0.25 * g0 * t || f < 0.4 * f0; };
  if (g0 > kTiny) return fail(-1);
  if (g0 > -kTiny || stpmax <= kTiny) {
    place(p, 0.0);
    p->f = f0;
    std::copy(r0, r0 + m, p->fvec);
    p->prevstep = 0.0;
    return 0;
  }
  double t = std::max(std::min(znlpalf(p, g0), stpmax), tmin);
  for (int fails = 0; !eval_at(t);) {
    if (++fails >= 11) return fail(-3);
    t /= 4.0;
    if (t < kTiny) return fail(-2);
  }
  const double f1 = p->f;
  std::copy(p->fvec, p->fvec + m, saved);
  fit_y2(p, lt, t);
  double u, pu, v, pv;
  minrm(p, lt, tmin, stpmax, f1 > f0 ? 0.0 : t, &u, &pu, &v, &pv);
  if (u != v && pv < pu && v <= t) u = v, pu = pv;
  double pp = 0.0, fpp = f0, prev = t, fprev = f1, flast = f1;
  if (!enough(t, f1)) {
    if (!eval_at(u)) return fail(-1);
    const double f2 = p->f;
    flast = f2;
    if (enough(u, f2)) {
      std::copy(p->fvec, p->fvec + m, saved);
      if (f0 > f1) {
        double un, phin;
        minrn(dnorm, tmin, stpmax, u, f2, t, f1, 0.0, f0, &un, &phin);
        pp = t, fpp = f1;
        prev = u, fprev = f2;
        u = un, pu = phin;
      } else {
        fit_y2(p, lt, u);
        const double uold = u;
        minrm(p, lt, tmin, stpmax, uold, &u, &pu, &v, &pv);
        if (u != v && pv < pu && v <= uold) u = v, pu = pv;
        pp = 0.0, fpp = f0;
        prev = uold, fprev = f2;
      }
    } else {
      // Backtracking by quarters from u.
      double tt = u;
      for (;;) {
        if (dnorm * tt < kSqrtEps || tt <= tmin) return fail(-2);
        tt /= 4.0;
        place(p, tt);
        int k = 0;
        for (int i = 1; i < n; ++i)
          if (std::fabs(tt * p->dir[i]) > std::fabs(tt * p->dir[k])) k = i;
        if (std::fabs(tt * p->dir[k]) <= k50Eps * std::min(std::fabs(p->x0[k]), 1.0)) return fail(-1);
        if (!eval_at(tt)) return fail(-1);
        if (p->f < f0) {
          std::copy(p->fvec, p->fvec + m, saved);
          return accept(tt, p->f);
        }
      }
    }
  }
  // Reduction loop (bounded: a loop that keeps proposing ends with prev).
  for (int round = 0; round < 100; ++round) {
    const double dred = f0 - flast;
    if (fprev - pu <= 0.3 * dred && pu + kSqrtEps * m >= 0.2 * fprev) return accept(prev, fprev);
    if (!eval_at(u)) return fail(-11);
    const double fu = p->f;
    flast = fu;
    if (fprev - fu > 0.3 * dred || fu < 0.2 * fprev) {
      double un, phin;
      minrn(dnorm, tmin, stpmax, u, fu, prev, fprev, pp, fpp, &un, &phin);
      pp = prev, fpp = fprev;
      prev = u, fprev = fu;
      std::copy(p->fvec, p->fvec + m, saved);
      u = un, pu = phin;
      continue;
    }
    if (fprev <= fu) return accept(prev, fprev);
    std::copy(p->fvec, p->fvec + m, saved);
    return accept(u, fu);
  }
  return accept(prev, fprev);
}

extern "C" int znlpl12(NlpProblem* p) {
  p->nlsrch += 1;
  const int m = p->nfun, n = p->n;
  const double f0 = p->fdrv;
  double* r0 = p->lsqwork;
  std::copy(p->fvec, p->fvec + m, r0);
  const double stpmax = p->steplim, gmax0 = p->gmax;
  auto restore = [&](int rc) {
    p->prevstep = 0.0;
    p->f = p->fdrv;
    p->gmax = gmax0;
    place(p, 0.0);
    std::copy(p->nwork, p->nwork + n, p->grad);
    std::copy(r0, r0 + m, p->fvec);
    return rc;
  };
  if (stpmax <= kTiny || gm_scaled(p, gmax0) <= p->absgconv) return restore(0);
  const double g0 = slope(p, p->nwork);
  if (g0 > kTiny) return restore(-1);
  if (g0 > -kTiny) return restore(0);
  const double mu = std::min(0.1, 0.5 * p->lsprecision), prec = p->lsprecision;
  LineTerms lt;
  double lo = 0.0, flo = f0, glo = g0, hi = stpmax, fhi = kDblMax, ghi = 0.0;
  double tbest = 0.0, fbest = f0;
  double t = znlpalf(p, g0);
  int k = 0;
  auto final_step = [&](double tt, double f) {
    if (tt > kTiny && f <= f0) {
      if (p->nlsrch == 5) p->instep = 1.0;
      p->prevstep = tt;
      return 0;
    }
    if (tt > kTiny) return restore(-5);
    return restore(0);
  };
  auto best = [&]() {
    if (tbest > kTiny && fbest <= f0) {
      place(p, tbest);
      if (!eval_obj(p) || !eval_grad(p)) return restore(-1);
      znlpgmx(p, 1, p->grad);
      return final_step(tbest, p->f);
    }
    return restore(-3);
  };
  for (int round = 0; round < 1000; ++round) {
    const double h = t - lo;
    const double tolh = 100 * kEps * std::max(1.0, t);
    place(p, t);
    const double rd = reldx(n, p->x0, p->x);
    if (!eval_obj(p)) {
      if (h <= tolh) return best();
      hi = t;
      t = lo + h / 2;
      continue;
    }
    const double f = p->f;
    if (f <= fbest) tbest = t, fbest = f;
    if (rd <= kEps || h <= tolh || (std::fabs(f - f0) <= kDblMin && k >= 2)) {
      if (tbest > kTiny && fbest <= f0) return best();
      return restore(-5);
    }
    if (f - f0 <= mu * t * g0) {
      k = 0;
      if (!eval_grad(p)) {
        if (h <= tolh) return best();
        hi = t;
        t = lo + h / 2;
        continue;
      }
      znlpgmx(p, 1, p->grad);
      const double g1 = slope(p, p->grad);
      if (g1 >= prec * g0) {
        if (prec < 0.1 && g1 > -prec * g0) {
          const double r = clamp(cubic_ratio(flo, glo, f, g1, h), mu);
          fhi = f, ghi = g1, hi = t;
          t = lo + r * h;
          continue;
        }
        return final_step(t, f);
      }
      if (t + kTiny >= hi) {
        if (tbest > kTiny && fbest <= f0) return best();
        return restore(0);
      }
      const double d = hi - t;
      double inc;
      if (ghi <= 0.0 && fhi != kDblMax) {
        double r = quad_ratio(f, g1, fhi, d);
        if (r > 0.8)
          r = 0.8;
        else if (d <= kSqrtEps)
          r = 0.6;
        else
          r = std::max(r, 0.2);
        inc = r * d;
      } else if (ghi <= 0.0) {
        inc = 9.0 * t;
        const double q = g0 + 3.0 * g1 - 4.0 * (f - f0) / t;
        if (q > 0.0) inc = std::min(inc, std::max(-g1 / q, 1.0) * t);
      } else {
        inc = clamp(cubic_ratio(f, g1, fhi, ghi, d), mu) * d;
      }
      lo = t, glo = g1, flo = f;
      t = std::min(t + inc, hi - mu * (hi - t));
      continue;
    }
    // Armijo fails: the quartic model proposes the next step inside.
    hi = t, ghi = 0.0;
    const double margin = mu * (t - lo);
    fit_y2(p, lt, t);
    double u, pu, v, pv;
    minrm(p, lt, lo, t, flo < f ? lo : t, &u, &pu, &v, &pv, false);
    if (u != v && pv < pu) u = v, pu = pv;
    double next;
    if (lo < u && u < t)
      next = u;
    else if (lo < v && v < t)
      next = v;
    else
      next = (lo + t) / 2;
    next = std::min(std::max(next, lo + margin), t - margin);
    fhi = f;
    if (std::fabs(f - f0) <= kDblMin) ++k;
    t = next;
  }
  return best();
}
