// The output of a RANCURV fit beyond the fit tables: the Hessian,
// covariance and correlation matrices of the estimates, the CONTRAST tests
// and ESTIMATE statements by the delta method, and the output data sets of
// the empirical Bayes predictions of the random effects (RANDOM OUT=) and
// of the PREDICT statements.
#pragma once

#include <string>
#include <vector>

#include "frame/stmtrec.h"
#include "rancurv/rcvlike.h"
#include "rancurv/rcvmodel.h"

namespace qor::rancurv {

// What the output steps read, and the output data sets' write lists with
// the cells they are bound to (kept across BY groups: each group appends).
struct RcvOut {
  void* manager = nullptr;
  void* data = nullptr;
  const ParsedStatement* proc = nullptr;
  const ParsedStatement* random_stmt = nullptr;
  std::vector<std::string> parms, effects;
  // BOUNDS (empty: none).
  std::vector<double> lower, upper;
  // Per parameter the size its standard error is judged against (a
  // variance against its square): its unit, 1/sqrt(H_ii) for the Hessian
  // H at the estimates, which neither the parameters' units nor their
  // origins change (a standard error at least that large in exact terms,
  // so that one SINGVAR below it is the rounding of a generalized
  // inverse); the estimate's size where H_ii is not positive.
  std::vector<double> scales;
  double alpha = 0.05, df = 0, singvar = 1.110223024625157e-12, singsweep = 1.110223024625157e-12;
  bool ecov = false, ecorr = false, eder = false;
  // DIAHES: only the diagonal of the Hessian is formed.
  bool diahes = false;
  // METHOD=FIRO: the random effects' solutions of the linearized model.
  bool first_order = false;

  // OUTQ=: its write list (defined by the first BY group) and the cells
  // of a point.
  void* points_write = nullptr;
  std::vector<double> point_row;
  void* random_write = nullptr;
  // DISCRETE random effects: OUTP='s write list and its Point cell.
  bool discrete = false;
  void* post_write = nullptr;
  double point = 0;
  std::vector<void*> predict_write;
  double stats[8] = {};
  double subject_value = 0, estimate = 0, pred = 0;
  // A SUBJECT= variable the program computes: its text (numbers go to
  // subject_value).
  std::string subject_text;
  char effect_name[33] = {};
  std::vector<double> der;
};

// A double column of table t named and labelled `name` (a parameter's
// column, or one of a matrix over the estimates), bound to cell.
void rcv_named_column(void* t, const std::string& name, double* cell);

// Registers the expressions of the CONTRAST, ESTIMATE and PREDICT
// statements with the model (before it is built).
void rcv_register_expressions(const ParsedStatement* proc, RcvModel& m);

// A matrix over the parameters: kind -1 the Hessian at the start, 0 the
// Hessian, 1 the covariance matrix of the estimates, 2 their correlation
// matrix (packed input).
void rcv_matrix_table(RcvOut& o, int kind, const std::vector<double>& packed);

// The ParameterEstimates table (with the statistics columns when se is
// given: the standard errors of a successful fit), or the StartingValues
// table (start). With BOUNDS the starting values show the bounds and the
// estimates the active ones (`active` as RcvFit's).
void rcv_parameter_table(RcvOut& o, bool start, const std::vector<double>& x, const std::vector<double>& grad,
                         const std::vector<double>* se, const std::vector<int>& active);

// The StartingValues table (the parameters in m with the gradient of the
// objective, f0 there) and, with hess, the StartingHessian table.
void rcv_starting_values(RcvOut& o, RcvModel& m, RcvLike& like, double f0, bool hess);

// The Contrasts table; 1 when the program failed at the estimates.
int rcv_contrasts(RcvOut& o, RcvModel& m, const std::vector<double>& cov);

// The AdditionalEstimates table with the ECOV, ECORR and EDER tables; 1
// when the program failed at the estimates.
int rcv_estimates(RcvOut& o, RcvModel& m, const std::vector<double>& cov);

// The variable numbers of a variable list slot (the PROC statement's BY
// list), as the data-set write lists take them; empty when the slot holds
// no variables.
std::vector<int16_t> rcv_slot_vars(const OptionSlot& slot);

// OUTQ=: the points of the integration rule of the current BY group into
// data set ds (the BY variables, Abscissa1 ... Abscissaq and, for
// quadrature, LogWeight), from RcvLike::point_table.
void rcv_write_points(RcvOut& o, void* ds, int q, const std::vector<double>& abscissa, const std::vector<double>& logw,
                      bool quadrature);

// RANDOM OUT= (for DISCRETE random effects the posterior means), OUTP=
// (the posterior probabilities of DISCRETE support points) and the PREDICT
// statements' OUT= data sets of the current BY group; 1 when a subject's
// empirical Bayes step failed (the pass stops).
int rcv_predictions(RcvOut& o, RcvModel& m, RcvLike& like, const std::vector<double>& cov);

}  // namespace qor::rancurv
