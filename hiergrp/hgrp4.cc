// The joining engine on cluster means: WARD, CENTROID, AVERAGE and EML on
// coordinates with squared Euclidean distances, without a distance matrix.
// Each cluster row carries its frequency, mean vector and within sum of
// squares, and the criterion between two clusters is computed from them
// when needed: memory grows with the number of observations, not its
// square. Partial sums stop early against the current best (without the tie
// check), and only the clusters whose neighbour took part in a join are
// searched again.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "hiergrp/hgrpint.h"
#include "hiergrp/hgrplist.h"

namespace {

// Squared distance between two mean vectors, summed in four interleaved
// partial sums so that the additions do not wait on one another; every
// distance of the engine goes through it, so equal pairs give equal values.
// Bounded, it gives up (returning the bound) once the partial sums reach the
// bound, tested every four coordinates.
template <bool kBounded>
inline double sqdist(const double* x, const double* y, int p, double bound = 0) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int j = 0;
  for (; j + 4 <= p; j += 4) {
    const double a = x[j] - y[j], b = x[j + 1] - y[j + 1], c = x[j + 2] - y[j + 2], d = x[j + 3] - y[j + 3];
    s0 += a * a;
    s1 += b * b;
    s2 += c * c;
    s3 += d * d;
    if (kBounded && (s0 + s1) + (s2 + s3) >= bound) return bound;
  }
  for (; j < p; ++j) s0 += (x[j] - y[j]) * (x[j] - y[j]);
  return (s0 + s1) + (s2 + s3);
}

// The prefilter of a block of candidates: a candidate whose squared
// distance s reaches the bound that the best criterion at the start of the
// block gives (plus the tie tolerance with the tie test) cannot change the
// search, since the bound only falls as the best improves. The bound is
// computed as the exact test computes it, so the filter never drops a
// candidate the test would take.
// Two forms: one search over many candidates (its best, inverse frequency
// and within sum of squares are single values, the candidates' are in the
// columns), or one candidate for many searches (percolumn: each column's
// own best, inverse and within sum of squares, the candidate's single).
struct Prefilter {
  int kind = 0;        // 0 none (every candidate is tested), 1 Ward, 2 average, 3 centroid
  bool percolumn = false;
  double crit = 0;     // the best criterion at the start of the block
  double ib = 0, wb = 0;
  double tol = -1;     // the tie tolerance, or -1 without the tie test
  const double* inv = nullptr;
  const double* w = nullptr;
  const double* crits = nullptr;  // per column, with percolumn
  // For the single-precision kernels: a candidate is kept unless its
  // single-precision squared distance reaches bound x infl + add, which the
  // caller sets so that it exceeds that distance whenever the exact one is
  // below the bound (see Engine4::set_single).
  double infl = 1, add = 0;
};

// The squared distances between x and count candidates whose coordinates
// lie in columns k0 .. k0 + count - 1 of a table with one row of `stride`
// values per coordinate, into out, and in keep the offsets of the
// candidates the prefilter lets through, in order (their number returned). Each lane adds in the order sqdist<false> does,
// so the values are the same to the bit; eight, four or two candidates are
// taken at once, so the table has eight spare columns past any run.
#if defined(__x86_64__)
__attribute__((target("avx2"))) int sqdist_columns_avx2(const double* X, int64_t stride, int p, const double* x,
                                                         int64_t k0, int count, double* out, const Prefilter& f,
                                                         int32_t* keep) {
  int kept = 0;
  const __m256d crit = _mm256_set1_pd(f.crit), ib = _mm256_set1_pd(f.ib);
  const __m256d critw = _mm256_set1_pd(f.crit - f.wb * f.ib), tol = _mm256_set1_pd(f.tol);
  for (int k = 0; k < count; k += 4) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double* col = X + k0 + k;
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(col + j * stride), _mm256_set1_pd(x[j]));
      const __m256d b = _mm256_sub_pd(_mm256_loadu_pd(col + (j + 1) * stride), _mm256_set1_pd(x[j + 1]));
      const __m256d c = _mm256_sub_pd(_mm256_loadu_pd(col + (j + 2) * stride), _mm256_set1_pd(x[j + 2]));
      const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(col + (j + 3) * stride), _mm256_set1_pd(x[j + 3]));
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(a, a));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(b, b));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(c, c));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(d, d));
    }
    for (; j < p; ++j) {
      const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(col + j * stride), _mm256_set1_pd(x[j]));
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(a, a));
    }
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    _mm256_storeu_pd(out + k, sum);
    int bits = 15;
    if (f.kind != 0) {
      __m256d bound = crit;
      const __m256d inv = _mm256_loadu_pd(f.inv + k0 + k);
      if (f.percolumn) {
        // The bound of each column's own search with the one candidate.
        const __m256d own = _mm256_loadu_pd(f.crits + k0 + k);
        if (f.kind == 1) bound = _mm256_mul_pd(own, _mm256_add_pd(inv, ib));
        else if (f.kind == 2) bound = _mm256_sub_pd(_mm256_sub_pd(own, _mm256_mul_pd(_mm256_loadu_pd(f.w + k0 + k), inv)), _mm256_set1_pd(f.wb * f.ib));
        else bound = own;
      } else if (f.kind == 1) {
        bound = _mm256_mul_pd(crit, _mm256_add_pd(ib, inv));
      } else if (f.kind == 2) {
        bound = _mm256_sub_pd(critw, _mm256_mul_pd(_mm256_loadu_pd(f.w + k0 + k), inv));
      }
      // Kept unless s >= bound, or with the tie test unless s - bound > tol.
      const __m256d out_of_reach = f.tol < 0 ? _mm256_cmp_pd(sum, bound, _CMP_GE_OQ)
                                             : _mm256_cmp_pd(_mm256_sub_pd(sum, bound), tol, _CMP_GT_OQ);
      bits = ~_mm256_movemask_pd(out_of_reach) & 15;
    }
    if (k + 4 > count) bits &= (1 << (count - k)) - 1;
    while (bits != 0) {
      keep[kept++] = k + __builtin_ctz(static_cast<unsigned>(bits));
      bits &= bits - 1;
    }
  }
  return kept;
}

__attribute__((target("avx512f"))) int sqdist_columns_avx512(const double* X, int64_t stride, int p, const double* x,
                                                             int64_t k0, int count, double* out, const Prefilter& f,
                                                             int32_t* keep) {
  int kept = 0;
  const __m512d crit = _mm512_set1_pd(f.crit), ib = _mm512_set1_pd(f.ib);
  const __m512d critw = _mm512_set1_pd(f.crit - f.wb * f.ib), tol = _mm512_set1_pd(f.tol);
  for (int k = 0; k < count; k += 8) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double* col = X + k0 + k;
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      const __m512d a = _mm512_sub_pd(_mm512_loadu_pd(col + j * stride), _mm512_set1_pd(x[j]));
      const __m512d b = _mm512_sub_pd(_mm512_loadu_pd(col + (j + 1) * stride), _mm512_set1_pd(x[j + 1]));
      const __m512d c = _mm512_sub_pd(_mm512_loadu_pd(col + (j + 2) * stride), _mm512_set1_pd(x[j + 2]));
      const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(col + (j + 3) * stride), _mm512_set1_pd(x[j + 3]));
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(a, a));
      s1 = _mm512_add_pd(s1, _mm512_mul_pd(b, b));
      s2 = _mm512_add_pd(s2, _mm512_mul_pd(c, c));
      s3 = _mm512_add_pd(s3, _mm512_mul_pd(d, d));
    }
    for (; j < p; ++j) {
      const __m512d a = _mm512_sub_pd(_mm512_loadu_pd(col + j * stride), _mm512_set1_pd(x[j]));
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(a, a));
    }
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(s0, s1), _mm512_add_pd(s2, s3));
    _mm512_storeu_pd(out + k, sum);
    unsigned bits = 255;
    if (f.kind != 0) {
      __m512d bound = crit;
      const __m512d inv = _mm512_loadu_pd(f.inv + k0 + k);
      if (f.percolumn) {
        const __m512d own = _mm512_loadu_pd(f.crits + k0 + k);
        if (f.kind == 1) bound = _mm512_mul_pd(own, _mm512_add_pd(inv, ib));
        else if (f.kind == 2)
          bound = _mm512_sub_pd(_mm512_sub_pd(own, _mm512_mul_pd(_mm512_loadu_pd(f.w + k0 + k), inv)),
                                _mm512_set1_pd(f.wb * f.ib));
        else bound = own;
      } else if (f.kind == 1) {
        bound = _mm512_mul_pd(crit, _mm512_add_pd(ib, inv));
      } else if (f.kind == 2) {
        bound = _mm512_sub_pd(critw, _mm512_mul_pd(_mm512_loadu_pd(f.w + k0 + k), inv));
      }
      const __mmask8 out_of_reach = f.tol < 0 ? _mm512_cmp_pd_mask(sum, bound, _CMP_GE_OQ)
                                              : _mm512_cmp_pd_mask(_mm512_sub_pd(sum, bound), tol, _CMP_GT_OQ);
      bits = ~static_cast<unsigned>(out_of_reach) & 255u;
    }
    if (k + 8 > count) bits &= (1u << (count - k)) - 1;
    while (bits != 0) {
      keep[kept++] = k + __builtin_ctz(bits);
      bits &= bits - 1;
    }
  }
  return kept;
}
#endif

