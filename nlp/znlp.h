// Routines of the nonlinear optimizer's frame that callers install or call:
// finite-difference derivatives and intervals, the Jacobian store, the line
// searches, the covariance of the estimates and the symmetric inverses with
// singularity tolerances. Each takes the problem record first (see nlp.h).
#pragma once

#include "nlp/nlp.h"
#include "numeric/zludec.h"

extern "C" {

// ---- finite-difference intervals -------------------------------------------
// Per-parameter forward and central intervals into fdhfwd and fdhcen, the
// constancy flags fdconst, a one-sided gradient into grad (and constraint
// Jacobian into nlcjac). mode: 0 nothing, 1 objective, 2 constraints, 3 both.
int znlpfdh(NlpProblem* p, int mode);

// ---- finite-difference gradients -------------------------------------------
// Forward / central differences of objective values into grad; 0 or a
// negative code (-1 moved point failed, -2 step floor reached, -3 overflow,
// -10 re-evaluation at the unmoved point failed).
int znlpfig(NlpProblem* p);
int znlpfg2(NlpProblem* p);
// Adaptive forward or central differences: eta the relative noise of f, d
// optional diagonal second-derivative estimates, s optional scales.
int znlpfg3(NlpProblem* p, double eta, const double* d, const double* s);

// ---- finite-difference Jacobians -------------------------------------------
// Jacobian of the nfun functions (forward, central) into the Jacobian store,
// the gradient as a by-product; the c-variants also build the crossproduct
// J'J (or its alternative form while altcrp is set) into hess.
int znlpfij(NlpProblem* p);
int znlpfj2(NlpProblem* p);
int znlpfic(NlpProblem* p);
int znlpfc2(NlpProblem* p);
// Jacobian of the nonlinear constraints into nlcjac (forward, central).
int znlpfcj(NlpProblem* p);
int znlpfcc(NlpProblem* p);

// ---- finite-difference Hessians --------------------------------------------
// From objective values (forward / central; grad is recomputed too) and from
// gradients (forward / central, symmetrised).
int znlpfih(NlpProblem* p);
int znlpfh2(NlpProblem* p);
int znlpfh3(NlpProblem* p);
int znlpfh4(NlpProblem* p);

// ---- Jacobian store (utility file jacfile) ---------------------------------
// Writes column j of the Jacobian (nfun values at col with the stride) in the
// layout (0 sparse by column, 1 dense by column, 2 one row of n values).
void znlpjwt(NlpProblem* p, int layout, int j, int stride, const double* col);
// out (nfun) = J v.
void znlpjve(NlpProblem* p, const double* v, double* out);
// Row j of the packed crossproduct from the stored columns 0..j; -1 on overflow.
int znlpjdt(NlpProblem* p, int j, const double* fvals, const double* colj, double* out);
// The whole Jacobian into J (nfun rows of n).
void znlpjrd(NlpProblem* p, double* J);
// Free parameters first, bound-active ones last; calls inchook when asked.
int znlpinc(NlpProblem* p, int callhook);
// Cholesky of a packed lower triangle / of a diagonal in place; returns the
// one-based index of the last zero pivot, 0 when none.
// The quadratic data file (qfile): znlphlo reads the linear term (with
// quad) and the matrix in the record's form into qlin and hess (sparse: the
// index arrays, values and permutation); znlpclo reads it and factors the
// matrix in freeidx order into crpj (the index of the last zero pivot, or
// 0; the sparse form is checked for a factor, -1 when it has none).
int znlphlo(NlpProblem* p);
int znlpclo(NlpProblem* p);
int lltdec(int n, double delta, double* a);
int dlltdec(int n, double delta, double* d);

// ---- line searches ---------------------------------------------------------
int znlpls1(NlpProblem* p);
int znlpls2(NlpProblem* p);
int znlpls3(NlpProblem* p);
int znlpls4(NlpProblem* p);
int znlpls5(NlpProblem* p);
int znlpls6(NlpProblem* p);
int znlpls7(NlpProblem* p);
int znlpls8(NlpProblem* p);
int znlpls9(NlpProblem* p);
// The least-squares searches of GAUNEW (11) and HYQUAN (12), on the quartic
// model of the residuals along dir (lsqwork: r0, J dir, and the fitted
// second-order term).
int znlpl11(NlpProblem* p);
int znlpl12(NlpProblem* p);
// The routine that LINESEARCH value lis binds.
NlpFn znlplsel(int lis);
// First trial step for a search with the given start slope.
double znlpalf(NlpProblem* p, double slope);
// Largest absolute (projected) gradient element; stores it in gmax.
double znlpgmx(NlpProblem* p, int flag, double* v);
// Slope g'd over the free subspace.
double znlpgs(NlpProblem* p, const double* work, const double* d, const double* g);

// ---- symmetric inverses and the covariance ---------------------------------
// Inverse (keep 0) or decomposition only (keep != 0) of a packed (form != 2)
// or diagonal (form 2) symmetric matrix with three pivot tolerances.
int zcovinv(int keep, int form, int n, double tol1, double tol2, double tol3, double* a,
            DetInfo* det, double* sd, double* tol, int* ipvt);
// Dependent columns by sweeping; their rows and columns become 0; returns
// their count. print != 0 reports the dependencies on the manager otb.
int zcovlid(int print, int form, int n, double tol1, double tol2, double tol3,
            const NlpParmName* names, const double* x, double* a, double* ref, double* sd,
            double* t, char* status, void* otb);
// Eigenvalue generalized inverse; r the near-zero pivot count, tol the
// eigenvalue tolerance (missing: zero r eigenvalues). Returns the count of
// zeroed eigenvalues, -1 when the QL iteration fails.
int zcovgiv(int print, int form, int n, int r, double tol, double* a, double* d, double* z,
            double* e, void* otb);
// Covariance hook: mode 0 after the start pass, 1 after the run.
void znlpcma(NlpProblem* p, int mode);
// Covariance and standard errors from the blocks of the utility file.
int znlpcov(NlpProblem* p, int position);

// ---- the option routine -------------------------------------------------------
// Defaults and checks of every option field (statement values in: UPDATE
// codes 1 to 14, GRADCHECK 1 to 3, HESCAL 1 to 4, 0 or missing when not
// given). Notes go to message set `set`; mixed != 0 selects the mixed-model
// procedure's defaults (FDIGITS less 3, QUANEW for small problems, note 330).
// Returns 1 when nn is not n(n+1)/2 (nothing changed), 2000 after a note
// that refuses the options, else 0.
int znlpopt(NlpProblem* p, int set, int mixed);

// ---- the driver ---------------------------------------------------------------
// Mode 1 prepares the start point, mode 2 runs, evaluates finally, reports
// and calls the report record's hooks (with holdend set it stops before the
// report, which mode 3 then gives). Result 0 or an NlpTermCode.
int znlpdrv(NlpProblem* p, int mode, int print, int derivcheck, int concheck);
// Installs the routine that mode 2 runs for technique code tech (the
// techniques' library does this; null removes it).
void znlptreg(int tech, NlpFn routine);
// The per-iteration termination test (installed as termfn): code 10 at the
// start, 1 after an iteration, 0 limits only, negative a technique failure.
int znlptrm(NlpProblem* p, int code);
// Checks of the analytic derivatives against a difference along one
// direction: the gradient (mode 0) or the residual Jacobian (mode 1, fvals
// receives the shifted residuals); the nonlinear-constraint Jacobian. 0 the
// check ran (disagreement logged as 549/47 or 549/48), 1 or 2 a parameter
// could not be placed, negative an evaluation failed.
int znlpchd(NlpProblem* p, int mode, double* fvals);
int znlpchc(NlpProblem* p, double* scores, double* cvals);
// Largest feasible step along d from x into steplim (capped at 1 unless
// uncapped): 0 a positive step, -1 a zero step, else the number of bounds
// and constraints violated at x. pblock gets the blocking code (p lower
// bound, n + p upper bound, 2n + i linear constraint; -1 none), or with a
// list the number of zero-step blockers written to it.
int znlpstl(NlpProblem* p, int spare, int uncapped, int limit, const double* x, const double* d,
            int* pblock, int* list);
// Result tables (level < 0 start point, > 0 result; |level| 1 to 3 how
// much; -10 a failed start) and the finite-difference interval table.
void znlppre(NlpProblem* p, int level, int funvals);
void prifdh(NlpProblem* p);
// Clean-up of the linear constraints (rows through lcrowfn, stored densely
// in A or compressed in cols/rowends/A, which are compressed too): repeated
// rows and dependent equalities are deleted, equal bounds fix parameters.
int znlpldc(NlpProblem* p, int method, int sparse, int* cols, int* rowends, double* A);
// Termination report: iteration summary, convergence status, closing notes.
void znlpptm(NlpProblem* p, int code, int shortform);
// Bound status, active bounds and linear constraints at x with the
// tolerance lceps 10^k; returns the number of violated constraints.
int znlpfch(NlpProblem* p, int a, int b, int k);
// Moves x to a point that satisfies the bounds and linear constraints
// (mode 2 the driver's start, 1 VMCWD's subproblem, -1 the techniques; a
// positive mode moves a parameter at a bound inside the box): 0 feasible
// already, 1 after the clamp to the bounds, 2 after the search, 3 only at
// a widened tolerance (lcepsexp raised), -2 none found (x restored).
int znlpfea(NlpProblem* p, int mode);
// The feasible start of the sparse-factor quadratic technique (feasmode
// 2): the constraint-by-constraint pass alone, at the exponent in force
// and up to three higher. 0 feasible already, 1 after the clamp, 2 after
// the search, 3 at the next exponent (lcepsexp raised), -2 the search
// failed, -3 still infeasible at the next exponent (x restored).
int znlpfer(NlpProblem* p);
// The math-error trap: err[4] is the error type; logs it and returns the
// resume result (0 for underflow, -1 otherwise).
int znlpmer(const int32_t* err);

}  // extern "C"

