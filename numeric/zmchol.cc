// Modified Cholesky factorisation of Schnabel and Eskow: a pivoted Cholesky
// (phase 1) for as long as the matrix is safely positive definite, then
// Gerschgorin-guided pivoting with a nondecreasing diagonal shift (phase 2),
// with an eigenvalue-based shift for the last 2 x 2 block.
#include "numeric/zmchol.h"

#include <cmath>

namespace {

// zmchol overwrites a packed symmetric matrix with the Cholesky factor of a permuted and, where
// needed, shifted copy, and returns the largest shift added. Phase 1 looks one step ahead before
// each elimination; once a remaining diagonal would get too small, phase 2 takes over at the same
// column and does not hand back. perm, e and g are indexed by pivoted position, so they have to
// follow the row interchanges.
constexpr double kEps = 1.110223024625157e-16;
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kSqrtTiny = 1.491668147e-154;

inline long row_start(long i) { return i * (i + 1) / 2; }
// The lower triangle is stored by rows: element (2, 1) is at 3 + 1 = 4, and (1, 2) maps to the
// same place.
inline double& at(double* a, long i, long j) { return i >= j ? a[row_start(i) + j] : a[row_start(j) + i]; }

// Symmetric interchange of rows and columns i < j on the whole packed lower
// triangle (the factor columns already formed move with their rows).
void swap_symmetric(double* a, int n, int i, int j) {
  if (i == j) return;
  if (i > j) {
    const int t = i;
    i = j;
    j = t;
  }
  for (int m = 0; m < i; ++m) std::swap(a[row_start(i) + m], a[row_start(j) + m]);
  std::swap(a[row_start(i) + i], a[row_start(j) + j]);
  // Between i and j, column i is exchanged with row j, as just one triangle is stored. Element (j,
  // i) maps to itself and is left alone.
  for (int m = i + 1; m < j; ++m) std::swap(a[row_start(m) + i], a[row_start(j) + m]);
  for (int m = j + 1; m < n; ++m) std::swap(a[row_start(m) + i], a[row_start(m) + j]);
}

// Negated Gerschgorin lower bounds of rows k .. n-1 of the trailing block.
void gerschgorin(double* a, int n, int k, double* g) {
  for (int i = k; i < n; ++i) {
    double s = 0.0;
    for (int j = k; j < n; ++j)
      if (j != i) s += std::fabs(at(a, i, j));
    // The disc's lower bound is the diagonal minus the off-diagonal sum, so a smaller g means a
    // safer pivot.
    g[i] = s - at(a, i, i);
  }
}

// Column k of L from the (shifted) pivot, and the trailing update.
void eliminate(double* a, int n, int k) {
  // The pivot must be positive: phase 1 tests for it, and phase 2 shifts it up to at least taugam
  // first.
  const double lkk = std::sqrt(at(a, k, k));
  at(a, k, k) = lkk;
  for (int j = k + 1; j < n; ++j) at(a, j, k) /= lkk;
  for (int j = k + 1; j < n; ++j) {
    const double ljk = at(a, j, k);
    if (ljk == 0.0) continue;
    for (int i = j; i < n; ++i) at(a, i, j) -= at(a, i, k) * ljk;
  }
}

}  // namespace

