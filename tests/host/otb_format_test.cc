// Print forms of table numbers and the text-handle services.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/log.h"
#include "host/otb_model.h"
#include "host/otb_object.h"
#include "host/otb_templates.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

using qor::host::otb::Format;

class OtbFormat : public qor::test::HostTest {};

TEST_F(OtbFormat, CodesAndNamedFormats) {
  // Expected texts are the C printf forms of the same values.
  struct Case {
    double v;
    int width;
    int code;
    const char* name;
    const char* text;
  } cases[] = {
      {1.0 / 3.0, 12, 99, "", "0.3333333333"},   // best: all the digits that fit
      {1.0 / 3.0, 12, 4, "", "0.3333"},          // four decimals
      {123456.789, 8, 2, "", "123456.8"},        // too wide for 2 decimals: best in 8
      {-2.5, 12, 99, "", "-2.5"},
      {16943.770012, 10, 99, "", "16943.7700"},  // the zeros it was rounded to
      {0.1 + 0.2, 10, 99, "", "0.3"},             // binary noise is no rounding
      {12345, 12, 99, "", "12345"},
      {1e20, 12, 99, "", "1E+20"},
      {0.00001234, 12, 99, "", "1.234E-05"},
      {0.5, 10, -99, "", "5.0000E-01"},          // exponent form filling the width
      {0.0123, 12, -2, "", "1.23E-02"},
      {0.00003, 0, 99, "PVALUE6.4", "<.0001"},
      {0.25, 0, 99, "PVALUE6.4", "0.2500"},
      {0.375, 0, 99, "PERCENT8.1", "37.5%"},
      {1, 0, 99, "STARS.", "***"},               // a set flag
      {0, 0, 99, "STARS.", ""},
      {2.0, 0, 99, "8.3", "2.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Format f;
    f.width = c.width;
    f.code = c.code;
    f.name = c.name;
    EXPECT_EQ(qor::host::otb::number_text(c.v, f), c.text);
  }
}

TEST_F(OtbFormat, DecimalFormsRoundAsPrintfDoes) {
  // The exact binary value decides: a true tie goes to the even digit, a
  // decimal just below a tie goes down (the texts are printf's "%.*f"
  // forms); a negative value that rounds to zero shows no sign.
  struct Case {
    double v;
    int width;
    int decimals;
    const char* text;
  } cases[] = {
      {0.125, 12, 2, "0.12"},
      {0.375, 12, 2, "0.38"},
      {2.5, 12, 0, "2"},
      {3.5, 12, 0, "4"},
      {1.005, 12, 2, "1.00"},
      {0.045, 12, 2, "0.04"},
      {-2.675, 12, 2, "-2.67"},
      {-0.0004, 12, 3, "0.000"},
      {-1e-300, 12, 3, "0.000"},
      {123456789012.345678, 30, 4, "123456789012.3457"},
      {1e22, 40, 1, "10000000000000000000000.0"},
      // Exponent forms (negative codes) round the same way (in cells too
      // narrow for a fixed form with more digits).
      {0.000125, 7, -1, "1.3E-04"},  // a little above the tie in binary
      {0.000375, 7, -1, "3.8E-04"},
      {-9.995e-7, 12, -2, "-9.99E-07"},
      {9.9999e99, 12, -2, "1.00E+100"},
      {6.02214076e23, 14, -5, "6.02214E+23"},
      {1e-300, 12, -1, "1.0E-300"},
      {-2.5, 12, -99, "-2.50000E+00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Format f;
    f.width = c.width;
    f.code = c.decimals;
    EXPECT_EQ(qor::host::otb::number_text(c.v, f), c.text);
  }
}

TEST_F(OtbFormat, MissingFormsAndPadding) {
  const Format best;
  EXPECT_EQ(qor::host::otb::number_text(qor_missing_value('.'), best), ".");
  EXPECT_EQ(qor::host::otb::number_text(qor_missing_value('_'), best), "");
  EXPECT_EQ(qor::host::otb::number_text(qor_missing_value('A'), best), ".A");
  EXPECT_EQ(qor::host::otb::number_text(qor_missing_value('I'), best), ".I");
  EXPECT_EQ(qor::host::otb::number_text(qor_missing_value('M'), best), ".M");
  Format one;
  one.code = 1;
  EXPECT_EQ(qor::host::otb::format_number(1.5, one, 6), "   1.5");
}

TEST_F(OtbFormat, MultiLineTextsSplitAtTheirLeadingSeparator) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qor::host::otb::split_lines(";a;b c;"), (V{"a", "b c"}));
  EXPECT_EQ(qor::host::otb::split_lines("/x//y"), (V{"x", "", "y"}));
  EXPECT_EQ(qor::host::otb::split_lines("plain; text"), (V{"plain; text"}));
  EXPECT_EQ(qor::host::otb::split_lines("one\ntwo\n"), (V{"one", "two"}));
}

