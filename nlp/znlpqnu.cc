// Quasi-Newton updates of an inverse-Hessian approximation H (packed lower
// triangle of order nf, the free subspace): BFGS and DFP with the optional
// first-step scaling and the curvature safeguards. 0 updated, 1 to 3
// skipped (see znlpqnu.h).
#include "nlp/znlpqnu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Two doubles side by side (the element-wise operations are those of the
// scalar code, two at a time); loads and stores need no alignment.
typedef double v2d __attribute__((vector_size(16)));
inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat(double a) { return v2d{a, a}; }

constexpr double kTinyQ = 2.2250738585072018e-304;
constexpr double kSmallCurv = 1.110223024625157e-15;

double norm(const double* v, int k) {
  double s = 0.0;
  for (int i = 0; i < k; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

void scale_all(int nf, double* H, double c) {
  const size_t nn = static_cast<size_t>(nf) * (nf + 1) / 2;
  for (size_t i = 0; i < nn; ++i) H[i] *= c;
}

double clamp(double v) { return std::min(std::max(v, 0.001), 1000.0); }

int safeguard(double sy, double q, const double* s, const double* y, int nf) {
  if (sy <= kTinyQ || q <= kTinyQ) return 3;
  if (q <= sy * kTinyQ) return 2;
  if (sy <= norm(s, nf) * kSmallCurv * norm(y, nf)) return 1;
  return 0;
}

}  // namespace

extern "C" {

double znlpdot(int n, const double* x, const double* y) { return dotprd(n, x, y); }

// out = H x. Element k is the sum of H_kj x_j in the order j = 0, 1, ...
// (from 0.0): the part j < k is row k of the packed triangle, the part
// j > k comes from the later rows. Rows are taken four at a time: their
// leading sums run as four independent chains, and the block's
// contributions to the earlier elements are added in row order, one pass
// of two-wide operations per block.
void znlpsmv(int nf, const double* Hin, const double* xin, double* outv) {
  // out overlaps neither H nor x (every caller passes its own work vector).
  const double* __restrict H = Hin;
  const double* __restrict x = xin;
  double* __restrict out = outv;
  auto row = [H](int i) { return H + static_cast<size_t>(i) * (i + 1) / 2; };
  int i = 0;
  for (; i + 4 <= nf; i += 4) {
    const double *r0 = row(i), *r1 = row(i + 1), *r2 = row(i + 2), *r3 = row(i + 3);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int j = 0; j < i; ++j) {
      const double xj = x[j];
      s0 += r0[j] * xj, s1 += r1[j] * xj, s2 += r2[j] * xj, s3 += r3[j] * xj;
    }
    // Within the block, in the order of j: H_(i+k, j) is in row i + k up to
    // the diagonal, in row j after it.
    s1 += r1[i] * x[i];
    s2 += r2[i] * x[i], s2 += r2[i + 1] * x[i + 1];
    s3 += r3[i] * x[i], s3 += r3[i + 1] * x[i + 1], s3 += r3[i + 2] * x[i + 2];
    s0 += r0[i] * x[i], s1 += r1[i + 1] * x[i + 1], s2 += r2[i + 2] * x[i + 2], s3 += r3[i + 3] * x[i + 3];
    s0 += r1[i] * x[i + 1], s0 += r2[i] * x[i + 2], s0 += r3[i] * x[i + 3];
    s1 += r2[i + 1] * x[i + 2], s1 += r3[i + 1] * x[i + 3];
    s2 += r3[i + 2] * x[i + 3];
    out[i] = s0, out[i + 1] = s1, out[i + 2] = s2, out[i + 3] = s3;
    const double x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
    const v2d v0 = splat(x0), v1 = splat(x1), v2 = splat(x2), v3 = splat(x3);
    int j = 0;
    for (; j + 2 <= i; j += 2) {
      v2d o = load2(out + j);
      o += load2(r0 + j) * v0;
      o += load2(r1 + j) * v1;
      o += load2(r2 + j) * v2;
      o += load2(r3 + j) * v3;
      store2(out + j, o);
    }
    for (; j < i; ++j) {
      double o = out[j];
      o += r0[j] * x0;
      o += r1[j] * x1;
      o += r2[j] * x2;
      o += r3[j] * x3;
      out[j] = o;
    }
  }
  for (; i < nf; ++i) {
    const double* r = row(i);
    double s = 0.0;
    for (int j = 0; j < i; ++j) s += r[j] * x[j];
    out[i] = s + r[i] * x[i];
    const double xi = x[i];
    for (int j = 0; j < i; ++j) out[j] += r[j] * xi;
  }
}

int znlpbfg1(int nf, int scale, const double* s, const double* y, double* H, double* w) {
  if (nf <= 0) return 0;
  znlpsmv(nf, H, y, w);
  double q = znlpdot(nf, y, w);
  const double sy = znlpdot(nf, y, s);
  if (scale != 0 && sy > 1.053671212772351e-08 * q && q > 1.110223024625157e-14) {
    scale_all(nf, H, clamp(sy / q));
    znlpsmv(nf, H, y, w);
    q = znlpdot(nf, y, w);
  }
  if (const int rc = safeguard(sy, q, s, y, nf); rc != 0) return rc;
  const double t = 1.0 + q / sy;
  const double* __restrict sv = s;
  const double* __restrict wv = w;
  for (int i = 0; i < nf; ++i) {
    double* __restrict row = H + static_cast<size_t>(i) * (i + 1) / 2;
    const double a = (t * sv[i] / sy - wv[i] / sy), b = sv[i] / sy;
    const v2d av = splat(a), bv = splat(b);
    int j = 0;
    for (; j + 2 <= i + 1; j += 2) store2(row + j, load2(row + j) + (av * load2(sv + j) - bv * load2(wv + j)));
    for (; j <= i; ++j) row[j] += a * sv[j] - b * wv[j];
  }
  return 0;
}

int znlpdfp1(int nf, int scale, double prevstep, const double* s, const double* y, double* H, double* w) {
  if (nf <= 0) return 0;
  if (scale != 0 && prevstep > 1.110223024625157e-14) scale_all(nf, H, clamp(prevstep));
  znlpsmv(nf, H, y, w);
  const double q = znlpdot(nf, y, w);
  const double sy = znlpdot(nf, y, s);
  if (const int rc = safeguard(sy, q, s, y, nf); rc != 0) return rc;
  for (int i = 0; i < nf; ++i) {
    double* row = H + static_cast<size_t>(i) * (i + 1) / 2;
    for (int j = 0; j <= i; ++j) row[j] += (s[i] / sy) * s[j] - (w[i] / q) * w[j];
  }
  return 0;
}

}  // extern "C"

