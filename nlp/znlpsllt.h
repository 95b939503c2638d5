// A sparse LL' factor of a symmetric positive definite matrix in its own
// order (no reordering: suited to banded and other low-fill patterns), held
// in the storage of the sparse factor kernels (zsllt.h) with the fill of
// the elimination tree, and its solves. Variables can be taken out of the
// factor and put back by the kernels' row updates, so that the factor is
// that of the matrix without them; a variable taken out stands apart in
// every solve (its entry passes unchanged).
#pragma once

#include <vector>

namespace nlp {

struct SparseLLt {
  int n = 0;

  // Factors A given by its upper triangle in compressed columns (colptr
  // n + 1 starts, rowidx / val the entries (i, j), i <= j, of column j in
  // any order; repeated entries add up). False when a pivot is not above
  // tol.
  bool factor(int n, const int* colptr, const int* rowidx, const double* val, double tol);
  // Solves L L' x = b in place; L y = b, or L' x = b, in place.
  void solve(double* b) const;
  void lsolve(double* b) const;
  void ltsolve(double* b) const;
  // Number of stored values of L.
  long nnz() const;
  // Takes variable p out.
  void remove(int p);
  // Puts variable p back: acol (n values) is column p of the matrix with
  // zeros at the variables that are out, app its diagonal. False when the
  // matrix without the variables still out is not positive definite
  // enough (a pivot not above tol); the factor is then unusable.
  bool insert(int p, const double* acol, double app, double tol);
  // L as a dense n x n matrix by rows (a variable out: its unit row).
  std::vector<double> dense() const;

 private:
  std::vector<int> A_ija_, U_ija_, perm_, map_, fmap_;
  std::vector<double> A_sa_, U_sa_, cs_, w_;
};

}  // namespace nlp
