// Packed storage, Cholesky rows, triangular substitutions and inverse, the
// sweep solver, covariance to correlation, the VARDEF divisor and storage
// moves. Dot products and scaled updates go through the host's kernels.
#include "numeric/zchol.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "frame/services.h"

namespace {

// Rows 0 to i-1 hold 1 + 2 + ... + i elements, so row 3 starts at 6.
inline long row_start(long i) { return i * (i + 1) / 2; }

}  // namespace

int zisub(int i, int j) {
  if (i < j) {
    const int t = i;
    i = j;
    j = t;
  }
  return static_cast<int>(row_start(i) + j);
}

// Each element left of the diagonal subtracts the part already explained by earlier columns, so j
// must ascend: the dot product for column j reads the finished elements 0 to j-1 of this row. A
// column whose pivot failed gets 0 here, which avoids dividing by its zero diagonal.
double zchol(int i, double* a, double tol) {
  if (i < 0) return std::numeric_limits<double>::quiet_NaN();
  double* ri = a + row_start(i);
  for (int j = 0; j < i; ++j) {
    const double* rj = a + row_start(j);
    const double s = ri[j] - zinner(ri, rj, j);
    ri[j] = rj[j] == 0.0 ? 0.0 : s / rj[j];
  }
  const double d = ri[i] - zinner(ri, ri, i);
  ri[i] = d > tol ? std::sqrt(d) : 0.0;
  return d;
}

void zchol2(int n, const double* l, double* b) {
  for (int i = 0; i < n; ++i) {
    const double* ri = l + row_start(i);
    b[i] = ri[i] == 0.0 ? 0.0 : (b[i] - zinner(b, ri, i)) / ri[i];
  }
}

void zbaksub(int n, const double* l, double* y) {
  for (int i = n - 1; i >= 0; --i) {
    double s = y[i];
    const double* p = l + row_start(i) + i;
    // Going down column i, the distance from row j-1 to row j is j places. For i = 0 the positions
    // are 1, 3, 6.
    for (long j = i + 1; j < n; ++j) {
      p += j;  // (j, i)
      s -= *p * y[j];
    }
    const double d = l[row_start(i) + i];
    y[i] = d == 0.0 ? 0.0 : s / d;
  }
}

int zinvlo(double* a, int n, double* work, double tol) {
  for (int i = 0; i < n; ++i) {
    double* ri = a + row_start(i);
    std::memcpy(work, ri, sizeof(double) * (i + 1));
    const double d = work[i];
    if (std::fabs(d) <= tol) return 1;
    for (long k = i + 1; k < n; ++k) work[k] = a[row_start(k) + i];
    // Rows below i accumulate the products of their factor elements with the finished inverse
    // rows; the division by their own negated diagonal waits until their turn. With rows (2) and
    // (1, 4), step 0 leaves 1/2 at (1, 0) and step 1 turns it into -(1/2)/4 = -0.125.
    for (long k = i + 1; k < n; ++k) {
      const double wk = work[k];
      if (wk == 0.0) continue;
      double* rk = a + row_start(k);
      for (int j = 0; j < i; ++j) rk[j] -= (work[j] / d) * wk;
    }
    zvscl11(ri, ri, i, -1.0 / d);
    ri[i] = 1.0 / d;
    for (long k = i + 1; k < n; ++k) a[row_start(k) + i] = work[k] / d;
  }
  return 0;
}

