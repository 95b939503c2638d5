// The compiler's services (vector 139) as procedure modules call them. A
// program is named by the address of the caller's program area; cmpinit
// stores the compiler there. Compilers live until the step ends.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/zgetnmr.h"
#include "host/cmpcore.h"
#include "host/dataset.h"
#include "frame/stmtrec.h"
#include "host/directory.h"
#include "frame/dsserv.h"
#include "host/llparse.h"
#include "host/semanticsint.h"
#include "host/log.h"
#include "host/text.h"
#include "host/tokenize.h"
#include "host/program.h"
#include "host/run.h"

namespace qor::host {

namespace {

struct CompilerSet : Resource {
  std::vector<std::unique_ptr<cmp::Compiler>> all;
};

// Compilers made outside a step (unit tests) are kept for the process.
CompilerSet& compilers() {
  if (Step* step = current_step_or_null()) return step->state<CompilerSet>();
  static CompilerSet outside;
  return outside;
}

cmp::Compiler* program_of(void* program) {
  if (program == nullptr) return nullptr;
  return *static_cast<cmp::Compiler**>(program);
}

std::string_view name_of(const char* name, int len) {
  if (name == nullptr) return {};
  if (len < 0) len = static_cast<int>(std::strlen(name));
  while (len > 0 && name[len - 1] == ' ') --len;
  return std::string_view(name, static_cast<size_t>(len));
}

// Words that begin a programming statement: the executable statements, the
// declarations, the definitions of FUNCTIONs and SUBROUTINEs, and the
// statements the compiler refuses in programs (which it reports itself).
bool programming_keyword(const std::string& w) {
  static const char* kWords[] = {"IF",       "DO",      "END",     "SELECT",  "WHEN",   "OTHERWISE", "ELSE",
                                 "LINK",     "GOTO",    "GO",      "RETURN",  "ARRAY",  "RETAIN",    "LENGTH",
                                 "PUT",      "FILE",    "STOP",    "ABORT",   "DELETE", "INCLUDE",   "INC",
                                 "CALL",     "LABEL",   "FORMAT",  "ATTRIB",  "DROP",   "KEEP",      "FUNCTION",
                                 "FUNC",     "SUBROUTINE", "SUB",  "ENDSUB",  "OUTARGS", "OUTARG",   "STRUCT",
                                 "POINTER",  "EXTERNC"};
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

// Splits a step's statements into the procedure's statements and the
// programming statements. Each text keeps the other's characters as blanks
// (newlines stay), so lines and columns of both stay true. Returns the
// number of programming statements.
int split_statements(const std::string& text, int first_line, std::string* proc,
                     std::string* prog) {
  std::vector<size_t> line_start{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_start.push_back(i + 1);
  auto offset = [&](const Token& t) {
    const size_t line = static_cast<size_t>(t.line - first_line);
    return line < line_start.size() ? line_start[line] + static_cast<size_t>(t.column - 1)
                                    : text.size();
  };
  std::vector<TokenizeError> errors;
  const std::vector<Token> toks = tokenize(text, first_line, &errors);
  *proc = text;
  *prog = text;
  for (char& ch : *prog)
    if (ch != '\n') ch = ' ';
  auto move = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < text.size(); ++i) {
      if (text[i] == '\n') continue;
      (*prog)[i] = text[i];
      (*proc)[i] = ' ';
    }
  };
  int count = 0;
  size_t k = 0;
  bool first = true;
  while (k < toks.size() && toks[k].kind != kTokEnd) {
    size_t e = k;
    while (e < toks.size() && toks[e].kind != kTokEnd && !(toks[e].kind == kTokPunct && toks[e].text == ";"))
      ++e;
    const Token& t0 = toks[k];
    const Token& t1 = toks[std::min(k + 1, toks.size() - 1)];
    auto is = [](const Token& t, const char* p) { return t.kind == kTokPunct && t.text == p; };
    bool programming = false;
    if (!first) {
      if ((t0.kind == kTokName || t0.kind == kTokCompound) && is(t1, "=")) programming = true;
      // An element, a label, a sum statement (name + expression).
      if (t0.kind == kTokName && (is(t1, "[") || is(t1, "{") || is(t1, ":") || is(t1, "+"))) programming = true;
      if (t0.kind == kTokName && programming_keyword(t0.text)) programming = true;
      // An array element or SUBSTR written with parentheses and assigned:
      // name ( ... ) = ... (no procedure statement begins so).
      if (t0.kind == kTokName && is(t1, "(")) {
        int depth = 0;
        size_t q = k + 1;
        for (; q < e; ++q) {
          if (is(toks[q], "(")) ++depth;
          if (is(toks[q], ")") && --depth == 0) break;
        }
        if (q + 1 < e && is(toks[q + 1], "=")) programming = true;
      }
    }
    first = false;
    const size_t from = offset(t0);
    const size_t to = e < toks.size() && toks[e].kind != kTokEnd ? offset(toks[e]) + 1 : text.size();
    if (programming) {
      move(from, to);
      ++count;
    }
    k = e + 1;
  }
  // Comments go with the procedure text; lexical errors are reported by its parse.
  return count;
}

// Moves the procedure statements the grammar marked as expressions
// (routine 40: `KEYWORD name = expr;`) into the program text as the
// assignments `KEYWORD.name = expr;`. The target is written where the
// statement begins when it fits before the "=" on that line, so the
// expression keeps its lines and columns; otherwise the assignment is
// appended after the last line. Returns the number of statements moved.
int move_expression_statements(const std::string& text, int first_line, std::string* prog) {
  Parser* parser = current_step().find<Parser>();
  if (parser == nullptr) return 0;
  const auto& list = parser->sem().expressions;
  if (list.empty()) return 0;
  std::vector<size_t> line_start{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_start.push_back(i + 1);
  auto offset = [&](const Token& t) {
    const size_t line = static_cast<size_t>(std::max(0, t.line - first_line));
    return line < line_start.size()
               ? std::min(text.size(), line_start[line] + static_cast<size_t>(std::max(1, t.column) - 1))
               : text.size();
  };
  std::string tail;
  for (const auto& e : list) {
    const size_t from = offset(e.keyword), eq = offset(e.equals);
    const size_t to = e.end.kind == kTokEnd ? text.size() : std::min(text.size(), offset(e.end) + 1);
    if (from >= eq || eq >= to) continue;
    const bool one_line = text.find('\n', from) >= eq;
    if (one_line && e.target.size() < eq - from) {
      for (size_t i = from; i < eq; ++i) (*prog)[i] = ' ';
      prog->replace(from, e.target.size(), e.target);
      for (size_t i = eq; i < to; ++i)
        if (text[i] != '\n') (*prog)[i] = text[i];
    } else {
      tail += "\n" + e.target + " " + text.substr(eq, to - eq);
    }
    if (e.end.kind == kTokEnd) tail += "\n;";
  }
  *prog += tail;
  return static_cast<int>(list.size());
}

std::string text_of(const CmpSymbol* s) {
  return s == nullptr ? std::string("?") : std::string(s->name, static_cast<size_t>(s->name_len));
}

// The type of variable `name` of data set `data` ('n', '$' with its length)
// and its number; 0 when the data set has no such variable.
char variable_type(void* data, std::string_view name, int* length, int* number) {
  if (data == nullptr || name.empty()) return 0;
  int k = 0;
  if (svc::xvfind(data, name.data(), static_cast<int>(name.size()), &k, 0) != 0 || k <= 0) return 0;
  void* desc = nullptr;
  if (svc::xvname(data, k, &desc) != 0 || desc == nullptr) return 0;
  const auto* d = static_cast<const HostVarDescriptor*>(desc);
  if (length != nullptr) *length = d->type == 2 ? d->length : 8;
  if (number != nullptr) *number = k;
  return d->type == 2 ? '$' : 'n';
}

}  // namespace

namespace svc {

// Every module a procedure installs is part of the host. For tests of the
// failure paths, the environment variable QOR_FAULT_INSTALL names modules
// (8-character names, trailing blanks dropped, separated by commas) whose
// installation fails.
int wiinstl(int code, const char* name, int flags) {
  const char* faults = std::getenv("QOR_FAULT_INSTALL");
  if (faults == nullptr || name == nullptr) return 0;
  std::string wanted(name, strnlen(name, 8));
  wanted.erase(wanted.find_last_not_of(' ') + 1);
  const std::string list = std::string(",") + faults + ",";
  return list.find("," + wanted + ",") != std::string::npos ? static_cast<int>(0x80001F25u) : 0;
}

int cmpinit(CmpInitBlock* block, void* program) {
  if (program == nullptr) return static_cast<int>(0x80001001u);
  auto c = std::make_unique<cmp::Compiler>();
  if (block != nullptr) {
    c->error_cell = block->errors;
    c->warning_cell = block->warnings;
    c->otb_manager = block->otb_manager;
  }
  if (Step* step = current_step_or_null()) {
    if (const StepSource* src = step->find<StepSource>()) {
      std::filesystem::path p(src->program_path);
      if (p.has_parent_path()) c->program_dir = p.parent_path();
    }
  }
  c->work_dir = current_session().state<DataStore>().work_dir();
  *static_cast<cmp::Compiler**>(program) = c.get();
  compilers().all.push_back(std::move(c));
  return 0;
}

int cmppars(GrammarTables* grammar, ModuleContext* context, int flags, void* hooks, void* effect,
            void* statement_hook, int32_t* counters, int mode, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || context == nullptr) return -1;
  int first_line = 1;
  const std::string text = step_statement_text(&first_line);
  std::string proc, prog;
  const int n_prog = split_statements(text, first_line, &proc, &prog);
  if (counters != nullptr) counters[6] = n_prog;
  set_parse_input(proc, first_line);
  // Text the procedure pushes back, and the parse hook's program area.
  Parser& parser = current_step().state<Parser>();
  parser.to_program = true;
  parser.program_area = program;
  parser.program_texts.clear();
  xsproc(grammar, context, flags, hooks, 0, 0);
  parser.to_program = false;
  // The input data set of the procedure statement gives the types of the
  // names that are its variables.
  if (Parser* parser = current_step().find<Parser>()) {
    if (void* data = parser->sem().data_handle) {
      c->data = data;
      c->data_type = [data](std::string_view name, int* length) {
        return variable_type(data, name, length, nullptr);
      };
    }
  }
  const int n_expr = move_expression_statements(text, first_line, &prog);
  if (counters != nullptr) counters[6] += n_expr;
  // Compiler switches of the procedure statement.
  for (int sw : parser.sem().compiler_switches) {
    if (sw >= 1 && sw <= 3) c->trace_level = std::max(c->trace_level, sw);
    if (sw == 101) c->trace_level = 0;
  }
  // The program's tokens, with the expressions of procedure statements
  // (their assignments where the statements stand) and the pushed-back texts
  // (after their statements) put in.
  std::vector<TokenizeError> lex_errors;
  std::vector<Token> toks = tokenize(prog, first_line, &lex_errors);
  for (const TokenizeError& e : lex_errors) {
    c->diag(27, e.line, e.column, std::to_string(e.line), std::to_string(e.column));
    ++c->errors_ref();
  }
  auto place = [&](const Token& at, bool after) {
    size_t k = 0;
    while (k + 1 < toks.size()) {
      const Token& t = toks[k];
      const bool later = t.line > at.line || (t.line == at.line && t.column > at.column) ||
                         (!after && t.line == at.line && t.column == at.column);
      if (later) break;
      ++k;
    }
    return k;
  };
  for (const auto& item : parser.sem().expression_items) {
    std::vector<Token> add;
    Token name = item.at;
    name.kind = kTokName;
    name.text = name.raw = item.name;
    name.stmt_start = true;
    Token eq = item.at;
    eq.kind = kTokPunct;
    eq.text = eq.raw = "=";
    eq.stmt_start = false;
    add.push_back(name);
    add.push_back(eq);
    for (Token t : item.tokens) {
      t.stmt_start = false;
      add.push_back(t);
    }
    Token semi = item.tokens.empty() ? item.at : item.tokens.back();
    semi.kind = kTokPunct;
    semi.text = semi.raw = ";";
    add.push_back(semi);
    const size_t k = place(item.at, false);
    toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(k), add.begin(), add.end());
    if (counters != nullptr) ++counters[6];
  }
  for (const auto& pushed : parser.program_texts) {
    std::vector<TokenizeError> errs;
    std::vector<Token> add = tokenize(pushed.text, pushed.after.line, &errs);
    add.pop_back();
    // On the line of the statement that pushed it, after it (operators
    // written together stay together).
    for (Token& t : add) {
      t.line = pushed.after.line;
      t.column += pushed.after.column;
    }
    const size_t k = place(pushed.after, true);
    toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(k), add.begin(), add.end());
  }
  parser.program_texts.clear();
  int errors = c->parse_tokens(std::move(toks));
  if (!c->made_names_fit()) ++errors;
  if (errors > 0) {
    if (c->error_cell != nullptr) *c->error_cell += errors;
    if (context->parse_code == 0) context->parse_code = kParseStatementError;
  }
  return context->parse_code;
}

