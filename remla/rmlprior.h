// The PRIOR sampler of REMLA: draws the covariance parameters of a fitted
// model from their posterior distribution (prior JEFFREYS, FLAT or a density
// data set) by rejection sampling, importance sampling, an independence
// chain or a random-walk chain, from a base density built by fitting
// inverted gamma and inverted Wishart components to the posterior along the
// parameters' axes (or read from a data set).
//
// Notation: n covariance parameters theta on their natural scale (variances
// and covariances; the residual variance last when the fit has one), the
// transformation T of the sampler and x = T theta. Packed symmetric matrices
// are stored by rows of their lower triangle.
#pragma once

#include <cstdint>
#include <vector>

#include "remla/rmlstate.h"

// One independent component of a prior or base density.
struct DensityComponent {
  int32_t kind = 0;               // 1 inverted gamma, 2 normal, 3 t, 4 inverted Wishart
  int32_t first = 0;              // its first parameter in x (or theta)
  int32_t nCovered = 0;           // consecutive parameters it covers
  int32_t nParms = 0;             // density parameters
  int32_t dim = 0;                // 1; the matrix order (iw); the vector length (n, t)
  std::vector<int32_t> fixed;     // per covered parameter: held
  int32_t invFactorOffset = 0;    // n, t: offset of L^-1 behind L in factor
  std::vector<double> parms;      // ig: a, b; n: mean, packed covariance; t: the same, then nu; iw: nu, packed S
  std::vector<double> factor;     // n, t: L then L^-1; iw: L^-1 of S = L L'
  std::vector<double> work;       // iw: a packed work matrix
  double logNorm = 0;             // log normalising constant
};

// The working record of one sampler call (one BY group).
struct PriorState {
  RmlState* state = nullptr;
  int32_t priorKind = 1;          // 1 JEFFREYS, 2 FLAT, 3 DATA=
  int32_t iterations = 0;         // bound optimisation
  int32_t evaluations = 0;        // log-ratio evaluations
  int32_t nParm = 0;              // n
  int32_t last = 0;               // index of the last parameter (the residual variance when there is one)
  int32_t printIterations = 0;    // POPT
  int32_t nSearch = 20;           // NSEARCH=
  int32_t printSearch = 0;        // PSEARCH
  int32_t collectStarts = 0;      // search points are candidate starts of the bound search
  int32_t searchRows = 0;         // rows written to the Search table
  double logConstant = 0;
  double clamp = 0;               // bound of Jacobian and Hessian entries (Jeffreys)
  double objective = 0;           // - log ratio at the last evaluated point
  double criterion = 0;
  double convergence = 1e-6;
  double searchParm = 0;
  double varianceEstimate = 0;
  double infoLogDet = 0;          // log determinant of the information at the estimates
  bool identity = true;           // T = I
  std::vector<double> theta;      // the current point (natural scale)
  std::vector<double> thetaHat;   // the estimates
  std::vector<double> lower, upper; // bounds of theta
  std::vector<uint8_t> held;      // held parameters
  std::vector<int32_t> scaleKind; // 0 unscaled, 1 scales with the residual variance, 2 with its root
  std::vector<double> size;        // each parameter's size in the data's units (see rmlpost)
  std::vector<double> optScale;    // the bound search works on theta_i / optScale_i (empty: 1)
  std::vector<double> trans, transInv; // T and T^-1, n x n by rows
  std::vector<double> x;          // T theta
  std::vector<double> priorTrans, priorPoint; // PTDATA= matrix P and P theta (empty without)
  std::vector<double> mode, searchLow, searchHigh;
  std::vector<double> startPoints, startLogPost;
  std::vector<double> optPoint, optGradient, optHessian, optLower, optUpper;
  std::vector<int32_t> optActive;
  std::vector<DensityComponent> base, prior;
  std::vector<double> searchCells; // Search table cells: Parm, TCovP1..n, LogPost
  bool keepFixed = false;         // keep the swept fixed-effect equations of each evaluation
  std::vector<double> fixedSwept; // [X'V^-1X X'V^-1y] swept over X (packed, order p + 1)
};

// Log normalising constants and factors of the components (which 0 the
// prior, 1 the base); divisors (base only, null for none) divide the scale
// parameters of component k by divisors[k] when it is present and above 0.
void CalcDen(PriorState* ps, int which, const std::vector<double>* divisors, double cholTol);
// Log of the base density at x (which 1) or of the prior density (which 0)
// at P theta when PTDATA= is given, else at x. Where a component is not
// defined (a variance not positive) it is -709.78 and *defined, when given,
// is false; a defined density may be smaller.
double Density(PriorState* ps, int which, bool* defined = nullptr);
// Sets the component's dimension and covered count from its parameter
// count k; false when k does not fit the kind.
bool ShapeComponent(DensityComponent* c, int k);

// -2 log posterior at ps->theta (up to a constant), or DBL_MAX when the
// model objective cannot be evaluated.
double Posterior(PriorState* ps);

// Kinds of the matrices kept for the sampler, in the order of their draws
// in the OUT= data set.
enum RmlPriorKept : int {
  kKeptType1 = 0, kKeptType2, kKeptType3, kKeptSlice, kKeptContrast, kKeptEstimate, kKeptLsmean, kKeptDiff,
  kKeptKinds
};
// Keeps a copy of the nRows x p matrix L (by rows) of the given kind for the
// sampler of the BY group, with the rows of its random part (nRows x
// randomWidth, the random-effect columns of every subject in turn) when
// given; nothing without a PRIOR statement.
void rml_prior_keep(RmlState* s, int kind, const double* L, int nRows, const double* random = nullptr,
                    int randomWidth = 0);

// The sampler of the BY group (called last, after the inference steps).
int rmlpost(RmlState* s);
