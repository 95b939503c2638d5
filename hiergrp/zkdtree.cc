// k-d tree build and search, in memory or on a utility file (see zkdtree.h).
#include "hiergrp/zkdtree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"

// Builds a binary tree over points by splitting ranges at the median of their most variable
// coordinate, then finds the neighbours of a query by descending it. zkdinit sets up the tree,
// zkdtree reorders the items so that each leaf is one contiguous range, and zkdfind fills the
// queue of a request. Nodes hold positions and not items, so the item array or file must keep its
// order between build and search. In file mode the records themselves are moved, through one
// buffer and two work files. zkdterm releases the tree with its pool.
struct KdTree {
  HostMemHandler* pool;         // the tree's own pool
  int64_t n;                    // items
  int d;                        // dimension
  int c;                        // leaf size
  int depth;                    // levels allowed
  int64_t maxnodes;             // node capacity
  int64_t nodes;                // nodes built
  int64_t* lo;                  // leaf: first item; inner: left child
  int64_t* hi;                  // leaf: one past the last item; inner: right child
  int32_t* splitdim;            // -1 for a leaf
  // Items left of the split have a coordinate of at most this value, those right of it at least
  // this value; equal ones can lie on both sides.
  double* splitval;
  KdSource* src;
  // Set while a file build needs its work files; zkdtree releases it when the build ends, whatever
  // the outcome.
  KdSplitWork* work;
};

