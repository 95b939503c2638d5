// LSMEANS options OM (with the input data set or OM=), BYLEVEL and AT of
// REMLA through qor, against R on the unbalanced oats data with a covariate
// (tests/reference/remla_lsmopt.R: emmeans' proportional weights and AT
// values, the average design rows of BYLEVEL, each evaluated by lmerTest
// with Satterthwaite df); the Margins, ByLevel and AT columns; the E title;
// the messages of AT that cannot apply.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

#include "tests/remla/data/remla_lsmopt_ref.inc"

namespace tail {
#include "tests/remla/data/lsm_tail_ref.inc"
}  // namespace tail

using qor::test::QorRun;

const char* const kCols[] = {"Estimate", "StdErr", "DF", "tValue", "Probt"};

class rmllsmopt_e2e : public QorRun {
 protected:
  int RunOats(const std::string& model, const std::string& more) {
    return Run(std::string("data oats;\n  input block variety nitro x y;\n  datalines;\n") + kOptRows +
               ";\nrun;\ndata mg;\n  input block variety nitro x;\n  datalines;\n" + kMgRows +
               ";\nrun;\nproc remla data=oats;\n  class block variety nitro;\n  model y = " + model +
               " / ddfm=satterthwaite;\n  random int variety / subject=block;\n" + more + "run;\n");
  }
  // Rows first, first + 1, ... of t against R's (estimate, se, df, t, p):
  // estimate, se and t to 1e-6 relative; df and p to 1e-4 relative, as
  // lmerTest forms the Satterthwaite df from numerical derivatives.
  template <size_t N>
  static void ExpectRows(const nlohmann::json& t, size_t first, const double (&ref)[N][5]) {
    for (size_t i = 0; i < N; ++i) {
      SCOPED_TRACE("row " + std::to_string(first + i));
      for (int c = 0; c < 5; ++c)
        EXPECT_NEAR(Num(t, first + i, kCols[c]), ref[i][c], (c == 2 || c == 4 ? 1e-4 : 1e-6) * std::fabs(ref[i][c]))
            << kCols[c];
    }
  }
  static void ExpectMissing(const nlohmann::json& t, size_t row) {
    for (const char* c : kCols) EXPECT_TRUE(std::isnan(Num(t, row, c))) << c << " of row " << row;
  }
};

