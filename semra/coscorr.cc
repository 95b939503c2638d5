// The moment step of one BY group: the moment matrix is read (SYMATRIX,
// TYPE=CORR/COV/... data sets) or computed from the raw data; the number of
// observations and the variance divisor are settled; skewness, kurtosis and
// Mardia's multivariate kurtosis are computed; PARTIAL variables are
// partialled out; RIDGE applies; the moment matrix is inverted and its
// determinant reported; the weight matrix of the method is formed (WLS and
// DWLS: the inverse of the asymptotic covariance of the moments, or of its
// diagonal; GLS: the inverse of the moment matrix or of an INWGT= matrix);
// OUTSTAT= and OUTWGT= are written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zacorr.h"
#include "frame/zprlzm.h"
#include "frame/zrcorr.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zreltol.h"
#include "semra/cosbase.h"
#include "semra/cosstart.h"
#include "semra/semrarun.h"

namespace qor::semra {

namespace {

constexpr double kTinyNormal = 2.225073858507202e-308;
constexpr double kEps16 = 1.110223024625157e-16;
constexpr double kEps12 = 1.110223024625157e-12;
constexpr double kEps13 = 1.110223024625157e-13;
constexpr double kTinyRidge = 1.491668147e-154;
constexpr double kLn10 = 2.302585092994046;

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

bool weighted_moments(int m) { return m == kMethodWls || m == kMethodLswls || m == kMethodDwls || m == kMethodLsdwls; }
bool ls_method(int m) { return m == kMethodLsgls || m == kMethodLsml || m == kMethodLswls || m == kMethodLsdwls; }
bool wls_method(int m) { return m == kMethodWls || m == kMethodLswls; }

void io_failed(int code) {
  xprrlog(0, code);
  xexit(kExitUtilIo, 0);
}

// Outcome of the weight operation for WLS and DWLS.
enum class WeightResult { kGoOn, kAsUls, kFail };

// The automatic ridge value of a packed symmetric S: 0.001 above the
// smallest eigenvalue when it is below 0.001. The eigenvalue is that of S
// scaled to unit diagonal (by `scale`, the square roots of the diagonal),
// as the ridge multiplies the diagonal: a matrix in other units gets the
// same ridge. Returns -1 when no eigenvalue was found (r missing).
int ridge_value(int n, std::vector<double> s, const std::vector<double>& scale, double* r) {
  if (!is_missing(*r)) return 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) s[pk(i, j)] /= scale[static_cast<size_t>(i)] * scale[static_cast<size_t>(j)];
  std::vector<double> t(static_cast<size_t>(3 * n)), values(static_cast<size_t>(n)), scratch(static_cast<size_t>(5 * n));
  std::vector<int> tags(static_cast<size_t>(n));
  ztred3(n, s.data(), t.data());
  const int found = zbisect(n, -1, 0, t.data(), values.data(), tags.data(), scratch.data());
  if (found < 1) {
    *r = missing();
    return -1;
  }
  const double e = values[0];
  *r = e < 0 ? 0.001 - e : e < 0.001 ? 0.001 : 0;
  return 0;
}

class MomentStep {
 public:
  explicit MomentStep(SemraRun& r) : run(r), ps(r.stmt_list) {}
  int execute();

 private:
  SemraRun& run;
  ParsedStatement* ps;
  int a = 0, k = 0, n = 0, np = 0;  // VAR, PARTIAL, analysed and read variables
  int64_t q = 0;
  double Vr = 0, V = 0, D = 0, Dm = 0, D2 = 0, D3 = 0;
  bool inverse_ok = false;
  int p_inverse = 0;
  bool pass_done = false;  // the weight pass accumulated the kurtosis sums
  double top_values[5] = {}, top_weights[5] = {};
  int32_t top_numbers[5] = {};

