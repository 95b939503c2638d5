// Large arrays a module fills once, row by row (the records of a data
// pass): reserved at their final size and, where the system gives huge
// pages on request, asked for in huge pages, so that laying them down takes
// a page fault every 2 MB in place of one every 4 kB.
#pragma once

#include <cstddef>
#include <vector>

// Asks for huge pages over the whole 2 MB pages inside [data, data + bytes).
void qor_advise_huge_pages(void* data, std::size_t bytes);

// Asks the system to lay down every page of [data, data + bytes) at once,
// writable, for an array of 1 MB or more that the caller is about to fill:
// one call in place of a page fault at each first touch (about a fifth
// less time for the pages). Advice only: where the system cannot, the
// pages come at first touch.
void qor_prefault(void* data, std::size_t bytes);

// Reserves room for n elements; from 2^18 elements on, in huge pages.
template <class T>
void qor_reserve_large(std::vector<T>& v, std::size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(n);
  if (n >= (std::size_t{1} << 18)) qor_advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}
