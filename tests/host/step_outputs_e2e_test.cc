// What a procedure step leaves in the work folder and tells the user about
// its output data sets, through qor: a step that fails after its last BY
// group keeps the other groups' output with a warning, a step stopped early
// replaces nothing, a MAKE request that finds no table says so, and so
// does an OUTPUT keyword given a second name. Every name a step makes
// keeps to the one name rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/lib/qor_run.h"

namespace {

class step_outputs_e2e : public qor::test::QorRun {};

// Earlier data sets of the names the step writes, to see whether they are
// replaced.
const char* const kEarlier =
    "data est; input old; datalines;\n1\n;\nrun;\n"
    "data o; input old; datalines;\n1\n;\nrun;\n";

// Three BY groups; the third has no usable lifetime (TIMEFIT) and is passed
// over, so the step ends with a failing code after the other two were
// fitted: their estimates and predictions are written, each data set with a
// warning that it may be incomplete. A DOSRES group whose response has one
// level is set aside with a WARNING: the step ends with 4 and writes the
// other groups' output as a whole. A BY variable the data set does not have
// stops the step before any group: the earlier data sets stay.
TEST_F(step_outputs_e2e, FailedByGroupKeepsTheOtherGroupsOutput) {
  const std::string life =
      "data d; input set temp time cens; datalines;\n"
      "1 150 8064 0\n1 150 1764 1\n1 170 1440 1\n1 170 5448 0\n1 190 408 1\n1 190 1344 1\n1 220 408 1\n"
      "1 220 504 1\n2 150 7000 0\n2 150 1500 1\n2 170 1400 1\n2 170 5000 0\n2 190 500 1\n2 190 1300 1\n"
      "2 220 400 1\n2 220 600 1\n3 150 -1 1\n;\nrun;\n";
  const std::string dose =
      "data d; input set dose y $; datalines;\n"
      "1 1 alive\n1 2 alive\n1 3 dead\n1 4 alive\n1 5 dead\n1 1 alive\n1 2 dead\n1 3 dead\n1 4 alive\n1 5 dead\n"
      "2 1 alive\n2 2 alive\n2 3 alive\n2 4 dead\n2 5 dead\n2 1 alive\n2 2 dead\n2 3 alive\n2 4 dead\n2 5 dead\n"
      "3 1 dead\n3 2 dead\n3 3 dead\n;\nrun;\n";
  struct Case {
    const char* what;
    std::string program;
    int status;       // qor's exit status
    bool replaced;    // est and o hold the groups' output
    bool incomplete;  // each with the warning that it may be incomplete
  } cases[] = {
      {"TIMEFIT, a group without usable data",
       life + "proc timefit data=d outest=est noprint; by set; model time*cens(0) = temp;\n"
              "  output out=o p=pred;\nrun;\n",
       1, true, true},
      {"DOSRES, a group whose response has one level",
       dose + "proc dosres data=d outest=est noprint; by set; class y; model y = dose / d=logistic;\n"
              "  output out=o p=prob;\nrun;\n",
       4, true, false},
      {"TIMEFIT stopped before its first group",
       life + "proc timefit data=d outest=est noprint; by nosuch; model time*cens(0) = temp;\n"
              "  output out=o p=pred;\nrun;\n",
       255, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(std::string(kEarlier) + c.program), c.status) << Log();
    EXPECT_EQ(Logged(102, 17), c.incomplete) << Log();
    const auto est = Csv("est.csv");
    const auto o = Csv("o.csv");
    ASSERT_FALSE(est.empty());
    ASSERT_FALSE(o.empty());
    if (!c.replaced) {
      EXPECT_EQ(est[0][0], "old");
      EXPECT_EQ(o[0][0], "old");
      continue;
    }
    // One estimates row for each fitted group (the BY variable last), a
    // prediction for each of their observations, nothing of the third group.
    ASSERT_EQ(est.size(), 3u);
    EXPECT_EQ(est[1].back(), "1");
    EXPECT_EQ(est[2].back(), "2");
    ASSERT_EQ(o.size(), 21u - (c.status == 1 ? 4u : 0u));
    for (size_t r = 1; r < o.size(); ++r) EXPECT_NE(o[r][0], "3");
  }
}

// A MAKE statement naming a table the step never makes gets a warning with
// the table's and the data set's names at the step's end, and the step the
// warnings code; one whose table is made writes it and gets none.
TEST_F(step_outputs_e2e, MakeOfATableNeverMadeIsWarned) {
  const std::string data = "data a; input x y; datalines;\n1 2\n2 3.9\n3 6.2\n4 7.7\n5 9\n;\nrun;\n";
  struct Case {
    const char* make;
    bool warned;
  } cases[] = {
      {"make 'Nope' out=pe;", true},
      {"make 'ParameterEstimates' out=pe;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    ASSERT_EQ(Run(data + "proc famlin data=a; model y = x; " + c.make + " run;\n"), c.warned ? 4 : 0) << Log();
    EXPECT_EQ(Logged(100, 71), c.warned) << Log();
    if (c.warned) {
      EXPECT_NE(Log().find("WARNING: The step made no table NOPE, which a MAKE statement names: the data set "
                           "WORK.PE was not made."),
                std::string::npos)
          << Log();
      EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "pe.csv"));
    } else {
      EXPECT_EQ(Csv("pe.csv").size(), 4u);  // intercept, x, scale
    }
  }
}

