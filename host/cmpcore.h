// The programming-statement compiler: parses programming statements into a
// flat statement form (assignments, jumps, labels, LINK/RETURN and the other
// actions), keeps the symbol table, makes symbolic derivatives of any order
// by differentiating each assignment in place, and generates a register
// program over doubles that runs once per observation without re-reading
// text.
//
// Expressions are a hash-consed graph simplified as it is built: the
// user's expressions only where no value can change (constants folded), the
// derivative code also by dropping the zero and unit terms it makes, so
// that it has no zero terms; common subexpressions of an assignment and its
// derivatives are computed once.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/cmp.h"
#include "host/tokenize.h"

namespace qor::host::cmp {

// Message set of the compiler.
constexpr int kMsgSet = 139;

// Operations of expression nodes. The character operations (from CConst
// on) have character values or character operands; they are computed by
// the character evaluator (cmpchar.cc) and carry no derivatives.
enum class Op : uint8_t {
  Const, Sym, Elem, Neg, Add, Sub, Mul, Div, Pow,
  Eq, Ne, Lt, Le, Gt, Ge, And, Or, Not,
  MinM, MaxM, AddM,            // missing-ignoring MIN, MAX and SUM
  Select,                      // a ? b : c (a true when non-zero and not missing)
  Fn,                          // function fn of one or two arguments
  // character values
  CConst,                      // text constant sym of the compiler's table
  Cat,                         // a || b
  Substr,                      // SUBSTR(a, b[, c]): b, c numbers (c -1: to the end)
  CFn,                         // character function fn (CharFn) of a[, b[, c]]
  NumChar,                     // number a as text by format sym (PUT, or the conversion)
  CSelect,                     // a ? b : c with character b and c
  // numbers from character values
  CharNum,                     // text a read by informat sym (INPUT, or the conversion)
  SCmp,                        // comparison fn (CmpKind) of texts a and b
  SFn,                         // numeric function fn (CharFn) of texts a[, b]
};

// Character functions (Op::CFn with character results, Op::SFn with
// numeric ones).
enum CharFn : uint8_t {
  kCfTrim, kCfLeft, kCfRight, kCfStrip, kCfUpcase, kCfLowcase, kCfCompress, kCfScan,
  kCfInputText,                // INPUT with a $ informat: the leading w characters
  kSfLength, kSfIndex, kSfMissing, kSfVerify,
};

// Comparisons of texts (Op::SCmp): the kind, plus kCmpTruncated for the
// ":" forms that compare the shorter length only.
enum CmpKind : uint8_t { kCmpEq, kCmpNe, kCmpLt, kCmpLe, kCmpGt, kCmpGe, kCmpTruncated = 8 };

// True for the operations whose value is character.
inline bool char_op(Op op) {
  return op == Op::CConst || op == Op::Cat || op == Op::Substr || op == Op::CFn ||
         op == Op::NumChar || op == Op::CSelect;
}

// Functions (Op::Fn). Derivatives are known for the ones marked in cmpfunc.cc.
enum Fn : uint8_t {
  kFnExp, kFnLog, kFnLog10, kFnLog2, kFnSqrt, kFnAbs, kFnSin, kFnCos, kFnTan,
  kFnArsin, kFnArcos, kFnAtan, kFnSinh, kFnCosh, kFnTanh, kFnInt, kFnRound,
  kFnCeil, kFnFloor, kFnSign, kFnGamma, kFnLgamma, kFnDigamma, kFnTrigamma,
  kFnProbnorm, kFnProbit, kFnErf, kFnErfc, kFnNpdf, kFnMissing,
  // two arguments
  kFnMod, kFnPolyg, kFnProbchi, kFnProbgam, kFnProbt, kFnBeta, kFnLbeta,
  kFnDgamma, kFnDchi, kFnDt, kFnRound2, kFnProbbeta3, kFnProbf3, kFnDbeta3,
  kFnDf3, kFnCount
};

struct Node {
  Op op;
  uint8_t fn = 0;
  uint16_t depth = 1;              // longest path to a leaf (capped at 65535)
  int32_t a = -1, b = -1, c = -1;  // children (or array number for Elem in a)
  int32_t sym = -1;                // Sym; CConst: text; NumChar, CharNum: format
  double value = 0;                // Const
};

// An array: its element symbols and lower bound.
struct Array {
  std::string name;
  std::vector<int> elems;
  int lower = 1;
  int base_array = -1;             // for derivative arrays: the array they derive
  bool character = false;          // elements are character variables
};

// The format of a conversion between numbers and texts: BESTw., w.d or $w.
struct CmpFormat {
  char kind = 'B';                 // 'B' best, 'F' fixed w.d, '$' character
  int width = 12;
  int decimals = 0;
};

// Items of the flat statement form. SubstrStore replaces characters of a
// character variable: target the variable, expr the text, index the first
// position and put the count (a node, -1 to the end).
enum class ItemKind : uint8_t {
  Assign, Jump, JumpFalse, JumpTrue, BackJump, Label, Link, Return, Stop, Delete,
  Abort, Put, File, ArrayStore, SubstrStore, Input
};

// A part of a PUT statement. A value without a format (and a text) is
// written in list form: at the column pointer, which then moves one column
// past it; a value with a format fills the format's width (numbers to the
// right, texts to the left) and the pointer moves just past the field.
struct PutPart {
  enum Kind {
    kText, kValue, kNamed, kNewline,
    kAt,                           // @n: the pointer to column n (in count)
    kPlus,                         // +n: the pointer n columns on (back when negative)
    kAll,                          // _ALL_: every variable, in named form
    kNumeric, kCharacter,          // _NUMERIC_, _CHARACTER_: their values
  };
  int kind;
  std::string text;
  int sym = -1;
  int format = -1;                 // the format written after the name, -1 none
  int count = 0;                   // kAt, kPlus
};

struct Item {
  ItemKind kind;
  int stmt = 0;                    // statement number (for notes)
  int target = -1;                 // Assign: symbol; ArrayStore: array; jumps, Link: label
  int expr = -1;                   // value or condition
  int index = -1;                  // ArrayStore: index expression
  int put = -1;                    // Put: part list; File: path text; Input: the caller's statement
  int extra = -1;                  // SubstrStore: the count (-1 to the end)
  bool spill = false;              // Assign: a piece of a longer expression (no missing-value count)
};

// A source statement: where it is, and its run-time counts.
struct StmtInfo {
  int line = 0;
  int column = 0;
  std::string text;                // as written
  long missing = 0;                // missing values generated
  long faults = 0;                 // arithmetic faults (division by zero, invalid arguments)
  bool noted = false;              // the first fault has been logged
  bool invalid_noted = false;      // the first text that is no number has been logged
  std::set<int> fatal_noted;       // the run-stopping messages logged for it
};

struct Diagnostic {
  int number;
  int line;
  int column;
  std::string text;
};

// Derived symbol key: base symbol and the sorted multiset of inputs.
struct DerivKey {
  int base;
  std::vector<int> wrt;
  bool operator<(const DerivKey& o) const {
    return base != o.base ? base < o.base : wrt < o.wrt;
  }
};

// A key looked up without a copy of its inputs.
struct DerivKeyRef {
  int base;
  const std::vector<int>& wrt;
};

struct DerivKeyLess {
  using is_transparent = void;
  static bool less(int a, const std::vector<int>& aw, int b, const std::vector<int>& bw) {
    return a != b ? a < b : aw < bw;
  }
  bool operator()(const DerivKey& a, const DerivKey& b) const { return less(a.base, a.wrt, b.base, b.wrt); }
  bool operator()(const DerivKey& a, const DerivKeyRef& b) const { return less(a.base, a.wrt, b.base, b.wrt); }
  bool operator()(const DerivKeyRef& a, const DerivKey& b) const { return less(a.base, a.wrt, b.base, b.wrt); }
};

class Vm;
struct Deriver;

class Compiler {
 public:
  Compiler();
  ~Compiler();

