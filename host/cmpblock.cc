// Running a compiled program over a block of observations: each
// instruction is applied to every observation of the block before the next
// one runs, so the dispatch is paid once per instruction and block and the
// arithmetic runs in tight loops over columns.
//
// Only programs that are a straight sequence of computations qualify: no
// jumps, LINK, arrays, PUT, FILE, STOP, DELETE or ABORT, no variable whose
// value is carried from one run to the next, and no writes into cells the
// caller owns. Every observation then depends on its own inputs alone, and
// the same operations on the same values give the same results as the run
// per observation. Where the run per observation would do more than compute
// (note a fault, count a missing value, remember a division by zero) or
// where a result depends on the codes of missing values (comparisons, a
// missing output), the observation is flagged and the caller runs it again
// by the ordinary run, which does the counting and noting exactly.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <immintrin.h>

#include "host/cmpcore.h"
#include "host/cmpmath.h"
#include "host/cmpvm.h"

namespace qor::host::cmp {

namespace {

// Observations per inner block: each block instruction costs a call and a
// loop set-up, paid once per block; 256 rows keep that small while the rows
// of the slots stay in the second-level cache (measured faster than 128 on
// the benchmark model, whose slots no longer fit the first-level cache).
constexpr int kRows = 256;
// Calls of at least this many observations stream their outputs past the
// caches (where the processor has AVX-512): 256 KB per column.
constexpr int kStreamMin = 32768;

// Block instructions of their own: powers with the exponent -1 and -2
// (the same operations as the run per observation uses for them), and two
// operations in one loop: t = a fn b (or -a), then d = t op2 c (side 0) or
// c op2 t (side 1), where t is read nowhere else and never stored; where
// several divisions share a divisor (and the processor has fused
// multiply-adds): its reciprocal once (kBInv), and each division, alone or
// a pair's second operation, from it (kBDivR; a pair's r names it).
enum : uint8_t { kBRecip = 200, kBRecip2 = 201, kBPair = 202, kBInv = 203, kBDivR = 204 };

struct BInstr {
  uint8_t op;
  uint8_t fn;
  uint8_t chk;              // the rows written are checked for values that are not finite
  uint8_t op2 = 0, side = 0;  // kBPair: the second operation, and where its operand t goes
  int32_t d, a, b, c;       // slots (-1 none)
  int32_t r = -1;           // a division's reciprocal of its divisor (-1 none)
};

bool has_fma();

// Whether the processor runs the AVX-512 code: read once at load time (the
// block run asks at every call and in its kernels).
const bool kHasAvx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0);
inline bool has_avx512() { return kHasAvx512; }

}  // namespace

struct Vm::BlockPlan {
  bool derivatives = false;
  std::vector<double*> in_cells, out_cells;
  uint64_t generation = 0;
  bool ok = false;
  std::vector<BInstr> code;
  std::vector<int> in_slot;                    // per input: its slot, -1 when not read
  std::vector<int> out_slot;                   // per output
  std::vector<std::pair<int, double*>> fixed;  // slots filled from a cell at each block
  int n_slots = 0;
  std::vector<double> buf;                     // n_slots * kRows
  std::vector<double*> base;                   // per slot: its rows in buf
  std::vector<const double*> rd;               // per slot: where its rows are read
  std::vector<double> fixed_at;                // per fixed slot: the value its rows hold
  std::vector<double*> fill_to;                // a call's changed fixed slots: their rows
  std::vector<double> fill_v;                  // and their values
  bool fixed_filled = false;
  int fixed_rows = 0;                          // the rows every fixed slot holds its value in
  std::vector<bool> direct;                    // per output: an instruction writes it into the column
  std::vector<double*> wr;                     // per slot: where its rows are written
  std::vector<bool> checked;                   // per slot: an instruction checks its rows
};

