#include "frame/effdup.h"

#include <algorithm>
#include <set>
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

namespace {

// An effect as one sortable key: its kind, then each of its three lists
// sorted, each after its length (so that two effects have one key exactly
// when qor_same_effect holds).
std::vector<int> effect_key(const ParsedEffect* e) {
  std::vector<int> key{e->effect_kind};
  for (const auto& list : {sorted(e->var_list, e->cont_count), sorted(e->crossed_list, e->crossed_count),
                           sorted(e->nested_list, e->nested_count)}) {
    key.push_back(static_cast<int>(list.size()));
    key.insert(key.end(), list.begin(), list.end());
  }
  return key;
}

}  // namespace

int qor_drop_repeated_effects(ParsedEffect** effs, int n) {
  // By key, so that a list of thousands of effects (a|b|...|n) is checked
  // in n log n, not n^2, comparisons.
  std::set<std::vector<int>> seen;
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (effs[i] == nullptr || seen.insert(effect_key(effs[i])).second) effs[kept++] = effs[i];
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
