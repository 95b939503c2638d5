// Compiled with -m32 -fsyntax-only by CTest: the output-table records and the
// print records keep their 32-bit offsets (the asserts live in the headers).
#include <cstdint>

#include "frame/wobmth.h"
#include "frame/zprint.h"

static_assert(sizeof(void*) == 4, "compile with -m32");
static_assert(UINTPTR_MAX == 0xFFFFFFFFu);
