// SEMRA's covariance of the estimates against R (tests/reference/
// semra_cov.R): the standard errors of ML (expected and observed
// information, as lavaan's with the Wishart likelihood), GLS and WLS on the
// CFA and the panel model; the methods without standard errors; a parameter
// at an active bound; and the check of the central model matrices on a
// Heywood case.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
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
  // The standard errors of a reference by parameter name.
  std::map<std::string, double> ReferenceByName(const std::string& key) const {
    std::map<std::string, double> out;
    const std::vector<double>& ref = Ref(key);
    size_t k = 0;
    for (const auto& row : Column("Estimate")) out[row.first] = k < ref.size() ? ref[k++] : std::nan("");
    EXPECT_EQ(k, ref.size()) << key;
    return out;
  }
  static std::string Head(const std::string& model, const std::string& options) {
    return model == "cfa" ? "proc semra data=hs cov " + options + "; var x1-x9;\n"
                          : "proc semra data=pd cov " + options + "; var x1-x3 y1-y8;\n";
  }
  // A symmetric matrix of the parameters (cell(i, j) in the output's own
  // order, names[i] naming row and column i) against a reference whose rows
  // and columns are sorted by name, within tol of its largest value.
  static void ExpectMatrixByName(const std::vector<std::string>& names,
                                 const std::function<double(size_t, size_t)>& cell, const std::vector<double>& want,
                                 double tol) {
    const size_t n = names.size();
    ASSERT_EQ(n * n, want.size());
    std::map<std::string, size_t> order;
    for (size_t i = 0; i < n; ++i) order[names[i]] = i;
    ASSERT_EQ(order.size(), n);
    double scale = 0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    size_t a = 0;
    for (const auto& [row_name, i] : order) {
      size_t b = 0;
      for (const auto& [column_name, j] : order) {
        EXPECT_NEAR(cell(i, j), want[a * n + b], tol * scale) << row_name << ", " << column_name;
        ++b;
      }
      ++a;
    }
  }
  // The position of a variable in the header row of a CSV data set (its
  // size when absent).
  static size_t ColumnOf(const std::vector<std::string>& head, const std::string& name) {
    return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  }
};

const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000";

struct SeCase {
  const char* model;
  const char* method;
  const char* options;  // of NLOPTIONS
  const char* key;      // of the reference written out in R, if any
  const char* lavaan;   // of lavaan's own at the exact optimum
  int form = 0;         // of semra_forms.h
};

// The standard errors of the optimizer's table against the formulas in R
// and against lavaan's own covariance of the estimates: every method in
// the first form of each model, ML in the others.
TEST_F(semra_cov_e2e, StandardErrorsAgreeWithRAndLavaan) {
  const SeCase cases[] = {
      {"cfa", "ml", "", "cov_cfa_ml_se", "lav_cfa_ml_se"},
      {"cfa", "ml", "cov=h", "cov_cfa_ml_seobs", "lav_cfa_ml_seobs"},
      {"cfa", "gls", "", "cov_cfa_gls_se", "lav_cfa_gls_se"},
      {"cfa", "wls", "", "cov_cfa_wls_se", "lav_cfa_wls_se"},
      {"panel", "ml", "cov=j", "cov_panel_ml_se", "lav_panel_ml_se"},
      {"panel", "ml", "cov=h", "cov_panel_ml_seobs", "lav_panel_ml_seobs"},
      {"panel", "gls", "", "cov_panel_gls_se", "lav_panel_gls_se"},
      {"panel", "wls", "", "cov_panel_wls_se", "lav_panel_wls_se"},
      {"cfa", "wls", "cov=h", "cov_cfa_wls_seobs", "lav_cfa_wls_seobs"},
      {"panel", "wls", "cov=h", "cov_panel_wls_seobs", "lav_panel_wls_seobs"},
      {"cfa", "gls", "cov=h", nullptr, "lav_cfa_gls_seobs"},
      {"panel", "gls", "cov=h", nullptr, "lav_panel_gls_seobs"},
      // The other forms of the models.
      {"cfa", "ml", "", "cov_cfa_ml_se", "lav_cfa_ml_se", 2},
      {"cfa", "ml", "cov=h", "cov_cfa_ml_seobs", "lav_cfa_ml_seobs", 3},
      {"panel", "ml", "", "cov_panel_ml_se", "lav_panel_ml_se", 1},
      {"panel", "ml", "cov=h", "cov_panel_ml_seobs", "lav_panel_ml_seobs", 2},
  };
  for (const SeCase& c : cases) {
    const FormCase& form = std::string(c.model) == "cfa" ? kCfa[c.form] : kPanel[c.form];
    SCOPED_TRACE(std::string(c.lavaan) + " " + c.options + " " + form.form);
    ASSERT_EQ(RunSemra(Head(c.model, std::string("method=") + c.method) + kTight + " " + c.options + ";\n" +
                       form.statements + "run;"),
              0)
        << Log();
    const std::string est = std::string("cov_") + c.model + "_" + c.method + "_x";
    ExpectRelative(Column("Estimate"), Ref(est), 1e-6, "estimates");
    ExpectRelative(Column("Estimate"), Ref(std::string("lav_") + c.model + "_" + c.method + "_x"), 1e-6,
                   "estimates of lavaan");
    if (c.key != nullptr) ExpectRelative(Column("AppStdErr"), Ref(c.key), 1e-6, "standard errors");
    ExpectRelative(Column("AppStdErr"), Ref(c.lavaan), 1e-6, "standard errors of lavaan");
  }
}

// PCOVES shows the information matrix of the method at the estimates.
TEST_F(semra_cov_e2e, InformationMatrixAgreesWithR) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml pcoves") + kTight + ";\n" + kCfa[0].statements + "run;"), 0) << Log();
  const nlohmann::json* t = Table("Information");
  ASSERT_NE(t, nullptr);
  const std::vector<double>& want = Ref("info_cfa_ml");
  const size_t n = (*t)["rows"].size();
  ASSERT_EQ(n * n, want.size());
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      EXPECT_NEAR((*t)["rows"][i][j + 1].get<double>(), want[i * n + j], 1e-6 * scale) << i << "," << j;
}