CmpSymbol* cmpsyms(const char* name, int len, void* program) {
  cmp::Compiler* c = program_of(program);
  return c == nullptr ? nullptr : c->find(name_of(name, len));
}

CmpSymbol* cmpsymd(const char* name, int len, int kind, int type, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || name_of(name, len).empty()) return nullptr;
  return c->declare(name_of(name, len), kind, static_cast<char>(type));
}

// Size 8 binds a double; another size a text of that many bytes.
CmpSymbol* cmpsyma(const char* name, int len, int kind, int size, double* cell, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || name_of(name, len).empty() || size < 1 || size > 32767) return nullptr;
  return c->bind(name_of(name, len), kind, cell, size);
}

int cmpsymr(CmpSymbol* sym, const double* values, int count, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || sym == nullptr || count < 0 || count > 32767 || sym->type == '$') return -1;
  auto* list = c->start_values(count);
  if (count > 0) std::memcpy(list->values, values, sizeof(double) * static_cast<size_t>(count));
  sym->start = list;
  if (count > 0) *sym->value = values[0];
  return 0;
}

CmpSymbol* cmplstv(void* program) {
  cmp::Compiler* c = program_of(program);
  return c == nullptr ? nullptr : c->first_symbol();
}

int cmplsta(CmpList* list, int capacity, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr || capacity < 0) return -1;
  list->count = 0;
  list->capacity = 0;
  list->items = nullptr;
  c->list_reserve(list, capacity);
  return 0;
}

