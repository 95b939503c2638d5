// JOVRA's balanced analysis of variance on a split-plot layout of 18
// observations (A whole plots, R reps within A, B split plots): sums of
// squares, degrees of freedom and F values of one-way, two-way, split-plot,
// ABSORB and FREQ models against aov, the multi-pass path under a memory
// budget, and unbalanced data analysed by least squares. Expected values:
// tests/reference/lmfanov.R.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frame/services.h"
#include "host/memory.h"
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/lmf/lmf_fixture.h"

namespace {

using qor::test::LmfTest;

const std::vector<double> kA = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const std::vector<double> kR = {1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3};
const std::vector<double> kB = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
const std::vector<double> kY1 = {12.1, 14.3, 13.0, 11.4, 15.2, 12.8, 13.3, 14.9, 13.6,
                                 15.8, 17.1, 16.0, 14.2, 16.6, 15.1, 16.9, 18.0, 17.2};
const std::vector<double> kY2 = {3.2, 4.1, 3.8, 2.9, 4.6, 3.1, 3.5, 4.4, 4.0, 5.1, 5.9, 4.7, 4.4, 5.5, 4.9, 5.6, 6.3, 5.2};
const std::vector<double> kF = {1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3};
const std::vector<double> kF2 = {1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

enum : int16_t { vA = 1, vR = 2, vB = 3, vY1 = 4, vY2 = 5, vF = 6, vF2 = 7 };

void expect_rel(double got, double want, double tol = 1e-10) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << "want " << want;
}

class lmfanov_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    reset_state();
    state_.flags = 0x20;
    state_.ssTypes[0] = 0x40;
    ASSERT_NO_FATAL_FAILURE(
        use_data("SP", {N("A", kA), N("R", kR), N("B", kB), N("y1", kY1), N("y2", kY2), N("f", kF), N("f2", kF2)}));
  }
  void TearDown() override {
    qor::host::set_memory_budget(0);
    LmfTest::TearDown();
  }

  // An effect over the CLASS list (0-based indices).
  ParsedEffect* effect(const char* name, std::vector<int16_t> crossed, std::vector<int16_t> nested = {}) {
    auto& list = lists_.emplace_back(crossed);
    list.insert(list.end(), nested.begin(), nested.end());
    list.push_back(0);
    ParsedEffect& e = effects_.emplace_back();
    e.var_list = list.data();
    e.crossed_count = static_cast<int16_t>(crossed.size());
    e.crossed_list = list.data();
    e.nested_count = static_cast<int16_t>(nested.size());
    e.nested_list = list.data() + crossed.size();
    e.name_text = const_cast<char*>(name);
    e.name_length = static_cast<int32_t>(std::char_traits<char>::length(name));
    return &e;
  }

  // CLASS variables, dependents and effects; then set-up, data pass and the
  // first pattern's columns.
  void fit(std::vector<uint16_t> cls, std::vector<int16_t> ys, std::vector<ParsedEffect*> effects) {
    model(std::move(cls), {}, std::move(ys), effects);
    GmDesign& d = state_.design;
    zgminit(&d, 1, 20);
    ASSERT_EQ(zlvknt(&d, nullptr), 0);
    zgmpsli(&d);
    zgmbldi(&d);
  }
  void use_freq(int16_t var) {
    freq_ = {static_cast<uint16_t>(var)};
    state_.design.freqCount = 1;
    state_.design.freqVarNum = freq_.data();
  }

  // Diagonal element k of the SS record of effect e, and of the error.
  double ss(int e, int k = 0) {
    std::vector<double> r(static_cast<size_t>(state_.ssRecordElements));
    lmfuget(9, r.data(), 1, e - static_cast<int>(state_.design.firstEffect));
    return r[static_cast<size_t>(k * (k + 3) / 2)];
  }
  double sse(int k = 0) {
    std::vector<double> r(static_cast<size_t>(state_.ssRecordElements));
    lmfuget(11, r.data(), 0, 0);
    return r[static_cast<size_t>(k * (k + 3) / 2)];
  }

  std::vector<uint16_t> freq_;
  std::vector<int16_t> absorb_;
};

struct Expect {
  std::vector<int> df;
  std::vector<double> ss, f;  // per effect 1..last; F from aov
  int errorDF;
  double sse;
};

