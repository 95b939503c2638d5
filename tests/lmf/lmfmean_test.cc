// MEANS: the level records of the data pass, the tests of equal variances,
// Welch's test, the critical values of the comparison methods, step-down
// ranges, line groupings and letters, display formats and the Waller-Duncan
// value. The design is filled by hand and fitted as the procedure would.
// Expected values: tests/reference/lmfmean.R unless a row says otherwise.
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/print_file.h"
#include "lmf/lmfint.h"
#include "lmf/lmfmc.h"
#include "lmf/lmfmean.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/lmf/lmf_fixture.h"

namespace {

using qor::test::DataSetTest;
using qor::test::expect_rel;
using qor::test::LmfTest;

// One-way fixture of lmfmean.R: four levels of sizes 5, 7, 4, 6.
const std::vector<double> kA = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4};
const std::vector<double> kY = {12.1, 13.4, 11.8, 12.9, 14.0, 15.2, 16.8, 14.1, 17.5, 15.9, 16.3,
                                18.0, 11.0, 10.2, 12.5, 11.7, 14.8, 13.1, 16.9, 12.2, 15.5, 17.4};
const std::vector<double> kF = {1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 3, 1, 1, 2, 1};
const std::vector<double> kW = {1.5, 0.5, 2, 1, 1, 0.8, 1.2, 1, 2.5, 1, 0.7, 1, 1.3, 0.9, 1, 1.1, 1, 1, 2, 0.6, 1.4, 1};
const double kMean[] = {12.84, 16.257142857142856, 11.35, 14.983333333333333};
const double kSd[] = {0.90719347440333797, 1.34022030882630516, 0.98149545762236401, 2.05466947869156424};
const int kN[] = {5, 7, 4, 6};
constexpr double kMse = 2.1148597883597899;
constexpr int kDf = 18;

// Two-way fixture: A (3) by B (2), unbalanced.
const std::vector<double> kA2 = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
const std::vector<double> kB2 = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 2, 2};
const std::vector<double> kY2 = {10.2, 12.5, 9.8, 14.1, 15.3, 11.7, 13.0, 15.2, 10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9};

// A statement record with option slots 0..14.
struct Statement {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(sizeof(ParsedStatement) + 15 * sizeof(OptionSlot), 0);
  std::vector<ParsedEffect*> effects;
  ParsedStatement* get() { return reinterpret_cast<ParsedStatement*>(bytes.data()); }
  void flag(int k) { get()->flags[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8)); }
  void number(int k, double v) {
    get()->slots[k].state = 1;
    set_slot_number(get()->slots[k], v);
  }
  void list(std::vector<ParsedEffect*> e) {
    effects = std::move(e);
    set_slot_count(get()->slots[7], static_cast<int16_t>(effects.size()));
    get()->slots[7].list = effects.data();
  }
};

class lmfmean_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    reset_state();
    state_.ssTypes[0] = 0x40 | 0x20;
    state_.defaultSSType = 1;
    state_.effectNameWidth = 9;
    state_.flags = 0x08;
  }

  ParsedEffect* effect(const char* name, std::vector<int16_t> crossed) { return LmfTest::effect(name, {}, std::move(crossed)); }

  // Data set, model y = effects, data pass and fit.
  void fit(std::vector<DataSetTest::Column> cols, std::vector<uint16_t> cls, int16_t y, std::vector<ParsedEffect*> effects) {
    use_data("MEAND", cols);
    model(std::move(cls), {}, {y}, effects);
    fit_design();
  }
  void oneway() { fit({N("a", kA), N("y", kY), N("f", kF), N("w", kW)}, {1}, 2, {effect("a", {0})}); }

  std::vector<uint8_t> records(const MeansEffectEntry& e, int k, int R) {
    std::vector<uint8_t> buf(static_cast<size_t>(k * R));
    lmf_point(kFitFile, e.position);
    lmf_read(kFitFile, buf.data(), k * R);
    return buf;
  }

  std::vector<uint16_t> freq_, weight_;
};

