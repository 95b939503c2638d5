// Kernels of sparse symmetric positive definite matrices and of their
// factor A = U'U (U upper triangular, the LL' factor L = U'), all in one
// storage form: an integer array ija and a double array sa of the same
// length ija[n]. ija[0] = n + 1; column j's stored entries above the
// diagonal are at the positions ija[j] .. ija[j+1]-1 (ija[p] the row i < j,
// sa[p] the value of element (i, j), rows ascending); sa[j] is the diagonal
// of column j. In a factor the diagonal places hold 1/U_jj (0 for a column
// whose pivot failed) and the structure holds every fill position.
//
// perm[c] is the factor column of natural column c. map (over natural
// indices) and fmap (over factor columns) exclude an index with a negative
// entry; in the masked kernels fmap[i] is also the place of factor row i in
// the dense vector. cs holds the cosines (first n) and sines (next n) of a
// sequence of plane rotations. Nothing here allocates or keeps state.
#pragma once

#include <vector>

extern "C" {

// Storage from nnz coordinate entries of the lower triangle (row >= col):
// mode 0 the structure only, 1 values into an existing structure, else
// both (sa cleared first, sa[n] the number of off-diagonal entries). 0; 1
// an entry above the diagonal; 2 an index repeated in a column; 3 (mode 1)
// a position the structure lacks; -(i + 1) the first column i whose
// diagonal is zero (with values).
int zslltco(int mode, int n, int nnz, const int* rows, const int* cols, const double* vals, int* ija, double* sa);
// The factor structure from linked lists of the natural columns' entries
// (cnt, head, next, idx; perm and its inverse iperm): an entry of natural
// index idx[q] enters factor column i when iperm[idx[q]] < i. *len in: the
// room of ija; out: ija[n]. 0, or 1 when the room is too small.
int zslltsf(int n, int* len, const int* perm, const int* iperm, const int* cnt, const int* head, const int* idx,
            const int* next, int* ija);
// Loads A into the factor storage for the factor columns j0 .. n-1 (the
// excluded indices left out; fmap set from map when either is given).
void zslltiu(const int* map, int* fmap, int j0, int n, const int* A_ija, const int* U_ija, const int* perm,
             const double* A_sa, double* U_sa);
// Factors the columns j0 .. j1-1 (init: loads them first): 0, or j + 1 for
// the last column whose pivot was at most tol, -(j + 1) for the first one
// clearly below -tol. zslltf2 does the same over the included columns.
int zslltnf(int init, int j0, int j1, double tol, const int* A_ija, const int* U_ija, const int* perm,
            const double* A_sa, double* U_sa);
int zslltf2(int init, const int* map, int* fmap, int j0, int j1, double tol, const int* A_ija, const int* U_ija,
            const int* perm, const double* A_sa, double* U_sa);
// The factor row of natural j about to join the included set (w: its
// entries by factor column, diag its pivot): 0, or perm[j] + 1 (negated
// when clearly indefinite) when the pivot fails. Stores it at once when
// perm[j] is the last included column.
int zslltf5(int n, int j, const int* map, const int* fmap, double tol, const int* A_ija, const int* U_ija,
            const int* perm, const double* A_sa, double* U_sa, double* diag, double* w);
// Inserts that row by plane rotations (later included columns exist).
void zslltra(int n, int j, double d, const int* map, int* fmap, const int* U_ija, const int* perm, double* U_sa,
             double* cs, double* w);
// Removes the factor row of natural j, which has just left the included
// set (map), by plane rotations.
void zslltrd(int n, int j, const int* map, int* fmap, const int* U_ija, const int* perm, double* U_sa, double* cs,
             double* w);
// U'U x = b in place (perm null: none); through fmap.
void zslltso(int n, const int* perm, const int* U_ija, const double* U_sa, double* b);
void zsllts2(int n, const int* fmap, const int* U_ija, const double* U_sa, double* b);
// b := U'^-1 b and b := U^-1 b (mode 0: perm or null, else fmap).
void zslltli(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* b);
void zslltui(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* b);
// x := U'x and x := U x.
void zslltml(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* x);
void zslltmu(int mode, int n, const int* pf, const int* U_ija, const double* U_sa, double* x);
// y = A x (both triangles; with map only the included indices, at their
// mapped places).
void zslltma(const int* map, int n, const int* A_ija, const double* A_sa, const double* x, double* y);
// out = X'AX (X n x m by rows, leading dimension ld) packed by rows.
void zslltqf(int n, int m, int ld, const int* A_ija, const double* A_sa, const double* X, double* out, double* w);
// r = b - A x; the result |r| / sqrt(n).
double zslltre(int n, const int* A_ija, const double* A_sa, const double* x, const double* b, double* r);
// Prints the matrix: mode 0 by the general matrix printer, > 0 the sparse
// matrix row by row, < 0 a dense packed matrix (sa) row by row.
void zslltpr(int mode, int n, const int* fmap, const int* ija, const double* sa);

}  // extern "C"

namespace nlp {

// The structure (with its fill) of the factor of a matrix in this storage,
// natural order: U_ija.
void sllt_structure(int n, const int* A_ija, std::vector<int>* U_ija);

}  // namespace nlp
