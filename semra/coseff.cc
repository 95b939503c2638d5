// Results of the path models (LINEQS and RAM) at the estimates.
//
// Effects: for RAM, with A the paths among the model variables, the total
// effects are (I - A)^-1 - I and the indirect effects the total ones less
// A; for LINEQS the total effects are (I - B)^-1 GAMMA over the columns of
// GAMMA, a dependent variable's error term standing for the variable (its
// unit effect on itself taken out), and the indirect ones those less B and
// GAMMA. The rows are the variables that receive effects (the dependent
// variables of LINEQS), the columns those that act; rows and columns
// without a nonzero effect are left out. The stability coefficient
// of the structural subsystem is the largest eigenvalue of B B', B the
// paths among the variables that both act and are acted on (or that the
// STRUCTEQ statement names).
//
// Latent moments of a RAM or LINEQS model: C, the covariances of all model
// variables (for RAM (I - A)^-1 P (I - A)^-T); its latent block, the covariances of the manifest with the
// latent variables, the latent score coefficients C_LM Sigma^-1 and the
// coefficients of determination 1 - |P_XX| / |C_XX| of the endogenous and
// the structural variables and 1 - |P_MM| / |S| of the manifest ones.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "numeric/zeigen2.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTiny = 2.225073858507202e-308;
constexpr double kSmall = 1.491668147e-154;
constexpr double kExpLimit = 709.78271289339;

inline size_t pk(int64_t i, int64_t j) {
  return static_cast<size_t>(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i);
}

// A dense matrix, rows one after another.
struct Dense {
  int rows = 0, cols = 0;
  std::vector<double> v;
  Dense() = default;
  Dense(int r, int c) : rows(r), cols(c), v(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0) {}
  double& at(int i, int j) { return v[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j)]; }
  double at(int i, int j) const { return v[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j)]; }
};

// The elements of slot m: (row, column, value).
template <typename Fn>
void each_element(const SemraModel& md, int m, Fn&& fn) {
  const size_t u = static_cast<size_t>(m);
  for (int e = md.mat_elem_first[u]; e < md.mat_elem_first[u] + md.mat_elem_count[u]; ++e)
    fn(md.elem_row[static_cast<size_t>(e)], md.elem_col[static_cast<size_t>(e)], md.elem_value[static_cast<size_t>(e)]);
}

// The name of model variable v.
std::string model_name(const SemraModel& md, int v) {
  return v >= 0 && v < static_cast<int>(md.lat_names.size()) ? md.lat_names[static_cast<size_t>(v)].text() : "";
}

// A STRUCTEQ name equal to the variable's name, trailing blanks aside.
bool named_in_structeq(const SemraModel& md, const std::string& name) {
  for (const NameEntry& e : md.extra_names)
    if (same_name(e.text(), name)) return true;
  return false;
}

// The structural variables among the first `count` model variables: named
// by STRUCTEQ, or found from the paths of slot 2.
std::vector<int> structural(const SemraModel& md, int count, bool ram) {
  std::vector<bool> acts(static_cast<size_t>(count), false), acted(acts);
  each_element(md, 2, [&](int r, int c, double) {
    if (r >= 0 && r < count) acted[static_cast<size_t>(r)] = true;
    if (c >= 0 && c < count) acts[static_cast<size_t>(c)] = true;
  });
  std::vector<int> out;
  for (int v = 0; v < count; ++v) {
    bool sel = false;
    if (md.n_struct_eq > 0) {
      sel = named_in_structeq(md, model_name(md, v));
    } else if (!ram) {
      sel = acts[static_cast<size_t>(v)] || acted[static_cast<size_t>(v)];
    } else {
      sel = acts[static_cast<size_t>(v)] && acted[static_cast<size_t>(v)];
      if (!sel)
        each_element(md, 2, [&](int r, int c, double) {
          if (r == v && c >= 0 && c < count && acted[static_cast<size_t>(c)]) sel = true;
        });
    }
    if (sel) out.push_back(v);
  }
  return out;
}

