// The design library and the least-squares fit over small data sets built
// through the DataStore: crossproducts, generalized inverse and estimates,
// error SSCP, Type I to IV, CONTRAST and ESTIMATE, FREQ and WEIGHT, ABSORB
// and missing-value patterns. The design is filled by hand as the
// procedure's initialisation would. Expected values: tests/reference/lmfcore.R.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/print_file.h"
#include "host/exit.h"
#include "lmf/lmfint.h"
#include "lmf/lmfss.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmacc.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/lmf/lmf_fixture.h"

namespace {

using qor::test::expect_rel;
using qor::test::LmfTest;

// Data of tests/reference/lmfcore.R.
const std::vector<double> kA = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
// With kA this leaves the cell A=3, B=2 empty, so A*B has five columns and not six. The rows are
// also grouped by A, and by B within A, which the ABSORB tests depend on.
const std::vector<double> kB = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1};
const std::vector<double> kX = {2.1, 3.4, 1.7, 4.2, 5.0, 2.8, 3.3, 4.1, 1.9, 2.6, 3.8, 4.4, 2.2, 3.1, 5.3, 1.5};
const std::vector<double> kY1 = {10.2, 12.5, 9.8, 14.1, 15.3, 11.7, 13.0, 15.2, 10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9};
const std::vector<double> kY2 = {3.1, 2.8, 4.4, 3.9, 5.2, 2.2, 3.6, 4.8, 3.3, 2.9, 4.1, 5.5, 3.0, 3.8, 6.1, 2.4};
// The frequencies add up to 22, which is the number of observations that the error df of the FREQ
// test is counted from.
const std::vector<double> kF = {1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 2};
const std::vector<double> kW = {1.5, 0.5, 2, 1, 1, 0.8, 1.2, 1, 2.5, 1, 0.7, 1, 1.3, 0.9, 1, 1.1};

// Variable numbers of the data set.
enum : int16_t { vA = 1, vB = 2, vX = 3, vY1 = 4, vY2 = 5, vF = 6, vW = 7 };

class lmfcore_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    reset();
  }
  // A fresh procedure record for the current step.
  void reset() {
    // Clears what an earlier fit left in the record. Tests that run several steps call this again
    // after begin_step, since SetUp does it only once per test.
    reset_state();
    state_.ssTypes[0] = 0x40 | 0x20 | 0x10 | 0x08;
  }

  void data(const std::vector<double>& y1, const std::vector<double>& y2) {
    // The order of the columns fixes the variable numbers in the enum above. The dependents are
    // parameters so that a test can plant missing values without touching the other columns.
    use_data("LMFD", {N("A", kA), N("B", kB), N("x", kX), N("y1", y1), N("y2", y2), N("f", kF), N("w", kW)});
  }

  // A MODEL effect over the continuous list and the CLASS list (0-based).
  ParsedEffect* effect(const char* name, std::vector<int16_t> cont, std::vector<int16_t> crossed,
                       std::vector<int16_t> nested = {}) {
    // The effect record keeps raw pointers into the list and the name, so both are stored in
    // containers of the fixture that outlive the call, not in locals.
    auto& list = lists_.emplace_back();
    list.insert(list.end(), cont.begin(), cont.end());
    list.insert(list.end(), crossed.begin(), crossed.end());
    list.insert(list.end(), nested.begin(), nested.end());
    // The extra element means the list is never empty. An effect without nested variables then
    // still has a nested_list that points at a real element, though its count of 0 says there is
    // nothing to read.
    list.push_back(0);
    ParsedEffect& e = effects_.emplace_back();
    e = ParsedEffect{};
    e.cont_count = static_cast<int16_t>(cont.size());
    e.var_list = list.data();
    e.crossed_count = static_cast<int16_t>(crossed.size());
    e.crossed_list = list.data() + cont.size();
    e.nested_count = static_cast<int16_t>(nested.size());
    // The three parts lie one behind the other in a single array. For A(B) with A and B at
    // positions 0 and 1 the array is 0, 1, 0: crossed_list points at the first element and
    // nested_list at the second.
    e.nested_list = list.data() + cont.size() + crossed.size();
    names_.emplace_back(name);
    e.name_text = names_.back().data();
    return &e;
  }

  // Set-up, data pass and the first pattern's columns.
  void prepare() {
    GmDesign& d = state_.design;
    // The four calls depend on each other in this order: set-up, the data pass that finds levels
    // and patterns, selecting the first pattern, and building the columns for it. Tests with
    // several patterns make the calls themselves, because this stops at the first.
    zgminit(&d, 1, 20);
    ASSERT_EQ(zlvknt(&d, nullptr), 0);
    zgmpsli(&d);
    zgmbldi(&d);
  }

  std::vector<double> record(int slot, int index) {
    // The length depends on the number of dependents, since a record is the packed triangle of
    // their crossproducts: 1 value for one dependent, and y1*y1, y1*y2, y2*y2 for two.
    std::vector<double> r(static_cast<size_t>(state_.ssRecordElements));
    lmfuget(9, r.data(), slot, index);
    return r;
  }

  // The design points at these lists without owning them, so tests fill the members and never pass
  // the address of a temporary.
  std::vector<uint16_t> freq_, weight_;
  std::vector<int16_t> absorb_;
};

// y1 y2 = A B A*B x on the unbalanced layout with the empty cell A=3, B=2.
class lmfcore_twoway : public lmfcore_test {
 protected:
  void SetUp() override {
    lmfcore_test::SetUp();
    data(kY1, kY2);
    model({vA, vB}, {vX}, {vY1, vY2},
          {effect("A", {}, {0}), effect("B", {}, {1}), effect("A*B", {}, {0, 1}), effect("x", {0}, {})});
    prepare();
  }
};

