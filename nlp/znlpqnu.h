// Quasi-Newton updates of an inverse-Hessian approximation in the free
// subspace (packed lower triangle, element (i, j), j <= i, at i(i+1)/2 + j).
#pragma once

#include "nlp/znlp.h"

extern "C" {

// Guarded inner product: terms whose factors are both below about 1.5e-153
// in magnitude (or whose product underflows with factors at most 1) are
// skipped.
double znlpdot(int n, const double* x, const double* y);
// out = H x for a packed symmetric H of order nf (out overlaps neither).
void znlpsmv(int nf, const double* H, const double* x, double* out);

// BFGS update of H with step s and gradient change y (nf values each; w is
// nf doubles of work). scale != 0 first multiplies H by s'y / y'Hy clamped
// to [0.001, 1000] when that is meaningful. Returns 0 (updated, or nf 0),
// or the reason the update was skipped, H keeping any scaling: 3 s'y or
// y'Hy not positive, 2 y'Hy negligible against s'y, 1 s'y negligible
// against |s| |y|.
int znlpbfg1(int nf, int scale, const double* s, const double* y, double* H, double* w);
// DFP update: the scaling multiplies H by prevstep clamped to [0.001, 1000]
// (when prevstep exceeds 1.1e-14); codes as for BFGS.
int znlpdfp1(int nf, int scale, double prevstep, const double* s, const double* y, double* H, double* w);

// The update routines of every storage form, in the free subspace of order
// nf = n - nactb - nactc (nf 0: nothing, result 0). a = s, b = y.
//  form 1: M the inverse approximation H (packed); as znlpbfg1 / znlpdfp1.
//  form 2: M = L D L' of the Hessian approximation, D on the diagonal
//          positions and the unit lower L below; w receives B s, z is work;
//          the DFP routine overwrites a. -1 / -2: a rank-one factor update
//          did not restore full rank.
//  form 3 (any other): M = L, the Cholesky factor of the approximation;
//          u and z are work. The BFGS form is damped (when s'y < 0.1 s'Bs
//          y is replaced by theta y + (1 - theta) B s) and skips only with
//          code 3 (s'Bs not positive).
// scale != 0: the first-step scaling (BFGS: s'y / s'Bs; DFP: by prevstep).
int znlpbfg(NlpProblem* p, int form, int scale, double* a, double* b, double* M, double* w, double* u, double* z);
int znlpdfp(NlpProblem* p, int form, int scale, double* a, double* b, double* M, double* w, double* u, double* z);
// L D L' + sigma z z' (composite method of Fletcher and Powell), z
// overwritten, w work; rank <= 0 treats the result as singular. Returns the
// new rank.
int znlpldlupd(int n, int rank, double sigma, double* A, double* z, double* w);
// L := the lower factor of (L + v x')(L + v x')' by plane rotations; x is
// overwritten, z is work.
void znlpllupdat(int nf, double* L, double* x, const double* v, double* z);
// The same with its rotations formed by a direct square root of the sum of
// squares (no hypot): other rounding, a shorter chain of dependent steps.
void znlpllupdat_direct(int nf, double* L, double* x, const double* v, double* z);

// Products and solves with a lower-triangular L of order m packed row by
// row; each element is summed in the order of its index (from 0.0 for the
// products, from v_i for the solve), whatever the loop order.
// out = L' v and out = L v (out overlaps neither L nor v); v = L^-1 v.
void znlpltmul(int m, const double* L, const double* v, double* out);
void znlplmul(int m, const double* L, const double* v, double* out);
void znlplsolve(int m, const double* L, double* v);
// v = L^-1 v for a unit lower L (the diagonal positions are not read).
void znlplsolve1(int m, const double* L, double* v);

}  // extern "C"
