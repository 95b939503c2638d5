// The conjugate-gradient technique (CONGRA): no matrix at all, a line
// search along a direction made of the current gradient and the previous
// direction. UPDATE picks the formula: 1 Powell-Beale restarts, 2
// Fletcher-Reeves, 3 Polak-Ribiere, 4 conjugate descent.
//
// Every formula works on the free subspace of the active set (the free
// parameters under bounds, the null space of the active constraints under
// linear constraints), in the reduced coordinates of nlp::ActSet; the
// direction is expanded to n components for the line search.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kTinyDen = 2.2250738585072018e-304;
constexpr double kQ = 0.9999999894632878;  // 1 - 2^-26.5

// The kernels below sum in a fixed order whatever instruction set the
// run-time dispatch picks (AVX2 or the baseline; no multiply is fused with
// an add): over the first 8 floor(m / 8) terms, term i goes to partial sum
// i mod 8; the sums are combined as ((s0 + s4) + (s2 + s6)) + ((s1 + s5) +
// (s3 + s7)) and the remaining terms added in order. Independent sums keep
// the adds from waiting on one another.
// The sums of two vectors' lanes joined as znlpvdot joins them (a macro:
// a function passing a 32-byte vector by value would have another ABI in
// the baseline clone).
#define CG_SUM(a, b)                                     \
  ({                                                     \
    const v4d c_ = (a) + (b);                            \
    (c_[0] + c_[2]) + (c_[1] + c_[3]);                   \
  })
constexpr v4d kZero4 = {0.0, 0.0, 0.0, 0.0};

// The guarded dot products x'y and x'z (z may be null).
__attribute__((target_clones("avx2", "default"))) void gdot2_v(int m, const double* x, const double* y,
                                                              const double* z, double* xy, double* xz) {
  v4d a0 = kZero4, a1 = kZero4, b0 = kZero4, b1 = kZero4;
  int i = 0;
  if (z == nullptr) {
    for (; i + 8 <= m; i += 8) {
      v4d x0, x1, y0, y1;
      LOAD4(x0, x + i), LOAD4(x1, x + i + 4), LOAD4(y0, y + i), LOAD4(y1, y + i + 4);
      a0 += GUARDED_TERM4(x0, y0), a1 += GUARDED_TERM4(x1, y1);
    }
  } else {
    for (; i + 8 <= m; i += 8) {
      v4d x0, x1, y0, y1, z0, z1;
      LOAD4(x0, x + i), LOAD4(x1, x + i + 4), LOAD4(y0, y + i), LOAD4(y1, y + i + 4);
      LOAD4(z0, z + i), LOAD4(z1, z + i + 4);
      a0 += GUARDED_TERM4(x0, y0), a1 += GUARDED_TERM4(x1, y1);
      b0 += GUARDED_TERM4(x0, z0), b1 += GUARDED_TERM4(x1, z1);
    }
  }
  double sa = CG_SUM(a0, a1), sb = CG_SUM(b0, b1);
  for (; i < m; ++i) {
    sa += znlp_guarded_term(x[i], y[i]);
    if (z != nullptr) sb += znlp_guarded_term(x[i], z[i]);
  }
  *xy = sa;
  if (z != nullptr) *xz = sb;
}

// Short vectors in a plain loop (the same sums: below 8 terms the kernel
// adds them in order), without the call through the dispatch.
inline void gdot2(int m, const double* x, const double* y, const double* z, double* xy, double* xz) {
  if (m >= 8) return gdot2_v(m, x, y, z, xy, xz);
  double sa = 0.0, sb = 0.0;
  for (int i = 0; i < m; ++i) {
    sa += znlp_guarded_term(x[i], y[i]);
    if (z != nullptr) sb += znlp_guarded_term(x[i], z[i]);
  }
  *xy = sa;
  if (z != nullptr) *xz = sb;
}

double gdot(int m, const double* x, const double* y) {
  double s = 0.0;
  gdot2(m, x, y, nullptr, &s, nullptr);
  return s;
}

// The new direction d = beta d - g (d = -g with keep false) and its
// guarded slope d'g.
__attribute__((target_clones("avx2", "default"))) double new_dir_v(int m, bool keep, double beta, double* d,
                                                                 const double* g) {
  const v4d b4 = {beta, beta, beta, beta};
  v4d a0 = kZero4, a1 = kZero4;
  int i = 0;
  for (; i + 8 <= m; i += 8) {
    v4d d0, d1, g0, g1;
    LOAD4(d0, d + i), LOAD4(d1, d + i + 4), LOAD4(g0, g + i), LOAD4(g1, g + i + 4);
    d0 = (keep ? b4 * d0 : kZero4) - g0;
    d1 = (keep ? b4 * d1 : kZero4) - g1;
    STORE4(d + i, d0), STORE4(d + i + 4, d1);
    a0 += GUARDED_TERM4(d0, g0), a1 += GUARDED_TERM4(d1, g1);
  }
  double s = CG_SUM(a0, a1);
  for (; i < m; ++i) {
    d[i] = (keep ? beta * d[i] : 0.0) - g[i];
    s += znlp_guarded_term(d[i], g[i]);
  }
  return s;
}

