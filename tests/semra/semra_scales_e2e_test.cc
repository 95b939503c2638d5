// SEMRA on variables of very different scales (tests/reference/
// semra_scales.R): sixty households with an income near 6e4 beside
// schooling in years, a prestige score near 45 and three test scores near
// 0.5. ULS's convergence, exact-fit test and fit summary, the raw
// residuals' ranking and the definiteness test of the central matrix judge
// each quantity in its own units; the start values and the whole fit
// follow one variable's units.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"

namespace qor::test {
namespace {

class semra_scales_e2e : public SemraTest {
 protected:
  // The households as data set m, the income times `income` (1 as
  // recorded); file scales.txt (two factors) or scales1.txt (one).
  // The first score times `score`.
  static std::string Households(const std::string& file, double income = 1, double score = 1) {
    char factor[40], sfactor[40];
    std::snprintf(factor, sizeof factor, "%.17g", income);
    std::snprintf(sfactor, sizeof sfactor, "%.17g", score);
    return "data m; infile \"" + (std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/semra" / file).string() +
           "\";\n  input income educ prest s1 s2 s3;\n  income = income * " + factor + ";\n  s1 = s1 * " + sfactor +
           ";\nrun;\n";
  }
  static std::string TwoFactors(const std::string& options, const std::string& extra = "") {
    return "proc semra data=m cov " + options + ";\n" + extra +
           "lineqs income = l1 fses + e1, educ = l2 fses + e2, prest = l3 fses + e3,\n"
           "  s1 = l4 fab + e4, s2 = l5 fab + e5, s3 = l6 fab + e6;\n"
           "std fses fab = 1 1, e1-e6 = th1-th6;\ncov fses fab = phi;\nrun;\n";
  }
  // A value of the last iteration summary.
  double Entry(const std::string& table, const std::string& label) const {
    if (const nlohmann::json* t = Last(table))
      for (const auto& row : (*t)["rows"])
        if (row[0] == label && row[1].is_number()) return row[1].get<double>();
    return std::nan("");
  }
  // The objective at the end of the last fit.
  double Objective() const { return Entry("IterStop", "Objective Function"); }
  // A fit stopped short says so: the warning of a large gradient at its
  // result, of a limit reached or of a stop before it converged.
  bool SaysNotConverged() const { return Logged(549, 136) || Logged(352, 497) || Logged(352, 494); }
};

const char* const kTechniques[] = {"levmar", "newrap", "nrridg", "trureg", "quanew", "congra", "dbldog"};

// ULS with the income in hundreds and as recorded: every technique
// reaches the minimum of 0.5 tr((S - Sigma)^2) (R's, where the Hessian is
// positive definite though its least eigenvalue is 4e-10 of its diagonal)
// and says it converged. With the income as recorded each stopped with a
// warning: the error variance and the loading of the income both move its
// variance, 1e16 times the scores' squared moments, and the steps crawled
// along the parabola l1^2 + th1 = s11; the stage now starts at the minimum
// over the parameters but the error variances, each at its own minimum.
// The same with the error variances bounded (the bound on th6 holds it
// above its free minimum; the criteria judge the free parameters' Newton
// step) and, without that start (a linear constraint), every technique
// that stops short says so.
TEST_F(semra_scales_e2e, UlsReachesItsMinimumOnEveryScale) {
  struct Case {
    double income;
    const char* x;
    const char* f;
  };
  const Case cases[] = {{0.01, "uls2_x", "uls2_f"}, {1, "uls2full_x", "uls2full_f"}};
  for (const Case& c : cases)
    for (const char* tech : kTechniques) {
      SCOPED_TRACE(std::string(tech) + " income times " + std::to_string(c.income));
      ASSERT_EQ(Run(Households("scales.txt", c.income) + TwoFactors(std::string("method=uls tech=") + tech)), 0) << Log();
      EXPECT_FALSE(SaysNotConverged()) << Log();
      const std::vector<double>& want = Ref(c.x);
      const std::vector<double> got = ByName("Estimate");
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-8 * std::fabs(want[k])) << k;
      EXPECT_NEAR(Objective(), Ref(c.f)[0], 1e-10 * Ref(c.f)[0]);
    }
  for (const char* tech : kTechniques) {
    SCOPED_TRACE(std::string("bounded: ") + tech);
    ASSERT_EQ(Run(Households("scales.txt") + TwoFactors(std::string("method=uls tech=") + tech,
                                                         "bounds th1 th2 th3 th4 th5 th6 >= 0.002;\n")),
              0)
        << Log();
    EXPECT_FALSE(SaysNotConverged()) << Log();
    const std::vector<double>& want = Ref("uls2bound_x");
    const std::vector<double> got = ByName("Estimate");
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-8 * std::fabs(want[k])) << k;
    EXPECT_NEAR(Objective(), Ref("uls2bound_f")[0], 1e-10 * Ref("uls2bound_f")[0]);
  }
  for (const char* tech : kTechniques) {
    SCOPED_TRACE(std::string("linear constraint: ") + tech);
    const int rc = Run(Households("scales.txt") +
                       TwoFactors(std::string("method=uls tech=") + tech, "lincon l2 - l3 <= 1000;\n"));
    if (rc == 0 && !SaysNotConverged()) {
      EXPECT_NEAR(Objective(), Ref("uls2full_f")[0], 1e-6 * Ref("uls2full_f")[0]) << "a fit said to converge";
    } else {
      EXPECT_EQ(rc, 4) << Log();
      EXPECT_TRUE(SaysNotConverged()) << Log();
    }
  }
}

// The methods that start with a ULS stage (LSML, LSGLS, LSWLS): the stage
// reaches ULS's minimum as the ULS fit does (its estimates are the first
// table of estimates), with the income in hundreds and as recorded (where
// the stage ended at MAXITER with a warning, and the step with code 4).
TEST_F(semra_scales_e2e, LeastSquaresStageOfTheTwoStageMethods) {
  const std::pair<double, const char*> cases[] = {{0.01, "uls2_x"}, {1, "uls2full_x"}};
  for (const auto& [income, key] : cases)
    for (const char* method : {"lsml", "lsgls", "lswls"}) {
      SCOPED_TRACE(std::string(method) + " income times " + std::to_string(income));
      ASSERT_EQ(Run(Households("scales.txt", income) + TwoFactors(std::string("method=") + method)), 0) << Log();
      ASSERT_GE(TableCount("ParameterEstimates"), 2);
      const nlohmann::json* t = Table("ParameterEstimates", 0);
      std::vector<std::pair<std::string, double>> rows;
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) rows.emplace_back(Text(*t, i, "Parameter"), Num(*t, i, "Estimate"));
      std::sort(rows.begin(), rows.end());
      const std::vector<double>& want = Ref(key);
      ASSERT_EQ(rows.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(rows[k].second, want[k], 1e-8 * std::fabs(want[k])) << rows[k].first;
    }
}

// One measure of variance 1e8 beside four of variance 1, uncorrelated with
// them: ULS's fit summary shows the objective (0.0644, R's minimum), not an
// exact fit judged against the square of the largest variance, and so does
// OUTRAM='s FIT row; the unit variances give no warning of a singular
// central matrix.
TEST_F(semra_scales_e2e, UlsFitFunctionBesideALargeVariance) {
  const std::string data =
      "data c(type=cov); input _type_ $ _name_ $ v1 v2 v3 v4 v5;\ndatalines;\n"
      "COV v1 100000000 0 0 0 0\nCOV v2 0 1 0.45 0.5 0.3\nCOV v3 0 0.45 1 0.2 0.5\n"
      "COV v4 0 0.5 0.2 1 0.35\nCOV v5 0 0.3 0.5 0.35 1\nN . 100 100 100 100 100\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc semra data=c method=uls cov outram=ram;\n"
                       "lineqs v2 = l2 f + e2, v3 = l3 f + e3, v4 = l4 f + e4, v5 = l5 f + e5;\n"
                       "std f = 1, v1 = t1, e2-e5 = th2-th5;\nrun;\n"),
            0)
      << Log();
  const double f = Ref("fit4_f")[0];
  EXPECT_NEAR(Fit("Fit Function"), f, 1e-4 * f);  // the table keeps four decimals
  EXPECT_NEAR(Objective(), f, 1e-8 * f);
  ExpectClose(Column("Estimate"), Ref("fit4_x"), 1e-12, "estimates");
  bool found = false;
  for (const auto& row : Csv("ram.csv"))
    if (row.size() > 5 && row[0] == "ZORU" && row[1] == "FIT") {
      found = true;
      EXPECT_NEAR(std::stod(row[5]), f, 1e-8 * f);
    }
  EXPECT_TRUE(found);
  EXPECT_FALSE(Logged(352, 493)) << Log();
}

