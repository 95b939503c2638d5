// Weight matrices for one BY group: read from an INWGT= data set in the
// layout of the method (cosfiwt GLS, cosfiw1 WLS, cosfiw2 DWLS), or, for WLS
// and DWLS without INWGT=, the fourth-order moment sums accumulated from the
// raw data in one pass, which also gathers the sums of univariate skewness
// and kurtosis and of Mardia's multivariate kurtosis (also alone: coskurt).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "numeric/zchol.h"
#include "semra/semrarun.h"

namespace qor::semra {

namespace {

// Index into a packed lower triangle, the same for (i, j) and (j, i): pk(3, 1) = 3 * 4 / 2 + 1 =
// 7.
inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

enum class Layout { kGls, kWls, kDwls };
enum class Pass { kWls, kDwls, kKurtosis };

// The analysed variable a name field gives: -1 when it names none, -2 when
// the name is refused as too long.
int variable_index(const SemraRun& run, const std::vector<char>& field) {
  std::string name;
  if (!read_name(field, &name)) return -2;
  for (int i = 0; i < run.n_var; ++i)
    if (same_name(run.var_name(i), name)) return i;
  return -1;
}

// One INWGT= reader of the current group.
int read_weights(SemraRun& run, Layout layout) {
  const int n = run.n;
  // The WLS matrix has a row for each pair of variables and is itself packed: n = 3 gives 6 pairs
  // and 21 cells. The other layouts need just one cell for a pair.
  const int64_t size = layout == Layout::kWls ? run.n_wgt : run.n_moments;
  double* w = run.weights;
  // Marks the cells as not yet given; the check after the reading loop relies on it.
  for (int64_t e = 0; e < size; ++e) w[e] = missing();
  const DataSetLabel dl = data_set_label(run.ds_inwgt);
  // Every layout starts at the group's first row (the WLS one too: reading
  // on from wherever an earlier read of the group stopped would lose rows).
  xbyrwnd(run.ds_inwgt, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run.ds_inwgt);
  rq.code = kDsNext;
  int64_t weight_rows = 0, matched = 0;
  double* x = run.obs_values.data();
  while (xybyget(&rq) == 0 && rq.present) {
    for (int i = 0; i < n; ++i) x[i] = missing();
    xyvget(run.rd_inwgt, 0);
    if (upper_type(run.type_buf) != "WEIGHT  ") continue;
    ++weight_rows;
    const int k = variable_index(run, run.name_inwgt);
    if (k == -2) return 108;
    if (k < 0) continue;
    if (layout != Layout::kWls) {
      // By symmetry the row named k gives cells of both row k and column k. A cell given twice
      // keeps the later value, and a missing value does not erase an earlier one.
      for (int i = 0; i < n; ++i)
        if (!qor_is_missing(x[i])) w[pk(k, i)] = x[i];
      continue;
    }
    const int b = variable_index(run, run.nam2_inwgt), c = variable_index(run, run.nam3_inwgt);
    if (b == -2 || c == -2) return 108;
    if (b < 0 || c < 0) continue;
    ++matched;
    // The row's names and column i pick the cell of pair (k, b) against pair (c, i). With k = 1, b
    // = 0, c = 2 and i = 1, r is 1, s is 4 and the cell is 4 * 5 / 2 + 1 = 11.
    const int64_t r = pk(std::max(k, b), std::min(k, b));
    for (int i = 0; i < n; ++i) {
      if (qor_is_missing(x[i])) continue;
      const int64_t s = pk(std::max(c, i), std::min(c, i));
      w[pk(std::max(r, s), std::min(r, s))] = x[i];
    }
  }
  if (layout != Layout::kGls && weight_rows == 0) {
    xpmlog(kSet, 37, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    return 108;
  }
  if (layout == Layout::kWls) {
    // The sum of the squares from 1 to n, so n = 3 expects 1 + 4 + 9 = 14 rows. Another count is
    // reported but does not end the reading; that depends on the cells left missing.
    const int64_t expected = static_cast<int64_t>(n) * (n + 1) * (2 * n + 1) / 6;
    if (matched != expected)
      xpmlog(kSet, 38, static_cast<double>(matched), dl.lib_len(), dl.library.c_str(), dl.mem_len(),
             dl.member.c_str(), static_cast<double>(expected));
  }
  // A single missing cell is enough to refuse the matrix. It is then printed as far as it was
  // read, if printing is on; the WLS one has order n_moments because its rows are pairs.
  for (int64_t e = 0; e < size; ++e) {
    if (!qor_is_missing(w[e])) continue;
    xpmlog(kSet, 36, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    if (run.print_on) {
      const int order = layout == Layout::kWls ? static_cast<int>(run.n_moments) : n;
      const int r = matrix_table(run, "Zoru.Semra.Weights", "Weights", otbmsg(kSet, 727), w, order, "sc",
                                 layout == Layout::kWls, layout == Layout::kWls ? 0 : 8);
      if (r < 0) {
        xprrlog(0, r);
        return layout == Layout::kGls ? 0 : r;
      }
    }
    if (layout == Layout::kGls) xexit(kExitStatement, 0);
    return 108;
  }
  zmsgsav(0, 0, nullptr, 0);
  return 0;
}

int first_variable(const ParsedStatement* s, int code) {
  const auto l = slot_int16(s, code);
  return l.empty() ? 0 : l[0];
}

// The pass over the raw data of the group.
int raw_pass(SemraRun& run, Pass mode, int list, int freq_list, int weight_list, const double* inverse,
             double* top_values, int32_t* top_numbers, double* top_weights) {
  const ParsedStatement* ps = run.stmt_list;
  const auto vars = slot_int16(ps, list);
  const int a = static_cast<int>(vars.size());
  const int p = run.n;  // order of the moment matrix (a, plus the intercept of AUGMENT)
  const int fv = first_variable(ps, freq_list), wv = first_variable(ps, weight_list);
  std::vector<double> x(static_cast<size_t>(std::max(p, a)) + 1, 0.0);
  double freq = 1, weight = 1;
  void* rl = nullptr;
  xvgeti(run.ds_data, a + 2, &rl);
  // The reader keeps the addresses of the cells of x and of freq and weight, so x must not be
  // resized from here on.
  for (int i = 0; i < a; ++i) xvgetd(rl, vars[static_cast<size_t>(i)], &x[static_cast<size_t>(i)], 0, 8, 8, 0, 0);
  if (fv > 0) xvgetd(rl, fv, &freq, 0, 8, 8, 0, 0);
  if (wv > 0) xvgetd(rl, wv, &weight, 0, 8, 8, 0, 0);
  xvgete(rl);

  double* w = run.weights;
  const bool corr_dwls = mode == Pass::kDwls && run.asycov == kAsyCorr;
  if (mode == Pass::kWls)
    std::fill(w, w + run.n_wgt, 0.0);
  else if (mode == Pass::kDwls)
    std::fill(w, w + run.n_moments, 0.0);
  // For correlations a pair needs two more sums, of xi cubed times xj in scratch_a and of xi times
  // xj cubed in resid_array, both indexed by pk.
  if (corr_dwls) {
    run.scratch_a.assign(static_cast<size_t>(run.n_moments), 0.0);
    run.resid_array.assign(static_cast<size_t>(run.n_moments), 0.0);
  }
  // The sums are gathered for ds_outstat even without kurtosis. The three top arrays are written
  // only under this flag and must then have room for five entries.
  const bool kurt_sums = run.kurtosis || run.ds_outstat != nullptr;
  if (kurt_sums) {
    if (inverse != nullptr) run.mv_kurtosis[0] = 0;
    for (int t = 0; t < 5; ++t) {
      top_values[t] = 0;
      top_numbers[t] = 0;
      top_weights[t] = 0;
    }
    for (int i = 0; i < a; ++i) run.skew[static_cast<size_t>(i)] = run.kurt[static_cast<size_t>(i)] = 0;
  }
  // The divisor is fixed before the pass, so nobs_used and sum_weights must already be set. The
  // fourth-order sums in the weights are divided by it row by row; the skewness and kurtosis sums
  // stay undivided.
  const double D = zvardiv(run.vardef, run.nobs_used, 0, run.sum_weights);
  if (run.kurtosis && run.otb_manager != nullptr) {
    int32_t count = -1;
    xoinfo(run.ds_data, kDsItemNobs, &count);
    if (count == 0) {
      OtbArgument nt[] = {otb_address(577, kOtbHandle, otbmsg(kSet, 39)), otb_int(280, 1), otb_int(371, 1),
                          otb_char(273, 'l')};
      const int r = wobmth(run.otb_manager, nullptr, kOtbNote, 4, nt);
      if (r < 0) {
        xprrlog(0, r);
        xvgett(rl);
        return r;
      }
    }
  }
  // The constant variable of NOINT takes no part in Mardia's coefficient.
  const int constant = run.noint < 0 ? -run.noint - 1 : -1;

  xbyrwnd(run.ds_data, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run.ds_data);
  rq.code = kDsNext;
  int64_t read = 0, used = 0;
  double fsum = 0, wsum = 0;
  std::vector<double> d(static_cast<size_t>(a), 0.0);
  while (xybyget(&rq) == 0 && rq.present) {
    freq = weight = 1;
    xyvget(rl, 0);
    ++read;
    double f = 1, wt = 1;
    if (fv > 0 || wv > 0) {
      // Frequencies are cut to whole numbers and a missing one counts as 0. Frequency 2.7 with
      // weight 0.5 gives f = 2 and wt = 1.0, while frequency 0.6 gives 0 and the row is skipped.
      if (fv > 0) f = qor_is_missing(freq) ? 0 : std::floor(freq);
      if (wv > 0) wt = qor_is_missing(weight) ? 0 : weight;
      if (f <= 0 || wt <= 0) continue;
      wt *= f;
    }
    if (wzmisn(x.data(), a)) continue;
    // This count becomes the observation number in top_numbers, so it leaves out skipped rows: if
    // row 2 of the group is skipped, row 3 is number 2.
    ++used;
    fsum += f;
    wsum += wt;
    if (run.noint == 0)
      for (int i = 0; i < a; ++i) x[static_cast<size_t>(i)] -= run.means[static_cast<size_t>(i)];
    if (run.augment) x[static_cast<size_t>(a)] = 1;
    if (mode == Pass::kWls) {
      double* out = w;
      for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
          const double t = wt * x[static_cast<size_t>(i)] * x[static_cast<size_t>(j)] / D;
          for (int k = 0; k <= i; ++k) {
            // The inner pair (k, l) stops at (i, j) itself, which makes out walk w in the order of
            // pk applied to pairs; the loops must keep this nesting. For i = 1, j = 0 the pairs
            // are (0, 0) and (1, 0), two of the 6 cells of p = 2.
            const int lmax = k < i ? k : j;
            const double tk = x[static_cast<size_t>(k)] * t;
            for (int l = 0; l <= lmax; ++l) *out++ += tk * x[static_cast<size_t>(l)];
          }
        }
    } else if (mode == Pass::kDwls) {
      double* out = w;
      for (int i = 0; i < p; ++i) {
        const double xi = x[static_cast<size_t>(i)];
        const double t = wt * xi * xi / D;
        for (int j = 0; j <= i; ++j) {
          const double xj = x[static_cast<size_t>(j)];
          *out++ += xj * xj * t;
          if (corr_dwls) {
            const size_t at = static_cast<size_t>(pk(i, j));
            run.scratch_a[at] += wt * xi * xi * xi * xj / D;
            run.resid_array[at] += wt * xi * xj * xj * xj / D;
          }
        }
      }
    }
    if (kurt_sums) {
      for (int i = 0; i < a; ++i) {
        // Unless noint is 0, x was not centred above, so the means are taken off here. Skewness
        // and kurtosis use deviations from the mean in both cases.
        const double di = run.noint == 0 ? x[static_cast<size_t>(i)] : x[static_cast<size_t>(i)] - run.means[static_cast<size_t>(i)];
        d[static_cast<size_t>(i)] = di;
        run.skew[static_cast<size_t>(i)] += wt * di * di * di;
        run.kurt[static_cast<size_t>(i)] += wt * di * di * di * di;
      }
      if (inverse != nullptr) {
        // Q is the quadratic form of the deviations in inverse; off-diagonal terms count twice
        // because just the lower triangle is walked. ii and jj skip the constant variable, so
        // inverse must be packed without it: with a = 3 and constant = 1, i = 2 uses its row 1.
        double Q = 0;
        int ii = 0;
        for (int i = 0; i < a; ++i) {
          if (i == constant) continue;
          int jj = 0;
          for (int j = 0; j <= i; ++j) {
            if (j == constant) continue;
            const double v = d[static_cast<size_t>(i)] * d[static_cast<size_t>(j)] * inverse[pk(ii, jj)];
            Q += ii == jj ? v : 2 * v;
            ++jj;
          }
          ++ii;
        }
        const double c = wt * Q * Q;
        run.mv_kurtosis[0] += c;
        for (int t = 0; t < 5; ++t) {
          // The list runs in descending order and a tie goes ahead of the earlier row: with 9, 5,
          // 3, 0, 0 a new 5 takes place 1, giving 9, 5, 5, 3, 0.
          if (c >= top_values[t]) {
            for (int u = 4; u > t; --u) {
              top_values[u] = top_values[u - 1];
              top_numbers[u] = top_numbers[u - 1];
              top_weights[u] = top_weights[u - 1];
            }
            top_values[t] = c;
            top_numbers[t] = static_cast<int32_t>(used);
            top_weights[t] = wt;
            break;
          }
        }
      }
    }
  }
  xvgett(rl);
  // A group whose rows were all skipped gives the same 108 as one without rows.
  if (read == 0 || !(wsum > 0) || fsum == 0) return 108;
  return 0;
}

}  // namespace

int cosfiwt(SemraRun& run, int list) { return read_weights(run, Layout::kGls); }

// Reading INWGT= leaves the skewness and kurtosis sums and the top arrays untouched; coskurt can
// gather them in a pass of its own.
int cosfiw1(SemraRun& run, int list, int freq, int weight, const double* inverse, double* top_values,
            int32_t* top_numbers, double* top_weights) {
  if (run.inwgt_given) return read_weights(run, Layout::kWls);
  return raw_pass(run, Pass::kWls, list, freq, weight, inverse, top_values, top_numbers, top_weights);
}

int cosfiw2(SemraRun& run, int list, int freq, int weight, const double* inverse, double* top_values,
            int32_t* top_numbers, double* top_weights) {
  if (run.inwgt_given) return read_weights(run, Layout::kDwls);
  return raw_pass(run, Pass::kDwls, list, freq, weight, inverse, top_values, top_numbers, top_weights);
}

// This pass does not write run.weights, so weights already read there are kept.
int coskurt(SemraRun& run, int list, int freq, int weight, const double* inverse, double* top_values,
            int32_t* top_numbers, double* top_weights) {
  return raw_pass(run, Pass::kKurtosis, list, freq, weight, inverse, top_values, top_numbers, top_weights);
}

}  // namespace qor::semra
