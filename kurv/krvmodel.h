// A KURV model program compiled by the statement compiler and run over
// observations held in columns: the parameters live in the model's own
// array, the data variables in a row of cells, and the first derivatives of
// the model value with respect to the parameters come from the compiler's
// symbolic differentiation.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/cmp.h"

namespace qor::kurv {

// Observations by column; names are the variable names the program reads.
struct KrvData {
  std::vector<std::string> names;
  std::vector<std::vector<double>> cols;
  // The values of a character variable, blank-padded to its length (empty
  // for a numeric column).
  std::vector<std::vector<std::string>> texts;
  int nobs() const { return cols.empty() ? 0 : static_cast<int>(cols[0].size()); }
  int find(const std::string& name) const;
};

// What one observation adds to a pass: the weight w (1 without _WEIGHT_),
// the crossproducts' weight wj (_WGTJPJ_, else w), the residual r (_RESID_,
// else y - f) and the objective's term c (_LOSS_, else r*r, times w with
// _WEIGHT_).
struct KrvTerm {
  double w = 1, wj = 1, r = 0, c = 0;
};

// Adds w_i c_i c_i' over the observations i < count with use[i] set to
// the packed (order m) matrix xpx, c_i = (col[0][i], ..., col[m-1][i]) and
// w null for weights of 1: the vectorised sums of the passes.
void krvcross(double* xpx, int m, const double* const* col, const double* w, const uint8_t* use, int count);

// DUD's secant crossproducts: adds to xpx (packed, order m) what krvcross
// adds for the rows (f[1][i] - f[0][i], ..., f[m-1][i] - f[0][i], y[i] -
// f[0][i]) with the weights w, over the observations i < count whose
// weight is positive and whose differences are present and at most big
// in magnitude. False (nothing added) for orders it does not serve.
bool krvsecant(double* xpx, int m, const double* const* f, const double* y, const double* w, double big, int count);

// The weighted sums of the responses a pass uses, taken about a reference
// response (the first one used): the corrected total is then a sum of
// squares about the data's own level, which keeps its digits for responses
// far from 0 (y + 1e8), where w y^2 summed less (w y)^2 / w cancels.
struct KrvYSums {
  double w = 0, wd = 0, wdd = 0, ref = 0;
  bool started = false;
  void start(double y) {
    ref = y;
    started = true;
  }
  void add(double wt, double y) {
    if (!started) start(y);
    const double d = y - ref;
    w += wt;
    wd += wt * d;
    wdd += wt * d * d;
  }
  double wy() const { return wd + ref * w; }                 // sum w y
  double wyy() const { return wdd + ref * (2 * wd + ref * w); }  // sum w y^2
  double corrected() const { return w > 0 ? wdd - wd / w * wd : 0; }  // sum w (y - mean)^2
};

// The sums of one pass with first derivatives (see KrvModel::pass_sums).
struct KrvPassSums {
  double sse = 0;
  KrvYSums y;
  int used = 0;
  bool fatal = false;
};

class KrvModel {
 public:
  KrvModel() = default;
  ~KrvModel();
  KrvModel(const KrvModel&) = delete;
  KrvModel& operator=(const KrvModel&) = delete;

