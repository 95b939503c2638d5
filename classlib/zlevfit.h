// The linear-fit object of a level registry: a least-squares fit of the
// registry's responses on the model's design columns, computed on demand
// from a pass over the data and cached until request 3 frees it.
//
// Matrices are packed symmetric (lower triangle by rows, numeric/zchol.h) of
// order p + r: the p fit columns first, then the r responses. Results are
// blocks of the registry's data-source pool.
#pragma once

#include <cstdint>

struct LevRegistry;
struct LevLMatrix;

// One cached result.
struct LevCacheEntry {
  int32_t key;               // request code
  void* result;              // the result
  LevCacheEntry* next;       // next entry
};

// Result of request 12: aliasing of the fit columns.
struct LevSweepRecord {
  void* model;               // the LevModel
  double* alias;             // n x n, stride the model's total column count: column k of row i at i * stride + k
  int16_t* swept;            // per column: 1 when its pivot was swept
  double tolerance;          // 1e-8
};

// Result of a test (request 9).
struct LevTestResult {
  double* ss;                // packed SS of the responses tested (letter 's')
  int32_t df;                // pivots of L G L' swept (letter 'd')
  int32_t count;             // rows of L (letter 'e'), or rows x responses (letter 'v' alone)
  double* estimates;         // L b, rows x responses tested, response-major
  double* covariance;        // packed L G L' (letter 'v')
};

typedef int (*LevFitGetY)(LevRegistry* reg, double* y, void* arg);
typedef int (*LevFitGetW)(LevRegistry* reg, double* w, void* arg);

struct LevFit {
  LevCacheEntry* cache;      // cached results
  double* y;                 // response buffer, one double per response
  int32_t n_resp;            // r
  int32_t* map;              // null, or the fit column of each design column (-1 drops it)
  int32_t p;                 // fit columns
  void* y_arg;               // extra argument of the response getter
  void* w_arg;               // extra argument of the weight getter
  int32_t options;           // 1: sweep the cached X'X in place
  LevFitGetY get_y;          // response getter: nonzero when the observation is usable
  LevFitGetW get_w;          // weight getter
  double* (*GetXpX)(LevRegistry* reg);
  double* (*GetR)(LevRegistry* reg);
  double* (*GetBeta)(LevRegistry* reg);
  double* (*GetSSE)(LevRegistry* reg);
  double* (*GetSST)(LevRegistry* reg);
  LevTestResult* (*Test)(LevRegistry* reg, const LevLMatrix* l, int response, const char* letters);
};

// Installs the six method slots of the fit.
void zlevfx(LevFit* fit);

// Requests, each computed at most once and then served from the cache:
//   0  X'X (weighted SSCP of fit columns and responses)
//   1  X'X with every fit column swept (pivot tolerance min(1.11e-9 X'X(j, j), 1e-4))
//   2  coefficients, p per response: the start of response a's (a < 0: all)
//   3  frees every cached result; returns null
//   4  Cholesky factor of X'X over all p + r columns
//   5  that factor with its leading p x p block inverted
//   6  SSE, 7 SST (uncorrected), 8 SSR = SST - SSE: r x r packed, the
//      address of element (a, a) (a < 0: of element (0, 0))
//   9  test of L b = 0 (a: LevLMatrix*, b: response or < 0 for all, c:
//      letters 'v' covariance, 'e' estimates, 'd' df, 's' SS); not cached
//   10 stores result b under key a (an older result of that key is freed)
//   12 LevSweepRecord: aliasing and swept flags of the columns
// Other requests return null. With option bit 1 the cached X'X is swept in
// place for request 1; a later request 0 then reads the data again, so that
// request 0 always gives the unswept X'X.
// Arguments a, b and c carry an int or a pointer as the request takes them.
void* zlevfit(LevRegistry* reg, int request, intptr_t a, intptr_t b, intptr_t c);

// Inverts the leading n x n block of a packed lower-triangular matrix in
// place; pivots at most tol in magnitude give zero columns. work: n doubles.
void invlo(double* a, int n, double* work, double tol);
