// The LMF and JOVRA statements through xsparse and the host parser: the
// records, flags, slots and lists every statement and option produces, as
// the grammars' vocabularies fix them. Variable numbers are positions in the
// fixture's data set CLS: 1 y1, 2 y2, 3 y3, 4 x, 5 a, 6 b, 7 z, 8 c, 9 w,
// 10 name; the CLASS list of every case is a b c.
#include "lmf/lmfg.h"

#include <cmath>
#include <set>

#include "tests/host/parse_fixture.h"

namespace {

using qor::test::ParseTest;

// One check on a statement record.
struct Expect {
  // The kind decides which of the other members are read. kFlags, kNumber, kInts and kDoubles read
  // numbers, kEffects, kTexts and kText read strings, and kDataSet reads both: the name from
  // strings and the expected state from numbers[0].
  enum Kind { kFlags, kNumber, kInts, kDoubles, kEffects, kTexts, kText, kDataSet } kind;
  int slot = 0;
  // Flag numbers, integer codes and states are held as doubles too, so that one vector serves each
  // numeric kind; integers of this size are exact in a double.
  std::vector<double> numbers;
  std::vector<std::string> strings;
};
// The list is the complete set of flags, not a selection: CheckRecord also requires each flag left
// out to be clear. F({}) is therefore a real check, that the statement set no flag.
Expect F(std::vector<double> flags) { return {Expect::kFlags, 0, std::move(flags), {}}; }
Expect N(int k, double v) { return {Expect::kNumber, k, {v}, {}}; }
// For M=y1-y2, 2*y2-y3 the codes are -1 1 -2 2 -3 -1 2 -2 3: plus y1, minus y2, next row, plus y2,
// minus y3. The multipliers stand apart in slot 6 as 1 1 2 1, one for each variable; signs and the
// row break take no number there. In a matrix each 0 code takes the next number of slot 6.
Expect I(int k, std::vector<double> v) { return {Expect::kInts, k, std::move(v), {}}; }
// Compared without a tolerance, so expected values should be exact in binary, as 0.5 and 1.5 are.
// A range is expected written out: 1 TO 3 BY 0.5, 7 gives 1 1.5 2 2.5 3 7, and -2 TO 1 steps by 1
// to give -2 -1 0 1.
Expect D(int k, std::vector<double> v) { return {Expect::kDoubles, k, std::move(v), {}}; }
// Effects are compared as text, such as "a*b" or "b(a)". The keyword INTERCEPT comes back as
// "Intercept", so expectations must use that spelling.
Expect E(int k, std::vector<std::string> v) { return {Expect::kEffects, k, {}, std::move(v)}; }
Expect T(int k, std::vector<std::string> v) { return {Expect::kTexts, k, {}, std::move(v)}; }
Expect S(int k, std::string v) { return {Expect::kText, k, {}, {std::move(v)}}; }
// The state tells how the data set was named: the cases expect 1 for DATA= and 4 for OUTSTAT=,
// OUT= and HOVOUT=. The name is expected in upper case and without its library, so work.cls gives
// CLS.
Expect DS(int k, std::string name, int state) { return {Expect::kDataSet, k, {double(state)}, {std::move(name)}}; }

// One row of the table: a program text, the grammar that parses it, and the checks on one record
// of the result.
struct Case {
  bool jovra;              // JOVRA grammar (else LMF)
  const char* statement;   // after "<proc> DATA=cls; CLASS a b c;"; a PROC text replaces that prefix
  // The keyword is the one typed in the statement, not a common form of it: a MEAN statement is
  // looked up as "MEAN" and an LSMEAN statement as "LSMEAN".
  const char* record;      // keyword of the record to check; "" the procedure statement
  // What is not listed is not checked. A row without F says nothing about flags, and a slot that
  // is filled but not named here passes unnoticed.
  std::vector<Expect> expect;
};

// Cumulative counts are end positions. CONTRAST a 1 -1 0, b 1 -1 has five values: slot 3 is 3 5,
// the end of each term's values, and slot 4 is 1 2, the end of each row's terms. INTERCEPT 1 a 1
// -1 is one row of two terms, so slot 4 is just 2. REPEATED differs: in slot 4 a factor without
// values has 0, not the running count, and slot 6 has entries for CONTRAST and MEAN factors alone,
// so its positions do not match the factor numbers.
const Case kCases[] = {
    // Procedure statement.
    {false, "LMF DATA=cls DEBUG MULTIPASS MANOVA NOPRINT ORDER=FORMATTED NAMELEN=32 ALPHA=0.01 OUTSTAT=stats;", "",
     {F({2, 3, 4, 5}), DS(11, "CLS", 1), S(10, "FORMATTED"), N(16, 32), N(13, 0.01), DS(12, "STATS", 4)}},
    {false, "JOVRA DATA=work.cls ORDER=FORMATED;", "", {F({1}), DS(11, "CLS", 1), S(10, "FORMATED")}},
    {true, "JOVRA DATA=cls ORDER=EXTERNAL NAMELEN=200 OUTSTAT=o DEBUG MULTIPASS MANOVA NOPRINT;", "",
     {F({1, 2, 3, 4, 5}), S(10, "EXTERNAL"), N(16, 200), DS(12, "O", 4)}},
    {true, "LMF DATA=cls ORDER=INTERNAL;", "", {F({}), S(10, "INTERNAL")}},
    // List statements add to lists of the procedure statement.
    {false, "CLASSES x;", "", {I(2, {5, 6, 8, 4})}},
    {false, "BY DESCENDING a b NOTSORTED;", "", {I(0, {5, 6})}},
    {false, "FREQ w;", "", {I(5, {9})}},
    {false, "FREQUENCY w;", "", {I(5, {9})}},
    {false, "WEIGHT w;", "", {I(6, {9})}},
    {false, "WEIGHTS x;", "", {I(6, {4})}},
    {false, "ID name y1-y3;", "", {I(7, {10, 1, 2, 3})}},
    {false, "ABSORB c;", "", {I(9, {8})}},
    {true, "BY b; FREQ w; ABSORB c;", "", {I(0, {6}), I(5, {9}), I(9, {8})}},
    // MODEL.
    {false,
     "MODEL y1 y2 = a b a*b x / NOINT E EBASIS E1 E2 E3 E4 SS1 SS2 SS3 SS4 XPX SOLUTION P CLM CLI "
     "TOLERANCE INVERSE NOUNI INTERCEPT ALIASING CLPARM ALPHA=0.1 SINGULAR=1e-8 ZETA=1e-9;",
     "MODEL",
     {F({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}), I(4, {1, 2}),
      E(5, {"a", "b", "a*b", "x"}), N(1, 0.1), N(2, 1e-8), N(3, 1e-9)}},
    {false, "MODEL y1 = a / EST X PREDICTED I INT EPSILON=0.5;", "MODEL", {F({2, 12, 14, 18, 20}), N(2, 0.5)}},
    {true, "MODEL y1 y3 = a b(a) / NOUNI INT;", "MODEL", {F({19, 20}), I(4, {1, 3}), E(5, {"a", "b(a)"})}},
    {true, "MODEL y1 = a / INTERCEPT;", "MODEL", {F({20})}},
    // CONTRAST and ESTIMATE: label slot 5, effects list 1, values list 2,
    // cumulative value counts slot 3, cumulative term counts slot 4.
    {false, "CONTRAST 'a vs b' a 1 -1 0, b 1 -1 / E ETYPE=3 SINGULAR=0.25;", "CONTRAST",
     {F({1}), S(5, "a vs b"), E(1, {"a", "b"}), D(2, {1, -1, 0, 1, -1}), I(3, {3, 5}), I(4, {1, 2}), N(7, 3),
      N(8, 0.25)}},
    {false, "CONTRAST 'c' INTERCEPT 1 a 1 -1 / E=a EST EPSILON=0.5;", "CONTRAST",
     {F({1}), E(1, {"Intercept", "a"}), D(2, {1, 1, -1}), I(3, {1, 3}), I(4, {2}), E(6, {"a"}), N(8, 0.5)}},
    {false, "ESTIMATE 'e' INTERCEPT 1 a 0.5 0.5 / E DIVISOR=-2 SINGULAR=0.1;", "ESTIMATE",
     {F({1}), S(5, "e"), E(1, {"Intercept", "a"}), D(2, {1, 0.5, 0.5}), I(3, {1, 3}), N(4, -2), N(6, 0.1)}},
    {false, "ESTIMATE 'e2' a 1 -1 / EST EPSILON=0.2;", "ESTIMATE", {F({1}), N(6, 0.2)}},
    // TEST.
    {false, "TEST H = a b E = a*b / HTYPE=1 ETYPE=4;", "TEST", {E(3, {"a", "b"}), E(4, {"a*b"}), N(1, 1), N(2, 4)}},
    {true, "TEST H=a E=b(a);", "TEST", {E(3, {"a"}), E(4, {"b(a)"})}},
    // MEANS.
    {false,
     "MEANS a b / DEPONLY LINES CLDIFF PLOT CLM NOSORT DUNCAN WALLER SNK T SMM SCHEFFE TUKEY BON SIDAK REGWF "
     "REGWQ PERITZF PERITZQ GABRIEL DUNNETT ('1') DUNNETTU (x2 '3') DUNNETTL (2) WELCH ALPHA=0.1 KRATIO=50 "
     "SINGULAR=0.01 E=a*b ETYPE=2 HTYPE=3 HOVOUT=hov HOVTEST;",
     "MEANS",
     {F({1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}),
      E(7, {"a", "b"}), T(9, {"1"}), T(10, {"x2", "3"}), T(11, {"2"}), N(1, 0.1), N(2, 50), N(3, 0.01),
      E(8, {"a*b"}), N(5, 2), N(6, 3), DS(12, "HOV", 4)}},
    {false, "MEAN a / LINE LSD GT2 ERROR=b HOVTEST=LEVENE(TYPE=SQUARE);", "MEAN",
     {F({5, 13, 14, 27, 29}), E(8, {"b"}), N(14, 2)}},
    {false, "MEANS a / HOVTEST=LV(TYPE=ABS) EPSILON=0.3;", "MEANS", {F({27, 29}), N(14, 1), N(3, 0.3)}},
    {false, "MEANS a / HOVTEST=BF(SCALE);", "MEANS", {F({27, 30, 35})}},
    {false, "MEANS a / HOVTEST=OBRIEN(W=0.5);", "MEANS", {F({27, 31}), N(13, 0.5)}},
    {false, "MEANS a / HOVTEST=OB;", "MEANS", {F({27, 31})}},
    {false, "MEANS a / HOVTEST=MBF(SCALE);", "MEANS", {F({27, 32, 36})}},
    {false, "MEANS a / HOVTEST=BARTLETT(EXACT);", "MEANS", {F({27, 33, 37})}},
    {false, "MEANS a / HOVTEST=BAR;", "MEANS", {F({27, 33})}},
    {true, "MEANS a b*c / PERITZF PERITZQ TUKEY HOVOUT=h KRATIO=100;", "MEANS",
     {F({16, 21, 22}), E(7, {"a", "b*c"}), DS(12, "H", 4), N(2, 100)}},
    // LSMEANS: comparison kinds in slot 7 and adjustments in slot 10 as negative codes.
    {false,
     "LSMEANS a a*b / E=b STDERR PDIFF=CONTROL('1') COV NOPRINT CL OBSMARGINS BYLEVEL AT x=1.5 SLICE=a "
     "SINGULAR=0.1 ETYPE=3 OUT=lsm ALPHA=0.2 ADJUST=SIMULATE(PLEV=0.5 ACC=0.01 NSAMP=100 EPS=0.02 "
     "TIMEINC=5 SEED=7 CSIZE=3 REPORT CVADJUST CIEXACT NOCHUNK BYSEED);",
     "LSMEANS",
     {F({2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), E(2, {"a", "a*b"}), E(4, {"b"}), N(7, -2), T(11, {"1"}),
      I(18, {4}), D(19, {1.5}), E(21, {"a"}), N(3, 0.1), N(5, 3), DS(6, "LSM", 4), N(8, 0.2), N(10, -5),
      N(12, 0.5), N(13, 0.01), N(14, 100), N(15, 0.02), N(16, 5), N(17, 7), N(22, 3)}},
    {false, "LSMEAN a / E S P=ALL ADJ=BON EPSILON=0.4;", "LSMEAN", {F({1, 2, 3}), N(7, -1), N(10, -1), N(3, 0.4)}},
    {false, "LSMEANS a / T=CONTROLU TDIFF=ANOM OM ADJUSTMENT=TUKEY AT MEANS;", "LSMEANS",
     {F({4, 8, 11}), N(7, -5), N(10, -7)}},
    {false, "LSMEANS a / PDIFF=CONTROLL('2' '3') ADJUST=DUNNETT SIMPLE=(b c);", "LSMEANS",
     {F({3}), N(7, -4), T(11, {"2", "3"}), N(10, -8), E(21, {"b", "c"})}},
    {false, "LSMEANS a / AT (x z) = (1 TO 3 BY 0.5, 7) ADJUST=EXACT;", "LSMEANS",
     {F({11}), I(18, {4, 7}), D(19, {1, 1.5, 2, 2.5, 3, 7}), N(10, 0)}},
    {false, "LSMEANS a / AT x = -2 TO 1 ADJUST=BONFERRONI;", "LSMEANS", {D(19, {-2, -1, 0, 1}), N(10, -1)}},
    {false, "LSMEANS a / ADJUST=SIDAK;", "LSMEANS", {N(10, -2)}},
    {false, "LSMEANS a / ADJUST=SID;", "LSMEANS", {N(10, -2)}},
    {false, "LSMEANS a / ADJUST=SMM;", "LSMEANS", {N(10, -3)}},
    {false, "LSMEANS a / ADJUST=GT2;", "LSMEANS", {N(10, -3)}},
    {false, "LSMEANS a / ADJUST=SCHEFFE;", "LSMEANS", {N(10, -4)}},
    {false, "LSMEANS a / ADJ=SIM;", "LSMEANS", {N(10, -5)}},
    {false, "LSMEANS a / ADJ=T;", "LSMEANS", {N(10, -6)}},
    // MANOVA: M= token codes in list 5 (-1 plus, -2 minus, -3 next row, 0 a
    // matrix number, else a variable number), their numbers in slot 6.
    {false,
     "MANOVA H=a b E=a*b M=y1-y2, 2*y2-y3 MNAMES=d1 d2 PREFIX=dd / PRINTH PRINTE CANONICAL SHORT ORTH SUMMARY "
     "HTYPE=2 ETYPE=3;",
     "MANOVA",
     {F({1, 2, 3, 4, 6, 7}), E(3, {"a", "b"}), E(4, {"a*b"}), I(5, {-1, 1, -2, 2, -3, -1, 2, -2, 3}),
      D(6, {1, 1, 2, 1}), T(7, {"d1", "d2"}), T(8, {"dd"}), N(1, 2), N(2, 3)}},
    {false, "MANOVA H=_ALL_ M=(1 -1 0, 0 1 -1) / CAN;", "MANOVA",
     {F({3, 5, 8}), I(5, {0, 0, 0, -3, 0, 0, 0}), D(6, {1, -1, 0, 0, 1, -1})}},
    {false, "MANOVA H=INTERCEPT a MNAME=m1 / CANON;", "MANOVA", {F({3}), E(3, {"Intercept", "a"}), T(7, {"m1"})}},
    {true, "MANOVA H=a*b M=y1+y3 / PRINTH PRINTE SHORT ORTH SUMMARY;", "MANOVA",
     {F({1, 2, 4, 6, 7}), E(3, {"a*b"}), I(5, {-1, 1, -1, 3}), D(6, {1, 1})}},
    // REPEATED: names list 1; per factor levels slot 2, values slot 3 with
    // their end in slot 4, transformation slot 5, reference level slot 6.
    {false,
     "REPEATED time 3 (1 2 4) POLYNOMIAL, side 2 CONTRAST(1) / SUMMARY PRINTH PRINTE SHORT PRINTM PRINTRV "
     "NOM NOU CANONICAL MEAN HTYPE=1 ETYPE=2;",
     "REPEATED",
     {F({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), T(1, {"time", "side"}), D(2, {3, 2}), D(3, {1, 2, 4}), I(4, {3, 0}),
      D(5, {0, 2}), D(6, {1}), N(7, 1), N(8, 2)}},
    {false, "REPEATED t / NOMULTI MONLY CAN;", "REPEATED", {F({7, 8, 9}), D(2, {0}), D(5, {2}), D(6, {0})}},
    {false, "REPEATED a1 PROFILE, a2 HELMERT, a3 MEAN(2), a4 IDENTITY / NOMULT UONLY NOUNI CANON;", "REPEATED",
     {F({7, 8, 9}), D(5, {1, 3, 4, 5}), D(6, {2})}},
    {true, "REPEATED t 4 CONTRAST(2) / SUMMARY NOU MEAN;", "REPEATED", {F({1, 8, 10}), D(2, {4}), D(5, {2}), D(6, {2})}},
    // RANDOM.
    {false, "RANDOM a a*b / Q TEST CONTEST;", "RANDOM", {F({1, 2, 3}), E(2, {"a", "a*b"})}},
    // OUTPUT: names list 2, per group the keyword's code (slot 3) and the
    // cumulative name count (slot 4).
    {false, "OUTPUT OUT=res P=p1 RESIDUAL=r1 r2 L95M=lo U95=hi STUDENT=s1 / ALPHA=0.1;", "OUTPUT",
     {F({1}), DS(1, "RES", 4), T(2, {"p1", "r1", "r2", "lo", "hi", "s1"}), D(3, {0, 1, 2, 5, 9}),
      I(4, {1, 3, 4, 5, 6}), N(5, 0.1)}},
    {false,
     "OUTPUT PREDICTED=a1 RESIDUALS=a2 R=a3 LCLM=a4 UCLM=a5 LCL=a6 UCL=a7 STDP=a8 STDR=a9 STDI=a10 COOKD=a11 "
     "H=a12 PRESS=a13 RSTUDENT=a14 DFFITS=a15 COVRATIO=a16 L95=a17 U95M=a18;",
     "OUTPUT",
     {F({1}), D(3, {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 4, 3})}},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ParseLmf : public ParseTest {};

// Stands outside the fixture, so it can use just the fixture's public static readers. It must
// return void because ASSERT_NE below leaves the function with a plain return.
void CheckRecord(ParsedStatement* r, const Case& c) {
  for (const Expect& e : c.expect) {
    const OptionSlot& s = r->slots[e.slot];
    // Flag checks carry slot 0, so a flag failure is also traced as "slot 0"; the flag number in
    // its message is what identifies it.
    SCOPED_TRACE("slot " + std::to_string(e.slot));
    switch (e.kind) {
      case Expect::kFlags: {
        std::set<int> want(e.numbers.begin(), e.numbers.end());
        // Walks each bit of the field, bit 0 included, so an unexpected flag fails as surely as a
        // missing one.
        for (int k = 0; k < 8 * static_cast<int>(sizeof r->flags); ++k)
          EXPECT_EQ(stmt_flag(r, k), want.count(k) == 1) << "flag " << k;
        break;
      }
      case Expect::kNumber:
        EXPECT_EQ(s.state, 1);
        // The tolerance is relative because some values are tiny: a fixed 1e-12 would let 1e-9 be
        // wrong by a thousandth. For an expected 0, as with ADJUST=EXACT, it becomes zero and the
        // match must be exact.
        EXPECT_NEAR(slot_number(s), e.numbers[0], 1e-12 * std::fabs(e.numbers[0]));
        break;
      case Expect::kInts: {
        std::vector<double> got;
        // Widened to double so that the list can be compared with numbers directly.
        for (int v : ParseTest::Ints(s)) got.push_back(v);
        EXPECT_EQ(got, e.numbers);
        break;
      }
      case Expect::kDoubles: EXPECT_EQ(ParseTest::Doubles(s), e.numbers); break;
      case Expect::kEffects: EXPECT_EQ(ParseTest::Effects(s), e.strings); break;
      case Expect::kTexts: EXPECT_EQ(ParseTest::Texts(s), e.strings); break;
      case Expect::kText:
        EXPECT_EQ(s.state, 1);
        EXPECT_EQ(ParseTest::Text(s), e.strings[0]);
        break;
      case Expect::kDataSet: {
        EXPECT_EQ(s.state, static_cast<int>(e.numbers[0]));
        EXPECT_NE(slot_handle(s), 0);
        // In a data set slot the list pointer refers to a HostDataSet, so this cast holds for
        // kDataSet slots alone.
        const auto* data = qor::host::handle_data(static_cast<const HostDataSet*>(s.list));
        // A failure here ends the checks of this record, but the caller's loop goes on to the next
        // case.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->name(), e.strings[0]);
        break;
      }
    }
  }
}

TEST_F(ParseLmf, EveryStatementAndOptionFillsItsPlace) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.jovra ? "JOVRA: " : "LMF: ") + c.statement);
    const std::string text(c.statement);
    // rfind with position 0 is a prefix test. The text, not the jovra member, decides whether a
    // procedure statement is present, so a row can give "LMF ..." to the JOVRA grammar and the
    // reverse.
    const bool proc = text.rfind("LMF", 0) == 0 || text.rfind("JOVRA", 0) == 0;
    // The added CLASS statement shows in the results: CLASSES x is expected to give 5 6 8 4, which
    // is a b c followed by x.
    const std::string program = proc ? text : std::string(c.jovra ? "JOVRA" : "LMF") + " DATA=cls; CLASS a b c; " + text;
    // The rows share one fixture object, so each parse needs a fresh context to keep out what the
    // row before left.
    context_ = ModuleContext{};
    EXPECT_EQ(Parse(c.jovra ? lmfang() : lmfg(), program), 0);
    EXPECT_EQ(Messages(), std::vector<int>{});
    ParsedStatement* r = *c.record ? Find(c.record) : Head();
    // Unlike a failure inside CheckRecord, this one ends the whole test, and the rows after it are
    // not run.
    ASSERT_NE(r, nullptr);
    CheckRecord(r, c);
  }
}

// Covers a value that is too small, one that is accepted and one that is not whole. A refused
// value must leave its slot unset, and the procedure record must still exist after the error for
// that to be seen.
TEST_F(ParseLmf, NameLengthIsRangeChecked) {
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls NAMELEN=19;"), qor::host::kParseStatementError);
  EXPECT_EQ(Messages(), std::vector<int>{4});
  EXPECT_EQ(Head()->slots[16].state, 0);  // refused, so not given
  context_ = ModuleContext{};
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls NAMELEN=200;"), 0);
  EXPECT_EQ(Head()->slots[16].state, 1);
  EXPECT_EQ(slot_number(Head()->slots[16]), 200);
  context_ = ModuleContext{};
  EXPECT_EQ(Parse(lmfg(), "LMF DATA=cls NAMELEN=20.5;"), qor::host::kParseStatementError);
  EXPECT_EQ(Head()->slots[16].state, 0);
}

}  // namespace
