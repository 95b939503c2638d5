// FAMLIN through qor: the tables of the data pass (ModelInfo, ClassLevels,
// ResponseProfile), BY groups, and the paths that end a group or the step:
// responses outside the distribution's range, events above trials, a BY
// group without usable observations, non-convergence, separation, a start
// outside the link's domain, statement errors. A fit that stops short of
// convergence reports its last iterate; a group that has no iterate prints
// its status, never estimates.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/famlin/famlin_aggregate_ref.h"
#include "tests/famlin/famlin_cumulative_ref.h"
#include "tests/famlin/famlin_negbin_ref.h"
#include "tests/famlin/famlin_noint_far_ref.h"
#include "tests/famlin/famlin_noint_ref.h"
#include "tests/famlin/famlin_proc_ref.h"
#include "tests/famlin/famlin_gradhess_ref.h"
#include "tests/famlin/famlin_scoring_ref.h"
#include "tests/famlin/famlin_stopped_ref.h"
#include "tests/famlin/famlin_user_ref.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

constexpr const char* kVars = "x1 x2 g y n z w f t lt yb";
enum Var { kX1, kX2, kG, kY, kN, kZ, kW, kF, kT, kLt, kYb };

std::string shared_data() {
  return std::string("data d;\n  input ") + kVars + ";\n  datalines;\n" + famlin_proc_ref::kData + ";\nrun;\n";
}

// A DATA step named `name` over the shared observations: `edit` may change
// the cells of observation i (0-based) and returns false to leave it out;
// `more` names extra variables whose cells edit appends.
std::string data_step(const std::string& name, const std::function<bool(size_t, std::vector<std::string>&)>& edit,
                      const std::string& more = "") {
  std::istringstream in(famlin_proc_ref::kData);
  std::string out = "data " + name + ";\n  input " + kVars + " " + more + ";\n  datalines;\n";
  size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    std::istringstream cells(line);
    std::vector<std::string> row;
    for (std::string c; cells >> c;) row.push_back(c);
    if (!edit(i, row)) continue;
    for (const std::string& c : row) out += c + " ";
    out += "\n";
  }
  return out + ";\nrun;\n";
}

// Label -> value of a factoid's rows.
std::string Entry(const nlohmann::json& t, const std::string& label) {
  for (const auto& r : t["rows"])
    if (r[0] == label) return r[1].is_string() ? r[1].get<std::string>() : r[1].dump();
  return "";
}

using Paths = QorRun;

TEST_F(Paths, DataPassTablesDescribeWhatWasRead) {
  const std::string prog = data_step("d2", [](size_t i, std::vector<std::string>& r) {
                             if (i == 2) r[kX1] = ".";
                             return true;
                           }) +
                           "proc famlin data=d2;\n  class g;\n  weight w;\n  freq f;\n"
                           "  model y/n = x1 g / offset=lt;\nrun;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  const auto* info = Table("ModelInfo");
  ASSERT_NE(info, nullptr) << Listing();
  EXPECT_EQ(Entry(*info, "Data Set"), "WORK.D2");
  EXPECT_EQ(Entry(*info, "Distribution"), "Binomial");
  EXPECT_EQ(Entry(*info, "Link Function"), "Logit");
  EXPECT_EQ(Entry(*info, "Response Variable (Events)"), "y");
  EXPECT_EQ(Entry(*info, "Response Variable (Trials)"), "n");
  EXPECT_EQ(Entry(*info, "Scale Weight Variable"), "w");
  EXPECT_EQ(Entry(*info, "Frequency Weight Variable"), "f");
  EXPECT_EQ(Entry(*info, "Offset Variable"), "lt");
  EXPECT_EQ(std::stod(Entry(*info, "Observations Used")), 23);
  EXPECT_EQ(std::stod(Entry(*info, "Missing Values")), 1);
  // Frequencies of the 23 used observations (33 in all; the third, left out, has f = 2).
  EXPECT_EQ(std::stod(Entry(*info, "Sum Of Frequency Weights")), 33 - 2);
  const auto* cl = Table("ClassLevels");
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(Text(*cl, 0, "Class"), "g");
  EXPECT_EQ(Num(*cl, 0, "Levels"), 3);
  EXPECT_EQ(Text(*cl, 0, "Values"), "1 2 3");
  EXPECT_EQ(Table("ResponseProfile"), nullptr);  // events/trials have no profile
}

TEST_F(Paths, TwoLevelResponseProfileAndItsOrder) {
  // Without DESCENDING the first ordered level (0) is the event, so every
  // estimate changes sign against DESCENDING.
  // A character response orders its levels by their formatted values the
  // same way ("no" before "yes").
  const std::string proc = "  class g;\n  model yb = x1 x2 g / dist=bin;\nrun;\n";
  const std::string words = data_step("w", [](size_t, std::vector<std::string>& r) {
    r.push_back(r[kYb] == "1" ? "yes" : "no");
    return true;
  }, "r $");
  ASSERT_EQ(Run(shared_data() + words + "proc famlin data=d;\n" + proc + "proc famlin data=d desc;\n" + proc +
                "proc famlin data=w; class g; model r = x1 x2 g / dist=bin; run;\n" +
                "proc famlin data=d rorder=data;\n" + proc +
                "proc famlin data=d;\n  model t = x1 / dist=multinomial rorder=internal;\nrun;\n" +
                "proc famlin data=d;\n  model t = x1 / dist=multinomial;\nrun;\n"),
            0)
      << Log();
  const auto* asc = Table("ResponseProfile", 0, 2);
  const auto* desc = Table("ResponseProfile", 0, 3);
  ASSERT_NE(asc, nullptr);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(Text(*asc, 0, "Outcome"), "0");
  EXPECT_EQ(Text(*desc, 0, "Outcome"), "1");
  EXPECT_EQ(Num(*asc, 0, "Count") + Num(*asc, 1, "Count"), 24);
  EXPECT_EQ(Num(*asc, 0, "Count"), Num(*desc, 1, "Count"));
  const auto* pa = Table("ParameterEstimates", 0, 2);
  const auto* pd = Table("ParameterEstimates", 0, 3);
  const auto* pw = Table("ParameterEstimates", 0, 4);
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pd, nullptr);
  ASSERT_NE(pw, nullptr);
  for (size_t j = 0; j < 5; ++j) {
    EXPECT_TRUE(Close(Num(*pa, j, "Estimate"), -Num(*pd, j, "Estimate"), 1e-9));
    EXPECT_EQ(Num(*pa, j, "Estimate"), Num(*pw, j, "Estimate"));
  }
  EXPECT_EQ(Text(*Table("ResponseProfile", 0, 4), 0, "Outcome"), "no");
  EXPECT_TRUE(Logged(500, 593, 2));
  EXPECT_TRUE(Logged(500, 594, 3));
  // RORDER= (on PROC or MODEL) names the first ordered value alone, as
  // DESCENDING does.
  EXPECT_TRUE(Logged(500, 594, 5));
  EXPECT_FALSE(Logged(500, 593, 5));
  EXPECT_TRUE(Logged(500, 596, 6));
  EXPECT_TRUE(Logged(500, 595, 7));
}

// Observations a distribution cannot take are left out with a note; the fit
// equals the fit of the data without them.
TEST_F(Paths, InvalidResponsesAreLeftOut) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> spoil;  // applied to observations 2 and 5
    const char* model;
    int note;
  };
  const std::vector<Case> cases = {
      {"gamma", [](std::vector<std::string>& r) { r[kZ] = r[kG] == "2" ? "0" : "-1.5"; }, "model z = x1 g / dist=gamma;",
       183},
      {"poisson", [](std::vector<std::string>& r) { r[kY] = "-1"; }, "model y = x1 g / dist=poisson;", 183},
      {"events", [](std::vector<std::string>& r) { r[kY] = r[kG] == "2" ? "99" : "1"; r[kN] = r[kG] == "2" ? r[kN] : "0"; },
       "model y/n = x1 g;", 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = data_step("bad", [&](size_t i, std::vector<std::string>& r) {
                               if (i == 1 || i == 4) c.spoil(r);
                               return true;
                             }) +
                             data_step("good", [](size_t i, std::vector<std::string>&) { return i != 1 && i != 4; }) +
                             "proc famlin data=bad; class g; " + c.model + " run;\n" +
                             "proc famlin data=good; class g; " + c.model + " run;\n";
    ASSERT_EQ(Run(prog), 0) << Log();
    EXPECT_TRUE(Logged(500, c.note, 2));
    const auto* info = Table("ModelInfo", 0, 2);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::stod(Entry(*info, "Observations Used")), 22);
    EXPECT_EQ(std::stod(Entry(*info, "Number Of Invalid Responses")), 2);
    const auto* bad = Table("ParameterEstimates", 0, 2);
    const auto* good = Table("ParameterEstimates", 0, 3);
    ASSERT_NE(bad, nullptr);
    ASSERT_NE(good, nullptr);
    for (size_t j = 0; j < (*good)["rows"].size(); ++j)
      EXPECT_EQ(Num(*bad, j, "Estimate"), Num(*good, j, "Estimate")) << j;
  }
}

TEST_F(Paths, GroupWithoutUsableObservationsIsSkipped) {
  const std::string prog = data_step("by", [](size_t i, std::vector<std::string>& r) {
                             r.push_back(i < 12 ? "1" : "2");
                             if (i < 12) r[kY] = ".";
                             return true;
                           }, "grp") +
                           "proc famlin data=by;\n  by grp;\n  model y = x1 / dist=poisson;\nrun;\n";
  ASSERT_EQ(Run(prog), 4) << Log();
  EXPECT_TRUE(Logged(500, 161));
  EXPECT_EQ(TableCount("ModelInfo"), 1);
  EXPECT_EQ(TableCount("ParameterEstimates"), 1);
  const auto* info = Table("ModelInfo");
  EXPECT_EQ(std::stod(Entry(*info, "Observations Used")), 12);
}

// A statement or BY group that the procedure sets aside is logged and ends
// only itself: the other statements' tables and the OUTPUT data set of the
// groups fitted are kept and the step ends with the warnings code (a
// CONTRAST whose effect is not in the model, one that is not estimable, a
// group whose binomial response has three levels, LSMEANS of the
// cumulative model, an LSMEANS effect that is not in the model, ALPHA=
// replaced by its default).
TEST_F(Paths, SetAsideStatementsAndGroupsKeepTheRest) {
  const std::string by = data_step("by", [](size_t i, std::vector<std::string>& r) {
    r.push_back(i < 12 ? "1" : "2");
    r.push_back(i < 12 ? r[kYb] : r[kG]);
    return true;
  }, "grp r");
  struct Case {
    std::string program;
    int exit, message;
    const char* table;
    int tables;   // of that name
    size_t rows;  // of the first, or 0 for any
  };
  const Case cases[] = {
      {shared_data() + "proc famlin data=d;\n  class g;\n  model y = x1 / dist=poisson;\n"
                       "  contrast 'absent' g 1 -1;\n  contrast 'slope' x1 1;\n  output out=o pred=p;\nrun;\n",
       4, 134, "Contrasts", 1, 2},
      {shared_data() + "proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson;\n"
                       "  contrast 'level' g 1 0 0;\n  contrast 'slope' x1 1;\n  output out=o pred=p;\nrun;\n",
       4, 125, "Contrasts", 1, 2},
      {by + "proc famlin data=by;\n  by grp;\n  model r = x1 / dist=binomial;\n  output out=o pred=p;\nrun;\n", 4, 511,
       "ParameterEstimates", 1, 0},
      {shared_data() + "proc famlin data=d;\n  class g;\n  model t = g / dist=multinomial;\n  lsmeans g;\n"
                       "  output out=o pred=p;\nrun;\n",
       4, 574, "LSMeans", 0, 0},
      // An LSMEANS effect that is not in the model; the model's effect
      // keeps its three LS-means.
      {shared_data() + "proc famlin data=d;\n  class g;\n  model y = g / dist=poisson;\n  lsmeans x1 g;\n"
                       "  output out=o pred=p;\nrun;\n",
       4, 134, "LSMeans", 1, 3},
      // ALPHA=0 replaced by 0.05.
      {shared_data() + "proc famlin data=d;\n  model y = x1 / dist=poisson alpha=0;\n  output out=o pred=p;\nrun;\n",
       4, 121, "ParameterEstimates", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Run(c.program), c.exit) << Log();
    EXPECT_TRUE(Logged(500, c.message)) << Log();
    ASSERT_EQ(TableCount(c.table), c.tables) << Listing();
    if (c.rows > 0) {
      EXPECT_EQ((*Table(c.table))["rows"].size(), c.rows);
    }
    EXPECT_GT(Csv("o.csv").size(), 12u);
  }
}

