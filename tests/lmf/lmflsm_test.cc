// LSMEANS on fits made as the procedure makes them: the design is filled by
// hand, the data pass and the fit run, then lmflsm runs a statement record
// built here and the tables it writes are read back from the step's report.
// Expected values: tests/reference/lmflsm.R (emmeans, mvtnorm).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "host/dataset.h"
#include "host/print_file.h"
#include "lmf/lmfint.h"
#include "lmf/lmflsm.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/lmf/lmf_fixture.h"

namespace {

using qor::test::LmfTest;

// Data of tests/reference/lmflsm.R: the unbalanced layout (cell A=3, B=2
// empty) and the balanced 3 x 2 layout, each with a covariate.
const std::vector<double> kA = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
const std::vector<double> kB = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1};
const std::vector<double> kX = {2.1, 3.4, 1.7, 4.2, 5.0, 2.8, 3.3, 4.1, 1.9, 2.6, 3.8, 4.4, 2.2, 3.1, 5.3, 1.5};
const std::vector<double> kY = {10.2, 12.5, 9.8, 14.1, 15.3, 11.7, 13.0, 15.2, 10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9};
const std::vector<double> kBalA = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
const std::vector<double> kBalB = {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2};
const std::vector<double> kBalX = {2.3999999999999999, 1, 3.6000000000000001, 1.1000000000000001, 1.3, 5.7999999999999998, 1.3999999999999999, 2.3999999999999999, 5.4000000000000004, 1.6000000000000001, 1.8999999999999999, 3.2000000000000002, 5.5, 5.2999999999999998, 4.7000000000000002, 3.8999999999999999, 3.3999999999999999, 2.7000000000000002};
const std::vector<double> kBalY = {13.699999999999999, 12.300000000000001, 15.5, 13.199999999999999, 14.4, 18.699999999999999, 14.300000000000001, 15.300000000000001, 19.399999999999999, 15.9, 16.199999999999999, 17.600000000000001, 19.800000000000001, 19.300000000000001, 19.199999999999999, 20.399999999999999, 19.800000000000001, 18.899999999999999};

enum : int16_t { vA = 1, vB = 2, vX = 3, vY = 4 };

// LSMEANS flags and slots as the grammar numbers them.
enum { fE = 1, fStderr = 2, fPdiff = 3, fTdiff = 4, fCov = 5, fCl = 7, fOm = 8, fAt = 11 };
enum { sEffects = 2, sOut = 6, sKind = 7, sAdjust = 10, sAtVars = 18, sAtValues = 19, sSlice = 21 };

// An LSMEANS statement record.
class Stmt {
 public:
  Stmt() : bytes_(sizeof(ParsedStatement) + 24 * sizeof(OptionSlot), 0) {}
  ParsedStatement* get() { return reinterpret_cast<ParsedStatement*>(bytes_.data()); }
  Stmt& flag(int k) {
    get()->flags[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
    return *this;
  }
  Stmt& number(int k, double v) {
    get()->slots[k].state = 1;
    set_slot_number(get()->slots[k], v);
    return *this;
  }
  Stmt& effects(int k, std::vector<ParsedEffect*> list) {
    lists_.push_back(std::move(list));
    get()->slots[k].state = 1;
    set_slot_count(get()->slots[k], static_cast<int16_t>(lists_.back().size()));
    get()->slots[k].list = lists_.back().data();
    return *this;
  }
  Stmt& list(int k, void* data, int count) {
    get()->slots[k].state = 1;
    set_slot_count(get()->slots[k], static_cast<int16_t>(count));
    get()->slots[k].list = data;
    return *this;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::deque<std::vector<ParsedEffect*>> lists_;
};

double rel_tol(double want, double tol) { return tol * std::max(1.0, std::fabs(want)); }

class lmflsm_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    reset_state();
    state_.ssTypes[0] = 0x40 | 0x20;
    state_.defaultSSType = 1;
    state_.effectNameWidth = 9;
    ASSERT_NO_FATAL_FAILURE(make_table_manager());
    qor::host::print_file().set_stream(&listing_);
  }
  void TearDown() override {
    qor::host::print_file().set_stream(nullptr);
    LmfTest::TearDown();
  }

