// The compiler's symbol table, expression graph, lists, flow analysis and
// symbolic derivatives.
//
// Derivatives are made per assignment: for an assignment x = e and every
// set M of inputs asked for (with its subsets), the derivative of x with
// respect to M is assigned just before x itself, from the derivatives of the
// symbols e reads. Within such a block every statement reads only values
// from before the block (higher orders are written first), so control flow,
// loops, arrays and reassignment need no special treatment. A derivative
// symbol whose every assignment simplifies to 0 is known to be zero: no code
// is made for it and expressions reading it fold.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

#include "frame/missing.h"
#include "host/catalogue.h"
#include "host/cmpcore.h"
#include "host/cmpmath.h"
#include "host/cmpvm.h"
#include "host/dataset.h"
#include "host/log.h"

namespace qor::host::cmp {

namespace {

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return r;
}

bool commutative(Op op) {
  return op == Op::Add || op == Op::Mul || op == Op::Eq || op == Op::Ne || op == Op::And ||
         op == Op::Or || op == Op::MinM || op == Op::MaxM || op == Op::AddM;
}

bool is_nan(double v) { return std::isnan(v); }

}  // namespace

size_t Compiler::NodeHash::operator()(const Node& n) const {
  uint64_t bits;
  std::memcpy(&bits, &n.value, sizeof bits);
  size_t h = static_cast<size_t>(n.op) * 1000003u + n.fn;
  h = h * 31 + static_cast<size_t>(n.a);
  h = h * 31 + static_cast<size_t>(n.b);
  h = h * 31 + static_cast<size_t>(n.c);
  h = h * 31 + static_cast<size_t>(n.sym);
  h ^= bits + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

bool Compiler::NodeEq::operator()(const Node& x, const Node& y) const {
  return x.op == y.op && x.fn == y.fn && x.a == y.a && x.b == y.b && x.c == y.c &&
         x.sym == y.sym && std::memcmp(&x.value, &y.value, sizeof x.value) == 0;
}

Compiler::Compiler() = default;
Compiler::~Compiler() {
  for (CmpList* l : owned_lists_) {
    delete[] l->items;
    delete l;
  }
}

void Compiler::diag(int number, int line, int column, const std::string& a, const std::string& b,
                    const std::string& c) {
  const Message* m = find_message(kMsgSet, number);
  std::string text = m != nullptr ? m->text : "";
  const std::string ins[3] = {a, b, c};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '3') {
      out += ins[text[i + 1] - '1'];
      i += 2;
      continue;
    }
    out += text[i];
  }
  diags_.push_back({number, line, column, out});
  const std::string cls = m != nullptr ? m->cls : "ERROR";
  if (cls == "WARNING" && warning_cell != nullptr) ++*warning_cell;
  if (log_messages) {
    LogEntry e;
    e.set = kMsgSet;
    e.number = number;
    e.cls = cls;
    e.text = out;
    write_log(std::move(e));
  }
}

int Compiler::sym_index(std::string_view name, bool create) {
  std::string key = upper(name);
  auto it = by_name_.find(key);
  if (it != by_name_.end()) return it->second;
  if (!create) return -1;
  return new_symbol(name, std::move(key), false);
}

// A new symbol, missing at the start. A visible one joins the chain of
// visible symbols in declaration order (cmplstv); a hidden one (the
// compiler's own: temporaries, derivatives, literals) stays out of it.
int Compiler::new_symbol(std::string_view name, std::string key, bool hidden) {
  const int idx = static_cast<int>(syms_.size());
  names_.emplace_back(name);
  cells_.push_back(0);
  auto s = std::make_unique<CmpSymbol>();
  std::memset(s.get(), 0, sizeof(CmpSymbol));
  s->name = names_.back().c_str();
  s->name_len = static_cast<int32_t>(names_.back().size());
  s->kind = kCmpKindNumber;
  s->type = hidden ? 'n' : ' ';  // decided by the first use (symbol_of) or a declaration
  s->length = 8;
  s->storage = 'v';
  s->usage = ' ';
  s->index = idx;
  s->value = &cells_.back();
  // New program variables start missing.
  uint64_t bits = 0xFFFF2E0000000000ull;  // '.'
  std::memcpy(s->value, &bits, sizeof bits);
  syms_.push_back(std::move(s));
  retained_.push_back(false);
  hidden_.push_back(hidden);
  by_name_.emplace(std::move(key), idx);
  if (!hidden) {
    if (last_visible_ >= 0) syms_[static_cast<size_t>(last_visible_)]->next = syms_[static_cast<size_t>(idx)].get();
    last_visible_ = idx;
  }
  return idx;
}

int Compiler::hidden_symbol() {
  std::string name = "#" + std::to_string(syms_.size());
  std::string key = name;
  return new_symbol(name, std::move(key), true);
}

CmpSymbol* Compiler::first_symbol() {
  for (size_t k = 0; k < syms_.size(); ++k)
    if (!hidden_[k]) return syms_[k].get();
  return nullptr;
}

std::vector<CmpSymbol*> Compiler::variables_of_type(char type) {
  std::vector<CmpSymbol*> out;
  for (CmpSymbol* s = first_symbol(); s != nullptr; s = s->next) {
    if (s->type == ' ' || s->kind == kCmpKindDerived) continue;
    if (type != '*' && (s->type == '$') != (type == '$')) continue;
    std::string upper(s->name, static_cast<size_t>(s->name_len));
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper == "_N_" || upper == "_ERROR_" || upper.find('.') != std::string::npos) continue;
    out.push_back(s);
  }
  return out;
}

