// TIMEFIT probability plots through qor: the probability-estimate table of
// every plotting-position method, the product-limit estimate with its
// Greenwood error, pointwise logit limits and the simultaneous band against
// survival::survfit and the positions written out in R
// (tests/reference/timefit_probplot.R), the SVG of the plot, and the
// statement checks of the plot request. Then the position routines and the
// simultaneous factor on their closed forms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"
#include "numeric/zprobit.h"
#include "tests/graphics/raster.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/sortlib/sort_fixture.h"
#include "tests/timefit/dosres_plot_ref.h"
#include "tests/timefit/timefit_tables_ref.h"
#include "tests/timefit/tmfplot_ref.h"
#include "tests/timefit/tmfturnbull_ref.h"
#include "timefit/tmfint.h"
#include "timefit/tmfplot.h"

namespace {

using qor::test::Close;
using qor::test::QorRun;

const std::string kAml =
    "data aml;\n  input time status;\n  datalines;\n"
    "9 1\n13 1\n13 0\n18 1\n23 1\n28 0\n31 1\n34 1\n45 0\n48 1\n161 0\n;\nrun;\n";

std::string bearings() {
  std::string s = "data bearings;\n  input time;\n  datalines;\n";
  for (const auto& row : tmfplot_ref::kBearingsPositions) s += std::to_string(row[0]) + "\n";
  return s + ";\nrun;\n";
}

struct Data {
  const char* name;
  std::string program;  // data step and MODEL statement
  const std::vector<std::vector<double>>* positions;
  const std::vector<std::vector<double>>* km;
  const std::vector<std::vector<double>>* sim;
};

const std::vector<Data>& data() {
  static const std::vector<Data> d = {
      {"aml", kAml + "proc timefit data=aml;\n  model time*status(0) = / d=weibull;\n", &tmfplot_ref::kAmlPositions,
       &tmfplot_ref::kAmlKm, &tmfplot_ref::kAmlSim},
      {"bearings", bearings() + "proc timefit data=bearings;\n  model time = / d=lnormal;\n",
       &tmfplot_ref::kBearingsPositions, &tmfplot_ref::kBearingsKm, &tmfplot_ref::kBearingsSim},
  };
  return d;
}

// A reference value: missing where R gives no limit.
bool Agrees(double ours, double ref, double tol) {
  if (ref == tmfplot_ref::kMissing) return std::isnan(ours);
  return Close(ours, ref, tol, tol);
}

class ProbPlot : public QorRun {};

// Every PPOS= method: the Prob column at each event, the product-limit
// estimate, its Greenwood error and limits (at the last record of each
// event time, where the estimate is survfit's).
TEST_F(ProbPlot, PositionsAndProductLimitAgreeWithR) {
  const char* methods[] = {"EXPRANK", "MEDRANK", "MEDRANK1", "KM", "MKM"};
  for (const Data& d : data())
    for (int code = 0; code < 5; ++code) {
      SCOPED_TRACE(std::string(d.name) + " " + methods[code]);
      ASSERT_EQ(Run(d.program + "  probplot / ppout ppos=" + methods[code] + ";\nrun;\n"), 0) << Log();
      const auto* t = Table("ProbabilityEstimates");
      ASSERT_NE(t, nullptr) << Log();
      EXPECT_TRUE(Logged(325, 528 + code));
      const auto& pos = *d.positions;
      ASSERT_EQ((*t)["rows"].size(), pos.size());
      for (size_t i = 0; i < pos.size(); ++i) {
        // The lifetime as read, not exp of its log.
        EXPECT_EQ(Num(*t, i, "Lifetime"), pos[i][0]);
        EXPECT_TRUE(Close(Num(*t, i, "Prob"), pos[i][1 + code], 1e-12)) << i;
      }
      // KM and SeKM are shown unless the positions are the estimate itself.
      EXPECT_EQ(Column(*t, "KM") < 0, code == 3);
      size_t row = 0;
      for (const auto& k : *d.km) {
        while (row + 1 < pos.size() && pos[row + 1][0] == k[0]) ++row;
        const double F = code == 3 ? Num(*t, row, "Prob") : Num(*t, row, "KM");
        EXPECT_TRUE(Close(F, k[1], 1e-12)) << k[0];
        if (code != 3) {
          // Where S reaches 0 R has no error; the Greenwood sum stops and the error is 0.
          const double se = Num(*t, row, "SeKM");
          EXPECT_TRUE(k[2] == tmfplot_ref::kMissing ? se == 0 : Close(se, k[2], 1e-10, 1e-10)) << k[0];
        }
        EXPECT_TRUE(Agrees(Num(*t, row, "Lower"), k[3], 1e-10)) << k[0];
        EXPECT_TRUE(Agrees(Num(*t, row, "Upper"), k[4], 1e-10)) << k[0];
        ++row;
      }
    }
}

TEST_F(ProbPlot, SimultaneousBandAgreesWithR) {
  for (const Data& d : data()) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(Run(d.program + "  probplot / ppout npintervals=simul;\nrun;\n"), 0) << Log();
    const auto* t = Table("ProbabilityEstimates");
    ASSERT_NE(t, nullptr) << Log();
    const auto& pos = *d.positions;
    size_t row = 0;
    for (size_t j = 0; j < d.km->size(); ++j) {
      const double time = (*d.km)[j][0];
      while (row + 1 < pos.size() && pos[row + 1][0] == time) ++row;
      EXPECT_TRUE(Agrees(Num(*t, row, "Lower"), (*d.sim)[j][0], 1e-10)) << time;
      EXPECT_TRUE(Agrees(Num(*t, row, "Upper"), (*d.sim)[j][1], 1e-10)) << time;
      ++row;
    }
  }
}

// The plot is written as a standalone SVG and listed with the step.
TEST_F(ProbPlot, DrawsOneSegmentPerStatement) {
  ASSERT_EQ(Run(data()[0].program + "  probplot;\n  probplot / rotate nogrid ppos=km;\nrun;\n"), 0) << Log();
  const auto& plots = Step()["plots"];
  ASSERT_EQ(plots.size(), 2u);
  for (const auto& p : plots) {
    const std::string svg = Work(p["file"].get<std::string>());
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);  // the fitted line
  }
  EXPECT_EQ(Table("ProbabilityEstimates"), nullptr);  // PPOUT not given
}

// ---- The fitted line and band in the SVG --------------------------------------

struct Point {
  double x, y;
};

// The plot as drawn: polylines, dotted grid lines, numeric texts.
struct Drawing {
  std::vector<std::vector<Point>> polylines;
  std::vector<double> vertical_grid, horizontal_grid;
  std::vector<std::pair<double, Point>> labels;  // value, position
  explicit Drawing(const std::string& svg) {
    const std::regex poly("<polyline points=\"([^\"]*)\""), pt("([-0-9.]+),([-0-9.]+)");
    for (std::sregex_iterator it(svg.begin(), svg.end(), poly), end; it != end; ++it) {
      const std::string pts = (*it)[1];
      std::vector<Point> line;
      for (std::sregex_iterator jt(pts.begin(), pts.end(), pt); jt != end; ++jt)
        line.push_back({std::stod((*jt)[1]), std::stod((*jt)[2])});
      polylines.push_back(line);
    }
    const std::regex grid("<line x1=\"([-0-9.]+)\" y1=\"([-0-9.]+)\" x2=\"([-0-9.]+)\" y2=\"([-0-9.]+)\"[^>]*stroke-dasharray=\"1 2\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), grid), end; it != end; ++it) {
      const double x1 = std::stod((*it)[1]), y1 = std::stod((*it)[2]), x2 = std::stod((*it)[3]), y2 = std::stod((*it)[4]);
      if (x1 == x2) vertical_grid.push_back(x1);
      if (y1 == y2) horizontal_grid.push_back(y1);
    }
    std::sort(vertical_grid.begin(), vertical_grid.end());
    std::sort(horizontal_grid.begin(), horizontal_grid.end());
    const std::regex text("<text x=\"([-0-9.]+)\" y=\"([-0-9.]+)\"[^>]*>([-0-9.]+)</text>");
    for (std::sregex_iterator it(svg.begin(), svg.end(), text), end; it != end; ++it)
      labels.push_back({std::stod((*it)[3]), {std::stod((*it)[1]), std::stod((*it)[2])}});
  }
};

// The axes of a lifetime probability plot, read back from the drawing: a
// decade grid on the horizontal (log lifetime) axis and the percent labels
// of the probability axis of standardised quantiles Q.
struct LifetimeAxes {
  double x0 = 0, ppd = 1, first_decade = 0, a = 1, b = 0;
  template <class Quantile>
  LifetimeAxes(const Drawing& dr, Quantile Q) {
    // Axis labels: the horizontal ones share the lowest baseline.
    double base = 0;
    for (const auto& l : dr.labels) base = std::max(base, l.second.y);
    double low_percent = 1e300, low_percent_y = 0, high_percent = -1, high_percent_y = 0;
    first_decade = 1e300;
    for (const auto& l : dr.labels) {
      if (l.second.y == base) {
        first_decade = std::min(first_decade, std::log10(l.first));
      } else {
        if (l.first < low_percent) low_percent = l.first, low_percent_y = l.second.y;
        if (l.first > high_percent) high_percent = l.first, high_percent_y = l.second.y;
      }
    }
    x0 = dr.vertical_grid[0];
    ppd = dr.vertical_grid[1] - dr.vertical_grid[0];
    // The grid line of the lowest percent is the lowest one; labels sit a fixed offset below their lines.
    const double shift = low_percent_y - dr.horizontal_grid.back();
    const double q_lo = Q(low_percent / 100), q_hi = Q(high_percent / 100);
    a = ((high_percent_y - shift) - (low_percent_y - shift)) / (q_hi - q_lo);
    b = (low_percent_y - shift) - a * q_lo;
  }
  double q_of(double y) const { return (y - b) / a; }
  double x_of(double log_lifetime) const { return x0 + ppd * (log_lifetime * 0.4342944819032518 - first_decade); }
};

// A Weibull (extreme-value) and a lognormal plot of log lifetimes: the
// fitted line mu + sigma Q(p) and its pointwise band, read back from the
// drawing through its decade grid and percent labels, against survreg's
// estimates and the standard error of predict(type = "uquantile").
TEST_F(ProbPlot, FittedLineAndBandAgreeWithSurvreg) {
  for (size_t k = 0; k < data().size(); ++k) {
    const Data& d = data()[k];
    SCOPED_TRACE(d.name);
    const double* fit = k == 0 ? tmfplot_ref::kAmlFit : tmfplot_ref::kBearingsFit;
    auto Q = [k](double p) { return k == 0 ? std::log(-std::log1p(-p)) : zprobit(p); };
    ASSERT_EQ(Run(d.program + "  probplot;\nrun;\n"), 0) << Log();
    const Drawing dr(Work(Step()["plots"][0]["file"].get<std::string>()));
    ASSERT_EQ(dr.polylines.size(), 3u);
    ASSERT_GE(dr.vertical_grid.size(), 2u);
    const LifetimeAxes ax(dr, Q);
    const double mu = fit[0], sigma = fit[1], z = zprobit(0.975);
    for (const Point& p : dr.polylines[0]) EXPECT_NEAR(p.x, ax.x_of(mu + sigma * ax.q_of(p.y)), 0.05);
    for (size_t band = 1; band <= 2; ++band) {
      const auto& line = dr.polylines[band];
      ASSERT_GE(line.size(), 4u);
      const double side = line[1].x < ax.x_of(mu + sigma * ax.q_of(line[1].y)) ? -1 : 1;
      for (size_t i = 1; i + 1 < line.size(); ++i) {  // the ends may be clipped at the frame
        const double q = ax.q_of(line[i].y);
        const double se = std::sqrt(fit[2] + 2 * q * sigma * fit[3] + q * q * sigma * sigma * fit[4]);
        EXPECT_NEAR(line[i].x, ax.x_of(mu + sigma * q + side * z * se), 0.05) << band << " " << i;
      }
    }
  }
}

