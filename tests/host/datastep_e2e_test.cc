// The DATA step end to end: its statements in the order written, PUT's
// columns, FILE, list words, names like statement words and the data-set
// options of the DATA statement.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/lib/qor_run.h"

namespace fs = std::filesystem;

namespace {

class datastep_e2e : public qor::test::QorRun {};

// The statements run in the order written, once per pass; each INPUT
// statement reads when it is reached: a retained value read by a later
// INPUT is the previous record's, INPUT statements in turn read lines in
// turn, INPUT inside a DO loop with @@ reads several values in one pass,
// INPUT replaces values assigned before it, @ holds the line for the next
// INPUT. An INPUT that finds no more data ends the step without writing
// the pass. The data sets are R's (tests/reference/datastep_order.R).
TEST_F(datastep_e2e, StatementsRunInTheOrderWritten) {
  const struct {
    const char* what;
    const char* statements;
    const char* data;
    const char* csv;
  } cases[] = {
      {"a retained lag", "retain x; prev = x; input x; d = x - prev;", "10.5\n13.25\n19\n7.75\n",
       "x,prev,d\n10.5,.,.\n13.25,10.5,2.75\n19,13.25,5.75\n7.75,19,-11.25\n"},
      {"several INPUT statements", "input a; input b c; t = a * b + c;", "2\n3 4\n5\n6 7.5\n8\n",
       "a,b,c,t\n2,3,4,10\n5,6,7.5,37.5\n"},
      {"INPUT inside DO with @@", "do i = 1 to 3; input x @@; s = sum(s, x); end;",
       "1.5 2 3\n4 5.25\n6 7 8 9 10\n", "x,i,s\n3,4,6.5\n6,4,15.25\n9,4,24\n"},
      {"assignments before and after INPUT", "w = 1; x = 0; input x w; z = x * w + 1; w = w + 1;",
       "5 2\n7 .\n-1 3\n", "x,w,z\n5,3,11\n7,.,.\n-1,4,-2\n"},
      {"a line held by @", "input kind $ @; if kind = 'p' then input x y; else input x;", "p 1 2\nq 3\np 4 5\n",
       "kind,x,y\np,1,2\nq,3,.\np,4,5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "work");
    ASSERT_EQ(Run(std::string("data p; ") + c.statements + "\ndatalines;\n" + c.data + ";\nrun;\n"), 0) << Log();
    EXPECT_EQ(Work("p.csv"), c.csv) << Log();
  }
}

// FILE replaces its file at the step's first write to it and adds to it
// after that (a FILE statement met again, another file between); MOD adds
// to the file from the first write; a step that never writes leaves the
// file as it was. A second step writing the same file, and the program run
// again, replace it.
TEST_F(datastep_e2e, FileReplacesItsFileUnlessMod) {
  const std::string program =
      "data a; input x; file 'r.txt'; put 'a' x; file 'o.txt'; put x; file 'r.txt'; put 'again' x;\n"
      "datalines;\n1\n2\n;\nrun;\n"
      "data b; input x; file 'r.txt'; put 'b' x; file 'm.txt' mod; put x;\ndatalines;\n3\n;\nrun;\n"
      "data c; input x; if x > 5 then do; file 'o.txt'; put 'never'; end;\ndatalines;\n4\n;\nrun;\n";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Run(program), 0) << Log();
    EXPECT_EQ(Work("r.txt"), "b 3\n");
    EXPECT_EQ(Work("o.txt"), "1\n2\n");
    EXPECT_EQ(Work("m.txt"), run == 1 ? "3\n" : "3\n3\n");
  }
  // A MOD file is added to from the first write of the step.
  ASSERT_EQ(Run("data d; input x; file 'r.txt' mod; put x;\ndatalines;\n5\n;\nrun;\n"), 0) << Log();
  EXPECT_EQ(Work("r.txt"), "b 3\n5\n");
  // FILE PRINT writes to the listing, FILE LOG (and no FILE) to the log.
  ASSERT_EQ(Run("data d; input x; file print; put 'listed' x; file log; put 'logged' x;\ndatalines;\n7\n;\nrun;\n"), 0)
      << Log();
  EXPECT_NE(Listing().find("listed 7\n"), std::string::npos) << Listing();
  EXPECT_EQ(PutLines(), std::vector<std::string>{"logged 7"});
  EXPECT_EQ(Log().find("listed"), std::string::npos) << Log();
}

