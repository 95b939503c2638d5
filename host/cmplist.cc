// Listings of a compiled program as output tables: the statements as
// parsed ("Code Listing"), the compiled program with its derivative
// statements, dependencies, the cross reference, derivatives, the generated
// instructions and symbol lists. Each is one data table of the procedure's
// output manager; without a manager (a compiler made outside a procedure)
// the rows go to the log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/cmpcore.h"
#include "host/cmpvm.h"
#include "host/log.h"

namespace qor::host::cmp {

namespace {

// Maps the function codes of CFn and SFn nodes to the names expr_text prints in front of the
// argument list. An unknown code gives "?", so a listing still comes out rather than failing.
const char* char_fn_name(int fn) {
  switch (fn) {
    case kCfTrim: return "trim";
    case kCfLeft: return "left";
    case kCfRight: return "right";
    case kCfStrip: return "strip";
    case kCfUpcase: return "upcase";
    case kCfLowcase: return "lowcase";
    case kCfCompress: return "compress";
    case kCfScan: return "scan";
    case kCfInputText: return "input";
    case kSfLength: return "length";
    case kSfIndex: return "index";
    case kSfMissing: return "missing";
    case kSfVerify: return "verify";
    default: return "?";
  }
}

// Prints a constant as it would be written in the source. A missing value is a NaN whose bits 40
// to 47 hold a character: 0 or '.' prints as ".", while 'A' prints as ".A". Other numbers get up
// to 15 significant digits, so 0.1 stays "0.1" instead of showing its binary rounding, and two
// values that differ only beyond that print alike.
std::string number_text(double v) {
  if (std::isnan(v)) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const char code = static_cast<char>((bits >> 40) & 0xFF);
    return code == '.' || code == 0 ? "." : std::string(".") + code;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Rebuilds the written form of a format from its parts: kind '$' with width 8 gives "$8.", with
// width 0 "$."; kind 'B' with width 12 gives "best12."; any other kind is width, point, decimals,
// so 8 and 2 give "8.2" and 8 and 0 give "8.".
std::string format_text(const CmpFormat& f) {
  if (f.kind == '$') return "$" + (f.width > 0 ? std::to_string(f.width) : std::string()) + ".";
  if (f.kind == 'B') return "best" + std::to_string(f.width) + ".";
  return std::to_string(f.width) + "." + (f.decimals > 0 ? std::to_string(f.decimals) : std::string());
}

}  // namespace

// The name is built from pointer and length, so it does not rely on a terminating null. A name
// such as "#12" is listed as "_t12".
std::string Compiler::symbol_name(int s) const {
  const CmpSymbol* sym = syms_[static_cast<size_t>(s)].get();
  std::string name(sym->name, static_cast<size_t>(sym->name_len));
  if (!name.empty() && name[0] == '#') return "_t" + name.substr(1);  // a temporary of the compiler
  return name;
}

// Turns a node tree back into source-like text by recursion. The id must be a real node: absent
// children are negative, and nothing here checks for them, so the cases with optional arguments
// test before they recurse.
std::string Compiler::expr_text(int id) const {
  const Node& n = nodes_[static_cast<size_t>(id)];
  auto atom = [&](int k) {
    const Node& m = nodes_[static_cast<size_t>(k)];
    // Brackets depend on the kind of operand, not on operator precedence. The kinds listed here
    // print as a name, a literal or a call with its own brackets and can stand bare; the rest are
    // wrapped, so a + b * c prints as "a + (b * c)".
    const bool simple = m.op == Op::Const || m.op == Op::Sym || m.op == Op::Fn || m.op == Op::Elem ||
                        m.op == Op::CConst || m.op == Op::CFn || m.op == Op::SFn || m.op == Op::NumChar ||
                        m.op == Op::CharNum || m.op == Op::Substr || m.op == Op::MinM ||
                        m.op == Op::MaxM || m.op == Op::AddM;
    const std::string t = expr_text(k);
    // A negative constant is wrapped too, giving "x - (-2)" rather than two minus signs in a row.
    // A missing value compares false with 0 and stays bare.
    return simple && !(m.op == Op::Const && m.value < 0) ? t : "(" + t + ")";
  };
  auto infix = [&](const char* op) { return atom(n.a) + " " + op + " " + atom(n.b); };
  switch (n.op) {
    case Op::Const: return number_text(n.value);
    case Op::Sym: return symbol_name(n.sym);
    case Op::Elem: {
      std::string name = arrays_[static_cast<size_t>(n.a)].name;
      // An array name starting with '#' is cut to the part between its first two '#' marks, so
      // "#x#3" is listed as "x". With no second mark the rest of the name is kept.
      if (!name.empty() && name[0] == '#') name = name.substr(1, name.find('#', 1) - 1);
      return name + "[" + expr_text(n.b) + "]";
    }
    case Op::Neg: return "-" + atom(n.a);
    case Op::Add: return infix("+");
    case Op::Sub: return infix("-");
    case Op::Mul: return infix("*");
    case Op::Div: return infix("/");
    case Op::Pow: return infix("**");
    case Op::Eq: return infix("=");
    case Op::Ne: return infix("^=");
    case Op::Lt: return infix("<");
    case Op::Le: return infix("<=");
    case Op::Gt: return infix(">");
    case Op::Ge: return infix(">=");
    case Op::And: return infix("and");
    case Op::Or: return infix("or");
    case Op::Not: return "not " + atom(n.a);
    case Op::MinM: return "min(" + expr_text(n.a) + ", " + expr_text(n.b) + ")";
    case Op::MaxM: return "max(" + expr_text(n.a) + ", " + expr_text(n.b) + ")";
    case Op::AddM: return "sum(" + expr_text(n.a) + ", " + expr_text(n.b) + ")";
    case Op::Select:
    case Op::CSelect:
      // The condition needs no brackets between "if" and "then", but the branches go through atom,
      // so a nested choice is wrapped and each "else" can be matched to its "if".
      return "if " + expr_text(n.a) + " then " + atom(n.b) + " else " + atom(n.c);
    case Op::Fn: {
      std::string name = fn_info(n.fn).name;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n.fn == kFnRound2) name = "round";
      std::string t = name + "(" + expr_text(n.a);
      // A negative child id means the argument was not given, so the call is printed with one, two
      // or three arguments.
      if (n.b >= 0) t += ", " + expr_text(n.b);
      if (n.c >= 0) t += ", " + expr_text(n.c);
      return t + ")";
    }
    case Op::CConst: return "'" + text_consts_[static_cast<size_t>(n.sym)] + "'";
    case Op::Cat: return infix("||");
    case Op::Substr:
      return "substr(" + expr_text(n.a) + ", " + expr_text(n.b) + (n.c >= 0 ? ", " + expr_text(n.c) : "") + ")";
    case Op::CFn:
    case Op::SFn: {
      if (n.fn == kCfInputText) return "put(" + expr_text(n.a) + ", " + format_text(formats_[static_cast<size_t>(n.sym)]) + ")";
      std::string t = std::string(char_fn_name(n.fn)) + "(" + expr_text(n.a);
      if (n.b >= 0) t += ", " + expr_text(n.b);
      if (n.c >= 0) t += ", " + expr_text(n.c);
      return t + ")";
    }
    // The sym field means different things by node kind: a symbol for Sym, an entry of
    // text_consts_ for CConst, and here an entry of formats_.
    case Op::NumChar: return "put(" + expr_text(n.a) + ", " + format_text(formats_[static_cast<size_t>(n.sym)]) + ")";
    case Op::CharNum: return "input(" + expr_text(n.a) + ", " + format_text(formats_[static_cast<size_t>(n.sym)]) + ")";
    case Op::SCmp: {
      static const char* kOps[] = {"=", "^=", "<", "<=", ">", ">="};
      // The low three bits of fn pick the operator and must lie in 0 to 5 to stay inside the
      // table. The kCmpTruncated flag appends a colon, so operator 2 prints as "<" or, with the
      // flag, "<:".
      std::string op = kOps[n.fn & 7];
      if ((n.fn & kCmpTruncated) != 0) op += ":";
      return infix(op.c_str());
    }
  }
  return "?";
}

// Rows carry the statement's place in stmts_ plus one. Skipped parts leave gaps in the numbering
// on purpose of matching: the same numbers appear in program_rows, so the two listings can be read
// side by side.
std::vector<std::vector<std::string>> Compiler::statement_rows() const {
  std::vector<std::vector<std::string>> rows;
  for (size_t k = 0; k < stmts_.size(); ++k) {
    const StmtInfo& s = stmts_[k];
    if (s.text.empty()) continue;  // a part of a statement listed already
    rows.push_back({std::to_string(k + 1), std::to_string(s.line) + ":" + std::to_string(s.column), s.text});
  }
  return rows;
}

// Flattens the program into assignments in item order, with the derivative statements worked out
// for each one. The other listings build on it. The derivers map is shared by all items of one
// call, and each call computes everything again, so callers that need the result repeatedly should
// keep it.
std::vector<Compiler::Assignment> Compiler::assignments() {
  settle();
  const auto closure = closure_of(requested_);
  std::map<int, Deriver> derivers;
  std::vector<Assignment> out;
  for (size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    if (it.kind != ItemKind::Assign && it.kind != ItemKind::ArrayStore) continue;
    auto members = members_of(it, closure, &derivers);
    // Derivatives are listed in the reverse of the order members_of returns them, and ahead of the
    // assignment they belong to. That way the derivative of x = x * x still reads the old x.
    for (auto m = members.rbegin(); m != members.rend(); ++m) {
      if (is_const(m->expr, 0)) continue;
      // The zero_ table is indexed by symbol. For an array store the target is an array number, so
      // the test must stay limited to plain assignments.
      if (it.kind == ItemKind::Assign && zero_[static_cast<size_t>(m->target)]) continue;
      out.push_back({static_cast<int>(k), m->target, m->expr, it.kind == ItemKind::ArrayStore});
    }
    // The statement itself is listed even when its right side is a constant 0; the filters above
    // apply to derivatives.
    out.push_back({static_cast<int>(k), it.target, it.expr, it.kind == ItemKind::ArrayStore});
  }
  return out;
}

// Walks the items in order and prints each as a statement, with control flow reduced to gotos and
// labels. One assignment can give several rows, its derivatives first, all bearing the number and
// position of the source statement. Labels are numbered from 0 inside and from L1 in the listing.
std::vector<std::vector<std::string>> Compiler::program_rows() {
  std::vector<std::vector<std::string>> rows;
  std::map<int, std::vector<Assignment>> by_item;
  for (const Assignment& a : assignments()) by_item[a.item].push_back(a);
  auto label = [](int l) { return "L" + std::to_string(l + 1); };
  for (size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    // Looked up before the kind is known, so each item, labels included, must hold a valid
    // statement index.
    const StmtInfo& s = stmts_[static_cast<size_t>(it.stmt)];
    const std::string stmt = std::to_string(it.stmt + 1);
    const std::string at = std::to_string(s.line) + ":" + std::to_string(s.column);
    auto row = [&](const std::string& text) { rows.push_back({stmt, at, text}); };
    switch (it.kind) {
      case ItemKind::Assign:
      case ItemKind::ArrayStore:
        for (const Assignment& a : by_item[static_cast<int>(k)]) {
          std::string target;
          if (a.array) {
            std::string name = arrays_[static_cast<size_t>(a.target)].name;
            if (!name.empty() && name[0] == '#') name = name.substr(1, name.find('#', 1) - 1);
            // The subscript comes from the item because an Assignment carries none; derivative
            // stores therefore show the same subscript as the store they come from.
            target = name + "[" + expr_text(it.index) + "]";
          } else {
            target = symbol_name(a.target);
          }
          row(target + " = " + expr_text(a.expr) + ";");
        }
        break;
      case ItemKind::SubstrStore:
        row("substr(" + symbol_name(it.target) + ", " + expr_text(it.index) +
            (it.extra >= 0 ? ", " + expr_text(it.extra) : "") + ") = " + expr_text(it.expr) + ";");
        break;
      case ItemKind::Jump:
      case ItemKind::BackJump: row("goto " + label(it.target) + ";"); break;
      case ItemKind::JumpFalse: row("if not (" + expr_text(it.expr) + ") then goto " + label(it.target) + ";"); break;
      case ItemKind::JumpTrue: row("if " + expr_text(it.expr) + " then goto " + label(it.target) + ";"); break;
      case ItemKind::Label: rows.push_back({"", "", label(it.target) + ":"}); break;
      case ItemKind::Link: row("link " + label(it.target) + ";"); break;
      case ItemKind::Return: row("return;"); break;
      case ItemKind::Stop: row("stop;"); break;
      case ItemKind::Delete: row("delete;"); break;
      case ItemKind::Abort: row("abort;"); break;
      case ItemKind::Put: row("put ...;"); break;
      case ItemKind::Input: row("input ...;"); break;
      // For a File item the put field indexes texts_, whereas for a Put item it indexes puts_.
      case ItemKind::File: row("file '" + texts_[static_cast<size_t>(it.put)] + "';"); break;
    }
  }
  return rows;
}

// Visits the symbols, constants and array elements of an expression with an explicit stack,
// skipping negative ids. Children are pushed a, b, c and popped in reverse, so leaves arrive right
// to left: for x * 2 + 3 the 3 comes before the 2.
void Compiler::for_leaves(int expr, const std::function<void(const Node&)>& leaf) const {
  std::vector<int> stack{expr};
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    if (id < 0) continue;
    const Node& n = nodes_[static_cast<size_t>(id)];
    if (n.op == Op::Sym || n.op == Op::Const || n.op == Op::CConst) {
      leaf(n);
      continue;
    }
    // An element is reported as a leaf and its subscript is then searched as well. Its a field is
    // an array number, not a node id, and must not be pushed.
    if (n.op == Op::Elem) {
      leaf(n);
      stack.push_back(n.b);
      continue;
    }
    stack.push_back(n.a);
    stack.push_back(n.b);
    stack.push_back(n.c);
  }
}