inline double new_dir(int m, bool keep, double beta, double* d, const double* g) {
  if (m >= 8) return new_dir_v(m, keep, beta, d, g);
  double s = 0.0;
  for (int i = 0; i < m; ++i) {
    d[i] = (keep ? beta * d[i] : 0.0) - g[i];
    s += znlp_guarded_term(d[i], g[i]);
  }
  return s;
}

// The sums of squares of x - x0, g - g0, g and g0 (plain products).
__attribute__((target_clones("avx2", "default"))) void four_norms_v(int n, const double* x, const double* x0,
                                                                  const double* g, const double* g0,
                                                                  double* out) {
  v4d u0 = kZero4, u1 = kZero4, v0 = kZero4, v1 = kZero4, s0 = kZero4, s1 = kZero4, t0 = kZero4, t1 = kZero4;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v4d xa, xb, ya, yb, ga, gb, ha, hb;
    LOAD4(xa, x + i), LOAD4(xb, x + i + 4), LOAD4(ya, x0 + i), LOAD4(yb, x0 + i + 4);
    LOAD4(ga, g + i), LOAD4(gb, g + i + 4), LOAD4(ha, g0 + i), LOAD4(hb, g0 + i + 4);
    const v4d dxa = xa - ya, dxb = xb - yb, dga = ga - ha, dgb = gb - hb;
    u0 += dxa * dxa, u1 += dxb * dxb, v0 += dga * dga, v1 += dgb * dgb;
    s0 += ga * ga, s1 += gb * gb, t0 += ha * ha, t1 += hb * hb;
  }
  double su = CG_SUM(u0, u1), sv = CG_SUM(v0, v1), sg = CG_SUM(s0, s1), sgp = CG_SUM(t0, t1);
  for (; i < n; ++i) {
    const double dx = x[i] - x0[i], dg = g[i] - g0[i];
    su += dx * dx, sv += dg * dg, sg += g[i] * g[i], sgp += g0[i] * g0[i];
  }
  out[0] = su, out[1] = sv, out[2] = sg, out[3] = sgp;
}

inline void four_norms(int n, const double* x, const double* x0, const double* g, const double* g0, double* out) {
  if (n >= 8) return four_norms_v(n, x, x0, g, g0, out);
  double su = 0.0, sv = 0.0, sg = 0.0, sgp = 0.0;
  for (int i = 0; i < n; ++i) {
    const double dx = x[i] - x0[i], dg = g[i] - g0[i];
    su += dx * dx, sv += dg * dg, sg += g[i] * g[i], sgp += g0[i] * g0[i];
  }
  out[0] = su, out[1] = sv, out[2] = sg, out[3] = sgp;
}

struct Congra {
  NlpProblem* p;
  int n;
  ActSet as;
  bool cons;
  // Reduced vectors: gradient, previous gradient, direction, and the
  // restart direction and gradient difference of the Powell-Beale method.
  std::vector<double> g, gp, d, dt, yt, xold, gold;
  double dtyt = 1.0;
  int itsince = 0;
  // Work shared within one direction update: the slope d'g of the new
  // direction.
  bool slope_ok = false;
  double slope = 0.0;
  // g'g of the previous update's g: the next update's gp'gp when the
  // reduction is the identity (no bounds or constraints) and no steepest
  // descent step came between.
  bool gprev_ok = false;
  double gg_prev = 0.0;

  // Starts a direction update.
  void begin_update() { slope_ok = false; }

  explicit Congra(NlpProblem* pp)
      : p(pp), n(pp->n), as(pp), cons(pp->bounds != 0 || as.general()), g(pp->n + 1), gp(pp->n + 1),
        d(pp->n + 1), dt(pp->n + 1), yt(pp->n + 1), xold(pp->n), gold(pp->n) {}

  int k() const { return as.free(); }

  // Steepest descent: d = -g over the free subspace; returns the slope.
  double steepest() {
    const int m = k();
    gprev_ok = false;
    as.reduce_vec(p->grad, g.data());
    for (int i = 0; i < m; ++i) d[i] = -g[i];
    as.expand(d.data(), p->dir);
    return gdot(m, d.data(), g.data());
  }

