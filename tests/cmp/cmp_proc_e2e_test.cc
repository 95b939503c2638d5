// The compiler as the procedures use it, through qor: notes and codes of a
// program with faults, listings, and character values.
#include <map>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

const char* kData =
    "data d;\n  input x y g $;\n  datalines;\n"
    "1 2.1 a\n2 3.9 b\n3 6.2 a\n4 7.8 b\n5 10.1 a\n6 12.2 b\n"
    ";\nrun;\n";

class cmp_proc_e2e : public QorRun {
 protected:
  int Count(int set, int number) const {
    int n = 0;
    const auto& s = Step();
    if (s.contains("log"))
      for (const auto& e : s["log"]) n += e["set"] == set && e["number"] == number;
    return n;
  }
  std::string Class(int set, int number) const {
    const auto& s = Step();
    if (s.contains("log"))
      for (const auto& e : s["log"])
        if (e["set"] == set && e["number"] == number) return e["class"];
    return "";
  }
};

// A variable nothing gives a value is one note; the fit runs with it
// missing and says why it cannot go on: a fit that stopped may end the step
// with the warnings code 4; KURV's only group cannot be fitted, so its step
// fitted nothing and fails with that error alone.
TEST_F(cmp_proc_e2e, AnUninitialisedVariableIsOneNote) {
  const struct {
    const char* name;
    const char* proc;
    int code;
  } cases[] = {
      {"kurv", "proc kurv data=d; parms a = 1 b = 0; model y = a * x + b + c;\nrun;\n", 1008},
      {"famlin",
       "proc famlin data=d; model y = x;\n"
       "  fwdlink eta = log(_MEAN_) + c; invlink mu = exp(_XBETA_);\n"
       "  variance v = _MEAN_; deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int rc = Run(std::string(kData) + c.proc);
    if (c.code >= 0) {
      EXPECT_EQ(Step()["exit"], c.code) << Log();
    } else {
      EXPECT_TRUE(rc == 0 || rc == 4) << Log();
      EXPECT_EQ(Step()["exit"], rc) << Log();
    }
    EXPECT_EQ(Count(139, 13), 1) << Log();
    EXPECT_EQ(Class(139, 13), "NOTE");
    // The only error is that of a step that fitted nothing.
    int errors = 0;
    for (const auto& e : Step()["log"]) errors += e["class"] == "ERROR" && !(e["set"] == 100 && e["number"] == 2);
    EXPECT_EQ(errors, c.code == 1008 ? Count(305, 139) : 0) << Log();
  }
}

// A character variable longer than a number's 8 bytes steers the model
// through comparisons of its whole text (the two values differ after their
// eighth character); a character data-set variable FAMLIN's program reads
// is refused with its message. Reference: tests/reference/cmp_char.R.
TEST_F(cmp_proc_e2e, CharacterVariablesSteerTheModel) {
  const std::string data =
      "data c;\n  input x y g $ 12.;\n  datalines;\n"
      "1 2.1 category_one\n2 4.9 category_two\n3 6.2 category_one\n"
      "4 8.8 category_two\n5 10.1 category_one\n6 12.9 category_two\n;\nrun;\n";
  ASSERT_EQ(Run(data + "proc kurv data=c; parms a = 1 b = 0;\n"
                       "  if g = 'category_two' then z = 1; else z = 0;\n"
                       "  model y = a * x + b * z;\nrun;\n"),
            0)
      << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 2.027906976744186, 1e-10);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), 0.755038759689923, 1e-10);
}