  // Data set, model y = effects (CLASS A B, covariate x), data pass and fit.
  void fit(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& x,
           const std::vector<double>& y, std::vector<ParsedEffect*> effects) {
    use_data("LSMD", {N("A", a), N("B", b), N("x", x), N("y", y)});
    model({vA, vB}, {vX}, {vY}, effects);
    fit_design();
  }
  void unbalanced_main() {
    eA_ = effect("A", {}, {0});
    eB_ = effect("B", {}, {1});
    fit(kA, kB, kX, kY, {eA_, eB_, effect("x", {0}, {})});
  }
  void unbalanced_cells() {
    eA_ = effect("A", {}, {0});
    eB_ = effect("B", {}, {1});
    eAB_ = effect("A*B", {}, {0, 1});
    fit(kA, kB, kX, kY, {eA_, eB_, eAB_, effect("x", {0}, {})});
  }
  void balanced_cells() {
    eA_ = effect("A", {}, {0});
    eB_ = effect("B", {}, {1});
    eAB_ = effect("A*B", {}, {0, 1});
    fit(kBalA, kBalB, kBalX, kBalY, {eA_, eB_, eAB_, effect("x", {0}, {})});
  }

  // The occurrence-th table named `name` written so far.
  const nlohmann::json* table(const std::string& name, int occurrence = 0) const {
    for (const auto& t : report_->tables)
      if (t["name"] == name && occurrence-- == 0) return &t;
    return nullptr;
  }
  static int column(const nlohmann::json& t, const std::string& name) {
    for (size_t k = 0; k < t["columns"].size(); ++k)
      if (t["columns"][k]["name"] == name) return static_cast<int>(k);
    return -1;
  }
  // Cell as a double: NaN for the ordinary missing value, +-inf for .I/.M,
  // -1 for other texts or absent cells.
  static double num(const nlohmann::json& t, size_t row, const std::string& name) {
    const int k = column(t, name);
    if (k < 0 || row >= t["rows"].size()) return -1;
    const auto& v = t["rows"][row][static_cast<size_t>(k)];
    if (v.is_null()) return std::nan("");
    if (v.is_number()) return v.get<double>();
    if (v == ".I") return INFINITY;
    if (v == ".M") return -INFINITY;
    return -1;
  }
  void expect_column(const char* name, const std::string& col, const std::vector<double>& want, double tol,
                     int occurrence = 0) {
    SCOPED_TRACE(std::string(name) + "." + col);
    const nlohmann::json* t = table(name, occurrence);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)["rows"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      if (std::isnan(want[i]))
        EXPECT_TRUE(std::isnan(num(*t, i, col)));
      else
        EXPECT_NEAR(num(*t, i, col), want[i], rel_tol(want[i], tol));
    }
  }
  // p-values of pairs (0,1), (0,2), (1,2) of the occurrence-th Diff matrix
  // of three means; with TDIFF each row of t values is followed by its row
  // of p-values.
  std::vector<double> pair_p(int occurrence = 0, bool tdiff = false) const {
    const nlohmann::json* t = table("Diff", occurrence);
    if (t == nullptr) return {};
    const size_t step = tdiff ? 2 : 1, first = tdiff ? 1 : 0;
    return {num(*t, first, "2"), num(*t, first, "3"), num(*t, first + step, "3")};
  }

  std::ostringstream listing_;
  ParsedEffect *eA_ = nullptr, *eB_ = nullptr, *eAB_ = nullptr;
};

// LS-means, standard errors, t tests, limits and unadjusted differences on
// the unbalanced main-effects fit, covariate at its mean.
TEST_F(lmflsm_test, MeansErrorsAndLimitsMatchEmmeans) {
  unbalanced_main();
  Stmt s;
  s.effects(sEffects, {eA_, eB_}).flag(fStderr).flag(fPdiff).flag(fTdiff).flag(fCl);
  lmflsm(s.get());
  expect_column("LSMeans", "LSMean", {12.219279661016946, 12.992645278450361, 14.333734866828086}, 1e-10);
  expect_column("LSMeans", "StdErr", {0.14124920743441916, 0.13256960565641454, 0.1722785352488215}, 1e-9);
  expect_column("LSMeanCL", "LowerCL", {11.908392251579084, 12.700861543721391, 13.954552367343107}, 1e-9);
  expect_column("LSMeanCL", "UpperCL", {12.530167070454809, 13.284429013179331, 14.712917366313066}, 1e-9);
  expect_column("LSMeans", "LSMean", {13.021414447134784, 13.342358757062145}, 1e-10, 1);
  const std::vector<double> p = pair_p(0, true);
  const double want[] = {0.0018832245552665423, 1.7861649837610111e-06, 0.0001273919948367889};
  ASSERT_EQ(p.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[static_cast<size_t>(i)], want[i], 1e-9 + 1e-7 * want[i]);
  // t of row mean minus column mean: row 2, column 1 is mean 2 - mean 1.
  const nlohmann::json* t = table("Diff");
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(num(*t, 2, "1"), 4.0599937438063289, 1e-8);
  EXPECT_NEAR(num(*t, 0, "3"), -9.1481523484998295, 1e-8);
  expect_column("LSMeanDiffCL", "Difference", {-0.77336561743341525, -2.1144552058111392, -1.3410895883777241}, 1e-9);
}