// ---- factored forms: L D L' (form 2) and L L' (form 3) ------------------------

namespace {

inline size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }  // j <= i

// The plane rotation with c a + s b = r, c b - s a = 0; a := r, b := 0.
// r = hypot(a, b), or with direct (for the double dogleg's update)
// sqrt(a^2 + b^2) while the sum of squares can neither overflow nor lose
// its digits to underflow (the factor's elements keep it there).
inline __attribute__((always_inline)) void givcon(double* a, double* b, double* c, double* s, bool direct = false) {
  const double t = *a * *a + *b * *b;
  const double r = direct && t >= 1e-290 && t <= 1e290 ? std::sqrt(t) : std::hypot(*a, *b);
  if (r == 0.0) {
    *c = 1.0, *s = 0.0;
    return;
  }
  *c = *a / r, *s = *b / r;
  *a = r, *b = 0.0;
}

// v := L D L' v for the form-2 factor.
void ldl_mul(int nf, const double* M, double* v, double* u) {
  // u = D L' v: the sums of column i of L run down the rows in order;
  // they are gathered row by row (each row contiguous), term by term in
  // the same order.
  for (int i = 0; i < nf; ++i) u[i] = v[i];
  for (int j = 1; j < nf; ++j) {
    const double* row = M + pk(j, 0);
    const double vj = v[j];
    const v2d vv = splat(vj);
    int i = 0;
    for (; i + 2 <= j; i += 2) store2(u + i, load2(u + i) + load2(row + i) * vv);
    for (; i < j; ++i) u[i] += row[i] * vj;
  }
  for (int i = 0; i < nf; ++i) u[i] *= M[pk(i, i)];
  // v = L u (unit diagonal): element i is u_i plus its row's terms in
  // order; the rows are independent, four at a time.
  int i = 0;
  for (; i + 4 <= nf; i += 4) {
    const double *r0 = M + pk(i, 0), *r1 = M + pk(i + 1, 0), *r2 = M + pk(i + 2, 0), *r3 = M + pk(i + 3, 0);
    double s0 = u[i], s1 = u[i + 1], s2 = u[i + 2], s3 = u[i + 3];
    for (int k = 0; k < i; ++k) {
      const double uk = u[k];
      s0 += r0[k] * uk, s1 += r1[k] * uk, s2 += r2[k] * uk, s3 += r3[k] * uk;
    }
    s1 += r1[i] * u[i];
    s2 += r2[i] * u[i], s2 += r2[i + 1] * u[i + 1];
    s3 += r3[i] * u[i], s3 += r3[i + 1] * u[i + 1], s3 += r3[i + 2] * u[i + 2];
    v[i] = s0, v[i + 1] = s1, v[i + 2] = s2, v[i + 3] = s3;
  }
  for (; i < nf; ++i) {
    const double* row = M + pk(i, 0);
    double s = u[i];
    for (int k = 0; k < i; ++k) s += row[k] * u[k];
    v[i] = s;
  }
}

