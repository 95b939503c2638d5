// Model descriptions of classification and continuous effects.
//
// A LevModel lists the CLASS variables and the continuous variables of a
// linear model (one LevVar each) and the effects of its MODEL statement (one
// LevEffect each), with the intercept in front unless the model has none.
// zlevmod builds it from the parsed procedure and MODEL statements; the level
// registry (classlib/zlevrgi.h) completes it in a data pass with the levels,
// the level combinations of every effect and the design columns. The small
// list routines below compare and join lists of fixed-size items and serve
// the whole library.
//
// Every record lives in the task memory handler of the running procedure and
// belongs to the caller's run; nothing here is freed.
#pragma once

#include <cstdint>

#include "frame/records.h"
#include "frame/dsserv.h"

struct ParsedEffect;
struct ParsedStatement;
struct NameListBlock;

// LevModel flag bits.
enum : uint8_t {
  kLevNoNames = 0x01,        // do not build parameter names
  kLevAcrossBy = 0x02,       // read the data across BY groups
  kLevNoOrderNote = 0x04,    // no note on a numeric variable's changed level order
  kLevLevelsOnly = 0x08,     // the level pass ignores responses, weight and frequency
  kLevFullRank = 0x10,       // full-rank coding of the design
  kLevRaw = 0x20,            // continuous values as read, not centred and scaled
  kLevNoInt = 0x40,          // the model has no intercept
  kLevCounted = 0x80,        // levels just counted from the registry's data, no two alike once justified (zlevrgc, zlevrgi)
};

// Codings of a CLASS variable under full-rank coding.
enum LevCoding : int32_t {
  kLevEffectCoding = 0,      // effect coding (-1 row for the reference level)
  kLevOrthEffect = 1,        // orthogonalised effect coding
  kLevReference = 2,         // reference coding (0 row for the reference level)
  kLevOrthReference = 3,     // orthogonalised reference coding
  kLevPolynomial = 4,        // powers of the level value
  kLevOrthPolynomial = 5,    // orthogonal polynomial
};

// Internal value of one level of a character CLASS variable.
struct LevText {
  char* text;                // the value bytes (not NUL-terminated)
  int32_t length;            // bytes of text (the variable's length)
};

// One CLASS, continuous, response, weight or frequency variable.
struct LevVar {
  HostVarDescriptor* desc;   // the data set's descriptor (its number field set)
  int32_t n_levels;          // CLASS: levels; continuous: 0 none seen, 1 constant, 2 varying
  char* levels;              // CLASS: 16 bytes a level, formatted, left-justified, in level order
  double centre;             // continuous: (max + min) / 2
  double half_range;         // continuous: (max - min) / 2
  char order;                // 'M' formatted, 'F' frequency, 'D' data, 'I' internal, 'U' not given
  uint8_t order_noted;       // the note on a changed level order was given
  uint8_t width_noted;       // the note on a too-wide format was given
  int32_t width_note_set;    // message set of that note (0: set 172, number 14)
  int32_t width_note_number; // its number
  int32_t coding;            // LevCoding
  int32_t missing_level;     // 1: a missing value forms a level
  const char* ref_value;     // 16-byte formatted reference value (ref_level -3)
  int32_t ref_level;         // -3 by ref_value, -2 last, -1 first, >= 0 a level index
  int32_t descending;        // 1: reverse the order
  int32_t name_prefix;       // characters of the name that start level names (0 default)
  int32_t label_prefix;      // characters of the label that start level labels (0 default)
  double* coding_matrix;     // codings 1, 3, 5: levels x (levels - 1), by rows
  void* internal;            // per level: double (numeric) or LevText (character)
};

