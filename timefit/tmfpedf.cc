// The product-limit estimate of a TIMEFIT probability plot at every event,
// with its Greenwood standard error, pointwise logit-scale limits and, with
// NPINTERVALS=SIMUL, the simultaneous (equal-precision) band.
#include <algorithm>
#include <cmath>

#include "frame/missing.h"
#include "numeric/zprobit.h"
#include "timefit/tmfpint.h"

namespace tmfp {

int tmfpedf(PlotRun& r) {
  const TmfPlotModel& m = r.model;
  const int c = m.effects;
  const double z = zprobit(1 - m.alpha / 2);
  const double missing = qor_missing_value('.');
  double n = m.records;
  if (m.frequency) n = m.sum_frequency;
  // The weighted number of events of the group.
  double events = 0;
  for (int k = 0; k < m.records; ++k) {
    const TmfCell* rec = &r.cells[static_cast<size_t>(k) * r.cells_per_record];
    if (m.form != kFormCensored || rec[c].code == 0) events += m.frequency ? rec[c + 4].value : 1.0;
  }
  double at_risk = n, rank = 0, increment = 1, product = 1;
  double S = 1, F = 0, V = 0, se = 0, K = 0, counted = 0;
  double k_first = missing, k_last = missing;
  r.km.clear();
  r.km.reserve(static_cast<size_t>(m.records));
  for (int k = 0; k < m.records; ++k) {
    const TmfCell* rec = &r.cells[static_cast<size_t>(k) * r.cells_per_record];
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
    r.km.push_back(out);
  }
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
    const size_t count = r.km.size();
    for (size_t j = 0; j < count; ++j) {
      TmfKmRecord& lo = r.km[j];
      double l, u;
      tmf_logit_limits(lo.estimate, lo.se, k, &l, &u);
      lo.sim_lower = l;
      if (j > 0 && !qor_is_missing(l) && !qor_is_missing(r.km[j - 1].sim_lower))
        lo.sim_lower = std::max(l, r.km[j - 1].sim_lower);
      const size_t jj = count - 1 - j;
      TmfKmRecord& hi = r.km[jj];
      tmf_logit_limits(hi.estimate, hi.se, k, &l, &u);
      hi.sim_upper = u;
      if (jj + 1 < count && !qor_is_missing(u) && !qor_is_missing(r.km[jj + 1].sim_upper))
        hi.sim_upper = std::min(u, r.km[jj + 1].sim_upper);
    }
  }
  return 0;
}

}  // namespace tmfp