// ---- confidence limits of the parameters ------------------------------------
extern "C" {

// The caller's receiver of the limits: code -11 one profile limit found
// (which 1 lower, 0 upper side; k the parameter; v the limit point), -12 a
// vector of limits per selected parameter (which 1 / 2 lower / upper Wald,
// 3 / 4 lower / upper profile), -13 the trace (which -1 the estimates, 1 / 2
// lower / upper trace points; w the objective values). alpha and threshold
// (on the objective's own scale) belong to the limits; v and w hold n
// values, missing where a parameter has none.
typedef void (*NlpLimitFn)(NlpProblem* p, int code, int which, int k, double alpha, double threshold,
                           const double* v, const double* w);

// The confidence-limit request (the report record's clreq points to it).
struct PlcRequest {
  void* plcwork;
  int32_t mode;      // nonzero asks; 1 trace only, 2 or 3 trace and limits
  int32_t scaleopt;  // 1 (or 0) compute the scale, else 1.0
  int32_t preset;    // 0 caller's settings; nonzero defaults; 2 Wald only
  int32_t nalpha;
  int32_t print;      // 0 no tables, 1 limit tables
  int32_t pointhook;  // deliver every profile limit found (code -11)
  int32_t output;     // deliver limits and trace (codes -12, -13)
  int32_t nsel;       // 0 all parameters
  int32_t* sel;
  double submaxit;
  double capfac;  // largest trace extent in Wald half-widths; missing none
  double factor;  // objective factor; missing 2.0
  double* alpha;  // nalpha levels (room for four when preset)
  void* plcfile;
  NlpLimitFn finalfn;
};

// Wald and profile-likelihood limits of the request in rspec->clreq: 0 done
// (or nothing to do), 1 Wald limits without standard errors, -1 bad factor,
// -2 the sub-problem technique is not available.
int znlppli(NlpProblem* p);
// One sub-problem of the limits: the technique of tech with parameter k
// fixed at value (fix != 0). The technique's code, -1 no feasible start,
// -2 no technique, -3 the technique failed.
int znlpdoopt(NlpProblem* p, int fix, int k, double value);
// The technique routine installed for code tech (null when none).
NlpFn znlptget(int tech);
// Runs the record's technique from p->x in the parameters' units (gscale),
// without the driver's start and final evaluations, tables or messages:
// a caller's preliminary fit on a record of its own. The technique's
// termination code (-11 when the record's technique has no routine).
int znlptrun(NlpProblem* p);
// Diagonal second derivatives of the objective by fourth-order central
// differences of its values; -1 when an evaluation failed.
int znlpfih4(NlpProblem* p, double* d);

}  // extern "C"

