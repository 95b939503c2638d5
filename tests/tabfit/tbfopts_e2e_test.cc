// MODEL and PROC options of TABFIT that change what the tables show, run
// through qor on a 3 x 2 table whose weighted-least-squares results are
// closed forms: the generalized logit of population i is
// F_i = ln(n_i1 / n_i2) with variance v_i = 1/n_i1 + 1/n_i2, the weights are
// w_i = 1 / v_i, and every estimate, covariance and statistic below is
// written out from the counts (ORDER=DATA, ONEWAY, NOINT, XPX, COVB, CORRB,
// CLPARM with ALPHA=, ZERO=, MISSING=, NOPRINT).
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

class tbfopts_e2e : public QorRun {};

// Population a = 3 comes first in the data.
const char* kTable = R"(data t;
  input a b count @@;
  datalines;
3 1 7  3 2 9  1 1 10  1 2 20  2 1 15  2 2 5
;
run;
)";

// Counts of b = 1 and b = 2 in population a = 1, 2, 3.
constexpr std::array<double, 3> kYes = {10, 15, 7};
constexpr std::array<double, 3> kNo = {20, 5, 9};

double Logit(int i) { return std::log(kYes[static_cast<size_t>(i)] / kNo[static_cast<size_t>(i)]); }
double Weight(int i) { return 1 / (1 / kYes[static_cast<size_t>(i)] + 1 / kNo[static_cast<size_t>(i)]); }

std::string Program(const std::string& proc, const std::string& model) {
  return std::string(kTable) + "proc tabfit data=t " + proc + ";\n  weight count;\n  model b = a / " + model +
         ";\nrun;\nquit;\n";
}

// Each variable's one-way values are right-justified to its own width: the
// response's "1" stays "1" beside a's "1000" (another unit of a).
TEST_F(tbfopts_e2e, OneWayValuesKeepTheirOwnWidth) {
  std::string data(kTable);
  data.insert(data.find("  datalines;"), "  a = a * 1000;\n");
  ASSERT_EQ(Run(data + "proc tabfit data=t;\n  weight count;\n  model b = a / wls oneway;\nrun;\nquit;\n"), 0)
      << Log();
  const auto* oneway = Table("OneWayFreqs");
  ASSERT_NE(oneway, nullptr) << Listing();
  ASSERT_EQ((*oneway)["rows"].size(), 5u);
  for (size_t k = 0; k < 5; ++k)
    EXPECT_EQ(Text(*oneway, k, "Value"), k < 2 ? std::to_string(k + 1) : std::to_string((k - 1) * 1000)) << k;
}

// A character variable's values are right-justified to its own width as
// well: "x" and "zz" beside "yyy".
TEST_F(tbfopts_e2e, OneWayRightJustifiesCharacterValues) {
  ASSERT_EQ(Run("data t;\n  input a $ b count;\n  datalines;\n"
                "x 1 7\nx 2 9\nyyy 1 10\nyyy 2 20\nzz 1 15\nzz 2 5\n;\nrun;\n"
                "proc tabfit data=t;\n  weight count;\n  model b = a / wls oneway;\nrun;\nquit;\n"),
            0)
      << Log();
  const auto* oneway = Table("OneWayFreqs");
  ASSERT_NE(oneway, nullptr) << Listing();
  ASSERT_EQ((*oneway)["rows"].size(), 5u);
  const char* values[] = {"1", "2", "  x", "yyy", " zz"};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(Text(*oneway, k, "Value"), values[k]) << k;
}