TEST_F(lmfcore_twoway, ColumnsAndCrossproductsMatchR) {
  GmDesign& d = state_.design;
  EXPECT_EQ(d.patternCount, 1);
  EXPECT_EQ(d.xColumnCount, 12u);  // intercept, A 3, B 2, A*B 5 cells present, x
  // The 12 model columns are followed by one column for each dependent, which puts X'X, X'y and
  // y'y into the same triangle.
  EXPECT_EQ(d.columnCount, 14u);
  ASSERT_EQ(d.levelCounts[0], 3u);
  ASSERT_EQ(d.levelCounts[2], 5u);  // the A*B level set: cells that occur
  const int c = static_cast<int>(d.columnCount);
  // Packed storage of a symmetric matrix needs c(c+1)/2 elements, here 14 * 15 / 2 = 105.
  std::vector<double> matrix(static_cast<size_t>(c * (c + 1) / 2)), sums(static_cast<size_t>(c));
  zgmacci(&d);
  // Hands over the areas to be filled before the loop adds the observations one by one. The matrix
  // is compared only after zgmscpe has ended the accumulation.
  zgmscpi(&d, sums.data(), nullptr, matrix.data(), 'R');
  for (zgmloli(&d, 1, 1); zgmlolc(&d); zgmloln(&d, 1, 1)) {
    ASSERT_EQ(zgmacc(&d), 0);
    zgmscp(&d);
  }
  EXPECT_EQ(zgmscpe(&d), 0);
  // crossprod(cbind(X, y1, y2)) of lmfcore.R, upper triangle by rows.
  const std::vector<double> want = {16, 5, 6, 5, 9, 7, 2, 3, 2, 4, 5, 51.399999999999999, 210.40000000000001, 61.100000000000001, 5, 0, 0, 2, 3, 2, 3, 0, 0, 0, 16.399999999999999, 61.900000000000006, 19.400000000000002, 6, 0, 2, 4, 0, 0, 2, 4, 0, 18.5, 76.799999999999997, 20.899999999999999, 5, 5, 0, 0, 0, 0, 0, 5, 16.5, 71.700000000000003, 20.799999999999997, 9, 0, 2, 0, 2, 0, 5, 28.100000000000001, 119.10000000000001, 32.5, 7, 0, 3, 0, 4, 0, 23.300000000000001, 91.300000000000011, 28.600000000000001, 2, 0, 0, 0, 0, 5.5, 22.699999999999999, 5.9000000000000004, 3, 0, 0, 0, 10.9, 39.200000000000003, 13.5, 2, 0, 0, 6.0999999999999996, 24.699999999999999, 5.8000000000000007, 4, 0, 12.399999999999999, 52.100000000000001, 15.1, 5, 16.5, 71.700000000000003, 20.799999999999997, 186.00000000000003, 716.28000000000009, 211.50999999999996, 2855.4799999999996, 836.41999999999985, 252.66999999999996};
  // Stops here on a wrong size, as the loop below indexes both vectors with the same subscript.
  ASSERT_EQ(matrix.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    expect_rel(matrix[i], want[i], 1e-12);
  }
  // Without FREQ or WEIGHT each observation counts 1, so the sum equals the 16 observations, the
  // same number as the intercept's diagonal element.
  expect_rel(d.sumWeights, 16);
}

TEST_F(lmfcore_twoway, FitMatchesR) {
  lmfxpx();
  // Columns run intercept 0, A 1-3, B 4-5, cells 6-10 and x 11. The kept ones are the intercept,
  // A1, A2, B1, cell 1-1 and x; each remaining column is a combination of columns before it.
  const std::vector<int> kept = {0, 1, 2, 4, 6, 11};
  ASSERT_EQ(state_.keptColumnCount, 6);
  for (int j = 0; j < 12; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(state_.columnKept[j], std::count(kept.begin(), kept.end(), j) ? 1 : 0);
  }
  // 16 observations less the 6 kept columns, not less all 12 columns of the design.
  EXPECT_EQ(state_.errorDF, 10);
  std::vector<double> b(12);
  // Estimates come back packed over the kept columns, one dependent after the other. The second
  // set therefore begins at 6 = keptColumnCount and not at 12, even though the buffer is longer.
  lmfuget(3, b.data(), 0, 0);
  const std::vector<double> b1 = {8.5826386313838725, -2.4923638968481789, -1.5099730321928426, -0.57899460643859801, 0.55842322602394745, 1.9201078712287085};
  const std::vector<double> b2 = {2.8168177987527869, -0.72260744985674386, -1.0944640148323073, -0.84189280296648183, -0.12321338277431515, 0.66214394067081805};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    expect_rel(b[static_cast<size_t>(i)], b1[static_cast<size_t>(i)]);
    expect_rel(b[static_cast<size_t>(6 + i)], b2[static_cast<size_t>(i)]);
  }
  // The inverse covers only the 6 kept columns, as a packed triangle by rows of 6 * 7 / 2 = 21
  // elements. The last one, 0.0506, belongs to x and comes back as l'Gl in the slope test.
  std::vector<double> g(21);
  lmfuget(2, g.data(), 0, 0);
  const std::vector<double> gw = {1.5174616551491646, -0.90200573065902545, -0.74234788471262403, -0.75846957694252426, 0.60884038429125231, -0.16939153885049688, 1.2873925501432661, 0.69641833810888243, 0.74928366762177612, -1.0952722063037248, -0.014326647564469887, 0.7031602899039272, 0.50063205798078525, -0.48946570032024272, 0.012641159615708716, 0.75012641159615678, -0.7478931400640485, 0.0025282319231416956, 1.6184476655991913, 0.04213719871902908, 0.050564638462834897};
  for (size_t i = 0; i < gw.size(); ++i) {
    SCOPED_TRACE(i);
    expect_rel(g[i], gw[i]);
  }
  // The error SSCP of two dependents as a triangle: SSE of y1, the crossproduct, SSE of y2.
  std::vector<double> e(3);
  lmfuget(11, e.data(), 0, 0);
  expect_rel(e[0], 0.88327043654137904);
  expect_rel(e[1], 1.3316874262599043);
  expect_rel(e[2], 5.493725096915556);
}