double zmchol(int n, int* perm, double tau1, double tau2, double* a, double* e, double* g) {
  // The default is about 4.8e-6.
  if (tau1 <= 0.0) tau1 = std::cbrt(kEps);
  if (tau2 <= 0.0) tau2 = std::cbrt(kEps);
  if (n <= 0) return 0.0;
  for (int k = 0; k < n; ++k) {
    perm[k] = k;
    g[k] = 0.0;
    if (e != nullptr) e[k] = 0.0;
  }
  double gamma = 0.0;
  bool phase1 = true;
  for (int i = 0; i < n; ++i) {
    const double d = at(a, i, i);
    gamma = std::fmax(gamma, std::fabs(d));
    // A negative diagonal element already rules out positive definiteness, so phase 1 is skipped
    // and the bounds are needed from column 0.
    if (d < 0.0) phase1 = false;
  }
  const double taugam = std::fmax(kTiny, tau1 * gamma);
  if (gamma <= kTiny) {
    double largest = 0.0;
    for (long t = 0; t < row_start(n); ++t) largest = std::fmax(largest, std::fabs(a[t]));
    if (largest <= kTiny) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) at(a, i, j) = 0.0;
        at(a, i, i) = kSqrtTiny;
        if (e != nullptr) e[i] = kTiny;
      }
    }
  }
  if (!phase1) gerschgorin(a, n, 0, g);

  // The main loop does not run for n = 1. A positive element gets no shift; -4 gets 4 + 4 tau2,
  // leaving 4 tau2 under the root.
  if (n == 1) {
    const double a00 = a[0];
    const double delta = a00 == 0.0 ? tau2 : std::fmax(0.0, tau2 * std::fabs(a00) - a00);
    a[0] = std::sqrt(a00 + delta);
    if (e != nullptr) e[0] = delta;
    return delta;
  }

  double delta = 0.0;
  for (int k = 0; k <= n - 2; ++k) {
    if (phase1) {
      int piv = k;
      for (int j = k + 1; j < n; ++j)
        if (at(a, j, j) > at(a, piv, piv)) piv = j;
      if (piv != k) {
        swap_symmetric(a, n, k, piv);
        std::swap(perm[k], perm[piv]);
      }
      const double akk = at(a, k, k);
      bool ends = akk <= 0.0;
      if (!ends) {
        double smallest = HUGE_VAL;
        for (int j = k + 1; j < n; ++j) {
          const double ajk = at(a, j, k);
          // Diagonal element j as it would be after eliminating column k. Testing before
          // eliminating leaves the block untouched if phase 2 has to take over. For
          // [[4,2],[2,1.5]] it is 1.5 - 4/4 = 0.5.
          smallest = std::fmin(smallest, at(a, j, j) - ajk * ajk / akk);
        }
        ends = smallest < taugam;
      }
      if (!ends) {
        eliminate(a, n, k);
        // The last diagonal has no step of its own; the look-ahead has just shown it to be at
        // least taugam.
        if (k == n - 2) at(a, n - 1, n - 1) = std::sqrt(at(a, n - 1, n - 1));
        continue;
      }
      phase1 = false;
      // Done after the interchange above, so g matches the current order of rows.
      gerschgorin(a, n, k, g);
    }
    if (k < n - 2) {
      int piv = k;
      for (int j = k + 1; j < n; ++j)
        if (g[j] < g[piv]) piv = j;
      if (piv != k) {
        swap_symmetric(a, n, k, piv);
        std::swap(perm[k], perm[piv]);
        std::swap(g[k], g[piv]);
      }
      double normj = 0.0;
      for (int i = k + 1; i < n; ++i) normj += std::fabs(at(a, i, k));
      // Brings the pivot up to the sum of its off-diagonal magnitudes and to taugam, never below
      // the shift used before. With pivot 1, normj 3 and no earlier shift, delta is 2.
      delta = std::fmax(delta, std::fmax(0.0, std::fmax(normj, taugam) - at(a, k, k)));
      if (e != nullptr) e[k] = delta;
      at(a, k, k) += delta;
      const double akk = at(a, k, k);
      if (akk != normj) {
        const double f = normj / akk - 1.0;
        // Updates the bounds without a new pass over the block. The shifted pivot is at least
        // normj up to rounding, so f is not positive and the bounds do not get worse. It needs
        // column k before eliminate divides it.
        for (int i = k + 1; i < n; ++i) g[i] += std::fabs(at(a, i, k)) * f;
      }
      eliminate(a, n, k);
    } else {
      double p = at(a, n - 2, n - 2);
      const double q = at(a, n - 1, n - 2);
      double r = at(a, n - 1, n - 1);
      // hi and lo below are the eigenvalues of the last block [[p, q], [q, r]].
      const double s = std::sqrt((p - r) * (p - r) + 4.0 * q * q);
      const double hi = ((p + r) + s) / 2.0;
      const double lo = ((p + r) - s) / 2.0;
      // After this shift the larger eigenvalue is at most 1/tau2 times the smaller. For p = r = 0,
      // q = 1, lo is -1 and delta comes just above 1.
      delta = std::fmax(std::fmax(0.0, delta), tau2 * std::fmax((hi - lo) / (1.0 - tau2), gamma) - lo);
      if (delta > 0.0) {
        p += delta;
        r += delta;
        if (e != nullptr) e[n - 2] = e[n - 1] = delta;
      }
      const double l00 = std::sqrt(p);
      const double l10 = l00 > kTiny ? q / l00 : 0.0;
      at(a, n - 2, n - 2) = l00;
      at(a, n - 1, n - 2) = l10;
      at(a, n - 1, n - 1) = std::sqrt(r - l10 * l10);
    }
  }
  return delta;
}
