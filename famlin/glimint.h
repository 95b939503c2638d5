// The FAMLIN procedure's own record and the steps of one step run: the
// statement pass, the per-group set-up, the data pass with its tables, and
// the fit with its result tables. Everything lives for one step; per BY
// group the observations and results are rebuilt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "classlib/zlevmod.h"
#include "classlib/zlevrgi.h"
#include "famlin/glimcore.h"
#include "frame/records.h"
#include "host/cmp.h"

// Message set of the procedure (also the output-table manager's set).
constexpr int kGlimSet = 500;

// Distribution codes of the statements (DIST=).
enum : int32_t {
  kDistNormal = 1, kDistPoisson = 2, kDistBinomial = 3, kDistGamma = 4, kDistInvGauss = 5,
  kDistUser = 6, kDistNegBin = 7, kDistGeometric = 8, kDistMultinomial = 9,
};
// Link codes of the statements (LINK=).
enum : int32_t {
  kLinkLogit = 1, kLinkProbit = 2, kLinkCll = 3, kLinkPower = 4, kLinkIdentity = 5, kLinkLog = 6,
  kLinkUser = 7, kLinkCumProbit = 8, kLinkCumLogit = 9, kLinkCumCll = 10,
};

// The observations of one BY group that the fit uses.
struct GlimData {
  int32_t p = 0;                 // design columns
  // The design as read, by rows: the nonzero cells of row i are
  // rowStart[i] .. rowStart[i+1]-1, columns ascending.
  std::vector<size_t> rowStart{0};
  std::vector<int32_t> cellCol;
  std::vector<double> cellVal;
  std::vector<double> y, trials, weight, freq, offset;
  int64_t nRead = 0;             // observations read
  int64_t nMissing = 0;          // with a missing value
  int64_t nInvalid = 0;          // with a response outside the distribution's range
  int64_t nInvalidTrials = 0;    // events/trials pairs that cannot be
  int64_t nUsed = 0;             // records stored
  double freqSum = 0;            // sum of frequencies
  double eventsTotal = 0, trialsTotal = 0;
  bool nonInteger = false;       // a count or events/trials value that is not an integer
  // A level response: the counts (f x w) of its levels that occur, every
  // record's level (0 .. L-1 in the order of those levels) and their
  // formatted values in that order.
  std::vector<double> levelCounts;
  std::vector<int32_t> level;
  std::vector<std::string> levelTexts;
  // A level response: per level of its classification variable, the index
  // among the levels that occur (-1 for one that does not).
  std::vector<int32_t> levelMap;
  // AGGREGATE=: every record's key (one level index per variable).
  std::vector<int32_t> aggKey;
  // The values of the variables the user programs read, by record.
  std::vector<double> progInput;
};

struct GeeState;

// The dispersion of a BY group's fit, fixed once after the main fit, that
// every test, limit and table of the group reads. Under DSCALE or PSCALE,
// phi is the deviance or Pearson statistic over its degrees of freedom df
// (those of the subpopulations under AGGREGATE=): it scales the covariance
// and divides every likelihood-ratio statistic, and df is the F tests'
// denominator. Otherwise phi is 1 and df the fit's residual df.
struct GlimDispersion {
  double phi = 1;
  int64_t df = 0;
  bool fTests = false;  // DSCALE or PSCALE in force: F statistics beside the chi-squares
  // The scale estimated by maximum likelihood (and estimated again by
  // every refit): statistics are log-likelihood differences. Otherwise the
  // scale is held, and they are deviance differences over `variance`.
  bool ml = false;
  // The dispersion in Var = variance V(mu) / w of a unit weight: phi times
  // that of the scale held (SCALE=, 1 by default; the negative binomial's
  // k lies in V), or the estimate of a scale estimated by maximum
  // likelihood.
  double variance = 1;
  // The part of a likelihood-ratio statistic one fit contributes, from its
  // log-likelihood at its own scale or its deviance: the statistic of a
  // restriction is that of the full model less that of the restricted one.
  // A deviance difference keeps its digits in any units of the response
  // or weights, where whole log-likelihoods at a held scale do not.
  double support(double logLik, double deviance) const {
    return ml ? 2 * logLik / phi : -deviance / variance;
  }
};

