// The model of a RANCURV run: the program compiled by the statement
// compiler, the parameters and random effects it reads, the observations
// held by column, the conditional log likelihood of one observation (from
// the MODEL statement's distribution and the values of its arguments) with
// its first and second derivatives by the random effects, and the normal
// distribution of the random effects from the RANDOM statement's
// arguments.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/grpcols.h"
#include "frame/missing.h"
#include "host/cmp.h"

namespace qor::rancurv {

// Distribution codes of the MODEL and RANDOM statements.
enum RcvDist : int { kDistNormal = 0, kDistT = 1, kDistBinary = 2, kDistBinomial = 3, kDistPoisson = 4,
                     kDistGeneral = 5, kDistNegbin = 6, kDistGamma = 7 };

// Arguments each distribution of MODEL takes.
int rcv_dist_args(int dist);

// The conditional log likelihood of one observation with response y and
// argument values a[] (as the MODEL statement's distribution gives it:
// impossible values give -1e20, a missing response or argument a missing
// value). With d1 and d2 given: the derivatives by the arguments (d1[k])
// and the second derivatives (packed lower triangle d2), zero where an
// impossible value was met; with d3 the third derivatives too (packed:
// arguments a >= b >= c at a(a+1)(a+2)/6 + b(b+1)/2 + c).
// A NORMAL or T observation's variance at or below var_min is out of
// range.
double rcv_loglik(int dist, double y, const double* a, double var_min, double* d1, double* d2,
                  double* d3 = nullptr);

// Whether v is a usable variance of an observation: above var_min, SINGVAR
// times the response's spread (RcvModel::var_min), so that the test is the
// same in any units and from any origin of the response.
inline bool rcv_var_usable(double v, double var_min) { return v > var_min; }

// Whether rcv_loglik gives every derivative by every argument (the t
// distribution gives those by its location only).
bool rcv_dist_analytic(int dist);

// The programming statements that give the MODEL statement's log
// likelihood of one observation to the program variable _ll (with its
// helpers _resid, _var, _p, ...): the response and every argument missing
// make _ll missing, an observation out of its distribution's range gets
// -1E20. `response` and `args` are the names (or numbers) the statement
// gives; a NORMAL or T observation's variance must be above _varmin_,
// a name the model binds to its var_min (rcv_var_usable). One
// statement text a line, in order.
std::vector<std::string> rcv_model_code(int dist, const std::string& response, const std::vector<std::string>& args);

// A value a statement names: a number, or a cell (a parameter, a random
// effect, a data variable or a program variable).
struct RcvArg {
  double constant = 0;
  const double* cell = nullptr;
  int re_output = -1;       // derivative output group of a program variable, -1 none
  int re_index = -1;        // the random effect itself, -1 none
  int parm_index = -1;      // the parameter itself, -1 none
  double value() const { return cell != nullptr ? *cell : constant; }
};

struct RcvColumns {
  std::vector<std::string> names;
  std::vector<std::vector<double>> cols;
  // Of a character variable: its values on their whole length and their
  // numbers among the group's distinct values (length 0 for a numeric one).
  std::vector<GroupText> texts;
  std::vector<int32_t> var_numbers;
  // The values of column j to tell records apart by (a subject).
  const std::vector<double>& key(int j) const {
    const auto k = static_cast<size_t>(j);
    return k < texts.size() && texts[k].length > 0 ? texts[k].keys : cols[k];
  }
  // Whether record i has no value of column j: a missing number, or a
  // text of blanks only.
  bool absent(int j, int i) const {
    const auto k = static_cast<size_t>(j);
    if (k < texts.size() && texts[k].length > 0)
      return texts[k].value(static_cast<size_t>(i)).find_first_not_of(' ') == std::string_view::npos;
    return qor_is_missing(cols[k][static_cast<size_t>(i)]);
  }
  int nobs() const { return cols.empty() ? 0 : static_cast<int>(cols[0].size()); }
  int find(const std::string& name) const;
};

// An expression of a CONTRAST, ESTIMATE or PREDICT statement (a program
// symbol of its own): its value cell and the cells of its first
// derivatives by the parameters, then by the random effects when
// by_effects (null where the derivative is identically zero).
struct RcvExpr {
  std::string name;
  bool by_effects = false;
  const double* cell = nullptr;
  std::vector<const double*> d;
};

class RcvModel {
 public:
  // The statements' expressions; filled with their names before build,
  // which makes their derivative code and binds the cells.
  std::vector<RcvExpr>& exprs() { return exprs_; }
  const std::vector<RcvExpr>& exprs() const { return exprs_; }
  void** program_cell() { return &program_; }
  // After the parse: whether a statement of the program reads the variable
  // (the parse marks what the statements read).
  bool reads(const std::string& name);
  // The derivatives of the model's arguments by the random effects.
  const CmpDeriv* derivatives() const { return &deriv_; }
  // After the parse: declares the parameters and random effects, binds the
  // data variables and the statements' names, and makes the code with the
  // derivatives of the arguments by the random effects; `replicate` names
  // the REPLICATE variable (empty: none). 0, or an error text in error().
  int build(void* data, const std::vector<std::string>& parms, const std::vector<std::string>& effects,
            const std::string& response, int dist, const std::vector<std::string>& model_args,
            const std::vector<std::string>& random_args, const std::string& subject,
            const std::string& replicate = std::string());

