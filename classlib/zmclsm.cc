// The driver of the adjusted multiple comparisons: classification of the
// covariance of the means (Assess), the comparison statistics (zlsmtd,
// zlsmtda) and zmclsm, which computes the critical value and the adjusted
// p-values by formula or by simulation and hands a simulation to its report.
#include "classlib/zmclsm.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zmcint.h"
#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zreltol.h"

namespace {

// A correlation beyond this makes the means correlated; a difference of two
// variances beyond this share of the largest makes them unbalanced.
constexpr double kCorrelationCut = 1e-6;

inline double Element(const double* v, int i, int j) {
  return i >= j ? v[i * (i + 1) / 2 + j] : v[j * (j + 1) / 2 + i];
}

// A block of the task memory handler, which the caller of zmclsm owns; the
// run ends with code 1016 when memory is short.
double* TaskBlock(int n) {
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  const size_t bytes = sizeof(double) * static_cast<size_t>(n);
  void* block = vmalcp_handler(h, bytes, 0x1004);
  if (block == nullptr) {
    xmemmsg(static_cast<double>(bytes));
    xexit(kExitMemory, 0);
  }
  return static_cast<double*>(block);
}

// The statistic of comparison c in the order of the kind.
double Statistic(const LsmCompare* r, int c) {
  const int k = r->nMeans;
  if (r->kind == kMcAnom) return zlsmtda(r, c);
  if (r->kind == kMcControl) {
    const int i = c < r->control ? c : c + 1;
    return zlsmtd(r, r->control, i);
  }
  int pos = c;
  for (int i = 0; i < k - 1; ++i) {
    if (pos < k - 1 - i) return zlsmtd(r, i, i + 1 + pos);
    pos -= k - 1 - i;
  }
  return qor_missing_value();
}

// The pair of mean indices of comparison c, for traces (-1 for the average).
void ComparisonMeans(const LsmCompare* r, int c, int* first, int* second) {
  const int k = r->nMeans;
  if (r->kind == kMcAnom) {
    *first = -1;
    *second = c;
    return;
  }
  if (r->kind == kMcControl) {
    *first = r->control;
    *second = c < r->control ? c : c + 1;
    return;
  }
  int pos = c;
  for (int i = 0; i < k - 1; ++i) {
    if (pos < k - 1 - i) {
      *first = i;
      *second = i + 1 + pos;
      return;
    }
    pos -= k - 1 - i;
  }
}

// Frees the simulation's sample arrays (task handler blocks) when zmclsm
// leaves.
struct SampleArrays {
  LsmCompare* r;
  ~SampleArrays() {
    HostMemHandler* h = v_global_gcb_anchor->task_handler;
    if (r->simMax != nullptr) vmfree_handler(h, r->simMax, 0, 4);
    if (r->cvMax != nullptr) vmfree_handler(h, r->cvMax, 0, 4);
    r->simMax = nullptr;
    r->cvMax = nullptr;
  }
};

void Refuse(LsmCompare* r) {
  r->corrClass = -1;
  r->critical = qor_missing_value();
  r->nComp = 0;
  r->adjP = nullptr;
}

}  // namespace

int McComparisonCount(int kind, int k) {
  switch (kind) {
    case kMcAll:
      return k * (k - 1) / 2;
    case kMcControl:
    case kMcControlU:
    case kMcControlL:
      return k - 1;
    case kMcAnom:
      return k;
    default:
      return 0;
  }
}

void Assess(LsmCompare* r) {
  r->critical = qor_missing_value();
  r->effN = nullptr;
  std::memset(r->methodLabel, 0, sizeof r->methodLabel);
  r->simMax = nullptr;
  r->nComp = 0;
  r->adjP = nullptr;
  const int k = r->nMeans;
  if (r->errorDf == 0 || k <= 1 || r->cov == nullptr) {
    r->corrClass = -1;
    return;
  }
  if (r->kind == kMcControlL) {
    r->side = 'L';
    r->kind = kMcControl;
  } else if (r->kind == kMcControlU) {
    r->side = 'U';
    r->kind = kMcControl;
  } else {
    r->side = 'B';
  }
  // A control index outside the means would be read past the arrays.
  if (r->control < 0 || r->control >= k) {
    r->corrClass = -1;
    return;
  }
  const double* v = r->cov;
  r->corrClass = 0;
  for (int i = 1; i < k && r->corrClass == 0; ++i) {
    const double vii = Element(v, i, i);
    if (!(vii > 0)) continue;
    for (int j = 0; j < i; ++j) {
      const double vjj = Element(v, j, j);
      if (!(vjj > 0)) continue;
      const double rho = Element(v, i, j) / std::sqrt(vii * vjj);
      if (std::fabs(rho) > kCorrelationCut) {
        r->corrClass = 2;
        break;
      }
    }
  }
  if (r->corrClass == 0) {
    // Variances differ when they differ relative to the largest of them
    // (they come in the response's units); one of 0 differs from any other.
    double largest = 0;
    for (int i = 0; i < k; ++i) largest = std::fmax(largest, std::fabs(Element(v, i, i)));
    for (int i = 0; i < k; ++i) {
      if (!znegligible(Element(v, i, i) - Element(v, 0, 0), largest, kCorrelationCut)) {
        r->corrClass = 1;
        break;
      }
    }
  }
  if (r->kind == kMcAll) {
    r->exact = r->corrClass == 0;
  } else if (r->kind == kMcControl) {
    r->exact = r->corrClass != 2;
  } else {
    r->exact = 0;
  }
}

