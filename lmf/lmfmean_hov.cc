// Tests of equal variances across the levels of a MEANS effect (Levene,
// O'Brien, Brown-Forsythe with plain or Harrell-Davis medians, Bartlett)
// and Welch's analysis of variance. The mean-based tests need one pass of
// the observation loop for the deviations; the median-based ones gather
// each level's values first, one level at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "lmf/lmfmean.h"
#include "lmf/zgmacc.h"
#include "numeric/zigamma.h"
#include "numeric/zpgx2.h"
#include "numeric/zreltol.h"

namespace {

// Tests whether the levels of an effect share one variance, and compares their means when they
// need not. HoVTest reads each level's count, mean and standard deviation from packed records;
// Bartlett's statistic needs nothing more, while the other methods turn each observation into a
// spread value z and run a one-way analysis of variance on it. The median methods first gather
// each kept level's values in passes of their own, so the centres are complete before the pass
// that forms z. Welch works from the records alone. Levels too small or without usable spread are
// dropped with a logged note, and undecidable tests leave F and its p-value missing.
constexpr double kEps = 1.110223024625157e-16;
// The smallest standard deviation a level's values resolve, relative to
// their mean: 64 roundoffs.
constexpr double kSpreadTol = 64 * kEps;

const char* dep_name(const GmDesign* d, int j) { return d->yEffects[d->patternYs[j]]->name_text; }

// Frequencies count whole observations: 2.7 counts as 2, and a value between 0 and 1 adds nothing
// to the sums.
double frequency_of(const GmDesign* d) { return d->freqCount ? std::trunc(*d->freqValue) : 1.0; }

double value_of(const GmDesign* d, int j) { return d->yValues[d->patternYs[j]]; }

// Shell's sort with gaps n/2, n/4, ..., 1, frequencies moving along.
void ShellSort(double* x, int n, double* f) {
  // For n = 5 the gaps are 2 and 1. With n below 2 the first gap is 0 and the list is left as it
  // is.
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; ++i)
      for (int j = i - gap; j >= 0 && x[j] > x[j + gap]; j -= gap) {
        std::swap(x[j], x[j + gap]);
        if (f != nullptr) std::swap(f[j], f[j + gap]);
      }
}

// Value at 0-based position k of the sorted list with each value repeated
// by its frequency; missing past the end.
double Fidx(int64_t k, const double* x, int n, const double* f) {
  if (f == nullptr) return k >= 0 && k < n ? x[k] : qor_missing_value();
  // With f = {2, 3} positions 0 and 1 fall on x[0] and positions 2 to 4 on x[1]: for k = 2 the
  // first running count, 2, is not above k, but the second, 5, is.
  int64_t seen = 0;
  for (int i = 0; i < n; ++i) {
    seen += static_cast<int64_t>(f[i]);
    if (k < seen) return x[i];
  }
  return qor_missing_value();
}

// Harrell-Davis estimate of the median of sorted values with frequencies.
double harrell_davis(const double* x, int n, const double* f, double total) {
  // Both beta parameters are equal because the median is the target; a total of 5 gives a = 3.
  // Each sorted value is weighted by the beta probability between the cumulative shares before and
  // after it.
  const double a = (total + 1) / 2;
  double c = 0, prevI = 0, run = 0;
  for (int t = 0; t < n; ++t) {
    run += f != nullptr ? f[t] : 1.0;
    double I = 0, dens = 0;
    // When the beta routine fails, the value gets weight 0 by reusing prevI, except at the end of
    // the list, where I = 1 hands it the remaining weight so that the weights still add up to 1.
    if (zibeta(std::min(run / total, 1.0), a, a, &I, &dens) != 0) I = run >= total ? 1.0 : prevI;
    c += (I - prevI) * x[t];
    prevI = I;
  }
  return c;
}

