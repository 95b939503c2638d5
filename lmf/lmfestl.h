// Estimable functions of an LMF fit: the Type III and Type IV hypothesis
// rows of every effect (written to utility file 3 for lmfss), the tables of
// the general form and of the Type 1 to 4 estimable functions, and the
// aliasing structure. The routines work on one n-by-n matrix H of candidate
// functions (row j belongs to design column j) with one active flag per row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/zlevmod.h"
#include "classlib/zss.h"
#include "lmf/lmfint.h"

// LmfState::estlOptions bits, from the MODEL statement.
enum : uint32_t {
  kEstlE = 0x01,          // E: general form
  kEstlE1 = 0x02,         // E1 .. E4: Type 1 to 4 functions (kEstlE1 << (k - 1))
  kEstlE2 = 0x04,
  kEstlE3 = 0x08,
  kEstlE4 = 0x10,
  kEstlAliasing = 0x20,   // ALIASING: aliasing structure in place of coefficients
  kEstlIntercept = 0x40,  // INTERCEPT: the intercept is shown
};

// The kEstl* bits of a MODEL statement (flags 2, 4 to 7, 20 and 21).
uint32_t estl_options(const ParsedStatement* model);

// The H work matrix and the views zss and type4 work through. Built by
// lmfestl for one call; tests build one with estl_view.
struct EstlView {
  HypView hyp;                           // zss's view; hyp.context is this record
  std::vector<HypEffectBlock> blocks;    // one per model position
  LmfState* s = nullptr;
  int n = 0;                             // design columns
  std::vector<double> area;              // n x n, rows contiguous
  std::vector<double*> rows;             // row pointers into area
  std::vector<int16_t> active;           // per row
  std::vector<LevEffect> lev;            // per effect index: lists for EffectCompare
  std::vector<std::vector<int32_t>> levLists;
  ItemHeader header{};                   // effect and type of the rows written
  // Type IV work vectors.
  std::vector<int16_t> rowList, order, levelMap, savedLevelMap;
};

// Builds the view over the current design of s (H cleared, nothing active).
void estl_view(EstlView* v, LmfState* s);

// Clears H and every active flag.
void estl_clear(EstlView* v);

// Reads the general form (file 2, estimability rows) into H with its flags.
void estl_general_form(EstlView* v);

// Appends to file 3, for every active row whose span of entries at least
// ZETA is not empty, one H-row record with the header's effect and type.
// Returns the number of rows written.
int writeh(EstlView* v, int file);

// Reads the rows of `type` (3 or 4) of the Type III/IV block into H,
// flagging them active; other records are skipped.
void readh34(EstlView* v, int type);

// Saves or restores H and its flags at the save slot of file 2.
void SaveH(EstlView* v);
void LoadH(EstlView* v);

// Containment of effects a and b (effect indices): 999 when their
// continuous lists differ as multisets (X*X is not X); otherwise the set
// comparison of their CLASS lists: 0 equal, -1 b contains a, 1 a contains b,
// 999 neither.
int EffectCompare(const EstlView* v, int a, int b);

// The Type IV rows of effect e from its initialised rows in H; written with
// writeh. Returns the number of rows written (the Type IV df).
int type4(EstlView* v, int e);

// Column (0-based within effect `contained`) whose levels equal those of
// column `column` of effect `containing` on the contained effect's CLASS
// variables; 0 without CLASS variables; the contained effect's column count
// when none matches.
int SetLevel(const EstlView* v, int containing, int column, int contained);

// Gauss-Jordan step on H at (r, c); nothing when H[r][c] is exactly 0.
void pivot(EstlView* v, int r, int c);

// One term "value*name" of a coefficient or alias text, appended to out;
// returns its length (0 when |value| weight <= zeta or value is not a number).
int FmtProd(double value, double weight, double zeta, const char* name, int length, bool sign, std::string* out);

// The weight that takes coefficient (row, col) of an estimable function to
// the columns' sizes (lmf_column_size), so that ZETA= judges it whatever
// the columns' units: size(row) / size(col).
double lmf_coef_weight(const LmfState* s, int row, int col);

// Label of parameter k of effect e: the effect name in the name width, then
// the formatted level of each CLASS variable.
std::string ParmName(const LmfState* s, int e, int k);
// Coefficient text of parameter p over the flagged rows ("0" when empty).
std::string MakeCoef(const EstlView* v, int p, const std::vector<int16_t>& flags);
// Alias text of H row j.
std::string MakeAlias(const EstlView* v, int j);
