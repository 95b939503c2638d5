// Code generation and the run of a compiled program.
//
// Each assignment becomes one block: its derivative assignments (highest
// order first) and then the assignment itself, every expression node of the
// block computed once into a temporary. The run is a loop over instructions
// whose operands are addresses, re-bound whenever the caller may have moved
// a value cell (cmpgen, cmpexi).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "frame/missing.h"
#include "host/cmpcore.h"
#include "host/cmpmath.h"
#include "host/cmpvm.h"
#include "host/dataset.h"
#include "host/formats.h"
#include "host/log.h"
#include "host/print_file.h"

namespace qor::host::cmp {

namespace {

// What PUT may write to the log in one step: a million lines or 100 MB,
// some seconds of writing.
constexpr long kPutLogLines = 1'000'000;
constexpr size_t kPutLogBytes = size_t{100} << 20;
constexpr long kPutFileLines = 10'000'000;
constexpr size_t kPutFileBytes = size_t{1} << 30;

double missing_dot() {
  const uint64_t bits = 0xFFFF2E0000000000ull;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Order of values with missing values below every number, ordered by code.
int compare(double a, double b) {
  const bool ma = std::isnan(a), mb = std::isnan(b);
  if (!ma && !mb) return a < b ? -1 : a > b ? 1 : 0;
  if (ma && !mb) return -1;
  if (!ma && mb) return 1;
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  auto rank = [](uint64_t bits) {
    const int code = static_cast<int>((bits >> 40) & 0xFF);
    return code == '_' ? 0 : code == '.' ? 1 : code;
  };
  const int rx = rank(x), ry = rank(y);
  return rx < ry ? -1 : rx > ry ? 1 : 0;
}

inline bool truthy(double v) { return v != 0 && v == v; }

}  // namespace

struct Generator {
  Compiler& c;
  Vm& vm;
  std::map<uint64_t, int> const_index;
  std::unordered_map<int, Operand> memo;
  int temps = 0;
  int text_temps = 0;
  std::map<int, Deriver>* derivers;
  bool deriv_mode = false;           // instructions of derivatives

  // Whether a value computed for an assignment needs the check that turns
  // an overflow or an invalid result into a missing value with its note: a
  // symbol's value was checked when it was assigned, a constant needs it
  // only when it is no number (a literal or a folded product beyond the
  // range of doubles).
  bool needs_check(int expr_id) const {
    const Node& root = c.node(expr_id);
    if (root.op == Op::Sym) return false;
    if (root.op == Op::Const) return !std::isfinite(root.value) && !qor_is_missing(root.value);
    return true;
  }

  // The value of an array store, checked as an assignment's is: moved to
  // a temporary of its own first when it is a symbol's or a constant's
  // cell, which the check must not overwrite.
  Operand checked_store_value(const Item& it, Operand v) {
    if (!needs_check(it.expr)) return v;
    if (v.space != 2) {
      const Operand t{2, temps++};
      emit(kMov, t, v, {}, {}, 0, 0, it.stmt);
      v = t;
    }
    emit(kChk, v, {}, {}, {}, it.spill ? 1 : 0, 0, it.stmt);
    return v;
  }

  Operand konst(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    auto it = const_index.find(bits);
    if (it != const_index.end()) return {3, it->second};
    const int k = static_cast<int>(vm.consts.size());
    vm.consts.push_back(v);
    const_index.emplace(bits, k);
    return {3, k};
  }

  void emit(uint8_t op, Operand d, Operand a = {}, Operand b = {}, Operand cc = {}, int aux = 0,
            uint8_t fn = 0, int stmt = 0) {
    InstrSrc in;
    in.op = op;
    in.fn = fn;
    in.stmt = stmt;
    in.aux = aux;
    in.d = d;
    in.a = a;
    in.b = b;
    in.c = cc;
    in.deriv = deriv_mode ? 1 : 0;
    vm.src.push_back(in);
  }

  void emit_char(CharInstr ci, Operand numeric_dest = {}) {
    vm.cops.push_back(ci);
    emit(kStr, numeric_dest, {}, {}, {}, static_cast<int>(vm.cops.size()) - 1, ci.op, ci.stmt);
  }

