// The method of moments through qor against an independent computation in
// R (tests/reference/remla_mom.R): the Type 1, 2 and 3 tables (sums of
// squares, expected mean squares, error terms with Satterthwaite degrees
// of freedom, F tests) and the variance components of a balanced and an
// unbalanced two-way mixed model and of one-way random models (one with a
// negative component), with the -2 res log likelihood at the estimates.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

constexpr double kMiss = std::numeric_limits<double>::quiet_NaN();

struct MomRow {
  const char* source;
  double df, ss, ms;
  const char* ems;
  const char* error;
  double errorDf, f, p;
};
struct MomCase {
  const char* name;
  const char* data;
  const char* method;
  const char* statements;
  std::vector<MomRow> rows;
  std::vector<double> estimates;
  double m2;
};

#include "tests/remla/data/remla_mom_ref.inc"
#include "tests/remla/data/remla_mom_cl_ref.inc"
#include "tests/remla/data/remla_mom_int_ref.inc"

using qor::test::QorRun;

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

void ExpectClose(double got, double want, double rel, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
    return;
  }
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

class rmlmom_e2e : public QorRun {
 protected:
  int RunCase(const MomCase& c, const std::string& extra = "") {
    return Run(std::string("data d;\n  input A B y;\n  datalines;\n") + c.data + ";\nrun;\nproc remla data=d method=" +
               c.method + extra + ";\n" + c.statements + "\nrun;\n");
  }
};

// Every case: the table row by row and the covariance parameters.
TEST_F(rmlmom_e2e, TablesAndComponentsAgreeWithR) {
  for (const MomCase& c : kMomCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunCase(c), 0) << Log();
    const std::string name = std::string("Type") + c.method[4];
    const nlohmann::json* t = Table(name);
    ASSERT_NE(t, nullptr) << Listing() << Log();
    ASSERT_EQ((*t)["rows"].size(), c.rows.size()) << Listing();
    for (size_t r = 0; r < c.rows.size(); ++r) {
      const MomRow& w = c.rows[r];
      SCOPED_TRACE(w.source);
      EXPECT_EQ(Trim(Text(*t, r, "Source")), w.source);
      EXPECT_EQ(Num(*t, r, "DF"), w.df);
      ExpectClose(Num(*t, r, "SS"), w.ss, 1e-9, "SS");
      ExpectClose(Num(*t, r, "MS"), w.ms, 1e-9, "MS");
      EXPECT_EQ(Trim(Text(*t, r, "EMS")), w.ems);
      EXPECT_EQ(Trim(Text(*t, r, "ErrorTerm")), w.error);
      ExpectClose(Num(*t, r, "ErrorDF"), w.errorDf, 1e-8, "ErrorDF");
      ExpectClose(Num(*t, r, "FValue"), w.f, 1e-8, "FValue");
      ExpectClose(Num(*t, r, "ProbF"), w.p, 1e-7, "ProbF");
    }
    const nlohmann::json* cp = Table("CovParms");
    ASSERT_NE(cp, nullptr) << Log();
    ASSERT_EQ((*cp)["rows"].size(), c.estimates.size());
    for (size_t k = 0; k < c.estimates.size(); ++k)
      ExpectClose(Num(*cp, k, "Estimate"), c.estimates[k], 1e-9, "estimate " + std::to_string(k + 1));
    const nlohmann::json* fs = Table("FitStatistics");
    ASSERT_NE(fs, nullptr);
    ExpectClose(Num(*fs, 0, "Value"), c.m2, 1e-9, "-2 res log likelihood");
  }
}

// PROC CL on unbalanced data: the residual variance of the moment
// equations has the residual df of the analysis of variance, and its
// chi-square limits use them (tests/reference/remla_mom.R), for every
// type of sums of squares.
TEST_F(rmlmom_e2e, ResidualLimitsUseItsDegreesOfFreedom) {
  for (const char* method : {"type1", "type2", "type3"}) {
    SCOPED_TRACE(method);
    MomCase c{"cl", kMomClRows, method, "class A B; model y = A; random B A*B;", {}, {}, 0};
    ASSERT_EQ(RunCase(c, " cl"), 0) << Log();
    const nlohmann::json* cp = Table("CovParms");
    ASSERT_NE(cp, nullptr) << Log();
    ASSERT_EQ((*cp)["rows"].size(), 3u);
    EXPECT_EQ(Text(*cp, 2, "CovParm"), "Residual");
    ExpectClose(Num(*cp, 2, "Estimate"), kMomClResidual[1], 1e-9, "estimate");
    ExpectClose(Num(*cp, 2, "Lower"), kMomClResidual[2], 1e-9, "lower");
    ExpectClose(Num(*cp, 2, "Upper"), kMomClResidual[3], 1e-9, "upper");
  }
}

