// The listing of the example programs: no group label printed as a bare
// line, no heading line printed twice, and, for two programs, the whole
// listing as committed (layout only: the numbers in it are checked against
// R by the JSON tests of the same models). Also the log notes of the data
// pass and of RANDOM that the listing's reader relies on.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/listing_diff.h"
#include "tests/lib/qor_run.h"

#ifndef QOR_SOURCE_DIR
#error "QOR_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A line without blanks and in lower case.
std::string Folded(const std::string& s) {
  std::string f;
  for (char c : s)
    if (c != ' ' && c != '\f') f += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

class LmfListing : public qor::test::QorRun {
 protected:
  // Runs an example program from the examples folder (with its data files).
  int RunExample(const std::string& name) {
    const fs::path examples = fs::path(QOR_SOURCE_DIR) / "examples";
    for (const auto& e : fs::directory_iterator(examples))
      if (e.path().extension() == ".csv") Write(e.path().filename().string(), FileText(e.path()));
    return Run(FileText(examples / name));
  }
};

// Every example: the groups of its tables (in the JSON) are not listed as
// lines of their own, and no table label follows a line equal to it (in
// any letter case); the tables of TABFIT and HIERGRP use the same renderer.
TEST_F(LmfListing, ExamplesHaveNoBareGroupLinesNorDoubledHeadings) {
  std::vector<std::string> programs;
  for (const auto& e : fs::directory_iterator(fs::path(QOR_SOURCE_DIR) / "examples"))
    if (e.path().extension() == ".qor") programs.push_back(e.path().filename().string());
  ASSERT_GE(programs.size(), 10u);
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // An example may show a warning (lmf_contrast.qor drops a contrast that
    // is not estimable): the warnings code, never a failure.
    const int rc = RunExample(program);
    ASSERT_TRUE(rc == 0 || rc == 4) << rc << Log();
    std::set<std::string> groups, labels;
    for (const auto& step : json_["steps"])
      for (const auto& t : step["tables"]) {
        for (const auto& g : t["groups"]) groups.insert(g.get<std::string>());
        labels.insert(Folded(t["label"].get<std::string>()));
      }
    const std::vector<std::string> lines = Lines(Listing());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(groups.count(lines[i]), 0u) << "line " << i + 1 << ": " << lines[i];
      const std::string f = Folded(lines[i]);
      if (i > 0 && labels.count(f) != 0) {
        EXPECT_NE(f, Folded(lines[i - 1])) << "line " << i + 1 << ": " << lines[i];
      }
      EXPECT_TRUE(lines[i].empty() || lines[i].back() != ' ') << "line " << i + 1 << " ends in a blank";
    }
  }
}

