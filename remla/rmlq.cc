// The per-subject steps of the dense path: the subject reload from
// "UTDATA", the objective pieces (log-determinant, [X y]'V^-1[X y]) and the
// derivative pieces of every covariance parameter.
//
// A subject's matrix (V = Z G Z' + R, or one R block when the model has no
// RANDOM statement) is factored as L L' with the relative pivot tolerance;
// every quantity is formed from rows transformed by K = L^-1 through forward
// substitution (a'V^-1 b = (Ka)'(Kb)), so V^-1 is never formed. For a
// G-side parameter dV = Z dG Z', and its pieces are formed in the space of
// the random-effect columns from Z'V^-1Z, Z'V^-1 r and Z'V^-1 X C; an R-side
// parameter's D = K dR K' is formed per block.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zchol.h"
#include "remla/rmlfit.h"
#include "remla/rmlmme.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The log-determinant of a factored block (sum: the sum of ln L_jj) into
// the objective pass's sum, which saturates at +-DBL_MAX. A block that is
// not positive definite (bad >= 0) is counted, said once a pass (337/340,
// quiet in the grid search, the prior sampler and the solver without
// ITDETAILS) and makes the sum infinite.
void add_log_det(RmlState* s, double sum, int bad, const char* matrix, int subject) {
  RmlFit& f = *s->fit;
  if (bad >= 0) {
    ++f.npdSubjects;
    const bool quiet = s->inGridSearch || s->inPriorSampling || (s->inRidgeNewton && !s->itDetails);
    if (s->npdNoteArmed && !quiet) {
      char label[32];
      std::snprintf(label, sizeof label, "Subject %d", subject);
      xpmlog(337, 340, s->iteration, matrix, label);
    }
    sum = DBL_MAX / 2;
    s->npdNoteArmed = 0;
  }
  const double add = 2 * sum;
  double& L = f.logDetSum;
  if (sum >= DBL_MAX / 2)
    L = DBL_MAX;
  else if (sum <= -DBL_MAX / 2)
    L = -DBL_MAX;
  else if (std::fabs(L) == DBL_MAX)
    ;
  else if (add > 0 && L > DBL_MAX - add)
    L = DBL_MAX;
  else if (add < 0 && L < -DBL_MAX - add)
    L = -DBL_MAX;
  else
    L += add;
}

// Points d2vWork at room for a packed matrix of order m (one R block's
// second derivative); grown on demand, as the subject's rows may be many
// more than its largest R block.
void grow_d2v(RmlState* s, int m) {
  std::vector<double>& w = s->fit->dWork;
  const size_t need = static_cast<size_t>(std::max(m, 1)) * (std::max(m, 1) + 1) / 2;
  if (w.size() < need) w.resize(need);
  s->d2vWork = w.data();
}

// Grows vWork (fit pool) to hold a packed matrix of order n.
void grow_vwork(RmlState* s, int n) {
  const long need = static_cast<long>(n) * (n + 1) / 2;
  if (s->vWork != nullptr && s->vCapacity >= need) return;
  HostMemHandler* pool = s->fitPool != nullptr ? s->fitPool : s->groupPool;
  if (s->vWork != nullptr) vmfree_handler(pool, s->vWork, -1, 4);
  s->vWork = static_cast<double*>(vmalcp_handler(pool, sizeof(double) * static_cast<size_t>(std::max(1L, need)), 0x1004));
  if (s->vWork == nullptr) xexit(kExitMemory, 0);
  s->vCapacity = static_cast<int32_t>(std::max(1L, need));
}

// Factors the packed order-m matrix a = L L' in place, row by row with the
// relative pivot tolerance. Returns the sum of ln L_jj up to the first root
// diagonal not above the root of the residual-variance floor (pdTol times
// the data's variance scale), and sets *bad to that row (-1 when none).
// M > 0 fixes the order at compile time (the small matrices of the fits
// without REPEATED), so that the loops unroll; the operations are the same.
template <int M = 0>
double factor(const RmlState* s, double* a, int mRun, int* bad, double floorSquared = -1) {
  const int m = M > 0 ? M : mRun;
  *bad = -1;
  double sum = 0;
  const double floor = std::sqrt(floorSquared >= 0 ? floorSquared : rml_v_floor(s));
  for (int j = 0; j < m; ++j) {
    double* row = a + static_cast<long>(j) * (j + 1) / 2;
    const double d = std::fabs(row[j]);
    const double tol = d != 0 ? s->cholTol * d : s->cholTol;
    // A row without elements left of the diagonal keeps a root row without
    // them (as zchol gives it, without its inner products).
    if (std::all_of(row, row + j, [](double v) { return v == 0; }))
      row[j] = row[j] > tol ? std::sqrt(row[j]) : 0.0;
    else
      zchol(j, a, tol);
    const double l = row[j];
    if (*bad < 0) {
      if (!(l > floor))
        *bad = j;
      else
        sum += std::log(l);
    }
  }
  return sum;
}

// Solves L Y = B in place for the row-major m x c B (a zero root diagonal
// gives a zero row). M > 0 fixes m at compile time, as for factor.
template <int M = 0>
void lsolve(const double* l, int mRun, double* b, int c) {
  const int m = M > 0 ? M : mRun;
  for (int i = 0; i < m; ++i) {
    double* bi = b + static_cast<long>(i) * c;
    const double* li = l + static_cast<long>(i) * (i + 1) / 2;
    for (int j = 0; j < i; ++j) {
      const double lij = li[j];
      if (lij == 0) continue;
      const double* bj = b + static_cast<long>(j) * c;
      for (int k = 0; k < c; ++k) bi[k] -= lij * bj[k];
    }
    const double d = li[i];
    if (d != 0) {
      const double inv = 1 / d;
      for (int k = 0; k < c; ++k) bi[k] *= inv;
    } else {
      for (int k = 0; k < c; ++k) bi[k] = 0;
    }
  }
}

// Rows with a root diagonal not above the root of the residual-variance
// floor become neutral (zero).
void repair(const RmlState* s, double* a, int m) {
  const double floor = std::sqrt(rml_v_floor(s));
  for (int j = 0; j < m; ++j) {
    if (a[pk(j, j)] > floor) continue;
    for (int k = 0; k <= j; ++k) a[pk(j, k)] = 0;
    for (int i = j + 1; i < m; ++i) a[pk(i, j)] = 0;
  }
}

// K dR K' for the packed symmetric dR of order m: full m x m.
void transform(const double* l, int m, const double* packed, std::vector<double>& out, std::vector<double>& tmp) {
  tmp.assign(static_cast<size_t>(m) * m, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) tmp[static_cast<size_t>(i) * m + j] = packed[pk(i, j)];
  lsolve(l, m, tmp.data(), m);  // L^-1 dR
  out.assign(static_cast<size_t>(m) * m, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) out[static_cast<size_t>(i) * m + j] = tmp[static_cast<size_t>(j) * m + i];
  lsolve(l, m, out.data(), m);  // L^-1 (L^-1 dR)'
}

// Block of covariance parameter k (the last block whose first parameter is
// not greater than k).
const RmlCovBlock* block_of(const RmlState* s, int k) {
  const RmlCovBlock* found = nullptr;
  for (int b = 0; b < s->blockCount; ++b) {
    if (s->covBlocks[b].firstParameter > k) break;
    found = &s->covBlocks[b];
  }
  return found;
}

// G in full q x q storage from the storage of gMatrix (diagonal or packed).
void g_full(const RmlState* s, const double* g, int q, std::vector<double>& out) {
  out.assign(static_cast<size_t>(q) * q, 0.0);
  for (int i = 0; i < q; ++i) {
    if (s->gDiagonal) {
      out[static_cast<size_t>(i) * q + i] = g[i];
      continue;
    }
    for (int j = 0; j < q; ++j) out[static_cast<size_t>(i) * q + j] = g[pk(i, j)];
  }
}

// G at the current parameters and its lower root, q x q by rows (defined
// with the fits without REPEATED below).
void g_root(RmlState* s);

// RANDOM BDATA=: the random effects u given by the data set, q values per
// subject from position subject x q. They enter the objective through
// u'G^-u, added to the residual quadratic form, and its derivatives through
// v = G^-u: -v' dG_k v and 2 v' dG_l G^- dG_k v - v' d2G_kl v.
bool random_given(const RmlState* s) { return s->fit != nullptr && !s->fit->givenRandom.empty(); }

// x = G^- b through the lower root L of G (q x q by rows): z = L^-1 b, x =
// L'^-1 z, a zero root diagonal giving a zero component. Returns z'z.
double root_solve(const std::vector<double>& L, int q, const double* b, double* x) {
  std::vector<double> z(static_cast<size_t>(q));
  double quad = 0;
  for (int i = 0; i < q; ++i) {
    const double d = L[static_cast<size_t>(i) * q + i];
    double v = b[i];
    for (int j = 0; j < i; ++j) v -= L[static_cast<size_t>(i) * q + j] * z[static_cast<size_t>(j)];
    z[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
    quad += z[static_cast<size_t>(i)] * z[static_cast<size_t>(i)];
  }
  if (x != nullptr)
    for (int i = q - 1; i >= 0; --i) {
      const double d = L[static_cast<size_t>(i) * q + i];
      double v = z[static_cast<size_t>(i)];
      for (int j = i + 1; j < q; ++j) v -= L[static_cast<size_t>(j) * q + i] * x[j];
      x[i] = d != 0 ? v / d : 0.0;
    }
  return quad;
}

const double* given_effects(const RmlState* s) {
  const size_t at = static_cast<size_t>(s->fit->subjectIndex) * static_cast<size_t>(s->nRandomCols);
  const std::vector<double>& u = s->fit->givenRandom;
  return at + static_cast<size_t>(s->nRandomCols) <= u.size() ? u.data() + at : nullptr;
}

// The current subject's u'G^- u into the residual quadratic form (gRoot
// current).
void given_objective(RmlState* s) {
  const double* u = given_effects(s);
  if (u != nullptr) s->fit->residQuadSum += root_solve(s->fit->gRoot, s->nRandomCols, u, nullptr);
}

// dG_k in full q x q storage for every active G-side parameter (empty for
// the others) into fit->dG.
void g_derivatives(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nRandomCols, nc = s->nCovParms;
  f.dG.assign(static_cast<size_t>(nc), {});
  std::vector<double> gk(static_cast<size_t>(std::max(1, s->gDiagonal ? q : q * (q + 1) / 2)));
  for (int k = 0; k < nc; ++k) {
    if (s->anyHeld && f.heldFlags[static_cast<size_t>(k)]) continue;
    const RmlCovBlock* b = block_of(s, k);
    if (b == nullptr || b->rSide) continue;
    rmlgd(s, k, gk.data());
    g_full(s, gk.data(), q, f.dG[static_cast<size_t>(k)]);
  }
  // The rows where each dG_k has a nonzero, and the nonzero elements of the
  // second derivatives of G by parameter pair (both triangles).
  f.dGRows.assign(static_cast<size_t>(nc), {});
  for (int k = 0; k < nc; ++k) {
    const std::vector<double>& D = f.dG[static_cast<size_t>(k)];
    for (int a = 0; a < q && !D.empty(); ++a)
      for (int e = 0; e < q; ++e)
        if (D[static_cast<size_t>(a) * q + e] != 0) {
          f.dGRows[static_cast<size_t>(k)].push_back(a);
          break;
        }
  }
  f.d2G.clear();
  if (!s->gSecondDerivs || !s->hessianWanted) return;
  f.d2G.assign(static_cast<size_t>(nc) * (nc + 1) / 2, {});
  for (int k = 0; k < nc; ++k)
    for (int j = 0; j <= k; ++j) {
      if (f.dG[static_cast<size_t>(k)].empty() || f.dG[static_cast<size_t>(j)].empty() || !rmlgdd(s, k, j)) continue;
      std::vector<RmlGEntry>& out = f.d2G[static_cast<size_t>(pk(k, j))];
      for (int a = 0; a < q; ++a)
        for (int b = 0; b <= a; ++b) {
          const double g = s->d2gWork[pk(a, b)];
          if (g == 0 || (s->gDiagonal && a != b)) continue;
          out.push_back({a, b, g});
          if (a != b) out.push_back({b, a, g});
        }
    }
}

// The current subject's derivatives of u'G^- u into grad2 and hess2
// (gRoot and dG current).
void given_derivatives(RmlState* s) {
  RmlFit& f = *s->fit;
  const double* u = given_effects(s);
  if (u == nullptr) return;
  const int q = s->nRandomCols, nc = s->nCovParms;
  std::vector<double> v(static_cast<size_t>(q));
  root_solve(f.gRoot, q, u, v.data());
  // dG_k v and, for the pairs, G^- dG_k v.
  std::vector<std::vector<double>> dv(static_cast<size_t>(nc)), gdv(static_cast<size_t>(nc));
  for (int k = 0; k < nc; ++k) {
    const std::vector<double>& D = f.dG[static_cast<size_t>(k)];
    if (D.empty()) continue;
    std::vector<double>& w = dv[static_cast<size_t>(k)];
    w.assign(static_cast<size_t>(q), 0.0);
    double quad = 0;
    for (int a = 0; a < q; ++a) {
      for (int e = 0; e < q; ++e) w[static_cast<size_t>(a)] += D[static_cast<size_t>(a) * q + e] * v[static_cast<size_t>(e)];
      quad += v[static_cast<size_t>(a)] * w[static_cast<size_t>(a)];
    }
    f.grad2[static_cast<size_t>(k)] -= quad;
    if (!s->hessianWanted) continue;
    gdv[static_cast<size_t>(k)].assign(static_cast<size_t>(q), 0.0);
    root_solve(f.gRoot, q, w.data(), gdv[static_cast<size_t>(k)].data());
    for (int l = 0; l <= k; ++l) {
      if (dv[static_cast<size_t>(l)].empty()) continue;
      double h = 0;
      for (int a = 0; a < q; ++a) h += dv[static_cast<size_t>(l)][static_cast<size_t>(a)] * gdv[static_cast<size_t>(k)][static_cast<size_t>(a)];
      if (s->gSecondDerivs && rmlgdd(s, k, l))
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b) {
            const double g = s->d2gWork[pk(a, b)];
            if (g != 0 && (!s->gDiagonal || a == b)) h -= v[static_cast<size_t>(a)] * g * v[static_cast<size_t>(b)] / 2;
          }
      f.hess2[static_cast<size_t>(pk(k, l))] += 2 * h;
    }
  }
}

int max_levels(const RmlSubjectList* l) {
  int m = 1;
  for (int e = 0; e < l->count; ++e) m = std::max(m, l->workBlock[e]);
  return m;
}

// Builds the matrix of the current subject (V path) or of R block b (R
// path) into vWork; returns its order.
int build(RmlState* s, bool rPath, int b) {
  if (rPath) {
    const int m = s->rBlockSizes[b];
    grow_vwork(s, m);
    s->rBlockIndex = b;
    rmlr(s);
    return m;
  }
  rmlvmat(s);
  return s->subjectObs;
}

