// Effects named twice in one effect list: a second copy of an effect only
// aliases the first and leaves both without a test (or a variance) of their
// own, so the lists whose effects are fitted keep each effect once.
#pragma once

#include "frame/stmtrec.h"

// Whether two parsed effects are one effect: the same continuous variables
// (a repeated one counts, x*x), the same crossed and the same nesting CLASS
// variables, in whatever order they were written.
bool qor_same_effect(const ParsedEffect* a, const ParsedEffect* b);

// Keeps the first copy of every effect of effs[0 .. n-1], in order, and
// returns the number kept.
int qor_drop_repeated_effects(ParsedEffect** effs, int n);

// A variable named twice in a CLASS list is one variable: keeps the first
// copy of every variable number of the list slot, in order, and sets its
// count. Called as each statement ends, while no effect refers to the
// positions that the statement just appended (names resolve to their first
// position), so the positions that effects use never move.
void qor_drop_repeated_variables(OptionSlot& slot);
