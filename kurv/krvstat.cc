#include "kurv/krvstat.h"

#include <cmath>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "numeric/zigamma.h"
#include "numeric/zreltol.h"

namespace qor::kurv {

KrvStats krvstats(const KrvFit& fit, bool intercept, double singular, double sigsq, bool uncorrected) {
  KrvStats s;
  const double miss = qor_missing_value();
  const int np = static_cast<int>(fit.parms.size());
  const auto un = static_cast<size_t>(np);
  s.n = fit.nused;
  s.sse = fit.loss ? fit.sum_wrr : fit.sse;
  s.ut = fit.y.wyy();
  // The floor below which SSE and SSR count as 0 is on the scale of the
  // responses: a fixed one would zero both for any fit of small responses.
  const double floor = krvfloor(singular, s.ut);
  if (s.ut < singular && std::fabs(s.sse) < floor) s.sse = 0;
  s.ssr = s.ut - s.sse;
  if (std::fabs(s.ssr) < floor) s.ssr = 0;
  // An exact fit determines a dependent parameter whose derivative column
  // ties it to no estimable one: its standard error is 0 and it counts no
  // degree of freedom (status '2').
  s.status = fit.pivots;
  if (fit.sum_wrr < krvfloor(1e-12, s.ut) && fit.untied.size() == un)
    for (size_t j = 0; j < un; ++j)
      if (s.status[j] == '0' && fit.untied[j] != 0) s.status[j] = '2';
  int p = 0;
  for (char c : s.status) p += c == '1' ? 1 : 0;
  if (fit.rank >= 0) p = fit.rank;
  s.df_model = p - (uncorrected ? 0 : static_cast<int>(fit.lagr.size()));
  s.df_error = s.n - s.df_model;
  s.ct = fit.y.corrected();
  // The corrected total is a difference of sums about the first response,
  // each with rounding of order n u times their size, of responses that
  // carry a rounding of u times their own size: within that it is 0 (a
  // constant response), and the model has nothing to explain beside the
  // constant.
  constexpr double kU = 1.1102230246251565e-16;
  if (znegligible(s.ct, fit.y.wdd + kU * s.ut, 4 * (s.n + 1) * kU)) s.ct = 0;
  s.msr = s.df_model >= 1 ? s.ssr / s.df_model : miss;
  s.mse = s.df_error >= 1 ? s.sse / s.df_error : miss;
  s.f = s.probf = miss;
  if (!qor_is_missing(s.msr) && !qor_is_missing(s.mse) && s.mse != 0 && s.df_model > 0) {
    double f = miss, df1 = 0;
    if (!intercept) {
      f = s.msr / s.mse;
      df1 = s.df_model;
    } else if (s.n - 1 != s.df_error && s.ct > 0) {
      df1 = s.n - 1 - s.df_error;
      f = ((s.ct - s.sse) / df1) / s.mse;
    }
    // A negative F (the model fits worse than the constant alone) is shown
    // without a p-value.
    s.f = f;
    if (!qor_is_missing(f) && f >= 0) {
      const double pr = zprbf(f, df1, s.df_error);
      s.probf = pr < 0 ? miss : pr;
    }
  }
  const double sigma2 = !qor_is_missing(sigsq) ? sigsq : s.df_error > 0 ? s.sse / s.df_error : miss;
  double t95 = 0;
  if (s.df_error > 0 && zqt(0.975, s.df_error, &t95) != 0) t95 = miss;
  s.se.assign(un, miss);
  s.t = s.probt = s.lower = s.upper = s.se;
  for (int j = 0; j < np; ++j) {
    const auto jj = static_cast<size_t>(j);
    const double c = fit.cov_factor[jj * un + jj];
    if ((s.status[jj] != '1' && s.status[jj] != '2') || qor_is_missing(sigma2) || !(c >= 0)) continue;
    const double se = std::sqrt(sigma2 * c);
    s.se[jj] = se;
    if (!qor_is_missing(t95)) {
      s.lower[jj] = fit.parms[jj] - t95 * se;
      s.upper[jj] = fit.parms[jj] + t95 * se;
    }
    if (se > 0) {
      const double t = fit.parms[jj] / se;
      s.t[jj] = t;
      if (s.df_error > 0) {
        const double pr = zprbf(t * t, 1, s.df_error);
        s.probt[jj] = pr < 0 ? miss : pr;
      }
    }
  }
  // Constraint rows.
  double cq = miss;
  if (!fit.lagr.empty() && s.df_error > 1) {
    double q = 0;
    if (zprobin(0.95, 0.5, (s.df_error - 1) / 2.0, &q) == 0) cq = std::sqrt(s.df_error * q);
  }
  for (size_t k = 0; k < fit.lagr.size(); ++k) {
    const double est = fit.lagr[k];
    const double v = qor_is_missing(fit.lagr_var[k]) || qor_is_missing(sigma2) ? miss : fit.lagr_var[k] * sigma2;
    const double se = !qor_is_missing(v) && v >= 0 ? std::sqrt(v) : miss;
    s.c_est.push_back(est);
    s.c_se.push_back(se);
    s.c_lower.push_back(!qor_is_missing(se) && !qor_is_missing(cq) ? est - cq * se : miss);
    s.c_upper.push_back(!qor_is_missing(se) && !qor_is_missing(cq) ? est + cq * se : miss);
    const double t = !qor_is_missing(se) && se > 0 ? est / se : miss;
    s.c_t.push_back(t);
    double pv = miss;
    if (!qor_is_missing(t) && s.df_error > 1 && std::fabs(t) < 1.3407807929943e154) {
      const double x = std::min(t * t / s.df_error, 1.0);
      double ib = 0, dens = 0;
      if (zibeta(x, 0.5, (s.df_error - 1) / 2.0, &ib, &dens) == 0) pv = 1 - ib;
    }
    s.c_probt.push_back(pv);
  }
  if (!fit.hougaard.empty()) {
    s.skew.assign(un, miss);
    for (size_t k = 0; k < un && !qor_is_missing(sigma2); ++k) {
      const double v = sigma2 * fit.cov_factor[k * un + k];
      if (!(v < 5.643803094122288e102 && sigma2 < 1.3407807929943e154 && v > 1.491668147e-154)) continue;
      const double g = -fit.hougaard[k] * sigma2 * sigma2 / std::sqrt(v * v * v);
      if (std::fabs(g) <= 10) s.skew[k] = g;
    }
  }
  s.corr.assign(un * un, miss);
  for (int i = 0; i < np; ++i)
    for (int j = 0; j < np; ++j) {
      const auto ii = static_cast<size_t>(i), jj = static_cast<size_t>(j);
      const double di = std::sqrt(std::fmax(0.0, fit.cov_factor[ii * un + ii]));
      const double dj = std::sqrt(std::fmax(0.0, fit.cov_factor[jj * un + jj]));
      if (di > 0 && dj > 0 && !qor_is_missing(sigma2)) s.corr[ii * un + jj] = fit.cov_factor[ii * un + jj] / (di * dj);
    }
  return s;
}

}  // namespace qor::kurv