// OUTEST= of a fit: the rows of the start and the end (estimates and
// standard errors against R), the covariance of the estimates, then with
// OUTJAC a JACOBIAN row per distinct moment (its derivatives; under WLS
// weighted as the information weighs them, their crossproduct being the
// information), and where the method has standard errors an INFORMAT row
// per parameter (the information matrix). ULS alone forms no information;
// the ULS stage of LSML writes its Jacobian but no INFORMAT rows.
TEST_F(semra_cov_e2e, RowsOfOutestWithTheInformationAndTheJacobian) {
  const std::string start = "INITIAL GRAD TERMINAT PARMS GRAD ";
  const std::string end = "STDERR _NOBS_ COV COVRANK SIGSQ ";
  const struct {
    const char* method;
    bool outjac;
    std::string types;                // the sequence of _TYPE_, repeats once
    std::vector<std::string> stages;  // the _NAME_ of each stage's JACOBIAN rows
    const char* key;                  // of the estimates and standard errors
    const char* info_key;             // of the INFORMAT rows; null: none
  } cases[] = {
      {"ml", true, start + end + "JACOBIAN INFORMAT", {"ML"}, "cov_cfa_ml", "info_cfa_ml"},
      {"ml", false, start + end + "INFORMAT", {}, "cov_cfa_ml", "info_cfa_ml"},
      {"wls", true, start + end + "JACOBIAN INFORMAT", {"WLS"}, "cov_cfa_wls", "outest_cfa_wls_info"},
      {"uls", true, start + "_NOBS_", {}, nullptr, nullptr},
      {"lsml", true, start + "_NOBS_ JACOBIAN " + start + end + "JACOBIAN INFORMAT", {"ULS", "ML"}, "cov_cfa_ml",
       "info_cfa_ml"},
  };
  const size_t n = 21, q = 45;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.outjac ? " outjac" : ""));
    ASSERT_EQ(RunSemra(Head("cfa", std::string("method=") + c.method + " outest=oe" + (c.outjac ? " outjac" : "")) +
                       kTight + ";\n" + kCfa[0].statements + "run;"),
              0)
        << Log();
    const auto csv = Csv("oe.csv");
    ASSERT_FALSE(csv.empty());
    const auto& head = csv[0];
    auto column = [&head](const std::string& name) { return ColumnOf(head, name); };
    // The parameters' columns, after _ITER_ (and _ALPHA_), by name.
    std::map<std::string, size_t> parms;
    for (size_t k = std::max(column("_ITER_"), column("_ALPHA_") < head.size() ? column("_ALPHA_") : 0) + 1;
         k < head.size(); ++k)
      parms[head[k]] = k;
    ASSERT_EQ(parms.size(), n);
    struct Row {
      std::string name, rhs, iter;
      std::vector<double> v;  // sorted by parameter name
    };
    auto rows = [&](const std::string& type) {
      std::vector<Row> out;
      for (const auto& r : csv)
        if (r.size() == head.size() && r[column("_TYPE_")] == type) {
          Row row{r[column("_NAME_")], r[column("_RHS_")], r[column("_ITER_")], {}};
          for (const auto& [name, k] : parms) row.v.push_back(std::strtod(r[k].c_str(), nullptr));
          out.push_back(row);
        }
      return out;
    };
    std::string types;
    for (size_t k = 1; k < csv.size(); ++k)
      if (k == 1 || csv[k][column("_TYPE_")] != csv[k - 1][column("_TYPE_")])
        types += (types.empty() ? "" : " ") + csv[k][column("_TYPE_")];
    EXPECT_EQ(types, c.types);
    if (c.key != nullptr) {
      ExpectClose(rows("PARMS").back().v, Ref(std::string(c.key) + "_x"), 1e-6, "estimates");
      const std::vector<double>& se = Ref(std::string(c.key) + "_se");
      const std::vector<double> got = rows("STDERR").back().v;
      ASSERT_EQ(got.size(), se.size());
      for (size_t j = 0; j < n; ++j) EXPECT_NEAR(got[j] / se[j], 1.0, 1e-6) << j;
    }
    const std::vector<Row> jac = rows("JACOBIAN"), info = rows("INFORMAT");
    ASSERT_EQ(jac.size(), q * c.stages.size());
    ASSERT_EQ(info.size(), c.info_key != nullptr ? n : 0);
    for (size_t k = 0; k < jac.size(); ++k) {
      EXPECT_EQ(jac[k].name, c.stages[k / q]) << k;
      EXPECT_EQ(jac[k].rhs + jac[k].iter, "..") << k;
    }
    // The ML Jacobian against R.
    if (!c.stages.empty() && c.stages.back() == "ML") {
      const std::vector<double>& want = Ref("outest_cfa_ml_jac");
      ASSERT_EQ(want.size(), q * n);
      for (size_t k = 0; k < q; ++k)
        for (size_t j = 0; j < n; ++j)
          EXPECT_NEAR(jac[jac.size() - q + k].v[j], want[k * n + j], 1e-6) << "moment " << k << ", " << j;
    }
    if (c.info_key == nullptr) continue;
    // The rows named by the parameters; the values against R.
    const std::vector<double>& want = Ref(c.info_key);
    ASSERT_EQ(want.size(), n * n);
    double scale = 0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    std::map<std::string, const Row*> by_name;
    for (const Row& r : info) by_name[r.name] = &r;
    ASSERT_EQ(by_name.size(), n);
    size_t i = 0;
    for (const auto& [name, row] : by_name) {
      EXPECT_EQ(row->rhs + row->iter, "..") << name;
      for (size_t j = 0; j < n; ++j) EXPECT_NEAR(row->v[j], want[i * n + j], 1e-6 * scale) << name << ", " << j;
      ++i;
    }
    if (std::string(c.method) == "wls")
      for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b) {
          double s = 0;
          for (size_t k = 0; k < q; ++k) s += jac[k].v[a] * jac[k].v[b];
          EXPECT_NEAR(s, want[a * n + b], 1e-6 * scale) << a << ", " << b;
        }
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

// Active linear constraints (an equality, an inequality met at the
// solution) and an active bound: the standard errors of the others as
// lavaan's with the constraints as equalities and the bound as a fixed
// value.
TEST_F(semra_cov_e2e, ActiveLinearConstraintsAgreeWithLavaan) {
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml; var x1-x6;\n" + std::string(kTight) + ";\n" +
                     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                     "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6;\n"
                     "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                     "cov f1 f2 = p21 (0.4);\nlincon l2 = l3, l4 + l5 <= 2;\nbounds th1 >= 0.6, th4 <= 1;\nrun;"),
            0)
      << Log();
  std::map<std::string, double> se = Column("AppStdErr");
  EXPECT_EQ(se["th1"], 0);
  se.erase("th1");
  ExpectRelative(se, Ref("cov_lincon_se"), 1e-5, "standard errors");
  ExpectRelative(se, Ref("lav_lincon_se"), 1e-6, "standard errors of lavaan at the exact optimum");
}

// A model that is not identified (a free factor variance besides free
// loadings) still gets standard errors, from the generalized inverse, with
// the dependency named.
TEST_F(semra_cov_e2e, NotIdentifiedModelGetsGeneralizedInverseErrors) {
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml; var x1-x3;\n"
                     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3;\n"
                     "std f1 = vf (1.0), e1-e3 = th1 th2 th3 (0.5 0.5 0.5);\nrun;"),
            4)
      << Log();
  EXPECT_NE(Log().find("generalized inverse"), std::string::npos) << Log();
  EXPECT_NE(Log().find("The parameter vf depends linearly on the others."), std::string::npos) << Log();
  const std::map<std::string, double> se = Column("AppStdErr");
  EXPECT_EQ(se.size(), 7u);
  for (const auto& [name, v] : se) EXPECT_GT(v, 0) << name;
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
  ExpectRelative(est, Ref("lav_cfa_bound_x"), 1e-6, "estimates of lavaan");
  ExpectRelative(se, Ref("lav_cfa_bound_se"), 1e-6, "standard errors of lavaan");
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
      // Zero relative to the largest element of the matrix.
      {"tech=none singular=1e-6", "matrix u [1,1] = u1 u2 u3 (1e-7 0.4286 0.5625);\n", "Matrix u is singular: 1 zero"},
      {"tech=none", "matrix u [1,1] = u1 u2 u3 (0.2 0.4286 0.5625);\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The definiteness messages are WARNINGs: the step ends with code 4.
    ASSERT_EQ(Run(data + "proc semra data=c method=ml " + c.options + "; var x1-x3;\n" + model + c.unique + "run;"),
              c.note != nullptr ? 4 : 0)
        << Log();
    if (c.note != nullptr) {
      EXPECT_NE(Log().find(c.note), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log().find("positive definite"), std::string::npos) << Log();
      EXPECT_EQ(Log().find("is singular"), std::string::npos) << Log();
    }
  }
  // Without printed output the check says nothing.
  ASSERT_EQ(Run(data + "proc semra data=c method=ml noprint; var x1-x3;\n" + model + cases[0].unique + "run;"), 0);
  EXPECT_EQ(Log().find("positive definite"), std::string::npos) << Log();
  // A symmetric central matrix with the values 1, 2, 1 (determinant -3)
  // has one negative pivot.
  ASSERT_EQ(Run(data + "proc semra data=c method=uls tech=none; var x1-x2;\n"
                       "cosan j(2, ide) * p(2, sym);\nmatrix p [1,1] = a b (1 1), [2,1] = c (2);\nrun;"),
            4)
      << Log();
  EXPECT_NE(Log().find("Matrix p is not positive definite: 1 negative"), std::string::npos) << Log();
  // The Heywood solution itself: the unique variance of x1 is -0.12 (the
  // definiteness WARNING, code 4).
  ASSERT_EQ(Run(data + "proc semra data=c method=ml; var x1-x3;\n" + model + cases[0].unique + "run;"), 4);
  EXPECT_NEAR(Column("Estimate")["u1"], -0.12, 1e-6);
}

