// CONTRAST and ESTIMATE rows (fill-in, DIVISOR=, estimability), the
// predicted values of the fit and the OUTPUT statistics of every
// observation, on a weighted two-way layout with an empty cell, a level with
// a single observation (leverage 1) and a missing response. The design is
// filled by hand as the procedure's initialisation would, as in
// lmfcore_test. Expected values: tests/reference/lmfcon.R.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "classlib/zprbf.h"
#include "frame/services.h"
#include "lmf/lmfcon.h"
#include "lmf/lmfint.h"
#include "lmf/lmfout.h"
#include "lmf/lmfss.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmacc.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "lmf/zobstat.h"
#include "tests/lmf/lmf_fixture.h"
#include "tests/lib/test_host.h"

namespace {

using qor::test::expect_rel;
using qor::test::LmfTest;

// Serves in the expected-value tables as the mark for a result that has to be missing. The loops
// test it with std::isnan, because NaN compares unequal to itself and no tolerance check could
// match it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Data of tests/reference/lmfcon.R; y[2] is missing.
const std::vector<double> kA = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4};
// Read with kA, the cells that occur are 1-1, 1-2, 2-1, 2-2, 3-1 and 4-1. A=3 and A=4 have no
// observation at B=2, and A=4 has one observation in all, which gives it leverage 1.
const std::vector<double> kB = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
const std::vector<double> kX = {2.1, 3.4, 1.7, 4.2, 5.0, 2.8, 3.3, 4.1, 1.9, 2.6, 3.8, 4.4, 2.2, 3.1, 5.3, 1.5, 3.0};
// The 0 at index 2 is a placeholder that SetUp overwrites with a missing value. It has to stay so
// that the five vectors keep the same length and order.
const std::vector<double> kY = {10.2, 12.5, 0, 14.1, 15.3, 11.7, 13.0, 15.2, 10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9, 14.0};
const std::vector<double> kW = {1.5, 0.5, 2, 1, 1, 0.8, 1.2, 1, 2.5, 1, 0.7, 1, 1.3, 0.9, 1, 1.1, 1};
// Variable numbers count from 1 in the order the columns are handed to use_data, so reordering
// that call means renumbering here. The effect lists use other numbers: 0-based positions in the
// CLASS and continuous lists.
enum : int16_t { vA = 1, vB = 2, vX = 3, vY = 4, vW = 5 };
// The error mean square on 17 - 1 missing - 7 kept columns = 9 degrees of freedom. It is handed to
// zobstat as a constant, so an error in the fitted SSE would not show up through it.
constexpr double kMSE = 0.053410702800644277;  // errorDF 9

// A statement record with its option slots, built as the parser would.
struct Statement {
  // One zeroed byte buffer holds the record and the 12 option slots behind it, since the slots are
  // reached through the record's trailing array. A slot that is never filled keeps state 0, and a
  // higher slot index needs a larger buffer.
  explicit Statement(const char* keyword) : bytes(sizeof(ParsedStatement) + 12 * sizeof(OptionSlot), 0) {
    // The keyword field is 8 characters padded with blanks and has no terminating null, so the
    // blanks go in first and at most 8 characters are copied over them.
    std::memset(stmt()->keyword, ' ', 8);
    std::memcpy(stmt()->keyword, keyword, std::min<size_t>(8, std::strlen(keyword)));
  }
  ParsedStatement* stmt() { return reinterpret_cast<ParsedStatement*>(bytes.data()); }
  OptionSlot& slot(int k) { return stmt()->slots[k]; }
  void number(int k, double v) {
    slot(k).state = 1;
    set_slot_number(slot(k), v);
  }
  // The slots keep bare pointers into the vectors and the label below, so these have to live, and
  // stay unresized, for as long as the record is in use.
  std::vector<uint8_t> bytes;
  std::vector<ParsedEffect*> effects;
  std::vector<double> values;
  std::vector<int16_t> valueEnds, rowEnds;
  std::string label;
};

