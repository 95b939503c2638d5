// RANCURV output after a fit against R (tests/reference/rancurv_out.R,
// numbers in tests/rancurv/data/rancurv_out_ref.csv): the Hessian,
// covariance and correlation matrices of the cbpp fit at 5 points against
// numDeriv's Hessian of the R objective and its inverse; CONTRAST and
// ESTIMATE by the delta method; RANDOM OUT= (the empirical Bayes modes with
// standard errors that add the parameters' uncertainty) and PREDICT OUT=
// with the joint covariance of (theta, u); the Orange trees' normal random
// intercept against the BLUPs of the exact likelihood (lme's ranef), with
// an ID variable in its PREDICT data set; the same with a program that
// reads character variables.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/rancurv/rcv_ref.h"

namespace qor::test {
namespace {

std::map<std::string, double> out_reference() { return rcv_reference("rancurv_out_ref.csv"); }

class rcv_out_e2e : public QorRun {
 protected:
  static void Rel(double got, double want, double tol, const std::string& what) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
  }
  // The column named `name` of a CSV data set's header.
  static size_t Col(const std::vector<std::vector<std::string>>& rows, const std::string& name) {
    for (size_t k = 0; k < rows[0].size(); ++k)
      if (rows[0][k] == name) return k;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  // The five trees' rows of RANDOM OUT= re.csv against the reference's
  // <prefix><tree>,u and ,se (this one within se_tol); the rows are given
  // back.
  std::vector<std::vector<std::string>> ExpectTreeEffects(const std::map<std::string, double>& ref,
                                                          const std::string& prefix, double se_tol) {
    const auto re = Csv("re.csv");
    EXPECT_EQ(re.size(), 6u);
    for (size_t t = 1; t <= 5 && t < re.size(); ++t) {
      const std::string k = prefix + std::to_string(t) + ",";
      Rel(std::stod(re[t][Col(re, "Estimate")]), ref.at(k + "u"), 1e-6, k + "u");
      Rel(std::stod(re[t][Col(re, "StdErrPred")]), ref.at(k + "se"), se_tol, k + "se");
    }
    return re;
  }
};

// The logistic model of the herds with a random intercept u.
const std::string kCbppModel =
    "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
    "  p = 1/(1+exp(-eta));\n"
    "  model incidence ~ binomial(size, p);\n";

const std::string kCbppProgram =
    "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5 start hess cov corr ecov ecorr eder;\n"
    "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" +
    kCbppModel +
    "  random u ~ normal(0, s2u) subject=herd out=re;\n"
    "  contrast 'periods' b2 - b3, b3 - b4;\n"
    "  contrast 'dependent' b2 - b3, b3 - b2;\n"
    "  contrast 'ratio' b2 / b3 - 1;\n"
    "  contrast 'periods df5' b2 - b3, b3 - b4 df=5;\n"
    "  contrast 'nothing' b1 - b1;\n"
    "  estimate 'odds2' exp(b2);\n"
    "  estimate 'prob1' 1/(1+exp(-b1)) alpha=0.1;\n"
    "  estimate 'sd' sqrt(s2u);\n"
    "  estimate 'zero' b1 - b1;\n"
    "  predict p out=pp der;\n"
    "run;\n";

std::string cbpp_run() {
  return rcv_cbpp_data() + kCbppProgram;
}

// The matrices of the fit: Hessian and covariance to the accuracy of the
// two numerical Hessians, correlations absolutely; the same at the start.
TEST_F(rcv_out_e2e, TheMatricesOfTheFitAreNumDerivsHessianAndItsInverse) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(cbpp_run()), 0) << Log();
  const auto* hess = Table("Hessian");
  const auto* cov = Table("CovMatParmEst");
  const auto* corr = Table("CorrMatParmEst");
  ASSERT_TRUE(hess != nullptr && cov != nullptr && corr != nullptr);
  const char* names[] = {"b1", "b2", "b3", "b4", "s2u"};
  // START: the PARMS values with the objective's gradient there, and with
  // HESS the Hessian there.
  const auto* sv = Table("StartingValues");
  const auto* sh = Table("StartingHessian");
  ASSERT_TRUE(sv != nullptr && sh != nullptr);
  const double start[] = {-1.5, -1, -1, -1.5, 0.5};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Num(*sv, i, "Estimate"), start[i]);
    EXPECT_NEAR(Num(*sv, i, "Gradient"), ref.at("cbpp_start,grad" + std::to_string(i + 1)), 1e-6) << i;
    for (size_t j = 0; j < 5; ++j) {
      const std::string ij = std::to_string(i + 1) + std::to_string(j + 1);
      Rel(Num(*sh, i, names[j]), ref.at("cbpp_start,hess" + ij), 1e-6, "start hess" + ij);
    }
  }
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Num(*hess, i, "Row"), static_cast<double>(i + 1));
    EXPECT_EQ(Text(*hess, i, "Parameter"), names[i]);
    for (size_t j = 0; j < 5; ++j) {
      const std::string ij = std::to_string(i + 1) + std::to_string(j + 1);
      Rel(Num(*hess, i, names[j]), ref.at("cbpp,hess" + ij), 1e-6, "hess" + ij);
      Rel(Num(*cov, i, names[j]), ref.at("cbpp,cov" + ij), 1e-6, "cov" + ij);
      EXPECT_NEAR(Num(*corr, i, names[j]), ref.at("cbpp,corr" + ij), 1e-6) << "corr" << ij;
    }
  }
}

// CONTRAST: rank by sweeping (dependent rows count once), F and its
// p-value on the procedure's DF or the statement's DF=; a contrast whose
// rows vanish has no degrees of freedom and no p-value.
TEST_F(rcv_out_e2e, ContrastsAreWaldTestsByTheDeltaMethod) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(cbpp_run()), 0) << Log();
  const auto* c = Table("Contrasts");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ((*c)["rows"].size(), 5u);
  struct Row {
    size_t row;
    const char* label;
    const char* key;
    double dendf;
  };
  for (const Row& r : {Row{0, "periods", "con_periods", 14}, Row{1, "dependent", "con_dependent", 14},
                       Row{2, "ratio", "con_ratio", 14}}) {
    const std::string k = std::string(r.key) + ",";
    EXPECT_EQ(Text(*c, r.row, "Label"), r.label);
    EXPECT_EQ(Num(*c, r.row, "NumDF"), ref.at(k + "numdf")) << r.label;
    EXPECT_EQ(Num(*c, r.row, "DenDF"), r.dendf) << r.label;
    Rel(Num(*c, r.row, "FValue"), ref.at(k + "f"), 1e-6, std::string(r.label) + " F");
    Rel(Num(*c, r.row, "ProbF"), ref.at(k + "p"), 1e-6, std::string(r.label) + " p");
  }
  EXPECT_EQ(Num(*c, 3, "DenDF"), 5);
  Rel(Num(*c, 3, "ProbF"), ref.at("con_periods_df5,p"), 1e-6, "DF=5 p");
  EXPECT_EQ(Num(*c, 4, "NumDF"), 0);
  EXPECT_EQ(Num(*c, 4, "FValue"), 0);
  EXPECT_TRUE(std::isnan(Num(*c, 4, "ProbF")));
}