// One effect of the model. The crossed and the nested CLASS index lists are
// each in ascending order of CLASS position.
struct LevEffect {
  char* name;                // NUL-terminated effect text; "Intercept" for the intercept
  int32_t first_column;      // first design column
  int32_t n_columns;         // number of design columns
  int32_t n_cont;            // continuous variables (a variable may repeat: X*X)
  int32_t* cont;             // their indices into LevModel::cont_vars
  int32_t n_crossed;         // crossed CLASS variables
  int32_t* crossed;          // indices into LevModel::class_vars (start of class_vars block)
  int32_t n_nested;          // nesting CLASS variables
  int32_t* nested;           // indices, continuing `crossed` in one block
  int32_t n_class;           // crossed + nested
  int32_t* class_vars;       // the combined list (same block as crossed)
  int32_t n_combos;          // level combinations seen (1 without CLASS variables)
  int32_t* combos;           // n_combos rows of n_class level indices, nested slowest
  int32_t* place;            // place value per CLASS variable (after the index block)
};

// Current values of one effect for the observation being read.
struct LevCurrent {
  double value;              // product of the effect's continuous values (1 without)
  int32_t combo;             // index of the level combination in the effect's table
};

// Defaults for the CLASS variables.
struct LevDefaults {
  char order;                // order code, 'M'
  int32_t coding;            // LevCoding, 0
  int32_t missing_level;     // 0
  int32_t ref_level;         // -2
  int32_t descending;        // 0
};

struct LevModel {
  int32_t n_columns;         // total design columns (set by the registry)
  uint8_t flags;             // kLev* bits
  int32_t n_class;           // CLASS variables
  LevVar* class_vars;        // their records
  int32_t n_cont;            // continuous variables
  LevVar* cont_vars;         // their records
  LevVar* freq;              // frequency variable or null
  double freq_value;         // current frequency (level pass)
  int32_t n_effects;         // effects, the intercept included
  LevEffect* effects;        // the intercept, when present, is element 0
  LevCurrent* current;       // one per effect
  LevDefaults defaults;      // CLASS variable defaults
  char** parm_names;         // one NUL-terminated name per design column
  char** parm_labels;        // one NUL-terminated label per design column
};

// Builds the model from the procedure statement's variable lists cont_list
// and class_list (slots of its option area: 16-bit count and 16-bit variable
// numbers of data set ds; a negative index means the list is absent) and
// effect list effect_list of `statement` (its slot: count and ParsedEffect
// pointers). Without an effect list only the variable records are built and
// the effect count is left alone. no_int and full_rank set or clear flags
// 0x40 and 0x10; without no_int the intercept becomes effect 0. Returns 0.
int zlevmod(LevModel* model, void* ds, int cont_list, int class_list, const ParsedStatement* statement,
            int effect_list, int no_int, int full_rank);

// Fills one effect record from a parsed effect: the continuous, crossed and
// nested indices (each CLASS list sorted ascending) and the name. A text
// equal to "Intercept" in any case, trailing blanks aside, is named
// "Intercept".
void zlevlmf(LevEffect* effect, const ParsedEffect* node);

// Containment of two effects: 0 the same record or equal continuous lists
// (counting repeats, so X*X differs from X) and equal CLASS sets; 999 the
// continuous lists differ or neither CLASS set holds the other; -1 b contains
// a (a's CLASS variables a proper subset of b's); 1 a contains b.
int zlevefc(const LevEffect* a, const LevEffect* b);

// 0-based position of the first of n items of list equal (bytewise) to item,
// or n.
int zlstmem(const void* list, int n, const void* item, int size);
// With c the number of a's items found in b: 0 when c = na = nb, -1 when
// c = na < nb, 1 when c < na and c >= nb, 999 when c < na and c < nb.
// Lists are sets here: (X, X) against (X) gives 0.
int zlstcmp(const void* a, int na, const void* b, int nb, int size);
// Position of the first of n names of a host name list whose length and
// bytes equal the name's, or n.
int zlstmel(const NameListBlock* names, int n, const char* name, int length);
// For every pair (i over a, j over b) of equal items appends i to pos_a and j
// to pos_b (either may be null); returns the number of pairs.
int zlstjn(const void* a, int na, int* pos_a, const void* b, int nb, int* pos_b, int size);
