// Helpers shared by the files of the classification-effects library: zeroed
// allocation from a host memory handler (a failure ends the run with the
// memory code) and packed symmetric indexing.
#pragma once

#include <cstddef>

#include "frame/records.h"

namespace qor::lev {

// The task handler of the running procedure.
HostMemHandler* task_memory();
// size zeroed bytes from h; ends the run (message of the host, code 1016)
// when memory is short.
void* alloc_zeroed(HostMemHandler* h, size_t size);
template <class T>
T* alloc_array(HostMemHandler* h, size_t n) {
  return static_cast<T*>(alloc_zeroed(h, sizeof(T) * (n == 0 ? 1 : n)));
}
// Frees a block of h (null is ignored).
void release(HostMemHandler* h, void* block);

// Element (i, j) of a packed symmetric matrix stored as a lower triangle by rows.
inline long packed_index(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace qor::lev
