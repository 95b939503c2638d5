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

  // Updates of the factor of a matrix some of whose variables are taken
  // out (as bound-active parameters are): the factor keeps its order and
  // its pattern (the fill of the full matrix), and a variable taken out
  // has a unit diagonal with a zero row and column, so that it stands
  // apart from the others in every solve. Taking out p is a rank-one update
  // of the trailing factor with p's column; putting p back computes its
  // row and column from the matrix and downdates the trailing factor.
  // Both follow the elimination tree from p, so a banded matrix costs a
  // few band widths per change.
  //
  // Takes variable p out.
  void remove(int p);
  // Puts variable p back: acol (n values) is column p of the matrix with
  // zeros at the variables that are out, app its diagonal. False when the
  // matrix without the variables still out is not positive definite
  // enough (a pivot not above tol); the factor is then unusable.
  bool insert(int p, const double* acol, double app, double tol);

 private:
  // For each row, the (column, position in that column) of its entries
  // below the diagonal, built with the factor; the work vector.
  std::vector<std::vector<std::pair<int, int>>> rowent_;
  std::vector<double> w_;
  // Rank-one update (sign 1) or downdate (-1) of the factor of the
  // variables after p with w_ (nonzero in column p's pattern); false when
  // a downdate meets a pivot not above tol.
  bool rank1(int p, double sign, double tol);
  void index_rows();
};

}  // namespace nlp