double zlsmtd(const LsmCompare* r, int i, int j) {
  const double missing = qor_missing_value();
  const double* m = r->means;
  if (m == nullptr || qor_is_missing(m[i]) || qor_is_missing(m[j]) || qor_is_missing(r->scale) ||
      !(r->scale > 0)) {
    return missing;
  }
  const double* v = r->cov;
  const double var = Element(v, i, i) + Element(v, j, j) - 2 * Element(v, i, j);
  if (!(var > 0)) return missing;
  double t = (m[i] - m[j]) / (std::sqrt(var) * r->scale);
  if (r->side == 'U') t = -t;
  if (r->side == 'B') t = std::fabs(t);
  return t;
}

double zlsmtda(const LsmCompare* r, int i) {
  const double missing = qor_missing_value();
  const int k = r->nMeans;
  const double* m = r->means;
  if (m == nullptr || wzmisn(m, k) || qor_is_missing(r->scale) || !(r->scale > 0)) return missing;
  std::vector<double> c(k, -1.0 / k);
  c[i] = 1.0 - 1.0 / k;
  double d = 0;
  for (int j = 0; j < k; ++j) d += c[j] * m[j];
  double var = 0;
  std::vector<double> work(k);
  zqform(r->cov, k, c.data(), 1, &var, work.data(), 0);
  if (!(var > 0)) return missing;
  double t = d / (std::sqrt(var) * r->scale);
  if (r->side == 'U') t = -t;
  if (r->side == 'B') t = std::fabs(t);
  return t;
}

void zmclsm(LsmCompare* r) {
  Assess(r);
  if (r->corrClass == -1) return;
  r->simMax = nullptr;
  r->cvMax = nullptr;
  SampleArrays samples{r};
  const int k = r->nMeans;
  const double missing = qor_missing_value();

  // Analysis of means has no exact method: with the default adjustment the
  // critical value is missing (message 175 from ComputeQ) and the first
  // p-value ends the procedure (ComputeP, code 1012).
  r->nComp = McComparisonCount(r->kind, k);
  const int n = r->nComp;

  SimRequest sim{};
  std::vector<SimRow> rows;
  bool simulated = false;
  if (r->adjust != kMcAdjSimulate) {
    r->critical = ComputeQ(r, r->alpha, r->adjust);
  } else {
    for (int i = 0; i < k; ++i) {
      if (!(r->cov[i * (i + 1) / 2 + i] > 0)) {
        xpmlog(kMcMessages, 112);
        Refuse(r);
        return;
      }
    }
    // No control variate exists for analysis of means.
    if (r->kind == kMcAnom) r->cvAdjust = 0;
    sim.startSeed = r->seed;
    rows.assign(n + (r->report ? kMcReportRows : 0), SimRow{});
    for (int c = 0; c < n; ++c) {
      const double t = Statistic(r, c);
      rows[c].value = t;
      // The control-variate tails matter only with control variates.
      rows[c].cvTail = r->cvAdjust ? ComputeP(r, t, 0) : missing;
    }
    if (r->report) {
      static const int kCodes[kMcReportRows] = {kMcAdjDefault, kMcAdjT,    kMcAdjBonferroni,
                                                kMcAdjSidak,   kMcAdjSmm, kMcAdjScheffe};
      for (int j = 0; j < kMcReportRows; ++j) {
        SimRow& row = rows[n + j];
        if (r->kind == kMcAnom) {
          // The default method has no critical value for analysis of means.
          row.value = kCodes[j] == kMcAdjDefault ? missing : ComputeQ(r, r->alpha, kCodes[j]);
          row.cvTail = missing;
          continue;
        }
        row.value = ComputeQ(r, r->alpha, kCodes[j]);
        if (j == 0) {
          row.cvTail = 1 - r->alpha;
        } else {
          row.cvTail = r->cvAdjust ? ComputeP(r, row.value, 0) : missing;
        }
      }
    }
    for (SimRow& row : rows) {
      if (!qor_is_missing(row.cvTail)) row.cvTail = 1 - row.cvTail;
    }
    sim.rowCount = static_cast<int32_t>(rows.size());
    sim.rows = rows.data();
    if (Simulate(r, &sim) != 0) {
      xpmlog(kMcMessages, 57);
      return;
    }
    simulated = true;
    r->critical = sim.quantile;
  }

  if (r->means != nullptr && n > 0) {
    r->adjP = TaskBlock(n);
    for (int c = 0; c < n; ++c) {
      if (!simulated) {
        const double t = Statistic(r, c);
        r->adjP[c] = qor_is_missing(t) ? missing : ComputeUpperP(r, t, r->adjust);
        continue;
      }
      double p = rows[c].probability;
      // The stored samples are all the samples only after a one-piece
      // run; a chunked run keeps the probabilities pooled over chunks.
      if (r->debug && McStoredSamples(r) >= r->nSimulated) {
        const double recount = ComputeP(r, rows[c].value, kMcAdjSimulate);
        if (r->report) {
          int a = 0, b = 0;
          ComparisonMeans(r, c, &a, &b);
          if (a < 0) {
            McTrace("ComputeP(q,_,%d) = %8g, sim.p(_,%d) = %8g", b, recount, b,
                    rows[c].probability);
          } else {
            McTrace("ComputeP(q,%d,%d) = %8g, sim.p(%d,%d) = %8g", a, b, recount, a, b,
                    rows[c].probability);
          }
        }
        p = recount;
      }
      r->adjP[c] = qor_is_missing(p) ? missing : 1 - p;
    }
  }
  if (simulated && r->report) McSimReport(r, &sim);
}
