/*
 * Four entry points that return 0 without reading or changing their TbfProc.
 */
#include "tabfit/tbfexec.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
int tbfcont(TbfProc*) { return 0; }
int tbfipf(TbfProc*) { return 0; }
int tbfmle(TbfProc*) { return 0; }
int tbfpred(TbfProc*) { return 0; }
