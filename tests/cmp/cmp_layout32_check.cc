// Compiled with -m32 -fsyntax-only by CTest: the compiler's list record is
// the 16-byte (count, reserved, items, reserved) record modules read, and a
// derivative record fits the 64-byte slot procedures hand to cmpder.
#include <cstddef>

#include "host/cmp.h"

#define AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " at " #off)

static_assert(sizeof(void*) == 4, "compile with -m32");

static_assert(sizeof(CmpList) == 16);
AT(CmpList, count, 0);
AT(CmpList, capacity, 4);
AT(CmpList, items, 8);
AT(CmpList, reserved, 12);

static_assert(sizeof(CmpDeriv) <= 64);
AT(CmpDeriv, n_outputs, 0);
AT(CmpDeriv, outputs, 8);