namespace {

// Its square is about 4.5e307, so it does not overflow, and it stays below the starting limit of a
// K search. An open box is therefore not mistaken for one that contains the ball.
constexpr double kBoxLimit = 6.7039039649715e153;

// A record must begin with its coordinates as doubles; weight and extra bytes are found by their
// own offsets.
inline const double* coords(const char* row) { return reinterpret_cast<const double*>(row); }

// Blocks are not freed one by one; they go with the pool of the tree.
void* tree_alloc(KdTree* t, size_t bytes) { return vmalcp_handler(t->pool, bytes, 2); }

// ---- file records ------------------------------------------------------

bool seek_record(KdSource* s, double record) {
  const int rc = xcpntd(s->file, record * s->reclen);
  if (rc < 0) {
    xpmlog(210, 9, rc);
    return false;
  }
  return true;
}

// Reads count records from a record position, or fails as a whole. A count of zero succeeds
// without touching the file.
bool read_records(KdSource* s, double record, int64_t count, char* buf) {
  if (count <= 0) return true;
  if (!seek_record(s, record)) return false;
  const int64_t bytes = count * s->reclen;
  for (int64_t done = 0; done < bytes;) {
    const int part = static_cast<int>(std::min<int64_t>(bytes - done, 1 << 30));
    const int rc = xcread(s->file, buf + done, part);
    if (rc != 0) {
      xpmlog(210, 8, rc);
      return false;
    }
    done += part;
  }
  return true;
}

bool write_records(void* file, int reclen, double record, int64_t count, const char* buf) {
  if (count <= 0) return true;
  if (xcpntd(file, record * reclen) < 0) {
    xpmlog(210, 9, -1);
    return false;
  }
  const int64_t bytes = count * reclen;
  for (int64_t done = 0; done < bytes;) {
    const int part = static_cast<int>(std::min<int64_t>(bytes - done, 1 << 30));
    const int rc = xcwrite(file, buf + done, part);
    if (rc != 0) {
      xpmlog(210, 9, rc);
      return false;
    }
    done += part;
  }
  return true;
}

// Clears ok on failure but does not set it on success, so a caller can make several calls and test
// once. The value returned after a failure must not be used.
double value_at(KdSource* s, double record, int dim, bool* ok) {
  double v = 0;
  if (!seek_record(s, record) || xcpntd(s->file, record * s->reclen + 8.0 * dim) < 0 ||
      xcread(s->file, &v, 8) != 0) {
    xpmlog(210, 8, -1);
    *ok = false;
  }
  return v;
}

// ---- selection ----------------------------------------------------------

inline double med3(double a, double b, double c) {
  if (a < b) return b < c ? b : (a < c ? c : a);
  return a < c ? a : (b < c ? c : b);
}

// Three-way partition of items[0..size) by coordinate dim around pivot:
// below, equal, above. Sets the counts.
void partition_items(char** items, int64_t size, int dim, double pivot, int64_t* below, int64_t* equal) {
  int64_t lt = 0, i = 0, gt = size;
  while (i < gt) {
    const double v = coords(items[i])[dim];
    if (v < pivot) {
      std::swap(items[lt++], items[i++]);
    } else if (v > pivot) {
      // The item swapped in from the end has not been looked at yet, so i stays where it is.
      std::swap(items[i], items[--gt]);
    } else {
      ++i;
    }
  }
  *below = lt;
  *equal = gt - lt;
}

// Puts the k items with the smallest coordinate values first.
void select_items(char** items, int64_t size, int64_t k, int dim) {
  while (size > 0) {
    // Short ranges are finished by zbubles, keyed at the byte offset of the coordinate: dim 2
    // gives offset 16.
    if (size <= 9) {
      zbubles(items, static_cast<int32_t>(size), -1, 8 * dim);
      return;
    }
    // The pivot is a value from the range, so at least one item equals it and each further pass
    // works on fewer items. k must be at least 1, or the index would be negative.
    const double pivot = med3(coords(items[0])[dim], coords(items[std::min(k, size) - 1])[dim],
                              coords(items[size - 1])[dim]);
    int64_t c = 0, e = 0;
    partition_items(items, size, dim, pivot, &c, &e);
    // The k-th item lies above the pivot, so the lower and equal parts are settled. With 20 items,
    // k = 10, 4 below and 3 equal, the search goes on for k = 3 among the last 13.
    if (c + e < k) {
      items += c + e;
      size -= c + e;
      k -= c + e;
    } else if (c < k) {
      // Position k - 1 falls among the items equal to the pivot, so it already holds the k-th
      // smallest value, which build reads as the split.
      return;
    } else {
      size = c;
    }
  }
}

// Swaps two records of the buffer.
void swap_records(char* a, char* b, int reclen, char* tmp) {
  std::memcpy(tmp, a, reclen);
  std::memcpy(a, b, reclen);
  std::memcpy(b, tmp, reclen);
}

// Rearranges the buffer's records in place so that record i becomes the one
// addr[i] pointed at (cycles of the permutation, one spare record).
void permute_records(char* buffer, int rl, char** addr, int64_t n) {
  std::vector<int64_t> from(static_cast<size_t>(n));
  // from[i] is the index of the record that belongs in slot i; -1 later marks a slot as filled.
  for (int64_t i = 0; i < n; ++i) from[static_cast<size_t>(i)] = (addr[i] - buffer) / rl;
  std::vector<char> tmp(static_cast<size_t>(rl));
  for (int64_t i = 0; i < n; ++i) {
    if (from[static_cast<size_t>(i)] < 0 || from[static_cast<size_t>(i)] == i) continue;
    std::memcpy(tmp.data(), buffer + i * rl, static_cast<size_t>(rl));
    int64_t j = i;
    for (;;) {
      const int64_t k = from[static_cast<size_t>(j)];
      from[static_cast<size_t>(j)] = -1;
      // The cycle is back at its start, whose record was overwritten first and now comes from tmp.
      // With from = 2, 0, 1, slot 0 takes record 2, slot 2 takes record 1 and slot 1 takes the
      // saved record 0.
      if (k == i) {
        std::memcpy(buffer + j * rl, tmp.data(), static_cast<size_t>(rl));
        break;
      }
      std::memcpy(buffer + j * rl, buffer + k * rl, static_cast<size_t>(rl));
      j = k;
    }
  }
  // The pointers now follow the new order, so addr[i] again names record i.
  for (int64_t i = 0; i < n; ++i) addr[i] = buffer + i * rl;
}

// Selection on the file range [first, first + size): passes that read one
// buffer load at a time and split it into the records below, equal to and
// above the pivot; the lower part goes back into the range at a write
// position that never overtakes the reading, the two others to the work
// files, which are then copied behind it.
bool select_file(KdTree* t, double first, int64_t size, int64_t k, int dim) {
  KdSource* s = t->src;
  const int rl = s->reclen;
  std::vector<char> tmp(static_cast<size_t>(rl));
  std::vector<char*> addr;
  while (size > 0) {
    // A range that fits the buffer is settled in one load and written back in place.
    if (size <= s->capacity) {
      if (!read_records(s, first, size, s->buffer)) return false;
      addr.resize(static_cast<size_t>(size) + 1);
      for (int64_t i = 0; i < size; ++i) addr[static_cast<size_t>(i)] = s->buffer + i * rl;
      select_items(addr.data(), size, k, dim);
      permute_records(s->buffer, rl, addr.data(), size);
      return write_records(s->file, rl, first, size, s->buffer);
    }
    bool ok = true;
    const double pivot = med3(value_at(s, first, dim, &ok), value_at(s, first + (std::min(k, size) - 1), dim, &ok),
                              value_at(s, first + (size - 1), dim, &ok));
    if (!ok) return false;
    // The work files are opened at the first range too large for the buffer and kept for later
    // ranges. Each pass overwrites them from record 0, and its counts tell how much is current.
    if (t->work == nullptr) {
      t->work = zsplint();
      if (t->work == nullptr) return false;
    }
    if (t->work->equal == nullptr && (t->work->equal = zutcre8()) == nullptr) return false;
    if (t->work->above == nullptr && (t->work->above = zutcre8()) == nullptr) return false;
    int64_t below = 0, equal = 0, above = 0;
    double wpos = first;
    for (int64_t done = 0; done < size;) {
      const int64_t load = std::min<int64_t>(s->capacity, size - done);
      if (!read_records(s, first + done, load, s->buffer)) return false;
      done += load;
      // Dutch-flag partition of the load's records.
      int64_t lt = 0, i = 0, gt = load;
      while (i < gt) {
        const double v = coords(s->buffer + i * rl)[dim];
        if (v < pivot) {
          if (lt != i) swap_records(s->buffer + lt * rl, s->buffer + i * rl, rl, tmp.data());
          ++lt;
          ++i;
        } else if (v > pivot) {
          --gt;
          if (gt != i) swap_records(s->buffer + i * rl, s->buffer + gt * rl, rl, tmp.data());
        } else {
          ++i;
        }
      }
      // At most as many records go back as have been read, so wpos stays at or behind first + done
      // and unread records survive.
      if (!write_records(s->file, rl, wpos, lt, s->buffer)) return false;
      wpos += static_cast<double>(lt);
      if (!write_records(t->work->equal, rl, static_cast<double>(equal), gt - lt, s->buffer + lt * rl)) return false;
      if (!write_records(t->work->above, rl, static_cast<double>(above), load - gt, s->buffer + gt * rl)) return false;
      below += lt;
      equal += gt - lt;
      above += load - gt;
    }
    // Equal, then above, behind the lower part.
    auto concat = [&](void* from, int64_t count) {
      for (int64_t done = 0; done < count;) {
        const int64_t load = std::min<int64_t>(s->capacity, count - done);
        KdSource w = *s;
        // A copy of the source with another file handle lets read_records serve the work file with
        // the same record length.
        w.file = from;
        if (!read_records(&w, static_cast<double>(done), load, s->buffer)) return false;
        if (!write_records(s->file, rl, wpos, load, s->buffer)) return false;
        wpos += static_cast<double>(load);
        done += load;
      }
      return true;
    };
    // Equal must come before above, since both calls advance the same wpos.
    if (!concat(t->work->equal, equal) || !concat(t->work->above, above)) return false;
    // As in select_items, but moving the file position: with 300 below, 50 equal and k = 500 of
    // 1000, the next pass starts 350 records further on with size 650 and k = 150.
    if (below + equal < k) {
      first += static_cast<double>(below + equal);
      size -= below + equal;
      k -= below + equal;
    } else if (below < k) {
      return true;
    } else {
      size = below;
    }
  }
  return true;
}

// ---- build ---------------------------------------------------------------

// The coordinate whose sum of squares minus squared sum over the count is
// largest (the first on equal values); -1 when none is positive.
int largest_variance(const std::vector<double>& sum, const std::vector<double>& ssq, int64_t size, int d) {
  int best = -1;
  double bestv = 0;
  for (int j = 0; j < d; ++j) {
    // Offsets 0, 1 and 2 have sum 3 and squares 5, which gives 5 - 9 / 3 = 2.
    const double v = ssq[static_cast<size_t>(j)] - sum[static_cast<size_t>(j)] * sum[static_cast<size_t>(j)] / size;
    if (v > bestv) {
      bestv = v;
      best = j;
    }
  }
  return best;
}

// Coordinate of largest variance of a range (-1 when none has any).
int maxvar_items(char** items, int64_t size, int d, std::vector<double>& sum, std::vector<double>& ssq) {
  std::fill(sum.begin(), sum.end(), 0.0);
  std::fill(ssq.begin(), ssq.end(), 0.0);
  // Differences from the first item leave the spread unchanged but keep the sums small, which
  // loses less precision when the coordinates are large and close together. The range must not be
  // empty.
  const double* x0 = coords(items[0]);
  for (int64_t i = 0; i < size; ++i) {
    const double* x = coords(items[i]);
    for (int j = 0; j < d; ++j) {
      const double v = x[j] - x0[j];
      sum[static_cast<size_t>(j)] += v;
      ssq[static_cast<size_t>(j)] += v * v;
    }
  }
  return largest_variance(sum, ssq, size, d);
}

// Does the work of maxvar_items one buffer load at a time. A read failure clears ok and returns
// -1, so the caller must test ok before it takes -1 for a range without spread.
int maxvar_file(KdTree* t, double first, int64_t size, std::vector<double>& sum, std::vector<double>& ssq,
                bool* ok) {
  KdSource* s = t->src;
  const int d = t->d;
  std::fill(sum.begin(), sum.end(), 0.0);
  std::fill(ssq.begin(), ssq.end(), 0.0);
  std::vector<double> x0(static_cast<size_t>(d));
  for (int64_t done = 0; done < size;) {
    const int64_t load = std::min<int64_t>(s->capacity, size - done);
    if (!read_records(s, first + done, load, s->buffer)) {
      *ok = false;
      return -1;
    }
    // The reference point is copied because the next load overwrites the buffer.
    if (done == 0) std::memcpy(x0.data(), s->buffer, sizeof(double) * d);
    for (int64_t i = 0; i < load; ++i) {
      const double* x = coords(s->buffer + i * s->reclen);
      for (int j = 0; j < d; ++j) {
        const double v = x[j] - x0[static_cast<size_t>(j)];
        sum[static_cast<size_t>(j)] += v;
        ssq[static_cast<size_t>(j)] += v * v;
      }
    }
    done += load;
  }
  return largest_variance(sum, ssq, size, d);
}

// Iterative build with an explicit stack; file = build on the source file.
int build(KdTree* t, char** items, bool file) {
  struct Job {
    int64_t node, lo, hi;
    int level;
  };
  std::vector<Job> stack;
  std::vector<double> sum(static_cast<size_t>(t->d)), ssq(static_cast<size_t>(t->d));
  t->nodes = 1;
  stack.push_back({0, 0, t->n, 1});
  while (!stack.empty()) {
    const Job j = stack.back();
    stack.pop_back();
    if (j.level > t->depth) {
      xebug("kdtree : level > depth");
      return 0;
    }
    const int64_t size = j.hi - j.lo;
    // A node starts as a leaf over its range. lo and hi change their meaning to child numbers once
    // a split has succeeded.
    t->lo[j.node] = j.lo;
    t->hi[j.node] = j.hi;
    t->splitdim[j.node] = -1;
    if (size <= t->c) continue;
    bool ok = true;
    const int dim = file ? maxvar_file(t, static_cast<double>(j.lo), size, sum, ssq, &ok)
                         : maxvar_items(items + j.lo, size, t->d, sum, ssq);
    if (!ok) return 0;
    // When no coordinate has positive spread, as with identical points, the node stays a leaf even
    // if it holds more than c items.
    if (dim < 0) continue;
    // The left child takes the odd item: 25 items split into 13 and 12.
    const int64_t k = (size + 1) / 2;
    double split = 0;
    if (file) {
      if (!select_file(t, static_cast<double>(j.lo), size, k, dim)) return 0;
      // After the selection the last record of the left half holds its largest value in this
      // coordinate.
      split = value_at(t->src, static_cast<double>(j.lo + k - 1), dim, &ok);
      if (!ok) return 0;
    } else {
      select_items(items + j.lo, size, k, dim);
      split = coords(items[j.lo + k - 1])[dim];
    }
    if (t->nodes + 2 > t->maxnodes) {
      xebug("kdtree : level > depth");
      return 0;
    }
    const int64_t left = t->nodes++, right = t->nodes++;
    t->splitdim[j.node] = dim;
    t->splitval[j.node] = split;
    t->lo[j.node] = left;
    t->hi[j.node] = right;
    // The right child is pushed first, so the left one is taken off the stack next and ranges are
    // handled from low to high positions.
    stack.push_back({right, j.lo + k, j.hi, j.level + 1});
    stack.push_back({left, j.lo, j.lo + k, j.level + 1});
  }
  return 1;
}

// ---- search --------------------------------------------------------------

struct Search {
  KdTree* t;
  char** items;
  KdRequest* rq;
  // Squared distance beyond which items and boxes are skipped. It is fixed for a pure radius
  // search and shrinks during a K search.
  double limit;
  // Sum of the weights in the queue, which is compared with K; it equals the number of neighbours
  // when each weight is 1.
  double count;
  double r2;
  // Box of the node being visited, narrowed and restored by search.
  std::vector<double> lo, hi;
  // Leaf records are read here, apart from the buffer of the source.
  std::vector<char> leafbuf;
  bool failed = false;
};

KdNeighbour* new_node(KdRequest* rq) {
  // Spare nodes are reused whatever size they were allocated with, so extralen must not grow while
  // a request still holds spares.
  if (rq->spare != nullptr) {
    QueueNode* n = rq->spare;
    rq->spare = n->right;
    return reinterpret_cast<KdNeighbour*>(n);
  }
  // The extra bytes are rounded up to a multiple of 8: 12 become 16.
  const size_t bytes = sizeof(KdNeighbour) + static_cast<size_t>((rq->extralen + 7) / 8 * 8);
  return static_cast<KdNeighbour*>(vmalcp_handler(rq->pool, bytes, 0));
}

void free_node(KdRequest* rq, QueueNode* n) {
  n->right = rq->spare;
  rq->spare = n;
}

// Drops the farthest neighbours while the rest still count K; ties with the
// new farthest stay.
void trim_queue(Search& s) {
  KdRequest* rq = s.rq;
  QueueNode* removed = nullptr;
  for (;;) {
    QueueNode* top = rq->queue;
    if (top == nullptr) break;
    const double w = reinterpret_cast<KdNeighbour*>(top)->weight;
    // A neighbour within the requested radius is kept even when K is already met without it.
    if (!(s.count - w >= rq->k && top->key > s.r2)) break;
    QueueNode* out = nullptr;
    zqouth(&rq->queue, &out);
    s.count -= w;
    out->right = removed;  // chain of removed nodes (left is cleared by zqrem)
    removed = out;
  }
  // Taken once before the loop, so nodes put back do not widen the tolerance for the next ones.
  const double topkey = rq->queue != nullptr ? rq->queue->key : 0.0;
  while (removed != nullptr) {
    QueueNode* n = removed;
    removed = n->right;
    // Brings back what ties with the new farthest. With K = 2, unit weights and keys 1, 4, 4, one
    // 4 is removed, the other becomes the top, and the first returns, leaving a count of 3.
    if (rq->queue != nullptr && n->key - topkey <= topkey * 1000 * 1.110223024625157e-16) {
      zqinh(&rq->queue, n);
      s.count += reinterpret_cast<KdNeighbour*>(n)->weight;
    } else {
      free_node(rq, n);
    }
  }
  // Until the weights reach K the limit stays as it was, so farther items are still accepted.
  if (s.count >= rq->k && rq->queue != nullptr) s.limit = std::max(s.r2, rq->queue->key);
}

void visit_item(Search& s, const char* row, int64_t position) {
  const double* q = s.rq->query;
  const double* x = coords(row);
  const int d = s.t->d;
  // The small allowance keeps ties that rounding puts just above the limit. At the starting limit
  // of a K search the sum overflows to infinity, so no finite distance is refused.
  const double stop = s.limit + s.limit * 1.110223024625157e-13;
  double sum = 0;
  int j = 0;
  for (; j + 4 <= d; j += 4) {
    const double a = x[j] - q[j], b = x[j + 1] - q[j + 1], c = x[j + 2] - q[j + 2], e = x[j + 3] - q[j + 3];
    sum += a * a + b * b + c * c + e * e;
    // A partial sum can only grow, so a far item is given up early. With d = 10 the test comes
    // after 4 and 8 coordinates and once more at the end.
    if (sum > stop) return;
  }
  for (; j < d; ++j) {
    const double a = x[j] - q[j];
    sum += a * a;
  }
  if (sum > stop) return;
  KdRequest* rq = s.rq;
  KdNeighbour* n = new_node(rq);
  if (n == nullptr) {
    s.failed = true;
    return;
  }
  n->node.key = sum;
  // Numbers are 1-based positions in the order the build left, not in the order the items first
  // had.
  n->node.id = static_cast<int32_t>(position + 1);
  n->number = static_cast<int32_t>(position + 1);
  n->weight = rq->weightoff >= 0 ? *reinterpret_cast<const double*>(row + rq->weightoff) : 1.0;
  // Copied because the row may lie in leafbuf, which the next load overwrites.
  if (rq->extralen > 0) std::memcpy(kd_extra(n), row + rq->extraoff, static_cast<size_t>(rq->extralen));
  zqinh(&rq->queue, &n->node);
  s.count += n->weight;
  // With K zero everything within the radius stays in the queue.
  if (rq->k > 0) trim_queue(s);
}

void visit_leaf(Search& s, int64_t node) {
  KdTree* t = s.t;
  const int64_t lo = t->lo[node], hi = t->hi[node];
  if (t->src == nullptr || t->src->file == nullptr) {
    for (int64_t i = lo; i < hi && !s.failed; ++i) visit_item(s, s.items[i], i);
    return;
  }
  KdSource* src = t->src;
  // Leaves of identical points can exceed the leaf size, so a leaf may take several loads.
  const int64_t cap = std::max<int64_t>(1, static_cast<int64_t>(s.leafbuf.size()) / src->reclen);
  for (int64_t i = lo; i < hi && !s.failed;) {
    const int64_t load = std::min(cap, hi - i);
    if (!read_records(src, static_cast<double>(i), load, s.leafbuf.data())) {
      s.failed = true;
      return;
    }
    for (int64_t k = 0; k < load && !s.failed; ++k) visit_item(s, s.leafbuf.data() + k * src->reclen, i + k);
    i += load;
  }
}

// True when the ball of the current limit lies inside the box.
bool ball_within_bounds(const Search& s) {
  const double* q = s.rq->query;
  for (int j = 0; j < s.t->d; ++j) {
    const double a = q[j] - s.lo[static_cast<size_t>(j)], b = s.hi[static_cast<size_t>(j)] - q[j];
    // A ball that only touches a side counts as not inside, so ties just across that side are
    // still looked for.
    if (a * a <= s.limit || b * b <= s.limit) return false;
  }
  return true;
}

// True when the box comes within the limit of the query.
bool bounds_overlap_ball(const Search& s) {
  const double* q = s.rq->query;
  double sum = 0;
  for (int j = 0; j < s.t->d; ++j) {
    double e = 0;
    if (q[j] < s.lo[static_cast<size_t>(j)]) e = s.lo[static_cast<size_t>(j)] - q[j];
    else if (q[j] > s.hi[static_cast<size_t>(j)]) e = q[j] - s.hi[static_cast<size_t>(j)];
    // Adds up the squared distance from the query to the nearest point of the box; a query inside
    // the box gives 0.
    sum += e * e;
    if (sum > s.limit) return false;
  }
  return true;
}

// Returns true when the search is complete.
bool search(Search& s, int64_t node) {
  KdTree* t = s.t;
  const int dim = t->splitdim[node];
  if (dim < 0) {
    visit_leaf(s, node);
    // If the ball lies inside this box, nothing outside it can be closer and the whole search
    // ends. A failure returns true as well, to stop the descent.
    return s.failed || ball_within_bounds(s);
  }
  const double split = t->splitval[node];
  const bool right = s.rq->query[dim] >= split;
  const int64_t nearc = right ? t->hi[node] : t->lo[node];
  const int64_t farc = right ? t->lo[node] : t->hi[node];
  // The near child shares the box of its parent except for the side at the split.
  double& bound = right ? s.lo[static_cast<size_t>(dim)] : s.hi[static_cast<size_t>(dim)];
  double saved = bound;
  bound = split;
  // The box is left narrowed here, which does no harm because true ends the calls above as well.
  if (search(s, nearc)) return true;
  bound = saved;
  double& other = right ? s.hi[static_cast<size_t>(dim)] : s.lo[static_cast<size_t>(dim)];
  saved = other;
  other = split;
  // Tested after the near side, whose neighbours may have shrunk the limit enough to rule out the
  // far box.
  if (bounds_overlap_ball(s) && search(s, farc)) return true;
  other = saved;
  return ball_within_bounds(s);
}

}  // namespace

