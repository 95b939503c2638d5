// The TYPE= catalogue and the covariance blocks: descriptions, parameter
// counts and names of every structure, the blocks of the RANDOM and
// REPEATED statements and of the LOCAL= effects, and the layout of the
// covariance-parameter vector (every block's parameters in block order,
// then one residual-scale slot).
#pragma once

#include <string>

#include "remla/rmlstate.h"

// Description of the block's structure, at most 35 characters ("Banded"
// forms when the order is below the dimension).
std::string TypeLoad(const RmlCovBlock& block);

// Parameters of the block by the catalogue (faDiagonal 2147483647 counts as
// the dimension).
int rml_parameter_count(const RmlCovBlock& block);

// Structure with a parameter that enters non-linearly (second derivatives
// of the elements are not zero).
bool rml_nonlinear_type(int type);

// What a parameter name needs besides the block: the block's model (effect
// names and columns) and the names of the SP coordinate variables.
struct RmlNameSource {
  const LevModel* model = nullptr;
  const char* const* coordNames = nullptr;
  int coordCount = 0;
  int localColumn = 0;  // LOCAL=ADD: column of the block's effect
};

// Name of parameter k (0-based within the block).
std::string rml_parameter_name(const RmlCovBlock& block, int k, const RmlNameSource& source);

// Name of entry `index` of the covariance-parameter vector of the group's
// blocks: "Residual" for the last slot when the residual is profiled
// (profileMode above 1).
std::string rmlnamc(RmlState* s, int index);

// Builds the blocks of all RANDOM statements (statementName "RANDOM") or of
// the REPEATED statement ("REPEAT") from firstBlock on; returns the number
// written. Refusals end the procedure (xexit 1012).
int RandLoad(RmlState* s, LevModel* side, const char* statementName, int firstBlock, RmlSubjectList* subjects,
             RmlSubjectList* groups);
// The LOCAL=ADD blocks (one per column of the LOCAL=ADD effects) from firstBlock on.
int LocALoad(RmlState* s, int firstBlock);
// The LOCAL=EXP (quadratic 0) or LOCAL=QUAD (1) block at firstBlock.
int LocEQLoad(RmlState* s, int firstBlock, int quadratic);

// Parameter counting: firstParameter and parameterCount of every block,
// nCovParms, nCovParmsAll and anyHeld.
void RandSet(RmlState* s, bool dimensionsFinal = true);

// Blocks that each group of a parsed RANDOM or REPEATED statement gets.
// Effects a statement's blocks span: its effects, for a REPEATED statement
// without effects its residual terms (0 or 1).
int rml_statement_effects(const ParsedStatement* st, bool repeated);
int rml_statement_blocks(const ParsedStatement* st, bool repeated);
