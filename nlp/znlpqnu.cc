// Quasi-Newton updates of an inverse-Hessian approximation H (packed lower
// triangle of order nf, the free subspace): BFGS and DFP with the optional
// first-step scaling and the curvature safeguards. 0 updated, 1 to 3
// skipped (see znlpqnu.h).
#include "nlp/znlpqnu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nlp/znlpvec.h"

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

// Four doubles (the baseline clone works on them as two pairs). Loads and
// stores are macros: a function passing a 32-byte vector by value would
// have another ABI in the baseline clone.
typedef double v4d __attribute__((vector_size(32)));
#define LOAD4(vv, ptr) std::memcpy(&(vv), (ptr), sizeof(v4d))
#define STORE4(ptr, vv) std::memcpy((ptr), &(vv), sizeof(v4d))
#define SPLAT4(a) (v4d{(a), (a), (a), (a)})
// The term vector t of a and b, zero where the guard leaves it out.
#define GUARDED4(t, a, b)                                                  \
  v4d t = (a) * (b);                                                       \
  {                                                                        \
    const v4d aa = (a) < zero ? -(a) : (a), bb = (b) < zero ? -(b) : (b); \
    const v4d tt = t < zero ? -t : t, m = aa > bb ? aa : bb;               \
    t = (m <= one && tt < tiny) ? zero : t;                                \
  }
// (zero, one and tiny: 0, 1 and the guard's square in scope.)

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

}  // extern "C"

