// qor end to end: programs run by build/bin/qor in a scratch folder, checked
// through the files in the work folder, the --json report and the exit status.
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
      {"not a number", "data keep; input a; datalines;\nabc\n;\n", "", 44},
      {"missing INFILE file", "data keep; infile 'nope.csv' dsd; input a; run;\n", "", 45},
      {"path in a name", "data ../keep; input a; datalines;\n1\n;\n", "", 40},
      {"path in a quoted name", "data \"a/keep\"; input a; datalines;\n1\n;\n", "", 40},
      {"unknown procedure", "proc nosuch data=keep; run;\n", "", 35},
      {"unknown option", "options nosuch=1;\n", "", 20},
      {"bad option value", "options probsig=7;\n", "", 21},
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
// exactly, as to_chars writes it), whatever their form, and the notes and
// the error name the lines of the whole file, the first note 50 only, and
// the first error in file order.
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
      const auto r = std::to_chars(back, back + sizeof back, std::strtod(text, nullptr));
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
  std::string bad = csv;
  bad.insert(line_start(280001), "1,2,y\n");      // a later error
  bad.insert(line_start(260001), "1,2,3,4\n");    // extra values after the first error
  bad.insert(line_start(250001), "1,2,x\n");      // the first error, line 250003
  bad.insert(line_start(200001), "1,2,3,4,5\n");  // the first extra values, line 200002
  bad.insert(line_start(100001), "1,2,1e999\n");  // out of range: noted, read as missing
  Write("big.csv", bad);
  ASSERT_EQ(Run(step), 255);
  const std::string log = Read(dir_ / "stderr");
  EXPECT_NE(log.find("variable c at data line 100001 is out of the range"), std::string::npos) << log;
  EXPECT_NE(log.find("2 values at the end of data line 200002"), std::string::npos) << log;
  EXPECT_EQ(log.find("at the end of data line 260"), std::string::npos) << log;
  EXPECT_NE(log.find("The value \"x\" of variable c at data line 250003 is not a number"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"y\""), std::string::npos) << log;
}

TEST_F(Qor, HelpAndUsage) {
  const std::string bin = QOR_BIN;
  EXPECT_EQ(std::system((bin + " --help >/dev/null").c_str()), 0);
  const int rc = std::system((bin + " --bogus 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