// The largest eigenvalue of B B' for the paths among the selected variables.
double stability(const SemraModel& md, const std::vector<int>& sel, int count) {
  const int s = static_cast<int>(sel.size());
  std::vector<int> number(static_cast<size_t>(count), -1);
  for (int k = 0; k < s; ++k) number[static_cast<size_t>(sel[static_cast<size_t>(k)])] = k;
  Dense b(s, s);
  each_element(md, 2, [&](int r, int c, double value) {
    if (r < 0 || c < 0 || r >= count || c >= count) return;
    const int i = number[static_cast<size_t>(r)], j = number[static_cast<size_t>(c)];
    if (i >= 0 && j >= 0) b.at(i, j) = value;
  });
  double ss = 0;
  for (double x : b.v) ss += x * x;
  if (ss <= kTiny) return missing();
  std::vector<double> m(static_cast<size_t>(s) * static_cast<size_t>(s + 1) / 2);
  for (int i = 0; i < s; ++i)
    for (int j = 0; j <= i; ++j) {
      double t = 0;
      for (int k = 0; k < s; ++k) t += b.at(i, k) * b.at(j, k);
      m[pk(i, j)] = t;
    }
  if (s == 1) return m[0];
  std::vector<double> t(static_cast<size_t>(3 * s)), values(static_cast<size_t>(s)), scratch(static_cast<size_t>(5 * s));
  std::vector<int> tags(static_cast<size_t>(s));
  ztred3(s, m.data(), t.data());
  return zbisect(s, 1, 0.0, t.data(), values.data(), tags.data(), scratch.data()) < 1 ? missing() : values[0];
}

// A matrix table of the kept rows and columns of an effects matrix.
int effects_table(SemraRun& run, const char* name, int label, const Dense& m, const std::vector<int>& rows,
                  const std::vector<int>& cols, const std::vector<std::string>& column_name) {
  const SemraModel& md = run.model;
  std::vector<double> values;
  std::vector<NameEntry> row_names, col_names;
  for (int i : rows) {
    row_names.push_back(make_name(model_name(md, i)));
    for (int j : cols) values.push_back(m.at(i, j));
  }
  for (int j : cols) col_names.push_back(make_name(column_name[static_cast<size_t>(j)]));
  const std::string templ = std::string("Zoru.Semra.") + name;
  OtbArgument a[] = {otb_address(339, kOtbHandle, otbtxt(templ.c_str(), -1)),
                     otb_address(138, kOtbHandle, otbtxt(name, -1)),
                     otb_address(296, kOtbHandle, otbmsg(kSet, label)),
                     otb_address(389, kOtbDoubles, values.data()),
                     otb_int(390, static_cast<int>(rows.size())),
                     otb_int(391, static_cast<int>(cols.size())),
                     otb_address(412, kOtbArray, row_names.data()),
                     otb_address(402, kOtbArray, col_names.data()),
                     otb_string(105, "rc", 2),
                     otb_int(278, run.cov || run.symatrix_input ? 0 : 7),
                     otb_int(280, 1),
                     otb_int(371, 1)};
  return wobmth(run.otb_manager, nullptr, kOtbMatrix, static_cast<int>(std::size(a)), a);
}

// Entries not above 1.1e-13 of the largest become 0; the rest mark their
// row and column. Returns the marked rows and columns.
void keep(Dense& m, std::vector<char>& row_mark, std::vector<char>& col_mark, std::vector<int>& rows,
          std::vector<int>& cols) {
  double t = 0;
  for (double x : m.v) t = std::max(t, std::fabs(x));
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) {
      double& x = m.at(i, j);
      if (std::fabs(x) <= t * 1.110223024625157e-13) {
        x = 0;
        continue;
      }
      row_mark[static_cast<size_t>(i)] = col_mark[static_cast<size_t>(j)] = 1;
    }
  rows.clear();
  cols.clear();
  for (int i = 0; i < m.rows; ++i)
    if (row_mark[static_cast<size_t>(i)]) rows.push_back(i);
  for (int j = 0; j < m.cols; ++j)
    if (col_mark[static_cast<size_t>(j)]) cols.push_back(j);
}

