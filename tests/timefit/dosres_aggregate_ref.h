// Reference values of the DOSRES goodness of fit over AGGREGATE= groups,
// printed by tests/reference/dosres_aggregate.R (glm and ordinal::clm fits,
// the statistics over the groups aggregated in R).
#pragma once

#include <string>
#include <vector>

namespace dosres_aggregate_ref {

// Each lot has a single dose, so grouping by lot, or by site and lot, never pools rows with
// different fitted probabilities. The 24 rows form 12 site-by-lot groups of two rows each, or 6
// lots of four. The west half of lot 1 pools to 0 responders of 54, a group with an empty cell.
inline const std::string kLots =
    "data lots;\n"
    "  input dose lot site $ n r;\n"
    "  datalines;\n"
    "1.0 1 east 35 1\n"
    "1.0 1 east 38 1\n"
    "1.0 1 west 20 0\n"
    "1.0 1 west 34 0\n"
    "1.5 2 east 35 1\n"
    "1.5 2 east 20 0\n"
    "1.5 2 west 21 0\n"
    "1.5 2 west 27 4\n"
    "2.0 3 east 24 9\n"
    "2.0 3 east 40 7\n"
    "2.0 3 west 25 7\n"
    "2.0 3 west 29 3\n"
    "2.5 4 east 22 3\n"
    "2.5 4 east 25 16\n"
    "2.5 4 west 21 16\n"
    "2.5 4 west 20 9\n"
    "3.0 5 east 38 35\n"
    "3.0 5 east 23 15\n"
    "3.0 5 west 29 28\n"
    "3.0 5 west 33 26\n"
    "3.5 6 east 40 39\n"
    "3.5 6 east 22 20\n"
    "3.5 6 west 23 19\n"
    "3.5 6 west 27 26\n"
    ";\n"
    "run;\n"
    ;

// Twelve cages of five animals, two cages to a dose, with one dose throughout each cage. The
// weights vary within a cage, so a group's totals are sums of w, not counts of rows.
inline const std::string kCages =
    "data cages;\n"
    "  input dose cage y $ w;\n"
    "  datalines;\n"
    "1.0 1 c 0.5\n"
    "1.0 1 a 1.5\n"
    "1.0 1 a 2.0\n"
    "1.0 1 a 0.5\n"
    "1.0 1 a 2.0\n"
    "1.0 2 b 2.0\n"
    "1.0 2 a 1.5\n"
    "1.0 2 a 1.5\n"
    "1.0 2 b 2.0\n"
    "1.0 2 a 2.0\n"
    "1.5 3 a 2.0\n"
    "1.5 3 a 0.5\n"
    "1.5 3 b 1.5\n"
    "1.5 3 a 1.0\n"
    "1.5 3 b 1.0\n"
    "1.5 4 a 0.5\n"
    "1.5 4 a 2.0\n"
    "1.5 4 c 1.0\n"
    "1.5 4 a 1.0\n"
    "1.5 4 b 0.5\n"
    "2.0 5 b 1.5\n"
    "2.0 5 c 1.0\n"
    "2.0 5 b 0.5\n"
    "2.0 5 c 1.0\n"
    "2.0 5 b 0.5\n"
    "2.0 6 b 1.5\n"
    "2.0 6 a 0.5\n"
    "2.0 6 a 2.0\n"
    "2.0 6 a 1.0\n"
    "2.0 6 c 2.0\n"
    "2.5 7 c 2.0\n"
    "2.5 7 b 1.0\n"
    "2.5 7 b 0.5\n"
    "2.5 7 a 0.5\n"
    "2.5 7 b 2.0\n"
    "2.5 8 b 1.5\n"
    "2.5 8 b 2.0\n"
    "2.5 8 c 1.5\n"
    "2.5 8 c 2.0\n"
    "2.5 8 c 2.0\n"
    "3.0 9 c 1.0\n"
    "3.0 9 b 1.0\n"
    "3.0 9 c 1.0\n"
    "3.0 9 b 2.0\n"
    "3.0 9 c 1.5\n"
    "3.0 10 b 1.5\n"
    "3.0 10 b 0.5\n"
    "3.0 10 c 0.5\n"
    "3.0 10 c 1.5\n"
    "3.0 10 c 1.5\n"
    "3.5 11 c 1.5\n"
    "3.5 11 b 1.0\n"
    "3.5 11 b 1.0\n"
    "3.5 11 c 0.5\n"
    "3.5 11 c 0.5\n"
    "3.5 12 b 1.0\n"
    "3.5 12 c 2.0\n"
    "3.5 12 a 2.0\n"
    "3.5 12 c 2.0\n"
    "3.5 12 a 0.5\n"
    ";\n"
    "run;\n"
    ;

struct AggregateCase {
  const char* name;
  const std::string* data;
  const char* statements;
  double pearson, deviance;
  // For k response levels, df is subpopulations * (k - 1) less the fitted parameters: 12 - 2 = 10
  // for site_lot, 12 * 2 - 3 = 21 for the three-level ordinal case.
  int df, subpopulations;
  // Upper tail chi-square probabilities of the two statistics on df.
  double pearsonProb, devianceProb;
  bool heterogeneity;
  // Empty where the case carries no reference standard errors.
  std::vector<double> stdErr;  // after the heterogeneity scaling
};

// The first two cases fit the same model. With hprob=0.9 both probabilities of lot_deviance fall
// below the limit, so its standard errors are multiplied by sqrt(3.45167 / 4) = 0.92893, which
// shrinks the intercept's from 0.24966 to 0.23192.
inline const std::vector<AggregateCase> kAggregate = {
    {"site_lot", &kLots, "model r/n = dose / lackfit aggregate=(site lot);", 14.318109078749156, 14.341244970242188, 10, 12, 0.15896985511731127, 0.15798760728093317, false, {0.24966069687793332, 0.098783961967759834}},
    {"lot_deviance", &kLots, "model r/n = dose / lackfit aggregate=lot scale=deviance hprob=0.9;", 3.5234821013690691, 3.4516723187447562, 4, 6, 0.47431683402536756, 0.48526461890241179, true, {0.23191826992705042, 0.091763765152444901}},
    {"ordinal_cage", &kCages, "class y; weight w; model y = dose / d=LOGISTIC lackfit aggregate=cage;",   28.5526724242965, 30.561656877707598, 21, 12, 0.12516171494777428, 0.081269021547153666, false, {}},
};

}  // namespace dosres_aggregate_ref
