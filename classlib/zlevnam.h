// Parameter names and labels of the design columns. Each CLASS variable is
// described by a ClassInfo with one level node per level; zmnprcl names and
// labels the levels, and zmname joins the level nodes and continuous names
// of each design column (one ParmRecord each) into a name of at most 32
// characters (8 under VALIDVARNAME=V6), a valid variable name, and a label
// of at most 256 characters. ParmName does all of it for a registry.
#pragma once

#include <cstdint>

#include "frame/records.h"

struct LevRegistry;
struct ClassInfo;

// One level of a CLASS variable.
struct ClassLevel {
  ClassLevel* next;          // next level of the variable
  char value[32];            // the level's value text, blank-padded
  char label[256];           // the level label, blank-padded
  ClassInfo* owner;          // the variable
  char name[32];             // the level's name fragment, blank-padded
  long freq;                 // frequency (not used in naming)
};

struct ClassInfo {
  char name[32];             // variable name, blank-padded
  char reflev[32];           // reference-level text
  char work[256];            // work area for labels
  char label[256];           // variable label, blank-padded
  int32_t nfl;               // formatted length of the values
  int32_t nflen;             // (shown by the dump only)
  int32_t cprefix;           // characters of the name that start level names (-1 default)
  int32_t lprefix;           // characters of the label that start level labels (-1 default)
  int32_t max_name;          // longest name (0: none)
  int32_t sepnv_length;      // separator between variable label and level label
  const char* sepnv;         //   (null: one blank)
  ClassLevel* levels;        // the level nodes
  char text[32];             // blank (not used in naming)
  char order;                // order code
  int16_t varnum;            // variable number
  int32_t nclasses;          // levels
  int32_t classnum;          // position among the CLASS variables
  int16_t numeric;           // 1: remove the common leading blanks of level labels
};

// Name of one continuous variable.
struct ContName {
  char name[32];             // blank-padded
  char label[256];           // blank-padded
};

// One design column.
struct ParmRecord {
  char name[32];             // result: the name, blank-padded
  char label[256];           // result: the label, blank-padded
  ClassLevel** levels;       // level nodes of the column's effect (crossed, then nested)
  ContName** conts;          // continuous names of the effect
  int32_t n_levels;          // level nodes
  int32_t n_conts;           // continuous names
  int32_t sepint_length;     // separator between the parts of an interaction
  const char* sepint;        //   (null: " * ")
  int16_t cont_first;        // 1: continuous names before the CLASS part
  int32_t function;          // (shown by the dump only)
  int32_t effect;            // (shown by the dump only)
};

// Fills the model's parameter names and labels (one NUL-terminated string
// each per design column, from the registry's data-source pool).
void ParmName(LevRegistry* reg);
// n zeroed records from pool with blank texts and prefixes -1.
ClassInfo* zmnalcl(int n, HostMemHandler* pool);
// Names and labels the levels of n records.
void zmnprcl(ClassInfo* info, int n);
// Builds the name and label of n parameter records.
void zmname(ParmRecord* parms, int n);
// out = a then b, each without trailing blanks, cut at olen, blank-padded.
void zmnconc(char* out, const char* a, const char* b, int olen, int alen, int blen);
// Appends sep (when out and text are both non-empty) and text without
// trailing blanks after the last non-blank of out, within olen.
void zmnlcon(char* out, const char* text, int olen, int tlen, const char* sep, int slen);
// out = the non-blank characters of a, then of b, cut and blank-padded.
void zmncomp(char* out, const char* a, const char* b, int olen, int alen, int blen);
// Leading blanks skipped, copied up to a NUL or the end, blank-padded (32).
void zmnjust(const char* text, char* out);
// Cuts every name to the maximum (1-32, else 8 under V6 and 32 otherwise)
// and writes the suffix at min(length, maximum - slen) (mode 0) or at
// length - slen (mode 1).
void zmnsuff(ParmRecord* parms, int n, int maximum, const char* suffix, int slen, int mode);
// final: the host's naming rule in place. Otherwise left-justifies, blanks
// from the first NUL on and, unless VALIDVARNAME=ANY, turns a number-like
// text (only "1234567890.-+E", not starting with "E") into name characters:
// "+" P, "-" N, "." D. Returns the length without trailing blanks.
int zmzname(int reserved, char* name, int length, int final);
// Debug dumps of parameter and class records to the log.
void zmnduef(const ParmRecord* parms, int n);
void zmnducl(const ClassInfo* info, int n);