// The R-side derivative (or second derivative, second >= 0) of the subject's
// R over its blocks on the V path: block diagonal, packed order n. Returns 1
// when some element is not zero.
int r_side_derivative(RmlState* s, int k, int second, int n, std::vector<double>& out) {
  out.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  std::vector<double> blk;
  int any = 0, o = 0;
  for (int b = 0; b < s->nRBlocks; ++b) {
    const int m = s->rBlockSizes[b];
    s->rBlockIndex = b;
    blk.assign(static_cast<size_t>(m) * (m + 1) / 2 + 1, 0.0);
    bool nonzero;
    if (second < 0) {
      rmlrd(s, k, blk.data());
      nonzero = !s->zeroDerivFlags[k];
    } else {
      grow_vwork(s, m);
      grow_d2v(s, m);
      nonzero = rmlrdd(s, k, second) != 0;
      if (nonzero) std::copy(s->d2vWork, s->d2vWork + static_cast<long>(m) * (m + 1) / 2, blk.begin());
    }
    if (nonzero) {
      any = 1;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j <= i; ++j) out[static_cast<size_t>(pk(o + i, o + j))] = blk[static_cast<size_t>(pk(i, j))];
    }
    o += m;
  }
  s->zeroDerivFlags[k] = any ? 0 : 1;
  return any;
}

}  // namespace

int rmlq_cross(RmlState* s);
int rmlqd_cross(RmlState* s);

namespace {
// Apart from rmlload, so that loading a subject of the other paths does not
// pay for its frame.
[[gnu::noinline]] void load_dense(RmlState* s);
}  // namespace

void rmlload(RmlState* s) {
  RmlFit& f = *s->fit;
  // The sparse equations of the group stay in memory.
  if (s->sparse) {
    s->subjectObs = 0;
    return;
  }
  // Without REPEATED the subject's cross-products are all the fit needs.
  if (s->modelKind == 1) {
    // Blocks kept in memory are read where they are (nothing writes to
    // the subject's cross-products after the data pass); one that must be
    // swept back, or one in the file, is copied into the held block.
    if (s->rawBlocks != nullptr && f.rawStatus.empty()) {
      s->mmeCross = s->rawBlocks + static_cast<long>(f.subjectIndex) * s->mmePackedSize;
      s->subjectObs = 0;
      return;
    }
    rml_read_raw(s, f.subjectIndex, s->mmeCross);
    if (!f.rawStatus.empty()) {
      std::vector<char> status(f.rawStatus);
      std::vector<double> work(static_cast<size_t>(s->mmeOrder) + 1);
      for (int k = s->nFixedCols - 1; k >= 0; --k)
        if (status[static_cast<size_t>(k)] == '1') zsweep(s->mmeCross, k, s->mmeOrder, status.data(), work.data(), 0.0);
    }
    s->subjectObs = 0;
    return;
  }
  load_dense(s);
}

