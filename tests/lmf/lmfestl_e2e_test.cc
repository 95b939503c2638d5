// PROC LMF end to end: Type III and IV tests and their estimable functions
// on a layout with an empty cell, and the OUTSTAT= data set of two
// dependents analysed together. Expected values: tests/reference/lmfestl.R.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/lmf/lmf_compare.h"

namespace {

using qor::test::expect_rel;
using qor::test::QorRun;

const char* const kData = R"(data d;
input a b x y1 y2 @@;
datalines;
1 1 2.1 10.2 3.1  1 1 3.4 12.5 2.8  1 2 1.7 9.8 4.4  1 2 4.2 14.1 3.9  1 2 5.0 15.3 5.2
2 1 2.8 11.7 2.2  2 1 3.3 13.0 3.6  2 2 4.1 15.2 4.8  2 2 1.9 10.4 3.3  2 2 2.6 11.9 2.9
2 2 3.8 14.6 4.1  3 1 4.4 16.8 5.5  3 1 2.2 12.1 3.0  3 1 3.1 13.7 3.8  3 1 5.3 18.2 6.1
3 1 1.5 10.9 2.4
;
run;
)";

class lmfestl_e2e : public QorRun {};

// The cell a=3, b=2 is empty: Type III and Type IV of a differ, each as
// its definition computed in R says, and the functions are listed.
TEST_F(lmfestl_e2e, TypeThreeAndFourWithAnEmptyCell) {
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d; class a b; model y1 = a b a*b x / ss3 ss4 e3 e4; run; quit;\n"),
            0)
      << Log();
  const auto* t3 = Table("ModelANOVA", 0);
  const auto* t4 = Table("ModelANOVA", 1);
  ASSERT_NE(t3, nullptr);
  ASSERT_NE(t4, nullptr);
  const double ss3[] = {7.7515118594779882, 0.2208944478479424, 0.19267629469348221, 72.912896230125028};
  const double ss4[] = {6.6330302960592924, 0.2208944478479424, 0.19267629469348282, 72.912896230124943};
  const double df[] = {2, 1, 1, 1};
  for (size_t e = 0; e < 4; ++e) {
    SCOPED_TRACE(e);
    expect_rel(Num(*t3, e, "SS"), ss3[e]);
    expect_rel(Num(*t4, e, "SS"), ss4[e]);
    EXPECT_EQ(Num(*t3, e, "DF"), df[e]);
    EXPECT_EQ(Num(*t4, e, "DF"), df[e]);
  }
  // Rows: Intercept, a 1-3, b 1-2, a*b 11 12 21 22 31, x.
  const auto* e3 = Table("EstFunc", 0);
  const auto* e4 = Table("EstFunc", 1);
  ASSERT_NE(e3, nullptr);
  ASSERT_NE(e4, nullptr);
  struct Cell {
    size_t row;
    const char* three;
    const char* four;
  } const cells[] = {{0, "0", "0"},
                     {1, "L2", "L2"},
                     {3, "-L2-L3", "-L2-L3"},
                     {4, "0", "0"},
                     {6, "0.75*L2+0.25*L3", "L2"},
                     {7, "0.25*L2-0.25*L3", "0"},
                     {9, "-0.25*L2+0.25*L3", "0"},
                     {10, "-L2-L3", "-L2-L3"},
                     {11, "0", "0"}};
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(Text(*e3, c.row, "a"), c.three);
    EXPECT_EQ(Text(*e4, c.row, "a"), c.four);
  }
  EXPECT_EQ(Text(*e4, 6, "Effect"), "a*b       1 1");
  // The main effects' Type IV functions are not unique here: the note
  // follows the Type 4 table.
  bool noted = false;
  for (const auto& note : Step()["notes"]) noted |= note.get<std::string>().rfind("Other Type IV estimable", 0) == 0;
  EXPECT_TRUE(noted);
}