int cmplst(CmpList* list, CmpSymbol* sym, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr || sym == nullptr) return -1;
  c->list_add(list, sym);
  return 0;
}

int cmplstn(CmpList* list, int count, const NameListBlock* names, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    int len = 0;
    if (zgetnmr(names, i, &text, &len) != 0 || len <= 0) return -1;
    CmpSymbol* s = c->find(std::string_view(text, static_cast<size_t>(len)));
    if (s == nullptr) s = c->declare(std::string_view(text, static_cast<size_t>(len)), 0, 'n');
    c->list_add(list, s);
  }
  return 0;
}

int cmplstg(CmpList* list, double** cells, void* program) {
  if (list == nullptr || cells == nullptr) return -1;
  for (int k = 0; k < list->count; ++k) cells[k] = list->items[k]->value;
  return 0;
}

int cmplstp(CmpList* list, const char* prefix, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr || prefix == nullptr) return -1;
  c->list_by_prefix(list, prefix);
  return 0;
}

int cmplstb(CmpList* list, int kind, int flags, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr) return -1;
  c->list_by_kind(list, kind, flags);
  return 0;
}

int cmplstd(CmpList* list, int count, const int* positions, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr || positions == nullptr) return -1;
  // Highest positions first, so that earlier positions keep their meaning.
  std::vector<int> pos(positions, positions + count);
  std::sort(pos.rbegin(), pos.rend());
  for (int p : pos)
    if (c->list_remove(list, p) != 0) return -1;
  return 0;
}

