/*
 * Turns the position lists of a parsed statement into items and index pairs. Both outputs are
 * cleared, then items are filled in source order, so relations can refer to them by index.
 * Relations are sorted by position and split by chain.
 */
#include "frame/boundchain.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "frame/slotlists.h"

void qor_bound_chains(const ParsedStatement* s, std::vector<BoundItem>* items, std::vector<BoundRelation>* relations) {
  items->clear();
  relations->clear();
  const auto atoms = slot_names(s->slots[0]);
  const auto negative = slot_codes(s->slots[6]);
  for (size_t i = 0; i < atoms.size(); ++i) {
    BoundItem b;
    b.name = atoms[i];
    char* end = nullptr;
    const double v = std::strtod(b.name.c_str(), &end);
    if (!b.name.empty() && end != nullptr && *end == '\0') {
      b.number = true;
      // The text has lost its minus sign, so list 6 is searched for this item's position.
      b.value = std::find(negative.begin(), negative.end(), static_cast<int>(i)) != negative.end() ? -v : v;
    }
    items->push_back(b);
  }
  // Relations by position: (start of the right group, code).
  std::vector<std::pair<int, int>> rel;
  for (int code = 1; code <= 4; ++code)
    for (int at : slot_codes(s->slots[code])) rel.emplace_back(at, code);
  // Gathered code by code, a <= b < c yields (2, 1) before (1, 2); a right group ends where the
  // next relation starts, so position order is needed.
  std::sort(rel.begin(), rel.end());
  int chain_start = 0;
  for (int chain_end : slot_codes(s->slots[5])) {
    int left_start = chain_start;
    std::vector<std::pair<int, int>> mine;
    for (const auto& r : rel)
      if (r.first > chain_start && r.first < chain_end) mine.push_back(r);
    for (size_t q = 0; q < mine.size(); ++q) {
      const int right_start = mine[q].first;
      const int right_end = q + 1 < mine.size() ? mine[q + 1].first : chain_end;
      const int code = mine[q].second;
      // "<" and "<=" put the left item on the smaller side, ">" and ">="
      // the right one.
      const bool left_small = code == 1 || code == 2;
      for (int a = left_start; a < right_start; ++a)
        for (int b = right_start; b < right_end; ++b) {
          // For a b > 0 the right group is item 2, giving the strict pairs (small 2, large 0) and
          // (small 2, large 1).
          BoundRelation r;
          r.small = static_cast<size_t>(left_small ? a : b);
          r.large = static_cast<size_t>(left_small ? b : a);
          r.strict = code == 1 || code == 3;
          relations->push_back(r);
        }
      left_start = right_start;
    }
    chain_start = chain_end;
  }
}
