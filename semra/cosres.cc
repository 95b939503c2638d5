// The residual step of an estimation stage: the residuals S - Sigma that
// the fit summary left in the residual file, shown raw, standardized by the
// variances of the moments (r / sqrt(s_ii s_jj)) and normalized by their
// normal-theory sampling variance (r / sqrt(V / n), V = s_ij^2 + s_ii s_jj
// of the weight matrix, or of Sigma when the method has none), each with
// its averages, its largest elements and, for the scaled ones, the
// distribution over intervals with a bar of asterisks.
//
// The asymptotically standardized residuals divide by the variance of the
// residual less that of the predicted moment, c1 V - c2 J I^-1 J' (J the
// Jacobian of the moments, I^-1 the inverse information matrix); without a
// regular inverse a request for them gives the normalized ones with a note.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "numeric/zreltol.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTiny = 2.225073858507202e-308;
constexpr double kNegligible = 1.053671212772351e-08;
constexpr double kSnap = 1.110223024625157e-14;
constexpr double kSmall = 1.491668147e-154;

inline size_t pk(int64_t i, int64_t j) {
  return static_cast<size_t>(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i);
}

enum Kind { kRaw = 1, kNorm = 2, kVarStd = 3, kAsymStd = 4 };
const char* const kTableName[] = {"", "RawRes", "NormRes", "VarStdRes", "AsymStdRes"};
const int kMatrixLabel[] = {0, 761, 765, 769, 773};
const int kAverageLabel[] = {0, 762, 766, 770, 774};
const int kAverageRows[][2] = {{0, 0}, {610, 613}, {611, 614}, {612, 615}, {612, 615}};
const int kRankLabel[] = {0, 763, 767, 771, 775};
const int kDistLabel[] = {0, 764, 768, 772, 776};

// OUTSTAT= _TYPE_ of a kind (2 to 4) by method.
const char* outstat_type(int kind, int method) {
  static const char* const kTypes[3][5] = {{"ULSNRES", "GLSNRES", "MAXNRES", "WLSNRES", "DWLSNRES"},
                                           {"ULSSRES", "GLSSRES", "MAXSRES", "WLSSRES", "DWLSSRES"},
                                           {"ULSASRES", "GLSASRES", "MAXASRES", "WLSASRES", "DWLSASRS"}};
  const int row = kind == kNorm ? 0 : kind == kVarStd ? 1 : 2;
  const int col = method == kMethodUls ? 0 : method == kMethodGls ? 1 : method == kMethodMl ? 2 : method == kMethodWls ? 3 : 4;
  return kTypes[row][col];
}

void io_failed(int code) {
  xprrlog(0, code);
  xexit(kExitUtilIo, 0);
}

void read_block(SemraRun& run, int block, std::vector<double>& out) {
  const auto q = static_cast<size_t>(run.n_moments);
  out.resize(q);
  int rc = xcpoint(run.uf_work2, static_cast<int>(8 * q * static_cast<size_t>(block)));
  if (rc == 0) rc = xcread(run.uf_work2, out.data(), static_cast<int>(8 * q));
  if (rc != 0) io_failed(rc);
}

// The requests of one data table; the first failing one is reported and
// ends the table.
class Table {
 public:
  explicit Table(SemraRun& run) : run_(run) {}
  bool create(const char* name, void* label) {
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                        otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                        otb_address(296, kOtbHandle, label)};
    if (!ok(wobmth(run_.otb_manager, nullptr, kOtbCreate, 6, mk))) return false;
    table_ = mk[2].value.address;
    return true;
  }
  bool variable(const char* name, void* value) {
    OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)), otb_address(287, kOtbHandle, value)};
    return ok(wobmth(table_, nullptr, kOtbTemplateVars, 2, v));
  }
  bool column(const char* name, int type, void* cell, int width = 0) {
    OtbArgument c[] = {otb_int(103, type), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                       otb_address(285, kOtbCell, cell), otb_int(289, width)};
    return ok(wobmth(table_, nullptr, kOtbColumn, width > 0 ? 4 : 3, c));
  }
  bool open(const char* templ) {
    if (!ok(wobmth(table_, nullptr, kOtbEndColumns, 0, nullptr))) return false;
    OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table_),
                       otb_address(339, kOtbHandle, otbtxt(templ, -1))};
    if (!ok(wobmth(run_.otb_manager, nullptr, kOtbOpen, 3, o))) return false;
    opened_ = o[0].value.address;
    return true;
  }
  bool row() { return ok(wobmth(table_, nullptr, kOtbRow, 0, nullptr)); }
  bool close() {
    if (!ok(wobmth(table_, nullptr, kOtbEndRows, 0, nullptr))) return false;
    OtbArgument c[] = {otb_address(0, kOtbObject, opened_)};
    return ok(wobmth(run_.otb_manager, nullptr, kOtbClose, 1, c));
  }

 private:
  bool ok(int r) {
    if (r >= 0) return true;
    xprrlog(0, r);
    return false;
  }
  SemraRun& run_;
  void* table_ = nullptr;
  void* opened_ = nullptr;
};

