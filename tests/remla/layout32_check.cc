// Compiled with -m32 -fsyntax-only by CTest: on 32-bit x86 the request
// record of the linear-combination kernel has its 308 bytes, fields in
// their order.
#include <cstddef>

#include "remla/rmlinf.h"

#define AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " at " #off)

static_assert(sizeof(void*) == 4, "compile with -m32");

static_assert(sizeof(RmlLinComb) == 308);
AT(RmlLinComb, coef, 12);
AT(RmlLinComb, sparse, 40);
AT(RmlLinComb, anovaF, 42);
AT(RmlLinComb, anovaNumDf, 44);
AT(RmlLinComb, tMode, 92);
AT(RmlLinComb, hlDim, 104);
AT(RmlLinComb, hlN, 108);
AT(RmlLinComb, ddfMethod, 116);
AT(RmlLinComb, asyCov, 128);
AT(RmlLinComb, spDIndex, 160);
AT(RmlLinComb, sided, 164);
AT(RmlLinComb, sweepStatus, 172);
AT(RmlLinComb, numDf, 176);
AT(RmlLinComb, tol, 208);
AT(RmlLinComb, work, 216);
AT(RmlLinComb, estimate, 228);
AT(RmlLinComb, ordChiSq, 300);
