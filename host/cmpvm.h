// The compiled form of a program: three-address instructions over doubles
// whose operands point straight at value cells, temporaries and constants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/cmpcore.h"

namespace qor::host::cmp {

enum VmOp : uint8_t {
  kMov, kNeg, kAdd, kSub, kMul, kDiv, kPow, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr, kNot,
  kMinM, kMaxM, kAddM, kSel, kFn1, kFn2, kFn3, kMiss, kLde, kSte, kJmp, kJf, kJt, kBjmp,
  kLink, kRet, kStop, kDel, kAbort, kPut, kFile, kChk, kEnd
};

// Operand before its address is known: a symbol's cell, a temporary or a
// constant.
struct Operand {
  uint8_t space = 0;   // 0 none, 1 symbol, 2 temporary, 3 constant
  int32_t index = 0;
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
  std::vector<int> reset_syms;      // set to missing at the start of each run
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

  Compiler& c_;
  std::vector<Instr> code_;
  std::vector<Instr> code_base_;
  std::vector<double> temps_;
  std::vector<int> link_stack_;
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;  // the FILE statement's target
  std::string file_name_;
  bool div_zero_ = false;
  uint64_t generation_ = 0;          // counts bind() calls: block plans follow them
  struct BlockPlan;
  std::vector<std::unique_ptr<BlockPlan>> plans_;
  int make_plan(BlockPlan& p);
};

}  // namespace qor::host::cmp
