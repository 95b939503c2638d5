// The density-linkage engine (DENSITY, TWOSTAGE and the hybrid options):
// joins clusters along the edges of a neighbour graph in order of
// increasing edge weight, a weight being an inverse density. It is single
// linkage on this density-based dissimilarity, with a priority queue of
// edges and a union-find forest, and it tracks modal clusters: clusters
// whose own density peak is clearly higher than the density at the edge
// that would join them. DENSITY joins modal clusters at once and marks those
// joins; TWOSTAGE postpones them to a second stage, so that every modal
// cluster first absorbs its whole region.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/xinit.h"
#include "frame/zbugi.h"
#include "hiergrp/hgrpint.h"
#include "hiergrp/zqueue.h"

namespace {

constexpr double kTieFactor = 1.0000000105367122;
constexpr double kExpLimit = 709.78271289339;
const double kLn1000 = std::log(1000.0);

struct Edge {
  QueueNode node;               // key: weight; id: first slot i
  int32_t j;                    // second slot
  int32_t reserved;
};

struct NeighbourRecord {
  int32_t j;
  double key;
} __attribute__((packed));

// Edges come from the engine's pool in blocks, so that a million edges are
// a few hundred allocations.
struct EdgeArena {
  HostMemHandler* pool = nullptr;
  Edge* block = nullptr;
  int used = 0;
  static constexpr int kBlock = 1024;

  Edge* take() {
    if (block == nullptr || used == kBlock) {
      HgrpControl* c = hgrp();
      block = static_cast<Edge*>(vmalcp_handler(pool, sizeof(Edge) * kBlock, 0));
      if (block == nullptr && c->rowsinmem) {
        hgrput1();
        block = static_cast<Edge*>(vmalcp_handler(pool, sizeof(Edge) * kBlock, 0));
      }
      if (block == nullptr) return nullptr;
      used = 0;
    }
    return block + used++;
  }
};

struct Engine6 {
  HgrpControl* c;
  std::vector<int32_t> parent, modal;
  std::vector<double> members;  // records of a cluster (frequencies summed)

  int32_t find(int32_t i) {
    int32_t r = i;
    while (parent[static_cast<size_t>(r)] != 0) r = parent[static_cast<size_t>(r)];
    while (parent[static_cast<size_t>(i)] != 0) {
      const int32_t nx = parent[static_cast<size_t>(i)];
      parent[static_cast<size_t>(i)] = r;
      i = nx;
    }
    return r;
  }

  // Writes the tree observation of slot i with the engine's own values.
  void out(int32_t i, char* row) {
    const double miss = qor_missing_value('.');
    hgrp_stats(i, row);
    c->out_mode = modal[static_cast<size_t>(i)];
    const double d = c->dens[i];
    c->out_dens = d > 0 && std::isfinite(d) ? c->densc / d : miss;
    if (c->method == kTwostage) {
      const int32_t m = modal[static_cast<size_t>(i)];
      if (m == 0) {
        c->out_mode = miss;
      } else if (m == 1) {
        c->out_mode = c->out_dens;
      } else {
        c->out_mode = c->out_height;
        c->out_height = -2.2250738585072018e-307;
      }
    }
    hgrp_write(i, row);
  }
};

void fail(int code) {
  HgrpControl* c = hgrp();
  c->grouprc = std::max(c->grouprc, code);
}

void release_distances(HgrpControl* c) {
  if (c->distpool != nullptr) xmpoold(c->distpool);
  c->distpool = nullptr;
  c->dmat = nullptr;
  c->distinmem = 0;
}

}  // namespace

