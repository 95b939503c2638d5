// Every place of every procedure's grammar where the user writes a name
// keeps to the host's rule on names: a name longer than the rule allows is
// refused with 100/73 (a data-set name with 100/75) and never cut, so that
// it can never be taken for another name that agrees with it in its first
// 32 characters. The places are found in the grammar files themselves, not
// listed by hand: each name token of each production, and each argument of
// routine 63 (a name taken as text), reached by the shortest statements
// that lead to it. Names that stand for values (a level after "=" in an
// effect, texts of routine 7 kind 3, names of routine 19 standing for a
// value, keyword texts of routine 6 kind 3) are no names of the rule and
// are left out.
#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tools/grammargen/grammar.h"

namespace {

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

 private:
  static constexpr int kNamex = 2;  // the token kinds' codes follow kTokenKinds
  const gg::Tables& t_;
  std::string file_;
  std::vector<int> cost_, best_, ctx_cost_;
  std::vector<std::vector<int>> prefix_, suffix_;

  int n_terminals() const { return t_.n_terminals(); }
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
    return 1;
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
std::vector<GrammarFile> grammars() {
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

class name_slots_e2e : public qor::test::QorRun {};

TEST_F(name_slots_e2e, EveryNamePlaceOfEveryGrammarRefusesALongNameWhole) {
  const std::vector<GrammarFile> files = grammars();
  ASSERT_GE(files.size(), 11u) << "every procedure's grammar";
  struct Place {
    std::string where;
    SlotKind kind;
    std::string text;  // filled per case
  };
  const std::string p32 = "p" + std::string("2345678901234567890123456789012");
  const struct {
    const char* what;
    std::string options, variables;  // OPTIONS and the data set's variables
    std::string name, other;         // the name at the place, the other names
  } cases[] = {
      {"a name of 33 characters", "", "v1 v2", "q23456789012345678901234567890123", "v1"},
      {"two names alike in their first 32", "", "v1 v2 " + p32, p32 + "x", p32},
      {"a name of 9 characters under VALIDVARNAME=V6", "options validvarname=v6;\n", "v1 v2", "n23456789", "v1"},
  };
  size_t places = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string program = c.options + "data dd; input " + c.variables + "; datalines;\n" +
                          std::string("1 2 3\n4 5 6\n7 8 9\n") + ";\nrun;\n";
    std::vector<Place> steps;
    for (const GrammarFile& g : files) {
      const GrammarSlots gs(g.tables, g.file);
      for (const Slot& slot : gs.slots()) {
        steps.push_back({slot.where, slot.kind, gs.text(slot, c.name, c.other, "dd")});
        program += "proc " + steps.back().text + "\nrun;\nquit;\n";
      }
    }
    places = steps.size();
    ASSERT_GT(places, 150u) << "the name places of the grammars";
    Run(program);
    const auto& all = json_["steps"];
    ASSERT_TRUE(all.is_array());
    const size_t first = all.size() - steps.size();
    ASSERT_GE(all.size(), steps.size());
    const bool v6 = !c.options.empty();
    const size_t most = v6 ? 8 : 32;
    for (size_t k = 0; k < steps.size(); ++k) {
      const Place& place = steps[k];
      const auto& step = all[first + k];
      SCOPED_TRACE(place.where + ": proc " + place.text);
      bool refused = false, cut = false;
      for (const auto& e : step["log"]) {
        const std::string text = e["text"].get<std::string>();
        const int number = e["number"].get<int>();
        if (e["set"] == 100 && (number == 73 || number == 75) && text.find(c.name) != std::string::npos) refused = true;
        // The name as written, or not at all: never its first characters
        // standing alone.
        const std::string head = c.name.substr(0, most);
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
          const size_t end = at + head.size();
          const bool whole = text.compare(at, c.name.size(), c.name) == 0;
          const bool other = c.other == head && (end >= text.size() || !std::isalnum(static_cast<unsigned char>(text[end])));
          if (!whole && !other) cut = true;
        }
      }
      const bool rule_applies = place.kind == SlotKind::kName || !v6;
      if (rule_applies) {
        EXPECT_TRUE(refused) << "no refusal (100/73 or 100/75) naming " << c.name;
        EXPECT_NE(step["exit"].get<int>(), 0);
      } else {
        EXPECT_FALSE(refused) << "a data-set name of 9 characters is valid under V6";
      }
      EXPECT_FALSE(cut) << "the name was cut";
    }
  }
}

}  // namespace