TEST_F(lmfmean_test, LevelRecordsHoldCountsMeansAndSds) {
  oneway();
  Statement st;
  st.list({state_.design.effects[1]});
  auto* entries = static_cast<MeansEffectEntry*>(lmfmean(st.get()));
  ASSERT_NE(entries, nullptr);
  const std::vector<uint8_t> r = records(entries[0], 4, 32);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    MeansLevelView lv{r.data() + 32 * i};
    EXPECT_EQ(lv.level(), i);
    EXPECT_EQ(lv.count(), kN[i]);
    expect_rel(lv.weight(), kN[i]);
    expect_rel(lv.mean(0), kMean[i]);
    expect_rel(lv.sd(0), kSd[i]);
  }
}

// FREQ and WEIGHT: weighted means; the sd divides the weighted corrected
// SS by the frequency count less one.
TEST_F(lmfmean_test, FreqAndWeightGiveWeightedMeans) {
  freq_ = {3};
  weight_ = {4};
  GmDesign& d = state_.design;
  d.freqCount = d.weightCount = 1;
  d.freqVarNum = freq_.data();
  d.weightVarNum = weight_.data();
  oneway();
  Statement st;
  st.list({d.effects[1]});
  auto* entries = static_cast<MeansEffectEntry*>(lmfmean(st.get()));
  const std::vector<uint8_t> r = records(entries[0], 4, 32);
  const double mean[] = {12.688235294117648, 16.53960396039604, 11.429629629629629, 15.001923076923074};
  const double sd[] = {0.79810700405144064, 1.24890744332003978, 0.85253434817303109, 1.91226180014863312};
  const int count[] = {8, 9, 5, 9};
  const double weight[] = {8.5, 10.1, 5.4, 10.4};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    MeansLevelView lv{r.data() + 32 * i};
    EXPECT_EQ(lv.count(), count[i]);
    expect_rel(lv.weight(), weight[i]);
    expect_rel(lv.mean(0), mean[i]);
    expect_rel(lv.sd(0), sd[i]);
  }
}

// Three copies of the effect need more level records than the work area
// holds, so the pass runs in two chunks; every copy's records are the same.
TEST_F(lmfmean_test, ChunkedPassWritesTheSameRecords) {
  oneway();
  ParsedEffect* a = state_.design.effects[1];
  state_.abase = nullptr;  // the pass sizes the work area itself
  state_.abaseSize = 0;
  Statement st;
  st.list({a, a, a});
  auto* entries = static_cast<MeansEffectEntry*>(lmfmean(st.get()));
  ASSERT_LT(state_.abaseSize / 32, 12);  // fewer than the 12 records fit at once
  for (int e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    const std::vector<uint8_t> r = records(entries[e], 4, 32);
    for (int i = 0; i < 4; ++i) {
      MeansLevelView lv{r.data() + 32 * i};
      EXPECT_EQ(lv.level(), i);
      expect_rel(lv.mean(0), kMean[i]);
      expect_rel(lv.sd(0), kSd[i]);
    }
  }
}

TEST_F(lmfmean_test, VarianceTestsMatchR) {
  oneway();
  Statement st;
  st.list({state_.design.effects[1]});
  auto* entries = static_cast<MeansEffectEntry*>(lmfmean(st.get()));
  const std::vector<uint8_t> r = records(entries[0], 4, 32);
  struct Case {
    const char* name;
    int method, leveneType;
    double modelSS, errorSS, F, p;  // car::leveneTest, anova(lm(z ~ g)), bartlett.test
  } const cases[] = {
      {"Levene ABS", 1, 1, 2.85984720204964837, 10.31245978620019166, 1.66391758785422228, 0.21025803551439223},
      {"Levene SQUARE", 1, 2, 29.238498158374795821, 66.688904346917169619, 2.630587361844376026, 0.081516884942167717},
      {"O'Brien", 2, 2, 40.97170757215002368, 120.12019663690469429, 2.04653548958122, 0.14334583550694838},
      {"Brown-Forsythe", 3, 2, 2.90627705627705346, 10.68190476190476623, 1.63244877447801628, 0.21707630191428717},
      {"Harrell-Davis", 5, 2, 2.84861347066449344, 10.41287784991465237, 1.64139837903957098, 0.21511380752147871},
      {"Bartlett", 4, 2, 3.32722974459266396, 9999, 3.32722974459266396 / 3, 0.34387071714931067},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HovRequest h{};
    h.method = c.method;
    h.leveneType = c.leveneType;
    h.obrienW = 0.5;
    HoVTest(&h, 4, 0, entries[0].effect, r.data(), 32);
    EXPECT_EQ(h.testModelDF, 3);
    EXPECT_EQ(h.testErrorDF, c.method == 4 ? 9999 : 18);
    expect_rel(h.testModelSS, c.modelSS, 1e-7);
    expect_rel(h.testErrorSS, c.errorSS, 1e-7);
    expect_rel(h.testF, c.F, 1e-7);
    expect_rel(h.testProb, c.p, 1e-6);
  }
  WelchResult w{};
  Welch(&w, 4, 0, entries[0].effect, r.data(), 32);  // oneway.test(var.equal = FALSE)
  EXPECT_EQ(w.testModelDF, 3);
  expect_rel(w.testErrorDF, 9.4248344197654355, 1e-9);
  expect_rel(w.testF, 15.942087430554736, 1e-9);
  expect_rel(w.testProb, 4.9820908611996966e-04, 1e-6);
}

