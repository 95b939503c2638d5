// SEMRA's model forms: one model written as LINEQS with STD and COV, as
// RAM, as COSAN with MATRIX statements and, where it fits, as FACTOR must
// expand to the same parameters with the same start values and imply the
// same covariance matrix at those values; the implied matrices are written
// out in R (tests/reference/semra_models.R).
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_models_e2e : public SemraTest {
 protected:
  // The parameters of the run as sorted (name, start value) pairs.
  std::vector<std::pair<std::string, double>> Parameters() const {
    std::vector<std::pair<std::string, double>> out;
    if (const nlohmann::json* t = Table("ModelParameters"))
      for (const auto& row : (*t)["rows"]) {
        std::string n = row[0].get<std::string>();
        std::transform(n.begin(), n.end(), n.begin(), ::toupper);
        out.emplace_back(n, row[1].is_number() ? row[1].get<double>() : NAN);
      }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(semra_models_e2e, EveryFormOfOneModelImpliesTheSameCovariance) {
  const struct {
    const char* model;
    const char* head;
    const FormCase* forms;
    size_t n_forms;
    size_t n_parms;
  } models[] = {{"cfa3", kCfaHead, kCfa, std::size(kCfa), 21}, {"panel", kPanelHead, kPanel, std::size(kPanel), 31}};
  for (const auto& m : models) {
    std::vector<std::pair<std::string, double>> first;
    for (size_t f = 0; f < m.n_forms; ++f) {
      SCOPED_TRACE(std::string(m.model) + " as " + m.forms[f].form);
      ASSERT_EQ(RunSemra(std::string(m.head) + m.forms[f].statements + "run;"), 0) << Log();
      EXPECT_EQ(Field("implied_available", "MomentRecord"), 1);
      ExpectClose(Packed("ImpliedCov"), Ref(std::string(m.model) + "_sigma"), 1e-13, "implied covariance");
      const auto parms = Parameters();
      EXPECT_EQ(parms.size(), m.n_parms);
      EXPECT_EQ(Field("n_parms"), static_cast<double>(m.n_parms));
      if (f == 0)
        first = parms;
      else
        EXPECT_EQ(parms, first);
    }
  }
}

// What the model builders do with the faults and corner cases of a model:
// the exit status, the messages, and what the model becomes.
TEST_F(semra_models_e2e, FaultsAndCornerCasesOfTheModelStatements) {
  const char* const head = "proc semra data=hs method=none cov; ";
  struct Case {
    const char* what;
    const char* statements;
    int exit;
    std::vector<int> messages;   // of set 352
    int n, n_parms;              // analysed variables and parameters afterwards (-1: not checked)
    std::vector<std::pair<std::string, double>> parameters;  // sorted, when given
    std::vector<double> implied;  // packed, when given
  };
  const Case cases[] = {
      // x4 is in no equation: it is dropped from the analysis and listed.
      // x3 has no error term: its variance is 0.8^2 var(f1). l1 is named
      // twice with different start values: one parameter, the last value;
      // its elements start at the mean of their values, 0.6.
      {"unused variable, no error term, a parameter named twice",
       "var x1-x4; lineqs x1 = l1 (0.5) f1 + e1, x2 = l1 (0.7) f1 + e2, x3 = 0.8 f1;\n"
       "std f1 = 2, e1-e2 = t1 t2 (0.3 0.4);",
       0, {}, 3, 3, {{"L1", 0.7}, {"T1", 0.3}, {"T2", 0.4}},
       {0.36 * 2 + 0.3, 0.36 * 2, 0.36 * 2 + 0.4, 0.48 * 2, 0.48 * 2, 0.64 * 2}},
      // A dependent parameter computed by the programming statements comes
      // last, without a start value of its own; the implied covariance uses
      // its computed value 0.45.
      {"dependent parameter",
       "var x1-x3; lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 f1 + e2, x3 = l3 (0.7) f1 + e3;\n"
       "std f1 = 1, e1-e3 = t1 t2 t3 (0.3 0.4 0.5); l2 = 0.5 * l1;",
       0, {}, 3, 5, {{"L1", 0.9}, {"L2", NAN}, {"L3", 0.7}, {"T1", 0.3}, {"T2", 0.4}, {"T3", 0.5}},
       {0.81 + 0.3, 0.405, 0.2025 + 0.4, 0.63, 0.315, 0.49 + 0.5}},
      // A PARMS parameter the statements read is independent; one they do
      // not use is dropped.
      {"PARMS parameters",
       "var x1-x3; lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3;\n"
       "std f1 = 1, e1-e3 = t1 t2 t3 (0.3 0.4 0.5); parms u (0.5) w (3); l2 = u * l1; l3 = u;",
       0, {245}, 3, 5,
       {{"L1", 0.9}, {"L2", NAN}, {"L3", NAN}, {"T1", 0.3}, {"T2", 0.4}, {"T3", 0.5}, {"U", 0.5}},
       {0.81 + 0.3, 0.405, 0.2025 + 0.4, 0.45, 0.225, 0.25 + 0.5}},
      // An endogenous variable in the exogenous lists of STD and COV.
      {"endogenous variable in STD", "var x1-x3; lineqs x1 = b x2 + e1; std x1 = v, e1 = 1;", 255, {260}, -1, -1,
       {}, {}},
      {"endogenous variable in COV", "var x1-x3; lineqs x1 = b x2 + e1; std e1 = 1; cov x1 x2 = c;", 255, {261},
       -1, -1, {}, {}},
      {"two equations of one variable", "var x1-x3; lineqs x1 = b x2 + e1, x1 = c x3 + e2;", 255, {252}, -1, -1,
       {}, {}},
      {"two error terms", "var x1-x3; lineqs x1 = b x2 + e1 + e2;", 255, {255}, -1, -1, {}, {}},
      {"no model", "var x1-x3;", 255, {271}, -1, -1, {}, {}},
      {"two model statements", "var x1-x3; factor n=0; ram 2 1 1 v;", 4, {267}, 3, 3, {}, {}},
      // A manifest variable with no path in a COSAN model; an element named
      // twice with different names keeps the later name (notes: the code
      // stays 0).
      {"COSAN: a variable without paths, an element renamed",
       "var x1-x4; cosan f(1, gen) * p(1, ide) + u(4, dia);\n"
       "matrix f [,1] = a b c; matrix f [1,1] = a2; matrix u [1,1] = u1 u2 u3 (1 1 1);",
       0, {213, 220}, 4, 6, {}, {}},
      // Start values belong to the names before them, never to the fixed
      // value before the names; the one too many is dropped with a note.
      {"MATRIX: one start value too many after a fixed value",
       "var x1-x4; cosan f(1, gen) * p(1, sym) + u(4, dia);\n"
       "matrix f [,1] = 1 l2 l3 l4 (0.5 0.6 0.7 0.8); matrix p [1,1] = vf (2); matrix u [1,1] = u1-u4 (1 1 1 1);",
       0, {217}, 4, 8,
       {{"L2", 0.5}, {"L3", 0.6}, {"L4", 0.7}, {"U1", 1}, {"U2", 1}, {"U3", 1}, {"U4", 1}, {"VF", 2}},
       {3, 1, 1.5, 1.2, 0.6, 1.72, 1.4, 0.7, 0.84, 1.98}},
      // RAM: an unused manifest variable is dropped; a latent number no
      // entry names is no model variable.
      {"RAM: an unused variable", "var x1-x4; ram 1 1 6 0.5 a, 1 2 6 0.5, 2 6 6 1, 2 1 1 0.5 u1, 2 2 2 0.5 u2;", 0,
       {}, 2, 3, {{"A", 0.5}, {"U1", 0.5}, {"U2", 0.5}}, {0.75, 0.25, 0.75}},
      {"RAM: a matrix number other than 1 or 2", "var x1-x3; ram 3 1 1 v;", 255, {281}, -1, -1, {}, {}},
      // An element named twice keeps the later name, with a note.
      {"RAM: an element named twice",
       "var x1-x2; ram 1 1 3 0.5 a, 1 2 3 0.5 b, 1 2 3 0.6 c, 2 3 3 1, 2 1 1 0.5 u1, 2 2 2 0.5;", 0, {220}, 2, 3,
       {{"A", 0.5}, {"C", 0.6}, {"U1", 0.5}}, {0.75, 0.3, 0.86}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunSemra(std::string(head) + c.statements + " run;"), c.exit) << Log();
    for (int m : c.messages) EXPECT_TRUE(Logged(352, m)) << m;
    if (c.n >= 0) {
      EXPECT_EQ(Field("n"), c.n);
    }
    if (c.n_parms >= 0) {
      EXPECT_EQ(Field("n_parms"), c.n_parms);
    }
    if (!c.parameters.empty()) {
      const auto got = Parameters();
      ASSERT_EQ(got.size(), c.parameters.size());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].first, c.parameters[k].first);
        if (std::isnan(c.parameters[k].second))
          EXPECT_TRUE(std::isnan(got[k].second)) << got[k].first;
        else
          EXPECT_DOUBLE_EQ(got[k].second, c.parameters[k].second) << got[k].first;
      }
    }
    if (!c.implied.empty()) ExpectClose(Packed("ImpliedCov"), c.implied, 1e-15, "implied covariance");
  }
  // The unused variable of the first case is listed in the VarSelection
  // table, and once in the listing (its column has no heading).
  ASSERT_EQ(RunSemra(std::string(head) + cases[0].statements + " run;"), 0);
  const nlohmann::json* t = Table("VarSelection");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((*t)["rows"][0][0], "x4");
  const std::string listing = Listing();
  const size_t from = listing.find("Variables Not in the Model"), to = listing.find("The variables above", from);
  ASSERT_NE(to, std::string::npos) << listing;
  const std::string block = listing.substr(from, to - from);
  size_t count = 0;
  for (size_t at = block.find("x4"); at != std::string::npos; at = block.find("x4", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << block;
}

// The tables of the model: the layout of the panel model as LINEQS, and its
// variables sorted into endogenous and exogenous ones by kind.
TEST_F(semra_models_e2e, ModelStatementAndVariableTables) {
  ASSERT_EQ(RunSemra(std::string(kPanelHead) + kPanel[0].statements + "run;"), 0) << Log();
  const nlohmann::json want_layout = nlohmann::json::parse(R"([
      ["Term 1", 1, "_SEL_", 11, 27, "SELECTION", ""],
      ["", 2, "_BETA_", 27, 27, "EQSBETA", "IMINUSINV"],
      ["", 3, "_GAMMA_", 27, 14, "EQSGAMMA", ""],
      ["", 4, "_PHI_", 14, 14, "SYMMETRIC", ""]])");
  const nlohmann::json* layout = Table("ModelStatement");
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ((*layout)["rows"], want_layout);
  const nlohmann::json* endo = Table("EndogenousVar");
  const nlohmann::json* exo = Table("ExogenousVar");
  ASSERT_NE(endo, nullptr);
  ASSERT_NE(exo, nullptr);
  // Names are laid out in slots of the longest name plus two.
  EXPECT_EQ((*endo)["rows"], nlohmann::json::parse(R"([
      ["Manifest", "x1   x2   x3   y1   y2   y3   y4   y5   y6   y7   y8"], ["Latent", "f2   f3"]])"));
  EXPECT_EQ((*exo)["rows"], nlohmann::json::parse(R"([
      ["Manifest", ""], ["Latent", "f1"],
      ["Error", "e1   e2   e3   e4   e5   e6   e7   e8   e9   e10  e11  d2   d3"]])"));
  // COSAN: one row per matrix, the term label on the first row of a term.
  ASSERT_EQ(RunSemra(std::string(kPanelHead) + kPanel[1].statements + "run;"), 0) << Log();
  layout = Table("ModelStatement");
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ((*layout)["rows"], nlohmann::json::parse(R"([
      ["Term 1", 1, "f", 11, 3, "GENERAL", ""],
      ["", 2, "b", 3, 3, "GENERAL", "IMINUSINV"],
      ["", 3, "p", 3, 3, "SYMMETRIC", ""],
      ["Term 2", 4, "t", 11, 11, "SYMMETRIC", ""]])"));
}

