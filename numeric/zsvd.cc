#include "numeric/zsvd.h"

#include <algorithm>
#include <cmath>

namespace qor {

namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kHuge = 1.7976931348623157e308;
constexpr double kTiny = 2.2250738585072014e-308;
constexpr int kMaxIterations = 50;

// sqrt(a^2 + b^2) without overflow: |b| sqrt(1 + (a/b)^2), |b| the larger.
double hyp(double a, double b) {
  a = std::fabs(a);
  b = std::fabs(b);
  if (a > b) std::swap(a, b);
  if (b == 0) return 0;
  const double r = a / b;
  return b * std::sqrt(1 + r * r);
}

// |a| with the sign of b (b = 0 counts as positive).
double with_sign(double a, double b) { return b >= 0 ? std::fabs(a) : -std::fabs(a); }

// A reflection can be formed from a column or row whose absolute sum is
// scale: not for 0, nor when 1/scale would overflow.
bool usable(double scale) { return scale != 0 && !(scale < 1 && scale * kHuge < 1); }

// The sum of |x| over count values stride apart.
double abs_sum(const double* x, long stride, int count) {
  double sum = 0;
  for (int k = 0; k < count; ++k) sum += std::fabs(x[k * stride]);
  return sum;
}

// The Householder reflection of count values stride apart whose absolute
// sum is scale: the values are divided by scale and the first becomes
// x0 - g, g = -sign(x0) |x|; returns g and h = x0 g - |x|^2 (of the scaled
// values), the reflection being I - v v' / -h.
struct Reflection {
  double g, h;
};
Reflection reflect(double* x, long stride, int count, double scale) {
  double sum = 0;
  for (int k = 0; k < count; ++k) {
    x[k * stride] /= scale;
    sum += x[k * stride] * x[k * stride];
  }
  const double f = x[0];
  const double g = -with_sign(std::sqrt(sum), f);
  x[0] = f - g;
  return {g, f * g - sum};
}

// Plane rotation of columns p and q of a row-major matrix with rows rows:
// (x, y) -> (x c + y s, y c - x s).
void rotate(double* a, int ld, int rows, int p, int q, double c, double s) {
  for (int r = 0; r < rows; ++r) {
    double* row = a + static_cast<long>(r) * ld;
    const double x = row[p], y = row[q];
    row[p] = x * c + y * s;
    row[q] = y * c - x * s;
  }
}

}  // namespace

double zsvd1(int m, int n, double* a, int lda, double* v, int ldv, double* s, double* e, bool with_v) {
  auto A = [&](int i, int j) -> double& { return a[static_cast<long>(i) * lda + j]; };
  auto V = [&](int i, int j) -> double& { return v[static_cast<long>(i) * ldv + j]; };
  double g = 0, scale = 0, anorm = 0;
  for (int i = 0; i < n; ++i) {
    const int l = i + 1;
    e[i] = scale * g;
    g = scale = 0;
    // The reflection of column i from the diagonal down.
    scale = abs_sum(&A(i, i), lda, m - i);
    if (usable(scale)) {
      const Reflection r = reflect(&A(i, i), lda, m - i, scale);
      g = r.g;
      const double h = r.h;
      for (int j = l; j < n; ++j) {
        double t = 0;
        for (int k = i; k < m; ++k) t += A(k, i) * A(k, j);
        const double ff = t / h;
        for (int k = i; k < m; ++k) A(k, j) += ff * A(k, i);
      }
      for (int k = i; k < m; ++k) A(k, i) *= scale;
    } else {
      scale = 0;
    }
    s[i] = scale * g;
    g = scale = 0;
    // The reflection of row i right of the superdiagonal (e[k], k > i,
    // holds its vector until the next column sets e[i + 1]).
    if (i < m && i != n - 1) {
      scale = abs_sum(&A(i, l), 1, n - l);
      if (usable(scale)) {
        const Reflection r = reflect(&A(i, l), 1, n - l, scale);
        g = r.g;
        for (int k = l; k < n; ++k) e[k] = A(i, k) / r.h;
        for (int j = l; j < m; ++j) {
          double t = 0;
          for (int k = l; k < n; ++k) t += A(j, k) * A(i, k);
          for (int k = l; k < n; ++k) A(j, k) += t * e[k];
        }
        for (int k = l; k < n; ++k) A(i, k) *= scale;
      } else {
        scale = 0;
      }
    }
    anorm = std::max(anorm, std::fabs(s[i]) + std::fabs(e[i]));
  }
  // The right-hand reflections into V.
  if (with_v) {
    int l = n;
    for (int i = n - 1; i >= 0; --i) {
      if (i < n - 1) {
        if (g != 0) {
          // Two divisions keep a small element from underflowing.
          for (int j = l; j < n; ++j) V(j, i) = (A(i, j) / A(i, l)) / g;
          for (int j = l; j < n; ++j) {
            double t = 0;
            for (int k = l; k < n; ++k) t += A(i, k) * V(k, j);
            for (int k = l; k < n; ++k) V(k, j) += t * V(k, i);
          }
        }
        for (int j = l; j < n; ++j) V(i, j) = V(j, i) = 0;
      }
      V(i, i) = 1;
      g = e[i];
      l = i;
    }
  }
  // The left-hand reflections into U, in place of A.
  for (int i = std::min(m, n) - 1; i >= 0; --i) {
    const int l = i + 1;
    for (int j = l; j < n; ++j) A(i, j) = 0;
    if (s[i] != 0) {
      const double gi = 1 / s[i];
      for (int j = l; j < n; ++j) {
        double t = 0;
        for (int k = l; k < m; ++k) t += A(k, i) * A(k, j);
        const double f = (t / A(i, i)) * gi;
        for (int k = i; k < m; ++k) A(k, j) += f * A(k, i);
      }
      for (int j = i; j < m; ++j) A(j, i) *= gi;
    } else {
      for (int j = i; j < m; ++j) A(j, i) = 0;
    }
    A(i, i) += 1;
  }
  return anorm;
}

