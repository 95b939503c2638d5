// Matrix, title and p-value printing on the print file.
#include "frame/zprint.h"

#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "host/log.h"
#include "host/options.h"
#include "host/print_file.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

// Collects the printed pages in a string, with the log stream off. The page is fixed at 80 columns
// by 60 lines because the expected margins and column splits are worked out from that width.
class Printing : public qor::test::HostTest {
 protected:
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    qor::host::print_file().set_stream(&out_);
    qor::host::print_file().reset(80, 60);
  }
  void TearDown() override {
    // The print file outlives the fixture, so it must let go of out_ before out_ is destroyed. The
    // options are reset too, since tests here change PROBSIG and FORMCHAR.
    qor::host::print_file().set_stream(nullptr);
    qor::host::print_file().reset();
    qor::host::reset_options();
    qor::host::set_log_stream(stderr);
  }
  // Blank lines come back as empty strings, which the spacing test relies on; a final newline adds
  // no extra entry.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static int Words(const std::string& s) {
    std::istringstream in(s);
    int n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
  }
  std::ostringstream out_;
};

TEST_F(Printing, VectorWithTitleIsOneCentredTitleAndOneRow) {
  const double v[5] = {1, 2.5, -3, 4.25, 100};
  // The title is 4 characters wide, so (80 - 4) / 2 = 38 blanks stand before it.
  zpmat(v, 1, 5, 0, "r", 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, "XOPT", nullptr, 0, 0);
  // Five fields of 12 in cells of 16 (4 blanks spread in): 80 characters, margin 1.
  const std::vector<std::string> expected = {
      std::string(38, ' ') + "XOPT",
      "      1.00000000      2.50000000     -3.00000000      4.25000000    100.00000000"};
  EXPECT_EQ(Lines(), expected);
}

TEST_F(Printing, TwentyColumnsSplitIntoEvenedBlocks) {
  std::vector<double> v(40);
  for (int k = 0; k < 40; ++k) v[k] = k;
  std::string labels;
  for (int j = 1; j <= 20; ++j) {
    std::string l = "C" + std::to_string(j);
    // Labels are passed as one run of 8-character fields without separators, so each must be
    // padded to the width given in the call.
    labels += l + std::string(8 - l.size(), ' ');
  }
  zpmat(v.data(), 2, 20, 0, "r", 0, nullptr, nullptr, 0, 0, labels.c_str(), 8, 0, nullptr, nullptr,
        nullptr, 0, 0);
  std::vector<int> per_block;
  // The values print as digits only, so a C marks a label line, and its word count is the number
  // of columns in that block.
  for (const std::string& l : Lines())
    if (l.find('C') != std::string::npos) per_block.push_back(Words(l));
  EXPECT_EQ(per_block, (std::vector<int>{7, 7, 6}));
}

TEST_F(Printing, ShapesReadCellsOrReportAnInvalidShape) {
  const double packed[6] = {1, 2, 3, 4, 5, 6};  // rows (1), (2 3), (4 5 6)
  struct Case {
    char shape;
    double expected[3][3];
  } cases[] = {
      {'s', {{1, 2, 4}, {2, 3, 5}, {4, 5, 6}}},
      {'l', {{1, 0, 0}, {2, 3, 0}, {4, 5, 6}}},
      {'u', {{1, 2, 4}, {0, 3, 5}, {0, 0, 6}}},
      {'d', {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}},
  };
  // Cell (i, j) on or below the diagonal is packed[i(i+1)/2 + j]: (2, 1) is element 4, value 5,
  // and shape s mirrors it to (1, 2). Shape d takes the array as the diagonal itself, hence 1, 2,
  // 3 and not the packed diagonal 1, 3, 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    MatPrintSpec rq{};
    rq.values = packed;
    rq.rows = rq.cols = 3;
    rq.shape = c.shape;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(zpmval(&rq, i, j), c.expected[i][j]) << i << "," << j;
  }
  // The step report collects the messages even though the log stream is off. Four cells have the
  // unknown shape x, yet one message is expected, and the cells print as zeros or blanks.
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    return zpmat(packed, 2, 2, 0, "xb", 6, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr,
                 nullptr, 0, 0);
  });
  ASSERT_EQ(report.log.size(), 1u);
  EXPECT_NE(report.log[0].text.find("zpmval: invalid shape=x"), std::string::npos);
  for (const std::string& l : Lines()) EXPECT_EQ(l.find_first_not_of(" 0"), std::string::npos) << l;
}

TEST_F(Printing, FullRowsAndColumnsHonourTheLeadingDimension) {
  // The 99s are filler between rows. With a leading dimension of 4, cell (1, 2) is element 1*4 + 2
  // = 6, value 6; stepping by the 3 columns would give element 5, value 5.
  const double m[8] = {1, 2, 3, 99, 4, 5, 6, 99};
  MatPrintSpec rq{};
  rq.values = m;
  rq.rows = 2;
  rq.cols = 3;
  rq.shape = 'r';
  rq.ld = 4;
  EXPECT_EQ(zpmval(&rq, 1, 2), 6);
  const double by_columns[6] = {1, 4, 2, 5, 3, 6};
  rq.values = by_columns;
  rq.shape = 'c';
  // By columns the same cell is element 2*2 + 1 = 5.
  rq.ld = 2;
  EXPECT_EQ(zpmval(&rq, 1, 2), 6);
}