TEST_F(lmfcore_twoway, TypeOneAndTwoMatchR) {
  lmfxpx();
  struct Row {
    double y1, cross, y2;
  };
  // Intercept, A, B, A*B, x.
  const Row type1[] = {{2766.7600000000002, 803.4649999999998, 233.325625},
                       {10.78000000000001, 2.4989999999999952, 1.2760416666666665},
                       {3.4585263157894772, 3.5364210526315816, 3.6160701754385962},
                       {0.68530701754386514, 0.44407894736842124, 0.28776315789473733},
                       {72.912896230125284, 25.143812573740096, 8.6707749030844408}};
  const double type2y1[] = {2766.7600000000002, 8.2028419743878001, 0.2546350641278905, 0.19267629469348746, 72.912896230125298};
  const double type2y2[] = {233.325625, 2.3195826813494902, 1.9971666508825354, 0.0093803080676488904, 8.6707749030844425};
  // A*B would have 2 * 1 = 2 degrees of freedom with all cells filled; the empty cell takes one
  // away.
  const int16_t df[] = {1, 2, 1, 1, 1};  // Type I and Type II alike here
  for (int e = 0; e < 5; ++e) {
    SCOPED_TRACE(e);
    const std::vector<double> t1 = record(1, e);
    expect_rel(t1[0], type1[e].y1);
    expect_rel(t1[1], type1[e].cross);
    expect_rel(t1[2], type1[e].y2);
    EXPECT_EQ(state_.typeIDF[e], df[e]);
    EXPECT_EQ(state_.typeIIDF[e], df[e]);
    const std::vector<double> t2 = record(2, e);
    expect_rel(t2[0], type2y1[e]);
    expect_rel(t2[2], type2y2[e]);
  }
  // Type I adds up to the uncorrected SSCP minus the error SSCP.
  double sum = 0;
  for (int e = 0; e < 5; ++e) sum += record(1, e)[2];
  expect_rel(sum + 5.493725096915556, 252.66999999999996);
}

TEST_F(lmfcore_twoway, EstimateAndContrastOfTheSlope) {
  lmfxpx();
  // Rows span all 12 design columns, aliased ones included, and lie one behind the other; column
  // 11 is x.
  std::vector<double> rows(2 * 12, 0.0);
  rows[11] = 1;
  rows[12 + 11] = 1;  // the same row twice: rank 1
  state_.estimateCount = 1;
  // Only the first of the two rows is stored for the ESTIMATE. The count is set beforehand so that
  // lmfss knows there is one result to produce.
  lmfuput(6, rows.data(), 1);
  lmfss(2, 1);
  ASSERT_NE(state_.estimateResult, nullptr);
  expect_rel(state_.estimateResult[0], 0.050564638462835015);
  expect_rel(state_.estimateResult[1], 1.9201078712287212);

  // The start of the statement rows moves up to their current end, so the ESTIMATE row already
  // dealt with is not taken for one of the CONTRAST rows stored next.
  state_.statementRowsPosition = state_.statementRowsEnd;
  state_.contrastCount = 1;
  lmfuput(5, rows.data(), 2);
  lmfss(0, 0);  // positions the CONTRAST records after the (empty) Type III/IV block
  lmfss(1, 2);
  EXPECT_EQ(state_.contrastDF, 1.0);
  std::vector<double> h(3);
  lmf_point(kSSFile, state_.contrastSSPosition);
  lmf_read(kSSFile, h.data(), 24);
  expect_rel(h[0], 72.912896230125284);
}

TEST_F(lmfcore_test, RegressionInterceptTypeTwoIsOfTheUnshiftedValues) {
  data(kY1, kY2);
  model({}, {vX}, {vY1}, {effect("x", {0}, {})});
  prepare();
  lmfxpx();
  EXPECT_EQ(state_.errorDF, 14);
  // As the first effect, the intercept gets the sum of squares of the plain mean: 210.4^2 / 16 =
  // 2766.76.
  expect_rel(record(1, 0)[0], 2766.7600000000002);
  expect_rel(record(1, 1)[0], 78.061880014369549);
  // Adjusted for x, the intercept is the fitted value at x = 0. Had the fit taken this from values
  // with their means subtracted, the result would be the 2766.76 of the mean instead of 86.45.
  expect_rel(record(2, 0)[0], 86.450705820821099);
  std::vector<double> e(1);
  lmfuget(11, e.data(), 0, 0);
  expect_rel(e[0], 10.658119985630465);
}

TEST_F(lmfcore_test, FreqAndWeightMatchWeightedLm) {
  data(kY1, kY2);
  freq_ = {vF};
  weight_ = {vW};
  GmDesign& d = state_.design;
  // Each count says that the statement was given; the lists then name variables by their number in
  // the data set.
  d.freqCount = d.weightCount = 1;
  d.freqVarNum = freq_.data();
  d.weightVarNum = weight_.data();
  model({vA}, {vX}, {vY1}, {effect("A", {}, {0}), effect("x", {0}, {})});
  prepare();
  lmfxpx();
  // FREQ counts as repeated observations, WEIGHT does not: 22 frequencies less the intercept, two
  // A columns and x leave 18.
  EXPECT_EQ(state_.errorDF, 18);
  expect_rel(record(1, 0)[0], 3905.0708166666664);
  expect_rel(record(1, 1)[0], 6.3704684012066259);
  expect_rel(record(1, 2)[0], 112.56127471350388);
  std::vector<double> e(1);
  lmfuget(11, e.data(), 0, 0);
  expect_rel(e[0], 1.6094402186228054);
  std::vector<double> b(5);
  lmfuget(3, b.data(), 0, 0);
  // x is the last effect and is kept, so its estimate stands last among the kept columns. Position
  // 4, its place in the full design, would lie beyond the 4 packed values.
  expect_rel(b[static_cast<size_t>(state_.keptColumnCount - 1)], 1.9025072742854243);
}