namespace {

// A subject's observations for the dense path.
void load_dense(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, qz = s->nRandomCols, N = s->observationCount;
  const int nResp = std::max(1, s->nResponses);
  int count;
  if (s->subjectBlocked)
    count = s->randomSubjects->levelCounts[static_cast<long>(s->subjectEffectEntry) * max_levels(s->randomSubjects) +
                                           f.subjectIndex];
  else if (s->modelKind != 0)
    count = N;
  else
    count = s->repeatedSubjects->count > 0 ? s->repeatedSubjects->levelCounts[f.subjectIndex] : 1;
  const size_t cap = static_cast<size_t>(std::max(count, 1));
  if (!f.zSparse && f.zBuf.size() < cap * std::max(qz, 1)) f.zBuf.resize(cap * std::max(qz, 1));
  f.zStart.assign(1, 0);
  f.zCol.clear();
  f.zVal.clear();
  if (f.yObs.size() < cap) {
    f.xRows.resize(cap * std::max(p, 1));
    f.yObs.resize(cap);
    f.givenResidual.resize(cap);
    f.wBuf.resize(cap);
    f.rBlockSizes.resize(cap + 1);
    f.rBlockRows.resize(cap + 1);
    for (int b = 0; b < s->blockCount; ++b) {
      const RmlCovBlock& blk = s->covBlocks[b];
      if (!blk.rSide) continue;
      f.rowFlags[static_cast<size_t>(b)].resize(cap);
      f.rowPositions[static_cast<size_t>(b)].resize(cap);
      const int width = blk.type == kCovSP ? blk.coordinates : (blk.type == kCovLocalAdd ? 1 : blk.effectCount);
      f.rowData[static_cast<size_t>(b)].resize(cap * std::max(width, 1));
    }
  }
  for (int b = 0; b < s->blockCount; ++b) {
    RmlCovBlock& blk = s->covBlocks[b];
    if (!blk.rSide) continue;
    blk.rowFlags = f.rowFlags[static_cast<size_t>(b)].data();
    blk.rowPositions = f.rowPositions[static_cast<size_t>(b)].data();
    blk.rowData = f.rowData[static_cast<size_t>(b)].data();
  }
  if (s->pomGiven) {
    if (f.pomMeans.size() < cap) f.pomMeans.resize(cap);
    s->pomMeans = f.pomMeans.data();
  }
  s->zRows = f.zBuf.data();
  s->weights = s->weightCount ? f.wBuf.data() : nullptr;
  s->rBlockSizes = f.rBlockSizes.data();
  f.record.resize(static_cast<size_t>(std::max(s->obsRecordLength, 1)));
  double* rec = f.record.data();

  const int rStart = p + f.randomRowLength + nResp;
  const int rCoordStart = rStart + s->rIndexCount + s->rowDataSize1;
  const int wSlot = rCoordStart + s->rowDataSize2;
  const int modSlot = wSlot + (s->weightCount ? 1 : 0);
  const bool repSub = s->repeatedModel != nullptr && s->repeatedSubjects->count > 0 && s->repeatedSubjects->obsLevels;
  const bool rankTable = s->randomSubjects != nullptr && s->randomSubjects->obsRanks != nullptr;

  s->nRBlocks = 1;
  int n = 0, used = 0, kept = 0, blockStartUsed = 0, blockStartKept = 0, position = 0;
  int currentRep = -1;
  bool first = true;
  for (int k = 0; k < count; ++k, ++f.nextObsRecord) {
    const long r = f.nextObsRecord;
    if (r >= N) break;
    if (s->obsExcluded[r]) continue;
    if (rml_read_obs(s, r, rec) < 0) continue;
    const double y = rec[p + f.randomRowLength];
    const bool missingY = qor_is_missing(y);
    const double w = s->weightCount ? rec[wSlot] : 1.0;
    if (!s->reloadAllObs && (missingY || (s->weightCount && (qor_is_missing(w) || !(w > 0))))) continue;
    // R blocks: a new REPEATED subject, or every record without one.
    const int rep = repSub ? s->repeatedSubjects->obsLevels[r] : -1;
    if (!first && (repSub ? rep != currentRep : true)) {
      f.rBlockSizes[static_cast<size_t>(s->nRBlocks) - 1] = used - blockStartUsed;
      f.rBlockRows[static_cast<size_t>(s->nRBlocks) - 1] = kept - blockStartKept;
      blockStartUsed = used;
      blockStartKept = kept;
      ++s->nRBlocks;
      position = 0;
    }
    currentRep = rep;
    first = false;
    if (s->reloadAllObs && missingY)
      ++kept;
    else
      ++used;
    std::copy(rec, rec + p, f.xRows.begin() + static_cast<long>(n) * p);
    // Z row: every G-side block's columns at its offset.
    if (qz > 0) {
      double* z = f.zSparse ? nullptr : f.zBuf.data() + static_cast<long>(n) * qz;
      if (z != nullptr) std::fill(z, z + qz, 0.0);
      int c = 0, cursor = p;
      for (int b = 0; b < s->blockCount; ++b) {
        const RmlCovBlock& blk = s->covBlocks[b];
        if (blk.rSide) continue;
        const int d = blk.dimension;
        const int g = blk.groupEntry >= 0 && s->randomGroups->obsLevels != nullptr
                          ? s->randomGroups->obsLevels[static_cast<long>(blk.groupEntry) * N + r]
                          : 0;
        if (g == blk.group) {
          int off = 0;
          if (blk.subjectEntry >= 0) {
            if (rankTable)
              off = d * s->randomSubjects->obsRanks[static_cast<long>(blk.subjectEntry) * N + r];
            else if (!s->subjectBlocked && s->randomSubjects->obsLevels != nullptr)
              off = d * std::max(0, s->randomSubjects->obsLevels[static_cast<long>(blk.subjectEntry) * N + r]);
          }
          for (int t = 0; t < d && c + off + t < qz; ++t)
            if (z != nullptr) {
              z[c + off + t] = rec[cursor + t];
            } else if (rec[cursor + t] != 0) {
              f.zCol.push_back(c + off + t);
              f.zVal.push_back(rec[cursor + t]);
            }
          cursor += d;
        }
        c += d * blk.subjects;
      }
    }
    if (f.zSparse) f.zStart.push_back(static_cast<int32_t>(f.zCol.size()));
    f.yObs[static_cast<size_t>(n)] = y;
    if (s->pomGiven && f.pomBeta.size() >= static_cast<size_t>(p)) {
      double mu = 0;
      for (int j = 0; j < p; ++j) mu += rec[j] * f.pomBeta[static_cast<size_t>(j)];
      f.pomMeans[static_cast<size_t>(n)] = mu;
    }
    if (s->weightCount) f.wBuf[static_cast<size_t>(n)] = w;
    if (s->modResGiven) f.givenResidual[static_cast<size_t>(n)] = rec[modSlot];
    // R-side blocks: flags, positions and row data.
    int cursor = rStart, coord = rCoordStart;
    for (int b = 0; b < s->blockCount; ++b) {
      RmlCovBlock& blk = s->covBlocks[b];
      if (!blk.rSide) continue;
      uint16_t& flagOut = blk.rowFlags[n];
      int16_t& posOut = blk.rowPositions[n];
      if (blk.type == kCovLocalAdd) {
        blk.rowData[n] = rec[cursor];
        flagOut = rec[cursor] != 0;
        posOut = static_cast<int16_t>(position);
        cursor += 1;
      } else if (blk.type == kCovPOM) {
        // The row's mean is pomMeans[n]: its position among the block's rows.
        flagOut = 1;
        posOut = static_cast<int16_t>(position);
      } else if (blk.type == kCovLocalExp || blk.type == kCovLocalQuad) {
        for (int e = 0; e < blk.effectCount; ++e) blk.rowData[static_cast<long>(n) * blk.effectCount + e] = rec[cursor + e];
        flagOut = 1;
        posOut = static_cast<int16_t>(position);
        cursor += blk.effectCount;
      } else {
        const int g = blk.groupEntry >= 0 && s->repeatedGroups->obsLevels != nullptr
                          ? s->repeatedGroups->obsLevels[static_cast<long>(blk.groupEntry) * N + r]
                          : 0;
        if (g == blk.group) {
          flagOut = 1;
          if (blk.type >= kCovUNAR && blk.type <= kCovUNUN)
            posOut = static_cast<int16_t>(blk.secondDimension * static_cast<int>(rec[cursor]) + static_cast<int>(rec[cursor + 1]));
          else
            posOut = static_cast<int16_t>(blk.residualEffect ? position : static_cast<int>(rec[cursor]));
          if (blk.type == kCovSP) {
            for (int e = 0; e < blk.coordinates; ++e) blk.rowData[static_cast<long>(n) * blk.coordinates + e] = rec[coord + e];
            coord += blk.coordinates;
          }
          cursor += blk.effectCount;
        } else {
          flagOut = 0;
        }
      }
    }
    ++n;
    ++position;
  }
  s->subjectObs = n;
  // The extent of the subject's coordinates in each SP block.
  if (f.spSpan.empty()) {
    f.spSpan.assign(static_cast<size_t>(s->blockCount), 0.0);
    f.spRange.assign(static_cast<size_t>(s->blockCount), {});
  }
  for (int b = 0; b < s->blockCount; ++b) {
    const RmlCovBlock& blk = s->covBlocks[b];
    if (!blk.rSide || blk.type != kCovSP || blk.coordinates <= 0) continue;
    std::vector<double>& range = f.spRange[static_cast<size_t>(b)];
    range.resize(static_cast<size_t>(blk.coordinates), 0.0);
    double span = 0;
    for (int e = 0; e < blk.coordinates; ++e) {
      double lo = 0, hi = 0;
      bool any = false;
      for (int i = 0; i < n; ++i) {
        if (!blk.rowFlags[i]) continue;
        const double v = blk.rowData[static_cast<long>(i) * blk.coordinates + e];
        if (!std::isfinite(v)) continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      const double d = hi - lo;
      range[static_cast<size_t>(e)] = std::max(range[static_cast<size_t>(e)], d);
      span += d * d;
    }
    f.spSpan[static_cast<size_t>(b)] = std::max(f.spSpan[static_cast<size_t>(b)], std::sqrt(span));
  }
  f.rBlockSizes[static_cast<size_t>(s->nRBlocks) - 1] = used - blockStartUsed;
  f.rBlockRows[static_cast<size_t>(s->nRBlocks) - 1] = kept - blockStartKept;
  if (n == 0) s->nRBlocks = 0;
  if (s->sscpPass) rml_sscp_accumulate(s);
}

}  // namespace

namespace {
// The dense paths of a subject's objective and derivative pieces (below),
// apart so that a subject of the other paths does not pay for their frames.
[[gnu::noinline]] int dense_objective(RmlState* s);
[[gnu::noinline]] int dense_derivatives(RmlState* s);
// The R path of models with RANDOM and REPEATED (at the end of the file).
bool g_inverse_usable(const RmlState* s);
[[gnu::noinline]] int mixed_objective(RmlState* s);
[[gnu::noinline]] int mixed_derivatives(RmlState* s);
}  // namespace

int rmlq(RmlState* s) {
  // The final objective pass prints the G tables before its first subject
  // and the V tables of each listed subject before its pieces, and notes a
  // G that is not positive definite at its last subject.
  // Later passes at the final parameters (those of the inference) print
  // nothing again.
  RmlFit& f = *s->fit;
  if (s->finalPass && s->objectivePass && !f.matrixTablesDone) {
    if (s->modelKind != 0) {
      if (f.subjectIndex == 0) rml_g_tables(s);
      rml_v_tables(s);
      if (f.subjectIndex == s->nSubjects - 1) rml_g_note(s);
    }
    rml_r_tables(s);
    if (f.subjectIndex >= s->nSubjects - 1) f.matrixTablesDone = true;
  }
  if (s->sparse) return rml_sparse_w(s);
  if (s->modelKind == 1) return rmlq_cross(s);
  return dense_objective(s);
}

namespace {

// The objective pass's sums cleared at its first subject, its note of a
// V that is not positive definite armed again.
void start_objective_pass(RmlState* s, RmlFit& f) {
  f.logDetSum = f.residQuadSum = f.objThird = 0;
  std::fill(f.xvyCross.begin(), f.xvyCross.end(), 0.0);
  s->npdNoteArmed = 1;
  f.npdSubjects = 0;
  if (s->logNote) xpmlog(337, 352, s->iteration);
}

// A subject (or its R blocks) of the objective pass on the dense path.
int dense_objective(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, n = s->subjectObs;
  const bool rPath = s->modelKind == 0;
  if (s->debugTrace) xpslog("iter=%d subject=%d size=%d\n", s->iteration, f.subjectIndex, n);
  if (f.subjectIndex == 0) {
    if (s->objectivePass) start_objective_pass(s, f);
    // Whether G is positive definite at this point (the convergence table
    // reports it); V takes G as it is.
    if (s->objectivePass && !rPath && !s->gAbsent && s->nRandomCols > 0) rmlgi(s);
    s->gForm = -1;  // G at the current parameters
    // With RANDOM and REPEATED the R blocks are factored alone whenever G
    // can be used through its inverse; otherwise V is.
    if (s->objectivePass)
      f.mixedRPath = s->modelKind == 2 && !s->sparseDerivCall && s->nRandomCols > 0 && g_inverse_usable(s);
    if (!rPath && !f.mixedRPath && random_given(s)) g_root(s);
  }
  if (s->modelKind == 2 && f.mixedRPath) return mixed_objective(s);
  if (!rPath && s->objectivePass && random_given(s)) given_objective(s);
  const int nb = rPath ? s->nRBlocks : (n > 0 ? 1 : 0);
  int off = 0, running = f.rBlockRunning;
  for (int b = 0; b < nb; ++b) {
    const int m = build(s, rPath, b);
    if (m == 0) continue;
    double* V = s->vWork;
    int bad = -1;
    const double sum = factor(s, V, m, &bad);
    if (s->objectivePass) add_log_det(s, sum, bad, rPath ? "R" : "V", (rPath ? running : f.subjectIndex) + 1);
    if (f.logDetSum == DBL_MAX) {
      f.objective = DBL_MAX;
      if (!s->finalPass) {
        f.rBlockRunning += s->nRBlocks;
        return 1;
      }
      repair(s, V, m);
    }
    // K [X y], then the cross-products.
    std::vector<double>& w = f.work1;
    const int c = p + 1;
    w.resize(static_cast<size_t>(m) * c);
    for (int i = 0; i < m; ++i) {
      std::copy(f.xRows.begin() + static_cast<long>(off + i) * p, f.xRows.begin() + static_cast<long>(off + i + 1) * p,
                w.begin() + static_cast<long>(i) * c);
      w[static_cast<size_t>(i) * c + p] = f.yObs[static_cast<size_t>(off + i)];
    }
    lsolve(V, m, w.data(), c);
    if (s->objectivePass) {
      double* xv = f.xvyCross.data();
      for (int i = 0; i < m; ++i) {
        const double* row = w.data() + static_cast<long>(i) * c;
        double* t = xv;
        for (int a = 0; a < c; ++a) {
          const double ra = row[a];
          if (ra != 0)
            for (int b2 = 0; b2 <= a; ++b2) t[b2] += ra * row[b2];
          t += a + 1;
        }
      }
    }
    if (s->modResGiven) {
      std::vector<double> mres(f.givenResidual.begin() + off, f.givenResidual.begin() + off + m);
      lsolve(V, m, mres.data(), 1);
      for (double v : mres) f.residQuadSum += v * v;
    }
    off += m;
    ++running;
  }
  f.rBlockRunning += rPath ? nb : s->nRBlocks;
  return 0;
}

}  // namespace

int rmlqd(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, XP = s->xPackedSize;
  if (f.subjectIndex == 0) {
    // The mixed-model-equation path (no REPEATED statement, or the sparse
    // equations) has a note of its own.
    // On the R path with RANDOM and REPEATED the pass runs both: the
    // random effects' pieces from the absorption, the R blocks' pieces
    // (then corrected for the random effects, note 357).
    if (s->logNote && s->modelKind == 2 && f.mixedRPath) xpmlog(337, 395, s->iteration);
    if (s->logNote) xpmlog(337, s->sparse || s->modelKind == 1 ? 395 : 355, s->iteration);
    std::fill(f.grad1.begin(), f.grad1.end(), 0.0);
    std::fill(f.grad2.begin(), f.grad2.end(), 0.0);
    std::fill(f.grad3.begin(), f.grad3.end(), 0.0);
    std::fill(f.hess1.begin(), f.hess1.end(), 0.0);
    std::fill(f.hess2.begin(), f.hess2.end(), 0.0);
    std::fill(f.hess3.begin(), f.hess3.end(), 0.0);
    std::fill(f.covParmInfo.begin(), f.covParmInfo.end(), 0.0);
    std::fill(f.xvxDeriv.begin(), f.xvxDeriv.end(), 0.0);
    std::fill(f.xvxDerivPacked.begin(), f.xvxDerivPacked.end(), 0.0);
    std::fill(f.xvxSecond.begin(), f.xvxSecond.end(), 0.0);
    std::fill(f.empiricalMiddle.begin(), f.empiricalMiddle.end(), 0.0);
    // C C' = (X'V^-1X)^-: the root of the swept X block.
    std::copy(f.xvyCross.begin(), f.xvyCross.begin() + XP, f.xvySwept.begin());
    for (int j = 0; j < p; ++j) {
      const double d = std::fabs(f.xvySwept[static_cast<size_t>(pk(j, j))]);
      zchol(j, f.xvySwept.data(), d != 0 ? s->cholTol * d : s->cholTol);
    }
    s->gForm = -1;
  }
  if (s->debugTrace) xpslog("Derivatives for Subject %d\n", f.subjectIndex);
  if (s->sparse) return rml_sparse_wd(s);
  if (s->modelKind == 1) return rmlqd_cross(s);
  if (s->modelKind == 2 && f.mixedRPath) return mixed_derivatives(s);
  return dense_derivatives(s);
}

namespace {

// A subject's derivative pieces on the dense path.
int dense_derivatives(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, qz = s->nRandomCols, nc = s->nCovParms, n = s->subjectObs;
  const bool rPath = s->modelKind == 0;
  const bool reml = s->xLogDetInProfile || s->scoringExpected;
  const bool modres = rml_given_residuals(s);
  const bool wantH = s->hessianWanted != 0;
  const bool hess2On = wantH && !s->scoring && !s->gAbsent;
  const int XP = s->xPackedSize;
  if (!rPath && random_given(s)) {
    if (f.subjectIndex == 0) {
      g_root(s);
      g_derivatives(s);
    }
    given_derivatives(s);
  }
  if (n == 0) return 0;
  const double* C = f.xvySwept.data();
  // Residuals and X C.
  std::vector<double> res(static_cast<size_t>(n)), xc(static_cast<size_t>(n) * std::max(p, 1), 0.0);
  for (int i = 0; i < n; ++i) {
    const double* x = f.xRows.data() + static_cast<long>(i) * p;
    double fit = 0;
    for (int k = 0; k < p; ++k) fit += x[k] * f.beta[static_cast<size_t>(k)];
    res[static_cast<size_t>(i)] = modres ? f.givenResidual[static_cast<size_t>(i)] : f.yObs[static_cast<size_t>(i)] - fit;
    for (int j = 0; j < p; ++j) {
      double v = 0;
      for (int k = j; k < p; ++k) v += x[k] * C[pk(k, j)];
      xc[static_cast<size_t>(i) * p + j] = v;
    }
  }
  // Which parameters are G-side.
  std::vector<char> gSide(static_cast<size_t>(nc), 0), skip(static_cast<size_t>(nc), 0);
  for (int k = 0; k < nc; ++k) {
    const RmlCovBlock* b = block_of(s, k);
    gSide[static_cast<size_t>(k)] = b != nullptr && !b->rSide;
    if (s->anyHeld && f.heldFlags[static_cast<size_t>(k)]) skip[static_cast<size_t>(k)] = 1;
  }
  const int nb = rPath ? s->nRBlocks : 1;
  int off = 0;
  std::vector<double> packed, tmp, gk;
  // The subject's Lc' X'V^-1 r for the empirical covariance.
  std::vector<double> score(f.empiricalMiddle.empty() ? 0 : static_cast<size_t>(p), 0.0);
  for (int b = 0; b < nb; ++b) {
    const int m = build(s, rPath, b);
    if (m == 0) continue;
    double* L = s->vWork;
    int bad = -1;
    factor(s, L, m, &bad);
    if (bad >= 0) repair(s, L, m);
    // Y = K X C, t = K r, KZ (V path).
    const int wz = rPath ? 0 : qz;
    const int c = p + 1 + wz;
    std::vector<double> w(static_cast<size_t>(m) * c);
    for (int i = 0; i < m; ++i) {
      double* row = w.data() + static_cast<long>(i) * c;
      std::copy(xc.begin() + static_cast<long>(off + i) * p, xc.begin() + static_cast<long>(off + i + 1) * p, row);
      row[p] = res[static_cast<size_t>(off + i)];
      if (wz > 0) std::copy(s->zRows + static_cast<long>(off + i) * qz, s->zRows + static_cast<long>(off + i + 1) * qz, row + p + 1);
    }
    lsolve(L, m, w.data(), c);
    auto Y = [&](int i, int j) { return w[static_cast<size_t>(i) * c + j]; };
    auto T = [&](int i) { return w[static_cast<size_t>(i) * c + p]; };
    if (!f.empiricalMiddle.empty())
      for (int j = 0; j < p; ++j)
        for (int i = 0; i < m; ++i) score[static_cast<size_t>(j)] += Y(i, j) * T(i);
    auto KZ = [&](int i, int j) { return w[static_cast<size_t>(i) * c + p + 1 + j]; };
    // Random-column space: A = Z'V^-1Z, u = Z'V^-1r, F = Z'V^-1XC.
    std::vector<double> A, u, F;
    if (wz > 0) {
      A.assign(static_cast<size_t>(qz) * qz, 0.0);
      u.assign(static_cast<size_t>(qz), 0.0);
      F.assign(static_cast<size_t>(qz) * std::max(p, 1), 0.0);
      for (int i = 0; i < m; ++i)
        for (int a = 0; a < qz; ++a) {
          const double za = KZ(i, a);
          if (za == 0) continue;
          for (int b2 = 0; b2 < qz; ++b2) A[static_cast<size_t>(a) * qz + b2] += za * KZ(i, b2);
          u[static_cast<size_t>(a)] += za * T(i);
          for (int j = 0; j < p; ++j) F[static_cast<size_t>(a) * p + j] += za * Y(i, j);
        }
    }
    // Per parameter: g_k = D_k t (m), E_k = D_k Y (m x p), and the matrix
    // for the pair traces (D_k for R-side, dG_k A and dG_k for G-side).
    std::vector<std::vector<double>> gv(static_cast<size_t>(nc)), E(static_cast<size_t>(nc)), D(static_cast<size_t>(nc)),
        H(static_cast<size_t>(nc)), G(static_cast<size_t>(nc)), B(static_cast<size_t>(nc));
    std::vector<char> active(static_cast<size_t>(nc), 0);
    for (int k = 0; k < nc; ++k) {
      if (skip[static_cast<size_t>(k)]) continue;
      if (gSide[static_cast<size_t>(k)]) {
        if (rPath) continue;
        gk.assign(static_cast<size_t>(s->gDiagonal ? qz : qz * (qz + 1) / 2), 0.0);
        rmlgd(s, k, gk.data());
        g_full(s, gk.data(), qz, G[static_cast<size_t>(k)]);
        const std::vector<double>& Gk = G[static_cast<size_t>(k)];
        // Gk u, Gk F, Gk A.
        std::vector<double> gu(static_cast<size_t>(qz), 0.0), gf(static_cast<size_t>(qz) * std::max(p, 1), 0.0);
        H[static_cast<size_t>(k)].assign(static_cast<size_t>(qz) * qz, 0.0);
        for (int a = 0; a < qz; ++a)
          for (int e = 0; e < qz; ++e) {
            const double g = Gk[static_cast<size_t>(a) * qz + e];
            if (g == 0) continue;
            gu[static_cast<size_t>(a)] += g * u[static_cast<size_t>(e)];
            for (int j = 0; j < p; ++j) gf[static_cast<size_t>(a) * p + j] += g * F[static_cast<size_t>(e) * p + j];
            for (int b2 = 0; b2 < qz; ++b2) H[static_cast<size_t>(k)][static_cast<size_t>(a) * qz + b2] += g * A[static_cast<size_t>(e) * qz + b2];
          }
        gv[static_cast<size_t>(k)].assign(static_cast<size_t>(m), 0.0);
        E[static_cast<size_t>(k)].assign(static_cast<size_t>(m) * std::max(p, 1), 0.0);
        for (int i = 0; i < m; ++i)
          for (int a = 0; a < qz; ++a) {
            const double za = KZ(i, a);
            if (za == 0) continue;
            gv[static_cast<size_t>(k)][static_cast<size_t>(i)] += za * gu[static_cast<size_t>(a)];
            for (int j = 0; j < p; ++j) E[static_cast<size_t>(k)][static_cast<size_t>(i) * p + j] += za * gf[static_cast<size_t>(a) * p + j];
          }
        double tr = 0;
        for (int a = 0; a < qz; ++a) tr += H[static_cast<size_t>(k)][static_cast<size_t>(a) * qz + a];
        f.grad1[static_cast<size_t>(k)] += tr;
      } else {
        if (rPath) {
          packed.assign(static_cast<size_t>(m) * (m + 1) / 2 + 1, 0.0);
          s->rBlockIndex = b;
          rmlrd(s, k, packed.data());
          if (s->zeroDerivFlags[k]) continue;
        } else if (!r_side_derivative(s, k, -1, m, packed)) {
          continue;
        }
        transform(L, m, packed.data(), D[static_cast<size_t>(k)], tmp);
        const std::vector<double>& Dk = D[static_cast<size_t>(k)];
        gv[static_cast<size_t>(k)].assign(static_cast<size_t>(m), 0.0);
        E[static_cast<size_t>(k)].assign(static_cast<size_t>(m) * std::max(p, 1), 0.0);
        double tr = 0;
        for (int i = 0; i < m; ++i) {
          tr += Dk[static_cast<size_t>(i) * m + i];
          for (int e = 0; e < m; ++e) {
            const double d = Dk[static_cast<size_t>(i) * m + e];
            if (d == 0) continue;
            gv[static_cast<size_t>(k)][static_cast<size_t>(i)] += d * T(e);
            for (int j = 0; j < p; ++j) E[static_cast<size_t>(k)][static_cast<size_t>(i) * p + j] += d * Y(e, j);
          }
        }
        f.grad1[static_cast<size_t>(k)] += tr;
        if (wz > 0) {
          // B_k = (KZ)' D_k (KZ) for the pairs with G-side parameters.
          std::vector<double> dz(static_cast<size_t>(m) * qz, 0.0);
          for (int i = 0; i < m; ++i)
            for (int e = 0; e < m; ++e) {
              const double d = Dk[static_cast<size_t>(i) * m + e];
              if (d == 0) continue;
              for (int a = 0; a < qz; ++a) dz[static_cast<size_t>(i) * qz + a] += d * KZ(e, a);
            }
          B[static_cast<size_t>(k)].assign(static_cast<size_t>(qz) * qz, 0.0);
          for (int i = 0; i < m; ++i)
            for (int a = 0; a < qz; ++a) {
              const double za = KZ(i, a);
              if (za == 0) continue;
              for (int b2 = 0; b2 < qz; ++b2) B[static_cast<size_t>(k)][static_cast<size_t>(a) * qz + b2] += za * dz[static_cast<size_t>(i) * qz + b2];
            }
        }
      }
      active[static_cast<size_t>(k)] = 1;
      const std::vector<double>& g = gv[static_cast<size_t>(k)];
      const std::vector<double>& Ek = E[static_cast<size_t>(k)];
      double q2 = 0;
      for (int i = 0; i < m; ++i) q2 += T(i) * g[static_cast<size_t>(i)];
      f.grad2[static_cast<size_t>(k)] -= q2;
      if (hess2On && !modres)
        for (int j = 0; j < p; ++j) {
          double v = 0;
          for (int i = 0; i < m; ++i) v += g[static_cast<size_t>(i)] * Y(i, j);
          f.xvxDeriv[static_cast<size_t>(k) * p + j] += v;
        }
      if (reml) {
        double* P = f.xvxDerivPacked.data() + static_cast<long>(k) * XP;
        for (int a = 0; a < p; ++a)
          for (int b2 = 0; b2 <= a; ++b2) {
            double v = 0;
            for (int i = 0; i < m; ++i) v += Y(i, a) * Ek[static_cast<size_t>(i) * p + b2];
            P[pk(a, b2)] += v;
          }
      }
    }
    // Pairs.
    if (wantH) {
      for (int k = 0; k < nc; ++k) {
        if (!active[static_cast<size_t>(k)]) continue;
        for (int j = 0; j <= k; ++j) {
          if (!active[static_cast<size_t>(j)]) continue;
          const long idx = static_cast<long>(k) * (k + 1) / 2 + j;
          const bool gk2 = gSide[static_cast<size_t>(k)], gj = gSide[static_cast<size_t>(j)];
          double trDD = 0;
          if (!gk2 && !gj) {
            const std::vector<double>&Dk = D[static_cast<size_t>(k)], &Dj = D[static_cast<size_t>(j)];
            for (size_t e = 0; e < Dk.size(); ++e) trDD += Dk[e] * Dj[e];
          } else if (gk2 && gj) {
            const std::vector<double>&Hk = H[static_cast<size_t>(k)], &Hj = H[static_cast<size_t>(j)];
            for (int a = 0; a < qz; ++a)
              for (int b2 = 0; b2 < qz; ++b2) trDD += Hk[static_cast<size_t>(a) * qz + b2] * Hj[static_cast<size_t>(b2) * qz + a];
          } else {
            const std::vector<double>& Gg = G[static_cast<size_t>(gk2 ? k : j)];
            const std::vector<double>& Br = B[static_cast<size_t>(gk2 ? j : k)];
            for (size_t e = 0; e < Gg.size(); ++e) trDD += Gg[e] * Br[e];
          }
          f.hess1[static_cast<size_t>(idx)] -= trDD;
          // The second-order term of the quadratic form; with given
          // residuals there is no solution for the fixed effects whose
          // change corrects it (xvxDeriv stays 0).
          if (hess2On) {
            double v = 0;
            for (int i = 0; i < m; ++i) v += gv[static_cast<size_t>(k)][static_cast<size_t>(i)] * gv[static_cast<size_t>(j)][static_cast<size_t>(i)];
            f.hess2[static_cast<size_t>(idx)] += 2 * v;
          }
          if (reml) {
            double v = 0;
            const std::vector<double>&Ek = E[static_cast<size_t>(k)], &Ej = E[static_cast<size_t>(j)];
            for (size_t e = 0; e < Ek.size(); ++e) v += Ek[e] * Ej[e];
            f.hess3[static_cast<size_t>(idx)] += 2 * v;
          }
          if (!f.xvxSecond.empty()) {
            const std::vector<double>&Ek = E[static_cast<size_t>(k)], &Ej = E[static_cast<size_t>(j)];
            double* Q = f.xvxSecond.data() + idx * XP;
            for (int a = 0; a < p; ++a)
              for (int b2 = 0; b2 <= a; ++b2) {
                double v = 0;
                for (int i = 0; i < m; ++i)
                  v += Ek[static_cast<size_t>(i) * p + a] * Ej[static_cast<size_t>(i) * p + b2] +
                       Ej[static_cast<size_t>(i) * p + a] * Ek[static_cast<size_t>(i) * p + b2];
                Q[pk(a, b2)] += v / 2;
              }
          }
          // Second derivatives.
          if (!gk2 && !gj && s->rSecondDerivs) {
            int any;
            if (rPath) {
              grow_vwork(s, m);
              grow_d2v(s, m);
              s->rBlockIndex = b;
              any = rmlrdd(s, k, j);
              if (any) packed.assign(s->d2vWork, s->d2vWork + static_cast<long>(m) * (m + 1) / 2);
            } else {
              any = r_side_derivative(s, k, j, m, packed);
              s->zeroDerivFlags[k] = 0;
            }
            if (any) {
              std::vector<double> U;
              transform(L, m, packed.data(), U, tmp);
              double tr = 0, quad = 0, xq = 0;
              for (int i = 0; i < m; ++i) {
                tr += U[static_cast<size_t>(i) * m + i];
                double ut = 0;
                for (int e = 0; e < m; ++e) ut += U[static_cast<size_t>(i) * m + e] * T(e);
                quad += T(i) * ut;
                if (reml)
                  for (int a = 0; a < p; ++a) {
                    double uy = 0;
                    for (int e = 0; e < m; ++e) uy += U[static_cast<size_t>(i) * m + e] * Y(e, a);
                    xq += Y(i, a) * uy;
                  }
              }
              f.hess1[static_cast<size_t>(idx)] += tr;
              if (!s->scoring && !s->gAbsent) f.hess2[static_cast<size_t>(idx)] -= quad;
              if (reml) f.hess3[static_cast<size_t>(idx)] -= xq;
            }
          } else if (gk2 && gj && s->gSecondDerivs && rmlgdd(s, k, j)) {
            std::vector<double> G2;
            g_full(s, s->d2gWork, qz, G2);
            // rmlgdd leaves a packed matrix even for a diagonal G.
            if (s->gDiagonal)
              for (int a = 0; a < qz; ++a)
                for (int b2 = 0; b2 < qz; ++b2) G2[static_cast<size_t>(a) * qz + b2] = s->d2gWork[pk(a, b2)];
            double tr = 0, quad = 0, xq = 0;
            for (int a = 0; a < qz; ++a)
              for (int b2 = 0; b2 < qz; ++b2) {
                const double g = G2[static_cast<size_t>(a) * qz + b2];
                if (g == 0) continue;
                tr += g * A[static_cast<size_t>(b2) * qz + a];
                quad += u[static_cast<size_t>(a)] * g * u[static_cast<size_t>(b2)];
                for (int c2 = 0; c2 < p; ++c2) xq += F[static_cast<size_t>(a) * p + c2] * g * F[static_cast<size_t>(b2) * p + c2];
              }
            f.hess1[static_cast<size_t>(idx)] += tr;
            if (!s->scoring && !s->gAbsent) f.hess2[static_cast<size_t>(idx)] -= quad;
            if (reml) f.hess3[static_cast<size_t>(idx)] -= xq;
          }
        }
      }
    }
    off += m;
  }
  if (!f.empiricalMiddle.empty())
    for (int a = 0; a < p; ++a)
      for (int b2 = 0; b2 <= a; ++b2) f.empiricalMiddle[static_cast<size_t>(pk(a, b2))] += score[static_cast<size_t>(a)] * score[static_cast<size_t>(b2)];
  return 0;
}

}  // namespace

void rmlqd_end(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, nc = s->nCovParms, XP = s->xPackedSize;
  const bool reml = s->xLogDetInProfile || s->scoringExpected;
  const bool modres = rml_given_residuals(s);
  if (s->hessianWanted && !s->scoring && !s->gAbsent && !modres) {
    for (int k = 0; k < nc; ++k)
      for (int j = 0; j <= k; ++j) {
        double v = 0;
        for (int a = 0; a < p; ++a) v += f.xvxDeriv[static_cast<size_t>(k) * p + a] * f.xvxDeriv[static_cast<size_t>(j) * p + a];
        f.covParmInfo[static_cast<size_t>(pk(k, j))] += v;
      }
    if (s->pder) rmlpsym("hess2add", f.covParmInfo.data(), nc);
    for (int i = 0; i < f.hessLen; ++i) f.hess2[static_cast<size_t>(i)] -= 2 * f.covParmInfo[static_cast<size_t>(i)];
  }
  if (reml) {
    for (int k = 0; k < nc; ++k) {
      const double* Pk = f.xvxDerivPacked.data() + static_cast<long>(k) * XP;
      if (s->derivStorage) {
        double tr = 0;
        for (int a = 0; a < p; ++a) tr += Pk[pk(a, a)];
        f.grad3[static_cast<size_t>(k)] -= tr;
      }
      if (s->hessianWanted)
        for (int j = 0; j <= k; ++j) {
          const double* Pj = f.xvxDerivPacked.data() + static_cast<long>(j) * XP;
          double tr = 0;
          for (int a = 0; a < p; ++a)
            for (int b = 0; b < p; ++b) tr += Pk[pk(a, b)] * Pj[pk(a, b)];
          f.hess3[static_cast<size_t>(pk(k, j))] -= tr;
        }
    }
  }
}

// Fits without a REPEATED statement: R = W^-1 (the weights), so a subject's
// V = W^-1 + Z G Z' is handled through the subject's cross-products
// [X Z y]'W[X Z y] (mmeCross, from "UTRAW"). With G = L_G S_G L_G' (a lower
// root that allows a singular G; S_G = I unless G is indefinite, when it
// holds the signs of G's pivots) and M = S_G + L_G' Z'WZ L_G = L S_M L':
//   log|V| = -sum ln w + log|det M|,
//   [X y]'V^-1[X y] = [X y]'W[X y] - U'S_M U,  U = L^-1 L_G' Z'W[X y],
//   Z'V^-1 Z = Z'WZ - T'S_M T,                  T = L^-1 L_G' Z'WZ,
// and every piece of a G-side parameter is a form in the random columns.
// V is positive definite exactly when M is not singular and has as many
// negative pivots as S_G (the inertia of [W^-1 Z L_G; L_G'Z' -S_G] counted
// through either Schur complement).
namespace {

// M = L diag(sign) L' of a symmetric, possibly indefinite, packed matrix,
// in place row by row; a pivot not above the relative tolerance gives a
// zero row. Returns the sum of ln L_jj.
double signed_factor(const RmlState* s, double* a, int m, std::vector<double>& sign) {
  sign.assign(static_cast<size_t>(m), 1.0);
  // The rows' sizes before the factorisation changes them (a zero
  // diagonal's from its row: an indefinite G with a variance at 0).
  std::vector<double> size(static_cast<size_t>(m));
  for (int j = 0; j < m; ++j) size[static_cast<size_t>(j)] = rml_pivot_size(a, m, j);
  double sum = 0;
  for (int j = 0; j < m; ++j) {
    const double dj = size[static_cast<size_t>(j)];
    for (int k = 0; k < j; ++k) {
      double v = a[pk(j, k)];
      for (int l = 0; l < k; ++l) v -= a[pk(j, l)] * a[pk(k, l)] * sign[static_cast<size_t>(l)];
      const double lkk = a[pk(k, k)];
      a[pk(j, k)] = lkk != 0 ? v / (lkk * sign[static_cast<size_t>(k)]) : 0.0;
    }
    double d = a[pk(j, j)];
    for (int l = 0; l < j; ++l) d -= a[pk(j, l)] * a[pk(j, l)] * sign[static_cast<size_t>(l)];
    const double tol = dj != 0 ? s->cholTol * dj : s->cholTol;
    if (std::fabs(d) <= tol) {
      for (int l = 0; l <= j; ++l) a[pk(j, l)] = 0;
      continue;
    }
    sign[static_cast<size_t>(j)] = d < 0 ? -1.0 : 1.0;
    a[pk(j, j)] = std::sqrt(std::fabs(d));
    sum += std::log(a[pk(j, j)]);
  }
  return sum;
}

// G = F diag(sign) F' of an indefinite packed G, by symmetric pivoting:
// each step takes the remaining row with the largest pivot, so that a
// variance at or near 0 beside its non-zero covariance is factored after
// the other (its pivot is then -c^2 / v). In order, a zero one ended as a
// zero row, which dropped the covariance with it (the objective jumped
// where the variance reached its bound 0), and a tiny one made the root's
// other entries c / sqrt(v) that cancelled in M (no objective at 1e-10).
// F (q x q by rows) is the root's rows put back in G's order: not
// triangular where rows were interchanged. A pivot not above the relative
// tolerance (against its row's size) gives a zero column.
void pivoted_signed_factor(const RmlState* s, std::vector<double>& a, int m, std::vector<double>& sign,
                           std::vector<double>& F) {
  sign.assign(static_cast<size_t>(m), 1.0);
  F.assign(static_cast<size_t>(m) * m, 0.0);
  std::vector<double> size(static_cast<size_t>(m));
  for (int j = 0; j < m; ++j) size[static_cast<size_t>(j)] = rml_pivot_size(a.data(), m, j);
  std::vector<char> done(static_cast<size_t>(m), 0);
  // Column j of the root, l(., j), in G's own row order.
  for (int step = 0; step < m; ++step) {
    int best = -1;
    double bestRatio = -1;
    for (int i = 0; i < m; ++i) {
      if (done[static_cast<size_t>(i)]) continue;
      const double d = std::fabs(a[static_cast<size_t>(pk(i, i))]);
      if (d > bestRatio) best = i, bestRatio = d;
    }
    done[static_cast<size_t>(best)] = 1;
    const double d = a[static_cast<size_t>(pk(best, best))], sz = size[static_cast<size_t>(best)];
    const double tol = sz != 0 ? s->cholTol * sz : s->cholTol;
    if (std::fabs(d) <= tol) continue;
    const double root = std::sqrt(std::fabs(d)), sg = d < 0 ? -1.0 : 1.0;
    sign[static_cast<size_t>(step)] = sg;
    for (int i = 0; i < m; ++i)
      F[static_cast<size_t>(i) * m + step] = i == best ? root : (done[static_cast<size_t>(i)] ? 0.0 : a[static_cast<size_t>(pk(i, best))] / (root * sg));
    // The remaining rows less this pivot's part.
    for (int i = 0; i < m; ++i) {
      if (done[static_cast<size_t>(i)]) continue;
      const double fi = F[static_cast<size_t>(i) * m + step];
      for (int k = 0; k <= i; ++k)
        if (!done[static_cast<size_t>(k)]) a[static_cast<size_t>(pk(i, k))] -= fi * F[static_cast<size_t>(k) * m + step] * sg;
    }
  }
}

// G at the current parameters and its lower root (rows of a zero pivot
// stay zero), q x q by rows.
void g_root(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nRandomCols;
  rmlg(s);
  std::vector<double> packed(static_cast<size_t>(q) * (q + 1) / 2, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j)
      packed[static_cast<size_t>(pk(i, j))] = s->gDiagonal ? (i == j ? s->gMatrix[i] : 0.0) : s->gMatrix[pk(i, j)];
  for (int j = 0; j < q; ++j) {
    const double d = std::fabs(packed[static_cast<size_t>(pk(j, j))]);
    zchol(j, packed.data(), d != 0 ? s->cholTol * d : s->cholTol);
  }
  f.gRoot.assign(static_cast<size_t>(q) * q, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) f.gRoot[static_cast<size_t>(i) * q + j] = packed[static_cast<size_t>(pk(i, j))];
  // A diagonal G with a negative variance (a method-of-moments estimate):
  // roots of the absolute values and their signs.
  f.gSign.clear();
  f.gFactor.clear();
  if (!s->gDiagonal) {
    // An indefinite G (an unstructured block may be one: only V must be
    // positive definite) keeps its negative pivots as G = L_G diag(gSign)
    // L_G'; the root above, which zeroes them, serves given random effects.
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) packed[static_cast<size_t>(pk(i, j))] = s->gMatrix[pk(i, j)];
    std::vector<double> sign, F;
    pivoted_signed_factor(s, packed, q, sign, F);
    if (std::any_of(sign.begin(), sign.end(), [](double v) { return v < 0; })) {
      f.gSign = sign;
      f.gFactor = std::move(F);
    }
  } else if (std::any_of(s->gMatrix, s->gMatrix + q, [](double g) { return g < 0; })) {
    f.gSign.assign(static_cast<size_t>(q), 1.0);
    for (int i = 0; i < q; ++i) {
      const double g = s->gMatrix[i];
      f.gSign[static_cast<size_t>(i)] = g < 0 ? -1.0 : 1.0;
      f.gRoot[static_cast<size_t>(i) * q + i] = std::sqrt(std::fabs(g));
    }
  }
}

// Where a subject's pieces go: L_G' Z'WZ (q x q), L_G' Z'W[X y] (q x
// (p+1)), M's root (packed) and U = L^-1 L_G' Z'W[X y] (q x (p+1)).
struct CrossPieces {
  double *lgs, *lgb, *L, *U;
};

// Doubles a subject keeps of its pieces: L_G' Z'WZ, M's root and U.
size_t kept_size(int p, int q) {
  const size_t Q = static_cast<size_t>(q);
  return Q * Q + Q * (Q + 1) / 2 + Q * (static_cast<size_t>(p) + 1);
}

// The most doubles the kept pieces of all the subjects may take (32 MiB);
// a larger fit forms them again in the derivative pass.
constexpr size_t kKeptLimit = size_t{1} << 22;

// Sizes the work of the cross path at the start of a pass (the sizes follow
// from the model), so that a subject allocates nothing.
void cross_size(RmlState* s) {
  RmlFit::CrossWork& w = s->fit->cross;
  const size_t p = static_cast<size_t>(s->nFixedCols), q = static_cast<size_t>(s->nRandomCols), c = p + 1;
  w.lgs.resize(q * q);
  w.lgb.resize(q * c);
  w.L.resize(q * (q + 1) / 2);
  w.U.resize(q * c);
  w.T.resize(q * q);
  w.Ut.resize(c * q);
  w.A.resize(q * q);
  w.zv.resize(q * c);
  w.u.resize(q);
  w.F.resize(q * std::max<size_t>(p, 1));
  w.row.resize(std::max<size_t>(p, 1));
  // The places of the cross-products a subject reads (the response's
  // column is at mmeYPos).
  const auto col = [p, s](size_t j) { return j < p ? static_cast<long>(j) : static_cast<long>(s->mmeYPos); };
  w.xyAt.resize(c * (c + 1) / 2);
  for (size_t a = 0, t = 0; a < c; ++a)
    for (size_t b = 0; b <= a; ++b) w.xyAt[t++] = pk(col(a), col(b));
  w.zAt.resize(q * (q + c));
  for (size_t a = 0; a < q; ++a) {
    long* row = w.zAt.data() + a * (q + c);
    for (size_t b = 0; b < q; ++b) row[b] = pk(static_cast<long>(p + a), static_cast<long>(p + b));
    for (size_t j = 0; j < c; ++j) row[q + j] = pk(static_cast<long>(p + a), col(j));
  }
}

// The start of an objective pass (G's root current): whether it keeps the
// subjects' pieces. It does when G has no negative pivot (M then has no
// signs) and the pieces of all the subjects fit in kKeptLimit doubles.
void keep_begin(RmlState* s) {
  RmlFit& f = *s->fit;
  RmlFit::CrossWork& w = f.cross;
  const size_t total = kept_size(s->nFixedCols, s->nRandomCols) * static_cast<size_t>(std::max(s->nSubjects, 0));
  w.keptCount = 0;
  w.keeping = f.gSign.empty() && s->nRandomCols > 0 && total <= kKeptLimit;
  if (!w.keeping) return;
  w.kept.resize(total);
  w.keptRoot = f.gRoot;
  w.keptTol = s->cholTol;
}

// Whether the derivative pass (G's root current) finds the pieces of every
// subject kept by the last objective pass at the same G and tolerance; the
// root is compared bit for bit, as the pieces are.
bool kept_current(const RmlState* s) {
  const RmlFit& f = *s->fit;
  const RmlFit::CrossWork& w = f.cross;
  return w.keeping && w.keptCount == s->nSubjects && f.gSign.empty() && w.keptTol == s->cholTol &&
         w.keptRoot.size() == f.gRoot.size() &&
         std::memcmp(w.keptRoot.data(), f.gRoot.data(), f.gRoot.size() * sizeof(double)) == 0;
}

// The current subject's slot of the kept pieces (lgb in the work, as no
// later pass reads it).
CrossPieces kept_pieces(RmlState* s) {
  RmlFit::CrossWork& w = s->fit->cross;
  const int p = s->nFixedCols, q = s->nRandomCols;
  const size_t Q = static_cast<size_t>(q);
  double* at = w.kept.data() + kept_size(p, q) * static_cast<size_t>(s->fit->subjectIndex);
  return {at, w.lgb.data(), at + Q * Q, at + Q * Q + Q * (Q + 1) / 2};
}

CrossPieces work_pieces(RmlFit::CrossWork& w) { return {w.lgs.data(), w.lgb.data(), w.L.data(), w.U.data()}; }

// Calls body.template operator()<QN>() with QN = q for the orders 1 to 4
// (the loops over the random columns then unroll; the arithmetic is the
// same), QN = 0 (q read at run time) otherwise.
template <class Body>
auto with_order(int q, Body&& body) {
  switch (q) {
    case 1: return body.template operator()<1>();
    case 2: return body.template operator()<2>();
    case 3: return body.template operator()<3>();
    case 4: return body.template operator()<4>();
    default: return body.template operator()<0>();
  }
}

// As with_order, with body.template operator()<QN, PN>() and PN = p (the
// fixed columns) fixed too where both orders are small: q up to 2 and p
// from 1 to 3 (a random intercept or slope beside a few fixed effects).
template <class Body>
auto with_orders(int q, int p, Body&& body) {
  if (q >= 1 && q <= 2 && p >= 1 && p <= 3) {
    switch (q * 4 + p) {
      case 5: return body.template operator()<1, 1>();
      case 6: return body.template operator()<1, 2>();
      case 7: return body.template operator()<1, 3>();
      case 9: return body.template operator()<2, 1>();
      case 10: return body.template operator()<2, 2>();
      default: return body.template operator()<2, 3>();
    }
  }
  return with_order(q, [&body]<int QN>() { return body.template operator()<QN, 0>(); });
}

// The subject's quantities from mmeCross into out (sized by cross_size):
// L_G' Z'WZ, L_G' Z'W[X y], M's root L (packed) and U = L^-1 L_G' Z'W[X y]
// (q x (p+1)). Returns the sum of ln L_jj; *vPositive tells whether V is
// positive definite. QN > 0 and PN > 0 are q and p fixed at compile time
// (see with_orders).
template <int QN, int PN>
double cross_factor(RmlState* s, const CrossPieces& out, bool* vPositive) {
  RmlFit& f = *s->fit;
  const int p = PN > 0 ? PN : s->nFixedCols, q = QN > 0 ? QN : s->nRandomCols, c = p + 1;
  const size_t Q = static_cast<size_t>(q), C = static_cast<size_t>(c);
  const double* m = s->mmeCross;
  const double* G = f.gFactor.empty() ? f.gRoot.data() : f.gFactor.data();
  // LgS = L_G' S (q x q), LgB = L_G' B (q x c), S = Z'WZ and B = Z'W[X y]:
  // row p + a of the packed cross-products holds S(a, b) for b <= a at
  // p + b and B(a, j) for the fixed columns j at j; the rest of S(a, .) is
  // down column p + a, and B(a, y) is in the row of y.
  double* lgs = out.lgs;
  double* lgb = out.lgb;
  std::fill_n(lgs, Q * Q, 0.0);
  std::fill_n(lgb, Q * C, 0.0);
  const double* yRow = m + pk(p + q, 0);
  // L_G'(e, a) = L_G(a, e), nonzero for a >= e when L_G is G's lower root;
  // the factor of an indefinite G is not triangular.
  const bool full = !f.gFactor.empty();
  for (int e = 0; e < q; ++e)
    for (int a = full ? 0 : e; a < q; ++a) {
      const double g = G[static_cast<size_t>(a) * Q + e];
      if (g == 0) continue;
      const double* row = m + pk(p + a, 0);
      double* ls = lgs + static_cast<size_t>(e) * Q;
      for (int b = 0; b <= a; ++b) ls[b] += g * row[p + b];
      for (int b = a + 1; b < q; ++b) ls[b] += g * m[pk(p + b, p + a)];
      double* lb = lgb + static_cast<size_t>(e) * C;
      for (int j = 0; j < p; ++j) lb[j] += g * row[j];
      lb[p] += g * yRow[p + a];
    }
  // M = I + L_G' S L_G (diag(gSign) in place of I when G has a negative
  // variance).
  double* L = out.L;
  const double* gSign = f.gSign.empty() ? nullptr : f.gSign.data();
  for (int a = 0; a < q; ++a) {
    const double* la = lgs + static_cast<size_t>(a) * Q;
    double* Lrow = L + pk(a, 0);
    for (int b = 0; b <= a; ++b) {
      double v = a == b ? (gSign == nullptr ? 1.0 : gSign[a]) : 0.0;
      if (s->gDiagonal)  // L_G diagonal
        v += la[b] * G[static_cast<size_t>(b) * Q + b];
      else
        for (int e = full ? 0 : b; e < q; ++e) v += la[e] * G[static_cast<size_t>(e) * Q + b];
      Lrow[b] = v;
    }
  }
  int bad = -1;
  f.mSign.clear();
  // M has no units (I + L_G'Z'WZ L_G): its pivots are judged against pdTol,
  // not against a floor in the units of the variances.
  const double sum = gSign == nullptr ? factor<QN>(s, L, q, &bad, s->pdTol) : signed_factor(s, L, q, f.mSign);
  if (gSign == nullptr) {
    *vPositive = true;  // M = I + L_G'Z'WZ L_G
  } else {
    // V is positive definite when M has as many negative pivots as G
    // (a diagonal G's signs, or the pivots of its signed root) and none is
    // 0: a negative variance whose subject's V is singular (a component of
    // the method of moments at -Var(Residual)/k) is not.
    const auto negative = [](const std::vector<double>& v) { return std::count(v.begin(), v.end(), -1.0); };
    bool singular = false;
    for (int j = 0; j < q; ++j) singular = singular || L[pk(j, j)] == 0;
    *vPositive = !singular && negative(f.mSign) == negative(f.gSign);
  }
  std::copy_n(lgb, Q * C, out.U);
  lsolve<QN>(L, q, out.U, c);
  return sum;
}

// MODEL MODRES= (givenCross set): the subject's quadratic
// form of the given residuals m is m'V^-1m = m'Wm - Um'S_M Um with
// Um = L^-1 L_G' Z'Wm, absorbed as y'V^-1y is. Um goes to um (q values);
// returns the form.
template <int QN>
double given_form(RmlState* s, const double* L, double* um) {
  RmlFit& f = *s->fit;
  const int q = QN > 0 ? QN : s->nRandomCols;
  const size_t Q = static_cast<size_t>(q);
  const double* gc = s->givenCross + static_cast<long>(f.subjectIndex) * (q + 1);
  const double* G = f.gFactor.empty() ? f.gRoot.data() : f.gFactor.data();
  for (int e = 0; e < q; ++e) {
    double v = 0;
    for (int a = f.gFactor.empty() ? e : 0; a < q; ++a) v += G[static_cast<size_t>(a) * Q + e] * gc[a];
    um[e] = v;
  }
  lsolve<QN>(L, q, um, 1);
  double quad = gc[q];
  for (int e = 0; e < q; ++e) quad -= um[e] * um[e] * (f.mSign.empty() ? 1.0 : f.mSign[static_cast<size_t>(e)]);
  return quad;
}

// T = L^-1 L_G' Z'WZ (q x q) into the work from a subject's pieces.
template <int QN>
void cross_t(RmlState* s, const CrossPieces& in) {
  RmlFit::CrossWork& w = s->fit->cross;
  const int q = QN > 0 ? QN : s->nRandomCols;
  std::copy_n(in.lgs, static_cast<size_t>(q) * q, w.T.data());
  lsolve<QN>(in.L, q, w.T.data(), q);
}

// A subject of the objective pass (QN and PN as in with_orders).
template <int QN, int PN>
int objective_subject(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = PN > 0 ? PN : s->nFixedCols, c = p + 1;
  RmlFit::CrossWork& w = f.cross;
  const bool keep = w.keeping && w.keptCount == f.subjectIndex;
  const CrossPieces pieces = keep ? kept_pieces(s) : work_pieces(w);
  bool vPositive = true;
  const double sum = cross_factor<QN, PN>(s, pieces, &vPositive);
  if (keep) ++w.keptCount;
  const double* U = pieces.U;
  if (!vPositive) {
    // An indefinite G that makes the subject's V indefinite: the point is
    // infeasible, as a V that fails its factorisation on the dense path.
    ++f.npdSubjects;
    const bool quiet = s->inGridSearch || s->inPriorSampling || (s->inRidgeNewton && !s->itDetails);
    if (s->npdNoteArmed && !quiet) {
      char label[32];
      std::snprintf(label, sizeof label, "Subject %d", f.subjectIndex + 1);
      xpmlog(337, 340, s->iteration, "V", label);
    }
    s->npdNoteArmed = 0;
    f.logDetSum = DBL_MAX;
    f.objective = DBL_MAX;
    if (!s->finalPass) {
      ++f.rBlockRunning;
      return 1;
    }
  } else if (f.logDetSum != DBL_MAX) {
    f.logDetSum += 2 * sum;
  }
  if (random_given(s)) given_objective(s);
  const double* m = s->mmeCross;
  const int q = QN > 0 ? QN : s->nRandomCols;
  if (s->givenCross != nullptr) f.residQuadSum += given_form<QN>(s, pieces.L, w.u.data());
  // U by columns (the q values of a column together), so that each element
  // of [X y]'V^-1[X y] runs along two short rows; the sign of a pivot of M
  // multiplies each term, a sign of 1 changing nothing.
  double* Ut = w.Ut.data();
  for (int e = 0; e < q; ++e)
    for (int a = 0; a < c; ++a) Ut[static_cast<size_t>(a) * q + e] = U[static_cast<size_t>(e) * c + a];
  const double* mSign = f.mSign.empty() ? nullptr : f.mSign.data();
  double* xvy = f.xvyCross.data();
  const long* xyAt = w.xyAt.data();
  for (int a = 0, t = 0; a < c; ++a) {
    const double* ua = Ut + static_cast<size_t>(a) * q;
    for (int b = 0; b <= a; ++b, ++t) {
      const double* ub = Ut + static_cast<size_t>(b) * q;
      double v = m[xyAt[t]];
      if (mSign == nullptr)
        for (int e = 0; e < q; ++e) v -= ua[e] * ub[e];
      else
        for (int e = 0; e < q; ++e) v -= ua[e] * ub[e] * mSign[e];
      xvy[t] += v;
    }
  }
  ++f.rBlockRunning;
  return 0;
}

}  // namespace