// Comparison records from a request by hand: a p-value the comparison
// routine left missing stays missing (never 0 or 1), a pair whose difference
// has no variance has no t, limits or p, and a critical value of .I gives
// the mean unbounded limits.
TEST_F(lmflsm_test, ComparisonRecordsKeepMissingValues) {
  const double miss = qor_missing_value('.');
  std::vector<double> means = {10, 12, 12}, cov = {1, 0.5, 1, 0.5, 1, 1};  // V(2,2) = V(1,1) = V(2,1): var(m1 - m2) = 0
  std::vector<double> adjP = {miss, 0.25, 0.5};
  LsmCompare r{};
  r.nMeans = 3;
  r.kind = kMcAll;
  r.side = 'B';
  r.means = means.data();
  r.cov = cov.data();
  r.scale = 2;
  r.critical = 3;
  r.nComp = 3;
  r.adjP = adjP.data();
  LsmComparison rec{};
  MakePDiff(&r, 0, 1, &rec, DiffIdx(&r, 0, 1));
  EXPECT_DOUBLE_EQ(rec.difference, -2);
  EXPECT_DOUBLE_EQ(rec.t, -2 / (std::sqrt(1.0) * 2));  // var(m0 - m1) = 1 + 1 - 2 x 0.5
  EXPECT_DOUBLE_EQ(rec.lower, -2 - 3 * 2);
  EXPECT_TRUE(qor_is_missing(rec.p));
  MakePDiff(&r, 1, 2, &rec, DiffIdx(&r, 1, 2));
  EXPECT_DOUBLE_EQ(rec.difference, 0);
  EXPECT_TRUE(qor_is_missing(rec.t) && qor_is_missing(rec.lower) && qor_is_missing(rec.p));
  MakePMean(&r, 0, &rec, qor_missing_value('I'));
  EXPECT_DOUBLE_EQ(rec.estimate, 10);
  EXPECT_DOUBLE_EQ(rec.t, 5);
  const double lowerM = qor_missing_value('M'), upperI = qor_missing_value('I');
  EXPECT_EQ(std::memcmp(&rec.lower, &lowerM, sizeof lowerM), 0);
  EXPECT_EQ(std::memcmp(&rec.upper, &upperI, sizeof upperI), 0);
  EXPECT_EQ(DiffIdx(&r, 2, 1), 2);
  r.kind = kMcControl;
  r.control = 1;
  EXPECT_EQ(DiffIdx(&r, 2, 1), 1);
  EXPECT_EQ(DiffIdx(&r, 0, 2), -1);
}

// E=A ETYPE=1: the standard errors use the Type I mean square of A (2 df).
TEST_F(lmflsm_test, HypothesisErrorTermReplacesTheErrorMeanSquare) {
  unbalanced_main();
  Stmt s;
  s.effects(sEffects, {eA_}).flag(fStderr).effects(4, {eA_}).number(5, 1);
  lmflsm(s.get());
  expect_column("LSMeans", "StdErr", {1.0485312041716941, 0.98410016438517067, 1.2788703264140568}, 1e-9);
  // t with 2 df has the closed-form two-sided p-value 1 - |t| / sqrt(2 + t^2).
  const double t = 12.219279661016946 / 1.0485312041716941;
  const nlohmann::json* m = table("LSMeans");
  ASSERT_NE(m, nullptr);
  EXPECT_NEAR(num(*m, 0, "Probt"), 1 - t / std::sqrt(2 + t * t), 1e-8);
}