// Levene leaves out levels with fewer than 3 observations, Bartlett those
// with fewer than 2 or no spread; constant levels give no F (hand-worked).
TEST_F(lmfmean_test, VarianceTestsLeaveOutSmallLevels) {
  fit({N("a", {1, 1, 2, 2, 2, 2, 3, 3, 3, 3}), N("y", {1, 3, -1, 1, -1, 1, -2, 2, -2, 2})}, {1}, 2, {effect("a", {0})});
  Statement st;
  st.list({state_.design.effects[1]});
  auto* entries = static_cast<MeansEffectEntry*>(lmfmean(st.get()));
  const std::vector<uint8_t> r = records(entries[0], 3, 32);
  HovRequest h{};
  h.method = 1;
  h.leveneType = 1;
  HoVTest(&h, 3, 0, entries[0].effect, r.data(), 32);
  // Levels 2 and 3: every |deviation| equals its level's mean deviation.
  EXPECT_EQ(h.testModelDF, 1);
  EXPECT_EQ(h.testErrorDF, 6);
  EXPECT_EQ(h.testErrorSS, 0);
  const double inf = qor_missing_value('I');
  EXPECT_EQ(std::memcmp(&h.testF, &inf, sizeof inf), 0);
  EXPECT_EQ(h.testProb, 0);
  EXPECT_EQ(logged(172), std::vector<int>({292}));
  h = HovRequest{};
  h.method = 4;
  HoVTest(&h, 3, 0, entries[0].effect, r.data(), 32);
  EXPECT_EQ(h.testModelDF, 2);  // the level of two observations counts for Bartlett
}

