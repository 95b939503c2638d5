// Covariates far from 0, as users have them: a year, a date, a map
// coordinate. The data pass takes such a column about a centre and the
// inference shows everything over the columns as given: the fit, the tests,
// the estimates and the LS-means equal R's (tests/reference/remla_centred.R)
// with the covariate shifted by 0 to 1e8, where the fit had taken the
// covariate for aliased with the intercept (DF 0, estimate 0, SE ".") and a
// CLASS effect beside its interaction with the covariate had lost its
// Type 3 test.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_centred_ref.inc"
#include "tests/remla/data/remla_centred_order_ref.inc"
#include "tests/remla/data/remla_centred_products_ref.inc"
#include "tests/remla/data/remla_lsmat_ref.inc"

using qor::test::QorRun;

// Six subjects, two plots g within each, four times t: s, g, t, x, y.
const char kPlots[] =
    "1 a 1 17.5 8.93  1 a 2 13.9 9.17  1 a 3 3.5 6.15  1 a 4 7.1 7.84\n"
    "1 b 1 13.9 8.68  1 b 2 0.6 6.54  1 b 3 11.7 8.26  1 b 4 21.5 10.02\n"
    "2 a 1 6.3 9.81  2 a 2 14.5 10.73  2 a 3 0.1 6.98  2 a 4 17.3 12.47\n"
    "2 b 1 5.8 7.78  2 b 2 21.2 13.24  2 b 3 3.8 7.37  2 b 4 8.9 10.95\n"
    "3 a 1 13.6 11.17  3 a 2 0.0 7.96  3 a 3 7.9 9.90  3 a 4 0.4 8.60\n"
    "3 b 1 8.5 8.27  3 b 2 8.6 9.46  3 b 3 5.8 7.58  3 b 4 1.5 8.11\n"
    "4 a 1 10.3 7.41  4 a 2 4.6 7.00  4 a 3 10.3 6.74  4 a 4 3.5 6.10\n"
    "4 b 1 0.1 5.20  4 b 2 15.0 8.42  4 b 3 22.8 10.46  4 b 4 4.4 6.60\n"
    "5 a 1 18.3 10.08  5 a 2 0.4 6.82  5 a 3 14.7 7.93  5 a 4 10.6 8.78\n"
    "5 b 1 5.3 5.66  5 b 2 11.9 10.07  5 b 3 18.9 9.50  5 b 4 11.2 8.99\n"
    "6 a 1 9.3 10.15  6 a 2 21.9 12.66  6 a 3 10.9 10.93  6 a 4 11.0 9.69\n"
    "6 b 1 2.0 7.93  6 b 2 0.9 6.91  6 b 3 23.2 14.37  6 b 4 7.4 9.77\n";

const double kShifts[] = {0, 2000, 1e4, 1e6, 1e8};

class rmlcentred_e2e : public QorRun {
 protected:
  // The data step with x shifted by `shift`, then the procedure.
  static std::string Program(double shift, const std::string& proc) {
    std::ostringstream o;
    o.precision(17);
    o << "data d;\n  input s g $ t x y @@;\n  x = x + " << shift << ";\n  datalines;\n" << kPlots << ";\nrun;\n" << proc;
    return o.str();
  }
  // The cells of a table's row against want[0..] in order, to tol relative
  // (the df and p-values to dfTol).
  void Row(const char* table, size_t row, const std::vector<const char*>& columns, const double*& want, double tol,
           double dfTol = 0, int step = -1) {
    const nlohmann::json* t = Table(table, 0, step);
    ASSERT_NE(t, nullptr) << table;
    for (const char* c : columns) {
      const double w = *want++;
      const std::string name = c;
      const double at = name.find("DF") != std::string::npos || name.find("Prob") != std::string::npos
                            ? std::max(tol, dfTol) : tol;
      EXPECT_NEAR(Num(*t, row, c), w, at * std::max(1.0, std::fabs(w))) << table << " row " << row << " " << c;
    }
  }
};

