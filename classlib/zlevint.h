// Helpers shared by the files of the classification-effects library: zeroed
// allocation from a host memory handler (a failure ends the run with the
// memory code) and packed symmetric indexing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
//
// The values of CLASS variables are often small whole numbers: those below
// n_whole are kept by number in `whole` (every such entry is there, none in
// the hashed slots), found without hashing; the others in the hashed slots.
struct BitsIndex {
  uint64_t* keys;
  intptr_t* values;
  uint32_t mask;             // slots - 1 (no slots yet: 0 with keys null)
  uint32_t used;             // entries, in both parts
  uint32_t limit;            // most entries kept
  uint32_t hashed;           // entries in the hashed slots
  intptr_t* whole;           // value of whole number i at i (-1: none), n_whole of them
  uint32_t n_whole;
  uint64_t whole_end;        // the bits of the double of n_whole (0: none)
};

// Every bit of the double reaches the slot: the values of a CLASS variable
// are often small whole numbers, whose low bits are all zero.
inline uint32_t bits_slot(uint64_t bits, uint32_t mask) {
  bits ^= bits >> 33;
  bits *= 0xff51afd7ed558ccdull;
  bits ^= bits >> 33;
  return static_cast<uint32_t>(bits) & mask;
}

// bits is the double of a whole number below the double whose bits are
// below_bits (at most 2^31), and *i that number. Comparing the bits finds
// the non-negative numbers below: a negative number (-0.0 too) or a
// missing value has bits above those of every positive finite double.
inline bool bits_whole(uint64_t bits, uint64_t below_bits, uint32_t* i) {
  if (bits >= below_bits) return false;
  double x;
  std::memcpy(&x, &bits, 8);
  const int32_t n = static_cast<int32_t>(x);
  const double back = n;
  uint64_t back_bits;
  std::memcpy(&back_bits, &back, 8);
  *i = static_cast<uint32_t>(n);
  return back_bits == bits;
}

// The bits of the double of n.
inline uint64_t bits_of_count(uint32_t n) {
  const double x = n;
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return bits;
}

// The value of bits, or -1.
inline intptr_t bits_find(const BitsIndex& t, uint64_t bits) {
  if (uint32_t i; bits_whole(bits, t.whole_end, &i)) return t.whole[i];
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

// Calls f(bits, value) for every entry of t.
template <class F>
void bits_for_each(const BitsIndex& t, F f) {
  for (uint32_t i = 0; i < t.n_whole; ++i)
    if (t.whole[i] != -1) f(bits_of_count(i), t.whole[i]);
  for (uint32_t i = 0; t.keys != nullptr && i <= t.mask; ++i)
    if (t.values[i] != -1) f(t.keys[i], t.values[i]);
}

// Enters every entry of from into to (as bits_add does, up to to's limit).
void bits_copy(HostMemHandler* pool, BitsIndex& to, const BitsIndex& from);

}  // namespace qor::lev
