// The probability-plot driver of TIMEFIT and DOSRES and the plot data
// behind it: the plot request built from a plot statement, the plotting
// positions, the plot data of right-censored and interval-censored
// lifetimes, the product-limit estimate with its pointwise and simultaneous
// limits, the Turnbull estimate by EM, and the probability-estimate tables.
// The drawing itself is the graph layer's (timefit/tmfgraph.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "frame/stmtrec.h"
#include "timefit/tmfgraph.h"

struct TmfProc;

// ---- Plotting positions ------------------------------------------------------

// A plotting-position routine: (at risk r, adjusted rank i, total n,
// running survival S, weight w) -> F. The product forms update *S.
using TmfPositionFn = double (*)(double r, double i, double n, double* S, double w);

double tmfxrnk(double r, double i, double n, double* S, double w);  // EXPRANK
double tmfmrnk(double r, double i, double n, double* S, double w);  // MEDRANK
double tmfmrk1(double r, double i, double n, double* S, double w);  // MEDRANK1
double tmfkm(double r, double i, double n, double* S, double w);    // KM
double tmfmkm(double r, double i, double n, double* S, double w);   // MKM

// The routine of a PPOS= code (0 EXPRANK .. 4 MKM); MKM for other codes.
TmfPositionFn tmf_position_routine(int code);

// ---- Product-limit estimate -------------------------------------------------

// One event of the product-limit estimate.
struct TmfKmRecord {
  double position;     // plotting position
  double estimate;     // F = 1 - S just after the event
  double se;           // Greenwood standard error
  double upper, lower; // pointwise limits of F (logit scale)
  double sim_upper, sim_lower;  // simultaneous limits (NPINTERVALS=SIMUL)
  double response;     // the response as stored (natural log with a log response)
  double frequency;
};

// One step of the product-limit estimate: an event of weight d among r at
// risk out of n; updates S, F, the Greenwood sum V, se and the band
// variable K = V / (1/n + V).
void kmacc(double n, double r, double* S, double* F, double* V, double* se, double* K, double d);

// The factor of the simultaneous (equal-precision) band over the band
// variable range (a, b) at level alpha: the larger root x of
// x phi(x) ln(b(1-a) / (a(1-b))) = alpha; the missing value when there is none.
double simconfact(double a, double b, double alpha);

// Logit-scale limits of a probability F with standard error se and
// critical value z; both missing when F is not strictly inside (0, 1).
void tmf_logit_limits(double F, double se, double z, double* lower, double* upper);

// ---- Turnbull estimate -------------------------------------------------------

// One observation of interval-censored data: (left, right] with the open
// ends as -DBL_MAX / DBL_MAX, an exact value as left == right.
struct TmfInterval {
  double left, right, weight;
};

// The Turnbull estimate over the innermost intervals.
struct TmfTurnbull {
  std::vector<double> q, p;        // innermost intervals [q_j, p_j]
  std::vector<double> prob;        // interval probabilities s_j
  std::vector<double> F;           // cumulative probabilities at p_j
  std::vector<double> grad, mult;  // reduced gradient and Lagrange multipliers
  std::vector<double> se, lower, upper, sim_lower, sim_upper;
  int iterations = 0;
  int status = 0;                  // 0 converged, 1 limit reached, 2 failed
  bool information_short = false; // no room for the information matrix: standard errors 0
  bool incidence_in_memory = true; // else its rows went to a utility file
  double loglike = 0;
  // One line of the EM history: iteration, log-likelihood, interval probabilities.
  struct Step {
    int iteration;
    double loglike;
    std::vector<double> prob;
  };
  std::vector<Step> history;
};

// Settings of the EM.
struct TmfTurnbullOptions {
  int max_iter = 1000;          // MAXITEM= first value
  int print_every = 10;         // MAXITEM= second value
  double tol_like = 1e-8;       // TOLLIKE=
  double tol_prob;              // TOLPROB= (missing: 1e-6)
  bool polish = true;           // NOPOLISH absent
  bool keep_history = false;    // ITPRINTEM
  double alpha = 0.05;
  double singular = 1e-12;      // pivot tolerance of the information matrix
  bool simultaneous = false;
  double simul_a, simul_b;      // SIMUL(a, b), missing when not given
  std::vector<double> problist; // PROBLIST= start values
  // The BY group's pool: the work arrays, the incidence and the information
  // matrix come from it (the incidence goes to a utility file and the
  // standard errors are 0 when it has no room for them); null: ordinary
  // memory.
  HostMemHandler* pool = nullptr;
};

// The observations of interval-censored data: calls its argument on each
// observation in order, as often as the estimate asks.
using TmfIntervalSource = std::function<void(const std::function<void(const TmfInterval&)>&)>;

// The innermost intervals of a set of observations: returns their count
// (0 for a degenerate set: no finite bound at all).
int tmf_innermost(const std::vector<TmfInterval>& obs, std::vector<double>* q, std::vector<double>* p);

// The Turnbull estimate by EM (with an optional Newton polish on the
// support found), its standard errors from the observed information of the
// free probabilities, and its limits. Returns 0, or 1 for a degenerate set.
int tmf_turnbull(const std::vector<TmfInterval>& obs, const TmfTurnbullOptions& opt, TmfTurnbull* out);
// The same over n observations read from a source (twice: the intervals,
// then the incidence). Returns 0, 1 for a degenerate set, 2 when the
// incidence has no room and no utility file can be opened (message 325/6).
int tmf_turnbull(int n, const TmfIntervalSource& each, const TmfTurnbullOptions& opt, TmfTurnbull* out);

// ---- The driver -------------------------------------------------------------

// The graphics of the run, started once before the first plot: the host
// graphics (ggsload), the annotate services when a plot statement names
// ANNOTATE= (without them the plots are drawn without annotation), the
// graphics environment and the GOUT= catalogue (default GSEG). Returns 0,
// or the nonzero code of a failed start after its message; the plots are
// then off.
int tmf_plots_start(TmfProc* proc, bool annotate);
// Ends the graphics after the last BY group.
void tmf_plots_stop();

// One plot statement in the current BY group, after its fit: 0 when drawn or
// skipped; 1 when the plot data failed; the plot request's code otherwise.
int tmfrpdr(TmfProc* proc, ParsedStatement* statement);
