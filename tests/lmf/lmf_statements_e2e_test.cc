// LMF and JOVRA statements end to end: what a statement writes, refuses or
// sets aside, and options that meet. Several statements naming one output
// data set keep all their observations; LS-mean p-values do not depend on
// ALPHA=; MANOVA's H= effects not in the model are warned about; a numeric
// ABSORB variable is judged sorted by its values; Scheffe's critical value
// is labelled as the F value it is; statements of a later RUN group that
// cannot run say so; a BY group whose values are out of range is set aside
// while the others are analysed; two OUTPUT statements both write. Expected
// values: tests/reference/lmf_statements.R (emmeans, lm, qf), or the same
// analysis run another way.
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"
#include "tests/lmf/lmf_compare.h"

namespace {

using qor::test::expect_rel;
using qor::test::QorRun;

const char kOneWay[] = R"(data m;
  input a b y z;
  datalines;
1 1 10 3
1 2 12 4
1 1 11 5
2 2 14 6
2 1 15 2
2 2 19 7
3 1 20 8
3 2 22 5
3 1 27 9
;
run;
)";

// Two BY groups, a covariate, a weight and a frequency; z misses where y
// does not.
const char kGroups[] = R"(data m;
  input g a x y z w f;
  datalines;
1 1 1 10 3 1 1
1 1 2 12 . 2 2
1 2 3 11 5 1 1
1 2 4 14 6 3 1
1 3 2 15 2 1 2
1 3 5 19 7 2 1
2 1 1 20 8 1 1
2 1 3 22 5 2 1
2 2 2 27 9 1 3
2 2 5 21 4 1 1
2 3 4 25 . 2 1
2 3 1 24 6 3 2
;
run;
)";

class lmf_statements_e2e : public QorRun {
 protected:
  // The values of column `column` of a CSV data set, header excluded.
  std::vector<std::string> CsvColumn(const std::string& file, const std::string& column) const {
    const auto rows = Csv(file);
    std::vector<std::string> out;
    if (rows.empty()) return out;
    size_t k = 0;
    while (k < rows[0].size() && rows[0][k] != column) ++k;
    for (size_t r = 1; r < rows.size(); ++r) out.push_back(k < rows[r].size() ? rows[r][k] : "(none)");
    return out;
  }
  // The text of message set/number in the last step's log ("" if absent).
  std::string LogText(int set, int number) const {
    for (const auto& e : Step()["log"])
      if (e["set"] == set && e["number"] == number) return e["text"].get<std::string>();
    return std::string();
  }
};

// Three MEANS statements name one HOVOUT= data set, two in the first RUN
// group and one in the second: every test of every statement is kept (the
// data set held only the last statement's rows).
TEST_F(lmf_statements_e2e, MeansStatementsNamingOneHovoutDataSetKeepAllTheirRows) {
  ASSERT_EQ(Run(std::string(kOneWay) + R"(proc lmf data=m;
  class a;
  model y z = a;
  means a / hovtest=levene hovout=hv;
  means a / hovtest=bf hovout=hv;
run;
  means a / hovtest=obrien hovout=hv;
run;
quit;
)"),
            0)
      << Log();
  EXPECT_FALSE(Logged(102, 9)) << Log();
  const std::vector<std::string> tests = CsvColumn("hv.csv", "TEST");
  const std::vector<std::string> want = {"Levene/Type=2", "Levene/Type=2", "Brown-Forsythe/Unscaled",
                                         "Brown-Forsythe/Unscaled", "OBrien/W=0.5", "OBrien/W=0.5"};
  EXPECT_EQ(tests, want);
  EXPECT_EQ(CsvColumn("hv.csv", "DEP"), (std::vector<std::string>{"y", "z", "y", "z", "y", "z"}));
}

