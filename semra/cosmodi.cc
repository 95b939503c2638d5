// Modification indices after a fit: for every cell of every model matrix
// the univariate Lagrange multiplier statistic of freeing it (or, for a
// parameter, its Wald chi-square) with the expected parameter change, the
// ModIndices and RankLagrange tables of each matrix; then the Lagrange
// tests of the equality of elements sharing a parameter and of the active
// bounds, and the stepwise Wald test of the parameters.
//
// The statistic of a fixed cell borders the information matrix H of the
// free parameters with the cross informations c of the cell and its own
// information d, in the units of the stored information (tr(W D_k W D_l)
// under GLS and ML, D_k' V^-1 D_l under WLS). With g the derivative of the
// fit function with respect to the cell and s = d - c' H^-1 c the Schur
// complement, LM = g^2 / (scale s) with scale 2/N' (GLS, ML) or 4/N'
// (WLS, whose Hessian is twice its information), and the expected change
// is -(g - c' H^-1 grad) / (kappa s), kappa 1 or 2 likewise.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "numeric/zreltol.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTiny = 1.110223024625157e-16;
constexpr double kSingular = -100.0;
constexpr double kRankFloor = 1.053671212772351e-8;

inline size_t pk(int i, int j) {
  const int a = std::max(i, j), b = std::min(i, j);
  return static_cast<size_t>(a) * static_cast<size_t>(a + 1) / 2 + static_cast<size_t>(b);
}

// The weight of the trace forms, dense n x n: Sigma^-1 under ML, the GLS
// weight matrix otherwise.
std::vector<double> trace_weight(const SemraRun& run) {
  const int n = run.n;
  std::vector<double> w(static_cast<size_t>(n) * static_cast<size_t>(n));
  const double* src = run.method_in_use == kMethodMl ? run.fit.sigma_inv.data() : run.weights;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) w[static_cast<size_t>(i * n + j)] = src[pk(i, j)];
  return w;
}

// The per-cell statistics of the information form: `weighted` turns a
// packed derivative into the vector whose plain dot products (trace forms:
// packed inner products with off-diagonal terms twice) give the
// information.
class InfoForm {
 public:
  explicit InfoForm(SemraRun& run) : run_(run), n_(run.n), wls_(run.method_in_use == kMethodWls) {
    if (!wls_) w_ = trace_weight(run);
  }
  bool wls() const { return wls_; }
  // WLS: L^-1 D; trace forms: W D W (packed).
  std::vector<double> weighted(const std::vector<double>& d) const {
    const size_t q = static_cast<size_t>(run_.n_moments);
    std::vector<double> out(d.begin(), d.begin() + static_cast<long>(q));
    if (wls_) {
      cosfsub(static_cast<int>(q), 1, 0.0, run_.weights, out.data());
      return out;
    }
    const size_t un = static_cast<size_t>(n_);
    std::vector<double> full(un * un), t(un * un, 0.0);
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) full[static_cast<size_t>(i * n_ + j)] = d[pk(i, j)];
    for (int i = 0; i < n_; ++i)
      for (int k = 0; k < n_; ++k) {
        const double a = w_[static_cast<size_t>(i * n_ + k)];
        if (a == 0) continue;
        for (int j = 0; j < n_; ++j) t[static_cast<size_t>(i * n_ + j)] += a * full[static_cast<size_t>(k * n_ + j)];
      }
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int k = 0; k < n_; ++k) s += t[static_cast<size_t>(i * n_ + k)] * w_[static_cast<size_t>(k * n_ + j)];
        out[pk(i, j)] = s;
      }
    return out;
  }
  // The information product of a derivative (raw, packed) with a weighted
  // one (as `weighted` gives it).
  double inner(const double* raw_or_weighted, const double* weighted) const {
    const size_t q = static_cast<size_t>(run_.n_moments);
    if (wls_) {
      double s = 0;
      for (size_t m = 0; m < q; ++m) s += raw_or_weighted[m] * weighted[m];
      return s;
    }
    return cosinnc(n_, raw_or_weighted, weighted);
  }

 private:
  SemraRun& run_;
  int n_;
  bool wls_;
  std::vector<double> w_;
};

// The scale of the statistics: LM = g^2 / (scale s) in the units of the
// information, whose Hessian is kappa times it.
struct ModIndicesScale {
  double scale = 0, kappa = 1;
};

// The shown dimensions of slot m.
void shown_dims(const SemraModel& md, int m, int* rows, int* cols) {
  *rows = md.mat_rows[static_cast<size_t>(m)];
  *cols = md.mat_cols[static_cast<size_t>(m)];
  if (md.is_lineqs && (m == 2 || m == 3) && md.n_mat >= 4) {
    *rows -= md.mat_rows[4];
    if (m == 2) *cols -= md.mat_rows[4];
  }
}

std::string label_of(const SemraModel& md, int k) {
  return k >= 1 && k <= static_cast<int>(md.lat_names.size()) ? md.lat_names[static_cast<size_t>(k - 1)].text() : "";
}

