// The data pass of TABFIT (tbfread.cc) and the tables that describe its
// result (tbfprl.cc).
#pragma once

#include <cstdint>

struct TbfProc;
struct TbfResponseProfile;

// Reads the current BY group into the levels of every variable, the response
// profiles and the populations with their cells, under the ZERO= and
// MISSING= rules; orders the levels (by value, or by first appearance with
// ORDER=DATA), numbers the profiles, completes the full response table for
// IPF or MISSING=, writes the data summary (and with ONEWAY the one-way
// frequencies). Returns 0, 1008 after a message (232/3, 12, 13, 14, 16, 222)
// or 1016 (memory).
int tbfread(TbfProc* t);

// Comparisons for ztrebdf: n signed 32-bit (intcmp) or 16-bit (shortcmp)
// integers at the byte offset of the two nodes; the first difference
// decides. -1, 0 or 1.
int intcmp(const void* a, const void* b, int n, int offset);
int shortcmp(const void* a, const void* b, int n, int offset);

// Position in the final order of the level of variable `var` whose number in
// order of first appearance is `first` (the number must exist).
int16_t tbfcode(const TbfProc* t, int var, int first);

// 0-based position of the first of length bytes that differs from c; -1 when
// all equal it or for a null text.
int wzstnot(const char* text, int length, int c);

// Writes the data summary and, with ONEWAY, the one-way frequencies (after
// the data pass), then the population and response profiles and, with FREQ
// and PROB, the frequencies and probabilities of each population.
void tbfprl0(TbfProc* t);
void tbfprl1(TbfProc* t);

// The profile with the given level positions in the profile list, or null.
TbfResponseProfile* tbf_find_profile(const TbfProc* t, const int16_t* levels);