// Model data sets in the OUTRAM= layout, written by a DATA step: MODEL
// rows (one per matrix: _MATNR_ term x 10000 + slot, _ROW_ x _COL_, type in
// _ESTIM_, inverse form in _STDERR_), VARNAME rows (column names) and ESTIM
// rows (elements: parameter name or ".", value).
std::string RamDataSet(const std::vector<std::string>& rows) {
  std::string out =
      "data r(type=ram); length _type_ $ 8 _name_ $ 40;\n"
      "input _type_ $ _name_ $ _matnr_ _row_ _col_ _estim_ _stderr_; datalines;\n";
  for (const std::string& r : rows) out += r + "\n";
  return out + ";\nrun;\n";
}

// The CFA's loadings and unique variances (as in kCfa), as data lines.
const double kLoading[] = {0.9, 0.5, 0.65, 1.0, 1.1, 0.92, 0.6, 0.73, 0.67};
const double kUnique[] = {0.55, 1.13, 0.84, 0.37, 0.45, 0.36, 0.8, 0.49, 0.57};
std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The CFA in three matrices of two terms, F P F' + U, under the given names.
std::vector<std::string> CfaRows(const char* f, const char* p, const char* u) {
  std::vector<std::string> rows = {std::string("MODEL ") + f + " 10001 9 3 9 0", std::string("MODEL ") + p + " 10002 3 3 8 0",
                                   std::string("MODEL ") + u + " 20003 9 9 3 0"};
  for (int k = 0; k < 9; ++k)
    rows.push_back("ESTIM l" + std::to_string(k + 1) + " 10001 " + std::to_string(k + 1) + " " + std::to_string(k / 3 + 1) +
                   " " + Num(kLoading[k]) + " .");
  for (int k = 1; k <= 3; ++k) rows.push_back("ESTIM . 10002 " + std::to_string(k) + " " + std::to_string(k) + " 1 .");
  rows.insert(rows.end(), {"ESTIM p21 10002 2 1 0.46 .", "ESTIM p31 10002 3 1 0.47 .", "ESTIM p32 10002 3 2 0.28 ."});
  for (int k = 0; k < 9; ++k)
    rows.push_back("ESTIM th" + std::to_string(k + 1) + " 20003 " + std::to_string(k + 1) + " " + std::to_string(k + 1) +
                   " " + Num(kUnique[k]) + " .");
  return rows;
}