// The RAM tables at the ML estimates of the CFA and the panel model: the
// standard errors and t values of the entries, the standardized path
// coefficients and the correlations of the exogenous variables and errors
// as lavaan's standardized solution.
TEST_F(semra_cov_e2e, RamTablesAgreeWithLavaan) {
  for (const char* model : {"cfa", "panel"}) {
    SCOPED_TRACE(model);
    const bool cfa = std::string(model) == "cfa";
    const FormCase& form = cfa ? kCfa[3] : kPanel[2];
    ASSERT_EQ(std::string(form.form), "RAM");
    ASSERT_EQ(RunSemra(Head(model, "method=ml") + kTight + ";\n" + form.statements + "run;"), 0) << Log();
    std::map<std::string, double> se_ref = ReferenceByName(std::string("cov_") + model + "_ml_se");
    // Before the fit the list has the start values and no standard errors.
    const nlohmann::json* init = Table("InitRAMEstimates");
    ASSERT_NE(init, nullptr);
    EXPECT_EQ((*init)["columns"].size(), 8u);
    EXPECT_EQ(Num(*init, 1, "Estimate"), cfa ? 0.5 : 2.18);
    const nlohmann::json* list = Table("RAMEstimates");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ((*list)["columns"].size(), 10u);
    for (size_t i = 0; i < (*list)["rows"].size(); ++i) {
      const std::string name = Text(*list, i, "Parameter");
      const double est = Num(*list, i, "Estimate"), s = Num(*list, i, "StdErr"), t = Num(*list, i, "tValue");
      if (name == ".") {
        EXPECT_TRUE(std::isnan(s) && std::isnan(t)) << i;
        continue;
      }
      EXPECT_NEAR(s / se_ref[name], 1.0, 1e-6) << name;
      EXPECT_NEAR(t, est / s, 1e-12 * std::fabs(t)) << name;
    }
    for (const auto& [table, key] : {std::pair<const char*, std::string>{"RAMStdEstimates", "_paths"},
                                     std::pair<const char*, std::string>{"RAMCorrExog", "_corr"}}) {
      const nlohmann::json* t = Table(table);
      ASSERT_NE(t, nullptr) << table;
      std::vector<std::vector<double>> rows;
      for (size_t i = 0; i < (*t)["rows"].size(); ++i)
        rows.push_back({Num(*t, i, "Row"), Num(*t, i, "Col"), Num(*t, i, "Estimate")});
      std::sort(rows.begin(), rows.end());
      const std::vector<double>& want = Ref(std::string("std_") + model + key);
      ASSERT_EQ(rows.size() * 3, want.size()) << table;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], want[3 * i]) << table << " row " << i;
        EXPECT_EQ(rows[i][1], want[3 * i + 1]) << table << " row " << i;
        EXPECT_NEAR(rows[i][2], want[3 * i + 2], 1e-7) << table << " row " << i;
      }
    }
  }
}

// The equation tables of the panel model in LINEQS form at its ML
// estimates: the standard errors under the coefficients, the variances and
// covariances of the independent variables with theirs, and the
// standardized equations and error correlations as lavaan's standardized
// solution.
// On a narrow page the variable lists go on in further rows under their
// type and a long equation goes on under its first term: no listing line is
// wider than the page.
TEST_F(semra_cov_e2e, ListingsKeepWithinTheLineSize) {
  std::string model = kPanel[0].statements;
  const std::string y8 = "y8 = c4 (1.27) f3 + e11";
  ASSERT_NE(model.find(y8), std::string::npos);
  model.replace(model.find(y8), y8.size(), "y8 = c4 (1.27) f3 + h1 f1 + h2 f2 + h4 x1 + e11");
  ASSERT_EQ(Run(Data() + "options linesize=64;\n" + Head("panel", "method=ml") + model + "run;"), 0) << Log();
  const std::string listing = Listing();
  std::istringstream lines(listing);
  bool continued = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 64u) << line;
    continued = continued || line.find_first_not_of(' ') == line.find("+ 1.0000 e11");
  }
  EXPECT_TRUE(continued) << listing;
  const nlohmann::json* endo = Table("EndogenousVar");
  ASSERT_NE(endo, nullptr);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Manifest", "x1   x2   x3   y1   y2   y3   y4   y5   y6   y7"}, {"", "y8"}, {"Latent", "f2   f3"}};
  ASSERT_EQ((*endo)["rows"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Text(*endo, i, "Type"), want[i].first) << i;
    std::string v = Text(*endo, i, "Variables");
    v.erase(v.find_last_not_of(' ') + 1);
    EXPECT_EQ(v, want[i].second) << i;
  }
}