// w = L' s; u = L w (form 3).
void lt_mul(int nf, const double* L, const double* s, double* w) { znlpltmul(nf, L, s, w); }
void l_mul(int nf, const double* L, const double* w, double* u) { znlplmul(nf, L, w, u); }

}  // namespace

extern "C" {

int znlpldlupd(int n, int rank, double sigma, double* A, double* z, double* w) {
  auto d = [&](int i) -> double& { return A[pk(i, i)]; };
  auto l = [&](int j, int i) -> double& { return A[pk(j, i)]; };  // j > i
  if (sigma == 0.0) return std::abs(rank);
  if (n == 1) {
    d(0) += sigma * z[0] * z[0];
    return std::abs(rank);
  }
  double t;
  bool backward = false;
  if (sigma > 0.0) {
    t = 1.0 / sigma;
  } else {
    t = 1.0 / sigma;
    // L w = z, w_i taken as 0 where d_i <= 0; four rows at a time (their
    // sums over the solved part together, then the block in order).
    auto finish = [&](int i, double s) {
      w[i] = d(i) > 0.0 ? s : 0.0;
      if (d(i) > 0.0) t += w[i] * w[i] / d(i);
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      const double *r0 = A + pk(i, 0), *r1 = A + pk(i + 1, 0), *r2 = A + pk(i + 2, 0), *r3 = A + pk(i + 3, 0);
      double s0 = z[i], s1 = z[i + 1], s2 = z[i + 2], s3 = z[i + 3];
      for (int k = 0; k < i; ++k) {
        const double wk = w[k];
        s0 -= r0[k] * wk, s1 -= r1[k] * wk, s2 -= r2[k] * wk, s3 -= r3[k] * wk;
      }
      finish(i, s0);
      s1 -= r1[i] * w[i];
      finish(i + 1, s1);
      s2 -= r2[i] * w[i], s2 -= r2[i + 1] * w[i + 1];
      finish(i + 2, s2);
      s3 -= r3[i] * w[i], s3 -= r3[i + 1] * w[i + 1], s3 -= r3[i + 2] * w[i + 2];
      finish(i + 3, s3);
    }
    for (; i < n; ++i) {
      double s = z[i];
      for (int k = 0; k < i; ++k) s -= l(i, k) * w[k];
      finish(i, s);
    }
    if (rank <= 0) {
      t = 0.0;
      rank = -rank - 1;
      backward = true;
    } else if (t > 0.0) {
      t = 0.0;
      rank -= 1;
      backward = true;
    } else {
      t = 1.0 / sigma;
    }
  }
  if (backward)
    for (int j = n - 1; j >= 0; --j) {
      const double old = w[j];
      w[j] = t;
      if (d(j) != 0.0) t -= old * old / d(j);
    }
  // The forward pass runs over the columns in order; column i changes z_j
  // and l_ji for every row j > i. The columns are taken in blocks of eight:
  // the block's pivots first (each row of the block receiving the block's
  // earlier columns just before its own pivot), then every later row
  // receives the block's columns in order, walking its contiguous part of
  // the row. Each z_j and l_ji sees the same operations in the same order
  // as column by column.
  constexpr int kB = 8;
  double cv[kB], cbeta[kB], cgamma[kB];
  int cmode[kB];  // 0 no change, 1 the r <= 4 form, 2 the r > 4 form
  auto apply = [&](int j, int b, int e) {
    double zj = z[j];
    double* lj = A + pk(j, b);
    for (int c = 0; c < e - b; ++c) {
      if (cmode[c] == 1) {
        zj -= cv[c] * lj[c];
        lj[c] += cbeta[c] * zj;
      } else if (cmode[c] == 2) {
        const double y = lj[c];
        lj[c] = cbeta[c] * zj + cgamma[c] * y;
        zj -= cv[c] * y;
      }
    }
    z[j] = zj;
  };
  for (int b = 0; b < n; b += kB) {
    const int e = std::min(b + kB, n);
    for (int i = b; i < e; ++i) {
      apply(i, b, i);
      const int c = i - b;
      cmode[c] = 0;
      const double v = z[i];
      if (d(i) <= 0.0) {
        if (rank <= 0 && sigma >= 0.0 && v != 0.0) {
          d(i) = v * v / t;
          for (int j = i + 1; j < n; ++j) {
            apply(j, b, i);
            l(j, i) = z[j] / v;
          }
          return 1 - rank;
        }
        continue;
      }
      const double alpha = v / d(i);
      const double tn = backward ? w[i] : t + v * alpha;
      const double r = tn / t;
      d(i) *= r;
      if (r == 0.0 || i == n - 1) {
        for (int j = i + 1; j < n; ++j) apply(j, b, i);
        return std::abs(rank);
      }
      cv[c] = v;
      cbeta[c] = alpha / tn;
      cmode[c] = r <= 4.0 ? 1 : 2;
      cgamma[c] = t / tn;
      t = tn;
    }
    // Two rows at a time: two independent chains of z.
    int j = e;
    for (; j + 2 <= n; j += 2) {
      double z0 = z[j], z1 = z[j + 1];
      double *l0 = A + pk(j, b), *l1 = A + pk(j + 1, b);
      for (int c = 0; c < e - b; ++c) {
        if (cmode[c] == 1) {
          z0 -= cv[c] * l0[c], z1 -= cv[c] * l1[c];
          l0[c] += cbeta[c] * z0, l1[c] += cbeta[c] * z1;
        } else if (cmode[c] == 2) {
          const double y0 = l0[c], y1 = l1[c];
          l0[c] = cbeta[c] * z0 + cgamma[c] * y0, l1[c] = cbeta[c] * z1 + cgamma[c] * y1;
          z0 -= cv[c] * y0, z1 -= cv[c] * y1;
        }
      }
      z[j] = z0, z[j + 1] = z1;
    }
    for (; j < n; ++j) apply(j, b, e);
  }
  return std::abs(rank);
}

}  // extern "C"

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
constexpr int kLlRows = 16, kLlVecs = kLlRows / 4;

