#include "numeric/zsvd.h"

#include <algorithm>
#include <cmath>

namespace qor {

namespace {

constexpr double kEps = 1.110223024625157e-16;

}  // namespace

int zsvd(int m, int n, double* a, double* v, double* s) {
  auto A = [&](int i, int j) -> double& { return a[static_cast<long>(i) * n + j]; };
  auto V = [&](int i, int j) -> double& { return v[static_cast<long>(i) * n + j]; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) V(i, j) = i == j ? 1.0 : 0.0;
  // Rotate pairs of columns until every pair is orthogonal to rounding; a
  // column of rounding size next to the matrix is left as it is.
  double fro = 0;
  for (long e = 0; e < static_cast<long>(m) * n; ++e) fro = std::hypot(fro, a[e]);
  const double negligible = kEps * fro;
  int moving = -1;
  for (int sweep = 0; sweep < 60; ++sweep) {
    moving = -1;
    for (int p = 0; p < n - 1; ++p)
      for (int q = p + 1; q < n; ++q) {
        double alpha = 0, beta = 0, gamma = 0;
        for (int i = 0; i < m; ++i) {
          alpha += A(i, p) * A(i, p);
          beta += A(i, q) * A(i, q);
          gamma += A(i, p) * A(i, q);
        }
        if (gamma == 0 || std::fabs(gamma) <= 2 * kEps * std::sqrt(alpha * beta) ||
            std::sqrt(std::min(alpha, beta)) <= negligible)
          continue;
        if (moving < 0) moving = p;
        const double zeta = (beta - alpha) / (2 * gamma);
        const double t = (zeta >= 0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::hypot(1.0, zeta));
        const double c = 1 / std::hypot(1.0, t), sn = c * t;
        for (int i = 0; i < m; ++i) {
          const double x = A(i, p), y = A(i, q);
          A(i, p) = c * x - sn * y;
          A(i, q) = sn * x + c * y;
        }
        for (int i = 0; i < n; ++i) {
          const double x = V(i, p), y = V(i, q);
          V(i, p) = c * x - sn * y;
          V(i, q) = sn * x + c * y;
        }
      }
    if (moving < 0) break;
  }
  for (int j = 0; j < n; ++j) {
    double norm = 0;
    for (int i = 0; i < m; ++i) norm = std::hypot(norm, A(i, j));
    s[j] = norm;
    if (norm > 0)
      for (int i = 0; i < m; ++i) A(i, j) /= norm;
  }
  if (moving >= 0) return -(moving + 1);
  // Orientation: entries below n x 1.11e-14 count as 0; the sum of each
  // pair of columns decides the sign, or, when the sum is near 0, the
  // entry of largest magnitude.
  const double tiny = n * 1.110223024625157e-14, near = 1.053671212772351e-08;
  for (int j = 0; j < n; ++j) {
    double sum = 0, pick = 0, largest = 0;
    auto look = [&](double& x) {
      if (std::fabs(x) < tiny) x = 0;
      sum += x;
      if (std::fabs(x) > largest + near) {
        largest = std::fabs(x);
        pick = x;
      }
    };
    for (int i = 0; i < m; ++i) look(A(i, j));
    for (int i = 0; i < n; ++i) look(V(i, j));
    const double decide = std::fabs(sum) <= near ? pick : sum;
    if (decide < 0) {
      for (int i = 0; i < m; ++i) A(i, j) = -A(i, j);
      for (int i = 0; i < n; ++i) V(i, j) = -V(i, j);
    }
  }
  // Decreasing order; equal values keep theirs.
  for (int j = 0; j < n; ++j) {
    int best = j;
    for (int k = j + 1; k < n; ++k)
      if (s[k] > s[best]) best = k;
    if (best == j) continue;
    std::swap(s[j], s[best]);
    for (int i = 0; i < m; ++i) std::swap(A(i, j), A(i, best));
    for (int i = 0; i < n; ++i) std::swap(V(i, j), V(i, best));
  }
  return 0;
}

}  // namespace qor
