// The host parser: an LL(1) engine over a procedure's GrammarTables. It reads
// the step's statements (the runner's StepSource, or set_parse_input), predicts with the packed table,
// runs the grammar's semantic routines through the record's semantic gate,
// calls the procedure's statement hooks at their moments and repairs syntax
// errors by the least total cost of deleted and inserted terminals (delcost,
// inscost, the cheapest insertion strings), logging each repair with its
// place and setting the statement's parse code. With trace flags it writes
// the predictions and shifts (SYN) and the semantic routines (SEM) to the
// log.
//
// Moments of the hooks: statement_begins before a statement's first token
// is used (xttkcur gives it; a non-zero result refuses the statement: it is
// skipped, parse_code becomes kParseRefused and take_back_first is called);
// after_statement when the statement's end has been reached; run and quit
// for the RUN and QUIT statements, which the host handles itself (the end
// of the text counts as QUIT); take_back_second when the text ends inside a
// statement.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "classlib/grammar_tables.h"
#include "classlib/xsparse.h"
#include "host/run.h"
#include "host/tokenize.h"

namespace qor::host {

class DataSet;

// Parse codes the parser stores in ModuleContext::parse_code.
enum : int16_t {
  kParseStatementError = 1008,  // a statement had a syntax or semantic error
  kParseRefused = 3000,         // the procedure refused the statement at its start
};

// Statement text for the parser in place of the runner's step source
// (StepSource, host/program.h), which starts with the word PROC: this one
// starts after it. Tests and tools set it before the procedure's main runs.
struct ParseInput : Resource {
  std::string text;
  int first_line = 1;
};
void set_parse_input(std::string text, int first_line = 1);
// The statements the parser reads for the current step: the parse input when
// one was set, else the runner's step source with its leading word PROC
// blanked (columns stay true). first_line receives the text's first line.
std::string step_statement_text(int* first_line);

// Blocks that live as long as the step (statement records, lists, texts).
// Small blocks are cut from 64 KB chunks, so a statement of many effects
// costs its records and little more.
class ParseArena {
 public:
  void* alloc(size_t bytes);  // zero-filled, 16-byte aligned
  char* copy_text(std::string_view text);  // NUL-terminated copy

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  unsigned char* free_ = nullptr;  // the unused end of the current chunk
  size_t left_ = 0;
};

// A message the parser logged, kept for the procedure's tests and traces.
struct ParseDiagnostic {
  int number;                  // message number in set 101
  int line;
  int column;
  std::string detail;          // the inserts, joined
};

// A variable the semantic routines know.
struct KnownVariable {
  std::string name;            // as the data set spells it (or as first written)
  int number;                  // 1-based
  int type;                    // 1 numeric, 2 character, 0 unknown
};

// The state of the running parse (one per step).
class Parser : public Resource {
 public:
  Parser();
  ~Parser() override;

  // Runs the parse; returns the last parse code.
  int run(GrammarTables* grammar, ModuleContext* context, int flags, StatementHooks* hooks);

  // Token routine: advances to the next token; returns its terminal code.
  int next_token();
  // The current token record (the statement's keyword at statement_begins).
  TokenRecord* current_record() { return &record_; }
  // Skips the rest of the failing statement (mode 1); returns tokens skipped.
  int skip_statement();

  // ---- used by the semantic routines ----
  ModuleContext* context() { return context_; }
  ParseArena& arena() { return arena_; }
  int flags() const { return flags_; }
  // Logs message 101/number with the place of token t; marks the statement failed.
  // Inserts: line, column, then a and b (messages use a prefix of them).
  void error(int number, const Token& t, const std::string& a = "", const std::string& b = "");
  // Marks the statement failed without a message of its own.
  void fail_statement();
  const Token& last_shifted() const { return tokens_[last_shift_]; }
  const std::vector<ParseDiagnostic>& diagnostics() const { return diagnostics_; }
  // Variable lookup: by name (number 0 when unknown), by number.
  KnownVariable find_variable(std::string_view name, bool create);
  const std::vector<KnownVariable>& variables() const { return variables_; }
  bool data_bound() const { return data_ != nullptr; }
  void bind_data(const DataSet* data);
  // A word the procedure lets a variable of the same name take from the
  // grammar: where a keyword or a name may stand, the word is a name when
  // the data set has a variable so named (xttkvar).
  void add_variable_word(std::string_view word);
  // Name of the current statement's keyword (upper case).
  const std::string& statement_keyword() const { return stmt_keyword_; }
  // Index of the lookahead token (the token being shifted, while the
  // semantic routines see it).
  size_t position() const { return pos_; }
  // The tokens written without a space from token `index` on (a data-set
  // name written as a path, say): the index after the last one, and their
  // text. The run stops before ";", ",", "=" and parentheses.
  size_t glued_run(size_t index, std::string* text) const;
  // The tokens before `index` are dropped without a message (the semantic
  // routines have reported them already).
  void drop_until(size_t index) { drop_to_ = std::max(drop_to_, index); }
  // Token `index` of the parse (the end token past the last one).
  const Token& token_at(size_t index) const { return tokens_[std::min(index, tokens_.size() - 1)]; }
  // Index of the first token of the current statement.
  size_t statement_start() const { return stmt_start_; }
  // Push-back (xttpshx, xttpshb): text a routine hands back to be read
  // after the current statement. A parse of the statement compiler takes it
  // as programming statements (program_texts); otherwise its tokens follow
  // in this parse.
  void pushback_open() { pushback_.clear(); }
  void pushback_add(std::string_view text) {
    if (!pushback_.empty()) pushback_ += ' ';
    pushback_.append(text.data(), text.size());
  }
  struct PushedText {
    std::string text;
    Token after;                 // the statement's last token: the text follows it
  };
  std::vector<PushedText> program_texts;
  bool to_program = false;       // pushed text goes to program_texts
  void* program_area = nullptr;  // the compiler's program area (routine 60's hook)
  StatementHooks* hooks() { return hooks_; }
  // When the procedure ended inside its RUN hook (xexit) with statements
  // of the step still unread: the line of the RUN and of the first such
  // statement (RUN and QUIT aside); false otherwise.
  bool ended_at_run(int* run_line, int* next_line) const;
  // Semantic state (semantics.cc, effects.cc).
  struct SemState;
  SemState& sem() { return *sem_; }
  void trace(const std::string& line);

