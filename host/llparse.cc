// The LL(1) engine of the host parser, its error repair and the statement
// moments (see llparse.h). The semantic routines are in semantics.cc, the
// effect parser in effects.cc, the tokenizer in tokenize.cc.
#include "host/llparse.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <unordered_map>

#include "frame/services.h"
#include "host/dataset.h"
#include "host/directory.h"
#include "host/log.h"
#include "host/program.h"
#include "host/semantics.h"
#include "host/semanticsint.h"
#include "host/step.h"
#include "host/text.h"

namespace qor::host {

namespace {

constexpr long kInfinite = LONG_MAX / 4;
constexpr int kMessageSet = 101;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// ---- arena -------------------------------------------------------------

void* ParseArena::alloc(size_t bytes) {
  const size_t n = bytes == 0 ? 16 : (bytes + 15) & ~size_t{15};
  if (n > kChunk / 4) {
    // make_unique<T[]>(n) value-initialises: the block comes zero-filled.
    blocks_.push_back(std::make_unique<unsigned char[]>(n));
    return blocks_.back().get();
  }
  if (n > left_) {
    // A chunk is cleared piece by piece as it is handed out: a step's parse
    // uses a little of its first chunk.
    blocks_.push_back(std::unique_ptr<unsigned char[]>(new unsigned char[kChunk]));
    free_ = blocks_.back().get();
    left_ = kChunk;
  }
  void* p = free_;
  std::memset(p, 0, n);
  free_ += n;
  left_ -= n;
  return p;
}

char* ParseArena::copy_text(std::string_view text) {
  char* p = static_cast<char*>(alloc(text.size() + 1));
  std::memcpy(p, text.data(), text.size());
  return p;
}

void set_parse_input(std::string text, int first_line) {
  ParseInput& in = current_step().state<ParseInput>();
  in.text = std::move(text);
  in.first_line = first_line;
}

std::string step_statement_text(int* first_line) {
  std::string text;
  *first_line = 1;
  if (const ParseInput* input = current_step().find<ParseInput>()) {
    text = input->text;
    *first_line = input->first_line;
  } else if (const StepSource* src = current_step().find<StepSource>()) {
    text = src->text;
    *first_line = src->first_line > 0 ? src->first_line : 1;
    const size_t at = text.find_first_not_of(" \t\r\n");
    if (at != std::string::npos && text.size() >= at + 4 && ascii_upper(text.substr(at, 4)) == "PROC")
      text.replace(at, 4, "    ");
  }
  return text;
}

// ---- the grammar as the engine reads it ----------------------------------

struct Parser::Grammar {
  const GrammarTables* g;         // the record of the current parse
  GrammarTables tables;           // the record it was made from (grammar_of)
  int T;            // terminals 1..T
  int N = 0;        // nonterminals (prepare_repairs)
  int end_code;     // "$$$"
  int semicolon;    // ";" or 0
  // The texts are the grammar tables' own bytes, which outlive the parse.
  std::vector<std::string_view> texts;                  // terminal texts, at t-1
  // Keywords: the texts of the terminals after the token kinds, and those
  // texts without a final '$', to their codes; the first terminal entered
  // under a text keeps it. An open-addressed table of entries 2t (the text
  // of t) or 2t + 1 (the text less its '$'), 0 for an empty slot, whose keys
  // are read from `texts`: one small block in place of a node per keyword.
  std::vector<int> keyword_slots;
  size_t keyword_mask = 0;
  bool repairs_ready = false;
  std::vector<int> cheapest;                       // cheapest production of A
  std::unordered_map<long, std::pair<long, int>> entry;  // (A, b) -> cost, production
  std::vector<int> first_prod;                     // first production of A (lhstbl grouped)
  int n_productions = 0;  // counted by prepare_repairs