// The results of one matrix.
struct MatrixResult {
  int rows = 0, cols = 0;
  bool symmetric = false;
  std::vector<double> chi, change, prob;
  std::vector<int> parm;  // parameter number of each cell (0 fixed)
  std::vector<double> rank_value;
  std::vector<int> rank_row, rank_col;
};

class ModIndices {
 public:
  explicit ModIndices(SemraRun& run) : run_(run), form_(run), np_(run.model.n_par_model) {
    const double d = run.nobs_used - (run.noint > 0 ? 0 : 1);
    kappa_ = form_.wls() ? 2.0 : 1.0;
    scale_ = d > 2.225073858507202e-308 ? 2.0 * kappa_ / d : 0.0;
    const size_t q = static_cast<size_t>(run.n_moments);
    // The weighted Jacobian columns of the free parameters.
    wjac_.resize(static_cast<size_t>(np_));
    for (int k = 0; k < np_; ++k) {
      std::vector<double> col(run.fit.jac.begin() + static_cast<long>(static_cast<size_t>(k) * q),
                              run.fit.jac.begin() + static_cast<long>(static_cast<size_t>(k + 1) * q));
      wjac_[static_cast<size_t>(k)] = form_.wls() ? form_.weighted(col) : col;
    }
  }

  const InfoForm& form() const { return form_; }
  const std::vector<std::vector<double>>& weighted_jacobian() const { return wjac_; }
  ModIndicesScale scale() const { return {scale_, kappa_}; }

  // The statistics of slot m (central: the last matrix of its term).
  MatrixResult matrix(int m, bool central) {
    const SemraModel& md = run_.model;
    const size_t um = static_cast<size_t>(m);
    MatrixResult r;
    shown_dims(md, m, &r.rows, &r.cols);
    const int type = md.mat_type[um];
    r.symmetric = central || type == kTypePosDef || type == kTypeSymmetric;
    const bool skip_diag = type == kTypeBeta || type == kTypeEqsBeta || md.mat_inv[um] == kInvIMinus;
    const size_t cells = static_cast<size_t>(std::max(r.rows, 0)) * static_cast<size_t>(std::max(r.cols, 0));
    r.chi.assign(cells, missing());
    r.change.assign(cells, missing());
    r.prob.assign(cells, missing());
    r.parm.assign(cells, 0);
    // How many cells the ranking keeps.
    int listed = 0;
    for (int e = md.mat_elem_first[um]; e < md.mat_elem_first[um] + md.mat_elem_count[um]; ++e)
      if (md.elem_par[static_cast<size_t>(e)] != 0) ++listed;
    const int K = static_cast<int>(cells) - listed;
    const int rank_count = K > 19 ? 10 : K > 9 ? K / 2 : std::max(0, std::min(K, 5));
    r.rank_value.assign(static_cast<size_t>(rank_count), 0.0);
    r.rank_row.assign(static_cast<size_t>(rank_count), 0);
    r.rank_col.assign(static_cast<size_t>(rank_count), 0);
    auto at = [&](int i, int j) { return static_cast<size_t>(i) * static_cast<size_t>(r.cols) + static_cast<size_t>(j); };
    auto set = [&](int i, int j, double chi, double change) {
      r.chi[at(i, j)] = chi;
      r.change[at(i, j)] = change;
      if (r.symmetric && i != j && j < r.rows && i < r.cols) {
        r.chi[at(j, i)] = chi;
        r.change[at(j, i)] = change;
      }
    };
    // The parameter of each cell; the fixed cells to compute.
    std::vector<std::pair<int, int>> fixed;
    for (int i = 0; i < r.rows; ++i)
      for (int j = 0; j < r.cols && (!r.symmetric || j <= i); ++j) {
        int p = 0;
        for (int e = md.mat_elem_first[um]; e < md.mat_elem_first[um] + md.mat_elem_count[um] && p == 0; ++e) {
          const size_t ue = static_cast<size_t>(e);
          if (md.elem_par[ue] == 0) continue;
          const int a = md.elem_row[ue], b = md.elem_col[ue];
          if ((a == i && b == j) || (r.symmetric && a == j && b == i)) p = md.elem_par[ue];
        }
        r.parm[at(i, j)] = p;
        if (r.symmetric && i != j && j < r.rows && i < r.cols) r.parm[at(j, i)] = p;
        if (p != 0) {
          const size_t k = static_cast<size_t>(std::abs(p) - 1);
          const double x = k < run_.xvec.size() ? run_.xvec[k] : missing();
          const double se = k < run_.std_err.size() ? run_.std_err[k] : missing();
          if (!is_missing(x) && !is_missing(se) && se > 0) set(i, j, (x / se) * (x / se), missing());
          continue;
        }
        if (i == j && skip_diag) continue;
        fixed.emplace_back(i, j);
      }
    std::vector<double> der;
    if (fixed.empty() || !cell_derivatives(run_, m, fixed, der)) return r;
    const size_t q = static_cast<size_t>(run_.n_moments);
    const size_t unp = static_cast<size_t>(np_);
    std::vector<double> c(unp), w(unp);
    for (size_t x = 0; x < fixed.size(); ++x) {
      const auto [i, j] = fixed[x];
      const std::vector<double> d(der.begin() + static_cast<long>(x * q), der.begin() + static_cast<long>((x + 1) * q));
      double g = 0;
      for (size_t k = 0; k < q; ++k) g += run_.info_resid[k] * d[k];
      const std::vector<double> wd = form_.weighted(d);
      double info = form_.inner(form_.wls() ? wd.data() : d.data(), wd.data());
      for (size_t k = 0; k < unp; ++k) c[k] = form_.inner(wjac_[k].data(), wd.data());
      // w = H^-1 c and the Schur complement.
      double s = info, wg = 0;
      for (size_t k = 0; k < unp; ++k) {
        double v = 0;
        for (size_t l = 0; l < unp; ++l) v += run_.info[pk(static_cast<int>(k), static_cast<int>(l))] * c[l];
        w[k] = v;
        s -= v * c[k];
        wg += v * run_.info_grad[k];
      }
      const double tol = run_.singular * static_cast<double>(std::max<size_t>(unp, 1)) * std::fabs(info);
      if (!(s > tol)) {
        set(i, j, kSingular, missing());
        continue;
      }
      const double lm = scale_ > 0 ? g * g / (scale_ * s) : 0.0;
      const double epc = -(g - wg) / (kappa_ * s);
      if (lm > 100 * run_.stats.chi_square && lm > 100) continue;
      set(i, j, lm, epc);
      // The ranking: an equal value ranks before the earlier cells; values
      // that differ by their rounding only are equal (cells that are the
      // same by symmetry keep their order in any units).
      for (int k = 0; k < rank_count; ++k) {
        const double rv = r.rank_value[static_cast<size_t>(k)];
        if (lm < rv && !znegligible(lm - rv, rv, 1e-12)) continue;
        for (int h = rank_count - 1; h > k; --h) {
          r.rank_value[static_cast<size_t>(h)] = r.rank_value[static_cast<size_t>(h - 1)];
          r.rank_row[static_cast<size_t>(h)] = r.rank_row[static_cast<size_t>(h - 1)];
          r.rank_col[static_cast<size_t>(h)] = r.rank_col[static_cast<size_t>(h - 1)];
        }
        r.rank_value[static_cast<size_t>(k)] = lm;
        r.rank_row[static_cast<size_t>(k)] = i;
        r.rank_col[static_cast<size_t>(k)] = j;
        break;
      }
    }
    size_t kept = 0;
    while (kept < r.rank_value.size() && r.rank_value[kept] > kRankFloor &&
           !(r.rank_value[kept] < kRankFloor * std::fabs(r.rank_value[0])))
      ++kept;
    r.rank_value.resize(kept);
    r.rank_row.resize(kept);
    r.rank_col.resize(kept);
    return r;
  }

