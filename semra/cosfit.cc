// The fit summary of one estimation stage: the fit function at the
// estimates, the chi-square and the statistics derived from it, the
// independence model (a diagonal Sigma) that the comparative indices
// measure against, the predicted moment matrix, and the residuals that the
// residual step reads back from the moment-variance file.
//
// With n = N - 1 (N for uncorrected moments), F the fit value, F0 that of
// the independence model, df and df0 = q - p their degrees of freedom:
// chi-square n F, RMSEA sqrt((n F - df) / (n df)), CFI 1 - (n F - df)+ /
// (n F0 - df0)+, the non-normed index (F0/df0 - F/df) / (F0/df0 - 1/n), the
// normed index (F0 - F) / F0, the Bollen indices, ECVI, the information
// criteria from the chi-square with the raw N, Hoelter's critical N and the
// Wilson-Hilferty z of the chi-square.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zludec.h"
#include "numeric/zpgx2.h"
#include "numeric/zplbcnc.h"
#include "numeric/zreltol.h"
#include "numeric/zududec.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTiny = 2.225073858507202e-308;
constexpr double kEps = 1.110223024625157e-16;
constexpr double kSmall = 1.491668147e-154;
constexpr double kExpLimit = 709.78271289339;
constexpr double kNegligible = 1.053671212772351e-08;
constexpr double kLn10 = 2.302585092994046;

inline size_t pk(int64_t i, int64_t j) {
  return static_cast<size_t>(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i);
}

void io_failed(int code) {
  xprrlog(0, code);
  xexit(kExitUtilIo, 0);
}

// Solves the normal equations A d = b of the diagonal of the independence
// model (A packed of order p); false when A is singular.
bool solve_diagonal(int p, std::vector<double> a, std::vector<double>& b) {
  std::vector<int> pivots(static_cast<size_t>(p));
  DetInfo det{};
  if (zududec(p, 0.0, &det, a.data(), pivots.data()) != 0) return false;
  return zudusol(p, 1, 1, a.data(), b.data(), pivots.data()) == 0;
}

// One entry of the "Fit" factoid.
struct Factoid {
  void* object = nullptr;
  int failed = 0;  // the result of the first failing request
  void entry(int label, double value, int width, int decimals) {
    if (failed != 0) return;
    OtbArgument e[] = {otb_address(296, kOtbHandle, otbmsg(kSet, label)), otb_double(287, value),
                       otb_int(272, width), otb_int(270, decimals)};
    const int r = wobmth(object, nullptr, kOtbAddFactoid, 4, e);
    if (r < 0) failed = r;
  }
  void entry(void* label, double value, int width, int decimals) {
    if (failed != 0) return;
    OtbArgument e[] = {otb_address(296, kOtbHandle, label), otb_double(287, value), otb_int(272, width),
                       otb_int(270, decimals)};
    const int r = wobmth(object, nullptr, kOtbAddFactoid, 4, e);
    if (r < 0) failed = r;
  }
  void count(int label, int value) {
    if (failed != 0) return;
    OtbArgument e[] = {otb_address(296, kOtbHandle, otbmsg(kSet, label)), otb_int(287, value), otb_int(272, 5)};
    const int r = wobmth(object, nullptr, kOtbAddFactoid, 3, e);
    if (r < 0) failed = r;
  }
  void probability(int label, double value) {
    if (failed != 0) return;
    OtbArgument e[] = {otb_address(296, kOtbHandle, otbmsg(kSet, label)), otb_double(287, value),
                       otb_address(340, kOtbHandle, otbtxt("PVALUE6.4", -1))};
    const int r = wobmth(object, nullptr, kOtbAddFactoid, 3, e);
    if (r < 0) failed = r;
  }
};

}  // namespace

void* open_result_group(SemraRun& run, const char* name, int label, int* result) {
  OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_bool(435, false),
                     otb_address(138, kOtbHandle, otbtxt(name, -1)), otb_address(296, kOtbHandle, otbmsg(kSet, label))};
  *result = wobmth(run.otb_manager, nullptr, kOtbGroup, 4, g);
  return *result < 0 ? nullptr : g[0].value.address;
}

