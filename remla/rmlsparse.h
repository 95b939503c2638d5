// Sparse symmetric factorisation: minimum-degree ordering, symbolic and
// numeric factorisation (Cholesky U'U, LU on a symmetric pattern, a masked
// and a sign-flagged variant), solves, products, quadratic forms and the
// reverse and forward derivatives of the Cholesky factorisation.
//
// Storage (all indices 0-based int32, values double, every array owned by
// the caller; the ordering, the symbolic factorisation from an order and the
// numeric factorisation keep work tables of their own, of the order of the
// factor's entries, for the duration of the call):
//   index  ind[0..n] row pointers (ind[0] = n + 1, ind[n] = total length),
//          ind[ind[i] .. ind[i+1]-1] the columns of row i's stored
//          off-diagonal entries (right of the diagonal; ascending in a
//          factor pattern). nnz = ind[n] - ind[0].
//   values symmetric: v[i] diagonal of row i, v[n] spare (nnz after
//          zslucon), v[p] the entry whose column is ind[p]; unsymmetric:
//          also v[p + nnz] the transposed element.
//   Cholesky factor: v[i] = 1 / U(i,i) (0 for a failed pivot), v[p] = U(i,c)
//          with A (in elimination order) = U'U.
//   perm[s] = input row eliminated at step s; iperm[i] = step of row i.
#pragma once

#include <cstdint>

// Reorders b in place: mode 0 gathers (b[i] := b[p[i]]), mode 1 scatters
// (b[p[i]] := b[i]). p is marked while the cycles are followed and restored;
// an entry that is not part of a permutation of 0..n-1 ends the procedure
// (xexit 9999). n below 2 does nothing.
void permut(int mode, int n, int32_t* p, double* b);
// Shell sort (gaps n/2, n/4, ..., 1) of int32 keys, ascending; lsort2 moves
// a double partner with every key.
void lsort(int n, int32_t* keys);
void lsort2(int n, int32_t* keys, double* values);

// Ordering (given = 0: minimum degree, first minimum on ties; else perm is
// the order) with the filled adjacency lists in deg, head, val, next (cap
// slots, slot 0 unused). On success *cap := 2n + 1 + nnz(factor) and 0;
// 1 when the initial lists do not fit, ~s when the fill at step s does not.
int32_t zslumdg(int32_t n, int32_t* cap, const int32_t* ind, int32_t* perm, int32_t* iperm, int32_t* deg,
                int32_t* head, int32_t* val, int32_t* next, int32_t given);
// The factor's pattern from zslumdg's lists; *len := its length. 1 when
// *len is too short on entry.
int32_t zslussf(int32_t n, int32_t* len, const int32_t* perm, const int32_t* iperm, const int32_t* deg,
                const int32_t* head, const int32_t* val, const int32_t* next, int32_t* find);
// The factor's pattern directly from the input pattern and the order perm
// (iperm written); work holds n int32. 1 when *len is too short.
int32_t zslusfp(int32_t n, int32_t* len, const int32_t* ind, const int32_t* perm, int32_t* iperm, int32_t* work,
                int32_t* find);
// Zero-fills the factor values and copies the input values into the
// factor's pattern: mode 0 unsymmetric, 1 symmetric, 2 symmetric on the rows
// and columns whose mask entry is not negative (map[iperm[i]] := mask[i]).
void zsluinu(int32_t mode, const int32_t* mask, int32_t* map, int32_t n, const int32_t* ind, const int32_t* find,
             const int32_t* iperm, const double* a, double* f);

// LU factorisation on the symmetric pattern: 0, or the 1-based row of the
// pivot that stopped it.
int32_t zslusnf(int32_t load, int32_t n, double tol, const int32_t* ind, const int32_t* find, const int32_t* iperm,
                int32_t* cursor, const double* a, double* f, double* workL, double* workU);
// Cholesky factorisation U'U: 0; the 1-based row of the last pivot at or
// below tol; or minus the row of the first pivot below -tol. Failed rows
// are zero; the factorisation always runs to the end.
int32_t zslusn2(int32_t load, int32_t n, double tol, const int32_t* ind, const int32_t* find, const int32_t* iperm,
                int32_t* cursor, const double* a, double* f, double* work);
