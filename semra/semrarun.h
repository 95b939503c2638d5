// The run record of one SEMRA step and the steps that share it. The main
// owns one SemraRun, the optimizer's problem and report records and the
// compiler's program cell for the whole run; every step receives the run
// record first. Arrays are vectors of the record (they live as long as the
// run); the weight store of the weighted methods comes from a host pool,
// since its size grows with the fourth power of the number of variables and
// a refusal must end the step with a message rather than a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/dsserv.h"
#include "frame/services.h"
#include "frame/records.h"
#include "frame/stmtrec.h"
#include "host/cmp.h"
#include "nlp/nlp.h"
#include "nlp/znlp.h"
#include "semra/cosmodel.h"

namespace qor::semra {

struct ConstraintStore;  // semra/cosconst.h

constexpr int kSet = 352;  // SEMRA's message set

// METHOD= codes.
enum Method : int32_t {
  kMethodNone = 1,
  kMethodUls = 2,
  kMethodGls = 3,
  kMethodMl = 4,
  kMethodLsgls = 5,
  kMethodLsml = 6,
  kMethodWls = 7,
  kMethodDwls = 8,
  kMethodLswls = 9,
  kMethodLsdwls = 10,
};

// ASYCOV= kinds.
enum AsyCov : int32_t { kAsyNone = 0, kAsyBiased = 1, kAsyUnbiased = 2, kAsyCorr = 3 };

// Slots and flags of the procedure statement (semra/semra.grammar).
enum ProcSlot : int {
  kSlotBy = 0, kSlotVar = 1, kSlotPartial = 2, kSlotFreq = 5, kSlotWeight = 6, kSlotLeftOut = 8,
  kSlotAll = 9, kSlotData = 11, kSlotInram = 12, kSlotOutstat = 13, kSlotOutram = 14, kSlotInwgt = 15,
  kSlotOutwgt = 16, kSlotOutest = 17, kSlotInest = 18, kSlotMethod = 20, kSlotTechnique = 21,
  kSlotUpdate = 22, kSlotLinesearch = 23, kSlotInstep = 24, kSlotLsprecision = 25, kSlotHessalg = 26,
  kSlotEdf = 27, kSlotRdf = 28, kSlotMaxiter = 29, kSlotMaxfunc = 30, kSlotGconv = 31, kSlotFconv = 32,
  kSlotSingular = 33, kSlotRandom = 34, kSlotVardef = 35, kSlotStart = 36, kSlotUtime = 37, kSlotSlmw = 38,
  kSlotG4 = 39, kSlotDemphas = 40, kSlotRidge = 41, kSlotWridge = 42, kSlotAsycov = 43,
  kSlotDfreduce = 44, kSlotWpenalty = 45, kSlotNobs = 46, kSlotAlpharms = 47, kSlotAlphaecv = 48,
  kSlotResidual = 49, kSlotCovsing = 50, kSlotAsingular = 51, kSlotMsingular = 52, kSlotVsingular = 53,
  kSlotMaxiter2 = 54,
  kProcSlots = 56,
};

// Makes a name entry of text (blank-padded, at most 32 characters).
NameEntry make_name(const std::string& text);

// Owner of a host memory pool (the weight store).
struct HostPool {
  HostMemHandler* pool = nullptr;
  HostPool() = default;
  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;
  ~HostPool();
  void reset();
};

// The limit a confidence-limit or profile row of OUTEST= describes: its kind
// (profile rows: nonzero lower limit; limit sets: 1 Wald lower, 2 Wald
// upper, 3 profile lower, 4 profile upper; profile steps: negative), the
// parameter index, the alpha and the function value at the limit.
struct ConfidenceLimit {
  int32_t kind = 0, parm = -1;
  double alpha = 0, f = 0;
};

// The fit of the current parameter values, as the objective leaves it for
// the derivative steps: the implied moments Sigma, for ML its inverse, the
// residual R = Sigma - S, the derivative of F with respect to each distinct
// moment (packed), the Jacobian of the moments (parameter k's n(n+1)/2
// derivatives after one another), F and ln|Sigma|.
struct FitState {
  std::vector<double> sigma, sigma_inv, resid, dfds, jac, work;
  double fit_value = 0, fit_raw = 0, ln_det_sigma = 0;
  int32_t prog_failures = 0;   // evaluations the programming statements failed
  // Why the last evaluation at the optimizer's start failed (message
  // numbers of set 352 with their name insert): said only when the
  // optimizer gives the start up, since it may take another start.
  std::vector<std::pair<int, std::string>> start_failure;
  // The derivative mode of the stage: 1 to 4 analytic (element-wise,
  // parameter-wise), 5 and 6 differences, 11 and 12 analytic over the
  // Jacobian pattern; and that pattern: per parameter k the packed moments
  // pattern_moment[pattern_end[k-1] .. pattern_end[k]-1], ascending.
  int32_t deriv_mode = 1;
  std::vector<int32_t> pattern_end, pattern_moment;
  // The storage the memory plan of a stage gives the derivatives: the
  // Jacobian block (every row in modes 1 and 5, else one row and the
  // crossproduct's work), two rows of work, and the rows, columns and
  // values of the pattern's moments in modes 11 and 12; null outside a
  // stage.
  double* jac_block = nullptr;
  int64_t jac_block_len = 0;
  double* work_a = nullptr;
  double* work_b = nullptr;
  int64_t work_len = 0;
  int32_t* sp_row = nullptr;
  int32_t* sp_col = nullptr;
  double* sp_val = nullptr;
  int64_t sp_nnz = 0;
  // The point of the last complete evaluation and its method: a second
  // evaluation there (the gradient after the function) is not repeated.
  std::vector<double> last_x;
  int32_t last_method = 0;
  bool last_ok = false;
  // The degrees of freedom and the active constraints of the group's last
  // stage (missing until a stage reaches its estimates).
  double df_model = 0, n_active = 0;
};

// What every BY group starts from: the optimizer's records, the element
// and the parameter values as the set-up left them (cosxinp.cc).
struct GroupStart {
  NlpProblem nlp{};
  NlpReportSpec report{};
  std::vector<double> elem_value, xvec;
};

// The statistics of the fit summary of the latest stage (missing where a
// stage does not form them).
// The parameters' units of a stage (gradient_units).
struct ParameterUnits {
  std::vector<double> scale, judge, size;
  // The judge as a matrix (gjudgemat; ULS only, empty beyond 500
  // parameters): the Newton step in each parameter's unit.
  std::vector<double> newton;
};

struct FitStats {
  double gfi = 0, agfi = 0, rmr = 0, pgfi = 0, chi_square = 0, p_chi_square = 0, chi_square_null = 0;
  double rmsea = 0, rmsea_lower = 0, rmsea_upper = 0, prob_close_fit = 0, ecvi = 0, ecvi_lower = 0, ecvi_upper = 0;
  double cfi = 0, adj_chi_square = 0, p_adj_chi_square = 0, rls_chi_square = 0, aic = 0, caic = 0, sbc = 0;
  double centrality = 0, bb_non_normed = 0, bb_normed = 0, parsim_nfi = 0, z_test_wh = 0, bollen_rho1 = 0;
  double bollen_delta2 = 0, cn_hoelter = 0, null_fit_value = 0;
};

struct SemraRun {
  // ---- statements and the current row of the special data sets ----------
  ParsedStatement* stmt_list = nullptr;  // the procedure statement first
  char data_type[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char vardef[8] = {'D', 'F', ' ', ' ', ' ', ' ', ' ', ' '};
  char type_buf[8] = {};
  int16_t name_buf_len = 32;
  char name_buf[32] = {};
  int16_t nam2_len = 32;
  char nam2_buf[32] = {};
  int16_t nam3_len = 32;
  char nam3_buf[32] = {};
  // _NAME_ as read from DATA= (SYMATRIX), INRAM= and INWGT=, and INWGT='s
  // _NAM2_ and _NAM3_, each as long as its variable (a name is never cut:
  // read_name refuses one too long).
  std::vector<char> name_data, name_inram, name_inwgt, nam2_inwgt, nam3_inwgt;

  // ---- data sets: handle, observation request, read or write list --------
  void* ds_data = nullptr;
  void* ds_outstat = nullptr;
  void* ds_inram = nullptr;
  void* ds_outram = nullptr;
  void* ds_inwgt = nullptr;
  void* ds_outwgt = nullptr;
  void* ds_inest = nullptr;
  void* ds_outest = nullptr;
  DataSetRequest req_data{}, req_outstat{}, req_inram{}, req_outram{}, req_inwgt{}, req_outwgt{}, req_inest{},
      req_outest{};
  void* rd_data = nullptr;
  void* wr_outstat = nullptr;
  void* rd_inram = nullptr;
  void* wr_outram = nullptr;
  void* rd_inwgt = nullptr;
  void* wr_outwgt = nullptr;
  void* rd_inest = nullptr;
  void* wr_outest = nullptr;

  // ---- utility files ------------------------------------------------------
  void* uf_state = nullptr;   // optimizer state across groups, WLS factor rows
  void* uf_work1 = nullptr;
  void* uf_work2 = nullptr;   // moment variances
  void* uf_work3 = nullptr;   // Jacobian file
  void* uf_work4 = nullptr;
  void* uf_work5 = nullptr;
  void* uf_constraints = nullptr;
  void* uf_inest = nullptr;
  void* uf_inest2 = nullptr;  // linear-constraint records read by the OUTEST= writer

  // ---- switches -----------------------------------------------------------
  int16_t profile_parms = 0, fdcode = 0, perror = 0;
  int16_t resid_norm = 0, resid_varstand = 0, resid_asystand = 0;
  int16_t moment_var_written = 0;
  int16_t nodiag = 0, raw_data = 0, symatrix_input = 0;
  int16_t inram_given = 0, inwgt_given = 0, inest_given = 0, iv_start = 0;
  int16_t dfreduce_given = 0, prog_stmts = 0, uses_weights = 0;
  int16_t cov = 0, ucov = 0, ucorr = 0, augment = 0, biaskur = 0;
  int16_t nostderr = 0, nomod = 0;
  int16_t print_model = 0, pinitial = 0, pestim = 0, print_fit = 0, fit_detail = 1;
  int16_t pall = 0, kurtosis = 0, toteff = 0, primat = 0, privec = 0, pprint = 0, print_on = 1, pundoc = 0;
  int16_t simple = 0, pcorr = 0, residual = 0, modification = 0, pjacpat = 0, pweight = 0, platcov = 0;
  int16_t pdeterm = 0, predet = 0, noadjdf = 0;
  // Report switches of the optimizer's printed report that SEMRA keeps for
  // its estimation step: NOPRINT, PALL, PSHORT, PSUMMARY, PHISTORY, PSTDERR,
  // PCOV, covariance wanted, covariance output, OUTEST=, OUTJAC.
  int16_t r_noprint = 0, r_pall = 0, r_pshort = 0, r_psummary = 0, r_phistory = 0, r_pstderr = 0, r_pcov = 0;
  int16_t r_cov_wanted = 0, r_cov_output = 0, r_outest = 0, r_outjac = 0;
  // The other print and output switches of NLOPTIONS: PRINT, PINIT,
  // PFUNCTION, PJACOBI, PCRPJAC, PHESSIAN, PNLCJAC, NOEIGNUM, PEIGVAL,
  // OUTCRPJAC, OUTHES, OUTNLCJAC, PTIME, NOHLF; and the optimizer's print
  // level they make with the PROC statement's print options (0 nothing, 1
  // the summary, 2 the iteration history, 3 the problem and the result
  // tables, 4 everything).
  int16_t r_print = 0, r_pinit = 0, r_pfunction = 0, r_pjacobi = 0, r_pcrpjac = 0, r_phessian = 0;
  int16_t r_pnlcjac = 0, r_noeignum = 0, r_peigval = 0, r_outcrpjac = 0, r_outhes = 0, r_outnlcjac = 0;
  int16_t r_ptime = 0, r_nohlf = 0;
  int16_t print_level = 0;

  // ---- counts -------------------------------------------------------------
  int32_t vn_type = 0, vn_intercept = 0, vn_name = 0;
  int32_t n_by = 0, n_var = 0, n = 0, n_partial = 0, n_all = 0;
  int32_t n_parms = 0, n_parms_all = 0, max_cols = 0;  // independent and all parameters
  int32_t dfreduce = 0;
  int32_t method = kMethodMl, method_group = kMethodMl, method_in_use = kMethodMl;
  int32_t asycov = 0, hessalg = 0, max_name_len = 0, max_label_len = 0;
  int32_t noint = 0;       // 0 corrected; 1 uncorrected; -(k+1) variable k is the constant
  int32_t bysync_mode = 0;
  int32_t rc = 0;
  // The BY groups whose estimation ran, and those no stage could estimate.
  int32_t groups_estimated = 0, groups_unestimated = 0;
  int32_t df_work = 0, df = 0;
  int64_t n_moments = 0;   // n(n+1)/2
  int64_t n_wgt = 0;       // n_moments(n_moments+1)/2
  int64_t n_parm_packed = 0;
  double factor_pos[3] = {0, 0, 0};  // uf_state offsets of the group's weight-factor rows
  int32_t random_seed = 0;
  int16_t outiter = 0, outtime = 0;  // NLOPTIONS OUTITER and OUTTIME (rows of OUTEST=)
  // NLOPTIONS values SEMRA applies itself: COVARIANCE= (0 not given, 2 H,
  // 3 J), FDHESSIAN (0 not given, 1 FORWARD, 2 CENTRAL, 3 given alone),
  // CFACTOR= (missing when not given), and the counts of successive
  // iterations of the convergence criteria (the optimizer's critcnt).
  int32_t cov_kind = 0, fd_hessian = 0;
  double cfactor = 0;
  NlpCritCounts crit{};
  // The unit factors of the optimizer for the stage running (the record's
  // gscale points here), the factors of its absolute gradient criteria
  // (gjudge; empty but for ULS) and the parameters' own sizes.
  std::vector<double> unit_factors, judge_factors, parm_units, judge_matrix;
  ConfidenceLimit limit;
  // The optimizer's confidence-limit request of the stage (from PROFILE),
  // with its levels and parameter positions.
  PlcRequest plc{};
  std::vector<double> plc_alpha;
  std::vector<int32_t> plc_sel;

  // ---- values -------------------------------------------------------------
  double alpha_value = 0, elapsed = 0;
  double divisor = 0;      // variance divisor V of the covariances
  double sum_weights = 0;  // W
  double wpenalty = 0, ridge = 0, wridge = 0, demphas = 0;
  double alpha_rms_half = 0.05, alpha_ecv_half = 0.05;
  double n_after_partial = 0, nobs_option = 0, nobs_used = 0, edf = 0, rdf = 0;
  double log_det_input = 0;  // .M when the moment matrix is singular
  // Mardia's coefficient, relative kurtosis, the coefficient over p(p+2),
  // the normalised coefficient, mean scaled and adjusted mean scaled
  // univariate kurtosis, the mean-ratio and least-squares kappa estimates.
  double mv_kurtosis[8] = {};
  double top_contrib[5] = {};   // the largest normalised contributions to Mardia's coefficient
  int32_t top_obs[5] = {};      // and their observation numbers
  int32_t n_top = 0;
  double start_value = 0.5, singular = 0, slmw = 0.05;
  double log_det_weights = 0;   // of the weight matrix (.M when singular)
  // Rows of the WLS weight factor left at zero on purpose (WPENALTY=0 gives
  // the variances of a correlation analysis no weight): the solves skip them.
  int weight_zero_rows = 0;
  double det_pair[2] = {0, 0};  // determinant pair of the last inversion
  // The pivots of the analysed moment matrix's Cholesky factor (empty when
  // it is not positive definite): ML's ln |Sigma| - ln |S| as the sum of the
  // logarithms of the ratios of Sigma's pivots to these, each free of the
  // variables' units.
  std::vector<double> input_pivots;

  // ---- names and lists ----------------------------------------------------
  std::vector<int16_t> var_list, by_list, partial_list, all_list;
  std::vector<int16_t> left_out_list;     // variables the default VAR list leaves out (slot 8)
  std::vector<NameEntry> var_names;       // analysed variables (VAR, intercept, PARTIAL)
  std::vector<char> var_labels;           // max_label_len characters each
  std::vector<double> obs_values;         // current row of a special data set
  std::vector<double> means, stds, skew, kurt;  // per variable read
  bool means_unknown = false;             // the moments came without means (taken as 0)
  std::vector<double> ram_values = std::vector<double>(8, 0.0);
  double rhs_value = 0, iter_value = 0;

  // ---- moments and weights ------------------------------------------------
  std::vector<double> raw_moments;  // M: as read, then the analysed moment matrix
  std::vector<double> moments;      // S: working copy, at the end the inverse of M
  double* weights = nullptr;        // the weight store (pool_weights)
  // The inverse work area of the inverse-form model matrices (cosinv.cc),
  // or in its place the sparse form of the model's one (I - M)^-1: its slot
  // (0: none), order and entries; per entry its column, value and the
  // element of M it comes from; per row the end of its entries; the pivot
  // order of its inversion.
  double* inv_work = nullptr;
  int64_t inv_work_len = 0;
  int32_t sp_inv_slot = 0, sp_inv_n = 0;
  int64_t sp_inv_nnz = 0;
  double* sp_inv_value = nullptr;
  int32_t *sp_inv_col = nullptr, *sp_inv_code = nullptr, *sp_inv_row_end = nullptr, *sp_inv_order = nullptr;
  HostPool pool_inverse;
  int64_t weights_size = 0;         // doubles in the weight store
  HostPool pool_weights;
  std::vector<double> scratch_a, resid_array;  // DWLS with ASYCOV=CORR: third-order sums

  // ---- the model, its parameters and the confidence-limit request -------
  SemraModel model;
  std::vector<NlpParmName> parm_names;  // the optimizer's parameter names, n_parms_all of them
  std::vector<NlpParmName> moment_names;  // the optimizer's function names: the distinct moments' labels
  std::vector<double> xvec;             // the parameters' current values (start values)
  std::vector<double> parms;            // a row of parameter values of INEST= or OUTEST=
  LimitRequest limits;
  FitState fit;
  FitStats stats;
  int16_t has_profile = 0, grad_check = 0;
  double dproc_value = 0, indf_value = 0, iter_sym = 0, list_value = 0, toobig_value = 0, df_value = 0;
  double nobs_cur = 0;
  int32_t n_out_extra = 0;
  CmpList prog_dep_list{}, prog_indep_list{};
  CmpDeriv dep_deriv{};               // derivatives of the dependent parameters
  std::vector<double> start_copy;     // the start values while the program is compiled
  int32_t n_nlincon = 0;
  GroupStart group_start;
  int16_t prog_mode_all = 0, prog_mode_con = 0;
  std::shared_ptr<ConstraintStore> cons;  // bounds and constraints (cosconst.cc)
  void* group_modelspec = nullptr;    // the open "ModelSpec" group

  // ---- programming-statement variables of INEST= -------------------------
  int32_t n_progvars = 0;
  std::vector<int32_t> progvar_numbers;
  std::vector<void*> progvar_symbols;
  std::vector<double> progvar_current, progvar_values;

  // ---- the information matrix and the standard errors (cosinfo.cc) --------
  // inv_state: 0 no inverse, 1 the inverse, 2 a generalized inverse, 3 the
  // inversion failed (info holds the information matrix itself).
  int32_t inv_state = 0;
  std::vector<double> info;        // packed, of the independent parameters
  std::vector<double> info_grad;   // the gradient at the estimates
  std::vector<double> info_resid;  // dF/dSigma at the estimates (packed)
  std::vector<double> info_x;      // the point of info
  std::vector<double> std_err;     // every parameter's, missing where none

  // ---- records of the main's frame and output objects ---------------------
  NlpProblem* nlp = nullptr;
  NlpReportSpec* nlp_report = nullptr;
  void* compiler = nullptr;  // the compiler's program cell
  void* otb_manager = nullptr;
  void* otb_table = nullptr;
  void* otb_root = nullptr;
  void* group_modeling = nullptr;
  void* group_modification = nullptr;
  void* group_optimization = nullptr;  // the open "Optimization" group
  // The open "SupplementaryResults" group of a stage: the tables of the
  // model at the estimates (standardized estimates, latent moments, score
  // coefficients, determination, effects, AddParms); the driver closes it.
  void* group_supplementary = nullptr;

  // rc = max(rc, code).
  void raise(int code) {
    if (code > rc) rc = code;
  }
  // The procedure statement.
  ParsedStatement* proc() const { return stmt_list; }
  // Name i of the analysed variables.
  std::string var_name(int i) const {
    return i >= 0 && i < static_cast<int>(var_names.size()) ? var_names[static_cast<size_t>(i)].text() : "";
  }
};

// ---- steps (one source file each) --------------------------------------------

// Initialisation: parse, options, data sets, lists, names, work files,
// memory, bindings and the model (cosinit.cc).
void cosinit(SemraRun& run);
// Bindings of the special data sets (cosfopn.cc).
void cosfop1(SemraRun& run);
void cosfop2(SemraRun& run);
// The INEST= variable (its number) that gives the value of program symbol s:
// a numeric variable of INEST= named as s, where s is neither one of parms
// nor a name the procedure gives (_TYPE_, _RHS_, the special symbols); 0
// when there is none.
int inest_program_variable(SemraRun& run, const CmpSymbol* s, const std::vector<NlpParmName>& parms);
void cosfop3(SemraRun& run);
// The moment step of one BY group (coscorr.cc); 0 or a code 1 to 8.
int coscorr(SemraRun& run);
// The asymptotic covariance of the moments (cosasco.cc).
void cosasco(SemraRun& run, int kind);
int64_t iisub(int i, int j, int k, int l);
// The SYMATRIX reader (cosfico.cc).
int cosfico(SemraRun& run);
// INWGT= readers and the raw-data fourth-moment pass (cosfiw.cc).
int cosfiwt(SemraRun& run, int list);
int cosfiw1(SemraRun& run, int list, int freq, int weight, const double* inverse, double* top_values,
            int32_t* top_numbers, double* top_weights);
int cosfiw2(SemraRun& run, int list, int freq, int weight, const double* inverse, double* top_values,
            int32_t* top_numbers, double* top_weights);
// The kurtosis pass over raw data (cosfiw.cc).
int coskurt(SemraRun& run, int list, int freq, int weight, const double* inverse, double* top_values,
            int32_t* top_numbers, double* top_weights);
// OUTSTAT= (which 1) and OUTWGT= (which 0) rows (cosfout.cc).
void cosfout(SemraRun& run, int which);
// Writes one observation of an output data set from its bound fields; a
// failed write is reported and the caller goes on (cosfout.cc).
void emit_row(void* ds, void* wl, DataSetRequest* rq);
// The OUTRAM= observations of the current BY group; first_group 1 for the
// run's first group, which also writes the model layout (cosoram.cc).
void cosoram(SemraRun& run, int first_group);
// Mode 0 keeps the state the set-up left; any other mode puts it back for a
// later BY group and applies the group's INRAM= estimates; nothing without
// BY (cosxinp.cc).
void cosxinp(SemraRun& run, int mode);
// The results of a FACTOR model at its estimates: the rotation, the rotated
// and standardized loadings, squared multiple correlations, determination
// and factor score coefficients, with their OUTSTAT= rows (cosrot.cc).
void cospfac(SemraRun& run);
// OUTEST= hooks of the optimizer (cosfoes.cc).
int cosfoit(NlpProblem* p);
void cosfoes(NlpProblem* p, int code, const double* vector);
// Receiver of the confidence limits and profiles: their rows of OUTEST=.
void cosplim(NlpProblem* p, int code, int which, int k, double alpha, double threshold, const double* v,
             const double* w);
// The optimizer's matrix callback (-1 after a failed start pass, 0 after
// the start pass, 1 after the run): its printer, which also hands the rows
// to OUTEST=, where the covariance step stored the matrices the printer
// reads; else the rows of the start or the end alone.
void cosmatrices(NlpProblem* p, int mode);
// OUTEST= rows of the information step: JACOBIAN, one row per distinct
// moment of the derivatives in `columns` (q moments per parameter, back to
// back), and INFORMAT, one row per parameter of the packed matrix `info`.
void outest_jacobian(SemraRun& run, NlpProblem& p, const double* columns, int q);
void outest_information(SemraRun& run, NlpProblem& p, const double* info);
// The run record and the group's matrices as tables, for debugging
// (debug switch "semrarun"; cosdump.cc).
void cosdump(SemraRun& run, bool group);
// The lists of every statement record as a field table: "ParsedSlots"
// before the model is built, "StatementSlots" after the set-up.
void cosdump_statements(SemraRun& run, const char* table);

// The moments of the model that no parameter can change, compared with the
// analysed moments; the degrees of freedom of a correlation analysis lose
// one for each such diagonal moment (cosmiva.cc). 0, or 1 when a matrix of
// the model is singular.
int cosmiva(SemraRun& run);
// The start of an unweighted least-squares stage at p.x moved to the
// minimum over the parameters that do not fit a diagonal moment alone,
// each of those at its minimum given the others (cosprof.cc): true when it
// moved (the objective decreased), p.x then holding the new start.
bool uls_profiled_start(SemraRun& run, NlpProblem& p);
// The estimation of one BY group (cosmini.cc): 0 after a completed fit, the
// optimizer's negative code when it failed.
int cosmini(SemraRun& run);
// The objective, gradient and crossproduct-Jacobian callbacks of the
// optimizer (cosfunc.cc).
int cosfunc(NlpProblem* p);
int cosgrad(NlpProblem* p);
int coscrpj(NlpProblem* p);
// The fit summary of a stage at the estimates x (cosfit.cc): the fit
// statistics with df degrees of freedom (active: the constraints active at
// the solution), the predicted moments, the residual file.
void cosresi(SemraRun& run, double* x, int df, int active);
// The fit value of the independence model (a diagonal Sigma) under the
// method in use; missing when it cannot be formed.
double fnulmod(SemraRun& run);
// The residual matrices of a stage from the residual file (cosres.cc).
int cosnore(SemraRun& run);
// Total and indirect effects and the stability coefficient of a path
// model; the latent moments, score coefficients and coefficients of
// determination of a RAM or LINEQS model (coseff.cc).
void costeff(SemraRun& run);
void cosplat(SemraRun& run);
// The input summaries of a BY group: title, model counts, simple
// statistics, kurtosis and the analysed moment matrix (cosfitin.cc).
void cospcor(SemraRun& run, int n_partial);
// A result group of the output (null and the failing result on failure),
// and the release of a group or factoid.
void* open_result_group(SemraRun& run, const char* name, int label, int* result);
void release_object(void* object);
// Opens the stage's "SupplementaryResults" group when it is not open; false
// (the failure reported) when it cannot be. The close releases it.
bool open_supplementary(SemraRun& run);
void close_supplementary(SemraRun& run);
// One OUTSTAT= row of the type with _NAME_ name and the values of the
// analysed variables (cosfout.cc).
void cosfout_row(SemraRun& run, const char* type, const std::string& name, const double* values);
// A note line of the output (when printing is on) with the text handle.
void note_text(SemraRun& run, void* text);
// The fit function of the method in use at the parameters x (the first
// n_par_model of them); phase as the optimizer's. After a singular model
// matrix or, under ML, an implied matrix that is not positive definite, the
// evaluation is retried (up to five times, by the phase) with the
// parameters in x moved a little. 0, -1 a failure (reported unless phase
// is 4), 5 a residual norm beyond the overflow threshold.
int fit_at(SemraRun& run, double* x, double phase);
// The Jacobian of the distinct moments at the parameters of the last
// fit_at, into run.fit.jac; false when an evaluation failed.
bool moment_jacobian(SemraRun& run);
// The parameters' units at x, from the implied moments there and their
// derivatives (all empty when those cannot be formed near x): the
// optimizer's unit factors (the record's gscale, n_par_model + 1 values),
// the factors its absolute gradient criteria judge by in place of them
// (gjudge; empty but for ULS), and each parameter's own size, the change
// of it that moves the moments by about their own size (0 for one that
// moves none).
ParameterUnits gradient_units(SemraRun& run, const double* x);
// The size the difference steps of parameter k at the value x are taken
// relative to: |x| plus the parameter's typical size, the change of it that
// moves the moments by about their own size (from the unit factors of the
// stage), else the square root of the moments' largest variance.
double parameter_size(const SemraRun& run, int k, double x);
// The Jacobian pattern of the moments, found structurally from the fixed
// values of the model (cospat.cc): per parameter the moments whose
// derivative is not identically zero, into run.fit's pattern; with PJACPAT
// every partial row is printed and the density noted. 0, -1 when the
// derivatives of the computed parameters are not known, 1 when an
// inverse-form matrix is structurally singular, 2 when a DIAGONAL one has a
// fixed value too small to invert (both with note 139).
int cosjamv(SemraRun& run);
// The gradient (n_par_model values) from the last fit_at and
// moment_jacobian, and with info non-null the information matrix of the
// method (packed lower triangle).
void fit_gradient(SemraRun& run, double* grad, double* info);
// The moments' Jacobian of the last moment_jacobian as the information of
// the method weighs it, whose crossproduct is that information up to the
// factor 2: L^-1 D under WLS (V = LL'), the rows times the weights under
// DWLS, D itself under the other methods.
void weighted_jacobian(SemraRun& run, std::vector<double>& u);
// The derivatives of the implied moments (packed, n_moments values per
// cell, back to back) with respect to cells (row, column; 0-based) of slot
// m at the current model; a cell of a symmetric or central matrix moves
// with its mirror. False when a matrix of the term cannot be formed.
bool cell_derivatives(SemraRun& run, int m, const std::vector<std::pair<int, int>>& cells, std::vector<double>& out);
// Modification indices, the equality and boundary tests and the stepwise
// Wald test after a fit (cosmodi.cc).
void cosmodi(SemraRun& run);

// The optimizer's covariance request of a stage (standard errors into se,
// n values, under GLS, ML and WLS when they are wanted); the information
// matrix with its inverse and the standard errors of every parameter after
// the fit; the definiteness check of the central model matrices
// (cosinfo.cc).
void cov_request(SemraRun& run, NlpProblem& p, double* se);
// The source of the Hessian the report asks for, once the optimizer's
// options are checked, unless its set-up chose one (the thousands digit of
// fdcode): differences of the analytic gradient, forward with
// FDHESSIAN=FORWARD or FDHESSIAN alone, else central; under TECHNIQUE=NONE
// the digit stays 0 (forward).
void hessian_source(SemraRun& run, NlpProblem& p);
void cosicrp(SemraRun& run, NlpProblem& p);
void coscmat(SemraRun& run);
// The estimate tables (cosest.cc): a parameter vector of a kind (0 start
// values, 1 estimates, 2 standard errors, 3 t values, 4 first derivatives,
// 5 gradient) with the dependent parameters; the additional parameters
// (mode 1 without, 2 and 3 with standard errors); the RAM tables of a stage
// (1 without, 2 with standard errors); and the tables of a stage after the
// fit, by model form.
void cosvout(SemraRun& run, int kind);
void costout(SemraRun& run, int mode);
void cospram(SemraRun& run, int stage);
// The equation tables of a LINEQS model (stage 1 without, 2 with standard
// errors, 3 the standardized solution).
void cospeqs(SemraRun& run, int stage);
// The squared multiple correlations of the dependent variables of an
// equation model from their implied and error variances (cossup.cc).
void sqmult_table(SemraRun& run, const std::vector<double>& endog, const std::vector<double>& exog);
// The same for the endogenous variables of a RAM model: d the implied
// variances of all model variables, e the diagonal of P.
void ram_sqmult_table(SemraRun& run, const std::vector<double>& d, const std::vector<double>& e);
// The model matrices as matrix tables, every form as its COSAN layout
// (stage 0 start values, 1 estimates, 2 with standard errors and t values).
void cospout(SemraRun& run, int stage);
void estimate_tables(SemraRun& run);
// The tables of the model at its start values, before the fit: PRIMAT's
// matrices, the RAM list or the LINEQS equations, and the start values.
void initial_tables(SemraRun& run);

// ---- helpers shared by the steps (cosutil.cc) ----------------------------------

// Slot k of the procedure statement.
const OptionSlot& proc_slot(const SemraRun& run, int k);
// The 16-bit entries of list k of statement s.
std::vector<int16_t> slot_int16(const ParsedStatement* s, int k);
// Writes an 8-character field from text, blank-padded.
void set_field(char* field, int width, const std::string& text);
// Text of a blank-padded field without trailing blanks.
std::string field_text(const char* field, int width);
// The size of the analysed moments, the largest variance: what a quantity
// in their units is judged against (1 for correlations).
double moment_size(const SemraRun& run);
// The name in a field read from a data set (read_name_field), without
// trailing blanks; false, with the name rule's message, when it is longer
// than a name may be.
bool read_name(const std::vector<char>& field, std::string* name);
// Case-blind equality of a name and a blank-padded field's text.
bool same_name(const std::string& a, const std::string& b);
// The host's missing values.
double missing();
double missing_minus_inf();  // .M
double missing_plus_inf();   // .I
bool is_missing(double v);
// Makes the first observation of DATA='s current BY group the current one,
// so the BY variables an output data set copies from DATA= carry the
// group's values (the readers of the group leave none current).
void current_group_row(SemraRun& run);
// The labels of the distinct moments (i, j), j <= i, in packed order: _V1001
// for (1, 1), _V2001 for (2, 1), ...
std::vector<NameEntry> moment_labels(const SemraRun& run);
// A matrix table of a packed matrix of the given order (layout "sc"
// symmetric, "lc" lower triangular), its rows and columns labelled by the
// analysed variables (with their labels) or, with `moments`, by the
// distinct moments; `width` the value of key 278. Returns the request's
// result (negative on failure).
int matrix_table(SemraRun& run, const char* templ, const char* name, void* label, const double* data, int order,
                 const char* layout, bool moments, int width);
// Reports a failed output-table request and ends the procedure with rc.
void otb_failed(SemraRun& run, int result);
// The label of the data set (library and member) for message inserts.
struct DataSetLabel {
  std::string library, member;
  int lib_len() const { return static_cast<int>(library.size()); }
  int mem_len() const { return static_cast<int>(member.size()); }
};
DataSetLabel data_set_label(void* ds);
// The 8 bytes of a _TYPE_ value in upper case (the host's translation table 2).
std::string upper_type(const char* t);
// What the host reports as the memory available when no memory limit was
// set (MEMSIZE=): no number of bytes.
inline constexpr double kNoMemoryLimit = 9007199254740992.0;
// PUNDOC's note of the memory available, as the host reports it (2^53
// bytes without a memory limit).
void memory_note(const SemraRun& run, double available);

}  // namespace qor::semra