// LSMEANS with CL and ALPHA=0: each LS-mean's limits use 0.05, with the
// warning at each (its differences take 0.05 without one).
TEST_F(Paths, LsmeansAlphaZeroIsReplacedAtEachLsmean) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d;\n  class g;\n  model y = g / dist=poisson;\n"
                                "  lsmeans g / cl diff alpha=0;\nrun;\n"),
            4)
      << Log();
  const auto* lsm = Table("LSMeans");
  ASSERT_NE(lsm, nullptr) << Log();
  ASSERT_EQ((*lsm)["rows"].size(), 3u);
  int warnings = 0;
  for (const auto& e : Step()["log"]) warnings += e["set"] == 500 && e["number"] == 121;
  EXPECT_EQ(warnings, 3);
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(Num(*lsm, j, "Alpha"), 0.05);
    EXPECT_TRUE(Close(Num(*lsm, j, "UpperCL") - Num(*lsm, j, "Estimate"), 1.959963984540054 * Num(*lsm, j, "StdErr"),
                      1e-12));
  }
  EXPECT_EQ(Num(*Table("LSMeanDiffs"), 0, "Alpha"), 0.05);
}

// Fits that stop short of convergence keep their last iterate: at the
// iteration limit, or where the Hessian is not positive definite (its
// estimates then have no standard errors), the fit criteria and the
// estimates are shown; a fit that cannot evaluate its likelihood at its
// start has no iterate and shows its status only. The step ends with the
// warnings code.
TEST_F(Paths, FitsThatStopShortShowTheirStatus) {
  struct Case {
    const char* name;
    const char* program;
    int status;
    std::vector<int> messages;
    bool estimates;
  };
  const std::string sep =
      "data s;\n  input x y;\n  datalines;\n1 0\n2 0\n3 1\n3 0\n4 1\n5 1\n;\nrun;\n";
  const std::vector<Case> cases = {
      {"iteration_limit", "proc famlin data=d; class g; model z = x1 x2 g / dist=gamma maxiter=1; run;\n", 2,
       {16, 51, 720}, true},
      {"quasi_complete_separation", "proc famlin data=s desc; model y = x / dist=binomial; run;\n", 1, {18, 51, 730},
       true},
      {"start_outside_the_link", "proc famlin data=d; class g; model z = x1 x2 g / dist=ig; run;\n", 3, {100, 51, 740},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(shared_data() + sep + c.program), 4) << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << Listing();
    EXPECT_EQ(Num(*status, 0, "Status"), c.status);
    for (int m : c.messages) EXPECT_TRUE(Logged(500, m)) << m;
    EXPECT_EQ(Table("ModelFit") != nullptr, c.estimates);
    const auto* pe = Table("ParameterEstimates");
    ASSERT_EQ(pe != nullptr, c.estimates);
    if (pe == nullptr) continue;
    for (size_t j = 0; j + 1 < (*pe)["rows"].size(); ++j) EXPECT_TRUE(std::isfinite(Num(*pe, j, "Estimate"))) << j;
    if (c.status == 1) {
      // The last point of the separated fit: far out, without errors.
      EXPECT_GT(std::fabs(Num(*pe, 1, "Estimate")), 5);
      EXPECT_EQ(Num(*pe, 1, "StdErr"), 0);
      EXPECT_EQ(Num(*pe, 1, "DF"), 0);
      EXPECT_TRUE(std::isnan(Num(*pe, 1, "ChiSq")));
    }
  }
  EXPECT_EQ(Listing().find("NaN"), std::string::npos) << Listing();
}

// A fit stopped at MAXITER=1 reports its last iterate, against its first
// step written out in R (tests/reference/famlin_stopped.R): the fit
// criteria, the estimates with their Wald limits, the covariance, the last
// gradient and Hessian and the OUTPUT data set there, and under DSCALE the
// same scaled by the dispersion at that point. What needs a converged fit
// is left out: the likelihood-ratio limits, the Type 3 analysis, LSMEANS,
// ESTIMATE and CONTRAST. MAXITER=0 takes the step all the same.
TEST_F(Paths, FitStoppedAtTheIterationLimitReportsItsLastIterate) {
  using namespace famlin_stopped_ref;
  const std::string model = std::string("proc famlin data=d;\n  class g;\n  model y = x1 g / dist=poisson ") +
                            kPoissonStart + " covb itprint type3 lrci";
  const std::string rest = ";\n  lsmeans g;\n  estimate 'x1' x1 1;\n  contrast 'g' g 1 -1;\n"
                           "  output out=o xbeta=xb p=p stdxbeta=sx;\nrun;\n";
  for (const auto& [limit, dscale] : {std::pair{"maxiter=1", false}, {"maxiter=1", true}, {"maxiter=0", false}}) {
    SCOPED_TRACE(std::string(limit) + (dscale ? " dscale" : ""));
    ASSERT_EQ(Run(shared_data() + model + " " + limit + (dscale ? " dscale" : "") + rest), 4) << Log();
    EXPECT_TRUE(Logged(500, 16));
    EXPECT_TRUE(Logged(500, 162));
    EXPECT_NE(Log().find("(" + std::string(limit).replace(0, 7, "MAXITER") + ")"), std::string::npos) << Log();
    const auto* status = Table("ConvergenceStatus");
    const auto* fit = Table("ModelFit");
    const auto* pe = Table("ParameterEstimates");
    const auto* cov = Table("CovB");
    ASSERT_NE(status, nullptr) << Listing();
    ASSERT_NE(fit, nullptr) << Listing();
    ASSERT_NE(pe, nullptr);
    ASSERT_NE(cov, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 2);
    const double phi = dscale ? kPoissonDispersion : 1.0;
    const double criteria[] = {kPoissonDeviance, kPoissonDeviance / phi, kPoissonPearson, kPoissonPearson / phi,
                               kPoissonLogLik / phi};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_TRUE(Close(Num(*fit, i, "Value"), criteria[i], 1e-12)) << i;
      if (i < 4) {
        EXPECT_EQ(Num(*fit, i, "DF"), kPoissonDf) << i;
      }
    }
    const double z = 1.959963984540054;
    const size_t rows[] = {0, 1, 2, 3};  // g=3 (row 4) is aliased
    for (size_t j : rows) {
      const double se = kPoissonSe[j] * std::sqrt(phi);
      EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kPoissonBeta[j], 1e-12)) << j;
      EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), se, 1e-10)) << j;
      EXPECT_TRUE(Close(Num(*pe, j, "LowerCL"), kPoissonBeta[j] - z * se, 1e-10, 1e-12)) << j;
      EXPECT_TRUE(Close(Num(*pe, j, "ChiSq"), std::pow(kPoissonBeta[j] / se, 2), 1e-9)) << j;
      for (size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(Close(Num(*cov, j, "Prm" + std::to_string(k + 1)), kPoissonCov[j * 4 + k] * phi, 1e-9, 1e-14))
            << j << "," << k;
    }
    EXPECT_EQ(Num(*pe, 4, "StdErr"), 0);
    EXPECT_TRUE(Close(Num(*pe, 5, "Estimate"), std::sqrt(phi), 1e-12));  // the scale row
    // The gradient and Hessian of the last iterate (at unit dispersion).
    if (!dscale) {
      const auto* gh = Table("LastGradHess");
      ASSERT_NE(gh, nullptr);
      for (size_t k = 0; k < 4; ++k) {
        const std::string col = "Prm" + std::to_string(k + 1);
        EXPECT_TRUE(Close(Num(*gh, 0, col), kPoissonGrad[k], 1e-10)) << k;
        for (size_t r = 0; r < 4; ++r) EXPECT_TRUE(Close(Num(*gh, r + 1, col), kPoissonHess[r * 4 + k], 1e-10, 1e-12));
      }
    }
    for (const char* absent : {"LRCI", "Type3", "LSMeans", "Estimates", "Contrasts"})
      EXPECT_EQ(Table(absent), nullptr) << absent;
    EXPECT_EQ(Listing().find("Likelihood Ratio"), std::string::npos);
    // OUTPUT at the last iterate, one row per observation.
    const auto csv = Csv("o.csv");
    ASSERT_EQ(csv.size(), 25u);
    const auto at = [&](const std::string& name) {
      return static_cast<size_t>(std::find(csv[0].begin(), csv[0].end(), name) - csv[0].begin());
    };
    for (size_t i = 0; i < 24; ++i) {
      EXPECT_TRUE(Close(std::stod(csv[i + 1][at("xb")]), kPoissonXbeta[i], 1e-12, 1e-14)) << i;
      EXPECT_TRUE(Close(std::stod(csv[i + 1][at("p")]), kPoissonMean[i], 1e-12)) << i;
      EXPECT_TRUE(Close(std::stod(csv[i + 1][at("sx")]), kPoissonStdXbeta[i] * std::sqrt(phi), 1e-9)) << i;
    }
  }
}

// The last iterate of a negative binomial fit stopped at MAXITER=1 is the
// point of its joint Newton step over the coefficients and ln k, with the
// log-likelihood, the deviance and the regression parameters' standard
// errors there; under NOINT the intercept's Lagrange statistic at the last
// iterate adjusts its score for the other columns' (after a halved step).
// Both against R (tests/reference/famlin_stopped.R).
TEST_F(Paths, StoppedNegativeBinomialAndNoInterceptFits) {
  using namespace famlin_stopped_ref;
  ASSERT_EQ(Run(std::string(famlin_negbin_ref::kQuine) + shared_data() +
                "proc famlin data=quine;\n  class eth;\n  model days = eth / dist=negbin maxiter=1 intercept=2.5 "
                "initial=0.3 0;\nrun;\nproc famlin data=d;\n  model y = x1 / dist=poisson noint maxiter=1 "
                "initial=0.5;\nrun;\n"),
            4)
      << Log();
  const auto* pe = Table("ParameterEstimates", 0, 2);
  const auto* fit = Table("ModelFit", 0, 2);
  ASSERT_NE(pe, nullptr) << Listing();
  ASSERT_NE(fit, nullptr);
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kNbBeta[j], 1e-12)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), kNbSe[j], 1e-10)) << j;
  }
  EXPECT_TRUE(Close(Num(*pe, 3, "Estimate"), kNbK, 1e-9));
  EXPECT_TRUE(Close(Num(*fit, 0, "Value"), kNbDeviance, 1e-10));
  EXPECT_TRUE(Close(Num(*fit, 4, "Value"), kNbLogLik, 1e-12));
  const auto* noint = Table("ParameterEstimates", 0, 3);
  const auto* lagrange = Table("LagrangeStatistics", 0, 3);
  ASSERT_NE(noint, nullptr);
  ASSERT_NE(lagrange, nullptr);
  EXPECT_TRUE(Close(Num(*noint, 1, "Estimate"), kNoIntBeta, 1e-12));
  EXPECT_TRUE(Close(Num(*lagrange, 0, "ChiSq"), kNoIntLagrange, 1e-9));
}