TEST_F(OtbFormat, NotesBreakAtBlanksToTheLineSize) {
  using V = std::vector<std::string>;
  using qor::host::otb::note_lines;
  EXPECT_EQ(note_lines("fits as it is", 13), (V{"fits as it is"}));
  EXPECT_EQ(note_lines("one two three four", 9), (V{"one two", "three", "four"}));
  // Continuation lines keep the line's indentation; a word longer than the
  // line keeps a line of its own; each line of a multi-line text on its own.
  EXPECT_EQ(note_lines("  ab cd ef", 7), (V{"  ab cd", "  ef"}));
  EXPECT_EQ(note_lines("a unbreakable b", 5), (V{"a", "unbreakable", "b"}));
  EXPECT_EQ(note_lines(";short;aa bb cc", 5), (V{"short", "aa bb", "cc"}));
}

TEST_F(OtbFormat, TextHandles) {
  qor::host::set_log_stream(nullptr);
  qor::host::StepReport report;
  std::vector<std::string> got;
  qor::host::run_step(report, [&]() -> int {
    void* root = nullptr;
    xobinit(&root, 0);
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                        otb_address(144, kOtbObject, nullptr), otb_int(383, 103)};
    qor_otb_call(root, kOtbCreate, 4, mk);
    auto& st = qor::host::otb::state();
    void* inner = otbtxt("inner", -1);
    void* handles[] = {
        otbtxt("abc", 2),
        otbtxt("abc", -1),
        otbtxts("MissPattern%d", 13, 7),
        otbtxts("%s=%-6.99f|", 11, "S", 2.5),
        otbtxts("%*s*%*s", 7, 2, "ab", 3, "xyz"),
        otbtxts("<%k>", 4, inner),
        otbmsgs(103, 2, 147, "no kind"),
        otbmsg(0, 2),
        otbmsg(999, 1),
        otbznam(" a b-c ", -1),
        otbznms("%dx", 3),
    };
    for (void* h : handles) got.push_back(*st.text_of(h));
    return 0;
  });
  qor::host::set_log_stream(stderr);
  const std::vector<std::string> expected = {
      "ab",
      "abc",
      "MissPattern7",
      "S=2.5   |",
      "ab*xyz",
      "<inner>",
      "The output-table request 147 is not valid: no kind.",
      "The output-table request  is not valid: .",
      "999/1",
      "a_b_c",
      "_3x",
  };
  EXPECT_EQ(got, expected);
}

}  // namespace

namespace {

qor::host::otb::Cell NumCell(double v) {
  qor::host::otb::Cell c;
  c.value.kind = qor::host::otb::Value::kDouble;
  c.value.real = v;
  return c;
}

qor::host::otb::Cell TextCell(const std::string& v) {
  qor::host::otb::Cell c;
  c.value = qor::host::otb::Value::of_text(v);
  return c;
}

}  // namespace

