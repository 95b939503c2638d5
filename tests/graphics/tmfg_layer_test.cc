// The plot graph layer: axis rounding, tick-label text, probability and
// decade axes, label thinning, grids and the page layout.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>

#include "host/graphics.h"
#include "tests/graphics/graphics_fixture.h"
#include "tests/graphics/plot_harness.h"

namespace {

using qor::test::GraphicsTest;
using qor::test::ProbabilityPlot;
using qor::test::Px;
using qor::test::Py;
using qor::test::SvgElement;

// ---- Axis range rounding ------------------------------------------------------

struct RoundCase {
  double lower, upper;
  int count;
  char mode;
  int result;
  double lo, hi, step;
};

TEST(zqscale, RoundsRangesToNiceSteps) {
  const double list[5] = {1, 2, 2.5, 5, 10};
  const RoundCase cases[] = {
      {0.3, 9.7, 5, 'X', 5, 0, 10, 2},
      {9.7, 0.3, 5, 'X', 5, 0, 10, 2},
      {5, 5, 4, 'X', 4, 0, 10, 2.5},
      {0, 0, 4, 'X', 4, -1, 1, 0.5},
      {-0.013, 0.0871, 5, 'X', 6, -0.02, 0.1, 0.02},
      {1, 1e6, 4, 'X', 4, 0, 1e6, 250000},
      {0.0012, 0.0047, 6, 'X', 8, 0.001, 0.005, 0.0005},
      {0, 37, -5, 'L', 5, 0, 50, 10},
      {3, 100, -4, 'U', 4, 0, 100, 25},
      {0, 9.9, -3, 'L', 3, 0, 15, 5},
      {2.5, 4.5, -1, 'L', 1, 2.5, 12.5, 10},
  };
  for (const auto& c : cases) {
    TmfAxisScale s{};
    const int n = zqscale(c.lower, c.upper, c.count, 5, list, &s, 'S', c.mode);
    SCOPED_TRACE(testing::Message() << c.lower << " to " << c.upper << " count " << c.count);
    EXPECT_EQ(n, c.result);
    EXPECT_NEAR(s.lower, c.lo, 1e-12 * std::max(1.0, std::fabs(c.lo)));
    EXPECT_NEAR(s.upper, c.hi, 1e-12 * std::max(1.0, std::fabs(c.hi)));
    EXPECT_NEAR(s.step, c.step, 1e-12 * c.step);
  }
}

TEST(zqscale, RefusesBadCountsAndLists) {
  const double good[5] = {1, 2, 2.5, 5, 10}, low[2] = {0.5, 2}, high[2] = {1, 12};
  TmfAxisScale s{};
  EXPECT_EQ(zqscale(1, 7, 0, 5, good, &s, 'S', 'X'), -1);
  EXPECT_EQ(s.lower, 1);  // a refused call leaves the ends, half the range and index 2
  EXPECT_EQ(s.upper, 7);
  EXPECT_EQ(s.step, 3);
  EXPECT_EQ(s.index, 2);
  EXPECT_EQ(zqscale(1, 7, 4, 2, low, &s, 'S', 'X'), -2);
  EXPECT_EQ(zqscale(1, 7, 4, 2, high, &s, 'S', 'X'), -2);
  // An unsorted list asked to be sorted gives the sorted list's result.
  const double shuffled[5] = {5, 1, 10, 2.5, 2};
  EXPECT_EQ(zqscale(0.3, 9.7, 5, 5, shuffled, &s, 'N', 'X'), 5);
  EXPECT_EQ(s.step, 2);
}

// ---- Tick-label text ------------------------------------------------------------

struct TrimCase {
  const char* field;  // as the host formatter leaves it
  int trim;
  const char* text;
  int decimals, code;  // code after the call (it starts at 99)
};

TEST(shwylab, ShortensZerosAndReportsDecimalsAndCode) {
  const TrimCase cases[] = {
      {"0.25", 1, ".25", 2, 99},      {"0.25", 0, "0.25", 2, 99},    {"-0.5", 1, "-.5", 1, 99},
      {"1.0E5", 1, "1E5", 0, -1},     {"-1.0E-3", 1, "-1E-3", 0, -1}, {"2.50E-03", 1, "2.50E-03", 2, -2},
      {"12.340", 1, "12.340", 3, 99}, {"1.50E5", 1, "1.50E5", 2, -2}, {"100", 1, "100", 0, 99},
  };
  for (const auto& c : cases) {
    char field[10];
    std::memset(field, ' ', 10);
    std::memcpy(field, c.field, std::strlen(c.field));
    int decimals = -7, code = 99;
    const int len = shwytrim(field, &decimals, &code, c.trim);
    SCOPED_TRACE(c.field);
    EXPECT_EQ(std::string(field, static_cast<size_t>(len)), c.text);
    EXPECT_EQ(std::string(field + len, 10 - static_cast<size_t>(len)), std::string(10 - std::strlen(c.text), ' '));
    EXPECT_EQ(decimals, c.decimals);
    EXPECT_EQ(code, c.code);
  }
}

class tmfg : public GraphicsTest {
 protected:
  static ProbabilityPlot Weibull(std::vector<bool> censored = {}) {
    return ProbabilityPlot({0, "Weibull", true}, qor::test::bearings(), qor::test::kBearingMu,
                           qor::test::kBearingSigma, qor::test::kBearingCov, std::move(censored));
  }
  static bool Near(double a, double b, double tol = 0.006) { return std::fabs(a - b) <= tol; }
  // Tick marks left of the vertical axis, bottom to top (their y in pixels).
  std::vector<double> VerticalTicks(const ProbabilityPlot& plot) {
    const TmfGraphState& g = const_cast<ProbabilityPlot&>(plot).state();
    const double L = g.frameLeft - g.offsetLeft;
    std::vector<double> out;
    for (const auto& e : Tagged(Svg(), "line"))
      if (Near(e.num("x1"), Px(L)) && Near(e.num("x2"), Px(L - g.tickLengthX)) && Near(e.num("y1"), e.num("y2")))
        out.push_back(e.num("y1"));
    return out;
  }
  // Tick marks below the horizontal axis (x in pixels, length in pixels).
  std::vector<std::pair<double, double>> HorizontalTicks(const ProbabilityPlot& plot) {
    const TmfGraphState& g = const_cast<ProbabilityPlot&>(plot).state();
    const double B = g.frameBottom - g.offsetBottom;
    std::vector<std::pair<double, double>> out;
    for (const auto& e : Tagged(Svg(), "line"))
      if (Near(e.num("y1"), Py(B)) && e.num("y2") > e.num("y1") + 0.5 && Near(e.num("x1"), e.num("x2")))
        out.push_back({e.num("x1"), e.num("y2") - e.num("y1")});
    return out;
  }
};

// ---- Probability axes ---------------------------------------------------------------

// percent, qnorm, qlogis, log(-log(1 - p)) from R (tests/reference/graph_axes.R),
// the labelled entries 0.1 to 99 of the default percent list.
struct Quantiles {
  double pct, normal, logistic, ev;
};
constexpr Quantiles kR[] = {
    {0.1, -3.0902323061678132, -6.9067547786485539, -6.9072550705237168},
    {0.2, -2.8781617390954826, -6.2126060957515188, -6.2136072640874618},
    {0.5, -2.5758293035488999, -5.2933048247244923, -5.2958121425350262},
    {1, -2.3263478740408408, -4.5951198501345898, -4.6001492267765798},
    {2, -2.0537489106318225, -3.8918202981106265, -3.9019386579358342},
    {5, -1.6448536269514726, -2.9444389791664403, -2.9701952490421646},
    {10, -1.2815515655446008, -2.1972245773362191, -2.2503673273124454},
    {20, -0.84162123357291418, -1.3862943611198906, -1.4999399867595156},
    {30, -0.52440051270804067, -0.84729786038720356, -1.0309304331587232},
    {40, -0.25334710313579978, -0.40546510810816427, -0.67172699209212194},
    {50, 0, 0, -0.36651292058166435},
    {60, 0.25334710313579978, 0.40546510810816422, -0.087421571790755173},
    {70, 0.52440051270804067, 0.84729786038720345, 0.18562675886236557},
    {80, 0.84162123357291441, 1.3862943611198908, 0.4758849953271107},
    {90, 1.2815515655446008, 2.1972245773362196, 0.83403244524795594},
    {95, 1.6448536269514715, 2.9444389791664394, 1.0971887003649483},
    {99, 2.3263478740408408, 4.5951198501345889, 1.5271796258079009},
};

struct ScaleCase {
  qor::test::Scale scale;
  double Quantiles::*q;
};

TEST_F(tmfg, ProbabilityTicksSitAtTheQuantilesOfTheirPercents) {
  const ScaleCase scales[] = {
      {{0, "Weibull", true}, &Quantiles::ev},      {{0, "Extreme Value", false}, &Quantiles::ev},
      {{3, "Lognormal", true}, &Quantiles::normal}, {{3, "Normal", false}, &Quantiles::normal},
      {{4, "LLogistic", true}, &Quantiles::logistic}, {{4, "Logistic", false}, &Quantiles::logistic},
  };
  for (const auto& sc : scales) {
    for (bool rotate : {false, true}) {
      SCOPED_TRACE(testing::Message() << sc.scale.label << (rotate ? " rotated" : ""));
      end_step();
      begin_step();
      ProbabilityPlot plot(sc.scale, qor::test::bearings(), qor::test::kBearingMu, qor::test::kBearingSigma,
                           qor::test::kBearingCov);
      plot.plot().rotate = rotate;
      ASSERT_EQ(plot.run(), 0);
      const TmfGraphState& g = plot.state();
      std::vector<double> at;
      if (rotate)
        for (const auto& [x, len] : HorizontalTicks(plot)) at.push_back(x);
      else
        at = VerticalTicks(plot);
      // Rotated, the decade ticks of the data axis are left of the frame and
      // the probability ticks below it.
      ASSERT_EQ(at.size(), std::size(kR));
      for (size_t j = 0; j < std::size(kR); ++j) {
        const double q = kR[j].*sc.q;
        const double want = rotate ? Px(g.xScale * q + g.xOrigin) : Py(g.yScale * q + g.yOrigin);
        EXPECT_NEAR(at[j], want, 0.006) << kR[j].pct;
      }
    }
  }
}

// A decade axis: major ticks at the decades, eight minor ticks between
// two decades, the one at 5 full length; labels 10, 100, 1000.
TEST_F(tmfg, DecadeAxisHasMinorTicksAndDecadeLabels) {
  ProbabilityPlot plot = Weibull();
  ASSERT_EQ(plot.run(), 0);
  const TmfGraphState& g = plot.state();
  const auto ticks = HorizontalTicks(plot);
  ASSERT_EQ(ticks.size(), 3u + 16u);
  const double full = g.tickLengthY * 6;
  int full_count = 0;
  for (const auto& [x, len] : ticks) {
    if (Near(len, full)) {
      ++full_count;
      const double u = (x / 8 - g.xOrigin) / g.xScale;  // back to axis units
      const double frac = u - std::floor(u + 1e-3);
      EXPECT_TRUE(Near(frac, 0, 1e-3) || Near(frac, std::log10(5.0), 1e-3)) << u;
    } else {
      EXPECT_NEAR(len, full / 2, 0.01);
    }
  }
  EXPECT_EQ(full_count, 3 + 2);
  std::vector<std::string> labels;
  for (const auto& t : Tagged(Svg(), "text"))
    if (t.num("y") > Py(g.frameBottom - g.offsetBottom)) labels.push_back(t.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"Lifetime (Weibull)", "10", "100", "1000"}));
}

