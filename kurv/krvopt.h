// KURV's derivative methods (GAUSS, MARQUARDT, NEWTON, GRADIENT) through the
// bounded optimizer: the objective, crossproducts and gradient come from one
// pass over the observations with the model's compiled derivatives; BOUNDS
// relations between parameters and constants are linear inequality
// constraints of the optimizer.
#pragma once

#include <string>
#include <vector>

#include "kurv/krvdud.h"
#include "kurv/krvmodel.h"

namespace qor::kurv {

// One side of a bound relation: a parameter (index >= 0) or a constant.
struct KrvBoundSide {
  int parm = -1;
  double value = 0;
};

// small <= large (strict: small < large). size is the magnitude the pair
// is judged against: its constant and its parameters' start values (the
// largest of them); a strict pair keeps large - small at least EPSILON
// times it, so the margin follows the parameters' units.
struct KrvBoundPair {
  KrvBoundSide small, large;
  bool strict = false;
  double size = 0;
};

// The margin a strict pair keeps: EPSILON times its size (EPSILON itself
// when the constant and the start values are all 0, where no size is known).
double krvbound_margin(const KrvBoundPair& p, double epsilon);

struct KrvOptSettings {
  char method = 'G';             // G GAUSS, M MARQUARDT, N NEWTON, R GRADIENT
  char smethod = 'H';            // H halving, G golden, C cubic, Q quadratic, A ARMGOLD
  double epsilon = 1e-8;         // EPSILON= (strict bounds)
  std::vector<KrvBoundPair> bounds;
  // The program's special variables, when it uses them: _SSE_ (the
  // objective at the last accepted point; the point is evaluated again
  // after every accepted step), _ITER_ and _HALVE_ (iteration and
  // subiteration of each evaluation).
  double* sse_cell = nullptr;
  double* iter_cell = nullptr;
  double* halve_cell = nullptr;
  // The optimizer's own iteration table goes under this output manager
  // (none: not printed), its parameter columns named by parm_names.
  void* otb_mgr = nullptr;
  std::vector<std::string> parm_names;
  // HOUGAARD: the sums of Hougaard's skewness measure at the estimates
  // (the model must have been built with second derivatives).
  bool hougaard = false;
  // G4 (MP, G4SINGULAR): every sweep, and the covariance factor, by the
  // Moore-Penrose inverse; a singular J'J then still converges.
  bool g4 = false;
  // DEBUG: the optimizer's trace prints (steps, multipliers, singular rows).
  bool trace = false;
};

struct KrvOptResult {
  KrvFit fit;
  int term_code = 0;             // the optimizer's termination code
  bool no_feasible = false;      // no feasible start (or bounds that cannot hold)
  bool start_failed = false;     // the objective cannot be evaluated at the start
  std::vector<int> active;       // bound pairs active at the end
  std::vector<double> multipliers;  // their Lagrange multiplier estimates
};

// BOUNDS for DUD: moves the model's parameters to a point that satisfies
// every bound pair (the optimizer's feasible-point search); false when none
// was found. krvbounds_hold tells whether parameters satisfy them.
bool krvfeasible(KrvModel& model, const KrvOptSettings& set);
bool krvbounds_hold(const double* parms, const void* settings);
// The bound pairs as linear constraints coef'theta + constant >= 0 (n
// coefficients each), in the order of set.bounds.
void krvbound_rows(const KrvOptSettings& set, int n, std::vector<std::vector<double>>& coef,
                   std::vector<double>& constant);

// Fits from the start values in the model's parameters. The model must have
// been built with derivatives (and second derivatives for NEWTON).
KrvOptResult krvoptfit(KrvModel& model, const KrvOptions& opt, const KrvOptSettings& set);

}  // namespace qor::kurv