// Level centres of the median-based tests: one pass per kept level.
void medians(GmDesign* d, int b, int j, int code, const std::vector<double>& n, const std::vector<bool>& keep,
             std::vector<double>& centre) {
  const int k = static_cast<int>(n.size());
  std::vector<double> x, f;
  for (int i = 0; i < k; ++i) {
    if (!keep[static_cast<size_t>(i)]) continue;
    x.clear();
    f.clear();
    // The observation loop is set up again for each level, so the cost is one full pass per kept
    // level, but only one level's values are in memory at a time.
    zgmacci(d);
    for (zgmloli(d, 1, 1); zgmlolc(d); zgmloln(d, 1, 1)) {
      if (lmfmean_level_of(d, b) != i) continue;
      x.push_back(value_of(d, j));
      f.push_back(frequency_of(d));
    }
    const int m = static_cast<int>(x.size());
    double* fp = d->freqCount ? f.data() : nullptr;
    // The total comes from the level record, not from the values just gathered. The median's
    // position is right only if it equals the sum of the truncated frequencies.
    const double total = n[static_cast<size_t>(i)];
    if (code == 3 && fp == nullptr) {
      // Without frequencies a partial ordering is enough, so the full sort is spared.
      centre[static_cast<size_t>(i)] = Quantile(x.data(), m, 0.5);
    } else if (code == 3) {
      ShellSort(x.data(), m, fp);
      const int64_t nn = static_cast<int64_t>(total);
      // A total of 5 takes position 2; a total of 4 averages positions 1 and 2. Positions count
      // repeated values, hence the lookup through Fidx.
      centre[static_cast<size_t>(i)] = nn % 2 ? Fidx(nn / 2, x.data(), m, fp)
                                                : (Fidx(nn / 2 - 1, x.data(), m, fp) + Fidx(nn / 2, x.data(), m, fp)) / 2;
    } else {
      // The Harrell-Davis weights belong to ranks, so the values must be in ascending order, with
      // their frequencies moved along.
      ShellSort(x.data(), m, fp);
      centre[static_cast<size_t>(i)] = harrell_davis(x.data(), m, fp, total);
    }
  }
}

void left_out_note(int number, int minimum, const GmDesign* d, int j, const ParsedEffect* e) {
  const char* dn = dep_name(d, j);
  xpmlog(172, number, minimum, static_cast<int>(std::strlen(dn)), dn, e->name_length, e->name_text);
}

// Compares the log of the pooled variance with the weighted logs of the level variances. Two
// levels of 5 values with variances 1 and 4 give nu = 8, B = 5.545 and C = 20, so M = 8 ln 2.5 -
// 5.545 = 1.785; the correction is 1 + (0.5 - 0.125) / 3 = 1.125 and X = 1.587 on 1 degree of
// freedom.
void bartlett(HovRequest* r, const MeansLevelView* lv, int k, int j, const GmDesign* d, const ParsedEffect* e) {
  double nu = 0, A = 0, B = 0, C = 0;
  int kept = 0;
  bool left = false;
  for (int i = 0; i < k; ++i) {
    const double n = lv[i].count(), sd = lv[i].sd(j);
    // A single value would make 1 / vi infinite, and a zero spread has no logarithm. The negated
    // comparison also catches a standard deviation that is not a number.
    if (n < 2 || qor_is_missing(sd) || !(sd > 0)) {
      left = true;
      continue;
    }
    const double vi = n - 1, s2 = sd * sd;
    nu += vi;
    A += 1 / vi;
    B += vi * std::log(s2);
    C += vi * s2;
    ++kept;
  }
  if (left) left_out_note(297, 2, d, j, e);
  // Stored ahead of the early return, so both outcomes carry the same error fields; this test
  // computes no error term.
  r->testErrorSS = 9999;
  r->testErrorDF = 9999;
  const double missing = qor_missing_value();
  if (nu == 0 || kept <= 1 || C <= 0) {
    r->testModelDF = 0;
    r->testModelSS = 0;
    r->testF = r->testProb = missing;
    return;
  }
  const double M = nu * std::log(C / nu) - B;
  const double correction = 1 + (A - 1 / nu) / (3.0 * (kept - 1));
  // With equal variances M is 0 in theory and can come out slightly negative by rounding, hence
  // the floor.
  const double X = std::max(0.0, M / correction);
  r->testModelDF = kept - 1;
  r->testModelSS = X;
  // F is only the chi-square per degree of freedom; the p-value is taken from X itself.
  r->testF = X / (kept - 1);
  r->testProb = zpgx2(X, kept - 1);
}

}  // namespace

// A record holds the level at byte 0, the count at 4, the weight at 8, and from byte 16 a mean and
// standard deviation pair for each variable. The fields are copied out with memcpy, so a record
// need not be aligned for its types.
int32_t MeansLevelView::level() const {
  int32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}
int32_t MeansLevelView::count() const {
  int32_t v;
  std::memcpy(&v, bytes + 4, 4);
  return v;
}
double MeansLevelView::weight() const {
  double v;
  std::memcpy(&v, bytes + 8, 8);
  return v;
}
double MeansLevelView::mean(int var) const {
  double v;
  // Each variable takes 16 bytes: for var = 1 the mean starts at byte 32 and the standard
  // deviation at byte 40.
  std::memcpy(&v, bytes + 16 + 16 * var, 8);
  return v;
}
double MeansLevelView::sd(int var) const {
  double v;
  std::memcpy(&v, bytes + 24 + 16 * var, 8);
  return v;
}