int cmplsts(CmpList* list, int storage, void* program) {
  // Every symbol already has a value cell of the compiler.
  return list == nullptr ? -1 : 0;
}

int cmprslv(void* data, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  if (data == nullptr) return 0;
  for (int k = 0; k < c->symbol_count(); ++k) {
    CmpSymbol* s = c->symbol(k);
    if (s->name_len <= 0 || s->name[0] == '#' || s->name[0] == '@') continue;
    if (s->storage == 'a') continue;  // the procedure's own
    int number = 0, length = 8;
    const char type = variable_type(data, std::string_view(s->name, static_cast<size_t>(s->name_len)), &length,
                                    &number);
    if (type == 0) continue;
    // A symbol still open takes the variable's type; one the program uses
    // with the other type is not read from the data.
    if (s->type == ' ') {
      if (type == '$') c->make_char(k, length);
      else s->type = 'n';
    } else if (s->type == '$' && type == '$' && s->length != length && (s->flags & kCmpAssigned) == 0) {
      c->make_char(k, length);
    }
    if (s->type != type) continue;
    s->var_number = number;
    s->flags |= kCmpDataVar;
  }
  return 0;
}

// With xref the cross reference of the program's variables is printed.
int cmpdfla(void* record, int a, int b, int xref, int d, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  const int r = c->analyse();
  if (xref != 0)
    c->print_table("CrossReference", nullptr, "Cross Reference",
                   {"Variable", "Type", "Assigned at Lines", "Used at Lines"}, c->xref_rows());
  return r;
}