// The response in micro-units: the residual mean square (near 3e-13) is
// not raised to the singularity tolerance (1.1e-12), so every table gives
// R's sums of squares times 1e-12 with the same expected mean squares,
// error terms, Satterthwaite df and F tests, and the components scale.
TEST_F(rmlmom_e2e, ResponseInSmallUnits) {
  constexpr double c = 1e-6;
  for (const MomCase& base : kMomCases) {
    if (std::string(base.name).rfind("bal_", 0) != 0) continue;
    SCOPED_TRACE(base.name);
    std::string data;
    double a = 0, b = 0, y = 0;
    for (const char* line = base.data; std::sscanf(line, "%lf %lf %lf", &a, &b, &y) == 3;) {
      char row[64];
      std::snprintf(row, sizeof row, "%g %g %.17g\n", a, b, y * c);
      data += row;
      line = std::strchr(line, '\n') + 1;
      if (*line == 0) break;
    }
    MomCase scaled = base;
    scaled.data = data.c_str();
    ASSERT_EQ(RunCase(scaled), 0) << Log();
    const nlohmann::json* t = Table(std::string("Type") + base.method[4]);
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), base.rows.size());
    for (size_t r = 0; r < base.rows.size(); ++r) {
      const MomRow& w = base.rows[r];
      SCOPED_TRACE(w.source);
      EXPECT_NEAR(Num(*t, r, "SS"), w.ss * c * c, 1e-9 * w.ss * c * c);
      EXPECT_NEAR(Num(*t, r, "MS"), w.ms * c * c, 1e-9 * w.ms * c * c);
      EXPECT_EQ(Trim(Text(*t, r, "EMS")), w.ems);
      EXPECT_EQ(Trim(Text(*t, r, "ErrorTerm")), w.error);
      ExpectClose(Num(*t, r, "ErrorDF"), w.errorDf, 1e-8, "ErrorDF");
      ExpectClose(Num(*t, r, "FValue"), w.f, 1e-7, "FValue");
    }
    const nlohmann::json* cp = Table("CovParms");
    ASSERT_NE(cp, nullptr) << Log();
    for (size_t k = 0; k < base.estimates.size(); ++k)
      EXPECT_NEAR(Num(*cp, k, "Estimate"), base.estimates[k] * c * c, 1e-8 * std::fabs(base.estimates[k]) * c * c);
  }
}