// ESTIMATE: the delta method's standard error, t, p and limits (ALPHA= on
// one statement), the ECOV, ECORR and EDER matrices; an expression whose
// variance is 0 has its estimate and nothing else.
TEST_F(rcv_out_e2e, EstimatesAreDeltaMethodComputations) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(cbpp_run()), 0) << Log();
  const auto* e = Table("AdditionalEstimates");
  ASSERT_NE(e, nullptr);
  const char* keys[] = {"est_odds2", "est_prob1", "est_sd"};
  const char* names[] = {"b1", "b2", "b3", "b4", "s2u"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string k = std::string(keys[i]) + ",";
    Rel(Num(*e, i, "Estimate"), ref.at(k + "estimate"), 1e-6, k + "estimate");
    Rel(Num(*e, i, "StandardError"), ref.at(k + "se"), 1e-6, k + "se");
    Rel(Num(*e, i, "tValue"), ref.at(k + "t"), 1e-6, k + "t");
    Rel(Num(*e, i, "Probt"), ref.at(k + "p"), 1e-6, k + "p");
    Rel(Num(*e, i, "Lower"), ref.at(k + "lower"), 1e-6, k + "lower");
    Rel(Num(*e, i, "Upper"), ref.at(k + "upper"), 1e-6, k + "upper");
    EXPECT_EQ(Num(*e, i, "DF"), 14);
    EXPECT_EQ(Num(*e, i, "Alpha"), i == 1 ? 0.1 : 0.05);
    const auto* der = Table("DerAddEst");
    ASSERT_NE(der, nullptr);
    for (size_t j = 0; j < 5; ++j)
      Rel(Num(*der, i, std::string("Der ") + names[j]), ref.at(k + "der" + std::to_string(j + 1)), 1e-6,
          k + "der" + std::to_string(j + 1));
    for (size_t j = 0; j < 3; ++j) {
      const std::string ij = std::to_string(i + 1) + std::to_string(j + 1);
      Rel(Num(*Table("CovMatAddEst"), i, "Cov" + std::to_string(j + 1)), ref.at("est_cov,c" + ij), 1e-6, "ecov" + ij);
      EXPECT_NEAR(Num(*Table("CorrMatAddEst"), i, "Corr" + std::to_string(j + 1)), ref.at("est_corr,c" + ij), 1e-6)
          << "ecorr" << ij;
    }
  }
  EXPECT_EQ(Num(*e, 3, "Estimate"), 0);
  for (const char* col : {"StandardError", "tValue", "Probt", "Lower", "Upper"})
    EXPECT_TRUE(std::isnan(Num(*e, 3, col))) << col;
}

// RANDOM OUT= and PREDICT OUT= of the logistic model: the modes (glmer's
// ranef at the same parameters), standard errors with the parameters'
// uncertainty, and the predictions' standard errors from the joint
// covariance of (theta, u); DER holds the derivatives by the parameters,
// then by the random effect.
TEST_F(rcv_out_e2e, RandomEffectsAndPredictionsOfTheLogisticModel) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(cbpp_run()), 0) << Log();
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 16u);
  EXPECT_EQ(re[0][0], "herd");
  EXPECT_EQ(re[0][1], "Effect");
  for (size_t h = 1; h <= 15; ++h) {
    const std::string k = "re" + std::to_string(h) + ",";
    EXPECT_EQ(re[h][Col(re, "herd")], std::to_string(h));
    EXPECT_EQ(re[h][Col(re, "Effect")], "u");
    EXPECT_NEAR(std::stod(re[h][Col(re, "Estimate")]), ref.at(k + "u"), 2e-6) << h;
    Rel(std::stod(re[h][Col(re, "StdErrPred")]), ref.at(k + "se"), 1e-6, k + "se");
  }
  const auto pp = Csv("pp.csv");
  ASSERT_EQ(pp.size(), 57u);
  ASSERT_EQ(pp[0], (std::vector<std::string>{"herd", "incidence", "size", "period", "Pred", "StdErrPred", "DF", "tValue",
                                             "Probt", "Alpha", "Lower", "Upper", "Der_b1", "Der_b2", "Der_b3", "Der_b4",
                                             "Der_s2u", "Der_u"}));
  std::map<std::string, int> seen;
  for (size_t i = 1; i < pp.size(); ++i) {
    const std::string h = pp[i][0];
    const std::string k = "pred" + h + "_" + std::to_string(++seen[h]) + ",";
    Rel(std::stod(pp[i][Col(pp, "Pred")]), ref.at(k + "pred"), 1e-6, k + "pred");
    Rel(std::stod(pp[i][Col(pp, "StdErrPred")]), ref.at(k + "se"), 1e-6, k + "se");
    const double p = std::stod(pp[i][Col(pp, "Pred")]);
    EXPECT_NEAR(std::stod(pp[i][Col(pp, "Der_u")]), p * (1 - p), 1e-12) << k;
    EXPECT_NEAR(std::stod(pp[i][Col(pp, "Der_b1")]), p * (1 - p), 1e-12) << k;
    EXPECT_EQ(std::stod(pp[i][Col(pp, "Der_s2u")]), 0) << k;
  }
}

// The Orange trees' normal random intercept: the modes are the BLUPs (lme's
// ranef at the maximum likelihood estimates), with standard errors adding
// the parameters' uncertainty, and the predictions' standard errors. The
// ID variables, a number and a text of its own length, come with the
// labels ATTRIB and LABEL give them.
TEST_F(rcv_out_e2e, RandomEffectsOfANormalModelAreTheBlups) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(rcv_orange_data() +
                "proc rancurv data=orange gconv=0 absgconv=1e-9 qpoints=1;\n"
                "  parms b1=20 b2=0.1 s2u=300 s2e=200;\n"
                "  mu = b1 + b2*age + u;\n"
                "  model circ ~ normal(mu, s2e);\n"
                "  random u ~ normal(0, s2u) subject=tree out=re;\n"
                "  predict mu out=pm;\n"
                "  resid = circ - mu;\n"
                "  length kind $ 5;\n"
                "  if circ > 100 then kind = 'big'; else kind = 'small';\n"
                "  attrib resid label='Residual';\n"
                "  label kind = \"Size class\";\n"
                "  id resid kind;\n"
                "run;\n"),
            0)
      << Log();
  ExpectTreeEffects(ref, "or_re", 1e-6);
  const auto pm = Csv("pm.csv");
  ASSERT_EQ(pm.size(), 36u);
  std::map<std::string, int> seen;
  for (size_t i = 1; i < pm.size(); ++i) {
    const std::string t = pm[i][0];
    const std::string k = "or_pred" + t + "_" + std::to_string(++seen[t]) + ",";
    Rel(std::stod(pm[i][Col(pm, "Pred")]), ref.at(k + "pred"), 1e-6, k + "pred");
    Rel(std::stod(pm[i][Col(pm, "StdErrPred")]), ref.at(k + "se"), 1e-6, k + "se");
    // The ID variable as the program computed it on that record.
    EXPECT_NEAR(std::stod(pm[i][Col(pm, "resid")]), std::stod(pm[i][Col(pm, "circ")]) - std::stod(pm[i][Col(pm, "Pred")]),
                1e-9)
        << k;
    EXPECT_EQ(pm[i][Col(pm, "kind")], std::stod(pm[i][Col(pm, "circ")]) > 100 ? "big" : "small") << k;
  }
  EXPECT_EQ(pm[0][Col(pm, "resid")], "resid");
  EXPECT_LT(Col(pm, "kind"), Col(pm, "Pred"));
  std::map<std::string, nlohmann::json> vars;
  const auto meta = nlohmann::json::parse(Work("pm.meta.json"));
  for (const auto& v : meta["variables"]) vars[v["name"].get<std::string>()] = v;
  EXPECT_EQ(vars["resid"]["label"], "Residual");
  EXPECT_EQ(vars["kind"]["label"], "Size class");
  EXPECT_EQ(vars["kind"]["type"], "char");
  EXPECT_EQ(vars["kind"]["length"], 5);
}


// A parameter that only shifts another (b1 + b5) makes the Hessian
// singular: a note (the optimizer's own warning gives the step code 4),
// and the covariance and correlation matrices printed
// without COV and CORR; the covariance is the generalized inverse that
// drops the zero eigenvalue (R's pseudo-inverse of the Hessian,
// tests/reference/rancurv_covopt.R), with its standard errors.
TEST_F(rcv_out_e2e, ASingularHessianIsReportedWithItsMatrices) {
  const auto ref = rcv_reference("rancurv_covopt_ref.csv");
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5 b5=0;\n"
                "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + b5 + u;\n"
                "  p = 1/(1+exp(-eta));\n"
                "  model incidence ~ binomial(size, p);\n"
                "  random u ~ normal(0, s2u) subject=herd;\n"
                "run;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(503, 271)) << Log();
  EXPECT_NE(Log().find("NOTE: The final Hessian matrix is singular"), std::string::npos) << Log();
  EXPECT_TRUE(Logged(549, 191));
  const auto* est = Table("ParameterEstimates");
  const auto* cov = Table("CovMatParmEst");
  const auto* corr = Table("CorrMatParmEst");
  ASSERT_TRUE(est != nullptr && cov != nullptr && corr != nullptr);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("shift,m2ll"), 1e-6);
  const char* names[] = {"b1", "b2", "b3", "b4", "s2u", "b5"};
  for (size_t i = 0; i < 6; ++i) {
    const std::string ii = std::to_string(i + 1) + std::to_string(i + 1);
    Rel(Num(*est, i, "StandardError"), std::sqrt(ref.at("shift,cov" + ii)), 1e-5, "se" + ii);
    for (size_t j = 0; j < 6; ++j) {
      const std::string ij = std::to_string(i + 1) + std::to_string(j + 1);
      Rel(Num(*cov, i, names[j]), ref.at("shift,cov" + ij), 1e-5, "cov" + ij);
    }
    EXPECT_EQ(Num(*corr, i, names[i]), 1);
  }
}