// A residual r of moment (i, j) divided by the square root of its variance
// v: 0 when r is negligible against the moment s_ij or v against r, missing
// when v is negligible. The variance is judged against s_ii s_jj, the size
// of a squared moment, so that the outcome does not depend on the units of
// the variables (for correlations the sizes are 1).
double standardized(const SemraRun& run, int i, int j, double r, double v) {
  const double* S = run.raw_moments.data();
  const double s2 = std::fabs(S[pk(i, i)] * S[pk(j, j)]), s = std::sqrt(s2);
  if (znegligible(r, S[pk(i, j)], 1e-08) || v <= zreltol(1e-08, r * s)) return 0;
  if (v <= zreltol(1e-12, s2)) return missing();
  return r / std::sqrt(v);
}

// The largest residuals and, for the scaled kinds, their distribution.
void disresi(SemraRun& run, int kind, const std::vector<double>& r) {
  const int p = run.n;
  const int64_t q = run.n_moments;
  double lo = 0, hi = 0;
  int64_t count = 0;
  for (double v : r) {
    if (is_missing(v)) continue;
    lo = count == 0 ? v : std::min(lo, v);
    hi = count == 0 ? v : std::max(hi, v);
    ++count;
  }
  if (count == 0) return;
  // The intervals: width 0.25 from a multiple of it when the values lie on
  // both sides of 0, else centred on the range; 6 to 50 of them.
  const bool straddles = lo < 0 && 0 < hi;
  double w = 0.25;
  int64_t k0 = 0, nb = 0;
  auto layout = [&] {
    if (straddles) {
      k0 = static_cast<int64_t>(std::trunc(lo / w)) - 1;
      nb = static_cast<int64_t>(std::trunc(hi / w)) + 1 - k0;
    } else {
      nb = static_cast<int64_t>(std::trunc((hi - lo) / w)) + 1;
    }
  };
  layout();
  if (nb < 6 || nb > 50) {
    w = nb <= 5 ? (hi - lo) / 6 : (hi - lo) / 50;
    if (w < kSmall) return;
    layout();
  }
  const double b0 = straddles ? static_cast<double>(k0) * w : (lo + hi) / 2 - static_cast<double>(nb) * 0.5 * w;

  // The ranking: at most K entries by decreasing |value|, ties in packed order.
  const size_t K = static_cast<size_t>(std::min<int64_t>(q / 2, 10));
  struct Entry {
    double value;
    int row, col;
  };
  std::vector<Entry> list;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = r[pk(i, j)];
      if (is_missing(v)) continue;
      auto at = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return std::fabs(e.value) < std::fabs(v); });
      if (at == list.end() && list.size() >= K) continue;
      list.insert(at, Entry{v, i, j});
      if (list.size() > K) list.pop_back();
    }
  if (!list.empty()) {
    // A residual that is negligible against its own moments (a raw one, in
    // their units, sqrt(s_ii s_jj); the scaled kinds have none) or against
    // the largest one is not listed.
    const double* S = run.raw_moments.data();
    auto unit = [&](const Entry& e) {
      return kind == kRaw ? std::sqrt(std::fabs(S[pk(e.row, e.row)] * S[pk(e.col, e.col)])) : 1.0;
    };
    const double first = std::fabs(list.front().value);
    auto cut = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
      return znegligible(e.value, unit(e), kNegligible) || std::fabs(e.value) < first * kNegligible;
    });
    list.erase(cut, list.end());
  }
  if (!list.empty()) {
    int row_width = 1, col_width = 1;
    for (const Entry& e : list) {
      row_width = std::max(row_width, static_cast<int>(run.var_name(e.row).size()));
      col_width = std::max(col_width, static_cast<int>(run.var_name(e.col).size()));
    }
    std::vector<char> row_cell(static_cast<size_t>(row_width)), col_cell(static_cast<size_t>(col_width));
    double value = 0;
    void* title = otbmsgs(kSet, kRankLabel[kind], static_cast<int>(list.size()));
    const std::string name = std::string("Rank") + kTableName[kind];
    Table t(run);
    if (!t.create(name.c_str(), title) || !t.variable("titletext", title) || !t.column("Row", kOtbString, row_cell.data(), row_width) ||
        !t.column("Column", kOtbString, col_cell.data(), col_width) || !t.column("Residual", kOtbDouble, &value) ||
        !t.open(("Zoru.Semra." + name).c_str()))
      return;
    for (const Entry& e : list) {
      set_field(row_cell.data(), row_width, run.var_name(e.row));
      set_field(col_cell.data(), col_width, run.var_name(e.col));
      value = e.value;
      if (!t.row()) return;
    }
    if (!t.close()) return;
  }
  if (kind == kRaw) return;

  // The distribution: interval k holds its lower bound up to its upper
  // bound, the first also what lies below, the last what lies above.
  std::vector<int64_t> counts(static_cast<size_t>(nb), 0);
  for (double v : r) {
    if (is_missing(v)) continue;
    double b = b0 + w;
    int64_t k = 0;
    while (k < nb) {
      if (std::fabs(b) <= kSnap) b = 0;
      if (v < b) break;
      ++k;
      b += w;
    }
    ++counts[static_cast<size_t>(std::min(k, nb - 1))];
  }
  const int64_t most = std::max<int64_t>(1, *std::max_element(counts.begin(), counts.end()));
  const int width = 27 - static_cast<int>(std::trunc(std::log10(static_cast<double>(most))));
  const int64_t scale = (most - 1) / width + 1;
  double lower = 0, upper = 0, percent = 0;
  int32_t freq = 0;
  std::vector<char> bar(static_cast<size_t>(width), ' ');
  void* title = otbmsg(kSet, kDistLabel[kind]);
  const std::string name = std::string("Dist") + kTableName[kind];
  Table t(run);
  if (wobmth(run.otb_manager, nullptr, kOtbSection, 0, nullptr) < 0 || !t.create(name.c_str(), title) ||
      !t.variable("titletext1", title) || !t.variable("titletext2", otbmsgs(kSet, 187, static_cast<int>(scale))) ||
      !t.column("Lower", kOtbDouble, &lower) || !t.column("Upper", kOtbDouble, &upper) ||
      !t.column("Freq", kOtbInt, &freq) || !t.column("Percent", kOtbDouble, &percent) ||
      !t.column("Bar", kOtbString, bar.data(), width) || !t.open(("Zoru.Semra." + name).c_str()))
    return;
  double bound = b0;
  for (int64_t k = 0; k < nb; ++k) {
    if (std::fabs(bound) <= kSnap) bound = 0;
    lower = bound;
    upper = lower + w;
    if (std::fabs(upper) <= kSnap) upper = 0;
    freq = static_cast<int32_t>(counts[static_cast<size_t>(k)]);
    percent = static_cast<double>(freq) / static_cast<double>(q) * 100;
    const int64_t stars = std::min<int64_t>(freq / scale, width);
    std::fill(bar.begin(), bar.end(), ' ');
    std::fill(bar.begin(), bar.begin() + stars, '*');
    if (!t.row()) return;
    bound = lower + w;
  }
  t.close();
}

