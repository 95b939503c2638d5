// Fixture of the SEMRA tests through qor: the public data of
// tests/data/semra (ability scores, democracy panel), a run of PROC SEMRA
// with the debug switch that shows the run record, and readers of that
// record, of the group's matrices and of the reference values that
// tests/reference/semra_moments.R computed in R.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/lib/ability_data.h"
#include "tests/lib/qor_run.h"

namespace qor::test {

class SemraTest : public QorRun {
 protected:
  // Data steps of the ability scores (hs: id sex school grade x1-x9) and the
  // democracy panel (pd: y1-y8 x1-x3).
  // The tests run from the source folder; INFILE takes paths relative to
  // the program, so the data files are named in full.
  static std::string Data() {
    const std::string dir = (std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/semra/").string();
    return "data hs; infile \"" + dir + "hs.csv\" dsd firstobs=2;\n"
           "  input id sex school grade x1-x9; run;\n"
           "data pd; infile \"" + dir + "pd.csv\" dsd firstobs=2;\n"
           "  input y1-y8 x1-x3; run;\n";
  }
  // Runs the statements after the data steps with the run record shown.
  int RunSemra(const std::string& statements) {
    return Run(Data() + statements, "--option DEBUG=semrarun");
  }

  // A row of a field table (RunRecord, MomentRecord, StatementSlots): the
  // value or text of the first row whose Field is `field`.
  const nlohmann::json* Row(const std::string& table, const std::string& field, int occurrence = 0) const {
    const nlohmann::json* t = Table(table);
    if (t == nullptr) return nullptr;
    for (const auto& row : (*t)["rows"])
      if (row[0] == field && occurrence-- == 0) return &row;
    return nullptr;
  }
  double Field(const std::string& field, const std::string& table = "RunRecord") const {
    const nlohmann::json* r = Row(table, field);
    return r != nullptr && (*r)[1].is_number() ? (*r)[1].get<double>() : std::nan("");
  }
  std::string FieldText(const std::string& field, const std::string& table = "RunRecord") const {
    const nlohmann::json* r = Row(table, field);
    return r != nullptr && (*r)[2].is_string() ? (*r)[2].get<std::string>() : "<none>";
  }
  // The items of a statement slot ("LINEQS 4 int16"), "<none>" when absent:
  // as the set-up leaves them, or, when the model was refused, as parsed.
  std::string Slot(const std::string& key) const {
    return FieldText(key, Table("StatementSlots") != nullptr ? "StatementSlots" : "ParsedSlots");
  }

  // The last table of the name in the step.
  const nlohmann::json* Last(const std::string& name) const {
    const int n = TableCount(name);
    return n > 0 ? Table(name, n - 1) : nullptr;
  }
  // A column of the last ParameterEstimates, the parameters sorted by name.
  std::vector<double> ByName(const std::string& column) const {
    std::vector<std::pair<std::string, double>> rows;
    if (const nlohmann::json* t = Last("ParameterEstimates"))
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) rows.emplace_back(Text(*t, i, "Parameter"), Num(*t, i, column));
    std::sort(rows.begin(), rows.end());
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.second);
    return out;
  }
  // A value of the last fit summary.
  double Fit(const std::string& label) const {
    if (const nlohmann::json* t = Last("Fit"))
      for (const auto& row : (*t)["rows"])
        if (row[0] == label && row[1].is_number()) return row[1].get<double>();
    return std::nan("");
  }

