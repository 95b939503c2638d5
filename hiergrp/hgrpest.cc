// Density estimation for K= and R=: at every observation of positive
// frequency, the kth-nearest-neighbour estimate or the uniform-kernel
// estimate within radius R. Coordinates are searched with the k-d tree (in
// memory, or on a utility file when the rows are there); distance data with
// distfind, a scan of the observation's row of the distance matrix. The
// neighbour lists go to the neighbour file for the density-linkage engine,
// and the densities are rescaled to stay within the exponent range.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "hiergrp/hgrpint.h"
#include "hiergrp/zkdtree.h"
#include "numeric/zlgamma.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Unit of the rescaling shift in estimate(): one step changes the densities by a factor of 1000,
// or three powers of ten.
const double kLn1000 = std::log(1000.0);

// One record of the neighbour file: observation number and key, packed.
struct NeighbourRecord {
  int32_t j;
  double key;
} __attribute__((packed));
// The records are written as raw bytes, so the size must hold; aligning the double to 8 bytes
// would make it 16.
static_assert(sizeof(NeighbourRecord) == 12, "12-byte neighbour records");

// Keeps the larger code, so a later, milder failure cannot hide an earlier one.
void fail(int code) {
  HgrpControl* c = hgrp();
  c->grouprc = std::max(c->grouprc, code);
}

// Removes the farthest neighbours while the rest still count K (ties within
// tol x the new farthest key stay); returns the new search limit.
double keep_k(KdRequest* rq, double* count, double r2, double tol, double limit) {
  QueueNode* removed = nullptr;
  for (;;) {
    QueueNode* top = rq->queue;
    if (top == nullptr) break;
    const double w = reinterpret_cast<KdNeighbour*>(top)->weight;
    // Neighbours within r2 stay even beyond K. With K=3, r2=0, unit weights and keys 1, 2, 3, 5,
    // only 5 goes: removing 3 as well would leave a count of 2.
    if (!(*count - w >= rq->k && top->key > r2)) break;
    QueueNode* out = nullptr;
    zqouth(&rq->queue, &out);
    *count -= w;
    // Off the queue, a node's right link is free to chain it, here and in the spare list.
    out->right = removed;
    removed = out;
  }
  // Taken once, before ties go back, so that each tie is measured from the same key and tolerances
  // do not add up.
  const double topkey = rq->queue != nullptr ? rq->queue->key : 0.0;
  while (removed != nullptr) {
    QueueNode* n = removed;
    removed = n->right;
    if (rq->queue != nullptr && n->key - topkey <= tol * topkey) {
      zqinh(&rq->queue, n);
      *count += reinterpret_cast<KdNeighbour*>(n)->weight;
    } else {
      n->right = rq->spare;
      rq->spare = n;
    }
  }
  // Until K is counted the old limit stands; afterwards nothing beyond the farthest kept key, or
  // r2 if larger, can matter.
  if (*count >= rq->k && rq->queue != nullptr) return std::max(r2, rq->queue->key);
  return limit;
}

}  // namespace

// Neighbours of observation i in the distance matrix; the weighted count
// (the observation itself included) or -1 on failure.
double distfind(int32_t i, KdRequest* rq) {
  HgrpControl* c = hgrp();
  const double r2 = c->squared ? c->rval * c->rval : c->rval;
  // K= starts without a bound and keep_k tightens it; R= alone searches with a fixed one.
  double limit = c->kval > 0 ? kBigDouble : r2;
  std::vector<double> row(static_cast<size_t>(i));
  hgrp_drow(i, row.data());
  double count = 0;
  for (int32_t j = 1; j <= c->nobs; ++j) {
    if (!(c->freqs[j] > 0)) continue;
    // The row read holds only j <= i; later observations come from their own rows. For i = 3, j =
    // 5 the value is d(5,3).
    const double d = j <= i ? row[static_cast<size_t>(j - 1)] : hgrp_dget(j, i);
    if (d < 0) {
      xpmlog(kSet, 115);
      fail(kGroupBadData);
      return -1;
    }
    // Written as a negation so that a NaN distance is skipped too.
    if (!(d <= limit)) continue;
    KdNeighbour* n = nullptr;
    // Nodes of earlier searches are reused before the pool is asked for more.
    if (rq->spare != nullptr) {
      n = reinterpret_cast<KdNeighbour*>(rq->spare);
      rq->spare = rq->spare->right;
    } else {
      n = static_cast<KdNeighbour*>(vmalcp_handler(rq->pool, sizeof(KdNeighbour), 0));
    }
    if (n == nullptr) {
      xmemmsg(static_cast<double>(sizeof(KdNeighbour)));
      fail(kGroupMemory);
      return -1;
    }
    n->node.key = d;
    n->node.id = j;
    n->number = j;
    n->weight = c->freqs[j];
    zqinh(&rq->queue, &n->node);
    count += n->weight;
    if (c->kval > 0) limit = keep_k(rq, &count, r2, kTieRel, limit);
  }
  return count;
}

