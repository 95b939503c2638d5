// Effects of the categorical procedure (EffectListHeader mode 2; see
// ParsedEffect in classlib/xsparse.h). Its effect variables are not declared
// beforehand: every variable an effect names is appended to list 2 of the
// procedure statement at its first use, and list 1 (DIRECT) holds the
// continuous ones. Split off from effects.cc, which keeps the term reader,
// the bar expansion and the linear-model effects.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/effects.h"
#include "host/semanticsint.h"

namespace qor::host {

namespace {

constexpr uint16_t kResponseLeavesOut = 3765;  // effect_index of a response effect that drops variables

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The factors of the REPEATED or FACTORS statement being parsed: names (list
// 1 of its record, a text list) and level counts (list 2, doubles).
struct Factors {
  std::vector<std::string> names;
  std::vector<double> levels;

  // Position of a factor with a given level count, or -1.
  int find(const std::string& name) const {
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == upper(name) && k < levels.size() && levels[k] > 0) return static_cast<int>(k);
    return -1;
  }
};

Factors factors_of(Parser& p, ParsedStatement* r) {
  Factors f;
  const OptionSlot* names = record_slot(p, r, 1);
  const OptionSlot* levels = record_slot(p, r, 2);
  if (names != nullptr && names->kind == kSlotTexts && names->list != nullptr && names->width > 0) {
    const auto* text = static_cast<const char*>(names->list);
    for (int k = 0; k < slot_count(*names); ++k) {
      std::string n(text + static_cast<size_t>(k) * names->width, static_cast<size_t>(names->width));
      n.erase(n.find_last_not_of(' ') + 1);
      f.names.push_back(upper(n));
    }
  }
  if (levels != nullptr && levels->kind == kSlotNumbers && levels->list != nullptr) {
    const auto* v = static_cast<const double*>(levels->list);
    f.levels.assign(v, v + slot_count(*levels));
  }
  return f;
}

// Appends v to the 16-bit list of slot s unless it holds it already.
void add_once(Parser& p, OptionSlot* s, int16_t v) {
  if (s == nullptr || list_index(s, v) >= 0) return;
  s->kind = kSlotVariables;
  std::memcpy(append_entry(p, s, sizeof v), &v, sizeof v);
}

int16_t* copy_indices(Parser& p, const std::vector<int16_t>& v) {
  auto* out = static_cast<int16_t*>(p.arena().alloc(sizeof(int16_t) * std::max<size_t>(v.size(), 1)));
  std::copy(v.begin(), v.end(), out);
  return out;
}

}  // namespace

void build_categorical_effects(Parser& p, const std::vector<EffectTerm>& terms, const Token& at,
                               ParsedStatement* r, OptionSlot* slot) {
  const std::string keyword = p.statement_keyword();
  const bool model = keyword == "MODEL";
  const bool factor_statement = starts_with(keyword, "REPEAT") || starts_with(keyword, "FACTOR");
  const bool resolve = model || factor_statement || keyword == "LOGLIN";
  ParsedStatement* head = p.sem().head;
  OptionSlot* direct = head != nullptr ? record_slot(p, head, 1) : nullptr;
  OptionSlot* effvars = head != nullptr ? record_slot(p, head, 2) : nullptr;
  const Factors factors = factor_statement ? factors_of(p, r) : Factors{};
  // The list after the effect list gathers the variables a response-design
  // statement uses.
  const int slot_number = slot != nullptr && r != nullptr ? static_cast<int>(slot - r->slots) : -1;
  OptionSlot* used = !model && resolve && slot_number >= 0 ? record_slot(p, r, slot_number + 1) : nullptr;
  const bool response_list = model && slot_number == 4;
  const int named_before = effvars != nullptr ? slot_count(*effvars) : 0;

  // Index of a name: a factor (negative), an effect variable, or -32768
  // after an error.
  auto effect_variable = [&](const std::string& name) -> int16_t {
    if (const int f = factors.find(name); f >= 0) return static_cast<int16_t>(-(f + 1));
    const KnownVariable v = p.find_variable(name, true);
    if (v.number == 0) {
      p.error(5, at, name);
      return INT16_MIN;
    }
    const int k = list_add(p, effvars, v.number);
    add_once(p, used, static_cast<int16_t>(k));
    return static_cast<int16_t>(k);
  };

  for (const EffectTerm& term : terms) {
    ParsedEffect* e = new_effect(p, effect_text(term));
    std::vector<int16_t> cont, crossed, nested;
    std::vector<EffectValue> valued;
    bool ok = true;
    if (resolve) {
      for (const std::string& name : term.crossed) {
        if (upper(name) == "_RESPONSE_") {
          e->response = 1;
          continue;
        }
        if (factors.find(name) < 0) {
          const KnownVariable v = p.find_variable(name, false);
          const int d = v.number != 0 ? list_index(direct, v.number) : -1;
          if (d >= 0) {
            cont.push_back(static_cast<int16_t>(d));
            continue;
          }
        }
        const int16_t k = effect_variable(name);
        if (k == INT16_MIN) ok = false;
        crossed.push_back(k);
      }
      for (const std::string& name : term.nested) {
        const int16_t k = effect_variable(name);
        if (k == INT16_MIN) ok = false;
        nested.push_back(k);
      }
      for (const auto& [name, value] : term.valued) {
        const int16_t k = effect_variable(name);
        if (k == INT16_MIN) ok = false;
        EffectValue ev{};
        ev.variable = k;
        std::memset(ev.text, ' ', sizeof ev.text);
        const std::string& shown = value.kind == kTokString ? value.text : value.raw;
        std::memcpy(ev.text, shown.data(), std::min(shown.size(), sizeof ev.text));
        ev.kind = value.kind == kTokInt || value.kind == kTokNumber ? 1 : 2;
        ev.number = value.number;
        valued.push_back(ev);
      }
    }
    if (!ok) continue;
    std::vector<int16_t> all = cont;
    all.insert(all.end(), crossed.begin(), crossed.end());
    all.insert(all.end(), nested.begin(), nested.end());
    e->var_list = copy_indices(p, all);
    e->cont_count = static_cast<int16_t>(cont.size());
    e->crossed_list = e->var_list + cont.size();
    e->crossed_count = static_cast<int16_t>(crossed.size());
    e->nested_list = e->crossed_list + crossed.size();
    e->nested_count = static_cast<int16_t>(nested.size());
    if (!valued.empty()) {
      e->valued_list = static_cast<EffectValue*>(p.arena().alloc(sizeof(EffectValue) * valued.size()));
      std::copy(valued.begin(), valued.end(), e->valued_list);
      e->valued_count = static_cast<int16_t>(valued.size());
    }
    if (response_list)
      for (int k = 0; k < named_before; ++k)
        if (std::find(crossed.begin(), crossed.end(), k) == crossed.end()) e->effect_index = kResponseLeavesOut;
    link_effect(p, r, slot, e);
  }
}

}  // namespace qor::host