// Rows and expressions whose derivatives are missing (sqrt at 0 of a
// program variable that depends on b4, and for PREDICT on u): a CONTRAST
// row drops out of the test, an ESTIMATE keeps its value without a
// standard error, a PREDICT keeps Pred without one and shows the missing
// derivatives. An ESTIMATE whose value is missing (a logarithm of a
// negative number) has no standard error either, though its derivative
// exists.
TEST_F(rcv_out_e2e, MissingDerivativesInExpressions) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" +
                kCbppModel +
                "  random u ~ normal(0, s2u) subject=herd;\n"
                "  z = 0;\n"
                "  if herd > 100 then z = u + b4;\n"
                "  zc = 0;\n"
                "  if herd > 100 then zc = b4;\n"
                "  contrast 'one left' b2 - b3, sqrt(zc);\n"
                "  estimate 'kink' sqrt(zc);\n"
                "  estimate 'undefined' log(b2 - 100);\n"
                "  predict p + sqrt(z) out=pk der;\n"
                "run;\n"),
            0)
      << Log();
  const auto* c = Table("Contrasts");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Num(*c, 0, "NumDF"), 1);
  Rel(Num(*c, 0, "FValue"), ref.at("con_dependent,f"), 1e-6, "F");
  const auto* e = Table("AdditionalEstimates");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Num(*e, 0, "Estimate"), 0);
  EXPECT_TRUE(std::isnan(Num(*e, 0, "StandardError")));
  EXPECT_TRUE(std::isnan(Num(*e, 1, "Estimate")));
  EXPECT_TRUE(std::isnan(Num(*e, 1, "StandardError")));
  EXPECT_TRUE(std::isnan(Num(*e, 1, "Lower")));
  const auto pk = Csv("pk.csv");
  ASSERT_EQ(pk.size(), 57u);
  std::map<std::string, int> seen;
  for (size_t i = 1; i < pk.size(); ++i) {
    const std::string h = pk[i][0];
    const std::string k = "pred" + h + "_" + std::to_string(++seen[h]) + ",";
    Rel(std::stod(pk[i][Col(pk, "Pred")]), ref.at(k + "pred"), 1e-6, k + "pred");
    EXPECT_EQ(pk[i][Col(pk, "StdErrPred")], ".") << k;
    EXPECT_EQ(pk[i][Col(pk, "Der_u")], ".") << k;
    EXPECT_EQ(pk[i][Col(pk, "Der_b4")], ".") << k;
    EXPECT_NE(pk[i][Col(pk, "Der_b1")], ".") << k;
  }
}


// A herd none of whose records is used gets the random effect's mean (0)
// and the variance G = s2u in RANDOM OUT=; the other herds keep their
// modes, and PREDICT still writes a row for each of its records.
TEST_F(rcv_out_e2e, ASubjectWithoutUsedRecordsGetsTheMeanAndG) {
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp qpoints=1;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n"
                "  if herd = 3 then y = .; else y = incidence;\n"
                "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u;\n"
                "  p = 1/(1+exp(-eta));\n"
                "  model y ~ binomial(size, p);\n"
                "  random u ~ normal(0, s2u) subject=herd out=re;\n"
                "  predict p out=pp;\n"
                "run;\n"),
            0)
      << Log();
  const double s2u = Num(*Table("ParameterEstimates"), 4, "Estimate");
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 16u);
  EXPECT_EQ(re[3][Col(re, "herd")], "3");
  EXPECT_EQ(std::stod(re[3][Col(re, "Estimate")]), 0);
  EXPECT_NEAR(std::stod(re[3][Col(re, "StdErrPred")]), std::sqrt(s2u), 1e-12);
  EXPECT_NE(std::stod(re[2][Col(re, "Estimate")]), 0);
  EXPECT_EQ(Csv("pp.csv").size(), 57u);
}


// The Orange growth curve by the first-order method: the PROC and PARMS
// statements, then (after any statements that give age) the model.
const std::string kFiroProc =
    "proc rancurv data=orange gconv=0 absgconv=1e-9 method=firo fd=central;\n"
    "  parms b1=190 b2=700 b3=350 s2u=1000 s2e=60;\n";
const std::string kFiroModel =
    "  mu = (b1 + u) / (1 + exp(-(age - b2) / b3));\n"
    "  model circ ~ normal(mu, s2e);\n"
    "  random u ~ normal(0, s2u) subject=tree out=re;\n"
    "run;\n";

// METHOD=FIRO: RANDOM OUT= holds the solutions of the model linearized in
// the random asymptote about its mean, with their variance plus the
// parameters' uncertainty (R: the same formulas at the first-order
// optimum, derivatives by numDeriv).
TEST_F(rcv_out_e2e, TheFirstOrderMethodGivesTheLinearizedSolutions) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(rcv_orange_data() + kFiroProc + kFiroModel), 0) << Log();
  ExpectTreeEffects(ref, "fo_re", 2e-6);
}


// The Orange trees named orange-tree-1 ... orange-tree-5, with every other
// age written in hours: the program converts by comparing the unit
// (time-unit-days or time-unit-hours, one first 8 bytes) with a text. The
// empirical Bayes step, RANDOM OUT= and PREDICT of the normal random
// intercept, and METHOD=FIRO of the growth curve, are those of the numeric
// data (the R numbers of the tests above).
TEST_F(rcv_out_e2e, ProgramsSeeCharacterValuesOnTheirWholeLength) {
  const auto ref = out_reference();
  std::ifstream in(rcv_src("tests/rancurv/data/orange.csv"));
  std::string line, lines;
  std::vector<std::string> tree_of;
  std::getline(in, line);
  for (int i = 0; std::getline(in, line); ++i) {
    int tree = 0, age = 0, circ = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d", &tree, &age, &circ), 3) << line;
    const bool hours = i % 2 == 1;
    lines += "orange-tree-" + std::to_string(tree) + (hours ? " time-unit-hours " : " time-unit-days ") +
             std::to_string(hours ? 24 * age : age) + " " + std::to_string(circ) + "\n";
    tree_of.push_back(std::to_string(tree));
  }
  const std::string data = "data orange; input tree $ 13. unit $ 15. t circ; datalines;\n" + lines + ";\nrun;\n";
  const std::string age = "  if unit = 'time-unit-hours' then age = t / 24; else if unit = 'time-unit-days' then age = t;\n";
  ASSERT_EQ(Run(data +
                "proc rancurv data=orange gconv=0 absgconv=1e-9 qpoints=1;\n"
                "  parms b1=20 b2=0.1 s2u=300 s2e=200;\n" +
                age +
                "  mu = b1 + b2*age + u;\n"
                "  model circ ~ normal(mu, s2e);\n"
                "  random u ~ normal(0, s2u) subject=tree out=re;\n"
                "  predict mu out=pm;\n"
                "run;\n"),
            0)
      << Log();
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), rcv_reference("rancurv_ref.csv").at("orange,m2ll"), 1e-6);
  const auto re = ExpectTreeEffects(ref, "or_re", 1e-6);
  for (size_t t = 1; t < re.size(); ++t) EXPECT_EQ(re[t][Col(re, "tree")], "orange-tree-" + std::to_string(t));
  const auto pm = Csv("pm.csv");
  ASSERT_EQ(pm.size(), tree_of.size() + 1);
  std::map<std::string, int> seen;
  for (size_t i = 1; i < pm.size(); ++i) {
    const std::string& t = tree_of[i - 1];
    const std::string k = "or_pred" + t + "_" + std::to_string(++seen[t]) + ",";
    Rel(std::stod(pm[i][Col(pm, "Pred")]), ref.at(k + "pred"), 1e-6, k + "pred");
  }
  ASSERT_EQ(Run(data + kFiroProc + age + kFiroModel), 0) << Log();
  ExpectTreeEffects(ref, "fo_re", 2e-6);
}

