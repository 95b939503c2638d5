// SEMRA's results after the fit against R (tests/reference/semra_fit.R):
// the fit summary with the independence model for every method on the CFA
// and the panel, the residual matrices with their ranking and
// distribution, and the fits whose summary has statistics that cannot be
// formed.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

// The entries of the Fit factoid in the order of the reference vectors.
const char* const kFitLabels[] = {
    "Fit Function", "Goodness of Fit Index (GFI)", "GFI Adjusted for Degrees of Freedom (AGFI)",
    "Root Mean Square Residual (RMR)", "Parsimonious GFI", "Chi-Square", "Pr > Chi-Square",
    "Independence Model Chi-Square", "RMSEA Estimate", "RMSEA 90% Lower Confidence Limit",
    "RMSEA 90% Upper Confidence Limit", "ECVI Estimate", "ECVI 90% Lower Confidence Limit",
    "ECVI 90% Upper Confidence Limit", "Probability of Close Fit", "Bentler Comparative Fit Index",
    "Elliptic Corrected Chi-Square", "Pr > Elliptic Corrected Chi-Square", "Normal Theory Reweighted LS Chi-Square",
    "Akaike Information Criterion", "Bozdogan CAIC", "Schwarz Bayesian Criterion", "McDonald Centrality",
    "Bentler-Bonett Non-normed Index", "Bentler-Bonett Normed Fit Index", "James-Mulaik-Brett Parsimonious NFI",
    "Z-Test of Wilson and Hilferty", "Bollen Normed Index Rho1", "Bollen Non-normed Index Delta2",
    "Hoelter Critical N"};

class semra_results_e2e : public SemraTest {
 protected:
  // The row of the Fit factoid with the label, or null.
  const nlohmann::json* FitRow(const std::string& label) const {
    const int n = TableCount("Fit");
    const nlohmann::json* t = n > 0 ? Table("Fit", n - 1) : nullptr;
    if (t != nullptr)
      for (const auto& row : (*t)["rows"])
        if (row[0] == label) return &row;
    return nullptr;
  }
  static std::string Head(const std::string& model, const std::string& options) {
    return model == "cfa" ? "proc semra data=hs cov " + options + "; var x1-x9;\n"
                          : "proc semra data=pd cov " + options + "; var x1-x3 y1-y8;\n";
  }
  static const FormCase& Form(const std::string& model) { return model == "cfa" ? kCfa[0] : kPanel[0]; }
};

const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000;\n";

struct Case {
  const char* model;
  const char* method;
};
const Case kCases[] = {{"cfa", "ml"},    {"cfa", "gls"},    {"cfa", "wls"},  {"cfa", "uls"},  {"cfa", "dwls"},
                       {"panel", "ml"},  {"panel", "gls"},  {"panel", "wls"}, {"panel", "uls"}, {"panel", "dwls"}};