// Reorders the caller's array. The rank is n p cut to an integer, and only an even-sized median is
// averaged: four values at p = 0.5 give r = 2, and the result is the mean of ranks 1 and 2.
double Quantile(double* values, int n, double p) {
  if (n <= 0) return qor_missing_value();
  int r = static_cast<int>(n * p);
  // p = 1 would point one past the last value.
  if (r >= n) r = n - 1;
  std::nth_element(values, values + r, values + n);
  const double v = values[r];
  if (n % 2 == 0 && p == 0.5 && r > 0) {
    // After nth_element nothing before r exceeds values[r], so the largest of that part is the
    // next lower rank.
    const double below = *std::max_element(values, values + r);
    return (v + below) / 2;
  }
  return v;
}

// The method codes are 1 Levene, 2 O'Brien, 3 Brown-Forsythe with plain medians, 4 Bartlett and 5
// Harrell-Davis medians. Code 4 leaves early; the others differ only in centre and z and share the
// analysis of variance below.
void HoVTest(HovRequest* r, int k, int j, const ParsedEffect* effect, const uint8_t* records, int recordLength) {
  GmDesign* d = &lmf_state()->design;
  std::vector<MeansLevelView> lv(static_cast<size_t>(k));
  // The views only point into the records, which must stay in place while the test runs.
  for (int i = 0; i < k; ++i) lv[static_cast<size_t>(i)].bytes = records + static_cast<size_t>(i) * recordLength;
  if (r->method == 4) {
    bartlett(r, lv.data(), k, j, d, effect);
    return;
  }
  const double missing = qor_missing_value();
  std::vector<double> n(static_cast<size_t>(k)), s2(static_cast<size_t>(k)), centre(static_cast<size_t>(k), missing);
  std::vector<bool> keep(static_cast<size_t>(k));
  double N = 0;
  bool left = false;
  for (int i = 0; i < k; ++i) {
    const size_t u = static_cast<size_t>(i);
    n[u] = lv[u].count();
    const double sd = lv[u].sd(j);
    s2[u] = qor_is_missing(sd) ? missing : sd * sd;
    // Three values are the least for which O'Brien's divisor (n - 1)(n - 2) is not zero; the same
    // limit serves the other methods here.
    keep[u] = n[u] >= 3;
    if (!keep[u]) {
      left = true;
      continue;
    }
    N += n[u];
    if (r->method <= 2) centre[u] = lv[u].mean(j);
  }
  if (left) {
    // Indexed by the method code, so a new method needs an entry here. The entry for 4 is a
    // filler, since Bartlett has returned by now.
    const int notes[] = {0, 292, 293, 294, 0, 295};
    left_out_note(notes[r->method], 3, d, j, effect);
  }
  const int b = lmfmean_block_of(effect);
  if (r->method == 3 || r->method == 5) medians(d, b, j, r->method, n, keep, centre);

  std::vector<double> S(static_cast<size_t>(k), 0.0), Q(static_cast<size_t>(k), 0.0);
  double G = 0;
  const double W = r->obrienW;
  // The median passes have run the loop to its end, so it is set up afresh for the pass that forms
  // z.
  zgmacci(d);
  for (zgmloli(d, 1, 1); zgmlolc(d); zgmloln(d, 1, 1)) {
    const int i = lmfmean_level_of(d, b);
    // Observations outside the level range or in a dropped level must not count, because N holds
    // the kept levels only.
    if (i < 0 || i >= k || !keep[static_cast<size_t>(i)]) continue;
    const size_t u = static_cast<size_t>(i);
    const double x = value_of(d, j), f = frequency_of(d), nn = n[u];
    const double dev = x - centre[u];
    double z = 0;
    switch (r->method) {
      case 1: z = r->leveneType == 1 ? std::fabs(dev) : dev * dev; break;
      // The weighting makes the level mean of z equal the level's variance, so comparing means of
      // z compares variances. With n = 5, W = 0.5, variance 2 and a deviation of 2, z = (70 - 4) /
      // 12 = 5.5.
      case 2: z = ((nn + W - 2) * nn * dev * dev - W * (nn - 1) * s2[u]) / ((nn - 1) * (nn - 2)); break;
      default: {
        const bool scaled = r->method == 3 ? r->bfScale != 0 : r->hdScale != 0;
        z = std::fabs(dev);
        // The factor is larger for small levels: 1.31 for n = 3 and 1.09 for n = 8.
        if (scaled) z *= std::pow(nn / (nn - 1), 2.0 / 3.0);
      }
    }
    S[u] += f * z;
    Q[u] += f * z * z;
    G += f * z;
  }
  const double zbar = N > 0 ? G / N : 0;
  int kept = 0;
  double modelSS = 0, errorSS = 0;
  int errorDF = 0;
  for (int i = 0; i < k; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (!keep[u]) continue;
    ++kept;
    const double zi = S[u] / n[u];
    errorDF += static_cast<int>(n[u]) - 1;
    modelSS += n[u] * (zi - zbar) * (zi - zbar);
    // The within-level sum of squares comes from the running sums, so no z is stored: z values 1,
    // 2, 3 give 14 - 3 * 4 = 2. Rounding in this difference can leave it just below 0, which the
    // floor further down removes.
    errorSS += Q[u] - n[u] * zi * zi;
  }
  r->testModelDF = std::max(0, kept - 1);
  r->testErrorDF = errorDF;
  r->testModelSS = std::max(0.0, modelSS);
  r->testErrorSS = std::max(0.0, errorSS);
  const bool haveM = r->testModelDF > 0, haveE = r->testErrorDF > 0;
  r->testF = r->testProb = missing;
  if (!haveM || !haveE) return;
  const double msm = r->testModelSS / r->testModelDF, mse = r->testErrorSS / r->testErrorDF;
  if (mse > 0) {
    r->testF = msm / mse;
    r->testProb = zprbf(r->testF, r->testModelDF, r->testErrorDF);
  } else if (msm > 0) {
    // The z values differ between levels but not within them, so F is infinite and the p-value 0.
    // When both mean squares are 0, the missing values set above remain.
    r->testF = qor_missing_value('I');
    r->testProb = 0;
  }
}

