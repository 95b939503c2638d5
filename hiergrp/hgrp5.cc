// The joining engine with distance updates: clusters a BY group from the
// packed matrix of distances between observations (in memory or in its
// utility file), updating the distances of each merged cluster to all
// others by the method's recurrence. Each open cluster carries its nearest
// earlier cluster, so a join costs one pass over the open list plus rescans
// of the clusters whose neighbour was one of the two joined.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hiergrp/hgrpint.h"
#include "hiergrp/hgrplist.h"

namespace {

struct Engine5 {
  HgrpControl* c;
  OpenList open;                 // the open clusters
  std::vector<double> nearest;  // distance to the nearest earlier cluster
  std::vector<int32_t> nbr;     // that cluster
  double tietol = 0;

  // Nearest earlier cluster of i in the open list.
  void xnearest(int32_t i) {
    double b = kBigDouble;
    int32_t who = 0;
    c->tieflags[i] = 0;
    for (int32_t h = open.next[0]; h != 0 && h != i; h = open.next[static_cast<size_t>(h)]) {
      const double d = hgrp_dget(i, h);
      if (c->tiecheck) {
        if (std::fabs(d - b) <= tietol) c->tieflags[i] = 1;
        else if (d < b - tietol) c->tieflags[i] = 0;
      }
      if (d < b) {
        b = d;
        who = h;
      }
    }
    nearest[static_cast<size_t>(i)] = b;
    nbr[static_cast<size_t>(i)] = who;
  }
};

// The method's recurrence for the distance of h to the merged cluster.
double update(const HgrpControl* c, double a, double b, double d, double ng, double ne, double nh) {
  switch (c->method) {
    case kAverage: return (ng * a + ne * b) / (ng + ne);
    case kCentroid: return (ng * a + ne * b) / (ng + ne) - ng * ne * d / ((ng + ne) * (ng + ne));
    case kComplete: return std::max(a, b);
    case kSingle:
    case kDensity: return std::min(a, b);
    case kFlexible: return (1 - c->beta) * (a + b) / 2 + c->beta * d;
    case kMcquitty: return (a + b) / 2;
    case kMedian: return (a + b) / 2 - d / 4;
    case kWard: return ((ng + nh) * a + (ne + nh) * b - nh * d) / (nh + ng + ne);
    default:
      xebug("hgrp5: invalid method=%i", c->method);
      xexit(kExitInternal, 0);
  }
}

}  // namespace

