// The host's effect parser (see effects.h): effect terms from tokens, bar
// expansion, and the ParsedEffect records with their variable indices.
#include "host/effects.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/directory.h"
#include "host/log.h"
#include "host/run.h"
#include "host/semanticsint.h"

namespace qor::host {

namespace {

// The most effects one list can hold (its count is a 16-bit number).
constexpr size_t kMaxEffects = 32767;
// A list of more effects than this is noted (174/20) by the procedures that
// name the faults of their effect lists.
constexpr int kNotedEffects = 1000;

bool is_name(const Token& t) { return t.kind == kTokName; }
bool is_punct(const Token& t, const char* s) { return t.kind == kTokPunct && t.text == s; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whether the procedure running names the faults of its effect lists with
// messages of its own (set 174: the mixed-model procedure).
bool own_effect_messages() {
  Step* step = current_step_or_null();
  return step != nullptr && step->report().proc == "REMLA";
}

// The form a name of all variables of a type stands for: 7 _NUMERIC_, 8
// _CHARACTER_ (or _CHAR_), 0 for any other name.
int all_of_type(const std::string& name) {
  const std::string n = upper(name);
  return n == "_NUMERIC_" ? 7 : (n == "_CHARACTER_" || n == "_CHAR_") ? 8 : 0;
}

// Reads one term: unit ('*' unit)*, unit = NAME ['(' names ')'].
bool read_term(const std::vector<Token>& t, size_t& i, EffectTerm* term, std::string* why) {
  while (true) {
    if (i >= t.size() || !is_name(t[i])) {
      *why = i < t.size() ? "\"" + t[i].raw + "\" where a variable name belongs" : "a variable name is missing";
      return false;
    }
    term->crossed.push_back(t[i++].raw);
    if (i < t.size() && is_punct(t[i], "(")) {
      ++i;
      bool any = false;
      while (i < t.size() && !is_punct(t[i], ")")) {
        if (is_name(t[i]) && i + 2 < t.size() && is_punct(t[i + 1], "=") && !is_punct(t[i + 2], ")")) {
          term->valued.emplace_back(t[i].raw, t[i + 2]);
          any = true;
          i += 3;
          continue;
        }
        if (is_name(t[i])) {
          term->nested.push_back(t[i].raw);
          any = true;
        } else if (!is_punct(t[i], "*") && !is_punct(t[i], ",")) {
          *why = "\"" + t[i].raw + "\" inside parentheses";
          return false;
        }
        ++i;
      }
      if (i >= t.size() || !any) {
        *why = any ? "a \")\" is missing" : "no nesting variable";
        return false;
      }
      ++i;  // ")"
    }
    if (i < t.size() && is_punct(t[i], "*")) {
      ++i;
      continue;
    }
    return true;
  }
}

EffectTerm cross(const EffectTerm& a, const EffectTerm& b) {
  EffectTerm c = a;
  c.crossed.insert(c.crossed.end(), b.crossed.begin(), b.crossed.end());
  for (const auto& n : b.nested)
    if (std::find(c.nested.begin(), c.nested.end(), n) == c.nested.end()) c.nested.push_back(n);
  c.valued.insert(c.valued.end(), b.valued.begin(), b.valued.end());
  return c;
}

}  // namespace

bool expand_effects(const std::vector<Token>& t, std::vector<EffectTerm>* out, EffectListFault* fault,
                    std::vector<std::string>* unlimited) {
  size_t i = 0;
  while (i < t.size()) {
    if (is_punct(t[i], ",")) {
      ++i;
      continue;
    }
    // One item: terms joined by operators (0 a bar, or the form of a range).
    const size_t start = i;
    std::vector<EffectTerm> bar;
    std::vector<int> ops;
    while (true) {
      EffectTerm term;
      if (!read_term(t, i, &term, &fault->why)) return false;
      bar.push_back(term);
      if (i >= t.size()) break;
      int op = -1;
      if (is_punct(t[i], "|")) op = 0;
      if (is_punct(t[i], "--")) op = 3;
      if (is_punct(t[i], "-")) {
        op = 2;
        const std::string kind = i + 2 < t.size() && is_punct(t[i + 2], "-") ? upper(t[i + 1].text) : "";
        if (kind == "NUMERIC") op = 4;
        if (kind == "CHARACTER" || kind == "CHAR") op = 5;
        if (op != 2) i += 2;
      }
      if (op < 0) break;
      ops.push_back(op);
      ++i;
    }
    std::string item;
    for (size_t k = start; k < i; ++k) item += t[k].raw.empty() ? t[k].text : t[k].raw;
    const size_t bars = static_cast<size_t>(std::count(ops.begin(), ops.end(), 0));
    size_t all = 0;
    for (const EffectTerm& b : bar)
      for (const std::string& n : b.crossed) all += all_of_type(n) != 0;
    auto refuse = [&](int kind, const std::string& why) {
      fault->kind = kind;
      fault->item = item;
      fault->why = why;
      return false;
    };
    // _NUMERIC_ and _CHARACTER_ stand alone; a range has two ends and no
    // other operator; anything else but bars does not combine.
    const bool lone = bar.size() == 1 && bar[0].crossed.size() == 1 && bar[0].nested.empty() && bar[0].valued.empty();
    if (all > 0 && !(lone && ops.empty()))
      return refuse(4, "_NUMERIC_ and _CHARACTER_ stand alone in an effect");
    if (bars != ops.size() && ops.size() != 1)
      return refuse(4, "a variable range does not combine with other operators");
    size_t limit = SIZE_MAX;
    if (i < t.size() && is_punct(t[i], "@")) {
      ++i;
      if (i >= t.size() || t[i].kind != kTokInt || t[i].number < 1) {
        fault->why = "\"@\" needs a positive integer";
        return false;
      }
      // Bounded before it narrows: an order beyond the terms changes nothing.
      // Without a bar there is no expansion to limit: the term stays.
      if (bar.size() > 1 && bars == ops.size())
        limit = static_cast<size_t>(std::min(t[i].number, 1e9));
      else if (unlimited != nullptr)
        unlimited->push_back(item);
      ++i;
    }
    if (all > 0) {
      EffectTerm every;
      every.form = all_of_type(bar[0].crossed[0]);
      out->push_back(every);
      continue;
    }
    if (bars != ops.size()) {
      EffectTerm range;
      range.form = ops[0];
      for (const EffectTerm& end : bar) {
        if (end.crossed.size() != 1 || !end.nested.empty() || !end.valued.empty())
          return refuse(7, effect_text(end) + " is not a single variable");
        range.crossed.push_back(end.crossed[0]);
      }
      out->push_back(range);
      continue;
    }
    // n terms joined by bars give 2^n - 1 effects: terms beyond the "@"
    // limit are left out as they grow (crossing only lengthens them), and a
    // list longer than a list slot can count is refused.
    std::vector<EffectTerm> result;
    for (const EffectTerm& b : bar) {
      std::vector<EffectTerm> grown;
      if (b.crossed.size() <= limit) grown.push_back(b);
      for (const EffectTerm& e : result) {
        if (e.crossed.size() + b.crossed.size() > limit) continue;
        if (out->size() + result.size() + grown.size() >= kMaxEffects) {
          fault->why = "it expands to more than " + std::to_string(kMaxEffects) + " effects";
          return false;
        }
        grown.push_back(cross(e, b));
      }
      result.insert(result.end(), grown.begin(), grown.end());
    }
    out->insert(out->end(), result.begin(), result.end());
    if (out->size() > kMaxEffects) {
      fault->why = "it expands to more than " + std::to_string(kMaxEffects) + " effects";
      return false;
    }
  }
  return true;
}

std::string effect_text(const EffectTerm& term) {
  std::string s;
  for (size_t k = 0; k < term.crossed.size(); ++k) s += (k ? "*" : "") + term.crossed[k];
  if (!term.nested.empty() || !term.valued.empty()) {
    s += "(";
    for (size_t k = 0; k < term.nested.size(); ++k) s += (k ? "*" : "") + term.nested[k];
    for (size_t k = 0; k < term.valued.size(); ++k) {
      const Token& v = term.valued[k].second;
      s += (k || !term.nested.empty() ? "*" : "") + term.valued[k].first + "=" +
           (v.kind == kTokString ? "'" + v.text + "'" : v.raw);
    }
    s += ")";
  }
  return s;
}

int list_index(const OptionSlot* s, int v) {
  if (s == nullptr || s->list == nullptr) return -1;
  const auto* e = static_cast<const int16_t*>(s->list);
  for (int k = 0; k < slot_count(*s); ++k)
    if (e[k] == v) return k;
  return -1;
}

int list_add(Parser& p, OptionSlot* s, int v) {
  int k = list_index(s, v);
  if (k < 0 && s != nullptr) {
    const int16_t n = static_cast<int16_t>(v);
    s->kind = kSlotVariables;
    std::memcpy(append_entry(p, s, sizeof n), &n, sizeof n);
    k = slot_count(*s) - 1;
  }
  return std::max(k, 0);
}

int effect_name_limit(Parser& p) {
  const auto* header = static_cast<const EffectListHeader*>(p.context()->effect_list);
  return header != nullptr && header->name_limit > 0 ? header->name_limit : 20;
}

void link_effect(Parser& p, ParsedStatement* r, OptionSlot* slot, ParsedEffect* e) {
  if (slot != nullptr) {
    slot->kind = kSlotEffects;
    std::memcpy(append_entry(p, slot, sizeof e), &e, sizeof e);
    // The mixed-model procedure notes a list of more than 1000 effects.
    if (slot_count(*slot) == kNotedEffects + 1 && own_effect_messages()) {
      const std::string& keyword = p.statement_keyword();
      log_message(174, 20, static_cast<int>(keyword.size()), keyword.c_str(), kNotedEffects);
    }
  }
  // The MODEL statement's effects form the chain of the effect-list header.
  auto* header = static_cast<EffectListHeader*>(p.context()->effect_list);
  if (header != nullptr && slot != nullptr && p.statement_keyword() == "MODEL") {
    *header->tail = e;
    header->tail = &e->next;
    ++header->n_effects;
  }
}

ParsedEffect* new_effect(Parser& p, const std::string& text) {
  auto* e = static_cast<ParsedEffect*>(p.arena().alloc(sizeof(ParsedEffect)));
  const size_t n = std::min(text.size(), static_cast<size_t>(effect_name_limit(p)));
  e->name_text = p.arena().copy_text(std::string_view(text).substr(0, n));
  e->name_length = static_cast<int32_t>(n);
  e->effect_kind = 1;
  return e;
}

void add_intercept(Parser& p, ParsedStatement* r, OptionSlot* slot, const char* name) {
  ParsedEffect* e = new_effect(p, name);
  e->var_list = static_cast<int16_t*>(p.arena().alloc(sizeof(int16_t)));
  e->crossed_list = e->var_list;
  e->nested_list = e->var_list;
  link_effect(p, r, slot, e);
}

void build_effects(Parser& p, const std::vector<Token>& tokens, ParsedStatement* r, OptionSlot* slot) {
  if (tokens.empty()) return;
  std::vector<EffectTerm> terms;
  EffectListFault fault;
  std::vector<std::string> unlimited;
  // The mixed-model procedure names the faults of its effect lists and
  // notes an order limit that has no bar to limit.
  const bool own = own_effect_messages();
  if (!expand_effects(tokens, &terms, &fault, &unlimited)) {
    if (own && fault.kind != 0) {
      log_message(174, fault.kind, static_cast<int>(fault.item.size()), fault.item.c_str());
      p.fail_statement();
    } else {
      p.error(12, tokens.front(), tokens.front().raw, fault.why);
    }
    return;
  }
  if (own)
    for (const std::string& text : unlimited) log_message(174, 16, static_cast<int>(text.size()), text.c_str());
  // A variable range is an effect of each variable in it.
  std::vector<EffectTerm> ranged;
  for (EffectTerm& term : terms) {
    if (term.form == 0) {
      ranged.push_back(std::move(term));
      continue;
    }
    for (const KnownVariable& v : range_variables(p, term.form, term.crossed, tokens.front())) {
      EffectTerm one;
      one.crossed.push_back(v.name);
      ranged.push_back(std::move(one));
    }
  }
  terms.swap(ranged);
  const auto* header = static_cast<const EffectListHeader*>(p.context()->effect_list);
  if (header != nullptr && header->mode == 2) {
    build_categorical_effects(p, terms, tokens.front(), r, slot);
    return;
  }
  ParsedStatement* head = p.sem().head;
  OptionSlot* cont_list = head != nullptr ? record_slot(p, head, 1) : nullptr;
  OptionSlot* class_list = head != nullptr ? record_slot(p, head, 2) : nullptr;
  for (const EffectTerm& term : terms) {
    if (list_full(p, slot)) break;
    if (term.nested.empty() && term.crossed.size() == 1 && upper(term.crossed[0]) == "INTERCEPT" &&
        p.find_variable("INTERCEPT", false).number == 0) {
      add_intercept(p, r, slot);
      continue;
    }
    // "Intercepts": the intercepts of a model with several (a cumulative
    // model's), an effect of no variables under that name.
    if (term.nested.empty() && term.crossed.size() == 1 && upper(term.crossed[0]) == "INTERCEPTS" &&
        p.find_variable("INTERCEPTS", false).number == 0) {
      add_intercept(p, r, slot, "Intercepts");
      continue;
    }
    std::vector<int16_t> cont, crossed, nested;
    EffectTerm spelled;
    bool ok = true;
    if (!term.valued.empty()) {
      p.error(12, tokens.front(), effect_text(term), "a nesting variable cannot take a value here");
      continue;
    }
    for (const std::string& name : term.crossed) {
      const KnownVariable v = p.find_variable(name, true);
      if (v.number == 0) {
        p.error(5, tokens.front(), name);
        ok = false;
        continue;
      }
      spelled.crossed.push_back(v.name);
      const int ci = list_index(class_list, v.number);
      if (ci >= 0) {
        crossed.push_back(static_cast<int16_t>(ci));
        continue;
      }
      if (v.type == 2) {
        p.error(6, tokens.front(), v.name, "numeric or CLASS");
        ok = false;
        continue;
      }
      cont.push_back(static_cast<int16_t>(list_add(p, cont_list, v.number)));
    }
    for (const std::string& name : term.nested) {
      const KnownVariable v = p.find_variable(name, true);
      const int ci = v.number != 0 ? list_index(class_list, v.number) : -1;
      if (ci < 0) {
        p.error(12, tokens.front(), effect_text(term), name + " is not a CLASS variable");
        ok = false;
        continue;
      }
      spelled.nested.push_back(v.name);
      nested.push_back(static_cast<int16_t>(ci));
    }
    if (!ok) continue;
    ParsedEffect* e = new_effect(p, effect_text(spelled));
    const size_t n = cont.size() + crossed.size() + nested.size();
    e->var_list = static_cast<int16_t*>(p.arena().alloc(sizeof(int16_t) * std::max<size_t>(n, 1)));
    int16_t* w = e->var_list;
    for (int16_t v : cont) *w++ = v;
    e->crossed_list = w;
    for (int16_t v : crossed) *w++ = v;
    e->nested_list = w;
    for (int16_t v : nested) *w++ = v;
    e->cont_count = static_cast<int16_t>(cont.size());
    e->crossed_count = static_cast<int16_t>(crossed.size());
    e->nested_count = static_cast<int16_t>(nested.size());
    link_effect(p, r, slot, e);
  }
}

namespace svc {

int zeffect(void* parse, int op, int arg) { return effect_operation(*static_cast<Parser*>(parse), op, arg); }

}  // namespace svc

}  // namespace qor::host
