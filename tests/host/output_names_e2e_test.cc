// Names of the variables a step writes: a name the procedure makes that is
// already taken in the data set (by a copied input variable, a BY or CLASS
// variable, a parameter, another statistic) gets a unique name with a note,
// and a statistic the statements name is left out with a warning; the step
// keeps its tables and data sets. MAKE data sets keep to the same rule, keep
// every BY group's texts whole and carry the BY variables.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/host/written_names.h"

namespace qor::test {
namespace {

class output_names_e2e : public WrittenNames {
 protected:
  static std::string With(std::string program, const std::string& name) {
    for (size_t at; (at = program.find("#N")) != std::string::npos;) program.replace(at, 2, name);
    return program;
  }
};

const std::string kLine = "data d; input x y @@; datalines;\n1 2.1 2 3.9 3 6.2 4 7.8 5 10.1 6 12.2\n;\nrun;\n";
const std::string kGroups =
    "data d; input g $ x #N @@; datalines;\n"
    "a 1 2.1 a 2 3.9 a 3 6.2 b 1 2.8 b 2 4.9 b 3 7.2 c 1 1.8 c 2 3.5 c 3 5.6 a 2 3.0 b 3 6.6 c 1 2.0\n;\nrun;\n";
const std::string kCounts = "data d; input #N $ x y @@; datalines;\n"
                            "a 1 2 a 2 3 b 3 5 b 4 4 c 5 7 c 6 9 a 2 2 b 3 6 c 4 8\n;\nrun;\n";

// Each program is run with a neutral name where #N stands and then with a
// name the procedure writes: the second run ends with 0 or 4 and writes the
// same tables and data sets, each value under its own name. These steps
// used to fail (mostly as a host-service failure, 255), losing every data
// set and sometimes every table.
TEST_F(output_names_e2e, ANameTheProcedureWritesIsNamedUniquely) {
  const struct {
    const char* what;
    std::string program;
    const char* name;
    int set, number;  // the message that says so
  } cases[] = {
      {"KURV, a parameter named like an OUTEST= statistic",
       kLine + "proc kurv data=d outest=e; parms #N=1 b=0; model y = #N*x + b; run;\n", "_SSE_", 102, 22},
      {"REMLA, a response named like an OUTP= statistic",
       kGroups + "proc remla data=d; class g; model #N = x / solution outp=op; random g;\n"
                 "  make 'SolutionF' out=sf; run;\n",
       "Pred", 102, 22},
      {"RANCURV, a response named like a PREDICT statistic",
       std::string("data d; input x #N @@; datalines;\n1 2.1 2 3.9 3 6.2 4 7.8 5 10.1 6 12.2 7 13.8 8 16.1\n;\nrun;\n") +
           "proc rancurv data=d; parms b0=0 b1=2 s2=1; mu = b0 + b1*x; model #N ~ normal(mu, s2);\n"
           "  predict mu out=p1; run;\n",
       "Pred", 102, 22},
      {"SEMRA, a parameter named like an OUTEST= variable",
       "data d; input x1 x2 x3 @@; datalines;\n1 2 3 2 3 5 3 5 6 4 4 8 5 7 9 6 6 11 7 9 13 8 8 15 9 11 17 10 12 19\n;\n"
       "run;\nproc semra data=d outest=oe; lineqs x3 = #N x1 + b2 x2 + e1; std e1 = ve; run;\n",
       "_ITER_", 102, 22},
      {"TABFIT, a POPULATION variable named like an OUT= statistic",
       "data d; input #N $ y $ n @@; datalines;\na yes 10 a no 20 b yes 15 b no 12 c yes 7 c no 25\n;\nrun;\n"
       "proc tabfit data=d; weight n; population #N; model y = #N / ml; response / out=o outest=e; run;\n",
       "_PRED_", 102, 22},
      {"LMF, a CLASS variable named like an LSMEANS OUT= statistic",
       kCounts + "proc lmf data=d; class #N; model y = #N x; lsmeans #N / out=ls; output out=o p=p; run;\n", "LSMEAN",
       102, 22},
      {"LMF, a dependent named like an OUTSTAT= variable",
       std::string("data d; input g $ y #N @@; datalines;\na 1 2 a 2 1 b 3 5 b 5 4 c 6 8 c 7 6\n;\nrun;\n") +
           "proc lmf data=d outstat=os; class g; model y #N = g; manova h=g; output out=o p=p1 p2; run;\n",
       "_SOURCE_", 102, 22},
      {"HIERGRP, a COPY variable named like a tree variable",
       "data d; input x y #N @@; datalines;\n1 2 1 2 3 2 5 6 3 6 7 4 10 1 5\n;\nrun;\n"
       "proc hiergrp data=d method=single outtree=t noprint; var x y; copy #N; run;\n",
       "_HEIGHT_", 102, 22},
      {"LMF, two OUTPUT statistics given one name",
       kLine + "proc lmf data=d; model y = x; output out=o p=a r=#N; run;\n", "a", 102, 21},
      {"FAMLIN, an OUTPUT statistic named like an input variable",
       kLine + "proc famlin data=d; model y = x; output out=o pred=p xbeta=#N; make 'ParameterEstimates' out=pe;\n"
               "run;\n",
       "x", 102, 21},
      {"REMLA MAKE, a CLASS variable named like a column of the table",
       kCounts + "proc remla data=d; class #N; model y = #N x / solution; lsmeans #N / diff;\n"
                 "  make 'SolutionF' out=sf; make 'LSMeans' out=lsm; make 'Diffs' out=df; run;\n",
       "Estimate", 102, 22},
      {"REMLA MAKE, a CLASS variable named Effect",
       kCounts + "proc remla data=d; class #N; model y = #N x / solution; lsmeans #N / diff;\n"
                 "  make 'SolutionF' out=sf; make 'LSMeans' out=lsm; make 'Diffs' out=df; run;\n",
       "Effect", 102, 22},
      {"FAMLIN MAKE, a CLASS variable named like a column of the table",
       kCounts + "proc famlin data=d; class #N; model y = #N x / dist=poisson; lsmeans #N / diff;\n"
                 "  make 'LSMeans' out=lsm; make 'LSMeanDiffs' out=lsd; run;\n",
       "StdErr", 102, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outputs base = RunAll(With(c.program, "zqx"));
    const Outputs got = RunAll(With(c.program, c.name));
    EXPECT_EQ(Compare(base, got, "zqx", c.name), "") << got.log;
    EXPECT_TRUE(Logged(c.set, c.number)) << got.log;
  }
}

// An OUTPUT statistic named like a variable copied from the input, of its
// type or another, is left out with a warning: the input's values stay
// under the name, and the data set is written (the step used to fail and
// write nothing).
TEST_F(output_names_e2e, AStatisticTheUserNamesLikeAnInputVariableIsLeftOut) {
  const std::string data = "data d; input y x g $; datalines;\n1 2 a\n3 4 b\n5 5 a\n7 9 b\n2 3 c\n4 4 c\n;\nrun;\n";
  for (const char* output : {"p=x", "r=g"}) {
    SCOPED_TRACE(output);
    ASSERT_EQ(Run(data + "proc lmf data=d; class g; model y = g x; output out=o " + output + " stdp=s; run; quit;\n"),
              4)
        << Log();
    EXPECT_TRUE(Logged(102, 21)) << Log();
    const auto o = CsvCells("o.csv");
    ASSERT_EQ(o.size(), 7u);
    EXPECT_EQ(o[0], (std::vector<std::string>{"y", "x", "g", "s"}));
    EXPECT_EQ(o[4][1], "9");
    EXPECT_EQ(o[4][2], "b");
  }
}

// The names of MAKE data sets keep to the rule of every name a step makes:
// under VALIDVARNAME=V6 they are shortened to 8 characters and made unique,
// as OUTP= names are; otherwise a difference's "_" + CLASS name is cut to
// 32 characters. No two variables of a data set share a name.
TEST_F(output_names_e2e, MakeDataSetsKeepToTheNameRule) {
  const std::string c32 = "seed_treatment_class_variable_xy";
  const struct {
    const char* what;
    std::string options;
    std::string klass;
    size_t longest;
  } cases[] = {
      {"VALIDVARNAME=V6", "options validvarname=v6;\n", "s", 8},
      {"a CLASS name of 32 characters", "", c32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program =
        c.options + With(kCounts, c.klass) + "proc remla data=d; class " + c.klass + "; model y = " + c.klass +
        " x / outp=op; lsmeans " + c.klass + " / diff;\n  make 'LSMeans' out=lsm; make 'Diffs' out=df; run;\n"
        "proc famlin data=d; class " + c.klass + "; model y = " + c.klass + " x / dist=poisson; lsmeans " + c.klass +
        " / diff;\n  make 'LSMeanDiffs' out=lsd; run;\n";
    ASSERT_EQ(Run(program), 0) << Log();
    EXPECT_TRUE(Logged(100, 76)) << Log();
    for (const char* file : {"op.csv", "lsm.csv", "df.csv", "lsd.csv"}) {
      SCOPED_TRACE(file);
      const auto rows = CsvCells(file);
      ASSERT_GT(rows.size(), 1u);
      std::set<std::string> names;
      for (const std::string& n : rows[0]) {
        EXPECT_LE(n.size(), c.longest) << n;
        EXPECT_TRUE(names.insert(Upper(n)).second) << n << " twice";
      }
    }
  }
}

// MAKE under BY: each group's texts are whole (the first group's lengths
// used to cut the later ones: "a b c" written "a b", subjects 123456 and
// 124568 both "1"), and each row carries its group's BY values.
TEST_F(output_names_e2e, MakeUnderByKeepsEveryGroupsTextsAndItsByValues) {
  const std::string data =
      "data d; input grp $ s $ x y @@; datalines;\n"
      "g1 a 1 2.1 g1 a 2 3.9 g1 b 3 6.2 g1 b 4 7.8 g1 a 5 10.1 g1 b 6 12.2\n"
      "g2 abcdef 1 2.3 g2 abcdef 2 4.1 g2 ghijklmn 3 6.0 g2 ghijklmn 4 8.4 g2 abcdef 5 9.9 g2 ghijklmn 6 12.5\n;\n"
      "run;\n";
  const struct {
    const char* what;
    std::string program;
    const char* level;  // the column of the levels
  } cases[] = {
      {"REMLA", "proc remla data=d; by grp; class s; model y = s x / solution; make 'SolutionF' out=m; run;\n", "s"},
      {"FAMLIN", "proc famlin data=d; by grp; class s; model y = s x; make 'ParameterEstimates' out=m; run;\n",
       "Level1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(data + c.program), 0) << Log();
    const auto rows = CsvCells("m.csv");
    ASSERT_GT(rows.size(), 1u);
    ASSERT_EQ(rows[0][0], "grp");
    const auto s = std::find(rows[0].begin(), rows[0].end(), c.level) - rows[0].begin();
    ASSERT_LT(static_cast<size_t>(s), rows[0].size());
    std::set<std::string> levels[2];
    for (size_t r = 1; r < rows.size(); ++r) {
      ASSERT_TRUE(rows[r][0] == "g1" || rows[r][0] == "g2") << rows[r][0];
      if (!rows[r][static_cast<size_t>(s)].empty()) levels[rows[r][0] == "g2"].insert(rows[r][static_cast<size_t>(s)]);
    }
    EXPECT_EQ(levels[0], (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(levels[1], (std::set<std::string>{"abcdef", "ghijklmn"}));
  }
}

}  // namespace
}  // namespace qor::test
