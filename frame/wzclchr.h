// Integer field text: a signed 32-bit integer written right-justified into a
// fixed-width character field, as the number labels of the categorical and
// clustering procedures are built. A leaf routine: no allocation, no services.
#pragma once

#include <cstdint>

// Writes value right-justified into field[0..width) (not terminated), blanks
// on the left and "-" directly before the digits of a negative value.
// Returns 0, or 0x8000200D when the digits (with the sign) do not fit: the
// whole field is then filled with "*". width must be at least 1.
// Example: wzclchr(-42, f, 5) gives "  -42".
int32_t wzclchr(int32_t value, char* field, int32_t width);
