// Compiled with -m32 -fsyntax-only by CTest: the grammar record and the
// statement-callback block have their 32-bit sizes and offsets (the
// static_asserts live in the header and apply on 32-bit targets).
#include "classlib/grammar_tables.h"

static_assert(sizeof(void*) == 4, "compile with -m32");
