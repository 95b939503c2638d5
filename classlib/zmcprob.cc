// Critical values and probabilities of the adjusted multiple comparisons:
// ComputeQ and ComputeP by adjustment code, the effective sample sizes of the
// comparisons with a control (a one-factor fit of their correlation, exact
// for uncorrelated means and Hsu's approximation otherwise), the maps MakeU
// from independent normals to comparison statistics, DSort, and the trace
// lines of the debug switch.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "classlib/zmcint.h"
#include "classlib/zprbf.h"
#include "classlib/zprbrng.h"
#include "classlib/zqunsrg.h"
#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zreltol.h"

namespace {

constexpr double kSqrtEps = 1.053671212772351e-8;
constexpr double kInfiniteDf = 2147483647.0;

inline double& At(double* v, int i, int j) {
  return i >= j ? v[i * (i + 1) / 2 + j] : v[j * (j + 1) / 2 + i];
}
inline double At(const double* v, int i, int j) {
  return i >= j ? v[i * (i + 1) / 2 + j] : v[j * (j + 1) / 2 + i];
}

// Number of means with positive variance.
int PositiveVariances(const LsmCompare* r) {
  int n = 0;
  for (int i = 0; i < r->nMeans; ++i) n += At(r->cov, i, i) > 0;
  return n;
}

// Denominator df for the F-based routines: an infinite df is held at the
// largest finite one, where F(ndf, df) equals the chi-square law to double
// precision in every quantity used here.
double FiniteDf(double nu) { return nu > kInfiniteDf ? kInfiniteDf : nu; }

// Lower c-quantile of F(ndf, nu); missing when it cannot be had.
double FQuantile(double c, double ndf, double nu) {
  double f = 0;
  if (zqf(c, ndf, FiniteDf(nu), &f) != 0 || f < 0) return qor_missing_value();
  return f;
}

// The t quantile through F(1, nu): two-sided at c, one-sided at c.
double TQuantile(const LsmCompare* r, double c) {
  const double missing = qor_missing_value();
  if (!(c > 0 && c < 1)) return missing;
  if (r->side == 'B') {
    const double f = FQuantile(c, 1, r->errorDf);
    return qor_is_missing(f) ? missing : std::sqrt(f);
  }
  const double f = FQuantile(std::fabs(2 * c - 1), 1, r->errorDf);
  if (qor_is_missing(f)) return missing;
  return c <= 0.5 ? -std::sqrt(f) : std::sqrt(f);
}

// Sizes and weights of the control comparisons under the default
// adjustment: lambda_i = sqrt(n_i / (n_i + n_c)) for every other mean of
// nonzero effective size, in index order. False when no sizes exist.
bool ControlLambdas(LsmCompare* r, std::vector<double>* lambda) {
  const double* n = EffectiveN(r);
  if (n == nullptr) return false;
  const int c = r->control;
  if (!(n[c] > 0)) return false;
  lambda->clear();
  for (int i = 0; i < r->nMeans; ++i) {
    if (i == c || n[i] == 0) continue;
    lambda->push_back(std::sqrt(n[i] / (n[i] + n[c])));
  }
  return true;
}

// P(max <= t) under the default adjustment, all pairs or control; missing
// when the distribution routine cannot give it.
double DefaultProbability(LsmCompare* r, double t, int m) {
  const double missing = qor_missing_value();
  const double one = 1.0;
  if (r->kind == kMcAll) {
    const double kk = PositiveVariances(r);
    double work[31];
    return zprbsrg(1, std::sqrt(2.0) * t, r->errorDf, &one, &kk, work);
  }
  std::vector<double> lambda;
  if (!ControlLambdas(r, &lambda)) return missing;
  const int mm = static_cast<int>(lambda.size());
  std::vector<double> a(mm), b(mm);
  for (int i = 0; i < mm; ++i) {
    const double s = std::sqrt(1 - lambda[i] * lambda[i]);
    a[i] = lambda[i] / s;
    b[i] = 1 / s;
  }
  DSort(a.data(), mm, b.data());
  if (r->debug) {
    McTraceVector(" alp = {", a.data(), mm);
    McTraceVector(" bet = {", b.data(), mm);
  }
  if (mm == 0 || a[0] < std::sqrt(kSqrtEps)) {
    if (r->side != 'B' && t < 0) return 0;
    const double mult = m;
    double work[31];
    return zprbsmm(1, t, r->errorDf, &one, &mult, work);
  }
  std::vector<double> ones(mm, 1.0);
  std::vector<double> work(3 * mm + 30);
  return zprbsdt(r->side == 'B' ? 1 : 0, mm, t, r->errorDf, a.data(), b.data(), ones.data(),
                 work.data());
}

// P(max <= t) of adjustment code at a statistic already folded for side.
double Probability(LsmCompare* r, double t, int code, int m) {
  const double missing = qor_missing_value();
  const double nu = r->errorDf;
  const bool twoSided = r->side == 'B';
  // F1: the two-sided upper tail of t; Pt = P(T <= t).
  auto tail = [&](double* f1, double* pt) {
    const double f = zprbf(t * t, 1, FiniteDf(nu));
    if (f < 0) return false;
    *f1 = f;
    *pt = t >= 0 ? 0.5 + 0.5 * (1 - f) : 0.5 - 0.5 * (1 - f);
    return true;
  };
  double f1 = 0, pt = 0;
  const double one = 1.0;
  switch (code) {
    case kMcAdjT:
      if (!tail(&f1, &pt)) return missing;
      return twoSided ? 1 - f1 : pt;
    case kMcAdjBonferroni: {
      if (!tail(&f1, &pt)) return missing;
      const double p1 = twoSided ? f1 : 1 - pt;
      return std::fmin(1.0, std::fmax(0.0, 1 - m * p1));
    }
    case kMcAdjSidak:
      if (!tail(&f1, &pt)) return missing;
      return twoSided ? std::pow(1 - f1, m) : std::pow(pt, m);
    case kMcAdjSmm: {
      if (!twoSided && t < 0) return 0;
      const double mult = m;
      double work[31];
      return zprbsmm(1, t, nu, &one, &mult, work);
    }
    case kMcAdjScheffe: {
      if (!twoSided && t < 0) return 0;
      const double df1 = PositiveVariances(r) - 1;
      const double f = zprbf(t * t / df1, df1, FiniteDf(nu));
      return f < 0 ? missing : 1 - f;
    }
    case kMcAdjSimulate: {
      const int n = McStoredSamples(r);
      if (r->simMax == nullptr || n <= 0) return missing;
      // After a chunked run only the last chunk is held.
      if (n < r->nSimulated) {
        xebug("%s", "Calling ComputeP(LSM_SIM) with chunking.");
      }
      if (!r->cvAdjust || r->cvMax == nullptr) {
        int count = 0;
        for (int i = 0; i < n; ++i) count += r->simMax[i] <= t;
        return static_cast<double>(count) / n;
      }
      const double q0 = ComputeQ(r, r->alpha, kMcAdjDefault);
      if (qor_is_missing(q0)) return missing;
      int a = 0, b = 0;
      for (int i = 0; i < n; ++i) {
        a += r->simMax[i] <= t && r->cvMax[i] > q0;
        b += r->simMax[i] > t && r->cvMax[i] <= q0;
      }
      return 1 - (r->alpha + static_cast<double>(b - a) / n);
    }
    case kMcAdjDefault:
      if (r->kind == kMcAnom) {
        xpmlog(kMcMessages, 175);
        xexit(kExitSetup, 0);
      }
      return DefaultProbability(r, t, m);
    default:
      return missing;
  }
}

// P(max > t) from the upper tail of t or F itself, where the adjustment is
// a function of that tail: unadjusted, Bonferroni, Sidak, Scheffe, and any
// analytic adjustment of a single comparison (whose maximum is the
// statistic itself). Forming it as 1 - P(max <= t) would lose every digit
// of a p-value below the rounding of 1. False for the other adjustments.
bool DirectUpperTail(const LsmCompare* r, double t, int code, int m, double* upper) {
  const double missing = qor_missing_value();
  const double nu = FiniteDf(r->errorDf);
  const bool twoSided = r->side == 'B';
  const bool single = m == 1 && code != kMcAdjSimulate && code != kMcAdjScheffe;
  if (code != kMcAdjT && code != kMcAdjBonferroni && code != kMcAdjSidak && code != kMcAdjScheffe && !single)
    return false;
  if (code == kMcAdjScheffe || (single && code == kMcAdjSmm)) {
    // Two-sided forms: a one-sided statistic below 0 is never significant.
    if (!twoSided && t < 0) {
      *upper = 1;
      return true;
    }
    const double df1 = code == kMcAdjScheffe ? PositiveVariances(r) - 1 : 1;
    const double f = zprbf(t * t / df1, df1, nu);
    *upper = f < 0 ? missing : f;
    return true;
  }
  // The tail of the statistic on its side (t folded for two sides).
  const double f = zprbf(t * t, 1, nu);
  if (f < 0) {
    *upper = missing;
    return true;
  }
  const double p1 = twoSided ? f : (t >= 0 ? f / 2 : 1 - f / 2);
  if (code == kMcAdjBonferroni && !single)
    *upper = std::fmin(1.0, m * p1);
  else if (code == kMcAdjSidak && !single)
    *upper = -std::expm1(m * std::log1p(-p1));
  else
    *upper = p1;
  return true;
}

std::string Format(const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

}  // namespace

void McTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = Format(format, args);
  va_end(args);
  xpslog("%s", line.c_str());
}

