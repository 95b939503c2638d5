// Level registries: a LevModel bound to one input data set for a data pass.
//
// The caller fills the head of a LevRegistry (data source, responses,
// weight, frequency, model) and calls zlevrgi once per BY group: it installs
// the data callbacks (defaults read the current BY group through a read
// list), counts and orders the levels (classlib/zlevcnt.h), finds the level
// combinations of every effect, assigns the design columns, builds the
// parameter names and installs the linear-fit object. Then per observation:
//
//   reg->get_init(reg);
//   while (reg->get_next(reg)) {
//     if (zlevrgd(reg, y, &w, &f) == 0) zlevrgx(reg, nullptr, nullptr, row);
//   }
//
// Design columns: effect e occupies first_column .. first_column +
// n_columns - 1, effects in model order. Without full-rank coding an effect
// has one column per level combination seen in the data (place-value order:
// nested variables slowest, a later CLASS variable faster than an earlier
// one); with full-rank coding its CLASS variables are coded by their
// LevCoding and crossed (first variable slowest).
#pragma once

#include <cstdint>

#include "classlib/zlevfit.h"
#include "classlib/zlevmod.h"
#include "frame/dsserv.h"

struct LevReadState;
struct LevRegistry;

// The head of a read plan (what a pass over the group's columns reads of
// each observation for one model): the model, and its read of the current
// observation with zlevrgd's effect (chosen for the model's shape when the
// plan is made).
struct LevPlanHead;
typedef int (*LevPlanRead)(LevRegistry* reg, const LevPlanHead* plan, double* y, double* w, double* f);
struct LevPlanHead {
  const LevModel* model;
  LevPlanRead read;
};

// The caller's data source.
struct LevDataSource {
  void* ds;                  // the data-set handle
  void* readlist;            // the read list (null until GetVals builds it)
  char* buffer;              // its record buffer
  HostMemHandler* pool;      // pool of the registry's allocations and fit results
  DataSetRequest request;    // read request of the default GetNext
  LevReadState* read_state;  // made with the read list: levels of numeric CLASS values by their bits, the group's columns
  // In a pass over the columns at an observation: the plans of the last
  // two models read (latest first; null: none), so zlevrgd reads through
  // them without looking the plan up. Emptied when a pass begins or ends
  // and when a read list is made; not read while the read list is dropped.
  const LevPlanHead* active[2];
};

typedef int (*LevGetInit)(LevRegistry* reg);
typedef int (*LevGetNext)(LevRegistry* reg);
typedef int (*LevGetVals)(LevRegistry* reg, const char* format, ...);

struct LevRegistry {
  LevDataSource* source;     // filled by the caller
  int32_t n_resp;            // responses
  LevVar* resp;              // their records (descriptor and number used)
  LevVar* weight;            // weight variable or null
  LevVar* freq;              // frequency variable or null
  LevModel* model;           // the model
  int32_t obs_count;         // observations accumulated by the fit
  int32_t max_levels;        // largest level count of any CLASS variable
  int32_t* cur_level;        // current level index per CLASS variable
  double* cur_cont;          // current value per continuous variable
  double* work_row;          // max_levels doubles for full-rank coding
  LevFit fit;                // the linear-fit object
  char* cur_fmt;             // formatted values (16 bytes each) of CLASS values not known by their bits: read zlevrgf
  LevGetInit get_init;       // callbacks; the defaults fill empty slots
  LevGetNext get_next;
  LevGetVals get_vals;
};

// Observation status bits of zlevrgd (0: usable).
enum : int {
  kLevObsWeight = 1,         // weight or frequency missing or not positive
  kLevObsLevel = 2,          // unknown CLASS value, missing continuous value or absent combination
  kLevObsResponse = 4,       // a response missing
};

