// The host graphics services driven directly: every primitive into one
// segment written as valid XML, clipping, blank areas, text measurement,
// segment and file names, a folder that is a link, and the annotate
// service with bad observations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "frame/graphrec.h"
#include "frame/services.h"
#include "host/graphics.h"
#include "host/runner.h"
#include "tests/graphics/graphics_fixture.h"

namespace {

using qor::test::GraphicsTest;
using qor::test::Px;
using qor::test::Py;

class graphics : public GraphicsTest {
 protected:
  void* Catalogue(const char* name = "GSEG") {
    void* cat = nullptr;
    EXPECT_EQ(ggadcat(0, "WORK    ", static_cast<int>(std::strlen(name)) << 16 | 8, name, &cat, 4, 1), 0);
    return cat;
  }
  void* Open(const char* name, const char* description = "", const char* by = "") {
    char out[8];
    char n[8], d[40];
    std::memset(n, ' ', 8);
    std::memcpy(n, name, std::min<size_t>(8, std::strlen(name)));
    std::memset(d, ' ', 40);
    std::memcpy(d, description, std::min<size_t>(40, std::strlen(description)));
    void* seg = nullptr;
    EXPECT_EQ(ggoseg(0, 40, Catalogue(), &seg, out, n, d, 1, 1, 0, static_cast<int>(std::strlen(by)), by), 0);
    last_name_.assign(out, 8);
    return seg;
  }
  int Colour(const char* name) {
    char n[8];
    std::memset(n, ' ', 8);
    std::memcpy(n, name, std::strlen(name));
    return ggcnum(0, n);
  }
  std::string last_name_;
};

TEST_F(graphics, EveryPrimitiveMakesOneValidStandaloneSvg) {
  void* seg = Open("PRIM", "Lines & <markers> \"all\"", "group=1 <a&b>");
  ggphdr(0, 13, "group=1 <a&b>");
  const int red = Colour("RED"), blue = Colour("BLUE");
  GraphEnvironment* env = ggxget(nullptr);
  for (int type : {1, 2, 3, 35, 46}) ggdraw(0, 5, 10 + type, 95, 10 + type, type, red);
  env->device->line_width = 3;
  ggdraw(0, 5, 70, 95, 70, 1, blue);
  env->device->line_width = 1;
  ggfill(0, 10, 20, 30, 40, "S       ", blue, 3, red, 1, 1);
  ggfill(0, 40, 20, 60, 40, "X3      ", red, 0, 1, 1, 1);
  ggfill(0, 70, 20, 90, 40, "EMPTY   ", red, 3, blue, 1, 1);
  GraphMarkerList marks{};
  const double points[] = {10, 50, 20, 50, 30, 50, 40, 50, 50, 50, 60, 50, 70, 50, 80, 50, 90, 50, 99.5, 50};
  marks.height = 2;
  marks.width_factor = 0.75f;
  marks.points = points;
  marks.count = 10;
  for (int16_t s = 1; s <= 9; ++s) {
    marks.symbol = s;
    ggpmark(0, &marks, blue, nullptr);
  }
  GraphTextBlock t;
  ggstri(&t);
  const char* words = "Turned <label> & more";
  const double ninety[2] = {90, 0};
  ggstxfm(ninety);
  t.text = words;
  t.length = static_cast<int16_t>(std::strlen(words));
  t.height = 2;
  t.x = 3;
  t.y = 20;
  t.colour = red;
  ASSERT_EQ(ggstr(0, &t), 0);
  ASSERT_EQ(ggcseg(0, &seg, 0), 0);
  EXPECT_EQ(seg, nullptr);

  ASSERT_EQ(report_->plots.size(), 1u);
  EXPECT_EQ(report_->plots[0]["name"], "PRIM");
  EXPECT_EQ(report_->plots[0]["catalogue"], "GSEG");
  const std::string problem = XmlProblem(PlotFile());
  if (problem == "skip") GTEST_SKIP() << "no XML parser (xmllint or python3) on this machine";
  EXPECT_EQ(problem, "");
  const std::string svg = Svg();
  EXPECT_NE(svg.find("<title>Lines &amp; &lt;markers&gt; &quot;all&quot;</title>"), std::string::npos);
  EXPECT_NE(svg.find("group=1 &lt;a&amp;b&gt;"), std::string::npos);
  EXPECT_EQ(svg.find("<a&b>"), std::string::npos);
  // Line types: solid, dotted, dashed; the wide line is 3 pixels.
  const auto lines = Tagged(svg, "line");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].attr("stroke-dasharray"), "");
  EXPECT_EQ(lines[1].attr("stroke-dasharray"), "1 3");
  EXPECT_EQ(lines[2].attr("stroke-dasharray"), "6 4");
  EXPECT_EQ(lines[0].attr("stroke"), "#FF0000");
  EXPECT_EQ(lines[5].attr("stroke-width"), "3");
  EXPECT_DOUBLE_EQ(lines[5].num("y1"), Py(70));
  // The solid rectangle with its outline; the hatch is a pattern.
  const auto rects = Tagged(svg, "rect");
  ASSERT_GE(rects.size(), 4u);
  EXPECT_DOUBLE_EQ(rects[1].num("x"), Px(10));
  EXPECT_DOUBLE_EQ(rects[1].num("y"), Py(40));
  EXPECT_DOUBLE_EQ(rects[1].num("width"), Px(20));
  EXPECT_DOUBLE_EQ(rects[1].num("height"), 120);
  EXPECT_EQ(rects[1].attr("fill"), "#0000FF");
  EXPECT_EQ(rects[1].attr("stroke"), "#FF0000");
  EXPECT_EQ(rects[2].attr("fill").rfind("url(#hatch", 0), 0u);
  EXPECT_EQ(rects[3].attr("fill"), "none");
  // Turned text: rotated about its start, drawn at its measured length.
  const auto texts = Tagged(svg, "text");
  ASSERT_FALSE(texts.empty());
  const auto& turned = texts.back();
  EXPECT_EQ(turned.attr("transform"), "rotate(-90 24 480)");
  EXPECT_EQ(turned.text, "Turned &lt;label&gt; &amp; more");
}