KdTree* zkdalloc(int64_t n, int d, int c) {
  // Without a given leaf size, three dimensions give leaves of up to 30 items.
  if (c <= 0) c = 10 * d;
  HostMemHandler* pool = xmpoolc(0, 1024, 0);
  if (pool == nullptr) {
    xmemmsg(0);
    return nullptr;
  }
  auto* t = static_cast<KdTree*>(vmalcp_handler(pool, sizeof(KdTree), 2));
  if (t == nullptr) {
    xmemmsg(0);
    xmpoold(pool);
    return nullptr;
  }
  t->pool = pool;
  t->n = n;
  t->d = d;
  // Keeps the leaf size between 1 and n; an empty set gets 1, which avoids a division by zero
  // below.
  t->c = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(n, c)));
  const int e = zilog2((n + t->c - 1) / t->c);
  t->depth = e + 1;
  // Room for a full tree of e + 1 levels: e = 3 gives 16 slots for at most 15 nodes.
  t->maxnodes = (int64_t{2} << e);
  t->lo = static_cast<int64_t*>(tree_alloc(t, 8 * static_cast<size_t>(t->maxnodes)));
  t->hi = static_cast<int64_t*>(tree_alloc(t, 8 * static_cast<size_t>(t->maxnodes)));
  t->splitdim = static_cast<int32_t*>(tree_alloc(t, 4 * static_cast<size_t>(t->maxnodes)));
  t->splitval = static_cast<double*>(tree_alloc(t, 8 * static_cast<size_t>(t->maxnodes)));
  if (t->lo == nullptr || t->hi == nullptr || t->splitdim == nullptr || t->splitval == nullptr) {
    xmemmsg(0);
    xmpoold(pool);
    return nullptr;
  }
  for (int64_t k = 0; k < t->maxnodes; ++k) t->splitdim[k] = -1;
  return t;
}

