// One RUN group of TABFIT in one BY group (tbfexec.cc): the variable set-up
// of the MODEL statement in force, the model output group, the data pass
// and its tables, and one analysis per RESPONSE statement.
#pragma once

struct TbfProc;
struct ParsedStatement;

// Runs the statements of the current RUN group for the current BY group
// (or the whole input). Returns 0, 3000 (no MODEL statement, a DIRECT
// statement after it, a LOGLIN effect on another variable), the code of a
// failing set-up or data pass, or the largest code of its analyses.
int tbfexec(TbfProc* t);

// Sets up the variable records, the maps of DIRECT and effect variables, the
// MODEL option flags and the read list of the data pass. Returns 0, 1008
// (the input is not usable), 1016 (memory) or 3000 (no variables, effect
// variables with _F_).
int tbfinit(TbfProc* t);

// The analysis driver and the contrasts (tbfstat.cc, tbfcont.cc).
int tbfstat(TbfProc* t, ParsedStatement* response);
int tbfcont(TbfProc* t);
// The model set-up (tbfset.cc).
int tbfset(TbfProc* t, ParsedStatement* response, int ordinal, int rerun);