int rmlq_cross(RmlState* s) {
  RmlFit& f = *s->fit;
  if (f.subjectIndex == 0) {
    if (s->objectivePass) start_objective_pass(s, f);
    g_root(s);
    // Whether G is positive definite at this point (the convergence table
    // reports it); the pieces below take G from its root, whatever its form.
    if (s->objectivePass && !s->gAbsent) rmlgi(s);
    cross_size(s);
    if (s->objectivePass) keep_begin(s);
  }
  if (!s->objectivePass) return 0;
  return with_orders(s->nRandomCols, s->nFixedCols, [s]<int QN, int PN>() { return objective_subject<QN, PN>(s); });
}

namespace {

// A subject of the derivative pass (QN and PN as in with_orders).
template <int QN, int PN>
int derivative_subject(RmlState* s) {
  RmlFit& f = *s->fit;
  const int p = PN > 0 ? PN : s->nFixedCols, q = QN > 0 ? QN : s->nRandomCols, nc = s->nCovParms, c = p + 1, XP = s->xPackedSize;
  const bool reml = s->xLogDetInProfile || s->scoringExpected;
  // Given residuals: the quadratic form is m'V^-1m, whose derivatives are
  // those of y'V^-1y at a fixed solution of the fixed effects (no
  // correction through xvxDeriv).
  const bool givenForm = s->givenCross != nullptr;
  const bool hess2On = s->hessianWanted && !s->scoring && !s->gAbsent;
  RmlFit::CrossWork& w0 = f.cross;
  const size_t Q = static_cast<size_t>(q), P = static_cast<size_t>(std::max(p, 1));
  std::vector<double>& hwn = w0.hwn;
  const std::vector<size_t>& at = w0.hwnAt;
  if (random_given(s)) given_derivatives(s);
  CrossPieces pieces = work_pieces(w0);
  if (w0.useKept) {
    pieces = kept_pieces(s);
    f.mSign.clear();
  } else {
    bool vPositive = true;
    cross_factor<QN, PN>(s, pieces, &vPositive);
  }
  cross_t<QN>(s, pieces);
  // The work is read and written through plain pointers in the loops below.
  const double* U = pieces.U;
  const double* T = w0.T.data();
  // The sign of a pivot of M multiplies each term; without signs the
  // product stands alone (a factor of 1 changes nothing).
  const double* mSign = f.mSign.empty() ? nullptr : f.mSign.data();
  const auto ms = [mSign](int e) { return mSign == nullptr ? 1.0 : mSign[e]; };
  const double* m = s->mmeCross;
  const double* C = f.xvySwept.data();
  if (!f.empiricalMiddle.empty()) {
    // The subject's X'V^-1 r = X'V^-1 y - X'V^-1 X b, with
    // [X y]'V^-1[X y] = [X y]'W[X y] - U'U; rotated by the root in C.
    std::vector<double> g(static_cast<size_t>(p)), score(static_cast<size_t>(p), 0.0);
    auto xv = [&](int a, int b) {
      double v = m[pk(a < p ? a : s->mmeYPos, b < p ? b : s->mmeYPos)];
      for (int e = 0; e < s->nRandomCols; ++e) v -= U[static_cast<size_t>(e) * c + a] * U[static_cast<size_t>(e) * c + b] * ms(e);
      return v;
    };
    for (int a = 0; a < p; ++a) {
      double v = xv(a, p);
      for (int b = 0; b < p; ++b) v -= xv(a, b) * f.beta[static_cast<size_t>(b)];
      g[static_cast<size_t>(a)] = v;
    }
    for (int j = 0; j < p; ++j)
      for (int k = j; k < p; ++k) score[static_cast<size_t>(j)] += C[pk(k, j)] * g[static_cast<size_t>(k)];
    for (int a = 0; a < p; ++a)
      for (int b = 0; b <= a; ++b) f.empiricalMiddle[static_cast<size_t>(pk(a, b))] += score[static_cast<size_t>(a)] * score[static_cast<size_t>(b)];
  }
  // A = S - T'S_M T, Z'V^-1[X y] = B - T'S_M U, u = that times (-beta, 1), F = its X part times C.
  // F is written in full below; H_k, w_k and N_k are sums from zero.
  std::fill(hwn.begin(), hwn.end(), 0.0);
  double *A = w0.A.data(), *zv = w0.zv.data(), *u = w0.u.data(), *F = w0.F.data();
  for (int a = 0; a < q; ++a) {
    const long* zAt = w0.zAt.data() + static_cast<size_t>(a) * (q + c);
    for (int b = 0; b < q; ++b) {
      double v = m[zAt[b]];
      if (mSign == nullptr)
        for (int e = 0; e < q; ++e) v -= T[static_cast<size_t>(e) * q + a] * T[static_cast<size_t>(e) * q + b];
      else
        for (int e = 0; e < q; ++e) v -= T[static_cast<size_t>(e) * q + a] * T[static_cast<size_t>(e) * q + b] * mSign[e];
      A[static_cast<size_t>(a) * q + b] = v;
    }
    for (int j = 0; j < c; ++j) {
      double v = m[zAt[q + j]];
      if (mSign == nullptr)
        for (int e = 0; e < q; ++e) v -= T[static_cast<size_t>(e) * q + a] * U[static_cast<size_t>(e) * c + j];
      else
        for (int e = 0; e < q; ++e) v -= T[static_cast<size_t>(e) * q + a] * U[static_cast<size_t>(e) * c + j] * mSign[e];
      zv[static_cast<size_t>(a) * c + j] = v;
    }
    double r = zv[static_cast<size_t>(a) * c + p];
    for (int j = 0; j < p; ++j) r -= zv[static_cast<size_t>(a) * c + j] * f.beta[static_cast<size_t>(j)];
    u[static_cast<size_t>(a)] = r;
    for (int j = 0; j < p; ++j) {
      // Down column j of the packed C: (k, j) to (k + 1, j) is k + 1 places on.
      double v = 0;
      long at = static_cast<long>(j) * (j + 1) / 2 + j;
      for (int k = j; k < p; at += ++k) v += zv[static_cast<size_t>(a) * c + k] * C[at];
      F[static_cast<size_t>(a) * p + j] = v;
    }
  }
  if (givenForm) {
    // u = Z'V^-1m = Z'Wm - T'S_M Um.
    const double* gc = s->givenCross + static_cast<long>(f.subjectIndex) * (q + 1);
    std::vector<double>& um = w0.um;
    um.resize(Q);
    given_form<QN>(s, pieces.L, um.data());
    for (int a = 0; a < q; ++a) {
      double v = gc[a];
      for (int e = 0; e < q; ++e) v -= T[static_cast<size_t>(e) * q + a] * um[static_cast<size_t>(e)] * ms(e);
      u[static_cast<size_t>(a)] = v;
    }
  }
  // Per parameter k, over the rows R_k where dG_k has a nonzero (one row of
  // a variance component of a GROUP= level, say): H_k = dG_k A (|R_k| x q),
  // w_k = dG_k u and N_k = dG_k F (|R_k| x p). Every piece below is a sum
  // over these rows, so that a block of many groups costs the nonzero
  // pattern of its derivatives, not q^2 per parameter pair.
  for (int k = 0; k < nc; ++k) {
    const std::vector<double>& D = f.dG[static_cast<size_t>(k)];
    if (D.empty()) continue;
    const std::vector<int32_t>& rows = f.dGRows[static_cast<size_t>(k)];
    const size_t nr = rows.size();
    double* Hk = hwn.data() + at[static_cast<size_t>(k)];
    double* wk = Hk + nr * Q;
    double* Nk = wk + nr;
    for (size_t r = 0; r < nr; ++r) {
      const size_t a = static_cast<size_t>(rows[r]);
      for (size_t e = 0; e < Q; ++e) {
        const double d = D[a * Q + e];
        if (d == 0) continue;
        for (size_t b = 0; b < Q; ++b) Hk[r * Q + b] += d * A[e * Q + b];
        wk[r] += d * u[e];
        for (int j = 0; j < p; ++j) Nk[r * P + static_cast<size_t>(j)] += d * F[e * P + static_cast<size_t>(j)];
      }
    }
    double tr = 0, quad = 0;
    for (size_t r = 0; r < nr; ++r) {
      const size_t a = static_cast<size_t>(rows[r]);
      tr += Hk[r * Q + a];
      quad += u[a] * wk[r];
    }
    f.grad1[static_cast<size_t>(k)] += tr;
    f.grad2[static_cast<size_t>(k)] -= quad;
    if (hess2On && !givenForm)
      for (int j = 0; j < p; ++j) {
        double v = 0;
        for (size_t r = 0; r < nr; ++r) v += wk[r] * F[static_cast<size_t>(rows[r]) * P + static_cast<size_t>(j)];
        f.xvxDeriv[static_cast<size_t>(k) * p + j] += v;
      }
    if (reml) {
      // Row i of F_R'N_k (F_R the rows R_k of F) summed over the rows in
      // their order, element by element, then added to row i of the packed Pk.
      double* Pk = f.xvxDerivPacked.data() + static_cast<long>(k) * XP;
      double* sum = w0.row.data();
      for (int i = 0; i < p; ++i) {
        std::fill(sum, sum + i + 1, 0.0);
        for (size_t r = 0; r < nr; ++r) {
          const double fi = F[static_cast<size_t>(rows[r]) * P + static_cast<size_t>(i)];
          const double* nkr = Nk + r * P;
          for (int j = 0; j <= i; ++j) sum[j] += fi * nkr[j];
        }
        double* out = Pk + static_cast<long>(i) * (i + 1) / 2;
        for (int j = 0; j <= i; ++j) out[j] += sum[j];
      }
    }
  }
  if (!s->hessianWanted) return 0;
  for (int k = 0; k < nc; ++k) {
    if (f.dG[static_cast<size_t>(k)].empty()) continue;
    const std::vector<int32_t>& rk = f.dGRows[static_cast<size_t>(k)];
    const double* Hk = hwn.data() + at[static_cast<size_t>(k)];
    const double *wk = Hk + rk.size() * Q, *Nk = wk + rk.size();
    for (int j = 0; j <= k; ++j) {
      if (f.dG[static_cast<size_t>(j)].empty()) continue;
      const std::vector<int32_t>& rj = f.dGRows[static_cast<size_t>(j)];
      const double* Hj = hwn.data() + at[static_cast<size_t>(j)];
      const double *wj = Hj + rj.size() * Q, *Nj = wj + rj.size();
      const long idx = static_cast<long>(k) * (k + 1) / 2 + j;
      // tr(H_k H_j), w_k'A w_j, tr(N_k'A N_j) and N_k'A N_j over the rows.
      double trHH = 0, wAw = 0, nAn = 0;
      double* Qs = f.xvxSecond.empty() ? nullptr : f.xvxSecond.data() + idx * XP;
      for (size_t ra = 0; ra < rk.size(); ++ra) {
        const size_t a = static_cast<size_t>(rk[ra]);
        for (size_t rb = 0; rb < rj.size(); ++rb) {
          const size_t b = static_cast<size_t>(rj[rb]);
          trHH += Hk[ra * Q + b] * Hj[rb * Q + a];
          const double ab = A[a * Q + b];
          if (ab == 0) continue;
          wAw += wk[ra] * ab * wj[rb];
          for (int i = 0; i < p; ++i) nAn += Nk[ra * P + static_cast<size_t>(i)] * ab * Nj[rb * P + static_cast<size_t>(i)];
          if (Qs != nullptr)
            for (int i = 0; i < p; ++i)
              for (int l = 0; l <= i; ++l)
                Qs[pk(i, l)] += ab *
                                (Nk[ra * P + static_cast<size_t>(i)] * Nj[rb * P + static_cast<size_t>(l)] +
                                 Nk[ra * P + static_cast<size_t>(l)] * Nj[rb * P + static_cast<size_t>(i)]) /
                                2;
        }
      }
      f.hess1[static_cast<size_t>(idx)] -= trHH;
      if (hess2On) f.hess2[static_cast<size_t>(idx)] += 2 * wAw;
      if (reml) f.hess3[static_cast<size_t>(idx)] += 2 * nAn;
      // Second derivatives of G (the pattern kept by the pass's first
      // subject).
      if (f.d2G.empty()) continue;
      const std::vector<RmlGEntry>& d2 = f.d2G[static_cast<size_t>(idx)];
      if (d2.empty()) continue;
      double tr = 0, quad = 0, xq = 0;
      for (const RmlGEntry& t : d2) {
        const size_t a = static_cast<size_t>(t.row), b = static_cast<size_t>(t.col);
        tr += t.value * A[b * Q + a];
        quad += u[a] * t.value * u[b];
        for (int i = 0; i < p; ++i) xq += F[a * P + static_cast<size_t>(i)] * t.value * F[b * P + static_cast<size_t>(i)];
      }
      f.hess1[static_cast<size_t>(idx)] += tr;
      if (hess2On) f.hess2[static_cast<size_t>(idx)] -= quad;
      if (reml) f.hess3[static_cast<size_t>(idx)] -= xq;
    }
  }
  return 0;
}

}  // namespace