TEST_F(lmfcore_test, AbsorbMatchesLmWithTheFactorFirst) {
  data(kY1, kY2);
  // Must be filled before prepare, because the data pass forms the absorbed groups. The rows of
  // the data set are already in order of A.
  absorb_ = {vA};
  GmDesign& d = state_.design;
  d.absorbCount = 1;
  d.absorbVarNums = absorb_.data();
  model({vB}, {vX}, {vY1}, {effect("B", {}, {0}), effect("x", {0}, {})});
  prepare();
  // The absorbed factor spans the intercept, so effects begin at number 1. Records are numbered
  // from the first remaining effect, which makes record 0 below B and not the intercept.
  EXPECT_EQ(d.firstEffect, 1u);
  lmfxpx();
  EXPECT_EQ(state_.absorbedLevels, 3);
  // Holds the degrees of freedom of the three groups, 3 - 1 = 2, while absorbedLevels holds the
  // groups themselves.
  EXPECT_EQ(d.absorbVars[0].levelTotal, 2u);
  expect_rel(d.absorbSS[0], 10.78000000000001);
  // 16 observations less 3 absorbed groups, one B column and x.
  EXPECT_EQ(state_.errorDF, 11);
  expect_rel(record(1, 0)[0], 3.4585263157894772);
  expect_rel(record(1, 1)[0], 73.405526952975677);
  std::vector<double> e(1);
  lmfuget(11, e.data(), 0, 0);
  expect_rel(e[0], 1.0759467312348676);
  std::vector<double> b(3);
  lmfuget(3, b.data(), 0, 0);
  expect_rel(b[static_cast<size_t>(state_.keptColumnCount - 1)], 1.9055690072639229);
}

TEST_F(lmfcore_test, EachMissingValuePatternGetsItsOwnFit) {
  std::vector<double> y1 = kY1, y2 = kY2;
  // The gaps are in different observations, so y1 and y2 each have 15 usable rows but not the same
  // 15. That is why the dependents fall into two patterns.
  y1[2] = qor_missing_value('.');
  y2[6] = qor_missing_value('.');
  data(y1, y2);
  model({vA, vB}, {vX}, {vY1, vY2},
        {effect("A", {}, {0}), effect("B", {}, {1}), effect("A*B", {}, {0, 1}), effect("x", {0}, {})});
  GmDesign& d = state_.design;
  zgminit(&d, 1, 20);
  ASSERT_EQ(zlvknt(&d, nullptr), 0);
  ASSERT_EQ(d.patternCount, 2);
  EXPECT_EQ(d.yPattern[0], 1);
  EXPECT_EQ(d.yPattern[1], 2);
  const double sse[] = {0.46769336626675911, 4.91878759223136};
  int fits = 0;
  // The columns are rebuilt and the model refitted for each pattern, since a level may occur in
  // one pattern and not in another. Select, build, fit is the required order.
  for (zgmpsli(&d); zgmpslc(&d); zgmpsln(&d)) {
    SCOPED_TRACE(d.pattern);
    ASSERT_EQ(d.patternYCount, 1u);
    zgmbldi(&d);
    lmfxpx();
    // One observation fewer than in the complete data: 15 - 6 kept columns = 9.
    EXPECT_EQ(state_.errorDF, 9);
    std::vector<double> e(1);
    lmfuget(11, e.data(), 0, 0);
    expect_rel(e[0], sse[fits]);
    ++fits;
  }
  EXPECT_EQ(fits, 2);
}