  // The step before the last.
  const nlohmann::json& PreviousStep() const {
    const size_t n = json_.is_discarded() || !json_.contains("steps") ? 0 : json_["steps"].size();
    return Step(n >= 2 ? static_cast<int>(n - 2) : 0);
  }
  // A matrix table of a step report as its packed lower triangle by rows.
  static std::vector<double> PackedOf(const nlohmann::json& step, const std::string& name, int occurrence = 0) {
    std::vector<double> out;
    if (!step.contains("tables")) return out;
    for (const auto& t : step["tables"]) {
      if (t["name"] != name || occurrence-- != 0) continue;
      const auto& rows = t["rows"];
      for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j <= i; ++j) out.push_back(rows[i][j + 1].is_number() ? rows[i][j + 1].get<double>() : NAN);
    }
    return out;
  }
  // A matrix table as its packed lower triangle by rows.
  std::vector<double> Packed(const std::string& name, int occurrence = 0) const {
    std::vector<double> out;
    const nlohmann::json* t = Table(name, occurrence);
    if (t == nullptr) return out;
    const auto& rows = (*t)["rows"];
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j <= i; ++j) out.push_back(rows[i][j + 1].is_number() ? rows[i][j + 1].get<double>() : NAN);
    return out;
  }
  // Per-variable values of the MomentVectors table (mean, std, skewness, kurtosis).
  std::vector<double> Vector(const std::string& what) const {
    std::vector<double> out;
    const nlohmann::json* t = Table("MomentVectors");
    if (t == nullptr) return out;
    for (const auto& row : (*t)["rows"])
      if (row[0] == what) out.push_back(row[1].is_number() ? row[1].get<double>() : NAN);
    return out;
  }

  // Reference values: key, then numbers.
  static const std::vector<double>& Ref(const std::string& key) {
    static const std::map<std::string, std::vector<double>> refs = [] {
      std::map<std::string, std::vector<double>> m;
      for (const char* file : {"tests/data/semra/ref_moments.txt", "tests/data/semra/ref_models.txt",
                                 "tests/data/semra/ref_estimation.txt", "tests/data/semra/ref_cov.txt",
                                 "tests/data/semra/ref_start.txt", "tests/data/semra/ref_fit.txt",
                                 "tests/data/semra/ref_constraints.txt", "tests/data/semra/ref_rot.txt",
                                 "tests/data/semra/ref_mi.txt", "tests/data/semra/ref_outest.txt",
                                 "tests/data/semra/ref_lavaan.txt", "tests/data/semra/ref_mi_lav.txt",
                                 "tests/data/semra/ref_profile.txt", "tests/data/semra/ref_nlc_multiplier.txt",
                                 "tests/data/semra/ref_deriv.txt", "tests/data/semra/ref_predet.txt",
                                 "tests/data/semra/ref_units.txt", "tests/data/semra/ref_boundary.txt",
                                 "tests/data/semra/ref_profile_units.txt", "tests/data/semra/ref_scales.txt"}) {
        std::ifstream in(std::string(QOR_SOURCE_DIR "/") + file);
        for (std::string line; std::getline(in, line);) {
          std::istringstream s(line);
          std::string k;
          s >> k;
          std::vector<double> v;
          for (double x; s >> x;) v.push_back(x);
          m[k] = v;
        }
      }
      return m;
    }();
    static const std::vector<double> none;
    auto it = refs.find(key);
    EXPECT_NE(it, refs.end()) << key;
    return it == refs.end() ? none : it->second;
  }

  // A TYPE=COV data set ex whose moments are the CFA's implied covariance
  // at its start values (to 17 digits), N = 301.
  static std::string ExactCfaData() {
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
    return data + ";\nrun;\n";
  }

  // The ability covariances of examples/semra_cfa.qor (six tests of 112
  // children) times `scale`, as the TYPE=COV data set ability, and the
  // statements of its two-factor model without RUN (`extra` after them).
  static std::string AbilityData(double scale = 1) { return qor::test::AbilityCovData(scale); }
  static std::string AbilityModel(const std::string& options, const std::string& extra = "") {
    return "proc semra data=ability cov " + options + ";\n"
           "lineqs general = l1 fspat + l2 fverb + e1, picture = l3 fspat + e2, blocks = l4 fspat + e3,\n"
           "  maze = l5 fspat + e4, reading = l6 fverb + e5, vocab = l7 fverb + e6;\n"
           "std fspat fverb = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6;\ncov fspat fverb = phi;\n" + extra;
  }
  // A column of the last ParameterEstimates in the order of its rows.
  std::vector<double> Column(const std::string& column) const {
    std::vector<double> out;
    if (const nlohmann::json* t = Last("ParameterEstimates"))
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) out.push_back(Num(*t, i, column));
    return out;
  }

  // Every element within tol of the reference, relative to the largest
  // magnitude of the reference.
  static void ExpectClose(const std::vector<double>& got, const std::vector<double>& want, double tol,
                          const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    scale = std::max(scale, 1.0);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * scale) << what << " element " << i;
  }
};

}  // namespace qor::test
