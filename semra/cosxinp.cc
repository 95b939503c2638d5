// The state a BY group starts from: the optimizer's records, the element
// values and the parameter values as the set-up left them are kept in
// memory before the first group and put back before every later one, so a
// group neither starts from the estimates of the group before it nor
// inherits its options. With INRAM= the group's ESTIM observations then
// set the element and parameter values of the group. Elements without a
// value stay missing, so the group's own start values fill them.
#include <cmath>
#include <cstdlib>
#include <string>

#include "frame/missing.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// The matrix number of a matrix code: its last four decimal digits.
int matrix_of(double code) {
  if (is_missing(code) || std::isnan(code) || std::fabs(code) >= 2147483647.0) return 0;
  const int c = static_cast<int>(code);
  return c - 10000 * (c / 10000);
}

int index_of(double v) {
  if (is_missing(v) || std::isnan(v) || std::fabs(v) >= 2147483647.0) return -1;
  return static_cast<int>(v) - 1;
}

// The ESTIM observations of the INRAM= data set's current BY group.
void apply_inram(SemraRun& run) {
  SemraModel& md = run.model;
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run.ds_inram);
  rq.code = kDsNext;
  double* v = run.ram_values.data();
  while (xybyget(&rq) == 0 && rq.present) {
    std::fill(run.type_buf, run.type_buf + 8, ' ');
    for (int k = 0; k < 5; ++k) v[k] = missing();
    xyvget(run.rd_inram, 0);
    if (upper_type(run.type_buf) != "ESTIM   ") continue;
    const int k = matrix_of(v[0]);
    if (k <= 0 || k > md.n_mat) {
      xpmlog(kSet, 109, k);
      run.raise(4);
      continue;
    }
    const int row = index_of(v[1]), col = index_of(v[2]);
    const size_t u = static_cast<size_t>(k);
    int found = -1;
    for (int e = md.mat_elem_first[u]; e < md.mat_elem_first[u] + md.mat_elem_count[u]; ++e)
      if (md.elem_row[static_cast<size_t>(e)] == row && md.elem_col[static_cast<size_t>(e)] == col) {
        found = e;
        break;
      }
    if (found < 0) {
      const std::string name = md.name(k);
      xpmlog(kSet, 117, row, col, static_cast<int>(name.size()), name.data(), md.mat_rows[u], md.mat_cols[u]);
      run.raise(1008);
      continue;
    }
    md.elem_value[static_cast<size_t>(found)] = v[3];
    const int p = std::abs(md.elem_par[static_cast<size_t>(found)]);
    if (p > 0 && p <= static_cast<int>(run.xvec.size())) run.xvec[static_cast<size_t>(p - 1)] = v[3];
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

}  // namespace

void cosxinp(SemraRun& run, int mode) {
  if (run.n_by == 0) return;
  GroupStart& s = run.group_start;
  if (mode == 0) {
    s.nlp = *run.nlp;
    s.report = *run.nlp_report;
    s.elem_value = run.model.elem_value;
    s.xvec = run.xvec;
    return;
  }
  *run.nlp = s.nlp;
  *run.nlp_report = s.report;
  run.model.elem_value = s.elem_value;
  run.xvec = s.xvec;
  if (run.inram_given) apply_inram(run);
}

}  // namespace qor::semra
