// Where a step ends and what ends with it: RUN ends the step of a procedure
// without RUN groups, and a statement after it is refused alone; the RUN
// groups of LMF, JOVRA and TABFIT run at each RUN and end at QUIT; RUN
// CANCEL cancels a step or a RUN group; OPTIONS inside a step is taken where
// it stands; DATA _NULL_ makes no data set; a statement word followed by
// '=' is an assignment; a step's data sets are written all or none.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

class step_bounds_e2e : public QorRun {
 protected:
  bool Exists(const std::string& file) const { return std::filesystem::exists(dir_ / "work" / file); }
  // The index of the first step named `proc` in the report, or -1.
  int StepOf(const std::string& proc) const {
    const auto& steps = json_["steps"];
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i]["proc"] == proc) return static_cast<int>(i);
    return -1;
  }
};

const std::string kLine =
    "data d; input x y z s @@; datalines;\n"
    "1 2.1 1 1 2 3.9 0 2 3 6.2 1 1 4 7.8 0 2 5 10.1 1 1 6 12.2 0 2 7 13.8 1 1 8 16.3 0 2\n;\nrun;\n";

// A procedure without RUN groups runs at its RUN: a statement after the
// RUN (here one of the procedure's own statements, which the procedure
// used to take into the step already run, adding an OUTPUT data set to the
// fit, replacing its model, or failing the step and losing its data sets)
// is refused alone (100/34), and the step keeps its results.
TEST_F(step_bounds_e2e, RunEndsTheStepOfAProcedureWithoutRunGroups) {
  const struct {
    const char* proc;
    std::string step;   // up to and with its RUN, writing `written`
    const char* written;
    const char* stray;  // the statement after the RUN
  } cases[] = {
      {"KURV", "proc kurv data=d outest=e; parms b0=0 b1=1; model y = b0 + b1*x; run;", "e.csv",
       "output out=late p=p;"},
      {"KURV", "proc kurv data=d outest=e; parms b0=0 b1=1; model y = b0 + b1*x; run;", "e.csv", "direct x;"},
      {"FAMLIN", "proc famlin data=d; model y = x; output out=o pred=p; run;", "o.csv", "output out=late pred=p;"},
      {"REMLA", "proc remla data=d; class s; model y = x / outp=op; random s; run;", "op.csv",
       "model y = / outp=late;"},
      {"TIMEFIT", "proc timefit data=d outest=e; model y*z(0) = x; run;", "e.csv", "output out=late p=p;"},
      {"DOSRES", "proc dosres data=d outest=e; class z; model z = x; run;", "e.csv", "output out=late p=p;"},
      {"HIERGRP", "proc hiergrp data=d method=average outtree=t; var x y; run;", "t.csv", "id zz;"},
      {"SEMRA", "proc semra data=d outest=oe; lineqs y = b1 x + e1; std e1 = ve; run;", "oe.csv",
       "var x y;"},
      {"RANCURV",
       "proc rancurv data=d; parms b0=0 b1=2 s2=1; model y ~ normal(b0 + b1*x, s2); predict b0 + b1*x out=p1; run;",
       "p1.csv", "predict b0 out=late;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    std::filesystem::remove_all(dir_ / "work");
    Run(kLine + c.step + "\n" + c.stray + "\nrun;\n");
    const int proc = StepOf(c.proc);
    ASSERT_EQ(proc, 1) << Log();
    const int code = Step(proc)["exit"];
    EXPECT_TRUE(code == 0 || code == 4) << Log();
    EXPECT_TRUE(Exists(c.written)) << Log();
    EXPECT_FALSE(Exists("late.csv")) << Log();
    // The stray statement is a step of its own, refused with 100/34, which
    // says it once: no closing line repeats the failure.
    ASSERT_EQ(json_["steps"].size(), 3u) << Log();
    EXPECT_TRUE(Logged(100, 34, 2)) << Log();
    EXPECT_FALSE(Logged(100, 2, 2)) << Log();
    EXPECT_EQ(Step(2)["exit"], 2000);
  }
}

// LMF, JOVRA and TABFIT have RUN groups: each RUN runs the statements
// given since the last one, the step goes on after it, and QUIT ends it; a
// statement after QUIT is refused alone.
TEST_F(step_bounds_e2e, RunRunsARunGroupAndQuitEndsTheStep) {
  const struct {
    const char* proc;
    std::string step;  // its second RUN group makes the table `made`
    const char* made;
  } cases[] = {
      {"LMF", "proc lmf data=d; model y = x; run;\noutput out=late p=p; run;\nquit;", nullptr},
      {"JOVRA", "proc jovra data=d; class s; model y = s; run;\nmeans s; run;\nquit;", "Means"},
      {"TABFIT", "proc tabfit data=d; model z = s; run;\nresponse / out=late; run;\nquit;", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    std::filesystem::remove_all(dir_ / "work");
    Run(kLine + c.step + "\nbogus;\n");
    ASSERT_EQ(StepOf(c.proc), 1) << Log();
    EXPECT_EQ(Step(1)["exit"], 0) << Log();
    if (c.made != nullptr)
      EXPECT_NE(Table(c.made, 0, 1), nullptr) << Log();
    else
      EXPECT_TRUE(Exists("late.csv")) << Log();
    ASSERT_EQ(json_["steps"].size(), 3u) << Log();
    EXPECT_TRUE(Logged(100, 34, 2)) << Log();
  }
}

// RUN CANCEL cancels the step (or, in a procedure with RUN groups, the
// statements of its RUN group) with a NOTE that says so: nothing of it
// runs and no data set is replaced. It used to be taken as RUN.
TEST_F(step_bounds_e2e, RunCancelCancelsWhatItEnds) {
  Write("f.csv", "x\n1\n2\n");
  const struct {
    const char* what;
    std::string program;
    int note;                         // 78 a step, 79 a RUN group
    std::vector<const char*> kept;    // data sets written
    std::vector<const char*> absent;  // data sets not written
  } cases[] = {
      {"a DATA step", "data c; infile 'f.csv' dsd firstobs=2; input x; run cancel;", 78, {}, {"c.csv"}},
      {"a DATA step its data lines end", "data c; input x;\ndatalines;\n1\n;\nrun cancel;", 78, {}, {"c.csv"}},
      {"a KURV step", "proc kurv data=d outest=e; parms b0=0 b1=1; model y = b0 + b1*x; run cancel;", 78, {},
       {"e.csv"}},
      {"an LMF step", "proc lmf data=d; model y = x; output out=o1 p=p; run cancel; quit;", 78, {}, {"o1.csv"}},
      {"an LMF RUN group",
       "proc lmf data=d; model y = x; output out=o1 p=p; run; output out=o2 r=r; run cancel; quit;", 79, {"o1.csv"},
       {"o2.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "work");
    EXPECT_EQ(Run(kLine + c.program + "\n"), 0) << Log();
    EXPECT_TRUE(Logged(100, c.note, 1)) << Log();
    for (const char* f : c.kept) EXPECT_TRUE(Exists(f)) << f;
    for (const char* f : c.absent) EXPECT_FALSE(Exists(f)) << f;
  }
  // A RUN after the data lines has run the step: a RUN CANCEL after that
  // has nothing left to cancel.
  std::filesystem::remove_all(dir_ / "work");
  EXPECT_EQ(Run("data c; input x;\ndatalines;\n1\n;\nrun;\nrun cancel;\n"), 0) << Log();
  EXPECT_TRUE(Exists("c.csv"));
  EXPECT_FALSE(Logged(100, 78)) << Log();
}

// OPTIONS is global: written inside a step it is taken where it stands, as
// a step of its own before the step around it (which it affects), and the
// step goes on; a bad option fails the OPTIONS statement alone. The
// statement used to end the step, every later statement of it failing.
TEST_F(step_bounds_e2e, OptionsInsideAStepIsTakenWhereItStands) {
  // Inside a PROC step, good and bad.
  for (const char* option : {"probsig=1", "nosuchoption=1"}) {
    SCOPED_TRACE(option);
    std::filesystem::remove_all(dir_ / "work");
    Run(kLine + "proc kurv data=d outest=e; parms b0=0 b1=1;\noptions " + option +
        ";\nmodel y = b0 + b1*x; run;\n");
    ASSERT_EQ(StepOf("OPTIONS"), 1) << Log();
    EXPECT_TRUE(Logged(100, 80, 1)) << Log();
    EXPECT_EQ(Step(1)["exit"], std::string(option) == "probsig=1" ? 0 : 2000) << Log();
    ASSERT_EQ(StepOf("KURV"), 2) << Log();
    EXPECT_EQ(Step(2)["exit"], 0) << Log();
    EXPECT_TRUE(Exists("e.csv")) << Log();
  }
  // Inside a DATA step it applies to that step: under V6 a name of nine
  // characters is refused.
  EXPECT_NE(Run("data a; options validvarname=v6; input longnamed; datalines;\n1\n;\n"), 0) << Log();
  EXPECT_TRUE(Logged(100, 73, 1)) << Log();
  EXPECT_FALSE(Exists("a.csv"));
}

// TITLE and FOOTNOTE are not carried out: the statement is set aside with a WARNING,
// between steps as inside one, and the step it stands in runs. It used to
// fail with an ERROR that said it was ignored (2000), and, inside a step,
// to fail that step.
TEST_F(step_bounds_e2e, TitleIsSetAsideWithAWarning) {
  EXPECT_EQ(Run(kLine + "title 'first';\nproc kurv data=d outest=e; footnote2 'in the step';\n"
                        "  parms b0=0 b1=1; model y = b0 + b1*x;\nrun;\n"),
            4)
      << Log();
  ASSERT_EQ(json_["steps"].size(), 4u) << Log();
  for (int k : {1, 2}) {
    EXPECT_EQ(Step(k)["exit"], 4) << Log();
    EXPECT_TRUE(Logged(100, 81, k)) << Log();
  }
  EXPECT_EQ(Step(3)["proc"], "KURV");
  EXPECT_EQ(Step(3)["exit"], 0) << Log();
  EXPECT_TRUE(Exists("e.csv"));
}

// RANCURV's BY groups must be sorted: NOTSORTED is refused by name (it
// used to be looked up as a variable, "not found").
TEST_F(step_bounds_e2e, RancurvRefusesNotsortedByName) {
  EXPECT_EQ(Run(kLine + "proc rancurv data=d; by s notsorted; parms b0=0 b1=2 s2=1;\n"
                        "  model y ~ normal(b0 + b1*x, s2);\nrun;\n"),
            255)
      << Log();
  EXPECT_TRUE(Logged(101, 22)) << Log();
  EXPECT_FALSE(Logged(101, 5)) << Log();
  EXPECT_NE(Log().find("notsorted is not supported in the BY statement"), std::string::npos) << Log();
}

// DATA _NULL_ runs its statements and makes no data set: a later step
// without DATA= reads the data set made before it. A DATA statement
// without a name is refused.
TEST_F(step_bounds_e2e, DataNullMakesNoDataSet) {
  ASSERT_EQ(Run(kLine + "data _null_; input q; datalines;\n1\n;\nproc lmf; model y = x; run; quit;\n"), 0) << Log();
  EXPECT_FALSE(Exists("_null_.csv"));
  EXPECT_NE(Table("ModelANOVA"), nullptr) << Log();
  EXPECT_EQ(Run("data; input q; datalines;\n1\n;\n"), 255) << Log();
  EXPECT_EQ(Step(0)["exit"], 2000);
}

// A statement word followed by '=' is an assignment to a variable of that
// name: in a procedure's programming statements DATA, PROC, OPTIONS, RUN
// and QUIT so used no longer end the step, and the fit equals the one
// written without them.
TEST_F(step_bounds_e2e, StatementWordsAssignedAreVariables) {
  ASSERT_EQ(Run(kLine + "proc kurv data=d outest=e; parms b0=0 b1=1; model y = b0 + b1*x; run;\n"), 0) << Log();
  const std::string plain = Work("e.csv");
  ASSERT_FALSE(plain.empty());
  std::filesystem::remove_all(dir_ / "work");
  ASSERT_EQ(Run(kLine + "proc kurv data=d outest=e; parms b0=0 b1=1;\n  data = b0 + b1*x; proc = data;\n"
                        "  options = proc; run = options; quit = run;\n  model y = quit;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(json_["steps"].size(), 2u) << Log();
  EXPECT_EQ(Work("e.csv"), plain);
}

// A PROC step without RUN at the end of the program runs there; the NOTE
// says so, and the step ends as it ran (it used to warn, ending with 4).
TEST_F(step_bounds_e2e, AProcedureWithoutRunAtTheEndRuns) {
  EXPECT_EQ(Run(kLine + "proc lmf data=d; model y = x;\n"), 0) << Log();
  EXPECT_TRUE(Logged(100, 39, 1)) << Log();
  EXPECT_EQ(Step(1)["exit"], 0);
  EXPECT_NE(Table("ModelANOVA"), nullptr);
}

// A step writes its data sets all or none: when one cannot be written (a
// folder has its file's name) the others are not replaced either, the log
// says which and why, and the step ends as one stopped by a host service
// (255). The data sets it would have replaced stay as they were, for later
// steps as in the work folder. The other data set used to be replaced
// (and the step to end with 2000).
TEST_F(step_bounds_e2e, AStepWritesItsDataSetsAllOrNone) {
  // The data set whose file is blocked cannot be made by its DATA step
  // either; the other one is.
  const std::string before = "data ke; input z; datalines;\n7\n;\ndata ko; input z; datalines;\n8\n;\n";
  const std::string kurv = "proc kurv data=d outest=ke; parms b0=0 b1=1; model y = b0 + b1*x; output out=ko p=p; run;\n";
  for (const std::string blocked : {"ke.csv", "ko.meta.json"}) {
    SCOPED_TRACE(blocked);
    std::filesystem::remove_all(dir_ / "work");
    std::filesystem::create_directories(dir_ / "work" / blocked);
    const std::string other = blocked == "ke.csv" ? "ko" : "ke";
    EXPECT_EQ(Run(kLine + before + kurv + "proc lmf data=" + other + "; model z = ; run; quit;\n"), 255) << Log();
    const int step = StepOf("KURV");
    ASSERT_EQ(step, 3) << Log();
    EXPECT_EQ(Step(step)["exit"], 255);
    EXPECT_TRUE(Logged(102, 5, step)) << Log();
    EXPECT_TRUE(Logged(102, 25, step)) << Log();
    EXPECT_TRUE(Logged(100, 70, step)) << Log();
    EXPECT_EQ(Work(other + ".csv"), other == "ke" ? "z\n7\n" : "z\n8\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "work" / blocked));
    // A later step reads the data set that stayed.
    const auto* fit = Table("FitStatistics", 0, step + 1);
    ASSERT_NE(fit, nullptr) << Log();
    EXPECT_EQ(Num(*fit, 0, "DepMean"), other == "ke" ? 7 : 8);
  }
}

}  // namespace
}  // namespace qor::test
