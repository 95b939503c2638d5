// HIERGRP's FREQ as repeated records where two paths disagreed with it
// (Ward on TYPE=DISTANCE data joined from unweighted distances; R= densities
// and MODE='s cluster sizes counted observations), and the simple
// statistics of values whose fourth powers leave the doubles' range.
// Reference values: tests/reference/hiergrp_freq.R (hclust on the records
// written out, closed forms).
#include <cmath>
#include <string>
#include <vector>

#include "tests/hiergrp/hgrp_freq_ref.h"
#include "tests/hiergrp/hgrp_tree.h"
#include "tests/lib/compare.h"

namespace {

using qor::test::Close;
namespace ref = hgrp_freq_ref;

class hgrp_freq_e2e : public qor::test::HgrpRun {};

// Ward on distances of six points with frequencies: the joins of the ten
// records written out (after their joins at distance 0), R-squared 0 at one
// cluster (it was 0.41, the total sum of squares weighted, the joins not).
TEST_F(hgrp_freq_e2e, WardOnDistancesWeighsFrequenciesAsRepeatedRecords) {
  ASSERT_EQ(Run(R"(data d(type=distance);
  input f d1-d6;
  datalines;
1 0 . . . . .
2 1 0 . . . .
1 3 2 0 . . .
3 7 6 4 0 . .
1 15 14 12 8 0 .
2 29 28 26 22 14 0
;
run;
proc hiergrp data=d method=ward;
  var d1-d6;
  freq f;
run;
)"),
            0)
      << Log();
  const auto* h = Table("ClusterHistory");
  ASSERT_NE(h, nullptr) << Log();
  ASSERT_EQ((*h)["rows"].size(), 5u);
  for (size_t r = 0; r < 5; ++r) {
    EXPECT_TRUE(Close(Num(*h, r, "SemipartialRSq"), ref::kWardSemipartial[r], 1e-12)) << r;
    EXPECT_TRUE(Close(Num(*h, r, "RSquared"), ref::kWardRsq[r], 1e-12, 1e-13)) << r;
  }
}

// R= on coordinates with FREQ: each point's density counts the records
// within R, itself with its frequency; the fusion densities and modal
// clusters are those of the records written out, also under MODE=.
TEST_F(hgrp_freq_e2e, DensityAndModeCountFrequenciesAsRepeatedRecords) {
  auto run = [&](const std::string& values, const std::string& options, bool freq) {
    std::string p = "data a;\n  input x" + std::string(freq ? " f" : "") + " @@;\n  datalines;\n" + values +
                    "\n;\nrun;\nproc hiergrp data=a method=density " + options + " outtree=tree;\n  var x;\n" +
                    (freq ? "  freq f;\n" : "") + "run;\n";
    EXPECT_LE(Run(p), 4) << Log();
  };
  run("1 1 2 2 3 1 7 1 8 2", "r=1.5", true);
  const auto csv = Csv("tree.csv");
  ASSERT_FALSE(csv.empty());
  const auto& head = csv[0];
  const size_t cn = std::find(head.begin(), head.end(), "_NAME_") - head.begin();
  const size_t cd = std::find(head.begin(), head.end(), "_DENS_") - head.begin();
  ASSERT_LT(cd, head.size());
  std::vector<double> dens(5, NAN);
  for (size_t r = 1; r < csv.size(); ++r)
    if (csv[r][cn].rfind("OB", 0) == 0) dens[std::atoi(csv[r][cn].c_str() + 2) - 1] = std::atof(csv[r][cd].c_str());
  const double top = *std::max_element(dens.begin(), dens.end());
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(Close(dens[i] / top, ref::kDensityRatio[i], 1e-12)) << i;
  std::vector<double> fused;
  for (const auto& [name, nd] : Tree())
    if (name.rfind("CL", 0) == 0) fused.push_back(nd.height);
  run("1 2 2 3 7 8 8", "r=1.5", false);
  std::vector<double> written;
  for (const auto& [name, nd] : Tree())
    if (name.rfind("CL", 0) == 0 && nd.freq > 2) written.push_back(nd.height);
  std::sort(fused.begin(), fused.end());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(fused.size(), 3u);
  ASSERT_FALSE(fused.empty());
  // The join of the point of frequency 2 with its neighbour: 85.71, as
  // written out (it was 80).
  EXPECT_TRUE(Close(fused.back(), written.back(), 1e-12));

  // MODE=2: the cluster beside the point of frequency 3 holds four records.
  const std::string weighted = "0 3 0.3 1 1.5 1 2.7 2 3 2";
  run(weighted, "r=1.25 mode=2", true);
  const bool freqTwo = Log().find("There are 2 modal clusters") != std::string::npos;
  run("0 0 0 0.3 1.5 2.7 2.7 3 3", "r=1.25 mode=2", false);
  EXPECT_NE(Log().find("There are 2 modal clusters"), std::string::npos) << Log();
  EXPECT_TRUE(freqTwo);
}

// Skewness and kurtosis from standardized values: the same at x times
// 1e-80 and 1e-90 (raw fourth powers fell below the normal range) and at
// 1e78 (they overflowed, and the step was refused though the clustering
// needs only squares).
TEST_F(hgrp_freq_e2e, SimpleStatisticsOfTinyAndHugeValues) {
  for (const char* c : {"1", "1e-80", "1e-90", "1e78"}) {
    SCOPED_TRACE(c);
    ASSERT_LE(Run(std::string("data a;\n  input u v;\n  u = u * ") + c + ";\n  v = v * " + c + R"(;
  datalines;
1 2
2 1
3 5
4 4
5 3
7 8
;
run;
proc hiergrp data=a method=average simple;
  var u v;
run;
)"),
              4)
        << Log();
    const auto* s = Table("SimpleStatistics");
    const auto* h = Table("ClusterHistory");
    ASSERT_TRUE(s && h) << Log();
    for (size_t r = 0; r < 2; ++r) {
      EXPECT_TRUE(Close(Num(*s, r, "Skewness"), ref::kSimple[2 * r], 1e-12)) << r;
      EXPECT_TRUE(Close(Num(*s, r, "Kurtosis"), ref::kSimple[2 * r + 1], 1e-12)) << r;
    }
    EXPECT_EQ((*h)["rows"].size(), 5u);
  }
}

}  // namespace
