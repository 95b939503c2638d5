// Accuracy of LMF on the NIST StRD linear regression problems: every
// estimate and standard error against the certified values committed with
// the data (tests/data/nist/linear), scored in log relative error (LRE, the
// number of correct significant digits). The polynomial problems are held
// to R's lm on the same data (tests/reference/lmfnist.R); Filip, whose
// crossproduct matrix is numerically singular, must be reported singular.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

struct NistProblem {
  std::vector<double> estimate, stdError;  // certified, B0 first
  std::vector<std::string> columns;        // y first
  std::vector<std::string> rows;           // data lines
};

NistProblem read_nist(const std::string& name) {
  NistProblem p;
  std::ifstream in(std::string(QOR_NIST_DIR) + "/" + name + ".dat");
  bool data = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (data) {
      if (!first.empty()) p.rows.push_back(line);
    } else if (first == "Data:") {
      data = true;
      for (std::string c; words >> c;) p.columns.push_back(c);
    } else if (first.size() > 1 && first[0] == 'B' && std::isdigit(static_cast<unsigned char>(first[1]))) {
      double b, sd;
      words >> b >> sd;
      p.estimate.push_back(b);
      p.stdError.push_back(sd);
    }
  }
  return p;
}

// Correct significant digits of x against certified c (absolute digits
// when c is 0), at most 15.
double lre(double x, double c) {
  const double e = c == 0 ? std::fabs(x) : std::fabs(x - c) / std::fabs(c);
  return e == 0 ? 15.0 : std::min(15.0, -std::log10(e));
}

class lmfnist_e2e : public QorRun {
 protected:
  // Fits the problem with the MODEL effects given; returns the parameter
  // estimates table.
  // more: statements after MODEL (the data carry the variable one = 1).
  const nlohmann::json* Fit(const NistProblem& p, const std::string& effects, const std::string& more = "") {
    std::string program = "data d;\n  input";
    for (const auto& c : p.columns) program += " " + c;
    program += ";\n  one = 1;\n  datalines;\n";
    for (const auto& r : p.rows) program += r + "\n";
    program += ";\nrun;\nproc lmf data=d;\n  model y = " + effects + ";\n" + more + "run;\nquit;\n";
    EXPECT_EQ(Run(program), 0) << Log();
    return Table("ParameterEstimates");
  }
};

const char* const kPoly5 = "x x*x x*x*x x*x*x*x x*x*x*x*x";

// Longley, Norris, Pontius and the two no-intercept problems to 11 digits;
// Wampler 1 and 2 to at least R's lm (Wampler 2: the floor is the exact
// least-squares solution of the data as read, 13.2 digits, since its
// decimal responses are not binary fractions; lm reaches 13.55 there).
TEST_F(lmfnist_e2e, EstimatesAndStandardErrorsMeetTheirLRE) {
  struct Case {
    const char* name;
    std::string effects;
    double estimateLre, stdErrorLre;
  } const cases[] = {
      {"Longley", "x1 x2 x3 x4 x5 x6 / solution", 11, 11},
      {"Norris", "x / solution", 11, 11},
      {"Pontius", "x x*x / solution", 11, 11},
      {"NoInt1", "x / noint solution", 11, 11},
      {"NoInt2", "x / noint solution", 11, 11},
      {"Wampler1", std::string(kPoly5) + " / solution", 9.83, 9.99},
      {"Wampler2", std::string(kPoly5) + " / solution", 13.0, 14.72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NistProblem p = read_nist(c.name);
    ASSERT_FALSE(p.rows.empty());
    const nlohmann::json* t = Fit(p, c.effects);
    ASSERT_NE(t, nullptr);
    // Without an intercept the certified B0 is absent from the table.
    const size_t offset = p.estimate.size() - (*t)["rows"].size();
    for (size_t i = 0; i < (*t)["rows"].size(); ++i) {
      EXPECT_GE(lre(Num(*t, i, "Estimate"), p.estimate[i + offset]), c.estimateLre) << "parameter " << i;
      EXPECT_GE(lre(Num(*t, i, "StdErr"), p.stdError[i + offset]), c.stdErrorLre) << "parameter " << i;
    }
  }
}

// A weight or frequency of 1 on every row leaves every estimate and
// standard error the same to the last bit: without WEIGHT and FREQ the
// column sums of the crossproducts are read from the intercept's row, and
// with them they are summed apart, by the same operations.
TEST_F(lmfnist_e2e, UnitWeightsLeaveTheFitUnchanged) {
  for (const char* name : {"Longley", "Wampler1"}) {
    SCOPED_TRACE(name);
    const NistProblem p = read_nist(name);
    const std::string effects = std::string(name) == "Longley" ? "x1 x2 x3 x4 x5 x6 / solution" : std::string(kPoly5) + " / solution";
    std::vector<double> values[3];
    const char* more[] = {"", "  weight one;\n", "  freq one;\n"};
    for (int k = 0; k < 3; ++k) {
      const nlohmann::json* t = Fit(p, effects, more[k]);
      ASSERT_NE(t, nullptr);
      for (size_t i = 0; i < (*t)["rows"].size(); ++i)
        for (const char* c : {"Estimate", "StdErr"}) values[k].push_back(Num(*t, i, c));
    }
    EXPECT_EQ(values[1], values[0]);
    EXPECT_EQ(values[2], values[0]);
  }
}

// Filip's tenth-degree polynomial is singular at the default tolerance:
// some powers are aliased (no standard error) and the rest are marked as
// not unique, never printed as if estimable.
TEST_F(lmfnist_e2e, FilipIsReportedSingular) {
  const NistProblem p = read_nist("Filip");
  std::string effects, power = "x";
  for (int k = 1; k <= 10; ++k, power += "*x") effects += power + " ";
  const nlohmann::json* t = Fit(p, effects + "/ solution");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 11u);
  int aliased = 0;
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(Num(*t, i, "Biased"), 1) << "parameter " << i;
    aliased += std::isnan(Num(*t, i, "StdErr"));
  }
  EXPECT_GE(aliased, 1);
}

}  // namespace
