// SEMRA's results after the fit: the OUTRAM= data set read back by INRAM=
// (the model rebuilt at the estimates of lavaan, tests/reference/
// semra_estimation.R, and refitted to them), its rows by method.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

// Convergence far tighter than the defaults, for agreement to 1e-6.
const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000;\n";

class semra_rotout_e2e : public SemraTest {
 protected:
  // A column of the optimizer's last ParameterEstimates of a step, the
  // parameters sorted by name.
  std::vector<double> ByName(const std::string& column, int step) const {
    std::vector<std::pair<std::string, double>> rows;
    const int n = TableCount("ParameterEstimates", step);
    if (const nlohmann::json* t = n > 0 ? Table("ParameterEstimates", n - 1, step) : nullptr)
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) rows.emplace_back(Text(*t, i, "Parameter"), Num(*t, i, column));
    std::sort(rows.begin(), rows.end());
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.second);
    return out;
  }
  // The index of the k-th step from the end (1 the last).
  int FromEnd(int k) const { return static_cast<int>(json_["steps"].size()) - k; }
  // A value of the last Fit table of a step.
  double Fit(const std::string& label, int step) const {
    const int n = TableCount("Fit", step);
    if (const nlohmann::json* t = n > 0 ? Table("Fit", n - 1, step) : nullptr)
      for (const auto& row : (*t)["rows"])
        if (row[0] == label && row[1].is_number()) return row[1].get<double>();
    return std::nan("");
  }
  // The rows of the OUTRAM= data set ram whose _TYPE_ is `type`.
  std::vector<std::vector<std::string>> RamRows(const std::string& type) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : Csv("ram.csv"))
      if (!row.empty() && row[0] == type) out.push_back(row);
    return out;
  }
};

struct RamCase {
  const char* model;
  const char* head;
  const FormCase* form;
};
const RamCase kRamCases[] = {
    {"cfa", "proc semra data=hs cov method=ml", &kCfa[0]},   {"cfa", "proc semra data=hs cov method=ml", &kCfa[2]},
    {"cfa", "proc semra data=hs cov method=ml", &kCfa[3]},   {"panel", "proc semra data=pd cov method=ml", &kPanel[0]},
    {"panel", "proc semra data=pd cov method=ml", &kPanel[1]}, {"panel", "proc semra data=pd cov method=ml", &kPanel[2]},
};