// The whole listing of one example of each procedure, as committed (layout
// only: the numbers in it are checked against R by the JSON tests of the
// same models). LMF: the two-way layout (titles once, R-Square to six
// decimals, decimal points aligned) and MANOVA (stacked correlations over
// p-values, a wide table in panels, spanning headings of the canonical
// structure and coefficients). The others: spelled-out headings, p-values
// to four decimals with <.0001 below, statistics to two decimals,
// estimates to about eight significant digits; REMLA's covariance
// parameters with limits and its heading-less description lists; FAMLIN's
// observation statistics in slices named by the observation number; KURV's
// approximate statistics with an active bound; HIERGRP's clusters joined
// under one heading, without the empty tie column; TABFIT's read response
// functions; TIMEFIT's model description, Type III tests, estimates with
// the Weibull rows and covariance in panels. A failure prints a line diff;
// QOR_REGEN_LISTINGS=1 rewrites the goldens from the run.
TEST_F(LmfListing, ExampleListingsAsCommitted) {
  const struct {
    const char* program;
    const char* golden;
  } cases[] = {{"lmf_twoway.qor", "tests/lmf/data/listing_twoway.txt"},
               {"lmf_manova.qor", "tests/lmf/data/listing_manova.txt"},
               {"remla_intercept.qor", "tests/data/listings/remla_intercept.txt"},
               {"famlin_logistic.qor", "tests/data/listings/famlin_logistic.txt"},
               {"kurv_bounds.qor", "tests/data/listings/kurv_bounds.txt"},
               {"hiergrp_ward.qor", "tests/data/listings/hiergrp_ward.txt"},
               {"tabfit_read.qor", "tests/data/listings/tabfit_read.txt"},
               {"timefit_weibull.qor", "tests/data/listings/timefit_weibull.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(RunExample(c.program), 0) << Log();
    const fs::path golden = fs::path(QOR_SOURCE_DIR) / c.golden;
    if (std::getenv("QOR_REGEN_LISTINGS") != nullptr) std::ofstream(golden, std::ios::binary) << Listing();
    const std::string diff = qor::test::ListingDiff(FileText(golden), Listing());
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// The column templates and column variables the tables pass reach the
// listing: the estimable-function coefficients under one spanning heading
// (the first column names the first and last coefficient columns), the
// repeated-measures means headed by their column templates, an ID column of
// the predicted values as narrow as its values when the table is wide.
TEST_F(LmfListing, ColumnTemplatesAndVariablesReachTheListing) {
  ASSERT_EQ(Run("data d; input a b y @@; datalines;\n"
                "1 1 10  1 2 12  2 1 14  2 2 15  1 1 11  1 2 13  2 1 15  2 2 17\n;\nrun;\n"
                "proc lmf data=d; class a b; model y = a b / e3 p; id b; run; quit;\n"),
            0)
      << Log();
  const std::vector<std::string> lines = Lines(Listing());
  bool span = false, id = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (Folded(lines[i]) == "effectab" && Folded(lines[i - 1]) == "coefficients") span = true;
    if (Folded(lines[i]) == "observationbiasedbobservedpredictedresidual") id = true;
  }
  EXPECT_TRUE(span) << Listing();
  EXPECT_TRUE(id) << Listing();

  ASSERT_EQ(RunExample("lmf_repeated.qor"), 0) << Log();
  EXPECT_NE(Listing().find("condition     time   N          Mean       Std Dev"), std::string::npos) << Listing();
  // The level information's first column is headed in words.
  EXPECT_EQ(Listing().find("DependentVariable"), std::string::npos) << Listing();
  EXPECT_NE(Listing().find("Dependent Variable"), std::string::npos) << Listing();
  ASSERT_EQ(RunExample("lmf_means.qor"), 0) << Log();
  EXPECT_NE(Listing().find(" ----------- y -----------\n"), std::string::npos) << Listing();

  // The means of a covariate follow those of the dependent, each pair of
  // columns under its own variable's heading.
  ASSERT_EQ(Run("data d; input a x y @@; datalines;\n"
                "1 2 3.5 1 3 4.1 1 4 4.4 2 3 5.0 2 4 5.1 2 5 6.0\n;\nrun;\n"
                "proc lmf data=d; class a; model y = a x; means a; run; quit;\n"),
            0)
      << Log();
  EXPECT_NE(Listing().find(" ----------- y -----------   ----------- x -----------\n"), std::string::npos) << Listing();

  // With a WEIGHT the means list the level's sum of weights, headed in words.
  ASSERT_EQ(Run("data d; input a w y @@; datalines;\n"
                "1 1 3.5 1 2 4.1 1 1 4.4 2 3 5.0 2 1 5.1 2 2 6.0\n;\nrun;\n"
                "proc lmf data=d; class a; model y = a; weight w; means a; run; quit;\n"),
            0)
      << Log();
  EXPECT_NE(Listing().find("Sum of Weights"), std::string::npos) << Listing();
  EXPECT_EQ(Listing().find("SumWgt"), std::string::npos) << Listing();

  // Welch's fractional degrees of freedom are listed with four decimals
  // (oneway.test: denominator df 4.13783542).
  ASSERT_EQ(Run("data d; input a y @@; datalines;\n"
                "1 10 1 12 1 11 2 15 2 19 2 16 3 9 3 8 3 10 3 14\n;\nrun;\n"
                "proc lmf data=d; class a; model y = a; means a / welch; run; quit;\n"),
            0)
      << Log();
  bool welch_df = false;
  for (const std::string& line : Lines(Listing())) welch_df = welch_df || Folded(line) == "error4.1378";
  EXPECT_TRUE(welch_df) << Listing();
}

// A numeric CLASS variable without a format is ordered by value: the log
// notes it when that differs from the order of the level texts (-1 before
// -2 as texts), and not otherwise.
TEST_F(LmfListing, LevelOrderChangeIsNoted) {
  const struct {
    const char* levels;
    bool noted;
  } cases[] = {{"-1 -2 -1 -2 -1 -2", true}, {"1 2 1 2 1 2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    std::istringstream lv(c.levels);
    std::string data;
    int k = 0;
    for (std::string v; lv >> v; ++k) data += v + " " + std::to_string(10 + k * k % 7) + "\n";
    ASSERT_EQ(Run("data d; input g y; datalines;\n" + data + ";\nrun;\nproc lmf data=d; class g; model y = g; run; quit;\n"), 0)
        << Log();
    const bool noted = Log().find("NOTE: The order of the levels of the classification variable g has changed") !=
                       std::string::npos;
    EXPECT_EQ(noted, c.noted) << Log();
  }
}

// Numeric CLASS values that format alike are one level, however often and
// in whatever order each value comes (a value seen before finds its level
// by its bits): the fit is the one of the formatted values themselves,
// with and without BY groups.
TEST_F(LmfListing, ValuesThatFormatAlikeAreOneLevel) {
  const std::string rows = "1 0.2 9.2  1 1.2 10  1 0.9 11  1 2.4 13  1 0 8.5  1 2.1 12.5  1 1.4 10.5  1 1.2 10.7\n"
                           "2 2.4 14  2 0.9 10.1  2 0 9.9  2 0.2 8.1  2 1.4 11.2  2 2.1 13.3  2 2.4 12.9  2 0 9\n";
  std::string rounded;
  {
    std::istringstream in(rows);
    for (std::string b, g, y; in >> b >> g >> y;)
      rounded += b + " " + std::to_string(static_cast<int>(std::stod(g) + 0.5)) + " " + y + "\n";
  }
  for (const char* by : {"", "by b;"}) {
    SCOPED_TRACE(by);
    const std::string fit = std::string("proc lmf data=d; ") + by + " class g; model y = g; run; quit;\n";
    ASSERT_EQ(Run("data d; input b g y @@; format g 4.; datalines;\n" + rows + ";\nrun;\n" + fit), 0) << Log();
    const int groups = *by ? 2 : 1;
    std::vector<nlohmann::json> formatted;
    for (int i = 0; i < groups; ++i) {
      const auto* levels = Table("ClassLevels", i);
      ASSERT_NE(levels, nullptr);
      EXPECT_EQ(Num(*levels, 0, "Levels"), 3);
      EXPECT_EQ(Text(*levels, 0, "Values"), "0 1 2");
      ASSERT_NE(Table("OverallANOVA", i), nullptr);
      formatted.push_back((*Table("OverallANOVA", i))["rows"]);
    }
    ASSERT_EQ(Run("data d; input b g y @@; datalines;\n" + rounded + ";\nrun;\n" + fit), 0) << Log();
    for (int i = 0; i < groups; ++i) {
      ASSERT_NE(Table("OverallANOVA", i), nullptr);
      EXPECT_EQ((*Table("OverallANOVA", i))["rows"], formatted[static_cast<size_t>(i)]);
    }
  }
}

// A CLASS variable longer than 16 characters is noted (not warned about):
// its levels are its first 16 characters, so two values that differ only
// after them are one level, and short values stay as they are.
TEST_F(LmfListing, LongClassVariableIsNoted) {
  ASSERT_EQ(Run("data d; input site $20. y; datalines;\n"
                "station_number_0001 1.0\nstation_number_0002 2.0\nstation_number_0001 1.5\n"
                "b 3.0\nb 3.4\n;\nrun;\n"
                "proc lmf data=d; class site; model y = site; run; quit;\n"),
            0)
      << Log();
  EXPECT_NE(Log().find("NOTE: The formatted values of the CLASS variable site can be longer than 16 characters"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("WARNING"), std::string::npos) << Log();
  const auto* levels = Table("ClassLevels");
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(Num(*levels, 0, "Levels"), 2);
  EXPECT_EQ(Text(*levels, 0, "Values"), "b station_number_0");
}

// An effect on RANDOM that is not in the MODEL is set aside with a
// warning; the effects that are in the model are still treated as random.
TEST_F(LmfListing, RandomEffectOutsideTheModelIsWarned) {
  ASSERT_EQ(Run("data d; input a b y @@; datalines;\n"
                "1 1 10  1 2 12  2 1 14  2 2 15  1 1 11  1 2 13  2 1 15  2 2 17\n;\nrun;\n"
                "proc lmf data=d; class a b; model y = a b; random b a*b; run; quit;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(172, 109)) << Log();
  EXPECT_NE(Log().find("a*b of the RANDOM statement is not in the MODEL"), std::string::npos) << Log();
  const auto* ems = Table("ExpectedMeanSquares");
  ASSERT_NE(ems, nullptr);
  EXPECT_NE(Text(*ems, 1, "ExpectedMeanSquare").find("Var(b)"), std::string::npos);
}

}  // namespace