// Every statistic of the summary as R writes it out (and, under ML, as
// lavaan's fitMeasures gives it): a value, or missing where the Parts leave
// it unformed; ULS and DWLS show the first five only. The residuals of the
// default kind (normalized, or variance-standardized under ULS and DWLS)
// come with the raw ones.
TEST_F(semra_results_e2e, FitSummaryAndResidualsAgreeWithR) {
  for (const Case& c : kCases) {
    const std::string key = std::string(c.model) + "_" + c.method;
    SCOPED_TRACE(key);
    ASSERT_EQ(RunSemra(Head(c.model, std::string("kurtosis residual method=") + c.method) + kTight +
                       Form(c.model).statements + "run;"),
              0)
        << Log();
    const std::vector<double>& want = Ref("fit_" + key);
    for (size_t k = 0; k < std::size(kFitLabels); ++k) {
      const nlohmann::json* row = FitRow(kFitLabels[k]);
      if (k >= want.size()) {
        EXPECT_EQ(row, nullptr) << kFitLabels[k];
        continue;
      }
      if (want[k] == -1 && (k == 16 || k == 17 || k == 18)) {  // not formed for this method
        EXPECT_EQ(row, nullptr) << kFitLabels[k];
        continue;
      }
      ASSERT_NE(row, nullptr) << kFitLabels[k];
      if (want[k] == -1) {
        EXPECT_TRUE((*row)[1].is_null()) << kFitLabels[k];
        continue;
      }
      ASSERT_TRUE((*row)[1].is_number()) << kFitLabels[k];
      const double got = (*row)[1].get<double>();
      EXPECT_NEAR(got, want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << kFitLabels[k];
    }
    const bool ls = std::string(c.method) == "uls" || std::string(c.method) == "dwls";
    ExpectClose(Packed("RawRes"), Ref("res_" + key + "_raw"), 1e-6, "raw residuals");
    ExpectClose(Packed(ls ? "VarStdRes" : "AsymStdRes"), Ref("res_" + key + (ls ? "_vstd" : "_asym")), 1e-6,
                "scaled residuals");
    EXPECT_EQ(TableCount("NormRes"), 0);
  }
}

// RESIDUAL=VARSTAND, NORM and ASYSTAND choose the kind; ASYSTAND needs the
// covariance of the estimates, which DWLS and NOSTDERR do not form: the
// normalized residuals come instead, with a note.
TEST_F(semra_results_e2e, ResidualKindsAsRequested) {
  struct Kind {
    const char* method;
    const char* option;
    const char* table;
    const char* ref;
    bool note;
  };
  const Kind kinds[] = {{"ml", "residual=varstand", "VarStdRes", "_vstd", false},
                        {"gls", "residual=norm", "NormRes", "_norm", false},
                        {"wls", "residual=norm", "NormRes", "_norm", false},
                        {"ml", "residual=asystand", "AsymStdRes", "_asym", false},
                        {"gls", "residual=asystand", "AsymStdRes", "_asym", false},
                        {"wls", "residual=asystand", "AsymStdRes", "_asym", false},
                        {"ml", "residual=asystand nostderr", "NormRes", "_norm", true},
                        {"dwls", "residual=asystand", "NormRes", "_norm", true},
                        {"dwls", "residual=norm", "NormRes", "_norm", false}};
  for (const Kind& k : kinds) {
    const std::string key = std::string("panel_") + k.method;
    SCOPED_TRACE(key + " " + k.option);
    ASSERT_EQ(RunSemra(Head("panel", std::string(k.option) + " method=" + k.method) + kTight +
                       Form("panel").statements + "run;"),
              0);
    ExpectClose(Packed(k.table), Ref("res_" + key + k.ref), 1e-6, k.table);
    EXPECT_EQ(Logged(352, 189), k.note);
    const int others = TableCount("VarStdRes") + TableCount("NormRes") + TableCount("AsymStdRes");
    EXPECT_EQ(others, 1);
  }
}

// A free factor variance beside free loadings leaves the information matrix
// singular: with only a generalized inverse the asymptotically standardized
// residuals give way to the normalized ones with note 188, asked for or by
// default; the fit reaches the moments of the identified model.
TEST_F(semra_results_e2e, GeneralizedInverseGivesNormalizedResiduals) {
  std::string model = Form("cfa").statements;
  const std::string fixed = "std f1-f3 = 1 1 1,";
  model.replace(model.find(fixed), fixed.size(), "std f1 = vf1 (1.0), f2-f3 = 1 1,");
  for (const char* option : {"residual=asystand", "residual"}) {
    SCOPED_TRACE(option);
    // Not identified: a WARNING, the step's code 4.
    ASSERT_EQ(RunSemra(Head("cfa", std::string(option) + " method=ml") + kTight + model + "run;"), 4) << Log();
    EXPECT_TRUE(Logged(352, 55));
    EXPECT_TRUE(Logged(352, 188));
    EXPECT_FALSE(Logged(352, 189));
    EXPECT_EQ(TableCount("AsymStdRes"), 0);
    ExpectClose(Packed("RawRes"), Ref("res_cfa_ml_raw"), 1e-6, "RawRes");
    ExpectClose(Packed("NormRes"), Ref("res_cfa_ml_norm"), 1e-6, "NormRes");
  }
}

// The ranking holds the ten largest residuals by absolute value in R's
// order; each interval of the distribution counts the residuals of R that
// fall into it (the first and the last open outward), and the bars scale
// with the counts.
TEST_F(semra_results_e2e, RankingAndDistributionOfTheResiduals) {
  ASSERT_EQ(RunSemra(Head("cfa", "residual=norm method=ml") + kTight + Form("cfa").statements + "run;"), 0);
  const std::vector<std::string> names = {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"};
  for (const auto& [table, ref] : {std::pair<std::string, std::string>{"RankRawRes", "res_cfa_ml_raw"},
                                   {"RankNormRes", "res_cfa_ml_norm"}}) {
    SCOPED_TRACE(table);
    std::vector<std::pair<double, std::pair<int, int>>> want;
    const std::vector<double>& r = Ref(ref);
    for (int i = 0, m = 0; i < 9; ++i)
      for (int j = 0; j <= i; ++j, ++m) want.push_back({r[static_cast<size_t>(m)], {i, j}});
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return std::fabs(a.first) > std::fabs(b.first); });
    const nlohmann::json* t = Table(table);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), 10u);
    for (size_t k = 0; k < 10; ++k) {
      EXPECT_EQ(Text(*t, k, "Row"), names[static_cast<size_t>(want[k].second.first)]);
      EXPECT_EQ(Text(*t, k, "Column"), names[static_cast<size_t>(want[k].second.second)]);
      EXPECT_NEAR(Num(*t, k, "Residual"), want[k].first, 1e-6);
    }
  }
  EXPECT_EQ(Table("DistRawRes"), nullptr);
  const nlohmann::json* d = Table("DistNormRes");
  ASSERT_NE(d, nullptr);
  const std::vector<double>& z = Ref("res_cfa_ml_norm");
  const size_t rows = (*d)["rows"].size();
  ASSERT_GE(rows, 6u);
  ASSERT_LE(rows, 50u);
  double total = 0;
  for (size_t k = 0; k < rows; ++k) {
    const double lo = Num(*d, k, "Lower"), hi = Num(*d, k, "Upper");
    EXPECT_NEAR(hi - lo, 0.25, 1e-12);
    int count = 0;
    for (double v : z) {
      // The residuals of the variances are 0 (R leaves digits of 1e-10);
      // other values within 1e-6 of a bound would make the count depend on
      // digits.
      if (std::fabs(v) < 1e-6) v = 0;
      if (v != 0) {
        ASSERT_GT(std::fabs(v - lo), 1e-6);
      }
      if ((k == 0 || v >= lo) && (k + 1 == rows || v < hi)) ++count;
    }
    EXPECT_EQ(Num(*d, k, "Freq"), count) << lo;
    EXPECT_NEAR(Num(*d, k, "Percent"), count * 100.0 / 45, 1e-12);
    EXPECT_EQ(Text(*d, k, "Bar"), std::string(static_cast<size_t>(count), '*'));
    total += count;
  }
  EXPECT_EQ(total, 45);
}

