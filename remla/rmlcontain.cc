// The ranks of the containment degrees of freedom: rank [X Z] and, per
// random effect, the number of its columns that raise the rank of [X Z] when
// the columns are taken in order (X first, then the random columns subject
// by subject, within a subject block by block and effect by effect). Each
// column's pivot is the Schur complement of its diagonal in [X Z]'W[X Z]
// against the columns before it, tested against the singularity tolerance
// for Cholesky times the column's own diagonal.
//
// Three ways to the same pivots:
// - random effects blocked by subject: Z is block-diagonal by subject, so a
//   subject's columns meet the earlier ones only through X. With G the
//   X block of the generalised inverse of the columns before the subject,
//   the subject's pivots are those of D - B'G B (D = Z_i'WZ_i, B = X'WZ_i),
//   and G grows by (G B) S^- (G B)' with S^- the generalised inverse of that
//   matrix. The cost is linear in the subjects (p^2 q each).
// - the sparse equations: the rank of every leading block [X Z_1..Z_k] of
//   the sparse cross-products, one sparse factorisation (minimum degree)
//   per run of columns of one effect; a column run's rank is the difference.
// - otherwise the Cholesky factor of the whole packed [X Z]'W[X Z].
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "remla/rmlinfint.h"
#include "remla/rmlsparse.h"
#include "remla/rmlstate.h"

using qor::lev::alloc_array;
using qor::lev::packed_index;

namespace {

// A block of n doubles or ints from the fit pool, so that the step's memory
// note counts it; freed with the object.
template <class T>
class PoolBlock {
 public:
  PoolBlock(HostMemHandler* h, size_t n) : h_(h), p_(alloc_array<T>(h, n)), n_(n) {}
  ~PoolBlock() { qor::lev::release(h_, p_); }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  T* data() { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  size_t size() const { return n_; }

 private:
  HostMemHandler* h_;
  T* p_;
  size_t n_;
};

// The random effect of every random column of one subject (or of the group
// when the random effects are not blocked by subject), in column order.
std::vector<int> column_effects(const RmlState* s) {
  std::vector<int> out;
  const LevModel* rm = s->randomModel;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.rSide) continue;
    for (int r = 0; r < std::max(1, b.subjects); ++r)
      for (int k = 0; k < b.effectCount; ++k) {
        const int e = b.effects[k];
        for (int c = 0; c < rm->effects[e].n_columns; ++c) out.push_back(e);
      }
  }
  out.resize(static_cast<size_t>(s->nRandomCols), -1);
  return out;
}

// The relative tolerance of a pivot that took `terms` updates: the
// singularity tolerance for Cholesky, but not below the rounding such a
// chain of updates can leave of a pivot that is zero (64 eps per update):
// at thousands of subjects or levels the rounding of an eliminated column
// reaches the default tolerance, and the rank of a design does not depend
// on how many levels its effects have.
double relative_tol(const RmlState* s, long terms) {
  return std::max(s->cholTol, 64 * DBL_EPSILON * static_cast<double>(terms));
}

double tolerance(const RmlState* s, double diag, long terms) {
  const double t = relative_tol(s, terms);
  return diag != 0 ? t * std::fabs(diag) : t;
}

// Factors the packed matrix a of order n in place row by row, each pivot
// tested against the tolerance of its diagonal before the factor; a failed
// row stays zero. kept[j] tells the rows kept; returns their number.
int factor(const RmlState* s, double* a, int n, std::vector<uint8_t>& kept) {
  kept.assign(static_cast<size_t>(n), 0);
  int rank = 0;
  for (int j = 0; j < n; ++j) {
    const double t = tolerance(s, a[packed_index(j, j)], j);
    zchol(j, a, t);
    if (a[packed_index(j, j)] > 0) {
      kept[static_cast<size_t>(j)] = 1;
      ++rank;
    }
  }
  return rank;
}

// Factors the packed matrix a of order n in place row by row, pivot j tested
// against the tolerance of terms + j updates (the plain singularity
// tolerance when terms is negative) times scale[j]; a failed row's diagonal
// is zero. kept[j] tells the rows kept; returns their number.
int factor_scaled(const RmlState* s, double* a, int n, const double* scale, long terms, std::vector<uint8_t>& kept) {
  kept.assign(static_cast<size_t>(n), 0);
  int rank = 0;
  for (int j = 0; j < n; ++j) {
    const double tol = terms < 0 ? s->cholTol : relative_tol(s, terms + j);
    zchol(j, a, scale[j] != 0 ? tol * std::fabs(scale[j]) : tol);
    if (a[packed_index(j, j)] > 0) {
      kept[static_cast<size_t>(j)] = 1;
      ++rank;
    }
  }
  return rank;
}

