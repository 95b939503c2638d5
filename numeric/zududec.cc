// Bunch-Kaufman factorisation of packed symmetric matrices with per-pivot
// tolerances, its solvers and inverse, determinant and inertia. Element
// (i, j), i <= j, of the upper triangle sits at j(j+1)/2 + i, so column j of
// U is contiguous.
#include "numeric/zududec.h"
#include "numeric/zvec4.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "frame/services.h"

namespace {

constexpr double kTiny = 2.225073858507202e-308;

inline long col_start(long j) { return j * (j + 1) / 2; }

struct Upper {
  double* a;
  double& operator()(long i, long j) const { return i <= j ? a[col_start(j) + i] : a[col_start(i) + j]; }
  double* col(long j) const { return a + col_start(j); }
};

// Symmetric interchange of rows and columns p < q within the leading block
// 0 .. last.
void interchange(const Upper& u, int p, int q, int last) {
  if (p == q) return;
  if (p > q) std::swap(p, q);
  std::swap_ranges(u.col(p), u.col(p) + p, u.col(q));
  std::swap(u(p, p), u(q, q));
  for (int m = p + 1; m < q; ++m) std::swap(u(p, m), u(m, q));
  for (int m = q + 1; m <= last; ++m) std::swap(u(p, m), u(q, m));
}

typedef long long v4l __attribute__((vector_size(32)));

#define ABS4(v) ((v4d)((v4l)(v) & ~(v4l){1LL << 63, 1LL << 63, 1LL << 63, 1LL << 63}))

// The index of the first element of largest magnitude among x[0 .. len),
// len >= 1, as a scan that moves on only to a strictly larger magnitude
// (a NaN after x[0] never wins; a NaN x[0] is never beaten). The largest
// magnitude is found sixteen elements at a time, then its first place;
// lead gets the start of the first group of four from 0 with an element
// that is not zero (len when there is none).
__attribute__((target_clones("avx2", "default"))) int first_absmax(const double* x, int len, double& best, int& lead) {
  best = std::fabs(x[0]);
  lead = len;
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    v4d a;
    LOAD4(a, x + i);
    const v4l nz = a != 0.0;
    if ((nz[0] | nz[1] | nz[2] | nz[3]) != 0) break;
  }
  lead = i;
  if (std::isnan(best)) return 0;
  // Below lead every element is zero: the search starts at lead (with
  // x[0] kept as the first candidate).
  const int from = lead < len ? lead : len;
  v4d m0 = {best, best, best, best}, m1 = m0, m2 = m0, m3 = m0;
  i = from;
  for (; i + 16 <= len; i += 16) {
    v4d a0, a1, a2, a3;
    LOAD4(a0, x + i), LOAD4(a1, x + i + 4), LOAD4(a2, x + i + 8), LOAD4(a3, x + i + 12);
    a0 = ABS4(a0), a1 = ABS4(a1), a2 = ABS4(a2), a3 = ABS4(a3);
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
    m2 = a2 > m2 ? a2 : m2;
    m3 = a3 > m3 ? a3 : m3;
  }
  for (; i + 4 <= len; i += 4) {
    v4d a;
    LOAD4(a, x + i);
    a = ABS4(a);
    m0 = a > m0 ? a : m0;
  }
  for (; i < len; ++i)
    if (std::fabs(x[i]) > best) best = std::fabs(x[i]);
  m0 = m1 > m0 ? m1 : m0;
  m2 = m3 > m2 ? m3 : m2;
  m0 = m2 > m0 ? m2 : m0;
  for (int l = 0; l < 4; ++l)
    if (m0[l] > best) best = m0[l];
  if (std::fabs(x[0]) == best) return 0;
  const v4d bv = {best, best, best, best};
  for (i = from; i + 4 <= len; i += 4) {
    v4d a;
    LOAD4(a, x + i);
    const v4l eq = ABS4(a) == bv;
    if ((eq[0] | eq[1] | eq[2] | eq[3]) != 0) break;
  }
  for (; std::fabs(x[i]) != best; ++i) {
  }
  return i;
}

// out[j] = -c[j] / d for j < len, four at a time (each quotient as the
// scalar one).
__attribute__((target_clones("avx2", "default"))) void neg_quot(const double* c, double d, int len, double* out) {
  const v4d dv = {d, d, d, d};
  int j = 0;
  for (; j + 4 <= len; j += 4) {
    v4d q;
    LOAD4(q, c + j);
    q = -q / dv;
    std::memcpy(out + j, &q, sizeof q);
  }
  for (; j < len; ++j) out[j] = -c[j] / d;
}

