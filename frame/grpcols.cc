#include "frame/grpcols.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "frame/dsserv.h"
#include "frame/services.h"

void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols, std::vector<std::vector<double>>* keys) {
  xbyrwnd(data, 'B');
  const int n = xybycols(data, 0, nullptr, nullptr, 0);
  if (n < 0) qor_service_failed(n);
  cols.resize(var_numbers.size());
  if (keys != nullptr) keys->assign(var_numbers.size(), {});
  std::vector<int32_t> vars, text_vars;
  std::vector<double*> dest, text_dest, key_dest;
  for (size_t j = 0; j < var_numbers.size(); ++j) {
    auto& c = cols[j];
    c.assign(static_cast<size_t>(n), 0.0);
    const int32_t var = var_numbers[j];
    const bool numeric = xybycols(data, 1, &var, nullptr, 0) >= 0;
    (numeric ? vars : text_vars).push_back(var);
    (numeric ? dest : text_dest).push_back(c.data());
    if (!numeric && keys != nullptr) {
      (*keys)[j].assign(static_cast<size_t>(n), 0.0);
      key_dest.push_back((*keys)[j].data());
    }
  }
  const int rc = xybycols(data, static_cast<int>(vars.size()), vars.data(), dest.data(), n);
  if (rc < 0) qor_service_failed(rc);
  if (text_vars.empty()) return;
  // Each character variable reads into a buffer of its own length.
  std::vector<std::string> text(text_vars.size());
  std::vector<std::unordered_map<std::string, double>> seen(text_vars.size());
  void* readlist = nullptr;
  int lrc = xvgeti(data, static_cast<int>(text.size()) + 1, &readlist);
  if (lrc < 0) qor_service_failed(lrc);
  for (size_t j = 0; j < text.size(); ++j) {
    void* d = nullptr;
    lrc = xvname(data, text_vars[j], &d);
    if (lrc < 0) qor_service_failed(lrc);
    text[j].assign(static_cast<size_t>(std::max(8, static_cast<HostVarDescriptor*>(d)->length)), ' ');
    xvgetd(readlist, text_vars[j], text[j].data(), 0, static_cast<int>(text[j].size()), 'c', 0, 0);
  }
  lrc = xvgete(readlist);
  if (lrc < 0) qor_service_failed(lrc);
  xbyrwnd(data, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(data);
  rq.code = kDsNext;
  for (int i = 0; i < n && xybyget(&rq) == 0 && rq.present; ++i) {
    xyvget(readlist, 0);
    for (size_t j = 0; j < text.size(); ++j) {
      std::memcpy(&text_dest[j][i], text[j].data(), sizeof(double));
      if (keys == nullptr) continue;
      auto& m = seen[j];
      key_dest[j][i] = m.try_emplace(text[j], static_cast<double>(m.size() + 1)).first->second;
    }
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(data);
    rq.code = kDsNext;
  }
  xvgett(readlist);
}