// MODEL y = g x g*x t with a random intercept per subject: the fit, the
// Type 3 tests (of g at x = 0, which the shift moves), the solution, an
// ESTIMATE of a slope, the CONTRAST of g stating its Type 3 hypothesis and
// the LS-means of g at the mean of x, by the containment and the
// Kenward-Roger methods, at every shift.
TEST_F(rmlcentred_e2e, ClassCovariateAndTheirInteractionAtEveryShift) {
  const double* want = kCentred;
  for (double shift : kShifts)
    for (const char* ddfm : {"", " ddfm=kr"}) {
      SCOPED_TRACE(std::string("x + ") + std::to_string(shift) + ddfm);
      ASSERT_EQ(Run(Program(shift, std::string("proc remla data=d;\n  class s g t;\n  model y = g x g*x t / solution") +
                                       ddfm + ";\n  random intercept / subject=s;\n"
                                       "  contrast 'g at 0' g 1 -1;\n  estimate 'slope a' x 1 g*x 1 0;\n"
                                       "  lsmeans g / diff;\nrun;\n")),
                0)
          << Listing();
      const nlohmann::json* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr);
      EXPECT_NEAR(Num(*fit, 0, "Value"), kCentredFit[0], 1e-8 * kCentredFit[0]);
      const nlohmann::json* cov = Table("CovParms");
      ASSERT_NE(cov, nullptr);
      for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(Num(*cov, k, "Estimate"), kCentredFit[1 + k], 1e-6 * kCentredFit[1 + k]);
      // Kenward-Roger's df from the fit's (observed) information, pbkrtest's
      // from the expected one: on these data they differ by up to 1.3e-4.
      const double dfTol = *ddfm != 0 ? 3e-4 : 0;
      for (size_t e = 0; e < 4; ++e) Row("Tests3", e, {"NumDF", "DenDF", "FValue", "ProbF"}, want, 1e-5, dfTol);
      // The kept columns: the intercept, g a, x, x*g a, t 1 to 3.
      for (size_t r : {0, 1, 3, 4, 6, 7, 8}) Row("SolutionF", r, {"Estimate", "StdErr", "DF"}, want, 1e-5, dfTol);
      Row("Estimates", 0, {"Estimate", "StdErr", "DF", "tValue", "Probt"}, want, 1e-5, dfTol);
      Row("Contrasts", 0, {"NumDF", "DenDF", "FValue", "ProbF"}, want, 1e-5, dfTol);
      for (size_t r : {0, 1}) Row("LSMeans", r, {"Estimate", "StdErr", "DF"}, want, 1e-5, dfTol);
      Row("Diffs", 0, {"Estimate", "StdErr", "DF"}, want, 1e-5, dfTol);
    }
  EXPECT_EQ(want, kCentred + sizeof kCentred / sizeof kCentred[0]);
}

// MODEL y = x alone, without RANDOM, with a random intercept and with a
// compound-symmetric R, x shifted by 2000 to 1e8: the same fit and slope at
// every shift (x was aliased with the intercept from 1e6 on).
TEST_F(rmlcentred_e2e, CovariateAloneAtEveryShift) {
  // (The sparse equations of the random intercept had moved -2 res log
  // likelihood in its fourth decimal against the dense ones.)
  const struct {
    const char *options, *statements;
    int at;
  } cases[] = {
      {"", "", 0},
      {"", "  random intercept / subject=s;\n", 4},
      {" sparse", "  random s;\n", 4},
      {"", "  repeated / subject=s type=cs;\n", 8},
  };
  for (double shift : {2000.0, 1e5, 1e6, 1e8})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("x + ") + std::to_string(shift) + c.options + " " + c.statements);
      ASSERT_EQ(Run(Program(shift, std::string("proc remla data=d") + c.options +
                                       ";\n  class s;\n  model y = x / solution;\n" + c.statements + "run;\n")),
                0)
          << Listing();
      const double* want = kCentredAlone + c.at;
      const nlohmann::json* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr);
      EXPECT_NEAR(Num(*fit, 0, "Value"), want[0], 1e-8 * std::fabs(want[0]));
      ++want;
      Row("SolutionF", 1, {"Estimate", "StdErr"}, want, 1e-6);
      Row("Tests3", 0, {"FValue"}, want, 1e-6);
    }
}