// x[j] = -x[j] for j < len (zeros of a column divided by a positive pivot).
__attribute__((target_clones("avx2", "default"))) void negate(double* x, int len) {
  int j = 0;
  for (; j + 4 <= len; j += 4) {
    v4d v;
    LOAD4(v, x + j);
    v = -v;
    std::memcpy(x + j, &v, sizeof v);
  }
  for (; j < len; ++j) x[j] = -x[j];
}

// The factorisation; tols has n entries, or one entry used for every row when
// per_row is false.
int factor(int n, double* tols, bool per_row, DetInfo* info, double* a, int* ipvt) {
  const double alpha = (1.0 + std::sqrt(17.0)) / 8.0;
  const Upper u{a};
  auto tol = [&](int k) { return per_row ? tols[k] : tols[0]; };
  int count = 0;
  std::vector<double> mul;
  mul.reserve(static_cast<size_t>(n));
  int k = n - 1;
  while (k >= 0) {
    if (k == 0) {
      ipvt[0] = 0;
      if (std::fabs(u(0, 0)) <= tol(0)) ++count;
      break;
    }
    const double absakk = std::fabs(u(k, k));
    double colmax = 0.0;
    int lead = 0;  // ck[0 .. lead) are zeros
    const int imax = first_absmax(u.col(k), k, colmax, lead);
    int kstep = 1;
    bool swap = false;
    if (!(absakk >= alpha * colmax)) {
      // The largest magnitude in row imax off its diagonal (NaNs passed
      // over).
      double rowmax = 0.0;
      for (int j = imax + 1; j <= k; ++j)
        if (const double v = std::fabs(u(imax, j)); v > rowmax) rowmax = v;
      const double* ci = u.col(imax);
      for (int j = 0; j < imax; ++j)
        if (const double v = std::fabs(ci[j]); v > rowmax) rowmax = v;
      if (std::fabs(u(imax, imax)) >= alpha * rowmax) {
        swap = true;
      } else if (absakk >= alpha * colmax * (colmax / rowmax)) {
        swap = false;
      } else {
        kstep = 2;
        swap = imax != k - 1;
      }
    }
    if (std::fmax(absakk, colmax) <= tol(k)) {
      ipvt[k] = k;
      ++count;
      if (kstep == 2) {
        ipvt[k - 1] = k - 1;
        ++count;
      }
      k -= kstep;
      continue;
    }
    if (kstep == 1) {
      if (swap) {
        interchange(u, imax, k, k);
        if (per_row) std::swap(tols[imax], tols[k]);
      }
      const double akk = u(k, k);
      double* ck = u.col(k);
      // The multipliers first; column j's update reads only ck[0 .. j],
      // which its own and the later (smaller) columns' multipliers replace
      // afterwards. Below lead the multipliers are zeros: -0 / akk, whose
      // sign is the zero's turned over when akk is positive (a pivot swap
      // moved a column in: its zeros were not searched).
      if (swap || std::isnan(akk) || akk == 0.0) lead = 0;
      mul.resize(static_cast<size_t>(k));
      neg_quot(ck + lead, akk, k - lead, mul.data() + lead);
      for (int j = k - 1; j >= lead; --j)
        if (mul[static_cast<size_t>(j)] != 0.0) zvaxpy(u.col(j), u.col(j), ck, j + 1, mul[static_cast<size_t>(j)]);
      std::copy(mul.begin() + lead, mul.end(), ck + lead);
      if (akk > 0.0) negate(ck, lead);
      ipvt[k] = swap ? imax : k;
    } else {
      if (swap) {
        interchange(u, imax, k - 1, k);
        if (per_row) std::swap(tols[imax], tols[k - 1]);
      }
      const double s = u(k - 1, k);
      const double ak = u(k, k) / s;
      const double akm1 = u(k - 1, k - 1) / s;
      const double denom = 1.0 - ak * akm1;
      double* ck = u.col(k);
      double* ckm1 = u.col(k - 1);
      for (int j = k - 2; j >= 0; --j) {
        const double bk = ck[j] / s;
        const double bkm1 = ckm1[j] / s;
        const double mulk = (akm1 * bk - bkm1) / denom;
        const double mulkm1 = (ak * bkm1 - bk) / denom;
        double* cj = u.col(j);
        if (mulk != 0.0) zvaxpy(cj, cj, ck, j + 1, mulk);
        if (mulkm1 != 0.0) zvaxpy(cj, cj, ckm1, j + 1, mulkm1);
        ck[j] = mulk;
        ckm1[j] = mulkm1;
      }
      ipvt[k] = ipvt[k - 1] = swap ? ~imax : ~(k - 1);
    }
    k -= kstep;
  }

  if (info != nullptr) {
    info->mantissa = 1.0;
    info->exponent = 0.0;
    info->positive = info->negative = info->negligible = 0.0;
    double t = 0.0;  // off-diagonal magnitude of the 2 x 2 block in progress
    for (int i = 0; i < n; ++i) {
      double d = u(i, i);
      if (ipvt[i] < 0) {
        if (t == 0.0) {
          t = std::fabs(u(i, i + 1));
          d = t <= kTiny ? 0.0 : (d / t) * u(i + 1, i + 1) - t;
        } else {
          d = t;
          t = 0.0;
        }
      }
      if (count == 0) qor_det_accumulate(info, d);
      if (std::fabs(d) <= tol(i))
        info->negligible += 1.0;
      else if (d < 0.0)
        info->negative += 1.0;
      else
        info->positive += 1.0;
    }
    if (count > 0) {
      info->mantissa = 0.0;
      info->exponent = 0.0;
    }
  }
  return count;
}

