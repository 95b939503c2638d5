// The line-search contract shared by every method: the first trial step, the
// largest gradient element over the free parameters and the slope along the
// direction, and the choice of the routine that LINESEARCH binds.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

extern "C" {

double znlpalf(NlpProblem* p, double slope) {
  // Iterations since the technique's last restart (a count left by an
  // earlier run, above the new one's, counts from the start).
  const int since = p->iter >= p->iterrst ? p->iter - p->iterrst : p->iter;
  double t;
  if (!is_missing(p->dampstep)) {
    t = since == 0 ? 1.0 : std::min(p->dampstep * p->prevstep, 1.0);
  } else {
    const double D = is_missing(p->fexpdec) ? 0.0 : std::fabs(p->fexpdec);
    if (std::fabs(slope) < kEps * std::max(100.0 * D, 1.0))
      t = 1.0;
    else
      t = 2.5 * D / std::fabs(slope);
    t = std::min(std::max(t, 0.1), 10.0);
  }
  if (since < 2 || p->nlsrch < 6) t = std::min(t, p->instep);
  if (p->nlsrch <= p->maxstepit) t = std::min(t, p->maxstep);
  // Least relative step: some parameter must move by 1e-8 max(1, |x0_i|).
  // The least step is only needed when no parameter moves enough, so it is
  // computed (with its divisions) only then.
  const int n = p->n;
  const double *dir = p->dir, *x0 = p->x0;
  bool moves = false;
  for (int i = 0; i < n && !moves; ++i) {
    const double ad = std::fabs(dir[i]);
    const double sc = std::max(1.0, std::fabs(x0[i]));
    moves = ad > kDblMin * sc && t * ad >= 1e-8 * sc;
  }
  if (!moves) {
    double least = kDblMax;
    for (int i = 0; i < n; ++i) {
      const double ad = std::fabs(dir[i]);
      const double sc = std::max(1.0, std::fabs(x0[i]));
      if (ad > kDblMin * sc) least = std::min(least, 1e-8 * sc / ad);
    }
    if (least < kDblMax) t = least;
  }
  return std::min(t, p->steplim);
}

double znlpgmx(NlpProblem* p, int flag, double* v) {
  (void)flag;
  (void)v;
  if (p->feasmode == 2) xexit(9999, 0);
  double g = 0.0;
  const int n = p->n;
  const double* grad = p->grad;
  double* pg = p->pgrad;
  const int* bstat = p->nactb > 0 ? p->bstat : nullptr;
  if (bstat == nullptr) {
    // Four running maxima (the maximum does not depend on the order, and a
    // NaN element is passed over by each as by one).
    if (pg != nullptr)
      for (int i = 0; i < n; ++i) pg[i] = grad[i];
    double m[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= n; i += 4)
      for (int k = 0; k < 4; ++k) m[k] = std::max(m[k], std::fabs(grad[i + k]));
    for (; i < n; ++i) m[0] = std::max(m[0], std::fabs(grad[i]));
    g = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    p->gmax = g;
    return g;
  }
  for (int i = 0; i < n; ++i) {
    const double gi = bstat[i] != 0 ? 0.0 : grad[i];
    if (pg != nullptr) pg[i] = gi;
    g = std::max(g, std::fabs(gi));
  }
  p->gmax = g;
  return g;
}

double znlpgs(NlpProblem* p, const double* work, const double* d, const double* g) {
  (void)work;
  double s = 0.0;
  int free = 0;
  const int n = p->n;
  const int* bstat = p->nactb > 0 ? p->bstat : nullptr;
  if (bstat == nullptr) {
    for (int i = 0; i < n; ++i) s += d[i] * g[i];
    return n > 0 ? s : 0.0;
  }
  for (int i = 0; i < n; ++i) {
    if (bstat[i] != 0) continue;
    ++free;
    s += d[i] * g[i];
  }
  return free > 0 ? s : 0.0;
}

}  // extern "C"