// Three LSMEANS statements name one OUT= data set: the effect b, then b with
// COV, then a and b. Each statement's rows are kept; the variables a later
// statement needs (the CLASS variable b, NUMBER and the covariances) are
// added, missing in the rows written before.
TEST_F(lmf_statements_e2e, LsmeansStatementsNamingOneOutDataSetKeepAllTheirRows) {
  ASSERT_EQ(Run(std::string(kOneWay) + R"(proc lmf data=m;
  class a b;
  model y = a b;
  lsmeans a / out=lo;
  lsmeans b / out=lo cov;
run;
  lsmeans a b / out=lo;
run;
quit;
)"),
            0)
      << Log();
  EXPECT_FALSE(Logged(102, 9)) << Log();
  const auto rows = Csv("lo.csv");
  ASSERT_EQ(rows.size(), 11u) << Work("lo.csv");
  EXPECT_EQ(rows[0], (std::vector<std::string>{"_NAME_", "a", "LSMEAN", "STDERR", "b", "NUMBER", "COV1", "COV2"}));
  EXPECT_EQ(CsvColumn("lo.csv", "a"), (std::vector<std::string>{"1", "2", "3", ".", ".", "1", "2", "3", ".", "."}));
  EXPECT_EQ(CsvColumn("lo.csv", "b"), (std::vector<std::string>{".", ".", ".", "1", "2", ".", ".", ".", "1", "2"}));
  // Covariances only where the statement asks for them.
  EXPECT_EQ(CsvColumn("lo.csv", "COV1"), (std::vector<std::string>{".", ".", ".", rows[4][6], rows[5][6], ".", ".",
                                                                    ".", ".", "."}));
  EXPECT_NE(rows[4][6], ".");
  // The same LS-means from the first and the third statement.
  for (size_t r = 1; r <= 3; ++r) EXPECT_EQ(rows[r][2], rows[r + 5][2]) << r;
}

// The adjusted p-values of the differences do not depend on ALPHA=, which
// sets the confidence level of limits only: at ALPHA=1 and ALPHA=0 (where
// the critical values have no finite value) they are those at 0.05 (they
// were all missing). R: emmeans, pairs (tests/reference/lmf_statements.R).
TEST_F(lmf_statements_e2e, LsmeansPValuesDoNotDependOnAlpha) {
  struct Case {
    const char* adjust;
    double p[3];  // pairs (1,2), (1,3), (2,3)
  };
  const Case cases[] = {
      {"tukey", {0.12933158236468123, 0.003473212516934332, 0.040518700374567729}},
      {"bon", {0.17968297410443587, 0.0043185792437622859, 0.053036002130519427}},
      {"sidak", {0.16913584442580154, 0.0043123655179063691, 0.052103921497119066}},
      {"scheffe", {0.14745058000900083, 0.0043140855522155299, 0.048084147257700931}},
      {"t", {0.059894324701478624, 0.0014395264145874286, 0.017678667376839808}},
  };
  std::string statements;
  for (const Case& c : cases)
    for (const char* alpha : {"1", "0", "0.05"})
      statements += std::string("  lsmeans a / pdiff cl adjust=") + c.adjust + " alpha=" + alpha + ";\n";
  ASSERT_EQ(Run(std::string(kOneWay) + "proc lmf data=m;\n  class a;\n  model y = a;\n" + statements + "run;\nquit;\n"),
            0)
      << Log();
  int occurrence = 0;
  for (const Case& c : cases)
    for (const char* alpha : {"1", "0", "0.05"}) {
      SCOPED_TRACE(std::string(c.adjust) + " alpha=" + alpha);
      const nlohmann::json* t = Table("Diff", occurrence++);
      ASSERT_NE(t, nullptr);
      expect_rel(Num(*t, 0, "2"), c.p[0], 1e-9);
      expect_rel(Num(*t, 0, "3"), c.p[1], 1e-9);
      expect_rel(Num(*t, 1, "3"), c.p[2], 1e-9);
    }
}

// MANOVA's H= effects are effects of the model: b (not in it) is warned
// about and the statement set aside, as an E= effect or TEST's H= effect
// are (MANOVA h=b printed nothing and h=a b dropped b without a word).
TEST_F(lmf_statements_e2e, ManovaHypothesisEffectNotInTheModelIsWarnedAbout) {
  for (const char* proc : {"lmf", "jovra"})
    for (const char* hyp : {"h=b", "h=a b"}) {
      SCOPED_TRACE(std::string(proc) + " " + hyp);
      ASSERT_EQ(Run(std::string(kOneWay) + "proc " + proc + " data=m;\n  class a b;\n  model y z = a / nouni;\n" +
                    "  manova " + hyp + ";\nrun;\nquit;\n"),
                4)
          << Log();
      EXPECT_TRUE(Logged(172, 407)) << Log();
      EXPECT_NE(Log().find("The effect b of the MANOVA statement"), std::string::npos) << Log();
      EXPECT_EQ(TableCount("MultStat"), 0) << Listing();
    }
}