// Every ADJUST= method on all pairs: the Diff matrix holds the adjusted
// p-values of R (simulation to its accuracy).
TEST_F(lmflsm_test, AdjustedPairsMatchR) {
  unbalanced_main();
  struct Case {
    const char* name;
    double code;
    double p[3];
    double tol;  // absolute
  } const cases[] = {
      {"T", -6, {0.0018832245552665423, 1.7861649837610111e-06, 0.0001273919948367889}, 1e-9},
      {"TUKEY", -7, {0.0049086094505468303, 4.919896803512458e-06, 0.00034344887659354395}, 2e-5},
      {"BON", -1, {0.0056496736657996273, 5.3584949512830331e-06, 0.00038217598451036668}, 1e-9},
      {"SIDAK", -2, {0.0056390407405443321, 5.3584853803023691e-06, 0.00038212730041675691}, 1e-9},
      {"SCHEFFE", -4, {0.0064976943476079537, 7.2114091749624273e-06, 0.00048087880332103319}, 1e-9},
      {"SMM", -3, {0.0054739906523234572, 5.2904793625963009e-06, 0.00037494766551859904}, 1e-8},
      {"SIMULATE", -5, {0.0047494690790950145, 1.9441090189920018e-06, 0.00033150300825346424}, 2e-3},
  };
  int occurrence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt s;
    s.effects(sEffects, {eA_}).flag(fPdiff).number(sAdjust, c.code);
    if (c.code == -5) s.number(17, 4321);
    lmflsm(s.get());
    const std::vector<double> p = pair_p(occurrence++);
    ASSERT_EQ(p.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[static_cast<size_t>(i)], c.p[i], c.tol) << i;
  }
}

// Comparisons with the control (level 1): two-sided Dunnett, and the one-
// sided kinds with their p-values and one-sided limits.
TEST_F(lmflsm_test, ControlComparisonsMatchR) {
  unbalanced_main();
  const double inf = INFINITY;
  struct Case {
    const char* name;
    double kind;
    double p[2];
    double lower[2], upper[2];
  } const cases[] = {
      {"CONTROL", -2, {0.0035913657641180041, 3.4773633416085303e-06},
       {0.28822162959416409, 1.5257793028784983}, {1.2585096052726663, 2.7031311087437802}},
      {"CONTROLU", -3, {0.0017966853891911994, 1.7389420661206856e-06}, {0.3648292948577378, 1.61873538942396},
       {inf, inf}},
      {"CONTROLL", -4, {0.99991346083392485, 0.99999995277708231}, {-inf, -inf},
       {1.1819019400090927, 2.6101750221983187}},
  };
  int occurrence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt s;
    s.effects(sEffects, {eA_}).flag(fPdiff).flag(fCl).number(sKind, c.kind);
    lmflsm(s.get());
    const nlohmann::json* means = table("LSMeans", occurrence);
    const nlohmann::json* cl = table("LSMeanDiffCL", occurrence);
    ++occurrence;
    ASSERT_NE(means, nullptr);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ((*means)["rows"][0][static_cast<size_t>(column(*means, "ProbtDiff"))], "._");
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(num(*means, static_cast<size_t>(i + 1), "ProbtDiff"), c.p[i], 2e-5 + 1e-3 * c.p[i]);
      for (const auto& [col, want] : {std::pair{"LowerCL", c.lower[i]}, std::pair{"UpperCL", c.upper[i]}}) {
        const double got = num(*cl, static_cast<size_t>(i), col);
        if (std::isinf(want))
          EXPECT_EQ(got, want) << col;
        else
          EXPECT_NEAR(got, want, 1e-4) << col;
      }
    }
  }
}

// AT x = 3 moves every LS-mean along the slope; OM weights B by its shares.
TEST_F(lmflsm_test, AtAndObservedMarginsMatchEmmeans) {
  unbalanced_main();
  std::vector<int16_t> atVars = {vX};
  std::vector<double> atValues = {3};
  Stmt at;
  at.effects(sEffects, {eA_}).flag(fAt).list(sAtVars, atVars.data(), 1).list(sAtValues, atValues.data(), 1);
  lmflsm(at.get());
  expect_column("LSMeans", "yLSMean", {11.814346246973363, 12.587711864406778, 13.928801452784503}, 1e-10);
  Stmt om;
  om.effects(sEffects, {eA_}).flag(fOm).flag(fStderr);
  lmflsm(om.get());
  expect_column("LSMeans", "LSMean", {12.199220641646486, 12.972586259079902, 14.313675847457626}, 1e-10, 1);
  expect_column("LSMeans", "StdErr", {0.14346545644201994, 0.13633902382663424, 0.16534190564487347}, 1e-9, 1);
}