// Crowded percent labels are thinned by the look-ahead rule: the first and
// the last are drawn, and no two drawn labels below the last overlap.
TEST_F(tmfg, CrowdedPercentLabelsAreThinned) {
  ProbabilityPlot plot = Weibull();
  plot.statement().number(40, 5.0);  // HEIGHT=5
  ASSERT_EQ(plot.run(), 0);
  const TmfGraphState& g = plot.state();
  const double right = Px(g.frameLeft - g.offsetLeft - g.tickLengthX - g.tickGapX);
  std::vector<std::pair<std::string, double>> drawn;
  for (const auto& t : Tagged(Svg(), "text"))
    if (Near(t.num("x") + t.num("textLength"), right, 0.02)) drawn.push_back({t.text, t.num("y")});
  ASSERT_GE(drawn.size(), 3u);
  EXPECT_LT(drawn.size(), std::size(kR));
  EXPECT_EQ(drawn.front().first, ".1");
  EXPECT_EQ(drawn.back().first, "99");
  for (size_t k = 1; k + 1 < drawn.size(); ++k)
    EXPECT_GE(drawn[k - 1].second - drawn[k].second, 1.05 * g.textHeight * 6 - 0.02) << drawn[k].first;
}

// ---- Grids --------------------------------------------------------------------------