class lmfcon_test : public LmfTest {
 protected:
  void SetUp() override {
    LmfTest::SetUp();
    reset_state();
    state_.ssTypes[0] = 0x40 | 0x20;
    state_.effectNameWidth = 9;
    GmDesign& d = state_.design;
    std::vector<double> y = kY;
    // The observation loses its response but keeps its CLASS values, x and weight. It therefore
    // drops out of the fit while it can still be predicted, which ObservationStatisticsMatchR
    // relies on.
    y[2] = qor_missing_value('.');
    ASSERT_NO_FATAL_FAILURE(use_data("CON", {N("A", kA), N("B", kB), N("x", kX), N("y", y), N("w", kW)}));
    // The design stores only a pointer to this list, so it is a member of the fixture and not a
    // local. It is set before fit_design, as the fit has to be the weighted one.
    weight_ = {vW};
    d.weightCount = 1;
    d.weightVarNum = weight_.data();
    // The arguments are CLASS variables, continuous variables, dependents and effects. Inside an
    // effect the numbers are list positions, so {0, 1} of A*B means the first and second CLASS
    // variable, A and B.
    model({vA, vB}, {vX}, {vY}, {effect("A", {}, {0}), effect("B", {}, {1}), effect("A*B", {}, {0, 1}), effect("x", {0}, {})});
    ASSERT_NO_FATAL_FAILURE(fit_design());
    lmfss(0, 0);  // notes where the CONTRAST records go
  }

  // A term of a CONTRAST or ESTIMATE: a fresh effect record by name.
  ParsedEffect* term(const std::string& name) {
    // An intercept term is an effect with neither continuous nor CLASS variables; its empty lists,
    // not only its name, set it apart.
    if (name == "Intercept") return effect("Intercept", {}, {});
    if (name == "A") return effect("A", {}, {0});
    if (name == "B") return effect("B", {}, {1});
    if (name == "A*B") return effect("A*B", {}, {0, 1});
    // Lists the same two CLASS variables in the opposite order, to show that a term is matched to
    // the model's A*B whatever the order of its factors.
    if (name == "B*A") return effect("B*A", {}, {1, 0});
    if (name == "x") return effect("x", {0}, {});
    // Any other name ends up here. A*x is a well-formed effect that the model does not contain,
    // which is what the unknown-effect test needs.
    return effect("A*x", {0}, {0});
  }

  struct Term {
    const char* effect;
    std::vector<double> values;
  };
  // A statement of rows of terms; keyword CONTRAST or ESTIMATE.
  Statement& statement(const char* keyword, const std::vector<std::vector<Term>>& rows) {
    // The deque leaves existing elements where they are when it grows, so the returned reference
    // and the pointers in its slots remain good while a test builds further statements.
    Statement& s = statements_.emplace_back(keyword);
    for (const auto& row : rows) {
      for (const Term& t : row) {
        s.effects.push_back(term(t.effect));
        s.values.insert(s.values.end(), t.values.begin(), t.values.end());
        // Ends are running totals over the whole statement. For the rows {A 1 -1} and {x 1} the
        // values are 1, -1, 1, valueEnds is 2, 3 and rowEnds is 1, 2, so each term or row begins
        // where the previous one ended.
        s.valueEnds.push_back(static_cast<int16_t>(s.values.size()));
      }
      s.rowEnds.push_back(static_cast<int16_t>(s.effects.size()));
    }
    s.label = "label";
    // Call this only after the vectors are complete: it stores the address of their data, and a
    // later push_back could move that data and leave the slot pointing at freed memory.
    auto list = [&](int k, int n, void* p) {
      s.slot(k).state = 1;
      set_slot_count(s.slot(k), static_cast<int16_t>(n));
      s.slot(k).list = p;
    };
    list(kConSlotEffects, static_cast<int>(s.effects.size()), s.effects.data());
    list(kConSlotValues, static_cast<int>(s.values.size()), s.values.data());
    list(kConSlotValueEnds, static_cast<int>(s.valueEnds.size()), s.valueEnds.data());
    // Only CONTRAST may have several rows. An ESTIMATE is a single row, so its row-ends slot stays
    // unset.
    if (keyword[0] == 'C') list(kConSlotRowEnds, static_cast<int>(s.rowEnds.size()), s.rowEnds.data());
    list(kConSlotLabel, static_cast<int>(s.label.size()), s.label.data());
    return s;
  }

