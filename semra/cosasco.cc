// The asymptotic covariance Gamma of the sample moments, built in place in
// the weight store from the fourth-order moments of the raw-data pass: the
// distribution-free estimate for covariances (biased or unbiased), or the
// asymptotic covariance of correlations; on the way, two estimates of the
// multivariate kurtosis parameter.
//
// The distinct moments are the pairs (i, j), i >= j, numbered i(i+1)/2 + j;
// Gamma over them is stored packed again (WLS), or only its diagonal, one
// element per pair (DWLS).
#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/utilfile.h"
#include "numeric/zchol.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTinyNormal = 2.225073858507202e-308;

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

void io_failed(int code) {
  xprrlog(0, code);
  xexit(kExitUtilIo, 0);
}

}  // namespace

int64_t iisub(int i, int j, int k, int l) {
  const int64_t a = pk(i, j), b = pk(k, l);
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

void cosasco(SemraRun& run, int kind) {
  const int n = run.n;
  const int m = run.method;
  const bool wls = m == kMethodWls || m == kMethodLswls;
  const bool dwls = m == kMethodDwls || m == kMethodLsdwls;
  double* w = run.weights;
  const double* r = run.raw_moments.data();
  const double* sd = run.stds.data();
  const double* mean = run.means.data();

  // 1. Covariances about the means with the divisor D.
  const double D = zvardiv(run.vardef, run.nobs_used, 0, run.sum_weights);
  std::vector<double>& S = run.moments;
  const double c = run.divisor / D;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) S[static_cast<size_t>(pk(i, j))] = c * r[pk(i, j)] * sd[i] * sd[j];
  // 2. Uncorrected moments: subtract the means.
  if (run.noint != 0 && D > 0)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) S[static_cast<size_t>(pk(i, j))] -= mean[i] * mean[j];
  auto s = [&](int i, int j) { return S[static_cast<size_t>(pk(i, j))]; };

  // 3-4. Kurtosis estimates.
  run.mv_kurtosis[6] = run.mv_kurtosis[7] = missing();
  if (run.kurtosis && !dwls) {
    double A = 0, B = 0, C = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= j; ++k)
          for (int l = 0; l <= k; ++l) {
            const double mm = w[iisub(i, j, k, l)];
            const double d = s(i, j) * s(k, l) + s(i, k) * s(j, l) + s(i, l) * s(j, k);
            if (std::fabs(d) > kTinyNormal) A += mm / d;
            B += d * d;
            C += mm * d;
          }
    run.mv_kurtosis[6] = 24 * A / (static_cast<double>(n) * (n + 1) * (n + 2) * (n + 3)) - 1;
    if (B > C * kTinyNormal) run.mv_kurtosis[7] = C / B - 1;
  }

  // 5. Gamma.
  const double a_u = D * (D - 1) / ((D - 2) * (D - 3)), b_u = D / ((D - 2) * (D - 3));
  if (wls && (kind == kAsyBiased || kind == kAsyUnbiased)) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= i; ++k)
          for (int l = 0, lmax = k < i ? k : j; l <= lmax; ++l) {
            double& g = w[iisub(i, j, k, l)];
            g -= s(i, j) * s(k, l);
            if (kind == kAsyUnbiased)
              g = a_u * g - b_u * (s(i, k) * s(j, l) + s(i, l) * s(j, k) - 2 / (D - 1) * s(i, j) * s(k, l));
          }
  } else if (dwls && (kind == kAsyBiased || kind == kAsyUnbiased)) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double& g = w[pk(i, j)];
        g -= s(i, j) * s(i, j);
        if (kind == kAsyUnbiased) g = a_u * g - b_u * (s(i, i) * s(j, j) + (D - 3) / (D - 1) * s(i, j) * s(i, j));
      }
  } else if (wls && kind == kAsyCorr) {
    // a. Standardised fourth moments.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= i; ++k)
          for (int l = 0, lmax = k < i ? k : j; l <= lmax; ++l) {
            const double p = std::sqrt(s(i, i)) * std::sqrt(s(j, j)) * std::sqrt(s(k, k)) * std::sqrt(s(l, l));
            double& g = w[iisub(i, j, k, l)];
            g = p < kTinyNormal ? 0 : g / p;
          }
    auto rho = [&](int i, int j, int k, int l) { return w[iisub(i, j, k, l)]; };
    auto R = [&](int i, int j) { return r[pk(i, j)]; };
    // b. The new elements go to a utility file while the old ones are read.
    UtilFileOpenBlock block{};
    block.flags = 0x84000008u;
    void* f = nullptr;
    int rc = xcopen(&f, &block);
    if (static_cast<uint32_t>(rc) != kUtilOpened || f == nullptr) io_failed(rc);
    if ((rc = xcpoint(f, 0)) != 0) io_failed(rc);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= i; ++k)
          for (int l = 0, lmax = k < i ? k : j; l <= lmax; ++l) {
            const double v = rho(i, j, k, l) - 0.5 * R(i, j) * (rho(i, i, k, l) + rho(j, j, k, l)) -
                             0.5 * R(k, l) * (rho(k, k, i, j) + rho(l, l, i, j)) +
                             0.25 * R(i, j) * R(k, l) *
                                 (rho(i, i, k, k) + rho(i, i, l, l) + rho(j, j, k, k) + rho(j, j, l, l));
            if ((rc = xcwrite(f, &v, sizeof v)) != 0) io_failed(rc);
          }
    // c. The penalty of the variance moments.
    const double penalty = is_missing(run.wpenalty) ? 0.01 : run.wpenalty == 0 ? 0 : 1 / run.wpenalty;
    // d. Read them back; rows and columns of the variance moments are 0
    // but for their diagonal, the penalty.
    if ((rc = xcpoint(f, 0)) != 0) io_failed(rc);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= i; ++k)
          for (int l = 0, lmax = k < i ? k : j; l <= lmax; ++l) {
            double v;
            if ((rc = xcread(f, &v, sizeof v)) != 0) io_failed(rc);
            double& g = w[iisub(i, j, k, l)];
            if (i == j && k == l && i == k)
              g = penalty;
            else if (i == j || k == l)
              g = 0;
            else
              g = v;
          }
    if ((rc = xcclose(f, 1)) != 0) io_failed(rc);
  } else if (dwls && kind == kAsyCorr) {
    const double penalty = is_missing(run.wpenalty) ? 0.01 : run.wpenalty == 0 ? 0 : 1 / run.wpenalty;
    double* sa = run.scratch_a.data();
    double* ra = run.resid_array.data();
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const size_t e = static_cast<size_t>(pk(i, j));
        const double d1 = s(i, i) * s(j, j);
        const double d2 = s(i, i) * std::sqrt(s(i, i) * s(j, j));
        const double d3 = std::sqrt(s(i, i) * s(j, j)) * s(j, j);
        w[e] = d1 < kTinyNormal ? 0 : w[e] / d1;
        sa[e] = d2 < kTinyNormal ? 0 : sa[e] / d2;
        ra[e] = d3 < kTinyNormal ? 0 : ra[e] / d3;
      }
    // The fourth moments of the variables alone, before they are replaced.
    std::vector<double> rho_ii(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) rho_ii[static_cast<size_t>(i)] = sa[pk(i, i)];
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const size_t e = static_cast<size_t>(pk(i, j));
        const double rij = r[e];
        w[e] = w[e] + rij * rij * (w[e] / 2 + rho_ii[static_cast<size_t>(i)] / 4 + rho_ii[static_cast<size_t>(j)] / 4) -
               rij * (sa[e] + ra[e]);
      }
    for (int i = 0; i < n; ++i) w[pk(i, i)] = penalty;
  }
}

}  // namespace qor::semra
