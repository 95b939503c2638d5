// The listing as the procedures print it through the host: a page that a
// table runs onto starts with the titles and the column headings, every
// panel of a wide table names its rows, each BY group starts a page, a
// column of a user's variable keeps its name and digits, and the report's
// notes say where they belong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/listing_diff.h"
#include "tests/lib/qor_run.h"

namespace {

class listing_e2e : public qor::test::QorRun {
 protected:
  std::vector<std::string> Pages() const { return qor::test::ListingPages(Listing()); }
};

// n observations of (x, y) on a line with noise.
std::string Line(int n) {
  std::string data = "data d; input x y; datalines;\n";
  for (int i = 1; i <= n; ++i) {
    char row[64];
    std::snprintf(row, sizeof row, "%d %.4f\n", i, 3 + 0.5 * i + (i % 7) * 0.13);
    data += row;
  }
  return data + ";\n";
}

// LMF's predicted values of 80 observations run over two pages: the second
// one starts with the title and the column headings, and has all the rows
// the first could not hold.
TEST_F(listing_e2e, APageThatGoesOnWithATableHasItsTitlesAndHeadings) {
  ASSERT_EQ(Run(Line(80) + "proc lmf data=d; model y = x / p; run;\n"), 0) << Log();
  int rows = 0, pages_with_rows = 0;
  for (const std::string& page : Pages()) {
    SCOPED_TRACE(page);
    const size_t first = page.find("\n              1");
    int n = 0;
    for (int i = 1; i <= 80; ++i) {
      char row[32];
      std::snprintf(row, sizeof row, "\n%*d ", 16, i);
      if (page.find(row) != std::string::npos) ++n;
    }
    if (n == 0) continue;
    ++pages_with_rows;
    rows += n;
    const size_t title = page.find("The LMF Procedure");
    const size_t heading = page.find("Observation");
    ASSERT_NE(title, std::string::npos);
    ASSERT_NE(heading, std::string::npos);
    EXPECT_LT(title, heading);
    if (first != std::string::npos) {
      EXPECT_LT(heading, first);
    }
  }
  EXPECT_EQ(rows, 80);
  EXPECT_GE(pages_with_rows, 2);
}

// Wide tables go to panels, each with every column that names the rows:
// the LS-means of two CLASS variables with long levels (FAMLIN, REMLA, LMF
// at LINESIZE=64) and LMF's estimates of long parameter names with their
// limits.
TEST_F(listing_e2e, EveryPanelNamesItsRows) {
  const std::string data =
      "data d; length a b $ 16; input a $ b $ y; datalines;\n"
      "control_group_aa block_number_one 2.1\n"
      "control_group_aa block_number_two 3.9\n"
      "treated_group_bb block_number_one 2.6\n"
      "treated_group_bb block_number_two 4.7\n"
      "control_group_aa block_number_one 2.4\n"
      "control_group_aa block_number_two 3.6\n"
      "treated_group_bb block_number_one 2.9\n"
      "treated_group_bb block_number_two 4.1\n"
      ";\n";
  // Each line of a row of the interaction (a line with `row`, without
  // `other`) names both levels, within the line size.
  struct Case {
    const char* proc;
    std::string program;
    const char* row;
    const char* other;
    size_t line_size;
  };
  const Case cases[] = {
      {"FAMLIN", "proc famlin data=d; class a b; model y = a b a*b; lsmeans a*b / cl; run;\n", "a*b", "treated_group_bb",
       80},
      {"REMLA", "proc remla data=d; class a b; model y = a b a*b; lsmeans a*b / cl; run;\n", "a*b", "treated_group_bb",
       80},
      {"LMF", "proc lmf data=d; class a b; model y = a*b / solution clparm; run;\n", "a*b", "treated_group_bb", 80},
      // The line size an OPTIONS statement sets after a step that printed.
      {"LMF", "proc lmf data=d; class a; model y = a; run;\noptions linesize=64;\n"
              "proc lmf data=d; class a b; model y = a*b; lsmeans a*b / cl; run;\n",
       "control_group_aa", "treated_group_bb", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(Run(data + c.program), 0) << Log();
    const std::string listing = Listing();
    std::istringstream in(listing);
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(c.row) == std::string::npos || line.find("control_") == std::string::npos ||
          line.find(c.other) != std::string::npos)
        continue;
      ++lines;
      EXPECT_NE(line.find("block_nu"), std::string::npos) << line << "\n" << listing;
      EXPECT_LE(line.size(), c.line_size) << line;
    }
    // The rows are listed in more than one panel, each time with their names.
    EXPECT_GE(lines, 4) << listing;
  }
}

