// The optimality checks at termination (OPTCHECK): probing the
// neighbourhood of the point for a better one (coordinate, null-space and
// seeded random probes), and the escape along a direction of negative
// curvature of the reduced Hessian. Either one moving the point makes the
// termination test send the technique back to iterate.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "numeric/zranuni.h"

using namespace nlp;

namespace nlp {
double gtcmx(NlpProblem* p);
}

namespace {

size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j); }

bool has_lower(const NlpProblem* p, int i) { return p->bounds != 0 && p->lower[i] > -kDblMax; }
bool has_upper(const NlpProblem* p, int i) { return p->bounds != 0 && p->upper[i] < kDblMax; }

// The largest violation of the bounds and constraints at x.
double violation(NlpProblem* p) {
  double m = 0.0;
  if (p->bounds != 0)
    for (int i = 0; i < p->n; ++i) {
      const double x = p->x[i];
      if (p->bstat != nullptr && p->bstat[i] == 2) {
        m = std::max(m, std::fabs(x - p->lower[i]));
        continue;
      }
      if (has_lower(p, i)) m = std::max(m, p->lower[i] - x);
      if (has_upper(p, i)) m = std::max(m, x - p->upper[i]);
    }
  return std::max(m, nlp::gtcmx(p));
}

// The free parameters in freeidx order (all without active bounds).
std::vector<int> free_params(const NlpProblem* p) {
  std::vector<int> fi;
  const int nb = p->n - p->nactb;
  for (int k = 0; k < nb; ++k) fi.push_back(p->nactb > 0 && p->freeidx != nullptr ? p->freeidx[k] : k);
  return fi;
}

bool null_space(const NlpProblem* p) { return p->lincon != 0 && p->feasmode != 0 && p->nactc > 0; }

// A line search with the search settings of the checks, restored after.
int search(NlpProblem* p, bool nonlinear) {
  const double dampstep = p->dampstep, prevstep = p->prevstep, instep = p->instep;
  p->dampstep = 2.0, p->prevstep = 1.0, p->instep = 1.0;
  const int rc = nonlinear ? znlpls9(p) : znlpls6(p);
  p->dampstep = dampstep, p->instep = instep;
  if (rc != 0 || !(p->prevstep > kDblMin)) p->prevstep = prevstep;
  return rc;
}

}  // namespace

