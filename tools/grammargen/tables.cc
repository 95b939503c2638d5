// From rules to parse tables: symbol numbering, FIRST and FOLLOW sets, the
// LL(1) prediction table and its row-displacement packing, repair costs and
// the cheapest insertion string of every nonterminal.
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>

#include "tools/grammargen/grammar.h"

namespace qor::grammargen {
namespace {

constexpr int kCostCap = 127;

// Insertion cost of each token kind, by code 1..19.
int token_kind_insertion_cost(int code) {
  switch (code) {
    case 2: return 1;    // NAMEX
    case 3: return 2;    // QS
    case 4: return 2;    // INT
    case 5: return 4;    // NBR
    case 6: return 5;    // COMPOUND
    case 7: return 3;    // FMT
    case 8: case 9: case 10: case 11: return 50;  // DATE, TIME, DATETIME, MISSING
    default: return 10;
  }
}

bool byte_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

bool fits16(long v) { return v >= INT16_MIN && v <= INT16_MAX; }

}  // namespace

// Symbol codes share one number line: -k is action k, 1 to T are terminals and T+1 onward are
// nonterminals, while the vectors are indexed from 0. Code 0 names nothing and must not be passed.
// Keywords are printed in quotes, which sets them apart from token kinds.
std::string Tables::symbol_name(int code) const {
  if (code < 0) {
    const Action& a = actions[-code - 1];
    std::string s = "@" + std::to_string(a.routine);
    if (!a.args.empty()) {
      s += "(";
      for (size_t i = 0; i < a.args.size(); ++i)
        s += (i ? "," : "") + std::to_string(a.args[i]);
      s += ")";
    }
    return s;
  }
  int t = n_terminals();
  if (code >= 1 && code <= t) {
    const std::string& text = terminals[code - 1];
    return code <= static_cast<int>(kTokenKinds.size()) ? text : "\"" + text + "\"";
  }
  return nonterminals[code - t - 1];
}

std::string Tables::production_text(int p) const {
  const Production& pr = productions[p];
  std::string s = nonterminals[pr.lhs] + " :";
  if (pr.rhs.empty()) s += " %empty";
  for (int c : pr.rhs) s += " " + symbol_name(c);
  return s;
}

// Works in stages separated by checks of errors: names must resolve before codes are assigned,
// costs must exist before insertion strings are expanded, and conflicts must be ruled out before
// the tables are packed. Within a stage the work goes on after an error to report more. On false,
// t may be partly filled and is not to be used.
bool build_tables(const Grammar& g, Tables& t, std::string& errors) {
  t = Tables{};
  size_t errors_before = errors.size();
  auto fail = [&](int line, const std::string& what) {
    errors += g.file + (line ? ":" + std::to_string(line) : std::string()) + ": " + what + "\n";
  };
  if (g.rules.empty()) {
    fail(0, "the grammar has no rules");
    return false;
  }

  // Nonterminals: the start rule's symbol first, the others in order of
  // definition, the goal (first rule's left-hand side) last.
  const std::string& goal = g.rules.front().lhs;
  // A name read by read_grammar cannot contain '$', so "$start" meets no nonterminal of the file.
  // With rules for a, b and c in that order, the indices are $start 0, b 1, c 2, a 3.
  std::vector<std::string> order{"$start"};
  for (const Rule& r : g.rules)
    if (r.lhs != goal && std::find(order.begin(), order.end(), r.lhs) == order.end())
      order.push_back(r.lhs);
  order.push_back(goal);
  std::map<std::string, int> nt_index;
  for (size_t i = 0; i < order.size(); ++i) nt_index[order[i]] = static_cast<int>(i);
  t.nonterminals = order;
  const int N = static_cast<int>(order.size());

  // Terminals: token kinds, then keywords and punctuation by byte value, then "$$$".
  std::set<std::string, decltype(&byte_less)> words(&byte_less);
  for (const Rule& r : g.rules)
    for (const Item& it : r.rhs) {
      if (it.kind == Item::kTerminal) words.insert(it.text);
      if (it.kind == Item::kNonterminal && !nt_index.count(it.text))
        fail(r.line, "nonterminal " + it.text + " is used but has no rule");
    }
  for (std::string_view k : kTokenKinds) t.terminals.emplace_back(k);
  for (const std::string& w : words) {
    // term_code below is keyed by text alone, so a quoted "INT" and the token kind INT would end
    // up sharing one code.
    if (std::find(kTokenKinds.begin(), kTokenKinds.end(), w) != kTokenKinds.end()) {
      fail(0, "keyword \"" + w + "\" has the name of a token kind");
      continue;
    }
    t.terminals.push_back(w);
  }
  t.terminals.push_back("$$$");
  const int T = static_cast<int>(t.terminals.size());
  std::map<std::string, int> term_code;
  for (int i = 0; i < T; ++i) term_code[t.terminals[i]] = i + 1;
  // From here on nt_index is read with [], which would add an unknown name with index 0, that of
  // $start. Unresolved names must therefore stop the work now.
  if (errors.size() != errors_before) return false;

  // Productions grouped by nonterminal, file order within each; actions
  // numbered by first use in that order, identical ones shared.
  std::vector<const Rule*> sorted;
  for (const Rule& r : g.rules) sorted.push_back(&r);
  // The sort must be stable to keep the alternatives of a nonterminal in file order, on which
  // production and action numbers depend.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Rule* a, const Rule* b) {
    return nt_index[a->lhs] < nt_index[b->lhs];
  });
  t.productions.push_back({0, {T + 1 + nt_index[goal], term_code["$$$"]}, 0});
  std::map<std::vector<int>, int> action_index;
  for (const Rule* r : sorted) {
    Tables::Production p{nt_index[r->lhs], {}, r->line};
    for (const Item& it : r->rhs) {
      switch (it.kind) {
        case Item::kNonterminal: p.rhs.push_back(T + 1 + nt_index[it.text]); break;
        case Item::kTerminal:
        case Item::kTokenKind: p.rhs.push_back(term_code[it.text]); break;
        case Item::kAction: {
          // The key holds routine and arguments together. If @5(1) comes first, then @5(2), then
          // @5(1) again, their codes are -1, -2 and -1. Numbers start at 1 because 0 has no
          // negative.
          auto [pos, added] = action_index.try_emplace(it.args, static_cast<int>(t.actions.size()) + 1);
          if (added)
            t.actions.push_back({it.args[0], std::vector<int>(it.args.begin() + 1, it.args.end())});
          p.rhs.push_back(-pos->second);
          break;
        }
      }
    }
    t.productions.push_back(std::move(p));
  }
  const int P = static_cast<int>(t.productions.size());
  auto is_nt = [&](int c) { return c > T; };
  auto nt_of = [&](int c) { return c - T - 1; };

  // Reachability from the start symbol.
  std::vector<bool> reached(N, false);
  std::vector<int> stack{0};
  reached[0] = true;
  while (!stack.empty()) {
    int a = stack.back();
    stack.pop_back();
    for (const auto& p : t.productions)
      if (p.lhs == a)
        for (int c : p.rhs)
          if (is_nt(c) && !reached[nt_of(c)]) {
            reached[nt_of(c)] = true;
            stack.push_back(nt_of(c));
          }
  }
  for (int a = 0; a < N; ++a)
    if (!reached[a]) fail(0, "nonterminal " + order[a] + " cannot be reached from " + goal);

  // Nullable and FIRST, to a fixed point; actions derive the empty string.
  t.nullable.assign(N, false);
  t.first.assign(N, std::vector<bool>(T + 1, false));
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& p : t.productions) {
      bool all_nullable = true;
      for (int c : p.rhs) {
        if (c < 0) continue;
        if (!is_nt(c)) {
          if (!t.first[p.lhs][c]) t.first[p.lhs][c] = changed = true;
          all_nullable = false;
          break;
        }
        for (int x = 1; x <= T; ++x)
          if (t.first[nt_of(c)][x] && !t.first[p.lhs][x]) t.first[p.lhs][x] = changed = true;
        if (!t.nullable[nt_of(c)]) {
          all_nullable = false;
          break;
        }
      }
      if (all_nullable && !t.nullable[p.lhs]) t.nullable[p.lhs] = changed = true;
    }
  }
  // FIRST of a symbol string, and whether it derives the empty string.
  auto first_of = [&](const std::vector<int>& rhs, size_t from, std::vector<bool>& out) {
    // Marks are added to out and none are cleared, so callers pass a fresh vector. An empty range,
    // or one with actions alone, gives true.
    for (size_t i = from; i < rhs.size(); ++i) {
      int c = rhs[i];
      if (c < 0) continue;
      if (!is_nt(c)) {
        out[c] = true;
        return false;
      }
      for (int x = 1; x <= T; ++x)
        if (t.first[nt_of(c)][x]) out[x] = true;
      if (!t.nullable[nt_of(c)]) return false;
    }
    return true;
  };
  // No seed is needed: production 0 puts "$$$" behind the goal. $start stands on no right-hand
  // side, so its own set stays empty.
  t.follow.assign(N, std::vector<bool>(T + 1, false));
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& p : t.productions)
      for (size_t i = 0; i < p.rhs.size(); ++i) {
        if (!is_nt(p.rhs[i])) continue;
        int b = nt_of(p.rhs[i]);
        std::vector<bool> rest(T + 1, false);
        bool tail_nullable = first_of(p.rhs, i + 1, rest);
        // If everything behind b can vanish, whatever follows the left-hand side can follow b too.
        // With a : b c and c nullable, FOLLOW of b takes in FIRST of c and FOLLOW of a.
        if (tail_nullable)
          for (int x = 1; x <= T; ++x) rest[x] = rest[x] || t.follow[p.lhs][x];
        for (int x = 1; x <= T; ++x)
          if (rest[x] && !t.follow[b][x]) t.follow[b][x] = changed = true;
      }
  }

  // Insertion costs: Knuth's cheapest-derivation order, so every chosen
  // production only uses nonterminals already settled (no cycles).
  std::vector<long> term_cost(T + 1, 10);
  for (int c = 1; c <= static_cast<int>(kTokenKinds.size()); ++c) term_cost[c] = token_kind_insertion_cost(c);
  term_cost[T] = kCostCap;
  const long kUnset = -1;
  std::vector<long> cost(N, kUnset);
  std::vector<int> chosen(N, -1);
  for (;;) {
    long best = kUnset;
    int best_a = -1, best_p = -1;
    // One round settles one nonterminal, by the cheapest production that is ready. For list : INT
    // | list "," INT the first alone is ready and costs 2, so list settles at 2 and the recursive
    // one is never chosen. The strict comparison lets the lower production number win a tie.
    // Actions cost nothing.
    for (int p = 0; p < P; ++p) {
      int a = t.productions[p].lhs;
      if (cost[a] != kUnset) continue;
      long sum = 0;
      bool ready = true;
      for (int c : t.productions[p].rhs) {
        if (c < 0) continue;
        if (!is_nt(c)) { sum += term_cost[c]; continue; }
        if (cost[nt_of(c)] == kUnset) { ready = false; break; }
        sum += cost[nt_of(c)];
      }
      if (ready && (best == kUnset || sum < best)) {
        best = sum;
        best_a = a;
        best_p = p;
      }
    }
    if (best_a < 0) break;
    cost[best_a] = best;
    chosen[best_a] = best_p;
  }
  for (int a = 0; a < N; ++a)
    if (reached[a] && cost[a] == kUnset)
      fail(0, "nonterminal " + order[a] + " derives no terminal string");
  // Past this point chosen holds a production for every nonterminal, since both unreached and
  // unset ones have been reported; the expansion below indexes with it untested.
  if (errors.size() != errors_before) return false;
  t.cost.assign(cost.begin(), cost.end());
  t.insertion.assign(N, {});
  for (int a = N - 1; a >= 0; --a) {
    // Expand the chosen productions; settled order guarantees termination.
    std::vector<int> out, work{T + 1 + a};
    while (!work.empty()) {
      int c = work.back();
      work.pop_back();
      if (c < 0) continue;
      if (!is_nt(c)) { out.push_back(c); continue; }
      const auto& rhs = t.productions[chosen[nt_of(c)]].rhs;
      // Pushed from right to left, so the leftmost symbol comes off first and out fills in reading
      // order.
      for (auto it = rhs.rbegin(); it != rhs.rend(); ++it) work.push_back(*it);
    }
    t.insertion[a] = std::move(out);
  }

  // Prediction table; every cell claimed twice is a conflict.
  t.predict.assign(N, std::vector<int>(T + 1, 0));
  std::set<std::pair<int, int>> reported;
  for (int p = 0; p < P; ++p) {
    const auto& pr = t.productions[p];
    std::vector<bool> f(T + 1, false);
    bool derives_empty = first_of(pr.rhs, 0, f);
    for (int x = 1; x <= T; ++x) {
      // The production number is stored plus 1 to leave 0 for an empty cell, and the sign tells
      // the reason: production 4 gives 5 where x can begin it, and -5 where it is chosen because
      // it can vanish before x. If both hold, the entry is positive.
      int entry = 0;
      if (f[x]) entry = p + 1;
      else if (derives_empty && t.follow[pr.lhs][x]) entry = -(p + 1);
      if (!entry) continue;
      int& cell = t.predict[pr.lhs][x];
      if (cell == 0) {
        cell = entry;
        continue;
      }
      int q = std::abs(cell) - 1;
      if (reported.insert({q, p}).second) {
        fail(pr.line, "LL(1) conflict in " + order[pr.lhs] + " on " + t.symbol_name(x) +
                          ": production " + std::to_string(q) + " (line " +
                          std::to_string(t.productions[q].line) + ": " + t.production_text(q) +
                          ") and production " + std::to_string(p) + " (line " +
                          std::to_string(pr.line) + ": " + t.production_text(p) + ")");
      }
    }
  }
  if (errors.size() != errors_before) return false;

  // prdlst, prdndx, lhstbl.
  for (int p = 0; p < P; ++p) {
    // A production is stored as its length followed by the right-hand side backwards, and prdndx
    // points at the length. Production 0 thus begins prdlst with 2, T, T+N. Pushed onto a stack in
    // this order, the symbols leave the leftmost on top.
    const auto& pr = t.productions[p];
    t.prdndx.push_back(static_cast<int16_t>(t.prdlst.size()));
    t.prdlst.push_back(static_cast<int16_t>(pr.rhs.size()));
    for (auto it = pr.rhs.rbegin(); it != pr.rhs.rend(); ++it) t.prdlst.push_back(static_cast<int16_t>(*it));
    t.lhstbl.push_back(static_cast<int16_t>(pr.lhs));
  }

  // Row-displacement packing: densest rows first, each at the smallest
  // displacement (>= 0) whose cells are free for all of its entries.
  std::vector<int> rows(N);
  std::iota(rows.begin(), rows.end(), 0);
  auto count = [&](int a) { return std::count_if(t.predict[a].begin(), t.predict[a].end(), [](int e) { return e != 0; }); };
  std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return count(a) > count(b); });
  std::vector<int> packed;
  t.prsndx.assign(N, 0);
  for (int a : rows) {
    for (int d = 0;; ++d) {
      bool fits = true;
      // Rows interleave: entries at 3 and 5 with displacement 2 take cells 5 and 7, and another
      // row may take 6. An empty cell of one row can therefore show another's entry. The entry
      // names its production, and lhstbl gives the row it came from.
      for (int x = 1; x <= T && fits; ++x)
        if (t.predict[a][x] && d + x < static_cast<int>(packed.size()) && packed[d + x] != 0) fits = false;
      if (!fits) continue;
      for (int x = 1; x <= T; ++x)
        if (t.predict[a][x]) {
          if (d + x >= static_cast<int>(packed.size())) packed.resize(d + x + 1, 0);
          packed[d + x] = t.predict[a][x];
        }
      t.prsndx[a] = static_cast<int16_t>(d);
      if (!fits16(d)) fail(0, "prediction table displacement exceeds 16 bits");
      break;
    }
  }
  if (!fits16(static_cast<long>(packed.size()))) fail(0, "prediction table exceeds 16 bits");
  t.prslst.assign(packed.begin(), packed.end());

  // Actions.
  std::map<std::vector<int>, int> arg_lists;
  // argtbl holds a count and then the values, and equal lists are stored once: @5(1,2) and @7(1,2)
  // both point at 2, 1, 2. Since 0 is a valid offset, -1 marks an action without arguments.
  for (const auto& a : t.actions) {
    t.actmap.push_back(static_cast<int16_t>(a.routine));
    if (a.args.empty()) {
      t.argndx.push_back(-1);
      continue;
    }
    auto [pos, added] = arg_lists.try_emplace(a.args, static_cast<int>(t.argtbl.size()));
    if (added) {
      t.argtbl.push_back(static_cast<int16_t>(a.args.size()));
      for (int v : a.args) t.argtbl.push_back(static_cast<int16_t>(v));
    }
    t.argndx.push_back(static_cast<int16_t>(pos->second));
  }

  // Symbol texts, their offsets and the identity map.
  for (int x = 1; x <= T; ++x) {
    // symndx points at a length byte, which the text follows without a terminator.
    const std::string& s = t.terminals[x - 1];
    t.symndx.push_back(static_cast<int16_t>(t.symtbl.size()));
    t.symtbl.push_back(static_cast<uint8_t>(s.size()));
    t.symtbl.insert(t.symtbl.end(), s.begin(), s.end());
    t.symmap.push_back(static_cast<int16_t>(x));
  }
  if (!fits16(static_cast<long>(t.symtbl.size()))) fail(0, "symbol texts exceed 16 bits");

  // Repair costs.
  for (int x = 1; x <= T; ++x) {
    int del = 10;
    if (x >= 2 && x <= 11) del = 50;  // NAMEX .. MISSING
    if (x == T) del = kCostCap;
    t.delcost.push_back(static_cast<uint8_t>(del));
  }
  // Terminals come first and nonterminals after them, so the entry for symbol code c is at c - 1
  // in both parts.
  for (int x = 1; x <= T; ++x) t.inscost.push_back(static_cast<uint8_t>(term_cost[x]));
  // A sum of terminal costs can exceed what a byte holds, hence the cap; t.cost keeps the full
  // value. $start adds "$$$" to the goal's cost and so comes out at 127.
  for (int a = 0; a < N; ++a) t.inscost.push_back(static_cast<uint8_t>(std::min<long>(cost[a], kCostCap)));

  // Insertion strings: the empty string at 0 (the start symbol's), identical
  // strings shared.
  t.instbl.push_back(0);
  std::map<std::vector<int>, int> strings;
  strings[{}] = 0;
  t.insndx.assign(N, 0);
  // Starts at 1, so $start keeps offset 0 although t.insertion[0] holds the goal's string and
  // "$$$".
  for (int a = 1; a < N; ++a) {
    auto [pos, added] = strings.try_emplace(t.insertion[a], static_cast<int>(t.instbl.size()));
    if (added) {
      t.instbl.push_back(static_cast<int16_t>(t.insertion[a].size()));
      for (int x : t.insertion[a]) t.instbl.push_back(static_cast<int16_t>(x));
    }
    t.insndx[a] = static_cast<int16_t>(pos->second);
  }
  if (!fits16(static_cast<long>(t.instbl.size()))) fail(0, "insertion strings exceed 16 bits");
  // Codes and offsets have already been narrowed to int16_t here, so the return value is what
  // tells whether they are usable. T + N is the largest symbol code, that of the goal, and the
  // size of prdlst bounds the offsets in prdndx.
  if (!fits16(static_cast<long>(t.prdlst.size())) || !fits16(T + N)) fail(0, "grammar exceeds 16-bit codes");
  return errors.size() == errors_before;
}

}  // namespace qor::grammargen