namespace {

bool arith_op(uint8_t op) { return op == kAdd || op == kSub || op == kMul; }

// Joins pairs: an instruction x whose result is read once, by a reader y
// (as y's first operand, or either of an addition's, subtraction's or
// multiplication's two), and is neither checked nor an output, is done in
// y's loop: y becomes a pair of x's operation and y's. reader_ok and
// first_ok choose the instructions that may be y and x. Every slot is
// written once, so x's operands hold the same rows where y runs.
template <class ReaderOk, class FirstOk>
void join_pairs(std::vector<BInstr>& code, const std::vector<int>& out_slot, int n, ReaderOk reader_ok,
                FirstOk first_ok) {
  std::vector<int> reads(static_cast<size_t>(n), 0), writer(static_cast<size_t>(n), -1);
  for (size_t i = 0; i < code.size(); ++i) {
    const BInstr& b = code[i];
    for (int s : {b.a, b.b, b.c, b.r})
      if (s >= 0) ++reads[static_cast<size_t>(s)];
    if (b.op == kChk) ++reads[static_cast<size_t>(b.d)];
    else writer[static_cast<size_t>(b.d)] = static_cast<int>(i);
  }
  for (int s : out_slot)
    if (s >= 0) ++reads[static_cast<size_t>(s)];
  std::vector<bool> gone(code.size(), false);
  for (BInstr& y : code) {
    if (y.op == kBPair || !reader_ok(y)) continue;
    for (int side = 0; side < (arith_op(y.op) ? 2 : 1); ++side) {
      const int s = side == 0 ? y.a : y.b;
      if (s < 0 || reads[static_cast<size_t>(s)] != 1 || writer[static_cast<size_t>(s)] < 0) continue;
      const auto xi = static_cast<size_t>(writer[static_cast<size_t>(s)]);
      const BInstr& x = code[xi];
      if (gone[xi] || x.chk != 0 || x.op == kBPair || !first_ok(x)) continue;
      const int other = side == 0 ? y.b : y.a;
      y = BInstr{kBPair, x.op, y.chk, y.op, static_cast<uint8_t>(side), y.d, x.a, x.b, other, x.r};
      gone[xi] = true;
      break;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < code.size(); ++i)
    if (!gone[i]) code[kept++] = code[i];
  code.resize(kept);
}

}  // namespace

Vm::Vm(Compiler& c) : c_(c) {}
Vm::~Vm() = default;

int Vm::make_plan(BlockPlan& p) {
  p.ok = false;
  p.generation = generation_;
  p.code.clear();
  p.fixed.clear();
  p.in_slot.assign(p.in_cells.size(), -1);
  p.out_slot.assign(p.out_cells.size(), -1);
  const std::vector<Instr>& code = p.derivatives ? code_ : code_base_;
  // Cells the program assigns, and the caller's cells it must not write.
  std::unordered_map<const double*, int> slot_of;
  std::unordered_map<const double*, bool> assigned;
  for (const Instr& in : code) {
    switch (in.op) {
      case kMov: case kNeg: case kAdd: case kSub: case kMul: case kDiv: case kPow:
      case kEq: case kNe: case kLt: case kLe: case kGt: case kGe: case kAnd: case kOr:
      case kNot: case kMinM: case kMaxM: case kAddM: case kSel: case kFn1: case kFn2:
      case kFn3: case kMiss: case kChk: case kEnd:
        break;
      default:
        return 1;
    }
    if (in.op != kChk && in.d != nullptr) assigned[in.d] = true;
  }
  std::unordered_map<const double*, bool> caller_cell;
  std::unordered_map<const double*, bool> reset_cell;
  for (size_t s = 0; s < c_.syms_.size(); ++s) {
    const CmpSymbol* sym = c_.syms_[s].get();
    if (sym->storage == 'a' || sym->var_number > 0 || sym->kind == kCmpKindParm ||
        sym->kind == kCmpKindBound || (sym->flags & kCmpCallerParm) != 0)
      caller_cell[sym->value] = true;
  }
  for (int s : reset_syms) reset_cell[c_.syms_[static_cast<size_t>(s)]->value] = true;
  for (const double* cell : p.in_cells)
    if (assigned.count(cell) != 0) return 1;
  std::unordered_map<const double*, bool> written;
  int n = 0;
  auto read = [&](const double* cell) -> int {
    if (cell == nullptr) return -1;
    auto it = slot_of.find(cell);
    if (it != slot_of.end()) return it->second;
    // Read before the program writes it in this run: an input column, a
    // constant, or a cell that keeps its value over the block.
    if (assigned.count(cell) != 0 || reset_cell.count(cell) != 0) return -2;
    const int k = n++;
    slot_of.emplace(cell, k);
    const auto in = std::find(p.in_cells.begin(), p.in_cells.end(), cell);
    if (in != p.in_cells.end()) p.in_slot[static_cast<size_t>(in - p.in_cells.begin())] = k;
    else p.fixed.emplace_back(k, const_cast<double*>(cell));
    return k;
  };
  for (const Instr& in : code) {
    if (in.op == kEnd) break;
    if (in.op == kMov) {
      // Every slot is written once per block: a copy becomes another name
      // for its source's rows.
      const int src = read(in.a);
      if (src == -2) return 1;
      if (caller_cell.count(in.d) != 0 &&
          std::find(p.out_cells.begin(), p.out_cells.end(), in.d) == p.out_cells.end())
        return 1;
      slot_of[in.d] = src;
      continue;
    }
    BInstr b{in.op, in.fn, 0, 0, 0, -1, -1, -1, -1};
    b.a = read(in.a);
    b.b = read(in.b);
    b.c = read(in.c);
    // A constant exponent of -1 or -2: a reciprocal.
    const bool const_b = in.b != nullptr && !consts.empty() && in.b >= consts.data() &&
                         in.b < consts.data() + consts.size();
    if (in.op == kPow && const_b && (*in.b == -1 || *in.b == -2)) {
      b.op = *in.b == -1 ? kBRecip : kBRecip2;
      b.b = -1;
    }
    if (b.a == -2 || b.b == -2 || b.c == -2) return 1;
    if (in.op == kChk) {
      b.d = read(in.d);
      if (b.d < 0) return 1;
    } else {
      if (caller_cell.count(in.d) != 0 &&
          std::find(p.out_cells.begin(), p.out_cells.end(), in.d) == p.out_cells.end())
        return 1;
      // A fresh slot for each write keeps an input or a fixed cell's rows
      // intact; later reads see the newest one.
      const int k = n++;
      slot_of[in.d] = k;
      b.d = k;
    }
    p.code.push_back(b);
  }
  // A check joins the instruction that writes its slot (every slot is
  // written once, so the rows it checks are the ones written there): the
  // rows are tested while they are written, not in a pass of their own.
  {
    std::vector<int> writer(static_cast<size_t>(n), -1);
    size_t kept = 0;
    for (size_t i = 0; i < p.code.size(); ++i) {
      const BInstr& b = p.code[i];
      if (b.op == kChk && writer[static_cast<size_t>(b.d)] >= 0) {
        p.code[static_cast<size_t>(writer[static_cast<size_t>(b.d)])].chk = 1;
        continue;
      }
      if (b.op != kChk) writer[static_cast<size_t>(b.d)] = static_cast<int>(kept);
      p.code[kept++] = b;
    }
    p.code.resize(kept);
  }
  // Outputs: the slot last written, else a cell that keeps its value.
  for (size_t k = 0; k < p.out_cells.size(); ++k) {
    const int s = read(p.out_cells[k]);
    if (s == -2) return 1;
    p.out_slot[k] = s;
  }
  // Pairs: an addition, subtraction, multiplication or negation whose
  // result is read once, by an addition, subtraction or multiplication or
  // as the dividend of a division, and is neither checked nor an output,
  // is done in the reader's loop.
  join_pairs(p.code, p.out_slot, n, [](const BInstr& y) { return arith_op(y.op) || y.op == kDiv; },
             [](const BInstr& x) { return arith_op(x.op) || x.op == kNeg; });
  // Divisors shared by divisions: the reciprocal once, before the first.
  if (has_fma()) {
    auto divisor = [](const BInstr& b) {
      return b.op == kDiv ? b.b : b.op == kBPair && b.op2 == kDiv ? b.c : -1;
    };
    std::vector<int> uses(static_cast<size_t>(n), 0);
    for (const BInstr& b : p.code)
      if (divisor(b) >= 0) ++uses[static_cast<size_t>(divisor(b))];
    std::vector<int> recip_of(static_cast<size_t>(n), -1);
    std::vector<BInstr> code;
    code.reserve(p.code.size() + 8);
    for (BInstr b : p.code) {
      const int s = divisor(b);
      if (s >= 0 && uses[static_cast<size_t>(s)] >= 2) {
        int& rs = recip_of[static_cast<size_t>(s)];
        if (rs < 0) {
          rs = n++;
          code.push_back(BInstr{kBInv, 0, 0, 0, 0, rs, s, -1, -1});
        }
        b.r = rs;
        if (b.op == kDiv) b.op = kBDivR;
      }
      code.push_back(b);
    }
    p.code = std::move(code);
    // A quotient from a reciprocal read once, by an addition, subtraction
    // or multiplication, and neither checked nor an output, is done in its
    // reader's loop.
    join_pairs(p.code, p.out_slot, n, [](const BInstr& y) { return arith_op(y.op); },
               [](const BInstr& x) { return x.op == kBDivR; });
  }
  p.n_slots = n;
  p.fixed_at.assign(p.fixed.size(), 0.0);
  p.fill_to.assign(p.fixed.size(), nullptr);
  p.fill_v.assign(p.fixed.size(), 0.0);
  p.fixed_filled = false;
  p.fixed_rows = 0;
  // Rows of the slots: a fixed cell keeps its own; a slot an instruction
  // writes takes a buffer free at that instruction (never one of the
  // instruction's operands) and gives it back after its last read, so the
  // rows in use stay few and near.
  std::vector<int> last(static_cast<size_t>(n), -1);
  std::vector<bool> defined(static_cast<size_t>(n), false);
  for (size_t i = 0; i < p.code.size(); ++i) {
    const BInstr& b = p.code[i];
    for (int s : {b.a, b.b, b.c, b.r})
      if (s >= 0) last[static_cast<size_t>(s)] = static_cast<int>(i);
    if (b.op == kChk) last[static_cast<size_t>(b.d)] = static_cast<int>(i);
    else defined[static_cast<size_t>(b.d)] = true;
  }
  for (int s : p.out_slot)
    if (s >= 0) last[static_cast<size_t>(s)] = static_cast<int>(p.code.size());
  p.checked.assign(static_cast<size_t>(n), false);
  for (const BInstr& b : p.code)
    if (b.op == kChk || b.chk != 0) p.checked[static_cast<size_t>(b.d)] = true;
  std::vector<int> phys(static_cast<size_t>(n), -1);
  int n_phys = 0;
  for (const auto& f : p.fixed) phys[static_cast<size_t>(f.first)] = n_phys++;
  std::vector<int> free_list;
  for (size_t i = 0; i < p.code.size(); ++i) {
    const BInstr& b = p.code[i];
    if (b.op != kChk) {
      int& ph = phys[static_cast<size_t>(b.d)];
      if (free_list.empty()) {
        ph = n_phys++;
      } else {
        ph = free_list.back();
        free_list.pop_back();
      }
    }
    std::vector<int> done;
    for (int s : {b.a, b.b, b.c, b.r, b.d})
      if (s >= 0 && defined[static_cast<size_t>(s)] && last[static_cast<size_t>(s)] <= static_cast<int>(i) &&
          std::find(done.begin(), done.end(), s) == done.end()) {
        done.push_back(s);
        free_list.push_back(phys[static_cast<size_t>(s)]);
      }
  }
  // Outputs an instruction writes go straight into their columns (the
  // first output of a slot; another output of the same slot is a copy).
  // A call whose outputs are streamed into their columns copies them all.
  p.direct.assign(p.out_slot.size(), false);
  for (size_t k = 0; k < p.out_slot.size(); ++k) {
    const int s = p.out_slot[k];
    if (s < 0 || !defined[static_cast<size_t>(s)]) continue;
    bool first = true;
    for (size_t j = 0; j < k; ++j) first = first && p.out_slot[j] != s;
    p.direct[k] = first;
  }
  p.buf.assign(static_cast<size_t>(std::max(n_phys, 1)) * kRows, 0.0);
  p.base.assign(static_cast<size_t>(n), nullptr);
  for (int k = 0; k < n; ++k)
    if (phys[static_cast<size_t>(k)] >= 0)
      p.base[static_cast<size_t>(k)] = p.buf.data() + static_cast<size_t>(phys[static_cast<size_t>(k)]) * kRows;
  // Where each slot is read and written: its own rows; a run points the
  // input slots and the outputs written in place at the caller's columns
  // for each block before the block's instructions, and no other slot
  // ever moves, so these are set here once.
  p.rd.assign(p.base.begin(), p.base.end());
  p.wr = p.base;
  p.ok = true;
  return 0;
}

int Vm::block_plan(bool derivatives, const std::vector<double*>& in_cells,
                   const std::vector<double*>& out_cells, std::vector<double*>* fixed_cells) {
  auto p = std::make_unique<BlockPlan>();
  p->derivatives = derivatives;
  p->in_cells = in_cells;
  p->out_cells = out_cells;
  if (make_plan(*p) != 0) return -1;
  if (fixed_cells != nullptr) {
    fixed_cells->clear();
    for (const auto& f : p->fixed) fixed_cells->push_back(f.second);
  }
  plans_.push_back(std::move(p));
  return static_cast<int>(plans_.size()) - 1;
}

namespace {

inline bool truthy(double v) { return v != 0 && v == v; }

// Whether any of m values is not finite: an integer test on the bits that
// vectorises, so the common case of none costs a pass at memory speed and
// the rows are looked at one by one only when there is one.
inline bool any_not_finite(const double* v, int m) {
  uint64_t acc = 0;
  for (int i = 0; i < m; ++i) {
    uint64_t u;
    std::memcpy(&u, v + i, sizeof u);
    acc |= (u & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;   // carries into the top bit only for exponent 0x7ff
  }
  return (acc >> 63) != 0;
}

// Copies m values, telling whether any is not finite (as any_not_finite).
__attribute__((target_clones("avx2", "default"))) bool copy_any_not_finite(double* __restrict d,
                                                                            const double* __restrict v, int m) {
  uint64_t acc = 0;
  for (int i = 0; i < m; ++i) {
    uint64_t u;
    std::memcpy(&u, v + i, sizeof u);
    std::memcpy(d + i, &u, sizeof u);
    acc |= (u & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
  }
  return (acc >> 63) != 0;
}

// The check of a block's written rows: rows whose value is not finite are
// flagged.
inline void flag_not_finite(const double* v, int m, uint8_t* flags) {
  if (any_not_finite(v, m))
    for (int i = 0; i < m; ++i)
      if (!std::isfinite(v[i])) flags[i] = 1;
}

__attribute__((target_clones("avx2", "default"))) void flag_not_finite_v(const double* v, int m, uint8_t* flags) {
  flag_not_finite(v, m, flags);
}

// d[i] = f(i) for m rows; with chk the values are tested for being finite
// in the same loop and the rows that are not are flagged.
template <class F>
QOR_CMP_INLINE void put(double* __restrict d, int m, bool chk, uint8_t* __restrict flags, F f) {
  if (!chk) {
    for (int i = 0; i < m; ++i) d[i] = f(i);
    return;
  }
  uint64_t acc = 0;
  for (int i = 0; i < m; ++i) {
    const double v = f(i);
    d[i] = v;
    acc |= (bits_of(v) & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
  }
  if ((acc >> 63) != 0)
    for (int i = 0; i < m; ++i)
      if (!std::isfinite(d[i])) flags[i] = 1;
}

// d[i] = num(i) / v[i] for m rows, checked as put checks them. Where a
// divisor is zero the row is flagged and missing: the run per observation
// remembers a division by zero. The quotients and the test for a zero
// divisor share one loop; a block with a zero divisor is done again row by
// row.
template <class F>
QOR_CMP_INLINE void divide(double* __restrict d, int m, bool chk, uint8_t* __restrict flags,
                           const double* __restrict v, F num) {
  uint64_t zero = 0, acc = 0;
  for (int i = 0; i < m; ++i) {
    const double q = num(i) / v[i];
    d[i] = q;
    zero |= (bits_of(v[i]) & 0x7fffffffffffffffULL) - 1;  // wraps to the top bit only for a zero
    acc |= (bits_of(q) & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
  }
  if ((zero >> 63) != 0) {
    for (int i = 0; i < m; ++i) {
      if (v[i] == 0) {
        flags[i] = 1;
        d[i] = std::nan("");
      } else {
        d[i] = num(i) / v[i];
      }
    }
    if (chk) flag_not_finite(d, m, flags);
  } else if (chk && (acc >> 63) != 0) {
    for (int i = 0; i < m; ++i)
      if (!std::isfinite(d[i])) flags[i] = 1;
  }
}

// d[i] = num(i) / v[i] for m rows from y[i] = 1 / v[i] (quotient_by_recip):
// where an operand of a row lies outside the range that gives the
// division's value (zeros, missing values among them), the block is divided
// again by divide.
template <class F>
QOR_CMP_INLINE void divide_recip(double* __restrict d, int m, bool chk, uint8_t* __restrict flags,
                                 const double* __restrict v, const double* __restrict y, F num) {
  uint64_t out = 0;
  for (int i = 0; i < m; ++i) {
    const double a = num(i);
    d[i] = quotient_by_recip(a, v[i], y[i]);
    out |= quotient_by_recip_out(a, v[i]);
  }
  if (out != 0) divide(d, m, chk, flags, v, num);
}

// A pair whose first operation is a quotient from the reciprocal r of its
// divisor b: t = a / b, then t op2 c (side 0) or c op2 t (side 1). Where an
// operand of a row lies outside the reciprocal's range, the block is done
// again with divisions, a zero divisor flagging its row and giving a missing
// t as the division alone does.
template <uint8_t Op2, int Side>
QOR_CMP_INLINE void recip_pair(int m, bool chk, double* __restrict d, const double* __restrict a,
                               const double* __restrict b, const double* __restrict c,
                               const double* __restrict r, uint8_t* __restrict flags) {
  auto second = [&](double t, int i) {
    if constexpr (Op2 == kAdd) return Side == 0 ? t + c[i] : c[i] + t;
    else if constexpr (Op2 == kSub) return Side == 0 ? t - c[i] : c[i] - t;
    else return Side == 0 ? t * c[i] : c[i] * t;
  };
  uint64_t out = 0;
  for (int i = 0; i < m; ++i) {
    d[i] = second(quotient_by_recip(a[i], b[i], r[i]), i);
    out |= quotient_by_recip_out(a[i], b[i]);
  }
  if (out != 0)
    for (int i = 0; i < m; ++i) {
      double t;
      if (b[i] == 0) {
        flags[i] = 1;
        t = std::nan("");
      } else {
        t = a[i] / b[i];
      }
      d[i] = second(t, i);
    }
  if (chk) flag_not_finite(d, m, flags);
}

template <uint8_t Op2>
QOR_CMP_INLINE void recip_pair_side(const BInstr& in, int m, double* __restrict d, const double* __restrict a,
                                    const double* __restrict b, const double* __restrict c,
                                    const double* __restrict r, uint8_t* __restrict flags) {
  if (in.side == 0) recip_pair<Op2, 0>(m, in.chk != 0, d, a, b, c, r, flags);
  else recip_pair<Op2, 1>(m, in.chk != 0, d, a, b, c, r, flags);
}

// Copies m values into an output column with stores that go around the
// caches (the column is not read while the run goes on, and its lines need
// not be fetched before they are written), telling whether any value is not
// finite (as any_not_finite). For processors with AVX-512.
__attribute__((target("avx512f"))) bool stream_any_not_finite(double* d, const double* v, int m) {
  const __m512i exp_mask = _mm512_set1_epi64(0x7ff0000000000000LL);
  const __m512i exp_one = _mm512_set1_epi64(0x0010000000000000LL);
  __m512i vacc = _mm512_setzero_si512();
  // Lanes outside a mask load as 0, whose test carries nothing.
#define QOR_CMP_TEST(x) \
  vacc = _mm512_or_si512(vacc, _mm512_add_epi64(_mm512_and_si512(_mm512_castpd_si512(x), exp_mask), exp_one))
  int i = 0;
  const auto addr = reinterpret_cast<uintptr_t>(d);
  if ((addr & 7) == 0) {
    // The rows before the column's first full line of 64 bytes, and those
    // after its last, go by masked ordinary stores.
    const int head = std::min(m, static_cast<int>(((64 - (addr & 63)) & 63) / 8));
    if (head > 0) {
      const auto mask = static_cast<__mmask8>((1U << head) - 1);
      const __m512d x = _mm512_maskz_loadu_pd(mask, v);
      _mm512_mask_storeu_pd(d, mask, x);
      QOR_CMP_TEST(x);
      i = head;
    }
    for (; i + 8 <= m; i += 8) {
      const __m512d x = _mm512_loadu_pd(v + i);
      _mm512_stream_pd(d + i, x);
      QOR_CMP_TEST(x);
    }
  }
  for (; i < m; i += 8) {
    const auto mask = static_cast<__mmask8>(m - i >= 8 ? 0xff : (1U << (m - i)) - 1);
    const __m512d x = _mm512_maskz_loadu_pd(mask, v + i);
    _mm512_mask_storeu_pd(d + i, mask, x);
    QOR_CMP_TEST(x);
  }
#undef QOR_CMP_TEST
  uint64_t lanes[8];
  _mm512_storeu_si512(lanes, vacc);
  uint64_t acc = 0;
  for (uint64_t l : lanes) acc |= l;
  return (acc >> 63) != 0;
}

// The operations a pair joins.
template <uint8_t Op>
QOR_CMP_INLINE double arith(double x, double y) {
  if constexpr (Op == kAdd) return x + y;
  else if constexpr (Op == kSub) return x - y;
  else if constexpr (Op == kDiv) return x / y;
  else return x * y;
}

// A pair's first operation on row i.
template <uint8_t Op1>
QOR_CMP_INLINE double first_op(const double* __restrict a, const double* __restrict b, int i) {
  if constexpr (Op1 == kNeg) {
    const double v = a[i];
    return v != v ? v : -v;
  } else {
    return arith<Op1>(a[i], b[i]);
  }
}

template <uint8_t Op1, uint8_t Op2, int Side>
QOR_CMP_INLINE void pair_loop(int m, bool chk, double* __restrict d, const double* __restrict a,
                              const double* __restrict b, const double* __restrict c, uint8_t* __restrict flags) {
  put(d, m, chk, flags, [&](int i) {
    const double t = first_op<Op1>(a, b, i);
    return Side == 0 ? arith<Op2>(t, c[i]) : arith<Op2>(c[i], t);
  });
}

template <uint8_t Op1, uint8_t Op2>
QOR_CMP_INLINE void pair_side(const BInstr& in, int m, double* __restrict d, const double* __restrict a,
                              const double* __restrict b, const double* __restrict c, uint8_t* __restrict flags) {
  if (in.side == 0) pair_loop<Op1, Op2, 0>(m, in.chk != 0, d, a, b, c, flags);
  else pair_loop<Op1, Op2, 1>(m, in.chk != 0, d, a, b, c, flags);
}

template <uint8_t Op1>
QOR_CMP_INLINE void pair_second(const BInstr& in, int m, double* __restrict d, const double* __restrict a,
                                const double* __restrict b, const double* __restrict c,
                                const double* __restrict r, uint8_t* __restrict flags) {
  switch (in.op2) {
    case kDiv:
      // t / c, as the division alone does it.
      if (r != nullptr)
        divide_recip(d, m, in.chk != 0, flags, c, r, [&](int i) { return first_op<Op1>(a, b, i); });
      else
        divide(d, m, in.chk != 0, flags, c, [&](int i) { return first_op<Op1>(a, b, i); });
      break;
    case kAdd: pair_side<Op1, kAdd>(in, m, d, a, b, c, flags); break;
    case kSub: pair_side<Op1, kSub>(in, m, d, a, b, c, flags); break;
    default: pair_side<Op1, kMul>(in, m, d, a, b, c, flags); break;
  }
}

// LOG as the run per observation computes it.
inline double log_one(double x) {
  return x != x ? x : x > 0 ? std::log(x) : std::numeric_limits<double>::quiet_NaN();
}

bool has_fma() {
  static const bool has = __builtin_cpu_supports("fma") != 0;
  return has;
}

// Up to kRows rows: the vector kernel for all, then the library's value
// for the rows it marks hard (about one in twenty, and every row that is
// not a positive normal number).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void log_block(
    const double* __restrict x, double* __restrict y, int m) {
  uint8_t hard[kRows];
  for (int i = 0; i < m; ++i) y[i] = log_core(x[i], &hard[i]);
  for (int i = 0; i < m; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, hard + i, static_cast<size_t>(std::min(8, m - i)));
    while (word != 0) {
      const int k = i + __builtin_ctzll(word) / 8;
      y[k] = log_one(x[k]);
      word &= word - 1;
    }
  }
}

// log_block written for AVX-512: the same operations as log_core in vectors
// of eight, the table entries gathered, and the hard rows' indices packed
// into a list as they are found, so that the library is then called in a
// loop over that list alone (a test of each vector's rows would branch on
// the end of the kernel's long chain of operations, and mispredict).
// (The compiler's headers leave some intrinsics' unused lanes undefined on
// purpose, which its warning about uninitialised values takes for a fault.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,fma"))) void log_block_avx512(const double* __restrict x, double* __restrict y,
                                                               int m) {
  using namespace log_detail;
  const __m512i mant = _mm512_set1_epi64(0x000fffffffffffffLL);
  const __m512i expo = _mm512_set1_epi64(0x7ff0000000000000LL);
  const __m512i iota = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  alignas(64) int64_t hard[kRows + 8];
  int n_hard = 0;
  for (int i = 0; i < m; i += 8) {
    const auto lanes = static_cast<__mmask8>(m - i >= 8 ? 0xff : (1U << (m - i)) - 1);
    const __m512d xv = _mm512_mask_loadu_pd(_mm512_set1_pd(1.5), lanes, x + i);
    const __m512i ix = _mm512_castpd_si512(xv);
    const __m512i top = _mm512_srli_epi64(ix, 52);
    const __m512i j = _mm512_and_si512(_mm512_srli_epi64(ix, 44), _mm512_set1_epi64(255));
    const __m512i up = _mm512_srli_epi64(j, 7);
    const __m512d z = _mm512_castsi512_pd(_mm512_or_si512(
        _mm512_and_si512(ix, mant), _mm512_slli_epi64(_mm512_sub_epi64(_mm512_set1_epi64(1023), up), 52)));
    const __m512d kd = _mm512_sub_pd(
        _mm512_castsi512_pd(_mm512_add_epi64(_mm512_add_epi64(_mm512_set1_epi64(0x4330000000000000LL), top), up)),
        _mm512_set1_pd(0x1p52 + 1023));
    const __m512i ct = _mm512_i64gather_epi64(j, reinterpret_cast<const long long*>(kCTLo), 8);
    const __m512d cf = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_cvtepi64_epi32(_mm512_srli_epi64(ct, 32))));
    const __m512d tlof = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_cvtepi64_epi32(ct)));
    const __m512d r = _mm512_fmadd_pd(z, cf, _mm512_set1_pd(-1.0));
    const __m512d a0 = _mm512_mul_pd(kd, _mm512_set1_pd(kLn2Hi));
    const __m512d th = _mm512_i64gather_pd(j, kTHi, 8);
    const __m512d s0 = _mm512_add_pd(a0, th);
    const __m512d e0 = _mm512_sub_pd(th, _mm512_sub_pd(s0, a0));
    const __m512d s1 = _mm512_add_pd(s0, r);
    const __m512d bv = _mm512_sub_pd(s1, s0);
    const __m512d e1 = _mm512_add_pd(_mm512_sub_pd(s0, _mm512_sub_pd(s1, bv)), _mm512_sub_pd(r, bv));
    const __m512d q = _mm512_mul_pd(r, r);
    const __m512d qlo = _mm512_fmsub_pd(r, r, q);
    const __m512d h = _mm512_mul_pd(_mm512_set1_pd(-0.5), q);
    const __m512d s2 = _mm512_add_pd(s1, h);
    const __m512d e2 = _mm512_sub_pd(h, _mm512_sub_pd(s2, s1));
    __m512d poly = _mm512_fmadd_pd(r, _mm512_set1_pd(-0.125), _mm512_set1_pd(1.0 / 7));
    poly = _mm512_fmadd_pd(r, poly, _mm512_set1_pd(-1.0 / 6));
    poly = _mm512_fmadd_pd(r, poly, _mm512_set1_pd(0.2));
    poly = _mm512_fmadd_pd(r, poly, _mm512_set1_pd(-0.25));
    poly = _mm512_fmadd_pd(r, poly, _mm512_set1_pd(1.0 / 3));
    const __m512d tail = _mm512_mul_pd(_mm512_mul_pd(q, r), poly);
    const __m512d lo = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_fmadd_pd(kd, _mm512_set1_pd(kLn2Lo), tlof), e0), _mm512_add_pd(e1, e2)),
        _mm512_fmadd_pd(_mm512_set1_pd(-0.5), qlo, tail));
    const __m512d hi = _mm512_add_pd(s2, lo);
    const __m512d lo2 = _mm512_sub_pd(lo, _mm512_sub_pd(hi, s2));
    const __m512i hb = _mm512_castpd_si512(hi);
    const __m512d unit = _mm512_castsi512_pd(_mm512_and_si512(hb, expo));
    const __m512d limit = _mm512_mul_pd(unit, _mm512_set1_pd(0.475 * 0x1p-52));
    __mmask8 sure = _mm512_cmp_pd_mask(_mm512_abs_pd(lo2), limit, _CMP_LT_OQ);
    sure &= _mm512_test_epi64_mask(hb, mant);
    sure &= _mm512_cmplt_epu64_mask(_mm512_sub_epi64(top, _mm512_set1_epi64(1)), _mm512_set1_epi64(2046));
    _mm512_mask_storeu_pd(y + i, lanes, hi);
    const auto hard_lanes = static_cast<__mmask8>(~sure & lanes);
    _mm512_mask_compressstoreu_epi64(hard + n_hard, hard_lanes, _mm512_add_epi64(_mm512_set1_epi64(i), iota));
    n_hard += __builtin_popcount(hard_lanes);
  }
  for (int t = 0; t < n_hard; ++t) y[hard[t]] = log_one(x[hard[t]]);
}

