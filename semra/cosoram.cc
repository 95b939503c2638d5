// The OUTRAM= observations of one BY group: the model layout (MODEL, one
// per matrix, and VARNAME, one per labelled column; first group only), the
// method, the fit statistics (ZORU), every model-matrix element with its
// estimate and standard error (ESTIM), and the independent parameters of
// the programming statements that no element carries (ADD_PARM). The
// INRAM= reader rebuilds the model from these observations.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// Stages an observation in buffers that belong to the run and emits it, one group of row types
// after another. type(), name() and values() fill the type, the name and five numeric cells, and
// put() sends the row out. These buffers keep their contents between rows, so a row method may set
// only what changes, and the order of calls in write() matters. v_ points into run.ram_values, so
// that vector needs at least five cells and must not be reallocated while the writer lives.
// Parameter numbers must already have their final order and sign.
class RamWriter {
 public:
  explicit RamWriter(SemraRun& run) : run_(run), md_(run.model), v_(run.ram_values.data()) {}

  void write(bool first_group) {
    if (run_.ds_outram == nullptr) return;
    current_group_row(run_);
    if (first_group) {
      model_rows();
      varname_rows();
    }
    method_row();
    statistic_rows();
    element_rows();
    added_parameter_rows();
  }

 private:
  // The matrix code of slot m of term t: m in a one-term model, else
  // m + 10000 t.
  double code(int t, int m) const { return md_.n_term < 2 ? m : m + 10000.0 * t; }
  // term_start holds the 1-based first slot of each term plus one closing entry. With {1, 4, 6},
  // term 1 covers slots 1 to 3 and term 2 covers slots 4 and 5.
  int first(int t) const { return md_.term_start[static_cast<size_t>(t - 1)]; }
  int last(int t) const { return md_.term_start[static_cast<size_t>(t)] - 1; }
  void type(const char* t) { set_field(run_.type_buf, 8, t); }
  void name(const std::string& text, int len) {
    set_field(run_.name_buf, 32, text);
    // The length is recorded apart from the text: parameter names pass their real length, the
    // other rows a fixed 8 or 32.
    run_.name_buf_len = static_cast<int16_t>(len);
  }
  void values(double matnr, double row, double col, double estim, double se) {
    v_[0] = matnr, v_[1] = row, v_[2] = col, v_[3] = estim, v_[4] = se;
  }
  void put() { emit_row(run_.ds_outram, run_.wr_outram, &run_.req_outram); }
  // Name, estimate and standard error of parameter q (0-based).
  std::string parm_name(int q) const {
    // A number outside the table gives an empty name, and the two lookups below give a missing
    // value, so a short or empty vector never causes a read past its end.
    return q >= 0 && q < static_cast<int>(run_.parm_names.size()) ? parm_text(run_.parm_names[static_cast<size_t>(q)])
                                                                 : std::string();
  }
  double parm_value(int q) const {
    return q >= 0 && q < static_cast<int>(run_.xvec.size()) ? run_.xvec[static_cast<size_t>(q)] : missing();
  }
  double parm_stderr(int q) const {
    return q >= 0 && q < static_cast<int>(run_.std_err.size()) ? run_.std_err[static_cast<size_t>(q)] : missing();
  }

  void model_rows() {
    type("MODEL");
    for (int t = 1; t <= md_.n_term; ++t)
      for (int m = first(t); m <= last(t); ++m) {
        const size_t u = static_cast<size_t>(m);
        name(md_.name(m), 32);
        // The cells carry other things in MODEL rows: the matrix dimensions stand in the row and
        // column cells, its type and inversion codes in the estimate and standard error cells. In
        // a two-term model, slot 4 of term 2 has the matrix code 20004.
        values(code(t, m), md_.mat_rows[u], md_.mat_cols[u], md_.mat_type[u], md_.mat_inv[u]);
        put();
      }
  }

  // The column names: a LINEQS model's of slot 1, a RAM model's of slots 2
  // and 3, any other model's of every slot of every term.
  void varname_rows() {
    if (md_.lat_count == 0 || md_.lat_names.empty()) return;
    type("VARNAME");
    for (int t = 1; t <= md_.n_term; ++t) {
      int lo = first(t), hi = last(t);
      if (md_.is_lineqs) lo = hi = 1;
      if (md_.is_ram) lo = 2, hi = 3;
      for (int m = lo; m <= hi && m <= md_.n_mat; ++m) {
        const int at = md_.mat_lat_index[static_cast<size_t>(m)];
        // Zero means that the matrix has no column labels, so it gets no VARNAME rows.
        if (at == 0) continue;
        for (int k = 1; k <= md_.mat_cols[static_cast<size_t>(m)]; ++k) {
          // Both the label start and k count from 1, hence the 2: with a start of 5, column 1
          // reads entry 4 of the zero-based list.
          const size_t r = static_cast<size_t>(at + k - 2);
          // A column beyond the end of the label list still gets its row, with a blank name.
          name(r < md_.lat_names.size() ? md_.lat_names[r].text() : std::string(), 32);
          values(code(t, m), missing(), k, missing(), missing());
          put();
        }
      }
    }
  }

  void method_row() {
    const int m = run_.method_in_use;
    const char* text = m == kMethodUls ? "ULS" : m == kMethodGls ? "GLS" : m == kMethodMl ? "ML"
                       : m == kMethodWls ? "WLS" : m == kMethodDwls ? "DWLS" : "NONE";
    name(text, 8);
    // Clears what the layout rows or an earlier group left in the cells; the ZORU rows that follow
    // depend on this.
    values(missing(), missing(), missing(), missing(), missing());
    type("METHOD");
    put();
  }