// A fit with its scale estimated by maximum likelihood fits the scale with
// the coefficients: stopped at MAXITER=1 it reports the point of its joint
// Newton step, the shape of the step (not the shape most likely at its
// coefficients) and the log-likelihood there (tests/reference/
// famlin_scoring.R). Its Type 1 sequence keeps the statistics of each
// nested fit stopped at MAXITER= (500/185) and goes on to the full model,
// whose row is the fit's 2 log L. A normal model that fits the data exactly
// still has its Type 1 table: the rows before the exact fit with their
// statistics, the rest without (500/190).
TEST_F(Paths, StoppedJointScaleAndType1Sequences) {
  using famlin_scoring_ref::kFisherLogLik;
  using famlin_scoring_ref::kFisherStep;
  using famlin_stopped_ref::kExactIntercept2LogLik;
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d;\n  class g;\n  model z = x1 g / dist=gamma link=log maxiter=1 "
                                "type1;\nrun;\n"),
            4)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  const auto* fit = Table("ModelFit");
  const auto* t1 = Table("Type1");
  ASSERT_NE(pe, nullptr) << Listing();
  ASSERT_NE(fit, nullptr);
  ASSERT_NE(t1, nullptr) << Listing();
  for (size_t j = 0; j < 4; ++j) EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kFisherStep[j], 1e-10, 1e-12)) << j;
  EXPECT_TRUE(Close(Num(*pe, 5, "Estimate"), kFisherStep[4], 1e-10)) << Listing();
  EXPECT_TRUE(Close(Num(*fit, 4, "Value"), kFisherLogLik, 1e-10));
  EXPECT_TRUE(Logged(500, 185)) << Log();
  EXPECT_FALSE(Logged(500, 162)) << Log();
  ASSERT_EQ((*t1)["rows"].size(), 3u);
  EXPECT_TRUE(Close(Num(*t1, 2, "Loglike2"), 2 * kFisherLogLik, 1e-10));
  for (size_t i = 1; i < 3; ++i) {
    const double diff = Num(*t1, i, "Loglike2") - Num(*t1, i - 1, "Loglike2");
    EXPECT_TRUE(Close(Num(*t1, i, "ChiSq"), std::max(0.0, diff), 1e-9, 1e-12)) << i;
    EXPECT_FALSE(std::isnan(Num(*t1, i, "ProbChiSq"))) << i;
  }

  ASSERT_EQ(Run("data p;\n  input x g y;\n  datalines;\n1 1 2\n2 2 4\n3 1 6\n4 2 8\n5 1 10\n6 2 12\n;\nrun;\n"
                "proc famlin data=p; class g; model y = x g / type1; run;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(500, 190)) << Log();
  const auto* exact = Table("Type1");
  ASSERT_NE(exact, nullptr) << Listing();
  ASSERT_EQ((*exact)["rows"].size(), 3u);
  EXPECT_TRUE(Close(Num(*exact, 0, "Loglike2"), kExactIntercept2LogLik, 1e-12));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(Num(*exact, i, "Loglike2"))) << i;
    EXPECT_TRUE(std::isnan(Num(*exact, i, "ChiSq"))) << i;
  }
}

// The cumulative logit model stopped at MAXITER=1: its last iterate after
// one Fisher scoring step from the cumulative proportions, against the step
// written out in R; the standard errors from the observed information
// there, or with EXPECTED from the expected one; the log-likelihood, the
// last gradient and Hessian and the OUTPUT probabilities there.
TEST_F(Paths, CumulativeFitStoppedAtTheIterationLimitReportsItsLastIterate) {
  using namespace famlin_stopped_ref;
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "expected" : "observed");
    ASSERT_EQ(Run(shared_data() + "proc famlin data=d;\n  model t = x1 x2 / dist=multinomial maxiter=1 itprint type3 lrci" +
                  (expected ? " expected" : "") + ";\n  output out=om p=p stdxbeta=sx;\nrun;\n"),
              4)
        << Log();
    const auto* status = Table("ConvergenceStatus");
    const auto* fit = Table("ModelFit");
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(status, nullptr) << Listing();
    ASSERT_NE(fit, nullptr) << Listing();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 2);
    EXPECT_TRUE(Close(Num(*fit, 0, "Value"), kCumLogLik, 1e-12));
    for (size_t j = 0; j < 6; ++j) {
      EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), kCumEstimate[j], 1e-11, 1e-13)) << j;
      EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), expected ? kCumSeExpected[j] : kCumSeObserved[j], 1e-10)) << j;
    }
    const auto* gh = Table("LastGradHess");
    ASSERT_NE(gh, nullptr);
    const char* names[] = {"Intercept1", "Intercept2", "Intercept3", "Intercept4", "Prm1", "Prm2"};
    for (size_t k = 0; k < 6; ++k) {
      EXPECT_TRUE(Close(Num(*gh, 0, names[k]), kCumGrad[k], 1e-10, 1e-12)) << k;
      for (size_t r = 0; r < 6; ++r) EXPECT_TRUE(Close(Num(*gh, r + 1, names[k]), kCumHess[r * 6 + k], 1e-10, 1e-12));
    }
    EXPECT_EQ(Table("Type3"), nullptr);
    EXPECT_EQ(Table("LRCI"), nullptr);
    // Observation 1's rows: one per level but the last.
    const auto csv = Csv("om.csv");
    ASSERT_EQ(csv.size(), 1u + 24u * 4u);
    const auto at = [&](const std::string& name) {
      return static_cast<size_t>(std::find(csv[0].begin(), csv[0].end(), name) - csv[0].begin());
    };
    for (size_t l = 0; l < 4; ++l) {
      EXPECT_TRUE(Close(std::stod(csv[l + 1][at("p")]), kCumProb1[l], 1e-11)) << l;
      if (!expected) {
        EXPECT_TRUE(Close(std::stod(csv[l + 1][at("sx")]), kCumStdXbeta1[l], 1e-10)) << l;
      }
    }
  }
}

// A fit that stops by its parameter changes but not by the relative
// gradient criterion: status 2 and message 558; its estimates are shown,
// and the step ends with the warnings code.
TEST_F(Paths, GradientCriterionAboveConvH) {
  ASSERT_EQ(Run(shared_data() +
                "proc famlin data=d; class g; model y = x1 x2 g / dist=poisson converge=0.5 convh=1e-40; run;\n"),
            4)
      << Log();
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 2);
  EXPECT_TRUE(Logged(500, 558));
  EXPECT_NE(Table("ParameterEstimates"), nullptr);
  // The warning that follows must not say that no estimates are shown.
  EXPECT_TRUE(Logged(500, 51));
  EXPECT_EQ(Log().find("no estimates"), std::string::npos) << Log();
  // Nor speak of BY groups in a step without BY.
  EXPECT_EQ(Log().find("BY group"), std::string::npos) << Log();
}

// ITPRINT: the start (iteration 0) and one row per step, ending at the
// estimates and the final log-likelihood; no row repeats the one before.
// A scale estimated by maximum likelihood has its column (the dispersion k
// of the negative binomial): at every row the scale of the joint iterate,
// with the log-likelihood at the row's parameters and that scale, the last
// row the estimate of the parameter table.
TEST_F(Paths, IterationHistoryEndsAtTheEstimates) {
  struct Case {
    const char* model;
    size_t parms;
    bool scale;
  };
  const Case cases[] = {
      {"z = x1 g / dist=gamma link=log", 5, true}, {"z = x1 / link=log", 2, true},
      {"z = x1 g / dist=ig link=log", 5, true},    {"y = x1 / dist=negbin", 2, true},
      {"y = x1 g / dist=poisson", 5, false},
  };
  // x1 and z of the shared data, for the normal scale of every row.
  std::vector<double> x1, z;
  {
    std::istringstream in(famlin_proc_ref::kData);
    for (std::string line; std::getline(in, line);) {
      std::istringstream cells(line);
      std::vector<std::string> row;
      for (std::string c; cells >> c;) row.push_back(c);
      if (row.size() <= kZ || row[kX1] == "." || row[kZ] == ".") continue;
      x1.push_back(std::stod(row[kX1]));
      z.push_back(std::stod(row[kZ]));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g; model " + c.model + " itprint; run;\n"), 0) << Log();
    const auto* hist = Table("IterParms");
    const auto* pe = Table("ParameterEstimates");
    const auto* fit = Table("ModelFit");
    ASSERT_NE(hist, nullptr);
    ASSERT_NE(pe, nullptr);
    ASSERT_NE(fit, nullptr);
    const size_t last = (*hist)["rows"].size() - 1;
    EXPECT_EQ(Num(*hist, 0, "Iter"), 0);
    EXPECT_GE(last, 2u);
    EXPECT_TRUE(Close(Num(*hist, last, "Loglike"), Num(*fit, 4, "Value"), 1e-9));
    // One column per fitted parameter: the aliased g column has none.
    for (size_t j = 0; j < c.parms; ++j) {
      const std::string prm = "Prm" + std::to_string(j + 1);
      if (Num(*pe, j, "DF") == 0) {
        EXPECT_LT(Column(*hist, prm), 0) << j;
      } else {
        EXPECT_TRUE(Close(Num(*hist, last, prm), Num(*pe, j, "Estimate"), 1e-6, 1e-9)) << j;
      }
    }
    EXPECT_EQ(Column(*hist, "Scale") >= 0, c.scale);
    if (c.scale) {
      EXPECT_TRUE(Close(Num(*hist, last, "Scale"), Num(*pe, c.parms, "Estimate"), 1e-8)) << Listing();
    }
    for (size_t i = 1; i <= last; ++i) {
      bool moved = false;
      for (size_t j = 0; j < c.parms; ++j)
        moved = moved || Num(*hist, i, "Prm" + std::to_string(j + 1)) != Num(*hist, i - 1, "Prm" + std::to_string(j + 1));
      EXPECT_TRUE(moved) << "row " << i << " repeats row " << i - 1;
    }
    if (std::string(c.model) == "z = x1 / link=log") {
      // Each row: the joint iterate's sigma and the log-likelihood at its
      // coefficients and that sigma; the last row's sigma is the most
      // likely one at the estimates.
      for (size_t i = 0; i <= last; ++i) {
        const double b0 = Num(*hist, i, "Prm1"), b1 = Num(*hist, i, "Prm2"), s = Num(*hist, i, "Scale");
        double rss = 0;
        for (size_t k = 0; k < z.size(); ++k) rss += std::pow(z[k] - std::exp(b0 + b1 * x1[k]), 2);
        const double n = static_cast<double>(z.size());
        EXPECT_TRUE(Close(Num(*hist, i, "Loglike"), -n / 2 * std::log(2 * M_PI * s * s) - rss / (2 * s * s), 1e-9))
            << i;
        if (i == last) {
          EXPECT_TRUE(Close(s, std::sqrt(rss / n), 1e-9));
        }
      }
    }
    // The log-likelihood does not fall from one iterate to the next (with
    // the negative binomial's dispersion estimated apart it may).
    if (std::string(c.model).find("negbin") == std::string::npos) {
      for (size_t i = 1; i <= last; ++i) EXPECT_GE(Num(*hist, i, "Loglike"), Num(*hist, i - 1, "Loglike") - 1e-9) << i;
    }
  }
}

// SCORING=: the first steps use the expected information (Fisher scoring),
// the later ones the observed (Newton-Raphson); the first joint step of a
// gamma fit with the log link (its coefficients and its shape) against
// both steps written out in R. INITIAL= and
// INTERCEPT= start the fit (iteration 0 of the history) and leave its
// estimates where they were.
TEST_F(Paths, ScoringAndInitialValues) {
  using namespace famlin_scoring_ref;
  const std::string model = "proc famlin data=d; class g; model z = x1 g / dist=gamma link=log itprint";
  ASSERT_EQ(Run(shared_data() + model + " scoring=0; run;\n" + model + "; run;\n" + model +
                " initial=0.6 0.1 -0.2 intercept=0.3; run;\n"),
            0)
      << Log();
  const auto* newton = Table("IterParms", 0, 1);
  const auto* fisher = Table("IterParms", 0, 2);
  const auto* initial = Table("IterParms", 0, 3);
  ASSERT_NE(newton, nullptr);
  ASSERT_NE(fisher, nullptr);
  ASSERT_NE(initial, nullptr);
  const double given[] = {0.3, 0.6, 0.1, -0.2};
  for (size_t j = 0; j < 4; ++j) {
    const std::string prm = "Prm" + std::to_string(j + 1);
    EXPECT_TRUE(Close(Num(*newton, 0, prm), kStart[j], 1e-12, 1e-14)) << j;
    EXPECT_TRUE(Close(Num(*newton, 1, prm), kNewtonStep[j], 1e-12, 1e-14)) << j;
    EXPECT_TRUE(Close(Num(*fisher, 1, prm), kFisherStep[j], 1e-12, 1e-14)) << j;
    EXPECT_EQ(Num(*initial, 0, prm), given[j]) << j;
    if (j == 0) {
      // The shape, fitted with the coefficients: its start and its step.
      EXPECT_TRUE(Close(Num(*newton, 0, "Scale"), kStart[4], 1e-12));
      EXPECT_TRUE(Close(Num(*newton, 1, "Scale"), kNewtonStep[4], 1e-12));
      EXPECT_TRUE(Close(Num(*fisher, 1, "Scale"), kFisherStep[4], 1e-12));
    }
    EXPECT_TRUE(Close(Num(*Table("ParameterEstimates", 0, 3), j, "Estimate"),
                      Num(*Table("ParameterEstimates", 0, 1), j, "Estimate"), 1e-9, 1e-12))
        << j;
  }
}

// ID= labels the ObStats rows with a variable of the input: a numeric one
// by its value, a character one by its text.
TEST_F(Paths, ObservationStatisticsCarryTheIdVariable) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g; model y = x1 g / dist=poisson id=t obstats; run;\n" +
                famlin_negbin_ref::kQuine +
                "proc famlin data=quine; class sex; model days = sex / dist=poisson id=eth predicted; run;\n"),
            0)
      << Log();
  const auto* numeric = Table("ObStats", 0, 1);
  const auto* text = Table("ObStats", 0, 3);
  ASSERT_NE(numeric, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(QorRun::Column(*numeric, "t"), 1);
  EXPECT_EQ(Num(*numeric, 0, "t"), 2);  // t of the first observation
  EXPECT_EQ(Num(*numeric, 3, "t"), 4);
  EXPECT_EQ(Text(*text, 0, "eth"), "A");
}

