// The marginal log likelihood of a RANCURV model: the observations used,
// grouped into subjects (runs of consecutive records with one SUBJECT=
// value), and for each subject the integral over its normal random effects
// by adaptive Gauss-Hermite quadrature about the empirical Bayes mode
// (one point: the Laplace approximation).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rancurv/rcvmodel.h"

namespace qor::rancurv {

// Why an evaluation failed.
enum RcvFail : int {
  kFailNone = 0,
  kFailMissing = 1,     // a log likelihood (or one of its derivatives) is missing
  kFailG = 2,           // the random effects' covariance is not positive definite
  kFailMode = 3,        // the empirical Bayes optimization failed for a subject
  kFailRun = 4,         // the program stopped (run code 3 or more)
  kFailIntegral = 5,    // the one-effect integral did not reach its tolerance
  kFailSupport = 6,     // a DISCRETE support is not a distribution
  kFailPoints = 7,      // no support point gives a usable likelihood
  kFailGMissing = 8,    // an argument of the RANDOM statement's distribution is missing
};

// The random effects' covariance G (packed, order q) as the integration
// methods take it, judged against its size (the largest diagonal element,
// or typical where that is larger): diagonal elements no larger than
// singvar times the size count as 0 (g is changed so); l gets its Cholesky
// factor, with a zero column at each pivot below sing_chol times its
// diagonal (sing_chol for a zero diagonal). Not positive semidefinite: a
// diagonal element or an eigenvalue below -singvar times the size.
enum class RcvG { kPd, kSingular, kZero, kNotPsd };

// The ridge that makes the packed symmetric matrix a (order q) safely
// positive definite: from 1e-8 times its largest diagonal element, grown
// fourfold until a plus the sum of the ridges tried has a Cholesky factor
// with no pivot below 1.053671212772351e-08 of its diagonal; the result is
// 1.05 times that sum.
double ridge_for(int q, const double* a);
RcvG rcv_classify_g(int q, double* g, double singvar, double sing_chol, double* l, double typical = 0);
// The size of G (packed, order q): its largest finite diagonal element in
// magnitude.
double rcv_g_size(int q, const double* g);

// A subject's DISCRETE random effects: P support points (rows of q
// coordinates and a probability) with their derivatives by the parameters
// (block k of P (q + 1) for parameter k), and after an evaluation with the
// gradient the posterior probabilities of the points and their
// derivatives (block k of P).
struct RcvDiscrete {
  std::vector<double> support, dsupport, post, dpost;
};

class RcvLike {
 public:
  explicit RcvLike(RcvModel& m) : m_(m) {}
  // The data step: runs the program on every record at the current
  // parameters (random effects 0), marks the records used and forms the
  // subjects. 0, or the number of the message set 503 that says why not
  // (with *record the record number counted from 1).
  int data_step(int* record);
  int n_read() const { return n_read_; }
  int n_used() const { return static_cast<int>(rec_.size()); }
  int n_subjects() const { return static_cast<int>(start_.size()) - 1; }
  // With REPLICATE: the subjects counted with their weights (the running
  // sum of each subject's first weight, truncated toward zero), and the
  // weight of subject s, the value on its last record used (without a
  // RANDOM statement each record is a subject). Without REPLICATE the
  // number of subjects and 1.
  double n_subjects_weighted() const { return wt_.empty() ? n_subjects() : n_subjects_w_; }
  double weight(int s) const { return wt_.empty() ? 1.0 : wt_[static_cast<size_t>(s)]; }
  int max_subject_obs() const;
  // The records used, subject by subject: subject s holds records()[k]
  // for k from subject_begin(s) to subject_begin(s + 1) - 1.
  const std::vector<int>& records() const { return rec_; }
  int subject_begin(int s) const { return start_[static_cast<size_t>(s)]; }
  // The number of quadrature points for each random effect (1: Laplace);
  // false when the points cannot be formed.
  bool set_points(int qpoints);
  int points() const { return qpoints_; }
  // The points of the current rule, point by point, the first random
  // effect varying fastest: for quadrature the abscissae (q each) and log
  // weights of the product rule for the kernel exp(-x'x) (the points
  // multiplied by sqrt 2 and the factor of the random effects' scale make
  // u), for importance sampling the standard normal deviates (no weights).
  void point_table(std::vector<double>* abscissa, std::vector<double>* logw) const;
  void set_adaptive(bool on) { adaptive_ = on; }
  // The search for each subject's empirical Bayes mode: at most `steps`
  // Newton steps, each shortened at most `substeps` times by the factor
  // `frac` until the log posterior does not fall by more than `sstol`;
  // the mode is reached when no step element
  // exceeds `tol` (relative to 1 + |u|). Steps that run out, or a step that
  // no shortening makes acceptable, find no mode. With zstart every search
  // starts at zero (else at the last mode found). With opt a subject whose
  // search found no mode is taken on from where it ended by the
  // optimizer's ridged Newton-Raphson technique, to a gradient within tol.
  struct EbControl {
    int steps = 50, substeps = 20;
    double frac = 0.8, tol = 1.110223024625157e-12, sstol = 1e-8;
    bool zstart = false, opt = false;
  };
  void set_eb_control(const EbControl& c) { ebc_ = c; }
  // The parameters' units (rcv_units; empty: none), which the differences
  // by a parameter take their steps from: eta times the larger of its size
  // and its unit, or its unit alone for one more than 100 units from 0 (as
  // the fit's own differences, rcv_step); without units eta times the
  // larger of its size and 1.
  void set_parm_units(const std::vector<double>& u) { parm_units_ = u; }
  double parm_step(int k, double theta, double eta) const {
    const double u = static_cast<size_t>(k) < parm_units_.size() && parm_units_[static_cast<size_t>(k)] > 0
                         ? parm_units_[static_cast<size_t>(k)]
                         : 1.0;
    const double a = std::fabs(theta);
    return eta * (a > 100 * u ? std::max(u, 1e-8 * a) : std::max(a, u));
  }
  // Adaptive quadrature scaled by the negative Hessian at the mode (on), or
  // by the random effects' covariance about the mode (off).
  void set_adaptive_scale(bool on) { adapt_scale_ = on; }
  // The factor of the points' scale (QSCALEFAC=).
  void set_scale_factor(double s) { scale_ = s; }
  // The tolerances that classify the random effects' covariance G: a
  // diagonal element below singvar times G's typical size counts as 0; a Cholesky pivot
  // below sing_chol (relative to the diagonal) is a zero pivot.
  void set_sing_chol(double v) { sing_chol_ = v; }
  // The first-order method: each subject's likelihood is that of the model
  // linearized in the random effects about their mean, or with at_mode
  // about the subject's empirical Bayes mode.
  void set_first_order(bool on, bool at_mode = false) {
    first_order_ = on;
    first_order_mode_ = on && at_mode;
  }
  // The one-effect method (one normal random effect): each subject's
  // integral by the trapezoidal series of zhrdys on the whole line, in
  // units of the integrand's width from its centre (the empirical Bayes
  // mode, or without adaptation the random effect's mean), from 0 with
  // step 1, to tolerance tol; 0 turns it off.
  void set_one_effect(double tol) { one_effect_tol_ = tol; }
  // Importance sampling in place of quadrature: each subject's integral is
  // the mean over Q draws u = center + sqrt(2) C z, z standard normal from
  // *dev (Q q deviates, point by point), C the Cholesky factor of the
  // inverse negative Hessian at the empirical Bayes mode (adaptive) or of
  // the random effects' covariance about their mean (not adaptive).
  // set_points extends *dev with deviates drawn on *seed so that the
  // sample stays nested as Q grows.
  void set_sampling(std::vector<double>* dev, int32_t* seed) {
    isamp_dev_ = dev;
    seed_ = seed;
  }
  // The negative marginal log likelihood at the current parameters; false
  // (with fail()) when it cannot be evaluated. With grad (nparm doubles)
  // also its analytic gradient, which needs analytic().
  bool evaluate(double* f, double* grad = nullptr);
  // The objective's terms of an evaluation: each subject's negative log
  // likelihood (each record's without a RANDOM statement), its weight (the
  // REPLICATE count it stands for, else 1) and, when the evaluation formed
  // the gradient, its derivatives by the parameters (term by term, nparm
  // each); the objective is the weighted sum of the terms. While set, every
  // evaluation fills it.
  struct Terms {
    std::vector<double> f, w, g;
  };
  void set_terms(Terms* t) { out_terms_ = t; }
  // DISCRETE random effects: each subject's likelihood is the mixture of
  // its conditional likelihoods at the support points given by the RANDOM
  // statement (and the point that makes the mean zero).
  void set_discrete(bool on) { discrete_ = on; }
  // The support from the RANDOM statement's values after the last run (its
  // derivatives too with grad): K given points of q coordinates and a
  // probability, then the point of probability 1 - sum p_k at -(sum p_k
  // v_k) / p_(K+1). False (kFailSupport) when a value or derivative is
  // missing, a given probability is negative, or the derived probability
  // is not strictly between 0 and 1.
  bool discrete_support(bool grad, RcvDiscrete* d);
  // After evaluate with the gradient: subject s's support and posterior.
  const RcvDiscrete& discrete(int s) const { return disc_[static_cast<size_t>(s)]; }
  // Whether evaluate can give the gradient: analytic derivatives of the
  // model and a method other than the first-order one.
  bool analytic() const { return m_.analytic() && !first_order_ && !(one_effect_tol_ > 0); }
  int fail() const { return fail_; }
  // h(u) of subject s (up to its constant) at the random effects in the
  // model, with its gradient g and negative Hessian hh (packed).
  bool subject_h(int s, const double* mean, const double* ginv, double* h, double* g, double* hh) {
    return h_value(s, mean, ginv, 0, h, g, hh);
  }
  int fail_subject() const { return fail_subject_; }
  // Of a failed mode search (kFailMode) of the failing subject: 1 the
  // Newton steps ran out or no shortened step decreased the objective, 2
  // the optimizer (EBOPT) failed after them, 0 another cause (the mode
  // found is no maximum of the subject's posterior).
  int fail_mode_kind() const {
    if (fail_subject_ < 0 || static_cast<size_t>(fail_subject_) >= subj_.size()) return 0;
    const Subj& S = subj_[static_cast<size_t>(fail_subject_)];
    return S.opt_failed ? 2 : S.exhausted && !S.opt_tried ? 1 : 0;
  }
  // Notes on the subjects of an evaluation (and of the mode search for the
  // output of the random effects), given in subject order up to the
  // subject whose failure ended it: the Newton steps to a subject's mode
  // stopped because no shortened step decreased its objective (kShortened)
  // or ran out (kNewton, also after kShortened), the optimizer that took
  // such a subject on failed (kOptimizer), and the failure of the
  // evaluation itself (kFailure, then fail() and fail_subject() tell it).
  // The receiver logs what its options ask for and returns whether it
  // logged the note.
  enum class Note { kShortened, kNewton, kOptimizer, kFailure };
  using NoteFn = std::function<bool(Note, int subject)>;
  void set_notes(NoteFn fn) { notes_ = std::move(fn); }
  // Notes a failure of subject s found outside an evaluation (the chain's
  // log posterior) as kFailure.
  void note_failure(RcvFail why, int s) {
    fail_ = why;
    fail_subject_ = s;
    if (notes_) notes_(Note::kFailure, s);
  }
  // Whether the failure of the last evaluation was noted (a note of
  // kFailure, or of its subject's failed mode search, was logged).
  bool fail_noted() const { return fail_noted_; }
  // The optimizer's iteration in which the evaluations run (0 before the
  // fit), for the notes.
  void set_iteration(double it) { iteration_ = it; }
  double iteration() const { return iteration_; }
  // DEBUG: the log traces each subject's mode when found, the ridge that
  // made a negative Hessian of the mode search positive definite, a
  // covariance G that is not positive definite, and with the analytic
  // gradient the derivatives of the log determinant of the points' scale
  // and of the inverse Hessian at the mode.
  void set_debug(bool on) { debug_ = on; }
  std::vector<double>& eb() { return eb_; }
  // For the output of the random effects and predictions: subject s's
  // empirical Bayes mode u at the parameters in the model, found by the
  // fit's search whatever the integration rule (a singular G over its
  // nonzero directions, a zero G giving the means), the posterior
  // covariance v (packed) and the derivatives d of the mode by the
  // parameters (d[k q + j] = d u_j / d theta_k). From the mode equation
  // u - mu = G grad ll(u), which holds for every G:
  //   d u / d theta_k = W (d mu_k + dG_k grad ll) + P A_k,
  // P = L (I + L'H L)^-1 L' (L the factor of G, P = (G^-1 + H)^-1 when G
  // is regular), W = I - P H, H the negative Hessian of the subject's log
  // likelihood by u and A_k its mixed derivatives by u and theta_k (by
  // central differences of grad ll at the mode when the distribution gives
  // no analytic derivatives). False (fail()) when the mode or a derivative
  // cannot be found.
  bool eb_solution(int s, double* u, double* v, double* d);
  // Programs that keep values from one record to the next (RETAIN): the
  // records run in data order, each subject's from the values the records
  // before it leave when run at random effects 0 (the data step's), each
  // point of a subject's integral from those same values. subject_runs
  // makes ready a run over subject s's records at the parameters in the
  // model; run_to then runs the records of its range before record rec
  // that were not run yet (at the random effects in the model), so that
  // rec runs next. Both do nothing for a program without such values.
  void subject_runs(int s);
  bool run_to(int rec, bool deriv);

