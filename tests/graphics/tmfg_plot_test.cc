// The drawing steps of a probability plot: data points and the censored
// row, the fitted line and its band, reference lines and their
// intersections, annotation and the inset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/graphics/graphics_fixture.h"
#include "tests/graphics/plot_harness.h"

namespace {

using qor::test::GraphicsTest;
using qor::test::ProbabilityPlot;
using qor::test::Px;
using qor::test::Py;
using qor::test::SvgElement;

// From R (tests/reference/graph_axes.R): the median lifetime of the
// bearing fit and the standard error of its logarithm.
constexpr double kMedian = 68.777413348722604, kLogMedianSe = 0.11687750360403897;

class plot : public GraphicsTest {
 protected:
  static bool Near(double a, double b, double tol = 0.011) { return std::fabs(a - b) <= tol; }
  static double Ev(double p) { return std::log(-std::log1p(-p)); }
  std::string LastSvg() const { return Svg(report_->plots.size() - 1); }
  std::vector<SvgElement> Elements(const std::string& tag) const { return Tagged(LastSvg(), tag); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& t : Elements("text")) out.push_back(t.text);
    return out;
  }
  bool HasText(const std::string& s) const {
    const auto t = Texts();
    return std::find(t.begin(), t.end(), s) != t.end();
  }
  void Fresh() {
    end_step();
    begin_step();
  }
};

std::unique_ptr<ProbabilityPlot> Weibull(std::vector<double> data = qor::test::bearings(), std::vector<bool> censored = {}) {
  return std::make_unique<ProbabilityPlot>(qor::test::Scale{0, "Weibull", true}, std::move(data),
                                           qor::test::kBearingMu, qor::test::kBearingSigma, qor::test::kBearingCov,
                                           std::move(censored));
}

// Each event sits at (its lifetime, the quantile of its median rank); the
// fitted line is log(t) = mu + sigma q; the band is centred on the line in
// log units with the half-width of R's delta-method standard error.
TEST_F(plot, PointsLineAndBandLieWhereTheFitPutsThem) {
  auto p = Weibull();
  ASSERT_EQ(p->run(), 0);
  const TmfGraphState& g = p->state();
  auto data = qor::test::bearings();
  std::sort(data.begin(), data.end());
  const auto marks = Elements("ellipse");
  ASSERT_EQ(marks.size(), data.size());
  for (size_t k = 0; k < data.size(); ++k) {
    const double F = (k + 1 - 0.3) / (data.size() + 0.4);
    EXPECT_NEAR(marks[k].num("cx"), Px(g.xScale * std::log10(data[k]) + g.xOrigin), 0.006) << k;
    EXPECT_NEAR(marks[k].num("cy"), Py(g.yScale * Ev(F) + g.yOrigin), 0.006) << k;
  }
  const auto lines = Elements("polyline");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].attr("stroke-dasharray"), "");
  EXPECT_EQ(lines[1].attr("stroke-dasharray"), "6 4");
  auto points = [](const SvgElement& e) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(e.attr("points"));
    for (std::string pair; in >> pair;) {
      const size_t comma = pair.find(',');
      out.push_back({std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
    }
    return out;
  };
  auto log_lifetime = [&](double x) { return ((x / 8 - g.xOrigin) / g.xScale) * std::log(10.0); };
  auto quantile = [&](double y) { return ((600 - y) / 6 - g.yOrigin) / g.yScale; };
  const auto line = points(lines[0]);
  ASSERT_EQ(line.size(), 2u);
  for (const auto& [x, y] : line)
    EXPECT_NEAR(log_lifetime(x), qor::test::kBearingMu + qor::test::kBearingSigma * quantile(y), 2e-4);
  // The band at the median: the two band points at the height of q(0.5).
  const double y50 = Py(g.yScale * Ev(0.5) + g.yOrigin);
  double lower = NAN, upper = NAN;
  for (const auto& [x, y] : points(lines[1]))
    if (Near(y, y50)) lower = log_lifetime(x);
  for (const auto& [x, y] : points(lines[2]))
    if (Near(y, y50)) upper = log_lifetime(x);
  ASSERT_FALSE(std::isnan(lower) || std::isnan(upper));
  EXPECT_NEAR((lower + upper) / 2, std::log(kMedian), 2e-3);
  EXPECT_NEAR((upper - lower) / 2, 1.959963984540054 * kLogMedianSe, 2e-3);
}