int zkdbfalloc(KdSource* s, HostMemHandler* pool) {
  int64_t cap = s->capacity;
  if (cap > 0) {
    // A requested capacity is cut to the file: 5000 records asked for 1000 present become 1000.
    cap = std::min<int64_t>(cap, std::max<int64_t>(s->n, 1));
  } else {
    // Otherwise at most half of what xmsize reports, less 100 bytes, is used, and no more than the
    // whole file needs.
    const double avail = (xmsize(pool) - 100) / 2;
    cap = static_cast<int64_t>(std::min(avail, static_cast<double>(s->reclen) * static_cast<double>(s->n)) /
                               s->reclen);
    cap = std::max<int64_t>(cap, 1);
  }
  s->buffer = static_cast<char*>(vmalcp_handler(pool, static_cast<size_t>(cap * s->reclen), 4));
  if (s->buffer == nullptr) {
    xmemmsg(0);
    return 1;
  }
  // The later loads trust this number, so it must match the buffer just allocated.
  s->capacity = static_cast<int32_t>(cap);
  return 0;
}

KdTree* zkdinit(KdSource* source, int d, int bucket) {
  KdTree* t = zkdalloc(source->n, d, bucket);
  if (t == nullptr) return nullptr;
  t->src = source;
  // A buffer the caller has already set is used as it is.
  if (source->file != nullptr && source->buffer == nullptr && zkdbfalloc(source, t->pool) != 0) {
    xmpoold(t->pool);
    return nullptr;
  }
  return t;
}