// One residual matrix: its table and averages, the warning on large
// diagonal residuals of a correlation analysis, the ranking and
// distribution, and the OUTSTAT= rows of the scaled kinds.
void priresi(SemraRun& run, int kind, const std::vector<double>& r) {
  const int p = run.n;
  double all = 0, off = 0, diag = 0;
  int64_t n_all = 0, n_off = 0;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = r[pk(i, j)];
      if (is_missing(v)) continue;
      all += std::fabs(v), ++n_all;
      if (i != j)
        off += std::fabs(v), ++n_off;
      else
        diag = std::max(diag, std::fabs(v));
    }
  const double averages[] = {n_all > 0 ? all / static_cast<double>(n_all) : missing(),
                             n_off > 0 ? off / static_cast<double>(n_off) : missing()};
  if (run.residual) {
    int res = wobmth(run.otb_manager, nullptr, kOtbSection, 0, nullptr);
    if (res >= 0) {
      const int width = run.cov || run.symatrix_input ? 0 : 7;
      const std::string name = kTableName[kind];
      res = matrix_table(run, ("Zoru.Semra." + name).c_str(), name.c_str(), otbmsg(kSet, kMatrixLabel[kind]), r.data(), p,
                         "sc", false, width);
    }
    if (res < 0) {
      xprrlog(0, res);
      return;
    }
    const std::string ave = std::string("Ave") + kTableName[kind];
    cosput(run, ave.c_str(), kAverageLabel[kind], "AveResValue", 2, averages, kAverageRows[kind],
           ("Zoru.Semra." + ave).c_str());
  }
  const int method = run.method_in_use;
  if (kind == kRaw && method != kMethodUls && method != kMethodDwls && !run.cov && diag > 0.01) {
    xpmlog(kSet, 197, diag);
    note_text(run, otbmsgs(kSet, 197, diag));
  }
  if (run.residual) disresi(run, kind, r);
  if (kind != kRaw && run.ds_outstat != nullptr) {
    std::vector<double> row(static_cast<size_t>(p));
    for (int i = 0; i < p; ++i) {
      for (int j = 0; j < p; ++j) row[static_cast<size_t>(j)] = r[pk(i, j)];
      cosfout_row(run, outstat_type(kind, method), run.var_name(i), row.data());
    }
  }
  zmsgsav(0, 0, nullptr, 0);
}