void hgrp6() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  const double miss = qor_missing_value('.');

  // 1. Notes.
  if (c->print) {
    if (c->hybrid == 0) {
      if (c->kval > 0 && c->rval > 0) hgrp_note(otbmsgs(kSet, 159, c->kval, c->rval), 'c');
      else if (c->kval > 0) hgrp_note(otbmsgs(kSet, 157, c->kval), 'c');
      else hgrp_note(otbmsgs(kSet, 158, c->rval), 'c');
    } else {
      hgrp_note(otbmsg(kSet, c->hybrid == 1 ? 150 : 151), 'c');
    }
  }

  // 2. The edge pool.
  c->densc = 1.7976931348623156e306;
  EdgeArena arena;
  arena.pool = xmpoolc(0, 1024, 0);
  if (arena.pool == nullptr && c->rowsinmem) {
    hgrput1();
    arena.pool = xmpoolc(0, 1024, 0);
  }
  if (arena.pool == nullptr) {
    xmemmsg(0);
    fail(kGroupMemory);
    return;
  }
  struct PoolGuard {
    HostMemHandler* p;
    ~PoolGuard() { xmpoold(p); }
  } guard{arena.pool};
  if (c->rowsinmem && xmpools() < kMemoryMargin) hgrput1();

  // 3. Edges.
  QueueNode* queue = nullptr;
  int64_t nedges = 0;
  auto add_edge = [&](int32_t i, int32_t j, double w) {
    Edge* e = arena.take();
    if (e == nullptr) {
      xmemmsg(0);
      fail(kGroupMemory);
      return false;
    }
    e->node.key = w;
    e->node.id = i;
    e->j = j;
    zqin(&queue, &e->node);
    ++nedges;
    return true;
  };
  std::vector<char> buf(static_cast<size_t>(c->reclen));
  if (c->hybrid == 0) {
    release_distances(c);
    for (int i = 1; i <= n; ++i) {
      if (!(c->freqs[i] > 0)) continue;
      const double v = row_d(hgrp_row(i, buf.data()), c->off_gdens);
      c->dens[i] = v;
      if (v > 0 && v < c->densc) c->densc = v;
    }
    hgrp_util_seek(c->nghhandle, 0);
    std::vector<NeighbourRecord> recs;
    for (int i = 1; i <= n; ++i) {
      // Observations with lists: those of positive frequency when the
      // densities were estimated (trimming has negated some since).
      if (c->freqs[i] == 0) continue;
      for (;;) {
        NeighbourRecord r;
        hgrp_util_read(c->nghhandle, &r, sizeof r);
        if (r.j == 0) break;
        if (c->freqs[i] > 0 && r.j >= 1 && r.j <= n && c->freqs[r.j] > 0 &&
            !add_edge(i, r.j, (c->dens[i] + c->dens[r.j]) * 0.5))
          return;
      }
    }
  } else {
    if (c->dmat == nullptr) {
      xpmlog(kSet, 162);
      fail(kGroupMemory);
      return;
    }
    const double d = c->dim;
    double lo = kBigDouble, hi = -kBigDouble;
    for (int i = 1; i <= n; ++i) {
      if (!(c->freqs[i] > 0)) {
        c->dens[i] = miss;
        continue;
      }
      // A preliminary cluster without a within spread (one observation, or
      // RMSSTD 0) gives no estimate of its density: its inverse density is
      // taken as infinite, the density as 0. It is never the mode of a
      // modal join and plays no part in the scaling or the normalisation.
      // (A fixed log inverse density of 0 would be a number in no units: it
      // ranked the cluster among the others, and set the smallest inverse
      // density that normalises the heights, differently in other units.)
      const double w = row_d(hgrp_row(i, buf.data()), c->off_wss), ni = c->freqs[i];
      if (!(w > 0)) {
        c->dens[i] = HUGE_VAL;
        continue;
      }
      const double v = d / 2 * std::log(w / ni) - std::log(ni);
      c->dens[i] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    double shift = 0;
    int steps = 0;
    if (lo <= hi) {
      while (lo + shift - kLn1000 < -kExpLimit && steps < 1000) {
        shift += kLn1000;
        ++steps;
      }
      while (hi + shift + kLn1000 > kExpLimit && steps > -1000 && steps <= 1000) {
        shift -= kLn1000;
        --steps;
        if (lo + shift - kLn1000 < -kExpLimit) break;
      }
    }
    if (steps != 0) xpmlog(kSet, 113, -3 * steps);
    for (int i = 1; i <= n; ++i) {
      if (!(c->freqs[i] > 0) || std::isinf(c->dens[i])) continue;
      c->dens[i] = std::exp(std::min(c->dens[i] + shift, kExpLimit));
      c->densc = std::min(c->densc, c->dens[i]);
    }
    // No cluster with a spread: no density to normalise by, and the heights
    // stay inverse edge weights (times NORM=).
    if (lo > hi) c->densc = 1;
    std::vector<double> ri(static_cast<size_t>(n) + 1);
    for (int i = 2; i <= n; ++i) {
      if (!(c->freqs[i] > 0)) continue;
      hgrp_drow(i, ri.data());
      const double wi = row_d(hgrp_row(i, buf.data()), c->off_wss), ni = c->freqs[i];
      for (int j = 1; j < i; ++j) {
        if (!(c->freqs[j] > 0)) continue;
        const double dij = ri[static_cast<size_t>(j - 1)];
        bool neighbours = true;
        for (int k = 1; k <= n && neighbours; ++k) {
          if (k == i || k == j || !(c->freqs[k] > 0)) continue;
          if (hgrp_dget(i, k) + hgrp_dget(j, k) < dij) neighbours = false;
        }
        if (!neighbours) continue;
        const double nj = c->freqs[j], nn = ni + nj;
        const double wj = row_d(hgrp_row(j, buf.data()), c->off_wss);
        const double f = c->hybrid == 1 ? nn / 4 : ni * nj / nn;
        const double M = (wi + wj + f * dij) / nn;
        const double w = M > 0 ? std::exp(std::min(d / 2 * std::log(M) - std::log(nn) + shift, kExpLimit)) : M;
        if (!add_edge(i, j, w)) return;
      }
    }
    release_distances(c);
  }

  // 4. Scaling of the output densities.
  hgrput2();
  const double T = c->totss;
  const double tol = T * kEps * 1000;
  if (c->coords && c->print) hgrp_note(otbmsgs(kSet, 131, std::sqrt(T / (c->sumfreq - 1) / c->nvar)), 'l');
  c->densc = c->normflag ? c->densc * c->norm : 1;

  // 5. Rows and the open clusters.
  Engine6 g;
  g.c = c;
  g.parent.assign(static_cast<size_t>(n) + 1, 0);
  // A cluster's size for MODE=: its observations, an observation counting
  // its frequency as repeated records would (under HYBRID its preliminary
  // clusters, whatever their frequencies).
  g.members.assign(static_cast<size_t>(n) + 1, 1.0);
  for (int i = 1; i <= n && !c->hybrid; ++i)
    if (c->freqs[i] > 1) g.members[static_cast<size_t>(i)] = c->freqs[i];
  g.modal.assign(static_cast<size_t>(n) + 1, 0);
  const int32_t N1 = n - c->nexcl;
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  for (int i = 1; i <= n; ++i) {
    char* r = hgrp_row(i, buf.data());
    row_i(r, c->off_ncl) = N1;
    row_d(r, c->off_height) = row_d(r, c->off_bss) = 0;
    row_d(r, c->off_pooledwss) = c->ssrmsstd;
    row_d(r, c->off_psf) = row_d(r, c->off_pst2) = row_d(r, c->off_ersq) = row_d(r, c->off_ccc) = miss;
    hgrp_row_put(i, r);
    if (!(c->freqs[i] > 0)) g.out(i, r);
  }
  hgrp_open_history();
  int32_t limit = c->printlev >= 0 ? c->printlev : N1 - 1;

  // 6. Nothing to join.
  if (N1 >= 2 && nedges == 0) {
    xpmlog(kSet, 152);
    hgrp_note(otbmsg(kSet, 153), 'l');
  }

  // 7. Main loop, with TWOSTAGE's second stage.
  std::vector<char> ba(static_cast<size_t>(c->reclen)), bb(static_cast<size_t>(c->reclen));
  QueueNode* postponed = nullptr;
  double W = c->ssrmsstd;
  int32_t ncl = N1;
  int32_t ties = 0;
  bool starred = false;
  const bool twostage = c->method == kTwostage;
  for (int stage = 1; stage <= 2; ++stage) {
    const bool postpone = twostage && stage == 1;
    while (queue != nullptr && ncl > 1) {
      QueueNode* top = nullptr;
      zqout(&queue, &top);
      const double w = top->key;
      if (w >= kBigDouble) break;
      const int32_t i = top->id, j = reinterpret_cast<Edge*>(top)->j;
      const int32_t a = g.find(i), b = g.find(j);
      if (a == b) continue;
      const int32_t H = c->dens[a] < c->dens[b] ? a : b;
      const int32_t L = H == a ? b : a;
      c->out_tie = ' ';
      if (c->tiecheck) {
        while (queue != nullptr && queue->key <= w * kTieFactor) {
          const int32_t x = g.find(queue->id), y = g.find(reinterpret_cast<Edge*>(queue)->j);
          if (x == y || (x == a && y == b) || (x == b && y == a)) {
            QueueNode* drop = nullptr;
            zqout(&queue, &drop);
            continue;
          }
          c->out_tie = 'T';
          ++ties;
          break;
        }
      }
      const bool modal = (c->nmode <= 1 || (g.members[static_cast<size_t>(H)] >= c->nmode &&
                                            g.members[static_cast<size_t>(L)] >= c->nmode)) &&
                         c->dens[H] < w / kTieFactor && c->dens[L] < w / kTieFactor;
      c->out_flag = ' ';
      if (modal) {
        g.modal[static_cast<size_t>(H)] = std::max(g.modal[static_cast<size_t>(H)], 1);
        g.modal[static_cast<size_t>(L)] = std::max(g.modal[static_cast<size_t>(L)], 1);
        if (postpone) {
          if (zbugi("saddle") != 0) {
            const double mx = std::max(c->dens[H], c->dens[L]);
            top->key = mx > 0 ? (1 / mx - 1 / w) / std::sqrt(1 / w + 1 / mx) : 0;
          }
          zqin(&postponed, top);
          continue;
        }
        c->out_flag = '*';
        starred = true;
      }
      // The join: the lower slot first.
      --ncl;
      hgrp_name(c->parentbuf, "CL", ncl);
      const int32_t A = std::min(H, L), Bs = std::max(H, L);
      char* ra = hgrp_row(A, ba.data());
      std::memcpy(c->idbuf1, ra + c->off_name, static_cast<size_t>(c->namelen));
      g.out(A, ra);
      char* rb = hgrp_row(Bs, bb.data());
      std::memcpy(c->idbuf2, rb + c->off_name, static_cast<size_t>(c->namelen));
      g.out(Bs, rb);
      const double nA = c->freqs[A], nB = c->freqs[Bs], nn = nA + nB;
      if (nA < nB) {
        std::vector<char> t(c->idbuf1, c->idbuf1 + c->namelen);
        std::memcpy(c->idbuf1, c->idbuf2, static_cast<size_t>(c->namelen));
        std::memcpy(c->idbuf2, t.data(), static_cast<size_t>(c->namelen));
      }
      char* rl = L == A ? ra : rb;
      const double WA = row_d(ra, c->off_wss), WB = row_d(rb, c->off_wss);
      double B = 0;
      if (c->coords) {
        const double* xa = row_coords(ra);
        const double* xb = row_coords(rb);
        double s = 0;
        std::vector<double> mean(static_cast<size_t>(c->nvar));
        for (int k = 0; k < c->nvar; ++k) {
          const double e = xa[k] - xb[k];
          s += e * e;
          mean[static_cast<size_t>(k)] = (nA * xa[k] + nB * xb[k]) / nn;
        }
        std::memcpy(row_coords(rl), mean.data(), sizeof(double) * static_cast<size_t>(c->nvar));
        B = nA * nB * s / nn;
        W += B;
      }
      hgrp_name(rl + c->off_name, "CL", ncl);
      c->freqs[L] = nn;
      row_i(rl, c->off_ncl) = ncl;
      row_d(rl, c->off_height) = w;
      const double mx = std::max(c->dens[H], c->dens[L]);
      row_d(rl, c->off_ldens) = mx > 0 && std::isfinite(mx) ? c->densc / mx : miss;
      c->dens[L] = std::min(c->dens[H], c->dens[L]);
      g.modal[static_cast<size_t>(L)] += g.modal[static_cast<size_t>(H)];
      if (c->coords) {
        row_d(rl, c->off_bss) = B;
        row_d(rl, c->off_pooledwss) = W;
        row_d(rl, c->off_psf) = (W > tol && ncl < N1 && ncl >= 2) ? ((T - W) / (ncl - 1)) / (W / (c->sumfreq - ncl)) : miss;
        row_d(rl, c->off_pst2) = (WA + WB > tol && nn > 2) ? B / ((WA + WB) / (nn - 2)) : miss;
        row_d(rl, c->off_wss) = WA + WB + B;
        hgrp_ccc(rl, ncl, hgrp_rsq(W, T));
      } else {
        row_d(rl, c->off_wss) = WA + WB;
      }
      hgrp_clear_id(rl);
      g.parent[static_cast<size_t>(H)] = L;
      g.members[static_cast<size_t>(L)] += g.members[static_cast<size_t>(H)];
      hgrp_row_put(L, rl);
      if (c->manager != nullptr && ncl <= limit) {
        hgrp_stats(L, rl);
        c->out_ldens = row_d(rl, c->off_ldens);
        c->out_gdens = c->dens[L] > 0 && std::isfinite(c->dens[L]) ? c->densc / c->dens[L] : miss;
        hgrp_emit_history();
      }
      if (ncl <= 1) queue = nullptr;
    }
    if (!twostage) break;
    if (stage == 1) {
      // End of the first stage: the postponed edges become the queue.
      const int msg = ncl > 1 ? 155 : 154;
      xpmlog(kSet, msg, ncl);
      if (c->printlev != 0) {
        hgrp_note(otbmsgs(kSet, msg, ncl), 'l');
        if (limit < 1) limit = ncl;
      }
      if (ncl <= 1) break;
      queue = postponed;
      postponed = nullptr;
    }
  }

  // 9. The end: remaining roots, modal clusters, ties.
  hgrp_close_history();
  std::memset(c->parentbuf, ' ', static_cast<size_t>(c->namelen));
  int32_t nmodal = 0;
  for (int i = 1; i <= n; ++i) {
    if (!(c->freqs[i] > 0) || g.parent[static_cast<size_t>(i)] != 0) continue;
    if (c->method == kDensity) {
      g.modal[static_cast<size_t>(i)] = std::max(g.modal[static_cast<size_t>(i)], 1);
      nmodal += g.modal[static_cast<size_t>(i)];
    }
    g.out(i, hgrp_row(i, buf.data()));
  }
  if (c->method == kDensity) {
    const int msg = nmodal == 1 ? 154 : 155;
    if (c->printlev != 0) {
      if (starred) hgrp_note(otbmsg(kSet, 156), 'l');
      hgrp_note(otbmsgs(kSet, msg, nmodal), 'l');
    }
    xpmlog(kSet, msg, nmodal);
  }
  if (ties > 0) {
    xpmlog(kSet, 35, ties);
    fail(kGroupWarning);
  }
}