// Returns 1 when the tree is ready and 0 on failure. In memory the pointers in items are reordered
// while the records stay in place.
int zkdtree(KdTree* t, char** items) {
  KdSource* s = t->src;
  if (t->n == 0) return 1;
  if (s == nullptr || s->file == nullptr) return build(t, items, false);
  if (s->n <= s->capacity) {
    // The whole file fits the buffer: read, build in memory, write back.
    s->first = 0;
    if (!seek_record(s, 0)) return 0;
    char* first = nullptr;
    const int64_t got = zkduin(s, &first);
    if (got != s->n) return 0;
    std::vector<char*> addr(static_cast<size_t>(s->n) + 1, nullptr);
    for (int64_t i = 0; i < s->n; ++i) addr[static_cast<size_t>(i)] = s->buffer + i * s->reclen;
    KdSource* saved = t->src;
    t->src = nullptr;
    const int ok = build(t, addr.data(), false);
    // The source is put back before the result is tested, so that a failed build leaves the tree
    // attached to it.
    t->src = saved;
    if (!ok) return 0;
    // The build has sorted pointers only. Searches read by file position, so the records must take
    // the same order before they are written back.
    permute_records(s->buffer, s->reclen, addr.data(), s->n);
    return write_records(s->file, s->reclen, 0, s->n, s->buffer) ? 1 : 0;
  }
  const int ok = build(t, nullptr, true);
  zspltrm(t->work);
  t->work = nullptr;
  return ok;
}