// Three factors with three empty cells: every effect's Type III sums of
// squares and df are those of its definition (R, by projections).
// ALIASING: the same functions as aliasing structures, one row per
// function in the parameters' names (the coefficients of the Type III
// functions above with L2 = 1), under the headings "Effect" and "Expected
// Value".
TEST_F(lmfestl_e2e, AliasingStructuresAreHeaded) {
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d; class a b; model y1 = a b a*b x / ss3 e e3 aliasing; run; quit;\n"),
            0)
      << Log();
  const auto* t = Table("Aliasing");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 5u);
  EXPECT_EQ(Text(*t, 0, "Effect"), "a");
  EXPECT_EQ(Text(*t, 0, "Alias"), "a 1 - a 3 + 0.75*a*b 1 + 0.25*a*b 2 + 0.25*a*b 3 - 0.25*a*b 4 - a*b 5");
  EXPECT_EQ(Text(*t, 4, "Alias"), "x");
  const std::string listing = Listing();
  EXPECT_NE(listing.find("Type III Aliasing Structure"), std::string::npos);
  EXPECT_NE(listing.find("Expected Value"), std::string::npos);
  ASSERT_NE(Table("GAliasing"), nullptr);
}

TEST_F(lmfestl_e2e, TypeThreeOfAThreeWayLayoutWithEmptyCells) {
  const std::string program = R"(data d;
input a b c y @@;
datalines;
1 1 1 9.117  1 1 2 9.419  1 1 2 7.398  1 1 2 10.428  1 2 1 13.799  1 2 1 10.315  1 2 1 9.914
1 2 2 11.459  1 2 2 6.260  1 2 2 10.707  1 2 3 6.828  1 2 3 12.393  2 1 1 7.335  2 1 2 6.983
2 1 2 9.731  2 1 2 10.223  2 1 3 12.709  2 2 1 14.234  2 2 3 10.700  2 2 3 6.341  3 1 1 6.861
3 1 1 10.543  3 1 2 8.993  3 1 2 5.607  3 1 3 9.641  3 1 3 7.402  3 2 2 10.656  3 2 3 9.375
;
run;
proc lmf data=d; class a b c; model y = a|b|c / ss3 ss4; run; quit;
)";
  ASSERT_EQ(Run(program), 0) << Log();
  const auto* t3 = Table("ModelANOVA", 0);
  ASSERT_NE(t3, nullptr);
  const double ss[] = {1.135815870714465,  10.705750640522828, 16.388397447306829, 7.23621606342566,
                       12.380325874499871, 37.093197303191403, 5.3650598823530453};
  const double df[] = {2, 1, 2, 2, 4, 2, 1};
  for (size_t e = 0; e < 7; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(Num(*t3, e, "DF"), df[e]);
    expect_rel(Num(*t3, e, "SS"), ss[e]);
  }
  // The three-factor interaction is contained in nothing: Type IV is Type III.
  const auto* t4 = Table("ModelANOVA", 1);
  ASSERT_NE(t4, nullptr);
  expect_rel(Num(*t4, 6, "SS"), ss[6]);
}

