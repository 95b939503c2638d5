// The data-pass sweep of the group's cross-products [X Z y]'W[X Z y]: over
// the fixed columns for every fit that starts from the cross-products, and
// for the method of moments on over the random columns, collecting the
// Type 1 sums of squares and their expected-mean-square coefficients.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/services.h"
#include "remla/rmlstate.h"

using qor::lev::alloc_array;
using qor::lev::packed_index;

namespace {

// Effect index of every column of [X Z y]: the fixed effects, then the
// random-side effects other than the SUBJECT= and GROUP= effects, each over
// its columns; the response column (and any column beyond the effects)
// gets the last index.
std::vector<int> column_effects(const RmlState* s, int* nEffects) {
  const int n = s->mmeOrder;
  std::vector<int> map(static_cast<size_t>(n), -1);
  int col = 0, e = 0;
  auto walk = [&](const LevModel* m, bool skipLists) {
    for (int k = 0; m != nullptr && k < m->n_effects; ++k) {
      bool listed = false;
      if (skipLists)
        for (const RmlSubjectList* l : {s->randomSubjects, s->randomGroups})
          for (int i = 0; l != nullptr && i < l->count; ++i) listed = listed || l->effectIndex[i] == k;
      if (listed) continue;
      for (int c = 0; c < m->effects[k].n_columns && col < n - 1; ++c) map[static_cast<size_t>(col++)] = e;
      ++e;
    }
  };
  walk(s->fixedModel, false);
  walk(s->randomModel, true);
  *nEffects = e;
  for (int& m : map)
    if (m < 0) m = e;
  return map;
}

}  // namespace

void rml_data_sweep(RmlState* s) {
  const int n = s->mmeOrder, p = s->nFixedCols, q = s->nRandomCols;
  double* S = s->mmeCross;
  const bool moments = s->momentType != 0;
  int E = 0;
  std::vector<int> effectOf;
  if (moments) {
    effectOf = column_effects(s, &E);
    s->momentSs = alloc_array<double>(s->fitPool, static_cast<size_t>(E) * (E + 1));
    s->momentDf = alloc_array<double>(s->fitPool, static_cast<size_t>(E));
  }
  s->responseSs = S[packed_index(n - 1, n - 1)];
  std::vector<double> d(static_cast<size_t>(n)), work(static_cast<size_t>(n)), swept;
  for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = S[packed_index(i, i)];
  std::vector<char> status(static_cast<size_t>(n), '0');
  double logDet = 0;
  int m = s->nObsUsed;
  auto fixedResults = [&] {
    s->residualDf = m;
    s->xSweepLogDet = logDet;
    s->sweptResidSs = S[packed_index(n - 1, n - 1)];
  };
  const int last = moments ? p + q : p;
  for (int i = 0; i < last; ++i) {
    if (i == p) {
      fixedResults();
      // mmeCross keeps the matrix swept over the fixed columns; the sweep
      // goes on over a copy.
      swept.assign(S, S + s->mmePackedSize);
      S = swept.data();
      std::memcpy(s->sweepStatus, status.data(), static_cast<size_t>(n));
    }
    const double a = std::fabs(S[packed_index(i, i)]);
    const double di = std::fabs(d[static_cast<size_t>(i)]);
    const double t = di != 0 ? s->sweepTol * di : s->sweepTol;
    if (s->momentType == 1 && a > t) {
      const int ei = effectOf[static_cast<size_t>(i)];
      s->momentDf[ei] += 1;
      for (int j = i; j < n; ++j) {
        const double v = S[packed_index(i, j)];
        s->momentSs[static_cast<size_t>(ei) * (E + 1) + effectOf[static_cast<size_t>(j)]] += v * v / a;
      }
    }
    zsweep(S, i, n, status.data(), work.data(), t);
    if (status[static_cast<size_t>(i)] == '1') {
      logDet += std::log(a);
      --m;
    } else {
      for (int j = 0; j < n; ++j) S[packed_index(i, j)] = 0.0;
    }
  }
  if (last == p) {
    fixedResults();
    std::memcpy(s->sweepStatus, status.data(), static_cast<size_t>(n));
  }
  s->sweptResidSsXZ = std::max(0.0, S[packed_index(n - 1, n - 1)]);
  s->residualDfXZ = std::max(0, m);
}