TEST_F(Printing, ProbsigDecidesTheSixCharacters) {
  const double missing = qor_missing_value('.');
  // Literal texts, or (text null) the host field of the code the option asks for.
  struct Case {
    const char* probsig;
    double p;
    const char* text;
    int code;
  } cases[] = {
      {"0", 0.00003, "<.0001", 0}, {"0", -0.5, "0.0   ", 0},  {"0", missing, " .    ", 0},
      {"0", 0.05, "0.0500", 0},    {"0", 0.0001, "0.0001", 0}, {"0", 0.00009999, "<.0001", 0},
      {"1", 0.00003, nullptr, -99}, {"1", 9.5e-05, nullptr, -99}, {"1", 0.2, "0.2000", 0},
      {"1", -1, "0.0   ", 0},      {"1", missing, " .    ", 0},  {"2", 0.0005, nullptr, -1},
      {"2", 0.000995, nullptr, -1}, {"2", 0.01, "0.0100", 0},   {"2", -1, ".0    ", 0},
      {"2", missing, ".     ", 0},
  };
  // With PROBSIG 0, values below 0.0001 become a "less than" text while 0.0001 itself still
  // prints. With 1 and 2, small values switch to E notation instead, and 2 also drops the leading
  // character of the negative and missing texts.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.probsig) + " " + std::to_string(c.p));
    ASSERT_EQ(qor::host::set_option("PROBSIG", c.probsig), qor::host::OptionStatus::kSet);
    char field[7] = {};
    zprbfmt(c.p, field);
    std::string expected = c.text == nullptr ? "" : c.text;
    if (c.text == nullptr) {
      char want[7] = {};
      double p = c.p;
      // The request is handed over by address, so the order and sizes of these members must match
      // what zfmt reads; 8 is the length of the double.
      struct {
        int32_t width, code;
        const void* value;
        int32_t length;
        char* dest;
        int32_t dest_width;
      } rq{6, c.code, &p, 8, want, 6};
      zfmt(&rq);
      expected.assign(want, 6);
      // Guards the comparison: without an E the expected text would not be the notation the case
      // is about.
      EXPECT_NE(expected.find('E'), std::string::npos) << expected;
    }
    EXPECT_EQ(std::string(field, 6), expected);
  }
}

TEST_F(Printing, TitlePiecesAreCentredEachOnItsLine) {
  EXPECT_EQ(zptiti(0x20000, nullptr), 0);
  // The result is the number of pieces plus one: twelve are cut to ten and give 11, and three give
  // 4 below. The expected lines hold only the zptitle pieces, so the zptiti calls with 0x20000
  // print nothing.
  EXPECT_EQ(zptiti(0x20000, ";1;2;3;4;5;6;7;8;9;10;11;12"), 11);  // at most ten pieces
  EXPECT_EQ(zptitle(";A;BB;CCC"), 4);
  const std::vector<std::string> expected = {std::string(39, ' ') + "A", std::string(39, ' ') + "BB",
                                             std::string(38, ' ') + "CCC"};
  EXPECT_EQ(Lines(), expected);
}

TEST_F(Printing, CentreColumnFallsBackToOne) {
  PrintLine* line = qor::host::print_file().line();
  // (80 - 10) / 2 blanks, then the next column: 36. A text wider than the page, or centring
  // switched off in the line record, gives column 1.
  EXPECT_EQ(zcenter(10), 36);
  EXPECT_EQ(zcenter(81), 1);
  line->centre = 0;
  EXPECT_EQ(zcenter(10), 1);
}

TEST_F(Printing, UnderlineUsesTheFormcharRule) {
  ASSERT_EQ(qor::host::set_option("FORMCHAR", "|=+"), qor::host::OptionStatus::kSet);
  const double v[2] = {1, 2};
  zpmat(v, 1, 2, 0, "ru", 8, nullptr, nullptr, 0, 0, "A       B       ", 8, 0, nullptr, nullptr,
        nullptr, 0, 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The rule is drawn with the second FORMCHAR character, here the equals sign, between the labels
  // and the row.
  EXPECT_EQ(lines[1].find_first_not_of(" ="), std::string::npos);
  EXPECT_EQ(lines[1].size(), lines[0].size());
}

TEST_F(Printing, DoubleSpacingNeverSplitsARowFromItsBlankLine) {
  // Seven lines cannot hold nine double-spaced rows, so page breaks are sure to fall among them.
  qor::host::print_file().reset(80, 7);
  std::vector<double> v(9);
  for (int k = 0; k < 9; ++k) v[k] = k + 1;
  zpmat(v.data(), 9, 1, 0, "rd", 8, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr,
        0, 0);
  const auto lines = Lines();
  int rows = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] == "\f") {
      ASSERT_LT(k + 1, lines.size());
      EXPECT_FALSE(lines[k + 1].empty()) << "page starts with a blank line at " << k;
      EXPECT_FALSE(lines[k - 1].empty()) << "blank line left at a page end at " << k;
      continue;
    }
    if (!lines[k].empty()) {
      ++rows;
      // A row may lack its blank line only at the end of the output or just before a page break.
      if (k + 1 < lines.size() && lines[k + 1] != "\f") {
        EXPECT_TRUE(lines[k + 1].empty()) << k;
      }
    }
  }
  EXPECT_EQ(rows, 9);
}

}  // namespace
