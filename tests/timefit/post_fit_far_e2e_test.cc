// What DOSRES and TIMEFIT form after the fit from the covariance of the
// estimates, with the dose or covariate near 0 and far from it (+ 1e7,
// + 1e8): the tolerance distribution's covariance, the fiducial limits of
// the doses (also under heterogeneity at ALPHA=), and OUTPUT's standard
// errors. Formed in the covariate's own units they lost their digits (a
// negative variance of MU, limits missing or 0.37 off, standard errors of
// 0.125). Reference values: tests/reference/post_fit_far.R (glm, survreg).
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/post_fit_far_ref.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;
namespace ref = post_fit_far_ref;

class post_fit_far_e2e : public QorRun {
 protected:
  // The column of a CSV file of the work folder as numbers.
  std::vector<double> Column(const std::string& file, const std::string& name) {
    const auto rows = Csv(file);
    std::vector<double> out;
    if (rows.empty()) return out;
    size_t k = 0;
    while (k < rows[0].size() && rows[0][k] != name) ++k;
    for (size_t i = 1; i < rows.size(); ++i) out.push_back(k < rows[i].size() ? std::atof(rows[i][k].c_str()) : NAN);
    return out;
  }

  // The dose table's rows at probabilities 0.01, 0.5 and 0.99 against the
  // reference's (dose, lower, upper) triples, the shift taken off.
  void ExpectDoses(const nlohmann::json& table, const std::vector<double>& want, double shift) {
    const size_t rows[] = {0, 17, 34};
    ASSERT_EQ(table["rows"].size(), 35u);
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(Num(table, rows[k], "Probability"));
      const char* cols[] = {"Variable", "LowerCL", "UpperCL"};
      for (size_t c = 0; c < 3; ++c) {
        const double got = Num(table, rows[k], cols[c]);
        ASSERT_FALSE(std::isnan(got)) << cols[c];
        // A dose near 1e8 is held to its rounding, 1.5e-8.
        EXPECT_TRUE(Close(got - shift, want[3 * k + c], 1e-7, 3e-8)) << cols[c];
      }
    }
  }

  // The estimates and Wald chi-squares of Intercept, g a, the covariate and
  // the crossed effect's level a against want (4 estimates, 4 chi-squares,
  // the Type III chi-square of the covariate), and the Type III rows of g,
  // the covariate and the crossed effect.
  void ExpectCrossed(const nlohmann::json& est, const nlohmann::json& type3, const std::vector<double>& want) {
    const size_t rows[] = {0, 1, 3, 4};
    ASSERT_EQ(est["rows"].size(), 6u);
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(Num(est, rows[k], "DF"), 1);
      EXPECT_TRUE(Close(Num(est, rows[k], "Estimate"), want[k], 1e-8));
      EXPECT_TRUE(Close(Num(est, rows[k], "ChiSq"), want[4 + k], 1e-6));
    }
    ASSERT_EQ(type3["rows"].size(), 3u);
    EXPECT_TRUE(Close(Num(type3, 0, "WaldChiSq"), want[5], 1e-6));
    EXPECT_TRUE(Close(Num(type3, 1, "WaldChiSq"), want[8], 1e-6));
    EXPECT_TRUE(Close(Num(type3, 2, "WaldChiSq"), want[7], 1e-6));
  }
};

const char* const kShifts[] = {"0", "1e7", "1e8"};

std::string Doses(const std::string& shift) {
  return "data q;\n  input dose n r;\n  dose = dose + " + shift + R"(;
  datalines;
0.5 30 1
1.0 30 1
1.5 30 5
2.0 30 8
2.5 30 10
3.0 30 18
3.5 30 24
4.0 30 28
;
run;
)";
}

