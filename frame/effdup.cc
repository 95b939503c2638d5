#include "frame/effdup.h"

#include <algorithm>
#include <vector>

namespace {

std::vector<int16_t> sorted(const int16_t* v, int n) {
  std::vector<int16_t> out(v, v + std::max(n, 0));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool qor_same_effect(const ParsedEffect* a, const ParsedEffect* b) {
  if (a->effect_kind != b->effect_kind) return false;
  return sorted(a->var_list, a->cont_count) == sorted(b->var_list, b->cont_count) &&
         sorted(a->crossed_list, a->crossed_count) == sorted(b->crossed_list, b->crossed_count) &&
         sorted(a->nested_list, a->nested_count) == sorted(b->nested_list, b->nested_count);
}

int qor_drop_repeated_effects(ParsedEffect** effs, int n) {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    bool seen = false;
    for (int j = 0; j < kept && !seen; ++j)
      seen = effs[j] != nullptr && effs[i] != nullptr && qor_same_effect(effs[j], effs[i]);
    if (!seen) effs[kept++] = effs[i];
  }
  return kept;
}

void qor_drop_repeated_variables(OptionSlot& slot) {
  auto* v = static_cast<int16_t*>(slot.list);
  const int n = slot_count(slot);
  if (v == nullptr || n < 2) return;
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (std::find(v, v + kept, v[i]) == v + kept) v[kept++] = v[i];
  if (kept < n) set_slot_count(slot, static_cast<int16_t>(kept));
}