// _N_ in KURV's program counts the program's runs across passes (a name
// nothing gave a value would be missing, making (_n_ > 0) false and b
// inestimable). Every pass reads the six observations once, so
// mod(_n_ - 1, 6) + 1 is the observation's number. Reference:
// tests/reference/cmp_kurv_n.R.
TEST_F(cmp_proc_e2e, KurvCountsProgramRunsInN) {
  const std::string data =
      "data n;\n  input x y;\n  datalines;\n1 2.1\n2 3.9\n3 6.2\n4 7.8\n5 10.1\n6 12.2\n;\nrun;\n";
  const struct {
    const char* term;
    double a, b;
  } cases[] = {
      {"(mod(_n_ - 1, 6) + 1 = 3)", 2.009756097560975, 0.170731707317073},
      {"(_n_ > 0)", 2.0200000000000005, -0.0200000000000033},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    ASSERT_EQ(Run(data + "proc kurv data=n; parms a = 1 b = 0;\n  model y = a * x + b * " + c.term + ";\nrun;\n"), 0)
        << Log();
    EXPECT_EQ(Count(139, 13), 0) << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr) << Log();
    EXPECT_NEAR(Num(*est, 0, "Estimate"), c.a, 1e-10);
    EXPECT_NEAR(Num(*est, 1, "Estimate"), c.b, 1e-10);
  }
}

// The language's declarations and definitions in every procedure that
// compiles programs: LABEL, FORMAT, ATTRIB, DROP and KEEP, FUNCTION and
// SUBROUTINE (and their short forms), and assignments to an array element
// or SUBSTR written with parentheses reach the compiler from the
// procedure's statements; the fit uses the routines; STRUCT, POINTER and
// EXTERNC are refused by the compiler with its own message.
TEST_F(cmp_proc_e2e, DeclarationsAndRoutinesReachTheCompilerInEveryProcedure) {
  const std::string declarations =
      "  label x = 'The x';\n  format t 8.3;\n  attrib u length=$4 format=$4. label='u';\n  drop t;\n  keep x;\n"
      "  function twice(v);\n    return(2 * v);\n  endsub;\n  sub half(v, h);\n    outargs h;\n    h = v / 2;\n  endsub;\n"
      "  array w(1) w1;\n  w(1) = 1;\n  runs + 1;\n";
  const std::string semra_data =
      "data d3;\n  input x1 x2 x3;\n  datalines;\n1 2 3\n2 3.5 3.9\n3 3.1 6.2\n4 6 7.1\n5 5.2 9.9\n6 7.7 11.1\n"
      "7 6.5 12.5\n;\nrun;\n";
  const struct {
    const char* name;
    std::string head, tail;
  } procs[] = {
      {"kurv", "proc kurv data=d;\n  parms a = 0 b = 1;\n",
       "  call half(x, hx);\n  t = twice(hx) * w(1);\n  u = 'abcdef';\n  substr(u, 1, 2) = 'zz';\n"
       "  if _obs_ = 1 then put t= u=;\n  model y = a + b * t;\n"},
      {"famlin", "proc famlin data=d;\n  model y = x;\n",
       "  func ident(v);\n    return(twice(v) / 2);\n  endsub;\n  fwdlink eta = ident(_MEAN_);\n"
       "  invlink mu = ident(_XBETA_);\n  variance v = 1 + 0 * _MEAN_;\n  deviance dv = (_RESP_ - _MEAN_)**2;\n"},
      {"rancurv", "proc rancurv data=d;\n  parms b0 = 0 b1 = 1 s2 = 1;\n",
       "  call half(x, hx);\n  mu = b0 + b1 * twice(hx);\n  model y ~ normal(mu, s2);\n"},
      {"semra", semra_data + "proc semra data=d3 cov method=ml;\n  var x1-x3;\n"
                "  lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3;\n  std f1 = 1, e1-e3 = v1-v3;\n",
       "  l3 = twice(l2);\n"},
  };
  for (const auto& p : procs) {
    SCOPED_TRACE(p.name);
    // SEMRA's fit of the seven observations has a negative error variance:
    // its central matrix is not positive definite, a WARNING (code 4).
    ASSERT_EQ(Run(std::string(kData) + p.head + declarations + p.tail + "run;\n"),
              std::string(p.name) == "semra" ? 4 : 0)
        << Log();
    EXPECT_FALSE(Logged(101, 1)) << Log();
    EXPECT_EQ(Count(139, 4), 0) << Log();
    for (const char* refused : {"struct s;", "pointer p;", "externc f;"}) {
      SCOPED_TRACE(refused);
      EXPECT_NE(Run(std::string(kData) + p.head + "  " + refused + "\n" + p.tail + "run;\n"), 0);
      EXPECT_FALSE(Logged(101, 1)) << Log();
      EXPECT_EQ(Count(139, 4), 1) << Log();
    }
  }
  // KURV: the routines give t = x, so the fit is the straight line's (R's
  // lm(y ~ x) on these data); PUT writes t in its format and u in its length.
  ASSERT_EQ(Run(std::string(kData) + procs[0].head + declarations + procs[0].tail + "run;\n"), 0);
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), -0.02, 1e-10);
  EXPECT_NEAR(Num(*est, 1, "Estimate"), 2.02, 1e-10);
  EXPECT_NE(Log().find("t=1.000 u=zzcd"), std::string::npos) << Log();
}

