// The tables of TIMEFIT and DOSRES after the fit, against R
// (tests/reference/timefit_tables.R): the Type III Wald tests against
// car::Anova on survreg with sum-to-zero contrasts (and the ordinal model's
// Wald tests against ordinal::clm); the DOSRES goodness of fit against
// glm's Pearson residuals and deviance, with the heterogeneity factor's
// effect on the standard errors; the tolerance distribution by the delta
// method and the dose tables with Fieller limits written out in R; CovB
// and CorrB against survreg's covariance, and the Lagrange statistics of
// parameters held fixed; the model description (ModelInfo, ClassLevels,
// ParmInfo, ResponseProfile) and the last iteration's gradient and Hessian;
// the OUTEST= data set against survreg's estimates and covariance; the
// OUTPUT data set against predict on survreg, glm and clm fits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/dosres_aggregate_ref.h"
#include "tests/timefit/dosres_fit_ref.h"
#include "tests/timefit/timefit_fit_ref.h"
#include "tests/timefit/timefit_tables_ref.h"

namespace timefit_tables_ref {
void PrintTo(const Type3Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const GofCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const ProbitCase& c, std::ostream* os) { *os << c.name; }
}  // namespace timefit_tables_ref
namespace dosres_aggregate_ref {
void PrintTo(const AggregateCase& c, std::ostream* os) { *os << c.name; }
}  // namespace dosres_aggregate_ref

