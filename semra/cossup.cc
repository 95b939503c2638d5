// The squared multiple correlations of the dependent variables of an
// equation model and of the endogenous variables of a RAM model: the
// variance of each such variable the model implies, the variance of its
// error term and R-square = 1 - error / total.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {

namespace {

// A row of the table: the variable's number and name, its error and total
// variance and R-square.
struct SqMultRow {
  int32_t index;
  std::string name;
  double error, total, rsquare;
};

// The SqMultCorr table of the rows; the Variable column only with names.
void sqmult_emit(SemraRun& run, bool names, const std::vector<SqMultRow>& rows) {
  int width = 1;
  for (const SqMultRow& r : rows) width = std::max(width, static_cast<int>(r.name.size()));
  std::vector<char> variable(static_cast<size_t>(width) + 1, ' ');
  int32_t index = 0;
  double error = 0, total = 0, rsquare = 0;
  qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
  void* t = lmfotb::create_table(run.otb_manager, "SqMultCorr", otbmsg(kSet, 804));
  lmfotb::template_var(t, "titletext", otbmsg(kSet, 804));
  lmfotb::int_column(t, "Index", &index);
  if (names) lmfotb::text_column(t, "Variable", variable.data(), width);
  lmfotb::double_column(t, "ErrorVar", &error);
  lmfotb::double_column(t, "TotalVar", &total);
  lmfotb::double_column(t, "RSquare", &rsquare);
  void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.SqMultCorr");
  for (const SqMultRow& r : rows) {
    index = r.index;
    std::fill(variable.begin(), variable.end() - 1, ' ');
    std::memcpy(variable.data(), r.name.data(), std::min<size_t>(r.name.size(), static_cast<size_t>(width)));
    error = r.error, total = r.total, rsquare = r.rsquare;
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(run.otb_manager, t, open);
}

}  // namespace

void sqmult_table(SemraRun& run, const std::vector<double>& endog, const std::vector<double>& exog) {
  const SemraModel& md = run.model;
  const int n_dep = md.n_endo;
  if (n_dep == 0) return;
  std::vector<SqMultRow> rows;
  for (int d = 0; d < n_dep; ++d) {
    SqMultRow r{d + 1, d + 1 <= static_cast<int>(md.lat_names.size()) ? md.lat_names[static_cast<size_t>(d)].text() : "",
                0, 0, 0};
    r.total = d < static_cast<int>(endog.size()) ? endog[static_cast<size_t>(d)] : missing();
    const int e = d < static_cast<int>(md.error_index.size()) ? md.error_index[static_cast<size_t>(d)] : 0;
    r.error = e >= 1 && e <= static_cast<int>(exog.size()) ? exog[static_cast<size_t>(e - 1)] : missing();
    r.rsquare = e != 0 && !is_missing(r.total) && !is_missing(r.error) && r.total > 0 ? 1 - r.error / r.total : missing();
    rows.push_back(std::move(r));
  }
  sqmult_emit(run, true, rows);
}

void ram_sqmult_table(SemraRun& run, const std::vector<double>& d, const std::vector<double>& e) {
  const SemraModel& md = run.model;
  const int first = md.mat_lat_index.size() > 1 ? md.mat_lat_index[1] : 0;
  std::vector<SqMultRow> rows;
  for (size_t i = 0; i < d.size() && i < e.size(); ++i) {
    if (i >= md.error_index.size() || md.error_index[i] == 0) continue;  // no path points at it
    const int k = first + static_cast<int>(i);
    const std::string name =
        first != 0 && k >= 1 && k <= static_cast<int>(md.lat_names.size()) ? md.lat_names[static_cast<size_t>(k - 1)].text() : "";
    rows.push_back({static_cast<int32_t>(i + 1), name, e[i], d[i], d[i] > 0 ? 1 - e[i] / d[i] : missing()});
  }
  sqmult_emit(run, first != 0, rows);
}

}  // namespace qor::semra
