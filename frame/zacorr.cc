// Moments of raw data (see zacorr.h).
#include "frame/zacorr.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/stmtrec.h"
#include "numeric/zchol.h"

namespace {

// State of one reading of the BY group. The host's variable list holds the addresses of row's
// elements, freq and weight, so after xvgetd the object must stay in place and row must keep its
// size.
struct Group {
  void* ds;
  void* rl = nullptr;
  int n;
  std::vector<double> row;
  double freq = 1, weight = 1;
  bool has_freq = false, has_weight = false;

  // Reads the group from its start; calls use(x, f, w) for each usable observation.
  template <class Use>
  void pass(Use use) {
    // Rewinding to the start of the group lets the caller run two passes over the same
    // observations.
    xbyrwnd(ds, 'B');
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(ds);
    rq.code = kDsNext;
    while (xybyget(&rq) == 0 && rq.present) {
      freq = weight = 1;
      xyvget(rl, 0);
      double f = 1, w = 1;
      // The integer part counts: 2.7 gives 2, while 0.5 gives 0 and the observation is skipped, as
      // it is for a missing frequency.
      if (has_freq) f = qor_is_missing(freq) ? 0 : std::floor(freq);
      if (has_weight) w = qor_is_missing(weight) ? 0 : weight;
      if (f <= 0 || w <= 0) continue;
      if (wzmisn(row.data(), n)) continue;
      use(row.data(), f, w * f);
    }
  }
};

// Returns 0 when the slot has no variable, which the callers read as no frequency or no weight.
int first_variable(ParsedStatement* stmt, int code) {
  const OptionSlot& s = stmt->slots[code];
  if (s.kind != kSlotVariables || slot_count(s) <= 0 || s.list == nullptr) return 0;
  return static_cast<const int16_t*>(s.list)[0];
}

}  // namespace

extern "C" int zacorr(void* ds, ParsedStatement* stmt, int list_code, int freq_code, int weight_code,
                      int uncorrected, double* matrix, double* means, double* stds, double* work,
                      const char* vardef, double* divisor, double* sumwgt, double* count) {
  const OptionSlot& slot = stmt->slots[list_code];
  const int n = slot_count(slot);
  const auto* vars = static_cast<const int16_t*>(slot.list);
  Group g;
  g.ds = ds;
  g.n = n;
  g.row.assign(static_cast<size_t>(n), 0.0);
  const int fv = first_variable(stmt, freq_code), wv = first_variable(stmt, weight_code);
  // Room for the n analysis variables plus a possible frequency and weight.
  xvgeti(ds, n + 2, &g.rl);
  for (int i = 0; i < n; ++i) xvgetd(g.rl, vars[i], &g.row[static_cast<size_t>(i)], 0, 8, 8, 0, 0);
  if (fv > 0) {
    g.has_freq = true;
    xvgetd(g.rl, fv, &g.freq, 0, 8, 8, 0, 0);
  }
  if (wv > 0) {
    g.has_weight = true;
    xvgetd(g.rl, wv, &g.weight, 0, 8, 8, 0, 0);
  }
  xvgete(g.rl);

  // Pass 1: counts, sums of weights and means.
  double N = 0, W = 0;
  for (int i = 0; i < n; ++i) means[i] = 0;
  g.pass([&](const double* x, double f, double w) {
    N += f;
    W += w;
    // Running weighted means (West's update) keep their accuracy for
    // data far from zero.
    const double r = w / W;
    // Example: x = 2 with w = 1, then x = 5 with w = 3, gives r = 3/4 and the mean 2 + 0.75 * 3 =
    // 4.25, which is 17/4.
    for (int i = 0; i < n; ++i) means[i] += r * (x[i] - means[i]);
  });

  // Pass 2: crossproducts about the means (about zero when uncorrected).
  const size_t nn = static_cast<size_t>(n) * (n + 1) / 2;
  for (size_t e = 0; e < nn; ++e) matrix[e] = 0;
  g.pass([&](const double* x, double, double w) {
    for (int i = 0; i < n; ++i) work[i] = uncorrected ? x[i] : x[i] - means[i];
    double* m = matrix;
    // Row i of the packed lower triangle has i + 1 elements, so m moves on by that many after each
    // row.
    for (int i = 0; i < n; ++i) {
      const double wi = w * work[i];
      for (int j = 0; j <= i; ++j) m[j] += wi * work[j];
      m += i + 1;
    }
  });
  xvgett(g.rl);

  *count = N;
  *sumwgt = W;
  *divisor = zvardiv(vardef, N, uncorrected ? 0.0 : 1.0, W);
  // Dividing by 1 when the divisor is not positive avoids a division by zero; the standard
  // deviations are then set to 0 below.
  const double d = *divisor > 0 ? *divisor : 1.0;
  for (size_t e = 0; e < nn; ++e) matrix[e] /= d;
  zcovcor(n, matrix, stds);
  if (*divisor <= 0)
    for (int i = 0; i < n; ++i) stds[i] = 0;
  return 0;
}