void McTraceVector(const char* label, const double* x, int n) {
  std::string line = label;
  char cell[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof cell, " %8g", x[i]);
    line += cell;
  }
  line += "}";
  xpslog("%s", line.c_str());
}

void McTraceMatrix(const char* label, const double* a, int rows, int cols, McShape shape) {
  const std::string blanks(std::string(label).size(), ' ');
  char cell[64];
  for (int i = 0; i < rows; ++i) {
    std::string line = i == 0 ? std::string(label) : blanks;
    for (int j = 0; j < cols; ++j) {
      if (shape == McShape::kPackedLower && j > i) {
        line += "     0.";
        continue;
      }
      double x = 0;
      if (shape == McShape::kFull) {
        x = a[i * cols + j];
      } else {
        x = At(a, i, j);
      }
      std::snprintf(cell, sizeof cell, " %6g", x);
      line += cell;
    }
    line += i + 1 < rows ? "," : "}";
    xpslog("%s", line.c_str());
  }
}

void DSort(double* x, int n, double* companion) {
  bool sorted = true;
  for (int i = 1; i < n && sorted; ++i) sorted = x[i - 1] <= x[i];
  if (sorted) return;
  int gap = 1;
  while (gap < n) gap *= 2;
  while (gap > 1) {
    gap /= 2;
    for (int i = 0; i + gap < n; ++i) {
      for (int j = i; j >= 0 && x[j] > x[j + gap]; j -= gap) {
        std::swap(x[j], x[j + gap]);
        if (companion != nullptr) std::swap(companion[j], companion[j + gap]);
      }
    }
  }
}