// ITPRINT lists the iterations of every refit: the nested fits of TYPE1
// (the last one the full model), the Type 3 refits, the profile refits of
// LRCI and the likelihood-ratio CONTRAST refits, each row labelled by its
// fit; a refit's last row is the fit its statistic compares.
TEST_F(Paths, IterationTablesOfTheRefits) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g;\n  model y = x1 g / dist=poisson itprint type1 type3 lrci;\n"
                                "  contrast 'g12' g 1 -1 0;\nrun;\n"),
            0)
      << Log();
  const auto* fit = Table("ModelFit");
  const auto* type3 = Table("Type3");
  const auto* contrast = Table("Contrasts");
  ASSERT_NE(fit, nullptr);
  ASSERT_NE(type3, nullptr);
  ASSERT_NE(contrast, nullptr);
  const double logLik = Num(*fit, 4, "Value");
  // The last row of a label.
  auto last = [&](const nlohmann::json& t, const std::string& label) {
    size_t at = t["rows"].size();
    for (size_t i = 0; i < t["rows"].size(); ++i)
      if (Text(t, i, "Label") == label) at = i;
    return at;
  };
  const auto* nested = Table("IterParms");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(TableCount("IterParms"), 1);
  EXPECT_TRUE(Close(Num(*nested, last(*nested, "g"), "Loglike"), logLik, 1e-9));
  EXPECT_LT(last(*nested, "Intercept"), last(*nested, "x1"));
  const auto* refits = Table("IterType3");
  ASSERT_NE(refits, nullptr);
  for (size_t e = 0; e < 2; ++e) {
    const std::string effect = Text(*type3, e, "Source");
    EXPECT_TRUE(Close(Num(*refits, last(*refits, effect), "Loglike"), logLik - Num(*type3, e, "ChiSq") / 2, 1e-9))
        << effect;
  }
  const auto* contrasts = Table("IterContrasts");
  ASSERT_NE(contrasts, nullptr);
  const size_t row = last(*contrasts, "g12");
  EXPECT_TRUE(Close(Num(*contrasts, row, "Loglike"), logLik - Num(*contrast, 0, "ChiSq") / 2, 1e-9));
  EXPECT_TRUE(Close(Num(*contrasts, row, "Prm3"), Num(*contrasts, row, "Prm4"), 1e-12));  // held equal
  const auto* profile = Table("IterLRCI");
  ASSERT_NE(profile, nullptr);
  EXPECT_NE(last(*profile, "Prm2"), (*profile)["rows"].size());
  EXPECT_NE(Table("LRCI"), nullptr);
}

// ITPRINT's LastGradHess, titled by its label: the gradient (first row, 0
// at the estimates) and the Hessian of minus the log-likelihood over the
// estimated columns and the scale (sigma of the normal, nu of the gamma).
TEST_F(Paths, LastGradientAndHessian) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g; model z = x1 g / itprint; run;\n" +
                "proc famlin data=d; class g; model z = x1 g / dist=gamma itprint; run;\n"),
            0)
      << Log();
  const double* refs[] = {famlin_gradhess_ref::kNormal, famlin_gradhess_ref::kGamma};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto* t = Table("LastGradHess", 0, k + 1);
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), 6u);
    EXPECT_EQ((*t)["label"], "Last Evaluation Of The Gradient And Hessian");
    const char* cols[] = {"Prm1", "Prm2", "Prm3", "Prm4", "Scale"};
    for (size_t c = 0; c < 5; ++c) {
      EXPECT_LT(std::fabs(Num(*t, 0, cols[c])), 1e-9) << c;
      for (size_t r = 0; r < 5; ++r)
        EXPECT_TRUE(Close(Num(*t, r + 1, cols[c]), refs[k][r * 5 + c], 1e-7, 1e-6)) << r << "," << c;
    }
  }
}

// MAKE writes a table to a data set as well (the name quoted or not, in
// any case): its columns become the variables, its rows the observations.
TEST_F(Paths, MakeWritesTablesToDataSets) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g;\n  make 'ParameterEstimates' out=pe;\n"
                                "  make modelfit out=mf;\n  model y = x1 g / dist=poisson;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const auto rows = Csv("pe.csv");
  ASSERT_EQ(rows.size(), (*pe)["rows"].size() + 1) << Work("pe.csv");
  EXPECT_EQ(rows[0][0], "Parameter");
  EXPECT_EQ(rows[0][3], "Estimate");
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    EXPECT_EQ(rows[i + 1][0], Text(*pe, i, "Parameter"));
    EXPECT_EQ(std::stod(rows[i + 1][3]), Num(*pe, i, "Estimate")) << i;
  }
  EXPECT_EQ(Csv("mf.csv").size(), 6u);
}

// MAKE under BY: every row leads with its group's BY values, and a later
// group's longer texts are written whole (the first group's lengths cut
// "abcdefgh" to "abc" and the BY variables were missing).
TEST_F(Paths, MakeUnderByKeepsEachGroupsValuesAndTexts) {
  ASSERT_EQ(Run("data m; input b k $ c $ x y; datalines;\n"
                "1 u ab 1 2\n1 u ab 2 3\n1 u abc 3 5\n1 u abc 4 4\n"
                "2 vwxyz abcdefgh 1 1\n2 vwxyz abcdefgh 2 2\n2 vwxyz xy 3 4\n2 vwxyz xy 4 5\n;\nrun;\n"
                "proc famlin data=m; by b k; class c;\n  model y = c x / dist=poisson;\n  lsmeans c;\n"
                "  make 'LSMeans' out=ls;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("ls.csv");
  ASSERT_EQ(rows.size(), 5u) << Work("ls.csv");
  EXPECT_EQ(rows[0][0], "b");
  EXPECT_EQ(rows[0][1], "k");
  EXPECT_EQ(rows[0][3], "c");
  const char* const level[] = {"ab", "abc", "abcdefgh", "xy"};
  for (size_t i = 0; i < 4; ++i) {
    const auto* t = Table("LSMeans", static_cast<int>(i / 2));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rows[i + 1][0], i < 2 ? "1" : "2");
    EXPECT_EQ(rows[i + 1][1], i < 2 ? "u" : "vwxyz");
    EXPECT_EQ(rows[i + 1][3], level[i]);
    EXPECT_EQ(std::stod(rows[i + 1][4]), Num(*t, i % 2, "Estimate")) << i;
  }
}

// DSCALE with the negative binomial: k stays the ML estimate; every
// standard error grows by sqrt(deviance/df).
TEST_F(Paths, NegativeBinomialWithDscale) {
  const famlin_proc_ref::Case& c = famlin_negbin_ref::kCases[0];
  ASSERT_EQ(Run(std::string(famlin_negbin_ref::kQuine) +
                "proc famlin data=quine; class eth sex age lrn; model days = eth sex age lrn / dist=nb dscale; run;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates");
  const auto* fit = Table("ModelFit");
  ASSERT_NE(pe, nullptr);
  ASSERT_NE(fit, nullptr);
  const double df = 146 - 7, factor = std::sqrt(c.deviance / df);
  for (size_t j = 0; j < c.beta.size(); ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), c.beta[j], 1e-7, 1e-12)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), c.se[j] * factor, 1e-6, 1e-12)) << j;
  }
  EXPECT_TRUE(Close(Num(*pe, c.beta.size(), "Estimate"), c.scale, 1e-7));
  EXPECT_TRUE(Close(Num(*fit, 1, "Value"), df, 1e-9));  // the scaled deviance
  EXPECT_TRUE(Logged(500, 554));
}

// The histories of the refits: each titled after what it fits, its label
// column headed by what the label names, and one column per fitted
// parameter (the aliased g column has none; the LR limits of a model with
// an estimated scale show the scale once). Under REPEATED the independence
// fit that starts the GEE iterations prints no history of its own; the
// GEE histories head their covariance criterion and the log odds ratio
// information its pair column.
TEST_F(Paths, IterationHistoriesOfTheRefits) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g; model z = x1 g / itprint type3 lrci;\n"
                                "  contrast 'g12' g 1 -1 0;\nrun;\n"),
            0)
      << Log();
  struct Expect {
    const char* table;
    const char* title;
    const char* head;  // the Label column's heading, "" for none
  };
  for (const Expect& e : {Expect{"IterParms", "Iteration History For Parameter Estimates", ""},
                          Expect{"IterType3", "Iteration History For Type 3 Likelihood-Ratio Tests", "Effect"},
                          Expect{"IterContrasts", "Iteration History For Contrast Fits", "Contrast"},
                          Expect{"IterLRCI", "Iteration History For Likelihood-Ratio Confidence Limits", "Parameter"}}) {
    SCOPED_TRACE(e.table);
    const auto* t = Table(e.table);
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_EQ((*t)["label"], e.title);
    const int label = Column(*t, "Label");
    if (*e.head == '\0') {
      EXPECT_LT(label, 0);
    } else {
      ASSERT_GE(label, 0);
      EXPECT_EQ((*t)["columns"][static_cast<size_t>(label)]["label"], e.head);
    }
    EXPECT_GE(Column(*t, "Prm4"), 0);
    EXPECT_LT(Column(*t, "Prm5"), 0);  // the last level of g
    int scales = 0;
    for (const auto& c : (*t)["columns"]) scales += c["label"] == "Scale";
    EXPECT_EQ(scales, 1);
  }
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g n; model z = x1 g / itprint type3;\n"
                                "  repeated subject=n / type=exch;\nrun;\n"
                                "proc famlin data=d; class g n; model yb = x1 / dist=binomial;\n"
                                "  repeated subject=g / logor=fullclust;\nrun;\n"
                                "proc famlin data=d; class g n; model z = x1 / itprint maxiter=2;\n"
                                "  repeated subject=n / type=ml maxiter=2;\nrun;\n"),
            4)
      << Log();
  EXPECT_EQ(Table("IterParms", 0, 1), nullptr);
  EXPECT_NE(Table("IterParmsGEE", 0, 1), nullptr);
  const auto* type3 = Table("IterType3", 0, 1);
  ASSERT_NE(type3, nullptr) << Listing();
  EXPECT_EQ((*type3)["label"], "GEE Iteration History For Type 3 Score Tests");
  const auto* gee = Table("IterParmsGEE", 0, 3);
  ASSERT_NE(gee, nullptr) << Listing();
  const int conv = Column(*gee, "CovConv");
  ASSERT_GE(conv, 0);
  EXPECT_EQ((*gee)["columns"][static_cast<size_t>(conv)]["label"], "Covariance Convergence");
  const auto* logor = Table("GEELogORInfo", 0, 2);
  ASSERT_NE(logor, nullptr) << Listing();
  EXPECT_EQ((*logor)["columns"][static_cast<size_t>(Column(*logor, "Group"))]["label"], "Group");
}

