// The ridge-stabilised Newton solver: projection of the Hessian onto the
// free subspace (Householder reflections of the active rows, or selection of
// the free variables), the ridge loop, the projected direction, the step
// limits, the line search and the active-set updates.
#include "numeric/znewrap.h"

#include <cmath>
#include <cstring>

#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zqrdec.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kBig = 1.7976931348623157e308;
constexpr double kSmallStep = 1.110223024625157e-13;

inline long packed_size(long n) { return n * (n + 1) / 2; }

// Copies n doubles; nothing for n = 0, whose arrays may be null (a problem
// without free parameters).
inline void copy_doubles(double* to, const double* from, long n) {
  if (n > 0) std::memcpy(to, from, sizeof(double) * static_cast<size_t>(n));
}

struct Solver {
  void* data;
  NewtonWork* w;
  NewtonControl* c;
  double* lambda;
  double (*f)(void*);
  int (*deriv)(void*);
  double* direction = nullptr;
  double* vec = nullptr;  // work vector (bounds mode)
  double thr = 0.0;
  int m = 0;  // number of linear constraints
  bool rounding_step = false;  // the last step's decrease was below rounding

  int n() const { return c->n; }
  bool bounds() const { return c->bounds != 0; }
  double* row(int k) const { return w->a + static_cast<long>(k) * n(); }

  void colswap(int i, int j) {
    if (i == j) return;
    double* ri = row(i);
    double* rj = row(j);
    for (int t = 0; t < n(); ++t) std::swap(ri[t], rj[t]);
    std::swap(w->b[i], w->b[j]);
    std::swap(w->active[i], w->active[j]);
  }

  // Reflection of position k from its row, transformed by those before it.
  void build_reflection(int k) {
    double* v = w->aux;
    copy_doubles(v, row(k), n());
    for (int j = 0; j < k; ++j) zhh2(v, w->u, j, w->h[j], 1, n());
    zhh1(v, w->u, w->h, k, 1, n());
  }

  void add_constraint(int i) {
    if (bounds()) {
      w->aux[i] = 0.0;
      w->active[c->nact] = i;
    } else {
      colswap(i, c->nact);
      build_reflection(c->nact);
    }
    ++c->nact;
    *lambda = 0.0;
  }

  void drop_constraint(int k) {
    if (bounds()) {
      int pos = -1;
      for (int j = 0; j < c->nact; ++j)
        if (w->active[j] == k) pos = j;
      if (pos < 0) return;
      for (int j = pos; j < c->nact - 1; ++j) w->active[j] = w->active[j + 1];
      w->active[c->nact - 1] = -1;
      w->aux[k] = 1.0;
      --c->nact;
    } else {
      if (k < 0 || k >= c->nact || k < c->meq) return;
      --c->nact;
      colswap(k, c->nact);
      for (int j = k; j < c->nact; ++j) build_reflection(j);
    }
    *lambda = 0.0;
  }

  // proj = Z' H Z, packed, of order n - nact.
  void project() {
    const int nn = n(), nact = c->nact;
    if (nact == 0) {
      copy_doubles(w->proj, w->hess, packed_size(nn));
      return;
    }
    if (bounds()) {
      long out = 0;
      for (int i = 0; i < nn; ++i) {
        if (w->aux[i] != 1.0) continue;
        const double* hi = w->hess + packed_size(i);
        for (int j = 0; j <= i; ++j)
          if (w->aux[j] == 1.0) w->proj[out++] = hi[j];
      }
      return;
    }
    double* full = w->proj;
    zmmovsr(w->hess, full, nn);
    for (int k = 0; k < nact; ++k)
      for (int col = 0; col < nn; ++col) zhh2(full + col, w->u, k, w->h[k], nn, nn);
    for (int r = nact; r < nn; ++r)
      for (int k = 0; k < nact; ++k) zhh2(full + static_cast<long>(r) * nn, w->u, k, w->h[k], 1, nn);
    zmmovrs(full, w->proj, nact + 1, nn, nn);
  }