// Covariates with squares and slopes per level: x*x is an effect of its
// own, a*x contains x, a*x*x does not (its continuous list is x twice).
// Type III as car::Anova's type 3.
TEST_F(lmfestl_e2e, TypeThreeOfPolynomialAndSlopeEffects) {
  struct Test {
    double df, ss, f, p;
  };
  struct Case {
    const char* model;
    std::vector<Test> want;
  } const cases[] = {
      {"a a*x x*x x",
       {{2, 0.93670892452352783, 6.6770042008237045, 0.016672163024363404},
        {2, 0.68355673030474806, 4.8724967172355367, 0.036822008640732345},
        {1, 0.052709715273487778, 0.75144579301263903, 0.40853503761207799},
        {1, 1.0527360154324907, 15.00812603227118, 0.0037655259419398603}}},
      {"a x a*x*x",
       {{2, 2.3590854577758402, 18.310957719184319, 0.00067268303364666497},
        {1, 0.89475632186192, 13.889997180545787, 0.0047198102294867331},
        {3, 0.75082596157209414, 3.8852181443155653, 0.049309201313929032}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d; class a; model y1 = " + c.model + " / ss3; run; quit;\n"), 0)
        << Log();
    const auto* t3 = Table("ModelANOVA", 0);
    ASSERT_NE(t3, nullptr);
    for (size_t e = 0; e < c.want.size(); ++e) {
      SCOPED_TRACE(e);
      EXPECT_EQ(Num(*t3, e, "DF"), c.want[e].df);
      expect_rel(Num(*t3, e, "SS"), c.want[e].ss);
      expect_rel(Num(*t3, e, "FValue"), c.want[e].f);
      expect_rel(Num(*t3, e, "ProbF"), c.want[e].p);
    }
  }
}

// E1 and E2: the Type I function of b (adjusted for a) and its Type II
// function (adjusted for a and x), as R's X_b' (I - P) X gives them, P the
// projection on the intercept and a (and x).
TEST_F(lmfestl_e2e, TypeOneAndTwoFunctionsOfTheSecondEffect) {
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d; class a b; model y1 = a b a*b x / e1 e2; run; quit;\n"), 0)
      << Log();
  // Rows b 1 .. x. Type I: 1, -1, 0.47368, -0.47368, 0.52632, -0.52632, 0,
  // -0.44474; Type II: 1, -1, 0.46211, -0.46211, 0.53789, -0.53789, 0, 0.
  const std::vector<std::vector<std::string>> want = {
      {"L5", "-L5", "0.4737*L5", "-0.4737*L5", "0.5263*L5", "-0.5263*L5", "0", "-0.4447*L5"},
      {"L5", "-L5", "0.4621*L5", "-0.4621*L5", "0.5379*L5", "-0.5379*L5", "0", "0"}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k + 1);
    const auto* table = Table("EstFunc", k);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(Text(*table, 0, "b"), "0");
    for (size_t r = 0; r < 8; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(Text(*table, r + 4, "b"), want[static_cast<size_t>(k)][r]);
    }
  }
}

// NOPRINT: no table, but the Type IV rows are still written and tested,
// and OUTSTAT= receives them.
TEST_F(lmfestl_e2e, NoprintStillTestsTypeFour) {
  ASSERT_EQ(
      Run(std::string(kData) + "proc lmf data=d outstat=st noprint; class a b; model y1 = a b a*b x / ss4 e4; run; quit;\n"),
      0)
      << Log();
  EXPECT_EQ(TableCount("EstFunc"), 0);
  EXPECT_EQ(TableCount("ModelANOVA"), 0);
  const auto rows = Csv("st.csv");
  ASSERT_EQ(rows.size(), 6u);
  const char* const source[] = {"a", "b", "a*b", "x"};
  const double df[] = {2, 1, 1, 1};
  const double ss[] = {6.6330302960592924, 0.2208944478479424, 0.19267629469348282, 72.912896230124943};
  const double f[] = {37.548128079731917, 2.5008699341608018, 2.1813963959661655, 825.48779188885555};
  const double p[] = {2.2410303191260584e-05, 0.14486487746613011, 0.17047303896138022, 6.0754333438799576e-11};
  for (size_t e = 0; e < 4; ++e) {
    SCOPED_TRACE(e);
    const auto& r = rows[e + 2];
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1], source[e]);
    EXPECT_EQ(r[2], "SS4");
    EXPECT_EQ(std::stod(r[3]), df[e]);
    expect_rel(std::stod(r[4]), ss[e]);
    expect_rel(std::stod(r[5]), f[e]);
    expect_rel(std::stod(r[6]), p[e]);
  }
}

