// Predicted values of the fit for the current record of the observation
// loop, and the OUTPUT data set (lmfout, declared with the statement
// handlers in lmf/lmfstmt.h). The predicted-value listing uses the same
// two routines.
#pragma once

#include "lmf/lmfint.h"

// Loads what prediction needs for the current fit into the procedure
// record (from the pattern pool): parmPosition, per design column its
// position among the nonsingular columns in column order or -1 for a
// singular column; fitEstimates, the estimates of every dependent of the
// pattern; fitGRows, the generalized inverse over the nonsingular columns.
void lmfprdi();

// Predicted value(s) and variance factor of the current record (after
// zgmacc). x receives keptColumnCount entries: the record's design row
// over the nonsingular columns. With dep >= 0 the predicted value of the
// pattern's dependent dep goes to *predicted; with -1 one value per
// dependent of the pattern goes to predicted[0..]. Returns x'Gx when
// variance is set, else 0. lmfprdi must have run for the fit.
double lmfpred(int variance, double* predicted, int dep, double* x);

// At the procedure's end: the host's note of each OUTPUT data set written.
void lmfout_notes();
