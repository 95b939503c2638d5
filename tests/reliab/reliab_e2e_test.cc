// Bad programs and data through qor: a step that reports an error fails the
// run and keeps every earlier data set; programs are read safely (regular
// files of bounded size, a byte-order mark, comments before a step); text
// that is not valid UTF-8 never breaks the JSON report; out-of-range and
// NUL data get their messages.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

// A small one-way layout with a covariate, a FREQ and a second response.
const char* const kData =
    "data d;\n"
    "  input y x g $ f z;\n"
    "  datalines;\n"
    "1 2 a 1 4\n"
    "3 4 b 2 1\n"
    "5 5 a 1 3\n"
    "7 9 b 1 8\n"
    "2 3 c 1 2\n"
    "4 4 c 2 6\n"
    ";\n"
    "data keep;\n"
    "  input k;\n"
    "  datalines;\n"
    "1\n"
    "2\n"
    ";\n";

class reliab_e2e : public QorRun {
 protected:
  // Runs qor on a file with a time bound; the exit status, or -1 for a
  // signal or the bound.
  int RunFile(const std::filesystem::path& program) {
    const std::string cmd = "timeout 60 " + qor::test::Runner() + " " + program.string() + " --work " +
                            (dir_ / "work").string() + " --json " + (dir_ / "out.json").string() + " >" +
                            (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int rc = std::system(cmd.c_str());
    json_ = nlohmann::json::parse(Read(dir_ / "out.json"), nullptr, false);
    return WIFEXITED(rc) && WEXITSTATUS(rc) != 124 ? WEXITSTATUS(rc) : -1;
  }
  // The work folder holds no temporary file of an interrupted write.
  bool NoTemporaries() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "work"))
      if (e.path().extension() == ".tmp") return false;
    return true;
  }
};

// Each case logs an ERROR in the PROC step: the run exits non-zero, the step
// does not end with code 0, and the data sets written before it (KEEP, and D,
// the procedure's own input) are exactly as they were, even when the step
// names them as its output.
TEST_F(reliab_e2e, AStepThatReportsAnErrorFailsAndCommitsNothing) {
  struct Case {
    const char* what;
    const char* proc;
    int set, number;
  };
  const std::vector<Case> table = {
      {"no valid observations",
       "data e; input y g $; datalines;\n. a\n. b\n;\nproc lmf data=e; class g; model y = g; output out=keep p=p; run; quit;", 172, 17},
      {"an empty data set",
       "data e; input y g $; datalines;\n;\nproc lmf data=e; class g; model y = g; run; quit;", 172, 17},
      {"no MODEL statement", "proc lmf data=d; class g; run; quit;", 172, 405},
      {"sums of squares beyond the range of doubles",
       "data big; input y g $; datalines;\n1e200 a\n-1e200 a\n1e200 b\n3e200 b\n;\n"
       "proc lmf data=big; class g; model y = g; output out=keep p=p; run; quit;", 172, 404},
      {"sums of squares beyond the range of doubles in JOVRA",
       "data big; input y g $; datalines;\n1e308 a\n1e308 a\n1 b\n2 b\n;\n"
       "proc jovra data=big; class g; model y = g; means g; run; quit;", 172, 404},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(std::string(kData) + c.proc + "\n"), 255) << Log();
    EXPECT_NE(Step()["exit"], 0);
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    const auto keep = Csv("keep.csv");
    ASSERT_EQ(keep.size(), 3u);
    EXPECT_EQ(keep[0], std::vector<std::string>{"k"});
    EXPECT_EQ(keep[2], std::vector<std::string>{"2"});
    const auto d = Csv("d.csv");
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[0], (std::vector<std::string>{"y", "x", "g", "f", "z"}));
    EXPECT_TRUE(NoTemporaries());
  }
}

