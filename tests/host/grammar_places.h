// The places of a procedure grammar where the user writes a name, found in
// the grammar file itself: each name token of each production (and each
// argument of routine 63, a name taken as text), reached by the shortest
// statements that lead to it, with the kind of name it is; and the places
// that read a variable, in every production that leads to one. The host's
// name checks (tests/host/name_slots_e2e_test.cc, variable_words_e2e_test.cc)
// write steps from them.
#pragma once

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/grammargen/grammar.h"

namespace qor::test::grammar_places {

namespace gg = qor::grammargen;

enum class SlotKind { kName, kDataSet };

// One place a name is written: the statements of a step with the place
// marked by kTarget among the symbols, in the grammar's codes.
struct Slot {
  std::string where;             // grammar file and line
  SlotKind kind = SlotKind::kName;
  std::vector<int> symbols;      // terminals (> 0), actions (< 0), the place (0)
  std::vector<SlotKind> fills;   // the kind of each other name token, in order
};

constexpr int kTarget = 0;

class GrammarSlots {
 public:
  GrammarSlots(const gg::Tables& t, const std::string& file) : t_(t), file_(file) {
    const int n = static_cast<int>(t.nonterminals.size());
    cost_.assign(static_cast<size_t>(n), INT_MAX / 4);
    best_.assign(static_cast<size_t>(n), -1);
    // The cheapest expansion of each nonterminal (a name, number or quoted
    // text costs 1; other token kinds are avoided).
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t p = 0; p < t.productions.size(); ++p) {
        const auto& pr = t.productions[p];
        long c = 0;
        for (int s : pr.rhs) c += symbol_cost(s);
        if (c < cost_[static_cast<size_t>(pr.lhs)]) {
          cost_[static_cast<size_t>(pr.lhs)] = static_cast<int>(c);
          best_[static_cast<size_t>(pr.lhs)] = static_cast<int>(p);
          changed = true;
        }
      }
    }
    // The cheapest way of each nonterminal to a variable's name.
    vcost_.assign(static_cast<size_t>(n), INT_MAX / 4);
    vbest_.assign(static_cast<size_t>(n), {-1, -1});
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t p = 0; p < t.productions.size(); ++p) {
        const auto& pr = t.productions[p];
        long total = 0;
        for (int s : pr.rhs) total += symbol_cost(s);
        for (size_t i = 0; i < pr.rhs.size(); ++i) {
          const int s = pr.rhs[i];
          const int b = nonterminal(s);
          long c = INT_MAX / 4;
          if (s == kNamex && i > 0 && pr.rhs[i - 1] < 0 && action(pr.rhs[i - 1]).routine == 9) c = total;
          else if (b >= 0 && vcost_[static_cast<size_t>(b)] < INT_MAX / 4)
            c = total - symbol_cost(s) + vcost_[static_cast<size_t>(b)];
          if (c >= vcost_[static_cast<size_t>(pr.lhs)]) continue;
          vcost_[static_cast<size_t>(pr.lhs)] = static_cast<int>(c);
          vbest_[static_cast<size_t>(pr.lhs)] = {static_cast<int>(p), static_cast<int>(i)};
          changed = true;
        }
      }
    }
    // The cheapest context of each nonterminal from the goal.
    ctx_cost_.assign(static_cast<size_t>(n), INT_MAX / 4);
    prefix_.assign(static_cast<size_t>(n), {});
    suffix_.assign(static_cast<size_t>(n), {});
    ctx_cost_[0] = 0;
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& pr : t.productions) {
        const int a = pr.lhs;
        if (ctx_cost_[static_cast<size_t>(a)] >= INT_MAX / 4) continue;
        long total = 0;
        for (int s : pr.rhs) total += symbol_cost(s);
        for (size_t j = 0; j < pr.rhs.size(); ++j) {
          const int b = nonterminal(pr.rhs[j]);
          if (b < 0) continue;
          const long c = ctx_cost_[static_cast<size_t>(a)] + total - symbol_cost(pr.rhs[j]);
          if (c >= ctx_cost_[static_cast<size_t>(b)]) continue;
          ctx_cost_[static_cast<size_t>(b)] = static_cast<int>(c);
          prefix_[static_cast<size_t>(b)] = prefix_[static_cast<size_t>(a)];
          prefix_[static_cast<size_t>(b)].insert(prefix_[static_cast<size_t>(b)].end(), pr.rhs.begin(),
                                                  pr.rhs.begin() + static_cast<long>(j));
          suffix_[static_cast<size_t>(b)].assign(pr.rhs.begin() + static_cast<long>(j) + 1, pr.rhs.end());
          suffix_[static_cast<size_t>(b)].insert(suffix_[static_cast<size_t>(b)].end(),
                                                  suffix_[static_cast<size_t>(a)].begin(),
                                                  suffix_[static_cast<size_t>(a)].end());
          changed = true;
        }
      }
    }
  }

  // Every place of the grammar where a variable is read (a name after
  // routine 9: a variable list's, an effect's), in every production that
  // leads to one: each production reached, with each of its symbols that
  // is such a name or leads to one by its cheapest way there (the MODEL's
  // effects, TEST's, LSMEANS's; CLASS's variables, BY's, FREQ's), the rest
  // of the statements the shortest that lead to that production. Places
  // that read the same are given once.
  std::vector<Slot> variable_slots() const {
    std::vector<Slot> out;
    std::set<std::string> seen;
    for (const auto& pr : t_.productions) {
      if (ctx_cost_[static_cast<size_t>(pr.lhs)] >= INT_MAX / 4) continue;
      for (size_t i = 0; i < pr.rhs.size(); ++i) {
        std::vector<int> place;
        if (!variable_place(pr.rhs, i, &place, 0)) continue;
        std::vector<int> seq = prefix_[static_cast<size_t>(pr.lhs)];
        seq.insert(seq.end(), pr.rhs.begin(), pr.rhs.begin() + static_cast<long>(i));
        seq.insert(seq.end(), place.begin(), place.end());
        seq.insert(seq.end(), pr.rhs.begin() + static_cast<long>(i) + 1, pr.rhs.end());
        const auto& suffix = suffix_[static_cast<size_t>(pr.lhs)];
        seq.insert(seq.end(), suffix.begin(), suffix.end());
        Slot slot;
        slot.where = file_ + ":" + std::to_string(pr.line);
        expand(seq, &slot.symbols);
        with_model(&slot.symbols);
        if (!classify(&slot) || slot.kind != SlotKind::kName) continue;
        std::string key;
        for (int x : slot.symbols) key += std::to_string(x) + " ";
        if (!seen.insert(key).second) continue;
        out.push_back(std::move(slot));
      }
    }
    return out;
  }

  // The words the host parser could read as keywords where the place
  // stands: the parse of the place's statements by the prediction table up
  // to the place, then every keyword a nonterminal it meets there predicts
  // (expanding for a name, and down the stack while what is on it may be
  // empty). False when the parse does not reach the place.
  bool keywords_at(const Slot& slot, std::set<std::string>* words) const {
    std::set<std::string>& out = *words;
    std::vector<int> stack{n_terminals() + 1};  // the goal
    auto row = [&](int a) {
      for (int k = static_cast<int>(gg::kTokenKinds.size()) + 1; k < n_terminals(); ++k)
        if (t_.predict[static_cast<size_t>(a)][static_cast<size_t>(k)] != 0 && is_word(k)) out.insert(word_of(k));
    };
    // Expands the top of the stack until terminal `code` is on it; false
    // when the table predicts nothing.
    auto reach = [&](int code, bool collect) {
      while (!stack.empty()) {
        const int x = stack.back();
        if (x < 0) {
          stack.pop_back();
          continue;
        }
        const int a = nonterminal(x);
        if (a < 0) return x == code;
        if (collect) row(a);
        const int e = t_.predict[static_cast<size_t>(a)][static_cast<size_t>(code)];
        if (e == 0) return false;
        stack.pop_back();
        const auto& rhs = t_.productions[static_cast<size_t>(std::abs(e) - 1)].rhs;
        stack.insert(stack.end(), rhs.rbegin(), rhs.rend());
      }
      return false;
    };
    for (int s : slot.symbols) {
      if (s < 0) continue;
      if (s == kTarget) {
        std::vector<int> rest = stack;
        for (size_t i = rest.size(); i-- > 0;) {
          const int a = nonterminal(rest[i]);
          if (rest[i] < 0) continue;
          if (a < 0) {
            if (is_word(rest[i])) out.insert(word_of(rest[i]));
            break;
          }
          row(a);
          if (!t_.nullable[static_cast<size_t>(a)]) break;
        }
        return reach(kNamex, true);
      }
      if (!reach(s, false)) return false;
      stack.pop_back();
    }
    return false;
  }

  // Whether the tables read the place's statements whole with `names`
  // names at the place (two: the place is in a list of names).
  bool parses(const Slot& slot, int names) const { return parses(slot, names, -1); }

  // Whether the parser, having read a name at the place, reads `word` next
  // as a keyword (BY's DESCENDING, an option that ends the list).
  bool keyword_after_name(const Slot& slot, const std::string& word) const {
    for (int k = static_cast<int>(gg::kTokenKinds.size()) + 1; k <= n_terminals(); ++k)
      if (is_word(k) && word_of(k) == word && parses(slot, 1, k)) return true;
    return false;
  }

 private:
  // parses(slot, names), or with `then` >= 0 whether terminal `then` is
  // read after the names (the rest of the statements left aside).
  bool parses(const Slot& slot, int names, int then) const {
    std::vector<int> stack{n_terminals() + 1};
    std::vector<int> seq;
    for (int s : slot.symbols) {
      if (s < 0) continue;
      if (s == kTarget) {
        seq.insert(seq.end(), static_cast<size_t>(names), kNamex);
        if (then >= 0) {
          seq.push_back(then);
          break;
        }
      } else {
        seq.push_back(s);
      }
    }
    for (int code : seq) {
      while (true) {
        if (stack.empty()) return false;
        const int x = stack.back();
        if (x < 0) {
          stack.pop_back();
          continue;
        }
        const int a = nonterminal(x);
        if (a < 0) break;
        const int e = t_.predict[static_cast<size_t>(a)][static_cast<size_t>(code)];
        if (e == 0) return false;
        stack.pop_back();
        const auto& rhs = t_.productions[static_cast<size_t>(std::abs(e) - 1)].rhs;
        stack.insert(stack.end(), rhs.rbegin(), rhs.rend());
      }
      if (stack.back() != code) return false;
      stack.pop_back();
    }
    return true;
  }

 public:
  // The statement of the place (its first word) and the list it is read
  // into (the last routine 8 before it): places of one list read alike.
  std::string list_of(const Slot& slot) const {
    std::string statement, list = "-";
    bool first = true;
    for (int s : slot.symbols) {
      if (s == kTarget) break;
      if (s < 0) {
        const auto& a = action(s);
        if (a.routine == 4) first = true, list = "-";
        if (a.routine == 8 && !a.args.empty()) list = std::to_string(a.args[0]);
        continue;
      }
      if (first) statement = s > static_cast<int>(gg::kTokenKinds.size()) ? t_.terminals[static_cast<size_t>(s - 1)] : "";
      first = false;
    }
    return statement + "/" + list;
  }

  // Every name place of the grammar with the statements that reach it.
  std::vector<Slot> slots() const {
    std::vector<Slot> out;
    for (const auto& pr : t_.productions) {
      if (ctx_cost_[static_cast<size_t>(pr.lhs)] >= INT_MAX / 4) continue;
      for (size_t i = 0; i < pr.rhs.size(); ++i) {
        const int s = pr.rhs[i];
        const bool name = s == kNamex;
        const bool argument = s < 0 && action(s).routine == 63;
        if (!name && !argument) continue;
        std::vector<int> seq = prefix_[static_cast<size_t>(pr.lhs)];
        seq.insert(seq.end(), pr.rhs.begin(), pr.rhs.begin() + static_cast<long>(i) + (argument ? 1 : 0));
        seq.push_back(kTarget);
        seq.insert(seq.end(), pr.rhs.begin() + static_cast<long>(i) + 1, pr.rhs.end());
        const auto& suffix = suffix_[static_cast<size_t>(pr.lhs)];
        seq.insert(seq.end(), suffix.begin(), suffix.end());
        Slot slot;
        slot.where = file_ + ":" + std::to_string(pr.line);
        expand(seq, &slot.symbols);
        with_model(&slot.symbols);
        if (!classify(&slot)) continue;  // a value, not a name
        out.push_back(std::move(slot));
      }
    }
    return out;
  }

  // The grammar's words: every keyword as it is typed (without a final
  // "$"), in upper case, once.
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (size_t k = gg::kTokenKinds.size(); k < t_.terminals.size(); ++k) {
      std::string w = t_.terminals[k];
      if (w.size() > 1 && w.back() == '$') w.pop_back();
      if (w.empty() || !(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) continue;
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
    return out;
  }

  // The statements as text, the place holding `name`, other name tokens
  // `other` (a data-set name `data`).
  std::string text(const Slot& slot, const std::string& name, const std::string& other,
                   const std::string& data) const {
    std::string out;
    size_t fill = 0;
    for (int s : slot.symbols) {
      if (s < 0) continue;
      std::string word;
      if (s == kTarget) {
        word = name;
      } else if (s <= static_cast<int>(gg::kTokenKinds.size())) {
        const std::string_view kind = gg::kTokenKinds[static_cast<size_t>(s - 1)];
        if (kind == "NAMEX") word = slot.fills[fill++] == SlotKind::kDataSet ? data : other;
        else if (kind == "QS") word = "'a'";
        else if (kind == "INT") word = "1";
        else if (kind == "NBR") word = "0.5";
        else if (kind == "COMPOUND") word = "work." + data;
        else if (kind == "MISSING") word = ".";
        else word = "1";
      } else {
        word = t_.terminals[static_cast<size_t>(s - 1)];
        if (word == "$$$") continue;
        if (word.size() > 1 && word.back() == '$') word.pop_back();
      }
      out += (out.empty() ? "" : " ") + word;
    }
    return out;
  }

 static constexpr int kNamex = 2;  // a name's code: the token kinds' codes follow kTokenKinds

 private:
  const gg::Tables& t_;
  std::string file_;
  std::vector<int> cost_, best_, ctx_cost_;
  // The cheapest way from each nonterminal to a variable's name: its cost,
  // and the production and symbol it goes through ({-1, -1}: none).
  std::vector<int> vcost_;
  std::vector<std::pair<int, int>> vbest_;
  std::vector<std::vector<int>> prefix_, suffix_;

  int n_terminals() const { return t_.n_terminals(); }
  bool is_word(int code) const {
    const std::string& w = t_.terminals[static_cast<size_t>(code - 1)];
    return code > static_cast<int>(gg::kTokenKinds.size()) && !w.empty() &&
           (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_');
  }
  std::string word_of(int code) const {
    std::string w = t_.terminals[static_cast<size_t>(code - 1)];
    if (w.size() > 1 && w.back() == '$') w.pop_back();
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  }
  int nonterminal(int code) const { return code > n_terminals() ? code - n_terminals() - 1 : -1; }
  const gg::Tables::Action& action(int code) const { return t_.actions[static_cast<size_t>(-code - 1)]; }
  long symbol_cost(int s) const {
    if (s < 0) return 0;
    const int a = nonterminal(s);
    if (a >= 0) return cost_[static_cast<size_t>(a)];
    if (s <= static_cast<int>(gg::kTokenKinds.size())) {
      const std::string_view kind = gg::kTokenKinds[static_cast<size_t>(s - 1)];
      return kind == "NAMEX" || kind == "QS" || kind == "INT" || kind == "NBR" ? 1 : 3;
    }
    // A keyword costs more than a name: where either may stand (MODEL's
    // dependents: a name or _NUMERIC_), the statements name a variable.
    return is_word(s) ? 2 : 1;
  }
  // Statements that a procedure takes only after its MODEL statement: the
  // shortest MODEL statement follows the procedure statement, unless the
  // place is in the procedure statement or in a MODEL statement itself.
  void with_model(std::vector<int>* symbols) const {
    int model = -1;
    for (size_t a = 0; a < t_.nonterminals.size(); ++a)
      if (t_.nonterminals[a] == "model_stmt") model = static_cast<int>(a);
    if (model < 0) return;
    const auto first_end = std::find_if(symbols->begin(), symbols->end(),
                                        [&](int s) { return s < 0 && action(s).routine == 4; });
    const auto target = std::find(symbols->begin(), symbols->end(), kTarget);
    if (first_end == symbols->end() || target < first_end) return;
    auto start = target;  // the first terminal of the place's statement
    while (start != first_end && !(*(start - 1) < 0 && action(*(start - 1)).routine == 4)) --start;
    while (start != target && *start < 0) ++start;
    if (*start > 0 && t_.terminals[static_cast<size_t>(*start - 1)] == "MODEL") return;
    std::vector<int> statement;
    expand({model + n_terminals() + 1}, &statement);
    symbols->insert(first_end + 1, statement.begin(), statement.end());
  }
  // Symbol i of a right-hand side as a place that reads a variable: the
  // name itself after routine 9, or a nonterminal by its cheapest way to
  // such a name (the place marked kTarget, the rest left to expand).
  bool variable_place(const std::vector<int>& rhs, size_t i, std::vector<int>* out, int depth) const {
    const int s = rhs[i];
    if (s == kNamex && i > 0 && rhs[i - 1] < 0 && action(rhs[i - 1]).routine == 9) {
      out->push_back(kTarget);
      return true;
    }
    const int a = nonterminal(s);
    if (a < 0 || vbest_[static_cast<size_t>(a)].first < 0 || depth > 64) return false;
    const auto [p, j] = vbest_[static_cast<size_t>(a)];
    const auto& q = t_.productions[static_cast<size_t>(p)].rhs;
    out->insert(out->end(), q.begin(), q.begin() + j);
    if (!variable_place(q, static_cast<size_t>(j), out, depth + 1)) return false;
    out->insert(out->end(), q.begin() + j + 1, q.end());
    return true;
  }
  void expand(const std::vector<int>& seq, std::vector<int>* out) const {
    for (int s : seq) {
      const int a = nonterminal(s);
      if (a < 0) {
        out->push_back(s);
        continue;
      }
      expand(t_.productions[static_cast<size_t>(best_[static_cast<size_t>(a)])].rhs, out);
    }
  }

  // Follows the value routines as the host's semantic routines do: which
  // routine waits for the next value, whether an effect is open and what
  // came before. Sets the kind of the place and of every other name token;
  // false when the place holds a value rather than a name.
  bool classify(Slot* slot) const {
    int pending_routine = 0, pending_kind = 0, last_terminal = 0;
    bool effect = false;
    auto kind_here = [&](bool* value) {
      *value = false;
      if (pending_routine == 15) return SlotKind::kDataSet;
      if ((pending_routine == 6 && pending_kind == 3) || (pending_routine == 7 && pending_kind == 3) ||
          pending_routine == 19)
        *value = true;
      if (effect && last_terminal > 0 && t_.terminals[static_cast<size_t>(last_terminal - 1)] == "=") *value = true;
      return SlotKind::kName;
    };
    bool target_value = false;
    for (int s : slot->symbols) {
      if (s < 0) {
        const auto& a = action(s);
        const auto arg = [&](size_t k) { return k < a.args.size() ? a.args[k] : 0; };
        switch (a.routine) {
          case 4: effect = false, pending_routine = 0; break;
          case 6: case 7: pending_routine = a.routine, pending_kind = arg(1); break;
          case 8: effect = arg(1) == 15; break;
          case 15: pending_routine = 15; break;
          case 19: if (arg(0) == 4) pending_routine = 19; break;
          case 39: if (arg(0) == 7) effect = true; else if (arg(0) == 8) effect = false; break;
          default: break;
        }
        continue;
      }
      const bool name = s == kNamex || s == kTarget;
      if (s == kTarget) {
        slot->kind = kind_here(&target_value);
      } else if (name) {
        bool value = false;
        slot->fills.push_back(kind_here(&value));
      }
      // Punctuation leaves a waiting routine waiting; any value token (a
      // name, a keyword, a number, a quoted text) takes it.
      const bool punctuation = s != kTarget && s > static_cast<int>(gg::kTokenKinds.size()) &&
                               !std::isalpha(static_cast<unsigned char>(t_.terminals[static_cast<size_t>(s - 1)][0])) &&
                               t_.terminals[static_cast<size_t>(s - 1)][0] != '_';
      last_terminal = s == kTarget ? kNamex : s;
      if (!punctuation) pending_routine = 0;
    }
    return !target_value;
  }
};

struct GrammarFile {
  std::string file;
  gg::Tables tables;
};

// Every procedure grammar of the source tree.
inline std::vector<GrammarFile> grammars() {
  std::vector<GrammarFile> out;
  for (const auto& dir : std::filesystem::directory_iterator(QOR_SOURCE_DIR)) {
    if (!dir.is_directory() || dir.path().filename() == "tests" || dir.path().filename() == "build") continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (f.path().extension() != ".grammar") continue;
      std::ifstream in(f.path());
      std::stringstream text;
      text << in.rdbuf();
      gg::Grammar g;
      std::string errors;
      GrammarFile gf;
      gf.file = dir.path().filename().string() + "/" + f.path().filename().string();
      EXPECT_TRUE(gg::read_grammar(text.str(), gf.file, g, errors)) << errors;
      EXPECT_TRUE(gg::build_tables(g, gf.tables, errors)) << errors;
      out.push_back(std::move(gf));
    }
  }
  std::sort(out.begin(), out.end(), [](const GrammarFile& a, const GrammarFile& b) { return a.file < b.file; });
  return out;
}

}  // namespace qor::test::grammar_places
