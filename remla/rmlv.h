// Elements of the covariance structures and their first and second
// derivatives: the one place where a TYPE= structure or a LOCAL= option
// becomes numbers. G, R and V are assembled from these element by element.
//
// Arguments: the block; i, j its two positions (G: row and column in the
// block; R: the rowPositions of two observations); r, s the rows whose data
// are used (SP coordinates, LOCAL values); rowOffset the current subject's
// observations of earlier R blocks (0 for G); rSide 1 for R. Parameters k
// and l are indices within the block. The parameters are read as they stand
// from theta[firstParameter ...].
#pragma once

#include "remla/rmlstate.h"

double rmlv(const RmlState* s, const RmlCovBlock* b, int i, int j, int r, int q, int rowOffset, int rSide);
double rmlvd(const RmlState* s, const RmlCovBlock* b, int k, int i, int j, int r, int q, int rowOffset, int rSide);
double rmlvdd(const RmlState* s, const RmlCovBlock* b, int k, int l, int i, int j, int r, int q, int rowOffset);

// The heterogeneous scale g(i, j) = sqrt(|theta_i theta_j|) of a block's
// variances th: its first derivative with respect to th[k] and its second
// with respect to th[k] and th[l], the variances floored at pdTol.
double Hetd(const double* th, int i, int j, int k, double pdTol, const double* unit = nullptr);
double Hetdd1(const double* th, int i, int j, int k, int l, double pdTol, const double* unit = nullptr);

// Structures without an element formula (SP(LINP)); model set-up refuses them.
bool rml_type_has_formula(const RmlCovBlock& b);