// Each case sets a statement aside with a WARNING: the step ends with the
// warnings code, and the set-aside statement's own output data set (KEEP,
// or D, the procedure's input) is not written, so the data sets written
// before it are exactly as they were.
TEST_F(reliab_e2e, AStatementSetAsideWritesNothingOfItsOwn) {
  struct Case {
    const char* what;
    const char* proc;
    int set, number;
  };
  const std::vector<Case> table = {
      {"an AT list of the wrong length",
       "proc lmf data=d; class g; model y = g x; lsmeans g / at (x y)=(1) out=keep; run; quit;", 172, 254},
      {"a wrong M= row",
       "proc lmf data=d; class g; model y z = g / nouni; manova h=g m=(1 -1 0); run; quit;", 172, 228},
      {"unsorted ABSORB", "proc lmf data=d; absorb g; model y = x; output out=keep p=p; run; quit;", 172, 64},
      {"an unknown CONTROL level",
       "proc lmf data=d; class g; model y = g; lsmeans g / pdiff=control('zz') out=keep; run; quit;", 172, 259},
      {"an unknown CONTROL level replacing the input",
       "proc lmf data=d; class g; model y = g; lsmeans g / pdiff=control('zz') out=d; run; quit;", 172, 259},
      {"REPEATED level counts that do not fit",
       "proc lmf data=d; class g; model y z x = g / nouni; repeated a 2, b 2; run; quit;", 172, 75},
      {"MEANS of an effect that is not a CLASS effect",
       "proc lmf data=d; class g; model y = x; means x; run; quit;", 172, 403},
      {"TEST H= naming an effect not in the model",
       "proc lmf data=d; class g; model y = g x; test h=f e=g; run; quit;", 172, 407},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run(std::string(kData) + c.proc + "\n"), 4) << Log();
    EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    const auto keep = Csv("keep.csv");
    ASSERT_EQ(keep.size(), 3u);
    EXPECT_EQ(keep[0], std::vector<std::string>{"k"});
    EXPECT_EQ(keep[2], std::vector<std::string>{"2"});
    const auto d = Csv("d.csv");
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[0], (std::vector<std::string>{"y", "x", "g", "f", "z"}));
    EXPECT_TRUE(NoTemporaries());
  }
}

// An output data set that a good step opened but never defined (HOVOUT=
// when the tests of equal variances cannot run) replaces nothing.
TEST_F(reliab_e2e, AnOutputDataSetLeftUndefinedReplacesNothing) {
  ASSERT_EQ(Run(std::string(kData) +
                "proc lmf data=d; class g; model y = g x; means g / hovtest hovout=keep; run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(172, 285));
  EXPECT_TRUE(Logged(102, 9));
  const auto keep = Csv("keep.csv");
  ASSERT_EQ(keep.size(), 3u);
  EXPECT_EQ(keep[0], std::vector<std::string>{"k"});
}

// Settings that are not used are noted, and the step stays good: DIVISOR=0
// leaves the coefficients as they are, and observations with a FREQ value
// below 1 are left out with a count.
TEST_F(reliab_e2e, WarningsForIgnoredSettings) {
  ASSERT_EQ(Run(std::string(kData) +
                "proc lmf data=d; class g; model y = g; estimate 'e' g 1 -1 0 / divisor=0; run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(172, 408));
  const nlohmann::json* e = Table("Estimates");
  ASSERT_NE(e, nullptr);
  // Means of g: a = 3, b = 5; the difference, not divided.
  EXPECT_NEAR(Num(*e, 0, "Estimate"), -2.0, 1e-12);

  ASSERT_EQ(Run("data d2; input y g $ f; datalines;\n1 a 1\n2 a -2\n3 b 1\n4 b 1\n5 c 2\n6 c 1\n;\n"
                "proc lmf data=d2; class g; freq f; model y = g; run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(172, 406));
  EXPECT_NE(Log().find("NOTE: 1 observations have a FREQ value below 1"), std::string::npos) << Log();
  // The frequencies of the observations used add up to 6: 5 total DF.
  const nlohmann::json* anova = Table("OverallANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ(Num(*anova, 2, "DF"), 5);

  // One REPEATED factor has a level per dependent; another count is named.
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=d; class g; model y z = g / nouni; repeated t 3; run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(172, 409));
  EXPECT_NE(Log().find("given 3 levels but there are 2 dependent variables"), std::string::npos) << Log();
}

// Reading the program: a byte-order mark and a comment before a step are
// no part of a statement; a statement that does not begin with a word is
// reported, not dropped; a folder, a device and an oversized file are
// refused with their messages, and the run ends.
TEST_F(reliab_e2e, ProgramReading) {
  const std::string lmf = "proc lmf data=d; class g; model y = g; run; quit;\n";
  struct Case {
    const char* what;
    std::string program;
    int exit;
    int message;  // of set 100; 0: none expected
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + std::string(kData) + lmf, 0, 0},
      {"a comment before PROC", std::string(kData) + "/* fit */ " + lmf, 0, 0},
      {"a comment before DATA", "/* data */ " + std::string(kData) + lmf, 0, 0},
      {"a statement that begins with @", std::string(kData) + "@x = 1;\n" + lmf, 255, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.program), c.exit) << Log();
    if (c.message != 0) {
      bool found = false;
      for (const auto& s : json_["steps"])
        for (const auto& l : s["log"]) found = found || (l["set"] == 100 && l["number"] == c.message);
      EXPECT_TRUE(found) << Log();
      EXPECT_NE(Log().find("\"@x = 1\""), std::string::npos) << Log();
    }
    // The LMF step ran on the data set read.
    EXPECT_NE(Table("OverallANOVA"), nullptr) << Log();
  }

  struct FileCase {
    const char* what;
    std::filesystem::path program;
    int message;
  } files[] = {
      {"a folder", dir_, 56},
      {"a device that never ends", "/dev/zero", 56},
      {"a file beyond the size limit", dir_ / "huge.qor", 57},
      {"a missing file", dir_ / "none.qor", 30},
  };
  // A sparse file of 65 MB: no data is written.
  {
    std::ofstream(dir_ / "huge.qor").close();
    std::filesystem::resize_file(dir_ / "huge.qor", 65u << 20);
  }
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunFile(c.program), 255);
    EXPECT_TRUE(Logged(100, c.message)) << Log();
  }
}

// The encoding rule: the listing keeps the bytes as they are; the JSON
// report replaces each invalid UTF-8 sequence by U+FFFD. Invalid bytes in a
// data value, a data-set label, a CONTRAST label and a syntax-error excerpt
// leave a complete report and no temporary file; a value longer than its
// variable is cut on a character boundary, with a note.
TEST_F(reliab_e2e, TextThatIsNotUtf8) {
  const std::string program =
      "data d(label='lab\xFF');\n"
      "  input y g $4.;\n"
      "  datalines;\n"
      "1 \xFF\xFE" "a\n"
      "2 caf\xC3\xA9s\n"
      "3 \xFF\xFE" "a\n"
      "4 caf\xC3\xA9s\n"
      ";\n"
      "proc lmf data=d; class g; model y = g; contrast 'c\xFE' g 1 -1; run; quit;\n"
      "proc lmf data=d; class g; model y = g \xFE; run; quit;\n";
  EXPECT_EQ(Run(program), 255) << Log();
  ASSERT_FALSE(json_.is_discarded()) << Read(dir_ / "out.json");
  ASSERT_EQ(json_["steps"].size(), 3u);
  // "cafés" is cut to 4 bytes on a character boundary: the fourth byte would
  // split the two-byte "\xC3\xA9", so "caf" stays.
  EXPECT_TRUE(Logged(100, 54, 0));
  const auto rows = Csv("d.csv");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2][1], "caf");
  EXPECT_NE(Work("d.meta.json").find("lab\xEF\xBF\xBD"), std::string::npos) << Work("d.meta.json");
  // The class levels in JSON: the invalid bytes replaced, the valid text kept.
  const nlohmann::json* levels = Table("ClassLevels", 0, 1);
  ASSERT_NE(levels, nullptr);
  const std::string values = Text(*levels, 0, "Values");
  EXPECT_NE(values.find("\xEF\xBF\xBD\xEF\xBF\xBD" "a"), std::string::npos) << values;
  EXPECT_NE(values.find("caf"), std::string::npos) << values;
  EXPECT_EQ(values.find("\xC3"), std::string::npos) << values;
  const nlohmann::json* contrasts = Table("Contrasts", 0, 1);
  ASSERT_NE(contrasts, nullptr);
  EXPECT_EQ(Text(*contrasts, 0, "Source"), "c\xEF\xBF\xBD");
  // The listing has the bytes of the program.
  EXPECT_NE(Listing().find("\xFF\xFE" "a"), std::string::npos);
  // The syntax error of the second step is in the report.
  EXPECT_NE(Step(2)["exit"], 0);
  EXPECT_FALSE(Step(2)["log"].empty());
  EXPECT_TRUE(NoTemporaries());
}