// Works in logarithms: dens[i] first holds the log of the inverse density, log(V r^d sumfreq /
// count), V being the volume of the unit ball in d dimensions. Only after the common shift is it
// exponentiated. Returns 1 when the group must end, with the reason in grouprc.
int estimate() {
  HgrpControl* c = hgrp();
  const int n = c->nobs;
  const double d = c->dim;
  // Log of V x sumfreq. For d = 2 the first three terms give log(pi); with r = 2, sumfreq = 100
  // and count = 3 the inverse density is 400 pi / 3, about 418.9.
  double c0 = d / 2 * std::log(kPi) - std::log(d / 2) - zlgamma(d / 2) + std::log(c->sumfreq);
  if (c->kval == 0) c0 += d * std::log(c->rval);

  HostMemHandler* nodes = xmpoolc(0, 1024, 0);
  if (nodes == nullptr) {
    xmemmsg(0);
    fail(kGroupMemory);
    return 1;
  }
  struct PoolGuard {
    HostMemHandler*& p;
    ~PoolGuard() {
      if (p != nullptr) xmpoold(p);
    }
  };
  HostMemHandler* bufpool = nullptr;
  // The guards hold references, so a buffer pool created later is released as well. The tree guard
  // is declared after them and therefore runs first, while the pools still exist.
  PoolGuard g1{nodes}, g2{bufpool};

  KdRequest rq{};
  rq.pool = nodes;
  rq.k = c->kval;
  rq.r = c->rval;
  rq.weightoff = c->freqvar > 0 ? c->off_kfreq : -1;
  rq.extraoff = c->off_obsno;
  // The tree covers only rows of positive frequency, so a position in it need not be the
  // observation number; the neighbour file needs the number carried along.
  rq.extralen = c->nghfile && c->coords ? 4 : 0;

  KdSource src{};
  KdTree* tree = nullptr;
  std::vector<char*> items;
  struct TreeGuard {
    KdTree*& t;
    KdSource& s;
    ~TreeGuard() {
      if (t != nullptr) zkdterm(t, &s);
    }
  } g3{tree, src};

  // Builds the tree on the rows where they are; false when it failed.
  auto build_tree = [&]() -> bool {
    // Must come before src is reset, since the old tree is ended with the source it was built on.
    if (tree != nullptr) zkdterm(tree, &src);
    tree = nullptr;
    src = KdSource{};
    src.reclen = c->reclen;
    if (c->rowsinmem) {
      items.clear();
      for (int i = 1; i <= n; ++i)
        if (c->freqs[i] > 0) items.push_back(c->rows + static_cast<int64_t>(i) * c->reclen);
      src.n = static_cast<int64_t>(items.size());
      tree = zkdinit(&src, c->nvar, c->kdbucket);
      if (tree == nullptr) {
        // Not a failure yet: the rows are spilled and control falls through to the build on file.
        hgrput1();
      } else {
        if (zkdtree(tree, items.data()) == 0) {
          xpmlog(kSet, 161);
          fail(kGroupTrimmedAll);
          return false;
        }
        return true;
      }
    }
    // Rows on file: the rows of positive frequency go to the k-d file.
    if (c->densfile != nullptr) xcclose(c->densfile, 1);
    c->densfile = hgrp_util_open(0x84000008u);
    std::vector<char> buf(static_cast<size_t>(c->reclen));
    int64_t m = 0;
    hgrp_util_seek(c->densfile, 0);
    for (int i = 1; i <= n; ++i) {
      if (!(c->freqs[i] > 0)) continue;
      const char* row = hgrp_row(i, buf.data());
      // Rows are packed without gaps: with reclen 80, the third row of positive frequency starts
      // at byte 160, whatever its number.
      hgrp_util_seek(c->densfile, static_cast<double>(m) * c->reclen);
      hgrp_util_write(c->densfile, row, c->reclen);
      ++m;
    }
    // Asks for at least eight rows, then halves the request until it is granted or falls below one
    // row.
    double size = std::max(std::floor(xmpools() / 2), 8.0 * c->reclen);
    if (bufpool != nullptr) xmpoold(bufpool);
    bufpool = nullptr;
    char* block = nullptr;
    while (size >= c->reclen && (block = static_cast<char*>(hgrput3(&bufpool, size, 4))) == nullptr) size = std::floor(size / 2);
    if (block == nullptr) {
      xmemmsg(8.0 * c->reclen);
      xexit(kExitMemory, 0);
    }
    xmemmsg(-1);
    src.file = c->densfile;
    src.n = m;
    src.buffer = block;
    src.capacity = static_cast<int32_t>(std::min<double>(size / c->reclen, 2147483647.0));
    tree = zkdinit(&src, c->nvar, c->kdbucket);
    if (tree == nullptr) {
      xpmlog(kSet, 160);
      fail(kGroupTrimmedAll);
      return false;
    }
    if (zkdtree(tree, nullptr) == 0) {
      xpmlog(kSet, 161);
      fail(kGroupTrimmedAll);
      return false;
    }
    return true;
  };
  if (c->coords && !build_tree()) return 1;

  if (c->nghfile) hgrp_util_seek(c->nghhandle, 0);
  const double miss = qor_missing_value('.');
  for (int i = 0; i <= n; ++i) c->dens[i] = miss;
  std::vector<char> qbuf(static_cast<size_t>(c->reclen));
  std::vector<double> query(static_cast<size_t>(std::max(c->nvar, 1)));
  std::vector<NeighbourRecord> out;
  for (int i = 1; i <= n; ++i) {
    if (!(c->freqs[i] > 0)) continue;
    c->dens[i] = 0;
    double count = -1;
    // Repeats the same observation after each move of data out of memory; a result obtained with
    // memory low is discarded.
    for (;;) {
      if (c->coords) {
        std::memcpy(query.data(), row_coords(hgrp_row(i, qbuf.data())), sizeof(double) * static_cast<size_t>(c->nvar));
        rq.query = query.data();
        count = zkdfind(tree, items.data(), &rq);
      } else {
        count = distfind(i, &rq);
      }
      const bool low = c->rowsinmem && xmpools() <= kMemoryMargin - 1;
      if (count >= 0 && !low) break;
      // Drops the partial neighbour list, which would otherwise be counted again in the retry.
      zkdclear(&rq);
      if (c->coords && c->rowsinmem) {
        hgrput1();
        if (!build_tree()) return 1;
        continue;
      }
      // A failure inside distfind has already set grouprc to 108 or 116, so it ends the group
      // instead of retrying.
      if (!c->coords && c->dmat != nullptr && c->grouprc < kGroupBadData) {
        xpmlog(kSet, 99, xmemdef(), xmsize(nodes), zmsgsav(kSet, 98, nullptr, 0));
        hgrp_dist_to_file();
        continue;
      }
      if (c->grouprc < kGroupBadData) {
        xmemmsg(0);
        fail(kGroupMemory);
      }
      return 1;
    }
    // The farthest neighbour kept, then every node off the queue.
    double r = 0;
    if (rq.queue == nullptr) {
      xebug("hiergrp3: null qhead in unqueue");
    } else {
      // The queue's top is the farthest neighbour, so its key must be read before the queue is
      // emptied.
      r = rq.queue->key;
      if (c->coords || c->squared) r = std::sqrt(std::max(0.0, r));
    }
    out.clear();
    QueueNode* q = nullptr;
    for (zqouth(&rq.queue, &q); q != nullptr; zqouth(&rq.queue, &q)) {
      auto* nb = reinterpret_cast<KdNeighbour*>(q);
      int32_t j = nb->number;
      if (c->coords && rq.extralen == 4) std::memcpy(&j, kd_extra(nb), 4);
      // Records run from farthest to nearest, without the observation itself.
      if (c->nghfile && j != i) out.push_back({j, q->key});
      q->right = rq.spare;
      rq.spare = q;
    }
    if (c->nghfile) {
      // End mark of this observation's list; it is written even when there are no neighbours.
      out.push_back({0, -1.0});
      hgrp_util_write(c->nghhandle, out.data(), static_cast<int64_t>(out.size() * sizeof(NeighbourRecord)));
    }
    if (count > 0) {
      // A zero radius, from K coincident points, has no logarithm and gives a missing density.
      if (c->kval > 0) c->dens[i] = r > 0 ? d * std::log(r) + c0 - std::log(count) : miss;
      else c->dens[i] = c0 - std::log(count);
    } else {
      c->dens[i] = miss;
    }
  }

  // Rescaling into the exponent range.
  const double limit = std::min(709.78271289339, 708.3964185) - std::log(100.0);
  double lo = kBigDouble, hi = -kBigDouble;
  for (int i = 1; i <= n; ++i)
    if (c->freqs[i] > 0 && !qor_is_missing(c->dens[i])) {
      lo = std::min(lo, c->dens[i]);
      hi = std::max(hi, c->dens[i]);
    }
  double shift = 0;
  // False when no density was computed. For hi = 720 the excess 16.21 takes three steps, so shift
  // is 20.72 and note 113 reports 9. The low end goes first; raising it may push the top over the
  // limit, where it is clipped below.
  if (lo <= hi) {
    if (lo < -limit) shift = -std::ceil((-limit - lo) / kLn1000) * kLn1000;
    else if (hi > limit) shift = std::ceil((hi - limit) / kLn1000) * kLn1000;
  }
  if (shift != 0) xpmlog(kSet, 113, static_cast<int>(std::lround(3 * shift / kLn1000)));
  int32_t clipped = 0;
  std::vector<char> buf(static_cast<size_t>(c->reclen));
  for (int i = 1; i <= n; ++i) {
    // Stays 0 for observations without a density, whose local density then becomes missing.
    double v = 0;
    if (c->freqs[i] > 0 && !qor_is_missing(c->dens[i])) {
      const double e = c->dens[i] - shift;
      if (e > limit) ++clipped;
      v = std::exp(std::min(e, limit));
    }
    c->dens[i] = v;
    char* row = hgrp_row(i, buf.data());
    row_d(row, c->off_gdens) = v;
    row_d(row, c->off_ldens) = v > 0 ? 1 / v : miss;
    hgrp_row_put(i, row);
  }
  if (clipped > 0) xpmlog(kSet, 114, clipped, std::exp(-limit));
  return 0;
}
