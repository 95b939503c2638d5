// The model of a SEMRA run from its model statements. The FACTOR statement
// is laid out here in the general covariance-structure form (terms of
// products of model matrices): cosfaci lays out the terms and matrices,
// cosfacm gives the default parameterisation (loadings _F, unique variances
// _U) when no MATRIX statement refers to the factor model. The LINEQS, RAM
// and COSAN forms are kept as parsed; their translation comes with the
// estimation.
#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "frame/zprlzm.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// Matrix types and forms (model tables use these names).
enum : int16_t { kIdentity = 1, kDiagonal = 3, kLower = 5, kSymmetric = 8, kGeneral = 9 };
enum : int16_t { kPlain = 0, kInverse = 1 };

const ParsedStatement* find_statement(const SemraRun& run, const char* keyword) {
  char kw[8];
  set_field(kw, 8, keyword);
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (std::memcmp(s->keyword, kw, 8) == 0) return s;
  return nullptr;
}

std::vector<std::string> text_list(const ParsedStatement* s, int k) {
  std::vector<std::string> out;
  const OptionSlot& slot = s->slots[k];
  if (slot.kind != kSlotTexts || slot.list == nullptr) return out;
  const int w = slot.width > 0 ? slot.width : 32;
  for (int i = 0; i < slot_count(slot); ++i)
    out.push_back(field_text(static_cast<const char*>(slot.list) + static_cast<size_t>(i) * w, w));
  return out;
}

std::string slot_text(const OptionSlot& slot) {
  const int n = slot_count(slot);
  if (slot.list == nullptr || n <= 0) return {};
  return field_text(static_cast<const char*>(slot.list), n);
}

NlpParmName parm_name(const char* prefix, int number) {
  NlpParmName p{};
  znamfix(0, prefix, 2, number, 0, p.name, 8);
  std::memset(p.name + 8, ' ', sizeof p.name - 8);
  p.len = 8;
  return p;
}

NameEntry numbered_name(const char* prefix, int number) {
  char buf[8];
  znamfix(0, prefix, 4, number, 0, buf, 8);
  NameEntry e = make_name(std::string(buf, 8));
  e.len = 8;
  return e;
}

// The matrix (0-based) named `name`, or -1: names of equal length compare
// directly, names of different length after trailing blanks are stripped.
int matrix_index(const SemraRun& run, const std::string& name) {
  for (size_t k = 0; k < run.matrix_names.size(); ++k)
    if (same_name(run.matrix_names[k].text(), name)) return static_cast<int>(k);
  return -1;
}

// Appends the free elements of a loading matrix (column by column, rows
// from the diagonal down) with parameters _F1, _F2, ...
void setload(int* k, SemraRun& run, int matrix) {
  const int rows = run.matrix_rows[static_cast<size_t>(matrix)], cols = run.matrix_cols[static_cast<size_t>(matrix)];
  int placed = 0;
  run.matrix_first_elem[static_cast<size_t>(matrix)] = *k;
  for (int j = 0; j < cols; ++j)
    for (int i = j; i < rows; ++i) {
      const size_t e = static_cast<size_t>(*k);
      run.elem_row[e] = i;
      run.elem_col[e] = j;
      run.elem_parm[e] = *k + 1;
      run.elem_value[e] = missing();
      run.parm_names[e] = parm_name("_F", ++placed);
      ++*k;
    }
  run.matrix_n_elem[static_cast<size_t>(matrix)] = placed;
}

// Appends the diagonal elements with parameters _U1, _U2, ...
void setuniq(int* k, SemraRun& run, int matrix) {
  const int rows = run.matrix_rows[static_cast<size_t>(matrix)];
  run.matrix_first_elem[static_cast<size_t>(matrix)] = *k;
  for (int i = 0; i < rows; ++i) {
    const size_t e = static_cast<size_t>(*k);
    run.elem_row[e] = i;
    run.elem_col[e] = i;
    run.elem_parm[e] = *k + 1;
    run.elem_value[e] = missing();
    run.parm_names[e] = parm_name("_U", i + 1);
    ++*k;
  }
  run.matrix_n_elem[static_cast<size_t>(matrix)] = rows;
}

}  // namespace

void cospari(SemraRun& run) {
  run.lineqs_model = find_statement(run, "LINEQS") != nullptr;
  run.ram_model = find_statement(run, "RAM") != nullptr;
  run.cosan_model = find_statement(run, "COSAN") != nullptr;
  const ParsedStatement* f = find_statement(run, "FACTOR");
  run.factor_model = f != nullptr;
  if (f == nullptr) return;
  run.iv_start = 0;
  run.n_factors = static_cast<int32_t>(stmtslot::number(f, 1, 1));
  run.rotate = static_cast<int32_t>(stmtslot::number(f, 2, 1));
  if (stmt_flag(f, 1)) run.rotate = -run.rotate;
  run.heywood = stmt_flag(f, 2);
  run.component = stmt_flag(f, 3);
  if (run.n_factors == 0) {
    run.rotate = 1;
    run.component = 0;
    run.n_terms = 1;
    run.n_matrices = run.heywood ? 2 : 1;
  } else {
    if (run.component) run.heywood = 0;
    run.n_terms = run.component ? 1 : 2;
    run.n_matrices = run.component ? 2 : run.heywood ? 4 : 3;
  }
  run.max_cols = std::max(run.n, run.n_factors);
  cosfaci(run);
  if (run.factor_matrix_stmts != 0) return;  // MATRIX statements define the model
  if (run.prog_stmts) {
    xpmlog(kSet, 272);
    run.prog_stmts = 0;
  }
  cosfacm(run);
}

