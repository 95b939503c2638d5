// The statement pass of LMF and JOVRA.
#pragma once

#include <cstddef>

#include "classlib/xsparse.h"
#include "lmf/lmfint.h"

// Walks the statements from first on and does what each asks: mode 1 the
// set-up pass (procedure options), 2 the data pass of a BY group, 3 the fit
// and the statements of one missing-value pattern, 0 the interactive pass
// over the statements added since the last RUN. Returns the last statement
// walked, or null when the pass stops early (set-up done, no BY group, data
// pass done, several patterns for the frame's loop).
ParsedStatement* lmfpars(ParsedStatement* first, int mode);

// An HTYPE= or ETYPE= slot: a type that is 0 (not given) or was not computed
// becomes defaultSSType (in the slot's number).
void chktyp(OptionSlot* slot);

// Prints the pending univariate tables before a statement with output of
// its own (when *out has the fit bit and the tables are due), then clears
// *out.
void ptabl(uint8_t* out, int due, int contrastFirst, int contrastLast, int estimateFirst, int estimateLast,
           int testFirst, int testLast);

// block unchanged when oldSize >= newSize; otherwise a new block of newSize
// bytes (flags | 0x1000) from handler holding the old contents, the old
// block freed through the handler. Null when the handler has no memory.
void* MyRealc(HostMemHandler* handler, void* block, size_t oldSize, size_t newSize, int flags);
