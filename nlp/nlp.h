// The nonlinear optimizer's problem record and report record.
//
// A caller (the structural-equation and the nonlinear mixed-model
// procedures) owns one NlpProblem and one NlpReportSpec for the whole
// procedure run, fills dimensions, options, bounds and callbacks, and hands
// the problem record to every routine of the optimizer. Every routine and
// every callback takes the problem record as its first argument; the caller
// reaches its own state through `user`.
//
// Both records are plain data: field order and integer widths are fixed,
// pointer fields are native, and the 32-bit sizes (1396 and 384 bytes) are
// checked by tests/nlp/layout32_check.cc. They must stay trivially copyable:
// the profile-likelihood limits copy the problem record whole and put it back.
#pragma once

#include <cstdint>


extern "C" {

struct NlpProblem;
struct NlpReportSpec;

// Callback of the record: 0 on success, nonzero on failure.
typedef int (*NlpFn)(NlpProblem* p);
// Per-iteration termination test: (record, code) -> NlpTermCode.
typedef int (*NlpTermFn)(NlpProblem* p, int code);
// Delivers row `row` of the linear-constraint matrix into out (n doubles).
typedef int (*NlpRowFn)(void* work, int row, double* out);
// Hooks of the report record: (record, mode).
typedef void (*NlpHookFn)(NlpProblem* p, int mode);
// Receiver of a matrix of the report record: (record, code, matrix or null).
typedef void (*NlpMatOutFn)(NlpProblem* p, int code, const double* matrix);

// Criterion numbers (NlpCritCounts words and termination codes 1 to 9).
enum NlpCriterion : int32_t {
  kNlpAbsConv = 1,
  kNlpAbsFConv = 2,
  kNlpAbsGConv = 3,
  kNlpAbsXConv = 4,
  kNlpFConv = 5,
  kNlpGConv = 6,
  kNlpXConv = 7,
  kNlpFConv2 = 8,
  kNlpGConv2 = 9,
};

// Per-criterion counts: words 0 to 8 the number of successive iterations
// criterion k + 1 must hold; words 10 to 18 the running counts of the
// termination test; words 20 to 29 a save area of words 0 to 9.
struct NlpCritCounts {
  int32_t w[30];
};

// A name entry: a 16-bit length, then 32 characters padded with blanks.
struct NlpParmName {
  int16_t len;
  char name[32];
};

// Technique codes (`tech`).
enum NlpTechnique : int32_t {
  kNlpNone = 1,
  kNlpTrureg = 2,
  kNlpNewrap = 3,
  kNlpNrridg = 4,
  kNlpNrlins = 5,
  kNlpOldrap = 6,
  kNlpGaunew = 7,
  kNlpLevmar = 8,
  kNlpDbldog = 9,
  kNlpQuanew = 10,
  kNlpQuanewDual = 11,
  kNlpHyquan = 12,
  kNlpCongra = 13,
  kNlpNmsimp = 14,
  kNlpNmsim2 = 15,
  kNlpQuadas = 16,
  kNlpLicomp = 20,
  kNlpVmcwd = 21,
};

// Termination codes (`termcode`, driver result): 0 go on; 1 to 9 criterion
// met; 10 all parameters fixed; 100 the optimality check moved the point;
// 101 to 109 a step failed with criterion (code - 100) partly met; negative
// codes are failures; -12 the caller's iteration callback stopped the run
// (the caller says why).
enum NlpTermCode : int32_t {
  kNlpGoOn = 0,
  kNlpAllFixed = 10,
  kNlpMoved = 100,
  kNlpStartFailed = -1,
  kNlpStartDerivFailed = -2,
  kNlpFinalFailed = -3,
  kNlpFinalDerivFailed = -4,
  kNlpStepFailed = -5,
  kNlpTechFail6 = -6,
  kNlpTechFail7 = -7,
  kNlpMaxIter = -8,
  kNlpMaxTime = -9,
  kNlpInfeasible = -10,
  kNlpNoFinal = -11,
  kNlpCallerStop = -12,
};

// Phase codes (`phase`): why a callback is called.
inline constexpr double kNlpPhaseStart = 2.0;
inline constexpr double kNlpPhaseCheck = 3.0;
inline constexpr double kNlpPhaseIterate = 4.0;
inline constexpr double kNlpPhaseFdGrad = 7.0;
inline constexpr double kNlpPhaseFdHess = 8.0;
inline constexpr double kNlpPhaseFdHessGrad = 9.0;
inline constexpr double kNlpPhaseFdLagr = 10.0;
inline constexpr double kNlpPhaseFdConJac = 11.0;
inline constexpr double kNlpPhaseFinal = -1.0;

struct NlpProblem {
  // Dimensions and problem form.
  int32_t n;
  int32_t nn;
  int32_t nfun;
  double print;
  int32_t maxim;
  int32_t quad;
  int32_t lsq;
  int32_t techform;  // read by the techniques
  int32_t objform1;
  int32_t l1fun;
  // Words of the quadratic technique: [0] nonzero keeps a quadratic
  // objective's data in memory (else they are reread from qfile when that
  // is open); [1] not used.
  int32_t quadform[2];
  // The utility file of a quadratic objective's data (the linear term with
  // quad, then the second-order matrix in the form utilmode), written by
  // the caller; null when the data live in memory only.
  void* qfile;
  int32_t tech;
  int32_t version;
  int32_t update;
  int32_t hescal;
  int32_t inhessflag;  // INHESSIAN without a value: > 0 starts from second derivatives
  double inhess;       // INHESSIAN=r: r (start matrix r I); missing when not given
  double restartit;
  int32_t bounds;
  int32_t lincon;
  int32_t nlcon;
  int32_t nlc;
  int32_t nlceq;
  int32_t nnlc;
  int32_t nnlceq;
  int32_t nlceq2;
  int32_t nlc2;

  // Tolerances and step control.
  double lceps;
  double lcsingular;
  double lcdeact;
  void* rowfile;
  int32_t lis;
  double instep;
  double maxstep;
  double dampstep;
  double lsprecision;
  int32_t maxstepit;
  double singular;
  double optcheck;
  double infstep;
  int32_t gradcheck;
  int32_t derlev;
  int32_t fdcode;
  int32_t anagrad;
  int32_t onefun;
  double fdswitch;
  int32_t fdint;
  int32_t altcrp;
  double fdigits;
  double cdigits;
  int32_t utilmode;
  void* jacfile;
  int32_t conneedf;
  int32_t evalkind;

  // Limits and convergence criteria.
  double maxtime;
  int32_t miniter;
  double maxiter;
  double nlclim;
  double maxfunc;
  double absconv;
  double absfconv;
  double fconv;
  double fconv2;
  double absxconv;
  double xconv;
  double absgconv;
  double gconv;
  double gconv2;
  double fsize;
  double xsize;

  // Arrays and names (caller storage).
  NlpCritCounts* critcnt;
  int32_t* perm;
  int32_t* ipvt;
  NlpParmName* parmnames;
  NlpParmName* funnames;
  int32_t parmnamelen;
  int32_t funnamelen;
  void* connames;
  double* dethdr;
  double* x;
  double* x0;
  double* grad;
  double* nwork;
  double* dir;
  double* fvec;
  double* xsave;
  double* chkwork;
  double* lsqwork;
  double* hess;
  double* crpj;
  void* techwork;
  double* qlin;
  int16_t* fdconst;
  double* fwork;
  double* fdhfwd;
  double* fdhcen;
  double* stderr_;  // standard errors ("stderr" is a C library macro)
  int32_t* bstat;
  double* lower;
  double* upper;
  int32_t* freeidx;
  int32_t* actlist;
  int32_t* lcmark;
  double* lcrhs;
  double* hessfull;
  double* pgrad;
  double* lagmult;
  double* lcrow;
  double* zbasis;
  double* tfac;
  double* aswork1;
  double* aswork2;
  double* nlcval;
  double* nlcjac;
  uint16_t hashess;
  uint16_t hashfull;
  uint16_t hascrpj;

  // Callbacks.
  NlpFn objfn;
  NlpFn gradfn;
  NlpFn jacfn;
  NlpFn hessfn;
  NlpFn confn;
  NlpFn conjacfn;
  NlpFn inchook;
  NlpFn iterhook;
  NlpTermFn termfn;
  NlpRowFn lcrowfn;

  // Sparse storage of a quadratic objective's matrix.
  int32_t qnnz;
  int32_t qnidx;
  int32_t* qidx1;
  int32_t* qidx2;
  int32_t* qperm;
  void* qfactor;
  int32_t* qmap;
  void* qwork;

  // Run state, counters and results.
  double evalfail;
  double iters;
  double phase;
  int32_t termcode;
  int32_t lcepsexp;
  int32_t itermsg;
  int32_t feasmode;
  int32_t feasmode2;
  int32_t nfcall;
  int32_t ngcall;
  int32_t nhcall;
  int32_t ncjcall;
  int32_t nlsrch;
  int32_t iter;
  int32_t ntcount;
  int32_t nactnl;
  int32_t nactc;
  int32_t nactb;
  int32_t nactplus;
  double f;
  double fdrv;
  double gmax;
  double tstate1;
  double tstate2;
  double tstate3;
  double tstate4;
  double tstate5;
  double time;
  double fexpdec;
  double prevstep;
  double steplim;
  double maxviol;
  double tstate6;
  double tstate7;
  NlpFn updfn;
  NlpFn lsfn;
  void* user;
  void* lswork;
  NlpReportSpec* rspec;
  void* otb;
  void* histtab;
  void* histrow;
  int32_t histiter;
  double histf;
  // Further cells of the iteration-history row, kept by the history code.
  double histcells[24];
  // Measures the techniques leave for the termination test: the GCONV2
  // measure, LEVMAR's GCONV measure, the ABSXCONV measure of the simplex
  // with nonlinear constraints; constraints added in the step (complemented
  // when one was released too) and the result of the last release.
  double relgrad;
  double lmgconv;
  double rhox;
  int32_t nactchg;
  int32_t dropcode;
  // Technique state shown in the iteration history: Levenberg-Marquardt or
  // dogleg lambda, the ratio of actual over predicted change, the ridge,
  // the trust radius, the restart count and the Hessian-modification code.
  double lambda;
  double rho;
  double ridge;
  double radius;
  int32_t nrestart;
  int32_t hessmod;
  // Deferred (linearly dependent) bounds and constraints that the active
  // set keeps waiting: the counts of bounds and of constraints (the latter
  // stand in actlist after the nactc active ones); second-order multiplier
  // estimates (lagmult's layout) with their switch, the gradient of the
  // Lagrange function and its value.
  int32_t npendbc;
  int32_t npendlc;
  int32_t lm2order;
  double* lagmult2;
  double* gradlag;
  double lagfval;
  // The nonlinear constraints' own function values: constraint k is
  // ncbound[k] - f_k (ncsign[k] < 0) or f_k - ncbound[k] for the caller's
  // function f_k with its bound; both null when the caller gives no
  // bounds (then the NonLinCons table has no Value column).
  double* ncbound;
  int16_t* ncsign;
  // The iteration count (iter) at the technique's last restart: the first
  // trial step counts the iterations since then. The driver clears it
  // before the technique runs.
  int32_t iterrst;
  // 1 when a technique's run ended on a criterion with the gradient still
  // large at the final point (the warning that the result may not be an
  // optimum): the caller's fit stopped short of convergence. Cleared when a
  // run starts, set by its termination report.
  int32_t doubtful;
  // Unit factors of the absolute gradient criteria (ABSGCONV and the
  // warning of a large gradient at the result), n + 1 values or null: the
  // criteria judge max |g_i| gscale[i] and a complementarity term of the
  // nonlinear constraints times gscale[n] in place of the plain gradient. A
  // caller whose parameters and objective carry units of measurement sets
  // them so that the criteria do not depend on those units.
  const double* gscale;
  // Factors of the absolute gradient criteria in place of gscale's first n,
  // n values or null (then gscale's): the criteria judge max |g_i|
  // gjudge[i], while gscale still gives the technique's units. A caller
  // whose objective weighs its parameters unequally (a least-squares fit of
  // moments of very different sizes) measures each gradient element by the
  // objective's own change along that parameter here. Used only with gscale.
  const double* gjudge;
  // The same as a matrix, n x n values row by row, or null: while no bound
  // or constraint is active the criteria judge max_i |sum_j gjudgemat[i n +
  // j] g_j| (gjudge's factors otherwise). A caller whose parameters move
  // nearly the same parts of the objective gives the Newton step in each
  // parameter's own unit here (the inverse curvature, each row divided by
  // the parameter's unit): a gradient whose elements are large only along
  // directions of steep curvature then shows a short step. Used only with
  // gjudge.
  const double* gjudgemat;
  // The objective's size for the relative gradient criterion (GCONV) in
  // place of |f| when positive, 0 otherwise: a caller whose objective moves
  // with the units of its data (a log likelihood shifts by n ln c when its
  // response is measured in other units) gives one that does not.
  double fref;
  // Directions in which the technique works, with gscale, or null: n x n
  // values, direction k at basis + k n, in the caller's terms. The
  // technique's parameters are then y with x = x_s + B y (x_s the point
  // where its run starts), its gradient B'g, and the caller's Hessian
  // callback gives B'HB itself (the second derivatives along the
  // directions). A caller whose parameters are nearly collinear (an
  // intercept and the slope of a covariate far from its origin) gives
  // directions in which the Hessian is about the identity, so that every
  // technique meets a well-conditioned problem. Used for the technique's
  // run alone, without linear or nonlinear constraints and with the
  // Hessian packed whole or diagonal (utilmode 0 or 2: B'HB's diagonal
  // then); B must be invertible and a bounded parameter
  // must make a direction of its own (B_ii > 0 alone in its row and
  // column), else the run takes the units alone.
  const double* basis;
  // Nonzero: a parameter more than 100 of its units (gscale) from 0 (an
  // intercept of a covariate measured far from its origin) takes
  // difference steps of its unit, not of its size.
  int32_t unitsteps;
  // 1 makes mode 2 end without its end report (the termination messages,
  // the covariance step, the result tables and the hooks), which mode 3
  // then gives: a caller that may run the technique again from where it
  // stopped reports only the run that stands.
  int32_t holdend;
  // Whether the last run met points where the objective was not a number
  // (set by mode 2 for mode 3's report).
  int32_t heldnan;
  // Room for the techniques' own state, up to the record's 1396 bytes on
  // 32-bit x86.
  char reserved[156 - 5 * sizeof(void*)];
};

struct NlpReportSpec {
  void* clreq;
  int32_t covtype;
  double sigsq;
  char vardef[8];
  double covtol1;
  double covtol2;
  double covtol3;
  double covtol4;
  int32_t covlagr;
  int32_t ginvmax;
  double covdiv;
  double covscale;
  double covnparm;
  double covsc;
  double* nobsp;
  uint16_t prtswitch[8];  // caller's print switches not read here
  uint16_t prtresalways;
  int16_t prtstart;
  int16_t prtres;
  uint16_t prtjac;
  uint16_t prtcrpj;
  uint16_t prthess;
  uint16_t prtlindep;
  int32_t covform;
  int32_t hessform;
  int32_t crpjform;
  int32_t reqjac;
  int32_t reqhess;
  int32_t reqcrpj;
  int32_t covreq;
  uint16_t prtjac0;  // start-pass variants
  uint16_t prtcrpj0;
  uint16_t prthess0;
  uint16_t prtcov;    // print the covariance and correlation matrices
  uint16_t nodetsum;  // no determinant and eigenvalue-sign summaries
  uint16_t prtjnlc;   // print the Jacobian of the nonlinear constraints
  // Hand the residual Jacobian, the crossproduct Jacobian matrices, the
  // Hessian matrices and the constraint Jacobian to outfn.
  uint16_t outjac;
  uint16_t outcrpj;
  uint16_t outhess;
  uint16_t outjnlc;
  uint16_t prtmore[2];
  void* utilfile;
  NlpFn objfn2;
  NlpFn gradfn2;
  NlpFn jacfn2;
  NlpFn crpjfn2;
  NlpFn hessfn2;
  NlpFn confn2;
  NlpFn conjacfn2;
  NlpHookFn covfn;
  NlpHookFn matfn;
  // The caller's receiver of the matrices (may be null): outfn(p, code,
  // matrix); codes 1 residual Jacobian, 2 / 4 crossproduct Jacobian and its
  // projection, 3 / 5 Hessian and its projection, 6 covariance, 7 / 8 the
  // Hessian of the Lagrange function and its projection, 11 / 12 the
  // crossproduct of the Lagrange function and its projection, 9 the
  // constraint Jacobian (null); a first call with null matrix and code -1
  // after the start pass, 0 after the run, 10 after a failed start.
  NlpMatOutFn outfn;
  // Area the optimizer does not read; callers may keep their own data here
  // (384 bytes in all on 32-bit x86).
  char callerarea[156];
};

}  // extern "C"
