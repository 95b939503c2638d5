// The sparse mixed-model equations of a BY group (PROC option SPARSE): the
// weighted cross-products of the rows [X Z y] of all observations, kept by
// row with only the entries that occur, then compacted (exact zeros
// removed), ordered by minimum degree and factored symbolically into the
// sparse fields of RmlState (remla/rmlsparse.h storage).
#pragma once

#include <cstdint>
#include <vector>

#include "frame/records.h"
#include "remla/rmlstate.h"

class RmlSparseMme {
 public:
  // n = p + q + 1: fixed columns, random columns, the response last. The
  // accumulation table comes from pool, so the step's memory note counts it.
  RmlSparseMme(int n, HostMemHandler* pool);
  ~RmlSparseMme();
  RmlSparseMme(const RmlSparseMme&) = delete;
  RmlSparseMme& operator=(const RmlSparseMme&) = delete;
  // Adds w x x' of the row x (n values, zeros skipped).
  void add(const double* x, double w);
  // The same for a row whose non-zero columns are listed in nz, ascending.
  void add(const double* x, const std::vector<int32_t>& nz, double w);
  // Builds sparseInputIndex, sparseCross, the ordering, the factor's pattern
  // and the work arrays of the state in groupPool (notes 337/902 to 904
  // with LOGNOTE).
  void finish(RmlState* s);

 private:
  // The entries right of the diagonal: open addressing on the key
  // row << 32 | column, the value beside it.
  struct Slot {
    uint64_t key;
    double value;
  };
  void grow();
  Slot* find(uint64_t key);

  int n_;
  HostMemHandler* pool_;
  std::vector<double> diag_;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0, used_ = 0;
  std::vector<int32_t> nz_;
};