// FAMLIN's FLOW, PRINT1, PRINTALL and TRACE, and KURV's FLOW, trace the
// program's runs in the log: the values after each run.
TEST_F(cmp_proc_e2e, TraceOptionsTraceTheRuns) {
  const std::string famlin =
      "  model y = x;\n  fwdlink eta = _MEAN_;\n  invlink mu = _XBETA_;\n  variance v = 1 + 0 * _MEAN_;\n"
      "  deviance dv = (_RESP_ - _MEAN_)**2;\nrun;\n";
  for (const char* option : {"flow", "print1", "printall", "trace", ""}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(Run(std::string(kData) + "proc famlin data=d " + option + ";\n" + famlin), 0) << Log();
    EXPECT_EQ(Log().find("FWDLINK.eta=") != std::string::npos, *option != '\0') << Log();
  }
  for (const char* option : {"flow", ""}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(Run(std::string(kData) + "proc kurv data=d " + option + ";\n  parms a = 0 b = 1;\n  model y = a + b * x;\nrun;\n"), 0)
        << Log();
    EXPECT_EQ(Log().find("MODEL.y=") != std::string::npos, *option != '\0') << Log();
  }
}

// KURV's LISTALL and XREF, and FAMLIN's LISTPROG, print the listings as
// tables: the cross reference, the dependencies, the compiled program with
// the derivative statements, the statements as parsed ("Code Listing") and
// the derivatives.
TEST_F(cmp_proc_e2e, ListingsAreTables) {
  ASSERT_EQ(Run(std::string(kData) +
                "proc kurv data=d listall xref; parms a = 1 b = 0;\n"
                "  if g = 'b' then z = 1; else z = 0;\n"
                "  model y = a * x + b * z;\nrun;\n"),
            0)
      << Log();
  auto column = [&](const nlohmann::json* t, const char* name) {
    std::vector<std::string> out;
    if (t == nullptr) return out;
    const int c = Column(*t, name);
    for (const auto& r : (*t)["rows"]) {
      std::string v = r[c].get<std::string>();
      while (!v.empty() && v.back() == ' ') v.pop_back();
      out.push_back(v);
    }
    return out;
  };
  using V = std::vector<std::string>;
  const auto* code = Table("CodeListing");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ((*code)["label"], "Code Listing");
  EXPECT_EQ(column(code, "Statement as Parsed"),
            (V{"if g = 'b' then z = 1;", "z = 1;", "else z = 0;", "z = 0;", "MODEL.y = a * x + b * z;"}));
  EXPECT_EQ(column(Table("ProgramListing"), "Statement as Parsed"),
            (V{"if not (g = 'b') then goto L1;", "z = 1;", "goto L2;", "L1:", "z = 0;", "L2:",
               "@MODEL.y/@b = z;", "@MODEL.y/@a = x;", "MODEL.y = (a * x) + (b * z);"}));
  EXPECT_EQ(column(Table("Derivatives"), "Expression"), (V{"x", "z"}));
  EXPECT_EQ(column(Table("Dependencies"), "Variable"), (V{"z", "@MODEL.y/@b", "@MODEL.y/@a", "MODEL.y"}));
  const auto* xref = Table("CrossReference");
  EXPECT_EQ(column(xref, "Variable"), (V{"g", "z", "a", "x", "b", "MODEL.y"}));
  EXPECT_EQ(column(xref, "Type")[0], "Char 8");
  EXPECT_EQ(column(xref, "Assigned at Lines")[1], "13");  // the IF statement's line
  EXPECT_EQ(TableCount("GeneratedCode"), 0);  // DEBUGD only
  // Without the options, no listing.
  ASSERT_EQ(Run(std::string(kData) + "proc kurv data=d; parms a = 1; model y = a * x;\nrun;\n"), 0);
  EXPECT_EQ(TableCount("CodeListing") + TableCount("ProgramListing") + TableCount("Derivatives"), 0);

  ASSERT_EQ(Run(std::string(kData) +
                "proc famlin data=d listprog; model y = x;\n"
                "  fwdlink eta = log(_MEAN_); invlink mu = exp(_XBETA_);\n"
                "  variance v = _MEAN_; deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n"),
            0)
      << Log();
  // The program with the derivatives the fit asks for: the link's first and
  // second and the variance's first with respect to the mean (none of the
  // deviance, which no derivative needs).
  EXPECT_EQ(column(Table("ProgramListing"), "Statement as Parsed"),
            (V{"@FWDLINK.eta/@_MEAN_/@_MEAN_ = -((1 / _MEAN_) / _MEAN_);", "@FWDLINK.eta/@_MEAN_ = 1 / _MEAN_;",
               "FWDLINK.eta = log(_MEAN_);", "INVLINK.mu = exp(_XBETA_);", "@VARIANCE.v/@_MEAN_ = 1;",
               "VARIANCE.v = _MEAN_;", "DEVIANCE.dv = 2 * ((_RESP_ * log(_RESP_ / _MEAN_)) - (_RESP_ - _MEAN_));"}));
}

