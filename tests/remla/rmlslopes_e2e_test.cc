// A random intercept and slope on a covariate far from 0 (a year, a date, a
// map coordinate): 16 farms measured over the years, site*year fixed, a
// random intercept and year slope per farm, the year as yr = year - 1995 + K
// for K = 2000 to 1e8. Against R (tests/reference/remla_slopes.R: lme4 on
// the year about 2008, G and the random effects carried to yr, standard
// errors by the delta method from the Hessian of the likelihood written
// out): the fit stopped at its evaluation limit 17 above the optimum on the
// year itself ("Did not converge", no solution), and at 1e6 computed no
// likelihood at all; the fit now takes the slope's column about a centre
// and shows every table in the columns as given.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_slopes_ref.inc"

using qor::test::QorRun;

class rmlslopes_e2e : public QorRun {
 protected:
  // The farms with yr = year - 1995 + K, then the procedure.
  static std::string Program(double K, const std::string& proc) {
    std::ostringstream o;
    o.precision(17);
    o << "data farm;\n  input farm site year y;\n  yr = year - 1995 + " << K << ";\n  datalines;\n" << kFarmRows
      << ";\nrun;\n" << proc;
    return o.str();
  }
  static std::string Number(double v) {
    std::ostringstream o;
    o.precision(17);
    o << v;
    return o.str();
  }
  // Column `column` of the rows of table `name`, in order.
  std::vector<double> Column(const char* name, const char* column) {
    std::vector<double> v;
    const nlohmann::json* t = Table(name);
    if (t == nullptr) return v;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r) v.push_back(Num(*t, r, column));
    return v;
  }
  static void Near(const std::vector<double>& got, const double* want, size_t n, double tol, const char* what) {
    ASSERT_GE(got.size(), n) << what;
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(got[k], want[k], tol * std::fabs(want[k])) << what << " " << k + 1;
  }
};

// The covariance parameters of each structure whose matrices a shift of the
// year's column keeps within its set: UN (G's elements), FA0(2) (G's lower
// root) and UNR, CSH and TOEPH of order 2 (the variances and the
// correlation), with their standard errors, REML and ML, at every K.
TEST_F(rmlslopes_e2e, CovarianceParametersOfTheYearAsGiven) {
  struct Structure {
    const char* type;
    const double (*reml)[4];
    const double (*remlSe)[4];
    const double (*ml)[4];
    const double (*mlSe)[4];
  };
  const Structure structures[] = {{"un", kFarmUnReml, kFarmUnSeReml, kFarmUnMl, kFarmUnSeMl},
                                  {"fa0(2)", kFarmFaReml, kFarmFaSeReml, kFarmFaMl, kFarmFaSeMl},
                                  {"unr", kFarmUnrReml, kFarmUnrSeReml, kFarmUnrMl, kFarmUnrSeMl},
                                  {"csh", kFarmUnrReml, kFarmUnrSeReml, kFarmUnrMl, kFarmUnrSeMl},
                                  {"toeph", kFarmUnrReml, kFarmUnrSeReml, kFarmUnrMl, kFarmUnrSeMl}};
  for (const Structure& st : structures)
    for (bool reml : {true, false})
      for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(std::string(st.type) + (reml ? " reml" : " ml") + " K " + Number(kFarmShifts[k]));
        ASSERT_EQ(Run(Program(kFarmShifts[k], std::string("proc remla data=farm covtest") + (reml ? "" : " method=ml") +
                                                  ";\n  class farm site;\n  model y = site site*yr yr;\n"
                                                  "  random intercept yr / subject=farm type=" + st.type + ";\nrun;\n")),
                  0)
            << Log();
        const nlohmann::json* fit = Table("FitStatistics");
        ASSERT_NE(fit, nullptr) << Listing();
        const double m2 = reml ? kFarmM2Reml : kFarmM2Ml;
        EXPECT_NEAR(Num(*fit, 0, "Value"), m2, 1e-9 * m2);
        Near(Column("CovParms", "Estimate"), (reml ? st.reml : st.ml)[k], 4, 2e-6, "estimate");
        // numDeriv's Hessian is good to about 1e-7 of itself. The
        // correlation of UNR, CSH and TOEPH is within 1e-6 of -1 from K = 1e4
        // on, and its standard error (below 1e-6) counts as 0 there.
        const bool correlation = std::string(st.type) != "un" && std::string(st.type) != "fa0(2)";
        std::vector<double> se = Column("CovParms", "StdErr");
        std::vector<double> want((reml ? st.remlSe : st.mlSe)[k], (reml ? st.remlSe : st.mlSe)[k] + 4);
        if (correlation && k > 0 && se.size() == 4) {
          EXPECT_EQ(se[2], 0.0);
          se.erase(se.begin() + 2);
          want.erase(want.begin() + 2);
        }
        Near(se, want.data(), want.size(), 1e-4, "standard error");
      }
}