  // Where FILE may write and INCLUDE may read; limits.
  std::filesystem::path work_dir = ".";
  std::filesystem::path program_dir = ".";
  long loop_limit = 10'000'000;    // backward jumps per run
  int link_depth = 64;             // nested LINKs
  bool log_messages = true;        // also write diagnostics to the host log
  int trace_level = 0;             // FLOW (1), PRINT (2), TRACE (3): cmpexlg traces the runs
  void* data = nullptr;            // the input data set named in the procedure statement
  void* otb_manager = nullptr;     // where the listings go (cmpinit)
  int32_t* error_cell = nullptr;   // counters the caller reads (cmpinit)
  int32_t* warning_cell = nullptr;

  // INPUT statements (the DATA step): input_statement is asked, when the
  // statement that begins at line and column is lowered, for the caller's
  // number of it (-1: refused, with the caller's message); input_run runs
  // that statement when it is reached and returns 0 or a run code. Without
  // them INPUT is no statement of the programs.
  std::function<int(int line, int column)> input_statement;
  std::function<int(int statement)> input_run;

  // The variables of the input data set, known while statements are parsed:
  // 'n' or '$' (with the text's length) for a variable, 0 for another name.
  // A name's first use takes its type from here.
  std::function<char(std::string_view name, int* length)> data_type;