// An OUTPUT keyword that names one variable, given twice, keeps its first
// name and says that the second is ignored (101/18); different keywords
// each get their variable and no warning.
TEST_F(step_outputs_e2e, OutputKeywordGivenTwiceIsWarned) {
  const std::string data = "data a; input x y; datalines;\n1 2\n2 3.9\n3 6.2\n4 7.7\n5 9\n;\nrun;\n";
  const std::string famlin = "proc famlin data=a; model y = x; ";
  const std::string kurv = "proc kurv data=a; parms b0=0 b1=1; model y = b0 + b1*x; ";
  struct Case {
    std::string program;
    bool warned;
    const char* header;  // of o.csv
  } cases[] = {
      {famlin + "output out=o p=pp p=qq; run;\n", true, "x,y,pp"},
      {famlin + "output out=o pred=pp xbeta=xb; run;\n", false, "x,y,pp,xb"},
      {kurv + "output out=o p=pp predicted=qq; run;\n", true, "x,y,pp"},
      {kurv + "output out=o p=pp r=rr; run;\n", false, "x,y,pp,rr"},
      {"proc timefit data=a; model y = x; output out=o xbeta=xb xbeta=qq; run;\n", true, "x,y,_PROB_,xb"},
      {"data b; input r n x; datalines;\n1 10 1\n4 10 2\n8 10 3\n;\nrun;\n"
       "proc dosres data=b; model r/n = x; output out=o p=pp prob=qq; run;\n", true, "r,n,x,pp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(Run(data + c.program), c.warned ? 4 : 0) << Log();
    EXPECT_EQ(Logged(101, 18), c.warned) << Log();
    if (c.warned) {
      EXPECT_NE(Log().find("qq is ignored"), std::string::npos) << Log();
    }
    EXPECT_EQ(Work("o.csv").substr(0, Work("o.csv").find('\n')), c.header);
  }
}

// A run without --json keeps no JSON copy of its tables: what it lists, the
// data sets its MAKE requests make from tables (per BY group too) and its
// exit status are those of the same run with --json, whose report has the
// tables.
TEST_F(step_outputs_e2e, RunWithoutJsonListsAndMakesTheSame) {
  const std::string data =
      "data a; input g x y; datalines;\n1 1 2\n1 2 3.9\n1 3 6.2\n1 4 7.7\n2 1 1\n2 2 2.5\n2 3 2.9\n2 4 4.4\n;\n"
      "run;\n";
  struct Case {
    const char* what;
    std::string program;
    int tables;  // ParameterEstimates tables of the last step in the --json report
  } cases[] = {
      {"one fit", "proc famlin data=a; model y = x; make 'ParameterEstimates' out=pe; run;\n", 1},
      {"BY groups", "proc famlin data=a; by g; model y = x; make 'ParameterEstimates' out=pe; run;\n", 2},
      {"two steps", "proc kurv data=a; parms b0=0 b1=1; model y = b0 + b1*x; run;\n"
                    "proc famlin data=a; model y = x; make 'ParameterEstimates' out=pe; run;\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(data + c.program), 0) << Log();
    EXPECT_EQ(TableCount("ParameterEstimates"), c.tables);
    const std::string listing = Listing();
    const std::string made = Work("pe.csv");
    ASSERT_FALSE(made.empty());
    std::filesystem::remove_all(dir_ / "work");
    const std::string cmd = qor::test::Runner() + " " + (dir_ / "prog.qor").string() + " --work " +
                            (dir_ / "work").string() + " >" + (dir_ / "stdout").string() + " 2>" +
                            (dir_ / "stderr").string();
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << Log();
    EXPECT_EQ(WEXITSTATUS(rc), 0) << Log();
    EXPECT_EQ(Listing(), listing);
    EXPECT_EQ(Work("pe.csv"), made);
  }
}

// Every name the system makes keeps to one rule, wherever it comes from: a
// variable name has at most 32 characters, 8 under VALIDVARNAME=V6, a data
// set name at most 32; a longer one is refused with 100/73 (100/75 for a
// data set) and the step makes nothing, never a name cut short. N stands
// for the name; the output data set is o.
TEST_F(step_outputs_e2e, NamesKeepToOneRuleInEveryPlace) {
  const std::string data = "data d; input x y @@; datalines;\n1 2.1 2 3.9 3 6.2 4 7.8 5 10.1 6 12.2\n;\nrun;\n";
  const struct {
    const char* place;
    const char* program;
    bool dataset;   // N names a data set (32 characters under either rule)
    bool in_output;  // N is a variable of o
  } cases[] = {
      {"FAMLIN OUTPUT", "proc famlin data=d; model y = x; output out=o pred=N; run;", false, true},
      {"LMF OUTPUT", "proc lmf data=d; model y = x; output out=o p=N; run;", false, true},
      {"KURV PARMS and OUTEST=", "proc kurv data=d outest=o; parms a=0 N=1; model y = a + N*x; run;", false, true},
      {"the statements of a procedure's program",
       "proc kurv data=d; parms a=0 b=1; N = b*x; model y = a + N; output out=o p=yhat; run;", false, false},
      {"a procedure's output data set", "proc famlin data=d; model y = x; output out=N pred=p; run;", true, false},
      {"the DATA statement", "data N; input x; datalines;\n1\n;\nrun;", true, false},
  };
  auto fill = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find('N')) != std::string::npos;) text.replace(at, 1, name);
    return text;
  };
  for (const char* rule : {"V7", "V6"})
    for (const auto& c : cases) {
      const size_t most = c.dataset || std::string(rule) == "V7" ? 32 : 8;
      for (const size_t length : {most, most + 1}) {
        const std::string name = "n" + std::string(length - 1, 'm');
        SCOPED_TRACE(std::string(c.place) + " under " + rule + ", " + std::to_string(length) + " characters");
        std::filesystem::remove_all(dir_ / "work");
        const int rc = Run("options validvarname=" + std::string(rule) + ";\n" + data + fill(c.program, name) + "\n");
        if (length == most) {
          ASSERT_EQ(rc, 0) << Log();
          // Data sets are written under their lower-case names.
          const std::string csv = Work((c.dataset ? name : std::string("o")) + ".csv");
          EXPECT_FALSE(csv.empty());
          if (c.in_output) {
            EXPECT_NE(csv.substr(0, csv.find('\n')).find(name), std::string::npos) << csv.substr(0, 200);
          }
          continue;
        }
        EXPECT_EQ(rc, 255) << Log();
        const std::string said = c.dataset
            ? "ERROR: The data set name " + name + " is longer than 32 characters"
            : "ERROR: The name " + name + " is longer than " + std::to_string(most) +
                  " characters, the most a variable name may have under VALIDVARNAME=" + rule + ".";
        EXPECT_NE(Log().find(said), std::string::npos) << Log();
        EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o.csv"));
        EXPECT_EQ(Log().find(name.substr(0, most) + ","), std::string::npos);
      }
    }
}