int cmpchck(int mode, int32_t* errors, int32_t* uninitialised, int32_t* other, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  if (errors != nullptr) *errors = c->errors();
  if (uninitialised != nullptr) *uninitialised = c->uninitialised();
  if (other != nullptr) *other = 0;
  return c->errors();
}

int cmpder(CmpDeriv* rec, CmpList* outputs, CmpList* vars, int kind, int a, int b, int d,
           void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  const int r = c->derive(rec, outputs, vars, kind);
  if (r != 0 && c->error_cell != nullptr) ++*c->error_cell;
  return r;
}

int cmpderx(CmpDeriv* rec, CmpList* outputs, CmpList* vars, int a, CmpList* referenced, int b,
            int order, int d, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  if (referenced != nullptr) c->referenced(outputs, referenced);
  int r = c->derive(rec, outputs, vars, 101);
  if (r == 0 && order >= 2) r = c->append_second(rec, vars);
  if (r != 0 && c->error_cell != nullptr) ++*c->error_cell;
  return r;
}

CmpSymbol* cmplit(int a, int b, const char* text, int len, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || text == nullptr) return nullptr;
  return c->literal(std::string(name_of(text, len)));
}

int cmppdv(void* data, void** read_list, int32_t* lag, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  if (lag != nullptr) *lag = c->lag_state() ? 1 : 0;
  if (data == nullptr || read_list == nullptr) return 0;
  // The variables the program reads, and those the procedure declared or
  // wants (a SUBJECT variable the program does not name is read all the same).
  std::vector<CmpSymbol*> bound;
  for (int k = 0; k < c->symbol_count(); ++k) {
    CmpSymbol* s = c->symbol(k);
    const bool used = (s->flags & (kCmpRead | kCmpWanted)) != 0 || s->kind == kCmpKindDeclared;
    if (s->var_number > 0 && used && s->storage != 'a') bound.push_back(s);
  }
  int rc = xvgeti(data, static_cast<int>(bound.size()), read_list);
  if (rc != 0) return rc;
  for (CmpSymbol* s : bound) {
    // Texts land blank-padded in the symbol's own length.
    rc = s->type == '$' ? xvgetd(*read_list, s->var_number, s->value, 0, s->length, 'c', 0, 0)
                        : xvgetd(*read_list, s->var_number, s->value, 0, 8, 8, 0, 0);
    if (rc != 0) return rc;
  }
  return xvgete(*read_list);
}