std::vector<double> MakeU(const LsmCompare* r, int kind, int* m, const double* v) {
  const int k = r->nMeans;
  std::vector<double> g(v, v + k * (k + 1) / 2);
  // Each pivot judged against its own variance: the covariances may carry
  // the response's units (the variance components times the coefficients).
  for (int i = 0; i < k; ++i) zchol(i, g.data(), zreltol(1e-16, v[i * (i + 1) / 2 + i]));
  if (r->debug) {
    McTraceMatrix("V    = {", v, k, k, McShape::kPackedSym);
    McTraceMatrix("G    = {", g.data(), k, k, McShape::kPackedLower);
  }
  auto row = [&](int i, int j) { return j <= i ? g[i * (i + 1) / 2 + j] : 0.0; };
  *m = McComparisonCount(kind, k);
  std::vector<double> u(static_cast<size_t>(*m) * k, 0.0);
  // The contrast of each comparison, for the traces.
  std::vector<double> contrast(r->debug ? u.size() : 0, 0.0);
  int out = 0;
  if (kind == kMcAll) {
    for (int i = 0; i < k; ++i) {
      for (int j = i + 1; j < k; ++j, ++out) {
        for (int c = 0; c < k; ++c) u[out * k + c] = row(i, c) - row(j, c);
        if (r->debug) {
          contrast[out * k + i] = 1;
          contrast[out * k + j] = -1;
        }
      }
    }
  } else if (kind == kMcAnom) {
    for (int i = 0; i < k; ++i, ++out) {
      for (int c = 0; c < k; ++c) {
        double sum = 0;
        for (int j = 0; j < k; ++j) sum += row(j, c);
        u[out * k + c] = row(i, c) - sum / k;
        if (r->debug) contrast[out * k + c] = (c == i ? 1.0 : 0.0) - 1.0 / k;
      }
    }
  } else {
    const int ctl = r->control;
    const double sign = r->side == 'U' ? -1.0 : 1.0;
    for (int i = 0; i < k; ++i) {
      if (i == ctl) continue;
      for (int c = 0; c < k; ++c) u[out * k + c] = sign * (row(ctl, c) - row(i, c));
      if (r->debug) {
        contrast[out * k + ctl] = 1;
        contrast[out * k + i] = -1;
      }
      ++out;
    }
  }
  auto traceU = [&]() {
    McTraceMatrix("U    = {", u.data(), *m, k, McShape::kFull);
    std::vector<double> uu(static_cast<size_t>(*m) * *m);
    for (int a = 0; a < *m; ++a)
      for (int b = 0; b < *m; ++b) {
        double s = 0;
        for (int c = 0; c < k; ++c) s += u[a * k + c] * u[b * k + c];
        uu[a * *m + b] = s;
      }
    McTraceMatrix("UU`  = {", uu.data(), *m, *m, McShape::kFull);
  };
  if (r->debug) {
    McTrace("%s", "Before normalization:");
    traceU();
  }
  for (int a = 0; a < *m; ++a) {
    double s = 0;
    for (int c = 0; c < k; ++c) s += u[a * k + c] * u[a * k + c];
    if (s > 0) {
      s = std::sqrt(s);
      for (int c = 0; c < k; ++c) u[a * k + c] /= s;
    }
  }
  if (r->debug) {
    McTrace("%s", "After normalization:");
    traceU();
    McTraceMatrix("L = {", contrast.data(), *m, k, McShape::kFull);
    std::vector<double> lvl(static_cast<size_t>(*m) * *m);
    for (int a = 0; a < *m; ++a)
      for (int b = 0; b < *m; ++b) {
        double s = 0;
        for (int i = 0; i < k; ++i)
          for (int j = 0; j < k; ++j) s += contrast[a * k + i] * At(v, i, j) * contrast[b * k + j];
        lvl[a * *m + b] = s;
      }
    McTraceMatrix("LVL` = {", lvl.data(), *m, *m, McShape::kFull);
  }
  return u;
}