TEST_F(post_fit_far_e2e, DoseFarFromZeroKeepsTolerancesLimitsAndStandardErrors) {
  for (const char* shift : kShifts) {
    SCOPED_TRACE(std::string("dose + ") + shift);
    const double s = std::atof(shift);
    ASSERT_EQ(Run(Doses(shift) + R"(proc dosres data=q inversecl;
  model r/n = dose / d=logistic;
  output out=o p=p std=sp xbeta=xb;
run;
proc dosres data=q inversecl lackfit hprob=0.9;
  model r/n = dose / d=logistic alpha=0.1;
  output out=h std=sp;
run;
)"),
              0)
        << Log();
    const auto* mu = Table("MuSigma", 0, 1);
    const auto* cov = Table("CovTolerance", 0, 1);
    const auto* doses = Table("ProbitAnalysis", 0, 1);
    ASSERT_TRUE(mu && cov && doses) << Log();
    EXPECT_TRUE(Close(Num(*mu, 0, "Mu") - s, ref::kMuSigma[0], 1e-7, 3e-8));
    EXPECT_TRUE(Close(Num(*mu, 0, "Sigma"), ref::kMuSigma[1], 1e-7));
    EXPECT_TRUE(Close(Num(*cov, 0, "MU"), ref::kCovTolerance[0], 1e-6));
    EXPECT_TRUE(Close(Num(*cov, 1, "MU"), ref::kCovTolerance[1], 1e-6));
    EXPECT_TRUE(Close(Num(*cov, 1, "SIGMA"), ref::kCovTolerance[2], 1e-6));
    ExpectDoses(*doses, ref::kFiducial, s);
    const std::vector<double> std = Column("o.csv", "sp");
    ASSERT_EQ(std.size(), ref::kStdXbeta.size());
    for (size_t i = 0; i < std.size(); ++i) EXPECT_TRUE(Close(std[i], ref::kStdXbeta[i], 1e-7)) << i;

    // Heterogeneity: the covariance times h, the 90% limits at t(0.95, 6).
    ASSERT_TRUE(Logged(325, 200, 2)) << Log();
    const auto* het = Table("ProbitAnalysis", 0, 2);
    ASSERT_NE(het, nullptr);
    ExpectDoses(*het, ref::kFiducialHet90, s);
    const std::vector<double> hstd = Column("h.csv", "sp");
    ASSERT_EQ(hstd.size(), ref::kStdXbeta.size());
    for (size_t i = 0; i < hstd.size(); ++i)
      EXPECT_TRUE(Close(hstd[i], ref::kStdXbeta[i] * std::sqrt(ref::kHeterogeneity[0]), 1e-7)) << i;
  }
}

// Two levels of g, the doses of Doses() at each (level a's counts those).
std::string CrossedDoses(const std::string& shift) {
  std::string data = Doses(shift);
  data.replace(data.find("input dose"), 10, "input g $ dose");
  std::string rows;
  const char* more[] = {"3", "6", "9", "12", "20", "22", "27", "29"};
  size_t at = data.find("0.5 30 1");
  for (int i = 0; i < 8; ++i) {
    const size_t end = data.find('\n', at);
    const std::string line = data.substr(at, end - at);
    data.insert(at, "a ");
    at = end + 3;
    rows += "b " + line.substr(0, line.rfind(' ') + 1) + more[i] + "\n";
  }
  data.insert(at, rows);
  return data;
}

// The dose table of a dose crossed with a CLASS variable: the row of the
// g*dose column holds that column's mean over every record (the records of
// level b have 0 there), not the mean of level a's doses spread over all.
TEST_F(post_fit_far_e2e, FiducialLimitsWithTheDoseCrossedWithAClassVariable) {
  ASSERT_EQ(Run(CrossedDoses("0") + R"(proc dosres data=q inversecl;
  class g;
  model r/n = g dose g*dose / d=logistic;
run;
)"),
            0)
      << Log();
  const auto* doses = Table("ProbitAnalysis");
  ASSERT_NE(doses, nullptr) << Log();
  ExpectDoses(*doses, ref::kFiducialCrossed, 0);
}