// OM with the input data set and with OM=mg, AT x=2 with equal margins and
// OM with AT x=-1: the LS-means and the differences under OM agree with
// emmeans; the Margins cell names the data set ("Balanced" without OM); the
// x column shows the AT value, or the mean of x where AT is not given.
TEST_F(rmllsmopt_e2e, ObservedMarginsAndAtAgreeWithR) {
  ASSERT_EQ(RunOats("variety nitro x", "  lsmeans variety nitro / om diff;\n  lsmeans variety / om=mg;\n"
                                       "  lsmeans variety / at x=2 cl;\n  lsmeans nitro / obsmargins at x=-1;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 17u);
  ExpectRows(*t, 0, kOmVariety);
  ExpectRows(*t, 3, kOmNitro);
  ExpectRows(*t, 7, kOmMgVariety);
  // mg has no variety 3: no margin for the level's own column, no mean.
  ExpectMissing(*t, 9);
  ExpectRows(*t, 10, kAtVariety);
  ExpectRows(*t, 13, kOmAtNitro);
  EXPECT_EQ(Column(*t, "ByLevel"), -1);
  const struct {
    size_t first, last;
    const char* margins;
    double x;
  } stmts[] = {{0, 7, "WORK.OATS", kMeanX}, {7, 10, "WORK.MG", kMeanX}, {10, 13, "Balanced", 2}, {13, 17, "WORK.OATS", -1}};
  for (const auto& s : stmts)
    for (size_t i = s.first; i < s.last; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Text(*t, i, "Margins"), s.margins);
      EXPECT_NEAR(Num(*t, i, "x"), s.x, 1e-12 * std::max(1.0, std::fabs(s.x)));
    }
  // Limits only where CL is asked for.
  EXPECT_TRUE(std::isnan(Num(*t, 0, "Lower")));
  EXPECT_FALSE(std::isnan(Num(*t, 10, "Lower")));
  const nlohmann::json* d = Table("Diffs");
  ASSERT_NE(d, nullptr);
  ExpectRows(*d, 0, kOmDiffVariety);
  EXPECT_EQ(Text(*d, 0, "Margins"), "WORK.OATS");
}

// OM= under BY groups: each group takes the margins of the OM= data set's
// group with the same BY value (group 2 of mg holds only its first five
// rows); the input data set's groups are equal, so only the margins differ.
TEST_F(rmllsmopt_e2e, ObservedMarginsFollowTheByGroups) {
  std::string oats, mg;
  for (int g = 1; g <= 2; ++g) {
    for (const char* rows : {kOptRows, kMgRows}) {
      std::string& out = rows == kOptRows ? oats : mg;
      const std::string text = rows;
      int line = 0;
      for (size_t at = 0; at < text.size(); ++line) {
        const size_t end = text.find('\n', at);
        if (rows == kOptRows || g == 1 || line < 5) out += std::to_string(g) + " " + text.substr(at, end - at) + "\n";
        at = end + 1;
      }
    }
  }
  ASSERT_EQ(Run("data oats;\n  input g block variety nitro x y;\n  datalines;\n" + oats +
                ";\nrun;\ndata mg;\n  input g block variety nitro x;\n  datalines;\n" + mg +
                ";\nrun;\nproc remla data=oats;\n  by g;\n  class block variety nitro;\n"
                "  model y = variety nitro x / ddfm=satterthwaite;\n  random int variety / subject=block;\n"
                "  lsmeans variety / om=mg;\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(TableCount("LSMeans"), 2) << Listing();
  ExpectRows(*Table("LSMeans", 0), 0, kOmMgVariety);
  ExpectRows(*Table("LSMeans", 1), 0, kOmMg5Variety);
}

// BYLEVEL: each level's average design row (x at the level's own mean), its
// LS-mean and the differences against R, the E table's rows and title; with
// OM=mg the levels come from mg, and variety 3, which mg lacks, has no mean
// and no differences. A plain statement beside them shows "Balanced", "No".
TEST_F(rmllsmopt_e2e, ByLevelAgreesWithR) {
  ASSERT_EQ(RunOats("variety nitro variety*nitro x", "  lsmeans variety nitro / bylevel diff e;\n"
                                                     "  lsmeans variety / bylevel om=mg diff;\n  lsmeans variety;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("LSMeans");
  ASSERT_NE(t, nullptr) << Listing();
  ASSERT_EQ((*t)["rows"].size(), 13u);
  ExpectRows(*t, 0, kByVariety);
  ExpectRows(*t, 3, kByNitro);
  ExpectRows(*t, 7, kByMgVariety);
  ExpectMissing(*t, 9);
  for (size_t i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(*t, i, "Margins"), i < 7 ? "WORK.OATS" : (i < 10 ? "WORK.MG" : "Balanced"));
    EXPECT_EQ(Text(*t, i, "ByLevel"), i < 10 ? "Yes" : "No");
  }
  EXPECT_EQ(Column(*t, "x"), -1);
  const nlohmann::json* d = Table("Diffs");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ((*d)["rows"].size(), 3u + 6u + 3u);
  ExpectRows(*d, 0, kByDiffVariety);
  ExpectRows(*d, 9, kByMgDiff);
  ExpectMissing(*d, 10);
  ExpectMissing(*d, 11);
  // The E table of variety.
  const nlohmann::json* c = Table("Coef");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ((*c)["label"], "Coefficients for variety Least Squares Means (Observed Margins of WORK.OATS by Level)");
  for (size_t r = 0; r < 3; ++r)
    for (size_t j = 0; j < 21; ++j)
      EXPECT_NEAR(Num(*c, j, "Row" + std::to_string(r + 1)), kByCoefVariety[r][j], 1e-12) << r << " " << j;
}

// AT that cannot apply: with BYLEVEL it is ignored (the BYLEVEL means);
// without continuous variables in the model it is ignored; a CLASS variable
// or lists of unequal length drop the statement, not the next one.
TEST_F(rmllsmopt_e2e, AtThatCannotApply) {
  const struct {
    const char* model;
    const char* statements;
    int message;
    size_t rows;
  } cases[] = {
      {"variety nitro variety*nitro x", "  lsmeans variety / bylevel at x=2;\n", 200, 3},
      {"variety nitro", "  lsmeans variety / at x=1;\n", 201, 3},
      {"variety nitro x", "  lsmeans variety / at (x) = (1 2);\n  lsmeans nitro;\n", 202, 4},
      {"variety nitro x", "  lsmeans variety / at variety=1;\n  lsmeans nitro;\n", 203, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    // Each message is a WARNING: the step ends with the warnings code.
    ASSERT_EQ(RunOats(k.model, k.statements), 4) << Log();
    EXPECT_TRUE(Logged(337, k.message)) << Log();
    const nlohmann::json* t = Table("LSMeans");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_EQ((*t)["rows"].size(), k.rows);
    if (k.message == 200) {
      ExpectRows(*t, 0, kByVariety);
      EXPECT_EQ(Column(*t, "x"), -1);
    }
    if (k.message >= 202) {
      EXPECT_EQ(Text(*t, 0, "Effect"), "nitro");
    }
  }
}

// The comparison kind the adjustment needs, with a warning: Tukey over all
// pairs, Dunnett against a control (the first level). CONTROL values are
// grouped per effect of the statement: an effect whose group does not give
// one value per CLASS variable warns and gets no differences, the others
// compare with their own control; so does an effect whose values name no
// level of it. A later simulation without SEED= resets the seed: the
// clock gives it, and the note says so.
TEST_F(rmllsmopt_e2e, ComparisonKindsAndControlLevels) {
  const struct {
    const char* statements;
    int message, exit;
    std::vector<std::pair<int, int>> pairs;  // (first, second) levels of variety
    int set = 337;
  } cases[] = {
      {"  lsmeans variety / diff=control('2') adjust=tukey;\n", 204, 4, {{1, 2}, {1, 3}, {2, 3}}},
      {"  lsmeans variety / diff=all adjust=dunnett;\n", 205, 4, {{2, 1}, {3, 1}}},
      {"  lsmeans variety*nitro variety / diff=control('1', '2');\n", 206, 4, {{1, 2}, {3, 2}}},
      {"  lsmeans variety*nitro variety / diff=control('9' '1', '2');\n", 178, 4, {{1, 2}, {3, 2}}, 183},
      {"  lsmeans nitro variety / diff=control('9', '2');\n", 100, 4, {{1, 2}, {3, 2}}, 183},
      {"  lsmeans variety / adjust=simulate(seed=123);\n  lsmeans variety / adjust=simulate;\n", 236, 0,
       {{1, 2}, {1, 3}, {2, 3}, {1, 2}, {1, 3}, {2, 3}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.statements);
    ASSERT_EQ(RunOats("variety nitro variety*nitro", k.statements), k.exit) << Log();
    EXPECT_TRUE(Logged(k.set, k.message)) << Log();
    if (k.message == 236) {
      // The later statement without SEED= resets the seed: the clock's is used.
      for (const auto& e : Step()["log"]) {
        if (e["set"] == 337 && e["number"] == 236) {
          EXPECT_EQ(e["text"].get<std::string>().find(" 123."), std::string::npos) << e["text"];
        }
      }
    }
    const nlohmann::json* t = Table("Diffs");
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), k.pairs.size());
    for (size_t r = 0; r < k.pairs.size(); ++r) {
      EXPECT_EQ(Text(*t, r, "Effect"), "variety") << r;
      EXPECT_EQ(Num(*t, r, "variety"), k.pairs[r].first) << r;
      EXPECT_EQ(Num(*t, r, "_variety"), k.pairs[r].second) << r;
    }
  }
}

// Adjusted p-values far below the rounding of 1, against the upper tails in
// R (tests/reference/lsm_tail.R): Bonferroni, Sidak and Scheffe from the
// tail of t or F itself, and every adjustment of a single comparison the
// t test's (formed as 1 - P(max <= t) they were 0 or off by the rounding
// of 1).
TEST_F(rmllsmopt_e2e, TinyAdjustedPValuesComeFromTheUpperTail) {
  const std::string data = std::string("data d;\n  input g y;\n  datalines;\n") + tail::kTailRows + ";\nrun;\n";
  struct Case {
    const char* adjust;
    const double* want;
  };
  for (const Case& c : {Case{"bon", tail::kTailBon}, Case{"sidak", tail::kTailSidak}, Case{"scheffe", tail::kTailScheffe}}) {
    SCOPED_TRACE(c.adjust);
    ASSERT_EQ(Run(data + "proc remla data=d;\n  class g;\n  model y = g;\n  lsmeans g / diff adjust=" + c.adjust + ";\nrun;\n"), 0)
        << Log();
    const nlohmann::json* t = Table("Diffs");
    ASSERT_NE(t, nullptr) << Listing();
    ASSERT_EQ((*t)["rows"].size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(Num(*t, k, "Probt"), tail::kTailP[k], 1e-10 * tail::kTailP[k]) << k;
      EXPECT_NEAR(Num(*t, k, "Adjp"), c.want[k], 1e-10 * c.want[k]) << k;
    }
  }
  std::istringstream in(tail::kTailRows);
  std::string two = "data d;\n  input g y;\n  datalines;\n", line;
  while (std::getline(in, line))
    if (line.rfind("3 ", 0) != 0) two += line + "\n";
  two += ";\nrun;\n";
  for (const char* adjust : {"tukey", "dunnett", "smm", "sidak"}) {
    SCOPED_TRACE(adjust);
    ASSERT_EQ(Run(two + "proc remla data=d;\n  class g;\n  model y = g;\n  lsmeans g / diff adjust=" + adjust + ";\nrun;\n"), 0)
        << Log();
    const nlohmann::json* t = Table("Diffs");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_NEAR(Num(*t, 0, "Adjp"), tail::kTailTwoP, 1e-10 * tail::kTailTwoP);
  }
}

}  // namespace