// The other tables of the random part in the columns as given, UN under
// REML: the random-effect solutions of farms 1 and 9 with their standard
// errors of prediction, an ESTIMATE of farm 3 in 2012 with its random part,
// G (T G~ T'), its inverse and root (whose product and inverse give G back),
// the conditional predictions of OUTP= (the same at every K), and the
// asymptotic covariance of the parameters against their standard errors.
TEST_F(rmlslopes_e2e, RandomSolutionsEstimatesAndGOfTheYearAsGiven) {
  for (size_t k = 0; k < 4; ++k) {
    const double K = kFarmShifts[k], y2012 = 2012 - 1995 + K;
    SCOPED_TRACE("K " + Number(K));
    const std::string y = Number(y2012);
    ASSERT_EQ(Run(Program(K, "proc remla data=farm asycov;\n  class farm site;\n  model y = site site*yr yr / outp=op;\n"
                             "  random intercept yr / subject=farm type=un solution g gi gc;\n"
                             "  estimate 'farm 3 in 2012' intercept 1 site 1 0 site*yr " + y + " 0 yr " + y +
                                 " | intercept 1 yr " + y + " / subject 0 0 1;\nrun;\n")),
              0)
        << Log();
    const std::vector<double> u = Column("SolutionR", "Estimate"), se = Column("SolutionR", "StdErrPred");
    ASSERT_EQ(u.size(), 32u) << Listing();
    const double* want = kFarmSolutionReml[k];
    for (size_t f = 0; f < 2; ++f) {
      const size_t row = f == 0 ? 0 : 16;
      for (size_t j = 0; j < 2; ++j) {
        EXPECT_NEAR(u[row + j], want[4 * f + j], 1e-6 * std::fabs(want[4 * f + j])) << "farm row " << row + j;
        EXPECT_NEAR(se[row + j], want[4 * f + 2 + j], 1e-6 * want[4 * f + 2 + j]) << "farm row " << row + j;
      }
    }
    const nlohmann::json* est = Table("Estimates");
    ASSERT_NE(est, nullptr) << Listing();
    EXPECT_NEAR(Num(*est, 0, "Estimate"), kFarmEstimateReml[k][0], 1e-9 * kFarmEstimateReml[k][0]);
    EXPECT_NEAR(Num(*est, 0, "StdErr"), kFarmEstimateReml[k][1], 1e-6 * kFarmEstimateReml[k][1]);
    // G, its inverse and lower root of farm 1: the root is FA0(2)'s
    // loadings, the inverse [G22, -G21; -G21, G11] / det G with det G =
    // (L11 L22)^2 (T G~ T' is nearly singular: its inverse is formed from
    // G~'s, not from G's digits).
    const nlohmann::json *g = Table("G"), *gi = Table("InvG"), *gc = Table("CholG");
    ASSERT_TRUE(g != nullptr && gi != nullptr && gc != nullptr) << Listing();
    const double* un = kFarmUnReml[k];
    const double* fa = kFarmFaReml[k];
    const double det = fa[0] * fa[0] * fa[2] * fa[2];
    const double G[2][2] = {{un[0], un[1]}, {un[1], un[2]}};
    const double Gi[2][2] = {{un[2] / det, -un[1] / det}, {-un[1] / det, un[0] / det}};
    const double L[2][2] = {{fa[0], 0}, {fa[1], fa[2]}};
    for (size_t i = 0; i < 2; ++i)
      for (size_t j = 0; j < 2; ++j) {
        const std::string col = "Col" + std::to_string(j + 1);
        EXPECT_NEAR(Num(*g, i, col), G[i][j], 2e-6 * std::sqrt(G[i][i] * G[j][j])) << "G " << i << j;
        EXPECT_NEAR(Num(*gi, i, col), Gi[i][j], 2e-6 * std::sqrt(Gi[i][i] * Gi[j][j])) << "G^-1 " << i << j;
        EXPECT_NEAR(Num(*gc, i, col), L[i][j], 2e-6 * (i == j ? L[i][i] : std::sqrt(G[i][i]))) << "root " << i << j;
      }
    const auto op = Csv("op.csv");
    ASSERT_GE(op.size(), 4u);
    int pred = -1;
    for (size_t c = 0; c < op[0].size(); ++c)
      if (op[0][c] == "Pred") pred = static_cast<int>(c);
    ASSERT_GE(pred, 0);
    for (size_t r = 0; r < 3; ++r)
      EXPECT_NEAR(std::stod(op[r + 1][static_cast<size_t>(pred)]), kFarmFittedReml[r], 1e-8 * kFarmFittedReml[r]) << r;
    const nlohmann::json* asy = Table("AsyCov");
    ASSERT_NE(asy, nullptr) << Listing();
    for (size_t i = 0; i < 4; ++i) {
      const double s = kFarmUnSeReml[k][i];
      EXPECT_NEAR(Num(*asy, i, "CovP" + std::to_string(i + 1)), s * s, 2e-4 * s * s) << "AsyCov " << i;
    }
  }
}