// Each BY group starts a page of its own, under the procedure's title:
// also the first group of a step after what an earlier step printed (it
// went on on that step's page).
TEST_F(listing_e2e, EachByGroupStartsItsOwnPage) {
  const std::string data = "data d; input g $ x y; datalines;\nA 1 2\nA 2 3.9\nA 3 6.2\nB 1 1\nB 2 1.8\nB 3 3.3\n;\n";
  const std::string by = "proc lmf data=d; by g; model y = x; run;\n";
  for (const std::string& before : {std::string(), std::string("proc lmf data=d; model y = x; run;\n")}) {
    SCOPED_TRACE(before);
    ASSERT_EQ(Run(data + before + by), 0) << Log();
    int groups = 0;
    for (const std::string& page : Pages()) {
      const size_t a = page.find("- g=A -"), b = page.find("- g=B -");
      EXPECT_TRUE(a == std::string::npos || b == std::string::npos) << page;
      if (std::min(a, b) == std::string::npos) continue;
      const size_t line = page.rfind('\n', std::min(a, b));
      ++groups;
      // Only the title is above the BY line.
      std::string above;
      for (char c : page.substr(0, line))
        if (c != ' ' && c != '\n') above += c;
      EXPECT_EQ(above, "TheLMFProcedure") << page;
    }
    EXPECT_EQ(groups, 2) << Listing();
  }
}

// The estimates of a column share its decimals: LMF's intercept
// -0.2166666667 had one fewer than 1.6250000000 below it (ten asked in a
// width of 12 leave no room for the sign), its point out of line.
TEST_F(listing_e2e, AColumnsNumbersShareItsDecimals) {
  ASSERT_EQ(Run("data d; input x y; datalines;\n1 2\n2 3.9\n3 6.2\n1 1\n2 1.8\n3 3.3\n;\n"
                "proc lmf data=d; model y = x; run;\n"),
            0)
      << Log();
  std::istringstream in(Listing());
  std::vector<std::string> estimates;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, estimate;
    if (words >> name >> estimate && (name == "Intercept" || name == "x") && estimate.find('.') != std::string::npos)
      estimates.push_back(line.substr(0, line.find(estimate) + estimate.size()));
  }
  ASSERT_EQ(estimates.size(), 2u) << Listing();
  EXPECT_NE(estimates[0].find("-0.2166666667"), std::string::npos) << Listing();
  EXPECT_EQ(estimates[0].size(), estimates[1].size()) << Listing();
  EXPECT_EQ(estimates[0].rfind('.'), estimates[1].rfind('.')) << Listing();
}

// A spanning heading has rules of dashes of the same length on each side
// (LMF's means of a covariate had a dash more on the right), or none where
// they do not fit on both sides (LMF's canonical structure had one on the
// right).
TEST_F(listing_e2e, SpanningHeadingsHaveEvenRules) {
  const struct {
    std::string program;
    const char* span;
  } cases[] = {
      {"data d; input a x y @@; datalines;\n1 2 3.5 1 3 4.1 1 4 4.4 2 3 5.0 2 4 5.1 2 5 6.0\n;\n"
       "proc lmf data=d; class a; model y = a x; means a; run;\n",
       "- y -"},
      {"data d; input a y1 y2 @@; datalines;\n1 2.1 3.3 1 2.5 3.1 1 1.9 3.8 2 3.2 4.1 2 3.9 4.6 2 3.5 4.0 "
       "3 4.4 6.2 3 5.1 5.9 3 4.8 6.6\n;\nproc lmf data=d; class a; model y1 y2 = a; manova h=a / canonical; run;\n",
       "Total Canonical Structure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(Run(c.program), 0) << Log();
    const std::string listing = Listing();
    EXPECT_NE(listing.find(c.span), std::string::npos) << listing;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      // The line's pieces between runs of blanks; a rule starts or ends one.
      for (size_t at = 0; at < line.size();) {
        const size_t begin = line.find_first_not_of(' ', at);
        if (begin == std::string::npos) break;
        size_t end = line.find("  ", begin);
        if (end == std::string::npos) end = line.size();
        const std::string piece = line.substr(begin, end - begin);
        at = end;
        auto rule = [](const std::string& p) { return p.size() > 1 && (p[1] == ' ' || p[1] == '-') && p[0] == '-'; };
        const std::string reversed(piece.rbegin(), piece.rend());
        if (!rule(piece) && !rule(reversed)) continue;
        EXPECT_EQ(piece.find_first_not_of('-'), reversed.find_first_not_of('-')) << line;
      }
    }
  }
}

