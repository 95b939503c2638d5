// Explicit orthogonal factor of a Householder QR decomposition.
#pragma once

// Turns the Householder vectors that zqrdec (numeric/zqrdec.h) leaves in the
// first p columns of the n-row matrix A (row stride lda) into the full n x n
// Q = H_0 H_1 ... H_(k-1), k = min(n, p), written over the first n columns
// of A. H_j = I - u_j u_j' / u_j[j] with u_j in rows j .. n-1 of column j; a
// zero leading element u_j[j] means no reflection (H_j = I). For p < n the
// last n - p columns of Q complete the basis of the span of the first p.
// job must be 2; nrhs, ldb and b are unused (0, 0, null). work holds n
// doubles. Returns -1 with A untouched when lda < n or job is not 2, else the
// number of columns j < k with a zero leading element.
int zqrform(int job, int n, int p, int nrhs, int lda, int ldb, double* a, double* b, double* work);
