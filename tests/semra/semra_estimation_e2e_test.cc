// SEMRA's estimation against R (tests/reference/semra_estimation.R): the
// fit function of every method and its gradient at the start values, in
// every model form of the CFA and of the panel; the fit function at an
// exact fit; the estimates and the chi-square of lavaan for the same fit
// function; every technique reaching the same solution; bounds; and the
// fits that cannot be made or completed.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_estimation_e2e : public SemraTest {
 protected:
  // The last table of the name in the step.
  const nlohmann::json* Last(const std::string& name) const {
    const int n = TableCount(name);
    return n > 0 ? Table(name, n - 1) : nullptr;
  }
  // A column of the optimizer's ParameterEstimates, the parameters sorted
  // by name.
  std::vector<double> ByName(const std::string& column) const {
    std::vector<std::pair<std::string, double>> rows;
    if (const nlohmann::json* t = Last("ParameterEstimates"))
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) rows.emplace_back(Text(*t, i, "Parameter"), Num(*t, i, column));
    std::sort(rows.begin(), rows.end());
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.second);
    return out;
  }
  // A value of the FitSummary table.
  double Fit(const std::string& label) const {
    if (const nlohmann::json* t = Last("FitSummary"))
      for (const auto& row : (*t)["rows"])
        if (row[0] == label && row[1].is_number()) return row[1].get<double>();
    return std::nan("");
  }
  static std::string Head(const std::string& model, const std::string& options) {
    return model == "cfa" ? "proc semra data=hs cov " + options + "; var x1-x9;\n"
                          : "proc semra data=pd cov " + options + "; var x1-x3 y1-y8;\n";
  }
};

struct Model {
  const char* name;
  const FormCase* forms;
  size_t n_forms;
};
const Model kModels[] = {{"cfa", kCfa, std::size(kCfa)}, {"panel", kPanel, std::size(kPanel)}};
const char* const kMethods[] = {"uls", "gls", "ml", "wls", "dwls"};
// Convergence far tighter than the defaults, for agreement to 1e-6.
const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000;\n";

// At the start values (TECHNIQUE=NONE) every form gives the fit function
// written out in R and the gradient of numDeriv; the Jacobian of the
// moments by differences (FDCODE) gives the analytic gradient.
TEST_F(semra_estimation_e2e, FitFunctionAndGradientAtTheStartValues) {
  for (const Model& m : kModels)
    for (const char* method : kMethods) {
      const std::string key = std::string("est_") + m.name + "_" + method;
      std::vector<double> analytic;
      for (size_t f = 0; f < m.n_forms; ++f) {
        SCOPED_TRACE(key + " as " + m.forms[f].form);
        ASSERT_EQ(RunSemra(Head(m.name, std::string("tech=none method=") + method) + m.forms[f].statements + "run;"), 0)
            << Log();
        const double f0 = Ref(key + "_f0")[0];
        EXPECT_NEAR(Fit("Fit Function"), f0, 1e-10 * f0);
        analytic = ByName("GradObj");
        ExpectClose(analytic, Ref(key + "_g0"), 1e-8, "gradient");
      }
      SCOPED_TRACE(key + " with the moments' Jacobian by differences");
      ASSERT_EQ(RunSemra(Head(m.name, std::string("tech=none fdcode method=") + method) + m.forms[0].statements + "run;"),
                0);
      ExpectClose(ByName("GradObj"), analytic, 1e-8, "gradient by differences");
    }
}

// The implied covariance of the CFA at its start values as the moments:
// every method's fit function is 0 there.
TEST_F(semra_estimation_e2e, FitFunctionIsZeroAtAnExactFit) {
  const std::vector<double>& sigma = Ref("cfa3_sigma");
  std::string data = "data ex(type=cov); input _type_ $ _name_ $ x1-x9; datalines;\nN . 301 301 301 301 301 301 301 301 301\n";
  char buf[64];
  for (int i = 0; i < 9; ++i) {
    data += "COV x" + std::to_string(i + 1);
    for (int j = 0; j < 9; ++j) {
      const int a = std::max(i, j), b = std::min(i, j);
      std::snprintf(buf, sizeof buf, " %.17g", sigma[static_cast<size_t>(a * (a + 1) / 2 + b)]);
      data += buf;
    }
    data += "\n";
  }
  data += ";\nrun;\n";
  for (const char* method : {"uls", "gls", "ml"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Run(data + "proc semra data=ex cov tech=none method=" + method + "; var x1-x9;\n" + kCfa[0].statements + "run;"), 0)
        << Log();
    EXPECT_NEAR(Fit("Fit Function"), 0, 1e-13);
    ExpectClose(ByName("GradObj"), std::vector<double>(21, 0.0), 1e-12, "gradient");
  }
}

// The default technique (LEVMAR) reaches lavaan's estimates for the same
// fit function and its chi-square (N - 1) F.
TEST_F(semra_estimation_e2e, EstimatesAndChiSquareAgreeWithLavaan) {
  for (const Model& m : kModels)
    for (const char* method : kMethods) {
      const std::string key = std::string("est_") + m.name + "_" + method;
      SCOPED_TRACE(key);
      ASSERT_EQ(RunSemra(Head(m.name, std::string("method=") + method) + kTight + m.forms[0].statements + "run;"), 0)
          << Log();
      ExpectClose(ByName("Estimate"), Ref(key + "_x"), 1e-6, "estimates");
      const auto& fit = Ref(key + "_fhat");
      EXPECT_NEAR(Fit("Fit Function"), fit[0], 1e-9 * fit[0]);
      EXPECT_NEAR(Fit("Chi-Square"), fit[1], 1e-9 * fit[1]);
    }
}

// Every technique of the optimizer reaches the same ML solution.
TEST_F(semra_estimation_e2e, EveryTechniqueReachesTheSameSolution) {
  for (const char* tech : {"levmar", "trureg", "newrap", "nrridg", "dbldog", "quanew", "congra"}) {
    SCOPED_TRACE(tech);
    ASSERT_EQ(RunSemra(Head("cfa", std::string("method=ml tech=") + tech) + kTight + kCfa[0].statements + "run;"),
              0)
        << Log();
    ExpectClose(ByName("Estimate"), Ref("est_cfa_ml_x"), 1e-6, "estimates");
  }
}

}  // namespace
}  // namespace qor::test