bool Compiler::made_names_fit() {
  bool fits = true;
  for (CmpSymbol* s = first_symbol(); s != nullptr; s = s->next) {
    if (s->type == ' ' || s->var_number != 0) continue;
    const std::string_view name(s->name, static_cast<size_t>(s->name_len));
    int length = 0;
    if (data_type && data_type(name, &length) != 0) continue;
    // A name joined by points (MODEL.y, DER.p.q, FWDLINK.f: a statement's
    // keyword or DER and the names the user wrote) is judged by its pieces:
    // the rule is on the names as written, not on the compiler's prefixes.
    for (size_t from = 0;;) {
      const size_t dot = name.find('.', from);
      fits = variable_name_fits(name.substr(from, dot == std::string_view::npos ? dot : dot - from)) && fits;
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
  }
  for (const Array& a : arrays_)
    if (a.base_array < 0) fits = variable_name_fits(a.name) && fits;
  return fits;
}

CmpSymbol* Compiler::find(std::string_view name) {
  const int k = sym_index(name, false);
  return k < 0 ? nullptr : syms_[k].get();
}

CmpSymbol* Compiler::declare(std::string_view name, int kind, char type) {
  const int k = sym_index(name, true);
  CmpSymbol* s = syms_[k].get();
  s->kind = static_cast<uint8_t>(kind);
  // A type the program or the data gave stays; the declaration decides an
  // open one ('n' numeric, '$' character, blank left open).
  if (s->type == ' ') {
    if (type == '$') make_char(k, 8);
    else if (type != ' ') s->type = 'n';
  }
  return s;
}

CmpSymbol* Compiler::bind(std::string_view name, int kind, double* cell, int size) {
  const int k = sym_index(name, true);
  CmpSymbol* s = syms_[k].get();
  if (size == 8 && s->type != '$') {
    s->type = 'n';
  } else if (size != 8 && s->type != 'n' && size >= 1 && size <= 32767) {
    // A text of the caller's.
    s->type = '$';
    s->length = size;
  } else if (size != 8) {
    return nullptr;  // a number is no text
  } else {
    // The program uses it as a text: it keeps its own storage and its type
    // tells the caller.
    return s;
  }
  s->kind = static_cast<uint8_t>(kind);
  s->storage = 'a';
  if (cell != nullptr) s->value = cell;
  return s;
}

// What the character variables of one program may hold in all (a program
// of 100,000 texts of 32,767 characters would take 3 GB, and its data set
// as much again).
constexpr size_t kMaxTextBytes = size_t{1} << 30;

void Compiler::make_char(int k, int length) {
  length = std::clamp(length, 1, 32767);
  if (text_bytes_ + static_cast<size_t>(length) > kMaxTextBytes) {
    text_overflow_ = true;
    length = 1;
  }
  text_bytes_ += static_cast<size_t>(length);
  CmpSymbol* s = syms_[static_cast<size_t>(k)].get();
  text_cells_.emplace_back(static_cast<size_t>((length + 7) / 8));
  char* text = reinterpret_cast<char*>(text_cells_.back().data());
  std::memset(text, ' ', static_cast<size_t>(length));
  s->type = '$';
  s->length = length;
  s->value = text_cells_.back().data();
}

int Compiler::symbol_of(std::string_view name, char how, int length) {
  const int k = sym_index(name, true);
  CmpSymbol* s = syms_[static_cast<size_t>(k)].get();
  if (s->type != ' ') return k;
  int data_length = 8;
  const char data = data_type ? data_type(name, &data_length) : 0;
  if (data == '$') make_char(k, data_length);
  else if (data == 'n') s->type = 'n';
  else if (how == '$') make_char(k, length);
  else s->type = 'n';
  return k;
}

char Compiler::type_of(int id) const {
  const Node& n = nodes_[static_cast<size_t>(id)];
  switch (n.op) {
    case Op::Sym: return syms_[static_cast<size_t>(n.sym)]->type == '$' ? '$' : 'n';
    case Op::Elem: return arrays_[static_cast<size_t>(n.a)].character ? '$' : 'n';
    default: return char_op(n.op) ? '$' : 'n';
  }
}

int Compiler::text_length(int id) const {
  const Node& n = nodes_[static_cast<size_t>(id)];
  switch (n.op) {
    case Op::CConst: return std::max<int>(1, static_cast<int>(text_consts_[static_cast<size_t>(n.sym)].size()));
    case Op::Sym: return syms_[static_cast<size_t>(n.sym)]->length;
    case Op::Elem: {
      const Array& a = arrays_[static_cast<size_t>(n.a)];
      return a.elems.empty() ? 8 : syms_[static_cast<size_t>(a.elems[0])]->length;
    }
    case Op::Cat: return std::min(32767, text_length(n.a) + text_length(n.b));
    case Op::Substr: return text_length(n.a);  // the length of the whole
    case Op::CFn:
      if (n.fn == kCfScan) return 200;
      if (n.fn == kCfInputText) {
        const CmpFormat& f = formats_[static_cast<size_t>(n.sym)];
        return f.width > 0 ? f.width : text_length(n.a);
      }
      return text_length(n.a);
    case Op::NumChar: return formats_[static_cast<size_t>(n.sym)].width;
    case Op::CSelect: return std::max(text_length(n.b), text_length(n.c));
    default: return 8;
  }
}

int Compiler::text_const(const std::string& text) {
  auto it = text_index_.find(text);
  int k;
  if (it != text_index_.end()) {
    k = it->second;
  } else {
    k = static_cast<int>(text_consts_.size());
    text_consts_.push_back(text);
    text_index_.emplace(text, k);
  }
  Node n{Op::CConst};
  n.sym = k;
  return intern(n);
}

int Compiler::format(const CmpFormat& f) {
  for (size_t k = 0; k < formats_.size(); ++k)
    if (formats_[k].kind == f.kind && formats_[k].width == f.width && formats_[k].decimals == f.decimals)
      return static_cast<int>(k);
  formats_.push_back(f);
  return static_cast<int>(formats_.size()) - 1;
}

int Compiler::mk_char(Op op, int a, int b, int c, uint8_t fn, int sym) {
  Node n{op};
  n.fn = fn;
  n.a = a;
  n.b = b;
  n.c = c;
  n.sym = sym;
  return intern(n);
}

int Compiler::add_stmt(int line, int column, const std::string& text) {
  StmtInfo si;
  si.line = line;
  si.column = column;
  si.text = text;
  stmts_.push_back(si);
  return static_cast<int>(stmts_.size()) - 1;
}

int Compiler::intern(const Node& n) {
  auto it = interned_.find(n);
  if (it != interned_.end()) return it->second;
  const int id = static_cast<int>(nodes_.size());
  nodes_.push_back(n);
  Node& m = nodes_.back();
  int depth = 0;
  if (m.op != Op::Const && m.op != Op::Sym) {
    if (m.op != Op::Elem && m.a >= 0) depth = std::max<int>(depth, nodes_[m.a].depth);
    if (m.b >= 0) depth = std::max<int>(depth, nodes_[m.b].depth);
    if (m.c >= 0) depth = std::max<int>(depth, nodes_[m.c].depth);
  }
  m.depth = static_cast<uint16_t>(std::min(depth + 1, 65535));
  interned_.emplace(n, id);
  return id;
}

int Compiler::konst(double v) {
  Node n{Op::Const};
  n.value = v;
  return intern(n);
}

int Compiler::sym_node(int s) {
  Node n{Op::Sym};
  n.sym = s;
  return intern(n);
}

int Compiler::elem(int array, int index) {
  Node n{Op::Elem};
  n.a = array;
  n.b = index;
  return intern(n);
}

int Compiler::fn(int f, int a, int b, int c) {
  const int nargs = fn_info(f).nargs;
  const Node* x = &nodes_[a];
  bool fold = x->op == Op::Const && !is_nan(x->value);
  if (nargs > 1) fold = fold && nodes_[b].op == Op::Const && !is_nan(nodes_[b].value);
  if (nargs > 2) fold = fold && nodes_[c].op == Op::Const && !is_nan(nodes_[c].value);
  if (f == kFnMissing && x->op == Op::Const) return konst(is_nan(x->value) ? 1 : 0);
  if (fold) {
    const double v = eval_fn(f, x->value, nargs > 1 ? nodes_[b].value : 0,
                             nargs > 2 ? nodes_[c].value : 0);
    if (std::isfinite(v)) return konst(v);
  }
  Node n{Op::Fn};
  n.fn = static_cast<uint8_t>(f);
  n.a = a;
  n.b = nargs > 1 ? b : -1;
  n.c = nargs > 2 ? c : -1;
  return intern(n);
}

// Builds an operation, folding it where that cannot change what the program
// computes. In the user's expressions that means constant operands that are
// numbers (never missing values) and rewrites that give the same value, the
// same missing value and the same notes for every operand value: x - x is
// missing when x is, 0 / x divides by zero when x is 0, x + 0 counts a
// missing value generated when x is missing, and with two missing operands
// the first one's kind is the result's, so operands keep their order unless
// at most one of them can be missing.
//
// The derivative code (zero_terms_ > 0) also drops the zero and unit terms
// the differentiation makes itself (d(a * b) = da * b + a * db with db = 0):
// a derivative is the derivative whatever the value of the factor it
// multiplies by zero.
int Compiler::mk(Op op, int a, int b, int c) {
  const Node& x = nodes_[a];
  const bool xc = x.op == Op::Const && !is_nan(x.value);
  const bool yc = b >= 0 && nodes_[b].op == Op::Const && !is_nan(nodes_[b].value);
  const double xv = x.value;
  const double yv = b >= 0 ? nodes_[b].value : 0;
  const bool terms = zero_terms_ > 0;
  // At most one operand can be missing: their order cannot choose a kind.
  const bool one_missing = xc || yc;
  switch (op) {
    case Op::Neg:
      if (xc) return konst(-xv);
      if (terms && x.op == Op::Neg) return x.a;
      break;
    case Op::Add:
      if (xc && yc) return konst(xv + yv);
      if (terms && xc && xv == 0) return b;
      if (terms && yc && yv == 0) return a;
      if (nodes_[b].op == Op::Neg) return mk(Op::Sub, a, nodes_[b].a);
      if (x.op == Op::Neg && (terms || one_missing)) return mk(Op::Sub, b, x.a);
      break;
    case Op::Sub:
      if (xc && yc) return konst(xv - yv);
      if (terms && yc && yv == 0) return a;
      if (terms && xc && xv == 0) return mk(Op::Neg, b);
      if (terms && a == b) return konst(0);
      if (nodes_[b].op == Op::Neg) return mk(Op::Add, a, nodes_[b].a);
      break;
    case Op::Mul:
      if (xc && yc) return konst(xv * yv);
      if (terms) {
        if ((xc && xv == 0) || (yc && yv == 0)) return konst(0);
        if (xc && xv == 1) return b;
        if (yc && yv == 1) return a;
      }
      if (xc && xv == -1) return mk(Op::Neg, b);
      if (yc && yv == -1) return mk(Op::Neg, a);
      if (x.op == Op::Neg) return mk(Op::Neg, mk(Op::Mul, x.a, b));
      if (nodes_[b].op == Op::Neg) return mk(Op::Neg, mk(Op::Mul, a, nodes_[b].a));
      // Constants first, so that products of constants fold.
      if (yc && !xc) std::swap(a, b);
      // c1 * (c2 * e) as (c1 c2) * e rounds once where the user's order
      // rounds twice: derivative code only.
      if (terms && nodes_[a].op == Op::Const && nodes_[b].op == Op::Mul &&
          nodes_[nodes_[b].a].op == Op::Const && !is_nan(nodes_[a].value)) {
        const double v = nodes_[a].value * nodes_[nodes_[b].a].value;
        if (std::isfinite(v)) return mk(Op::Mul, konst(v), nodes_[b].b);
      }
      break;
    case Op::Div:
      if (xc && yc && yv != 0) return konst(xv / yv);
      if (terms) {
        if (xc && xv == 0 && !(yc && yv == 0)) return konst(0);
        if (yc && yv == 1) return a;
        if (a == b) return konst(1);
      }
      if (yc && yv == -1) return mk(Op::Neg, a);
      if (x.op == Op::Neg) return mk(Op::Neg, mk(Op::Div, x.a, b));
      break;
    case Op::Pow:
      if (xc && yc) {
        // As the run computes it (squares and reciprocals by their own
        // operations), so that a constant and a variable give one value.
        const double v = yv == 2 ? xv * xv : yv == -1 ? recip(xv) : yv == -2 ? recip2(xv) : std::pow(xv, yv);
        if (std::isfinite(v)) return konst(v);
      }
      if (terms && yc && yv == 1) return a;
      if (terms && yc && yv == 0) return konst(1);
      break;
    case Op::Eq: case Op::Ne: case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge:
      if (xc && yc) {
        const bool r = op == Op::Eq ? xv == yv : op == Op::Ne ? xv != yv : op == Op::Lt ? xv < yv
                       : op == Op::Le ? xv <= yv : op == Op::Gt ? xv > yv : xv >= yv;
        return konst(r ? 1 : 0);
      }
      break;
    case Op::And:
      if (xc && yc) return konst(xv != 0 && yv != 0 ? 1 : 0);
      break;
    case Op::Or:
      if (xc && yc) return konst(xv != 0 || yv != 0 ? 1 : 0);
      break;
    case Op::Not:
      if (xc) return konst(xv == 0 ? 1 : 0);
      break;
    case Op::Select: {
      if (b == c) return b;
      if (xc) return xv != 0 ? b : c;
      break;
    }
    default:
      break;
  }
  Node n{op};
  // Operands of a commutative operation in one order, so that a op b and
  // b op a are one node, where the order cannot change the result: a
  // comparison for equality and the logical operations are symmetric; the
  // others take the first missing operand's kind (MIN, MAX and SUM the
  // second's).
  const bool symmetric = op == Op::Eq || op == Op::Ne || op == Op::And || op == Op::Or;
  if (commutative(op) && b >= 0 && a > b && (symmetric || one_missing || terms)) std::swap(a, b);
  n.a = a;
  n.b = b;
  n.c = c;
  return intern(n);
}

// ---- lists -----------------------------------------------------------------

void Compiler::list_reserve(CmpList* list, int capacity) {
  if (capacity <= list->capacity && list->items != nullptr) return;
  auto* fresh = new CmpSymbol*[static_cast<size_t>(std::max(capacity, 1))]();
  for (int k = 0; k < list->count; ++k) fresh[k] = list->items[k];
  // Blocks of lists live as long as the compiler.
  auto* holder = new CmpList{0, 0, fresh, nullptr};
  owned_lists_.push_back(holder);
  list->items = fresh;
  list->capacity = std::max(capacity, 1);
}

void Compiler::list_add(CmpList* list, CmpSymbol* s) {
  if (list->count >= list->capacity || list->items == nullptr)
    list_reserve(list, std::max(8, list->capacity * 2));
  list->items[list->count++] = s;
}

void Compiler::list_by_prefix(CmpList* list, std::string_view prefix) {
  const std::string p = upper(prefix);
  for (size_t k = 0; k < syms_.size(); ++k) {
    if (hidden_[k] || dsym_key_.count(static_cast<int>(k))) continue;
    const std::string n = upper(std::string_view(syms_[k]->name, syms_[k]->name_len));
    if (n.compare(0, p.size(), p) == 0) list_add(list, syms_[k].get());
  }
}

void Compiler::list_by_kind(CmpList* list, int kind, int flags) {
  for (size_t k = 0; k < syms_.size(); ++k) {
    if (hidden_[k] || dsym_key_.count(static_cast<int>(k)) || syms_[k]->kind == 'l') continue;
    const CmpSymbol* s = syms_[k].get();
    if (kind != -1 && s->kind != kind) continue;
    if (flags != -1 && (s->flags & flags) != flags) continue;
    list_add(list, syms_[k].get());
  }
}

int Compiler::list_remove(CmpList* list, int position) {
  if (position < 0 || position >= list->count) return -1;
  for (int k = position; k + 1 < list->count; ++k) list->items[k] = list->items[k + 1];
  --list->count;
  return 0;
}

// ---- flow analysis ---------------------------------------------------------

void Compiler::mark_usage() {
  std::vector<bool> assigned, read, first;
  usage(&assigned, &read, &first);
  for (size_t s = 0; s < syms_.size(); ++s) {
    CmpSymbol* sym = syms_[s].get();
    if (assigned[s]) sym->flags |= kCmpAssigned;
    if (read[s]) sym->flags |= kCmpRead;
    if (put_reads_.size() > s && put_reads_[s]) sym->flags |= kCmpRead;
  }
}

void Compiler::usage(std::vector<bool>* assigned_out, std::vector<bool>* read_out,
                     std::vector<bool>* first_out) const {
  std::vector<bool>& assigned = *assigned_out;
  std::vector<bool>& read = *read_out;
  assigned.assign(syms_.size(), false);
  read.assign(syms_.size(), false);
  // Reads before the first assignment in program order mean values kept
  // from one observation to the next.
  std::vector<bool>& first_read_before_assign = *first_out;
  first_read_before_assign.assign(syms_.size(), false);
  std::vector<int> stack;
  std::vector<int> stamp(nodes_.size(), -1);
  int generation = 0;
  auto read_sym = [&](int s) {
    read[s] = true;
    if (!assigned[s]) first_read_before_assign[s] = true;
  };
  auto mark_reads = [&](int root) {
    stack.push_back(root);
    while (!stack.empty()) {
      const int id = stack.back();
      stack.pop_back();
      if (id < 0 || stamp[id] == generation) continue;
      stamp[id] = generation;
      const Node& n = nodes_[id];
      if (n.op == Op::Sym) read_sym(n.sym);
      if (n.op == Op::Elem) {
        for (int e : arrays_[n.a].elems) read_sym(e);
        stack.push_back(n.b);
        continue;
      }
      if (n.op == Op::Const || n.op == Op::Sym) continue;
      stack.push_back(n.a);
      stack.push_back(n.b);
      stack.push_back(n.c);
    }
  };
  for (const Item& it : items_) {
    ++generation;
    if (it.expr >= 0) mark_reads(it.expr);
    if (it.index >= 0) mark_reads(it.index);
    if (it.kind == ItemKind::SubstrStore) {
      if (it.extra >= 0) mark_reads(it.extra);
      read_sym(it.target);  // the characters not replaced stay
    }
    if (it.kind == ItemKind::Assign || it.kind == ItemKind::SubstrStore) assigned[it.target] = true;
    if (it.kind == ItemKind::ArrayStore)
      for (int e : arrays_[it.target].elems) assigned[e] = true;
  }
}

int Compiler::analyse() {
  std::vector<bool> assigned, read, first_read_before_assign;
  usage(&assigned, &read, &first_read_before_assign);
  uninit_ = 0;
  lag_ = false;
  for (size_t s = 0; s < syms_.size(); ++s) {
    CmpSymbol* sym = syms_[s].get();
    if (assigned[s]) sym->flags |= kCmpAssigned;
    if (read[s]) sym->flags |= kCmpRead;
    if (put_reads_.size() > s && put_reads_[s]) sym->flags |= kCmpRead;
    if (hidden_[s] || dsym_key_.count(static_cast<int>(s))) continue;
    const bool given = sym->storage == 'a' || sym->var_number > 0 || sym->kind == kCmpKindParm ||
                       sym->kind == kCmpKindBound || (sym->flags & kCmpCallerParm) != 0 ||
                       retained_[s];
    if (read[s] && !assigned[s] && !given) {
      // A note, once per variable however often the analysis runs: the
      // variable is missing wherever it is read.
      if (!noted_uninit_.count(static_cast<int>(s))) {
        noted_uninit_.insert(static_cast<int>(s));
        diag(13, 0, 0, std::string(sym->name, sym->name_len));
      }
      ++uninit_;
    }
    if (assigned[s] && retained_[s]) lag_ = true;
    if (assigned[s] && first_read_before_assign[s] && !given) lag_ = true;
    if (assigned[s] && first_read_before_assign[s] && sym->var_number > 0) lag_ = true;
  }
  return errors_;
}

// ---- derivatives -------------------------------------------------------------

int Compiler::derived_symbol(int base, const std::vector<int>& wrt) {
  auto it = dsym_.find(DerivKeyRef{base, wrt});
  if (it != dsym_.end()) return it->second;
  const DerivKey key{base, wrt};
  std::string name = "@" + std::string(syms_[base]->name, syms_[base]->name_len);
  for (int w : wrt) name += "/@" + std::string(syms_[w]->name, syms_[w]->name_len);
  const int found = sym_index(name, false);
  const int idx = found >= 0 ? found : new_symbol(name, upper(name), true);
  syms_[idx]->kind = kCmpKindDerived;
  syms_[idx]->type = 'n';
  // The derivative of an input is its seed, never assigned: 1 with respect
  // to itself, else 0 (an element of a derivative array of an array of
  // inputs reads it).
  const bool seed = wrt.size() == 1 && wrt[0] == base &&
                    std::find(inputs_.begin(), inputs_.end(), base) != inputs_.end();
  *syms_[idx]->value = seed ? 1 : 0;
  dsym_.emplace(key, idx);
  dsym_key_.emplace(idx, key);
  zero_.resize(syms_.size(), true);
  zero_[idx] = !seed;
  return idx;
}

// The array the derivative code of a store into an array writes: the
// derivative array itself, or where the array has inputs among its
// elements, a copy in which their places go to a cell nothing reads: an
// input the program assigns keeps its seed derivative, as a named one does.
int Compiler::store_array(int derived) {
  auto it = store_twin_.find(derived);
  if (it != store_twin_.end()) return it->second;
  const int base = darr_key_.at(derived).base;
  Array twin = arrays_[static_cast<size_t>(derived)];
  bool any = false;
  for (size_t k = 0; k < twin.elems.size(); ++k) {
    const int e = arrays_[static_cast<size_t>(base)].elems[k];
    if (std::find(inputs_.begin(), inputs_.end(), e) == inputs_.end()) continue;
    if (sink_ < 0) sink_ = hidden_symbol();
    twin.elems[k] = sink_;
    any = true;
  }
  int id = derived;
  if (any) {
    arrays_.push_back(std::move(twin));
    id = static_cast<int>(arrays_.size()) - 1;
  }
  store_twin_.emplace(derived, id);
  return id;
}

int Compiler::derived_array(int array, const std::vector<int>& wrt) {
  auto it = darr_.find(DerivKeyRef{array, wrt});
  if (it != darr_.end()) return it->second;
  const DerivKey key{array, wrt};
  Array d;
  // Named as its elements are: @array/@input... (a routine's array by the
  // name the routine gave it).
  std::string base = arrays_[array].name;
  if (!base.empty() && base[0] == '#') base = base.substr(1, base.find('#', 1) - 1);
  d.name = "@" + base;
  for (int w : wrt) d.name += "/@" + std::string(syms_[w]->name, syms_[w]->name_len);
  d.lower = arrays_[array].lower;
  d.base_array = array;
  for (int e : arrays_[array].elems) d.elems.push_back(derived_symbol(e, wrt));
  arrays_.push_back(std::move(d));
  const int id = static_cast<int>(arrays_.size()) - 1;
  darr_.emplace(key, id);
  darr_key_.emplace(id, key);
  return id;
}

void Compiler::compute_deps() {
  const size_t ni = inputs_.size();
  deps_.assign(syms_.size(), std::vector<bool>(ni, false));
  for (size_t k = 0; k < ni; ++k) deps_[inputs_[k]][k] = true;
  std::vector<bool> is_input(syms_.size(), false);
  for (int s : inputs_) is_input[s] = true;
  // Dependencies of an expression: the union over the symbols it reads.
  std::vector<std::vector<bool>> memo;
  std::vector<int> stamp(nodes_.size(), -1);
  int generation = 0;
  std::vector<int> stack;
  auto expr_deps = [&](int root, std::vector<bool>& out) {
    ++generation;
    stack.assign(1, root);
    while (!stack.empty()) {
      const int id = stack.back();
      stack.pop_back();
      if (id < 0 || stamp[id] == generation) continue;
      stamp[id] = generation;
      const Node& n = nodes_[id];
      if (n.op == Op::Sym) {
        for (size_t k = 0; k < ni; ++k)
          if (deps_[n.sym][k]) out[k] = true;
        continue;
      }
      if (n.op == Op::Elem) {
        for (int e : arrays_[n.a].elems)
          for (size_t k = 0; k < ni; ++k)
            if (deps_[e][k]) out[k] = true;
        continue;  // the subscript is not differentiated
      }
      if (n.op == Op::Const) continue;
      // Texts carry no derivative: numbers read from them are constants.
      if (char_op(n.op) || n.op == Op::CharNum || n.op == Op::SCmp || n.op == Op::SFn) continue;
      // Conditions of a selection carry no derivative.
      if (n.op != Op::Select) stack.push_back(n.a);
      stack.push_back(n.b);
      stack.push_back(n.c);
    }
  };
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Item& it : items_) {
      if (it.kind != ItemKind::Assign && it.kind != ItemKind::ArrayStore) continue;
      if (it.kind == ItemKind::Assign ? syms_[it.target]->type == '$' : arrays_[it.target].character) continue;
      std::vector<bool> d(ni, false);
      expr_deps(it.expr, d);
      std::vector<int> targets;
      if (it.kind == ItemKind::Assign) targets.push_back(it.target);
      else targets = arrays_[it.target].elems;
      // Elements of an array share their dependencies.
      if (it.kind == ItemKind::ArrayStore)
        for (int e : targets)
          for (size_t k = 0; k < ni; ++k)
            if (deps_[e][k]) d[k] = true;
      for (int t : targets) {
        if (is_input[t]) continue;
        for (size_t k = 0; k < ni; ++k)
          if (d[k] && !deps_[t][k]) {
            deps_[t][k] = true;
            changed = true;
          }
      }
    }
  }
}

