// Missing-value pattern slices and the design columns of one pattern.
#pragma once

#include "lmf/lmfint.h"

// Pattern iteration: zgmpsli starts at pattern 1, zgmpslc is 1 while the
// pattern exists, zgmpsln frees the pattern's pool and moves on. Each
// existing pattern gets a fresh patternPool and its patternYs,
// patternYCount and firstYValue.
void zgmpsli(GmDesign* design);
int zgmpslc(const GmDesign* design);
void zgmpsln(GmDesign* design);

// Builds the columns of the current pattern from the level records of the
// data pass: the active levels of each CLASS variable and each block, the
// column order of interactions and nesting (nested variables most
// significant, then the crossed ones, the last varying fastest), each
// effect's first column and column count, and the tables zgmacc uses.
// Level records that cannot be positioned end the run with code 1020
// (message 172/102); more than 32767 active levels with code 999
// (message 172/307).
void zgmbldi(GmDesign* design);

// Product of the active level counts of the effect's class variables, -1
// above 2147483647. With strides, stores each class variable's stride of
// the positional numbering (crossed variables last-fastest, then nested
// variables continuing the product).
long prod_levels(const GmDesign* design, const ParsedEffect* effect, long* strides);

// Stores n copies of a size-byte value at dest.
void vzfol(const void* value, int size, void* dest, int n);