// The checks of the variables FAMLIN's programs use, each with its message
// (the character one through the compiler's comparison of texts).
TEST_F(cmp_proc_e2e, FamlinRefusesVariablesItsProgramsCannotRead) {
  const std::string rest =
      " invlink mu = exp(_XBETA_); variance v = _MEAN_;"
      " deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n";
  const struct {
    const char* name;
    const char* statements;
    int exit;
    int message;
  } cases[] = {
      {"a character variable", "fwdlink eta = log(_MEAN_) + (g = 'a');", 2000, 307},
      {"a CLASS variable", "class x; fwdlink eta = log(_MEAN_) + x;", 2000, 305},
      {"a statement keyword", "fwdlink eta = log(_MEAN_) + weight * 0; weight = 1;", 2000, 557},
      {"an assigned data-set variable is a note", "fwdlink eta = log(_MEAN_); x = 1;", 0, 306},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(std::string(kData) + "proc famlin data=d; model y = x; " + c.statements + rest);
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    EXPECT_TRUE(Logged(500, c.message)) << Log();
  }
}

// A power curve a * x ** b through data with x = 0: there 0 ** b is 0 for
// every b > 0, so its derivative by b is 0, not 0 times the logarithm of 0.
// The fit converges to nls's with the exact gradient
// (tests/reference/cmp_power_zero.R).
TEST_F(cmp_proc_e2e, APowerOfZeroHasAZeroDerivativeInItsExponent) {
  ASSERT_EQ(Run("data p;\n  input x y;\n  datalines;\n0 0.1\n1 2.1\n2 5.5\n3 10.2\n4 16.1\n5 22.9\n;\nrun;\n"
                "proc kurv data=p converge=1e-12; parms a = 2 b = 1.5; model y = a * x ** b;\nrun;\n"),
            0)
      << Log();
  EXPECT_EQ(Log().find("WARNING"), std::string::npos) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr) << Log();
  const double want[2][2] = {{1.8667208684552, 0.0548513382007919}, {1.55605009309526, 0.0199786933778071}};
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(Num(*est, k, "Estimate"), want[k][0], 1e-8 * want[k][0]);
    EXPECT_NEAR(Num(*est, k, "StdErr"), want[k][1], 1e-7 * want[k][1]);
  }
  const auto* anova = Table("ANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_NEAR(Num(*anova, 1, "SS"), 0.0830904639740518, 1e-12);
}