double* EffectiveN(LsmCompare* r) {
  if (r->effN != nullptr) return r->effN;
  const int k = r->nMeans;
  const int c = r->control;
  double* v = r->cov;
  if (!(At(v, c, c) > 0)) return nullptr;

  // Means of zero variance take a unit variance for the fit and give their
  // diagonal back afterwards.
  std::vector<char> flagged(k, 0);
  for (int i = 0; i < k; ++i) {
    if (At(v, i, i) == 0) {
      flagged[i] = 1;
      At(v, i, i) = 1;
    }
  }
  auto restore = [&]() {
    for (int i = 0; i < k; ++i)
      if (flagged[i]) At(v, i, i) = 0;
  };

  LsmCompare held = *r;
  held.side = 'B';
  int m = 0;
  const std::vector<double> u = MakeU(&held, kMcControl, &m, v);
  const int packed = m * (m + 1) / 2;
  std::vector<double> corr(packed);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int j = 0; j < k; ++j) s += u[a * k + j] * u[b * k + j];
      corr[a * (a + 1) / 2 + b] = s;
    }
  double d = 0;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) d += std::fabs(corr[a * (a + 1) / 2 + b] - (a == b ? 1.0 : 0.0));

  std::vector<double> h(m);
  double nc;
  if (m >= 2 && d < kSqrtEps) {
    for (double& x : h) x = kSqrtEps;
    nc = 1 / At(v, c, c);
  } else {
    // A generalized inverse of V, swept on a copy scaled to unit size.
    std::vector<double> w(v, v + k * (k + 1) / 2);
    const double s = zvamx(w.data(), static_cast<int>(w.size()));
    for (double& x : w) x /= s;
    std::vector<double> work(k);
    znndsol(k, w.data(), work.data(), 0, nullptr, 1e-8);
    for (double& x : w) x /= s;
    nc = At(w.data(), c, c);
    int out = 0;
    for (int i = 0; i < k; ++i) {
      if (i == c) continue;
      const double wi = At(w.data(), i, i);
      h[out++] = wi / (nc + wi);
    }
  }
  restore();

  auto reduced = [&](std::vector<double>* rs) {
    *rs = corr;
    for (int a = 0; a < m; ++a) (*rs)[a * (a + 1) / 2 + a] = h[a];
  };
  std::vector<double> rstar;
  reduced(&rstar);
  std::vector<double> hold = h;
  if (r->debug) McTraceMatrix("reduced = {", rstar.data(), m, m, McShape::kPackedSym);

  std::vector<double> lambda(m), sizes(k), values(m), vec(m), work(9 * static_cast<size_t>(m));
  auto sizesFrom = [&]() {
    int out = 0;
    for (int i = 0; i < k; ++i) {
      if (i == c) {
        sizes[i] = nc;
        continue;
      }
      const double l2 = lambda[out] * lambda[out];
      sizes[i] = 1 - l2 > 0 ? nc * l2 / (1 - l2) : -1;
      ++out;
    }
  };
  double maxdiff = 1, diff = 1;
  int iter = 0;
  while (std::fmin(maxdiff, diff) > kSqrtEps && iter < 200) {
    std::vector<double> a = rstar;
    zeigen2(m, a.data(), values.data(), 1, vec.data(), work.data());
    const double theta = values[0];
    maxdiff = 0;
    double maxh2 = 0;
    for (int i = 0; i < m; ++i) {
      lambda[i] = std::sqrt(std::fmax(theta, 0.0)) * vec[i];
      h[i] = lambda[i] * lambda[i];
      maxdiff = std::fmax(maxdiff, std::fabs(h[i] - hold[i]));
      maxh2 = std::fmax(maxh2, std::fabs(h[i]));
    }
    diff = maxh2 > 0 ? maxdiff / maxh2 : 0;
    reduced(&rstar);
    hold = h;
    ++iter;
    if (r->debug) {
      char label[32];
      std::snprintf(label, sizeof label, " %3d: lambda  = {", iter);
      McTraceVector(label, lambda.data(), m);
      sizesFrom();
      McTraceVector("      n       = {", sizes.data(), k);
      McTraceVector("      h2      = {", h.data(), m);
      McTrace("      maxdiff = %8g", maxdiff);
      McTrace("      maxh2   = %8g", maxh2);
      McTrace("      diff    = %8g", diff);
      McTraceMatrix("      reduced = {", rstar.data(), m, m, McShape::kPackedSym);
    }
  }
  if (iter >= 200) return nullptr;
  sizesFrom();
  for (int i = 0; i < k; ++i)
    if (!(sizes[i] > 0) || !std::isfinite(sizes[i])) return nullptr;
  if (r->debug) McTraceVector(" n = {", sizes.data(), k);
  for (int i = 0; i < k; ++i)
    if (flagged[i]) sizes[i] = 0;
  HostMemHandler* pool = v_global_gcb_anchor->task_handler;
  double* block = static_cast<double*>(vmalcp_handler(pool, sizeof(double) * k, 0x1004));
  if (block == nullptr) {
    xmemmsg(static_cast<double>(sizeof(double) * k));
    xexit(kExitMemory, 0);
  }
  for (int i = 0; i < k; ++i) block[i] = sizes[i];
  r->effN = block;
  return block;
}