// Without a RANDOM statement PREDICT's standard errors come from the
// covariance of the estimates alone: glm's predict(type = "response",
// se.fit = TRUE) on the same binomial model.
TEST_F(rcv_out_e2e, PredictWithoutRandomEffectsIsGlmsDeltaMethod) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp gconv=0 absgconv=1e-9;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5;\n"
                "  eta = b1 + b2*(period=2) + b3*(period=3) + b4*(period=4);\n"
                "  p = 1/(1+exp(-eta));\n"
                "  model incidence ~ binomial(size, p);\n"
                "  predict p out=pg;\n"
                "run;\n"),
            0)
      << Log();
  const auto pg = Csv("pg.csv");
  ASSERT_EQ(pg.size(), 57u);
  for (size_t i = 1; i < pg.size(); ++i) {
    const std::string k = "glm_pred" + std::to_string(i) + ",";
    Rel(std::stod(pg[i][Col(pg, "Pred")]), ref.at(k + "pred"), 1e-7, k + "pred");
    Rel(std::stod(pg[i][Col(pg, "StdErrPred")]), ref.at(k + "se"), 1e-6, k + "se");
    EXPECT_EQ(std::stod(pg[i][Col(pg, "DF")]), 56) << k;
  }
}

// BOUNDS s2u >= 0.5 holds s2u at its bound: StartingValues show the bounds
// (missing where there is none), ParameterEstimates mark the active bound
// and give it no standard error, and the free parameters' covariance is
// the inverse of their block of the Hessian (R: the optimum with s2u at
// 0.5, numDeriv's Hessian).
TEST_F(rcv_out_e2e, AnActiveBoundIsMarkedAndHeldOutOfTheCovariance) {
  const auto ref = out_reference();
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5 start cov;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.6;\n" +
                kCbppModel +
                "  bounds s2u >= 0.5;\n"
                "  random u ~ normal(0, s2u) subject=herd;\n"
                "run;\n"),
            0)
      << Log();
  const auto* sv = Table("StartingValues");
  const auto* est = Table("ParameterEstimates");
  const auto* cov = Table("CovMatParmEst");
  ASSERT_TRUE(sv != nullptr && est != nullptr && cov != nullptr);
  EXPECT_EQ(Num(*sv, 4, "LowerBC"), 0.5);
  EXPECT_TRUE(std::isnan(Num(*sv, 4, "UpperBC")));
  EXPECT_TRUE(std::isnan(Num(*sv, 0, "LowerBC")));
  for (size_t i = 0; i < 4; ++i) {
    const std::string k = "bound,";
    Rel(Num(*est, i, "Estimate"), ref.at(k + "est" + std::to_string(i + 1)), 1e-6, "est" + std::to_string(i + 1));
    Rel(Num(*est, i, "StandardError"), ref.at(k + "se" + std::to_string(i + 1)), 1e-6, "se" + std::to_string(i + 1));
    EXPECT_EQ(Text(*est, i, "ActiveBC"), "") << i;
  }
  EXPECT_EQ(Num(*est, 4, "Estimate"), 0.5);
  EXPECT_TRUE(std::isnan(Num(*est, 4, "StandardError")));
  EXPECT_EQ(Text(*est, 4, "ActiveBC"), "Lower BC");
  Rel(Num(*est, 4, "Gradient"), ref.at("bound,grad5"), 1e-6, "gradient of s2u");
  EXPECT_TRUE(std::isnan(Num(*cov, 4, "b1")));
  EXPECT_TRUE(std::isnan(Num(*cov, 4, "s2u")));
  EXPECT_FALSE(Logged(503, 271));
}

// A random intercept whose variance belongs at 0 (every subject's errors
// the same numbers: tests/reference/rancurv_bound0.R), held by BOUNDS
// s2u > 0 at 1e-8, or s2u >= 0 at 0 itself (also from a start there): the
// fit reaches the fixed-effects model (the linear model for a normal
// response, by Laplace and by the first-order method; the t regression
// for a t response, whose gradient is taken by differences) and the other
// parameters keep their standard errors: the differences at the bound
// step into the feasible side only.
TEST_F(rcv_out_e2e, AVarianceHeldAtItsBoundLeavesTheOthersTheirErrors) {
  const auto ref = rcv_reference("rancurv_bound0_ref.csv");
  const struct {
    const char* options;
    const char* model;
    const char* ref;
    const char* bound;
    const char* start;
    double at;  // the variance at its bound
  } cases[] = {{"qpoints=1", "normal(b0 + b1*x + u, s2)", "normal", "s2u > 0", "0.3", 1e-8},
               {"method=firo fd=central", "normal(b0 + b1*x + u, s2)", "normal", "s2u > 0", "0.3", 1e-8},
               {"qpoints=3", "t(b0 + b1*x + u, s2, 4)", "t4", "s2u > 0", "0.3", 1e-8},
               {"qpoints=1", "normal(b0 + b1*x + u, s2)", "normal", "s2u >= 0", "0", 0},
               {"method=firo fd=central", "normal(b0 + b1*x + u, s2)", "normal", "s2u >= 0", "0.3", 0},
               {"qpoints=3", "t(b0 + b1*x + u, s2, 4)", "t4", "s2u >= 0", "0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + ", " + c.bound);
    ASSERT_EQ(Run("data z; infile \"" + rcv_src("tests/rancurv/data/bound0.csv") +
                  "\" dsd firstobs=2; input s x y; run;\n"
                  "proc rancurv data=z gconv=0 absgconv=1e-9 " +
                  c.options +
                  ";\n"
                  "  parms b0=1 b1=0.3 s2=1 s2u=" + c.start + ";\n  bounds " + c.bound + ";\n"
                  "  model y ~ " +
                  c.model +
                  ";\n"
                  "  random u ~ normal(0, s2u) subject=s;\n"
                  "run;\n"),
              0)
        << Log();
    const std::string k = std::string(c.ref) + ",";
    // The variance at 1e-8 moves -2 log L by about 5e-7.
    const auto* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr) << Log();
    EXPECT_NEAR(Num(*fit, 0, "Value"), ref.at(k + "m2ll"), 2e-6);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    for (size_t i = 0; i < 3; ++i) {
      const std::string e = "est" + std::to_string(i + 1), se = "se" + std::to_string(i + 1);
      Rel(Num(*est, i, "Estimate"), ref.at(k + e), 1e-5, e);
      EXPECT_NEAR(Num(*est, i, "StandardError"), ref.at(k + se), 1e-5 * ref.at(k + se)) << se;
    }
    EXPECT_EQ(Num(*est, 3, "Estimate"), c.at);
    EXPECT_TRUE(std::isnan(Num(*est, 3, "StandardError")));
    EXPECT_EQ(Text(*est, 3, "ActiveBC"), "Lower BC");
  }
}

