// Hypothesis rows of one fixed effect for the Type 2 and Type 3 tests.
//
// Type 2 rows come from sweeping a packed symmetric cross-product matrix so
// that every effect that does not contain the tested effect is adjusted
// for; a Type 2 sequence is bracketed by a start call (effect -1) and an
// end call (effect = number of effects), and the calls in between reuse the
// swept matrix, sweeping and unsweeping only the columns whose wanted state
// changes. Type 3 rows come from the shared estimable-function routine zss
// over a full matrix of candidate rows (the general form of the estimable
// functions, one row per design column).
#pragma once

#include <cstdint>

#include "classlib/zlevmod.h"
#include "frame/records.h"

struct RmlHypWork {
  LevModel* model;           // the fixed-effect model (columns, effects)
  double* matrix;            // Type 2: packed n x n, swept in place; Type 3: n x n by rows
  int16_t* active;           // Type 2: the column is swept as given; Type 3: the row is kept
  double tolerance;          // singularity tolerance
  double* sweepState;        // Type 2 work: current state, wanted state, sweep work (3 n)
  char* sweepStatus;         // Type 2 work: '0' or '1' per column
  // Type 2: each column's diagonal in the cross-product before any sweep,
  // which an adjusted diagonal is judged against (the tolerance is then
  // relative, so that a covariate's units do not decide whether it is
  // aliased); null judges the adjusted diagonals against the tolerance
  // itself.
  const double* columnSize;
};

struct RmlHypRows {
  LevModel* model;
  int32_t k;                 // rows
  double* rows;              // k x n by rows, null when k is 0
};

// Type 2 or 3 rows of effect `effect` (an index into the model's effects),
// allocated from pool; null for the Type 2 start and end calls.
RmlHypRows* rmllevs(int type, int effect, RmlHypWork* work, HostMemHandler* pool);