// BYLEVEL averages the design rows of each level: the LS-means are the
// means of the fitted values. ANOM compares each LS-mean with the average.
TEST_F(lmflsm_test, ByLevelMarginsAndAnalysisOfMeans) {
  unbalanced_main();
  Stmt by;
  by.effects(sEffects, {eA_}).flag(9);
  lmflsm(by.get());
  expect_column("LSMeans", "yLSMean", {12.380000000000001, 12.800000000000001, 14.34}, 1e-10);
  Stmt anom;
  anom.effects(sEffects, {eA_}).flag(fPdiff).flag(fCl).number(sKind, -5).number(sAdjust, -1);
  lmflsm(anom.get());
  expect_column("LSMeans", "ProbtDiff", {1.6145572548994891e-05, 0.42149179295254524, 1.6152310188661551e-05}, 1e-8,
                1);
  expect_column("LSMeanDiffCL", "Difference", {-0.96260694108151657, -0.18924132364810123, 1.1518482647296227},
                1e-10);
  expect_column("LSMeanDiffCL", "j", {0, 0, 0}, 0);
}

// With the empty cell A=3, B=2 the LS-means of A=3 and B=2 are not
// estimable: missing, while the estimable ones agree with emmeans; the
// slices of A*B by B test the present cells of each level of B.
TEST_F(lmflsm_test, NonEstimableMeansAndSlicesOfTheUnbalancedCells) {
  unbalanced_cells();
  Stmt s;
  s.effects(sEffects, {eA_, eB_, eAB_}).flag(fStderr).effects(sSlice, {eB_});
  lmflsm(s.get());
  const double na = std::nan("");
  expect_column("LSMeans", "LSMean", {12.248335580650595, 12.951514832293947, na}, 1e-10);
  expect_column("LSMeans", "LSMean", {13.024019326928476, na}, 1e-10, 1);
  // Cells in design order 11 12 21 22 31; emmeans lists A fastest.
  expect_column("LSMeans", "LSMean",
                {12.23804989044328, 12.258621270857912, 12.662017529074665, 13.24101213551323, 14.171990561267485},
                1e-10, 2);
  // B is not a variable of A, and slicing B by itself leaves one mean a
  // slice: only A*B is sliced.
  EXPECT_EQ(table("SlicedANOVA", 1), nullptr);
  const std::vector<int> msgs = logged(172);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), 261), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), 270), msgs.end());
  expect_column("SlicedANOVA", "DF", {2, 1}, 0);
  expect_column("SlicedANOVA", "SS", {6.6330302960593599, 1.6146322775932735}, 1e-9);
  expect_column("SlicedANOVA", "FValue", {37.548128079732301, 18.280157591549031}, 1e-9);
  expect_column("SlicedANOVA", "ProbF", {2.2410303191259588e-05, 0.0016227853581991399}, 1e-7);
}

// Balanced layout: Tukey's adjustment and the slices of A*B in both
// directions.
TEST_F(lmflsm_test, BalancedTukeyAndSlicesMatchR) {
  balanced_cells();
  Stmt s;
  s.effects(sEffects, {eA_}).flag(fStderr).flag(fPdiff).number(sAdjust, -7);
  lmflsm(s.get());
  expect_column("LSMeans", "LSMean", {15.340121305974971, 17.021855723319142, 18.288022970705903}, 1e-10);
  expect_column("LSMeans", "StdErr", {0.13301570279122216, 0.13134167642617012, 0.1435459340576016}, 1e-9);
  const std::vector<double> p = pair_p();
  const double want[] = {4.2945086221601869e-06, 5.4886715949997722e-08, 0.00018007694034494204};
  ASSERT_EQ(p.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[static_cast<size_t>(i)], want[i], 1e-6) << i;

  Stmt sl;
  sl.effects(sEffects, {eAB_}).effects(sSlice, {eB_, eA_});
  lmflsm(sl.get());
  expect_column("SlicedANOVA", "FValue", {33.226010827729056, 95.42573458541915}, 1e-9);
  expect_column("SlicedANOVA", "ProbF", {2.1776074727274373e-05, 1.1219777311547375e-07}, 1e-7);
  expect_column("SlicedANOVA", "DF", {1, 1, 1}, 0, 1);
  expect_column("SlicedANOVA", "FValue", {19.542216881306445, 21.066186566001754, 73.826847703067756}, 1e-9, 1);
}