  double* M() { return run.raw_moments.data(); }
  double* S() { return run.moments.data(); }
  int read();
  int divisors(double counted);
  void augment();
  void kurtosis();
  void partial();
  int scale_checks();
  void apply_ridge();
  WeightResult weights_w(int* code);
  int weights_g();
  void write_moment_variances(const double* diag, int64_t count);
  void takout();
  void putin(double penalty);
  void show_weights(bool moments_layout);
  int determinant_table(const char* name, int label, double logdet, int row_label, const char* templ) {
    const int r = cosdet(run, name, label, logdet, row_label, templ);
    if (r < 0) xexit(run.rc, 0);
    return r;
  }
};

int MomentStep::execute() {
  // 1. Entry.
  run.method_group = run.method;
  run.method_in_use = run.method;
  run.moment_var_written = 0;
  run.factor_pos[0] = run.factor_pos[1] = run.factor_pos[2] = 0;
  run.df_work = run.df;
  a = run.n_var;
  k = run.n_partial;
  n = run.n;
  np = a + k + (run.augment ? 1 : 0);
  q = run.n_moments;
  for (int i = 0; i < np; ++i) run.means[static_cast<size_t>(i)] = run.stds[static_cast<size_t>(i)] = missing();
  for (int i = 0; i < np; ++i) run.skew[static_cast<size_t>(i)] = run.kurt[static_cast<size_t>(i)] = missing();
  std::fill(run.raw_moments.begin(), run.raw_moments.end(), missing());
  if (run.weights != nullptr) std::fill(run.weights, run.weights + run.weights_size, missing());
  run.n_top = 0;

  // 2. The observation count before reading.
  const bool corrected = (run.noint == 0 && !run.ucov && !run.ucorr) || run.augment;
  const double corr = corrected ? 1 : 0;
  run.nobs_used = run.nobs_option;
  if (!is_missing(run.edf)) run.nobs_used = run.edf + corr;
  if (!is_missing(run.rdf) && !is_missing(run.nobs_used)) run.nobs_used -= run.rdf;

  // 3. Reading; 4, the divisors.
  int code = read();
  if (code != 0) return code;
  if (run.augment) augment();

  // 6. A changed divisor rescales the standard deviations.
  if (V != Vr) {
    // NOBS= (or EDF=, RDF=) may leave no divisor for the covariances.
    if (!(V > kTinyNormal)) {
      xpmlog(kSet, 498, run.nobs_used, V);
      return 8;
    }
    const double f = std::sqrt(Vr / V);
    for (int i = 0; i < np; ++i) run.stds[static_cast<size_t>(i)] *= f;
  }
  run.divisor = V;

  // 7. Covariances of the analysed variables.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      S()[pk(i, j)] = run.symatrix_input ? M()[pk(i, j)] : M()[pk(i, j)] * run.stds[static_cast<size_t>(i)] * run.stds[static_cast<size_t>(j)];

  // 8. A constant variable of uncorrected moments is the intercept.
  if (run.noint != 0 && !run.symatrix_input) {
    const double c = run.nobs_used / V;
    for (int i = 0; i < n; ++i) {
      if (run.augment && i == a) continue;
      const double sii = S()[pk(i, i)], mi = run.means[static_cast<size_t>(i)];
      if (mi != 0 && std::fabs(sii - c * c * mi * mi) <= sii * kEps16) {
        run.noint = -(i + 1);
        const std::string name = run.var_name(i);
        xpmlog(kSet, 7, static_cast<int>(name.size()), name.data());
      }
    }
    if (run.augment) run.noint = -(a + 1);
  }

  // 9. Multivariate kurtosis results start missing.
  for (double& v : run.mv_kurtosis) v = missing();

  // 10. The inverse covariance matrix for the data passes.
  inverse_ok = false;
  if (weighted_moments(run.method) || run.kurtosis || run.ds_outstat != nullptr) {
    if (V != D)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) S()[pk(i, j)] *= V / D;
    if (run.noint != 0)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) S()[pk(i, j)] -= run.means[static_cast<size_t>(i)] * run.means[static_cast<size_t>(j)];
    const int constant = run.noint < 0 ? -run.noint - 1 : -1;
    p_inverse = a;
    if (constant >= 0 && constant < a) {
      // Drop row and column `constant`.
      std::vector<double> t;
      for (int i = 0; i < a; ++i)
        for (int j = 0; j <= i; ++j)
          if (i != constant && j != constant) t.push_back(S()[pk(i, j)]);
      std::copy(t.begin(), t.end(), S());
      p_inverse = a - 1;
    }
    if (coschin(p_inverse, run.singular, run.det_pair, S()) == 0) {
      inverse_ok = true;
    } else if (run.raw_data) {
      xpmlog(kSet, 8);
    }
  }

  // 11. The weight matrix of WLS and DWLS.
  bool skip_to_partial = false;
  if (weighted_moments(run.method)) {
    const WeightResult w = weights_w(&code);
    if (w == WeightResult::kFail) return code;
    if (w == WeightResult::kAsUls) {
      run.method_group = kMethodUls;
      skip_to_partial = true;
    }
  }

  // 12. Skewness, kurtosis and Mardia's coefficient.
  if (!skip_to_partial && run.raw_data && (run.kurtosis || run.ds_outstat != nullptr)) kurtosis();

  // 13. PARTIAL variables.
  if (k > 0) partial();
  run.n_after_partial = run.nobs_used;

  // 14. Scale checks.
  if (!run.symatrix_input) {
    code = scale_checks();
    if (code != 0) return code;
  }

  // 15. OUTSTAT=.
  if (run.ds_outstat != nullptr) cosfout(run, 1);

  // 16. RIDGE.
  apply_ridge();

  // 17. Inverse and determinant of the moment matrix.
  std::copy(run.raw_moments.begin(), run.raw_moments.begin() + q, run.moments.begin());
  run.input_pivots.assign(static_cast<size_t>(n), 0.0);
  if (coschin(n, run.singular, run.det_pair, S(), run.input_pivots.data()) == 0) {
    run.log_det_input = std::log(run.det_pair[0]) + run.det_pair[1] * kLn10;
  } else {
    run.input_pivots.clear();
    run.log_det_input = missing_minus_inf();
    if (run.method == kMethodLsgls || run.method == kMethodLsml) {
      // The GLS or ML stage needs the inverse: it is set aside, as the
      // weighted stages are when their weights cannot be had.
      const char* stage = run.method == kMethodLsml ? "ML" : "GLS";
      xpmlog(kSet, 53, stage);
      run.method_group = kMethodUls;
      xpmlog(kSet, 24);
    } else if (run.method == kMethodGls || run.method == kMethodMl) {
      xpmlog(kSet, 25);
      return 6;
    }
  }
  if (run.pcorr) {
    const char* name = run.cov ? "InCovDet" : "InCorrDet";
    const std::string templ = std::string("Zoru.Semra.") + name;
    determinant_table(name, 728, run.log_det_input, 606, templ.c_str());
  }

  // 18. The GLS weight matrix.
  if (run.method_group == kMethodGls || run.method_group == kMethodLsgls) {
    code = weights_g();
    if (code != 0) return code;
  }
  // 19. Start values: the exogenous covariances from the sample, random
  // ones with RANDOM=, those computed from the moments, START= for the rest.
  cosstart(run);
  // 20. The input summaries.
  if (run.print_on) cospcor(run, k);
  return 0;
}

