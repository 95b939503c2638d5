// Estimable functions: Type III and Type IV hypothesis rows from the general
// form, their sums of squares through lmfss, the containment of effects, the
// coefficient texts and the estimable-function tables. The design is filled
// by hand as the procedure's initialisation would. Expected values:
// tests/reference/lmfestl.R (Type III from its definition by projections,
// Type IV rows written by hand, car::Anova on the layout without an empty
// cell).
#include <algorithm>
#include <cmath>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/print_file.h"
#include "lmf/lmfestl.h"
#include "lmf/lmfint.h"
#include "lmf/lmfss.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/lmf/lmf_fixture.h"

namespace {

using qor::test::expect_rel;
using qor::test::LmfTest;

const std::vector<double> kA = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
const std::vector<double> kB = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1};  // no A=3, B=2
const std::vector<double> kX = {2.1, 3.4, 1.7, 4.2, 5.0, 2.8, 3.3, 4.1, 1.9, 2.6, 3.8, 4.4, 2.2, 3.1, 5.3, 1.5};
const std::vector<double> kY = {10.2, 12.5, 9.8, 14.1, 15.3, 11.7, 13.0, 15.2, 10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9};

class lmfestl_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    reset_state();
    state_.zeta = 1e-8;
    state_.ssTypes[0] = 0x40 | 0x10 | 0x08;
  }

  // Data set of the first `count` observations; A B x y are variables 1-4.
  void data(size_t count = 16) {
    const auto head = [count](const std::vector<double>& v) { return std::vector<double>(v.begin(), v.begin() + count); };
    use_data("ESTL", {N("A", head(kA)), N("B", head(kB)), N("x", head(kX)), N("y", head(kY))});
  }

  // Model over CLASS A B, covariate x, dependent y; then the data pass,
  // the design and the fit.
  void fit(std::vector<ParsedEffect*> effects, bool withClass = true) {
    model(withClass ? std::vector<uint16_t>{1, 2} : std::vector<uint16_t>{}, {3}, {4}, effects);
    fit_design();
  }

  // The two-way model with the covariate: A B A*B x.
  void two_way() {
    fit({effect("A", {}, {0}), effect("B", {}, {1}), effect("A*B", {}, {0, 1}), effect("x", {0}, {})});
  }

  double ss(int type, int e) {
    std::vector<double> r(static_cast<size_t>(state_.ssRecordElements));
    lmfuget(9, r.data(), type, e);
    return r[0];
  }

  // Rows of `type` (3 or 4) of effect e as written to file 3.
  std::vector<std::vector<double>> rows_of(int type, int e) {
    const int n = static_cast<int>(state_.design.xColumnCount);
    std::vector<std::vector<double>> out;
    lmf_point(kRowFile, state_.typeRowsPosition);
    for (int guard = 0; guard < 1000; ++guard) {
      ItemHeader h{};
      lmf_read(kRowFile, &h, sizeof h);
      if (h.row >= n || h.first < 0) break;
      std::vector<double> row(static_cast<size_t>(n), 0.0);
      lmf_read(kRowFile, row.data() + h.first, 8 * (h.end - h.first));
      if (h.kind == type && h.tag == e) out.push_back(row);
    }
    return out;
  }

  // An output-table manager printing to `listing`.
  void tables(std::ostringstream* listing) {
    qor::host::print_file().set_stream(listing);
    qor::host::print_file().reset(200, 60);
    ASSERT_NO_FATAL_FAILURE(make_table_manager(103));
  }
};

// With the empty cell A=3, B=2 the Type III and Type IV hypotheses differ
// for A; their sums of squares and df match the definitions computed in R.
TEST_F(lmfestl_test, TypeThreeAndFourSumsOfSquaresWithAnEmptyCell) {
  data();
  two_way();
  lmfestl();
  lmfss(0, 0);
  const double type3[] = {7.7515118594779882, 0.2208944478479424, 0.19267629469348221, 72.912896230125028};
  const double type4[] = {6.6330302960592924, 0.2208944478479424, 0.19267629469348282, 72.912896230124943};
  const int16_t df[] = {2, 1, 1, 1};
  // The main effects' cells at the empty cell's levels are out of reach:
  // other Type IV functions exist for them.
  const int16_t unique[] = {0, 0, 1, 1};
  for (int e = 1; e <= 4; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(state_.typeIIIDF[e], df[e - 1]);
    EXPECT_EQ(state_.typeIVDF[e], df[e - 1]);
    expect_rel(ss(3, e), type3[e - 1]);
    expect_rel(ss(4, e), type4[e - 1]);
    EXPECT_EQ(state_.typeIVUnique[e], unique[e - 1]);
  }
}

