// MEANS through qor: Means tables, tests of equal variances, Welch's test
// and HOVOUT=, and the comparisons of every method (limits for
// differences, limits for means, lines) on a one-way layout of unequal
// sizes and a two-way layout. Expected values: tests/reference/lmfmean.R.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

const char* const kOneWay =
    "data one;\n"
    "  input a y @@;\n"
    "  datalines;\n"
    "1 12.1 1 13.4 1 11.8 1 12.9 1 14.0\n"
    "2 15.2 2 16.8 2 14.1 2 17.5 2 15.9 2 16.3 2 18.0\n"
    "3 11.0 3 10.2 3 12.5 3 11.7\n"
    "4 14.8 4 13.1 4 16.9 4 12.2 4 15.5 4 17.4\n"
    ";\n"
    "run;\n";

const char* const kTwoWay =
    "data two;\n"
    "  input A B Y @@;\n"
    "  datalines;\n"
    "1 1 10.2 1 1 12.5 1 2 9.8 1 2 14.1 1 2 15.3 2 1 11.7 2 1 13.0 2 2 15.2\n"
    "2 2 10.4 2 2 11.9 2 2 14.6 3 1 16.8 3 1 12.1 3 1 13.7 3 2 18.2 3 2 10.9\n"
    ";\n"
    "run;\n";

void expect_rel(double got, double want, double tol = 1e-7) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << "want " << want;
}

class lmfmean_e2e : public QorRun {
 protected:
  // Row of a table whose column `col` holds `text` (trimmed), or -1.
  static int RowOf(const nlohmann::json& t, const std::string& col, const std::string& text) {
    for (size_t r = 0; r < t["rows"].size(); ++r) {
      std::string v = Text(t, r, col);
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(' ') + 1);
      if (v == text) return static_cast<int>(r);
    }
    return -1;
  }
};