// The data with a second covariate z and four records without a response
// whose covariates lie far from the others': s, g, t, x, z, y.
const char kPlotsZ[] =
    "1 a 1 17.5 3.3 9.92  1 a 2 13.9 2.1 9.8  1 a 3 3.5 3.2 7.11  1 a 4 7.1 3.3 8.83\n"
    "1 b 1 13.9 4.7 10.09  1 b 2 0.6 2.8 7.38  1 b 3 11.7 4.3 9.55  1 b 4 21.5 4.2 11.28\n"
    "2 a 1 6.3 6 11.61  2 a 2 14.5 8 13.13  2 a 3 0.1 2.7 7.79  2 a 4 17.3 2.1 13.1\n"
    "2 b 1 5.8 7.3 9.97  2 b 2 21.2 3.8 14.38  2 b 3 3.8 5 8.87  2 b 4 8.9 5 12.45\n"
    "3 a 1 13.6 4.4 12.49  3 a 2 0 7.9 10.33  3 a 3 7.9 4.1 11.13  3 a 4 0.4 4.9 10.07\n"
    "3 b 1 8.5 7.4 10.49  3 b 2 8.6 2.1 10.09  3 b 3 5.8 3.9 8.75  3 b 4 1.5 2.7 8.92\n"
    "4 a 1 10.3 5.2 8.97  4 a 2 4.6 7.5 9.25  4 a 3 10.3 4.4 8.06  4 a 4 3.5 4.3 7.39\n"
    "4 b 1 0.1 7.8 7.54  4 b 2 15 7.1 10.55  4 b 3 22.8 3.2 11.42  4 b 4 4.4 7.8 8.94\n"
    "5 a 1 18.3 4.8 11.52  5 a 2 0.4 7.4 9.04  5 a 3 14.7 2 8.53  5 a 4 10.6 7.3 10.97\n"
    "5 b 1 5.3 6.9 7.73  5 b 2 11.9 7.7 12.38  5 b 3 18.9 3.4 10.52  5 b 4 11.2 6.5 10.94\n"
    "6 a 1 9.3 7.8 12.49  6 a 2 21.9 6.3 14.55  6 a 3 10.9 5.4 12.55  6 a 4 11 3.1 10.62\n"
    "6 b 1 2 4.4 9.25  6 b 2 0.9 3.2 7.87  6 b 3 23.2 6.9 16.44  6 b 4 7.4 6.1 11.6\n"
    "1 a 1 40.2 9.5 .  3 b 2 38.5 9.9 .  5 a 3 45 9.1 .  6 b 4 41.3 9.7 .\n";

// LS-means at the covariates' means, x + 1e6: the means are over the records
// the fit uses, with AT MEANS and for the covariates AT does not name (they
// were over every record with valid covariates: x 1000012.07 for 1000009.64),
// and agree with emmeans at the means, at z = 5 and at x = 10.
TEST_F(rmlcentred_e2e, LsmeansAtTheMeansOfTheRecordsUsed) {
  ASSERT_EQ(Run(std::string("data d;\n  input s g $ t x z y @@;\n  x = x + 1000000;\n  datalines;\n") + kPlotsZ +
                ";\nrun;\nproc remla data=d;\n  class s g t;\n  model y = g x z t;\n  random intercept / subject=s;\n"
                "  lsmeans g;\n  lsmeans g / at means;\n  lsmeans g / at z=5;\n  lsmeans g / at x=1000010;\nrun;\n"),
            0)
      << Listing();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 8u) << Listing();
  // Rows: default, AT MEANS (the same), AT z=5, AT x=1000010; a then b.
  const int at[4] = {0, 0, 1, 2};
  const double xShown[4] = {1e6 + kLsmAt[0], 1e6 + kLsmAt[0], 1e6 + kLsmAt[0], 1000010};
  const double zShown[4] = {kLsmAt[1], kLsmAt[1], 5, kLsmAt[1]};
  for (size_t k = 0; k < 4; ++k)
    for (size_t level = 0; level < 2; ++level) {
      const size_t row = 2 * k + level;
      const double* want = kLsmAt + 2 + 4 * at[k] + 2 * level;
      EXPECT_NEAR(Num(*t, row, "x"), xShown[k], 1e-9 * xShown[k]) << row;
      EXPECT_NEAR(Num(*t, row, "z"), zShown[k], 1e-9 * zShown[k]) << row;
      EXPECT_NEAR(Num(*t, row, "Estimate"), want[0], 1e-7 * want[0]) << row;
      EXPECT_NEAR(Num(*t, row, "StdErr"), want[1], 1e-6 * want[1]) << row;
    }
}