// Collects the symbols read on the right sides of the assignments to sym, derivative statements
// included. The set makes the result free of duplicates and sorted by symbol number.
std::vector<int> Compiler::reads_of(int sym) {
  std::set<int> found;
  for (const Assignment& a : assignments()) {
    // Which element a subscript selects is not worked out here, so a store into an array counts as
    // assigning each of its elements, and below a read of one element counts as reading them all.
    const bool hits = a.array ? std::find(arrays_[static_cast<size_t>(a.target)].elems.begin(),
                                          arrays_[static_cast<size_t>(a.target)].elems.end(),
                                          sym) != arrays_[static_cast<size_t>(a.target)].elems.end()
                              : a.target == sym;
    if (!hits) continue;
    for_leaves(a.expr, [&](const Node& n) {
      if (n.op == Op::Sym) found.insert(n.sym);
      if (n.op == Op::Elem) found.insert(arrays_[static_cast<size_t>(n.a)].elems.begin(),
                                         arrays_[static_cast<size_t>(n.a)].elems.end());
    });
  }
  return std::vector<int>(found.begin(), found.end());
}

// Gathers the distinct numeric constants on the right sides of plain assignments to sym, in the
// order for_leaves meets them. Array stores are passed over, as their target is not a symbol
// number.
std::vector<double> Compiler::constants_of(int sym) {
  std::vector<double> out;
  for (const Assignment& a : assignments()) {
    if (a.array || a.target != sym) continue;
    for_leaves(a.expr, [&](const Node& n) {
      if (n.op == Op::Const && std::find(out.begin(), out.end(), n.value) == out.end()) out.push_back(n.value);
    });
  }
  return out;
}