// EXP's main path over m rows written for AVX-512: exp_core's operations in
// vectors of eight (its fused multiply-adds as such), the table's pairs
// gathered; tells whether a row needs the careful path (|x| >= 512 or not a
// number), as the portable loop does.
__attribute__((target("avx512f"))) bool exp_rows_avx512(const double* __restrict x, double* __restrict y, int m) {
  using namespace exp_detail;
  const __m512d shift = _mm512_set1_pd(0x1.8p52);
  const __m512i abs_mask = _mm512_set1_epi64(0x7fffffffffffffffLL);
  const __m512i wide_at = _mm512_set1_epi64(static_cast<long long>(bits_of(512.0)));
  const auto* table = reinterpret_cast<const long long*>(kTable);
  __mmask8 wide = 0;
  for (int i = 0; i < m; i += 8) {
    const auto lanes = static_cast<__mmask8>(m - i >= 8 ? 0xff : (1U << (m - i)) - 1);
    const __m512d xv = _mm512_maskz_loadu_pd(lanes, x + i);
    wide |= _mm512_mask_cmpge_epu64_mask(lanes, _mm512_and_si512(_mm512_castpd_si512(xv), abs_mask), wide_at);
    __m512d kd = _mm512_add_pd(_mm512_mul_pd(xv, _mm512_set1_pd(kInvLn2N)), shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r =
        _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2loN), _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2hiN), xv));
    const __m512i idx = _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
    const __m512i top = _mm512_slli_epi64(ki, 45);
    const __m512d tail = _mm512_castsi512_pd(_mm512_i64gather_epi64(idx, table, 8));
    const __m512i sbits = _mm512_add_epi64(_mm512_i64gather_epi64(idx, table + 1, 8), top);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d tmp = _mm512_fmadd_pd(
        _mm512_mul_pd(r2, r2), _mm512_fmadd_pd(r, _mm512_set1_pd(kC5), _mm512_set1_pd(kC4)),
        _mm512_fmadd_pd(r2, _mm512_fmadd_pd(r, _mm512_set1_pd(kC3), _mm512_set1_pd(kC2)), _mm512_add_pd(tail, r)));
    const __m512d scale = _mm512_castsi512_pd(sbits);
    _mm512_mask_storeu_pd(y + i, lanes, _mm512_fmadd_pd(scale, tmp, scale));
  }
  return wide != 0;
}

