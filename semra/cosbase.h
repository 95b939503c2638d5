// Dense kernels on packed symmetric matrices (lower triangle by rows,
// element (i, j), i >= j, at i(i+1)/2 + j) that SEMRA's moment, estimation
// and result steps share, and two writers of small tables. The kernels work
// in place on the caller's arrays and allocate nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "semra/semrarun.h"

namespace qor::semra {

// tr(AB) of two packed symmetric matrices.
double cosinnc(int n, const double* a, const double* b);
// tr(AB) of a packed symmetric A and a full n x n B (rows one after another).
double cosinn2(int n, const double* a, const double* b);
// Cholesky factorisation and inversion in place: A becomes its inverse, det
// the determinant pair (mantissa in [1, 10), power of ten); returns 0, or
// -(k+1) when pivot k is not above tol times the diagonal element A(k, k)
// (det (0, 0), A partly processed).
int coschin(int n, double tol, double det[2], double* a, double* pivots = nullptr);
// Cholesky decomposition with dropped pivots (those not above tol times
// their diagonal element of A): A becomes L; *logdet the log
// determinant (-708.3964185 when a pivot was dropped); returns minus the
// number of dropped pivots.
int coscdec(int64_t n, double tol, double* logdet, double* a);
// (L L')^-1 in place of the packed factor L; 1 when a diagonal element is
// not above the smallest normal double.
int coscinv(int n, double* l);
// Solves L L' x = b for m columns of length n; the number of zero pivots met.
int coscsol(int n, int m, const double* l, double* b);
// Solves L x = b (cosfsub) or L' x = b (cosbsub) for m columns; the number of
// pivots not above tol in magnitude (their components 0). The factors of
// coscdec hold their dropped pivots as exact zeros: tol 0 refuses those.
int cosfsub(int n, int m, double tol, const double* l, double* b);
int cosbsub(int n, int m, double tol, const double* l, double* b);
// Rank-one update and downdate of the factor L (p x p) with x, carrying the
// nz columns of Z (row stride `stride`) and their norms rho along; c and s
// receive the rotations. The downdate returns -1 when impossible, 1 when
// some rho could not be downdated, else 0.
void coscupd(int p, int nz, int stride, double* l, const double* x, double* z, const double* y, double* rho,
             double* c, double* s);
int coscdod(int p, int nz, int stride, double* l, const double* x, double* z, const double* y, double* rho,
            double* c, double* s);
// Plane rotation: c = a/r, s = b/r, a becomes r, b becomes 0.
void givcon1(double* a, double* b, double* c, double* s);
// The weighted residual of the gradient from the residual array, by the
// method in use.
void cosdfdc(SemraRun& run, const double* residual, double* weighted, const double* scratch_a);
// The packed product W A W (W by the method in use: ULS copies A).
void coskron(SemraRun& run, const double* a, double* out);
// The full n x n product W W A.
void costrip(SemraRun& run, const double* a, double* out);

// A table of labelled values: one row per value, the label from message
// row_labels[i] of set 352. Returns 0 or the failure report's result.
int cosput(SemraRun& run, const char* name, int label, const char* column, int rows, const double* values,
           const int* row_labels, const char* templ);
// A one-row determinant table from a log determinant (.M when singular).
int cosdet(SemraRun& run, const char* name, int label, double logdet, int row_label, const char* templ);

// The title words of a model matrix (catalogue messages of set 352): the
// word of its type, and that of its form (constant, inverse, (I - M)
// inverse and their constant forms; 0 when it has none).
int matrix_type_word(int type);
int matrix_form_word(int inv, bool constant);
// Text handles joined as the lines of one text (each after a ";"), at most
// five of them.
void* title_lines(const std::vector<void*>& lines);

// The character form of a determinant: "0" for .M, "1.0E<power>" beyond the
// largest double, else the value in at most 12 characters.
void cosdet_text(double logdet, double* value, char text[13]);

}  // namespace qor::semra