// ln |A| of the packed block of C (or P) over the variables vars, by
// Cholesky decomposition; false when the block is singular.
bool block_logdet(const SemraRun& run, const std::vector<double>& full, int stride, const std::vector<int>& vars,
                  double* logdet) {
  const int k = static_cast<int>(vars.size());
  std::vector<double> a(static_cast<size_t>(k) * static_cast<size_t>(k + 1) / 2);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      a[pk(i, j)] = full[static_cast<size_t>(vars[static_cast<size_t>(i)]) * static_cast<size_t>(stride) +
                         static_cast<size_t>(vars[static_cast<size_t>(j)])];
  return coscdec(k, run.singular, logdet, a.data()) == 0;
}

// 1 - |P_XX| / |C_XX|, missing (with the note) when a block is singular.
double determination(SemraRun& run, const std::vector<double>& c, const std::vector<double>& p, int stride,
                     const std::vector<int>& vars, int note) {
  double lc = 0, lp = 0;
  if (block_logdet(run, c, stride, vars, &lc)) {
    const double det_c = std::exp(std::min(lc, kExpLimit));
    if (det_c > kSmall && block_logdet(run, p, stride, vars, &lp)) return 1 - std::exp(std::min(lp, kExpLimit)) / det_c;
  }
  xpmlog(kSet, note);
  note_text(run, otbmsg(kSet, note));
  return missing();
}

void show_determination(SemraRun& run, double value, int row_label) {
  if (!run.print_on) return;
  const int labels[] = {row_label};
  cosput(run, "Determination", 821, "Determination", 1, &value, labels, "Zoru.Semra.Determination");
}

// The StructEq table: one column per structural variable holding its name.
void structeq_table(SemraRun& run, const std::vector<int>& vars) {
  std::vector<std::string> names;
  for (int v : vars) names.push_back(model_name(run.model, v));
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("StructEq", -1)),
                      otb_address(296, kOtbHandle, otbmsg(kSet, 822))};
  int r = wobmth(run.otb_manager, nullptr, kOtbCreate, 6, mk);
  void* t = mk[2].value.address;
  std::vector<std::vector<char>> cells;
  for (const std::string& n : names) cells.emplace_back(n.begin(), n.end());
  for (size_t k = 0; r >= 0 && k < names.size(); ++k) {
    OtbArgument c[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt(names[k].c_str(), -1)),
                       otb_address(285, kOtbCell, cells[k].data()), otb_int(289, static_cast<int>(names[k].size()))};
    r = wobmth(t, nullptr, kOtbColumn, 4, c);
  }
  if (r >= 0) r = wobmth(t, nullptr, kOtbEndColumns, 0, nullptr);
  void* opened = nullptr;
  if (r >= 0) {
    OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                       otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.StructEq", -1))};
    r = wobmth(run.otb_manager, nullptr, kOtbOpen, 3, o);
    opened = o[0].value.address;
  }
  if (r >= 0) r = wobmth(t, nullptr, kOtbRow, 0, nullptr);
  if (r >= 0) r = wobmth(t, nullptr, kOtbEndRows, 0, nullptr);
  if (r >= 0) {
    OtbArgument c[] = {otb_address(0, kOtbObject, opened)};
    r = wobmth(run.otb_manager, nullptr, kOtbClose, 1, c);
  }
  if (r < 0) xprrlog(0, r);
}

}  // namespace