// The CFA in the equation layout: x1-x9 endogenous, f1-f3 and e1-e9
// exogenous, named by the VARNAME rows of _SEL_.
std::vector<std::string> CfaLineqsRows() {
  std::vector<std::string> rows = {"MODEL _SEL_ 1 9 21 12 0", "MODEL _BETA_ 2 21 21 13 2", "MODEL _GAMMA_ 3 21 12 14 0",
                                   "MODEL _PHI_ 4 12 12 8 0"};
  for (int k = 1; k <= 9; ++k) rows.push_back("VARNAME x" + std::to_string(k) + " 1 . " + std::to_string(k) + " . .");
  for (int k = 1; k <= 3; ++k) rows.push_back("VARNAME f" + std::to_string(k) + " 1 . " + std::to_string(9 + k) + " . .");
  for (int k = 1; k <= 9; ++k) rows.push_back("VARNAME e" + std::to_string(k) + " 1 . " + std::to_string(12 + k) + " . .");
  for (int k = 0; k < 9; ++k) {
    const std::string row = std::to_string(k + 1);
    rows.push_back("ESTIM l" + row + " 3 " + row + " " + std::to_string(k / 3 + 1) + " " + Num(kLoading[k]) + " .");
    rows.push_back("ESTIM . 3 " + row + " " + std::to_string(k + 4) + " 1 .");
    rows.push_back("ESTIM th" + row + " 4 " + std::to_string(k + 4) + " " + std::to_string(k + 4) + " " + Num(kUnique[k]) + " .");
  }
  for (int k = 1; k <= 3; ++k) rows.push_back("ESTIM . 4 " + std::to_string(k) + " " + std::to_string(k) + " 1 .");
  rows.insert(rows.end(), {"ESTIM p21 4 2 1 0.46 .", "ESTIM p31 4 1 3 0.47 .", "ESTIM p32 4 3 2 0.28 ."});
  return rows;
}