// The diagonal of J I^-1 J' over the moments: the Jacobian of the moments
// at the estimates (the point of the last evaluation) and the packed inverse
// information matrix of the independent parameters; false when the
// Jacobian cannot be formed.
bool asymptotic_variance(SemraRun& run, std::vector<double>& a) {
  const int t = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments);
  std::vector<double> x = run.fit.last_x;
  if (x.size() != static_cast<size_t>(t) || fit_at(run, x.data(), -1.0) != 0 || !moment_jacobian(run)) return false;
  const std::vector<double>& jac = run.fit.jac;
  const std::vector<double>& inv = run.info;
  for (int k = 0; k < t; ++k) {
    const double* jk = jac.data() + static_cast<size_t>(k) * q;
    for (int l = 0; l <= k; ++l) {
      const double c = inv[pk(k, l)] * (l < k ? 2 : 1);
      if (c == 0) continue;
      const double* jl = jac.data() + static_cast<size_t>(l) * q;
      for (size_t m = 0; m < q; ++m) a[m] += c * jk[m] * jl[m];
    }
  }
  return true;
}

}  // namespace

int cosnore(SemraRun& run) {
  if (!run.residual && run.ds_outstat == nullptr) return 0;
  if (!run.moment_var_written) return 1;
  const int p = run.n;
  const size_t q = static_cast<size_t>(run.n_moments);
  const int method = run.method_in_use;
  const double N = run.nobs_used;
  const double n = run.noint > 0 ? N : N - 1;
  int res = 0;
  void* group = open_result_group(run, "Residuals", 760, &res);
  if (res < 0) {
    xprrlog(0, res);
    return 0;
  }
  // The kinds: the asymptotically standardized residuals need the regular
  // inverse of the information matrix; without it they give way to the
  // normalized ones.
  const bool regular = run.inv_state == 1 && run.info.size() == static_cast<size_t>(run.model.n_par_model) *
                                                                    static_cast<size_t>(run.model.n_par_model + 1) / 2;
  bool varstand = run.resid_varstand != 0, norm = run.resid_norm != 0, asym = false;
  if (run.resid_asystand) {
    if (regular) {
      asym = true;
    } else {
      const int note = run.inv_state > 1 ? 188 : 189;
      xpmlog(kSet, note);
      note_text(run, otbmsg(kSet, note));
      norm = true;
    }
  }
  if (!varstand && !norm && !asym) {
    if (run.inv_state > 1) {
      xpmlog(kSet, 188);
      note_text(run, otbmsg(kSet, 188));
    }
    if (method == kMethodUls || method == kMethodDwls)
      varstand = true;
    else if (regular)
      asym = true;
    else
      norm = true;
  }
  std::vector<double> r, v;
  read_block(run, 1, r);
  priresi(run, kRaw, r);
  const double* S = run.raw_moments.data();
  if (varstand) {
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) {
        const double d = S[pk(i, i)] * S[pk(j, j)];
        double& x = r[pk(i, j)];
        x = d <= kTiny ? missing() : x / std::sqrt(d);
      }
    priresi(run, kVarStd, r);
  }
  if (asym && n > kTiny) {
    std::vector<double> a(q, 0.0);
    if (asymptotic_variance(run, a)) {
      const double c1 = 1 / n, c2 = (method == kMethodWls || method == kMethodDwls ? 1 : 2) / n;
      read_block(run, 0, v);
      read_block(run, 1, r);
      for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
          const size_t m = pk(i, j);
          const double x = c1 * v[m], y = c2 * a[m], d = x - y;
          r[m] = standardized(run, i, j, r[m], std::fabs(d) <= (std::fabs(x) + std::fabs(y)) * kSnap ? 0 : d);
        }
      priresi(run, kAsymStd, r);
    }
  }
  if (norm && n > kTiny) {
    read_block(run, 0, v);
    read_block(run, 1, r);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) r[pk(i, j)] = standardized(run, i, j, r[pk(i, j)], v[pk(i, j)] / n);
    priresi(run, kNorm, r);
  }
  release_object(group);
  return 0;
}

}  // namespace qor::semra
