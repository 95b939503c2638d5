// Orthomax rotation: each pair of factors is turned by the angle that
// maximises the criterion for the pair, combined with a change of sign of the
// first factor of the pair; cycles stop on a small largest angle or a small
// relative change of the criterion.
#include "numeric/zortmax.h"

#include <cmath>

#include "frame/services.h"

// Sweeps over all column pairs of a, up to 50 times, turning each pair in place. work holds the
// columns' sums of squares and must follow every change to a, because the criterion and the angles
// both read it. The test at the top of a cycle judges the sweep before it, so the 50th sweep goes
// untested. Scaled rows get their lengths back on either exit.
int zortmax(double gamma, int normalise, int p, int m, double* a, double* t, double* h, double* work) {
  auto A = [&](long i, long j) -> double& { return a[j * p + i]; };
  if (normalise != 0) {
    for (int i = 0; i < p; ++i) {
      double s = 0.0;
      for (int j = 0; j < m; ++j) s += A(i, j) * A(i, j);
      h[i] = 0.0;
      if (s > 0.0) {
        h[i] = std::sqrt(s);
        for (int j = 0; j < m; ++j) A(i, j) /= h[i];
      }
    }
  }
  for (int j = 0; j < m; ++j) work[j] = zinner(a + static_cast<long>(j) * p, a + static_cast<long>(j) * p, p);
  const double gp = gamma / p;
  double maxangle = 1.3407807929943e154;
  double previous = 1.3407807929943e154;
  int result = 1;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    double quartic = 0.0;
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < p; ++i) {
        const double v = A(i, j) * A(i, j);
        quartic += v * v;
      }
    const double q = (quartic - gp * zinner(work, work, m)) / (static_cast<double>(p) * m);
    // With one factor there are no pairs, so maxangle is 0 after the first sweep and the second
    // test ends the loop.
    if (maxangle < 0.017453292519943295 || std::fabs(q - previous) <= 1e-5 * std::fabs(q)) {
      result = 0;
      break;
    }
    previous = q;
    maxangle = 0.0;
    for (int k = 1; k < m; ++k)
      for (int j = 0; j < k; ++j) {
        double* x = a + static_cast<long>(j) * p;
        double* y = a + static_cast<long>(k) * p;
        double b = 0.0, d = 0.0, e = 0.0, c = 0.0;
        for (int i = 0; i < p; ++i) {
          const double xy = x[i] * y[i];
          const double diff = x[i] * x[i] - y[i] * y[i];
          b += xy;
          d += xy * xy;
          e += diff * diff;
          c += xy * diff;
        }
        const double wd = work[j] - work[k];
        d -= gp * b * b;
        e -= gp * wd * wd;
        c -= gp * b * wd;
        d -= e / 4.0;
        // For x = (1, 1), y = (1, -1) and gamma 0, c is 0 and d is 2, so phi is -pi/4 and the
        // pair's quartic sum rises from 4 to 8. Zero c and d are set apart because atan2(-0.0,
        // -0.0) is -pi, which would turn a pair that gains nothing and keep maxangle large.
        const double phi = (c == 0.0 && d == 0.0) ? 0.0 : std::atan2(-c, -d) / 4.0;
        maxangle = std::fmax(maxangle, std::fabs(phi));
        const double cs = std::cos(phi), sn = std::sin(phi);
        for (int i = 0; i < p; ++i) {
          const double xv = x[i], yv = y[i];
          x[i] = -cs * xv + sn * yv;
          y[i] = sn * xv + cs * yv;
        }
        if (t != nullptr) {
          double* tx = t + static_cast<long>(j) * m;
          double* ty = t + static_cast<long>(k) * m;
          for (int i = 0; i < m; ++i) {
            const double xv = tx[i], yv = ty[i];
            tx[i] = -cs * xv + sn * yv;
            ty[i] = sn * xv + cs * yv;
          }
        }
        // Both updates need both old sums. b is still the plain cross product here, since only d,
        // e and c were centred.
        const double wj = work[j], wk = work[k];
        work[k] = cs * cs * wk + sn * sn * wj + 2.0 * sn * cs * b;
        work[j] = cs * cs * wj + sn * sn * wk - 2.0 * sn * cs * b;
      }
  }
  if (normalise != 0)
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < m; ++j) A(i, j) *= h[i];
  return result;
}