// A procedure's template gives headings and formats to the columns that
// have none of their own and hides the columns it marks; a path without
// entries leaves the table as the module made it.
TEST(OtbTemplates, HeadingsFormatsAndHiddenColumns) {
  using namespace qor::host::otb;
  auto make = [](const std::string& path) {
    Table t;
    t.kind = "data";
    t.name = "ModelANOVA";
    t.path = path;
    Column type, f, p, own;
    type.name = "HypothesisType";
    f.name = "FValue";
    p.name = "ProbF";
    own.name = "SS";
    own.label = "Type III SS";
    own.format.code = 3;
    t.columns = {type, f, p, own};
    t.rows.push_back({NumCell(3), NumCell(61.0232130), NumCell(2.49e-6), NumCell(10.78)});
    t.rows.push_back({NumCell(3), NumCell(7.7587451), NumCell(0.0192695), NumCell(0.6853)});
    return t;
  };
  Table t = make("stat.LMF.ModelANOVA");
  apply_template(&t);
  const auto lines = render_text(t, 80);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("F Value"), std::string::npos) << all;
  EXPECT_NE(all.find("Pr > F"), std::string::npos) << all;
  EXPECT_NE(all.find("Type III SS"), std::string::npos) << "a module's own label stays";
  EXPECT_EQ(all.find("HypothesisType"), std::string::npos) << "hidden column listed";
  EXPECT_NE(all.find("61.02  <.0001"), std::string::npos) << all;
  EXPECT_NE(all.find("7.76  0.0193"), std::string::npos) << all;
  EXPECT_NE(all.find("10.780"), std::string::npos) << "a module's own format stays";
  EXPECT_EQ(t.columns.size(), 4u) << "hidden columns stay in the data";

  Table plain = make("stat.OTHER.ModelANOVA");
  apply_template(&plain);
  EXPECT_TRUE(plain.columns[2].label.empty());
  EXPECT_FALSE(plain.columns[0].hidden);
  EXPECT_EQ(template_column("Zoru.lmf.fitstatistics", "rsquare")->header, "R-Square");

  // Of a procedure with entries only the marked variables are listed; a
  // procedure without entries lists them all.
  EXPECT_TRUE(variable_shown("stat.LMF.ModelANOVA", "hdep"));
  EXPECT_FALSE(variable_shown("stat.LMF.Estimates", "confidence"));
  EXPECT_TRUE(variable_shown("Zoru.Test.Scores", "confidence"));
}

// A template heading fills in the table's variables: "$name" by its text or
// number, "$%name" by the confidence level an alpha stands for; a "$" not
// followed by a variable of the table stays.
TEST(OtbTemplates, HeadingsFillInTheTablesVariables) {
  using namespace qor::host::otb;
  Table t;
  t.vars = {{"alpha", Value::of_double(0.2)}, {"yname", Value::of_text("yield   ")}, {"n", Value::of_int(12)}};
  Column c;
  c.vars = {{"yname", Value::of_text("height")}};
  EXPECT_EQ(expand_heading("$%alpha% Confidence Limits", t), "80% Confidence Limits");
  EXPECT_EQ(expand_heading("$yname LSMean", t), "yield LSMean");
  EXPECT_EQ(expand_heading("$yname LSMean", t, &c), "height LSMean") << "a column's variable comes first";
  EXPECT_EQ(expand_heading("N = $n, cost $5 ($zz)", t), "N = 12, cost $5 ($zz)");
  t.vars[0].second = Value::of_text("0.05");
  EXPECT_EQ(expand_heading("$%alpha%", t), "95%");
}

// The heading audit writes a line for each listed column headed only by its
// internal name and each template variable the listing never renders; a
// column the module or the template heads, a hidden one, a variable the
// template shows: none.
TEST(OtbTemplates, HeadingAuditNamesColumnsAndVariablesWithoutHeadings) {
  using namespace qor::host::otb;
  const std::string file = testing::TempDir() + "heading_audit_" + std::to_string(::getpid());
  std::remove(file.c_str());
  ::setenv("QOR_HEADING_AUDIT", file.c_str(), 1);
  Table t;
  t.kind = "data";
  t.name = "Probe";
  t.path = "stat.LMF.Probe";
  Column bare, labelled, own_name, hidden, templated;
  bare.name = "ProbtDiff";           // the template gives it a format only
  labelled.name = "Source";
  labelled.label = "Source";
  own_name.name = "tDiff";           // the module's heading is the identifier
  own_name.label = "tDiff";
  hidden.name = "HypothesisType";    // hidden by the template
  templated.name = "FValue";         // headed by the template
  t.columns = {bare, labelled, own_name, hidden, templated};
  t.rows.push_back({NumCell(0.5), TextCell("A"), NumCell(1), NumCell(3), NumCell(2)});
  t.vars = {{"hdep", Value::of_text("Dependent Variable: y")},  // shown by the template
            {"yname", Value::of_text("y")},                      // rendered nowhere
            {"blank", Value::of_text("   ")}};                   // nothing to render
  apply_template(&t);
  audit_table(t);
  // A spanning heading's variable and its partner, which names the span's
  // last column, are rendered.
  Table means;
  means.kind = "data";
  means.name = "Means";
  means.path = "stat.LMF.Means";
  means.vars = {{"vars", Value::of_text("Mean")}, {"vare", Value::of_text("SD")}, {"hvar", Value::of_text("y")}};
  audit_table(means);
  ::unsetenv("QOR_HEADING_AUDIT");
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  EXPECT_EQ(all,
            "LMF\tLMF.Probe\tcolumn\tProbtDiff\n"
            "LMF\tLMF.Probe\tcolumn\ttDiff\n"
            "LMF\tLMF.Probe\tvariable\t$yname\n");
}