namespace {

// The judge matrix's measure of the gradient g: max_i |sum_j m_ij g_j|.
// With parameters held at bounds (the set B of bstat) the step is the free
// parameters' own: M_FF - M_FB M_BB^-1 M_BF (the inverse curvature of the
// free parameters, since the rows of M are those of the inverse curvature
// divided by the parameters' units) applied to the free gradient.
double matrix_measure(const NlpProblem* p, const double* g) {
  const int n = p->n;
  const double* m = p->gjudgemat;
  auto at = [&](int i, int j) { return m[static_cast<size_t>(i) * n + j]; };
  std::vector<int> held;
  if (p->nactb > 0 && p->bstat != nullptr)
    for (int i = 0; i < n; ++i)
      if (p->bstat[i] != 0) held.push_back(i);
  const size_t b = held.size();
  std::vector<char> fixed(static_cast<size_t>(n), 0);
  for (int i : held) fixed[static_cast<size_t>(i)] = 1;
  // v = M g over the free parameters, and w = M_BB^-1 M_BF g.
  std::vector<double> v(static_cast<size_t>(n), 0.0), w(b, 0.0), a(b * b);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (!fixed[static_cast<size_t>(j)]) v[static_cast<size_t>(i)] += at(i, j) * g[j];
  if (b > 0) {
    for (size_t r = 0; r < b; ++r) {
      w[r] = v[static_cast<size_t>(held[r])];
      for (size_t c = 0; c < b; ++c) a[r * b + c] = at(held[r], held[c]);
    }
    // Gaussian elimination with partial pivoting; a singular block leaves
    // the plain measure.
    bool singular = false;
    for (size_t c = 0; c < b && !singular; ++c) {
      size_t piv = c;
      for (size_t r = c + 1; r < b; ++r)
        if (std::fabs(a[r * b + c]) > std::fabs(a[piv * b + c])) piv = r;
      if (!(std::fabs(a[piv * b + c]) > 0.0)) {
        singular = true;
        break;
      }
      if (piv != c) {
        for (size_t k = 0; k < b; ++k) std::swap(a[c * b + k], a[piv * b + k]);
        std::swap(w[c], w[piv]);
      }
      for (size_t r = c + 1; r < b; ++r) {
        const double f = a[r * b + c] / a[c * b + c];
        for (size_t k = c; k < b; ++k) a[r * b + k] -= f * a[c * b + k];
        w[r] -= f * w[c];
      }
    }
    if (!singular) {
      for (size_t c = b; c-- > 0;) {
        for (size_t k = c + 1; k < b; ++k) w[c] -= a[c * b + k] * w[k];
        w[c] /= a[c * b + c];
      }
      for (int i = 0; i < n; ++i)
        for (size_t r = 0; r < b; ++r) v[static_cast<size_t>(i)] -= at(i, held[r]) * w[r];
    }
  }
  double r = 0.0;
  for (int i = 0; i < n; ++i)
    if (!fixed[static_cast<size_t>(i)]) r = std::max(r, std::fabs(v[static_cast<size_t>(i)]));
  return r;
}

// Whether the judge matrix applies: given, and no general constraint active.
bool matrix_judges(const NlpProblem* p) {
  return p->gjudge != nullptr && p->gjudgemat != nullptr && p->nactc == 0 && p->nlcon == 0;
}

}  // namespace

double nlp::gm_scaled(const NlpProblem* p, double gm) {
  if (p->gscale == nullptr || !(gm > 0.0)) return gm;
  if (matrix_judges(p)) return matrix_measure(p, p->pgrad != nullptr ? p->pgrad : p->grad);
  const double* s = p->gjudge != nullptr ? p->gjudge : p->gscale;
  const int n = p->n;
  const double* v = p->pgrad;
  if (v == nullptr && (p->nactc > 0 || p->nlcon != 0)) return gm;
  const int* bstat = p->nactb > 0 ? p->bstat : nullptr;
  double raw = 0.0, m = 0.0;
  for (int i = 0; i < n; ++i) {
    const double g = v != nullptr ? v[i] : (bstat != nullptr && bstat[i] != 0 ? 0.0 : p->grad[i]);
    raw = std::max(raw, std::fabs(g));
    m = std::max(m, std::fabs(g) * s[i]);
  }
  if (p->nlcon != 0 && gm > raw) m = std::max(m, gm * p->gscale[n]);
  return m;
}

double nlp::gvec_scaled(const NlpProblem* p, const double* g) {
  if (p->gscale != nullptr && matrix_judges(p)) return matrix_measure(p, g);
  double m = 0.0;
  const double* s = p->gscale == nullptr ? nullptr : p->gjudge != nullptr ? p->gjudge : p->gscale;
  for (int i = 0; i < p->n; ++i) m = std::max(m, std::fabs(g[i]) * (s != nullptr ? s[i] : 1.0));
  return m;
}
