// Householder QR with column pivoting by position, the sixteen triangular
// operations on R and R', and single reflections for active-set updates.
#include "numeric/zqrdec.h"

#include <cmath>
#include <utility>

#include "frame/services.h"

namespace {

// Interchange of columns i and j of a row-major n-row matrix.
void swap_columns(double* x, int n, int ldx, int i, int j) {
  for (long r = 0; r < n; ++r) std::swap(x[r * ldx + i], x[r * ldx + j]);
}

// Moves column l to position last; the columns between shift left.
void rotate_column_to_end(double* x, int n, int ldx, int l, int last, int* jpvt, double* qraux, double* work) {
  for (long r = 0; r < n; ++r) {
    double* row = x + r * ldx;
    const double v = row[l];
    for (int j = l; j < last; ++j) row[j] = row[j + 1];
    row[last] = v;
  }
  const int jp = jpvt[l];
  const double q = qraux[l], w = work[l];
  for (int j = l; j < last; ++j) {
    jpvt[j] = jpvt[j + 1];
    qraux[j] = qraux[j + 1];
    work[j] = work[j + 1];
  }
  jpvt[last] = jp;
  qraux[last] = q;
  work[last] = w;
}

}  // namespace

// Places the fixed columns, records the column norms, then forms one reflection per step and
// applies it to the columns on the right and to B. qraux and work change meaning on the way: for
// columns still to come they hold the current norm estimate and the last norm computed in full,
// for finished ones R's diagonal and minus the leading element of the vector.
int zqrdec(int n, int p, int nb, int ldx, int ldb, int* jpvt, double tol, double* x, double* b, double* qraux,
           double* work) {
  auto X = [&](long i, long j) -> double& { return x[i * ldx + j]; };
  const bool pivoting = jpvt != nullptr;
  int ninit = 0, nfinal = 0;
  if (pivoting) {
    // The requested positions travel in work while the columns are placed.
    for (int j = 0; j < p; ++j) {
      work[j] = jpvt[j];
      if (jpvt[j] > 0) ++ninit;
      if (jpvt[j] < 0) ++nfinal;
      jpvt[j] = j;
    }
    auto place = [&](int pos, double wanted, int from) {
      for (int j = from; j < p; ++j)
        if (work[j] == wanted) {
          if (j != pos) {
            swap_columns(x, n, ldx, pos, j);
            std::swap(jpvt[pos], jpvt[j]);
            std::swap(work[pos], work[j]);
          }
          return true;
        }
      return false;
    };
    // Position pos asks for the value pos + 1, so a duplicate fails: requests (1, 1) contain no 2
    // and give -2.
    for (int pos = 0; pos < ninit; ++pos)
      if (!place(pos, pos + 1, pos)) return -(pos + 1);
    // The search starts at ninit so that the initial columns already placed stay put.
    for (int pos = p - nfinal; pos < p; ++pos)
      if (!place(pos, -(pos + 1), ninit)) return -(pos + 1);
  }
  for (int j = 0; j < p; ++j) {
    qraux[j] = zvenorm(n, ldx, x + j);
    if (pivoting) work[j] = qraux[j];
  }
  int count = 0;
  int moved = 0;
  const int steps = n < p ? n : p;
  for (int l = 0; l < steps; ++l) {
    // Moved columns go behind the final ones, which shift left, so the free range ends one place
    // earlier for each.
    const int free_end = p - nfinal - moved;
    if (pivoting && l >= ninit && l < free_end) {
      int maxj = l;
      for (int j = l; j < free_end; ++j)
        if (qraux[j] >= qraux[maxj]) maxj = j;
      if (maxj != l) {
        swap_columns(x, n, ldx, l, maxj);
        std::swap(jpvt[l], jpvt[maxj]);
        // Only maxj needs its norms carried over; those of l are reset just below.
        qraux[maxj] = qraux[l];
        work[maxj] = work[l];
      }
    }
    double s;
    for (;;) {
      qraux[l] = 0.0;
      if (pivoting) work[l] = 0.0;
      s = zvenorm(n - l, ldx, &X(l, l));
      // Each pass brings a new column into l; the bound on l stops the loop once only moved
      // columns remain to its right.
      if (!(s <= tol) || !pivoting || !(l < p - 1 - moved)) break;
      rotate_column_to_end(x, n, ldx, l, p - 1, jpvt, qraux, work);
      ++moved;
    }
    if (s <= tol) {
      ++count;
      // The zero marks a step without a reflection, which zqrform reads as the identity.
      X(l, l) = 0.0;
      continue;
    }
    // s takes the sign of the diagonal so that adding 1 below cannot cancel. Column (3, 4) gives s
    // = 5, the vector (1.6, 0.8) and qraux = -5.
    if (X(l, l) < 0.0) s = -s;
    for (long i = l; i < n; ++i) X(i, l) /= s;
    X(l, l) += 1.0;
    qraux[l] = -s;
    if (pivoting) work[l] = -X(l, l);
    const double pivot = X(l, l);
    for (int j = l + 1; j < p; ++j) {
      const double t = -zvdotjj(&X(l, l), ldx, &X(l, j), ldx, n - l) / pivot;
      zvxayjj(&X(l, j), ldx, &X(l, l), ldx, n - l, t);
      if (pivoting && l + 1 < n && qraux[j] != 0.0) {
        const double ratio = X(l, j) / qraux[j];
        // Takes row l out of the norm without another pass over the column: norm 5 with element 3
        // gives tt = 0.64 and norm 4. fmax keeps rounding from making tt negative.
        const double tt = std::fmax(0.0, 1.0 - ratio * ratio);
        const double growth = qraux[j] / work[j];
        // Repeated updates lose digits as the norm falls far below work[j]; once the added term
        // vanishes against 1, as with growth 1e-8, the norm is computed afresh.
        if (1.0 + 0.05 * tt * growth * growth == 1.0) {
          qraux[j] = zvenorm(n - l - 1, ldx, &X(l + 1, j));
          work[j] = qraux[j];
        } else {
          qraux[j] *= std::sqrt(tt);
        }
      }
    }
    if (b != nullptr)
      for (int q = 0; q < nb; ++q) {
        double* bq = b + static_cast<long>(l) * ldb + q;
        const double t = -zvdotjj(&X(l, l), ldx, bq, ldb, n - l) / pivot;
        zvxayjj(bq, ldb, &X(l, l), ldx, n - l, t);
      }
  }
  return count;
}