  // Compiles the program (which assigns MODEL.<dep>), declares the
  // parameters, binds the data variables and makes the derivative code.
  // Returns 0, or a message text in error().
  int compile(const std::string& program, const std::vector<std::string>& parms,
              const std::string& dep, const KrvData& data, bool derivatives);
  // The same after the program was started (cmpinit on program_cell()) and
  // parsed elsewhere, by the procedure's statement parse.
  int build(const std::vector<std::string>& parms, const std::string& dep, const KrvData& data,
            bool derivatives);
  void** program_cell() { return &program_; }
  // Cells the run keeps up to date: the observation number (1-based) and
  // the count of program executions.
  void set_counters(double* obs, double* runs) {
    obs_cell_ = obs;
    runs_cell_ = runs;
  }
  // The program's _WEIGHT_ after the last run (1 when it assigns none).
  double weight() const { return weight_ == nullptr ? 1.0 : *weight_at_; }
  bool has_weight() const { return weight_ != nullptr; }
  // build() made the derivatives of the model by every fitted parameter.
  bool has_derivatives() const { return !grad_cells_.empty() && grad_cells_.size() == parms_.size(); }
  // The program's _LOSS_, _RESID_ and _WGTJPJ_ (a program that assigns one
  // of them is run observation by observation).
  bool has_loss() const { return loss_ != nullptr; }
  bool has_resid() const { return resid_ != nullptr; }
  bool has_wgtjpj() const { return wgtjpj_ != nullptr; }
  double resid() const { return *resid_->value; }
  // The terms of the observation of the last run, with model value f,
  // dependent value y and first derivatives grad (null: not looked at).
  // False when the observation is not used: f or y missing, a missing or
  // zero weight, a missing _LOSS_, _RESID_ or _WGTJPJ_, a missing derivative
  // or one of 1.34e152 / |w| or more, a crossproducts' weight (_WGTJPJ_,
  // else the weight) not above 0, without _LOSS_ a residual of 1.34e152 or
  // more, a weighted term that would overflow.
  bool term(double f, double y, const double* grad, KrvTerm& t) const;
  // build() leaves the parameters the model does not depend on out of the
  // fitted vector (they keep cells of their own, value 0).
  void set_drop_unused(bool on) { drop_unused_ = on; }
  // build() also makes the second derivatives of the model (run() fills
  // its d2 argument, packed lower triangle by parameters).
  void set_second(bool on) { second_ = on; }
  // The value of parameter k's derivative DER.<name> as the program
  // assigned it in the last run, or null when the program does not assign it.
  // On (the default), run() hands out the DER.p the program assigns in
  // place of the compiler's derivative of parameter p; off (CHECKDER), the
  // compiler's, to compare the two.
  void set_use_supplied(bool on) { use_supplied_ = on; }
  bool supplies(int k) const { return supplied_[static_cast<size_t>(k)] != nullptr; }
  // The second derivatives (DER.p.q or DER.q.p) the program names without
  // assigning them, as "p and q": the compiler forms them.
  const std::vector<std::string>& second_not_assigned() const { return second_not_assigned_; }
  const double* supplied(int k) const {
    const CmpSymbol* s = supplied_[static_cast<size_t>(k)];
    return s == nullptr ? nullptr : s->value;
  }

  int nparm() const { return static_cast<int>(parms_.size()); }
  int nobs() const { return data_ == nullptr ? 0 : data_->nobs(); }
  double* parms() { return parms_.data(); }
  const std::string& error() const { return error_; }
  // Parameters that no assignment of MODEL.<dep> depends on.
  const std::vector<int>& unused() const { return unused_; }

  // Starts a pass over the data (RETAIN values and the like are reset).
  void start_pass();
  // Runs the program on observation i; *f is the model value and, when grad
  // is given, grad[k] the derivative by parameter k. Returns the compiler's
  // run code (0 ok, 1 arithmetic fault, 2 record dropped, >= 3 fatal).
  //
  // A program that is a straight sequence of computations is run over a
  // block of observations at a time (the compiler's block run) and the
  // observations of the block are handed out from there; an observation the
  // block run flags, and every observation of other programs, is run alone.
  // The results are the same either way. The program's own variables are
  // then not left in their cells: read the results through run(), weight().
  int run(int i, double* f, double* y, double* grad, double* d2 = nullptr) {
    const Block& b = blocks_[grad != nullptr ? 1 : 0];
    const auto r = static_cast<size_t>(static_cast<unsigned>(i - b.first));
    if (d2 != nullptr || r >= static_cast<size_t>(b.count) || b.flags[r] != 0 || !b.dense || !held(b))
      return run_other(i, f, y, grad, d2);
    // An observation of the block held.
    if (obs_cell_ != nullptr) *obs_cell_ = i + 1;
    if (runs_cell_ != nullptr) *runs_cell_ += 1;
    *f = b.out_cols[0][r];
    *y = dep_sym_ != nullptr ? b.out_cols[static_cast<size_t>(out_dep_)][r] : dep_data_[i];
    if (weight_ != nullptr) weight_at_ = &b.out_cols[static_cast<size_t>(out_weight_)][r];
    if (grad != nullptr)
      for (size_t k = 0; k < parms_.size(); ++k) grad[k] = b.out_cols[static_cast<size_t>(out_grad_) + k][r];
    return 0;
  }
  // One pass over all observations with first derivatives, for a program
  // that runs by blocks: the objective and the bordered crossproducts
  // [J'WJ, J'Wr; r'WJ, r'Wr] added into the packed xpx (order n + 1), an
  // observation used under the same rules as the pass per observation (no
  // missing value, a positive weight, derivatives below step_big / |w|,
  // a residual below step_big, a weighted square below huge), every sum
  // formed in the same order as one rank-one update per observation.
  // Returns false, touching nothing, when the program does not run by
  // blocks.
  bool pass_sums(double* xpx, double step_big, double huge, KrvPassSums& s);
  // One pass over all observations without derivatives, for a program
  // that runs by blocks: pred[i] the model value (missing where the run
  // failed), y[i] the dependent value (y null: not written), w[i] the weight of an observation
  // used (0 for one not used: a missing value, a weight not above 0, a
  // residual of big or more); *sse and *wrr the sum of w e^2, *failed a run
  // code of 3 or more. Returns the count used, or -1, touching nothing,
  // when the program does not run by blocks.
  int pass_values(double* pred, double* y, double* w, double big, double* sse, bool* failed);
  // Off: every observation is run alone (for tests that compare the two).
  void set_blocks(bool on) {
    use_blocks_ = on;
    for (Block& b : blocks_) b.count = 0;
  }
  // The derivatives of the model the compiler made (for the listings).
  const CmpDeriv* derivatives() const { return &d1_; }