// OUTSTAT= of y1 and y2 = a x: the error and every test, one observation
// per dependent, with the SSCP row of each; SS, F and PROB as R's anova
// (Type I) and car::Anova (type 3) give them. The parameter and predicted
// value listings read the fit's utility file between the dependents' rows
// and must leave the data set as it is.
TEST_F(lmfestl_e2e, OutstatRowsOfTwoDependents) {
  for (const char* listings : {"", " solution p clm"}) {
    SCOPED_TRACE(listings);
    ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d outstat=st; class a; model y1 y2 = a x / ss1 ss3" + listings +
                  "; run; quit;\n"),
              0)
        << Log();
    const auto rows = Csv("st.csv");
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"_NAME_", "_SOURCE_", "_TYPE_", "y1", "y2", "DF", "SS", "F", "PROB"}));
    const double nan = std::nan("");
    struct Row {
      const char *name, *source, *type;
      double df, y1, y2, f, p;
    } const want[] = {
        {"y1", "ERROR", "ERROR", 12, 1.3305817953627581, 2.0023003105440189, nan, nan},
        {"y2", "ERROR", "ERROR", 12, 2.0023003105440189, 7.5002720558657421, nan, nan},
        {"y1", "a", "SS1", 2, 10.780000000000008, 2.4989999999999988, 48.610314845293878, 1.7589739997871687e-06},
        {"y2", "a", "SS1", 2, 2.4989999999999988, 1.276041666666667, 1.0207963048503381, 0.38957337195194786},
        {"y1", "x", "SS1", 1, 76.609418204637237, 28.453699689455988, 690.91056382972226, 5.6260142172813037e-12},
        {"y2", "x", "SS1", 1, 28.453699689455988, 10.568061277467592, 16.908284710876778, 0.0014411897446307842},
        {"y1", "a", "SS3", 2, 9.3275381902677079, 1.5102993781160257, 42.0607206085729, 3.7858711863918462e-06},
        {"y2", "a", "SS3", 2, 1.5102993781160257, 0.73938786510180599, 0.59148883634711813, 0.56886128378673129},
        {"y1", "x", "SS3", 1, 76.609418204637407, 28.453699689456045, 690.91056382972317, 5.6260142172812826e-12},
        {"y2", "x", "SS3", 1, 28.453699689456045, 10.568061277467612, 16.908284710876782, 0.0014411897446307831}};
    for (size_t i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      const auto& r = rows[i + 1];
      const Row& w = want[i];
      ASSERT_EQ(r.size(), 9u);
      EXPECT_EQ(r[0], w.name);
      EXPECT_EQ(r[1], w.source);
      EXPECT_EQ(r[2], w.type);
      EXPECT_EQ(std::stod(r[5]), w.df);
      expect_rel(std::stod(r[3]), w.y1);
      expect_rel(std::stod(r[4]), w.y2);
      expect_rel(std::stod(r[6]), r[0] == "y1" ? w.y1 : w.y2);
      if (std::isnan(w.f)) {
        EXPECT_EQ(r[7], ".");
        EXPECT_EQ(r[8], ".");
      } else {
        expect_rel(std::stod(r[7]), w.f);
        expect_rel(std::stod(r[8]), w.p);
      }
    }
  }
}

