// The joining engine on cluster means: WARD, CENTROID, AVERAGE and EML on
// coordinates with squared Euclidean distances, without a distance matrix.
// Each cluster row carries its frequency, mean vector and within sum of
// squares, and the criterion between two clusters is computed from them
// when needed: memory grows with the number of observations, not its
// square. Partial sums stop early against the current best (without the tie
// check), and only the clusters whose neighbour took part in a join are
// searched again.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hiergrp/hgrpint.h"
#include "hiergrp/hgrplist.h"

namespace {

// Squared distance between two mean vectors, summed in four interleaved
// partial sums so that the additions do not wait on one another; every
// distance of the engine goes through it, so equal pairs give equal values.
// Bounded, it gives up (returning the bound) once the partial sums reach the
// bound, tested every four coordinates.
template <bool kBounded>
inline double sqdist(const double* x, const double* y, int p, double bound = 0) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int j = 0;
  for (; j + 4 <= p; j += 4) {
    const double a = x[j] - y[j], b = x[j + 1] - y[j + 1], c = x[j + 2] - y[j + 2], d = x[j + 3] - y[j + 3];
    s0 += a * a;
    s1 += b * b;
    s2 += c * c;
    s3 += d * d;
    if (kBounded && (s0 + s1) + (s2 + s3) >= bound) return bound;
  }
  for (; j < p; ++j) s0 += (x[j] - y[j]) * (x[j] - y[j]);
  return (s0 + s1) + (s2 + s3);
}

struct Engine4 {
  HgrpControl* c;
  int p;
  double N;                     // sum of frequencies
  double W;                     // pooled within sum of squares
  double tietol;
  OpenList open;                // the open clusters
  std::vector<double> crit;     // criterion to the nearest earlier cluster
  std::vector<double> d2;       // its squared distance between means
  std::vector<int32_t> nbr;
  std::vector<double> wss;      // within sum of squares of each cluster
  std::vector<double> invf;     // 1 / frequency of each cluster
  std::vector<char> bufa, bufb;
  const double* base = nullptr; // the means of cluster i at base + i * stride: a compact copy, or the rows in memory
  int64_t stride = 0;
  double* compact = nullptr;    // the compact copy (group pool), kept up to date at each join

  const double* mean(int32_t i, std::vector<char>& buf) {
    return base != nullptr ? base + i * stride : row_coords(hgrp_row(i, buf.data()));
  }

  double eml_crit(double nb, double na, double s) const {
    if (!(W > 0)) return s;
    const double e = nb * na * s / (nb + na);
    return std::log(e / W + 1) * p * N -
           c->penalty * ((nb + na) * std::log(nb + na) - nb * std::log(nb) - na * std::log(na));
  }

  // Criterion of a pair with squared distance s between their means.
  double criterion(double nb, double wb, double na, double wa, double s) const {
    if (c->isward) return nb * na * s / (nb + na);
    if (c->isaverage) return wb / nb + s + wa / na;
    if (c->iscentroid) return s;
    return eml_crit(nb, na, s);
  }

  // The running best of one search, kept in locals so that the tie flag's
  // byte writes do not force the other values back to memory.
  struct Best {
    double crit;
    double d2;
    int32_t nbr;
    char tie;
  };

  // Tests candidate a (means y, frequency na, inverse ia, within SS wa) for
  // cluster i (means x, frequency nb, inverse ib, within SS wb).
  inline void consider(Best& b, const double* x, double nb, double ib, double wb, int32_t a, const double* y,
                       double na, double ia, double wa) const {
    double s = 0;
    if (c->iseml) {
      s = sqdist<false>(x, y, p);
      const double v = eml_crit(nb, na, s);
      if (c->tiecheck) {
        if (std::fabs(v - b.crit) <= tietol) b.tie = 1;
        if (v >= b.crit) return;
        if (v < b.crit - tietol) b.tie = 0;
      } else if (!(v < b.crit)) {
        return;
      }
      b = Best{v, s, a, b.tie};
      return;
    }
    double bnd = kBigDouble;
    if (b.crit < kBigDouble) {
      if (c->isward) bnd = b.crit * (ib + ia);
      else if (c->isaverage) bnd = b.crit - wb * ib - wa * ia;
      else bnd = b.crit;
    }
    if (c->tiecheck) {
      s = sqdist<false>(x, y, p);
      if (std::fabs(s - bnd) <= tietol) b.tie = 1;
      if (s >= bnd) return;
      if (s < bnd - tietol) b.tie = 0;
    } else {
      s = sqdist<true>(x, y, p, bnd);
      if (s >= bnd) return;
    }
    b.crit = criterion(nb, wb, na, wa, s);
    b.d2 = s;
    b.nbr = a;
  }

