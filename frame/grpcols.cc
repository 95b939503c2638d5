/*
 * Numeric variables are fetched as whole columns in one service call. Character variables need a
 * second pass over the group, record by record through a read list, which also numbers their
 * distinct values. Both passes start from a rewind and share the record count taken first, which
 * sizes every output.
 */
#include "frame/grpcols.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "frame/dsserv.h"
#include "frame/services.h"

void qor_advance_group(void* data, int32_t n) {
  if (n <= 0) return;
  // The destination array is passed non-null but holds a null entry, with no variables asked for,
  // so the call moves over n records and stores nothing.
  double* none[1] = {nullptr};
  xybycols(data, 0, nullptr, none, n);
}

void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols, std::vector<GroupText>& texts) {
  xbyrwnd(data, 'B');
  const int n = xybycols(data, 0, nullptr, nullptr, 0);
  if (n < 0) qor_service_failed(n);
  cols.resize(var_numbers.size());
  texts.assign(var_numbers.size(), {});
  std::vector<int32_t> vars, text_vars;
  std::vector<double*> dest;
  std::vector<GroupText*> text_dest;
  for (size_t j = 0; j < var_numbers.size(); ++j) {
    auto& c = cols[j];
    c.assign(static_cast<size_t>(n), 0.0);
    const int32_t var = var_numbers[j];
    // A negative return for this one-variable probe marks the variable as character; its column
    // then stays zeros.
    const bool numeric = xybycols(data, 1, &var, nullptr, 0) >= 0;
    if (numeric) {
      vars.push_back(var);
      dest.push_back(c.data());
    } else {
      text_vars.push_back(var);
      text_dest.push_back(&texts[j]);
    }
  }
  const int rc = xybycols(data, static_cast<int>(vars.size()), vars.data(), dest.data(), n);
  if (rc < 0) qor_service_failed(rc);
  if (text_vars.empty()) return;
  // Each character variable reads into a buffer of its own length.
  std::vector<std::string> text(text_vars.size());
  // One map per variable, so numbering restarts at 1 for each.
  std::vector<std::unordered_map<std::string, double>> seen(text_vars.size());
  void* readlist = nullptr;
  int lrc = xvgeti(data, static_cast<int>(text.size()) + 1, &readlist);
  if (lrc < 0) qor_service_failed(lrc);
  for (size_t j = 0; j < text.size(); ++j) {
    void* d = nullptr;
    lrc = xvname(data, text_vars[j], &d);
    if (lrc < 0) qor_service_failed(lrc);
    const int length = std::max(1, static_cast<HostVarDescriptor*>(d)->length);
    text[j].assign(static_cast<size_t>(length), ' ');
    // The read list keeps this buffer's address, so text[j] must not be resized or reassigned
    // until the list is released.
    xvgetd(readlist, text_vars[j], text[j].data(), 0, length, 'c', 0, 0);
    GroupText& t = *text_dest[j];
    t.length = length;
    t.text.reserve(static_cast<size_t>(n) * static_cast<size_t>(length));
    t.keys.reserve(static_cast<size_t>(n));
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
      GroupText& t = *text_dest[j];
      t.text += text[j];
      auto& m = seen[j];
      // The size is taken before the insertion, and a value already present keeps its number: "A",
      // "B", "A" gives 1, 2, 1.
      t.keys.push_back(m.try_emplace(text[j], static_cast<double>(m.size() + 1)).first->second);
    }
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(data);
    rq.code = kDsNext;
  }
  xvgett(readlist);
  // Records the group promised and the reading did not give stay blank.
  for (GroupText* t : text_dest) {
    // Short readings are padded so that value(i) is valid for each i below n; key 0 matches no
    // value read.
    t->text.resize(static_cast<size_t>(n) * static_cast<size_t>(t->length), ' ');
    t->keys.resize(static_cast<size_t>(n), 0.0);
  }
}