void hgrp5() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  const double miss = qor_missing_value('.');
  hgrput2();
  if (c->print && c->method == kFlexible) hgrp_note(otbmsgs(kSet, 140, c->beta), 'l');
  double T = c->totss;
  if (c->coords && c->print) {
    if (c->standard) hgrp_note(otbmsg(kSet, 130), 'l');
    hgrp_note(otbmsgs(kSet, 131, std::sqrt(T / (c->sumfreq - 1) / c->dim)), 'l');
  }

  // Mean distance between observations.
  double e = 0;
  for (int i = 2; i <= n; ++i) {
    if (!(c->freqs[i] > 0)) continue;
    std::vector<double> row(static_cast<size_t>(i));
    hgrp_drow(i, row.data());
    for (int j = 1; j < i; ++j) {
      if (!(c->freqs[j] > 0)) continue;
      const double w = c->freqs[i] * c->freqs[j] / c->sumfreq;
      const double d = std::fabs(row[static_cast<size_t>(j - 1)]);
      if (d > (kBigDouble - e) / std::max(1.0, w)) {
        xpmlog(kSet, 37, c->varnames[j - 1 < c->nvar ? j - 1 : 0]);
        c->grouprc = std::max(c->grouprc, kGroupBadData);
        return;
      }
      e += d * w;
    }
  }
  if (c->squared) {
    if (c->ssrmsstd > kBigDouble - e) {
      xpmlog(kSet, 37, "?");
      c->grouprc = std::max(c->grouprc, kGroupBadData);
      return;
    }
    e += c->ssrmsstd;
  }
  c->distscale = c->sumfreq > 1 ? 2 * e / (c->sumfreq - 1) : 1;
  if (!c->coords) {
    T = e;
    c->totss = e;
  } else if (c->squared && std::fabs(T - e) > kTieRel * std::max(T, e)) {
    xebug("hgrp5: sum=%g != tss=%g", e, T);
  }
  Engine5 g;
  g.c = c;
  g.tietol = c->tiecheck ? c->distscale * kTieRel : 0;
  if (c->normflag) {
    if (c->print) {
      if (c->squared) hgrp_note(otbmsgs(kSet, 132, std::sqrt(c->distscale)), 'l');
      else hgrp_note(otbmsgs(kSet, 133, c->distscale), 'l');
      if (c->ssrmsstd > 0) hgrp_note(otbmsg(kSet, 135), 'l');
    }
    c->distscale /= c->norm;
  } else {
    c->distscale = 1;
  }
  hgrp_open_history();

  const int32_t N = n - c->nexcl;
  g.open.next.assign(static_cast<size_t>(n) + 1, 0);
  g.nearest.assign(static_cast<size_t>(n) + 1, kBigDouble);
  g.nbr.assign(static_cast<size_t>(n) + 1, 0);
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  std::vector<char> bg(static_cast<size_t>(c->reclen)), be(static_cast<size_t>(c->reclen));
  int32_t tail = 0;
  for (int i = 1; i <= n; ++i) {
    char* row = hgrp_row(i, bg.data());
    row_i(row, c->off_ncl) = N;
    row_d(row, c->off_bss) = 0;
    row_d(row, c->off_height) = 0;
    row_d(row, c->off_pooledwss) = c->ssrmsstd;
    row_d(row, c->off_psf) = row_d(row, c->off_pst2) = miss;
    row_d(row, c->off_ersq) = row_d(row, c->off_ccc) = miss;
    hgrp_row_put(i, row);
    if (c->freqs[i] > 0) {
      g.open.next[static_cast<size_t>(tail)] = i;
      tail = i;
      g.xnearest(i);
    } else {
      hgrp_out(i, row);
    }
  }

  double W = c->ssrmsstd;
  const double tol = T * kEps * 1000;
  int32_t ties = 0;
  const int32_t total = N - 1;
  std::vector<double> xg(static_cast<size_t>(std::max(c->nvar, 1)));
  for (int32_t ncl = N - 1; ncl >= 1; --ncl) {
    // 1-2. The closest pair and its tie mark.
    double D = 0;
    const int32_t E =
        g.open.next_join(g.nearest.data(), g.nbr.data(), c->tieflags, c->tiecheck, g.tietol, &D, &c->out_tie, &ties);
    if (E == 0) break;
    const int32_t G = g.nbr[static_cast<size_t>(E)];
    // 3-4. Both clusters go to the tree with their new parent.
    char* rg = hgrp_row(G, bg.data());
    char* re = hgrp_row(E, be.data());
    const double nG = c->freqs[G], WG = row_d(rg, c->off_wss);
    const double nE = c->freqs[E], WE = row_d(re, c->off_wss);
    hgrp_out_pair(ncl, G, rg, E, re);
    const double nn = nG + nE;
    hgrp_name(rg + c->off_name, "CL", ncl);
    c->freqs[G] = nn;
    row_i(rg, c->off_ncl) = ncl;
    row_d(rg, c->off_height) = D;
    // 5. Squared-error statistics.
    if (c->sqstats) {
      double B = 0;
      if (c->coords) {
        double s = 0;
        double* x = row_coords(rg);
        const double* y = row_coords(re);
        for (int j = 0; j < c->nvar; ++j) {
          const double dd = x[j] - y[j];
          s += dd * dd;
          x[j] = (nG * x[j] + nE * y[j]) / nn;
        }
        B = nG * nE / nn * s;
      } else if (c->method == kWard) {
        B = D / 2;
      } else if (c->method == kAverage) {
        B = nG * nE * (D - WG / nG - WE / nE) / nn;
      } else if (c->method == kCentroid) {
        B = nG * nE * D / nn;
      }
      row_d(rg, c->off_bss) = B;
      W += B;
      row_d(rg, c->off_pooledwss) = W;
      row_d(rg, c->off_psf) =
          (W > tol && ncl < c->sumfreq && ncl > 1) ? ((T - W) / (ncl - 1)) / (W / (c->sumfreq - ncl)) : miss;
      row_d(rg, c->off_pst2) = (WG + WE > tol && nn > 2) ? B / ((WG + WE) / (nn - 2)) : miss;
      row_d(rg, c->off_wss) = WG + WE + B;
      hgrp_ccc(rg, ncl, hgrp_rsq(W, T));
    } else if (c->coords) {
      double* x = row_coords(rg);
      const double* y = row_coords(re);
      for (int j = 0; j < c->nvar; ++j) x[j] = (nG * x[j] + nE * y[j]) / nn;
    }
    // 6. Local density of the join.
    if (c->density) row_d(rg, c->off_ldens) = c->method == kDensity ? D : miss;
    // 7. E leaves the list; the new cluster has no ID and no COPY values.
    g.open.unlink(E);
    g.nbr[static_cast<size_t>(E)] = 0;
    hgrp_clear_id(rg);
    hgrp_row_put(G, rg);
    // 8. History row.
    if (hgrp_printable(ncl, total)) {
      hgrp_stats(G, rg);
      hgrp_emit_history();
    }
    // 9. Distance updates; nearest earlier cluster of G.
    double best = kBigDouble;
    int32_t who = 0;
    c->tieflags[G] = 0;
    bool beforeG = true;
    for (int32_t h = g.open.next[0]; h != 0; h = g.open.next[static_cast<size_t>(h)]) {
      if (h == G) {
        beforeG = false;
        continue;
      }
      const double a = hgrp_dget(h, G), b = hgrp_dget(h, E);
      const double v = update(c, a, b, D, nG, nE, c->freqs[h]);
      hgrp_dset(h, G, v);
      if (beforeG) {
        if (c->tiecheck) {
          if (std::fabs(v - best) <= g.tietol) c->tieflags[G] = 1;
          else if (v < best - g.tietol) c->tieflags[G] = 0;
        }
        if (v < best) {
          best = v;
          who = h;
        }
      }
    }
    g.nearest[static_cast<size_t>(G)] = best;
    g.nbr[static_cast<size_t>(G)] = who;
    // 10. Clusters after G.
    bool afterG = false;
    for (int32_t h = g.open.next[0]; h != 0; h = g.open.next[static_cast<size_t>(h)]) {
      if (h == G) {
        afterG = true;
        continue;
      }
      if (!afterG) continue;
      const int32_t nb = g.nbr[static_cast<size_t>(h)];
      if (nb == G || nb == E) {
        g.xnearest(h);
        continue;
      }
      const double v = hgrp_dget(h, G);
      double& cur = g.nearest[static_cast<size_t>(h)];
      if (c->tiecheck) {
        if (std::fabs(v - cur) <= g.tietol) c->tieflags[h] = 1;
        else if (v < cur - g.tietol) c->tieflags[h] = 0;
      }
      if (v < cur) {
        cur = v;
        g.nbr[static_cast<size_t>(h)] = G;
      }
    }
  }

  hgrp_close_history();
  if (c->print && c->nosquare) {
    const int m = c->method;
    if (c->coords && (m == kWard || m == kCentroid || m == kMedian)) hgrp_note(otbmsg(kSet, 34), 'l');
    if (!c->coords && (m == kWard || m == kAverage || m == kCentroid)) hgrp_note(otbmsg(kSet, 33), 'l');
  }
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  for (int32_t h = g.open.next[0]; h != 0; h = g.open.next[static_cast<size_t>(h)]) hgrp_out(h, hgrp_row(h, bg.data()));
  if (ties > 0) {
    xpmlog(kSet, 35, ties);
    c->grouprc = std::max(c->grouprc, kGroupWarning);
  }
}