  // The statistics of the fit summary; none of an earlier group when this
  // group's fit stopped before its estimates.
  void statistic_rows() {
    const int m = run_.method_in_use;
    // A method that method_row() wrote as NONE has no statistics, so no ZORU row appears.
    if (m != kMethodUls && m != kMethodGls && m != kMethodMl && m != kMethodWls && m != kMethodDwls) return;
    const FitState& f = run_.fit;
    const FitStats& st = run_.stats;
    // A missing df_model marks a fit that stopped early. The fit measures then become missing,
    // while N, NPARM, DF and N_ACT are passed on as they stand.
    const bool fitted = !is_missing(f.df_model);
    auto value = [&](double v) { return fitted ? v : missing(); };
    const struct {
      const char* name;
      double value;
    } stats[] = {{"N", run_.nobs_used},
                 {"FIT", value(f.fit_value)},
                 {"GFI", value(st.gfi)},
                 {"AGFI", value(st.agfi)},
                 {"RMR", value(st.rmr)},
                 {"PGFI", value(st.pgfi)},
                 {"NPARM", static_cast<double>(md_.n_par_model)},
                 {"DF", f.df_model},
                 {"N_ACT", f.n_active},
                 {"CHISQUAR", value(st.chi_square)},
                 {"P_CHISQ", value(st.p_chi_square)},
                 {"CHISQNUL", value(st.chi_square_null)},
                 {"RMSEAEST", value(st.rmsea)},
                 {"RMSEALOB", value(st.rmsea_lower)},
                 {"RMSEAUPB", value(st.rmsea_upper)},
                 {"P_CLOSFT", value(st.prob_close_fit)},
                 {"ECVI_EST", value(st.ecvi)},
                 {"ECVI_LOB", value(st.ecvi_lower)},
                 {"ECVI_UPB", value(st.ecvi_upper)},
                 {"COMPFITI", value(st.cfi)},
                 {"ADJCHISQ", value(st.adj_chi_square)},
                 {"P_ACHISQ", value(st.p_adj_chi_square)},
                 {"RLSCHISQ", value(st.rls_chi_square)},
                 {"AIC", value(st.aic)},
                 {"CAIC", value(st.caic)},
                 {"SBC", value(st.sbc)},
                 {"CENTRALI", value(st.centrality)},
                 {"BB_NONOR", value(st.bb_non_normed)},
                 {"BB_NORMD", value(st.bb_normed)},
                 {"PARSIMON", value(st.parsim_nfi)},
                 {"ZTESTWH", value(st.z_test_wh)},
                 {"BOL_RHO1", value(st.bollen_rho1)},
                 {"BOL_DEL2", value(st.bollen_delta2)},
                 {"CNHOELT", value(st.cn_hoelter)}};
    type("ZORU");
    // Without a chi-square (ULS, DWLS) the list ends after N_ACT.
    const size_t count = m == kMethodUls || m == kMethodDwls ? 9 : std::size(stats);
    for (size_t k = 0; k < count; ++k) {
      name(stats[k].name, 8);
      // Only the estimate cell changes from row to row; the matrix, row, column and standard error
      // cells are still missing from method_row().
      v_[3] = stats[k].value;
      put();
    }
  }

  void element_rows() {
    type("ESTIM");
    for (int t = 1; t <= md_.n_term; ++t)
      for (int m = first(t); m <= last(t); ++m) {
        const size_t u = static_cast<size_t>(m);
        const int e0 = md_.mat_elem_first[u];
        for (int e = e0; e < e0 + md_.mat_elem_count[u]; ++e) {
          const size_t ue = static_cast<size_t>(e);
          // Element positions are stored from 0 and written from 1. The stored value and a
          // standard error of 0 remain in the row when the element is a fixed constant, that is,
          // when its parameter number is 0.
          values(code(t, m), md_.elem_row[ue] + 1, md_.elem_col[ue] + 1, md_.elem_value[ue], 0);
          // Without this reset a constant would carry the name of the parameter element before it.
          name("", 8);
          const int p = md_.elem_par[ue];
          if (p != 0) {
            // Dependent parameters have negative numbers in the element list, so the sign is
            // dropped before indexing: both 5 and -5 lead to cell 4.
            const int q = std::abs(p) - 1;
            const std::string text = parm_name(q);
            name(text, static_cast<int>(text.size()));
            // The current parameter vector replaces the element's stored value, which may be just
            // a start value or missing.
            v_[3] = parm_value(q);
            v_[4] = parm_stderr(q);
          }
          put();
        }
      }
  }

  void added_parameter_rows() {
    const std::vector<int32_t>& indep = md_.prog_indep_idx;
    if (md_.n_prog_indep < 1 || indep.empty()) return;
    type("ADD_PARM");
    for (int j = 0; j < md_.n_prog_indep && j < static_cast<int>(indep.size()); ++j) {
      const int p = indep[static_cast<size_t>(j)];
      // Independent parameters have positive numbers here, as they do in the element list, so a
      // plain comparison finds those that an ESTIM row has already reported. The search covers the
      // first n_elem entries, which elem_par must therefore hold.
      if (std::find(md_.elem_par.begin(), md_.elem_par.begin() + md_.n_elem, p) != md_.elem_par.begin() + md_.n_elem)
        continue;
      const std::string text = parm_name(p - 1);
      name(text, static_cast<int>(text.size()));
      values(missing(), missing(), missing(), parm_value(p - 1), parm_stderr(p - 1));
      put();
    }
  }

  SemraRun& run_;
  SemraModel& md_;
  double* v_;
};

}  // namespace

void cosoram(SemraRun& run, int first_group) { RamWriter(run).write(first_group != 0); }

}  // namespace qor::semra