void costeff(SemraRun& run) {
  const SemraModel& md = run.model;
  if (!md.is_ram && !md.is_lineqs) return;
  if (!run.toteff && !run.pdeterm) return;
  const bool ram = md.is_ram != 0;
  Dense e;
  if (!cosunpa(run, 2, e.v, &e.rows, &e.cols) || e.rows != e.cols) xexit(9999, 0);
  const int all = e.rows;
  const int q = ram ? all : md.n_endo;  // the variables that receive effects
  const int n_dep_cols = ram ? all : md.n_endo;

  // The effects stand in the stage's "SupplementaryResults".
  if (run.print_on && !open_supplementary(run)) return;
  if (run.pdeterm) {
    const std::vector<int> sel = structural(md, q, ram);
    if (!sel.empty()) {
      const double value = stability(md, sel, q);
      if (!is_missing(value) && run.print_on) {
        const int labels[] = {616};
        cosput(run, "Stability", 823, "Stability", 1, &value, labels, "Zoru.Semra.Stability");
      }
    }
  }
  if (!run.toteff) return;

  // Total effects. RAM: (I - A)^-1 - I over all model variables, the
  // indirect ones those less A. LINEQS: (I - B)^-1 GAMMA over the columns
  // of GAMMA, where the column of a dependent variable's error term stands
  // for the variable itself (its name, its unit effect on itself taken
  // out); the indirect ones those less B and GAMMA.
  std::vector<std::string> column_name;
  Dense total, indirect;
  if (ram) {
    total = Dense(q, all);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < all; ++j) total.at(i, j) = e.at(i, j) - (i == j ? 1 : 0);
    indirect = total;
    each_element(md, 2, [&](int r, int c, double v) {
      if (r >= 0 && r < q && c >= 0 && c < all) indirect.at(r, c) -= v;
    });
    for (int j = 0; j < all; ++j) column_name.push_back(model_name(md, j));
  } else {
    Dense g;
    if (!cosunpa(run, 3, g.v, &g.rows, &g.cols) || g.rows != all || n_dep_cols + g.cols != all) xexit(9999, 0);
    const int r = g.cols;
    total = Dense(q, r);
    for (int i = 0; i < q; ++i)
      for (int k = 0; k < r; ++k) {
        double s = 0;
        for (int j = 0; j < all; ++j) s += e.at(i, j) * g.at(j, k);
        total.at(i, k) = s;
      }
    // The column of GAMMA of each dependent variable's error term, or -1.
    auto own = [&](int v) {
      const int c = v >= 0 && v < q && static_cast<size_t>(v) < md.error_index.size() ? md.error_index[static_cast<size_t>(v)] - 1 : -1;
      return c >= 0 && c < r ? c : -1;
    };
    for (int k = 0; k < r; ++k) column_name.push_back(model_name(md, n_dep_cols + k));
    for (int v = 0; v < q; ++v)
      if (own(v) >= 0) {
        total.at(v, own(v)) -= 1.0;
        column_name[static_cast<size_t>(own(v))] = model_name(md, v);
      }
    indirect = total;
    each_element(md, 2, [&](int row, int c, double v) {
      if (row >= 0 && row < q && own(c) >= 0) indirect.at(row, own(c)) -= v;
    });
    each_element(md, 3, [&](int row, int c, double v) {
      if (row >= 0 && row < q && c >= 0 && c < r) indirect.at(row, c) -= v;
    });
    for (int v = 0; v < q; ++v)
      if (own(v) >= 0) indirect.at(v, own(v)) += 1.0;
  }

  std::vector<char> row_mark(static_cast<size_t>(q), 0), col_mark(static_cast<size_t>(total.cols), 0);
  std::vector<int> rows, cols;
  keep(total, row_mark, col_mark, rows, cols);
  int r = 0;
  if (!cols.empty()) r = effects_table(run, "TotalEffects", 824, total, rows, cols, column_name);
  if (r >= 0) {
    keep(indirect, row_mark, col_mark, rows, cols);
    if (!cols.empty()) r = effects_table(run, "IndirectEffects", 825, indirect, rows, cols, column_name);
  }
  if (r < 0) xprrlog(0, r);
  zmsgsav(0, 0, nullptr, 0);
}