namespace {

using qor::test::Close;
using qor::test::QorRun;
namespace ref = timefit_tables_ref;

// The DATA step a reference case names.
const std::string& data_step(const std::string& name) {
  if (name == "kCapacitor") return timefit_fit_ref::kCapacitor;
  if (name == "kInspection") return timefit_fit_ref::kInspection;
  if (name == "kMotors") return timefit_fit_ref::kMotors;
  if (name == "kBeetle") return dosres_fit_ref::kBeetle;
  if (name == "kInsects") return dosres_fit_ref::kInsects;
  return dosres_fit_ref::kOrdinal;
}

class Type3 : public QorRun, public ::testing::WithParamInterface<ref::Type3Case> {};

TEST_P(Type3, AgreesWithR) {
  const ref::Type3Case& c = GetParam();
  ASSERT_EQ(Run(data_step(c.data) + "proc " + c.proc + ";\n  " + c.statements + "\nrun;\n"), 0) << Log();
  const auto* t = Table("Type3Analysis");
  ASSERT_NE(t, nullptr) << Log();
  ASSERT_EQ((*t)["rows"].size(), c.rows.size());
  for (size_t i = 0; i < c.rows.size(); ++i) {
    SCOPED_TRACE(c.rows[i].effect);
    EXPECT_EQ(Text(*t, i, "Variable"), c.rows[i].effect);
    EXPECT_EQ(Num(*t, i, "DF"), c.rows[i].df);
    EXPECT_TRUE(Close(Num(*t, i, "WaldChiSq"), c.rows[i].chiSq, 1e-8));
    EXPECT_TRUE(Close(Num(*t, i, "ProbChiSq"), c.rows[i].prob, 1e-7, 1e-14));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Type3, ::testing::ValuesIn(ref::kType3),
                         [](const auto& info) { return std::string(info.param.name); });

// No effect after the intercept, or one effect under NOINT: no table. Two
// covariates of which one is a multiple of the other: neither can be
// tested with the other in the model, and neither gets a row.
class GofRun : public QorRun {
 protected:
  // The GoodnessOfFit table: the Pearson and deviance rows with their
  // degrees of freedom.
  static void ExpectGoodnessOfFit(const nlohmann::json& t, double pearson, double pearsonProb, double deviance,
                                  double devianceProb, int df) {
    ASSERT_EQ(t["rows"].size(), 2u);
    EXPECT_EQ(Text(t, 0, "Name"), "Pearson Chi-Square");
    EXPECT_TRUE(Close(Num(t, 0, "Value"), pearson, 1e-8));
    EXPECT_TRUE(Close(Num(t, 0, "ProbChiSq"), pearsonProb, 1e-8));
    EXPECT_EQ(Text(t, 1, "Name"), "Deviance");
    EXPECT_TRUE(Close(Num(t, 1, "Value"), deviance, 1e-8));
    EXPECT_TRUE(Close(Num(t, 1, "ProbChiSq"), devianceProb, 1e-8));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Num(t, i, "DF"), df);
  }
  // The heterogeneity message, and the standard errors after the factor
  // has scaled the covariance.
  void ExpectScaling(bool heterogeneity, const std::vector<double>& stdErr) {
    EXPECT_TRUE(Logged(325, heterogeneity ? 200 : 201)) << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    for (size_t i = 0; i < stdErr.size(); ++i) EXPECT_TRUE(Close(Num(*pe, i, "StdErr"), stdErr[i], 1e-8)) << i;
  }
};

class Gof : public GofRun, public ::testing::WithParamInterface<ref::GofCase> {};

TEST_P(Gof, AgreesWithR) {
  const ref::GofCase& c = GetParam();
  ASSERT_EQ(Run(data_step(c.data) + "proc dosres;\n  " + c.statements + "\nrun;\n"), 0) << Log();
  const auto* t = Table("GoodnessOfFit");
  ASSERT_NE(t, nullptr) << Log();
  ExpectGoodnessOfFit(*t, c.pearson, c.pearsonProb, c.deviance, c.devianceProb, c.df);
  ExpectScaling(c.heterogeneity, c.stdErr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Gof, ::testing::ValuesIn(ref::kGof),
                         [](const auto& info) { return std::string(info.param.name); });

// The subpopulations of AGGREGATE= variables: the observations with equal
// values of those variables (character and numeric), which may split the
// observations of one dose; against the statistics over the groups
// aggregated in R (tests/reference/dosres_aggregate.R).
// The number of subpopulations in the ResponseLevels factoid.
int Subpopulations(const nlohmann::json& levels) {
  for (const auto& r : levels["rows"])
    if (r[0] == "Number of Covariate Values") return r[1].get<int>();
  return -1;
}

class Aggregate : public GofRun, public ::testing::WithParamInterface<dosres_aggregate_ref::AggregateCase> {};

TEST_P(Aggregate, AgreesWithR) {
  const auto& c = GetParam();
  ASSERT_EQ(Run(*c.data + "proc dosres;\n  " + c.statements + "\nrun;\n"), 0) << Log();
  const auto* t = Table("GoodnessOfFit");
  ASSERT_NE(t, nullptr) << Log();
  ExpectGoodnessOfFit(*t, c.pearson, c.pearsonProb, c.deviance, c.devianceProb, c.df);
  const auto* levels = Table("ResponseLevels");
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(Subpopulations(*levels), c.subpopulations);
  ExpectScaling(c.heterogeneity, c.stdErr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Aggregate, ::testing::ValuesIn(dosres_aggregate_ref::kAggregate),
                         [](const auto& info) { return std::string(info.param.name); });

// The subpopulations of 6000 observations of a three-level response at 50
// doses, formed from a scratch file sorted by the sort library: under a
// memory budget far smaller than the records (the sort then merges small
// areas through its page file) the statistics are the same to the last
// bit, 50 subpopulations; the heterogeneity note gives the p-value as the
// table shows it.
TEST_F(GofRun, SubpopulationsUnderAMemoryBudget) {
  std::string data = "data g;\n  input d y;\n  datalines;\n";
  uint64_t state = 12345;
  for (int i = 0; i < 6000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    const double d = 1 + (i % 50) * 0.1;
    const double p1 = 1 / (1 + std::exp(-(1.5 - d))), p2 = 1 / (1 + std::exp(-(3 - d)));
    char row[32];
    std::snprintf(row, sizeof row, "%.1f %d\n", d, u < p1 ? 1 : u < p2 ? 2 : 3);
    data += row;
  }
  const std::string program =
      data + ";\nrun;\nproc dosres data=g;\n  class y;\n  model y = d / d=logistic lackfit aggregate;\nrun;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  const auto* t = Table("GoodnessOfFit");
  ASSERT_NE(t, nullptr) << Log();
  const nlohmann::json gof = (*t)["rows"];
  ASSERT_NE(Table("ResponseLevels"), nullptr);
  EXPECT_EQ(Subpopulations(*Table("ResponseLevels")), 50);
  const double p = Num(*t, 0, "ProbChiSq");
  ASSERT_GT(p, 0.1);
  char shown[32];
  std::snprintf(shown, sizeof shown, "p-value %.4f is not below", p);
  EXPECT_NE(Log().find(shown), std::string::npos) << Log();
  ASSERT_EQ(Run(program, "--option MEMSIZE=60K"), 0) << Log();
  ASSERT_NE(Table("GoodnessOfFit"), nullptr) << Log();
  EXPECT_EQ((*Table("GoodnessOfFit"))["rows"], gof);
  EXPECT_EQ(Subpopulations(*Table("ResponseLevels")), 50);
}

// A site spans several doses: its observations cannot form one
// subpopulation, so there is no goodness of fit, no heterogeneity scaling
// (HPROB= would call for it) and the standard errors stay those of the fit.
TEST_F(QorRun, AggregateValuesThatDoNotFixTheCovariatesGiveNoStatistics) {
  const std::string model = "model r/n = dose / lackfit hprob=0.9 scale=deviance aggregate=";
  ASSERT_EQ(Run(dosres_aggregate_ref::kLots + "proc dosres;\n  " + model + "site;\nrun;\n"), 4) << Log();
  EXPECT_TRUE(Logged(325, 376)) << Log();
  EXPECT_EQ(Table("GoodnessOfFit"), nullptr);
  EXPECT_FALSE(Logged(325, 200) || Logged(325, 201)) << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const double se = Num(*pe, 1, "StdErr");
  ASSERT_EQ(Run(dosres_aggregate_ref::kLots + "proc dosres;\n  model r/n = dose;\nrun;\n"), 0) << Log();
  EXPECT_TRUE(Close(Num(*Table("ParameterEstimates"), 1, "StdErr"), se, 1e-12));
}

// A missing AGGREGATE= value is a value of its own: the observation stays
// in the fit (the estimates are those without AGGREGATE=) and forms a
// subpopulation apart from the rest of its batch.
TEST_F(QorRun, MissingAggregateValueKeepsTheObservation) {
  std::string data = dosres_aggregate_ref::kLots;
  const size_t at = data.find("1.0 1 east 35 1\n");
  ASSERT_NE(at, std::string::npos);
  data.replace(at, 15, "1.0 . east 35 1\n");
  ASSERT_EQ(Run(data + "proc dosres;\n  model r/n = dose;\nrun;\n"), 0) << Log();
  const double slope = Num(*Table("ParameterEstimates"), 1, "Estimate");
  ASSERT_EQ(Run(data + "proc dosres;\n  model r/n = dose / lackfit aggregate=(site lot);\nrun;\n"), 0) << Log();
  EXPECT_TRUE(Close(Num(*Table("ParameterEstimates"), 1, "Estimate"), slope, 1e-12));
  const auto* levels = Table("ResponseLevels");
  ASSERT_NE(levels, nullptr) << Log();
  EXPECT_EQ(Subpopulations(*levels), 13);
}

class Probit : public QorRun, public ::testing::WithParamInterface<ref::ProbitCase> {
 protected:
  // The dose table's rows: probability, dose and limits (missing where the
  // reference has none).
  void ExpectRows(const nlohmann::json* t, const std::vector<ref::DoseRow>& rows) {
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].prob);
      EXPECT_TRUE(Close(Num(*t, i, "Probability"), rows[i].prob, 1e-12));
      EXPECT_TRUE(Close(Num(*t, i, "Variable"), rows[i].dose, 1e-8));
      if (rows[i].lower == ref::kMiss) {
        EXPECT_TRUE(std::isnan(Num(*t, i, "LowerCL")));
        EXPECT_TRUE(std::isnan(Num(*t, i, "UpperCL")));
      } else {
        EXPECT_TRUE(Close(Num(*t, i, "LowerCL"), rows[i].lower, 1e-8));
        EXPECT_TRUE(Close(Num(*t, i, "UpperCL"), rows[i].upper, 1e-8));
      }
    }
  }
};

