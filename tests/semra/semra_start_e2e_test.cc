// SEMRA's start values against R (tests/reference/semra_start.R): the
// start values of equation and FACTOR models given none, by instrumental
// variables, principal axes or
// from composites of the indicators, two-stage and ordinary least squares
// and the residual covariances; the true parameters recovered from
// covariance matrices that fit a model exactly; and the fits from those
// start values reaching lavaan's estimates.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"

namespace qor::test {
namespace {

class semra_start_e2e : public SemraTest {};

// The models without start values.
const char* const kCfaLineqs =
    "var x1-x9;\n"
    "lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f2 + e4, x5 = l5 f2 + e5,\n"
    "  x6 = l6 f2 + e6, x7 = l7 f3 + e7, x8 = l8 f3 + e8, x9 = l9 f3 + e9;\n"
    "std f1-f3 = 1 1 1, e1-e9 = th1 th2 th3 th4 th5 th6 th7 th8 th9;\n"
    "cov f1-f3 = p21 p31 p32;\n";
const char* const kCfaRam =
    "var x1-x9;\n"
    "ram 1 1 10 l1, 1 2 10 l2, 1 3 10 l3, 1 4 11 l4, 1 5 11 l5, 1 6 11 l6, 1 7 12 l7, 1 8 12 l8, 1 9 12 l9,\n"
    "  2 10 10 1, 2 11 11 1, 2 12 12 1, 2 11 10 p21, 2 12 10 p31, 2 12 11 p32,\n"
    "  2 1 1 th1, 2 2 2 th2, 2 3 3 th3, 2 4 4 th4, 2 5 5 th5, 2 6 6 th6, 2 7 7 th7, 2 8 8 th8, 2 9 9 th9;\n";
const char* const kPanelLineqs =
    "var x1-x3 y1-y8;\n"
    "lineqs x1 = f1 + e1, x2 = a2 f1 + e2, x3 = a3 f1 + e3,\n"
    "  y1 = f2 + e4, y2 = b2 f2 + e5, y3 = b3 f2 + e6, y4 = b4 f2 + e7,\n"
    "  y5 = f3 + e8, y6 = c2 f3 + e9, y7 = c3 f3 + e10, y8 = c4 f3 + e11,\n"
    "  f2 = g1 f1 + d2, f3 = g2 f1 + g3 f2 + d3;\n"
    "std f1 = v1, d2 = vd2, d3 = vd3, e1-e11 = t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11;\n"
    "cov e4 e8 = c15, e5 e7 = c24, e5 e9 = c26, e6 e10 = c37, e7 e11 = c48, e9 e11 = c68;\n";
const char* const kPanelRam =
    "var x1-x3 y1-y8;\n"
    "ram 1 1 12 1, 1 2 12 a2, 1 3 12 a3, 1 4 13 1, 1 5 13 b2, 1 6 13 b3, 1 7 13 b4,\n"
    "  1 8 14 1, 1 9 14 c2, 1 10 14 c3, 1 11 14 c4, 1 13 12 g1, 1 14 12 g2, 1 14 13 g3,\n"
    "  2 12 12 v1, 2 13 13 vd2, 2 14 14 vd3, 2 1 1 t1, 2 2 2 t2, 2 3 3 t3, 2 4 4 t4, 2 5 5 t5, 2 6 6 t6,\n"
    "  2 7 7 t7, 2 8 8 t8, 2 9 9 t9, 2 10 10 t10, 2 11 11 t11,\n"
    "  2 8 4 c15, 2 7 5 c24, 2 9 5 c26, 2 10 6 c37, 2 11 7 c48, 2 11 9 c68;\n";
const char* const kCfaFactor =
    "var x1-x9; factor n=3;\n"
    "matrix _f_ [,1] = l1 l2 l3, [,2] = 0 0 0 l4 l5 l6, [,3] = 0 0 0 0 0 0 l7 l8 l9;\n"
    "matrix _p_ [1,1] = 1 1 1, [2,1] = p21, [3,1] = p31, [3,2] = p32;\n"
    "matrix _u_ [1,1] = th1 th2 th3 th4 th5 th6 th7 th8 th9;\n";
// x1-x3 are exogenous: their covariances come from the sample.
const char* const kPath =
    "var x1-x3 y1 y2;\nlineqs y1 = b1 x1 + b2 x2 + e1, y2 = b3 y1 + b4 x3 + e2;\nstd e1 = vd1, e2 = vd2;\n";
// Two correlated factors of x1, x2 and x4, the unique variance of x4 fixed:
// too few indicators for instruments.
const char* const kTwoFactors =
    "var x1 x2 x4;\nlineqs x1 = f1 + e1, x2 = l2 f1 + e2, x4 = f2 + e3;\n"
    "std f1 = v1, f2 = v2, e1 = th1, e2 = th2, e3 = 0.4;\ncov f1 f2 = c12;\n";
const char* const kPathRam =
    "var x1-x3 y1 y2;\nram 1 4 1 b1, 1 4 2 b2, 1 5 4 b3, 1 5 3 b4, 2 4 4 vd1, 2 5 5 vd2;\n";

// A model of the tests: its data set, its statements and the key of its
// reference values.
struct Case {
  const char* what;
  const char* data;
  const char* statements;
  const char* key;
};

// At TECHNIQUE=NONE the estimates are the start values: those of the
// formulas written out in R, in both equation forms.
TEST_F(semra_start_e2e, StartValuesOfTheEquationModels) {
  const Case cases[] = {
      {"CFA as LINEQS: instrumental variables, residual variances", "hs", kCfaLineqs, "start_cfa_iv_x"},
      {"CFA as RAM", "hs", kCfaRam, "start_cfa_iv_x"},
      {"CFA as a FACTOR model with patterns: composites and regressions", "hs", kCfaFactor, "start_cfa_x"},
      {"exploratory FACTOR model: principal axes in echelon form", "hs", "var x1-x6; factor n=2;\n", "start_efa_x"},
      {"one factor of two indicators, one loading: principal factors", "hs",
       "var x1 x2;\nlineqs x1 = l f1 + e1, x2 = l f1 + e2;\nstd f1 = 1, e1-e2 = th1 th2;\n", "start_two_x"},
      {"two factors of three indicators: principal factors, oblique rotation", "hs", kTwoFactors, "start_pf2_x"},
      {"the same with the factor variances fixed: orthogonal rotation", "hs",
       "var x1 x2 x4;\nlineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x4 = l4 f2 + e3;\n"
       "std f1 = 1, f2 = 1, e1 = th1, e2 = th2, e3 = 0.4;\ncov f1 f2 = c12;\n", "start_pf2o_x"},
      {"a second level over the two factors, carried down", "hs",
       "var x1 x2 x4;\nlineqs x1 = f1 + e1, x2 = l2 f1 + e2, x4 = f2 + e3, f1 = f3 + d1, f2 = g2 f3 + d2;\n"
       "std f3 = vf3, d1 = vd1, d2 = 0.3, e1 = th1, e2 = th2, e3 = 0.4;\n", "start_pf2l_x"},
      {"path model: least squares and two-stage least squares", "pd", kPath, "start_path_x"},
      {"path model as RAM", "pd", kPathRam, "start_path_x"},
      {"one coefficient in two equations: joint least squares", "pd",
       "var x1 x2 y1 y2;\nlineqs y1 = b x1 + e1, y2 = b x2 + e2;\nstd e1 = vd1, e2 = vd2;\n", "start_eqb_x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunSemra(std::string("proc semra cov tech=none data=") + c.data + ";\n" + c.statements + "run;"), 0)
        << Log();
    ExpectClose(ByName("Estimate"), Ref(c.key), 1e-12, "start values");
  }
}

// A bound on a loading: the instrumental-variable start of l1 is moved onto
// it before the variances are formed from it; the other loadings and the
// factor covariances stay those of R.
TEST_F(semra_start_e2e, StartValuesWithinTheBounds) {
  ASSERT_EQ(RunSemra(std::string("proc semra cov tech=none data=hs;\n") + kCfaLineqs + "bounds l1 <= 0.5;\nrun;"), 0)
      << Log();
  const std::vector<double> got = ByName("Estimate");
  const std::vector<double>& want = Ref("start_cfa_iv_x");
  ASSERT_EQ(got.size(), want.size());
  ASSERT_GT(want[0], 0.5);
  EXPECT_EQ(got[0], 0.5);
  ExpectClose(std::vector<double>(got.begin() + 1, got.begin() + 12),
              std::vector<double>(want.begin() + 1, want.begin() + 12), 1e-12, "loadings l2-l9, p21-p32");
  EXPECT_NEAR(got[12], Ref("start_cfa_bound_th1")[0], 1e-12) << "th1 from the bounded l1";
  EXPECT_FALSE(Logged(549, 10)) << "the optimizer had no start to move";
}

// On covariance matrices built from known parameters the start values are
// those parameters: one factor (instrumental variables), three correlated
// factors, and a second-order factor (two levels, the covariances of the
// second-order factor carried down to the indicators).
TEST_F(semra_start_e2e, ExactFitsGiveTheTrueParameters) {
  const Case cases[] = {
      {"one factor", "", "var x1-x4;\nlineqs x1 = f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f1 + e4;\n"
                     "std f1 = phi, e1-e4 = th1 th2 th3 th4;\n", "exact_one"},
      {"three correlated factors", "", kCfaLineqs, "exact_three"},
      {"three correlated factors as RAM", "", kCfaRam, "exact_three"},
      {"second order", "",
       "var x1-x9;\n"
       "lineqs x1 = f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = f2 + e4, x5 = l5 f2 + e5, x6 = l6 f2 + e6,\n"
       "  x7 = f3 + e7, x8 = l8 f3 + e8, x9 = l9 f3 + e9, f1 = f4 + d1, f2 = g2 f4 + d2, f3 = g3 f4 + d3;\n"
       "std f4 = vf4, d1-d3 = vd1 vd2 vd3, e1-e9 = th1 th2 th3 th4 th5 th6 th7 th8 th9;\n", "exact_second"},
      // Too few indicators for instruments: principal factors, their unique
      // variances fixed at the true values.
      {"one factor of two indicators", "",
       "var x1 x2;\nlineqs x1 = f1 + e1, x2 = l2 f1 + e2;\nstd f1 = phi, e1 = 0.7, e2 = 0.9;\n", "exact_pf1"},
      {"two correlated factors of three indicators", "",
       "var x1-x3;\nlineqs x1 = f1 + e1, x2 = l2 f1 + e2, x3 = f2 + e3;\n"
       "std f1 = v1, f2 = v2, e1 = 0.7, e2 = 0.9, e3 = 0.5;\ncov f1 f2 = c12;\n", "exact_pf2"},
      {"second order over two factors", "",
       "var x1-x6;\nlineqs x1 = f1 + e1, x2 = 0.8 f1 + e2, x3 = 1.2 f1 + e3, x4 = f2 + e4, x5 = 0.9 f2 + e5,\n"
       "  x6 = 1.1 f2 + e6, f1 = f3 + d1, f2 = g2 f3 + d2;\n"
       "std f3 = vf3, d1 = 0.5, d2 = 0.6, e1-e6 = th1 th2 th3 th4 th5 th6;\n", "exact_pf3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = c.key;
    const std::vector<double>& sigma = Ref(key + "_sigma");
    const int n = static_cast<int>(std::lround((std::sqrt(8.0 * static_cast<double>(sigma.size()) + 1) - 1) / 2));
    std::string data = "data ex(type=cov); input _type_ $ _name_ $ x1-x" + std::to_string(n) + ";\ndatalines;\nN .";
    for (int i = 0; i < n; ++i) data += " 500";
    data += "\n";
    char buf[40];
    for (int i = 0; i < n; ++i) {
      data += "COV x" + std::to_string(i + 1);
      for (int j = 0; j < n; ++j) {
        const int a = std::max(i, j), b = std::min(i, j);
        std::snprintf(buf, sizeof buf, " %.17g", sigma[static_cast<size_t>(a * (a + 1) / 2 + b)]);
        data += buf;
      }
      data += "\n";
    }
    ASSERT_EQ(Run(data + ";\nrun;\nproc semra data=ex cov tech=none;\n" + c.statements + "run;"), 0) << Log();
    ExpectClose(ByName("Estimate"), Ref(key + "_x"), 1e-10, "start values");
  }
}

// From their own start values the models reach lavaan's ML estimates; the
// exogenous covariances fixed at the sample count as fitted moments.
TEST_F(semra_start_e2e, FitsFromTheirOwnStartValues) {
  const char* const tight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000;\n";
  const Case cases[] = {
      {"CFA as LINEQS", "hs", kCfaLineqs, "est_cfa_ml"},
      {"CFA as RAM", "hs", kCfaRam, "est_cfa_ml"},
      {"CFA as FACTOR", "hs", kCfaFactor, "est_cfa_ml"},
      {"panel as LINEQS", "pd", kPanelLineqs, "est_panel_ml"},
      {"panel as RAM", "pd", kPanelRam, "est_panel_ml"},
      {"path model", "pd", kPath, "start_path_ml"},
      {"two factors of three indicators", "hs", kTwoFactors, "est_pf2_ml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunSemra(std::string("proc semra cov method=ml data=") + c.data + ";\n" + tight + c.statements + "run;"),
              0)
        << Log();
    const std::string key = c.key;
    ExpectClose(ByName("Estimate"), Ref(key + "_x"), 1e-6, "estimates");
    const auto& fit = Ref(key + "_fhat");
    EXPECT_NEAR(Fit("Chi-Square"), fit[1], 1e-8 * fit[1] + 1e-9);
    if (fit.size() > 2) {
      EXPECT_EQ(Fit("Chi-Square DF"), fit[2]);
    }
  }
}

}  // namespace
}  // namespace qor::test
