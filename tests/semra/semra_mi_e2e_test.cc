// SEMRA's modification indices and stepwise Wald test against R
// (tests/reference/semra_mi.R): the Lagrange multiplier statistics and
// expected parameter changes of the cross loadings and error covariances
// of the CFA under ML, GLS and WLS, the ranking of the largest of them,
// the Wald chi-squares of the parameter cells and the cells that cannot be
// freed; the stepwise Wald test on the CFA with three small error
// covariances; the release of an active bound; the equality tests of
// shared parameters; lavaan's own indices, score and Wald tests and
// residuals at the exact optimum (tests/reference/semra_mi_lav.R); and the
// methods without indices.
#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_mi_e2e : public SemraTest {
 protected:
  // The ModIndices table of the matrix whose label names it ("f (", ...).
  const nlohmann::json* Indices(const std::string& matrix) const {
    for (int k = 0; k < TableCount("ModIndices"); ++k) {
      const nlohmann::json* t = Table("ModIndices", k);
      if (t->at("label").get<std::string>().find(" " + matrix + " (") != std::string::npos) return t;
    }
    return nullptr;
  }
  // Block `role` ("" chi-square, "C" change, "N" note) of row i, column j.
  static double Cell(const nlohmann::json& t, int i, int j, const std::string& role) {
    const size_t off = role.empty() ? 0 : role == "P" ? 1 : 2;
    return Num(t, static_cast<size_t>(4 * i) + off, "Col" + std::to_string(j + 1));
  }
  static std::string Note(const nlohmann::json& t, int i, int j) {
    return Text(t, static_cast<size_t>(4 * i + 3), "Col" + std::to_string(j + 1));
  }
  static void ExpectClose(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-6 * std::max(1.0, std::fabs(want))) << what;
  }
};

const char* const kTight = "nloptions absgconv=1e-11 gconv=1e-30 maxiter=1000 maxfunc=5000;\n";

// The CFA with x2 and x3 sharing a loading, x4, x5 and x6 an error variance.
const std::string kEqualityProgram =
    std::string("proc semra data=hs cov modification method=ml; var x1-x9;\n") + kTight +
    "cosan f(3, gen) * p(3, sym) + u(9, dia);\n"
    "matrix f [,1] = l1 l23 l23 (0.9 0.6 0.6), [,2] = 0 0 0 l4 l5 l6 (1.0 1.1 0.92),\n"
    "  [,3] = 0 0 0 0 0 0 l7 l8 l9 (0.6 0.73 0.67);\n"
    "matrix p [1,1] = 1 1 1, [2,1] = p21 (0.46), [3,1] = p31 (0.47), [3,2] = p32 (0.28);\n"
    "matrix u [1,1] = th1 th2 th3 th456 th456 th456 th7 th8 th9 (0.55 1.13 0.84 0.4 0.4 0.4 0.8 0.49 "
    "0.57);\nrun;";
const std::string kBoundProgram = std::string("proc semra data=hs cov modification method=ml; var x1-x9;\n") +
                                  kTight + "bounds th2 >= 1.2;\n" + kCfa[1].statements + "run;";
const char* const kWaldCells = "matrix u [4,1] = c41, [5,2] = c52, [4,3] = c43;\n";

std::string Program(const std::string& method, const std::string& extra = "") {
  std::string model = kCfa[1].statements;
  if (!extra.empty()) model.replace(model.find("u(9, dia)"), 9, "u(9, sym)");
  return "proc semra data=hs cov modification method=" + method + "; var x1-x9;\n" + kTight + model + extra + "run;";
}

// Every fixed cross loading (row-major) and error covariance (below the
// diagonal) of the COSAN form against the statistics written out in R.
TEST_F(semra_mi_e2e, IndicesAndChangesAgreeWithR) {
  for (const char* method : {"ml", "gls", "wls"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(RunSemra(Program(method)), 0) << Log();
    const std::string key = std::string("mi_cfa_") + method;
    const nlohmann::json* f = Indices("f");
    const nlohmann::json* u = Indices("u");
    ASSERT_TRUE(f != nullptr && u != nullptr);
    const std::vector<double>&fm = Ref(key + "_f_mi"), &fe = Ref(key + "_f_epc");
    size_t k = 0;
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 3; ++j) {
        if (j == i / 3) {
          EXPECT_EQ(Note(*f, i, j), "[l" + std::to_string(i + 1) + "]");
          continue;
        }
        const std::string what = "f " + std::to_string(i + 1) + "," + std::to_string(j + 1);
        ExpectClose(Cell(*f, i, j, ""), fm[k], what);
        ExpectClose(Cell(*f, i, j, "C"), fe[k], what + " change");
        ++k;
      }
    const std::vector<double>&um = Ref(key + "_u_mi"), &ue = Ref(key + "_u_epc");
    k = 0;
    for (int i = 1; i < 9; ++i)
      for (int j = 0; j < i; ++j, ++k) {
        const std::string what = "u " + std::to_string(i + 1) + "," + std::to_string(j + 1);
        ExpectClose(Cell(*u, i, j, ""), um[k], what);
        ExpectClose(Cell(*u, i, j, "C"), ue[k], what + " change");
        // The upper triangle repeats the lower one.
        EXPECT_EQ(Cell(*u, j, i, ""), Cell(*u, i, j, ""));
      }
  }
}