// The symbolic differentiation of expressions with respect to one input.
int Deriver::pos_of(int input) const {
    for (size_t k = 0; k < c.inputs_.size(); ++k)
      if (c.inputs_[k] == input) return static_cast<int>(k);
    return -1;
  }
bool Deriver::depends(int base, const std::vector<int>& m) const {
    for (int w : m) {
      const int k = pos_of(w);
      if (k < 0 || !c.deps_[base][k]) return false;
    }
    return true;
  }

  // The derivative with respect to q of a symbol's value.
int Deriver::of_symbol(int s) {
    static const std::vector<int> kNone;
    auto it = c.dsym_key_.find(s);
    const int base = it != c.dsym_key_.end() ? it->second.base : s;
    const std::vector<int>& wrt = it != c.dsym_key_.end() ? it->second.wrt : kNone;
    if (is_input(base)) {
      if (!wrt.empty()) return c.konst(0);
      return c.konst(base == q ? 1 : 0);
    }
    std::vector<int> m;
    m.reserve(wrt.size() + 1);
    m = wrt;
    m.insert(std::upper_bound(m.begin(), m.end(), q), q);
    if (!depends(base, m)) return c.konst(0);
    const int d = c.derived_symbol(base, m);
    if (c.zero_[d]) return c.konst(0);
    return c.sym_node(d);
  }