 private:
  void* program_ = nullptr;
  const KrvData* data_ = nullptr;
  std::vector<double> parms_;
  std::vector<double> row_;
  std::vector<int> row_col_;            // data column of each bound cell
  std::vector<std::pair<CmpSymbol*, int>> text_cols_;  // character symbols read from a column
  int dep_col_ = -1;
  CmpSymbol* dep_sym_ = nullptr;
  CmpSymbol* weight_ = nullptr;
  CmpSymbol* loss_ = nullptr;
  CmpSymbol* resid_ = nullptr;
  CmpSymbol* wgtjpj_ = nullptr;
  double* obs_cell_ = nullptr;
  double* runs_cell_ = nullptr;       // _WEIGHT_ when the program assigns it      // the dependent variable when the program computes it
  CmpSymbol* model_ = nullptr;
  CmpDeriv d1_{};
  std::vector<double*> grad_cells_;
  std::vector<int> unused_;
  std::vector<CmpSymbol*> supplied_;
  // Second derivatives the program gives: parameters (p, q), p >= q, then
  // (after build) the packed position in d2 of each.
  struct Supplied2 {
    int p, q;
    CmpSymbol* symbol;
  };
  std::vector<Supplied2> supplied2_;
  std::vector<std::string> second_not_assigned_;
  std::vector<int16_t> grad_index_;   // fitted parameter of each derivative output
  std::vector<double*> d2_cells_;
  std::vector<int32_t> d2_index_;     // packed position of each second derivative
  bool second_ = false;
  bool use_supplied_ = true;
  std::vector<double> fixed_;
  bool drop_unused_ = false;
  std::string error_;

  // Results of a block of observations, without (0) and with (1) the
  // derivative code.
  struct Block {
    int plan = -1;                      // the compiler's plan, -1 none
    std::vector<double*> fixed;         // cells that keep their values over a block
    std::vector<double> fixed_at;       // their values when the block was run
    int n_out = 0;                      // model, [dependent], [weight], [derivatives]
    std::vector<double> out;            // n_out columns of kBlockRows
    std::vector<double*> out_cols;
    std::vector<uint8_t> flags;
    int first = 0, count = 0;           // observations held
    bool dense = false;                 // derivative k is output out_grad_ + k, for every k
  };
  // The cells read as fixed still hold the values the block was run with.
  static bool held(const Block& b) {
    for (size_t k = 0; k < b.fixed.size(); ++k)
      if (std::memcmp(&b.fixed_at[k], b.fixed[k], sizeof(double)) != 0) return false;
    return true;
  }
  int run_other(int i, double* f, double* y, double* grad, double* d2);
  const double* dep_data_ = nullptr;
  std::vector<double> pass_cols_;       // pass_sums: a block's columns of its own
  std::vector<uint8_t> pass_use_;       // pass_sums: the observations of a block used
  std::vector<double> values_terms_;    // pass_values: a block's terms of the objective
  std::vector<int> prefetch_cols_;      // data columns a pass reads
  static constexpr int kBlockRows = 1024;
  void plan_blocks();
  bool fill_block(Block& b, int i);
  Block blocks_[2];
  int out_dep_ = -1, out_weight_ = -1, out_grad_ = -1, out_d2_ = -1;
  std::vector<const double*> in_cols_;
  bool use_blocks_ = true;
  const double* weight_at_ = nullptr;
};

}  // namespace qor::kurv