// The first pass of SIN (or COS) over m rows written for AVX-512: the
// operations of sin_core<false> (cos_core<false>) in vectors of eight, in
// the same order and without fused multiply-adds, so the same values; *third
// and *beyond as the portable loop sets them.
template <bool Cos>
__attribute__((target("avx512f"))) void sincos_rows_avx512(const double* __restrict x, double* __restrict y, int m,
                                                             uint64_t* third, uint64_t* beyond) {
  using namespace sincos_detail;
  const __m512d zero = _mm512_setzero_pd(), half = _mm512_set1_pd(0.5), one = _mm512_set1_pd(1.0);
  const __m512d shift = _mm512_set1_pd(6755399441055744.0);
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
  const __m512i exp_bits = _mm512_set1_epi64(0x7ff);
  const __m512i limit = _mm512_set1_epi64(static_cast<long long>(bits_of(kReduceLimit)));
  __mmask8 any_third = 0, any_beyond = 0;
  for (int i = 0; i < m; i += 8) {
    const auto lanes = static_cast<__mmask8>(m - i >= 8 ? 0xff : (1U << (m - i)) - 1);
    const __m512d xv = _mm512_maskz_loadu_pd(lanes, x + i);
    const __m512i xb = _mm512_castpd_si512(xv);
    const __m512i ab = _mm512_andnot_si512(sign, xb);
    any_beyond |= _mm512_mask_cmpge_epu64_mask(lanes, ab, limit);
    const __mmask8 small = _mm512_cmp_pd_mask(_mm512_castsi512_pd(ab), _mm512_set1_pd(0.7853981633974483), _CMP_LE_OQ);
    // The reduction (of 0 for the small arguments).
    const __m512d xr = _mm512_mask_blend_pd(small, xv, zero);
    const __m512d st = _mm512_add_pd(_mm512_mul_pd(xr, _mm512_set1_pd(6.36619772367581382433e-01)), shift);
    const __m512i n = _mm512_sub_epi64(_mm512_castpd_si512(st), _mm512_castpd_si512(shift));
    const __m512d fn = _mm512_sub_pd(st, shift);
    const __m512d t1 = _mm512_sub_pd(xr, _mm512_mul_pd(fn, _mm512_set1_pd(1.57079632673412561417e+00)));
    const __m512d w1 = _mm512_mul_pd(fn, _mm512_set1_pd(6.07710050630396597660e-11));
    const __m512d r2 = _mm512_sub_pd(t1, w1);
    const __m512d w2 = _mm512_sub_pd(_mm512_mul_pd(fn, _mm512_set1_pd(2.02226624879595063154e-21)), _mm512_sub_pd(_mm512_sub_pd(t1, r2), w1));
    const __m512d y0 = _mm512_sub_pd(r2, w2);
    const __m512i cancel =
        _mm512_sub_epi64(_mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(xr), 52), exp_bits),
                         _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(y0), 52), exp_bits));
    any_third |= _mm512_cmpgt_epi64_mask(cancel, _mm512_set1_epi64(49));
    const __m512d y1 = _mm512_sub_pd(_mm512_sub_pd(r2, y0), w2);
    const __m512d a = _mm512_mask_blend_pd(small, y0, xv);
    const __m512d b = _mm512_mask_blend_pd(small, y1, zero);
    const __m512i q = _mm512_maskz_and_epi64(static_cast<__mmask8>(~small), n, _mm512_set1_epi64(3));
    // kernel_sin(a, b)
    const __m512d z = _mm512_mul_pd(a, a);
    const __m512d v = _mm512_mul_pd(z, a);
    const __m512d rs = _mm512_add_pd(_mm512_set1_pd(8.33333333332248946124e-03),
                           _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(-1.98412698298579493134e-04),
                                      _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(2.75573137070700676789e-06),
                                                 _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(-2.50507602534068634195e-08),
                                                            _mm512_mul_pd(z, _mm512_set1_pd(1.58969099521155010221e-10)))))))));
    const __m512d sv =
        _mm512_sub_pd(a, _mm512_sub_pd(_mm512_sub_pd(_mm512_mul_pd(z, _mm512_sub_pd(_mm512_mul_pd(half, b), _mm512_mul_pd(v, rs))), b), _mm512_mul_pd(v, _mm512_set1_pd(-1.66666666666666324348e-01))));
    // kernel_cos(a, b)
    const __m512d rc =
        _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(4.16666666666666019037e-02),
                   _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(-1.38888888888741095749e-03),
                              _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(2.48015872894767294178e-05),
                                         _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(-2.75573143513906633035e-07),
                                                    _mm512_mul_pd(z, _mm512_add_pd(_mm512_set1_pd(2.08757232129817482790e-09),
                                                               _mm512_mul_pd(z, _mm512_set1_pd(-1.13596475577881948265e-11))))))))))));
    const __m512i ix = _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(a), 32), _mm512_set1_epi64(0x7fffffff));
    const __m512d qx = _mm512_mask_blend_pd(
        _mm512_cmpgt_epu64_mask(ix, _mm512_set1_epi64(0x3fe90000)),
        _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_sub_epi64(ix, _mm512_set1_epi64(0x00200000)), 32)), _mm512_set1_pd(0.28125));
    const __m512d zr_xy = _mm512_sub_pd(_mm512_mul_pd(z, rc), _mm512_mul_pd(a, b));
    const __m512d hz = _mm512_mul_pd(half, z);
    const __m512d small_c = _mm512_sub_pd(one, _mm512_sub_pd(hz, zr_xy));
    const __m512d big_c = _mm512_sub_pd(_mm512_sub_pd(one, qx), _mm512_sub_pd(_mm512_sub_pd(hz, qx), zr_xy));
    const __m512d cv = _mm512_mask_blend_pd(_mm512_cmplt_epu64_mask(ix, _mm512_set1_epi64(0x3fd33333)), big_c, small_c);
    // The quadrant: sin gives s, c, -s, -c; cos gives c, -s, -c, s.
    const __mmask8 odd = _mm512_test_epi64_mask(q, _mm512_set1_epi64(1));
    const __mmask8 neg = Cos ? _mm512_test_epi64_mask(_mm512_add_epi64(q, _mm512_set1_epi64(1)), _mm512_set1_epi64(2))
                             : _mm512_test_epi64_mask(q, _mm512_set1_epi64(2));
    const __m512d pick = Cos ? _mm512_mask_blend_pd(odd, cv, sv) : _mm512_mask_blend_pd(odd, sv, cv);
    const __m512d res = _mm512_castsi512_pd(_mm512_mask_xor_epi64(_mm512_castpd_si512(pick), neg,
                                                                  _mm512_castpd_si512(pick), sign));
    _mm512_mask_storeu_pd(y + i, lanes, res);
  }
  *third |= any_third != 0 ? 1 : 0;
  *beyond |= any_beyond != 0 ? 1 : 0;
}
#pragma GCC diagnostic pop

}  // namespace