// COVB and CORRB: the covariance of the estimates and its correlations,
// over the fitted parameters (the aliased column is no parameter).
TEST_F(Paths, CovarianceAndCorrelationTables) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g; model y = x1 x2 g / dist=poisson covb corrb; run;\n"), 0)
      << Log();
  const auto* cov = Table("CovB");
  const auto* corr = Table("CorrB");
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(cov, nullptr);
  ASSERT_NE(corr, nullptr);
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ((*cov)["rows"].size(), 5u);  // neither the aliased g column nor the fixed Poisson scale has a row
  EXPECT_TRUE(Close(Num(*cov, 0, "Prm2"), famlin_proc_ref::kPoissonCov[0], 1e-7));
  EXPECT_TRUE(Close(Num(*cov, 1, "Prm5"), famlin_proc_ref::kPoissonCov[1], 1e-7));
  EXPECT_TRUE(Close(Num(*cov, 3, "Prm5"), famlin_proc_ref::kPoissonCov[2], 1e-7));
  for (size_t j = 0; j < 5; ++j) {
    EXPECT_TRUE(Close(Num(*cov, j, "Prm" + std::to_string(j + 1)), std::pow(Num(*pe, j, "StdErr"), 2), 1e-12));
    EXPECT_TRUE(Close(Num(*corr, j, "Prm" + std::to_string(j + 1)), 1, 1e-12));
  }
  EXPECT_LT(Column(*cov, "Prm6"), 0);
  EXPECT_LT(Column(*corr, "Prm6"), 0);
  EXPECT_EQ((*corr)["rows"].size(), 5u);
}

// EXPECTED takes the covariance from the expected information (a
// non-canonical link differs); EMPIRICAL from the sandwich.
TEST_F(Paths, ExpectedAndEmpiricalCovariances) {
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; class g; model y/n = x1 x2 g / link=probit expected; run;\n" +
                "proc famlin data=d; class g; freq f; model y = x1 x2 g / dist=poisson empirical; run;\n"),
            0)
      << Log();
  const auto* probit = Table("ParameterEstimates", 0, 1);
  const auto* robust = Table("ParameterEstimates", 0, 2);
  ASSERT_NE(probit, nullptr);
  ASSERT_NE(robust, nullptr);
  for (size_t j = 0; j < 5; ++j) {
    EXPECT_TRUE(Close(Num(*probit, j, "StdErr"), famlin_proc_ref::kProbitExpectedSe[j], 1e-7)) << j;
    EXPECT_TRUE(Close(Num(*robust, j, "StdErr"), famlin_proc_ref::kPoissonRobustSe[j], 1e-7)) << j;
  }
}

// A user link (FWDLINK, INVLINK) and distribution (VARIANCE, DEVIANCE)
// written as the Poisson's reproduce the quasi-Poisson fit.
TEST_F(Paths, UserProgramsReproduceQuasiPoisson) {
  ASSERT_EQ(Run(shared_data() +
                "proc famlin data=d;\n  class g;\n  model y = x1 x2 g / pscale;\n"
                "  fwdlink eta = log(_MEAN_);\n  invlink mu = exp(_XBETA_);\n  variance v = _MEAN_;\n"
                "  deviance dv = 2 * (_RESP_ * log(max(_RESP_, 1e-300) / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n"),
            0)
      << Log();
  const auto* info = Table("ModelInfo");
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(pe, nullptr) << Log();
  EXPECT_EQ(Entry(*info, "Distribution"), "User");
  EXPECT_EQ(Entry(*info, "Link Function"), "User");
  for (size_t j = 0; j < 5; ++j) {
    EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), famlin_proc_ref::kQuasiPoissonBeta[j], 1e-7)) << j;
    EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), famlin_proc_ref::kQuasiPoissonSe[j], 1e-6)) << j;
  }
}

// User programs written as the textbooks write them, without guards,
// reproduce the quasi-Poisson and gamma fits (PSCALE: Pearson's dispersion,
// as glm's quasi families), and so do the built-in distributions; a
// program reads a data-set variable (the offset log t). Each evaluation
// sets every special symbol of its observation, so the program's other
// statements meet no fault.
TEST_F(Paths, UserProgramsAsWrittenAgreeWithGlm) {
  struct Case {
    const char* name;
    const char* statements;
    const double* beta;
    const double* se;
  };
  using namespace famlin_user_ref;
  const char* poisson = "model n = x1 x2 g / pscale;\n  fwdlink eta = log(_MEAN_);\n  invlink mu = exp(_XBETA_);\n"
                        "  variance v = _MEAN_;\n  deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\n";
  const char* gamma = "model z = x1 x2 g / pscale;\n  fwdlink eta = 1 / _MEAN_;\n  invlink mu = 1 / _XBETA_;\n"
                      "  variance v = _MEAN_ ** 2;\n  deviance dv = 2 * (-log(_RESP_ / _MEAN_) + (_RESP_ - _MEAN_) / _MEAN_);\n";
  const char* rate = "model n = x1 x2 g / pscale;\n  fwdlink eta = log(_MEAN_) - lt;\n  invlink mu = exp(_XBETA_ + lt);\n"
                     "  variance v = _MEAN_;\n  deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\n";
  const std::vector<Case> cases = {
      {"quasi_poisson", poisson, kQuasiPoissonBeta, kQuasiPoissonSe},
      {"poisson_pscale", "model n = x1 x2 g / dist=poisson pscale;\n", kQuasiPoissonBeta, kQuasiPoissonSe},
      {"gamma", gamma, kGammaBeta, kGammaSe},
      {"gamma_pscale", "model z = x1 x2 g / dist=gamma pscale;\n", kGammaBeta, kGammaSe},
      {"rate_from_a_data_set_variable", rate, kRateBeta, kRateSe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(shared_data() + "proc famlin data=d;\n  class g;\n  " + c.statements + "run;\n"), 0) << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << Log();
    for (size_t j = 0; j < 6; ++j) {
      EXPECT_TRUE(Close(Num(*pe, j, "Estimate"), c.beta[j], 1e-9, 1e-12)) << j;
      EXPECT_TRUE(Close(Num(*pe, j, "StdErr"), c.se[j], 1e-9, 1e-12)) << j;
    }
    EXPECT_FALSE(Logged(139, 14) || Logged(139, 15)) << Log();
  }
}