int sqdist_columns_sse2(const double* X, int64_t stride, int p, const double* x, int64_t k0, int count, double* out,
                        const Prefilter&, int32_t* keep) {
  for (int k = 0; k < count; ++k) keep[k] = k;
  for (int k = 0; k < count; k += 2) {
    __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double* col = X + k0 + k;
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      const __m128d a = _mm_sub_pd(_mm_loadu_pd(col + j * stride), _mm_set1_pd(x[j]));
      const __m128d b = _mm_sub_pd(_mm_loadu_pd(col + (j + 1) * stride), _mm_set1_pd(x[j + 1]));
      const __m128d c = _mm_sub_pd(_mm_loadu_pd(col + (j + 2) * stride), _mm_set1_pd(x[j + 2]));
      const __m128d d = _mm_sub_pd(_mm_loadu_pd(col + (j + 3) * stride), _mm_set1_pd(x[j + 3]));
      s0 = _mm_add_pd(s0, _mm_mul_pd(a, a));
      s1 = _mm_add_pd(s1, _mm_mul_pd(b, b));
      s2 = _mm_add_pd(s2, _mm_mul_pd(c, c));
      s3 = _mm_add_pd(s3, _mm_mul_pd(d, d));
    }
    for (; j < p; ++j) {
      const __m128d a = _mm_sub_pd(_mm_loadu_pd(col + j * stride), _mm_set1_pd(x[j]));
      s0 = _mm_add_pd(s0, _mm_mul_pd(a, a));
    }
    _mm_storeu_pd(out + k, _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3)));
  }
  return count;
}

using ColumnsKernel = int (*)(const double*, int64_t, int, const double*, int64_t, int, double*, const Prefilter&,
                              int32_t*);

ColumnsKernel columns_kernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return sqdist_columns_avx512;
  if (__builtin_cpu_supports("avx2")) return sqdist_columns_avx2;
#endif
  return sqdist_columns_sse2;
}

// The prefilter alone, in single precision: the squared distances between
// x and count candidates (columns k0 .. k0 + count - 1 of a table of
// floats laid out as the doubles' table) and in keep the offsets of those
// the prefilter (f, with its infl and add) lets through, in order; their
// number returned. The bounds are computed in double precision as the
// double kernels compute them. Sixteen or eight candidates are taken at
// once (the table has sixteen spare columns past any run).
using SingleKernel = int (*)(const float*, int64_t, int, const float*, int64_t, int, const Prefilter&, int32_t*);

#if defined(__x86_64__)
__attribute__((target("avx512f"))) inline __m512d single_bound_avx512(const Prefilter& f, int64_t k) {
  const __m512d inv = _mm512_loadu_pd(f.inv + k);
  __m512d bound = _mm512_set1_pd(f.crit);
  if (f.percolumn) {
    const __m512d own = _mm512_loadu_pd(f.crits + k);
    if (f.kind == 1) bound = _mm512_mul_pd(own, _mm512_add_pd(inv, _mm512_set1_pd(f.ib)));
    else if (f.kind == 2)
      bound = _mm512_sub_pd(_mm512_sub_pd(own, _mm512_mul_pd(_mm512_loadu_pd(f.w + k), inv)), _mm512_set1_pd(f.wb * f.ib));
    else bound = own;
  } else if (f.kind == 1) {
    bound = _mm512_mul_pd(bound, _mm512_add_pd(_mm512_set1_pd(f.ib), inv));
  } else if (f.kind == 2) {
    bound = _mm512_sub_pd(_mm512_set1_pd(f.crit - f.wb * f.ib), _mm512_mul_pd(_mm512_loadu_pd(f.w + k), inv));
  }
  if (f.tol >= 0) bound = _mm512_add_pd(bound, _mm512_set1_pd(f.tol));
  return _mm512_add_pd(_mm512_mul_pd(bound, _mm512_set1_pd(f.infl)), _mm512_set1_pd(f.add));
}

// GCC 12 takes the undefined upper halves inside its own 512-bit
// conversion intrinsics for uninitialized values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) int single_columns_avx512(const float* X, int64_t stride, int p, const float* x,
                                                             int64_t k0, int count, const Prefilter& f,
                                                             int32_t* keep) {
  int kept = 0;
  for (int k = 0; k < count; k += 16) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0;
    const float* col = X + k0 + k;
    int j = 0;
    for (; j + 2 <= p; j += 2) {
      const __m512 a = _mm512_sub_ps(_mm512_loadu_ps(col + j * stride), _mm512_set1_ps(x[j]));
      const __m512 b = _mm512_sub_ps(_mm512_loadu_ps(col + (j + 1) * stride), _mm512_set1_ps(x[j + 1]));
      s0 = _mm512_fmadd_ps(a, a, s0);
      s1 = _mm512_fmadd_ps(b, b, s1);
    }
    if (j < p) {
      const __m512 a = _mm512_sub_ps(_mm512_loadu_ps(col + j * stride), _mm512_set1_ps(x[j]));
      s0 = _mm512_fmadd_ps(a, a, s0);
    }
    const __m512 sum = _mm512_add_ps(s0, s1);
    const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(sum));
    const __m512d hi = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_shuffle_f32x4(sum, sum, 0xee)));
    unsigned bits = _mm512_cmp_pd_mask(lo, single_bound_avx512(f, k0 + k), _CMP_LT_OQ) |
                    static_cast<unsigned>(_mm512_cmp_pd_mask(hi, single_bound_avx512(f, k0 + k + 8), _CMP_LT_OQ)) << 8;
    if (k + 16 > count) bits &= (1u << (count - k)) - 1;
    while (bits != 0) {
      keep[kept++] = k + __builtin_ctz(bits);
      bits &= bits - 1;
    }
  }
  return kept;
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) inline __m256d single_bound_avx2(const Prefilter& f, int64_t k) {
  const __m256d inv = _mm256_loadu_pd(f.inv + k);
  __m256d bound = _mm256_set1_pd(f.crit);
  if (f.percolumn) {
    const __m256d own = _mm256_loadu_pd(f.crits + k);
    if (f.kind == 1) bound = _mm256_mul_pd(own, _mm256_add_pd(inv, _mm256_set1_pd(f.ib)));
    else if (f.kind == 2)
      bound = _mm256_sub_pd(_mm256_sub_pd(own, _mm256_mul_pd(_mm256_loadu_pd(f.w + k), inv)), _mm256_set1_pd(f.wb * f.ib));
    else bound = own;
  } else if (f.kind == 1) {
    bound = _mm256_mul_pd(bound, _mm256_add_pd(_mm256_set1_pd(f.ib), inv));
  } else if (f.kind == 2) {
    bound = _mm256_sub_pd(_mm256_set1_pd(f.crit - f.wb * f.ib), _mm256_mul_pd(_mm256_loadu_pd(f.w + k), inv));
  }
  if (f.tol >= 0) bound = _mm256_add_pd(bound, _mm256_set1_pd(f.tol));
  return _mm256_add_pd(_mm256_mul_pd(bound, _mm256_set1_pd(f.infl)), _mm256_set1_pd(f.add));
}