// ORDER=DATA orders the levels by first appearance: the populations, the
// one-way frequencies and the parameters of the saturated model follow
// a = 3, 1, 2, so the last level (the one coded -1) is a = 2. Without it the
// order is 1, 2, 3.
TEST_F(tbfopts_e2e, OrderDataOrdersLevelsByFirstAppearance) {
  struct Case {
    const char* proc;
    std::array<int, 3> order;  // populations (0-based a - 1) in table order
  };
  for (const Case& c : {Case{"order=data", {2, 0, 1}}, Case{"", {0, 1, 2}}}) {
    ASSERT_EQ(Run(Program(c.proc, "wls oneway")), 0) << Log();
    const auto* pops = Table("PopProfiles");
    const auto* oneway = Table("OneWayFreqs");
    const auto* est = Table("Estimates");
    ASSERT_TRUE(pops && oneway && est) << Listing();
    // b first (response), then a.
    ASSERT_EQ((*oneway)["rows"].size(), 5u) << c.proc;
    EXPECT_EQ(Num(*oneway, 0, "Frequency"), 32);
    EXPECT_EQ(Num(*oneway, 1, "Frequency"), 34);
    double mean = 0;
    for (int i = 0; i < 3; ++i) mean += Logit(i) / 3;
    for (size_t k = 0; k < 3; ++k) {
      const int i = c.order[k];
      EXPECT_EQ(Text(*pops, k, "a"), std::to_string(i + 1)) << c.proc;
      EXPECT_EQ(Text(*oneway, k + 2, "Value"), std::to_string(i + 1)) << c.proc;
      EXPECT_EQ(Num(*oneway, k + 2, "Frequency"), kYes[static_cast<size_t>(i)] + kNo[static_cast<size_t>(i)]);
    }
    ASSERT_EQ((*est)["rows"].size(), 3u);
    EXPECT_TRUE(Close(Num(*est, 0, "Estimate"), mean, 1e-13)) << c.proc;
    for (size_t k = 0; k < 2; ++k)
      EXPECT_TRUE(Close(Num(*est, k + 1, "Estimate"), Logit(c.order[k]) - mean, 1e-13)) << c.proc << " " << k;
  }
}

// NOINT with the two deviation columns of a, (1 0), (0 1), (-1 -1): X'WX
// (XPX), its inverse (COVB), the correlations (CORRB), the estimates with
// 90% limits (CLPARM ALPHA=0.1), the Wald test of a and the residual
// chi-square on 1 degree of freedom.
TEST_F(tbfopts_e2e, NoInterceptTablesOfWeightedLeastSquares) {
  ASSERT_EQ(Run(Program("", "wls noint xpx covb corrb clparm alpha=0.1 noprofile")), 0) << Log();
  const double w1 = Weight(0), w2 = Weight(1), w3 = Weight(2);
  const double F1 = Logit(0), F2 = Logit(1), F3 = Logit(2);
  const double A[2][2] = {{w1 + w3, w3}, {w3, w2 + w3}};
  const double c[2] = {w1 * F1 - w3 * F3, w2 * F2 - w3 * F3};
  const double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
  const double V[2][2] = {{A[1][1] / det, -A[0][1] / det}, {-A[1][0] / det, A[0][0] / det}};
  const double b[2] = {V[0][0] * c[0] + V[0][1] * c[1], V[1][0] * c[0] + V[1][1] * c[1]};
  const double fitted[3] = {b[0], b[1], -b[0] - b[1]};
  const double residual = w1 * std::pow(F1 - fitted[0], 2) + w2 * std::pow(F2 - fitted[1], 2) +
                          w3 * std::pow(F3 - fitted[2], 2);
  const double wald = b[0] * (A[0][0] * b[0] + A[0][1] * b[1]) + b[1] * (A[1][0] * b[0] + A[1][1] * b[1]);
  const double z = 1.6448536269514722;  // the 95% point of the standard normal

  const auto* xpx = Table("XPX");
  const auto* covb = Table("CovB");
  const auto* corrb = Table("CorrB");
  const auto* est = Table("Estimates");
  const auto* anova = Table("ANOVA");
  ASSERT_TRUE(xpx && covb && corrb && est && anova) << Listing();
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 2; ++j) {
      const std::string col = std::to_string(j + 1);
      EXPECT_TRUE(Close(Num(*xpx, i, col), A[i][j], 1e-13)) << i << j;
      EXPECT_TRUE(Close(Num(*covb, i, col), V[i][j], 1e-13)) << i << j;
      EXPECT_TRUE(Close(Num(*corrb, i, col), V[i][j] / std::sqrt(V[i][i] * V[j][j]), 1e-13)) << i << j;
    }
  ASSERT_EQ((*est)["rows"].size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const double se = std::sqrt(V[k][k]);
    EXPECT_TRUE(Close(Num(*est, k, "Estimate"), b[k], 1e-13)) << k;
    EXPECT_TRUE(Close(Num(*est, k, "StdErr"), se, 1e-13)) << k;
    EXPECT_EQ(Num(*est, k, "Alpha"), 0.1);
    EXPECT_TRUE(Close(Num(*est, k, "LowerCL"), b[k] - z * se, 1e-13)) << k;
    EXPECT_TRUE(Close(Num(*est, k, "UpperCL"), b[k] + z * se, 1e-13)) << k;
  }
  ASSERT_EQ((*anova)["rows"].size(), 2u);  // no intercept row
  EXPECT_EQ(Text(*anova, 0, "Source"), "a");
  EXPECT_EQ(Num(*anova, 0, "DF"), 2);
  EXPECT_TRUE(Close(Num(*anova, 0, "ChiSq"), wald, 1e-12));
  EXPECT_EQ(Num(*anova, 1, "DF"), 1);
  EXPECT_TRUE(Close(Num(*anova, 1, "ChiSq"), residual, 1e-10));
}