  // Adds the ridge and factors; true when every pivot passes.
  bool ridge_and_factor() {
    const int nf = n() - c->nact;
    const long msize = packed_size(nf);
    double r = 0.0;
    if (*lambda != 0.0 && msize > 0) {
      r = *lambda * std::sqrt(zinner(w->proj, w->proj, static_cast<int>(msize))) / static_cast<double>(msize);
      if (*lambda > 0.0 && r < c->tol) r = 1.0;
    }
    double largest = 0.0;
    for (int i = 0; i < nf; ++i) {
      double& dii = w->proj[packed_size(i) + i];
      dii += r;
      largest = std::fmax(largest, dii);
    }
    thr = std::fmax(0.0, c->tol * largest);
    for (int i = 0; i < nf; ++i)
      if (!(zchol(i, w->proj, thr) > thr)) return false;
    return true;
  }

  void compute_direction() {
    const int nn = n(), nact = c->nact, nf = nn - nact;
    double* d = direction;
    if (bounds()) {
      int k = 0;
      for (int i = 0; i < nn; ++i)
        if (w->aux[i] == 1.0) w->reduced[k++] = w->grad[i];
      copy_doubles(vec, w->reduced, nf);
      zchol2(nf, w->proj, vec);
      zbaksub(nf, w->proj, vec);
      k = 0;
      for (int i = 0; i < nn; ++i) d[i] = w->aux[i] == 1.0 ? -vec[k++] : 0.0;
      return;
    }
    double* v = w->aux;
    copy_doubles(v, w->grad, nn);
    for (int k = 0; k < nact; ++k) zhh2(v, w->u, k, w->h[k], 1, nn);
    for (int k = 0; k < nact; ++k) v[k] = 0.0;
    zchol2(nf, w->proj, v + nact);
    zbaksub(nf, w->proj, v + nact);
    copy_doubles(w->reduced, v + nact, nf);
    for (int k = nact - 1; k >= 0; --k) zhh2(v, w->u, k, w->h[k], 1, nn);
    for (int i = 0; i < nn; ++i) d[i] = -v[i];
  }

  // base + a d, inside the bounds: a direction too small to limit the step
  // (or base + a d rounding to the wrong side of a bound) leaves a point a
  // rounding outside, which is on no bound for the callers.
  void point_at(double a) {
    zvz111(w->x, w->base, direction, n(), a);
    if (bounds())
      for (int i = 0; i < n(); ++i) w->x[i] = std::fmin(std::fmax(w->x[i], w->lower[i]), w->upper[i]);
  }
  // The point where the step meets the constraint block: on its bound.
  void point_at_block(double a, int block) {
    point_at(a);
    if (bounds() && block >= 0) w->x[block] = direction[block] > 0.0 ? w->upper[block] : w->lower[block];
  }