void check(const LmfState& s, const Expect& want, const std::function<double(int)>& ss,
           const std::function<double()>& sse) {
  EXPECT_EQ(s.errorDF, want.errorDF);
  expect_rel(sse(), want.sse, 1e-9);
  for (size_t e = 0; e < want.ss.size(); ++e) {
    SCOPED_TRACE("effect " + std::to_string(e + 1));
    EXPECT_EQ(s.typeIDF[e + 1], want.df[e]);
    const double got = ss(static_cast<int>(e) + 1);
    expect_rel(got, want.ss[e], 1e-9);
    expect_rel(got / want.df[e] / (sse() / s.errorDF), want.f[e], 1e-8);
  }
}

TEST_F(lmfanov_test, OneWay) {
  fit({vB}, {vY1, vY2}, {effect("B", {0})});
  lmfanov();
  EXPECT_EQ(state_.typeIDF[0], 1);
  const Expect y1{{2}, {13.35111111111112}, {2.0598621730037388}, 15, 48.611666666666657};
  check(state_, y1, [&](int e) { return ss(e, 0); }, [&] { return sse(0); });
  const Expect y2{{2}, {3.5677777777777782}, {2.0535942696341776}, 15, 13.030000000000001};
  check(state_, y2, [&](int e) { return ss(e, 1); }, [&] { return sse(1); });
  // Per-dependent totals after the design columns; the Intercept's record
  // is the uncorrected mean's SS.
  const int p = static_cast<int>(state_.design.xColumnCount);
  expect_rel(state_.columnSS[p], 61.962777777777774, 1e-12);
  expect_rel(state_.columnSums[p], 267.5, 1e-12);
  expect_rel(ss(0), 4037.3099999999999 - 61.962777777777774, 1e-12);
  EXPECT_TRUE(logged(172).empty());
}

// INTERCEPT leaves the values uncentered; the results agree with the
// centered computation to rounding.
TEST_F(lmfanov_test, InterceptOptionSkipsCentering) {
  std::vector<double> results[2];
  for (int uncentered = 0; uncentered < 2; ++uncentered) {
    TearDown();
    SetUp();
    if (uncentered) state_.modelOptions = kModelIntercept;
    fit({vA, vB}, {vY1, vY2}, {effect("A", {0}), effect("B", {1}), effect("A*B", {0, 1})});
    lmfanov();
    for (int e = 0; e <= 3; ++e) results[uncentered].insert(results[uncentered].end(), {ss(e, 0), ss(e, 1)});
    results[uncentered].insert(results[uncentered].end(), {sse(0), sse(1), state_.yUncorrectedSS[0]});
  }
  // Without centering the uncorrected sum of squares is that of the raw values.
  expect_rel(results[1].back(), 4037.3099999999999, 1e-12);
  for (size_t i = 0; i + 1 < results[0].size(); ++i) {
    SCOPED_TRACE(i);
    expect_rel(results[1][i], results[0][i], 1e-9);
  }
}

// Two-way with interaction, split plot (R within A) and FREQ: balanced
// layouts whose sequential sums of squares aov gives.
TEST_F(lmfanov_test, CrossedNestedAndFrequencies) {
  struct Case {
    const char* what;
    bool nested, freq;
    Expect want;
  } const cases[] = {
      {"A B A*B", false, false,
       {{1, 2, 2}, {38.42722222222222, 13.351111111111114, 0.6577777777777738},
        {48.403778866340112, 8.4086773967809698, 0.41427571728481216}, 12, 9.5266666666666637}},
      {"A R(A) B A*B", true, false,
       {{1, 4, 2, 2}, {38.42722222222222, 7.6888888888888838, 13.351111111111114, 0.65777777777777391},
        {167.27690447400238, 8.3675937122128108, 29.059250302297464, 1.4316807738814907}, 8, 1.837777777777778}},
      {"A B A*B / FREQ f", false, true,
       {{1, 2, 2}, {79.210000000000136, 25.125000000000092, 1.1716666666666729},
        {105.7857248849979, 16.777340851758474, 0.7823861106989205}, 30, 22.463333333333342}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.freq) use_freq(vF);
    if (c.nested)
      fit({vA, vR, vB}, {vY1}, {effect("A", {0}), effect("R(A)", {1}, {0}), effect("B", {2}), effect("A*B", {0, 2})});
    else
      fit({vA, vB}, {vY1}, {effect("A", {0}), effect("B", {1}), effect("A*B", {0, 1})});
    lmfanov();
    check(state_, c.want, [&](int e) { return ss(e); }, [&] { return sse(); });
    for (int m : logged(172)) ADD_FAILURE() << m;
  }
}

