// The largest feasible step along a direction: the ratio test over the free
// parameters' bounds and the inactive linear inequalities, the first
// blocking bound or constraint, and the count of violations at the point.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpvec.h"

using namespace nlp;

extern "C" int znlpstl(NlpProblem* p, int spare, int uncapped, int limit, const double* x, const double* d,
                       int* pblock, int* list) {
  (void)spare;
  const int n = p->n;
  if (limit <= 0) limit = n + p->nlc;
  double tol = std::max(p->lceps, kTiny);
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  tol = std::min(tol, 0.001);
  double dmax = 0.0;
  for (int i = 0; i < n; ++i) dmax = std::max(dmax, std::fabs(d[i]));
  const double epsd = std::max(1e-8 * dmax, 2.225073858507202e-305);
  int block = -1, violations = 0, c = 0;
  double alpha = kDblMax, m = 0.0;
  bool stop = false;
  // A zero-step blocker: the one with the most negative distance after a
  // full step is named.
  auto zero_step = [&](int code, double after) {
    if (after < m) m = after, block = code;
    alpha = 0.0;
    if (block < 0) block = code;
    if (list == nullptr) return;
    // The list holds one entry per bound-parameter or constraint: checked
    // before it is written.
    if (c >= std::max(n, n + p->nlc)) xexit(9999, 0);
    list[c++] = code;
  };
  if (p->bounds != 0) {
    const int nfree = n - p->nactb;
    for (int k = 0; k < nfree && !stop; ++k) {
      const int i = p->freeidx != nullptr ? p->freeidx[k] : k;
      if (i >= limit) break;
      if (std::fabs(d[i]) <= epsd) continue;
      const int st = p->bstat != nullptr ? p->bstat[i] : 0;
      for (int side = 0; side < 2 && !stop; ++side) {
        const bool lower = side == 0;
        const double bound = lower ? p->lower[i] : p->upper[i];
        if (lower ? !(bound > -kDblMax) : !(bound < kDblMax)) continue;
        const double di = lower ? d[i] : -d[i];  // negative: moving toward the bound
        if (!(di < 0.0)) continue;
        const double t = (std::fabs(bound) + 1.0) * tol;
        const double r = lower ? x[i] - bound : bound - x[i];
        const int code = lower ? i : n + i;
        if (std::fabs(r) <= t && !(st != 0 && r > 0.0)) {
          if (st != 0) {
            alpha = 0.0;
            continue;
          }
          zero_step(code, r + di);
          if (list == nullptr) stop = true;
        } else if (r > t || (st != 0 && r > 0.0)) {
          const double ratio = -di <= std::max(r, 1.0) * kEps ? kDblMax : r / -di;
          if (ratio < alpha) alpha = ratio, block = code;
        } else {
          ++violations;
        }
      }
    }
  }
  p->steplim = alpha;
  if (!stop && p->lincon != 0 && limit > n && p->lcrowfn != nullptr) {
    // 1 active, 2 deferred (linearly dependent on the active ones).
    std::vector<char> active(static_cast<size_t>(p->nlc), 0);
    for (int k = 0; k < p->nactc + p->npendlc && p->actlist != nullptr; ++k)
      if (p->actlist[k] >= 0 && p->actlist[k] < p->nlc) active[p->actlist[k]] = k < p->nactc ? 1 : 2;
    for (int i = p->nlceq; i < std::min(limit - n, p->nlc); ++i) {
      if (active[i] == 1) continue;
      p->lcrowfn(p->lswork, i, p->lcrow);
      double s = 0.0, ax = 0.0;
      for (int j = 0; j < n; ++j) s += p->lcrow[j] * d[j], ax += p->lcrow[j] * x[j];
      if (!(s < -epsd)) continue;
      const double b = p->lcrhs[i], r = ax - b;
      const double t = std::max((std::fabs(b) + 1.0) * tol, tol);
      // A deferred constraint at its bound: inside while r is positive,
      // else a zero step that names no blocker.
      if (std::fabs(r) <= t && active[i] == 2) {
        if (r > kDblMin) {
          const double ratio = -s <= std::max(r, 1.0) * kEps ? kDblMax : -r / s;
          if (ratio < alpha) alpha = ratio, block = 2 * n + i;
        } else {
          alpha = 0.0;
        }
        continue;
      }
      if (std::fabs(r) <= t) {
        zero_step(2 * n + i, r + s);
      } else if (r > t) {
        const double ratio = -s <= std::max(r, 1.0) * kEps ? kDblMax : -r / s;
        if (ratio < alpha) alpha = ratio, block = 2 * n + i;
      } else {
        ++violations;
      }
    }
    p->steplim = alpha;
  }
  if (uncapped == 0 && p->steplim > 1.0) {
    p->steplim = 1.0;
    block = -1;
  }
  if (list != nullptr) block = c;
  if (pblock != nullptr) *pblock = block;
  if (violations > 0) {
    p->steplim = 0.0;
    return violations;
  }
  return p->steplim <= kDblMin ? -1 : 0;
}

namespace {

double tol_capped(const NlpProblem* p) {
  double tol = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) tol *= 10.0;
  return std::min(tol, 0.001);
}

}  // namespace

// A term is left out when its larger factor is below c, or at most 1 with
// a product below c^2 (the first case is part of the second). Written
// without branches or a division per term; the terms are summed in order.
extern "C" double dotprd(int n, const double* a, const double* b) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += znlp_guarded_term(a[i], b[i]);
  return s;
}

