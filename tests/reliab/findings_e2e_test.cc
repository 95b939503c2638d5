// Hostile but ordinary programs across the procedures, kept as a regression
// suite: option values beyond what the procedures can hold, quoted data-set
// names, files of the work folder reached through links or named as FILE
// targets, and a log that a loop fills. Each case failed once (a wrapped
// count, a dropped name, a write through a planted link, the whole log held
// in memory); the tables say what the run must do now.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

// Nine observations: two classifications, a covariate, a response and a count.
const char* const kData =
    "data d;\n"
    "  input g $ h $ x y c;\n"
    "  datalines;\n"
    "a u 1 2.1 3\na v 2 3.9 5\na u 3 6.2 4\n"
    "b v 1 1.8 2\nb u 2 4.1 6\nb v 3 5.7 1\n"
    "c u 1 2.4 3\nc v 2 4.4 2\nc u 3 6.5 7\n"
    ";\n";

class findings : public QorRun {
 protected:
  bool LoggedText(const std::string& part) const { return Log().find(part) != std::string::npos; }
  std::filesystem::path WorkDir() const { return dir_ / "work"; }
};

// A number an option cannot hold is refused where it is written, before any
// procedure narrows it: counts above 2^31 - 1 (they wrapped to -2^31: no
// iterations, "Sample Size -2147483648", a crash in TABFIT) and numbers
// beyond the range of doubles (1e999 passed open-ended checks as +inf).
TEST_F(findings, OptionValuesBeyondWhatTheProceduresHoldAreRefused) {
  struct Case {
    const char* what;
    const char* step;
    const char* shown;  // the value and range the message names
  } cases[] = {
      {"REMLA MAXITER", "proc remla data=d maxiter=2147483648; class g; model y = x; random g; run;",
       "2147483648 is out of range; it must lie within [0, 2147483647]"},
      {"REMLA PRIOR NSAMPLE", "proc remla data=d; class g; model y = x; random g; prior flat / nsample=1e999 seed=1; run;",
       "1e999 is out of range; it must lie within [1, 2147483647]"},
      {"FAMLIN MAXITER", "proc famlin data=d; model c = x / dist=poisson maxiter=2147483648; run;",
       "2147483648 is out of range"},
      {"TABFIT MAXITER", "proc tabfit data=d; model g = h / maxiter=2147483648; run;", "2147483648 is out of range"},
      // An integer count written in exponent form: a repair used to insert
      // other options' keywords before it ('an integer "ALPHA" "="').
      {"TABFIT MAXITER exponent", "proc tabfit data=d; model g = h / ml maxiter=1e12; run;",
       "1e+12 is out of range; it must lie within [0, 2147483647]"},
      {"TIMEFIT MAXITER exponent", "proc timefit data=d; model y = x / maxiter=1e12; run;",
       "1e+12 is out of range; it must lie within [0, 2147483647]"},
      {"FAMLIN MAXITER exponent", "proc famlin data=d; model c = x / dist=poisson maxiter=1e12; run;",
       "1e+12 is out of range"},
      {"HIERGRP K", "proc hiergrp data=d method=density k=1e10; var x y; run;",
       "10000000000 is out of range; it must lie within [2, 2147483647]"},
      {"HIERGRP R", "proc hiergrp data=d method=density r=1e999; var x y; run;", "1e999 is out of range"},
      {"KURV ZETA", "proc kurv data=d zeta=1e999; parms a=1 b=1; model y = a + b*x; run;",
       "1e999 is out of range; it must lie within the range of numbers"},
      {"LMF REPEATED levels", "proc lmf data=d; model y x c = / nouni; repeated t 4294967299; run; quit;",
       "4294967299 is out of range; it must lie within [-2147483647, 2147483647]"},
      {"LMF MEANS KRATIO", "proc lmf data=d; class g; model y = g; means g / waller kratio=1e999; run; quit;",
       "1e999 is out of range; it must lie within [2, )"},
      // QPOINTS=1e300 was cast to an int (undefined) and ignored; NSAMP=1e300
      // ran 2^31 iterations.
      {"RANCURV QPOINTS", "proc rancurv data=d qpoints=1e300; parms b=1; model c ~ poisson(exp(b)); run;",
       "1e+300 is out of range; it must lie within [1, 2147483647]"},
      {"RANCURV EBSTEPS", "proc rancurv data=d ebsteps=1e10; parms b=1; model c ~ poisson(exp(b)); run;",
       "10000000000 is out of range; it must lie within [0, 2147483647]"},
      {"RANCURV MCMC NSAMP",
       "proc rancurv data=d; parms b=1; model c ~ poisson(exp(b)); mcmc nsamp=1e300; run;",
       "1e+300 is out of range; it must lie within [0, 2147483647]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TABFIT takes the refused statement back and its RUN group runs
    // nothing; as nothing else ran, the step fails like the others.
    EXPECT_EQ(Run(std::string(kData) + c.step + "\n"), 255) << Log();
    EXPECT_TRUE(Logged(101, 4)) << Log();
    EXPECT_TRUE(LoggedText(c.shown)) << Log();
    EXPECT_FALSE(LoggedText("inserted")) << Log();
  }
  // A count that is no integer is refused as such, with that one message.
  EXPECT_EQ(Run(std::string(kData) + "proc timefit data=d; model y = x / maxiter=2.5; run;\n"), 255) << Log();
  EXPECT_TRUE(Logged(101, 9)) << Log();
  EXPECT_FALSE(LoggedText("inserted")) << Log();
}

// Counts that each fit an int but not their sum: RANCURV's MCMC ran
// NSAMP + NBURN iterations in an int, which overflowed.
TEST_F(findings, CountsWhoseSumAnIntCannotHoldAreRefused) {
  EXPECT_EQ(Run(std::string(kData) + "proc rancurv data=d; parms b=1; model c ~ poisson(exp(b));\n"
                "  mcmc nsamp=2147483647 nburn=10; run;\n"),
            255)
      << Log();
  EXPECT_TRUE(Logged(503, 322)) << Log();
}

// A quoted data-set name is the name it holds; a quoted path is refused.
// (The quoted name used to be dropped: FAMLIN wrote its OUTPUT data set
// under the name of the statistic that followed, without it.)
TEST_F(findings, QuotedDataSetNamesAreHonouredOrRefused) {
  struct Case {
    const char* what;
    const char* step;
    int exit;
    const char* written;  // a file of the work folder, or null
    const char* column;   // a column its header holds
  } cases[] = {
      {"FAMLIN OUTPUT OUT=", "proc famlin data=d; model c = x / dist=poisson; output out=\"abc\" p=pred; run;", 0,
       "abc.csv", "pred"},
      {"FAMLIN OUTPUT OUT= with WORK.", "proc famlin data=d; model c = x / dist=poisson; output out='work.Abc2' p=pred; run;",
       0, "abc2.csv", "pred"},
      {"REMLA OUTP=", "proc remla data=d; class g; model y = x / outp=\"xx\"; random g; run;", 0, "xx.csv", "Pred"},
      {"a quoted path", "proc famlin data=d; model c = x / dist=poisson; output out=\"/tmp/qor_abc\" p=pred; run;", 255,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(WorkDir());
    EXPECT_EQ(Run(std::string(kData) + c.step + "\n"), c.exit) << Log();
    if (c.written != nullptr) {
      const auto rows = Csv(c.written);
      ASSERT_EQ(rows.size(), 10u) << Log();
      EXPECT_NE(std::find(rows[0].begin(), rows[0].end(), c.column), rows[0].end());
      EXPECT_FALSE(std::filesystem::exists(WorkDir() / "pred.csv"));
    } else {
      EXPECT_TRUE(Logged(101, 8)) << Log();
      EXPECT_FALSE(std::filesystem::exists("/tmp/qor_abc.csv"));
    }
  }
}

// The work folder's files are written by their own service only: a data
// set never through a link planted under its temporary name, a FILE
// statement never through a link (dangling or not) and never into a data
// set's own files.
TEST_F(findings, WorkFolderFilesAreNeverWrittenThroughLinksOrByFile) {
  const std::filesystem::path outside = dir_ / "outside";
  const std::string kurv = std::string(kData) +
                           "proc kurv data=d;\n  parms a=1 b=1;\n  file \"%s\";\n  put a= b=;\n"
                           "  model y = a + b*x;\nrun;\n";
  auto with_file = [&](const std::string& name) {
    std::string p = kurv;
    p.replace(p.find("%s"), 2, name);
    return p;
  };
  struct Case {
    const char* what;
    const char* link;    // a link planted in the work folder, to `outside`
    bool target_exists;  // `outside` exists before the run
    std::string program;
    int exit;
  } cases[] = {
      {"a data set through NAME.csv.tmp", "d.csv.tmp", true, kData, 0},
      {"a data set through NAME.meta.json.tmp", "d.meta.json.tmp", true, kData, 0},
      {"FILE through a dangling link", "out.txt", false, with_file("out.txt"), 4},
      {"FILE through a link to a file", "out.txt", true, with_file("out.txt"), 255},
      {"FILE naming a data set's CSV file", nullptr, false, with_file("d.csv"), 255},
      {"FILE naming a data set's description", nullptr, false, with_file("D.meta.json"), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(WorkDir());
    std::filesystem::remove(outside);
    std::filesystem::create_directories(WorkDir());
    if (c.target_exists) Write("outside", "kept\n");
    if (c.link != nullptr) std::filesystem::create_symlink(outside, WorkDir() / c.link);
    EXPECT_EQ(Run(c.program), c.exit) << Log();
    // What lies outside is as it was; the data set's files are regular files
    // holding the data set.
    if (c.target_exists)
      EXPECT_EQ(Read(outside), "kept\n");
    else
      EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(WorkDir() / "d.csv")));
    const auto d = Csv("d.csv");
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(d[0], (std::vector<std::string>{"g", "h", "x", "y", "c"}));
    EXPECT_NE(Work("d.meta.json").find("\"nobs\": 9"), std::string::npos);
  }
  // An output data set that cannot be written (a folder holds its file's
  // name) fails its step: the run no longer ends with status 0.
  std::filesystem::remove_all(WorkDir());
  std::filesystem::create_directories(WorkDir() / "pout.csv");
  EXPECT_EQ(Run(std::string(kData) + "proc lmf data=d; class g; model y = g; output out=pout p=pp; run; quit;\n"), 255)
      << Log();
  EXPECT_TRUE(Logged(102, 5)) << Log();
  EXPECT_NE(Step(1)["exit"], 0);
}

// A PUT in a loop logs a line per pass: every line goes to the log stream,
// the JSON report keeps a bounded number and says how many it left out
// (it used to hold them all: 1.6 million lines, 945 MB).
TEST_F(findings, ALoopOfPutLinesIsStreamedAndTheReportBounded) {
  ASSERT_EQ(Run("data d; input x y; datalines;\n1 2\n2 4\n;\n"
                "proc kurv data=d maxiter=0;\n  parms a=1 b=1;\n  do i = 1 to 6000;\n    put i=;\n  end;\n"
                "  model y = a + b*x;\nrun;\n"),
            4)  // MAXITER=0: the fit stops at its start values, with the warnings code
      << Log().substr(0, 2000);
  const nlohmann::json& log = Step()["log"];
  size_t plain = 0;
  std::string note;
  for (const auto& e : log) {
    plain += e["set"] == 0;
    if (e["set"] == 100 && e["number"] == 61) note = e["text"];
  }
  EXPECT_EQ(plain, 10000u);
  // The log stream has every line; the note counts those the report left out.
  size_t lines = 0;
  for (size_t at = Log().find("\ni="); at != std::string::npos; at = Log().find("\ni=", at + 1)) ++lines;
  EXPECT_GE(lines, 12000u);
  EXPECT_EQ(note, "The step KURV logged " + std::to_string(lines - plain) +
                      " more lines than the JSON report keeps; they went to the log only.");
}

// A number that is no result (NaN, an infinity) never reaches a table as
// such: it is shown as missing and a WARNING names the table and columns.
// (A gamma fit of a constant response printed "NaN" estimates with exit 0.)
// An empty input data set without BY is one group without observations, so
// each procedure says that nothing can be used instead of ending silently;
// read by BY groups it has none, which the host says.
TEST_F(findings, NoResultIsPrintedAsANumberAndAnEmptyInputIsReported) {
  ASSERT_EQ(Run("data t; input y x; datalines;\n1 1\n1 1\n;\nproc famlin data=t; model y = x / dist=gamma; run;\n"), 4)
      << Log();
  // FAMLIN now says itself that the fit is exact (500/190); before, the
  // host's catch-all named the table (100/62). Either way no NaN is shown.
  EXPECT_TRUE(Logged(500, 190) || (Logged(100, 62) && LoggedText("The table ParameterEstimates holds"))) << Log();
  EXPECT_EQ(Listing().find("NaN"), std::string::npos) << Listing();
  ASSERT_NE(Table("ParameterEstimates"), nullptr);

  const char* const empty_steps[] = {
      "proc remla data=e; class g; model y = x; random g; run;",
      "proc famlin data=e; model c = x / dist=poisson; run;",
      "proc kurv data=e; parms a=1 b=1; model y = a + b*x; run;",
      "proc hiergrp data=e method=ward; var x y; run;",
      "proc famlin data=e; by g; model c = x / dist=poisson; run;",  // no BY group: the host says so
      "proc timefit data=e; model y*c(0) = x / d=weibull; run;",
      "proc dosres data=e; model y/c = x; run;",
  };
  for (const char* step : empty_steps) {
    SCOPED_TRACE(step);
    Run(std::string("data e; input g $ h $ x y c; datalines;\n;\n") + step + "\n");
    // A warning or an error of the procedure's own, or of the data-set service.
    bool said = false;
    for (const auto& e : Step()["log"])
      said = said || ((e["class"] == "WARNING" || e["class"] == "ERROR") && e["set"] != 100);
    EXPECT_TRUE(said) << Log();
  }
}

// A step that analyses nothing fails with a numbered ERROR of its own and a
// step code that is not 0, whatever made every observation unusable: an
// empty data set, every response missing, every weight or frequency 0. It
// prints no fit and no convergence status. (FAMLIN ended such a step with
// 0 and KURV with the warnings code; an empty data set read by BY groups
// ended with 0 in every procedure; TIMEFIT and DOSRES said it in an
// unnumbered line.) One unusable BY group among good ones is only noted.
TEST_F(findings, AStepThatAnalysesNothingEndsWithAnError) {
  // Columns: g h id x y c n w f t cens; %Y is y, c and t, %W the weight w,
  // %F the frequency f, each in every row.
  const std::string rows =
      "a u 1 1 %Y %Y 5 %W %F %Y 1\na v 1 2 %Y %Y 6 %W %F %Y 1\na u 2 3 %Y %Y 7 %W %F %Y 0\n"
      "b v 2 1 %Y %Y 5 %W %F %Y 1\nb u 3 2 %Y %Y 8 %W %F %Y 1\nb v 3 3 %Y %Y 4 %W %F %Y 1\n";
  auto data = [&](const char* y, const char* w, const char* f) {
    std::string t = rows;
    for (auto [key, value] : {std::pair{"%Y", y}, {"%W", w}, {"%F", f}})
      for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, 2, value);
    return "data d; input g $ h $ id x y c n w f t cens; datalines;\n" + t + ";\n";
  };
  const std::string empty = "data d; input g $ h $ id x y c n w f t cens; datalines;\n;\n";
  const std::string missing = data(".", "1", "1"), unweighted = data("3", "0", "1"), unfrequent = data("3", "1", "0");
  // With a missing weight instead of 0, and the classified responses
  // of TABFIT missing.
  const std::string unknown_weight = data("3", ".", "1");
  const std::string no_class = "data d; input g $ h $; datalines;\n. u\n. v\n;\n";
  struct Case {
    const char* what;
    std::string data;
    const char* step;
    int exit;  // the step's code
    int set, number;
  };
  const char* const famlin = "proc famlin data=d; class g; model c = x / dist=poisson; run;";
  const char* const kurv = "proc kurv data=d; parms a=1 b=1; model y = a + b*x; run;";
  const Case cases[] = {
      // (LMF on an empty or all-missing data set: reliab_e2e.)
      {"LMF, weights 0", unweighted, "proc lmf data=d; class g; model y = g; weight w; run; quit;", 2000, 172, 17},
      {"LMF, frequencies 0", unfrequent, "proc lmf data=d; class g; model y = g; freq f; run; quit;", 2000, 172, 17},
      {"JOVRA, frequencies 0", unfrequent, "proc jovra data=d; class g h; model y = g h; freq f; run; quit;", 2000,
       172, 17},
      // (191, the group without a CLASS level, is a warning; no group fitted is the error.)
      {"REMLA, empty", empty, "proc remla data=d; class g; model y = x; random g; run;", 2000, 337, 39},
      {"REMLA, weights missing", unknown_weight, "proc remla data=d; class g; model y = x; random g; weight w; run;",
       2000, 337, 38},
      {"FAMLIN, empty", empty, famlin, 1008, 500, 995},
      {"FAMLIN, responses missing", missing, famlin, 1008, 500, 995},
      {"FAMLIN events/trials, weights 0", unweighted,
       "proc famlin data=d; model c/n = x / dist=binomial; weight w; run;", 1008, 500, 995},
      {"FAMLIN, frequencies 0", unfrequent,
       "proc famlin data=d; model c = x / dist=poisson; freq f; run;", 1008, 500, 995},
      {"FAMLIN with REPEATED, responses missing", missing,
       "proc famlin data=d; class id; model c = x / dist=poisson; repeated subject=id; run;", 1008, 500, 995},
      {"TABFIT, empty", empty, "proc tabfit data=d; model g = h; run;", 1008, 232, 13},
      {"TABFIT, responses missing", no_class, "proc tabfit data=d; model g = h; run;", 1008, 232, 13},
      {"TABFIT, weights 0", unweighted, "proc tabfit data=d; weight w; model g = h; run;", 1008, 232, 13},
      {"HIERGRP, empty", empty, "proc hiergrp data=d method=ward; var x y; run;", 108, 303, 104},
      {"HIERGRP, variables missing", missing, "proc hiergrp data=d method=ward; var x y; run;", 108, 303, 104},
      {"HIERGRP, frequencies 0", unfrequent, "proc hiergrp data=d method=ward; var x y; freq f; run;", 108, 303, 104},
      {"KURV, empty", empty, kurv, 1008, 305, 139},
      {"KURV, responses missing", missing, kurv, 1008, 305, 139},
      {"KURV, _WEIGHT_ 0", unweighted, "proc kurv data=d; parms a=1 b=1; _weight_ = w; model y = a + b*x; run;",
       1008, 305, 139},
      {"TIMEFIT, empty", empty, "proc timefit data=d; model t*cens(0) = x / d=weibull; run;", 1012, 325, 10},
      {"TIMEFIT, weights 0", unweighted, "proc timefit data=d; model t*cens(0) = x / d=weibull; weight w; run;", 1,
       325, 9},
      {"DOSRES, empty", empty, "proc dosres data=d; model c/n = x; run;", 1012, 325, 10},
      {"DOSRES, responses missing", missing, "proc dosres data=d; model c/n = x; run;", 1, 325, 9},
      // An empty data set read by BY groups has none: the host says so.
      {"REMLA by groups, empty", empty, "proc remla data=d; by g; class h; model y = x; random h; run;", 2000, 102,
       16},
      {"TABFIT by groups, empty", empty, "proc tabfit data=d; by g; model h = x; run;", 2000, 102, 16},
      {"HIERGRP by groups, empty", empty, "proc hiergrp data=d method=ward; by g; var x y; run;", 2000, 102, 16},
      {"FAMLIN by groups, empty", empty, "proc famlin data=d; by g; model c = x / dist=poisson; run;", 1008, 102, 16},
      {"KURV by groups, empty", empty, "proc kurv data=d; by g; parms a=1 b=1; model y = a + b*x; run;", 1008, 102,
       16},
      {"KURV by groups, responses missing", missing,
       "proc kurv data=d; by g; parms a=1 b=1; model y = a + b*x; run;", 1008, 305, 139},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.data + c.step + "\n"), std::min(c.exit, 255)) << Log();
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    bool error = false;
    for (const auto& e : Step()["log"]) error = error || (e["class"] == "ERROR" && e["set"] == c.set && e["number"] == c.number);
    EXPECT_TRUE(error) << Log();
    EXPECT_EQ(Table("ParameterEstimates"), nullptr);
    EXPECT_EQ(Table("ConvergenceStatus"), nullptr);
  }
  // A BY group without a usable observation among good ones: noted, and
  // the other groups are fitted (the step ends with the warnings code for
  // the group it skipped).
  const std::string mixed = "data d; input g $ x y c; datalines;\na 1 . .\na 2 . .\n"
                            "b 1 2.1 3\nb 2 3.9 5\nb 3 6.2 4\nc 1 1.8 2\nc 2 4.1 6\nc 3 5.7 1\n;\n";
  struct Mixed {
    const char* step;
    int exit, set, number;
  } mixed_cases[] = {
      {"proc famlin data=d; by g; model c = x / dist=poisson; run;", 4, 500, 161},
      {"proc kurv data=d; by g; parms a=1 b=1; model y = a + b*x; run;", 4, 305, 19},
  };
  for (const Mixed& c : mixed_cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Run(mixed + c.step + "\n"), c.exit) << Log();
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    EXPECT_EQ(TableCount("ParameterEstimates"), 2) << Log();
  }
}