// A column of a user's variable keeps the variable's name and its digits,
// though a statistic of the procedure has that name: a response z (FAMLIN's
// Z statistic has two decimals) and a CLASS variable StdErr (no "Standard
// Error" over its levels).
TEST_F(listing_e2e, ColumnsOfAUsersVariableKeepItsNameAndDigits) {
  const std::string data =
      "data d; input StdErr $ y z; datalines;\nlo 1.2 5.841\nlo 2.3 6.2\nhi 3.1 7.7\nhi 4.4 8.1\n"
      "lo 1.9 5.5\nhi 4.0 7.9\n;\n";
  ASSERT_EQ(Run(data + "proc famlin data=d; model z = y / obstats; run;\n"), 0) << Log();
  EXPECT_NE(Listing().find(" 5.841 "), std::string::npos) << Listing();
  const char* const lsmeans[][2] = {{"famlin", ""}, {"remla", ""}, {"lmf", " / stderr"}};
  for (const auto& [proc, option] : lsmeans) {
    SCOPED_TRACE(proc);
    ASSERT_EQ(Run(data + "proc " + proc + " data=d; class StdErr; model y = StdErr; lsmeans StdErr" + option +
                  "; run;\n"),
              0)
        << Log();
    const std::string listing = Listing();
    std::istringstream in(listing);
    bool headed = false;
    for (std::string line; std::getline(in, line);) {
      const size_t se = line.find("Standard Error");
      EXPECT_EQ(line.find("Standard Error", se + 1), std::string::npos) << listing;
      headed = headed || (se != std::string::npos && line.find("StdErr") < se);
    }
    EXPECT_TRUE(headed) << listing;
  }
}

// True when some line of the listing holds the words `words` one after the
// other (the blanks between them as they may be).
bool HasWords(const std::string& listing, const std::vector<std::string>& words) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> got;
    for (std::string s; w >> s;) got.push_back(s);
    for (size_t at = 0; at + words.size() <= got.size(); ++at)
      if (std::equal(words.begin(), words.end(), got.begin() + static_cast<long>(at))) return true;
  }
  return false;
}