// ABSORB A with MODEL B: lm with A entered first; no Intercept record.
TEST_F(lmfanov_test, AbsorbMatchesLmWithTheFactorFirst) {
  absorb_ = {vA};
  state_.design.absorbCount = 1;
  state_.design.absorbVarNums = absorb_.data();
  fit({vB}, {vY1, vY2}, {effect("B", {0})});
  ASSERT_EQ(state_.design.firstEffect, 1u);
  lmfanov();
  EXPECT_EQ(state_.typeIDF[0], 0);
  EXPECT_EQ(state_.absorbedLevels, 2);
  EXPECT_EQ(state_.design.absorbVars[0].levelTotal, 1u);
  expect_rel(state_.design.absorbSS[0], 38.42722222222222, 1e-10);
  expect_rel(state_.design.absorbSS[1], 10.888888888888891, 1e-10);
  const Expect y1{{2}, {13.351111111111114}, {9.1765219288675652}, 14, 10.184444444444436};
  check(state_, y1, [&](int e) { return ss(e, 0); }, [&] { return sse(0); });
  const Expect y2{{2}, {3.5677777777777786}, {11.664244940321749}, 14, 2.1411111111111105};
  check(state_, y2, [&](int e) { return ss(e, 1); }, [&] { return sse(1); });
}

// A budget too small for every cell at once forces several passes over the
// data; the results are those of the single pass. With two dependents the
// area still holds every effect's SSCP for the containment step; with four
// it does not, and that step works through the utility file.
TEST_F(lmfanov_test, MultiPassGivesTheSameResults) {
  struct Case {
    std::vector<int16_t> ys;
    int whole, budget;  // doubles: the whole area, the budget beyond the small blocks
  } const cases[] = {
      {{vY1, vY2}, 62, 40},            // 17 cells of 3, 5 positions, 2 x 3: halved, 3 passes
      {{vY1, vY2, vF, vF2}, 110, 50},  // 17 cells of 5, 5 positions, 2 x 10: a sixth, 9 passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ys.size());
    const int ny = static_cast<int>(c.ys.size());
    size_t small = 0;
    auto run = [&](bool tight) {
      TearDown();
      SetUp();
      fit({vA, vR, vB}, c.ys, {effect("A", {0}), effect("R(A)", {1}, {0}), effect("B", {2}), effect("A*B", {0, 2})});
      const size_t before = qor::host::memory_stats().bytes_in_use;
      if (tight) qor::host::set_memory_budget(before + small + 8 * static_cast<size_t>(c.budget));
      lmfanov();
      if (!tight) small = qor::host::memory_stats().bytes_in_use - before - 8 * static_cast<size_t>(c.whole);
      qor::host::set_memory_budget(0);
      std::vector<double> out = {static_cast<double>(state_.abaseSize), static_cast<double>(state_.errorDF)};
      std::vector<double> r(static_cast<size_t>(state_.ssRecordElements));
      lmfuget(11, r.data(), 0, 0);
      out.insert(out.end(), r.begin(), r.end());
      for (int e = 0; e <= 4; ++e) {
        lmfuget(9, r.data(), 1, e);
        out.insert(out.end(), r.begin(), r.end());
        out.push_back(state_.typeIDF[e]);
      }
      return out;
    };
    const std::vector<double> one = run(false);
    const std::vector<double> many = run(true);
    EXPECT_EQ(one[0], 8.0 * c.whole);
    EXPECT_LT(many[0], 8.0 * c.budget);
    for (size_t i = 1; i < one.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(many[i], one[i]);
    }
    // A*B of y1 against aov.
    expect_rel(many[2 + static_cast<size_t>(ny * (ny + 1) / 2) * 5 + 4], 0.65777777777777391, 1e-9);
  }
}

// Unequal counts: a one-way layout stays exact and silent; a two-way layout
// is analysed by least squares with note 172/242.
TEST_F(lmfanov_test, UnequalCounts) {
  use_freq(vF2);
  fit({vB}, {vY1}, {effect("B", {0})});
  lmfanov();
  expect_rel(ss(1), 14.5468922305765, 1e-10);
  expect_rel(sse(), 51.440476190476296, 1e-10);
  EXPECT_EQ(state_.errorDF, 16);
  EXPECT_TRUE(logged(172).empty());

  TearDown();
  SetUp();
  use_freq(vF2);
  fit({vA, vB}, {vY1}, {effect("A", {0}), effect("B", {1}), effect("A*B", {0, 1})});
  lmfanov();
  EXPECT_EQ(logged(172), std::vector<int>{242});
  const Expect want{{1, 2, 2}, {42.127812865497162, 13.571676767676825, 0.67787878787879696},
                    {56.988716675490409, 9.1795940676274004, 0.45850282218649097}, 13, 9.6100000000000048};
  check(state_, want, [&](int e) { return ss(e); }, [&] { return sse(); });
}

}  // namespace