// The ranking of the largest indices of f, the Wald chi-squares of the
// parameter cells, and the factor variances that cannot be freed beside
// free loadings.
TEST_F(semra_mi_e2e, RankingWaldCellsAndSingularCells) {
  ASSERT_EQ(RunSemra(Program("ml")), 0) << Log();
  const nlohmann::json* f = Indices("f");
  const nlohmann::json* p = Indices("p");
  ASSERT_TRUE(f != nullptr && p != nullptr);
  // 18 fixed cells: the ranking keeps half of them, largest first.
  std::vector<double> want = Ref("mi_cfa_ml_f_mi");
  std::sort(want.rbegin(), want.rend());
  const nlohmann::json* r = Table("RankLagrange", 0);
  for (int k = 0; k < TableCount("RankLagrange"); ++k)
    if (Table("RankLagrange", k)->at("label").get<std::string>().find(" f") != std::string::npos)
      r = Table("RankLagrange", k);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->at("rows").size(), 9u);
  for (size_t k = 0; k < 9; ++k) ExpectClose(Num(*r, k, "ChiSq"), want[k], "rank " + std::to_string(k));
  EXPECT_EQ(Text(*r, 0, "Row"), "x9");
  EXPECT_EQ(Text(*r, 0, "Column"), "Col1");
  // A loading's cell holds its Wald chi-square (estimate / standard error)^2.
  const std::vector<double>&x = Ref("cov_cfa_ml_x"), &se = Ref("cov_cfa_ml_se");
  // Parameters sorted by name: l1 .. l9 come first.
  for (int i = 0; i < 9; ++i) {
    const double z = x[static_cast<size_t>(i)] / se[static_cast<size_t>(i)];
    EXPECT_NEAR(Cell(*f, i, i / 3, ""), z * z, 1e-6 * z * z) << "l" << i + 1;
    EXPECT_TRUE(std::isnan(Cell(*f, i, i / 3, "C")));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Note(*p, i, i), "Sing");
    EXPECT_TRUE(std::isnan(Cell(*p, i, i, "")));
  }
  // Every parameter is significant: no Wald step is taken.
  EXPECT_EQ(TableCount("WaldTest"), 0);
}

// The stepwise Wald test against the joint Wald chi-squares written out in R.
TEST_F(semra_mi_e2e, StepwiseWaldTestAgreesWithR) {
  ASSERT_EQ(RunSemra(Program("ml", kWaldCells)), 0) << Log();
  const nlohmann::json* t = Table("WaldTest");
  ASSERT_NE(t, nullptr);
  const std::vector<double>& steps = Ref("wald_cfa_steps");
  std::vector<std::string> names = {"c41", "c43", "c52", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9",
                                    "p21", "p31", "p32", "th1", "th2", "th3", "th4", "th5", "th6", "th7", "th8", "th9"};
  ASSERT_EQ(t->at("rows").size() * 3, steps.size());
  for (size_t k = 0; k < t->at("rows").size(); ++k) {
    EXPECT_EQ(Text(*t, k, "Parameter"), names[static_cast<size_t>(steps[3 * k])]);
    ExpectClose(Num(*t, k, "ChiSq"), steps[3 * k + 1], "step chi-square");
    ExpectClose(Num(*t, k, "IncChiSq"), steps[3 * k + 2], "step increase");
    EXPECT_EQ(Num(*t, k, "DF"), static_cast<double>(k + 1));
  }
}