TEST_F(semra_cov_e2e, EquationTablesAgreeWithLavaan) {
  ASSERT_EQ(RunSemra(Head("panel", "method=ml") + kTight + ";\n" + kPanel[0].statements + "run;"), 0) << Log();
  std::map<std::string, double> se_ref = ReferenceByName("cov_panel_ml_se");
  // The number of a variable as the reference numbers them: x1-x3, y1-y8,
  // then the factors; an error term by its manifest variable.
  auto number = [](const std::string& v) {
    const int k = std::stoi(v.substr(1));
    return v[0] == 'x' ? k : v[0] == 'y' ? 3 + k : v[0] == 'f' ? 11 + k : v[0] == 'e' ? k : -1;
  };
  std::vector<std::vector<double>> paths;
  // Before the fit the equations list the parameter names under the start
  // values.
  const nlohmann::json* in = Table("InManifestEq");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(Num(*in, 1, "Coefficient1"), 2.18);
  EXPECT_EQ(Text(*in, 2, "Parameter1"), "a2");
  // The listing reads each equation as a formula, the parameter names under
  // their terms and the standard errors and t values under the estimates.
  const std::string listing = Listing();
  EXPECT_EQ(listing.find("Coefficient1"), std::string::npos) << listing;
  for (const char* line : {"Initial Manifest Variable Equations", "x2 = 2.1800*f1 + 1.0000 e2",
                           "f3 = 0.8400*f2 + 0.5700*f1 + 1.0000 d3", "Manifest Variable Equations with Estimates",
                           "x2      =  2.1804*f1 + 1.0000 e2\n", "Std Err    0.1394 a2\n", "t Value   15.6364\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  const size_t x2 = listing.find("x2 = 2.1800*f1");
  const size_t a2 = listing.find("a2", x2), f1 = listing.find("f1", x2);
  EXPECT_EQ(a2 - listing.rfind('\n', a2), f1 - listing.rfind('\n', f1)) << "a2 stands under f1";
  for (const char* block : {"ManifestEq", "LatentEq"}) {
    const nlohmann::json* est = Table(std::string("Est") + block);
    const nlohmann::json* std = Table(std::string("Std") + block);
    ASSERT_TRUE(est != nullptr && std != nullptr) << block;
    int checked = 0;
    for (size_t i = 0; i < (*est)["rows"].size(); ++i)
      for (int k = 1; k <= 3; ++k) {
        const std::string c = "Coefficient" + std::to_string(k), p = "Parameter" + std::to_string(k);
        if (Text(*est, i, "Variable") != "Std Err" || Text(*est, i, p).empty()) continue;
        EXPECT_NEAR(Num(*est, i, c) / se_ref[Text(*est, i, p)], 1.0, 1e-6) << Text(*est, i, p);
        EXPECT_EQ(Text(*est, i + 1, "Variable"), "t Value");
        EXPECT_NEAR(Num(*est, i + 1, c), Num(*est, i - 1, c) / Num(*est, i, c), 1e-9) << Text(*est, i, p);
        ++checked;
      }
    EXPECT_EQ(checked, std::string(block) == "ManifestEq" ? 8 : 3);
    for (size_t i = 0; i < (*std)["rows"].size(); ++i) {
      if (Text(*std, i, "Control") != "b") continue;
      for (int k = 1; k <= 3; ++k) {
        const std::string v = Text(*std, i, "Parameter" + std::to_string(k));
        if (v.empty() || v[0] == 'e' || v[0] == 'd') continue;
        paths.push_back({static_cast<double>(number(Text(*std, i, "Variable"))), static_cast<double>(number(v)),
                         Num(*std, i, "Coefficient" + std::to_string(k))});
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  const std::vector<double>& want = Ref("std_panel_paths");
  ASSERT_EQ(paths.size() * 3, want.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i][0], want[3 * i]) << i;
    EXPECT_EQ(paths[i][1], want[3 * i + 1]) << i;
    EXPECT_NEAR(paths[i][2], want[3 * i + 2], 1e-7) << i;
  }
  for (const char* table : {"EstVarExog", "EstCovExog"}) {
    const nlohmann::json* t = Table(table);
    ASSERT_NE(t, nullptr) << table;
    for (size_t i = 0; i < (*t)["rows"].size(); ++i)
      EXPECT_NEAR(Num(*t, i, "StdErr") / se_ref[Text(*t, i, "Parameter")], 1.0, 1e-6) << Text(*t, i, "Parameter");
  }
  const nlohmann::json* corr = Table("CorrExog");
  ASSERT_NE(corr, nullptr);
  std::vector<std::vector<double>> rows;
  for (size_t i = 0; i < (*corr)["rows"].size(); ++i) {
    const int a = number(Text(*corr, i, "Var1")), b = number(Text(*corr, i, "Var2"));
    rows.push_back({static_cast<double>(std::max(a, b)), static_cast<double>(std::min(a, b)), Num(*corr, i, "Estimate")});
  }
  std::sort(rows.begin(), rows.end());
  const std::vector<double>& wc = Ref("std_panel_corr");
  ASSERT_EQ(rows.size() * 3, wc.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i][2], wc[3 * i + 2], 1e-7) << i;
}

// PRIMAT shows every model matrix of the CFA in COSAN form, each term from
// its central matrix out: the estimates, under each the standard error and
// the t value of a parameter's cell (0 for a fixed cell) and the parameter's
// name, in both triangles of a symmetric matrix.
TEST_F(semra_cov_e2e, MatrixTablesWithStandardErrors) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml primat") + kTight + ";\n" + kCfa[1].statements + "run;"), 0) << Log();
  const std::map<std::string, double> se_ref = ReferenceByName("cov_cfa_ml_se");
  ASSERT_EQ(TableCount("EstParms"), 3);
  const char* const labels[] = {"Estimated Matrix p (3 x 3)", "Estimated Matrix f (9 x 3)", "Estimated Matrix u (9 x 9)"};
  std::map<std::string, int> cells;
  for (int k = 0; k < 3; ++k) {
    const nlohmann::json& t = *Table("EstParms", k);
    EXPECT_EQ(t["label"], labels[k]);
    const size_t cols = t["columns"].size() - 2;
    ASSERT_EQ(t["rows"].size() % 4, 0u);
    for (size_t i = 0; i < t["rows"].size(); i += 4) {
      EXPECT_EQ(Text(t, i + 1, "Role") + Text(t, i + 2, "Role") + Text(t, i + 3, "Role"), "STN");
      for (size_t j = 1; j <= cols; ++j) {
        const std::string c = "Col" + std::to_string(j);
        const std::string name = Text(t, i + 3, c);
        const double v = Num(t, i, c), s = Num(t, i + 1, c), tv = Num(t, i + 2, c);
        if (name.empty()) {
          EXPECT_EQ(s, 0);
          EXPECT_EQ(tv, 0);
          continue;
        }
        ASSERT_EQ(name.front(), '[');
        const std::string p = name.substr(1, name.size() - 2);
        EXPECT_NEAR(s / se_ref.at(p), 1.0, 1e-6) << p;
        EXPECT_NEAR(tv, v / s, 1e-9 * std::fabs(tv)) << p;
        ++cells[p];
      }
    }
  }
  EXPECT_EQ(cells.size(), 21u);
  EXPECT_EQ(cells["p21"], 2);
  EXPECT_EQ(cells["th1"], 1);
}

// PRIVEC lists the parameter vectors: the estimates with the entries that
// hold each parameter, their standard errors and t values, the gradient,
// (the optimizer's), and the parameter the programming statements compute
// with its standard error by the delta method.
TEST_F(semra_cov_e2e, ParameterVectorsWithTheDependentParameter) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml privec") + kTight + ";\n" +
                     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
                     "  x4 = l4 (1.0) f2 + e4, x5 = l4 f2 + e5, x6 = l6 f2 + e6;\n"
                     "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6 (0.5 0.5 0.5 0.5 0.5 0.5);\n"
                     "cov f1 f2 = p21 (0.4);\nl6 = l1 * l2;\nrun;"),
            0)
      << Log();
  auto by_name = [&](const char* table, const char* column) {
    std::map<std::string, double> out;
    const nlohmann::json* t = Table(table);
    if (t != nullptr)
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) out[Text(*t, i, "Parameter")] = Num(*t, i, column);
    return out;
  };
  ExpectRelative(by_name("StdErrs", "Estimate"), Ref("cov_eq_se"), 1e-6, "standard errors");
  ExpectRelative(by_name("StdErrs", "Estimate"), Ref("lav_eq_se"), 1e-6, "standard errors of lavaan");
  const std::map<std::string, double> est = by_name("Estimates", "Estimate"), tv = by_name("tValues", "Estimate"),
                                      se = by_name("StdErrs", "Estimate");
  for (const auto& [name, t] : tv) EXPECT_NEAR(t, est.at(name) / se.at(name), 1e-12 * std::fabs(t)) << name;
  const std::map<std::string, double> gradient = Column("GradObj");
  for (const auto& [name, g] : by_name("Gradient", "Estimate")) EXPECT_EQ(g, gradient.at(name)) << name;
  // The loading l4 is held by two entries, the dependent l6 by one.
  const nlohmann::json* t = Table("Estimates");
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < (*t)["rows"].size(); ++i)
    if (Text(*t, i, "Parameter") == "l4") {
      EXPECT_NE(Text(*t, i, "Type").find("]  _"), std::string::npos);
    }
  const std::vector<double>& l6 = Ref("cov_eq_l6");
  // The tables of the start values, the estimates, the standard errors and
  // the t values each end with the dependent parameter.
  ASSERT_EQ(TableCount("DependParms"), 4);
  const double want[] = {l6[0], l6[1], l6[0] / l6[1]};
  const std::vector<double>& l6_lav = Ref("lav_eq_l6");
  const double lav[] = {l6_lav[0], l6_lav[1], l6_lav[0] / l6_lav[1]};
  for (int k = 1; k < 4; ++k) {
    const nlohmann::json* d = Table("DependParms", k);
    ASSERT_EQ((*d)["rows"].size(), 1u);
    EXPECT_EQ(Text(*d, 0, "Parameter"), "l6");
    EXPECT_NEAR(Num(*d, 0, "Estimate") / want[k - 1], 1.0, 1e-6) << k;
    EXPECT_NEAR(Num(*d, 0, "Estimate") / lav[k - 1], 1.0, 1e-6) << "lavaan " << k;
  }
}