  // Parses statements; returns the number of errors found (0 = success).
  int parse(std::string_view text, int first_line = 1);
  // The same for statements already split into tokens (ending with kTokEnd).
  int parse_tokens(std::vector<Token> tokens);

  // Symbols. A symbol's type is decided by its first use: a variable of the
  // input data set has the variable's type; otherwise the first assignment,
  // LENGTH, RETAIN or ARRAY statement decides, and a variable first read is
  // numeric. The caller's declarations may leave it open (' ').
  CmpSymbol* find(std::string_view name);
  CmpSymbol* declare(std::string_view name, int kind, char type);
  // Binds a symbol to the caller's storage: a double (size 8) or a text of
  // size bytes. A symbol the program uses with the other type is returned
  // unbound; its type tells the caller.
  CmpSymbol* bind(std::string_view name, int kind, double* cell, int size = 8);
  CmpSymbol* symbol(int index) { return syms_[index].get(); }
  int symbol_count() const { return static_cast<int>(syms_.size()); }
  CmpSymbol* first_symbol();
  // The program's variables known so far, in the order they
  // were first named: 'n' the numeric ones, '$' the character ones, '*'
  // all (the automatic _N_ and _ERROR_ and joined names such as MODEL.y
  // left out).
  std::vector<CmpSymbol*> variables_of_type(char type);
  // Whether the names the program makes (its variables that are not
  // variables of its input data, and its arrays) keep to the host's name
  // rule; each that does not is logged (100/73).
  bool made_names_fit();

  // Lists (capacity grows as needed).
  void list_reserve(CmpList* list, int capacity);
  void list_add(CmpList* list, CmpSymbol* s);
  void list_by_prefix(CmpList* list, std::string_view prefix);
  // The program's symbols of a kind (-1 any) having every flag bit of
  // flags (-1 any).
  void list_by_kind(CmpList* list, int kind, int flags = -1);
  int list_remove(CmpList* list, int position);

  // Flow analysis: read/assigned marks, uninitialised variables (noted
  // once each; they are missing when read). Returns the errors.
  int analyse();
  // Sets kCmpAssigned and kCmpRead on the symbols the program assigns and
  // reads; parse_tokens calls it so callers see them before cmpdfla.
  void mark_usage();
  // Counts for cmpchck: errors, uninitialised variables, unsupported derivatives.
  int errors() const { return errors_; }
  int uninitialised() const { return uninit_; }
  bool lag_state() const { return lag_; }

  // Symbolic derivatives of outputs with respect to vars into rec (its arrays
  // belong to the compiler). Returns 0, or 1 when a derivative is not available.
  int derive(CmpDeriv* rec, const CmpList* outputs, const CmpList* vars, int kind);

  // The symbols the outputs' values are computed from (transitively).
  void referenced(const CmpList* outputs, CmpList* into);
  // Appends to a first-derivative record the second derivatives of its
  // expressions: var_index = number of variables + j1 (j1 + 1) / 2 + j2, j2 <= j1.
  int append_second(CmpDeriv* rec, const CmpList* vars);
  // Per symbol, the variables its value depends on (for listings).
  std::string dependencies();
  // A symbol holding a constant (kind 'l').
  CmpSymbol* literal(const std::string& text);
  // A start-value list of count values (owned by the compiler).
  CmpValueList* start_values(int count);