// A parameter held at its bound: the statistic and the change of releasing
// it; without an active bound no such table.
TEST_F(semra_mi_e2e, ActiveBoundAgreesWithR) {
  ASSERT_EQ(RunSemra(kBoundProgram), 0) << Log();
  const nlohmann::json* t = Table("LagrangeBoundary");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->at("rows").size(), 1u);
  EXPECT_EQ(Text(*t, 0, "Parameter"), "th2");
  EXPECT_NEAR(Num(*t, 0, "Estimate"), 1.2, 1e-12);
  const std::vector<double>& want = Ref("bound_cfa");
  ExpectClose(Num(*t, 0, "ChiSq"), want[0], "chi-square");
  ExpectClose(Num(*t, 0, "Change"), want[1], "change");
  ASSERT_EQ(RunSemra("proc semra data=hs cov modification method=ml; var x1-x9;\n" + std::string(kTight) +
                     "bounds th2 >= 0;\n" + kCfa[1].statements + "run;"),
            0)
      << Log();
  EXPECT_EQ(TableCount("LagrangeBoundary"), 0);
}

// Shared parameters: each element against the others of its group (one
// row for a pair, one per element for three).
TEST_F(semra_mi_e2e, EqualityTestsAgreeWithR) {
  ASSERT_EQ(RunSemra(kEqualityProgram), 0) << Log();
  const nlohmann::json* t = Table("LagrangeEquality");
  ASSERT_NE(t, nullptr);
  const std::vector<double>& want = Ref("eq_cfa");
  ASSERT_EQ(t->at("rows").size() * 3, want.size());
  const char* const tested[] = {"f[2:1]", "u[4:4]", "u[5:5]", "u[6:6]"};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Text(*t, k, "Parameter1"), tested[k]);
    ExpectClose(Num(*t, k, "ChiSq"), want[3 * k], "chi-square");
    ExpectClose(Num(*t, k, "Change1"), want[3 * k + 1], "change1");
    ExpectClose(Num(*t, k, "Change2"), want[3 * k + 2], "change2");
  }
  EXPECT_EQ(Text(*t, 1, "EqCons"), "u[4:4] = u[5:5] u[6:6]");
  // The same model in LINEQS form: the same tests, the elements labelled
  // by their variables, the bracketed pieces one after another.
  ASSERT_EQ(RunSemra(std::string("proc semra data=hs cov modification method=ml; var x1-x9;\n") + kTight +
                     "lineqs x1 = l1 f1 + e1, x2 = l23 f1 + e2, x3 = l23 f1 + e3, x4 = l4 f2 + e4, x5 = l5 f2 + e5,\n"
                     "  x6 = l6 f2 + e6, x7 = l7 f3 + e7, x8 = l8 f3 + e8, x9 = l9 f3 + e9;\n"
                     "std f1-f3 = 1 1 1, e1-e9 = th1 th2 th3 th456 th456 th456 th7 th8 th9;\n"
                     "cov f1-f3 = p21 p31 p32;\nrun;"),
            0)
      << Log();
  t = Table("LagrangeEquality");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->at("rows").size(), 4u);
  for (size_t k = 0; k < 4; ++k) ExpectClose(Num(*t, k, "ChiSq"), want[3 * k], "chi-square (LINEQS)");
  EXPECT_EQ(Text(*t, 1, "Parameter2"), "[e5:e5][e6:e6]");
  EXPECT_EQ(Text(*t, 1, "EqCons"), "[e4:e4] = [e5:e5][e6:e6]");
  // No shared parameter, no table.
  ASSERT_EQ(RunSemra(Program("ml")), 0) << Log();
  EXPECT_EQ(TableCount("LagrangeEquality"), 0);
}

