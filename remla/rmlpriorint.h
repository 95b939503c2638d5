// What the files of the PRIOR sampler share (see rmlprior.h).
#pragma once

#include <vector>

#include "remla/rmlprior.h"

// x := T theta, and theta := T^-1 x.
void ToX(PriorState* ps);
void ToTheta(PriorState* ps);
// Whether the first `count` parameters of theta lie within their bounds.
bool InBounds(const PriorState* ps, int count);
// log posterior(theta) - log g(T theta), at most -709.78271289339 below.
double Ratio(PriorState* ps);
// Fits the inverted gamma or inverted Wishart component c to the posterior
// along its axes, or for a normal or t component the variance of its
// parameter j (into varianceEstimate). 1 when a Search row was written.
int EstIGW(PriorState* ps, DensityComponent* c, int j);
// Minimises minus the log ratio from optPoint; *bound gets fuzz plus the
// largest log ratio found. Returns the optimiser's code.
int BoundSearch(PriorState* ps, int maxIter, double fuzz, double* bound);
// A row of the open Search table at x with the log posterior.
void SearchRow(PriorState* ps, double logPost);
// Inverse of the packed symmetric positive definite d x d y; false when a
// Cholesky pivot is not above tol. logDet gets ln |y|.
bool InvertPacked(const double* y, int d, double tol, std::vector<double>& inv, double* logDet);
// The natural-scale Hessian of the objective at theta (packed); false when
// the objective cannot be evaluated there.
bool HessianAt(PriorState* ps, std::vector<double>& N);