// The rows of A and B as stored for lmfss. Type III (from R's projection,
// scaled to 1 at the effect's first columns) spreads A over every cell; the
// Type IV functions of A compare A1 and A2 with A3 in the one B level all
// three share.
TEST_F(lmfestl_test, HypothesisRowsOfTheEmptyCellLayout) {
  data();
  two_way();
  lmfestl();
  // Columns: intercept, A 1-3, B 1-2, A*B 11 12 21 22 31, x.
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    int type, effect;
    Rows want;
  } const cases[] = {
      {3, 1, {{0, 1, 0, -1, 0, 0, .75, .25, .25, -.25, -1, 0}, {0, 0, 1, -1, 0, 0, .25, -.25, .75, .25, -1, 0}}},
      {3, 2, {{0, 0, 0, 0, 1, -1, .5, -.5, .5, -.5, 0, 0}}},
      {4, 1, {{0, 1, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0}, {0, 0, 1, -1, 0, 0, 0, 0, 1, 0, -1, 0}}},
      {4, 2, {{0, 0, 0, 0, 1, -1, .5, -.5, .5, -.5, 0, 0}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.effect);
    const Rows got = rows_of(c.type, c.effect);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t r = 0; r < got.size(); ++r)
      for (size_t j = 0; j < 12; ++j) {
        SCOPED_TRACE(r * 100 + j);
        EXPECT_NEAR(got[r][j], c.want[r][j], 1e-12);
      }
  }
}

// Without an empty cell Type IV is Type III, and both are car::Anova's
// type 3 with sum-to-zero contrasts.
TEST_F(lmfestl_test, TypeFourEqualsTypeThreeWithoutEmptyCells) {
  data(11);
  two_way();
  lmfestl();
  lmfss(0, 0);
  const double car3[] = {1.2210517158347389, 0.2559521423613248, 0.15745136532459181, 34.938406660050724};
  for (int e = 1; e <= 4; ++e) {
    SCOPED_TRACE(e);
    expect_rel(ss(3, e), car3[e - 1]);
    expect_rel(ss(4, e), car3[e - 1]);
    EXPECT_EQ(state_.typeIIIDF[e], state_.typeIVDF[e]);
  }
}

// Continuous effects take the single-column path: unit rows, 1 df each.
// X*X is an effect of its own, not contained in X.
TEST_F(lmfestl_test, ContinuousEffectsAreUnitRows) {
  data();
  fit({effect("x", {0}, {}), effect("x*x", {0, 0}, {})}, false);
  lmfestl();
  lmfss(0, 0);
  for (int e = 1; e <= 2; ++e) {
    SCOPED_TRACE(e);
    for (int type = 3; type <= 4; ++type) {
      const auto rows = rows_of(type, e);
      ASSERT_EQ(rows.size(), 1u);
      for (int j = 0; j < 3; ++j) EXPECT_EQ(rows[0][static_cast<size_t>(j)], j == e ? 1.0 : 0.0);
    }
    EXPECT_EQ(state_.typeIIIDF[e], 1);
    EXPECT_EQ(state_.typeIVDF[e], 1);
  }
}

TEST_F(lmfestl_test, EffectCompareCountsRepeatedContinuousVariables) {
  data();
  fit({effect("A", {}, {0}), effect("A*B", {}, {0, 1}), effect("x", {0}, {}), effect("x*x", {0, 0}, {}),
       effect("A*x", {0}, {0})});
  EstlView v;
  estl_view(&v, &state_);
  struct Case {
    int a, b, want;
  } const cases[] = {{2, 1, 1},   {1, 2, -1},  {1, 1, 0},    {3, 4, 999}, {4, 3, 999},
                     {5, 1, 999}, {5, 3, 1}, {2, 5, 999}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a * 10 + c.b);
    EXPECT_EQ(EffectCompare(&v, c.a, c.b), c.want);
  }
}