// Type III and IV through hand-built hypothesis rows on the full 2 x 2
// layout (A = 3 left out): with no empty cell both are the sum-to-zero
// hypotheses, which car::Anova type 3 tests.
TEST_F(lmfcore_test, TypeThreeAndFourFromHypothesisRows) {
  // The first 11 observations are those with A = 1 or 2, and between them all four cells occur.
  const auto head = [](const std::vector<double>& v) { return std::vector<double>(v.begin(), v.begin() + 11); };
  commit("LMFD", {N("A", head(kA)), N("B", head(kB)), N("x", head(kX)), N("y1", head(kY1))});
  HostDataSet* ds = open_in("lmfd");
  ASSERT_EQ(xbynext(ds), 1);
  state_.design.dataSet = ds;
  model({vA, vB}, {vX}, {vY1},
        {effect("A", {}, {0}), effect("B", {}, {1}), effect("A*B", {}, {0, 1}), effect("x", {0}, {})});
  prepare();
  lmfxpx();
  ASSERT_EQ(state_.design.xColumnCount, 10u);
  // Columns: intercept, A1 A2, B1 B2, A*B 11 12 21 22, x.
  const std::vector<std::vector<double>> rows = {{1, .5, .5, .5, .5, .25, .25, .25, .25, 0},
                                                 {0, 1, -1, 0, 0, .5, .5, -.5, -.5, 0},
                                                 {0, 0, 0, 1, -1, .5, -.5, .5, -.5, 0},
                                                 {0, 0, 0, 0, 0, 1, -1, -1, 1, 0},
                                                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  // The first design column of each effect, used as the item number of its single row: intercept
  // 0, A 1, B 3, A*B 5 and x 9.
  const int first[] = {0, 1, 3, 5, 9};
  for (int kind = 3; kind <= 4; ++kind)
    for (int e = 0; e < 5; ++e) {
      int lo, hi;
      // Finds the first and last nonzero column, as only that stretch is written. For the A*B row
      // these are 5 and 8, so the header gets 5 and the exclusive end 9. The assertion stops the
      // test before an empty row could be written with unset bounds.
      ASSERT_TRUE(lmfsubv(rows[static_cast<size_t>(e)].data(), 10, &lo, &hi, 1e-8));
      lmf_write_row(kRowFile, ItemHeader{first[e], lo, hi + 1, e, kind}, rows[static_cast<size_t>(e)].data());
      state_.typeIIIDF[e] = state_.typeIVDF[e] = 1;
    }
  // Closes the block of rows. The negative start column marks the end, and the item number is one
  // more than the 10 design columns.
  const ItemHeader end{11, -1, -1, -1, 4};
  lmf_write(kRowFile, &end, sizeof end);
  // Takes the rows from the file and turns them into sums of squares, so the rows, the end mark
  // and the degrees of freedom must all be in place by now.
  lmfss(0, 0);
  const double want[] = {40.752212273262842, 1.22105171583474, 0.25595214236132435, 0.15745136532459025, 34.938406660050738};
  for (int e = 0; e < 5; ++e) {
    SCOPED_TRACE(e);
    expect_rel(record(3, e)[0], want[e]);
    expect_rel(record(4, e)[0], want[e]);
  }
}

// Utility-file reads and writes are checked: a failure ends the run.
TEST_F(lmfcore_test, UtilityFileFailuresEndTheRun) {
  struct Case {
    const char* fault;
    int code;
    int message;
  } const cases[] = {{"write:1", 120, 16}, {"write:22", 1020, 16}, {"read:1", 1020, 102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case ends its run in mid-fit, so the next one starts from a new step and a cleared
    // record and does not build on what was left behind.
    end_step();
    begin_step();
    reset();
    data(kY1, kY2);
    model({vA}, {vX}, {vY1}, {effect("A", {}, {0}), effect("x", {0}, {})});
    zgminit(&state_.design, 1, 20);
    // Set only after zgminit, so the fault hits the data pass or the fit and not the set-up of the
    // design.
    setenv("QOR_FAULT_UTIL", c.fault, 1);
    // The exit of the run is caught and returned as a value, which lets the test read its code. An
    // empty result means the calls came through without ending the run.
    auto r = qor::host::catch_exit([&] {
      GmDesign& d = state_.design;
      zlvknt(&d, nullptr);
      zgmpsli(&d);
      zgmbldi(&d);
      lmfxpx();
    });
    // Cleared before the first assertion: a failing ASSERT leaves the function at once and would
    // otherwise hand the fault on to the tests that follow.
    unsetenv("QOR_FAULT_UTIL");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, c.code);
    const std::vector<int> msgs = logged(172);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.message), msgs.end());
  }
}

// Record types and counts of the data pass: FREQ 2.7 counts 2, FREQ 0.5
// makes the record type 0 with frequency 0, a missing CLASS value type -1,
// a missing dependent type 0; every record with type >= 0 counts a level,
// but only levels where the dependent was present get a column.
TEST_F(lmfcore_test, DataPassRecordTypesAndCounts) {
  const double miss = qor_missing_value('.');
  commit("LMFP", {N("A", {2, 1, miss, 2, 3}), N("y", {1, 2, 3, miss, miss}), N("f", {2.7, 1, 1, 1, 0.5})});
  HostDataSet* ds = open_in("lmfp");
  ASSERT_EQ(xbynext(ds), 1);
  GmDesign& d = state_.design;
  d.dataSet = ds;
  freq_ = {3};
  d.freqCount = 1;
  d.freqVarNum = freq_.data();
  model({1}, {}, {2}, {effect("A", {}, {0})});
  zgminit(&d, 1, 20);
  ASSERT_EQ(zlvknt(&d, nullptr), 0);
  EXPECT_EQ(d.passObsCount, 5);
  // This is a sum of frequencies and not of records. The first two observations are usable with
  // frequencies 2 (2.7 cut) and 1, which gives 3.
  EXPECT_EQ(d.yUsedCount[0], 3u);
  // Levels 2, 1 and 3 come from records of type 0 or higher. The record with the missing A has
  // type -1 and adds no level.
  EXPECT_EQ(d.levelCounts[0], 3u);
  EXPECT_EQ(d.patternCount, 1);
  zgmpsli(&d);
  zgmbldi(&d);
  // Level 3 only occurs where y is unusable: no column in the pattern.
  EXPECT_EQ(d.blocks[0].activeCount, 2);
  // The intercept plus the two active levels of A.
  EXPECT_EQ(d.xColumnCount, 3u);
  std::vector<int> types;
  // Starting from -1 makes the loop return records of every type, in data order. Starting from 0,
  // as the prediction loop of lmfcon_test does, would leave out the third one.
  for (zgmloli(&d, -1, 0); zgmlolc(&d); zgmloln(&d, -1, 0)) types.push_back(*d.recordType);
  EXPECT_EQ(types, (std::vector<int>{1, 1, -1, 0, 0}));
}