  std::deque<Statement> statements_;
  std::vector<uint16_t> weight_;
};

TEST_F(lmfcon_test, DesignOfTheFixture) {
  // intercept, A 4, B 2, A*B 6 cells, x; kept as R's pivoted QR keeps them.
  ASSERT_EQ(state_.design.xColumnCount, 14u);
  // Columns run intercept 0, A 1-4, B 5-6, the six cells 7-12 and x 13. A column is kept when it
  // does not depend on those before it: A4 and B2 follow from the intercept and earlier levels,
  // and of the cells only 1-1 adds anything.
  const int kept[] = {0, 1, 2, 3, 5, 7, 13};
  for (int j = 0; j < 14; ++j) EXPECT_EQ(state_.columnKept[j], std::count(std::begin(kept), std::end(kept), j) ? 1 : 0);
  EXPECT_EQ(state_.errorDF, 9);
}

// ESTIMATE rows: the fill-in over A*B, DIVISOR=, the estimability verdict,
// and l'Gl and l'b against multcomp::glht on the same weighted fit.
TEST_F(lmfcon_test, EstimatesMatchR) {
  // A divisor of 0 stands for a statement without DIVISOR=. For a row that is not estimable the
  // two expected numbers are never compared, so they are simply 0.
  struct Case {
    const char* name;
    std::vector<Term> terms;
    double divisor;
    bool estimable;
    double estimate, lgl;
  } const cases[] = {
      {"A1-A2 filled into A*B", {{"A", {1, -1}}}, 0, true, -0.81801743400813498, 0.44626164753419517},
      {"A1-A3 meets the empty cell", {{"A", {1, 0, -1}}}, 0, false, 0, 0},
      {"x slope", {{"x", {1}}}, 0, true, 2.0256160815372439, 0.063181148835942072},
      {"cell 1,1 at x=3, nothing to fill",
       {{"Intercept", {1}}, {"A", {1}}, {"B", {1}}, {"A*B", {1}}, {"x", {3}}},
       0, true, 11.939729246883919, 0.52088926733388374},
      {"A1 at x=0, intercept filled into B, DIVISOR=2", {{"Intercept", {2}}, {"A", {2}}}, 2, true,
       5.6225235136004335, 1.0295072958179414},
      {"A4-A2 leaves B unbalanced", {{"A", {0, -1, 0, 1}}}, 0, false, 0, 0},
      {"too many values are cut", {{"A", {1, -1, 0, 0, 7}}}, 0, true, -0.81801743400813498, 0.44626164753419517},
      {"B*A names A*B",
       {{"Intercept", {1}}, {"A", {1}}, {"B", {1}}, {"B*A", {1}}, {"x", {3}}},
       0, true, 11.939729246883919, 0.52088926733388374},
  };
  // Worked example of the fill-in: A 1 -1 puts .5 .5 on cells 1-1 and 1-2 and -.5 -.5 on 2-1 and
  // 2-2. At x=0 the fitted cells are about 5.863, 5.382, 6.201 and 6.680, so the estimate is
  // 5.6225 - 6.4405 = -0.8180. For A1-A3 the halves meet a single -1 on cell 3-1, leaving B with
  // -.5 and .5 where the row has 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statement& s = statement("ESTIMATE", {c.terms});
    if (c.divisor != 0) s.number(kEstSlotDivisor, c.divisor);
    // The count goes up before the call because the statement being processed is number
    // estimateCount - 1. A rejected row takes it back down, so the next accepted one reuses that
    // place and the lookup below stays in step.
    ++state_.estimateCount;
    const int rc = lmfcon(s.stmt());
    EXPECT_EQ(rc, c.estimable ? 0 : -1);
    if (rc != 0) {
      --state_.estimateCount;
      continue;
    }
    // lmfcon only judges and stores the row; this call computes its results, so it has to come
    // before lmfcon_estimate is read.
    lmfss(2, 1);
    const double* r = lmfcon_estimate(state_.estimateCount - 1);
    ASSERT_NE(r, nullptr);
    // The result holds l'Gl first and the estimate second, the reverse of the order of the two
    // fields in Case.
    expect_rel(r[0], c.lgl);
    expect_rel(r[1], c.estimate);
  }
}

