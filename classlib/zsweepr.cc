// Sweeps with alias recording and with pivot choice by relative size, LU with
// scaled partial pivoting for small general systems and determinants, and
// modified Gram-Schmidt.
#include "classlib/zsweepr.h"

#include <cmath>
#include <cstring>

#include "frame/services.h"

namespace {

constexpr double kTiny = 2.225073858507202e-308;

// The packed lower triangle is stored by rows, so row i begins after 1 + 2 + ... + i entries. Row
// 3 begins at 6, and at(a, 1, 3) swaps its indices to reach element 6 + 1 = 7.
inline long row_start(long i) { return i * (i + 1) / 2; }
inline double& at(double* a, long i, long j) { return i >= j ? a[row_start(i) + j] : a[row_start(j) + i]; }

}  // namespace

int zlevswp(double* a, int k, int n, char* status, double* work, double tol, const LevAliasOut* alias) {
  zsweep(a, k, n, status, work, tol);
  const long s = alias != nullptr ? *alias->stride : 0;
  if (status[k] == '1') {
    if (alias != nullptr) alias->matrix[k * s + k] = 1.0;
    return 1;
  }
  // The alias entries must be read before the loop below clears row and column k. Entries within
  // tol are not written, so the alias matrix keeps whatever it held there.
  if (alias != nullptr)
    for (int i = 0; i < k; ++i)
      if (std::fabs(at(a, i, k)) > tol) alias->matrix[i * s + k] = at(a, i, k);
  for (int i = 0; i < n; ++i) at(a, i, k) = 0.0;
  return 0;
}

int zsweepr(double* a, int first, int last, int n, char* status, double* scale, double* work, double tol,
            double* logdet, const char* options) {
  const bool save = options != nullptr && std::strchr(options, 'd') != nullptr;
  const bool reset = options != nullptr && std::strchr(options, '0') != nullptr;
  const bool zero = options != nullptr && std::strchr(options, 'z') != nullptr;
  // The diagonal is saved before the first sweep because sweeping changes it, and later ratios
  // must refer to the starting values.
  if (save && scale != nullptr)
    for (int i = 0; i < n; ++i) scale[i] = at(a, i, i);
  if (reset) std::memset(status, '0', static_cast<size_t>(n));
  if (logdet != nullptr) *logdet = 0.0;
  const bool absolute = tol < 0.0;
  const double threshold = absolute ? -tol : tol;
  // Pivot size is judged here by ratio, so the kernel gets only a tiny bound that does not
  // second-guess the choice; its sign carries the absolute mode over.
  const double sweep_tol = absolute ? -kTiny : std::fmin(tol, kTiny);
  int count = 0;
  // round only limits the number of sweeps. The pivot comes from a fresh search each time, since
  // every sweep alters the remaining diagonal.
  for (int round = first; round <= last; ++round) {
    int chosen = -1;
    double best = 0.0;
    for (int i = first; i <= last; ++i) {
      if (status[i] == '1') continue;
      const double sc = scale != nullptr ? std::fabs(scale[i]) : 1.0;
      if (sc == 0.0) continue;
      double ratio = at(a, i, i) / sc;
      if (absolute) ratio = std::fabs(ratio);
      // Written as a negation so that a NaN ratio is rejected too.
      if (!(ratio > threshold)) continue;
      // The margin keeps near ties in index order: with ratios 0.5 and then 0.5 + 1e-9 the earlier
      // pivot stays chosen.
      if (chosen < 0 || ratio > best + 1.053671212772351e-08) {
        chosen = i;
        best = ratio;
      }
    }
    if (chosen < 0) break;
    // Read before the sweep, which overwrites this element.
    const double pivot = at(a, chosen, chosen);
    // A pivot the kernel refuses (a denormal one) ends the search.
    if (zsweep(a, chosen, n, status, work, sweep_tol) == 0) break;
    if (logdet != nullptr) *logdet += std::log(std::fabs(pivot));
    ++count;
  }
  if (zero)
    for (int k = first; k <= last; ++k)
      if (status[k] != '1')
        for (int i = 0; i < n; ++i) at(a, i, k) = 0.0;
  return count;
}

// Rows never move in memory. perm[k] names the stored row serving as pivot row k, and scales stays
// indexed by stored row. Multipliers replace the eliminated entries, beside the upper factor.
int zdecomps(int* sign, double* a, int16_t* perm, double* scales, int n) {
  auto A = [&](long i, long j) -> double& { return a[i * n + j]; };
  *sign = 1;
  int code = 0;
  for (int i = 0; i < n; ++i) {
    perm[i] = static_cast<int16_t>(i);
    double big = 0.0;
    for (int j = 0; j < n; ++j) big = std::fmax(big, std::fabs(A(i, j)));
    scales[i] = big == 0.0 ? 0.0 : 1.0 / big;
    if (big == 0.0) code = 1;
  }
  if (code != 0) return code;
  for (int k = 0; k < n - 1; ++k) {
    int best = k;
    double bestv = -1.0;
    for (int i = k; i < n; ++i) {
      // Scaling compares each candidate with its own row's largest entry. For rows (2, 1000) and
      // (1, 1) the values are 0.002 and 1, so the second row is chosen despite its smaller entry.
      const double v = std::fabs(A(perm[i], k)) * scales[perm[i]];
      if (v > bestv) {
        bestv = v;
        best = i;
      }
    }
    if (bestv < 5.684341886080804e-14) return 2;
    if (best != k) {
      std::swap(perm[best], perm[k]);
      *sign = -*sign;
    }
    const long pk = perm[k];
    for (int i = k + 1; i < n; ++i) {
      const long pi = perm[i];
      const double factor = A(pi, k) / A(pk, k);
      A(pi, k) = factor;
      if (factor != 0.0) zvaxpy(&A(pi, k + 1), &A(pi, k + 1), &A(pk, k + 1), n - k - 1, -factor);
    }
  }
  // The last pivot has nothing below it to eliminate, so the loop above never tests it.
  if (std::fabs(A(perm[n - 1], n - 1)) * scales[perm[n - 1]] < 5.684341886080804e-14) code = 3;
  return code;
}