// Gives one row per assigned symbol, placed at its first assignment, while reads_of merges the
// reads from all its assignments. A symbol that depends on itself appears in its own list.
std::vector<std::vector<std::string>> Compiler::dependency_rows() {
  std::vector<std::vector<std::string>> rows;
  std::set<int> listed;
  for (const Assignment& a : assignments()) {
    if (a.array || listed.count(a.target) != 0) continue;
    listed.insert(a.target);
    // Hidden symbols are dropped unless they have an entry in dsym_key_; the same rule filters the
    // symbols read.
    if (hidden_[static_cast<size_t>(a.target)] && dsym_key_.count(a.target) == 0) continue;
    std::string reads;
    for (int r : reads_of(a.target)) {
      if (hidden_[static_cast<size_t>(r)] && dsym_key_.count(r) == 0) continue;
      reads += (reads.empty() ? "" : " ") + symbol_name(r);
    }
    rows.push_back({symbol_name(a.target), reads});
  }
  return rows;
}

// Works from items_ directly instead of assignments(), so the lines are those of the source
// statements and derivative statements add nothing. Line numbers are kept in sets, so a symbol
// used twice on one line is listed once and the lines come out ascending.
std::vector<std::vector<std::string>> Compiler::xref_rows() const {
  std::vector<std::set<int>> assigned(syms_.size()), read(syms_.size());
  auto reads = [&](int root, int line) {
    std::vector<int> stack{root};
    while (!stack.empty()) {
      const int id = stack.back();
      stack.pop_back();
      if (id < 0) continue;
      const Node& n = nodes_[static_cast<size_t>(id)];
      if (n.op == Op::Sym) {
        read[static_cast<size_t>(n.sym)].insert(line);
        continue;
      }
      if (n.op == Op::Const || n.op == Op::CConst) continue;
      if (n.op == Op::Elem) {
        for (int e : arrays_[static_cast<size_t>(n.a)].elems) read[static_cast<size_t>(e)].insert(line);
        stack.push_back(n.b);
        continue;
      }
      stack.push_back(n.a);
      stack.push_back(n.b);
      stack.push_back(n.c);
    }
  };
  for (const Item& it : items_) {
    const int line = stmts_[static_cast<size_t>(it.stmt)].line;
    // All three fields are walked whatever the item's kind, so a field an item does not use must
    // hold a negative id.
    reads(it.expr, line);
    reads(it.index, line);
    reads(it.extra, line);
    // The kind decides what target means: a symbol here, an array for ArrayStore, a label for
    // jumps. Using it as a symbol without this test would index the wrong table.
    if (it.kind == ItemKind::Assign || it.kind == ItemKind::SubstrStore) assigned[static_cast<size_t>(it.target)].insert(line);
    if (it.kind == ItemKind::ArrayStore)
      for (int e : arrays_[static_cast<size_t>(it.target)].elems) assigned[static_cast<size_t>(e)].insert(line);
    if (it.kind == ItemKind::Put)
      for (const PutPart& p : puts_[static_cast<size_t>(it.put)])
        if (p.sym >= 0) read[static_cast<size_t>(p.sym)].insert(line);
  }
  auto lines = [](const std::set<int>& s) {
    std::string t;
    for (int l : s) t += (t.empty() ? "" : " ") + std::to_string(l);
    return t;
  };
  std::vector<std::vector<std::string>> rows;
  for (size_t s = 0; s < syms_.size(); ++s) {
    if (hidden_[s] || (assigned[s].empty() && read[s].empty())) continue;
    const CmpSymbol* sym = syms_[s].get();
    const std::string type = sym->type == '$' ? "Char " + std::to_string(sym->length) : "Num";
    rows.push_back({symbol_name(static_cast<int>(s)), type, lines(assigned[s]), lines(read[s])});
  }
  return rows;
}