int zsvd2(int m, int n, double* a, int lda, double* v, int ldv, double* s, double* e, bool with_v, double anorm) {
  const double tol = anorm * kEps;
  for (int k = n - 1; k >= 0; --k) {
    for (int iterations = 0;; ++iterations) {
      // Split: the first l (from k down) whose superdiagonal element is
      // negligible (e[0] always is), or whose diagonal neighbour s[l - 1]
      // is, which is then cancelled by rotations.
      int l = k;
      bool cancel = false;
      // (A product of s[k] and its coupling that underflows ends the
      // iterations at k at once; a zero s[k] is left to the iterations.)
      if (s[k] == 0 || !(std::fabs(s[k] * e[k]) <= kTiny)) {
        for (; l > 0; --l) {
          if (std::fabs(e[l]) <= tol) break;
          if (std::fabs(s[l - 1]) <= tol) {
            cancel = true;
            break;
          }
        }
      }
      if (cancel) {
        const int nm = l - 1;
        double c = 0, sn = 1;
        for (int i = l; i <= k; ++i) {
          const double f = sn * e[i];
          e[i] *= c;
          if (std::fabs(f) <= tol) break;
          const double g = s[i];
          const double h = hyp(f, g);
          s[i] = h;
          c = g / h;
          sn = -f / h;
          rotate(a, lda, m, nm, i, c, sn);
        }
      }
      const double z = s[k];
      if (l == k) {
        // Converged: the singular value made non-negative.
        if (z < 0) {
          s[k] = -z;
          if (with_v)
            for (int j = 0; j < n; ++j) v[static_cast<long>(j) * ldv + k] = -v[static_cast<long>(j) * ldv + k];
        }
        break;
      }
      if (iterations >= kMaxIterations) return -(k + 1);
      // The shift from the trailing 2 x 2 block.
      double x = s[l];
      const int nm = k - 1;
      double y = s[nm];
      double g = e[nm];
      double h = e[k];
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2 * h * y);
      g = hyp(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + with_sign(g, f))) - h)) / x;
      // The QR sweep from l to k.
      double c = 1, sn = 1;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = e[i];
        y = s[i];
        h = sn * g;
        g = c * g;
        double r = hyp(f, h);
        e[j] = r;
        c = f / r;
        sn = h / r;
        f = x * c + g * sn;
        g = g * c - x * sn;
        h = y * sn;
        y *= c;
        if (with_v) rotate(v, ldv, n, j, i, c, sn);
        r = hyp(f, h);
        s[j] = r;
        if (r != 0) {
          c = f / r;
          sn = h / r;
        }
        f = c * g + sn * y;
        x = c * y - sn * g;
        rotate(a, lda, m, j, i, c, sn);
      }
      e[l] = 0;
      e[k] = f;
      s[k] = x;
    }
  }
  return 0;
}

void zsvdsor(int m, int n, double* a, int lda, double* v, int ldv, double* s, bool with_v) {
  auto A = [&](int i, int j) -> double& { return a[static_cast<long>(i) * lda + j]; };
  auto V = [&](int i, int j) -> double& { return v[static_cast<long>(i) * ldv + j]; };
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
    if (with_v)
      for (int i = 0; i < n; ++i) look(V(i, j));
    const double decide = std::fabs(sum) <= near ? pick : sum;
    if (decide < 0) {
      for (int i = 0; i < m; ++i) A(i, j) = -A(i, j);
      if (with_v)
        for (int i = 0; i < n; ++i) V(i, j) = -V(i, j);
    }
  }
  // Decreasing order by selection; equal values keep theirs.
  for (int j = 0; j < n; ++j) {
    int best = j;
    for (int k = j + 1; k < n; ++k)
      if (s[k] > s[best]) best = k;
    if (best == j) continue;
    std::swap(s[j], s[best]);
    for (int i = 0; i < m; ++i) std::swap(A(i, j), A(i, best));
    if (with_v)
      for (int i = 0; i < n; ++i) std::swap(V(i, j), V(i, best));
  }
}

int zsvd(int m, int n, double* a, double* v, double* s, double* e) {
  const bool with_v = v != a;
  const double anorm = zsvd1(m, n, a, n, v, n, s, e, with_v);
  const int rc = zsvd2(m, n, a, n, v, n, s, e, with_v, anorm);
  if (rc != 0) return rc;
  zsvdsor(m, n, a, n, v, n, s, with_v);
  return 0;
}

}  // namespace qor