  explicit Grammar(const GrammarTables* record) : g(record), tables(*record) {
    T = g->n_terminals;
    end_code = T;
    semicolon = 0;
    texts.resize(T);
    for (int t = 1; t <= T; ++t) {
      const int off = g->symndx[t - 1];
      const int len = g->symtbl[off];
      texts[t - 1] = std::string_view(reinterpret_cast<const char*>(g->symtbl + off + 1), len);
    }
    size_t keys = 0;
    for (int t = g->n_token_kinds + 1; t < T; ++t)
      keys += texts[t - 1].size() > 1 && texts[t - 1].back() == '$' ? 2 : 1;
    size_t slots = 16;
    while (slots < 2 * keys) slots *= 2;
    keyword_slots.assign(slots, 0);
    keyword_mask = slots - 1;
    for (int t = g->n_token_kinds + 1; t < T; ++t) {
      const std::string_view s = texts[t - 1];
      add_keyword(s, 2 * t);
      if (s.size() > 1 && s.back() == '$') add_keyword(s.substr(0, s.size() - 1), 2 * t + 1);
    }
    semicolon = keyword(";");
  }
  std::string_view keyword_text(int entry) const {
    const std::string_view s = texts[entry / 2 - 1];
    return entry % 2 != 0 ? s.substr(0, s.size() - 1) : s;
  }
  void add_keyword(std::string_view key, int entry) {
    for (size_t i = std::hash<std::string_view>{}(key) & keyword_mask;; i = (i + 1) & keyword_mask) {
      if (keyword_slots[i] == 0) {
        keyword_slots[i] = entry;
        return;
      }
      if (keyword_text(keyword_slots[i]) == key) return;
    }
  }
  // The terminal code of a keyword text, 0 when it is none.
  int keyword(std::string_view key) const {
    if (keyword_slots.empty()) return 0;
    for (size_t i = std::hash<std::string_view>{}(key) & keyword_mask;; i = (i + 1) & keyword_mask) {
      const int entry = keyword_slots[i];
      if (entry == 0) return 0;
      if (keyword_text(entry) == key) return entry / 2;
    }
  }
  // The tables only a repair reads (the first and the cheapest production
  // of each nonterminal), made at the first repair: most steps need none.
  void prepare_repairs() {
    if (repairs_ready) return;
    repairs_ready = true;
    // Productions: the tables do not count them, so take the highest
    // production any prediction names (a scan of the whole prediction
    // table, which a parse without repairs does without).
    int maxp = 0;
    for (int i = 0; i < g->n_prslst; ++i) maxp = std::max(maxp, std::abs(static_cast<int>(g->prslst[i])));
    n_productions = maxp;
    N = 0;
    for (int p = 0; p < n_productions; ++p) N = std::max(N, g->lhstbl[p] + 1);
    first_prod.assign(N, -1);
    for (int p = n_productions - 1; p >= 0; --p) first_prod[g->lhstbl[p]] = p;
    cheapest.assign(N, -1);
    std::vector<long> cheapest_cost(N, 0);
    for (int p = 0; p < n_productions; ++p) {
      const int a = g->lhstbl[p];
      const long c = production_cost(p);
      if (cheapest[a] < 0 || c < cheapest_cost[a]) {
        cheapest[a] = p;
        cheapest_cost[a] = c;
      }
    }
  }
  // Right-hand side of production p in order.
  std::vector<int> rhs(int p) const {
    const int at = g->prdndx[p];
    const int len = g->prdlst[at];
    std::vector<int> out(len);
    for (int i = 0; i < len; ++i) out[len - 1 - i] = g->prdlst[at + 1 + i];
    return out;
  }
  long symbol_cost(int s) const {
    if (s < 0) return 0;
    if (s <= T) return g->inscost[s - 1];
    return g->inscost[s - 1];
  }
  long production_cost(int p) const {
    const int at = g->prdndx[p];
    const int len = g->prdlst[at];
    long c = 0;
    for (int i = 0; i < len; ++i) c += symbol_cost(g->prdlst[at + 1 + i]);
    return c;
  }
  int predict(int a, int t) const {
    if (a < 0 || t < 1 || t > T) return -1;
    const int idx = g->prsndx[a] + t;
    if (idx < 0 || idx >= g->n_prslst) return -1;
    const int e = g->prslst[idx];
    if (e == 0) return -1;
    // No production is beyond the highest a prediction names: p is in range.
    const int p = std::abs(e) - 1;
    if (g->lhstbl[p] != a) return -1;
    return p;
  }
  // Least insertion cost before terminal b can be read when nonterminal a is
  // expanded, and the production that achieves it.
  std::pair<long, int> enter(int a, int b) {
    prepare_repairs();
    const long key = static_cast<long>(a) * (T + 1) + b;
    if (auto it = entry.find(key); it != entry.end()) return it->second;
    entry[key] = {kInfinite, -1};  // guards against recursion
    std::pair<long, int> best{kInfinite, -1};
    for (int p = first_prod[a]; p >= 0 && p < n_productions && g->lhstbl[p] == a; ++p) {
      long acc = 0;
      for (int s : rhs(p)) {
        if (s < 0) continue;
        if (s <= T) {
          if (s == b) {
            if (acc < best.first) best = {acc, p};
            break;
          }
          acc += symbol_cost(s);
        } else {
          const long e = enter(s - T - 1, b).first;
          if (acc + e < best.first) best = {acc + e, p};
          acc += symbol_cost(s);
        }
        if (acc >= best.first) break;
      }
    }
    entry[key] = best;
    return best;
  }
  std::string symbol_text(int s) const {
    if (s >= 1 && s <= T) return std::string(texts[s - 1]);
    return "<" + std::to_string(s - T - 1) + ">";
  }
  // A terminal as a repair message names it: a keyword or mark quoted, a
  // kind of token in words ("a name" rather than the grammar's NAMEX).
  std::string inserted_text(int s) const {
    if (s >= 1 && s <= g->n_token_kinds) {
      static const std::pair<const char*, const char*> kWords[] = {
          {"NAMEX", "a name"}, {"QS", "a quoted text"}, {"INT", "an integer"}, {"NBR", "a number"},
          {"COMPOUND", "a name"}, {"FMT", "a format"}, {"DATE", "a date"}, {"TIME", "a time"},
          {"DATETIME", "a datetime"}, {"MISSING", "a missing value"}};
      for (const auto& [kind, words] : kWords)
        if (texts[s - 1] == kind) return words;
    }
    return quoted(symbol_text(s));
  }
};

Parser::Grammar* Parser::grammar_of(const GrammarTables* tables) {
  // A module's grammar record may be made afresh by each step; the arrays it
  // points to are the module's own, which stay where they are while the
  // session keeps the module open. A grammar is known again by them.
  struct Known : Resource {
    std::vector<std::unique_ptr<Grammar>> grammars;
  };
  auto same = [](const GrammarTables& a, const GrammarTables& b) {
    return a.n_terminals == b.n_terminals && a.n_token_kinds == b.n_token_kinds && a.n_prslst == b.n_prslst &&
           a.symtbl == b.symtbl && a.symndx == b.symndx && a.prslst == b.prslst && a.prsndx == b.prsndx &&
           a.prdlst == b.prdlst && a.prdndx == b.prdndx && a.lhstbl == b.lhstbl && a.inscost == b.inscost;
  };
  Known& known = current_session().state<Known>();
  for (const auto& g : known.grammars)
    if (same(g->tables, *tables)) {
      g->g = tables;
      return g.get();
    }
  known.grammars.push_back(std::make_unique<Grammar>(tables));
  return known.grammars.back().get();
}

// ---- parser ------------------------------------------------------------

Parser::Parser() : sem_(std::make_unique<SemState>()) {}
Parser::~Parser() = default;

void Parser::trace(const std::string& line) { log_text(line); }

void Parser::fail_statement() {
  stmt_failed_ = true;
  if (context_->parse_code == 0) context_->parse_code = kParseStatementError;
}

void Parser::error(int number, const Token& t, const std::string& a, const std::string& b) {
  diagnostics_.push_back({number, t.line, t.column, a + (b.empty() ? "" : " " + b)});
  log_message(kMessageSet, number, t.line, t.column, a.c_str(), b.c_str());
  fail_statement();
}

KnownVariable Parser::find_variable(std::string_view name, bool create) {
  const std::string up = ascii_upper(name);
  if (const auto it = variable_index_.find(up); it != variable_index_.end()) return variables_[it->second];
  if (data_ != nullptr || !create) return {std::string(name), 0, 0};
  variable_index_.emplace(up, variables_.size());
  variables_.push_back({std::string(name), static_cast<int>(variables_.size()) + 1, 0});
  return variables_.back();
}

void Parser::bind_data(const DataSet* data) {
  data_ = data;
  variables_.clear();
  variable_index_.clear();
  for (size_t i = 0; i < data->nvars(); ++i) {
    const Variable& v = data->var(i);
    variable_index_.emplace(ascii_upper(v.name), i);
    variables_.push_back({v.name, static_cast<int>(i) + 1, v.type == VarType::kNumeric ? 1 : 2});
  }
}

bool Parser::match(int x, const Token& t) const {
  if (t.kind == kTokEnd) return x == g_->end_code;
  if (x <= g_->g->n_token_kinds) {
    switch (t.kind) {
      case kTokName: return x == kTokName;
      case kTokInt: return x == kTokInt || x == kTokNumber;
      // A number written where an option's integer value is due is read as
      // that value, so that the value check says what is wrong with it (out
      // of range, or not an integer) instead of a repair inserting tokens.
      case kTokNumber:
        return x == kTokNumber || (x == kTokInt && !sem_->pending.empty() && sem_->pending.front().routine == 6 &&
                                   sem_->pending.front().kind == 1);
      default: return x == t.kind;
    }
  }
  if (t.kind != kTokName && t.kind != kTokPunct) return false;
  return g_->keyword(t.text) == x;
}

// The terminal code by which token t is predicted for nonterminal a (or its
// primary code when a is negative).
int Parser::terminal_of(const Token& t, int a) const {
  if (t.kind == kTokEnd) return g_->end_code;
  if (t.kind == kTokName || t.kind == kTokPunct) {
    const int k = g_->keyword(t.text);
    if (k != 0 && (a < 0 || g_->predict(a, k) >= 0 || t.kind == kTokPunct)) return k;
    return t.kind == kTokName ? kTokName : 0;
  }
  if (t.kind == kTokInt && a >= 0 && g_->predict(a, kTokInt) < 0 && g_->predict(a, kTokNumber) >= 0)
    return kTokNumber;
  return t.kind;
}

int Parser::predict(int a, int t) const { return g_->predict(a, t); }

void Parser::add_variable_word(std::string_view word) {
  const std::string up = ascii_upper(word);
  if (std::find(variable_words_.begin(), variable_words_.end(), up) == variable_words_.end())
    variable_words_.push_back(up);
}

// A word the grammar takes here both as a keyword and as a name is the
// keyword, as the grammar's own choice, with two exceptions: a word the
// procedure yields to a variable of that name when the data set has one,
// and a word that read as the keyword cannot go on (neither it nor the
// token after it would be read) where read as a name it can. So a variable
// named E is a variable in MODEL's effects, where "E =" is an option of
// TEST, and "E =" in TEST stays the option.
int Parser::keyword_or_name(const std::vector<int>& stack, int a, const Token& t, int code) const {
  if (t.kind != kTokName || code <= g_->g->n_token_kinds || code == g_->end_code) return code;
  const int as_name = predict(a, kTokName);
  if (as_name < 0 || as_name == predict(a, code)) return code;
  if (std::find(variable_words_.begin(), variable_words_.end(), t.text) != variable_words_.end() &&
      variable_index_.count(t.text) != 0)
    return kTokName;
  if (!goes_on(stack, code) && goes_on(stack, kTokName)) return kTokName;
  return code;
}

bool Parser::goes_on(std::vector<int> stack, int code) const {
  if (!takes(stack, code)) return false;
  const Token& next = tokens_[std::min(pos_ + 1, tokens_.size() - 1)];
  std::vector<int> codes;
  if (next.kind == kTokEnd || pos_ + 1 >= tokens_.size()) {
    codes.push_back(g_->end_code);
  } else if (next.kind == kTokName || next.kind == kTokPunct) {
    if (const int k = g_->keyword(next.text); k != 0) codes.push_back(k);
    if (next.kind == kTokName) codes.push_back(kTokName);
  } else {
    codes.push_back(next.kind);
    if (next.kind == kTokInt) codes.push_back(kTokNumber);
  }
  for (int c : codes) {
    std::vector<int> s = stack;
    if (takes(s, c)) return true;
  }
  return false;
}

bool Parser::takes(std::vector<int>& stack, int code) const {
  const int T = g_->T;
  for (long guard = 0; guard < 100000 && !stack.empty(); ++guard) {
    const int x = stack.back();
    if (x < 0) {
      stack.pop_back();
      continue;
    }
    if (x <= T) {
      if (x != code) return false;
      stack.pop_back();
      return true;
    }
    const int p = predict(x - T - 1, code);
    if (p < 0) return false;
    stack.pop_back();
    const int at = tables_->prdndx[p];
    const int len = tables_->prdlst[at];
    for (int i = 0; i < len; ++i) stack.push_back(tables_->prdlst[at + 1 + i]);
  }
  return false;
}

void Parser::call_hook(StatementHook hook, const char* what) {
  if (hook == nullptr) return;
  if (flags_ & 2) trace(std::string("SYN: hook ") + what);
  const int before = context_->parse_code;
  hook();
  // A hook that clears the parse code took the failing statement back: its
  // errors went with it.
  if (before != 0 && context_->parse_code == 0) {
    step_errors_taken_back(stmt_error_mark_);
    stmt_error_mark_ = step_errors_logged();
  }
}

bool Parser::ended_at_run(int* run_line, int* next_line) const {
  if (in_run_hook_ == 0) return false;
  for (size_t k = pos_; k < tokens_.size() && tokens_[k].kind != kTokEnd; ++k) {
    if (!tokens_[k].stmt_start) continue;
    const Token& t = tokens_[k];
    const bool word = t.kind == kTokName && (t.text == "RUN" || t.text == "QUIT");
    const bool assigned = k + 1 < tokens_.size() && tokens_[k + 1].kind == kTokPunct && tokens_[k + 1].text == "=";
    if (word && !assigned) continue;
    if (t.kind == kTokPunct && t.text == ";") continue;
    *run_line = in_run_hook_;
    *next_line = t.line;
    return true;
  }
  return false;
}

int Parser::next_token() {
  if (pos_ + 1 < tokens_.size()) ++pos_;
  boundary_done_ = false;
  return terminal_of(tokens_[pos_], -1);
}

int Parser::skip_statement() {
  if (!in_statement_) return 0;
  int n = 0;
  while (tokens_[pos_].kind != kTokEnd && !(tokens_[pos_].kind == kTokPunct && tokens_[pos_].text == ";")) {
    ++pos_;
    ++n;
  }
  return n;
}

void Parser::shift(size_t index, bool is_virtual, int terminal) {
  const Token& t = tokens_[index];
  if (flags_ & 2) {
    trace("SYN: " + std::string(is_virtual ? "insert " : "shift ") + quoted(g_->symbol_text(terminal)) +
          (is_virtual ? "" : " " + quoted(t.raw)) + " at line " + std::to_string(t.line) +
          " column " + std::to_string(t.column));
  }
  if (is_virtual) {
    Token v;
    v.kind = terminal <= g_->g->n_token_kinds ? terminal : kTokPunct;
    v.text = g_->symbol_text(terminal);
    v.line = t.line;
    v.column = t.column;
    semantic_shift(*this, v, true, false);
    return;
  }
  last_shift_ = index;
  ++shifted_;
  semantic_shift(*this, t, false, terminal > g_->g->n_token_kinds && terminal != g_->end_code);
  const bool semicolon = t.kind == kTokPunct && t.text == ";";
  // Advance through the grammar's token routine.
  if (tables_->token_gate != nullptr)
    reinterpret_cast<int (*)(void*)>(tables_->token_gate)(this);
  else
    next_token();
  if (semicolon) tokens_[pos_].stmt_start = true;
}

void Parser::run_action(int action) {
  const GrammarTables* g = tables_;
  const int routine = g->actmap[action - 1];
  const int at = g->argndx[action - 1];
  const int16_t* args = nullptr;
  int nargs = 0;
  if (at >= 0) {
    nargs = g->argtbl[at];
    args = g->argtbl + at + 1;
  }
  if (flags_ & 1) {
    std::string line = "SEM: routine " + std::to_string(routine);
    for (int i = 0; i < nargs; ++i) line += (i == 0 ? "(" : ", ") + std::to_string(args[i]);
    if (nargs > 0) line += ")";
    trace(line);
  }
  if (tables_->semantic_gate != nullptr)
    reinterpret_cast<int (*)(void*, int, const int16_t*, int)>(tables_->semantic_gate)(this, routine, args, nargs);
  else
    run_semantic(*this, routine, args, nargs);
  if (!pushback_.empty()) take_pushback();
}

// Text pushed back by a routine follows the current statement.
void Parser::take_pushback() {
  std::string text;
  text.swap(pushback_);
  size_t end = pos_;
  if (in_statement_)
    while (tokens_[end].kind != kTokEnd && !(tokens_[end].kind == kTokPunct && tokens_[end].text == ";")) ++end;
  if (to_program) {
    program_texts.push_back({std::move(text), tokens_[end]});
    return;
  }
  const Token& at = tokens_[end];
  std::vector<TokenizeError> errors;
  std::vector<Token> more = tokenize(text, at.line, &errors);
  more.pop_back();  // its end marker
  for (Token& t : more) {
    t.line = at.line;
    t.column += at.column;
  }
  if (more.empty()) return;
  const size_t insert_at = tokens_[end].kind == kTokEnd || end < pos_ ? std::max(end, pos_) : end + 1;
  more.front().stmt_start = true;
  tokens_.insert(tokens_.begin() + static_cast<std::ptrdiff_t>(insert_at), more.begin(), more.end());
  if (insert_at < tokens_.size() - 1) tokens_[insert_at + more.size()].stmt_start = true;
}

void Parser::end_of_statement() {
  semantic_end_statement(*this);
  in_statement_ = false;
  call_hook(hooks_ ? hooks_->after_statement : nullptr, "after statement");
}

// Work at the start of a statement: the previous statement's end, RUN and
// QUIT, the begin hook and its refusal.
void Parser::statement_boundary() {
  boundary_done_ = true;
  if (in_statement_) end_of_statement();
  while (true) {
    const Token& t = tokens_[pos_];
    if (t.kind == kTokEnd) return;
    // RUN or QUIT followed by '=' is an assignment to a variable of that name.
    const Token& after = tokens_[pos_ + 1 < tokens_.size() ? pos_ + 1 : pos_];
    const bool assigned = after.kind == kTokPunct && after.text == "=";
    const bool run = t.kind == kTokName && t.text == "RUN" && !assigned;
    const bool quit = t.kind == kTokName && t.text == "QUIT" && !assigned;
    if (run || quit) {
      in_statement_ = true;
      skip_statement();
      in_statement_ = false;
      if (tokens_[pos_].kind != kTokEnd) ++pos_;
      tokens_[pos_].stmt_start = true;
      if (run) {
        in_run_hook_ = t.line;
        call_hook(hooks_ ? hooks_->run : nullptr, "RUN");
        in_run_hook_ = 0;
        continue;
      }
      quit_ = true;
      while (tokens_[pos_].kind != kTokEnd) ++pos_;
      return;
    }
    in_statement_ = true;
    stmt_failed_ = false;
    stmt_start_ = pos_;
    stmt_error_mark_ = step_errors_logged();
    quiet_until_ = shifted_;
    stmt_keyword_ = t.text;
    record_text_ = t.text;
    record_.code = terminal_of(t, -1);
    record_.kind = t.kind;
    record_.line = t.line;
    record_.column = t.column;
    record_.length = static_cast<int32_t>(t.text.size());
    record_.text = record_text_.c_str();
    record_.number = t.number;
    int refused = 0;
    if (hooks_ != nullptr && hooks_->statement_begins != nullptr) {
      if (flags_ & 2) trace("SYN: hook statement begins " + quoted(t.text));
      refused = hooks_->statement_begins();
    }
    if (refused == 0) return;
    // The procedure refused the statement: skip it and offer the take-back.
    if (flags_ & 2) trace("SYN: statement refused " + quoted(t.text));
    skip_statement();
    if (tokens_[pos_].kind != kTokEnd) ++pos_;
    tokens_[pos_].stmt_start = true;
    in_statement_ = false;
    context_->parse_code = kParseRefused;
    call_hook(hooks_->take_back_first, "take back (refused)");
  }
}

void Parser::repair_error(bool quiet, size_t index, int number, const std::string& a, const std::string& b) {
  const bool named = std::find(reported_.begin(), reported_.end(), index) != reported_.end();
  if (quiet || named) {
    fail_statement();
    return;
  }
  reported_.push_back(index);
  error(number, tokens_[index], a, b);
}

size_t Parser::glued_run(size_t index, std::string* text) const {
  text->clear();
  size_t k = index;
  auto stops = [](const Token& t) {
    return t.kind == kTokEnd || (t.kind == kTokPunct && (t.text == ";" || t.text == "," || t.text == "=" ||
                                                          t.text == "(" || t.text == ")"));
  };
  while (k < tokens_.size() && !stops(tokens_[k])) {
    *text += tokens_[k].raw;
    ++k;
    if (k >= tokens_.size()) break;
    const Token& prev = tokens_[k - 1];
    const Token& next = tokens_[k];
    if (next.line != prev.line || next.column != prev.column + static_cast<int>(prev.raw.size())) break;
  }
  return k;
}

// Least-cost repair at an error: delete some of the statement's next tokens
// and insert the cheapest terminals that let the parse go on. Two mistakes
// get messages of their own: an option the statement does not know (a name,
// with "=" and its value) is dropped with one message rather than repaired
// into a value of some other option, and a data-set name written as a path
// gets one message for the whole path.
bool Parser::repair(std::vector<int>& stack) {
  bool quiet = shifted_ < quiet_until_;
  quiet_until_ = shifted_ + 3;
  // A statement whose first token predicts nothing is not a statement of
  // this procedure: skip it whole.
  if (in_statement_ && pos_ == stmt_start_ && tokens_[pos_].kind != kTokEnd) {
    error(1, tokens_[pos_], tokens_[pos_].raw);
    skip_statement();
    if (tokens_[pos_].kind != kTokEnd) ++pos_;
    tokens_[pos_].stmt_start = true;
    boundary_done_ = false;
    in_statement_ = false;
    context_->parse_code = kParseRefused;
    call_hook(hooks_ ? hooks_->take_back_first : nullptr, "take back (not valid)");
    return true;
  }
  {
    const SemState& s = *sem_;
    std::string path;
    const size_t end = glued_run(pos_, &path);
    if ((s.ds_name_next || (s.ds_slot >= 0 && !s.ds_have_name)) && end > pos_) {
      // A data-set name was due and something else is written there (a
      // quoted text is named by what it holds).
      error(8, tokens_[pos_], end == pos_ + 1 && tokens_[pos_].kind == kTokString ? tokens_[pos_].text : path);
      pos_ = end;
      quiet = true;
    }
  }
  const Token& at = tokens_[pos_];
  const int T = g_->T;
  auto stack_cost = [&](size_t depth, int b) {
    long total = 0, best = kInfinite;
    for (size_t i = depth; i-- > 0;) {
      const int x = stack[i];
      if (x < 0) continue;
      if (x <= T) {
        if (x == b) return std::min(best, total);
        // Repairs stay inside the statement, except at the end of the text.
        if ((x == g_->semicolon && b != g_->end_code) || x == g_->end_code) break;
        total += g_->symbol_cost(x);
      } else {
        const long e = g_->enter(x - T - 1, b).first;
        best = std::min(best, total + e);
        total += g_->symbol_cost(x);
      }
      if (total >= best) break;
    }
    return best;
  };
  // Candidate terminals of one token.
  auto codes = [&](const Token& t) {
    std::vector<int> c;
    if (t.kind == kTokEnd) return std::vector<int>{g_->end_code};
    if (t.kind == kTokName || t.kind == kTokPunct) {
      if (const int k = g_->keyword(t.text); k != 0) c.push_back(k);
      if (t.kind == kTokName) c.push_back(kTokName);
    } else {
      c.push_back(t.kind);
      if (t.kind == kTokInt) c.push_back(kTokNumber);
    }
    return c;
  };
  size_t last = pos_;
  if (pos_ >= end_sought_from_ && pos_ <= end_found_) {
    last = end_found_;
  } else {
    while (tokens_[last].kind != kTokEnd && !(tokens_[last].kind == kTokPunct && tokens_[last].text == ";")) ++last;
    end_sought_from_ = pos_;
    end_found_ = last;
  }
  long deleted = 0, best = kInfinite;
  size_t best_k = 0;
  int best_b = 0;
  for (size_t k = pos_; k <= last; ++k) {
    for (int b : codes(tokens_[k])) {
      const long c = deleted + stack_cost(stack.size(), b);
      if (c < best) {
        best = c;
        best_k = k;
        best_b = b;
      }
    }
    if (k < last) {
      const int primary = codes(tokens_[k]).empty() ? 0 : codes(tokens_[k]).front();
      deleted += primary > 0 ? tables_->delcost[primary - 1] : 10;
    }
    if (deleted >= best) break;
  }
  if (best >= kInfinite) {
    // No repair within the statement: drop the rest of the parse.
    error(10, at, at.raw.empty() ? "end" : at.raw);
    return false;
  }
  if (at.kind == kTokName) {
    // An option the statement does not know: a name (with "=" and its
    // value) that the cheapest repair either deletes as a whole, or reads as
    // the value of inserted keywords although the parse could go on after
    // it without any insertion (or another such name follows).
    size_t e = pos_ + 1;
    auto is = [&](size_t k, const char* text) { return tokens_[k].kind == kTokPunct && tokens_[k].text == text; };
    if (is(e, "=")) {
      ++e;
      if (is(e, "(")) {
        int depth = 0;
        for (; e < last; ++e) {
          depth += is(e, "(") ? 1 : is(e, ")") ? -1 : 0;
          if (depth == 0) break;
        }
        if (e < last) ++e;
      } else if ((is(e, "-") || is(e, "+")) && e + 1 < last &&
                 (tokens_[e + 1].kind == kTokInt || tokens_[e + 1].kind == kTokNumber)) {
        e += 2;
      } else if (e < last) {
        ++e;
      }
    }
    int free_b = 0;
    for (int b : codes(tokens_[e]))
      if (free_b == 0 && stack_cost(stack.size(), b) == 0) free_b = b;
    const bool as_value = best > 0 && best_k == pos_ && best_b == kTokName &&
                          (free_b != 0 || (tokens_[e].kind == kTokName && e < last));
    if (best_k == e || as_value) {
      // Named whatever the quiet rule says: each such name is a place of its own.
      const std::string where = stmt_start_ == 0 ? "PROC " + stmt_keyword_ : stmt_keyword_;
      repair_error(false, pos_, 16, at.raw, where);
      if (free_b == 0) {
        // Another unknown name follows: the next repair deals with it.
        pos_ = e;
        return true;
      }
      best_k = e;
      best_b = free_b;
      best = 0;
    }
  }
  if (flags_ & 2) trace("SYN: repair cost " + std::to_string(best));
  if (best == 0 && best_k > pos_) {
    fail_statement();  // the tokens dropped are reported above
  } else if (best_k > pos_) {
    // The tokens deleted, in one message at the first of them.
    std::string run;
    for (size_t k = pos_; k < best_k && run.size() <= 60; ++k) {
      const bool glued = k > pos_ && tokens_[k].line == tokens_[k - 1].line &&
                         tokens_[k].column == tokens_[k - 1].column + static_cast<int>(tokens_[k - 1].raw.size());
      run += (k == pos_ || glued ? "" : " ") + tokens_[k].raw;
    }
    if (run.size() > 60) run = run.substr(0, 57) + "...";
    repair_error(quiet, pos_, 3, run);
  }
  pos_ = best_k;
  // Insert until best_b is on top of the stack. Every nonterminal is expanded
  // here along the path the cost was computed for: the table's prediction
  // alone is not enough, since an empty production predicted by a follower
  // that cannot come next here would bring the parse back to this token
  // without having read it.
  std::string inserted;
  for (int guard = 0; guard < 100000 && !stack.empty(); ++guard) {
    const int x = stack.back();
    if (x < 0) {
      stack.pop_back();
      run_action(-x);
      continue;
    }
    if (x <= T) {
      if (x == best_b) break;
      stack.pop_back();
      inserted += (inserted.empty() ? "" : " ") + g_->inserted_text(x);
      shift(pos_, true, x);
      continue;
    }
    const int a = x - T - 1;
    const auto [enter_cost, enter_prod] = g_->enter(a, best_b);
    stack.pop_back();
    const long skip_cost = g_->symbol_cost(x) + stack_cost(stack.size(), best_b);
    g_->prepare_repairs();
    const int p = enter_cost <= skip_cost && enter_prod >= 0 ? enter_prod : g_->cheapest[a];
    if (flags_ & 2) trace("SYN: repair expands " + g_->symbol_text(x) + " by production " + std::to_string(p));
    const int at_p = tables_->prdndx[p];
    const int len = tables_->prdlst[at_p];
    for (int i = 0; i < len; ++i) stack.push_back(tables_->prdlst[at_p + 1 + i]);
  }
  if (!inserted.empty())
    repair_error(quiet, pos_, 2, tokens_[pos_].raw.empty() ? "end" : tokens_[pos_].raw, inserted);
  return true;
}

int Parser::run(GrammarTables* grammar, ModuleContext* context, int flags, StatementHooks* hooks) {
  static ModuleContext spare{};
  tables_ = grammar;
  context_ = context != nullptr ? context : &spare;
  hooks_ = hooks;
  flags_ = flags;
  g_ = grammar_of(grammar);
  // A step may parse more than once; each parse starts afresh (the records
  // of earlier parses stay in the arena).
  sem_ = std::make_unique<SemState>();
  diagnostics_.clear();
  variables_.clear();
  variable_index_.clear();
  data_ = nullptr;
  last_shift_ = stmt_start_ = 0;
  boundary_done_ = in_statement_ = stmt_failed_ = quit_ = false;
  in_run_hook_ = 0;
  drop_to_ = 0;
  shifted_ = quiet_until_ = 0;
  reported_.clear();
  stmt_keyword_.clear();
  int first_line = 1;
  const std::string text = step_statement_text(&first_line);
  std::vector<TokenizeError> lex_errors;
  tokens_ = tokenize(text, first_line, &lex_errors);
  end_sought_from_ = 1;
  end_found_ = 0;
  for (const auto& e : lex_errors) {
    Token t;
    t.line = e.line;
    t.column = e.column;
    error(e.what == "quote" ? 13 : 14, t, "");
  }
  pos_ = 0;
  tokens_[0].stmt_start = true;
  std::vector<int> stack{g_->T + 1 + tables_->lhstbl[0]};
  const int T = g_->T;
  long steps = 0;
  const long step_limit = 1000L * static_cast<long>(tokens_.size() + 10);
  while (!stack.empty() && ++steps < step_limit) {
    const int x = stack.back();
    if (x < 0) {
      stack.pop_back();
      run_action(-x);
      continue;
    }
    if (tokens_[pos_].stmt_start && !boundary_done_) {
      statement_boundary();
      continue;
    }
    while (pos_ < drop_to_ && tokens_[pos_].kind != kTokEnd && !tokens_[pos_].stmt_start) ++pos_;
    const Token& t = tokens_[pos_];
    if (x <= T) {
      if (match(x, t)) {
        stack.pop_back();
        if (t.kind == kTokEnd) break;
        shift(pos_, false, x);
        continue;
      }
    } else {
      const int a = x - T - 1;
      const int code = keyword_or_name(stack, a, t, terminal_of(t, a));
      const int p = code > 0 ? predict(a, code) : -1;
      if (p >= 0) {
        stack.pop_back();
        if (flags_ & 2)
          trace("SYN: predict " + g_->symbol_text(x) + " with " + quoted(g_->symbol_text(code)) +
                ": production " + std::to_string(p));
        const int at = tables_->prdndx[p];
        const int len = tables_->prdlst[at];
        for (int i = 0; i < len; ++i) stack.push_back(tables_->prdlst[at + 1 + i]);
        continue;
      }
    }
    if (t.kind == kTokEnd && in_statement_) {
      // The text ends inside a statement: complete it by insertion.
      const bool ok = repair(stack);
      call_hook(hooks_ ? hooks_->take_back_second : nullptr, "take back (incomplete)");
      if (!ok) break;
      continue;
    }
    if (!repair(stack)) break;
  }
  if (in_statement_) end_of_statement();
  call_hook(hooks_ ? hooks_->quit : nullptr, "QUIT");
  return context_->parse_code;
}

// ---- services ------------------------------------------------------------

namespace svc {

int xsproc(GrammarTables* grammar, ModuleContext* context, int flags, void* hooks, int, int) {
  Parser& parser = current_step().state<Parser>();
  return parser.run(grammar, context, flags, static_cast<StatementHooks*>(hooks));
}

int xttk(void* parse) { return static_cast<Parser*>(parse)->next_token(); }

void* xtanch() { return &current_step().state<Parser>(); }

int xttpshx(void* anchor) {
  if (anchor == nullptr) return -1;
  static_cast<Parser*>(anchor)->pushback_open();
  return 0;
}

int xttpshb(void* anchor, const char* text, int length) {
  if (anchor == nullptr || text == nullptr || length < 0) return -1;
  static_cast<Parser*>(anchor)->pushback_add(std::string_view(text, static_cast<size_t>(length)));
  return 0;
}

int xttkvar(void* anchor, const char* word, int length) {
  if (anchor == nullptr || word == nullptr || length <= 0) return -1;
  static_cast<Parser*>(anchor)->add_variable_word(std::string_view(word, static_cast<size_t>(length)));
  return 0;
}

void* xttkcur(void* anchor) { return static_cast<Parser*>(anchor)->current_record(); }

int xttksp(void* anchor, int mode, int) {
  return mode == 1 ? static_cast<Parser*>(anchor)->skip_statement() : 0;
}

void* zstmtfr(ModuleContext* context, void* statement) {
  auto* s = static_cast<ParsedStatement*>(statement);
  auto* head = static_cast<ParsedStatement*>(context->stmt_list);
  ParsedStatement* prev = nullptr;
  for (ParsedStatement* r = head; r != nullptr; prev = r, r = r->next) {
    if (r != s) continue;
    if (prev == nullptr)
      context->stmt_list = s->next;
    else
      prev->next = s->next;
    s->next = nullptr;
    break;
  }
  context->cur_stmt = prev;
  if (Parser* p = current_step().find<Parser>()) p->sem().forget(s, prev);
  return prev;
}

}  // namespace svc

}  // namespace qor::host