extern "C" int znlpnoi(NlpProblem* p, int scaled) {
  if (p->feasmode == 2) xexit(9999, 0);
  const int n = p->n;
  double h = p->optcheck;
  if (is_missing(h) || h <= kDblMin) h = 0.1;
  if (scaled != 0) h *= 0.1;
  const double hs = std::sqrt(h);
  p->evalkind = 1;
  if (p->objfn(p) != 0) return 0;
  if (p->bounds != 0 || p->lincon != 0) {
    if (znlpfch(p, 1, 0, 0) > 0) {
      if (znlpfea(p, -1) < 0) return 0;
      p->evalkind = 1;
      if (p->objfn(p) != 0) return 0;
    }
  }
  const double cmax0 = violation(p);
  const double f0 = (p->evalfail != 0.0 || is_missing(p->f)) ? kDblMax : p->f;
  double fbest = f0;
  std::vector<double> xold(p->x, p->x + n), best;
  std::copy(xold.begin(), xold.end(), p->x0);
  bool found = false;
  auto trial = [&]() {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) {
      p->evalfail = 0.0;
      return false;
    }
    if (violation(p) > cmax0 || !(p->f < fbest)) return false;
    fbest = p->f;
    best.assign(p->x, p->x + n);
    found = true;
    return true;
  };
  const bool fixed_bounds = p->bounds != 0 && p->bstat != nullptr;
  for (int i = 0; i < n; ++i) {
    if (fixed_bounds && p->bstat[i] == 2) continue;
    const double xi = xold[i], t = std::max(h, h * std::fabs(xi));
    double v = xi + t;
    if (has_upper(p, i) && p->upper[i] < v) v = p->upper[i];
    if (v != xi) p->x[i] = v, trial();
    v = xi - t;
    if (has_lower(p, i) && p->lower[i] > v) v = p->lower[i];
    if (v != xi) p->x[i] = v, trial();
    p->x[i] = xi;
  }
  const std::vector<int> fi = free_params(p);
  const int nb = static_cast<int>(fi.size());
  // The null space of the active constraints (the caller's basis, or one
  // built from the rows).
  std::vector<double> zown;
  int k = 0;
  const double* Z = null_space(p) ? act_basis(p, &zown, &k) : nullptr;
  // A step from xold along d, shortened to stay feasible, then a trial.
  auto along = [&](std::vector<double>& d) {
    double len = 0.0;
    for (double e : d) len += e * e;
    len = std::sqrt(len);
    if (len > kDblMin)
      for (double& e : d) e *= hs / len;
    int block = -1;
    znlpstl(p, 0, 0, 0, xold.data(), d.data(), &block, nullptr);
    for (int i = 0; i < n; ++i) p->x[i] = xold[i] + p->steplim * d[i];
  };
  if (!found && null_space(p))
    for (int j = 0; j < k && !found; ++j)
      for (int sgn = 1; sgn >= -1 && !found; sgn -= 2) {
        std::vector<double> d(static_cast<size_t>(n), 0.0);
        for (int i = 0; i < nb; ++i) d[fi[i]] = sgn * h * Z[static_cast<size_t>(i) * n + j];
        along(d);
        trial();
        std::copy(xold.begin(), xold.end(), p->x);
      }
  int32_t seed = 3;
  const int rounds = scaled != 0 ? 10 : 20;
  for (int round = 0; round < rounds && !found; ++round) {
    for (int i = 0; i < n; ++i) {
      double r = (zranuni(&seed) - 0.5) * 2.0 * h;
      if (std::fabs(r) < std::fabs(r * xold[i])) r *= xold[i];
      double v = xold[i] + r;
      if (p->bounds != 0) {
        const bool lo = has_lower(p, i), up = has_upper(p, i);
        if (lo && up) {
          const double w = p->upper[i] - p->lower[i];
          if (v > p->upper[i]) v = w < 10.0 ? p->lower[i] + 0.5 * w : p->upper[i] - std::max(1.0, 0.1 * std::fabs(p->upper[i]));
          if (v < p->lower[i]) v = w < 10.0 ? p->lower[i] + 0.5 * w : p->lower[i] + std::max(1.0, 0.1 * std::fabs(p->lower[i]));
        }
        if (lo) v = std::max(v, p->lower[i]);
        if (up) v = std::min(v, p->upper[i]);
      }
      p->x[i] = v;
    }
    if (trial()) break;
    if (null_space(p)) {
      std::vector<double> d(static_cast<size_t>(n), 0.0);
      for (int j = 0; j < k; ++j) {
        const double u = (zranuni(&seed) - 0.5) * 2.0 * h;
        for (int i = 0; i < nb; ++i) d[fi[i]] += u * Z[static_cast<size_t>(i) * n + j];
      }
      along(d);
      if (znlpfch(p, 0, 0, p->lcepsexp) == 0 && trial()) break;
    }
  }
  if (!found) {
    p->f = f0;
    std::copy(xold.begin(), xold.end(), p->x);
    return 0;
  }
  std::copy(best.begin(), best.end(), p->x);
  p->fdrv = f0, p->f = f0;
  for (int i = 0; i < n; ++i) p->dir[i] = best[i] - xold[i];
  if (p->derlev == 0 || p->nlcon != 0) {
    p->f = fbest;
    return 1;
  }
  // A small decrease against the slope towards the point: a line search
  // along the probe's direction improves it.
  const double t = std::max(std::fabs(f0), p->fsize) * p->fconv;
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += p->dir[i] * p->grad[i];
  const double thr = p->absfconv > t ? p->absfconv : (-0.25 * s > t ? -0.25 * s : t);
  if (s >= -1e-8 * objective_unit(p) || thr < f0 - fbest) {
    p->f = fbest;
    return 1;
  }
  std::copy(xold.begin(), xold.end(), p->x);
  if (p->bounds == 0 && p->lincon == 0) {
    p->steplim = kDblMax;
  } else {
    int block = -1;
    znlpstl(p, 0, 1, 0, xold.data(), p->dir, &block, nullptr);
    if (p->steplim <= 2.225073858507202e-306) {
      p->f = f0;
      return 0;
    }
  }
  std::copy(p->grad, p->grad + n, p->nwork);
  const int saved = p->derlev;
  p->derlev = 0;
  const int rc = search(p, false);
  p->derlev = saved;
  if (rc == 0) return 1;
  p->f = f0;
  std::copy(xold.begin(), xold.end(), p->x);
  return 0;
}

