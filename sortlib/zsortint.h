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
int zsorwrm(SortBody* body, SortBlock** heap, int n);
int zsorwrd(SortBody* body, MergeCursor** heap, int n);

}  // extern "C"

namespace qor::sortlib {


// Three-way byte comparison of the first n bytes.
inline int compare_keys(const uint8_t* a, const uint8_t* b, int n) { return std::memcmp(a, b, static_cast<size_t>(n)); }

// True when the masked code is the end-of-input code.
inline bool end_of_input(int rc) { return (static_cast<uint32_t>(rc) & 0x803FFFFFu) == 0x801u; }

}  // namespace qor::sortlib
