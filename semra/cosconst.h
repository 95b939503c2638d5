// The constraints of an estimation: bounds, linear rows and nonlinear
// constraints from the BOUNDS, LINCON and NLINCON statements and from the
// observations of INEST=, and their loading into the optimizer at every
// stage, with the callbacks that give the optimizer a linear row, the
// nonlinear constraint values and their Jacobian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/cmp.h"
#include "nlp/nlp.h"

namespace qor::semra {

struct SemraRun;

// A linear constraint row: kind 0 equal, 1 at least, -1 at most the
// right-hand side; the coefficients of the optimizer's parameters and, for
// an INEST= row, of the extra variables INEST= supplies.
struct LinRow {
  int32_t kind = 0;
  double rhs = 0;
  std::vector<double> coef, extra;
  bool inest = false;
};

// A nonlinear constraint function: a variable the programming statements
// compute. type: magnitude 1 or 2 (3, 4 for EVERYOBS, 5, 6 for SUMOBS); odd
// positive lower side only, odd negative upper side only, even positive
// equality, even negative a range.
struct NlcFunc {
  CmpSymbol* sym = nullptr;
  std::string name;
  int16_t type = 0;
  int mode = 0;
  double lo = 0, hi = 0;
};

struct ConstraintStore {
  // The statements, taken once per run.
  bool stmt_done = false;
  std::vector<double> stmt_lower, stmt_upper;
  bool stmt_bounds = false;
  std::vector<LinRow> stmt_rows;
  std::vector<NlcFunc> funcs;
  int n_nlc_eq = 0, n_nlc_sides = 0;
  // INEST= of the BY group.
  std::vector<double> inest_lower, inest_upper, inest_start;
  bool inest_bounds = false;
  std::vector<LinRow> inest_rows;
  // Counts of the group.
  int n_lin_rows = 0, n_lin_eq = 0, n_lin_nonzeros = 0, n_fixed = 0, n_bound_sides = 0;
  bool sparse = false;
  // The stage: linear rows in the optimizer's order (equalities first, every
  // inequality as an at-least row), dense or sparse; the nonlinear sides.
  std::vector<double> lin_coef, lin_rhs, lin_row;
  std::vector<int32_t> lin_col, lin_row_end;
  std::vector<int> side_func;
  std::vector<int16_t> side_sign;
  std::vector<double> side_value, nlcval, nlcjac, lagmult;
  // The gradient of the Lagrange function (n values; with nonlinear
  // constraints), which the optimizer forms with its multipliers.
  std::vector<double> gradlag;
  std::vector<NlpParmName> side_names;
  std::vector<const LinRow*> used;  // the rows of the stage in the optimizer's order
  std::vector<int32_t> actlist;
  int n = 0;
  SemraRun* run = nullptr;
  // The derivatives of the constraint functions that the statement
  // compiler generates (none with FDCODE: differences then).
  CmpList con_list{};
  CmpDeriv con_deriv{};
  bool analytic = false;
};

// The bound check of a parameter vector's bounds: a lower bound above the
// upper one is moved down to it; two bounds that differ by no more than
// LCEPS= relative to their size fix the parameter (fixed counts them,
// sides the finite bounds of the others). True when a finite bound remains.
bool check_bounds(const SemraRun& run, std::vector<double>& lo, std::vector<double>& hi, int* fixed, int* sides);
// The values the INEST= PARMS observations of the BY group give the
// programming-statement variables, for the evaluations before the estimation.
void inest_program_values(SemraRun& run);
// The bounds, linear rows and nonlinear constraints of the statements
// (once per run).
void cosop21(SemraRun& run);
// The INEST= observations of the BY group and the counts of every kind of
// constraint; INEST= start values go into x (n values).
void getncon(SemraRun& run, double* x);
// Loads the constraints into the optimizer's record for one stage: the
// bounds into lower and upper (n each), the linear rows, the nonlinear
// sides, and the callbacks.
void cosop23(SemraRun& run, NlpProblem& p, double* lower, double* upper);
// Runs the programming statements at x and forms the nonlinear constraint
// values: 0, or negative when the statements fail or a value is missing.
// With derivs the derivative code of the statements runs too.
int cosresv(SemraRun& run, const double* x, double* values, bool derivs = false);
// The nonlinear constraints that depend on no parameter and do not hold
// (their values at x): each logged with its name; their number. No estimate
// can meet such a constraint.
int nlc_unmeetable(SemraRun& run, const double* x);
// Removes repeated and dependent linear equality rows before a stage.
void cosldc(SemraRun& run, NlpProblem& p);
// Guarded addition: 0 added, 1 or -1 when the sum would pass one hundredth
// of the largest double (acc then holds the largest double of that sign).
int tstsum(double* acc, double t);

}  // namespace qor::semra
