// G of one fitted subject, the subject's R blocks with the residual term
// and the WEIGHT scaling, and the subject's V = Z G Z' + R.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zmx.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlv.h"

namespace {

// Maps a position in a symmetric matrix to its place in the lower triangle stored row by row; the
// order of the two indices does not matter. pack(2, 1) and pack(1, 2) both give 3 + 1 = 4.
inline long pack(long a, long b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; }

// Grows a work array to at least n doubles (flags 4100: undefined content).
void grow(double** array, int32_t* capacity, long n, HostMemHandler* pool) {
  if (*array != nullptr && *capacity >= n) return;
  // The old array is released before the new one is taken and nothing is copied, so callers must
  // refill the array after a call that grows it.
  if (*array != nullptr) vmfree_handler(pool, *array, -1, 4);
  *array = n > 0 ? static_cast<double*>(vmalcp_handler(pool, sizeof(double) * static_cast<size_t>(n), 0x1004)) : nullptr;
  if (n > 0 && *array == nullptr) xexit(kExitMemory, 0);
  *capacity = static_cast<int32_t>(n);
}

}  // namespace

// Asks for one double even when n is 0, so that vWork does not stay null.
void rml_grow_vwork(RmlState* s, long n) {
  grow(&s->vWork, &s->vCapacity, std::max(1L, n), s->fitPool != nullptr ? s->fitPool : s->groupPool);
}

// Rebuilds gMatrix from theta, or through ReadG when gdataSet is given. A diagonal G keeps only
// its q variances, otherwise the packed triangle is stored: for q = 3 that is 3 values against 6.
void rmlg(RmlState* s) {
  const int q = s->nRandomCols;
  const long size = s->gDiagonal ? q : static_cast<long>(q) * (q + 1) / 2;
  std::memset(s->gMatrix, 0, sizeof(double) * static_cast<size_t>(size));
  // Zero marks gMatrix as holding G itself; rmlvmat calls rmlg again when it finds another value.
  s->gForm = 0;
  if (s->gdataSet != nullptr) {
    ReadG(s);
    return;
  }
  // First G row of the current block. With base 0 and n = 2, element (1, 0) of copy t = 1 lands in
  // row 3, column 2. Elements linking two copies or two blocks are not visited and keep the zero
  // from memset.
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

// Divides element (i, j) by sqrt(w[i] * w[j]) in place: with weights 4 and 9 an element of 12
// becomes 2. The weights must be positive.
void weightit(double* m, const double* w, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) m[pack(i, j)] /= std::sqrt(w[j]) * std::sqrt(w[i]);
}

// Builds the R block chosen by rBlockIndex at the start of vWork, overwriting what was there. The
// caller sets rBlockIndex first and sees to it that vWork is large enough.
void rmlr(RmlState* s) {
  const int sz = s->rBlockSizes[s->rBlockIndex];
  // rowFlags, rowPositions and weights run over the whole subject and need this offset; vWork is
  // indexed from 0 within the block.
  int o = 0;
  for (int b = 0; b < s->rBlockIndex; ++b) o += s->rBlockSizes[b];
  std::memset(s->vWork, 0, sizeof(double) * static_cast<size_t>(sz) * static_cast<size_t>(sz + 1) / 2);
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock* b = &s->covBlocks[k];
    if (!b->rSide) continue;
    for (int r = 0; r < sz; ++r) {
      if (!b->rowFlags[o + r]) continue;
      // Several R-side blocks may cover the same pair of rows, so their elements are added up,
      // unlike in rmlg, where each block has its own cells.
      for (int t = 0; t <= r; ++t)
        if (b->rowFlags[o + t])
          s->vWork[pack(r, t)] += rmlv(s, b, b->rowPositions[o + r], b->rowPositions[o + t], r, t, o, 1);
    }
  }
  const double* w = s->weights != nullptr ? s->weights + o : nullptr;
  // The place where the residual 1 is added decides how WEIGHT acts on it. With a structure value
  // of 3 and w = 4, kind 0 gives (3 + 1) / 4 = 1, kind 1 gives 3 + 1/4 = 3.25, and kind 2 gives
  // 3/4 + 1 = 1.75.
  if (s->localAdd && s->localWeightKind == 0)
    for (int r = 0; r < sz; ++r) s->vWork[pack(r, r)] += 1.0;
  if (s->weightCount != 0 && w != nullptr) {
    if (s->localAdd && s->localWeightKind == 1) {
      for (int r = 0; r < sz; ++r) s->vWork[pack(r, r)] += 1.0 / w[r];
    } else if (s->localWeightKind != 1) {
      weightit(s->vWork, w, sz);
    }
  }
  if (s->localAdd && s->localWeightKind == 2)
    for (int r = 0; r < sz; ++r) s->vWork[pack(r, r)] += 1.0;
}