  void xnearest(int32_t i) {
    crit[static_cast<size_t>(i)] = d2[static_cast<size_t>(i)] = kBigDouble;
    nbr[static_cast<size_t>(i)] = 0;
    c->tieflags[i] = 0;
    const double* f = c->freqs;
    if (!(f[i] > 0)) return;
    const double* x = mean(i, bufa);
    const double nb = f[i], ib = invf[static_cast<size_t>(i)], wb = wss[static_cast<size_t>(i)];
    Best b{kBigDouble, kBigDouble, 0, 0};
    const int32_t* nx = open.next.data();
    const double* inv = invf.data();
    const double* w = wss.data();
    for (int32_t h = nx[0]; h != 0 && h != i; h = nx[h])
      if (f[h] > 0) consider(b, x, nb, ib, wb, h, mean(h, bufb), f[h], inv[h], w[h]);
    crit[static_cast<size_t>(i)] = b.crit;
    d2[static_cast<size_t>(i)] = b.d2;
    nbr[static_cast<size_t>(i)] = b.nbr;
    c->tieflags[i] = b.tie;
  }

  void nearone(int32_t i, int32_t a) {
    if (c->iseml) {
      xebug("hiergrp4: nearone called with eml");
      xexit(kExitInternal, 0);
    }
    const double* f = c->freqs;
    if (!(f[i] > 0) || !(f[a] > 0)) return;
    Best b{crit[static_cast<size_t>(i)], d2[static_cast<size_t>(i)], nbr[static_cast<size_t>(i)], c->tieflags[i]};
    consider(b, mean(i, bufa), f[i], invf[static_cast<size_t>(i)], wss[static_cast<size_t>(i)], a, mean(a, bufb), f[a],
             invf[static_cast<size_t>(a)], wss[static_cast<size_t>(a)]);
    crit[static_cast<size_t>(i)] = b.crit;
    d2[static_cast<size_t>(i)] = b.d2;
    nbr[static_cast<size_t>(i)] = b.nbr;
    c->tieflags[i] = b.tie;
  }
};

}  // namespace