  int nparm() const { return static_cast<int>(parms_.size()); }
  int q() const { return static_cast<int>(re_.size()); }
  double* parms() { return parms_.data(); }
  double* effects() { return re_.data(); }
  RcvColumns& columns() { return cols_; }
  const RcvColumns& columns() const { return cols_; }
  int subject_col() const { return subject_col_; }
  // A SUBJECT= variable the program computes: its column is the last of
  // columns(), not read from the data but filled record by record
  // (subject_take after a run of record i).
  bool subject_computed() const { return subject_sym_ != nullptr; }
  // The group's columns from the data, with the computed subject's column
  // empty (n records).
  void read_columns(void* data);
  void subject_take(int i);
  // Of a computed character subject: its length (0 for a number).
  int subject_length() const { return subject_sym_ != nullptr && subject_sym_->type == '$' ? subject_sym_->length : 0; }
  const std::string& error() const { return error_; }
  // A refusal build found (0: none): the number of its message of set 503
  // and the name it names (a random effect, a variable of the data, the
  // response, the SUBJECT= or the REPLICATE variable).
  int refusal() const { return refusal_; }
  const std::string& refusal_name() const { return refusal_name_; }
  // Whether an argument of the RANDOM statement depends on a random
  // effect (its name in refusal_name()).
  bool random_args_depend_on_effects() const { return random_on_effects_; }
  double singvar = 1.110223024625157e-12;
  // The smallest usable variance of an observation (rcv_var_usable):
  // SINGVAR times the spread of the group's used responses (their mean
  // squared deviation), which set_response_spread gives after the data
  // step; 0 before.
  double var_min() const { return var_min_; }
  void set_response_spread(double spread);
  // The smallest variance of a normal or t observation the likelihood met
  // since reset_var_low (infinity: none). Where a response is fitted
  // exactly the fit drives it down to var_min.
  void reset_var_low() { var_low_ = std::numeric_limits<double>::infinity(); }
  double var_low() const { return var_low_; }
  // Names the model takes as numbers besides its arguments (the MODEL
  // statement's arguments when the program computes the likelihood from
  // them): build refuses one that is a character variable.
  std::vector<std::string> numbers;
  // The random effects are normal (their distribution's arguments then
  // may not depend on them).
  bool normal_random = true;

  // Starts a pass over the data: the values the program keeps from one
  // record to the next (RETAIN, sum statements) take their initial values.
  void start_pass();
  // Whether the program keeps values from one record to the next; then
  // the kept values (with their derivatives) can be saved and put back,
  // and their derivatives by the random effects cleared (where a subject
  // starts: what the records before it left does not depend on its
  // random effects).
  bool has_state() const { return state_size_ > 0; }
  void state_save(std::vector<double>* to);
  void state_load(const std::vector<double>& from);
  void state_clear_effects();
  // Runs the program on observation i (derivatives too when `deriv`);
  // returns the compiler's run code.
  int run(int i, bool deriv);
  // The log likelihood of observation i at the current parameters and
  // random effects; with g and h given, its gradient (q) and Hessian
  // (packed, q(q+1)/2) by the random effects. Missing when a value is
  // missing; *code the run code.
  double loglik(int i, double* g, double* h, int* code);
  // The first-order quantities of observation i of a normal model: the
  // response, the mean and the variance, and z (q) the derivatives of the
  // mean by the random effects. False when a value is missing or the
  // program stopped.
  bool first_order(int i, double* y, double* f, double* v, double* z);
  // Values of the RANDOM statement's arguments after the last run: q means
  // and the q(q+1)/2 lower triangle of the covariance.
  void random_values(double* mean, double* cov) const;
  bool random_missing() const;
  // Every argument of the RANDOM statement's distribution after the last
  // run, in order, and their derivatives by the parameters (d[k na + a] =
  // d arg_a / d theta_k, na = n_random_args(); false when one is missing).
  int n_random_args() const { return static_cast<int>(rargs_.size()); }
  void random_args(double* v) const;
  bool random_arg_derivs(double* d) const;
  // Whether the derivatives by the parameters are analytic (the
  // distribution's, and the program's derivative code could be formed).
  bool analytic() const { return analytic_; }
  // The log likelihood of observation i with its derivatives by x = (the
  // parameters, the random effects), n + q of them: gx (n + q) the first
  // derivatives; with mixed given, d2 ll / du_i dtheta_k at i n + k; with
  // third given, the derivatives of the packed random-effect Hessian by
  // each x_v, block v of q(q+1)/2; with huu given, the packed Hessian by
  // the random effects. Missing as loglik.
  double loglik_x(int i, double* gx, double* mixed, double* third, int* code, double* huu = nullptr);
  // After a run with derivatives: the derivatives of the RANDOM means
  // (dmu[k q + j] = d mu_j / d theta_k) and of the covariance's packed
  // elements (dg[k t + e]) by the parameters. False when one is missing.
  bool random_derivs(double* dmu, double* dg) const;
  // Runs of the program over blocks of records (the compiler's block
  // interpreter): block_run runs records recs[0..count) with the random
  // effects u (count rows of q), with the derivative code when deriv; false
  // when the program cannot run so. block_load(k) then puts row k's values
  // in the program's cells, so that the next loglik or loglik_x of that
  // record reads them without running the program; false when the block
  // flagged the row (it must run alone: its random effects are set).
  bool block_run(bool deriv, const int* recs, const double* u, int count);
  bool block_load(int k);
  double response() const { return resp_.value(); }
  // The REPLICATE variable's value after the last run (1 without one).
  bool has_replicate() const { return has_rep_; }
  double replicate() const { return has_rep_ ? rep_.value() : 1.0; }