// CONFIDENCE= sets the level of what the plot draws: the band at 90% is
// the one R gives with qnorm(0.95) at each percent of the axis, and the
// inset's confidence line says 90%; the probability-estimate table keeps
// the model's 95%. A plot without it draws the model's level, and a level
// of 1 is refused with a message and draws the model's level too.
TEST_F(ProbPlot, ConfidenceSetsTheLevelOfTheBand) {
  ASSERT_EQ(Run(data()[0].program +
                "  probplot / confidence=0.9 ppout;\n  inset confidence;\n  probplot / ppout;\n  inset confidence;\n"
                "  probplot / confidence=1;\nrun;\n"),
            4)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 3u);
  EXPECT_TRUE(Logged(325, 556)) << Log();
  auto Q = [](double p) { return std::log(-std::log1p(-p)); };
  const std::string svg90 = Work(Step()["plots"][0]["file"].get<std::string>());
  const std::string svg95 = Work(Step()["plots"][1]["file"].get<std::string>());
  const Drawing dr(svg90);
  ASSERT_EQ(dr.polylines.size(), 3u);
  const LifetimeAxes ax(dr, Q);
  size_t checked = 0;
  for (size_t band = 1; band <= 2; ++band) {  // the lower, then the upper band
    const auto& line = dr.polylines[band];
    for (size_t i = 1; i + 1 < line.size(); ++i) {  // the ends may be clipped at the frame
      const double q = ax.q_of(line[i].y);
      const std::vector<double>* row = nullptr;
      for (const auto& r : tmfplot_ref::kAmlBand90)
        if (std::fabs(Q(r[0] / 100) - q) < 0.01) row = &r;
      ASSERT_NE(row, nullptr) << q;
      EXPECT_NEAR(line[i].x, ax.x_of((*row)[band]), 0.05) << band << " " << (*row)[0];
      ++checked;
    }
  }
  EXPECT_GE(checked, 20u);
  // The model's level: the fitted line is the same, the band wider at
  // every percent; a level of 1 draws the same plot.
  const Drawing dr95(svg95);
  ASSERT_EQ(dr95.polylines.size(), 3u);
  ASSERT_EQ(dr95.polylines[0].size(), dr.polylines[0].size());
  for (size_t i = 0; i < dr.polylines[0].size(); ++i) EXPECT_EQ(dr95.polylines[0][i].x, dr.polylines[0][i].x);
  size_t wider = 0;
  for (size_t band = 1; band <= 2; ++band)
    for (size_t i = 1; i + 1 < dr95.polylines[band].size(); ++i)
      for (size_t j = 1; j + 1 < dr.polylines[band].size(); ++j) {
        const Point &p95 = dr95.polylines[band][i], &p90 = dr.polylines[band][j];
        if (std::fabs(p95.y - p90.y) > 0.01) continue;
        EXPECT_TRUE(band == 1 ? p95.x < p90.x : p95.x > p90.x) << band << " " << p95.y;
        ++wider;
      }
  EXPECT_GE(wider, 10u);
  const Drawing dr1(Work(Step()["plots"][2]["file"].get<std::string>()));
  ASSERT_EQ(dr1.polylines.size(), 3u);
  for (size_t line = 0; line < 3; ++line) {
    ASSERT_EQ(dr1.polylines[line].size(), dr95.polylines[line].size()) << line;
    for (size_t i = 0; i < dr1.polylines[line].size(); ++i) {
      EXPECT_EQ(dr1.polylines[line][i].x, dr95.polylines[line][i].x);
      EXPECT_EQ(dr1.polylines[line][i].y, dr95.polylines[line][i].y);
    }
  }
  EXPECT_NE(svg90.find(">90%</text>"), std::string::npos);
  EXPECT_EQ(svg90.find(">95%</text>"), std::string::npos);
  EXPECT_NE(svg95.find(">95%</text>"), std::string::npos);
  // The tables: both at 95%, with the same limits.
  ASSERT_EQ(TableCount("ProbabilityEstimates"), 2);
  EXPECT_EQ((*Table("ProbabilityEstimates", 0))["rows"], (*Table("ProbabilityEstimates", 1))["rows"]);
  EXPECT_TRUE(Close(Num(*Table("ProbabilityEstimates", 0), 0, "Lower"), tmfplot_ref::kAmlKm[0][3], 1e-9)) << Log();
  EXPECT_EQ(Listing().find("Pointwise 90%"), std::string::npos);
}

// The probability axis: its first and last tick by PCTLIST=, PCTLOWER=,
// PCTUPPER= and, for a scale other than the extreme-value one, by the
// smallest plotting position.
struct Window {
  size_t data;  // index into data()
  const char* options;
  double first, last;  // percent
};

class ProbPlotWindow : public QorRun, public ::testing::WithParamInterface<Window> {};

TEST_P(ProbPlotWindow, TicksRunFromFirstToLast) {
  const Window& w = GetParam();
  ASSERT_EQ(Run(data()[w.data].program + "  probplot / " + w.options + ";\nrun;\n"), 0) << Log();
  const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
  double base = 0;
  for (const auto& l : d.labels) base = std::max(base, l.second.y);
  double lo = 1e300, hi = -1;
  for (const auto& l : d.labels)
    if (l.second.y != base) lo = std::min(lo, l.first), hi = std::max(hi, l.first);
  EXPECT_DOUBLE_EQ(lo, w.first);
  EXPECT_DOUBLE_EQ(hi, w.last);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbPlotWindow,
                         ::testing::Values(Window{0, "", 0.1, 99}, Window{0, "pctlist=1 50 99", 1, 99},
                                           Window{0, "pctlower=0.05", 0.05, 99}, Window{0, "pctupper=99.9", 0.1, 99.9},
                                           Window{0, "pctlist=1 50 99 pctlower=0.5 pctupper=99.5", 0.5, 99.5},
                                           Window{1, "", 1, 99}));

// ---- DOSRES plots -------------------------------------------------------------

// A linear axis of a drawing: pixel of a value through its grid lines and
// tick labels (in order along the axis).
struct LinearAxis {
  double p0 = 0, p1 = 1, v0 = 0, v1 = 1;
  double pixel(double v) const { return p0 + (v - v0) / (v1 - v0) * (p1 - p0); }
  double value(double px) const { return v0 + (px - p0) / (p1 - p0) * (v1 - v0); }
};

// The horizontal and vertical axes: labels on the lowest baseline belong
// to the horizontal axis.
void axes(const Drawing& d, LinearAxis* h, LinearAxis* v) {
  double base = 0;
  for (const auto& l : d.labels) base = std::max(base, l.second.y);
  std::vector<double> hv, vv;
  for (const auto& l : d.labels) (l.second.y == base ? hv : vv).push_back(l.first);
  std::sort(hv.begin(), hv.end());
  std::sort(vv.begin(), vv.end());
  ASSERT_GE(hv.size(), 2u);
  ASSERT_GE(vv.size(), 2u);
  ASSERT_EQ(d.vertical_grid.size(), hv.size());
  ASSERT_EQ(d.horizontal_grid.size(), vv.size());
  *h = {d.vertical_grid.front(), d.vertical_grid.back(), hv.front(), hv.back()};
  *v = {d.horizontal_grid.back(), d.horizontal_grid.front(), vv.front(), vv.back()};
}

std::string beetle(const std::string& plots) {
  std::string s = "data beetle;\n  input dose n r;\n  datalines;\n"
                  "1.6907 59 6\n1.7242 60 13\n1.7552 62 18\n1.7842 56 28\n1.8113 63 52\n1.8369 59 53\n"
                  "1.861 62 61\n1.8839 60 60\n;\nrun;\n";
  return s + "proc dosres data=beetle;\n  model r/n = dose / d=normal;\n  " + plots + "\nrun;\n";
}

// The predicted probability P(eta) of a binomial fit f (b0, b1 and the
// covariance V00, V01, V11) at 99 doses, with its pointwise band
// P(eta +- z se), as drawn in the first three polylines.
template <class Prob>
void ExpectProbabilityCurve(const Drawing& d, const LinearAxis& h, const LinearAxis& v, const double* f, Prob P,
                            double z = zprobit(0.975)) {
  auto eta = [&](double x) { return f[0] + f[1] * x; };
  auto se = [&](double x) { return std::sqrt(f[2] + 2 * x * f[3] + x * x * f[4]); };
  ASSERT_EQ(d.polylines.size(), 3u);
  ASSERT_EQ(d.polylines[0].size(), 99u);
  for (size_t i = 0; i < 99; ++i) {
    const double x = h.value(d.polylines[0][i].x);
    EXPECT_NEAR(d.polylines[0][i].y, v.pixel(P(eta(x))), 0.05) << i;
    EXPECT_NEAR(d.polylines[1][i].y, v.pixel(P(eta(x) + z * se(x))), 0.05) << i;
    EXPECT_NEAR(d.polylines[2][i].y, v.pixel(P(eta(x) - z * se(x))), 0.05) << i;
  }
}

// The fiducial limits drawn by IPPPLOT at 1%, ..., 99% against the
// reference's (lower, upper) rows; the frame clips the ends.
void ExpectFiducialBand(const Drawing& d, const LinearAxis& h, const LinearAxis& v,
                        const std::vector<std::vector<double>>& ref) {
  ASSERT_EQ(d.polylines.size(), 3u);
  size_t checked = 0;
  for (size_t band = 1; band <= 2; ++band)
    for (const Point& p : d.polylines[band]) {
      const auto k = static_cast<size_t>(std::lround(h.value(p.x) * 100)) - 1;
      ASSERT_LT(k, 99u);
      if (p.y <= d.horizontal_grid.front() + 0.01 || p.y >= d.horizontal_grid.back() - 0.01) continue;
      EXPECT_NEAR(p.y, v.pixel(ref[k][band == 1 ? 1 : 0]), 0.05) << k;
      ++checked;
    }
  EXPECT_GE(checked, 40u);
}

// The probit curves of the beetle data against glm: the predicted
// probability with its band, the linear predictor, and the inverse curve.
TEST_F(ProbPlot, DosresCurvesAgreeWithGlm) {
  ASSERT_EQ(Run(beetle("predpplot; lpredplot; ippplot;")), 0) << Log();
  ASSERT_EQ(Step()["plots"].size(), 3u);
  const double* f = tmfplot_ref::kBeetleProbit;
  auto Phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  auto eta = [&](double x) { return f[0] + f[1] * x; };
  LinearAxis h, v;
  {
    SCOPED_TRACE("predpplot");
    const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
    axes(d, &h, &v);
    ExpectProbabilityCurve(d, h, v, f, Phi);
  }
  {
    SCOPED_TRACE("lpredplot");
    const Drawing d(Work(Step()["plots"][1]["file"].get<std::string>()));
    axes(d, &h, &v);
    ASSERT_EQ(d.polylines.size(), 3u);
    for (const Point& p : d.polylines[0]) EXPECT_NEAR(p.y, v.pixel(eta(h.value(p.x))), 0.05);
  }
  {
    SCOPED_TRACE("ippplot");
    const Drawing d(Work(Step()["plots"][2]["file"].get<std::string>()));
    axes(d, &h, &v);
    ASSERT_GE(d.polylines.size(), 1u);
    ASSERT_EQ(d.polylines[0].size(), 99u);
    for (const Point& p : d.polylines[0]) EXPECT_NEAR(p.y, v.pixel((zprobit(h.value(p.x)) - f[0]) / f[1]), 0.05);
    // The fiducial band: the Fieller limits at each percent.
    ExpectFiducialBand(d, h, v, tmfplot_ref::kBeetleFieller);
  }
}