namespace {

// The moments of all model variables and the covariances of their error
// terms (or, for exogenous variables, their own covariances), with the
// latent variables, the model variable of each manifest variable, the
// variables whose error terms form the first coefficient of determination
// and the structural variables. A RAM model has them at once: C = E P E',
// the latent variables after the manifest ones. A LINEQS model forms C from
// T Phi T', T = (I - BETA)^-1 GAMMA for the dependent variables and the
// unit rows for the independent ones, and the error covariances from Phi
// through the error term of each dependent variable.
struct PathMoments {
  int n = 0;
  Dense c, p;
  std::vector<int> latent, manifest, dependent, structural;
  std::vector<int> indep;  // per model variable: its independent variable (or -1); LINEQS only
};

bool ram_path_moments(SemraRun& run, PathMoments& pm) {
  const SemraModel& md = run.model;
  Dense e;
  Dense& p = pm.p;
  if (!cosunpa(run, 2, e.v, &e.rows, &e.cols) || !cosunpa(run, 3, p.v, &p.rows, &p.cols) || e.rows != e.cols ||
      p.rows != e.rows || p.cols != e.rows)
    return false;
  const int n = e.rows, m = run.n;
  if (n < m) return false;
  pm.n = n;
  Dense ep(n, n);
  pm.c = Dense(n, n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      const double x = e.at(i, k);
      if (x == 0) continue;
      for (int j = 0; j < n; ++j) ep.at(i, j) += x * p.at(k, j);
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += ep.at(i, k) * e.at(j, k);
      pm.c.at(i, j) = s;
    }
  for (int v = m; v < n; ++v) pm.latent.push_back(v);
  for (int k = 0; k < m; ++k) pm.manifest.push_back(k);
  for (int v = 0; v < n; ++v)
    if (v < static_cast<int>(md.error_index.size()) && md.error_index[static_cast<size_t>(v)] != 0)
      pm.dependent.push_back(v);
  pm.structural = structural(md, n, true);
  return true;
}

bool lineqs_path_moments(SemraRun& run, PathMoments& pm) {
  const SemraModel& md = run.model;
  Dense b, g;
  if (!cosunpa(run, 2, b.v, &b.rows, &b.cols) || !cosunpa(run, 3, g.v, &g.rows, &g.cols) || b.rows != b.cols ||
      g.rows != b.rows)
    return false;
  const int n = b.rows, q = g.cols, nd = md.n_endo;
  if (q != md.mat_rows[4] || nd + q != n) return false;
  pm.n = n;
  Dense phi(q, q);
  each_element(md, 4, [&](int r, int c, double v) {
    if (r >= 0 && c >= 0 && r < q && c < q) phi.at(r, c) = phi.at(c, r) = v;
  });
  Dense t(n, q);
  for (int d = 0; d < nd; ++d)
    for (int k = 0; k < q; ++k) {
      double s = 0;
      for (int j = 0; j < n; ++j) s += b.at(d, j) * g.at(j, k);
      t.at(d, k) = s;
    }
  for (int k = 0; k < q; ++k) t.at(nd + k, k) = 1;
  Dense tp(n, q);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < q; ++k) {
      const double x = t.at(i, k);
      if (x == 0) continue;
      for (int j = 0; j < q; ++j) tp.at(i, j) += x * phi.at(k, j);
    }
  pm.c = Dense(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < q; ++k) s += tp.at(i, k) * t.at(j, k);
      pm.c.at(i, j) = s;
    }
  pm.indep.assign(static_cast<size_t>(n), -1);
  for (int v = 0; v < n; ++v) {
    const int k = v < nd ? (v < static_cast<int>(md.error_index.size()) ? md.error_index[static_cast<size_t>(v)] - 1 : -1)
                         : v - nd;
    if (k >= q) xexit(9999, 0);
    pm.indep[static_cast<size_t>(v)] = k;
  }
  pm.p = Dense(n, n);
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) {
      const int a = pm.indep[static_cast<size_t>(u)], c = pm.indep[static_cast<size_t>(v)];
      if (a >= 0 && c >= 0) pm.p.at(u, v) = phi.at(a, c);
    }
  pm.latent.assign(md.lat_code.begin(), md.lat_code.end());
  for (int s : md.sel_map) {
    if (s < 0 || s >= n) xexit(9999, 0);
    pm.manifest.push_back(s);
  }
  if (static_cast<int>(pm.manifest.size()) != run.n) return false;
  for (int d = 0; d < nd; ++d) pm.dependent.push_back(d);
  pm.structural = structural(md, nd, false);
  return true;
}

}  // namespace