TEST_P(Probit, AgreesWithR) {
  const ref::ProbitCase& c = GetParam();
  ASSERT_EQ(Run(data_step(c.data) + "proc dosres " + c.proc + ";\n  " + c.statements + "\nrun;\n"), 0) << Log();
  const auto* ms = Table("MuSigma");
  ASSERT_NE(ms, nullptr) << Log();
  EXPECT_TRUE(Close(Num(*ms, 0, "Mu"), c.mu, 1e-8));
  EXPECT_TRUE(Close(Num(*ms, 0, "Sigma"), c.sigma, 1e-8));
  const auto* ct = Table("CovTolerance");
  ASSERT_NE(ct, nullptr);
  ASSERT_EQ((*ct)["rows"].size(), 2u);
  const char* names[] = {"MU", "SIGMA"};
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 2; ++j) EXPECT_TRUE(Close(Num(*ct, i, names[j]), c.covTolerance[i * 2 + j], 1e-8)) << i << j;
  ExpectRows(Table(c.table), c.rows);
  if (!c.backRows.empty()) ExpectRows(Table("ProbitAnalysis"), c.backRows);
  // The limits carry their level and side in their own headings: no
  // spanning heading repeats them.
  EXPECT_EQ(Listing().find("Confidence Limits -"), std::string::npos) << Listing();
  EXPECT_EQ(Listing().find("- Fiducial Limits -"), std::string::npos) << Listing();
}