// Expressions that are 0 or 1 for every number are computed all the same,
// in the DATA step and in a procedure's program: a missing x gives its own
// missing value with the note of missing values generated, x = 0 divides
// by zero in 0/x and x/x (the ordinary missing value with its notes; KURV
// leaves that observation out of the fit, which is then the one of the
// other three: a = sum(z y) / sum(z^2) = 41.1 / 21).
TEST_F(cmp_proc_e2e, IdentitiesKeepMissingValuesAndZeroDivisors) {
  const std::string program =
      "  e1 = x - x;\n  e2 = (x + 1) - (x + 1);\n  e3 = x * 0;\n  e4 = 0 * x;\n  e5 = 0 / x;\n  e6 = x / x;\n"
      "  e7 = x ** 0;\n";
  const std::vector<std::vector<std::string>> want = {
      {".", ".", ".", ".", ".", ".", "."},
      {".A", ".A", ".A", ".A", ".A", ".A", ".A"},
      {"0", "0", "0", "0", ".", ".", "1"},
      {"0", "0", "0", "0", "0", "1", "1"},
  };
  const std::string lines = "  datalines;\n. 1 2.1\n.A 2 3.9\n0 3 6.2\n1 4 7.8\n;\nrun;\n";
  ASSERT_EQ(Run("data a;\n  input x z y;\n" + program + lines), 0) << Log();
  auto rows = Csv("a.csv");
  ASSERT_EQ(rows.size(), 5u) << Work("a.csv");
  for (size_t r = 0; r < 4; ++r)
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(rows[r + 1][3 + k], want[r][k]) << "row " << r << ", e" << k + 1;
  // Per statement (lines 3 to 9): two missing values generated; one
  // division by zero in each of e5 and e6.
  std::map<int, int> missing, faults, divisions;
  for (const auto& e : Step()["log"]) {
    if (e["set"] != 139) continue;
    const std::string text = e["text"];
    const int line = std::stoi(text.substr(text.find("at line ") + 8));
    if (e["number"] == 16) missing[line] = std::stoi(text.substr(text.find(", ") + 2));
    if (e["number"] == 17) faults[line] = std::stoi(text.substr(text.find("), ") + 3));
    if (e["number"] == 14) ++divisions[line];
  }
  EXPECT_EQ(missing, (std::map<int, int>{{3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 2}})) << Log();
  EXPECT_EQ(faults, (std::map<int, int>{{7, 1}, {8, 1}})) << Log();
  EXPECT_EQ(divisions, (std::map<int, int>{{7, 1}, {8, 1}})) << Log();

  ASSERT_EQ(Run("data d;\n  input x z y;\n" + lines + "proc kurv data=d;\n  parms a = 1;\n" + program +
                "  model y = a * z;\n  id e1 e2 e3 e4 e5 e6 e7;\n  output out=o p=pred;\nrun;\n"),
            0)
      << Log();
  rows = Csv("o.csv");
  ASSERT_EQ(rows.size(), 5u) << Work("o.csv");
  for (size_t r = 0; r < 4; ++r)
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(rows[r + 1][3 + k], want[r][k]) << "row " << r << ", e" << k + 1;
  EXPECT_EQ(rows[3][10], ".");
  EXPECT_EQ(Count(139, 14), 2) << Log();
  const auto* est = Table("ParameterEstimates");
  ASSERT_NE(est, nullptr);
  EXPECT_NEAR(Num(*est, 0, "Estimate"), 41.1 / 21, 1e-12);
}