double ComputeQ(LsmCompare* r, double alpha, int code) {
  const double missing = qor_missing_value();
  if (r->corrClass == -1) return missing;
  const int m = McComparisonCount(r->kind, r->nMeans);
  if (m == 0) return missing;
  const double p = 1 - alpha;
  const double nu = r->errorDf;
  const double one = 1.0;
  switch (code) {
    case kMcAdjT:
      return TQuantile(r, p);
    case kMcAdjBonferroni:
      return TQuantile(r, 1 - alpha / m);
    case kMcAdjSidak:
      return TQuantile(r, std::pow(1 - alpha, 1.0 / m));
    case kMcAdjSmm: {
      const double mult = m;
      double work[31];
      return zqunsmm(1, p, nu, &one, &mult, work);
    }
    case kMcAdjScheffe: {
      const double df1 = PositiveVariances(r) - 1;
      const double f = FQuantile(p, df1, nu);
      return qor_is_missing(f) ? missing : std::sqrt(df1 * f);
    }
    case kMcAdjDefault: {
      if (r->kind == kMcAll) {
        const double kk = PositiveVariances(r);
        double work[31];
        const double q = zqunsrg(1, p, nu, &one, &kk, work);
        return qor_is_missing(q) ? missing : q / std::sqrt(2.0);
      }
      if (r->kind == kMcAnom) {
        xpmlog(kMcMessages, 175);
        return missing;
      }
      std::vector<double> lambda;
      if (!ControlLambdas(r, &lambda)) return missing;
      const int mm = static_cast<int>(lambda.size());
      DSort(lambda.data(), mm, nullptr);
      if (r->debug) McTraceVector(" lam = {", lambda.data(), mm);
      if (mm == 0 || lambda[0] < std::sqrt(kSqrtEps)) {
        const double mult = m;
        double work[31];
        return zqunsmm(1, p, nu, &one, &mult, work);
      }
      std::vector<double> ones(mm, 1.0);
      std::vector<double> work(3 * mm + 30);
      return zqunsdt(r->side == 'B' ? 1 : 0, mm, p, nu, lambda.data(), ones.data(), work.data());
    }
    default:
      return missing;
  }
}