extern "C" int znlpstpl(NlpProblem* p, const double* x0, const double* d, double* palpha) {
  const int n = p->n;
  const double tol = tol_capped(p);
  double alpha = kDblMax;
  int block = -1;
  auto take = [&](double r, double rate, int code) {
    const double ratio = rate <= std::max(r, 1.0) * kEps ? kDblMax : r / rate;
    if (ratio < alpha) alpha = ratio, block = code;
  };
  if (p->bounds != 0)
    for (int i = 0; i < n; ++i) {
      if ((p->bstat != nullptr && p->bstat[i] != 0) || std::fabs(d[i]) < tol) continue;
      if (d[i] < 0.0 && p->lower[i] > -kDblMax) take(x0[i] - p->lower[i], -d[i], i);
      if (d[i] > 0.0 && p->upper[i] < kDblMax) take(p->upper[i] - x0[i], d[i], n + i);
    }
  if (p->lincon != 0 && p->lcrowfn != nullptr) {
    std::vector<char> skip(static_cast<size_t>(p->nlc), 0);
    for (int k = 0; k < p->nactc && p->actlist != nullptr; ++k)
      if (p->actlist[k] >= 0 && p->actlist[k] < p->nlc) skip[p->actlist[k]] = 1;
    for (int i = p->nlceq; i < p->nlc; ++i) {
      if (skip[i]) continue;
      p->lcrowfn(p->lswork, i, p->lcrow);
      double s = 0.0, ax = 0.0;
      for (int j = 0; j < n; ++j) s += p->lcrow[j] * d[j], ax += p->lcrow[j] * x0[j];
      if (s <= -tol) {
        const double ratio = -(ax - p->lcrhs[i]) / s;
        if (ratio < alpha) alpha = ratio, block = 2 * n + i;
      }
    }
  }
  *palpha = alpha;
  return block;
}

// The Newton direction in dir, bent toward steepest descent while that
// lengthens the feasible step: 0 unchanged, 2 a bent direction, 1 steepest
// descent. The free space is that of the free parameters (status 0) or,
// with active constraints, the null space of their rows (row i of a free
// parameter, column k of a free dimension).
extern "C" int znlpprj(NlpProblem* p) {
  if (p->bounds == 0 && p->lincon == 0) return 0;
  if (p->feasmode == 2) xexit(9999, 0);
  const int n = p->n;
  double best = p->steplim;
  const bool reduced = p->nactc > 0;
  std::vector<double> zown;
  int nz = 0;
  const double* Z = reduced ? act_basis(p, &zown, &nz) : nullptr;
  // The rows of Z are the first n - nactb places of freeidx.
  std::vector<int> fi;
  for (int k = 0; k < n - p->nactb; ++k) {
    const int i = p->nactb > 0 && p->freeidx != nullptr ? p->freeidx[k] : k;
    if (reduced || p->bstat == nullptr || p->bstat[i] == 0 || p->nactb == 0) fi.push_back(i);
  }
  const int nb = static_cast<int>(fi.size()), nf = reduced ? nz : nb;
  if (nf <= 0) return 0;
  // Reduce a full vector to the free space and expand it back.
  auto reduce = [&](const double* v) {
    std::vector<double> r(static_cast<size_t>(nf), 0.0);
    for (int k = 0; k < nf; ++k) {
      if (!reduced) {
        r[k] = v[fi[k]];
        continue;
      }
      for (int i = 0; i < nb; ++i) r[k] += Z[static_cast<size_t>(i) * n + k] * v[fi[i]];
    }
    return r;
  };
  auto expand = [&](const std::vector<double>& r) {
    std::vector<double> v(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < nb; ++i) {
      if (!reduced) {
        v[fi[i]] = r[i];
        continue;
      }
      double s = 0.0;
      for (int k = 0; k < nf; ++k) s += Z[static_cast<size_t>(i) * n + k] * r[k];
      v[fi[i]] = s;
    }
    return v;
  };
  auto norm = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
  };
  const std::vector<double> g = reduce(p->grad), newton(p->dir, p->dir + n);
  std::vector<double> d = reduce(p->dir), saved(newton);
  const double gn = norm(g);
  double dn = norm(d);
  if (gn <= 0.0 || dn <= 0.0) return 0;
  double c = dotprd(nf, g.data(), d.data()) / (dn * gn);
  if (c < -0.99) return 0;
  int result = 0;
  if (c >= -0.9) {
    do {
      for (int k = 0; k < nf; ++k) d[k] = 0.5 * (d[k] / dn - g[k] / gn);
      const std::vector<double> full = expand(d);
      double alpha = 0.0;
      znlpstpl(p, p->x0, full.data(), &alpha);
      if (alpha < best) break;
      result = 2, best = alpha, saved = full;
      dn = norm(d);
      c = dotprd(nf, g.data(), d.data()) / (dn * gn);
    } while (c > -0.8);
  }
  std::vector<double> sd(static_cast<size_t>(nf));
  for (int k = 0; k < nf; ++k) sd[k] = -g[k];
  const std::vector<double> full = expand(sd);
  double alpha = 0.0;
  znlpstpl(p, p->x0, full.data(), &alpha);
  if (alpha <= best) {
    p->steplim = best;
    std::copy(saved.begin(), saved.end(), p->dir);
    return result;
  }
  p->steplim = alpha;
  std::copy(full.begin(), full.end(), p->dir);
  return 1;
}