// The width of a text in x percent is its advance widths in em times its
// height and the aspect ratio (0.75): hand sums of the fixed table.
TEST_F(graphics, TextIsMeasuredWithFixedMetrics) {
  struct Case {
    const char* text;
    double height;
    double em;  // sum of the advance widths / 1000
  } cases[] = {
      {"Percent", 2.0, 3.446},        // 667 556 333 500 556 556 278
      {"0.25", 2.0, 1.946},           // 556 278 556 556
      {"Wi", 3.0, 1.166},             // 944 222
      {"\xE9t\xE9", 2.0, 1.390},      // Latin-1 e-acute 556, t 278
      {"\xC3\xA9t\xC3\xA9", 2.0, 1.390},  // the same in UTF-8
  };
  for (const auto& c : cases) {
    GraphTextBlock t;
    ggstri(&t);
    float corners[8];
    t.corners = corners;
    t.text = c.text;
    t.length = static_cast<int16_t>(std::strlen(c.text));
    t.height = c.height;
    t.x = 10;
    t.y = 20;
    ASSERT_EQ(ggstrl(0, &t), 0);
    EXPECT_NEAR(t.width, c.em * c.height * 0.75, 1e-12) << c.text;
    EXPECT_NEAR(corners[2], 10 + c.em * c.height * 0.75, 1e-5) << c.text;
    EXPECT_NEAR(corners[5], 20 + c.height, 1e-5) << c.text;
    // Turned by 90 degrees the text runs up: its extent is em x height in y percent.
    ggstri(&t);
    t.corners = corners;
    const double ninety[2] = {90, 0};
    ggstxfm(ninety);
    t.text = c.text;
    t.length = static_cast<int16_t>(std::strlen(c.text));
    t.height = c.height;
    t.x = 10;
    t.y = 20;
    t.placement = 2;
    ggstrl(0, &t);
    EXPECT_NEAR(corners[3] - corners[1], c.em * c.height, 1e-5) << c.text;
    EXPECT_NEAR(corners[3], 20, 1e-5) << c.text;  // placement 2: the text ends at y
  }
}