// The residuals of the ability covariances in other units: the normalized
// and asymptotically standardized ones are those of the data as given
// (tests/reference/semra_units.R), their negligible values judged in the
// units of the moments; the raw ones scale with the data, and the ranking
// lists the same ten.
TEST_F(semra_results_e2e, ResidualsDoNotDependOnTheUnits) {
  const std::vector<double>& raw = Ref("units_res_raw");
  std::vector<double> largest;
  for (double v : raw) largest.push_back(std::fabs(v));
  std::sort(largest.rbegin(), largest.rend());
  largest.resize(10);
  for (double c : {1e-10, 1.0, 1e10}) {
    SCOPED_TRACE(c);
    for (const auto& [option, table, ref] : {std::tuple<std::string, std::string, std::string>{
                                                 "residual", "AsymStdRes", "units_res_asym"},
                                             {"residual=norm residual", "NormRes", "units_res_norm"}}) {
      SCOPED_TRACE(table);
      ASSERT_EQ(Run(AbilityData(c) + AbilityModel("method=ml " + option, std::string(kTight) + "run;")), 0) << Log();
      // The optimum holds its parameters to about 1e-8 of their size (the
      // fit function is flat there, and data in other units round
      // otherwise); a residual, a small difference of a moment and its
      // fitted value, magnifies that a hundredfold or more.
      ExpectClose(Packed(table), Ref(ref), 1e-5, table);
      const nlohmann::json* t = Table("RankRawRes");
      ASSERT_NE(t, nullptr);
      ASSERT_EQ((*t)["rows"].size(), 10u);
      for (size_t k = 0; k < 10; ++k) EXPECT_NEAR(std::fabs(Num(*t, k, "Residual")) / c, largest[k], 1e-6 * largest[0]);
    }
  }
}

// At an exact fit (the moments are the CFA's implied covariance at its
// start values, to 17 digits) the chi-square is 0, GFI, AGFI and CFI are 1
// and RMSEA is 0.
TEST_F(semra_results_e2e, ExactFit) {
  const std::string data = ExactCfaData();
  ASSERT_EQ(Run(data + "proc semra data=ex cov tech=none method=ml; var x1-x9;\n" + kCfa[0].statements + "run;"),
            0)
      << Log();
  const std::pair<const char*, double> want[] = {
      {"Fit Function", 0},  {"Goodness of Fit Index (GFI)", 1}, {"GFI Adjusted for Degrees of Freedom (AGFI)", 1},
      {"Chi-Square", 0},    {"Pr > Chi-Square", 1},            {"RMSEA Estimate", 0},
      {"Bentler Comparative Fit Index", 1}, {"Bentler-Bonett Normed Fit Index", 1}};
  for (const auto& [label, value] : want) {
    const nlohmann::json* row = FitRow(label);
    ASSERT_NE(row, nullptr) << label;
    EXPECT_NEAR((*row)[1].get<double>(), value, 1e-9) << label;
  }
  EXPECT_FALSE(Logged(352, 520));
}

