// Comparison of two records on one sort key, for the library's sorts.
#pragma once

// Compares the keys that start `offset` bytes into records a and b and
// returns -1, 0 or +1.
//   type > 0: the key is `type` bytes compared as unsigned bytes;
//   type = 0: the key is an int32;
//   type < 0: the key is a double. Missing values sort first: those with a
//     non-zero missing code (the negated signed byte in bits 40-47) among
//     themselves by that code, then a missing value with code 0, then every
//     other value in numeric order (unordered values compare equal).
int wzbcoff(const void* a, const void* b, int type, int offset);
