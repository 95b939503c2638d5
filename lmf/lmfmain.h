// The LMF and JOVRA procedure main with its RUN-group frame.
#pragma once

#include "frame/records.h"

// The driver: the procedure record, the statement callbacks, the INTERACTIVE
// option, the root output-table object and the grammar chosen by the
// procedure's name; returns the result of xsparse.
int lmf();

// Statement callbacks of the host parser: QUIT and RUN run the submitted
// statements (lmfdo 0 and 2); lmfchk examines a statement as it begins
// (1 refuses it: a second MODEL), lmffix after it was parsed, lmfwhe at the
// take-back moments.
int lmfquit();
int lmfrun();
int lmfchk();
int lmffix();
int lmfwhe();

// Takes back the statement in progress; 0 when it did (211/2 logged when
// report is set), 1 when nothing was taken back.
int myundo(ModuleContext* context, int report, bool batchToo = false);

// 1 while a statement pass runs, otherwise beforeData.
int lmfwchk();

// Runs the submitted statements: mode 0 for QUIT, 2 for RUN.
void lmfdo(int mode);

// Ends the procedure with code (notes on the OUTPUT data set first).
[[noreturn]] void lmfterm(int code);
