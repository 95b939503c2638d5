// KURV's tables and output data sets through qor against R's nls on the
// NIST Misra1a data (tests/reference/kurv_stats.R and kurv_output.R, their
// numbers in tests/data/kurv/): the analysis of variance, the estimates
// with approximate standard errors and limits, the approximate correlation,
// the OUTEST= rows and the OUTPUT statistics. DER. statements and CHECKDER.
// A BY group that is not fitted, or a fit that stops, still writes its
// observations; an OUT= or OUTEST= that names the input keeps the input then.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/kurv/nist_problem.h"
#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

std::map<std::string, double> Fixture(const std::string& file) {
  std::map<std::string, double> r;
  std::ifstream in(file);
  std::string key;
  double v;
  while (in >> key >> v) r[key] = v;
  return r;
}

void Rel(double ours, double ref, double tol, const std::string& what) {
  EXPECT_NEAR(ours, ref, tol * std::fabs(ref)) << what;
}

std::string MisraData() {
  NistProblem misra;
  for (auto& p : nist_problems())
    if (p.name == "Misra1a") misra = p;
  std::string d = "data misra;\n  input y x;\n  datalines;\n";
  char b[80];
  for (int i = 0; i < misra.data.nobs(); ++i) {
    std::snprintf(b, sizeof b, "%.17g %.17g\n", misra.data.cols[0][static_cast<size_t>(i)],
                  misra.data.cols[1][static_cast<size_t>(i)]);
    d += b;
  }
  return d + ";\nrun;\n";
}

class krv_output_e2e : public QorRun {};

TEST_F(krv_output_e2e, TablesAndDataSetsAgreeWithNls) {
  const auto st = Fixture(QOR_SOURCE_DIR "/tests/data/kurv/stats_misra1a.txt");
  const auto out = Fixture(QOR_SOURCE_DIR "/tests/data/kurv/output_misra1a.txt");
  ASSERT_EQ(st.size(), 22u);
  ASSERT_EQ(out.size(), 65u);
  ASSERT_EQ(Run(MisraData() +
                "proc kurv data=misra method=dud outest=est convergeobj=1e-12 convergeparm=1e-9;\n"
                "  parms b1 = 250 b2 = 5e-4;\n"
                "  model y = b1*(1-exp(-b2*x));\n"
                "  output out=pred p=yhat r=res stdp=sp l95=lo parms=pb1 pb2 sse=ess;\n"
                "run;\n"),
            0)
      << Log();
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ(Num(*anova, 1, "DF"), st.at("dfe"));
  Rel(Num(*anova, 0, "SS"), st.at("ssr"), 1e-7, "ssr");
  Rel(Num(*anova, 0, "MS"), st.at("msr"), 1e-7, "msr");
  Rel(Num(*anova, 0, "FValue"), st.at("f"), 1e-7, "f");
  Rel(Num(*anova, 0, "ProbF"), st.at("probf"), 1e-3, "probf");
  Rel(Num(*anova, 1, "SS"), st.at("sse"), 1e-7, "sse");
  Rel(Num(*anova, 1, "MS"), st.at("mse"), 1e-7, "mse");
  Rel(Num(*anova, 2, "SS"), st.at("ut"), 1e-12, "ut");
  // A blank row stands before the corrected total.
  EXPECT_TRUE(std::isnan(Num(*anova, 3, "SS")));
  Rel(Num(*anova, 4, "SS"), st.at("ct"), 1e-12, "ct");
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t j = 0; j < 2; ++j) {
    const std::string k = std::to_string(j + 1);
    Rel(Num(*est, j, "Estimate"), st.at("est" + k), 1e-7, "est" + k);
    Rel(Num(*est, j, "StdErr"), st.at("se" + k), 1e-6, "se" + k);
    Rel(Num(*est, j, "LowerCL"), st.at("lower" + k), 1e-7, "lower" + k);
    Rel(Num(*est, j, "UpperCL"), st.at("upper" + k), 1e-7, "upper" + k);
    Rel(Num(*est, j, "tValue"), st.at("t" + k), 1e-6, "t" + k);
    Rel(Num(*est, j, "Probt"), st.at("probt" + k), 1e-4, "probt" + k);
  }
  const auto* corr = Table("CorrB");
  ASSERT_NE(corr, nullptr);
  Rel(Num(*corr, 1, "b1"), st.at("corr21"), 1e-6, "corr21");
  EXPECT_DOUBLE_EQ(Num(*corr, 0, "b1"), 1.0);

  // OUTEST=: the start points, the iterations, the FINAL row, then the
  // COVB rows (vcov of nls).
  const auto rows = Csv("est.csv");
  ASSERT_GE(rows.size(), 7u);
  EXPECT_EQ(rows[0][0], "_TYPE_");
  EXPECT_EQ(rows[1][0], "DUD");
  EXPECT_EQ(rows[1][3], "-3");
  const size_t last = rows.size() - 1;
  ASSERT_EQ(rows[last - 2][0], "FINAL");
  EXPECT_EQ(rows[last - 2][3], ".");
  Rel(std::stod(rows[last - 2][5]), st.at("est1"), 1e-7, "final b1");
  EXPECT_EQ(rows[last - 1][0], "COVB");
  EXPECT_EQ(rows[last - 1][2], "b1");
  Rel(std::stod(rows[last - 1][5]), out.at("covb11"), 1e-6, "covb11");
  Rel(std::stod(rows[last - 1][6]), out.at("covb21"), 1e-6, "covb21");
  Rel(std::stod(rows[last][5]), out.at("covb21"), 1e-6, "covb12");
  Rel(std::stod(rows[last][6]), out.at("covb22"), 1e-6, "covb22");

  // OUTPUT: the input variables, P=, R=, the parameters and SSE=; DUD gives
  // no standard errors or limits.
  const auto pred = Csv("pred.csv");
  ASSERT_EQ(pred.size(), 15u);
  ASSERT_EQ(pred[0], (std::vector<std::string>{"y", "x", "yhat", "sp", "lo", "res", "pb1", "pb2", "ess"}));
  for (size_t i = 1; i < pred.size(); ++i) {
    const std::string k = std::to_string(i);
    Rel(std::stod(pred[i][2]), out.at("p" + k), 1e-9, "p" + k);
    EXPECT_NEAR(std::stod(pred[i][5]), out.at("r" + k), 1e-7) << "r" + k;
    EXPECT_EQ(pred[i][3], ".");
    EXPECT_EQ(pred[i][4], ".");
    Rel(std::stod(pred[i][8]), out.at("sse"), 1e-7, "ess");
  }
}

