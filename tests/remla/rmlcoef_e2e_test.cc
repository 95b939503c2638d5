// The coefficient ("Coef") tables of REMLA through qor: LSMEANS / E against
// emmeans' coefficients on the same model (tests/reference/remla_coef.R),
// CONTRAST and ESTIMATE / E showing the rows the statements give (with the
// containing effect filled in, DIVISOR= applied and tiny entries shown as
// 0), and the MODEL E3 rows, which used as CONTRAST rows give the Type 3 F.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_coef_ref.inc"
#include "tests/remla/data/remla_estlim_ref.inc"

using qor::test::QorRun;

constexpr int kCols = 21;  // intercept, variety 1-3, nitro 1-4, variety*nitro 12, x

// The label a fixed-effect column carries: its effect and its levels.
struct ColumnLabel {
  const char* effect;
  int variety, nitro;  // 0: none
};
ColumnLabel Label(int j) {
  if (j == 0) return {"Intercept", 0, 0};
  if (j <= 3) return {"variety", j, 0};
  if (j <= 7) return {"nitro", 0, j - 3};
  if (j <= 19) return {"variety*nitro", (j - 8) / 4 + 1, (j - 8) % 4 + 1};
  return {"x", 0, 0};
}

class rmlcoef_e2e : public QorRun {
 protected:
  int RunOats(const std::string& modelOptions, const std::string& more, const std::string& by = "") {
    std::string rows = kCoefRows, data = "data oats;\n  input block variety nitro x y;\n";
    if (!by.empty()) {
      // Two BY groups: the rows, then the rows again with y shifted.
      data = "data oats;\n  input g block variety nitro x y;\n";
      std::string two;
      size_t at = 0;
      for (int g = 1; g <= 2; ++g)
        for (at = 0; at < rows.size();) {
          const size_t end = rows.find('\n', at);
          two += std::to_string(g) + " " + rows.substr(at, end - at) + (g == 2 ? "1" : "") + "\n";
          at = end + 1;
        }
      rows = two;
    }
    return Run(data + "  datalines;\n" + rows + ";\nrun;\nproc remla data=oats;\n" + by +
               "  class block variety nitro;\n  model y = variety nitro variety*nitro x" + modelOptions +
               ";\n  random int variety / subject=block;\n" + more + "run;\n");
  }
  // Every row of a Coef table is labelled as its fixed-effect column.
  void ExpectLabels(const nlohmann::json& t) {
    ASSERT_EQ(t["rows"].size(), static_cast<size_t>(kCols));
    for (int j = 0; j < kCols; ++j) {
      SCOPED_TRACE(j);
      const ColumnLabel l = Label(j);
      EXPECT_EQ(Text(t, j, "Effect"), l.effect);
      // A level, or missing where the effect has no such variable.
      const double variety = Num(t, j, "variety"), nitro = Num(t, j, "nitro");
      EXPECT_TRUE(l.variety ? variety == l.variety : std::isnan(variety)) << variety;
      EXPECT_TRUE(l.nitro ? nitro == l.nitro : std::isnan(nitro)) << nitro;
    }
  }
  // Row r of L is column "Row<r+1>": cell j against want[r][j].
  void ExpectRows(const nlohmann::json& t, const std::vector<std::vector<double>>& want, double tol) {
    for (size_t r = 0; r < want.size(); ++r)
      for (int j = 0; j < kCols; ++j)
        EXPECT_NEAR(Num(t, j, "Row" + std::to_string(r + 1)), want[r][static_cast<size_t>(j)], tol)
            << "row " << r + 1 << " column " << j;
    EXPECT_EQ(Column(t, "Row" + std::to_string(want.size() + 1)), -1);
  }
};

template <size_t N>
std::vector<std::vector<double>> Rows(const double (&a)[N][kCols]) {
  std::vector<std::vector<double>> v;
  for (const auto& r : a) v.emplace_back(r, r + kCols);
  return v;
}

// LSMEANS E: one table per effect, numbered by LMatrix in the order of the
// statements, the coefficients of each LS-mean (x at its mean) as emmeans
// forms them.
TEST_F(rmlcoef_e2e, LsmeansCoefficientsAgreeWithEmmeans) {
  ASSERT_EQ(RunOats("", "  lsmeans variety nitro / e;\n  lsmeans variety*nitro / e cl;\n"), 0) << Log();
  ASSERT_EQ(TableCount("Coef"), 3) << Listing();
  const struct {
    std::vector<std::vector<double>> rows;
    const char* title;
  } want[] = {{Rows(kLsmVariety), "Coefficients for variety Least Squares Means"},
              {Rows(kLsmNitro), "Coefficients for nitro Least Squares Means"},
              {Rows(kLsmCells), "Coefficients for variety*nitro Least Squares Means"}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const nlohmann::json* t = Table("Coef", k);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)["label"], want[k].title);
    for (int j = 0; j < kCols; ++j) EXPECT_EQ(Num(*t, j, "LMatrix"), k + 1);
    ExpectLabels(*t);
    ExpectRows(*t, want[k].rows, 1e-9);
  }
  // The LS-means themselves still follow.
  ASSERT_NE(Table("LSMeans"), nullptr);
  EXPECT_EQ((*Table("LSMeans"))["rows"].size(), 3u + 4u + 12u);
}

