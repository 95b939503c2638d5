// Expansion of the diagonal and sparse Hessian forms (see znlphform.h).
#include "nlp/znlphform.h"

#include <algorithm>

namespace nlp {

bool hform_usable(const NlpProblem* p) {
  if (p->utilmode != 1) return true;
  return p->qidx1 != nullptr && p->qidx2 != nullptr && p->qnidx == p->n + 1 && p->hessfn != nullptr;
}

double* hform_packed(const NlpProblem* p, std::vector<double>& buf) {
  if (p->utilmode != 1 && p->utilmode != 2) return p->hess;
  const int n = p->n;
  buf.assign(static_cast<size_t>(n) * (n + 1) / 2 + 1, 0.0);
  if (p->utilmode == 2) {
    for (int i = 0; i < n; ++i) buf[static_cast<size_t>(i) * (i + 3) / 2] = p->hess[i];
    return buf.data();
  }
  for (int c = 0; c < n; ++c)
    for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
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
    for (int c = 0; c < n; ++c)
      for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) p->hess[e] = p->qidx1[e] == c ? 1.0 : 0.0;
  } else {
    std::fill(p->hess, p->hess + p->nn, 0.0);
    for (int i = 0; i < n; ++i) p->hess[static_cast<size_t>(i) * (i + 3) / 2] = 1.0;
  }
}

}  // namespace nlp