// The number of a model variable as the reference numbers them (p manifest
// variables in VAR order, then the factors): x1-x3 then y1-y8, f1-f3 (F1-F3
// in the RAM form); an error term e<k> by its manifest variable, a
// disturbance d<k> by its factor; -1 for any other name.
int ModelVarNumber(const std::string& name, int p) {
  if (name.size() < 2 || name.find_first_not_of("0123456789", 1) != std::string::npos) return -1;
  const int k = std::stoi(name.substr(1));
  switch (name[0]) {
    case 'x':
    case 'e':
      return k;
    case 'y':
      return 3 + k;
    case 'f':
    case 'F':
    case 'd':
      return p + k;
    default:
      return -1;
  }
}

// A standardized quantity: 'p' a path (to, from), 'c' a correlation (row >
// column), 'r' the standardized error variance of a variable (column 0).
using StdKey = std::tuple<char, int, int>;

// Every standardized table of the forms that print one, at the ML
// estimates, against lavaan's standardized solution (std.all) at the exact
// optimum: loadings and paths, the correlations of the factors and of the
// errors, and the error variance of every dependent variable (the squared
// coefficient of its error term in the standardized equations, one less
// its squared multiple correlation). COSAN shows no standardized table.
TEST_F(semra_cov_e2e, StandardizedSolutionAgreesWithLavaan) {
  struct Case {
    const char* model;
    const FormCase& form;
  };
  const Case cases[] = {{"cfa", kCfa[0]}, {"cfa", kCfa[2]}, {"cfa", kCfa[3]}, {"panel", kPanel[0]}, {"panel", kPanel[2]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.form.form);
    const int p = std::string(c.model) == "cfa" ? 9 : 11;
    std::map<StdKey, double> want;
    for (const auto& [kind, suffix, width] : {std::tuple<char, const char*, size_t>{'p', "_paths", 3},
                                              {'c', "_corr", 3}, {'r', "_resvar", 2}}) {
      const std::vector<double>& v = Ref(std::string("lav_std_") + c.model + suffix);
      ASSERT_EQ(v.size() % width, 0u);
      for (size_t i = 0; i < v.size(); i += width)
        want[{kind, static_cast<int>(v[i]), width == 3 ? static_cast<int>(v[i + 1]) : 0}] = v[i + width - 1];
    }
    ASSERT_EQ(RunSemra(Head(c.model, "method=ml") + kTight + ";\n" + c.form.statements + "run;"), 0) << Log();
    std::vector<std::pair<StdKey, double>> got;
    auto corr = [&](int a, int b, double v) { got.push_back({{'c', std::max(a, b), std::min(a, b)}, v}); };
    const std::string form = c.form.form;
    if (form == "LINEQS") {
      for (const char* block : {"StdManifestEq", "StdLatentEq"}) {
        const nlohmann::json* t = Table(block);
        if (t == nullptr) continue;
        for (size_t i = 0; i < (*t)["rows"].size(); ++i) {
          if (Text(*t, i, "Control") != "b") continue;
          const int to = ModelVarNumber(Text(*t, i, "Variable"), p);
          for (int k = 1; QorRun::Column(*t, "Parameter" + std::to_string(k)) >= 0; ++k) {
            const std::string v = Text(*t, i, "Parameter" + std::to_string(k));
            const double coef = Num(*t, i, "Coefficient" + std::to_string(k));
            if (v.empty()) continue;
            if (v[0] == 'e' || v[0] == 'd')
              got.push_back({{'r', to, 0}, coef * coef});
            else
              got.push_back({{'p', to, ModelVarNumber(v, p)}, coef});
          }
        }
      }
      if (const nlohmann::json* t = Table("CorrExog"))
        for (size_t i = 0; i < (*t)["rows"].size(); ++i)
          corr(ModelVarNumber(Text(*t, i, "Var1"), p), ModelVarNumber(Text(*t, i, "Var2"), p), Num(*t, i, "Estimate"));
    } else if (form == "RAM") {
      if (const nlohmann::json* t = Table("RAMStdEstimates"))
        for (size_t i = 0; i < (*t)["rows"].size(); ++i)
          got.push_back({{'p', static_cast<int>(Num(*t, i, "Row")), static_cast<int>(Num(*t, i, "Col"))},
                         Num(*t, i, "Estimate")});
      if (const nlohmann::json* t = Table("RAMCorrExog"))
        for (size_t i = 0; i < (*t)["rows"].size(); ++i)
          corr(static_cast<int>(Num(*t, i, "Row")), static_cast<int>(Num(*t, i, "Col")), Num(*t, i, "Estimate"));
    } else {  // FACTOR
      if (const nlohmann::json* t = Table("StdLoadings"))
        for (size_t i = 0; i < (*t)["rows"].size(); ++i)
          for (int k = 1; k <= 3; ++k)
            got.push_back({{'p', static_cast<int>(i) + 1, p + k}, Num(*t, i, "FACT" + std::to_string(k))});
      if (const nlohmann::json* t = Table("FactCorrExog"))
        for (size_t i = 0; i < (*t)["rows"].size(); ++i)
          corr(p + static_cast<int>(Num(*t, i, "Row")), p + static_cast<int>(Num(*t, i, "Col")), Num(*t, i, "Estimate"));
    }
    // The squared multiple correlations of every form.
    if (const nlohmann::json* t = Table("SqMultCorr"))
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) {
        const int v = form == "LINEQS" ? ModelVarNumber(Text(*t, i, "Variable"), p) : static_cast<int>(Num(*t, i, "Index"));
        got.push_back({{'r', v, 0}, 1 - Num(*t, i, "RSquare")});
      }
    std::map<StdKey, int> seen;
    for (const auto& [key, v] : got) {
      const auto [kind, a, b] = key;
      const auto it = want.find(key);
      if (it == want.end()) {
        EXPECT_EQ(v, 0) << kind << " " << a << " " << b << ": lavaan has none";  // a fixed zero loading
        continue;
      }
      EXPECT_NEAR(v, it->second, 1e-6) << kind << " " << a << " " << b;
      ++seen[key];
    }
    // Each of lavaan's values is shown; the error variances twice in the
    // equation form (error term and squared multiple correlation).
    for (const auto& entry : want) {
      const auto [kind, a, b] = entry.first;
      const StdKey& key = entry.first;
      EXPECT_EQ(seen[key], kind == 'r' && form == "LINEQS" ? 2 : 1) << kind << " " << a << " " << b;
    }
  }
}

// The moments of the factors in the RAM and LINEQS forms at the ML
// estimates: their covariances and their covariances with the manifest
// variables as lavaan's implied covariances of all variables at the exact
// optimum, the cells matched by the names of their rows and columns.
TEST_F(semra_cov_e2e, LatentMomentsAgreeWithLavaan) {
  struct Case {
    const char* model;
    const FormCase& form;
  };
  const Case cases[] = {{"cfa", kCfa[0]}, {"cfa", kCfa[3]}, {"panel", kPanel[0]}, {"panel", kPanel[2]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.form.form);
    const int p = std::string(c.model) == "cfa" ? 9 : 11, nl = 3;
    ASSERT_EQ(RunSemra(Head(c.model, "method=ml platcov") + kTight + ";\n" + c.form.statements + "run;"), 0) << Log();
    const std::vector<double>& lv = Ref(std::string("lav_") + c.model + "_cov_lv");
    const std::vector<double>& ov_lv = Ref(std::string("lav_") + c.model + "_cov_ov_lv");
    ASSERT_EQ(lv.size(), static_cast<size_t>(nl * (nl + 1) / 2));
    ASSERT_EQ(ov_lv.size(), static_cast<size_t>(p * nl));
    for (const char* table : {"PredMomentLatent", "PredMomentManLat"}) {
      const bool latent = table == std::string("PredMomentLatent");
      const nlohmann::json* t = Table(table);
      ASSERT_NE(t, nullptr) << table;
      const auto& columns = (*t)["columns"];
      int compared = 0;
      for (const auto& row : (*t)["rows"]) {
        const int i = ModelVarNumber(row[0].get<std::string>(), p) - (latent ? p + 1 : 1);
        ASSERT_TRUE(i >= 0 && i < (latent ? nl : p)) << table << " " << row[0];
        for (size_t col = 1; col < row.size(); ++col) {
          const int k = ModelVarNumber(columns[col]["name"].get<std::string>(), p) - p - 1;
          ASSERT_TRUE(k >= 0 && k < nl) << table << " " << columns[col]["name"];
          const double want = latent ? lv[static_cast<size_t>(std::max(i, k) * (std::max(i, k) + 1) / 2 + std::min(i, k))]
                                     : ov_lv[static_cast<size_t>(i * nl + k)];
          EXPECT_NEAR(row[col].get<double>(), want, 1e-6 * std::max(1.0, std::fabs(want))) << table << " " << i << "," << k;
          ++compared;
        }
      }
      EXPECT_EQ(compared, latent ? nl * nl : p * nl) << table;
    }
  }
}

