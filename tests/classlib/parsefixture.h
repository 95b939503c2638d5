// Builders of the parse result that zlevmod and zlevcnx read: statement
// records with option slots, variable lists and parsed effects.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "tests/classlib/levfixture.h"

namespace qor::test {

class ParseTest : public RegistryTest {
 protected:
  // A statement record with n option slots.
  ParsedStatement* NewStatement(int n_slots) {
    blocks_.emplace_back(sizeof(ParsedStatement) + sizeof(OptionSlot) * n_slots, 0);
    return reinterpret_cast<ParsedStatement*>(blocks_.back().data());
  }
  // Slot k of s: a list of 16-bit variable numbers.
  void SetVarList(ParsedStatement* s, int k, std::vector<int16_t> numbers) {
    lists_.push_back(std::move(numbers));
    s->slots[k].list = lists_.back().data();
    set_slot_count(s->slots[k], static_cast<int16_t>(lists_.back().size()));
  }
  // A parsed effect: continuous, crossed and nested indices and the text.
  ParsedEffect* Parsed(std::vector<int16_t> cont, std::vector<int16_t> crossed, std::vector<int16_t> nested,
                       const std::string& text) {
    auto e = std::make_unique<ParsedEffect>();
    std::vector<int16_t> all = cont;
    all.insert(all.end(), crossed.begin(), crossed.end());
    all.insert(all.end(), nested.begin(), nested.end());
    all.push_back(0);
    lists_.push_back(std::move(all));
    e->var_list = lists_.back().data();
    e->cont_count = static_cast<int16_t>(cont.size());
    e->crossed_list = e->var_list + cont.size();
    e->crossed_count = static_cast<int16_t>(crossed.size());
    e->nested_list = e->crossed_list + crossed.size();
    e->nested_count = static_cast<int16_t>(nested.size());
    texts_.push_back(text);
    e->name_text = texts_.back().data();
    e->name_length = static_cast<int32_t>(text.size());
    effects_.push_back(std::move(e));
    return effects_.back().get();
  }
  // Slot k of s: an effect list.
  void SetEffectList(ParsedStatement* s, int k, std::vector<ParsedEffect*> effects) {
    effect_lists_.push_back(std::move(effects));
    s->slots[k].list = effect_lists_.back().data();
    set_slot_count(s->slots[k], static_cast<int16_t>(effect_lists_.back().size()));
  }
  // Makes s the procedure statement that zlevmod reads its variable lists from.
  static void SetProcedure(ParsedStatement* s) { qor_module_context()->stmt_list = s; }

  std::deque<std::vector<char>> blocks_;
  std::deque<std::vector<int16_t>> lists_;
  std::vector<std::unique_ptr<ParsedEffect>> effects_;
  std::deque<std::vector<ParsedEffect*>> effect_lists_;
  std::deque<std::string> texts_;
};

}  // namespace qor::test