extern "C" {

// The detailed gradient test: M (packed, n(n+1)/2; null: own storage)
// receives the absolute asymmetries of the gradient's difference Hessian,
// pgrad the per-parameter consistency values; tables when printing. The
// result is that of the final re-evaluation at x.
int znlpchg(NlpProblem* p, int mode, double* M);
// The tests themselves: counts of evaluations with a nonzero or changing
// gradient component, M, the base gradient g0 and the test values; the
// number of parameters whose count stayed 0, -1 when a callback failed.
int znlpgrdchk(NlpProblem* p, int32_t* counts, double* M, double* g0, double* test);
// Relative spacing of doubles near v (2 when v is not positive).
double znlpmaceps(double v);

}  // extern "C"

extern "C" {

// The iteration history at a report of the termination test (code as
// there); first and last select the technique's columns.
void prihist(NlpProblem* p, int code, int first, int last);

// A calling procedure's own iteration history: table `name` (label, template
// `path`) on the record's otb, created at the start report (iteration 0,
// code 10) and given a row at every report with an odd or negative code,
// with the optimizer's cells under these columns: Iter, Flag1 (a modified
// Hessian), Calls, the objective (`objname`), Diff (prev less the
// objective; prev missing at the start: Diff missing), then the
// technique's: StdDev, Delta and Size for the simplex methods, MaxGrad for
// the others, Rho (NRRIDG, NRLINS), Slope (g'd; the double dogleg's cell
// as it is), Radius (TRUREG). With details also Restart, Active, Flag2
// (~ changed, ' added, ^ released), the parameters (template "Parameter"),
// the gradient Grad1 ... (template "Grad", labels message gradmsg of set
// gradset with the index; not for the simplex methods) and Lambda
// (TRUREG, DBLDOG), Ridge (NRRIDG, NRLINS) or Alpha (the line-search
// techniques). Nothing for technique NONE.
struct NlpHistoryLayout {
  const char* name;
  void* label;
  const char* path;
  const char* objname;
  int32_t details;
  int32_t gradset, gradmsg;
  double prev;
};
void znlphsc(NlpProblem* p, int code, const NlpHistoryLayout* layout);
// Ends the rows of the open history table and closes it.
void znlphse(NlpProblem* p);

}  // extern "C"