// Data values: a number beyond the range of doubles is read as missing with
// a note; a NUL byte in a data line is refused, and the data set of that
// name written before stays.
TEST_F(reliab_e2e, DataValuesOutOfRangeAndNul) {
  ASSERT_EQ(Run("data d; input y g $; datalines;\n1e999 a\n-1e999 a\n1 b\n2 b\n3 a\n;\n"
                "proc lmf data=d; class g; model y = g; run; quit;\n"),
            0)
      << Log();
  EXPECT_TRUE(Logged(100, 55, 0));
  const auto rows = Csv("d.csv");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1][0], ".");
  EXPECT_EQ(rows[2][0], ".");
  const nlohmann::json* anova = Table("OverallANOVA");
  ASSERT_NE(anova, nullptr);
  EXPECT_EQ(Num(*anova, 2, "DF"), 2);  // three observations used

  EXPECT_EQ(Run(std::string(kData) + "data keep; input k g $; datalines;\n1 a\n2 a" + std::string(1, '\0') +
                "b\n;\n"),
            255);
  EXPECT_TRUE(Logged(100, 58));
  EXPECT_EQ(Csv("keep.csv").size(), 3u);
  EXPECT_EQ(Csv("keep.csv")[0], std::vector<std::string>{"k"});
}

}  // namespace