// Four rows' elements c..c+3 (a0..a3 hold them row by row) become the lanes
// of columns c..c+3 (in place), and back the same way.
#define LL_TRANSPOSE(a0, a1, a2, a3)                                                  \
  do {                                                                                \
    const v4d t0 = __builtin_shuffle(a0, a1, v4i{0, 4, 2, 6});                        \
    const v4d t1 = __builtin_shuffle(a0, a1, v4i{1, 5, 3, 7});                        \
    const v4d t2 = __builtin_shuffle(a2, a3, v4i{0, 4, 2, 6});                        \
    const v4d t3 = __builtin_shuffle(a2, a3, v4i{1, 5, 3, 7});                        \
    a0 = __builtin_shuffle(t0, t2, v4i{0, 1, 4, 5});                                  \
    a1 = __builtin_shuffle(t1, t3, v4i{0, 1, 4, 5});                                  \
    a2 = __builtin_shuffle(t0, t2, v4i{2, 3, 6, 7});                                  \
    a3 = __builtin_shuffle(t1, t3, v4i{2, 3, 6, 7});                                  \
  } while (0)

// Both sweeps of rotations run over blocks of kLlRows rows of L. A row is
// changed by the rotations in a fixed order (the first sweep's from the
// last column pair down, the rank-one term, the second sweep's from the
// first pair up), and its rotations in one sweep form a chain, each taking
// the element the one before it left; different rows are independent. So
// a block is copied column by column into a scratch of kLlRows lanes (the
// positions right of a row's diagonal zero), each rotation is applied to
// all lanes at once (four four-wide chains), and the block is copied back.
// A zero column right of the diagonal turns the first sweep's rotation of
// a row's own pivot into the same operation (the new element right of the
// pivot is the superdiagonal element the second sweep removes). The second
// sweep's rotation i is formed from row i's pivot and that element when
// row i's lane reaches column i; rotations of earlier blocks are kept.
__attribute__((target_clones("avx2", "default"))) void ll_update(int nf, double* L, double* x, const double* v,
                                                                 double* z, bool direct) {
  if (nf <= 0) return;
  int k = -1;
  for (int i = nf - 1; i >= 0; --i)
    if (x[i] != 0.0) {
      k = i;
      break;
    }
  for (int i = 0; i < nf; ++i) z[i] = 0.0;
  if (k <= 0) {
    for (int j = 0; j < nf; ++j) L[pk(j, 0)] += x[0] * v[j];
    return;
  }
  // Scratch: the rotations of both sweeps (k each) and the block's lanes.
  const size_t need = 4 * static_cast<size_t>(k) + static_cast<size_t>(nf + 2) * kLlRows;
  double small[4 * 48 + 50 * kLlRows];
  std::vector<double> big_work;
  double* work = small;
  if (need > sizeof small / sizeof small[0]) {
    big_work.resize(need);
    work = big_work.data();
  }
  double *c1 = work, *s1 = work + k, *c2 = work + 2 * k, *s2 = work + 3 * k, *T = work + 4 * k;
  // The first sweep turns x into r e1 from the bottom up: rotation i meets
  // x_i and the norm r_(i+1) of x_(i+1..k), so c_i = x_i / r_i and
  // s_i = r_(i+1) / r_i (x_k itself, with its sign, for i = k - 1). Direct:
  // the norms come from one running sum of squares (x divided by its
  // largest magnitude first when that lies outside [1e-150, 1e150], so
  // that the squares neither overflow nor underflow), which keeps the
  // square roots and quotients off the chain; otherwise one hypot after
  // another.
  if (direct) {
    double big = 0.0;
    for (int i = 0; i <= k; ++i) big = std::max(big, std::fabs(x[i]));
    const double scale = big >= 1e-150 && big <= 1e150 ? 1.0 : big;
    double below = x[k] / scale;  // r_(i+1), signed at the start
    double acc = below * below;
    for (int i = k - 1; i >= 0; --i) {
      const double xi = x[i] / scale;
      acc += xi * xi;
      const double r = std::sqrt(acc);
      c1[i] = 1.0, s1[i] = 0.0;
      if (r > 0.0) {
        const double inv = 1.0 / r;
        c1[i] = xi * inv, s1[i] = below * inv;
      }
      below = r;
    }
    x[0] = below * scale;
  } else {
    for (int i = k - 1; i >= 0; --i) givcon(&x[i], &x[i + 1], &c1[i], &s1[i]);
  }
  for (int i = 1; i <= k; ++i) x[i] = 0.0;
  const double x0 = x[0];
  if (nf < kLlRows) {
    // Too few rows for lanes: the same rotations column by column.
    auto rotate = [&](int i, double c, double s) {
      for (int j = i + 1; j < nf; ++j) {
        double* pq = L + pk(j, i);
        const double p = pq[0], q = pq[1];
        pq[0] = c * p + s * q, pq[1] = c * q - s * p;
      }
    };
    for (int i = k - 1; i >= 0; --i) {
      z[i + 1] = -s1[i] * L[pk(i, i)];
      L[pk(i, i)] *= c1[i];
      rotate(i, c1[i], s1[i]);
    }
    for (int j = 0; j < nf; ++j) L[pk(j, 0)] += x0 * v[j];
    for (int i = 0; i < k; ++i) {
      double c, s;
      givcon(&L[pk(i, i)], &z[i + 1], &c, &s, direct);
      rotate(i, c, s);
    }
    return;
  }
  // Lane vector g of column col (macros: a function passing a
  // 32-byte vector by value would have another ABI in the baseline clone).
#define LL_AT(col, g) (T + static_cast<size_t>(col) * kLlRows + 4 * (g))
#define LL_LD(t, col, g) std::memcpy(&(t), LL_AT(col, g), sizeof(v4d))
#define LL_ST(col, g, t) std::memcpy(LL_AT(col, g), &(t), sizeof(v4d))
  // The first block takes the rows left over (its lanes past them cost
  // little there, where rows are short).
  for (int j0 = 0, nr = nf % kLlRows != 0 ? nf % kLlRows : kLlRows; j0 < nf; j0 += nr, nr = kLlRows) {
    const int top = j0 + nr - 1;
    // Copy in: columns 0 to top + 1 of every lane, zero right of the
    // diagonal and in lanes past the last row. Columns 0 to j0 + 4 g exist
    // in every row of group g: four rows at a time, four columns at a time.
    {
      const v4d zero = {0, 0, 0, 0};
      for (int c = j0 + 1; c <= top + 1; ++c)
#pragma GCC unroll 4
        for (int g = 0; g < kLlVecs; ++g) LL_ST(c, g, zero);
      for (int l = nr; l < kLlRows; ++l)
        for (int c = 0; c <= j0; ++c) T[static_cast<size_t>(c) * kLlRows + l] = 0.0;
    }
    for (int g = 0; g < kLlVecs; ++g) {
      const int cv = (j0 + 4 * g + 1) / 4 * 4;
      int c0 = 0;
      if (4 * g + 4 <= nr) {
        const double *r0 = L + pk(j0 + 4 * g, 0), *r1 = L + pk(j0 + 4 * g + 1, 0), *r2 = L + pk(j0 + 4 * g + 2, 0),
                     *r3 = L + pk(j0 + 4 * g + 3, 0);
        for (; c0 < cv; c0 += 4) {
          v4d a0, a1, a2, a3;
          std::memcpy(&a0, r0 + c0, sizeof a0), std::memcpy(&a1, r1 + c0, sizeof a1);
          std::memcpy(&a2, r2 + c0, sizeof a2), std::memcpy(&a3, r3 + c0, sizeof a3);
          LL_TRANSPOSE(a0, a1, a2, a3);
          LL_ST(c0, g, a0), LL_ST(c0 + 1, g, a1), LL_ST(c0 + 2, g, a2), LL_ST(c0 + 3, g, a3);
        }
      }
      for (int l = 4 * g; l < 4 * g + 4 && l < nr; ++l) {
        const double* row = L + pk(j0 + l, 0);
        for (int c = c0; c <= j0 + l; ++c) T[static_cast<size_t>(c) * kLlRows + l] = row[c];
      }
    }
    v4d cr[kLlVecs];
    // First sweep, rotations min(top, k - 1) down to 0.
    const int i1 = std::min(top, k - 1);
#pragma GCC unroll 4
    for (int g = 0; g < kLlVecs; ++g) LL_LD(cr[g], i1 + 1, g);
    for (int i = i1; i >= 0; --i) {
      const v4d c = {c1[i], c1[i], c1[i], c1[i]}, s = {s1[i], s1[i], s1[i], s1[i]};
#pragma GCC unroll 4
      for (int g = 0; g < kLlVecs; ++g) {
        v4d p;
        LL_LD(p, i, g);
        const v4d q = c * cr[g] - s * p;
        LL_ST(i + 1, g, q);
        cr[g] = c * p + s * cr[g];
      }
    }
    // The rank-one term in column 0.
    {
      double vv[kLlRows] = {};
      for (int l = 0; l < nr; ++l) vv[l] = v[j0 + l];
      const v4d xv = {x0, x0, x0, x0};
#pragma GCC unroll 4
      for (int g = 0; g < kLlVecs; ++g) {
        v4d t;
        std::memcpy(&t, vv + 4 * g, sizeof t);
        cr[g] += xv * t;
      }
    }
    // Second sweep, rotations 0 to min(top, k - 1): those of earlier
    // blocks, then those formed here, rotation i from row i's lane (the
    // lanes unrolled, so that the pivot comes straight from its register:
    // these rotations form the chain the update waits on).
    auto sweep = [&](int i, double cc, double ss) {
      const v4d c = {cc, cc, cc, cc}, s = {ss, ss, ss, ss};
#pragma GCC unroll 4
      for (int g = 0; g < kLlVecs; ++g) {
        v4d q;
        LL_LD(q, i + 1, g);
        const v4d p = c * cr[g] + s * q;
        LL_ST(i, g, p);
        cr[g] = c * q - s * cr[g];
      }
    };
    for (int i = 0; i < std::min(j0, i1 + 1); ++i) sweep(i, c2[i], s2[i]);
#pragma GCC unroll 16
    for (int li = 0; li < kLlRows; ++li) {
      const int i = j0 + li;
      if (i > i1) break;
      double a = cr[li / 4][li % 4], b = T[static_cast<size_t>(i + 1) * kLlRows + li], cc, ss;
      givcon(&a, &b, &cc, &ss, direct);
      c2[i] = cc, s2[i] = ss;
      sweep(i, cc, ss);
      T[static_cast<size_t>(i) * kLlRows + li] = a;
    }
#pragma GCC unroll 4
    for (int g = 0; g < kLlVecs; ++g) LL_ST(i1 + 1, g, cr[g]);
    // Copy back (a row's own columns only), as it was copied in.
    for (int g = 0; g < kLlVecs; ++g) {
      const int cv = (j0 + 4 * g + 1) / 4 * 4;
      int c0 = 0;
      if (4 * g + 4 <= nr) {
        double *r0 = L + pk(j0 + 4 * g, 0), *r1 = L + pk(j0 + 4 * g + 1, 0), *r2 = L + pk(j0 + 4 * g + 2, 0),
               *r3 = L + pk(j0 + 4 * g + 3, 0);
        for (; c0 < cv; c0 += 4) {
          v4d a0, a1, a2, a3;
          LL_LD(a0, c0, g), LL_LD(a1, c0 + 1, g), LL_LD(a2, c0 + 2, g), LL_LD(a3, c0 + 3, g);
          LL_TRANSPOSE(a0, a1, a2, a3);
          std::memcpy(r0 + c0, &a0, sizeof a0), std::memcpy(r1 + c0, &a1, sizeof a1);
          std::memcpy(r2 + c0, &a2, sizeof a2), std::memcpy(r3 + c0, &a3, sizeof a3);
        }
      }
      for (int l = 4 * g; l < 4 * g + 4 && l < nr; ++l) {
        double* row = L + pk(j0 + l, 0);
        for (int c = c0; c <= j0 + l; ++c) row[c] = T[static_cast<size_t>(c) * kLlRows + l];
      }
    }
  }
#undef LL_AT
#undef LL_LD
#undef LL_ST
}
#undef LL_TRANSPOSE

}  // namespace

