// Statement options that set the optimizer's limits and criteria: a
// procedure lists which of its option slots fills which field of the
// problem record, and one routine copies the options given.
#pragma once

#include <span>

#include "frame/stmtrec.h"
#include "nlp/nlp.h"

// One option slot of a statement and the field of the problem record it sets.
struct NlpSlotField {
  int slot;
  double NlpProblem::*field;
};

// Copies every option of the table given on statement s (null: none) into
// its field of p. With only_missing, a field that already holds a value
// keeps it, so options read earlier win.
void nlp_fields_from_slots(const ParsedStatement* s, std::span<const NlpSlotField> table, NlpProblem& p,
                           bool only_missing);