// A model that reaches its parameters through an ARRAY, by constant or
// computed subscripts, copied in a DO loop or summed in one, or with its
// derivatives given, fits as the model written with the names does, with
// every method (tests/reference/cmp_array_parms.R: nls, and lme for
// RANCURV's random intercept). An array of data variables works as before.
TEST_F(cmp_proc_e2e, ParametersThroughAnArrayFitAsWithNames) {
  const std::string data =
      "data d;\n  input x y;\n  datalines;\n0 5.1\n1 3.9\n2 3.1\n3 2.6\n4 2.4\n5 2.2\n6 2.1\n;\nrun;\n";
  const double ref[3] = {3.17363171322075, 0.498831142718247, 1.93795368672854};
  const char* models[] = {
      "model y = th1 * exp(-th2 * x) + th3;",
      "array p(3) th1 th2 th3;\n  model y = p(1) * exp(-p(2) * x) + p(3);",
      "array p(3) th1 th2 th3;\n  array c(3) c1-c3;\n  do i = 1 to 3;\n    c(i) = p(i);\n  end;\n"
      "  model y = c1 * exp(-c2 * x) + c3;",
      "array p(3) th1 th2 th3;\n  array t(3) t1-t3;\n  t1 = exp(-p(2) * x);\n  t3 = 1;\n  m = 0;\n"
      "  do i = 1 to 3 by 2;\n    m = m + p(i) * t(i);\n  end;\n  model y = m;",
      "array p(3) th1 th2 th3;\n  k = 1;\n  model y = p(k) * exp(-p(k + 1) * x) + p(k + 2);",
      "array p(3) th1 th2 th3;\n  der.th1 = exp(-p(2) * x);\n  der.th2 = -x * p(1) * exp(-p(2) * x);\n"
      "  der.th3 = 1;\n  model y = p(1) * exp(-p(2) * x) + p(3);",
      "array v(2) x y;\n  model y = th1 * exp(-th2 * v(1)) + th3;",
  };
  for (const char* method : {"gauss", "newton", "dud", "marquardt"})
    for (const char* model : models) {
      SCOPED_TRACE(std::string(method) + ": " + model);
      ASSERT_EQ(Run(data + "proc kurv data=d method=" + method + " converge=1e-12;\n"
                           "  parms th1 = 3 th2 = 0.5 th3 = 2;\n  " + model + "\nrun;\n"),
                0)
          << Log();
      EXPECT_EQ(Count(305, 65), 0) << Log();
      const auto* est = Table("ParameterEstimates");
      ASSERT_NE(est, nullptr) << Log();
      for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(Num(*est, k, "Estimate"), ref[k], 1e-8 * ref[k]) << k;
    }

  const std::string orange = std::string("data orange; infile \"") + QOR_SOURCE_DIR +
                             "/tests/rancurv/data/orange.csv\" dsd firstobs=2; input tree age circ; run;\n";
  const double lme[5] = {17.3996502401636, 0.106770325068761, 306.148836300813, 225.129574465689,
                         300.675347949145};
  for (const char* mean : {"mu = b1 + b2 * age + u;", "array b(2) b1 b2;\n  mu = b(1) + b(2) * age + u;",
                           "array b(2) b1 b2;\n  array z(2) one age;\n  one = 1;\n  mu = u;\n"
                           "  do i = 1 to 2;\n    mu = mu + b(i) * z(i);\n  end;"}) {
    SCOPED_TRACE(mean);
    ASSERT_EQ(Run(orange + "proc rancurv data=orange gconv=0 absgconv=1e-9;\n  parms b1=20 b2=0.1 s2u=300 s2e=200;\n"
                           "  array s(2) s2u s2e;\n  " + mean + "\n  model circ ~ normal(mu, s(2));\n"
                           "  random u ~ normal(0, s2u) subject=tree;\nrun;\n"),
              0)
        << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr) << Log();
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(Num(*est, k, "Estimate"), lme[k], 1e-6 * lme[k]) << k;
    EXPECT_NEAR(Num(*Table("FitStatistics"), 0, "Value"), lme[4], 1e-6);
  }
}