TEST_F(krv_output_e2e, WeightedFitAgreesWithNlsWeights) {
  const auto out = Fixture(QOR_SOURCE_DIR "/tests/data/kurv/output_misra1a.txt");
  ASSERT_EQ(Run(MisraData() +
                "proc kurv data=misra method=dud convergeobj=1e-12 convergeparm=1e-9;\n"
                "  parms b1 = 250 b2 = 5e-4;\n"
                "  model y = b1*(1-exp(-b2*x));\n"
                "  _weight_ = 1/x;\n"
                "  output out=pred p=yhat weight=wt;\n"
                "run;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  for (size_t j = 0; j < 2; ++j) {
    const std::string k = std::to_string(j + 1);
    Rel(Num(*est, j, "Estimate"), out.at("wb" + k), 1e-7, "wb" + k);
    Rel(Num(*est, j, "StdErr"), out.at("wse" + k), 1e-6, "wse" + k);
  }
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  Rel(Num(*anova, 1, "SS"), out.at("wsse"), 1e-7, "wsse");
  const auto pred = Csv("pred.csv");
  ASSERT_EQ(pred.size(), 15u);
  EXPECT_NEAR(std::stod(pred[1][3]), 1 / 77.6, 1e-12);
}

// An intercept spread over several parameters (the constant lies in the
// span of the derivative columns, no one column is constant): the F test
// compares the model with the corrected total, as R's lm with an intercept
// does (tests/reference/kurv_intercept.R).
TEST_F(krv_output_e2e, AnInterceptSpreadOverParametersCorrectsTheF) {
  const auto ref = Fixture(QOR_SOURCE_DIR "/tests/data/kurv/intercept_f.txt");
  ASSERT_EQ(ref.size(), 4u);
  const struct {
    const char* model;
    const char* key;
  } cases[] = {{"m1*(x < 400) + m2*(x >= 400)", "step"}, {"m1*x + m2*(1 - x)", "line"}};
  // Equal weights in any units are no weights: the corrected total does
  // not vanish with a small sum of weights.
  for (const char* weight : {"", "  _weight_ = 1e-22;\n"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.model) + weight);
      ASSERT_EQ(Run(MisraData() + "proc kurv data=misra method=gauss;\n  parms m1 = 1 m2 = 1;\n  model y = " +
                    c.model + ";\n" + weight + "run;\n"),
                0)
          << Log();
      const auto* anova = Table("ANOVA");
      ASSERT_NE(anova, nullptr);
      Rel(Num(*anova, 0, "FValue"), ref.at(std::string(c.key) + "_f"), 1e-9, "F");
      Rel(Num(*anova, 0, "ProbF"), ref.at(std::string(c.key) + "_p"), 1e-6, "ProbF");
    }
}