// The inverse curve of a dose in other units (times 1e20): the slope
// (3e-19 per unit) is no 0, and the curve is drawn where the dose in its
// own units draws it (DosresCurvesAgreeWithGlm).
TEST_F(ProbPlot, InverseCurveOfADoseInLargeUnits) {
  ASSERT_EQ(Run(beetle("ippplot;")), 0) << Log();
  const Drawing plain(Work(Step()["plots"][0]["file"].get<std::string>()));
  std::string program = beetle("ippplot;");
  program.insert(program.find("  datalines;"), "  dose = dose * 1e20;\n");
  ASSERT_EQ(Run(program), 0) << Log();
  EXPECT_FALSE(Logged(325, 64)) << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
  ASSERT_GE(d.polylines.size(), 1u);
  ASSERT_EQ(d.polylines[0].size(), plain.polylines[0].size());
  // Positions between the first and last grid lines (the tick labels'
  // widths move the frame).
  auto at = [](const Drawing& g, const Point& p) {
    return std::make_pair((p.x - g.vertical_grid.front()) / (g.vertical_grid.back() - g.vertical_grid.front()),
                          (p.y - g.horizontal_grid.front()) / (g.horizontal_grid.back() - g.horizontal_grid.front()));
  };
  ASSERT_EQ(d.vertical_grid.size(), plain.vertical_grid.size());
  ASSERT_EQ(d.horizontal_grid.size(), plain.horizontal_grid.size());
  for (size_t i = 0; i < d.polylines[0].size(); ++i) {
    const auto a = at(d, d.polylines[0][i]), b = at(plain, plain.polylines[0][i]);
    EXPECT_NEAR(a.first, b.first, 1e-3) << i;
    EXPECT_NEAR(a.second, b.second, 1e-3) << i;
  }
}

// LOG10 transforms the dose, the first MODEL variable: a PREDPPLOT of
// another variable (VAR=) draws it on its own linear axis, with plain tick
// labels on both axes, while the dose plot keeps its decades. ITPRINT's
// last row holds the estimates the fit reports.
TEST_F(ProbPlot, VarBesideALogDoseIsDrawnOnItsOwnScale) {
  const std::string program =
      "data b;\n  input dose n r age;\n  datalines;\n"
      "1e9 59 6 13\n2e9 60 13 12\n4e9 62 18 11\n8e9 56 28 16\n1.6e10 63 52 23\n3.2e10 59 53 20\n"
      "6.4e10 62 61 22\n1.28e11 60 60 24\n;\nrun;\n"
      "proc dosres data=b log10;\n  model r/n = dose age / d=logistic itprint;\n  predpplot var=age;\n  predpplot;\nrun;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  // The last iteration is the fit.
  const auto* it = Table("IterHistory");
  const auto* pe = Table("ParameterEstimates");
  ASSERT_NE(it, nullptr);
  ASSERT_NE(pe, nullptr);
  const size_t last = (*it)["rows"].size() - 1;
  EXPECT_EQ(Num(*it, last, "Intercept"), Num(*pe, 0, "Estimate"));
  EXPECT_EQ(Num(*it, last, "Log10(dose)"), Num(*pe, 1, "Estimate"));
  EXPECT_EQ(Num(*it, last, "age"), Num(*pe, 2, "Estimate"));
  ASSERT_EQ(Step()["plots"].size(), 2u);
  const std::string age_svg = Work(Step()["plots"][0]["file"].get<std::string>());
  const Drawing d(age_svg);
  // The horizontal labels: those on the lowest line of text.
  double base = 0;
  for (const auto& l : d.labels) base = std::max(base, l.second.y);
  std::vector<double> ages;
  for (const auto& l : d.labels)
    if (l.second.y == base) ages.push_back(l.first);
  std::sort(ages.begin(), ages.end());
  ASSERT_GE(ages.size(), 3u);
  EXPECT_LE(ages.front(), 11);
  EXPECT_GE(ages.back(), 24);
  EXPECT_LE(ages.back(), 30);
  for (size_t i = 2; i < ages.size(); ++i) EXPECT_NEAR(ages[i] - ages[i - 1], ages[1] - ages[0], 1e-9);
  EXPECT_EQ(age_svg.find("E-1<"), std::string::npos);
  EXPECT_EQ(age_svg.find("E1"), std::string::npos);
  const std::string dose_svg = Work(Step()["plots"][1]["file"].get<std::string>());
  EXPECT_NE(dose_svg.find(">1E9<"), std::string::npos);
  EXPECT_NE(dose_svg.find(">1E12<"), std::string::npos);
}

// CONFIDENCE=0.9 on the DOSRES plots: the band of the predicted
// probability at qnorm(0.95), the Fieller limits of IPPPLOT at that value,
// under heterogeneity at the t value of the goodness-of-fit degrees of
// freedom with the scaled covariance (tests/reference/timefit_probplot.R),
// and the inset's confidence line; the dose tables keep the model's 95%.
TEST_F(ProbPlot, DosresConfidenceSetsTheLevelOfBandsAndFiducialLimits) {
  auto Phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  LinearAxis h, v;
  std::string program = beetle("predpplot / confidence=0.9;\n  inset confidence;\n  ippplot / conf=0.9;");
  program.replace(program.find("d=normal"), 8, "d=normal inversecl");
  ASSERT_EQ(Run(program), 0) << Log();
  ASSERT_EQ(Step()["plots"].size(), 2u);
  {
    SCOPED_TRACE("predpplot");
    const std::string svg = Work(Step()["plots"][0]["file"].get<std::string>());
    const Drawing d(svg);
    axes(d, &h, &v);
    ExpectProbabilityCurve(d, h, v, tmfplot_ref::kBeetleProbit, Phi, tmfplot_ref::kZ90);
    EXPECT_NE(svg.find(">90%</text>"), std::string::npos);
  }
  {
    SCOPED_TRACE("ippplot");
    const Drawing d(Work(Step()["plots"][1]["file"].get<std::string>()));
    axes(d, &h, &v);
    ExpectFiducialBand(d, h, v, tmfplot_ref::kBeetleFieller90);
  }
  // The dose table: the 95% limits.
  const auto* probit = Table("ProbitAnalysis");
  ASSERT_NE(probit, nullptr) << Log();
  EXPECT_EQ(Num(*probit, 0, "Probability"), 0.01);
  EXPECT_TRUE(Close(Num(*probit, 0, "LowerCL"), tmfplot_ref::kBeetleFieller[0][0], 1e-8));
  EXPECT_TRUE(Close(Num(*probit, 0, "UpperCL"), tmfplot_ref::kBeetleFieller[0][1], 1e-8));
  EXPECT_EQ(Listing().find("90%"), std::string::npos);
  {
    SCOPED_TRACE("ippplot under heterogeneity");
    program = beetle("ippplot / confidence=0.9;");
    program.replace(program.find("d=normal"), 8, "d=normal lackfit hprob=0.2");
    ASSERT_EQ(Run(program), 0) << Log();
    ASSERT_TRUE(Logged(325, 200)) << Log();
    // Only the fiducial limits use t; the parameters' Wald limits keep z.
    EXPECT_NE(Log().find("the fiducial limits use the t value"), std::string::npos) << Log();
    const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
    axes(d, &h, &v);
    ExpectFiducialBand(d, h, v, tmfplot_ref::kBeetleFiellerHet90);
  }
  {
    // Without CONFIDENCE= the band follows ALPHA= under heterogeneity too
    // (it kept t(0.975) whatever ALPHA= said).
    SCOPED_TRACE("ippplot under heterogeneity at ALPHA=0.1");
    program = beetle("ippplot;");
    program.replace(program.find("d=normal"), 8, "d=normal lackfit hprob=0.2 alpha=0.1");
    ASSERT_EQ(Run(program), 0) << Log();
    ASSERT_TRUE(Logged(325, 200)) << Log();
    const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
    axes(d, &h, &v);
    ExpectFiducialBand(d, h, v, tmfplot_ref::kBeetleFiellerHet90);
  }
}

// The fiducial band of IPPPLOT with the dose far from 0 (+ 1e8): formed
// from the centred fit's covariance it is the band of the dose near 0 (in
// the covariance of the dose's own units it kept 11 of 99 points). The
// dose axis takes the same ticks, so each point is at the same height.
TEST_F(ProbPlot, DosresFiducialBandOfADoseFarFromZero) {
  std::vector<std::vector<Point>> near;
  for (const char* shift : {"0", "1e8"}) {
    SCOPED_TRACE(shift);
    std::string program = beetle("ippplot;");
    program.replace(program.find("datalines;"), 10, std::string("dose = dose + ") + shift + ";\n  datalines;");
    ASSERT_EQ(Run(program), 0) << Log();
    ASSERT_EQ(Step()["plots"].size(), 1u);
    const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
    ASSERT_EQ(d.polylines.size(), 3u);
    if (near.empty()) {
      near = d.polylines;
      continue;
    }
    for (size_t line = 0; line < 3; ++line) {
      ASSERT_EQ(d.polylines[line].size(), near[line].size()) << line;
      for (size_t i = 0; i < near[line].size(); ++i) EXPECT_NEAR(d.polylines[line][i].y, near[line][i].y, 0.05) << line;
    }
  }
}

// Tick labels of a data axis far from 0: DOSRES's dose (PREDPPLOT draws it
// across, IPPPLOT up) and a TIMEFIT normal lifetime, shifted by +-1e8. Each
// label is the unshifted run's plus the shift, so the labels stay distinct
// (in 10 characters 1e8 + 1.70 and 1e8 + 1.75 were both "100000002"), and
// so is the median's value where its reference line meets the fitted line
// ("100000000.72", not "100000001"); the probability axis keeps its labels.
TEST_F(ProbPlot, TickLabelsOfADataAxisFarFromZeroAreTheTicksShifted) {
  std::string lifetimes = "data b;\n  input t @@;\n  datalines;\n";
  for (const auto& row : tmfplot_ref::kBearingsPositions) lifetimes += std::to_string(row[0] / 100) + " ";
  lifetimes += "\n;\nrun;\nproc timefit data=b;\n  model t = / d=normal;\n"
               "  probplot / vref=50 (intersect) vreflabels='median';\nrun;\n";
  const struct {
    std::string program, variable;
  } cases[] = {{beetle("predpplot;\n  ippplot;"), "dose"}, {lifetimes, "t"}};
  for (const auto& c : cases) {
    std::vector<std::vector<double>> near;
    for (const char* shift : {"0", "1e8", "-1e8"}) {
      SCOPED_TRACE(c.variable + " + " + shift);
      std::string program = c.program;
      program.replace(program.find("datalines;"), 10,
                      c.variable + " = " + c.variable + " + " + shift + ";\n  datalines;");
      ASSERT_EQ(Run(program), 0) << Log();
      const auto& plots = Step()["plots"];
      ASSERT_GE(plots.size(), 1u);
      for (size_t k = 0; k < plots.size(); ++k) {
        std::vector<double> labels;
        for (const auto& l : Drawing(Work(plots[k]["file"].get<std::string>())).labels) labels.push_back(l.first);
        if (near.size() <= k) {
          near.push_back(labels);
          continue;
        }
        ASSERT_EQ(labels.size(), near[k].size()) << k;
        int shifted = 0;
        for (size_t i = 0; i < labels.size(); ++i) {
          if (labels[i] == near[k][i]) continue;
          EXPECT_NEAR(labels[i], near[k][i] + std::stod(shift), 1e-6) << k << " " << i;
          ++shifted;
        }
        EXPECT_GE(shifted, 4) << k;
      }
    }
  }
}

// The inverse curve of an asymmetric law: the Gompertz model's
// probability is 1 - exp(-exp(eta)), so the curve and its fiducial limits
// pass through the dose table of glm's complementary log-log fit
// (tests/reference/timefit_tables.R) at its probabilities.
TEST_F(ProbPlot, DosresGompertzInverseCurveAgreesWithGlm) {
  std::string program = beetle("ippplot;");
  program.replace(program.find("d=normal"), 8, "d=gompertz");
  ASSERT_EQ(Run(program), 0) << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
  LinearAxis h, v;
  axes(d, &h, &v);
  ASSERT_EQ(d.polylines.size(), 3u);
  const timefit_tables_ref::ProbitCase* ref = nullptr;
  for (const auto& c : timefit_tables_ref::kProbit)
    if (std::string(c.name) == "beetle_gompertz") ref = &c;
  ASSERT_NE(ref, nullptr);
  size_t checked = 0;
  for (const auto& row : ref->rows) {
    const long k = std::lround(row.prob * 100);
    for (size_t line = 0; line < 3; ++line)
      for (const Point& p : d.polylines[line]) {
        if (std::lround(h.value(p.x) * 100) != k) continue;
        if (p.y <= d.horizontal_grid.front() + 0.01 || p.y >= d.horizontal_grid.back() - 0.01) continue;
        const double want = line == 0 ? row.dose : line == 1 ? row.upper : row.lower;
        EXPECT_NEAR(p.y, v.pixel(want), 0.05) << k << " " << line;
        ++checked;
      }
  }
  EXPECT_GT(checked, 60u);
}

