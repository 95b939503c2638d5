// Multiple selection by three-way partitioning with the keys equal to the
// pivot parked at both ends of the segment. Pending segments sit on an
// explicit stack; the part with fewer targets is always taken next, so the
// stack never holds more than about log2(m) + 1 entries for m ranks.
#include "classlib/zqpsort.h"

#include <cstring>

namespace {

// Holds the arrays of one selection run and keeps them in step. select stores each target position
// in values, where it stays until set overwrites it with the result, so a slot must not be read as
// a target after that. Each pending segment owns its own run of slots, j0 to j1. Partitioning cuts
// segments down until at most ten keys remain, then insertion_sort and resolve_sorted finish them.
template <typename T>
struct Selection {
  T* x;
  T* w;
  unsigned char* records;
  int32_t record_size;
  void* buffer;
  T* values;
  T* next;

  // Key, weight and record move together. The early return matters for records: partitioning does
  // ask for i == j, and memcpy must not be given overlapping blocks.
  void exchange(int32_t i, int32_t j) {
    if (i == j) return;
    const T t = x[i];
    x[i] = x[j];
    x[j] = t;
    if (w) {
      const T u = w[i];
      w[i] = w[j];
      w[j] = u;
    }
    if (records) {
      // Widened before multiplying, so the byte offset is not limited to 32 bits.
      unsigned char* a = records + static_cast<size_t>(i) * record_size;
      unsigned char* b = records + static_cast<size_t>(j) * record_size;
      std::memcpy(buffer, a, record_size);
      std::memcpy(a, b, record_size);
      std::memcpy(b, buffer, record_size);
    }
  }

  void set(int32_t j, T value, T following) {
    values[j] = value;
    if (next) next[j] = following;
  }

  // Returns one of the segment's own keys, so at least one key equals the pivot and drops out of
  // both parts. For keys 5, 1, 3 the tests 5 < 1 and 5 < 3 fail, 1 < 3 holds, and the result is 3.
  T median3(int32_t i, int32_t j, int32_t k) const {
    const T a = x[i], b = x[j], c = x[k];
    if (a < b) return b < c ? b : (a < c ? c : a);
    return a < c ? a : (b < c ? c : b);
  }

  static T median(T a, T b, T c) {
    if (a < b) return b < c ? b : (a < c ? c : a);
    return a < c ? a : (b < c ? c : b);
  }

  // Weight (or count) of x[i .. j].
  double mass(int32_t i, int32_t j) const {
    if (!w) return j >= i ? static_cast<double>(j - i + 1) : 0.0;
    double s = 0.0;
    for (int32_t k = i; k <= j; ++k) s += w[k];
    return s;
  }

  void insertion_sort(int32_t lo, int32_t hi) {
    for (int32_t i = lo + 1; i <= hi; ++i)
      for (int32_t k = i; k > lo && x[k] < x[k - 1]; --k) exchange(k, k - 1);
  }