// The mixed-model equations in the columns as given: farm 1's random block
// of MMEQ (T (G~ Z~'Z~ G~ / s2 + G~) T'), and MMEQSOL's solution and
// diagonal at farm 1's rows equal to the solutions and squared standard
// errors of SolutionR; ITDETAILS' last parameters are near the estimates
// (the solver's last steps follow the history; unmapped, it showed the
// intercept's variance at the first year, 1e4 times smaller at K = 2000); the E
// table of an ESTIMATE shows its random coefficients as written. A PARMS
// start given in the columns as given reaches the optimum, and with NOITER
// (at K = 2000, where the given digits fix G~ to 1e-10) its likelihood is
// that of the point given.
TEST_F(rmlslopes_e2e, EquationsHistoryAndStartsOfTheYearAsGiven) {
  for (size_t k = 0; k < 4; ++k) {
    const double K = kFarmShifts[k], y2012 = 2012 - 1995 + K;
    SCOPED_TRACE("K " + Number(K));
    const std::string y = Number(y2012);
    ASSERT_EQ(Run(Program(K, "proc remla data=farm mmeq mmeqsol itdetails;\n  class farm site;\n  model y = site site*yr yr;\n"
                             "  random intercept yr / subject=farm type=un solution;\n"
                             "  estimate 'farm 3' intercept 1 site 1 0 site*yr " + y + " 0 yr " + y +
                                 " | intercept 1 yr " + y + " / subject 0 0 1 e;\nrun;\n")),
              0)
        << Log();
    const nlohmann::json *mmeq = Table("MMEq"), *sol = Table("MMEqSol");
    ASSERT_TRUE(mmeq != nullptr && sol != nullptr) << Listing();
    // Rows: 1 intercept, 2 site columns, 2 site*yr columns, yr, then the
    // farms' intercept and yr.
    const size_t first = 6, n = (*mmeq)["rows"].size();
    ASSERT_EQ(n, first + 32);
    const double* e = kFarmMmeq[k];
    const double block[2][2] = {{e[0], e[1]}, {e[1], e[2]}};
    for (size_t i = 0; i < 2; ++i)
      for (size_t j = 0; j < 2; ++j)
        EXPECT_NEAR(Num(*mmeq, first + i, "Col" + std::to_string(first + j + 1)), block[i][j],
                    1e-6 * std::sqrt(block[i][i] * block[j][j]))
            << "MMEq " << i << j;
    const std::vector<double> u = Column("SolutionR", "Estimate"), se = Column("SolutionR", "StdErrPred");
    ASSERT_EQ(u.size(), 32u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_NEAR(Num(*sol, first + i, "Col" + std::to_string(n + 1)), u[i], 1e-9 * std::fabs(u[i])) << i;
      EXPECT_NEAR(Num(*sol, first + i, "Col" + std::to_string(first + i + 1)), se[i] * se[i], 1e-9 * se[i] * se[i]) << i;
    }
    const nlohmann::json* hist = Table("IterHistory");
    ASSERT_NE(hist, nullptr);
    const size_t last = (*hist)["rows"].size() - 1;
    const std::vector<double> est = Column("CovParms", "Estimate");
    ASSERT_EQ(est.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(Num(*hist, last, "CovP" + std::to_string(i + 1)), est[i], 1e-4 * std::fabs(est[i])) << i;
    const nlohmann::json* coef = Table("Coef");
    ASSERT_NE(coef, nullptr) << Listing();
    // Farm 3's random rows: its intercept 1 and yr.
    EXPECT_EQ(Num(*coef, first + 4, "Row1"), 1.0);
    EXPECT_EQ(Num(*coef, first + 5, "Row1"), y2012);
    EXPECT_EQ(Num(*coef, first + 2, "Row1"), 0.0);
    // Starts in the columns as given.
    const double* g = kFarmUnReml[k];
    const std::string parms = "parms (" + Number(g[0]) + ") (" + Number(g[1]) + ") (" + Number(g[2]) + ") (" + Number(g[3]) + ")";
    for (bool noiter : {false, true}) {
      if (noiter && k > 0) continue;
      SCOPED_TRACE(noiter ? "noiter" : "start");
      ASSERT_EQ(Run(Program(K, "proc remla data=farm;\n  class farm site;\n  model y = site site*yr yr;\n"
                               "  random intercept yr / subject=farm type=un;\n  " + parms + (noiter ? " / noiter" : "") +
                                   ";\nrun;\n")),
                0)
          << Log();
      const nlohmann::json* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr) << Listing();
      EXPECT_NEAR(Num(*fit, 0, "Value"), kFarmM2Reml, 1e-9 * kFarmM2Reml);
      Near(Column("CovParms", "Estimate"), g, 4, noiter ? 1e-9 : 2e-6, "estimate");
    }
  }
}