int znndsol(int n, double* a, double* work, int nrhs, double* b, double tol) {
  int skipped = 0;
  for (int k = 0; k < n; ++k) {
    double* rk = a + row_start(k);
    std::memcpy(work, rk, sizeof(double) * (k + 1));
    // Together with the copied row this makes work the whole symmetric column k, a snapshot that
    // stays valid while the matrix is overwritten below.
    for (long i = k + 1; i < n; ++i) work[i] = a[row_start(i) + k];
    const double d = work[k];
    if (d < tol) {
      std::memset(rk, 0, sizeof(double) * (k + 1));
      for (long i = k + 1; i < n; ++i) a[row_start(i) + k] = 0.0;
      for (int q = 0; q < nrhs; ++q) b[static_cast<long>(q) * n + k] = 0.0;
      ++skipped;
      continue;
    }
    for (long i = 0; i < n; ++i) {
      if (i == k) continue;
      // Rows already swept take the opposite sign because their stored elements in column k are
      // already inverse terms. The update also spoils column k in the rows below, so that column
      // is rewritten from work afterwards.
      const double t = i < k ? work[i] / d : -work[i] / d;
      double* ri = a + row_start(i);
      if (t != 0.0) zvaxpy(ri, ri, work, static_cast<int>(i + 1), t);
    }
    for (int j = 0; j < k; ++j) rk[j] = -work[j] / d;
    rk[k] = 1.0 / d;
    for (long i = k + 1; i < n; ++i) a[row_start(i) + k] = work[i] / d;
    for (int q = 0; q < nrhs; ++q) {
      double* bq = b + static_cast<long>(q) * n;
      const double c = bq[k] / d;
      zvaxpy(bq, bq, work, n, -c);
      // The update covers element k as well and cancels it, so the solution value is stored last.
      bq[k] = c;
    }
  }
  return skipped;
}

int zprcrst(int n, int p, const double* x, const double* y, double* b, double* xtx) {
  for (int j = 0; j < p; ++j) {
    const double* xj = x + static_cast<long>(j) * n;
    for (int k = 0; k <= j; ++k) xtx[row_start(j) + k] = zinner(xj, x + static_cast<long>(k) * n, n);
    for (int q = 0; q < p; ++q) b[static_cast<long>(q) * p + j] = zinner(xj, y + static_cast<long>(q) * n, n);
  }
  return znndsol(p, xtx, xtx + row_start(p), p, b, 1.053671212772351e-8);
}

void zcovcor(int n, double* a, double* sd) {
  for (int i = 0; i < n; ++i) {
    const double v = a[row_start(i) + i];
    sd[i] = v > 0.0 ? std::sqrt(v) : 0.0;
  }
  for (int i = 0; i < n; ++i) {
    double* ri = a + row_start(i);
    for (int j = 0; j < i; ++j) {
      double r = 0.0;
      if (sd[i] != 0.0 && sd[j] != 0.0) {
        r = ri[j] / (sd[i] * sd[j]);
        if (std::fabs(r) <= 1.110223024625157e-13) r = 0.0;
      }
      ri[j] = r;
    }
    ri[i] = sd[i] != 0.0 ? 1.0 : 0.0;
  }
}

double zvardiv(const char* vardef, double n, double p, double w) {
  double divisor;
  // The second character alone tells the keywords apart: N has a blank or terminator there, DF an
  // F, WDF a D, WEIGHT an E and WGT a G.
  switch (vardef[1]) {
    case ' ':
    case '\0':
      divisor = n;
      break;
    case 'F':
      divisor = n - p;
      break;
    case 'D':
      // A difference so small that a ten-thousandth of it vanishes when added to p counts as 0:
      // with p = 2, a w - p of 1e-13 gives 0.
      divisor = (w - p) * 0.0001 + p == p ? 0.0 : w - p;
      break;
    case 'E':
    case 'G':
      divisor = w;
      break;
    default: {
      // The keyword is a blank-padded field; give the text a terminated copy.
      char keyword[9] = {};
      for (int k = 0; k < 8 && vardef[k] != '\0'; ++k) keyword[k] = vardef[k];
      xebug("ERROR: impossible vardef, was %8s.", keyword);
      xexit(kExitInternal, -1);
    }
  }
  return divisor < 0.0 ? 0.0 : divisor;
}

void zmmovrs(const double* full, double* packed, int first, int last, int ld) {
  long out = 0;
  for (long r = first - 1; r <= last - 1; ++r)
    for (long c = first - 1; c <= r; ++c) packed[out++] = full[r * ld + c];
}

// Running from the last element to the first lets full start at the same address as packed, since
// no write reaches an element still to be read: for n = 3, element (2, 0) moves from 3 to 6.
void zmmovsr(const double* packed, double* full, int n) {
  for (long i = n - 1; i >= 0; --i) {
    const double* ri = packed + row_start(i);
    for (long j = i; j >= 0; --j) full[i * n + j] = ri[j];
  }
  // The upper triangle waits until all packed rows are read, because with shared storage (0, 1)
  // would land on packed element (1, 0).
  for (long i = 0; i < n; ++i)
    for (long j = i + 1; j < n; ++j) full[i * n + j] = full[j * n + i];
}
