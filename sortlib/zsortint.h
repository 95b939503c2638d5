// Internal records of the sort library shared by its sources.
#pragma once

#include <cstdint>
#include <cstring>

#include "sortlib/zsort.h"

extern "C" {

// The input descriptor that inFile points at when reclen is 0.
struct SortInputDescriptor {
  void* handle;
  uint32_t reclen;
  int32_t nrecs;
  void* buffer;
};

// One page of work records held in memory with its header.
struct SortBlock {
  SortBlock* next;
  int32_t count;        // records left from the cursor on
  uint8_t** base;       // the pointer array (the slots after the header)
  uint8_t** cursor;
  // then R record pointers
};

// Entry of the heap of blocks: the block and the first 8 bytes of the key at
// its cursor as a big-endian word, so that most comparisons read no record.
struct BlockHeapNode {
  uint64_t head;
  SortBlock* block;
};

// Cursor of one run during a merge.
struct MergeCursor {
  uint8_t* record;
  int32_t page;
  int32_t left;         // records left in the page
  SortRun* run;
};

// Phases of the built-in sort.
int zsorbld(SortBody* body);
int zsormer(SortBody* body);
int zsorwrm(SortBody* body, BlockHeapNode* heap, int n);
int zsorwrd(SortBody* body, MergeCursor** heap, int n);

}  // extern "C"

namespace qor::sortlib {


// Three-way byte comparison of the first n bytes: eight and four bytes at a
// time as big-endian words (keys are short and compared very often), the
// rest bytewise.
inline int compare_keys(const uint8_t* a, const uint8_t* b, int n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return __builtin_bswap32(x) < __builtin_bswap32(y) ? -1 : 1;
    a += 4;
    b += 4;
    n -= 4;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// The first min(n, 8) bytes as a big-endian word, zero-padded.
inline uint64_t key_head(const uint8_t* p, int n) {
  if (n >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return __builtin_bswap64(x);
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | (i < n ? p[i] : 0);
  return v;
}

// True when the masked code is the end-of-input code.
inline bool end_of_input(int rc) { return (static_cast<uint32_t>(rc) & 0x803FFFFFu) == 0x801u; }

}  // namespace qor::sortlib