double ComputeUpperP(LsmCompare* r, double t, int code) {
  const double missing = qor_missing_value();
  if (qor_is_missing(t)) return missing;
  double upper;
  if (DirectUpperTail(r, r->side == 'B' ? std::fabs(t) : t, code, McComparisonCount(r->kind, r->nMeans), &upper))
    return upper;
  const double p = ComputeP(r, t, code);
  return qor_is_missing(p) ? missing : 1 - p;
}

double ComputeP(LsmCompare* r, double t, int code) {
  const double missing = qor_missing_value();
  if (qor_is_missing(t)) return missing;
  if (r->side == 'B') t = std::fabs(t);
  const int m = McComparisonCount(r->kind, r->nMeans);
  const double p = Probability(r, t, code, m);
  if (!qor_is_missing(p) || qor_is_missing(r->critical) || code != kMcAdjDefault) return p;
  // The range and Dunnett routines give no value for a probability below
  // 1e-10. Below the critical value that is the only reason left once the
  // routine has served the critical value; a probability there is taken as
  // 0 only when the routine itself confirms it tiny at a larger statistic.
  // Any other failure stays missing: it never becomes a p-value of 0 or 1.
  // A one-sided statistic at or below 0: every statistic at or below t is
  // no more likely than one of them, P(T <= t) of Student's t, which bounds
  // the probability the routine could not give.
  if (r->side != 'B' && t <= 0 && t < r->critical) {
    const double f = zprbf(t * t, 1, FiniteDf(r->errorDf));
    return f >= 0 && f / 2 <= 1e-6 ? 0.0 : missing;
  }
  if (!(t < r->critical) || !(t > 0)) return missing;
  for (double probe = 2 * t; probe < r->critical; probe *= 2) {
    const double q = Probability(r, probe, code, m);
    if (qor_is_missing(q)) continue;
    return q <= 1e-6 ? 0.0 : missing;
  }
  return missing;
}