  // Step limits and line search; returns the step length and sets *added
  // when a constraint became active.
  double step(bool* added) {
    *added = false;
    const int nn = n();
    const double* d = direction;
    const double* x0 = w->base;
    if (zvenorm(nn, 1, d) <= kSmallStep * zvenorm(nn, 1, w->x)) {
      w->fprev = w->f;
      return 0.0;
    }
    double alpha_max = 10.0;
    int block = -1;
    if (!bounds()) {
      for (int k = c->nact; k < m; ++k) {
        const double ad = zinner(row(k), d, nn);
        if (ad < 0.0) {
          const double t = (zinner(row(k), x0, nn) - w->b[k]) / (-ad);
          if (t <= alpha_max) {
            alpha_max = t;
            block = k;
          }
        }
      }
    } else {
      for (int i = 0; i < nn; ++i) {
        // A component that cannot move x0[i] (below its rounding) meets
        // no bound.
        if (w->aux[i] != 1.0 || znegligible(d[i], x0[i], 1.110223024625157e-16)) continue;
        double dist;
        if (d[i] > 0.0 && w->upper[i] < kBig)
          dist = w->upper[i] - x0[i];
        else if (d[i] < 0.0 && w->lower[i] > -kBig)
          dist = x0[i] - w->lower[i];
        else
          continue;
        const double t = dist / std::fabs(d[i]);
        if (t <= alpha_max) {
          alpha_max = std::fmax(t, 0.0);
          block = i;
        }
      }
    }
    const double alpha_min = std::fmin(kSmallStep, alpha_max);

    const double f0 = w->f;
    const double alpha = std::fmin(alpha_max, 2.0);
    // A decrease below the rounding of the objective's size (its distance
    // from the origin of its units) is no step; from an infinite objective
    // there is none either.
    const double slope = 0.05 * -zinner(w->grad, d, nn);
    if (std::isinf(f0)) return 0.0;
    if (slope < zreltol(kSmallStep, f0 - c->forigin)) {
      // A decrease below the objective's rounding cannot be judged by it,
      // but the caller's test of the derivatives may still ask for the step
      // (an absolute criterion on the gradient, which the step shrinks by
      // orders of magnitude): when the caller asks for such steps, the whole
      // Newton step is taken if it stays inside the bounds and the objective
      // does not rise beyond its rounding. Such steps count as steps that
      // made no progress, so that a criterion no step can meet still ends
      // the run.
      if (c->roundingSteps == 0 || !(slope > 0.0) || alpha_max < 1.0 || *lambda != 0.0) return 0.0;
      point_at(1.0);
      const double f1 = f(data);
      if (!(f1 <= f0 + zreltol(kSmallStep, f0 - c->forigin))) {
        copy_doubles(w->x, x0, nn);
        return 0.0;
      }
      w->fprev = f0;
      w->f = f1;
      rounding_step = true;
      return 1.0;
    }
    double a = alpha, fbest = f0;
    bool accepted = false;
    if (block >= 0) {
      point_at_block(alpha_max, block);
      if (alpha_max <= 1e-5) {
        add_constraint(block);
        *added = true;
        return 0.0;
      }
      const double f1 = f(data);
      a = alpha / 2.0;
      point_at(a);
      const double f2 = f(data);
      if (f1 < f2) a = alpha_max;
      fbest = f1 <= f2 ? f1 : f2;
      if (f0 - fbest > a * slope) {
        if (a == alpha_max) {
          point_at_block(alpha_max, block);
          fbest = f(data);
          add_constraint(block);
          *added = true;
        }
        accepted = true;
      } else {
        a = alpha;
      }
    }
    if (!accepted) {
      for (;;) {
        a /= 2.0;
        if (a <= alpha_min) {
          // No acceptable step: stay at the base point, whose value f holds.
          copy_doubles(w->x, x0, nn);
          return 0.0;
        }
        point_at(a);
        fbest = f(data);
        if (f0 - fbest >= a * slope) break;
      }
    }
    if (c->noextra == 0 && !*added) {
      double a2 = 1.2 * a;
      while (a2 < alpha_max) {
        point_at(a2);
        const double f3 = f(data);
        if (fbest - f3 <= a * slope) break;
        fbest = f3;
        a = a2;
        a2 *= 1.2;
      }
    }
    // The point whose value is fbest: on its bound exactly when the step
    // ended at the constraint (base + a * d meets it only up to rounding,
    // and a point off by an ulp is evaluated again).
    if (*added)
      point_at_block(a, block);
    else
      point_at(a);
    w->fprev = f0;
    w->f = fbest;
    return a;
  }
};

}  // namespace

long znewrap_scratch_size(const NewtonControl* control, bool caller_active) {
  const long n = control->n;
  const long k = packed_size(n);
  if (control->bounds != 0) return k + 3 * n + (caller_active ? 0 : (n + 1) / 2);
  const long m = static_cast<long>(control->meq) + control->mineq;
  const long proj = n * n > k + n ? n * n : k + n;
  return proj + 2 * n + m * n + m + (m + 1) / 2;
}