// A fit that reaches its solution with parameters the data do not
// determine (c aliased with b; d's column 0 everywhere) has converged: status
// 0, a FINAL row, a warning that names no missing statistic it shows, and
// the warnings code. An exact fit determines d (standard error 0) but not
// c. An observation without a residual (y missing) gets no STDR=.
TEST_F(krv_output_e2e, FitsWithUndeterminedParametersConverge) {
  const char* line = "data d;\n  input x y;\n  datalines;\n1 3\n2 5\n3 7\n4 9\n5 11\n6 .\n;\nrun;\n";
  const char* decay =
      "data d;\n  input x y;\n  datalines;\n0 10.2\n1 6.0\n2 3.7\n3 2.2\n4 1.4\n5 0.8\n6 .\n;\nrun;\n";
  const struct {
    const char* what;
    const char* data;
    const char* method;
    const char* statements;
    bool exact;
  } cases[] = {
      {"exact line", line, "gauss", "parms a=0 b=1 c=1 d=1;\n  model y = a + b*x + c*x + d*(x > 100);\n", true},
      {"exact line by dud", line, "dud", "parms a=0 b=1 c=1 d=1;\n  model y = a + b*x + c*x + d*(x > 100);\n", true},
      {"decay", decay, "gauss", "parms a=10 b=0.2 c=0.2 d=1;\n  model y = a*exp(-b*x - c*x) + d*(x > 100);\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(std::string(c.data) + "proc kurv data=d outest=e method=" + c.method + ";\n  " + c.statements +
                  "  output out=o r=r stdr=sr;\nrun;\n"),
              4)
        << Log();
    const auto* status = Table("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Num(*status, 0, "Status"), 0);
    EXPECT_TRUE(Logged(305, 20));
    EXPECT_FALSE(Logged(305, 21));
    EXPECT_TRUE(Logged(305, 62));
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr);
    EXPECT_TRUE(std::isnan(Num(*est, 2, "StdErr")));
    if (c.exact) {
      EXPECT_EQ(Num(*est, 3, "StdErr"), 0);
    } else {
      EXPECT_TRUE(std::isnan(Num(*est, 3, "StdErr")));
      EXPECT_GT(Num(*est, 0, "StdErr"), 0);
    }
    const auto rows = Csv("e.csv");
    size_t final_row = 0;
    for (size_t i = 1; i < rows.size(); ++i)
      if (rows[i][0] == "FINAL") final_row = i;
    ASSERT_NE(final_row, 0u);
    EXPECT_EQ(rows[final_row][1], "0 Converged");
    EXPECT_EQ(rows[final_row][3], ".");
    const auto out = Csv("o.csv");
    ASSERT_EQ(out.size(), c.exact ? 7u : 8u);
    EXPECT_EQ(out.back()[3], ".");   // no residual: no STDR
    if (!c.exact) {
      EXPECT_GT(std::stod(out[1][3]), 0);
    }
  }
}

