// KURV's bounded optimizer: a Gauss-Newton family minimiser built around one
// bordered crossproducts matrix [H, g; g', f]. Each iteration sweeps the
// matrix for a step (on the null space of the active linear constraints when
// there are any), then makes the step safe by a Marquardt ridge or by a line
// search. Linear inequality constraints c(x) >= 0 are kept by an active set
// with multiplier estimates from an LQ factorisation of the working-set rows.
//
// Sign conventions: the parameters move as x = x_prev - alpha delta, and the
// gradient row the caller supplies is half the objective's gradient (for
// least squares -J'Wr), so delta . g > 0 along a descent step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::kurv {

struct ZoptControl;
using ZoptFn = int (*)(ZoptControl*);

// One registered linear constraint: value c(x) (an inequality reads
// c(x) >= 0) and the coefficients of its terms.
struct ZoptConstraint {
  std::vector<double*> coef;   // where the coefficients live (refreshed by conjac_fn)
  std::vector<int32_t> parm;   // parameter of each term
  double* value = nullptr;     // where con_fn leaves c(x)
  int32_t nterms = 0;
  int32_t tag = 0;
  char status = '0';           // '1' in the working set, '0' inactive, 'v' violated
  void* ctx = nullptr;
};

// The line-search record embedded in the control record.
struct ZoptLineSearch {
  double alpha = 1.0;          // next trial step
  double alpha_last = 1.0;     // step of the accepted point
  double f0 = 0;               // objective at step 0
  double f_alpha = 0;          // objective at the last trial
  const double* grad = nullptr;
  void* ctx = nullptr;
  double (*eval_fn)(void*) = nullptr;
  void (*print_fn)(void*) = nullptr;
  int32_t maxcount = 0;
  int32_t count = 0;
  char method = 'H';
};

// Work areas and active-set state.
struct ZoptWork {
  double cnorm = 0, cnorm_prev = 0;
  double lambda = 1e-7;
  std::vector<double> delta;
  std::vector<char> cons_use;
  std::vector<char> piv_request, piv_result;
  std::vector<double> xpx_saved;
  std::vector<double> lagr, lagr2;
  int32_t singular = 0;
  double theta_limit = 0;
  double obj_raw = 0;
  double mu = 0;
  // LQ factorisation of the working-set rows.
  std::vector<std::vector<double>> lq_vectors;  // reflection k: n-k elements
  std::vector<double> lq_beta;
  std::vector<std::vector<double>> A, A_fact, Q;
  std::vector<double> p_restore, y_restore;
  int32_t nactive = 0, neq = 0, nindep = 0, nineq = 0;
  int32_t violated = 0, viol_seen = 0, step_failed = 0, still_violated = 0, factored = 0,
          active_change = 0, in_ridge = 0;
  int32_t worst = -1;
};

// The sweep's own diagnostic print: with both switches on and a title
// message, zswpn prints the matrix it is given as a full square table and
// then sweeps its correlation form (a_ij / sqrt(a_ii a_jj), rows of a
// non-positive diagonal 0). The optimizer's set-up leaves the switches off.
struct SweepPrint {
  uint8_t on1 = 0, on2 = 0;
  int32_t set = 0, number = 0;                       // the title message
  const std::vector<std::string>* labels = nullptr;  // row and column names
  int32_t min_width = 7;
  int32_t decimals = 99;
};

struct ZoptControl {
  char method = 'S';           // 'M' Marquardt ridge, otherwise line search
  int32_t ginv = 0;            // G4: every sweep by the Moore-Penrose inverse
  int32_t nparm = 0;
  double cons_tol = 0;
  void* user = nullptr;
  double conv_tol = 1e-5;
  double obj_floor = 0;
  // Added to the denominator of the relative change of the objective.
  double change_guard = 1e-6;
  double sweep_tol = 1e-12;
  char smethod = 'H';
  int32_t qn_hessian = 0;      // second derivatives by quasi-Newton update
  int32_t maxiter = 0;
  int32_t maxsubit = 0;
  double drop_tol = 0;
  int32_t print_notes = 0;
  int32_t no_lagr_hess = 0;
  ZoptFn obj_fn = nullptr, grad_fn = nullptr, hess_fn = nullptr, con_fn = nullptr, conjac_fn = nullptr;
  ZoptFn iter_fn = nullptr, final_fn = nullptr, step_fn = nullptr, conv_fn = nullptr;
  // When set, a claim of convergence by the relative offset R stands only
  // when this returns nonzero (a caller whose step matrix is no measure of
  // the problem's curvature confirms the claim on one that is).
  ZoptFn confirm_fn = nullptr;
  int32_t print_level = 0;
  double obj = 0, obj_prev = 0;
  int32_t nobs = 0, nobs_prev = 0;
  int32_t rank = -1;
  int32_t want_ders = 0;
  double resid_elem = 0;
  double conv_r = 0;
  double theta = 0, phi = 0;
  double ppc = 0, rpc = 0;
  double obj_change = 0;
  double kt_measure = 0;
  int32_t ppc_index = -1, rpc_index = -1;
  double* params = nullptr;    // the caller's parameter storage (n)
  std::vector<double> params_prev;
  // The largest magnitude each parameter has had in this fit (from the
  // start on): the scale its size is judged on where parameters are
  // compared with each other (their units may differ).
  std::vector<double> param_scale;
  std::vector<double> xpx;     // packed order n+1: [H, g; g', f]
  std::vector<double> grad_row;  // n+1
  std::vector<double> con_values;
  std::vector<ZoptConstraint*> work_set;  // equalities, then active inequalities
  int32_t ncons = 0;
  std::vector<ZoptConstraint*> ineq_list;
  int32_t nineq_max = 0;
  int32_t iter = 0, subit = 0, subit_total = 0;
  int32_t ridged = 0;
  int32_t trial = 0;
  ZoptWork work;
  int32_t term_code = 0;
  std::vector<double> scratch_a, scratch_b, scratch_c, scratch_d;
  ZoptLineSearch lsearch;
  // Quasi-Newton state: parameters and gradient row at the last update,
  // and a copy of xpx made by the rank test.
  std::vector<double> qn_x_prev, qn_g_prev, qn_scratch;
  std::vector<double> qn_typical;   // |start value| of each parameter: its difference step's size near 0
  // Owned storage of registered constraints.
  std::vector<ZoptConstraint> registry;
  // The optimizer's own iteration table ("IterInfo"): one row per
  // subiteration (print_level above 1 or print_details) and per ridged solve
  // that found no step (print_level nonzero). Nothing is printed without a
  // manager. parm_names label the parameter columns.
  std::vector<std::string> parm_names;
  // Names of the projected coordinates (used for the parameters' when
  // active constraints reduce the problem), the name shown for the bordered
  // row of a projected matrix, and the names of the registered constraints
  // by tag (labels of the multiplier prints; "C<tag>" when none).
  std::vector<std::string> proj_names;
  std::string resid_name = "Residual";
  std::vector<std::string> con_names;
  int32_t trace = 0;               // trace prints: step vectors, multipliers, singular rows
  char est_type[9] = "        ";   // first column, blank-padded
  int32_t print_details = 0;       // extra columns: subiteration, ridge or step size, theta, rank, Phi, ppc, rpc
  int32_t print_inverse = 0, print_xpx = 0;  // (with print_level > 1: detailed mode)
  void* otb_mgr = nullptr;
  const char* it_template = nullptr;
  void* it_table = nullptr;
  void* it_open = nullptr;
  void* group = nullptr;           // iteration group or "esterr" group now open
  char ppc_text[256] = {};
  char rpc_text[256] = {};
  SweepPrint sweep_print;          // the print of the step's sweep (title (235, 203), parm_names)
};

