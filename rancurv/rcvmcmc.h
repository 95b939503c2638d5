// The Markov chain sampler of RANCURV (the MCMC statement): a random-walk
// Metropolis chain over the parameters (flat prior) and the random effects
// of each subject, started at the parameters the fit left, with normal
// proposals whose scales can be adapted towards an acceptance rate of a
// quarter during the first iterations. The chain goes to the OUT= data
// set; the MCMCSpecifications and AcceptanceRates tables frame it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/stmtrec.h"
#include "rancurv/rcvlike.h"
#include "rancurv/rcvmodel.h"

namespace qor::rancurv {

// The MCMC statement's options.
struct RcvMcmcOptions {
  int nsamp = 1000;          // samples kept after the burn-in
  int nburn = 0;             // burn-in iterations
  int lognote = 0;           // a progress note every LOGNOTE iterations (0: none)
  int adjscale = 0;          // the proposals are adapted during the first ADJSCALE iterations
  int adjincr = 0;           // ... every ADJINCR iterations (0: never)
  int maxbviol = 10000;      // proposals outside the bounds tolerated
  void* out = nullptr;       // OUT= (null: the chain is not written)
  void* covdata = nullptr;   // COVDATA= (null: the covariance of the estimates)
  bool nointegrate = false;  // parameter steps use the joint posterior with the current random effects
  bool single = false;       // one parameter at a time
};

// The options of an MCMC statement record.
RcvMcmcOptions rcv_mcmc_options(const ParsedStatement* s);

// What the sampler takes from the run, and the OUT= data set it keeps
// from one BY group to the next.
struct RcvMcmcRun {
  void* manager = nullptr;             // output-table manager
  void* data = nullptr;                // input data set (BY values of OUT=)
  std::vector<int16_t> by;             // BY variable numbers
  std::vector<std::string> parms, effects;
  // The symbols' labels (LABEL statement; empty: none), which OUT='s
  // variables carry.
  std::vector<std::string> parm_labels, effect_labels;
  std::vector<double> lower, upper;    // bounds of the parameters (empty: none)
  int method = 0;                      // integration method: 0 quadrature, 1 first order, 3 sampling
  double qscalefac = 1;
  double sing_sweep = 1.110223024625157e-12;
  double sing_chol = 1.110223024625157e-12;
  int32_t* seed = nullptr;             // generator state, advanced by every draw
  // OUT=: its write list (defined on the first BY group) and the row the
  // variables are bound to (parameters, random effects, LogPost, Sample).
  void* out_write = nullptr;
  std::vector<double> out_row;
  int out_effects = 0;                 // random-effect variables of OUT= (q times the first group's subjects)
};

// Runs the chain of one BY group from the parameters in m (cov: the packed
// covariance of the estimates, empty when none was formed). 0; 1 when
// there is nothing to sample or the chain stopped on too many proposals
// outside the bounds.
int rcv_mcmc(RcvMcmcRun& run, const RcvMcmcOptions& o, RcvLike& like, RcvModel& m, const std::vector<double>& cov);

// Pieces of the sampler (rcvmcmc_io.cc).

// Reads COVDATA= into the packed proposal covariance p (order n): the
// parameters' variables in the data set's variable order give the rows,
// observation r the row of the r-th of them. A missing variable, too few
// observations, a missing value or a matrix that is not nonnegative
// definite end the procedure with a message.
void rcv_mcmc_covdata(void* ds, const std::vector<std::string>& parms, double* p);

// Factors the packed symmetric p (order n) into l = L, P = LL', row by row
// with the tolerance tol |P_ii| (tol for a zero diagonal); returns the first
// row whose pivot is negative beyond it, -1 when none.
int rcv_mcmc_factor(int n, const double* p, double tol, double* l);

// Moves parameters outside their bounds inside (9/10 of the way to the
// other bound when it is finite, else one unit); true when any moved.
bool rcv_mcmc_inside(int n, double* x, const double* lower, const double* upper);

// OUT=: defines it on the first call (nsubj subjects) and takes the BY
// group's values for its rows at every call; rcv_mcmc_write writes a row.
void rcv_mcmc_define_out(RcvMcmcRun& run, const RcvMcmcOptions& o, int q, int nsubj);
void rcv_mcmc_write(RcvMcmcRun& run, const RcvMcmcOptions& o, const double* x, int n, const double* u, int nu,
                    double logpost, double sample);

// The MCMCSpecifications table.
void rcv_mcmc_specifications(const RcvMcmcRun& run, const RcvMcmcOptions& o);

// The AcceptanceRates table: rate per parameter (single) or of the joint
// step, of the random-effect steps (q > 0) and the share of proposals
// inside the bounds.
void rcv_mcmc_rates(const RcvMcmcRun& run, const RcvMcmcOptions& o, int q, double boundary,
                    const std::vector<double>& parm_rates, double random_rate);

}  // namespace qor::rancurv