TEST_F(plot, LineTypesOfTheFitAndNoConf) {
  struct Case {
    double lfit;  // NaN: not given
    bool noconf;
    std::vector<std::string> dashes;
  } cases[] = {
      {NAN, false, {"", "6 4", "6 4"}},
      {60, false, {"48 6", "48 6", "48 6"}},
      {0.5, false, {"", "", ""}},
      {NAN, true, {""}},
  };
  for (const auto& c : cases) {
    Fresh();
    auto p = Weibull();
    if (!std::isnan(c.lfit)) p->statement().number(49, c.lfit);
    p->plot().noconf = c.noconf;
    ASSERT_EQ(p->run(), 0);
    std::vector<std::string> dashes;
    for (const auto& e : Elements("polyline")) dashes.push_back(e.attr("stroke-dasharray"));
    EXPECT_EQ(dashes, c.dashes) << c.lfit;
  }
}

// Censored observations: a row above the frame, equal times jittered by
// J, J, ...; Johnson's adjusted rank places the event after them.
TEST_F(plot, CensoredRowJittersEqualTimesAndRanksAreAdjusted) {
  auto p = Weibull({10, 20, 30, 30, 30, 40, 50}, {false, false, true, true, true, false, true});
  ASSERT_EQ(p->run(), 0);
  const TmfGraphState& g = p->state();
  const double J = 0.1 * g.symbolWidth;
  const double row = g.frameBottom + g.frameHeight + g.offsetBottom + g.symbolHeight / 2;
  std::vector<double> in_row;
  bool event_at_median = false;
  const double v40 = Px(g.xScale * std::log10(40.0) + g.xOrigin);
  for (const auto& e : Elements("ellipse")) {
    if (Near(e.num("cy"), Py(row))) in_row.push_back(e.num("cx"));
    // 40 has the adjusted rank 2 + (7 + 1 - 2) / 3 = 4: F = (4 - 0.3) / 7.4 = 0.5.
    if (Near(e.num("cx"), v40) && Near(e.num("cy"), Py(g.yScale * Ev(0.5) + g.yOrigin))) event_at_median = true;
  }
  const double v30 = Px(g.xScale * std::log10(30.0) + g.xOrigin), v50 = Px(g.xScale * std::log10(50.0) + g.xOrigin);
  ASSERT_EQ(in_row.size(), 4u);
  EXPECT_NEAR(in_row[0], v30, 0.006);
  EXPECT_NEAR(in_row[1], v30 + Px(J), 0.011);
  EXPECT_NEAR(in_row[2], v30 + Px(2 * J), 0.011);
  EXPECT_NEAR(in_row[3], v50, 0.006);
  EXPECT_TRUE(event_at_median);
}