// OUT= with COV: one observation per cell of A*B with its CLASS values,
// LS-mean, standard error and the row of covariances; a second effect with
// other CLASS variables leaves them missing.
TEST_F(lmflsm_test, OutDataSetHoldsLevelsErrorsAndCovariances) {
  unbalanced_cells();
  std::string error;
  HostDataSet* out = qor::host::open_dataset("lsmout", true, &error);
  ASSERT_NE(out, nullptr) << error;
  Stmt s;
  s.effects(sEffects, {eAB_}).flag(fCov);
  s.get()->slots[sOut].state = 4;
  set_slot_handle(s.get()->slots[sOut], 1);
  s.get()->slots[sOut].list = out;
  lmflsm(s.get());
  const qor::host::DataSet* d = qor::host::handle_data(out);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->nobs(), 5u);
  for (const char* v : {"_NAME_", "A", "B", "LSMEAN", "STDERR", "NUMBER", "COV1", "COV5"}) EXPECT_GE(d->find(v), 0) << v;
  EXPECT_LT(d->find("COV6"), 0);
  const int a = d->find("A"), b = d->find("B"), m = d->find("LSMEAN"), se = d->find("STDERR");
  const double cellA[] = {1, 1, 2, 2, 3}, cellB[] = {1, 2, 1, 2, 1};
  const double mean[] = {12.23804989044328, 12.258621270857912, 12.662017529074665, 13.24101213551323, 14.171990561267485};
  const double stderrs[] = {0.21241204126567109, 0.17387731145514468, 0.21043159953233601, 0.14878940343336305,
                            0.13303985593123899};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d->num(i, a), cellA[i]);
    EXPECT_EQ(d->num(i, b), cellB[i]);
    EXPECT_NEAR(d->num(i, m), mean[i], 1e-10);
    EXPECT_NEAR(d->num(i, se), stderrs[i], 1e-9);
    EXPECT_EQ(d->num(i, d->find("NUMBER")), static_cast<double>(i + 1));
  }
  const double cov1[] = {0.045118875274649153, -0.00086928556941974836, 0.00033566472482544039,
                         0.00023238327103299733, -0.00018074254413677103};
  for (int k = 0; k < 5; ++k)
    EXPECT_NEAR(d->num(0, d->find("COV" + std::to_string(k + 1))), cov1[k], 1e-11) << k;

  // A and B together: the rows of A leave B missing and those of B leave A
  // missing; the LS-mean of A = 3 and of B = 2 are missing with their errors.
  std::string error2;
  HostDataSet* out2 = qor::host::open_dataset("lsmout2", true, &error2);
  ASSERT_NE(out2, nullptr) << error2;
  Stmt s2;
  s2.effects(sEffects, {eA_, eB_});
  s2.get()->slots[sOut].state = 4;
  s2.get()->slots[sOut].list = out2;
  lmflsm(s2.get());
  const qor::host::DataSet* d2 = qor::host::handle_data(out2);
  ASSERT_NE(d2, nullptr);
  ASSERT_EQ(d2->nobs(), 5u);
  EXPECT_LT(d2->find("COV1"), 0);
  const int a2 = d2->find("A"), b2 = d2->find("B"), m2 = d2->find("LSMEAN"), se2 = d2->find("STDERR");
  EXPECT_EQ(d2->num(0, a2), 1);
  EXPECT_TRUE(qor_is_missing(d2->num(0, b2)));
  EXPECT_TRUE(qor_is_missing(d2->num(2, m2)));
  EXPECT_TRUE(qor_is_missing(d2->num(2, se2)));
  EXPECT_TRUE(qor_is_missing(d2->num(3, a2)));
  EXPECT_EQ(d2->num(4, b2), 2);
  EXPECT_TRUE(qor_is_missing(d2->num(4, m2)));
  EXPECT_NEAR(d2->num(3, m2), 13.024019326928476, 1e-10);
}

// E: the coefficient table has one row per design column and one column
// per level; the rows of A average B and x enters at its mean.
TEST_F(lmflsm_test, CoefficientTableShowsTheRows) {
  unbalanced_main();
  Stmt s;
  s.effects(sEffects, {eA_}).flag(fE);
  lmflsm(s.get());
  const nlohmann::json* t = table("LSMeanCoef");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 7u);  // intercept, A 1-3, B 1-2, x
  double xbar = 0;
  for (double v : kX) xbar += v;
  xbar /= static_cast<double>(kX.size());
  const double row2[] = {1, 0, 1, 0, 0.5, 0.5, xbar};
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(num(*t, i, "Row2"), row2[i], 1e-12) << i;
  std::string label = (*t)["rows"][1][0];
  EXPECT_EQ(label.substr(0, label.find_last_not_of(' ') + 1), "A         1");
}

}  // namespace
