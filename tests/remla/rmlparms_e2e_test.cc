// PARMS start values through qor against an independent computation in R
// (tests/reference/remla_parms.R): the ParmSearch table of a grid (the
// likelihood at every point, profiled or not, REML and ML), the points of
// a PARMSDATA= data set, NOITER, HOLD=, LOWERB= and UPPERB=, and the
// refusals of unusable value lists and bounds.
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct GridCase {
  const char* name;
  const char* options;
  const char* statements;
  std::vector<std::vector<double>> rows;  // CovP1, CovP2, Variance, -2 log likelihood
};
struct FitCase {
  const char* name;
  const char* statements;
  std::vector<double> estimates;
  double m2;
};

#include "tests/remla/data/remla_parms_ref.inc"

using qor::test::QorRun;

const char kModel[] = "class s; model y = age; random intercept / subject=s;";

class rmlparms_e2e : public QorRun {
 protected:
  int RunWith(const std::string& options, const std::string& statements, const std::string& extraData = "") {
    return Run(std::string("data o;\n  input s age y;\n  datalines;\n") + kParmsRows + ";\nrun;\n" + extraData +
               "proc remla data=o" + options + ";\n" + kModel + "\n" + statements + "\nrun;\n");
  }
  void ExpectGrid(const GridCase& c) {
    const nlohmann::json* t = Table("ParmSearch");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), c.rows.size()) << Listing();
    const bool ml = std::string(c.options).find("ml") != std::string::npos;
    for (size_t r = 0; r < c.rows.size(); ++r) {
      SCOPED_TRACE(r);
      const std::vector<double>& w = c.rows[r];
      EXPECT_EQ(Num(*t, r, "CovP1"), w[0]);
      EXPECT_EQ(Num(*t, r, "CovP2"), w[1]);
      EXPECT_NEAR(Num(*t, r, "Variance"), w[2], 1e-9 * w[2]);
      EXPECT_NEAR(Num(*t, r, ml ? "M2LogLike" : "M2ResLogLike"), w[3], 1e-9 * w[3]);
      EXPECT_NEAR(Num(*t, r, ml ? "LogLike" : "ResLogLike"), -0.5 * w[3], 1e-9 * w[3]);
    }
  }
  std::vector<double> Estimates() {
    std::vector<double> v;
    if (const nlohmann::json* t = Table("CovParms"))
      for (size_t r = 0; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, "Estimate"));
    return v;
  }
};

// Every grid: its points in odometer order (the last list turning fastest)
// with the likelihood and the residual variance at each.
TEST_F(rmlparms_e2e, GridLikelihoodAgreesWithR) {
  for (const GridCase& c : kGridCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunWith(c.options, c.statements), 0) << Log();
    ExpectGrid(c);
  }
}

// The same points from a PARMSDATA= data set, in both layouts; the fit
// then starts from the best of them and reaches the REML estimates.
TEST_F(rmlparms_e2e, PointsFromDataSet) {
  const GridCase& c = kGridCases[0];
  std::string est = "data pd;\n  input Estimate;\n  datalines;\n", wide = "data pd;\n  input CovP1 CovP2;\n  datalines;\n";
  for (const auto& r : c.rows) {
    est += std::to_string(r[0]) + "\n" + std::to_string(r[1]) + "\n";
    wide += std::to_string(r[0]) + " " + std::to_string(r[1]) + "\n";
  }
  for (const std::string& data : {est, wide}) {
    ASSERT_EQ(RunWith("", "parms / pdata=pd;", data + ";\nrun;\n"), 0) << Log();
    ExpectGrid(c);
    EXPECT_NE(Table("CovParms"), nullptr) << Log();
  }
}

// NOITER keeps the best point; HOLD= keeps a parameter and fits the rest;
// LOWERB= and UPPERB= bind. The -2 res log likelihood belongs to the
// estimates shown.
TEST_F(rmlparms_e2e, HeldAndBoundParameters) {
  for (const FitCase& c : kFitCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunWith("", c.statements), 0) << Log();
    const std::vector<double> est = Estimates();
    ASSERT_EQ(est.size(), c.estimates.size()) << Listing() << Log();
    for (size_t k = 0; k < est.size(); ++k)
      EXPECT_NEAR(est[k], c.estimates[k], 1e-6 * c.estimates[k]) << "parameter " << k + 1;
    const nlohmann::json* fs = Table("FitStatistics");
    ASSERT_NE(fs, nullptr);
    EXPECT_NEAR(Num(*fs, 0, "Value"), c.m2, 1e-7 * c.m2);
  }
}

