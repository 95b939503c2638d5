/*
 * Copies given statement options into problem fields through member pointers, in table order, so
 * later duplicates overwrite unless only_missing.
 */
#include "nlp/nlpslots.h"

#include "frame/missing.h"

void nlp_fields_from_slots(const ParsedStatement* s, std::span<const NlpSlotField> table, NlpProblem& p,
                           bool only_missing) {
  for (const NlpSlotField& f : table)
    if (stmtslot::given(s, f.slot) && (!only_missing || qor_is_missing(p.*f.field)))
      p.*f.field = slot_number(s->slots[f.slot]);
}