// The Gauss-Jordan step of the Type IV construction: a zero pivot changes
// nothing; entries at most ZETA are cleared without row arithmetic.
TEST_F(lmfestl_test, PivotStep) {
  EstlView v;
  v.s = &state_;
  v.n = 3;
  v.area = {2, 4, 6,  //
            1, 1, 1,  //
            0, 5e-9, 3};
  for (size_t j = 0; j < 3; ++j) v.rows.push_back(v.area.data() + 3 * j);
  v.active = {1, 1, 1};
  const std::vector<double> before = v.area;
  pivot(&v, 2, 0);  // H[2][0] is exactly 0
  EXPECT_EQ(v.area, before);
  EXPECT_EQ(v.active, (std::vector<int16_t>{1, 1, 1}));
  pivot(&v, 0, 0);
  EXPECT_EQ(v.area, (std::vector<double>{1, 2, 3, 0, -1, -2, 0, 5e-9, 3}));
  EXPECT_EQ(v.active, (std::vector<int16_t>{0, 1, 1}));
  pivot(&v, 1, 1);  // row 2's 5e-9 is below ZETA: set to 0, row 2 otherwise unchanged
  EXPECT_EQ(v.area, (std::vector<double>{1, 2, 3, 0, 1, 2, 0, 0, 3}));
  EXPECT_EQ(v.active, (std::vector<int16_t>{0, 0, 1}));
}

TEST_F(lmfestl_test, FmtProdTerms) {
  struct Case {
    double value;
    bool sign;
    const char* want;
  } const cases[] = {{0.5, true, "+0.5*L3"}, {1, true, "+L3"},     {-1, false, "-L3"}, {2, false, "2L3"},
                     {2, true, "+2*L3"},     {1e-9, true, ""},     {-0.25, true, "-0.25*L3"},
                     {0.0003063, true, "+0.0003063*L3"}, {-0.012345678, false, "-0.01235*L3"},
                     {0.47368421052631576, true, "+0.4737*L3"},
                     {NAN, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    const int len = FmtProd(c.value, 1.0, 1e-8, "L3      ", 8, c.sign, &out);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(len, static_cast<int>(out.size()));
  }
  // A coefficient is weighed by the columns' sizes: 6.65e-9 on a column in
  // units 1e8 times smaller than its row's is shown.
  std::string small;
  EXPECT_GT(FmtProd(6.65e-9, 1e8, 1e-8, "x", 1, false, &small), 0);
  EXPECT_EQ(FmtProd(6.65e-9, 1.0, 1e-8, "x", 1, false, &small), 0);
}

// E, E3 and E4 print the general form and the Type 3 and 4 functions; the
// Type IV functions of A show A3 only at B1.
TEST_F(lmfestl_test, EstimableFunctionTables) {
  std::ostringstream listing;
  tables(&listing);
  data();
  char three[] = "Type III", four[] = "Type IV";  // SS-type labels as the set-up gives them
  state_.typeTexts[2] = three;
  state_.typeTexts[3] = four;
  state_.estlOptions = kEstlE | kEstlE3 | kEstlE4;
  two_way();
  lmfestl();
  qor::host::print_file().set_stream(nullptr);
  const std::string out = listing.str();
  for (const char* want : {"General Form of Estimable Functions", "Type III Estimable Functions",
                           "Type IV Estimable Functions", "Intercept", "A*B       3 1", "L2", "L7", "-L2-L3",
                           "0.75*L2+0.25*L3", "Other Type IV estimable functions exist"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(out.find(want), std::string::npos);
  }
}

// ALIASING: a column the sweep found singular shows the combination of
// parameters its function estimates.
TEST_F(lmfestl_test, AliasingStructure) {
  std::ostringstream listing;
  tables(&listing);
  data();
  state_.estlOptions = kEstlE | kEstlAliasing;
  two_way();
  lmfestl();
  qor::host::print_file().set_stream(nullptr);
  const std::string out = listing.str();
  for (const char* want : {"General Form of Aliasing Structure", "Intercept + A 3 + B 2", "A 1 - A 3"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(out.find(want), std::string::npos);
  }
}

}  // namespace
