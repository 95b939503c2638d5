// The model layout of SEMRA: every model form (LINEQS with STD and COV,
// RAM, COSAN with MATRIX, FACTOR, or a model read from INRAM=) becomes a
// sum of terms, each a chain of model matrices around a central symmetric
// matrix,
//
//   Sigma = sum_t F(t,1) ... F(t,k-1) P(t) F(t,k-1)' ... F(t,1)'
//
// where every F or P is a matrix of parameters and fixed values, its
// inverse, or the inverse of its complement (I - M)^-1. Slots are numbered
// from 1 (index 0 of every per-slot array is unused); the slots of a term
// are consecutive and the last of them is its central matrix. The element
// lists hold the entries of all slots back to back, with 0-based rows and
// columns and the parameter number (0 fixed, negative for a parameter the
// programming statements compute).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/stmtrec.h"
#include "nlp/nlp.h"

namespace qor::semra {

struct SemraRun;

// A name entry: 16-bit length, then 32 blank-padded characters (34 bytes).
struct NameEntry {
  int16_t len = 0;
  char name[32] = {};
  std::string text() const { return std::string(name, static_cast<size_t>(len < 0 ? 0 : len > 32 ? 32 : len)); }
};
static_assert(sizeof(NameEntry) == 34);

// Matrix type codes (the ModelStatement table prints their names).
enum MatType : int16_t {
  kTypeNone = 0,
  kTypeIdentity = 1,
  kTypeZerIdentity = 2,
  kTypeDiagonal = 3,
  kTypeZerDiagonal = 4,
  kTypeLower = 5,
  kTypeUpper = 6,
  kTypePosDef = 7,
  kTypeSymmetric = 8,
  kTypeGeneral = 9,
  kTypeBeta = 10,
  kTypePermutation = 11,
  kTypeSelection = 12,
  kTypeEqsBeta = 13,
  kTypeEqsGamma = 14,
};
// Inverse kinds.
enum InvKind : int16_t { kInvNone = 0, kInvInverse = 1, kInvIMinus = 2 };

// One element as a builder hands it to model completion: 0-based row and
// column, the parameter name (length 0: a fixed element) and the value
// (fixed value, or the start value; missing when it comes later).
struct ElemRecord {
  int32_t row = 0, col = 0;
  NlpParmName name{};
  double value = 0;
};
// A parameter of a PARMS statement with its start value.
struct ParmsRecord {
  NlpParmName name{};
  double value = 0;
};

// The confidence-limit request the PROFILE statements (or CLPARM=) make for the
// estimation: mode 0 none, 1 the listed parameters, 2 the default request
// (four levels for all parameters), 3 the listed parameters with ALPHA
// values; FORCHI= (1 F, 2 CHI), the parameter positions (0-based; a count
// equal to the number of parameters means all of them), the levels and the
// options (missing when not given).
struct LimitRequest {
  int32_t mode = 0, for_chi = 0, default_limits = 0, n_alpha = 0, iter_print = 0, out_table = 0, n_par = 0;
  std::vector<int32_t> par;
  std::vector<double> alpha;
  double max_iter = 0, feas_ratio = 0, f_factor = 0;
};

struct SemraModel {
  // ---- form -----------------------------------------------------------
  int16_t is_lineqs = 0, is_ram = 0, is_cosan = 0, is_factor = 0;
  int16_t eqn_form = 0;        // the one-term equation layouts (LINEQS, RAM)
  int16_t inv_all_once = 1;    // every inverse-form slot has its own place
  int16_t factor_component = 0, factor_heywood = 0;
  int32_t n_factor = 1, factor_rotate = 1;
  int32_t matrix_stmt_state = 0;  // 0 none, 1 MATRIX statements apply, 2 FACTOR with _P_ not the identity

  // ---- terms and slots ------------------------------------------------
  int32_t n_term = 0, n_mat = 0;
  std::vector<int16_t> term_start;  // n_term + 1 entries: term t uses slots term_start[t-1] .. term_start[t]-1
  std::vector<NameEntry> mat_name;
  std::vector<int32_t> mat_rows, mat_cols, mat_elem_first, mat_elem_count, mat_inv_off, mat_lat_index;
  std::vector<int16_t> mat_type, mat_inv, mat_same_as, mat_const, inv_shared_by, inv_done, mat_par_name_len;
  int32_t ld_work = 0, inv_len = 0, lat_count = 0;
  int64_t max_mat_size = 0;
  int32_t max_mat_name_len = 0, max_par_name_len = 0, max_lat_name_len = 0;