// The model OUTRAM= writes after the fit, read back by INRAM=, holds the
// estimates: without iterations it gives lavaan's estimates and fit
// function, and a new fit from it stays there.
TEST_F(semra_rotout_e2e, OutramReadBackByInramRebuildsAndRefitsTheModel) {
  for (const RamCase& c : kRamCases) {
    const std::string key = std::string("est_") + c.model + "_ml";
    const std::string var = std::string(c.model) == "cfa" ? "var x1-x9;\n" : "var x1-x3 y1-y8;\n";
    const std::string data = std::string(c.model) == "cfa" ? "hs" : "pd";
    SCOPED_TRACE(key + " as " + c.form->form);
    ASSERT_EQ(RunSemra(std::string(c.head) + " kurtosis outram=ram; " + var + kTight + c.form->statements + "run;\n" +
                       "proc semra data=" + data + " cov method=ml tech=none inram=ram; " + var + "run;\n" +
                       "proc semra data=" + data + " cov method=ml inram=ram; " + var + kTight + "run;\n"),
              0)
        << Log();
    ExpectClose(ByName("Estimate", FromEnd(3)), Ref(key + "_x"), 1e-6, "fit");
    const double fhat = Ref(key + "_fhat")[0];
    EXPECT_NEAR(Fit("Fit Function", FromEnd(2)), Fit("Fit Function", FromEnd(3)), 1e-13 * fhat);
    EXPECT_NEAR(Fit("Fit Function", FromEnd(2)), fhat, 1e-9 * fhat);
    ExpectClose(ByName("Estimate", FromEnd(2)), ByName("Estimate", FromEnd(3)), 1e-13, "rebuilt without iterations");
    ExpectClose(ByName("Estimate", FromEnd(1)), Ref(key + "_x"), 1e-6, "refit");
    // The layout rows of every form end in the ML statistics and the
    // elements.
    ASSERT_EQ(RamRows("METHOD").size(), 1u);
    EXPECT_EQ(RamRows("METHOD")[0][1], "ML");
    const auto zoru = RamRows("ZORU");
    ASSERT_EQ(zoru.size(), 34u);
    EXPECT_EQ(zoru[0][1], "N");
    EXPECT_EQ(zoru.back()[1], "CNHOELT");
    // The statistics of R's fit summary (tests/reference/semra_fit.R; -1
    // where a statistic is not formed) in the order of the ZORU rows.
    const char* const kZoru[] = {"FIT",      "GFI",      "AGFI",     "RMR",      "PGFI",     "CHISQUAR",
                                 "P_CHISQ",  "CHISQNUL", "RMSEAEST", "RMSEALOB", "RMSEAUPB", "ECVI_EST",
                                 "ECVI_LOB", "ECVI_UPB", "P_CLOSFT", "COMPFITI", "ADJCHISQ", "P_ACHISQ",
                                 "RLSCHISQ", "AIC",      "CAIC",     "SBC",      "CENTRALI", "BB_NONOR",
                                 "BB_NORMD", "PARSIMON", "ZTESTWH",  "BOL_RHO1", "BOL_DEL2", "CNHOELT"};
    const std::vector<double>& want = Ref(std::string("fit_") + c.model + "_ml");
    for (size_t k = 0; k < std::size(kZoru) && k < want.size(); ++k) {
      const auto row = std::find_if(zoru.begin(), zoru.end(), [&](const auto& r) { return r[1] == kZoru[k]; });
      ASSERT_NE(row, zoru.end()) << kZoru[k];
      if (want[k] == -1) {
        EXPECT_EQ((*row)[5], ".") << kZoru[k];
      } else {
        const double got = (*row)[5] == "." ? NAN : std::stod((*row)[5]);
        EXPECT_NEAR(got, want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << kZoru[k];
      }
    }
    EXPECT_EQ(zoru[0][5], std::string(c.model) == "cfa" ? "301" : "75");  // N
    for (const auto& row : RamRows("ESTIM"))
      if (row[1].empty()) {
        EXPECT_EQ(row[6], "0") << "a fixed element has standard error 0";
      }
  }
}

// ULS and DWLS write the statistics up to the active constraints only;
// METHOD=NONE writes none and the elements at their start values.
TEST_F(semra_rotout_e2e, OutramStatisticsByMethod) {
  const struct {
    const char* method;
    const char* name;
    size_t zoru;
  } cases[] = {{"uls", "ULS", 9}, {"dwls", "DWLS", 9}, {"gls", "GLS", 34}, {"none", "NONE", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov outram=ram method=") + c.method + "; var x1-x9;\n" +
                       kCfa[0].statements + "run;"),
              0)
        << Log();
    ASSERT_EQ(RamRows("METHOD").size(), 1u);
    EXPECT_EQ(RamRows("METHOD")[0][1], c.name);
    EXPECT_EQ(RamRows("ZORU").size(), c.zoru);
    EXPECT_EQ(RamRows("MODEL").size(), 4u);
    EXPECT_EQ(RamRows("ESTIM").size(), 33u);  // 18 loadings, 6 factor moments, 9 error variances
  }
  // Without estimation, the start value of l1 goes out.
  for (const auto& row : RamRows("ESTIM"))
    if (row[1] == "l1") {
      EXPECT_EQ(std::stod(row[5]), 0.9);
    }
}

// A matrix table of the last step, rows then columns.
std::vector<std::vector<double>> MatrixRows(const nlohmann::json* t) {
  std::vector<std::vector<double>> out;
  if (t == nullptr) return out;
  for (const auto& row : (*t)["rows"]) {
    std::vector<double> r;
    for (size_t k = 1; k < row.size(); ++k) r.push_back(row[k].is_number() ? row[k].get<double>() : NAN);
    out.push_back(r);
  }
  return out;
}