// The numbers of a column share their decimals: under a best format as
// many as the most precise needs while every one fits the width, under a
// decimals code as many as asked while every one fits; exponent forms and
// values the shared decimals would show as zero keep their own form.
TEST(OtbColumns, NumbersOfAColumnShareTheirDecimals) {
  using qor::host::otb::column_texts;
  const struct {
    std::vector<double> values;
    struct { int width, code; const char* name; } format;
    std::vector<std::string> texts;
  } cases[] = {
      {{0, 1, -1, 0.5}, {12, 99, ""}, {"0.0", "1.0", "-1.0", "0.5"}},
      // The decimals of the most precise value: the column grows a digit
      // rather than take one from it.
      {{38.4272222222222, 13.3511111111111, 0.657777777777778}, {12, 99, ""},
       {"38.4272222222", "13.3511111111", "0.6577777778"}},
      // Ten decimals asked in width 12: the column grows a character for
      // the negative value rather than take a decimal from it.
      {{8.40305335611, -3.02088733123, 0}, {12, 10, ""}, {"8.4030533561", "-3.0208873312", "0.0000000000"}},
      {{1234.5, 0.00012}, {8, 99, ""}, {"1234.50000", "0.00012"}},
      // A large value among small ones: the small ones keep their digits
      // (they were cut to one decimal, 0.7587 shown as 0.8); the large one
      // lines up where that adds no digits to it, else keeps its own form.
      {{0.7587, 12345678.9}, {10, 99, ""}, {"0.7587", "12345678.9000"}},
      {{0.75871234567, 1.2583947, 12345678.98765}, {10, 99, ""}, {"0.75871235", "1.25839470", "12345679.0"}},
      // Decimals asked for: no value is cut to fewer for another's sake.
      {{0.904, 2.507, 65000000.123}, {10, 4, ""}, {"0.9040", "2.5070", "65000000.1"}},
      {{2.5, 1e-9}, {12, 99, ""}, {"2.5", "1E-09"}},
      {{-1e-12, 1.5}, {12, 2, ""}, {"0.00", "1.50"}},       // no sign on a zero
      {{48, 32.0487804878}, {0, 99, "BEST8."}, {"48.00000", "32.04878"}},
      {{0.00003, 0.25}, {0, 99, "PVALUE6.4"}, {"<.0001", "0.2500"}},   // other formats as they are
      // A value whose own form ends in zeros (-0.12940, 16943.7700) has
      // those digits: it shows the column's decimals as the others do.
      {{-0.1293997567, 0.5123456789, 1.1234567}, {0, 99, "BEST9."}, {"-0.1293998", "0.5123457", "1.1234567"}},
      {{16943.770001, 19053.4812}, {10, 99, ""}, {"16943.7700", "19053.4812"}},
      {{-0.2500004, 0.1234567, 1.5}, {9, 99, ""}, {"-0.2500004", "0.1234567", "1.5000000"}},
      // One that cannot line up with the others keeps its own form with
      // the zeros its rounding ends in (12872.89 beside 11128.6499).
      {{12872.890012345, 0.389975921234, 11128.649923456}, {10, 99, ""}, {"12872.8900", "0.38997592", "11128.6499"}},
      {{1.98000000012, 1.5}, {0, 99, "BEST8."}, {"1.980000", "1.500000"}},
      // Decimals asked that a value has no room for even so: it keeps as
      // many of them as fit, zeros too.
      {{5.9, -3.8, -0.25, 0.3}, {12, 10, ""}, {"5.9000000000", "-3.8000000000", "-0.2500000000", "0.3000000000"}},
      {{12345.25, -0.25}, {12, 10, ""}, {"12345.250000", "-0.2500000000"}},
  };
  for (const auto& c : cases) {
    const Format format{c.format.width, c.format.code, c.format.name};
    EXPECT_EQ(column_texts(c.values, format), c.texts) << c.values[0];
  }
}