int Deriver::of_array(int array) {
    // Derivative array of an array (itself possibly a derivative array).
    int base = array;
    std::vector<int> m;
    if (auto it = c.darr_key_.find(array); it != c.darr_key_.end()) {
      base = it->second.base;
      m = it->second.wrt;
    }
    m.push_back(q);
    std::sort(m.begin(), m.end());
    // An input element's derivative is its seed: 1 by itself alone.
    bool any = false;
    for (int e : c.arrays_[base].elems)
      if (is_input(e) ? m.size() == 1 && m[0] == e : depends(e, m)) any = true;
    if (!any) return -1;
    const int d = c.derived_array(base, m);
    bool all_zero = true;
    for (int e : c.arrays_[d].elems)
      if (!c.zero_[e]) all_zero = false;
    return all_zero ? -1 : d;
  }

int Deriver::d(int id) {
    if (static_cast<size_t>(id) < memo.size() && memo[static_cast<size_t>(id)] >= 0) return memo[static_cast<size_t>(id)];
    const Node n = c.nodes_[id];
    int r;
    auto Z = [&] { return c.konst(0); };
    // The expressions made here are derivative code.
    struct Terms {
      int& depth;
      explicit Terms(int& d) : depth(d) { ++depth; }
      ~Terms() { --depth; }
    } terms(c.zero_terms_);
    switch (n.op) {
      case Op::Const: r = Z(); break;
      case Op::Sym: r = of_symbol(n.sym); break;
      case Op::Elem: {
        const int da = of_array(n.a);
        r = da < 0 ? Z() : c.elem(da, n.b);
        break;
      }
      case Op::Neg: r = c.mk(Op::Neg, d(n.a)); break;
      case Op::Add: case Op::AddM: r = c.mk(Op::Add, d(n.a), d(n.b)); break;
      case Op::Sub: r = c.mk(Op::Sub, d(n.a), d(n.b)); break;
      case Op::Mul:
        r = c.mk(Op::Add, c.mk(Op::Mul, d(n.a), n.b), c.mk(Op::Mul, n.a, d(n.b)));
        break;
      case Op::Div: {
        const int da = d(n.a), db = d(n.b);
        r = c.mk(Op::Sub, c.mk(Op::Div, da, n.b), c.mk(Op::Div, c.mk(Op::Mul, id, db), n.b));
        break;
      }
      case Op::Pow: {
        const int da = d(n.a), db = d(n.b);
        const Node& e = c.nodes_[n.b];
        if (c.is_const(db, 0)) {
          if (c.is_const(da, 0)) {
            r = Z();
          } else if (e.op == Op::Const) {
            r = c.mk(Op::Mul, c.mk(Op::Mul, n.b, c.mk(Op::Pow, n.a, c.konst(e.value - 1))), da);
          } else {
            r = c.mk(Op::Mul, c.mk(Op::Mul, n.b, c.mk(Op::Pow, n.a, c.mk(Op::Sub, n.b, c.konst(1)))),
                     da);
          }
        } else {
          // a ** b is 0 for a = 0 and every b > 0, so its derivative by b
          // is 0 there: the logarithm of a base of 0 is taken as that of 1
          // (the product with a ** b = 0 would otherwise be 0 times an
          // invalid value).
          const int ln = c.fn(kFnLog, c.mk(Op::Add, n.a, c.mk(Op::Eq, n.a, c.konst(0))));
          r = c.mk(Op::Mul, id,
                   c.mk(Op::Add, c.mk(Op::Mul, db, ln), c.mk(Op::Div, c.mk(Op::Mul, n.b, da), n.a)));
        }
        break;
      }
      case Op::MinM:
      case Op::MaxM: {
        // The derivative of the argument whose value was taken: a missing
        // argument is passed over by the value, so a comparison of the two
        // (where a missing value sorts lowest) would choose wrongly.
        const int da = d(n.a), db = d(n.b);
        r = c.mk(Op::Select, c.mk(Op::Eq, id, n.a), da, db);
        break;
      }
      case Op::Select: r = c.mk(Op::Select, n.a, d(n.b), d(n.c)); break;
      case Op::Fn: {
        r = Z();
        const int args[3] = {n.a, n.b, n.c};
        for (int k = 0; k < fn_info(n.fn).nargs; ++k) {
          const int dk = d(args[k]);
          if (c.is_const(dk, 0)) continue;
          const int p = fn_partial(c, n.fn, n.a, n.b, n.c, k, id);
          if (p < 0) {
            failed = true;
            failed_fn = fn_info(n.fn).name;
            failed_arg = k + 1;
            continue;
          }
          r = c.mk(Op::Add, r, c.mk(Op::Mul, p, dk));
        }
        break;
      }
      default:
        r = Z();  // comparisons and logical operators are piecewise constant
        break;
    }
    if (static_cast<size_t>(id) >= memo.size()) memo.resize(std::max(static_cast<size_t>(id) + 1, 2 * memo.size()), -1);
    memo[static_cast<size_t>(id)] = r;
    return r;
  }


