// The request record of the host's print-field service zfmt: one double
// formatted right-aligned into a field of the given width.
#pragma once

#include <cstdint>

extern "C" {

struct ZfmtRequest {
  int32_t width;                          // field width
  int32_t code;                           // 99/98 best fit; 0..31 decimals; negative: exponent form with -code decimals (-99 shortest)
  const void* value;                      // the double (8 bytes)
  int32_t value_length;                   // 8
  char* dest;                             // destination, `dest_width` characters, right-aligned
  int32_t dest_width;                     // usually equal to width
};

}  // extern "C"