// A TIMEFIT probability plot of an events/trials response: the observed
// proportion of events of each observation (r/n) against the covariate, and
// the fitted probability of an event with its pointwise band, for a
// symmetric law (normal: Phi(eta), glm's probit) and an asymmetric one
// (Weibull: exp(-exp(-eta)), the complementary log-log glm of the
// non-events in -eta), so a wrong tail or sign shows.
TEST_F(ProbPlot, TimefitEventsTrialsShowProportionsAndFittedProbability) {
  const double dose[] = {1.6907, 1.7242, 1.7552, 1.7842, 1.8113, 1.8369, 1.861, 1.8839};
  const double n[] = {59, 60, 62, 56, 63, 59, 62, 60}, r[] = {6, 13, 18, 28, 52, 53, 61, 60};
  const std::string data = beetle("").substr(0, beetle("").find("proc dosres"));
  for (const bool weibull : {false, true}) {
    SCOPED_TRACE(weibull ? "weibull" : "normal");
    const double* f = weibull ? tmfplot_ref::kBeetleWeibullEvents : tmfplot_ref::kBeetleProbit;
    auto P = [weibull](double e) { return weibull ? std::exp(-std::exp(-e)) : 0.5 * std::erfc(-e / std::sqrt(2.0)); };
    ASSERT_EQ(Run(data + "proc timefit data=beetle;\n  model r/n = dose / d=" + (weibull ? "weibull" : "normal") +
                  ";\n  probplot;\nrun;\n"),
              0)
        << Log();
    const auto& plots = Step()["plots"];
    ASSERT_EQ(plots.size(), 1u);
    EXPECT_EQ(plots[0]["name"], "PROBPLOT");
    const std::string svg = Work(plots[0]["file"].get<std::string>());
    const Drawing d(svg);
    LinearAxis h, v;
    axes(d, &h, &v);
    // Every observation, the proportion 1 on the frame's top edge included.
    const std::regex mark("<ellipse cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
    std::vector<Point> marks;
    for (std::sregex_iterator it(svg.begin(), svg.end(), mark), end; it != end; ++it)
      marks.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    ASSERT_EQ(marks.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_NEAR(marks[i].x, h.pixel(dose[i]), 0.05) << i;
      EXPECT_NEAR(marks[i].y, v.pixel(r[i] / n[i]), 0.05) << i;
    }
    ExpectProbabilityCurve(d, h, v, f, P);
  }
  // NOCONF: the curve alone. The inset counts observations, not the two
  // records each one makes, and no censored lifetimes.
  ASSERT_EQ(Run(data + "proc timefit data=beetle;\n  model r/n = dose / d=normal;\n  probplot / noconf;\n"
                       "  inset nobs nuse right left;\nrun;\n"),
            0)
      << Log();
  const std::string svg = Work(Step()["plots"][0]["file"].get<std::string>());
  EXPECT_EQ(Drawing(svg).polylines.size(), 1u);
  std::vector<std::string> texts;
  const std::regex text("<text[^>]*>([^<]*)</text>");
  for (std::sregex_iterator it(svg.begin(), svg.end(), text), end; it != end; ++it) texts.push_back((*it)[1]);
  const std::vector<std::string> want = {"Observations", "8", "Observations Used", "8",
                                         "Right Censored", "0", "Left Censored", "0"};
  ASSERT_GE(texts.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<long>(want.size()), texts.end()), want);
}

// A data step of an ordered response of three levels at six doses, more
// of the higher levels at the higher doses: levels 1, 2, 3, or as texts
// low, mid, high.
std::string ordinal_data(bool texts) {
  const char* names[] = {"", "low", "mid", "high"};
  std::string ord = std::string("data ord;\n  input d y") + (texts ? " $" : "") + ";\n  datalines;\n";
  const double doses[] = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
  for (int i = 0; i < 6; ++i)
    for (int y = 1; y <= 3; ++y)
      for (int k = 0; k < 1 + (y == 1 ? 5 - i : y == 3 ? i : 2); ++k)
        ord += std::to_string(doses[i]) + " " + (texts ? names[y] : std::to_string(y)) + "\n";
  return ord + ";\nrun;\n";
}

// Plots that do not fit the response form are passed over; a VAR= variable
// that is no continuous effect of the model is refused with its message;
// the CDF plot of a class response draws a curve and its band per level.
TEST_F(ProbPlot, DosresPlotKindsAndVariable) {
  ASSERT_EQ(Run(beetle("cdfplot; predpplot var=n;")), 4) << Log();
  EXPECT_TRUE(Logged(325, 124));
  EXPECT_EQ(Step()["plots"].size(), 0u);
  ASSERT_EQ(Run(ordinal_data(false) +
                "proc dosres data=ord;\n  class y;\n  model y = d / d=normal;\n  cdfplot / level=1 2;\n  ippplot;\nrun;\n"),
            4)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
  EXPECT_EQ(d.polylines.size(), 6u);
}

// ---- Statements as they are written ------------------------------------------

std::string bcdeter(const std::string& plot);

// The texts of a drawing, in drawing order.
std::vector<std::string> texts_of(const std::string& svg) {
  std::vector<std::string> texts;
  const std::regex text("<text[^>]*>([^<]*)</text>");
  for (std::sregex_iterator it(svg.begin(), svg.end(), text), end; it != end; ++it) texts.push_back((*it)[1]);
  return texts;
}