void log_rows(const double* x, double* y, int m) {
  if (!has_fma()) {
    for (int i = 0; i < m; ++i) y[i] = log_one(x[i]);
    return;
  }
  if (has_avx512()) {
    for (int first = 0; first < m; first += kRows) log_block_avx512(x + first, y + first, std::min(kRows, m - first));
    return;
  }
  for (int first = 0; first < m; first += kRows) log_block(x + first, y + first, std::min(kRows, m - first));
}

namespace {

// One instruction over m rows.
// Every write goes to a slot of its own, so d never overlaps a, b or c
// (a check reads d and writes nothing). Made for three instruction sets,
// the widest the processor has chosen at load time (AVX-512 in vectors of
// eight, AVX2 with fused multiply-adds in vectors of four, or the baseline):
// the same IEEE operations in every case (this file is compiled without
// contraction into fused multiply-adds; the kernels' own std::fma rounds
// once on every processor), so the results do not depend on the choice.
// It is built into run_code's versions, one for each instruction set.
QOR_CMP_INLINE void apply(const BInstr& in, int m, double* __restrict d, const double* __restrict a,
           const double* __restrict b, const double* __restrict c, const double* __restrict r,
           uint8_t* __restrict flags) {
  const bool chk = in.chk != 0;
  bool checked = false;  // the loop tested the rows it wrote
  switch (in.op) {
    case kMov:
      std::memcpy(d, a, sizeof(double) * static_cast<size_t>(m));
      break;
    case kNeg:
      put(d, m, chk, flags, [&](int i) {
        const double v = a[i];
        return v != v ? v : -v;
      });
      checked = true;
      break;
    case kAdd:
      put(d, m, chk, flags, [&](int i) { return a[i] + b[i]; });
      checked = true;
      break;
    case kSub:
      put(d, m, chk, flags, [&](int i) { return a[i] - b[i]; });
      checked = true;
      break;
    case kMul:
      put(d, m, chk, flags, [&](int i) { return a[i] * b[i]; });
      checked = true;
      break;
    case kDiv:
      divide(d, m, chk, flags, b, [&](int i) { return a[i]; });
      checked = true;
      break;
    case kBDivR:
      divide_recip(d, m, chk, flags, b, r, [&](int i) { return a[i]; });
      checked = true;
      break;
    case kBInv:
      // The reciprocal of a divisor (its divisions test the divisor).
      for (int i = 0; i < m; ++i) d[i] = 1 / a[i];
      break;
    case kPow:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i];
        if (x != x) d[i] = x;
        else if (y != y) d[i] = y;
        else if (y == 2) d[i] = x * x;
        else if (y == -1) d[i] = recip(x);
        else if (y == -2) d[i] = recip2(x);
        else d[i] = std::pow(x, y);
      }
      break;
    // Comparisons order missing values by their codes: those rows go to
    // the run per observation.
    case kEq:
    case kNe:
    case kLt:
    case kLe:
    case kGt:
    case kGe:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i];
        if (x != x || y != y) flags[i] = 1;
        bool r = false;
        switch (in.op) {
          case kEq: r = x == y; break;
          case kNe: r = !(x == y); break;
          case kLt: r = x < y; break;
          case kLe: r = x <= y; break;
          case kGt: r = x > y; break;
          default: r = x >= y; break;
        }
        d[i] = r;
      }
      break;
    case kAnd:
      for (int i = 0; i < m; ++i) d[i] = truthy(a[i]) && truthy(b[i]);
      break;
    case kOr:
      for (int i = 0; i < m; ++i) d[i] = truthy(a[i]) || truthy(b[i]);
      break;
    case kNot:
      for (int i = 0; i < m; ++i) d[i] = !truthy(a[i]);
      break;
    case kMinM:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i];
        d[i] = x != x ? y : y != y ? x : (x < y ? x : y);
      }
      break;
    case kMaxM:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i];
        d[i] = x != x ? y : y != y ? x : (x > y ? x : y);
      }
      break;
    case kAddM:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i];
        d[i] = x != x ? y : y != y ? x : x + y;
      }
      break;
    case kSel:
      for (int i = 0; i < m; ++i) d[i] = truthy(a[i]) ? b[i] : c[i];
      break;
    case kBPair:
      switch (in.fn) {
        case kNeg: pair_second<kNeg>(in, m, d, a, b, c, r, flags); break;
        case kAdd: pair_second<kAdd>(in, m, d, a, b, c, r, flags); break;
        case kSub: pair_second<kSub>(in, m, d, a, b, c, r, flags); break;
        case kBDivR:
          switch (in.op2) {
            case kAdd: recip_pair_side<kAdd>(in, m, d, a, b, c, r, flags); break;
            case kSub: recip_pair_side<kSub>(in, m, d, a, b, c, r, flags); break;
            default: recip_pair_side<kMul>(in, m, d, a, b, c, r, flags); break;
          }
          break;
        default: pair_second<kMul>(in, m, d, a, b, c, r, flags); break;
      }
      checked = true;
      break;
    case kBRecip:
      put(d, m, chk, flags, [&](int i) { return recip(a[i]); });
      checked = true;
      break;
    case kBRecip2:
      put(d, m, chk, flags, [&](int i) { return recip2(a[i]); });
      checked = true;
      break;
    case kFn1:
      if (in.fn == kFnSqrt) {
        put(d, m, chk, flags, [&](int i) { return fn_sqrt(a[i]); });
        checked = true;
      } else if (in.fn == kFnExp) {
        // The main path for all rows, then the careful one where |x| >= 512
        // or x is missing.
        uint64_t wide = 0;
        if (has_avx512()) {
          wide = exp_rows_avx512(a, d, m) ? 1 : 0;
        } else {
          for (int i = 0; i < m; ++i) {
            d[i] = exp_core(a[i]);
            wide |= (bits_of(a[i]) & 0x7fffffffffffffffULL) >= bits_of(512.0) ? 1 : 0;
          }
        }
        if (wide != 0)
          for (int i = 0; i < m; ++i) {
            const double x = a[i];
            if (!exp_core_range(x)) d[i] = x != x ? x : exp_wide(x);
          }
      } else if (in.fn == kFnLog) {
        log_rows(a, d, m);
      } else if (in.fn == kFnSin || in.fn == kFnCos) {
        // The polynomial cores for all rows, then the library's value where
        // the argument is beyond their range (or missing).
        uint64_t third = 0, beyond = 0;  // beyond: |x| at or above the range, or not a number
        const uint64_t limit = bits_of(sincos_detail::kReduceLimit);
        if (has_avx512()) {
          if (in.fn == kFnSin) {
            sincos_rows_avx512<false>(a, d, m, &third, &beyond);
            if (third != 0)
              for (int i = 0; i < m; ++i) d[i] = sin_core(a[i]);
          } else {
            sincos_rows_avx512<true>(a, d, m, &third, &beyond);
            if (third != 0)
              for (int i = 0; i < m; ++i) d[i] = cos_core(a[i]);
          }
        } else if (in.fn == kFnSin) {
          for (int i = 0; i < m; ++i) {
            d[i] = sin_core<false>(a[i], &third);
            beyond |= (bits_of(a[i]) & 0x7fffffffffffffffULL) >= limit ? 1 : 0;
          }
          if (third != 0)
            for (int i = 0; i < m; ++i) d[i] = sin_core(a[i]);
        } else {
          for (int i = 0; i < m; ++i) {
            d[i] = cos_core<false>(a[i], &third);
            beyond |= (bits_of(a[i]) & 0x7fffffffffffffffULL) >= limit ? 1 : 0;
          }
          if (third != 0)
            for (int i = 0; i < m; ++i) d[i] = cos_core(a[i]);
        }
        if (beyond != 0)
          for (int i = 0; i < m; ++i) {
            const double x = a[i];
            if (!trig_core_range(x)) d[i] = x != x ? x : eval_fn(in.fn, x, 0, 0);
          }
      } else {
        for (int i = 0; i < m; ++i) {
          const double x = a[i];
          d[i] = x != x ? x : eval_fn(in.fn, x, 0, 0);
        }
      }
      break;
    case kFn2:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i];
        d[i] = x != x ? x : y != y ? y : eval_fn(in.fn, x, y, 0);
      }
      break;
    case kFn3:
      for (int i = 0; i < m; ++i) {
        const double x = a[i], y = b[i], z = c[i];
        d[i] = x != x ? x : y != y ? y : z != z ? z : eval_fn(in.fn, x, y, z);
      }
      break;
    case kMiss:
      for (int i = 0; i < m; ++i) d[i] = std::isnan(a[i]) ? 1 : 0;
      break;
    case kChk:
      // A value that is not finite is counted or noted per observation.
      flag_not_finite(d, m, flags);
      break;
    default:
      break;
  }
  if (chk && !checked) flag_not_finite(d, m, flags);
}