extern "C" {

void znlpllupdat(int nf, double* L, double* x, const double* v, double* z) { ll_update(nf, L, x, v, z, false); }
void znlpllupdat_direct(int nf, double* L, double* x, const double* v, double* z) {
  ll_update(nf, L, x, v, z, true);
}

int znlpbfg(NlpProblem* p, int form, int scale, double* a, double* b, double* M, double* w, double* u, double* z) {
  const int nf = p->n - p->nactb - p->nactc;
  if (nf <= 0) return 0;
  if (form == 1) return znlpbfg1(nf, scale, a, b, M, w);
  if (form == 2) {
    const double sy = znlpdot(nf, a, b);
    std::copy(a, a + nf, w);
    ldl_mul(nf, M, w, z);
    double q = znlpdot(nf, a, w);
    if (scale != 0 && sy > 1.053671212772351e-08 * q && q > 1.110223024625157e-14) {
      const double f = clamp(sy / q);
      for (int i = 0; i < nf; ++i) M[pk(i, i)] *= f;
      std::copy(a, a + nf, w);
      ldl_mul(nf, M, w, z);
      q = znlpdot(nf, a, w);
    }
    if (const int rc = safeguard(sy, q, a, b, nf); rc != 0) return rc;
    const int r1 = -znlpldlupd(nf, -nf, -1.0 / q, M, w, z);
    std::copy(b, b + nf, w);
    const int r2 = znlpldlupd(nf, r1, 1.0 / sy, M, w, z);
    return r2 >= nf ? 0 : -1;
  }
  lt_mul(nf, M, a, w);
  double q = znlpdot(nf, w, w);
  const double sy = znlpdot(nf, b, a);
  if (scale != 0 && sy > 1.110223024625157e-16 * q && q > 1.110223024625157e-14) {
    const double f = clamp(std::sqrt(sy / q));
    scale_all(nf, M, f);
    lt_mul(nf, M, a, w);
    q = znlpdot(nf, w, w);
  }
  if (q <= kTinyQ) return 3;
  l_mul(nf, M, w, u);
  double c1, c2;
  if (sy < 0.1 * q) {
    // Damped: theta y + (1 - theta) B s has curvature 0.1 s'Bs with s.
    const double theta = 0.9 * q / (q - sy);
    c1 = theta / (q * std::sqrt(0.1));
    c2 = (1.0 + (theta - 1.0) / std::sqrt(0.1)) / q;
  } else {
    c1 = 1.0 / (std::sqrt(sy) * std::sqrt(q));
    c2 = 1.0 / q;
  }
  for (int i = 0; i < nf; ++i) u[i] = c1 * b[i] - c2 * u[i];
  znlpllupdat(nf, M, w, u, z);
  return 0;
}

int znlpdfp(NlpProblem* p, int form, int scale, double* a, double* b, double* M, double* w, double* u, double* z) {
  const int nf = p->n - p->nactb - p->nactc;
  if (nf <= 0) return 0;
  if (form == 1) return znlpdfp1(nf, scale, p->prevstep, a, b, M, w);
  if (form == 2) {
    if (scale != 0 && p->prevstep > 1.110223024625157e-14) {
      const double f = 1.0 / clamp(p->prevstep);
      for (int i = 0; i < nf; ++i) M[pk(i, i)] *= f;
    }
    std::copy(a, a + nf, w);
    ldl_mul(nf, M, w, z);
    const double q = znlpdot(nf, a, w), sy = znlpdot(nf, a, b);
    if (const int rc = safeguard(sy, q, a, b, nf); rc != 0) return rc;
    for (int i = 0; i < nf; ++i) a[i] = b[i] / sy - w[i] / q;
    const int r1 = -znlpldlupd(nf, -nf, -1.0 / q, M, w, z);
    std::copy(b, b + nf, w);
    const int r2 = znlpldlupd(nf, r1, 1.0 / sy, M, w, z);
    if (r2 < nf) return -1;
    const int r3 = znlpldlupd(nf, nf, q, M, a, z);
    return r3 >= nf ? 0 : -2;
  }
  if (scale != 0 && p->prevstep > 1.110223024625157e-14) {
    const double f = p->prevstep > 10000.0 ? 0.01 : (p->prevstep < 0.0001 ? 100.0 : 1.0 / std::sqrt(p->prevstep));
    scale_all(nf, M, f);
  }
  // v = L^-1 y into w.
  for (int i = 0; i < nf; ++i) {
    double s = b[i];
    for (int j = 0; j < i; ++j) s -= M[pk(i, j)] * w[j];
    w[i] = s / M[pk(i, i)];
  }
  const double q = znlpdot(nf, w, w), sy = znlpdot(nf, b, a);
  if (const int rc = safeguard(sy, q, a, b, nf); rc != 0) return rc;
  lt_mul(nf, M, a, u);
  for (int i = 0; i < nf; ++i) {
    w[i] = (w[i] / std::sqrt(q) - u[i] / std::sqrt(sy)) / std::sqrt(sy);
    u[i] = b[i];
  }
  znlpllupdat(nf, M, w, u, z);
  return 0;
}

// out = L' v: element i sums L_ji v_j over j = i, i + 1, ...; taken row by
// row (row j adds L_ji v_j to every out_i, i <= j), which keeps that order
// and walks L contiguously, four elements at a time (the same operations
// in both clones).
__attribute__((target_clones("avx2", "default"))) void znlpltmul(int m, const double* Lin, const double* vin,
                                                                 double* outv) {
  const double* __restrict L = Lin;
  const double* __restrict v = vin;
  double* __restrict out = outv;
  for (int i = 0; i < m; ++i) out[i] = 0.0;
  for (int j = 0; j < m; ++j) {
    const double* row = L + pk(j, 0);
    const double vj = v[j];
    const v4d vv = {vj, vj, vj, vj};
    int i = 0;
    for (; i + 4 <= j + 1; i += 4) {
      v4d o, r;
      std::memcpy(&o, out + i, sizeof o);
      std::memcpy(&r, row + i, sizeof r);
      o += r * vv;
      std::memcpy(out + i, &o, sizeof o);
    }
    for (; i <= j; ++i) out[i] += row[i] * vj;
  }
}

// out = L v: row sums, four rows at a time (independent sums over the
// columns before the block, then each row's own terms in order).
void znlplmul(int m, const double* Lin, const double* vin, double* outv) {
  const double* __restrict L = Lin;
  const double* __restrict v = vin;
  double* __restrict out = outv;
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    const double *r0 = L + pk(i, 0), *r1 = L + pk(i + 1, 0), *r2 = L + pk(i + 2, 0), *r3 = L + pk(i + 3, 0);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int j = 0; j < i; ++j) {
      const double vj = v[j];
      s0 += r0[j] * vj, s1 += r1[j] * vj, s2 += r2[j] * vj, s3 += r3[j] * vj;
    }
    s0 += r0[i] * v[i];
    s1 += r1[i] * v[i], s1 += r1[i + 1] * v[i + 1];
    s2 += r2[i] * v[i], s2 += r2[i + 1] * v[i + 1], s2 += r2[i + 2] * v[i + 2];
    s3 += r3[i] * v[i], s3 += r3[i + 1] * v[i + 1], s3 += r3[i + 2] * v[i + 2], s3 += r3[i + 3] * v[i + 3];
    out[i] = s0, out[i + 1] = s1, out[i + 2] = s2, out[i + 3] = s3;
  }
  for (; i < m; ++i) {
    const double* r = L + pk(i, 0);
    double t = 0.0;
    for (int j = 0; j <= i; ++j) t += r[j] * v[j];
    out[i] = t;
  }
}

