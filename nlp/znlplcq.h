// The linearly constrained convex quadratic subproblem, solved by the dual
// active-set method of Goldfarb and Idnani: it starts from the
// unconstrained minimiser and adds violated constraints one at a time,
// dropping active ones whose multipliers would turn negative, so that it
// needs no feasible start. It serves the feasible start (the projection of
// a point onto the feasible set) and the quadratic technique.
#pragma once

#include "nlp/znlp.h"

extern "C" {

// Minimises 0.5 x'Gx + a'x subject to C x >= b, the first meq rows being
// equalities. G: n x n row-major, positive definite; C: m x n row-major.
// On return x holds the solution, lam (m values, may be null) the
// multipliers (0 for inactive rows) and act (m flags, may be null) the
// active rows. tol is the feasibility tolerance of a row relative to
// 1 + |b_i|. Returns 0 solved, 1 infeasible constraints, 2 iteration limit,
// 3 G not positive definite.
int znlpqpd(int n, int m, int meq, const double* G, const double* a, const double* C, const double* b,
            double tol, double* x, double* lam, int* act);

// Feasible start under bounds and linear constraints: moves x to the
// nearest point (Euclidean) that satisfies them, with memory linear in n
// for a fixed number of rows. 0 x was feasible, 1 moved, -1 no feasible
// point.
int znlpfel(NlpProblem* p);

}  // extern "C"