  // Generates the run program. Returns errors.
  int generate();
  // Before a pass: re-reads value cells; resets the per-pass state.
  void start_pass();
  // The values the program keeps from one run to the next (RETAIN, sum
  // statements, initialised arrays): the cells of the kept variables
  // (a text takes its length rounded up to doubles) and of the
  // derivatives of the kept numbers. state_size counts doubles;
  // state_save and state_load copy them out and back in;
  // state_clear_derivatives sets to 0 those derivatives taken with
  // respect to any of the symbols wrt (symbol indexes).
  // A variable's label (LABEL statement); empty when it has none.
  void set_label(int sym, const std::string& text) { labels_[sym] = text; }
  std::string label_of(int sym) const {
    auto it = labels_.find(sym);
    return it == labels_.end() ? std::string() : it->second;
  }
  int state_size();
  void state_save(double* to);
  void state_load(const double* from);
  void state_clear_derivatives(const std::vector<int>& wrt);
  // Runs the program once: 0 or a run code. Without derivatives the
  // derivative code is skipped (their symbols keep earlier values).
  int run(bool derivatives = true);
  // Missing-value and fault notes (once per statement, with counts).
  void report_missing();
  // The missing values the statements have generated so far.
  long missing_results() const { return missing_results_; }
  // Running over blocks of observations (host/cmpblock.cc). block_plan
  // prepares it for the code with or without derivatives: in_cells take
  // their values from columns, out_cells are read back into columns, and
  // fixed_cells gets the other cells the program reads, whose values must
  // not change during a block. Returns a plan number, or -1 when the
  // program is not a straight sequence of computations that depends on its
  // inputs alone. block_run runs a plan over count observations; flags[r]
  // is 1 where observation r must be run again by run() (it faults, counts
  // a missing value, divides by zero, compares or yields a missing value).
  // Returns 0, or -1 when the plan no longer holds.
  int block_plan(bool derivatives, const std::vector<double*>& in_cells,
                 const std::vector<double*>& out_cells, std::vector<double*>* fixed_cells);
  int block_run(int plan, int count, const double* const* in_cols, double* const* out_cols,
                uint8_t* flags);

  // Diagnostics made so far.
  const std::vector<Diagnostic>& diagnostics() const { return diags_; }
  int last_fault_stmt() const { return last_fault_stmt_; }
  // The number of instructions of the generated program (for listings, tests).
  size_t code_size() const;
  std::string listing() const;
  const std::vector<StmtInfo>& statements() const { return stmts_; }

  // Character values: a character symbol has `length` bytes of text,
  // blank-padded, at its value address.
  void make_char(int s, int length);
  // The symbol named: created when new, its type decided when still open:
  // how 'r' a read (the data set's type, else numeric), 'n' a numeric
  // assignment, '$' a character one of the given length.
  int symbol_of(std::string_view name, char how, int length = 8);
  char type_of(int node) const;                  // 'n' or '$'
  int text_length(int node) const;               // length of a character node's value
  int text_const(const std::string& text);       // a CConst node
  int format(const CmpFormat& f);                // index of a conversion format
  const std::string& text_at(int k) const { return text_consts_[static_cast<size_t>(k)]; }
  const CmpFormat& format_at(int k) const { return formats_[static_cast<size_t>(k)]; }
  // The format PUT writes a variable in (FORMAT and ATTRIB FORMAT=), -1 none.
  void set_put_format(int s, int format) { put_formats_[s] = format; }
  // The same from a format's text ("8.2", "BEST12.", "$10.") for a variable
  // the program has (the DATA step's FORMAT statements); false otherwise.
  bool put_in_format(std::string_view name, const std::string& text);
  int put_format(int s) const {
    const auto it = put_formats_.find(s);
    return it == put_formats_.end() ? -1 : it->second;
  }
  bool is_char(int s) const { return syms_[static_cast<size_t>(s)]->type == '$'; }
  bool typed(int s) const { return syms_[static_cast<size_t>(s)]->type != ' '; }