// RANDOM OUT= and PREDICT OUT= where the random effects' covariance G is
// zero, tiny or singular (tests/reference/rancurv_eb_boundary.R): the
// variance at its bound 0 or 1e-8 (normal, first-order and t responses);
// a tiny variance inside its range (1e-6, where a step of 1e-5 makes G
// negative) and a zero one without a bound (TECH=NONE), each by the
// empirical Bayes step and by the first-order method; a random slope whose
// variance is at its bound beside an intercept's that is not. Every subject
// and record has its row: the modes with their standard errors, the
// predictions with theirs.
TEST_F(rcv_out_e2e, RandomEffectsAndPredictionsAtAZeroTinyOrSingularCovariance) {
  const auto ref = rcv_reference("rancurv_ebbound_ref.csv");
  const std::string bound0 =
      "data z; infile \"" + rcv_src("tests/rancurv/data/bound0.csv") + "\" dsd firstobs=2; input s x y; run;\n";
  const std::string tiny =
      "data z; infile \"" + rcv_src("tests/rancurv/data/tiny_var.csv") + "\" dsd firstobs=2; input s y; run;\n";
  const std::string slope =
      "data z; infile \"" + rcv_src("tests/rancurv/data/sing_slope.csv") + "\" dsd firstobs=2; input s x y; run;\n";
  auto b0 = [&](const std::string& options, const std::string& dist, const std::string& bound, const std::string& start) {
    return bound0 + "proc rancurv data=z gconv=0 absgconv=1e-9 " + options + ";\n  parms b0=1 b1=0.3 s2=1 s2u=" +
           start + ";\n  bounds " + bound + ";\n  mu = b0 + b1*x + u;\n  model y ~ " + dist +
           "(mu, s2" + (dist == "t" ? ", 4" : "") + ");\n  random u ~ normal(0, s2u) subject=s out=re;\n"
           "  predict mu out=pp;\nrun;\n";
  };
  auto tv = [&](const std::string& options, const std::string& parms) {
    return tiny + "proc rancurv data=z gconv=0 fconv=0 absgconv=1e-12 " + options + ";\n  parms " + parms +
           ";\n  mu = b0 + u;\n  model y ~ normal(mu, 1);\n  random u ~ normal(0, s2) subject=s out=re;\n"
           "  predict mu out=pp;\nrun;\n";
  };
  auto sing = [&](const std::string& options) {
    return slope + "proc rancurv data=z gconv=0 absgconv=1e-10 " + options +
           ";\n  parms b0=1 b1=0.3 s2=0.2 s2u=0.2 s2w=0.05;\n  bounds s2w >= 0;\n  mu = b0 + b1*x + u + w*x;\n"
           "  model y ~ normal(mu, s2);\n  random u w ~ normal([0, 0], [s2u, 0, s2w]) subject=s out=re;\n"
           "  predict mu out=pp;\nrun;\n";
  };
  const struct {
    std::string program;
    const char* ref;
    size_t q;
    double rtol, utol;  // relative tolerance of the numbers, absolute one of the modes
  } cases[] = {
      {b0("qpoints=1", "normal", "s2u >= 0", "0"), "b0n_z", 1, 1e-5, 1e-12},
      {b0("method=firo fd=central", "normal", "s2u >= 0", "0.3"), "b0n_z", 1, 1e-5, 1e-12},
      {b0("qpoints=3", "t", "s2u >= 0", "0"), "b0t_z", 1, 1e-5, 1e-12},
      {b0("qpoints=1", "normal", "s2u > 0", "0.3"), "b0n_e8", 1, 1e-5, 1e-12},
      {b0("method=firo fd=central", "normal", "s2u > 0", "0.3"), "b0n_e8", 1, 1e-5, 1e-12},
      {b0("qpoints=3", "t", "s2u > 0", "0.3"), "b0t_e8", 1, 1e-5, 1e-12},
      // The tiny variance is found to about 3e-9 (of a standard error of
      // 0.35: the objective is flat there to rounding, and no step that
      // decreases it is left), and the gradients that the Hessian's
      // differences take near it carry rounding errors of 1e-10 (G^-1 is
      // 1e6): the numbers agree to 1e-5.
      {tv("", "b0=1 s2=0.5"), "tv_tiny", 1, 1e-5, 1e-8},
      {tv("method=firo fd=central", "b0=1 s2=0.5"), "tv_tiny", 1, 1e-5, 1e-8},
      {tv("tech=none", "b0=1 s2=0"), "tv_zero", 1, 1e-6, 1e-12},
      {tv("tech=none method=firo fd=central", "b0=1 s2=0"), "tv_zero", 1, 1e-6, 1e-12},
      {sing("qpoints=1"), "sing", 2, 1e-6, 1e-6},
      {sing("method=firo fd=central"), "sing", 2, 1e-6, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.substr(c.program.find("proc rancurv")));
    ASSERT_EQ(Run(c.program), 0) << Log();
    EXPECT_FALSE(Logged(503, 75)) << Log();
    const std::string k = std::string(c.ref) + ",";
    auto near = [&](double got, const std::string& key, double atol) {
      EXPECT_NEAR(got, ref.at(k + key), atol + c.rtol * std::fabs(ref.at(k + key))) << key;
    };
    const auto re = Csv("re.csv");
    std::map<std::string, size_t> effect;
    size_t rows = 0;
    for (size_t r = 1; r < re.size(); ++r, ++rows) {
      const std::string key = "re" + re[r][Col(re, "s")] + "_" + std::to_string(++effect[re[r][Col(re, "s")]]) + "_";
      near(std::stod(re[r][Col(re, "Estimate")]), key + "u", c.utol);
      near(std::stod(re[r][Col(re, "StdErrPred")]), key + "se", 0);
    }
    const auto pp = Csv("pp.csv");
    ASSERT_GT(pp.size(), 1u);
    std::set<std::string> subjects;
    for (size_t r = 1; r < pp.size(); ++r) subjects.insert(pp[r][Col(pp, "s")]);
    EXPECT_EQ(rows, subjects.size() * c.q);
    for (size_t r = 1; r < pp.size(); ++r) {
      near(std::stod(pp[r][Col(pp, "Pred")]), "pred" + std::to_string(r) + "_pred", 0);
      near(std::stod(pp[r][Col(pp, "StdErrPred")]), "pred" + std::to_string(r) + "_se", 0);
    }
  }
}

