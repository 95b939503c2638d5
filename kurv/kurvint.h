// The record of one KURV run, shared by the procedure main and the output
// data sets (OUTEST= and OUTPUT).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "frame/missing.h"
#include "kurv/krvdud.h"
#include "kurv/krvmodel.h"
#include "kurv/krvopt.h"
#include "kurv/krvstat.h"

namespace qor::kurv {

constexpr int kSet = 305;

struct Kurv {
  void* manager = nullptr;
  void* root = nullptr;
  int32_t errors = 0, warnings = 0, status = 0;
  const ParsedStatement* proc = nullptr;
  void* data = nullptr;
  char method = 'U';
  KrvOptions opt;
  KrvOptSettings zset;              // the derivative methods: method, line search, bounds
  int best = -1;
  bool noprint = false, noitprint = false, checkder = false, uncorrected = false;
  double sigsq = qor_missing_value();
  std::string dep;
  std::vector<std::string> parms;                 // names, in PARMS order
  std::vector<std::vector<double>> grid;          // start values of each
  KrvModel model;
  KrvData cols;
  std::vector<int> var_numbers;                   // data-set variable of each column
  // OUTEST=: the data set, its write list and the values of a row.
  void* outest = nullptr;
  void* outest_write = nullptr;
  char type_text[8];
  char status_text[12];
  char name_text[32];
  double iter_var = -1;
  double sse = 0;
  std::vector<double> row_parms;
  // OUTPUT statements: data set, write list; the statistics' buffer.
  struct Output {
    const ParsedStatement* stmt;
    void* data;
    void* write;
  };
  std::vector<Output> outputs;
  // Labels of the parameters (LABEL statements of the program), empty for
  // one without; in PARMS order.
  std::vector<std::string> parm_labels;
  // ID variables the program computes (not in the input data set): the
  // symbol, and the value of the observation written, a number or a text
  // of the program's length.
  struct IdVar {
    std::string name;
    const CmpSymbol* sym;
    double number;
    std::vector<char> text;   // empty for a number
  };
  std::vector<IdVar> ids;
  // OUTPUT rows written for BY groups that were not fitted, and the groups.
  int skipped_groups_written = 0;
  double out_values[11];
  // PARMS= values: the estimates, missing for a group that was not fitted.
  std::vector<double> out_parms;
  double weight = 1.0;                            // _WEIGHT_ of the observation
  // Some BY group was skipped or did not converge.
  bool group_failed = false;
  // BY groups read, and those whose fit was made (converged or not).
  int groups_read = 0, groups_fitted = 0;
  // The program's special variables _MODEL_, _OBS_, _SSE_, _HALVE_, _ITER_, _N_.
  double model_flag = 0, obs_var = 0, sse_var = 0, halve_var = 30, iter_special = -1, n_var = 0;
};


// The label a LABEL (or ATTRIB) statement of the program gives symbol s,
// at most 256 characters; empty without one.
std::string program_label(Kurv& k, const CmpSymbol* s);

// OUTEST=: defines the data set (once); writes one row of type `type` with
// status message `status` from the current row values.
int krvesti(Kurv& k);
void krvoest(Kurv& k, const char* type, int status, const std::string& name, double iter, double sse,
             const double* parms);
// The rows of a BY group's fit: GRID rows (written by the grid search),
// the DUD start and ITER rows from the history, FINAL and COVB rows.
void krvoest_fit(Kurv& k, const KrvFit& fit, const KrvStats* stats);
// Whether the fit's OUTEST= rows end with a FINAL row (whose _ITER_ is
// missing, as the program's _ITER_ is in the passes after the fit).
bool krvfinal_row(const Kurv& k, const KrvFit& fit);
// OUTPUT statements: defines their data sets (once) and makes the pass over
// a BY group after the fit.
int krvouti(Kurv& k);
// fit and stats null: the group was not fitted, its observations are
// written with every statistic missing. Returns the observations written.
int krvout(Kurv& k, const KrvFit* fit, const KrvStats* stats);

}  // namespace qor::kurv
