// The line-search contract shared by every method: the first trial step, the
// largest gradient element over the free parameters and the slope along the
// direction, and the choice of the routine that LINESEARCH binds.
#include <algorithm>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

extern "C" {

double znlpalf(NlpProblem* p, double slope) {
  double t;
  if (!is_missing(p->dampstep)) {
    t = p->iter == 0 ? 1.0 : std::min(p->dampstep * p->prevstep, 1.0);
  } else {
    const double D = is_missing(p->fexpdec) ? 0.0 : std::fabs(p->fexpdec);
    if (std::fabs(slope) < kEps * std::max(100.0 * D, 1.0))
      t = 1.0;
    else
      t = 2.5 * D / std::fabs(slope);
    t = std::min(std::max(t, 0.1), 10.0);
  }
  if (p->iter < 2 || p->nlsrch < 6) t = std::min(t, p->instep);
  if (p->nlsrch <= p->maxstepit) t = std::min(t, p->maxstep);
  // Least relative step: some parameter must move by 1e-8 max(1, |x0_i|).
  const int n = p->n;
  bool moves = false;
  double least = kDblMax;
  for (int i = 0; i < n; ++i) {
    const double ad = std::fabs(p->dir[i]);
    const double sc = std::max(1.0, std::fabs(p->x0[i]));
    if (ad > kDblMin * sc) {
      if (t * ad >= 1e-8 * sc) moves = true;
      least = std::min(least, 1e-8 * sc / ad);
    }
  }
  if (!moves && least < kDblMax) t = least;
  return std::min(t, p->steplim);
}

double znlpgmx(NlpProblem* p, int flag, double* v) {
  (void)flag;
  (void)v;
  if (p->feasmode == 2) xexit(9999, 0);
  double g = 0.0;
  for (int i = 0; i < p->n; ++i) {
    const bool active = p->nactb > 0 && p->bstat != nullptr && p->bstat[i] != 0;
    const double gi = active ? 0.0 : p->grad[i];
    if (p->pgrad != nullptr) p->pgrad[i] = gi;
    g = std::max(g, std::fabs(gi));
  }
  p->gmax = g;
  return g;
}

double znlpgs(NlpProblem* p, const double* work, const double* d, const double* g) {
  (void)work;
  double s = 0.0;
  int free = 0;
  for (int i = 0; i < p->n; ++i) {
    if (p->nactb > 0 && p->bstat != nullptr && p->bstat[i] != 0) continue;
    ++free;
    s += d[i] * g[i];
  }
  return free > 0 ? s : 0.0;
}

}  // extern "C"