  // Listings (cmplist.cc): rows of the tables, and a table of the output
  // manager (the log without one).
  struct Assignment {
    int item;                      // the statement item
    int target;                    // symbol (array when `array`)
    int expr;
    bool array;
  };
  std::vector<Assignment> assignments();   // with the derivative assignments, in run order
  std::string symbol_name(int s) const;
  std::string expr_text(int node) const;
  std::vector<std::vector<std::string>> statement_rows() const;
  std::vector<std::vector<std::string>> program_rows();
  std::vector<std::vector<std::string>> dependency_rows();
  std::vector<std::vector<std::string>> xref_rows() const;
  std::vector<std::vector<std::string>> derivative_rows(const CmpDeriv* rec);
  std::vector<std::vector<std::string>> code_rows() const;
  // The symbols an assigned symbol's value is computed from, directly.
  std::vector<int> reads_of(int sym);
  // Calls leaf for each symbol, element and constant node of the expression
  // (an element's index expression is walked too).
  void for_leaves(int expr, const std::function<void(const Node&)>& leaf) const;
  std::vector<double> constants_of(int sym);
  void print_table(const char* name, void* label, const char* title, const std::vector<std::string>& columns,
                   const std::vector<std::vector<std::string>>& rows);
  // Dependencies walked by cmpdeps / cmpndep (symbols, constants as literals).
  std::map<int, std::vector<CmpSymbol*>> walked_deps;
  long trace_lines = 0;            // lines cmpexlg wrote
  long put_log_lines = 0;          // lines PUT wrote to the log
  size_t put_log_bytes = 0;        // and their bytes
  long put_file_lines = 0;         // lines PUT wrote to files
  size_t put_file_bytes = 0;       // and their bytes

  // ---- used by the parts of the compiler ----
  void diag(int number, int line, int column, const std::string& a = "",
            const std::string& b = "", const std::string& c = "");
  int sym_index(std::string_view name, bool create);
  int hidden_symbol();
  int add_stmt(int line, int column, const std::string& text = "");
  int new_label() { return n_labels_++; }
  int konst(double v);
  int sym_node(int s);
  // An operation, folded where no value or note can change (cmpcore.cc).
  int mk(Op op, int a, int b = -1, int c = -1);
  // A character operation (or a number from texts): no folding.
  int mk_char(Op op, int a, int b = -1, int c = -1, uint8_t fn = 0, int sym = -1);
  int fn(int f, int a, int b = -1, int c = -1);
  int elem(int array, int index);
  const Node& node(int id) const { return nodes_[id]; }
  bool is_const(int id, double v) const {
    return nodes_[id].op == Op::Const && nodes_[id].value == v;
  }
  std::vector<Item>& items() { return items_; }
  std::vector<Array>& arrays() { return arrays_; }
  std::vector<std::vector<PutPart>>& puts() { return puts_; }
  std::vector<std::string>& texts() { return texts_; }
  std::vector<bool>& retained() { return retained_; }
  int& errors_ref() { return errors_; }

 private:
  friend class Vm;
  friend struct Deriver;
  friend struct Generator;
  struct NodeHash {
    size_t operator()(const Node& n) const;
  };
  struct NodeEq {
    bool operator()(const Node& x, const Node& y) const;
  };
  int intern(const Node& n);
  int new_symbol(std::string_view name, std::string key, bool hidden);
  int last_visible_ = -1;          // the last symbol of the chain of visible ones
  struct Member {
    std::vector<int> wrt;
    int expr = -1;
    int target = -1;               // derived symbol, or derived array for array stores
  };
  std::vector<Member> members_of(const Item& it, const std::vector<std::vector<int>>& closure,
                                 std::map<int, Deriver>* derivers);
  void settle();
  // Walks, flow-insensitively, from the symbols in work to everything any
  // assignment of a reached symbol reads; marks each in reached and calls
  // on_read for each symbol read that was not reached before.
  void reach(std::vector<bool>* reached, std::vector<int> work, const std::function<void(int)>& on_read);
  int derived_symbol(int base, const std::vector<int>& wrt);
  int derived_array(int array, const std::vector<int>& wrt);
  int store_array(int derived);
  void compute_deps();
  int too_many_derivatives(CmpDeriv* rec, int variables, int most);

