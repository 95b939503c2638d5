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
#include "frame/utilfile.h"

namespace {

// The distances of a matrix too large for memory, kept for the joining in a
// utility file of whole rows: row i holds d(i, 1) .. d(i, n), so the
// distances of one cluster to all others are one contiguous read. A join
// rewrites the row of the merged cluster G; the same new values belong in
// column G of every other row, and those scattered writes wait in memory:
// join t keeps its values in column t of a table with one row per
// observation, so that a row read from the file takes its newer values from
// one contiguous stretch. When the table is full, one ascending pass over
// the rows writes them all. The packed triangle that the data pass or hgrp7
// wrote is copied into this layout in blocks of rows as large as memory
// grants.
class FileRows {
 public:
  ~FileRows() {
    if (file_ != nullptr) xcclose(file_, 1);
    if (pool_ != nullptr) xmpoold(pool_);
  }

  void open(int32_t n) {
    n_ = n;
    file_ = hgrp_util_open(0x84000008u);
    const double rowBytes = 8.0 * n;
    std::vector<double> packed(static_cast<size_t>(n) + 1);
    HostMemHandler* pool = nullptr;
    double* block = nullptr;
    int32_t rows = 0;
    for (double want = std::min(rowBytes * n, (xmpools() - kMemoryMargin) / 2); want >= rowBytes && block == nullptr;
         want /= 2) {
      block = static_cast<double*>(hgrput3(&pool, want, 4));
      rows = static_cast<int32_t>(want / rowBytes);
    }
    std::vector<double> spare;
    if (block == nullptr) {
      spare.resize(static_cast<size_t>(n));
      block = spare.data();
      rows = 1;
    }
    for (int32_t a = 1; a <= n; a += rows) {
      const int32_t b = std::min(n, a + rows - 1);
      for (int32_t i = a; i <= b; ++i) {
        double* out = block + static_cast<size_t>(i - a) * n;
        hgrp_drow(i, packed.data());
        std::memcpy(out, packed.data(), sizeof(double) * static_cast<size_t>(i));
        for (int32_t k = a; k < i; ++k) block[static_cast<size_t>(k - a) * n + static_cast<size_t>(i - 1)] = out[k - 1];
      }
      const int32_t width = b - a + 1;
      for (int32_t i = b + 1; i <= n; ++i) {
        hgrp_util_seek(hgrp()->distfile, 8.0 * static_cast<double>(hgrp_dpos(i, a)));
        hgrp_util_read(hgrp()->distfile, packed.data(), 8 * static_cast<int64_t>(width));
        for (int32_t k = a; k <= b; ++k)
          block[static_cast<size_t>(k - a) * n + static_cast<size_t>(i - 1)] = packed[static_cast<size_t>(k - a)];
      }
      hgrp_util_seek(file_, rowBytes * (a - 1));
      hgrp_util_write(file_, block, 8 * static_cast<int64_t>(width) * n);
    }
    if (pool != nullptr) xmpoold(pool);
    // The table of waiting values: what memory grants, at least two joins.
    const double perJoin = 8.0 * (n + 1);
    for (double want = std::min(perJoin * n, (xmpools() - kMemoryMargin) * 0.75); want >= 2 * perJoin && table_ == nullptr;
         want /= 2) {
      table_ = static_cast<double*>(hgrput3(&pool_, want, 4));
      joins_ = static_cast<int32_t>(want / perJoin);
    }
    if (table_ == nullptr) {
      joins_ = 2;
      spare_.resize(static_cast<size_t>(joins_) * (n + 1));
      table_ = spare_.data();
    }
    column_.assign(static_cast<size_t>(joins_), 0);
    since_.assign(static_cast<size_t>(n) + 1, 0);
    seen_.assign(static_cast<size_t>(n) + 1, 0);
  }

  // The current d(i, k) at out[k], k = 1 .. n.
  void read(int32_t i, double* out) {
    hgrp_util_seek(file_, 8.0 * n_ * (i - 1));
    hgrp_util_read(file_, out + 1, 8 * static_cast<int64_t>(n_));
    if (++stamp_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      stamp_ = 1;
    }
    // Newest first: a column takes the latest value posted for it.
    const double* values = table_ + static_cast<size_t>(i) * joins_;
    for (int32_t t = used_ - 1; t >= since_[static_cast<size_t>(i)]; --t) {
      const int32_t col = column_[static_cast<size_t>(t)];
      if (seen_[static_cast<size_t>(col)] == stamp_) continue;
      seen_[static_cast<size_t>(col)] = stamp_;
      out[col] = values[t];
    }
  }

  // Join of cluster g: its whole new row, and the same values for column g
  // of the open rows listed in next (a list headed by element 0). Earlier
  // values waiting for row g are stale from now on.
  void join(int32_t g, const double* row, const std::vector<int32_t>& next) {
    if (used_ == joins_) flush(next);
    write_row(g, row);
    const int32_t t = used_++;
    column_[static_cast<size_t>(t)] = g;
    since_[static_cast<size_t>(g)] = used_;
    for (int32_t h = next[0]; h != 0; h = next[static_cast<size_t>(h)])
      if (h != g) table_[static_cast<size_t>(h) * joins_ + static_cast<size_t>(t)] = row[h];
  }