// Returns the summed weight of the neighbours found, or -1 when a read or an allocation failed.
// The count starts at 0 but the queue is not emptied, so zkdclear must run between two queries of
// one request.
double zkdfind(KdTree* t, char** items, KdRequest* rq) {
  Search s;
  s.t = t;
  s.items = items;
  s.rq = rq;
  s.r2 = rq->r * rq->r;
  // A K search starts without a bound and gets one from trim_queue once enough weight is
  // collected.
  s.limit = rq->k == 0 ? s.r2 : 1.7976931348623157e308;
  s.count = 0;
  s.lo.assign(static_cast<size_t>(t->d), -kBoxLimit);
  s.hi.assign(static_cast<size_t>(t->d), kBoxLimit);
  if (t->src != nullptr && t->src->file != nullptr)
    s.leafbuf.resize(static_cast<size_t>(std::max(t->c, 1)) * t->src->reclen);
  // An empty tree has no root, so it is not searched and the result is 0.
  if (t->n > 0) search(s, 0);
  if (s.failed) return -1;
  return s.count;
}

// Moves the neighbours to the spare list, where the next query finds them; pointers to them must
// not be used afterwards.
void zkdclear(KdRequest* rq) {
  QueueNode* n = nullptr;
  for (zqouth(&rq->queue, &n); n != nullptr; zqouth(&rq->queue, &n)) free_node(rq, n);
}