extern "C" {

// Subtracts the multipliers times the difference Hessians of the active
// nonlinear constraints from the packed matrix H (scratch at the byte
// position of the report record's utility file): 0, -1 evaluation failed
// at x, -2 / -3 the constraint Jacobian / objective failed to the step
// floor, -10 the Jacobian failed at x on exit.
int znlphlf(NlpProblem* p, double* H, double position);

}  // extern "C"

extern "C" {

// One matrix table of parameter-indexed values under "Base.NLP.<name>":
// kind k >= 1 k rows of n, -3 the parameter row, -2 the parameter and the
// gradient rows, -1 a diagonal, 0 a packed symmetric matrix; names null for
// X1, X2, ...; label and note (0 none) message numbers of set 549; rows
// (k >= 1 only, may be null) the names of the k rows.
void znlppmt(void* otb, const char* name, int kind, int n, const double* data, const NlpParmName* names,
             int note, int label, const NlpParmName* rows = nullptr);
// The matrix printer (the report record's matfn): mode 0 after the start
// pass, 1 after the run, -1 after a failed start.
void znlppma(NlpProblem* p, int mode);

}  // extern "C"

extern "C" {

// The constraint tables: the linear constraints as equations at the start
// (LinCon) and at the result (LinConSol); the nonlinear constraints (level
// < 0 the start pass's status rule); the multipliers of the active
// constraints (Lagrange) and the projected gradient (ProjGrad).
void pricon1(NlpProblem* p, int level);
void pricon2(NlpProblem* p);
void prinlc(NlpProblem* p, int level);
void prilag(NlpProblem* p);
void pripgr(NlpProblem* p);
// The projected gradient the ProjGrad table shows, n - nactb - nactc
// values at most, into out (n values of room); the result is their count.
int znlpprg(NlpProblem* p, double* out);
// The deferred (linearly dependent) bounds and constraints of the active
// set: DepBoundCons, LinDepLinCon, DepNonlinCon or LinDepGradNonLin.
void pricon3(NlpProblem* p);

}  // extern "C"

