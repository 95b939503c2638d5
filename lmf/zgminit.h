// Set-up of the design record of an LMF run: the MODEL effects get their
// per-effect design state, level sets and column blocks, and the analysis
// record that the data pass writes is laid out. Also the small level-record
// helpers shared by the data pass and the design builder.
#pragma once

#include <cstdint>

#include "lmf/lmfint.h"

// Runs init_effects (design, interceptSlot) then lev_init (design,
// nameWidth). Before the call the procedure's initialisation fills the
// counts, the variable-number lists, dataSet, effectList, procPool and the
// option bytes. Allocations come from design->procPool; a shortage ends the
// run with code 1016. Notes 172/13, 172/14 and 172/15 go to the log.
void zgminit(GmDesign* design, int interceptSlot, int nameWidth);

// Bytes of an analysis record without its values (head: the record type,
// level indices and ABSORB counters) and with them (full: the dependents,
// continuous values and products, then WEIGHT and FREQ when either is
// given).
void zgmrecl(const GmDesign* design, uint32_t* head, uint32_t* full);

// The intercept effect of the MODEL list (all variable counts 0) or null.
// An intercept at the head stays in the list; one further down is cut off
// together with everything after it.
ParsedEffect* remove_int(GmDesign* design);

// Words of a dependent-variable bit set: ((yCount + 7) / 8 + 1) / 2.
int zlvnyhw(const GmDesign* design);

// Bytes of one level record: 34 + 2 words for a CLASS variable; 2 + 2 k +
// 2 words for an effect's level set of k class variables.
int zlvlvrl(const GmDesign* design, int words, const ParsedEffect* effect, int isClass);

// 1 when bit k of the level record's dependent bit set is set (the most
// significant bit of the first byte is dependent 0). The bit set starts at
// byte 34 of a CLASS level record read to the start of a buffer, and at
// byte 18 + 2 k of an effect level record read 16 bytes into its buffer.
int zlvactv(const uint8_t* record, const ParsedEffect* effect, int isClass, int k);

// Copies n bytes forward one at a time; n <= 0 copies nothing.
void wzbmdi(const void* src, void* dst, int n);