// ZERO= and MISSING=: population 2 has a missing weight for b = 2 and
// population 3 a zero weight for b = 2. ZERO=0.5 gives the zero weight 0.5;
// MISSING=SAMPLING makes the missing weight an empty cell (weight 0), and
// MISSING=0.25 gives it 0.25; with MISSING= but no ZERO= the zero weight
// marks a structural zero; without either, both observations are skipped.
// An empty cell's probability is then replaced by 0.5/n.
TEST_F(tbfopts_e2e, ZeroAndMissingWeights) {
  const std::string data = R"(data t;
  input a b count @@;
  datalines;
1 1 10  1 2 20  2 1 15  2 2 .  3 1 7  3 2 0  4 1 3  4 2 4
;
run;
)";
  struct Case {
    const char* options;
    double total;
    double used;
    double logit2, logit3;  // the functions of populations 2 and 3
  };
  const double half15 = 0.5 / 15, half7 = 0.5 / 7;
  const Case cases[] = {
      {"missing=sampling zero=0.5", 59.5, 8, std::log(1 / half15), std::log(7.0 / 0.5)},
      {"missing=0.25", 59.25, 8, std::log(15.0 / 0.25), std::log(1 / half7)},
      {"", 59, 6, std::log(1 / half15), std::log(1 / half7)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(data + "proc tabfit data=t;\n  weight count;\n  model b = a / wls noprofile " + c.options +
                  ";\nrun;\nquit;\n"),
              0)
        << c.options << "\n"
        << Log();
    const auto* summary = Table("DataSummary");
    const auto* design = Table("ResponseDesign");
    ASSERT_TRUE(summary && design) << Listing();
    EXPECT_EQ(Num(*summary, 5, "Value"), c.total) << c.options;
    EXPECT_EQ(Num(*summary, 7, "Value"), c.used) << c.options;
    EXPECT_TRUE(Close(Num(*design, 0, "Response"), std::log(10.0 / 20), 1e-14)) << c.options;
    EXPECT_TRUE(Close(Num(*design, 1, "Response"), c.logit2, 1e-14)) << c.options;
    EXPECT_TRUE(Close(Num(*design, 2, "Response"), c.logit3, 1e-14)) << c.options;
    EXPECT_TRUE(Close(Num(*design, 3, "Response"), std::log(3.0 / 4), 1e-14)) << c.options;
  }
}