extern "C" {

// Largest step along d from x0 over the free parameters' bounds and the
// inactive linear inequalities, no tolerance band and no cap; returns the
// blocking code (-1 none).
int znlpstpl(NlpProblem* p, const double* x0, const double* d, double* palpha);
// Bends the Newton direction in dir toward steepest descent while that
// lengthens the feasible step from x0 (steplim holds the step along dir):
// 0 unchanged, 2 bent, 1 steepest descent; steplim updated.
int znlpprj(NlpProblem* p);
// Dot product leaving out terms that would underflow.
double dotprd(int n, const double* a, const double* b);

}  // extern "C"

extern "C" {

// The optimality checks at termination: probes around x for a better, no
// less feasible point (1 when one was taken; scaled 0 at the start report),
// and the escape along negative curvature of the reduced Hessian (0 the
// point moved; -1 not applicable, 1 singular without negative curvature, 2
// none, 3 no usable step, else an evaluation's code).
int znlpnoi(NlpProblem* p, int scaled);
int znlpdnc(NlpProblem* p, int mode);
// Pivoted Cholesky factorization stopping at the first non-positive pivot
// (packed k x k A, perm out): 0 positive definite, ~idx semidefinite at
// column idx, idx + 1 with d a direction of negative curvature.
int chodec1(int k, int* perm, double* A, double* d);

}  // extern "C"

extern "C" {

// Feasibility restoration by damped Gauss-Newton steps on half the sum of
// squared violations of bounds, linear and nonlinear constraints: 0
// feasible, 3 the violation reduced, -1 the measure failed at the entry
// point, -3 a later evaluation failed without improvement, -5 no descent;
// a negative result leaves x as on entry.
int znlpfnc(NlpProblem* p, int mode);
// Modified Cholesky factorization of a packed matrix in place; the largest
// amount added to a diagonal element.
double znlpchm(int n, double delta, double* A);

}  // extern "C"

extern "C" {

// Moves one column of the packed upper-triangular R (p x p, by columns) to
// another position and restores the triangle by plane rotations, applied
// also to rows k ... l of Z (nz columns, row stride ldz) when nz > 0: job 1
// column l to position k, else column k to position l (k < l, zero-based).
void ztriprm(int job, int p, int nz, int ldz, int k, int l, double* R, double* Z, double* work);

}  // extern "C"