// SEMRA's parameters computed by the program and FAMLIN's link functions
// read through arrays, by constant and computed subscripts, give the fit of
// the program written with the names. An element assigned by a constant
// subscript is the one parameter the program computes.
TEST_F(cmp_proc_e2e, ProgramsOfSemraAndFamlinReadArrays) {
  const std::string semra =
      "data d3;\n  input x1 x2 x3;\n  datalines;\n1 2 3\n2 3.5 3.9\n3 3.1 6.2\n4 6 7.1\n5 5.2 9.9\n6 7.7 11.1\n"
      "7 6.5 12.5\n;\nrun;\nproc semra data=d3 cov method=ml;\n  var x1-x3;\n"
      "  lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3;\n  std f1 = 1, e1-e3 = v1-v3;\n";
  double named = 0;
  for (const char* program : {"l3 = 2 * l2;", "array l(2) l1 l2;\n  l3 = 2 * l(2);",
                              "array l(2) l1 l2;\n  k = 2;\n  l3 = 2 * l(k);", "array l(3) l1-l3;\n  l(3) = 2 * l(2);"}) {
    SCOPED_TRACE(program);
    Run(semra + "  " + program + "\nrun;\n");
    EXPECT_LE(Step()["exit"].get<int>(), 4) << Log();
    const auto* fit = Table("Fit");
    ASSERT_NE(fit, nullptr) << Log();
    const auto* dep = Table("DependParms");
    ASSERT_NE(dep, nullptr) << Log();
    ASSERT_EQ((*dep)["rows"].size(), 1u);
    EXPECT_EQ(Text(*dep, 0, "Parameter"), "l3");
    if (named == 0) named = Num(*fit, 0, "Value");
    EXPECT_NEAR(Num(*fit, 0, "Value"), named, 1e-10 * named);
  }
  const std::string rest =
      " variance v = _MEAN_; deviance dv = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n";
  std::vector<double> first;
  for (const char* links : {"fwdlink eta = log(_MEAN_); invlink mu = exp(_XBETA_);",
                            "array m(2) _MEAN_ _XBETA_; fwdlink eta = log(m(1)); invlink mu = exp(m(2));",
                            "array m(2) _MEAN_ _XBETA_; k = 1; fwdlink eta = log(m(k)); invlink mu = exp(m(k + 1));"}) {
    SCOPED_TRACE(links);
    ASSERT_EQ(Run(std::string(kData) + "proc famlin data=d; model y = x; " + links + rest), 0) << Log();
    const auto* est = Table("ParameterEstimates");
    ASSERT_NE(est, nullptr) << Log();
    const std::vector<double> got = {Num(*est, 0, "Estimate"), Num(*est, 1, "Estimate")};
    if (first.empty()) first = got;
    EXPECT_NEAR(got[0], first[0], 1e-12);
    EXPECT_NEAR(got[1], first[1], 1e-12);
  }
}