  // Computes character node id into a text temporary (or names the symbol
  // or constant that holds it).
  Operand text(int id, int stmt) {
    auto it = memo.find(id);
    if (it != memo.end()) return it->second;
    const Node n = c.node(id);
    Operand r;
    if (n.op == Op::CConst) {
      r = {5, n.sym};
    } else if (n.op == Op::Sym) {
      r = {1, n.sym};
    } else {
      CharInstr ci{kCsStore};
      ci.stmt = stmt;
      switch (n.op) {
        case Op::Elem:
          ci.op = kCsElem;
          ci.a = expr(n.b, stmt);
          ci.aux = n.a;
          break;
        case Op::Cat:
          ci.op = kCsCat;
          ci.a = text(n.a, stmt);
          ci.b = text(n.b, stmt);
          break;
        case Op::Substr:
          ci.op = kCsSubstr;
          ci.a = text(n.a, stmt);
          ci.b = expr(n.b, stmt);
          if (n.c >= 0) ci.c = expr(n.c, stmt);
          break;
        case Op::CFn:
          ci.op = kCsFn;
          ci.fn = n.fn;
          ci.aux = n.sym;
          ci.a = text(n.a, stmt);
          if (n.b >= 0) ci.b = c.type_of(n.b) == '$' ? text(n.b, stmt) : expr(n.b, stmt);
          if (n.c >= 0) ci.c = text(n.c, stmt);
          break;
        case Op::NumChar:
          ci.op = kCsNumChar;
          ci.a = expr(n.a, stmt);
          ci.aux = n.sym;
          break;
        case Op::CSelect:
          ci.op = kCsSelect;
          ci.a = expr(n.a, stmt);
          ci.b = text(n.b, stmt);
          ci.c = text(n.c, stmt);
          break;
        default:
          break;
      }
      ci.d = {4, text_temps++};
      emit_char(ci);
      r = ci.d;
    }
    memo.emplace(id, r);
    return r;
  }

  // Computes node id; the result goes to dest when given (the root of an
  // assignment), else to a temporary.
  Operand expr(int id, int stmt, Operand dest = {}) {
    auto it = memo.find(id);
    if (it != memo.end()) {
      if (dest.space != 0) {
        emit(kMov, dest, it->second, {}, {}, 0, 0, stmt);
        return dest;
      }
      return it->second;
    }
    const Node n = c.node(id);
    Operand r;
    if (n.op == Op::Const) {
      r = konst(n.value);
    } else if (n.op == Op::Sym) {
      r = {1, n.sym};
    }
    if (r.space != 0) {
      memo.emplace(id, r);
      if (dest.space != 0) {
        emit(kMov, dest, r, {}, {}, 0, 0, stmt);
        return dest;
      }
      return r;
    }
    if (n.op == Op::CharNum || n.op == Op::SCmp || n.op == Op::SFn) {
      // A number from texts.
      CharInstr ci{n.op == Op::CharNum ? kCsCharNum : n.op == Op::SCmp ? kCsCmp : kCsSFn};
      ci.stmt = stmt;
      ci.fn = n.fn;
      ci.aux = n.sym;
      ci.a = text(n.a, stmt);
      if (n.b >= 0) ci.b = text(n.b, stmt);
      Operand d = dest.space != 0 ? dest : Operand{2, temps++};
      emit_char(ci, d);
      if (dest.space == 0) memo.emplace(id, d);
      return d;
    }
    Operand a, b, cc;
    if (n.op == Op::Elem) {
      a = expr(n.b, stmt);
    } else {
      if (n.a >= 0) a = expr(n.a, stmt);
      if (n.b >= 0) b = expr(n.b, stmt);
      if (n.c >= 0) cc = expr(n.c, stmt);
    }
    Operand d = dest.space != 0 ? dest : Operand{2, temps++};
    uint8_t op = kMov;
    switch (n.op) {
      case Op::Neg: op = kNeg; break;
      case Op::Add: op = kAdd; break;
      case Op::Sub: op = kSub; break;
      case Op::Mul: op = kMul; break;
      case Op::Div: op = kDiv; break;
      case Op::Pow: op = kPow; break;
      case Op::Eq: op = kEq; break;
      case Op::Ne: op = kNe; break;
      case Op::Lt: op = kLt; break;
      case Op::Le: op = kLe; break;
      case Op::Gt: op = kGt; break;
      case Op::Ge: op = kGe; break;
      case Op::And: op = kAnd; break;
      case Op::Or: op = kOr; break;
      case Op::Not: op = kNot; break;
      case Op::MinM: op = kMinM; break;
      case Op::MaxM: op = kMaxM; break;
      case Op::AddM: op = kAddM; break;
      case Op::Select: op = kSel; break;
      case Op::Elem: op = kLde; break;
      case Op::Fn: {
        const int na = fn_info(n.fn).nargs;
        op = n.fn == kFnMissing ? kMiss : na == 1 ? kFn1 : na == 2 ? kFn2 : kFn3;
        break;
      }
      default: break;
    }
    emit(op, d, a, b, cc, n.op == Op::Elem ? n.a : 0, n.fn, stmt);
    // A root written into its target is not kept: the target may change
    // before the node is needed again outside this block.
    if (dest.space == 0) memo.emplace(id, d);
    return d;
  }