// Numbers far from 0 keep the digits their cells hold: an estimate and its
// limits whose integer part fills the cell show as integers (KURV's
// -134987711.92 and FAMLIN's and REMLA's intercept 1055082691.71, not
// -1.35E+08 and 1.0551E+09 for all three), LMF's MEANS limits and means,
// its lines display and its dependent mean likewise (the groups its letters
// call different show different means), and tiny eigenvalues show their
// digits, not 0.00000000. The data make the least-squares estimates exact
// (residuals orthogonal to 1 and x); the limits and eigenvalues are R's
// (tests/reference/listing_digits.R).
TEST_F(listing_e2e, NumbersFarFromZeroKeepTheDigitsTheirCellsHold) {
  const std::string line = "1 -134987708.92\n2 -134987708.92\n3 -134987706.92\n4 -134987702.92\n";
  const std::string big = "1 1055082694.71\n2 1055082694.71\n3 1055082696.71\n4 1055082700.71\n";
  const std::string groups =
      "1 1055082690 1 1055082691 1 1055082692 2 1055082694 2 1055082695 2 1055082696\n"
      "3 1055082699 3 1055082700 3 1055082701\n";
  const struct {
    std::string program;
    std::vector<std::vector<std::string>> lines;
  } cases[] = {
      {"data k; input x y; datalines;\n" + line + ";\nproc kurv data=k; parms b0=-134987700 b1=1; "
       "model y = b0 + b1*x; run;\n",
       {{"b0", "-134987712", "1.73205081", "-134987719", "-134987704"}}},
      {"data f; input x y; datalines;\n" + big + ";\nproc famlin data=f; model y = x / dist=normal; run;\n",
       {{"Intercept", "1", "1055082692", "1.22474487", "1055082689", "1055082694"}}},
      {"data f; input x y; datalines;\n" + big + ";\nproc remla data=f; model y = x / solution cl; run;\n",
       {{"Intercept", "1055082692", "1.73205081", "2"}, {"Intercept", "1055082699"}}},
      {"data d; input g y @@; datalines;\n" + groups + ";\nproc lmf data=d; class g; model y = g; "
       "means g / bon clm; means g / tukey lines; run;\n",
       {{"0.953125", "9.4779E-08", "1.0000000", "1055082695"},
        {"3", "3", "1055082698", "1055082700", "1055082702"},
        {"2", "3", "1055082693", "1055082695", "1055082697"},
        {"1", "3", "1055082689", "1055082691", "1055082693"},
        {"A", "1055082700", "3", "3"},
        {"B", "1055082695", "3", "2"},
        {"C", "1055082691", "3", "1"}}},
      {"data p; input x y; x = x * 1e-8; y = y * 1e-8; datalines;\n1 0\n-1 0.1\n0 2\n0.2 -2.5\n;\n"
       "proc hiergrp data=p method=average; var x y; run;\n",
       {{"1", "3.4203E-16", "2.7572E-16"}, {"2", "6.6304E-17"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(Run(c.program), 0) << Log();
    for (const auto& words : c.lines) {
      std::string want;
      for (const std::string& w : words) want += w + " ";
      EXPECT_TRUE(HasWords(Listing(), words)) << want << "\n" << Listing();
    }
  }
}

// The columns that name the rows of a table wider than the line are those
// its template marks, not the values after them that happen to be whole
// numbers: REMLA's density components (a t density's first two parameters
// are 0) and FAMLIN's likelihood-ratio limits (its parameter columns are
// values) are not numbered under "Row" nor repeated in every panel.
TEST_F(listing_e2e, RowsAreNamedByTheirNamingColumnsOnly) {
  std::string remla = "data r; input s trt $ x y; datalines;\n";
  const double ys[] = {4.702, 5.017, 5.467, 5.602, 6.286, 7.020, 5.607, 6.109, 6.561, 4.929, 5.594, 5.788,
                       4.644, 5.162, 5.997, 4.443, 4.348, 5.170, 5.640, 6.512, 6.584, 4.123, 4.881, 5.289};
  const double xs[] = {1.22, 1.84, 2.79, 0.93, 2.11, 3.07, 1.28, 2.08, 2.99, 0.85, 2.10, 3.13,
                       1.20, 2.05, 3.18, 1.20, 1.79, 3.09, 0.82, 1.90, 2.96, 0.81, 2.20, 2.86};
  for (int i = 0; i < 24; ++i) {
    char row[64];
    std::snprintf(row, sizeof row, "%d %s %.2f %.3f\n", i / 3 + 1, (i / 3) % 2 ? "a" : "b", xs[i], ys[i]);
    remla += row;
  }
  remla += ";\nproc remla data=r; class s trt; model y = trt x / solution; random intercept / subject=s;\n"
           "prior flat / nsample=300 seed=13 alg=rwchain sfactor=1.5; run;\n";
  ASSERT_EQ(Run(remla), 0) << Log();
  EXPECT_TRUE(HasWords(Listing(), {"1", "t", "0", "0", "0.2053212784"})) << Listing();
  EXPECT_FALSE(HasWords(Listing(), {"1", "t", "0", "0", "4"})) << Listing();
  EXPECT_TRUE(HasWords(Listing(), {"1", "t", "4"})) << Listing();

  ASSERT_EQ(Run("data d; input g $ x y; datalines;\na 1 2.3\na 2 3.1\na 3 4.7\nb 1 1.9\nb 2 3.3\nb 3 5.2\n"
                "c 1 2.8\nc 2 3.0\nc 3 4.1\nd 1 2.2\nd 2 3.9\nd 3 5.0\n;\n"
                "proc famlin data=d; class g; model y = g x / dist=gamma lrci itprint; run;\n"),
            0)
      << Log();
  EXPECT_TRUE(HasWords(Listing(), {"Parameter", "Side", "Limits", "Prm1"})) << Listing();
  EXPECT_FALSE(HasWords(Listing(), {"Row", "Parameter", "Side"})) << Listing();
  // Each panel of it is headed by the two naming columns.
  std::istringstream in(Listing());
  int panels = 0;
  for (std::string line; std::getline(in, line);) panels += line.find("  Parameter  Side  ") != std::string::npos;
  EXPECT_GE(panels, 2) << Listing();
}

// The Class Level Information of a CLASS variable of 100 levels keeps
// within the line (its values broken at blanks beside the variable's name,
// the rows not numbered) in every procedure that lists it.
TEST_F(listing_e2e, ClassLevelsOfManyValuesKeepWithinTheLine) {
  std::string data = "data many; input c t status; datalines;\n";
  for (int i = 0; i < 200; ++i)
    data += std::to_string(i % 100 + 1) + " " + std::to_string(1 + (i * 37 % 23) / 4.0) + " " +
            std::to_string(i % 5 != 0) + "\n";
  data += ";\n";
  const char* const programs[] = {
      "proc lmf data=many; class c; model t = c; run;\n",
      "proc remla data=many; class c; model t = c; run;\n",
      "proc famlin data=many; class c; model t = c / dist=normal; run;\n",
      "proc timefit data=many; class c; model t*status(0) = c; run;\n",
  };
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    Run(data + program);
    const std::string listing = Listing();
    const size_t at = listing.find("Class Level Information");
    ASSERT_NE(at, std::string::npos) << Log();
    std::istringstream in(listing.substr(at, listing.find("\n\n\n", at) - at));
    for (std::string l; std::getline(in, l);) {
      EXPECT_LE(l.size(), 80u) << l;
      EXPECT_EQ(l.find("Row"), std::string::npos) << l;
    }
    EXPECT_TRUE(HasWords(listing, {"c", "100", "1", "2", "3"})) << listing.substr(at, 600);
  }
}

// A BY line longer than the line size breaks at blanks, each piece centred
// in its rule; none runs past the line.
TEST_F(listing_e2e, LongByLinesWrapWithinTheLine) {
  std::string data = "data b; length name $ 40 other $ 20; input name $ other $ g x y; datalines;\n";
  for (int k = 0; k < 12; ++k)
    data += "averyveryverylongbyvaluenumber0xxxxxxx anotherlongishvalue " + std::to_string(k / 6) + " " +
            std::to_string(k) + " " + std::to_string(1.5 * k + (k * 7 % 5) / 3.0) + "\n";
  ASSERT_EQ(Run(data + ";\noptions linesize=64;\nproc lmf data=b; by name other g; model y = x; run;\n"), 0) << Log();
  const std::string listing = Listing();
  std::istringstream in(listing);
  int pieces = 0;
  for (std::string l; std::getline(in, l);) {
    EXPECT_LE(l.size(), 64u) << l;
    if (l.find("--- name=averyveryverylongbyvaluenumber0xxxxxxx ---") != std::string::npos) ++pieces;
    if (l.find("--- other=anotherlongishvalue g=1 ---") != std::string::npos) ++pieces;
  }
  EXPECT_GE(pieces, 2) << listing;
}

// Each note of the report names the BY group it belongs to, and the list of
// note texts is kept as it was.
TEST_F(listing_e2e, NotesNameTheirByGroup) {
  ASSERT_EQ(Run("data d; input g $ x y; datalines;\nA 1 2\nA 1 2\nB 1 1\nB 2 1.8\nB 3 3.3\n;\n"
                "proc lmf data=d; by g; model y = x; run;\n"),
            0)
      << Log();
  const auto& step = Step();
  ASSERT_TRUE(step.contains("placed_notes")) << step.dump();
  ASSERT_EQ(step["placed_notes"].size(), step["notes"].size());
  for (size_t k = 0; k < step["notes"].size(); ++k) EXPECT_EQ(step["placed_notes"][k]["text"], step["notes"][k]);
  bool of_a = false;
  for (const auto& n : step["placed_notes"]) of_a = of_a || (n.contains("by") && n["by"] == "g=A");
  EXPECT_TRUE(of_a) << step["placed_notes"].dump();
}

}  // namespace
