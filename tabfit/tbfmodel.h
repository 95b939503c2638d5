// The model of one TABFIT analysis: its set-up (tbfset.cc), the parameter
// labels and names (tbflabel.cc), the response design (tbfxres.cc), the
// response-function builders (tbfbld.cc), the weighted-least-squares fit
// (tbfwls.cc) with its listings (tbfprlx.cc), the definitions of the output
// data sets (tbfout.cc) and the inference steps after a fit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TbfProc;
struct TbfLevel;
struct TbfPopulation;
struct ParsedStatement;
struct ParsedEffect;

// ---- model set-up (tbfset.cc) ------------------------------------------
// The level of a variable written in a statement: `value` (16 characters,
// blank-padded) is matched against the level texts over the display width,
// then left-justified and upper-cased, then (numeric variables) as the
// nearest level value when it is clearly nearer than the second nearest.
// On success the value is overwritten with the level's text. type 1 numeric,
// 2 character.
const TbfLevel* lookup(char* value, int type, int displayWidth, int leadingBlanks, const void* levels);
// The two tables of number labels 1..n (TbfModel::labels, labelsLeft) in
// the BY-group pool; returns 0 or 1016.
int tbf_number_labels(TbfProc* t, int n);
// C(n, k) as a 32-bit integer; 0 when k > n, either is negative, or the
// value is too large (message 232/7).
int32_t znch(int32_t n, int32_t k);

// ---- parameter labels and names (tbflabel.cc) --------------------------
// Builds the parameter-name table of the model (TbfModel::parmNames) from the
// effect columns and their class levels. Returns 0 or 1016.
int tbf_parameter_names(TbfProc* t);

// ---- response design (tbfxres.cc) --------------------------------------
// Fills the response design of the _RESPONSE_ effect (TbfModel::
// responseDesign) from the REPEATED, FACTORS or LOGLIN statement, or the
// default coding of the functions; prints the log-linear design as
// "ResponseMatrix" unless NORESPONSE. Returns 0 or 1012 after a message.
int tbfxres(TbfProc* t);

// ---- builders (tbfbld.cc) ----------------------------------------------
int tbfbldp(TbfProc* t, const TbfPopulation* pop);
int tbffstd(TbfProc* t);
int tbfbldf(TbfProc* t);
int tbfblds(TbfProc* t);
void tbfindf(TbfProc* t, const TbfPopulation* pop);
void tbfbldx(TbfProc* t, const TbfPopulation* pop);
void tbfdirp(double* out, const double* x, const double* v, int n, int m);
void tbfcpxx(TbfProc* t);
void tbfcpxf(TbfProc* t, bool last);
// The value of a DIRECT variable at a population: the raw value of its
// level (used DIRECT variable d).
double tbf_direct_value(const TbfProc* t, int d, const TbfPopulation* pop);

// ---- weighted least squares (tbfwls.cc) --------------------------------
int tbfwls(TbfProc* t);
// The listings of the fit (tbfprlx.cc): mode 0 begins the response-design
// table, mode 1 defines, opens and fills it.
void tbfprlx(TbfProc* t, int mode);
void tbfprl3(TbfProc* t);
// The covariance table rows of the current population: S packed (order q),
// or, with the default logits, formed from the probabilities.
int tbfprns(TbfProc* t, const double* S);
void tbf_cov_table_end(TbfProc* t);
void tbf_design_append(TbfProc* t);