TEST_F(tmfg, GridLinesFollowTheTicksAndTheirOptions) {
  struct Case {
    double voffset, hoffset, lgrid;  // NaN: not given
    size_t percent_lines, data_lines;
    const char* dashes;
  } cases[] = {
      {NAN, NAN, NAN, 17, 3, "1 2"},  // type 35
      {0, NAN, NAN, 15, 3, "1 2"},    // VOFFSET=0: the first and last percent lines go
      {NAN, 0, 0, 17, 1, ""},         // HOFFSET=0: the first and last decade lines go; LGRID=0 is type 1
      {NAN, NAN, 99, 17, 3, "48 6"},  // LGRID=99 is type 46
  };
  for (const auto& c : cases) {
    end_step();
    begin_step();
    ProbabilityPlot plot = Weibull();
    if (!std::isnan(c.voffset)) plot.statement().number(34, c.voffset);
    if (!std::isnan(c.hoffset)) plot.statement().number(33, c.hoffset);
    if (!std::isnan(c.lgrid)) plot.statement().number(27, c.lgrid);
    plot.statement().text(20, "RED");  // CGRID=RED tells the grid from the frame
    ASSERT_EQ(plot.run(), 0);
    size_t across = 0, up = 0;
    for (const auto& e : Tagged(Svg(), "line")) {
      if (e.attr("stroke") != "#FF0000") continue;
      EXPECT_EQ(e.attr("stroke-dasharray"), c.dashes);
      (Near(e.num("y1"), e.num("y2")) ? across : up) += 1;
    }
    EXPECT_EQ(across, c.percent_lines) << c.voffset;
    EXPECT_EQ(up, c.data_lines) << c.hoffset;
  }
  end_step();
  begin_step();
  ProbabilityPlot plot = Weibull();
  plot.statement().flag(6).text(20, "RED");  // NOGRID
  ASSERT_EQ(plot.run(), 0);
  EXPECT_EQ(Svg().find("#FF0000"), std::string::npos);
}