// The listing of a matrix's indices: its title names the matrix, its type
// and what a cell shows; the notes (a parameter's name, "Sing") stand
// right-aligned under the numbers of their cell, a 30-character name in
// full; the numbers keep four decimals. The ranking is headed by its label
// alone, its columns as wide as the longest name in them.
TEST_F(semra_mi_e2e, IndicesListingTitleAndCellFormat) {
  const std::string name = "loading_of_general_information";  // 30 characters
  std::string model = kCfa[1].statements;
  model.replace(model.find("l1 l2 l3"), 2, name);
  ASSERT_EQ(RunSemra("proc semra data=hs cov modification method=ml; var x1-x9;\n" + std::string(kTight) + model +
                     "run;"),
            0)
      << Log();
  std::vector<std::string> lines;
  std::istringstream in(Listing());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto trimmed = [](std::string l) {
    l.erase(0, l.find_first_not_of(' '));
    return l;
  };
  auto find = [&](const std::string& text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  const struct {
    const char* matrix;
    const char* type;
  } titles[] = {{"f (9 x 3)", "lower triangular"}, {"p (3 x 3)", "symmetric"}, {"u (9 x 9)", "diagonal"}};
  for (const auto& t : titles) {
    SCOPED_TRACE(t.matrix);
    const size_t at = find(std::string("Lagrange Multiplier and Wald Test Indices ") + t.matrix);
    ASSERT_LT(at + 3, lines.size());
    EXPECT_EQ(trimmed(lines[at + 1]), t.type);
    EXPECT_EQ(trimmed(lines[at + 2]), "Lagrange multipliers of the fixed cells, Wald tests of the parameters");
    EXPECT_EQ(trimmed(lines[at + 3]), "A cell: chi-square, probability, expected change");
  }
  // x1's cell of f: the Wald chi-square of the loading, then ".", ".", and
  // the name under them, all ending in one column.
  const size_t f = find("Lagrange Multiplier and Wald Test Indices f");
  const size_t x1 = find("   x1 ", f);
  ASSERT_LT(x1 + 3, lines.size());
  const size_t note = lines[x1 + 3].find("[" + name + "]");
  ASSERT_NE(note, std::string::npos) << lines[x1 + 3];
  const size_t end = note + name.size() + 2;
  EXPECT_EQ(lines[x1 + 3].size(), end);
  const std::string& chi = lines[x1];
  ASSERT_GE(chi.size(), end);
  const std::string first = chi.substr(chi.rfind(' ', end - 1) + 1, end - chi.rfind(' ', end - 1) - 1);
  ASSERT_GE(first.size(), 5u) << chi;
  EXPECT_EQ(first[first.size() - 5], '.') << "four decimals: " << chi;
  for (size_t k : {x1 + 1, x1 + 2}) EXPECT_EQ(lines[k].substr(end - 2, 2), " .") << lines[k];
  const nlohmann::json* t = Indices("f");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Note(*t, 0, 0), "[" + name + "]");
  const nlohmann::json* p = Indices("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Note(*p, 0, 0), "Sing");
  // The ranking of f.
  const size_t rank = find("Rank Order of the Largest Lagrange Multipliers in f");
  ASSERT_LT(rank + 2, lines.size());
  EXPECT_EQ(find("Rank order of the largest Lagrange multipliers"), lines.size());
  EXPECT_EQ(trimmed(lines[rank + 2]), "Row  Column  Chi-Square  Pr > ChiSq");
  // x9 with f's first column, its chi-square with four decimals, its
  // p-value in the p-value format.
  std::istringstream row(lines[rank + 3]);
  std::string r, c, chisq, p_value;
  row >> r >> c >> chisq >> p_value;
  EXPECT_EQ(r + " " + c, "x9 Col1");
  ASSERT_GE(chisq.size(), 5u);
  EXPECT_EQ(chisq[chisq.size() - 5], '.') << lines[rank + 3];
  EXPECT_TRUE(p_value == "<.0001" || (p_value.size() == 6 && p_value[1] == '.')) << lines[rank + 3];
}

// lavaan's own statistics at the exact optimum (tests/reference/
// semra_mi_lav.R): modindices (of free cells and of a bound), lavTestScore with its expected changes and
// lavTestWald (chi-squares scaled to N - 1 where lavaan uses N), and the
// residuals whose definitions match ours: raw and variance-standardized
// under ML, normalized and asymptotically standardized under GLS.
TEST_F(semra_mi_e2e, AgreesWithLavaanAtTheOptimum) {
  // The fixed cells of an index table: the cross loadings of f row-major,
  // or the cells below the diagonal of u; chi-squares or changes.
  const auto cells = [this](const std::string& matrix, const std::string& role) {
    std::vector<double> out;
    const nlohmann::json* t = Indices(matrix);
    if (t == nullptr) return out;
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < (matrix == "f" ? 3 : i); ++j)
        if (matrix != "f" || j != i / 3) out.push_back(Cell(*t, i, j, role));
    return out;
  };
  const auto columns = [this](const std::string& table, const std::vector<std::string>& names) {
    std::vector<double> out;
    const nlohmann::json* t = Table(table);
    if (t == nullptr) return out;
    for (size_t k = 0; k < t->at("rows").size(); ++k)
      for (const std::string& c : names) out.push_back(Num(*t, k, c));
    return out;
  };
  const std::string ml = "proc semra data=hs cov modification residual=varstand method=ml; var x1-x9;\n";
  const std::string gls = "proc semra data=hs cov residual=%s method=gls; var x1-x9;\n";
  const auto head = [&](const char* kind) {
    std::string h = gls;
    return h.replace(h.find("%s"), 2, kind) + kTight + kCfa[1].statements + "run;";
  };
  const std::string mlProgram = ml + kTight + kCfa[1].statements + "run;";
  const struct {
    std::string program;
    std::string key;
    std::function<std::vector<double>()> got;
  } cases[] = {
      {mlProgram, "lavmi_cfa_ml_f_mi", [&] { return cells("f", ""); }},
      {mlProgram, "lavmi_cfa_ml_f_epc", [&] { return cells("f", "C"); }},
      {mlProgram, "lavmi_cfa_ml_u_mi", [&] { return cells("u", ""); }},
      {mlProgram, "lavmi_cfa_ml_u_epc", [&] { return cells("u", "C"); }},
      {mlProgram, "lavmi_res_cfa_ml_raw", [&] { return Packed("RawRes"); }},
      {mlProgram, "lavmi_res_cfa_ml_vstd", [&] { return Packed("VarStdRes"); }},
      {head("norm"), "lavmi_res_cfa_gls_norm", [&] { return Packed("NormRes"); }},
      {head("asystand"), "lavmi_res_cfa_gls_asym", [&] { return Packed("AsymStdRes"); }},
      {kBoundProgram, "lavmi_bound_cfa", [&] { return columns("LagrangeBoundary", {"ChiSq", "Change"}); }},
      {kEqualityProgram, "lavmi_eq_cfa", [&] { return columns("LagrangeEquality", {"ChiSq", "Change1", "Change2"}); }},
      {Program("ml", kWaldCells), "lavmi_wald_cfa", [&] { return columns("WaldTest", {"ChiSq"}); }},
  };
  std::string last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.program != last) {
      ASSERT_EQ(RunSemra(c.program), 0) << Log();
    }
    last = c.program;
    const std::vector<double> got = c.got();
    const std::vector<double>& want = Ref(c.key);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) ExpectClose(got[k], want[k], "element " + std::to_string(k));
  }
}