TEST_F(lmfcon_test, ContrastRowsAndRank) {
  // 'A1-A2, x' on two rows: rank 2, SS from glht's F times 2 MSE.
  Statement& two = statement("CONTRAST", {{{"A", {1, -1}}}, {{"x", {1}}}});
  // The count is raised before lmfcon, as for ESTIMATE, and contrastRows then tells lmfss how many
  // of the stored rows belong to this statement.
  state_.contrastCount = 1;
  ASSERT_EQ(lmfcon(two.stmt()), 0);
  EXPECT_EQ(state_.contrastRows, 2);
  lmfss(1, state_.contrastRows);
  // The same row twice: rank 1.
  Statement& twice = statement("CONTRAST", {{{"x", {1}}}, {{"x", {2}}}});
  // The second row is twice the first, so two rows are stored but they span one dimension. A rank
  // taken from the row count would give 2 here.
  state_.contrastCount = 2;
  ASSERT_EQ(lmfcon(twice.stmt()), 0);
  lmfss(1, state_.contrastRows);
  EXPECT_EQ(lmfcon_df(0), 2.0);
  EXPECT_EQ(lmfcon_df(1), 1.0);
  // With one dependent each CONTRAST record is a single double, so 16 bytes from the first
  // record's position cover both statements in the order they were given.
  std::vector<double> h(2);
  lmf_point(kSSFile, state_.contrastSSPosition);
  lmf_read(kSSFile, h.data(), 16);
  expect_rel(h[0], 65.337629510986247);
  // For one independent row the sum of squares is (l'b)^2 / l'Gl, here about 4.1031 / 0.06318 =
  // 64.94. Multiplying the row by 2 multiplies both parts by 4, so the repeated row changes
  // nothing.
  expect_rel(h[1], 2.0256160815372439 * 2.0256160815372439 / 0.063181148835942072);
}

TEST_F(lmfcon_test, UnknownEffectAndSingularTolerance) {
  // A*x is absent from the model, so lmfcon has to refuse the statement with -1, the same code it
  // returns for a row that is not estimable.
  Statement& s = statement("ESTIMATE", {{{"A*x", {1}}}});
  state_.estimateCount = 1;
  EXPECT_EQ(lmfcon(s.stmt()), -1);
  // A tolerance as loose as the row's deviation takes the row as estimable.
  Statement& loose = statement("ESTIMATE", {{{"A", {1, 0, -1}}}});
  loose.number(kEstSlotSingular, 10);
  EXPECT_EQ(lmfcon(loose.stmt()), 0);
  Statement& zero = statement("ESTIMATE", {{{"A", {1, 0, -1}}}});
  zero.number(kEstSlotSingular, 0);  // falls back to 1e-4
  EXPECT_EQ(lmfcon(zero.stmt()), -1);
}

