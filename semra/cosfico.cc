// The reader of a DATA= data set of type SYMATRIX: one symmetric matrix over
// the analysed variables, given row by row, which becomes the moment matrix
// as it is, with optional MEAN, STD (or USTD), N and SUMWGT rows.
#include <algorithm>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "numeric/zchol.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// The equal-values rule of the N and SUMWGT rows: the first non-missing
// value; a different later value makes the result the smaller and the rule
// false; a negative result becomes 0.
bool same(double* result, const double* values, int count) {
  *result = missing();
  // An input of 100, missing, 90 skips the gap, takes 100, then lowers it to 90 and returns false.
  bool equal = true;
  for (int i = 0; i < count; ++i) {
    if (qor_is_missing(values[i])) continue;
    if (qor_is_missing(*result)) {
      *result = values[i];
    } else if (!(values[i] == *result)) {
      *result = values[i] < *result ? values[i] : *result;
      equal = false;
    }
  }
  // With no usable value the result stays missing and the return is true, so the caller logs no
  // disagreement and its later default applies.
  if (!qor_is_missing(*result) && *result < 0) *result = 0;
  return equal;
}

}  // namespace

// Reads the data set in one pass, sorting rows by type into the packed lower triangle M, the
// means, the deviations and the two counts. Defaults and the divisor are settled only after the
// last row, because the row types may come in any order. Returns 108 when a row's name cannot be
// read, otherwise 0.
int cosfico(SemraRun& run) {
  const DataSetLabel dl = data_set_label(run.ds_data);
  const int n = run.n_var;
  const int16_t listed = slot_count(run.stmt_list->slots[kSlotVar]);
  if (listed != n) {
    xpmlog(kSet, 29, static_cast<int>(listed), n, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    xexit(kExitStatement, 0);
  }
  const size_t q = static_cast<size_t>(run.n_moments);
  double* M = run.raw_moments.data();
  // Missing marks an element that no row has supplied; the count after the loop depends on it.
  for (size_t e = 0; e < q; ++e) M[e] = missing();
  for (int i = 0; i < n; ++i) {
    run.stds[static_cast<size_t>(i)] = 1.0;
    run.means[static_cast<size_t>(i)] = 0.0;
  }
  const uint8_t* up = v_global_gcb_anchor->translation->table[2];
  int rows = 0;
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run.ds_data);
  rq.code = kDsNext;
  double* x = run.obs_values.data();
  while (xybyget(&rq) == 0 && rq.present) {
    // Clears the row buffers first, so that a field left unfilled reads as missing or blank and
    // not as the previous row's value.
    for (int i = 0; i < n; ++i) x[i] = missing();
    std::memset(run.type_buf, ' ', sizeof run.type_buf);
    std::fill(run.name_data.begin(), run.name_data.end(), ' ');
    xyvget(run.rd_data, 0);
    char t[8];
    for (int i = 0; i < 8; ++i) t[i] = static_cast<char>(up[static_cast<uint8_t>(run.type_buf[i])]);
    // Without a type variable each row counts as a matrix row. The comparisons cover all 8
    // characters, hence the blank-padded literals.
    const std::string type = run.vn_type > 0 ? std::string(t, 8) : "SYMATRIX";
    if (type == "MEAN    ") {
      for (int i = 0; i < n; ++i) run.means[static_cast<size_t>(i)] = x[i];
    } else if (type == "STD     " || type == "USTD    ") {
      for (int i = 0; i < n; ++i) run.stds[static_cast<size_t>(i)] = x[i];
    } else if (type == "N       ") {
      if (!same(&run.nobs_used, x, n)) xpmlog(kSet, 30, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    } else if (type == "SUMWGT  ") {
      if (!same(&run.sum_weights, x, n)) xpmlog(kSet, 31, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    } else if (type == "SYMATRIX") {
      int k = -1;
      if (run.vn_name > 0) {
        std::string name;
        if (!read_name(run.name_data, &name)) return 108;
        // A named row is placed by its name, so matrix rows may come in any order.
        for (int i = 0; i < n && k < 0; ++i)
          if (same_name(run.var_name(i), name)) k = i;
        if (k < 0) continue;  // names no analysed variable
      } else {
        // Unnamed rows are placed by position, so one beyond the n-th has no place and ends the
        // reading.
        if (rows >= n) {
          xpmlog(kSet, 32, n, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
          break;
        }
        k = rows;
      }
      ++rows;
      for (int i = 0; i < n; ++i) {
        if (qor_is_missing(x[i])) continue;
        // Both orders of a pair reach one cell: k=2, i=1 and k=1, i=2 each give 2*3/2+1 = 4. Since
        // missing values are skipped, one triangle is enough; if both are given, the later value
        // stays.
        M[k >= i ? static_cast<size_t>(k) * (k + 1) / 2 + i : static_cast<size_t>(i) * (i + 1) / 2 + k] = x[i];
      }
    } else {
      const std::string shown = field_text(run.type_buf, 8);
      xpmlog(kSet, 33, static_cast<int>(shown.size()), shown.data(), dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    }
  }
  // An N row holding only missing values also ends up here.
  if (qor_is_missing(run.nobs_used)) {
    run.nobs_used = 10000;
    xpmlog(kSet, 35, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
  }
  // Must follow the default for the number of observations, which it may copy, and precede the
  // divisor, which uses both.
  if (qor_is_missing(run.sum_weights)) run.sum_weights = run.nobs_used;
  run.divisor = zvardiv(run.vardef, run.nobs_used, 1 - run.noint, run.sum_weights);
  size_t missing_count = 0;
  for (size_t e = 0; e < q; ++e) missing_count += qor_is_missing(M[e]) ? 1 : 0;
  if (missing_count > 0) {
    xpmlog(kSet, 34, dl.lib_len(), dl.library.c_str(), dl.mem_len(), dl.member.c_str());
    // The table is printed before the gaps are set to zero, so it still shows which elements were
    // absent.
    if (run.print_on) {
      const int r = matrix_table(run, "Zoru.Semra.InSymmetric", "InSymmetric", otbmsg(kSet, 724), M, n, "sc", false, 8);
      if (r < 0) {
        xprrlog(0, r);
        return 0;
      }
    }
    for (size_t e = 0; e < q; ++e)
      if (qor_is_missing(M[e])) M[e] = 0;
  }
  zmsgsav(0, 0, nullptr, 0);
  return 0;
}

}  // namespace qor::semra