int MomentStep::read() {
  double counted = missing();
  int rcode = 0;
  if (run.symatrix_input) {
    run.sum_weights = missing();
    rcode = cosfico(run);
    counted = run.nobs_used;
    Vr = V = run.divisor;
  } else if (run.raw_data) {
    rcode = zacorr(run.ds_data, ps, kSlotAll, kSlotFreq, kSlotWeight, run.noint != 0 ? 1 : 0, M(),
                   run.means.data(), run.stds.data(), run.moments.data(), run.vardef, &V, &run.sum_weights, &counted);
    Vr = V;
  } else {
    int unc = run.noint != 0 ? 1 : 0, zero_means = 0;
    rcode = zrcorr(run.ds_data, 'R', ps, kSlotAll, &unc, run.data_type, M(), run.means.data(), run.stds.data(),
                   run.moments.data(), run.vardef, &V, &run.sum_weights, &counted, &zero_means);
    run.means_unknown = zero_means != 0;
    if (unc != 0 && run.noint == 0) run.noint = 1;
    Vr = V;
  }
  run.raise(rcode);
  if (rcode > 4) return 1;
  // Values too large in magnitude overflow the sums of squares: the
  // moments and standard deviations would not be numbers.
  const int read = a + k;
  const int64_t read_moments = static_cast<int64_t>(read) * (read + 1) / 2;
  bool finite = true;
  for (int64_t m = 0; m < read_moments && finite; ++m) finite = is_missing(M()[m]) || std::isfinite(M()[m]);
  for (int i = 0; i < read && finite && !run.symatrix_input; ++i) {
    const double sd = run.stds[static_cast<size_t>(i)];
    finite = is_missing(sd) || std::isfinite(sd);
  }
  if (!finite) {
    const DataSetLabel d = data_set_label(run.ds_data);
    xpmlog(kSet, 15, d.lib_len(), d.library.data(), d.mem_len(), d.member.data());
    return 1;
  }
  return divisors(counted);
}