// OUTSTAT= gets the predicted moments (MAXPRED) and the asymptotically
// standardized residuals (MAXASRES, the default kind under ML with standard
// errors) after the moment rows; PCORR shows the predicted moments.
TEST_F(semra_results_e2e, OutstatHoldsPredictedMomentsAndResiduals) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml pcorr outstat=st") + kTight + Form("cfa").statements + "run;"), 0) << Log();
  const auto rows = Csv("st.csv");
  const std::vector<double>& s = Ref("hs9_cov");
  const std::vector<double>& raw = Ref("res_cfa_ml_raw");
  const std::vector<double>& asym = Ref("res_cfa_ml_asym");
  std::vector<double> pred, nres;
  for (const auto& row : rows) {
    // The predicted moments of the manifest variables (the latent ones
    // follow them under the factors' names).
    if ((row[0] != "MAXPRED" && row[0] != "MAXASRES") || row[1].empty() || row[1][0] != 'x') continue;
    const int i = std::stoi(row[1].substr(1)) - 1;
    for (int j = 0; j <= i; ++j) (row[0] == "MAXPRED" ? pred : nres).push_back(std::stod(row[static_cast<size_t>(2 + j)]));
  }
  std::vector<double> sigma(s.size());
  for (size_t m = 0; m < s.size(); ++m) sigma[m] = s[m] - raw[m];
  ExpectClose(pred, sigma, 1e-6, "MAXPRED");
  ExpectClose(Packed("PredModel"), sigma, 1e-6, "PredModel");
  ExpectClose(nres, asym, 1e-6, "MAXASRES");
}

// The model variables of the panel in R's order: x1-x3, y1-y8, then the
// three factors (F1-F3 in the RAM form, f1-f3 in the LINEQS form).
int PanelIndex(const std::string& name) {
  static const char* const kNames[] = {"x1", "x2", "x3", "y1", "y2", "y3", "y4", "y5", "y6", "y7", "y8"};
  for (int k = 0; k < 11; ++k)
    if (name == kNames[k]) return k;
  if (name.size() == 2 && (name[0] == 'F' || name[0] == 'f') && name[1] >= '1' && name[1] <= '3') return 10 + (name[1] - '0');
  return -1;
}

// Total and indirect effects of the panel in its RAM and LINEQS forms:
// (I - A)^-1 - I and that less A, as R computes them at the estimates; rows
// and columns without an effect are left out; in the LINEQS form the
// columns are those of GAMMA, each error term's standing for its dependent
// variable under that variable's name (no error term is a column, and no
// variable has the unit effect of its error on itself); the stability
// coefficient of both forms is R's largest eigenvalue of B B'.
TEST_F(semra_results_e2e, EffectsAndStabilityOfThePanel) {
  const std::vector<double>& total = Ref("eff_panel_ml_total");
  const std::vector<double>& indirect = Ref("eff_panel_ml_indirect");
  for (const int form : {2, 0}) {  // RAM, LINEQS
    SCOPED_TRACE(kPanel[form].form);
    ASSERT_EQ(RunSemra(Head("panel", "method=ml toteff pdeterm") + kTight + kPanel[form].statements + "run;"), 0)
        << Log();
    for (const auto& [table, want] : {std::pair<std::string, const std::vector<double>*>{"TotalEffects", &total},
                                      {"IndirectEffects", &indirect}}) {
      SCOPED_TRACE(table);
      const nlohmann::json* t = Table(table);
      ASSERT_NE(t, nullptr);
      const auto& columns = (*t)["columns"];
      std::vector<bool> row_seen(14, false);
      int compared = 0;
      for (const auto& row : (*t)["rows"]) {
        const int i = PanelIndex(row[0].get<std::string>());
        ASSERT_GE(i, 0) << row[0];
        row_seen[static_cast<size_t>(i)] = true;
        for (size_t c = 1; c < row.size(); ++c) {
          const int j = PanelIndex(columns[c]["name"].get<std::string>());
          ASSERT_GE(j, 0) << columns[c]["name"];
          EXPECT_NEAR(row[c].get<double>(), (*want)[static_cast<size_t>(i * 14 + j)], 1e-6) << row[0] << " " << j;
          ++compared;
        }
      }
      EXPECT_GE(compared, 13 * 2);
      // A variable left out receives no total effect.
      for (int i = 0; i < 14; ++i) {
        if (row_seen[static_cast<size_t>(i)] || table != "TotalEffects") continue;
        for (int j = 0; j < 14; ++j) EXPECT_NEAR(total[static_cast<size_t>(i * 14 + j)], 0, 1e-12) << i;
      }
    }
    const nlohmann::json* st = Table("Stability");
    ASSERT_NE(st, nullptr);
    EXPECT_NEAR(Num(*st, 0, "Stability"), Ref("eff_panel_ml_stability")[0], 1e-6);
  }
  // TOTEFF alone shows no stability, PDETERM alone no effects.
  ASSERT_EQ(RunSemra(Head("panel", "method=ml toteff") + kTight + kPanel[2].statements + "run;"), 0);
  EXPECT_EQ(Table("Stability"), nullptr);
  ASSERT_EQ(RunSemra(Head("panel", "method=ml pdeterm") + kTight + kPanel[2].statements + "run;"), 0);
  EXPECT_EQ(Table("TotalEffects"), nullptr);
}

