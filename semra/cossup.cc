// The squared multiple correlations of the dependent variables of an
// equation model: the variance of each dependent variable the model implies,
// the variance of its error term and R-square = 1 - error / total.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {

void sqmult_table(SemraRun& run, const std::vector<double>& endog, const std::vector<double>& exog) {
  const SemraModel& md = run.model;
  const int n_dep = md.n_endo;
  if (n_dep == 0) return;
  auto name_of = [&](int d) {
    return d + 1 <= static_cast<int>(md.lat_names.size()) ? md.lat_names[static_cast<size_t>(d)].text() : std::string();
  };
  int width = 1;
  for (int d = 0; d < n_dep; ++d) width = std::max(width, static_cast<int>(name_of(d).size()));
  std::vector<char> variable(static_cast<size_t>(width) + 1, ' ');
  int32_t index = 0;
  double error = 0, total = 0, rsquare = 0;
  qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
  void* t = lmfotb::create_table(run.otb_manager, "SqMultCorr", otbmsg(kSet, 804));
  lmfotb::template_var(t, "titletext", otbmsg(kSet, 804));
  lmfotb::int_column(t, "Index", &index);
  lmfotb::text_column(t, "Variable", variable.data(), width);
  lmfotb::double_column(t, "ErrorVar", &error);
  lmfotb::double_column(t, "TotalVar", &total);
  lmfotb::double_column(t, "RSquare", &rsquare);
  void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.SqMultCorr");
  for (int d = 0; d < n_dep; ++d) {
    index = d + 1;
    const std::string name = name_of(d);
    std::fill(variable.begin(), variable.end() - 1, ' ');
    std::memcpy(variable.data(), name.data(), std::min<size_t>(name.size(), static_cast<size_t>(width)));
    total = d < static_cast<int>(endog.size()) ? endog[static_cast<size_t>(d)] : missing();
    const int e = d < static_cast<int>(md.error_index.size()) ? md.error_index[static_cast<size_t>(d)] : 0;
    error = e >= 1 && e <= static_cast<int>(exog.size()) ? exog[static_cast<size_t>(e - 1)] : missing();
    rsquare = e != 0 && !is_missing(total) && !is_missing(error) && total > 0 ? 1 - error / total : missing();
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(run.otb_manager, t, open);
}

}  // namespace qor::semra