// A numeric ABSORB variable sorted by value (1 to 12) is sorted: 10 comes
// after 9 (compared as text it came before, and the step warned and ended
// with 4). The fit is that of id as a factor (R: lm).
TEST_F(lmf_statements_e2e, NumericAbsorbVariableIsJudgedSortedByItsValues) {
  ASSERT_EQ(Run(R"(data n;
  input id x y @@;
  datalines;
1 1 3  1 2 4  2 3 5  2 1 4  3 2 7  3 3 3  4 3 1  4 2 3  5 1 3  5 3 3  6 2 1  6 2 6
7 1 3  7 2 4  8 3 5  8 3 2  9 1 1  9 2 5  10 3 3  10 1 5  11 2 2  11 1 8  12 2 3  12 3 1
;
run;
proc lmf data=n;
  absorb id;
  model y = x;
run;
quit;
)"),
            0)
      << Log();
  EXPECT_FALSE(Logged(172, 64)) << Log();
  const nlohmann::json* overall = Table("OverallANOVA");
  ASSERT_NE(overall, nullptr);
  EXPECT_EQ(Num(*overall, 1, "DF"), 11);
  expect_rel(Num(*overall, 1, "SS"), 55.868421052631597, 1e-10);
  const nlohmann::json* t1 = Table("ModelANOVA");
  ASSERT_NE(t1, nullptr);
  expect_rel(Num(*t1, t1->at("rows").size() - 1, "SS"), 2.6315789473684261, 1e-10);
}

// Scheffe's lines display gives the F value its critical value is the root
// of, under "Critical Value of F", as the limits displays do (it gave the
// root). F(0.95; 2, 21) from R's qf.
TEST_F(lmf_statements_e2e, ScheffeLinesShowTheCriticalValueOfF) {
  ASSERT_EQ(Run(R"(data n;
  input x y @@;
  datalines;
1 3  2 4  3 5  1 4  2 7  3 3  3 1  2 3  1 3  3 3  2 1  2 6
1 3  2 4  3 5  3 2  1 1  2 5  3 3  1 5  2 2  1 8  2 3  3 1
;
run;
proc lmf data=n;
  class x;
  model y = x;
  means x / scheffe lines;
  means x / scheffe cldiff;
run;
quit;
)"),
            0)
      << Log();
  for (const char* info : {"MCLinesInfo", "CLDiffsInfo"}) {
    SCOPED_TRACE(info);
    const nlohmann::json* t = Table(info);
    ASSERT_NE(t, nullptr);
    bool found = false;
    for (size_t r = 0; r < (*t)["rows"].size(); ++r)
      if (Text(*t, r, "Label") == "Critical Value of F") {
        expect_rel(Num(*t, r, "Value"), 3.4668001115424163, 1e-9);
        found = true;
      }
    EXPECT_TRUE(found);
  }
}

// Under BY, or with two dependents whose missing values differ, every
// statement runs over all groups and patterns at the first RUN; what a later
// RUN group submits is not run, and a warning names it (it was dropped with
// only the note that interactivity is disabled, exit 0). The first RUN
// group's OUTPUT data set is whole.
TEST_F(lmf_statements_e2e, LaterRunGroupAfterTheFullPassIsWarnedAbout) {
  struct Case {
    const char* model;
    int warning;
  };
  for (const Case& c : {Case{"  model y = a x;\n  by g;\n", 422}, Case{"  model y z = a x;\n", 423}}) {
    SCOPED_TRACE(c.model);
    ASSERT_EQ(Run(std::string(kGroups) + "proc lmf data=m;\n  class a;\n" + c.model +
                  "  output out=o1 p=p;\nrun;\n  estimate 'x' x 1;\n  lsmeans a / out=lo;\n"
                  "  output out=o2 p=p;\nrun;\nquit;\n"),
              4)
        << Log();
    EXPECT_NE(LogText(172, c.warning).find("ESTIMATE, LSMEANS, OUTPUT"), std::string::npos) << Log();
    EXPECT_EQ(TableCount("Estimates"), 0);
    EXPECT_EQ(Csv("o1.csv").size(), 13u);
    EXPECT_TRUE(Csv("lo.csv").empty());
  }
}

