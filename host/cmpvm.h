// The compiled form of a program: three-address instructions over doubles
// whose operands point straight at value cells, temporaries and constants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cmpcore.h"

namespace qor::host::cmp {

enum VmOp : uint8_t {
  kMov, kNeg, kAdd, kSub, kMul, kDiv, kPow, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr, kNot,
  kMinM, kMaxM, kAddM, kSel, kFn1, kFn2, kFn3, kMiss, kLde, kSte, kJmp, kJf, kJt, kBjmp,
  kLink, kRet, kStop, kDel, kAbort, kPut, kFile, kChk, kEnd,
  kStr,                // a character operation: aux names its CharInstr; d a numeric result
  kInput,              // the caller's INPUT statement aux
};

// Operand before its address is known: a symbol's cell, a temporary or a
// constant; character temporaries and constants for the character
// operations.
struct Operand {
  uint8_t space = 0;   // 0 none, 1 symbol, 2 temporary, 3 constant, 4 text temporary, 5 text constant
  int32_t index = 0;
};

// Character operations (kStr).
enum CharOp : uint8_t {
  kCsStore,            // d (a character symbol or text temporary) = a
  kCsCat,              // d = a || b
  kCsSubstr,           // d = SUBSTR(a, b[, c])
  kCsFn,               // d = character function fn of a[, b[, c]]
  kCsNumChar,          // d = number a by format aux
  kCsCharNum,          // number = text a by informat aux
  kCsCmp,              // number = comparison fn of texts a, b
  kCsSFn,              // number = numeric function fn of texts a[, b]
  kCsSelect,           // d = a ? b : c
  kCsElem,             // d = element a of character array aux
  kCsArrayStore,       // element a of character array aux = b
  kCsSubstrStore,      // characters b .. b + c - 1 of symbol d = a
};

struct CharInstr {
  uint8_t op;
  uint8_t fn = 0;
  int32_t stmt = 0;
  int32_t aux = 0;
  Operand d = {}, a = {}, b = {}, c = {};
};

struct Instr {
  uint8_t op;
  uint8_t fn = 0;
  int32_t stmt = 0;
  int32_t aux = 0;     // jump target (label, then instruction), array, put part list
  double* d = nullptr;
  const double* a = nullptr;
  const double* b = nullptr;
  const double* c = nullptr;
};

struct InstrSrc {
  uint8_t op;
  uint8_t fn = 0;
  uint8_t deriv = 0;   // part of the derivative code
  int32_t stmt = 0;
  int32_t aux = 0;
  Operand d, a, b, c;
};

class Vm {
 public:
  explicit Vm(Compiler& c);
  ~Vm();
  std::vector<InstrSrc> src;
  std::vector<double> consts;
  int n_temps = 0;
  std::vector<CharInstr> cops;      // character operations of kStr instructions
  int n_text_temps = 0;
  std::vector<int> reset_syms;      // set to missing (texts: blank) at the start of each run
  std::vector<std::vector<double*>> array_cells;

  // Points every operand at its cell (value cells may have been re-pointed).
  void bind();
  // Runs the program; without derivatives the derivative code is skipped.
  int run(bool derivatives);
  std::string listing() const;

  // Runs over blocks of observations (cmpblock.cc): each instruction is
  // applied to a whole block before the next. See Compiler::block_plan.
  int block_plan(bool derivatives, const std::vector<double*>& in_cells,
                 const std::vector<double*>& out_cells, std::vector<double*>* fixed_cells);
  int block_run(int plan, int count, const double* const* in_cols, double* const* out_cols,
                uint8_t* flags);

 private:
  double* cell(const Operand& o);
  void fault(int stmt, bool division);
  int fatal(int number, int stmt, long extra);
  // Character operations (cmpchar.cc): runs cops[k]; d receives a numeric
  // result. Returns 0, or a run code.
  int char_op(int k, double* d);
  std::string_view text(const Operand& o) const;
  double number(const Operand& o) const;
  void store_text(const Operand& d, std::string_view v);
  // Notes of character operations, once per statement and kind.
  void char_fault(int stmt, int number, const std::string& a);
  // The characters SUBSTR's position (ci.b) and length (ci.c, when given)
  // select from a text of len characters: false (a fault) when the position
  // lies outside the text; a length past its end is a fault that keeps the
  // rest of the text. code becomes the math-fault run code on a fault.
  bool substr_range(const CharInstr& ci, size_t len, size_t* from, size_t* n, int* code);

  Compiler& c_;
  std::vector<Instr> code_;
  std::vector<Instr> code_base_;
  std::vector<double> temps_;
  std::vector<std::string> text_temps_;
  std::vector<double*> reset_numbers_;
  std::vector<std::pair<char*, int>> reset_texts_;
  std::vector<int> link_stack_;
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Writes a PUT statement's lines (part list `list`) where the last FILE
  // statement sends them.
  bool put(int list, int stmt);
  bool put_out(const std::string& lines, int stmt);
  std::unique_ptr<std::FILE, FileCloser> file_;  // the open file PUT writes to
  std::string file_name_;            // its path
  uint8_t target_mode_ = 0;          // the last FILE statement's: 0 log, 1 listing, 2 file, 3 file MOD
  std::string target_path_;          // and its file
  int target_stmt_ = 0;
  std::set<std::string> written_;    // files this run has opened (a file is replaced once)
  std::set<std::string> refused_;    // files that could not be opened
  bool div_zero_ = false;
  uint64_t generation_ = 0;          // counts bind() calls: block plans follow them
  struct BlockPlan;
  std::vector<std::unique_ptr<BlockPlan>> plans_;
  int make_plan(BlockPlan& p);
};

}  // namespace qor::host::cmp