// Maximum likelihood on the one-factor households (th4 0.008 beside th1
// 1e8): the ten largest raw residuals are listed (R's, in R's order), the
// prestige-schooling residual of -1.27 among them, and no variance is
// called zero; the fit ends with code 0.
TEST_F(semra_scales_e2e, ResidualsAndVariancesInTheirOwnUnits) {
  ASSERT_EQ(Run(Households("scales1.txt") +
                "proc semra data=m cov method=ml residual;\n"
                "nloptions absgconv=1e-12 gconv=1e-30 maxiter=1000 maxfunc=5000;\n"
                "lineqs income = l1 f + e1, educ = l2 f + e2, prest = l3 f + e3,\n"
                "  s1 = l4 f + e4, s2 = l5 f + e5, s3 = l6 f + e6;\n"
                "std f = 1, e1-e6 = th1-th6;\nrun;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(352, 493)) << Log();
  const std::vector<double>& x = Ref("ml1_x");
  const std::vector<double> got = Column("Estimate");
  ASSERT_EQ(got.size(), x.size());
  for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(got[k], x[k], 1e-6 * std::fabs(x[k])) << k;
  EXPECT_NEAR(Fit("Chi-Square"), Ref("ml1_chisq")[0], 1e-7 * Ref("ml1_chisq")[0]);
  const nlohmann::json* t = Table("RankRawRes");
  ASSERT_NE(t, nullptr) << Log();
  const std::vector<double>& res = Ref("ml1_res");
  const std::vector<double>& ij = Ref("ml1_resij");
  const char* const names[] = {"income", "educ", "prest", "s1", "s2", "s3"};
  ASSERT_EQ((*t)["rows"].size(), res.size());
  for (size_t r = 0; r < res.size(); ++r) {
    EXPECT_EQ(Text(*t, r, "Row"), names[static_cast<int>(ij[2 * r]) - 1]) << r;
    EXPECT_EQ(Text(*t, r, "Column"), names[static_cast<int>(ij[2 * r + 1]) - 1]) << r;
    EXPECT_NEAR(Num(*t, r, "Residual"), res[r], 1e-5 * std::fabs(res[r]) + 1e-9) << r;
  }
}

// The income times 1e-3 and 1e3 beside the others: the start values (the
// income's loading 1e-3 or 1e3 times its value, its error variance 1e-6
// or 1e6 times), the iterations and the status of maximum likelihood, GLS
// with its modification indices and conjugate gradients are those of the
// income as recorded, the estimates in the income's units. (The loading
// started at 1.0889e-3 of the income in thousands where 1.16266e-3 is its
// value in these units: the instrumental-variable closed forms weighed the
// indicators in their raw units.)
TEST_F(semra_scales_e2e, OneVariableInOtherUnits) {
  // The power of the income's units in each parameter, by name.
  auto power = [](const std::string& name) { return name == "l1" ? 1 : name == "th1" ? 2 : 0; };
  const char* const fits[] = {"method=ml", "method=gls modification", "method=ml tech=congra"};
  for (const char* options : fits) {
    struct Result {
      std::vector<std::string> names;
      std::vector<double> start, est, mi;
      double iterations = 0;
      std::string status;
    } first;
    for (double c : {1.0, 1e-3, 1e3}) {
      SCOPED_TRACE(std::string(options) + " " + std::to_string(c));
      ASSERT_EQ(Run(Households("scales.txt", c) + TwoFactors(std::string(options) + " pinitial")), 0) << Log();
      Result r;
      const nlohmann::json* init = Table("InitEstimates");
      ASSERT_NE(init, nullptr);
      const nlohmann::json* est = Last("ParameterEstimates");
      ASSERT_NE(est, nullptr);
      for (size_t i = 0; i < (*init)["rows"].size(); ++i) {
        const std::string name = Text(*init, i, "Parameter");
        const double unit = std::pow(c, power(name));
        r.names.push_back(name);
        r.start.push_back(Num(*init, i, "Estimate") / unit);
        r.est.push_back(Num(*est, i, "Estimate") / unit);
      }
      // The indices (the rows of role blank; the expected changes follow
      // the units of their parameters).
      for (int k = 0; k < TableCount("ModIndices"); ++k) {
        const nlohmann::json* t = Table("ModIndices", k);
        for (const auto& row : (*t)["rows"]) {
          if (!(row[1] == "")) continue;
          for (size_t j = 2; j < row.size(); ++j)
            if (row[j].is_number()) r.mi.push_back(row[j].get<double>());
        }
      }
      r.iterations = Entry("IterStop", "Iterations");
      const nlohmann::json* st = Last("ConvergenceStatus");
      ASSERT_NE(st, nullptr);
      r.status = Text(*st, 0, "Reason");
      if (c == 1.0) {
        first = r;
        continue;
      }
      EXPECT_EQ(r.names, first.names);
      for (size_t k = 0; k < r.start.size(); ++k) EXPECT_NEAR(r.start[k], first.start[k], 1e-12 * std::fabs(first.start[k])) << r.names[k];
      EXPECT_EQ(r.iterations, first.iterations);
      EXPECT_EQ(r.status, first.status);
      for (size_t k = 0; k < r.est.size(); ++k) EXPECT_NEAR(r.est[k], first.est[k], 1e-8 * std::fabs(first.est[k])) << r.names[k];
      ASSERT_EQ(r.mi.size(), first.mi.size());
      for (size_t k = 0; k < r.mi.size(); ++k) EXPECT_NEAR(r.mi[k], first.mi[k], 1e-6 * std::fabs(first.mi[k]) + 1e-9) << k;
    }
  }
}

// The two factors as a path model, the scores' factor regressed on the
// other with the variance of its error term fixed at 1 (no loading fixed):
// the start values scale its loadings by that variance and the part the
// regression explains, not by a loading of 1 for the first score (which
// started the scores' loadings 13 times their size, whatever the scores'
// units, so that conjugate gradients stopped at MAXFUNC=1000 with
// chi-square 13.18, 43.31 with the income in thousands, where R gives
// 7.362). Every technique reaches R's fit in each of the first score's
// units, its starts in those units.
TEST_F(semra_scales_e2e, PathModelStartsInEachVariablesUnits) {
  const std::string model =
      "lineqs income = l1 fses + e1, educ = l2 fses + e2, prest = l3 fses + e3,\n"
      "  s1 = l4 fab + e4, s2 = l5 fab + e5, s3 = l6 fab + e6, fab = b fses + d;\n"
      "std fses = 1, d = 1, e1-e6 = th1-th6;\nrun;\n";
  // R's estimates by name (l1-l6, b, th1-th6), and each one's power of the
  // first score's units.
  const char* const names[] = {"l1", "l2", "l3", "l4", "l5", "l6", "b", "th1", "th2", "th3", "th4", "th5", "th6"};
  auto power = [](const std::string& name) { return name == "l4" ? 1 : name == "th4" ? 2 : 0; };
  const std::vector<double>& want = Ref("path_x");
  std::vector<std::pair<std::string, double>> first_start;
  for (double c : {1.0, 1e-3, 1e3})
    for (const char* tech : kTechniques) {
      SCOPED_TRACE(std::string(tech) + " s1 times " + std::to_string(c));
      const std::string data = Households("scales.txt", 1, c);
      ASSERT_EQ(Run(data + "proc semra data=m cov method=ml pinitial tech=" + tech + ";\n" + model), 0) << Log();
      EXPECT_FALSE(SaysNotConverged()) << Log();
      EXPECT_NEAR(Fit("Chi-Square"), Ref("path_chisq")[0], 1e-7 * Ref("path_chisq")[0]);
      const nlohmann::json* est = Last("ParameterEstimates");
      const nlohmann::json* init = Table("InitEstimates");
      ASSERT_NE(est, nullptr);
      ASSERT_NE(init, nullptr);
      std::vector<std::pair<std::string, double>> start;
      for (size_t i = 0; i < (*est)["rows"].size(); ++i) {
        const std::string name = Text(*est, i, "Parameter");
        const double unit = std::pow(c, power(name));
        const size_t k = static_cast<size_t>(std::find(std::begin(names), std::end(names), name) - std::begin(names));
        ASSERT_LT(k, want.size()) << name;
        EXPECT_NEAR(Num(*est, i, "Estimate") / unit, want[k], 1e-4 * std::fabs(want[k])) << name;
      }
      for (size_t i = 0; i < (*init)["rows"].size(); ++i) {
        const std::string name = Text(*init, i, "Parameter");
        start.emplace_back(name, Num(*init, i, "Estimate") / std::pow(c, power(name)));
      }
      if (first_start.empty()) first_start = start;
      ASSERT_EQ(start.size(), first_start.size());
      for (size_t k = 0; k < start.size(); ++k)
        EXPECT_NEAR(start[k].second, first_start[k].second, 1e-12 * std::fabs(first_start[k].second)) << start[k].first;
    }
}

}  // namespace
}  // namespace qor::test