// The tests of equal variances and Welch's test (car::leveneTest,
// anova on the transformed values, bartlett.test, oneway.test), and
// HOVOUT=: each statement writes into its own data set.
TEST_F(lmfmean_e2e, VarianceTestsAndHovout) {
  ASSERT_EQ(Run(std::string(kOneWay) +
                "proc lmf data=one; class a; model y = a;\n"
                "  means a / hovtest=levene(type=abs) hovtest=obrien hovtest=bf hovtest=bartlett welch hovout=hv1;\n"
                "  means a / hovtest=levene hovtest=mbf hovout=hv2;\n"
                "run; quit;\n"),
            0)
      << Log();
  struct Case {
    int occurrence;
    const char* method;
    double F, p;
  } const cases[] = {
      {0, "LV", 1.66391758785422228, 0.21025803551439223}, {1, "OB", 2.04653548958122, 0.14334583550694838},
      {2, "BF", 1.63244877447801628, 0.21707630191428717}, {3, "LV", 2.630587361844376026, 0.081516884942167717},
      {4, "HD", 1.64139837903957098, 0.21511380752147871},
  };
  ASSERT_EQ(TableCount("HOVFTest"), 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.occurrence);
    const nlohmann::json* t = Table("HOVFTest", c.occurrence);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Text(*t, 0, "Method"), c.method);
    EXPECT_EQ(Num(*t, 0, "DF"), 3);
    EXPECT_EQ(Num(*t, 1, "DF"), 18);
    expect_rel(Num(*t, 0, "FValue"), c.F);
    expect_rel(Num(*t, 0, "ProbF"), c.p, 1e-6);
  }
  const nlohmann::json* b = Table("Bartlett");
  ASSERT_NE(b, nullptr);
  expect_rel(Num(*b, 0, "ChiSq"), 3.32722974459266396);
  expect_rel(Num(*b, 0, "ProbChiSq"), 0.34387071714931067, 1e-6);
  const nlohmann::json* w = Table("Welch");
  ASSERT_NE(w, nullptr);
  expect_rel(Num(*w, 0, "FValue"), 15.942087430554736);
  expect_rel(Num(*w, 1, "DF"), 9.4248344197654355);
  expect_rel(Num(*w, 0, "ProbF"), 4.9820908611996966e-04, 1e-6);

  // HOVOUT=: one row per test, in test order; each statement its own data set.
  struct OutRow {
    const char* test;
    double modelDF, modelSS, errorDF, errorSS, F, p;  // NaN: missing
  };
  const double na = std::nan("");
  const std::vector<OutRow> hv1 = {
      {"Levene/Type=1", 3, 2.85984720204964837, 18, 10.31245978620019166, 1.66391758785422228, 0.21025803551439223},
      {"OBrien/W=0.5", 3, 40.97170757215002368, 18, 120.12019663690469429, 2.04653548958122, 0.14334583550694838},
      {"Brown-Forsythe/Unscaled", 3, 2.90627705627705346, 18, 10.68190476190476623, 1.63244877447801628, 0.21707630191428717},
      {"Bartlett", 3, 3.32722974459266396, 9999, 9999, 3.32722974459266396 / 3, 0.34387071714931067},
      {"Welch", 3, na, 9.4248344197654355, na, 15.942087430554736, 4.9820908611996966e-04}};
  const std::vector<OutRow> hv2 = {
      {"Levene/Type=2", 3, 29.238498158374795821, 18, 66.688904346917169619, 2.630587361844376026, 0.081516884942167717},
      {"OBrien-Merrow/Unscaled", 3, 2.84861347066449344, 18, 10.41287784991465237, 1.64139837903957098, 0.21511380752147871}};
  for (const auto& [file, want] : {std::pair{"hv1.csv", hv1}, std::pair{"hv2.csv", hv2}}) {
    SCOPED_TRACE(file);
    std::istringstream in(Work(file));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "DEP,TEST,EFFECT,MODELDF,MODELSS,ERRORDF,ERRORSS,F,PROBF");
    size_t r = 0;
    for (; std::getline(in, line); ++r) {
      ASSERT_LT(r, want.size()) << line;
      const std::vector<std::string> f = Cells(line);
      ASSERT_EQ(f.size(), 9u) << line;
      EXPECT_EQ(f[0], "y");
      EXPECT_EQ(f[1], want[r].test);
      EXPECT_EQ(f[2], "a");
      const double nums[] = {want[r].modelDF, want[r].modelSS, want[r].errorDF, want[r].errorSS, want[r].F, want[r].p};
      for (int k = 0; k < 6; ++k) {
        if (std::isnan(nums[k]))
          EXPECT_EQ(f[static_cast<size_t>(3 + k)], ".") << k;
        else
          expect_rel(std::stod(f[static_cast<size_t>(3 + k)]), nums[k], 1e-6);
      }
    }
    EXPECT_EQ(r, want.size());
  }
  // The response times 1e-8: the same tests. Welch's test judged each level's
  // variance against an absolute 1.1e-16 and left every level out but one
  // (numerator DF 1 for 3).
  std::string small = kOneWay;
  small.replace(small.find("datalines;"), 10, "y = y * 1e-8;\n  datalines;");
  ASSERT_EQ(Run(small + "proc lmf data=one; class a; model y = a;\n"
                        "  means a / hovtest=levene(type=abs) hovtest=bartlett welch;\nrun; quit;\n"),
            0)
      << Log();
  const nlohmann::json* ws = Table("Welch");
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(Num(*ws, 0, "DF"), 3);
  expect_rel(Num(*ws, 0, "FValue"), 15.942087430554736);
  expect_rel(Num(*ws, 1, "DF"), 9.4248344197654355);
  expect_rel(Num(*Table("HOVFTest"), 0, "FValue"), 1.66391758785422228);
  expect_rel(Num(*Table("Bartlett"), 0, "ChiSq"), 3.32722974459266396);
  // The response 1e7 + y / 1000, whose values agree in their first 10
  // digits: the same tests. Welch's test judged each level's variance
  // against 1.1e-16 times the squared mean and left every level out (DF 0).
  // The level means, doubles near 1e7, hold their differences to 1e-6 (the
  // deviations of Levene's test); the standard deviations, summed about each
  // level's first value, hold Welch's test and Bartlett's to 2e-7.
  std::string far = kOneWay;
  far.replace(far.find("datalines;"), 10, "y = 1e7 + y * 1e-3;\n  datalines;");
  ASSERT_EQ(Run(far + "proc lmf data=one; class a; model y = a;\n"
                      "  means a / hovtest=levene(type=abs) hovtest=bartlett welch;\nrun; quit;\n"),
            0)
      << Log();
  const nlohmann::json* wf = Table("Welch");
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(Num(*wf, 0, "DF"), 3);
  expect_rel(Num(*wf, 0, "FValue"), 15.942087430554736, 2e-7);
  expect_rel(Num(*wf, 1, "DF"), 9.4248344197654355, 2e-7);
  expect_rel(Num(*Table("HOVFTest"), 0, "FValue"), 1.66391758785422228, 1e-5);
  expect_rel(Num(*Table("Bartlett"), 0, "ChiSq"), 3.32722974459266396, 2e-7);
}

