// The host's vector kernels: dot products, sums, norms and scaled updates on
// contiguous, strided, indexed and packed-symmetric operands. Modules reach
// them through the service stubs; the sweep, quadratic-form and matrix
// product kernels are in kernels_matrix.cc, the balanced tree in
// kernels_tree.cc. A count of zero or less does nothing (sums return 0).
#include <cmath>

#include "host/directory.h"

namespace qor::host::svc {

// Element i is read before it is written and no other element is touched, so y may be x itself for
// scaling in place.
void zvscl11(double* y, const double* x, int n, double a) {
  for (int i = 0; i < n; ++i) y[i] = a * x[i];
}

void zvsca11(double* y, const double* x, int n, double a) {
  for (int i = 0; i < n; ++i) y[i] = x[i] + a;
}

// Adds a * x * x' to the packed lower triangle m, which holds rows 0, 1, 2, ... end to end with i
// + 1 elements in row i. The upper triangle is implied by symmetry and never written.
void zscp(const double* x, int n, double a, double* m) {
  double* row = m;
  for (int i = 0; i < n; ++i) {
    const double t = a * x[i];
    // A zero multiplier leaves the whole row as it was, even where some x[j] is infinite or NaN.
    if (t != 0.0)
      for (int j = 0; j <= i; ++j) row[j] += t * x[j];
    // Row i has i + 1 elements, so the rows start at offsets 0, 1, 3, 6, ...
    row += i + 1;
  }
}

double zinner(const double* x, const double* y, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

double zvdotj1(const double* x, int incx, const double* y, int n) {
  double s = 0.0;
  // The index is widened before multiplying, so i * incx is not confined to int where long is
  // wider. A negative incx walks backwards from x, so x must point at the first element used, not
  // at the lowest address.
  for (int i = 0; i < n; ++i) s += x[static_cast<long>(i) * incx] * y[i];
  return s;
}

double zvdotjj(const double* x, int incx, const double* y, int incy, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[static_cast<long>(i) * incx] * y[static_cast<long>(i) * incy];
  return s;
}

double zvdot11(int n, const double* x, const double* y) { return zinner(x, y, n); }

double zvsum(const double* x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  return s;
}

double zvasum(const double* x, int n) { return zvasumj(x, 1, n); }

double zvasumj(const double* x, int inc, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += std::fabs(x[static_cast<long>(i) * inc]);
  return s;
}

// Scaled sum of squares, so that no square overflows or underflows.
double zvenorm(int n, int inc, const double* x) {
  double scale = 0.0, ssq = 1.0;
  for (int i = 0; i < n; ++i) {
    const double v = x[static_cast<long>(i) * inc];
    // Zeros must be skipped: while scale is still 0, one would reach the division below as 0 / 0
    // and turn the result into NaN.
    if (v == 0.0) continue;
    const double a = std::fabs(v);
    if (scale < a) {
      // Keeps scale * scale * ssq equal to the sum of squares so far, with scale the largest
      // magnitude met. For 3, 4: after 3, scale = 3 and ssq = 1; then 4 gives ssq = 1 + 9/16 =
      // 1.5625 and scale = 4, so the result is 4 * 1.25 = 5.
      ssq = 1.0 + ssq * (scale / a) * (scale / a);
      scale = a;
    } else {
      ssq += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(ssq);
}

double zvamx(const double* x, int n) { return zvamxj(x, 1, n); }

double zvamxj(const double* x, int inc, int n) {
  double m = 0.0;
  // fmax returns its other operand when one is NaN, so NaN elements are passed over.
  for (int i = 0; i < n; ++i) m = std::fmax(m, std::fabs(x[static_cast<long>(i) * inc]));
  return m;
}

// Returns the zero-based position of the largest magnitude, or -1 for an empty vector. The strict
// comparison keeps the first of equal magnitudes: -2, 2 gives 0.
int zvamxi(const double* x, int n) {
  if (n <= 0) return -1;
  int best = 0;
  double m = std::fabs(x[0]);
  for (int i = 1; i < n; ++i)
    if (std::fabs(x[i]) > m) {
      m = std::fabs(x[i]);
      best = i;
    }
  return best;
}

void zvxy111(double* z, const double* x, const double* y, int n) {
  for (int i = 0; i < n; ++i) z[i] = x[i] + y[i];
}

void zvme111(double* z, const double* x, const double* y, int n) {
  for (int i = 0; i < n; ++i) z[i] = x[i] * y[i];
}

void zvz111(double* z, const double* x, const double* y, int n, double a) {
  for (int i = 0; i < n; ++i) z[i] = x[i] + a * y[i];
}

void zvxay11(double* x, const double* y, int n, double a) {
  for (int i = 0; i < n; ++i) x[i] += a * y[i];
}

void zvxay1j(double* y, const double* x, int incx, int n, double a) {
  for (int i = 0; i < n; ++i) y[i] += a * x[static_cast<long>(i) * incx];
}

void zvxayj1(double* x, int incx, const double* y, int n, double a) {
  for (int i = 0; i < n; ++i) x[static_cast<long>(i) * incx] += a * y[i];
}

void zvxayjj(double* x, int incx, const double* y, int incy, int n, double a) {
  for (int i = 0; i < n; ++i) x[static_cast<long>(i) * incx] += a * y[static_cast<long>(i) * incy];
}

// Positions in idx count from 0 and may repeat: each update reads what the previous one stored, so
// repeated positions accumulate.
void zvxayp1(double* x, const int* idx, const double* y, int n, double a) {
  for (int i = 0; i < n; ++i) x[idx[i]] += a * y[i];
}

void zvxypp1(double* x, const int* idx, const double* y, int n) {
  for (int i = 0; i < n; ++i) x[idx[i]] += y[i];
}

void zvmovj1(double* x, int incx, const double* y, int n) {
  for (int i = 0; i < n; ++i) x[static_cast<long>(i) * incx] = y[i];
}

void zvrotg(double* x, int incx, double* y, int incy, int n, double c, double s) {
  for (int i = 0; i < n; ++i) {
    double& xi = x[static_cast<long>(i) * incx];
    double& yi = y[static_cast<long>(i) * incy];
    // Both old values are copied first, because the new y needs the x from before the rotation.
    // With c = 0 and s = 1 the pair (x, y) becomes (y, -x).
    const double xv = xi, yv = yi;
    xi = c * xv + s * yv;
    yi = c * yv - s * xv;
  }
}

// Replaces c by its absolute values and returns the largest a[i] + b[i] + |c[i]|.
double zvmadd3(int n, const double* a, const double* b, double* c) {
  double m = 0.0;
  for (int i = 0; i < n; ++i) {
    c[i] = std::fabs(c[i]);
    const double v = a[i] + b[i] + c[i];
    // The first sum is taken unconditionally so that a negative maximum survives: -5, -2 and -3
    // alone give -4, not the initial 0.
    if (i == 0 || v > m) m = v;
  }
  return m;
}

void zvaxpy(double* z, const double* y, const double* x, int n, double a) {
  for (int i = 0; i < n; ++i) z[i] = y[i] + a * x[i];
}

double zv3s111(const double* a, const double* b, const double* c, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i] * c[i];
  return s;
}

// ljj points at the diagonal element (j, j), while x is indexed by full row number, so x[j] to x[e
// - 1] are read.
double zvdott1(const double* ljj, int j, const double* x, int e) {
  // Down column j from the diagonal: (t, j) to (t + 1, j) is t + 1 places on.
  double s = 0.0;
  const double* p = ljj;
  for (long t = j; t < e; ++t) {
    s += *p * x[t];
    p += t + 1;
  }
  return s;
}

// ---- packed symmetric rows ------------------------------------------------
// Row i of a packed symmetric matrix is walked along (i, 0 .. i), then down
// column i: (i + 1, i), (i + 2, i), ... with steps i + 1, i + 2, ...

void zvxay1s(double* y, const double* br, int r, int n, double a) {
  // When r >= n, only the first n elements of the row are used and the column walk below does not
  // run.
  const int along = r < n ? r + 1 : n;
  for (int j = 0; j < along; ++j) y[j] += a * br[j];
  const double* p = br + r;
  for (long j = r + 1; j < n; ++j) {
    // The step comes before the read: row j - 1 has j elements, so (j, r) lies j places after (j -
    // 1, r). For r = 1, n = 4, the matrix offsets visited are 1, 2, then 4 and 7.
    p += j;
    y[j] += a * *p;
  }
}

double zvamxs(const double* si, int i, int n) {
  double m = 0.0;
  const int along = i < n ? i + 1 : n;
  for (int k = 0; k < along; ++k) m = std::fmax(m, std::fabs(si[k]));
  const double* p = si + i;
  for (long k = i + 1; k < n; ++k) {
    p += k;
    m = std::fmax(m, std::fabs(*p));
  }
  return m;
}

double zvdots1(const double* si, int i, const double* x, int n) { return zvdotsj(si, i, x, 1, n); }

// Product of row i of the packed matrix with a strided x. si must point at the row's start inside
// the whole matrix, since the elements beyond the diagonal are fetched from later rows.
double zvdotsj(const double* si, int i, const double* x, int incx, int n) {
  double s = 0.0;
  const int along = i < n ? i + 1 : n;
  for (int k = 0; k < along; ++k) s += si[k] * x[static_cast<long>(k) * incx];
  const double* p = si + i;
  for (long k = i + 1; k < n; ++k) {
    p += k;
    s += *p * x[k * incx];
  }
  return s;
}

// Both rows are walked together over k, each switching from its row to its column at its own
// diagonal, so i and j may differ and the two operands may be different packed matrices.
double zvdotss(const double* ai, int i, const double* bj, int j, int n) {
  double s = 0.0;
  const double* pa = ai;
  const double* pb = bj;
  for (long k = 0; k < n; ++k) {
    // Element (i, k): along row i while k <= i, then down column i.
    const double va = k <= i ? ai[k] : *(pa += k);
    const double vb = k <= j ? bj[k] : *(pb += k);
    // The column pointer is set at the diagonal, after that element has been read, so the next
    // pass steps k = i + 1 places to (i + 1, i).
    if (k == i) pa = ai + i;
    if (k == j) pb = bj + j;
    s += va * vb;
  }
  return s;
}

}  // namespace qor::host::svc