// The multisets of inputs whose derivatives the program must compute: those
// asked for and all their subsets, smallest first.
std::vector<std::vector<int>> closure_of(const std::vector<std::vector<int>>& req) {
  std::set<std::vector<int>> all;
  for (const auto& m : req) {
    const size_t n = m.size();
    for (uint32_t mask = 1; mask < (1u << n); ++mask) {
      std::vector<int> sub;
      for (size_t k = 0; k < n; ++k)
        if (mask & (1u << k)) sub.push_back(m[k]);
      all.insert(sub);
    }
  }
  std::vector<std::vector<int>> out(all.begin(), all.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return out;
}

std::vector<Compiler::Member> Compiler::members_of(const Item& it,
                                                   const std::vector<std::vector<int>>& closure,
                                                   std::map<int, Deriver>* derivers) {
  std::vector<Member> out;
  std::vector<int> bases;
  if (it.kind == ItemKind::Assign) bases.push_back(it.target);
  else bases = arrays_[it.target].elems;
  // Texts have no derivatives, nor values no requested output comes from.
  if (bases.empty() || syms_[bases[0]]->type == '$') return out;
  if (std::none_of(bases.begin(), bases.end(),
                   [&](int b) { return static_cast<size_t>(b) < derived_.size() && derived_[b]; }))
    return out;
  // An input the program assigns keeps its seed derivative.
  for (int s : inputs_)
    if (it.kind == ItemKind::Assign && s == it.target) return out;
  const int base0 = bases[0];
  // The expression made for each set of inputs (the value's for none): a
  // short list, the closure being small.
  std::vector<std::pair<const std::vector<int>*, int>> expr_of;
  expr_of.reserve(closure.size() + 1);
  expr_of.emplace_back(nullptr, it.expr);
  for (const auto& m : closure) {
    bool dep = true;
    for (int w : m) {
      size_t k = 0;
      while (k < inputs_.size() && inputs_[k] != w) ++k;
      if (k == inputs_.size() || !deps_[base0][k]) dep = false;
    }
    if (!dep) continue;
    // The derivative of the one for m less its last input.
    const std::pair<const std::vector<int>*, int>* pe = nullptr;
    for (const auto& x : expr_of) {
      const size_t ks = x.first == nullptr ? 0 : x.first->size();
      if (ks + 1 == m.size() && (ks == 0 || std::equal(x.first->begin(), x.first->end(), m.begin()))) {
        pe = &x;
        break;
      }
    }
    if (pe == nullptr) continue;
    const int q = m.back();
    auto dit = derivers->find(q);
    if (dit == derivers->end()) dit = derivers->emplace(q, Deriver{*this, q, {}, false, "", 0}).first;
    Deriver& dv = dit->second;
    const int e = dv.d(pe->second);
    if (dv.failed && !deriv_error_) {
      deriv_error_ = true;
      diag(22, stmts_.empty() ? 0 : stmts_[it.stmt].line, 0, dv.failed_fn,
           std::to_string(dv.failed_arg));
      ++errors_;
    }
    expr_of.emplace_back(&m, e);
    Member mb;
    mb.wrt = m;
    mb.expr = e;
    if (it.kind == ItemKind::Assign) mb.target = derived_symbol(it.target, m);
    else mb.target = store_array(derived_array(it.target, m));
    out.push_back(mb);
  }
  return out;
}

void Compiler::settle() {
  compute_deps();
  const auto closure = closure_of(requested_);
  zero_.resize(syms_.size(), true);
  // Optimistic fixpoint: derivative symbols start as zero; any assignment
  // that gives one a non-zero expression makes it non-zero.
  bool changed = true;
  while (changed) {
    changed = false;
    std::map<int, Deriver> derivers;
    for (const Item& it : items_) {
      if (it.kind != ItemKind::Assign && it.kind != ItemKind::ArrayStore) continue;
      for (const Member& mb : members_of(it, closure, &derivers)) {
        if (is_const(mb.expr, 0)) continue;
        zero_.resize(syms_.size(), true);
        if (it.kind == ItemKind::Assign) {
          if (zero_[mb.target]) {
            zero_[mb.target] = false;
            changed = true;
          }
        } else {
          for (int e : arrays_[mb.target].elems)
            if (zero_[e]) {
              zero_[e] = false;
              changed = true;
            }
        }
      }
    }
  }
  zero_.resize(syms_.size(), true);
}

int Compiler::derive(CmpDeriv* rec, const CmpList* outputs, const CmpList* vars, int kind) {
  if (rec == nullptr || outputs == nullptr || vars == nullptr) return -1;
  // A derivative record indexes its outputs and variables in 16 bits.
  if (outputs->count > 32767 || vars->count > 32767) return too_many_derivatives(rec, vars->count, 32767);
  for (int j = 0; j < vars->count; ++j) {
    const int s = vars->items[j]->index;
    if (std::find(inputs_.begin(), inputs_.end(), s) != inputs_.end()) continue;
    inputs_.push_back(s);
    store_twin_.clear();  // a new input may be an element of an array stored into
  }
  compute_deps();
  std::vector<std::pair<int, int>> pairs;  // (output index, var index)
  std::vector<std::vector<int>> wanted;
  for (int i = 0; i < outputs->count; ++i) {
    const int o = outputs->items[i]->index;
    DerivKey key{o, {}};
    auto it = dsym_key_.find(o);
    if (it != dsym_key_.end()) key = it->second;
    for (int j = 0; j < vars->count; ++j) {
      std::vector<int> m = key.wrt;
      m.push_back(vars->items[j]->index);
      std::sort(m.begin(), m.end());
      requested_.push_back(m);
    }
  }
  std::sort(requested_.begin(), requested_.end());
  requested_.erase(std::unique(requested_.begin(), requested_.end()), requested_.end());
  // Only the statements the outputs' values come from get derivative code.
  std::vector<int> bases;
  for (int i = 0; i < outputs->count; ++i) {
    const int o = outputs->items[i]->index;
    auto it = dsym_key_.find(o);
    bases.push_back(it != dsym_key_.end() ? it->second.base : o);
  }
  reach(&derived_, bases, [](int) {});
  settle();
  rec->kind = kind;
  rec->n_expressions = outputs->count;
  u8_store_.emplace_back(static_cast<size_t>(std::max(outputs->count, 1)), 0);
  rec->depends = u8_store_.back().data();
  std::vector<int16_t> ei, vi;
  std::vector<int> seen;
  CmpList out{};
  for (int i = 0; i < outputs->count; ++i) {
    const int o = outputs->items[i]->index;
    DerivKey key{o, {}};
    auto it = dsym_key_.find(o);
    if (it != dsym_key_.end()) key = it->second;
    rec->order = static_cast<int32_t>(key.wrt.size()) + 1;
    for (int j = 0; j < vars->count; ++j) {
      const int v = vars->items[j]->index;
      std::vector<int> m = key.wrt;
      m.push_back(v);
      std::sort(m.begin(), m.end());
      int sym = -1;
      const bool base_is_input =
          std::find(inputs_.begin(), inputs_.end(), key.base) != inputs_.end();
      if (base_is_input) {
        if (key.wrt.empty() && key.base == v) {
          sym = derived_symbol(key.base, m);
          *syms_[sym]->value = 1;  // the seed: never assigned
          zero_.resize(syms_.size(), true);
          zero_[sym] = false;
        }
      } else {
        auto d = dsym_.find(DerivKey{key.base, m});
        if (d != dsym_.end() && !zero_[d->second]) sym = d->second;
      }
      if (sym < 0) continue;
      rec->depends[i] = 1;
      if (std::find(seen.begin(), seen.end(), sym) != seen.end()) continue;
      seen.push_back(sym);
      list_add(&out, syms_[sym].get());
      ei.push_back(static_cast<int16_t>(i));
      vi.push_back(static_cast<int16_t>(j));
    }
  }
  rec->n_outputs = out.count;
  rec->outputs = out;
  ei.push_back(0);
  vi.push_back(0);
  i16_store_.push_back(std::move(ei));
  rec->expr_index = i16_store_.back().data();
  i16_store_.push_back(std::move(vi));
  rec->var_index = i16_store_.back().data();
  return deriv_error_ ? 1 : 0;
}

void Compiler::reach(std::vector<bool>* reached, std::vector<int> work, const std::function<void(int)>& on_read) {
  reached->resize(syms_.size(), false);
  for (int s : work) (*reached)[s] = true;
  // The items that give each symbol a value, in program order: its
  // assignments and the stores into an array it is an element of.
  std::vector<std::vector<int>> writers(syms_.size());
  for (size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    if (it.kind == ItemKind::Assign && it.target >= 0) {
      writers[static_cast<size_t>(it.target)].push_back(static_cast<int>(k));
    } else if (it.kind == ItemKind::ArrayStore) {
      for (int e : arrays_[static_cast<size_t>(it.target)].elems) {
        auto& w = writers[static_cast<size_t>(e)];
        if (w.empty() || w.back() != static_cast<int>(k)) w.push_back(static_cast<int>(k));
      }
    }
  }
  while (!work.empty()) {
    const int s = work.back();
    work.pop_back();
    for (int k : writers[static_cast<size_t>(s)]) {
      const Item& it = items_[static_cast<size_t>(k)];
      for_leaves(it.expr, [&](const Node& n) {
        std::vector<int> read;
        if (n.op == Op::Sym) read.push_back(n.sym);
        if (n.op == Op::Elem) read = arrays_[n.a].elems;
        for (int r : read) {
          if (!(*reached)[r]) {
            (*reached)[r] = true;
            work.push_back(r);
          }
          on_read(r);
        }
      });
    }
  }
}

void Compiler::referenced(const CmpList* outputs, CmpList* into) {
  std::vector<bool> want, listed(syms_.size(), false);
  std::vector<int> roots;
  for (int i = 0; i < outputs->count; ++i) roots.push_back(outputs->items[i]->index);
  reach(&want, roots, [&](int r) {
    if (!listed[r] && !hidden_[r]) {
      listed[r] = true;
      list_add(into, syms_[r].get());
    }
  });
}

// A derivative record that could not hold its derivatives: an error, and
// no derivative (the caller is told it is not available).
int Compiler::too_many_derivatives(CmpDeriv* rec, int variables, int most) {
  diag(59, 0, 0, std::to_string(variables), std::to_string(most));
  ++errors_;
  deriv_error_ = true;
  rec->n_outputs = 0;
  rec->outputs = CmpList{};
  return 1;
}

int Compiler::append_second(CmpDeriv* rec, const CmpList* vars) {
  CmpDeriv second{};
  const int r = derive(&second, &rec->outputs, vars, 201);
  std::vector<int16_t> ei(rec->expr_index, rec->expr_index + rec->n_outputs);
  std::vector<int16_t> vi(rec->var_index, rec->var_index + rec->n_outputs);
  const int nv = vars->count;
  for (int k = 0; k < second.n_outputs; ++k) {
    const int first = second.expr_index[k];
    int j1 = rec->var_index[first], j2 = second.var_index[k];
    if (j2 > j1) std::swap(j1, j2);
    // The index of a second derivative, nv + j1 (j1 + 1)/2 + j2, is 16-bit:
    // a non-zero one past it (variables beyond the 254th) cannot be told.
    if (nv + j1 * (j1 + 1) / 2 + j2 > 32767) return too_many_derivatives(rec, nv, 254);
    list_add(&rec->outputs, second.outputs.items[k]);
    ei.push_back(rec->expr_index[first]);
    vi.push_back(static_cast<int16_t>(nv + j1 * (j1 + 1) / 2 + j2));
  }
  rec->n_outputs = rec->outputs.count;
  rec->order = 2;
  ei.push_back(0);
  vi.push_back(0);
  i16_store_.push_back(std::move(ei));
  rec->expr_index = i16_store_.back().data();
  i16_store_.push_back(std::move(vi));
  rec->var_index = i16_store_.back().data();
  return r;
}

CmpSymbol* Compiler::literal(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return nullptr;
  const std::string name = "#lit:" + text;
  const int found = sym_index(name, false);
  const int idx = found >= 0 ? found : new_symbol(name, upper(name), true);
  syms_[idx]->kind = 'l';
  syms_[idx]->type = 'n';
  *syms_[idx]->value = v;
  return syms_[idx].get();
}

std::string Compiler::dependencies() {
  // Which symbols each assigned symbol reads, directly.
  std::string out = "Dependencies\n";
  std::vector<std::set<int>> reads(syms_.size());
  std::vector<bool> assigned(syms_.size(), false);
  for (const Item& it : items_) {
    if (it.kind != ItemKind::Assign) continue;
    assigned[it.target] = true;
    std::vector<int> stack{it.expr};
    while (!stack.empty()) {
      const int id = stack.back();
      stack.pop_back();
      if (id < 0) continue;
      const Node& n = nodes_[id];
      if (n.op == Op::Sym) {
        reads[it.target].insert(n.sym);
        continue;
      }
      if (n.op == Op::Const) continue;
      if (n.op == Op::Elem) {
        for (int e : arrays_[n.a].elems) reads[it.target].insert(e);
        stack.push_back(n.b);
        continue;
      }
      stack.push_back(n.a);
      stack.push_back(n.b);
      stack.push_back(n.c);
    }
  }
  for (size_t s = 0; s < syms_.size(); ++s) {
    if (!assigned[s] || hidden_[s]) continue;
    out += "  " + std::string(syms_[s]->name, syms_[s]->name_len) + " <-";
    for (int r : reads[s])
      if (!hidden_[r]) out += " " + std::string(syms_[r]->name, syms_[r]->name_len);
    out += "\n";
  }
  return out;
}

CmpValueList* Compiler::start_values(int count) {
  f64_store_.emplace_back(static_cast<size_t>(std::max(count, 1)), 0.0);
  value_lists_.push_back(CmpValueList{static_cast<int16_t>(count), 0, 0, f64_store_.back().data(),
                                      nullptr});
  return &value_lists_.back();
}

}  // namespace qor::host::cmp