// Leaves V of the current subject in vWork as a packed triangle. R has to be complete before the G
// part, because rmlr uses vWork as its own work space.
void rmlvmat(RmlState* s) {
  const int n = s->subjectObs, q = s->nRandomCols;
  const long np = static_cast<long>(n) * (n + 1) / 2;
  grow(&s->vWork, &s->vCapacity, np, s->fitPool != nullptr ? s->fitPool : s->groupPool);
  if (n == 0) return;
  if (s->modelKind != 1) {
    // Each rmlr call overwrites the start of vWork, so the finished blocks are collected in rWork
    // and copied back at the end. Elements between different R blocks stay zero.
    grow(&s->rWork, &s->rCapacity, np, s->groupPool);
    std::memset(s->rWork, 0, sizeof(double) * static_cast<size_t>(np));
    int o = 0;
    for (int b = 0; b < s->nRBlocks; ++b) {
      s->rBlockIndex = b;
      rmlr(s);
      const int sz = s->rBlockSizes[b];
      // A packed row is contiguous, so row k of the block moves in one copy of k + 1 values. With
      // o = 2 and k = 1, two values go from index 1 to index pack(3, 2) = 8.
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
  // Without a random part V is just R, and G is not touched.
  if (s->modelKind == 0 || q == 0) return;
  if (s->gForm != 0) rmlg(s);
  if (!s->gDiagonal) {
    std::vector<double> work(static_cast<size_t>(q));
    zqform(s->gMatrix, q, s->zRows, n, s->vWork, work.data(), 1);
    return;
  }
  // With a diagonal G, Z G Z' is a sum of one term per column of Z, its variance times the
  // column's outer product. zRows is stored row by row, so each column is gathered with a stride
  // of q.
  std::vector<double> column(static_cast<size_t>(n));
  for (int c = 0; c < q; ++c) {
    for (int i = 0; i < n; ++i) column[i] = s->zRows[static_cast<long>(i) * q + c];
    zmxscp(column.data(), n, s->gMatrix[c], s->vWork);
  }
}

namespace {

// The block of parameter k: the last block whose first parameter is not
// greater than k; *base receives the G rows of the blocks before it.
int block_of(const RmlState* s, int k, int* base) {
  int found = -1, rows = 0;
  *base = 0;
  // Relies on the blocks being sorted by firstParameter. With first parameters 0, 1 and 4, k = 3
  // gives block 1. The callers use the result as an index unchecked, so k must be a parameter of
  // some block.
  for (int b = 0; b < s->blockCount; ++b) {
    if (s->covBlocks[b].firstParameter > k) break;
    // The previous block's rows are added only once a later block is accepted, so the base leaves
    // out the block that is returned. R-side blocks take no rows in G.
    if (found >= 0 && !s->covBlocks[found].rSide) rows += s->covBlocks[found].subjects * s->covBlocks[found].dimension;
    found = b;
    *base = rows;
  }
  return found;
}

// Structures whose elements are not linear in their parameters.
bool second_derivative_type(int type) {
  // A type missing from this list is treated as linear: rmlrdd and rmlgdd return 0 for it without
  // calling rmlvdd. A new nonlinear structure must be added here.
  switch (type) {
    case kCovAR: case kCovARH: case kCovSP: case kCovLocalExp: case kCovPOM: case kCovLocalQuad: case kCovARMA:
    case kCovFA: case kCovCSH: case kCovTOEPH: case kCovARMAH: case kCovANTE: case kCovUNR: case kCovUNAR:
    case kCovUNCS: case kCovUNUN:
      return true;
    default:
      return false;
  }
}

// Both parameters are the block's own variance, which enters linearly.
bool variance_pair(const RmlCovBlock& b, int lk, int ll) {
  const bool scaled = b.type == kCovAR || b.type == kCovSP || b.type == kCovLocalExp || b.type == kCovPOM ||
                      b.type == kCovARMA;
  // An element of the form variance times f(other parameters) has a zero second derivative in the
  // variance, but a mixed one with another parameter need not vanish, so only the pair (0, 0) is
  // skipped.
  return scaled && b.ownVariance && lk == 0 && ll == 0;
}

int r_offset(const RmlState* s) {
  int o = 0;
  for (int b = 0; b < s->rBlockIndex; ++b) o += s->rBlockSizes[b];
  return o;
}

}  // namespace

// Writes the derivative of the current R block with respect to theta[k] to out, packed like the
// block in rmlr. Parameter k must belong to an R-side block, and rBlockIndex must be set.
void rmlrd(RmlState* s, int k, double* out) {
  const int sz = s->rBlockSizes[s->rBlockIndex], o = r_offset(s);
  int base = 0;
  const RmlCovBlock* b = &s->covBlocks[block_of(s, k, &base)];
  const int local = k - b->firstParameter;
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(sz) * static_cast<size_t>(sz + 1) / 2);
  bool zero = true;
  for (int r = 0; r < sz; ++r) {
    if (!b->rowFlags[o + r]) continue;
    for (int t = 0; t <= r; ++t) {
      if (!b->rowFlags[o + t]) continue;
      const double v = rmlvd(s, b, local, b->rowPositions[o + r], b->rowPositions[o + t], r, t, o, 1);
      out[pack(r, t)] += v;
      if (!(v == 0.0)) zero = false;  // a NaN counts as not zero
    }
  }
  // The flag describes the current R block only; a call for another block with the same k
  // overwrites it.
  if (s->zeroDerivFlags != nullptr) s->zeroDerivFlags[k] = zero ? 1 : 0;
  // The residual term does not depend on theta and drops out; the structure part is scaled under
  // the same condition as in rmlr.
  if (!zero && s->weightCount != 0 && s->weights != nullptr && s->localWeightKind != 1)
    weightit(out, s->weights + o, sz);
}

// Returns 1 when d2vWork holds a nonzero second derivative of the current R block. On 0 the caller
// must take the derivative as zero and not read d2vWork, since the first two exits come before it
// is cleared.
int rmlrdd(RmlState* s, int k, int l) {
  const int sz = s->rBlockSizes[s->rBlockIndex], o = r_offset(s);
  int base = 0, base2 = 0;
  const int bk = block_of(s, k, &base);
  const RmlCovBlock* b = &s->covBlocks[bk];
  if (!second_derivative_type(b->type) || s->scoring) return 0;
  if (s->gAbsent && !(b->type == kCovFA && b->faDiagonal != 0)) return 0;
  std::memset(s->d2vWork, 0, sizeof(double) * static_cast<size_t>(sz) * static_cast<size_t>(sz + 1) / 2);
  const int lk = k - b->firstParameter, ll = l - b->firstParameter;
  // R is a sum over blocks that each depend on their own parameters, so a pair from two blocks has
  // no mixed derivative.
  if (block_of(s, l, &base2) != bk || variance_pair(*b, lk, ll)) return 0;
  int any = 0;
  for (int r = 0; r < sz; ++r) {
    if (!b->rowFlags[o + r]) continue;
    for (int t = 0; t <= r; ++t) {
      if (!b->rowFlags[o + t]) continue;
      const double v = rmlvdd(s, b, lk, ll, b->rowPositions[o + r], b->rowPositions[o + t], r, t, o);
      s->d2vWork[pack(r, t)] += v;
      if (!(v == 0.0)) any = 1;
    }
  }
  if (s->weightCount != 0 && s->weights != nullptr && s->localWeightKind != 1) weightit(s->d2vWork, s->weights + o, sz);
  return any;
}

// Fills out with the derivative of G for theta[k], in the same diagonal or packed layout as
// gMatrix. Copies of a block share their parameters, so one parameter changes all of them.
void rmlgd(RmlState* s, int k, double* out) {
  const int q = s->nRandomCols;
  const long size = s->gDiagonal ? q : static_cast<long>(q) * (q + 1) / 2;
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(size));
  // A G that was read in does not depend on theta, so its derivative stays zero.
  if (s->gdataSet != nullptr) return;
  int base = 0;
  const RmlCovBlock* b = &s->covBlocks[block_of(s, k, &base)];
  const int n = b->dimension, local = k - b->firstParameter;
  for (int i = 0; i < n; ++i)
    for (int j = s->gDiagonal ? i : 0; j <= i; ++j) {
      const double once = b->type == kCovSP ? 0.0 : rmlvd(s, b, local, i, j, i, j, 0, 0);
      for (int t = 0; t < b->subjects; ++t) {
        const double v = b->type == kCovSP ? rmlvd(s, b, local, i, j, t * n + i, t * n + j, 0, 0) : once;
        const long r = base + t * n + i, c = base + t * n + j;
        out[s->gDiagonal ? r : pack(r, c)] = v;
      }
    }
}

