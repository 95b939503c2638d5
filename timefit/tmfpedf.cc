// The product-limit estimate of a TIMEFIT probability plot at every event,
// with its Greenwood standard error, pointwise logit-scale limits and, with
// NPINTERVALS=SIMUL, the simultaneous (equal-precision) band. The records
// are kept in the group's pool, or in a utility file when the pool has no
// room for them; the band is then made in two passes over the file's
// blocks, forward for the lower limits and backward for the upper ones.
#include <algorithm>
#include <cmath>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/utilfile.h"
#include "frame/xinit.h"
#include "numeric/zprobit.h"
#include "timefit/tmfpint.h"

namespace tmfp {

namespace {

constexpr int kRecordBytes = static_cast<int>(sizeof(TmfKmRecord));

[[noreturn]] void file_failed(int code) {
  xpmlog(tmfg::kSet, 6);
  xexit(code, 0);
}

// Block b of the file into the buffer: its record count.
int read_block(const TmfKmStore& km, int64_t b) {
  const int64_t first = b * km.per_block;
  const int n = static_cast<int>(std::min<int64_t>(km.per_block, km.count - first));
  if (xcpntd(km.file, static_cast<double>(first) * kRecordBytes) != 0 || xcread(km.file, km.block, n * kRecordBytes) != 0)
    file_failed(kExitUtilIo);
  return n;
}

void write_block(const TmfKmStore& km, int64_t b, int n) {
  if (xcpntd(km.file, static_cast<double>(b) * km.per_block * kRecordBytes) != 0 ||
      xcwrite(km.file, km.block, n * kRecordBytes) != 0)
    file_failed(kExitUtilWrite);
}

// The simultaneous limits of every record with factor k: each lower limit
// at least its predecessor's, each upper limit at most its successor's.
void simultaneous(TmfKmStore& km, double k) {
  double before = qor_missing_value('.'), after = before;
  auto lower = [&](TmfKmRecord& rec) {
    double l, u;
    tmf_logit_limits(rec.estimate, rec.se, k, &l, &u);
    rec.sim_lower = !qor_is_missing(l) && !qor_is_missing(before) ? std::max(l, before) : l;
    before = rec.sim_lower;
  };
  auto upper = [&](TmfKmRecord& rec) {
    double l, u;
    tmf_logit_limits(rec.estimate, rec.se, k, &l, &u);
    rec.sim_upper = !qor_is_missing(u) && !qor_is_missing(after) ? std::min(u, after) : u;
    after = rec.sim_upper;
  };
  if (km.memory != nullptr) {
    for (int64_t j = 0; j < km.count; ++j) lower(km.memory[j]);
    for (int64_t j = km.count - 1; j >= 0; --j) upper(km.memory[j]);
    return;
  }
  const int64_t blocks = (km.count + km.per_block - 1) / km.per_block;
  for (int64_t b = 0; b < blocks; ++b) {
    const int n = read_block(km, b);
    for (int j = 0; j < n; ++j) lower(km.block[j]);
    write_block(km, b, n);
  }
  for (int64_t b = blocks - 1; b >= 0; --b) {
    const int n = read_block(km, b);
    for (int j = n - 1; j >= 0; --j) upper(km.block[j]);
    write_block(km, b, n);
  }
}

}  // namespace

int tmfpedf(PlotRun& r) {
  const TmfPlotModel& m = r.model;
  const int c = m.effects;
  const double z = zprobit(1 - m.alpha / 2);
  const double missing = qor_missing_value('.');
  double n = m.records;
  if (m.frequency) n = m.sum_frequency;
  // The weighted number of events of the group.
  double events = 0;
  {
    tmfg::RecordCursor cursor(m);
    for (const TmfCell* rec = cursor.next(); rec != nullptr; rec = cursor.next())
      if (m.form != kFormCensored || rec[c].code == 0) events += m.frequency ? rec[c + 4].value : 1.0;
  }

  // The records' storage.
  TmfKmStore& km = r.km;
  km = TmfKmStore{};
  HostMemHandler* pool = r.proc->groupPool;
  const auto records = static_cast<size_t>(std::max(0, m.records));
  if (records > 0) km.memory = static_cast<TmfKmRecord*>(vmalcp_handler(pool, records * sizeof(TmfKmRecord), 4));
  if (records > 0 && km.memory == nullptr) {
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    if (qor_status(xcopen(&km.file, &block)) != kUtilOpened || km.file == nullptr) {
      km.file = nullptr;
      xpmlog(tmfg::kSet, 6);
      return 1;
    }
    xcpoint(km.file, 0);
    // A block of 1000 records, fewer when memory is short.
    for (int per : {kKmBlock, 100, 10, 1}) {
      km.block = static_cast<TmfKmRecord*>(vmalcp_handler(pool, static_cast<size_t>(per) * kRecordBytes, 4));
      km.per_block = per;
      if (km.block != nullptr) break;
    }
    if (km.block == nullptr) {
      xmemmsg(kRecordBytes);
      return 1;
    }
  }
  int filled = 0;
  auto store = [&](const TmfKmRecord& rec) {
    if (km.memory != nullptr) {
      km.memory[km.count++] = rec;
      return;
    }
    km.block[filled++] = rec;
    ++km.count;
    if (filled == km.per_block) {
      if (xcwrite(km.file, km.block, filled * kRecordBytes) != 0) file_failed(kExitUtilWrite);
      filled = 0;
    }
  };

  double at_risk = n, rank = 0, increment = 1, product = 1;
  double S = 1, F = 0, V = 0, se = 0, K = 0, counted = 0;
  double k_first = missing, k_last = missing;
  tmfg::RecordCursor cursor(m);
  for (const TmfCell* rec = cursor.next(); rec != nullptr; rec = cursor.next()) {
    const double w = m.frequency ? rec[c + 4].value : 1.0;
    if (m.form == kFormCensored && rec[c].code != 0) {
      increment = (n + 1 - rank) / at_risk;
      at_risk -= w;
      continue;
    }
    rank += increment * w;
    TmfKmRecord out{};
    out.position = r.plot.position(at_risk, rank, n, &product, w);
    kmacc(n, at_risk, &S, &F, &V, &se, &K, w);
    // The band variable at the first and at the last event. Frequencies
    // that are not whole numbers still give both ends.
    if (qor_is_missing(k_first)) k_first = K;
    counted += w;
    if (counted >= events - 1e-9 * std::max(1.0, events) && qor_is_missing(k_last)) k_last = K;
    out.estimate = F;
    out.se = se;
    tmf_logit_limits(F, se, z, &out.lower, &out.upper);
    out.sim_lower = out.sim_upper = missing;
    out.response = rec[c + 1].value;
    out.frequency = w;
    at_risk -= w;
    store(out);
  }
  if (km.file != nullptr && filled > 0 && xcwrite(km.file, km.block, filled * kRecordBytes) != 0)
    file_failed(kExitUtilWrite);
  if (qor_is_missing(k_last)) k_last = K;

  if (r.np_intervals == 1) {
    double a = k_first, b = k_last;
    if (!qor_is_missing(r.simul_a)) {
      a = r.simul_a;
      b = r.simul_b;
    }
    double k = simconfact(a, b, m.alpha);
    if (qor_is_missing(k)) k = 1.0;
    r.sim_factor = k;
    if (km.count > 0) simultaneous(km, k);
  }
  return 0;
}

int km_each(PlotRun& r, const std::function<void(const TmfKmRecord&)>& fn) {
  const TmfKmStore& km = r.km;
  if (km.memory != nullptr) {
    for (int64_t j = 0; j < km.count; ++j) fn(km.memory[j]);
    return 0;
  }
  if (km.file == nullptr || km.block == nullptr) return 0;
  xcpoint(km.file, 0);
  for (int64_t first = 0; first < km.count; first += km.per_block) {
    const int n = static_cast<int>(std::min<int64_t>(km.per_block, km.count - first));
    if (xcread(km.file, km.block, n * kRecordBytes) != 0) {
      xpmlog(tmfg::kSet, 6);
      return kExitUtilIo;
    }
    for (int j = 0; j < n; ++j) fn(km.block[j]);
  }
  return 0;
}

}  // namespace tmfp