 private:
  SemraRun& run_;
  InfoForm form_;
  int np_;
  double kappa_ = 1, scale_ = 0;
  std::vector<std::vector<double>> wjac_;
};

std::vector<NameEntry> generic(const char* prefix, int n) {
  std::vector<NameEntry> out(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = make_name(prefix + std::to_string(i + 1));
  return out;
}

// The ModIndices and RankLagrange tables of slot m (first and central tell
// its place in its term).
void print_matrix(SemraRun& run, int m, bool first, MatrixResult& r) {
  const SemraModel& md = run.model;
  const size_t um = static_cast<size_t>(m);
  if (r.cols < 1 || r.rows < 1) return;
  const int c0 = md.mat_lat_index[um];
  auto labels = [&](int from, int n) {
    std::vector<NameEntry> out(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = make_name(label_of(md, from + i));
    return out;
  };
  const std::vector<NameEntry> col_labels = c0 != 0 ? labels(c0, r.cols) : generic("Col", r.cols);
  std::vector<NameEntry> row_labels;
  if (first) {
    row_labels.assign(run.var_names.begin(), run.var_names.end());
    row_labels.resize(static_cast<size_t>(r.rows));
  } else if (c0 != 0 && r.symmetric) {
    row_labels = labels(c0, r.rows);
  } else if (md.mat_lat_index[um - 1] != 0) {
    row_labels = labels(md.mat_lat_index[um - 1], r.rows);
  } else {
    row_labels = generic("Row", r.rows);
  }
  const size_t cells = r.chi.size();
  std::vector<void*> texts(cells, nullptr);
  int w = 9;
  auto at = [&](int i, int j) { return static_cast<size_t>(i) * static_cast<size_t>(r.cols) + static_cast<size_t>(j); };
  for (int i = 0; i < r.rows; ++i)
    for (int j = 0; j < r.cols && (!r.symmetric || j <= i); ++j) {
      const size_t x = at(i, j);
      const bool mirror = r.symmetric && i != j && j < r.rows && i < r.cols;
      const size_t y = mirror ? at(j, i) : x;
      const double v = r.chi[x];
      r.prob[x] = is_missing(v) || v == kSingular ? missing() : zpgx2(v, 1);
      const int p = r.parm[x];
      void* text = nullptr;
      if (p != 0) {
        const std::string pn = parm_text(run.parm_names[static_cast<size_t>(std::abs(p) - 1)]);
        const std::string cell = (p > 0 ? "[" : "<") + pn + (p > 0 ? "]" : ">");
        text = otbtxt(cell.c_str(), static_cast<int>(cell.size()));
        w = std::max(w, static_cast<int>(pn.size()) + 2);
        r.change[x] = r.prob[x] = missing();
      } else if (is_missing(v) || v == kSingular) {
        text = otbtxt("Sing", 4);
        r.chi[x] = r.change[x] = r.prob[x] = missing();
      }
      texts[x] = text;
      if (mirror) {
        r.chi[y] = r.chi[x];
        r.change[y] = r.change[x];
        r.prob[y] = r.prob[x];
        texts[y] = text;
      }
    }
  const std::string name = md.name(m);
  const int len = static_cast<int>(name.size());
  qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "matrix", 6), otb_address(144, kOtbObject, nullptr)};
  qor_otb_call(run.otb_manager, kOtbCreate, 3, mk);
  void* obj = mk[2].value.address;
  auto block = [&](double* data, const char* role) {
    std::vector<OtbArgument> b = {otb_address(389, kOtbDoubles, data),
                                  otb_int(390, r.rows),
                                  otb_int(391, r.cols),
                                  otb_address(412, kOtbArray, row_labels.data()),
                                  otb_address(402, kOtbArray, const_cast<NameEntry*>(col_labels.data())),
                                  otb_string(105, "raf", 3),
                                  otb_int(393, 4)};
    if (role != nullptr) b.push_back(otb_string(471, role, 1));
    qor_otb_call(obj, kOtbMatrixBlock, static_cast<int>(b.size()), b.data());
  };
  block(r.chi.data(), nullptr);
  block(r.prob.data(), "P");
  block(r.change.data(), "C");
  {
    OtbArgument b[] = {otb_address(464, kOtbHandles, texts.data()), otb_int(390, r.rows), otb_int(391, r.cols),
                       otb_string(105, "ra", 2), otb_string(471, "N", 1)};
    qor_otb_call(obj, kOtbMatrixBlock, 5, b);
  }
  // The title: the label, the matrix's type and form, and what a cell
  // shows; the notes' format "$w." (w as wide as the widest note).
  std::vector<void*> title = {otbmsgs(kSet, 861, len, name.data(), r.rows, r.cols),
                              otbmsg(kSet, matrix_type_word(md.mat_type[um]))};
  if (const int form = matrix_form_word(md.mat_inv[um], md.mat_const[um] != 0); form != 0)
    title.push_back(otbmsg(kSet, form));
  title.push_back(otbmsg(kSet, 168));
  title.push_back(otbmsg(kSet, 169));
  char format[16];
  std::snprintf(format, sizeof format, "$%d.  ", std::min(w, 99));
  OtbArgument tb[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.ModIndices", -1)),
                      otb_address(138, kOtbHandle, otbtxt("ModIndices", -1)),
                      otb_address(296, kOtbHandle, otbmsgs(kSet, 861, len, name.data(), r.rows, r.cols)),
                      otb_address(310, kOtbHandle, otbmsgs(kSet, 901, len, name.data(), r.rows, r.cols)),
                      otb_int(278, std::min(w, 17)),
                      otb_address(267, kOtbHandle, title_lines(title)),
                      otb_address(311, kOtbHandle, otbtxt("format", -1)),
                      otb_address(287, kOtbHandle, otbtxt(format, 4)),
                      otb_int(371, 1),
                      otb_int(280, 1),
                      otb_int(366, 1)};
  qor_otb_call(obj, kOtbMatrix, static_cast<int>(std::size(tb)), tb);
  qor_otb_release(obj);
  if (r.rank_value.empty()) return;
  // The largest modification indices of the matrix.
  size_t wr = 1, wc = 1;
  for (size_t k = 0; k < r.rank_value.size(); ++k) {
    wr = std::max<size_t>(wr, row_labels[static_cast<size_t>(r.rank_row[k])].text().size());
    wc = std::max<size_t>(wc, col_labels[static_cast<size_t>(r.rank_col[k])].text().size());
  }
  std::vector<char> row_cell(wr + 1, ' '), col_cell(wc + 1, ' ');
  double chi = 0, prob = 0;
  void* t = lmfotb::create_table(run.otb_manager, "RankLagrange", otbmsgs(kSet, 862, len, name.data()));
  lmfotb::text_column(t, "Row", row_cell.data(), static_cast<int>(wr));
  lmfotb::text_column(t, "Column", col_cell.data(), static_cast<int>(wc));
  lmfotb::double_column(t, "ChiSq", &chi);
  lmfotb::double_column(t, "ProbChiSq", &prob);
  qor_otb_call(t, kOtbEndColumns, 0, nullptr);
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr),
                     otb_address(0, kOtbObject, t),
                     otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.RankLagrange", -1)),
                     otb_address(311, kOtbHandle, otbtxt("titletext", -1)),
                     otb_address(287, kOtbHandle, otbmsg(kSet, 166)),
                     otb_address(311, kOtbHandle, otbtxt("maxcolwidth", -1)),
                     otb_int(287, static_cast<int>(wc)),
                     otb_address(311, kOtbHandle, otbtxt("maxrowwidth", -1)),
                     otb_int(287, static_cast<int>(wr))};
  qor_otb_call(run.otb_manager, kOtbOpen, static_cast<int>(std::size(o)), o);
  void* open = o[0].value.address;
  for (size_t k = 0; k < r.rank_value.size(); ++k) {
    const std::string a = row_labels[static_cast<size_t>(r.rank_row[k])].text();
    const std::string b = col_labels[static_cast<size_t>(r.rank_col[k])].text();
    std::fill(row_cell.begin(), row_cell.end(), ' ');
    std::fill(col_cell.begin(), col_cell.end(), ' ');
    std::memcpy(row_cell.data(), a.data(), std::min(a.size(), wr));
    std::memcpy(col_cell.data(), b.data(), std::min(b.size(), wc));
    chi = r.rank_value[k];
    prob = zpgx2(chi, 1);
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(run.otb_manager, t, open);
}

