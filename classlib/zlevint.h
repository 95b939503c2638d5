// Helpers shared by the files of the classification-effects library: zeroed
// allocation from a host memory handler (a failure ends the run with the
// memory code) and packed symmetric indexing.
#pragma once

#include <cstddef>
#include <cstdint>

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

// A table from the bits of a double to a value (a level index or a node
// address), allocated from a pool: a numeric CLASS value seen before then
// finds its level without being formatted and looked up among the levels
// again. Values are never -1 (the mark of an empty slot). Zero-initialised
// it is empty; it stops taking entries at `limit`.
struct BitsIndex {
  uint64_t* keys;
  intptr_t* values;
  uint32_t mask;             // slots - 1 (no slots yet: 0 with keys null)
  uint32_t used;
  uint32_t limit;            // most entries kept
};

// Every bit of the double reaches the slot: the values of a CLASS variable
// are often small whole numbers, whose low bits are all zero.
inline uint32_t bits_slot(uint64_t bits, uint32_t mask) {
  bits ^= bits >> 33;
  bits *= 0xff51afd7ed558ccdull;
  bits ^= bits >> 33;
  return static_cast<uint32_t>(bits) & mask;
}

// The value of bits, or -1.
inline intptr_t bits_find(const BitsIndex& t, uint64_t bits) {
  if (t.keys == nullptr) return -1;
  for (uint32_t i = bits_slot(bits, t.mask);; i = (i + 1) & t.mask) {
    if (t.values[i] == -1) return -1;
    if (t.keys[i] == bits) return t.values[i];
  }
}

// Enters bits with value (not -1) unless it is there or the table is full.
void bits_add(HostMemHandler* pool, BitsIndex& t, uint64_t bits, intptr_t value);

// Drops every entry (the slots stay allocated).
void bits_clear(BitsIndex& t);

}  // namespace qor::lev