// Sets an environment variable of the runs for one scope.
struct Env {
  const char* name;
  Env(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~Env() { unsetenv(name); }
};

const std::string kAmlProc = kAml + "proc timefit data=aml";
const std::string kAmlModel = ";\n  model time*status(0) = / d=weibull;\n";

// Lists written in parentheses, as users write them, parse and take effect.
TEST_F(ProbPlot, ListsInParenthesesTakeEffect) {
  // PCTLIST=: the probability axis carries exactly those percents.
  ASSERT_EQ(Run(data()[0].program + "  probplot / pctlist=(1 50 99);\nrun;\n"), 0) << Log();
  const Drawing d(Work(Step()["plots"][0]["file"].get<std::string>()));
  double base = 0;
  for (const auto& l : d.labels) base = std::max(base, l.second.y);
  std::vector<double> percents;
  for (const auto& l : d.labels) {
    if (l.second.y != base) percents.push_back(l.first);
  }
  std::sort(percents.begin(), percents.end());
  EXPECT_EQ(percents, (std::vector<double>{1, 50, 99}));
  // HAXIS= on a log axis, VREF= with one label: their repairs.
  for (const auto& [options, message] : {std::pair<std::string, int>{"haxis=(1 2 4 8)", 163},
                                         {"vref=(1 2) vreflabels='a'", 152}}) {
    ASSERT_EQ(Run(data()[0].program + "  probplot / " + options + ";\nrun;\n"), 4) << Log();
    EXPECT_TRUE(Logged(325, message)) << options;
  }
  // MAXITEM=(n, m): at most n EM iterations, every m-th one shown.
  ASSERT_EQ(Run(bcdeter("probplot / itprintem maxitem=(4, 2);")), 4) << Log();
  EXPECT_TRUE(Logged(325, 510));
  const auto* h = Table("IterEM");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ((*h)["rows"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Num(*h, i, "Iter"), 2.0 * static_cast<double>(i));
}

// INSET without keywords draws the default lines of the fit: for a Weibull
// fit of log lifetimes without covariates the uncensored and right-censored
// counts, the scale e^intercept, the shape 1/sigma (against survreg), the
// confidence level and the distribution, under the header when one is
// given.
TEST_F(ProbPlot, InsetWithoutKeywordsShowsTheDefaultLines) {
  for (const std::string header : {"", "Fit"}) {
    SCOPED_TRACE(header);
    ASSERT_EQ(Run(kAmlProc + kAmlModel + "  probplot;\n  inset" + (header.empty() ? "" : " / header='" + header + "'") +
                  ";\nrun;\n"),
              0)
        << Log();
    // survreg's intercept and scale of the same fit.
    const double b0 = tmfplot_ref::kAmlFit[0], sigma = tmfplot_ref::kAmlFit[1];
    const auto texts = texts_of(Work(Step()["plots"][0]["file"].get<std::string>()));
    const auto at = std::find(texts.begin(), texts.end(), "Uncensored");
    ASSERT_NE(at, texts.end()) << "no inset";
    ASSERT_EQ(texts.end() - at, 12);
    const std::vector<std::string> lines(at, texts.end());
    EXPECT_EQ(lines[1], "7");
    EXPECT_EQ(lines[2], "Right Censored");
    EXPECT_EQ(lines[3], "4");
    EXPECT_EQ(lines[4], "Scale");
    EXPECT_TRUE(Close(std::stod(lines[5]), std::exp(b0), 1e-6)) << lines[5];
    EXPECT_EQ(lines[6], "Shape");
    EXPECT_TRUE(Close(std::stod(lines[7]), 1 / sigma, 1e-6)) << lines[7];
    EXPECT_EQ((std::vector<std::string>(lines.begin() + 8, lines.end())),
              (std::vector<std::string>{"Confidence Level", "95%", "Distribution", "Weibull"}));
    if (!header.empty()) {
      EXPECT_EQ(*(at - 1), header);
    }
  }
}

// GOUT= names the catalogue the plots go to; a catalogue that cannot be
// opened ends the step before any fit.
TEST_F(ProbPlot, GoutNamesTheCatalogue) {
  ASSERT_EQ(Run(kAmlProc + " gout=work.myplots" + kAmlModel + "  probplot;\nrun;\n"), 0) << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  const std::string file = Step()["plots"][0]["file"];
  EXPECT_EQ(file.rfind("myplots/", 0), 0u) << file;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / file));
  EXPECT_NE(Run(kAmlProc + " gout=nolib.cat" + kAmlModel + "  probplot;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(325, 262)) << Log();
  EXPECT_NE(Log().find("catalogue NOLIB.CAT cannot"), std::string::npos) << Log();
  EXPECT_EQ(Table("ParameterEstimates"), nullptr);
  EXPECT_EQ(Step()["plots"].size(), 0u);
}

// An inset position the plot cannot take, or an annotate data set that
// cannot be converted, leaves the plot without the inset or the annotation:
// the warning says so, the plot, the tables, OUTEST= and OUT= are written,
// and the step ends with the warnings code 4.
TEST_F(ProbPlot, InsetOrAnnotationThatCannotBeDrawnIsAWarning) {
  const std::string anno =
      "data an;\n  length function $ 8 xsys $ 1 ysys $ 1 text $ 12;\n  input function $ x y xsys $ ysys $ text $;\n"
      "  datalines;\nlabel 20 100 2 2 Marked\n;\nrun;\n";
  const struct {
    const char* plot;
    int message;
  } cases[] = {
      {"probplot;\n  inset nobs / position=(0, 50) percent;", 216},
      {"probplot;\n  inset nobs / position=top;", 218},
      {"probplot / annotate=aml;", 171},
      {"probplot / annotate=an;", 174},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plot);
    ASSERT_EQ(Run(anno + kAmlProc + " outest=est" + kAmlModel + "  " + c.plot + "\n  output out=o p=pred;\nrun;\n"), 4)
        << Log();
    EXPECT_TRUE(Logged(325, c.message)) << Log();
    EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
    EXPECT_EQ(Step()["exit"], 4);
    ASSERT_EQ(Step()["plots"].size(), 1u);
    const std::string svg = Work(Step()["plots"][0]["file"].get<std::string>());
    EXPECT_EQ(svg.find("Marked"), std::string::npos);
    EXPECT_EQ(svg.find("Uncensored"), std::string::npos);
    EXPECT_NE(Table("ParameterEstimates"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "est.csv"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "o.csv"));
  }
}

// Host modules that cannot be installed: without the annotate services the
// plot is drawn without its annotation; without the graphics services the
// step ends before any fit.
TEST_F(ProbPlot, ModulesThatCannotBeInstalled) {
  const std::string anno =
      "data an;\n  length function $ 8 xsys $ 1 ysys $ 1 text $ 12;\n  input function $ x y xsys $ ysys $ text $;\n"
      "  datalines;\nlabel 50 50 3 3 Marked\n;\nrun;\n";
  const std::string program = anno + kAmlProc + kAmlModel + "  probplot / annotate=an;\nrun;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  EXPECT_NE(Work(Step()["plots"][0]["file"].get<std::string>()).find("Marked"), std::string::npos);
  {
    Env fault("QOR_FAULT_INSTALL", "QORANNOT");
    ASSERT_EQ(Run(program), 4) << Log();
    EXPECT_TRUE(Logged(129, 53) && Logged(325, 15)) << Log();
    ASSERT_EQ(Step()["plots"].size(), 1u);
    EXPECT_EQ(Work(Step()["plots"][0]["file"].get<std::string>()).find("Marked"), std::string::npos);
  }
  {
    Env fault("QOR_FAULT_INSTALL", "QORGRLIB");
    EXPECT_NE(Run(program), 0);
    EXPECT_TRUE(Logged(129, 53) && Logged(325, 12)) << Log();
    EXPECT_EQ(Table("ParameterEstimates"), nullptr);
    EXPECT_EQ(Step()["plots"].size(), 0u);
  }
}

// Under BY groups a plot's file is numbered by its group's place in the
// input: a group set aside (g = 0, no events) leaves the later files as they
// are (g = 3 in _by2, g = 9 in _by3), and each plot of the report carries
// its group's values as the tables do. A plot statement that fails is named
// in full in the log (PREDPPLOT, not the 8 characters its record keeps).
TEST_F(ProbPlot, PlotsUnderByAreNumberedByTheirGroup) {
  const std::string data =
      "data b;\n  input g dose n r;\n  datalines;\n0 1 10 0\n0 2 10 0\n0 4 10 0\n"
      "3 1 50 12\n3 2 50 20\n3 4 50 31\n3 8 50 44\n9 1 50 9\n9 2 50 18\n9 4 50 30\n9 8 50 40\n;\nrun;\n";
  EXPECT_EQ(Run(data + "proc dosres data=b;\n  by g;\n  model r/n = dose;\n  predpplot;\nrun;\n"), 4) << Log();
  const auto& plots = Step()["plots"];
  ASSERT_EQ(plots.size(), 2u) << Step().dump();
  EXPECT_EQ(plots[0]["file"], "gseg/dosres_dosplot_by2.svg");
  EXPECT_EQ(plots[1]["file"], "gseg/dosres_dosplot_by3.svg");
  EXPECT_EQ(plots[0].value("by", ""), "g=3");
  EXPECT_EQ(plots[1].value("by", ""), "g=9");
  for (const auto& t : Step()["tables"]) {
    if (t["name"] == "ParameterEstimates") {
      EXPECT_NE(t.value("by", ""), "g=0");
    }
  }

  EXPECT_NE(Run(data + "proc dosres data=b;\n  by g;\n  model r/n = dose;\n  predpplot / nrows=0;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(325, 264)) << Log();
  EXPECT_NE(Log().find("The PREDPPLOT statement ended with code 1"), std::string::npos) << Log();
}

// A plot statement that fails leaves the OUTPUT rows of its BY group (the
// OUTPUT data come first) and is named in the log.
TEST_F(ProbPlot, OutputRowsStayWhenThePlotFails) {
  std::string data = "data g;\n  input set time status;\n  datalines;\n";
  const std::string rows = "9 1\n13 1\n13 0\n18 1\n23 1\n28 0\n31 1\n34 1\n45 0\n48 1\n161 0\n";
  for (const char* set : {"1 ", "2 "})
    for (size_t at = 0; at < rows.size();) {
      const size_t end = rows.find('\n', at);
      data += set + rows.substr(at, end - at + 1);
      at = end + 1;
    }
  ASSERT_EQ(Run(data + ";\nrun;\nproc timefit data=g;\n  by set;\n  model time*status(0) = / d=weibull;\n"
                       "  output out=o p=p;\n  probplot / nrows=0;\nrun;\n"),
            1)
      << Log();
  EXPECT_TRUE(Logged(325, 159) && Logged(325, 264)) << Log();
  EXPECT_NE(Log().find("The PROBPLOT statement ended with code 1"), std::string::npos);
  EXPECT_EQ(Csv("o.csv").size(), 23u);  // the header and both groups' rows
  // The data set is said to hold every group, not to miss a failed one.
  EXPECT_TRUE(Logged(102, 20)) << Log();
  EXPECT_FALSE(Logged(102, 17)) << Log();
}

// A character ordinal response selects its levels by their texts: the CDF
// and predicted-probability plots draw a curve and its band per level.
// LEVEL= numbers name the level of the same value however written.
TEST_F(ProbPlot, OrdinalLevelsByTheirTexts) {
  ASSERT_EQ(Run(ordinal_data(true) + "proc dosres data=ord order=data;\n  class y;\n  model y = d / d=normal;\n"
                                     "  cdfplot / level=(low 'mid');\n  predpplot / level=(low, mid);\n  cdfplot / level=low;\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 3u);
  const size_t curves[] = {6, 6, 3};
  for (size_t k = 0; k < 3; ++k) {
    const std::string svg = Work(Step()["plots"][k]["file"].get<std::string>());
    EXPECT_EQ(Drawing(svg).polylines.size(), curves[k]) << k;
    const auto texts = texts_of(svg);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "low"), texts.end()) << k;
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "mid") != texts.end(), k < 2) << k;
  }
  ASSERT_EQ(Run(ordinal_data(false) + "proc dosres data=ord;\n  class y;\n  model y = d / d=normal;\n"
                                      "  cdfplot / level=(1.0 2e0);\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  EXPECT_EQ(Drawing(Work(Step()["plots"][0]["file"].get<std::string>())).polylines.size(), 6u);
}

// The last level of an ordered response has no cumulative curve (its
// cumulative probability is 1): CDFPLOT and LPREDPLOT draw nothing for it
// and say so in a note naming it; the predicted-probability plot draws it.
TEST_F(ProbPlot, LastLevelHasNoCumulativeCurveAndSaysSo) {
  ASSERT_EQ(Run(ordinal_data(true) + "proc dosres data=ord order=data;\n  class y;\n  model y = d / d=normal;\n"
                                     "  cdfplot / level=(low high);\n  lpredplot / level=high;\n"
                                     "  predpplot / level=high;\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 3u);
  int notes = 0;
  for (const auto& e : Step()["log"])
    if (e["set"] == 325 && e["number"] == 557) {
      EXPECT_EQ(e["class"], "NOTE");
      EXPECT_NE(e["text"].get<std::string>().find("level high "), std::string::npos) << e["text"];
      ++notes;
    }
  EXPECT_EQ(notes, 2) << Log();
  const size_t curves[] = {3, 0, 3};  // low's curve and band; nothing; high's curve and band
  for (size_t k = 0; k < 3; ++k) {
    const std::string svg = Work(Step()["plots"][k]["file"].get<std::string>());
    EXPECT_EQ(Drawing(svg).polylines.size(), curves[k]) << k;
    const auto texts = texts_of(svg);
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "high") != texts.end(), k == 2) << k;
  }
}

// ---- Plot options and the inset's counts ----------------------------------------

// The events/trials data of tests/reference/dosres_plot.R: a missing dose,
// a missing events value, events above the trials and a missing weight.
const std::string kEventsData =
    "data ev;\n  input dose n r w;\n  datalines;\n"
    "1 11 2 1.5\n2 10 3 2\n3 10 5 2.5\n4 12 6 1\n5 10 7 0.5\n6 11 8 2\n7 15 9 3\n8 10 9 1\n9 10 10 2\n"
    "10 20 18 1.25\n. 10 5 1\n11 10 . 1\n12 5 7 1\n13 10 4 .\n;\nrun;\n";
// Its ordinal data with weights: a missing dose and a missing response.
const std::string kClassData =
    "data cl;\n  input d y $ w;\n  datalines;\n"
    "0.5 low 1\n0.5 low 2\n0.5 mid 1\n1 low 1\n1 mid 1.5\n1 high 1\n1.5 mid 1\n1.5 low 1\n1.5 high 2\n"
    "2 high 1\n2 mid 1\n2 low 1\n2.5 high 1\n2.5 high 1\n2.5 mid 1\n. low 1\n3 . 1\n;\nrun;\n";

std::string count_text(double v) { return std::to_string(static_cast<long>(v)); }

// The inset's lines are the last texts of the drawing: label, value, ...
std::vector<std::string> inset_lines(const std::string& svg, size_t lines) {
  const auto texts = texts_of(svg);
  if (texts.size() < 2 * lines) return {};
  return std::vector<std::string>(texts.end() - static_cast<long>(2 * lines), texts.end());
}

// The counts of the DOSRES inset against those counted in R from the data:
// observations read, the weighted number used (cut to an integer, one per
// events/trials observation), missing values, the trials and events sums,
// the largest trials value and the smallest ratio; for an ordinal response
// the number of levels, and the events/trials keywords refused with their
// message. A label given to a keyword replaces the catalogue's.
TEST_F(ProbPlot, DosresInsetShowsTheCountsOfTheData) {
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    ASSERT_EQ(Run(kEventsData + "proc dosres data=ev;\n" + (weighted ? "  weight w;\n" : "") +
                  "  model r/n = dose / d=normal;\n  predpplot;\n"
                  "  inset nobs='N read' sumwgt nmiss ntrials nevents maxcount minratio;\nrun;\n"),
              0)
        << Log();
    const double* c = dosres_plot_ref::kEvents[weighted ? 1 : 0];
    const auto lines = inset_lines(Work(Step()["plots"][0]["file"].get<std::string>()), 7);
    ASSERT_EQ(lines.size(), 14u);
    const std::vector<std::string> want = {"N read",           count_text(c[0]), "Sum of Weights",   count_text(c[1]),
                                           "Missing Values",   count_text(c[2]), "Number of Trials", count_text(c[3]),
                                           "Number of Events", count_text(c[4]), "Largest Trials Value",
                                           count_text(c[5]),   "Smallest Event Ratio"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), want);
    EXPECT_NEAR(std::stod(lines.back()), dosres_plot_ref::kMinRatio[weighted ? 1 : 0], 5e-7) << lines.back();
  }
  ASSERT_EQ(Run(kClassData + "proc dosres data=cl;\n  class y;\n  weight w;\n  model y = d / d=normal;\n"
                             "  predpplot / level=low;\n  inset nobs sumwgt ntrials='t' nmiss nresplev='Levels';\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(325, 192));
  const double* c = dosres_plot_ref::kClass;
  EXPECT_EQ(inset_lines(Work(Step()["plots"][0]["file"].get<std::string>()), 4),
            (std::vector<std::string>{"Observations", count_text(c[0]), "Sum of Weights", count_text(c[1]),
                                      "Missing Values", count_text(c[2]), "Levels", count_text(c[3])}));
}

// A TIMEFIT keyword with its own label: the label replaces the catalogue's
// and the value stays.
TEST_F(ProbPlot, InsetLabelsGivenToKeywords) {
  ASSERT_EQ(Run(kAmlProc + kAmlModel + "  probplot;\n  inset nobs='N read' scale='Sigma' dist;\nrun;\n"), 0) << Log();
  const auto lines = inset_lines(Work(Step()["plots"][0]["file"].get<std::string>()), 3);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "N read");
  EXPECT_EQ(lines[1], "11");
  EXPECT_EQ(lines[2], "Sigma");
  EXPECT_TRUE(Close(std::stod(lines[3]), std::exp(tmfplot_ref::kAmlFit[0]), 1e-6)) << lines[3];
  EXPECT_EQ(lines[4], "Distribution");
  EXPECT_EQ(lines[5], "Weibull");
}

// Fill and frame options an inset cannot use are noted, each once: with
// NOFRAME nothing is filled or framed (661-663), and CFILLH= without HEADER=
// has no band (664), which NOFRAME has said already.
TEST_F(ProbPlot, InsetOptionsWithoutEffectAreNoted) {
  const struct {
    const char* options;
    std::vector<int> noted, not_noted;
  } cases[] = {{"cfillh=red", {664}, {662}},
               {"noframe cfillh=red", {662}, {664}},
               {"noframe cfill=red cframe=blue", {661, 663}, {662, 664}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run(kAmlProc + kAmlModel + "  probplot;\n  inset nobs / " + c.options + ";\nrun;\n"), 0) << Log();
    for (int m : c.noted) EXPECT_TRUE(Logged(325, m)) << m;
    for (int m : c.not_noted) EXPECT_FALSE(Logged(325, m)) << m;
  }
}

// PREDPPLOT of an ordinal response draws every requested level, the last
// one's probability 1 - F of the level before it, each against the ordinal
// probit fit of MASS::polr; the last level's band is that F's band turned
// over.
TEST_F(ProbPlot, DosresPredictedProbabilityOfEveryLevel) {
  ASSERT_EQ(Run(ordinal_data(true) + "proc dosres data=ord;\n  class y;\n  model y = d / d=normal;\n"
                                     "  predpplot / level=(high low mid);\nrun;\n"),
            0)
      << Log();
  const std::string svg = Work(Step()["plots"][0]["file"].get<std::string>());
  const Drawing d(svg);
  ASSERT_EQ(d.polylines.size(), 9u);
  const auto texts = texts_of(svg);
  for (const char* level : {"high", "low", "mid"}) EXPECT_NE(std::find(texts.begin(), texts.end(), level), texts.end()) << level;
  LinearAxis h, v;
  axes(d, &h, &v);
  const double* f = dosres_plot_ref::kOrdinal;
  auto Phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  const double z = zprobit(0.975);
  auto F = [&](int k, double x) { return Phi(f[k] - f[2] * x); };
  // Levels in sorted order: high, low, mid (the last).
  const std::function<double(double)> level[3] = {[&](double x) { return F(0, x); },
                                                  [&](double x) { return F(1, x) - F(0, x); },
                                                  [&](double x) { return 1 - F(1, x); }};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto& curve = d.polylines[3 * k];
    ASSERT_GE(curve.size(), 90u);
    for (size_t i = 0; i + 1 < curve.size(); ++i) {  // the last point may be cut at the frame
      const double x = h.value(curve[i].x);
      EXPECT_NEAR(curve[i].y, v.pixel(level[k](x)), 0.05) << i;
    }
  }
  auto se = [&](double x) { return std::sqrt(f[3] - 2 * x * f[4] + x * x * f[5]); };
  for (size_t band = 7; band <= 8; ++band)
    for (size_t i = 0; i + 1 < d.polylines[band].size(); ++i) {
      const Point& p = d.polylines[band][i];
      const double x = h.value(p.x), e = f[1] - f[2] * x;
      EXPECT_NEAR(p.y, v.pixel(1 - Phi(band == 7 ? e - z * se(x) : e + z * se(x))), 0.05) << band << " " << i;
    }
}

// The marks of a plot by shape: circles, paths (stars, crosses, plus
// signs) and squares with the colours they are stroked in.
struct Marks {
  int circles = 0, paths = 0, squares = 0;
  std::vector<std::string> path_colours;
  explicit Marks(const std::string& svg) {
    const std::regex e("<(ellipse|path|rect)[^>]*/>"), stroke("stroke=\"([^\"]*)\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), e), end; it != end; ++it) {
      const std::string kind = (*it)[1], element = (*it)[0];
      if (kind == "ellipse") ++circles;
      std::smatch m;
      if (kind == "path") {
        ++paths;
        path_colours.push_back(std::regex_search(element, m, stroke) ? m[1].str() : "");
      }
      if (kind == "rect" && element.find("fill=\"none\"") != std::string::npos) ++squares;
    }
  }
};

// CENSYMBOL= draws the censored observations (four of the AML data) in its
// first symbol, CENCOLOR= in its first colour; the events stay circles.
// With CENBIN the symbol is set and said to have no effect.
TEST_F(ProbPlot, CensoredSymbolTakesTheNamedShapeAndColour) {
  ASSERT_EQ(Run(kAmlProc + kAmlModel + "  probplot;\n  probplot / censymbol=star cencolor=(red blue);\n"
                                       "  probplot / censymbol=(square x);\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 3u);
  const Marks plain(Work(Step()["plots"][0]["file"].get<std::string>()));
  const Marks star(Work(Step()["plots"][1]["file"].get<std::string>()));
  const Marks square(Work(Step()["plots"][2]["file"].get<std::string>()));
  EXPECT_EQ(plain.circles, 11);
  EXPECT_EQ(star.circles, 7);
  EXPECT_EQ(star.paths, plain.paths + 4);
  EXPECT_EQ(std::count(star.path_colours.begin(), star.path_colours.end(), "#FF0000"), 4);
  EXPECT_EQ(square.circles, 7);
  EXPECT_EQ(square.squares, plain.squares + 4);
  EXPECT_FALSE(Logged(325, 533));
  ASSERT_EQ(Run(kAmlProc + kAmlModel + "  probplot / censymbol=x cenbin;\nrun;\n"), 0) << Log();
  EXPECT_TRUE(Logged(325, 533));
}

// A colour name that is no colour keeps the option's default, with a
// warning: an unknown CFRAME= leaves the frame unfilled (a known one fills
// it), an unknown CFILL= the inset, and the lines keep their colours.
// DOSRES's CLABBOX= is the number of a device colour; another number keeps
// the label box unfilled, with its message.
TEST_F(ProbPlot, UnknownColourKeepsTheDefault) {
  auto filled = [](const std::string& svg, const std::string& rgb) {
    return svg.find("fill=\"" + rgb + "\" stroke=\"none\"") != std::string::npos;
  };
  ASSERT_EQ(Run(kAmlProc + kAmlModel + "  probplot / cframe=ligr caxis=ligr cfit=ligr;\n  inset nobs / cfill=ligr ctext=ligr;\n"
                                       "  probplot / cframe=yellow;\nrun;\n"),
            4)
      << Log();
  // Said once for the name.
  const std::string log = Log();
  const size_t said = log.find("LIGR is not known");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_EQ(log.find("LIGR is not known", said + 1), std::string::npos) << log;
  EXPECT_TRUE(Logged(104, 1));
  const std::string unknown = Work(Step()["plots"][0]["file"].get<std::string>());
  EXPECT_FALSE(filled(unknown, "#000000"));
  EXPECT_EQ(Drawing(unknown).polylines.size(), 3u);
  EXPECT_EQ(inset_lines(unknown, 1), (std::vector<std::string>{"Observations", "11"}));
  EXPECT_TRUE(filled(Work(Step()["plots"][1]["file"].get<std::string>()), "#FFFF00"));
  for (const auto& [option, fill] : {std::pair<std::string, bool>{"clabbox=3", true}, {"clabbox=99", false}}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(Run(ordinal_data(true) + "proc dosres data=ord;\n  class y;\n  model y = d / d=normal;\n"
                                       "  cdfplot / level=low " + option + ";\nrun;\n"),
              fill ? 0 : 4)
        << Log();
    EXPECT_EQ(filled(Work(Step()["plots"][0]["file"].get<std::string>()), "#FF0000"), fill);
    EXPECT_EQ(Logged(325, 265), !fill);
  }
}

// ---- The plots in a browser ---------------------------------------------------

// A probability plot and a CDF plot made by qor, rasterised by a headless
// browser: the frame is ink along its edges, every data point a ring, and
// the fitted curve (CFIT=RED) red along its drawn path. The files stay in
// the build's tests/raster/ to be looked at.
TEST_F(ProbPlot, BrowserShowsPointsFrameAndFittedCurve) {
#ifndef QOR_HAVE_PNG
  GTEST_SKIP() << "built without libpng: the rasterised plot cannot be read";
#else
  const std::string b = qor::test::browser();
  if (b.empty()) GTEST_SKIP() << "no headless browser: the rasterised plots are not checked";
  std::string ord = "data ord;\n  input d y;\n  datalines;\n";
  const double doses[] = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
  for (int i = 0; i < 6; ++i)
    for (int y = 1; y <= 2; ++y)
      for (int k = 0; k < 1 + (y == 1 ? 5 - i : i); ++k) ord += std::to_string(doses[i]) + " " + std::to_string(y) + "\n";
  const std::string programs[] = {
      data()[0].program + "  probplot / cfit=red;\nrun;\n",
      ord + ";\nrun;\nproc dosres data=ord;\n  class y;\n  model y = d / d=logistic;\n  cdfplot / level=1 cfit=red;\nrun;\n"};
  const char* names[] = {"probplot", "cdfplot"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(names[k]);
    ASSERT_EQ(Run(programs[k]), 0) << Log();
    ASSERT_EQ(Step()["plots"].size(), 1u);
    const std::filesystem::path out = QOR_RASTER_DIR;
    std::filesystem::create_directories(out);
    const auto svg = out / (std::string(names[k]) + ".svg"), png = out / (std::string(names[k]) + ".png");
    std::filesystem::copy_file(dir_ / "work" / Step()["plots"][0]["file"].get<std::string>(), svg,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string cmd = qor::test::rasterise(b, svg, png, dir_);
    qor::test::Image img;
    ASSERT_TRUE(qor::test::read_png(png.string(), &img)) << cmd;
    auto near = [&](double x, double y, bool red) {
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int px = static_cast<int>(std::lround(x)) + dx, py = static_cast<int>(std::lround(y)) + dy;
          if (red ? img.red(px, py) : img.dark(px, py)) return true;
        }
      return false;
    };
    const std::string text = Read(svg);
    const Drawing d(text);
    // The fitted curve: red at points along each of its segments.
    ASSERT_FALSE(d.polylines.empty());
    const auto& curve = d.polylines[0];
    int checked = 0;
    for (size_t i = 0; i + 1 < curve.size(); ++i)
      for (double t : {0.25, 0.75}) {
        const double x = curve[i].x + t * (curve[i + 1].x - curve[i].x), y = curve[i].y + t * (curve[i + 1].y - curve[i].y);
        if (std::hypot(curve[i + 1].x - curve[i].x, curve[i + 1].y - curve[i].y) < 1) continue;
        EXPECT_TRUE(near(x, y, true)) << x << " " << y;
        ++checked;
      }
    EXPECT_GE(checked, 2);
    // Every data point: a ring with an empty centre.
    const std::regex ring("<ellipse cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" rx=\"([-0-9.]+)\"");
    int points = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), ring), end; it != end; ++it, ++points) {
      const double cx = std::stod((*it)[1]), cy = std::stod((*it)[2]), r = std::stod((*it)[3]);
      EXPECT_TRUE(near(cx - r, cy, false) || near(cx - r, cy, true));
      EXPECT_TRUE(near(cx + r, cy, false) || near(cx + r, cy, true));
    }
    if (k == 0) {
      EXPECT_GE(points, 5);  // a class response shows no observed points
    }
    // The frame: ink along the left edge at the grid's extent.
    ASSERT_FALSE(d.horizontal_grid.empty());
    const double left = d.vertical_grid.empty() ? 0 : d.vertical_grid.front();
    int edge = 0, hits = 0;
    for (double y = d.horizontal_grid.front() + 3; y < d.horizontal_grid.back() - 3; y += 9, ++edge)
      for (int dx = -12; dx <= 0; ++dx) {
        if (img.dark(static_cast<int>(std::lround(left)) + dx, static_cast<int>(std::lround(y)))) {
          ++hits;
          break;
        }
      }
    EXPECT_EQ(hits, edge);
  }
#endif
}