namespace {

// Exchanges row and column i with row and column j of a packed symmetric
// matrix of order k, and the two entries of perm.
void doswap(int k, int i, int j, int* perm, double* A) {
  if (i == j) return;
  if (i > j) std::swap(i, j);
  std::swap(perm[i], perm[j]);
  for (int c = 0; c < i; ++c) std::swap(A[pk(i, c)], A[pk(j, c)]);
  std::swap(A[pk(i, i)], A[pk(j, j)]);
  for (int c = i + 1; c < j; ++c) std::swap(A[pk(c, i)], A[pk(j, c)]);
  for (int r = j + 1; r < k; ++r) std::swap(A[pk(r, i)], A[pk(r, j)]);
}

// Solves L' z = z with the leading m x m factor; zero pivots give 0.
void baksub(int m, const double* L, double* z) {
  for (int i = m - 1; i >= 0; --i) {
    double s = z[i];
    for (int r = i + 1; r < m; ++r) s -= L[pk(r, i)] * z[r];
    const double d = L[pk(i, i)];
    z[i] = d == 0.0 ? 0.0 : s / d;
  }
}

}  // namespace

// Pivoted Cholesky factorization that stops at the first non-positive
// pivot: 0 positive definite; ~idx a zero pivot without negative curvature
// at column idx; idx + 1 with d a direction of negative curvature.
extern "C" int chodec1(int k, int* perm, double* A, double* d) {
  for (int i = 0; i < k; ++i) perm[i] = i;
  int idx = -1;
  for (int i = 0; i < k; ++i) {
    int best = i;
    for (int r = i + 1; r < k; ++r)
      if (A[pk(r, r)] > A[pk(best, best)]) best = r;
    if (A[pk(best, best)] <= kDblMin) {
      idx = i;
      break;
    }
    doswap(k, i, best, perm, A);
    const double l = std::sqrt(A[pk(i, i)]);
    A[pk(i, i)] = l;
    for (int r = i + 1; r < k; ++r) A[pk(r, i)] /= l;
    for (int r = i + 1; r < k; ++r)
      for (int c = i + 1; c <= r; ++c) A[pk(r, c)] -= A[pk(r, i)] * A[pk(c, i)];
  }
  if (idx < 0) return 0;
  int small = idx;
  for (int r = idx + 1; r < k; ++r)
    if (A[pk(r, r)] < A[pk(small, small)]) small = r;
  doswap(k, idx, small, perm, A);
  if (!(A[pk(idx, idx)] < -kDblMin)) return ~idx;
  std::vector<double> z(static_cast<size_t>(idx));
  for (int j = 0; j < idx; ++j) z[j] = A[pk(idx, j)];
  baksub(idx, A, z.data());
  std::vector<double> dp(static_cast<size_t>(k), 0.0);
  for (int j = 0; j < idx; ++j) dp[j] = z[j];
  dp[idx] = -1.0;
  for (int j = 0; j < k; ++j) d[perm[j]] = dp[j];
  return idx + 1;
}