void zkdterm(KdTree* t, KdSource* source) {
  if (t != nullptr) {
    // The tree record lies in its own pool, so the work files are closed before the pool goes.
    zspltrm(t->work);
    if (source != nullptr && source->buffer != nullptr) source->buffer = nullptr;  // from the tree's pool
    xmpoold(t->pool);
  }
}

// Delivers the next load and advances first. 250 records with a capacity of 100 come as 100, 100
// and 50, then 0; a read failure gives -1 and leaves first unchanged.
int64_t zkduin(KdSource* s, char** items) {
  const int64_t want = std::min<int64_t>(s->capacity, s->n - static_cast<int64_t>(s->first));
  if (want <= 0) return 0;
  if (!read_records(s, s->first, want, s->buffer)) return -1;
  s->first += static_cast<double>(want);
  s->pending = static_cast<int32_t>(want);
  *items = s->buffer;
  return want;
}

// Writes at first and advances it. With items null the pending records of the buffer are written,
// otherwise the records of a pointer list that must end with null.
int64_t zkduout(KdSource* s, char** items) {
  if (s->file == nullptr && (s->file = zutcre8()) == nullptr) return -1;
  if (items == nullptr) {
    if (!write_records(s->file, s->reclen, s->first, s->pending, s->buffer)) return -1;
    s->first += s->pending;
    const int64_t n = s->pending;
    // A second call without a new load therefore writes nothing and returns 0.
    s->pending = 0;
    return n;
  }
  int64_t n = 0;
  for (; items[n] != nullptr; ++n)
    if (!write_records(s->file, s->reclen, s->first + static_cast<double>(n), 1, items[n])) return -1;
  s->first += static_cast<double>(n);
  return n;
}

KdSplitWork* zsplint() {
  // The record comes from the task handler and not from the pool of a tree, so zspltrm has to free
  // it.
  HostMemHandler* h = v_global_gcb_anchor->task_handler;
  auto* w = static_cast<KdSplitWork*>(vmalcp_handler(h, sizeof(KdSplitWork), 2));
  if (w == nullptr) {
    xmemmsg(0);
    return nullptr;
  }
  w->equal = w->above = nullptr;
  return w;
}

void zspltrm(KdSplitWork* w) {
  if (w == nullptr) return;
  // Either file can be missing when opening it failed or no range was too large for the buffer.
  if (w->equal != nullptr) xcclose(w->equal, 1);
  if (w->above != nullptr) xcclose(w->above, 1);
  vmfree_handler(v_global_gcb_anchor->task_handler, w, -1, 4);
}