TEST(ef_compare, ContainmentOfEffects) {
  // Continuous and CLASS positions are separate number ranges. xa and xx hold the same numbers and
  // differ only in the counts passed to mk: {0, 0} is x*A in one and x*x in the other.
  int16_t a[] = {0}, b[] = {1}, ab[] = {0, 1}, x[] = {0}, xa[] = {0, 0}, xx[] = {0, 0};
  // Splits one array into its continuous, crossed and nested parts. The nested count stays 0, so
  // nested_list may point just past the array without being read.
  auto mk = [](int16_t* list, int cont, int cls) {
    ParsedEffect e{};
    e.var_list = list;
    e.cont_count = static_cast<int16_t>(cont);
    e.crossed_list = list + cont;
    e.crossed_count = static_cast<int16_t>(cls);
    e.nested_list = list + cont + cls;
    return e;
  };
  const ParsedEffect A = mk(a, 0, 1), B = mk(b, 0, 1), AB = mk(ab, 0, 2), X = mk(x, 1, 0), XA = mk(xa, 1, 1),
                     XX = mk(xx, 2, 0), I = mk(a, 0, 0);
  // The wanted code is 0 for the same effect, -1 when p is contained in q, 1 the other way round
  // and 2 for neither. Containment needs equal continuous parts: x lies in x*A, but A does not lie
  // in x*A, nor x in x*x, nor the intercept in x.
  struct Case {
    const ParsedEffect *p, *q;
    int want;
  } const cases[] = {{&A, &A, 0}, {&A, &AB, -1}, {&AB, &A, 1}, {&A, &B, 2}, {&X, &XA, -1}, {&A, &XA, 2},
                     {&X, &XX, 2}, {&I, &A, -1}, {&I, &X, 2}, {&B, &AB, -1}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ef_compare(cases[i].p, cases[i].q), cases[i].want);
  }
  // The lists share 3 and 7. Their positions are reported in the order of the first list: 3 is at
  // 0 and 1, 7 at 2 and 0. The third output elements stay unset, so only the returned number of
  // pairs may be read.
  int16_t l1[] = {3, 5, 7}, l2[] = {7, 3, 9}, oa[3], ob[3];
  ASSERT_EQ(join_slst(l1, l2, 3, 3, oa, ob), 2);
  EXPECT_EQ(oa[0], 0);
  EXPECT_EQ(ob[0], 1);
  EXPECT_EQ(oa[1], 2);
  EXPECT_EQ(ob[1], 0);
}

