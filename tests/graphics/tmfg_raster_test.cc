// A Weibull probability plot rasterised by a real headless browser: the
// frame, a data point and the fitted line are found at the pixels the
// layout puts them, and nothing of the plot lies under the inset. The SVG
// and its PNG stay in the build's tests/raster/ to be looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/graphics/graphics_fixture.h"
#include "tests/graphics/plot_harness.h"
#include "tests/graphics/raster.h"

namespace {

using qor::test::GraphicsTest;
using qor::test::ProbabilityPlot;
using qor::test::Px;
using qor::test::Py;
using qor::test::browser;
using qor::test::Image;
#ifdef QOR_HAVE_PNG
using qor::test::read_png;
#endif

class raster : public GraphicsTest {};

TEST_F(raster, BrowserDrawsFrameDataPointAndFittedLineWhereTheLayoutPutsThem) {
#ifndef QOR_HAVE_PNG
  GTEST_SKIP() << "built without libpng: the rasterised plot cannot be read";
#else
  const std::string b = browser();
  if (b.empty())
    GTEST_SKIP() << "no headless browser (chromium-headless-shell or chromium; tools/setup.sh installs it): "
                    "the rasterised plot is not checked";
  ProbabilityPlot plot({0, "Weibull", true}, qor::test::bearings(), qor::test::kBearingMu, qor::test::kBearingSigma,
                       qor::test::kBearingCov);
  plot.with_inset(true);
  plot.statement().text(50, "RED").text(20, "LTGRAY");  // CFIT=RED, CGRID=LTGRAY
  ASSERT_EQ(plot.run(), 0);
  const std::filesystem::path out = QOR_RASTER_DIR;
  std::filesystem::create_directories(out);
  const auto svg = out / "weibull.svg", png = out / "weibull.png";
  std::filesystem::copy_file(PlotFile(), svg, std::filesystem::copy_options::overwrite_existing);
  const std::string cmd = qor::test::rasterise(b, svg, png, dir_);
  Image img;
  ASSERT_TRUE(read_png(png.string(), &img)) << "the browser wrote no PNG: " << cmd;
  ASSERT_EQ(img.width, 800);
  ASSERT_EQ(img.height, 600);

  const TmfGraphState& g = plot.state();
  auto near_dark = [&](double x, double y) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (img.dark(static_cast<int>(std::lround(x)) + dx, static_cast<int>(std::lround(y)) + dy)) return true;
    return false;
  };
  // The frame: its top edge and its right edge are dark lines along their whole length.
  const double L = Px(g.frameLeft - g.offsetLeft), R = Px(g.frameLeft + g.frameWidth + g.offsetRight);
  const double T = Py(g.frameBottom + g.frameHeight + g.offsetTop), B = Py(g.frameBottom - g.offsetBottom);
  int top_hits = 0, top_n = 0, side_hits = 0, side_n = 0;
  for (double x = L + 4; x < R - 4; x += 7, ++top_n) top_hits += near_dark(x, T);
  for (double y = T + 4; y < B - 4; y += 7, ++side_n) side_hits += near_dark(R, y);
  EXPECT_EQ(top_hits, top_n);
  EXPECT_EQ(side_hits, side_n);
  // The first data point (17.88 at median rank 0.7 / 23.4): a ring around its centre.
  const double cx = Px(g.xScale * std::log10(17.88) + g.xOrigin);
  const double cy = Py(g.yScale * std::log(-std::log1p(-0.7 / 23.4)) + g.yOrigin);
  const double r = 1.6 * 6 / 2;  // the symbol is 1.6 percent of the height
  EXPECT_TRUE(near_dark(cx - r, cy));
  EXPECT_TRUE(near_dark(cx + r, cy));
  EXPECT_TRUE(near_dark(cx, cy - r));
  EXPECT_TRUE(near_dark(cx, cy + r));
  EXPECT_FALSE(img.dark(static_cast<int>(std::lround(cx)), static_cast<int>(std::lround(cy))));
  // The fitted line: red where log t = mu + sigma q puts it, across the frame.
  const TmfInset& in = *plot.plot().inset;
  int checked = 0;
  for (double x = Px(g.frameLeft) + 10; x < Px(g.frameLeft + g.frameWidth) - 10; x += 37) {
    const double u = (x / 8 - g.xOrigin) / g.xScale;
    const double q = (u * std::log(10.0) - qor::test::kBearingMu) / qor::test::kBearingSigma;
    const double y = Py(g.yScale * q + g.yOrigin);
    if (y < Py(g.frameBottom + g.frameHeight) + 3 || y > Py(g.frameBottom) - 3) continue;
    bool found = false;
    for (int dy = -2; dy <= 2 && !found; ++dy)
      for (int dx = -1; dx <= 1 && !found; ++dx)
        found = img.red(static_cast<int>(std::lround(x)) + dx, static_cast<int>(std::lround(y)) + dy);
    EXPECT_TRUE(found) << "no fitted line at x = " << x << ", y = " << y;
    ++checked;
  }
  EXPECT_GE(checked, 5);
  // Nothing red (the fitted line and its band) inside the inset box, and no
  // data point under it.
  const int bx0 = static_cast<int>(Px(in.boxLeft)) + 2, bx1 = static_cast<int>(Px(in.boxRight)) - 2;
  const int by0 = static_cast<int>(Py(in.boxTop)) + 2, by1 = static_cast<int>(Py(in.boxBottom)) - 2;
  int red_inside = 0;
  for (int y = by0; y <= by1; ++y)
    for (int x = bx0; x <= bx1; ++x) red_inside += img.red(x, y);
  EXPECT_EQ(red_inside, 0);
  for (const auto& e : Tagged(Svg(), "ellipse"))
    EXPECT_FALSE(e.num("cx") > bx0 - 5 && e.num("cx") < bx1 + 5 && e.num("cy") > by0 - 5 && e.num("cy") < by1 + 5);
#endif
}

}  // namespace