int MomentStep::divisors(double counted) {
  if (is_missing(run.nobs_used)) {
    run.nobs_used = counted;
    const double corr = ((run.noint == 0 && !run.ucov && !run.ucorr) || run.augment) ? 1 : 0;
    if (!is_missing(run.edf)) run.nobs_used = run.edf + corr;
    if (!is_missing(run.rdf) && !is_missing(run.nobs_used)) run.nobs_used -= run.rdf;
  }
  const double N = run.nobs_used, W = run.sum_weights;
  const double p0 = run.noint == 0 ? 1 : 0;
  V = zvardiv(run.vardef, N, p0, W);
  D = zvardiv(run.vardef, N, 0, W);
  Dm = zvardiv(run.vardef, N, -p0, W);
  D2 = zvardiv(run.vardef, N, 2 * p0, W);
  D3 = zvardiv(run.vardef, N, 3 * p0, W);
  if (N <= n || V <= kEps16) {
    if (is_missing(run.edf) && is_missing(run.rdf))
      xpmlog(kSet, 5, N, n);
    else
      xpmlog(kSet, 6, N, n, counted, run.edf, run.rdf);
    if (N < 1) {
      // Why nothing can be analysed: an empty data set, no observation
      // with values of all the variables, or a count below 1.
      const DataSetLabel d = data_set_label(run.ds_data);
      int32_t observations = -1;
      xoinfo(run.ds_data, kDsItemNobs, &observations);
      if (run.raw_data && observations == 0)
        xpmlog(kSet, 2, d.lib_len(), d.library.data(), d.mem_len(), d.member.data());
      else if (run.raw_data && counted == 0)
        xpmlog(kSet, 4, d.lib_len(), d.library.data(), d.mem_len(), d.member.data());
      else
        xpmlog(kSet, 14, N);
      return 8;
    }
  }
  return 0;
}

void MomentStep::augment() {
  // Means and standard deviations of the PARTIAL variables move one up; the
  // intercept comes in at index a.
  for (int i = np - 1; i > a; --i) {
    run.means[static_cast<size_t>(i)] = run.means[static_cast<size_t>(i - 1)];
    run.stds[static_cast<size_t>(i)] = run.stds[static_cast<size_t>(i - 1)];
  }
  const double c = Vr > kTinyNormal ? std::sqrt(run.nobs_used / Vr) : 0;
  run.means[static_cast<size_t>(a)] = 1;
  run.stds[static_cast<size_t>(a)] = c;
  const int old = np - 1;
  std::vector<double> m(static_cast<size_t>(np) * (np + 1) / 2, 0.0);
  auto at = [&](int i) { return i < a ? i : i + 1; };
  for (int i = 0; i < old; ++i)
    for (int j = 0; j <= i; ++j) m[static_cast<size_t>(pk(at(i), at(j)))] = M()[pk(i, j)];
  for (int i = 0; i < np; ++i) {
    if (i == a) continue;
    const double sd = run.stds[static_cast<size_t>(i)];
    m[static_cast<size_t>(pk(a, i))] = sd == 0 ? 0 : run.means[static_cast<size_t>(i)] / sd * c;
  }
  m[static_cast<size_t>(pk(a, a))] = 1;
  std::copy(m.begin(), m.end(), M());
}