// Random effects blocked by subject. Z is block-diagonal by subject, so the
// random column c of subject i depends on X and the earlier columns exactly
// when z_c = X_i b + (earlier columns of Z_i) d for some b in N_i, the
// vectors with X_k b in the span of Z_k for every earlier subject k and
// X_k b = 0 for every later one: N_i is the null space of
//   M_i = sum_{k<i} X_k'W(I - P_k)X_k + sum_{k>i} X_k'WX_k,
// P_k the projection on Z_k. Every piece is the subject's own, so each rank
// decision is a local one at the scale of the columns, whatever the number
// of subjects; and N_i is empty (X has full rank after its aliased columns
// are dropped) while the later subjects' X_k'WX_k alone have the rank of X,
// which in most designs leaves only the last subjects to look at.
bool blocked_ranks(RmlState* s, std::vector<double>& contrib, int* rankOut) {
  const int p = s->nFixedCols, q = s->nRandomCols, S = s->nSubjects;
  if (s->crossTotal == nullptr || s->crossTotalLen < s->xPackedSize || !rml_raw_kept(s)) return false;
  HostMemHandler* h = s->fitPool;
  // The kept columns of X (pk of them) and X'WX over them.
  std::vector<int> K;
  {
    std::vector<double> xx(s->crossTotal, s->crossTotal + s->xPackedSize), d(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j) d[static_cast<size_t>(j)] = xx[static_cast<size_t>(packed_index(j, j))];
    std::vector<uint8_t> kept;
    factor_scaled(s, xx.data(), p, d.data(), -1, kept);
    for (int j = 0; j < p; ++j)
      if (kept[static_cast<size_t>(j)]) K.push_back(j);
  }
  const int pk = static_cast<int>(K.size());
  const size_t xl = static_cast<size_t>(pk) * (pk + 1) / 2 + 1;
  PoolBlock<double> total(h, xl), prefix(h, xl), T(h, xl), M(h, xl), rec(h, static_cast<size_t>(s->mmePackedSize) + 1);
  std::vector<double> scale(static_cast<size_t>(pk));
  for (int a = 0; a < pk; ++a)
    for (int b = 0; b <= a; ++b) total[static_cast<size_t>(packed_index(a, b))] = s->crossTotal[packed_index(K[a], K[b])];
  for (int a = 0; a < pk; ++a) scale[static_cast<size_t>(a)] = total[static_cast<size_t>(packed_index(a, a))];
  auto read = [&](int subject) { return rml_read_raw(s, subject, rec.data()) >= 0; };
  auto x_of = [&](double* out) {  // the subject's X'WX over the kept columns
    for (int a = 0; a < pk; ++a)
      for (int b = 0; b <= a; ++b) out[packed_index(a, b)] = rec[static_cast<size_t>(packed_index(K[a], K[b]))];
  };
  std::vector<uint8_t> kept;
  // First subject whose N_i may be non-empty: from the last subject back,
  // until the later subjects' X'WX alone has full rank. The rank is tested
  // after 1, 2, 4, ... subjects, so `first` may come out earlier than it
  // must (those subjects are treated the long way, with the same result).
  int first = S;
  {
    PoolBlock<double> later(h, xl), work(h, xl), own(h, xl);
    int added = 0, check = 0;
    while (first > 0) {
      if (added == check) {
        std::copy(later.data(), later.data() + xl, work.data());
        if (factor_scaled(s, work.data(), pk, scale.data(), S - first, kept) == pk) break;
        check = std::max(1, 2 * check);
      }
      --first;
      if (!read(first)) return false;
      x_of(own.data());
      for (size_t k = 0; k + 1 < xl; ++k) later[k] += own[k];
      ++added;
    }
  }
  const std::vector<int> effectOf = column_effects(s);
  int rank = pk;
  const size_t qq = static_cast<size_t>(q);
  std::vector<double> B(static_cast<size_t>(pk) * qq), D(qq * (qq + 1) / 2), d0(qq), xi(xl), nullv;
  // A subject's work, sized anew for each (without allocating once grown).
  std::vector<double> G, gs, xn, Df, LB, v;
  std::vector<uint8_t> dk;
  for (int i = 0; i < S; ++i) {
    if (!read(i)) return false;
    x_of(xi.data());
    for (int a = 0; a < pk; ++a)
      for (int j = 0; j < q; ++j) B[static_cast<size_t>(a) * qq + static_cast<size_t>(j)] = rec[static_cast<size_t>(packed_index(p + j, K[a]))];
    for (int j = 0; j < q; ++j) {
      for (int c = 0; c <= j; ++c) D[static_cast<size_t>(packed_index(j, c))] = rec[static_cast<size_t>(packed_index(p + j, p + c))];
      d0[static_cast<size_t>(j)] = D[static_cast<size_t>(packed_index(j, j))];
    }
    // The null space of M_i, one vector per column its factor drops: e_a
    // minus the combination of the kept columns that reproduces column a.
    int m = 0;
    if (i >= first) {
      for (size_t k = 0; k + 1 < xl; ++k) M[k] = T[k] + total[k] - prefix[k] - xi[k];
      std::vector<double> Mcopy(M.data(), M.data() + xl);
      factor_scaled(s, M.data(), pk, scale.data(), S, kept);
      nullv.clear();
      std::vector<double> c(static_cast<size_t>(pk));
      for (int a = 0; a < pk; ++a) {
        if (kept[static_cast<size_t>(a)]) continue;
        for (int r = 0; r < pk; ++r) c[static_cast<size_t>(r)] = kept[static_cast<size_t>(r)] ? Mcopy[static_cast<size_t>(packed_index(r, a))] : 0.0;
        zchol2(pk, M.data(), c.data());
        zbaksub(pk, M.data(), c.data());
        for (int r = 0; r < pk; ++r) c[static_cast<size_t>(r)] = -c[static_cast<size_t>(r)];
        c[static_cast<size_t>(a)] = 1;
        nullv.insert(nullv.end(), c.begin(), c.end());
        ++m;
      }
    }
    // The local cross-products of [X_i N_i, Z_i], factored in that order;
    // the random columns' pivots are tested against their own diagonals.
    const int n = m + q;
    G.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    gs.assign(static_cast<size_t>(n), 0.0);
    xn.assign(static_cast<size_t>(pk), 0.0);
    for (int u = 0; u < m; ++u) {
      const double* nu = nullv.data() + static_cast<size_t>(u) * pk;
      for (int a = 0; a < pk; ++a) {
        double v = 0;
        for (int b = 0; b < pk; ++b) v += xi[static_cast<size_t>(packed_index(a, b))] * nu[b];
        xn[static_cast<size_t>(a)] = v;  // (X_i'WX_i) n_u
      }
      for (int w = 0; w <= u; ++w) {
        const double* nw = nullv.data() + static_cast<size_t>(w) * pk;
        double v = 0;
        for (int a = 0; a < pk; ++a) v += nw[a] * xn[static_cast<size_t>(a)];
        G[static_cast<size_t>(packed_index(u, w))] = v;
      }
      for (int j = 0; j < q; ++j) {
        double v = 0;
        for (int a = 0; a < pk; ++a) v += nu[a] * B[static_cast<size_t>(a) * qq + static_cast<size_t>(j)];
        G[static_cast<size_t>(packed_index(m + j, u))] = v;
      }
      // The column X_i n_u is judged against the size its pieces have over
      // the whole group, not against its own cross-product: where X_i n_u
      // vanishes, that is rounding too, and a relative test kept it as a
      // column that then took the place of a random column.
      double size = 0;
      for (int a = 0; a < pk; ++a) size += nu[a] * nu[a] * scale[static_cast<size_t>(a)];
      gs[static_cast<size_t>(u)] = size;
    }
    for (int j = 0; j < q; ++j) {
      for (int c = 0; c <= j; ++c) G[static_cast<size_t>(packed_index(m + j, m + c))] = D[static_cast<size_t>(packed_index(j, c))];
      gs[static_cast<size_t>(m + j)] = d0[static_cast<size_t>(j)];
    }
    factor_scaled(s, G.data(), n, gs.data(), 0, kept);
    for (int j = 0; j < q; ++j)
      if (kept[static_cast<size_t>(m + j)]) {
        ++rank;
        if (effectOf[static_cast<size_t>(j)] >= 0) contrib[static_cast<size_t>(effectOf[static_cast<size_t>(j)])] += 1;
      }
    // T gains X_i'W(I - P_i)X_i = X_i'WX_i - B D^- B' (D^- from D's factor),
    // the prefix the subject's X'WX.
    Df.assign(D.begin(), D.end());
    factor_scaled(s, Df.data(), q, d0.data(), 0, dk);
    LB.assign(static_cast<size_t>(pk) * qq, 0.0);
    v.assign(qq, 0.0);
    for (int a = 0; a < pk; ++a) {
      std::copy(B.begin() + static_cast<long>(a) * q, B.begin() + static_cast<long>(a + 1) * q, v.begin());
      zchol2(q, Df.data(), v.data());
      std::copy(v.begin(), v.end(), LB.begin() + static_cast<long>(a) * q);
    }
    for (int a = 0; a < pk; ++a)
      for (int b = 0; b <= a; ++b) {
        double v2 = 0;
        for (int j = 0; j < q; ++j) v2 += LB[static_cast<size_t>(a) * qq + static_cast<size_t>(j)] * LB[static_cast<size_t>(b) * qq + static_cast<size_t>(j)];
        const size_t k = static_cast<size_t>(packed_index(a, b));
        T[k] += xi[k] - v2;
        prefix[k] += xi[k];
      }
  }
  *rankOut = rank;
  return true;
}