// The Type 2 tests of the same model at every shift: x, x*g and t (the same
// hypotheses whatever the shift) as without it, which the fit had lost from
// 1e6 on; g, adjusted for x*g (which does not contain it: its continuous
// variable is not g's), compares the levels at x = 0, its Type 3 test's
// hypothesis (found on the columns as given, it had lost its degrees of
// freedom from 1e6 on, where x*g takes all but 1e-12 of g's columns).
TEST_F(rmlcentred_e2e, TypeTwoTestsAtEveryShift) {
  std::vector<double> base;
  for (double shift : kShifts) {
    SCOPED_TRACE(shift);
    ASSERT_EQ(Run(Program(shift, "proc remla data=d;\n  class s g t;\n  model y = g x g*x t / htype=2,3;\n"
                                 "  random intercept / subject=s;\nrun;\n")),
              0)
        << Listing();
    const nlohmann::json* t2 = Table("Tests2");
    const nlohmann::json* t3 = Table("Tests3");
    ASSERT_TRUE(t2 != nullptr && t3 != nullptr) << Listing();
    EXPECT_EQ(Num(*t2, 0, "NumDF"), 1);
    EXPECT_NEAR(Num(*t2, 0, "FValue"), Num(*t3, 0, "FValue"), 1e-6 * Num(*t3, 0, "FValue"));
    std::vector<double> rows;
    for (size_t r = 1; r < 4; ++r)
      for (const char* c : {"NumDF", "DenDF", "FValue"}) rows.push_back(Num(*t2, r, c));
    if (base.empty()) base = rows;
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(rows[k], base[k], 1e-7 * std::fabs(base[k])) << k;
  }
}