// The error mean square of the comparisons' information keeps its digits
// in the listing: (1.8e9 + 7.4e9 / 3 + 6.6e9) / 7 = 1552380952.38 (it
// printed 1.55E+09).
TEST_F(lmfmean_e2e, ErrorMeanSquareKeepsItsDigits) {
  ASSERT_EQ(Run("data d; input g y @@; datalines;\n"
                "1 100000 1 160000 1 130000 2 170000 2 240000 2 210000 3 90000 3 150000 3 120000 3 200000\n;\nrun;\n"
                "proc lmf data=d; class g; model y = g; means g / tukey lines; run; quit;\n"),
            0)
      << Log();
  const std::string listing = Listing();
  const size_t at = listing.find("Error Mean Square");
  ASSERT_NE(at, std::string::npos) << listing;
  EXPECT_NE(listing.substr(at, listing.find('\n', at) - at).find("1552380952"), std::string::npos) << listing;
}

// The comparisons' data-dependent information keeps its digits too: the
// minimum (least) significant difference and the half-width of the limits
// of balanced means of responses near 1e6 (they printed 1E+06, 969254 and
// 685365.7). R: MSE = 265000000000 on 8 df, n = 3 per mean;
// qtukey(0.95, 4, 8) sqrt(MSE / 3), qt(0.975, 8) sqrt(2 MSE / 3),
// qt(0.975, 8) sqrt(MSE / 3).
TEST_F(lmfmean_e2e, ComparisonInformationKeepsItsDigits) {
  struct Case {
    const char* request;
    const char* label;
    const char* digits;
  };
  const Case cases[] = {{"tukey lines", "Minimum Significant Difference", "1346004.07"},
                        {"lsd lines", "Least Significant Difference", "969253.52"},
                        {"t clm", "Half-Width of Confidence Interval", "685365.74"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(Run(std::string("data d; input g y @@; datalines;\n"
                              "1 3100000 1 4000000 1 3500000 2 6200000 2 5100000 2 5900000\n"
                              "3 2200000 3 1900000 3 3000000 4 4400000 4 5000000 4 4100000\n;\nrun;\n"
                              "proc lmf data=d; class g; model y = g; means g / ") +
                      c.request + "; run; quit;\n"),
              0)
        << Log();
    const std::string listing = Listing();
    const size_t at = listing.find(c.label);
    ASSERT_NE(at, std::string::npos) << listing;
    EXPECT_NE(listing.substr(at, listing.find('\n', at) - at).find(c.digits), std::string::npos) << listing;
  }
}

// HOVOUT= with BY groups: each observation carries its group's BY value.
TEST_F(lmfmean_e2e, HovoutCarriesByValues) {
  ASSERT_EQ(Run("data one; input g a y @@; datalines;\n"
                "1 1 12.1 1 1 13.4 1 1 11.8 1 1 12.9 1 2 15.2 1 2 16.8 1 2 14.1 1 2 17.5\n"
                "2 1 11.0 2 1 10.2 2 1 12.5 2 1 11.7 2 2 14.8 2 2 13.1 2 2 16.9 2 2 12.2\n"
                ";\nrun;\n"
                "proc lmf data=one; by g; class a; model y = a; means a / hovtest welch hovout=hv; run; quit;\n"),
            0)
      << Log();
  std::istringstream in(Work("hv.csv"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "g,DEP,TEST,EFFECT,MODELDF,MODELSS,ERRORDF,ERRORSS,F,PROBF");
  struct Want {
    const char* head;
    double F, errorDF;
  } const want[] = {{"1,y,Levene/Type=2,a,", 4.0429014719296097, 6},
                    {"1,y,Welch,a,", 15.461538461538451, 4.2940241990411705},
                    {"2,y,Levene/Type=2,a,", 2.5676481550503198, 6},
                    {"2,y,Welch,a,", 6.4116899618805618, 4.2844474061332329}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.head);
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_EQ(line.rfind(w.head, 0), 0u) << line;
    const std::vector<std::string> f = Cells(line);
    ASSERT_EQ(f.size(), 10u);
    expect_rel(std::stod(f[6]), w.errorDF);
    expect_rel(std::stod(f[8]), w.F);
  }
  EXPECT_FALSE(std::getline(in, line)) << line;
}

// Limits for differences of every single-value method: the first pair of
// the sorted levels (2 - 4), and Dunnett against level 1.
TEST_F(lmfmean_e2e, DifferenceLimitsOfEveryMethod) {
  ASSERT_EQ(Run(std::string(kOneWay) +
                "proc lmf data=one; class a; model y = a;\n"
                "  means a / t tukey smm sidak bon scheffe gabriel cldiff;\n"
                "  means a / dunnett('1') dunnettu('1');\n"
                "run; quit;\n"),
            0)
      << Log();
  const double lower[] = {-0.42599021416020011, -1.01286600965896056, -1.0943438219465143, -1.09609996498123996,
                          -1.11532565015765117, -1.12325959447748103, -1.21725879916001656};
  // T, Tukey, Gabriel, SMM, Sidak, Bon, Scheffe in display order.
  ASSERT_EQ(TableCount("CLDiffs"), 9);
  for (int m = 0; m < 7; ++m) {
    SCOPED_TRACE(m);
    const nlohmann::json* t = Table("CLDiffs", m);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), 12u);
    const int r = RowOf(*t, "Comparison", "2 -    4");
    ASSERT_GE(r, 0);
    expect_rel(Num(*t, static_cast<size_t>(r), "Difference"), 1.2738095238095237, 1e-9);
    expect_rel(Num(*t, static_cast<size_t>(r), "LowerCL"), lower[m], 2e-5);
  }
  const double dunnett[] = {1.23954330369161703, -0.10860831583210917, -3.98475369674808544};
  const double dunnettU[] = {1.54296421968874653, 0.20517122957555589, -3.63714136800066479};
  const char* rows[] = {"2 -    1", "4 -    1", "3 -    1"};
  const nlohmann::json* d2 = Table("CLDiffs", 7);
  const nlohmann::json* d1 = Table("CLDiffs", 8);
  ASSERT_NE(d1, nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i]);
    const int r2 = RowOf(*d2, "Comparison", rows[i]), r1 = RowOf(*d1, "Comparison", rows[i]);
    ASSERT_GE(r2, 0);
    ASSERT_GE(r1, 0);
    expect_rel(Num(*d2, static_cast<size_t>(r2), "LowerCL"), dunnett[i], 1e-3);
    expect_rel(Num(*d1, static_cast<size_t>(r1), "LowerCL"), dunnettU[i], 1e-3);
    EXPECT_TRUE(std::isnan(Num(*d1, static_cast<size_t>(r1), "UpperCL")));  // unbounded above
    EXPECT_EQ(Num(*d1, static_cast<size_t>(r1), "Significance"), dunnettU[i] >= 0 ? 1 : 0);
  }
}