// Unusable value lists skip the group with an error; contradictory bounds
// end the procedure. Either way nothing is fitted.
TEST_F(rmlparms_e2e, Refusals) {
  struct Case {
    const char* statements;
    int message;
  } cases[] = {{"parms (1) (2) (3);", 162}, {"parms (1);", 162},
               {"parms (3) (2) / lowerb=3 upperb=2;", 170}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_NE(RunWith("", c.statements), 0);
    EXPECT_TRUE(Logged(337, c.message)) << Log();
    EXPECT_EQ(Table("CovParms"), nullptr);
  }
}

// A PARMSDATA= data set that ends inside a point or has a missing value
// stops the search with an error after the points before it.
TEST_F(rmlparms_e2e, DataSetDefects) {
  struct Case {
    const char* data;
    int message;
    size_t rows;
  } cases[] = {{"data pd;\n  input Estimate;\n  datalines;\n2\n1\n4\n;\nrun;\n", 153, 1},
               {"data pd;\n  input Est;\n  datalines;\n2\n;\nrun;\n", 153, 0},
               {"data pd;\n  input CovP1 CovP2;\n  datalines;\n2 1\n4 .\n;\nrun;\n", 155, 1},
               {"data pd;\n  input CovP1 x;\n  datalines;\n2 1\n;\nrun;\n", 160, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_NE(RunWith("", "parms / pdata=pd;", c.data), 0);
    EXPECT_TRUE(Logged(337, c.message)) << Log();
    const nlohmann::json* t = Table("ParmSearch");
    EXPECT_EQ(t != nullptr ? (*t)["rows"].size() : 0u, c.rows);
    EXPECT_EQ(Table("CovParms"), nullptr);
  }
}

// RATIOS gives the values other than the residual variance as ratios to it:
// (1.5, 2) is the point (3, 2).
TEST_F(rmlparms_e2e, Ratios) {
  ASSERT_EQ(RunWith("", "parms (1.5) (2) / ratios;"), 0) << Log();
  const nlohmann::json* t = Table("ParmSearch");
  ASSERT_NE(t, nullptr);
  const GridCase& point = kGridCases[3];  // parms (3) (2)
  EXPECT_NEAR(Num(*t, 0, "M2ResLogLike"), point.rows[0][3], 1e-9 * point.rows[0][3]);
  EXPECT_NEAR(Num(*t, 0, "Variance"), point.rows[0][2], 1e-9 * point.rows[0][2]);
}

// LOGDETH adds the log determinant of the Hessian at every point, in the
// parameters of the fit (the ratio and the residual variance).
TEST_F(rmlparms_e2e, LogDetH) {
  ASSERT_EQ(RunWith("", "parms (2 4) (1 3) / logdeth;"), 0) << Log();
  const nlohmann::json* t = Table("ParmSearch");
  ASSERT_NE(t, nullptr) << Log();
  ASSERT_EQ((*t)["rows"].size(), std::size(kLogDetH));
  for (size_t r = 0; r < std::size(kLogDetH); ++r) {
    EXPECT_EQ(Num(*t, r, "CovP1"), kLogDetH[r][0]);
    EXPECT_EQ(Num(*t, r, "CovP2"), kLogDetH[r][1]);
    EXPECT_NEAR(Num(*t, r, "LogDetH"), kLogDetH[r][2], 1e-6) << r;
  }
}

// PNUMDER differentiates the objective and its pieces numerically at the
// start point and prints how far the analytic derivatives of the fit are
// from them; the point's row of the search is that of the point itself.
// The fit then makes no iteration, which ends the step with the warnings
// code.
TEST_F(rmlparms_e2e, NumericalDerivatives) {
  ASSERT_EQ(RunWith("", "parms (4) (3) / pnumder=1e-4;"), 4) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Numerical derivatives for 1 parameters:"), std::string::npos) << log;
  const size_t at = log.find("Difference of Analytic and Numerical Derivatives:");
  ASSERT_NE(at, std::string::npos) << log;
  std::istringstream in(log.substr(at));
  std::string line;
  std::getline(in, line);
  int values = 0;
  while (std::getline(in, line) && line.find("Did not converge") == std::string::npos &&
         line.find("NOTE") == std::string::npos) {
    const size_t eq = line.find('=');
    std::istringstream v(eq == std::string::npos ? line : line.substr(eq + 1));
    for (double x; v >> x; ++values) EXPECT_LT(std::fabs(x), 1e-3) << line;
  }
  EXPECT_GT(values, 6);
  const nlohmann::json* t = Table("ParmSearch");
  ASSERT_NE(t, nullptr);
  const std::vector<double>& best = kGridCases[0].rows[5];  // the point (4, 3)
  EXPECT_NEAR(Num(*t, 0, "M2ResLogLike"), best[3], 1e-9 * best[3]);
  EXPECT_NEAR(Num(*t, 0, "Variance"), best[2], 1e-9 * best[2]);
}

// Without covariance blocks and without iterations there is nothing for
// ASYCOV to show: the option is set aside with a note (it was a warning, and
// the step ended with 4), and the fit goes on.
TEST_F(rmlparms_e2e, AsycovWithoutBlocks) {
  ASSERT_EQ(Run(std::string("data o;\n  input s age y;\n  datalines;\n") + kParmsRows +
                ";\nrun;\nproc remla data=o asycov;\nmodel y = age;\nparms (3) / noiter;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(337, 158)) << Log();
  EXPECT_NE(Table("CovParms"), nullptr);
}

// An option or method the fit sets aside is a warning (the step ends with 4)
// and the fit is the one without it: SSCP with PARMS, HLM without one full
// unstructured block; METHOD=MIVQUE0 with PARMS values is a note (the PARMS
// values are the start: the step ends with 0).
TEST_F(rmlparms_e2e, SetAsideOptionsWarn) {
  const char kUnStart[] = "parms (4) (1) (4) (1) (1) (4) (1) (1) (1) (4);";
  const struct {
    const char *options, *statements, *without;
    int number;
  } cases[] = {
      {" method=mivque0", "random intercept / subject=s; parms (4) (2);", "", 164},
      {"", "repeated / subject=s type=un sscp;", " sscp", 165},
      {"", "repeated / subject=s type=cs hlm;", " hlm", 189},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::string statements = c.statements;
    if (c.number == 165) statements += kUnStart;
    std::vector<double> estimates[2];
    for (int set = 0; set < 2; ++set) {
      std::string st = statements;
      const std::string options = set == 0 ? c.options : "";
      if (set == 1 && *c.without) st.erase(st.find(c.without), std::strlen(c.without));
      ASSERT_EQ(Run(std::string("data o;\n  input s age y;\n  datalines;\n") + kParmsRows + ";\nrun;\nproc remla data=o" +
                    options + ";\nclass s;\nmodel y = age;\n" + st + "\nrun;\n"),
                set == 0 && c.number != 164 ? 4 : 0)
          << Log();
      EXPECT_EQ(Logged(337, c.number), set == 0);
      estimates[set] = Estimates();
      ASSERT_FALSE(estimates[set].empty());
    }
    ASSERT_EQ(estimates[0].size(), estimates[1].size());
    for (size_t k = 0; k < estimates[0].size(); ++k) EXPECT_NEAR(estimates[0][k], estimates[1][k], 1e-9 * std::fabs(estimates[1][k]));
  }
}

// NOPRINT evaluates the grid without the table; the fit still starts from
// its best point.
TEST_F(rmlparms_e2e, NoPrint) {
  ASSERT_EQ(RunWith("", "parms (2 4) (1 2 3) / noprint noiter;"), 0) << Log();
  EXPECT_EQ(Table("ParmSearch"), nullptr);
  const std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 2u);
  // The best point (4, 3): the ratio 4/3 with the residual variance of its
  // profiled evaluation.
  const std::vector<double>& best = kGridCases[0].rows[5];
  EXPECT_NEAR(est[1], best[2], 1e-9 * best[2]);
  EXPECT_NEAR(est[0], best[0] / best[1] * best[2], 1e-9 * best[0]);
}

}  // namespace

namespace {

// With REPEATED the residual variance is profiled out and the parameters
// are ratios to it: HOLD= keeps CS at the PARMS value over the point's
// residual variance (1 / 2), times the residual variance the fit finds, and
// a NOTE says so; without REPEATED the held value is the variance itself
// and no NOTE is given.
TEST_F(rmlparms_e2e, HeldRatiosOfAProfiledFitAreSaid) {
  ASSERT_EQ(Run(std::string("data o;\n  input s age y;\n  datalines;\n") + kParmsRows +
                ";\nrun;\nproc remla data=o;\n  class s;\n  model y = age;\n  repeated / subject=s type=cs;\n"
                "  parms (1.0) (2.0) / hold=1;\nrun;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(337, 171)) << Log();
  std::vector<double> est = Estimates();
  ASSERT_EQ(est.size(), 2u) << Listing();
  EXPECT_NEAR(est[0], 0.5 * est[1], 1e-12 * est[1]);
  ASSERT_EQ(RunWith("", "parms (1.0) (2.0) / hold=1;"), 0) << Log();
  EXPECT_FALSE(Logged(337, 171)) << Log();
  est = Estimates();
  ASSERT_EQ(est.size(), 2u) << Listing();
  EXPECT_DOUBLE_EQ(est[0], 1.0);
}

}  // namespace
