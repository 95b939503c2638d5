// The data pass of one BY group: counts and reads the observations into
// rows, cleans frequencies, keeps a distance matrix given as data, computes
// the simple statistics and centres or standardises the coordinates, runs
// the density estimate (K=, R=), trims low-density observations (TRIM=) and
// computes the eigenvalues whose square roots feed the cubic clustering
// criterion. hgrp7 builds the distance matrix from coordinates for the
// engine with distance updates. The SimpleStatistics and EigenvalueTable
// listings and the eigen-routine notes live here too.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "hiergrp/hgrpint.h"
#include "hiergrp/zqueue.h"
#include "frame/dsserv.h"
#include "frame/otbreq.h"
#include "numeric/zeigen2.h"

namespace {

constexpr double kMeanZero = 1.110223024625157e-13;

// ---- listings -------------------------------------------------------------

void hgrpp1(char mode) {
  HgrpControl* c = hgrp();
  if (c->manager == nullptr) return;
  const int label = mode == 'b' ? 117 : (mode == 'a' ? 118 : 116);
  void* t = lmfotb::create_table(c->manager, "SimpleStatistics", otbmsg(kSet, label));
  std::vector<char> name(static_cast<size_t>(c->maxnamelen) + 1, ' ');
  double mean = 0, sd = 0, sk = 0, ku = 0, bi = 0;
  lmfotb::text_column(t, "Variable", name.data(), c->maxnamelen);
  lmfotb::double_column(t, "Mean", &mean);
  lmfotb::double_column(t, "StdDev", &sd);
  lmfotb::double_column(t, "Skewness", &sk);
  lmfotb::double_column(t, "Kurtosis", &ku);
  lmfotb::double_column(t, "Bimodality", &bi);
  void* open = lmfotb::open_table(c->manager, t, "stat.hiergrp.SimpleStatistics");
  for (int j = 0; j < c->nvar; ++j) {
    std::fill(name.begin(), name.end(), ' ');
    const size_t n = std::strlen(c->varnames[j]);
    std::memcpy(name.data(), c->varnames[j], n);
    mean = c->mean[j];
    sd = c->stddev[j];
    sk = c->skewness[j];
    ku = c->kurtosis[j];
    bi = c->bimodality[j];
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(c->manager, t, open);
}

// Rows of the eigenvalue table: value, difference, proportion, cumulative.
void hgrpp2(const double* table) {
  HgrpControl* c = hgrp();
  if (c->manager == nullptr) return;
  void* title = otbmsg(kSet, c->standard ? 110 : 111);
  void* t = lmfotb::create_table(c->manager, "EigenvalueTable", title);
  int32_t number = 0;
  double value = 0, diff = 0, prop = 0, cum = 0;
  const int dec = zpfmt(std::fabs(table[0]) / 10, 10);
  lmfotb::int_column(t, "Number", &number);
  lmfotb::double_column(t, "Eigenvalue", &value, 10, dec >= 0 && dec < 99 ? dec : -1);
  lmfotb::double_column(t, "Difference", &diff, 10, dec >= 0 && dec < 99 ? dec : -1);
  lmfotb::double_column(t, "Proportion", &prop);
  lmfotb::double_column(t, "Cumulative", &cum);
  void* open = lmfotb::open_table(c->manager, t, "stat.hiergrp.EigenvalueTable");
  for (int j = 0; j < c->nvar; ++j) {
    number = j + 1;
    const double* r = table + 4 * j;
    if (qor_is_missing(r[0])) {
      value = diff = qor_missing_value('I');
      prop = cum = qor_missing_value('_');
    } else {
      value = r[0];
      diff = qor_is_missing(r[1]) ? qor_missing_value('_') : r[1];
      prop = r[2];
      cum = r[3];
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(c->manager, t, open);
}

void putmsg(int n, void* manager) {
  xpmlog(kEigenSet, n);
  if (manager == nullptr) return;
  OtbArgument a[] = {otb_address(577, kOtbHandle, otbmsg(kEigenSet, n)), otb_int(280, 1), otb_int(371, 1),
                     otb_char(273, 'c')};
  qor_otb_call(manager, kOtbNote, 4, a);
}

void zeigmsg(int code, void* manager) {
  if (code == 99 || code == 98) {
    xpmlog(kEigenSet, code == 99 ? 2 : 3);
    xexit(kExitInternal, 0);
  }
  if (code >= 0) return;
  const int m = -code;
  if (m % 10 == 1) putmsg(1, manager);
  const int k = std::min(3, m / 10);
  if (k > 0) {
    putmsg(3 + k, manager);
    if (k == 3) xexit(kExitInternal, 0);
  }
}

// ---- simple statistics -------------------------------------------------------

// Overflow test of sum + x f.
bool overflows(double sum, double x, double f) {
  return std::fabs(x) > (kBigDouble - std::fabs(sum)) / std::max(f, 1.0);
}

}  // namespace

// Simple statistics over the observations of positive frequency, then
// centring (and scaling with STANDARD) of every row. 0, or 1 on overflow or
// zero total variance (grouprc 108).
int simple(char mode) {
  HgrpControl* c = hgrp();
  const int p = c->nvar;
  const int n = c->nobs;
  std::vector<double> m2(static_cast<size_t>(p)), m3(static_cast<size_t>(p)), m4(static_cast<size_t>(p)),
      sum(static_cast<size_t>(p));
  std::vector<char> buf(static_cast<size_t>(c->reclen));
  double nsum = 0;
  for (int i = 1; i <= n; ++i) {
    const double f = c->freqs[i];
    if (!(f > 0)) continue;
    const double* x = row_coords(hgrp_row(i, buf.data()));
    for (int j = 0; j < p; ++j) {
      if (overflows(sum[static_cast<size_t>(j)], x[j], f)) {
        xpmlog(kSet, 37, c->varnames[j]);
        c->grouprc = std::max(c->grouprc, kGroupBadData);
        return 1;
      }
      sum[static_cast<size_t>(j)] += x[j] * f;
    }
    nsum += f;
  }
  const double N = nsum;
  for (int j = 0; j < p; ++j) c->mean[j] = N > 0 ? sum[static_cast<size_t>(j)] / N : 0;
  // The sums of squares about the means; the third and fourth powers are
  // taken of the deviations over the standard deviation, so that values
  // whose squares stay in range (1e78, 1e-80) keep their skewness and
  // kurtosis, which raw fourth powers would overflow or take below the
  // doubles' normal range.
  for (int i = 1; i <= n; ++i) {
    const double f = c->freqs[i];
    if (!(f > 0)) continue;
    const double* x = row_coords(hgrp_row(i, buf.data()));
    for (int j = 0; j < p; ++j) {
      const double d = x[j] - c->mean[j];
      const double d2 = d * d;
      if (overflows(m2[static_cast<size_t>(j)], d2, f)) {
        xpmlog(kSet, 37, c->varnames[j]);
        c->grouprc = std::max(c->grouprc, kGroupBadData);
        return 1;
      }
      m2[static_cast<size_t>(j)] += f * d2;
    }
  }
  std::vector<double> sd(static_cast<size_t>(p));
  for (int j = 0; j < p; ++j)
    sd[static_cast<size_t>(j)] = N > 1 ? std::sqrt(std::max(0.0, m2[static_cast<size_t>(j)]) / (N - 1)) : 0;
  for (int i = 1; i <= n; ++i) {
    const double f = c->freqs[i];
    if (!(f > 0)) continue;
    const double* x = row_coords(hgrp_row(i, buf.data()));
    for (int j = 0; j < p; ++j) {
      const double s = sd[static_cast<size_t>(j)];
      if (!(s > 0)) continue;
      const double z = (x[j] - c->mean[j]) / s;
      const double z2 = z * z;
      m3[static_cast<size_t>(j)] += f * z2 * z;
      m4[static_cast<size_t>(j)] += f * z2 * z2;
    }
  }
  c->totss = 0;
  int spread = 0;
  const double miss = qor_missing_value('.');
  for (int j = 0; j < p; ++j) {
    const double var = N > 1 ? std::max(0.0, m2[static_cast<size_t>(j)]) / (N - 1) : 0;
    double s = std::sqrt(var);
    double& mean = c->mean[j];
    if (s > std::fabs(mean) * kMeanZero) {
      if (std::fabs(mean) <= s * kMeanZero) mean = 0;
      c->totss += m2[static_cast<size_t>(j)];
      ++spread;
      c->skewness[j] = N > 2 ? m3[static_cast<size_t>(j)] * N / ((N - 1) * (N - 2)) : miss;
      if (N > 3) {
        const double k = m4[static_cast<size_t>(j)] * N * (N + 1) / ((N - 1) * (N - 2) * (N - 3));
        c->bimodality[j] = (!qor_is_missing(c->skewness[j]) && std::fabs(c->skewness[j]) < kOverflowSquare)
                               ? (c->skewness[j] * c->skewness[j] + 1) / k
                               : miss;
        c->kurtosis[j] = k - 3 * (N - 1) * (N - 1) / ((N - 2) * (N - 3));
      } else {
        c->kurtosis[j] = c->bimodality[j] = miss;
      }
    } else {
      s = 0;
      c->skewness[j] = c->kurtosis[j] = c->bimodality[j] = miss;
    }
    c->stddev[j] = s;
  }
  if (c->simplestat) hgrpp1(mode);
  if (!(c->totss > 0)) {
    xpmlog(kSet, 119, c->totss);
    c->grouprc = std::max(c->grouprc, kGroupBadData);
    return 1;
  }
  if (c->standard) {
    c->totss = (N - 1) * spread;
    for (int j = 0; j < p; ++j)
      if (c->stddev[j] == 0) c->stddev[j] = 1;
  }
  for (int i = 1; i <= n; ++i) {
    char* row = hgrp_row(i, buf.data());
    double* x = row_coords(row);
    for (int j = 0; j < p; ++j) {
      if (qor_is_missing(x[j])) continue;
      x[j] -= c->mean[j];
      if (c->standard) x[j] /= c->stddev[j];
    }
    hgrp_row_put(i, row);
  }
  return 0;
}

namespace {

void group_fail(int code) {
  HgrpControl* c = hgrp();
  c->grouprc = std::max(c->grouprc, code);
}

// Trims the observations of lowest density (largest inverse density).
int trim_group() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  auto* order = static_cast<int32_t*>(hgrp_galloc(sizeof(int32_t) * static_cast<size_t>(n + 1)));
  if (order == nullptr) {
    xmemmsg(0);
    group_fail(kGroupMemory);
    return 1;
  }
  const int32_t m = zrank(c->dens + 1, n, order, 1);
  double trimmed = c->sumfreq * kEps * 100;
  const double want = c->sumfreq * c->trim;
  int32_t count = 0;
  double last = 0;
  bool any = false;
  for (int32_t k = m - 1; k >= 0; --k) {
    const int32_t i = order[k] + 1;
    const double v = c->dens[i];
    if (!(c->freqs[i] > 0)) continue;
    if (trimmed >= want && !(any && v == last)) break;
    trimmed += c->freqs[i];
    c->freqs[i] = -c->freqs[i];
    ++count;
    last = v;
    any = true;
  }
  trimmed -= c->sumfreq * kEps * 100;
  // The density bound of the last observation trimmed; none was trimmed, or
  // its density is missing: the missing-value mark, never a NaN printed.
  char threshold[32] = ".";
  if (count > 0 && last > 0 && std::isfinite(1 / last)) std::snprintf(threshold, sizeof threshold, "%.12g", 1 / last);
  const int msg = c->freqvar > 0 ? 108 : 107;
  if (msg == 107) xpmlog(kSet, 107, count, threshold);
  else xpmlog(kSet, 108, count, trimmed, threshold);
  if (c->manager != nullptr) {
    void* text = msg == 107 ? otbmsgs(kSet, 107, count, threshold) : otbmsgs(kSet, 108, count, trimmed, threshold);
    hgrp_note(text, 'l');
  }
  if (trimmed >= c->sumfreq * (1 - kEps * 100)) {
    xpmlog(kSet, 109);
    group_fail(kGroupTrimmedAll);
    return 1;
  }
  if (c->coords) {
    std::vector<char> buf(static_cast<size_t>(c->reclen));
    for (int i = 1; i <= n; ++i) {
      char* row = hgrp_row(i, buf.data());
      double* x = row_coords(row);
      bool complete = true;
      for (int j = 0; j < c->nvar; ++j) complete = complete && !qor_is_missing(x[j]);
      if (!complete) continue;
      for (int j = 0; j < c->nvar; ++j) x[j] = x[j] * (c->standard ? c->stddev[j] : 1.0) + c->mean[j];
      hgrp_row_put(i, row);
    }
    if (simple('a') != 0) return 1;
  }
  return 0;
}

// The eigenvalues of the covariance matrix S = X'FX / (sum of frequencies - 1)
// of the centred (standardized) rows X with their frequencies F, in
// decreasing order, into values (nvar doubles); returns zeigen2's code. With
// fewer rows of positive frequency (m) than variables, the nonzero
// eigenvalues are those of the m x m matrix F^1/2 X X' F^1/2 / (sum - 1) and
// the other nvar - m are 0: reducing that matrix costs m^3 instead of nvar^3,
// which is what makes thousands of variables on a few rows feasible.
int covariance_eigenvalues(double* values) {
  HgrpControl* c = hgrp();
  const int p = c->nvar;
  const double div = std::max(1.0, c->sumfreq - 1);
  std::vector<char> buf(static_cast<size_t>(c->reclen));
  int m = 0;
  for (int i = 1; i <= c->nobs; ++i)
    if (c->freqs[i] > 0) ++m;
  if (m >= p) {
    std::vector<double> a(static_cast<size_t>(p) * (p + 1) / 2, 0.0), work(9 * static_cast<size_t>(p) + 9);
    for (int i = 1; i <= c->nobs; ++i) {
      const double f = c->freqs[i];
      if (!(f > 0)) continue;
      zscp(row_coords(hgrp_row(i, buf.data())), p, f, a.data());
    }
    for (double& v : a) v /= div;
    return zeigen2(p, a.data(), values, 0, nullptr, work.data());
  }
  if (m == 0) {
    std::fill(values, values + p, 0.0);
    return 0;
  }
  // Rows scaled by the root of their frequency, one after another.
  std::vector<double> x(static_cast<size_t>(m) * p);
  int r = 0;
  for (int i = 1; i <= c->nobs; ++i) {
    const double f = c->freqs[i];
    if (!(f > 0)) continue;
    const double* row = row_coords(hgrp_row(i, buf.data()));
    const double w = std::sqrt(f);
    double* dst = x.data() + static_cast<size_t>(r++) * p;
    for (int j = 0; j < p; ++j) dst[j] = w * row[j];
  }
  std::vector<double> g(static_cast<size_t>(m) * (m + 1) / 2), work(9 * static_cast<size_t>(m) + 9);
  size_t k = 0;
  for (int i = 0; i < m; ++i) {
    const double* xi = x.data() + static_cast<size_t>(i) * p;
    for (int j = 0; j <= i; ++j) {
      const double* xj = x.data() + static_cast<size_t>(j) * p;
      double s = 0;
      for (int v = 0; v < p; ++v) s += xi[v] * xj[v];
      g[k++] = s / div;
    }
  }
  const int rc = zeigen2(m, g.data(), values, 0, nullptr, work.data());
  std::fill(values + m, values + p, 0.0);
  return rc;
}

// The eigenvalues of the covariance (correlation with STANDARD) matrix, or
// the sorted standard deviations with NOEIGEN, into scale.
int scale_group() {
  HgrpControl* c = hgrp();
  const int p = c->nvar;
  c->scale = static_cast<double*>(hgrp_galloc(sizeof(double) * 10 * static_cast<size_t>(p + 1)));
  if (c->scale == nullptr && c->rowsinmem) {
    hgrput1();
    c->scale = static_cast<double*>(hgrp_galloc(sizeof(double) * 10 * static_cast<size_t>(p + 1)));
  }
  if (c->scale == nullptr) {
    xmemmsg(0);
    group_fail(kGroupMemory);
    return 1;
  }
  if (!c->eigen) {
    for (int j = 0; j < p; ++j) c->scale[j] = c->standard ? (c->stddev[j] > 0 ? 1.0 : 0.0) : c->stddev[j];
    // Selection sort into decreasing order; a later equal value does not
    // displace an earlier one.
    for (int j = 0; j < p; ++j) {
      int best = j;
      for (int k = j + 1; k < p; ++k)
        if (c->scale[k] > c->scale[best]) best = k;
      std::swap(c->scale[j], c->scale[best]);
    }
    return 0;
  }
  std::vector<double> values(static_cast<size_t>(p)), table(4 * static_cast<size_t>(p));
  const int rc = covariance_eigenvalues(values.data());
  zeigmsg(rc, c->manager);
  double total = 0;
  for (int j = 0; j < p; ++j) total += values[static_cast<size_t>(j)];
  if (!(total > 0)) total = 1;
  double cum = 0;
  for (int j = 0; j < p; ++j) {
    const double v = values[static_cast<size_t>(j)];
    cum += v / total;
    table[4 * static_cast<size_t>(j)] = v;
    table[4 * static_cast<size_t>(j) + 1] = j + 1 < p ? v - values[static_cast<size_t>(j) + 1] : qor_missing_value('.');
    table[4 * static_cast<size_t>(j) + 2] = v / total;
    table[4 * static_cast<size_t>(j) + 3] = cum;
    c->scale[j] = std::sqrt(std::max(0.0, v));
  }
  if (c->print) hgrpp2(table.data());
  return 0;
}

}  // namespace

int hgrp3() {
  HgrpControl* c = hgrp();
  c->grouppool = c->rowpool = c->distpool = nullptr;
  c->rows = nullptr;
  c->dmat = nullptr;
  c->rowsinmem = c->distinmem = 0;
  c->nexcl = 0;
  c->sumfreq = c->ssrmsstd = c->totss = 0;
  if (c->print) xppage(0);

  // 2. Count the observations of the group.
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(c->dataset);
  rq.code = kDsNext;
  int64_t count = 0;
  while (xybyget(&rq) == 0 && rq.present) ++count;
  const int64_t limit = (!c->coords || c->usedist7) ? 32767 : 2147483646;
  if (count > limit) {
    xpmlog(kSet, 100, static_cast<double>(count), static_cast<int>(limit));
    group_fail(kGroupBadData);
    return 1;
  }
  const int n = static_cast<int>(count);
  c->nobs = n;
  c->ntri = static_cast<int64_t>(n) * (n + 1) / 2;
  int32_t known = 0;
  xoinfo(c->dataset, kDsItemNobs, &known);
  if (c->idvar == 0 && known == 0) xpmlog(kSet, 14);

  // 4. Group pool and the per-observation arrays.
  xbyrwnd(c->dataset, 'B');
  // The size hint in 64 bits: (n + 1) x 24 passes 2^31 for large groups.
  const int64_t hint = std::min<int64_t>((static_cast<int64_t>(n) + 1) * 24 + 4000, 2147483647);
  c->grouppool = xmpoolc(c->sizeswitch > 0 ? c->sizeswitch : static_cast<int>(hint), c->sizeswitch > 0 ? 0 : 1, 0);
  if (c->grouppool != nullptr) {
    c->freqs = static_cast<double*>(hgrp_galloc(sizeof(double) * static_cast<size_t>(n + 1)));
    c->dens = static_cast<double*>(hgrp_galloc(sizeof(double) * static_cast<size_t>(n + 1)));
    c->tieflags = static_cast<char*>(hgrp_galloc(static_cast<size_t>(n + 1)));
    if (c->coords) {
      const size_t p = static_cast<size_t>(c->nvar);
      c->mean = static_cast<double*>(hgrp_galloc(5 * p * sizeof(double)));
      if (c->mean != nullptr) {
        c->stddev = c->mean + p;
        c->skewness = c->mean + 2 * p;
        c->kurtosis = c->mean + 3 * p;
        c->bimodality = c->mean + 4 * p;
      }
    }
  }
  if (c->grouppool == nullptr || c->freqs == nullptr || c->dens == nullptr || c->tieflags == nullptr ||
      (c->coords && c->mean == nullptr)) {
    xmemmsg(0);
    group_fail(kGroupMemory);
    return 1;
  }

  // 5. Rows.
  const double rowbytes = (static_cast<double>(n) + 1) * c->reclen;
  c->rows = static_cast<char*>(hgrput3(&c->rowpool, rowbytes, 6));
  if (c->rows != nullptr) {
    c->rowsinmem = 1;
  } else {
    xpmlog(kSet, 99, std::max(xmemdef(), rowbytes + kMemoryMargin - xmpools()), std::max(0.0, xmpools() - kMemoryMargin),
           zmsgsav(kSet, 97, nullptr, 0));
    xmemmsg(-1);
    if (c->spillfile == nullptr) c->spillfile = hgrp_util_open(0x84000008u);
  }

  // 6. A distance matrix given as data.
  if (!c->coords) {
    if (n != c->nvar) {
      xpmlog(kSet, 105, n, c->nvar);
      group_fail(kGroupBadData);
      return 1;
    }
    if (hgrp_dist_grant(false) != 0) return 1;
  }

  // 7. Read the observations.
  int32_t nmissing = 0, nlowfreq = 0;
  bool negative = false;
  std::vector<double> drow(c->coords ? 0 : static_cast<size_t>(n) + 1);
  for (int i = 1; i <= n; ++i) {
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(c->dataset);
    rq.code = kDsNext;
    if (xybyget(&rq) != 0 || !rq.present) {
      xebug("hiergrp3: observation %d of the group cannot be read", i);
      xexit(kExitInternal, 0);
    }
    std::memset(c->rowbuf, 0, static_cast<size_t>(c->off_name));
    xyvget(c->readlist, 0);
    double f = 1;
    if (c->freqvar > 0) {
      f = c->freq;
      if (qor_is_missing(f) || f < 1) {
        ++nlowfreq;
        f = 0;
      } else {
        f = std::floor(f);
      }
    }
    if (c->coords) {
      if (f > 0 && wzmisn(row_coords(c->rowbuf), c->nvar)) {
        f = 0;
        ++nmissing;
      }
    } else {
      for (int j = 0; j < i; ++j) {
        double v = c->distvec[j];
        if (j < i - 1) {
          if (qor_is_missing(v)) {
            xpmlog(kSet, 106, i);
            group_fail(kGroupBadData);
            return 1;
          }
          if (v < 0 && !negative) {
            negative = true;
            xpmlog(kSet, 38);
            group_fail(kGroupWarning);
          }
          if (c->squared) {
            if (std::fabs(v) > kOverflowSquare) {
              xpmlog(kSet, 37, c->varnames[j]);
              group_fail(kGroupBadData);
              return 1;
            }
            v *= v;
          }
        } else if (qor_is_missing(v)) {
          v = 0;
        }
        drow[static_cast<size_t>(j)] = v;
      }
      if (c->dmat != nullptr) std::memcpy(c->dmat + hgrp_dpos(i, 1), drow.data(), sizeof(double) * static_cast<size_t>(i));
      else hgrp_util_write(c->distfile, drow.data(), 8 * static_cast<int64_t>(i));
    }
    c->freqs[i] = f;
    c->sumfreq += f;
    if (c->off_kfreq >= 0) row_d(c->rowbuf, c->off_kfreq) = f;
    double v = c->rmsstdvar > 0 ? c->rmsstdval : 0;
    if (qor_is_missing(v)) v = 0;
    row_d(c->rowbuf, c->off_wss) = c->rmsstdvar > 0 ? c->nvar * v * v * std::max(f - 1, 0.0) : 0;
    row_i(c->rowbuf, c->off_obsno) = i;
    if (c->idvar == 0) hgrp_name(c->rowbuf + c->off_name, "OB", rq.position > 0 ? rq.position : i);
    hgrp_row_write(i, c->rowbuf);
  }

  // 8. Notes on the data.
  if (c->coords) {
    if (nmissing > 0) xpmlog(kSet, 102, nmissing);
    if (nlowfreq > 0) xpmlog(kSet, 103, nlowfreq);
  }
  if (!(c->sumfreq > 0)) {
    xpmlog(kSet, 104);
    group_fail(kGroupBadData);
    return 1;
  }
  if (!c->coords && c->squared) xpmlog(kSet, 101);

  // 9. Simple statistics, densities.
  if (c->coords && simple(c->trim > 0 ? 'b' : ' ') != 0) return 1;
  if (c->density && estimate() != 0) return 1;

  // 10. Trimming.
  if (c->trim > 0 && trim_group() != 0) return 1;

  // 11. Exclusions and the sums. With STANDARD the within sums of squares
  // that RMSSTD gives are standardized as the coordinates are: each
  // variable's share v^2 (f - 1) is divided by its variance, so that the
  // history does not depend on the units of the data.
  double rmsstdScale = 1;
  if (c->coords && c->standard && c->rmsstdvar > 0) {
    double inverse = 0;
    for (int j = 0; j < c->nvar; ++j) inverse += 1 / (c->stddev[j] * c->stddev[j]);
    rmsstdScale = inverse / c->nvar;
  }
  c->nexcl = 0;
  c->sumfreq = 0;
  c->ssrmsstd = 0;
  std::vector<char> buf(static_cast<size_t>(c->reclen));
  for (int i = 1; i <= n; ++i) {
    if (!(c->freqs[i] > 0)) {
      ++c->nexcl;
      continue;
    }
    c->sumfreq += c->freqs[i];
    if (c->rmsstdvar > 0) {
      char* row = hgrp_row(i, buf.data());
      if (rmsstdScale != 1) {
        row_d(row, c->off_wss) *= rmsstdScale;
        hgrp_row_put(i, row);
      }
      c->ssrmsstd += row_d(row, c->off_wss);
    }
  }

  // 12-13. Scale of the cubic clustering criterion.
  if (c->coords && scale_group() != 0) return 1;
  if (c->ssrmsstd > 0) {
    if (c->coords)
      for (int j = 0; j < c->nvar; ++j)
        c->scale[j] = std::sqrt(c->scale[j] * c->scale[j] + c->ssrmsstd / ((c->sumfreq - 1) * c->nvar));
    c->totss += c->ssrmsstd;
  }
  return 0;
}

int hgrp7() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  if (hgrp_dist_grant(true) != 0) return 1;
  // The rows had to make room for the matrix, which went to its file all
  // the same: they come back when they fit, since every row is read for
  // every later one.
  if (c->dmat == nullptr) hgrput2();
  const int p = c->nvar;
  std::vector<char> bi(static_cast<size_t>(c->reclen)), bj(static_cast<size_t>(c->reclen));
  std::vector<double> xi(static_cast<size_t>(p)), drow(static_cast<size_t>(n) + 1);
  for (int i = 1; i <= n; ++i) {
    std::memcpy(xi.data(), row_coords(hgrp_row(i, bi.data())), sizeof(double) * static_cast<size_t>(p));
    const bool fi = c->freqs[i] > 0;
    for (int j = 1; j < i; ++j) {
      double d = 0;
      if (fi && c->freqs[j] > 0) {
        const double* xj = row_coords(hgrp_row(j, bj.data()));
        for (int k = 0; k < p; ++k) {
          const double e = xi[static_cast<size_t>(k)] - xj[k];
          d += e * e;
        }
        if (!c->squared) d = std::sqrt(d);
      }
      drow[static_cast<size_t>(j - 1)] = d;
    }
    drow[static_cast<size_t>(i - 1)] = 0;
    if (c->dmat != nullptr) std::memcpy(c->dmat + hgrp_dpos(i, 1), drow.data(), sizeof(double) * static_cast<size_t>(i));
    else hgrp_util_write(c->distfile, drow.data(), 8 * static_cast<int64_t>(i));
  }
  return 0;
}