// Calls and subscripts nested 10,000 deep, wherever a procedure or the
// DATA step reads an expression, end the step with the depth message.
TEST_F(cmp_proc_e2e, DeepNestingEndsTheStepWithTheDepthMessage) {
  std::string calls, subscripts, pairs;
  for (int k = 0; k < 10000; ++k) calls += "abs(";
  calls += "x";
  for (int k = 0; k < 10000; ++k) calls += ")";
  // Calls of two arguments: each comma is no place to read the statement
  // again from.
  for (int k = 0; k < 10000; ++k) pairs += "max(0, ";
  pairs += "x";
  for (int k = 0; k < 10000; ++k) pairs += ")";
  for (int k = 0; k < 10000; ++k) subscripts += "v{";
  subscripts += "1";
  for (int k = 0; k < 10000; ++k) subscripts += "}";
  const std::string data_rows = "1 2.1 1\n2 3.9 1\n3 6.2 2\n4 7.8 2\n5 10.1 3\n6 12.2 3\n;\n";
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"DATA step call", "data e; input x y s; z = " + calls + ";\ndatalines;\n" + data_rows + "run;\n"},
      {"DATA step subscript",
       "data e; input x y s; array v{3} x y s; z = " + subscripts + ";\ndatalines;\n" + data_rows + "run;\n"},
      {"KURV MODEL", "data e; input x y s;\ndatalines;\n" + data_rows + "run;\n"
                     "proc kurv data=e; parms b = 1; model y = b * " + calls + ";\nrun;\n"},
      {"RANCURV assignment",
       "data e; input x y s;\ndatalines;\n" + data_rows + "run;\n"
       "proc rancurv data=e; parms b = 1 s2 = 1 su = 1; m = b * " + calls + " + u;\n"
       "  model y ~ normal(m, s2); random u ~ normal(0, su) subject = s;\nrun;\n"},
      {"RANCURV MODEL argument",
       "data e; input x y s;\ndatalines;\n" + data_rows + "run;\n"
       "proc rancurv data=e; parms b = 1 s2 = 1 su = 1;\n"
       "  model y ~ normal(b * " + calls + " + u, s2); random u ~ normal(0, su) subject = s;\nrun;\n"},
      {"RANCURV MODEL argument of calls of two arguments",
       "data e; input x y s;\ndatalines;\n" + data_rows + "run;\n"
       "proc rancurv data=e; parms b = 1 s2 = 1 su = 1;\n"
       "  model y ~ normal(b * " + pairs + " + u, s2); random u ~ normal(0, su) subject = s;\nrun;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int rc = Run(c.program);
    // The step's code clipped to 255, never a shell's 128 + signal.
    EXPECT_TRUE(rc > 0 && (rc < 128 || rc == 255)) << rc << "\n" << Log().substr(0, 2000);
    EXPECT_NE(Step()["exit"], 0);
    EXPECT_TRUE(Logged(139, 24)) << Log().substr(0, 2000);
  }
}

// The character variables of one program hold at most 1 GB of text in
// all: 40,000 texts of 32,767 characters (1.3 GB, and the data set as much
// again) are refused with a message, 1,000 of them are made.
TEST_F(cmp_proc_e2e, TheTextsOfAProgramAreBounded) {
  const int rc = Run("data e; input z; array a{40000} $ 32767; datalines;\n1\n;\nrun;\n");
  EXPECT_EQ(rc, 255) << Log();
  EXPECT_TRUE(Logged(139, 57)) << Log();
  EXPECT_TRUE(Work("e.csv").empty());
  ASSERT_EQ(Run("data e; input z; array a{1000} $ 32767; a1 = 'x'; datalines;\n1\n;\nrun;\n"), 0) << Log();
  EXPECT_FALSE(Logged(139, 57));
}

// A KURV model of 40,000 parameters (a PARMS range) is read and refused
// at once: its derivatives cannot be told apart in the compiler's records.
TEST_F(cmp_proc_e2e, TooManyParametersForTheDerivativeRecordsAreRefused) {
  const int rc = Run(std::string(kData) + "proc kurv data=d; parms b1-b40000 = 0.5; model y = b1 + b40000 * x;\nrun;\n");
  EXPECT_EQ(rc, 255) << Log().substr(0, 2000);
  EXPECT_TRUE(Logged(139, 59)) << Log().substr(Log().size() > 2000 ? Log().size() - 2000 : 0);
}

}  // namespace
}  // namespace qor::test
