#include "frame/grpcols.h"

#include "frame/dsserv.h"
#include "frame/services.h"

void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols) {
  xbyrwnd(data, 'B');
  const int n = xybycols(data, 0, nullptr, nullptr, 0);
  if (n < 0) qor_service_failed(n);
  cols.resize(var_numbers.size());
  std::vector<int32_t> vars, text_vars;
  std::vector<double*> dest, text_dest;
  for (size_t j = 0; j < var_numbers.size(); ++j) {
    auto& c = cols[j];
    c.assign(static_cast<size_t>(n), 0.0);
    const int32_t var = var_numbers[j];
    const bool numeric = xybycols(data, 1, &var, nullptr, 0) >= 0;
    (numeric ? vars : text_vars).push_back(var);
    (numeric ? dest : text_dest).push_back(c.data());
  }
  const int rc = xybycols(data, static_cast<int>(vars.size()), vars.data(), dest.data(), n);
  if (rc < 0) qor_service_failed(rc);
  if (text_vars.empty()) return;
  std::vector<double> row(text_vars.size());
  void* readlist = nullptr;
  int lrc = xvgeti(data, static_cast<int>(row.size()) + 1, &readlist);
  if (lrc < 0) qor_service_failed(lrc);
  for (size_t j = 0; j < row.size(); ++j) xvgetd(readlist, text_vars[j], &row[j], 0, 8, 8, 0, 0);
  lrc = xvgete(readlist);
  if (lrc < 0) qor_service_failed(lrc);
  xbyrwnd(data, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(data);
  rq.code = kDsNext;
  for (int i = 0; i < n && xybyget(&rq) == 0 && rq.present; ++i) {
    xyvget(readlist, 0);
    for (size_t j = 0; j < row.size(); ++j) text_dest[j][i] = row[j];
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(data);
    rq.code = kDsNext;
  }
  xvgett(readlist);
}