// The total and indirect effects of the panel in its RAM and LINEQS forms
// against lavaan's parameters defined by the products of the path
// coefficients along every directed path (:=) at the exact optimum: every
// effect lavaan defines is shown, every other cell is no effect.
TEST_F(semra_cov_e2e, EffectsAgreeWithLavaanDefinedParameters) {
  for (const int form : {2, 0}) {
    SCOPED_TRACE(kPanel[form].form);
    ASSERT_EQ(RunSemra(Head("panel", "method=ml toteff") + kTight + ";\n" + kPanel[form].statements + "run;"), 0)
        << Log();
    for (const char* table : {"TotalEffects", "IndirectEffects"}) {
      SCOPED_TRACE(table);
      std::map<std::pair<int, int>, double> want;
      const std::vector<double>& v = Ref(std::string("lav_eff_panel_") + (table[0] == 'T' ? "total" : "indirect"));
      for (size_t i = 0; i + 2 < v.size(); i += 3) want[{static_cast<int>(v[i]), static_cast<int>(v[i + 1])}] = v[i + 2];
      const nlohmann::json* t = Table(table);
      ASSERT_NE(t, nullptr);
      const auto& columns = (*t)["columns"];
      size_t seen = 0;
      for (const auto& row : (*t)["rows"]) {
        const int i = ModelVarNumber(row[0].get<std::string>(), 11);
        for (size_t c = 1; c < row.size(); ++c) {
          const std::string name = columns[c]["name"].get<std::string>();
          // No error term is a column: each stands for its dependent variable.
          ASSERT_FALSE(name[0] == 'e' || name[0] == 'd') << name;
          const auto it = want.find({i, ModelVarNumber(name, 11)});
          if (it == want.end()) {
            EXPECT_EQ(row[c].get<double>(), 0) << row[0] << " " << name;
            continue;
          }
          EXPECT_NEAR(row[c].get<double>(), it->second, 1e-6) << row[0] << " " << name;
          ++seen;
        }
      }
      EXPECT_EQ(seen, want.size());
    }
  }
}


// The optimizer's tables under the print switches of the PROC statement and
// of NLOPTIONS, each in the "Optimization" group; with LSML only those of
// the first stage, up to its results, stand in it.
TEST_F(semra_cov_e2e, PrintSwitchesChooseTheOptimizerTablesOfTheOptimizationGroup) {
  const std::set<std::string> optimizer = {"InputOpts", "ProblemDescription", "IterStart", "IterHist", "IterStop",
                                           "ConvergenceStatus", "ParameterEstimates", "OptStartRes",
                                           "CrossJacobian", "HessianMat"};
  const std::string run = "ProblemDescription IterStart IterHist IterStop ConvergenceStatus ";
  const struct {
    const char* proc;
    const char* nloptions;
    std::string tables;  // the optimizer's tables in their order
    size_t in_group;     // how many of them stand in "Optimization"
  } cases[] = {
      {"method=ml", "", run + "ParameterEstimates", 6},
      {"method=ml", " noprint", "", 0},
      {"method=ml summary", "", "", 0},
      {"method=ml", " pinit pfunction pcrpjac",
       "ParameterEstimates OptStartRes CrossJacobian " + run + "ParameterEstimates OptStartRes CrossJacobian", 11},
      {"method=ml", " pall",
       "ParameterEstimates CrossJacobian HessianMat InputOpts " + run + "ParameterEstimates CrossJacobian HessianMat",
       12},
      {"method=uls", " phessian", "HessianMat " + run + "ParameterEstimates HessianMat", 8},
      {"method=lsml", "", run + "ParameterEstimates " + run + "ParameterEstimates", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " /" + c.nloptions);
    ASSERT_EQ(RunSemra(Head("cfa", c.proc) + kTight + c.nloptions + ";\n" + kCfa[0].statements + "run;"), 0)
        << Log();
    std::string tables;
    size_t in_group = 0;
    for (const auto& t : Step()["tables"]) {
      const std::string name = t["name"];
      const bool grouped = std::find(t["groups"].begin(), t["groups"].end(), "Optimization") != t["groups"].end();
      if (optimizer.count(name) == 0) {
        EXPECT_FALSE(grouped && name == "Fit") << name;
        continue;
      }
      tables += (tables.empty() ? "" : " ") + name;
      in_group += grouped;
    }
    EXPECT_EQ(tables, c.tables);
    EXPECT_EQ(in_group, c.in_group);
    EXPECT_NE(Table("Fit"), nullptr);
  }
  // The crossproduct Jacobian at the estimates is the ML information matrix
  // of R (the rows and columns by name).
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + kTight + " pcrpjac;\n" + kCfa[0].statements + "run;"), 0) << Log();
  const nlohmann::json* t = Table("CrossJacobian", 1);
  ASSERT_NE(t, nullptr);
  std::vector<std::string> names;
  for (const auto& row : (*t)["rows"]) names.push_back(row[0].get<std::string>());
  ExpectMatrixByName(
      names, [t](size_t i, size_t j) { return (*t)["rows"][i][j + 1].get<double>(); }, Ref("info_cfa_ml"), 1e-6);
}

// PJACOBI prints the Jacobian of the optimizer's functions, the moments'
// derivatives, at the start and at the estimates; there it is R's (the rows
// OUTJAC writes, tests/reference/semra_cov.R), its columns named by the
// parameters, its rows by the moments (_V2001 the covariance of the second
// and the first variable).
TEST_F(semra_cov_e2e, PjacobiPrintsTheJacobianOfTheMoments) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + kTight + ";\n" + kCfa[0].statements + "run;"), 0) << Log();
  EXPECT_EQ(TableCount("JacobianMat"), 0);
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + kTight + " pjacobi;\n" + kCfa[0].statements + "run;"), 0) << Log();
  ASSERT_EQ(TableCount("JacobianMat"), 2);
  const nlohmann::json& t = *Table("JacobianMat", 1);
  const size_t n = 21, q = 45;
  ASSERT_EQ(t["rows"].size(), q);
  ASSERT_EQ(t["columns"].size(), n + 1);
  std::map<std::string, size_t> by_name;
  for (size_t j = 1; j <= n; ++j) by_name[t["columns"][j]["name"].get<std::string>()] = j;
  ASSERT_EQ(by_name.size(), n);
  const std::vector<double>& want = Ref("outest_cfa_ml_jac");
  ASSERT_EQ(want.size(), q * n);
  for (size_t k = 0, i = 1; i <= 9; ++i)
    for (size_t j = 1; j <= i; ++j, ++k) {
      char label[16];
      std::snprintf(label, sizeof label, "_V%zu%03zu", i, j);
      EXPECT_EQ(t["rows"][k][0], label);
    }
  for (size_t k = 0; k < q; ++k) {
    size_t b = 0;
    for (const auto& [name, j] : by_name)
      EXPECT_NEAR(t["rows"][k][j].get<double>(), want[k * n + b++], 1e-6) << "moment " << k << ", " << name;
  }
}