 private:
  void* program_ = nullptr;
  std::vector<double> parms_, re_, row_;
  std::vector<int> row_col_;
  // The character variables the program reads: each keeps the compiler's
  // cell of its length, and a run copies the record's whole value there.
  std::vector<std::pair<CmpSymbol*, int>> text_col_;
  RcvColumns cols_;
  double var_min_ = 0;
  double var_low_ = std::numeric_limits<double>::infinity();
  void note_var(double v) {
    if ((dist_ == kDistNormal || dist_ == kDistT) && v < var_low_ && !qor_is_missing(v)) var_low_ = v;
  }
  int subject_col_ = -1;
  CmpSymbol* subject_sym_ = nullptr;
  // The computed character subject's distinct values and their keys.
  std::unordered_map<std::string, double> subject_keys_;
  int dist_ = 0;
  RcvArg resp_, rep_;
  mutable std::vector<double> rwork_;  // work of random_derivs
  bool has_rep_ = false;
  std::vector<RcvArg> margs_, rargs_;
  // Derivative cells of the model's arguments that are program variables:
  // first derivatives d1_cells_[g][k] by random effect k, second
  // d2_cells_[g][packed] (null: identically zero).
  std::vector<std::vector<double*>> d1_cells_, d2_cells_;
  CmpDeriv deriv_{}, deriv2_{}, deriv3_{};
  bool analytic_ = false;
  // Derivative cells by x = (parameters, random effects) of each MODEL
  // argument the program computes: first a1_[g][v], second a2_[g][i N + v]
  // (by random effect i and x_v), third a3_[g][e N + v] (by the random
  // effects of packed pair e and x_v); of each RANDOM argument the program
  // computes, r1_[a][k] by parameter k (null: identically zero).
  std::vector<std::vector<double*>> a1_, a2_, a3_, r1_;
  // Block plans without (0) and with (1) the derivative code: the cells read
  // back, their columns and the rows' flags.
  struct Plan {
    int plan = -1;
    std::vector<double*> out;
  };
  Plan plans_[2];
  int block_mode_ = -1, block_count_ = 0;
  bool loaded_ = false;
  std::vector<double*> in_cells_;
  std::vector<std::vector<double>> in_buf_;
  std::vector<const double*> in_cols_;
  std::vector<double> out_buf_;
  std::vector<double*> out_cols_;
  std::vector<uint8_t> flags_;
  void plan_blocks();
  // Work of loglik_x: the arguments' derivatives.
  std::vector<double> w1_, w2_, w3_;
  std::vector<RcvExpr> exprs_;
  CmpDeriv expr_deriv_[2]{};
  // The kept values: their size in doubles, their values before the first
  // record, and the list of the random effects' symbols.
  int state_size_ = 0;
  std::vector<double> state_init_;
  CmpList re_list_{};
  std::string error_;
  int refusal_ = 0;
  std::string refusal_name_;
  bool random_on_effects_ = false;
  bool resolve(const std::string& text, RcvArg& a, std::vector<CmpSymbol*>* program_vars);
};

}  // namespace qor::rancurv