// MODEL y = x*g g x: the covariate crossed with g comes before g's own
// effect, and its columns are taken about the centre against g's columns
// after them. The fit, the Type 1 tests in the model's order (x*g after the
// intercept, a hypothesis the shift moves, and g after x*g), the Type 3
// tests, the solution, an ESTIMATE, the LS-means and OUTP= equal R's
// (tests/reference/remla_centred_order.R) at x + 2000 and x + 1e6, where
// g had lost its Type 3 test and the fit its digits.
TEST_F(rmlcentred_e2e, CrossedEffectBeforeItsClassEffect) {
  const double* want = kOrder;
  for (double shift : {0.0, 2000.0, 1e6}) {
    SCOPED_TRACE(std::string("x + ") + std::to_string(shift));
    ASSERT_EQ(Run(Program(shift, "proc remla data=d;\n  class s g t;\n  model y = x*g g x / solution htype=1,3 outp=p;\n"
                                 "  random intercept / subject=s;\n  estimate 'slope a' x 1 x*g 1 0;\n"
                                 "  lsmeans g / diff;\nrun;\n")),
              0)
        << Listing();
    const nlohmann::json* fit = Table("FitStatistics");
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(Num(*fit, 0, "Value"), kOrderFit[0], 1e-8 * kOrderFit[0]);
    const nlohmann::json* cov = Table("CovParms");
    ASSERT_NE(cov, nullptr);
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(Num(*cov, k, "Estimate"), kOrderFit[1 + k], 1e-6 * kOrderFit[1 + k]);
    for (size_t e = 0; e < 2; ++e) Row("Tests1", e, {"NumDF", "DenDF", "FValue", "ProbF"}, want, 1e-6);
    for (size_t e = 0; e < 3; ++e) Row("Tests3", e, {"NumDF", "DenDF", "FValue", "ProbF"}, want, 1e-6);
    for (size_t r = 0; r < 4; ++r) Row("SolutionF", r, {"Estimate", "StdErr", "DF"}, want, 1e-6);
    Row("Estimates", 0, {"Estimate", "StdErr", "DF"}, want, 1e-6);
    for (size_t r : {0, 1}) Row("LSMeans", r, {"Estimate", "StdErr", "DF"}, want, 1e-6);
    Row("Diffs", 0, {"Estimate", "StdErr", "DF"}, want, 1e-6);
    const auto csv = Csv("p.csv");
    ASSERT_GE(csv.size(), 5u);
    const auto& header = csv[0];
    const size_t pred = static_cast<size_t>(std::find(header.begin(), header.end(), "Pred") - header.begin());
    ASSERT_LT(pred, header.size());
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(std::strtod(csv[i + 1][pred].c_str(), nullptr), kOrderFit[3 + i], 1e-6 * kOrderFit[3 + i]) << i;
  }
  EXPECT_EQ(want, kOrder + sizeof kOrder / sizeof kOrder[0]);
}

