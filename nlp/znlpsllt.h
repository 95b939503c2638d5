// Sparse LL' factor of a symmetric positive definite matrix (up-looking
// Cholesky over the elimination tree, no reordering: suited to banded and
// other low-fill patterns), with its solves.
#pragma once

#include <vector>

namespace nlp {

struct SparseLLt {
  int n = 0;
  // Column j of L: (row, value) pairs, the diagonal first, then the rows
  // below it in increasing order.
  std::vector<std::vector<std::pair<int, double>>> col;

  // Factors A given by its upper triangle in compressed columns (colptr
  // n + 1 starts, rowidx / val the entries (i, j), i <= j, of column j in
  // any order). False when a pivot is not above tol.
  bool factor(int n, const int* colptr, const int* rowidx, const double* val, double tol);
  // Solves L L' x = b in place.
  void solve(double* b) const;
  // Solves L y = b, or L' x = b, in place.
  void lsolve(double* b) const;
  void ltsolve(double* b) const;
  // Number of stored values of L.
  long nnz() const;
};

}  // namespace nlp