void release_object(void* object) {
  if (object == nullptr) return;
  const ObjectClass* cls = *static_cast<const ObjectClass* const*>(object);
  if (cls == nullptr || cls->release == nullptr) return;
  const int r = cls->release->release(object, cls->release_data, 4, 0, nullptr);
  if (r < 0) xprrlog(0, r);
}

bool open_supplementary(SemraRun& run) {
  if (run.group_supplementary != nullptr) return true;
  int r = 0;
  run.group_supplementary = open_result_group(run, "SupplementaryResults", 800, &r);
  if (r < 0) xprrlog(0, r);
  return r >= 0;
}

void close_supplementary(SemraRun& run) {
  release_object(run.group_supplementary);
  run.group_supplementary = nullptr;
}

namespace {

// ULS's function with each residual in units of its own moments,
// 0.5 sum over i, j of (s_ij - sigma_ij)^2 / (s_ii s_jj); infinite when a
// moment of a variable without variance has a residual.
double uls_relative_fit(const SemraRun& run) {
  const int p = run.n;
  const double* S = run.raw_moments.data();
  const std::vector<double>& r = run.fit.resid;
  if (r.size() < static_cast<size_t>(run.n_moments)) return std::numeric_limits<double>::infinity();
  double f = 0;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      const double e = r[pk(i, j)], size = S[pk(i, i)] * S[pk(j, j)];
      if (e == 0) continue;
      if (!(size > 0)) return std::numeric_limits<double>::infinity();
      f += (i == j ? 0.5 : 1.0) * e * e / size;
    }
  return f;
}

}  // namespace

double fnulmod(SemraRun& run) {
  const int p = run.n;
  const int64_t q = run.n_moments;
  const double* S = run.raw_moments.data();
  const double* W = run.weights;
  const auto up = static_cast<size_t>(p);
  auto diag_of_s = [&] {
    std::vector<double> d(up);
    for (int i = 0; i < p; ++i) d[static_cast<size_t>(i)] = S[pk(i, i)];
    return d;
  };
  // One variable: its variance is the only moment and the independence
  // model fits it exactly (the forms below leave a rounding of 1e-16).
  if (p == 1 && run.method_in_use >= kMethodUls && run.method_in_use <= kMethodDwls &&
      !(run.method_in_use == kMethodMl && S[0] < kTiny))
    return 0;
  switch (run.method_in_use) {
    case kMethodUls: {
      double f = 0;
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < i; ++j) f += S[pk(i, j)] * S[pk(i, j)];
      return f;
    }
    case kMethodGls: {
      // min over D of 0.5 tr((W D - I)^2): sum_j W_ij^2 d_j = W_ii.
      std::vector<double> a(static_cast<size_t>(q)), d(up);
      for (int i = 0; i < p; ++i) {
        d[static_cast<size_t>(i)] = W[pk(i, i)];
        for (int j = 0; j <= i; ++j) a[pk(i, j)] = W[pk(i, j)] * W[pk(i, j)];
      }
      if (!solve_diagonal(p, a, d)) {
        xpmlog(kSet, 521);
        d = diag_of_s();
      }
      double f = 0;
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) {
          const double w = W[pk(i, j)];
          f += i == j ? (w * d[static_cast<size_t>(i)] - 1) * (w * d[static_cast<size_t>(i)] - 1)
                      : w * w * d[static_cast<size_t>(i)] * d[static_cast<size_t>(j)];
        }
      return 0.5 * f;
    }
    case kMethodMl: {
      // -ln |R| for R the correlations of the input moments: the sum of
      // the log variances less ln |S| without the rounding of two sums of
      // large logarithms (an independence model of one variable is the
      // model itself, 0 exactly).
      for (int i = 0; i < p; ++i)
        if (S[pk(i, i)] < kTiny) return missing();
      std::vector<double> r(S, S + static_cast<size_t>(q));
      for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) r[pk(i, j)] = S[pk(i, j)] / std::sqrt(S[pk(i, i)] * S[pk(j, j)]);
      for (int i = 0; i < p; ++i) r[pk(i, i)] = 1;
      double det[2] = {0, 0};
      if (coschin(p, run.singular, det, r.data()) != 0 || !(det[0] > 0)) {
        double f = 0;
        for (int i = 0; i < p; ++i) f += std::log(S[pk(i, i)]);
        return f - run.log_det_input;
      }
      return -(std::log(det[0]) + det[1] * kLn10);
    }
    case kMethodWls: {
      // r = s - E d with E the diagonal positions; the normal equations
      // E'VE d = E'V s with V = (L L')^-1, then F0 = |L^-1 r|^2. The
      // inverse is formed in a copy: the factor stays in the weight store.
      const auto uq = static_cast<size_t>(q);
      std::vector<double> v(W, W + uq * (uq + 1) / 2);
      std::vector<double> d(up);
      if (coscinv(static_cast<int>(q), v.data()) == 0) {
        std::vector<double> a(static_cast<size_t>(q));
        for (int i = 0; i < p; ++i) {
          const size_t ii = pk(i, i);
          for (int k = 0; k <= i; ++k) a[pk(i, k)] = v[pk(static_cast<int64_t>(ii), static_cast<int64_t>(pk(k, k)))];
          double b = 0;
          for (int64_t m = 0; m < q; ++m) b += v[pk(static_cast<int64_t>(ii), m)] * S[m];
          d[static_cast<size_t>(i)] = b;
        }
        if (!solve_diagonal(p, a, d)) {
          xpmlog(kSet, 521);
          d = diag_of_s();
        }
      } else {
        xpmlog(kSet, 521);
        d = diag_of_s();
      }
      std::vector<double> r(S, S + uq);
      for (int i = 0; i < p; ++i) r[pk(i, i)] -= d[static_cast<size_t>(i)];
      if (cosfsub(static_cast<int>(q), 1, 0.0, W, r.data()) != run.weight_zero_rows) xexit(9999, 0);
      double f = 0;
      for (double x : r) f += x * x;
      return f;
    }
    case kMethodDwls: {
      double f = 0;
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < i; ++j) {
          const double r = S[pk(i, j)] * W[pk(i, j)];
          f += r * r;
        }
      return f;
    }
    default:
      return missing();
  }
}