  // Stores of texts: into a character variable, an element of a character
  // array, or characters of a variable (SUBSTR on the left).
  bool text_store(const Item& it) {
    const bool is_text = it.kind == ItemKind::SubstrStore ||
                         (it.kind == ItemKind::Assign && c.is_char(it.target)) ||
                         (it.kind == ItemKind::ArrayStore && c.arrays_[it.target].character);
    if (!is_text) return false;
    memo.clear();
    temps = 0;
    text_temps = 0;
    CharInstr ci{kCsStore};
    ci.stmt = it.stmt;
    if (it.kind == ItemKind::Assign) {
      ci.d = {1, it.target};
      ci.a = text(it.expr, it.stmt);
    } else if (it.kind == ItemKind::ArrayStore) {
      ci.op = kCsArrayStore;
      ci.aux = it.target;
      ci.a = expr(it.index, it.stmt);
      ci.b = text(it.expr, it.stmt);
    } else {
      ci.op = kCsSubstrStore;
      ci.d = {1, it.target};
      ci.a = text(it.expr, it.stmt);
      ci.b = expr(it.index, it.stmt);
      if (it.extra >= 0) ci.c = expr(it.extra, it.stmt);
    }
    emit_char(ci);
    vm.n_temps = std::max(vm.n_temps, temps);
    vm.n_text_temps = std::max(vm.n_text_temps, text_temps);
    return true;
  }

  void block(const Item& it, const std::vector<std::vector<int>>& closure) {
    if (text_store(it)) return;
    memo.clear();
    temps = 0;
    text_temps = 0;
    auto members = c.members_of(it, closure, derivers);
    // Members that are not known to be zero.
    std::vector<const Compiler::Member*> live;
    for (auto m = members.rbegin(); m != members.rend(); ++m) {
      bool all_zero = true;
      if (it.kind == ItemKind::Assign) {
        all_zero = c.zero_[m->target];
      } else {
        for (int e : c.arrays_[m->target].elems)
          if (!c.zero_[e]) all_zero = false;
      }
      if (!all_zero) live.push_back(&*m);
    }
    if (live.empty()) {
      if (it.kind == ItemKind::Assign) {
        expr(it.expr, it.stmt, Operand{1, it.target});
        if (needs_check(it.expr))
          emit(kChk, Operand{1, it.target}, {}, {}, {}, it.spill ? 1 : 0, 0, it.stmt);
      } else {
        const Operand idx = expr(it.index, it.stmt);
        const Operand v = checked_store_value(it, expr(it.expr, it.stmt));
        emit(kSte, {}, idx, v, {}, it.target, 0, it.stmt);
      }
      vm.n_temps = std::max(vm.n_temps, temps);
      return;
    }
    // The value first (the derivatives reuse its parts; a run without
    // derivatives skips theirs), then the derivatives, highest order first,
    // then the stores of the value.
    const Operand idx = it.kind == ItemKind::ArrayStore ? expr(it.index, it.stmt) : Operand{};
    const Operand value = expr(it.expr, it.stmt);
    deriv_mode = true;
    for (const Compiler::Member* m : live) {
      if (it.kind == ItemKind::Assign) {
        expr(m->expr, it.stmt, Operand{1, m->target});
      } else {
        const Operand v = expr(m->expr, it.stmt);
        emit(kSte, {}, idx, v, {}, m->target, 0, it.stmt);
      }
    }
    deriv_mode = false;
    if (it.kind == ItemKind::Assign) {
      emit(kMov, Operand{1, it.target}, value, {}, {}, 0, 0, it.stmt);
      if (needs_check(it.expr))
        emit(kChk, Operand{1, it.target}, {}, {}, {}, it.spill ? 1 : 0, 0, it.stmt);
    } else {
      emit(kSte, {}, idx, checked_store_value(it, value), {}, it.target, 0, it.stmt);
    }
    vm.n_temps = std::max(vm.n_temps, temps);
    vm.n_text_temps = std::max(vm.n_text_temps, text_temps);
  }