int cmpgen(void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  const int errors = c->generate();
  if (errors != 0 && c->error_cell != nullptr && *c->error_cell == 0) *c->error_cell = errors;
  return errors;
}

int cmpstat(int mode, double* buffer, const CmpList* symbols, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  switch (mode) {
    case 0: return c->state_size();
    case 1: c->state_save(buffer); return 0;
    case 2: c->state_load(buffer); return 0;
    case 3: {
      std::vector<int> wrt;
      for (int k = 0; symbols != nullptr && k < symbols->count; ++k)
        if (symbols->items[k] != nullptr) wrt.push_back(symbols->items[k]->index);
      c->state_clear_derivatives(wrt);
      return 0;
    }
    default: return -1;
  }
}

int cmplabl(const CmpSymbol* sym, char* buf, int size, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || sym == nullptr) return 0;
  const std::string text = c->label_of(sym->index);
  if (buf != nullptr && size > 0) std::memcpy(buf, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(size)));
  return static_cast<int>(text.size());
}

int cmpexi(int first, int a, int b, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  if (first != 0) c->start_pass();
  return 0;
}

// Mode 0 runs the program without its derivative code.
int cmprun(int a, int b, int cc, int d, int e, int mode, int quiet, int final_pass,
           int32_t* error_cell, int32_t* missing_cell, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return kCmpRunFatal;
  const long missing_before = c->missing_results();
  const int code = c->run(mode != 0);
  if (error_cell != nullptr) *error_cell = code == kCmpRunMath ? 1 : 0;
  // The run generated missing values, or failed.
  if (missing_cell != nullptr) *missing_cell = code != kCmpRunOk || c->missing_results() != missing_before ? 1 : 0;
  return code;
}

int cmpblkp(int mode, int n_in, double* const* in_cells, int n_out, double* const* out_cells,
            int max_fixed, double** fixed_cells, int32_t* fixed_count, void* program) {
  cmp::Compiler* c = program_of(program);
  if (fixed_count != nullptr) *fixed_count = 0;
  if (c == nullptr || n_in < 0 || n_out < 0) return -1;
  std::vector<double*> fixed;
  const int plan = c->block_plan(mode != 0, std::vector<double*>(in_cells, in_cells + n_in),
                                 std::vector<double*>(out_cells, out_cells + n_out), &fixed);
  if (plan < 0) return -1;
  if (static_cast<int>(fixed.size()) > max_fixed) return -1;
  std::copy(fixed.begin(), fixed.end(), fixed_cells);
  if (fixed_count != nullptr) *fixed_count = static_cast<int32_t>(fixed.size());
  return plan;
}

int cmpblkr(int plan, int count, const double* const* in_cols, double* const* out_cols, uint8_t* flags,
            void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || count < 0) return -1;
  return c->block_run(plan, count, in_cols, out_cols, flags);
}

int cmppxrc(int code) {
  // Faults are noted by the run itself (once per statement); a code above the
  // record-failure range is reported here.
  if (code > kCmpRunDelete) log_message(cmp::kMsgSet, 31, code);
  return 0;
}

// The program's variables (those it assigns or reads) with their values
// after the last run, "name=value" separated by blanks.
std::string variables_line(cmp::Compiler* c) {
  std::string line;
  for (CmpSymbol* s = c->first_symbol(); s != nullptr; s = s->next) {
    if ((s->flags & (kCmpAssigned | kCmpRead)) == 0) continue;
    line += (line.empty() ? "" : " ") + std::string(s->name, static_cast<size_t>(s->name_len)) + "=";
    if (s->type == '$') {
      std::string_view t(reinterpret_cast<const char*>(s->value), static_cast<size_t>(s->length));
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      line += "'" + std::string(t) + "'";
    } else if (std::isnan(*s->value)) {
      line += ".";
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.12g", *s->value);
      line += buf;
    }
  }
  return line;
}