// OUTQ=: the points of the rule (tests/reference/rancurv_outq.R): over two
// random effects the product of the Gauss-Hermite rule for exp(-x^2)
// (Golub-Welsch in R) with the first effect varying fastest, at 1, 3 and 4
// points, with log weights; for importance sampling the standard normal
// deviates of the seed, without weights. With BY groups each group appends
// its points after the BY values.
TEST_F(rcv_out_e2e, OutqHoldsThePointsOfTheRule) {
  const auto ref = rcv_reference("rancurv_outq_ref.csv");
  const std::string data = "data epil; infile \"" + rcv_src("tests/rancurv/data/epil.csv") +
                           "\" dsd firstobs=2; input subject y trt lbase lage v; run;\n";
  const std::string model =
      "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s11=0.25 s12=0 s22=0.01;\n"
      "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + u1*v);\n"
      "  model y ~ poisson(mu);\n"
      "  random u0 u1 ~ normal([0, 0], [s11, s12, s22]) subject=subject;\n";
  struct Rule {
    const char* options;
    const char* ref;
    size_t points;
    bool weights;
  };
  for (const Rule& r : {Rule{"qpoints=1", "gh1", 1, true}, Rule{"qpoints=3", "gh3", 9, true},
                        Rule{"qpoints=4", "gh4", 16, true}, Rule{"method=isamp seed=5 qpoints=4", "is4", 4, false}}) {
    ASSERT_EQ(Run(data + "proc rancurv data=epil tech=none outq=qq " + r.options + ";\n" + model + "run;\n"), 0) << Log();
    const auto qq = Csv("qq.csv");
    ASSERT_EQ(qq.size(), r.points + 1) << r.ref;
    EXPECT_EQ(qq[0], r.weights ? (std::vector<std::string>{"Abscissa1", "Abscissa2", "LogWeight"})
                               : (std::vector<std::string>{"Abscissa1", "Abscissa2"}));
    for (size_t t = 1; t <= r.points; ++t) {
      const std::string k = std::string(r.ref) + "_" + std::to_string(t) + ",";
      EXPECT_NEAR(std::stod(qq[t][0]), ref.at(k + "a1"), 1e-13) << k;
      EXPECT_NEAR(std::stod(qq[t][1]), ref.at(k + "a2"), 1e-13) << k;
      if (r.weights) {
        EXPECT_NEAR(std::stod(qq[t][2]), ref.at(k + "logw"), 1e-13) << k;
      }
    }
  }
  // METHOD=FIRO integrates over no points: no data set.
  ASSERT_EQ(Run(rcv_orange_data() + "proc rancurv data=orange method=firo fd=central tech=none outq=qf;\n"
                "  parms b1=20 b2=0.1 s2u=300 s2e=200;\n  mu = b1 + b2*age + u;\n  model circ ~ normal(mu, s2e);\n"
                "  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Csv("qf.csv").empty());
  ASSERT_EQ(Run(rcv_cbpp_data() + "proc rancurv data=cbpp qpoints=3 tech=none outq=qq;\n  by herd;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" + kCbppModel +
                "  random u ~ normal(0, s2u) subject=herd;\nrun;\n"),
            4)
      << Log();
  const auto qq = Csv("qq.csv");
  ASSERT_EQ(qq.size(), 1u + 15 * 3);
  EXPECT_EQ(qq[0], (std::vector<std::string>{"herd", "Abscissa1", "LogWeight"}));
  for (size_t t = 1; t < qq.size(); ++t) {
    EXPECT_EQ(qq[t][0], std::to_string((t - 1) / 3 + 1)) << t;
    const std::string k = "gh3_" + std::to_string((t - 1) % 3 + 1) + ",";
    EXPECT_NEAR(std::stod(qq[t][1]), ref.at(k + "a1"), 1e-13) << k;
  }
}

// DISCRETE random effects (tests/reference/rancurv_discrete.R): the herds'
// random intercept on two points, a with probability p1 and the point
// that makes the mean zero. The start objective, -2 log likelihood,
// estimates and standard errors are those of the mixture likelihood
// written out in R (optim, Newton steps on numDeriv, its Hessian); OUTP=
// holds each herd's posterior probabilities of the points with standard
// errors by the delta method, RANDOM OUT= the posterior mean of u with a
// standard error adding the parameters' uncertainty, PREDICT the
// probabilities at that mean. OUTP= with normal
// random effects is ignored with a note.
TEST_F(rcv_out_e2e, DiscreteRandomEffectsAreTheMixtureLikelihood) {
  const auto ref = rcv_reference("rancurv_discrete_ref.csv");
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp gconv=0 absgconv=1e-9 method=firo fd=central;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 a=1 p1=0.3;\n" +
                kCbppModel +
                "  random u ~ discrete([a, p1]) subject=herd out=re outp=pp;\n"
                "  predict p out=pr;\n"
                "run;\n"),
            0)
      << Log();
  const auto* spec = Table("Specifications");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(Text(*spec, 4, "Value"), "Discrete");
  EXPECT_EQ(Text(*spec, 7, "Value"), "Discrete Distribution");
  EXPECT_NEAR(Num(*Table("Parameters"), 0, "NegLogLike"), ref.at("d2,nll_start"), 1e-9);
  EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("d2,m2ll"), 1e-7);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t i = 0; i < 6; ++i) {
    const std::string k = "d2,est" + std::to_string(i + 1), se = "d2,se" + std::to_string(i + 1);
    EXPECT_NEAR(Num(*est, i, "Estimate"), ref.at(k), 1e-7) << k;
    EXPECT_NEAR(Num(*est, i, "StandardError"), ref.at(se), 1e-6) << se;
  }
  const auto pp = Csv("pp.csv");
  ASSERT_EQ(pp.size(), 1u + 15 * 2);
  EXPECT_EQ(pp[0], (std::vector<std::string>{"herd", "Point", "Estimate", "StdErrPred", "DF", "tValue", "Probt", "Alpha",
                                             "Lower", "Upper"}));
  for (size_t r = 1; r < pp.size(); ++r) {
    const std::string k = "d2_post" + pp[r][0] + "_" + pp[r][1] + ",";
    EXPECT_EQ(pp[r][0], std::to_string((r - 1) / 2 + 1));
    EXPECT_NEAR(std::stod(pp[r][Col(pp, "Estimate")]), ref.at(k + "p"), 1e-8) << k;
    EXPECT_NEAR(std::stod(pp[r][Col(pp, "StdErrPred")]), ref.at(k + "se"), 1e-6) << k;
    EXPECT_GE(std::stod(pp[r][Col(pp, "Lower")]), 0) << k;
    EXPECT_LE(std::stod(pp[r][Col(pp, "Upper")]), 1) << k;
  }
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 16u);
  for (size_t h = 1; h <= 15; ++h) {
    const std::string k = "d2_re" + std::to_string(h) + ",";
    EXPECT_NEAR(std::stod(re[h][Col(re, "Estimate")]), ref.at(k + "u"), 1e-8) << k;
    Rel(std::stod(re[h][Col(re, "StdErrPred")]), ref.at(k + "se"), 1e-6, k + "se");
  }
  // PREDICT at the posterior mean, its standard error from the joint
  // covariance of the parameters and u (the first herd's records).
  const auto pr = Csv("pr.csv");
  ASSERT_EQ(pr.size(), 57u);
  for (size_t r = 1; r <= 4; ++r) {
    const std::string k = "d2_pred1_" + std::to_string(r) + ",";
    EXPECT_NEAR(std::stod(pr[r][Col(pr, "Pred")]), ref.at(k + "pred"), 1e-8) << k;
    Rel(std::stod(pr[r][Col(pr, "StdErrPred")]), ref.at(k + "se"), 1e-6, k + "se");
  }
  // A herd without a record used keeps the prior: its points' prior
  // probabilities (p1 and 1 - p1, with p1's standard error) and mean 0.
  ASSERT_EQ(Run(rcv_cbpp_data() +
                "proc rancurv data=cbpp;\n  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 a=1 p1=0.3;\n"
                "  if herd = 3 then y = .; else y = incidence;\n"
                "  p = 1/(1+exp(-(b1 + b2*(period=2) + b3*(period=3) + b4*(period=4) + u)));\n"
                "  model y ~ binomial(size, p);\n"
                "  random u ~ discrete([a, p1]) subject=herd out=re outp=pp;\nrun;\n"),
            0)
      << Log();
  const double p1 = Num(*Table("ParameterEstimates"), 5, "Estimate");
  const double se1 = Num(*Table("ParameterEstimates"), 5, "StandardError");
  const auto p3 = Csv("pp.csv");
  ASSERT_EQ(p3.size(), 31u);
  EXPECT_EQ(p3[5][0], "3");
  EXPECT_NEAR(std::stod(p3[5][2]), p1, 1e-15);
  EXPECT_NEAR(std::stod(p3[6][2]), 1 - p1, 1e-15);
  EXPECT_NEAR(std::stod(p3[5][3]), se1, 1e-12);
  EXPECT_NEAR(std::stod(Csv("re.csv")[3][Col(re, "Estimate")]), 0, 1e-15);
  ASSERT_EQ(Run(rcv_cbpp_data() + "proc rancurv data=cbpp qpoints=1 tech=none;\n"
                "  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" + kCbppModel +
                "  random u ~ normal(0, s2u) subject=herd outp=pn;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(503, 335));
  EXPECT_TRUE(Csv("pn.csv").empty());
}

// The covariance options (tests/reference/rancurv_covopt.R): the
// covariance of the estimates is formed from the Hessian H at the optimum
// by the rule they select, each written out in R from numDeriv's H:
// CFACTOR= scales H^-1; DIAHES forms only the diagonal of H (the Hessian
// shows zeros off it); SIGSQ= is not used by this kind (a note) and
// COVARIANCE=H is the default; a singularity tolerance that makes H
// singular gives the eigenvalue generalized inverse (COVSING= sets the
// eigenvalues to drop), or with more parameters than G4= the inverse over
// the parameters the dependency sweep keeps; COVSING= alone leaves a
// regular H its inverse.
TEST_F(rcv_out_e2e, TheCovarianceOptionsFollowTheirFormulas) {
  const auto ref = rcv_reference("rancurv_covopt_ref.csv");
  char tol[40];
  std::snprintf(tol, sizeof tol, "%.15g", ref.at("covsing,tol"));
  const std::string covsing = std::string(" covsing=") + tol;
  const struct {
    std::string options, ref;
    int note;  // a message of set 549 the case logs (0: none); 189 and 191
               // are WARNINGs (a singular matrix), ending the step with 4
  } cases[] = {{"", "inverse", 0},
               {"covariance=h", "inverse", 0},
               {"sigsq=3", "inverse", 184},
               {"cfactor=2", "cfactor2", 0},
               {"diahes", "diahes", 0},
               {covsing, "inverse", 0},
               {"vsingular=0.95" + covsing, "covsing", 191},
               {"msingular=0.9" + covsing, "covsing", 191},
               {"asingular=1000" + covsing, "covsing", 191},
               {"vsingular=0.95 g4=4", "g4", 189}};
  const char* names[] = {"b1", "b2", "b3", "b4", "s2u"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run(rcv_cbpp_data() + "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5 hess cov " + c.options +
                  ";\n  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" + kCbppModel +
                  "  random u ~ normal(0, s2u) subject=herd;\nrun;\n"),
              c.note == 189 || c.note == 191 ? 4 : 0)
        << Log();
    const auto* cov = Table("CovMatParmEst");
    const auto* hess = Table("Hessian");
    const auto* est = Table("ParameterEstimates");
    ASSERT_TRUE(cov != nullptr && hess != nullptr && est != nullptr) << Log();
    for (size_t i = 0; i < 5; ++i) {
      const double v = ref.at(c.ref + ",cov" + std::to_string(i + 1) + std::to_string(i + 1));
      if (v > 0) Rel(Num(*est, i, "StandardError"), std::sqrt(v), 1e-6, "se" + std::to_string(i + 1));
      for (size_t j = 0; j < 5; ++j) {
        const std::string ij = std::to_string(i + 1) + std::to_string(j + 1);
        const double want = ref.at(c.ref + ",cov" + ij);
        // Variances of 0 (parameters the sweep drops) show as missing.
        if (ref.at(c.ref + ",cov" + std::to_string(i + 1) + std::to_string(i + 1)) == 0 ||
            ref.at(c.ref + ",cov" + std::to_string(j + 1) + std::to_string(j + 1)) == 0) {
          EXPECT_TRUE(std::isnan(Num(*cov, i, names[j]))) << ij;
        } else {
          Rel(Num(*cov, i, names[j]), want, 1e-6, "cov" + ij);
        }
        const double h = c.ref == "diahes" && i != j ? 0.0 : ref.at("hess,h" + ij);
        Rel(Num(*hess, i, names[j]), h, 1e-6, "hess" + ij);
      }
    }
    EXPECT_TRUE(c.note == 0 || Logged(549, c.note)) << c.note;
    EXPECT_EQ(Logged(549, 184), c.note == 184);
    EXPECT_EQ(Logged(503, 271), c.note == 189 || c.note == 191);
  }
}

