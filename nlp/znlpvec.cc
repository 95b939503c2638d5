#include "nlp/znlpvec.h"

#include <cstring>

extern "C" __attribute__((target_clones("avx2", "default"))) double znlpvdot(int n, const double* x, const double* y) {
  v4d a = {0, 0, 0, 0}, b = {0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v4d x0, y0, x1, y1;
    LOAD4(x0, x + i), LOAD4(y0, y + i), LOAD4(x1, x + i + 4), LOAD4(y1, y + i + 4);
    a += x0 * y0;
    b += x1 * y1;
  }
  // a holds sums 0..3, b sums 4..7.
  const v4d c = a + b;  // s0+s4, s1+s5, s2+s6, s3+s7
  double s = (c[0] + c[2]) + (c[1] + c[3]);
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

extern "C" void znlpvaxpy(int n, double a, const double* x, double* y) { zvaxpy4(n, a, x, y); }

// The running sums below add each vector's four lanes to the sum in turn,
// so every sum takes its terms in the plain loop's order: the vectors only
// do the element-wise work (the divisions, products and squares) side by
// side.
extern "C" __attribute__((target_clones("avx2", "default"))) double znlpvcurv(int n, double t, const double* r,
                                                                               const double* r0, const double* y1,
                                                                               double* y2) {
  const v4d tv = {t, t, t, t};
  double ss = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d rv, r0v, y1v;
    LOAD4(rv, r + i), LOAD4(r0v, r0 + i), LOAD4(y1v, y1 + i);
    const v4d y2v = ((rv - r0v) / tv - y1v) / tv;
    STORE4(y2 + i, y2v);
    const v4d q = y2v * y2v;
    ADD_LANES4(ss, q);
  }
  for (; i < n; ++i) {
    y2[i] = ((r[i] - r0[i]) / t - y1[i]) / t;
    ss += y2[i] * y2[i];
  }
  return ss;
}

extern "C" __attribute__((target_clones("avx2", "default"))) void znlpvproj2(int n, const double* y, double l,
                                                                              const double* u0, const double* u1,
                                                                              double* s0, double* s1) {
  const v4d lv = {l, l, l, l};
  double a = 0.0, b = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d yv, u0v, u1v;
    LOAD4(yv, y + i), LOAD4(u0v, u0 + i), LOAD4(u1v, u1 + i);
    const v4d w = yv / lv;
    const v4d p = u0v * w, q = u1v * w;
    ADD_LANES4(a, p);
    ADD_LANES4(b, q);
  }
  for (; i < n; ++i) {
    const double w = y[i] / l;
    a += u0[i] * w;
    b += u1[i] * w;
  }
  *s0 = a, *s1 = b;
}

namespace {

// The quartic model's squared residuals (r0_i + a y1_i + a^2 y2_i)^2 and the
// same at b, four rows at a time to four(qa, qb), then the rows left one at
// a time to one(qa, qb) (the same element-wise operations in both).
template <class Four, class One>
__attribute__((always_inline)) inline void quad_terms(int n, double a, double b, const double* r0, const double* y1,
                                                      const double* y2, Four four, One one) {
  const double aa = a * a, bb = b * b;
  const v4d av = SPLAT4(a), bv = SPLAT4(b), aav = SPLAT4(aa), bbv = SPLAT4(bb);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    v4d r0v, y1v, y2v;
    LOAD4(r0v, r0 + i), LOAD4(y1v, y1 + i), LOAD4(y2v, y2 + i);
    const v4d ra = r0v + av * y1v + aav * y2v;
    const v4d rb = r0v + bv * y1v + bbv * y2v;
    four(ra * ra, rb * rb);
  }
  for (; i < n; ++i) {
    const double ra = r0[i] + a * y1[i] + aa * y2[i];
    const double rb = r0[i] + b * y1[i] + bb * y2[i];
    one(ra * ra, rb * rb);
  }
}

}  // namespace

extern "C" __attribute__((target_clones("avx2", "default"))) void znlpvquad2(int n, double a, double b,
                                                                              const double* r0, const double* y1,
                                                                              const double* y2, double* sa,
                                                                              double* sb) {
  double s = 0.0, t = 0.0;
  quad_terms(
      n, a, b, r0, y1, y2,
      [&](const v4d& qa, const v4d& qb) {
        ADD_LANES4(s, qa);
        ADD_LANES4(t, qb);
      },
      [&](double qa, double qb) { s += qa, t += qb; });
  *sa = s, *sb = t;
}

extern "C" __attribute__((target_clones("avx2", "default"))) int znlpvquad2lt(int n, double a, double b,
                                                                              const double* r0, const double* y1,
                                                                              const double* y2) {
  // The terms as znlpvquad2 forms them, summed in four lanes and the rows
  // left apart: any order of adding n terms of one sign is within
  // (n - 1) u / (1 - (n - 1) u) of their exact sum T in relative terms
  // (u = 2^-53), so the plain loop's sum and this one are within twice that
  // of each other. The bound taken, 8 n u of the sum, is above it by more
  // than the rounding of the comparisons below.
  const double u = 0x1p-53;
  if (n <= 0 || n * u > 1e-3) return -1;
  v4d s = SPLAT4(0.0), t = SPLAT4(0.0);
  double sa = 0.0, sb = 0.0;
  quad_terms(
      n, a, b, r0, y1, y2,
      [&](const v4d& qa, const v4d& qb) { s += qa, t += qb; },
      [&](double qa, double qb) { sa += qa, sb += qb; });
  sa += (s[0] + s[1]) + (s[2] + s[3]), sb += (t[0] + t[1]) + (t[2] + t[3]);
  // Only sums well inside the normal range (halving them, as the model's
  // values do, is then exact; not finite or not numbers: undecided).
  const double lo = 1e-290, hi = 1e290;
  if (!(sa >= lo && sa <= hi && sb >= lo && sb <= hi)) return -1;
  const double k = 8.0 * n * u, ea = k * sa, eb = k * sb;
  if (sb + eb < sa - ea) return 1;
  if (sb - eb >= sa + ea) return 0;
  return -1;
}