// Lists, for each output symbol of the record, the expressions assigned to it. A derivative of a
// variable set in several statements gets one row for each, with the position of the source
// statement it was derived from.
std::vector<std::vector<std::string>> Compiler::derivative_rows(const CmpDeriv* rec) {
  std::map<int, std::vector<Assignment>> of;
  for (const Assignment& a : assignments())
    if (!a.array) of[a.target].push_back(a);
  std::vector<std::vector<std::string>> rows;
  for (int k = 0; k < rec->n_outputs; ++k) {
    const int s = rec->outputs.items[k]->index;
    const std::string name = symbol_name(s);
    auto it = of.find(s);
    if (it == of.end()) {
      // Never assigned: the derivative of a variable by itself.
      rows.push_back({name, "", number_text(*rec->outputs.items[k]->value)});
      continue;
    }
    for (const Assignment& a : it->second) {
      const StmtInfo& st = stmts_[static_cast<size_t>(items_[static_cast<size_t>(a.item)].stmt)];
      rows.push_back({name, std::to_string(st.line) + ":" + std::to_string(st.column), expr_text(a.expr)});
    }
  }
  return rows;
}

// Splits each line of listing() at its first space, so "add r1 r2" becomes "add" and "r1 r2". A
// line without a space goes whole into the first column and leaves the second empty.
std::vector<std::vector<std::string>> Compiler::code_rows() const {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(listing());
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find(' ');
    rows.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
  }
  return rows;
}