extern "C" int znlpdnc(NlpProblem* p, int mode) {
  if (p->derlev == 0) return -1;
  const bool cons = p->lincon != 0 || p->nlcon != 0;
  if (cons && p->feasmode == 0) mode = 0;
  if (mode == 0 && p->nlcon != 0) return -1;
  if (mode != 0 && (cons || p->bounds != 0)) znlpfch(p, 1, 0, p->lcepsexp);
  const int n = p->n;
  if (p->nactb + p->nactc >= n) return 2;
  // The Hessian at x.
  std::vector<double> H(pk(n, 0) + 1, 0.0);
  double* saved = p->hess;
  p->hess = H.data();
  auto hessian = [&]() {
    p->evalkind = 1;
    if (p->objfn(p) != 0 || p->evalfail != 0.0) return 1;
    int rc;
    if (p->hessfn == nullptr || p->lsq != 0) {
      rc = znlpfih(p);
    } else {
      p->evalkind = 3;
      rc = p->hessfn(p) != 0 || p->evalfail != 0.0 ? 1 : 0;
    }
    return rc;
  };
  int rc = hessian();
  if (rc != 0) {
    p->hess = saved;
    return rc;
  }
  const double f0 = p->f;
  std::vector<double> xold(p->x, p->x + n);
  std::copy(xold.begin(), xold.end(), p->x0);
  // The reduced Hessian: the free parameters' rows and columns, projected
  // onto the null space of the active linear constraints.
  const std::vector<int> fi = free_params(p);
  const int nb = static_cast<int>(fi.size());
  const bool proj = null_space(p);
  std::vector<double> zown;
  int k = nb;
  const double* Z = proj ? act_basis(p, &zown, &k) : nullptr;
  std::vector<double> R(pk(k, 0) + 1, 0.0);
  auto h = [&](int a, int b) { return H[pk(std::max(a, b), std::min(a, b))]; };
  for (int a = 0; a < k; ++a)
    for (int b = 0; b <= a; ++b) {
      if (!proj) {
        R[pk(a, b)] = h(fi[a], fi[b]);
        continue;
      }
      double s = 0.0;
      for (int i = 0; i < nb; ++i)
        for (int j = 0; j < nb; ++j)
          s += Z[static_cast<size_t>(i) * n + a] * h(fi[i], fi[j]) * Z[static_cast<size_t>(j) * n + b];
      R[pk(a, b)] = s;
    }
  std::vector<int> perm(static_cast<size_t>(k));
  std::vector<double> dz(static_cast<size_t>(k), 0.0);
  const int j = chodec1(k, perm.data(), R.data(), dz.data());
  p->hess = saved;
  if (j == 0) return 2;
  if (j < 0) return 1;
  std::vector<double> d(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < nb; ++i) {
    if (!proj) {
      d[fi[i]] = dz[i];
      continue;
    }
    double s = 0.0;
    for (int a = 0; a < k; ++a) s += Z[static_cast<size_t>(i) * n + a] * dz[a];
    d[fi[i]] = s;
  }
  double curv = 0.0;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) curv += d[a] * h(a, b) * d[b];
  if (!(curv < 0.0)) xexit(9999, 0);
  double dn = 0.0, xn = 0.0;
  for (int i = 0; i < n; ++i) dn += d[i] * d[i], xn += p->x[i] * p->x[i];
  dn = std::sqrt(dn), xn = std::sqrt(xn);
  if (dn <= kDblMin) return 3;
  // Scaled to the length of x (to unit length at the origin).
  const double scale = (xn > kDblMin ? xn : 1.0) / dn;
  for (int i = 0; i < n; ++i) p->dir[i] = d[i] * scale;
  if (p->bounds != 0 || cons) {
    int block = -1;
    znlpstl(p, 0, 1, 0, xold.data(), p->dir, &block, nullptr);
    if (block == -1) p->steplim = kDblMax;
    if (p->steplim <= 2.225073858507202e-306) return 3;
  } else {
    p->steplim = kDblMax;
  }
  const double maxviol = p->maxviol;
  p->f = f0;
  const int derlev = p->derlev;
  p->derlev = 0;
  const int ls = search(p, p->nlcon != 0);
  p->derlev = derlev;
  if (ls == 0 && p->f < f0) {
    if (p->nlcon == 0) return 0;
    const double v = nlp::gtcmx(p);
    if (v <= maxviol) {
      p->maxviol = v;
      return 0;
    }
  }
  p->f = f0;
  std::copy(xold.begin(), xold.end(), p->x);
  return 3;
}