__attribute__((target("avx2,fma"))) int single_columns_avx2(const float* X, int64_t stride, int p, const float* x,
                                                            int64_t k0, int count, const Prefilter& f, int32_t* keep) {
  int kept = 0;
  for (int k = 0; k < count; k += 8) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    const float* col = X + k0 + k;
    int j = 0;
    for (; j + 2 <= p; j += 2) {
      const __m256 a = _mm256_sub_ps(_mm256_loadu_ps(col + j * stride), _mm256_set1_ps(x[j]));
      const __m256 b = _mm256_sub_ps(_mm256_loadu_ps(col + (j + 1) * stride), _mm256_set1_ps(x[j + 1]));
      s0 = _mm256_fmadd_ps(a, a, s0);
      s1 = _mm256_fmadd_ps(b, b, s1);
    }
    if (j < p) {
      const __m256 a = _mm256_sub_ps(_mm256_loadu_ps(col + j * stride), _mm256_set1_ps(x[j]));
      s0 = _mm256_fmadd_ps(a, a, s0);
    }
    const __m256 sum = _mm256_add_ps(s0, s1);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(sum));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(sum, 1));
    unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lo, single_bound_avx2(f, k0 + k), _CMP_LT_OQ))) |
                    static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(hi, single_bound_avx2(f, k0 + k + 4), _CMP_LT_OQ)))
                        << 4;
    if (k + 8 > count) bits &= (1u << (count - k)) - 1;
    while (bits != 0) {
      keep[kept++] = k + __builtin_ctz(bits);
      bits &= bits - 1;
    }
  }
  return kept;
}
#endif

// The single-precision kernel of the machine, or null (the double ones
// serve alone).
SingleKernel single_kernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return single_columns_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return single_columns_avx2;
#endif
  return nullptr;
}

// The open clusters in list order, with their means, frequencies, inverse
// frequencies and within sums of squares in columns, so that the distances
// of one cluster to a run of others are computed side by side. A closed
// cluster leaves a hole (slot 0) until the holes are half the columns and
// the table is packed again.
struct Columns {
  int p = 0;
  int64_t cap = 0;              // columns of the table: a multiple of eight, eight of them spare
  int32_t used = 0;             // columns in use, holes included
  int32_t holes = 0;
  double* X = nullptr;          // p rows of cap values (group pool)
  float* Xf = nullptr;          // the same in single precision, less `center` (group pool), or null
  std::vector<double> center;
  std::vector<int32_t> slot;    // the cluster of each column, 0 for a hole
  std::vector<int32_t> at;      // the column of each open cluster
  std::vector<double> f, inv, w;
  std::vector<double> crit;     // the criterion to the nearest earlier cluster, the largest double in a hole
  std::vector<double> floor;    // a lower bound on the criterion to every earlier cluster not among the near ones
  std::vector<int32_t> nb;      // that cluster, 0 in a hole
  std::vector<uint8_t> mark;    // marks of one join's searches, zero between joins
  // The smallest criterion of each run of kRun columns (NaNs never count),
  // so that the next join is found without reading every column.
  static constexpr int32_t kRun = 64;
  std::vector<double> runmin;

  double run_smallest(int32_t r) const {
    double m = kBigDouble;
    for (int32_t k = r * kRun, e = k + kRun; k < e; ++k) m = crit[static_cast<size_t>(k)] < m ? crit[static_cast<size_t>(k)] : m;
    return m;
  }
  void set_crit(int32_t k, double v) {
    const double old = crit[static_cast<size_t>(k)];
    crit[static_cast<size_t>(k)] = v;
    double& m = runmin[static_cast<size_t>(k / kRun)];
    if (v < m) m = v;
    else if (old == m && !(v == old)) m = run_smallest(k / kRun);
  }

  bool open(int32_t i) const { return slot[static_cast<size_t>(at[static_cast<size_t>(i)])] == i; }
  void set_mean(int32_t i, const double* x) {
    for (int j = 0; j < p; ++j) X[j * cap + at[static_cast<size_t>(i)]] = x[j];
    if (Xf != nullptr)
      for (int j = 0; j < p; ++j) Xf[j * cap + at[static_cast<size_t>(i)]] = static_cast<float>(x[j] - center[static_cast<size_t>(j)]);
  }
  void get_mean(int32_t i, double* x) const {
    for (int j = 0; j < p; ++j) x[j] = X[j * cap + at[static_cast<size_t>(i)]];
  }
  void close(int32_t i) {
    slot[static_cast<size_t>(at[static_cast<size_t>(i)])] = 0;
    set_crit(at[static_cast<size_t>(i)], kBigDouble);
    nb[static_cast<size_t>(at[static_cast<size_t>(i)])] = 0;
    if (++holes * 2 > used && used > 64) pack();
  }
  void pack() {
    int32_t k = 0;
    for (int32_t c = 0; c < used; ++c) {
      const int32_t i = slot[static_cast<size_t>(c)];
      if (i == 0) continue;
      if (k != c) {
        for (int j = 0; j < p; ++j) X[j * cap + k] = X[j * cap + c];
        if (Xf != nullptr)
          for (int j = 0; j < p; ++j) Xf[j * cap + k] = Xf[j * cap + c];
        slot[static_cast<size_t>(k)] = i;
        f[static_cast<size_t>(k)] = f[static_cast<size_t>(c)];
        inv[static_cast<size_t>(k)] = inv[static_cast<size_t>(c)];
        w[static_cast<size_t>(k)] = w[static_cast<size_t>(c)];
        crit[static_cast<size_t>(k)] = crit[static_cast<size_t>(c)];
        floor[static_cast<size_t>(k)] = floor[static_cast<size_t>(c)];
        nb[static_cast<size_t>(k)] = nb[static_cast<size_t>(c)];
        at[static_cast<size_t>(i)] = k;
      }
      ++k;
    }
    for (int32_t c = k; c < used; ++c) {
      slot[static_cast<size_t>(c)] = 0;
      crit[static_cast<size_t>(c)] = kBigDouble;
      nb[static_cast<size_t>(c)] = 0;
      for (int j = 0; j < p; ++j) X[j * cap + c] = 0;
      if (Xf != nullptr)
        for (int j = 0; j < p; ++j) Xf[j * cap + c] = 0;
    }
    used = k;
    holes = 0;
    for (size_t r = 0; r < runmin.size(); ++r) runmin[r] = run_smallest(static_cast<int32_t>(r));
  }
};

// The smallest of n values, at most the largest double; NaNs never count.
#if defined(__x86_64__)
__attribute__((target("avx2"))) double smallest_avx2(const double* v, int32_t n) {
  __m256d m = _mm256_set1_pd(kBigDouble);
  int32_t c = 0;
  for (; c + 4 <= n; c += 4) m = _mm256_min_pd(_mm256_loadu_pd(v + c), m);
  double lanes[4];
  _mm256_storeu_pd(lanes, m);
  double best = kBigDouble;
  for (double x : lanes) best = x < best ? x : best;
  for (; c < n; ++c) best = v[c] < best ? v[c] : best;
  return best;
}
#endif

double smallest(const double* v, int32_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return smallest_avx2(v, n);
#endif
  double best = kBigDouble;
  for (int32_t c = 0; c < n; ++c) best = v[c] < best ? v[c] : best;
  return best;
}

// The next join on the columns, as OpenList::next_join makes it on the list:
// the first cluster in list order whose criterion is smallest (holes and
// clusters without a neighbour hold the largest double and are never
// taken), with its tie mark.
int32_t next_join_columns(const Columns& k, const std::vector<int32_t>& nbr, const char* tieflags, bool tiecheck,
                          double tol, double* d, char* mark, int32_t* ties) {
  const double* crit = k.crit.data();
  const int32_t runs = (k.used + Columns::kRun - 1) / Columns::kRun;
  const double best = smallest(k.runmin.data(), runs);
  int32_t at = -1;
  if (best < kBigDouble)
    for (int32_t r = 0; r < runs && at < 0; ++r)
      if (k.runmin[static_cast<size_t>(r)] == best)
        for (int32_t c = r * Columns::kRun; c < (r + 1) * Columns::kRun; ++c)
          if (crit[c] == best) {
            at = c;
            break;
          }
  *d = best;
  *mark = ' ';
  if (at < 0) return 0;
  const int32_t e = k.slot[static_cast<size_t>(at)];
  if (tiecheck) {
    bool tied = tieflags[e] != 0;
    for (int32_t c = 0; c < k.used && !tied; ++c) {
      const int32_t h = k.slot[static_cast<size_t>(c)];
      tied = h != 0 && h != e && nbr[static_cast<size_t>(h)] != 0 && crit[c] <= best + tol;
    }
    if (tied) {
      *mark = 'T';
      ++*ties;
    }
  }
  return e;
}

