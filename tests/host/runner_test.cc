// qor end to end: programs run by build/bin/qor in a scratch folder, checked
// through the files in the work folder, the --json report and the exit status.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/lib/qor_run.h"

namespace fs = std::filesystem;

namespace {

// The runner's own messages are in set 100.
class Qor : public qor::test::QorRun {
 protected:
  bool Logged(int number) const { return QorRun::Logged(100, number); }
};

TEST_F(Qor, TwoDataStepsWriteTheirDataSets) {
  Write("scores.csv", "id,name,score\r\n1,\"Lee, A\",3.5\r\n2,Bo,\r\n3,\"Q\"\"x\",.\r\n");
  const int rc = Run(
      "/* pairs read two to a line */\n"
      "data Pairs (type=corr label='two a line');\n"
      "  input g $ y @@;\n"
      "  datalines;\n"
      "a 1 a 2 b .A\n"
      "b 4.5 c ._ c -1e2\n"
      ";\n"
      "run;\n"
      "* a CSV file beside the program;\n"
      "DATA work.scores; INFILE \"scores.csv\" DSD FIRSTOBS=2; INPUT id name $ score; RUN;\n");
  ASSERT_EQ(rc, 0) << Read(dir_ / "stderr");
  EXPECT_EQ(Work("pairs.csv"), "g,y\na,1\na,2\nb,.A\nb,4.5\nc,._\nc,-100\n");
  EXPECT_EQ(Work("scores.csv"), "id,name,score\n1,\"Lee, A\",3.5\n2,Bo,.\n3,\"Q\"\"x\",.\n");
  const auto meta = nlohmann::json::parse(Work("pairs.meta.json"));
  EXPECT_EQ(meta["type"], "CORR");
  EXPECT_EQ(meta["label"], "two a line");
  EXPECT_EQ(meta["variables"][0]["type"], "char");
  ASSERT_EQ(json_["steps"].size(), 2u);
  EXPECT_EQ(json_["steps"][0]["proc"], "DATA");
  EXPECT_EQ(json_["steps"][1]["exit"], 0);
  EXPECT_TRUE(Logged(3));
}

TEST_F(Qor, BadInputStopsTheStepAndKeepsEarlierDataSets) {
  const std::string keep = "data keep; input x; datalines;\n7\n;\nrun;\n";
  const struct {
    const char* what;
    std::string program;
    std::string extra;
    int message;
  } cases[] = {
      {"unterminated data lines", "data keep; input x; datalines;\n5\n6\n", "", 42},
      {"too few values", "data keep; input a b; datalines;\n1 2\n3\n;\n", "", 43},
      {"SET", "data other; set keep; run;\n", "", 51},
      {"DATALINES4", "data other; input s $; datalines4;\na;b\n;;;;\nrun;\n", "", 51},
      {"a name repeated by a range", "data keep; input x2 x1-x3; datalines;\n1 2 3 4\n;\n", "", 46},
      {"missing INFILE file", "data keep; infile 'nope.csv' dsd; input a; run;\n", "", 45},
      {"path in a name", "data ../keep; input a; datalines;\n1\n;\n", "", 40},
      {"path in a quoted name", "data \"a/keep\"; input a; datalines;\n1\n;\n", "", 40},
      {"unknown procedure", "proc nosuch data=keep; run;\n", "", 35},
      {"unknown option", "options nosuch=1;\n", "", 20},
      {"bad option value", "options probsig=7;\n", "", 21},
      {"unknown collating sequence", "options sortseq=klingon;\n", "", 74},
      {"unknown collating sequence on the command line", "", "--option SORTSEQ=ebcdic", 74},
      {"unknown command-line option", "", "--option BOGUS=1", 20},
      {"unclosed comment", "data t; input a; /* open\n", "", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "work");
    const int rc = Run(keep + c.program, c.extra);
    EXPECT_EQ(rc, 255) << Read(dir_ / "stderr");
    EXPECT_TRUE(Logged(c.message)) << Read(dir_ / "stderr");
    if (c.extra.empty()) {
      EXPECT_EQ(Work("keep.csv"), "x\n7\n");
    }
    EXPECT_FALSE(fs::exists(dir_ / "keep.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
  }
}

// Programming statements between INPUT and the data lines run once per
// record: assignments make new variables (after the INPUT ones, in the order
// they first appear), IF/ELSE and DO groups choose, a subsetting IF or
// DELETE leaves a record out, STOP ends the step before the record, RETAIN
// keeps a value across records, _N_ counts the records, DROP and KEEP choose
// the variables written. Faults stop the step with no data set.
TEST_F(Qor, DataStepProgrammingStatements) {
  const struct {
    const char* what;
    const char* statements;
    const char* data;
    const char* csv;  // nullptr: the step fails with message 100/fails
    int fails;
  } cases[] = {
      {"assignments and IF/ELSE", "input id $12. x y; length g $ 5; if x > 2 then g = 'big'; else g = 'small';\n"
       "z = x * y + _n_;", "orangetree_1 1 2\norangetree_2 3 3\n",
       "id,x,y,g,z\norangetree_1,1,2,small,3\norangetree_2,3,3,big,11\n", 0},
      {"subsetting IF, DELETE and DROP", "input x y; if y ne 3; if x = 5 then delete; drop y;",
       "1 2\n3 3\n5 1\n4 .\n", "x\n1\n4\n", 0},
      {"RETAIN, STOP and KEEP", "input x; retain total 0; total = total + x; if x = 99 then stop; keep total;",
       "1\n2\n99\n4\n", "total\n1\n3\n", 0},
      {"DO loop and character functions", "input s $; do i = 1 to 2; n = sum(n, i); end; u = trim(upcase(s)) || '!';",
       "ab\ncd\n", "s,i,n,u\nab,3,3,AB!\ncd,3,3,CD!\n", 0},
      {"a variable assigned in turn", "input x; x = x * 10;", "1\n.\n", "x\n10\n.\n", 0},
      {"a finite loop of over 10^7 turns", "input n; do i = 1 to n; end;", "10000001\n", "n,i\n10000001,10000002\n", 0},
      {"syntax error", "input x; y = x +* 2;", "1\n", nullptr, 63},
      {"ABORT", "input x; if x > 1 then abort;", "1\n2\n", nullptr, 64},
      {"bad DROP", "input x; drop 3x;", "1\n", nullptr, 59},
      {"array elements in the case written, a negative zero written 0",
       "input x; array Qq{3}; Qq{1} = x * 0; Qq{2} = -Qq{1}; Qq{3} = x;", "-2\n0\n",
       "x,Qq1,Qq2,Qq3\n-2,0,0,-2\n0,0,0,0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "work");
    const int rc = Run(std::string("data p;\n") + c.statements + "\ndatalines;\n" + c.data + ";\nrun;\n");
    if (c.csv != nullptr) {
      ASSERT_EQ(rc, 0) << Read(dir_ / "stderr");
      EXPECT_EQ(Work("p.csv"), c.csv);
    } else {
      EXPECT_EQ(rc, 255) << Read(dir_ / "stderr");
      EXPECT_TRUE(Logged(c.fails)) << Read(dir_ / "stderr");
      EXPECT_FALSE(fs::exists(dir_ / "work" / "p.csv"));
    }
  }
}

// The run-time notes name the line and column where the statement stands in
// the program (indented, after another statement on its line, after a
// comment), and PUT writes a negative zero as 0.
TEST_F(Qor, DataStepNotesNameTheSourcePlace) {
  const int rc = Run(
      "data p; input x;\n"
      "  a = 1; b = 1/x;\n"
      "/* note */ c = log(x); d = x * 0; put d=;\n"
      "    e = sqrt(x - 1) /* comment */ ; f = -1 /x;\n"
      "datalines;\n-1\n0\n;\nrun;\n");
  ASSERT_EQ(rc, 0) << Log();
  for (const char* note : {"Division by zero detected at line 2 column 10.",
                           "Invalid argument to a function or operation at line 3 column 12;",
                           "Invalid argument to a function or operation at line 4 column 5;",
                           "Division by zero detected at line 4 column 37."})
    EXPECT_NE(Log().find(note), std::string::npos) << note << "\n" << Log();
  EXPECT_EQ(Log().find("d=-0"), std::string::npos) << Log();
  const size_t first = Log().find("\nd=0\n");
  ASSERT_NE(first, std::string::npos) << Log();
  EXPECT_NE(Log().find("\nd=0\n", first + 1), std::string::npos) << Log();
}

// FILE and PUT of a DATA step write into the work folder, never into the
// folder qor was started in.
TEST_F(Qor, DataStepFileLandsInTheWorkFolder) {
  const std::string leaf = "qor_data_step_file_test.txt";
  fs::remove(leaf);
  const int rc = Run("data p; input x; file '" + leaf + "'; put x;\ndatalines;\n1\n2\n;\nrun;\n");
  ASSERT_EQ(rc, 0) << Read(dir_ / "stderr");
  EXPECT_EQ(Work(leaf), "1\n2\n");
  EXPECT_FALSE(fs::exists(leaf));
  fs::remove(leaf);
}

// LENGTH, FORMAT and LABEL are declarations: LENGTH before INPUT sets an
// INPUT variable's type and length (after INPUT it warns and changes
// nothing), FORMAT and LABEL reach the data set's descriptors. None of them
// was silently dropped.
TEST_F(Qor, DataStepDeclarations) {
  const struct {
    const char* what;
    const char* statements;
    const char* csv;      // nullptr: the step fails with message 100/logged
    const char* format;   // of variable s, then x (comma separated)
    const char* label;    // of x
    int logged;           // a message the log must hold (0: none)
  } cases[] = {
      {"LENGTH before INPUT", "length s $ 20; input s x; format x 8.2 s $char20.; label x = 'Dose (mg)';",
       "s,x\nabcdefghijklmnopq,1.5\n", "$CHAR20.,8.2", "Dose (mg)", 0},
      {"LENGTH after INPUT", "input s $ x; length s $ 20;", "s,x\nabcdefgh,1.5\n", ",", "", 68},
      {"a program variable", "input s $ x; length t $ 3; t = s; format t $3. z 5.;",
       "s,x,t\nabcdefgh,1.5,abc\n", ",", "", 69},
      {"a character format on a number", "input s $ x; format x $8.;", nullptr, "", "", 66},
      {"an unknown format", "input s $ x; format x comma8.;", nullptr, "", "", 66},
      {"LABEL without a text", "input s $ x; label x;", nullptr, "", "", 67},
      {"types that differ", "length x 8; input s $ x $;", nullptr, "", "", 65},
      {"ATTRIB", "input s $ x; attrib x label='a';", nullptr, "", "", 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "work");
    const int rc = Run(std::string("data p;\n") + c.statements + "\ndatalines;\nabcdefghijklmnopq 1.5\n;\nrun;\n");
    if (c.logged != 0) {
      EXPECT_TRUE(Logged(c.logged)) << Read(dir_ / "stderr");
    }
    if (c.csv == nullptr) {
      EXPECT_EQ(rc, 255) << Read(dir_ / "stderr");
      EXPECT_FALSE(fs::exists(dir_ / "work" / "p.csv"));
      continue;
    }
    // The declarations that change nothing are WARNINGs: the step ends with
    // the warnings code.
    ASSERT_EQ(rc, c.logged != 0 ? 4 : 0) << Read(dir_ / "stderr");
    EXPECT_EQ(Work("p.csv"), c.csv);
    const auto vars = nlohmann::json::parse(Work("p.meta.json"))["variables"];
    EXPECT_EQ(vars[0]["format"].get<std::string>() + "," + vars[1]["format"].get<std::string>(), c.format);
    EXPECT_EQ(vars[1]["label"], c.label);
  }
}

// Every way the DATA step names a variable keeps to one rule: at most 32
// characters, 8 under VALIDVARNAME=V6, with message 100/73 for a longer
// name and no data set made. N stands for the name, S for the name less
// its last two characters (a range S8-S10 whose last name has the length).
TEST_F(Qor, VariableNamesKeepToOneLength) {
  const struct {
    const char* what;
    const char* statements;
    const char* data;
    const char* header;
  } cases[] = {
      {"INPUT", "input x N;", "1 2", "x,N"},
      {"an INPUT range", "input x S8-S10;", "1 2 3 4", "x,S8,S9,S10"},
      {"assignment", "input x; N = x + 1;", "1", "x,N"},
      {"RETAIN", "input x; retain N 5;", "1", "x,N"},
      {"LENGTH", "input x; length N $ 3; N = 'a';", "1", "x,N"},
      {"ARRAY", "input x; array a[1] N; a[1] = 2;", "1", "x,N"},
      {"DO index", "input x; do N = 1 to 2; end;", "1", "x,N"},
      {"LABEL", "label N = 'a'; input x N;", "1 2", "x,N"},
      {"FORMAT", "format N 5.; input x N;", "1 2", "x,N"},
      {"KEEP", "keep N; input x N;", "1 2", "N"},
      {"DROP", "drop N; input x N;", "1 2", "x"},
  };
  auto fill = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find('N')) != std::string::npos;) text.replace(at, 1, name);
    for (size_t at; (at = text.find('S')) != std::string::npos;) text.replace(at, 1, name.substr(0, name.size() - 2));
    return text;
  };
  for (const char* rule : {"V7", "V6"}) {
    const size_t most = std::string(rule) == "V6" ? 8 : 32;
    for (const auto& c : cases)
      for (const size_t length : {most, most + 1}) {
        const std::string name = "v" + std::string(length - 1, 'w');
        SCOPED_TRACE(std::string(c.what) + " under " + rule + ", " + std::to_string(length) + " characters");
        fs::remove_all(dir_ / "work");
        const int rc = Run("options validvarname=" + std::string(rule) + ";\ndata p; " + fill(c.statements, name) +
                           "\ndatalines;\n" + c.data + "\n;\nrun;\n");
        if (length == most) {
          ASSERT_EQ(rc, 0) << Log();
          EXPECT_EQ(Work("p.csv").substr(0, Work("p.csv").find('\n')), fill(c.header, name));
          continue;
        }
        EXPECT_EQ(rc, 255) << Log();
        const std::string long_name = c.what == std::string("an INPUT range") ? fill("S10", name) : name;
        EXPECT_NE(Log().find("ERROR: The name " + long_name + " is longer than " + std::to_string(most) +
                             " characters, the most a variable name may have under VALIDVARNAME=" + rule + "."),
                  std::string::npos) << Log();
        EXPECT_FALSE(fs::exists(dir_ / "work" / "p.csv"));
      }
  }
}

TEST_F(Qor, InputFormsAndDelimiters) {
  Write("semi.txt", "skip me\n1;;2;3\n4;5;6\n");
  const int rc = Run(
      "data corr(type=CORR); input _TYPE_ $ _NAME_ $12. x1-x3;\n"
      "cards;\n"
      "N . 10 10 10\n"
      "CORR a_long_name 1 .5 .a\n"
      ";\n"
      "data semi; infile 'semi.txt' dlm=';' firstobs=2; input a b c; run;\n");
  ASSERT_EQ(rc, 0) << Read(dir_ / "stderr");
  EXPECT_EQ(Work("corr.csv"), "_TYPE_,_NAME_,x1,x2,x3\nN,,10,10,10\nCORR,a_long_name,1,0.5,.A\n");
  const auto meta = nlohmann::json::parse(Work("corr.meta.json"));
  EXPECT_EQ(meta["type"], "CORR");
  EXPECT_EQ(meta["variables"][1]["length"], 12);
  // Without DSD a run of delimiters is one.
  EXPECT_EQ(Work("semi.csv"), "a,b,c\n1,2,3\n4,5,6\n");
}

// A file large enough to be read in pieces side by side: the values are
// those strtod reads (written back as the shortest text that reads back
// exactly, as to_chars writes it, a negative zero as 0), whatever their form, and the notes and
// the error name the lines of the whole file: the first note 50 only, the
// first unreadable number of each variable in file order with the count of
// them all, and the first error in file order.
TEST_F(Qor, LargeFilesAreReadInPiecesWithTheirLineNumbers) {
  const char* const forms[] = {"%.4f", "%.17g", "%+.3e", "%.0f", "%.9f", "%g"};
  std::string csv = "a,b,c\n", expected = "a,b,c\n";
  uint64_t s = 99;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  };
  const int rows = 300000;
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < 3; ++k) {
      char text[64];
      const double v = (static_cast<double>(next() % 2000000001) - 1e9) / std::pow(10.0, static_cast<double>(next() % 12));
      std::snprintf(text, sizeof text, forms[next() % 6], v);
      char back[64];
      const auto r = std::to_chars(back, back + sizeof back, std::strtod(text, nullptr) + 0.0);  // "-0.0000": 0
      csv += (k ? "," : "") + std::string(text);
      expected += (k ? "," : "") + std::string(back, r.ptr);
    }
    csv += "\n";
    expected += "\n";
  }
  Write("big.csv", csv);
  const std::string step = "data big; infile 'big.csv' dsd firstobs=2; input a b c; run;\n";
  ASSERT_EQ(Run(step), 0) << Read(dir_ / "stderr");
  EXPECT_EQ(Work("big.csv"), expected);

  // Line numbers count the header: data row r is line r + 1.
  auto line_start = [&](int line) {
    size_t at = 0;
    for (int l = 1; l < line; ++l) at = csv.find('\n', at) + 1;
    return at;
  };
  // Lines inserted from the end, so that each position is still a line
  // start; each shifts the lines after it by one.
  std::string odd = csv;
  odd.insert(line_start(290001), "1,NA,3\n");     // counted only
  odd.insert(line_start(280001), "1,2,y\n");      // counted only
  odd.insert(line_start(260001), "1,2,3,4\n");    // extra values after the first
  odd.insert(line_start(250001), "1,x,3\n");      // b's first, line 250003
  odd.insert(line_start(200001), "1,2,3,4,5\n");  // the first extra values, line 200002
  odd.insert(line_start(100001), "1,2,1e999\n");  // c's first, line 100001
  Write("big.csv", odd);
  ASSERT_EQ(Run(step), 4) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("NOTE: The value \"1e999\" of variable c at data line 100001 is out of the range of numbers"),
            std::string::npos) << log;
  EXPECT_NE(log.find("2 values at the end of data line 200002"), std::string::npos) << log;
  EXPECT_EQ(log.find("at the end of data line 260"), std::string::npos) << log;
  EXPECT_NE(log.find("NOTE: The value \"x\" of variable b at data line 250003 is not a number and is read as missing"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("\"y\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"NA\""), std::string::npos) << log;
  EXPECT_NE(log.find("In all, 2 values of variable b are not numbers"), std::string::npos) << log;
  EXPECT_NE(log.find("In all, 2 values of variable c are not numbers"), std::string::npos) << log;
  EXPECT_NE(log.find("The data set WORK.BIG has 300006 observations"), std::string::npos) << log;
  const auto copy = Csv("big.csv");
  ASSERT_EQ(copy.size(), 300007u);
  EXPECT_EQ(copy[250002], (std::vector<std::string>{"1", ".", "3"}));
  EXPECT_EQ(copy[290005], (std::vector<std::string>{"1", ".", "3"}));

  // Records with too few values stop the step: the first in file order is
  // named.
  std::string bad = csv;
  bad.insert(line_start(280001), "1\n");
  bad.insert(line_start(250001), "1,2\n");  // line 250001
  Write("big.csv", bad);
  ASSERT_EQ(Run(step), 255);
  log = Log();
  EXPECT_NE(log.find("Data line 250001 has too few values"), std::string::npos) << log;
  EXPECT_EQ(log.find("Line 280002"), std::string::npos) << log;
}