void MomentStep::kurtosis() {
  const bool pass_in_weights = weighted_moments(run.method) && !run.inwgt_given;
  if (!pass_in_weights || !pass_done) {
    const int code = coskurt(run, kSlotVar, kSlotFreq, kSlotWeight, inverse_ok ? S() : nullptr, top_values,
                             top_numbers, top_weights);
    if (code > 4) {
      xpmlog(kSet, 16);
      run.kurtosis = 0;
      return;
    }
  }
  const int constant = run.noint < 0 ? -run.noint - 1 : -1;
  // b. Standard deviations with the divisor D.
  std::vector<double> sdd(static_cast<size_t>(a));
  for (int i = 0; i < a; ++i) {
    const double sd = run.stds[static_cast<size_t>(i)], m = run.means[static_cast<size_t>(i)];
    if (run.noint != 0) {
      const double r = D > kEps16 ? (V * sd * sd - D * m * m) / D : 0;
      sdd[static_cast<size_t>(i)] = r > 0 ? std::sqrt(r) : 0;
    } else {
      sdd[static_cast<size_t>(i)] = sd * std::sqrt(V / D);
    }
  }
  // c. Skewness and kurtosis of each VAR variable.
  if (D <= 3.000000000000001) {
    for (int i = 0; i < a; ++i) run.skew[static_cast<size_t>(i)] = run.kurt[static_cast<size_t>(i)] = missing();
  } else {
    const double A = D / (V * D2), B = Dm * A / D3, C = 3 * (V / D2) * (V / D3);
    for (int i = 0; i < a; ++i) {
      double& sk = run.skew[static_cast<size_t>(i)];
      double& ku = run.kurt[static_cast<size_t>(i)];
      const double sum3 = sk, sum4 = ku;
      if (i == constant) {
        sk = 0;
        ku = -3;
        continue;
      }
      const double s = sdd[static_cast<size_t>(i)] * std::sqrt(D / V);
      const double v = run.biaskur ? D * sdd[static_cast<size_t>(i)] * sdd[static_cast<size_t>(i)] : s * s;
      const double mean = run.means[static_cast<size_t>(i)];
      if (v <= mean * mean * kEps16 || v <= kTinyRidge) {
        sk = 0;
        ku = -3;
      } else if (run.biaskur) {
        sk = std::sqrt(D) * sum3 / std::pow(v, 1.5);
        ku = D * sum4 / (v * v) - 3;
      } else {
        sk = A * sum3 / (s * s * s);
        ku = B * sum4 / (s * s * s * s) - C;
      }
    }
  }
  // d. Mardia's coefficient.
  if (inverse_ok) {
    const double p = p_inverse;
    const double e = p * (p + 2);
    const double that = run.mv_kurtosis[0] / D - e;
    const double scale = std::sqrt(8 * e / D);
    run.mv_kurtosis[0] = that;
    run.mv_kurtosis[1] = (e + that) / e;
    run.mv_kurtosis[2] = that / e;
    if (run.nobs_used > 0) {
      run.mv_kurtosis[3] = that / scale;
      run.n_top = 0;
      for (int t = 0; t < 5; ++t) {
        if (top_numbers[t] == 0) break;
        run.top_contrib[t] = (top_values[t] - e) / scale;
        run.top_obs[t] = top_numbers[t];
        ++run.n_top;
      }
    }
  }
  // e. Mean scaled univariate kurtosis.
  double sum = 0, adjusted = 0;
  bool any_missing = false;
  int count = 0;
  const double pp = p_inverse > 0 ? p_inverse : a;
  for (int i = 0; i < a; ++i) {
    if (i == constant) continue;
    const double ku = run.kurt[static_cast<size_t>(i)];
    if (is_missing(ku)) any_missing = true;
    sum += ku;
    adjusted += std::max(ku, -6 / (pp + 2));
    ++count;
  }
  if (any_missing || count == 0) {
    run.mv_kurtosis[4] = run.mv_kurtosis[5] = missing();
  } else {
    run.mv_kurtosis[4] = sum / (3 * pp);
    run.mv_kurtosis[5] = adjusted / (3 * pp);
  }
}

void MomentStep::partial() {
  double N = run.nobs_used;
  if (N <= k) {
    xpmlog(kSet, 17, k, N);
    N = run.nobs_used = k;
  }
  std::string status(static_cast<size_t>(2 * np), '0');
  std::vector<double> work(static_cast<size_t>(np));
  // Each variable's variance before partialling: what its partialled
  // variance is judged against.
  std::vector<double> before(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) before[static_cast<size_t>(i)] = M()[pk(i, i)];
  int kp = k;
  for (int s = 0; s < k; ++s) {
    const int index = n + s;
    zsweep(M(), index, np, status.data(), work.data(), run.singular);
    if (status[static_cast<size_t>(index)] == '0') {
      --kp;
      for (int j = 0; j < np; ++j) M()[pk(index, j)] = 0;
    }
  }
  const std::string vd = field_text(run.vardef, 8);
  const bool df_kind = vd.compare(0, 2, "DF") == 0 || vd.compare(0, 3, "WDF") == 0;
  const double d = kp + (run.noint <= 0 && df_kind ? 1 : 0);
  const double Vold = run.divisor;
  const double Vnew = zvardiv(run.vardef, N, d, run.sum_weights);
  if (vd == "DF") run.nobs_used = N - kp;
  if (vd == "WDF") run.sum_weights -= kp;
  const double c = Vnew > 0 ? std::sqrt(Vold / Vnew) : 0;
  run.divisor = Vnew;
  for (int i = 0; i < n; ++i)
    if (!(M()[pk(i, i)] > zreltol(kEps12, before[static_cast<size_t>(i)])))
      for (int j = 0; j < n; ++j) M()[pk(i, j)] = 0;
  std::vector<double> r(static_cast<size_t>(n));
  zcovcor(n, M(), r.data());
  for (int i = 0; i < n; ++i) run.stds[static_cast<size_t>(i)] *= c * r[static_cast<size_t>(i)];
  for (int i = 0; i < n; ++i)
    if (!(M()[pk(i, i)] > kEps13)) M()[pk(i, i)] = 0;
}