// A run-time fault of a program in one observation (log 0 of a zero
// count in the deviance) is noted by the compiler with its count; the fit
// that needs the value fails, the step ends with the warnings code.
TEST_F(Paths, UserProgramFaultInOneObservation) {
  Run(shared_data() +
      "proc famlin data=d;\n  class g;\n  model y = x1 x2 g;\n  fwdlink eta = log(_MEAN_);\n"
      "  invlink mu = exp(_XBETA_);\n  variance v = _MEAN_;\n"
      "  deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n");
  EXPECT_EQ(Step()["exit"], 4) << Log();
  EXPECT_TRUE(Logged(139, 14) || Logged(139, 15)) << Log();
  EXPECT_TRUE(Logged(139, 17)) << Log();
  EXPECT_TRUE(Logged(500, 100));
  const auto* status = Table("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 3);
}

TEST_F(Paths, UserProgramErrors) {
  struct Case {
    const char* name;
    const char* statements;
    int exit;
    int message;
    int set = 500;
  };
  const std::vector<Case> cases = {
      // The only BY group is not fitted: the step fitted nothing and fails.
      {"link_without_inverse", "fwdlink eta = log(_MEAN_);", 1008, 105},
      // DIST= would take precedence over the programs: without it, both are needed.
      {"variance_without_deviance", "variance v = _MEAN_; model y = x1;", 1008, 104},
      {"link_without_mean", "fwdlink eta = log(y); invlink mu = exp(_XBETA_);", 2000, 167},
      {"two_links", "fwdlink a = log(_MEAN_); fwdlink b = _MEAN_; invlink mu = exp(_XBETA_);", 2000, 163},
      {"statement_keyword_as_variable", "fwdlink eta = log(_MEAN_) * freq; invlink mu = exp(_XBETA_);", 2000, 557},
      {"class_variable_read", "class g; fwdlink eta = log(_MEAN_) + 0 * g; invlink mu = exp(_XBETA_);", 2000, 305},
      // A derivative in the mean that the compiler cannot form (of a
      // function in its shape argument): its error ends the step.
      {"link_derivative_not_formed", "fwdlink eta = log(_MEAN_) + 0 * probgam(1, _MEAN_); invlink mu = exp(_XBETA_);",
       2000, 22, 139},
      {"variance_derivative_not_formed",
       "variance v = _MEAN_ + 0 * probgam(1, _MEAN_); deviance d = 2 * (_RESP_ - _MEAN_) ** 2; model y = x1;", 2000, 22,
       139},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(shared_data() + "proc famlin data=d; model y = x1 / dist=poisson; " + c.statements + " run;\n");
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    EXPECT_TRUE(Logged(c.set, c.message));
    EXPECT_EQ(Table("ParameterEstimates"), nullptr);
  }
}

TEST_F(Paths, StatementErrorsEndTheStep) {
  struct Case {
    const char* name;
    const char* proc;
    int exit;
    int message;
  };
  const std::vector<Case> cases = {
      {"no_model", "proc famlin data=d; class g; run;\n", 3000, 73},
      {"cumulative_link_not_multinomial", "proc famlin data=d; model y = x1 / dist=poisson link=clogit; run;\n", 2000, 587},
      {"character_response_not_ordered",
       "proc famlin data=c; model r = x1 / dist=poisson; run;\n", 2000, 510},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(shared_data() + data_step("c", [](size_t, std::vector<std::string>& r) {
          r.push_back("a");
          return true;
        }, "r $") + c.proc);
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    EXPECT_TRUE(Logged(500, c.message));
    EXPECT_EQ(Table("ParameterEstimates"), nullptr);
  }
}

TEST_F(Paths, ThreeLevelBinomialResponseEndsTheGroup) {
  // The only group: the step fitted nothing and fails.
  ASSERT_EQ(Run(shared_data() + "proc famlin data=d; model g = x1 / dist=binomial; run;\n"), 255) << Log();
  EXPECT_TRUE(Logged(500, 511));
  EXPECT_TRUE(Logged(500, 995));
  EXPECT_EQ(Table("ConvergenceStatus"), nullptr);
  EXPECT_EQ(Table("ParameterEstimates"), nullptr);
}

// A value the step replaces, or a statement it sets aside, is a warning:
// the step runs with the replacement and ends with the warnings code.
TEST_F(Paths, ReplacedValuesAreWarnings) {
  struct Case {
    const char* name;
    const char* statements;
    int message;
  };
  const std::vector<Case> cases = {
      {"scale_not_positive", "model y = x1 / dist=poisson scale=0;\n", 186},
      {"model_singular_out_of_range", "model y = x1 / dist=poisson singular=2;\n", 592},
      {"contrast_singular_out_of_range", "class g;\n model y = g / dist=poisson;\n contrast 'c' g 1 -1 0 / singular=2;\n",
       592},
      {"second_output", "model y = x1 / dist=poisson;\n output out=o1 p=p;\n output out=o2 p=p;\n", 575},
      {"alpha_out_of_range", "model y = x1 / dist=poisson alpha=0;\n", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(shared_data() + "proc famlin data=d;\n " + c.statements + "run;\n");
    EXPECT_EQ(Step()["exit"], 4) << Log();
    bool warned = false;
    for (const auto& e : Step()["log"])
      warned = warned || (e["set"] == 500 && e["number"] == c.message && e["class"] == "WARNING");
    EXPECT_TRUE(warned) << Log();
    EXPECT_NE(Table("ParameterEstimates"), nullptr);
  }
}

// A model whose work space is beyond the memory (a CLASS effect of 100,000
// levels: six dense matrices over 100,001 columns, for the cumulative
// model its 100,000 and its six intercepts) is refused at once with the size it needs,
// computed without overflow, with or without a memory limit.
TEST_F(Paths, WorkSpaceBeyondMemoryIsRefusedWithItsSize) {
  std::string data = "data big;\n  input g y;\n  datalines;\n";
  for (int i = 0; i < 100000; ++i) data += std::to_string(i) + " " + std::to_string(1 + i % 7) + "\n";
  data += ";\nrun;\n";
  struct Case {
    const char* name;
    const char* model;
    double columns;
    const char* option;
  };
  const std::vector<Case> cases = {{"poisson", "model y = g / dist=poisson;", 100001, ""},
                                   {"multinomial", "model y = g / dist=multinomial;", 100006, ""},
                                   {"limited", "model y = g;", 100001, "--option MEMSIZE=2G"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(data + "proc famlin data=big;\n  class g;\n  " + c.model + "\nrun;\n", c.option), 255) << Log();
    EXPECT_EQ(Step()["exit"], 1016);
    bool sized = false;
    for (const auto& e : Step()["log"])
      if (e["set"] == 100 && e["number"] == 10)
        sized = e["text"].get<std::string>().find(std::to_string(static_cast<long long>(6 * 8 * c.columns * c.columns))) !=
                std::string::npos;
    EXPECT_TRUE(sized) << Log();
  }
}

// The estimates table says what it shows: likelihood-ratio limits (LRCI)
// under a likelihood-ratio heading, Wald limits under the plain one, and
// after REPEATED the independence fit that starts the GEE fit under a label
// of its own, in the JSON and in the listing.
TEST_F(Paths, EstimateHeadingsSayWhatTheyShow) {
  struct Case {
    const char* name;
    const char* statements;
    bool lr;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"wald", "model y = x1 / dist=poisson;", false, "Analysis Of Parameter Estimates"},
      {"lrci", "model y = x1 / dist=poisson lrci;", true, "Analysis Of Parameter Estimates"},
      {"lrci_multinomial", "model g = x1 / dist=multinomial lrci;", true, "Analysis Of Parameter Estimates"},
      {"repeated", "class g;\n model y = x1 / dist=poisson;\n repeated subject=g;", false,
       "Analysis Of Initial Parameter Estimates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(shared_data() + "proc famlin data=d;\n " + c.statements + "\nrun;\n"), 0) << Log();
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ((*pe)["label"], c.label);
    for (const char* col : {"LowerCL", "UpperCL"}) {
      const std::string label = (*pe)["columns"][static_cast<size_t>(Column(*pe, col))]["label"];
      EXPECT_EQ(label.find("Likelihood Ratio") != std::string::npos, c.lr) << label;
    }
    EXPECT_EQ(Listing().find("Ratio") != std::string::npos, c.lr);
    EXPECT_NE(Listing().find(c.label), std::string::npos);
  }
}

TEST_F(Paths, TheLastModelStatementIsFitted) {
  // The first is set aside with a warning.
  ASSERT_EQ(Run(shared_data() +
                "proc famlin data=d; model z = x1; model y = x1 x2 / dist=poisson; run;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(500, 182));
  const auto* info = Table("ModelInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Entry(*info, "Distribution"), "Poisson");
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ((*pe)["rows"].size(), 4u);  // Intercept, x1, x2, Scale
}

// AGGREGATE= groups the records into subpopulations for the fit
// statistics; the estimates stay those of the single records.
TEST_F(Paths, AggregateFitStatisticsComeFromSubpopulations) {
  // The housing rows with the two-level response e = (sat = 1).
  std::string two = famlin_cumulative_ref::kHousing;
  two.replace(two.find("input sat"), 9, "input e");
  for (size_t at = two.find("datalines;\n") + 11; at < two.size() && two[at] != ';'; at = two.find('\n', at) + 1)
    two[at] = two[at] == '1' ? '1' : '0';
  two.replace(two.find("data housing"), 12, "data two");
  const std::string by = "class infl type cont; freq freq;";
  const std::string prog = std::string(famlin_cumulative_ref::kHousing) + two +
                           "proc famlin data=two desc; " + by +
                           " model e = infl type cont / dist=bin aggregate=(infl type cont) dscale; run;\n" +
                           "proc famlin data=two desc; " + by + " model e = infl type cont / dist=bin; run;\n" +
                           "proc famlin data=housing; " + by +
                           " model sat = infl type cont / dist=mult aggregate=(infl type cont); run;\n" +
                           "proc famlin data=housing; " + by + " model sat = infl type cont / dist=mult; run;\n" +
                           "proc famlin data=two desc; " + by +
                           " model e = infl type cont / dist=bin aggregate=infl dscale type3; run;\n";
  ASSERT_EQ(Run(prog), 0) << Log();
  using namespace famlin_aggregate_ref;
  const auto* agg = Table("ParameterEstimates", 0, 2);
  const auto* single = Table("ParameterEstimates", 0, 3);
  const auto* fit = Table("ModelFit", 0, 2);
  ASSERT_NE(agg, nullptr) << Log();
  ASSERT_NE(single, nullptr);
  ASSERT_NE(fit, nullptr);
  const size_t rows[] = {0, 1, 2, 4, 5, 6, 8};
  for (size_t j = 0; j < 7; ++j) {
    EXPECT_TRUE(Close(Num(*agg, rows[j], "Estimate"), kBinBeta[j], 1e-7)) << j;
    EXPECT_TRUE(Close(Num(*agg, rows[j], "StdErr"), kBinSeDscale[j], 1e-7)) << j;
    EXPECT_TRUE(Close(Num(*single, rows[j], "Estimate"), Num(*agg, rows[j], "Estimate"), 1e-12)) << j;
  }
  EXPECT_TRUE(Close(Num(*fit, 0, "Value"), kBinDeviance, 1e-7));
  EXPECT_TRUE(Close(Num(*fit, 2, "Value"), kBinPearson, 1e-7));
  EXPECT_EQ(Num(*fit, 0, "DF"), kBinDf);
  EXPECT_TRUE(Close(Num(*fit, 1, "Value"), kBinDf, 1e-9));  // scaled by deviance/df
  EXPECT_TRUE(Close(Num(*agg, 10, "Estimate"), std::sqrt(kBinDeviance / kBinDf), 1e-7));  // the scale
  const auto* cumFit = Table("ModelFit", 0, 4);
  const auto* cumAgg = Table("ParameterEstimates", 0, 4);
  const auto* cumSingle = Table("ParameterEstimates", 0, 5);
  ASSERT_NE(cumFit, nullptr);
  ASSERT_NE(cumAgg, nullptr);
  ASSERT_NE(cumSingle, nullptr);
  ASSERT_EQ((*cumFit)["rows"].size(), 5u);
  EXPECT_TRUE(Close(Num(*cumFit, 0, "Value"), kCumDeviance, 1e-7));
  EXPECT_TRUE(Close(Num(*cumFit, 2, "Value"), kCumPearson, 1e-7));
  EXPECT_EQ(Num(*cumFit, 0, "DF"), kCumDf);
  EXPECT_EQ((*Table("ModelFit", 0, 5))["rows"].size(), 1u);
  for (size_t j = 0; j < (*cumSingle)["rows"].size(); ++j)
    EXPECT_EQ(Num(*cumAgg, j, "Estimate"), Num(*cumSingle, j, "Estimate")) << j;
  // Subpopulations of infl alone differ in their design (563): the fit is
  // that of the single observations, where DSCALE does not apply, so the
  // scale is held at 1 (179) and the Type 3 tests have no F form.
  EXPECT_TRUE(Logged(500, 563, 6));
  EXPECT_TRUE(Logged(500, 179, 6));
  EXPECT_FALSE(Logged(500, 181, 6));
  const auto* held = Table("ParameterEstimates", 0, 6);
  const auto* t3 = Table("Type3", 0, 6);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(t3, nullptr);
  EXPECT_EQ(Num(*held, 10, "Estimate"), 1);
  EXPECT_EQ(Column(*t3, "FValue"), -1);
  for (size_t j = 0; j < 7; ++j) EXPECT_EQ(Num(*held, rows[j], "Estimate"), Num(*single, rows[j], "Estimate")) << j;
}

}  // namespace

namespace {

// Degenerate data and designs: each program's step ends as written, logs
// its messages, never prints NaN, and passes its own check.
TEST_F(Paths, DegenerateDataAndDesigns) {
  struct Case {
    const char* name;
    std::string program;
    int exit;
    std::vector<int> messages;
    std::function<void()> check;
  };
  const std::string exact = "data p;\n  input x y;\n  datalines;\n1 2\n2 4\n3 6\n4 8\n;\nrun;\n";
  const std::string gee = "data h;\n  input id x y;\n  datalines;\n1 0.5 2\n2 1.1 3\n1 1.9 2\n2 3.0 6\n3 2.2 4\n3 1.2 1\n;\nrun;\n";
  const std::vector<Case> cases = {
      // FREQ values whose total passes 2^31: 6000000001 - 2 residual df.
      {"frequency_total_above_int32",
       "data a;\n  input x y f;\n  datalines;\n1 2 3000000000\n2 3 3000000000\n3 5 1\n;\nrun;\n"
       "proc famlin data=a; freq f; model y = x / dist=poisson; run;\n",
       0, {}, [this] {
         const auto* fit = Table("ModelFit");
         ASSERT_NE(fit, nullptr);
         EXPECT_EQ(Num(*fit, 0, "DF"), 5999999999.0);
       }},
      // A gamma response at the bottom of the double range: the profile
      // searches end (the gamma shape's Newton steps stay finite); those
      // stopped at the iteration limit end the step with the warnings code
      // and show the last point reached.
      {"gamma_limits_at_the_double_range",
       "data g;\n  input x y;\n  datalines;\n1 1e-320\n2 3\n3 2\n4 5\n5 4\n;\nrun;\n"
       "proc famlin data=g; model y = x / dist=gamma link=log lrci; run;\n",
       4, {132}, [this] {
         const auto* pe = Table("ParameterEstimates");
         ASSERT_NE(pe, nullptr);
         for (size_t j = 0; j < 2; ++j) {
           EXPECT_FALSE(std::isnan(Num(*pe, j, "LowerCL"))) << j;
           EXPECT_FALSE(std::isnan(Num(*pe, j, "UpperCL"))) << j;
         }
       }},
      {"every_column_aliased",
       "data z;\n  input x y;\n  datalines;\n0 1\n0 2\n0 3\n;\nrun;\nproc famlin data=z; model y = x / noint; run;\n",
       1008, {579}, [this] { EXPECT_EQ(Table("ParameterEstimates"), nullptr); }},
      // An exact fit: the ML scale vanishes; criteria at unit scale, no
      // log likelihood, standard errors 0, no analyses.
      {"exact_normal_fit", exact + "proc famlin data=p; model y = x / type3 lrci; run;\n", 4, {190},
       [this] {
         const auto* fit = Table("ModelFit");
         const auto* pe = Table("ParameterEstimates");
         ASSERT_NE(fit, nullptr);
         ASSERT_NE(pe, nullptr);
         EXPECT_EQ(Num(*fit, 1, "Value"), 0);
         EXPECT_TRUE(std::isnan(Num(*fit, 4, "Value")));
         EXPECT_TRUE(Close(Num(*pe, 1, "Estimate"), 2, 1e-12));
         EXPECT_EQ(Num(*pe, 1, "StdErr"), 0);
         EXPECT_EQ(Num(*pe, 2, "Estimate"), 0);
         EXPECT_EQ(Table("Type3"), nullptr);
       }},
      // As many observations as parameters: the scale is held at 1 (the
      // normal log likelihood of zero residuals at sigma 1: -n ln sqrt(2 pi)).
      {"saturated_normal_fit",
       "data s;\n  input x y;\n  datalines;\n1 2\n2 5\n;\nrun;\nproc famlin data=s; model y = x / dscale; run;\n", 0, {94},
       [this] {
         const auto* fit = Table("ModelFit");
         const auto* pe = Table("ParameterEstimates");
         ASSERT_NE(fit, nullptr);
         ASSERT_NE(pe, nullptr);
         EXPECT_EQ(Num(*fit, 0, "DF"), 0);
         EXPECT_TRUE(Close(Num(*fit, 4, "Value"), -2 * 0.9189385332046728, 1e-12));
         EXPECT_EQ(Num(*pe, 2, "Estimate"), 1);
         EXPECT_FALSE(Logged(500, 564));
       }},
      // One cluster: its score is the total score, 0 at the estimates, so
      // there is no empirical covariance.
      {"gee_single_cluster",
       "data g;\n  input id x y;\n  datalines;\n1 0.5 2\n1 1.1 3\n1 1.9 2\n1 3.0 6\n1 2.2 4\n;\nrun;\n"
       "proc famlin data=g; class id; model y = x / dist=poisson; repeated subject=id / type=exch; run;\n",
       4, {616}, [this] {
         const auto* pe = Table("GEEEmpPEst");
         ASSERT_NE(pe, nullptr);
         for (size_t j = 0; j < 2; ++j) {
           EXPECT_EQ(Num(*pe, j, "Stderr"), 0) << j;
           EXPECT_TRUE(std::isnan(Num(*pe, j, "Z"))) << j;
         }
       }},
      // SORTED on data not in subject order: a subject whose observations
      // are apart forms two clusters; the subject effect keeps its 3 levels.
      {"gee_sorted_on_unsorted_data",
       gee + "proc famlin data=h; class id; model y = x / dist=poisson; repeated subject=id / sorted; run;\n", 0, {},
       [this] {
         const auto* info = Table("GEEModInfo");
         ASSERT_NE(info, nullptr);
         EXPECT_EQ(Entry(*info, "Subject Effect"), "id (3 levels)");
         EXPECT_EQ(std::stod(Entry(*info, "Number of Clusters")), 5);
       }},
      // A fit stopped at the iteration limit still gives every observation
      // its ObStats row and OUT= observation, at the last iterate.
      {"stopped_fit_keeps_its_observations",
       shared_data() + "proc famlin data=d; class g; model z = x1 x2 g / dist=gamma maxiter=1 obstats;\n"
                       "  output out=o pred=p xbeta=xb;\nrun;\n",
       4, {16}, [this] {
         const auto* obs = Table("ObStats");
         ASSERT_NE(obs, nullptr);
         const size_t n = (*obs)["rows"].size();
         EXPECT_GT(n, 10u);
         EXPECT_EQ(Csv("o.csv").size(), n + 1);
         EXPECT_FALSE(std::isnan(Num(*obs, 0, "Pred")));
         EXPECT_NE(Table("ParameterEstimates"), nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.program);
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    for (int msg : c.messages) EXPECT_TRUE(Logged(500, msg)) << msg;
    EXPECT_EQ(Listing().find("NaN"), std::string::npos) << Listing();
    c.check();
  }
}

}  // namespace

// The fits test their convergence in the standardized parametrization: a
// covariate column as (x - c) / s, c the middle and s half the range of its
// values, the intercept taking the centring; a parameter of at least 2^-7
// by its relative change, a smaller one by its absolute change. NOCENTER
// tests the columns as they are. Each fit stops at the first row of its
// history (the iterates on the covariate's own scale) whose change passes
// its own test; on these data at CONVERGE=0.1 the two tests stop at
// different rows, at the same estimates.
TEST_F(Paths, ConvergenceTestOfTheStandardizedParameters) {
  const double xs[] = {5, 1005, 2005, 3005, 4005, 5005, 6005, 7005, 8005, 9005};
  const int counts[] = {0, 4, 1, 3, 3, 4, 9, 7, 7, 10};
  std::string data = "data c;\n  input x y;\n  datalines;\n";
  for (size_t i = 0; i < 10; ++i) data += std::to_string(xs[i]) + " " + std::to_string(counts[i]) + "\n";
  data += ";\nrun;\n";
  const double center = (5 + 9005) / 2.0, half = (9005 - 5) / 2.0, tol = 0.1;
  auto passes = [&](const std::vector<double>& now, const std::vector<double>& before, bool standardized) {
    for (size_t j = 0; j < 2; ++j) {
      double b = now[j], d = now[j] - before[j];
      if (standardized) {
        b = j == 0 ? now[0] + now[1] * center : now[1] * half;
        d = j == 0 ? d + (now[1] - before[1]) * center : d * half;
      }
      if ((std::fabs(b) >= 0.0078125 ? std::fabs(d / b) : std::fabs(d)) > tol) return false;
    }
    return true;
  };
  std::vector<size_t> rows;
  std::vector<double> slopes;
  for (const bool noCenter : {false, true}) {
    SCOPED_TRACE(noCenter);
    ASSERT_EQ(Run(data + "proc famlin data=c; model y = x / dist=poisson itprint converge=0.1" +
                  (noCenter ? " nocenter" : "") + "; run;\n"),
              0)
        << Log();
    const auto* hist = Table("IterParms");
    const auto* pe = Table("ParameterEstimates");
    ASSERT_NE(hist, nullptr);
    ASSERT_NE(pe, nullptr);
    const size_t n = (*hist)["rows"].size();
    auto row = [&](size_t i) { return std::vector<double>{Num(*hist, i, "Prm1"), Num(*hist, i, "Prm2")}; };
    for (size_t i = 1; i < n; ++i) EXPECT_EQ(passes(row(i), row(i - 1), !noCenter), i == n - 1) << "row " << i;
    rows.push_back(n);
    slopes.push_back(Num(*pe, 1, "Estimate"));
  }
  EXPECT_NE(rows[0], rows[1]);
  EXPECT_TRUE(Close(slopes[0], slopes[1], 1e-9));
}

// The same data in other units: a response times 1e-10 to 1e6 (a normal
// one also shifted by 1e6) gives the same iterations of the fit and of its
// Type 3 refits, the same convergence, the same tests and the same
// observation statistics in the new units. Neither the size of parameters
// that carry the response's units (the gamma's inverse link), nor an
// intercept that a log link moves by ln c, nor a scale estimated with the
// regression parameters changes the fit's course; no standard error, Pearson
// residual or standardized residual is taken for 0 for its size.
TEST_F(Paths, ResponseInOtherUnitsGivesTheSameIterations) {
  struct Case {
    const char* model;
    const char* change;
    double stdFactor;  // what the change makes of the linear predictor's standard error
  };
  const Case cases[] = {
      {"z = x1 g / dist=gamma", "z = z * 1e6;", 1e-6},
      {"z = x1 g / dist=gamma", "z = z * 1e-6;", 1e6},
      {"z = x1 g / dist=gamma link=log", "z = z * 1e-10;", 1},
      {"z = x1 g / dist=normal link=log", "z = z * 1e6;", 1},
      {"z = x1 g / dist=normal link=log", "z = z * 1e-6;", 1},
      {"z = x1 g / dist=igaussian link=log", "z = z * 1e-6;", 1},
      {"z = x1 g / dist=normal", "z = z + 1e6;", 1},
      {"z = x1 g / dist=normal", "z = z * 1e-10;", 1e-10},
  };
  struct Fit {
    size_t iterations = 0, refitRows = 0;
    double status = -1;
    std::vector<double> chi, std, streschi;
  };
  auto fit = [&](const Case& c, const char* change) {
    std::string data = shared_data();
    data.insert(data.find("  datalines;"), std::string("  ") + change + "\n");
    EXPECT_EQ(Run(data + "proc famlin data=d; class g; model " + c.model + " itprint type3 obstats; run;\n"), 0)
        << Log();
    Fit f;
    const auto* hist = Table("IterParms");
    const auto* refits = Table("IterType3");
    const auto* status = Table("ConvergenceStatus");
    const auto* type3 = Table("Type3");
    const auto* obs = Table("ObStats");
    if (hist == nullptr || refits == nullptr || status == nullptr || type3 == nullptr || obs == nullptr) {
      ADD_FAILURE() << Listing();
      return f;
    }
    f.iterations = (*hist)["rows"].size();
    f.refitRows = (*refits)["rows"].size();
    f.status = Num(*status, 0, "Status");
    for (size_t j = 0; j < (*type3)["rows"].size(); ++j) f.chi.push_back(Num(*type3, j, "ChiSq"));
    for (size_t j = 0; j < (*obs)["rows"].size(); ++j) {
      f.std.push_back(Num(*obs, j, "Std"));
      f.streschi.push_back(Num(*obs, j, "Streschi"));
    }
    return f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.change);
    const Fit base = fit(c, "");
    const Fit other = fit(c, c.change);
    EXPECT_EQ(other.iterations, base.iterations);
    EXPECT_EQ(other.refitRows, base.refitRows);
    EXPECT_EQ(other.status, base.status);
    ASSERT_EQ(other.chi.size(), base.chi.size());
    for (size_t j = 0; j < base.chi.size(); ++j) EXPECT_TRUE(Close(other.chi[j], base.chi[j], 1e-7)) << j;
    ASSERT_EQ(other.std.size(), base.std.size());
    for (size_t j = 0; j < base.std.size(); ++j) {
      EXPECT_TRUE(Close(other.std[j], base.std[j] * c.stdFactor, 1e-6)) << j;
      EXPECT_TRUE(Close(other.streschi[j], base.streschi[j], 1e-6)) << j;
    }
  }
}

// RORDER= orders the levels of an ordered response; with any other
// response it is noted and not used (500/588).
TEST_F(Paths, ResponseOrderWithoutAnOrderedResponse) {
  for (const char* model : {"y = x1 / dist=poisson rorder=data", "yb = x1 / dist=binomial rorder=data"}) {
    SCOPED_TRACE(model);
    ASSERT_EQ(Run(shared_data() + "proc famlin data=d; model " + model + "; run;\n"), 0) << Log();
    EXPECT_EQ(Logged(500, 588), std::string(model).find("poisson") != std::string::npos) << Log();
  }
}

// The statements of the model's analyses follow the MODEL statement: a
// CONTRAST or an ESTIMATE before it ends the step (500/127, code 2000); an
// LSMEANS behind a MAKE that follows the MODEL statement is not carried
// out (one before it is).
TEST_F(Paths, AnalysisStatementsFollowTheModel) {
  const std::string proc = "proc famlin data=d; class g;\n";
  const std::string model = "  model y = x1 g / dist=poisson;\n";
  const struct {
    const char* name;
    std::string statements;
    int exit;
    bool lsmeans;
  } cases[] = {
      {"contrast_first", proc + "  contrast 'c' g 1 -1 0;\n" + model, 2000, false},
      {"estimate_first", proc + "  estimate 'e' x1 1;\n" + model, 2000, false},
      {"lsmeans_after_make", proc + model + "  make 'ModelFit' out=mf;\n  lsmeans g;\n", 0, false},
      {"lsmeans_before_make", proc + model + "  lsmeans g;\n  make 'ModelFit' out=mf;\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(shared_data() + c.statements + "run;\n");
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    EXPECT_EQ(Logged(500, 127), c.exit == 2000) << Log();
    EXPECT_EQ(Table("LSMeans") != nullptr, c.lsmeans) << Listing();
  }
}

// The OUTPUT data set carries the label of the observation statistics and
// each statistic's variable its label (a second OUTPUT statement is set
// aside with a warning, 500/575, and only the last one written); the Model Information table
// shows the labels of the data set and of the variables beside their
// names.
TEST_F(Paths, OutputAndModelInformationLabels) {
  ASSERT_EQ(Run("data l(label='Counts by dose');\n  input x g y;\n  label y='events here';\n  datalines;\n"
                "1 1 2\n2 2 3\n3 1 5\n4 2 4\n5 1 9\n6 2 8\n;\nrun;\n"
                "proc famlin data=l; class g; model y = x g / dist=poisson;\n"
                "  output out=o1 p=p1;\n  output out=o2 p=pp xbeta=xb stdxbeta=sx reschi=rc;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(500, 575)) << Log();
  const nlohmann::json meta = nlohmann::json::parse(Work("o2.meta.json"));
  EXPECT_EQ(meta["label"], "Observation Statistics");
  const std::map<std::string, std::string> want = {{"y", "events here"},
                                                   {"pp", "Predicted Values"},
                                                   {"xb", "Linear Predictor"},
                                                   {"sx", "Standard Error of the Linear Predictor"},
                                                   {"rc", "Pearson Chi-Square Residual"}};
  for (const auto& v : meta["variables"]) {
    const auto w = want.find(v["name"].get<std::string>());
    if (w != want.end()) {
      EXPECT_EQ(v["label"], w->second) << w->first;
    }
  }
  const auto* info = Table("ModelInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((*info)["path"], "Zoru.Famlin.ModelInfoLabel");
  EXPECT_EQ((*info)["rows"][0][2], "Counts by dose");
  EXPECT_EQ((*info)["rows"][3][2], "events here");
  EXPECT_NE(Listing().find("events here"), std::string::npos) << Listing();
}

// ESTIMATE and CONTRAST of a cumulative model take its intercepts as
// Intercept or Intercepts alike; INTERCEPT= lists their starts.
TEST_F(Paths, CumulativeModelIntercepts) {
  std::vector<double> estimates;
  for (const char* term : {"intercept", "intercepts"}) {
    SCOPED_TRACE(term);
    ASSERT_EQ(Run(std::string(famlin_cumulative_ref::kHousing) +
                  "proc famlin data=housing;\n  class infl type cont;\n  freq freq;\n"
                  "  model sat = infl type cont / dist=multinomial;\n  estimate 'i' " +
                  term + " 0 1 infl 0 1 0;\n  contrast 'c' " + term + " 1 0 infl 0 1 0;\nrun;\n"),
              0)
        << Log();
    const auto* est = Table("Estimates");
    ASSERT_NE(est, nullptr) << Listing();
    ASSERT_NE(Table("Contrasts"), nullptr) << Listing();
    estimates.push_back(Num(*est, 0, "Estimate"));
    EXPECT_FALSE(std::isnan(estimates.back()));
  }
  EXPECT_EQ(estimates[0], estimates[1]);
  // INTERCEPT= starts the intercepts in order; they must increase (579
  // ends the step).
  ASSERT_EQ(Run(std::string(famlin_cumulative_ref::kHousing) +
                "proc famlin data=housing;\n  class infl;\n  freq freq;\n"
                "  model sat = infl / dist=multinomial intercept=-1.5 0.5 itprint;\nrun;\n"
                "proc famlin data=housing;\n  class infl;\n  freq freq;\n"
                "  model sat = infl / dist=multinomial intercept=0.5 -1.5;\nrun;\n"),
            255)
      << Log();
  const auto* hist = Table("IterParms", 0, 1);
  ASSERT_NE(hist, nullptr) << Listing();
  EXPECT_EQ(Num(*hist, 0, "Intercept1"), -1.5);
  EXPECT_EQ(Num(*hist, 0, "Intercept2"), 0.5);
  EXPECT_TRUE(Logged(500, 579, 2));
  EXPECT_EQ(Step(2)["exit"], 1008);
}

// Without an intercept a covariate far from 0 (years, map coordinates) is
// taken about its middle against the columns of g, which add up to 1 in
// every row: the LS-means, their standard errors and x's likelihood-ratio
// test are those of x near 0, g's test that of the lines through 0 at
// x = 0 (glm). Taken as it was, x was nearly a multiple of g's columns' sum:
// at x + 2000 the fit stopped on a Hessian that was not positive definite,
// at x + 1e6 one parameter was aliased.
TEST_F(Paths, NointCovariateFarFromZero) {
  using namespace famlin_noint_far_ref;
  const char* shifts[] = {"2000", "1e6"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(shifts[k]);
    ASSERT_EQ(Run(std::string("data d;\n  input g x0 y;\n  x = x0 + ") + shifts[k] + ";\n  datalines;\n" + kData +
                  "\n;\nrun;\nproc famlin data=d;\n  class g;\n  model y = x g / noint type3;\n  lsmeans g;\nrun;\n"),
              0)
        << Log();
    const auto* lsm = Table("LSMeans");
    const auto* t3 = Table("Type3");
    ASSERT_NE(lsm, nullptr) << Listing();
    ASSERT_NE(t3, nullptr);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_TRUE(Close(Num(*lsm, j, "Estimate"), kLsMean[j], 1e-8)) << j;
      EXPECT_TRUE(Close(Num(*lsm, j, "StdErr"), kLsMeanSe[j], 1e-7)) << j;
    }
    EXPECT_EQ(Text(*t3, 0, "Source"), "x");
    EXPECT_EQ(Num(*t3, 0, "DF"), 1);
    EXPECT_TRUE(Close(Num(*t3, 0, "ChiSq"), kChiSqX, 1e-7));
    EXPECT_EQ(Num(*t3, 1, "DF"), 3);
    EXPECT_TRUE(Close(Num(*t3, 1, "ChiSq"), kChiSqG[k], 1e-6));
  }
}

// NOINT holds the intercept at INTERCEPT= (0 without it): the estimates
// table shows it first, with DF 0 and its value, ParmInfo numbers it Prm1
// (x is Prm5), and every LS-mean holds it. After REPEATED, INTERCEPT= of
// the REPEATED statement holds it in the GEE fit
// (tests/reference/famlin_noint.R: glm and gee with the held intercept as
// offset).
TEST_F(Paths, NointHoldsTheInterceptAtItsValue) {
  using namespace famlin_noint_ref;
  const std::string data = std::string("data n;\n  input s g $ x y;\n  datalines;\n") + kData + ";\nrun;\n";
  ASSERT_EQ(Run(data + "proc famlin data=n;\n  class g;\n  model y = g x / dist=poisson noint intercept=0.2 covb "
                       "converge=1e-10;\n  lsmeans g;\nrun;\n"
                       "proc famlin data=n;\n  class s;\n  model y = x / dist=poisson noint;\n"
                       "  repeated subject=s / intercept=0.1 converge=1e-12;\nrun;\n"),
            0)
      << Log();
  const auto* pe = Table("ParameterEstimates", 0, 1);
  const auto* info = Table("ParmInfo", 0, 1);
  const auto* lsm = Table("LSMeans", 0, 1);
  ASSERT_NE(pe, nullptr) << Log();
  ASSERT_NE(info, nullptr);
  ASSERT_NE(lsm, nullptr);
  EXPECT_EQ(Text(*pe, 0, "Parameter"), "Intercept");
  EXPECT_EQ(Num(*pe, 0, "DF"), 0);
  EXPECT_EQ(Num(*pe, 0, "Estimate"), 0.2);
  EXPECT_EQ(Num(*pe, 0, "StdErr"), 0);
  EXPECT_EQ(Num(*pe, 0, "LowerCL"), 0.2);
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_TRUE(Close(Num(*pe, j + 1, "Estimate"), kEstimates[j], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*pe, j + 1, "StdErr"), kStdErrs[j], 1e-7)) << j;
  }
  EXPECT_EQ(Text(*info, 0, "Parameter"), "Prm1");
  EXPECT_EQ(Text(*info, 0, "Effect"), "Intercept");
  EXPECT_EQ(Text(*info, 4, "Parameter"), "Prm5");
  EXPECT_EQ(Text(*info, 4, "Effect"), "x");
  // The covariance leaves the held intercept out.
  const auto* covb = Table("CovB", 0, 1);
  ASSERT_NE(covb, nullptr);
  EXPECT_EQ((*covb)["rows"].size(), 4u);
  EXPECT_EQ(Column(*covb, "Prm1"), -1);
  EXPECT_GE(Column(*covb, "Prm5"), 0);
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_TRUE(Close(Num(*lsm, j, "Estimate"), kLsmeans[j], 1e-8)) << j;
    EXPECT_TRUE(Close(Num(*lsm, j, "StdErr"), kLsmeanErrs[j], 1e-7)) << j;
  }
  const auto* gee = Table("GEEEmpPEst", 0, 2);
  ASSERT_NE(gee, nullptr);
  EXPECT_EQ(Text(*gee, 0, "Parm"), "Intercept");
  EXPECT_EQ(Num(*gee, 0, "Estimate"), 0.1);
  EXPECT_EQ(Num(*gee, 0, "Stderr"), 0);
  EXPECT_TRUE(Close(Num(*gee, 1, "Estimate"), kGeeX, 1e-9));
  EXPECT_TRUE(Close(Num(*gee, 1, "Stderr"), kGeeXErr, 1e-7));
}

// Statement messages of the REPEATED statement and the response: a second
// REPEATED statement is set aside with a warning and the last one used
// (500/500); REPEATED without SUBJECT= (500/502), TYPE=USER without its
// values (500/518) and a character trials variable (500/509) end the step.
TEST_F(Paths, RepeatedAndResponseStatementMessages) {
  const std::string data =
      "data g;\n  input id c x y r t $;\n  datalines;\n1 1 0.5 2 1 a\n1 2 1.1 3 2 b\n2 1 1.9 2 1 c\n"
      "2 2 3.0 6 3 d\n3 1 2.2 4 2 e\n3 2 1.2 1 1 f\n;\nrun;\n";
  const struct {
    const char* name;
    const char* proc;
    int exit, message;
  } cases[] = {
      {"second_repeated",
       "proc famlin data=g; class id c; model y = x / dist=poisson; repeated subject=c; repeated subject=id; run;\n", 4,
       500},
      {"no_subject", "proc famlin data=g; class id c; model y = x / dist=poisson; repeated within=c; run;\n", 2000, 502},
      {"user_without_values",
       "proc famlin data=g; class id c; model y = x / dist=poisson; repeated subject=id / type=user; run;\n", 2000, 518},
      {"character_trials", "proc famlin data=g; model r/t = x; run;\n", 2000, 509},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(data + c.proc);
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    EXPECT_TRUE(Logged(500, c.message)) << Log();
  }
  // The second REPEATED statement's subjects are the clusters.
  Run(data + cases[0].proc);
  const auto* info = Table("GEEModInfo");
  ASSERT_NE(info, nullptr) << Listing();
  EXPECT_EQ(std::stod(Entry(*info, "Number of Clusters")), 3);
}