// The panel model in the RAM layout: variables 1-11 are x1-x3 y1-y8, 12-14
// the three factors.
std::vector<std::string> PanelRamRows() {
  std::vector<std::string> rows = {"MODEL _IDE_ 1 11 14 1 0", "MODEL _A_ 2 14 14 9 2", "MODEL _P_ 3 14 14 8 0"};
  const char* names[] = {"x1", "x2", "x3", "y1", "y2", "y3", "y4", "y5", "y6", "y7", "y8", "ind60", "dem60", "dem65"};
  for (int slot : {2, 3})
    for (int k = 0; k < 14; ++k)
      rows.push_back(std::string("VARNAME ") + names[k] + " " + std::to_string(slot) + " . " + std::to_string(k + 1) + " . .");
  const char* elements[] = {
      "2 1 12 1 .", "2 2 12 2.18 a2", "2 3 12 1.82 a3", "2 4 13 1 .", "2 5 13 1.19 b2", "2 6 13 1.17 b3",
      "2 7 13 1.25 b4", "2 8 14 1 .", "2 9 14 1.19 c2", "2 10 14 1.28 c3", "2 11 14 1.27 c4", "2 13 12 1.48 g1",
      "2 14 12 0.57 g2", "2 14 13 0.84 g3", "3 12 12 0.45 v1", "3 13 13 3.87 vd2", "3 14 14 0.11 vd3",
      "3 1 1 0.08 t1", "3 2 2 0.12 t2", "3 3 3 0.47 t3", "3 4 4 1.89 t4", "3 5 5 7.37 t5", "3 6 6 5.07 t6",
      "3 7 7 3.15 t7", "3 8 8 2.35 t8", "3 9 9 4.95 t9", "3 10 10 3.43 t10", "3 11 11 3.25 t11",
      "3 8 4 0.62 c15", "3 7 5 1.31 c24", "3 9 5 2.15 c26", "3 10 6 0.80 c37", "3 11 7 0.35 c48", "3 11 9 1.36 c68"};
  for (const char* e : elements) {
    std::istringstream in(e);
    std::string slot, row, col, value, name;
    in >> slot >> row >> col >> value >> name;
    rows.push_back("ESTIM " + name + " " + slot + " " + row + " " + col + " " + value + " .");
  }
  return rows;
}