namespace {

// The first subject of a derivative pass of the cross-product path: G, its
// root and derivatives at the pass's parameters, and the work of the
// G-side pieces.
void cross_derivative_start(RmlState* s) {
  RmlFit& f = *s->fit;
  const int nc = s->nCovParms;
  RmlFit::CrossWork& w0 = f.cross;
  const size_t Q = static_cast<size_t>(s->nRandomCols), P = static_cast<size_t>(std::max(s->nFixedCols, 1));
  std::vector<size_t>& at = w0.hwnAt;
  g_root(s);
  g_derivatives(s);
  cross_size(s);
  w0.useKept = kept_current(s);
  // Per parameter k, H_k, w_k and N_k over the rows R_k where dG_k has a
  // nonzero (see derivative_subject), one after another from at[k].
  at.assign(static_cast<size_t>(nc) + 1, 0);
  for (int k = 0; k < nc; ++k) {
    const size_t nr = f.dG[static_cast<size_t>(k)].empty() ? 0 : f.dGRows[static_cast<size_t>(k)].size();
    at[static_cast<size_t>(k) + 1] = at[static_cast<size_t>(k)] + nr * (Q + 1 + P);
  }
  w0.hwn.resize(at[static_cast<size_t>(nc)]);
}

}  // namespace

int rmlqd_cross(RmlState* s) {
  if (s->fit->subjectIndex == 0) cross_derivative_start(s);
  return with_orders(s->nRandomCols, s->nFixedCols, [s]<int QN, int PN>() { return derivative_subject<QN, PN>(s); });
}

