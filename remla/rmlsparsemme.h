// The sparse mixed-model equations of a BY group (PROC option SPARSE): the
// weighted cross-products of the rows [X Z y] of all observations, kept by
// row with only the entries that occur, then compacted (exact zeros
// removed), ordered by minimum degree and factored symbolically into the
// sparse fields of RmlState (remla/rmlsparse.h storage).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "remla/rmlstate.h"

class RmlSparseMme {
 public:
  // n = p + q + 1: fixed columns, random columns, the response last.
  explicit RmlSparseMme(int n);
  // Adds w x x' of the row x (n values, zeros skipped).
  void add(const double* x, double w);
  // Builds sparseInputIndex, sparseCross, the ordering, the factor's pattern
  // and the work arrays of the state in groupPool (notes 337/902 to 904
  // with LOGNOTE).
  void finish(RmlState* s);

 private:
  int n_;
  std::vector<double> diag_;
  std::vector<std::unordered_map<int32_t, double>> upper_;  // per row: column -> value, column > row
  std::vector<int32_t> nz_;
};
