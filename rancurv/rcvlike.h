// The marginal log likelihood of a RANCURV model: the observations used,
// grouped into subjects (runs of consecutive records with one SUBJECT=
// value), and for each subject the integral over its normal random effects
// by adaptive Gauss-Hermite quadrature about the empirical Bayes mode
// (one point: the Laplace approximation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rancurv/rcvmodel.h"

namespace qor::rancurv {

// Why an evaluation failed.
enum RcvFail : int {
  kFailNone = 0,
  kFailMissing = 1,     // a log likelihood or a random-effect argument is missing
  kFailG = 2,           // the random effects' covariance is not positive definite
  kFailMode = 3,        // the empirical Bayes optimization failed for a subject
  kFailRun = 4,         // the program stopped (run code 3 or more)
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
  int max_subject_obs() const;
  // The records used, subject by subject: subject s holds records()[k]
  // for k from subject_begin(s) to subject_begin(s + 1) - 1.
  const std::vector<int>& records() const { return rec_; }
  int subject_begin(int s) const { return start_[static_cast<size_t>(s)]; }
  // The number of quadrature points for each random effect (1: Laplace);
  // false when the points cannot be formed.
  bool set_points(int qpoints);
  int points() const { return qpoints_; }
  void set_adaptive(bool on) { adaptive_ = on; }
  // The first-order method: each subject's likelihood is that of the model
  // linearized in the random effects about their mean.
  void set_first_order(bool on) { first_order_ = on; }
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
  // (with fail()) when it cannot be evaluated.
  bool evaluate(double* f);
  int fail() const { return fail_; }
  // h(u) of subject s (up to its constant) at the random effects in the
  // model, with its gradient g and negative Hessian hh (packed).
  bool subject_h(int s, const double* mean, const double* ginv, double* h, double* g, double* hh) {
    return h_value(s, mean, ginv, 0, h, g, hh);
  }
  int fail_subject() const { return fail_subject_; }
  std::vector<double>& eb() { return eb_; }

 private:
  RcvModel& m_;
  std::vector<int> rec_;        // records used
  std::vector<int> start_;      // subjects: rec_[start_[s] .. start_[s+1])
  std::vector<double> eb_;      // the empirical Bayes modes, subject by subject
  std::vector<double> nodes_, logw_;
  int qpoints_ = 1;
  int n_read_ = 0;
  bool adaptive_ = true;
  bool first_order_ = false;
  std::vector<double>* isamp_dev_ = nullptr;
  int32_t* seed_ = nullptr;
  bool subject_first_order(int s, double* logl);
  int fail_ = 0, fail_subject_ = -1;
  // One subject's log integral; false on failure (fail_ set).
  bool subject(int s, double* logl);
  // h(u) of a subject (conditional log likelihood plus log prior) at the
  // random effects in m_.effects(); with g and hh its gradient and
  // negative Hessian (packed).
  // Importance sampling of subject s about mode with the factor r of the
  // negative Hessian (logdet_l = -ln det r).
  bool sample(int s, const double* mode, const double* r, double logdet_l, const double* mean, const double* ginv,
              double logdet_g, double* logl);
  bool h_value(int s, const double* mean, const double* ginv, double logdet_g, double* h, double* g, double* hh);
};

}  // namespace qor::rancurv
