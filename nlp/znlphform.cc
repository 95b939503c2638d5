// Expansion of the diagonal and sparse Hessian forms (see znlphform.h).
#include "nlp/znlphform.h"

#include <algorithm>
#include <cmath>

namespace nlp {

// Expands, resets and cleans a Hessian whose storage in p->hess follows utilmode. The other
// functions index qidx1 and qidx2 unchecked, so a sparse record has to pass this test before it
// reaches them. Only hform_packed leaves p->hess alone; hform_identity and hform_clean change it
// in place.
bool hform_usable(const NlpProblem* p) {
  if (p->utilmode != 1) return true;
  return p->qidx1 != nullptr && p->qidx2 != nullptr && p->qnidx == p->n + 1 && p->hessfn != nullptr;
}

double* hform_packed(const NlpProblem* p, std::vector<double>& buf) {
  if (p->utilmode != 1 && p->utilmode != 2) return p->hess;
  const int n = p->n;
  buf.assign(static_cast<size_t>(n) * (n + 1) / 2 + 1, 0.0);
  if (p->utilmode == 2) {
    // Packed diagonal position i(i+1)/2 + i, written i(i+3)/2; i = 2 gives 5.
    for (int i = 0; i < n; ++i) buf[static_cast<size_t>(i) * (i + 3) / 2] = p->hess[i];
    return buf.data();
  }
  for (int c = 0; c < n; ++c)
    for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
      // Folds either triangle into the lower one. Repeated entries add up, so storing both halves
      // of a pair would double it.
      const int r = std::max(p->qidx1[e], c), q = std::min(p->qidx1[e], c);
      buf[static_cast<size_t>(r) * (r + 1) / 2 + q] += p->hess[e];
    }
  return buf.data();
}

void hform_identity(NlpProblem* p) {
  const int n = p->n;
  if (p->utilmode == 2) {
    std::fill(p->hess, p->hess + n, 1.0);
  } else if (p->utilmode == 1) {
    // The pattern is fixed, so off-diagonals become explicit zeros, and a diagonal element gets
    // its 1 only if it is stored.
    for (int c = 0; c < n; ++c)
      for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) p->hess[e] = p->qidx1[e] == c ? 1.0 : 0.0;
  } else {
    std::fill(p->hess, p->hess + p->nn, 0.0);
    for (int i = 0; i < n; ++i) p->hess[static_cast<size_t>(i) * (i + 3) / 2] = 1.0;
  }
}

bool hform_differences(const NlpProblem* p) {
  // Takes the thousands digit: 2100 gives 2.
  const int d = p->fdcode / 1000 % 10;
  return d >= 1 && d <= 4;
}

void hform_clean(NlpProblem* p, double f, double cap) {
  const int n = p->n;
  const double e = p->fdigits > 0.0 ? std::pow(10.0, -p->fdigits) : 2.220446049250314e-16;
  // With fdigits = 6 and |f| <= 1, e^(2/3) is 1e-4 and t about 1.11e-10.
  const double t = 1.110223024625157e-14 * std::max(1.0, std::fabs(f)) / std::pow(e, 2.0 / 3.0);
  const double low = std::min(t, cap);
  auto diag = [&](double& h) {
    if (std::fabs(h) < t) h = low;
  };
  auto off = [&](double& h) {
    if (std::fabs(h) < t) h = 0.0;
  };
  if (p->utilmode == 2) {
    for (int i = 0; i < n; ++i) diag(p->hess[i]);
  } else if (p->utilmode == 1) {
    for (int c = 0; c < n; ++c)
      for (int e2 = p->qidx2[c]; e2 < p->qidx2[c + 1]; ++e2) {
        if (p->qidx1[e2] == c) diag(p->hess[e2]);
        else off(p->hess[e2]);
      }
  } else {
    for (int i = 0; i < n; ++i) {
      double* row = p->hess + static_cast<size_t>(i) * (i + 1) / 2;
      for (int j = 0; j < i; ++j) off(row[j]);
      diag(row[i]);
    }
  }
}

void hform_scale(bool modified, int rule, bool reset, int m, const double* h, double* D) {
  for (int i = 0; i < m; ++i) {
    const double r = std::sqrt(std::fabs(h[i]));
    // A zero, infinite or NaN root falls back to the small constant, so no scale is zero.
    const double sc = r > 0.0 && std::isfinite(r) ? r : 1.0536712127723509e-08;
    if (modified) D[i] = 1.0;
    else if (reset || rule == 3) D[i] = sc;
    else if (rule == 1) D[i] = std::max(D[i], sc);
    else if (rule == 2) D[i] = std::max(sc, 0.6 * D[i]);
  }
}

}  // namespace nlp