INSTANTIATE_TEST_SUITE_P(Cases, Probit, ::testing::ValuesIn(ref::kProbit),
                         [](const auto& info) { return std::string(info.param.name); });

class TablesRun : public QorRun {};

TEST_F(TablesRun, Type3LeavesOutWhatHasNoTest) {
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit; model time*cens(0) = ;\nrun;\n"), 0) << Log();
  EXPECT_EQ(Table("Type3Analysis"), nullptr);
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit; model time*cens(0) = temp / noint intercept=16;\nrun;\n"), 0)
      << Log();
  EXPECT_EQ(Table("Type3Analysis"), nullptr);
  ASSERT_EQ(Run("data d; input t c x x2; datalines;\n10 1 1 2\n14 1 2 4\n9 1 3 6\n30 0 4 8\n25 1 5 10\n"
                "40 1 6 12\n22 1 7 14\n60 0 8 16\n;\nrun;\nproc timefit; model t*c(0) = x x2;\nrun;\n"),
            0)
      << Log();
  const auto* t = Table("Type3Analysis");
  ASSERT_NE(t, nullptr) << Log();
  EXPECT_EQ((*t)["rows"].size(), 0u);
}

}  // namespace

namespace {

TEST_F(TablesRun, CovarianceAndCorrelationAgreeWithR) {
  ASSERT_EQ(Run(timefit_fit_ref::kCapacitor +
                "proc timefit; class voltage; weight w;\n"
                "  model time*status(0) = temperature voltage / covb corrb;\nrun;\n"),
            0)
      << Log();
  const std::pair<const char*, const std::vector<double>*> tables[] = {{"CovB", &ref::kCovB},
                                                                       {"CorrB", &ref::kCorrB}};
  for (const auto& [name, values] : tables) {
    SCOPED_TRACE(name);
    const auto* t = Table(name);
    ASSERT_NE(t, nullptr) << Log();
    // Six estimated parameters (the last voltage level is aliased): the
    // row name, then one column each.
    ASSERT_EQ((*t)["rows"].size(), 6u);
    ASSERT_EQ((*t)["columns"].size(), 7u);
    EXPECT_EQ(Text(*t, 0, "Variable"), "Intercept");
    EXPECT_EQ(Text(*t, 5, "Variable"), "Scale");
    for (size_t i = 0; i < 6; ++i)
      for (size_t j = 0; j < 6; ++j) {
        const auto& v = (*t)["rows"][i][j + 1];
        ASSERT_TRUE(v.is_number());
        EXPECT_TRUE(Close(v.get<double>(), (*values)[i * 6 + j], 1e-7, 1e-14)) << i << " " << j;
      }
  }
  // One free parameter: neither table even when asked for.
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit; model time*cens(0) = / d=exponential covb corrb;\nrun;\n"),
            0);
  EXPECT_NE(Table("ParameterEstimates"), nullptr);
  EXPECT_EQ(Table("CovB"), nullptr);
  EXPECT_EQ(Table("CorrB"), nullptr);
}

TEST_F(TablesRun, LagrangeStatisticsOfFixedParameters) {
  for (const auto& c : ref::kLagrange) {
    SCOPED_TRACE(c.statements);
    ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit;\n  " + c.statements + "\nrun;\n"), 0) << Log();
    const auto* t = Table("LagrangeStatistics");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), 1u);
    EXPECT_EQ(Text(*t, 0, "Name"), c.name);
    EXPECT_TRUE(Close(Num(*t, 0, "ChiSq"), c.chiSq, 1e-7));
    EXPECT_TRUE(Close(Num(*t, 0, "ProbChiSq"), c.prob, 1e-7));
  }
  // Nothing held fixed: no table.
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit; model time*cens(0) = temp;\nrun;\n"), 0);
  EXPECT_EQ(Table("LagrangeStatistics"), nullptr);
}

}  // namespace

