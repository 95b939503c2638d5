#include "numeric/zghpts.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Implicit QL with shifts on a symmetric tridiagonal matrix (diagonal d,
// off-diagonal e[i] joining rows i and i+1, e[n-1] unused), carrying only
// the first row z of the eigenvector matrix. d receives the eigenvalues in
// ascending order with their z; false when an eigenvalue needs more than 30
// iterations.
bool imtql_first_row(int n, double* d, double* e, double* z) {
  constexpr double eps = 1.110223024625157e-16;
  e[n - 1] = 0;
  for (int l = 0; l < n; ++l) {
    for (int iter = 0;; ++iter) {
      int m = l;
      for (; m < n - 1; ++m)
        if (std::fabs(e[m]) <= eps * (std::fabs(d[m]) + std::fabs(d[m + 1]))) break;
      if (m == l) break;
      if (iter == 30) return false;
      double g = (d[l + 1] - d[l]) / (2 * e[l]);
      double r = std::sqrt(g * g + 1);
      g = d[m] - d[l] + e[l] / (g + (g >= 0 ? r : -r));
      double s = 1, c = 1, p = 0;
      int i = m - 1;
      for (; i >= l; --i) {
        const double f = s * e[i], b = c * e[i];
        if (std::fabs(f) >= std::fabs(g)) {
          c = g / f;
          r = std::sqrt(c * c + 1);
          e[i + 1] = f * r;
          s = 1 / r;
          c *= s;
        } else {
          s = f / g;
          r = std::sqrt(s * s + 1);
          e[i + 1] = g * r;
          c = 1 / r;
          s *= c;
        }
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        const double zf = z[i + 1];
        z[i + 1] = s * z[i] + c * zf;
        z[i] = c * z[i] - s * zf;
      }
      d[l] -= p;
      e[l] = g;
      e[m] = 0;
    }
  }
  for (int i = 1; i < n; ++i) {
    int k = i - 1;
    for (int j = i; j < n; ++j)
      if (d[j] < d[k]) k = j;
    if (k != i - 1) {
      std::swap(d[k], d[i - 1]);
      std::swap(z[k], z[i - 1]);
    }
  }
  return true;
}

// The orthonormal Hermite recurrence (weight exp(-x^2)) at x: p_n(x) into
// *p and the derivative of p_n into *dp.
void hermite(int n, double x, double* p, double* dp) {
  constexpr double pim4 = 0.7511255444649425;  // pi^(-1/4)
  double p1 = pim4, p2 = 0;
  for (int j = 1; j <= n; ++j) {
    const double p3 = p2;
    p2 = p1;
    p1 = x * std::sqrt(2.0 / j) * p2 - std::sqrt(static_cast<double>(j - 1) / j) * p3;
  }
  *p = p1;
  *dp = std::sqrt(2.0 * n) * p2;
}


// The roots of the Hermite polynomial H_n (weight exp(-x^2)) by Newton's
// method on the orthonormal recurrence, from the usual asymptotic first
// guesses; then z = sqrt(2) x and w = sqrt(2) w_x.
int newton_rule(int n, double* nodes, double* logw) {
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

// The Golub-Welsch rule for the weight exp(-x^2): the nodes are the
// eigenvalues of the Jacobi matrix (zero diagonal, off-diagonal sqrt(i/2)),
// the weights sqrt(pi) times the squared first components of its
// eigenvectors. Each node is then polished by Newton steps on the
// orthonormal recurrence, which also gives its weight 2 / p_n'(x)^2 to full
// relative accuracy (the eigenvector's tiny components have only absolute
// accuracy); a step that would leave the node's interval between its
// neighbours is not taken. Then z = sqrt(2) x and w = sqrt(2) w_x.
int golub_welsch_rule(int n, double* nodes, double* logw) {
  if (n < 1) return 1;
  const double half_ln2 = 0.34657359027997264, ln_sqrt_pi = 0.57236494292470008;
  if (n == 1) {
    nodes[0] = 0;
    logw[0] = ln_sqrt_pi + half_ln2;
    return 0;
  }
  std::vector<double> d(static_cast<size_t>(n), 0.0), e(static_cast<size_t>(n)), z(static_cast<size_t>(n), 0.0);
  for (int i = 0; i + 1 < n; ++i) e[static_cast<size_t>(i)] = std::sqrt((i + 1) * 0.5);
  z[0] = 1;
  if (!imtql_first_row(n, d.data(), e.data(), z.data())) return 1;
  // The negative half, mirrored (the rule is symmetric about 0).
  const int m = (n + 1) / 2;
  for (int i = 0; i < m; ++i) {
    double x = n % 2 == 1 && i == m - 1 ? 0.0 : std::min(d[static_cast<size_t>(i)], 0.0);
    const double lo = i > 0 ? d[static_cast<size_t>(i - 1)] : -HUGE_VAL;
    const double hi = d[static_cast<size_t>(i + 1)];
    double p = 0, dp = 0;
    for (int it = 0; it < 3; ++it) {
      hermite(n, x, &p, &dp);
      if (!std::isfinite(p) || !std::isfinite(dp) || dp == 0) break;
      const double next = x - p / dp;
      if (!(next > 0.5 * (lo + x) && next < 0.5 * (x + hi))) break;
      const bool done = std::fabs(next - x) <= 1e-15 * std::max(1.0, std::fabs(x));
      x = next;
      if (done) break;
    }
    hermite(n, x, &p, &dp);
    double lw = 0;
    if (std::isfinite(dp) && dp != 0) {
      lw = std::log(2.0) - 2 * std::log(std::fabs(dp));
    } else {
      const double zi = z[static_cast<size_t>(i)];
      if (zi == 0) return 1;
      lw = 2 * std::log(std::fabs(zi)) + ln_sqrt_pi;
    }
    nodes[i] = x * std::sqrt(2.0);
    nodes[n - 1 - i] = -x * std::sqrt(2.0);
    logw[i] = logw[n - 1 - i] = lw + half_ln2;
  }
  if (n % 2 == 1) nodes[m - 1] = 0.0;
  for (int i = 1; i < n; ++i)
    if (!(nodes[i] > nodes[i - 1])) return 1;
  return 0;
}

}  // namespace

// Newton's method from the asymptotic first guesses is fast and exact for
// the numbers of points in common use; from about 190 points its guesses
// let roots collapse onto one another, which the check of the rule (nodes
// increasing, weights summing to sqrt(2 pi)) finds: the eigenvalue method
// then gives the rule.
int zghpts(int n, double* nodes, double* logw) {
  if (n < 1) return 1;
  if (newton_rule(n, nodes, logw) == 0) {
    bool ok = true;
    double sum = 0;
    for (int i = 0; i < n && ok; ++i) {
      ok = i == 0 || nodes[i] > nodes[i - 1];
      sum += std::exp(logw[i]);
    }
    if (ok && std::fabs(sum / 2.5066282746310002 - 1) < 1e-12) return 0;
  }
  return golub_welsch_rule(n, nodes, logw);
}