struct Engine4 {
  HgrpControl* c;
  int p;
  double N;                     // sum of frequencies
  double W;                     // pooled within sum of squares
  double tietol;
  OpenList open;                // the open clusters
  std::vector<double> crit;     // criterion to the nearest earlier cluster
  std::vector<double> d2;       // its squared distance between means
  std::vector<int32_t> nbr;
  std::vector<double> wss;      // within sum of squares of each cluster
  std::vector<double> invf;     // 1 / frequency of each cluster
  std::vector<char> bufa, bufb;
  static constexpr int32_t kBlock = 256;
  static constexpr int kMaxColumnsDim = 64;
  Columns cols;                 // the open clusters in columns, when memory and the dimension allow
  ColumnsKernel kernel = columns_kernel();
  SingleKernel single = nullptr;  // with the single-precision table
  double single_infl = 1, single_add = 0;
  static constexpr int32_t kSingleFrom = 112;  // a search's first columns (bound still loose) go to the double kernel
  std::vector<double> block = std::vector<double>(kBlock);
  const double* base = nullptr; // the means of cluster i at base + i * stride: a compact copy, or the rows in memory
  int64_t stride = 0;
  double* compact = nullptr;    // the compact copy (group pool), kept up to date at each join

  const double* mean(int32_t i, std::vector<char>& buf) {
    return base != nullptr ? base + i * stride : row_coords(hgrp_row(i, buf.data()));
  }

  double eml_crit(double nb, double na, double s) const {
    if (!(W > 0)) return s;
    const double e = nb * na * s / (nb + na);
    return std::log(e / W + 1) * p * N -
           c->penalty * ((nb + na) * std::log(nb + na) - nb * std::log(nb) - na * std::log(na));
  }

  // Criterion of a pair with squared distance s between their means.
  double criterion(double nb, double wb, double na, double wa, double s) const {
    if (c->isward) return nb * na * s / (nb + na);
    if (c->isaverage) return wb / nb + s + wa / na;
    if (c->iscentroid) return s;
    return eml_crit(nb, na, s);
  }

  // The running best of one search, kept in locals so that the tie flag's
  // byte writes do not force the other values back to memory.
  struct Best {
    double crit;
    double d2;
    int32_t nbr;
    char tie;
  };

  // Tests candidate a (means y, frequency na, inverse ia, within SS wa) for
  // cluster i (means x, frequency nb, inverse ib, within SS wb).
  inline void consider(Best& b, const double* x, double nb, double ib, double wb, int32_t a, const double* y,
                       double na, double ia, double wa) const {
    if (c->iseml || c->tiecheck) {
      decide(b, nb, ib, wb, a, sqdist<false>(x, y, p), na, ia, wa);
      return;
    }
    decide(b, nb, ib, wb, a, sqdist<true>(x, y, p, bound(b, wb, ib, wa, ia)), na, ia, wa);
  }

  // The bound on the squared distance of a candidate that could improve b.
  double bound(const Best& b, double wb, double ib, double wa, double ia) const {
    if (!(b.crit < kBigDouble)) return kBigDouble;
    if (c->isward) return b.crit * (ib + ia);
    if (c->isaverage) return b.crit - wb * ib - wa * ia;
    return b.crit;
  }

  // The test of a candidate whose squared distance s is known (in full, or
  // the bound itself when a partial sum reached it).
  inline void decide(Best& b, double nb, double ib, double wb, int32_t a, double s, double na, double ia,
                     double wa) const {
    if (c->iseml) {
      const double v = eml_crit(nb, na, s);
      if (c->tiecheck) {
        if (std::fabs(v - b.crit) <= tietol) b.tie = 1;
        if (v >= b.crit) return;
        if (v < b.crit - tietol) b.tie = 0;
      } else if (!(v < b.crit)) {
        return;
      }
      b = Best{v, s, a, b.tie};
      return;
    }
    const double bnd = bound(b, wb, ib, wa, ia);
    if (c->tiecheck) {
      if (std::fabs(s - bnd) <= tietol) b.tie = 1;
      if (s >= bnd) return;
      if (s < bnd - tietol) b.tie = 0;
    } else if (s >= bnd) {
      return;
    }
    b.crit = criterion(nb, wb, na, wa, s);
    b.d2 = s;
    b.nbr = a;
  }

  // The prefilter for a search whose best criterion is crit (kept
  // candidates are those that could come below it), or none (every candidate
  // is tested) for EML.
  Prefilter prefilter(double crit, double ib, double wb) const {
    Prefilter f;
    if (c->iseml) return f;
    f.kind = c->isward ? 1 : c->isaverage ? 2 : 3;
    f.crit = crit;
    f.ib = ib;
    f.wb = wb;
    f.tol = c->tiecheck ? tietol : -1;
    f.inv = cols.inv.data();
    f.w = cols.w.data();
    return f;
  }

  // The distances of the cluster with means x to the columns k0 .. k1 - 1,
  // a block at a time, each candidate the prefilter keeps then tested in
  // column order; b is the best of the search.
  template <typename F>
  void each_column(const double* x, int32_t k0, int32_t k1, Best& b, double ib, double wb, F test) {
    int32_t keep[kBlock];
    for (int32_t k = k0; k < k1; k += kBlock) {
      const int32_t count = std::min<int32_t>(kBlock, k1 - k);
      const int kept = kernel(cols.X, cols.cap, p, x, k, count, block.data(), prefilter(b.crit, ib, wb), keep);
      for (int r = 0; r < kept; ++r) {
        const int32_t m = keep[r];
        if (const int32_t a = cols.slot[static_cast<size_t>(k + m)]; a != 0) test(a, k + m, block[static_cast<size_t>(m)]);
      }
    }
  }

  void set_crit(int32_t i, double v) {
    crit[static_cast<size_t>(i)] = v;
    if (cols.X != nullptr) cols.set_crit(cols.at[static_cast<size_t>(i)], v);
  }
  void set_nbr(int32_t i, int32_t v) {
    if (near != nullptr) {
      if (nbr[static_cast<size_t>(i)] != 0) dep_unlink(i);
      if (v != 0) dep_link(i, v);
    }
    nbr[static_cast<size_t>(i)] = v;
    if (cols.X != nullptr) cols.nb[static_cast<size_t>(cols.at[static_cast<size_t>(i)])] = v;
  }
  void set_best(int32_t i, const Best& b) {
    set_crit(i, b.crit);
    d2[static_cast<size_t>(i)] = b.d2;
    set_nbr(i, b.nbr);
    c->tieflags[i] = b.tie;
  }

  void xnearest(int32_t i) {
    if (near != nullptr) {
      search(i);
      return;
    }
    set_best(i, Best{kBigDouble, kBigDouble, 0, 0});
    const double* f = c->freqs;
    if (!(f[i] > 0)) return;
    const double nb = f[i], ib = invf[static_cast<size_t>(i)], wb = wss[static_cast<size_t>(i)];
    Best b{kBigDouble, kBigDouble, 0, 0};
    if (cols.X != nullptr) {
      double x[kMaxColumnsDim];
      cols.get_mean(i, x);
      each_column(x, 0, cols.at[static_cast<size_t>(i)], b, ib, wb, [&](int32_t a, int32_t k, double s) {
        decide(b, nb, ib, wb, a, s, f[a], cols.inv[static_cast<size_t>(k)], cols.w[static_cast<size_t>(k)]);
      });
    } else {
      const double* x = mean(i, bufa);
      const int32_t* nx = open.next.data();
      const double* inv = invf.data();
      const double* w = wss.data();
      for (int32_t h = nx[0]; h != 0 && h != i; h = nx[h])
        if (f[h] > 0) consider(b, x, nb, ib, wb, h, mean(h, bufb), f[h], inv[h], w[h]);
    }
    set_best(i, b);
  }

  // The near candidates. Each open cluster keeps, from its last full search
  // of the earlier clusters, the few with the smallest criteria (their
  // squared distances and criteria), and in `floor` a lower bound on the
  // criterion of every earlier cluster it does not keep. A join changes U
  // and S alone: their entries go stale (their versions move on), and the
  // new U, whose distance every later cluster takes anyway, is kept by the
  // later clusters it comes near. When the nearest neighbour of a cluster
  // takes part in a join, the kept entries settle its new neighbour without
  // a search whenever the smallest of them lie clearly below every other
  // candidate (see resolve). Values within rounding of one another are never
  // separated this way: such cases take the full search, whose order of
  // evaluation fixes the result.
  struct NearEntry {
    int32_t a;                  // the earlier cluster
    uint32_t ver;               // its version when it was kept
    double s;                   // the squared distance between the means
    double crit;                // the criterion of the pair
  };
  static constexpr int kNear = 5;
  static constexpr int32_t kFirstBlock = 16;
  static constexpr double kMargin = 1e-9;   // relative room for rounding (far above it)
  NearEntry* near = nullptr;    // kNear per slot (group pool), null without columns or with EML
  uint8_t* nnear = nullptr;
  std::vector<uint32_t> ver;    // per slot, moved on when the cluster changes or closes
  std::vector<int32_t> rescans, full;
  // Per slot: the first of the clusters whose neighbour it is, and per
  // cluster the next and previous of the same neighbour (0 ends a list).
  std::vector<int32_t> dep_head, dep_next, dep_prev;

