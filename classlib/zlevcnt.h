// Level counting and ordering. One pass over the data collects, for every
// CLASS variable, its distinct formatted values (with frequency, first
// appearance and the lowest internal value) in a host tree, and for every
// continuous variable its range. Listing a variable then orders its levels
// (formatted, internal, frequency or data order, optionally descending),
// fixes the reference level and builds the coding matrix of the
// orthogonalised codings. zlevlwh maps a formatted value to its level.
#pragma once

#include <cstdint>

#include "classlib/zlevint.h"
#include "classlib/zlevmod.h"
#include "classlib/ztrebdf.h"

struct LevCounter;

// Callbacks of a counter: GetInit and GetNext (nonzero while an observation
// was read) and GetVals (fills the counter's current values; 1 on success;
// the formatted values too unless the counter has a GetText).
typedef int (*LevCountInit)(LevCounter* counter, LevModel* model);
typedef int (*LevCountNext)(LevCounter* counter, LevModel* model);
typedef int (*LevCountVals)(LevCounter* counter, LevModel* model);
// Optional: fills the formatted value of CLASS variable k of the current
// observation, which the count then needs (a value not seen before).
typedef void (*LevCountText)(LevCounter* counter, LevModel* model, int k);

// Observations of the pass whose values stand in columns: value i of a
// column belongs to the i-th observation after the current one.
struct LevCountRun {
  int32_t rows;              // observations in the run (0: none)
  int32_t first;             // the source's own number of the run's first observation (for GetSeek)
  const double** cont;       // per continuous variable
  const double* freq;        // the frequency variable, or null
  const double** numeric;    // per numeric CLASS variable
};
// Optional: fills counter->run with the observations that follow the
// current one when their values stand in columns (rows 0 otherwise), so
// that they are counted without a read of each. Every CLASS variable is
// then numeric.
typedef void (*LevCountRunOf)(LevCounter* counter, LevModel* model);
// With GetRun: makes observation row of the run the current one (GetVals
// and GetText then read it; GetNext moves on from it).
typedef void (*LevCountSeek)(LevCounter* counter, LevModel* model, int row);

// A level of a CLASS variable while counting: a node of the variable's tree.
struct LevLevelNode {
  TreeNode header;           // tree links; once listed, `left` links the nodes in key order
  double number;             // numeric variable: the lowest internal value
  char* text;                // character variable: the lowest internal value
  int32_t text_length;       // its length
  int32_t frequency;         // observations (frequency-weighted) with this level
  int32_t first;             // first-appearance number
  char formatted[16];        // the formatted value: the key
};

struct LevCounter {
  HostMemHandler* pool;      // the counter's own pool
  int32_t key_offset;        // offset of the key in a level node
  int32_t node_size;         // bytes of a level node
  int32_t* distinct;         // levels seen so far, per CLASS variable
  void** roots;              // tree root per CLASS variable
  double* min;               // smallest value per continuous variable
  double* max;               // largest value per continuous variable
  int32_t n_numeric;         // numeric CLASS variables
  int32_t n_character;       // character CLASS variables
  int32_t* numeric_pos;      // their positions among the CLASS variables
  int32_t* character_pos;
  double* cont;              // current continuous values
  char* formatted;           // current formatted CLASS values (16 bytes each)
  double* numeric;           // current internal values of numeric CLASS variables
  LevText* character;        // current internal values of character CLASS variables
  void* source;              // the data set, or the registry once zlevrgi takes over
  LevCountInit get_init;     // callbacks
  LevCountNext get_next;
  LevCountVals get_vals;
  LevCountText get_text;     // null: GetVals fills every formatted value
  LevCountRunOf get_run;     // null: every observation is read through GetVals
  LevCountSeek get_seek;
  LevCountRun run;           // the current run (GetRun); its column arrays are the counter's
  DataSetRequest* request;   // read request of the default callbacks
  qor::lev::BitsIndex* value_nodes;  // per CLASS variable: the level node of a numeric value by its bits
  int32_t* listed;           // per CLASS variable: levels once its tree is listed (zlevlls), -1 before
};

// Makes a counter for the model in a pool of its own (delete it with
// xmpoold (counter->pool)), with the default callbacks reading data set ds
// through the single-value reads of the host.
LevCounter* zlevini(void* ds, LevModel* model);
// Counts every observation: GetInit, then (with GetRun) the run of
// observations in columns, then zlevad1 while GetNext.
void zlevadd(void* ds, LevCounter* counter, LevModel* model);
// Counts every observation into n counters in one pass: the first counter's
// GetInit and GetNext run the pass, and each counter, through its own
// GetVals, counts the observation for models[i] when that model keeps it.
// The counters count the same variables: a run of the first counter
// (GetRun) serves them all.
void zlevadn(void* ds, LevCounter* const* counters, LevModel* const* models, int n);
// Counts the current observation; 0 when it was left out (a blank character
// or missing numeric CLASS value where missing values form no level, or a
// missing continuous value). spare holds the nodes for the next new levels
// (null, or the first of a chain through their left links).
int zlevad1(void* ds, LevCounter* counter, LevModel* model, LevLevelNode** found, LevLevelNode** spare);
// Lists the levels of CLASS variable k into a level table allocated from
// pool (and the internal values), orders them (zlevror mode 'L') and returns
// the number of levels. Several models that count alike may each take their
// levels from one counter: the tree is listed once, each model orders its
// own table.
int zlevlls(HostMemHandler* pool, LevCounter* counter, LevModel* model, int k, char** table);
// Orders the levels of CLASS variable k, fixes its reference level and
// builds its coding matrix (codings 1, 3, 5). mode 'L' walks the listed
// chain, 'T' the tree. A reference value that is not a level ends the run
// (message 172/394, code 3000).
void zlevror(HostMemHandler* pool, LevCounter* counter, LevModel* model, int k, char** table, int mode);
// Centre and half-range of continuous variable k: 0 no value seen, 1
// constant, 2 varying (also stored as the variable's level count).
int zlevllm(HostMemHandler* pool, LevCounter* counter, LevModel* model, int k, double* centre);
// Left-justifies the 16-byte formatted value in place and returns the index
// of the equal level of var, or -1.
int zlevlwh(void* source, const LevVar* var, char* formatted);
