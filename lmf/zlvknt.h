// The data pass of a BY group: one analysis record per observation to the
// analysis utility file, the levels of the CLASS variables and of the
// class-variable combinations of the effects, the ABSORB group counters and
// the missing-value patterns of the dependents.
#pragma once

#include "lmf/lmfint.h"

// Reads the current BY group of design->dataSet (the caller positioned it
// with xbynext) and writes the analysis records, the end record and the
// level records. Sets levelCounts, levelPositions, yUsedCount, yPattern
// (pattern numbers, 0 unusable), patternCount, the CLASS widths and
// passObsCount. Returns 0; 1 when no dependent has a usable observation
// (message 172/17); -1 when a level set has more than 32767 levels.
// otbManager is the output-table manager or null when output is off.
// The utility file that cannot be opened ends the run with code 1020
// (message 172/2), a record that cannot be written with code 120
// (message 172/16).
int zlvknt(GmDesign* design, void* otbManager);

// Left- or right-justifies a blank-padded field of n characters in place
// (mode 'L' or 'R'); returns the length of the text without its blanks.
int wzstjus(char* text, int n, int mode);