// CONTRAST and ESTIMATE E: the rows as given, the effect that contains a
// named one filled in (variety*nitro), DIVISOR= applied, entries below
// ZETA= shown as 0 (x of the third); LMatrix counts 1, 2, 3 in statement order and starts
// again in the next BY group.
TEST_F(rmlcoef_e2e, ContrastAndEstimateShowTheirRows) {
  ASSERT_EQ(RunOats("", "  estimate 'v1-v2' variety 1 -1 0 / e;\n"
                        "  contrast 'nitro' nitro 1 -1 0 0, nitro 0 1 -1 0 / e;\n"
                        "  estimate 'tiny' nitro 1 -1 0 0 x 1e-9 / e divisor=2;\n"
                        "  estimate 'plain' x 1;\n",
                    "  by g;\n"),
            0)
      << Log();
  ASSERT_EQ(TableCount("Coef"), 6) << Listing();
  auto row = [](std::vector<std::pair<int, double>> cells) {
    std::vector<double> v(kCols, 0.0);
    for (auto [j, c] : cells) v[static_cast<size_t>(j)] = c;
    return v;
  };
  // variety*nitro column of (variety v, nitro n).
  auto vn = [](int v, int n) { return 8 + (v - 1) * 4 + (n - 1); };
  std::vector<std::pair<int, double>> v12{{1, 1}, {2, -1}}, n12{{4, 0.5}, {5, -0.5}}, n1{{4, 1}, {5, -1}},
      n2{{5, 1}, {6, -1}};
  for (int n = 1; n <= 4; ++n) {
    v12.push_back({vn(1, n), 0.25});
    v12.push_back({vn(2, n), -0.25});
  }
  for (int v = 1; v <= 3; ++v) {
    n12.push_back({vn(v, 1), 1.0 / 6});
    n12.push_back({vn(v, 2), -1.0 / 6});
    n1.push_back({vn(v, 1), 1.0 / 3});
    n1.push_back({vn(v, 2), -1.0 / 3});
    n2.push_back({vn(v, 2), 1.0 / 3});
    n2.push_back({vn(v, 3), -1.0 / 3});
  }
  const struct {
    std::vector<std::vector<double>> rows;
    const char* title;
  } want[] = {{{row(v12)}, "Coefficients for v1-v2"},
              {{row(n1), row(n2)}, "Coefficients for nitro"},
              {{row(n12)}, "Coefficients for tiny"}};
  for (int g = 0; g < 2; ++g)
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("group " + std::to_string(g + 1) + " table " + std::to_string(k + 1));
      const nlohmann::json* t = Table("Coef", 3 * g + k);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ((*t)["label"], want[k].title);
      EXPECT_EQ(Num(*t, 0, "LMatrix"), k + 1);
      ExpectLabels(*t);
      // Exactly: the tiny x coefficient prints as 0.
      ExpectRows(*t, want[k].rows, 1e-15);
    }
  ASSERT_NE(Table("Estimates"), nullptr);
  EXPECT_EQ((*Table("Estimates"))["rows"].size(), 3u);
  // Under a smaller ZETA= the tiny coefficient shows.
  ASSERT_EQ(RunOats(" / zeta=1e-12", "  estimate 'tiny' nitro 1 -1 0 0 x 1e-9 / e divisor=2;\n"), 0) << Log();
  ASSERT_NE(Table("Coef"), nullptr) << Listing();
  EXPECT_DOUBLE_EQ(Num(*Table("Coef"), 20, "Row1"), 5e-10);
}