// The heading of a table lists each line once (the second label and a
// template variable that repeat the label in other letter case are not
// listed, nor a line the titles above already show); a table wider than the
// line is listed in panels that repeat its row names; a column variable the
// template marks starts a spanning heading.
TEST(OtbColumns, HeadingsPanelsAndSpans) {
  using namespace qor::host::otb;
  Table t;
  t.kind = "data";
  t.name = "CanStructure";
  t.path = "ZORU.LMF.CanonicalStructure";
  t.label = "Canonical Structure";
  t.label2 = "canonical structure";
  t.vars = {{"hhead", Value::of_text("CANONICAL STRUCTURE")}, {"ehead", Value::of_text("E = Error SSCP Matrix")}};
  Column name;
  name.name = "Variable";
  name.kind = ColumnKind::kChar;
  t.columns.push_back(name);
  for (const char* block : {"TCan", "BCan", "WCan"})
    for (int i = 1; i <= 2; ++i) {
      Column c;
      c.name = std::string(block) + std::to_string(i);
      c.label = "Can" + std::to_string(i);
      c.width = 12;
      if (i == 1)
        c.vars = {{std::string("span") + static_cast<char>(std::tolower(block[0])) + "s", Value::of_text(c.name)},
                  {std::string("span") + static_cast<char>(std::tolower(block[0])) + "e",
                   Value::of_text(std::string(block) + "2")}};
      t.columns.push_back(c);
    }
  for (const char* v : {"sl", "sw"}) {
    std::vector<Cell> row(1);
    row[0].value = Value::of_text(v);
    for (int k = 0; k < 6; ++k) row.push_back(NumCell(0.25 * k - 0.5));
    t.rows.push_back(row);
  }
  apply_template(&t);
  std::string all;
  for (const auto& l : render_text(t, 80)) all += l + "\n";
  EXPECT_EQ(all.find("canonical structure"), std::string::npos) << all;
  EXPECT_EQ(all.find("CANONICAL STRUCTURE"), std::string::npos) << all;
  EXPECT_NE(all.find("E = Error SSCP Matrix"), std::string::npos) << all;
  // 1 + 6 columns of 12 do not fit 80: the Within block is a panel of its
  // own (a block is not split), again with the variable names.
  EXPECT_NE(all.find("Total Canonical Structure"), std::string::npos) << all;
  EXPECT_NE(all.find("Between Canonical Structure"), std::string::npos) << all;
  const size_t within = all.find("Within Canonical Structure");
  ASSERT_NE(within, std::string::npos) << all;
  EXPECT_NE(all.find("sl", within), std::string::npos) << all;

  std::string under;
  for (const auto& l : render_text(t, 80, {"The LMF Procedure", "Canonical Structure"})) under += l + "\n";
  EXPECT_EQ(under.find("                               Canonical Structure\n"), std::string::npos) << under;
}