void hgrp4() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  const double miss = qor_missing_value('.');
  c->isward = c->method == kWard;
  c->isaverage = c->method == kAverage;
  c->iscentroid = c->method == kCentroid;
  c->iseml = c->method == kEml;
  hgrput2();
  Engine4 g;
  g.c = c;
  g.p = c->nvar;
  g.N = c->sumfreq;
  const double T = c->totss;
  const double u = T / (g.N - 1);
  if (c->print) {
    if (c->standard) hgrp_note(otbmsg(kSet, 130), 'l');
    hgrp_note(otbmsgs(kSet, 131, std::sqrt(u / g.p)), 'l');
  }
  if (c->normflag) {
    c->distscale = std::sqrt(2 * u) / c->norm;
    if (c->print) hgrp_note(otbmsgs(kSet, 132, std::sqrt(2 * u)), 'l');
  } else {
    c->distscale = 1;
  }
  g.tietol = kTieRel * (c->isward ? 4 * u : (c->iseml ? g.N * g.p : 2 * u));
  hgrp_open_history();

  const int32_t N1 = n - c->nexcl;
  g.open.next.assign(static_cast<size_t>(n) + 1, 0);
  g.crit.assign(static_cast<size_t>(n) + 1, kBigDouble);
  g.d2.assign(static_cast<size_t>(n) + 1, kBigDouble);
  g.nbr.assign(static_cast<size_t>(n) + 1, 0);
  g.wss.assign(static_cast<size_t>(n) + 1, 0.0);
  g.bufa.resize(static_cast<size_t>(c->reclen));
  g.bufb.resize(static_cast<size_t>(c->reclen));
  std::vector<char> bu(static_cast<size_t>(c->reclen)), bs(static_cast<size_t>(c->reclen));
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  g.W = c->ssrmsstd;
  double L = 0;
  int32_t tail = 0;
  for (int i = 1; i <= n; ++i) {
    char* r = hgrp_row(i, bu.data());
    row_i(r, c->off_ncl) = N1;
    row_d(r, c->off_pooledwss) = c->ssrmsstd;
    row_d(r, c->off_bss) = row_d(r, c->off_height) = row_d(r, c->off_dist) = 0;
    row_d(r, c->off_psf) = row_d(r, c->off_pst2) = row_d(r, c->off_ersq) = row_d(r, c->off_ccc) = miss;
    row_d(r, c->off_emlll) = row_d(r, c->off_emllr) = miss;
    hgrp_row_put(i, r);
    g.wss[static_cast<size_t>(i)] = row_d(r, c->off_wss);
  }
  g.invf.assign(static_cast<size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i) g.invf[static_cast<size_t>(i)] = c->freqs[i] > 0 ? 1 / c->freqs[i] : 0;
  // The means in one compact block when the pool grants it (a tenth of the
  // cache lines a row walk touches), else straight from the rows in memory.
  g.compact = static_cast<double*>(hgrp_galloc(sizeof(double) * static_cast<size_t>(g.p) * (static_cast<size_t>(n) + 1)));
  if (g.compact != nullptr) {
    for (int i = 1; i <= n; ++i)
      std::memcpy(g.compact + static_cast<int64_t>(i) * g.p, row_coords(hgrp_row(i, bu.data())),
                  sizeof(double) * static_cast<size_t>(g.p));
    g.base = g.compact;
    g.stride = g.p;
  } else if (c->rowsinmem) {
    g.base = row_coords(c->rows);
    g.stride = c->reclen / 8;
  }
  for (int i = 1; i <= n; ++i) {
    if (c->freqs[i] > 0) {
      L += c->freqs[i] * std::log(c->freqs[i]);
      g.open.next[static_cast<size_t>(tail)] = i;
      tail = i;
      g.xnearest(i);
    } else {
      hgrp_out(i, hgrp_row(i, bu.data()));
    }
  }

  const double tol = T * kEps * 1000;
  int32_t ties = 0;
  const int32_t total = N1 - 1;
  for (int32_t ncl = N1 - 1; ncl >= 1; --ncl) {
    double best = 0;
    const int32_t S =
        g.open.next_join(g.crit.data(), g.nbr.data(), c->tieflags, c->tiecheck, g.tietol, &best, &c->out_tie, &ties);
    if (S == 0) break;
    const int32_t U = g.nbr[static_cast<size_t>(S)];
    char* ru = hgrp_row(U, bu.data());
    char* rs = hgrp_row(S, bs.data());
    hgrp_out_pair(ncl, U, ru, S, rs);
    const double nU = c->freqs[U], nS = c->freqs[S], nn = nU + nS;
    const double WU = row_d(ru, c->off_wss), WS = row_d(rs, c->off_wss);
    const double d2 = g.d2[static_cast<size_t>(S)];
    const double B = nU * nS * d2 / nn;
    const double Wbefore = g.W;
    g.W += B;
    hgrp_name(ru + c->off_name, "CL", ncl);
    row_i(ru, c->off_ncl) = ncl;
    row_d(ru, c->off_pooledwss) = g.W;
    row_d(ru, c->off_bss) = B;
    row_d(ru, c->off_height) = std::sqrt(std::max(0.0, WU / nU + d2 + WS / nS)) / c->distscale;
    row_d(ru, c->off_dist) = std::sqrt(d2) / c->distscale;
    row_d(ru, c->off_psf) =
        (g.W > tol && ncl < c->sumfreq && ncl > 1) ? ((T - g.W) / (ncl - 1)) / (g.W / (c->sumfreq - ncl)) : miss;
    row_d(ru, c->off_pst2) = (WU + WS > tol && nn > 2) ? B / ((WU + WS) / (nn - 2)) : miss;
    row_d(ru, c->off_wss) = WU + WS + B;
    g.wss[static_cast<size_t>(U)] = WU + WS + B;
    double* x = row_coords(ru);
    const double* y = row_coords(rs);
    for (int j = 0; j < g.p; ++j) x[j] = (nU * x[j] + nS * y[j]) / nn;
    if (g.compact != nullptr) std::memcpy(g.compact + static_cast<int64_t>(U) * g.p, x, sizeof(double) * static_cast<size_t>(g.p));
    c->freqs[U] = nn;
    g.invf[static_cast<size_t>(U)] = 1 / nn;
    hgrp_ccc(ru, ncl, hgrp_rsq(g.W, T));
    if (c->density) row_d(ru, c->off_ldens) = miss;
    if (c->iseml) {
      row_d(ru, c->off_emllr) = Wbefore > 0 ? g.crit[static_cast<size_t>(S)] : miss;
      L += -nU * std::log(nU) - nS * std::log(nS) + nn * std::log(nn);
      row_d(ru, c->off_emlll) = g.W > 0 ? c->penalty * L - g.p * g.N * std::log(g.W / g.p) : miss;
    }
    g.open.unlink(S);
    g.nbr[static_cast<size_t>(S)] = 0;
    hgrp_clear_id(ru);
    hgrp_row_put(U, ru);
    if (hgrp_printable(ncl, total)) {
      hgrp_stats(U, ru);
      hgrp_emit_history();
    }
    g.xnearest(U);
    bool after = c->iseml;
    for (int32_t b = g.open.next[0]; b != 0; b = g.open.next[static_cast<size_t>(b)]) {
      if (b == U) {
        after = true;
        continue;
      }
      if (!after) continue;
      const int32_t nb = g.nbr[static_cast<size_t>(b)];
      if (nb == U || nb == S || c->iseml) g.xnearest(b);
      else g.nearone(b, U);
    }
  }

  hgrp_close_history();
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  for (int32_t h = g.open.next[0]; h != 0; h = g.open.next[static_cast<size_t>(h)]) hgrp_out(h, hgrp_row(h, bu.data()));
  if (ties > 0) {
    xpmlog(kSet, 35, ties);
    c->grouprc = std::max(c->grouprc, kGroupWarning);
  }
}