// A polyline is cut at the clip rectangle into the runs inside it; markers
// outside it are left out; drawing held by a blank area is clipped around it.
TEST_F(graphics, ClipsLinesAndMarkersAndKeepsBlankAreasEmpty) {
  void* seg = Open("CLIP");
  const double line[] = {-10, 50, 50, 50, 110, 110, 120, 20, 50, 5};
  GraphLineList list{};
  list.count = 5;
  list.style = 1;
  list.flags = 0x60;
  list.points = line;
  const float clip[4] = {10, 10, 90, 90};
  ASSERT_EQ(ggpline(0, &list, 1, clip), 0);
  GraphMarkerList marks{};
  const double pts[] = {5, 50, 10, 50, 50, 50, 90, 90, 95, 50};
  marks.count = 5;
  marks.symbol = 8;
  marks.height = 1;
  marks.width_factor = 0.75f;
  marks.points = pts;
  ggpmark(0, &marks, 1, clip);
  const double rect[4] = {20, 20, 40, 40};
  GraphBlankRequest rq{};
  rq.kind = 2;
  rq.b3 = 1;
  rq.rect = rect;
  ASSERT_EQ(ggrba(0, &rq, 0, 0, 7), 0);
  ggdraw(0, 0, 30, 100, 30, 1, 1);
  ASSERT_EQ(ggrdba(0, 2, &rq.handle, rq.count, 0, 7), 0);
  ggdraw(0, 0, 35, 100, 35, 1, 1);
  GraphLineList bad{};
  bad.count = 3;
  EXPECT_NE(ggpline(0, &bad, 1, clip), 0);  // points missing
  ASSERT_EQ(ggcseg(0, &seg, 0), 0);
  const std::string problem = XmlProblem(PlotFile());
  if (problem != "skip") {
    EXPECT_EQ(problem, "");
  }
  const std::string svg = Svg();
  const auto polylines = Tagged(svg, "polyline");
  ASSERT_EQ(polylines.size(), 2u);
  // (10,50)-(50,50)-(90,90) and the return from the right edge to the bottom.
  EXPECT_EQ(polylines[0].attr("points"), "80,300 400,300 720,60");
  // (120,20)-(50,5) enters at x = 90 and leaves at y = 10.
  EXPECT_EQ(polylines[1].attr("points"), "720,518.57 586.67,540");
  const auto dots = Tagged(svg, "ellipse");
  ASSERT_EQ(dots.size(), 3u);
  EXPECT_DOUBLE_EQ(dots[0].num("cx"), Px(10));
  EXPECT_DOUBLE_EQ(dots[2].num("cy"), Py(90));
  // The line across the blank area is clipped around it; the next is not.
  const size_t held = svg.find("<g clip-path=\"url(#blank1)\"><line");
  ASSERT_NE(held, std::string::npos);
  EXPECT_NE(svg.find("<clipPath id=\"blank1\"><path clip-rule=\"evenodd\" d=\"M0 0H800V600H0ZM160 480H320V360H160Z\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find("<line x1=\"0\" y1=\"390\""), std::string::npos);
  EXPECT_EQ(svg.find("<g clip-path", held + 1), std::string::npos);
}

// Segments of one name are made unique in their catalogue and their files
// are named after the procedure, the plot and the BY group; a catalogue
// folder that is a link is not written through.
TEST_F(graphics, NamesAreUniqueAndAFolderLinkIsRefused) {
  report_->proc = "TIMEFIT";
  std::vector<std::string> names;
  for (const char* by : {"g=1", "g=2", "g=1"}) {
    void* seg = Open("PROBPLOT", "", by);
    names.push_back(last_name_);
    ASSERT_EQ(ggcseg(0, &seg, 0), 0);
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
  EXPECT_EQ(names[1].substr(0, 7), names[0].substr(0, 7));
  ASSERT_EQ(report_->plots.size(), 3u);
  EXPECT_EQ(report_->plots[0]["file"], "gseg/timefit_probplot_by1.svg");
  EXPECT_EQ(report_->plots[1]["file"], "gseg/timefit_probplot_by2.svg");
  EXPECT_EQ(report_->plots[2]["file"], "gseg/timefit_probplot_by1_2.svg");
  for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(std::filesystem::exists(PlotFile(k)));

  // A catalogue folder planted as a link to another folder.
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir_ / "linked");
  void* cat = Catalogue("LINKED");
  char out[8];
  void* seg = nullptr;
  ASSERT_EQ(ggoseg(0, 40, cat, &seg, out, "P       ", std::string(40, ' ').c_str(), 1, 1, 0, 0, nullptr), 0);
  ggdraw(0, 0, 0, 100, 100, 1, 1);
  EXPECT_EQ(ggcseg(0, &seg, 0), 1);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(report_->plots.size(), 3u);
  EXPECT_EQ(logged(104), std::vector<int>{10});
  // A catalogue name that is a path is refused.
  void* bad = nullptr;
  EXPECT_EQ(ggadcat(0, "WORK    ", 5 << 16 | 8, "../x ", &bad, 4, 1), 1);
}

