// The statistics of KURV's final tables from a fit: the analysis of
// variance, the estimates with approximate standard errors, t tests and 95%
// limits, and the approximate correlation of the estimates. A statistic that
// cannot be computed is the ordinary missing value.
#pragma once

#include <vector>

#include "kurv/krvdud.h"

namespace qor::kurv {

struct KrvStats {
  // Per parameter: '1' estimated, '0' dependent (no standard error), '2'
  // dependent but determined by an exact fit (standard error 0, no degree
  // of freedom).
  std::vector<char> status;
  int n = 0;                     // observations used
  int df_model = 0, df_error = 0;
  double sse = 0, ssr = 0, ut = 0, ct = 0;
  double msr = 0, mse = 0, f = 0, probf = 0;
  std::vector<double> se, t, probt, lower, upper;
  std::vector<double> corr;      // n x n by rows
  // HOUGAARD: -S_k s^4 / (s^2 C_kk)^(3/2), missing beyond 10 in magnitude
  // or when it cannot be formed; empty without HOUGAARD.
  std::vector<double> skew;
  // Active constraints: multiplier estimates with standard errors, limits
  // (+- c SE, c from the beta quantile of the multipliers' t ratio), t values
  // and p-values.
  std::vector<double> c_est, c_se, c_lower, c_upper, c_t, c_probt;
};

// intercept: the model has an intercept (F compares it with the corrected
// total); singular: SINGULAR=; sigsq: SIGSQ= or missing.
// uncorrected: UNCORRECTEDDF (active constraints do not lower the model's
// degrees of freedom).
KrvStats krvstats(const KrvFit& fit, bool intercept, double singular, double sigsq, bool uncorrected = false);

}  // namespace qor::kurv