// The template entries of a table that is wider than the line: the columns
// marked ID name the rows of every panel (the integer and character columns
// after them do not), a column marked SPARSE is listed only when a row has
// something in it, "^column SPANn" heads n columns, a table's "*" entry
// formats its columns without one of their own.
TEST(OtbColumns, RowNamesSparseColumnsSpansAndDefaults) {
  using namespace qor::host::otb;
  auto text_cell = [](const char* s) {
    Cell c;
    c.value = Value::of_text(s);
    return c;
  };
  auto history = [&](const char* tie) {
    Table t;
    t.kind = "data";
    t.name = "ClusterHistory";
    t.path = "stat.hiergrp.ClusterHistory";
    for (const char* n : {"NumberOfClusters", "Idj1", "Idj2", "FreqOfNewCluster", "SemipartialRSq", "RSquared",
                          "ApproxExpectedRSq", "CubicClusCrit", "PseudoF", "PseudoTSq", "Tie"}) {
      Column c;
      c.name = n;
      c.kind = n[0] == 'I' || std::string(n) == "Tie" ? ColumnKind::kChar : ColumnKind::kNum;
      t.columns.push_back(c);
    }
    t.rows.push_back({NumCell(2), text_cell("OB1"), text_cell("OB2"), NumCell(2), NumCell(0.0123456789),
                      NumCell(0.987654321), NumCell(0.9), NumCell(1.23456), NumCell(483.78303105),
                      NumCell(5.513974335), text_cell(tie)});
    apply_template(&t);
    std::string all;
    for (const auto& l : render_text(t, 80)) all += l + "\n";
    return all;
  };
  const std::string plain = history("");
  EXPECT_EQ(plain.find("Tie"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Clusters Joined"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" 0.0123 "), std::string::npos) << plain;   // R-squared to four decimals
  EXPECT_EQ(plain.find("0.01234"), std::string::npos) << plain;
  EXPECT_NE(plain.find("483.8"), std::string::npos) << plain;            // pseudo F to one
  // The second panel repeats the number of clusters, not the clusters joined.
  const size_t second = plain.find("\n\n", plain.find("OB1"));
  ASSERT_NE(second, std::string::npos) << plain;
  EXPECT_EQ(plain.find("OB1", second), std::string::npos) << plain;
  EXPECT_NE(history("T").find("Tie"), std::string::npos);

  // A table's "*" entry: the iteration history's parameter columns.
  Table it;
  it.kind = "data";
  it.path = "stat.kurv.IterHistory";
  Column iter, b0;
  iter.name = "Iter";
  iter.kind = ColumnKind::kInt;
  b0.name = "b0";
  it.columns = {iter, b0};
  Cell one;
  one.value = Value::of_int(1);
  it.rows.push_back({one, NumCell(6.4892045448)});
  apply_template(&it);
  EXPECT_EQ(it.columns[1].format.name, "BEST10.");
  EXPECT_EQ(it.columns[0].label, "Iter");
}

// A table wider than the line keeps the digits of its best-fit numbers and
// is cut into panels, a little wider as well as far wider.
TEST(OtbColumns, WideTablesGoToPanelsWithTheirDigits) {
  using namespace qor::host::otb;
  auto table = [](int columns) {
    Table t;
    t.kind = "data";
    t.name = "Limits";
    for (int k = 0; k < columns; ++k) {
      Column c;
      c.name = "Limit" + std::to_string(k + 1);
      t.columns.push_back(c);
    }
    t.rows.emplace_back();
    for (int k = 0; k < columns; ++k) t.rows.back().push_back(NumCell(1.2345678901234 * (k + 1)));
    return t;
  };
  for (const int columns : {6, 12}) {  // 6 x 12 + 10 gaps: 82
    SCOPED_TRACE(columns);
    const auto lines = render_text(table(columns), 80);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("1.2345678901"), std::string::npos) << all;
    EXPECT_GT(lines.size(), 6u) << all;  // more than one panel
  }
}

// Every panel of a table wider than the line lists all the columns that
// name its rows, however wide they are together. Row names that leave no
// room beside them for a column give way to row numbers: each panel (the
// names' own too) starts with them.
TEST(OtbColumns, EveryPanelNamesItsRows) {
  using namespace qor::host::otb;
  auto level = [](char c, int i, int width) { return std::string(static_cast<size_t>(width - 1), c) + std::to_string(i); };
  auto value = [](int i, int k) { return (i + 1) * 100 + k + 0.5; };
  auto lines_of = [&](int width) {
    Table t;
    t.kind = "data";
    t.name = "LSMeans";
    for (const char* n : {"Effect", "a", "b"}) {
      Column c;
      c.name = n;
      c.kind = ColumnKind::kChar;
      t.columns.push_back(c);
    }
    for (const char* n : {"Estimate", "StdErr", "DF", "tValue", "Probt", "Alpha", "Lower", "Upper"}) {
      Column c;
      c.name = n;
      c.width = 9;
      t.columns.push_back(c);
    }
    for (int i = 0; i < 4; ++i) {
      std::vector<Cell> row = {TextCell("a*b"), TextCell(level('a', i, width)), TextCell(level('b', i, width))};
      for (int k = 0; k < 8; ++k) row.push_back(NumCell(value(i, k)));
      t.rows.push_back(row);
    }
    return render_text(t, 80);
  };
  // The row of a line: the one whose value or name it shows, or -1.
  auto row_of = [&](const std::string& line, int width) {
    for (int i = 0; i < 4; ++i) {
      if (line.find(level('a', i, width)) != std::string::npos) return i;
      for (int k = 0; k < 8; ++k) {
        char text[16];
        std::snprintf(text, sizeof text, " %.1f", value(i, k));
        if (line.find(text) != std::string::npos) return i;
      }
    }
    return -1;
  };
  for (const int width : {16, 40}) {
    SCOPED_TRACE(width);
    const auto lines = lines_of(width);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    int listed = 0;
    for (const std::string& l : lines) {
      const int i = row_of(l, width);
      if (i < 0) continue;
      ++listed;
      if (width == 16) {
        EXPECT_NE(l.find(level('a', i, width)), std::string::npos) << all;
        EXPECT_NE(l.find(level('b', i, width)), std::string::npos) << all;
      } else {
        EXPECT_EQ(l.substr(l.find_first_not_of(' '), 2), std::to_string(i + 1) + " ") << all;
      }
    }
    EXPECT_GT(listed, 4) << "one panel only:\n" << all;
  }
}

// A column that holds a user's variable (its column template marked NAMED)
// keeps its own name and format, whatever statistic of the procedure has
// the same name: a response z is no Z statistic, a CLASS variable StdErr
// no standard error.
TEST(OtbTemplates, VariableColumnsKeepTheirNamesAndFormats) {
  using namespace qor::host::otb;
  Table t;
  t.kind = "data";
  t.name = "ObStats";
  t.path = "Zoru.Famlin.Obstats";
  Column obs, z, level, stderr_column;
  obs.name = "Observation";
  obs.kind = ColumnKind::kInt;
  z.name = "z";
  z.path = "Y";
  level.name = "StdErr";
  level.path = "Character";
  level.kind = ColumnKind::kChar;
  stderr_column.name = "StdErr";
  t.columns = {obs, z, level, stderr_column};
  Cell one;
  one.value = Value::of_int(1);
  t.rows.push_back({one, NumCell(5.841), TextCell("low"), NumCell(0.123456789)});
  apply_template(&t);
  EXPECT_EQ(t.columns[1].label, "");
  EXPECT_EQ(t.columns[1].format.name, "");
  EXPECT_EQ(t.columns[2].label, "");
  EXPECT_EQ(t.columns[3].label, "Standard Error");
  std::string all;
  for (const auto& l : render_text(t, 80)) all += l + "\n";
  EXPECT_NE(all.find(" 5.841 "), std::string::npos) << all;
  EXPECT_NE(all.find(" z "), std::string::npos) << all;
}

// A number keeps the digits its cell can hold: an integer part that fills
// the width shows as that integer, an exponent form keeps the zeros it was
// rounded to, a module's exponent code gives way to a fixed form with more
// digits in the same cell; a value that is exactly the shorter number
// still shows as it (1E+20).
TEST_F(OtbFormat, NumbersKeepTheDigitsTheirCellHolds) {
  struct Case {
    double v;
    int width;
    int code;
    const char* name;
    const char* text;
  } cases[] = {
      {1055082691.71, 0, 99, "BEST10.", "1055082692"},    // an intercept, not 1.0551E+09
      {-134987711.92, 0, 99, "BEST10.", "-134987712"},    // an estimate, not -1.35E+08
      {1055082694.2409, 10, 99, "", "1055082694"},        // a mean under a best code
      {1055082692.84, 12, -6, "", "1055082692.8"},        // an exponent code, not 1.055083E+09
      {1055082694.9833333, 12, -6, "", "1055082695.0"},  // the zero it was rounded to, as its column's
      {12345678.98, 10, 99, "", "12345679.0"},
      {20434402.3, 8, 98, "", "20434402"},                // a sum of squares, not 2.04E+07
      {6000048000138.9, 0, 99, "BEST10.", "6.0000E+12"},  // zeros it was rounded to, not 6E+12
      {6000048000138.9, 12, 8, "", "6.000048E+12"},
      {-2.499959e-05, 9, 99, "", "-2.50E-05"},            // not -2.5E-05
      {9.194996e-05, 10, 99, "", "9.1950E-05"},           // not 9.195E-05
      {0.000125, 12, -1, "", "0.000125"},                 // not 1.3E-04 where the cell holds more
      {1e20, 12, 99, "", "1E+20"},
      {-2.5e-05, 12, 99, "", "-2.5E-05"},
      {99999999999.7, 10, 99, "", "1.0000E+11"},          // rounding adds a digit the cell has no room for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Format f;
    f.width = c.width;
    f.code = c.code;
    f.name = c.name;
    EXPECT_EQ(qor::host::otb::number_text(c.v, f), c.text);
  }
}

// Down a column of best numbers: an exact value shows no more decimals than
// a rounded one of its size that could not line up (44516.5800 under
// 44514.5997, not 44516.58000000); the exponent forms show the same digits.
TEST(OtbColumns, ExactValuesAndExponentFormsFollowTheirColumn) {
  using qor::host::otb::column_texts;
  const struct {
    std::vector<double> values;
    struct { int width, code; const char* name; } format;
    std::vector<std::string> texts;
  } cases[] = {
      {{44514.599657207495, 1.980342787, 44516.58, 17346.49672}, {0, 99, "BEST10."},
       {"44514.5997", "1.98034279", "44516.5800", "17346.4967"}},
      // A small exact value still lines up with the small ones.
      {{44514.599657207495, 1.980342787, 0.5}, {0, 99, "BEST10."}, {"44514.5997", "1.98034279", "0.50000000"}},
      {{1917670000000000.0, 12742190123456789.0}, {12, 99, ""}, {"1.917670E+15", "1.274219E+16"}},
      {{3.204242e-15, -2.1262005e-17, 1e-17}, {12, 99, ""}, {"3.204242E-15", "-2.12620E-17", "1.000000E-17"}},
  };
  for (const auto& c : cases) {
    const Format format{c.format.width, c.format.code, c.format.name};
    EXPECT_EQ(column_texts(c.values, format), c.texts) << c.values[0];
  }
}

// A symmetric matrix held in a data table (columns numbered alike, or named
// as the texts of their rows) shows each value with the same digits in both
// triangles, its diagonal of ones alike; other columns of the table keep
// their own forms.
TEST(OtbColumns, SymmetricMatricesShowOneValueAlikeInBothTriangles) {
  using namespace qor::host::otb;
  auto text = [](const char* s) {
    Cell c;
    c.value = Value::of_text(s);
    return c;
  };
  const double r12 = -0.0091258746526597864, r13 = -0.011084611286604555, r23 = 0.31243040271;
  const double m[3][3] = {{1, r12, r13}, {r12, 1, r23}, {r13, r23, 1}};
  for (const bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "numbered columns" : "columns named by the rows");
    Table t;
    t.kind = "data";
    t.name = "Corr";
    const char* names[] = {"Intercept", "ga", "dose"};
    Column label, other;
    label.name = "Parameter";
    label.kind = ColumnKind::kChar;
    other.name = "Estimate";
    t.columns.push_back(label);
    t.columns.push_back(other);
    for (int j = 0; j < 3; ++j) {
      Column c;
      c.name = numbered ? "Corr" + std::to_string(j + 1) : names[j];
      t.columns.push_back(c);
    }
    for (int i = 0; i < 3; ++i) {
      std::vector<Cell> row = {text(names[i]), NumCell(0.5 + i)};
      for (int j = 0; j < 3; ++j) row.push_back(NumCell(m[i][j] * (i < j ? 1 + 1e-15 : 1)));
      t.rows.push_back(row);
    }
    std::vector<std::vector<std::string>> cells;
    for (const std::string& line : render_body(t, 120)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      if (w.size() == 5 && w[0] != "Parameter") cells.push_back(w);
    }
    ASSERT_EQ(cells.size(), 3u);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(cells[i][2 + j], cells[j][2 + i]) << i << " " << j;
    EXPECT_EQ(cells[0][2], cells[1][3]);  // the ones of the diagonal
    EXPECT_EQ(cells[0][1], "0.5");        // not lined up with the matrix
  }
}