// LPREDPLOT of an ordered response: the line of every requested cumulative
// level lies inside the frame (the vertical range holds them all), is
// drawn (red along its path, CFIT=RED) and carries its level's label.
TEST_F(ProbPlot, BrowserShowsEveryOrdinalLineInsideTheFrame) {
#ifndef QOR_HAVE_PNG
  GTEST_SKIP() << "built without libpng: the rasterised plot cannot be read";
#else
  const std::string b = qor::test::browser();
  if (b.empty()) GTEST_SKIP() << "no headless browser: the rasterised plots are not checked";
  ASSERT_EQ(Run(ordinal_data(true) + "proc dosres data=ord order=data;\n  class y;\n  model y = d / d=normal;\n"
                                     "  lpredplot / level=(low mid) cfit=red;\nrun;\n"),
            0)
      << Log();
  ASSERT_EQ(Step()["plots"].size(), 1u);
  const std::filesystem::path out = QOR_RASTER_DIR;
  std::filesystem::create_directories(out);
  const auto svg = out / "lpredplot_ordinal.svg", png = out / "lpredplot_ordinal.png";
  std::filesystem::copy_file(dir_ / "work" / Step()["plots"][0]["file"].get<std::string>(), svg,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string cmd = qor::test::rasterise(b, svg, png, dir_);
  qor::test::Image img;
  ASSERT_TRUE(qor::test::read_png(png.string(), &img)) << cmd;
  const std::string text = Read(svg);
  const Drawing d(text);
  ASSERT_EQ(d.polylines.size(), 2u);
  ASSERT_GE(d.horizontal_grid.size(), 2u);
  // The frame's extent: the grid lines of the first and last ticks.
  ASSERT_GE(d.vertical_grid.size(), 2u);
  const double top = d.horizontal_grid.front(), bottom = d.horizontal_grid.back();
  const double left = d.vertical_grid.front(), right = d.vertical_grid.back();
  auto red_near = [&](double x, double y) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (img.red(static_cast<int>(std::lround(x)) + dx, static_cast<int>(std::lround(y)) + dy)) return true;
    return false;
  };
  for (const auto& line : d.polylines) {
    // Whole: a line leaving the frame would be cut short by the clip.
    ASSERT_EQ(line.size(), 2u);
    EXPECT_LE(std::min(line[0].x, line[1].x), left + 0.5);
    EXPECT_GE(std::max(line[0].x, line[1].x), right - 0.5);
    for (const Point& p : line) {
      EXPECT_GE(p.y, top - 0.5);
      EXPECT_LE(p.y, bottom + 0.5);
    }
    for (double t = 0.1; t < 0.95; t += 0.2)
      EXPECT_TRUE(red_near(line[0].x + t * (line[1].x - line[0].x), line[0].y + t * (line[1].y - line[0].y))) << t;
  }
  // Each level's label, inside the frame and inked.
  for (const char* level : {"low", "mid"}) {
    const std::regex label(std::string("<text x=\"([-0-9.]+)\" y=\"([-0-9.]+)\"[^>]*>") + level + "</text>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, label)) << level;
    const double x = std::stod(m[1]), y = std::stod(m[2]);
    EXPECT_GT(y, top);
    EXPECT_LT(y, bottom);
    bool ink = false;
    for (int dy = -8; dy <= 0 && !ink; ++dy)
      for (int dx = 0; dx <= 12 && !ink; ++dx) ink = img.dark(static_cast<int>(std::lround(x)) + dx, static_cast<int>(std::lround(y)) + dy);
    EXPECT_TRUE(ink) << level;
  }
#endif
}

// Statement checks of the plot request: refused options draw no plot,
// repaired ones draw it after their message.
struct Check {
  const char* options;
  int message;
  size_t plots;
};

class ProbPlotCheck : public QorRun, public ::testing::WithParamInterface<Check> {};

TEST_P(ProbPlotCheck, LogsItsMessage) {
  const Check& c = GetParam();
  const int rc = Run(data()[0].program + "  probplot / " + c.options + ";\nrun;\n");
  EXPECT_EQ(rc, c.plots == 0 ? 1 : 4) << Log();  // a repaired option is a WARNING
  EXPECT_TRUE(Logged(325, c.message)) << Log();
  EXPECT_EQ(Step()["plots"].size(), c.plots);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbPlotCheck,
                         ::testing::Values(Check{"pctlist=50", 135, 0}, Check{"pctlist=(5 5)", 136, 0},
                                           Check{"pctlist=0 50", 136, 0}, Check{"pctlower=30 pctupper=30", 134, 1},
                                           Check{"haxis=1 2 4 8", 163, 1}, Check{"hreflabpos=7", 157, 1},
                                           Check{"vref=1 2 vreflabels='a'", 152, 1}, Check{"nrows=0", 159, 0},
                                           Check{"nrows=2.5", 160, 0}, Check{"ncols=-1", 161, 0},
                                           Check{"ncols=1.5", 162, 0}));

// The dose axis of the DOSRES plots on a log dose: a lower bound not above
// 0 is replaced with its message; an upper bound below the lower one
// draws no plot and says why.
class DosresAxisCheck : public QorRun, public ::testing::WithParamInterface<Check> {};

TEST_P(DosresAxisCheck, LogsItsMessage) {
  const Check& c = GetParam();
  std::string program = beetle(std::string(c.options) + ";");
  program.replace(program.find("proc dosres data=beetle"), 23, "proc dosres data=beetle log10");
  const int rc = Run(program);
  EXPECT_EQ(rc, c.plots == 0 ? 1 : 4) << Log();  // a repaired option is a WARNING
  EXPECT_TRUE(Logged(325, c.message)) << Log();
  EXPECT_EQ(Step()["plots"].size(), c.plots);
}

INSTANTIATE_TEST_SUITE_P(Cases, DosresAxisCheck,
                         ::testing::Values(Check{"predpplot / hlower=0", 238, 1}, Check{"ippplot / vlower=-2", 238, 1},
                                           Check{"ippplot / vlower=60 vupper=50", 239, 0},
                                           Check{"predpplot / hupper=0.5", 239, 0}),
                         [](const auto& info) {
                           return "Message" + std::to_string(info.param.message) + "_" + std::to_string(info.index);
                         });

// ---- The Turnbull estimate of interval-censored lifetimes -------------------

std::string bcdeter(const std::string& plot) {
  return std::string("data bc;\n  input lower upper;\n  datalines;\n") + tmfturnbull_ref::kBcdeter +
         ";\nrun;\nproc timefit data=bc;\n  model (lower, upper) = / d=weibull;\n  " + plot + "\nrun;\n";
}

// A labelled plot statement: each table of its Turnbull estimate (the EM
// history, the convergence status, the Kuhn-Tucker table and the
// probability estimates) carries the label in a column headed "Label".
TEST_F(ProbPlot, TurnbullTablesOfALabelledPlotCarryTheLabel) {
  ASSERT_EQ(Run(bcdeter("probplot 'first' / ppout itprintem;")), 0) << Log();
  for (const char* name : {"IterEM", "TConvergenceStatus", "TurnbullGrad", "ProbabilityEstimates"}) {
    SCOPED_TRACE(name);
    const auto* t = Table(name);
    ASSERT_NE(t, nullptr) << Log();
    EXPECT_EQ(Text(*t, 0, "Label"), "first");
  }
  EXPECT_NE(Listing().find("Label"), std::string::npos);
}

// The estimate, its standard errors and limits against an EM and the
// numerical information written in R; survfit's own EM stops earlier, so
// it is met to 1e-4.
TEST_F(ProbPlot, TurnbullEstimateAgreesWithR) {
  ASSERT_EQ(Run(bcdeter("probplot / ppout itprintem tollike=1e-14 maxitem=100000;")), 0) << Log();
  EXPECT_TRUE(Logged(325, 516));
  // The EM history is written as the EM ends: before its convergence
  // status, which comes before the tables of the estimate.
  ASSERT_NE(Table("IterEM"), nullptr);
  std::vector<std::string> order;
  for (const auto& tab : Step()["tables"]) order.push_back(tab["name"]);
  auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("IterEM"), at("TConvergenceStatus"));
  EXPECT_LT(at("TConvergenceStatus"), at("TurnbullGrad"));
  EXPECT_LT(at("TurnbullGrad"), at("ProbabilityEstimates"));
  // Each table lists its label and its title lines, and a heading over the
  // columns its spanning variables name.
  std::vector<std::string> lines;
  {
    std::istringstream in(Listing());
    for (std::string l; std::getline(in, l);) {
      // A spanning heading is drawn out with dashes.
      l.erase(0, l.find_first_not_of(" -"));
      l.erase(l.find_last_not_of(" -") + 1);
      lines.push_back(l);
    }
  }
  for (const char* line : {"Turnbull Estimate and Its Kuhn-Tucker Conditions",
                           "Lagrange Multipliers of the Turnbull Estimate",
                           "Reduced Gradient, Multiplier and Probability of Each Innermost Interval",
                           "Innermost Interval", "Probability Estimates",
                           "Pointwise 95% Confidence Limits (Logit Scale)", "Confidence Limits"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << Listing();
  const auto* status = Table("TConvergenceStatus");
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(Num(*status, 0, "Status"), 0);
  const auto* t = Table("ProbabilityEstimates");
  ASSERT_NE(t, nullptr) << Log();
  const auto& ref = tmfturnbull_ref::kIntervals;
  const size_t m = ref.size();
  ASSERT_EQ((*t)["rows"].size(), m + 1);
  EXPECT_TRUE(std::isnan(Num(*t, 0, "Lifelower")));
  EXPECT_EQ(Num(*t, 0, "Lifeupper"), ref[0][0]);
  EXPECT_EQ(Num(*t, 0, "Prob"), 0);
  for (size_t j = 0; j + 1 < m; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(Num(*t, j + 1, "Lifelower"), ref[j][1]);
    EXPECT_EQ(Num(*t, j + 1, "Lifeupper"), ref[j + 1][0]);
    EXPECT_TRUE(Close(Num(*t, j + 1, "Prob"), ref[j][2], 1e-8, 1e-10));
    EXPECT_TRUE(Close(Num(*t, j + 1, "Prob"), tmfturnbull_ref::kSurvfitF[j], 1e-3, 1e-4));
    EXPECT_TRUE(Close(Num(*t, j + 1, "Stderr"), ref[j][3], 1e-5, 1e-8));
    EXPECT_TRUE(Close(Num(*t, j + 1, "Lower"), ref[j][4], 1e-5, 1e-8));
    EXPECT_TRUE(Close(Num(*t, j + 1, "Upper"), ref[j][5], 1e-5, 1e-8));
  }
  EXPECT_EQ(Num(*t, m, "Prob"), 1);
  EXPECT_TRUE(std::isnan(Num(*t, m, "Lifeupper")));
  // The gradient table: zero multipliers where the probability is positive.
  const auto* g = Table("TurnbullGrad");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ((*g)["rows"].size(), m);
  for (size_t j = 0; j < m; ++j) {
    if (Num(*g, j, "Prob") > 0) {
      EXPECT_EQ(Num(*g, j, "Mult"), 0) << j;
    } else {
      EXPECT_GE(Num(*g, j, "Mult"), 0) << j;
    }
  }
  const auto* h = Table("IterEM");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Close(Num(*h, (*h)["rows"].size() - 1, "Loglike"), tmfturnbull_ref::kLoglike, 1e-10));
  EXPECT_EQ(Step()["plots"].size(), 1u);
}

// One EM pass cannot converge.
// An estimate that did not converge ends the step with the warnings code.
TEST_F(ProbPlot, TurnbullStopsAfterOnePass) {
  ASSERT_EQ(Run(bcdeter("probplot / maxitem=0;")), 4) << Log();
  EXPECT_TRUE(Logged(325, 534));
  const auto* status = Table("TConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Num(*status, 0, "Status"), 2);
}

// ---- Estimates under a memory budget ------------------------------------------

// A uniform (0, 1) stream the same on every machine.
struct Uniform {
  std::mt19937 gen{20260101};
  double operator()() { return (static_cast<double>(gen()) + 0.5) / 4294967296.0; }
};

// The rows of every table named `name` of the step.
std::vector<nlohmann::json> rows_of(const nlohmann::json& step, const std::string& name) {
  std::vector<nlohmann::json> rows;
  for (const auto& t : step["tables"])
    if (t["name"] == name) rows.push_back(t["rows"]);
  return rows;
}

// The product-limit estimate of 4000 Weibull lifetimes under random
// censoring, with its simultaneous band: under a budget smaller than its
// records (4000 x 72 bytes), and than the plot's copy of the observations,
// both go to utility files (the band made in two passes over the file) and
// every row is the same as in memory.
TEST_F(ProbPlot, ProductLimitUnderAMemoryBudget) {
  Uniform u;
  std::string data = "data big;\n  input time status;\n  datalines;\n";
  char row[64];
  for (int i = 0; i < 4000; ++i) {
    const double t = 50 * std::pow(-std::log(u()), 1 / 1.5), c = 70 * std::pow(-std::log(u()), 1 / 1.5);
    std::snprintf(row, sizeof row, "%.4f %d\n", std::min(t, c), t <= c ? 1 : 0);
    data += row;
  }
  const std::string program = data + ";\nrun;\nproc timefit data=big;\n  model time*status(0) = / d=weibull;\n"
                                     "  probplot / ppout npintervals=simul;\nrun;\n";
  ASSERT_EQ(Run(program), 0) << Log();
  const auto want = rows_of(Step(), "ProbabilityEstimates");
  ASSERT_EQ(want.size(), 1u);
  ASSERT_GT(want[0].size(), 2000u);
  static_assert(4000 * sizeof(TmfKmRecord) > 200 * 1024);
  // The table says on which scale its limits are formed.
  EXPECT_NE(Listing().find("Simultaneous 95% Confidence Limits (Logit Scale)"), std::string::npos) << Listing();
  ASSERT_EQ(Run(program, "--option MEMSIZE=200K"), 0) << Log();
  EXPECT_EQ(rows_of(Step(), "ProbabilityEstimates"), want);
}

// 6000 interval-censored lifetimes on a half-unit grid (about 150
// innermost intervals), with left- and right-censored ones.
std::string interval_data() {
  Uniform u;
  std::string data = "data iv;\n  input lo hi;\n  datalines;\n";
  char row[64];
  const double widths[] = {0.5, 1, 1.5};
  for (int i = 0; i < 6000; ++i) {
    const double t = 30 * std::sqrt(-std::log(u()));
    const double a = std::round(t * 2) / 2, w = widths[static_cast<int>(u() * 3)], r = u();
    if (r < 0.1)
      std::snprintf(row, sizeof row, ". %g\n", a + w);
    else if (r < 0.15)
      std::snprintf(row, sizeof row, "%g .\n", a);
    else
      std::snprintf(row, sizeof row, "%g %g\n", a, a + w);
    data += row;
  }
  return data + ";\nrun;\nproc timefit data=iv;\n  model (lo, hi) = / d=weibull;\n  probplot / ppout itprintem;\nrun;\n";
}

// Under a budget smaller than the incidence of observations and innermost
// intervals (a byte each) the Turnbull estimate reads it from a utility
// file: the estimate, its multipliers and its history are the same.
TEST_F(ProbPlot, TurnbullIncidenceUnderAMemoryBudget) {
  const std::string program = interval_data();
  ASSERT_EQ(Run(program), 0) << Log();
  EXPECT_TRUE(Logged(325, 516));
  const auto grad = rows_of(Step(), "TurnbullGrad");
  ASSERT_EQ(grad.size(), 1u);
  ASSERT_GT(grad[0].size() * 6000, 300u * 1024);
  const auto estimates = rows_of(Step(), "ProbabilityEstimates"), history = rows_of(Step(), "IterEM");
  ASSERT_EQ(Run(program, "--option MEMSIZE=300K"), 0) << Log();
  EXPECT_FALSE(Logged(325, 511));
  EXPECT_EQ(rows_of(Step(), "TurnbullGrad"), grad);
  EXPECT_EQ(rows_of(Step(), "ProbabilityEstimates"), estimates);
  EXPECT_EQ(rows_of(Step(), "IterEM"), history);
}

// With room for the observations' ends and weights (3 x 6000 doubles) but
// not for the information matrix of the estimate, its standard errors are
// 0 and its limits the estimate itself, with 325/511 in the log and under
// the table; the estimate itself stands.
TEST_F(ProbPlot, TurnbullWithoutRoomForItsInformation) {
  const std::string program = interval_data();
  ASSERT_EQ(Run(program, "--option MEMSIZE=180K"), 4) << Log();
  EXPECT_TRUE(Logged(325, 511));
  EXPECT_NE(Listing().find("information matrix of the Turnbull estimate"), std::string::npos) << Listing();
  const auto* t = Table("ProbabilityEstimates");
  ASSERT_NE(t, nullptr);
  ASSERT_GT((*t)["rows"].size(), 100u);
  for (size_t i = 0; i < (*t)["rows"].size(); ++i) {
    EXPECT_EQ(Num(*t, i, "Stderr"), 0) << i;
    EXPECT_EQ(Num(*t, i, "Lower"), Num(*t, i, "Prob")) << i;
  }
}

// ---- The routines on their closed forms ------------------------------------

// The routines give the host's missing value: a control block with the
// table of missing values when the test runs without a host.
class Routines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (v_global_gcb_anchor != nullptr) return;
    static double table[256];
    static HostControlBlock block{};
    for (int c = 0; c < 256; ++c) {
      const uint64_t bits = 0xFFFF000000000000ull | static_cast<uint64_t>(c);
      std::memcpy(&table[c], &bits, sizeof bits);
    }
    block.missing = table;
    v_global_gcb_anchor = &block;
  }
};