// The pivots can all be divided by.
bool pivots_usable(int n, const Upper& u, const int* ipvt) {
  for (int k = 0; k < n; ++k) {
    if (ipvt[k] >= 0) {
      if (u(k, k) == 0.0) return false;
    } else {
      const double s = u(k, k + 1);
      if (s == 0.0 || (u(k, k) / s) * (u(k + 1, k + 1) / s) - 1.0 == 0.0) return false;
      ++k;
    }
  }
  return true;
}

// The sum of c[i] b[i] over i < len, added in order from 0, passing over
// groups of four products that are zero (c zero, b finite): adding a zero
// leaves a sum begun at +0 as it is.
__attribute__((target_clones("avx2", "default"))) double dot_in_order(const double* c, const double* b, int len) {
  constexpr double kMax = std::numeric_limits<double>::max();
  double s = 0.0;
  int i = 0;
  // Sixteen at a time while the groups are zero.
  for (; i + 16 <= len; i += 16) {
    v4d c0, c1, c2, c3, b0, b1, b2, b3;
    LOAD4(c0, c + i), LOAD4(c1, c + i + 4), LOAD4(c2, c + i + 8), LOAD4(c3, c + i + 12);
    LOAD4(b0, b + i), LOAD4(b1, b + i + 4), LOAD4(b2, b + i + 8), LOAD4(b3, b + i + 12);
    const v4l nz = (c0 != 0.0) | (c1 != 0.0) | (c2 != 0.0) | (c3 != 0.0);
    const v4l fin = (ABS4(b0) <= kMax) & (ABS4(b1) <= kMax) & (ABS4(b2) <= kMax) & (ABS4(b3) <= kMax);
    if (((nz[0] | nz[1] | nz[2] | nz[3]) != 0) || ((fin[0] & fin[1] & fin[2] & fin[3]) == 0)) break;
  }
  for (; i + 4 <= len; i += 4) {
    v4d cv, bv;
    LOAD4(cv, c + i), LOAD4(bv, b + i);
    const v4l nz = cv != 0.0;
    const v4l fin = ABS4(bv) <= kMax;
    if (((nz[0] | nz[1] | nz[2] | nz[3]) == 0) && ((fin[0] & fin[1] & fin[2] & fin[3]) != 0)) continue;
    s += c[i] * b[i];
    s += c[i + 1] * b[i + 1];
    s += c[i + 2] * b[i + 2];
    s += c[i + 3] * b[i + 3];
  }
  for (; i < len; ++i) s += c[i] * b[i];
  return s;
}