// MODEL E3: the rows of each effect's Type 3 hypothesis; written back as a
// CONTRAST they give the Type 3 F and its numerator df. MODEL E prints the
// Type 1, 2 and 3 rows of every effect.
TEST_F(rmlcoef_e2e, E3RowsGiveTheType3Tests) {
  ASSERT_EQ(RunOats(" / htype=3 e3", ""), 0) << Log();
  const char* effects[] = {"variety", "nitro", "variety*nitro", "x"};
  ASSERT_EQ(TableCount("Coef"), 4) << Listing();
  const nlohmann::json* tests = Table("Tests3");
  ASSERT_NE(tests, nullptr);
  std::vector<double> f, numDf;
  std::string contrasts;
  for (int e = 0; e < 4; ++e) {
    SCOPED_TRACE(effects[e]);
    const nlohmann::json* t = Table("Coef", e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)["label"], std::string("Type 3 Coefficients for ") + effects[e]);
    ExpectLabels(*t);
    EXPECT_EQ(Text(*tests, e, "Effect"), effects[e]);
    f.push_back(Num(*tests, e, "FValue"));
    numDf.push_back(Num(*tests, e, "NumDF"));
    // The contrast: per row, each effect with its columns' coefficients.
    std::string stmt = std::string("  contrast '") + effects[e] + "'";
    int rows = 0;
    for (int r = 1; Column(*t, "Row" + std::to_string(r)) >= 0; ++r, ++rows) {
      stmt += r > 1 ? "," : "";
      const char* current = nullptr;
      for (int j = 0; j < kCols; ++j) {
        const ColumnLabel l = Label(j);
        if (current == nullptr || std::string(current) != l.effect) {
          current = l.effect;
          stmt += std::string(" ") + current;
        }
        char num[40];
        std::snprintf(num, sizeof num, " %.17g", Num(*t, j, "Row" + std::to_string(r)));
        stmt += num;
      }
    }
    EXPECT_EQ(rows, numDf.back());
    contrasts += stmt + ";\n";
  }
  ASSERT_EQ(RunOats(" / htype=3", contrasts), 0) << Log();
  const nlohmann::json* c = Table("Contrasts");
  ASSERT_NE(c, nullptr) << Listing();
  for (int e = 0; e < 4; ++e) {
    SCOPED_TRACE(effects[e]);
    EXPECT_EQ(Num(*c, e, "NumDF"), numDf[static_cast<size_t>(e)]);
    EXPECT_NEAR(Num(*c, e, "FValue"), f[static_cast<size_t>(e)], 1e-9 * f[static_cast<size_t>(e)]);
  }
  EXPECT_EQ(TableCount("Coef"), 0);

  ASSERT_EQ(RunOats(" / e", ""), 0) << Log();
  ASSERT_EQ(TableCount("Coef"), 12);
  const char* types[] = {"Type 1", "Type 2", "Type 3"};
  for (int k = 0; k < 12; ++k) {
    const nlohmann::json* t = Table("Coef", k);
    EXPECT_EQ((*t)["label"], std::string(types[k % 3]) + " Coefficients for " + effects[k / 3]);
    EXPECT_EQ(Num(*t, 0, "LMatrix"), k + 1);
  }
}

// Random rows of a block with GROUP=: each subject has one column per
// group level, and the levels of the CLASS SUBJECT= and GROUP= effects,
// under their own variables, tell them apart in the equations, the solution
// and the coefficients of an estimate with a random part.
TEST_F(rmlcoef_e2e, RandomRowsCarryTheirGroup) {
  ASSERT_EQ(Run("data d;\n  input g s y @@;\n  datalines;\n"
                "1 1 10 1 1 11 1 2 12 1 2 13 2 3 9 2 3 10 2 4 14 2 4 12 1 5 11 1 5 12 2 6 8 2 6 9\n;\nrun;\n"
                "proc remla data=d mmeq;\n  class g s;\n  model y = ;\n"
                "  random int / subject=s group=g solution;\n"
                "  estimate 'e' intercept 1 | intercept 1 / subject 1 e;\nrun;\n"),
            0)
      << Log();
  // Rows: the intercept, then per subject 1 .. 6 the columns of groups 1, 2.
  const struct {
    const char* table;
    size_t first;
  } tables[] = {{"MMEq", 1}, {"SolutionR", 0}, {"Coef", 1}};
  for (const auto& c : tables) {
    SCOPED_TRACE(c.table);
    const nlohmann::json* t = Table(c.table);
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), c.first + 12);
    EXPECT_EQ(Column(*t, "Subject"), -1);
    EXPECT_EQ(Column(*t, "Group"), -1);
    if (c.first > 0) {
      EXPECT_EQ(Text(*t, 0, "g"), "");
    }
    for (size_t k = 0; k < 12; ++k) {
      EXPECT_EQ(Text(*t, c.first + k, "s"), std::to_string(k / 2 + 1)) << k;
      EXPECT_EQ(Text(*t, c.first + k, "g"), std::to_string(k % 2 + 1)) << k;
    }
  }
}

// One ESTIMATE with ALPHA=0.1 (no CL) gives the table its limit columns:
// that estimate has 90% limits and every other estimate 95% limits, as
// tests/reference/remla_estlim.R computes them.
TEST_F(rmlcoef_e2e, EveryEstimateHasLimitsWhenOneAsks) {
  ASSERT_EQ(Run(std::string("data d;\n  input g y;\n  datalines;\n") + kEstRows +
                ";\nrun;\nproc remla data=d;\n  class g;\n  model y = g;\n  estimate 'a' g 1 -1 0 / alpha=0.1;\n"
                "  estimate 'b' g 1 0 -1;\n  estimate 'c' g 0 1 -1;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("Estimates");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 3u);
  const char* cols[] = {"Estimate", "StdErr", "DF", "Alpha", "Lower", "Upper"};
  for (size_t r = 0; r < 3; ++r)
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(Num(*t, r, cols[k]), kEstLimits[r][k], 1e-9 * std::max(1.0, std::fabs(kEstLimits[r][k])))
          << "row " << r << " " << cols[k];
}

}  // namespace