TEST_F(semra_models_e2e, ModelDataSetsRebuildTheModel) {
  const struct {
    const char* what;
    std::vector<std::string> rows;
    const char* var;
    const char* data;
    const char* ref;
    int n_parms;
    const char* form;
  } cases[] = {
      {"CFA, general form", CfaRows("f", "p", "u"), "x1-x9", "hs", "cfa3_sigma", 21, "cosan_model"},
      {"CFA, FACTOR form", CfaRows("_F_", "_P_", "_U_"), "x1-x9", "hs", "cfa3_sigma", 21, "factor_model"},
      {"panel, RAM form", PanelRamRows(), "x1-x3 y1-y8", "pd", "panel_sigma", 31, "ram_model"},
      {"CFA, LINEQS form", CfaLineqsRows(), "x1-x9", "hs", "cfa3_sigma", 21, "lineqs_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunSemra(RamDataSet(c.rows) + "proc semra data=" + c.data + " inram=r method=none cov; var " + c.var +
                       "; run;"),
              0)
        << Log();
    EXPECT_EQ(Field(c.form), 1);
    EXPECT_EQ(Field("n_parms"), c.n_parms);
    ExpectClose(Packed("ImpliedCov"), Ref(c.ref), 1e-13, "implied covariance");
  }
  // The equation form lists its variables by kind, as the LINEQS statement does.
  const nlohmann::json* exo = Table("ExogenousVar");
  ASSERT_NE(exo, nullptr);
  EXPECT_EQ((*exo)["rows"], nlohmann::json::parse(R"([
      ["Manifest", ""], ["Latent", "f1  f2  f3"], ["Error", "e1  e2  e3  e4  e5  e6  e7  e8  e9"]])"));
  // The FACTOR form: three factors whose covariance matrix is not the
  // identity.
  ASSERT_EQ(RunSemra(RamDataSet(CfaRows("_F_", "_P_", "_U_")) + "proc semra data=hs inram=r method=none cov; var x1-x9; run;"), 0);
  EXPECT_EQ(Field("n_factors"), 3);
  EXPECT_EQ(Field("factor_matrix_stmts"), 2);
}