int zqrsol(int job, int n, int nrhs, int ldr, int ldb, int ldx, const int* perm, const double* r, const double* b,
           double* x, const double* diag, double* work) {
  const bool product = job >= 11 && job <= 18;
  const int base = product ? job - 10 : job;
  if (base < 1 || base > 8) return -1;
  const bool packed = base >= 5;
  const bool vectors = base == 3 || base == 4 || base == 7 || base == 8;
  const bool transposed = base % 2 == 0;
  auto R = [&](long i, long j) { return packed ? r[j * (j + 1) / 2 + i] : r[i * ldr + j]; };
  // After zqrdec the diagonal of X holds vector elements, so qraux has to be passed as diag.
  auto d = [&](long i) { return diag != nullptr ? diag[i] : R(i, i); };
  long zeros = 0;
  for (int q = 0; q < nrhs; ++q) {
    auto B = [&](long i) { return vectors ? b[static_cast<long>(q) * ldb + i] : b[i * ldb + q]; };
    double* xq = x + static_cast<long>(q) * ldx;
    if (!transposed) {
      // y = R^-1 b or y = R b; scattered through perm.
      double* y = perm != nullptr ? work : xq;
      if (!product) {
        for (long i = n - 1; i >= 0; --i) {
          double s = B(i);
          for (long j = i + 1; j < n; ++j) s -= R(i, j) * y[j];
          const double di = d(i);
          if (di == 0.0) {
            ++zeros;
            y[i] = 0.0;
          } else {
            y[i] = s / di;
          }
        }
      } else {
        // Going up from 0, row i reads only B(i) and later elements, so y may overwrite B in the
        // vector layout.
        for (long i = 0; i < n; ++i) {
          double s = d(i) * B(i);
          for (long j = i + 1; j < n; ++j) s += R(i, j) * B(j);
          y[i] = s;
        }
      }
      if (perm != nullptr)
        for (int k = 0; k < n; ++k) xq[perm[k]] = y[k];
    } else {
      // c[i] = b[perm[i]] gathered first, so X may even share B's storage.
      const double* c;
      if (perm != nullptr) {
        for (int i = 0; i < n; ++i) work[i] = B(perm[i]);
        c = work;
      } else if (vectors) {
        c = b + static_cast<long>(q) * ldb;
      } else {
        for (int i = 0; i < n; ++i) xq[i] = B(i);
        c = xq;
      }
      if (!product) {
        for (long i = 0; i < n; ++i) {
          double s = c[i];
          for (long j = 0; j < i; ++j) s -= R(j, i) * xq[j];
          const double di = d(i);
          if (di == 0.0) {
            ++zeros;
            xq[i] = 0.0;
          } else {
            xq[i] = s / di;
          }
        }
      } else {
        // Runs downwards because row i needs the c[j] with j <= i, which must still be intact when
        // c and xq share storage.
        for (long i = n - 1; i >= 0; --i) {
          double s = d(i) * c[i];
          for (long j = 0; j < i; ++j) s += R(j, i) * c[j];
          xq[i] = s;
        }
      }
    }
  }
  if (product) return 0;
  // Each right-hand side meets the same zeros: 2 zeros with 3 sides count 6, giving 2.
  return nrhs > 0 ? static_cast<int>(zeros / nrhs) : 0;
}

int zhh1(double* x, double* u, double* h, int k, int incx, int m) {
  auto X = [&](long i) -> double& { return x[i * incx]; };
  // The slots have lengths m, m - 1 and so on: for m = 4, step 2 starts at 8 - 1 = 7, after 4 + 3
  // elements.
  double* uk = u + static_cast<long>(k) * m - static_cast<long>(k) * (k - 1) / 2;
  const int len = m - k;
  const double scale = zvamxj(&X(k), incx, len);
  if (scale == 0.0) {
    h[k] = 0.0;
    return 1;
  }
  for (int i = 0; i < len; ++i) uk[i] = X(k + i) / scale;
  double s = std::sqrt(zinner(uk, uk, len));
  // The shared sign keeps the sum from cancelling, so h[k] is positive and equals half of u'u. For
  // (3, 4) scaled by 4, s = 1.25, u = (2, 1), h = 2.5 and x(k) = -5.
  if (uk[0] <= 0.0) s = -s;
  uk[0] += s;
  h[k] = s * uk[0];
  X(k) = -scale * s;
  for (int i = 1; i < len; ++i) X(k + i) = 0.0;
  return 0;
}

int zhh2(double* x, const double* u, int k, double h, int incx, int m) {
  if (h == 0.0) return 1;
  const double* uk = u + static_cast<long>(k) * m - static_cast<long>(k) * (k - 1) / 2;
  const int len = m - k;
  double* xk = x + static_cast<long>(k) * incx;
  // On x = (3, 4) with u = (2, 1) and h = 2.5, t is -4 and x becomes (-5, 0).
  const double t = -zvdotj1(xk, incx, uk, len) / h;
  zvxayj1(xk, incx, uk, len, t);
  return 0;
}