// An error of a run: in mode 1 (an observation the caller leaves out) a
// note with the values of the program's variables after the run, else the
// error with its code.
int cmpperr(int mode, int value, void* program) {
  cmp::Compiler* c = program_of(program);
  if (mode == 1 && c != nullptr) {
    log_message(cmp::kMsgSet, 49, variables_line(c).c_str());
    return 0;
  }
  log_message(cmp::kMsgSet, 32, value);
  return 0;
}

// After a run: values the program keeps from one observation to the next
// stay in its cells; with a trace switch on (FLOW, PRINT, TRACE) the
// variables' values after the run go to the log, for the first 1000 runs.
int cmpexlg(void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || c->trace_level == 0) return 0;
  constexpr long kMaxTrace = 1000;
  if (c->trace_lines > kMaxTrace) return 0;
  if (++c->trace_lines > kMaxTrace) {
    c->diag(47, 0, 0, std::to_string(kMaxTrace));
    return 0;
  }
  const std::string line = variables_line(c);
  log_text(line);
  return 0;
}

int cmppmis(void* program) {
  cmp::Compiler* c = program_of(program);
  if (c != nullptr) c->report_missing();
  return 0;
}

// The compiled program: each statement, with the derivative statements
// the compiler made for it, as the run computes them.
int cmppprg(void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  c->print_table("ProgramListing", nullptr, "Listing of Compiled Program Code",
                 {"Stmt", "Line:Col", "Statement as Parsed"}, c->program_rows());
  return 0;
}

// The derivatives of a derivative record: each output with the expressions
// that compute it.
int cmppder(CmpDeriv* rec, void* title, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || rec == nullptr) return -1;
  const std::string name = rec->order > 1 ? "Derivatives (order " + std::to_string(rec->order) + ")" : "Derivatives";
  c->print_table(rec->order > 1 ? "SecondDerivatives" : "Derivatives", title, name.c_str(),
                 {"Derivative", "Line:Col", "Expression"}, c->derivative_rows(rec));
  return 0;
}

int cmppdep(void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  c->print_table("Dependencies", nullptr, "Listing of Dependencies", {"Variable", "Depends On"},
                 c->dependency_rows());
  return 0;
}

// The program's statements as parsed, under the caller's title ("Code
// Listing" when none).
int cmppsts(void* title, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  c->print_table("CodeListing", title, "Code Listing", {"Stmt", "Line:Col", "Statement as Parsed"},
                 c->statement_rows());
  return 0;
}

// The generated instructions.
int cmppsbt(void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return -1;
  c->print_table("GeneratedCode", nullptr, "Generated Code", {"Instruction", "Operation"}, c->code_rows());
  return 0;
}

// A symbol list under a label.
int cmpplst(CmpList* list, const char* label, int a, int b, int d, int e, int f, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr) return -1;
  std::vector<std::vector<std::string>> rows;
  for (int k = 0; k < list->count; ++k) {
    const CmpSymbol* s = list->items[k];
    if (s == nullptr) continue;
    rows.push_back({text_of(s), s->type == '$' ? "Char" : s->type == 'n' ? "Num" : "",
                    std::to_string(static_cast<int>(s->kind))});
  }
  std::string title = label != nullptr ? label : "Symbols";
  while (!title.empty() && title.front() == ' ') title.erase(title.begin());
  c->print_table("SymbolList", nullptr, title.c_str(), {"Symbol", "Type", "Kind"}, rows);
  return 0;
}