  std::vector<std::unique_ptr<CmpSymbol>> syms_;
  std::deque<std::string> names_;
  std::deque<double> cells_;
  std::deque<std::vector<double>> text_cells_;     // texts of character symbols (8-byte aligned)
  std::vector<std::string> text_consts_;
  // Bytes of the character variables' texts; beyond kMaxTextBytes a new
  // variable gets one byte and the parse reports the program too large.
  size_t text_bytes_ = 0;
  bool text_overflow_ = false;
  std::unordered_map<std::string, int> text_index_;
  std::vector<CmpFormat> formats_;
  std::unordered_map<int, int> put_formats_;
  std::unordered_map<std::string, int> by_name_;
  std::vector<bool> retained_;
  std::vector<bool> hidden_;
  std::vector<Node> nodes_;
  std::unordered_map<Node, int, NodeHash, NodeEq> interned_;
  std::vector<Item> items_;
  std::vector<Array> arrays_;
  std::vector<std::vector<PutPart>> puts_;
  std::vector<std::string> texts_;
  std::vector<StmtInfo> stmts_;
  long missing_results_ = 0;
  std::vector<Diagnostic> diags_;
  int n_labels_ = 0;
  int errors_ = 0;
  int uninit_ = 0;
  std::set<int> noted_uninit_;     // variables noted as never given a value
  bool lag_ = false;
  int last_fault_stmt_ = -1;
  // The kept cells (state_size): address and bytes, built on first use
  // after the code is generated.
  struct StateCell {
    char* at;
    size_t bytes;
    int sym;
  };
  std::vector<StateCell> state_cells_;
  std::map<int, std::string> labels_;
  bool state_known_ = false;
  void state_collect();

  // Derivatives: requested input sets, derived symbols and their keys.
  std::vector<int> inputs_;                        // symbols derivatives are taken against
  std::vector<std::vector<int>> requested_;        // multisets (sorted) asked for
  std::vector<bool> derived_;                      // symbols whose derivatives the outputs need
  std::map<DerivKey, int, DerivKeyLess> dsym_;
  std::unordered_map<int, DerivKey> dsym_key_;     // derived symbol -> key
  std::map<DerivKey, int, DerivKeyLess> darr_;
  std::unordered_map<int, DerivKey> darr_key_;     // derived array -> key
  std::unordered_map<int, int> store_twin_;        // derived array -> the array its stores write
  int sink_ = -1;                                  // where stores of an input's derivative go
  std::vector<std::vector<bool>> deps_;            // per symbol: depends on input k
  std::vector<bool> zero_;                         // derived symbols known to be zero
  bool deriv_error_ = false;
  // Above 0 while derivative code is made: mk drops its zero and unit terms.
  int zero_terms_ = 0;

  std::deque<std::vector<int16_t>> i16_store_;   // index arrays of derivative records
  std::deque<std::vector<uint8_t>> u8_store_;
  std::deque<std::vector<double>> f64_store_;
  std::deque<CmpValueList> value_lists_;
  std::vector<bool> put_reads_;
  void usage(std::vector<bool>* assigned, std::vector<bool>* read,
             std::vector<bool>* first_read_before_assign) const;
  std::unique_ptr<Vm> vm_;
  std::vector<CmpList*> owned_lists_;
};

// Symbolic differentiation of expressions with respect to one input q.
struct Deriver {
  Compiler& c;
  int q;
  std::vector<int> memo;               // by node: its derivative's node, -1 not yet made
  bool failed = false;
  std::string failed_fn;
  int failed_arg = 0;

  int d(int id);
  int pos_of(int input) const;
  bool depends(int base, const std::vector<int>& m) const;
  bool is_input(int s) const { return pos_of(s) >= 0; }
  int of_symbol(int s);
  int of_array(int array);
};

// The index after the expression that begins at toks[from] (0 when none
// does): where a procedure statement's expression ends. too_deep, when
// given, tells an expression nested beyond the reader's depth.
size_t expression_end(const std::vector<Token>& toks, size_t from, bool* too_deep = nullptr);

// The multisets of inputs whose derivatives must be computed: those asked
// for and all their subsets, smallest first.
std::vector<std::vector<int>> closure_of(const std::vector<std::vector<int>>& requested);

// Function table entries (cmpfunc.cc).
struct FnInfo {
  const char* name;
  int nargs;                       // 1 or 2 (3 for the three-argument ones)
};
const FnInfo& fn_info(int f);
int find_function(std::string_view name);  // -1 when unknown
double eval_fn(int f, double a, double b, double c);
// Derivative of fn(a[, b, c]) with respect to argument k (0-based) as an
// expression node, or -1 when it is not available.
int fn_partial(Compiler& c, int f, int a, int b, int cc, int k, int self);

}  // namespace qor::host::cmp