// ---- Graphics start ----------------------------------------------------------------

// The loader starts the graphics of the task; a second call finds the
// session and starts it again.
TEST_F(tmfg, GraphicsSessionLoaderStartsTheGraphics) {
  EXPECT_EQ(ggsload(0, 0), 0);
  void* session = ggsfind();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(ggsload(0, 0), 0);
  EXPECT_EQ(ggsfind(), session);
  EXPECT_EQ(ggsload(0, 1), 0);
  EXPECT_TRUE(logged(129).empty());
}

// The module exports the graphics layer's memory hooks and the release of
// the task's pending notes for the host's graphics modules.
TEST_F(tmfg, ModuleExportsTheMemoryHooksAndTheNoteRelease) {
  void* module = dlopen(QOR_TIMEFIT_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const char* name : {"gmemget", "gmemzer", "gmemex", "gmemfre", "gmsize", "gmemmsg", "gmemdef", "gmpoolc",
                           "gmalloc", "gmpoold", "gmrealc", "gmfree", "gymzer", "gymfre", "gpspnot"})
    EXPECT_NE(dlsym(module, name), nullptr) << name;
  dlclose(module);
}

// ---- Page layout ---------------------------------------------------------------------

TEST_F(tmfg, PageAreaLeavesRoomForFootnotesAndRefusesAFrameThatDoesNotFit) {
  {
    ProbabilityPlot plot = Weibull();
    ASSERT_EQ(plot.run(), 0);
    const TmfGraphState& g = plot.state();
    EXPECT_EQ(std::vector<double>(g.plotArea, g.plotArea + 4), (std::vector<double>{0, 0, 100, 100}));
    EXPECT_DOUBLE_EQ(g.bottomGap, 1 / g.aspect);
  }
  qor::host::set_graph_titles({"A title"}, {"A footnote"});
  {
    ProbabilityPlot plot = Weibull();
    ASSERT_EQ(plot.run(), 0);
    const TmfGraphState& g = plot.state();
    const double line = qor::host::kGraphCellHeight * 1.5;
    EXPECT_DOUBLE_EQ(g.plotArea[1], line + g.cellHeight);
    EXPECT_DOUBLE_EQ(g.plotArea[3], 100 - line - g.cellHeight);
    EXPECT_DOUBLE_EQ(g.bottomGap, g.cellHeight * 0.25);
    EXPECT_NE(Svg(1).find(">A footnote</text>"), std::string::npos);
  }
  qor::host::set_graph_titles({}, {});
  ProbabilityPlot plot = Weibull();
  plot.statement().number(37, 100);  // NCOLS=100
  EXPECT_EQ(plot.run(), 2000);
  EXPECT_EQ(logged(325), (std::vector<int>{169, 170}));
  EXPECT_EQ(report_->plots.size(), 2u);
}

// A response label wider than the frame gives way to the name, with one note.
TEST_F(tmfg, AxisLabelTooWideGivesWayToTheName) {
  ProbabilityPlot plot = Weibull();
  const std::string label(150, 'W');
  HostVarDescriptor desc{};
  desc.name = "Lifetime";
  desc.name_length = 8;
  desc.label = label.c_str();
  desc.label_length = static_cast<int16_t>(label.size());
  const_cast<TmfPlotModel&>(plot.model()).response = &desc;
  ASSERT_EQ(plot.run(), 0);
  EXPECT_EQ(logged(325), std::vector<int>{182});
  EXPECT_NE(Svg().find(">Lifetime</text>"), std::string::npos);
  EXPECT_EQ(Svg().find("WWWW"), std::string::npos);
}

}  // namespace