namespace {

// The value of a factoid's entry by its label.
std::string Entry(const nlohmann::json& f, const std::string& label) {
  for (const auto& r : f["rows"])
    if (r[0] == label) return r[1].is_string() ? r[1].get<std::string>() : r[1].dump();
  return "";
}

TEST_F(TablesRun, ModelDescription) {
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit; model time*cens(0) = temp;\nrun;\n"), 0) << Log();
  const auto* mi = Table("ModelInfo");
  ASSERT_NE(mi, nullptr) << Log();
  EXPECT_EQ(Entry(*mi, "Input Data Set"), "WORK.MOTORS");
  EXPECT_EQ(Entry(*mi, "Dependent Variable"), "Log(time)");
  EXPECT_EQ(Entry(*mi, "Censoring Variable"), "cens");
  EXPECT_EQ(Entry(*mi, "Censoring Value(s)"), "0");
  EXPECT_EQ(Entry(*mi, "Number of Observations"), "40");
  EXPECT_EQ(Entry(*mi, "Noncensored Values"), "17");
  EXPECT_EQ(Entry(*mi, "Right Censored Values"), "23");
  EXPECT_EQ(Entry(*mi, "Name of Distribution"), "Weibull");
  EXPECT_EQ(Table("ClassLevels"), nullptr);
  EXPECT_EQ(Table("ParmInfo"), nullptr);

  // A CLASS effect with ITPRINT: its levels, the design columns, and the
  // last Hessian, the inverse of the covariance at the estimates.
  ASSERT_EQ(Run(timefit_fit_ref::kCapacitor + "proc timefit; class voltage; weight w;\n"
                "  model time*status(0) = temperature voltage / itprint;\nrun;\n"),
            0)
      << Log();
  const auto* cl = Table("ClassLevels");
  ASSERT_NE(cl, nullptr) << Log();
  EXPECT_EQ(Text(*cl, 0, "Name"), "voltage");
  EXPECT_EQ(Num(*cl, 0, "Levels"), 4);
  EXPECT_EQ(Text(*cl, 0, "Values"), "200 250 300 350");
  const auto* pi = Table("ParmInfo");
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ((*pi)["rows"].size(), 6u);
  EXPECT_EQ(Text(*pi, 0, "Effect"), "Intercept");
  EXPECT_EQ(Text(*pi, 0, "voltage"), "");
  EXPECT_EQ(Text(*pi, 5, "Effect"), "voltage");
  EXPECT_EQ(Text(*pi, 5, "voltage"), "350");
  const auto* g = Table("LastGrad");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ((*g)["columns"].size(), 6u);
  for (size_t j = 0; j < 6; ++j) EXPECT_LT(std::fabs((*g)["rows"][0][j].get<double>()), 1e-6) << j;
  const auto* h = Table("LastHess");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ((*h)["rows"].size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 6; ++j)
      EXPECT_TRUE(Close((*h)["rows"][i][j + 1].get<double>(), ref::kHessian[i * 6 + j], 1e-6, 1e-8)) << i << j;

  // An ordered response: its levels in order with their counts.
  ASSERT_EQ(Run(dosres_fit_ref::kOrdinal + "proc dosres; class g y; model y = d g;\nrun;\n"), 0) << Log();
  const auto* rp = Table("ResponseProfile");
  ASSERT_NE(rp, nullptr) << Log();
  ASSERT_EQ((*rp)["rows"].size(), ref::kOrdinalCounts.size());
  for (size_t i = 0; i < ref::kOrdinalCounts.size(); ++i) {
    EXPECT_EQ(Num(*rp, i, "Level"), i + 1);
    EXPECT_EQ(Text(*rp, i, "Value"), std::to_string(i + 1));
    EXPECT_EQ(Num(*rp, i, "Count"), ref::kOrdinalCounts[i]);
  }
  EXPECT_EQ(Entry(*Table("ModelInfo"), "Number of Observations"), "240");
}

// Labels of the model's variables make a third column of ModelInfo (blank
// on the lines of unlabelled variables, none on the counts, on a weight
// without a label); censoring values are joined by one blank.
TEST_F(TablesRun, ModelInfoLabelsAndCensoringValues) {
  const std::string data =
      "data d;\n  input t c w;\n  label t='Hours to failure';\n  datalines;\n"
      "10 1 1\n20 1 2\n35 2 1\n40 0 1\n55 1 1\n60 0 2\n70 1 1\n80 0 1\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc timefit; weight w; model t*c(0 2) = ;\nrun;\n"), 0) << Log();
  const auto* mi = Table("ModelInfo");
  ASSERT_NE(mi, nullptr) << Log();
  ASSERT_EQ((*mi)["columns"].size(), 3u);
  EXPECT_EQ(Entry(*mi, "Censoring Value(s)"), "0 2");
  auto label = [&](const std::string& line) {
    for (const auto& r : (*mi)["rows"])
      if (r[0] == line) return r[2].is_string() ? r[2].get<std::string>() : std::string("(none)");
    return std::string("(no line)");
  };
  EXPECT_EQ(label("Dependent Variable"), "Hours to failure");
  for (const char* line : {"Input Data Set", "Censoring Variable", "Censoring Value(s)"})
    EXPECT_EQ(label(line).find_first_not_of(' '), std::string::npos) << line;
  EXPECT_EQ(label("Weight Variable"), "(none)");
  EXPECT_EQ(label("Number of Observations"), "(none)");
  // Without labels: the label and the value alone.
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit; model time*cens(0) = temp;\nrun;\n"), 0) << Log();
  EXPECT_EQ((*Table("ModelInfo"))["columns"].size(), 2u);
}