// ---- columns about a reference population (tbfcentre.cc) -------------
// A fit accumulates each design column minus its value at the first
// population (through the intercept of its function) and turns the swept
// results back afterwards, so that columns far from 0 keep their digits.
struct TbfCentring {
  struct Move {
    int intercept;  // b[intercept] -= by * b[column]
    int column;
    double by;
  };
  bool active = false;
  // Applied in this order they form b = C b' (the intercepts' moves first,
  // then those of the columns crossing a CLASS effect with DIRECT
  // variables into that effect's columns); C^-1 takes them in reverse.
  std::vector<Move> moves;
  std::vector<double> columnRef;    // the design at the first population
  // Per column: the CLASS effect's column a crossed column is taken about
  // (columnRef then holds the DIRECT value there), or -1.
  std::vector<int> margin;
  std::vector<int> fixed;           // parameters held fixed
};
// Starts the centring of a fit; it stays off without an intercept, with a
// design matrix, or when a parameter of `fixed` is an intercept.
bool tbf_centring_start(TbfProc* t, TbfCentring& c, const std::vector<int>& fixed);
// Takes the current population's design block about the first one's.
void tbf_centre_design(TbfProc* t, TbfCentring& c);
// The swept normal matrix's covariance block and solution row in the
// model's own parameters.
void tbf_uncentre(const TbfProc* t, const TbfCentring& c, double* A);
// The leading n x n block of an unswept normal matrix in the model's own
// parameters (X'S^-1X as printed).
void tbf_uncentre_normal(const TbfCentring& c, double* A, int n);
// Keeps the centring and the swept matrix's covariance block (before
// tbf_uncentre) for the predictions; a fit that was not centred, or
// forget, keeps none.
void tbf_keep_centring(TbfProc* t, const TbfCentring& c, const double* A);
void tbf_forget_centring(TbfProc* t);
// The kept centring of the last fit (false when none), and the solution b
// in its parameters: b' = C^-1 b.
bool tbf_kept_centring(const TbfProc* t, TbfCentring& c);
void tbf_centre_solution(const TbfCentring& c, double* b);
// b = C b': a solution in the centred parameters in the model's own.
void tbf_uncentre_solution(const TbfCentring& c, double* b);
// Keeps the fit's own centred solution b' beside the kept centring (after
// tbf_keep_centring, which drops the previous one).
void tbf_keep_centred_solution(TbfProc* t, const double* b);
// The estimates b (the model's own) in the kept centring's parameters: the
// fit's own centred solution where it kept one, else C^-1 b.
void tbf_kept_solution(const TbfProc* t, const TbfCentring& c, const double* b, double* out);

// ---- output data sets (tbfout.cc) --------------------------------------
// Defines the OUT= and OUTEST= variables of the analysis's RESPONSE statement.
int tbfout(TbfProc* t, int rerun);
// Writes the bound values as one observation.
void tbf_write(void* writer, void* data);
// Makes the first observation of the BY group current again, so that the BY
// variables copied into OUT= and OUTEST= take the group's values (the data
// pass has left the input past the group).
void tbf_by_current(TbfProc* t);

// ---- inference -----------------------------------------------------------
// ALPHA= of the MODEL statement (0.05 when not given); bounded to
// [0.0001, 0.9999] with messages 232/84 and 85 when `bounded`.
double tbf_alpha(const TbfProc* t, bool bounded);
int tbfanov(TbfProc* t);
void tbfparm(TbfProc* t);
void tbfbeta(TbfProc* t);
int tbfipf(TbfProc* t);
int tbfmle(TbfProc* t);
int tbfpred(TbfProc* t);
// ---- _RESPONSE_ substitution (tbfresp.cc) -------------------------------
// Position of "_RESPONSE_" (in any case) in an effect name, searched from
// its first "_"; std::string::npos when absent.
size_t tbf_response_position(const std::string& name);
// Degrees of freedom of an effect of the _RESPONSE_= (or LOGLIN) list.
int tbf_list_df(const TbfProc* t, const ParsedEffect* e);
// How the tables name an effect that involves _RESPONSE_ when a REPEATED,
// FACTORS or LOGLIN statement is present: one (name, columns of the response
// design) pair per effect of the statement's list, or one pair with the
// factor's name. False when the name cannot take the substitution (no list
// and not exactly one factor, no "_RESPONSE_" in the name, or a name longer
// than NAMELEN=); the tables then add the footnote.
bool tbf_substitute(const TbfProc* t, const ParsedEffect* e, std::vector<std::pair<std::string, int>>* groups);
// The footnote text listing the _RESPONSE_ effects (or the factors).
void* tbf_response_footnote_text(const TbfProc* t);