// Completes the registry; 0 when ready, 1 when a CLASS variable has no level
// or a continuous variable no value (then no design column is assigned).
int zlevrgi(LevRegistry* reg);
// Counts the levels and ranges of several models in one pass of the
// registry's data, as zlevrgi would count each (it then counts none of
// them again). The pass reads the variables of reg->model; a model is
// counted when its levels are to be counted (see zlevrgi) and it lists the
// same CLASS and continuous variables in the same order. Each model keeps
// an observation by its own rules (which values form a level, its
// frequency variable); models with the same rules share one count. Returns
// the number of models counted.
int zlevrgc(LevRegistry* reg, LevModel* const* models, int n);
// Observations a pass of the registry reads (zlevrgi installs the
// callbacks first): the host's count of the BY group's observations with
// the default callbacks, otherwise counted by a pass. Leaves the pass
// before its first observation or at its end.
int zlevrgn(LevRegistry* reg);
// A pass of the caller's own over the group: zlevrgb starts it, zlevrgp
// moves to the next observation (0 at the end). With the default callbacks
// and the group's numeric columns the pass reads the columns without
// moving the host's cursor per observation; at its end the cursor and the
// host's count of observations read stand as after reads one by one. So
// within such a pass only the registry reads the observation (no xvget1f
// and the like of the caller's own).
int zlevrgb(LevRegistry* reg);
int zlevrgp(LevRegistry* reg);
// Installs the default callbacks that read the current BY group (those
// zlevrgi gives a model not read across BY groups), with which a pass of
// zlevrgb reads the group's columns: for a registry completed across BY
// groups that then reads one group at a time.
void zlevrgy(LevRegistry* reg);
// Reads the current observation and returns its status; y, w and f (each
// may be null) receive the responses, weight and frequency. zlevrgr reads
// it every way; zlevrgd calls the model's read plan directly where one is
// active (see LevDataSource::active).
int zlevrgr(LevRegistry* reg, double* y, double* w, double* f);
inline int zlevrgd(LevRegistry* reg, double* y, double* w, double* f) {
  const LevDataSource* src = reg->source;
  const LevModel* m = reg->model;
  // Plans live with the read list: none while it has been dropped.
  if (src->readlist != nullptr) {
    if (const LevPlanHead* p = src->active[0]; p != nullptr && p->model == m) return p->read(reg, p, y, w, f);
    if (const LevPlanHead* p = src->active[1]; p != nullptr && p->model == m) return p->read(reg, p, y, w, f);
  }
  return zlevrgr(reg, y, w, f);
}
// A pass over the group's columns read with one model throughout (no other
// model read and reg->model unchanged until the pass ends): the model's
// read plan and the pass's place, resolved once by zlevrgs after zlevrgb,
// so that the loop moves and reads by the overloads below without the
// checks of zlevrgp and zlevrgd per observation. With plan null (the pass
// does not run over the columns) they are zlevrgp and zlevrgd.
struct LevPassRead {
  const LevPlanHead* plan;   // the plan of reg->model for the pass, or null
  int32_t* row;              // the pass's current observation in the group
  int32_t count;             // the group's observations
};
LevPassRead zlevrgs(LevRegistry* reg);
inline int zlevrgp(LevRegistry* reg, const LevPassRead& pass) {
  // The last observation's move ends the pass by zlevrgp.
  if (pass.plan != nullptr && *pass.row + 1 < pass.count) {
    ++*pass.row;
    return 1;
  }
  return zlevrgp(reg);
}
inline int zlevrgd(LevRegistry* reg, const LevPassRead& pass, double* y, double* w, double* f) {
  if (pass.plan != nullptr) return pass.plan->read(reg, pass.plan, y, w, f);
  return zlevrgd(reg, y, w, f);
}
// The rest of such a pass read in one call, as the loop
//   for (i = 0; zlevrgp(reg, pass) && i < max; ++i)
//     st = zlevrgd(reg, pass, nullptr, nullptr, nullptr),
//     out[i] = st & kLevObsLevel ? -1 : reg->model->current[e].combo,
//     flags[i] |= st & kLevObsLevel ? unknown_bit : 0;
// reads it, where the model's read is a lookup of CLASS values and a check
// of the continuous ones for missing values (no weight or frequency;
// effects of a constant, one continuous variable or one CLASS variable by
// its level). Returns the observations read, the registry and the pass
// left as that loop leaves them; -1, reading nothing, for a pass or model
// of another kind.
int zlevrgl(LevRegistry* reg, const LevPassRead& pass, int e, int32_t* out, uint8_t* flags, uint8_t unknown_bit,
            int max);
// The next observations of such a pass read in one call: up to max of
// them, as the loop
//   for (i = 0; zlevrgp(reg, pass) && i < left; ++i)
//     status[i] = zlevrgd(reg, pass, y + i * n_resp, &w, &f),
//     zlevrgx(reg, nullptr, nullptr, rows + i * columns);
// reads them (moving on once more where it stops at left), where the
// model's read is a lookup of CLASS values and the continuous values as
// the plan scales them (no weight or frequency, so w and f are 1; effects
// of no CLASS variable and at most one continuous one, each at a column of
// its own, as zlevrgx sets them). The row of an observation whose status
// is not 0 holds what the read found. Returns the observations read (0:
// the pass ended, or left is 0), the registry as after the last one and
// the pass where that loop leaves it, going on at the next call; -1,
// reading nothing, for a pass or model of another kind.
int zlevrgk(LevRegistry* reg, const LevPassRead& pass, int max, int left, int32_t* status, double* y,
            double* rows);
// The formatted value (16 bytes, left-justified) of CLASS variable k of
// the observation zlevrgd read last: its level's text, or for a value
// that is no level the value as formatted.
const char* zlevrgf(const LevRegistry* reg, int k);
// Design row of the current observation (or of the given continuous values
// and level indices) into row (the model's total columns).
void zlevrgx(LevRegistry* reg, const double* cont, const int32_t* levels, double* row);
// Fills effect e's columns from out on; returns their number.
int zlevpar(LevRegistry* reg, int e, double* out);
// Coded values of one level of var times scale into out (levels - 1 columns).
void zlevflr(const LevVar* var, double* out, int level, int ncols, double scale);
// Kronecker product in place: row[0 .. n*m) = row[i] * values[j], i slowest.
void CrossMultiply(double* row, int n, const double* values, int m);
// Index of the level combination in the effect's table; 0 without CLASS
// variables, -1 without a table, the table size when absent.
int zlevwel(const LevEffect* effect, const int32_t* levels);
// 1 when row[j] = indices[positions[j]] for every j < n.
int EqIntList(const int32_t* row, const int32_t* indices, int n, const int32_t* positions);
// Adds weight times the outer product of the current design row extended by
// n_extra values to the packed SSCP of order total columns + n_extra.
int zlevscp(LevRegistry* reg, double* sscp, double weight, int n_extra, const double* extra);