// Every observation, the one without a response and the one with leverage
// 1 included: lmfpred's x'Gx and predicted value through zobstat against
// predict, hatvalues, rstandard, rstudent, cooks.distance, dffits and
// covratio of R (NaN: missing).
TEST_F(lmfcon_test, ObservationStatisticsMatchR) {
  struct Stat {
    int code;
    std::vector<double> want;
  } const stats[] = {
    {kObsPredicted, {10.116674773500399, 12.749975679498817, 8.8257133635419933, 13.889753567385105, 15.510246432614899, 11.872315175538825, 12.885123216307447, 14.985517682285295, 10.529162302903357, 11.947093559979429, 14.377832857824121, 16.575828987795354, 12.119473608413418, 13.942528081796937, 18.398883461178873, 10.701542351337347, 14}},
    {kObsResidual, {0.083325226499599836, -0.24997567949881727, kNaN, 0.21024643261489473, -0.21024643261489828, -0.17231517553882547, 0.11487678369255327, 0.21448231771470461, -0.12916230290335662, -0.047093559979428434, 0.22216714217587885, 0.2241710122046463, -0.01947360841341883, -0.2425280817969373, -0.19888346117887323, 0.1984576486626537, 0}},
    {kObsStdp, {0.16450467530718529, 0.17295456796142988, 0.23470260592039277, 0.16506144107699686, 0.16506144107699686, 0.16434433626078915, 0.16383019679792044, 0.12945587315999071, 0.11182260432836857, 0.10156146579195933, 0.11939500366659413, 0.12196684288057986, 0.11620313880568718, 0.10058092494794475, 0.15764669367653203, 0.14112662314581048, 0.23110755677961778}},
    {kObsLclm, {9.744539343940458, 12.3587252647462, 8.2947791824317729, 13.516358646150982, 15.136851511380776, 11.500542458101163, 12.514513563138392, 14.692668151550127, 10.276201997559188, 11.717345562673863, 14.107742595077417, 16.299920820549168, 11.8566038456245, 13.714998221985075, 18.042261863887052, 10.382291749926528, 13.477198385054194}},
    {kObsUclm, {10.488810203060341, 13.141226094251435, 9.3566475446522137, 14.263148488619228, 15.883641353849022, 12.244087892976486, 13.255732869476502, 15.278367213020463, 10.782122608247526, 12.176841557284995, 14.647923120570825, 16.85173715504154, 12.382343371202337, 14.170057941608798, 18.755505058470693, 11.020792952748165, 14.522801614945806}},
    {kObsStdi, {0.25033761882376365, 0.36977653816868022, 0.28599067227122171, 0.28399996854059539, 0.28399996854059539, 0.30622285897986889, 0.26711280834767592, 0.26489531120097215, 0.18403417062881716, 0.25243897110877239, 0.30092552384513088, 0.26131707476339988, 0.23364144638481718, 0.26355596710648249, 0.2797555769377737, 0.26167137429371534, 0.32683544116464563}},
    {kObsLcl, {9.5503717359603755, 11.913483035045813, 8.178757515770176, 13.247301004316533, 14.867793869546325, 11.179590941684969, 12.280872063628607, 14.386282856660356, 10.112848085615751, 11.37603693331631, 13.697092028589056, 15.984688695357855, 11.590939936947471, 13.3463230630088, 17.766032378976345, 10.109600577679569, 13.260646865713085}},
    {kObsUcl, {10.682977811040423, 13.586468323951822, 9.4726692113138107, 14.532206130453677, 16.152698995683473, 12.56503940939268, 13.489374368986287, 15.584752507910233, 10.945476520190963, 12.518150186642547, 15.058573687059186, 17.166969280232852, 12.648007279879366, 14.538733100585073, 19.0317345433814, 11.293484124995125, 14.739353134286915}},
    {kObsH, {0.76001026326869492, 0.28003078980608387, 2.0627069234205466, 0.51010898381375103, 0.51010898381375114, 0.40454904271618786, 0.60303269514412494, 0.31377274997050686, 0.58528975388374849, 0.19312105613571709, 0.18682803833582687, 0.27851928512868429, 0.3286629718074065, 0.17046902099434402, 0.4653089872249816, 0.41018737795618793, 0.99999999999999756}},
    {kObsStdr, {0.092441046091587833, 0.27732313827476368, kNaN, 0.16175729804317751, 0.16175729804317748, 0.19938484806977191, 0.13292323204651466, 0.19144680646338469, 0.094127500134014302, 0.20759569231280536, 0.24909001806651018, 0.19630280700588112, 0.16607825424239564, 0.22187542196166091, 0.16899178315380306, 0.16922901820811501, kNaN}},
    {kObsStudent, {0.901387749518199, -0.90138774951819922, kNaN, 1.2997647411171296, -1.2997647411171287, -0.86423405392634689, 0.86423405392634711, 1.1203232985540852, -1.3722058135981658, -0.22685229859426942, 0.89191507512178581, 1.1419653932810554, -0.11725561845680885, -1.0930822335014929, -1.1768824345611339, 1.1727164215926218, kNaN}},
    {kObsCookd, {0.36758014994486815, 0.04514577617386234, kNaN, 0.25130143016174239, 0.25130143016174206, 0.072491968018848135, 0.16208798774012717, 0.081985294238753309, 0.37963533301608876, 0.0017595822556419913, 0.026110105520287412, 0.071918130740789857, 0.00096156679872243527, 0.035076842163261991, 0.17218950522817431, 0.13663318854681447, kNaN}},
    {kObsPress, {0.34720329141779754, -0.3472032914178218, kNaN, 0.42916980648398395, -0.42916980648399133, -0.28938600808511961, 0.28938600808512688, 0.31255290096026711, -0.31145192122200388, -0.058365087275532586, 0.27321052944473051, 0.31070963864173384, -0.029007201443731825, -0.29236772095919961, -0.37195961111573295, 0.3364757572921388, kNaN}},
    {kObsRstudent, {0.89100673145223552, -0.89100673145223575, kNaN, 1.3596680391716427, -1.3596680391716416, -0.85087904469185494, 0.85087904469185527, 1.138626101120999, -1.4548365496129205, -0.21449251102699662, 0.8807299580039526, 1.1643077926983323, -0.11063419490445074, -1.1066406307416548, -1.2062702329881503, 1.2012283932271333, kNaN}},
    {kObsDffits, {1.5856027084423556, -0.5556827506270523, kNaN, 1.3874413621331607, -1.3874413621331598, -0.70134292144989463, 1.0487232306713112, 0.76993624937570515, -1.7283324386411349, -0.10493557731667845, 0.42215564229106772, 0.72340761593092173, -0.077409536641525667, -0.50166411962567869, -1.1252885220929898, 1.0017508141218059, kNaN}},
    {kObsCovratio, {4.9004578622704251, 1.633485954090141, kNaN, 1.086292051189532, 1.0862920511895353, 2.0885441508112104, 3.1328162262168164, 1.1614574337395158, 1.0634717524320372, 2.7153531913190578, 1.4673979184609636, 1.0567377367259974, 3.3610838302052861, 1.0144123486733849, 1.3241454577942022, 1.2112388292868244, kNaN}},
  };
  // Translates a statistic code into its place in results, so the entries must follow the order of
  // the kObs codes. The predicted value has no such place and is taken from lmfpred instead, hence
  // the -1.
  const int slot[] = {-1, kResResidual, kResLclm, kResUclm, kResLcl, kResUcl, kResStdp, kResStdr,
                      kResStdi, kResStudent, kResCookd, kResH, kResPress, kResRstudent, kResDffits, kResCovratio};
  GmDesign& d = state_.design;
  lmfprdi();
  ObsStatRequest r{};
  // Only five statistics are asked for. zobinit with 0 has to add the ones they are computed from,
  // and the loop after it checks that by then every statistic is switched on.
  obs_request(r, kObsCovratio);
  obs_request(r, kObsLcl);
  obs_request(r, kObsStdp);
  obs_request(r, kObsCookd);
  obs_request(r, kObsDffits);
  zobinit(0, &r, 0, 0, 0);
  for (int k = 0; k < kObsStatCount; ++k) EXPECT_TRUE(obs_requested(r, k)) << k;
  double t = 0;
  ASSERT_EQ(zqt(0.975, 9, &t), 0);
  // Stage 1 sets what holds for the whole run: the t quantile of the 95% limits, the error df and
  // the number of parameters. Stages 2 and 3 then change with each observation and must both be
  // done before zobstat.
  zobinit(1, &r, t, state_.errorDF, state_.keptColumnCount);
  std::vector<double> x(static_cast<size_t>(state_.keptColumnCount));
  int obs = 0;
  zgmacci(&d);
  // The pass also visits the observation without a response, and obs counts along with it to index
  // the expected vectors. The ASSERT_LT stops the test before an extra record could read past
  // their 17 values.
  for (zgmloli(&d, 0, 0); zgmlolc(&d); zgmloln(&d, 0, 0), ++obs) {
    SCOPED_TRACE(obs);
    ASSERT_LT(obs, 17);
    ASSERT_EQ(zgmacc(&d), 0);
    double p = 0;
    // Returns x'Gx, not the leverage; zobstat brings in the weight. For the first observation x'Gx
    // is about 0.5067, so h = 1.5 * 0.5067 = 0.76 and the standard error of the mean is
    // sqrt(0.5067 * 0.05341) = 0.1645.
    const double q = lmfpred(1, &p, 0, x.data());
    zobinit(2, &r, q, *d.weightValue, 1.0);
    zobinit(3, &r, *d.firstYValue, p, kMSE);
    zobstat(&r);
    for (const Stat& s : stats) {
      SCOPED_TRACE(s.code);
      const double want = s.want[static_cast<size_t>(obs)];
      const double got = s.code == kObsPredicted ? p : r.results[slot[s.code]];
      if (std::isnan(want)) {
        EXPECT_TRUE(wzmis(got)) << got;
      } else {
        ASSERT_FALSE(wzmis(got));
        // The tolerance is absolute for values up to 1 and relative above that, so residuals near
        // zero do not fail on rounding alone.
        EXPECT_NEAR(got, want, 1e-8 * std::max(1.0, std::fabs(want)));
      }
    }
  }
  EXPECT_EQ(obs, 17);
}