// zslusn2 with a pivot test relative to each row's loaded diagonal d: row s
// fails at or below relTol[s] x |d| (relTol[s] when d is 0), or
// at or below tol when relTol[s] is not positive. A remainder of rounding
// in a row with a large diagonal then counts as zero, as in the dense sweep.
int32_t zslusn2r(int32_t load, int32_t n, double tol, const double* relTol, const int32_t* ind, const int32_t* find,
                 const int32_t* iperm, int32_t* cursor, const double* a, double* f, double* work);
// Cholesky factorisation of the rows and columns with map[s] >= 0; stops at
// the first pivot at or below tol with its 1-based row.
int32_t zslusn3(int32_t load, const int32_t* mask, int32_t* map, int32_t n, double tol, const int32_t* ind,
                const int32_t* find, const int32_t* iperm, int32_t* cursor, const double* a, double* f,
                double* work);
// Sign-flagged right-looking factorisation in place: flags[s] '1' for a
// negative pivot (row scaled by -1/sqrt|d|), '0' otherwise.
int32_t zslusn4(int32_t load, int32_t n, double tol, const int32_t* ind, const int32_t* find, const int32_t* iperm,
                const double* a, double* f, char* flags);

// Solves A x = b in place with the LU, Cholesky, masked and sign-flagged
// factors (iperm may be null in zsluso2 and zsluso4: no reordering).
void zslusos(int32_t n, int32_t* iperm, const int32_t* find, const double* f, double* b);
void zsluso2(int32_t n, int32_t* iperm, const int32_t* find, const double* f, double* b);
void zsluso3(int32_t n, const int32_t* map, const int32_t* find, const double* f, double* b);
void zsluso4(int32_t n, int32_t* iperm, const int32_t* find, const double* f, double* b, const char* flags);
// With the Cholesky factor (perm may be null): b := U'^-1 b, U^-1 b, U' b, U b.
void zslumli(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b);
void zslumui(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b);
void zslumlv(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b);
void zslumuv(int32_t n, int32_t* perm, const int32_t* find, const double* f, double* b);
// y := A x for unsymmetric values (map may be null).
void zslumul(const int32_t* map, int32_t n, const int32_t* ind, const double* a, const double* x, double* y);
// Q := packed lower triangle of X'BX (X: n rows of ld doubles, m columns used).
void zsluqaf(int32_t n, int32_t m, int32_t ld, const int32_t* ind, const double* b, const double* x, double* q,
             double* work);
// Q := packed lower triangle of the forms x_l' (P U'U P') x_j through the
// factor (perm required).
void zsluqa2(int32_t n, int32_t m, int32_t ld, int32_t* perm, const int32_t* find, const double* f, const double* x,
             double* q, double* work);
// r := b - A x (unsymmetric values); returns |r| / sqrt(n).
double zslures(int32_t n, const int32_t* ind, const double* a, const double* x, const double* b, double* r);
// Pattern (mode 0, or with values for modes 2 ..) or values only (mode 1)
// from m triplets (row >= column); kind 2 gives unsymmetric values.
// 0; 1 triplet above the diagonal; 2 duplicate; 3 not in the pattern; ~i a
// zero diagonal in row i.
int32_t zslucon(int32_t mode, int32_t kind, int32_t n, int32_t m, const int32_t* rows, const int32_t* cols,
                const double* vals, int32_t* ind, double* a);

// Reverse mode of zslusn2 over rows last .. 0: z holds the adjoint of the
// factor on entry and the adjoint of the matrix on the factor's pattern on
// return. Returns 0.
int32_t zslud2(int32_t last, double tol, const int32_t* find, const double* f, double* z);
int32_t zslud4(int32_t last, double tol, const int32_t* find, const double* f, double* z, const char* flags);
// Forward mode: dir holds dA on the factor's pattern and ends as dU
// (position i: the change of U(i,i)); change collects the term that
// zslud2 turns into the change of the matrix adjoint for a fixed factor
// adjoint. Returns 0.
int32_t zsludd2(int32_t n, double tol, const int32_t* find, const double* f, const double* adjoint, double* dir,
                double* change);
int32_t zsludd4(int32_t n, double tol, const int32_t* find, const double* f, const double* adjoint, double* dir,
                double* change, const char* flags);