// BY groups: each group's observations carry its BY value, after them the
// CONTRAST test with its label. An absorbed variable is a test of Type I.
TEST_F(lmfestl_e2e, OutstatAcrossByGroupsWithContrastAndAbsorb) {
  const std::string program = std::string(R"(data d;
input g a x y @@;
datalines;
1 1 2.1 10.2  1 1 3.4 12.5  1 2 1.7 9.8  1 2 4.2 14.1  1 2 5.0 15.3  1 3 2.8 11.7  1 3 3.3 13.0  1 1 4.1 15.2
2 1 1.9 10.4  2 1 2.6 11.9  2 2 3.8 14.6  2 2 4.4 16.8  2 3 2.2 12.1  2 3 3.1 13.7  2 3 5.3 18.2  2 1 1.5 10.9
;
run;
proc lmf data=d outstat=st; by g; class a; model y = a x / ss1 ss3; contrast 'a1 vs a2' a 1 -1; run; quit;
data e;
input b a x y @@;
datalines;
1 1 2.1 10.2  1 1 3.4 12.5  1 2 1.7 9.8  2 2 4.2 14.1  2 1 5.0 15.3  2 2 2.8 11.7  3 1 3.3 13.0  3 2 4.1 15.2
3 1 1.9 10.4
;
run;
proc lmf data=e outstat=st2; absorb b; class a; model y = a x / ss1; run; quit;
)");
  ASSERT_EQ(Run(program), 0) << Log();
  const auto rows = Csv("st.csv");
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"g", "_NAME_", "_SOURCE_", "_TYPE_", "DF", "SS", "F", "PROB"}));
  struct Test {
    const char *source, *type;
    double df;
  } const tests[] = {{"ERROR", "ERROR", 4}, {"a", "SS1", 2}, {"x", "SS1", 1},
                     {"a", "SS3", 2},       {"x", "SS3", 1}, {"a1 vs a2", "CONTRAST", 1}};
  // Per group: SS, F and p of the tests in order (the error without F).
  const double ss[2][6] = {{1.4720580782138162, 0.6566666666666674, 28.626275255119499, 0.25652830922073577,
                            28.626275255119502, 0.21011825220715008},
                           {1.5421366553416409, 31.481666666666676, 22.051196677991708, 0.37759844399610887,
                            22.051196677991705, 0.20451410801713932}};
  const double fv[2][5] = {{0.89217494389006935, 77.785722394470739, 0.34853014703333624, 77.785722394470767,
                            0.57095098438536018},
                           {40.828634164969394, 57.196478928403515, 0.48970814964832893, 57.196478928403501,
                            0.53046948156960005}};
  const double pv[2][5] = {{0.47820143241885271, 0.00091204751160715468, 0.72521656011609004,
                            0.00091204751160715392, 0.49193673565068813},
                           {0.0021806779991367818, 0.001638381315609455, 0.64530214620630255,
                            0.0016383813156094563, 0.50675829289298246}};
  for (size_t k = 0; k < 2; ++k)
    for (size_t t = 0; t < 6; ++t) {
      SCOPED_TRACE(k * 10 + t);
      const auto& r = rows[1 + 6 * k + t];
      ASSERT_EQ(r.size(), 8u);
      EXPECT_EQ(r[0], std::to_string(k + 1));
      EXPECT_EQ(r[1], "y");
      EXPECT_EQ(r[2], tests[t].source);
      EXPECT_EQ(r[3], tests[t].type);
      EXPECT_EQ(std::stod(r[4]), tests[t].df);
      expect_rel(std::stod(r[5]), ss[k][t]);
      if (t == 0) continue;
      expect_rel(std::stod(r[6]), fv[k][t - 1]);
      expect_rel(std::stod(r[7]), pv[k][t - 1]);
    }

  // R: anova(lm(y ~ b + a + x)).
  const auto ab = Csv("st2.csv");
  ASSERT_EQ(ab.size(), 5u);
  struct Row {
    const char *source, *type;
    double df, ss, f, p;
  } const want[] = {{"ERROR", "ERROR", 4, 0.06712205454063952, 0, 0},
                    {"b", "SS1", 2, 13.04666666666667, 388.74455664248103, 2.6198360743037332e-05},
                    {"a", "SS1", 1, 0.044999999999999825, 2.6816819185863423, 0.17685033443160655},
                    {"x", "SS1", 1, 22.401211278792697, 1334.9538497949122, 3.3500633335698501e-06}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& r = ab[i + 1];
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1], want[i].source);
    EXPECT_EQ(r[2], want[i].type);
    EXPECT_EQ(std::stod(r[3]), want[i].df);
    expect_rel(std::stod(r[4]), want[i].ss);
    if (i == 0) continue;
    expect_rel(std::stod(r[5]), want[i].f);
    expect_rel(std::stod(r[6]), want[i].p);
  }
}

}  // namespace