// The rank of the cross-products of the columns in `in` (n flags, the
// response's last and off), by a sparse factorisation in the fit's order of
// elimination restricted to them (any order gives the rank; this one keeps
// the fill of the whole matrix's factor).
int subset_rank(RmlState* s, const std::vector<uint8_t>& in) {
  const int n = s->fullMmeOrder;
  std::vector<int32_t> to(static_cast<size_t>(n), -1);
  int m = 0;
  for (int c = 0; c < n; ++c)
    if (in[static_cast<size_t>(c)]) to[static_cast<size_t>(c)] = m++;
  if (m == 0) return 0;
  HostMemHandler* h = s->fitPool;
  const int32_t* ind = s->sparseInputIndex;
  const double* a = s->sparseCross;
  int64_t nnz = 0;
  for (int r = 0; r < n; ++r)
    if (in[static_cast<size_t>(r)])
      for (int32_t e = ind[r]; e < ind[r + 1]; ++e) nnz += in[static_cast<size_t>(ind[e])];
  const size_t len = static_cast<size_t>(m) + 1 + static_cast<size_t>(nnz);
  PoolBlock<int32_t> sub(h, len), ints(h, 4 * static_cast<size_t>(m));
  PoolBlock<double> val(h, len + 1);
  sub[0] = m + 1;
  int32_t at = m + 1;
  for (int r = 0; r < n; ++r) {
    if (!in[static_cast<size_t>(r)]) continue;
    const int32_t nr = to[static_cast<size_t>(r)];
    val[static_cast<size_t>(nr)] = a[r];
    for (int32_t e = ind[r]; e < ind[r + 1]; ++e) {
      if (!in[static_cast<size_t>(ind[e])]) continue;
      sub[static_cast<size_t>(at)] = to[static_cast<size_t>(ind[e])];
      val[static_cast<size_t>(at)] = a[e];
      ++at;
    }
    sub[static_cast<size_t>(nr) + 1] = at;
  }
  val[static_cast<size_t>(m)] = static_cast<double>(nnz);
  int32_t* perm = ints.data();
  int32_t* iperm = perm + m;
  int32_t* work32 = perm + 2 * static_cast<size_t>(m);
  int32_t* cursor = perm + 3 * static_cast<size_t>(m);
  int32_t k0 = 0;
  for (int32_t k = 0; k < n; ++k)
    if (in[static_cast<size_t>(s->sparsePerm[k])]) perm[k0++] = to[static_cast<size_t>(s->sparsePerm[k])];
  int32_t c = std::max(s->sparseFactorLen, m + 1);
  std::vector<int32_t> pattern;
  for (;;) {
    pattern.assign(static_cast<size_t>(c), 0);
    if (zslusfp(m, &c, sub.data(), perm, iperm, work32, pattern.data()) == 0) break;
    c = 2 * static_cast<int32_t>(pattern.size());
  }
  PoolBlock<int32_t> find(h, static_cast<size_t>(c));
  std::copy(pattern.begin(), pattern.begin() + c, find.data());
  pattern.clear();
  pattern.shrink_to_fit();
  PoolBlock<double> f(h, static_cast<size_t>(c)), work(h, static_cast<size_t>(m)), relTol(h, static_cast<size_t>(m));
  // Each pivot's tolerance follows the number of rows that update it.
  std::vector<long> updates(static_cast<size_t>(m), 0);
  for (int k = 0; k < m; ++k)
    for (int32_t e = find[static_cast<size_t>(k)]; e < find[static_cast<size_t>(k) + 1]; ++e) ++updates[static_cast<size_t>(find[static_cast<size_t>(e)])];
  for (int k = 0; k < m; ++k) relTol[static_cast<size_t>(k)] = relative_tol(s, updates[static_cast<size_t>(k)]);
  zslusn2r(1, m, s->cholTol, relTol.data(), sub.data(), find.data(), iperm, cursor, val.data(), f.data(), work.data());
  int rank = 0;
  for (int k = 0; k < m; ++k)
    if (f[static_cast<size_t>(k)] > 0) ++rank;
  return rank;
}