// Products of covariates: MODEL y = g x z x*z and y = x x*x with x and z
// shifted by 0, 2000 and 1e6. The product's column is taken as (x - c_x)(z -
// c_z), against its factors' columns and the intercept, and mapped back as
// the other centred columns are: the fit, the Type 1, 2 and 3 tests, the
// solution, ESTIMATEs, LS-means and OUTP= equal R's
// (tests/reference/remla_centred_products.R), where x*z had lost digits
// (its slope in the 5th) and x and z their tests at 1e6.
TEST_F(rmlcentred_e2e, ProductsOfCovariatesAtEveryShift) {
  const double* want = kProduct;
  for (double shift : {0.0, 2000.0, 1e6}) {
    SCOPED_TRACE(std::string("x, z + ") + std::to_string(shift));
    std::ostringstream o;
    o.precision(17);
    o << "data d;\n  input s g $ t x y @@;\n  x = x + " << shift << ";\n  z = t + 0.25 * s * s + " << shift
      << ";\n  datalines;\n" << kPlots << ";\nrun;\n";
    o << "proc remla data=d;\n  class s g;\n  model y = g x z x*z / solution htype=1,2,3 outp=p;\n"
         "  random intercept / subject=s;\n  estimate 'xz' x*z 1;\n  estimate 'x at z=5' x 1 x*z "
      << shift + 5 << ";\n  lsmeans g;\nrun;\n";
    o << "proc remla data=d;\n  class s;\n  model y = x x*x / solution htype=1,3 outp=q;\n"
         "  random intercept / subject=s;\nrun;\n";
    ASSERT_EQ(Run(o.str()), 0) << Listing();
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step == 0 ? "y = g x z x*z" : "y = x x*x");
      const double* fitWant = kProductFit + 7 * step;
      const nlohmann::json* fit = Table("FitStatistics", 0, step + 1);
      ASSERT_NE(fit, nullptr);
      EXPECT_NEAR(Num(*fit, 0, "Value"), fitWant[0], 1e-8 * fitWant[0]);
      const nlohmann::json* cov = Table("CovParms", 0, step + 1);
      ASSERT_NE(cov, nullptr);
      for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(Num(*cov, k, "Estimate"), fitWant[1 + k], 1e-6 * fitWant[1 + k]);
      const size_t effects = step == 0 ? 4 : 2;
      for (const char* table : {"Tests1", "Tests3"}) {
        const nlohmann::json* t = Table(table, 0, step + 1);
        ASSERT_NE(t, nullptr) << table;
        // No effect of y = g x z x*z contains another (x*z's variables are
        // not x's): each Type 2 test is its Type 3 test, x and z where the
        // other is 0 (they had lost their degrees of freedom).
        const nlohmann::json* t2 = step == 0 && std::string(table) == "Tests3" ? Table("Tests2", 0, 1) : nullptr;
        for (size_t e = 0; e < effects; ++e)
          for (const char* c : {"NumDF", "DenDF", "FValue", "ProbF"}) {
            const double w = *want++;
            EXPECT_NEAR(Num(*t, e, c), w, 1e-6 * std::max(1.0, std::fabs(w))) << table << " " << e << " " << c;
            if (t2 != nullptr) {
              EXPECT_NEAR(Num(*t2, e, c), w, 1e-6 * std::max(1.0, std::fabs(w))) << "Tests2 " << e << " " << c;
            }
          }
      }
      const nlohmann::json* sol = Table("SolutionF", 0, step + 1);
      ASSERT_NE(sol, nullptr);
      const std::vector<size_t> rows = step == 0 ? std::vector<size_t>{0, 1, 3, 4, 5} : std::vector<size_t>{0, 1, 2};
      for (size_t r : rows)
        for (const char* c : {"Estimate", "StdErr", "DF"}) {
          const double w = *want++;
          EXPECT_NEAR(Num(*sol, r, c), w, 1e-6 * std::max(1.0, std::fabs(w))) << "SolutionF " << r << " " << c;
        }
      if (step == 0) {
        for (size_t r : {0, 1}) Row("Estimates", r, {"Estimate", "StdErr", "DF"}, want, 1e-6, 0, 1);
        for (size_t r : {0, 1}) Row("LSMeans", r, {"Estimate", "StdErr", "DF"}, want, 1e-6, 0, 1);
      }
      const auto csv = Csv(step == 0 ? "p.csv" : "q.csv");
      ASSERT_GE(csv.size(), 5u);
      const auto& header = csv[0];
      const size_t pred = static_cast<size_t>(std::find(header.begin(), header.end(), "Pred") - header.begin());
      ASSERT_LT(pred, header.size());
      for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(std::strtod(csv[i + 1][pred].c_str(), nullptr), fitWant[3 + i], 1e-6 * fitWant[3 + i]) << i;
    }
  }
  EXPECT_EQ(want, kProduct + sizeof kProduct / sizeof kProduct[0]);
}

// The method of moments' Type 2 analysis of y = g x z x*z x*x: x and z,
// which no other effect contains, are tested after every other column
// (R's sums of squares, tests/reference/remla_centred_products.R), where
// at x, z + 2000 they had lost their degrees of freedom.
TEST_F(rmlcentred_e2e, MomentsTypeTwoBesideProducts) {
  const double* want = kProductMoments;
  for (double shift : {0.0, 2000.0}) {
    SCOPED_TRACE(std::string("x, z + ") + std::to_string(shift));
    std::ostringstream o;
    o.precision(17);
    o << "data d;\n  input s g $ t x y @@;\n  x = x + " << shift << ";\n  z = t + 0.25 * s * s + " << shift
      << ";\n  datalines;\n" << kPlots << ";\nrun;\nproc remla data=d method=type2;\n  class s g;\n"
      << "  model y = g x z x*z x*x;\n  random s;\nrun;\n";
    ASSERT_EQ(Run(o.str()), 0) << Listing();
    const nlohmann::json* t = Table("Type2");
    ASSERT_NE(t, nullptr) << Listing();
    for (size_t r : {1, 2}) {
      EXPECT_EQ(Num(*t, r, "DF"), 1) << r;
      EXPECT_NEAR(Num(*t, r, "SS"), *want, 1e-7 * *want) << r;
      ++want;
    }
  }
}

}  // namespace
