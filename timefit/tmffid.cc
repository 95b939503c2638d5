// Fiducial (Fieller) limits of a dose: the design row's variance and
// covariance with the dose coefficient, and the roots of the quadratic
// (see tmffid.h).
#include "timefit/tmffid.h"

#include <cmath>

namespace {
// Row-by-row lower triangle counted from 0, the larger index being the row: (2, 1) and (1, 2) both
// give 2 * 3 / 2 + 1 = 4.
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
}  // namespace

int zclfidu(const double* V, const double* b, double* w, int n, int k, double* out) {
  if (b[k] == 0) return 1;
  const double saved = w[k];
  w[k] = 0;
  double wvw = 0, wvk = 0, wb = 0;
  for (int i = 0; i < n; ++i) {
    wvk += w[i] * V[pk(i, k)];
    wb += w[i] * b[i];
    for (int j = 0; j < n; ++j) wvw += w[i] * V[pk(i, j)] * w[j];
  }
  w[k] = saved;
  out[0] = wvw;
  out[1] = wvk;
  out[2] = wb;
  return 0;
}

int zeqquad(const double* c, double* r1, double* r2) {
  if (c[0] == 0) return -1;
  const double disc = c[1] * c[1] - 4 * c[0] * c[2];
  if (disc < 0) {
    *r1 = std::sqrt(c[2] / c[0]);
    *r2 = -c[1] / (2 * c[0] * *r1);
    return 1;
  }
  const double s = std::sqrt(disc);
  double a, b;
  // The sign of c[1] picks the q in which s and c[1] add in magnitude; the other root comes from
  // the product c[2] / c[0]. For (1, -3, 2), s = 1 and q = 4, so a = 2 and b = 1.
  if (c[1] <= 0) {
    const double q = s - c[1];
    a = q / (2 * c[0]);
    // When c[1] and s are both 0 the double root is 0, and the division must be skipped.
    b = q == 0 ? 0.0 : 2 * c[2] / q;
  } else {
    const double q = -c[1] - s;
    a = 2 * c[2] / q;
    b = q / (2 * c[0]);
  }
  *r1 = a >= b ? a : b;
  *r2 = a >= b ? b : a;
  return 0;
}

bool tmf_fieller(const double* out, double bk, double vkk, double t, double q, double* dose, double* lower,
                 double* upper) {
  const double c = out[2];
  *dose = (q - c) / bk;
  const double t2 = t * t;
  const double coef[3] = {bk * bk - t2 * vkk, 2 * bk * (c - q) - 2 * t2 * out[1], (c - q) * (c - q) - t2 * out[0]};
  double r1 = 0, r2 = 0;
  // The negated comparison also refuses a NaN coefficient; dose has been set by then.
  if (!(coef[0] > 0) || zeqquad(coef, &r1, &r2) != 0) return false;
  *lower = r2;
  *upper = r1;
  return true;
}