int MomentStep::scale_checks() {
  if (run.noint < 0) {
    const double Vnew = zvardiv(run.vardef, run.nobs_used, 1, run.sum_weights);
    if (std::fabs(Vnew - run.divisor) > kEps16) {
      xpmlog(kSet, 18, Vnew);
      const double f = Vnew > kEps16 ? std::sqrt(run.divisor / Vnew) : 0;
      for (int i = 0; i < n; ++i) run.stds[static_cast<size_t>(i)] *= f;
      run.divisor = Vnew;
    }
  }
  bool any = false;
  double variance = 0;
  for (int i = 0; i < n; ++i) {
    const double sd = run.stds[static_cast<size_t>(i)];
    if (!(sd > 0)) {
      const std::string name = run.var_name(i);
      xpmlog(kSet, 19, static_cast<int>(name.size()), name.data());
    } else {
      any = true;
      variance += sd * sd;
    }
  }
  if (!any || (run.cov && !(variance > 0))) {
    xpmlog(kSet, 20);
    return 5;
  }
  if (run.cov)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) M()[pk(i, j)] *= run.stds[static_cast<size_t>(i)] * run.stds[static_cast<size_t>(j)];
  return 0;
}

void MomentStep::apply_ridge() {
  if (!is_missing(run.ridge)) {
    const double r = run.ridge;
    if (std::fabs(r) > kTinyRidge) {
      xpmlog(kSet, 22, r);
      for (int i = 0; i < n; ++i) M()[pk(i, i)] *= 1 + r;
    }
    return;
  }
  // The scale of each variable: its standard deviation; a variance that is
  // 0 against the variable's own size (its squared mean: the rounding of a
  // constant) takes the largest's. Another variable's variance is no
  // measure of it: an income's beside test scores' would call the scores
  // constant.
  double largest = 0;
  for (int i = 0; i < n; ++i)
    if (std::isfinite(M()[pk(i, i)])) largest = std::max(largest, std::fabs(M()[pk(i, i)]));
  std::vector<double> scale(static_cast<size_t>(n), 1.0);
  for (int i = 0; i < n; ++i) {
    const double d = std::fabs(M()[pk(i, i)]);
    const double mean = static_cast<size_t>(i) < run.means.size() ? run.means[static_cast<size_t>(i)] : 0.0;
    const bool zero = !(d > 0) || !std::isfinite(d) || znegligible(d, mean * mean, kEps16);
    scale[static_cast<size_t>(i)] = std::sqrt(!zero ? d : largest > 0 ? largest : 1.0);
  }
  double r = missing();
  if (ridge_value(n, std::vector<double>(M(), M() + q), scale, &r) != 0) return;
  for (int passes = 0; r > 0; ++passes) {
    for (int i = 0; i < n; ++i) {
      double& d = M()[pk(i, i)];
      const double s = scale[static_cast<size_t>(i)];
      d += r * (std::fabs(d) + r * 1e-08 * s * s);
    }
    double again = missing();
    if (passes == 4 || ridge_value(n, std::vector<double>(M(), M() + q), scale, &again) != 0 || !(again > 0)) {
      xpmlog(kSet, 21);
      return;
    }
    r = again;
  }
}

void MomentStep::write_moment_variances(const double* diag, int64_t count) {
  run.moment_var_written = 1;
  int rc = xcpoint(run.uf_work2, 0);
  if (rc != 0) io_failed(rc);
  for (int64_t e = 0; e < count; ++e)
    if ((rc = xcwrite(run.uf_work2, &diag[e], sizeof(double))) != 0) io_failed(rc);
}

void MomentStep::takout() {
  double* w = run.weights;
  int64_t to = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int kk = 0; kk <= i; ++kk)
        for (int l = 0, lmax = kk < i ? kk : j; l <= lmax; ++l)
          if (i != j && kk != l) w[to++] = w[iisub(i, j, kk, l)];
}

void MomentStep::putin(double penalty) {
  double* w = run.weights;
  // The compacted factor holds the off-diagonal moments; walking the full
  // store backwards, each of their elements takes the next value from the end.
  int64_t from = (q - n) * (q - n + 1) / 2 - 1;
  const double root = std::sqrt(penalty);
  for (int i = n - 1; i >= 0; --i)
    for (int j = i; j >= 0; --j)
      for (int kk = i; kk >= 0; --kk)
        for (int l = kk < i ? kk : j; l >= 0; --l) {
          double& g = w[iisub(i, j, kk, l)];
          if (i != j && kk != l)
            g = w[from--];
          else if (i == j && kk == l && i == kk)
            g = root;
          else
            g = 0;
        }
}