// A numeric field that is no number is read as missing with a note that
// names it, its variable and its line, and the step goes on: one such cell
// must not lose a whole file. Numbers beyond the range of doubles get a note
// of their own; an empty field and the missing-value codes are missing
// without a note. Alike in a CSV file and in list input.
TEST_F(Qor, UnreadableNumbersAreReadAsMissingWithANote) {
  const struct {
    const char* text;
    const char* value;  // as the work-folder copy writes it
    int note;           // of set 100, 0 for none
  } cases[] = {
      {"NA", ".", 44},     {"nan", ".", 44},   {"NaN", ".", 44},     {"Inf", ".", 44}, {"-Inf", ".", 44},
      {"inf", ".", 44},    {"-.A", ".", 44},   {"text", ".", 44},    {"0x10", ".", 44}, {"1e400", ".", 55},
      {"-1e400", ".", 55}, {"", ".", 0},       {".", ".", 0},        {".a", ".A", 0},  {"._", "._", 0},
      {"1e5", "1e+05", 0}, {"-2.50", "-2.5", 0},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    for (const bool csv : {true, false}) {
      if (!csv && text.empty()) continue;  // list input has no empty field
      SCOPED_TRACE(text + (csv ? " in a CSV file" : " in list input"));
      fs::remove_all(dir_ / "work");
      std::string program;
      if (csv) {
        Write("in.csv", "a,b\n1," + text + "\n2,3\n");
        program = "data t; infile 'in.csv' dsd firstobs=2; input a b; run;\n";
      } else {
        program = "data t; input a b; datalines;\n1 " + text + "\n2 3\n;\nrun;\n";
      }
      const int line = 2;  // of the file, or of the program (the in-line data)
      ASSERT_EQ(Run(program), 0) << Log();
      EXPECT_EQ(Work("t.csv"), std::string("a,b\n1,") + c.value + "\n2,3\n");
      const std::string log = Log();
      if (c.note == 44) {
        EXPECT_NE(log.find("NOTE: The value \"" + text + "\" of variable b at data line " + std::to_string(line) +
                           " is not a number and is read as missing."),
                  std::string::npos) << log;
      }
      if (c.note == 55) {
        EXPECT_NE(log.find("NOTE: The value \"" + text + "\" of variable b at data line " + std::to_string(line) +
                           " is out of the range of numbers and is read as missing."),
                  std::string::npos) << log;
      }
      EXPECT_EQ(Logged(44), c.note == 44) << log;
      EXPECT_EQ(Logged(55), c.note == 55) << log;
      EXPECT_FALSE(Logged(72)) << log;
    }
  }
  // With @@, the first of each variable is noted and the others counted.
  ASSERT_EQ(Run("data t; input a b @@; datalines;\nNA 1 2 x\nInf 3\n4 5 nan 6\n;\nrun;\n"), 0) << Log();
  EXPECT_EQ(Work("t.csv"), "a,b\n.,1\n2,.\n.,3\n4,5\n.,6\n");
  const std::string log = Log();
  EXPECT_NE(log.find("The value \"NA\" of variable a at data line 2 is not a number"), std::string::npos) << log;
  EXPECT_NE(log.find("The value \"x\" of variable b at data line 2 is not a number"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"Inf\""), std::string::npos) << log;
  EXPECT_NE(log.find("NOTE: In all, 3 values of variable a are not numbers, or are out of the range of numbers, "
                     "and were read as missing."),
            std::string::npos) << log;
  EXPECT_EQ(log.find("values of variable b"), std::string::npos) << log;
}