// Every COVARIANCE= kind against R (tests/reference/rancurv_covtypes.R):
// the kinds other than H take the crossproduct of the trees' gradients
// (M) or its alternative, each tree's term divided by the tree's negative
// log likelihood (A): the Orange trees' straight line with a random
// intercept (four parameters, five trees) in all six kinds, the logistic
// growth curve with a random asymptote (as many parameters as trees, so
// that M and A are singular) in the kinds whose outer matrix is the
// Hessian. The standard errors follow, and CONTRAST and RANDOM OUT= with
// them. The kinds that divide by N take the observations used (35),
// whatever the t tests' DF: DF=30 changes the DF column and nothing else.
TEST_F(rcv_out_e2e, EveryCovarianceKindAgreesWithR) {
  const auto ref = rcv_reference("rancurv_covtypes_ref.csv");
  const struct {
    const char* name;
    const char* program;
    std::vector<const char*> kinds;
  } models[] = {
      {"line",
       "  parms b1=17.4 b2=0.106 s2u=1000 s2e=60;\n  model circ ~ normal(b1 + b2*age + u, s2e);\n",
       {"m", "h", "j", "b", "e", "u"}},
      {"growth",
       "  parms b1=192 b2=728 b3=348 s2u=1000 s2e=61.5;\n  num = b1 + u;\n  ex = exp(-(age - b2) / b3);\n"
       "  model circ ~ normal(num / (1 + ex), s2e);\n",
       {"m", "h", "b"}},
  };
  const std::string kinds = "mhjbeu";
  for (const auto& m : models)
    for (const char* kind : m.kinds)
      for (const char* df : {"", " df=30"}) {
        if (*df != '\0' && std::string(kind) != "j" && std::string(kind) != "b") continue;
        SCOPED_TRACE(std::string(m.name) + " " + kind + df);
        ASSERT_EQ(Run(rcv_orange_data() + "proc rancurv data=orange qpoints=1 gconv=0 fconv=0 absgconv=1e-10 covariance=" +
                      kind + df + ";\n" + m.program + "  random u ~ normal(0, s2u) subject=tree out=re;\n"
                      "  contrast 'slope' b2;\nrun;\n"),
                  0)
            << Log();
        const std::string k = std::string(m.name) + ",";
        const std::string type = std::to_string(kinds.find(kind[0]) + 1);
        EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at(k + "m2ll"), 1e-7);
        const auto* est = Table("ParameterEstimates");
        ASSERT_NE(est, nullptr);
        for (size_t i = 0; i < (*est)["rows"].size(); ++i) {
          const std::string j = std::to_string(i + 1);
          const double e = ref.at(k + "est" + j), se = ref.at(k + "cov" + type + "_se" + j);
          EXPECT_NEAR(Num(*est, i, "Estimate"), e, 1e-6 * std::fabs(e)) << "est" << j;
          EXPECT_NEAR(Num(*est, i, "StandardError"), se, 1e-5 * se) << "se" << j;
          EXPECT_EQ(Num(*est, i, "DF"), *df != '\0' ? 30 : 4) << "df" << j;
        }
        EXPECT_NE(Table("Contrasts"), nullptr);
        EXPECT_EQ(Csv("re.csv").size(), 6u);  // the header and five trees
      }
}

