#include "numeric/zghpts.h"

#include <algorithm>
#include <cmath>
#include <vector>

// The roots of the Hermite polynomial H_n (weight exp(-x^2)) by Newton's
// method on the orthonormal recurrence, from the usual asymptotic first
// guesses; then z = sqrt(2) x and w = sqrt(2) w_x.
int zghpts(int n, double* nodes, double* logw) {
  if (n < 1) return 1;
  const double pim4 = 0.7511255444649425;  // pi^(-1/4)
  const int m = (n + 1) / 2;
  std::vector<double> root(static_cast<size_t>(m));  // the positive roots, largest first
  double z = 0;
  for (int i = 0; i < m; ++i) {
    if (i == 0) z = std::sqrt(2.0 * n + 1) - 1.85575 * std::pow(2.0 * n + 1, -0.16667);
    else if (i == 1) z -= 1.14 * std::pow(static_cast<double>(n), 0.426) / z;
    else if (i == 2) z = 1.86 * z - 0.86 * root[0];
    else if (i == 3) z = 1.91 * z - 0.91 * root[1];
    else z = 2.0 * z - root[static_cast<size_t>(i - 2)];
    double pp = 0;
    bool ok = false;
    for (int it = 0; it < 100; ++it) {
      double p1 = pim4, p2 = 0;
      for (int j = 1; j <= n; ++j) {
        const double p3 = p2;
        p2 = p1;
        p1 = z * std::sqrt(2.0 / j) * p2 - std::sqrt(static_cast<double>(j - 1) / j) * p3;
      }
      pp = std::sqrt(2.0 * n) * p2;
      const double z1 = z;
      z = z1 - p1 / pp;
      if (std::fabs(z - z1) <= 1e-15 * std::max(1.0, std::fabs(z))) {
        ok = true;
        // one more step at the converged root for the derivative
        p1 = pim4, p2 = 0;
        for (int j = 1; j <= n; ++j) {
          const double p3 = p2;
          p2 = p1;
          p1 = z * std::sqrt(2.0 / j) * p2 - std::sqrt(static_cast<double>(j - 1) / j) * p3;
        }
        pp = std::sqrt(2.0 * n) * p2;
        break;
      }
    }
    if (!ok) return 1;
    // x_i = -z (ascending order), its mirror +z.
    root[static_cast<size_t>(i)] = z;
    const double w = 2.0 / (pp * pp);
    nodes[i] = -z * std::sqrt(2.0);
    nodes[n - 1 - i] = z * std::sqrt(2.0);
    logw[i] = logw[n - 1 - i] = std::log(w) + 0.5 * std::log(2.0);
  }
  if (n % 2 == 1) nodes[m - 1] = 0.0;
  return 0;
}