// Unlike rmlgd, this uses the packed triangle even for a diagonal G, so d2gWork needs q(q + 1)/2
// values. It is cleared before any exit, so a return of 0 leaves a zero matrix.
int rmlgdd(RmlState* s, int k, int l) {
  const int q = s->nRandomCols;
  std::memset(s->d2gWork, 0, sizeof(double) * static_cast<size_t>(q) * static_cast<size_t>(q + 1) / 2);
  if (s->gdataSet != nullptr || s->gAbsent || s->scoring) return 0;
  int base = 0, base2 = 0;
  const int bk = block_of(s, k, &base);
  if (block_of(s, l, &base2) != bk) return 0;
  const RmlCovBlock* b = &s->covBlocks[bk];
  const int lk = k - b->firstParameter, ll = l - b->firstParameter, n = b->dimension;
  if (!second_derivative_type(b->type) || variance_pair(*b, lk, ll)) return 0;
  int any = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int t = 0; t < b->subjects; ++t) {
        const double v = b->type == kCovSP ? rmlvdd(s, b, lk, ll, i, j, t * n + i, t * n + j, 0)
                                           : rmlvdd(s, b, lk, ll, i, j, i, j, 0);
        s->d2gWork[pack(base + t * n + i, base + t * n + j)] = v;
        if (!(v == 0.0)) any = 1;
      }
  return any;
}