// Each column of the reference (p x m, row by row) has a column of `got`
// equal to it or to its negative, within tol.
void ExpectSameColumns(const std::vector<std::vector<double>>& got, const std::vector<double>& want, size_t m,
                       double tol) {
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() * m, want.size());
  ASSERT_EQ(got[0].size(), m);
  const size_t p = got.size();
  for (size_t r = 0; r < m; ++r) {
    size_t best = 0;
    double best_dot = 0;
    for (size_t c = 0; c < m; ++c) {
      double dot = 0;
      for (size_t i = 0; i < p; ++i) dot += got[i][c] * want[i * m + r];
      if (std::fabs(dot) > std::fabs(best_dot)) best = c, best_dot = dot;
    }
    const double sign = best_dot < 0 ? -1 : 1;
    for (size_t i = 0; i < p; ++i)
      EXPECT_NEAR(sign * got[i][best], want[i * m + r], tol) << "reference column " << r << " row " << i;
  }
}

// The exploratory three-factor model of the ability scores by ML: the
// uniquenesses of factanal, the rotated loadings of GPArotation and
// stats::varimax up to column sign and order, each rotated column with a
// nonnegative sum of cubes, the rotation turning the OUTSTAT= unrotated
// loadings into the rotated ones, and score coefficients whose product with
// the loadings is R's Sigma^-1 L L'.
TEST_F(semra_rotout_e2e, FactorRotationsAgreeWithR) {
  const struct {
    const char* rotate;
    std::vector<const char*> refs;
  } cases[] = {{"quartimax", {"rot_quartimax"}},
               {"varimax", {"rot_varimax", "rot_varimax_stats"}},
               {"v norm", {"rot_varimax_norm", "rot_varimax_norm_stats"}},
               {"equamax", {"rot_equamax"}},
               {"parsimax", {"rot_parsimax"}},
               {"principal", {"rot_principal"}},
               {"pc norm", {"rot_principal"}}};
  const size_t p = 9, m = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotate);
    ASSERT_EQ(RunSemra(std::string("proc semra data=hs method=ml outstat=st; var x1-x9;\nfactor n=3 rotate=") +
                       c.rotate + ";\n" + kTight + "run;"),
              0)
        << Log();
    // The fit: factanal's uniquenesses.
    std::vector<double> unique;
    if (const nlohmann::json* t = Table("SqMultCorr"))
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) unique.push_back(Num(*t, i, "ErrorVar"));
    ExpectClose(unique, Ref("rot_unique"), 1e-6, "uniquenesses");
    // The rotation stands with the estimates, what the model at the
    // estimates gives with the supplementary results.
    for (const auto& [table, group] : std::vector<std::pair<std::string, std::string>>{
             {"RotatedLoadings", "Estimation Results"},
             {"Rotation", "Estimation Results"},
             {"StdLoadings", "Supplementary Results"},
             {"SqMultCorr", "Supplementary Results"},
             {"FactScoreCoef", "Supplementary Results"}}) {
      const nlohmann::json* t = Table(table);
      ASSERT_NE(t, nullptr) << table;
      EXPECT_EQ((*t)["groups"], nlohmann::json::array({group})) << table;
    }
    const auto rotated = MatrixRows(Table("RotatedLoadings"));
    for (const char* ref : c.refs) {
      SCOPED_TRACE(ref);
      ExpectSameColumns(rotated, Ref(ref), m, 2e-6);
    }
    ASSERT_EQ(rotated.size(), p);
    for (size_t j = 0; j < m; ++j) {
      double cubes = 0;
      for (size_t i = 0; i < p; ++i) cubes += std::pow(rotated[i][j], 3);
      EXPECT_GE(cubes, 0) << "factor " << j;
    }
    // OUTSTAT=: LOADINGS = UNROTATE times the rotation (TRANSFOR vector j
    // makes factor j).
    std::vector<std::vector<double>> unrot, transfor, loadings, score;
    for (const auto& row : Csv("st.csv")) {
      if (row.empty() || row[0] == "_TYPE_") continue;
      std::vector<double> v;
      for (size_t k = 2; k < row.size(); ++k) v.push_back(row[k] == "." || row[k].empty() ? NAN : std::stod(row[k]));
      if (row[0] == "UNROTATE") unrot.push_back(v);
      if (row[0] == "TRANSFOR") transfor.push_back(v);
      if (row[0] == "LOADINGS") loadings.push_back(v);
      if (row[0] == "SCORE") score.push_back(v);
    }
    ASSERT_EQ(unrot.size(), m);
    ASSERT_EQ(transfor.size(), m);
    ASSERT_EQ(loadings.size(), m);
    ASSERT_EQ(score.size(), m);
    for (size_t j = 0; j < m; ++j)
      for (size_t i = 0; i < p; ++i) {
        double s = 0;
        for (size_t k = 0; k < m; ++k) s += unrot[k][i] * transfor[j][k];
        EXPECT_NEAR(s, loadings[j][i], 1e-12);
        EXPECT_NEAR(loadings[j][i], rotated[i][j], 1e-12);
      }
    // The score coefficients are those of the rotated factors the tables
    // name, Sigma^-1 L* (R's for its rotation, up to column sign and
    // order), on OUTSTAT= as in the table; times the rotated loadings
    // they give Sigma^-1 L L'.
    const auto coef = MatrixRows(Table("FactScoreCoef"));
    ExpectSameColumns(coef, Ref(std::string(c.refs[0]) + "_score"), m, 2e-6);
    std::vector<double> proj;
    for (size_t a = 0; a < p; ++a)
      for (size_t b = 0; b < p; ++b) {
        double s = 0;
        for (size_t k = 0; k < m; ++k) s += score[k][a] * loadings[k][b];
        proj.push_back(s);
      }
    for (size_t k = 0; k < m; ++k)
      for (size_t a = 0; a < p; ++a) EXPECT_NEAR(score[k][a], coef[a][k], 1e-12);
    ExpectClose(proj, Ref("rot_score_proj"), 1e-6, "Sigma^-1 L L'");
  }
}

