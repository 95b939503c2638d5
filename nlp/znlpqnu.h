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
// The guarded inner product in eight partial sums (joined as znlpvdot's).
double znlpdotv(int n, const double* x, const double* y);
// One pass over a packed symmetric H of order nf: H := c H + p u' - r v'
// (element (i, j), j <= i, receives p_i u_j - r_i v_j), then out = H x with
// the new H. c 1.0 leaves out the scaling, p null the correction, x null
// the product. out overlaps none of the others.
void znlpsmvupd(int nf, double* H, double c, const double* p, const double* u, const double* r, const double* v,
                const double* x, double* out);
// The BFGS (dfp 0) or DFP (dfp 1) update of the inverse approximation H as
// a correction for znlpsmvupd, from w = H y: c receives the first-step
// scaling (1.0 without; w is multiplied by it) and, when the update is
// made, p and r such that the updated matrix is c H + p s' - r w'. The
// tests and codes are those of znlpbfg1 and znlpdfp1.
int znlpqn1cor(int nf, int dfp, int scale, double prevstep, const double* s, const double* y, double* w, double* c,
               double* p, double* r);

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
//  form 2: M = L D L' of the Hessian approximation packed by columns
//          (column i, d_i then l_(i+1,i) to l_(nf-1,i), at i (2 nf - i + 1)
//          / 2). On entry w = B d and u = L^-1 B d (= D L' d) for the
//          direction d of the step s (s a multiple of d; the solve that gave
//          d has both); both are overwritten, and so are a (DFP) and b. z
//          holds a vector v on entry and, after an update (result 0),
//          L^-1 v for the new factor (the first half of the next solve
//          with B). -1 / -2: a rank-one factor update did not restore full
//          rank; 3 also when d'Bd is not positive.
//  form 3 (any other): M = L, the Cholesky factor of the approximation;
//          u and z are work. The BFGS form is damped (when s'y < 0.1 s'Bs
//          y is replaced by theta y + (1 - theta) B s) and skips only with
//          code 3 (s'Bs not positive).
// scale != 0: the first-step scaling (BFGS: s'y / s'Bs; DFP: by prevstep).
int znlpbfg(NlpProblem* p, int form, int scale, double* a, double* b, double* M, double* w, double* u, double* z);
int znlpdfp(NlpProblem* p, int form, int scale, double* a, double* b, double* M, double* w, double* u, double* z);
// L D L' + sigma z z' (composite method of Fletcher and Powell) for the
// form-2 factor A (by columns), z overwritten, w work; rank <= 0 treats the
// result as singular. Returns the new rank.
int znlpldlupd(int n, int rank, double sigma, double* A, double* z, double* w);
// v := (L D L')^-1 v for the form-2 factor M; 1 (v partly overwritten) when
// some |d_i| is not above the smallest normal double, else 0. lv, when not
// null, receives L^-1 v; half != 0: v holds L^-1 v already on entry.
int znlpldlsolve(int n, const double* M, double* v, double* lv, int half);
// L := the lower factor of (L + v x')(L + v x')' by plane rotations; x is
// overwritten, z is work.
void znlpllupdat(int nf, double* L, double* x, const double* v, double* z);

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