// The intercept row appears only with MODEL INTERCEPT; its error term is
// found like any fixed effect's.
TEST_F(rmlmom_e2e, InterceptRowOnRequest) {
  const MomCase& c = kMomCases[0];
  MomCase withInt = c;
  withInt.statements = "class A B; model y = A / intercept; random B A*B;";
  ASSERT_EQ(RunCase(withInt), 0) << Log();
  const nlohmann::json* t = Table("Type1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), c.rows.size() + 1);
  EXPECT_EQ(Trim(Text(*t, 0, "Source")), "Intercept");
  EXPECT_EQ(Num(*t, 0, "DF"), 1);
  EXPECT_EQ(Trim(Text(*t, 1, "Source")), "A");
}

// The intercept's row is that of the responses as given: y + 1000 moves
// its sum of squares by design (the fit runs on the responses less the
// first one read, and the row had been the same for y and y + 1000).
TEST_F(rmlmom_e2e, InterceptRowOfTheResponsesAsGiven) {
  for (int type : {1, 3})
    for (int shifted : {0, 1}) {
      SCOPED_TRACE(std::to_string(type) + (shifted ? " y + 1000" : ""));
      ASSERT_EQ(Run(std::string("data d;\n  input A B y;\n") + (shifted ? "  y = y + 1000;\n" : "") +
                    "  datalines;\n" + kMomClRows + ";\nrun;\nproc remla data=d method=type" + std::to_string(type) +
                    ";\n  class A B;\n  model y = A / intercept;\n  random B A*B;\nrun;\n"),
                0)
          << Log();
      const nlohmann::json* t = Table("Type" + std::to_string(type));
      ASSERT_NE(t, nullptr) << Listing();
      EXPECT_EQ(Trim(Text(*t, 0, "Source")), "Intercept");
      const double want = kMomIntercept[2 * shifted + (type == 3)];
      EXPECT_NEAR(Num(*t, 0, "SS"), want, 1e-9 * want);
    }
}

// Every subject has the same mean: MS(s) = 0 gives Var(s) = -Var(Residual)/3
// and a singular V (by hand: SS(a) = 6 on 2 df, the residual's 0.06 on 4,
// F 200). The analysis of variance and the components are shown; no
// likelihood exists, which a WARNING says, and nothing is formed from V
// (the step had printed -2 res log likelihood -2.7E18, a's Type 3 test with
// Num DF 0, the intercept's standard error 0 and a's estimates 0).
TEST_F(rmlmom_e2e, ComponentsThatMakeVSingular) {
  for (const char* type : {"type1", "type3"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Run(std::string("data d;\n  input s a y @@;\n  datalines;\n"
                              "1 1 1.0 1 2 2.1 1 3 2.9 2 1 1.1 2 2 1.9 2 3 3.0 3 1 0.9 3 2 2.0 3 3 3.1\n;\nrun;\n"
                              "proc remla data=d method=") +
                  type + ";\n  class s a;\n  model y = a / solution;\n  random s;\n  lsmeans a;\n"
                  "  estimate 'a1-a3' a 1 0 -1;\nrun;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(337, 766)) << Log();
    const nlohmann::json* t = Table(std::string("Type") + type[4]);
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_EQ(Trim(Text(*t, 0, "Source")), "a");
    EXPECT_NEAR(Num(*t, 0, "SS"), 6, 1e-10);
    EXPECT_NEAR(Num(*t, 0, "FValue"), 200, 1e-8);
    const nlohmann::json* cp = Table("CovParms");
    ASSERT_NE(cp, nullptr);
    EXPECT_NEAR(Num(*cp, 0, "Estimate"), -0.005, 1e-12);
    EXPECT_NEAR(Num(*cp, 1, "Estimate"), 0.015, 1e-12);
    for (const char* name : {"FitStatistics", "Tests3", "SolutionF", "LSMeans", "Estimates"})
      EXPECT_EQ(Table(name), nullptr) << name;
  }
  // A constant response: every mean square is 0, so are the components and
  // V (the residual variance had been taken at its floor, 1.1E-12, with a
  // -2 res log likelihood of -72 and standard errors of 1e-6).
  ASSERT_EQ(Run("data d;\n  input s a y @@;\n  datalines;\n1 1 5 1 2 5 2 1 5 2 2 5 3 1 5 3 2 5\n;\nrun;\n"
                "proc remla data=d method=type1;\n  class s a;\n  model y = a / solution;\n  random s;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(337, 766)) << Log();
  const nlohmann::json* t = Table("Type1");
  ASSERT_NE(t, nullptr) << Listing();
  EXPECT_TRUE(std::isnan(Num(*t, 0, "FValue")));
  const nlohmann::json* cp = Table("CovParms");
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(Num(*cp, 0, "Estimate"), 0);
  EXPECT_EQ(Num(*cp, 1, "Estimate"), 0);
  EXPECT_EQ(Table("FitStatistics"), nullptr);
}

// A random effect confounded with a fixed one has no degrees of freedom
// left: the moment equations are singular, which is said, and nothing is
// reported as estimates. Such a group was not fitted: alone it fails the
// step (337/39; it ended with the warnings code as if fitted), beside a
// group that is fitted the step ends with the warnings code.
TEST_F(rmlmom_e2e, SingularEquations) {
  const char* rows = "1 1 10.1\n1 1 12.3\n2 2 11.0\n2 2 9.2\n3 3 10.5\n3 3 11.9\n";
  MomCase c{"confounded", rows, "type1", "class A B; model y = A; random B;", {}, {}, 0};
  const int rc = RunCase(c);
  EXPECT_NE(rc, 0) << Log();
  EXPECT_NE(rc, 4) << Log();
  EXPECT_TRUE(Logged(337, 760)) << Log();
  EXPECT_TRUE(Logged(337, 39)) << Log();
  EXPECT_EQ(Table("CovParms"), nullptr) << Listing();
  EXPECT_EQ(Table("FitStatistics"), nullptr);
  // BY g: group 1 confounded, group 2 with B crossed with A.
  ASSERT_EQ(Run(std::string("data d;\n  input g A B y @@;\n  datalines;\n") +
                "1 1 1 10.1 1 1 1 12.3 1 2 2 11.0 1 2 2 9.2 1 3 3 10.5 1 3 3 11.9\n"
                "2 1 1 10.1 2 1 2 12.3 2 2 1 11.0 2 2 2 9.2 2 3 1 10.5 2 3 2 11.9 2 1 1 10.7 2 2 2 9.9\n;\nrun;\n"
                "proc remla data=d method=type1;\n  by g;\n  class A B;\n  model y = A;\n  random B;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(337, 760)) << Log();
  EXPECT_FALSE(Logged(337, 39)) << Log();
  EXPECT_EQ(TableCount("CovParms"), 1) << Listing();
}

// GROUP= gives a component per group, which the moment equations of the
// effects cannot give: refused.
TEST_F(rmlmom_e2e, GroupRefused) {
  MomCase c = kMomCases[3];
  c.statements = "class A B; model y = ; random B / group=A;";
  EXPECT_NE(RunCase(c), 0);
  EXPECT_TRUE(Logged(337, 765)) << Log();
  EXPECT_EQ(Table("CovParms"), nullptr);
}

// PARMS with a method of moments: REML is fitted instead, another method
// than asked, with a warning (the step ends with 4).
TEST_F(rmlmom_e2e, ParmsTurnsMomentsIntoReml) {
  const MomCase& c = kMomCases[0];
  MomCase withParms = c;
  const std::string st = std::string(c.statements) + " parms (1) (1) (1);";
  withParms.statements = st.c_str();
  ASSERT_EQ(RunCase(withParms), 4) << Log();
  EXPECT_TRUE(Logged(337, 161)) << Log();
  EXPECT_EQ(Table("Type1"), nullptr);
  EXPECT_NE(Table("CovParms"), nullptr);
}

}  // namespace