// b is read through perm while x is filled in pivot order, so the two must not overlap. For A = (0
// 2; 1 1) and b = (4, 5), perm is (1, 0); the forward pass gives x = (5, 4), the backward pass (3,
// 2).
void zsolv(int n, const double* a, const double* b, double* x, const int16_t* perm) {
  for (int i = 0; i < n; ++i) {
    const double* row = a + static_cast<long>(perm[i]) * n;
    x[i] = b[perm[i]] - zinner(row, x, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    const double* row = a + static_cast<long>(perm[i]) * n;
    x[i] = (x[i] - zinner(row + i + 1, x + i + 1, n - i - 1)) / row[i];
  }
}

int zrecsol(double* a, double* b, int n, int m, double* work, int mode) {
  double* solution = work;
  double* rhs = work + n;
  double* scales = work + 2 * n;
  // The row order lives at the end of work, so mode 1 needs the same work array with this part
  // intact since mode 0.
  auto* perm = reinterpret_cast<int16_t*>(work + 3 * n);
  if (n > 32767) return 2;
  if (mode == 0 || mode == 2) {
    int sign = 1;
    const int code = zdecomps(&sign, a, perm, scales, n);
    if (mode == 2) {
      double* det = b;
      if (code != 0) {
        *det = 0.0;
        return code;
      }
      double logsum = 0.0;
      int negative = 0;
      for (int i = 0; i < n; ++i) {
        const double pivot = a[static_cast<long>(perm[i]) * n + i];
        const double u = std::fabs(pivot);
        if (u > 1.3407807929943e154) {
          *det = 1.7976931348623157e308;
          return 100;
        }
        if (u < 1.491668147e-154) {
          *det = 0.0;
          return 0;
        }
        // Summing logarithms keeps partial products from overflowing; signs are counted
        // separately. Pivots -2 and 3 with sign -1 give +6.
        logsum += std::log(u);
        if (pivot < 0.0) ++negative;
      }
      if (logsum > 709.78271289339) {
        *det = 1.7976931348623157e308;
        return 100;
      }
      *det = sign * (negative % 2 == 0 ? 1.0 : -1.0) * std::exp(logsum);
      return 0;
    }
    if (code != 0) return code;
  }
  for (int c = 0; c < m; ++c) {
    for (int i = 0; i < n; ++i) rhs[i] = b[static_cast<long>(i) * m + c];
    zsolv(n, a, rhs, solution, perm);
    for (int i = 0; i < n; ++i) b[static_cast<long>(i) * m + c] = solution[i];
  }
  return 0;
}

int zgsorth(int n, int m, const double* a, double* q, double* r) {
  std::memset(r, 0, sizeof(double) * row_start(m));
  for (int j = 0; j < m; ++j) {
    const double len = zvenorm(n, m, a + j);
    // Columns are first scaled to unit length, which makes the later dependence test relative.
    // Until column j is processed, its diagonal entry in r holds the original length.
    if (len <= 1.491668147e-154) {
      for (int i = 0; i < n; ++i) q[static_cast<long>(i) * m + j] = 0.0;
      r[row_start(j) + j] = 0.0;
    } else {
      for (int i = 0; i < n; ++i) q[static_cast<long>(i) * m + j] = a[static_cast<long>(i) * m + j] / len;
      r[row_start(j) + j] = len;
    }
  }
  int dependent = 0;
  for (int j = 0; j < m; ++j) {
    const double norm = zvenorm(n, m, q + j);
    if (norm <= 1.110223024625157e-13) {
      ++dependent;
      for (int i = j; i < m; ++i) r[row_start(i) + j] = 0.0;
      for (int i = 0; i < n; ++i) q[static_cast<long>(i) * m + j] = 0.0;
      continue;
    }
    r[row_start(j) + j] *= norm;
    for (int i = 0; i < n; ++i) q[static_cast<long>(i) * m + j] /= norm;
    for (int k = j + 1; k < m; ++k) {
      const double d = zvdotjj(q + j, m, q + k, m, n);
      // r(k, k) is still the original length of column k here, undoing the scaling. Columns (3, 4)
      // and (0, 5) give d = 0.8 and an entry of 4; the remaining norm 0.6 then makes the second
      // diagonal 3.
      r[row_start(k) + j] = d * r[row_start(k) + k];
      // Later columns are reduced at once, so their next products use what remains, not the
      // original columns.
      zvxayjj(q + k, m, q + j, m, n, -d);
    }
  }
  return dependent;
}