// A CONTRAST or ESTIMATE that LMF drops says why: an effect not in the model
// or a row that is not estimable (the text used to say only that the
// coefficients "cannot be formed", which a user reads as a syntax fault).
TEST_F(findings, ADroppedContrastOrEstimateSaysWhy) {
  struct Case {
    const char* what;
    const char* statement;
    int number;
  } cases[] = {
      {"an ESTIMATE of one level without the intercept", "estimate 'a alone' g 1;", 43},
      {"an ESTIMATE naming an effect not in the model", "estimate 'slope' x 1;", 43},
      {"a CONTRAST of one level", "contrast 'a alone' g 1 0 0;", 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The dropped statement is a WARNING: the step ends with the warnings code.
    ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d; class g; model y = g; " + c.statement + " run; quit;\n"), 4)
        << Log();
    EXPECT_TRUE(Logged(172, c.number)) << Log();
    EXPECT_TRUE(LoggedText("not estimable")) << Log();
  }
}

// SEMRA on what it cannot analyse: each case ends with a numbered message
// of its own that says why and a step code that is not 0, and none hangs.
// (A value of 1e300 in the data or as a start value hung the run in the
// determinant's scaling loop; N = 0, a negative N and an empty or all-missing
// data set ended with code 108 and no reason; a fit that stopped at its
// iteration limit ended with code 0.)
TEST_F(findings, SemraSaysWhyItAnalysesNothingAndNeverHangs) {
  const std::string cov =
      "data c(type=cov); input _type_ $ _name_ $ a b c; datalines;\n"
      "N . %N %N %N\nCOV a 1 0.5 0.4\nCOV b 0.5 1 0.3\nCOV c 0.4 0.3 1\n;\n";
  auto with_n = [&](const std::string& n) {
    std::string t = cov;
    for (size_t at; (at = t.find("%N")) != std::string::npos;) t.replace(at, 2, n);
    return t + "proc semra data=c; factor n=1; run;\n";
  };
  const std::string raw =
      "data r; input a b c; datalines;\n1 2 3\n2 1 3\n3 3 2\n2 2 2\n1 3 1\n4 2 5\n%X 1 1\n;\n";
  auto with_x = [&](const std::string& x, const std::string& step) {
    std::string t = raw;
    t.replace(t.find("%X"), 2, x);
    return t + step;
  };
  struct Case {
    const char* what;
    std::string program;
    int step;  // the step's code
    int set, number;
  };
  const Case cases[] = {
      {"N = 0", with_n("0"), 108, 352, 14},
      {"a negative N", with_n("-5"), 108, 230, 40},
      {"an empty data set", "data e; input a b c; datalines;\n;\nproc semra data=e; factor n=1; run;\n", 108, 352, 2},
      {"every observation missing", "data m; input a b c; datalines;\n. 1 2\n3 . 4\n. . .\n;\n"
                                     "proc semra data=m; factor n=1; run;\n", 108, 352, 4},
      {"a data value of 1e300", with_x("1e300", "proc semra data=r; factor n=1; run;\n"), 108, 352, 15},
      {"a start value of 1e300", with_x("2", "proc semra data=r; factor n=1; matrix _f_ [,1] = l1 l2 l3 (1e300 1 1); run;\n"),
       2000, 352, 41},
      {"an iteration limit", with_x("2", "proc semra data=r maxiter=1; factor n=1; run;\n"), 4, 549, 4},
      // More factors than variables: as many factors as variables are
      // fitted, with more parameters than moments, which is a warning.
      {"more factors than variables", with_x("2", "proc semra data=r; factor n=100; run;\n"), 4, 352, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A hang is cut off by the time bound and fails the case.
    Write("prog.qor", c.program);
    const std::string cmd = "timeout 60 " + qor::test::Runner() + " " + (dir_ / "prog.qor").string() + " --work " +
                            (dir_ / "work").string() + " --json " + (dir_ / "out.json").string() + " >" +
                            (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 124) << Log();
    json_ = nlohmann::json::parse(Read(dir_ / "out.json"), nullptr, false);
    EXPECT_EQ(Step().value("exit", -1), c.step) << Log();
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
  }
}

}  // namespace