void MomentStep::show_weights(bool moments_layout) {
  const bool corr_analysis = !run.cov && !run.symatrix_input;
  const int r = matrix_table(run, "Zoru.Semra.Weights", "Weights", otbmsg(kSet, 727), run.weights,
                             moments_layout ? static_cast<int>(q) : n, "sc", moments_layout, corr_analysis ? 7 : 0);
  if (r < 0) otb_failed(run, r);
}

WeightResult MomentStep::weights_w(int* code) {
  const int m = run.method;
  const bool wls = wls_method(m);
  const double Dw = zvardiv(run.vardef, run.nobs_used, 0, run.sum_weights);
  // 1. Too few observations for the fourth moments.
  // An LS method sets its weighted stage aside with a WARNING (the ULS
  // fit goes on, message 24); the weighted methods end the group.
  if (!run.inwgt_given && Dw <= 3) {
    run.kurtosis = 0;
    if (ls_method(m)) {
      xpmlog(kSet, 23, run.nobs_used);
      xpmlog(kSet, 24);
      return WeightResult::kAsUls;
    }
    xpmlog(kSet, 9, run.nobs_used);
    *code = 2;
    return WeightResult::kFail;
  }
  // 3. The data pass, or the INWGT= reader.
  int r = wls ? cosfiw1(run, kSlotVar, kSlotFreq, kSlotWeight, inverse_ok ? S() : nullptr, top_values, top_numbers,
                        top_weights)
              : cosfiw2(run, kSlotVar, kSlotFreq, kSlotWeight, inverse_ok ? S() : nullptr, top_values, top_numbers,
                        top_weights);
  if (r > 4) {
    if (ls_method(m)) {
      xpmlog(kSet, 26);
      xpmlog(kSet, 24);
      return WeightResult::kAsUls;
    }
    xpmlog(kSet, 10);
    *code = 3;
    return WeightResult::kFail;
  }
  pass_done = !run.inwgt_given;
  // 4. Gamma.
  if (!run.inwgt_given) cosasco(run, run.asycov);
  double* w = run.weights;
  auto diag = [&](int i, int j) -> double& { return wls ? w[iisub(i, j, i, j)] : w[pk(i, j)]; };
  // 5. The constant variable.
  if (run.noint < 0) {
    const int c = -run.noint - 1;
    if (c < n) diag(c, c) = 1;
  }
  // 6. WRIDGE=.
  if (std::fabs(run.wridge) > kTinyRidge) {
    xpmlog(kSet, 11, run.wridge);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        if (wls || i == j) diag(i, j) *= 1 + run.wridge;
  }
  // 7. The penalty of correlation analyses.
  const bool penalty_applies = !run.cov && (!run.inwgt_given || !is_missing(run.wpenalty));
  const double penalty = is_missing(run.wpenalty) ? 0.01 : run.wpenalty == 0 ? 0 : 1 / run.wpenalty;
  auto set_penalty = [&] {
    for (int i = 0; i < n; ++i) {
      if (!wls) {
        w[pk(i, i)] = penalty;
        continue;
      }
      for (int kk = 0; kk < n; ++kk)
        for (int l = 0; l <= kk; ++l) w[iisub(i, i, kk, l)] = 0;
      w[iisub(i, i, i, i)] = penalty;
    }
  };
  if (penalty_applies) set_penalty();
  // 8. The table; 9, the moment variances; 10, OUTWGT=.
  if (run.pweight) show_weights(wls);
  {
    std::vector<double> d(static_cast<size_t>(q));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) d[static_cast<size_t>(pk(i, j))] = diag(i, j);
    write_moment_variances(d.data(), q);
  }
  if (run.ds_outwgt != nullptr) cosfout(run, 0);
  // 11-12. Inversion.
  double logdet = 0;
  if (wls) {
    int dropped;
    if (penalty_applies) {
      takout();
      dropped = coscdec(q - n, run.singular, &logdet, w);
      putin(penalty);
    } else {
      dropped = coscdec(q, run.singular, &logdet, w);
    }
    if (dropped != 0) {
      xpmlog(kSet, 12);
      *code = 4;
      return WeightResult::kFail;
    }
    run.weight_zero_rows = penalty_applies && penalty == 0 ? n : 0;
    // The factor rows go to the state file for the estimation step.
    int rc = xcnoted(run.uf_state, &run.factor_pos[0]);
    if (rc != 0) io_failed(rc);
    for (int64_t row = 0; row < q; ++row)
      if ((rc = xcwrite(run.uf_state, w + row * (row + 1) / 2, static_cast<int>((row + 1) * sizeof(double)))) != 0)
        io_failed(rc);
    if ((rc = xcnoted(run.uf_state, &run.factor_pos[2])) != 0) io_failed(rc);
    run.factor_pos[1] = run.factor_pos[2];
    if (penalty_applies) logdet = penalty > 0 ? logdet + n * std::log(penalty) : missing_minus_inf();
  } else {
    if (penalty_applies) set_penalty();
    bool failed = false;
    // A moment whose variance is negligible beside the largest one fails
    // the weights (a test relative to the moments' own size, so that the
    // data's unit of measurement does not decide it).
    double largest = 0;
    for (int64_t e = 0; e < q; ++e)
      if (std::isfinite(w[e])) largest = std::max(largest, std::fabs(w[e]));
    const double floor = run.singular * run.singular * largest;
    for (int64_t e = 0; e < q; ++e) {
      const double g = w[e];
      if (!failed) {
        if (g < floor) {
          failed = true;
          logdet = missing_minus_inf();
        } else {
          logdet += std::log(g);
        }
      }
      w[e] = g < kTinyNormal ? 0 : 1 / std::sqrt(g);
    }
  }
  run.log_det_weights = logdet;
  // 13. Tables.
  if (run.pweight) {
    determinant_table("WeightsDet", 728, logdet, 13, "Zoru.Semra.WeightsDet");
    if (run.pundoc) {
      const int r = matrix_table(run, wls ? "Zoru.Semra.CholeskyWeights" : "Zoru.Semra.InvDiagWeights",
                                 wls ? "CholeskyWeights" : "InvDiagWeights", otbmsg(kSet, wls ? 729 : 730), w,
                                 wls ? static_cast<int>(q) : n, wls ? "lc" : "sc", wls, 0);
      if (r < 0) otb_failed(run, r);
    }
  }
  return WeightResult::kGoOn;
}