// The rank of the leading block of order m (X and the first m - p random
// columns).
int leading_rank(RmlState* s, int m) {
  std::vector<uint8_t> in(static_cast<size_t>(s->fullMmeOrder), 0);
  std::fill(in.begin(), in.begin() + m, 1);
  return subset_rank(s, in);
}

// The rank of X and the random columns flagged in keep (q flags).
int masked_rank(RmlState* s, const std::vector<int32_t>& keep) {
  const int p = s->nFixedCols;
  std::vector<uint8_t> in(static_cast<size_t>(s->fullMmeOrder), 0);
  std::fill(in.begin(), in.begin() + p, 1);
  for (size_t j = 0; j < keep.size(); ++j) in[static_cast<size_t>(p) + j] = keep[j] != 0;
  return subset_rank(s, in);
}

// The sparse equations: one leading rank per run of columns of one effect.
// A block with SUBJECT= (its subjects not blocked) alternates its effects
// subject by subject; beyond kMaxRuns runs its effects' ranks are taken
// effect by effect over all its subjects (the same totals; at most the
// last subject's columns can be counted to another of its effects).
bool sparse_ranks(RmlState* s, std::vector<double>& contrib, int* rankOut) {
  constexpr int kMaxRuns = 32;
  const int p = s->nFixedCols, q = s->nRandomCols;
  if (s->sparseInputIndex == nullptr || s->sparseCross == nullptr) return false;
  const std::vector<int> effectOf = column_effects(s);
  std::vector<std::pair<int, int>> runs;  // (effect, end column)
  for (int j = 0; j < q;) {
    int k = j;
    while (k < q && effectOf[static_cast<size_t>(k)] == effectOf[static_cast<size_t>(j)]) ++k;
    runs.emplace_back(effectOf[static_cast<size_t>(j)], k);
    j = k;
  }
  int rank = leading_rank(s, p);
  if (static_cast<int>(runs.size()) <= kMaxRuns) {
    for (const auto& [effect, end] : runs) {
      const int next = leading_rank(s, p + end);
      if (effect >= 0) contrib[static_cast<size_t>(effect)] += next - rank;
      rank = next;
    }
  } else {
    // Each effect's columns after those of the effects before it, in the
    // order the effects first appear.
    std::vector<int> order;
    for (const auto& run : runs)
      if (std::find(order.begin(), order.end(), run.first) == order.end()) order.push_back(run.first);
    std::vector<int32_t> keep(static_cast<size_t>(q), 0);
    for (int effect : order) {
      for (int j = 0; j < q; ++j)
        if (effectOf[static_cast<size_t>(j)] == effect) keep[static_cast<size_t>(j)] = 1;
      const int next = masked_rank(s, keep);
      if (effect >= 0) contrib[static_cast<size_t>(effect)] += next - rank;
      rank = next;
    }
  }
  *rankOut = rank;
  return true;
}