TEST_F(Routines, PositionsOfTheFirstOfTenUncensored) {
  double S = 1;
  EXPECT_NEAR(tmfxrnk(10, 1, 10, &S, 1), 1.0 / 11, 1e-15);
  EXPECT_NEAR(tmfmrnk(10, 1, 10, &S, 1), 0.7 / 10.4, 1e-15);
  EXPECT_NEAR(tmfmrk1(10, 1, 10, &S, 1), 1 - std::pow(0.5, 0.1), 1e-14);
  S = 1;
  EXPECT_NEAR(tmfkm(10, 1, 10, &S, 1), 0.1, 1e-15);
  S = 1;
  EXPECT_NEAR(tmfmkm(10, 1, 10, &S, 1), 0.05, 1e-15);
  // A weighted record counts like w single ones; the rank forms leave S alone.
  S = 1;
  EXPECT_NEAR(tmfkm(10, 3, 10, &S, 3), 0.3, 1e-15);
  tmfmrnk(7, 4, 10, &S, 1);
  EXPECT_NEAR(S, 0.7, 1e-15);
}

TEST_F(Routines, ProductLimitAtTheLastEventHasNoErrorAndNoLimits) {
  double S = 1, F = 0, V = 0, se = 0, K = 0;
  kmacc(2, 2, &S, &F, &V, &se, &K, 1);
  EXPECT_NEAR(se, 0.5 * std::sqrt(1.0 / 2), 1e-15);
  kmacc(2, 1, &S, &F, &V, &se, &K, 1);
  EXPECT_EQ(F, 1);
  EXPECT_EQ(se, 0);
  EXPECT_NEAR(V, 0.5, 1e-15);  // unchanged at r = d
  double lo = 0, up = 0;
  tmf_logit_limits(F, se, 1.96, &lo, &up);
  EXPECT_TRUE(qor_is_missing(lo) && qor_is_missing(up));
}