namespace {

// The pass of znlpsmvupd, row by row: each element of the packed lower
// triangle is read once, corrected (kScale: times c; kUpd: plus
// p_i u_j - r_i v_j, j <= i), written back when it changed, and used twice
// for out = H x (kProd): in row i's sum and, for j < i, in out_j (which
// thus receives its column terms in row order after its own row sum). Row
// i's sum over the columns j < 4 floor(i / 4) runs in eight lane sums (lane
// l takes the columns j = l mod 8), joined as znlpvdot joins its sums; the
// rest of the row, the diagonal last, is added in order.
template <bool kScale, bool kUpd, bool kProd>
__attribute__((always_inline)) inline void smvupd_pass(int nf, double* __restrict H, double c,
                                                       const double* __restrict p, const double* __restrict u,
                                                       const double* __restrict r, const double* __restrict v,
                                                       const double* __restrict x, double* __restrict out) {
  constexpr bool kStore = kScale || kUpd;
  const v4d cv = SPLAT4(c), zero = SPLAT4(0.0);
  // h = the new elements j to j + 3 of the row (a macro: no 32-byte vector
  // passes through a function of the baseline clone).
#define SMV_ELEM4U(h, row, j, pi, ri, uj, vj)                  \
  v4d h;                                                        \
  LOAD4(h, (row) + (j));                                        \
  if constexpr (kScale) h = cv * h;                             \
  if constexpr (kUpd) h = h + ((pi) * (uj) - (ri) * (vj));      \
  if constexpr (kStore) STORE4((row) + (j), h);
#define SMV_ELEM4(h, row, j)                            \
  v4d uj##h = zero, vj##h = zero;                       \
  if constexpr (kUpd) LOAD4(uj##h, u + (j)), LOAD4(vj##h, v + (j)); \
  SMV_ELEM4U(h, row, j, pi, ri, uj##h, vj##h)
  // out_j += h x_i for the four columns from j.
#define SMV_COL4(h, xi, j)   \
  {                          \
    v4d o;                   \
    LOAD4(o, out + (j));     \
    o += h * xi;             \
    STORE4(out + (j), o);    \
  }
  auto elem = [&](int i, int j, double* e) __attribute__((always_inline)) -> double {
    double h = *e;
    if constexpr (kScale) h = c * h;
    if constexpr (kUpd) h = h + (p[i] * u[j] - r[i] * v[j]);
    if constexpr (kStore) *e = h;
    return h;
  };
  // One row (the last of an odd order).
  auto one_row = [&](int i, double* rw) __attribute__((always_inline)) {
    const v4d pi = kUpd ? SPLAT4(p[i]) : zero, ri = kUpd ? SPLAT4(r[i]) : zero;
    const v4d xi = kProd ? SPLAT4(x[i]) : zero;
    v4d a0 = zero, a1 = zero;
    int j = 0;
    for (; j + 8 <= i; j += 8) {
      SMV_ELEM4(h0, rw, j)
      SMV_ELEM4(h1, rw, j + 4)
      if constexpr (kProd) {
        v4d x0, x1;
        LOAD4(x0, x + j), LOAD4(x1, x + j + 4);
        a0 += h0 * x0;
        a1 += h1 * x1;
        SMV_COL4(h0, xi, j)
        SMV_COL4(h1, xi, j + 4)
      }
    }
    if (j + 4 <= i) {
      SMV_ELEM4(h0, rw, j)
      if constexpr (kProd) {
        v4d x0;
        LOAD4(x0, x + j);
        a0 += h0 * x0;
        SMV_COL4(h0, xi, j)
      }
      j += 4;
    }
    const v4d a = a0 + a1;
    double s = (a[0] + a[2]) + (a[1] + a[3]);
    for (; j <= i; ++j) {
      const double h = elem(i, j, rw + j);
      if constexpr (kProd) {
        s += h * x[j];
        if (j < i) out[j] += h * x[i];
      }
    }
    if constexpr (kProd) out[i] = s;
  };
  // Rows i and i + 1 together (i even): they share the loads and stores of
  // u, v, x and out; each keeps the order of summation it has alone, and
  // out_j receives row i's term before row i + 1's.
  int i = 0;
  double* rw = H;
  for (; i + 2 <= nf; rw += 2 * i + 3, i += 2) {
    double* rw1 = rw + i + 1;
    const v4d pi = kUpd ? SPLAT4(p[i]) : zero, ri = kUpd ? SPLAT4(r[i]) : zero;
    const v4d pi1 = kUpd ? SPLAT4(p[i + 1]) : zero, ri1 = kUpd ? SPLAT4(r[i + 1]) : zero;
    const v4d xi = kProd ? SPLAT4(x[i]) : zero, xi1 = kProd ? SPLAT4(x[i + 1]) : zero;
    v4d a0 = zero, a1 = zero, b0 = zero, b1 = zero;
    int j = 0;
    for (; j + 8 <= i; j += 8) {
      v4d uj = zero, vj = zero, uk = zero, vk = zero;
      if constexpr (kUpd) LOAD4(uj, u + j), LOAD4(vj, v + j), LOAD4(uk, u + j + 4), LOAD4(vk, v + j + 4);
      SMV_ELEM4U(h0, rw, j, pi, ri, uj, vj)
      SMV_ELEM4U(h1, rw, j + 4, pi, ri, uk, vk)
      SMV_ELEM4U(g0, rw1, j, pi1, ri1, uj, vj)
      SMV_ELEM4U(g1, rw1, j + 4, pi1, ri1, uk, vk)
      if constexpr (kProd) {
        v4d x0, x1;
        LOAD4(x0, x + j), LOAD4(x1, x + j + 4);
        a0 += h0 * x0;
        a1 += h1 * x1;
        b0 += g0 * x0;
        b1 += g1 * x1;
        v4d o0, o1;
        LOAD4(o0, out + j), LOAD4(o1, out + j + 4);
        o0 += h0 * xi;
        o1 += h1 * xi;
        o0 += g0 * xi1;
        o1 += g1 * xi1;
        STORE4(out + j, o0), STORE4(out + j + 4, o1);
      }
    }
    if (j + 4 <= i) {
      v4d uj = zero, vj = zero;
      if constexpr (kUpd) LOAD4(uj, u + j), LOAD4(vj, v + j);
      SMV_ELEM4U(h0, rw, j, pi, ri, uj, vj)
      SMV_ELEM4U(g0, rw1, j, pi1, ri1, uj, vj)
      if constexpr (kProd) {
        v4d x0, o0;
        LOAD4(x0, x + j), LOAD4(o0, out + j);
        a0 += h0 * x0;
        b0 += g0 * x0;
        o0 += h0 * xi;
        o0 += g0 * xi1;
        STORE4(out + j, o0);
      }
      j += 4;
    }
    const v4d a = a0 + a1, b = b0 + b1;
    double s0 = (a[0] + a[2]) + (a[1] + a[3]), s1 = (b[0] + b[2]) + (b[1] + b[3]);
    for (; j < i; ++j) {
      const double h = elem(i, j, rw + j), g1 = elem(i + 1, j, rw1 + j);
      if constexpr (kProd) {
        s0 += h * x[j];
        s1 += g1 * x[j];
        out[j] = (out[j] + h * x[i]) + g1 * x[i + 1];
      }
    }
    const double hii = elem(i, i, rw + i), g10 = elem(i + 1, i, rw1 + i), g11 = elem(i + 1, i + 1, rw1 + i + 1);
    if constexpr (kProd) {
      s0 += hii * x[i];
      s1 += g10 * x[i];
      s1 += g11 * x[i + 1];
      s0 += g10 * x[i + 1];
      out[i] = s0, out[i + 1] = s1;
    }
  }
  if (i < nf) one_row(i, rw);
#undef SMV_ELEM4
#undef SMV_ELEM4U
#undef SMV_COL4
}

}  // namespace

extern "C" {

__attribute__((target_clones("avx2", "default"))) void znlpsmvupd(int nf, double* H, double c, const double* p,
                                                                  const double* u, const double* r,
                                                                  const double* v, const double* x, double* out) {
  const int mode = (c != 1.0 ? 4 : 0) | (p != nullptr ? 2 : 0) | (x != nullptr ? 1 : 0);
  switch (mode) {
    case 0: return;
    case 1: return smvupd_pass<false, false, true>(nf, H, c, p, u, r, v, x, out);
    case 2: return smvupd_pass<false, true, false>(nf, H, c, p, u, r, v, x, out);
    case 3: return smvupd_pass<false, true, true>(nf, H, c, p, u, r, v, x, out);
    case 4: return smvupd_pass<true, false, false>(nf, H, c, p, u, r, v, x, out);
    case 5: return smvupd_pass<true, false, true>(nf, H, c, p, u, r, v, x, out);
    case 6: return smvupd_pass<true, true, false>(nf, H, c, p, u, r, v, x, out);
    default: return smvupd_pass<true, true, true>(nf, H, c, p, u, r, v, x, out);
  }
}

// The guarded inner product (as znlpdot term by term) in eight partial sums
// joined as znlpvdot joins them; a skipped term adds 0.0.
__attribute__((target_clones("avx2", "default"))) double znlpdotv(int n, const double* x, const double* y) {
  constexpr double c2 = 1.491668147e-153 * 1.491668147e-153;
  const v4d one = SPLAT4(1.0), tiny = SPLAT4(c2), zero = SPLAT4(0.0);
  v4d s0 = zero, s1 = zero;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v4d x0, y0, x1, y1;
    LOAD4(x0, x + i), LOAD4(y0, y + i), LOAD4(x1, x + i + 4), LOAD4(y1, y + i + 4);
    GUARDED4(t0, x0, y0)
    GUARDED4(t1, x1, y1)
    s0 += t0;
    s1 += t1;
  }
  const v4d c = s0 + s1;
  double s = (c[0] + c[2]) + (c[1] + c[3]);
  for (; i < n; ++i) {
    const double t = x[i] * y[i];
    const bool skip = std::max(std::fabs(x[i]), std::fabs(y[i])) <= 1.0 && std::fabs(t) < c2;
    s += skip ? 0.0 : t;
  }
  return s;
}

// y's and y'w (guarded) and s's and y'y, each in eight partial sums joined
// as znlpvdot joins them.
__attribute__((always_inline)) static inline void cor_sums(int n, const double* s, const double* y, const double* w,
                                                          double* out) {
  constexpr double c2 = 1.491668147e-153 * 1.491668147e-153;
  const v4d one = SPLAT4(1.0), tiny = SPLAT4(c2), zero = SPLAT4(0.0);
  // Sums 0 to 3 in the first vector of each pair, 4 to 7 in the second
  // (named variables: the sums stay in registers).
  v4d a0 = zero, a1 = zero, b0 = zero, b1 = zero, e0 = zero, e1 = zero, f0 = zero, f1 = zero;
#define COR_STEP(k, a, b, e, f)                                          \
  {                                                                      \
    v4d sv, yv, wv;                                                      \
    LOAD4(sv, s + i + 4 * (k)), LOAD4(yv, y + i + 4 * (k)), LOAD4(wv, w + i + 4 * (k)); \
    GUARDED4(t, yv, sv)                                                  \
    GUARDED4(tq, yv, wv)                                                 \
    a += t, b += tq, e += sv * sv, f += yv * yv;                         \
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    COR_STEP(0, a0, b0, e0, f0)
    COR_STEP(1, a1, b1, e1, f1)
  }
#undef COR_STEP
  const v4d ca = a0 + a1, cb = b0 + b1, ce = e0 + e1, cf = f0 + f1;
  double sy = (ca[0] + ca[2]) + (ca[1] + ca[3]), q = (cb[0] + cb[2]) + (cb[1] + cb[3]);
  double ss = (ce[0] + ce[2]) + (ce[1] + ce[3]), yy = (cf[0] + cf[2]) + (cf[1] + cf[3]);
  auto guarded = [&](double x, double y2) {
    const double t = x * y2;
    return std::max(std::fabs(x), std::fabs(y2)) <= 1.0 && std::fabs(t) < c2 ? 0.0 : t;
  };
  for (; i < n; ++i) {
    sy += guarded(y[i], s[i]), q += guarded(y[i], w[i]);
    ss += s[i] * s[i], yy += y[i] * y[i];
  }
  out[0] = sy, out[1] = q, out[2] = ss, out[3] = yy;
}

__attribute__((target_clones("avx2", "default"))) int znlpqn1cor(int nf, int dfp, int scale, double prevstep,
                                                                 const double* s, const double* y, double* w,
                                                                 double* c, double* p, double* r) {
  *c = 1.0;
  if (nf <= 0) return 0;
  if (dfp != 0 && scale != 0 && prevstep > 1.110223024625157e-14) *c = clamp(prevstep);
  auto scale_w = [&] {
    for (int i = 0; i < nf; ++i) w[i] *= *c;
  };
  if (*c != 1.0) scale_w();
  // sy, q and the squared norms of s and y in one sweep.
  double sum[4];
  cor_sums(nf, s, y, w, sum);
  const double sy = sum[0];
  double q = sum[1];
  if (dfp == 0 && scale != 0 && sy > 1.053671212772351e-08 * q && q > 1.110223024625157e-14) {
    *c = clamp(sy / q);
    scale_w();
    q = znlpdotv(nf, y, w);
  }
  if (sy <= kTinyQ || q <= kTinyQ) return 3;
  if (q <= sy * kTinyQ) return 2;
  if (sy <= std::sqrt(sum[2]) * kSmallCurv * std::sqrt(sum[3])) return 1;
  // Divisions by s'y and y'Hy as products with their reciprocals.
  const double rsy = 1.0 / sy;
  const double a = dfp != 0 ? rsy : (1.0 + q / sy) * rsy, b = dfp != 0 ? 0.0 : rsy, e = dfp != 0 ? 1.0 / q : rsy;
  // DFP: p = s / sy, r = w / q; BFGS: p = (t s - w) / sy, r = s / sy.
  const v4d av = SPLAT4(a), bv = SPLAT4(b), ev = SPLAT4(e);
  int i = 0;
  if (dfp != 0) {
    for (; i + 4 <= nf; i += 4) {
      v4d sv, wv;
      LOAD4(sv, s + i), LOAD4(wv, w + i);
      const v4d pv = sv * av, rv = wv * ev;
      STORE4(p + i, pv), STORE4(r + i, rv);
    }
    for (; i < nf; ++i) p[i] = s[i] * a, r[i] = w[i] * e;
  } else {
    for (; i + 4 <= nf; i += 4) {
      v4d sv, wv;
      LOAD4(sv, s + i), LOAD4(wv, w + i);
      const v4d pv = sv * av - wv * bv, rv = sv * ev;
      STORE4(p + i, pv), STORE4(r + i, rv);
    }
    for (; i < nf; ++i) p[i] = s[i] * a - w[i] * b, r[i] = s[i] * e;
  }
  return 0;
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
void givcon(double* a, double* b, double* c, double* s) {
  const double r = std::hypot(*a, *b);
  if (r == 0.0) {
    *c = 1.0, *s = 0.0;
    return;
  }
  *c = *a / r, *s = *b / r;
  *a = r, *b = 0.0;
}

// Rotates columns i and i + 1 of the packed lower triangle L in rows
// i + 1 to nf - 1.
// The two elements of a row are adjacent: (p, q) := (c p + s q, c q - s p)
// as one two-wide operation.
void givap2(int nf, int i, double c, double s, double* L) {
  const v2d cv = splat(c), sv = {s, -s};
  for (int j = i + 1; j < nf; ++j) {
    double* pq = L + pk(j, i);
    const v2d v = load2(pq);
    const v2d w = {v[1], v[0]};
    store2(pq, cv * v + sv * w);
  }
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

void znlpllupdat(int nf, double* L, double* x, const double* v, double* z) {
  if (nf <= 0) return;
  int k = -1;
  for (int i = nf - 1; i >= 0; --i)
    if (x[i] != 0.0) {
      k = i;
      break;
    }
  for (int i = 0; i < nf; ++i) z[i] = 0.0;
  double c, s;
  for (int i = k - 1; i >= 0; --i) {
    givcon(&x[i], &x[i + 1], &c, &s);
    z[i + 1] = -s * L[pk(i, i)];
    L[pk(i, i)] *= c;
    givap2(nf, i, c, s, L);
  }
  for (int j = 0; j < nf; ++j) L[pk(j, 0)] += x[0] * v[j];
  for (int i = 0; i < k; ++i) {
    givcon(&L[pk(i, i)], &z[i + 1], &c, &s);
    givap2(nf, i, c, s, L);
  }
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
// and walks L contiguously in two-wide passes.
void znlpltmul(int m, const double* Lin, const double* vin, double* outv) {
  const double* __restrict L = Lin;
  const double* __restrict v = vin;
  double* __restrict out = outv;
  for (int i = 0; i < m; ++i) out[i] = 0.0;
  for (int j = 0; j < m; ++j) {
    const double* row = L + pk(j, 0);
    const double vj = v[j];
    const v2d vv = splat(vj);
    int i = 0;
    for (; i + 2 <= j + 1; i += 2) store2(out + i, load2(out + i) + load2(row + i) * vv);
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