  // ---- elements and parameters ----------------------------------------
  int32_t n_elem = 0;
  std::vector<int32_t> elem_row, elem_col, elem_par;
  std::vector<double> elem_value;
  int32_t n_par_model = 0;  // independent parameters: 1 .. n_par_model
  int32_t n_par_extra = 0;  // parameters named only in PARMS statements
  int32_t n_par = 0;        // all parameters, the dependent ones last
  int32_t n_dep_par = 0, n_prog_indep = 0;
  std::vector<int32_t> dep_par_idx, prog_indep_idx;
  std::vector<int16_t> par_has_start;
  std::vector<uint8_t> par_mark;
  std::vector<NameEntry> lat_names;  // column names of the matrices
  std::vector<int32_t> sel_map;      // per manifest variable: its model variable (or -1)

  // ---- equation forms -------------------------------------------------
  int32_t n_endo = 0, n_endog_manifest = 0, n_exog_lead = 0, n_lat = 0, n_drop_var = 0;
  std::vector<int32_t> lat_code, error_index;
  int32_t n_struct_eq = 0;
  std::vector<NameEntry> extra_names;

  // ---- the builders' element file and the PARMS records ---------------
  std::vector<ElemRecord> elem_file;
  std::vector<ParmsRecord> parms_file;

  // Sizes every per-term and per-slot array for the counts and clears it.
  void allocate();
  // Name of slot m as text.
  std::string name(int m) const;
  // Slot m holds the matrix of the earlier slot of its name: its type,
  // elements and constancy are that slot's.
  void share_slot(int m);
};

// The inverse form that the algebra applies to slot m: the form given,
// except that the inverse of an identity is the identity itself (the
// FACTOR model's HEYWOOD matrix _I_ carries the INVERSE form for the
// listing and the OUTRAM= data set).
inline int inv_kind(const SemraModel& md, size_t m) {
  const int kind = md.mat_inv[m];
  return kind == kInvInverse && md.mat_type[m] == kTypeIdentity ? kInvNone : kind;
}

// The parameter-name prefixes of a model statement (a name followed by ":"):
// each use of a prefix names a new parameter, the prefix and a running
// number of its own (cospari.cc).
struct PrefixNames {
  std::vector<NlpParmName> names;
  std::vector<int32_t> counters;
  // Knows the prefix (its counter at 0) unless it knows it already.
  void add(const NlpParmName& prefix);
  // The next name of the prefix.
  NlpParmName next(const NlpParmName& prefix);
  // True when `name` is a known prefix followed by a digit, as a name the
  // prefixes make would be.
  bool looks_generated(const std::string& name) const;
};

// ---- the model builders (one source file each) ---------------------------

// The dispatcher: the model form from the statements, the layout, the
// builder of the form, the FACTOR identification checks (cospari.cc).
void cospari(SemraRun& run);
// The FACTOR layout and its default parameters (cosfac.cc).
void cosfaci(SemraRun& run);
void cosfacm(SemraRun& run);
// The "ModelSpec" output group around the model tables (cospari.cc).
void open_modelspec_group(SemraRun& run);
void close_modelspec(SemraRun& run);
// The ModelStatement table (cospari.cc).
void cosmcon(SemraRun& run);
// Variable selection: drops the VAR variables the equation model does not
// use (cospari.cc).
void cospar4(SemraRun& run);
// Element records of one dense matrix and the refinement of its type, for
// the equation and RAM builders; names and values row-major, rows x cols
// (cospari.cc).
void patwrt(SemraRun& run, int slot, const NlpParmName* names, const double* values, int rows, int cols);
// The same writer; elements without a name and with a missing value are
// written only with write_missing (a fixed value the sample supplies later);
// row by row, or with by_columns column by column.
void write_elements(SemraRun& run, int slot, const NlpParmName* names, const double* values, int rows, int cols,
                    bool write_missing, bool by_columns = false);
// The FACTOR identification checks on the finished elements: the standard
// loading pattern of _F_ clears matrixStmtState 1, a _P_ that is not the
// fixed identity sets it to 2 (cospari.cc).
void factor_identification(SemraRun& run);
// The longest matrix, column and parameter names of the model (cospari.cc).
void name_widths(SemraRun& run);
// The rule for slots left without elements (cospari.cc).
void empty_matrix_rule(SemraRun& run);
// PARMS and STRUCTEQ (cospari.cc).
void cospar3(SemraRun& run);
void cosparb(SemraRun& run);
// Model completion, the programming-statement stages and the optimizer
// set-up (cospar1.cc).
void cospar1(SemraRun& run, int n_parms);
void cospar5(SemraRun& run, int stage, const std::vector<NlpParmName>& names);
void cospopt(int stage, SemraRun& run);
// COSAN, the MATRIX builder and its elements (cosparc.cc).
void cosparc(SemraRun& run);
void cosparm(SemraRun& run);
// The EndogenousVar and ExogenousVar tables of an equation model: the rows
// (manifest, latent; manifest, latent, error terms) with their names
// (cospare.cc).
void variable_tables(SemraRun& run, const std::vector<std::vector<std::string>>& endo_rows,
                     const std::vector<std::vector<std::string>>& exo_rows);
// LINEQS, STD and COV (cospare.cc); RAM (cosparr.cc).
void cospare(SemraRun& run);
void cosparr(SemraRun& run);
// The INRAM= reader (cosiram.cc).
void cosiram(SemraRun& run);
// The implied moments at the current parameter values: runs the programming
// statements, copies the parameters into the elements and forms Sigma
// (packed lower triangle, n(n+1)/2 values); false when a matrix that must be
// inverted is singular or an element has no value (cosimpl.cc), with the
// slot that failed in *bad_slot when asked (-1: the programming statements).
// The evaluation phase of the optimizer (`phase`) decides whether a
// failure of the programming statements is reported (cosprog).
bool cosimpl(SemraRun& run, std::vector<double>& sigma, int* bad_slot = nullptr, double phase = 4.0);
// Runs the programming statements once at the parameter values of
// run.xvec (with their derivative code when derivs): 0, -1 when they failed
// (an error, _TOOBIG_, a run code above 2, or a parameter left missing),
// -12 when they stopped (STOP); ABORT ends the run. The failures are
// counted; they are reported (message 45 with the compiler's listing) in
// the phases of the start, up to 2, or in every phase with PERROR or
// PUNDOC (cosimpl.cc).
int cosprog(SemraRun& run, double phase, bool derivs);
// The inverse work area (cosinv.cc). leninv: the doubles the inverse of
// slot m takes. cosimal: the places of the inverses of the inverse-form
// slots (DIAGONAL ones need none), one per slot, or with inv_all_once 0
// shared between terms; the result is the number of doubles sharing saves.
// inverse_layout: the measured shared layout (note 116 with the bytes it
// would save), then the layout in use. inverses_stale: the element values
// changed. cosimat: every inverse at the current element values; 0, or the
// first slot found singular. expand_inverse: the dense inverse of a
// non-DIAGONAL inverse-form slot (computed when not yet current); false
// when it is singular.
int64_t leninv(const SemraModel& md, int m);
int64_t cosimal(SemraRun& run);
void inverse_layout(SemraRun& run);
void inverses_stale(SemraModel& md);
int cosimat(SemraRun& run);
// The inverse work area, made when first needed (the run ends with the
// host's shortage report when it cannot be had).
double* inverse_area(SemraRun& run);
// Once per BY group: when the model's only inverse-form matrix (DIAGONAL
// ones aside) is an (I - M)^-1 whose inverse has at most a quarter of its
// off-diagonal positions filled and takes no more memory in rows, it is
// computed in that sparse form from then on.
void cosimsp(SemraRun& run);
bool expand_inverse(SemraRun& run, int m, std::vector<double>& out);
// C = A (r x k) times B (k x c), all row-major (cosimpl.cc).
std::vector<double> dense_product(const std::vector<double>& a, const std::vector<double>& b, int r, int k, int c);
// Dense expansion of slot m (its inverse for an inverse kind), rows x cols
// row-major; slot 0 is the identity of order n (cosimpl.cc).
bool cosunpa(SemraRun& run, int m, std::vector<double>& out, int* rows, int* cols);

// ---- helpers shared by the builders (cospari.cc) ----------------------------

// The first statement with the keyword (8 characters, blank-padded), or null.
const ParsedStatement* find_stmt(const SemraRun& run, const char* keyword);
// The first VNAMES or VARNAMES statement, or null.
const ParsedStatement* find_vnames(const SemraRun& run);
// Items of list k of a statement: texts, doubles, 16-bit entries.
std::vector<std::string> stmt_texts(const ParsedStatement* s, int k);
std::vector<double> stmt_numbers(const ParsedStatement* s, int k);
// A parameter name entry of text (at most 32 characters).
NlpParmName parm_entry(const std::string& text);
std::string parm_text(const NlpParmName& p);
// Names equal after trailing blanks, through the host's comparison.
bool same_parm(const NlpParmName& a, const NlpParmName& b);
// A name made of a prefix and a number (host name builder).
std::string numbered(const std::string& prefix, int number);
// An OTB note line with message n of set 352 (and inserts), also to the log
// unless log is false; nothing printed when printing is off.
void note_line(SemraRun& run, bool log, int n);
// The text of message n of set 352.
std::string msg_text(int n);
// The text of a matrix type code ("IDENTITY", ...).
const char* type_name(int code);

}  // namespace qor::semra