// The random intercept and slope beside the records of a farm correlated in
// order (REPEATED / TYPE=AR(1)), REML and ML, at every K: nlme's lme with
// corAR1 on the year about 2008 (its optimizer keeps about 1e-5 of AR(1)).
// The fit stopped at its evaluation limit at K = 1e8, the AR(1) 0.034 for
// -0.105.
TEST_F(rmlslopes_e2e, RandomSlopeBesideAutoregressiveRecords) {
  for (bool reml : {true, false})
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::string(reml ? "reml" : "ml") + " K " + Number(kFarmShifts[k]));
      ASSERT_EQ(Run(Program(kFarmShifts[k], std::string("proc remla data=farm") + (reml ? "" : " method=ml") +
                                                ";\n  class farm site;\n  model y = site site*yr yr;\n"
                                                "  random intercept yr / subject=farm type=un;\n"
                                                "  repeated / subject=farm type=ar(1);\nrun;\n")),
                0)
          << Log();
      const double* want = (reml ? kFarmAr1Reml : kFarmAr1Ml)[k];
      const nlohmann::json* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr) << Listing();
      EXPECT_NEAR(Num(*fit, 0, "Value"), want[0], 1e-9 * want[0]);
      Near(Column("CovParms", "Estimate"), want + 1, 5, 3e-5, "estimate");
    }
}

// A random slope on a covariate in large units: eight subjects with x as
// given and times 1e8, lme4's singular fit (the intercept and slope
// correlate 1) as FA0(2)'s lower root and as UNR's and CSH's variances and
// correlation. The starts and the solver judged a slope's variance (1e-16
// of the intercept's) against floors in the response's units: FA0(2)
// computed no likelihood, UNR and CSH ran to their evaluation limit. The
// criterion moves by 2 ln(1e8), the slope's loading by 1e-8, its variance
// by 1e-16.
TEST_F(rmlslopes_e2e, RandomSlopeOnACovariateInLargeUnits) {
  const double l11 = kSmallFa0[1], l21 = kSmallFa0[2], s2 = kSmallFa0[3];
  for (const char* type : {"fa0(2)", "unr", "csh"})
    for (double c : {1.0, 1e8}) {
      SCOPED_TRACE(std::string(type) + " x times " + Number(c));
      ASSERT_EQ(Run("data v;\n  input s t x y;\n  x = x * " + Number(c) + ";\n  datalines;\n" + kSmallRows +
                    ";\nrun;\nproc remla data=v;\n  class s;\n  model y = x;\n"
                    "  random intercept x / subject=s type=" + type + ";\nrun;\n"),
                0)
          << Log();
      const nlohmann::json* fit = Table("FitStatistics");
      ASSERT_NE(fit, nullptr) << Listing();
      EXPECT_NEAR(Num(*fit, 0, "Value"), kSmallFa0[0] + 2 * std::log(c), 1e-7);
      const std::vector<double> est = Column("CovParms", "Estimate");
      ASSERT_EQ(est.size(), 4u);
      if (std::string(type) == "fa0(2)") {
        EXPECT_NEAR(est[0], l11, 1e-5 * l11);
        EXPECT_NEAR(est[1], l21 / c, 1e-4 * l21 / c);
        EXPECT_NEAR(est[2], 0.0, 1e-4 * l21 / c);
      } else {
        EXPECT_NEAR(est[0], l11 * l11, 1e-5 * l11 * l11);
        EXPECT_NEAR(est[1], l21 * l21 / (c * c), 2e-4 * l21 * l21 / (c * c));
        EXPECT_NEAR(est[2], 1.0, 1e-6);
      }
      EXPECT_NEAR(est[3], s2, 1e-5 * s2);
    }
}

}  // namespace