void cosfaci(SemraRun& run) {
  const int n = run.n, N = run.n_factors;
  if (N == 0) run.component = 0;
  struct M {
    const char* name;
    int cols;
    int16_t type, form;
  };
  std::vector<M> ms;
  std::vector<int> first;
  if (N == 0) {
    first = {0};
    ms.push_back({"_U_", n, kSymmetric, kPlain});
    if (run.heywood) ms.push_back({"_I_", n, kIdentity, kInverse});
  } else {
    first = {0};
    ms.push_back({"_F_", N, kGeneral, kPlain});
    ms.push_back({"_P_", N, kSymmetric, kPlain});
    if (!run.component) {
      first.push_back(2);
      ms.push_back({"_U_", n, kSymmetric, kPlain});
      if (run.heywood) ms.push_back({"_I_", n, kIdentity, kInverse});
    }
  }
  run.n_terms = static_cast<int32_t>(first.size());
  run.n_matrices = static_cast<int32_t>(ms.size());
  run.term_first.clear();
  for (int t : first) run.term_first.push_back(static_cast<int16_t>(t + 1));
  run.term_first.push_back(static_cast<int16_t>(ms.size() + 1));
  const size_t nm = ms.size();
  run.matrix_names.assign(nm, NameEntry{});
  run.matrix_rows.assign(nm, 0);
  run.matrix_cols.assign(nm, 0);
  run.matrix_type.assign(nm, 0);
  run.matrix_form.assign(nm, 0);
  run.matrix_first_elem.assign(nm, 0);
  run.matrix_n_elem.assign(nm, 0);
  run.matrix_first_col.assign(nm, 0);
  for (size_t k = 0; k < nm; ++k) {
    run.matrix_names[k] = make_name(ms[k].name);
    run.matrix_cols[k] = ms[k].cols;
    run.matrix_type[k] = ms[k].type;
    run.matrix_form[k] = ms[k].form;
  }
  // Rows: the first matrix of a term has n, each further one the columns of the one before.
  for (size_t t = 0; t < first.size(); ++t) {
    const size_t a = static_cast<size_t>(first[t]), b = t + 1 < first.size() ? static_cast<size_t>(first[t + 1]) : nm;
    for (size_t k = a; k < b; ++k) run.matrix_rows[k] = k == a ? n : run.matrix_cols[k - 1];
  }
  run.max_matrix_size = 0;
  for (size_t k = 0; k < nm; ++k)
    run.max_matrix_size = std::max<int64_t>(run.max_matrix_size, static_cast<int64_t>(run.matrix_rows[k]) * run.matrix_cols[k]);
  run.factor_matrix_stmts = 0;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
    if (std::memcmp(s->keyword, "MATRIX  ", 8) != 0) continue;
    const std::string name = slot_text(s->slots[7]);
    const int k = matrix_index(run, name);
    if (k < 0) {
      xpmlog(kSet, 128, static_cast<int>(name.size()), name.data());
      continue;
    }
    if (run.factor_matrix_stmts == 0) run.factor_matrix_stmts = 1;
    if (k == 1 && N > 0) run.factor_matrix_stmts = 2;
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

void cosfacm(SemraRun& run) {
  const int n = run.n;
  int N = run.n_factors;
  // 1. Final types, with a note on each.
  for (size_t k = 0; k < run.matrix_names.size(); ++k) {
    const std::string name = run.matrix_names[k].text();
    int description = 0;
    if (name == "_F_") {
      run.matrix_type[k] = kLower;
      description = 156;
    } else if (name == "_P_") {
      run.matrix_type[k] = kIdentity;
      run.matrix_form[k] = kInverse;
      description = 152;
    } else if (name == "_U_") {
      run.matrix_type[k] = kDiagonal;
      description = 154;
    } else {
      run.matrix_type[k] = kIdentity;
      run.matrix_form[k] = kInverse;
    }
    if (description != 0) {
      char buf[81];
      zmsgsav(kSet, description, buf, -81);
      const std::string text = buf;
      if (text.size() < 80) xpmlog(kSet, 119, static_cast<int>(name.size()), name.data(), text.c_str());
    }
  }
  // 2. Counts.
  if (N > n) {
    xpmlog(kSet, 400, N, n);
    N = run.n_factors = n;
    for (size_t k = 0; k < run.matrix_names.size(); ++k) {
      const std::string name = run.matrix_names[k].text();
      if (name == "_F_") run.matrix_cols[k] = N;
      if (name == "_P_") run.matrix_rows[k] = run.matrix_cols[k] = N;
    }
  }
  const int count = N == 0 ? n : N * n - N * (N - 1) / 2 + (run.component ? 0 : n);
  if (count > run.n_moments) {
    xpmlog(kSet, 212, count, static_cast<int>(run.n_moments));
    run.raise(4);
  }
  run.n_parms_all = run.n_parms = run.n_elements = count;
  run.inv_work_len = 0;
  if (run.rc > 999) xexit(run.rc, 0);

  // 3. VARNAMES: the column names given per matrix.
  struct Given {
    int matrix;
    std::vector<std::string> names;
  };
  std::vector<Given> given;
  if (const ParsedStatement* vn = [&]() -> const ParsedStatement* {
        for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
          if (std::memcmp(s->keyword, "VARNAMES", 8) == 0 || std::memcmp(s->keyword, "VNAMES  ", 8) == 0) return s;
        return nullptr;
      }()) {
    const auto matrices = text_list(vn, 2), columns = text_list(vn, 3), others = text_list(vn, 5);
    const auto codes = slot_int16(vn, 4);
    size_t col = 0, other = 0;
    for (size_t e = 0; e < matrices.size() && 2 * e + 1 < codes.size(); ++e) {
      const int k = matrix_index(run, matrices[e]);
      const size_t end = static_cast<size_t>(std::max<int16_t>(0, codes[2 * e + 1]));
      if (k < 0) xpmlog(kSet, 273, static_cast<int>(matrices[e].size()), matrices[e].data());
      if (codes[2 * e] == -1) {
        if (other < others.size() && matrix_index(run, others[other]) < 0)
          xpmlog(kSet, 273, static_cast<int>(others[other].size()), others[other].data());
        ++other;
      } else if (k >= 0) {
        given.push_back({k, std::vector<std::string>(columns.begin() + static_cast<long>(std::min(col, columns.size())),
                                                     columns.begin() + static_cast<long>(std::min(end, columns.size())))});
      }
      col = end;
    }
    if (slot_count(vn->slots[1]) > 0) {
      xpmlog(kSet, 274);
      run.rc = 4;
      given.clear();
    }
  }

  // 4. Column names; 6, the model arrays.
  size_t colnames = 0;
  for (size_t k = 0; k < run.matrix_names.size(); ++k) {
    const std::string name = run.matrix_names[k].text();
    if (name == "_F_" || name == "_P_" || name == "_U_") {
      run.matrix_first_col[k] = static_cast<int32_t>(colnames);
      colnames += static_cast<size_t>(run.matrix_cols[k]);
    }
  }
  run.n_colnames = static_cast<int32_t>(colnames);
  const size_t c = static_cast<size_t>(count);
  run.elem_parm.assign(c, 0);
  run.elem_row.assign(c, 0);
  run.elem_col.assign(c, 0);
  run.elem_value.assign(c, missing());
  run.parm_has_start.assign(c, 0);
  run.parm_flags.assign(c, 0);
  run.parm_names.assign(c, NlpParmName{});
  run.parms.assign(c, missing());
  run.col_names.assign(colnames, NameEntry{});

  // 7. Parameters and column names.
  int k = 0;
  for (size_t m = 0; m < run.matrix_names.size(); ++m) {
    const std::string name = run.matrix_names[m].text();
    const size_t at = static_cast<size_t>(run.matrix_first_col[m]);
    if (name == "_F_") {
      setload(&k, run, static_cast<int>(m));
      for (int j = 0; j < N; ++j) run.col_names[at + static_cast<size_t>(j)] = numbered_name("FACT", j + 1);
    } else if (name == "_P_") {
      for (int j = 0; j < N; ++j) run.col_names[at + static_cast<size_t>(j)] = numbered_name("FCOR", j + 1);
    } else if (name == "_U_") {
      setuniq(&k, run, static_cast<int>(m));
      for (int j = 0; j < n; ++j) run.col_names[at + static_cast<size_t>(j)] = numbered_name("UVAR", j + 1);
    }
  }

  // 8. The names VARNAMES gave.
  for (const Given& g : given) {
    const int cols = run.matrix_cols[static_cast<size_t>(g.matrix)];
    const std::string& mname = run.matrix_names[static_cast<size_t>(g.matrix)].text();
    if (static_cast<int>(g.names.size()) < cols) xpmlog(kSet, 276, static_cast<int>(mname.size()), mname.data());
    if (static_cast<int>(g.names.size()) > cols) xpmlog(kSet, 277, static_cast<int>(mname.size()), mname.data());
    const std::string n3 = run.matrix_names[static_cast<size_t>(g.matrix)].text();
    if (n3 != "_F_" && n3 != "_P_" && n3 != "_U_") continue;
    const size_t at = static_cast<size_t>(run.matrix_first_col[static_cast<size_t>(g.matrix)]);
    for (size_t j = 0; j < g.names.size() && static_cast<int>(j) < cols; ++j) run.col_names[at + j] = make_name(g.names[j]);
  }
}

}  // namespace qor::semra
