// Quasi-Newton updates of an inverse-Hessian approximation in the free
// subspace (packed lower triangle, element (i, j), j <= i, at i(i+1)/2 + j).
#pragma once

extern "C" {

// Guarded inner product: terms whose factors are both below about 1.5e-153
// in magnitude (or whose product underflows with factors at most 1) are
// skipped.
double znlpdot(int n, const double* x, const double* y);
// out = H x for a packed symmetric H of order nf.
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

}  // extern "C"