// zobstat's guards, with closed-form values: a missing prediction; an
// observation outside the fit (frequency 0) whose residual is that of a new
// observation, s2 (q + 1/w); error df 1; a zero error mean square.
class zobstat_test : public qor::test::HostTest {};

TEST_F(zobstat_test, GuardsAndClosedForms) {
  const double miss = qor_missing_value('.');
  // The numbers are x'Gx, weight, frequency, response, prediction, mean square and error df. In
  // the last case h = 0.25 gives a residual variance of 2 * 0.75 = 1.5, and the variance without
  // the observation is (20 - 1/0.75) / 9 = 2.074, from which RSTUDENT and COVRATIO follow.
  struct Case {
    const char* name;
    double q, w, f, y, yhat, s2, df;
    std::vector<std::pair<int, double>> want;  // slot, value (kNaN: missing)
  } const cases[] = {
      {"prediction missing", 0.2, 1, 1, 5, miss, 1, 10, {{kResResidual, kNaN}, {kResH, kNaN}, {kResStdp, kNaN}}},
      {"outside the fit, weight 2", 0.1, 2, 0, 5, 4, 1, 10,
       {{kResResidual, 1}, {kResH, 0.2}, {kResStdi, std::sqrt(0.6)}, {kResStdr, std::sqrt(0.6)},
        {kResStudent, 1 / std::sqrt(0.6)}, {kResPress, kNaN}, {kResCookd, kNaN}, {kResRstudent, kNaN},
        {kResCovratio, kNaN}}},
      {"error df 1", 0.5, 1, 1, 5, 4, 1, 1,
       {{kResPress, 2}, {kResStdr, std::sqrt(0.5)}, {kResCookd, 4 * 0.5 / 2}, {kResRstudent, kNaN},
        {kResDffits, kNaN}, {kResCovratio, kNaN}}},
      {"zero mean square", 0.5, 1, 1, 5, 4, 0, 10,
       {{kResStdp, 0}, {kResLclm, 4}, {kResUclm, 4}, {kResStdi, 0}, {kResPress, 2}, {kResStdr, kNaN},
        {kResStudent, kNaN}, {kResRstudent, kNaN}}},
      {"leverage 1", 1, 1, 1, 5, 5, 1, 10,
       {{kResResidual, 0}, {kResStdp, 1}, {kResPress, kNaN}, {kResStdr, kNaN}, {kResCookd, kNaN},
        {kResRstudent, kNaN}, {kResCovratio, kNaN}}},
      {"ordinary", 0.25, 1, 1, 5, 4, 2, 10,
       {{kResStdr, std::sqrt(1.5)}, {kResRstudent, std::sqrt(1 / (0.75 * (20 - 1 / 0.75) / 9))},
        {kResCovratio, std::pow((20 - 1 / 0.75) / 9 / 2, 2) / 0.75}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObsStatRequest r{};
    obs_request(r, kObsLclm);
    obs_request(r, kObsLcl);
    obs_request(r, kObsPress);
    obs_request(r, kObsDffits);
    obs_request(r, kObsCovratio);
    zobinit(0, &r, 0, 0, 0);
    // The quantile 2 and the parameter count 2 are fixed for all cases. The count is the divisor
    // in the expected Cook's D, 4 * 0.5 / 2, and the exponent in the expected COVRATIO.
    zobinit(1, &r, 2.0, c.df, 2);
    zobinit(2, &r, c.q, c.w, c.f);
    zobinit(3, &r, c.y, c.yhat, c.s2);
    zobstat(&r);
    // This place belongs to no statistic and has to hold a missing value in each case, whatever
    // was requested.
    EXPECT_TRUE(wzmis(r.results[kResUnused13]));
    for (const auto& [slot, want] : c.want) {
      SCOPED_TRACE(slot);
      if (std::isnan(want)) {
        EXPECT_TRUE(wzmis(r.results[slot])) << r.results[slot];
      } else {
        EXPECT_NEAR(r.results[slot], want, 1e-12);
      }
    }
  }
}

}  // namespace