// VREF on the probability axis, HREF on the decade axis; values outside the
// frame are noted once; with INTERSECT the VREF line is carried to the
// fitted line and labelled with the lifetime there.
TEST_F(plot, ReferenceLinesAndTheirIntersections) {
  auto p = Weibull();
  const double vref[] = {50, 0.01, 0.001}, href[] = {30, 50, 100, 0};
  const char* hlabels[] = {"a", "b", "c", "d"};
  const char* vlabels[] = {"median", "x", "y"};
  TmfPlot& r = p->plot();
  r.vref = vref;
  r.vref_count = 3;
  r.vref_labels = vlabels;
  r.vref_meets_fit = true;
  r.href = href;
  r.href_count = 4;
  r.href_labels = hlabels;
  p->statement().text(18, "BLUE").text(14, "GREEN");  // CVREF=, CHREF=
  ASSERT_EQ(p->run(), 0);
  const TmfGraphState& g = p->state();
  EXPECT_EQ(logged(325), (std::vector<int>{244, 241}));
  const double T = g.frameBottom + g.frameHeight + g.offsetBottom;
  std::vector<SvgElement> blue, green;
  for (const auto& e : Elements("line")) {
    if (e.attr("stroke") == "#0000FF") blue.push_back(e);
    if (e.attr("stroke") == "#008000") green.push_back(e);
  }
  ASSERT_EQ(blue.size(), 2u);
  EXPECT_NEAR(blue[0].num("y1"), Py(g.yScale * Ev(0.5) + g.yOrigin), 0.006);
  EXPECT_NEAR(blue[0].num("x2"), Px(g.frameLeft + g.frameWidth + g.offsetLeft), 0.006);
  EXPECT_EQ(blue[0].attr("stroke-dasharray"), "6 4");
  // The intersection: a vertical line at the median lifetime, from the bottom to T'.
  EXPECT_NEAR(blue[1].num("x1"), Px(g.xScale * std::log10(kMedian) + g.xOrigin), 0.01);
  EXPECT_NEAR(blue[1].num("y2"), Py(T), 0.006);
  EXPECT_TRUE(HasText("68.78"));
  EXPECT_TRUE(HasText("median"));
  ASSERT_EQ(green.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(green[k].num("x1"), Px(g.xScale * std::log10(href[k]) + g.xOrigin), 0.006);
}

// HREFLABPOS=2 stacks the labels down from the top, one text height
// apart; HREFLABPOS=5 alternates between two rows.
TEST_F(plot, HrefLabelsStackByTheirPosition) {
  const double href[] = {30, 50, 100};
  const char* labels[] = {"a", "b", "c"};
  for (int pos : {1, 2, 5}) {
    Fresh();
    auto p = Weibull();
    p->plot().href = href;
    p->plot().href_count = 3;
    p->plot().href_labels = labels;
    p->plot().href_label_pos = pos;
    ASSERT_EQ(p->run(), 0);
    const TmfGraphState& g = p->state();
    const double top = g.frameBottom + g.frameHeight + g.offsetBottom - g.insetTextHeight;
    std::vector<double> y;
    for (const auto& e : Elements("text"))
      if (e.text.size() == 1 && e.text[0] >= 'a' && e.text[0] <= 'c') y.push_back(e.num("y"));
    ASSERT_EQ(y.size(), 3u);
    const double h = g.insetTextHeight;
    const std::vector<double> want = pos == 1   ? std::vector<double>{top, top, top}
                                     : pos == 2 ? std::vector<double>{top, top - h, top - 2 * h}
                                                : std::vector<double>{top, top - h, top};
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(y[k], Py(want[k]), 0.006) << pos << " " << k;
  }
}

// The annotate copy turns data values into axis units: a label at the
// lifetime 100 and 50 percent sits at log10(100) and Q(0.5); a percent of
// 100 or a missing YSYS stops the annotation with its message, and the
// plot is still a valid file.
TEST_F(plot, AnnotationInDataValues) {
  const double M = qor_missing_value();
  struct Case {
    const char* name;
    double x, y;
    const char* xsys;
    bool ysys;
    int message;  // 0: drawn
  } cases[] = {
      {"A1", 100, 50, "2", true, 0},
      {"A2", 100, 100, "2", true, 174},
      {"A3", 0, 50, "2", true, 172},
      {"A4", 100, 50, "8", true, 173},
      {"A5", 100, 50, "2", false, 171},
      {"A6", M, 50, "2", true, 0},  // drawn without the observation (host warning 104/21)
  };
  for (const auto& c : cases) {
    Fresh();
    std::vector<Column> cols = {C("FUNCTION", {"LABEL"}, 8), N("X", {c.x}), N("Y", {c.y}), C("XSYS", {c.xsys}, 1),
                                C("TEXT", {"median"}, 8)};
    if (c.ysys) cols.push_back(C("YSYS", {"2"}, 1));
    commit(c.name, cols);
    auto p = Weibull();
    p->plot().annotate_on = true;
    p->plot().annotate_data = open_in(c.name);
    ASSERT_EQ(p->run(), 0);
    SCOPED_TRACE(c.name);
    const std::string problem = XmlProblem(PlotFile(0));
    if (problem != "skip") {
      EXPECT_EQ(problem, "");
    }
    const bool drawn = c.message == 0 && !qor_is_missing(c.x);
    EXPECT_EQ(HasText("median"), drawn);
    EXPECT_EQ(logged(325), c.message == 0 ? std::vector<int>{} : std::vector<int>{c.message});
    std::vector<int> host_warnings = logged(104);
    std::erase(host_warnings, 3);  // the note that the graph was written
    EXPECT_EQ(host_warnings, qor_is_missing(c.x) ? std::vector<int>{21} : std::vector<int>{});
    if (!drawn) continue;
    const TmfGraphState& g = p->state();
    for (const auto& t : Elements("text"))
      if (t.text == "median") {
        EXPECT_NEAR(t.num("x") + t.num("textLength") / 2, Px(g.xScale * 2 + g.xOrigin), 0.02);
        EXPECT_NEAR(t.num("y"), Py(g.yScale * Ev(0.5) + g.yOrigin) + 0.35 * 12, 0.02);
      }
  }
}

// The inset: its default place in the NW corner with the default entries
// of a Weibull fit; percent coordinates with a reference corner; refused
// positions; a BLANK fill keeps the box clear of what is drawn under it.
TEST_F(plot, InsetContentAndPlacement) {
  // No keyword list, or one that holds only its closing code (INSET; as
  // the parser leaves it): the default entries.
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed);
    Fresh();
    auto p = Weibull();
    p->with_inset(true);
    if (closed) p->inset().numbers(1, {300});
    ASSERT_EQ(p->run(), 0);
    const TmfGraphState& g = p->state();
    const TmfInset& in = *p->plot().inset;
    const double y1 = g.frameBottom + g.frameHeight + g.offsetBottom;
    EXPECT_DOUBLE_EQ(in.boxLeft, g.frameLeft);
    EXPECT_DOUBLE_EQ(in.boxTop, y1 - g.offsetLeft / g.aspect);
    for (const char* s : {"Uncensored", "23", "Scale", "81.87833", "Shape", "2.102059", "Confidence Level", "95%",
                          "Distribution", "Weibull"})
      EXPECT_TRUE(HasText(s)) << s;
    // The box's outline in the axis colour, with no fill.
    bool box = false;
    for (const auto& r : Elements("rect"))
      box |= Near(r.num("x"), Px(in.boxLeft)) && Near(r.num("y"), Py(in.boxTop)) && r.attr("fill") == "none";
    EXPECT_TRUE(box);
  }
  struct Case {
    double x, y;         // POSITION=(x, y) PERCENT, or NaN
    const char* keyword;  // POSITION=keyword, or null
    const char* refpoint;
    int message;
  } cases[] = {
      {50, 50, nullptr, "TR", 0},
      {0, 50, nullptr, nullptr, 216},
      {50, 100, nullptr, nullptr, 217},
      {NAN, NAN, "TOP", nullptr, 218},
      {NAN, NAN, "SE", nullptr, 0},
  };
  for (const auto& c : cases) {
    Fresh();
    auto p = Weibull();
    p->with_inset(true);
    if (c.keyword != nullptr) p->inset().text(2, c.keyword);
    if (!std::isnan(c.x)) p->inset().number(15, c.x).number(16, c.y);
    if (c.refpoint != nullptr) p->inset().text(17, c.refpoint);
    ASSERT_EQ(p->run(), 0);
    const TmfInset& in = *p->plot().inset;
    const TmfGraphState& g = p->state();
    const double x0 = g.frameLeft - g.offsetLeft, x1 = g.frameLeft + g.frameWidth + g.offsetLeft;
    const double y0 = g.frameBottom - g.offsetBottom, y1 = g.frameBottom + g.frameHeight + g.offsetBottom;
    SCOPED_TRACE(c.keyword != nullptr ? c.keyword : "(x, y)");
    EXPECT_EQ(in.shown, c.message == 0);
    EXPECT_EQ(logged(325), c.message == 0 ? std::vector<int>{} : std::vector<int>{c.message});
    EXPECT_EQ(HasText("Uncensored"), c.message == 0);
    if (c.message != 0) continue;
    if (c.refpoint != nullptr) {
      EXPECT_DOUBLE_EQ(in.boxRight, x0 + 0.5 * (x1 - x0));
      EXPECT_DOUBLE_EQ(in.boxTop, y0 + 0.5 * (y1 - y0));
    } else {
      EXPECT_DOUBLE_EQ(in.boxRight, x1 - std::min(g.offsetLeft, 0.02 * (x1 - x0)));
      EXPECT_DOUBLE_EQ(in.boxBottom, y0 + std::min(g.offsetLeft, 0.02 * (x1 - x0)) / g.aspect);
    }
  }
  // CFILL=BLANK: the grid, axes and points drawn after the placement are
  // clipped around the box, and the box itself is not filled.
  Fresh();
  auto p = Weibull();
  p->with_inset(true);
  p->inset().text(8, "BLANK");
  ASSERT_EQ(p->run(), 0);
  const std::string svg = LastSvg();
  EXPECT_NE(svg.find("<g clip-path=\"url(#blank1)\"><line"), std::string::npos);
  EXPECT_NE(svg.find("<clipPath id=\"blank1\">"), std::string::npos);
  // NOFRAME with CFILL=RED: a note, no box, the text still drawn.
  Fresh();
  auto q = Weibull();
  q->with_inset(true);
  q->inset().text(8, "RED").flag(1);
  ASSERT_EQ(q->run(), 0);
  EXPECT_EQ(logged(325), std::vector<int>{661});
  EXPECT_TRUE(HasText("Uncensored"));
  EXPECT_EQ(LastSvg().find("#FF0000"), std::string::npos);
  // HEADER=: the header sits in its band above the line that closes it,
  // the first entry below that line.
  Fresh();
  auto h = Weibull();
  h->with_inset(true);
  h->inset().text(3, "Bearings");
  ASSERT_EQ(h->run(), 0);
  const TmfInset& hin = *h->plot().inset;
  double header_y = NAN, first_y = NAN;
  for (const auto& t : Elements("text")) {
    if (t.text == "Bearings") header_y = t.num("y");
    if (t.text == "Uncensored") first_y = t.num("y");
  }
  EXPECT_LT(header_y, Py(hin.headerLineY));
  EXPECT_GT(header_y, Py(hin.boxTop));
  EXPECT_GT(first_y - hin.textHeight * 6, Py(hin.headerLineY));
  // INSET NOBS='N' CONFIDENCE: a user label and a catalogue label.
  Fresh();
  auto u = Weibull();
  u->with_inset(true);
  u->inset().numbers(1, {0, 100, 7, 300}).texts(10, {"N"});
  ASSERT_EQ(u->run(), 0);
  EXPECT_TRUE(HasText("N"));
  EXPECT_TRUE(HasText("Confidence Level"));
  EXPECT_FALSE(HasText("Uncensored"));
}

}  // namespace