  // Targets j0 .. j1 of a sorted segment [lo, hi] with base.
  void resolve_sorted(int32_t lo, int32_t hi, int32_t j0, int32_t j1, double base) {
    if (!w) {
      for (int32_t j = j0; j <= j1; ++j) {
        int32_t p = static_cast<int32_t>(values[j] - base);  // 1-based position
        if (p < 1) p = 1;
        if (p > hi - lo + 1) p = hi - lo + 1;
        set(j, x[lo + p - 1], x[lo + p <= hi ? lo + p : hi]);
      }
      return;
    }
    // Targets never decrease, so k and below carry over from one to the next. With weights {2, 3}
    // and base 0, target 2 ends exactly on the first weight and gives x[lo] with x[lo + 1] as
    // next; target 4 falls inside the second and gives x[lo + 1] for both.
    int32_t k = lo;
    double below = base;
    for (int32_t j = j0; j <= j1; ++j) {
      const double t = values[j];
      for (;;) {
        if (k > hi) {  // beyond the total weight: the last value
          set(j, x[hi], x[hi]);
          break;
        }
        const double r = t - below;
        if (r < w[k]) {
          set(j, x[k], x[k]);
          break;
        }
        if (r == w[k]) {
          set(j, x[k], k < hi ? x[k + 1] : x[k]);
          break;
        }
        below += w[k];
        ++k;
      }
    }
  }
};

struct Pending {
  int32_t lo, hi, j0, j1;
  // Count or weight of all keys ordered before this segment. It cannot be derived from lo, because
  // keys equal to a pivot stay parked at the ends. With 12 keys, 4 smaller and 3 equal (two parked
  // left, one right), the greater part starts at index 6 but has base 7.
  double base;
};

template <typename T>
int32_t select(int32_t n, T* x, T* weights, int32_t m, const double* ranks, T* values, T* next,
               void* records, int32_t record_size, void* swap_buffer) {
  if (n < 1 || m < 1 || !(ranks[0] >= 0.0)) return -1;
  for (int32_t i = 1; i < m; ++i)
    if (ranks[i] < ranks[i - 1]) return -1;
  if (!weights && ranks[m - 1] > (next ? n - 2 : n - 1)) return -1;
  if (records && (record_size <= 0 || swap_buffer == nullptr)) return -1;

  Selection<T> sel{x, weights, static_cast<unsigned char*>(records), record_size, swap_buffer,
                   values, next};
  // Targets count from 1, so they compare directly with cumulative counts: ranks {0, 2, 4} become
  // {1, 3, 5}.
  for (int32_t i = 0; i < m; ++i) values[i] = static_cast<T>(ranks[i] + 1.0);

  // Since m is below 2^31 and the segment taken next has at most half the targets, about 32
  // entries suffice. The bound depends on the push order at the end of the loop.
  Pending stack[72];
  int32_t depth = 0;
  stack[depth++] = {0, n - 1, 0, m - 1, 0.0};
  while (depth > 0) {
    const Pending e = stack[--depth];
    const int32_t lo = e.lo, hi = e.hi, s = hi - lo + 1;
    if (s == 1) {
      for (int32_t j = e.j0; j <= e.j1; ++j) sel.set(j, x[lo], x[lo]);
      continue;
    }
    if (s <= 10) {
      sel.insertion_sort(lo, hi);
      sel.resolve_sorted(lo, hi, e.j0, e.j1, e.base);
      continue;
    }
    T v;
    if (s <= 40) {
      v = sel.median3(lo, lo + s / 2, hi);
    } else {
      const int32_t eighth = s / 8, quarter = s / 4, c = lo + s / 2;
      v = Selection<T>::median(sel.median3(lo, lo + eighth, lo + quarter),
                               sel.median3(c - eighth, c, c + eighth),
                               sel.median3(hi - quarter, hi - eighth, hi));
    }
    // During the scan lo .. a-1 and d+1 .. hi equal v, a .. b-1 are smaller, c+1 .. d are greater,
    // and b .. c are still untested.
    int32_t a = lo, b = lo, c = hi, d = hi;
    for (;;) {
      while (b <= c && !(v < x[b])) {
        if (x[b] == v) sel.exchange(a++, b);
        ++b;
      }
      while (c >= b && !(x[c] < v)) {
        if (x[c] == v) sel.exchange(c, d--);
        --c;
      }
      if (c <= b) break;
      sel.exchange(b++, c--);
    }
    if (a > d) {  // every key equals the pivot
      for (int32_t j = e.j0; j <= e.j1; ++j) sel.set(j, v, v);
      continue;
    }
    // Last smaller key: from where the partition stopped, back over keys not below v.
    int32_t last = (c > hi) ? hi : c;
    while (last >= a && !(x[last] < v)) --last;
    // With base 0, 4 smaller and 3 equal keys, below is 4 and through is 7: target 3 descends
    // left, 4 is the largest smaller key, 5 to 7 are the pivot, and 8 descends right.
    const double below = e.base + sel.mass(a, last);
    const double through = below + sel.mass(lo, a - 1) + sel.mass(d + 1, hi);

    int32_t j = e.j0;
    const int32_t smaller_first = j;
    while (j <= e.j1 && values[j] < below) ++j;
    const int32_t smaller_end = j;  // targets [smaller_first, smaller_end) lie below
    Pending parts[2];
    int32_t nparts = 0;
    if (smaller_end > smaller_first) {
      if (last == a) {
        for (int32_t i = smaller_first; i < smaller_end; ++i) sel.set(i, x[a], x[a]);
      } else {
        parts[nparts++] = {a, last, smaller_first, smaller_end - 1, e.base};
      }
    }
    // A target ending exactly on the smaller part has its next value outside that part, so it is
    // settled here by a scan. Pending segments therefore hold no target at their very end unless
    // it is also the end of the whole array.
    if (j <= e.j1 && values[j] == below && last >= a) {
      T largest = x[a];
      for (int32_t i = a + 1; i <= last; ++i)
        if (largest < x[i]) largest = x[i];
      while (j <= e.j1 && values[j] == below) sel.set(j++, largest, v);
    }
    const bool greater_empty = last + 1 > d;
    // Without next, a target equal to through is simply v. With next it also needs the smallest
    // greater key, or v itself when no greater key exists.
    if (!next) {
      while (j <= e.j1 && values[j] <= through) sel.set(j++, v, v);
      if (!greater_empty && last + 1 == d) {
        while (j <= e.j1) sel.set(j++, x[d], x[d]);
      }
    } else {
      while (j <= e.j1 && values[j] < through) sel.set(j++, v, v);
      if (j <= e.j1 && values[j] == through) {
        T smallest = v;
        if (!greater_empty) {
          smallest = x[last + 1];
          for (int32_t i = last + 2; i <= d; ++i)
            if (x[i] < smallest) smallest = x[i];
        }
        while (j <= e.j1 && values[j] == through) sel.set(j++, v, smallest);
      }
    }
    if (j <= e.j1) {
      if (greater_empty) {  // targets beyond the total weight
        while (j <= e.j1) sel.set(j++, v, v);
      } else {
        parts[nparts++] = {last + 1, d, j, e.j1, through};
      }
    }
    // The part with more targets waits; the other is taken next.
    if (nparts == 2 && parts[0].j1 - parts[0].j0 < parts[1].j1 - parts[1].j0) {
      stack[depth++] = parts[1];
      stack[depth++] = parts[0];
    } else {
      for (int32_t i = 0; i < nparts; ++i) stack[depth++] = parts[i];
    }
  }
  return 0;
}

}  // namespace

// Runs select on doubles and hands back its return code unchanged.
int32_t zqpsort(int32_t n, double* x, double* weights, int32_t m, const double* ranks,
                double* values, double* next, void* records, int32_t record_size,
                void* swap_buffer) {
  return select(n, x, weights, m, ranks, values, next, records, record_size, swap_buffer);
}

int32_t zqpsorf(int32_t n, float* x, float* weights, int32_t m, const double* ranks,
                float* values, float* next, void* records, int32_t record_size,
                void* swap_buffer) {
  return select(n, x, weights, m, ranks, values, next, records, record_size, swap_buffer);
}
