// CONTRAST and ESTIMATE rows over the design columns of a model with one
// column per level combination: effect names are resolved against the
// model (zlevcnx), the rows are built with optional fill-in of the effects
// that contain a listed effect (zlevcon), and rows that are not estimable
// are flagged against the alias matrix of the fit (zlevcke).
#pragma once

#include <cstdint>

#include "classlib/zlevmod.h"

struct ParsedEffect;

// An L matrix: rows over the model's design columns.
struct LevLMatrix {
  LevModel* model;           // the model
  int32_t n_rows;            // rows
  double* rows;              // n_rows x total columns, row-major
};

// A CONTRAST or ESTIMATE request, filled by the caller.
struct LevConRequest {
  HostMemHandler* pool;      // allocations
  int32_t n_rows;            // rows
  LevModel* model;           // the model
  int32_t n_terms;           // terms (effect name and its coefficients) over all rows
  int16_t* effect;           // effect index per term (zlevcnx); n_effects: no such effect
  int16_t* coef_end;         // per term: values of terms 0 .. t
  int32_t n_coef_end;        // entries of coef_end
  double* coef;              // the values, term after term
  int16_t* row_end;          // per row: terms of rows 0 .. i; null: one row of every term
  int32_t fill_in;           // 1: fill in the effects that contain a listed effect
};

// Resolves the term names (parsed effects, one per term): the first model
// effect with an equal name (trailing blanks aside, in any case).
void zlevcnx(LevConRequest* request, ParsedEffect* const* terms);
// Builds the rows (pool memory); null when a term names no effect or an
// effect without columns. Extra coefficients of a term are ignored after
// message 172/236.
LevLMatrix* zlevcon(LevConRequest* request);
// Flags non-estimable rows: flags[i] = 1 when row i is not a combination of
// the estimable functions given by h (record whose second field is the
// alias matrix, n x n with n the total columns), under tol relative to the
// row's largest entry. Without h every row is flagged. Returns the count.
int zlevcke(const LevLMatrix* l, const void* h, double tol, int* flags);
