// CONTRAST and ESTIMATE coefficient rows: the statement's terms resolved to
// the model's effects, filled in over the effects that contain them,
// divided by DIVISOR=, listed (option E), tested for estimability against
// the General form rows of the fit and stored in utility file 3 for lmfss.
// lmfcon itself is declared with the other statement handlers
// (lmf/lmfstmt.h).
#pragma once

#include <cstdint>
#include <string>

#include "classlib/xsparse.h"
#include "lmf/lmfint.h"

// Option slots and flags of the CONTRAST and ESTIMATE statement records.
enum : int {
  kConFlagE = 1,                // E: list the coefficients
  kConSlotEffects = 1,          // the term effects (ParsedEffect pointers)
  kConSlotValues = 2,           // all coefficient values (doubles)
  kConSlotValueEnds = 3,        // per term, cumulative value count (int16)
  kConSlotRowEnds = 4,          // CONTRAST: per row, cumulative term count (int16)
  kEstSlotDivisor = 4,          // ESTIMATE: DIVISOR=
  kConSlotLabel = 5,            // the quoted label
  kConSlotErrorEffect = 6,      // CONTRAST: E= effect list
  kConSlotEType = 7,            // CONTRAST: ETYPE=
  kConSlotSingular = 8,         // CONTRAST: SINGULAR=
  kEstSlotSingular = 6,         // ESTIMATE: SINGULAR=
};

// Containment of two model effects: 0 the same effect (or as many CLASS
// variables, all shared, same continuous ones); 2 unrelated (continuous
// counts differ, a continuous variable of a missing from b, or fewer CLASS
// variables shared than the smaller count); otherwise -1 when a has fewer
// CLASS variables than b (a is contained in b), 1 when more.
int ef_compare(const ParsedEffect* a, const ParsedEffect* b);

// Number of pairs of equal items between list a (na items) and list b (nb
// items), every item of a against every item of b. With outputs given,
// pair p's positions go to outA[p] and outB[p].
int join_slst(const int16_t* a, const int16_t* b, int na, int nb, int16_t* outA, int16_t* outB);

// Spreads the coefficients that model effect a has in row (one double per
// design column) over the columns of model effect k, which contains a.
// With CLASS variables in a, the coefficient of each column of a goes in
// equal parts to the columns of k whose levels of the shared CLASS
// variables are that column's; without, a's coefficient goes in equal
// parts to every column of k.
void fillin(double* row, const GmDesign* design, int k, int a);

// The model effect (index into design->effects) that a statement's term
// names: the intercept for a term without variables, else the effect with
// the same continuous variables and the same crossed and nested CLASS
// variables. -1 when the model has no such effect.
int lmfcon_effect(const GmDesign* design, const ParsedEffect* term);

// Keeps the result lmfss gave for the statement lmfcon formed last: a
// CONTRAST's rank (contrastDF) or an ESTIMATE's l'Gl and l'b
// (estimateResult), under the statement's 0-based index. lmfcon, lmfhtab
// and lmfcon_df call it, so the statement pass needs to do nothing more.
void lmfcon_keep();

// Rank of CONTRAST `index` (0-based) of the pass, 0 when unknown.
double lmfcon_df(int index);
// l'Gl followed by l'b per dependent of ESTIMATE `index` (0-based), or null.
const double* lmfcon_estimate(int index);

// The 16-character formatted level of the i-th CLASS variable of model
// effect k in the effect's column c (0-based within the effect), blank when
// unknown; trimmed of leading and trailing blanks when trim is set.
std::string lmf_level_text(const GmDesign* design, int k, int c, int i, bool trim);