// What the model at the estimates gives stands in the stage's
// "SupplementaryResults" group with the standardized estimates: the latent
// moments, score coefficients, determination, the effects and stability,
// and the additional parameters.
TEST_F(semra_results_e2e, SupplementaryTablesStandInTheirGroup) {
  const auto in_group = [&](const std::string& table) {
    ASSERT_GT(TableCount(table), 0) << table;
    for (int k = 0; k < TableCount(table); ++k)
      EXPECT_EQ((*Table(table, k))["groups"], nlohmann::json::array({"Supplementary Results"})) << table << " " << k;
  };
  for (const int form : {2, 0}) {  // RAM, LINEQS
    SCOPED_TRACE(kPanel[form].form);
    ASSERT_EQ(RunSemra(Head("panel", "method=ml toteff pdeterm platcov") + kPanel[form].statements + "run;"), 0)
        << Log();
    for (const char* table : {"PredMomentLatent", "PredMomentManLat", "LatentScoreCoef", "Determination", "StructEq",
                              "Stability", "TotalEffects", "IndirectEffects"})
      in_group(table);
  }
  ASSERT_EQ(Run(AbilityData() + AbilityModel("method=ml", "parms k (5); l4 = k * l3;\nrun;")), 0) << Log();
  in_group("AddParms");
}

// The squared multiple correlations of the LINEQS form of the panel: the
// implied variance of every dependent variable, its error variance and
// 1 - error / total as R (and lavaan's r2) gives them.
TEST_F(semra_results_e2e, SquaredMultipleCorrelationsOfTheEquations) {
  ASSERT_EQ(RunSemra(Head("panel", "method=ml") + kTight + kPanel[0].statements + "run;"), 0) << Log();
  const std::vector<double>& want = Ref("r2_panel_ml");
  const char* const names[] = {"x1", "x2", "x3", "y1", "y2", "y3", "y4", "y5", "y6", "y7", "y8", "f2", "f3"};
  const nlohmann::json* t = Table("SqMultCorr");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), std::size(names));
  for (size_t k = 0; k < std::size(names); ++k) {
    const size_t row = [&] {
      for (size_t r = 0; r < (*t)["rows"].size(); ++r)
        if (Text(*t, r, "Variable") == names[k]) return r;
      return size_t{99};
    }();
    ASSERT_LT(row, std::size(names)) << names[k];
    EXPECT_EQ(Num(*t, row, "Index"), static_cast<double>(row + 1));
    const double r2 = want[k], total = want[k + std::size(names)];
    EXPECT_NEAR(Num(*t, row, "RSquare"), r2, 1e-6) << names[k];
    EXPECT_NEAR(Num(*t, row, "TotalVar"), total, 1e-6 * total) << names[k];
    EXPECT_NEAR(Num(*t, row, "ErrorVar"), (1 - r2) * total, 1e-6 * total) << names[k];
  }
}