void cosresi(SemraRun& run, double* x, int df, int active) {
  FitStats& st = run.stats;
  if (fit_at(run, x, -1.0) != 0) {
    xpmlog(kSet, 363);
    run.raise(108);
    return;
  }
  const int p = run.n;
  const int64_t q = run.n_moments;
  const auto uq = static_cast<size_t>(q);
  const int method = run.method_in_use;
  const double* S = run.raw_moments.data();
  const std::vector<double>& sigma = run.fit.sigma;
  const double N = run.nobs_used;
  const double n = run.noint > 0 ? N : N - 1;
  double F = run.fit.fit_value;
  double G = run.fit.fit_raw;

  // The chi-square; a negligible one is an exact fit. ULS's function is in
  // the squared units of the moments: each residual is judged against its
  // own moments' size, sqrt(s_ii s_jj).
  double chi = F * n;
  const double threshold = df <= 0 ? 1.110223024625157e-14 : df * 100 * kEps;
  if ((method == kMethodUls ? n * uls_relative_fit(run) : chi) < threshold) F = G = chi = run.fit.fit_value = 0;
  st.chi_square = chi;

  // The independence model.
  const double F0 = fnulmod(run);
  st.null_fit_value = F0;
  const double chi0 = is_missing(F0) ? missing() : F0 * n;
  st.chi_square_null = chi0;
  const int df0 = static_cast<int>(q) - p;

  // The predicted moments as OUTSTAT= rows.
  static const char* const kPredType[] = {"", "", "ULSPRED", "GLSPRED", "MAXPRED", "", "", "WLSPRED", "DWLSPRED"};
  if (run.ds_outstat != nullptr && method >= kMethodUls && method <= kMethodDwls) {
    std::vector<double> row(static_cast<size_t>(p));
    for (int i = 0; i < p; ++i) {
      for (int j = 0; j < p; ++j) row[static_cast<size_t>(j)] = sigma[pk(i, j)];
      cosfout_row(run, kPredType[method], run.var_name(i), row.data());
    }
  }

  // ln |Sigma|: the ML objective left it; the other methods factor a copy.
  double log_det = run.fit.ln_det_sigma;
  if (method != kMethodMl) {
    std::vector<double> copy(sigma.begin(), sigma.begin() + static_cast<std::ptrdiff_t>(uq));
    double det[2] = {0, 0};
    log_det = coschin(p, run.singular, det, copy.data()) == 0 ? std::log(det[0]) + det[1] * kLn10
                                                              : -1.7976931348623157e+308;
  }

  int r = 0;
  void* group = open_result_group(run, "FitSummary", 750, &r);
  Factoid fit;
  auto finish = [&](int failure) {
    if (failure < 0) xprrlog(0, failure);
    release_object(group);
  };
  if (r < 0) {
    finish(r);
    return;
  }
  if (run.pcorr) {
    const int width = run.cov || run.symatrix_input ? 0 : 7;
    r = matrix_table(run, "Zoru.Semra.PredModel", "PredModel", otbmsg(kSet, 752), sigma.data(), p, "sc", false,
                     width);
    if (r < 0) return finish(r);
    cosdet(run, "PredModelDet", 728, log_det, 606, "Zoru.Semra.PredModelDet");
  }

  // RMR and the residual file: the moment variances (unless the moment
  // step wrote them), the residuals and Sigma.
  std::vector<double> resid(uq);
  double ss = 0;
  for (size_t m = 0; m < uq; ++m) {
    const double rm = S[m] - sigma[m];
    ss += rm * rm;
    resid[m] = std::fabs(rm) < std::fabs(S[m]) * kNegligible ? 0 : rm;
  }
  st.rmr = std::sqrt(ss / static_cast<double>(q));
  int rc = 0;
  if (!run.moment_var_written) {
    run.moment_var_written = 1;
    std::vector<double> v(uq);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) v[pk(i, j)] = sigma[pk(i, j)] * sigma[pk(i, j)] + sigma[pk(i, i)] * sigma[pk(j, j)];
    if ((rc = xcpoint(run.uf_work2, 0)) != 0 || (rc = xcwrite(run.uf_work2, v.data(), static_cast<int>(uq * 8))) != 0)
      io_failed(rc);
  }
  if ((rc = xcpoint(run.uf_work2, static_cast<int>(8 * uq))) != 0 ||
      (rc = xcwrite(run.uf_work2, resid.data(), static_cast<int>(uq * 8))) != 0 ||
      (rc = xcwrite(run.uf_work2, sigma.data(), static_cast<int>(uq * 8))) != 0)
    io_failed(rc);

  // GFI and AGFI: 1 - G / D, D the method's weighted size of S.
  double D = 0;
  switch (method) {
    case kMethodUls:
      for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) D += (i == j ? 1 : 2) * S[pk(i, j)] * S[pk(i, j)];
      break;
    case kMethodGls:
      if (!run.inwgt_given) {
        D = p;
        break;
      }
      for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
          double ws = 0;
          for (int k = 0; k < p; ++k) ws += run.weights[pk(i, k)] * S[pk(k, j)];
          D += (i == j ? 1 : 2) * ws * ws;
        }
      break;
    case kMethodMl: {
      // tr((Sigma^-1 S)^2).
      std::vector<double> a(static_cast<size_t>(p) * static_cast<size_t>(p));
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) {
          double s = 0;
          for (int k = 0; k < p; ++k) s += run.fit.sigma_inv[pk(i, k)] * S[pk(k, j)];
          a[static_cast<size_t>(i * p + j)] = s;
        }
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) D += a[static_cast<size_t>(i * p + j)] * a[static_cast<size_t>(j * p + i)];
      break;
    }
    case kMethodWls: {
      std::vector<double> y(S, S + uq);
      if (cosfsub(static_cast<int>(q), 1, 0.0, run.weights, y.data()) != run.weight_zero_rows) xexit(9999, 0);
      for (double v : y) D += v * v;
      break;
    }
    case kMethodDwls:
      for (size_t m = 0; m < uq; ++m) D += run.weights[m] * S[m] * run.weights[m] * S[m];
      break;
    default:
      break;
  }
  st.gfi = st.agfi = missing();
  if (D > 0) {
    const double ratio = G / D;
    st.gfi = 1 - ratio;
    if (df > 0) st.agfi = 1 - static_cast<double>(q) * ratio / df;
  }

  if (!run.print_fit && run.ds_outram == nullptr) return finish(0);
  st.pgfi = df0 > 0 && !is_missing(st.gfi) ? df * st.gfi / df0 : missing();
  if (run.print_fit) {
    r = wobmth(run.otb_manager, nullptr, kOtbSection, 0, nullptr);
    if (r < 0) return finish(r);
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "factoid", 7), otb_address(144, kOtbObject, nullptr),
                        otb_int(148, -1), otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.Fit", -1)),
                        otb_address(138, kOtbHandle, otbtxt("Fit", -1)), otb_address(296, kOtbHandle, otbmsg(kSet, 751))};
    r = wobmth(run.otb_manager, nullptr, kOtbCreate, 7, mk);
    if (r < 0) return finish(r);
    fit.object = mk[2].value.address;
    fit.entry(365, F, 10, 4);
    fit.entry(366, st.gfi, 10, 4);
    fit.entry(367, st.agfi, 10, 4);
    fit.entry(368, st.rmr, 10, 4);
    if (df0 > 0 && !is_missing(st.gfi)) fit.entry(369, st.pgfi, 10, 4);
  }

  const bool chi_stats = method != kMethodUls && method != kMethodDwls && N >= 1;
  if (chi_stats) {
    const double tiny = kTiny;
    // A test on no degrees of freedom has no p-value (a saturated model
    // fits exactly by construction).
    st.p_chi_square = df > 0 ? zpgx2(chi, df) : missing();
    st.rmsea = 0;
    st.rmsea_lower = st.rmsea_upper = st.prob_close_fit = st.ecvi_lower = st.ecvi_upper = missing();
    const double c = method == kMethodMl ? n - p - 1 : n;
    if (N <= 1 || df <= 0) {
      st.ecvi = missing();
      if (N > 1 && df == 0 && c > 2 * static_cast<double>(q) * tiny) st.ecvi = 2 * static_cast<double>(q) / c;
    } else {
      const double chim = n * F, mm = n * df;
      if (chim > df) st.rmsea = std::sqrt((chim - df) / mm);
      const double alpha = run.alpha_rms_half;
      double lambda = 0;
      if (zncc(chim, df, alpha, &lambda) == 0) st.rmsea_upper = std::sqrt(lambda / mm);
      if (zncc(chim, df, 1 - alpha, &lambda) == 0) st.rmsea_lower = std::sqrt(lambda / mm);
      double lower = 0, upper = 0;
      if (zplbcnc(chim, df, mm * 0.0025000000000000005, &lower, &upper) == 0) st.prob_close_fit = 1 - lower;
      const double t = run.noadjdf ? run.model.n_par_model : run.model.n_par_model - active;
      const double u = static_cast<double>(q) + t;
      st.ecvi = c > 2 * t * tiny ? 2 * t / c + F : missing();
      const double ae = run.alpha_ecv_half;
      if (zncc(c * F, df, ae, &lambda) == 0 && u * tiny < c) st.ecvi_upper = (lambda + u) / c;
      if (zncc(c * F, df, 1 - ae, &lambda) == 0 && u * tiny < c) st.ecvi_lower = (lambda + u) / c;
    }
    const double tau = std::max(chi - df, 0.0);
    const double tau0 = is_missing(chi0) ? missing() : std::max(chi0 - df0, 0.0);
    st.cfi = is_missing(tau0) || tau0 < df0 * kEps * 1000 || std::fabs(tau0) <= tiny ? missing() : 1 - tau / tau0;
    st.adj_chi_square = st.p_adj_chi_square = st.rls_chi_square = st.cn_hoelter = missing();
    const double kappa = run.mv_kurtosis[1];
    const bool adjusted = (method == kMethodGls || method == kMethodMl) && !is_missing(kappa) && kappa > kSmall;
    if (adjusted) {
      st.adj_chi_square = chi / kappa;
      st.p_adj_chi_square = df > 0 ? zpgx2(st.adj_chi_square, df) : missing();
    }
    const bool rls = method == kMethodMl && !is_missing(G);
    if (rls) st.rls_chi_square = 0.5 * n * G;
    bool hoelter_note = false;
    if (chi > df * kEps * 10) {
      double xc = missing();
      const bool ok = df > 0 && zqc(0.95, df, &xc) == 0 && !is_missing(xc);
      if (ok) {
        if (std::fabs(xc) * 1000 * tiny < F) st.cn_hoelter = std::ceil(xc / F + 1);
      } else {
        hoelter_note = true;
      }
    }
    st.aic = chi - 2.0 * df;
    st.caic = chi - (std::log(N) + 1) * df;
    st.sbc = chi - df * std::log(N);
    st.parsim_nfi = st.bb_normed = st.bb_non_normed = st.z_test_wh = missing();
    if (df > 0) {
      const double ratio = chi / df;
      const double h = ratio <= tiny ? -708.3964185 : std::log(ratio) / 3;
      if (h < kExpLimit) {
        const double v = 2.0 / (9.0 * df);
        const double e = ratio <= tiny ? 0 : std::exp(h);
        st.z_test_wh = (e - (1 - v)) / std::sqrt(v);
      }
    }
    const double ce = -0.5 * (chi - df) / N;
    st.centrality = ce < kExpLimit ? std::exp(ce) : missing();
    const bool have0 = !is_missing(F0);
    if (have0 && df0 > 0 && df > 0 && n > 1) {
      const double a0 = F0 / df0 - 1 / n;
      if (std::fabs(a0) > kSmall) st.bb_non_normed = (F0 / df0 - F / df) / a0;
    }
    if (have0 && df0 > 0 && std::fabs(F0) > kSmall) {
      st.bb_normed = (F0 - F) / F0;
      st.parsim_nfi = static_cast<double>(df) / df0 * (F0 - F) / F0;
    }
    st.bollen_rho1 = st.bollen_delta2 = missing();
    if (have0 && df > 0 && df0 > 0 && std::fabs(F0 / df0) > kSmall) st.bollen_rho1 = (F0 / df0 - F / df) / (F0 / df0);
    if (have0 && n > 1 && std::fabs(F0 - df / n) > tiny) st.bollen_delta2 = (F0 - F) / (F0 - df / n);
    if (hoelter_note) xpmlog(kSet, 520, static_cast<double>(df));

    if (run.print_fit) {
      const double level_r = (1 - 2 * run.alpha_rms_half) * 100, level_e = (1 - 2 * run.alpha_ecv_half) * 100;
      fit.entry(530, chi, 10, 4);
      fit.count(531, df);
      fit.probability(532, st.p_chi_square);
      fit.entry(370, chi0, 10, 4);
      fit.count(371, df0);
      fit.entry(533, st.rmsea, 10, 4);
      fit.entry(otbmsgs(kSet, 534, level_r), st.rmsea_lower, 10, 4);
      fit.entry(otbmsgs(kSet, 535, level_r), st.rmsea_upper, 10, 4);
      fit.entry(536, st.ecvi, 10, 4);
      fit.entry(otbmsgs(kSet, 537, level_e), st.ecvi_lower, 10, 4);
      fit.entry(otbmsgs(kSet, 538, level_e), st.ecvi_upper, 10, 4);
      fit.entry(374, st.prob_close_fit, 10, 4);
      fit.entry(375, st.cfi, 10, 4);
      if (adjusted) {
        fit.entry(372, st.adj_chi_square, 10, 4);
        fit.probability(373, st.p_adj_chi_square);
      }
      if (rls) fit.entry(377, st.rls_chi_square, 10, 4);
      fit.entry(378, st.aic, 10, 4);
      fit.entry(379, st.caic, 10, 4);
      fit.entry(380, st.sbc, 10, 4);
      fit.entry(522, st.centrality, 10, 4);
      fit.entry(523, st.bb_non_normed, 10, 4);
      fit.entry(524, st.bb_normed, 10, 4);
      fit.entry(525, st.parsim_nfi, 10, 4);
      fit.entry(526, st.z_test_wh, 10, 4);
      fit.entry(527, st.bollen_rho1, 10, 4);
      fit.entry(528, st.bollen_delta2, 10, 4);
      fit.entry(529, st.cn_hoelter, 8, 0);
    }
  }
  if (fit.object != nullptr) {
    if (fit.failed == 0) {
      const int e = wobmth(fit.object, nullptr, kOtbEndRows, 0, nullptr);
      if (e < 0) fit.failed = e;
    }
    release_object(fit.object);
  }
  finish(fit.failed);
}

}  // namespace qor::semra