// A text column its template marks WRAP (the values of a CLASS variable of
// many levels) breaks at blanks within the line, beside the columns that
// name the row (not numbered rows).
TEST(OtbColumns, ClassLevelValuesWrapWithinTheLine) {
  using namespace qor::host::otb;
  std::string values;
  for (int k = 1; k <= 100; ++k) values += (k > 1 ? " " : "") + std::to_string(k);
  for (const char* path : {"ZORU.LMF.ClassLevels", "Zoru.Remla.ClassLevels", "Zoru.Famlin.Classlevels",
                           "Zoru.Timefit.Classlevels"}) {
    SCOPED_TRACE(path);
    Table t;
    t.kind = "data";
    t.name = "ClassLevels";
    t.path = path;
    Column c, n, v;
    c.name = "Class";
    c.kind = ColumnKind::kChar;
    n.name = "Levels";
    n.kind = ColumnKind::kInt;
    v.name = "Values";
    v.label = "Values";
    v.kind = ColumnKind::kChar;
    t.columns = {c, n, v};
    Cell name, count, list;
    name.value = Value::of_text("block");
    count.value = Value::of_int(100);
    list.value = Value::of_text(values);
    t.rows.push_back({name, count, list});
    apply_template(&t);
    const std::vector<std::string> lines = render_body(t, 80);
    std::string seen;
    for (const std::string& l : lines) {
      EXPECT_LE(l.size(), 80u) << l;
      EXPECT_EQ(l.find("Row"), std::string::npos) << l;
      const size_t at = l.find("Values");
      if (at != std::string::npos) continue;
      std::istringstream words(l);
      for (std::string w; words >> w;)
        if (w != "block" && w != "100") seen += (seen.empty() ? "" : " ") + w;
    }
    // The first line also holds the level 100 once among the values.
    EXPECT_EQ(seen, values.substr(0, values.rfind(' ')));
  }
}
