// In-place sort of items by a 64-bit key word, most significant byte first,
// with a comparison sort for the small or equal groups the bytes leave.
// Sorts of many records (the host sort, the sort library's in-memory sort)
// use it on their (key word, reference) entries: no second area as large as
// the entries is needed, and uniform keys take a few passes where a
// comparison sort takes log n.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qor {

// Sorts a[0 .. n) by less, which must order first by key(item) (a uint64_t)
// and may break ties by anything else. Items whose keys agree above bit
// shift + 8 are sorted by the byte at shift and below; callers pass 56.
template <class T, class Key, class Less>
void radix_sort(T* a, size_t n, int shift, const Key& key, const Less& less) {
  constexpr size_t kSmall = 64;
  for (;;) {
    if (n <= kSmall) {
      for (size_t i = 1; i < n; ++i) {
        T v = std::move(a[i]);
        size_t j = i;
        for (; j > 0 && less(v, a[j - 1]); --j) a[j] = std::move(a[j - 1]);
        a[j] = std::move(v);
      }
      return;
    }
    if (shift < 0) {
      std::sort(a, a + n, less);
      return;
    }
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[(key(a[i]) >> shift) & 0xFF];
    // One byte value throughout: go on with the next byte.
    if (count[(key(a[0]) >> shift) & 0xFF] == n) {
      shift -= 8;
      continue;
    }
    size_t head[256], end[256];
    size_t at = 0;
    for (int b = 0; b < 256; ++b) {
      head[b] = at;
      at += count[b];
      end[b] = at;
    }
    // Each item is moved straight to its byte's group (cycles of swaps).
    for (int b = 0; b < 256; ++b) {
      while (head[b] < end[b]) {
        T v = std::move(a[head[b]]);
        int d = static_cast<int>((key(v) >> shift) & 0xFF);
        while (d != b) {
          std::swap(v, a[head[d]++]);
          d = static_cast<int>((key(v) >> shift) & 0xFF);
        }
        a[head[b]++] = std::move(v);
      }
    }
    size_t from = 0;
    for (int b = 0; b < 256; ++b) {
      if (count[b] > 1) radix_sort(a + from, count[b], shift - 8, key, less);
      from += count[b];
    }
    return;
  }
}

}  // namespace qor
