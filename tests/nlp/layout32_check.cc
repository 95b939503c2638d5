// Compiled with -m32 -fsyntax-only by CTest: on 32-bit x86 the optimizer's
// problem record has its 1400 bytes and the report record its 384, with the
// fields in their record order.
#include <cstddef>

#include "nlp/nlp.h"
#include "nlp/znlp.h"

#define AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " at " #off)

static_assert(sizeof(void*) == 4, "compile with -m32");

static_assert(sizeof(NlpProblem) == 1400);
AT(NlpProblem, n, 0);
AT(NlpProblem, nfun, 8);
AT(NlpProblem, print, 12);
AT(NlpProblem, inhessflag, 72);
AT(NlpProblem, inhess, 76);
AT(NlpProblem, lceps, 128);
AT(NlpProblem, maxtime, 288);
AT(NlpProblem, critcnt, 412);
AT(NlpProblem, x, 448);
AT(NlpProblem, hashess, 588);
AT(NlpProblem, objfn, 596);
AT(NlpProblem, evalfail, 668);
AT(NlpProblem, f, 756);
AT(NlpProblem, rspec, 892);
AT(NlpProblem, histf, 912);
AT(NlpProblem, npendbc, 1184);
AT(NlpProblem, lagmult2, 1196);
AT(NlpProblem, lagfval, 1204);

static_assert(sizeof(NlpReportSpec) == 384);
AT(NlpReportSpec, covtype, 4);
AT(NlpReportSpec, vardef, 16);
AT(NlpReportSpec, nobsp, 96);
AT(NlpReportSpec, covform, 132);
AT(NlpReportSpec, utilfile, 184);
AT(NlpReportSpec, covfn, 216);
AT(NlpReportSpec, outjac, 172);
AT(NlpReportSpec, outfn, 224);

static_assert(sizeof(NlpParmName) == 34);
static_assert(sizeof(NlpCritCounts) == 120);

// The confidence-limit request: the fields in the order and widths laid
// down, the caller's receiver of the limits appended.
AT(PlcRequest, mode, 4);
AT(PlcRequest, nsel, 32);
AT(PlcRequest, sel, 36);
AT(PlcRequest, submaxit, 40);
AT(PlcRequest, factor, 56);
AT(PlcRequest, alpha, 64);
AT(PlcRequest, plcfile, 68);
AT(PlcRequest, finalfn, 72);
static_assert(sizeof(PlcRequest) == 76);