// The CFA in FACTOR form (_P_ with free correlations): ROTATE= is declined
// with note 349, and the factor correlations and unique variances are
// lavaan's (tests/reference/semra_estimation.R; parameters sorted by name:
// l1-l9, p21 p31 p32, th1-th9).
TEST_F(semra_rotout_e2e, FactorCorrelationsOfTheConfirmatoryModel) {
  ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov method=ml; var x1-x9;\n") + kTight +
                     std::string(kCfa[2].statements).replace(0, 11, "factor n=3 rotate=varimax;") + "run;"),
            0)
      << Log();
  EXPECT_TRUE(Logged(352, 349));
  EXPECT_EQ(Table("RotatedLoadings"), nullptr);
  const std::vector<double>& x = Ref("est_cfa_ml_x");
  ASSERT_EQ(x.size(), 21u);
  std::vector<double> corr, unique;
  if (const nlohmann::json* t = Table("FactCorrExog"))
    for (size_t i = 0; i < (*t)["rows"].size(); ++i) corr.push_back(Num(*t, i, "Estimate"));
  if (const nlohmann::json* t = Table("SqMultCorr"))
    for (size_t i = 0; i < (*t)["rows"].size(); ++i) unique.push_back(Num(*t, i, "ErrorVar"));
  ExpectClose(corr, std::vector<double>(x.begin() + 9, x.begin() + 12), 1e-6, "factor correlations");
  EXPECT_EQ((*Table("FactCorrExog"))["groups"], nlohmann::json::array({"Supplementary Results"}));
  ExpectClose(unique, std::vector<double>(x.begin() + 12, x.end()), 1e-6, "unique variances");
}

// The raw varimax angle of factors a and b in closed form (Kaiser): with
// u = x^2 - y^2 and v = 2xy over the p rows (x, y the two columns), the
// angle phi of tan 4 phi = (D - 2AB/p) / (C - (A^2 - B^2)/p), A = sum u,
// B = sum v, C = sum (u^2 - v^2), D = 2 sum uv, turning (x, y) into
// (x cos phi + y sin phi, -x sin phi + y cos phi) maximizes the criterion
// over the pair; it is 0 for every pair of a varimax solution.
double VarimaxAngle(const std::vector<std::vector<double>>& l, size_t a, size_t b) {
  const double p = static_cast<double>(l.size());
  double A = 0, B = 0, C = 0, D = 0;
  for (const auto& r : l) {
    const double u = r[a] * r[a] - r[b] * r[b], v = 2 * r[a] * r[b];
    A += u, B += v, C += u * u - v * v, D += 2 * u * v;
  }
  return std::atan2(D - 2 * A * B / p, C - (A * A - B * B) / p) / 4;
}