// Backward and forward passes on one right-hand side with stride ldb;
// restricted: only 1 x 1 pivots with d > tol eliminate.
void solve_one(int n, const Upper& u, double* b, long ldb, const int* ipvt, bool restricted, double tol) {
  auto B = [&](long i) -> double& { return b[i * ldb]; };
  auto takes_part = [&](int k) { return !restricted || (ipvt[k] >= 0 && u(k, k) > tol); };
  for (int k = n - 1; k >= 0;) {
    if (ipvt[k] >= 0) {
      const bool part = takes_part(k);
      if (k != 0) {
        const int kp = ipvt[k];
        if (kp != k) std::swap(B(k), B(kp));
        if (part) {
          const double bk = B(k);
          const double* ck = u.col(k);
          if (ldb == 1) {
            zvaxpy4(k, bk, ck, b);
          } else {
            for (int i = 0; i < k; ++i) B(i) += bk * ck[i];
          }
        }
      }
      if (part) B(k) /= u(k, k);
      k -= 1;
    } else {
      if (k != 1) {
        const int kp = ~ipvt[k];
        if (kp != k - 1) std::swap(B(k - 1), B(kp));
        if (!restricted) {
          const double bk = B(k), bkm1 = B(k - 1);
          const double* ck = u.col(k);
          const double* ckm1 = u.col(k - 1);
          for (int i = 0; i < k - 1; ++i) B(i) += bk * ck[i] + bkm1 * ckm1[i];
        }
      }
      if (!restricted) {
        const double s = u(k - 1, k);
        const double ak = u(k, k) / s;
        const double akm1 = u(k - 1, k - 1) / s;
        const double bk = B(k) / s;
        const double bkm1 = B(k - 1) / s;
        const double denom = ak * akm1 - 1.0;
        B(k) = (akm1 * bk - bkm1) / denom;
        B(k - 1) = (ak * bkm1 - bk) / denom;
      }
      k -= 2;
    }
  }
  for (int k = 0; k < n;) {
    if (ipvt[k] >= 0) {
      if (k != 0) {
        if (takes_part(k)) {
          const double* ck = u.col(k);
          double s = 0.0;
          if (ldb == 1) {
            s = dot_in_order(ck, b, k);
          } else {
            for (int i = 0; i < k; ++i) s += ck[i] * B(i);
          }
          B(k) += s;
        }
        const int kp = ipvt[k];
        if (kp != k) std::swap(B(k), B(kp));
      }
      k += 1;
    } else {
      if (k != 0) {
        if (!restricted) {
          const double* ck = u.col(k);
          const double* ckp1 = u.col(k + 1);
          double s0 = 0.0, s1 = 0.0;
          for (int i = 0; i < k; ++i) {
            s0 += ck[i] * B(i);
            s1 += ckp1[i] * B(i);
          }
          B(k) += s0;
          B(k + 1) += s1;
        }
        const int kp = ~ipvt[k];
        if (kp != k) std::swap(B(k), B(kp));
      }
      k += 2;
    }
  }
}

// Column k of the inverse from the multipliers above pivot k (column c of the
// packed array) and the inverted leading block.
void invert_column(const Upper& u, int k, int c, double* work) {
  double* cc = u.col(c);
  for (int i = 0; i < k; ++i) work[i] = cc[i];
  for (int j = 0; j < k; ++j) {
    const double* cj = u.col(j);
    cc[j] = zinner(cj, work, j + 1);
    if (j > 0) zvaxpy(cc, cc, cj, j, work[j]);
  }
}

}  // namespace

int zududec(int n, double tol, DetInfo* info, double* a, int* ipvt) {
  return factor(n, &tol, false, info, a, ipvt);
}

int zudude2(int n, double* tols, DetInfo* info, double* a, int* ipvt) {
  return factor(n, tols, true, info, a, ipvt);
}

int zudusol(int n, int nrhs, int ldb, const double* a, double* b, const int* ipvt) {
  const Upper u{const_cast<double*>(a)};
  if (!pivots_usable(n, u, ipvt)) return -1;
  for (int q = 0; q < nrhs; ++q) solve_one(n, u, b + q, ldb, ipvt, false, 0.0);
  return 0;
}

void zuduso2(int n, int nrhs, int ldb, double tol, const double* a, double* b, const int* ipvt) {
  const Upper u{const_cast<double*>(a)};
  for (int q = 0; q < nrhs; ++q) solve_one(n, u, b + q, ldb, ipvt, true, tol);
}

int zuduinv(int n, double* a, const int* ipvt, double* work) {
  const Upper u{a};
  if (!pivots_usable(n, u, ipvt)) return -1;
  for (int k = 0; k < n;) {
    int kstep;
    if (ipvt[k] >= 0) {
      u(k, k) = 1.0 / u(k, k);
      if (k >= 1) {
        invert_column(u, k, k, work);
        u(k, k) += zinner(work, u.col(k), k);
      }
      kstep = 1;
    } else {
      const double t = std::fabs(u(k, k + 1));
      const double ak = u(k, k) / t;
      const double akp1 = u(k + 1, k + 1) / t;
      const double akkp1 = u(k, k + 1) / t;
      const double d = t * (ak * akp1 - 1.0);
      u(k, k) = akp1 / d;
      u(k + 1, k + 1) = ak / d;
      u(k, k + 1) = -akkp1 / d;
      if (k >= 1) {
        invert_column(u, k, k + 1, work);
        u(k + 1, k + 1) += zinner(work, u.col(k + 1), k);
        u(k, k + 1) += zinner(u.col(k), u.col(k + 1), k);
        invert_column(u, k, k, work);
        u(k, k) += zinner(work, u.col(k), k);
      }
      kstep = 2;
    }
    const int ks = ipvt[k] >= 0 ? ipvt[k] : ~ipvt[k];
    if (ks != k) interchange(u, ks, k, k + kstep - 1);
    k += kstep;
  }
  return 0;
}