TEST_F(Routines, TurnbullOnSmallSets) {
  std::vector<double> q, p;
  ASSERT_EQ(tmf_innermost({{1, 3, 1}, {2, 4, 1}, {5, 6, 1}}, &q, &p), 2);
  EXPECT_EQ(q, (std::vector<double>{2, 5}));
  EXPECT_EQ(p, (std::vector<double>{3, 6}));
  TmfTurnbullOptions opt;
  opt.tol_prob = 1e-6;
  opt.simul_a = opt.simul_b = 0;
  TmfTurnbull t;
  // Three disjoint unit intervals: a third each at once, log-likelihood 3 ln(1/3).
  ASSERT_EQ(tmf_turnbull({{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, opt, &t), 0);
  ASSERT_EQ(t.prob.size(), 3u);
  for (double s : t.prob) EXPECT_NEAR(s, 1.0 / 3, 1e-15);
  EXPECT_NEAR(t.loglike, 3 * std::log(1.0 / 3), 1e-12);
  EXPECT_EQ(t.status, 0);
  // Overlapping intervals: one innermost interval, F = 1 without an error.
  ASSERT_EQ(tmf_turnbull({{1, 3, 1}, {2, 4, 1}, {1.5, 5, 2}}, opt, &t), 0);
  ASSERT_EQ(t.F.size(), 1u);
  EXPECT_EQ(t.F[0], 1);
  EXPECT_EQ(t.se[0], 0);
}

TEST_F(Routines, SimultaneousFactorIsTheRootOrMissing) {
  const double x = simconfact(0.2, 0.8, 0.05);
  ASSERT_FALSE(qor_is_missing(x));
  EXPECT_GT(x, 1);
  const double phi = std::exp(-x * x / 2) / std::sqrt(2 * M_PI);
  EXPECT_NEAR(x * phi * std::log(0.8 * 0.8 / (0.2 * 0.2)), 0.05, 1e-15);
  EXPECT_TRUE(qor_is_missing(simconfact(0.5, 0.5, 0.05)));
  EXPECT_TRUE(qor_is_missing(simconfact(0.6, 0.4, 0.05)));
  EXPECT_TRUE(qor_is_missing(simconfact(0.49, 0.51, 0.05)));  // no root beyond the maximum
}

// The sorts of the data pass and the plots order records by double keys:
// they are offered to the host's sort service, which sorts them.
int (*g_host_sort_init)(void**, void*, const void*, int, int) = nullptr;
int g_host_sorts = 0;
int counted_host_init(void** handle, void* options, const void* keys, int count, int reclen) {
  ++g_host_sorts;
  return g_host_sort_init(handle, options, keys, count, reclen);
}

class TimefitSort : public qor::test::SortTest {};

TEST_F(TimefitSort, DoubleKeysReachTheHostSort) {
  qor::test::FakeSortHost fake(host_.gcb());
  g_host_sort_init = reinterpret_cast<decltype(g_host_sort_init)>(host_.gcb()->directory[0][40]);
  fake.set(0, 40, reinterpret_cast<void*>(counted_host_init));
  g_host_sorts = 0;
  const std::vector<double> keys = {3.5, -1, 2, 0.25};
  qor::test::Bytes data;
  for (double k : keys) {
    qor::test::Bytes rec(8);
    qor::test::put_double(rec, 0, k);
    data.insert(data.end(), rec.begin(), rec.end());
  }
  void* in = write_file(data, 8);
  UtilFileOpenBlock block{};
  block.flags = 0x80000008;
  void* out = nullptr;
  ASSERT_EQ(qor_status(xcopen(&out, &block)), 0x1F822u);
  const SortKey key = {0, 8, 1, 1};
  double record = 0;
  ASSERT_EQ(tmf::sort_file(in, out, &key, 1, 8, static_cast<int64_t>(keys.size()), nullptr, &record), 0);
  EXPECT_EQ(g_host_sorts, 1);
  const qor::test::Bytes sorted = read_all(out);
  ASSERT_EQ(sorted.size(), data.size());
  std::vector<double> got(keys.size());
  std::memcpy(got.data(), sorted.data(), sorted.size());
  EXPECT_EQ(got, (std::vector<double>{-1, 0.25, 2, 3.5}));
  xcclose(in, 1);
  xcclose(out, 1);
}

}  // namespace