  void dep_link(int32_t i, int32_t a) {
    const int32_t h = dep_head[static_cast<size_t>(a)];
    dep_next[static_cast<size_t>(i)] = h;
    dep_prev[static_cast<size_t>(i)] = 0;
    if (h != 0) dep_prev[static_cast<size_t>(h)] = i;
    dep_head[static_cast<size_t>(a)] = i;
  }
  void dep_unlink(int32_t i) {
    const int32_t pv = dep_prev[static_cast<size_t>(i)], nx = dep_next[static_cast<size_t>(i)];
    if (pv != 0) dep_next[static_cast<size_t>(pv)] = nx;
    else dep_head[static_cast<size_t>(nbr[static_cast<size_t>(i)])] = nx;
    if (nx != 0) dep_prev[static_cast<size_t>(nx)] = pv;
  }
  double least_freq = 0;        // the least frequency of a cluster (of an observation)
  double mslack = 0;            // bound on the change of a squared distance by the rounding of a merged mean
  NearEntry merged[2 * kNear];  // the candidates of the new U that the old U or S kept
  int merged_n = 0;
  double merged_floor = 0;      // a lower bound on the new U's criterion to every other candidate

  // Drops the stale entries of b; returns how many are left.
  int purge(int32_t b) {
    NearEntry* e = near + static_cast<size_t>(b) * kNear;
    int k = 0;
    for (int r = 0, n = nnear[b]; r < n; ++r)
      if (ver[static_cast<size_t>(e[r].a)] == e[r].ver) e[k++] = e[r];
    nnear[b] = static_cast<uint8_t>(k);
    return k;
  }

  // Cluster a (squared distance s, criterion cr) is a candidate of b again:
  // kept when below b's floor (the largest kept entry leaving when b has
  // kNear already, its criterion becoming the floor if lower).
  void near_add(int32_t b, int32_t a, double s, double cr) {
    double& fl = cols.floor[static_cast<size_t>(cols.at[static_cast<size_t>(b)])];
    if (!(cr < fl)) return;
    const int n = purge(b);
    NearEntry* e = near + static_cast<size_t>(b) * kNear;
    const NearEntry add{a, ver[static_cast<size_t>(a)], s, cr};
    if (n < kNear) {
      e[n] = add;
      nnear[b] = static_cast<uint8_t>(n + 1);
      return;
    }
    int m = 0;
    for (int r = 1; r < n; ++r)
      if (e[r].crit > e[m].crit) m = r;
    if (!(cr < e[m].crit)) {
      fl = cr;
      return;
    }
    fl = std::min(fl, e[m].crit);
    e[m] = add;
  }

  // The least difference of criteria that keeps a candidate's squared
  // distance farther than the tie tolerance from the bound another
  // candidate sets (the bound moves with the criterion divided by the
  // frequency for WARD, one for one otherwise).
  double tie_gap(double nb) const {
    if (!c->tiecheck) return 0;
    return tietol * (c->isward ? nb : 1) * (1 + kMargin);
  }

  // Insertion sort of a few entries.
  template <typename Less>
  static void sort_entries(NearEntry* t, int n, Less less) {
    for (int i = 1; i < n; ++i) {
      const NearEntry v = t[i];
      int j = i;
      for (; j > 0 && less(v, t[j - 1]); --j) t[j] = t[j - 1];
      t[j] = v;
    }
  }

  // Entries t[0..n) hold b's criteria to some earlier clusters, exact,
  // and every other earlier cluster's criterion is at least fl. Sorts t by
  // criterion. When the smallest j of them lie below the others and fl by
  // more than rounding (and the tie tolerance), the search over every
  // earlier cluster accepts none of the others once it meets the first of
  // the j, and meets the j in list order: so the j, tested in list order,
  // give its result, which is set, and true returned. False (nothing set)
  // when no such j exists.
  bool settle(int32_t b, NearEntry* t, int n, double fl) {
    if (n == 0) return false;
    sort_entries(t, n, [](const NearEntry& x, const NearEntry& y) { return x.crit < y.crit; });
    const size_t k = static_cast<size_t>(cols.at[static_cast<size_t>(b)]);
    const double nb = cols.f[k], ib = cols.inv[k], wb = cols.w[k];
    const double gap = tie_gap(nb);
    int cut = 0;
    for (int j = 0; j < n && cut == 0; ++j) {
      const double next = j + 1 < n ? std::min(fl, t[j + 1].crit) : fl;
      if (t[j].crit * (1 + kMargin) + gap < next * (1 - kMargin)) cut = j + 1;
    }
    if (cut == 0) return false;
    NearEntry u[2 * kNear];
    std::memcpy(u, t, sizeof(NearEntry) * static_cast<size_t>(cut));
    sort_entries(u, cut, [](const NearEntry& x, const NearEntry& y) { return x.a < y.a; });
    Best r{kBigDouble, kBigDouble, 0, 0};
    for (int j = 0; j < cut; ++j) {
      const size_t ka = static_cast<size_t>(cols.at[static_cast<size_t>(u[j].a)]);
      decide(r, nb, ib, wb, u[j].a, u[j].s, cols.f[ka], cols.inv[ka], cols.w[ka]);
    }
    set_best(b, r);
    return true;
  }

  // The search of b from its near entries alone (see settle).
  bool resolve(int32_t b) {
    const int n = purge(b);
    NearEntry t[2 * kNear];
    std::memcpy(t, near + static_cast<size_t>(b) * kNear, sizeof(NearEntry) * static_cast<size_t>(n));
    return settle(b, t, n, cols.floor[static_cast<size_t>(cols.at[static_cast<size_t>(b)])]);
  }

  // The join of S into U, before S's column closes: the later clusters
  // whose neighbour was U or S (to be searched again), the earlier clusters
  // that the old U or S kept (those before U: the candidates of the new
  // U), a lower bound on the new U's criterion to every other candidate,
  // and the versions of U and S move on. The new mean is the weighted mean
  // of the old two, so its criterion to a cluster h follows from h's
  // criteria a to the old U and c to S (the update formula of the method,
  // increasing in both): a is at least the floor of U and c that of S
  // unless they keep h. For WARD the formula also falls or rises with h's
  // frequency, so the bound is the smaller of its values at the least
  // frequency of a cluster and in the limit of large ones. The bound
  // allows for rounding: the criteria to within kMargin, the new mean to
  // within `mslack` in squared distance (times the largest frequency factor
  // of the criterion, the merged frequency, for WARD).
  void note_join(int32_t U, int32_t S, double n1, double n2, double d) {
    dep_unlink(S);
    rescans.clear();
    for (const int32_t x : {U, S})
      for (int32_t b = dep_head[static_cast<size_t>(x)]; b != 0; b = dep_next[static_cast<size_t>(b)]) rescans.push_back(b);
    merged_n = 0;
    for (const int32_t x : {U, S}) {
      const int n = purge(x);
      const NearEntry* e = near + static_cast<size_t>(x) * kNear;
      for (int r = 0; r < n; ++r) {
        if (e[r].a >= U) continue;
        bool seen = false;
        for (int q = 0; q < merged_n && !seen; ++q) seen = merged[q].a == e[r].a;
        if (!seen) merged[merged_n++] = NearEntry{e[r].a, 0, 0, 0};
      }
    }
    const double fu = cols.floor[static_cast<size_t>(cols.at[static_cast<size_t>(U)])] * (1 - kMargin);
    const double fs = cols.floor[static_cast<size_t>(cols.at[static_cast<size_t>(S)])] * (1 - kMargin);
    const double dd = d * (1 + kMargin), nn = n1 + n2;
    double lb = (n1 * fu + n2 * fs) / nn;
    if (c->isward) {
      const double h = least_freq;
      lb = std::min(((h + n1) * fu + (h + n2) * fs - h * dd) / (h + nn), fu + fs - dd);
    } else if (c->iscentroid) {
      lb -= n1 * n2 * dd / (nn * nn);
    }
    merged_floor = lb * (1 - kMargin) - (c->isward ? nn : 1) * mslack;
    ++ver[static_cast<size_t>(U)];
    ++ver[static_cast<size_t>(S)];
    nnear[S] = 0;
  }

