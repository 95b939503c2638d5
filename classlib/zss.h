// Type 2 and Type 3 estimable functions of one effect. The caller hands in
// the general form of the estimable functions (one row per design column,
// for example the rows of G X'X with G a generalised inverse of X'X) through
// a HypView: row pointers, active-row flags, a tolerance and callbacks that
// describe the model. Request 0 leaves active the rows of the effect that
// involve no effect which does not contain it (Type 2); request 3 after
// request 0 makes them orthogonal to the other active rows too (Type 3).
// zss sees no model record, only the callbacks, so every module can use it
// over its own model. Rows and flags are changed in place.
#pragma once

#include <cstdint>

struct HypView;

// One effect of the model as the view describes it.
struct HypEffectBlock {
  int (*number_of)(const HypEffectBlock* block, int kind);  // kind 0 columns, 1 first column, else -1
  void* name;                                                // name callback (not used here)
  void* context;                                             // the caller's effect context
};

struct HypView {
  int16_t* (*active)(const HypView* view);                   // the row flags (nonzero: in the hypothesis)
  double (*tolerance)(const HypView* view);                  // the tolerance
  void* context;                                             // the caller's context for the two above
  double** rows;                                             // n rows of n doubles (n = design columns)
  HypEffectBlock* effects;                                   // one per effect, model order
  int (*model_number_of)(const HypView* view, int kind);     // kind 0 effects, 1 n
  int (*model_option)(const HypView* view, int kind);        // kind 2: 1 when the model has no intercept
  int (*compare)(const HypView* view, int i, int j);         // containment code: 1 when effect i contains j
  void* model_context;                                       // the caller's model context
};

// Request 0: Initialize (view, effect); request 3: Orthogonalize (view,
// effect); other requests do nothing.
void zss(int request, const HypView* view, int effect);

// Eliminates from the active rows every column of effects that neither are
// the effect nor contain it, redefines the effect's inactive rows from other
// active rows and drops rows that became zero (the intercept's row is
// dropped for any other effect).
void Initialize(const HypView* view, int effect);
// Makes the effect's active rows orthogonal to every active row outside the
// effect's columns, which are then dropped.
void Orthogonalize(const HypView* view, int effect);
// Eliminates columns first .. end - 1 from the active rows, each with the
// first active row whose entry there exceeds the tolerance.
void ZeroOut(const HypView* view, int16_t* flags, int n, int first, int end, double tol);
// With |H(r, c)| > tol: scales row r to 1 at column c, deactivates it and
// removes column c from every active row.
void Eliminate(int r, int c, const HypView* view, int16_t* flags, int n, double tol);
// Gives inactive row j of the effect (columns first .. end - 1) a
// replacement: the first active row outside the effect with an entry above
// tol at column j eliminates column j and is copied into row j.
void ReDefine(int j, const HypView* view, int16_t* flags, int n, int first, int end, double tol);
// 1 when every |row[i]|, i < n, is below tol.
int Zvec(const double* row, int n, double tol);