int znewrap(void* data, NewtonWork* work, NewtonControl* control, double* lambda, double (*f)(void*),
            int (*deriv)(void*), int (*check)(void*)) {
  if (control->defaults != 0) {
    control->maxiter = 50;
    control->reeval = 0;
    control->noextra = 1;
    control->tol = 1e-6;
    control->ridgemax = 1024.0;
    control->ridge0 = 0.3125;
    control->ridgefac = 4.0;
  }
  Solver s{data, work, control, lambda, f, deriv};
  const int n = control->n;
  const long k = packed_size(n);
  work->f = f(data);
  deriv(data);

  // Places inside scratch.
  double* p = work->scratch;
  if (control->bounds != 0) {
    work->proj = p;
    p += k;
    s.direction = p;
    p += n;
    work->aux = p;
    p += n;
    if (work->active == nullptr) {
      work->active = reinterpret_cast<int32_t*>(p);
      p += (n + 1) / 2;
    }
    s.vec = p;
  } else {
    s.m = control->meq + control->mineq;
    work->proj = p;
    p += static_cast<long>(n) * n > k + n ? static_cast<long>(n) * n : k + n;
    s.direction = p;
    p += n;
    work->u = p;
    p += static_cast<long>(s.m) * n;
    work->h = p;
    p += s.m;
    work->aux = p;
    p += n;
    work->active = reinterpret_cast<int32_t*>(p);
  }

  control->nact = 0;
  if (control->bounds != 0) {
    for (int i = 0; i < n; ++i) {
      work->aux[i] = 1.0;
      work->active[i] = -1;
    }
    for (int i = 0; i < n; ++i)
      if (work->x[i] < work->lower[i] || work->x[i] > work->upper[i]) return 5;
  } else {
    for (int r = 0; r < s.m; ++r) work->active[r] = r;
    for (int r = 0; r < s.m; ++r) {
      // The start meets a constraint up to the rounding of a'x: the slack
      // is relative to the size of its terms and right-hand side.
      const double* a = s.row(r);
      const double ax = zinner(a, work->x, n);
      double size = std::fabs(work->b[r]);
      for (int j = 0; j < n; ++j) size = std::fmax(size, std::fabs(a[j] * work->x[j]));
      const double slack = zreltol(1e-12, size);
      if (r < control->meq ? std::fabs(ax - work->b[r]) > slack : ax < work->b[r] - slack) return 5;
    }
    for (int r = 0; r < control->meq; ++r) s.add_constraint(r);
  }

  int result = 1;
  int zero_steps = 0;
  for (int iteration = 0;; ++iteration) {
    if (iteration >= control->maxiter) {
      result = 1;
      break;
    }
    *lambda = 0.0;
    bool factored = false;
    for (;;) {
      copy_doubles(work->base, work->x, n);
      s.project();
      if (s.ridge_and_factor()) {
        factored = true;
        break;
      }
      *lambda = *lambda == 0.0 ? control->ridge0 : *lambda * control->ridgefac;
      if (*lambda > control->ridgemax) break;
    }
    if (!factored) {
      copy_doubles(work->x, work->base, n);
      return 3;
    }
    s.compute_direction();
    bool added = false;
    s.rounding_step = false;
    const double a = s.step(&added);
    if (a == 0.0 || s.rounding_step) {
      if (zero_steps > n) {
        result = 1;
        break;
      }
      ++zero_steps;
      if (added) continue;
    } else {
      zero_steps = 0;
    }
    deriv(data);
    const int c = check(data);
    if (c == 0) {
      result = 0;
      break;
    }
    if (c < 0) s.drop_constraint(~c);
  }

  if (result == 0 && *lambda > 0.0) {
    if (control->reeval != 0) deriv(data);
    copy_doubles(work->proj, work->hess, k);
    for (int i = 0; i < n; ++i) {
      zchol(i, work->proj, s.thr);
      if (work->proj[packed_size(i) + i] < s.thr) {
        result = 4;
        break;
      }
    }
  }
  return result;
}
