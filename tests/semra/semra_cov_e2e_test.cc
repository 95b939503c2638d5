// SEMRA's covariance of the estimates against R (tests/reference/
// semra_cov.R): the standard errors of ML (expected and observed
// information, as lavaan's with the Wishart likelihood), GLS and WLS on the
// CFA and the panel model; the methods without standard errors; a parameter
// at an active bound; and the check of the central model matrices on a
// Heywood case.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_cov_e2e : public SemraTest {
 protected:
  // A column of the last ParameterEstimates table by parameter name; empty
  // when the table or the column is missing.
  std::map<std::string, double> Column(const std::string& column) const {
    std::map<std::string, double> out;
    const int n = TableCount("ParameterEstimates");
    if (n == 0) return out;
    const nlohmann::json& t = *Table("ParameterEstimates", n - 1);
    for (size_t i = 0; i < t["rows"].size(); ++i) {
      const double v = Num(t, i, column);
      if (!std::isnan(v)) out[Text(t, i, "Parameter")] = v;
    }
    return out;
  }
  // Each value relative to the reference (sorted by name) within tol.
  static void ExpectRelative(const std::map<std::string, double>& got, const std::vector<double>& want, double tol,
                             const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t i = 0;
    for (const auto& [name, v] : got) EXPECT_NEAR(v / want[i++], 1.0, tol) << what << " " << name;
  }
  static std::string Head(const std::string& model, const std::string& options) {
    return model == "cfa" ? "proc semra data=hs cov " + options + "; var x1-x9;\n"
                          : "proc semra data=pd cov " + options + "; var x1-x3 y1-y8;\n";
  }
};

const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000";

struct SeCase {
  const char* model;
  const char* method;
  const char* options;  // of NLOPTIONS
  const char* key;      // of the reference
};

// The standard errors of the optimizer's table against R, in the first
// form of each model (the forms give the same moments' Jacobian).
TEST_F(semra_cov_e2e, StandardErrorsAgreeWithR) {
  const SeCase cases[] = {
      {"cfa", "ml", "", "cov_cfa_ml_se"},         {"cfa", "ml", "cov=h", "cov_cfa_ml_seobs"},
      {"cfa", "gls", "", "cov_cfa_gls_se"},       {"cfa", "wls", "", "cov_cfa_wls_se"},
      {"panel", "ml", "cov=j", "cov_panel_ml_se"}, {"panel", "ml", "cov=h", "cov_panel_ml_seobs"},
      {"panel", "gls", "", "cov_panel_gls_se"},   {"panel", "wls", "", "cov_panel_wls_se"},
  };
  for (const SeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.options);
    const FormCase& form = std::string(c.model) == "cfa" ? kCfa[0] : kPanel[0];
    ASSERT_EQ(RunSemra(Head(c.model, std::string("method=") + c.method) + kTight + " " + c.options + ";\n" +
                       form.statements + "run;"),
              0)
        << Log();
    const std::string est = std::string("cov_") + c.model + "_" + c.method + "_x";
    ExpectRelative(Column("Estimate"), Ref(est), 1e-6, "estimates");
    ExpectRelative(Column("AppStdErr"), Ref(c.key), 1e-6, "standard errors");
  }
}

// ULS and DWLS give no standard errors; METHOD=LSML gives them for its ML
// stage only.
TEST_F(semra_cov_e2e, StandardErrorsOnlyForTheMethodsThatHaveThem) {
  for (const char* method : {"uls", "dwls"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(RunSemra(Head("cfa", std::string("method=") + method) + kCfa[0].statements + "run;"), 0) << Log();
    EXPECT_TRUE(Column("AppStdErr").empty());
  }
  ASSERT_EQ(RunSemra(Head("cfa", "method=lsml") + kTight + ";\n" + kCfa[0].statements + "run;"), 0) << Log();
  ASSERT_EQ(TableCount("ParameterEstimates"), 2);
  EXPECT_TRUE(std::isnan(Num(*Table("ParameterEstimates", 0), 0, "AppStdErr")));
  ExpectRelative(Column("AppStdErr"), Ref("cov_cfa_ml_se"), 1e-6, "standard errors of the ML stage");
}

// A parameter held at its bound: the others have the estimates and the
// standard errors of the model with that parameter fixed at the bound.
TEST_F(semra_cov_e2e, ActiveBoundLeavesTheOthersTheirStandardErrors) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + kTight + ";\nbounds th2 >= 1.2;\n" + kCfa[0].statements + "run;"), 0)
      << Log();
  std::map<std::string, double> est = Column("Estimate"), se = Column("AppStdErr");
  EXPECT_NEAR(est["th2"], 1.2, 1e-12);
  est.erase("th2");
  se.erase("th2");
  ExpectRelative(est, Ref("cov_cfa_bound_x"), 1e-6, "estimates");
  ExpectRelative(se, Ref("cov_cfa_bound_se"), 1e-6, "standard errors");
}

// A one-factor model of three variables is just identified: ML reproduces
// correlations 0.8, 0.7 and 0.5 with the loading of x1 above 1, so the
// unique variance of x1 is 1 - 0.8 * 0.7 / 0.5 = -0.12. The central matrix
// of the unique variances has one negative eigenvalue (492); a unique
// variance at the SINGULAR= value counts as zero (493); a positive definite
// matrix gives no note.
TEST_F(semra_cov_e2e, DefinitenessCheckNamesTheCentralMatrix) {
  const std::string data =
      "data c(type=corr); input _type_ $ _name_ $ x1-x3; datalines;\n"
      "N . 200 200 200\nCORR x1 1 0.8 0.7\nCORR x2 0.8 1 0.5\nCORR x3 0.7 0.5 1\n;\nrun;\n";
  const std::string model = "cosan f(1, gen) * p(1, ide) + u(3, dia);\n"
                            "matrix f [,1] = l1 l2 l3 (1.0583 0.7559 0.6614);\n";
  struct Case {
    const char* options;
    const char* unique;
    const char* note;  // the message the log shows, or null
  };
  const Case cases[] = {
      {"", "matrix u [1,1] = u1 u2 u3 (-0.12 0.4286 0.5625);\n", "Matrix u is not positive definite: 1 negative"},
      {"tech=none singular=1e-6", "matrix u [1,1] = u1 u2 u3 (1e-6 0.4286 0.5625);\n", "Matrix u is singular: 1 zero"},
      {"tech=none", "matrix u [1,1] = u1 u2 u3 (0.2 0.4286 0.5625);\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run(data + "proc semra data=c method=ml " + c.options + "; var x1-x3;\n" + model + c.unique + "run;"), 0)
        << Log();
    if (c.note != nullptr) {
      EXPECT_NE(Log().find(c.note), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log().find("positive definite"), std::string::npos) << Log();
      EXPECT_EQ(Log().find("is singular"), std::string::npos) << Log();
    }
  }
  // The Heywood solution itself: the unique variance of x1 is -0.12.
  ASSERT_EQ(Run(data + "proc semra data=c method=ml; var x1-x3;\n" + model + cases[0].unique + "run;"), 0);
  EXPECT_NEAR(Column("Estimate")["u1"], -0.12, 1e-6);
}

}  // namespace
}  // namespace qor::test