 private:
  void write_row(int32_t i, const double* row) {
    hgrp_util_seek(file_, 8.0 * n_ * (i - 1));
    hgrp_util_write(file_, row + 1, 8 * static_cast<int64_t>(n_));
  }

  // Every open row takes its waiting values; the table starts over.
  void flush(const std::vector<int32_t>& next) {
    std::vector<double> row(static_cast<size_t>(n_) + 1);
    for (int32_t h = next[0]; h != 0; h = next[static_cast<size_t>(h)]) {
      if (since_[static_cast<size_t>(h)] >= used_) continue;
      read(h, row.data());
      write_row(h, row.data());
    }
    used_ = 0;
    std::fill(since_.begin(), since_.end(), 0);
  }

  void* file_ = nullptr;
  int32_t n_ = 0;
  HostMemHandler* pool_ = nullptr;
  double* table_ = nullptr;        // (n + 1) rows of joins_ values
  std::vector<double> spare_;
  int32_t joins_ = 0;              // columns of the table
  int32_t used_ = 0;               // columns in use
  std::vector<int32_t> column_;    // per column: the cluster whose join wrote it
  std::vector<int32_t> since_;     // per row: the first column newer than its row on file
  std::vector<uint32_t> seen_;
  uint32_t stamp_ = 0;
};

struct Engine5 {
  HgrpControl* c;
  OpenList open;                 // the open clusters
  std::vector<double> nearest;  // distance to the nearest earlier cluster
  std::vector<int32_t> nbr;     // that cluster
  double tietol = 0;
  FileRows* file = nullptr;     // the matrix in whole rows on file, or null in memory
  std::vector<double> rowbuf;   // a row read from the file (1-based)

  // d(i, h) of the matrix in memory, or of the row read last.
  double distance(int32_t i, int32_t h) const { return file != nullptr ? rowbuf[static_cast<size_t>(h)] : hgrp_dget(i, h); }

  // Nearest earlier cluster of i in the open list.
  void xnearest(int32_t i) {
    double b = kBigDouble;
    int32_t who = 0;
    c->tieflags[i] = 0;
    if (file != nullptr) file->read(i, rowbuf.data());
    for (int32_t h = open.next[0]; h != 0 && h != i; h = open.next[static_cast<size_t>(h)]) {
      const double d = distance(i, h);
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
  // Ward's distance between clusters of nA and nB observations is
  // 2 nA nB / (nA + nB) times the distance of their centres: an
  // observation of frequency f is a cluster of f repeated records at
  // distance 0, so the joins start from the distances so weighted, as
  // they do for the records written out.
  if (c->method == kWard && c->freqvar > 0) {
    std::vector<double> row(static_cast<size_t>(n));
    for (int i = 2; i <= n; ++i) {
      const double fi = c->freqs[i];
      if (!(fi > 0)) continue;
      hgrp_drow(i, row.data());
      bool changed = false;
      for (int j = 1; j < i; ++j) {
        const double fj = c->freqs[j];
        if (!(fj > 0) || (fi == 1 && fj == 1)) continue;
        row[static_cast<size_t>(j - 1)] *= 2 * fi * fj / (fi + fj);
        changed = true;
      }
      if (changed) hgrp_drow_put(i, row.data());
    }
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

  FileRows rows;
  if (c->dmat == nullptr) {
    rows.open(n);
    g.file = &rows;
    g.rowbuf.assign(static_cast<size_t>(n) + 1, 0.0);
  }
  std::vector<double> rowG, rowE, column(static_cast<size_t>(n) + 1);
  if (g.file != nullptr) {
    rowG.assign(static_cast<size_t>(n) + 1, 0.0);
    rowE.assign(static_cast<size_t>(n) + 1, 0.0);
  }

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
    if (g.file != nullptr) {
      // E first: G's row is then still at hand in the file's window when
      // it is written back.
      g.file->read(E, rowE.data());
      g.file->read(G, rowG.data());
    }
    for (int32_t h = g.open.next[0]; h != 0; h = g.open.next[static_cast<size_t>(h)]) {
      if (h == G) {
        beforeG = false;
        continue;
      }
      const double a = g.file != nullptr ? rowG[static_cast<size_t>(h)] : hgrp_dget(h, G);
      const double b = g.file != nullptr ? rowE[static_cast<size_t>(h)] : hgrp_dget(h, E);
      const double v = update(c, a, b, D, nG, nE, c->freqs[h]);
      column[static_cast<size_t>(h)] = v;
      if (g.file != nullptr) rowG[static_cast<size_t>(h)] = v;
      else hgrp_dset(h, G, v);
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
    if (g.file != nullptr) g.file->join(G, rowG.data(), g.open.next);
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
      const double v = column[static_cast<size_t>(h)];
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