// Nesting puts the nested variable first: A(B) gives a1(b1) a2(b1) a1(b2)
// a2(b2); A*B gives a1*b1 a1*b2 a2*b1 a2*b2. The two share a level set but
// not a block.
TEST_F(lmfcore_test, ColumnOrderOfCrossingAndNesting) {
  commit("LMFN", {N("A", {2, 1, 2, 1}), N("B", {2, 2, 1, 1}), N("y", {1, 2, 3, 4})});
  HostDataSet* ds = open_in("lmfn");
  ASSERT_EQ(xbynext(ds), 1);
  GmDesign& d = state_.design;
  d.dataSet = ds;
  model({1, 2}, {}, {3}, {effect("A(B)", {}, {0}, {1}), effect("A*B", {}, {0, 1})});
  prepare();
  // Effect 0 is the intercept, so the two listed effects are numbers 1 and 2.
  const EffectDesign* nested = d.effectDesign[1];
  const EffectDesign* crossed = d.effectDesign[2];
  EXPECT_EQ(nested->levelSet, crossed->levelSet);
  EXPECT_NE(nested->block, crossed->block);
  ASSERT_EQ(nested->columnCount, 4);
  ASSERT_EQ(crossed->columnCount, 4);
  // Four columns with two keys each, 0-based levels in the order A, B. The nested effect's pairs
  // 0-0, 1-0, 0-1, 1-1 vary A fastest, the crossed effect's pairs vary B fastest.
  const std::vector<uint16_t> nestedKeys(nested->blockKeys, nested->blockKeys + 8);
  const std::vector<uint16_t> crossedKeys(crossed->blockKeys, crossed->blockKeys + 8);
  EXPECT_EQ(nestedKeys, (std::vector<uint16_t>{0, 0, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(crossedKeys, (std::vector<uint16_t>{0, 0, 0, 1, 1, 0, 1, 1}));
}

// ORDER=: formatted text (an unformatted numeric variable by value), first
// appearance, or descending frequency with ties by value.
TEST_F(lmfcore_test, LevelOrder) {
  // The data hold 3 three times, 1 and 2 twice and 10 once. Frequency order is therefore 3, then 1
  // before 2 by value, then 10. Sorting the formatted values as plain text would have put 10 ahead
  // of 2.
  struct Case {
    uint8_t order;
    const char* levels;
  } const cases[] = {{kOrderFormatted, "1 2 3 10 "}, {kOrderData, "3 1 10 2 "}, {kOrderFreq, "3 1 2 10 "},
                     {kOrderInternal, "1 2 3 10 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    end_step();
    begin_step();
    reset();
    commit("LMFO", {N("A", {3, 1, 3, 10, 1, 3, 2, 2}), N("y", {1, 2, 3, 4, 5, 6, 7, 8})});
    HostDataSet* ds = open_in("lmfo");
    ASSERT_EQ(xbynext(ds), 1);
    GmDesign& d = state_.design;
    d.dataSet = ds;
    // The order must be known before the data pass numbers the levels; changing it after prepare
    // would come too late.
    d.levelOrder = c.order;
    model({1}, {}, {2}, {effect("A", {}, {0})});
    prepare();
    std::string got;
    for (int i = 0; i < d.blocks[0].activeCount; ++i) {
      // Level texts are fixed fields of 16 characters padded with blanks and without a terminating
      // null, so each is cut out by length first and then shortened at its first blank.
      std::string t(d.levelTexts[0] + 16 * i, 16);
      got += t.substr(0, t.find(' ')) + ' ';
    }
    EXPECT_EQ(got, c.levels);
  }
}

// MULTIPASS: the analysis records hold no values; every pass rereads the
// data set in step with them, and the fit is the same.
TEST_F(lmfcore_test, RereadValuesGivesTheSameFit) {
  data(kY1, kY2);
  // Set before prepare, because the data pass decides there whether the values are written into
  // the analysis records.
  state_.design.rereadValues = 1;
  model({vA, vB}, {vX}, {vY1},
        {effect("A", {}, {0}), effect("B", {}, {1}), effect("A*B", {}, {0, 1}), effect("x", {0}, {})});
  prepare();
  // A record of less than 16 bytes has no room for two doubles, so it cannot be carrying both x
  // and y1.
  EXPECT_LT(state_.design.recordLength, 16u);
  lmfxpx();
  std::vector<double> e(1);
  lmfuget(11, e.data(), 0, 0);
  expect_rel(e[0], 0.88327043654137904);
  expect_rel(record(2, 4)[0], 72.912896230125298);
}

// The data pass shows the CLASS levels, the number of observations and,
// with two missing-value patterns, which dependents each pattern holds.
TEST_F(lmfcore_test, DataPassOutputTables) {
  std::ostringstream listing;
  // The print file is shared by the whole process. Its stream goes back to null before listing
  // goes out of scope, or later output would be written to a destroyed object.
  qor::host::print_file().set_stream(&listing);
  qor::host::print_file().reset(120, 60);
  std::vector<double> y1 = kY1, y2 = kY2;
  y1[2] = qor_missing_value('.');
  y2[6] = qor_missing_value('.');
  data(y1, y2);
  model({vA, vB}, {vX}, {vY1, vY2}, {effect("A", {}, {0}), effect("B", {}, {1}), effect("x", {0}, {})});
  void* root = nullptr;
  ASSERT_EQ(xobinit(&root, 0), 0);
  // The third argument receives the address of the new table manager. It is read back from mk[2]
  // and passed to zlvknt, where the other tests pass null and get no tables.
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7), otb_address(144, kOtbObject, nullptr),
                      otb_int(383, 103), otb_int(387, 1)};
  qor_otb_call(root, kOtbCreate, 5, mk);
  GmDesign& d = state_.design;
  zgminit(&d, 1, 20);
  ASSERT_EQ(zlvknt(&d, mk[2].value.address), 0);
  qor::host::print_file().set_stream(nullptr);
  const std::string out = listing.str();
  for (const char* want : {"Class", "Levels", "Values", "1 2 3", "Dependent Variables", "y1", "y2", "16"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(out.find(want), std::string::npos);
  }
}

// The Type I (E1) and Type II (E2) coefficient rows are the hypotheses
// whose sums of squares the sweeps give: fed back as hypothesis rows they
// reproduce the Type I and Type II SS of R. The fit runs twice on the same
// pattern, as a second fit rewrites its items from newly noted positions.
TEST_F(lmfcore_twoway, CoefficientRowsReproduceTheirSS) {
  struct Case {
    uint32_t option;
    int kind;
    double y1[5], y2[5];
  } const cases[] = {
      {kModelE1, 1,
       {2766.7600000000002, 10.78000000000001, 3.4585263157894772, 0.68530701754386514, 72.912896230125284},
       {233.325625, 1.2760416666666665, 3.6160701754385962, 0.28776315789473733, 8.6707749030844408}},
      {kModelE2, 2,
       {2766.7600000000002, 8.2028419743878001, 0.2546350641278905, 0.19267629469348746, 72.912896230125298},
       {233.325625, 2.3195826813494902, 1.9971666508825354, 0.0093803080676488904, 8.6707749030844425}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    state_.modelOptions = c.option;
    state_.ssTypes[0] = 0x40 | 0x20 | 0x10;
    lmfxpx();
    const int p = static_cast<int>(state_.design.xColumnCount);
    std::vector<std::pair<ItemHeader, std::vector<double>>> rows;
    lmf_point(kRowFile, c.kind == 1 ? state_.typeIRowsPosition : state_.typeIIRowsPosition);
    // The loop normally ends at a negative start column or at a row of another kind. The limit of
    // 100 keeps a block without either from looping on.
    for (int guard = 0; guard < 100; ++guard) {
      ItemHeader h{};
      lmf_read(kRowFile, &h, sizeof h);
      if (h.first < 0 || h.kind != c.kind) break;
      // Only columns first to end - 1 are stored, so the others have to start at zero before the
      // stretch is read into its place.
      std::vector<double> row(static_cast<size_t>(p), 0.0);
      lmf_read(kRowFile, row.data() + h.first, 8 * (h.end - h.first));
      rows.emplace_back(h, row);
    }
    ASSERT_EQ(rows.size(), 6u);  // intercept 1, A 2, B 1, A*B 1, x 1
    // The rows go back into the same file at the place where Type III rows are expected, marked as
    // kind 3. All of them were read into memory first, so writing cannot destroy rows still to be
    // read.
    lmf_point(kRowFile, state_.typeRowsPosition);
    for (auto& [h, row] : rows) {
      h.kind = 3;
      lmf_write_row(kRowFile, h, row.data());
    }
    const ItemHeader end{p + 1, -1, -1, -1, 3};
    lmf_write(kRowFile, &end, sizeof end);
    // The Type III step goes by these degrees of freedom, so they have to match the number of rows
    // of each effect: 1, 2, 1, 1, 1.
    for (int e = 0; e < 5; ++e) state_.typeIIIDF[e] = c.kind == 1 ? state_.typeIDF[e] : state_.typeIIDF[e];
    lmfss(0, 0);
    for (int e = 0; e < 5; ++e) {
      SCOPED_TRACE(e);
      const std::vector<double> h = record(3, e);
      expect_rel(h[0], c.y1[e]);
      expect_rel(h[2], c.y2[e]);
    }
  }
}

// A constant covariate is aliased with the intercept; one that varies only
// in the 13th significant digit draws the precision warning 172/105.
TEST_F(lmfcore_test, ConstantAndNearlyConstantCovariates) {
  struct Case {
    double step;
    int kept;
    bool warned;
  } const cases[] = {{0.0, 1, false}, {1e-7, -1, true}, {100, 2, false}};  // -1: not checked
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    end_step();
    begin_step();
    reset();
    std::vector<double> x(kY1.size());
    // Gives three values around 1e6. With step 1e-7 they differ in the 13th digit, still well
    // above the spacing of doubles there, about 1.2e-10, so x is not constant but most of its
    // digits are lost when the mean is taken off.
    for (size_t i = 0; i < x.size(); ++i) x[i] = 1e6 + c.step * static_cast<double>(i % 3);
    commit("LMFC", {N("x", x), N("y", kY1)});
    HostDataSet* ds = open_in("lmfc");
    ASSERT_EQ(xbynext(ds), 1);
    state_.design.dataSet = ds;
    model({}, {1}, {2}, {effect("x", {0}, {})});
    prepare();
    lmfxpx();
    // For the nearly constant covariate only the warning is checked, as keeping or dropping the
    // column depends on rounding.
    if (c.kept >= 0) {
      EXPECT_EQ(state_.keptColumnCount, c.kept);
    }
    const std::vector<int> msgs = logged(172);
    EXPECT_EQ(std::find(msgs.begin(), msgs.end(), 105) != msgs.end(), c.warned);
  }
}

// XPX (of the unshifted values), InvXPX (with the intercept estimates) and
// Tolerances, with column labels as the procedure frame gives them.
TEST_F(lmfcore_twoway, CrossproductListings) {
  std::ostringstream listing;
  qor::host::print_file().set_stream(&listing);
  qor::host::print_file().reset(250, 60);
  ASSERT_NO_FATAL_FAILURE(make_table_manager(103));
  std::string names;
  for (const char* n : {"Intercept", "A 1", "A 2", "A 3", "B 1", "B 2", "A*B 1 1", "A*B 1 2", "A*B 2 1", "A*B 2 2",
                        "A*B 3 1", "x"})
    names += (std::string(n) + std::string(13, ' ')).substr(0, 13);
  // Labels are read as fields of exactly 13 characters in column order, which is why each name is
  // padded or cut to that width. The record holds only the pointer, so names has to outlive
  // lmfxpx.
  state_.columnNames = names.data();
  state_.modelOptions = kModelXpx | kModelInverse | kModelTolerance;
  lmfxpx();
  qor::host::print_file().set_stream(nullptr);
  const std::string out = listing.str();
  // 2855.48 is y1'y1 and 186 is x'x, both from the raw data; crossproducts about the mean would
  // print other numbers. 8.58 and 1.92 are the intercept and slope estimates for y1.
  for (const char* want : {"A*B 3 1", "2855.48", "186", "8.58263863", "1.92010787", "Tolerance"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(out.find(want), std::string::npos);
  }
}

// Two ABSORB variables, B within A: the cells are the innermost groups.
TEST_F(lmfcore_test, AbsorbTwoNestedVariables) {
  data(kY1, kY2);
  // The outer variable comes first, so B is taken within A and the data must be grouped in that
  // order.
  absorb_ = {vA, vB};
  GmDesign& d = state_.design;
  d.absorbCount = 2;
  d.absorbVarNums = absorb_.data();
  model({}, {vX}, {vY1}, {effect("x", {0}, {})});
  prepare();
  lmfxpx();
  EXPECT_EQ(state_.absorbedLevels, 5);
  EXPECT_EQ(d.absorbVars[0].levelTotal, 2u);
  // The 5 cells less the 3 levels of A leave 2 degrees of freedom for B within A.
  EXPECT_EQ(d.absorbVars[1].levelTotal, 2u);
  expect_rel(d.absorbSS[0], 10.78000000000001);
  // B within A takes up what B and A*B explain after A in the two-way model: 3.45853 + 0.68531 =
  // 4.14383.
  expect_rel(d.absorbSS[1], 4.1438333333333448);
  // 16 observations less 5 cells and x. The absorbed cells span the same space as the intercept,
  // A, B and A*B, so x and the error come out as in the two-way fit.
  EXPECT_EQ(state_.errorDF, 10);
  expect_rel(record(1, 0)[0], 72.912896230125284);
  std::vector<double> e(1);
  lmfuget(11, e.data(), 0, 0);
  expect_rel(e[0], 0.88327043654138004);
  std::vector<double> b(1);
  lmfuget(3, b.data(), 0, 0);
  expect_rel(b[0], 1.9201078712287207);
}

// Estimability rows: per kept column, G X'X over all design columns.
TEST_F(lmfcore_twoway, EstimabilityRowsMatchR) {
  lmfxpx();
  const std::vector<double> want = {1.0000000000000107, 3.1086244689504383e-15, 3.9968028886505635e-15, 1.0000000000000031, 7.1054273576010019e-15, 1.000000000000004, 1.6653345369377348e-15, 2.2204460492503131e-15, -0.99999999999999822, 1.0000000000000013, 1.0000000000000031, 2.4868995751603507e-14, -4.3298697960381105e-15, 0.99999999999999867, -1.4988010832439613e-15, -1.0000000000000018, -4.829470157119431e-15, -8.3266726846886741e-16, -1.0130785099704553e-15, 0.99999999999999922, 0.99999999999999922, -1, -1.0000000000000018, -9.3258734068513149e-15, -3.5527136788005009e-15, -1.6930901125533637e-15, 0.99999999999999944, -1.0000000000000013, -3.4972025275692431e-15, -4.4408920985006262e-16, -8.7430063189231078e-16, -8.0491169285323849e-16, 0.99999999999999956, -1.3877787807814457e-16, -1.0000000000000013, -1.1546319456101628e-14, -4.3021142204224816e-15, -2.005340338229189e-15, -8.9511731360403246e-16, -9.5756735873919752e-16, 0.99999999999999789, -1.0000000000000013, -1.0581813203458523e-15, -9.4368957093138306e-16, 0.99999999999999922, -1.0000000000000004, -9.5756735873919752e-16, -1.0880185641326534e-14, 8.8817841970012523e-16, 9.9920072216264089e-16, 1.1102230246251565e-16, -3.3306690738754696e-16, 1.1102230246251565e-15, -2.2204460492503131e-16, 1.0000000000000013, -0.99999999999999967, -1, 0.99999999999999978, -3.3306690738754696e-16, 6.2172489379008766e-15, -8.8817841970012523e-16, -3.3306690738754696e-16, -2.2204460492503131e-16, -3.3306690738754696e-16, -4.4408920985006262e-16, 0, -1.1102230246251565e-16, 0, -1.6653345369377348e-16, -2.2204460492503131e-16, -3.3306690738754696e-16, 0.99999999999999822};
  const int kept[] = {0, 1, 2, 4, 6, 11};
  std::vector<double> area(12 * 12, 0.0);
  std::vector<double*> rows(12);
  // lmfuget takes an array of row pointers for this item and fills rows by design column number,
  // so the rows of aliased columns have places too.
  for (int i = 0; i < 12; ++i) rows[static_cast<size_t>(i)] = area.data() + 12 * i;
  lmfuget(4, rows.data(), 0, 0);
  for (int r = 0; r < 6; ++r)
    for (int j = 0; j < 12; ++j) {
      SCOPED_TRACE(r * 100 + j);
      // The tolerance is absolute because most expected values are rounding noise around 0, where
      // a relative test would fail. The others are 1 or -1: column 5, for instance, has 1 in the
      // intercept row and -1 in the B1 row, since B2 = intercept - B1.
      EXPECT_NEAR(rows[static_cast<size_t>(kept[r])][j], want[static_cast<size_t>(12 * r + j)], 1e-9);
    }
  // Rows of columns that were not kept have to be exactly zero, so these are compared without a
  // tolerance.
  for (int i : {3, 5, 7, 8, 9, 10})
    for (int j = 0; j < 12; ++j) EXPECT_EQ(rows[static_cast<size_t>(i)][j], 0.0);
  EXPECT_EQ(state_.aliasedOn[0], 1);   // the class effects' last levels lean on the intercept
  EXPECT_EQ(state_.aliasedOn[11], 0);  // nothing leans on x
}

}  // namespace