double rml_sp_unit(const RmlState* s, int b, int k) {
  const RmlFit& f = *s->fit;
  const RmlCovBlock& blk = s->covBlocks[b];
  double extent = 0;
  if (blk.rSide) {
    if (static_cast<size_t>(b) < f.spSpan.size()) {
      const std::vector<double>& range = f.spRange[static_cast<size_t>(b)];
      extent = k >= 0 && static_cast<size_t>(k) < range.size() ? range[static_cast<size_t>(k)] : f.spSpan[static_cast<size_t>(b)];
    }
  } else if (blk.rowData != nullptr && blk.coordinates > 0) {
    // RANDOM: the coordinates of every row of the block.
    const long rows = static_cast<long>(blk.dimension) * std::max(1, blk.subjects);
    double span = 0;
    for (int e = 0; e < blk.coordinates; ++e) {
      if (k >= 0 && e != k) continue;
      double lo = 0, hi = 0;
      bool any = false;
      for (long i = 0; i < rows; ++i) {
        const double v = blk.rowData[i * blk.coordinates + e];
        if (!std::isfinite(v)) continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      span += (hi - lo) * (hi - lo);
    }
    extent = std::sqrt(span);
  }
  if (k >= 0 && !(extent > 0)) return rml_sp_unit(s, b, -1);
  return extent > 0 && std::isfinite(extent) ? extent / 4 : 1.0;
}

// Models with RANDOM and REPEATED on the R path (G used through its
// inverse). Each R block of the subject is factored alone (R_b = L L', K =
// L^-1); the subject's [X Z y]'R^-1[X Z y] then takes the place of the
// cross-products of a fit without REPEATED, and the random effects are
// absorbed from it as there: log|V| = log|R| + log|I + L_G'Z'R^-1Z L_G| and
// [X y]'V^-1[X y] by Woodbury's identity V^-1 = R^-1 - R^-1 Z M^-1 Z'R^-1,
// M^-1 = (Z'R^-1Z + G^-1)^-1 = G - G Z'V^-1Z G. No matrix of the subject's
// order is formed.
namespace {

bool g_inverse_usable(const RmlState* s) {
  return (s->gDiagonal && !s->noBound) || s->gPositiveDefinite || s->gAbsent;
}

RmlFit::MixedBlock& mixed_block_at(RmlFit::MixedWork& mw, int i) {
  if (static_cast<int>(mw.blocks.size()) <= i) mw.blocks.resize(static_cast<size_t>(i) + 1);
  return mw.blocks[static_cast<size_t>(i)];
}

// Builds R block b of the current subject (its rows from off) and factors
// it into blk.L; returns the sum of ln L_jj and sets *bad as factor does.
double mixed_factor(RmlState* s, int b, int off, RmlFit::MixedBlock& blk, int* bad) {
  const int m = build(s, true, b);
  blk.index = b;
  blk.m = m;
  blk.off = off;
  *bad = -1;
  if (m == 0) return 0;
  blk.L.assign(s->vWork, s->vWork + static_cast<long>(m) * (m + 1) / 2);
  return factor(s, blk.L.data(), m, bad);
}

// K [X Z_cols y (m)] of a factored block: the random columns its rows touch,
// in ascending order, and the rows of X, of Z in those columns, of y and,
// with MODRES=, of the given residuals, transformed by K.
void mixed_rows(RmlState* s, RmlFit::MixedBlock& blk) {
  RmlFit& f = *s->fit;
  RmlFit::MixedWork& mw = f.mixed;
  const int p = s->nFixedCols, q = s->nRandomCols, m = blk.m, off = blk.off;
  const bool given = s->modResGiven != 0;
  blk.cols.clear();
  if (q > 0) {
    mw.seen.assign(static_cast<size_t>(q), 0);
    for (int i = 0; i < m; ++i) {
      const double* z = s->zRows + static_cast<long>(off + i) * q;
      for (int c = 0; c < q; ++c)
        if (z[c] != 0 && !mw.seen[static_cast<size_t>(c)]) {
          mw.seen[static_cast<size_t>(c)] = 1;
          blk.cols.push_back(c);
        }
    }
    std::sort(blk.cols.begin(), blk.cols.end());
  }
  const int sc = static_cast<int>(blk.cols.size());
  const int w = p + sc + 1 + (given ? 1 : 0);
  blk.width = w;
  blk.rows.assign(static_cast<size_t>(m) * w, 0.0);
  for (int i = 0; i < m; ++i) {
    double* row = blk.rows.data() + static_cast<long>(i) * w;
    std::copy(f.xRows.begin() + static_cast<long>(off + i) * p, f.xRows.begin() + static_cast<long>(off + i + 1) * p, row);
    const double* z = s->zRows + static_cast<long>(off + i) * q;
    for (int c = 0; c < sc; ++c) row[p + c] = z[blk.cols[static_cast<size_t>(c)]];
    row[p + sc] = f.yObs[static_cast<size_t>(off + i)];
    if (given) row[p + sc + 1] = f.givenResidual[static_cast<size_t>(off + i)];
  }
  lsolve(blk.L.data(), m, blk.rows.data(), w);
}

// Adds the block's (K[X Z y])'(K[X Z y]) to the subject's cross-products
// (packed, order p + q + 1, y last) and, with MODRES=, (KZ)'(Km) and
// (Km)'(Km) to the subject's given slot.
void mixed_accumulate(const RmlState* s, const RmlFit::MixedBlock& blk, double* cross, double* given) {
  const int p = s->nFixedCols, q = s->nRandomCols, sc = static_cast<int>(blk.cols.size()), nv = p + sc + 1;
  std::vector<long> pos(static_cast<size_t>(nv));
  for (int j = 0; j < nv; ++j)
    pos[static_cast<size_t>(j)] = j < p ? j : (j < p + sc ? p + blk.cols[static_cast<size_t>(j - p)] : p + q);
  for (int i = 0; i < blk.m; ++i) {
    const double* r = blk.rows.data() + static_cast<long>(i) * blk.width;
    for (int a = 0; a < nv; ++a) {
      const double ra = r[a];
      if (ra == 0) continue;
      double* t = cross + pos[static_cast<size_t>(a)] * (pos[static_cast<size_t>(a)] + 1) / 2;
      for (int b = 0; b <= a; ++b) t[pos[static_cast<size_t>(b)]] += ra * r[b];
    }
    if (given != nullptr) {
      const double mv = r[nv];
      for (int c = 0; c < sc; ++c) given[blk.cols[static_cast<size_t>(c)]] += r[p + c] * mv;
      given[q] += mv * mv;
    }
  }
}

// The subject's objective pieces on the R path: log|R| block by block, then
// the absorption of the random effects from [X Z y]'R^-1[X Z y].
int mixed_objective(RmlState* s) {
  RmlFit& f = *s->fit;
  RmlFit::MixedWork& mw = f.mixed;
  const int p = s->nFixedCols, q = s->nRandomCols;
  const bool given = s->modResGiven != 0;
  if (f.subjectIndex == 0) {
    g_root(s);
    cross_size(s);
    f.cross.keeping = false;
    if (given) mw.given.assign(static_cast<size_t>(std::max(s->nSubjects, 1)) * (q + 1), 0.0);
  }
  mw.cross.assign(static_cast<size_t>(s->mmePackedSize), 0.0);
  double* givenSlot = given ? mw.given.data() + static_cast<long>(f.subjectIndex) * (q + 1) : nullptr;
  if (givenSlot != nullptr) std::fill(givenSlot, givenSlot + q + 1, 0.0);
  const int start = f.rBlockRunning;
  int off = 0, running = start;
  for (int b = 0; b < s->nRBlocks; ++b) {
    RmlFit::MixedBlock& blk = mixed_block_at(mw, 0);
    int bad = -1;
    const double sum = mixed_factor(s, b, off, blk, &bad);
    const int m = blk.m;
    if (m == 0) continue;
    add_log_det(s, sum, bad, "R", running + 1);
    if (f.logDetSum == DBL_MAX) {
      f.objective = DBL_MAX;
      if (!s->finalPass) {
        f.rBlockRunning = start + s->nRBlocks;
        return 1;
      }
      repair(s, blk.L.data(), m);
    }
    mixed_rows(s, blk);
    mixed_accumulate(s, blk, mw.cross.data(), givenSlot);
    off += m;
    ++running;
  }
  double* const savedCross = s->mmeCross;
  double* const savedGiven = s->givenCross;
  s->mmeCross = mw.cross.data();
  s->givenCross = given ? mw.given.data() : nullptr;
  const int rc = with_orders(q, p, [s]<int QN, int PN>() { return objective_subject<QN, PN>(s); });
  s->mmeCross = savedCross;
  s->givenCross = savedGiven;
  f.rBlockRunning = start + s->nRBlocks;
  return rc;
}

// The subject's derivative pieces on the R path. The G-side pieces, and
// A = Z'V^-1Z, u = Z'V^-1 r and F = Z'V^-1 X C, come from the absorption as
// without REPEATED. For an R-side parameter k (block derivative dR_k, D_k =
// K dR_k K') the dense pieces of V^-1 follow from those of R^-1 through
// V^-1 r = R^-1 e and V^-1 X C = R^-1 E, with e = r - Z G u and E = X C - Z
// G F (the residuals net of the predicted random effects), and V^-1 Z =
// R^-1 Z Q, Q = I - G A:
//   tr(V^-1 dR_k)          = sum_b tr(D_k) - tr(H D_k),   H = KZ M^-1 (KZ)'
//   r'V^-1 dR_k V^-1 r     = sum_b (Ke)'D_k(Ke)
//   tr(V^-1 dR_k V^-1 dR_j) = sum_b [tr(D_k D_j) - 2 tr(H D_k D_j)]
//                            + tr(M^-1 B_k M^-1 B_j),      B_k = sum_b (KZ)'D_k(KZ)
//   r'V^-1 dR_k V^-1 dR_j V^-1 r = sum_b (D_k Ke)'(D_j Ke) - c_k'M^-1 c_j,
//                                                          c_k = sum_b (KZ)'D_k Ke
// and alike for the forms in X C (Phi_k = sum_b (KZ)'D_k(KE) in place of
// c_k); a pair of an R-side k and a G-side j takes Z'V^-1 dR_k V^-1 Z =
// Q'B_k Q and Z'V^-1 dR_k V^-1 r = Q'c_k.
int mixed_derivatives(RmlState* s) {
  RmlFit& f = *s->fit;
  RmlFit::MixedWork& mw = f.mixed;
  const int p = s->nFixedCols, q = s->nRandomCols, nc = s->nCovParms, XP = s->xPackedSize;
  const size_t Q = static_cast<size_t>(q), P = static_cast<size_t>(std::max(p, 1));
  const bool given = s->modResGiven != 0;
  const bool reml = s->xLogDetInProfile || s->scoringExpected;
  const bool modres = rml_given_residuals(s);
  const bool wantH = s->hessianWanted != 0;
  const bool hess2On = wantH && !s->scoring && !s->gAbsent;
  const bool second = !f.xvxSecond.empty();
  if (f.subjectIndex == 0) {
    cross_derivative_start(s);
    if (s->logNote) xpmlog(337, 357, s->iteration);
    if (given) mw.given.assign(static_cast<size_t>(std::max(s->nSubjects, 1)) * (q + 1), 0.0);
  }
  // The subject's blocks, factored, and its cross-products.
  mw.cross.assign(static_cast<size_t>(s->mmePackedSize), 0.0);
  double* givenSlot = given ? mw.given.data() + static_cast<long>(f.subjectIndex) * (q + 1) : nullptr;
  if (givenSlot != nullptr) std::fill(givenSlot, givenSlot + q + 1, 0.0);
  int nb = 0;
  for (int b = 0, off = 0; b < s->nRBlocks; ++b) {
    RmlFit::MixedBlock& blk = mixed_block_at(mw, nb);
    int bad = -1;
    mixed_factor(s, b, off, blk, &bad);
    if (blk.m == 0) continue;
    if (bad >= 0) repair(s, blk.L.data(), blk.m);
    mixed_rows(s, blk);
    mixed_accumulate(s, blk, mw.cross.data(), givenSlot);
    off += blk.m;
    ++nb;
  }
  // The G-side pieces, and A, u and F.
  double* const savedCross = s->mmeCross;
  double* const savedGiven = s->givenCross;
  s->mmeCross = mw.cross.data();
  s->givenCross = given ? mw.given.data() : nullptr;
  with_orders(q, p, [s]<int QN, int PN>() { return derivative_subject<QN, PN>(s); });
  s->mmeCross = savedCross;
  s->givenCross = savedGiven;
  if (s->subjectObs == 0) return 0;

  // The R-side parameters.
  std::vector<int> rk;
  for (int k = 0; k < nc; ++k) {
    const RmlCovBlock* blk = block_of(s, k);
    if (blk != nullptr && blk->rSide && !(s->anyHeld && f.heldFlags[static_cast<size_t>(k)])) rk.push_back(k);
  }
  const int nr = static_cast<int>(rk.size());
  if (nr == 0) return 0;

  // G, Q = I - G A, M^-1 = G - G A G (symmetrised), G u and G F.
  const RmlFit::CrossWork& w0 = f.cross;
  const double *A = w0.A.data(), *u = w0.u.data(), *F = w0.F.data();
  std::vector<double> G, GA(Q * Q, 0.0), Qm(Q * Q, 0.0), Mi(Q * Q, 0.0), gu(Q, 0.0), gF(Q * P, 0.0);
  g_full(s, s->gMatrix, q, G);
  for (size_t a = 0; a < Q; ++a)
    for (size_t e = 0; e < Q; ++e) {
      const double g = G[a * Q + e];
      if (g == 0) continue;
      for (size_t b = 0; b < Q; ++b) GA[a * Q + b] += g * A[e * Q + b];
      gu[a] += g * u[e];
      for (int j = 0; j < p; ++j) gF[a * P + static_cast<size_t>(j)] += g * F[e * P + static_cast<size_t>(j)];
    }
  for (size_t a = 0; a < Q; ++a)
    for (size_t b = 0; b < Q; ++b) Qm[a * Q + b] = (a == b ? 1.0 : 0.0) - GA[a * Q + b];
  for (size_t a = 0; a < Q; ++a)
    for (size_t b = 0; b < Q; ++b) Mi[a * Q + b] = G[a * Q + b];
  for (size_t e = 0; e < Q; ++e)
    for (size_t b = 0; b < Q; ++b) {
      const double g = G[e * Q + b];
      if (g == 0) continue;
      for (size_t a = 0; a < Q; ++a) Mi[a * Q + b] -= GA[a * Q + e] * g;
    }
  for (size_t a = 0; a < Q; ++a)
    for (size_t b = 0; b < a; ++b) Mi[a * Q + b] = Mi[b * Q + a] = (Mi[a * Q + b] + Mi[b * Q + a]) / 2;

  // Per R-side parameter over the subject's blocks: B_k (q x q), c_k (q)
  // and Phi_k (q x p).
  std::vector<double> Bs(static_cast<size_t>(nr) * Q * Q, 0.0), cs(static_cast<size_t>(nr) * Q, 0.0),
      Phis(static_cast<size_t>(nr) * Q * P, 0.0);
  const double* C = f.xvySwept.data();
  std::vector<double> packed, tmp;
  for (int bi = 0; bi < nb; ++bi) {
    const RmlFit::MixedBlock& blk = mw.blocks[static_cast<size_t>(bi)];
    const int m = blk.m, sc = static_cast<int>(blk.cols.size()), w = blk.width;
    const size_t M = static_cast<size_t>(m), S = static_cast<size_t>(sc);
    auto row = [&](int i) { return blk.rows.data() + static_cast<long>(i) * w; };
    // Ke, KE = K X C - KZ G F and KZ (the block's columns).
    std::vector<double> Ke(M), KE(M * P, 0.0), W(M * S);
    for (int i = 0; i < m; ++i) {
      const double* r = row(i);
      double fit = 0;
      for (int j = 0; j < p; ++j) fit += r[j] * f.beta[static_cast<size_t>(j)];
      double e = modres ? r[p + sc + 1] : r[p + sc] - fit;
      for (int c = 0; c < sc; ++c) {
        const double z = r[p + c];
        W[static_cast<size_t>(i) * S + static_cast<size_t>(c)] = z;
        e -= z * gu[static_cast<size_t>(blk.cols[static_cast<size_t>(c)])];
      }
      Ke[static_cast<size_t>(i)] = e;
      for (int j = 0; j < p; ++j) {
        double v = 0;
        for (int k = j; k < p; ++k) v += r[k] * C[pk(k, j)];
        for (int c = 0; c < sc; ++c) v -= r[p + c] * gF[static_cast<size_t>(blk.cols[static_cast<size_t>(c)]) * P + static_cast<size_t>(j)];
        KE[static_cast<size_t>(i) * P + static_cast<size_t>(j)] = v;
      }
    }
    // H = KZ M^-1 (KZ)' (m x m).
    std::vector<double> H(M * M, 0.0);
    if (sc > 0) {
      std::vector<double> WM(M * S, 0.0);
      for (size_t i = 0; i < M; ++i)
        for (size_t a = 0; a < S; ++a) {
          const double wa = W[i * S + a];
          if (wa == 0) continue;
          const size_t ca = static_cast<size_t>(blk.cols[a]);
          for (size_t b = 0; b < S; ++b) WM[i * S + b] += wa * Mi[ca * Q + static_cast<size_t>(blk.cols[b])];
        }
      for (size_t i = 0; i < M; ++i)
        for (size_t e = 0; e <= i; ++e) {
          double v = 0;
          for (size_t b = 0; b < S; ++b) v += WM[i * S + b] * W[e * S + b];
          H[i * M + e] = H[e * M + i] = v;
        }
    }
    // Per parameter: D_k, g_k = D_k Ke, DE_k = D_k KE and H D_k.
    std::vector<std::vector<double>> D(static_cast<size_t>(nr)), g(static_cast<size_t>(nr)), DE(static_cast<size_t>(nr)),
        HD(static_cast<size_t>(nr));
    std::vector<char> active(static_cast<size_t>(nr), 0);
    for (int t = 0; t < nr; ++t) {
      const int k = rk[static_cast<size_t>(t)];
      packed.assign(M * (M + 1) / 2 + 1, 0.0);
      s->rBlockIndex = blk.index;
      rmlrd(s, k, packed.data());
      if (s->zeroDerivFlags[k]) continue;
      active[static_cast<size_t>(t)] = 1;
      transform(blk.L.data(), m, packed.data(), D[static_cast<size_t>(t)], tmp);
      const std::vector<double>& Dk = D[static_cast<size_t>(t)];
      std::vector<double>& gk = g[static_cast<size_t>(t)];
      std::vector<double>& Ek = DE[static_cast<size_t>(t)];
      gk.assign(M, 0.0);
      Ek.assign(M * P, 0.0);
      double tr = 0, trH = 0;
      for (size_t i = 0; i < M; ++i) {
        tr += Dk[i * M + i];
        for (size_t e = 0; e < M; ++e) {
          const double d = Dk[i * M + e];
          trH += H[e * M + i] * d;
          if (d == 0) continue;
          gk[i] += d * Ke[e];
          for (int j = 0; j < p; ++j) Ek[i * P + static_cast<size_t>(j)] += d * KE[e * P + static_cast<size_t>(j)];
        }
      }
      f.grad1[static_cast<size_t>(k)] += tr - trH;
      double q2 = 0;
      for (size_t i = 0; i < M; ++i) q2 += Ke[i] * gk[i];
      f.grad2[static_cast<size_t>(k)] -= q2;
      if (hess2On && !modres)
        for (int j = 0; j < p; ++j) {
          double v = 0;
          for (size_t i = 0; i < M; ++i) v += gk[i] * KE[i * P + static_cast<size_t>(j)];
          f.xvxDeriv[static_cast<size_t>(k) * p + j] += v;
        }
      if (reml) {
        double* Pk = f.xvxDerivPacked.data() + static_cast<long>(k) * XP;
        for (int a = 0; a < p; ++a)
          for (int b = 0; b <= a; ++b) {
            double v = 0;
            for (size_t i = 0; i < M; ++i) v += KE[i * P + static_cast<size_t>(a)] * Ek[i * P + static_cast<size_t>(b)];
            Pk[pk(a, b)] += v;
          }
      }
      // B_k, c_k and Phi_k over the block's columns, from D_k KZ.
      if (sc > 0) {
        std::vector<double> DW(M * S, 0.0);
        for (size_t i = 0; i < M; ++i)
          for (size_t e = 0; e < M; ++e) {
            const double d = Dk[i * M + e];
            if (d == 0) continue;
            for (size_t c = 0; c < S; ++c) DW[i * S + c] += d * W[e * S + c];
          }
        double* Bk = Bs.data() + static_cast<size_t>(t) * Q * Q;
        double* ck = cs.data() + static_cast<size_t>(t) * Q;
        double* Phik = Phis.data() + static_cast<size_t>(t) * Q * P;
        for (size_t a = 0; a < S; ++a) {
          const size_t ca = static_cast<size_t>(blk.cols[a]);
          for (size_t b = 0; b < S; ++b) {
            double v = 0;
            for (size_t i = 0; i < M; ++i) v += W[i * S + a] * DW[i * S + b];
            Bk[ca * Q + static_cast<size_t>(blk.cols[b])] += v;
          }
          double v = 0;
          for (size_t i = 0; i < M; ++i) v += DW[i * S + a] * Ke[i];
          ck[ca] += v;
          for (int j = 0; j < p; ++j) {
            double x = 0;
            for (size_t i = 0; i < M; ++i) x += DW[i * S + a] * KE[i * P + static_cast<size_t>(j)];
            Phik[ca * P + static_cast<size_t>(j)] += x;
          }
        }
      }
      if (wantH) {
        std::vector<double>& hd = HD[static_cast<size_t>(t)];
        hd.assign(M * M, 0.0);
        for (size_t i = 0; i < M; ++i)
          for (size_t e = 0; e < M; ++e) {
            const double h = H[i * M + e];
            if (h == 0) continue;
            for (size_t c = 0; c < M; ++c) hd[i * M + c] += h * Dk[e * M + c];
          }
      }
    }
    if (!wantH) continue;
    // The block's part of the R-side pairs.
    for (int t = 0; t < nr; ++t) {
      if (!active[static_cast<size_t>(t)]) continue;
      const int k = rk[static_cast<size_t>(t)];
      for (int v = 0; v <= t; ++v) {
        if (!active[static_cast<size_t>(v)]) continue;
        const int j = rk[static_cast<size_t>(v)];
        const long idx = pk(k, j);
        const std::vector<double>&Dk = D[static_cast<size_t>(t)], &Dj = D[static_cast<size_t>(v)];
        const std::vector<double>& HDk = HD[static_cast<size_t>(t)];
        double trDD = 0, trHDD = 0;
        for (size_t i = 0; i < M; ++i)
          for (size_t e = 0; e < M; ++e) {
            trDD += Dk[i * M + e] * Dj[i * M + e];
            trHDD += HDk[i * M + e] * Dj[e * M + i];
          }
        f.hess1[static_cast<size_t>(idx)] -= trDD - 2 * trHDD;
        if (hess2On) {
          double x = 0;
          for (size_t i = 0; i < M; ++i) x += g[static_cast<size_t>(t)][i] * g[static_cast<size_t>(v)][i];
          f.hess2[static_cast<size_t>(idx)] += 2 * x;
        }
        const std::vector<double>&Ek = DE[static_cast<size_t>(t)], &Ej = DE[static_cast<size_t>(v)];
        if (reml) {
          double x = 0;
          for (size_t e = 0; e < M * P; ++e) x += Ek[e] * Ej[e];
          f.hess3[static_cast<size_t>(idx)] += 2 * x;
        }
        if (second) {
          double* Qs = f.xvxSecond.data() + idx * XP;
          for (int a = 0; a < p; ++a)
            for (int b = 0; b <= a; ++b) {
              double x = 0;
              for (size_t i = 0; i < M; ++i)
                x += Ek[i * P + static_cast<size_t>(a)] * Ej[i * P + static_cast<size_t>(b)] +
                     Ej[i * P + static_cast<size_t>(a)] * Ek[i * P + static_cast<size_t>(b)];
              Qs[pk(a, b)] += x / 2;
            }
        }
        if (!s->rSecondDerivs) continue;
        grow_vwork(s, m);
        grow_d2v(s, m);
        s->rBlockIndex = blk.index;
        if (!rmlrdd(s, k, j)) continue;
        packed.assign(s->d2vWork, s->d2vWork + static_cast<long>(m) * (m + 1) / 2);
        std::vector<double> U;
        transform(blk.L.data(), m, packed.data(), U, tmp);
        double tr = 0, trH = 0, quad = 0, xq = 0;
        for (size_t i = 0; i < M; ++i) {
          tr += U[i * M + i];
          double ue = 0;
          for (size_t e = 0; e < M; ++e) {
            trH += H[i * M + e] * U[e * M + i];
            ue += U[i * M + e] * Ke[e];
          }
          quad += Ke[i] * ue;
          if (reml)
            for (int a = 0; a < p; ++a) {
              double uy = 0;
              for (size_t e = 0; e < M; ++e) uy += U[i * M + e] * KE[e * P + static_cast<size_t>(a)];
              xq += KE[i * P + static_cast<size_t>(a)] * uy;
            }
        }
        f.hess1[static_cast<size_t>(idx)] += tr - trH;
        if (!s->scoring && !s->gAbsent) f.hess2[static_cast<size_t>(idx)] -= quad;
        if (reml) f.hess3[static_cast<size_t>(idx)] -= xq;
      }
    }
  }
  if (!wantH) return 0;

  // The subject's terms of the pairs: M^-1 B_k, M^-1 c_k, M^-1 Phi_k, and
  // for the pairs with G-side parameters Q'c_k, Q'Phi_k and B_k Q.
  std::vector<int> gk;
  for (int j = 0; j < nc; ++j)
    if (!f.dG[static_cast<size_t>(j)].empty()) gk.push_back(j);
  const bool mixedPairs = !gk.empty();
  const bool forms = reml || second;
  std::vector<double> MB(static_cast<size_t>(nr) * Q * Q, 0.0), Mc(static_cast<size_t>(nr) * Q, 0.0),
      MPhi(forms ? static_cast<size_t>(nr) * Q * P : 0, 0.0), Qc(mixedPairs ? static_cast<size_t>(nr) * Q : 0, 0.0),
      QPhi(mixedPairs && forms ? static_cast<size_t>(nr) * Q * P : 0, 0.0),
      BQ(mixedPairs ? static_cast<size_t>(nr) * Q * Q : 0, 0.0);
  for (int t = 0; t < nr; ++t) {
    const double* Bk = Bs.data() + static_cast<size_t>(t) * Q * Q;
    const double* ck = cs.data() + static_cast<size_t>(t) * Q;
    const double* Phik = Phis.data() + static_cast<size_t>(t) * Q * P;
    double* mb = MB.data() + static_cast<size_t>(t) * Q * Q;
    for (size_t e = 0; e < Q; ++e)
      for (size_t b = 0; b < Q; ++b) {
        const double x = Bk[e * Q + b];
        if (x == 0) continue;
        for (size_t a = 0; a < Q; ++a) mb[a * Q + b] += Mi[a * Q + e] * x;
        if (mixedPairs)
          for (size_t c = 0; c < Q; ++c) BQ[static_cast<size_t>(t) * Q * Q + e * Q + c] += x * Qm[b * Q + c];
      }
    for (size_t a = 0; a < Q; ++a)
      for (size_t e = 0; e < Q; ++e) {
        const double mi = Mi[a * Q + e], qt = Qm[e * Q + a];
        Mc[static_cast<size_t>(t) * Q + a] += mi * ck[e];
        if (mixedPairs) Qc[static_cast<size_t>(t) * Q + a] += qt * ck[e];
        for (int j = 0; j < p && forms; ++j) {
          const double ph = Phik[e * P + static_cast<size_t>(j)];
          MPhi[(static_cast<size_t>(t) * Q + a) * P + static_cast<size_t>(j)] += mi * ph;
          if (mixedPairs) QPhi[(static_cast<size_t>(t) * Q + a) * P + static_cast<size_t>(j)] += qt * ph;
        }
      }
  }
  for (int t = 0; t < nr; ++t) {
    const int k = rk[static_cast<size_t>(t)];
    const double* mbk = MB.data() + static_cast<size_t>(t) * Q * Q;
    const double* ck = cs.data() + static_cast<size_t>(t) * Q;
    const double* Phik = Phis.data() + static_cast<size_t>(t) * Q * P;
    for (int v = 0; v <= t; ++v) {
      const int j = rk[static_cast<size_t>(v)];
      const long idx = pk(k, j);
      const double* mbj = MB.data() + static_cast<size_t>(v) * Q * Q;
      double trMM = 0;
      for (size_t a = 0; a < Q; ++a)
        for (size_t b = 0; b < Q; ++b) trMM += mbk[a * Q + b] * mbj[b * Q + a];
      f.hess1[static_cast<size_t>(idx)] -= trMM;
      if (hess2On) {
        double x = 0;
        for (size_t a = 0; a < Q; ++a) x += ck[a] * Mc[static_cast<size_t>(v) * Q + a];
        f.hess2[static_cast<size_t>(idx)] -= 2 * x;
      }
      if (!forms) continue;
      const double* mphij = MPhi.data() + static_cast<size_t>(v) * Q * P;
      if (reml) {
        double x = 0;
        for (size_t e = 0; e < Q * P; ++e) x += Phik[e] * mphij[e];
        f.hess3[static_cast<size_t>(idx)] -= 2 * x;
      }
      if (second) {
        double* Qs = f.xvxSecond.data() + idx * XP;
        for (int a = 0; a < p; ++a)
          for (int b = 0; b <= a; ++b) {
            double x = 0;
            for (size_t e = 0; e < Q; ++e)
              x += Phik[e * P + static_cast<size_t>(a)] * mphij[e * P + static_cast<size_t>(b)] +
                   Phik[e * P + static_cast<size_t>(b)] * mphij[e * P + static_cast<size_t>(a)];
            Qs[pk(a, b)] -= x / 2;
          }
      }
    }
    // Pairs with the G-side parameters, over the nonzeros of dG_j.
    for (int j : gk) {
      const long idx = pk(k, j);
      const std::vector<double>& Dg = f.dG[static_cast<size_t>(j)];
      const double* bq = BQ.data() + static_cast<size_t>(t) * Q * Q;
      const double* qc = Qc.data() + static_cast<size_t>(t) * Q;
      const double* qphi = forms ? QPhi.data() + static_cast<size_t>(t) * Q * P : nullptr;
      double tr = 0, quad = 0, xq = 0;
      std::vector<double> cross2(second ? static_cast<size_t>(p) * P : 0, 0.0);
      for (int32_t ai : f.dGRows[static_cast<size_t>(j)]) {
        const size_t a = static_cast<size_t>(ai);
        for (size_t b = 0; b < Q; ++b) {
          const double d = Dg[a * Q + b];
          if (d == 0) continue;
          // (Q'B_k Q)(b, a)
          double y = 0;
          for (size_t e = 0; e < Q; ++e) y += Qm[e * Q + b] * bq[e * Q + a];
          tr += d * y;
          quad += qc[a] * d * u[b];
          if (qphi == nullptr) continue;
          for (int i = 0; i < p; ++i) xq += qphi[a * P + static_cast<size_t>(i)] * d * F[b * P + static_cast<size_t>(i)];
          for (int x = 0; x < p && second; ++x)
            for (int z = 0; z < p; ++z)
              cross2[static_cast<size_t>(x) * P + static_cast<size_t>(z)] += qphi[a * P + static_cast<size_t>(x)] * d * F[b * P + static_cast<size_t>(z)];
        }
      }
      f.hess1[static_cast<size_t>(idx)] -= tr;
      if (hess2On) f.hess2[static_cast<size_t>(idx)] += 2 * quad;
      if (reml) f.hess3[static_cast<size_t>(idx)] += 2 * xq;
      if (second) {
        double* Qs = f.xvxSecond.data() + idx * XP;
        for (int a = 0; a < p; ++a)
          for (int b = 0; b <= a; ++b)
            Qs[pk(a, b)] += (cross2[static_cast<size_t>(a) * P + static_cast<size_t>(b)] + cross2[static_cast<size_t>(b) * P + static_cast<size_t>(a)]) / 2;
      }
    }
  }
  return 0;
}

}  // namespace