  // The new U's search from the clusters the old U and S kept (see
  // note_join); false when they do not settle it.
  bool resolve_merged(int32_t U, const double* xu) {
    const size_t kU = static_cast<size_t>(cols.at[static_cast<size_t>(U)]);
    const double nu = cols.f[kU], wu = cols.w[kU];
    for (int q = 0; q < merged_n; ++q) {
      NearEntry& e = merged[q];
      const size_t ka = static_cast<size_t>(cols.at[static_cast<size_t>(e.a)]);
      e.ver = ver[static_cast<size_t>(e.a)];
      e.s = column_sqdist(ka, xu);
      e.crit = criterion(nu, wu, cols.f[ka], cols.w[ka], e.s);
    }
    if (!settle(U, merged, merged_n, merged_floor)) return false;
    const int n = std::min(merged_n, kNear);
    std::memcpy(near + static_cast<size_t>(U) * kNear, merged, sizeof(NearEntry) * static_cast<size_t>(n));
    nnear[U] = static_cast<uint8_t>(n);
    cols.floor[kU] = merged_n > kNear ? std::min(merged_floor, merged[kNear].crit) : merged_floor;
    return true;
  }

  // The squared distance of column k to the means x, added as the kernels
  // add it.
  double column_sqdist(size_t k, const double* x) const {
    const double* X = cols.X;
    const int64_t cap = cols.cap;
    const int64_t kk = static_cast<int64_t>(k);
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      const double a = X[j * cap + kk] - x[j];
      const double b = X[(j + 1) * cap + kk] - x[j + 1];
      const double d = X[(j + 2) * cap + kk] - x[j + 2];
      const double e = X[(j + 3) * cap + kk] - x[j + 3];
      s0 += a * a;
      s1 += b * b;
      s2 += d * d;
      s3 += e * e;
    }
    for (; j < p; ++j) {
      const double a = X[j * cap + kk] - x[j];
      s0 += a * a;
    }
    return (s0 + s1) + (s2 + s3);
  }

  // The table in single precision, when the machine has a kernel for it
  // and memory allows: the means less the center of their range, and the
  // widening of the prefilter's bound that keeps every candidate the
  // double kernel would keep. With u the unit of rounding of floats and C
  // the largest magnitude of a coordinate less the center (rounding of the
  // merged means included: at most 4 units of double rounding of the
  // largest coordinate M per join), each coordinate's difference is off by
  // at most 4 u C, the vector of them by E = 4 u C sqrt(p), and its sum of
  // squares (fused, in two sums) by a factor 1 + g, g = (p + 2) u. A
  // distance s below the bound B then has a single-precision one below
  // (sqrt(B) + E)^2 (1 + g) <= (B (1 + h) + E^2 (1 + 1 / h)) (1 + g), for
  // any h > 0 (h = 2^-20 here).
  //
  // The bound holds while the floats neither overflow nor lose their
  // relative precision: the sum of squares must stay below the largest
  // float (p (2 C)^2 < 3.4e38) and C well above the subnormal floats. Other
  // data are searched by the double kernels alone.
  void set_single(int n, double largest) {
    single = single_kernel();
    if (single == nullptr) return;
    std::vector<double> center(static_cast<size_t>(p), 0.0);
    double range = 0;
    for (int j = 0; j < p; ++j) {
      const double* x = cols.X + j * cols.cap;
      double lo = x[0], hi = x[0];
      for (int32_t k = 1; k < cols.used; ++k) {
        lo = std::min(lo, x[k]);
        hi = std::max(hi, x[k]);
      }
      center[static_cast<size_t>(j)] = lo + (hi - lo) / 2;
      range = std::max({range, hi - center[static_cast<size_t>(j)], center[static_cast<size_t>(j)] - lo});
    }
    const double C = range * (1 + 1e-12) + 4 * kEps * n * largest;
    if (!(C >= 1e-12 && C <= 1e18 / std::sqrt(static_cast<double>(p)))) {
      single = nullptr;
      return;
    }
    cols.Xf = static_cast<float*>(hgrp_galloc(sizeof(float) * static_cast<size_t>(p) * static_cast<size_t>(cols.cap)));
    if (cols.Xf == nullptr) {
      single = nullptr;
      return;
    }
    cols.center = std::move(center);
    for (int32_t k = 0; k < cols.used; ++k)
      for (int j = 0; j < p; ++j)
        cols.Xf[j * cols.cap + k] = static_cast<float>(cols.X[j * cols.cap + k] - cols.center[static_cast<size_t>(j)]);
    for (int j = 0; j < p; ++j)
      for (int64_t k = cols.used; k < cols.cap; ++k) cols.Xf[j * cols.cap + k] = 0;
    const double u = 5.9604644775390625e-08, h = 1.0 / 1048576;
    const double E = 4.01 * u * C * std::sqrt(static_cast<double>(p));
    const double g = (p + 2) * u * 1.01;
    single_infl = (1 + h) * (1 + g) * (1 + 1e-12);
    single_add = E * E * (1 + 1 / h) * (1 + g) * (1 + 1e-12) + 4 * kEps * (c->tiecheck ? tietol : 0) + 2.2250738585072014e-308;
  }

  // The candidates among columns k0 .. k0 + count - 1 that the prefilter f
  // keeps (offsets into keep, their number returned), with their squared
  // distances to the means x in block: from the single-precision kernel
  // when xf (x less the center, in single precision) is given, the kept
  // ones' distances then computed as the double kernels compute them.
  int candidates(const double* x, const float* xf, int32_t k0, int32_t count, Prefilter f, int32_t* keep) {
    if (xf == nullptr) return kernel(cols.X, cols.cap, p, x, k0, count, block.data(), f, keep);
    f.infl = single_infl;
    f.add = single_add;
    const int kept = single(cols.Xf, cols.cap, p, xf, k0, count, f, keep);
    for (int r = 0; r < kept; ++r) block[static_cast<size_t>(keep[r])] = column_sqdist(static_cast<size_t>(k0 + keep[r]), x);
    return kept;
  }
  const float* single_mean(const double* x, float* xf) const {
    if (cols.Xf == nullptr) return nullptr;
    for (int j = 0; j < p; ++j) xf[j] = static_cast<float>(x[j] - cols.center[static_cast<size_t>(j)]);
    return xf;
  }

  // The full search of cluster i over every earlier open cluster (blocks
  // growing from kFirstBlock columns, so that the bound tightens early),
  // keeping its near entries and floor.
  void search(int32_t i) {
    const size_t ki = static_cast<size_t>(cols.at[static_cast<size_t>(i)]);
    const double nb = cols.f[ki], ib = cols.inv[ki], wb = cols.w[ki];
    double x[kMaxColumnsDim];
    cols.get_mean(i, x);
    float xfs[kMaxColumnsDim];
    const float* xf = single_mean(x, xfs);
    Best b{kBigDouble, kBigDouble, 0, 0};
    NearEntry t[kNear];
    int n = 0;
    int32_t keep[kBlock];
    const int32_t end = static_cast<int32_t>(ki);
    for (int32_t k0 = 0, size = kFirstBlock; k0 < end; k0 += size, size = std::min(2 * size, kBlock)) {
      const int32_t count = std::min(size, end - k0);
      const Prefilter f = prefilter(n == kNear ? t[kNear - 1].crit : kBigDouble, ib, wb);
      const int kept = candidates(x, k0 < kSingleFrom ? nullptr : xf, k0, count, f, keep);
      for (int r = 0; r < kept; ++r) {
        const size_t k = static_cast<size_t>(k0 + keep[r]);
        const int32_t a = cols.slot[k];
        if (a == 0) continue;
        const double sv = block[static_cast<size_t>(keep[r])];
        decide(b, nb, ib, wb, a, sv, cols.f[k], cols.inv[k], cols.w[k]);
        const double cr = criterion(nb, wb, cols.f[k], cols.w[k], sv);
        if (n == kNear && !(cr < t[kNear - 1].crit)) continue;
        int j = n < kNear ? n++ : kNear - 1;
        for (; j > 0 && cr < t[j - 1].crit; --j) t[j] = t[j - 1];
        t[j] = NearEntry{a, ver[static_cast<size_t>(a)], sv, cr};
      }
    }
    set_best(i, b);
    std::memcpy(near + static_cast<size_t>(i) * kNear, t, sizeof(NearEntry) * static_cast<size_t>(n));
    nnear[i] = static_cast<uint8_t>(n);
    cols.floor[ki] = n == kNear ? t[kNear - 1].crit : HUGE_VAL;
  }

  // The searches after the join of S into U (whose versions have moved
  // on). Every later cluster takes the new U as one more candidate: the
  // distances are computed side by side, and those the prefilter keeps
  // against each cluster's floor (so every distance that could change its
  // neighbour or tie it, or that it keeps) are tested. The later clusters
  // whose neighbour was U or S are then settled from their near entries or
  // searched again, and U is searched.
  void after_join(int32_t U, int32_t S) {
    const int32_t kU = cols.at[static_cast<size_t>(U)];
    uint8_t* mark = cols.mark.data();
    for (const int32_t b : rescans) mark[cols.at[static_cast<size_t>(b)]] = 1;
    double xu[kMaxColumnsDim];
    cols.get_mean(U, xu);
    float xfs[kMaxColumnsDim];
    const float* xf = single_mean(xu, xfs);
    const double nu = cols.f[static_cast<size_t>(kU)], iu = cols.inv[static_cast<size_t>(kU)],
                 wu = cols.w[static_cast<size_t>(kU)];
    Prefilter one;
    one.kind = c->isward ? 1 : c->isaverage ? 2 : 3;
    one.percolumn = true;
    one.ib = iu;
    one.wb = wu;
    one.tol = c->tiecheck ? tietol : -1;
    one.inv = cols.inv.data();
    one.w = cols.w.data();
    one.crits = cols.floor.data();
    int32_t keep[kBlock];
    for (int32_t k0 = kU + 1; k0 < cols.used; k0 += kBlock) {
      const int32_t count = std::min(kBlock, cols.used - k0);
      const int kept = candidates(xu, xf, k0, count, one, keep);
      for (int r = 0; r < kept; ++r) {
        const size_t k = static_cast<size_t>(k0 + keep[r]);
        const int32_t b = cols.slot[k];
        if (b == 0) continue;
        const double sv = block[static_cast<size_t>(keep[r])];
        if (mark[k] == 0) {
          const size_t bi = static_cast<size_t>(b);
          Best best{crit[bi], d2[bi], nbr[bi], c->tieflags[b]};
          decide(best, cols.f[k], cols.inv[k], cols.w[k], U, sv, nu, iu, wu);
          set_best(b, best);
        }
        near_add(b, U, sv, criterion(cols.f[k], cols.w[k], nu, wu, sv));
      }
    }
    full.clear();
    for (const int32_t b : rescans) {
      mark[cols.at[static_cast<size_t>(b)]] = 0;
      if (!resolve(b)) full.push_back(b);
    }
    if (!resolve_merged(U, xu)) search(U);
    for (const int32_t i : full) search(i);
  }

  void nearone(int32_t i, int32_t a) {
    if (c->iseml) {
      xebug("hiergrp4: nearone called with eml");
      xexit(kExitInternal, 0);
    }
    const double* f = c->freqs;
    if (!(f[i] > 0) || !(f[a] > 0)) return;
    Best b{crit[static_cast<size_t>(i)], d2[static_cast<size_t>(i)], nbr[static_cast<size_t>(i)], c->tieflags[i]};
    consider(b, mean(i, bufa), f[i], invf[static_cast<size_t>(i)], wss[static_cast<size_t>(i)], a, mean(a, bufb), f[a],
             invf[static_cast<size_t>(a)], wss[static_cast<size_t>(a)]);
    set_crit(i, b.crit);
    d2[static_cast<size_t>(i)] = b.d2;
    set_nbr(i, b.nbr);
    c->tieflags[i] = b.tie;
  }
};

}  // namespace