// PEIGVAL, alone or with PSTDERR, shows the eigenvalues of the singular
// information matrix that the covariance of the estimates inverts: of the
// model that is not identified by one parameter, one is marked zero.
TEST_F(semra_cov_e2e, PeigvalShowsTheEigenvaluesOfASingularInformationMatrix) {
  const std::string model =
      "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3;\n"
      "std f1 = vf (1.0), e1-e3 = th1 th2 th3 (0.5 0.5 0.5);\n";
  for (const char* options : {"", "peigval", "peigval pstderr"}) {
    SCOPED_TRACE(options);
    RunSemra(std::string("proc semra data=hs cov method=ml; var x1-x3;\n") + model + "nloptions " + options +
             ";\nrun;");
    ASSERT_NE(Table("Fit"), nullptr) << Log();
    if (*options == '\0') {
      EXPECT_EQ(Table("Eigenvalues"), nullptr);
      continue;
    }
    const nlohmann::json* t = Table("Eigenvalues");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), 7u);
    int zero = 0;
    for (size_t i = 0; i < 7; ++i) zero += Text(*t, i, "Asterisk") == "*";
    EXPECT_EQ(zero, 1);
  }
}

// PTIME notes the time the optimization took, in the log also without
// printed output (NOPRINT of NLOPTIONS).
TEST_F(semra_cov_e2e, PtimeNotesTheTimeOfTheOptimization) {
  for (const char* options : {"", " ptime", " noprint ptime"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + kTight + options + ";\n" + kCfa[0].statements + "run;"), 0) << Log();
    const bool ptime = std::string(options).find("ptime") != std::string::npos;
    const size_t at = Log().find("NOTE: The optimization took ");
    ASSERT_EQ(at != std::string::npos, ptime) << Log();
    if (!ptime) continue;
    EXPECT_GE(std::strtod(Log().c_str() + at + 28, nullptr), 0.0);
    EXPECT_EQ(Listing().find("The optimization took ") != std::string::npos,
              std::string(options).find("noprint") == std::string::npos);
  }
}

// OUTCRPJAC hands the crossproduct Jacobian to OUTEST= at the start and at
// the estimates (there R's information matrix), each followed by its
// determinant (a mantissa in [1, 10) and a whole power of ten) and the
// signs of its pivots; the covariance rows end with its rank.
TEST_F(semra_cov_e2e, MatrixRowsOfOutestCarryTheirDeterminantAndRank) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml outest=oe") + kTight + " outcrpjac;\n" + kCfa[0].statements + "run;"), 0)
      << Log();
  const auto csv = Csv("oe.csv");
  ASSERT_FALSE(csv.empty());
  const auto& head = csv[0];
  const size_t type = ColumnOf(head, "_TYPE_"), name = ColumnOf(head, "_NAME_"), rhs = ColumnOf(head, "_RHS_"),
               iter = ColumnOf(head, "_ITER_"), first = iter + 1;
  const size_t n = head.size() - first;
  ASSERT_EQ(n, 21u);
  auto num = [](const std::string& cell) { return std::strtod(cell.c_str(), nullptr); };
  std::vector<std::vector<std::string>> end;  // the rows at the estimates
  for (const auto& r : csv)
    if (r.size() == head.size() && r[iter] == ".") end.push_back(r);
  std::vector<std::string> names;
  std::vector<std::vector<double>> crpj;
  for (const auto& r : end)
    if (r[type] == "CRPJAC") {
      names.push_back(r[name]);
      crpj.emplace_back();
      for (size_t j = first; j < head.size(); ++j) crpj.back().push_back(num(r[j]));
    }
  ASSERT_EQ(names.size(), n);
  const std::vector<double>& want = Ref("info_cfa_ml");
  ExpectMatrixByName(names, [&](size_t i, size_t j) { return crpj[i][j]; }, want, 1e-6);
  // The determinant of R's matrix by elimination (it is positive definite).
  std::vector<double> a = want;
  double log10_det = 0;
  for (size_t k = 0; k < n; ++k) {
    ASSERT_GT(a[k * n + k], 0);
    log10_det += std::log10(a[k * n + k]);
    for (size_t i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / a[k * n + k];
      for (size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
    }
  }
  std::map<std::string, std::vector<std::string>> after;  // the rows named CRPJAC or COV that follow
  for (const auto& r : end)
    if (r[name] == "CRPJAC" || r[name] == "COV") after[r[type]] = r;
  ASSERT_EQ(after.count("DETERMIN"), 1u);
  const double mantissa = num(after["DETERMIN"][first]), power = num(after["DETERMIN"][rhs]);
  EXPECT_EQ(power, std::floor(power));
  EXPECT_TRUE(mantissa >= 1 && mantissa < 10) << mantissa;
  EXPECT_NEAR(std::log10(mantissa) + power, log10_det, 1e-6);
  EXPECT_EQ(after["NEIGPOS"][rhs], "21");
  EXPECT_EQ(after["NEIGNEG"][rhs], "0");
  EXPECT_EQ(after["NEIGZERO"][rhs], "0");
  EXPECT_EQ(after["COVRANK"][rhs], "21");
}

// OUTITER writes the point and the gradient of every iteration to OUTEST=
// (iterations 0 to the last: their count one more than the iterations),
// with OUTTIME a _TIME_ row after each; the values are those of the
// iteration history.
TEST_F(semra_cov_e2e, IterationRowsOfOutestFollowTheHistory) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml outest=oe") + kTight + " outiter outtime;\n" + kCfa[0].statements +
                     "run;"),
            0)
      << Log();
  const auto csv = Csv("oe.csv");
  ASSERT_FALSE(csv.empty());
  const auto& head = csv[0];
  auto column = [&head](const std::string& name) { return ColumnOf(head, name); };
  const size_t type = column("_TYPE_"), rhs = column("_RHS_"), iter = column("_ITER_");
  ASSERT_LT(iter, head.size());
  const nlohmann::json* hist = Table("IterHist");
  const nlohmann::json* stop = Table("IterStop");
  const nlohmann::json* start = Table("IterStart");
  ASSERT_TRUE(hist != nullptr && stop != nullptr && start != nullptr);
  double iterations = -1, start_f = std::nan("");
  for (const auto& row : (*stop)["rows"])
    if (row[0] == "Iterations") iterations = row[1].get<double>();
  for (const auto& row : (*start)["rows"])
    if (row[0] == "Objective Function") start_f = row[1].get<double>();
  ASSERT_GT(iterations, 1);
  ASSERT_EQ((*hist)["rows"].size(), static_cast<size_t>(iterations));
  // The rows of iteration k: PARMS, GRAD, _TIME_.
  std::vector<std::vector<std::string>> parms, grads;
  size_t times = 0;
  for (size_t r = 1; r < csv.size(); ++r) {
    const auto& row = csv[r];
    if (row.size() != head.size() || row[iter] == ".") continue;
    if (row[type] == "PARMS") parms.push_back(row);
    if (row[type] == "GRAD") grads.push_back(row);
    times += row[type] == "_TIME_";
  }
  ASSERT_EQ(parms.size(), static_cast<size_t>(iterations) + 1);
  ASSERT_EQ(grads.size(), parms.size() + 1);  // the INITIAL row's GRAD too
  EXPECT_EQ(times, parms.size());
  EXPECT_EQ(std::strtod(parms[0][rhs].c_str(), nullptr), start_f);
  for (size_t k = 0; k < parms.size(); ++k) {
    EXPECT_EQ(std::strtod(parms[k][iter].c_str(), nullptr), static_cast<double>(k));
    if (k == 0) continue;
    const auto& h = (*hist)["rows"][k - 1];
    EXPECT_EQ(h[0].get<double>(), static_cast<double>(k));
    EXPECT_EQ(std::strtod(parms[k][rhs].c_str(), nullptr), Num(*hist, k - 1, "OptCrit")) << k;
    double largest = 0;
    for (size_t j = iter + 1; j < head.size(); ++j)
      largest = std::max(largest, std::fabs(std::strtod(grads[k + 1][j].c_str(), nullptr)));
    EXPECT_EQ(largest, Num(*hist, k - 1, "MaxGrad")) << k;
  }
}


