// Packed-matrix operations. Inner products go through the host's vector
// kernels (zinner, zvdott1, zvdots1, zvdotsj, zvdotss, zvdotj1, zvaxpy).
#include "classlib/zmx.h"

#include "frame/services.h"

namespace {

// The i rows above row i hold 1 + 2 + .. + i elements, so element (2, 1) sits at rs(2) + 1 = 4.
inline long rs(long i) { return i * (i + 1) / 2; }
// Symmetric element of a packed matrix.
inline double sym(const double* s, long i, long j) { return i >= j ? s[rs(i) + j] : s[rs(j) + i]; }
// Lower-triangular element (0 above the diagonal).
inline double low(const double* l, long i, long j) { return j <= i ? l[rs(i) + j] : 0.0; }

}  // namespace

double zmxtr(const double* s, int n) {
  double t = 0.0;
  for (long i = 0; i < n; ++i) t += s[rs(i) + i];
  return t;
}

// The trace of A B is the sum of elementwise products over both full matrices. A stored
// off-diagonal element stands for two equal ones and counts twice, the diagonal once.
double zmxins(const double* a, const double* b, int n) {
  double t = 0.0;
  for (long i = 0; i < n; ++i) {
    const double* ai = a + rs(i);
    const double* bi = b + rs(i);
    for (long j = 0; j < i; ++j) t += 2.0 * ai[j] * bi[j];
    t += ai[i] * bi[i];
  }
  return t;
}

// W := L S must be complete before the second pass overwrites S with W L', because later rows of W
// still read earlier rows of S.
void zmxlsu(const double* l, double* s, int n, double* w) {
  for (long i = 0; i < n; ++i) {
    const double* li = l + rs(i);
    // Columns beyond i of W stay unset: result element (i, j), j <= i, reads only W(i, 0..j).
    for (long k = 0; k <= i; ++k) {
      double t = 0.0;
      for (long u = 0; u <= i; ++u) t += li[u] * sym(s, u, k);
      w[i * n + k] = t;
    }
  }
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) s[rs(i) + j] = zinner(w + i * n, l + rs(j), static_cast<int>(j + 1));
}

void zmxls1(const double* l, double* s, int n, double* w, const int* prof) {
  for (long i = 0; i < n; ++i) {
    const double* li = l + rs(i);
    const long from = i - prof[i] + 1;
    for (long k = 0; k <= i; ++k) {
      double t = 0.0;
      for (long u = i; u >= from; --u) t += li[u] * sym(s, u, k);
      w[i * n + k] = t;
    }
  }
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) {
      // With j = 3 and prof[j] = 2, from is 2 and the product covers columns 2 and 3. Since from
      // <= j <= i, it stays in the filled part of W; prof[j] above j + 1 would make from negative.
      const long from = j - prof[j] + 1;
      s[rs(i) + j] = zinner(w + i * n + from, l + rs(j) + from, prof[j]);
    }
}

// Here W := L' S needs all n columns, unlike in zmxlsu: column j of L is nonzero in rows j..n-1,
// so the second pass reads W(i, j..n-1).
void zmxusl(const double* l, double* s, int n, double* w) {
  for (long i = 0; i < n; ++i)
    for (long k = 0; k < n; ++k) {
      double t = 0.0;
      for (long u = i; u < n; ++u) t += l[rs(u) + i] * sym(s, u, k);
      w[i * n + k] = t;
    }
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) s[rs(i) + j] = zvdott1(l + rs(j) + j, static_cast<int>(j), w + i * n, n);
}

namespace {

// End (exclusive) of the run of column j of a profile L from its diagonal.
long column_run_end(const int* prof, long j, long n) {
  // Row t reaches column j when its first nonzero column, t - prof[t] + 1, is at most j. With prof
  // = {1, 2, 1}, column 0 ends at 2: row 1 starts at column 0, row 2 only at column 2.
  long t = j + 1;
  while (t < n && t - prof[t] + 1 <= j) ++t;
  return t;
}

}  // namespace

void zmxus1(const double* l, double* s, int n, double* w, const int* prof) {
  for (long i = 0; i < n; ++i) {
    const long end = column_run_end(prof, i, n);
    for (long k = 0; k < n; ++k) {
      double t = 0.0;
      for (long u = i; u < end; ++u) t += l[rs(u) + i] * sym(s, u, k);
      w[i * n + k] = t;
    }
  }
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) {
      // The first pass bounds column i of L, this one column j, so the end has to be found again.
      const long end = column_run_end(prof, j, n);
      s[rs(i) + j] = zvdott1(l + rs(j) + j, static_cast<int>(j), w + i * n, static_cast<int>(end));
    }
}

// zmxss forms W := A S from the old S, so it has to run before S is overwritten by the lower
// triangle of W A.
void zmxsss(const double* a, double* s, int n, double* w) {
  zmxss(a, s, w, n);
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) s[rs(i) + j] = zvdots1(a + rs(j), static_cast<int>(j), w + i * n, n);
}