// The same fit in other units gives the same results in those units: the
// Orange trees' growth curve (the random asymptote enters linearly, so
// that the likelihood is R's closed form at any number of points,
// tests/reference/rancurv_covtypes.R) with the response times 1e4 and
// 1e-4 (the start values with it), the ages times 365 and the asymptote
// written as b1m*1e6, under the default criteria: the fit converges alike
// and reaches R's optimum, the estimates and standard errors are the
// original's in the new units, -2 log likelihood differs by the
// log-Jacobian of the response's units, no warning is logged.
TEST_F(rcv_out_e2e, AFitInOtherUnitsIsTheSameFit) {
  const auto ref = rcv_reference("rancurv_covtypes_ref.csv");
  const struct {
    const char* name;
    double resp, age, b1;  // factors of the response, the ages and b1's parameter
  } cases[] = {{"original", 1, 1, 1}, {"response1e4", 1e4, 1, 1}, {"response1e-4", 1e-4, 1, 1}, {"age365", 1, 365, 1},
               {"b1times1e6", 1, 1, 1e6}};
  std::vector<double> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto num = [](double v) {
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", v);
      return std::string(b);
    };
    const double r = c.resp, a = c.age;
    ASSERT_EQ(Run("data orange; infile \"" + rcv_src("tests/rancurv/data/orange.csv") +
                  "\" dsd firstobs=2; input tree age circ;\n  circ = circ*" + num(r) + "; age = age*" + num(a) +
                  ";\nrun;\nproc rancurv data=orange qpoints=5;\n  parms b1m=" + num(190 * r / c.b1) +
                  " b2=" + num(700 * a) + " b3=" + num(350 * a) + " s2u=" + num(1000 * r * r) + " s2e=" +
                  num(60 * r * r) + ";\n  b1 = b1m*" + num(c.b1) +
                  ";\n  num = b1 + u;\n  ex = exp(-(age - b2) / b3);\n  model circ ~ normal(num / (1 + ex), s2e);\n"
                  "  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "Status"), 0);
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value") - 2 * 35 * std::log(r), ref.at("growth,m2ll"), 1e-6);
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    // The parameters' factors in these units.
    const double f[] = {r / c.b1, a, a, r * r, r * r};
    std::vector<double> v;
    for (size_t i = 0; i < 5; ++i) {
      const std::string j = std::to_string(i + 1);
      const double e = Num(*est, i, "Estimate") / f[i], se = Num(*est, i, "StandardError") / f[i];
      EXPECT_NEAR(e, ref.at("growth,est" + j), 1e-3 * std::fabs(ref.at("growth,est" + j))) << j;
      EXPECT_NEAR(se, ref.at("growth,cov2_se" + j), 1e-3 * ref.at("growth,cov2_se" + j)) << j;
      v.push_back(e), v.push_back(se);
    }
    // The same path in every units: the numbers agree far below the
    // criteria's accuracy.
    if (first.empty()) first = v;
    for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(v[k], first[k], 1e-7 * std::fabs(first[k])) << k;
  }
}

// A parameter that starts at 0 has no size of its own: its unit comes from
// the curvature, with the first difference step shortened where the
// likelihood is far from quadratic (b2 written as b2m*1e6 in the seizure
// counts' Poisson model: a step of 1e-4 in b2m moves the log rate by 150).
// The fit follows the same path as the original: as many iterations, the
// same estimates in b2m's units, no division by zero on the way.
TEST_F(rcv_out_e2e, AParameterAtZeroInOtherUnitsFollowsTheSamePath) {
  std::ifstream in(rcv_src("examples/rancurv_general.qor"));
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string from = "b2*(visit", to = "(b2*1000000)*(visit";
  ASSERT_NE(program.find(from), std::string::npos);
  std::string scaled = program;
  scaled.replace(scaled.find(from), from.size(), to);
  std::vector<double> est;
  size_t iterations = 0;
  for (const std::string* text : std::vector<const std::string*>{&program, &scaled}) {
    const bool big = text == &scaled;
    SCOPED_TRACE(big ? "b2 times 1e6" : "original");
    ASSERT_EQ(Run(*text), 0) << Log();
    EXPECT_FALSE(Logged(139, 14)) << Log();
    const auto* it = Table("IterHistory");
    ASSERT_NE(it, nullptr);
    if (!big) iterations = (*it)["rows"].size();
    else EXPECT_EQ((*it)["rows"].size(), iterations);
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    for (size_t i = 0; i < 4; ++i) {
      const double f = big && i == 2 ? 1e6 : 1.0;
      const double e = Num(*pe, i, "Estimate") * f, se = Num(*pe, i, "StandardError") * f;
      if (!big) {
        est.push_back(e), est.push_back(se);
      } else {
        EXPECT_NEAR(e, est[2 * i], 1e-7 * std::fabs(est[2 * i])) << i;
        EXPECT_NEAR(se, est[2 * i + 1], 1e-6 * est[2 * i + 1]) << i;
      }
    }
  }
}

// The Markov chain in other units of the response is the same chain: the
// Newton steps to each subject's mode end where they no longer move it by a
// relevant part of its posterior standard deviation, so that no proposal's
// mode search runs out of steps in one unit and not in the other (with the
// circumferences in micrometres a proposal at 964 failed so, and the chain
// went elsewhere).
TEST_F(rcv_out_e2e, TheChainInOtherUnitsIsTheSameChain) {
  std::ifstream in(rcv_src("examples/rancurv_mcmc.qor"));
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string base = program;
  const std::string mc = "nburn=1000 nsamp=4000";
  ASSERT_NE(base.find(mc), std::string::npos);
  base.replace(base.find(mc), mc.size(), "nburn=0 nsamp=1200");
  // The data's circumferences and the start values times 1000.
  std::string scaled;
  {
    const size_t a = base.find("datalines;\n") + 11, b = base.find(";", a);
    scaled = base.substr(0, a);
    std::istringstream rows(base.substr(a, b - a));
    std::string tree, age, circ;
    while (rows >> tree >> age >> circ) scaled += tree + " " + age + " " + circ + "000 ";
    scaled += "\n" + base.substr(b);
    const std::string p = "parms b1=190 b2=700 b3=350 s2u=1000 s2e=60;";
    ASSERT_NE(scaled.find(p), std::string::npos);
    scaled.replace(scaled.find(p), p.size(), "parms b1=190000 b2=700 b3=350 s2u=1000000000 s2e=60000000;");
  }
  ASSERT_EQ(Run(base), 0) << Log();
  const auto chain = Csv("chain.csv");
  ASSERT_EQ(Run(scaled), 0) << Log();
  const auto chain2 = Csv("chain.csv");
  ASSERT_EQ(chain.size(), 1201u);
  ASSERT_EQ(chain2.size(), chain.size());
  ASSERT_EQ(chain[0][0], "b1");
  ASSERT_EQ(chain[0][3], "s2u");
  for (size_t r = 1; r < chain.size(); ++r) {
    const double b1 = std::stod(chain[r][0]), s2u = std::stod(chain[r][3]);
    ASSERT_NEAR(std::stod(chain2[r][0]) / 1000, b1, 1e-6 * std::fabs(b1)) << "row " << r;
    ASSERT_NEAR(std::stod(chain2[r][3]) / 1e6, s2u, 1e-6 * std::fabs(s2u)) << "row " << r;
  }
}

// PEIGVAL shows the eigenvalues of a singular Hessian (R's eigen()), the
// ones the generalized inverse drops marked; a regular Hessian has none to
// show.
TEST_F(rcv_out_e2e, PeigvalShowsTheEigenvaluesOfASingularHessian) {
  const auto ref = rcv_reference("rancurv_covopt_ref.csv");
  char tol[40];
  std::snprintf(tol, sizeof tol, "%.15g", ref.at("covsing,tol"));
  const std::string program = ";\n  parms b1=-1.5 b2=-1 b3=-1 b4=-1.5 s2u=0.5;\n" + kCbppModel +
                              "  random u ~ normal(0, s2u) subject=herd;\nrun;\n";
  ASSERT_EQ(Run(rcv_cbpp_data() + "proc rancurv data=cbpp gconv=0 absgconv=1e-9 qpoints=5 peigval vsingular=0.95 covsing=" +
                tol + program),
            4)
      << Log();
  const auto* ev = Table("Eigenvalues");
  ASSERT_NE(ev, nullptr) << Log();
  ASSERT_EQ((*ev)["rows"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    Rel(Num(*ev, i, "Eigenvalue"), ref.at("eigen,value" + std::to_string(i + 1)), 1e-6, "eigenvalue");
    EXPECT_EQ(Text(*ev, i, "Asterisk"), i == 4 ? "*" : "") << i;
  }
  ASSERT_EQ(Run(rcv_cbpp_data() + "proc rancurv data=cbpp qpoints=5 peigval" + program), 0) << Log();
  EXPECT_EQ(Table("Eigenvalues"), nullptr);
}

// RANDOM OUT='s Effect variable is as long as the longest random-effect
// name (the data set's meta file records the length), so that no name is
// cut; the names are written in full.
TEST_F(rcv_out_e2e, TheEffectVariableHoldsTheLongestName) {
  ASSERT_EQ(Run(rcv_epil_data() + "proc rancurv data=epil tech=none qpoints=1;\n"
                "  parms b0=1.5 b1=-0.3 b2=0.9 b3=0 s11=0.25 s12=0.02 s22=0.04;\n"
                "  mu = exp(b0 + b1*trt + b2*lbase + b3*v + u0 + visit_slope*v);\n  model y ~ poisson(mu);\n"
                "  random u0 visit_slope ~ normal([0, 0], [s11, s12, s22]) subject=subject out=re;\nrun;\n"),
            0)
      << Log();
  const auto meta = nlohmann::json::parse(Work("re.meta.json"), nullptr, false);
  ASSERT_TRUE(meta.contains("variables")) << Work("re.meta.json");
  bool found = false;
  for (const auto& v : meta["variables"]) {
    if (v["name"] != "Effect") continue;
    found = true;
    EXPECT_EQ(v["type"], "char");
    EXPECT_EQ(v["length"], 11);
    EXPECT_EQ(v["label"], "Random Effect");
  }
  EXPECT_TRUE(found) << Work("re.meta.json");
  const auto re = Csv("re.csv");
  ASSERT_EQ(re.size(), 1u + 2 * 59);
  EXPECT_EQ(re[1][Col(re, "Effect")], "u0");
  EXPECT_EQ(re[2][Col(re, "Effect")], "visit_slope");
}

// A SUBJECT= variable the program computes (a number or a text) makes the
// subjects as the data's variable does: the Orange trees numbered tree*10
// or named 'tr1' to 'tr5' give the fit of SUBJECT=tree (R's, the "line"
// model of tests/reference/rancurv_covtypes.R), and RANDOM OUT= carries
// the computed values with the variable's label; one that neither the
// data nor the program gives is refused (StatementErrorsEndWithTheirCode).
TEST_F(rcv_out_e2e, ASubjectTheProgramComputesMakesTheSubjects) {
  const auto ref = rcv_reference("rancurv_covtypes_ref.csv");
  const struct {
    const char* name;
    const char* code;
    const char* type;
    int length;
    const char* first;
  } cases[] = {
      {"number", "  t2 = tree*10;\n", "num", 8, "10"},
      {"text", "  length t2 $ 6;\n  t2 = 'tr' || put(tree, 1.);\n", "char", 6, "tr1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(rcv_orange_data() + "proc rancurv data=orange qpoints=1 gconv=0 absgconv=1e-9;\n"
                  "  parms b1=17.4 b2=0.106 s2u=1000 s2e=60;\n" + std::string(c.code) +
                  "  label t2 = 'Tree number';\n  model circ ~ normal(b1 + b2*age + u, s2e);\n"
                  "  random u ~ normal(0, s2u) subject=t2 out=re;\nrun;\n"),
              0)
        << Log();
    EXPECT_EQ(Num(*Table("Dimensions"), 3, "Value"), 5);
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), ref.at("line,m2ll"), 1e-7);
    for (size_t i = 0; i < 4; ++i) {
      const double want = ref.at("line,est" + std::to_string(i + 1));
      EXPECT_NEAR(Num(*Table("ParameterEstimates"), i, "Estimate"), want, 1e-6 * std::fabs(want)) << i;
    }
    const auto re = Csv("re.csv");
    ASSERT_EQ(re.size(), 6u);
    EXPECT_EQ(re[1][Col(re, "t2")], c.first);
    const auto meta = nlohmann::json::parse(Work("re.meta.json"), nullptr, false);
    ASSERT_TRUE(meta.contains("variables")) << Work("re.meta.json");
    EXPECT_EQ(meta["variables"][0]["name"], "t2");
    EXPECT_EQ(meta["variables"][0]["type"], c.type);
    EXPECT_EQ(meta["variables"][0]["length"], c.length);
    EXPECT_EQ(meta["variables"][0]["label"], "Tree number");
  }
}

}  // namespace
}  // namespace qor::test
