// Handlers of the statements and steps that the LMF statement pass calls
// after the fit: each family lives in its own files and is called through
// these declarations.
#pragma once

#include <cstdint>

#include "classlib/xsparse.h"

// Estimable functions (E, E1 to E4), aliasing and the Type IV rows, after
// lmfxpx and before lmfss (0).
void lmfestl();

// OUTSTAT= data set: -1 set up its variables for the BY group; 0 write the
// error and the test observations; 1 the test observations only.
void lmfsout(int mode);

// CONTRAST or ESTIMATE coefficient rows of the statement, stored for lmfss;
// 0 when every row is estimable and stored, -1 otherwise.
int lmfcon(ParsedStatement* stmt);

// CONTRAST, ESTIMATE and TEST result tables of one dependent, called by
// lmftabl for the statements of index first..last of each kind (0-based
// into the procedure's statement tables; last < first: none).
void lmfhtab(int dep, int contrastFirst, int contrastLast, int estimateFirst, int estimateLast,
             int testFirst, int testLast);

// Parameter estimates (SOLUTION) and the predicted-value listing (P, CLM,
// CLI) of dependent dep with its error sum of squares.
void lmfsol(int dep, double errorSS);
void lmfplst(int dep, double errorSS);

// The OUTPUT statement's data set for the current fit.
void lmfout(ParsedStatement* stmt);

// Labels of the design columns (13 characters each) for the XPX, INVERSE and
// Tolerances listings; work holds effectSlotCount 16-bit entries.
void lmfname(char* labels, int16_t* work);

// JOVRA's balanced analysis of variance in place of lmfxpx.
void lmfanov();

// RANDOM: expected mean squares and tests.
void lmfrand(ParsedStatement* stmt);

// LSMEANS.
void lmflsm(ParsedStatement* stmt);

// MANOVA and REPEATED.
void lmfman(ParsedStatement* stmt);
void lmfrep(ParsedStatement* stmt);

// MEANS: the data pass returns the record that lmfpmn prints.
void* lmfmean(ParsedStatement* stmt);
void lmfpmn(ParsedStatement* stmt, void* means);