// A dose or a covariate far from 0 (years, dates, map coordinates) crossed
// with a CLASS variable: the crossed columns were taken about 0, nearly
// multiples of the levels' columns, so that the Type III row of g went
// missing from 2000 on and the interaction was called redundant (0 DF, a
// fit of another model) at 1e6.
TEST_F(post_fit_far_e2e, CovariateFarFromZeroCrossedWithAClassVariable) {
  struct Case {
    const char* shift;
    const std::vector<double>* want;
  };
  for (const Case& c : {Case{"2000", &ref::kCrossedDosres2000}, Case{"1e6", &ref::kCrossedDosres1000000}}) {
    SCOPED_TRACE(std::string("dose + ") + c.shift);
    ASSERT_EQ(Run(CrossedDoses(c.shift) + R"(proc dosres data=q;
  class g;
  model r/n = g dose g*dose / d=logistic;
run;
)"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    const auto* type3 = Table("Type3Analysis");
    ASSERT_TRUE(est && type3) << Log();
    ExpectCrossed(*est, *type3, *c.want);
  }
  for (const Case& c : {Case{"2e4", &ref::kCrossedTimefit20000}, Case{"1e6", &ref::kCrossedTimefit1000000}}) {
    SCOPED_TRACE(std::string("x + ") + c.shift);
    ASSERT_EQ(Run(std::string("data a;\n  input g $ t c x @@;\n  x = x + ") + c.shift + R"(;
  datalines;
a 5 0 1 a 8 0 2 a 12 1 2.5 a 3 0 0.5 a 20 0 4 a 15 1 3.5 a 9 0 2 a 11 0 3 a 7 0 1.5 a 25 1 4.5
b 6 0 1 b 4 0 2 b 14 0 2.5 b 5 1 0.5 b 10 0 4 b 18 0 3.5 b 7 0 2 b 13 1 3 b 9 0 1.5 b 30 0 4.5
;
run;
proc timefit data=a;
  class g;
  model t*c(1) = g x g*x / d=weibull;
  output out=o std=sp;
run;
)"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    const auto* type3 = Table("Type3Analysis");
    ASSERT_TRUE(est && type3) << Log();
    const nlohmann::json regression = {{"rows", std::vector<nlohmann::json>((*est)["rows"].begin(), (*est)["rows"].begin() + 6)},
                                       {"columns", (*est)["columns"]}};
    ExpectCrossed(regression, *type3, *c.want);
    const std::vector<double> sp = Column("o.csv", "sp");
    ASSERT_EQ(sp.size(), ref::kCrossedMedianStd.size());
    for (size_t i = 0; i < sp.size(); ++i) EXPECT_TRUE(Close(sp[i], ref::kCrossedMedianStd[i], 1e-7)) << i;
  }
}

// OUTPUT STD= of a Weibull model's predicted median with the covariate far
// from 0: survreg's standard errors of the unshifted fit.
TEST_F(post_fit_far_e2e, CovariateFarFromZeroKeepsPredictedQuantilesStandardErrors) {
  for (const char* shift : kShifts) {
    SCOPED_TRACE(std::string("x + ") + shift);
    ASSERT_EQ(Run(std::string("data a;\n  input t c x;\n  x = x + ") + shift + R"(;
  datalines;
5 0 1
8 0 2
12 1 2.5
3 0 0.5
20 0 4
15 1 3.5
9 0 2
11 0 3
7 0 1.5
25 1 4.5
;
run;
proc timefit data=a;
  model t*c(1) = x / d=weibull;
  output out=o p=p std=sp;
run;
)"),
              0)
        << Log();
    const std::vector<double> p = Column("o.csv", "p"), sp = Column("o.csv", "sp");
    ASSERT_EQ(sp.size(), ref::kMedianStd.size());
    for (size_t i = 0; i < sp.size(); ++i) {
      EXPECT_TRUE(Close(p[i], ref::kMedian[i], 1e-7)) << i;
      EXPECT_TRUE(Close(sp[i], ref::kMedianStd[i], 1e-7)) << i;
    }
  }
}

}  // namespace