// The symbols a statement slot names: variables of the input data set,
// names, or the expressions of procedure statements (their generated
// names, assigned where the statements stand).
int cmplsti(CmpList* list, const OptionSlot* slot, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr || slot == nullptr) return -1;
  if (list->items == nullptr) c->list_reserve(list, 4);
  const int n = slot_count(*slot);
  auto add = [&](std::string_view name) {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) return;
    int k = c->sym_index(name, false);
    if (k < 0) {
      int length = 8;
      k = c->data_type && c->data_type(name, &length) != 0 ? c->symbol_of(name, 'r') : c->sym_index(name, true);
    }
    c->list_add(list, c->symbol(k));
  };
  if (slot->kind == kSlotVariables) {
    const auto* numbers = static_cast<const int16_t*>(slot->list);
    for (int i = 0; i < n && numbers != nullptr; ++i) {
      void* desc = nullptr;
      if (c->data == nullptr || svc::xvname(c->data, numbers[i], &desc) != 0 || desc == nullptr) return -1;
      const auto* d = static_cast<const HostVarDescriptor*>(desc);
      add(std::string_view(d->name, static_cast<size_t>(d->name_length)));
    }
    return 0;
  }
  if (slot->kind == kSlotTexts) {
    const auto* text = static_cast<const char*>(slot->list);
    const size_t w = static_cast<size_t>(std::max<int16_t>(slot->width, 1));
    for (int i = 0; i < n && text != nullptr; ++i) add(std::string_view(text + static_cast<size_t>(i) * w, w));
    return 0;
  }
  return slot->kind == kSlotEmpty ? 0 : -1;
}

// A symbol's name into buf (at most 255 characters and a NUL); its length.
int cmppnam(char* buf, const CmpSymbol* sym) {
  if (buf == nullptr || sym == nullptr) return 0;
  const int n = std::min<int>(sym->name_len, 255);
  std::memcpy(buf, sym->name, static_cast<size_t>(n));
  buf[n] = '\0';
  return n;
}

// A generated name: prefix then the number (Proj3, Bound12), cut to size - 1
// characters and ended by a NUL; its length.
int cmpname(char* buf, int size, const char* prefix, int number) {
  if (buf == nullptr || size <= 0) return 0;
  const std::string name = std::string(prefix != nullptr ? prefix : "") + std::to_string(number);
  const int n = std::min<int>(static_cast<int>(name.size()), size - 1);
  std::memcpy(buf, name.data(), static_cast<size_t>(n));
  buf[n] = '\0';
  return n;
}

// Storage of size bytes (blank) for a symbol that has none of its own yet.
int cmpsymi(CmpSymbol* sym, int size, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || sym == nullptr || size < 1 || size > 32767) return -1;
  if (sym->storage == 'a') return 0;  // the caller's
  const char type = sym->type;
  c->make_char(sym->index, size);
  sym->type = type == '$' ? '$' : type;  // the caller decides what it keeps there
  return 0;
}

// The symbols (and constants, as literals) a symbol's value is computed
// from: cmpdeps gives their count, cmpndep the one after previous (the first
// after null; null at the end).
int cmpdeps(void* program, CmpSymbol* sym, int a, int b, int d) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || sym == nullptr) return 0;
  std::vector<CmpSymbol*> deps;
  for (int r : c->reads_of(sym->index)) deps.push_back(c->symbol(r));
  for (double v : c->constants_of(sym->index)) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    if (CmpSymbol* lit = c->literal(text)) deps.push_back(lit);
  }
  c->walked_deps[sym->index] = deps;
  return static_cast<int>(deps.size());
}

CmpSymbol* cmpndep(void* program, CmpSymbol* sym, CmpSymbol* previous, int a, int b) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || sym == nullptr) return nullptr;
  auto it = c->walked_deps.find(sym->index);
  if (it == c->walked_deps.end()) {
    cmpdeps(program, sym, 0, 0, 0);
    it = c->walked_deps.find(sym->index);
  }
  const auto& deps = it->second;
  if (previous == nullptr) return deps.empty() ? nullptr : deps.front();
  for (size_t k = 0; k + 1 < deps.size(); ++k)
    if (deps[k] == previous) return deps[k + 1];
  return nullptr;
}

// Symbols having every flag bit of flags (0: all of them).
int cmplstf(CmpList* list, int flags, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr || list == nullptr) return -1;
  c->list_by_kind(list, -1, flags == 0 ? -1 : flags);
  return 0;
}

int cmpfree(int a, int b, void* program) {
  cmp::Compiler* c = program_of(program);
  if (c == nullptr) return 0;
  auto& all = compilers().all;
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it->get() == c) {
      all.erase(it);
      break;
    }
  *static_cast<cmp::Compiler**>(program) = nullptr;
  return 0;
}

}  // namespace svc
}  // namespace qor::host