// Works in place because it runs backwards: element (i, j) needs columns 0..j of rows i and j, and
// only elements further right or further down have been replaced by then.
void zmxllt(double* l, int n) {
  for (long i = n - 1; i >= 0; --i)
    for (long j = i; j >= 0; --j) l[rs(i) + j] = zinner(l + rs(i), l + rs(j), static_cast<int>(j + 1));
}

// Works in place because it runs forwards: element (i, j) needs rows i..n-1, which are still old.
// Within row i the diagonal, a factor of each sum, is replaced last.
void zmxltl(double* l, int n) {
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) {
      double t = 0.0;
      for (long u = i; u < n; ++u) t += l[rs(u) + i] * l[rs(u) + j];
      l[rs(i) + j] = t;
    }
}

// B must not overlap A, since elements are written before others have been read.
void zmxrt(const double* a, double* b, int m, int n) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j < n; ++j) b[j * m + i] = a[i * n + j];
}

void zmxlr(const double* l, const double* r, double* c, int n, int m) {
  for (long i = 0; i < n; ++i)
    for (long q = 0; q < m; ++q) c[i * m + q] = zvdotj1(r + q, m, l + rs(i), static_cast<int>(i + 1));
}

// Row j of L serves as column j of L', which is zero below position j, hence the length j + 1.
void zmxru(const double* r, const double* l, double* c, int m, int n) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j < n; ++j) c[i * n + j] = zinner(r + i * n, l + rs(j), static_cast<int>(j + 1));
}

void zmxrl(const double* r, const double* l, double* c, int m, int n) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j < n; ++j) c[i * n + j] = zvdott1(l + rs(j) + j, static_cast<int>(j), r + i * n, n);
}

void zmxsr(const double* s, const double* r, double* c, int n, int m) {
  for (long i = 0; i < n; ++i)
    for (long q = 0; q < m; ++q) c[i * m + q] = zvdotsj(s + rs(i), static_cast<int>(i), r + q, m, n);
}

void zmxrs(const double* r, const double* s, double* c, int m, int n) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j < n; ++j) c[i * n + j] = zvdots1(s + rs(j), static_cast<int>(j), r + i * n, n);
}

// y must not overlap x: each y[i] needs the whole of the original x.
void zmxvs(const double* x, const double* s, double* y, int incx, int n) {
  for (long i = 0; i < n; ++i) y[i] = zvdotsj(s + rs(i), static_cast<int>(i), x, incx, n);
}

// Takes each off-diagonal pair once and doubles it. For S = {2, 1, 3} and x = {1, 2}, row 0 adds 2
// and row 1 adds 2 (2 + 6) = 16, giving 18.
double zmxq1(const double* x, const double* s, int n, int incx) {
  double t = 0.0;
  for (long i = 0; i < n; ++i) {
    const double xi = x[i * incx];
    const double* si = s + rs(i);
    double off = 0.0;
    for (long j = 0; j < i; ++j) off += si[j] * x[j * incx];
    t += xi * (2.0 * off + si[i] * xi);
  }
  return t;
}

// Reads all n * n elements, so A need not be symmetric.
double zmxq2(const double* x, const double* a, int n, int incx) {
  double t = 0.0;
  for (long i = 0; i < n; ++i) {
    double row = 0.0;
    for (long j = 0; j < n; ++j) row += a[i * n + j] * x[j * incx];
    t += x[i * incx] * row;
  }
  return t;
}

// The trace is the sum of the quadratic forms of the columns of X; column q starts at x + q with
// stride m.
double zmxtq(const double* x, const double* s, int n, int m) {
  double t = 0.0;
  for (int q = 0; q < m; ++q) t += zmxq1(x + q, s, n, m);
  return t;
}

void zmxrsr(const double* r, const double* s, double* c, int m, int n, int f) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j <= i; ++j) {
      const double v = zmxbi(r + i * n, r + j * n, s, n);
      double& cij = c[rs(i) + j];
      // With f = 0 the old value is not read, so C may be uninitialised; otherwise it must hold
      // valid data.
      cij = f == 0 ? v : cij + f * v;
    }
}

void zmxrts(const double* a, const double* s, double* c, int n, int m, double* w, int f) {
  for (long j = 0; j < m; ++j) {
    // w holds S times column j of A, computed once and then reused for the m - j elements of
    // column j of C.
    for (long k = 0; k < n; ++k) w[k] = zvdotsj(s + rs(k), static_cast<int>(k), a + j, m, n);
    for (long i = j; i < m; ++i) {
      const double v = zvdotj1(a + i, m, w, n);
      double& cij = c[rs(i) + j];
      cij = f == 0 ? v : cij + f * v;
    }
  }
}

double zmxin1(const double* x, const double* y, int n, int inc) { return zmxin2(x, y, n, inc, inc); }

double zmxin2(const double* x, const double* y, int n, int incx, int incy) {
  double t = 0.0;
  for (long k = 0; k < n; ++k) t += x[k * incx] * y[k * incy];
  return t;
}