// The varimax rotation of two factors, p x 2, row by row.
std::vector<double> VarimaxOfTwo(const std::vector<std::vector<double>>& l) {
  const double phi = VarimaxAngle(l, 0, 1);
  std::vector<double> out;
  for (const auto& r : l) {
    out.push_back(r[0] * std::cos(phi) + r[1] * std::sin(phi));
    out.push_back(-r[0] * std::sin(phi) + r[1] * std::cos(phi));
  }
  return out;
}

// VARIMAX of the two-factor loadings of a covariance analysis, which have
// the variables' units: in every unit (covariances times 1e-20, 1, 1e20)
// the rotated loadings are the closed-form rotation of the unrotated ones
// of OUTSTAT=, to 1e-10 of the loadings' size (the rotation runs until the
// loadings no longer move relative to their size).
TEST_F(semra_rotout_e2e, RotatedLoadingsOfCovariancesInAnyUnits) {
  for (double c : {1.0, 1e-20, 1e20}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(AbilityData(c) + "proc semra data=ability cov method=ml outstat=st;\nfactor n=2 rotate=varimax;\n" +
                  kTight + "run;"),
              0)
        << Log();
    std::vector<std::vector<double>> unrotated(6, std::vector<double>(2, NAN));
    int factor = 0;
    for (const auto& row : Csv("st.csv"))
      if (!row.empty() && row[0] == "UNROTATE" && factor < 2) {
        for (size_t i = 0; i < 6 && i + 2 < row.size(); ++i) unrotated[i][static_cast<size_t>(factor)] = std::stod(row[i + 2]);
        ++factor;
      }
    ASSERT_EQ(factor, 2);
    ExpectSameColumns(MatrixRows(Table("RotatedLoadings")), VarimaxOfTwo(unrotated), 2, 1e-10 * 10 * std::sqrt(c));
  }
}