void hgrp4() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  const double miss = qor_missing_value('.');
  c->isward = c->method == kWard;
  c->isaverage = c->method == kAverage;
  c->iscentroid = c->method == kCentroid;
  c->iseml = c->method == kEml;
  hgrput2();
  Engine4 g;
  g.c = c;
  g.p = c->nvar;
  g.N = c->sumfreq;
  const double T = c->totss;
  const double u = T / (g.N - 1);
  if (c->print) {
    if (c->standard) hgrp_note(otbmsg(kSet, 130), 'l');
    hgrp_note(otbmsgs(kSet, 131, std::sqrt(u / g.p)), 'l');
  }
  if (c->normflag) {
    c->distscale = std::sqrt(2 * u) / c->norm;
    if (c->print) hgrp_note(otbmsgs(kSet, 132, std::sqrt(2 * u)), 'l');
  } else {
    c->distscale = 1;
  }
  // EML's criterion is a squared distance until the pooled within sum of
  // squares W is positive (before the first join without RMSSTD), and a
  // multiple of N p after: its tie tolerance follows it.
  auto eml_tietol = [&]() { return kTieRel * (g.W > 0 ? g.N * g.p : 2 * u); };
  g.tietol = kTieRel * (c->isward ? 4 * u : 2 * u);
  hgrp_open_history();

  const int32_t N1 = n - c->nexcl;
  g.open.next.assign(static_cast<size_t>(n) + 1, 0);
  g.crit.assign(static_cast<size_t>(n) + 1, kBigDouble);
  g.d2.assign(static_cast<size_t>(n) + 1, kBigDouble);
  g.nbr.assign(static_cast<size_t>(n) + 1, 0);
  g.wss.assign(static_cast<size_t>(n) + 1, 0.0);
  g.bufa.resize(static_cast<size_t>(c->reclen));
  g.bufb.resize(static_cast<size_t>(c->reclen));
  std::vector<char> bu(static_cast<size_t>(c->reclen)), bs(static_cast<size_t>(c->reclen));
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  g.W = c->ssrmsstd;
  if (c->iseml) g.tietol = eml_tietol();
  double L = 0;
  int32_t tail = 0;
  for (int i = 1; i <= n; ++i) {
    char* r = hgrp_row(i, bu.data());
    row_i(r, c->off_ncl) = N1;
    row_d(r, c->off_pooledwss) = c->ssrmsstd;
    row_d(r, c->off_bss) = row_d(r, c->off_height) = row_d(r, c->off_dist) = 0;
    row_d(r, c->off_psf) = row_d(r, c->off_pst2) = row_d(r, c->off_ersq) = row_d(r, c->off_ccc) = miss;
    row_d(r, c->off_emlll) = row_d(r, c->off_emllr) = miss;
    hgrp_row_put(i, r);
    g.wss[static_cast<size_t>(i)] = row_d(r, c->off_wss);
  }
  g.invf.assign(static_cast<size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i) g.invf[static_cast<size_t>(i)] = c->freqs[i] > 0 ? 1 / c->freqs[i] : 0;
  // The means in one compact block when the pool grants it (a tenth of the
  // cache lines a row walk touches), else straight from the rows in memory.
  g.compact = static_cast<double*>(hgrp_galloc(sizeof(double) * static_cast<size_t>(g.p) * (static_cast<size_t>(n) + 1)));
  if (g.compact != nullptr) {
    for (int i = 1; i <= n; ++i)
      std::memcpy(g.compact + static_cast<int64_t>(i) * g.p, row_coords(hgrp_row(i, bu.data())),
                  sizeof(double) * static_cast<size_t>(g.p));
    g.base = g.compact;
    g.stride = g.p;
  } else if (c->rowsinmem) {
    g.base = row_coords(c->rows);
    g.stride = c->reclen / 8;
  }
  // The open clusters in columns (a block of the group pool as large as the
  // compact copy): without it, the searches walk the list one cluster at a
  // time.
  int32_t open = 0;
  for (int i = 1; i <= n; ++i) open += c->freqs[i] > 0;
  if (g.p <= Engine4::kMaxColumnsDim && open > 0) {
    Columns& k = g.cols;
    k.p = g.p;
    k.cap = (static_cast<int64_t>(open) + 23) / 8 * 8;
    k.X = static_cast<double*>(hgrp_galloc(sizeof(double) * static_cast<size_t>(g.p) * static_cast<size_t>(k.cap)));
    if (k.X != nullptr) {
      k.slot.assign(static_cast<size_t>(k.cap), 0);
      k.at.assign(static_cast<size_t>(n) + 1, 0);
      k.f.assign(static_cast<size_t>(k.cap), 0.0);
      k.inv.assign(static_cast<size_t>(k.cap), 0.0);
      k.w.assign(static_cast<size_t>(k.cap), 0.0);
      const size_t runs = static_cast<size_t>((k.cap + Columns::kRun - 1) / Columns::kRun);
      k.crit.assign(runs * Columns::kRun, kBigDouble);
      k.runmin.assign(runs, kBigDouble);
      k.floor.assign(static_cast<size_t>(k.cap), 0.0);
      k.nb.assign(static_cast<size_t>(k.cap), 0);
      k.mark.assign(static_cast<size_t>(k.cap), 0);
      double largest = 0;
      for (int i = 1; i <= n; ++i) {
        if (!(c->freqs[i] > 0)) continue;
        const int32_t col = k.used++;
        k.slot[static_cast<size_t>(col)] = i;
        k.at[static_cast<size_t>(i)] = col;
        k.f[static_cast<size_t>(col)] = c->freqs[i];
        k.inv[static_cast<size_t>(col)] = g.invf[static_cast<size_t>(i)];
        k.w[static_cast<size_t>(col)] = g.wss[static_cast<size_t>(i)];
        const double* x = g.mean(i, bu);
        k.set_mean(i, x);
        for (int j = 0; j < g.p; ++j) largest = std::max(largest, std::fabs(x[j]));
      }
      // The near entries (WARD, AVERAGE and CENTROID). A merged mean, each
      // coordinate a weighted mean rounded in four operations, lies within
      // 4 u M of the exact one in every coordinate (u the unit of rounding,
      // M the largest magnitude of a coordinate, which no mean exceeds); so
      // a squared distance to it moves by at most 2 (2 M sqrt(p)) (4 u M
      // sqrt(p)) = 16 p u M^2 from the exact mean's, four times that
      // allowed.
      if (!c->iseml) {
        g.near = static_cast<Engine4::NearEntry*>(
            hgrp_galloc(sizeof(Engine4::NearEntry) * Engine4::kNear * (static_cast<size_t>(n) + 1)));
        g.nnear = static_cast<uint8_t*>(hgrp_galloc(static_cast<size_t>(n) + 1));
        if (g.near == nullptr || g.nnear == nullptr) {
          g.near = nullptr;
          k.X = nullptr;
        } else {
          std::memset(g.nnear, 0, static_cast<size_t>(n) + 1);
          g.ver.assign(static_cast<size_t>(n) + 1, 0);
          g.dep_head.assign(static_cast<size_t>(n) + 1, 0);
          g.dep_next.assign(static_cast<size_t>(n) + 1, 0);
          g.dep_prev.assign(static_cast<size_t>(n) + 1, 0);
          g.mslack = 64 * g.p * kEps * largest * largest;
          g.least_freq = kBigDouble;
          for (int i = 1; i <= n; ++i)
            if (c->freqs[i] > 0) g.least_freq = std::min(g.least_freq, c->freqs[i]);
          g.set_single(n, largest);
        }
      }
    }
  }
  for (int i = 1; i <= n; ++i) {
    if (c->freqs[i] > 0) {
      L += c->freqs[i] * std::log(c->freqs[i]);
      g.open.next[static_cast<size_t>(tail)] = i;
      tail = i;
      g.xnearest(i);
    } else {
      hgrp_out(i, hgrp_row(i, bu.data()));
    }
  }

  const double tol = T * kEps * 1000;
  int32_t ties = 0;
  const int32_t total = N1 - 1;
  for (int32_t ncl = N1 - 1; ncl >= 1; --ncl) {
    double best = 0;
    const int32_t S =
        g.cols.X != nullptr
            ? next_join_columns(g.cols, g.nbr, c->tieflags, c->tiecheck, g.tietol, &best, &c->out_tie, &ties)
            : g.open.next_join(g.crit.data(), g.nbr.data(), c->tieflags, c->tiecheck, g.tietol, &best, &c->out_tie, &ties);
    if (S == 0) break;
    const int32_t U = g.nbr[static_cast<size_t>(S)];
    char* ru = hgrp_row(U, bu.data());
    char* rs = hgrp_row(S, bs.data());
    hgrp_out_pair(ncl, U, ru, S, rs);
    const double nU = c->freqs[U], nS = c->freqs[S], nn = nU + nS;
    const double WU = row_d(ru, c->off_wss), WS = row_d(rs, c->off_wss);
    const double d2 = g.d2[static_cast<size_t>(S)];
    const double B = nU * nS * d2 / nn;
    const double Wbefore = g.W;
    g.W += B;
    if (c->iseml) g.tietol = eml_tietol();
    hgrp_name(ru + c->off_name, "CL", ncl);
    row_i(ru, c->off_ncl) = ncl;
    row_d(ru, c->off_pooledwss) = g.W;
    row_d(ru, c->off_bss) = B;
    row_d(ru, c->off_height) = std::sqrt(std::max(0.0, WU / nU + d2 + WS / nS)) / c->distscale;
    row_d(ru, c->off_dist) = std::sqrt(d2) / c->distscale;
    row_d(ru, c->off_psf) =
        (g.W > tol && ncl < c->sumfreq && ncl > 1) ? ((T - g.W) / (ncl - 1)) / (g.W / (c->sumfreq - ncl)) : miss;
    row_d(ru, c->off_pst2) = (WU + WS > tol && nn > 2) ? B / ((WU + WS) / (nn - 2)) : miss;
    row_d(ru, c->off_wss) = WU + WS + B;
    g.wss[static_cast<size_t>(U)] = WU + WS + B;
    double* x = row_coords(ru);
    const double* y = row_coords(rs);
    for (int j = 0; j < g.p; ++j) x[j] = (nU * x[j] + nS * y[j]) / nn;
    if (g.compact != nullptr) std::memcpy(g.compact + static_cast<int64_t>(U) * g.p, x, sizeof(double) * static_cast<size_t>(g.p));
    c->freqs[U] = nn;
    g.invf[static_cast<size_t>(U)] = 1 / nn;
    if (g.cols.X != nullptr) {
      const size_t col = static_cast<size_t>(g.cols.at[static_cast<size_t>(U)]);
      g.cols.set_mean(U, x);
      g.cols.f[col] = nn;
      g.cols.inv[col] = 1 / nn;
      g.cols.w[col] = WU + WS + B;
      // S leaves the list: its predecessor is the nearest open column
      // before it.
      int32_t prev = 0;
      for (int32_t k = g.cols.at[static_cast<size_t>(S)] - 1; k >= 0 && prev == 0; --k) prev = g.cols.slot[static_cast<size_t>(k)];
      g.open.next[static_cast<size_t>(prev)] = g.open.next[static_cast<size_t>(S)];
      if (g.near != nullptr) g.note_join(U, S, nU, nS, g.crit[static_cast<size_t>(S)]);
      g.cols.close(S);
    }
    hgrp_ccc(ru, ncl, hgrp_rsq(g.W, T));
    if (c->density) row_d(ru, c->off_ldens) = miss;
    if (c->iseml) {
      row_d(ru, c->off_emllr) = Wbefore > 0 ? g.crit[static_cast<size_t>(S)] : miss;
      L += -nU * std::log(nU) - nS * std::log(nS) + nn * std::log(nn);
      row_d(ru, c->off_emlll) = g.W > 0 ? c->penalty * L - g.p * g.N * std::log(g.W / g.p) : miss;
    }
    if (g.cols.X == nullptr) g.open.unlink(S);
    g.nbr[static_cast<size_t>(S)] = 0;
    hgrp_clear_id(ru);
    hgrp_row_put(U, ru);
    if (hgrp_printable(ncl, total)) {
      hgrp_stats(U, ru);
      hgrp_emit_history();
    }
    if (g.near != nullptr) {
      g.after_join(U, S);
      continue;
    }
    g.xnearest(U);
    bool after = c->iseml;
    for (int32_t b = g.open.next[0]; b != 0; b = g.open.next[static_cast<size_t>(b)]) {
      if (b == U) {
        after = true;
        continue;
      }
      if (!after) continue;
      const int32_t nb = g.nbr[static_cast<size_t>(b)];
      if (nb == U || nb == S || c->iseml) g.xnearest(b);
      else g.nearone(b, U);
    }
  }

  hgrp_close_history();
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  for (int32_t h = g.open.next[0]; h != 0; h = g.open.next[static_cast<size_t>(h)]) hgrp_out(h, hgrp_row(h, bu.data()));
  if (ties > 0) {
    xpmlog(kSet, 35, ties);
    c->grouprc = std::max(c->grouprc, kGroupWarning);
  }
}
