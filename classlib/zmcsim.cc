// Simulated critical values and p-values of the adjusted multiple
// comparisons. Simulate draws the largest comparison statistic of many
// samples (independent normals mapped through MakeU, divided by a studentizing
// factor), in chunks whose estimates are pooled, optionally with a control
// variate of known distribution; Quantile takes the sample quantile, CIProb
// the exact probability that the quantile misses its accuracy, TimeString
// formats durations for the progress notes.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "classlib/zmcint.h"
#include "classlib/zqpsort.h"
#include "classlib/zrannor.h"
#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zigamma.h"
#include "numeric/zprobit.h"

namespace {

constexpr int32_t kDefaultChunk = 315158;
constexpr double kLargestCount = 2147483647.0;
constexpr double kUnitRoundoff = 1.110223024625157e-16;
// Steps the exact sizing may add to the approximate sample size.
constexpr int kCiExactSteps = 1000000;

// The host clock in seconds.
double Clock() { return wzdttme(); }

// A block of the task handler for n doubles, or null when memory is short.
double* SampleBlock(double n) {
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  const double bytes = n * sizeof(double);
  if (!(bytes < 9.0e18)) return nullptr;
  return static_cast<double*>(vmalcp_handler(h, static_cast<size_t>(bytes), 0x1004));
}

// The sample size that is too large to be drawn.
[[noreturn]] void TooLarge(double n) {
  xpmlog(kMcMessages, 181, n);
  xexit(kExitSetup, 0);
}

// Largest u_r'z over the rows of u (|u_r'z| two-sided), and the values.
double Maximum(const std::vector<double>& u, int m, int k, const double* z, bool twoSided,
               double* values) {
  double best = -HUGE_VAL;
  for (int r = 0; r < m; ++r) {
    const double* row = &u[static_cast<size_t>(r) * k];
    double s = 0;
    for (int j = 0; j < k; ++j) s += row[j] * z[j];
    if (values != nullptr) values[r] = s;
    const double x = twoSided ? std::fabs(s) : s;
    if (x > best) best = x;
  }
  return best;
}

// Progress notes of a long run: the samples of the first two seconds give
// the interval (in samples) between clock readings, and a note is written
// every TIMEINC seconds.
class Progress {
 public:
  Progress(const LsmCompare* r, double t0) : r_(r), t0_(t0) {}

  void Sample(double d) {
    if (!calibrated_) {
      const double t = Clock();
      if (t < t0_ + 1) {
        c1_ = d + 1;
        return;
      }
      if (t < t0_ + 2) {
        c2_ = d + 1 - c1_;
        return;
      }
      c1_ = std::fmax(c1_, 1.0);
      c2_ = std::fmax(c2_, 1.0);
      double rate = 2 / c1_ - 1 / c2_;
      if (!(rate > 0)) rate = 1;
      interval_ = r_->timeInc / rate;
      d0_ = d;
      t1_ = Clock();
      c1_ = c2_ = 0;
      calibrated_ = true;
      return;
    }
    if (d - d0_ <= interval_) {
      c1_ += 1;
      return;
    }
    const double t = Clock();
    if (c2_ == 0) tf_ = t;
    c2_ += 1;
    Note(d, t);
    wtpoll();
  }

 private:
  void Note(double d, double t) {
    if (t - t1_ >= r_->timeInc) {
      interval_ = (d - d0_) * r_->timeInc / (t - t1_);
      if (c1_ != 0 && tf_ != t1_) interval_ = c1_ * r_->timeInc / (tf_ - t1_);
      c1_ = c2_ = 0;
      t1_ = t;
      const std::string elapsed = TimeString(t - t0_);
      const std::string remaining = TimeString((r_->nSimulated - d) * (t - t0_) / d);
      if (r_->nSimulated < kLargestCount) {
        xpmlog(kMcMessages, 174, static_cast<int>(d), static_cast<int>(r_->nSimulated),
               elapsed.c_str(), remaining.c_str());
      } else {
        xpmlog(kMcMessages, 64, d, r_->nSimulated, elapsed.c_str(), remaining.c_str());
      }
      d0_ = d;
    }
  }

