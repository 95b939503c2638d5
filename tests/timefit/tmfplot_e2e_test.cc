// TIMEFIT probability plots through qor: the probability-estimate table of
// every plotting-position method, the product-limit estimate with its
// Greenwood error, pointwise logit limits and the simultaneous band against
// survival::survfit and the positions written out in R
// (tests/reference/timefit_probplot.R), the SVG of the plot, and the
// statement checks of the plot request. Then the position routines and the
// simultaneous factor on their closed forms.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"
#include "tests/lib/compare.h"
#include "tests/lib/qor_run.h"
#include "tests/timefit/tmfplot_ref.h"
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
        EXPECT_TRUE(Close(Num(*t, i, "Lifetime"), pos[i][0], 1e-12));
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
  EXPECT_EQ(rc, c.plots == 0 ? 1 : 0) << Log();
  EXPECT_TRUE(Logged(325, c.message)) << Log();
  EXPECT_EQ(Step()["plots"].size(), c.plots);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbPlotCheck,
                         ::testing::Values(Check{"pctlist=50", 135, 0}, Check{"pctlist=5 5", 136, 0},
                                           Check{"pctlist=0 50", 136, 0}, Check{"pctlower=30 pctupper=30", 134, 1},
                                           Check{"haxis=1 2 4 8", 163, 1}, Check{"hreflabpos=7", 157, 1},
                                           Check{"vref=1 2 vreflabels='a'", 152, 1}));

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

}  // namespace