  void condition(uint8_t op, const Item& it) {
    memo.clear();
    temps = 0;
    text_temps = 0;
    const Operand cnd = expr(it.expr, it.stmt);
    emit(op, {}, cnd, {}, {}, it.target, 0, it.stmt);
    vm.n_temps = std::max(vm.n_temps, temps);
    vm.n_text_temps = std::max(vm.n_text_temps, text_temps);
  }
};

int Compiler::generate() {
  state_known_ = false;
  if (errors_ > 0) return errors_;
  settle();
  if (errors_ > 0) return errors_;
  vm_ = std::make_unique<Vm>(*this);
  Vm& vm = *vm_;
  const auto closure = closure_of(requested_);
  std::map<int, Deriver> derivers;
  Generator g{*this, vm, {}, {}, 0, 0, &derivers, false};
  std::vector<int> label_pc(static_cast<size_t>(n_labels_), -1);
  for (const Item& it : items_) {
    switch (it.kind) {
      case ItemKind::Assign:
      case ItemKind::ArrayStore:
      case ItemKind::SubstrStore:
        g.block(it, closure);
        break;
      case ItemKind::Jump:
      case ItemKind::BackJump:
        g.emit(kJmp, {}, {}, {}, {}, it.target, 0, it.stmt);
        break;
      case ItemKind::JumpFalse:
        g.condition(kJf, it);
        break;
      case ItemKind::JumpTrue:
        g.condition(kJt, it);
        break;
      case ItemKind::Label:
        label_pc[it.target] = static_cast<int>(vm.src.size());
        break;
      case ItemKind::Link:
        g.emit(kLink, {}, {}, {}, {}, it.target, 0, it.stmt);
        break;
      case ItemKind::Return:
        g.emit(kRet, {}, {}, {}, {}, 0, 0, it.stmt);
        break;
      case ItemKind::Stop:
        g.emit(kStop, {}, {}, {}, {}, 0, 0, it.stmt);
        break;
      case ItemKind::Delete:
        g.emit(kDel, {}, {}, {}, {}, 0, 0, it.stmt);
        break;
      case ItemKind::Abort:
        g.emit(kAbort, {}, {}, {}, {}, 0, 0, it.stmt);
        break;
      case ItemKind::Put:
        g.emit(kPut, {}, {}, {}, {}, it.put, 0, it.stmt);
        break;
      case ItemKind::File:
        g.emit(kFile, {}, {}, {}, {}, it.put, static_cast<uint8_t>(it.target), it.stmt);
        break;
      case ItemKind::Input:
        g.emit(kInput, {}, {}, {}, {}, it.put, 0, it.stmt);
        break;
    }
  }
  g.emit(kEnd, {});
  // Jumps to labels; a jump backwards counts against the loop limit.
  for (size_t k = 0; k < vm.src.size(); ++k) {
    InstrSrc& in = vm.src[k];
    if (in.op == kJmp || in.op == kJf || in.op == kJt || in.op == kLink) {
      const int pc = label_pc[in.aux];
      in.aux = pc < 0 ? static_cast<int>(vm.src.size()) - 1 : pc;
      if (in.op == kJmp && pc >= 0 && pc <= static_cast<int>(k)) in.op = kBjmp;
    }
  }
  vm.bind();
  return errors_;
}

void Compiler::start_pass() {
  if (vm_) vm_->bind();
  state_known_ = false;
}

void Compiler::state_collect() {
  state_cells_.clear();
  for (size_t s = 0; s < syms_.size(); ++s) {
    const CmpSymbol* sym = syms_[s].get();
    bool kept = retained_[s] && !hidden_[s];
    if (!kept) {
      // A derivative of a kept number.
      auto it = dsym_key_.find(static_cast<int>(s));
      kept = it != dsym_key_.end() && retained_[static_cast<size_t>(it->second.base)];
    }
    if (!kept || sym->value == nullptr) continue;
    const size_t bytes = sym->type == '$' ? static_cast<size_t>(sym->length) : sizeof(double);
    state_cells_.push_back({reinterpret_cast<char*>(sym->value), bytes, static_cast<int>(s)});
  }
  state_known_ = true;
}

int Compiler::state_size() {
  if (!state_known_) state_collect();
  size_t n = 0;
  for (const StateCell& c : state_cells_) n += (c.bytes + sizeof(double) - 1) / sizeof(double);
  return static_cast<int>(n);
}

void Compiler::state_save(double* to) {
  if (!state_known_) state_collect();
  for (const StateCell& c : state_cells_) {
    std::memcpy(to, c.at, c.bytes);
    to += (c.bytes + sizeof(double) - 1) / sizeof(double);
  }
}

void Compiler::state_load(const double* from) {
  if (!state_known_) state_collect();
  for (const StateCell& c : state_cells_) {
    std::memcpy(c.at, from, c.bytes);
    from += (c.bytes + sizeof(double) - 1) / sizeof(double);
  }
}

void Compiler::state_clear_derivatives(const std::vector<int>& wrt) {
  if (!state_known_) state_collect();
  for (const StateCell& c : state_cells_) {
    auto it = dsym_key_.find(c.sym);
    if (it == dsym_key_.end()) continue;
    const std::vector<int>& by = it->second.wrt;
    if (std::any_of(by.begin(), by.end(), [&](int v) { return std::find(wrt.begin(), wrt.end(), v) != wrt.end(); }))
      *reinterpret_cast<double*>(c.at) = 0;
  }
}

int Compiler::run(bool derivatives) {
  if (!vm_) return kCmpRunFatal;
  return vm_->run(derivatives);
}

size_t Compiler::code_size() const { return vm_ ? vm_->src.size() : 0; }

std::string Compiler::listing() const { return vm_ ? vm_->listing() : std::string(); }

void Compiler::report_missing() {
  for (const StmtInfo& s : stmts_) {
    if (s.missing > 0)
      diag(16, s.line, s.column, std::to_string(s.missing), std::to_string(s.line),
           std::to_string(s.column));
    if (s.faults > 0)
      diag(17, s.line, s.column, std::to_string(s.faults), std::to_string(s.line),
           std::to_string(s.column));
  }
}

double* Vm::cell(const Operand& o) {
  switch (o.space) {
    case 1: return c_.syms_[o.index]->value;
    case 2: return &temps_[o.index];
    case 3: return &consts[o.index];
    default: return nullptr;  // texts are reached through their CharInstr
  }
}

void Vm::bind() {
  ++generation_;
  temps_.assign(static_cast<size_t>(n_temps) + 1, 0);
  code_.clear();
  code_.reserve(src.size());
  // The program without its derivative instructions: jump targets move to
  // the next instruction kept.
  std::vector<int> kept_at(src.size() + 1, 0);
  for (size_t k = 0; k < src.size(); ++k) kept_at[k + 1] = kept_at[k] + (src[k].deriv ? 0 : 1);
  for (const InstrSrc& s : src) {
    Instr in;
    in.op = s.op;
    in.fn = s.fn;
    in.stmt = s.stmt;
    in.aux = s.aux;
    in.d = cell(s.d);
    in.a = cell(s.a);
    in.b = cell(s.b);
    in.c = cell(s.c);
    code_.push_back(in);
  }
  code_base_.clear();
  for (size_t k = 0; k < src.size(); ++k) {
    if (src[k].deriv) continue;
    Instr in = code_[k];
    if (in.op == kJmp || in.op == kBjmp || in.op == kJf || in.op == kJt || in.op == kLink)
      in.aux = kept_at[static_cast<size_t>(in.aux)];
    code_base_.push_back(in);
  }
  array_cells.clear();
  for (const Array& a : c_.arrays_) {
    std::vector<double*> cells;
    for (int e : a.elems) cells.push_back(c_.syms_[e]->value);
    array_cells.push_back(std::move(cells));
  }
  // Program variables start each run missing unless kept, given by the
  // caller or read from the data.
  reset_syms.clear();
  std::vector<bool> assigned(c_.syms_.size(), false);
  for (const Item& it : c_.items_) {
    if (it.kind == ItemKind::Assign || it.kind == ItemKind::SubstrStore) assigned[it.target] = true;
    if (it.kind == ItemKind::ArrayStore)
      for (int e : c_.arrays_[it.target].elems) assigned[e] = true;
  }
  for (size_t s = 0; s < c_.syms_.size(); ++s) {
    const CmpSymbol* sym = c_.syms_[s].get();
    if (!assigned[s] || c_.retained_[s] || c_.hidden_[s]) continue;
    if (sym->storage == 'a' || sym->var_number > 0 || sym->kind == kCmpKindParm ||
        sym->kind == kCmpKindBound || (sym->flags & kCmpCallerParm) != 0)
      continue;
    reset_syms.push_back(static_cast<int>(s));
  }
  reset_numbers_.clear();
  reset_texts_.clear();
  for (int s : reset_syms) {
    CmpSymbol* sym = c_.syms_[static_cast<size_t>(s)].get();
    if (sym->type == '$') reset_texts_.emplace_back(reinterpret_cast<char*>(sym->value), sym->length);
    else reset_numbers_.push_back(sym->value);
  }
  text_temps_.assign(static_cast<size_t>(n_text_temps) + 1, std::string());
}

void Vm::fault(int stmt, bool division) {
  StmtInfo& s = c_.stmts_[stmt];
  ++s.faults;
  c_.last_fault_stmt_ = stmt;
  if (!s.noted) {
    s.noted = true;
    c_.diag(division ? 14 : 15, s.line, s.column, std::to_string(s.line),
            std::to_string(s.column));
  }
}

int Vm::fatal(int number, int stmt, long extra) {
  // A procedure runs its program many times (each observation, each
  // iteration, each pass): a statement that stops the run is logged once.
  StmtInfo& s = c_.stmts_[stmt];
  if (!s.fatal_noted.insert(number).second) return kCmpRunFatal;
  if (number == 19)
    c_.diag(19, s.line, s.column, std::to_string(extra), std::to_string(s.line),
            std::to_string(s.column));
  else if (number == 18)
    c_.diag(18, s.line, s.column, std::to_string(s.line), std::to_string(s.column),
            std::to_string(extra));
  else
    c_.diag(number, s.line, s.column, std::to_string(s.line), std::to_string(s.column));
  return kCmpRunFatal;
}

int Vm::run(bool derivatives) {
  const double miss = missing_dot();
  for (double* v : reset_numbers_) *v = miss;
  for (const auto& [text, length] : reset_texts_) std::memset(text, ' ', static_cast<size_t>(length));
  int code = kCmpRunOk;
  long loops = 0;
  link_stack_.clear();
  const Instr* const base = derivatives ? code_.data() : code_base_.data();
  const Instr* ip = base;
  const long limit = c_.loop_limit;
  for (;;) {
    const Instr& in = *ip++;
    switch (in.op) {
      case kMov: *in.d = *in.a; break;
      case kNeg: {
        const double v = *in.a;
        *in.d = v != v ? v : -v;
        break;
      }
      case kAdd: *in.d = *in.a + *in.b; break;
      case kSub: *in.d = *in.a - *in.b; break;
      case kMul: *in.d = *in.a * *in.b; break;
      case kDiv: {
        const double y = *in.b;
        if (y == 0) {
          div_zero_ = true;
          *in.d = std::nan("");
        } else {
          *in.d = *in.a / y;
        }
        break;
      }
      case kPow: {
        const double x = *in.a, y = *in.b;
        if (x != x) *in.d = x;
        else if (y != y) *in.d = y;
        else if (y == 2) *in.d = x * x;
        else if (y == -1) *in.d = recip(x);
        else if (y == -2) *in.d = recip2(x);
        else *in.d = std::pow(x, y);
        break;
      }
      case kEq: *in.d = compare(*in.a, *in.b) == 0; break;
      case kNe: *in.d = compare(*in.a, *in.b) != 0; break;
      case kLt: *in.d = compare(*in.a, *in.b) < 0; break;
      case kLe: *in.d = compare(*in.a, *in.b) <= 0; break;
      case kGt: *in.d = compare(*in.a, *in.b) > 0; break;
      case kGe: *in.d = compare(*in.a, *in.b) >= 0; break;
      case kAnd: *in.d = truthy(*in.a) && truthy(*in.b); break;
      case kOr: *in.d = truthy(*in.a) || truthy(*in.b); break;
      case kNot: *in.d = !truthy(*in.a); break;
      case kMinM: {
        const double x = *in.a, y = *in.b;
        *in.d = x != x ? y : y != y ? x : (x < y ? x : y);
        break;
      }
      case kMaxM: {
        const double x = *in.a, y = *in.b;
        *in.d = x != x ? y : y != y ? x : (x > y ? x : y);
        break;
      }
      case kAddM: {
        const double x = *in.a, y = *in.b;
        *in.d = x != x ? y : y != y ? x : x + y;
        break;
      }
      case kSel: *in.d = truthy(*in.a) ? *in.b : *in.c; break;
      case kFn1: {
        const double x = *in.a;
        *in.d = x != x ? x : eval_fn(in.fn, x, 0, 0);
        break;
      }
      case kFn2: {
        const double x = *in.a, y = *in.b;
        *in.d = x != x ? x : y != y ? y : eval_fn(in.fn, x, y, 0);
        break;
      }
      case kFn3: {
        const double x = *in.a, y = *in.b, z = *in.c;
        *in.d = x != x ? x : y != y ? y : z != z ? z : eval_fn(in.fn, x, y, z);
        break;
      }
      case kMiss: *in.d = std::isnan(*in.a) ? 1 : 0; break;
      case kLde:
      case kSte: {
        const double x = *in.a;
        const auto& cells = array_cells[in.aux];
        const double k = x - c_.arrays_[in.aux].lower;
        if (!(k >= 0 && k < static_cast<double>(cells.size()))) return fatal(20, in.stmt, 0);
        const size_t at = static_cast<size_t>(k);
        if (in.op == kLde) *in.d = *cells[at];
        else *cells[at] = *in.b;
        break;
      }
      case kJmp: ip = base + in.aux; break;
      case kBjmp:
        if (++loops > limit) return fatal(19, in.stmt, limit);
        ip = base + in.aux;
        break;
      case kJf:
        if (!truthy(*in.a)) ip = base + in.aux;
        break;
      case kJt:
        if (truthy(*in.a)) ip = base + in.aux;
        break;
      case kLink:
        if (static_cast<int>(link_stack_.size()) >= c_.link_depth)
          return fatal(18, in.stmt, c_.link_depth);
        link_stack_.push_back(static_cast<int>(ip - base));
        ip = base + in.aux;
        break;
      case kRet:
        if (link_stack_.empty()) return code;
        ip = base + link_stack_.back();
        link_stack_.pop_back();
        break;
      case kStop: return kCmpRunStop;
      case kDel: return code > kCmpRunDelete ? code : kCmpRunDelete;
      case kAbort:
        c_.diag(21, c_.stmts_[in.stmt].line, 0, std::to_string(c_.stmts_[in.stmt].line));
        return kCmpRunFatal;
      case kPut:
        if (!put(in.aux, in.stmt)) return kCmpRunFatal;
        break;
      case kFile:
        // The file is opened at the first PUT that writes to it.
        target_mode_ = in.fn;
        target_path_ = c_.texts_[in.aux];
        target_stmt_ = in.stmt;
        break;
      case kInput: {
        const int r = c_.input_run ? c_.input_run(in.aux) : kCmpRunOk;
        if (r != kCmpRunOk) return r;
        break;
      }
      case kStr: {
        const int r = char_op(in.aux, in.d);
        if (r >= kCmpRunFatal) return r;
        if (r > code) code = r;
        break;
      }
      case kChk: {
        const double v = *in.d;
        if (std::isfinite(v)) break;
        if (qor_is_missing(v)) {
          // A piece of a longer expression: the whole counts it.
          if (in.aux == 0) ++c_.stmts_[in.stmt].missing, ++c_.missing_results_;
          break;
        }
        fault(in.stmt, div_zero_);
        div_zero_ = false;
        *in.d = miss;
        if (code < kCmpRunMath) code = kCmpRunMath;
        break;
      }
      case kEnd:
      default:
        return code;
    }
  }
}

namespace {

// A value as list output writes it: a number in its variable's format or
// as BEST12. does, without the blanks that pad it (a negative zero as 0),
// a text cut to its format's width, without trailing blanks.
std::string list_text(const CmpSymbol* sym, const CmpFormat* fmt) {
  if (sym->type == '$') {
    std::string_view t(reinterpret_cast<const char*>(sym->value), static_cast<size_t>(sym->length));
    if (fmt != nullptr && fmt->kind == '$' && fmt->width > 0 && static_cast<size_t>(fmt->width) < t.size())
      t = t.substr(0, static_cast<size_t>(fmt->width));
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return std::string(t);
  }
  const double v = *sym->value;
  FormatSpec spec;  // BEST12.
  if (fmt != nullptr && fmt->kind != '$') {
    spec.kind = fmt->kind == 'F' ? FormatSpec::kFixed : FormatSpec::kBest;
    spec.width = fmt->width;
    spec.decimals = fmt->decimals;
  }
  return format_number_unpadded(v == 0 ? 0.0 : v, spec);
}

// A value in the width of the format written after its name: a number
// to the right of the field, a text to its left (cut or padded).
std::string field_text(const CmpSymbol* sym, const CmpFormat& fmt) {
  FormatSpec spec;
  spec.width = fmt.width;
  spec.decimals = fmt.decimals;
  if (sym->type == '$') {
    spec.kind = FormatSpec::kChar;
    std::string_view t(reinterpret_cast<const char*>(sym->value), static_cast<size_t>(sym->length));
    return format_text(t, spec);
  }
  spec.kind = fmt.kind == 'F' ? FormatSpec::kFixed : FormatSpec::kBest;
  const double v = *sym->value;
  return format_number(v == 0 ? 0.0 : v, spec);
}

}  // namespace

// The lines of a PUT statement: a line with a column pointer. A text or a
// value in list form is written at the pointer, which then moves one
// column past it; a value with a format after its name fills the format's
// width and the pointer moves just past it; @n moves the pointer to column
// n, +n moves it n columns on (back when negative, not before column 1);
// / starts a new line. Text written over earlier text replaces it; a
// line's trailing blanks are dropped.
constexpr size_t kPutColumns = 32767;

bool Vm::put(int list, int stmt) {
  std::string lines, line;
  size_t col = 0;
  auto place = [&](std::string_view t) {
    if (line.size() < col) line.append(col - line.size(), ' ');
    line.replace(col, std::min(t.size(), line.size() - col), t);
    col += t.size();
  };
  auto end_line = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines += line;
    lines += '\n';
    line.clear();
    col = 0;
  };
  auto list_value = [&](const CmpSymbol* sym, int format, bool named) {
    const CmpFormat* fmt = format >= 0 ? &c_.format_at(format) : nullptr;
    std::string t = named ? std::string(sym->name, static_cast<size_t>(sym->name_len)) + "=" : std::string();
    t += list_text(sym, fmt);
    place(t);
    ++col;
  };
  for (const PutPart& p : c_.puts_[static_cast<size_t>(list)]) {
    switch (p.kind) {
      case PutPart::kText:
        place(p.text);
        ++col;
        break;
      case PutPart::kNewline:
        end_line();
        break;
      case PutPart::kAt:
        col = p.count > 0 ? static_cast<size_t>(p.count - 1) : 0;
        break;
      case PutPart::kPlus:
        // The pointer stays within the columns a line has (32767), so that
        // no run of moves makes a line without bound.
        col = p.count < 0 && static_cast<size_t>(-p.count) > col
                  ? 0
                  : std::min<size_t>(col + static_cast<size_t>(static_cast<long>(p.count)), kPutColumns - 1);
        break;
      case PutPart::kAll:
      case PutPart::kNumeric:
      case PutPart::kCharacter: {
        const char type = p.kind == PutPart::kAll ? '*' : p.kind == PutPart::kNumeric ? 'n' : '$';
        for (const CmpSymbol* sym : c_.variables_of_type(type))
          list_value(sym, c_.put_format(sym->index), p.kind == PutPart::kAll);
        break;
      }
      default: {
        const CmpSymbol* sym = c_.syms_[static_cast<size_t>(p.sym)].get();
        if (p.format < 0) {
          // The format the variable has (FORMAT, ATTRIB), else BEST12.
          list_value(sym, c_.put_format(p.sym), p.kind == PutPart::kNamed);
          break;
        }
        if (p.kind == PutPart::kNamed) place(p.text + "=");
        place(field_text(sym, c_.format_at(p.format)));
        break;
      }
    }
  }
  end_line();
  return put_out(lines, stmt);
}

// Sends finished lines (each ended by a newline) to the log, the listing
// or the FILE statement's file: a file is replaced at the first write of
// the run to it unless MOD was given, and added to after that; one that
// cannot be opened is noted once and its lines go to the log. What a step
// writes is bounded: a million lines or 100 MB to the log and the listing
// (its report keeps a part of them only), ten million lines or 1 GB to
// files; a PUT that would pass a bound ends the run (false).
bool Vm::put_out(const std::string& lines, int stmt) {
  if (target_mode_ >= 2 && (!file_ || file_name_ != target_path_)) {
    file_.reset();
    file_name_ = target_path_;
    if (refused_.count(target_path_) == 0) {
      // Through the work folder's service: never through a link, never a
      // data set's own file.
      std::string why;
      const bool replace = target_mode_ == 2 && written_.count(target_path_) == 0;
      const int fd = open_work_file(c_.work_dir, target_path_, &why, replace);
      if (fd >= 0) file_.reset(::fdopen(fd, "a"));
      if (fd >= 0 && !file_) ::close(fd);
      if (file_) {
        written_.insert(target_path_);
      } else {
        refused_.insert(target_path_);
        c_.diag(26, c_.stmts_[static_cast<size_t>(target_stmt_)].line, 0, target_path_);
      }
    }
  }
  const long nlines = static_cast<long>(std::count(lines.begin(), lines.end(), '\n'));
  const StmtInfo& s = c_.stmts_[static_cast<size_t>(stmt)];
  if (target_mode_ >= 2 && file_) {
    c_.put_file_lines += nlines;
    c_.put_file_bytes += lines.size();
    if (c_.put_file_lines > kPutFileLines || c_.put_file_bytes > kPutFileBytes) {
      c_.diag(58, s.line, s.column, std::to_string(kPutFileLines), std::to_string(kPutFileBytes >> 20),
              std::to_string(s.line));
      return false;
    }
    std::fwrite(lines.data(), 1, lines.size(), file_.get());
    return true;
  }
  c_.put_log_lines += nlines;
  c_.put_log_bytes += lines.size();
  if (c_.put_log_lines > kPutLogLines || c_.put_log_bytes > kPutLogBytes) {
    c_.diag(56, s.line, s.column, std::to_string(kPutLogLines), std::to_string(kPutLogBytes >> 20),
            std::to_string(s.line));
    return false;
  }
  if (target_mode_ == 1) {
    for (size_t from = 0; from < lines.size();) {
      const size_t nl = lines.find('\n', from);
      print_file().write_line(lines.substr(from, nl - from));
      from = nl + 1;
    }
  } else {
    log_text(lines.substr(0, lines.size() - 1));
  }
  return true;
}

std::string Vm::listing() const {
  static const char* kNames[] = {
      "mov", "neg", "add", "sub", "mul", "div", "pow", "eq", "ne", "lt", "le", "gt", "ge",
      "and", "or", "not", "min", "max", "sum", "sel", "fn1", "fn2", "fn3", "miss", "lde",
      "ste", "jmp", "jf", "jt", "bjmp", "link", "ret", "stop", "del", "abort", "put", "file",
      "chk", "end", "str", "input"};
  auto opnd = [&](const Operand& o) -> std::string {
    switch (o.space) {
      case 1: return std::string(c_.syms_[o.index]->name, c_.syms_[o.index]->name_len);
      case 2: return "t" + std::to_string(o.index);
      case 3: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", consts[o.index]);
        return buf;
      }
      case 4: return "s" + std::to_string(o.index);
      case 5: return "'" + c_.text_at(o.index) + "'";
      default: return "";
    }
  };
  static const char* kCharNames[] = {"store", "cat", "substr", "cfn", "numchar", "charnum",
                                     "cmp", "sfn", "csel", "celem", "cste", "substore"};
  std::ostringstream out;
  for (size_t k = 0; k < src.size(); ++k) {
    const InstrSrc& in = src[k];
    out << k << ' ' << kNames[in.op];
    if (in.op == kFn1 || in.op == kFn2 || in.op == kFn3) out << ' ' << fn_info(in.fn).name;
    if (in.op == kStr) {
      const CharInstr& ci = cops[static_cast<size_t>(in.aux)];
      out << ' ' << kCharNames[ci.op];
      for (const Operand* o : {&in.d, &ci.d, &ci.a, &ci.b, &ci.c})
        if (o->space != 0) out << ' ' << opnd(*o);
      out << '\n';
      continue;
    }
    for (const Operand* o : {&in.d, &in.a, &in.b, &in.c})
      if (o->space != 0) out << ' ' << opnd(*o);
    if (in.op >= kLde && in.op <= kLink) out << " @" << in.aux;
    out << '\n';
  }
  return out.str();
}

}  // namespace qor::host::cmp