// QUANTILES= as a list in parentheses: values outside (0, 1) and repeats
// dropped with a note, one observation per level in ascending order; an
// events/trials response has no quantiles (325/44) and no _PROB_.
TEST_F(TablesRun, QuantileLevels) {
  ASSERT_EQ(Run(timefit_fit_ref::kMotors +
                "proc timefit; model time*cens(0) = temp;\n  output out=o p=p quantiles=(0.9 0 0.5 0.5 1.2);\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(325, 5));
  const auto o = Csv("o.csv");
  ASSERT_EQ(o.size(), 81u);
  const auto& head = o[0];
  const size_t prob = static_cast<size_t>(std::find(head.begin(), head.end(), "_PROB_") - head.begin());
  ASSERT_LT(prob, head.size());
  for (size_t i = 1; i < o.size(); ++i) EXPECT_EQ(o[i][prob], i % 2 == 1 ? "0.5" : "0.9") << i;
  ASSERT_EQ(Run(dosres_fit_ref::kBeetle + "proc timefit; model r/n = dose / d=normal;\n"
                                          "  output out=o p=p quantiles=(0.1 0.5);\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(325, 44));
  const auto events = Csv("o.csv");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].back(), "p");
  EXPECT_EQ(std::count(events[0].begin(), events[0].end(), "_PROB_"), 0);
}

}  // namespace

namespace {

// PARMS: the estimates under the parameters' names, -1 in the response
// variable; COV: each parameter's row of the covariance, its estimate in
// the response variable. The aliased level's variable holds its 0.
TEST_F(TablesRun, OutestAgreesWithR) {
  ASSERT_EQ(Run(timefit_fit_ref::kCapacitor + "proc timefit outest=est covout noprint; class voltage; weight w;\n"
                "  model time*status(0) = temperature voltage;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("est.csv");
  ASSERT_EQ(rows.size(), 1u + 1u + 7u);
  const std::vector<std::string> header = {"_MODEL_", "_NAME_", "_TYPE_", "_DIST_", "_STATUS_", "_LNLIKE_", "time",
                                           "Intercept", "temperature", "voltage200", "voltage250", "voltage300",
                                           "voltage350", "_SCALE_"};
  ASSERT_EQ(rows[0], header);
  const auto& fit = timefit_fit_ref::kCases[1];  // capacitor_weibull
  ASSERT_EQ(std::string(fit.name), "capacitor_weibull");
  const auto& parms = rows[1];
  EXPECT_EQ(parms[1], "time");
  EXPECT_EQ(parms[2], "PARMS");
  EXPECT_EQ(parms[4], "Converged");
  EXPECT_TRUE(Close(std::stod(parms[5]), fit.logLik, 1e-8));
  EXPECT_EQ(std::stod(parms[6]), -1);
  for (size_t j = 0; j < fit.rows.size(); ++j)
    EXPECT_TRUE(Close(std::stod(parms[7 + j]), fit.rows[j].estimate, 1e-7, 1e-12)) << header[7 + j];
  // The covariance rows, in the order of the parameters; the aliased
  // level's row and column are 0.
  const char* names[] = {"Intercept", "temperature", "voltage200", "voltage250", "voltage300", "voltage350", "Scale"};
  auto ref_index = [](size_t i) { return i < 5 ? static_cast<int>(i) : i == 5 ? -1 : 5; };
  for (size_t i = 0; i < 7; ++i) {
    const auto& r = rows[2 + i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(r[1], names[i]);
    EXPECT_EQ(r[2], "COV");
    EXPECT_TRUE(Close(std::stod(r[6]), fit.rows[i].estimate, 1e-7, 1e-12));
    for (size_t j = 0; j < 7; ++j) {
      const int a = ref_index(i), b = ref_index(j);
      const double expected = a < 0 || b < 0 ? 0.0 : ref::kCovB[static_cast<size_t>(a) * 6 + static_cast<size_t>(b)];
      EXPECT_TRUE(Close(std::stod(r[7 + j]), expected, 1e-7, 1e-14)) << j;
    }
  }
}

}  // namespace

namespace {

double Cell(const std::string& text) { return text == "." || text.empty() ? std::nan("") : std::stod(text); }

TEST_F(TablesRun, OutputAgreesWithR) {
  // TIMEFIT: two quantile levels per motor; an OUTPUT name that is an input
  // variable is refused with a message and the input values stay.
  ASSERT_EQ(Run(timefit_fit_ref::kMotors + "proc timefit noprint; model time*cens(0) = temp;\n"
                "  output out=o p=pred q=0.5 0.1 std=se xbeta=xb cdf=f sres=sr cres=cr censored=cc;\n"
                "  output out=o2 xbeta=temp;\nrun;\n"),
            4)
      << Log();
  auto rows = Csv("o.csv");
  const std::vector<std::string> header = {"temp", "time", "cens", "_PROB_", "pred", "xb", "se", "f", "sr", "cr", "cc"};
  ASSERT_EQ(rows[0], header);
  ASSERT_EQ(rows.size(), 1 + ref::kOutputWeibull.size());
  for (size_t i = 0; i < ref::kOutputWeibull.size(); ++i) {
    const auto& e = ref::kOutputWeibull[i];
    const auto& r = rows[1 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(Cell(r[3]), e[0]);
    EXPECT_TRUE(Close(Cell(r[4]), e[1], 1e-7));
    EXPECT_TRUE(Close(Cell(r[6]), e[2], 1e-6));
    EXPECT_TRUE(Close(Cell(r[5]), e[3], 1e-8));
    EXPECT_TRUE(Close(Cell(r[7]), e[4], 1e-7, 1e-12));
    EXPECT_TRUE(Close(Cell(r[8]), e[5], 1e-7, 1e-12));
    EXPECT_TRUE(Close(Cell(r[9]), e[6], 1e-7, 1e-12));
    EXPECT_EQ(Cell(r[10]), e[7]);
  }
  EXPECT_TRUE(Logged(325, 913)) << Log();
  const auto same = Csv("o2.csv");
  ASSERT_EQ(same[0], (std::vector<std::string>{"temp", "time", "cens", "_PROB_"}));
  EXPECT_EQ(same[1][0], "150");

  // DOSRES events/trials: the predicted probability, the linear predictor
  // and its standard error.
  ASSERT_EQ(Run(dosres_fit_ref::kBeetle + "proc dosres noprint; model r/n = dose / d=logistic;\n"
                "  output out=o p=p std=se xbeta=xb;\nrun;\n"),
            0)
      << Log();
  rows = Csv("o.csv");
  ASSERT_EQ(rows[0], (std::vector<std::string>{"dose", "n", "r", "raw", "p", "xb", "se"}));
  ASSERT_EQ(rows.size(), 1 + ref::kOutputLogit.size());
  for (size_t i = 0; i < ref::kOutputLogit.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Close(Cell(rows[1 + i][4]), ref::kOutputLogit[i][0], 1e-8));
    EXPECT_TRUE(Close(Cell(rows[1 + i][6]), ref::kOutputLogit[i][1], 1e-7));
    EXPECT_TRUE(Close(Cell(rows[1 + i][5]), ref::kOutputLogit[i][2], 1e-8));
  }

  // TIMEFIT with the same events/trials response: the variables named for
  // the lifetime statistics are kept, missing (no lifetime to place).
  ASSERT_EQ(Run(dosres_fit_ref::kBeetle + "proc timefit noprint; model r/n = dose / d=logistic;\n"
                "  output out=o p=p cdf=f sres=sr cres=cr censored=cc;\nrun;\n"),
            0)
      << Log();
  rows = Csv("o.csv");
  ASSERT_EQ(rows[0], (std::vector<std::string>{"dose", "n", "r", "raw", "p", "f", "sr", "cr", "cc"}));
  ASSERT_EQ(rows.size(), 1 + ref::kOutputLogit.size());
  for (size_t i = 0; i < ref::kOutputLogit.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Close(Cell(rows[1 + i][4]), ref::kOutputLogit[i][0], 1e-8));
    for (size_t j = 5; j < 9; ++j) EXPECT_EQ(rows[1 + i][j], ".") << rows[0][j];
  }

  // An ordered response of four levels: three observations per subject,
  // the cumulative probabilities of the first three levels.
  ASSERT_EQ(Run(dosres_fit_ref::kOrdinal + "proc dosres noprint; class g y; model y = d g / d=logistic;\n"
                "  output out=o p=p;\nrun;\n"),
            0)
      << Log();
  rows = Csv("o.csv");
  ASSERT_EQ(rows[0], (std::vector<std::string>{"d", "g", "y", "p", "_LEVEL_"}));
  ASSERT_EQ(rows.size(), 1u + 3u * 240u);
  for (size_t i = 0; i < ref::kOutputOrdinal.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[1 + i][4], std::to_string(static_cast<int>(ref::kOutputOrdinal[i][0])));
    EXPECT_TRUE(Close(Cell(rows[1 + i][3]), ref::kOutputOrdinal[i][1], 1e-7));
  }
}

}  // namespace

namespace {

// INEST= starts an ordered response's further intercepts, which are
// increments over the first: each must be above 0 and above the one
// before. The fit's own estimates (Intercept2 below Intercept) start it
// again where it ended; a value out of that order, or missing, is refused.
TEST_F(TablesRun, InestInterceptsOfAnOrderedResponse) {
  const std::string model = "  class g y;\n  model y = d g / d=logistic;\nrun;\n";
  ASSERT_EQ(Run(dosres_fit_ref::kOrdinal + "proc dosres outest=e noprint;\n" + model), 0) << Log();
  const auto e = Csv("e.csv");
  ASSERT_EQ(e.size(), 2u);
  ASSERT_EQ(e[0][7], "Intercept");
  ASSERT_EQ(e[0][8], "Intercept2");
  ASSERT_LT(std::stod(e[1][8]), std::stod(e[1][7]));
  std::string fitted;
  for (size_t j = 7; j < e[1].size(); ++j) fitted += " " + e[1][j];
  const struct {
    const char* what;
    std::string values;  // Intercept Intercept2 Intercept3 d ga gb
    const char* refusal;
  } cases[] = {
      {"the fit's estimates", fitted, nullptr},
      {"not increasing", " 1.33 2.67 1.3 -1.25 -0.35 0", "Improper initial values for the intercepts."},
      {"not above 0", " 1.33 -0.5 2.67 -1.25 -0.35 0", "Improper initial values for the intercepts."},
      {"missing", " 1.33 1.3 . -1.25 -0.35 0", "Missing initial values for the intercepts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = Run(dosres_fit_ref::kOrdinal + "data s;\n  input _TYPE_ $ Intercept Intercept2 Intercept3 d ga gb;\n" +
                       "  datalines;\nPARMS" + c.values + "\n;\nrun;\nproc dosres data=ord inest=s outest=f noprint;\n" + model);
    if (c.refusal != nullptr) {
      EXPECT_EQ(Step()["exit"], 1012) << Log();
      EXPECT_NE(Log().find(c.refusal), std::string::npos) << Log();
      continue;
    }
    ASSERT_EQ(rc, 0) << Log();
    const auto f = Csv("f.csv");
    ASSERT_EQ(f.size(), 2u);
    for (size_t j = 7; j < f[1].size(); ++j)
      EXPECT_TRUE(Close(std::stod(f[1][j]), std::stod(e[1][j]), 1e-6, 1e-9)) << f[0][j];
  }
}

// BY groups: each group's PARMS row carries its BY value; a CLASS level a
// group lacks stays missing, the group's own last level is aliased (0).
// OUTPUT writes every observation of every group.
TEST_F(TablesRun, OutestAndOutputOverByGroups) {
  ASSERT_EQ(Run("data d; input b g $ t c; datalines;\n"
                "1 a 10 1\n1 a 14 1\n1 b 20 1\n1 b 25 0\n1 c 30 1\n1 c 33 1\n1 a 12 1\n1 b 22 1\n1 c 40 0\n"
                "2 a 11 1\n2 a 15 1\n2 b 21 1\n2 b 28 1\n2 a 13 0\n2 b 19 1\n;\nrun;\n"
                "proc timefit outest=e noprint; by b; class g; model t*c(0) = g;\n  output out=o p=p;\nrun;\n"),
            0)
      << Log();
  const auto e = Csv("e.csv");
  ASSERT_EQ(e.size(), 3u);
  // The BY variables come last.
  ASSERT_EQ(e[0], (std::vector<std::string>{"_MODEL_", "_NAME_", "_TYPE_", "_DIST_", "_STATUS_", "_LNLIKE_", "t",
                                            "Intercept", "ga", "gb", "gc", "_SCALE_", "b"}));
  EXPECT_EQ(e[1][12], "1");
  EXPECT_EQ(e[1][10], "0");
  EXPECT_EQ(e[2][12], "2");
  EXPECT_EQ(e[2][9], "0");
  EXPECT_EQ(e[2][10], ".");
  EXPECT_EQ(Csv("o.csv").size(), 16u);
}

}  // namespace