// NOPRINT on the MODEL statement: nothing is printed, but an OUT= data set
// is still written (its FUNCTION rows carry the observed logits, in the
// order of the levels); without an
// output data set the analysis is not run (232/185).
TEST_F(tbfopts_e2e, NoprintStillWritesOut) {
  ASSERT_EQ(Run(std::string(kTable) + R"(proc tabfit data=t;
  weight count;
  model b = a / wls noprint;
  response out=o;
run;
quit;
)"), 0) << Log();
  EXPECT_TRUE(Step()["tables"].empty()) << Listing();
  const auto rows = Csv("o.csv");
  // Per population a FUNCTION row and a PROB row per response profile.
  ASSERT_EQ(rows.size(), 10u) << Work("o.csv");
  int type = -1, obs = -1;
  for (size_t k = 0; k < rows[0].size(); ++k) {
    if (rows[0][k] == "_TYPE_") type = static_cast<int>(k);
    if (rows[0][k] == "_OBS_") obs = static_cast<int>(k);
  }
  ASSERT_TRUE(type >= 0 && obs >= 0);
  for (int i = 0; i < 3; ++i) {
    const auto& row = rows[static_cast<size_t>(3 * i + 1)];
    EXPECT_EQ(row[static_cast<size_t>(type)], "FUNCTION") << i;
    EXPECT_TRUE(Close(std::stod(row[static_cast<size_t>(obs)]), Logit(i), 1e-14)) << i;
  }

  ASSERT_EQ(Run(Program("", "wls noprint")), 4) << Log();
  EXPECT_TRUE(Logged(232, 185)) << Log();
  EXPECT_TRUE(Step()["tables"].empty());
}

// ADDCELL= with weighted least squares adds to every cell (the closed forms
// are the counts plus 0.5) and the listing says so: the sample-size column
// and the frequency and probability tables are headed "with Added Counts".
// NOPREDVAR names the predicted values by sample and function number
// alone; without it the population's values name them, listed once (no
// second panel of copies).
TEST_F(tbfopts_e2e, AddedCountsAndNopredvarInTheListing) {
  struct Case {
    const char* model;
    bool added;
  } const cases[] = {{"wls(addcell=0.5) freq prob", true}, {"wls freq prob", false}};
  const char* headings[] = {"Sample Size with Added Counts", "Response Frequencies with Added Counts",
                            "Response Probabilities with Added Counts"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_EQ(Run(Program("", c.model)), 0) << Log();
    for (const char* h : headings) EXPECT_EQ(Listing().find(h) != std::string::npos, c.added) << h << Listing();
    EXPECT_NE(Listing().find("Sample Size"), std::string::npos);
    const double a = c.added ? 0.5 : 0;
    const auto* sizes = Table("PopProfiles");
    const auto* freqs = Table("ResponseFreqs");
    const auto* probs = Table("ResponseProbs");
    ASSERT_TRUE(sizes && freqs && probs) << Listing();
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const double n = kYes[i] + kNo[i] + 2 * a;
      EXPECT_TRUE(Close(Num(*sizes, i, "SampleSize"), n, 1e-14));
      EXPECT_TRUE(Close(Num(*freqs, i, "1"), kYes[i] + a, 1e-14));
      EXPECT_TRUE(Close(Num(*probs, i, "2"), (kNo[i] + a) / n, 1e-14));
    }
  }

  for (const bool nopredvar : {false, true}) {
    SCOPED_TRACE(nopredvar);
    ASSERT_EQ(Run(Program("", nopredvar ? "wls pred nopredvar" : "wls pred")), 0) << Log();
    for (const char* name : {"PredictedValues", "PredictedProbs"}) {
      SCOPED_TRACE(name);
      const auto* t = Table(name);
      ASSERT_NE(t, nullptr) << Listing();
      EXPECT_EQ(Column(*t, "a") >= 0, !nopredvar);
      EXPECT_GE(Column(*t, "Sample"), 0);
      EXPECT_TRUE(Close(Num(*t, 0, "ObsFunction"), name[9] == 'V' ? Logit(0) : kYes[0] / (kYes[0] + kNo[0]), 1e-12));
    }
    // The population's value heads its column of the predicted values only
    // without NOPREDVAR, and no copy of it follows the residuals.
    bool valueColumn = false;
    std::istringstream in(Listing());
    for (std::string line; std::getline(in, line);) {
      const size_t r = line.find("Residual");
      if (r == std::string::npos || line.find("Sample") == std::string::npos) continue;
      if (line.find(" a ") != std::string::npos) valueColumn = true;
      EXPECT_EQ(line.find_first_not_of(' ', r + 8), std::string::npos) << line;
    }
    EXPECT_EQ(valueColumn, !nopredvar) << Listing();
  }
}

}  // namespace