// The --json report lists the plot files of each step.
TEST_F(graphics, JsonReportListsThePlotsOfEachStep) {
  void* seg = Open("JS", "A description");
  ASSERT_EQ(ggcseg(0, &seg, 0), 0);
  std::vector<qor::host::StepReport> reports(2);
  reports[0] = *report_;
  reports[0].proc = "TIMEFIT";
  reports[1].proc = "DATA";
  const auto doc = qor::host::reports_json(reports);
  ASSERT_EQ(doc["steps"][0]["plots"].size(), 1u);
  EXPECT_EQ(doc["steps"][0]["plots"][0]["name"], "JS");
  EXPECT_EQ(doc["steps"][0]["plots"][0]["description"], "A description");
  EXPECT_EQ(doc["steps"][0]["plots"][0]["file"], report_->plots[0]["file"]);
  EXPECT_TRUE(doc["steps"][1]["plots"].is_array());
  EXPECT_TRUE(doc["steps"][1]["plots"].empty());
}

// The annotate service: good observations are drawn where their
// coordinate systems put them; bad ones are skipped with a warning each
// and the file stays valid.
TEST_F(graphics, AnnotationDrawsGoodObservationsAndWarnsOfBadOnes) {
  const double missing = qor_missing_value();
  commit("ANNO", {C("FUNCTION", {"label", "move", "draw", "symbol", "label", "blink", "label", "label", "label", "bar"}, 8),
                  N("X", {1.5, 10, 90, 50, missing, 5, 40, 150, 20, 60}),
                  N("Y", {50, 10, 10, 50, 20, 5, 30, 50, 40, 70}),
                  C("XSYS", {"2", "3", "3", "1", "3", "3", "Q", "3", "3", "3"}, 1),
                  C("YSYS", {"1", "3", "3", "1", "3", "3", "3", "3", "3", "3"}, 1),
                  C("TEXT", {"<at 1.5>", "", "", "STAR", "x", "", "", "", "ok", ""}, 12),
                  C("COLOR", {"RED", "", "BLUE", "", "", "", "", "", "", "GREEN"}, 8)});
  void* seg = Open("ANNO");
  HostDataSet* ds = open_in("ANNO");
  AnnotateAxis h{}, v{};
  h.frame_x = 10;
  h.frame_y = 20;
  h.length = 80;
  h.scale = 40;  // axis value u at 40 u - 20
  h.origin = -20;
  v.frame_x = 10;
  v.frame_y = 20;
  v.length = 60;
  v.scale = 1;
  v.origin = 0;
  v.angle = 90;
  AnnotateRequest rq{};
  rq.size = 60;
  std::memcpy(rq.segment, "ANNO    ", 8);
  rq.annotate = ds;
  rq.horizontal = &h;
  rq.vertical = &v;
  EXPECT_EQ(ganotat(&rq), 4);  // missing X, unknown function, unknown system, outside the area
  EXPECT_EQ(logged(104), (std::vector<int>{21, 20, 22, 23}));
  ASSERT_EQ(ggcseg(0, &seg, 0), 0);
  const std::string problem = XmlProblem(PlotFile());
  if (problem != "skip") {
    EXPECT_EQ(problem, "");
  }
  const std::string svg = Svg();
  const auto texts = Tagged(svg, "text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "&lt;at 1.5&gt;");
  EXPECT_EQ(texts[0].attr("fill"), "#FF0000");
  // X = 1.5 axis units -> 40 percent; Y = 50 percent of the frame -> 50 percent
  // of the page; a centred label sits half its length left and 0.35 of its height below.
  const double len = texts[0].num("textLength");
  EXPECT_NEAR(texts[0].num("x"), Px(40) - len / 2, 0.01);
  EXPECT_NEAR(texts[0].num("y"), Py(50) + 0.35 * 12, 0.01);
  const auto lines = Tagged(svg, "line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("x1"), "80");
  EXPECT_EQ(lines[0].attr("x2"), "720");
  EXPECT_EQ(lines[0].attr("stroke"), "#0000FF");
  const auto bars = Tagged(svg, "rect");
  ASSERT_EQ(bars.size(), 2u);  // the background and the bar from (20, 40) to (60, 70)
  EXPECT_DOUBLE_EQ(bars[1].num("x"), Px(20));
  EXPECT_DOUBLE_EQ(bars[1].num("width"), Px(40));
}

}  // namespace