// Returns 1 at the first block whose parameters are out of range, otherwise 0; quiet only
// suppresses the message. Types without a case are accepted unchecked, and a variance of exactly
// zero passes.
int rmlran(RmlState* s, bool quiet) {
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock& b = s->covBlocks[k];
    const double* th = s->theta + b.firstParameter;
    // Index of the first parameter after the block's own variance. For AR with theta 2.0, -1.0 and
    // an own variance, th[1] is tested and refused, because its absolute value reaches 1.
    const int h = b.ownVariance ? 1 : 0;
    const char* note = nullptr;
    switch (b.type) {
      case kCovVC:
        if (th[0] < 0) note = "Variance component is negative.";
        break;
      case kCovUN:
        // Only the diagonal of the packed parameters is tested, indices 0, 2 and 5 for dimension
        // 3. Covariances may have either sign, and positive definiteness is not checked here.
        for (int i = 0; i < b.dimension && note == nullptr; ++i)
          if (th[i * (i + 1) / 2 + i] < 0) note = "Unstructured variance component is negative.";
        break;
      case kCovAR:
      case kCovSP:
        // Only a correlation per unit of distance (AR(1), SP(POW), SP(POWA))
        // lies inside the unit circle; a range or a slope has units and any
        // size (an SP(EXP) range above 1 capped every step).
        if (h && th[0] < 0)
          note = "AR(1)/SP variance component is negative.";
        else if ((b.type == kCovAR || b.order == kSpPow || b.order == kSpPowa) && std::fabs(th[h]) >= 1)  // a NaN passes
          note = "AR(1)/SP parameter is not inside the unit circle.";
        break;
      case kCovTOEP:
        if (h && th[0] < 0) note = "TOEP variance component is negative.";
        break;
      case kCovFA:
        for (int i = 0; i < std::min(b.faDiagonal, b.dimension) && note == nullptr; ++i)
          if (th[i] < 0) note = "Factor analytic variance component is negative.";
        break;
      default:
        break;
    }
    if (note != nullptr) {
      if (!quiet) xpslog("%s", note);
      return 1;
    }
  }
  return 0;
}