// The work-folder copy of a comma-separated file of numbers takes records
// whose text is already the shortest text of their values as they are, and
// formats the others: either way each value is written as to_chars writes
// the double strtod reads (a negative zero as 0), whatever the form of its
// text, the line ending and the records around it.
TEST_F(Qor, CopiedRecordsAreTheShortestTextOfTheirValues) {
  const char* const texts[] = {
      "0",      "-0",       "0.0",     "00",      "007",     "+5",       ".5",          "-.5",      "5.",
      "1.50",   "0.5",      "0.001",   "-0.001",  "0.0001",  "0.00012",  "-0.00012",    "0.000123", "0.0010",
      "10000",  "100000",   "-100000", "120000",  "1200000", "12000000", "120000000",   "1230000",  "100",
      "57.8697", "-1.1792", "123456789012345", "1234567890123456", "99999999999999.9", "9007199254740993",
      "0.000000000000000000001", "0.00000000000000000000001", "3.0000000000000004", "1e5", "2.5E-3"};
  std::string csv = "a,b,c\n", expected = "a,b,c\n";
  auto shortest = [](const std::string& text) {
    char back[64];
    return std::string(back, std::to_chars(back, back + sizeof back, std::strtod(text.c_str(), nullptr) + 0.0).ptr);
  };
  for (const char* t : texts) {
    // Each text between plain values, then on a line ending in "\r\n".
    csv += "1," + std::string(t) + ",2\n3,4," + t + "\r\n";
    expected += "1," + shortest(t) + ",2\n3,4," + shortest(t) + "\n";
  }
  csv += "\n5,6,7\n\n8,9,10";  // blank lines; no newline at the end
  expected += "5,6,7\n8,9,10\n";
  Write("forms.csv", csv);
  ASSERT_EQ(Run("data forms; infile 'forms.csv' dsd firstobs=2; input a b c; run;\n"), 0) << Log();
  EXPECT_EQ(Work("forms.csv"), expected);
  // With another delimiter the records are no CSV lines.
  std::string semi = csv;
  std::replace(semi.begin(), semi.end(), ',', ';');
  Write("semi.csv", semi);
  ASSERT_EQ(Run("data forms; infile 'semi.csv' dlm=';' dsd firstobs=2; input a b c; run;\n"), 0) << Log();
  EXPECT_EQ(Work("forms.csv"), expected);
}