// Three varimax factors of the ability scores' covariances with the scores
// times 1e-10, 1 and 1e10: every pair of rotated columns is at its own
// optimum (its closed-form angle 0). The rotation stopped when no loading
// moved by 1e-13, which loadings near 1e-10 met at once, a pair 3.5e-7
// radians from its optimum.
TEST_F(semra_rotout_e2e, VarimaxOfCovariancesIsAtItsOptimumInAnyUnits) {
  const std::string dir = (std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/semra/").string();
  for (double s : {1.0, 1e-10, 1e10}) {
    SCOPED_TRACE(s);
    std::string scaled;
    char buf[64];
    for (int k = 1; k <= 9; ++k) {
      std::snprintf(buf, sizeof buf, " x%d = x%d * %.17g;", k, k, s);
      scaled += buf;
    }
    ASSERT_EQ(Run("data hs; infile \"" + dir + "hs.csv\" dsd firstobs=2;\n  input id sex school grade x1-x9;" + scaled +
                  "\nrun;\nproc semra data=hs cov method=ml; var x1-x9;\nfactor n=3 rotate=varimax;\n" + kTight + "run;"),
              0)
        << Log();
    const auto rotated = MatrixRows(Table("RotatedLoadings"));
    ASSERT_EQ(rotated.size(), 9u);
    for (size_t a = 0; a < 3; ++a)
      for (size_t b = a + 1; b < 3; ++b) EXPECT_LT(std::fabs(VarimaxAngle(rotated, a, b)), 1e-12) << a << " " << b;
  }
}

// A single factor is not rotated; with the identity _P_ the factor rows of
// OUTSTAT= are FCORR rows of 1 and the score rows follow.
TEST_F(semra_rotout_e2e, OneFactorIsNotRotated) {
  ASSERT_EQ(RunSemra("proc semra data=hs method=uls outstat=st; var x1-x3;\nfactor n=1 rotate=varimax;\nrun;"), 0)
      << Log();
  EXPECT_EQ(Table("RotatedLoadings"), nullptr);
  std::vector<std::string> types;
  const std::vector<std::string> factor_rows = {"UNROTATE", "FCORR",  "UNIQUE_V", "TRANSFOR",
                                                "LOADINGS", "STD_LOAD", "SCORE",    "LSSCORE"};
  for (const auto& row : Csv("st.csv"))
    if (!row.empty() && std::find(factor_rows.begin(), factor_rows.end(), row[0]) != factor_rows.end())
      types.push_back(row[0]);
  EXPECT_EQ(types, (std::vector<std::string>{"UNROTATE", "FCORR", "UNIQUE_V", "STD_LOAD", "LSSCORE"}));
}

// Two correlated factors, x6 loading on f1 and negatively on f2, at the
// exact covariances of loadings 1 0.8 0.7 | 1 0.9 | 0.6 -0.5, factor
// correlation 0.3 and unique variances 0.5.
const char* const kNegativeLoading =
    "data c(type=cov); input _type_ $ _name_ $ x1-x6; datalines;\n"
    "N . 200 200 200 200 200 200\n"
    "COV x1 1.5 0.8 0.7 0.3 0.27 0.45\n"
    "COV x2 0.8 1.14 0.56 0.24 0.216 0.36\n"
    "COV x3 0.7 0.56 0.99 0.21 0.189 0.315\n"
    "COV x4 0.3 0.24 0.21 1.5 0.9 -0.32\n"
    "COV x5 0.27 0.216 0.189 0.9 1.31 -0.288\n"
    "COV x6 0.45 0.36 0.315 -0.32 -0.288 0.93\n"
    ";\nrun;\n"
    "proc semra data=c cov method=ml pinitial; var x1-x6;\n"
    "lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f2 + e4, x5 = l5 f2 + e5,\n"
    "  x6 = l61 f1 + l62 f2 + e6;\n"
    "std f1-f2 = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6;\ncov f1 f2 = p12;\nrun;\n";

// A negative term after the first reads "- 0.5000*f2" in every equation
// listing (initial, estimated, standardized), its standard error and t
// value right-aligned under it; the table itself keeps the sign "+" and the
// negative coefficient.
TEST_F(semra_rotout_e2e, EquationListsANegativeTermWithItsSign) {
  ASSERT_EQ(Run(kNegativeLoading), 0) << Log();
  const std::string listing = Listing();
  EXPECT_EQ(listing.find("+ -"), std::string::npos) << listing;
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  int equations = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("x6 ") == std::string::npos || l.find('=') == std::string::npos) continue;
    ++equations;
    const size_t minus = l.find("- 0.5");
    const size_t plus = l.find(" + ", minus);
    ASSERT_NE(minus, std::string::npos) << l;
    EXPECT_NE(plus, std::string::npos) << l;
    EXPECT_NE(l.find("*f2", minus), std::string::npos) << l;
    if (l.find("0.5000*f2") == std::string::npos) continue;
    // The estimates: the standard error and the t value end where the
    // coefficient does.
    const size_t end = l.find("*f2");
    if (i + 2 >= lines.size() || lines[i + 1].find("Std Err") == std::string::npos) continue;
    auto number_ending_at = [&](const std::string& line) {
      if (line.size() < end || (line.size() > end && line[end] != ' ') ||
          !std::isdigit(static_cast<unsigned char>(line[end - 1])))
        return std::string();
      return line.substr(line.rfind(' ', end - 1) + 1, end - line.rfind(' ', end - 1) - 1);
    };
    EXPECT_FALSE(number_ending_at(lines[i + 1]).empty()) << lines[i + 1];
    EXPECT_EQ(number_ending_at(lines[i + 2]).substr(0, 1), "-") << lines[i + 2];
  }
  EXPECT_EQ(equations, 3);  // initial, estimated, standardized
  const nlohmann::json* est = Table("EstManifestEq");
  ASSERT_NE(est, nullptr);
  for (size_t i = 0; i < (*est)["rows"].size(); ++i)
    if (Text(*est, i, "Variable") == "x6") {
      EXPECT_EQ(Text(*est, i, "Sign2"), "+");
      EXPECT_NEAR(Num(*est, i, "Coefficient2"), -0.5, 1e-6);
    }
}