// WEIGHT, FREQ and ABSORB after the fit would change a fit already made:
// each is taken back with a warning that names it, and the later statements
// use the fit as it is (a later WEIGHT was ignored without a word, a later
// ABSORB made LSMEANS refuse). The LS-means equal those of the fit without
// the statement.
TEST_F(lmf_statements_e2e, ListStatementAfterTheFitIsTakenBackWithAWarning) {
  ASSERT_EQ(Run(std::string(kGroups) + "proc lmf data=m;\n  class a;\n  model y = a x;\n  lsmeans a / stderr;\nrun;\nquit;\n"),
            0)
      << Log();
  const nlohmann::json* plain = Table("LSMeans");
  ASSERT_NE(plain, nullptr);
  const nlohmann::json want = *plain;
  for (const char* statement : {"weight w", "freq f", "absorb g"}) {
    SCOPED_TRACE(statement);
    ASSERT_EQ(Run(std::string(kGroups) + "proc lmf data=m;\n  class a;\n  model y = a x;\nrun;\n  " + statement +
                  ";\n  lsmeans a / stderr;\nrun;\nquit;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(172, 424)) << Log();
    EXPECT_FALSE(Logged(172, 47));
    const nlohmann::json* t = Table("LSMeans");
    ASSERT_NE(t, nullptr) << Listing();
    for (size_t l = 0; l < 3; ++l) {
      expect_rel(Num(*t, l, "LSMean"), Num(want, l, "LSMean"), 1e-12);
      expect_rel(Num(*t, l, "StdErr"), Num(want, l, "StdErr"), 1e-12);
    }
  }
}

// A BY group whose values leave the range the sums of squares can hold (y
// times 1e300) or fall below it (times 1e-160) is set aside with a warning;
// the other groups are analysed as they are alone, and their OUTSTAT= and
// OUTPUT rows are kept (the step stopped and lost them). When every group is
// set aside, the step fails.
TEST_F(lmf_statements_e2e, ByGroupOutOfRangeIsSetAsideAndTheOthersAnalysed) {
  const char* rows[] = {"1 1 1 10  1 1 2 12  1 2 3 11  1 2 4 14\n", "2 1 1 20  2 1 3 22  2 2 2 27  2 2 5 21\n",
                        "3 1 1 20  3 1 3 22  3 2 2 27  3 2 5 21\n", "4 1 1 10  4 1 2 13  4 2 3 11  4 2 4 15\n"};
  // The DATA step of the listed groups.
  auto data = [&](std::initializer_list<int> groups) {
    std::string d = "data m;\n  input g a x y @@;\n  if g = 2 then y = y * 1e300;\n  if g = 3 then y = y * 1e-160;\n"
                    "  datalines;\n";
    for (int g : groups) d += rows[g - 1];
    return d + ";\nrun;\n";
  };
  const std::string fixed = data({1, 2, 3, 4});
  for (const char* proc : {"lmf", "jovra"}) {
    SCOPED_TRACE(proc);
    const bool lmf = std::string(proc) == "lmf";
    const std::string model = lmf ? "  model y = a x;\n  output out=o p=p;\n" : "  model y = a;\n";
    ASSERT_EQ(Run(fixed + "proc " + proc + " data=m outstat=st;\n  class a;\n" + model + "  by g;\nrun;\nquit;\n"), 4)
        << Log();
    EXPECT_TRUE(Logged(172, 426)) << Log();
    EXPECT_TRUE(Logged(172, 427)) << Log();
    EXPECT_EQ(TableCount("OverallANOVA"), 2);
    const nlohmann::json group4 = *Table("OverallANOVA", 1);
    EXPECT_EQ(CsvColumn("st.csv", "g").front(), "1");
    EXPECT_EQ(CsvColumn("st.csv", "g").back(), "4");
    if (lmf) {
      const std::vector<std::string> p = CsvColumn("o.csv", "p");
      ASSERT_EQ(p.size(), 16u);
      for (size_t r = 4; r < 12; ++r) EXPECT_EQ(p[r], ".") << r;
      EXPECT_NE(p[12], ".");
    }
    // Group 4 alone.
    ASSERT_EQ(Run(data({4}) + "proc " + proc + " data=m;\n  class a;\n" + model + "run;\nquit;\n"), 0)
        << Log();
    const nlohmann::json* alone = Table("OverallANOVA");
    ASSERT_NE(alone, nullptr);
    for (size_t r = 0; r < 2; ++r) expect_rel(Num(group4, r, "SS"), Num(*alone, r, "SS"), 1e-12);
  }
  // Only the two groups out of range: nothing is analysed.
  // (qor's exit status is 255 for a step's code of 2000.)
  ASSERT_EQ(Run(data({2, 3}) + "proc lmf data=m;\n  class a;\n  model y = a x;\n  by g;\nrun;\nquit;\n"),
            255)
      << Log();
  EXPECT_TRUE(Logged(172, 428)) << Log();
}

// Two OUTPUT statements in one RUN group both write their data sets (only
// the last did, the first saying it was not defined), also with two
// patterns of missing values: the predicted value and the residual add up
// to the response.
TEST_F(lmf_statements_e2e, TwoOutputStatementsBothWrite) {
  ASSERT_EQ(Run(std::string(kGroups) + R"(proc lmf data=m;
  class a;
  model y z = a x;
  output out=o1 p=py pz;
  output out=o2 r=ry rz;
run;
quit;
)"),
            0)
      << Log();
  EXPECT_FALSE(Logged(102, 9)) << Log();
  const auto p = Csv("o1.csv"), r = Csv("o2.csv");
  ASSERT_EQ(p.size(), 13u);
  ASSERT_EQ(r.size(), 13u);
  for (size_t i = 1; i < 13; ++i) {
    SCOPED_TRACE(i);
    expect_rel(std::atof(p[i][7].c_str()) + std::atof(r[i][7].c_str()), std::atof(p[i][3].c_str()), 1e-12);
    if (p[i][4] != ".") expect_rel(std::atof(p[i][8].c_str()) + std::atof(r[i][8].c_str()), std::atof(p[i][4].c_str()), 1e-12);
  }
}

// LSMEANS of an effect that is not in the model, or that has continuous
// variables, is skipped with a warning naming it (a note in the listing
// only, exit 0); the effect that has LS-means still gets them.
TEST_F(lmf_statements_e2e, LsmeansEffectWithoutLsMeansIsWarnedAbout) {
  ASSERT_EQ(Run(std::string(kGroups) + "proc lmf data=m;\n  class a;\n  model y = a x;\n  lsmeans a x;\n"
                                       "  lsmeans a*x;\nrun;\nquit;\n"),
            4)
      << Log();
  EXPECT_NE(LogText(172, 421).find("The effect x "), std::string::npos) << Log();
  EXPECT_NE(LogText(172, 420).find("The effect a*x "), std::string::npos) << Log();
  EXPECT_EQ(TableCount("LSMeans"), 1);
}

// ALPHA=0 asks for 100% limits, which are unbounded: they stay .M and .I as
// before, and the log now says why (once).
TEST_F(lmf_statements_e2e, AlphaZeroLimitsAreExplained) {
  for (const char* statements : {"  model y = a x / solution clparm alpha=0;\n", "  model y = a x;\n  lsmeans a / cl alpha=0;\n",
                                 "  model y = a x;\n  output out=o lclm=l / alpha=0;\n"}) {
    SCOPED_TRACE(statements);
    ASSERT_EQ(Run(std::string(kGroups) + "proc lmf data=m;\n  class a;\n" + statements + "run;\nquit;\n"), 0)
        << Log();
    EXPECT_TRUE(Logged(172, 425)) << Log();
  }
}

// A CONTRAST or ESTIMATE that is not processed is named in its warning.
TEST_F(lmf_statements_e2e, DroppedContrastAndEstimateAreNamed) {
  ASSERT_EQ(Run(std::string(kGroups) + "proc lmf data=m;\n  class a g;\n  model y = a x;\n"
                                       "  contrast 'by group' g 1 -1;\n  estimate 'group one' g 1 -1;\nrun;\nquit;\n"),
            4)
      << Log();
  EXPECT_NE(LogText(172, 41).find("'by group'"), std::string::npos) << Log();
  EXPECT_NE(LogText(172, 43).find("'group one'"), std::string::npos) << Log();
}

}  // namespace
