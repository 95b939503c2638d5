// The plot graph layer: axis rounding, tick labels, probability axes, the
// layout, reference lines, grids, annotation and insets of a probability plot.
#include <gtest/gtest.h>

#include "tests/graphics/graphics_fixture.h"
#include "tests/graphics/plot_harness.h"

namespace {

using qor::test::GraphicsTest;
using qor::test::ProbabilityPlot;

class tmfg : public GraphicsTest {};

TEST_F(tmfg, WeibullPlotIsDrawn) {
  ProbabilityPlot plot({0, "Weibull", true}, qor::test::bearings(), qor::test::kBearingMu, qor::test::kBearingSigma,
                       qor::test::kBearingCov);
  plot.with_inset(true);
  ASSERT_EQ(plot.run(), 0);
  ASSERT_EQ(report_->plots.size(), 1u);
  EXPECT_EQ(XmlProblem(PlotFile()), "");
  std::filesystem::copy_file(PlotFile(), "/tmp/weibull.svg", std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