TEST_F(semra_models_e2e, MalformedModelDataSets) {
  auto cfa = [](std::vector<std::string> extra, size_t drop = 0) {
    std::vector<std::string> rows = CfaRows("f", "p", "u");
    rows.erase(rows.begin(), rows.begin() + static_cast<long>(drop));
    rows.insert(rows.end(), extra.begin(), extra.end());
    return rows;
  };
  std::vector<std::string> renamed = PanelRamRows();
  for (std::string& r : renamed)
    if (r == "VARNAME x2 2 . 2 . .") r = "VARNAME y2 2 . 2 . .";
  const struct {
    const char* what;
    std::vector<std::string> rows;
    const char* data_var;
    int exit;
    std::vector<int> messages;
  } cases[] = {
      {"no MODEL observation", cfa({}, 3), "hs; var x1-x9", 1008, {102, 103}},
      {"an unknown matrix", cfa({"ESTIM q 7 1 1 0.5 ."}), "hs; var x1-x9", 1008, {109}},
      {"a row out of range", cfa({"ESTIM q 10001 10 1 0.5 ."}), "hs; var x1-x9", 1008, {117}},
      {"a column out of range", cfa({"ESTIM q 20003 1 12 0.5 ."}), "hs; var x1-x9", 1008, {117}},
      {"a type out of range", cfa({"MODEL v 30004 9 9 20 0"}), "hs; var x1-x9", 1008, {104, 103}},
      {"a slot given twice", cfa({"MODEL v 20003 9 9 3 0"}), "hs; var x1-x9", 1008, {102}},
      {"an unknown observation kind", cfa({"ESTIMATE q 10001 1 1 0.5 ."}), "hs; var x1-x9", 0, {101}},
      {"a variable name out of place", renamed, "pd; var x1-x3 y1-y8", 1008, {110}},
      {"the first matrix with too few rows", cfa({"MODEL f 10001 8 3 9 0"}, 1), "hs; var x1-x9", 4, {111, 114}},
      {"an inverse of a matrix that is not square", cfa({"MODEL f 10001 9 3 9 1"}, 1), "hs; var x1-x9", 2000, {60}},
      {"the equation form", {"MODEL _SEL_ 1 3 5 12 0", "MODEL _BETA_ 2 5 5 13 2", "MODEL _GAMMA_ 3 5 2 14 0",
                             "MODEL _PHI_ 4 2 2 8 0"},
       "hs; var x1-x3", 1008, {106, 105}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run(Data() + RamDataSet(c.rows) + "proc semra inram=r method=none cov data=" + c.data_var + "; run;");
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    for (int m : c.messages) EXPECT_TRUE(Logged(352, m)) << m << Log();
  }
  // Two parameter names of 33 characters alike in their first 32 are
  // refused whole, not cut and taken for one parameter.
  const std::string long_name = "uniquevarianceofthefirstindicato";
  ASSERT_EQ(long_name.size(), 32u);
  Run(Data() + RamDataSet(cfa({"ESTIM " + long_name + "a 20003 1 1 0.55 .", "ESTIM " + long_name + "b 20003 2 2 1.13 ."})) +
      "proc semra data=hs inram=r method=none cov; var x1-x9; run;");
  EXPECT_EQ(Step()["exit"], 1008) << Log();
  EXPECT_TRUE(Logged(100, 73)) << Log();
  EXPECT_TRUE(Logged(352, 103));
  // Two elements at one place: the later one counts.
  ASSERT_EQ(RunSemra(RamDataSet(cfa({"ESTIM l1 10001 1 1 0.25 ."})) +
                     "proc semra data=hs inram=r method=none cov; var x1-x9; run;"),
            0)
      << Log();
  const auto parms = Parameters();
  ASSERT_FALSE(parms.empty());
  EXPECT_EQ(parms[0].first, "L1");
  EXPECT_DOUBLE_EQ(parms[0].second, 0.25);
}

// Fits of statements that read values from elsewhere, against lavaan
// (tests/reference/semra_units.R): start values after a fixed value
// leave it fixed, and a variable the programming statements read from
// INEST= takes its value there and is written to OUTEST=.
TEST_F(semra_models_e2e, ValuesFromStartListsAndInestReachTheModel) {
  ASSERT_EQ(Run(AbilityData() +
                "proc semra data=ability cov method=ml; var general picture blocks maze;\n"
                "cosan f(1, gen) * p(1, sym) + u(4, dia);\n"
                "matrix f [,1] = 1 l2 l3 l4 (0.5 0.6 0.7 0.8); matrix p [1,1] = vf; matrix u [1,1] = u1-u4;\n"
                "nloptions absgconv=1e-9 gconv=0;\nrun;"),
            0)
      << Log();
  ExpectClose(ByName("Estimate"), Ref("matrix_start_x"), 1e-6, "estimates");
  EXPECT_NEAR(Fit("Chi-Square"), Ref("matrix_start_chisq")[0], 1e-8 * Ref("matrix_start_chisq")[0]);
  EXPECT_EQ(Fit("Chi-Square DF"), Ref("matrix_start_chisq")[1]);

  ASSERT_EQ(Run(AbilityData() +
                "data ie(type=est); input _type_ $ l1 l2 l3 l4 l5 l6 l7 phi th1-th6 zz; datalines;\n"
                "PARMS . . . . . . . . . . . . . . 50\n;\nrun;\n" +
                AbilityModel("method=ml inest=ie outest=oe", "l4 = zz * l3 / 10;\nnloptions absgconv=1e-9 gconv=0;\nrun;")),
            0)
      << Log();
  EXPECT_FALSE(Logged(139, 13)) << Log();
  const std::vector<double>& want = Ref("inest_prog_x");
  const std::vector<double> got = Column("Estimate");
  ASSERT_EQ(got.size(), want.size()) << Log();
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6 * std::fabs(want[k])) << k;
  EXPECT_NEAR(Fit("Chi-Square"), Ref("inest_prog_chisq")[0], 1e-8 * Ref("inest_prog_chisq")[0]);
  EXPECT_EQ(Fit("Chi-Square DF"), Ref("inest_prog_chisq")[1]);
  const auto csv = Csv("oe.csv");
  ASSERT_GT(csv.size(), 1u);
  const size_t zz = static_cast<size_t>(std::find(csv[0].begin(), csv[0].end(), "zz") - csv[0].begin());
  ASSERT_LT(zz, csv[0].size());
  int parms_rows = 0;
  for (const auto& row : csv)
    if (row[0] == "PARMS") {
      EXPECT_EQ(row[zz], "50");
      ++parms_rows;
    }
  EXPECT_EQ(parms_rows, 1);
}

}  // namespace
}  // namespace qor::test