// Termination codes.
enum : int32_t {
  kZoptNormal = 0, kZoptNoFeasible = 1, kZoptStepFailed = 2, kZoptNoStep = 3, kZoptMaxIter = 4,
  kZoptStartFailed = 5,
};

inline size_t zpk(int i, int j) {
  if (i < j) {
    const int t = i;
    i = j;
    j = t;
  }
  return static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j);
}

// Set-up: constraint counts, registration of one linear constraint (kind 0
// an equality, otherwise an inequality), defaults and work areas.
int zoptcnt(int neq, int nineq, ZoptControl* c);
int zoptac(const int32_t* parm, double* const* coef, int nterms, double* value, int kind, int tag, void* ctx,
           ZoptControl* c);
int zoptsu(ZoptControl* c);
// The run: 0 when the iterations ended by convergence; term_code tells why not.
int zopt(ZoptControl* c);
// Feasible start: nonzero when the parameters satisfy the working set.
int zoptfes(ZoptControl* c);
// Constraint values and classification; factorisation of the working set.
int zngcon(ZoptControl* c);
int zncmat(ZoptControl* c);
// Sweep of the bordered matrix for the step; projection onto the null space
// of the working set; the covariance factor Z (Z'HZ)^- Z' (1 when there is
// no active constraint and xpx holds the inverse as it is).
int zoptdlt(ZoptControl* c, int allow_print);
int znprjhs(ZoptControl* c);
int zoptcv(ZoptControl* c);
// First multiplier estimates of the working set from the gradient row, into
// work.lagr; 0 when the working set is not factorised.
int zoptmult(ZoptControl* c);
// Sweeps pivots 0..n-1 of the packed order-m matrix a after scaling by the
// sum of the absolute diagonal; pivots whose select character is not '1'
// are left out (status '2'). status gets '1' swept, '0' singular. Returns the
// rank, or -1 when the matrix is out of range.
int zswpn(double* a, const char* select, int n, int m, double tol, char* status);
// The same with the sweep's print (print null or its switches off: none).
int zswpn(double* a, const char* select, int n, int m, double tol, char* status, const SweepPrint* print);
// The same with the leading n x n block replaced by its Moore-Penrose
// inverse (from a singular value decomposition), its rank judged on the
// correlation form DAD, D = diag(a_jj)^-1/2 (singular values below 100 n
// eps times the largest count as 0); a block of full rank is inverted in
// that form. The trailing rows are carried
// along as the sweep would: row i >= n becomes A+ b_i in its first n
// places and its trailing part a_ij - b_i' A+ b_j. Every pivot's status is
// '1' (the inverse serves every parameter). Returns the rank, -1 when the
// matrix is out of range or the decomposition fails.
int zswpnmp(double* a, int n, int m, char* status);
// BFGS update of the packed n x n block of H from the step x - x_prev and
// the change of the gradient row (work: 2n doubles); 0 updated, 1 not
// possible. ridged: the last step was ridged (then H s stands in for -g_prev).
int znupdat(double* h, const double* x_prev, const double* x, const double* g_prev, const double* g, double* work,
            int n, int ridged);
// The iteration table: defines it (znpitsu), writes one row in a one-row
// table of its own inside an "esterr" group (znpit; 1 after an output-table
// failure, which is logged), and the subtitle of the matrix prints:
// message (235, 282) with est_type, then the iteration number, or (235,
// 283) when it is missing (znprnit; buffer of 61 characters at least).
void znpitsu(ZoptControl* c);
int znpit(ZoptControl* c);
char* znprnit(double iter, const char* est_type, char* buffer);
// Line search along d from x0 (x = x0 - alpha d); 1 success, 0 failure.
int zlnsrch(const double* d, double* x, const double* x0, int n, ZoptLineSearch* ls);

}  // namespace qor::kurv
