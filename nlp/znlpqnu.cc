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

inline int safeguard(double sy, double q, const double* s, const double* y, int nf) {
  return znlpupdskip(nf, sy, q, s, y);
}

}  // namespace

extern "C" {

int znlpupdskip(int nf, double sy, double q, const double* s, const double* y) {
  if (sy <= kTinyQ || q <= kTinyQ) return 3;
  if (q <= sy * kTinyQ) return 2;
  if (sy <= norm(s, nf) * kSmallCurv * norm(y, nf)) return 1;
  return 0;
}

void znlpbfgdamp(double sy, double q, double* c1, double* c2) {
  if (sy < 0.1 * q) {
    // Damped: theta y + (1 - theta) B s has curvature 0.1 s'Bs with s.
    const double theta = 0.9 * q / (q - sy);
    *c1 = theta / (q * std::sqrt(0.1));
    *c2 = (1.0 + (theta - 1.0) / std::sqrt(0.1)) / q;
  } else {
    *c1 = 1.0 / (std::sqrt(sy) * std::sqrt(q));
    *c2 = 1.0 / q;
  }
}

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
  // With x finite, a block's leading columns where its four rows hold only
  // zeros are passed over: their products are zeros, and adding a zero
  // leaves every sum as it is (the sums begin at +0, and a sum is -0 only
  // when both its terms are).
  bool finite = true;
  for (int j = 0; j < nf; ++j) finite = finite && std::isfinite(x[j]);
  int i = 0;
  for (; i + 4 <= nf; i += 4) {
    const double *r0 = row(i), *r1 = row(i + 1), *r2 = row(i + 2), *r3 = row(i + 3);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int lead = 0;
    while (finite && lead + 2 <= i) {
      const v2d z = {0.0, 0.0};
      const auto nz = (load2(r0 + lead) != z) | (load2(r1 + lead) != z) | (load2(r2 + lead) != z) |
                      (load2(r3 + lead) != z);
      if ((nz[0] | nz[1]) != 0) break;
      lead += 2;
    }
    for (int j = lead; j < i; ++j) {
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
    int j = lead;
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
  const v4d zero = SPLAT4(0.0);
  v4d s0 = zero, s1 = zero;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v4d x0, y0, x1, y1;
    LOAD4(x0, x + i), LOAD4(y0, y + i), LOAD4(x1, x + i + 4), LOAD4(y1, y + i + 4);
    const v4d t0 = GUARDED_TERM4(x0, y0), t1 = GUARDED_TERM4(x1, y1);
    s0 += t0;
    s1 += t1;
  }
  const v4d c = s0 + s1;
  double s = (c[0] + c[2]) + (c[1] + c[3]);
  for (; i < n; ++i) s += znlp_guarded_term(x[i], y[i]);
  return s;
}

// y's and y'w (guarded) and s's and y'y, each in eight partial sums joined
// as znlpvdot joins them.
__attribute__((always_inline)) static inline void cor_sums(int n, const double* s, const double* y, const double* w,
                                                          double* out) {
  const v4d zero = SPLAT4(0.0);
  // Sums 0 to 3 in the first vector of each pair, 4 to 7 in the second
  // (named variables: the sums stay in registers).
  v4d a0 = zero, a1 = zero, b0 = zero, b1 = zero, e0 = zero, e1 = zero, f0 = zero, f1 = zero;
#define COR_STEP(k, a, b, e, f)                                          \
  {                                                                      \
    v4d sv, yv, wv;                                                      \
    LOAD4(sv, s + i + 4 * (k)), LOAD4(yv, y + i + 4 * (k)), LOAD4(wv, w + i + 4 * (k)); \
    const v4d t = GUARDED_TERM4(yv, sv), tq = GUARDED_TERM4(yv, wv);    \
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
  for (; i < n; ++i) {
    sy += znlp_guarded_term(y[i], s[i]), q += znlp_guarded_term(y[i], w[i]);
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

// Form 2 keeps L D L' column by column: column i (d_i, then l_(i+1,i) to
// l_(n-1,i)) starts at i (2n - i + 1) / 2. The passes over the factor walk
// one column at a time, down contiguous memory and over independent rows.
inline size_t col(int n, int i) { return static_cast<size_t>(i) * (2 * n - i + 1) / 2; }

// y_k -= a x_k, k < m.
__attribute__((always_inline)) inline void col_sub(int m, double a, const double* __restrict x, double* __restrict y) {
  const v4d av = {a, a, a, a};
  int k = 0;
  for (; k + 4 <= m; k += 4) {
    v4d xv, yv;
    LOAD4(xv, x + k), LOAD4(yv, y + k);
    yv -= xv * av;
    STORE4(y + k, yv);
  }
  for (; k < m; ++k) y[k] -= x[k] * a;
}

// x'y over m terms from the far end: eight-term chunks counted back from
// term m - 1 (term k of a chunk to partial sum k mod 8, the sums combined
// as znlpvdot combines them), then the terms before the first chunk from
// the last to term 0. In the back substitution x_0 is the value solved
// just before: it enters last, so the rest of the sum need not wait for it.
__attribute__((always_inline)) inline double back_dot(int m, const double* x, const double* y) {
  v4d a = {0, 0, 0, 0}, b = {0, 0, 0, 0};
  int k = m;
  for (; k >= 8; k -= 8) {
    v4d x0, y0, x1, y1;
    LOAD4(x0, x + k - 8), LOAD4(y0, y + k - 8), LOAD4(x1, x + k - 4), LOAD4(y1, y + k - 4);
    a += x0 * y0;
    b += x1 * y1;
  }
  const v4d c = a + b;
  double s = (c[0] + c[2]) + (c[1] + c[3]);
  for (--k; k >= 0; --k) s += x[k] * y[k];
  return s;
}

// The pivot of column i for one term of the composite update: d the pivot,
// v the term's element, t the running value and tn its next value, given
// by the backward pass (known) or else t + v^2 / d = (t d + v^2) / d. d
// becomes d tn / t; the column's rows take beta = v / (d tn) and gamma =
// t / tn, each formed so that a single division waits on v. Returns tn / t
// (0: the term ends here).
struct Pivot {
  double r, tn, beta, gamma;
};
__attribute__((always_inline)) inline Pivot pivot(double& d, double v, double t, bool known, double tn) {
  Pivot p;
  if (known) {
    p.tn = tn, p.beta = v / (d * tn), p.gamma = t / tn;
  } else {
    const double td = t * d, e = td + v * v;
    p.tn = e / d, p.beta = v / e, p.gamma = td / e;
  }
  p.r = p.tn / t;
  d *= p.r;
  return p;
}

// One column of the forward pass of the composite update over the rows
// below the pivot (l the column, z the rows' part of the vector). For
// r <= 4: z_j -= v l_j, then l_j += beta z_j; otherwise l_j := beta z_j +
// gamma l_j and z_j -= v (old l_j).
__attribute__((always_inline)) inline void col_upd(int m, bool small, double v, double beta, double gamma,
                                                   double* __restrict l, double* __restrict z) {
  const v4d vv = {v, v, v, v}, bv = {beta, beta, beta, beta}, gv = {gamma, gamma, gamma, gamma};
  int k = 0;
  if (small) {
    for (; k + 4 <= m; k += 4) {
      v4d lv, zv;
      LOAD4(lv, l + k), LOAD4(zv, z + k);
      zv -= vv * lv;
      lv += bv * zv;
      STORE4(l + k, lv), STORE4(z + k, zv);
    }
    for (; k < m; ++k) {
      z[k] -= v * l[k];
      l[k] += beta * z[k];
    }
  } else {
    for (; k + 4 <= m; k += 4) {
      v4d lv, zv;
      LOAD4(lv, l + k), LOAD4(zv, z + k);
      const v4d nl = bv * zv + gv * lv;
      zv -= vv * lv;
      STORE4(l + k, nl), STORE4(z + k, zv);
    }
    for (; k < m; ++k) {
      const double y = l[k];
      l[k] = beta * z[k] + gamma * y;
      z[k] -= v * y;
    }
  }
}

// The curvature of the form-2 update from the direction d of the step s
// (w = B d, u = L^-1 B d = D L' d): sw = s'Bd, qd = d'Bd = u' D^-1 u and
// q = s'Bs = sw^2 / qd (s a multiple of d). False when d'Bd is not
// positive.
bool dir_curv(int nf, const double* M, const double* s, const double* w, const double* u, double* sw, double* qd,
              double* q) {
  double t = 0.0;
  for (int i = 0; i < nf; ++i) t += u[i] * (u[i] / M[col(nf, i)]);
  *qd = t;
  if (!(t > kTinyQ) || !std::isfinite(t)) return false;
  *sw = znlpdot(nf, s, w);
  *q = *sw * *sw / t;
  return true;
}

// The composite rank-one update of znlpldlupd; given != 0: w already holds
// L^-1 z (the caller has it from the product that formed z), so a
// downdate with rank <= 0 needs no solve.
__attribute__((target_clones("avx2", "default"))) int ldlupd(int n, int rank, double sigma, double* A, double* z,
                                                             double* w, int given) {
  if (sigma == 0.0) return std::abs(rank);
  if (n == 1) {
    A[0] += sigma * z[0] * z[0];
    return std::abs(rank);
  }
  double t = 1.0 / sigma;
  bool backward = false;
  if (sigma < 0.0) {
    if (given != 0 && rank <= 0) {
      for (int i = 0; i < n; ++i)
        if (!(A[col(n, i)] > 0.0)) w[i] = 0.0;
    } else {
      // L w = z by columns, w_i taken as 0 where d_i <= 0: w_j is z_j less
      // l_j0 w_0, l_j1 w_1, ... in that order.
      for (int i = 0; i < n; ++i) w[i] = z[i];
      for (int i = 0; i < n; ++i) {
        const double* c = A + col(n, i);
        const double wi = c[0] > 0.0 ? w[i] : 0.0;
        w[i] = wi;
        if (c[0] > 0.0) t += wi * wi / c[0];
        col_sub(n - i - 1, wi, c + 1, w + i + 1);
      }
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
      const double old = w[j], dj = A[col(n, j)];
      w[j] = t;
      if (dj != 0.0) t -= old * old / dj;
    }
  // The forward pass, column by column.
  for (int i = 0; i < n; ++i) {
    double* c = A + col(n, i);
    const int m = n - i - 1;
    const double v = z[i];
    if (c[0] <= 0.0) {
      if (rank <= 0 && sigma >= 0.0 && v != 0.0) {
        c[0] = v * v / t;
        for (int k = 0; k < m; ++k) c[1 + k] = z[i + 1 + k] / v;
        return 1 - rank;
      }
      continue;
    }
    const Pivot pv = pivot(c[0], v, t, backward, backward ? w[i] : 0.0);
    if (pv.r == 0.0 || i == n - 1) return std::abs(rank);
    col_upd(m, pv.r <= 4.0, v, pv.beta, pv.gamma, c + 1, z + i + 1);
    t = pv.tn;
  }
  return std::abs(rank);
}

// x := L^-1 x for the form-2 factor A, by columns (x_j is x_j less l_j0
// x_0, l_j1 x_1, ... in that order).
__attribute__((always_inline)) inline void fwd_cols(int n, const double* A, double* x) {
  for (int i = 0; i < n - 1; ++i) col_sub(n - i - 1, x[i], A + col(n, i) + 1, x + i + 1);
}

__attribute__((target_clones("avx2", "default"))) void fwd_solve(int n, const double* A, double* x) {
  fwd_cols(n, A, x);
}

// One row element of the sweep of ldlupd_pair, on four rows (T = v4d) or
// one (T = double): l the element, a and b the rows of the two vectors, x
// the row of the solve; P holds v, beta, gamma of each term and x_i. The
// term operations are those of col_upd (op 3: the revival l = b / v); the
// solve subtracts l x_i with l final.
template <int A, int B, bool S, typename T>
__attribute__((always_inline)) inline void pair_elem(T& l, T& a, T& b, T& x, const T* P) {
  if constexpr (A == 1) {
    a -= P[0] * l;
    l += P[1] * a;
  } else if constexpr (A == 2) {
    const T nl = P[1] * a + P[2] * l;
    a -= P[0] * l;
    l = nl;
  }
  if constexpr (B == 1) {
    b -= P[3] * l;
    l += P[4] * b;
  } else if constexpr (B == 2) {
    const T nl = P[4] * b + P[5] * l;
    b -= P[3] * l;
    l = nl;
  } else if constexpr (B == 3) {
    l = b / P[3];
  }
  if constexpr (S) x -= l * P[6];
}

// GCC 12 at -O3 takes the broadcast arrays of the two column kernels below
// for partly uninitialised in their AVX2 clones; every element is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int A, int B, bool S>
__attribute__((always_inline)) inline void pair_col(int m, const double* P, double* __restrict l, double* __restrict a,
                                                    double* __restrict b, double* __restrict x) {
  if constexpr (A == 0 && B == 0 && !S) return;
  int k = 0;
  if (m >= 4) {
    const v4d Pv[7] = {SPLAT4(P[0]), SPLAT4(P[1]), SPLAT4(P[2]), SPLAT4(P[3]),
                       SPLAT4(P[4]), SPLAT4(P[5]), SPLAT4(P[6])};
    for (; k + 4 <= m; k += 4) {
      v4d lv, av = {}, bv = {}, xv = {};
      LOAD4(lv, l + k);
      if constexpr (A != 0) LOAD4(av, a + k);
      if constexpr (B != 0) LOAD4(bv, b + k);
      if constexpr (S) LOAD4(xv, x + k);
      pair_elem<A, B, S>(lv, av, bv, xv, Pv);
      STORE4(l + k, lv);
      if constexpr (A != 0) STORE4(a + k, av);
      if constexpr (B == 1 || B == 2) STORE4(b + k, bv);
      if constexpr (S) STORE4(x + k, xv);
    }
  }
  for (; k < m; ++k) {
    double ls = l[k], as = A != 0 ? a[k] : 0.0, bs = B != 0 ? b[k] : 0.0, xs = S ? x[k] : 0.0;
    pair_elem<A, B, S>(ls, as, bs, xs, P);
    l[k] = ls;
    if constexpr (A != 0) a[k] = as;
    if constexpr (B == 1 || B == 2) b[k] = bs;
    if constexpr (S) x[k] = xs;
  }
}

// Two adjacent columns of the sweep with the first term's r <= 4 form in
// both, over the same rows: each element takes column i's operations (B0
// the second term's form), then column i + 1's (B1); P0 and P1 as for
// pair_elem.
template <int B0, int B1, bool S>
__attribute__((always_inline)) inline void pair2_col(int m, const double* P0, const double* P1, double* __restrict l0,
                                                     double* __restrict l1, double* __restrict a, double* __restrict b,
                                                     double* __restrict x) {
  int k = 0;
  if (m >= 4) {
    const v4d Q0[7] = {SPLAT4(P0[0]), SPLAT4(P0[1]), SPLAT4(P0[2]), SPLAT4(P0[3]),
                       SPLAT4(P0[4]), SPLAT4(P0[5]), SPLAT4(P0[6])};
    const v4d Q1[7] = {SPLAT4(P1[0]), SPLAT4(P1[1]), SPLAT4(P1[2]), SPLAT4(P1[3]),
                       SPLAT4(P1[4]), SPLAT4(P1[5]), SPLAT4(P1[6])};
    for (; k + 4 <= m; k += 4) {
      v4d u0, u1, av, bv, xv = {};
      LOAD4(u0, l0 + k), LOAD4(u1, l1 + k), LOAD4(av, a + k), LOAD4(bv, b + k);
      if constexpr (S) LOAD4(xv, x + k);
      pair_elem<1, B0, S>(u0, av, bv, xv, Q0);
      pair_elem<1, B1, S>(u1, av, bv, xv, Q1);
      STORE4(l0 + k, u0), STORE4(l1 + k, u1), STORE4(a + k, av), STORE4(b + k, bv);
      if constexpr (S) STORE4(x + k, xv);
    }
  }
  for (; k < m; ++k) {
    double u0 = l0[k], u1 = l1[k], as = a[k], bs = b[k], xs = S ? x[k] : 0.0;
    pair_elem<1, B0, S>(u0, as, bs, xs, P0);
    pair_elem<1, B1, S>(u1, as, bs, xs, P1);
    l0[k] = u0, l1[k] = u1, a[k] = as, b[k] = bs;
    if constexpr (S) x[k] = xs;
  }
}
#pragma GCC diagnostic pop

// k = 2 (B0 - 1) + (B1 - 1).
template <bool S>
__attribute__((always_inline)) inline void pair2_cols(int k, int m, const double* P0, const double* P1, double* l0,
                                                      double* l1, double* a, double* b, double* x) {
  switch (k) {
    case 0: pair2_col<1, 1, S>(m, P0, P1, l0, l1, a, b, x); break;
    case 1: pair2_col<1, 2, S>(m, P0, P1, l0, l1, a, b, x); break;
    case 2: pair2_col<2, 1, S>(m, P0, P1, l0, l1, a, b, x); break;
    default: pair2_col<2, 2, S>(m, P0, P1, l0, l1, a, b, x); break;
  }
}

template <int A, bool S>
__attribute__((always_inline)) inline void pair_col2(int B, int m, const double* P, double* l, double* a, double* b,
                                                     double* x) {
  switch (B) {
    case 0: pair_col<A, 0, S>(m, P, l, a, b, x); break;
    case 1: pair_col<A, 1, S>(m, P, l, a, b, x); break;
    case 2: pair_col<A, 2, S>(m, P, l, a, b, x); break;
    default: pair_col<A, 3, S>(m, P, l, a, b, x); break;
  }
}

// ldlupd (A, rank1, sigma1, a, w) and then ldlupd (A, -(its result),
// sigma2, b) in one sweep over the columns, for sigma1 < 0 with w = L^-1 a
// given and rank1 <= 0, and sigma2 > 0; then x := L^-1 x with the updated
// L, when x is not null. Column i takes the first term's operation, then
// the second's (which sees the first's d_i and l_ji, as in two sweeps),
// then the solve's, so every element goes through the operations of the
// two calls and the solve in the same order. Returns the second call's
// result.
__attribute__((target_clones("avx2", "default"))) int ldlupd_pair(int n, double* A, int rank1, double sigma1, double* a,
                                                                  double* w, double sigma2, double* b, double* x) {
  if (n <= 1 || !(sigma1 < 0.0) || !(sigma2 > 0.0) || rank1 > 0) {
    const int r1 = -ldlupd(n, rank1, sigma1, A, a, w, 1);
    const int r2 = ldlupd(n, r1, sigma2, A, b, w, 0);
    if (x != nullptr) fwd_cols(n, A, x);
    return r2;
  }
  // The first term: the backward values of t from w (ldlupd with a given w
  // and rank <= 0).
  for (int i = 0; i < n; ++i)
    if (!(A[col(n, i)] > 0.0)) w[i] = 0.0;
  const int rank2 = rank1 + 1;  // -(-rank1 - 1)
  double t = 0.0;
  for (int j = n - 1; j >= 0; --j) {
    const double old = w[j], dj = A[col(n, j)];
    w[j] = t;
    if (dj != 0.0) t -= old * old / dj;
  }
  double t1 = t, t2 = 1.0 / sigma2;
  bool on1 = true, on2 = true;
  int res2 = std::abs(rank2);
  // The operations of column i (its d_i changed as each term does).
  struct Op {
    int op1, op2;
    double P[7];
  };
  auto decide = [&](int i, Op& o) __attribute__((always_inline)) {
    double* c = A + col(n, i);
    o.op1 = 0, o.op2 = 0;
    for (double& e : o.P) e = 0.0;
    if (x != nullptr) o.P[6] = x[i];
    if (on1 && c[0] > 0.0) {
      const double v = a[i];
      const Pivot pv = pivot(c[0], v, t1, true, w[i]);
      if (pv.r == 0.0 || i == n - 1) {
        on1 = false;
      } else {
        o.op1 = pv.r <= 4.0 ? 1 : 2;
        o.P[0] = v, o.P[1] = pv.beta, o.P[2] = pv.gamma;
        t1 = pv.tn;
      }
    }
    if (on2) {
      const double v = b[i];
      if (c[0] <= 0.0) {
        if (rank2 <= 0 && v != 0.0) {
          c[0] = v * v / t2;
          o.op2 = 3, o.P[3] = v;
          on2 = false;
          res2 = 1 - rank2;
        }
      } else {
        const Pivot pv = pivot(c[0], v, t2, false, 0.0);
        if (pv.r == 0.0 || i == n - 1) {
          on2 = false;
        } else {
          o.op2 = pv.r <= 4.0 ? 1 : 2;
          o.P[3] = v, o.P[4] = pv.beta, o.P[5] = pv.gamma;
          t2 = pv.tn;
        }
      }
    }
  };
  auto apply = [&](const Op& o, int m, double* l, double* ai, double* bi, double* xi) __attribute__((always_inline)) {
    if (xi != nullptr) {
      if (o.op1 == 0) pair_col2<0, true>(o.op2, m, o.P, l, ai, bi, xi);
      else if (o.op1 == 1) pair_col2<1, true>(o.op2, m, o.P, l, ai, bi, xi);
      else pair_col2<2, true>(o.op2, m, o.P, l, ai, bi, xi);
    } else {
      if (o.op1 == 0) pair_col2<0, false>(o.op2, m, o.P, l, ai, bi, nullptr);
      else if (o.op1 == 1) pair_col2<1, false>(o.op2, m, o.P, l, ai, bi, nullptr);
      else pair_col2<2, false>(o.op2, m, o.P, l, ai, bi, nullptr);
    }
  };
  // Columns go two at a time. Column i's first row below the pivot
  // completes a_(i+1), b_(i+1) and x_(i+1), so column i + 1's operations
  // are settled before the rest is swept, and likewise column i + 2's after
  // row i + 2 of both: their chain of divisions then runs beside the sweep.
  // The rows below take both columns' operations in turn, element by
  // element, so a, b and x pass through memory once for the two.
  auto xat = [&](int r) { return x != nullptr ? x + r : nullptr; };
  Op c0, c1, c2;
  decide(0, c0);
  int i = 0;
  for (; i + 2 < n; i += 2) {
    if (!on1 && !on2 && x == nullptr && c0.op1 == 0 && c0.op2 == 0) return res2;
    double* l0 = A + col(n, i) + 1;      // (i + 1, i)
    double* l1 = A + col(n, i + 1) + 1;  // (i + 2, i + 1)
    apply(c0, 1, l0, a + i + 1, b + i + 1, xat(i + 1));
    decide(i + 1, c1);
    apply(c0, 1, l0 + 1, a + i + 2, b + i + 2, xat(i + 2));
    apply(c1, 1, l1, a + i + 2, b + i + 2, xat(i + 2));
    decide(i + 2, c2);
    const int m = n - i - 3;
    if (c0.op1 == 1 && c1.op1 == 1 && (c0.op2 == 1 || c0.op2 == 2) && (c1.op2 == 1 || c1.op2 == 2)) {
      const int k = (c0.op2 - 1) * 2 + (c1.op2 - 1);
      if (x != nullptr) pair2_cols<true>(k, m, c0.P, c1.P, l0 + 2, l1 + 1, a + i + 3, b + i + 3, x + i + 3);
      else pair2_cols<false>(k, m, c0.P, c1.P, l0 + 2, l1 + 1, a + i + 3, b + i + 3, nullptr);
    } else {
      apply(c0, m, l0 + 2, a + i + 3, b + i + 3, xat(i + 3));
      apply(c1, m, l1 + 1, a + i + 3, b + i + 3, xat(i + 3));
    }
    c0 = c2;
  }
  if (i == n - 2) {
    // Column n - 2 and its one row; then the last pivot.
    apply(c0, 1, A + col(n, i) + 1, a + i + 1, b + i + 1, xat(i + 1));
    decide(i + 1, c1);
  }
  return res2;
}

// w = L' s; u = L w (form 3).
void lt_mul(int nf, const double* L, const double* s, double* w) { znlpltmul(nf, L, s, w); }
void l_mul(int nf, const double* L, const double* w, double* u) { znlplmul(nf, L, w, u); }

}  // namespace

extern "C" {

int znlpldlupd(int n, int rank, double sigma, double* A, double* z, double* w) {
  return ldlupd(n, rank, sigma, A, z, w, 0);
}

// v := (L D L')^-1 v for the form-2 factor: L u = v by columns (u_j is v_j
// less l_j0 u_0, l_j1 u_1, ... in that order), u / D, then L' x = u with
// each x_i = u_i less the dot of column i with the later x (back_dot).
__attribute__((target_clones("avx2", "default"))) int znlpldlsolve(int n, const double* M, double* v, double* lv,
                                                                   int half) {
  if (half == 0) fwd_cols(n, M, v);
  if (lv != nullptr) std::copy(v, v + n, lv);
  for (int i = 0; i < n; ++i) {
    const double d = M[col(n, i)];
    if (!(std::fabs(d) > 2.225073858507202e-308)) return 1;
    v[i] /= d;
  }
  for (int i = n - 2; i >= 0; --i) v[i] -= back_dot(n - i - 1, M + col(n, i) + 1, v + i + 1);
  return 0;
}

}  // extern "C"

namespace {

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
    double sw, qd, q;
    if (!dir_curv(nf, M, a, w, u, &sw, &qd, &q)) return 3;
    if (scale != 0 && sy > 1.053671212772351e-08 * q && q > 1.110223024625157e-14) {
      const double f = clamp(sy / q);
      for (int i = 0; i < nf; ++i) M[col(nf, i)] *= f, w[i] *= f, u[i] *= f;
      if (!dir_curv(nf, M, a, w, u, &sw, &qd, &q)) return 3;
    }
    if (const int rc = safeguard(sy, q, a, b, nf); rc != 0) return rc;
    // B s s' B / s'Bs = B d d' B / d'Bd: the downdate by B d (L^-1 B d is
    // u) and the update by y in one sweep, which also takes z to L^-1 z.
    const int r2 = ldlupd_pair(nf, M, -nf, -1.0 / qd, w, u, 1.0 / sy, b, z);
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
  znlpbfgdamp(sy, q, &c1, &c2);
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
      for (int i = 0; i < nf; ++i) M[col(nf, i)] *= f, w[i] *= f, u[i] *= f;
    }
    double sw, qd, q;
    if (!dir_curv(nf, M, a, w, u, &sw, &qd, &q)) return 3;
    const double sy = znlpdot(nf, a, b);
    if (const int rc = safeguard(sy, q, a, b, nf); rc != 0) return rc;
    // B s / s'Bs = B d / s'Bd.
    for (int i = 0; i < nf; ++i) a[i] = b[i] / sy - w[i] / sw;
    const int r2 = ldlupd_pair(nf, M, -nf, -1.0 / qd, w, u, 1.0 / sy, b, nullptr);
    if (r2 < nf) return -1;
    const int r3 = ldlupd(nf, nf, q, M, a, w, 0);
    if (r3 < nf) return -2;
    fwd_solve(nf, M, z);
    return 0;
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
