// G of one fitted subject, the subject's R blocks with the residual term
// and the WEIGHT scaling, and the subject's V = Z G Z' + R.
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zmx.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlv.h"

namespace {

inline long pack(long a, long b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; }

// Grows a work array to at least n doubles (flags 4100: undefined content).
void grow(double** array, int32_t* capacity, long n, HostMemHandler* pool) {
  if (*array != nullptr && *capacity >= n) return;
  if (*array != nullptr) vmfree_handler(pool, *array, -1, 4);
  *array = n > 0 ? static_cast<double*>(vmalcp_handler(pool, sizeof(double) * static_cast<size_t>(n), 0x1004)) : nullptr;
  if (n > 0 && *array == nullptr) xexit(kExitMemory, 0);
  *capacity = static_cast<int32_t>(n);
}

}  // namespace

void rmlg(RmlState* s) {
  const int q = s->nRandomCols;
  const long size = s->gDiagonal ? q : static_cast<long>(q) * (q + 1) / 2;
  std::memset(s->gMatrix, 0, sizeof(double) * static_cast<size_t>(size));
  s->gForm = 0;
  if (s->gdataSet != nullptr) return;
  int base = 0;
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock* b = &s->covBlocks[k];
    if (b->rSide) continue;
    const int n = b->dimension;
    for (int i = 0; i < n; ++i)
      for (int j = s->gDiagonal ? i : 0; j <= i; ++j) {
        // An SP block evaluates every copy from its own coordinate rows.
        const double once = b->type == kCovSP ? 0.0 : rmlv(s, b, i, j, i, j, 0, 0);
        for (int t = 0; t < b->subjects; ++t) {
          const double v = b->type == kCovSP ? rmlv(s, b, i, j, t * n + i, t * n + j, 0, 0) : once;
          const long r = base + t * n + i, c = base + t * n + j;
          s->gMatrix[s->gDiagonal ? r : pack(r, c)] = v;
        }
      }
    base += b->subjects * n;
  }
}

void weightit(double* m, const double* w, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) m[pack(i, j)] /= std::sqrt(w[j]) * std::sqrt(w[i]);
}

void rmlr(RmlState* s) {
  const int sz = s->rBlockSizes[s->rBlockIndex];
  int o = 0;
  for (int b = 0; b < s->rBlockIndex; ++b) o += s->rBlockSizes[b];
  std::memset(s->vWork, 0, sizeof(double) * static_cast<size_t>(sz) * static_cast<size_t>(sz + 1) / 2);
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock* b = &s->covBlocks[k];
    if (!b->rSide) continue;
    for (int r = 0; r < sz; ++r) {
      if (!b->rowFlags[o + r]) continue;
      for (int t = 0; t <= r; ++t)
        if (b->rowFlags[o + t])
          s->vWork[pack(r, t)] += rmlv(s, b, b->rowPositions[o + r], b->rowPositions[o + t], r, t, o, 1);
    }
  }
  const double* w = s->weights != nullptr ? s->weights + o : nullptr;
  if (s->localAdd && s->localWeightKind == 0)
    for (int r = 0; r < sz; ++r) s->vWork[pack(r, r)] += 1.0;
  if (s->weightCount != 0 && w != nullptr) {
    if (s->localAdd && s->localWeightKind == 1) {
      for (int r = 0; r < sz; ++r) s->vWork[pack(r, r)] += 1.0 / w[r];
    } else if (s->localWeightKind != 1 && (!s->rElementParms || s->objectivePass)) {
      weightit(s->vWork, w, sz);
    }
  }
  if (s->localAdd && s->localWeightKind == 2)
    for (int r = 0; r < sz; ++r)
      s->vWork[pack(r, r)] +=
          s->rElementParms && !s->objectivePass && s->weightCount != 0 && w != nullptr ? w[r] : 1.0;
}

void rmlvmat(RmlState* s) {
  const int n = s->subjectObs, q = s->nRandomCols;
  const long np = static_cast<long>(n) * (n + 1) / 2;
  grow(&s->vWork, &s->vCapacity, np, s->fitPool != nullptr ? s->fitPool : s->groupPool);
  if (n == 0) return;
  if (s->modelKind != 1) {
    grow(&s->rWork, &s->rCapacity, np, s->groupPool);
    std::memset(s->rWork, 0, sizeof(double) * static_cast<size_t>(np));
    int o = 0;
    for (int b = 0; b < s->nRBlocks; ++b) {
      s->rBlockIndex = b;
      rmlr(s);
      const int sz = s->rBlockSizes[b];
      for (int k = 0; k < sz; ++k)
        std::memcpy(s->rWork + pack(o + k, o), s->vWork + pack(k, 0), sizeof(double) * static_cast<size_t>(k + 1));
      o += sz;
    }
    std::memcpy(s->vWork, s->rWork, sizeof(double) * static_cast<size_t>(np));
  } else {
    std::memset(s->vWork, 0, sizeof(double) * static_cast<size_t>(np));
    for (int i = 0; i < n; ++i)
      s->vWork[pack(i, i)] = s->weightCount != 0 && s->weights != nullptr ? 1.0 / s->weights[i] : 1.0;
  }
  if (s->modelKind == 0 || q == 0) return;
  if (s->gForm != 0) rmlg(s);
  if (!s->gDiagonal) {
    std::vector<double> work(static_cast<size_t>(q));
    zqform(s->gMatrix, q, s->zRows, n, s->vWork, work.data(), 1);
    return;
  }
  std::vector<double> column(static_cast<size_t>(n));
  for (int c = 0; c < q; ++c) {
    for (int i = 0; i < n; ++i) column[i] = s->zRows[static_cast<long>(i) * q + c];
    zmxscp(column.data(), n, s->gMatrix[c], s->vWork);
  }
}