// Adds to C, so the caller sets C to zero first when only the product is wanted.
void zmxrtr(const double* a, int n, int m, double* c) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j <= i; ++j) {
      double t = 0.0;
      for (long k = 0; k < n; ++k) t += a[k * m + i] * a[k * m + j];
      c[rs(i) + j] += t;
    }
}

void zmxrrt(const double* a, int n, int m, double* c) {
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j) c[rs(i) + j] += zinner(a + i * m, a + j * m, m);
}

void zmxun(int k, int* column, int* row) {
  // i + rs(i) is the packed index of the last element of row i, so the loop stops at the first row
  // that reaches k. For k = 5 the row ends are 0, 2, 5, giving row 2 and column 5 - 3 = 2.
  long i = 0;
  while (i + rs(i) < k) ++i;
  *row = static_cast<int>(i);
  *column = static_cast<int>(k - rs(i));
}

void zmxrr(const double* a, const double* b, double* c, int m, int p, int n) {
  for (long i = 0; i < m; ++i)
    for (long j = 0; j < n; ++j) c[i * n + j] = zvdotj1(b + j, n, a + i * p, p);
}

// A product of two symmetric matrices is in general not symmetric, so all n * n elements are
// stored.
void zmxss(const double* a, const double* b, double* c, int n) {
  for (long i = 0; i < n; ++i)
    for (long j = 0; j < n; ++j)
      c[i * n + j] = zvdotss(a + rs(i), static_cast<int>(i), b + rs(j), static_cast<int>(j), n);
}

void zmxs2(const double* a, double* c, int n) {
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j)
      c[rs(i) + j] = zvdotss(a + rs(i), static_cast<int>(i), a + rs(j), static_cast<int>(j), n);
}

// A B and B A are transposes of each other, so their sum is symmetric and the lower triangle
// suffices.
void zmxss1(const double* a, const double* b, double* c, int n) {
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i; ++j)
      c[rs(i) + j] = zvdotss(a + rs(i), static_cast<int>(i), b + rs(j), static_cast<int>(j), n) +
                     zvdotss(b + rs(i), static_cast<int>(i), a + rs(j), static_cast<int>(j), n);
}

double zmxbi(const double* x, const double* y, const double* s, int n) { return zmxbi1(x, y, s, n, 1, 1); }

double zmxbi1(const double* x, const double* y, const double* s, int n, int incx, int incy) {
  double t = 0.0;
  for (long i = 0; i < n; ++i) {
    const double xi = x[i * incx];
    // Skipping saves the product with row i of S; it also means that a NaN or infinity there has
    // no effect when x[i] is zero.
    if (xi == 0.0) continue;
    t += xi * zvdotsj(s + rs(i), static_cast<int>(i), y, incy, n);
  }
  return t;
}

int zmxscp(const double* x, int n, double w, double* s) {
  if (w == 0.0) return 0;
  for (long i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* si = s + rs(i);
    // Row i gains w x[i] x[j] for j <= i, updated in place. With x = {0, 3} and w = 2, row 0 is
    // skipped and row 1 gains {0, 18}.
    zvaxpy(si, si, x, static_cast<int>(i + 1), w * x[i]);
  }
  return 1;
}

// Unlike zmxscp there is no weight to test, so 1 is returned even if x is all zeros.
int zmxsc1(const double* x, int n, double* s) {
  for (long i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* si = s + rs(i);
    zvaxpy(si, si, x, static_cast<int>(i + 1), x[i]);
  }
  return 1;
}

void zmxout(const double* x, const double* y, double* a, int m, int n) {
  for (long i = 0; i < m; ++i) {
    if (x[i] == 0.0) continue;
    double* ai = a + i * n;
    zvaxpy(ai, ai, y, n, x[i]);
  }
}

void zmxsl(const double* s, const double* l, double* c, int n) {
  for (long i = 0; i < n; ++i)
    for (long j = 0; j < n; ++j)
      c[i * n + j] = zvdotsl(s + rs(i), static_cast<int>(i), l + rs(j) + j, static_cast<int>(j), n);
}

double zvdotsl(const double* si, int i, const double* ljj, int j, int n) {
  // S along row i up to column i, then down column i; L down column j.
  double t = 0.0;
  const double* pl = ljj;
  const double* ps = si + i;  // (i, i); (u, i) is u places after (u - 1, i)
  for (long u = j; u < n; ++u) {
    double sv;
    if (u <= i) {
      sv = si[u];
    } else {
      // When the sum starts below row i, the pointer must first walk from (i, i) to (j, i). For i
      // = 1, j = 3 it goes from packed index 2 by 2 and then 3 to 7, which is rs(3) + 1.
      if (u == j) {
        for (long v = i + 1; v <= u; ++v) ps += v;
      } else {
        ps += u;
      }
      sv = *ps;
    }
    t += sv * *pl;
    // L(u + 1, j) lies u + 1 places after L(u, j), the length of row u.
    pl += u + 1;
  }
  return t;
}