void cosplat(SemraRun& run) {
  const SemraModel& md = run.model;
  if (!md.is_ram && !md.is_lineqs) return;
  const int m = run.n;
  const bool outstat = run.ds_outstat != nullptr;
  PathMoments pm;
  if (!(md.is_ram ? ram_path_moments(run, pm) : lineqs_path_moments(run, pm))) return;
  // The latent moments, score coefficients and determination stand in the
  // stage's "SupplementaryResults".
  if (run.print_on && (run.platcov || run.pdeterm) && !open_supplementary(run)) return;
  const int n = pm.n, nl = static_cast<int>(pm.latent.size());
  const Dense& c = pm.c;
  const Dense& p = pm.p;
  const auto lat = [&](int j) { return pm.latent[static_cast<size_t>(j)]; };
  const auto man = [&](int k) { return pm.manifest[static_cast<size_t>(k)]; };
  std::vector<NameEntry> latent, manifest;
  for (int j = 0; j < nl; ++j) latent.push_back(make_name(model_name(md, lat(j))));
  for (int k = 0; k < m; ++k) manifest.push_back(make_name(run.var_name(k)));
  const int width = run.cov || run.symatrix_input ? 0 : 7;
  auto table = [&](const char* name, int label, const double* values, int rows, int cols, const char* layout,
                   NameEntry* row_names, NameEntry* col_names, bool labels) {
    const std::string templ = std::string("Zoru.Semra.") + name;
    std::vector<OtbArgument> a = {otb_address(339, kOtbHandle, otbtxt(templ.c_str(), -1)),
                                  otb_address(138, kOtbHandle, otbtxt(name, -1)),
                                  otb_address(296, kOtbHandle, otbmsg(kSet, label)),
                                  otb_address(389, kOtbDoubles, const_cast<double*>(values)),
                                  otb_int(390, rows),
                                  otb_int(391, cols),
                                  otb_address(412, kOtbArray, row_names),
                                  otb_address(402, kOtbArray, col_names),
                                  otb_string(105, layout, 2),
                                  otb_int(278, width),
                                  otb_int(280, 1),
                                  otb_int(371, 1)};
    if (labels) {
      a.push_back(otb_address(414, kOtbCharRef, run.var_labels.empty() ? nullptr : run.var_labels.data()));
      a.push_back(otb_int(415, run.max_label_len));
    }
    const int r = wobmth(run.otb_manager, nullptr, kOtbMatrix, static_cast<int>(a.size()), a.data());
    if (r < 0) otb_failed(run, r);
  };

  if (nl > 0 && (run.platcov || outstat)) {
    std::vector<double> ll(static_cast<size_t>(nl) * static_cast<size_t>(nl + 1) / 2), ml;
    for (int i = 0; i < nl; ++i)
      for (int j = 0; j <= i; ++j) ll[pk(i, j)] = c.at(lat(i), lat(j));
    for (int k = 0; k < m; ++k)
      for (int j = 0; j < nl; ++j) ml.push_back(c.at(lat(j), man(k)));
    if (run.platcov) {
      table("PredMomentLatent", 830, ll.data(), nl, nl, "sc", latent.data(), latent.data(), false);
      table("PredMomentManLat", 832, ml.data(), m, nl, "rc", manifest.data(), latent.data(), false);
    }
    static const char* const kPred[] = {"", "", "ULSPRED", "GLSPRED", "MAXPRED", "", "", "WLSPRED", "DWLSPRED"};
    const int method = run.method_in_use;
    const char* pred = method >= kMethodUls && method <= kMethodWls && kPred[method][0] != 0 ? kPred[method] : "DWLSPRED";
    std::vector<double> row(static_cast<size_t>(m));
    if (outstat)
      for (int j = 0; j < nl; ++j) {
        for (int k = 0; k < m; ++k) row[static_cast<size_t>(k)] = c.at(lat(j), man(k));
        cosfout_row(run, pred, model_name(md, lat(j)), row.data());
      }
    // Score coefficients W = C_LM Sigma^-1, latent by latent.
    std::vector<double> inv(static_cast<size_t>(m) * static_cast<size_t>(m + 1) / 2);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) inv[pk(i, j)] = c.at(man(i), man(j));
    double det[2] = {0, 0};
    if (coschin(m, run.singular, det, inv.data()) == 0) {
      std::vector<double> w(static_cast<size_t>(nl) * static_cast<size_t>(m));
      for (int j = 0; j < nl; ++j)
        for (int k = 0; k < m; ++k) {
          double s = 0;
          for (int l = 0; l < m; ++l) s += inv[pk(k, l)] * c.at(lat(j), man(l));
          w[static_cast<size_t>(j) * static_cast<size_t>(m) + static_cast<size_t>(k)] = s;
        }
      if (run.platcov) table("LatentScoreCoef", 826, w.data(), m, nl, "cc", manifest.data(), latent.data(), true);
      if (outstat)
        for (int j = 0; j < nl; ++j)
          cosfout_row(run, method == kMethodUls ? "LSSCORE" : "SCORE", model_name(md, lat(j)),
                      w.data() + static_cast<size_t>(j) * static_cast<size_t>(m));
    } else {
      xpmlog(kSet, 354);
      note_text(run, otbmsg(kSet, 354));
    }
  }

  if (!run.pdeterm) return;
  show_determination(run, determination(run, c.v, p.v, n, pm.dependent, 358), 603);
  const std::vector<int>& st = pm.structural;
  if (!st.empty()) {
    show_determination(run, determination(run, c.v, p.v, n, st, 359), 604);
    if (run.print_on) structeq_table(run, st);
  }
  if (nl > 0) {
    // A dependent manifest variable of an equation without an error term
    // leaves the coefficient missing without a note.
    bool no_error = false;
    for (int v : pm.manifest)
      no_error = no_error || (!pm.indep.empty() && pm.indep[static_cast<size_t>(v)] < 0);
    double lp = 0, value = missing();
    const double lds = run.log_det_input;
    if (no_error) {
      value = missing();
    } else if (!block_logdet(run, p.v, n, pm.manifest, &lp) || is_missing(lds) || lds == -1.7976931348623157e+308) {
      xpmlog(kSet, 347);
      note_text(run, otbmsg(kSet, 347));
    } else if (md.is_ram) {
      if (const double ds = std::exp(lds); ds > kSmall) value = 1 - std::exp(std::min(lp, kExpLimit)) / ds;
    } else {
      const auto big_exp = [](double ld) { return ld < kExpLimit ? std::exp(ld) : 1.7976931348623157e+308; };
      if (const double ds = big_exp(lds); ds > kTiny) value = 1 - big_exp(lp) / ds;
    }
    show_determination(run, value, 605);
  }
}

}  // namespace qor::semra