// Simultaneous limits for means (T and Bonferroni) and the lines of the
// multiple range tests and Waller-Duncan on the sorted levels 2, 4, 1, 3.
TEST_F(lmfmean_e2e, MeanLimitsAndLines) {
  ASSERT_EQ(Run(std::string(kOneWay) +
                "proc lmf data=one; class a; model y = a;\n"
                "  means a / t bon clm;\n"
                "  means a / duncan snk regwq tukey waller lines;\n"
                "run; quit;\n"),
            0)
      << Log();
  const double tLower[] = {15.1023563335739848, 13.7360213297890468, 11.4736381588236611, 9.8223610206339682};
  const double bLower[] = {14.7321036725781909, 13.3361027483208385, 11.035549302352452, 9.3325627890065803};
  const nlohmann::json* t = Table("CLMeans", 0);
  const nlohmann::json* b = Table("CLMeans", 1);
  ASSERT_NE(b, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    expect_rel(Num(*t, i, "LowerCL"), tLower[i], 1e-7);
    expect_rel(Num(*b, i, "LowerCL"), bLower[i], 1e-7);
  }
  // Waller, Duncan, SNK, REGWQ, Tukey; letters per mean row (rows 0, 2, 4, 6).
  struct Case {
    const char* letters[4];
  } const cases[] = {
      {{"A", "A", "B", "B"}}, {{"A", "A", "B", "B"}}, {{"A", "A", "B", "B"}}, {{" A", "BA", "BC", " C"}}, {{" A", "BA", "BC", " C"}},
  };
  ASSERT_EQ(TableCount("MCLines"), 5);
  for (int m = 0; m < 5; ++m) {
    SCOPED_TRACE(m);
    const nlohmann::json* l = Table("MCLines", m);
    ASSERT_NE(l, nullptr);
    for (size_t i = 0; i < 4; ++i) {
      std::string letters;
      for (int c = 1; Column(*l, "Line" + std::to_string(c)) >= 0; ++c) {
        const std::string v = Text(*l, 2 * i, "Line" + std::to_string(c));
        letters += v.empty() ? " " : v;
      }
      EXPECT_EQ(letters, cases[m].letters[i]) << i;
    }
    EXPECT_EQ(Text(*l, 0, "Level"), "2");
    EXPECT_EQ(Text(*l, 6, "Level"), "3");
  }
  // Duncan's and SNK's critical ranges; Waller-Duncan's t.
  const nlohmann::json* ranges = Table("MCLinesRange", 0);
  ASSERT_NE(ranges, nullptr);
  const nlohmann::json* waller = Table("MCLinesInfo", 0);
  ASSERT_NE(waller, nullptr);
  const std::string wallerText = waller->dump();
  EXPECT_NE(wallerText.find("1.99"), std::string::npos) << wallerText;
}