int MomentStep::weights_g() {
  double* w = run.weights;
  // 1. The INWGT= matrix, or the moment matrix.
  if (run.inwgt_given) {
    if (cosfiwt(run, kSlotVar) != 0) {
      xpmlog(kSet, 10);
      return 7;
    }
  } else {
    std::copy(run.raw_moments.begin(), run.raw_moments.begin() + q, w);
  }
  // 2. WRIDGE=.
  const bool ridged = std::fabs(run.wridge) > kTinyRidge;
  if (ridged) {
    xpmlog(kSet, 11, run.wridge);
    for (int i = 0; i < n; ++i) w[pk(i, i)] *= 1 + run.wridge;
  }
  // 3. The table; 4, the moment variances; 5, OUTWGT=.
  if (run.pweight) show_weights(false);
  {
    std::vector<double> d(static_cast<size_t>(q));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) d[static_cast<size_t>(pk(i, j))] = w[pk(i, i)] * w[pk(j, j)] + w[pk(i, j)] * w[pk(i, j)];
    write_moment_variances(d.data(), q);
  }
  if (run.ds_outwgt != nullptr) cosfout(run, 0);
  // 6. The inverse.
  if (ridged || run.inwgt_given) {
    if (coschin(n, run.singular, run.det_pair, w) == 0) {
      run.log_det_weights = std::log(run.det_pair[0]) + run.det_pair[1] * kLn10;
      if (run.pweight) determinant_table("WeightsDet", 728, run.log_det_weights, 13, "Zoru.Semra.WeightsDet");
    } else {
      run.log_det_weights = missing_minus_inf();
      if (run.method == kMethodLsgls) {
        xpmlog(kSet, 48);
        run.method_group = kMethodUls;
        xpmlog(kSet, 24);
      } else {
        xpmlog(kSet, 12);
        xpmlog(kSet, 25);
        return 6;
      }
    }
  } else {
    std::copy(run.moments.begin(), run.moments.begin() + q, w);
    run.log_det_weights = is_missing(run.log_det_input) ? run.log_det_input : -run.log_det_input;
  }
  return 0;
}

}  // namespace

int coscorr(SemraRun& run) {
  int code = MomentStep(run).execute();
  if (code != 0) run.raise(108);
  zmsgsav(0, 0, nullptr, 0);
  if (run.rc > 999) xexit(run.rc, 0);
  return code;
}

}  // namespace qor::semra