// A block's instructions over its m rows, in the instruction set chosen at
// load time: one call per block, not one per instruction (a short call runs
// a single block, and a call per instruction cost about as much as many of
// the instructions' own loops).
// The nfill slots whose value changed are filled first, their fill_m rows
// with stores of the width the instructions load them with (loads wider
// than the stores they read wait until the stores reach the cache).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void run_code(
    const std::vector<BInstr>& code, const std::vector<double*>& wr, const std::vector<const double*>& rd, int m,
    uint8_t* fl, double* const* fill_to, const double* fill_v, int nfill, int fill_m) {
  for (int k = 0; k < nfill; ++k) {
    double* __restrict d = fill_to[k];
    const double v = fill_v[k];
    for (int i = 0; i < fill_m; ++i) d[i] = v;
  }
  for (const BInstr& in : code) {
    double* d = wr[static_cast<size_t>(in.d)];
    const double* a = in.a >= 0 ? rd[static_cast<size_t>(in.a)] : nullptr;
    const double* b = in.b >= 0 ? rd[static_cast<size_t>(in.b)] : nullptr;
    const double* c = in.c >= 0 ? rd[static_cast<size_t>(in.c)] : nullptr;
    const double* r = in.r >= 0 ? rd[static_cast<size_t>(in.r)] : nullptr;
    apply(in, m, d, a, b, c, r, fl);
  }
}

}  // namespace