  // The three classic formulas: beta, or a negative value when the
  // denominator is too small.
  int classic(int update) {
    const int m = k();
    ++p->tstate7;
    double beta = 0.0;
    const double gg = gdot(m, g.data(), g.data());
    const double gpgp = gprev_ok ? gg_prev : gdot(m, gp.data(), gp.data());
    gg_prev = gg, gprev_ok = !cons;
    if (update == 2) {
      if (gpgp <= 1.491668147e-150) return -1;
      beta = gg / gpgp;
    } else if (update == 3) {
      if (gpgp <= kTinyDen) return -1;
      beta = (gg - gdot(m, g.data(), gp.data())) / gpgp;
    } else {
      const double gpd = gdot(m, gp.data(), d.data());
      if (std::fabs(gpd) <= 1.491668147e-150) return -1;
      beta = -gg / gpd;
    }
    // With an active bound the direction starts again from the gradient.
    // The slope d'g of the new direction is summed on the way.
    const bool anybound = p->bounds != 0 && p->nactb > 0;
    slope = new_dir(m, !anybound, beta, d.data(), g.data()), slope_ok = true;
    return 0;
  }

  // Powell-Beale restarts (three-term directions between restarts).
  int powrest() {
    const int m = k();
    ++p->tstate7;
    double gg, gpg, gpgp, gpd;
    gdot2(m, g.data(), g.data(), gp.data(), &gg, &gpg);
    gdot2(m, gp.data(), gp.data(), d.data(), &gpgp, &gpd);
    const double gd = gdot(m, g.data(), d.data());
    const double gy = gg - gpg;
    const double dy = gd - gpd;
    bool forced = itsince == 0 || itsince > m || (itsince > 1 && std::fabs(gpg) >= 0.2 * gg);
    auto fallback = [&]() { return gpgp <= kTinyDen * std::fabs(gy) ? 0.0 : gy / gpgp; };
    double beta = 0.0, gamma = 0.0;
    bool restart = true;
    if (std::fabs(dy) <= 1.110223024625157e-16 * std::fabs(gy)) {
      beta = fallback();
    } else {
      beta = gy / dy;
      const bool poor = beta * gd >= kQ * gg;
      if (!forced) {
        if (std::fabs(dtyt) <= kTinyDen) {
          if (poor) beta = fallback();
        } else {
          gamma = znlpvdot(m, yt.data(), g.data()) / dtyt;
          const double t = beta * gd + gamma * gdot(m, dt.data(), g.data());
          if (t >= kQ * gg) {
            if (poor) beta = fallback();
            gamma = 0.0;
          } else {
            const double e = t - gg;
            bool three = false;
            if (e <= -0.1 * gg)
              three = itsince < 2 || (e >= -1.2 * gg && e <= -0.8 * gg) || !poor;
            else
              three = !(e < -0.01 && poor);
            if (three) restart = false;
            else gamma = 0.0;
          }
        }
      }
    }
    if (restart) {
      ++p->nrestart;
      itsince = 0;
      p->iterrst = p->iter;
      dtyt = dy;
      gamma = 0.0;
      if (beta * gd >= kQ * gg || gg - beta * gd <= p->fconv) beta = 0.0;
      for (int i = 0; i < m; ++i) {
        dt[i] = d[i];
        yt[i] = g[i] - gp[i];
      }
    }
    for (int i = 0; i < m; ++i) d[i] = beta * d[i] - g[i] + gamma * dt[i];
    return 0;
  }
};

// Whether the Euclidean norm of a is 0: every square is 0 (the first
// nonzero or NaN square decides).
bool zero_norm(int n, const double* a) {
  for (int i = 0; i < n; ++i)
    if (!(a[i] * a[i] == 0.0)) return false;
  return true;
}

}  // namespace