// The Lagrange multiplier tests of the equality of the elements that share
// a parameter: each element against the others of its group (only the
// first of a group of two). With the parameter k taken out of the
// information and the element (D1) and the rest of the group (D2) added as
// two parameters, the statistic of their equality is
// ((g1 - g2)/2)^2 (i11 + i22 - 2 i12) / scale, i the inverse of the
// bordered information.
void equality_test(ModIndicesScale sc, SemraRun& run, const InfoForm& form,
                   const std::vector<std::vector<double>>& wjac) {
  const SemraModel& md = run.model;
  const int np = md.n_par_model;
  std::vector<std::vector<int>> groups(static_cast<size_t>(np));
  for (int e = 0; e < md.n_elem; ++e) {
    const int p = md.elem_par[static_cast<size_t>(e)];
    if (p > 0 && p <= np) groups[static_cast<size_t>(p - 1)].push_back(e);
  }
  size_t max_mult = 0;
  for (const auto& g : groups) max_mult = std::max(max_mult, g.size());
  if (max_mult < 2) return;
  // The slot of each element.
  std::vector<int> slot_of(static_cast<size_t>(md.n_elem), 0);
  for (int m = 1; m <= md.n_mat; ++m)
    for (int e = md.mat_elem_first[static_cast<size_t>(m)];
         e < md.mat_elem_first[static_cast<size_t>(m)] + md.mat_elem_count[static_cast<size_t>(m)]; ++e)
      if (e >= 0 && e < md.n_elem) slot_of[static_cast<size_t>(e)] = m;
  // A LINEQS model not shown as matrices names an element by its row and
  // column variables.
  const bool by_names = md.is_lineqs && !run.primat;
  auto label = [&](int e) {
    const size_t ue = static_cast<size_t>(e);
    const size_t m = static_cast<size_t>(slot_of[ue]);
    if (by_names && m >= 1)
      return "[" + label_of(md, md.mat_lat_index[m - 1] + md.elem_row[ue]) + ":" +
             label_of(md, md.mat_lat_index[m] + md.elem_col[ue]) + "]";
    return md.name(slot_of[ue]) + "[" + std::to_string(md.elem_row[ue] + 1) + ":" + std::to_string(md.elem_col[ue] + 1) +
           "]";
  };
  const size_t q = static_cast<size_t>(run.n_moments);
  size_t longest = 1;
  for (const auto& g : groups)
    if (g.size() >= 2)
      for (int e : g) longest = std::max(longest, label(e).size());
  const int w = static_cast<int>(longest);
  const int w2 = static_cast<int>(max_mult - 1) * (w + 1);
  std::vector<char> p1(static_cast<size_t>(w) + 1, ' '), p2(static_cast<size_t>(w2) + 1, ' ');
  std::vector<char> eq(static_cast<size_t>(w + w2 + 3) + 1, ' ');
  double chi = 0, prob = 0, ch1 = 0, ch2 = 0;
  void* t = lmfotb::create_table(run.otb_manager, "LagrangeEquality", otbmsg(kSet, 863));
  lmfotb::double_column(t, "ChiSq", &chi);
  lmfotb::double_column(t, "ProbChiSq", &prob);
  lmfotb::double_column(t, "Change1", &ch1);
  lmfotb::double_column(t, "Change2", &ch2);
  lmfotb::text_column(t, "Parameter1", p1.data(), w);
  lmfotb::text_column(t, "Parameter2", p2.data(), w2);
  lmfotb::text_column(t, "EqCons", eq.data(), w + w2 + 3);
  void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.LagrangeEquality");
  int failures = 0;
  for (int k = 0; k < np; ++k) {
    const std::vector<int>& g = groups[static_cast<size_t>(k)];
    if (g.size() < 2) continue;
    // The derivative of every element of the group.
    std::vector<std::vector<double>> der(g.size());
    bool ok = true;
    for (size_t a = 0; a < g.size() && ok; ++a) {
      const size_t ue = static_cast<size_t>(g[a]);
      ok = cell_derivatives(run, slot_of[ue], {{md.elem_row[ue], md.elem_col[ue]}}, der[a]);
    }
    if (!ok) {
      ++failures;
      continue;
    }
    // The inverse information without parameter k.
    std::vector<int> rest;
    for (int j = 0; j < np; ++j)
      if (j != k) rest.push_back(j);
    const double wk = run.info[pk(k, k)];
    const size_t nr = rest.size();
    std::vector<double> cr(nr * nr);
    // The information's diagonal is a sum of squares in the units of
    // parameter k: any positive value can be pivoted on.
    bool reduced = wk > 0 && std::isfinite(wk);
    for (size_t a = 0; a < nr && reduced; ++a)
      for (size_t b = 0; b < nr; ++b)
        cr[a * nr + b] = run.info[pk(rest[a], rest[b])] - run.info[pk(rest[a], k)] * run.info[pk(rest[b], k)] / wk;
    const size_t tests = g.size() == 2 ? 1 : g.size();
    for (size_t a = 0; a < tests; ++a) {
      std::vector<double> d1 = der[a], d2(q, 0.0);
      for (size_t b = 0; b < g.size(); ++b)
        if (b != a)
          for (size_t x = 0; x < q; ++x) d2[x] += der[b][x];
      chi = prob = ch1 = ch2 = missing();
      double g1 = 0, g2 = 0;
      for (size_t x = 0; x < q; ++x) g1 += run.info_resid[x] * d1[x], g2 += run.info_resid[x] * d2[x];
      const std::vector<double> v1 = form.weighted(d1), v2 = form.weighted(d2);
      const double* r1 = form.wls() ? v1.data() : d1.data();
      const double* r2 = form.wls() ? v2.data() : d2.data();
      const double d11 = form.inner(r1, v1.data()), d12 = form.inner(r2, v1.data()), d22 = form.inner(r2, v2.data());
      std::vector<double> b1(nr), b2(nr), u1(nr, 0.0), u2(nr, 0.0);
      for (size_t j = 0; j < nr; ++j) {
        b1[j] = form.inner(wjac[static_cast<size_t>(rest[j])].data(), v1.data());
        b2[j] = form.inner(wjac[static_cast<size_t>(rest[j])].data(), v2.data());
      }
      // S = Dm - B' Cr B, its inverse the corner of the bordered inverse.
      double s11 = d11, s12 = d12, s22 = d22;
      for (size_t i = 0; i < nr; ++i)
        for (size_t j = 0; j < nr; ++j) {
          u1[i] += cr[i * nr + j] * b1[j];
          u2[i] += cr[i * nr + j] * b2[j];
        }
      for (size_t i = 0; i < nr; ++i) s11 -= b1[i] * u1[i], s12 -= b1[i] * u2[i], s22 -= b2[i] * u2[i];
      const double det = s11 * s22 - s12 * s12;
      // The determinant against the product of the diagonal it comes from
      // (a relative test: the elements' derivatives carry the units).
      const double dtol = run.singular * std::fabs(d11 * d22);
      if (!reduced || !(s11 > run.singular * std::fabs(d11)) || !(det > dtol)) {
        ++failures;
      } else {
        const double i11 = s22 / det, i12 = -s12 / det, i22 = s11 / det;
        // The parameter rows of the last two columns: -Cr B S^-1.
        double e1 = i11 * g1 + i12 * g2, e2 = i12 * g1 + i22 * g2;
        for (size_t j = 0; j < nr; ++j) {
          const double grad = run.info_grad[static_cast<size_t>(rest[j])];
          e1 -= (u1[j] * i11 + u2[j] * i12) * grad;
          e2 -= (u1[j] * i12 + u2[j] * i22) * grad;
        }
        ch1 = -e1 / sc.kappa;
        ch2 = -e2 / sc.kappa;
        double v = i11 + i22 - 2 * i12;
        if (znegligible(v, std::fabs(i11) + std::fabs(i22), kTiny)) v = 0;
        if (v >= 0 && sc.scale > 0) {
          const double h = (g1 - g2) / 2;
          const double lm = v * h * h / sc.scale;
          if (!(lm > 100 * run.stats.chi_square && lm > 100)) {
            chi = lm;
            prob = zpgx2(lm, 1);
          }
        }
      }
      // The other elements' labels: in the LINEQS labelling the bracketed
      // pieces follow one another directly, in the matrix labelling each
      // has a blank before it.
      std::string l1 = label(g[a]), l2;
      for (size_t b = 0; b < g.size(); ++b)
        if (b != a) l2 += (by_names ? "" : " ") + label(g[b]);
      if (by_names) l2 = " " + l2;
      const std::string cons = l1 + " =" + l2;
      auto fill = [](std::vector<char>& cell, const std::string& text) {
        std::fill(cell.begin(), cell.end(), ' ');
        std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
      };
      fill(p1, l1);
      fill(p2, l2.empty() ? l2 : l2.substr(1));
      fill(eq, cons);
      lmfotb::emit_row(t);
    }
  }
  lmfotb::close_table(run.otb_manager, t, open);
  if (failures != 0) xpmlog(kSet, 179);
}

