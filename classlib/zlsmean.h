// LS-mean coefficients. An LS-mean of an effect is one linear function of
// the parameters per level combination of the effect. zlsmean computes the
// rows for any model it sees through an LsmModelView of accessor callbacks;
// zlevlsm is the front end over a level registry, with equal margins, the
// observed margins of a data set, or average design rows.
#pragma once

#include <cstdint>

#include "classlib/zlevcon.h"
#include "classlib/zlevrgi.h"

// One effect as the view shows it.
struct LsmEffectAccess {
  int (*number_of)(const LsmEffectAccess* block, int kind);   // kind 0 columns, 1 first column, else -1
  int (*next_nest_group)(const LsmEffectAccess* block, int k); // column after the nesting group starting at k
  void* effect;                                               // the effect's own record
};

struct LsmModelView {
  LsmEffectAccess* effects;                                   // one per effect, model order
  int (*number_of)(const LsmModelView* view, int kind);       // kind 0 effects, 1 row length, else -1
  int (*option)(const LsmModelView* view, int kind);          // kind 2: 1 when the model has no intercept, else -1
  void* model;                                                // the model's own record
};

// 1 when column tcol of the target effect and column col of another effect
// agree on every CLASS variable they share.
typedef int (*LsmCompatible)(const LsmEffectAccess* target, int tcol, const LsmEffectAccess* block, int col);

// Fills (target columns) rows of (row length) doubles at rows: for each
// target column, every effect's columns compatible with it get values[column]
// (1 when values is null), each nesting group with a nonzero sum is scaled
// to sum 1, and the effect's block is multiplied by weights[effect] / the
// number of such groups. With an intercept, column 0 is 1.
void zlsmean(double* rows, const LsmModelView* view, int target, const double* weights, const double* values,
             LsmCompatible compatible);

// LS-mean rows of effect `target` of the registry's model (pool memory):
// equal margins without a data set; with a data set (the registry's own or
// another with the model's variables), margins weighted by the observed
// column sums, or with `average` the average design row of each level
// combination. Null when the data set lacks a model variable or has it with
// another type (messages 183/110, 183/111). BY groups that do not match
// (183/109) or no usable observation (183/182) end the run (code 1012).
LevLMatrix* zlevlsm(LevRegistry* reg, int target, HostMemHandler* pool, const double* weights, void* ds, int sync,
                    int average);

// The library's accessors over a LevModel (also for callers' own views).
int EfNumberOf(const LsmEffectAccess* block, int kind);
int NextNestGroup(const LsmEffectAccess* block, int k);
int ModNumberOf(const LsmModelView* view, int kind);
int ModOption(const LsmModelView* view, int kind);
int Compatible(const LsmEffectAccess* target, int tcol, const LsmEffectAccess* block, int col);

// Re-binds the registry to data set ds: every CLASS and continuous variable
// must be there with its type; weight and frequency are optional (found
// flags out). 0 on success, 1 on failure.
int CheckData(LevRegistry* reg, void* ds, int* weight_found, int* freq_found);
// Finds var by name in ds and takes that data set's descriptor; a missing
// required variable (183/110) or one of the other type (183/111) fails (1).
int VSet(LevVar* var, void* ds, int required, int* found);
