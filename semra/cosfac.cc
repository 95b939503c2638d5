// The FACTOR model in the general covariance-structure form: cosfaci lays
// out its terms and matrices (loadings _F_ times factor covariances _P_,
// plus the unique variances _U_, or U I U' with HEYWOOD) and notes which
// MATRIX statements address them; cosfacm gives the default exploratory
// parameterisation (lower-triangular loadings _F1, _F2, ..., uncorrelated
// factors, unique variances _U1, _U2, ...) through the MATRIX builder.
#include <algorithm>
#include <cstring>

#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {

void cosfaci(SemraRun& run) {
  SemraModel& md = run.model;
  const int n = run.n, N = md.n_factor;
  struct M {
    const char* name;
    int cols;
    int16_t type, constant, inv;
  };
  std::vector<M> ms;
  std::vector<int> first;
  if (N == 0) {
    first = {1};
    ms.push_back({"_U_", n, kTypeSymmetric, 0, kInvNone});
    if (md.factor_heywood) ms.push_back({"_I_", n, kTypeIdentity, 1, kInvInverse});
  } else {
    first = {1};
    ms.push_back({"_F_", N, kTypeGeneral, 0, kInvNone});
    ms.push_back({"_P_", N, kTypeSymmetric, 0, kInvNone});
    if (!md.factor_component) {
      first.push_back(3);
      ms.push_back({"_U_", n, kTypeSymmetric, 0, kInvNone});
      // HEYWOOD: the unique variances enter as U I^-1 U', squares that
      // cannot become negative.
      if (md.factor_heywood) ms.push_back({"_I_", n, kTypeIdentity, 1, kInvInverse});
    }
  }
  for (size_t t = 0; t < first.size(); ++t) md.term_start[t] = static_cast<int16_t>(first[t]);
  md.term_start[first.size()] = static_cast<int16_t>(ms.size() + 1);
  md.max_mat_size = 0;
  for (size_t k = 0; k < ms.size(); ++k) {
    const size_t m = k + 1;
    md.mat_name[m] = make_name(ms[k].name);
    md.mat_cols[m] = ms[k].cols;
    md.mat_type[m] = ms[k].type;
    md.mat_const[m] = ms[k].constant;
    md.mat_inv[m] = ms[k].inv;
  }
  for (int t = 1; t <= md.n_term; ++t)
    for (int m = md.term_start[static_cast<size_t>(t - 1)]; m < md.term_start[static_cast<size_t>(t)]; ++m) {
      const size_t u = static_cast<size_t>(m);
      md.mat_rows[u] = m == md.term_start[static_cast<size_t>(t - 1)] ? n : md.mat_cols[u - 1];
      md.max_mat_size = std::max<int64_t>(md.max_mat_size, static_cast<int64_t>(md.mat_rows[u]) * md.mat_cols[u]);
    }
  if (run.print_model) cosmcon(run);
  // Which matrices the MATRIX statements give.
  md.matrix_stmt_state = 0;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
    if (std::memcmp(s->keyword, "MATRIX  ", 8) != 0) continue;
    const OptionSlot& o = s->slots[7];
    const std::string name = o.list == nullptr ? "" : field_text(static_cast<const char*>(o.list), slot_count(o));
    int k = 0;
    for (int m = 1; m <= md.n_mat && k == 0; ++m)
      if (same_name(md.name(m), name)) k = m;
    if (k == 0) {
      xpmlog(kSet, 128, static_cast<int>(name.size()), name.data());
      continue;
    }
    if (md.matrix_stmt_state == 0) md.matrix_stmt_state = 1;
    if (k == 2 && N > 0) md.matrix_stmt_state = 2;
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

void cosfacm(SemraRun& run) {
  SemraModel& md = run.model;
  const int n = run.n;
  // More factors than variables: as many factors as variables.
  if (md.n_factor > n) {
    xpmlog(kSet, 400, md.n_factor, n);
    md.n_factor = n;
    md.mat_cols[1] = n;
    md.mat_rows[2] = md.mat_cols[2] = n;
  }
  cosparm(run);
}

}  // namespace qor::semra
