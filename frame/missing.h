// Missing values. A double is missing when the 16 most significant bits of
// its IEEE representation are all ones; the ordinary missing value "." and
// the special ones ("_", "A" to "Z", and "I" and "M" for plus and minus
// infinity in results) are the entries of the host's MissingValueTable.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/services.h"

extern "C" {
// 1 when value is missing, else 0.
int wzmis(double value);
// 1 when any of the n doubles at p is missing, else 0.
int wzmisn(const double* p, int n);
}

// The host's missing value for character code c ('.' the ordinary one).
inline double qor_missing_value(char c = '.') {
  return v_global_gcb_anchor->missing[static_cast<unsigned char>(c)];
}

// Inline form of the missing test for hot loops.
inline bool qor_is_missing(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits >> 48) == 0xFFFFu;
}