// v = L^-1 v by forward substitution (unit: the diagonal is taken as 1),
// four rows at a time: their sums over the solved part run together, then
// the block is finished in order.
static void lower_solve(int m, const double* Lin, double* v, bool unit) {
  const double* __restrict L = Lin;
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    const double *r0 = L + pk(i, 0), *r1 = L + pk(i + 1, 0), *r2 = L + pk(i + 2, 0), *r3 = L + pk(i + 3, 0);
    double t0 = v[i], t1 = v[i + 1], t2 = v[i + 2], t3 = v[i + 3];
    for (int j = 0; j < i; ++j) {
      const double vj = v[j];
      t0 -= r0[j] * vj, t1 -= r1[j] * vj, t2 -= r2[j] * vj, t3 -= r3[j] * vj;
    }
    const double v0 = unit ? t0 : t0 / r0[i];
    t1 -= r1[i] * v0;
    const double v1 = unit ? t1 : t1 / r1[i + 1];
    t2 -= r2[i] * v0, t2 -= r2[i + 1] * v1;
    const double v2 = unit ? t2 : t2 / r2[i + 2];
    t3 -= r3[i] * v0, t3 -= r3[i + 1] * v1, t3 -= r3[i + 2] * v2;
    v[i] = v0, v[i + 1] = v1, v[i + 2] = v2, v[i + 3] = unit ? t3 : t3 / r3[i + 3];
  }
  for (; i < m; ++i) {
    const double* r = L + pk(i, 0);
    double t = v[i];
    for (int j = 0; j < i; ++j) t -= r[j] * v[j];
    v[i] = unit ? t : t / r[i];
  }
}

void znlplsolve(int m, const double* L, double* v) { lower_solve(m, L, v, false); }
void znlplsolve1(int m, const double* L, double* v) { lower_solve(m, L, v, true); }

}  // extern "C"
