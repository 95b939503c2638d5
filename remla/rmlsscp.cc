// REPEATED SSCP: the unstructured R estimated by the sums of squares and
// cross-products of the residuals y - X b of the first objective pass. The
// subject pass (fit state SscpPass) calls this after each reload: the
// products of every pair of observations with a response go to the packed
// element of their two positions, and at the last subject every element is
// divided by its count of pairs (less, for REML, the number of fixed
// columns that are constant within subjects and not aliased).
#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "remla/rmlcov.h"
#include "remla/rmlfit.h"

void rml_sscp_accumulate(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms, p = s->nFixedCols, n = s->subjectObs;
  if (f.subjectIndex == 0) {
    for (int k = 0; k < q; ++k) f.theta[static_cast<size_t>(k)] = 0;
    f.sscpCounts.assign(static_cast<size_t>(q), 0);
  }
  const RmlCovBlock* b = nullptr;
  for (int k = 0; k < s->blockCount && b == nullptr; ++k)
    if (s->covBlocks[k].rSide) b = &s->covBlocks[k];
  if (b != nullptr && n > 0) {
    std::vector<double> r(static_cast<size_t>(n));
    std::vector<char> present(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      const double y = f.yObs[static_cast<size_t>(i)];
      if (qor_is_missing(y) || !b->rowFlags[i]) continue;
      double v = y;
      for (int j = 0; j < p; ++j) v -= f.xRows[static_cast<size_t>(i) * p + j] * f.beta[static_cast<size_t>(j)];
      if (s->weightCount != 0 && s->weights != nullptr) v *= std::sqrt(s->weights[i]);
      r[static_cast<size_t>(i)] = v;
      present[static_cast<size_t>(i)] = 1;
    }
    for (int i = 0; i < n; ++i) {
      if (!present[static_cast<size_t>(i)]) continue;
      for (int j = 0; j <= i; ++j) {
        if (!present[static_cast<size_t>(j)]) continue;
        int a = b->rowPositions[i], c = b->rowPositions[j];
        if (a < c) std::swap(a, c);
        const int k = b->firstParameter + a * (a + 1) / 2 + c;
        if (k >= b->firstParameter + b->parameterCount) continue;
        f.theta[static_cast<size_t>(k)] += r[static_cast<size_t>(i)] * r[static_cast<size_t>(j)];
        ++f.sscpCounts[static_cast<size_t>(k)];
      }
    }
  }
  if (f.subjectIndex != s->nSubjects - 1) return;
  // REML: the fixed columns that are constant within subjects and swept.
  int lost = 0;
  if (s->method == 0 && s->fixedModel != nullptr && s->sweepStatus != nullptr) {
    int col = 0;
    for (int e = 0; e < s->fixedModel->n_effects; ++e) {
      const int nc = s->fixedModel->effects[e].n_columns;
      const bool varies = s->xVariesInSubject != nullptr && s->xVariesInSubject[e] != 0;
      for (int c = 0; c < nc && col + c < p; ++c)
        if (!varies && s->sweepStatus[col + c] == '1') ++lost;
      col += nc;
    }
  }
  for (int k = 0; k < q; ++k) {
    const double d = static_cast<double>(f.sscpCounts[static_cast<size_t>(k)] - lost);
    f.theta[static_cast<size_t>(k)] /= d > 0 ? d : 1.0;
  }
  f.sscpCounts.clear();
}
