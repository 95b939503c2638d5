// What the files of the PRIOR sampler share (see rmlprior.h).
#pragma once

#include <cstdint>
#include <vector>

#include "remla/rmlprior.h"

// x := T theta, and theta := T^-1 x.
void ToX(PriorState* ps);
void ToTheta(PriorState* ps);
// Whether the first `count` parameters of theta lie within their bounds.
bool InBounds(const PriorState* ps, int count);
// log posterior(theta) - log g(T theta); -DBL_MAX where either is undefined.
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
// the objective cannot be evaluated there. With `sized`, N_ab s_a s_b with s
// the parameters' sizes (PriorState::size): free of the data's units.
bool HessianAt(PriorState* ps, std::vector<double>& N, bool sized = false);
// The gradient and the packed Hessian of the log density of the prior
// (which 0) or base (which 1) components at the point y0 (n values; the
// components' own coordinates); false where a component is undefined.
bool DensityDerivatives(PriorState* ps, int which, const double* y0, std::vector<double>& g, std::vector<double>& h);
// The gradient and the packed Hessian of the fit's objective (-2 log
// likelihood) at theta in the natural parameters (the fit's analytic
// derivatives carried through the ratios to the residual variance, with
// their second derivatives); false when the objective cannot be evaluated.
bool ObjectiveDerivatives(PriorState* ps, std::vector<double>& g, std::vector<double>& h);

// Reads the density components given by data set ds for the BY group into the
// prior (which 0, DATA=) or base (which 1, BDATA=) components; returns the
// number of Parm variables. Failures end the procedure.
int ReadDen(PriorState* ps, void* ds, int which);
// The held flags of the components; the components must cover the n
// parameters (else the procedure ends).
void AllocDen(PriorState* ps, int which);
// The m x m matrix of variables CovP1 .. CovPm in the first m observations
// of the BY group, by rows. Failures end the procedure.
void ReadData(PriorState* ps, void* ds, const char* option, int m, std::vector<double>& out);

// An OUTG= or OUTGT= data set over the BY groups of a run.
struct GridOutput {
  void* ds = nullptr;
  void* vars = nullptr;
  std::vector<double> row;
};
// The log posterior, log base density and their difference at every point
// of the grid (lists of values, ends[k] the cumulative count after list k),
// of theta (transformed 0) or of x (transformed 1), written to out.
void GridIt(PriorState* ps, int nLists, const int16_t* ends, const double* values, GridOutput* out, int transformed,
            bool note);
// The MDATA= matrix of order m + 1 (packed lower triangle): variables Col1
// .. Colm, or B1 .. Bm with Type; observation r gives its first r + 1
// values. Failures end the procedure.
void ReadMData(PriorState* ps, void* ds, int m, std::vector<double>& out);