// The Lagrange multipliers of the parameters at a bound (or with equal
// bounds): the statistic and expected change of releasing each.
void boundary_test(SemraRun& run, double scale, double kappa) {
  const NlpProblem& p = *run.nlp;
  const int n = run.model.n_par_model;
  if (!p.bounds || p.lower == nullptr || p.upper == nullptr) return;
  constexpr double kBig = 1.7976931348623157e308;
  // At a bound within a relative distance (bound and estimate carry the
  // parameter's units).
  auto tol = [](double b, double x) { return (std::fabs(b) + std::fabs(x)) * kRankFloor; };
  std::vector<int> at;
  for (int j = 0; j < n; ++j) {
    const double x = run.xvec[static_cast<size_t>(j)], lo = p.lower[j], hi = p.upper[j];
    const bool has_lo = !is_missing(lo) && lo > -kBig, has_hi = !is_missing(hi) && hi < kBig;
    if (has_lo && has_hi && lo * 1.0000000105367122 >= hi)
      at.push_back(j);
    else if (has_lo && x - lo <= tol(lo, x))
      at.push_back(j);
    else if (!has_lo && has_hi && hi - x <= tol(hi, x))
      at.push_back(j);
  }
  if (at.empty()) return;
  char name_cell[33] = {};
  double chi = 0, prob = 0, est = 0, change = 0;
  const int width = std::clamp(static_cast<int>(run.model.max_par_name_len), 1, 32);
  void* t = lmfotb::create_table(run.otb_manager, "LagrangeBoundary", otbmsg(kSet, 864));
  lmfotb::text_column(t, "Parameter", name_cell, width);
  lmfotb::double_column(t, "ChiSq", &chi);
  lmfotb::double_column(t, "ProbChiSq", &prob);
  lmfotb::double_column(t, "Estimate", &est);
  lmfotb::double_column(t, "Change", &change);
  void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.LagrangeBoundary");
  for (int j : at) {
    chi = prob = change = missing();
    est = run.xvec[static_cast<size_t>(j)];
    std::memset(name_cell, ' ', sizeof name_cell);
    const std::string nm = parm_text(run.parm_names[static_cast<size_t>(j)]);
    std::memcpy(name_cell, nm.data(), std::min<size_t>(nm.size(), 32));
    double v = run.info[pk(j, j)];
    double row = 0;
    for (int k = 0; k < n; ++k) row = std::max(row, std::fabs(run.info[pk(j, k)]));
    if (znegligible(v, row, kTiny)) v = 0;
    const double g = run.info_grad[static_cast<size_t>(j)];
    if (v >= 0 && scale > 0) {
      // In the units of the information, the statistic is v g^2 / scale.
      const double lm = v * g * g / scale;
      if (!(lm > 100 * run.stats.chi_square && lm > 100)) {
        chi = lm;
        prob = zpgx2(lm, 1);
        double e = 0;
        for (int k = 0; k < n; ++k) e += run.info[pk(j, k)] * run.info_grad[static_cast<size_t>(k)];
        change = -e / kappa;
      }
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(run.otb_manager, t, open);
}

// The stepwise Wald test: parameters taken one at a time, each step the one
// whose joint Wald chi-square with those taken is smallest, while the
// increase is not significant at SLMW=.
void wald_test(SemraRun& run, const std::vector<double>& cov) {
  const int n = run.model.n_par_model;
  std::vector<int> sel;
  std::vector<char> cand(static_cast<size_t>(n), 1);
  double w0 = 0;
  void* table = nullptr;
  void* open = nullptr;
  char name_cell[33] = {};
  double chi = 0, p = 0, inc = 0, pinc = 0;
  int32_t df = 0;
  int failures = 0;
  const int width = std::max(1, static_cast<int>(run.model.max_par_name_len > 0 ? run.model.max_par_name_len : 8));
  while (static_cast<int>(sel.size()) < n) {
    int best = -1;
    double best_w = 0;
    for (int j = 0; j < n; ++j) {
      if (!cand[static_cast<size_t>(j)]) continue;
      std::vector<int> set = sel;
      set.push_back(j);
      const int s = static_cast<int>(set.size());
      std::vector<double> a(static_cast<size_t>(s) * static_cast<size_t>(s + 1) / 2);
      for (int u = 0; u < s; ++u)
        for (int v = 0; v <= u; ++v) a[pk(u, v)] = cov[pk(set[static_cast<size_t>(u)], set[static_cast<size_t>(v)])];
      double wv = 0;
      if (s == 1) {
        if (!(a[0] > 0)) continue;
        const double x = run.xvec[static_cast<size_t>(j)];
        wv = x * x / a[0];
      } else {
        double det[2] = {0, 0};
        if (coschin(s, run.singular, det, a.data()) != 0) {
          ++failures;
          continue;
        }
        for (int u = 0; u < s; ++u)
          for (int v = 0; v <= u; ++v) {
            const double t = run.xvec[static_cast<size_t>(set[static_cast<size_t>(u)])] *
                             run.xvec[static_cast<size_t>(set[static_cast<size_t>(v)])] * a[pk(u, v)];
            wv += u == v ? t : 2 * t;
          }
      }
      if (best < 0 || wv < best_w) best = j, best_w = wv;
    }
    if (best < 0) break;
    cand[static_cast<size_t>(best)] = 0;
    sel.push_back(best);
    inc = std::max(0.0, best_w - w0);
    pinc = zpgx2(inc, 1);
    if (pinc < run.slmw) break;
    chi = w0 = best_w;
    df = static_cast<int32_t>(sel.size());
    p = zpgx2(chi, df);
    std::memset(name_cell, ' ', sizeof name_cell);
    const std::string nm = parm_text(run.parm_names[static_cast<size_t>(best)]);
    std::memcpy(name_cell, nm.data(), std::min<size_t>(nm.size(), 32));
    if (table == nullptr) {
      table = lmfotb::create_table(run.otb_manager, "WaldTest", otbmsg(kSet, 865));
      lmfotb::text_column(table, "Parameter", name_cell, std::min(width, 32));
      lmfotb::double_column(table, "ChiSq", &chi);
      lmfotb::int_column(table, "DF", &df);
      lmfotb::double_column(table, "ProbChiSq", &p);
      lmfotb::double_column(table, "IncChiSq", &inc);
      lmfotb::double_column(table, "IncProbChiSq", &pinc);
      open = lmfotb::open_table(run.otb_manager, table, "Zoru.Semra.WaldTest");
    }
    lmfotb::emit_row(table);
  }
  if (table != nullptr) lmfotb::close_table(run.otb_manager, table, open);
  if (failures != 0) xpmlog(kSet, 186);
}

}  // namespace

void cosmodi(SemraRun& run) {
  const int m = run.method_in_use;
  if (!run.modification || m == kMethodNone || m == kMethodUls || m == kMethodDwls || !(run.nobs_used > 0)) return;
  const int np = run.model.n_par_model;
  const size_t unp = static_cast<size_t>(np);
  if (np > 0 && (run.inv_state != 1 && run.inv_state != 2)) {
    xpmlog(kSet, 151);
    return;
  }
  if (np > 0 && (run.info.size() != unp * (unp + 1) / 2 || run.info_grad.size() != unp)) {
    xpmlog(kSet, 151);
    return;
  }
  std::vector<double> x(run.xvec.begin(), run.xvec.end());
  if (fit_at(run, x.data(), -1.0) != 0 || (np > 0 && !moment_jacobian(run))) {
    xpmlog(kSet, 151);
    return;
  }
  run.info_resid = run.fit.dfds;
  if (np == 0) run.info_grad.clear();
  OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_bool(435, false),
                     otb_address(138, kOtbHandle, otbtxt("ModificationIndex", -1)),
                     otb_address(296, kOtbHandle, otbmsg(kSet, 860))};
  qor_otb_call(run.otb_manager, kOtbGroup, 4, g);
  void* group = g[0].value.address;
  {
    ModIndices mi(run);
    const SemraModel& md = run.model;
    for (int t = 1; t <= md.n_term; ++t) {
      const int first = md.term_start[static_cast<size_t>(t - 1)], last = md.term_start[static_cast<size_t>(t)] - 1;
      for (int s = last; s >= first; --s) {
        const size_t us = static_cast<size_t>(s);
        const int type = md.mat_type[us];
        if (type == kTypeIdentity || type == kTypeZerIdentity || type == kTypePermutation || type == kTypeSelection)
          continue;
        if (md.mat_same_as[us] != 0) continue;
        MatrixResult r = mi.matrix(s, s == last);
        print_matrix(run, s, s == first, r);
      }
    }
    if (np > 0) equality_test(mi.scale(), run, mi.form(), mi.weighted_jacobian());
  }
  if (np > 0) {
    // The covariance of the estimates: the scaled inverse information.
    const double d = run.nobs_used - (run.noint > 0 ? 0 : 1);
    const double c = d > 2.225073858507202e-308 ? (m == kMethodWls ? 1.0 : 2.0) / d : 0.0;
    const double kappa = m == kMethodWls ? 2.0 : 1.0;
    boundary_test(run, c * kappa * kappa, kappa);
    std::vector<double> cov(run.info);
    for (double& v : cov) v *= c;
    wald_test(run, cov);
  }
  if (group != nullptr) {
    const ObjectClass* cls = *static_cast<const ObjectClass* const*>(group);
    if (cls != nullptr && cls->release != nullptr) cls->release->release(group, cls->release_data, 4, 0, nullptr);
  }
}

}  // namespace qor::semra
