// LU factorisation with partial pivoting and a pivot tolerance, the inverse
// from the factors, and the mantissa and power-of-ten determinant.
#include "numeric/zludec.h"

#include <cmath>

namespace {

// zludec reduces the matrix column by column and leaves U, negated multipliers and the row choices
// in a and ipvt; zluinv needs exactly that layout to build the inverse in the same storage. The
// determinant is the product of the pivots, fed one at a time through qor_det_accumulate, with a
// sign change for each interchange.
constexpr double kTiny = 2.225073858507202e-308;

}  // namespace

// Multiplies the running determinant by d, keeping 1 <= |m| < 10.
void qor_det_accumulate(DetInfo* det, double d) {
  if (det->mantissa == 0.0 && det->exponent == 1.0) return;  // underflowed earlier
  det->mantissa *= d;
  // An infinite or undefined product has no decimal exponent to find.
  if (!std::isfinite(det->mantissa)) return;
  // Catches zero as well, which the scaling loop below could never bring up to 1.
  if (std::fabs(det->mantissa) <= kTiny) {
    det->mantissa = 0.0;
    det->exponent = 1.0;
    return;
  }
  // Example: mantissa 5 times d = 40 is 200, which becomes 2 with the exponent raised by 2.
  while (std::fabs(det->mantissa) < 1.0) {
    det->mantissa *= 10.0;
    det->exponent -= 1.0;
  }
  while (std::fabs(det->mantissa) >= 10.0) {
    det->mantissa /= 10.0;
    det->exponent += 1.0;
  }
}

int zludec(int n, int lda, double tol, DetInfo* det, double* a, int* ipvt) {
  auto at = [&](long i, long j) -> double& { return a[i * lda + j]; };
  if (det != nullptr) {
    det->mantissa = 1.0;
    det->exponent = 0.0;
  }
  int count = 0;
  for (int k = 0; k < n - 1; ++k) {
    int l = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(at(i, k)) > std::fabs(at(l, k))) l = i;
    ipvt[k] = l;
    // A negligible column is left as it stands, with no interchange or elimination, so the factors
    // do not serve for zluinv when the count is positive.
    if (std::fabs(at(l, k)) <= tol) {
      ++count;
      continue;
    }
    // Moves the pivot in column k alone. Columns to the right follow in the loop below, while
    // earlier multipliers stay in their rows; zluinv relies on this.
    if (l != k) std::swap(at(l, k), at(k, k));
    const double t = -1.0 / at(k, k);
    for (int i = k + 1; i < n; ++i) at(i, k) *= t;
    for (int j = k + 1; j < n; ++j) {
      const double v = at(l, j);
      if (l != k) {
        at(l, j) = at(k, j);
        at(k, j) = v;
      }
      // May skip the update but not the interchange above, which is needed even when v is 0.
      if (v == 0.0) continue;
      for (int i = k + 1; i < n; ++i) at(i, j) += v * at(i, k);
    }
  }
  if (n >= 1) {
    ipvt[n - 1] = n - 1;
    if (std::fabs(at(n - 1, n - 1)) <= tol) ++count;
  }
  if (det != nullptr) {
    if (count > 0) {
      det->mantissa = 0.0;
      det->exponent = 0.0;
    } else {
      for (int i = 0; i < n; ++i) {
        // For [[2,1],[4,3]] the rows swap and the pivots are 4 and -0.5: -1 * 4 * -0.5 = 2.
        if (ipvt[i] != i) det->mantissa = -det->mantissa;
        qor_det_accumulate(det, at(i, i));
        if (det->mantissa == 0.0) break;
      }
    }
  }
  return count;
}

int zluinv(int n, int lda, double* a, const int* ipvt, double* work) {
  auto at = [&](long i, long j) -> double& { return a[i * lda + j]; };
  for (int k = 0; k < n; ++k)
    if (at(k, k) == 0.0) return -1;
  // Inverse of U in place, column by column.
  for (int k = 0; k < n; ++k) {
    at(k, k) = 1.0 / at(k, k);
    const double t = -at(k, k);
    for (int i = 0; i < k; ++i) at(i, k) *= t;
    // Spreads the finished column k of the inverse over the later columns. Row k of U is read and
    // cleared first, because its place collects the inverse.
    for (int j = k + 1; j < n; ++j) {
      const double v = at(k, j);
      at(k, j) = 0.0;
      if (v == 0.0) continue;
      for (int i = 0; i <= k; ++i) at(i, j) += v * at(i, k);
    }
  }
  // inverse(U) * inverse(L), undoing the interchanges.
  for (int k = n - 2; k >= 0; --k) {
    // Column k is about to receive the result, so its multipliers move to work first.
    for (int i = k + 1; i < n; ++i) {
      work[i] = at(i, k);
      at(i, k) = 0.0;
    }
    for (int j = k + 1; j < n; ++j) {
      const double t = work[j];
      if (t == 0.0) continue;
      for (int i = 0; i < n; ++i) at(i, k) += t * at(i, j);
    }
    const int l = ipvt[k];
    // Interchanges act on columns here, and k runs downwards, because the elimination steps are
    // multiplied in from the right, last one first.
    if (l != k)
      for (int i = 0; i < n; ++i) std::swap(at(i, k), at(i, l));
  }
  return 0;
}