 private:
  RcvModel& m_;
  std::vector<int> rec_;        // records used
  std::vector<int> start_;      // subjects: rec_[start_[s] .. start_[s+1])
  std::vector<double> eb_;      // the empirical Bayes modes, subject by subject
  std::vector<double> wt_;      // REPLICATE: each subject's weight (empty: none)
  double n_subjects_w_ = 0;
  std::vector<double> nodes_, logw_;
  int qpoints_ = 1;
  int n_read_ = 0;
  bool adaptive_ = true, adapt_scale_ = true;
  EbControl ebc_;
  double scale_ = 1, sing_chol_ = 1.110223024625157e-12;
  // The typical size of G: that of the first nonzero G evaluated (at the
  // start values), which scales with the units of the random effects.
  double g_typical_ = 0;
  double g_typical(int q, const double* g);
  bool first_order_ = false, first_order_mode_ = false;
  bool discrete_ = false;
  std::vector<RcvDiscrete> disc_;
  std::vector<double> dargs_, dargs_d_;
  // The negative log mixture likelihood (and its gradient) of DISCRETE
  // random effects.
  bool evaluate_discrete(double* f, double* grad);
  // The conditional log likelihood of subject s's records at the random
  // effects in the model (with gx, its derivatives by the parameters and
  // the random effects); *impossible when a record's is -1e20 or less.
  bool conditional(int s, double* ll, double* gx, bool* impossible);
  Terms* out_terms_ = nullptr;
  // Records term t of the evaluation: its log likelihood l, weight w and,
  // with dl (nparm values), the derivatives of l.
  void term(size_t t, double l, double w, const double* dl);
  std::vector<double>* isamp_dev_ = nullptr;
  int32_t* seed_ = nullptr;
  // Subject s's likelihood of the model linearized about u0 (q values;
  // null: the random effects' mean).
  bool subject_first_order(int s, double* logl, const double* u0 = nullptr);
  double one_effect_tol_ = 0;
  std::vector<double> parm_units_;
  // The log of subject s's integral by the one-effect method, about
  // centre with the scale spread (spread 0: the random effect's mean and
  // standard deviation).
  bool subject_one_effect(int s, double* logl, double centre = 0, double spread = 0);
  int fail_ = 0, fail_subject_ = -1;
  NoteFn notes_;
  bool fail_noted_ = false, debug_ = false;
  double iteration_ = 0;
  // Gives the notes of subjects s0 .. s1 - 1 (the last one's failure when
  // failed).
  void note_subjects(int s0, int s1, bool failed);
  // The evaluation itself (evaluate gives its notes).
  bool evaluate_pass(double* f, double* grad);
  // Kept values (subject_runs): the end of each subject's range of
  // records (from the end of the previous one, the unused records
  // included), the kept values each subject starts from and the
  // parameters they were formed at, and the next record of a subject's
  // run.
  std::vector<int> range_end_;
  std::vector<std::vector<double>> entry_;
  std::vector<double> entry_parms_;
  int next_rec_ = 0;
  int range_begin(int s) const { return s == 0 ? 0 : range_end_[static_cast<size_t>(s) - 1]; }
  // Forms entry_[s + 1] from entry_[s]: subject s's range run at random
  // effects 0 (with the derivative code when deriv).
  bool carry(int s, bool deriv);
  // Starts a pass: the kept values before the first record.
  void begin_states();
  // entry_ at the parameters in the model (formed again when they moved).
  bool ensure_states();
  // A subject in an evaluation: its prior, the state of the Newton steps to
  // its empirical Bayes mode, the factor of the points' scale and the terms
  // of its points. Subjects advance together, so that every step
  // evaluates all the subjects that need it in one block run.
  struct ModeSums {
    std::vector<double> gx, mix, third;
  };
  // A subject whose G is singular (not zero) is integrated over w,
  // u = mu + L w with L the factor of G (zero columns at its zero pivots)
  // and w standard normal: mean, ginv and u then hold w's prior (0, I)
  // and w, mu the random effects' means; its gradient is taken by
  // differences. A subject whose G is zero has one point, u = mu, with the
  // first-order term of the Gaussian identity in G as given (g0: its
  // diagonal may hold elements below SINGVAR= in size), and that
  // identity's derivatives.
  struct Subj {
    double mean[8], ginv[36], logdet_g, u[8], base[8], step[8], h, g[8], hh[36], t, r[36], logdet_l, mode[8];
    // The points' scale factor (lower triangular, packed): u = mode + C z.
    double c[36];
    double mu[8], lfac[36], g0[36];
    int it, half, phase, fail;
    // The last Newton step and its largest element in the effects' units;
    // slow: the steps in a row that did not halve, each below 1e-6 of
    // both the effect's posterior standard deviation and its size.
    double last_big, last_step[8];
    int slow;
    // The step being tried is below 1e-6 of the posterior standard
    // deviations.
    bool tiny;
    bool last, have_sums, zero, sing;
    // The Newton steps ran out (halved_out: because no shortened step
    // decreased the objective); the optimizer was tried (EbControl::opt)
    // and failed.
    bool exhausted, halved_out, opt_tried, opt_failed;
    ModeSums cur, trial;
    std::vector<double> dmu, dg, trgd, gdg, gfull, dmode, dr, dlogdet, terms, ptgrad;
  };
  std::vector<Subj> subj_;
  // The random effects of subject S at its coordinates w (u itself unless
  // its G is singular) into out, and into the model's cells.
  void to_effects(const Subj& S, const double* w, double* out) const;
  void place(const Subj& S, const double* w) { to_effects(S, w, m_.effects()); }
  // Subject s with a zero G: its log likelihood at the means and, with
  // grad, its derivatives (terms and ptgrad of one point).
  bool zero_subject(int s, bool grad);
  // Subject s's log integral from its points (l; mx and acc the largest
  // term and the sum of the terms relative to it); false when it failed.
  bool subject_total(int s, double* l, double* mx, double* acc);
  // Subject s's derivatives by the parameters (a singular G, log integral
  // l0) by differences.
  bool singular_gradient(int s, double l0, double* g);
  // A point of a subject with a singular G, at the w in S.u: h (the log
  // likelihood plus w's standard normal log density); for a zero G the
  // one point at the means and, with pg, its derivatives by the
  // parameters.
  bool singular_point(int s, double* h, double* pg);
  // Sets a subject up (prior, start of the Newton steps); false on failure.
  bool setup(int s, bool grad);
  // The optimizer phase of subject s's mode search from its u; true when
  // it converged (u is then the mode).
  bool optimize_mode(int s);
  // Advances a subject after the evaluation of h at its u.
  void advance(Subj& S, bool ok, double h2, const double* g2, const double* hh2, bool grad);
  // The Newton step from the subject's current u, or its end.
  void newton(Subj& S, bool grad);
  // The units of a subject's random effects (q values): their posterior
  // standard deviations at its current point (the inverse of hh), those
  // under G where hh is not positive definite (1 for the coordinates w of
  // a singular G).
  void eb_units(const Subj& S, double* unit) const;
  // The mode reached: the factor of the points and, with grad, the
  // derivatives of the mode and of the factor.
  bool finish(int s, bool grad);
  // One block run over the records of the listed subjects at their u (with
  // the derivative code when deriv); row0_[s] the first row of subject s,
  // -1 when each record runs alone.
  void block_prepare(const std::vector<int>& list, bool deriv);
  std::vector<int> row0_, brecs_;
  std::vector<double> bu_;
  int block_row0_ = -1;
  // Swaps a subject's prior derivatives (or mode derivatives) with the
  // work fields the routines below use.
  void swap_prior(Subj& S);
  void swap_mode(Subj& S);
  // Sets subjects s0 .. s1 - 1 up and takes them to their empirical Bayes
  // modes (without adaptation to the prior mean), the subjects that need
  // an evaluation of h all in one block run per round.
  void modes(bool grad, int s0, int s1);
  // The points of subjects s0 .. s1 - 1.
  bool integrate_all(bool grad, int s0, int s1);
  // Work of the gradient: G^-1 (full), the derivatives of the RANDOM means
  // and covariance, tr(G^-1 dG_k), G^-1 dG_k G^-1 (full), the derivatives
  // of the mode and of the Cholesky factor of the negative Hessian, the
  // points' gradients and the record's derivatives.
  std::vector<double> gfull_, dmu_, dg_, trgd_, gdg_, dmode_, dr_, dlogdet_, ptgrad_, gxr_, mixr_, thr_,
      terms_;
  // Sets the prior's derivative work of a subject (G^-1 in ginv).
  bool prior_derivs(const double* ginv);
  // The derivatives of the mode (r r' the negative Hessian hh at the
  // mode) and of the points' scale factor c by the parameters, from the
  // sums in cur_ at the mode; false when a value is missing.
  // With DEBUG they are traced for subject s.
  bool mode_derivs(int s, const double* mode, const double* mean, const double* r, const double* c);
  // h(u) of a subject (conditional log likelihood plus log prior) at the
  // random effects in m_.effects(); with g and hh its gradient and
  // negative Hessian (packed).
  // gx (nparm + q) its derivatives by the parameters and the random effects.
  // With sums (and g), the sums over the records that the derivatives of
  // the mode need: the first derivatives by x, the mixed derivatives and
  // the derivatives of the random-effect Hessian. The records come from the
  // last block run when block_row0_ is not -1.
  // With lfac (the factor L of a singular G) the random effects are
  // mu + L w (set in the model by the caller) and the prior is w's: g and
  // hh are by w, gx is not formed. dev_in, when given, is u - mean formed
  // by the caller without cancellation.
  bool h_value(int s, const double* mean, const double* ginv, double logdet_g, double* h, double* g, double* hh,
               double* gx = nullptr, ModeSums* sums = nullptr, const double* lfac = nullptr,
               const double* w = nullptr, const double* dev_in = nullptr);
  ModeSums cur_;
};

}  // namespace qor::rancurv
