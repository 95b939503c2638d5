// The largest feasible step along a direction: the ratio test over the free
// parameters' bounds and the inactive linear inequalities, the first
// blocking bound or constraint, and the count of violations at the point.
#include <algorithm>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"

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
    if (list != nullptr) list[c++] = code;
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
    std::vector<char> active(static_cast<size_t>(p->nlc), 0);
    for (int k = 0; k < p->nactc && p->actlist != nullptr; ++k)
      if (p->actlist[k] >= 0 && p->actlist[k] < p->nlc) active[p->actlist[k]] = 1;
    for (int i = p->nlceq; i < std::min(limit - n, p->nlc); ++i) {
      if (active[i]) continue;
      p->lcrowfn(p->lswork, i, p->lcrow);
      double s = 0.0, ax = 0.0;
      for (int j = 0; j < n; ++j) s += p->lcrow[j] * d[j], ax += p->lcrow[j] * x[j];
      if (!(s < -epsd)) continue;
      const double b = p->lcrhs[i], r = ax - b;
      const double t = std::max((std::fabs(b) + 1.0) * tol, tol);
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
  if (list != nullptr) {
    if (c > std::max(n, n + p->nlc)) xexit(9999, 0);
    block = c;
  }
  if (pblock != nullptr) *pblock = block;
  if (violations > 0) {
    p->steplim = 0.0;
    return violations;
  }
  return p->steplim <= kDblMin ? -1 : 0;
}