// FREQ: the tests equal those of the data with every observation repeated
// by its frequency (the medians are those of the repeated values).
TEST_F(lmfmean_test, VarianceTestsWithFreqMatchRepeatedData) {
  freq_ = {3};
  GmDesign& d = state_.design;
  d.freqCount = 1;
  d.freqVarNum = freq_.data();
  oneway();
  Statement st;
  st.list({d.effects[1]});
  auto* entries = static_cast<MeansEffectEntry*>(lmfmean(st.get()));
  const std::vector<uint8_t> r = records(entries[0], 4, 32);
  struct Case {
    int method, leveneType;
    double F;
  } const cases[] = {{1, 1, 3.8623478961533548}, {3, 2, 3.4012595909867436}, {5, 2, 4.0568062158306359}, {4, 2, 6.778321621287863 / 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HovRequest h{};
    h.method = c.method;
    h.leveneType = c.leveneType;
    HoVTest(&h, 4, 0, entries[0].effect, r.data(), 32);
    expect_rel(h.testF, c.F, 1e-7);
  }
}

// Welch's test of two levels with means 10 and 12, sds 1 and 2, five
// observations each (closed form): F 4 on 1 and 3 / 0.51 df.
TEST_F(lmfmean_test, WelchOfTwoLevels) {
  oneway();
  std::vector<uint8_t> recs(64, 0);
  const double rows[2][4] = {{5, 10, 1}, {5, 12, 2}};
  for (int i = 0; i < 2; ++i) {
    const int32_t level = i, count = 5;
    std::memcpy(&recs[static_cast<size_t>(32 * i)], &level, 4);
    std::memcpy(&recs[static_cast<size_t>(32 * i + 4)], &count, 4);
    std::memcpy(&recs[static_cast<size_t>(32 * i + 8)], &rows[i][0], 8);
    std::memcpy(&recs[static_cast<size_t>(32 * i + 16)], &rows[i][1], 8);
    std::memcpy(&recs[static_cast<size_t>(32 * i + 24)], &rows[i][2], 8);
  }
  WelchResult w{};
  Welch(&w, 2, 0, state_.design.effects[1], recs.data(), 32);
  EXPECT_EQ(w.testModelDF, 1);
  expect_rel(w.testErrorDF, 3 / 0.51, 1e-12);
  expect_rel(w.testF, 4, 1e-12);
  expect_rel(w.testProb, 0.093378889474646745, 1e-7);
}

TEST_F(lmfmean_test, QuantileAndMedians) {
  struct Case {
    std::vector<double> x;
    double median;
  } const cases[] = {{{1, 2, 9, 10}, 5.5}, {{1, 2, 9}, 2}, {{10, 1, 9, 2}, 5.5}, {{3, 3, 1, 3}, 3}};
  for (const Case& c : cases) {
    std::vector<double> x = c.x;
    EXPECT_EQ(Quantile(x.data(), static_cast<int>(x.size()), 0.5), c.median);
  }
}

// zmceknt on sizes 4, 4, 6, 0 (hand-worked).
TEST_F(lmfmean_test, RequestSummary) {
  int32_t counts[] = {4, 4, 6, 0};
  double sizes[] = {4, 4, 6, 0}, means[] = {1, 2, 3, 4};
  char names[] = "  x             y               z               w               ";
  McRequest r{};
  r.levelCount = 4;
  r.counts = counts;
  r.sizes = sizes;
  r.means = means;
  r.levelNames = names;
  zmceknt(&r);
  EXPECT_EQ(r.validCount, 3);
  EXPECT_EQ(r.balanced, 0);
  expect_rel(r.harmonicSize, 4.5);
  EXPECT_EQ(r.maxSize, 6);
  ASSERT_EQ(r.distinctSizeCount, 2);
  EXPECT_EQ(r.distinctSizes[0], 6);
  EXPECT_EQ(r.distinctSizes[1], 4);
  EXPECT_EQ(r.distinctFreqs[1], 2);
  EXPECT_EQ(means[3], -1.7976931348623157e+308);
  EXPECT_EQ(std::string(names, 2), "x ");
  EXPECT_EQ(r.weightsDiffer, 0);
}

// The one-way request of lmfmean.R.
struct OneWayRequest {
  int32_t counts[4] = {5, 7, 4, 6};
  double sizes[4] = {5, 7, 4, 6};
  double means[4] = {kMean[0], kMean[1], kMean[2], kMean[3]};
  char names[65] = "1               2               3               4               ";
  int16_t reach[4] = {};
  McRequest r{};
  OneWayRequest() {
    r.alpha = 0.05;
    r.levelCount = 4;
    r.counts = counts;
    r.sizes = sizes;
    r.means = means;
    r.levelNames = names;
    r.reach = reach;
    r.errorDf = kDf;
    r.mse = kMse;
    r.kRatio = 100;
    r.fValue = 11.822013929014403;
  }
};

TEST_F(lmfmean_test, CriticalValuesMatchR) {
  struct Case {
    int code, kind;
    double quantile;  // qt, qf, qtukey, integrate (SMM), mvtnorm::qmvt (Dunnett), integrate + uniroot (Waller)
    double tol;
  } const cases[] = {
      {kMcT, kMcPairs, 2.1009220402410382, 1e-7},          {kMcBon, kMcPairs, 2.9627345093048958, 1e-7},
      {kMcBon, kMcMeans, 2.7745287719336971, 1e-7},        {kMcSidak, kMcPairs, 2.9529282961874115, 1e-7},
      {kMcScheffe, kMcPairs, 1.7776128908738045, 1e-7},    {kMcScheffe, kMcMeans, 1.7110652158252719, 1e-7},
      {kMcTukey, kMcPairs, 3.99697767059605, 1e-4},        {kMcSmm, kMcPairs, 2.9291656935562904, 1e-4},
      {kMcSmm, kMcMeans, 2.7489265307924375, 1e-4},        {kMcGabriel, kMcMeans, 2.9291656935562904, 1e-4},
      {kMcDunnett, kMcPairs, 2.5572923400273804, 1e-3},    {kMcDunnettU, kMcPairs, 2.2009679133990034, 1e-3},
      {kMcWaller, kMcLines, 1.9909887765221106, 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mc_method_name(c.code));
    SCOPED_TRACE(c.kind);
    OneWayRequest w;
    zmceknt(&w.r);
    w.r.stdErr = 2;
    ASSERT_EQ(zmccrit(&w.r, c.kind, c.code), 1);
    expect_rel(w.r.quantile, c.quantile, c.tol);
    double cv = c.quantile;
    if (c.code == kMcTukey) cv /= std::sqrt(2.0);
    if (c.code == kMcScheffe) cv *= std::sqrt(c.kind == kMcMeans ? 4.0 : 3.0);
    expect_rel(w.r.criticalValue, cv, c.tol);
    expect_rel(w.r.minSigDiff, 2 * cv, c.tol);
  }
  OneWayRequest w;
  w.r.alpha = 1;
  zmceknt(&w.r);
  EXPECT_EQ(zmccrit(&w.r, kMcPairs, kMcT), 0);
  OneWayRequest two;
  two.r.levelCount = 2;
  zmceknt(&two.r);
  EXPECT_EQ(zmccrit(&two.r, kMcLines, kMcWaller), 0);  // Waller needs three levels
}

// Step-down ranges over the harmonic mean size, and the stretches of
// sorted means each method finds not significant.
TEST_F(lmfmean_test, StepDownRangesAndStretchesMatchR) {
  struct Case {
    int code;
    double ranges[3];
    int16_t reach[4];
  } const cases[] = {
      {kMcDuncan, {1.8828096210899501, 1.97547644454319, 2.0339480350472576}, {1, 1, 3, 3}},
      {kMcSnk, {1.8828096210899501, 2.2872041049253404, 2.5328718221394753}, {1, 1, 3, 3}},
      {kMcRegwq, {2.1856385595868417, 2.2872041049253404, 2.5328718221394753}, {1, 2, 3, 3}},
      {kMcRegwf, {5.947900804268321, 3.5545571456617875, 3.1599075898007243}, {1, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mc_method_name(c.code));
    OneWayRequest w;
    zmceknt(&w.r);
    expect_rel(w.r.harmonicSize, 5.2664576802507836);
    double ranges[3] = {};
    w.r.ranges = ranges;
    w.r.stepDown = 1;
    w.r.stdErr = std::sqrt(2 * kMse / w.r.harmonicSize);
    zmcsort(&w.r);
    EXPECT_EQ(std::string(w.names, 49).substr(0, 1) + w.names[16] + w.names[32] + w.names[48], "2413");
    ASSERT_EQ(zmcrang(c.code, &w.r, nullptr), 1);
    for (int i = 0; i < 3; ++i) expect_rel(ranges[i], c.ranges[i], 1e-4);
    zmcstp(c.code, &w.r);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.reach[i], c.reach[i]) << i;
  }
  OneWayRequest w;
  zmceknt(&w.r);
  w.r.stdErr = std::sqrt(2 * kMse / w.r.harmonicSize);
  zmcsort(&w.r);
  ASSERT_EQ(zmccrit(&w.r, kMcLines, kMcTukey), 1);
  zmcstp(kMcTukey, &w.r);
  const int16_t tukey[] = {1, 2, 3, 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.reach[i], tukey[i]) << i;
}

// Letters of the lines display (hand-worked): rows alternate mean, gap.
TEST_F(lmfmean_test, LettersMarkStretches) {
  struct Case {
    std::vector<int16_t> reach;
    std::vector<std::string> rows;
  } const cases[] = {
      {{1, 1, 1}, {"A", "A", "A", " ", "B"}},       // means 10, 9, 1 with a difference of 2
      {{2, 2, 2}, {"A", "A", "A", "A", "A"}},       // all means alike
      {{1, 2, 3, 3}, {" A", " A", "BA", "B ", "BC", " C", " C"}},  // overlapping stretches, by column number
  };
  for (const Case& c : cases) {
    const int k = static_cast<int>(c.reach.size());
    std::vector<char> grid(static_cast<size_t>(2 * k - 1) * 25);
    auto rows = reinterpret_cast<char(*)[25]>(grid.data());
    int letter = 0;
    const int used = zmcletters(c.reach.data(), k, &letter, rows);
    ASSERT_EQ(used, static_cast<int>(c.rows[0].size()));
    for (int i = 0; i < 2 * k - 1; ++i) EXPECT_EQ(std::string(rows[i]), c.rows[static_cast<size_t>(i)]) << i;
  }
  // Every mean alone: 27 letters, the 27th is A again.
  std::vector<int16_t> alone(27);
  for (int i = 0; i < 27; ++i) alone[static_cast<size_t>(i)] = static_cast<int16_t>(i);
  std::vector<char> grid(53 * 25);
  auto rows = reinterpret_cast<char(*)[25]>(grid.data());
  int letter = 0;
  ASSERT_EQ(zmcletters(alone.data(), 27, &letter, rows), 1);
  EXPECT_EQ(std::string(rows[50]), "Z");
  EXPECT_EQ(std::string(rows[52]), "A");
}

// Formats (hand-worked).
TEST_F(lmfmean_test, DisplayFormats) {
  int w = 0, d = 0;
  zpsig(9.9996, 4, 20, &w, &d);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(d, 2);
  zpsig(1000, 4, 20, &w, &d);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(d, 0);
  zpsig(-0.01234, 4, 20, &w, &d);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(w, 7);  // sign, point, five decimals
  zpsig2(123.4, 0.5, 4, 10, &w, &d);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(w, 9);
  zpsig2(123456.7, 0.001234, 4, 10, &w, &d);  // too wide: cut to the limit
  EXPECT_EQ(d, 2);
  EXPECT_EQ(w, 10);
  zpsig2(12.34, 12345.6, 4, 6, &w, &d);  // no decimals fit the limit
  EXPECT_EQ(d, 99);
  EXPECT_EQ(w, 6);
}

TEST_F(lmfmean_test, WallerDuncanMatchesR) {
  struct Case {
    double kr, F, q, f, t;  // integrate + uniroot of K(t) = kr
  } const cases[] = {{100, 3, 4, 20, 2.3311880782477554}, {50, 10, 2, 10, 1.8330931591242392},
                     {100, 3, 4, 1e6, 2.1345091441593942}};
  for (const Case& c : cases) {
    double t = 0;
    ASSERT_EQ(zbayest(c.kr, c.F, c.q, c.f, &t), 0);
    expect_rel(t, c.t, 1e-4);
  }
  // Large error df: computed with at most 1e8 (-1 says it was cut).
  double t = 0;
  ASSERT_EQ(zbayest(100, 3, 4, 2e8, &t), -1);
  expect_rel(t, 2.1345091441593942, 1e-3);  // near the large-df value above
}

// The vector quadrature on exp(-x) and x exp(-x) over (0, inf): 1 and 1.
TEST_F(lmfmean_test, VectorQuadrature) {
  auto f = [](double x, double, double* out, QuadArgs*) {
    out[0] = std::exp(-x);
    out[1] = x * std::exp(-x);
  };
  QuadArgs a{};
  a.control.tolerance = 1e-6;
  a.control.mapKind = 2;
  a.control.center = 1;
  a.control.initialStep = 1;
  a.control.maxHalvings = 10;
  a.n = 2;
  double work[12];
  ASSERT_EQ(zhrdyv(f, &a, work), 0);
  expect_rel(a.estimate[0], 1, 1e-6);
  expect_rel(a.estimate[1], 1, 1e-6);
  a = QuadArgs{};
  a.control.tolerance = 1e-6;
  a.control.mapKind = 2;
  a.control.center = 1;
  a.control.initialStep = 1;
  a.n = 2;
  EXPECT_EQ(zhrdyv(f, &a, work), 4);  // no halvings allowed
}

}  // namespace
