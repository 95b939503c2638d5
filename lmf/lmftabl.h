// The univariate result tables of an LMF fit and the small services every
// analysis-of-variance style table of the procedure shares: the column set
// and row completion of a table (lmfdaov, lmffaov), its template variables
// for the SS type and the error term (lmfsshd, lmferhd), and the plan of
// the shared work area (lmfmemi, lmfmem, lmfmeme).
#pragma once

#include <cstdint>

#include "classlib/xsparse.h"
#include "lmf/lmfint.h"

// The cells of one analysis-of-variance row. The table writers clear it,
// lmfdaov binds the columns to its fields, the writer fills source, df and
// ss (and other), lmffaov completes ms, fValue and probF. An error row of
// the same form carries the error df, ss and ms.
struct TestRow {
  char source[256];             // text of the Source column, blank or NUL padded
  int32_t df;
  int32_t reserved[2];
  int32_t other;                // Type IV: 1 when other testable hypotheses exist
  double ss;
  double ms;
  double fValue;
  double probF;
};

// Copies length characters of text (at most 255) into row->source.
void lmf_set_source(TestRow* row, const char* text, int length);

// Defines the columns of lmf_state()->otbTable bound to row's cells
// (Source, DF, Other when other != 0, SS and MS with the given decimals,
// FValue, ProbF, then ProbFGG and ProbFHF when their cells are given), ends
// the columns and opens the table with the template; the open table goes to
// otbOpenTable. The Source column is max(w, 20) wide, w = sourceWidth or,
// when that is below 1, effectNameWidth.
void lmfdaov(TestRow* row, int decimals, const char* templ, int other, double* ggCell, double* hfCell,
             int sourceWidth);

// Completes row from its ss and df against the error row's df and ms:
// df 0 gives ss 0 and missing ms, F and p; a negative or NaN ss becomes 0;
// F = ms / error ms with its upper-tail p when the error df is positive and
// the error ms not 0; a zero error ms gives F = .I and p = 0 for a nonzero
// ms; otherwise F and p are missing.
void lmffaov(TestRow* row, const TestRow* error);

// Template variable "sstype" of otbTable = the label of SS type k.
void lmfsshd(int k);
// Template variable "ehead" of otbTable = message 172/173 with the label of
// SS type k and the error term: the effect's name, or with a prefix the
// prefix right-justified in width characters, "*", and the name.
void lmferhd(const ParsedEffect* effect, int k, const char* prefix, int width);

// Work-area plan: requests are made one by one, then the area is grown once
// to the total and cut into consecutive slices in request order.
struct LmfMemRequest {
  void** target;                // the pointer that receives the slice
  int64_t size;                 // bytes
  LmfMemRequest* next;
};
struct LmfMemPlan {
  int64_t total;                // bytes requested
  LmfMemRequest* first;
  LmfMemRequest* last;
};
void lmfmemi(LmfMemPlan* plan);
void lmfmem(LmfMemPlan* plan, void** target, int64_t size);
// Carries the plan out on the area (*area, *size) of handler: a total above
// *size frees the area and takes a new one (failure: xmemmsg, exit 116 at
// 900); an area at least as large is reused. A total of 0 does nothing.
void lmfmeme(LmfMemPlan* plan, HostMemHandler* handler, void** area, int64_t* size);

// One OUTSTAT row record of utility file 2 (24 bytes).
struct OutstatRow {
  int32_t effect;               // effect index, absorbed variable or CONTRAST index
  int32_t type;                 // 1-4 Types I-IV, 5 CONTRAST, 6 ANOVA; -1, -6 absorbed effects
  double f;                     // F value; -99.0 marks the end record
  double p;                     // p-value
};
static_assert(sizeof(OutstatRow) == 24, "OUTSTAT row record");

// Stores effect, f and p in record, writes it to utility file 2 and moves
// the file skip bytes further.
void WriteURecord(int effect, double f, double p, OutstatRow* record, int skip);

// Result-flag bits of the statement pass and lmftabl.
enum : uint8_t { kOutFit = 0x40, kOutContrast = 0x20, kOutEstimate = 0x10, kOutTest = 0x08 };

// The univariate tables of the current pattern, dependent by dependent:
// OverallANOVA, FitStatistics and one ModelANOVA table per SS type (when
// *flags has kOutFit), then the CONTRAST, ESTIMATE and TEST tables of the
// statements first..last (0-based) through lmfhtab, the SOLUTION and
// predicted-value listings, and the OUTSTAT= records.
void lmftabl(uint8_t* flags, int contrastFirst, int contrastLast, int estimateFirst, int estimateLast,
             int testFirst, int testLast);

// The error row of dependent i of the pattern (SSE, MSE, error df) as
// lmftabl forms it; lmfhtab receives the same through lmf_error_row.
struct LmfErrorRow {
  double sse;
  double mse;                   // missing when the error df is not positive
  int32_t df;
};
const LmfErrorRow* lmf_error_row();
// 1 when lmftabl prints tables for the current call (no NOPRINT, no NOUNI).
int lmf_tables_printing();
// The OUTSTAT row record of the current lmftabl call and its skip, or null.
OutstatRow* lmf_outstat_record(int* skip);