// One step that names a data set for two of its outputs would keep only
// one of them: the second naming is refused with an ERROR that says where
// the first was, the step ends, and the data set of that name made before
// stays as it was. A later RUN group may write an output an earlier group
// wrote.
TEST_F(step_outputs_e2e, ADataSetNamedForTwoOutputsOfOneStepIsRefused) {
  const std::string data =
      "data d; input x y g; datalines;\n1 2.1 1\n2 3.9 1\n3 6.2 1\n4 7.8 2\n5 10.1 2\n6 12.2 2\n7 13.0 2\n;\nrun;\n"
      "data o; input old; datalines;\n1\n;\nrun;\n";
  const struct {
    const char* proc;
    const char* step;
    int first_column;  // where the first naming of o is, on the step's line
  } cases[] = {
      {"KURV", "proc kurv data=d outest=o; parms a=1 b=0; model y = a*x + b; output out=o p=pred; run;", 25},
      {"LMF", "proc lmf data=d outstat=o; class g; model y = x g; output out=o p=pred; run;", 25},
      {"TIMEFIT", "proc timefit data=d outest=o; model y = x; output out=o p=pp; run;", 28},
      {"DOSRES", "proc dosres data=d outest=o; model g = x; output out=o p=pp; run;", 27},
      {"REMLA", "proc remla data=d; class g; model y = x / outp=o outpm=o; random g; run;", 48},
      {"SEMRA", "proc semra data=d outest=o outram=o; lineqs y = b x + e1; std e1 = v; run;", 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    Run(data + c.step + "\n");
    EXPECT_NE(Step()["exit"], 0) << Log();
    EXPECT_TRUE(Logged(101, 23)) << Log();
    EXPECT_NE(Log().find("WORK.O is named for a second output of this step (the first at line 15, column " +
                         std::to_string(c.first_column) + ")"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Work("o.csv"), "old\n1\n");
  }
  // RUN groups: the second writes the output again.
  ASSERT_EQ(Run(data + "proc lmf data=d; class g; model y = x g; output out=o p=pred; run;\n"
                       "output out=o r=res; run; quit;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(101, 23));
  EXPECT_NE(Work("o.csv").find("res"), std::string::npos);
}

}  // namespace