  const LsmCompare* r_;
  double t0_;
  bool calibrated_ = false;
  double c1_ = 0, c2_ = 0;
  double interval_ = 0, d0_ = 0, t1_ = 0, tf_ = 0;
};

// Size of the last chunk: the smallest that still meets the accuracy.
double LastChunk(double q, double c, double alpha, double acc, double ze) {
  double lo = 3, hi = c;
  for (int step = 0; step < 200 && std::fabs(hi - lo) > 0.1; ++step) {
    const double y = (lo + hi) / 2;
    const double total = (q - 1) * c + y;
    const double var = (y / total) * (y / total) * alpha * (1 - alpha) / (y + 2) +
                       (c / total) * (c / total) * (q - 1) * alpha * (1 - alpha) / (c + 2);
    if (ze * std::sqrt(var) < acc) {
      hi = y;
    } else {
      lo = y;
    }
  }
  return std::trunc((lo + hi) / 2 + 0.5);
}

}  // namespace

std::string TimeString(double seconds) {
  const long h = static_cast<long>(std::trunc(seconds / 3600));
  const long mn = static_cast<long>(std::trunc((seconds - 3600.0 * h) / 60));
  const long sc = static_cast<long>(std::trunc(seconds - 3600.0 * h - 60.0 * mn));
  char text[80];
  std::snprintf(text, sizeof text, "%ld:%2ld:%2ld", h, mn, sc);
  for (char* p = text; *p != '\0'; ++p)
    if (*p == ' ') *p = '0';
  return text;
}

double Quantile(double* x, int n, double p, double* companion) {
  const double rank = std::floor(n * p);
  if (rank <= 0) {
    double best = x[0];
    for (int i = 1; i < n; ++i) best = std::fmin(best, x[i]);
    return best;
  }
  if (rank >= n - 1) {
    double best = x[0];
    for (int i = 1; i < n; ++i) best = std::fmax(best, x[i]);
    return best;
  }
  double value = 0;
  double buffer = 0;
  zqpsort(n, x, nullptr, 1, &rank, &value, nullptr, companion, sizeof(double), &buffer);
  return value;
}

double CIProb(const LsmCompare* r, double n) {
  const double alpha = r->alpha;
  const double rank = std::trunc((1 - alpha) * (n + 1));
  const double lo = std::fmax(alpha - r->acc, 0.0);
  const double hi = std::fmin(alpha + r->acc, 1.0);
  double phi = 0, plo = 0, density = 0;
  if (zibeta(hi, n - rank + 1, rank, &phi, &density) != 0) return qor_missing_value();
  if (zibeta(lo, n - rank + 1, rank, &plo, &density) != 0) return qor_missing_value();
  return 1 - (phi - plo);
}

int McStoredSamples(const LsmCompare* r) {
  if (r->simMax == nullptr || !(r->nSimulated > 0)) return 0;
  if (r->noChunk) return static_cast<int>(r->nSimulated);
  const double c = r->chunkSize > 0 ? r->chunkSize : kDefaultChunk;
  return static_cast<int>(r->nSimulated - std::floor((r->nSimulated - 1) / c) * c);
}