// The panel in its RAM and LINEQS forms: the latent covariances, their
// covariances with the manifest variables, the score coefficients
// C_LM Sigma^-1 and the three coefficients of determination, as R computes
// them. The LINEQS form numbers its latent variables in the order of the
// model variables (the dependent factors first), so columns are matched by
// name.
TEST_F(semra_results_e2e, LatentMomentsAndDeterminationOfThePanel) {
  const char* const latent[] = {"f1", "f2", "f3"};
  const size_t nl = std::size(latent);
  auto position = [&](const std::string& name) {
    std::string low;
    for (char ch : name) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    for (size_t k = 0; k < nl; ++k)
      if (low == latent[k]) return k;
    return nl;
  };
  // A manifest-by-latent table in the reference order (rows as shown,
  // columns f1 f2 f3).
  auto by_name = [&](const char* name) {
    std::vector<double> out;
    const nlohmann::json* t = Table(name);
    if (t == nullptr) return out;
    const auto& cols = (*t)["columns"];
    const size_t first = cols.size() - nl;
    for (const auto& row : (*t)["rows"]) {
      std::vector<double> r(nl, NAN);
      for (size_t c = first; c < cols.size(); ++c) {
        const size_t k = position(cols[c]["name"].get<std::string>());
        if (k < nl) r[k] = row[c].get<double>();
      }
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  for (const FormCase* form : {&kPanel[2], &kPanel[0]}) {
    SCOPED_TRACE(form->form);
    ASSERT_EQ(RunSemra(Head("panel", "method=ml platcov pdeterm") + kTight + form->statements + "run;"), 0) << Log();
    const nlohmann::json* lat = Table("PredMomentLatent");
    ASSERT_NE(lat, nullptr);
    std::vector<size_t> order;
    for (const auto& row : (*lat)["rows"]) order.push_back(position(row[0].get<std::string>()));
    ASSERT_EQ(order.size(), nl);
    std::vector<double> packed(nl * (nl + 1) / 2, NAN);
    const std::vector<double> got = Packed("PredMomentLatent");
    for (size_t i = 0, at = 0; i < nl; ++i)
      for (size_t j = 0; j <= i; ++j, ++at) {
        const size_t a = std::max(order[i], order[j]), b = std::min(order[i], order[j]);
        if (a < nl) packed[a * (a + 1) / 2 + b] = got[at];
      }
    ExpectClose(packed, Ref("latcov_panel_ml"), 1e-6, "latent covariances");
    ExpectClose(by_name("PredMomentManLat"), Ref("latman_panel_ml"), 1e-6, "manifest-latent covariances");
    ExpectClose(by_name("LatentScoreCoef"), Ref("score_panel_ml"), 1e-6, "score coefficients");
    const std::vector<double>& det = Ref("det_panel_ml");
    ASSERT_EQ(TableCount("Determination"), 3);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(Num(*Table("Determination", k), 0, "Determination"), det[static_cast<size_t>(k)], 1e-6);
    const nlohmann::json* se = Table("StructEq");
    ASSERT_NE(se, nullptr);
    EXPECT_EQ((*se)["columns"].size(), 10u);  // y1-y8 and the two dependent factors
  }
}

// The input summaries of the ability scores: the model counts, the simple
// statistics with skewness and kurtosis, Mardia's coefficient and the
// statistics from it, the five largest contributions with their
// observations, and the covariance matrix, as R computes them.
TEST_F(semra_results_e2e, InputSummariesAgreeWithR) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml kurtosis pcorr") + Form("cfa").statements + "run;"), 0) << Log();
  const nlohmann::json* info = Table("RovIzeInfo");
  ASSERT_NE(info, nullptr);
  const std::pair<const char*, double> counts[] = {{"Observations", 301}, {"Variables", 9}, {"Informations", 45},
                                                   {"Terms", 1},          {"Matrices", 4},  {"Parameters", 21}};
  ASSERT_EQ((*info)["rows"].size(), std::size(counts));
  for (size_t k = 0; k < std::size(counts); ++k) {
    EXPECT_EQ(Text(*info, k, "Label"), counts[k].first);
    EXPECT_EQ(Num(*info, k, "Value"), counts[k].second);
  }
  const nlohmann::json* simple = Table("SimpleStatistics");
  ASSERT_NE(simple, nullptr);
  for (const auto& [column, key] : {std::pair<std::string, std::string>{"Mean", "hs9_mean"}, {"StD", "hs9_sd"},
                                    {"Skewness", "hs9_skew"}, {"Kurtosis", "hs9_kurt"}}) {
    std::vector<double> got;
    for (size_t i = 0; i < (*simple)["rows"].size(); ++i) got.push_back(Num(*simple, i, column));
    ExpectClose(got, Ref(key), 1e-12, column);
  }
  const nlohmann::json* kurt = Table("Kurtosis");
  ASSERT_NE(kurt, nullptr);
  const double want[] = {Ref("hs9_mardia")[0],         Ref("hs9_mardia_relative")[0],
                         Ref("hs9_mardia_normal")[0],  Ref("hs9_mardia_relative")[0] - 1,
                         Ref("hs9_mean_scaled")[0],    Ref("hs9_adj_mean_scaled")[0]};
  ASSERT_EQ((*kurt)["rows"].size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) EXPECT_NEAR(Num(*kurt, k, "Value"), want[k], 1e-12);
  const nlohmann::json* top = Table("ContKurtosis");
  ASSERT_NE(top, nullptr);
  const std::vector<double>& value = Ref("hs9_mardia_top");
  const std::vector<double>& obs = Ref("hs9_mardia_top_obs");
  for (size_t c = 0; c < 5; ++c) {
    EXPECT_NEAR((*top)["rows"][0][c + 1].get<double>(), value[c], 1e-9);
    EXPECT_EQ(std::stoi((*top)["columns"][c + 1]["name"].get<std::string>()), obs[c]);
  }
  ExpectClose(Packed("InCov"), Ref("hs9_cov"), 1e-13, "moment matrix");
  // Without KURTOSIS: Variable, Mean and StD (no labels), no kurtosis tables.
  ASSERT_EQ(RunSemra(Head("cfa", "method=ml") + Form("cfa").statements + "run;"), 0);
  ASSERT_NE(Table("SimpleStatistics"), nullptr);
  EXPECT_EQ((*Table("SimpleStatistics"))["columns"].size(), 3u);
  EXPECT_EQ(Table("Kurtosis"), nullptr);
  EXPECT_EQ(Table("InCov"), nullptr);
}

// A saturated model (one factor of three indicators, df = 0): no AGFI, an
// RMSEA of 0 without limits or close-fit probability, ECVI 2q / (n - p - 1),
// and the indices that divide by df missing; under LSML both stages show a
// summary, the ULS one its first five entries only.
TEST_F(semra_results_e2e, SaturatedModelAndTwoStages) {
  const std::string model =
      "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3;\n"
      "std f1 = 1, e1-e3 = th1 th2 th3 (0.5 0.5 0.5);\n";
  ASSERT_EQ(RunSemra("proc semra data=hs cov method=ml; var x1-x3;\n" + std::string(kTight) + model + "run;"), 0)
      << Log();
  for (const char* label : {"GFI Adjusted for Degrees of Freedom (AGFI)", "RMSEA 90% Lower Confidence Limit",
                            "RMSEA 90% Upper Confidence Limit", "Probability of Close Fit", "ECVI 90% Lower Confidence Limit",
                            "Z-Test of Wilson and Hilferty", "Bentler-Bonett Non-normed Index", "Bollen Normed Index Rho1",
                            "Pr > Chi-Square"}) {
    const nlohmann::json* row = FitRow(label);
    ASSERT_NE(row, nullptr) << label;
    EXPECT_TRUE((*row)[1].is_null()) << label;
  }
  EXPECT_EQ((*FitRow("Chi-Square DF"))[1].get<double>(), 0);
  EXPECT_NEAR((*FitRow("Chi-Square"))[1].get<double>(), 0, 1e-8);
  EXPECT_EQ((*FitRow("RMSEA Estimate"))[1].get<double>(), 0);
  EXPECT_NEAR((*FitRow("ECVI Estimate"))[1].get<double>(), 12.0 / 296, 1e-14);
  EXPECT_NEAR((*FitRow("Goodness of Fit Index (GFI)"))[1].get<double>(), 1, 1e-9);

  ASSERT_EQ(RunSemra(Head("cfa", "method=lsml") + kTight + Form("cfa").statements + "run;"), 0) << Log();
  ASSERT_EQ(TableCount("Fit"), 2);
  EXPECT_EQ((*Table("Fit", 0))["rows"].size(), 5u);
  const std::vector<double>& uls = Ref("fit_cfa_uls");
  for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(Num(*Table("Fit", 0), k, "Value"), uls[k], 1e-6) << kFitLabels[k];
  EXPECT_NEAR((*FitRow("Chi-Square"))[1].get<double>(), Ref("fit_cfa_ml")[5], 1e-6 * Ref("fit_cfa_ml")[5]);
}

// GLS with the weights read back from OUTWGT= by INWGT=: the GFI
// denominator and the independence model come from the weights given,
// here the inverse of S again, so the summary is R's GLS one.
TEST_F(semra_results_e2e, GlsSummaryWithWeightsGiven) {
  ASSERT_EQ(RunSemra(Head("cfa", "method=gls outwgt=wg") + "factor n=0; run;\n" + Head("cfa", "method=gls inwgt=wg") +
                     kTight + Form("cfa").statements + "run;"),
            0)
      << Log();
  const std::vector<double>& want = Ref("fit_cfa_gls");
  for (size_t k : {0, 1, 2, 3, 4, 5, 7, 15, 23}) {
    const nlohmann::json* row = FitRow(kFitLabels[k]);
    ASSERT_NE(row, nullptr) << kFitLabels[k];
    EXPECT_NEAR((*row)[1].get<double>(), want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << kFitLabels[k];
  }
}


// Every column of SEMRA's tables has a heading a reader understands and
// every template variable it sets is rendered or marked unused: the host's
// heading audit finds nothing in the listings of each model form and of
// the panel with every print option.
TEST_F(semra_results_e2e, ListingsPassTheHeadingAudit) {
  if (const char* collect = std::getenv("QOR_HEADING_COLLECT"); collect != nullptr && *collect != '\0')
    GTEST_SKIP() << "the audit's faults go to QOR_HEADING_COLLECT";
  const std::string file = (dir_ / "audit").string();
  ASSERT_EQ(setenv("QOR_HEADING_AUDIT", file.c_str(), 1), 0);
  const std::string all = "all pinitial primat pdeterm kurtosis residual=norm method=ml";
  std::vector<std::string> programs;
  for (const FormCase& form : kCfa) programs.push_back(Head("cfa", all) + kTight + form.statements + "run;");
  for (const FormCase& form : kPanel) programs.push_back(Head("panel", all + " toteff") + kTight + form.statements + "run;");
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    EXPECT_LE(RunSemra(program), 4) << Log();
    EXPECT_EQ(Read(dir_ / "audit"), "");
  }
  unsetenv("QOR_HEADING_AUDIT");
}

// Variables with labels: the simple statistics show each label under a
// heading of its own, beside the name (the run fails the heading audit of
// the fixture otherwise), and a variable without one gets a blank label.
TEST_F(semra_results_e2e, SimpleStatisticsShowTheVariablesLabels) {
  ASSERT_EQ(Run("data lab;\n  input x1 x2 x3;\n  label x1 = 'Visual perception' x3 = 'Lozenges';\n"
                "  datalines;\n1 2 3\n2 3 3\n3 3 5\n4 5 6\n5 4 6\n6 7 8\n2 1 2\n4 4 3\n;\nrun;\n"
                "proc semra data=lab simple;\n"
                "  lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3;\n"
                "  std f1 = 1, e1-e3 = t1-t3;\nrun;"),
            0)
      << Log();
  const nlohmann::json* t = Table("SimpleStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 3u);
  EXPECT_EQ(Text(*t, 0, "Label"), "Visual perception");
  EXPECT_EQ(Text(*t, 1, "Label"), "");
  EXPECT_EQ(Text(*t, 2, "Label"), "Lozenges");
  EXPECT_NE(Listing().find("Label"), std::string::npos);
}

// A note printed under titles that are due (the technique's banner) waits
// for the table after it: when that table starts a new page, the titles are
// not left alone with the note at the foot of the page before.
TEST_F(semra_results_e2e, TitlesAreNotPrintedTwiceAroundAPageBreak) {
  ASSERT_EQ(Run("data ability(type=cov);\n"
                "  input _type_ $ _name_ $ general picture blocks maze reading vocab;\n"
                "  datalines;\n"
                "COV general 24.641 5.991 33.520 6.023 20.755 29.701\n"
                "COV picture 5.991 6.700 18.137 1.782 4.936 7.204\n"
                "COV blocks 33.520 18.137 149.831 19.424 31.430 50.753\n"
                "COV maze 6.023 1.782 19.424 12.711 4.757 9.075\n"
                "COV reading 20.755 4.936 31.430 4.757 52.604 66.762\n"
                "COV vocab 29.701 7.204 50.753 9.075 66.762 135.292\n"
                "N . 112 112 112 112 112 112\n;\nrun;\n"
                "proc semra data=ability method=ml cov modification pall;\n"
                "  lineqs general = l1 fspat + l2 fverb + e1, picture = lpm fspat + e2,\n"
                "    blocks = l4 fspat + e3, maze = lpm fspat + e4, reading = l6 fverb + e5,\n"
                "    vocab = l7 fverb + e6;\n"
                "  std fspat fverb = 1 1, e1-e6 = th1 thpm th3 thpm th5 th6;\n"
                "  cov fspat fverb = phi;\nrun;\n"),
            0);
  const std::string listing = Listing();
  ASSERT_NE(listing.find("Levenberg-Marquardt Optimization"), std::string::npos);
  size_t start = 0, pages = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\f', start);
    if (end == std::string::npos) end = listing.size();
    const std::string page = listing.substr(start, end - start);
    // What the page holds under its last block of titles: more than the
    // second title line and a note.
    const size_t titles = page.rfind("The SEMRA Procedure");
    if (titles != std::string::npos) {
      int lines = 0;
      for (size_t pos = page.find('\n', titles) + 1; pos != 0 && pos < page.size();) {
        size_t nl = page.find('\n', pos);
        if (nl == std::string::npos) nl = page.size();
        if (page.find_first_not_of(' ', pos) < nl) ++lines;
        pos = nl + 1;
      }
      EXPECT_GT(lines, 2) << "page " << pages + 1 << " ends with its titles:\n" << page.substr(titles);
    }
    ++pages;
    start = end + 1;
  }
  EXPECT_GT(pages, 5u);
}

}  // namespace
}  // namespace qor::test
