// The observation loop over the analysis utility file, the design row of a
// record and its crossproduct accumulation, with ABSORB groups absorbed by
// accumulating each innermost group about its own mean.
//
// Every pass runs: zgmacci; optionally zgmscpi; zgmloli, then while zgmlolc:
// zgmacc, use the row (zgmscp to accumulate), zgmloln; after an
// accumulating pass zgmscpe and zgmacce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "lmf/lmfint.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// True when one of the n values is missing (qor_is_missing: its top 16
// bits all set), eight values at a time where the processor compares
// eight 16-bit words at once.
inline bool zgmmiss(const double* values, int n) {
  int j = 0;
#if defined(__SSE2__)
  if (n < 8) {
    for (; j < n; ++j)
      if (qor_is_missing(values[j])) return true;
    return false;
  }
  const __m128i ones = _mm_set1_epi32(-1);
  __m128i any = _mm_setzero_si128();
  for (; j + 8 <= n; j += 8) {
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j)), ones);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j + 2)), ones);
    const __m128i c = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j + 4)), ones);
    const __m128i d = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j + 6)), ones);
    any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  // The top word of each double: bytes 6-7 and 14-15.
  if ((_mm_movemask_epi8(any) & 0xC0C0) != 0) return true;
#endif
  for (; j < n; ++j)
    if (qor_is_missing(values[j])) return true;
  return false;
}

// Values a pass takes from a BY group's numeric columns in place: per value
// its column and its slot in the record buffer. The leading slots that
// follow one another (the dependents, then the continuous values) are
// filled by a plain loop.
struct GmColumnSlots {
  std::vector<const double*> columns;
  std::vector<double*> slots;
  std::size_t run = 0;  // leading slots that follow one another

  // Counts the run once columns and slots are set.
  void settle() {
    run = 0;
    while (run < columns.size() && run < slots.size() && slots[run] == slots[0] + run) ++run;
  }
  // The values of the group's observation `row` into their slots.
  void get(int32_t row) const {
    const std::size_t n = columns.size();
    const double* const* col = columns.data();
    double* to = run > 0 ? slots[0] : nullptr;
    for (std::size_t k = 0; k < run; ++k) to[k] = col[k][row];
    for (std::size_t k = run; k < n; ++k) *slots[k] = col[k][row];
  }
};

// Analysis records are written and read in blocks of at most this many
// bytes (the same bytes in the same order as one record at a time).
constexpr std::size_t kGmBlockBytes = std::size_t{1} << 16;

// A record's bytes (a whole number of 8-byte words).
inline void zgmcopy(uint8_t* to, const uint8_t* from, std::size_t length) {
  for (std::size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
}

// Sets the FREQ and WEIGHT value slots to 1.0.
void zgmacci(GmDesign* design);

// What the data pass (zlvknt) tells of the analysis records it wrote for
// the current BY group: their number (the end record included; -1: nothing
// known, each record is read alone) and, when every numeric value the
// passes read (dependents, continuous variables, FREQ, WEIGHT) lies in the
// group's columns in place, per value its column and its slot in the
// record buffer (count of them; 0: the records hold their values). The
// records then hold no values: the record of number i (from 0, the end
// record not counted) takes those of the group's observation i (rows of
// them). The columns stay where they are while the step runs. The passes
// read known records in blocks.
void zgmrecs(const GmDesign* design, int64_t records, int count, const double* const* columns,
             double* const* slots, int32_t rows);
// 1 when the design's current records hold no values.
int zgmplaced(const GmDesign* design);

// Rewinds the analysis file (and, when values are reread, the BY group) and
// reads the first wanted record. minType: lowest record type wanted;
// skipMissingY: skip records whose pattern's first dependent is missing.
// Callers pass (1, 1) for fits, (0, 0) for all observations with valid
// levels, (-1, 0) for every observation. A failed read ends the run with
// code 1020 (message 172/101).
void zgmloli(GmDesign* design, int minType, int skipMissingY);
void zgmloln(GmDesign* design, int minType, int skipMissingY);
// 1 while the current record is not the end record.
int zgmlolc(const GmDesign* design);

// Turns the current record into the design row (effectColumn, effectValue,
// obsWeight). Status bits: 1 FREQ missing or below 1; 2 WEIGHT missing or
// not positive (obsWeight is then missing); 4 a continuous value missing or
// a class level not active in the pattern (effect columns not set).
int zgmacc(GmDesign* design);
void zgmacce(GmDesign* design);

// Clears n(n+1)/2 doubles at matrix and sets rowStarts so that element
// (i, j), j >= i, is rowStarts[i][j].
void zgmalar(double* matrix, double** rowStarts, int n);

// Prepares an accumulating pass: layout 'R' allocates rowStarts and clears
// the matrix (columnCount columns); sums (cleared by the caller) receive the
// weighted column sums; absorbSums (columnCount doubles) is the open
// absorption group's sums when there are ABSORB variables.
void zgmscpi(GmDesign* design, double* sums, double* absorbSums, double* matrix, int layout);
// Adds the current row (obsWeight times the row's outer product).
void zgmscp(GmDesign* design);
// Ends the pass; returns the number of innermost ABSORB groups (0 without
// ABSORB). Afterwards each AbsorbVarInfo::levelTotal is the df absorbed by
// that variable beyond the earlier ones and absorbSS its sums of squares.
int zgmscpe(GmDesign* design);