struct GlimModel {
  // Step.
  void* root = nullptr;          // output-table root and manager
  void* manager = nullptr;
  ParsedStatement* proc = nullptr;
  ParsedStatement* model = nullptr;
  LevDataSource* source = nullptr;
  LevRegistry* registry = nullptr;
  LevModel* lev = nullptr;       // the MODEL's classification description
  LevVar* respVars = nullptr;    // response, trials (events/trials), offset, program inputs
  int32_t offsetAt = -1;         // the offset's position among them (-1: none)
  int32_t inputAt = 0;           // the first program input's position
  HostVarDescriptor* response = nullptr;
  HostVarDescriptor* trialsVar = nullptr;
  HostVarDescriptor* offsetVar = nullptr;
  HostVarDescriptor* weightVar = nullptr;
  HostVarDescriptor* freqVar = nullptr;
  HostVarDescriptor* idVar = nullptr;     // ID=: the ObStats table's observation label
  int32_t nameLen = 20;
  char orderLetter = 'M';
  // MODEL set-up.
  int32_t responseForm = 0;      // 0 y, 3 y / n
  int32_t distCode = kDistNormal;
  int32_t linkCode = kLinkIdentity;
  double linkPower = 1;          // exponent of the power link
  std::string distName, linkName;
  bool ordered = false;          // a single binomial response: its first ordered level is the event
  bool multinomial = false;      // an ordinal response with the cumulative-link model
  bool levelResponse = false;    // a single binomial or multinomial response, read by its levels
  int32_t respClass = -1;        // level response: its index among the classification variables
  char responseOrder = 'M';      // level response: the order of its levels
  int32_t nClassShown = 0;       // the CLASS variables (the table of class levels)
  std::vector<int32_t> aggClass; // AGGREGATE= variables: their indices among the classification variables
  bool aggregate = false;        // subpopulations by AGGREGATE= in force for this group
  bool descending = false;
  bool noInt = false, itprint = false, covb = false, corrb = false, noScale = false;
  bool noCenter = false;         // NOCENTER: the convergence tests see the columns as they are
  bool dscale = false, pscale = false, robust = false, noPrintCl = false, expected = false;
  bool scaleEstimated = false;
  double scaleGiven = 0;         // SCALE=, or missing
  int32_t maxIter = 50;
  int32_t scoring = 1;           // SCORING=: steps with the expected information
  double converge = 1e-4, singular = 1.110223024625157e-9, alpha = 0.05;
  double convergeH = 1e-4;       // CONVH=: tolerance of the relative gradient criterion
  // Below these the main fit's deviance and dispersion are 0 (an exact fit):
  // relative to the response's spread where the deviance has units.
  double vanishingDeviance = 1.1102230246251565e-16, dispersionFloor = 1.1102230246251565e-16;
  double ciConverge = 1e-4;      // CICONV=: tolerance of the likelihood-ratio limit search
  // User programs (FWDLINK, INVLINK, VARIANCE, DEVIANCE): the compiled
  // program, the cells of _MEAN_, _XBETA_ and _RESP_, and the four
  // programs' result symbols (null when absent).
  void* program = nullptr;
  // The cells start at 1, where the usual links, variances and deviances
  // are defined: the whole program runs at every evaluation, its other
  // statements with the cells the last evaluation left.
  double userMean = 1, userXbeta = 1, userResp = 1;
  CmpSymbol* userOut[4] = {};    // FWDLINK, INVLINK, VARIANCE, DEVIANCE
  GlimUser userFns{};
  // The derivatives with respect to _MEAN_ of the link (first, second) and
  // of the variance: symbolic (their value cells, null for one that is
  // identically 0).
  double* linkD1 = nullptr;
  double* linkD2 = nullptr;
  double* varianceD1 = nullptr;
  std::vector<std::unique_ptr<CmpDeriv>> derivRecords;
  // Data-set variables the programs read: their numbers and the cells the
  // program reads them from (one per variable, set per observation).
  std::vector<int32_t> progInputVars;
  std::vector<double> progInputCells;
  // BY groups read, and those whose model was fitted (converged or not).
  int groupsRead = 0, groupsFitted = 0;
  // Group.
  HostMemHandler* groupPool = nullptr;
  bool groupError = false;
  GlimDispersion disp;           // the group's dispersion (glimdrv)
  GlimData data;
  GeeState* gee = nullptr;       // the REPEATED statement's state, or null without one
};

GlimModel* glim_model();

// The procedure main: one step from the statements to the last BY group.
[[noreturn]] void glimmain();

// Statement pass: grammar, parse, options that do not depend on the data.
void glimint(GlimModel* m);
// Model, distribution and link set-up of a BY group; false when the group
// cannot be fitted (its message written).
bool glimprm(GlimModel* m);
// Data pass of a BY group and its information tables; false when nothing
// can be fitted.
bool glimdta(GlimModel* m);
// Fit and result tables.
void glimdrv(GlimModel* m);

// Statement-compiler set-up of the user programs after the parse; ends the
// step with 2000 on a program error.
void glim_user_programs(GlimModel* m);
// The observation the user programs evaluate next: the values of the
// data-set variables they read (null: unchanged), its response and linear
// predictor (NaN: unchanged).
void glim_user_observation(GlimModel* m, const double* inputs, double y, double eta);

// Output-table helpers (failures end the step).
namespace glimotb {
void* create(void* manager, const char* kind, const char* name, void* label, const char* path = nullptr);
void column(void* table, int type, const char* name, void* cell, int width = 0, void* label = nullptr,
            const char* columnTemplate = nullptr);
void* open(void* manager, void* table, const char* path);
void row(void* table);
void close(void* manager, void* table, void* opened);
void factoid_text(void* factoid, void* label, const std::string& value);
void factoid_number(void* factoid, void* label, double value, int decimals);
// The label column of the factoid entry just added: the text (a blank when
// empty).
void factoid_companion(void* factoid, const std::string& text);
// Blank-padded copy of text into a field of width bytes.
void field(char* cell, int width, const std::string& text);
}  // namespace glimotb

// Formatted value of a number as the response profile shows it.
std::string glim_format(double v);

// The parameter labels of the design columns: the effect name and, per
// classification variable of the effect, its level. *nLevels receives the
// most classification variables of an effect.
struct ColumnLabel {
  std::string effect;
  std::vector<std::string> levels;
};
std::vector<ColumnLabel> glim_column_labels(const GlimModel* m, size_t* nLevels);

// Under NOINT (not the multinomial model) the intercept is held at
// MODEL INTERCEPT= (0 without it): the fit carries it as an offset, not as
// a design column, but the parameter tables show it first, as Prm1.
// Whether it is held, and its value.
bool glim_held_intercept(const GlimModel* m, double* value);
// The number of the parameter of design column c, and its name "Prm" and
// the number.
int glim_parm_number(const GlimModel* m, size_t column);
std::string glim_parm_name(const GlimModel* m, size_t column);

// The text of a message of the procedure's set ("????" when it has none).
std::string glim_message_text(int number);
// The same with its first insert (%1t or %1s) replaced by `insert`.
std::string glim_message_text(int number, const std::string& insert);