// A data set replaces its files in the work folder whole: a later step that
// reads the CSV file reads the new one; a link planted at its name is
// replaced, not followed; nothing of the replaced file stays behind. A
// write that fails (a folder in the way of the new file) fails the step as
// a failed host service does (255) and leaves the earlier data set and its
// file as they were.
TEST_F(Qor, DataSetFilesAreReplacedWholeOrNotAtAll) {
  std::string rows = "x,y\n";
  for (int i = 0; i < 5000; ++i) {
    char y[32];
    rows += std::to_string(i) + "," + std::string(y, std::to_chars(y, y + sizeof y, i * 0.25).ptr) + "\n";
  }
  Write("rows.csv", rows);
  Write("outside.txt", "keep\n");
  fs::create_directories(dir_ / "work");
  fs::create_symlink(dir_ / "outside.txt", dir_ / "work" / "a.csv");
  const std::string program =
      "data a; input x y; datalines;\n1 2\n;\n"
      "data a; infile 'rows.csv' dsd firstobs=2; input x y; run;\n"
      "data b; infile 'work/a.csv' dsd firstobs=2; input x y; run;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  EXPECT_TRUE(Work("a.csv") == rows);
  EXPECT_TRUE(Work("b.csv") == rows);
  EXPECT_FALSE(fs::is_symlink(dir_ / "work" / "a.csv"));
  EXPECT_EQ(Read(dir_ / "outside.txt"), "keep\n");
  for (const auto& f : fs::directory_iterator(dir_ / "work"))
    EXPECT_TRUE(f.path().extension() == ".csv" || f.path().extension() == ".json") << f.path();

  fs::remove(dir_ / "work" / "b.csv");
  fs::create_directory(dir_ / "work" / "b.csv");
  ASSERT_EQ(Run("data b; input x; datalines;\n1\n;\n"), 255);
  EXPECT_TRUE(Logged(49)) << Log();
  EXPECT_EQ(json_["steps"][0]["exit"], 255);
  EXPECT_TRUE(Work("a.csv") == rows);
  EXPECT_TRUE(fs::is_directory(dir_ / "work" / "b.csv"));
}

TEST_F(Qor, HelpAndUsage) {
  const std::string bin = qor::test::Runner();
  EXPECT_EQ(std::system((bin + " --help >/dev/null").c_str()), 0);
  const int rc = std::system((bin + " --bogus 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
