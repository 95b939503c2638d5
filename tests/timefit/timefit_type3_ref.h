// Reference values of tests/timefit/timefit_type3_e2e_test.cc, printed by
// tests/reference/timefit_type3_covariate.R (car::Anova on survreg, glm).
#pragma once

#include <vector>

namespace timefit_type3_ref {

struct Row {
  const char* effect;
  // A covariate takes 1, a class effect one less than its levels, and their interaction the
  // product: voltage with four levels gives 3, and temperature*voltage 1 * 3 = 3.
  int df;
  // prob is the upper chi-square tail at chiSq on df degrees; with 2 df that is exp(-chiSq / 2),
  // so x*g has exp(-1.87478 / 2) = 0.39165.
  double chiSq, prob;
};

struct Case {
  const char* name;
  const char* proc;
  const char* data;        // the DATA step's header constant
  // A change of unit leaves each chiSq as it is, so one set of rows serves; a shift would not,
  // since the class effect is tested at covariate 0.
  const char* covariate;   // the covariate the test rescales
  const char* statements;
  // Rows follow the order and spelling of the effects in the MODEL statement.
  std::vector<Row> rows;
};

inline const std::vector<Case> kCases = {
    {"capacitor_censored_weibull", "timefit", "kCapacitor", "temperature",
     "class voltage; weight w; model time*status(0) = temperature voltage temperature*voltage;",
     {{"temperature", 1, 26.950980826374824, 2.0868122531921504e-07},
      {"voltage", 3, 11.121478567207529, 0.011086807791472105},
      {"temperature*voltage", 3, 11.819840006656166, 0.0080264962928624957}}},
    {"capacitor_uncensored_weibull", "timefit", "kCapacitor", "temperature",
     "class voltage; weight w; model time = temperature voltage temperature*voltage;",
     {{"temperature", 1, 158.83995639306735, 2.0281939739097793e-36},
      {"voltage", 3, 86.905793708043319, 1.0116373968394554e-18},
      {"temperature*voltage", 3, 91.600859757429546, 9.9238851432628777e-20}}},
    {"inspection_interval_lognormal", "timefit", "kInspection", "x",
     "class g; weight w; model (lower, upper) = x g x*g / offset=o d=LOGNORMAL;",
     {{"x", 1,  26.56514525323265, 2.5479936954477667e-07},
      {"g", 2, 9.7895497793083237, 0.0074855941189287609},
      {"x*g", 2, 1.8747794933824822, 0.39164880487309445}}},
    {"ordinal_cut_logistic", "dosres", "kOrdinal", "d",
     "class g yb; model yb = d g d*g / d=LOGISTIC;",
     {{"d", 1, 26.219914582260142, 3.0466439882216316e-07},
      {"g", 1, 0.00097569503242447104, 0.97508123641056277},
      {"d*g", 1, 0.35668476071517724, 0.55035322441278689}}},
};

}  // namespace timefit_type3_ref