extern "C" int znlpcog(NlpProblem* p) {
  if (p->nlcon != 0) return kNlpTechFail7;
  const int n = p->n;
  Congra c(p);
  if (p->update == 1) p->restartit = INT_MAX;
  if (p->restartit <= 0.0) p->restartit = n <= 7 ? 10.0 * n : 80.0;
  if (is_missing(p->lsprecision)) p->lsprecision = 0.1;
  p->nrestart = 0;
  p->nlsrch = 0;
  p->nfcall = 0;
  p->ngcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  p->tstate7 = 0.0;  // direction updates
  std::copy(p->x, p->x + n, p->x0);
  bool started = false;

  // The end with code rc: final evaluations, then the report (-1: restart).
  auto finish = [&](int rc) -> int {
    if (p->iters != 0.0) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) rc = -3;
      else if (eval_fgh(p, false, false) != 0) rc = -4;
      else c.as.gmax();
    }
    const int r = p->termfn(p, rc < 0 ? rc : 1);
    return r == kNlpMoved ? -1 : r;
  };
  // The evaluations and active set after a start (mode 1).
  auto startpoint = [&]() -> int {
    if (const int e = eval_fgh(p, true, false); e != 0) return p->evalfail != 0.0 && e == -1 ? 0 : e;
    if (c.cons) c.as.start();
    c.as.gmax();
    c.as.multipliers();
    p->relgrad = kDblMax;
    return 0;
  };

  for (;;) {  // restart
    p->prevstep = p->instep;
    c.itsince = 0;
    p->iterrst = p->iter;
    c.gprev_ok = false;
    if (p->iters != 0.0) ++p->nrestart;
    p->nactchg = 0;
    bool cont = false;
    if (const int rc = startpoint(); rc != 0 || p->evalfail != 0.0) {
      const int r = finish(rc);
      if (r == -1) continue;
      return r;
    }
    if (c.k() > 0) {
      const double s = c.steepest();
      p->tstate1 = -s;
      if (s > kTinyDen) {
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
    bool restart = false;
    while (!restart) {  // iteration
      const double fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, p->x0);
      std::copy(p->grad, p->grad + n, c.gold.begin());
      p->steplim = kDblMax;
      if (c.cons) {
        int block = -1;
        znlpstl(p, 0, 1, 0, p->x0, p->dir, &block, nullptr);
        if (block == -1) p->steplim = kDblMax;
        if (p->steplim <= 2.225073858507202e-306 && cont) break;
      }
      bool gcur = false;
      const int lrc = run_search(p, &gcur);
      p->fexpdec = fold - p->f;
      if (lrc != 0 || p->prevstep <= kDblMin) {
        p->f = fold;
        std::copy(p->x0, p->x0 + n, p->x);
        std::copy(c.gold.begin(), c.gold.end(), p->grad);
        if (cont) break;
        const int r = finish(-5);
        if (r == -1) break;
        return r;
      }
      p->nactchg = 0;
      p->iters += 1.0;
      p->iter += 1;
      ++c.itsince;
      if (!gcur && eval_fgh(p, false, false) != 0) {
        const int r = finish(-4);
        if (r == -1) break;
        return r;
      }
      if (c.cons) {
        c.as.add();
        c.as.release();
      }
      if (c.k() == 0) {
        p->gmax = 0.0;
      } else {
        c.as.gmax();
        // The convergence quantity of the GCONV test.
        // The four norms in one pass (each sum in its own order).
        double sq[4];
        four_norms(n, p->x, p->x0, p->grad, c.gold.data(), sq);
        const double u = std::sqrt(sq[0]), v = std::sqrt(sq[1]), gn = std::sqrt(sq[2]), gpn = std::sqrt(sq[3]);
        const double rr = gn <= gpn ? 1.0 : (gn <= 2.2250738585072018e-307 ? 0.0 : gpn / gn);
        const double a = u * gn * gn, b = v * rr;
        p->relgrad = (b <= 2.2250738585072018e-307 || b <= 2.2250738585072018e-307 * a) ? kDblMax : a / b;
      }
      c.as.multipliers();
      {
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) break;
        if (r != 0) return r;
      }
      // The new direction.
      const int m = c.k();
      double s = 0.0;
      c.begin_update();
      if (p->update != 1 && (c.itsince >= p->restartit || p->nactchg != 0)) {
        c.itsince = 0;
        p->iterrst = p->iter;
        ++p->nrestart;
        s = c.steepest();
      } else {
        // Reduced gradient, previous gradient and direction (components
        // at active bounds drop out).
        c.as.reduce_vec(p->grad, c.g.data());
        c.as.reduce_vec(c.gold.data(), c.gp.data());
        c.as.reduce_vec(p->dir, c.d.data());
        int u = 0;
        switch (p->update) {
          case 1:
            if (p->nactchg != 0 || !cont) c.itsince = 0, p->iterrst = p->iter;
            u = c.powrest();
            break;
          case 2: case 3: case 4: u = c.classic(p->update); break;
          default: break;
        }
        if (u < 0) break;
        c.as.expand(c.d.data(), p->dir);
        s = c.slope_ok ? c.slope : gdot(m, c.d.data(), c.g.data());
      }
      p->tstate1 = -s;
      const double t = p->fexpdec <= 1e-6 * fold ? 1e-4 : 1e-8;
      if (s > -kDblMin || (-s <= t * p->gmax * p->gmax && c.itsince > 20) || zero_norm(n, p->dir)) {
        restart = true;
        break;
      }
      if (p->iters >= 5.0) p->instep = 1.0;
      cont = true;
    }
  }
}
