// HIERGRP's statement checks and run frame through qor: each check's message
// and code (all checks are reported before the run ends), notes that change
// options, the data pass's treatment of frequencies, missing values and
// distance data, BY groups, NOPRINT and PRINT=, and ties.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/hiergrp/hgrp_tree.h"

namespace {

const char* const kPoints =
    "data pts;\n  input x y s f c $;\n  datalines;\n"
    "1 2 0.5 2 a\n2 2 0.4 1 b\n5 6 0.3 3 c\n6 7 0.6 1 d\n10 1 0.2 2 e\n11 3.5 0.1 1 f\n;\nrun;\n";

class hgrp_options_e2e : public qor::test::HgrpRun {
 protected:
  // Runs the program and gives the HIERGRP step's code (the runner's own
  // exit status is clipped to 255).
  int Code(const std::string& program) {
    Run(program);
    const auto& s = Step();
    return s.contains("exit") ? s["exit"].get<int>() : -1;
  }
};

struct CheckCase {
  const char* name;
  std::string program;        // after the points
  int exit;
  std::vector<int> messages;  // of set 303
};

TEST_F(hgrp_options_e2e, ChecksReportTheirMessageAndCode) {
  const std::string tree = "proc hiergrp data=pts method=single outtree=tr noprint; var x y; run;\n";
  const CheckCase cases[] = {
      {"trim needs K or R", "proc hiergrp data=pts method=ward trim=10; var x y; run;", 3000, {26}},
      {"no method", "proc hiergrp data=pts k=3 trim=10; var x y; run;", 3000, {20}},
      {"density needs K or R", "proc hiergrp data=pts method=density; var x y; run;", 2000, {27}},
      {"RMSSTD needs FREQ", "proc hiergrp data=pts method=ward; var x y; rmsstd s; run;", 2000, {31}},
      {"hybrid needs a density method", "proc hiergrp data=pts method=ward hybrid; var x y; freq f; rmsstd s; run;",
       2000, {28}},
      {"hybrid needs FREQ and RMSSTD", "proc hiergrp data=pts method=density hybrid; var x y; run;", 2000, {29}},
      {"NOSQUARE with EML", "proc hiergrp data=pts method=eml nosquare; var x y; run;", 2000, {32}},
      {"every complaint at once", "proc hiergrp data=pts method=eml nosquare trim=5; var x y; run;", 3000, {26, 32}},
      {"TREE input", tree + "proc hiergrp data=tr method=single; run;", 1008, {18}},
      {"WARD sets NORM=1", "proc hiergrp data=pts method=ward norm=5 noprint; var x y; run;", 0, {40}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(std::string(kPoints) + c.program + "\n"), c.exit) << Log();
    for (int m : c.messages) EXPECT_TRUE(Logged(303, m)) << m;
  }
  // Without DATA= the data set created last is read; before any, none.
  EXPECT_EQ(Code(std::string(kPoints) + "proc hiergrp method=ward noprint; var x y; run;\n"), 0) << Log();
  EXPECT_EQ(Code("proc hiergrp method=ward; var x y; run;\n"), 1008);
  EXPECT_TRUE(Logged(303, 15));
}

// A character _FREQ_ variable is refused; a numeric one is used as FREQ.
TEST_F(hgrp_options_e2e, FreqVariableOfTheDataSet) {
  EXPECT_EQ(Code("data a;\n  input x _freq_ $;\n  datalines;\n1 a\n2 b\n4 c\n;\nrun;\n"
                "proc hiergrp data=a method=single; var x; run;\n"),
            1008);
  EXPECT_TRUE(Logged(303, 17));
  ASSERT_EQ(Run("data a;\n  input x _freq_;\n  datalines;\n1 2.7\n2 0.5\n4 1\n8.5 1\n;\nrun;\n"
                "proc hiergrp data=a method=single noprint outtree=t; var x; run;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(303, 103));  // 0.5 is below 1
  const auto nodes = Tree("t.csv");
  EXPECT_EQ(nodes.at("OB1").freq, 2);  // 2.7 counts as 2
  EXPECT_EQ(nodes.at("OB2").freq, 0);
  EXPECT_EQ(nodes.at("OB2").parent, "");  // left out: no parent
  EXPECT_EQ(nodes.at("CL1").freq, 4);
}

// Missing coordinates drop the observation (note 102); distance data with
// CCC lose the option (note 23) and the tree has no _CCC_; a distance data
// set must be square (message 105, code 108).
TEST_F(hgrp_options_e2e, DataPassNotes) {
  ASSERT_EQ(Run(std::string(kPoints) + "data m;\n  input x y;\n  datalines;\n1 2\n. 3\n4 4\n7 1\n;\nrun;\n"
                                       "proc hiergrp data=m method=average noprint; run;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(303, 102));
  ASSERT_EQ(Run("data d(type=distance);\n  input a b c;\n  datalines;\n0 . .\n3 0 .\n4 5 0\n;\nrun;\n"
                "proc hiergrp data=d method=average ccc noprint outtree=t; run;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(303, 23));
  EXPECT_EQ(Work("t.csv").find("_CCC_"), std::string::npos);
  EXPECT_NE(Work("t.csv").find("_HEIGHT_"), std::string::npos);
  EXPECT_EQ(Code("data d(type=distance);\n  input a b;\n  datalines;\n0 .\n3 0\n4 5\n;\nrun;\n"
                "proc hiergrp data=d method=average noprint; run;\n"),
            108);
  EXPECT_TRUE(Logged(303, 105));
}

// A BY group that fails does not stop the next one; the run ends with the
// largest group code.
TEST_F(hgrp_options_e2e, FailingByGroupDoesNotStopTheOthers) {
  EXPECT_EQ(Code("data g;\n  input g x f;\n  datalines;\n1 1 1\n1 2 1\n1 5 1\n2 1 0\n2 3 0\n3 4 1\n3 9 1\n3 10 1\n;\n"
                "run;\nproc hiergrp data=g method=complete; by g; var x; freq f; run;\n"),
            108);
  EXPECT_TRUE(Logged(303, 104));
  EXPECT_EQ(TableCount("ClusterHistory"), 2);
}

// NOPRINT: no tables, the tree is still written; PRINT=3: the last three
// joins are printed, the tree has them all.
TEST_F(hgrp_options_e2e, PrintLimits) {
  ASSERT_EQ(Run(std::string(kPoints) + "proc hiergrp data=pts method=ward noprint outtree=t; var x y; run;\n"), 0);
  EXPECT_EQ(TableCount("ClusterHistory"), 0);
  EXPECT_EQ(TableCount("EigenvalueTable"), 0);
  EXPECT_EQ(Tree("t.csv").size(), 11u);
  ASSERT_EQ(Run(std::string(kPoints) + "proc hiergrp data=pts method=ward print=3 outtree=t; var x y; run;\n"), 0);
  const nlohmann::json* t = Table("ClusterHistory");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 3u);
  EXPECT_EQ(Num(*t, 0, "NumberOfClusters"), 3);
  EXPECT_EQ(Tree("t.csv").size(), 11u);
}

// DIM= and PENALTY= on closed forms of the first join, OB1 = (0, 0) with
// OB2 = (1, 0), whose within sum of squares is 1/2: single linkage's
// _RMSSTD_ is sqrt(wss / (DIM (n - 1))), DIM defaulting to the number of
// variables; EML's height, the log likelihood PENALTY x L - p N ln(W / p),
// has L = 2 ln 2 (the sum of n ln n over the clusters) and W = 1/2, with
// p = 2 and N = 7.
TEST_F(hgrp_options_e2e, DimAndPenaltyEnterTheirStatistics) {
  const std::string data =
      "data d;\n  input x y @@;\n  datalines;\n0 0  1 0  0 2  5 5  6.5 5  5 7.5  10 0\n;\nrun;\n";
  // The first join's row of the tree data set: (_HEIGHT_, _RMSSTD_).
  auto first_join = [&](const std::string& options) {
    EXPECT_EQ(Run(data + "proc hiergrp data=d noprint outtree=t " + options + "; var x y; run;\n"), 0) << Log();
    const auto rows = Csv("t.csv");
    std::vector<double> values = {std::nan(""), std::nan("")};
    if (rows.empty()) return values;
    const auto& head = rows[0];
    const auto col = [&](const char* name) {
      return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    for (size_t r = 1; r < rows.size(); ++r)
      if (rows[r][col("_NAME_")] == "CL6") {
        EXPECT_EQ(rows[r][col("_FREQ_")], "2");
        values = {std::atof(rows[r][col("_HEIGHT_")].c_str()), std::atof(rows[r][col("_RMSSTD_")].c_str())};
      }
    return values;
  };
  qor::test::ExpectRel(first_join("method=single")[1], std::sqrt(0.5 / 2), 1e-14);
  qor::test::ExpectRel(first_join("method=single dim=1")[1], std::sqrt(0.5), 1e-14);
  qor::test::ExpectRel(first_join("method=single dim=3")[1], std::sqrt(0.5 / 3), 1e-14);
  const double logW = 14 * std::log(0.5 / 2);
  qor::test::ExpectRel(first_join("method=eml")[0], 2 * 2 * std::log(2.0) - logW, 1e-13);
  qor::test::ExpectRel(first_join("method=eml penalty=0.5")[0], 0.5 * 2 * std::log(2.0) - logW, 1e-13);
  qor::test::ExpectRel(first_join("method=eml penalty=0")[0], -logW, 1e-13);
}

// Two equal smallest distances: the join is marked, the ties are counted
// (warning 35, code 4) and the tree is kept; with NOTIE nothing is marked.
TEST_F(hgrp_options_e2e, TiesAreMarkedAndCounted) {
  const std::string data = "data t;\n  input x @@;\n  datalines;\n0 1 2 10\n;\nrun;\n";
  EXPECT_EQ(Code(data + "proc hiergrp data=t method=single outtree=tr; run;\n"), 4);
  EXPECT_TRUE(Logged(303, 35));
  // The step's end is logged as a warning, not as an error.
  EXPECT_TRUE(Logged(100, 6));
  EXPECT_FALSE(Logged(100, 2));
  const nlohmann::json* t = Table("ClusterHistory");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(*t, 0, "Tie"), "T");
  // Of the equal distances the earlier cluster in the list wins.
  EXPECT_EQ(Tree("tr.csv").at("OB1").parent, "CL3");
  EXPECT_EQ(Tree("tr.csv").at("OB2").parent, "CL3");
  EXPECT_EQ(Run(data + "proc hiergrp data=t method=single notie outtree=tr; run;\n"), 0);
  EXPECT_FALSE(Logged(303, 35));
}

// Points on a grid, where several pairs share the smallest distance and the
// order of the tied joins changes the later heights: the joins and heights
// of each method against the recurrences written out in R with the same tie
// rule (tests/reference/hiergrp_ties.R).
TEST_F(hgrp_options_e2e, TiedJoinsFollowTheListOrder) {
  struct Join {
    const char* j1;
    const char* j2;
    double height;
  };
  struct TieCase {
    const char* method;
    std::vector<Join> joins;  // from 9 clusters down to 1
  };
  const TieCase cases[] = {
      {"complete",
       {{"a", "b", 1}, {"c", "d", 1}, {"e", "f", 1}, {"h", "i", 1}, {"CL9", "CL8", 1.4142135623730951},
        {"CL7", "g", 1.4142135623730951}, {"CL5", "CL4", 4.1231056256176606}, {"CL6", "j", 4.4721359549995796},
        {"CL3", "CL2", 12.727922061357855}}},
      {"flexible",
       {{"a", "b", 1}, {"c", "d", 1}, {"e", "f", 1}, {"h", "i", 1}, {"CL7", "g", 1.2588834764831844},
        {"CL9", "CL8", 1.3236043456039805}, {"CL6", "j", 4.7985545190397305}, {"CL4", "CL5", 4.9460289343335209},
        {"CL2", "CL3", 19.719457007473864}}},
      {"mcquitty",
       {{"a", "b", 1}, {"c", "d", 1}, {"e", "f", 1}, {"h", "i", 1}, {"CL9", "CL8", 1.2071067811865475},
        {"CL7", "g", 1.2071067811865475}, {"CL5", "CL4", 2.8425262624244096}, {"CL6", "j", 4.0388436152317846},
        {"CL3", "CL2", 9.2047150930257757}}},
      {"median",
       {{"a", "b", 1}, {"c", "d", 1}, {"CL9", "CL8", 1}, {"e", "f", 1}, {"h", "i", 1},
        {"CL6", "g", 1.1180339887498949}, {"CL7", "CL4", 2.75}, {"CL5", "j", 4.0311288741492746},
        {"CL3", "CL2", 9.1147202370670701}}},
  };
  const std::string data =
      "data pts;\n  input id $ x y @@;\n  datalines;\n"
      "a 0 0 b 1 0 c 0 1 d 1 1 e 3 0 f 4 0 g 3 1 h 7 5 i 7 6 j 9 9\n;\nrun;\n";
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Code(data + "proc hiergrp data=pts nonorm method=" + c.method + ";\n  var x y;\n  id id;\nrun;\n"), 4)
        << Log();
    EXPECT_TRUE(Logged(303, 35));
    const nlohmann::json* t = Table("ClusterHistory");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), c.joins.size());
    for (size_t k = 0; k < c.joins.size(); ++k) {
      EXPECT_EQ(Text(*t, k, "Idj1"), c.joins[k].j1) << k;
      EXPECT_EQ(Text(*t, k, "Idj2"), c.joins[k].j2) << k;
      EXPECT_NEAR(Num(*t, k, "Distance"), c.joins[k].height, 1e-13 * c.joins[k].height) << k;
    }
  }
}

}  // namespace

namespace {

// The example programs run cleanly.
TEST_F(hgrp_options_e2e, ExamplesRun) {
  for (const char* name : {"hiergrp_ward", "hiergrp_density", "hiergrp_distance"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run(Read(std::string(QOR_SOURCE_DIR "/examples/") + name + ".qor")), 0) << Log();
    EXPECT_EQ(TableCount("ClusterHistory"), 1);
  }
}

}  // namespace

namespace {

// A memory budget that refuses the distance matrix: the rows and then the
// matrix go to utility files (note 99), and the tree is the same.
TEST_F(hgrp_options_e2e, DistanceMatrixOnFileGivesTheSameTree) {
  std::string prog = "data p;\n  input x y;\n  datalines;\n";
  unsigned s = 5;
  for (int i = 0; i < 300; ++i) {
    s = s * 1103515245u + 12345u;
    prog += qor::test::Digits((s >> 8) % 100000 / 1000.0) + " ";
    s = s * 1103515245u + 12345u;
    prog += qor::test::Digits((s >> 8) % 100000 / 1000.0) + "\n";
  }
  prog += ";\nrun;\n";
  // Every recurrence of the engine with distance updates, with and without
  // the tie test; the budget holds the new values of a few joins only, so
  // they reach the rows on file in many passes.
  for (const char* method : {"complete notie", "single", "average nosquare", "ward nosquare notie", "centroid nosquare",
                             "median notie", "mcquitty", "flexible beta=-0.5"}) {
    SCOPED_TRACE(method);
    const std::string step = prog + "proc hiergrp data=p noprint outtree=t method=" + method + ";\nrun;\n";
    ASSERT_EQ(Run(step), 0) << Log();
    const std::string inMemory = Work("t.csv");
    ASSERT_EQ(Run(step, "--option MEMSIZE=150K"), 0) << Log();
    EXPECT_TRUE(Logged(303, 99));
    EXPECT_EQ(Work("t.csv"), inMemory);
  }
}

// A COPY variable that the tree data set already holds (a VAR variable,
// written under its own name) is copied under a name of its own, with a
// note (102/22): the step ends well and replaces the earlier tree (it used
// to fail as a host service's failure, 255, and write nothing).
TEST_F(hgrp_options_e2e, CopyOfAVarVariableGetsANameOfItsOwn) {
  const std::string before = "proc hiergrp data=pts method=single outtree=t noprint; var x y; run;\n";
  const struct {
    const char* copy;
    const char* name;    // the copy's name in the tree
    size_t column;       // its column
  } cases[] = {{"copy x;", "x2", 0}, {"copy c y;", "y2", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    const int code = Code(std::string(kPoints) + before + "proc hiergrp data=pts method=ward outtree=t noprint; var x y; " +
                          c.copy + " run;\n");
    EXPECT_EQ(code, 0) << Log();
    EXPECT_TRUE(Logged(102, 22)) << Log();
    const auto t = Csv("t.csv");
    ASSERT_GT(t.size(), 1u);
    const auto at = std::find(t[0].begin(), t[0].end(), c.name);
    ASSERT_NE(at, t[0].end()) << Work("t.csv");
    // The copy holds the first observation's raw value.
    EXPECT_EQ(t[1][static_cast<size_t>(at - t[0].begin())], c.column == 0 ? "1" : "2") << Work("t.csv");
  }
}

}  // namespace