int Simulate(LsmCompare* r, SimRequest* s) {
  const double missing = qor_missing_value();
  const double alpha = r->alpha;
  const int k = r->nMeans;
  const bool twoSided = r->side == 'B';
  const bool studentized = r->errorDf != 0 && r->errorDf <= kLargestCount;
  GammaDrawState gamma{};
  int m = 0;
  const std::vector<double> u = MakeU(r, r->kind, &m, r->cov);

  // Control variates: the same comparisons of means with the effective
  // sizes, uncorrelated, whose maximum follows the default method exactly.
  std::vector<double> ucv;
  double q0 = missing;
  if (r->cvAdjust) {
    const double* e = EffectiveN(r);
    std::vector<double> vcv(static_cast<size_t>(k) * (k + 1) / 2, 0.0);
    if (e == nullptr) {
      r->cvAdjust = 0;
    } else if (r->kind == kMcControl) {
      for (int i = 0; i < k && r->cvAdjust; ++i) {
        if (!(e[i] > 0)) r->cvAdjust = 0;
        else vcv[i * (i + 1) / 2 + i] = 1 / e[i];
      }
    } else {
      double logs = 0;
      for (int i = 0; i < k && r->cvAdjust; ++i) {
        if (!(e[i] > 0)) r->cvAdjust = 0;
        else logs += std::log(e[i]);
      }
      const double g = std::exp(logs / k);
      for (int i = 0; i < k; ++i) vcv[i * (i + 1) / 2 + i] = 1 / g;
    }
    if (r->cvAdjust) {
      q0 = ComputeQ(r, alpha, kMcAdjDefault);
      // Without the exact quantile of the control variate there is nothing
      // to adjust by.
      if (qor_is_missing(q0)) r->cvAdjust = 0;
    }
    if (r->cvAdjust) {
      int mcv = 0;
      ucv = MakeU(r, r->kind, &mcv, vcv.data());
    }
  }
  const bool cv = r->cvAdjust != 0;
  // Maps equal up to rounding make the control variate the statistic itself
  // (equal, uncorrelated variances), though the two maxima may then differ
  // in their last bits.
  bool sameMap = cv;
  for (size_t i = 0; cv && i < u.size() && sameMap; ++i)
    sameMap = std::fabs(u[i] - ucv[i]) <= 64 * kUnitRoundoff;

  // Sample size.
  const double ze = zprobit(1 - r->eps / 2);
  double n;
  if (r->nSample == 0) {
    if (r->acc == 0) return 1;
    const double x = ze * std::sqrt((1 - alpha) * alpha) / r->acc;
    const double approx = x * x - 2;
    if (!(approx > 2)) return 1;
    if (r->ciExact) {
      double j = std::trunc(approx + 1);
      for (int step = 0; step < kCiExactSteps && j + 1 < kLargestCount; ++step) {
        const double p = CIProb(r, j);
        if (qor_is_missing(p) || !(p > r->eps)) break;
        j += 1;
      }
      n = j + 1;
    } else {
      n = std::floor(approx + 1);
    }
    r->nSample = n;
  } else {
    n = r->nSample;
    const double acc = ze / std::sqrt((n + 2) / ((1 - alpha) * alpha));
    if (r->acc != 0) xpmlog(kMcMessages, 58, r->acc, acc);
    r->acc = acc;
    if (r->ciExact) {
      const double eps = CIProb(r, n);
      if (!qor_is_missing(eps)) r->eps = eps;
    }
  }
  if (r->chunkSize <= 0) r->chunkSize = kDefaultChunk;
  const double c = r->chunkSize;
  // The sample counts are 32-bit: a larger size is refused whether or not it
  // is split into chunks (chunking alone would let NSAMP= ask for runs of
  // unbounded length, the time growing linearly with it).
  if (std::floor(n) > kLargestCount || (!r->noChunk && std::floor(n / c) > kLargestCount)) TooLarge(n);

  // Chunks.
  double chunks = 1, last = std::trunc(n);
  if (n > c && !r->noChunk) {
    chunks = std::trunc(n / c);
    if (chunks * c < n) chunks += 1;
    // The sample arrays hold one full chunk; a tiny chunk size must not let
    // the shrunk last chunk outgrow them.
    last = std::fmin(std::fmax(LastChunk(chunks, c, alpha, r->acc, ze), 1.0), c);
    r->nSimulated = (chunks - 1) * c + last;
  } else {
    r->nSimulated = n;
  }
  s->chunkCount = static_cast<int32_t>(chunks);
  const double held = chunks > 1 ? c : last;
  r->simMax = SampleBlock(held);
  if (cv && r->simMax != nullptr) r->cvMax = SampleBlock(held);
  if (r->simMax == nullptr || (cv && r->cvMax == nullptr)) TooLarge(n);

  const int rows = s->rowCount;
  std::vector<double> pooledP(rows, 0.0), pooledV(rows, 0.0);
  double pooledQ = 0, pooledVar = 0;
  const bool crossProducts = r->debug && r->report;
  std::vector<double> sscp(crossProducts ? static_cast<size_t>(m) * (m + 1) / 2 : 0, 0.0);
  std::vector<double> values(m), z(k);
  Progress progress(r, Clock());

  for (double chunk = 0; chunk < chunks; chunk += 1) {
    if (!r->noChunk) wtpoll();
    const int size = static_cast<int>(chunk + 1 < chunks ? c : last);
    for (int j = 0; j < rows; ++j) {
      s->rows[j].probability = 0;
      s->rows[j].countBelow = 0;
      s->rows[j].countAbove = 0;
    }
    double maxGap = 0;
    for (int i = 0; i < size; ++i) {
      for (int j = 0; j < k; ++j) z[j] = zrannor(&r->seed);
      double sd = 1;
      if (studentized) sd = std::sqrt(2 * zrangam(&r->seed, r->errorDf / 2, &gamma) / r->errorDf);
      const double mx = Maximum(u, m, k, z.data(), twoSided, values.data()) / sd;
      r->simMax[i] = mx;
      for (int j = 0; j < rows; ++j) {
        const double v = s->rows[j].value;
        if (!qor_is_missing(v) && mx <= v) s->rows[j].probability += 1;
      }
      if (crossProducts) {
        for (double& x : values) x /= sd;
        zscp(values.data(), m, 1.0, sscp.data());
      }
      if (cv) {
        const double m2 = Maximum(ucv, m, k, z.data(), twoSided, nullptr) / sd;
        r->cvMax[i] = m2;
        maxGap = std::fmax(maxGap, std::fabs(mx - m2));
        for (int j = 0; j < rows; ++j) {
          const double v = s->rows[j].value;
          if (qor_is_missing(v)) continue;
          if (mx <= v && v < m2) s->rows[j].countBelow += 1;
          if (mx > v && m2 <= v) s->rows[j].countAbove += 1;
        }
      }
      if (r->report) progress.Sample(chunk * c + i);
    }

    // Estimates of this chunk.
    const double nn = size;
    for (int j = 0; j < rows; ++j) {
      SimRow& row = s->rows[j];
      if (qor_is_missing(row.value)) {
        row.probability = row.variance = missing;
      } else if (!cv) {
        const double p = row.probability / nn;
        row.probability = p;
        row.variance = (1 - p) * p / nn;
      } else if (qor_is_missing(row.cvTail)) {
        row.probability = row.variance = missing;
      } else {
        const double a = row.countBelow / nn, b = row.countAbove / nn;
        const double p = 1 - ((row.countAbove - row.countBelow) / nn + row.cvTail);
        row.probability = std::fmin(1.0, std::fmax(0.0, p));
        row.variance = ((1 - a) * a + (1 - b) * b - 2 * a * b) / nn;
      }
    }
    if (r->report && !r->exact) {
      s->coverage = chunks > 1 ? 1 - alpha : std::trunc((1 - alpha) * nn + 0.5) / nn;
    }
    if (crossProducts) {
      std::vector<double> scaled(sscp);
      for (double& x : scaled) x /= nn - 1;
      std::vector<double> full(static_cast<size_t>(m) * m);
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b)
          full[a * m + b] = a >= b ? scaled[a * (a + 1) / 2 + b] : scaled[b * (b + 1) / 2 + a];
      for (int a = 0; a < m; ++a) {
        std::string line = a == 0 ? " SS = [" : "      [";
        char cell[32];
        for (int b = 0; b < m; ++b) {
          std::snprintf(cell, sizeof cell, " %8g", full[a * m + b]);
          line += cell;
        }
        line += "]";
        McTrace("%s", line.c_str());
      }
    }
    if (!cv) {
      s->quantile = Quantile(r->simMax, size, 1 - alpha, nullptr);
      s->variance = (1 - alpha) * alpha / (nn + 2);
    } else {
      int below = 0;
      for (int i = 0; i < size; ++i) below += r->cvMax[i] <= q0;
      s->quantile = Quantile(r->simMax, size, below / nn, r->cvMax);
      if (sameMap || maxGap < kUnitRoundoff) {
        s->quantile = q0;
        s->variance = 0;
      } else {
        int ca = 0, cb = 0;
        for (int i = 0; i < size; ++i) {
          ca += r->simMax[i] <= s->quantile && r->cvMax[i] > q0;
          cb += r->simMax[i] > s->quantile && r->cvMax[i] <= q0;
        }
        const double a = ca / nn, b = cb / nn;
        s->variance = ((1 - a) * a + (1 - b) * b - 2 * a * b) / nn;
      }
    }
    if (chunks > 1) {
      const double w = nn / r->nSimulated;
      pooledQ += w * s->quantile;
      pooledVar += w * w * s->variance;
      for (int j = 0; j < rows; ++j) {
        if (qor_is_missing(s->rows[j].probability)) continue;
        pooledP[j] += w * s->rows[j].probability;
        if (!qor_is_missing(s->rows[j].variance)) pooledV[j] += w * w * s->rows[j].variance;
      }
    }
  }
  if (chunks > 1) {
    s->quantile = pooledQ;
    s->variance = pooledVar;
    for (int j = 0; j < rows; ++j) {
      if (qor_is_missing(s->rows[j].probability)) continue;
      s->rows[j].probability = pooledP[j];
      s->rows[j].variance = pooledV[j];
    }
  }
  return 0;
}