// PRIMAT's matrices of the equation model: _GAMMA_ and _BETA_ are titled
// with the dimensions they are shown in, and the note of a constant
// matrix lists its title lines one under the other.
TEST_F(semra_rotout_e2e, MatrixTitlesOfAnEquationModel) {
  std::string program = kNegativeLoading;
  program.replace(program.find("pinitial"), 8, "primat");
  ASSERT_EQ(Run(program), 0) << Log();
  const std::string listing = Listing();
  EXPECT_EQ(listing.find("%n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("_GAMMA_ (14 x 8)"), std::string::npos) << listing;
  for (const char* line : {"Estimated Matrix _GAMMA_ (6 x 8)\n", "\nEstimated Matrix _BETA_ (6 x 6)\n",
                           "\nThe matrix holds no parameter.\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
}

// The ability scores twice, as BY groups g = 1 and 2.
std::string TwoGroups() {
  std::ifstream in(QOR_SOURCE_DIR "/tests/data/semra/hs.csv");
  std::string line, out;
  for (int g = 1; g <= 2; ++g) {
    in.clear();
    in.seekg(0);
    std::getline(in, line);
    if (g == 1) out += "g," + line + "\n";
    while (std::getline(in, line))
      if (!line.empty()) out += std::to_string(g) + "," + line + "\n";
  }
  return out;
}

// Two identical BY groups give identical results: the second group starts
// from the set-up's start values and options, not from the first group's
// estimates. With INRAM= and BY each group starts from its own ESTIM rows.
TEST_F(semra_rotout_e2e, IdenticalByGroupsGiveIdenticalResults) {
  Write("two.csv", TwoGroups());
  const std::string data = "data two; infile \"two.csv\" dsd firstobs=2; input g id sex school grade x1-x9; run;\n";
  for (const FormCase& form : kCfa) {
    SCOPED_TRACE(form.form);
    ASSERT_EQ(Run(data + "proc semra data=two cov method=ml outram=ram; by g; var x1-x9;\n" + form.statements +
                  "run;\nproc semra data=two cov method=ml tech=none inram=ram; by g; var x1-x9; run;\n"),
              0)
        << Log();
    for (int from_end : {2, 1}) {
      const int step = FromEnd(from_end);
      // A group's tables begin with the first table the step shows twice.
      const auto& all = Step(step)["tables"];
      std::string first;
      for (const auto& t : all) {
        int count = 0;
        for (const auto& u : all) count += u["name"] == t["name"];
        if (count == 2) {
          first = t["name"];
          break;
        }
      }
      std::vector<const nlohmann::json*> tables[2];
      int group = -1;
      for (const auto& t : all) {
        if (t["name"] == first) ++group;
        if (group >= 0 && group < 2) tables[group].push_back(&t);
      }
      ASSERT_EQ(group, 1) << "two groups";
      ASSERT_EQ(tables[0].size(), tables[1].size());
      for (size_t k = 0; k < tables[0].size(); ++k)
        EXPECT_EQ((*tables[0][k])["rows"], (*tables[1][k])["rows"]) << (*tables[0][k])["name"];
    }
    // The refit from each group's rows is the fit of the group.
    EXPECT_EQ(ByName("Estimate", FromEnd(1)), ByName("Estimate", FromEnd(2)));
    // The layout is written for the first group only.
    size_t model_rows[3] = {0, 0, 0};
    for (const auto& row : Csv("ram.csv"))
      if (row.size() > 1 && row[1] == "MODEL") ++model_rows[row[0] == "1" ? 1 : 2];
    EXPECT_GT(model_rows[1], 0u);
    EXPECT_EQ(model_rows[2], 0u);
  }
}

}  // namespace
}  // namespace qor::test