// The equality tests of examples/semra_equal.qor (picture and maze with
// one loading and one error variance) with the covariances in other units:
// the chi-squares are lavaan's score tests (tests/reference/semra_units.R)
// in every unit, the expected changes scale as the loadings (by the square
// root of the factor) and the error variances (by the factor), and the
// ranking of the indices keeps its order.
TEST_F(semra_mi_e2e, EqualityTestsInAnyUnits) {
  const std::vector<double>& want = Ref("eq_score");  // per row: chi-square, change 1, change 2
  std::vector<double> ranking;
  for (double c : {1.0, 1e-6, 1e6}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Run(AbilityData(c) +
                  "proc semra data=ability cov modification method=ml;\n" + kTight +
                  "lineqs general = l1 fspat + l2 fverb + e1, picture = lpm fspat + e2, blocks = l4 fspat + e3,\n"
                  "  maze = lpm fspat + e4, reading = l6 fverb + e5, vocab = l7 fverb + e6;\n"
                  "std fspat fverb = 1 1, e1-e6 = th1 thpm th3 thpm th5 th6;\ncov fspat fverb = phi;\nrun;"),
              0)
        << Log();
    EXPECT_FALSE(Logged(352, 179));
    const nlohmann::json* t = Table("LagrangeEquality");
    ASSERT_NE(t, nullptr) << Log();
    ASSERT_EQ((*t)["rows"].size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
      const double unit = r == 0 ? std::sqrt(c) : c;
      EXPECT_NEAR(Num(*t, r, "ChiSq"), want[3 * r], 1e-6 * want[3 * r]) << r;
      EXPECT_NEAR(Num(*t, r, "Change1") / unit, want[3 * r + 1], 1e-4 * std::fabs(want[3 * r + 1])) << r;
      EXPECT_NEAR(Num(*t, r, "Change2") / unit, want[3 * r + 2], 1e-4 * std::fabs(want[3 * r + 2])) << r;
    }
    // The ranked indices (cells tied to within the fit's accuracy may
    // change places).
    std::vector<double> ranked;
    for (int k = 0; k < TableCount("RankLagrange"); ++k) {
      const nlohmann::json* rank = Table("RankLagrange", k);
      for (size_t i = 0; i < (*rank)["rows"].size(); ++i) ranked.push_back(Num(*rank, i, "ChiSq"));
    }
    if (c == 1.0) ranking = ranked;
    ASSERT_EQ(ranked.size(), ranking.size());
    ASSERT_EQ(ranked.size(), 20u);
    for (size_t i = 0; i < ranked.size(); ++i) EXPECT_NEAR(ranked[i], ranking[i], 1e-6 * ranking[i]) << i;
  }
}

// ULS and DWLS give no indices; a LINEQS model gets them without failing.
TEST_F(semra_mi_e2e, MethodsWithoutIndices) {
  for (const char* method : {"uls", "dwls"}) {
    ASSERT_EQ(RunSemra(Program(method)), 0) << Log();
    EXPECT_EQ(TableCount("ModIndices"), 0) << method;
  }
}

}  // namespace
}  // namespace qor::test