void Welch(WelchResult* out, int k, int j, const ParsedEffect* effect, const uint8_t* records, int recordLength) {
  const GmDesign* d = &lmf_state()->design;
  const double missing = qor_missing_value();
  // These results stand when fewer than two levels can be used.
  out->testModelDF = 0;
  out->testErrorDF = 0;
  out->testF = out->testProb = missing;
  std::vector<double> w, n, ybar;
  bool left = false;
  for (int i = 0; i < k; ++i) {
    MeansLevelView lv{records + static_cast<size_t>(i) * recordLength};
    const double ni = lv.count(), sd = lv.sd(j);
    // A missing standard deviation becomes 0 and so fails the v > 0 test below.
    const double v = qor_is_missing(sd) ? 0 : sd * sd;
    // A spread that is only rounding against the level's values is no
    // variance: each deviation from the mean carries an error of a few
    // roundoffs of the mean, so the standard deviation is judged against the
    // mean (not the variance against the squared mean, which dropped levels
    // whose values agree in 9 digits). Relative, so the units do not decide.
    const double m = lv.mean(j);
    const double size = qor_is_missing(m) ? 0 : m;
    if (!(ni > 1 && v > 0 && !znegligible(sd, size, kSpreadTol))) {
      left = true;
      continue;
    }
    // The weight is the inverse of the variance of the level's mean, so imprecise means pull less
    // on the common mean.
    w.push_back(ni / v);
    n.push_back(ni);
    ybar.push_back(lv.mean(j));
  }
  if (left) {
    const char* dn = dep_name(d, j);
    xpmlog(172, 291, effect->name_length, effect->name_text, static_cast<int>(std::strlen(dn)), dn);
  }
  const int used = static_cast<int>(w.size());
  double W = 0, S = 0;
  for (int i = 0; i < used; ++i) {
    W += w[static_cast<size_t>(i)];
    S += w[static_cast<size_t>(i)] * ybar[static_cast<size_t>(i)];
  }
  const double yw = W > 0 ? S / W : 0;
  double lambda = 0, B = 0;
  for (int i = 0; i < used; ++i) {
    const size_t u = static_cast<size_t>(i);
    // lambda grows when weight sits in few or small levels; it lowers the error degrees of freedom
    // and enlarges the divisor of F.
    const double a = 1 - w[u] / W;
    lambda += a * a / (n[u] - 1);
    B += w[u] * (ybar[u] - yw) * (ybar[u] - yw);
  }
  out->testModelDF = std::max(0, used - 1);
  // A single level has w / W = 1 and thus lambda 0, which would divide by zero below.
  if (used > 1 && lambda > kEps) {
    const double k2 = static_cast<double>(used) * used;
    out->testErrorDF = std::max(0.0, (k2 - 1) / (3 * lambda));
    // With three levels and lambda = 0.1 the error degrees of freedom are 8 / 0.3 = 26.7 and the
    // divisor is 1 + 0.2 / 8 = 1.025. With two levels the divisor is 1.
    out->testF = (B / (used - 1)) / (1 + 2 * (used - 2) * lambda / (k2 - 1));
    if (out->testModelDF > 0 && out->testErrorDF > 0) out->testProb = zprbf(out->testF, out->testModelDF, out->testErrorDF);
  }
}