// The whole packed [X Z]'W[X Z] from the group totals.
bool dense_ranks(RmlState* s, std::vector<double>& contrib, int* rankOut) {
  const int p = s->nFixedCols, q = s->nRandomCols;
  if (s->crossTotal == nullptr || s->crossTotalLen < s->fullYRowStart || s->subjectBlocked) return false;
  const long P = p + static_cast<long>(q);
  PoolBlock<double> M(s->fitPool, static_cast<size_t>(P * (P + 1) / 2));
  std::copy(s->crossTotal, s->crossTotal + P * (P + 1) / 2, M.data());
  std::vector<uint8_t> kept;
  const int rank = factor(s, M.data(), static_cast<int>(P), kept);
  const std::vector<int> effectOf = column_effects(s);
  for (int j = 0; j < q; ++j)
    if (kept[static_cast<size_t>(p + j)] && effectOf[static_cast<size_t>(j)] >= 0)
      contrib[static_cast<size_t>(effectOf[static_cast<size_t>(j)])] += 1;
  *rankOut = rank;
  return true;
}

}  // namespace

bool rml_containment_ranks(RmlState* s, std::vector<double>& contrib, int* residualDf) {
  const LevModel* rm = s->randomModel;
  if (rm == nullptr) return false;
  contrib.assign(static_cast<size_t>(rm->n_effects), 0.0);
  int rank = 0;
  bool done;
  if (s->sparse)
    done = sparse_ranks(s, contrib, &rank);
  else if (s->subjectBlocked)
    done = blocked_ranks(s, contrib, &rank);
  else
    done = dense_ranks(s, contrib, &rank);
  if (!done) return false;
  *residualDf = std::max(0, s->nObsUsed - rank);
  return true;
}