 private:
  struct Grammar;
  // The engine's form of a grammar, made the first time a run parses with
  // it and kept for the run's later steps.
  static Grammar* grammar_of(const GrammarTables* tables);
  int terminal_of(const Token& t, int nonterminal) const;
  // Where the grammar takes name token t both as keyword `code` and as a
  // name, by different productions of nonterminal a on top of `stack`:
  // which it is (the keyword's code or the name's).
  int keyword_or_name(const std::vector<int>& stack, int a, const Token& t, int code) const;
  // Whether the parse with this stack reads terminal `code` and then the
  // token after the lookahead (as any terminal it may be).
  bool goes_on(std::vector<int> stack, int code) const;
  // Whether the parse with this stack reads terminal `code` next; the stack
  // is left as after it.
  bool takes(std::vector<int>& stack, int code) const;
  bool match(int terminal, const Token& t) const;
  int predict(int nonterminal, int terminal) const;
  void shift(size_t index, bool is_virtual, int terminal);
  void run_action(int action);
  bool repair(std::vector<int>& stack);
  long insertion_cost(int nonterminal, int terminal);
  void statement_boundary();
  void end_of_statement();
  void call_hook(StatementHook hook, const char* what);

  Grammar* g_ = nullptr;         // the session's (grammar_of)
  std::unique_ptr<SemState> sem_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;               // index of the lookahead token
  size_t last_shift_ = 0;
  size_t stmt_start_ = 0;        // index of the first token of the statement
  bool boundary_done_ = false;   // hooks of the statement at pos_ are done
  bool in_statement_ = false;    // a statement has begun and not ended
  bool stmt_failed_ = false;
  int stmt_error_mark_ = 0;      // step_errors_logged at the statement's start (or last take-back)
  bool quit_ = false;
  int in_run_hook_ = 0;          // line of the RUN whose hook runs (0: none); stays set when the hook exits
  size_t drop_to_ = 0;           // tokens before it are dropped (drop_until)
  // Error messages of repairs stay quiet until three tokens have been read
  // since the last repair, so one mistake gives one message.
  long shifted_ = 0;             // tokens read (not inserted) so far
  long quiet_until_ = 0;
  // The statement end (";" or the end of the text) last found by a repair,
  // and the first token from which it was sought: a run of repairs in one
  // long statement need not seek it again.
  size_t end_sought_from_ = 1, end_found_ = 0;
  std::vector<size_t> reported_; // tokens a repair message has named
  // Logs repair message `number` at token `index` unless the repair is quiet
  // or the token was named before; marks the statement failed either way.
  void repair_error(bool quiet, size_t index, int number, const std::string& a, const std::string& b = "");
  TokenRecord record_{};
  std::string record_text_;
  GrammarTables* tables_ = nullptr;
  ModuleContext* context_ = nullptr;
  StatementHooks* hooks_ = nullptr;
  int flags_ = 0;
  ParseArena arena_;
  std::vector<ParseDiagnostic> diagnostics_;
  std::vector<KnownVariable> variables_;
  // Upper-cased name to the first variable of that name in variables_.
  std::unordered_map<std::string, size_t> variable_index_;
  const DataSet* data_ = nullptr;
  std::string stmt_keyword_;
  std::string pushback_;
  std::vector<std::string> variable_words_;  // upper case (add_variable_word)
  void take_pushback();
};

}  // namespace qor::host