// PROFILE's likelihood-ratio limits of two loadings at two levels against
// the profiles R minimises (tests/reference/semra_profile.R), and their rows
// of OUTEST=: a PL_CL pair per level holding the printed limits, and per
// limit a PLCL_LOW or PLCL_UPP row with the point of the profile there;
// _RHS_ is the statistic (N - 1) F at the limit, the minimum's plus the
// chi-square quantile.
TEST_F(semra_cov_e2e, ProfileLimitsAgreeWithRAndFillTheirOutestRows) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml outest=oe") + kTight + " outiter;\nprofile l1 l2 / alpha=0.1 0.05;\n" +
                     kCfa[0].statements + "run;"),
            0)
      << Log();
  const nlohmann::json* t = Table("WaldPLLimits");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((*t)["groups"], nlohmann::json::array({"Optimization"}));
  ASSERT_EQ((*t)["rows"].size(), 4u);
  const char* names[] = {"l1", "l2"};
  const double levels[] = {0.1, 0.05};
  const double quantiles[] = {2.7055434540954142, 3.8414588206941236};  // chi-square(1) of 1 - alpha
  std::map<std::pair<std::string, double>, std::pair<double, double>> printed;
  for (int i = 0; i < 2; ++i) {
    const std::vector<double>& want = Ref(std::string("profile_cfa_ml_") + names[i]);
    ASSERT_EQ(want.size(), 4u);
    for (int a = 0; a < 2; ++a) {
      const size_t row = static_cast<size_t>(2 * i + a);
      EXPECT_EQ(Num(*t, row, "Alpha"), levels[a]);
      const double lo = Num(*t, row, "LowerPLI"), up = Num(*t, row, "UpperPLI");
      EXPECT_NEAR(lo, want[2 * a], 1e-7) << names[i] << " " << levels[a];
      EXPECT_NEAR(up, want[2 * a + 1], 1e-7) << names[i] << " " << levels[a];
      printed[{names[i], levels[a]}] = {lo, up};
    }
  }
  const auto csv = Csv("oe.csv");
  ASSERT_FALSE(csv.empty());
  const auto& head = csv[0];
  auto column = [&head](const std::string& name) { return ColumnOf(head, name); };
  const size_t type = column("_TYPE_"), name = column("_NAME_"), rhs = column("_RHS_"), alpha = column("_ALPHA_");
  ASSERT_LT(alpha, head.size());
  auto num = [](const std::string& cell) { return cell == "." ? std::nan("") : std::strtod(cell.c_str(), nullptr); };
  // The statistic at the estimates: the L(THETA) row of the profiles' start.
  double at_estimates = std::nan("");
  for (const auto& r : csv)
    if (r.size() == head.size() && r[type] == "PROFILE" && r[name] == "L(THETA)" && r[alpha] == "1")
      at_estimates = num(r[column("l1")]);
  ASSERT_FALSE(std::isnan(at_estimates));
  int pairs = 0, points = 0;
  for (const auto& r : csv) {
    if (r.size() != head.size()) continue;
    const double a = num(r[alpha]);
    const int level = a == 0.1 ? 0 : a == 0.05 ? 1 : -1;
    if (r[type] == "PL_CL") {
      ASSERT_GE(level, 0) << r[alpha];
      const bool lower = r[name] == "LOWER";
      for (const char* parm : names) {
        const auto& lim = printed[{parm, a}];
        EXPECT_EQ(num(r[column(parm)]), lower ? lim.first : lim.second) << parm << " " << a;
      }
      EXPECT_NEAR(num(r[rhs]), at_estimates + quantiles[level], 1e-9);
      ++pairs;
    } else if (r[type] == "PLCL_LOW" || r[type] == "PLCL_UPP") {
      ASSERT_GE(level, 0) << r[alpha];
      const auto& lim = printed[{r[name], a}];
      EXPECT_EQ(num(r[column(r[name])]), r[type] == "PLCL_LOW" ? lim.first : lim.second) << r[name];
      EXPECT_NEAR(num(r[rhs]), at_estimates + quantiles[level], 1e-9);
      ++points;
    }
  }
  EXPECT_EQ(pairs, 4);
  EXPECT_EQ(points, 8);
  // The re-optimizations of the profiles write no iteration rows.
  double iterations = -1;
  for (const auto& row : (*Table("IterStop"))["rows"])
    if (row[0] == "Iterations") iterations = row[1].get<double>();
  size_t iteration_rows = 0;
  for (const auto& r : csv)
    iteration_rows += r.size() == head.size() && r[type] == "PARMS" && r[column("_ITER_")] != ".";
  EXPECT_EQ(static_cast<double>(iteration_rows), iterations + 1);
}

// CLPARM= asks for the default confidence limits of every parameter at the
// levels 0.5, 0.1, 0.05 and 0.01: PL the profile-likelihood limits (R's
// profiles of tests/reference/semra_profile.R for l1 and l2), WALD the
// Wald limits (the estimates plus or minus the normal quantile times R's
// standard errors), BOTH the two side by side. CLPARM= takes the place of
// the PROFILE statements.
TEST_F(semra_cov_e2e, ClparmAsksForTheDefaultConfidenceLimits) {
  const double levels[] = {0.5, 0.1, 0.05, 0.01};
  // qnorm(1 - alpha / 2) of R.
  const double z[] = {0.67448975019608171, 1.6448536269514722, 1.959963984540054, 2.5758293035489004};
  for (const char* kind : {"pl", "wald", "both"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + kTight + " clparm=" + kind + ";\nprofile l3 / alpha=0.2;\n" +
                       kCfa[0].statements + "run;"),
              0)
        << Log();
    EXPECT_TRUE(Logged(352, 442));
    const bool pl = std::string(kind) != "wald", wald = std::string(kind) != "pl";
    const nlohmann::json* t = Table(pl ? "WaldPLLimits" : "WaldLimits");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), 21u * 4);
    bool has_wald = false;
    for (const auto& c : (*t)["columns"]) has_wald = has_wald || c["name"] == "LowerWald";
    EXPECT_EQ(has_wald, wald);
    const std::map<std::string, double> x = ReferenceByName("cov_cfa_ml_x"), se = ReferenceByName("cov_cfa_ml_se");
    std::string parm;
    for (size_t r = 0; r < 21 * 4; ++r) {
      if (!Text(*t, r, "Parameter").empty()) parm = Text(*t, r, "Parameter");
      const size_t a = r % 4;
      ASSERT_EQ(Num(*t, r, "Alpha"), levels[a]) << r;
      if (wald) {
        EXPECT_NEAR(Num(*t, r, "LowerWald"), x.at(parm) - z[a] * se.at(parm), 1e-6) << parm << " " << levels[a];
        EXPECT_NEAR(Num(*t, r, "UpperWald"), x.at(parm) + z[a] * se.at(parm), 1e-6) << parm << " " << levels[a];
      }
      if (pl && (parm == "l1" || parm == "l2") && (a == 1 || a == 2)) {
        const std::vector<double>& want = Ref("profile_cfa_ml_" + parm);
        EXPECT_NEAR(Num(*t, r, "LowerPLI"), want[2 * (a - 1)], 1e-7) << parm << " " << levels[a];
        EXPECT_NEAR(Num(*t, r, "UpperPLI"), want[2 * (a - 1) + 1], 1e-7) << parm << " " << levels[a];
      }
    }
  }
}

}  // namespace
}  // namespace qor::test