// Two-way: the Means table of the cells, Tukey-Kramer limits for A with the
// two-way error, and no tests of equal variances for a two-effect model.
TEST_F(lmfmean_e2e, TwoWayMeansAndComparisons) {
  ASSERT_EQ(Run(std::string(kTwoWay) + "proc lmf data=two; class A B; model Y = A B A*B; means A*B; run; quit;\n"), 0)
      << Log();
  const nlohmann::json* t = Table("Means");
  ASSERT_NE(t, nullptr);
  // Cells in level order A1B1, A1B2, A2B1, A2B2, A3B1, A3B2.
  const double mean[] = {11.35, 13.066666666666666, 12.35, 13.025, 14.2, 14.55};
  const double sd[] = {1.6263455967290599, 2.8919428302325292, 0.9192388155425123, 2.2632940595512547, 2.3895606290697047, 5.1618795026617965};
  const double n[] = {2, 3, 2, 4, 3, 2};
  ASSERT_EQ((*t)["rows"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Num(*t, i, "N"), n[i]);
    expect_rel(Num(*t, i, "Mean_Y"), mean[i]);
    expect_rel(Num(*t, i, "SD_Y"), sd[i]);
  }
  ASSERT_EQ(Run(std::string(kTwoWay) +
                "proc lmf data=two; class A B; model Y = A B;\n"
                "  means A / tukey hovtest;\n"
                "run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(172, 285));
  EXPECT_EQ(TableCount("HOVFTest"), 0);
  const nlohmann::json* d = Table("CLDiffs");
  ASSERT_NE(d, nullptr);
  struct Pair {
    const char* label;
    double diff, half;
  } const pairs[] = {{"3 -    2", 1.54, 4.0354440417046176}, {"3 -    1", 1.96, 4.2148838371219624}, {"1 -    2", -0.42, 4.0354440417046176}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.label);
    const int r = RowOf(*d, "Comparison", p.label);
    ASSERT_GE(r, 0);
    expect_rel(Num(*d, static_cast<size_t>(r), "Difference"), p.diff, 1e-9);
    expect_rel(Num(*d, static_cast<size_t>(r), "UpperCL") - Num(*d, static_cast<size_t>(r), "Difference"), p.half, 1e-8);  // R's qtukey holds about 2e-9
  }
}

// DUNNETT('3' '2'): one control value per effect, in statement order.
// An effect named on MEANS that is not in the MODEL is set aside with a
// warning; the others are still computed.
TEST_F(lmfmean_e2e, EffectOutsideTheModelIsSkippedWithAWarning) {
  ASSERT_EQ(Run(std::string(kTwoWay) + "proc lmf data=two; class A B; model Y = A; means B A; run; quit;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(172, 108));
  EXPECT_NE(Log().find("The effect B of the MEANS statement is not in the MODEL"), std::string::npos);
  const nlohmann::json* t = Table("Means");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((*t)["rows"].size(), 3u);
}

// ALPHA=0 gives the comparisons no level: the procedure's ALPHA= serves
// (else 0.05), and a warning says which.
TEST_F(lmfmean_e2e, AlphaZeroIsReplacedWithAWarning) {
  struct Case {
    const char* proc;
    const char* means;
    const char* used;
  };
  const Case cases[] = {{"", " alpha=0", "ALPHA=0.05 is used"},
                        {" alpha=0.1", " alpha=0", "ALPHA=0.1 is used"},
                        {" alpha=0", "", "ALPHA=0.05 is used"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + "/" + c.means);
    ASSERT_EQ(Run(std::string(kOneWay) + "proc lmf data=one" + c.proc + "; class a; model y = a; means a / lsd" +
                  c.means + "; run; quit;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(172, 429)) << Log();
    EXPECT_NE(Log().find(c.used), std::string::npos) << Log();
  }
}

TEST_F(lmfmean_e2e, DunnettControlsPerEffect) {
  ASSERT_EQ(Run(std::string(kTwoWay) + "proc lmf data=two; class A B; model Y = A B; means A B / dunnett('3' '2'); run; quit;\n"),
            0)
      << Log();
  ASSERT_EQ(TableCount("CLDiffs"), 2);
  const nlohmann::json* a = Table("CLDiffs", 0);
  ASSERT_EQ((*a)["rows"].size(), 2u);
  const int r1 = RowOf(*a, "Comparison", "1 -    3"), r2 = RowOf(*a, "Comparison", "2 -    3");
  ASSERT_GE(r1, 0);
  ASSERT_GE(r2, 0);
  expect_rel(Num(*a, static_cast<size_t>(r1), "Difference"), 12.38 - 14.34, 1e-9);  // A means of lmfmean.R
  expect_rel(Num(*a, static_cast<size_t>(r2), "Difference"), 12.8 - 14.34, 1e-9);
  const nlohmann::json* b = Table("CLDiffs", 1);
  ASSERT_EQ((*b)["rows"].size(), 1u);
  EXPECT_GE(RowOf(*b, "Comparison", "1 -    2"), 0);
  // A control value that is no level ends the statement's output, with a
  // warning.
  ASSERT_EQ(Run(std::string(kTwoWay) + "proc lmf data=two; class A B; model Y = A B; means A B / dunnett('9'); run; quit;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 243));
  EXPECT_EQ(TableCount("CLDiffs"), 0);
}

// E=B ETYPE=1: the comparisons of A use B's Type I mean square on 1 df.
// Without DEPONLY the continuous MODEL variables get Mean and SD columns.
TEST_F(lmfmean_e2e, ErrorEffectAndCovariateColumns) {
  const std::string data =
      "data two;\n"
      "  input A B Y x @@;\n"
      "  datalines;\n"
      "1 1 10.2 2.1 1 1 12.5 3.4 1 2 9.8 1.7 1 2 14.1 4.2 1 2 15.3 5.0 2 1 11.7 2.8 2 1 13.0 3.3 2 2 15.2 4.1\n"
      "2 2 10.4 1.9 2 2 11.9 2.6 2 2 14.6 3.8 3 1 16.8 4.4 3 1 12.1 2.2 3 1 13.7 3.1 3 2 18.2 5.3 3 2 10.9 1.5\n"
      ";\n"
      "run;\n";
  ASSERT_EQ(Run(data + "proc lmf data=two; class A B; model Y = A B; means A / t cldiff e=B etype=1; run; quit;\n"), 0)
      << Log();
  const nlohmann::json* d = Table("CLDiffs");
  ASSERT_NE(d, nullptr);
  const int r = RowOf(*d, "Comparison", "3 -    1");
  ASSERT_GE(r, 0);
  expect_rel(Num(*d, static_cast<size_t>(r), "LowerCL"), -12.09769643550352, 1e-6);
  ASSERT_EQ(Run(data + "proc lmf data=two; class A B; model Y = A B x; means A; means A / deponly; run; quit;\n"), 0)
      << Log();
  const nlohmann::json* t = Table("Means", 0);
  ASSERT_NE(t, nullptr);
  const double mean[] = {3.28, 3.083333333333333, 3.3}, sd[] = {1.38816425541072053, 0.81342895612749522, 1.55724115023974363};
  for (size_t i = 0; i < 3; ++i) {
    expect_rel(Num(*t, i, "Mean_x"), mean[i]);
    expect_rel(Num(*t, i, "SD_x"), sd[i]);
  }
  const nlohmann::json* only = Table("Means", 1);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(Column(*only, "Mean_x"), -1);
  EXPECT_GE(Column(*only, "Mean_Y"), 0);
}

}  // namespace