// Drives the output manager in a fixed order: create the table, define the columns, end them, open
// the output, send the rows, end them, close. A null label falls back to the title as the label
// text.
void Compiler::print_table(const char* name, void* label, const char* title,
                           const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows) {
  if (otb_manager == nullptr) {
    std::string text = std::string(title) + "\n";
    for (const auto& r : rows) {
      std::string line;
      for (const std::string& c : r) line += (line.empty() ? "  " : "  ") + c;
      text += line + "\n";
    }
    log_text(text);
    return;
  }
  auto handle = [](uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); };
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), handle(138, otbtxt(name, -1)),
                      handle(296, label != nullptr ? label : otbtxt(title, -1))};
  qor_otb_call(otb_manager, kOtbCreate, 6, mk);
  // The third argument was passed in as null and is read back here as the new table object.
  void* table = mk[2].value.address;
  // One text cell per column, as wide as its widest value.
  std::vector<std::vector<char>> cells(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    // Starting at 1 gives a column without any text a real buffer; longer values are cut at 32000
    // characters.
    size_t w = 1;
    for (const auto& r : rows)
      if (j < r.size()) w = std::max(w, r[j].size());
    w = std::min<size_t>(w, 32000);
    cells[j].assign(w, ' ');
    // The column names are written as their headings.
    OtbArgument c[] = {otb_int(103, kOtbString), handle(138, otbtxt(columns[j].c_str(), -1)),
                       otb_address(285, kOtbCell, cells[j].data()), otb_int(289, static_cast<int>(w)),
                       handle(296, otbtxt(columns[j].c_str(), -1))};
    qor_otb_call(table, kOtbColumn, 5, c);
  }
  qor_otb_call(table, kOtbEndColumns, 0, nullptr);
  const std::string templ = std::string("stat.cmp.") + name;
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                     handle(339, otbtxt(templ.c_str(), -1))};
  qor_otb_call(otb_manager, kOtbOpen, 3, o);
  // The open call hands back its own object in the first argument; closing needs this one, not the
  // table.
  void* opened = o[0].value.address;
  for (const auto& r : rows) {
    for (size_t j = 0; j < columns.size(); ++j) {
      // Blanks must go in first, because the buffer still holds the previous row: "stop;" written
      // over "return;" would otherwise read "stop;n;". Rows with fewer values than columns thus
      // show blank cells.
      std::fill(cells[j].begin(), cells[j].end(), ' ');
      if (j < r.size()) std::memcpy(cells[j].data(), r[j].data(), std::min(r[j].size(), cells[j].size()));
    }
    // The call takes no arguments, as the values are already in the column buffers, so it has to
    // follow the filling of all cells.
    qor_otb_call(table, kOtbRow, 0, nullptr);
  }
  qor_otb_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument cl[] = {otb_address(0, kOtbObject, opened)};
  qor_otb_call(otb_manager, kOtbClose, 1, cl);
}

}  // namespace qor::host::cmp