// PUT writes a line with a column pointer: a value or text in list form at
// the pointer, the pointer then one column past it; a value with a format
// after its name in the format's width (numbers to the right, texts to the
// left) with the pointer just past it; @n to column n, +n n columns on
// (back when negative), text written over earlier text; _ALL_ every
// variable in named form, _NUMERIC_ and _CHARACTER_ their values.
TEST_F(datastep_e2e, PutBuildsItsColumns) {
  const struct {
    const char* put;
    const char* line;
  } cases[] = {
      {"put @10 x;", "         1"},
      {"put x +5 y;", "1      2.345"},
      {"put y 8.2;", "    2.35"},
      {"put x 3. y 8.2 '|';", "  1    2.35|"},
      {"put x y 8.2;", "1     2.35"},
      {"put s $3. '|' s $10. '|';", "abc| abcdefg   |"},
      {"put x= 6.1 @3 'ab';", "x=ab 1.0"},
      {"put 'abc' +-2 'x';", "abx"},
      {"put @5 'b' @1 'a' / 'next';", "a   b\nnext"},
      {"put _all_;", "x=1 y=2.345 s=abcdefg"},
      {"put _numeric_;", "1 2.345"},
      {"put _character_ x;", "abcdefg 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.put);
    fs::remove_all(dir_ / "work");
    ASSERT_EQ(Run(std::string("data p; input x y s $; ") + c.put + "\ndatalines;\n1 2.345 abcdefg\n;\nrun;\n"), 0)
        << Log();
    EXPECT_EQ(PutLines(), std::vector<std::string>{c.line});
    // The list words are no variables of the data set.
    EXPECT_EQ(Work("p.csv"), "x,y,s\n1,2.345,abcdefg\n");
  }
}

// ARRAY takes _NUMERIC_, _CHARACTER_ and _ALL_ as the variables of that
// type known where it stands; an array without elements (a count below 1,
// bounds in the wrong order) and an array declared twice are refused, as a
// PUT format of the other type and what PUT does not write are.
TEST_F(datastep_e2e, ListWordsAndRefusedArraysAndFormats) {
  ASSERT_EQ(Run("data p; input x y s $; array n{*} _numeric_; array c{*} _character_;\n"
                "  t = n{1} + n{2}; u = c{1}; v = 1; array late{*} _numeric_; w = late{4}; array all{*} _all_;\n"
                "datalines;\n1 2.5 abc\n;\nrun;\n"),
            255)
      << Log();
  // _ALL_ of numbers and texts makes no array.
  EXPECT_TRUE(Logged(139, 37)) << Log();
  ASSERT_EQ(Run("data p; input x y s $; array n{*} _numeric_; array c{*} _character_;\n"
                "  t = n{1} + n{2}; u = c{1}; v = 1; array late{*} _numeric_; w = late{4};\n"
                "datalines;\n1 2.5 abc\n;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Work("p.csv"), "x,y,s,t,u,v,w\n1,2.5,abc,3.5,abc,1,1\n") << Log();
  const struct {
    const char* statements;
    int number;  // of set 139
  } refused[] = {
      {"array v{-5} x1-x3;", 29},
      {"array v{0} x1-x3;", 29},
      {"array v{3:1};", 29},
      {"array v{3} x1-x3; array v{3} y1-y3;", 52},
      {"array v{3} x1-x3; array V{2} x1-x2;", 52},
      {"put x1 $5.;", 50},
      {"length t $ 4; t = 'a'; put t 8.2;", 50},
      {"put @ x1;", 53},
      {"put x1 12;", 53},
      {"put x1 comma8.;", 48},
      {"retain x1 'a';", 37},
      {"length t $ 2; array m{2} x1 t;", 37},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.statements);
    fs::remove_all(dir_ / "work");
    EXPECT_EQ(Run(std::string("data p; input x1-x3; ") + c.statements + "\ndatalines;\n1 2 3\n;\nrun;\n"), 255)
        << Log();
    EXPECT_TRUE(Logged(139, c.number)) << Log();
    EXPECT_TRUE(Logged(100, 63)) << Log();
    // What fails the step is said by an ERROR, never by a WARNING alone.
    EXPECT_EQ(Log().find("WARNING"), std::string::npos) << Log();
    EXPECT_FALSE(fs::exists(dir_ / "work" / "p.csv"));
  }
}

// A statement word followed by "=" is an assignment to a variable of that
// name; IF, THEN, ELSE, TO and BY are variables where an operand stands
// (IF before an operator or the end of the expression).
TEST_F(datastep_e2e, StatementWordsAsVariableNames) {
  ASSERT_EQ(Run("data p; input x; input = x * 2; drop = 2; keep = 3; length = 4; format = 5; label = 6;\n"
                "  infile = 7; datalines = 8; cards = 9; lines = 10; retain = 11; put = 12; file = 13;\n"
                "datalines;\n1\n;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Work("p.csv"),
            "x,input,drop,keep,length,format,label,infile,datalines,cards,lines,retain,put,file\n"
            "1,2,2,3,4,5,6,7,8,9,10,11,12,13\n");
  ASSERT_EQ(Run("data p; input x; if = 1; then = 2; else = 3; by = 4; to = 5;\n"
                "  y = if * then + else - by / to; if if then z = to; else z = else;\n"
                "  do i = then to to by by; end; w = (if) + 1; v = if if = 1 then then else else;\n"
                "  u = if + then; t = if - to * by;\n"
                "datalines;\n1\n;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Work("p.csv"), "x,if,then,else,by,to,y,z,i,w,v,u,t\n1,1,2,3,4,5,4.2,5,6,2,2,3,-19\n");
  // IF before a sign is a variable too, unless THEN and ELSE follow it.
  ASSERT_EQ(Run("data p; input x; to = 2; if = 3; a = if - 1; b = if + 2 * to; if = if + to;\n"
                "  c = 2 * (if -x then 5 else 6);\ndatalines;\n1\n;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Work("p.csv"), "x,to,if,a,b,c\n1,2,5,2,7,10\n");
}

// The programs of KURV and RANCURV read variables named TO and THEN too:
// KURV's estimates are R's (tests/reference/cmp_keyword_names.R), and
// RANCURV fits the same model whatever its variables are named.
TEST_F(datastep_e2e, ProcedureProgramsReadKeywordNames) {
  const std::string data = "data d; input to then y;\ndatalines;\n1 1 2.1\n2 0 3.9\n3 1 6.2\n4 0 7.8\n5 1 10.1\n6 0 12.2\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc kurv data=d; parms b0 = 0 b1 = 1 b2 = 0; model y = b0 + b1*to + b2*then; run;\n"), 0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  const double want[] = {-0.18333333333333759, 2.0375000000000005, 0.20416666666666761};
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(Num(*est, k, "Estimate"), want[k], 1e-10);
  auto rancurv = [&](const std::string& a, const std::string& b) {
    std::string d = data;
    d.replace(d.find("to then"), 7, a + " " + b);
    EXPECT_EQ(Run(d + "proc rancurv data=d tech=none; parms b0 = 0 b1 = 2 b2 = 0.2 s2 = 1;\n"
                      "  mu = b0 + b1*" + a + " + b2*" + b + ";\n  model y ~ normal(mu, s2);\nrun;\n"),
              0)
        << Log();
    const auto* p = Table("Parameters");
    return p == nullptr ? std::nan("") : Num(*p, 0, "NegLogLike");
  };
  const double named = rancurv("to", "then");
  EXPECT_FALSE(std::isnan(named));
  EXPECT_EQ(named, rancurv("a", "b"));
  // IF before a sign is the variable IF when no condition follows.
  EXPECT_EQ(named, rancurv("if", "then"));
}

// A quoted text longer than a character value holds is cut with a note;
// a DATA step without data lines (a program cut off after its statements)
// fails with an ERROR that says so.
TEST_F(datastep_e2e, LongTextsAndStepsWithoutData) {
  ASSERT_EQ(Run("data p; input x; s = '" + std::string(100000, 'a') + "'; n = length(s);\ndatalines;\n1\n;\nrun;\n"), 0)
      << Log();
  EXPECT_TRUE(Logged(139, 51)) << Log();
  EXPECT_EQ(Csv("p.csv")[1][2], "32767");
  EXPECT_EQ(Run("data p; input x; do i = 1 to 3; output;"), 255) << Log();
  EXPECT_NE(Log().find("ERROR: The DATA step for P has no DATALINES"), std::string::npos) << Log();
  // A step reads data: one without INPUT is refused, and writes nothing.
  EXPECT_EQ(Run("data _null_; file 'r.txt'; put 'a';\nrun;\n"), 255) << Log();
  EXPECT_TRUE(Logged(100, 41)) << Log();
  EXPECT_FALSE(fs::exists(dir_ / "work" / "r.txt"));
}

// The DATA statement takes the options of a data set a step writes, read
// and applied as the procedures' output data sets' are: KEEP= and DROP=
// name the variables the step made, RENAME= then renames them, LABEL= and
// TYPE= describe the data set; a variable they name that is not there is
// passed over with a warning, an option that is none is refused. Options
// on a data set a step reads are refused with one message.
TEST_F(datastep_e2e, DataStatementTakesOutputOptions) {
  ASSERT_EQ(Run("data a(keep=x z rename=(z=zz) label='the sums' type=corr); input x y; z = x + y; drop y;\n"
                "datalines;\n1 2\n3 4\n;\nrun;\n"
                "data b(drop=y); input x y;\ndatalines;\n1 2\n;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Work("a.csv"), "x,zz\n1,3\n3,7\n");
  const auto meta = nlohmann::json::parse(Work("a.meta.json"));
  EXPECT_EQ(meta["label"], "the sums");
  EXPECT_EQ(meta["type"], "CORR");
  EXPECT_EQ(Work("b.csv"), "x\n1\n");
  EXPECT_EQ(Run("data c(keep=x nosuch); input x y;\ndatalines;\n1 2\n;\nrun;\n"), 4) << Log();
  EXPECT_TRUE(Logged(102, 23)) << Log();
  EXPECT_EQ(Work("c.csv"), "x\n1\n");
  EXPECT_EQ(Run("data c(where=(x>1)); input x y;\ndatalines;\n1 2\n;\nrun;\n"), 255) << Log();
  EXPECT_TRUE(Logged(100, 47)) << Log();
  EXPECT_EQ(Run("data a; input x y @@;\ndatalines;\n1 2 2 3 3 5 4 4\n;\nrun;\n"
                "proc lmf data=a(where=(x>1)); model y = x; run;\n"),
            255)
      << Log();
  int errors = 0;
  for (const auto& e : Step()["log"]) errors += e["class"] == "ERROR" && e["set"] == 101;
  EXPECT_EQ(errors, 1) << Log();
  EXPECT_TRUE(Logged(101, 21)) << Log();
}

// FORMAT and LABEL of a variable that DROP or KEEP leaves out say nothing;
// of a name the step does not have (a mistyped one) they warn.
TEST_F(datastep_e2e, AttributesOfVariablesLeftOut) {
  ASSERT_EQ(Run("data b; input x1-x3; drop x2-x3; format x1-x3 5.1; label x2 = 'b';\n"
                "datalines;\n1 2 3\n;\nrun;\n"
                "data c; input x y; keep x; format y 5.1; label y = 'y';\ndatalines;\n1 2\n;\nrun;\n"),
            0)
      << Log();
  EXPECT_FALSE(Logged(100, 69)) << Log();
  EXPECT_EQ(Work("b.csv"), "x1\n1\n");
  EXPECT_EQ(nlohmann::json::parse(Work("b.meta.json"))["variables"][0]["format"], "5.1");
  EXPECT_EQ(Run("data d; input x; format xx 5.1;\ndatalines;\n1\n;\nrun;\n"), 4) << Log();
  EXPECT_TRUE(Logged(100, 69)) << Log();
}

// Every data set a step writes gets its NOTE (LMF's OUTSTAT=, HIERGRP's
// OUTTREE= had none).
TEST_F(datastep_e2e, EveryDataSetWrittenIsDescribed) {
  ASSERT_EQ(Run("data a; input g x y @@;\ndatalines;\n1 1 2 1 2.2 3.1 2 3.9 5.4 2 4.1 4.2 1 5.7 7.7 2 7.3 8.5\n;\nrun;\n"
                "proc lmf data=a outstat=os; class g; model y = g x; output out=o p=p; run;\n"
                "proc hiergrp data=a method=average outtree=t; var x y; run;\n"),
            0)
      << Log();
  for (const char* note : {"The data set WORK.OS has 5 observations", "The data set WORK.O has 6 observations",
                           "The data set WORK.T has 11 observations"})
    EXPECT_NE(Log().find(note), std::string::npos) << note << "\n" << Log();
}

// The runner's smaller promises: a step stopped for lack of memory says
// why in an ERROR; a --json file that cannot be written gives 74, a code no
// step ends with; DATE, NUMBER and their NO forms are taken and change
// nothing, LS= and PS= are LINESIZE= and PAGESIZE=; VALIDVARNAME=UPCASE
// names the variables of the data sets written in upper case; each run
// starts with no data sets, whatever the work folder holds.
TEST_F(datastep_e2e, RunnerOptionsCodesAndMemory) {
  const std::string data = "data a; input x yLow @@;\ndatalines;\n1 2 2 3 3 5 4 4\n;\nrun;\n";
  EXPECT_EQ(Run(data + "options memsize=2k;\nproc lmf data=a; model yLow = x; run;\n"), 255) << Log();
  EXPECT_NE(Log().find("ERROR: The step LMF stopped for lack of memory: it asked for more than MEMSIZE=2048 bytes allow."),
            std::string::npos)
      << Log();
  fs::remove(dir_ / "out.json");
  fs::create_directories(dir_ / "out.json");  // a folder: the report cannot be written there
  EXPECT_EQ(Run(data), 74) << Log();
  EXPECT_TRUE(Logged(100, 60) || Log().find("cannot be written") != std::string::npos) << Log();
  fs::remove_all(dir_ / "out.json");
  const std::string fit = "proc lmf data=a; model yLow = x; run;\n";
  ASSERT_EQ(Run("options linesize=100 pagesize=40;\n" + data + fit), 0) << Log();
  const std::string wide = Listing();
  ASSERT_EQ(Run("options nodate nonumber ls=100 ps=40;\noptions date number;\n" + data + fit), 0) << Log();
  EXPECT_EQ(Listing(), wide);
  EXPECT_EQ(Run("options ls=63;\n"), 255) << Log();
  EXPECT_TRUE(Logged(100, 21)) << Log();
  ASSERT_EQ(Run("options validvarname=upcase;\n" + data + "proc lmf data=a; model yLow = x; output out=o p=Pred; run;\n"),
            0)
      << Log();
  EXPECT_EQ(Csv("a.csv")[0], (std::vector<std::string>{"X", "YLOW"}));
  EXPECT_EQ(Csv("o.csv")[0], (std::vector<std::string>{"X", "YLOW", "PRED"}));
  // The data sets of the last run are in the work folder; a new run does
  // not read them.
  EXPECT_EQ(Run(fit), 255) << Log();
  EXPECT_TRUE(Logged(101, 7)) << Log();
}

// A pass of the statements, as the README tells it: it begins with the
// variables missing unless RETAIN or a sum statement keeps them, with _N_
// its number; SELECT and LINK/RETURN run in it; blank lines are passed
// over; values left unread give one WARNING in the step; a pass that
// reaches no INPUT ends the step with a WARNING; the data set holds the
// INPUT variables, then the others in the order they first appear; an
// overflow gives a missing value with a NOTE; LINES is DATALINES; a DATA
// step needs a name.
TEST_F(datastep_e2e, PassesAndTheirEnds) {
  const struct {
    const char* what;
    const char* statements;
    const char* data;
    const char* csv;      // nullptr: no data set
    int exit;
    int set, number;      // a message the step logs (0: none asked for)
  } cases[] = {
      {"variables missing at each pass unless kept", "input x; if _n_ = 1 then y = 5; retain r; r = sum(r, x); s + x; n = _n_;",
       "1\n\n2.5\n", "x,y,r,s,n\n1,5,1,1,1\n2.5,.,3.5,3.5,2\n", 0, 0, 0},
      {"SELECT and LINK", "input x; length k $ 5; select; when (x > 1) k = 'big'; otherwise k = 'small'; end;\n"
       "  link half; return; half: h = x / 2; return;", "1\n2.5\n", "x,k,h\n1,small,0.5\n2.5,big,1.25\n", 0, 0, 0},
      {"values left unread, noted once", "input x;", "1 2\n3 4 5\n", "x\n1\n3\n", 4, 100, 50},
      {"a pass that reaches no INPUT", "if _n_ > 2 then delete; input x;", "1\n2\n3\n4\n", "x\n1\n2\n", 4, 100, 83},
      {"the INPUT variables first", "z = 1; input x; a = 2;", "7\n", "x,z,a\n7,1,2\n", 0, 0, 0},
      {"the INPUT variables in the order read", "if _n_ = 1 then input h; input x;", "100\n1\n2\n",
       "h,x\n100,1\n.,2\n", 0, 0, 0},
      {"an overflow", "input x; y = x * 1e308;", "1\n10\n", "x,y\n1,1e+308\n10,.\n", 0, 139, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "work");
    EXPECT_EQ(Run(std::string("data p; ") + c.statements + "\nlines;\n" + c.data + ";\nrun;\n"), c.exit) << Log();
    EXPECT_EQ(Work("p.csv"), c.csv) << Log();
    if (c.set != 0) {
      EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    }
    if (c.number == 50) {
      const std::string note = "values at the end of data line";
      EXPECT_EQ(Log().find(note), Log().rfind(note)) << Log();
    }
  }
  EXPECT_EQ(Run("data;\ninput x;\ndatalines;\n1\n;\n"), 255) << Log();
  EXPECT_TRUE(Logged(100, 47)) << Log();
}

}  // namespace