TEST_F(krv_output_e2e, CheckderComparesTheGivenDerivativesWithTheModels) {
  // DER.b1 is right; DER.b2 is half the right one. With the responses in
  // small units (times 1e-12, b1 with them) the derivatives are small too:
  // the check judges a difference against the derivative's own size.
  for (const char* scale : {"1", "1e-12"}) {
    SCOPED_TRACE(scale);
    ASSERT_EQ(Run(MisraData() + "proc kurv data=misra method=dud checkder;\n"
                  "  parms b1 = " + (std::string(scale) == "1" ? "250" : "250e-12") + " b2 = 5e-4;\n"
                  "  e = exp(-b2*x);\n  ys = y*" + scale + ";\n"
                  "  model ys = b1*(1-e);\n"
                  "  der.b1 = 1 - e;\n"
                  "  der.b2 = 0.5*b1*x*e;\n"
                  "run;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(305, 124));
    EXPECT_NE(Log().find("DER.b2"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("DER.b1"), std::string::npos) << Log();
  }
}

// BY groups: each group is read and fitted on its own, and its OUTEST=
// rows carry the group's BY value. The straight lines fitted have the
// least-squares estimates worked by hand (group 1: slope 9.7 / 5, group 2:
// 5.1 / 5, intercepts from the means).
TEST_F(krv_output_e2e, ByGroupsFitAloneAndOutestCarriesTheirValues) {
  ASSERT_EQ(Run("data d;\n  input g x y;\n  datalines;\n"
                "1 1 2.1\n1 2 3.9\n1 3 6.2\n1 4 7.8\n2 1 1.1\n2 2 2.0\n2 3 2.9\n2 4 4.2\n;\nrun;\n"
                "proc kurv data=d method=gauss outest=est;\n  by g;\n"
                "  parms b0 = 0 b1 = 1;\n  model y = b0 + b1 * x;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("est.csv");
  ASSERT_GE(rows.size(), 5u);
  ASSERT_EQ(rows[0][0], "g");
  const double slope[] = {9.7 / 5, 5.1 / 5}, intercept[] = {5.0 - 2.5 * 9.7 / 5, 2.55 - 2.5 * 5.1 / 5};
  int finals = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i][0] == "1" || rows[i][0] == "2") << "row " << i << ": " << rows[i][0];
    if (rows[i][1] != "FINAL") continue;
    const int g = std::stoi(rows[i][0]) - 1;
    EXPECT_EQ(g, finals++);
    EXPECT_NEAR(std::stod(rows[i][6]), intercept[g], 1e-9);
    EXPECT_NEAR(std::stod(rows[i][7]), slope[g], 1e-9);
  }
  EXPECT_EQ(finals, 2);
}

// Group 2's observations cannot be evaluated (log of a negative x): the
// group is skipped; group 3 stops after one iteration.
const char* kGroups =
    "data d;\n  input g x y;\n  datalines;\n"
    "1 1 2.1\n1 2 3.9\n1 3 6.2\n1 4 7.8\n2 -1 1.1\n2 -2 2.0\n2 -3 2.9\n3 1 1.0\n3 2 3.0\n3 3 2.0\n3 4 5.0\n;\nrun;\n";

TEST_F(krv_output_e2e, EveryObservationOfEveryGroupReachesOutput) {
  ASSERT_EQ(Run(std::string(kGroups) +
                "proc kurv data=d method=gauss maxiter=1;\n  by g;\n  parms b0 = 0 b1 = 1;\n"
                "  model y = b0 + b1 * log(x + 1);\n  output out=o p=p r=r parms=q0 q1 sse=s;\nrun;\n"),
            4)
      << Log();
  // The note names the data set that holds the skipped group's rows.
  EXPECT_TRUE(Logged(305, 135)) << Log();
  EXPECT_NE(Log().find("WORK.O holds the observations of 1 BY group"), std::string::npos) << Log();
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 12u);   // header and 11 observations
  ASSERT_EQ(rows[0], (std::vector<std::string>{"g", "x", "y", "p", "r", "q0", "q1", "s"}));
  for (size_t i = 1; i < rows.size(); ++i) {
    const bool skipped = rows[i][0] == "2";
    // The skipped group's statistics are missing, the others' are not; it
    // has no estimates (its start values are none) and no sum of squares.
    for (size_t c = 3; c < rows[i].size(); ++c)
      EXPECT_EQ(rows[i][c] == "." || rows[i][c].empty(), skipped) << "row " << i << ", " << rows[0][c];
  }
}

struct Kept {
  const char* what;
  const char* statements;
};

class krv_keeps_input : public krv_output_e2e, public ::testing::WithParamInterface<Kept> {};

TEST_P(krv_keeps_input, WhenAGroupFails) {
  ASSERT_EQ(Run(std::string(kGroups) + GetParam().statements + "run;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(305, 136)) << Log();
  // The input data set is as the data step made it, and no note says the
  // skipped group's rows were written.
  EXPECT_FALSE(Logged(305, 135)) << Log();
  const auto rows = Csv("d.csv");
  ASSERT_EQ(rows.size(), 12u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[5][1], "-1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, krv_keeps_input,
    ::testing::Values(
        Kept{"output_skipped_group",
             "proc kurv data=d method=gauss;\n  by g;\n  parms b0 = 0 b1 = 1;\n"
             "  model y = b0 + b1 * log(x + 1);\n  output out=d p=p;\n"},
        Kept{"outest_not_converged",
             "proc kurv data=d method=gauss maxiter=1 outest=d;\n  parms b0 = 1 b1 = 0.1;\n"
             "  model y = b0 * exp(b1 * x);\n"}),
    [](const ::testing::TestParamInfo<Kept>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

TEST_F(krv_output_e2e, IdNamesAVariableTheProgramComputes) {
  ASSERT_EQ(Run("data d;\n  input x y;\n  datalines;\n1 2.1\n2 3.9\n3 6.2\n4 7.8\n;\nrun;\n"
                "proc kurv data=d method=gauss;\n  parms b0 = 0 b1 = 1;\n  z = x * 10;\n  id z x;\n"
                "  model y = b0 + b1 * x;\n  output out=o p=p;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 5u);
  ASSERT_EQ(rows[0][2], "z");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(std::stod(rows[i][2]), 10.0 * std::stod(rows[i][0]));
  // A name that is neither an input variable nor computed.
  EXPECT_NE(Run("data d;\n  input x y;\n  datalines;\n1 2.1\n2 3.9\n;\nrun;\n"
                "proc kurv data=d;\n  parms b0 = 0 b1 = 1;\n  id w;\n  model y = b0 + b1 * x;\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(305, 137)) << Log();
}

// No BY group can be fitted: the step fails and writes no OUTPUT data set,
// so no note says the groups' observations were written to one.
TEST_F(krv_output_e2e, NoNoteOfWrittenRowsWhenNoGroupIsFitted) {
  EXPECT_NE(Run("data d;\n  input g x y;\n  datalines;\n1 -1 1.1\n1 -2 2.0\n2 -3 2.9\n2 -4 3.5\n;\nrun;\n"
                "proc kurv data=d method=gauss;\n  by g;\n  parms b0 = 0 b1 = 1;\n"
                "  model y = b0 + b1 * log(x + 1);\n  output out=o p=p;\nrun;\n"),
            0);
  EXPECT_TRUE(Logged(305, 139)) << Log();
  EXPECT_FALSE(Logged(305, 135)) << Log();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o.csv"));
}

// The variables of a data set as its meta.json gives them: name to (type,
// length, label).
struct MetaVar {
  std::string type;
  int length;
  std::string label;
  bool operator==(const MetaVar&) const = default;
};

std::map<std::string, MetaVar> Meta(const std::string& text) {
  std::map<std::string, MetaVar> r;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return r;
  for (const auto& v : j["variables"])
    r[v["name"].get<std::string>()] = {v["type"].get<std::string>(), v["length"].get<int>(),
                                       v["label"].get<std::string>()};
  return r;
}

// ID variables the program computes keep their type, the length the
// program gives them (LENGTH, else the first assignment's) and their
// label; an input variable named in ID and BY is copied as it is. An
// observation the program deletes keeps what the program computed before
// the DELETE.
TEST_F(krv_output_e2e, IdKeepsTheProgramsTextsWithTheirLengths) {
  ASSERT_EQ(Run("data d;\n  input g $ x y;\n  datalines;\n"
                "a 1 2.1\na 2 3.9\na 3 6.2\na 4 7.8\nb 1 1.1\nb 2 2.0\nb 3 2.9\nb 4 4.2\n;\nrun;\n"
                "proc kurv data=d method=gauss;\n  by g;\n  parms b0 = 0 b1 = 1;\n"
                "  length tag $ 12;\n  tag = 'obs ' || put(x, 1.);\n  u = 'ab';\n"
                "  z = x * 10;\n  label z = 'Ten times x';\n"
                "  if g = 'b' and x = 3 then delete;\n  w = x + 100;\n"
                "  id tag u z w g tag;\n  model y = b0 + b1 * x;\n  output out=o p=p;\nrun;\n"),
            0)
      << Log();
  const auto meta = Meta(Work("o.meta.json"));
  const std::map<std::string, MetaVar> want = {
      {"g", {"char", 8, ""}},       {"x", {"num", 8, ""}},  {"y", {"num", 8, ""}},
      {"tag", {"char", 12, ""}},    {"u", {"char", 2, ""}}, {"z", {"num", 8, "Ten times x"}},
      {"w", {"num", 8, ""}},        {"p", {"num", 8, ""}}};
  EXPECT_EQ(meta, want);
  const auto rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 9u);
  ASSERT_EQ(rows[0], (std::vector<std::string>{"g", "x", "y", "tag", "u", "z", "w", "p"}));
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r[3], "obs " + r[1]) << "row " << i;
    EXPECT_EQ(r[4], "ab") << "row " << i;
    EXPECT_EQ(std::stod(r[5]), 10 * std::stod(r[1])) << "row " << i;
    const bool deleted = r[0] == "b" && r[1] == "3";
    EXPECT_EQ(r[6], deleted ? "." : std::to_string(100 + std::stoi(r[1]))) << "row " << i;
    EXPECT_EQ(r[7] == ".", deleted) << "row " << i;
  }
}

// LABEL (or ATTRIB) in the program labels the parameters: the OUTEST=
// variables, the OUTPUT PARMS= variables and, with an active bound, the
// Label column of the estimates. A parameter without one stays unlabelled.
struct Labelled {
  const char* what;
  const char* statement;
  const char* a;
  const char* b;
};

class krv_parameter_labels : public krv_output_e2e, public ::testing::WithParamInterface<Labelled> {};

TEST_P(krv_parameter_labels, ReachEveryPlaceAParameterIsWritten) {
  const Labelled& c = GetParam();
  ASSERT_EQ(Run(std::string("data line;\n  input y x;\n  datalines;\n"
                            "4.2 1\n6.8 2\n10.3 3\n12.9 4\n16.2 5\n18.8 6\n22.1 7\n25.3 8\n;\nrun;\n"
                            "proc kurv data=line method=gauss outest=e;\n  parms a=1 b=0;\n  bounds b <= a;\n  ") +
                c.statement + "\n  model y = a + b*x;\n  output out=o p=p parms=pa pb;\nrun;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  ASSERT_EQ((*est)["rows"].size(), 3u);
  EXPECT_EQ(Text(*est, 0, "Label"), c.a);
  EXPECT_EQ(Text(*est, 1, "Label"), c.b);
  EXPECT_EQ(Text(*est, 2, "Label"), "b <= a");
  const auto outest = Meta(Work("e.meta.json"));
  ASSERT_TRUE(outest.count("a") && outest.count("b")) << Work("e.meta.json");
  EXPECT_EQ(outest.at("a").label, c.a);
  EXPECT_EQ(outest.at("b").label, c.b);
  const auto out = Meta(Work("o.meta.json"));
  ASSERT_TRUE(out.count("pa") && out.count("pb")) << Work("o.meta.json");
  EXPECT_EQ(out.at("pa").label, c.a);
  EXPECT_EQ(out.at("pb").label, c.b);
  EXPECT_EQ(out.at("p").label, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, krv_parameter_labels,
    ::testing::Values(Labelled{"label", "label a = 'Level' B = 'Slope of the line';", "Level", "Slope of the line"},
                      Labelled{"attrib_one", "attrib a label='Level of the line';", "Level of the line", ""}),
    [](const ::testing::TestParamInfo<Labelled>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// The listing keeps each estimate's digits: a slope of -0.073 beside an
// intercept near 6.5e7 in the same column was cut to "-0.1" (the column's
// decimals lowered until the large value fitted).
TEST_F(krv_output_e2e, ASmallEstimateBesideALargeOneKeepsItsDigits) {
  ASSERT_EQ(Run("data d;\n  input x y;\n  datalines;\n1 65000000.93\n2 65000000.85\n3 65000000.79\n"
                "4 65000000.70\n5 65000000.66\n6 65000000.55\n;\nrun;\n"
                "proc kurv data=d;\n  parms a=65000000 b=0;\n  model y = a + b*x;\nrun;\n"),
            0)
      << Log();
  EXPECT_NE(Listing().find("-0.0731429"), std::string::npos) << Listing();
  EXPECT_NE(Listing().find("-0.0831561"), std::string::npos) << Listing();
}

}  // namespace
}  // namespace qor::test