int Vm::block_run(int plan, int count, const double* const* in_cols, double* const* out_cols,
                  uint8_t* flags) {
  if (plan < 0 || plan >= static_cast<int>(plans_.size())) return -1;
  BlockPlan& p = *plans_[static_cast<size_t>(plan)];
  if (p.generation != generation_) {
    // The cells were bound again: the plan follows, and must read and keep
    // the same cells as before.
    std::vector<double*> before;
    for (const auto& f : p.fixed) before.push_back(f.second);
    if (make_plan(p) != 0) return -1;
    std::vector<double*> after;
    for (const auto& f : p.fixed) after.push_back(f.second);
    if (before != after) {
      p.ok = false;
      return -1;
    }
  }
  if (!p.ok) return -1;
  std::memset(flags, 0, static_cast<size_t>(count));
  // Cells that keep their values: their rows are filled again only when a
  // value changed since the last call or the call uses more rows than are
  // filled (no instruction writes those rows), and only the rows the call
  // uses (a short call, such as a fit's over a few dozen observations,
  // would otherwise fill a whole block for each changed parameter).
  const int rows = std::min(count, kRows);
  const bool all = !p.fixed_filled || rows > p.fixed_rows;
  // The changed slots are filled in run_code's first block.
  int nfill = 0;
  for (size_t k = 0; k < p.fixed.size(); ++k) {
    const auto& f = p.fixed[k];
    if (!all && std::memcmp(&p.fixed_at[k], f.second, sizeof(double)) == 0) continue;
    p.fixed_at[k] = *f.second;
    p.fill_to[static_cast<size_t>(nfill)] = p.base[static_cast<size_t>(f.first)];
    p.fill_v[static_cast<size_t>(nfill)] = *f.second;
    ++nfill;
  }
  if (all || nfill > 0) p.fixed_rows = rows;
  p.fixed_filled = true;
  // A short call's columns are read back at once, from the caches, by its
  // caller: its outputs are stored through the caches; a long call's
  // columns exceed the caches anyway and are streamed.
  const bool stream = has_avx512() && count >= kStreamMin;
  // Streamed, the first block ends where a line of the first output column
  // does: the later blocks then start every column allocated alike at a
  // line, and each of its lines goes past the caches whole (a block edge
  // inside a line stores that line through the caches, fetching it from
  // memory first, while the streamed stores behind it wait).
  int m0 = kRows;
  if (stream && !p.out_slot.empty()) {
    const auto addr = reinterpret_cast<uintptr_t>(out_cols[0]);
    const int to_line = static_cast<int>(((64 - (addr & 63)) & 63) / sizeof(double));
    if (addr % sizeof(double) == 0 && to_line > 0) m0 = to_line;
  }
  for (int first = 0, m = 0; first < count; first += m) {
    m = std::min(first == 0 ? m0 : kRows, count - first);
    for (size_t k = 0; k < p.in_slot.size(); ++k)
      if (p.in_slot[k] >= 0) p.rd[static_cast<size_t>(p.in_slot[k])] = in_cols[k] + first;
    // A streamed call writes every output in its own rows (set back here
    // after a short call pointed them at its columns).
    for (size_t k = 0; k < p.out_slot.size(); ++k)
      if (p.direct[k]) {
        const auto s = static_cast<size_t>(p.out_slot[k]);
        double* at = stream ? p.base[s] : out_cols[k] + first;
        p.wr[s] = at;
        p.rd[s] = at;
      }
    uint8_t* fl = flags + first;
    run_code(p.code, p.wr, p.rd, m, fl, p.fill_to.data(), p.fill_v.data(), first == 0 ? nfill : 0, rows);
    for (size_t k = 0; k < p.out_slot.size(); ++k) {
      const double* s = p.rd[static_cast<size_t>(p.out_slot[k])];
      // A missing or undefined output: its code comes from the run per
      // observation.
      // Rows an instruction checked are flagged already.
      if (p.direct[k] && !stream) {
        if (!p.checked[static_cast<size_t>(p.out_slot[k])]) flag_not_finite_v(s, m, fl);
      } else if (stream ? stream_any_not_finite(out_cols[k] + first, s, m)
                        : copy_any_not_finite(out_cols[k] + first, s, m)) {
        for (int i = 0; i < m; ++i)
          if (!std::isfinite(s[i])) fl[i] = 1;
      }
    }
  }
  // The streamed stores are ordered before whatever follows the run.
  if (stream) _mm_sfence();
  return 0;
}

int Compiler::block_plan(bool derivatives, const std::vector<double*>& in_cells,
                         const std::vector<double*>& out_cells, std::vector<double*>* fixed_cells) {
  // A traced program runs observation by observation, each run traced.
  if (!vm_ || trace_level > 0) return -1;
  return vm_->block_plan(derivatives, in_cells, out_cells, fixed_cells);
}

int Compiler::block_run(int plan, int count, const double* const* in_cols, double* const* out_cols,
                        uint8_t* flags) {
  if (!vm_) return -1;
  return vm_->block_run(plan, count, in_cols, out_cols, flags);
}

}  // namespace qor::host::cmp
