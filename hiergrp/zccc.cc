// Cubic clustering criterion (see zccc.h).
#include "hiergrp/zccc.h"

#include <algorithm>
#include <cmath>

#include "frame/missing.h"
#include "frame/services.h"

// Computes the expected R-squared from a box whose sides are proportional to the singular values
// and whose first ps scaled sides multiply to q. It starts with at most q - 1 dimensions and drops
// trailing ones until each kept side is at least 1. Both results are set to missing first, so the
// early returns leave them that way.
int zccc(double n, int q, int p, const double* s, double* u, double rsq, double* ersq, double* ccc, int* pstar) {
  const double miss = qor_missing_value('.');
  *ersq = *ccc = miss;
  *pstar = 0;
  if (p <= 0 || !(s[0] > 0) || qor_is_missing(rsq) || q > n / 5) return 1;
  double e = 0;
  int ps = 0;
  if (q == 1) {
    e = 1;
  } else {
    ps = 1;
    const int top = std::min(q - 1, p);
    for (int i = 2; i <= top; ++i) {
      if (s[i - 1] > s[i - 2]) {
        xebug("SV passed to zcc not decreasing.");
        return 1;
      }
      if (s[i - 1] > s[0] * 1.053671212772351e-8 * 100) ++ps;
    }
    for (;;) {
      double prod = 1.0 / q;
      bool restart = false;
      for (int j = 1; j <= ps; ++j) {
        const double next = prod * (s[j - 1] / s[0]);
        if (next < 2.225073858507202e-308) {
          ps = j - 1;
          restart = true;
          break;
        }
        prod = next;
      }
      if (restart) {
        if (ps == 0) return 1;
        continue;
      }
      // Dividing by cc makes the first ps values of u multiply to q. With q = 3 and s = 10, 1, two
      // dimensions give about 5.48 and 0.55; the second is below 1, so ps drops to 1 and u1
      // becomes 3.
      const double cc = std::pow(prod, 1.0 / ps);
      for (int j = 1; j <= p; ++j) u[j - 1] = s[j - 1] / s[0] / cc;
      int cut = 0;
      for (int j = 1; j <= ps; ++j)
        if (u[j - 1] < 1) {
          cut = j;
          break;
        }
      if (cut == 0) break;
      ps = cut - 1;
      if (ps == 0) return 1;
    }
    double prod = 1;
    for (int j = 1; j <= ps; ++j) prod *= u[j - 1];
    if (std::fabs(prod / q - 1) > 0.0001) {
      xebug("zccc: nclus NE prod = %g", prod);
      return 1;
    }
    double num = 0, den = 0;
    for (int j = 1; j <= p; ++j) {
      const double uj = u[j - 1];
      num += j <= ps ? 1 / (n + uj) : uj * uj / (n + uj);
      den += uj * uj;
    }
    e = ((n - q) * (n - q) / n) * (1 + 4 / n) * num / den;
  }
  *pstar = ps;
  *ersq = 1 - e;
  const double v = 1 - rsq;
  // When either share is about zero the ratio or its logarithm is unusable, and ccc keeps the
  // missing value.
  if (std::min(e, v) > 1.110223024625157e-13)
    *ccc = std::sqrt(n * ps / 2) * std::log(e / v) / std::pow(0.001 + *ersq, 1.2);
  return 0;
}
