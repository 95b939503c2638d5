// The REMLA statement pass in-process: every statement form parsed into the
// state record, with the defaults, consistency rules and refusals. The data
// set is the parse fixture's CLS (numeric y1-y3, x, z, w; character a, b, c).
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/exit.h"
#include "remla/rmlstate.h"
#include "remla/rmlstmt.h"
#include "tests/host/parse_fixture.h"

namespace {

// Fixture that feeds statement text to rmlprs and keeps both results for inspection: the filled
// state record in state_, and the parsed statements, which the tests read through Find and Head.
// Messages are read from report_.log. One test calls Run many times, so what a test wants to
// examine must be read before its next Run.
class Rmlprs : public qor::test::ParseTest {
 protected:
  // Parses the statements; returns the exit code (-1 when rmlprs returned).
  int Run(const std::string& text) {
    // State, log and module context start afresh because the tables below call Run repeatedly on
    // one fixture. With a log left over from an earlier row, Logged would find that row's message
    // and pass wrongly.
    state_ = RmlState{};
    report_.log.clear();
    context_ = ModuleContext{};
    qor::host::set_parse_input(text);
    // The record is registered for the duration of the pass only. catch_exit turns an exit inside
    // rmlprs into a return value, so the registration is cleared after a refusal as well as after
    // a normal return.
    rml_set_state(&state_);
    auto ended = qor::host::catch_exit([&] { rmlprs(&state_); });
    rml_set_state(nullptr);
    // A pass that returns gives -1, so one int column in the tables can hold either outcome, such
    // as -1 for a warning and 2000 for a refusal.
    return ended ? ended->code : -1;
  }
  // Message `number` of set 337, or of set 174 for numbers 174000 + n.
  bool Logged(int number) const {
    // The set must be worked out before number is reduced, as the test is on the original value:
    // 174002 becomes set 174, number 2, while 312 stays number 312 of set 337.
    const int set = number >= 174000 ? 174 : 337;
    number = number >= 174000 ? number - 174000 : number;
    // A match anywhere in the log is enough; position and repetition of the message are not
    // checked.
    for (const auto& e : report_.log)
      if (e.set == set && e.number == number) return true;
    return false;
  }
  // Turns a counted list into a vector: element 0 is the count and the entries follow, so {2, 0,
  // 4} yields {0, 4}. A null list yields an empty vector. The entries are zero-based, so R=2 in a
  // statement is expected as 1.
  static std::vector<int> Subjects(const int32_t* list) {
    std::vector<int> out;
    for (int i = 0; list != nullptr && i < list[0]; ++i) out.push_back(list[i + 1]);
    return out;
  }
  // Overwritten at the start of Run and left in place afterwards, also when the pass exits, so the
  // checks can read what it stored.
  RmlState state_{};
};

// Has no closing semicolon, so that options of the PROC statement can be appended to it.
constexpr const char* kHead = "REMLA DATA=cls";

// One statement form per row: the statements after the PROC statement's
// options, and what the state must hold afterwards.
struct Form {
  // Begins with a blank when not empty, because it is joined directly to kHead; without the blank
  // the first option would run into the data set name.
  const char* proc;        // PROC REMLA options
  // Must carry its own semicolons; the loop adds only the one that ends the PROC statement.
  const char* statements;  // the other statements
  // Called only when Run returned -1. A failing ASSERT inside it leaves just this function, so the
  // remaining forms are still tested.
  std::function<void(const RmlState&)> check;
};

TEST_F(Rmlprs, EveryStatementFormFillsTheState) {
  const Form forms[] = {
      {"", "MODEL y1 = x;",
       [](const RmlState& s) {
         // Defaults; neither RANDOM nor REPEATED: residual method, no iterations.
         EXPECT_EQ(s.method, 0);
         // The limits when neither option is given. The next two rows show that naming one of
         // MAXIT= and MAXFUNC= changes the default of the other.
         EXPECT_EQ(s.maxIter, 50);
         EXPECT_EQ(s.maxFunc, 150);
         EXPECT_EQ(s.maxSubIter, 10);
         EXPECT_EQ(s.convCriterion, 2);
         EXPECT_EQ(s.convTol, 1e-8);
         EXPECT_EQ(s.alpha, 0.05);
         EXPECT_EQ(s.covParmCl, 0);
         EXPECT_EQ(s.orderOption, 2);
         EXPECT_EQ(s.profileMode, 2);
         EXPECT_EQ(s.modelKind, 1);
         // The codes seen in this table are 0 for containment, 1 for DFBW, 2 for Satterthwaite, 3
         // for residual and 4 for KR. Without DDFM= the choice follows the statements: RANDOM
         // gives 0, REPEATED alone gives 1, neither gives 3.
         EXPECT_EQ(s.ddfm, 3);
         EXPECT_EQ(s.iterate, 0);
         EXPECT_EQ(s.localResidual, 1);
         EXPECT_EQ(s.test3, 1);
         EXPECT_EQ(s.test1 + s.test2, 0);
         EXPECT_EQ(s.itPrint, 1);
         EXPECT_EQ(s.infoTable, 1);
         EXPECT_EQ(s.sweepTol, 1.110223024625157e-12);
         EXPECT_EQ(s.zeta, 1e-8);
         // The intercept counts as an effect of its own next to x.
         EXPECT_EQ(s.fixedModel->n_effects, 2);
       }},
      {" MAXFUNC=10", "MODEL y1 = x;",
       [](const RmlState& s) {
         // MAXFUNC= alone lifts the iteration limit from 50 to the largest int, so the default of
         // 50 cannot stop the run before the limit that was asked for.
         EXPECT_EQ(s.maxIter, 2147483647);
         EXPECT_EQ(s.maxFunc, 10);
       }},
      {" MAXIT=5 MAXSUBITER=3", "MODEL y1 = x;",
       [](const RmlState& s) {
         EXPECT_EQ(s.maxIter, 5);
         // The same rule the other way round: MAXIT= alone lifts the function limit from 150 to
         // the largest int.
         EXPECT_EQ(s.maxFunc, 2147483647);
         EXPECT_EQ(s.maxSubIter, 3);
       }},
      {" CONVERGE=1E-6", "MODEL y1 = x;",
       [](const RmlState& s) {
         // CONVERGE= keeps criterion 2, the default, and changes only the tolerance; CONVF selects
         // 0 and CONVG selects 1.
         EXPECT_EQ(s.convCriterion, 2);
         EXPECT_EQ(s.convTol, 1e-6);
       }},
      {" CONVF=1E-4", "MODEL y1 = x;",
       [](const RmlState& s) {
         EXPECT_EQ(s.convCriterion, 0);
         EXPECT_EQ(s.convTol, 1e-4);
       }},
      {" CONVG", "MODEL y1 = x;", [](const RmlState& s) { EXPECT_EQ(s.convCriterion, 1); }},
      {" ALPHA=0", "MODEL y1 = x;",
       [](const RmlState& s) {
         // Zero is not taken as a level, so alpha keeps 0.05, yet the presence of ALPHA= still
         // turns on the limits for the covariance parameters.
         EXPECT_EQ(s.alpha, 0.05);
         EXPECT_EQ(s.covParmCl, 1);
       }},
      {" CL=WALD COVTEST", "MODEL y1 = x;",
       [](const RmlState& s) {
         // The field holds a kind and not just a switch: 1 came from ALPHA= alone in the row
         // above, 2 comes from CL=WALD.
         EXPECT_EQ(s.covParmCl, 2);
         EXPECT_EQ(s.covTest, 1);
       }},
      {" METHOD=MIVQUE0", "CLASS a b c; MODEL y1 = x; RANDOM a;",
       [](const RmlState& s) {
         // MIVQUE0 shares method code 0 with the default, so mivque0 is what tells them apart. It
         // also suppresses the iterations that a RANDOM statement would otherwise bring.
         EXPECT_EQ(s.method, 0);
         EXPECT_EQ(s.iterate, 0);
         EXPECT_EQ(s.mivque0, 1);
       }},
      {" METHOD=ML", "CLASS a b c; MODEL y1 = x; RANDOM a;",
       [](const RmlState& s) {
         EXPECT_EQ(s.method, 1);
         EXPECT_EQ(s.iterate, 1);
       }},
      {" METHOD=TYPE1", "CLASS a; MODEL y1 = x; RANDOM a;",
       [](const RmlState& s) {
         // The moment methods use method code 3, with the type of sums of squares in momentType.
         // They do not iterate, and they set noBound without NOBOUND being written.
         EXPECT_EQ(s.method, 3);
         EXPECT_EQ(s.momentType, 1);
         EXPECT_EQ(s.iterate, 0);
         EXPECT_EQ(s.noBound, 1);
       }},
      {" ORDER=DATA TECHNIQUE=NEWRAP NOITPRINT NOINFO EMPIRICAL SPARSE RATIO", "MODEL y1 = x;",
       [](const RmlState& s) {
         EXPECT_EQ(s.orderOption, 1);
         EXPECT_EQ(s.technique, 3);
         EXPECT_EQ(s.itPrint, 0);
         EXPECT_EQ(s.infoTable, 0);
         EXPECT_EQ(s.empirical, 1);
         EXPECT_EQ(s.sparse, 1);
         EXPECT_EQ(s.ratioOption, 1);
       }},
      {"", "CLASS a; MODEL y1 = a x / SOLUTION CL ALPHA=0.1 CHISQ FULLX COVB CORRB COVBI;",
       [](const RmlState& s) {
         EXPECT_EQ(s.solutionF, 1);
         EXPECT_EQ(s.modelCl, 1);
         // The level for the fixed effects has its own field, separate from the alpha that the
         // PROC statement sets.
         EXPECT_EQ(s.modelAlpha, 0.1);
         EXPECT_EQ(s.chisqTests, 1);
         EXPECT_EQ(s.fullX, 1);
         EXPECT_EQ(s.printCovB + s.printCorrB + s.printCovBI, 3);
       }},
      {"", "MODEL y1 = x / ALPHA=0.2;",
       [](const RmlState& s) {
         // ALPHA= on the MODEL statement implies both CL and SOLUTION, neither of which is written
         // here.
         EXPECT_EQ(s.modelCl, 1);
         EXPECT_EQ(s.solutionF, 1);
       }},
      {"", "MODEL y1 = x / HTYPE=1,3 E;",
       [](const RmlState& s) {
         // HTYPE= replaces the default choice of type 3 alone. E sets the flags for all three
         // types, including type 2, which HTYPE= leaves out.
         EXPECT_EQ(s.test1, 1);
         EXPECT_EQ(s.test2, 0);
         EXPECT_EQ(s.test3, 1);
         EXPECT_EQ(s.showE1 + s.showE2 + s.showE3, 3);
       }},
      {"", "MODEL y1 = / NOINT;",
       [](const RmlState& s) { EXPECT_EQ(s.test1 + s.test2 + s.test3, 0); }},
      {"", "MODEL y1 = ;", [](const RmlState& s) { EXPECT_EQ(s.test3, 1); }},
      {"", "MODEL y1 = x / NOTEST;", [](const RmlState& s) { EXPECT_EQ(s.test3, 0); }},
      {"", "MODEL y1 = x / SINGULAR=1E-10 SINGCHOL=1E-9 SINGRES=1E-7 ZETA=1E-5;",
       [](const RmlState& s) {
         EXPECT_EQ(s.sweepTol, 1e-10);
         EXPECT_EQ(s.cholTol, 1e-9);
         EXPECT_EQ(s.pdTol, 1e-7);
         EXPECT_EQ(s.zeta, 1e-5);
       }},
      {"", "CLASS a b c; MODEL y1 = x / DDFM=SATTERTHWAITE; RANDOM a;", [](const RmlState& s) { EXPECT_EQ(s.ddfm, 2); }},
      {"", "CLASS a b c; MODEL y1 = x / DDFM=KR; RANDOM a;", [](const RmlState& s) { EXPECT_EQ(s.ddfm, 4); }},
      {"", "CLASS a b c; MODEL y1 = x / NOCONTAIN; RANDOM a;", [](const RmlState& s) { EXPECT_EQ(s.ddfm, 3); }},
      {" DFBW", "CLASS a b c; MODEL y1 = x; RANDOM a;", [](const RmlState& s) { EXPECT_EQ(s.ddfm, 1); }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a;", [](const RmlState& s) { EXPECT_EQ(s.ddfm, 0); }},
      {"", "MODEL y1 = x; REPEATED;", [](const RmlState& s) { EXPECT_EQ(s.ddfm, 1); }},
      {"", "MODEL y1 = x / DDFM=KR;",
       // Neither RANDOM nor REPEATED: RESIDUAL whatever DDFM= says.
       [](const RmlState& s) {
         EXPECT_EQ(s.ddfm, 3);
         EXPECT_EQ(s.iterate, 0);
       }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a / SOLUTION G GCORR V=3,1,3; RANDOM b / V=2 RATIOS NOFULLZ;",
       [](const RmlState& s) {
         // V= lists from separate RANDOM statements are merged, made zero-based and sorted, with
         // duplicates kept: 3,1,3 gives 2,0,2, the second statement adds 1, and the result is
         // 0,1,2,2.
         EXPECT_EQ(Subjects(s.vPrintSubjects), (std::vector<int>{0, 1, 2, 2}));
         EXPECT_EQ(s.solutionR, 1);
         EXPECT_EQ(s.gTableWanted + s.gcorrTableWanted + s.vTableWanted, 3);
         EXPECT_EQ(s.randomRatios + s.noFullZ, 2);
         // Both RANDOM statements feed one side model, so a and b are two effects of the same
         // record.
         EXPECT_EQ(s.randomModel->n_effects, 2);
       }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a / VCI; RANDOM b / VCI=1 TO 5 BY 2;",
       // An option without a list stands for the first subject.
       [](const RmlState& s) { EXPECT_EQ(Subjects(s.vciPrintSubjects), (std::vector<int>{0, 0, 2, 4})); }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a; RANDOM b / NOLOCAL;",
       [](const RmlState& s) {
         EXPECT_EQ(s.localResidual, 0);
         EXPECT_EQ(s.modelKind, 1);
       }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a / CL ALPHA=0.1;",
       [](const RmlState& s) {
         EXPECT_EQ(s.localResidual, 1);
         // Kept apart from the PROC and MODEL levels. The CL option also switches on the solution
         // for the random effects, as the last check shows.
         EXPECT_EQ(s.randomAlpha, 0.1);
         EXPECT_EQ(s.randomCl, 1);
         EXPECT_EQ(s.solutionR, 1);
       }},
      {"", "CLASS a b; MODEL y1 = x; RANDOM INTERCEPT x / SUBJECT=a GROUP=b TYPE=UN;",
       [](const RmlState& s) {
         // Side model: the statement's effects, then SUBJECT=, then GROUP=.
         ASSERT_EQ(s.randomModel->n_effects, 4);
         EXPECT_STREQ(s.randomModel->effects[2].name, "a");
         EXPECT_STREQ(s.randomModel->effects[3].name, "b");
         EXPECT_EQ(s.randomSubjects->count, 1);
         // effectIndex points into randomModel->effects. INTERCEPT and x take 0 and 1, so
         // SUBJECT=a is at 2 and GROUP=b at 3.
         EXPECT_EQ(s.randomSubjects->effectIndex[0], 2);
         EXPECT_EQ(s.randomGroups->effectIndex[0], 3);
         // TYPE=UN makes one block of the whole statement, although it has two effects; compare
         // the TYPE=VC row below, where three effects give 3.
         EXPECT_EQ(s.randomGroups->blockCounts[0], 1);
       }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a b c / GROUP=b;",
       // TYPE=VC: one block per effect for each group.
       [](const RmlState& s) { EXPECT_EQ(s.randomGroups->blockCounts[0], 3); }},
      {" NOPROFILE", "MODEL y1 = x;",
       // The residual as an ordinary parameter gets a REPEATED statement.
       [](const RmlState& s) {
         EXPECT_EQ(s.profileMode, 1);
         // The rows show modelKind 0 for a REPEATED statement alone, 1 for no REPEATED statement
         // and 2 for RANDOM with REPEATED. The statement supplied by NOPROFILE counts, hence 0
         // here and 2 in the next row.
         EXPECT_EQ(s.modelKind, 0);
         ASSERT_NE(s.repeatedModel, nullptr);
         EXPECT_STREQ(s.repeatedModel->effects[0].name, "Residual");
       }},
      {" NOPROFILE", "CLASS a b c; MODEL y1 = x; RANDOM a;", [](const RmlState& s) { EXPECT_EQ(s.modelKind, 2); }},
      {"", "MODEL y1 = x; REPEATED / LOCAL;",
       [](const RmlState& s) {
         // A plain LOCAL is recorded as an added term with no effect list of its own.
         EXPECT_EQ(s.localAdd, 1);
         EXPECT_EQ(s.localExpModel, nullptr);
         EXPECT_EQ(s.modelKind, 0);
       }},
      {" NOPROFILE", "MODEL y1 = x; REPEATED / LOCAL;",
       [](const RmlState& s) {
         // Under NOPROFILE the same plain LOCAL is stored as an exponential model with zero
         // effects instead of as an added term. Code that reads localExpModel must therefore
         // accept an empty model.
         EXPECT_EQ(s.localAdd, 0);
         ASSERT_NE(s.localExpModel, nullptr);
         EXPECT_EQ(s.localExpModel->n_effects, 0);
       }},
      {"", "CLASS a b c; MODEL y1 = x; REPEATED / LOCAL=EXP(x z) TYPE=AR(1) SUBJECT=a;",
       [](const RmlState& s) {
         ASSERT_NE(s.localExpModel, nullptr);
         EXPECT_EQ(s.localExpModel->n_effects, 2);
         EXPECT_EQ(s.localAdd, 0);
         EXPECT_EQ(s.repeatedSubjects->count, 1);
       }},
      // A REPEATED statement without effects has the residual term unless a
      // LOCAL= list carries it (a structure other than VC keeps it, and so
      // does the residual keyword or a plain LOCAL).
      {"", "CLASS a b c; MODEL y1 = x; REPEATED / LOCAL=EXP(x) SUBJECT=a;",
       [](const RmlState& s) {
         // With no residual term, the subject effect is the only one and sits at index 0, and the
         // statement contributes no blocks.
         ASSERT_EQ(s.repeatedModel->n_effects, 1);
         EXPECT_STREQ(s.repeatedModel->effects[0].name, "a");
         EXPECT_EQ(s.repeatedSubjects->effectIndex[0], 0);
         EXPECT_EQ(s.repeatedGroups->blockCounts[0], 0);
       }},
      {"", "CLASS a b c; MODEL y1 = x; REPEATED RESID / LOCAL=EXP(x) SUBJECT=a;",
       [](const RmlState& s) {
         // The residual keyword puts the residual term first, which moves the subject effect from
         // index 0 to 1 and raises the block count from 0 to 1.
         ASSERT_EQ(s.repeatedModel->n_effects, 2);
         EXPECT_STREQ(s.repeatedModel->effects[0].name, "Residual");
         EXPECT_EQ(s.repeatedSubjects->effectIndex[0], 1);
         EXPECT_EQ(s.repeatedGroups->blockCounts[0], 1);
       }},
      {"", "CLASS a b c; MODEL y1 = x; REPEATED / LOCAL=QUAD(x) TYPE=AR(1) SUBJECT=a;",
       [](const RmlState& s) {
         ASSERT_EQ(s.repeatedModel->n_effects, 2);
         EXPECT_STREQ(s.repeatedModel->effects[0].name, "Residual");
       }},
      {"", "CLASS a b c; MODEL y1 = x; REPEATED / LOCAL SUBJECT=a;",
       [](const RmlState& s) {
         ASSERT_EQ(s.repeatedModel->n_effects, 2);
         EXPECT_STREQ(s.repeatedModel->effects[0].name, "Residual");
       }},
      {"", "MODEL y1 = x; REPEATED / LOCAL=ADD(z) LOCALW;",
       [](const RmlState& s) {
         ASSERT_NE(s.localAddModel, nullptr);
         EXPECT_EQ(s.localAdd, 1);
         EXPECT_EQ(s.localWeightKind, 1);
       }},
      {"", "MODEL y1 = x; REPEATED / R=2 RCORR RCIR HLM LOCALVAR;",
       [](const RmlState& s) {
         // R=2 is stored as zero-based subject 1, while RCORR without a list stands for the first
         // subject, 0.
         EXPECT_EQ(Subjects(s.rPrintSubjects), (std::vector<int>{1}));
         EXPECT_EQ(Subjects(s.rcorrPrintSubjects), (std::vector<int>{0}));
         EXPECT_EQ(s.rcir, 1);
         EXPECT_EQ(s.outpRequested, 1);  // scaled residuals need the conditional pass
         EXPECT_EQ(s.hlm + s.localVar, 2);
       }},
      {"", "CLASS a b c; MODEL y1 = x; REPEATED / SSCP TYPE=UN SUBJECT=a;",
       [](const RmlState& s) {
         // SSCP replaces the iterations. A PARMS statement cancels it, as the next row shows; the
         // refusal table expects message 165 for that combination.
         EXPECT_EQ(s.sscp, 1);
         EXPECT_EQ(s.iterate, 0);
       }},
      {"", "CLASS a b c; MODEL y1 = x; REPEATED / SSCP; PARMS (1);",
       [](const RmlState& s) { EXPECT_EQ(s.sscp, 0); }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a; PARMS (1) (2) / NOITER PNUMDER LOGDETH NOBOUND LOWERB=0,. UPPERB=5;",
       [](const RmlState& s) {
         EXPECT_EQ(s.iterate, 0);
         EXPECT_EQ(s.pnumder + s.logDetH + s.noBound, 3);
         // A missing value still takes a place in the list, so "0,." counts as two bounds; this
         // keeps later bounds matched to their parameters.
         EXPECT_EQ(s.lowerBCount, 2);
         EXPECT_EQ(s.upperBCount, 1);
         // Bounds without RATIOS and without REPEATED: the residual is a parameter.
         EXPECT_EQ(s.profileMode, 1);
         EXPECT_EQ(s.modelKind, 2);
       }},
      // Number lists may stand in parentheses, MISSING among the values.
      {"", "CLASS a b c; MODEL y1 = x / DDF=(3, .); RANDOM a; PARMS (1) (2) / LOWERB=(0, .) UPPERB=(5);",
       [](const RmlState& s) {
         ASSERT_EQ(s.ddfCount, 2);
         EXPECT_EQ(s.ddfValues[0], 3);
         EXPECT_EQ(s.lowerBCount, 2);
         EXPECT_EQ(s.upperBCount, 1);
       }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a; PARMS (1) (2) / HOLD=1 RATIOS;",
       [](const RmlState& s) {
         // HOLD= alone marks a parameter as held. With RATIOS the residual stays profiled, in
         // contrast to the bounds without RATIOS two rows above.
         EXPECT_EQ(s.anyHeld, 1);
         EXPECT_EQ(s.profileMode, 2);
       }},
      {"", "CLASS a; WEIGHT w; ID b c; MODEL y1 = a;",
       [](const RmlState& s) {
         EXPECT_EQ(s.weightCount, 1);
         ASSERT_NE(s.weightVar, nullptr);
         // The name is built from its stored length instead of being read as a terminated string.
         EXPECT_EQ(std::string(s.weightVar->desc->name, s.weightVar->desc->name_length), "w");
         EXPECT_EQ(s.idGiven, 1);
         EXPECT_EQ(s.idCount, 2);
         EXPECT_EQ(s.workRecordSize, 8);
       }},
      {"", "CLASS a; MODEL y1 = a; LSMEANS a / DIFF=CONTROL('x') ADJUST=SIMULATE(SEED=5 NSAMP=100) CL;",
       [](const RmlState& s) {
         EXPECT_EQ(s.lsmeansRequested, 1);
         // The seed given inside ADJUST=SIMULATE( ) reaches the state; the next row covers a later
         // LSMEANS statement that omits it.
         EXPECT_EQ(s.lsmSimSeed, 5);
       }},
      {"", "CLASS a; MODEL y1 = a; LSMEANS a / ADJUST=SIMULATE(SEED=5); LSMEANS a / ADJUST=SIMULATE;",
       // A later statement without SEED= resets the seed: the clock gives it.
       [](const RmlState& s) { EXPECT_NE(s.lsmSimSeed, 5); }},
      {"", "CLASS a; MODEL y1 = a x; LSMEANS a / AT x=2;", [](const RmlState& s) { EXPECT_EQ(s.lsmAtValues, 1); }},
      {"", "CLASS a; MODEL y1 = a; CONTRAST 'a' a 1 -1 | INTERCEPT 1, a 1 0 -1 / CHISQ;",
       [](const RmlState& s) { EXPECT_EQ(s.contrastRequested, 1); }},
      {"", "CLASS a; MODEL y1 = a; ESTIMATE 'e' INTERCEPT 1 a 1 / CL DIVISOR=2 SUBJECT 1 2, 3;",
       [](const RmlState& s) { EXPECT_EQ(s.contrastRequested, 1); }},
      {"", "CLASS a b c; MODEL y1 = x; RANDOM a; PRIOR JEFFREYS / NSAMPLE=100 SEED=7 ALG=INDCHAIN;",
       [](const RmlState& s) {
         EXPECT_EQ(s.priorRequested, 1);
         EXPECT_EQ(s.priorSeed, 7);
       }},
  };
  // Each row becomes a full program, for example "REMLA DATA=cls MAXFUNC=10; MODEL y1 = x;". The
  // trace prints that text, since the failing line inside a check does not say which statements
  // were parsed.
  for (const Form& f : forms) {
    const std::string text = std::string(kHead) + f.proc + "; " + f.statements;
    SCOPED_TRACE(text);
    // ASSERT ends the whole test at the first form that is refused, because its state may be only
    // partly filled. The last log line is printed to show the reason.
    ASSERT_EQ(Run(text), -1) << (LogLines().empty() ? "" : LogLines().back());
    f.check(state_);
  }
}

// The slots and lists the grammar stores for the TYPE= forms and number lists.
TEST_F(Rmlprs, GrammarStoresTypeCodesOrdersAndLists) {
  // Expected raw slot values. An order of -999 means that none was written, as UN against UN(2)
  // shows. The SP forms share code 7 and are told apart by the order slot: 3 for EXP and 8 for
  // POWA.
  struct Case {
    const char* type;
    double code, order;
  } const cases[] = {
      {"UN(2)", 3, 2},   {"UN", 3, -999},     {"UN@AR(1)", 22, 1}, {"UN@CS", 23, -999}, {"UN@UN", 24, -999},
      {"UNR", 21, -999}, {"TOEP(3)", 6, 3},   {"TOEPH", 18, -999}, {"AR(1)", 4, 1},     {"FA0(2)", -14, 2},
      {"FA1(1)", -13, 1}, {"SP(EXP)(x)", 7, 3}, {"SP(POWA)(x z)", 7, 8}, {"LIN(2)", 15, 2}, {"ANTE(1)", 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(Run(std::string(kHead) + "; CLASS a; MODEL y1 = x; RANDOM INT / SUBJECT=a TYPE=" + c.type + ";"), -1);
    // Reads the parsed statement itself and not state_, so a wrong code here points to the grammar
    // and not to the later interpretation.
    const ParsedStatement* r = Find("RANDOM");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(slot_number(r->slots[rmlstmt::kCovType]), c.code);
    EXPECT_EQ(slot_number(r->slots[rmlstmt::kCovOrder]), c.order);
  }
  // ARMA has two orders, which do not fit the single order slot, so they are kept as a list in a
  // slot of their own.
  ASSERT_EQ(Run(std::string(kHead) + "; MODEL y1 = x; REPEATED / TYPE=ARMA(1,1);"), -1);
  EXPECT_EQ(Doubles(Find("REPEATED")->slots[rmlstmt::kCovArma]), (std::vector<double>{1, 1}));
  // The grammar numbers the methods differently from the state: TYPE3 is 5 in the slot, whereas
  // the state splits a moment method into method 3 and a momentType.
  ASSERT_EQ(Run(std::string(kHead) + " METHOD=TYPE3; CLASS a; MODEL y1 = x; RANDOM a;"), -1);
  EXPECT_EQ(slot_number(Head()->slots[rmlstmt::kProcMethod]), 5);
  ASSERT_EQ(Run(std::string(kHead) + "; CLASS a; MODEL y1 = a; LSMEANS a / ADJUST=SIMULATE(SEED=5);"), -1);
  const ParsedStatement* l = Find("LSMEANS");
  EXPECT_EQ(Doubles(l->slots[8]), (std::vector<double>{-5}));
  EXPECT_EQ(slot_number(l->slots[15]), 5);
  // A TO/BY range is already expanded when it reaches the slot: 1 TO 5 BY 2 is stored as 1, 3, 5.
  ASSERT_EQ(Run(std::string(kHead) + "; MODEL y1 = x / HTYPE=1 TO 5 BY 2;"), -1);
  EXPECT_EQ(Doubles(Find("MODEL")->slots[rmlstmt::kModelHtype]), (std::vector<double>{1, 3, 5}));
}

// Refusals end the procedure with their message and code; warnings go on
// with the stated default.
TEST_F(Rmlprs, RefusalsAndWarnings) {
  // Holds the complete program text, PROC statement included, because some rows vary DATA= or the
  // options themselves.
  struct Case {
    const char* text;
    int code;     // exit code, -1 when the pass returns
    int message;  // message of set 337 (174000 + n: set 174), 0 for the host's own
  } const cases[] = {
      {"REMLA; MODEL y1 = x;", -1, 0},  // DATA= defaults to the data set created last
      {"REMLA DATA=cls;", 2000, 301},
      {"REMLA DATA=cls; CLASS a;", 2000, 301},
      {"REMLA DATA=cls; PARMS (1);", 2000, 302},
      {"REMLA DATA=cls; MODEL y1 = x; MODEL y2 = x;", -1, 303},
      {"REMLA DATA=cls; MODEL a = x;", 2000, 0},
      {"REMLA DATA=cls; WEIGHT a; MODEL y1 = x;", 2000, 0},
      {"REMLA DATA=cls EMPIRICAL; CLASS a b c; MODEL y1 = x / DDFM=SAT; RANDOM a;", -1, 311},
      {"REMLA DATA=cls EMPIRICAL; CLASS a b c; MODEL y1 = x / DDFM=KR; RANDOM a;", -1, 312},
      {"REMLA DATA=cls EMPIRICAL ANOVAF; MODEL y1 = x;", -1, 313},
      {"REMLA DATA=cls METHOD=TYPE3; CLASS a b c; MODEL y1 = x; RANDOM a; PARMS (1);", -1, 161},
      {"REMLA DATA=cls; MODEL y1 = x; REPEATED / SSCP; PARMS (1);", -1, 165},
      {"REMLA DATA=cls; MODEL y1 = x; REPEATED; REPEATED;", -1, 303},
      {"REMLA DATA=cls; RANDOM a; CLASS a b c; MODEL y1 = x;", 2000, 322},
      {"REMLA DATA=cls; LSMEANS a; CLASS a b c; MODEL y1 = x;", 2000, 322},
      {"REMLA DATA=cls NAMELEN=10; MODEL y1 = x;", 2000, 0},
      {"REMLA DATA=cls METH=ML; MODEL y1 = x;", 2000, 0},
      {"REMLA DATA=cls; CLASS a b c; MODEL y1 = x; RANDOM a / TYPE=AR;", 2000, 0},
      {"REMLA DATA=cls; CLASS a; MODEL y1 = x; RANDOM / SUBJECT=a;", 2000, 324},
      {"REMLA DATA=cls; CLASS a b; MODEL y1 = a; LSMEANS b;", 2000, 174002},
      {"REMLA DATA=cls; CLASS a b; MODEL y1 = a; CONTRAST 'c' b 1 -1;", 2000, 174002},
      {"REMLA DATA=cls; CLASS a b; MODEL y1 = a / NOINT; ESTIMATE 'e' INTERCEPT 1;", 2000, 174002},
      {"REMLA DATA=cls; CLASS a; MODEL y1 = a x; LSMEANS x;", 2000, 174003},
      {"REMLA DATA=cls; CLASS a; MODEL y1 = a; REPEATED x / SUBJECT=a;", 2000, 174003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // EXPECT lets the remaining rows run after a mismatch. Run clears the log first, so the
    // message check below sees this row's messages only.
    EXPECT_EQ(Run(c.text), c.code);
    // For rows with message 0 only the exit code is verified.
    if (c.message != 0) {
      EXPECT_TRUE(Logged(c.message));
    }
  }
  // After 337/312 the default applies: CONTAIN with a RANDOM statement.
  Run("REMLA DATA=cls EMPIRICAL; CLASS a b c; MODEL y1 = x / DDFM=KR; RANDOM a;");
  // The code is 0 and not 4, so the requested KR is dropped entirely. The table above has already
  // checked the return code and the message for this same text.
  EXPECT_EQ(state_.ddfm, 0);
  // After 337/161 the moments method gives way to REML with iterations.
  Run("REMLA DATA=cls METHOD=TYPE3; CLASS a b c; MODEL y1 = x; RANDOM a; PARMS (1);");
  // A half-done fallback would leave method 3 or a nonzero momentType behind, so all three fields
  // are checked together.
  EXPECT_EQ(state_.method, 0);
  EXPECT_EQ(state_.momentType, 0);
  EXPECT_EQ(state_.iterate, 1);
  // Two MODEL statements: the last one is used.
  Run("REMLA DATA=cls; MODEL y1 = x; MODEL y2 = x;");
  EXPECT_EQ(std::string(state_.responseVars[0].desc->name, state_.responseVars[0].desc->name_length), "y2");
}

}  // namespace
